/*
 * Answers the five procedures of the secure RPC program: two handshake flights, then the choice of
 * a user, the check of that user's proof and the registration of a machine. State for one
 * connection sits in a Session hung on that connection, and its stage decides which calls are
 * taken. The first flight either resumes from a registered machine's secret or offers a
 * Diffie-Hellman exchange; the second checks the client's Finished and arranges for the stream to
 * be signed and enciphered. A registered machine's handle is what a later connection offers as its
 * session id. Each handler works from one copy of the fault knobs, taken under the channel's lock.
 */
#include "fp_secure.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include <openssl/crypto.h>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "dh.h"
#include "qln_secure_proto.h"
#include "qln_xdrrec.h"

using namespace qlnrpc;

namespace fakepartner {

namespace {

// A session moves from start to hello_sent to secured. No code sets start again, so a connection
// gets one handshake and a failed one needs a new connection.
enum class Stage { start, hello_sent, secured, failed };

// What a trace line may show of a name the peer chose.
std::string printable(const char *s) {
    std::string out;
    // Bytes from 0x80 up become '?' whether char is signed (negative, so below 0x20) or unsigned
    // (above 0x7e).
    for (; *s; s++) out += (*s >= 0x20 && *s < 0x7f) ? *s : '?';
    return out;
}

// The client proof of procedure 4, read into the record itself so a peer cannot make it allocate.
struct ProofArg {
    // After decoding, its pointer refers to buf in the same struct, so copying a ProofArg would
    // leave the copy pointing at the original.
    checked_bytes cb;
    char buf[QLN_PROOF_BYTES];
};

bool_t xdr_ProofArg(XDR *xdrs, ProofArg *a) {
    // Nothing is freed because the bytes lie inside the argument record, not on the heap.
    if (xdrs->x_op == XDR_FREE) return 1;
    if (xdrs->x_op == XDR_DECODE) a->cb = {sizeof a->buf, a->buf};
    return xdr_checked_bytes(xdrs, &a->cb);
}

// Fills *out with a malloc'd copy that *out then owns; an earlier out->val is not freed. With n 0
// one byte is still allocated, since malloc(0) may return null, so a null val means that the
// allocation failed; len is then 0 too.
void set_bytes(checked_bytes *out, const void *p, uint32_t n) {
    out->len = n;
    out->val = static_cast<char *>(malloc(n ? n : 1));
    if (out->val && n) memcpy(out->val, p, n);
    if (!out->val) out->len = 0;
}

// Parses a whole string as a number within lo to hi, both included. Base 0 takes "31", "0x1F" and
// "037" as the same value. *out is left alone on failure.
bool number(const std::string &s, long lo, long hi, long *out) {
    // Without this test strtol would read an empty string as 0 and leave end at the terminator,
    // which looks like success.
    if (s.empty()) return false;
    char *end;
    // strtol sets errno on overflow but never clears it, so an old value would be mistaken for a
    // failure.
    errno = 0;
    long v = strtol(s.c_str(), &end, 0);
    if (*end != '\0' || errno || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// One fault that can be switched on by name. A null arg is also a rule: set_secure_knob then
// refuses a value, and otherwise demands one.
struct KnobDef {
    const char *name;
    const char *arg;  // null: takes no value
    const char *help;
    bool (*apply)(SecureKnobs *k, const std::string &v);
};

// The member and its range are template arguments, so each instance is a plain function that fits
// KnobDef::apply. The range is checked before the cast to the member's own type, so Lo and Hi must
// fit that type.
template <auto Field, long Lo, long Hi>
bool int_knob(SecureKnobs *k, const std::string &v) {
    long n;
    if (!number(v, Lo, Hi, &n)) return false;
    k->*Field = static_cast<std::remove_reference_t<decltype(k->*Field)>>(n);
    return true;
}

// The value is ignored because set_secure_knob has already refused one for a knob whose arg is
// null.
template <auto Field>
bool flag_knob(SecureKnobs *k, const std::string &) {
    k->*Field = true;
    return true;
}

// Names are matched exactly by set_secure_knob. Where the code below takes a negative number as
// "not set" (hello_sid_len, the two truncations), the lower bound 0 keeps a fault from entering
// one, and 0 itself is a real setting.
const KnobDef k_knobs[] = {
    {"hello-suite", "N", "ServerHello offers cipher suite N", int_knob<&SecureKnobs::hello_suite, 0, 0xFFFF>},
    {"hello-compression", "N", "ServerHello offers compression method N",
     int_knob<&SecureKnobs::hello_compression, 0, 255>},
    {"hello-sid-len", "N", "ServerHello carries a session id of N bytes",
     int_knob<&SecureKnobs::hello_sid_len, 0, 255>},
    {"prime-len", "N", "ServerKeyExchange carries a prime of N bytes",
     int_knob<&SecureKnobs::prime_len, 1, 1024>},
    {"generator", "HEX", "ServerKeyExchange carries these generator bytes",
     [](SecureKnobs *k, const std::string &v) {
         // Two hex digits make one byte, up to 32 bytes: "0102" gives the bytes 1 and 2. An odd
         // digit count is refused.
         if (v.empty() || v.size() % 2 || v.size() > 64) return false;
         std::string g;
         for (size_t i = 0; i < v.size(); i += 2) {
             long b;
             if (!number("0x" + v.substr(i, 2), 0, 255, &b)) return false;
             g += char(b);
         }
         k->generator = g;
         return true;
     }},
    {"ys", "0|1|p-1", "ServerKeyExchange carries that public value",
     [](SecureKnobs *k, const std::string &v) {
         // first_flight reads 2 as p-1. The -1 for other text makes the knob fail, and as it was
         // written to a copy it never reaches the knobs in use.
         k->ys = v == "0" ? 0 : v == "1" ? 1 : v == "p-1" ? 2 : -1;
         return k->ys >= 0;
     }},
    {"keyx-on-resume", nullptr, "a ServerKeyExchange follows a resumed ServerHello",
     flag_knob<&SecureKnobs::keyx_on_resume>},
    {"no-done", nullptr, "no ServerHelloDone", flag_knob<&SecureKnobs::no_done>},
    {"flight-one-record", nullptr, "all first-flight messages in one record",
     flag_knob<&SecureKnobs::one_record>},
    {"flight1-size", "N", "the first flight padded to N bytes",
     int_knob<&SecureKnobs::flight1_size, 0, 4096>},
    {"flight1-truncate", "N", "only the first N bytes of the first flight",
     int_knob<&SecureKnobs::flight1_truncate, 0, 4096>},
    {"flight2-truncate", "N", "only the first N bytes of the second flight",
     int_knob<&SecureKnobs::flight2_truncate, 0, 4096>},
    {"no-finished-check", nullptr, "the client's Finished is not checked",
     flag_knob<&SecureKnobs::no_finished_check>},
    {"finished-before-ccs", nullptr, "the server's Finished before its ChangeCipherSpec",
     flag_knob<&SecureKnobs::finished_before_ccs>},
    {"ccs-len", "N", "a ChangeCipherSpec of N bytes", int_knob<&SecureKnobs::ccs_len, 0, 64>},
    {"finished-body", nullptr, "a changed Finished hash under a valid MAC",
     flag_knob<&SecureKnobs::finished_body>},
    {"finished-mac", nullptr, "a changed Finished MAC", flag_knob<&SecureKnobs::finished_mac>},
    {"salt", "TEXT", "procedure 3 sends TEXT and its NUL (no bytes at all for an empty TEXT)",
     [](SecureKnobs *k, const std::string &v) {
         if (v.size() > 64) return false;
         // A flag of its own is needed because an empty salt is a valid setting, different from no
         // salt fault at all.
         k->salt_set = true;
         k->salt = v;
         return true;
     }},
    {"salt-no-nul", nullptr, "procedure 3 sends the salt without its NUL",
     flag_knob<&SecureKnobs::salt_no_nul>},
    {"proof-len", "N", "procedure 4 answers only N bytes of the server proof",
     int_knob<&SecureKnobs::proof_len, 0, 16>},
    {"proof-wrong", nullptr, "procedure 4 answers a wrong server proof",
     flag_knob<&SecureKnobs::proof_wrong>},
    {"handle-wrong", nullptr, "procedure 5 answers another handle", flag_knob<&SecureKnobs::handle_wrong>},
    {"secure-noreply", "P", "procedure P is read and never answered",
     int_knob<&SecureKnobs::noreply_proc, 1, 5>},
    {"secure-close", "P", "the connection is closed after procedure P is read",
     int_knob<&SecureKnobs::close_proc, 1, 5>},
};

}  // namespace

// Applies one "name" or "name=value" fault on top of those already in *k. The split is at the
// first '=', so "salt=a=b" sets the salt to "a=b". *err is written only on failure.
bool set_secure_knob(SecureKnobs *k, const std::string &fault, std::string *err) {
    size_t eq = fault.find('=');
    std::string name = fault.substr(0, eq);
    for (const KnobDef &d : k_knobs) {
        if (name != d.name) continue;
        if ((d.arg != nullptr) != (eq != std::string::npos)) {
            *err = d.arg ? "fault " + name + " needs =" + d.arg : "fault " + name + " takes no value";
            return false;
        }
        // The knob works on a copy, so a value refused halfway leaves *k as it was.
        SecureKnobs next = *k;
        if (!d.apply(&next, eq == std::string::npos ? "" : fault.substr(eq + 1))) {
            *err = "fault " + fault + ": bad value";
            return false;
        }
        *k = next;
        return true;
    }
    *err = "unknown fault " + name;
    return false;
}

std::string secure_knob_help() {
    std::string out;
    for (const KnobDef &d : k_knobs) {
        std::string n = d.name;
        if (d.arg) n += std::string("=") + d.arg;
        // Descriptions start at column 24 after the indent, and a name too long for that still
        // gets two spaces.
        n.resize(std::max<size_t>(n.size() + 2, 24), ' ');
        out += "  " + n + d.help + "\n";
    }
    return out;
}

// The connection owns this object, but owner is a plain pointer used by the destructor, so the
// SecureChannel has to outlive its connections.
struct SecureChannel::Session : ConnData {
    SecureChannel *owner;
    int conn = 0;
    Stage stage = Stage::start;
    bool resumed = false;
    // Fixed by the first flight, so both flights use the same group.
    int dh_bits = 0;
    std::string machine;  // the resumed machine's name
    // The stream hooks set by second_flight point into this member, so it has to stay in place
    // while the stream uses them.
    rpc_ssl_state st{};
    const UserEntry *user = nullptr;  // chosen by procedure 3
    bool user_ok = false;             // procedure 4 passed on this connection

    Session(SecureChannel *o, int id) : owner(o), conn(id) {}
    ~Session() override {
        // Connections that never finished a handshake, or lost the secured stage to a flight out
        // of turn, leave no statistics.
        if (stage == Stage::secured) {
            // Each MAC state's sequence counts its Finished and then one per fragment.
            SessionStats s;
            s.conn_id = conn;
            s.resumed = resumed;
            // A sequence of 1, a handshake with no call after it, gives 0 fragments; 5 gives 4.
            s.frags_in = load_be64(st.client_write_mac.seq) - 1;
            s.frags_out = load_be64(st.server_write_mac.seq) - 1;
            owner->record(s);
        }
        // Comes after the sequences are read, as it wipes them with the keys. A plain memset just
        // before destruction could be dropped by the optimiser.
        OPENSSL_cleanse(&st, sizeof st);
    }
};

SecureChannel::SecureChannel(Server &server, const UserTable &users, MachineRegistry &machines, int dh_bits)
    : users_(users), machines_(machines), dh_bits_(dh_bits) {
    server.add_program(QLN_SECURE_PROG, QLN_SECURE_VERS, QLN_SECURE_VERS);
    // Wraps a member function for the server. The wrapper keeps this, so the channel must not be
    // destroyed while the server can still dispatch to it.
    auto bind = [this](void (SecureChannel::*fn)(CallCtx &, void *, void *)) {
        return [this, fn](CallCtx &ctx, void *a, void *r) { (this->*fn)(ctx, a, r); };
    };
    // The sizes and XDR routines given here must agree with the types the handler casts its void
    // pointers to; the compiler cannot check that.
    server.add_proc(QLN_SECURE_PROG, QLN_SECURE_PROC_FLIGHT1, xdr_proc<xdr_HandshakeReq>,
                    sizeof(HandshakeReq), xdr_proc<xdr_checked_bytes>, sizeof(checked_bytes),
                    bind(&SecureChannel::first_flight));
    server.add_proc(QLN_SECURE_PROG, QLN_SECURE_PROC_FLIGHT2, xdr_proc<xdr_HandshakeReq>,
                    sizeof(HandshakeReq), xdr_proc<xdr_checked_bytes>, sizeof(checked_bytes),
                    bind(&SecureChannel::second_flight));
    server.add_proc(QLN_SECURE_PROG, QLN_SECURE_PROC_USERID, xdr_proc<xdr_UnicodeName>, sizeof(UnicodeName),
                    xdr_proc<xdr_IDResult>, sizeof(IDResult), bind(&SecureChannel::user_id));
    server.add_proc(QLN_SECURE_PROG, QLN_SECURE_PROC_PROOF, xdr_proc<xdr_ProofArg>, sizeof(ProofArg),
                    xdr_proc<xdr_checked_bytes>, sizeof(checked_bytes), bind(&SecureChannel::proof));
    server.add_proc(QLN_SECURE_PROG, QLN_SECURE_PROC_MACHINE, xdr_proc<xdr_GenSecretReq>,
                    sizeof(GenSecretReq), xdr_proc<xdr_GenSecretReply>, sizeof(GenSecretReply),
                    bind(&SecureChannel::machine));
}

SecureChannel::~SecureChannel() = default;

// Replaces the whole set, whereas set_fault adds one fault to it. A call already running keeps the
// copy it took at its start.
void SecureChannel::set_knobs(const SecureKnobs &k) {
    std::lock_guard<std::mutex> lk(mu_);
    knobs_ = k;
}

SecureKnobs SecureChannel::knobs() const {
    std::lock_guard<std::mutex> lk(mu_);
    return knobs_;
}

bool SecureChannel::set_fault(const std::string &fault, std::string *err) {
    std::lock_guard<std::mutex> lk(mu_);
    return set_secure_knob(&knobs_, fault, err);
}

// Returns a copy. A connection appears in it only once its Session is destroyed, so live ones are
// absent.
std::vector<SessionStats> SecureChannel::sessions() const {
    std::lock_guard<std::mutex> lk(mu_);
    return sessions_;
}

// Called from the Session destructor. mu_ is not recursive, so no Session may be destroyed while
// this channel's mu_ is held.
void SecureChannel::record(const SessionStats &s) {
    std::lock_guard<std::mutex> lk(mu_);
    sessions_.push_back(s);
}

// Creates the session at a connection's first call that gets past fault_hold. The raw pointer is
// taken before ownership moves to the connection, and the cast relies on this program's slot
// holding nothing but a Session.
SecureChannel::Session *SecureChannel::session(CallCtx &ctx) {
    auto *s = static_cast<Session *>(conn_data(*ctx.conn, QLN_SECURE_PROG));
    if (s == nullptr) {
        auto fresh = std::make_unique<Session>(this, conn_id(*ctx.conn));
        s = fresh.get();
        set_conn_data(*ctx.conn, QLN_SECURE_PROG, std::move(fresh));
    }
    return s;
}

// Handlers ask this first and return at once on true, so a call taken by a fault changes no
// session state.
bool SecureChannel::fault_hold(CallCtx &ctx, const SecureKnobs &k) {
    if (k.noreply_proc == ctx.proc) ctx.hold = true;
    if (k.close_proc == ctx.proc) ctx.drop = true;
    return ctx.hold || ctx.drop;
}

namespace {

// A handshake that fails a check ends the connection.
void refuse_handshake(CallCtx &ctx, int conn, const char *why) {
    tlog_msg(1, "connection %d: handshake refused: %s", conn, why);
    ctx.reason = why;
    ctx.deny = AUTH_ERROR;
    ctx.why = AUTH_FAILED;
    // Unlike refuse_call below, which leaves this unset, a refused handshake is final for the
    // connection.
    ctx.close_after = true;
}

// Procedures 3 to 5 before what they need.
void refuse_call(CallCtx &ctx, int conn, const char *why) {
    tlog_msg(1, "connection %d: procedure %u refused: %s", conn, ctx.proc, why);
    ctx.reason = why;
    ctx.deny = AUTH_ERROR;
    ctx.why = AUTH_TOOWEAK;
}

// Every size but 512 yields the 1024-bit prime. first_flight indexes the result by dh_bits_ / 8,
// so the configured size has to be one of these two.
const unsigned char *group_prime(int bits) {
    return bits == 512 ? DH_p512 : DH_p1024;
}

}  // namespace

// A flight's session, or null when a fault takes the call or the flight comes out of turn (refused).
// The session counts as failed until the flight's answer is ready.
SecureChannel::Session *SecureChannel::begin_flight(CallCtx &ctx, const SecureKnobs &k, int expected,
                                                    const char *out_of_turn) {
    if (fault_hold(ctx, k)) return nullptr;
    Session *s = session(ctx);
    bool in_turn = s->stage == Stage(expected);
    // Set even when the flight is out of turn, so a second ClientHello on a secured connection
    // also takes away its access to procedures 3 to 5.
    s->stage = Stage::failed;
    if (!in_turn) {
        refuse_handshake(ctx, s->conn, out_of_turn);
        return nullptr;
    }
    return s;
}

// Checks the ClientHello, decides between resuming and a full handshake, and builds the server's
// messages into one buffer, hashing them as their records close. Errors while building are
// gathered in b.overflow and tested once at the end.
void SecureChannel::first_flight(CallCtx &ctx, void *args, void *res) {
    SecureKnobs k = knobs();
    Session *s = begin_flight(ctx, k, int(Stage::start), "a second ClientHello");
    if (s == nullptr) return;
    auto *req = static_cast<HandshakeReq *>(args);
    auto *out = static_cast<checked_bytes *>(res);
    rpc_ssl_state *st = &s->st;

    ssl_start_handshake_hashes(st);
    sslparse flight{reinterpret_cast<unsigned char *>(req->HandshakeReq_val), req->HandshakeReq_len};
    int type;
    sslparse rec, body;
    if (!ssl_get_record(&flight, &type, &rec) || type != SSL_CT_HANDSHAKE || flight.remain != 0)
        return refuse_handshake(ctx, s->conn, "ClientHello: not one handshake record");
    // The hash must see the whole payload, so it runs before ssl_get_message consumes rec.
    ssl_hash_client_message(st, rec.buf, rec.remain);
    if (!ssl_get_message(&rec, &type, &body) || type != SSL_HT_CLIENT_HELLO || rec.remain != 0)
        return refuse_handshake(ctx, s->conn, "ClientHello: not one ClientHello message");
    uint32_t major, minor, sid_len, suites_len, comp_len, v;
    unsigned char *random, *sid, *suites, *comps;
    // The order matters: each length is read just before the bytes it covers, and the || stops at
    // the first short field. Suites take two bytes each, hence the even length, and bytes left
    // over are refused.
    if (!ssl_get_u8(&body, &major) || !ssl_get_u8(&body, &minor) || major != 3 || minor != 0 ||
        !ssl_get_bytes(&body, QLN_RANDOM_BYTES, &random) || !ssl_get_u8(&body, &sid_len) ||
        sid_len > SSL_SESSION_ID_MAX || !ssl_get_bytes(&body, sid_len, &sid) ||
        !ssl_get_u16(&body, &suites_len) || suites_len % 2 != 0 ||
        !ssl_get_bytes(&body, suites_len, &suites) || !ssl_get_u8(&body, &comp_len) ||
        !ssl_get_bytes(&body, comp_len, &comps) || body.remain != 0)
        return refuse_handshake(ctx, s->conn, "ClientHello: malformed");
    bool suite_ok = false, comp_ok = false;
    sslparse sp{suites, suites_len};
    while (ssl_get_u16(&sp, &v)) suite_ok |= v == SSL_SUITE_DH_ANON_RC4_128_MD5;
    // The client must offer compression method 0 somewhere in its list; its position does not
    // matter.
    for (uint32_t i = 0; i < comp_len; i++) comp_ok |= comps[i] == 0;
    if (!suite_ok || !comp_ok) return refuse_handshake(ctx, s->conn, "ClientHello: no common cipher suite");
    memcpy(st->client_random, random, QLN_RANDOM_BYTES);
    st->cipher_suite = SSL_SUITE_DH_ANON_RC4_128_MD5;

    MachineRecord known;
    // The session id is a machine handle. One of another length, or not registered, is no error:
    // the client just gets a full handshake.
    s->resumed = sid_len == QLN_HANDLE_BYTES && machines_.find(sid, &known);
    s->dh_bits = dh_bits_;
    const int group_bytes = dh_bits_ / 8;
    if (s->resumed) {
        s->machine = printable(known.machine_name);
        st->dh_len = SSL_MASTER_BYTES;
        // The registered secret stands in for the key exchange, which is why second_flight skips
        // the Diffie-Hellman step for a resumed session.
        memcpy(st->master_secret, known.secret, SSL_MASTER_BYTES);
        OPENSSL_cleanse(known.secret, sizeof known.secret);
        tlog_msg(1, "connection %d: resumed session of machine %s", s->conn, s->machine.c_str());
    } else {
        tlog_msg(1, "connection %d: full handshake, %d-bit group%s", s->conn, dh_bits_,
                 sid_len ? " (the session id offered is not registered)" : "");
    }
    if (!s->resumed || k.keyx_on_resume) {
        // With keyx_on_resume a pair is generated merely to have a public value to send; dh_len
        // keeps the value set for a resumed session.
        if (!s->resumed) st->dh_len = unsigned(group_bytes);
        dh_generatepair(dh_bits_, st->dh_public, st->dh_private);
    }
    get_random32(st->server_random);

    std::vector<unsigned char> buf(QLN_HANDSHAKE_MAX);
    sslbuild b{buf.data(), uint32_t(buf.size()), 0, false};
    uint32_t rec_start = 0;
    bool rec_open = false;
    // Hashes the payload without the record header, so the running hash is the same whether the
    // messages share one record or have one each.
    auto close_record = [&] {
        ssl_end_record(&b, rec_start);
        if (!b.overflow) {
            uint32_t payload = rec_start + SSL_RECORD_HEADER_BYTES;
            ssl_hash_server_message(st, b.buf + payload, b.len - payload);
        }
        rec_open = false;
    };
    auto begin = [&](int mtype) {
        if (!rec_open) {
            rec_start = ssl_begin_record(&b, SSL_CT_HANDSHAKE);
            rec_open = true;
        }
        return ssl_begin_message(&b, mtype);
    };
    // With one_record the record stays open for the next message and is closed after the last one.
    auto end = [&](uint32_t m) {
        ssl_end_message(&b, m);
        if (!k.one_record) close_record();
    };

    uint32_t m = begin(SSL_HT_SERVER_HELLO);
    ssl_put_u8(&b, 3);
    ssl_put_u8(&b, 0);
    ssl_put_bytes(&b, st->server_random, QLN_RANDOM_BYTES);
    // The fault overrides both normal cases. With a 16-byte id offered, N = 20 sends those 16
    // bytes and four of 0xA5, and N = 0 sends an empty id even when resuming.
    if (k.hello_sid_len >= 0) {
        ssl_put_u8(&b, uint32_t(k.hello_sid_len));
        for (int i = 0; i < k.hello_sid_len; i++) ssl_put_u8(&b, uint32_t(i < int(sid_len) ? sid[i] : 0xA5));
    } else if (s->resumed) {
        // Echoing the offered id is how SSL 3.0 tells the client that the session is resumed; the
        // empty id below means a full handshake.
        ssl_put_u8(&b, sid_len);
        ssl_put_bytes(&b, sid, sid_len);
    } else {
        ssl_put_u8(&b, 0);
    }
    // These knobs change only what the client is told; st->cipher_suite keeps the suite chosen
    // above.
    ssl_put_u16(&b, uint32_t(k.hello_suite));
    ssl_put_u8(&b, uint32_t(k.hello_compression));
    end(m);

    if (!s->resumed || k.keyx_on_resume) {
        const unsigned char *p = group_prime(dh_bits_);
        int p_len = k.prime_len ? k.prime_len : group_bytes;
        m = begin(SSL_HT_SERVER_KEYX);
        ssl_put_u16(&b, uint32_t(p_len));
        // A length beyond the group starts the prime over: 130 bytes of a 128-byte prime end with
        // its first two bytes again. A shorter length cuts its tail.
        for (int i = 0; i < p_len; i++) ssl_put_u8(&b, p[i % group_bytes]);
        ssl_put_u16(&b, uint32_t(k.generator.size()));
        ssl_put_bytes(&b, k.generator.data(), uint32_t(k.generator.size()));
        ssl_put_u16(&b, uint32_t(p_len));
        for (int i = 0; i < p_len; i++) {
            unsigned char y = st->dh_public[i % group_bytes];
            // Numbers go out with the highest byte first, so the value 1 is all zeros with a final
            // 1.
            if (k.ys == 0 || k.ys == 1) y = (k.ys == 1 && i == p_len - 1) ? 1 : 0;
            // At the group's own length p-1 needs no borrow, because an odd prime's last byte is
            // at least 1. st->dh_public is not altered by any of these values.
            if (k.ys == 2) y = uint8_t(p[i % group_bytes] - (i == p_len - 1 ? 1 : 0));
            ssl_put_u8(&b, y);
        }
        end(m);
    }
    if (!s->resumed && !k.no_done) end(begin(SSL_HT_SERVER_DONE));
    // Closes the shared record of one_record. It has to precede the padding, whose zeros then
    // follow the last record and enter neither its length nor the hash.
    if (rec_open) close_record();
    while (!b.overflow && b.len < uint32_t(k.flight1_size)) ssl_put_u8(&b, 0);
    if (b.overflow) return refuse_handshake(ctx, s->conn, "first flight does not fit");
    uint32_t len = b.len;
    // Cuts only what is sent. The hashes already cover the full flight.
    if (k.flight1_truncate >= 0 && uint32_t(k.flight1_truncate) < len) len = uint32_t(k.flight1_truncate);
    set_bytes(out, b.buf, len);
    s->stage = Stage::hello_sent;
}

// Takes the client's key exchange (full handshake only), ChangeCipherSpec and Finished, in that
// order, and answers with the server's last two. Keys must exist before the Finished can be
// deciphered, and the client hash must be complete before it can be compared.
void SecureChannel::second_flight(CallCtx &ctx, void *args, void *res) {
    SecureKnobs k = knobs();
    Session *s = begin_flight(ctx, k, int(Stage::hello_sent), "second flight without a first");
    if (s == nullptr) return;
    auto *req = static_cast<HandshakeReq *>(args);
    auto *out = static_cast<checked_bytes *>(res);
    rpc_ssl_state *st = &s->st;

    sslparse flight{reinterpret_cast<unsigned char *>(req->HandshakeReq_val), req->HandshakeReq_len};
    int type;
    sslparse rec, body;
    if (!s->resumed) {
        uint32_t n;
        unsigned char *yc;
        if (!ssl_get_record(&flight, &type, &rec) || type != SSL_CT_HANDSHAKE)
            return refuse_handshake(ctx, s->conn, "no ClientKeyExchange record");
        ssl_hash_client_message(st, rec.buf, rec.remain);
        // The value must fill the whole group length, 128 bytes for 1024 bits, even with leading
        // zeros. The prime-len fault does not change dh_len, so it does not change this.
        if (!ssl_get_message(&rec, &type, &body) || type != SSL_HT_CLIENT_KEYX || rec.remain != 0 ||
            !ssl_get_u16(&body, &n) || n != st->dh_len || !ssl_get_bytes(&body, n, &yc) || body.remain != 0)
            return refuse_handshake(ctx, s->conn, "ClientKeyExchange: malformed");
        // Comes before the value is used: a public value of 0 or 1 would make the shared secret
        // predictable.
        if (!dh_public_valid(s->dh_bits, yc))
            return refuse_handshake(ctx, s->conn, "ClientKeyExchange: Diffie-Hellman value out of range");
        dh_computesecret(s->dh_bits, st->premaster_secret, yc, st->dh_private);
        compute_master_secret(st);
        // Only the master secret is needed from here on, so the inputs it came from are wiped.
        OPENSSL_cleanse(st->premaster_secret, sizeof st->premaster_secret);
        OPENSSL_cleanse(st->dh_private, sizeof st->dh_private);
    }
    // This record is not hashed, since in SSL 3.0 a ChangeCipherSpec is not a handshake message.
    // The length is tested before the first byte is read.
    if (!ssl_get_record(&flight, &type, &rec) || type != SSL_CT_CHANGE_CIPHER_SPEC || rec.remain != 1 ||
        rec.buf[0] != 1)
        return refuse_handshake(ctx, s->conn, "no ChangeCipherSpec");
    compute_keys(st);
    unsigned char fin[SSL_FINISHED_BYTES];
    finalize_client_handshake_hashes(st, fin);
    if (!ssl_get_record(&flight, &type, &rec) || type != SSL_CT_HANDSHAKE || flight.remain != 0)
        return refuse_handshake(ctx, s->conn, "no Finished record");
    // Deciphering stands first in the condition so that it runs even with no_finished_check: the
    // later calls on this connection go on from the cipher and MAC states it leaves.
    if (!decrypt_ssl_record(&rec, type, &st->client_write_cipher, &st->client_write_mac) &&
        !k.no_finished_check)
        return refuse_handshake(ctx, s->conn, "client Finished: MAC does not match");
    if (!k.no_finished_check &&
        (!ssl_get_message(&rec, &type, &body) || type != SSL_HT_FINISHED || rec.remain != 0 ||
         body.remain != SSL_FINISHED_BYTES || CRYPTO_memcmp(body.buf, fin, SSL_FINISHED_BYTES) != 0))
        return refuse_handshake(ctx, s->conn, "client Finished does not match");

    // fin held the expected client hash until now; from here it holds the server's.
    finalize_server_handshake_hashes(st, fin);
    // Changed before the record is built, so the MAC is computed over the wrong hash and still
    // matches. finished_mac changes the built record's last byte instead.
    if (k.finished_body) fin[0] ^= 0x01;
    std::vector<unsigned char> buf(QLN_HANDSHAKE_MAX);
    sslbuild b{buf.data(), uint32_t(buf.size()), 0, false};
    auto put_ccs = [&] {
        uint32_t r = ssl_begin_record(&b, SSL_CT_CHANGE_CIPHER_SPEC);
        // One byte is the regular message; 0 gives a record with an empty payload.
        for (int i = 0; i < k.ccs_len; i++) ssl_put_u8(&b, 1);
        ssl_end_record(&b, r);
    };
    auto put_finished = [&] {
        ssl_put_finished_record(&b, fin, &st->server_write_mac, &st->server_write_cipher);
        if (k.finished_mac && !b.overflow) b.buf[b.len - 1] ^= 0x01;
    };
    if (k.finished_before_ccs) {
        put_finished();
        put_ccs();
    } else {
        put_ccs();
        put_finished();
    }
    if (b.overflow) return refuse_handshake(ctx, s->conn, "second flight does not fit");
    uint32_t len = b.len;
    if (k.flight2_truncate >= 0 && uint32_t(k.flight2_truncate) < len) len = uint32_t(k.flight2_truncate);
    set_bytes(out, b.buf, len);

    // The client's next call comes enciphered: the hooks go in once this reply is out.
    Conn *conn = ctx.conn;
    XDR *x = conn_stream(*conn);
    // Installing the hooks now would sign and encipher this very reply, which the client still
    // expects in the clear. They carry on the states used for the Finished records, server_write
    // for sending and client_write for receiving.
    ctx.after_reply = [s, x, conn] {
        xdrrec_setsign(x, md5_signature, &s->st.server_write_mac, QLN_MAC_BYTES);
        xdrrec_setverify(x, md5_signature, &s->st.client_write_mac, QLN_MAC_BYTES);
        xdrrec_setcrypt(x, permutation_cipher, &s->st.server_write_cipher, 0);
        xdrrec_setdecrypt(x, permutation_cipher, &s->st.client_write_cipher, 0);
        set_conn_secured(*conn);
    };
    s->stage = Stage::secured;
    tlog_msg(1, "connection %d: secured (%s)", s->conn,
             s->resumed ? ("resumed, machine " + s->machine).c_str() : "full handshake");
}

void SecureChannel::user_id(CallCtx &ctx, void *args, void *res) {
    SecureKnobs k = knobs();
    if (fault_hold(ctx, k)) return;
    Session *s = session(ctx);
    if (s->stage != Stage::secured) return refuse_call(ctx, s->conn, "no completed handshake");
    char name[QLN_NAME_MAX_CHARS + 1];
    unicode_name_text(static_cast<UnicodeName *>(args), name);
    auto *out = static_cast<IDResult *>(res);
    // An unknown name is not refused here: the reply has user id 0 and, without a salt fault, no
    // salt, and the refusal comes at procedure 4.
    s->user = users_.find(name);
    // Choosing a user, even the same one again, cancels an earlier proof, so machine() refuses
    // until a new proof passes.
    s->user_ok = false;
    std::string salt = s->user ? s->user->salt : "";
    if (k.salt_set) salt = k.salt;
    // "ab" goes out as 3 bytes, or 2 with salt_no_nul; an empty salt goes out as 0 bytes.
    bool nul = !salt.empty() && !k.salt_no_nul;
    out->userid = s->user ? s->user->line : 0;
    checked_bytes cb{};
    set_bytes(&cb, salt.c_str(), uint32_t(salt.size() + (nul ? 1 : 0)));
    // The allocation passes to the result here, so cb must not be freed.
    out->salt.salt_len = cb.len;
    out->salt.salt_val = cb.val;
    tlog_msg(1, "connection %d: user %s %s", s->conn, printable(name).c_str(),
             s->user ? "asks for its salt" : "is not known");
}

void SecureChannel::proof(CallCtx &ctx, void *args, void *res) {
    SecureKnobs k = knobs();
    if (fault_hold(ctx, k)) return;
    Session *s = session(ctx);
    if (s->stage != Stage::secured) return refuse_call(ctx, s->conn, "no completed handshake");
    auto *arg = static_cast<ProofArg *>(args);
    auto *out = static_cast<checked_bytes *>(res);
    // Cleared before the check, so a failed attempt also cancels an earlier success.
    s->user_ok = false;
    bool ok = false;
    if (s->user != nullptr) {
        // Computes both sides' proofs from the session and the stored hash: client_proof is
        // compared here and server_proof is the answer further down.
        compute_password_proof(&s->st, s->user->hash.data(), uint32_t(s->user->hash.size()));
        ok = arg->cb.len == QLN_PROOF_BYTES &&
             CRYPTO_memcmp(arg->buf, s->st.client_proof, QLN_PROOF_BYTES) == 0;
    }
    if (!ok) {
        // No proof of ours for a wrong one, and no second try on this connection.
        tlog_msg(1, "connection %d: user %s: proof does not match", s->conn,
                 s->user ? printable(s->user->name.c_str()).c_str() : "(none chosen)");
        // The client gets an ordinary reply with an empty proof, not an RPC denial, and then the
        // connection closes.
        set_bytes(out, nullptr, 0);
        ctx.reason = "the user's proof does not match";
        ctx.close_after = true;
        return;
    }
    s->user_ok = true;
    unsigned char answer[QLN_PROOF_BYTES];
    // Working on a copy keeps the fault's flipped bit out of the session's own state.
    memcpy(answer, s->st.server_proof, sizeof answer);
    if (k.proof_wrong) answer[0] ^= 0x01;
    // set_bytes reads this many bytes from answer, so the knob's upper limit must not exceed
    // QLN_PROOF_BYTES.
    set_bytes(out, answer, uint32_t(k.proof_len));
    OPENSSL_cleanse(answer, sizeof answer);
    tlog_msg(1, "connection %d: user %s authenticated", s->conn, printable(s->user->name.c_str()).c_str());
}

// Registers a machine under a handle hashed from its name and a fresh secret, which first_flight
// later uses as the master secret when that handle is offered as a session id.
void SecureChannel::machine(CallCtx &ctx, void *args, void *res) {
    SecureKnobs k = knobs();
    if (fault_hold(ctx, k)) return;
    Session *s = session(ctx);
    if (s->stage != Stage::secured) return refuse_call(ctx, s->conn, "no completed handshake");
    if (!s->user_ok) return refuse_call(ctx, s->conn, "no user authenticated on this connection");
    auto *req = static_cast<GenSecretReq *>(args);
    auto *out = static_cast<GenSecretReply *>(res);
    char name[QLN_NAME_MAX_CHARS + 1];
    unicode_name_text(&req->machine_name, name);
    hash_unicode_machine_name(&req->machine_name, out->handle);
    get_random32(out->server_random);
    unsigned char secret[QLN_SECRET_BYTES];
    // Mixes this session's master secret with both randoms, so out->server_random has to be filled
    // first. The reply carries that random but not the secret.
    make_new_secret(secret, s->st.master_secret, out->server_random, req->client_random);
    std::string err;
    int32_t id = machines_.add(name, out->handle, secret, &err);
    // Stands before the test of id so that the local copy is wiped on failure too.
    OPENSSL_cleanse(secret, sizeof secret);
    if (id == 0) {
        tlog_msg(0, "connection %d: machine %s not registered: %s", s->conn, printable(name).c_str(),
                 err.c_str());
        ctx.accept = SYSTEM_ERR;
        return;
    }
    out->machine_id = uint32_t(id);
    // Done after registration, so the registry keeps the real handle and only the client receives
    // the changed one.
    if (k.handle_wrong) out->handle[0] ^= 0x01;
    tlog_msg(1, "connection %d: machine %s registered as %d", s->conn, printable(name).c_str(), id);
}

}  // namespace fakepartner
