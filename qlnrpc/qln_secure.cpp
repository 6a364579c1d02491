// The client's handshake: ClientHello, the server's first flight, the key exchange, ChangeCipherSpec and
// Finished, the server's second flight, then the record-stream hooks.
#include "qln_secure.h"

#include <cstring>

#include <openssl/crypto.h>

#include "dh.h"
#include "qln_secure_call.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace qlnrpc {

// Each request to the secure-channel program goes through here: both handshake flights, the user
// id and proof calls, and machine registration. The connection and its record stream stay the
// same; just the program and version pair changes around the call.
clnt_stat secure_channel_call(CLIENT *clnt, uint32_t proc, xdrproc_t xargs, void *args, xdrproc_t xres,
                              void *res) {
    uint32_t saved[2];
    // Nothing has been switched yet, so a failure here needs no restore.
    if (!clnt->cl_ops->cl_control(clnt, CLGET_PROG_VERS, saved)) return RPC_AUTHERROR;
    uint32_t secure[2] = {QLN_SECURE_PROG, QLN_SECURE_VERS};
    clnt_stat st = RPC_AUTHERROR;
    // If the switch is refused, the call is skipped and st keeps its initial RPC_AUTHERROR.
    // Otherwise the request would go out under the caller's own program number.
    if (clnt->cl_ops->cl_control(clnt, CLSET_PROG_VERS, secure)) {
        st = clnt->cl_ops->cl_call(clnt, proc, xargs, args, xres, res, QLN_SECURE_TIMEOUT);
    }
    // Reached after a failed call too. The result of the restore does not touch st, so the caller
    // sees the outcome of the call itself.
    clnt->cl_ops->cl_control(clnt, CLSET_PROG_VERS, saved);
    return st;
}

namespace {

// Marks the client as unusable for secure work: clnttcp_secure_session and handshake_done both
// refuse once fatal is set. It returns the error code so that a failing check can latch and return
// in one statement.
clnt_stat latch(rpc_ssl_state *s) {
    s->fatal = 1;
    return RPC_AUTHERROR;
}

// The flight buffer past the received bytes is out of bounds for the parsers; under AddressSanitizer
// it is poisoned while they run, so a read beyond what the server sent is caught even inside the buffer.
class ReceivedBytes {
  public:
    // len must not exceed cap, since the tail length is an unsigned difference. With len equal to
    // cap the tail is empty.
    ReceivedBytes(unsigned char *buf, uint32_t len, uint32_t cap) : tail_(buf + len), n_(cap - len) {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(tail_, n_);
#endif
    }
    // The unpoisoning has to happen when the parser returns, by whichever path, because the client
    // builds its next flight in the same buffer.
    ~ReceivedBytes() {
#if defined(__SANITIZE_ADDRESS__)
        ASAN_UNPOISON_MEMORY_REGION(tail_, n_);
#endif
    }
    ReceivedBytes(const ReceivedBytes &) = delete;
    ReceivedBytes &operator=(const ReceivedBytes &) = delete;

  private:
    [[maybe_unused]] unsigned char *tail_;
    [[maybe_unused]] uint32_t n_;
};

// The dh functions take the group size in bits: 64 bytes give 512 and 128 bytes give 1024.
int dh_bits(uint32_t bytes) {
    return int(bytes) * 8;
}

// ---- the client's messages ----

void make_client_hello(rpc_ssl_state *s, sslbuild *b, const unsigned char *sesid, uint32_t sesidlen) {
    // The random is kept in the state because the key derivations and the password proofs mix it
    // in later.
    get_random32(s->client_random);
    s->cipher_suite = SSL_SUITE_DH_ANON_RC4_128_MD5;
    uint32_t rec = ssl_begin_record(b, SSL_CT_HANDSHAKE);
    uint32_t msg = ssl_begin_message(b, SSL_HT_CLIENT_HELLO);
    ssl_put_u8(b, 3);
    ssl_put_u8(b, 0);
    ssl_put_bytes(b, s->client_random, QLN_RANDOM_BYTES);
    // A zero length asks for a full handshake; otherwise the id of the session to resume follows.
    ssl_put_u8(b, sesidlen);
    ssl_put_bytes(b, sesid, sesidlen);
    // The suite list is two bytes long and so holds one suite. The server has no other to choose
    // from, and parse_server_hello accepts no other.
    ssl_put_u16(b, 2);
    ssl_put_u16(b, uint32_t(s->cipher_suite));
    // One compression method is offered, number 0, which means no compression.
    ssl_put_u8(b, 1);
    ssl_put_u8(b, 0);
    ssl_end_message(b, msg);
    ssl_end_record(b, rec);
    // The hash covers the message with its 4-byte header but not the record header. It must come
    // after ssl_end_message, which fills in the length that is part of the hashed bytes.
    ssl_hash_client_message(s, b->buf + msg, b->len - msg);
}

// Sends the client's public value, which parse_server_keyx generated along with dh_len. With a
// 64-byte group the body is 2 + 64 = 66 bytes, the message 70 and the record 75.
void make_client_keyx(rpc_ssl_state *s, sslbuild *b) {
    uint32_t rec = ssl_begin_record(b, SSL_CT_HANDSHAKE);
    uint32_t msg = ssl_begin_message(b, SSL_HT_CLIENT_KEYX);
    ssl_put_u16(b, s->dh_len);
    ssl_put_bytes(b, s->dh_public, s->dh_len);
    ssl_end_message(b, msg);
    ssl_end_record(b, rec);
    ssl_hash_client_message(s, b->buf + msg, b->len - msg);
}

// ChangeCipherSpec is a record type of its own, not a handshake message, so it has no message
// header and does not enter the handshake hash.
void make_client_changecipherspec(sslbuild *b) {
    uint32_t rec = ssl_begin_record(b, SSL_CT_CHANGE_CIPHER_SPEC);
    ssl_put_u8(b, 1);
    ssl_end_record(b, rec);
}

// Needs the master secret for the hash and the write keys for the record, so compute_keys must
// have run. The record advances the client's write cipher and MAC state, which later records must
// carry on from.
void make_client_finished(rpc_ssl_state *s, sslbuild *b) {
    unsigned char fin[SSL_FINISHED_BYTES];
    finalize_client_handshake_hashes(s, fin);
    ssl_put_finished_record(b, fin, &s->client_write_mac, &s->client_write_cipher);
}

// ---- the server's first flight ----

bool parse_server_hello(rpc_ssl_state *s, sslparse *body) {
    uint32_t major, minor, sid_len, suite, compression;
    unsigned char *random;
    if (s->phase1 != 0) return false;
    if (!ssl_get_u8(body, &major) || !ssl_get_u8(body, &minor) || major != 3 || minor != 0) return false;
    if (!ssl_get_bytes(body, QLN_RANDOM_BYTES, &random)) return false;
    // The id must leave bytes behind it for the suite and compression. With a 32-byte id, 35 bytes
    // remain at this point and exactly 3 after the id is skipped.
    if (!ssl_get_u8(body, &sid_len) || sid_len > SSL_SESSION_ID_MAX || sid_len >= body->remain) return false;
    if (!ssl_get_bytes(body, sid_len, nullptr) || body->remain != 3) return false;
    if (!ssl_get_u16(body, &suite) || !ssl_get_u8(body, &compression)) return false;
    if (suite != SSL_SUITE_DH_ANON_RC4_128_MD5 || compression != 0) return false;
    memcpy(s->server_random, random, QLN_RANDOM_BYTES);
    s->phase1 = 1;
    // A resumed session has no key exchange, so the flight is complete here. Jumping to 3 also
    // makes a later ServerKeyExchange or ServerHelloDone fail, as those need phase 1 and phase 2.
    if (s->sesid_given) {
        s->dh_len = SSL_MASTER_BYTES;
        s->phase1 = 3;
    }
    return true;
}

bool parse_server_keyx(rpc_ssl_state *s, sslparse *body) {
    uint32_t p_len, g_len, ys_len;
    unsigned char *g, *ys;
    if (s->phase1 != 1) return false;
    if (!ssl_get_u16(body, &p_len) || (p_len != 64 && p_len != 128)) return false;
    // The prime is not taken from the server: the client computes in its own group of that size.
    if (!ssl_get_bytes(body, p_len, nullptr)) return false;
    if (!ssl_get_u16(body, &g_len) || g_len < 1 || !ssl_get_bytes(body, g_len, &g)) return false;
    // The generator must equal 2, with leading zero bytes allowed: 02 and 00 00 02 both pass, 01
    // 02 does not.
    for (uint32_t i = 0; i + 1 < g_len; i++) {
        if (g[i] != 0) return false;
    }
    if (g[g_len - 1] != 2) return false;
    if (!ssl_get_u16(body, &ys_len) || ys_len != p_len || !ssl_get_bytes(body, ys_len, &ys)) return false;
    if (body->remain != 0) return false;
    // The server's public value is checked before any secret is computed from it.
    if (!dh_public_valid(dh_bits(p_len), ys)) return false;
    s->dh_len = p_len;
    // The client's pair must exist first, because the shared secret is computed from its private
    // half. make_client_keyx later sends the public half.
    dh_generatepair(dh_bits(p_len), s->dh_public, s->dh_private);
    dh_computesecret(dh_bits(p_len), s->premaster_secret, ys, s->dh_private);
    s->phase1 = 2;
    return true;
}

bool parse_server_done(rpc_ssl_state *s, sslparse *body) {
    if (s->phase1 != 2 || body->remain != 0) return false;
    s->phase1 = 3;
    return true;
}

clnt_stat read_first_flight(rpc_ssl_state *s, unsigned char *buf, uint32_t len) {
    ReceivedBytes guard(buf, len, QLN_FLIGHT_BYTES);
    sslparse flight{buf, len};
    while (flight.remain > 0) {
        int type;
        sslparse rec;
        if (!ssl_get_record(&flight, &type, &rec) || type != SSL_CT_HANDSHAKE) return RPC_AUTHERROR;
        // The whole record payload is hashed, message headers included, before it is parsed. This
        // running hash is what the server's Finished is checked against.
        ssl_hash_server_message(s, rec.buf, rec.remain);
        // One record may carry several messages, so ServerHello, key exchange and done can arrive
        // together or in separate records.
        while (rec.remain > 0) {
            int mtype;
            sslparse body;
            if (!ssl_get_message(&rec, &mtype, &body)) return RPC_AUTHERROR;
            bool ok = false;
            switch (mtype) {
                case SSL_HT_SERVER_HELLO:
                    ok = parse_server_hello(s, &body);
                    break;
                case SSL_HT_SERVER_KEYX:
                    ok = parse_server_keyx(s, &body);
                    break;
                case SSL_HT_SERVER_DONE:
                    ok = parse_server_done(s, &body);
                    break;
            }
            // A message type outside the three cases leaves ok false and ends here as well.
            if (!ok) return latch(s);
        }
    }
    // Catches a flight that parses cleanly but stops early, such as a lone ServerHello in a full
    // handshake (phase1 is 1) or an empty reply (phase1 is 0).
    if (s->phase1 != 3) return latch(s);
    return RPC_SUCCESS;
}

// ---- the server's second flight ----

bool parse_server_finished(rpc_ssl_state *s, sslparse *body) {
    // phase2 is 1 once the server's ChangeCipherSpec has been seen, so a Finished sent before it,
    // or a second one, is refused.
    if (s->phase2 != 1 || body->remain != SSL_FINISHED_BYTES) return false;
    unsigned char want[SSL_FINISHED_BYTES];
    finalize_server_handshake_hashes(s, want);
    // The comparison takes the same time wherever the bytes differ.
    if (CRYPTO_memcmp(want, body->buf, SSL_FINISHED_BYTES) != 0) return false;
    s->phase2 = 2;
    return true;
}

clnt_stat read_second_flight(rpc_ssl_state *s, unsigned char *buf, uint32_t len) {
    ReceivedBytes guard(buf, len, QLN_FLIGHT_BYTES);
    sslparse flight{buf, len};
    while (flight.remain > 0) {
        int type;
        sslparse rec;
        if (!ssl_get_record(&flight, &type, &rec)) return latch(s);
        // The server's ChangeCipherSpec itself arrives in the clear; the records after it are
        // deciphered in place and their MAC checked before the type is acted on.
        if (s->phase2 > 0 && !decrypt_ssl_record(&rec, type, &s->server_write_cipher, &s->server_write_mac))
            return latch(s);
        if (type == SSL_CT_CHANGE_CIPHER_SPEC) {
            if (s->phase2 != 0 || rec.remain != 1 || rec.buf[0] != 1) return RPC_AUTHERROR;
            s->phase2 = 1;
        } else if (type == SSL_CT_HANDSHAKE) {
            while (rec.remain > 0) {
                int mtype;
                sslparse body;
                if (!ssl_get_message(&rec, &mtype, &body) || mtype != SSL_HT_FINISHED ||
                    !parse_server_finished(s, &body))
                    return latch(s);
            }
        } else {
            return latch(s);
        }
    }
    // Success requires a verified Finished; an empty flight or a lone ChangeCipherSpec ends here.
    if (s->phase2 != 2) return latch(s);
    return RPC_SUCCESS;
}

// One flight out and the server's answer into the same buffer; *len in: bytes to send, out: received.
clnt_stat exchange_flight(CLIENT *clnt, uint32_t proc, unsigned char *buf, uint32_t *len) {
    checked_bytes out{*len, reinterpret_cast<char *>(buf)};
    // The length given here is the capacity of buf: xdr_checked_bytes uses it as the limit when
    // decoding, then it holds the received count.
    checked_bytes in{QLN_FLIGHT_BYTES, reinterpret_cast<char *>(buf)};
    clnt_stat st =
        secure_channel_call(clnt, proc, xdr_proc<xdr_checked_bytes>, &out, xdr_proc<xdr_checked_bytes>, &in);
    *len = st == RPC_SUCCESS ? in.len : 0;
    return st;
}

}  // namespace

clnt_stat clnttcp_secure_session(CLIENT *clnt, const unsigned char *sesid, uint32_t sesidlen,
                                 const unsigned char *secret) {
    rpc_ssl_state *s = clnttcp_getssl(clnt);
    // One handshake per client: its ClientHello sets the cipher suite, so a handshake whose failure left
    // phase1 at 0 (a failed first call, a first record that is no handshake record) is final too.
    if (s == nullptr || s->fatal || s->phase1 != 0 || s->cipher_suite != 0) return RPC_AUTHERROR;
    // A session id is of no use without the master secret that belongs to it.
    if (sesidlen > SSL_SESSION_ID_MAX || (sesid != nullptr && secret == nullptr)) return RPC_AUTHERROR;
    // Must precede make_client_hello, whose message is the first to enter the hashes.
    ssl_start_handshake_hashes(s);

    alignas(8) unsigned char buf[QLN_FLIGHT_BYTES];
    sslbuild b{buf, sizeof buf, 0, false};
    if (sesid == nullptr) sesidlen = 0;
    // parse_server_hello reads this flag to decide whether a key exchange must follow.
    s->sesid_given = sesidlen > 0;
    make_client_hello(s, &b, sesid, sesidlen);
    uint32_t len = b.len;
    clnt_stat st = exchange_flight(clnt, QLN_SECURE_PROC_FLIGHT1, buf, &len);
    if (st != RPC_SUCCESS) return st;
    if ((st = read_first_flight(s, buf, len)) != RPC_SUCCESS) return st;

    // The received flight can be overwritten now: the parsers have copied the server's random and
    // already computed the shared secret.
    b = {buf, sizeof buf, 0, false};
    if (!s->sesid_given) {
        make_client_keyx(s, &b);
        compute_master_secret(s);
        // Neither is needed again once the master secret exists.
        OPENSSL_cleanse(s->premaster_secret, sizeof s->premaster_secret);
        OPENSSL_cleanse(s->dh_private, sizeof s->dh_private);
    } else {
        memcpy(s->master_secret, secret, SSL_MASTER_BYTES);
    }
    make_client_changecipherspec(&b);
    // Needs the master secret from either branch, and must come before Finished, the first record
    // sent under the new keys.
    compute_keys(s);
    make_client_finished(s, &b);
    // One check covers the whole flight, because overflow stays set once any put has failed.
    if (b.overflow) return latch(s);
    len = b.len;
    if ((st = exchange_flight(clnt, QLN_SECURE_PROC_FLIGHT2, buf, &len)) != RPC_SUCCESS) return st;
    if ((st = read_second_flight(s, buf, len)) != RPC_SUCCESS) return st;
    // Reached only after the server's Finished has matched.
    if (!clnttcp_setciphersuite(clnt)) return latch(s);
    return RPC_SUCCESS;
}

clnt_stat qln_clnttcp_secure(CLIENT *clnt) {
    return clnttcp_secure_session(clnt, nullptr, 0, nullptr);
}

clnt_stat qln_clnttcp_secure_machine(CLIENT *clnt, const char *machine_name,
                                     const unsigned char secret48[QLN_SECRET_BYTES]) {
    if (machine_name == nullptr || secret48 == nullptr) return RPC_AUTHERROR;
    unsigned char sesid[QLN_HANDLE_BYTES];
    hash_machine_name(machine_name, sesid);
    return clnttcp_secure_session(clnt, sesid, sizeof sesid, secret48);
}

}  // namespace qlnrpc
