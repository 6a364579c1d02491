// The client's secure channel against the partner fake in this process: both handshakes with their wire
// sizes, calls over the secured stream, user authentication, registration and resumed sessions, every
// fault knob of the fake, and truncated flights.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "bvtest_util.h"
#include "dh.h"
#include "fp_store.h"
#include "qln_clnttcp_private.h"
#include "qlnrpc_testsvc.h"
#include "secure_rig.h"

using namespace qlnrpc;
using namespace qlnrpc_test;

namespace {

constexpr timeval k_25s = {25, 0};

clnt_stat call_probe(CLIENT *c, int32_t *out) {
    return c->cl_ops->cl_call(c, fakepartner::FP_MGMT_PROC_PROBE, qln_xdr_void, nullptr,
                              xdr_proc<qln_xdr_int>, out, k_25s);
}

// The test program's echo with 10,000 bytes each way: three fragments of 3980 data bytes either way.
void expect_echo(CLIENT *c) {
    std::string blob(10000, '\0');
    for (size_t i = 0; i < blob.size(); i++) blob[i] = char(i * 7 + 3);
    EchoRec in{7, -9, nullptr, uint32_t(blob.size()), blob.data(), 0, nullptr};
    std::string empty;
    in.s = empty.data();
    EchoRec out{};
    ASSERT_EQ(
        c->cl_ops->cl_call(c, TEST_PROC_ECHO, xdr_proc<xdr_EchoRec>, &in, xdr_proc<xdr_EchoRec>, &out, k_25s),
        RPC_SUCCESS);
    EXPECT_EQ(std::string(out.o_val, out.o_len), blob);
    c->cl_ops->cl_freeres(c, xdr_proc<xdr_EchoRec>, &out);
}

bool all_zero(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (p[i]) return false;
    }
    return true;
}

std::string machine_file(const PartnerRig &rig) {
    return bvtest_read_file(rig.state_dir() + "/machines");
}

mode_t mode_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

}  // namespace

// The full handshake over each group, then calls over the secured stream; the flights' sizes and the
// group's prime as they crossed the wire.
TEST(qlnrpc_secure, FullHandshakeEachGroup) {
    for (int bits : {512, 1024}) {
        SCOPED_TRACE(bits);
        PartnerRig rig(bits);
        Client c = rig.connect();
        ASSERT_EQ(qln_clnttcp_secure(c.get()), RPC_SUCCESS);
        rpc_ssl_state *s = clnttcp_getssl(c.get());
        EXPECT_EQ(s->phase1, 3);
        EXPECT_EQ(s->phase2, 2);
        EXPECT_EQ(s->fatal, 0);
        EXPECT_EQ(s->dh_len, unsigned(bits / 8));
        EXPECT_EQ(s->cipher_suite, 0x18);
        // Nothing that could rebuild the master secret is left.
        EXPECT_TRUE(all_zero(s->premaster_secret, sizeof s->premaster_secret));
        EXPECT_TRUE(all_zero(s->dh_private, sizeof s->dh_private));
        EXPECT_EQ(prog_vers(c.get()), std::make_pair(fakepartner::FP_MGMT_PROG, fakepartner::FP_MGMT_VERS));

        int32_t v = 0;
        EXPECT_EQ(call_probe(c.get(), &v), RPC_SUCCESS);
        EXPECT_EQ(v, 1);
        expect_echo(c.get());
        int conn = rig.last_conn();
        c.reset();
        ASSERT_TRUE(rig.fake().server().wait_idle());

        std::vector<WireRecord> out = split_records(rig.tee.from_client(conn));
        std::vector<WireRecord> in = split_records(rig.tee.to_client(conn));
        ASSERT_EQ(out.size(), 4u);
        ASSERT_EQ(in.size(), 4u);
        std::vector<SslRecord> hello = ssl_records(call_flight(out[0]));
        ASSERT_EQ(hello.size(), 1u);
        EXPECT_EQ(hello[0].bytes, 50u);
        std::vector<SslRecord> second = ssl_records(call_flight(out[1]));
        size_t total = 0;
        for (const SslRecord &r : second) total += r.bytes;
        EXPECT_EQ(total, bits == 512 ? 142u : 206u);
        ASSERT_EQ(second.size(), 3u);
        EXPECT_EQ(second[2].bytes, 61u);  // the Finished record
        // The ServerKeyExchange carries the group's prime as published.
        std::vector<SslRecord> first = ssl_records(reply_flight(in[0]));
        ASSERT_EQ(first.size(), 3u);
        const std::string &keyx = first[1].payload;
        ASSERT_GE(keyx.size(), 6u + bits / 8);
        EXPECT_EQ(uint8_t(keyx[0]), 12);
        EXPECT_EQ(bvtest_hex(keyx.substr(6, bits / 8)),
                  bvtest_hex(bits == 512 ? DH_p512 : DH_p1024, size_t(bits / 8)));
        // Secured calls: the probe in one fragment, the echo in three, both ways.
        EXPECT_EQ(out[2].frags, 1);
        EXPECT_EQ(out[3].frags, 3);
        EXPECT_EQ(in[3].frags, 3);
        std::vector<fakepartner::SessionStats> sessions = rig.secure().sessions();
        ASSERT_EQ(sessions.size(), 1u);
        EXPECT_EQ(sessions[0].frags_in, 4u);
        EXPECT_EQ(sessions[0].frags_out, 4u);
    }
}

// Registration with a long name, then resumed sessions: the right secret, a wrong one, an unknown
// machine; the registry survives a restart of the fake.
TEST(qlnrpc_secure, RegistrationAndResumedSessions) {
    PartnerRig rig;
    const std::string name40 = "standby-server-with-a-rather-long-name-1";
    ASSERT_EQ(name40.size(), 40u);
    unsigned char secret[QLN_SECRET_BYTES];
    uint32_t id = 0;
    ASSERT_TRUE(rig_register(rig, name40.c_str(), secret, &id));
    EXPECT_EQ(id, 1u);

    // Stored and hashed as its first 31 characters: a name that differs only after them is the same.
    std::string bytes = machine_file(rig);
    ASSERT_EQ(bytes.size(), fakepartner::MACHINE_RECORD_BYTES);
    fakepartner::MachineRecord m;
    fakepartner::machine_record_load(reinterpret_cast<const uint8_t *>(bytes.data()), &m);
    EXPECT_EQ(m.machine_id, 1);
    EXPECT_EQ(std::string(m.machine_name), name40.substr(0, 31));
    EXPECT_EQ(bvtest_hex(m.secret, 48), bvtest_hex(secret, 48));
    unsigned char h1[20], h2[20];
    hash_machine_name(name40.c_str(), h1);
    hash_machine_name((name40.substr(0, 31) + "-something-else").c_str(), h2);
    EXPECT_EQ(bvtest_hex(h1, 20), bvtest_hex(h2, 20));
    EXPECT_EQ(bvtest_hex(m.handle, 20), bvtest_hex(h1, 20));
    EXPECT_EQ(mode_of(rig.state_dir()), 0700u);
    EXPECT_EQ(mode_of(rig.state_dir() + "/machines"), 0600u);

    // A second machine gets the next id; registering the first again keeps its id.
    unsigned char other[QLN_SECRET_BYTES];
    ASSERT_TRUE(rig_register(rig, "m2", other, &id));
    EXPECT_EQ(id, 2u);
    ASSERT_TRUE(rig_register(rig, (name40.substr(0, 31) + "x").c_str(), secret, &id));
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(machine_file(rig).size(), 2 * fakepartner::MACHINE_RECORD_BYTES);

    rig.restart();
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        Client c = rig.connect();
        ASSERT_EQ(qln_clnttcp_secure_machine(c.get(), name40.c_str(), secret), RPC_SUCCESS);
        EXPECT_EQ(clnttcp_getssl(c.get())->dh_len, 48u);
        EXPECT_EQ(bvtest_hex(clnttcp_getssl(c.get())->master_secret, 48), bvtest_hex(secret, 48));
        int32_t v = 0;
        EXPECT_EQ(call_probe(c.get(), &v), RPC_SUCCESS);
        EXPECT_EQ(v, 1);
        // Authentication may follow a resumed session.
        if (round == 1) {
            EXPECT_EQ(qln_clnttcp_user_auth(c.get(), "admin", RIG_PASSWORD), RPC_SUCCESS);
        }
        int conn = rig.last_conn();
        c.reset();
        ASSERT_TRUE(rig.fake().server().wait_idle());
        std::vector<WireRecord> out = split_records(rig.tee.from_client(conn));
        ASSERT_GE(out.size(), 3u);
        EXPECT_EQ(ssl_records(call_flight(out[0]))[0].bytes, 70u);
        std::vector<SslRecord> second = ssl_records(call_flight(out[1]));
        ASSERT_EQ(second.size(), 2u);
        EXPECT_EQ(second[0].bytes + second[1].bytes, 67u);
        // The probe's call is enciphered: 4 header bytes, 40 of call, 16 of trailer.
        EXPECT_EQ(out[2].wire_bytes, 4u + 40u + 16u);
        EXPECT_NE(out[2].data.substr(12, 4), std::string("\x20\x53\x51\x4b", 4));
    }

    struct Case {
        const char *name;
        const char *machine;
        bool flip_secret;
        const char *fault;
        bool latched;
    } cases[] = {
        // The fake checks the client's Finished first and refuses the handshake.
        {"wrong secret", name40.c_str(), true, nullptr, false},
        // Without that check the client finds the server's Finished does not match.
        {"wrong secret, server Finished", name40.c_str(), true, "no-finished-check", true},
        // An unknown handle gets a full handshake, whose key exchange a resumed session refuses.
        {"unregistered", "nobody", false, nullptr, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fakepartner::SecureKnobs knobs;
        std::string err;
        if (k.fault) {
            ASSERT_TRUE(set_secure_knob(&knobs, k.fault, &err)) << err;
        }
        rig.secure().set_knobs(knobs);
        unsigned char s2[QLN_SECRET_BYTES];
        memcpy(s2, secret, sizeof s2);
        if (k.flip_secret) s2[47] ^= 0x80;
        Client c = rig.connect();
        EXPECT_EQ(qln_clnttcp_secure_machine(c.get(), k.machine, s2), RPC_AUTHERROR);
        EXPECT_EQ(clnttcp_getssl(c.get())->fatal, k.latched ? 1 : 0);
        EXPECT_EQ(prog_vers(c.get()).first, fakepartner::FP_MGMT_PROG);
    }
}

// User authentication by password and by hash, DES and MD5-crypt; its bounds and failures.
TEST(qlnrpc_secure_auth, PasswordsAndHashes) {
    PartnerRig rig;
    struct Case {
        const char *name;
        const char *user;
        std::string secret;
        bool by_hash;
        clnt_stat want;
        bool proof_sent;
        bool closed;  // the fake ends the connection
    } cases[] = {
        {"DES by password", "admin", RIG_PASSWORD, false, RPC_SUCCESS, true, false},
        {"MD5 by password", "md5user", RIG_PASSWORD, false, RPC_SUCCESS, true, false},
        {"DES by hash", "admin", RIG_DES_HASH, true, RPC_SUCCESS, true, false},
        {"MD5 by hash", "md5user", RIG_MD5_HASH, true, RPC_SUCCESS, true, false},
        {"password beyond 8 characters, DES", "admin", "password-and-more", false, RPC_SUCCESS, true, false},
        {"119-character hash", "longhash", rig_long_hash(119), true, RPC_SUCCESS, true, false},
        {"120-character hash", "longhash", rig_long_hash(120), true, RPC_AUTHERROR, false, false},
        {"wrong password", "admin", "passw0rd", false, RPC_AUTHERROR, true, true},
        {"wrong hash", "md5user", RIG_DES_HASH, true, RPC_AUTHERROR, true, true},
        {"unknown user", "nobody", RIG_PASSWORD, false, RPC_AUTHERROR, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Client c = rig.connect();
        ASSERT_EQ(qln_clnttcp_secure(c.get()), RPC_SUCCESS);
        rig.mark();
        clnt_stat st = k.by_hash ? qln_clnttcp_user_auth_by_hash(c.get(), k.user, k.secret.c_str())
                                 : qln_clnttcp_user_auth(c.get(), k.user, k.secret.c_str());
        EXPECT_EQ(st, k.want);
        std::vector<uint32_t> want_procs = {3};
        if (k.proof_sent) want_procs.push_back(4);
        EXPECT_EQ(rig.secure_procs(), want_procs);
        EXPECT_EQ(prog_vers(c.get()).first, fakepartner::FP_MGMT_PROG);
        EXPECT_EQ(clnttcp_getssl(c.get())->fatal, 0);
        int32_t v = 0;
        clnt_stat next = call_probe(c.get(), &v);
        if (k.closed) {
            EXPECT_TRUE(next == RPC_CANTRECV || next == RPC_CANTSEND) << next;
        } else {
            EXPECT_EQ(next, RPC_SUCCESS);
            // Authentication may be repeated on one handshake.
            if (st == RPC_SUCCESS) {
                EXPECT_EQ(st, clnttcp_user_auth_common(c.get(), k.user, k.secret.c_str(), k.by_hash));
            }
        }
    }
}

// Without a completed handshake nothing is sent; the fake refuses registration without a user.
TEST(qlnrpc_secure_auth, NeedsCompletedHandshake) {
    PartnerRig rig;
    unsigned char secret[QLN_SECRET_BYTES];
    uint32_t id = 77;
    {
        Client c = rig.connect();
        rig.mark();
        EXPECT_EQ(qln_clnttcp_user_auth(c.get(), "admin", RIG_PASSWORD), RPC_AUTHERROR);
        EXPECT_EQ(qln_clnttcp_add_machine(c.get(), "m1", &id, secret), RPC_AUTHERROR);
        EXPECT_EQ(id, 77u);
        EXPECT_TRUE(rig.secure_procs().empty());
        // Asked directly, the fake refuses procedures 3 to 5 before a handshake.
        uint32_t secure[2] = {QLN_SECURE_PROG, QLN_SECURE_VERS};
        ASSERT_TRUE(c->cl_ops->cl_control(c.get(), CLSET_PROG_VERS, secure));
        UnicodeName u;
        MakeUnicodeName(&u, "admin");
        char salt[32];
        IDResult r{};
        r.salt.salt_len = sizeof salt;
        r.salt.salt_val = salt;
        EXPECT_EQ(c->cl_ops->cl_call(c.get(), QLN_SECURE_PROC_USERID, xdr_proc<xdr_UnicodeName>, &u,
                                     xdr_proc<xdr_IDResult>, &r, k_25s),
                  RPC_AUTHERROR);
    }
    Client c = rig.connect();
    ASSERT_EQ(qln_clnttcp_secure(c.get()), RPC_SUCCESS);
    EXPECT_EQ(qln_clnttcp_add_machine(c.get(), "m1", &id, secret), RPC_AUTHERROR);
    EXPECT_EQ(qln_clnttcp_user_auth(c.get(), "admin", RIG_PASSWORD), RPC_SUCCESS);
    EXPECT_EQ(qln_clnttcp_add_machine(c.get(), "m1", &id, secret), RPC_SUCCESS);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(qln_clnttcp_secure(c.get()), RPC_AUTHERROR);  // one handshake per client
}

// Every fault knob of the fake: the client's status, whether the failure latched, and what was sent.
TEST(qlnrpc_secure_faults, KnobTable) {
    enum Op { FULL, RESUMED, AUTH, REGISTER };
    const std::string salt33(32, 's');
    struct Case {
        const char *fault;
        Op op;
        clnt_stat want;
        bool latched;
        std::vector<uint32_t> procs;  // of the secure-channel program, in order
    } cases[] = {
        {"hello-suite=0x0017", FULL, RPC_AUTHERROR, true, {1}},
        {"hello-compression=1", FULL, RPC_AUTHERROR, true, {1}},
        {"hello-sid-len=33", FULL, RPC_AUTHERROR, true, {1}},
        {"prime-len=96", FULL, RPC_AUTHERROR, true, {1}},
        {"generator=0003", FULL, RPC_AUTHERROR, true, {1}},
        {"generator=0102", FULL, RPC_AUTHERROR, true, {1}},
        {"generator=0002", FULL, RPC_SUCCESS, false, {1, 2}},
        {"ys=0", FULL, RPC_AUTHERROR, true, {1}},
        {"ys=1", FULL, RPC_AUTHERROR, true, {1}},
        {"ys=p-1", FULL, RPC_AUTHERROR, true, {1}},
        {"keyx-on-resume", RESUMED, RPC_AUTHERROR, true, {1}},
        {"no-done", FULL, RPC_AUTHERROR, true, {1}},
        {"flight-one-record", FULL, RPC_SUCCESS, false, {1, 2}},
        {nullptr, FULL, RPC_SUCCESS, false, {1, 2}},  // one record a message
        {"flight1-size=600", FULL, RPC_CANTDECODERES, false, {1}},
        {"finished-before-ccs", FULL, RPC_AUTHERROR, true, {1, 2}},
        {"ccs-len=2", FULL, RPC_AUTHERROR, false, {1, 2}},
        {"finished-body", FULL, RPC_AUTHERROR, true, {1, 2}},
        {"finished-mac", FULL, RPC_AUTHERROR, true, {1, 2}},
        {"salt-no-nul", AUTH, RPC_AUTHERROR, false, {1, 2, 3}},
        {"salt=", AUTH, RPC_AUTHERROR, false, {1, 2, 3}},
        {"salt=abc", AUTH, RPC_AUTHERROR, false, {1, 2, 3}},
        {nullptr, AUTH, RPC_SUCCESS, false, {1, 2, 3, 4}},
        {"proof-len=15", AUTH, RPC_AUTHERROR, false, {1, 2, 3, 4}},
        {"proof-wrong", AUTH, RPC_AUTHERROR, false, {1, 2, 3, 4}},
        {"handle-wrong", REGISTER, RPC_AUTHERROR, false, {1, 2, 3, 4, 5}},
        {"secure-noreply=1", FULL, RPC_TIMEDOUT, false, {1}},
        {"secure-close=2", FULL, RPC_CANTRECV, false, {1, 2}},
    };
    std::string salt_fault = "salt=" + salt33;  // 33 bytes with its NUL: more than the client's buffer
    PartnerRig rig;
    unsigned char secret[QLN_SECRET_BYTES];
    ASSERT_TRUE(rig_register(rig, "m1", secret));
    auto run = [&](const char *fault, Op op, clnt_stat want, bool latched,
                   const std::vector<uint32_t> &procs) {
        SCOPED_TRACE(fault ? fault : "(none)");
        fakepartner::SecureKnobs knobs;
        std::string err;
        if (fault) {
            ASSERT_TRUE(set_secure_knob(&knobs, fault, &err)) << err;
        }
        Client c = rig.connect();
        if (knobs.noreply_proc) {
            timeval short_wait = {0, 200000};
            ASSERT_TRUE(c->cl_ops->cl_control(c.get(), CLSET_TIMEOUT, &short_wait));
        }
        // Registration and authentication faults hit only their own step.
        if (op == AUTH || op == REGISTER) {
            ASSERT_EQ(qln_clnttcp_secure(c.get()), RPC_SUCCESS);
            if (op == REGISTER) {
                ASSERT_EQ(qln_clnttcp_user_auth(c.get(), "admin", RIG_PASSWORD), RPC_SUCCESS);
            }
        }
        rig.mark();
        rig.secure().set_knobs(knobs);
        uint32_t id = 0;
        clnt_stat st = op == FULL      ? qln_clnttcp_secure(c.get())
                       : op == RESUMED ? qln_clnttcp_secure_machine(c.get(), "m1", secret)
                       : op == AUTH    ? qln_clnttcp_user_auth(c.get(), "admin", RIG_PASSWORD)
                                       : qln_clnttcp_add_machine(c.get(), "m1", &id, secret);
        rig.secure().set_knobs({});
        EXPECT_EQ(st, want);
        EXPECT_EQ(clnttcp_getssl(c.get())->fatal, latched ? 1 : 0);
        std::vector<uint32_t> seen = rig.secure_procs();
        if (op == AUTH) seen.insert(seen.begin(), {1, 2});
        if (op == REGISTER) seen.insert(seen.begin(), {1, 2, 3, 4});
        EXPECT_EQ(seen, procs);
        EXPECT_EQ(prog_vers(c.get()), std::make_pair(fakepartner::FP_MGMT_PROG, fakepartner::FP_MGMT_VERS));
        if (op == REGISTER) {  // stored although the handle check failed
            EXPECT_EQ(id, 1u);
        }
        // A client runs one handshake; after a failed one nothing further goes out.
        size_t sent = rig.fake().server().calls().size();
        EXPECT_EQ(qln_clnttcp_secure(c.get()), RPC_AUTHERROR);
        if (op == FULL && st != RPC_SUCCESS) {
            EXPECT_EQ(qln_clnttcp_user_auth(c.get(), "admin", RIG_PASSWORD), RPC_AUTHERROR);
            EXPECT_EQ(qln_clnttcp_add_machine(c.get(), "m1", &id, secret), RPC_AUTHERROR);
        }
        EXPECT_EQ(rig.fake().server().calls().size(), sent);
    };
    for (const Case &k : cases) run(k.fault, k.op, k.want, k.latched, k.procs);
    run(salt_fault.c_str(), AUTH, RPC_CANTDECODERES, false, {1, 2, 3});
}

// Every cut of a valid first and second flight fails with 7; only the whole flight succeeds. Under
// AddressSanitizer no parser reads past the bytes received.
TEST(qlnrpc_secure_faults, TruncatedFlights) {
    PartnerRig rig(512);
    size_t full[2] = {};
    {
        Client c = rig.connect();
        ASSERT_EQ(qln_clnttcp_secure(c.get()), RPC_SUCCESS);
        int conn = rig.last_conn();
        c.reset();
        ASSERT_TRUE(rig.fake().server().wait_idle());
        std::vector<WireRecord> in = split_records(rig.tee.to_client(conn));
        ASSERT_GE(in.size(), 2u);
        full[0] = reply_flight(in[0]).size();
        full[1] = reply_flight(in[1]).size();
    }
    EXPECT_EQ(full[0], 47u + 144u + 9u);
    EXPECT_EQ(full[1], 6u + 61u);
    for (int flight = 0; flight < 2; flight++) {
        for (size_t n = 0; n <= full[flight]; n++) {
            SCOPED_TRACE("flight " + std::to_string(flight + 1) + " cut to " + std::to_string(n));
            fakepartner::SecureKnobs k;
            (flight == 0 ? k.flight1_truncate : k.flight2_truncate) = int(n);
            rig.secure().set_knobs(k);
            Client c = rig.connect();
            EXPECT_EQ(qln_clnttcp_secure(c.get()), n == full[flight] ? RPC_SUCCESS : RPC_AUTHERROR);
        }
    }
}
