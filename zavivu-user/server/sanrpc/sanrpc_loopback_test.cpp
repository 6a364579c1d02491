// A client and the server in one process through a loopback connection to 127.0.0.1: lists pass
// between the two sides' callbacks without a socket, often inside the sender's own call.
#include <unistd.h>

#include "sanrpc_test_util.h"

namespace {

using namespace sanrpc_test;

constexpr uint32_t kProg = 0x20005201;

class sanrpc_loopback : public ::testing::Test {
  protected:
    BvTestSysroot root;
    TestProgram prog;
    TestClient client;
    uint16_t port = 0;

    void SetUp() override {
        ASSERT_EQ(SANRPC_Init_Server(), 0);
        sockaddr_in a = addr_of(bind_ip(), 0);
        ASSERT_EQ(SANRPCListenEx(0, kProg, &a, TestProgram::callback), 0);
        port = SANiiiOGetListenPort();
        // Procedure 4 is held; everything else is echoed.
        prog.set_handler([](PSANRPC_REQ r) {
            if (r->Procedure == 4)
                TestProgram::g->held.push_back(r);
            else
                echo_handler(r);
        });
        client.read_opaque = true;
    }
    void TearDown() override {
        prog.set_handler(nullptr);
        while (prog.held_count()) prog.reply_held(SANRPC_SUCCESS);
        EXPECT_EQ(SANRPC_Shutdown(nullptr), 0);
    }
    SANRPC_HANDLE open() { return client.open(addr_of("127.0.0.1", port), kProg); }
};

TEST_F(sanrpc_loopback, CallsRepliesCancellationAndDisconnect) {
    SANRPC_HANDLE h = open();
    ASSERT_NE(h, 0u);
    EXPECT_GE(SANRPCClientGetTransportHandle(h), 0x80000);  // no socket between the sides
    const Bytes data = pattern(100000);
    const int64_t x = client.call(h, 1, &data);
    ASSERT_GE(x, 0);
    ASSERT_TRUE(client.wait_done(h, uint32_t(x)));  // answered within the call already
    EXPECT_EQ(client.result(h, uint32_t(x)).data, data);
    ASSERT_EQ(prog.count(SANRPC_CONNECTED), 1u);
    const SANRPC_HANDLE hs = prog.of(SANRPC_CONNECTED)[0].h;
    uint8_t a[16];
    uint32_t len = 16;
    ASSERT_EQ(SANRPCServerGetRemoteAddr(hs, a, &len), 0);
    sockaddr_in peer;
    memcpy(&peer, a, sizeof peer);
    EXPECT_EQ(peer.sin_port, htons(0xFFFF));
    EXPECT_EQ(peer.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    ASSERT_TRUE(prog.wait_count(SANRPC_REPLY_SENT, 1));

    // A held call cancelled: its late reply is skipped.
    const Bytes small = pattern(8);
    const int64_t held = client.call(h, 4, &small);
    ASSERT_EQ(prog.held_count(), 1u);
    EXPECT_EQ(SANRPCClientCancelByXID(h, uint32_t(held)), 1);
    EXPECT_EQ(client.result(h, uint32_t(held)).err, SANRPC_ERR_CANCELLED);
    EXPECT_EQ(prog.reply_held(SANRPC_SUCCESS), 0);
    EXPECT_EQ(client.result(h, uint32_t(held)).calls, 1);
    ASSERT_TRUE(prog.wait_count(SANRPC_REPLY_SENT, 2));

    EXPECT_EQ(SANRPCDisconnect(h, 0), 0);
    ASSERT_TRUE(client.wait_event(SANRPC_DISCONNECTED));
    ASSERT_TRUE(prog.wait_count(SANRPC_DISCONNECTED, 1));
    EXPECT_EQ(prog.types(hs),
              (std::vector<int>{SANRPC_CONNECTED, SANRPC_REQUEST_RECEIVED, SANRPC_REPLY_SENT,
                                SANRPC_REQUEST_RECEIVED, SANRPC_REPLY_SENT, SANRPC_DISCONNECTED}));
}

// Every parser makes the next call, so lists reach one side while it is still busy with the one
// before: the server when the chain starts inside its own receive path (an echoed first call), the
// client when it starts outside it (a held first call answered by the test).
TEST_F(sanrpc_loopback, CallsMadeFromParsersAreAnsweredInOrder) {
    constexpr int kCalls = 300;
    for (uint32_t first_proc : {1u, 4u}) {
        SCOPED_TRACE(first_proc);
        SANRPC_HANDLE h = open();
        ASSERT_NE(h, 0u);
        std::vector<uint32_t> order;  // critical section held
        client.after_call = [&](uint32_t xid) {
            order.push_back(xid);
            if (order.size() < kCalls) {
                Bytes d = pattern(order.size() % 50, uint8_t(order.size()));
                client.call(h, 1, &d);
            }
        };
        const Bytes first;
        ASSERT_GE(client.call(h, first_proc, &first), 0);
        if (first_proc == 4) {
            SioCritsec cs;
            ASSERT_EQ(prog.held.size(), 1u);
            PSANRPC_REQ r = prog.held[0];
            prog.held.clear();
            XDR_putlong(r->XDR_Reply, 0);  // an empty opaque
            ASSERT_EQ(SANRPCReply(r, SANRPC_SUCCESS, nullptr), 0);
        }
        ASSERT_TRUE(client.w.wait([&] {
            size_t n = 0;
            for (auto &kv : client.results) n += kv.first >> 32 == h;
            return n >= size_t(kCalls);
        }));
        SioCritsec cs;
        client.after_call = nullptr;
        ASSERT_EQ(order.size(), size_t(kCalls));
        for (int i = 0; i < kCalls; ++i) EXPECT_EQ(order[size_t(i)], 0x53535353u + uint32_t(i));
        for (int i = 1; i < kCalls; ++i)
            EXPECT_EQ(client.result(h, 0x53535353u + uint32_t(i)).data, pattern(size_t(i) % 50, uint8_t(i)));
        EXPECT_EQ(SANRPCDisconnect(h, 1), 0);
    }
}

TEST_F(sanrpc_loopback, ReplyAfterTheClientWentAnswers107) {
    SANRPC_HANDLE h = open();
    ASSERT_NE(h, 0u);
    client.read_opaque = false;
    const int64_t x = client.call(h, 4);
    ASSERT_EQ(prog.held_count(), 1u);
    // The server holds the call's list, so both sides' disconnect events wait for it.
    EXPECT_EQ(SANRPCDisconnect(h, 1), 0);
    EXPECT_EQ(prog.count(SANRPC_DISCONNECTED), 0u);
    EXPECT_FALSE(client.result(h, uint32_t(x)).done);
    EXPECT_EQ(prog.reply_held(SANRPC_SUCCESS), SANRPC_ERR_GOING);
    EXPECT_EQ(client.result(h, uint32_t(x)).err, SIO_ERR_CLOSING);
    EXPECT_EQ(prog.count(SANRPC_DISCONNECTED), 1u);
    EXPECT_TRUE(client.wait_event(SANRPC_DISCONNECTED));
}

}  // namespace
