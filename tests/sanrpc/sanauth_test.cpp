// Machine authentication of the SAN RPC layer in one process. The server listens on port 11579 of the
// test's own address and also serves the identity manager's lookup program (the fake's), so its
// lookups to 127.0.0.1:11579 stay inside the process. The other side is the layer's own client, or a
// raw peer on the bare transport that runs the exchange by hand: it builds and checks MACs and the
// cipher with the session's key functions (their bytes are checked against an independent reference
// elsewhere), so each side's checks are seen on their own.
#include <unistd.h>

#include <algorithm>

#include "idmgr_program.h"
#include "sanrpc_int.h"
#include "sanrpc_session.h"
#include "sanrpc_test_util.h"

namespace {

using namespace sanrpc_test;

constexpr uint32_t kProg = 0x20005301;
constexpr int kCallerA = 4242;

Bytes secret_a() {
    return pattern(48, 0x31);
}

Bytes unicode(const char *name) {
    Bytes b(64);
    sanrpc_unicode_name(name, b.data());
    return b;
}

bool all_zero(const uint8_t *p, size_t n) {
    return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
}

// One side of a session run by hand.
struct RawSession {
    SanrpcKeys keys{};
    Bytes client_random = pattern(32, 0x71), server_random;
    int cipher = 0;

    void derive(const Bytes &secret) {
        sanrpc_derive_keys(secret.data(), server_random.data(), client_random.data(), cipher, &keys);
    }
    // A call with a machine credential: the 16-byte form, or the 20-byte form declaring n (0: the
    // whole call up to 128). Signed unless told not to (the server then computes nothing either).
    Bytes call(uint32_t xid, uint32_t proc, const Bytes &args, int form = 16, uint32_t n = 0,
               bool sign = true) {
        Bytes m = words({0, xid, 0, 2, kProg, 1, proc, SANRPC_AUTH_MACHINE, uint32_t(form)});
        const uint32_t at = form == 20 ? 40 : 36;
        if (form == 20) put32(m, 0);
        m.resize(m.size() + 16);
        m = cat(cat(m, words({0, 0})), args);
        store_be32(m.data(), uint32_t(m.size() - 4) | 0x80000000u);
        const uint32_t cover = std::min<uint32_t>(uint32_t(m.size()) - 16, 128);
        if (form == 20) store_be32(m.data() + 36, n ? n : cover);
        if (sign) sanrpc_mac_flat(&keys.MacC2S, m.data(), at, form == 20 && n ? n : cover, m.data() + at);
        return m;
    }
    // A reply record (mark included) signed with the next server-to-client number.
    Bytes signed_reply(uint32_t xid, const Bytes &results, bool good_mac = true) {
        Bytes m = words({0, xid, 1, 0, SANRPC_AUTH_MACHINE, 16});
        m.resize(m.size() + 16);
        m = cat(cat(m, words({0})), results);
        store_be32(m.data(), uint32_t(m.size() - 4) | 0x80000000u);
        sanrpc_mac_flat(&keys.MacS2C, m.data(), 24, std::min<uint32_t>(uint32_t(m.size()) - 16, 128),
                        m.data() + 24);
        if (!good_mac) m[30] ^= 1;
        return m;
    }
    // Checks a signed reply (its record without the mark) with the next server-to-client number.
    bool reply_checks(const Bytes &body) {
        Bytes m = record(body);
        if (m.size() < 44 || get32(m, 16) != SANRPC_AUTH_MACHINE || get32(m, 20) != 16) return false;
        uint8_t mac[16];
        sanrpc_mac_flat(&keys.MacS2C, m.data(), 24, std::min<uint32_t>(uint32_t(m.size()) - 16, 128), mac);
        return memcmp(mac, m.data() + 24, 16) == 0;
    }
};

// The authentication call of a raw client: procedure 2 carries the cipher type first.
Bytes auth_call(uint32_t xid, uint32_t proc, const Bytes &args) {
    return record(cat(words({xid, 0, 2, SANAUTH_PROGRAM, 1, proc, 0, 0, 0, 0}), args));
}
Bytes auth_args(const Bytes &random, const char *name = "primaryA", int cipher = -1, uint32_t name_len = 64,
                uint32_t random_len = 32) {
    Bytes a;
    if (cipher >= 0) put32(a, uint32_t(cipher));
    put32(a, name_len);
    a = cat(a, unicode(name));
    put32(a, random_len);
    a = cat(a, random);
    put32(a, 0x7F000001);
    return a;
}
const Bytes kDenied = words({1, 1, 1, 5});  // after the XID

class sanauth_unit : public ::testing::Test {
  protected:
    BvTestSysroot root;
    TestProgram prog;
    TestClient client;
    RawPeer raw;
    uint16_t port = 0;

    void SetUp() override {
        SANRPC_PARAMS fast{-1, 1, -1, -1, -1, -1};
        SANRPCSetParams(&fast);
        ASSERT_EQ(SANRPC_Init_Server(), 0);
        client.read_opaque = true;
    }
    void TearDown() override {
        TraceLines::stop();
        prog.set_handler(nullptr);
        while (prog.held_count()) prog.reply_held(SANRPC_SUCCESS);
        int rc = SANRPC_Shutdown(nullptr);
        for (int i = 0; i < 200 && rc == SIO_ERR_BUFFERS_HELD; ++i) {
            usleep(10000);
            rc = SANRPC_Shutdown(nullptr);
        }
        EXPECT_EQ(rc, 0);
        idmgr_set_table({});
        SANRPC_PARAMS defaults{8940, 8, 600, 1024, 1200, 45000};
        SANRPCSetParams(&defaults);
    }
    // The server with the test program and, unless told not to, the identity program beside it.
    void serve(bool identity = true) {
        std::vector<IdmgrMachine> table{{"primaryA", kCallerA, secret_a()}, {"shortkey", 7, pattern(47, 5)}};
        idmgr_set_table(table);
        sockaddr_in a = addr_of(bind_ip(), SANIDENT_UDP_PORT);
        ASSERT_EQ(SANRPCListenEx(0, kProg, &a, TestProgram::callback), 0);
        if (identity) {
            ASSERT_EQ(SANRPCListenEx(0, SANIDENT_PROGRAM, &a, idmgr_program_callback), 0);
        }
        port = SANiiiOGetListenPort();
        // Procedure 4 is held, the others echo their opaque.
        prog.set_handler([](PSANRPC_REQ r) {
            if (r->Procedure == 4)
                TestProgram::g->held.push_back(r);
            else
                echo_handler(r);
        });
    }
    // A raw server instead: the client's exchange is answered by hand.
    void raw_listen() {
        ASSERT_EQ(SANiiiOListenEx(17, 0, RawPeer::callback), 0);
        port = SANiiiOGetListenPort();
    }
    sockaddr_in server() { return addr_of(bind_ip(), port); }
    SIO_HANDLE last_accepted() {
        std::lock_guard<std::mutex> lk(raw.w.m);
        return raw.accepted.empty() ? 0 : raw.accepted.back();
    }
    SANRPC_HANDLE open_to_raw(SIO_HANDLE *hs) {
        const SIO_HANDLE before = last_accepted();
        SANRPC_HANDLE h = client.open(server(), kProg);
        if (h == 0 || !eventually([&] { return last_accepted() != before; })) return 0;
        *hs = last_accepted();
        return h;
    }
    // What a held program request saw, by XID.
    ProgEvent request(uint32_t xid) {
        for (const ProgEvent &e : prog.of(SANRPC_REQUEST_RECEIVED))
            if (e.xid == xid) return e;
        return {};
    }
    bool wait_request(uint32_t xid) {
        return prog.w.wait([&] {
            for (const ProgEvent &e : prog.evs)
                if (e.type == SANRPC_REQUEST_RECEIVED && e.xid == xid) return true;
            return false;
        });
    }
    // The raw bytes received on hs from offset `from` on.
    static Bytes stream_after(RawPeer &p, SIO_HANDLE hs, size_t from) {
        std::lock_guard<std::mutex> lk(p.w.m);
        const Bytes &in = p.conns[hs].in;
        return from < in.size() ? Bytes(in.begin() + long(from), in.end()) : Bytes{};
    }
};

// Bad arguments and the order of the calls; the exchange with a server that answers a random value of
// 31 bytes leaves the client unkeyed, and its held call goes out with an unfilled credential.
TEST_F(sanauth_unit, ArgumentsOrderAndAShortServerRandom) {
    ASSERT_NO_FATAL_FAILURE(raw_listen());
    SIO_HANDLE hs = 0;
    const SANRPC_HANDLE h = open_to_raw(&hs);
    ASSERT_NE(h, 0u);
    const Bytes s = secret_a();
    uint8_t k1[16], k2[16];
    struct Case {
        const char *name;
        int got, want;
    } cases[] = {
        {"a name of 32 characters", SANRPCClientAuthMachine(h, std::string(32, 'n').c_str(), s.data(), 48),
         22},
        {"a secret of 47 bytes", SANRPCClientAuthMachine(h, "primaryA", s.data(), 47), 22},
        {"an unknown handle", SANRPCClientAuthMachine(h + 1000, "primaryA", s.data(), 48),
         SIO_ERR_BAD_HANDLE},
        {"the cipher asked with 11577", SANRPCClientSetCipher(h, SANRPC_AUTH_MACHINE), 22},
        {"the cipher on an unknown handle", SANRPCClientSetCipher(h + 1000, SANRPC_CIPHER_ON),
         SIO_ERR_BAD_HANDLE},
        {"keys before any session", SANRPCClientGetMacKeys(h, k1, k2), 22},
        {"keys of an unknown client", SANRPCClientGetMacKeys(h + 1000, k1, k2), SIO_ERR_BAD_HANDLE},
        {"keys of an unknown server connection", SANRPCServerGetMacKeys(99999, k1, k2), SIO_ERR_BAD_HANDLE},
        {"a name of 31 characters", SANRPCClientAuthMachine(h, std::string(31, 'n').c_str(), s.data(), 48),
         0},
        {"the cipher after authentication", SANRPCClientSetCipher(h, SANRPC_CIPHER_ON), 22},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.name;

    // The first call sends the exchange in front of it, in clear, and waits.
    client.read_opaque = false;
    const int64_t x = client.call(h, 9);
    ASSERT_GE(x, 0);
    ASSERT_TRUE(raw.wait_records(hs, 1));
    EXPECT_EQ(SANRPCClientAuthMachine(h, "primaryA", s.data(), 48), 22);  // while it waits
    std::vector<Bytes> in = raw.records(hs);
    ASSERT_EQ(in.size(), 1u);
    const Bytes &a = in[0];
    ASSERT_EQ(a.size(), 40u + 4 + 64 + 4 + 32 + 4);
    EXPECT_EQ(Bytes(a.begin() + 4, a.begin() + 40),
              words({0, 2, SANAUTH_PROGRAM, 1, 1, 0, 0, 0, 0}));  // procedure 1: no cipher asked
    EXPECT_EQ(get32(a, 40), 64u);
    EXPECT_EQ(Bytes(a.begin() + 44, a.begin() + 108), unicode(std::string(31, 'n').c_str()));
    EXPECT_EQ(get32(a, 108), 32u);
    EXPECT_EQ(get32(a, 144), ntohl(server().sin_addr.s_addr));
    const uint32_t auth_xid = get32(a, 0);
    EXPECT_EQ(auth_xid, uint32_t(x) + 1);

    ASSERT_EQ(raw.send(hs, record(cat(words({auth_xid, 1, 0, 0, 0, 0, 0}), opaque(pattern(31, 9))))), 0);
    ASSERT_TRUE(raw.wait_records(hs, 2));
    const Bytes held = raw.records(hs)[1];
    EXPECT_EQ(Bytes(held.begin(), held.begin() + 32),
              words({uint32_t(x), 0, 2, kProg, 1, 9, SANRPC_AUTH_MACHINE, 16}));
    EXPECT_TRUE(all_zero(held.data() + 32, 16));
    EXPECT_EQ(SANRPCClientGetMacKeys(h, k1, k2), 22);
    ASSERT_EQ(raw.send(hs, record(words({uint32_t(x), 1, 0, 0, 0, 0}))), 0);  // unsigned, and accepted
    ASSERT_TRUE(client.wait_done(h, uint32_t(x)));
    EXPECT_EQ(client.result(h, uint32_t(x)).status, 0);
    EXPECT_EQ(SANRPCClientAuthMachine(h, "primaryA", s.data(), 48), 22);  // no second exchange
    SioCritsec cs;
    EXPECT_TRUE(all_zero(sanrpc_client_conn(h)->Session.Master, 48));
}

// Both sides keyed, with and without the cipher: every call reaches the program authenticated with
// the caller ID, both sides hold the same MAC secrets, the secret copies are gone, the 20-byte
// credential form checks, and a late reply to a cancelled call keeps the reply numbers in step.
TEST_F(sanauth_unit, KeyedSessionSignsEveryCallAndReply) {
    ASSERT_NO_FATAL_FAILURE(serve());
    for (bool cipher : {false, true}) {
        SCOPED_TRACE(cipher);
        const SANRPC_HANDLE h = client.open(server(), kProg);
        ASSERT_NE(h, 0u);
        if (cipher) {
            ASSERT_EQ(SANRPCClientSetCipher(h, SANRPC_CIPHER_ON), 0);
        }
        const Bytes s = secret_a();
        ASSERT_EQ(SANRPCClientAuthMachine(h, "primaryA", s.data(), 48), 0);
        const size_t before = prog.count(SANRPC_REQUEST_RECEIVED);
        std::vector<std::pair<uint32_t, Bytes>> calls;
        for (size_t n : {size_t(5000), size_t(200), size_t(0)}) {
            const Bytes d = pattern(n, uint8_t(n));
            const int64_t x = client.call(h, 1, &d);
            ASSERT_GE(x, 0);
            calls.emplace_back(uint32_t(x), d);
        }
        for (auto &[x, d] : calls) {
            ASSERT_TRUE(client.wait_done(h, x));
            EXPECT_EQ(client.result(h, x).status, 0);
            EXPECT_EQ(client.result(h, x).data, d);
            EXPECT_EQ(request(x).auth, int(SANRPC_AUTH_MACHINE));
            EXPECT_EQ(request(x).caller, kCallerA);
        }
        const ProgEvent conn = prog.of(SANRPC_CONNECTED).back();
        EXPECT_EQ(conn.auth, int(SANRPC_AUTH_MACHINE));
        EXPECT_EQ(conn.caller, kCallerA);
        EXPECT_EQ(SANRPCServerGetCallerID(conn.h), kCallerA);
        uint8_t c1[16], c2[16], s1[16], s2[16];
        ASSERT_EQ(SANRPCClientGetMacKeys(h, c1, c2), 0);
        ASSERT_EQ(SANRPCServerGetMacKeys(conn.h, s1, s2), 0);
        EXPECT_EQ(Bytes(c1, c1 + 16), Bytes(s1, s1 + 16));
        EXPECT_EQ(Bytes(c2, c2 + 16), Bytes(s2, s2 + 16));
        EXPECT_NE(Bytes(c1, c1 + 16), Bytes(c2, c2 + 16));
        {
            SioCritsec cs;
            EXPECT_TRUE(all_zero(sanrpc_client_conn(h)->Session.Master, 48));
            EXPECT_TRUE(all_zero(sanrpc_server_conn(conn.h)->Session.Master, 48));
            EXPECT_EQ(sanrpc_server_conn(conn.h)->Session.CipherType, cipher ? 7 : 0);
        }

        // Signed over the header and the first argument word only (the 20-byte form).
        XDRPUT *x = SANRPCClientBeginXDR(h);
        ASSERT_NE(x, nullptr);
        XDR_putlong(x, 4);
        SANRPCClientEndSignature(x);
        XDR_putbytes(x, 4, "abcd");
        uint32_t xid = 0;
        ASSERT_EQ(SANRPCClientRequest(h, 1, nullptr, TestClient::parser, &xid), 0);
        ASSERT_TRUE(client.wait_done(h, xid));
        EXPECT_EQ(client.result(h, xid).data, Bytes({'a', 'b', 'c', 'd'}));
        EXPECT_EQ(request(xid).auth, int(SANRPC_AUTH_MACHINE));

        // A cancelled call's reply still comes signed; the next reply must check after it.
        const int64_t held = client.call(h, 4);
        ASSERT_TRUE(eventually([&] { return prog.held_count() == 1; }));
        EXPECT_EQ(SANRPCClientCancelByXID(h, uint32_t(held)), 1);
        EXPECT_EQ(prog.reply_held(SANRPC_SUCCESS), 0);
        const Bytes last = pattern(30);
        const int64_t after = client.call(h, 1, &last);
        ASSERT_TRUE(client.wait_done(h, uint32_t(after)));
        EXPECT_EQ(client.result(h, uint32_t(after)).data, last);
        EXPECT_EQ(prog.count(SANRPC_REQUEST_RECEIVED), before + 6);
        EXPECT_EQ(SANRPCDisconnect(h, 0), 0);
        ASSERT_TRUE(prog.wait_count(SANRPC_DISCONNECTED, cipher ? 2 : 1));
    }
}

// A raw client keyed by hand with procedure 2 and cipher type 0: the reply comes in clear, each call
// is checked with the next number (the second with 1), a replayed copy and the 20-byte form with a
// count of 40 or beyond the record are unauthenticated, every reply is signed in turn, and a second
// exchange is denied.
TEST_F(sanauth_unit, ServerChecksEachCallWithTheNextNumber) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const SIO_HANDLE h = raw.connect(server());
    ASSERT_NE(h, 0u);
    RawSession rs;
    ASSERT_EQ(raw.send(h, auth_call(0x100, 2, auth_args(rs.client_random, "primaryA", 0))), 0);
    ASSERT_TRUE(raw.wait_records(h, 1));
    const Bytes r0 = raw.records(h)[0];
    ASSERT_EQ(r0.size(), 4u * 8 + 32);  // unsigned, clear: XID, 1, 0, 0, 0, 0, status 0, 32, S
    EXPECT_EQ(Bytes(r0.begin(), r0.begin() + 32), words({0x100, 1, 0, 0, 0, 0, 0, 32}));
    rs.server_random.assign(r0.begin() + 32, r0.end());
    rs.derive(secret_a());

    const Bytes args = opaque(pattern(300, 4));
    const Bytes first = rs.call(0x201, 1, args);
    struct Case {
        const char *name;
        Bytes bytes;
        bool authenticated;
    } cases[] = {
        {"the first call, number 0", first, true},
        {"the second call, number 1", rs.call(0x202, 1, args), true},
        {"the 20-byte form over 60 bytes", rs.call(0x203, 1, args, 20, 60), true},
        {"the 20-byte form over 40 bytes", rs.call(0x204, 1, args, 20, 40, false), false},
        {"the 20-byte form beyond the record", rs.call(0x205, 1, opaque({}), 20, 64, false), false},
        {"a replayed first call", first, false},
        {"an unfilled credential", rs.call(0x207, 1, args, 16, 0, false), false},
    };
    size_t replies = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const uint32_t xid = get32(c.bytes, 4);
        const size_t seen = prog.count(SANRPC_REQUEST_RECEIVED);
        ASSERT_EQ(raw.send(h, c.bytes), 0);
        ASSERT_TRUE(prog.wait_count(SANRPC_REQUEST_RECEIVED, seen + 1));
        const ProgEvent e = prog.of(SANRPC_REQUEST_RECEIVED).back();
        EXPECT_EQ(e.auth, c.authenticated ? int(SANRPC_AUTH_MACHINE) : 0);
        EXPECT_EQ(e.caller, c.authenticated ? kCallerA : -1);
        ASSERT_TRUE(raw.wait_records(h, ++replies));
        const Bytes rep = raw.records(h).back();
        EXPECT_EQ(get32(rep, 0), xid);
        EXPECT_TRUE(rs.reply_checks(rep));  // every reply of a keyed connection, in order
    }
    ASSERT_EQ(raw.send(h, auth_call(0x300, 1, auth_args(rs.client_random))), 0);
    ASSERT_TRUE(raw.wait_records(h, ++replies));
    EXPECT_EQ(raw.records(h).back(), cat(words({0x300}), kDenied));
}

// Calls of the authentication program that cannot be served get the denied reply, and the connection
// goes on: a later exchange on it still works.
TEST_F(sanauth_unit, MalformedAuthenticationCallsAreDenied) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const Bytes rnd = pattern(32, 8);
    Bytes cut = auth_call(0x10, 1, auth_args(rnd));
    cut.resize(cut.size() - 12);
    store_be32(cut.data(), uint32_t(cut.size() - 4) | 0x80000000u);
    struct Case {
        const char *name;
        Bytes call;
    } cases[] = {
        {"cipher type 6", auth_call(0x10, 2, auth_args(rnd, "primaryA", 6))},
        {"procedure 3", auth_call(0x10, 3, auth_args(rnd, "primaryA", 0))},
        {"a name length of 60", auth_call(0x10, 1, auth_args(rnd, "primaryA", -1, 60))},
        {"a random length of 31", auth_call(0x10, 1, auth_args(rnd, "primaryA", -1, 64, 31))},
        {"a record ending in the random value", cut},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SIO_HANDLE h = raw.connect(server());
        ASSERT_NE(h, 0u);
        ASSERT_EQ(raw.send(h, c.call), 0);
        ASSERT_TRUE(raw.wait_records(h, 1));
        EXPECT_EQ(raw.records(h)[0], cat(words({0x10}), kDenied));
        ASSERT_EQ(raw.send(h, auth_call(0x11, 1, auth_args(rnd))), 0);
        ASSERT_TRUE(raw.wait_records(h, 2));
        const Bytes keyed = raw.records(h)[1];
        EXPECT_EQ(Bytes(keyed.begin(), keyed.begin() + 32), words({0x11, 1, 0, 0, 0, 0, 0, 32}));
        EXPECT_EQ(SANiiiODisconnect(h, 1), 0);
    }
}

// The client against a raw server that keys the session by hand: the call comes signed (and
// enciphered with the cipher); a signed reply is taken, an unsigned or wrongly signed accepted reply
// hangs up and ends every pending call with -1003, a denied reply stays unsigned and reaches the
// parser as 1000.
TEST_F(sanauth_unit, ClientChecksEachReplyBeforeItsResults) {
    ASSERT_NO_FATAL_FAILURE(raw_listen());
    enum Kind { GOOD, UNSIGNED, BAD_MAC, DENIED };
    struct Case {
        const char *name;
        bool cipher;
        Kind kind;
        bool cut = false;  // the reply in three lists, cut inside the MAC and the covered bytes
    } cases[] = {
        {"signed, no cipher", false, GOOD},
        {"signed and enciphered", true, GOOD},
        {"signed and enciphered, in pieces", true, GOOD, true},
        {"a wrong MAC in pieces", false, BAD_MAC, true},
        {"unsigned", false, UNSIGNED},
        {"unsigned, enciphered", true, UNSIGNED},
        {"a wrong MAC", false, BAD_MAC},
        {"a wrong MAC, enciphered", true, BAD_MAC},
        {"denied, enciphered", true, DENIED},
    };
    const Bytes secret = secret_a();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SIO_HANDLE hs = 0;
        const SANRPC_HANDLE h = open_to_raw(&hs);
        ASSERT_NE(h, 0u);
        if (c.cipher) {
            ASSERT_EQ(SANRPCClientSetCipher(h, SANRPC_CIPHER_ON), 0);
        }
        ASSERT_EQ(SANRPCClientAuthMachine(h, "primaryA", secret.data(), 48), 0);
        const Bytes data = pattern(700, 2);
        const int64_t x1 = client.call(h, 1, &data), x2 = client.call(h, 2, &data);
        ASSERT_GE(x2, 0);
        ASSERT_TRUE(raw.wait_records(hs, 1));
        const Bytes a = raw.records(hs)[0];
        RawSession rs;
        rs.cipher = c.cipher ? 7 : 0;
        const size_t rnd_at = c.cipher ? 48 + 64 + 4 : 44 + 64 + 4;
        ASSERT_EQ(get32(a, 20), c.cipher ? 2u : 1u);
        if (c.cipher) {
            EXPECT_EQ(get32(a, 40), 7u);
        }
        rs.client_random.assign(a.begin() + long(rnd_at), a.begin() + long(rnd_at + 32));
        rs.server_random = pattern(32, 0x55);
        rs.derive(secret);
        const size_t auth_end = a.size() + 4;
        ASSERT_EQ(raw.send(hs, record(cat(words({get32(a, 0), 1, 0, 0, 0, 0, 0}), opaque(rs.server_random)))),
                  0);

        // Both held calls come now, signed; enciphered from the first byte after the exchange.
        Bytes calls;
        ASSERT_TRUE(eventually([&] {
            calls = stream_after(raw, hs, auth_end);
            return calls.size() >= 2 * (4 + 40 + 16 + 4 + data.size());
        }));
        if (c.cipher) sanrpc_crypt_bytes(&rs.keys.CipherC2S, calls.data(), uint32_t(calls.size()));
        const size_t one = calls.size() / 2;
        for (int i = 0; i < 2; ++i) {
            const Bytes m(calls.begin() + long(i * one), calls.begin() + long((i + 1) * one));
            EXPECT_EQ(get32(m, 4), uint32_t(i == 0 ? x1 : x2));
            EXPECT_EQ(get32(m, 28), SANRPC_AUTH_MACHINE);
            uint8_t mac[16];
            sanrpc_mac_flat(&rs.keys.MacC2S, m.data(), 36, 128, mac);
            EXPECT_EQ(Bytes(mac, mac + 16), Bytes(m.begin() + 36, m.begin() + 52)) << i;
            EXPECT_EQ(Bytes(m.begin() + 64, m.end()), data);  // in clear once deciphered
        }

        Bytes reply;
        if (c.kind == GOOD || c.kind == BAD_MAC)
            reply = rs.signed_reply(uint32_t(x1), opaque(data), c.kind == GOOD);
        if (c.kind == UNSIGNED) reply = record(cat(words({uint32_t(x1), 1, 0, 0, 0, 0}), opaque(data)));
        if (c.kind == DENIED) reply = record(cat(words({uint32_t(x1)}), kDenied));
        if (c.cipher) sanrpc_crypt_bytes(&rs.keys.CipherS2C, reply.data(), uint32_t(reply.size()));
        if (c.cut) {
            ASSERT_EQ(raw.send(hs, {Bytes(reply.begin(), reply.begin() + 30),
                                    Bytes(reply.begin() + 30, reply.begin() + 100),
                                    Bytes(reply.begin() + 100, reply.end())}),
                      0);
        } else {
            ASSERT_EQ(raw.send(hs, reply), 0);
        }
        ASSERT_TRUE(client.wait_done(h, uint32_t(x1)));
        const CallResult r1 = client.result(h, uint32_t(x1));
        if (c.kind == GOOD || c.kind == DENIED) {
            EXPECT_EQ(r1.err, 0);
            EXPECT_EQ(r1.status, c.kind == GOOD ? 0 : int(SANRPC_AUTH_ERROR));
            if (c.kind == GOOD) {
                EXPECT_EQ(r1.data, data);
            }
            Bytes second = rs.signed_reply(uint32_t(x2), opaque({}));
            if (c.cipher) sanrpc_crypt_bytes(&rs.keys.CipherS2C, second.data(), uint32_t(second.size()));
            ASSERT_EQ(raw.send(hs, second), 0);
            ASSERT_TRUE(client.wait_done(h, uint32_t(x2)));
            EXPECT_EQ(client.result(h, uint32_t(x2)).status, 0);
            EXPECT_FALSE(raw.is_gone(hs));
            EXPECT_EQ(SANRPCDisconnect(h, 1), 0);
        } else {
            EXPECT_EQ(r1.err, SIO_ERR_CLOSING);
            ASSERT_TRUE(client.wait_done(h, uint32_t(x2)));
            EXPECT_EQ(client.result(h, uint32_t(x2)).err, SIO_ERR_CLOSING);
            EXPECT_TRUE(raw.wait_gone(hs));
        }
    }
}

// Failed exchanges never stop the connection: an unknown name, a secret the identity manager holds
// with 47 bytes and a server without the identity program fail the lookup (status 5) and the calls go
// on unauthenticated; a wrong secret gets the first call through unauthenticated and the client, whose
// keys differ, hangs up at its reply.
TEST_F(sanauth_unit, FailedExchangesLeaveTheConnectionUnauthenticated) {
    struct Case {
        const char *name;
        bool identity;
        const char *machine;
        Bytes secret;
        bool hang_up;
    } cases[] = {
        {"an unknown name", true, "nobody", secret_a(), false},
        {"a 47-byte secret from the identity manager", true, "shortkey", secret_a(), false},
        {"a wrong secret", true, "primaryA", pattern(48, 0x32), true},
        {"no identity program", false, "primaryA", secret_a(), false},
    };
    ASSERT_NO_FATAL_FAILURE(serve());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.identity) {
            ASSERT_EQ(SANRPCStopListening(SANIDENT_PROGRAM), 0);
        }
        {
            std::lock_guard<std::mutex> lk(prog.w.m);
            prog.evs.clear();
        }
        TraceLines::start();
        const SANRPC_HANDLE h = client.open(server(), kProg);
        ASSERT_NE(h, 0u);
        ASSERT_EQ(SANRPCClientAuthMachine(h, c.machine, c.secret.data(), 48), 0);
        const Bytes d = pattern(64, 1);
        int64_t x1 = -1, x2 = -1;
        {
            SioCritsec cs;  // both held behind the exchange before any reply is read
            x1 = client.call(h, 1, &d);
            x2 = client.call(h, 1, &d);
        }
        ASSERT_GE(x2, 0);
        ASSERT_TRUE(client.wait_done(h, uint32_t(x2)));
        ASSERT_TRUE(wait_request(uint32_t(x1)));
        EXPECT_EQ(request(uint32_t(x1)).auth, 0);
        EXPECT_EQ(request(uint32_t(x1)).caller, -1);
        uint8_t k1[16], k2[16];
        if (c.hang_up) {
            EXPECT_EQ(client.result(h, uint32_t(x1)).err, SIO_ERR_CLOSING);
            EXPECT_EQ(client.result(h, uint32_t(x2)).err, SIO_ERR_CLOSING);
            EXPECT_TRUE(TraceLines::has("signature failed"));
        } else {
            EXPECT_EQ(client.result(h, uint32_t(x1)).data, d);
            EXPECT_EQ(client.result(h, uint32_t(x2)).data, d);
            EXPECT_EQ(request(uint32_t(x2)).auth, 0);
            EXPECT_TRUE(TraceLines::has("SANAUTH reply status 5"));
            EXPECT_EQ(SANRPCClientGetMacKeys(h, k1, k2), 22);
            const ProgEvent conn = prog.of(SANRPC_CONNECTED).back();
            EXPECT_EQ(SANRPCServerGetMacKeys(conn.h, k1, k2), 22);
            EXPECT_EQ(SANRPCServerGetCallerID(conn.h), -1);
            SioCritsec cs;
            EXPECT_TRUE(all_zero(sanrpc_client_conn(h)->Session.Master, 48));
        }
        TraceLines::stop();
        SANRPCDisconnect(h, 1);
    }
}

// An identity manager that takes the lookup and never answers: the exchange fails at the lookup's
// time-out with status 5, and the calls held behind it go on unauthenticated.
TEST_F(sanauth_unit, ALookupThatIsNeverAnsweredFailsAtItsTimeOut) {
    ASSERT_NO_FATAL_FAILURE(serve(false));
    sockaddr_in a = addr_of(bind_ip(), SANIDENT_UDP_PORT);
    ASSERT_EQ(SANRPCListenEx(0, SANIDENT_PROGRAM, &a, TestProgram::callback), 0);
    prog.set_handler([](PSANRPC_REQ r) {
        if (r->Program == SANIDENT_PROGRAM)
            TestProgram::g->held.push_back(r);
        else
            echo_handler(r);
    });
    sanrpc_set_lookup_timeout_ms(300);
    TraceLines::start();
    const SANRPC_HANDLE h = client.open(server(), kProg);
    ASSERT_NE(h, 0u);
    ASSERT_EQ(SANRPCClientAuthMachine(h, "primaryA", secret_a().data(), 48), 0);
    const Bytes d = pattern(64, 1);
    const int64_t x = client.call(h, 1, &d);
    ASSERT_GE(x, 0);
    const bool done = client.wait_done(h, uint32_t(x), 20000);
    sanrpc_set_lookup_timeout_ms(10000);
    ASSERT_TRUE(done);
    EXPECT_EQ(prog.held_count(), 1u);  // the lookup, still unanswered
    EXPECT_EQ(client.result(h, uint32_t(x)).data, d);
    EXPECT_EQ(request(uint32_t(x)).auth, 0);
    EXPECT_TRUE(TraceLines::has("XDRInternalReply from Pellwick, no answer in 300 ms"));
    EXPECT_TRUE(TraceLines::has("SANAUTH reply status 5"));
    uint8_t k1[16], k2[16];
    EXPECT_EQ(SANRPCClientGetMacKeys(h, k1, k2), 22);
    TraceLines::stop();
    SANRPCDisconnect(h, 1);
}

}  // namespace
