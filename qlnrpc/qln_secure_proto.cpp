/*
 * Reads and writes the handshake's records and messages, derives its keys and proofs, and codes
 * the XDR arguments of the secure-channel calls. Parsing moves a cursor over the received buffer
 * without copying, while building appends to a fixed buffer and patches the lengths in afterwards.
 * The derivations share the state rpc_ssl_state: the handshake hashes and randoms are gathered
 * first, the master secret comes next, and then the write keys and Finished values that depend on
 * it. Machine names are put in one padded form before being sent or hashed, so that equal names
 * give equal handles.
 */
#include "qln_secure_proto.h"

#include <cstring>

#include <openssl/crypto.h>

#include "bv_byteorder.h"

namespace qlnrpc {

// ---- parsing ----

bool ssl_get_u8(sslparse *p, uint32_t *v) {
    // Each getter checks the remaining length before it touches the buffer, and on failure leaves
    // both the cursor and the output as they were.
    if (p->remain < 1) return false;
    *v = p->buf[0];
    p->buf += 1;
    p->remain -= 1;
    return true;
}

bool ssl_get_u16(sslparse *p, uint32_t *v) {
    if (p->remain < 2) return false;
    *v = load_be16(p->buf);
    p->buf += 2;
    p->remain -= 2;
    return true;
}

// Message lengths are three bytes, high byte first: 00 00 24 reads as 36.
bool ssl_get_u24(sslparse *p, uint32_t *v) {
    if (p->remain < 3) return false;
    *v = uint32_t(p->buf[0]) << 16 | uint32_t(p->buf[1]) << 8 | p->buf[2];
    p->buf += 3;
    p->remain -= 3;
    return true;
}

bool ssl_get_bytes(sslparse *p, uint32_t n, unsigned char **out) {
    if (p->remain < n) return false;
    // A null out skips the bytes. Otherwise the result points into the received buffer and is
    // valid only until that buffer is reused.
    if (out) *out = p->buf;
    p->buf += n;
    p->remain -= n;
    return true;
}

// Splits off one record: type, version 3.0, two-byte length, then the payload. The payload aliases
// the buffer, which is what lets decrypt_ssl_record work in place.
bool ssl_get_record(sslparse *p, int *type, sslparse *payload) {
    // Work is done on a copy of the cursor, so a truncated or refused record leaves the caller's
    // position and outputs unchanged.
    sslparse q = *p;
    uint32_t t, major, minor, len;
    if (!ssl_get_u8(&q, &t) || !ssl_get_u8(&q, &major) || !ssl_get_u8(&q, &minor) || !ssl_get_u16(&q, &len))
        return false;
    if (major != 3 || minor != 0) return false;
    unsigned char *body;
    if (!ssl_get_bytes(&q, len, &body)) return false;
    *type = int(t);
    *payload = {body, len};
    *p = q;
    return true;
}

// Takes one message out of a record's payload: a type byte, a three-byte length and the body. A
// message must lie wholly within its record; one that runs past the end is refused.
bool ssl_get_message(sslparse *p, int *type, sslparse *body) {
    sslparse q = *p;
    uint32_t t, len;
    unsigned char *b;
    if (!ssl_get_u8(&q, &t) || !ssl_get_u24(&q, &len) || !ssl_get_bytes(&q, len, &b)) return false;
    *type = int(t);
    *body = {b, len};
    *p = q;
    return true;
}

// ---- building ----

namespace {
// Comparing with cap - len cannot wrap, as len never passes cap. The overflow flag sticks: with 2
// bytes left a u24 is refused, and a following u8 is refused too although it would fit, so no
// field lands at a wrong offset.
bool room(sslbuild *b, uint32_t n) {
    if (b->overflow || b->cap - b->len < n) {
        b->overflow = true;
        return false;
    }
    return true;
}
}  // namespace

void ssl_put_u8(sslbuild *b, uint32_t v) {
    if (!room(b, 1)) return;
    b->buf[b->len++] = uint8_t(v);
}

void ssl_put_u16(sslbuild *b, uint32_t v) {
    if (!room(b, 2)) return;
    store_be16(b->buf + b->len, uint16_t(v));
    b->len += 2;
}

void ssl_put_u24(sslbuild *b, uint32_t v) {
    if (!room(b, 3)) return;
    b->buf[b->len] = uint8_t(v >> 16);
    b->buf[b->len + 1] = uint8_t(v >> 8);
    b->buf[b->len + 2] = uint8_t(v);
    b->len += 3;
}

void ssl_put_bytes(sslbuild *b, const void *p, uint32_t n) {
    if (!room(b, n)) return;
    // With n of 0 the source may be null, as it is for the absent session id of a full handshake.
    if (n) memcpy(b->buf + b->len, p, n);
    b->len += n;
}

// Writes the 5-byte header with a zero length and returns its offset, which ssl_end_record needs
// to fill the length in. Records and messages nest, so the message must be ended before its
// record.
uint32_t ssl_begin_record(sslbuild *b, int type) {
    uint32_t start = b->len;
    ssl_put_u8(b, uint32_t(type));
    ssl_put_u8(b, 3);
    ssl_put_u8(b, 0);
    ssl_put_u16(b, 0);
    return start;
}

void ssl_end_record(sslbuild *b, uint32_t start) {
    // After an overflow the header itself may not have been written, so there is nothing to patch.
    if (b->overflow) return;
    // The length sits after the type and the two version bytes and does not count the header: a
    // record starting at 0 and ending at 75 stores 70.
    store_be16(b->buf + start + 3, uint16_t(b->len - start - SSL_RECORD_HEADER_BYTES));
}

uint32_t ssl_begin_message(sslbuild *b, int type) {
    uint32_t start = b->len;
    ssl_put_u8(b, uint32_t(type));
    ssl_put_u24(b, 0);
    return start;
}

void ssl_end_message(sslbuild *b, uint32_t start) {
    if (b->overflow) return;
    // The message length leaves out its own 4-byte header, so a key exchange message of 70 bytes
    // stores 66.
    uint32_t n = b->len - start - SSL_MESSAGE_HEADER_BYTES;
    b->buf[start + 1] = uint8_t(n >> 16);
    b->buf[start + 2] = uint8_t(n >> 8);
    b->buf[start + 3] = uint8_t(n);
}

// Builds the Finished record under the new keys: message first, then the MAC over the plain
// message, then encryption of both. The record header stays in the clear.
void ssl_put_finished_record(sslbuild *b, const unsigned char finished[SSL_FINISHED_BYTES], MD5_SIGN *mac,
                             CIPHERSTATE *cipher) {
    uint32_t rec = ssl_begin_record(b, SSL_CT_HANDSHAKE);
    uint32_t msg = ssl_begin_message(b, SSL_HT_FINISHED);
    ssl_put_bytes(b, finished, SSL_FINISHED_BYTES);
    ssl_end_message(b, msg);
    // The MAC is written straight into the buffer and not by a put function, so its room is
    // claimed here. After an overflow this also returns before the MAC and cipher states move.
    if (!room(b, QLN_MAC_BYTES)) return;
    uint32_t msg_len = b->len - msg;
    // The signed length counts the MAC as well, matching decrypt_ssl_record, which passes the
    // payload length before the MAC is cut off.
    md5_begin_signature(mac, msg_len + QLN_MAC_BYTES, SSL_CT_HANDSHAKE);
    md5_signature(mac, b->buf + msg, msg_len);
    // A call with length 0 ends the signature and writes the MAC to the given address.
    md5_signature(mac, b->buf + b->len, 0);
    b->len += QLN_MAC_BYTES;
    ssl_end_record(b, rec);
    // Encryption starts at the message and runs through the MAC. The Finished message is 4 + 36 =
    // 40 bytes, so 40 + QLN_MAC_BYTES bytes are enciphered.
    permutation_cipher(cipher, b->buf + msg, msg_len + QLN_MAC_BYTES);
}

// Reverses that order: decipher the whole payload in place, then recompute the MAC over all but
// its last QLN_MAC_BYTES bytes. Records must be passed in the order received, since the cipher and
// MAC states advance with each one.
bool decrypt_ssl_record(sslparse *payload, int type, CIPHERSTATE *cipher, MD5_SIGN *mac) {
    // Too short to hold a MAC; refused before the cipher state moves, and n below cannot wrap.
    if (payload->remain < QLN_MAC_BYTES) return false;
    uint32_t n = payload->remain - QLN_MAC_BYTES;
    permutation_cipher(cipher, payload->buf, payload->remain);
    unsigned char want[QLN_MAC_BYTES];
    md5_begin_signature(mac, payload->remain, type);
    // An empty record must skip this call, because length 0 would end the signature early.
    if (n) md5_signature(mac, payload->buf, n);
    md5_signature(mac, want, 0);
    if (CRYPTO_memcmp(want, payload->buf + n, QLN_MAC_BYTES) != 0) return false;
    // The caller then sees just the content, without the MAC.
    payload->remain = n;
    return true;
}

// ---- derivations ----

void ssl_start_handshake_hashes(rpc_ssl_state *s) {
    init_md5(&s->client_handshake_md5);
    init_sha(&s->client_handshake_sha);
    init_md5(&s->server_handshake_md5);
    init_sha(&s->server_handshake_sha);
}

void ssl_hash_client_message(rpc_ssl_state *s, const unsigned char *p, uint32_t n) {
    md5_bytes(&s->client_handshake_md5, p, n);
    sha_bytes(&s->client_handshake_sha, p, n);
}

void ssl_hash_server_message(rpc_ssl_state *s, const unsigned char *p, uint32_t n) {
    md5_bytes(&s->server_handshake_md5, p, n);
    sha_bytes(&s->server_handshake_sha, p, n);
}

namespace {

const unsigned char *uc(const char *s) {
    return reinterpret_cast<const unsigned char *>(s);
}

// MD5(secret + SHA-1(label + mid + secret + r1 + r2)); mid is empty except in the proofs.
void ssl_block(unsigned char out[QLN_MD5_BYTES], const unsigned char *label, uint32_t label_len,
               const unsigned char *mid, uint32_t mid_len, const unsigned char *secret, uint32_t secret_len,
               const unsigned char *r1, const unsigned char *r2) {
    SHASTATE sha;
    unsigned char inner[QLN_SHA1_BYTES];
    init_sha(&sha);
    sha_bytes(&sha, label, label_len);
    if (mid_len) sha_bytes(&sha, mid, mid_len);
    sha_bytes(&sha, secret, secret_len);
    sha_bytes(&sha, r1, QLN_RANDOM_BYTES);
    sha_bytes(&sha, r2, QLN_RANDOM_BYTES);
    sha_final(&sha, inner);
    MD5STATE md5;
    init_md5(&md5);
    md5_bytes(&md5, secret, secret_len);
    md5_bytes(&md5, inner, sizeof inner);
    md5_final(&md5, out);
    // The digests and hash states are derived from the secret, so they are wiped before the stack
    // is reused.
    OPENSSL_cleanse(inner, sizeof inner);
    OPENSSL_cleanse(&sha, sizeof sha);
    OPENSSL_cleanse(&md5, sizeof md5);
}

constexpr unsigned char k_pad1 = 0x36, k_pad2 = 0x5c;

// One half of an SSL 3.0 Finished pair: H(master + pad2 + H(messages + sender + master + pad1)), with
// the messages in a copy of the running hash and pads of 48 bytes for MD5, 40 for SHA-1.
template <class State, uint32_t DigestLen, void (*Init)(State *),
          void (*Update)(State *, const unsigned char *, uint32_t), void (*Final)(State *, unsigned char *)>
void finished_half(const State *running, const unsigned char sender[4], const unsigned char *master,
                   uint32_t pad_len, unsigned char *out) {
    // inner is sized for the longer digest, SHA-1; the MD5 instance uses only its first DigestLen
    // bytes.
    unsigned char pad1[48], pad2[48], inner[QLN_SHA1_BYTES];
    memset(pad1, k_pad1, sizeof pad1);
    memset(pad2, k_pad2, sizeof pad2);
    // Finishing a hash consumes its state, so the work is done on a copy and the running handshake
    // hash stays usable.
    State h = *running;
    Update(&h, sender, 4);
    Update(&h, master, SSL_MASTER_BYTES);
    Update(&h, pad1, pad_len);
    Final(&h, inner);
    // The outer hash starts afresh; the messages reach it only through the inner digest.
    Init(&h);
    Update(&h, master, SSL_MASTER_BYTES);
    Update(&h, pad2, pad_len);
    Update(&h, inner, DigestLen);
    Final(&h, out);
    OPENSSL_cleanse(&h, sizeof h);
    OPENSSL_cleanse(inner, sizeof inner);
}

// Fills out with the MD5 half in bytes 0 to 15 and the SHA-1 half in bytes 16 to 35. The sender
// value keeps the client's and the server's results apart.
void finished_hashes(const MD5STATE *running_md5, const SHASTATE *running_sha, uint32_t sender,
                     const unsigned char master[SSL_MASTER_BYTES], unsigned char out[SSL_FINISHED_BYTES]) {
    unsigned char snd[4];
    store_be32(snd, sender);
    finished_half<MD5STATE, QLN_MD5_BYTES, init_md5, md5_bytes, md5_final>(running_md5, snd, master, 48, out);
    finished_half<SHASTATE, QLN_SHA1_BYTES, init_sha, sha_bytes, sha_final>(running_sha, snd, master, 40,
                                                                            out + QLN_MD5_BYTES);
}

}  // namespace

// Derives one 16-byte block. The order of the two randoms matters: the master secret takes the
// client's first, while the write keys and the machine secret take the server's first.
void hash_key(unsigned char out[QLN_MD5_BYTES], const char *label, const unsigned char *secret,
              uint32_t secret_len, const unsigned char r1[QLN_RANDOM_BYTES],
              const unsigned char r2[QLN_RANDOM_BYTES]) {
    ssl_block(out, uc(label), uint32_t(strlen(label)), nullptr, 0, secret, secret_len, r1, r2);
}

// Joins three 16-byte blocks at offsets 0, 16 and 32 into the 48-byte master secret. It needs the
// premaster secret and dh_len from parse_server_keyx, so only the full handshake calls it.
void compute_master_secret(rpc_ssl_state *s) {
    static const char *const labels[3] = {"A", "BB", "CCC"};
    for (int i = 0; i < 3; i++) {
        hash_key(s->master_secret + 16 * i, labels[i], s->premaster_secret, s->dh_len, s->client_random,
                 s->server_random);
    }
}

// Derives a MAC key and a cipher key for each direction; the four labels are what make them
// differ. Both the full and the resumed handshake call it once the master secret is in place.
void compute_keys(rpc_ssl_state *s) {
    unsigned char client_key[16], server_key[16];
    hash_key(s->client_write_mac.key, "A", s->master_secret, SSL_MASTER_BYTES, s->server_random,
             s->client_random);
    hash_key(s->server_write_mac.key, "BB", s->master_secret, SSL_MASTER_BYTES, s->server_random,
             s->client_random);
    hash_key(client_key, "CCC", s->master_secret, SSL_MASTER_BYTES, s->server_random, s->client_random);
    hash_key(server_key, "DDDD", s->master_secret, SSL_MASTER_BYTES, s->server_random, s->client_random);
    init_md5(&s->client_write_mac.state);
    init_md5(&s->server_write_mac.state);
    // Sequence numbers start at 0 with the new keys. The plain records sent earlier are not
    // counted.
    memset(s->client_write_mac.seq, 0, sizeof s->client_write_mac.seq);
    memset(s->server_write_mac.seq, 0, sizeof s->server_write_mac.seq);
    permutation_cipher_init(&s->client_write_cipher, sizeof client_key, client_key);
    permutation_cipher_init(&s->server_write_cipher, sizeof server_key, server_key);
    OPENSSL_cleanse(client_key, sizeof client_key);
    OPENSSL_cleanse(server_key, sizeof server_key);
}

void finalize_client_handshake_hashes(const rpc_ssl_state *s, unsigned char out[SSL_FINISHED_BYTES]) {
    finished_hashes(&s->client_handshake_md5, &s->client_handshake_sha, SSL_SENDER_CLIENT, s->master_secret,
                    out);
}

void finalize_server_handshake_hashes(const rpc_ssl_state *s, unsigned char out[SSL_FINISHED_BYTES]) {
    finished_hashes(&s->server_handshake_md5, &s->server_handshake_sha, SSL_SENDER_SERVER, s->master_secret,
                    out);
}

// Mixes the password hash into the inner digest and uses the master secret as the key, so a proof
// holds only for this hash on this channel. The two labels differ, so the client's proof cannot be
// returned as the server's answer.
void compute_password_proof(rpc_ssl_state *s, const char *hash, uint32_t hash_len) {
    ssl_block(s->client_proof, uc(QLN_CLIENT_PROOF_LABEL), sizeof QLN_CLIENT_PROOF_LABEL - 1, uc(hash),
              hash_len, s->master_secret, SSL_MASTER_BYTES, s->server_random, s->client_random);
    ssl_block(s->server_proof, uc(QLN_SERVER_PROOF_LABEL), sizeof QLN_SERVER_PROOF_LABEL - 1, uc(hash),
              hash_len, s->master_secret, SSL_MASTER_BYTES, s->server_random, s->client_random);
}

// Same three-block scheme as the master secret, but keyed by the channel's master secret and the
// randoms of the registration.
void make_new_secret(unsigned char secret[QLN_SECRET_BYTES], const unsigned char master[SSL_MASTER_BYTES],
                     const unsigned char server_random[QLN_RANDOM_BYTES],
                     const unsigned char client_random[QLN_RANDOM_BYTES]) {
    for (int i = 0; i < 3; i++) {
        hash_key(secret + 16 * i, QLN_MACHINE_SECRET_LABELS[i], master, SSL_MASTER_BYTES, server_random,
                 client_random);
    }
}

// ---- names ----

void MakeUnicodeName(UnicodeName *uname, const char *Name) {
    // The unused units must be zero, because the whole array is sent and hashed, not just the
    // characters in use.
    memset(uname->units, 0, sizeof uname->units);
    // A null name gives an all-zero array, and a name beyond QLN_NAME_MAX_CHARS is cut, so names
    // that agree up to there are the same name.
    for (uint32_t i = 0; Name && i < QLN_NAME_MAX_CHARS && Name[i] != '\0'; i++) {
        // Each byte becomes a two-byte unit with the high byte first: "Ab" gives 00 41 00 62 and
        // then zeros.
        uname->units[2 * i + 1] = static_cast<unsigned char>(Name[i]);
    }
}

void unicode_name_text(const UnicodeName *uname, char out[QLN_NAME_MAX_CHARS + 1]) {
    uint32_t i = 0;
    for (; i < QLN_NAME_MAX_CHARS; i++) {
        // Stops at the end of the name or at the first unit that does not fit in one byte: 00 41
        // 01 62 gives "A".
        if (uname->units[2 * i] != 0 || uname->units[2 * i + 1] == 0) break;
        out[i] = static_cast<char>(uname->units[2 * i + 1]);
    }
    out[i] = '\0';
}

// The handle is the SHA-1 of the full padded array. Registration and resumption both get it here,
// so the session id offered later equals the handle checked at registration.
void hash_unicode_machine_name(const UnicodeName *uname, unsigned char hash[QLN_HANDLE_BYTES]) {
    SHASTATE sha;
    init_sha(&sha);
    sha_bytes(&sha, uname->units, sizeof uname->units);
    sha_final(&sha, hash);
}

void hash_machine_name(const char *machine_name, unsigned char hash[QLN_HANDLE_BYTES]) {
    UnicodeName u;
    MakeUnicodeName(&u, machine_name);
    hash_unicode_machine_name(&u, hash);
}

// ---- codecs ----

bool_t xdr_checked_bytes(XDR *xdrs, checked_bytes *cb) {
    uint32_t max = XDR_NOBOUND;
    // When decoding into a caller's buffer, the incoming len is its capacity and becomes the
    // limit. In the other cases no limit is set here.
    if (xdrs->x_op == XDR_DECODE && cb->val != nullptr) max = cb->len;
    return qln_xdr_bytes(xdrs, &cb->val, &cb->len, max);
}

bool_t xdr_HandshakeReq(XDR *xdrs, HandshakeReq *r) {
    return qln_xdr_bytes(xdrs, &r->HandshakeReq_val, &r->HandshakeReq_len, QLN_HANDSHAKE_MAX);
}

bool_t xdr_HandshakeReply(XDR *xdrs, HandshakeReply *r) {
    return qln_xdr_bytes(xdrs, &r->HandshakeReply_val, &r->HandshakeReply_len, QLN_HANDSHAKE_MAX);
}

bool_t xdr_UnicodeName(XDR *xdrs, UnicodeName *u) {
    // The array has a fixed size, so it is coded as opaque data without a length.
    return qln_xdr_opaque(xdrs, reinterpret_cast<char *>(u->units), sizeof u->units);
}

bool_t xdr_IDResult(XDR *xdrs, IDResult *r) {
    // The salt is passed through a checked_bytes so that the caller's buffer size limits decoding;
    // the resulting length and pointer are then copied back.
    checked_bytes salt{r->salt.salt_len, r->salt.salt_val};
    bool_t ok = qln_xdr_int(xdrs, &r->userid) && xdr_checked_bytes(xdrs, &salt);
    r->salt.salt_len = salt.len;
    r->salt.salt_val = salt.val;
    return ok;
}

bool_t xdr_GenSecretReq(XDR *xdrs, GenSecretReq *r) {
    // The order of the terms is the order on the wire, and the first failure stops the rest.
    return xdr_UnicodeName(xdrs, &r->machine_name) &&
           qln_xdr_opaque(xdrs, reinterpret_cast<char *>(r->client_random), sizeof r->client_random);
}

bool_t xdr_GenSecretReply(XDR *xdrs, GenSecretReply *r) {
    return qln_xdr_u_int(xdrs, &r->machine_id) &&
           qln_xdr_opaque(xdrs, reinterpret_cast<char *>(r->handle), sizeof r->handle) &&
           qln_xdr_opaque(xdrs, reinterpret_cast<char *>(r->server_random), sizeof r->server_random);
}

}  // namespace qlnrpc
