// The partner fake's server core: a call runs only once its whole record has passed its trailers, at
// most 16 connections are served at once, and it listens on loopback addresses only.
#include "fp_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bvtest_util.h"
#include "qln_clnttcp.h"
#include "qln_clnttcp_private.h"
#include "qlnrpc_testhooks.h"
#include "qlnrpc_testsvc.h"

using namespace qlnrpc;
using namespace qlnrpc_test;

namespace fakepartner {
namespace {

constexpr timeval k_25s = {25, 0};

struct ClientDeleter {
    void operator()(CLIENT *c) const { c->cl_ops->cl_destroy(c); }
};
using Client = std::unique_ptr<CLIENT, ClientDeleter>;

// The socket value of -1 makes the client library open its own. The result is null if the client
// cannot be created.
Client connect(uint16_t port, const char *addr = "127.0.0.1") {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    int sock = -1;
    return Client(qln_clnttcp_create(&a, TEST_PROG, TEST_VERS, &sock, 0, 0));
}

// The test program with handlers that count their runs.
struct Counted {
    Server server;
    // Atomic because handlers raise it on connection threads while the test reads it on its own.
    std::atomic<int> runs{0};
    Counted() {
        server.add_program(TEST_PROG, TEST_VERS, TEST_VERS);
        server.add_proc(TEST_PROG, TEST_PROC_INT, qln_xdr_void, 0, xdr_proc<qln_xdr_int>, sizeof(int32_t),
                        [this](CallCtx &, void *, void *res) {
                            runs++;
                            *static_cast<int32_t *>(res) = TEST_INT_RESULT;
                        });
        server.add_proc(TEST_PROG, TEST_PROC_ECHO, xdr_proc<xdr_EchoRec>, sizeof(EchoRec),
                        xdr_proc<xdr_EchoRec>, sizeof(EchoRec), [this](CallCtx &, void *args, void *res) {
                            runs++;
                            // Copies the pointers, not what they point to, so the results take
                            // over the decoded strings. Zeroing the arguments leaves one owner;
                            // otherwise the server would free the same memory twice when it
                            // releases both.
                            memcpy(res, args, sizeof(EchoRec));
                            memset(args, 0, sizeof(EchoRec));
                        });
    }
};

// Gives back only the status of the call; the returned value is not checked.
clnt_stat call_int(CLIENT *c) {
    int32_t v = 0;
    return c->cl_ops->cl_call(c, TEST_PROC_INT, qln_xdr_void, nullptr, xdr_proc<qln_xdr_int>, &v, k_25s);
}

clnt_stat call_echo(CLIENT *c, size_t bytes) {
    std::string blob(bytes, 'e'), empty;
    EchoRec in{1, 2, empty.data(), uint32_t(blob.size()), blob.data(), 0, nullptr};
    EchoRec out{};
    clnt_stat st =
        c->cl_ops->cl_call(c, TEST_PROC_ECHO, xdr_proc<xdr_EchoRec>, &in, xdr_proc<xdr_EchoRec>, &out, k_25s);
    // Frees what decoding put into out. It started zeroed, so this also works after a call that
    // failed before any results arrived.
    c->cl_ops->cl_freeres(c, xdr_proc<xdr_EchoRec>, &out);
    return st;
}

// The test MAC with the nth trailer it writes changed.
struct SpoiltMac {
    TestMac *mac;
    // Counted from 1: with 3, the first two trailers pass unchanged and the third is spoilt.
    int spoil;
    int finished = 0;
    // Stands in for the normal hook and calls it first, so the MAC state advances as usual. A call
    // with a buffer and length 0 is the one that produces a trailer; one bit of it is flipped
    // there.
    static int hook(void *state, unsigned char *bytes, uint32_t length) {
        auto *s = static_cast<SpoiltMac *>(state);
        TestMac::hook(s->mac, bytes, length);
        if (bytes != nullptr && length == 0 && ++s->finished == s->spoil) bytes[3] ^= 0x20;
        return 0;
    }
};

// Spoils one trailer of a call and checks that the handler did not run, then makes the same call
// with sound trailers on a new connection to show that the server itself still works.
TEST(fakepartner_core, TamperedCallNeverRuns) {
    struct Case {
        const char *name;
        size_t echo_bytes;  // 0: the one-fragment int call
        int spoil;          // the call's fragment whose trailer is changed
    } cases[] = {
        {"one-fragment call", 0, 1},
        {"first of three fragments", 10000, 1},
        {"last of three fragments", 10000, 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Each connection's server end gets states of its own, keyed as the client's.
        std::mutex mu;
        std::vector<std::unique_ptr<HookedDirection>> server_ends;
        // Declared after the mutex and the hook states, so an assertion that leaves early destroys
        // the server, and joins its threads, before the things those threads use.
        Counted svc;
        svc.server.on_stream([&](XDR *x) {
            std::lock_guard<std::mutex> lk(mu);
            // Held by pointer because the stream keeps using the states while the vector grows for
            // the next connection.
            server_ends.push_back(std::make_unique<HookedDirection>(1));
            server_ends.push_back(std::make_unique<HookedDirection>(2));
            // The last one pushed (2) is the server's sending side and the one before it (1) its
            // receiving side, the mirror of the client below, which sends with 1.
            install_hooks(x, server_ends.back()->hooks(), server_ends[server_ends.size() - 2]->hooks());
        });
        ASSERT_TRUE(svc.server.start());
        {
            HookedDirection c2s_client{1}, s2c_client{2};
            SpoiltMac spoilt{&c2s_client.mac, k.spoil};
            StreamHooks send = c2s_client.hooks();
            // Only the MAC function and its state are replaced; the other hooks of the sending
            // side stay as they were.
            send.mac = SpoiltMac::hook;
            send.mac_state = &spoilt;
            Client c = connect(svc.server.port());
            ASSERT_NE(c, nullptr);
            ASSERT_TRUE(
                install_hooks(&static_cast<ct_data *>(c->cl_private)->ct_xdrs, send, s2c_client.hooks()));
            clnt_stat st = k.echo_bytes ? call_echo(c.get(), k.echo_bytes) : call_int(c.get());
            // The server closes without answering, so the client may notice while still sending
            // fragments or only when it waits for the reply.
            EXPECT_TRUE(st == RPC_CANTRECV || st == RPC_CANTSEND) << st;
            // Once the connection's thread has finished, no handler can still be on its way, so a
            // count of 0 is final.
            EXPECT_TRUE(svc.server.wait_idle());
            EXPECT_EQ(svc.runs, 0);
            EXPECT_EQ(svc.server.calls().size(), 1u);  // its header was read, nothing ran
        }
        // A fresh connection with sound trailers is served.
        HookedDirection c2s_client{1}, s2c_client{2};
        Client c = connect(svc.server.port());
        ASSERT_TRUE(install_hooks(&static_cast<ct_data *>(c->cl_private)->ct_xdrs, c2s_client.hooks(),
                                  s2c_client.hooks()));
        EXPECT_EQ(k.echo_bytes ? call_echo(c.get(), k.echo_bytes) : call_int(c.get()), RPC_SUCCESS);
        EXPECT_EQ(svc.runs, 1);
        c.reset();
        svc.server.stop();  // before the hooks' states go
    }
}

TEST(fakepartner_core, SixteenConnectionsAtOnce) {
    Counted svc;
    ASSERT_TRUE(svc.server.start());
    std::vector<Client> clients;
    for (int i = 0; i < FP_MAX_CONNECTIONS; i++) {
        clients.push_back(connect(svc.server.port()));
        // A completed call proves the connection is being served, not just queued by the kernel,
        // before the next one is opened.
        ASSERT_EQ(call_int(clients.back().get()), RPC_SUCCESS);
    }
    Client extra = connect(svc.server.port());
    ASSERT_NE(extra, nullptr);  // accepted by the kernel, closed by the fake
    clnt_stat st = call_int(extra.get());
    EXPECT_TRUE(st == RPC_CANTRECV || st == RPC_CANTSEND) << st;
    // The count is raised before the refused socket is closed, so it is already visible when the
    // client's call fails.
    EXPECT_EQ(svc.server.refused(), 1);
    for (Client &c : clients) EXPECT_EQ(call_int(c.get()), RPC_SUCCESS);

    // Once one ends, a new connection is served.
    clients.pop_back();
    // The server notices the closed client on its own thread, some time after pop_back, so the
    // test has to poll.
    ASSERT_TRUE(bvtest_eventually([&] { return svc.server.active() < FP_MAX_CONNECTIONS; }));
    Client next = connect(svc.server.port());
    EXPECT_EQ(call_int(next.get()), RPC_SUCCESS);
    // Sixteen plus the one served afterwards make 17; the refused connection is not counted.
    EXPECT_EQ(svc.server.connections(), FP_MAX_CONNECTIONS + 1);
}

TEST(fakepartner_core, LoopbackAddressesOnly) {
    struct Case {
        const char *addr;
        bool ok;
    } cases[] = {{"127.0.0.1", true}, {"127.3.2.1", true},  {"0.0.0.0", false},
                 {"10.1.2.3", false}, {"128.0.0.1", false}, {"localhost", false}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.addr);
        Counted svc;
        std::string err;
        EXPECT_EQ(svc.server.start(k.addr, 0, &err), k.ok) << err;
        if (!k.ok) {
            // The reason must name the address that was refused.
            EXPECT_NE(err.find(k.addr), std::string::npos) << err;
            continue;
        }
        Client c = connect(svc.server.port(), k.addr);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(call_int(c.get()), RPC_SUCCESS);
    }
}

}  // namespace
}  // namespace fakepartner
