// The secure channel under attack in transit: the client talks to the partner fake through the tampering
// proxy, which changes, replays, cuts or holds one fragment by its clear record marking. One row per
// fault, each on a fresh connection: the client's statuses, what the fake's journal shows, the client
// destroyed with nothing left open, and the same fake serving a fresh connection afterwards. The offsets
// the rows flip at are read back from clean handshakes, and the Python capture checker is shown to
// refuse the very fragment the proxy changed.
#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "fp_secure.h"
#include "qlnrpc_testsvc.h"
#include "rtp_proxy.h"
#include "secure_rig.h"

using namespace qlnrpc;
using namespace qlnrpc_test;

namespace {

// Where the fields sit in a handshake fragment's data (checked by OffsetsOfTheHandshakeFields).
constexpr uint32_t k_reply_flight = 24 + 4;  // reply header, then the flight's length
constexpr uint32_t k_call_flight = 40 + 4;   // call header with two empty auths, then the length
constexpr uint32_t k_server_hello_random = k_reply_flight + 5 + 4 + 2;
constexpr uint32_t k_server_keyx = k_reply_flight + 47;  // after a ServerHello with no session id
constexpr uint32_t k_server_ys_last = k_server_keyx + 5 + 4 + 2 + 128 + 2 + 1 + 2 + 127;  // 1024-bit group
constexpr uint32_t k_client_hello_random = k_call_flight + 5 + 4 + 2;
constexpr uint32_t k_client_keyx_last = k_call_flight + 5 + 4 + 2 + 127;
constexpr uint32_t k_client_finished_full = k_call_flight + 139 + 6 + 5;  // after the key exchange and CCS
constexpr uint32_t k_client_finished_resumed = k_call_flight + 6 + 5;
constexpr uint32_t k_server_finished = k_reply_flight + 6 + 5;
// Bytes of the fake's replies in a resumed session: two handshake replies of 100 bytes, then a probe's
// reply of 48 (header, 24 of reply, the int, 16 of trailer). In a full one the first reply is 360.
constexpr uint32_t k_resumed_handshake_s2c = 200;
constexpr uint32_t k_full_first_reply = 360;

const char k_machine[] = "standby-1";

int open_fds() {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

// The fake's journal for one connection: "S<proc> <outcome>" for the secure-channel program,
// "M<proc> <outcome>" for the management program, the time and the connection left out.
std::vector<std::string> journal_of(const PartnerRig &rig, int conn) {
    std::vector<std::string> out;
    std::istringstream in(bvtest_read_file(rig.state_dir() + "/calls.log"));
    std::string line;
    const std::string tag = " conn " + std::to_string(conn) + " ";
    while (std::getline(in, line)) {
        size_t at = line.find(tag);
        if (at == std::string::npos) continue;
        size_t prog = line.find("prog 0x", at);
        size_t proc = line.find(" proc ", prog);
        if (prog == std::string::npos || proc == std::string::npos) continue;
        std::string p = line.substr(prog + 7, proc - prog - 7);
        char kind = p == "20534352" ? 'S' : p == "2053514b" ? 'M' : '?';
        out.push_back(kind + line.substr(proc + 6));
    }
    return out;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v) s += x + "\n";
    return s;
}

enum Mode { F, R };
enum Call { probe, echo };

struct Row {
    const char *name;
    Mode mode;
    std::vector<std::string> rules;
    std::vector<Call> calls;
    // Allowed statuses, one string of digits per step: the handshake (with the user's authentication
    // in F), then each call. A step after the last listed is not made.
    std::vector<const char *> statuses;
    int why;     // RE_why of a call that answers 7; -1 when the 7 is the secure channel's own finding
    bool fatal;  // the client's state latched a protocol failure
    std::vector<std::string> journal;
    const char *knob = nullptr;      // a fault of the fake's secure channel for this row
    const char *password = nullptr;  // another password than the user's
    int timeout_ms = 2000;
};

std::string rule(const char *kind, const char *dir, uint32_t n, const std::string &at = "") {
    std::string r = std::string(kind) + ":" + dir + ":" + std::to_string(n);
    return at.empty() ? r : r + ":" + at;
}
std::string data_at(uint32_t off) {
    return "data+" + std::to_string(off);
}

clnt_stat make_call(CLIENT *c, Call k) {
    const timeval wait = {25, 0};
    if (k == probe) {
        int32_t v = 0;
        return c->cl_ops->cl_call(c, fakepartner::FP_MGMT_PROC_PROBE, qln_xdr_void, nullptr,
                                  xdr_proc<qln_xdr_int>, &v, wait);
    }
    std::string blob(10000, 'e');
    std::string empty;
    EchoRec in{1, 2, empty.data(), uint32_t(blob.size()), blob.data(), 0, nullptr};
    EchoRec out{};
    clnt_stat st =
        c->cl_ops->cl_call(c, TEST_PROC_ECHO, xdr_proc<xdr_EchoRec>, &in, xdr_proc<xdr_EchoRec>, &out, wait);
    // Results decoded before a failed trailer are not to be trusted, but are freed all the same.
    c->cl_ops->cl_freeres(c, xdr_proc<xdr_EchoRec>, &out);
    return st;
}

clnt_stat open_session(CLIENT *c, Mode mode, const unsigned char *secret, const char *password) {
    if (mode == R) return qln_clnttcp_secure_machine(c, k_machine, secret);
    clnt_stat st = qln_clnttcp_secure(c);
    if (st != RPC_SUCCESS) return st;
    return qln_clnttcp_user_auth(c, "admin", password ? password : RIG_PASSWORD);
}

Client connect_port(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = -1;
    return Client(qln_clnttcp_create(&a, fakepartner::FP_MGMT_PROG, fakepartner::FP_MGMT_VERS, &sock, 0, 0));
}

}  // namespace

// The offsets the rows flip at, read back from a clean full and resumed handshake as the fake sent and
// received them: each names the field the row means to change.
TEST(secure_attack_matrix, OffsetsOfTheHandshakeFields) {
    PartnerRig rig;
    unsigned char secret[QLN_SECRET_BYTES];
    ASSERT_TRUE(rig_register(rig, k_machine, secret));
    for (Mode mode : {F, R}) {
        SCOPED_TRACE(mode == F ? "full" : "resumed");
        Client c = rig.connect();
        ASSERT_EQ(open_session(c.get(), mode, secret, nullptr), RPC_SUCCESS);
        int conn = rig.last_conn();
        rpc_ssl_state s = *clnttcp_getssl(c.get());
        c.reset();
        ASSERT_TRUE(rig.fake().server().wait_idle());
        std::vector<WireRecord> out = split_records(rig.tee.from_client(conn));
        std::vector<WireRecord> in = split_records(rig.tee.to_client(conn));
        ASSERT_GE(out.size(), 2u);
        ASSERT_GE(in.size(), 2u);
        EXPECT_EQ(out[0].data.substr(k_client_hello_random, 32), std::string((char *)s.client_random, 32));
        EXPECT_EQ(in[0].data.substr(k_server_hello_random, 32), std::string((char *)s.server_random, 32));
        const std::string &f2 = out[1].data;
        uint32_t fin = mode == F ? k_client_finished_full : k_client_finished_resumed;
        EXPECT_EQ(uint8_t(f2[fin - 5]), SSL_CT_HANDSHAKE);
        EXPECT_EQ(load_be16(f2.data() + fin - 2), 56u);
        EXPECT_EQ(f2.size(), size_t((fin + 56 + 3) & ~3u));  // the record ends the flight, padded to 4
        const std::string &s2 = in[1].data;
        EXPECT_EQ(uint8_t(s2[k_server_finished - 5]), SSL_CT_HANDSHAKE);
        EXPECT_EQ(load_be16(s2.data() + k_server_finished - 2), 56u);
        if (mode == F) {
            const std::string &f1 = in[0].data;
            EXPECT_EQ(in[0].wire_bytes, k_full_first_reply);
            EXPECT_EQ(uint8_t(f1[k_server_keyx + 5]), SSL_HT_SERVER_KEYX);
            EXPECT_EQ(load_be16(f1.data() + k_server_ys_last - 127 - 2), 128u);  // the public value's length
            EXPECT_EQ(uint8_t(f1[k_server_ys_last + 1]), SSL_CT_HANDSHAKE);      // ServerHelloDone follows
            EXPECT_EQ(load_be16(f2.data() + k_client_keyx_last - 127 - 2), 128u);
            EXPECT_EQ(std::string(f2, k_client_keyx_last - 127, 128), std::string((char *)s.dh_public, 128));
        } else {
            EXPECT_EQ(in[0].wire_bytes + in[1].wire_bytes, k_resumed_handshake_s2c);
        }
    }
}

TEST(secure_attack_matrix, Rows) {
    const std::vector<std::string> handshake = {"S1 ok", "S2 ok"};
    auto plus = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string ran = "M20000 status 1";
    const std::string refused_call = "M20000 close why the call's record failed its checks";
    const std::string refused_fin = "S2 deny AUTH_ERROR AUTH_FAILED why client Finished: MAC does not match";
    const int invalid = AUTH_INVALIDRESP, failed = AUTH_FAILED;

    const Row rows[] = {
        // Replies changed after the handshake: the client refuses, and sends nothing more.
        {"s2c flip xid of reply 2",
         R,
         {rule("flip", "s2c", 4, "data")},
         {probe, probe, probe},
         {"0", "0", "7", "7"},
         invalid,
         false,
         plus(handshake, {ran, ran})},
        {"s2c flip trailer of reply 2",
         R,
         {rule("flip", "s2c", 4, "trailer")},
         {probe, probe, probe},
         {"0", "0", "7", "7"},
         invalid,
         false,
         plus(handshake, {ran, ran})},
        {"s2c flip header bit 31 of reply 2",
         R,
         {rule("flip", "s2c", 4, "header")},
         {probe, probe, probe},
         {"0", "0", "7", "7"},
         invalid,
         false,
         plus(handshake, {ran, ran})},
        {"s2c flip in fragment 2 of 3 of an echo",
         R,
         {rule("flip", "s2c", 4, data_at(100))},
         {echo, probe},
         {"0", "7", "7"},
         invalid,
         false,
         plus(handshake, {"M1 ok"})},
        {"s2c replay of reply 1",
         R,
         {rule("replay", "s2c", 3)},
         {probe, probe, probe},
         {"0", "0", "7", "7"},
         invalid,
         false,
         plus(handshake, {ran, ran})},
        // Calls changed after the handshake: the fake closes without running the call.
        {"c2s flip xid of call 2",
         R,
         {rule("flip", "c2s", 4, "data")},
         {probe, probe},
         {"0", "0", "4"},
         -1,
         false,
         plus(handshake, {ran, refused_call})},
        {"c2s flip trailer of call 2",
         R,
         {rule("flip", "c2s", 4, "trailer")},
         {probe, probe},
         {"0", "0", "4"},
         -1,
         false,
         plus(handshake, {ran, refused_call})},
        {"c2s flip header bit 31 of call 2",
         R,
         {rule("flip", "c2s", 4, "header")},
         {probe, probe},
         {"0", "0", "4"},
         -1,
         false,
         plus(handshake, {ran, refused_call})},
        // The replayed copy deciphers to noise under the next key stream: no call to journal.
        {"c2s replay of call 1",
         R,
         {rule("replay", "c2s", 3)},
         {probe, probe},
         {"0", "0", "34"},
         -1,
         false,
         plus(handshake, {ran})},
        // The clear first flights: the Finished checks catch a change on either side.
        {"s2c flip ServerHello random",
         F,
         {rule("flip", "s2c", 1, data_at(k_server_hello_random))},
         {},
         {"7"},
         failed,
         false,
         {"S1 ok", refused_fin}},
        {"s2c flip ServerKeyExchange public value",
         F,
         {rule("flip", "s2c", 1, data_at(k_server_ys_last))},
         {},
         {"7"},
         failed,
         false,
         {"S1 ok", refused_fin}},
        {"c2s flip ClientHello random",
         F,
         {rule("flip", "c2s", 1, data_at(k_client_hello_random))},
         {},
         {"7"},
         failed,
         false,
         {"S1 ok", refused_fin}},
        {"c2s flip ClientKeyExchange",
         F,
         {rule("flip", "c2s", 2, data_at(k_client_keyx_last))},
         {},
         {"7"},
         failed,
         false,
         {"S1 ok", refused_fin}},
        {"c2s flip client Finished (full)",
         F,
         {rule("flip", "c2s", 2, data_at(k_client_finished_full))},
         {},
         {"7"},
         failed,
         false,
         {"S1 ok", refused_fin}},
        {"c2s flip client Finished (resumed)",
         R,
         {rule("flip", "c2s", 2, data_at(k_client_finished_resumed))},
         {},
         {"7"},
         failed,
         false,
         {"S1 ok", refused_fin}},
        {"s2c flip server Finished (full)",
         F,
         {rule("flip", "s2c", 2, data_at(k_server_finished))},
         {},
         {"7"},
         -1,
         true,
         handshake},
        {"s2c flip server Finished (resumed)",
         R,
         {rule("flip", "s2c", 2, data_at(k_server_finished))},
         {},
         {"7"},
         -1,
         true,
         handshake},
        // Cuts and a slow peer.
        {"s2c cut in the first flight",
         F,
         {rule("cut", "s2c", k_full_first_reply / 2)},
         {},
         {"4"},
         -1,
         false,
         {"S1 ok"}},
        {"s2c cut in reply 1",
         R,
         {rule("cut", "s2c", k_resumed_handshake_s2c + 24)},
         {probe},
         {"0", "4"},
         -1,
         false,
         plus(handshake, {ran})},
        {"s2c delay 500 ms, time-out 200 ms",
         R,
         {rule("delay", "s2c", 500)},
         {probe},
         {"5"},
         -1,
         false,
         {"S1 ok"},
         nullptr,
         nullptr,
         200},
        // The fake's own refusals.
        {"wrong password",
         F,
         {},
         {},
         {"7"},
         -1,
         false,
         {"S1 ok", "S2 ok", "S3 ok", "S4 ok why the user's proof does not match"},
         nullptr,
         "not-the-password"},
        {"first flight without ServerHelloDone", F, {}, {}, {"7"}, -1, true, {"S1 ok"}, "no-done"},
    };

    PartnerRig rig;
    unsigned char secret[QLN_SECRET_BYTES];
    ASSERT_TRUE(rig_register(rig, k_machine, secret));
    ASSERT_TRUE(rig.fake().server().wait_idle());
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<rpctamper::Rule> rules;
        for (const std::string &text : row.rules) {
            rpctamper::Rule r;
            std::string err;
            ASSERT_TRUE(rpctamper::parse_rule(text, &r, &err)) << err;
            rules.push_back(r);
        }
        fakepartner::SecureKnobs knobs;
        std::string err;
        if (row.knob) {
            ASSERT_TRUE(fakepartner::set_secure_knob(&knobs, row.knob, &err)) << err;
        }
        rig.secure().set_knobs(knobs);
        rpctamper::Proxy proxy;
        ASSERT_TRUE(proxy.start("127.0.0.1", 0, "127.0.0.1", rig.port(), rules, &err)) << err;

        int fds_before = open_fds();
        Client c = connect_port(proxy.port());
        ASSERT_NE(c, nullptr);
        timeval tv = {row.timeout_ms / 1000, (row.timeout_ms % 1000) * 1000};
        ASSERT_TRUE(c->cl_ops->cl_control(c.get(), CLSET_TIMEOUT, &tv));
        for (size_t step = 0; step < row.statuses.size(); step++) {
            SCOPED_TRACE("step " + std::to_string(step));
            clnt_stat st = step == 0 ? open_session(c.get(), row.mode, secret, row.password)
                                     : make_call(c.get(), row.calls[step - 1]);
            EXPECT_NE(strchr(row.statuses[step], '0' + int(st)), nullptr) << "status " << st;
            rpc_err e;
            c->cl_ops->cl_geterr(c.get(), &e);
            if (st == RPC_AUTHERROR && row.why >= 0) {
                EXPECT_EQ(int(e.ru.RE_why), row.why);
            }
            if (st == RPC_CANTRECV) {
                EXPECT_EQ(e.ru.RE_errno, ECONNRESET);
            }
        }
        EXPECT_EQ(clnttcp_getssl(c.get())->fatal, row.fatal ? 1 : 0);
        c.reset();
        // The client's end closed: the proxy's connection ends on both sides, and the fake's with it.
        ASSERT_TRUE(proxy.wait_idle(10000));
        ASSERT_TRUE(rig.fake().server().wait_idle());
        EXPECT_EQ(open_fds(), fds_before);
        int conn = rig.fake().server().connections();
        EXPECT_EQ(joined(journal_of(rig, conn)), joined(row.journal));

        // Each rule was applied once per fragment it names (a delay: each fragment it held).
        std::vector<rpctamper::Applied> applied = proxy.applied();
        ASSERT_EQ(applied.empty(), rules.empty());
        for (const rpctamper::Applied &a : applied) {
            EXPECT_EQ(a.conn, 1);
            if (a.kind == rpctamper::RuleKind::flip) {
                EXPECT_EQ(a.unit, rules[0].n);
            }
        }

        // The same fake serves a fresh connection, straight or through a proxy without rules.
        rig.secure().set_knobs({});
        proxy.stop();
        Client fresh = rig.connect();
        ASSERT_EQ(open_session(fresh.get(), row.mode, secret, nullptr), RPC_SUCCESS);
        EXPECT_EQ(make_call(fresh.get(), probe), RPC_SUCCESS);
        fresh.reset();
        ASSERT_TRUE(rig.fake().server().wait_idle());
    }
}

// The Python capture checker, given what reached the fake in a row where the proxy changed a call's
// trailer, refuses that same fragment: the fourth of the connection, the second after the handshake.
TEST(secure_attack_matrix, CaptureCheckerRefusesTheChangedFragment) {
    PartnerRig rig;
    unsigned char secret[QLN_SECRET_BYTES];
    ASSERT_TRUE(rig_register(rig, k_machine, secret));
    rpctamper::Rule r;
    std::string err;
    ASSERT_TRUE(rpctamper::parse_rule("flip:c2s:4:trailer", &r, &err)) << err;
    rpctamper::Proxy proxy;
    ASSERT_TRUE(proxy.start("127.0.0.1", 0, "127.0.0.1", rig.port(), {r}, &err)) << err;
    {
        Client c = connect_port(proxy.port());
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(open_session(c.get(), R, secret, nullptr), RPC_SUCCESS);
        EXPECT_EQ(make_call(c.get(), probe), RPC_SUCCESS);
        EXPECT_EQ(make_call(c.get(), probe), RPC_CANTRECV);
    }
    ASSERT_TRUE(proxy.wait_idle(10000));
    ASSERT_TRUE(rig.fake().server().wait_idle());
    std::vector<rpctamper::Applied> applied = proxy.applied();
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].unit, 4u);

    int conn = rig.fake().server().connections();
    std::string dir = rig.root() + "/capture";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    bvtest_write_file(dir + "/c2s", rig.tee.from_client(conn));
    bvtest_write_file(dir + "/s2c", rig.tee.to_client(conn));
    bvtest_write_file(dir + "/master", bvtest_hex(secret, QLN_SECRET_BYTES) + "\n");
    int rc = -1;
    std::string out =
        bvtest_run("python3 " + bvtest_source_dir() + "/tests/qlnrpc/ssl_capture_check.py --c2s " + dir +
                       "/c2s --s2c " + dir + "/s2c --master-file " + dir + "/master",
                   &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "ssl_capture_check: c2s fragment 1: trailer does not match at sequence 2\n");
}
