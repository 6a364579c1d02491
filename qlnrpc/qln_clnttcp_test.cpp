#include "qln_clnttcp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "bv_clock.h"
#include "qln_clnttcp_private.h"
#include "qlnrpc_testhooks.h"
#include "qlnrpc_testsvc.h"

using namespace qlnrpc;
using namespace qlnrpc_test;

namespace {

constexpr timeval k_25s = {25, 0};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

clnt_stat call(CLIENT *c, uint32_t proc, xdrproc_t xa, void *a, xdrproc_t xr, void *r, timeval t = k_25s) {
    return c->cl_ops->cl_call(c, proc, xa, a, xr, r, t);
}

clnt_stat call_int(CLIENT *c, int32_t *out, timeval t = k_25s) {
    return call(c, TEST_PROC_INT, qln_xdr_void, nullptr, xdr_proc<qln_xdr_int>, out, t);
}

rpc_err geterr(CLIENT *c) {
    rpc_err e{};
    c->cl_ops->cl_geterr(c, &e);
    return e;
}

XDR *stream_of(CLIENT *c) {
    return &static_cast<ct_data *>(c->cl_private)->ct_xdrs;
}

struct ClientDeleter {
    void operator()(CLIENT *c) const { c->cl_ops->cl_destroy(c); }
};
using Client = std::unique_ptr<CLIENT, ClientDeleter>;

// Both directions hooked as the secure channel does it; each end has its own state, same seeds.
struct HookedLink {
    HookedDirection c2s_client{1}, c2s_server{1};
    HookedDirection s2c_client{2}, s2c_server{2};
    // The server side goes first: it installs on the next connection it accepts.
    void install_server(TestSvc &svc) {
        svc.on_stream([this](XDR *x) { install_hooks(x, s2c_server.hooks(), c2s_server.hooks()); });
    }
    void install_client(CLIENT *c) {
        ASSERT_TRUE(install_hooks(stream_of(c), c2s_client.hooks(), s2c_client.hooks()));
    }
};

}  // namespace

class qlnrpc_clnt : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(svc.start()); }
    Client connect(uint32_t vers = TEST_VERS) {
        sockaddr_in a = loopback(svc.port());
        int sock = -1;
        CLIENT *c = qln_clnttcp_create(&a, TEST_PROG, vers, &sock, 0, 0);
        EXPECT_NE(c, nullptr);
        EXPECT_GE(sock, 0);
        // A call of several fragments is not held back waiting for acknowledgements.
        int nodelay = 0;
        socklen_t len = sizeof nodelay;
        EXPECT_EQ(getsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
        EXPECT_NE(nodelay, 0);
        return Client(c);
    }
    TestSvc svc;
};

// Plain and hooked connections carry the same calls: xids from 2, results, multi-fragment echo.
TEST_F(qlnrpc_clnt, CallsXidsAndLargeRecords) {
    for (bool hooked : {false, true}) {
        SCOPED_TRACE(hooked ? "hooked" : "plain");
        HookedLink link;
        if (hooked) link.install_server(svc);
        Client c = connect();
        if (hooked) link.install_client(c.get());
        size_t before = svc.calls().size();
        EXPECT_EQ(call(c.get(), TEST_PROC_NULL, qln_xdr_void, nullptr, qln_xdr_void, nullptr), RPC_SUCCESS);
        int32_t v = 0;
        EXPECT_EQ(call_int(c.get(), &v), RPC_SUCCESS);
        EXPECT_EQ(v, TEST_INT_RESULT);

        std::string text(5000, 's'), blob(4500, '\x7f');
        std::vector<int32_t> ints(1500);
        for (size_t i = 0; i < ints.size(); i++) ints[i] = int32_t(i) - 700;
        EchoRec in{-5,          -(int64_t(1) << 40),   text.data(), uint32_t(blob.size()),
                   blob.data(), uint32_t(ints.size()), ints.data()};
        EchoRec out{};
        ASSERT_EQ(call(c.get(), TEST_PROC_ECHO, xdr_proc<xdr_EchoRec>, &in, xdr_proc<xdr_EchoRec>, &out),
                  RPC_SUCCESS);
        EXPECT_EQ(out.i, -5);
        EXPECT_EQ(out.h, -(int64_t(1) << 40));
        EXPECT_EQ(std::string(out.s), text);
        EXPECT_EQ(std::string(out.o_val, out.o_len), blob);
        ASSERT_EQ(out.a_len, ints.size());
        EXPECT_EQ(std::vector<int32_t>(out.a_val, out.a_val + out.a_len), ints);
        EXPECT_TRUE(c->cl_ops->cl_freeres(c.get(), xdr_proc<xdr_EchoRec>, &out));
        EXPECT_EQ(out.s, nullptr);
        EXPECT_EQ(out.a_val, nullptr);

        std::vector<SeenCall> seen = svc.calls();
        ASSERT_EQ(seen.size(), before + 3);
        for (size_t i = 0; i < 3; i++) EXPECT_EQ(seen[before + i].xid, 2 + i);
        if (hooked) {
            EXPECT_EQ(link.c2s_client.mac.seq(), link.c2s_server.mac.seq());
            EXPECT_EQ(link.s2c_client.mac.seq(), link.s2c_server.mac.seq());
        }
        svc.on_stream(nullptr);
        c.reset();
        EXPECT_TRUE(svc.wait_idle());  // the server's end used the link's hooks
    }
}

// Every reply kind maps to its status and details.
TEST_F(qlnrpc_clnt, ReplyMapping) {
    struct Case {
        int accept, deny;
        clnt_stat want;
    } cases[] = {
        {PROG_UNAVAIL, -1, RPC_PROGUNAVAIL},
        {PROG_MISMATCH, -1, RPC_PROGVERSMISMATCH},
        {PROC_UNAVAIL, -1, RPC_PROCUNAVAIL},
        {GARBAGE_ARGS, -1, RPC_CANTDECODEARGS},
        {SYSTEM_ERR, -1, RPC_SYSTEMERROR},
        {77, -1, RPC_FAILED},
        {-1, RPC_MISMATCH, RPC_VERSMISMATCH},
        {-1, AUTH_ERROR, RPC_AUTHERROR},
        {-1, 9, RPC_FAILED},
    };
    Client c = connect();
    for (const Case &k : cases) {
        SCOPED_TRACE(k.accept * 100 + k.deny);
        SvcFaults f;
        f.accept_stat = k.accept;
        f.deny = k.deny;
        svc.set_faults(f);
        int32_t v;
        EXPECT_EQ(call_int(c.get(), &v), k.want);
        rpc_err e = geterr(c.get());
        EXPECT_EQ(e.re_status, k.want);
        if (k.accept == PROG_MISMATCH) {
            EXPECT_EQ(e.ru.RE_vers.high, TEST_VERS);
        } else if (k.deny == RPC_MISMATCH) {
            EXPECT_EQ(e.ru.RE_vers.high, 3u);
        } else if (k.deny == AUTH_ERROR) {
            EXPECT_EQ(e.ru.RE_why, AUTH_TOOWEAK);
        } else if (k.want == RPC_FAILED) {
            EXPECT_EQ(e.ru.RE_lb.s1, k.accept >= 0 ? 0 : 1);
            EXPECT_EQ(e.ru.RE_lb.s2, k.accept >= 0 ? k.accept : k.deny);
        }
    }
    // The real program, version and procedure checks of the server.
    svc.set_faults({});
    EXPECT_EQ(call(c.get(), 7, qln_xdr_void, nullptr, qln_xdr_void, nullptr), RPC_PROCUNAVAIL);
    c.reset();  // the server takes one connection at a time
    Client v2 = connect(2);
    EXPECT_EQ(call(v2.get(), 0, qln_xdr_void, nullptr, qln_xdr_void, nullptr), RPC_PROGVERSMISMATCH);
    EXPECT_EQ(geterr(v2.get()).ru.RE_vers.low, TEST_VERS);
}

TEST_F(qlnrpc_clnt, ProgramSwitchOnOneConnection) {
    Client c = connect();
    uint32_t pv[2] = {};
    ASSERT_TRUE(c->cl_ops->cl_control(c.get(), CLGET_PROG_VERS, pv));
    EXPECT_EQ(pv[0], TEST_PROG);
    EXPECT_EQ(pv[1], TEST_VERS);
    uint32_t secure[2] = {0x20534352, 1};
    ASSERT_TRUE(c->cl_ops->cl_control(c.get(), CLSET_PROG_VERS, secure));
    uint32_t now[2];
    ASSERT_TRUE(c->cl_ops->cl_control(c.get(), CLGET_PROG_VERS, now));
    EXPECT_EQ(now[0], 0x20534352u);
    EXPECT_EQ(call(c.get(), 0, qln_xdr_void, nullptr, qln_xdr_void, nullptr), RPC_PROGUNAVAIL);
    ASSERT_TRUE(c->cl_ops->cl_control(c.get(), CLSET_PROG_VERS, pv));
    int32_t v;
    EXPECT_EQ(call_int(c.get(), &v), RPC_SUCCESS);
    std::vector<SeenCall> seen = svc.calls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].prog, 0x20534352u);
    EXPECT_EQ(seen[1].prog, TEST_PROG);
    EXPECT_EQ(svc.connections(), 1);

    sockaddr_in addr{};
    ASSERT_TRUE(c->cl_ops->cl_control(c.get(), CLGET_SERVER_ADDR, &addr));
    EXPECT_EQ(ntohs(addr.sin_port), svc.port());
    EXPECT_FALSE(c->cl_ops->cl_control(c.get(), 4, &addr));
}

// Replies for other xids are skipped whole, unread bytes and all, through the hooks.
TEST_F(qlnrpc_clnt, StaleRepliesAreSkipped) {
    HookedLink link;
    link.install_server(svc);
    Client c = connect();
    link.install_client(c.get());
    SvcFaults f;
    f.stale_replies = 2;
    f.extra_reply_bytes = 4100;  // the right reply, too, is longer than its codec
    svc.set_faults(f);
    for (int i = 0; i < 2; i++) {
        int32_t v = 0;
        EXPECT_EQ(call_int(c.get(), &v), RPC_SUCCESS);
        EXPECT_EQ(v, TEST_INT_RESULT);
    }
    c.reset();
    svc.stop();  // before the link whose hooks the server's end used goes
}

// A bad trailer anywhere in a reply is an authentication error, also after the results decoded.
TEST_F(qlnrpc_clnt, BadTrailerIsAuthError) {
    struct Case {
        const char *name;
        uint32_t extra;  // reply bytes after the results
        int flip;        // fragment the server corrupts (the reply of the second call)
    } cases[] = {
        {"single fragment reply", 0, 2},
        {"last fragment after decoded results", 6000, 3},
        {"first fragment under the results", 0, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        TestSvc s;
        ASSERT_TRUE(s.start());
        HookedLink link;
        link.install_server(s);
        sockaddr_in a = loopback(s.port());
        int sock = -1;
        Client c(qln_clnttcp_create(&a, TEST_PROG, TEST_VERS, &sock, 0, 0));
        ASSERT_NE(c, nullptr);
        link.install_client(c.get());
        EXPECT_EQ(call(c.get(), 0, qln_xdr_void, nullptr, qln_xdr_void, nullptr), RPC_SUCCESS);
        SvcFaults f;
        f.extra_reply_bytes = k.extra;
        f.flip_trailer_frag = k.flip > 0 ? k.flip : 2;
        s.set_faults(f);
        clnt_stat st;
        EchoRec out{};
        if (k.flip > 0) {
            int32_t v;
            st = call_int(c.get(), &v);
        } else {
            std::string big(6000, 'b');
            EchoRec in{1, 2, big.data(), 0, nullptr, 0, nullptr};
            st = call(c.get(), TEST_PROC_ECHO, xdr_proc<xdr_EchoRec>, &in, xdr_proc<xdr_EchoRec>, &out);
        }
        EXPECT_EQ(st, RPC_AUTHERROR);
        EXPECT_EQ(geterr(c.get()).ru.RE_why, AUTH_INVALIDRESP);
        c->cl_ops->cl_freeres(c.get(), xdr_proc<xdr_EchoRec>, &out);
        // The failure sticks, and the server runs nothing more whose answer would only be refused.
        s.set_faults({});
        size_t seen = s.calls().size();
        int32_t v = 0;
        EXPECT_EQ(call_int(c.get(), &v), RPC_AUTHERROR);
        EXPECT_EQ(geterr(c.get()).ru.RE_why, AUTH_INVALIDRESP);
        EXPECT_EQ(s.calls().size(), seen);
        s.stop();
    }
}

TEST_F(qlnrpc_clnt, TimeOutsAndClosedPeer) {
    Client c = connect();
    SvcFaults f;
    f.no_read = true;
    svc.set_faults(f);

    // The call's own time-out bounds each read until control 1 sets one.
    auto t0 = std::chrono::steady_clock::now();
    int32_t v;
    EXPECT_EQ(call_int(c.get(), &v, {0, 150000}), RPC_TIMEDOUT);
    timeval tv{};
    ASSERT_TRUE(c->cl_ops->cl_control(c.get(), CLGET_TIMEOUT, &tv));
    EXPECT_EQ(tv.tv_usec, 150000);

    // Set by control 1, it wins over a call's 25 seconds.
    timeval short_wait = {0, 200000};
    ASSERT_TRUE(c->cl_ops->cl_control(c.get(), CLSET_TIMEOUT, &short_wait));
    EXPECT_EQ(call_int(c.get(), &v, k_25s), RPC_TIMEDOUT);
    EXPECT_EQ(geterr(c.get()).re_status, RPC_TIMEDOUT);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(secs, 0.34);
    EXPECT_LT(secs, 5.0);
    svc.stop();

    // A zero time-out sends and does not wait; its late reply is skipped by the next call.
    TestSvc s2;
    ASSERT_TRUE(s2.start());
    sockaddr_in a = loopback(s2.port());
    int sock = -1;
    Client c2(qln_clnttcp_create(&a, TEST_PROG, TEST_VERS, &sock, 0, 0));
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(call_int(c2.get(), &v, {0, 0}), RPC_TIMEDOUT);
    v = 0;
    EXPECT_EQ(call_int(c2.get(), &v), RPC_SUCCESS);
    EXPECT_EQ(v, TEST_INT_RESULT);
    std::vector<SeenCall> seen = s2.calls();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].xid, 2u);
    EXPECT_EQ(seen[1].xid, 3u);

    // A peer that closes while the client waits.
    SvcFaults closing;
    closing.close_after_read = true;
    s2.set_faults(closing);
    EXPECT_EQ(call_int(c2.get(), &v), RPC_CANTRECV);
    EXPECT_EQ(geterr(c2.get()).ru.RE_errno, ECONNRESET);
}

// A full socket buffer is ridden out for 24 seconds of the clock, a second at a time.
TEST_F(qlnrpc_clnt, SendWindowOnFullSocket) {
    SvcFaults f;
    f.no_read = true;
    svc.set_faults(f);
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    int small = 4096;
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in a = loopback(svc.port());
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
    int handed = sock;
    Client c(qln_clnttcp_create(&a, TEST_PROG, TEST_VERS, &handed, 0, 0));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(handed, sock);

    std::string big(8 << 20, 'z');
    EchoRec in{0, 0, big.data(), 0, nullptr, 0, nullptr};
    EchoRec out{};
    clnt_stat st;
    {
        BvTestClock clock;
        auto done = std::async(std::launch::async, [&] {
            return call(c.get(), TEST_PROC_ECHO, xdr_proc<xdr_EchoRec>, &in, xdr_proc<xdr_EchoRec>, &out);
        });
        // The failed arguments still end their record, which rides out a second window.
        int seconds = 0;
        while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
            if (clock.wait_for_waiters(1, 200)) {
                clock.advance_sec(1);
                seconds++;
            }
            ASSERT_LT(seconds, 200);
        }
        st = done.get();
        EXPECT_GE(seconds, 25);
    }
    EXPECT_EQ(st, RPC_CANTSEND);
    EXPECT_EQ(geterr(c.get()).ru.RE_errno, EAGAIN);
    c.reset();
    EXPECT_NE(fcntl(sock, F_GETFD), -1);  // a handed-in socket stays open
    close(sock);
}

TEST(qlnrpc_clnt_create, ConnectFailureIsReported) {
    // A port nothing listens on: bind one, learn its number, close it.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr *>(&a), &len), 0);
    close(s);
    int sock = -1;
    qln_rpc_createerr = {};
    EXPECT_EQ(qln_clnttcp_create(&a, TEST_PROG, TEST_VERS, &sock, 0, 0), nullptr);
    EXPECT_EQ(qln_rpc_createerr.cf_stat, RPC_SYSTEMERROR);
    EXPECT_EQ(qln_rpc_createerr.cf_error.ru.RE_errno, ECONNREFUSED);
    EXPECT_EQ(sock, -1);
}
