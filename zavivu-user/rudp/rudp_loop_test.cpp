// Loopback connections: 127.0.0.1 to our own listening port never touches a socket.
#include "rudp_test_util.h"

namespace {

using rudp_loopback = RudpFixture;

// Both connect events arrive before SANiiiOConnectEx returns, so the recorded events can be
// checked straight away. The unchanged nPktSent shows that no datagram carried the connect.
TEST_F(rudp_loopback, ConnectReportsTheServerFirstAndSendsNoDatagram) {
    const uint32_t sent = stats().nPktSent;
    sockaddr_in to = addr_of("127.0.0.1", port);
    SIO_HANDLE c = 0;
    ASSERT_EQ(SANiiiOConnectEx(17, &to, &c, rec_callback, reinterpret_cast<void *>(5)), 0);
    EXPECT_TRUE(rudp_is_loop_handle(c));
    ASSERT_EQ(rec.evs.size(), 2u);
    EXPECT_EQ(rec.evs[0].called, 0);  // server first
    EXPECT_NE(rec.evs[0].h, c);
    EXPECT_TRUE(rudp_is_loop_handle(rec.evs[0].h));
    EXPECT_EQ(rec.evs[1].h, c);
    EXPECT_EQ(rec.evs[1].called, 1);
    EXPECT_EQ(rec.evs[1].tag, reinterpret_cast<void *>(5));
    EXPECT_EQ(stats().nPktSent, sent);
}

TEST_F(rudp_loopback, SendIsReceivedInTheCallAndCompletesWhenGivenBack) {
    sockaddr_in to = addr_of("127.0.0.1", port);
    SIO_HANDLE c = 0;
    ASSERT_EQ(SANiiiOConnectEx(17, &to, &c, rec_callback, nullptr), 0);
    const SIO_HANDLE s = rec.evs[0].h;
    // The receiver now keeps the list, which separates the receive event from the send-done event.
    rec.set_auto_free(false);
    char data[] = "no copy";
    SIODATALIST *l = SIODATALIST_Create();
    SIODATALIST_AppendSegment(l, data, sizeof(data), 0);
    ASSERT_EQ(SANiiiOSend(c, l, reinterpret_cast<void *>(9)), 0);
    auto r = rec.of(s, SIO_EVENT_RECV);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].list, l);  // the sender's own list
    EXPECT_EQ(r[0].err, 0);
    // Being received does not complete a send; only giving the list back does, in the call below.
    EXPECT_EQ(rec.of(c, SIO_EVENT_SEND_DONE).size(), 0u);
    SANiiiOFreeRecvBuffer(l);
    auto d = rec.of(c, SIO_EVENT_SEND_DONE);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].list, l);
    EXPECT_EQ(d[0].tag, reinterpret_cast<void *>(9));
    // The last handle given out is 0x8FFFE, so 0x8FFFF never names a connection.
    EXPECT_EQ(SANiiiOSend(0x8FFFF, l, nullptr), SIO_ERR_BAD_HANDLE);
    SIODATALIST_Destroy(l);
}

// The held list keeps the record alive after the disconnect. Giving it back runs the sender's
// send-done first and then, in the same call, both disconnect events.
TEST_F(rudp_loopback, DisconnectWaitsForAHeldListThenReportsServerThenClient) {
    sockaddr_in to = addr_of("127.0.0.1", port);
    SIO_HANDLE c = 0;
    ASSERT_EQ(SANiiiOConnectEx(17, &to, &c, rec_callback, nullptr), 0);
    const SIO_HANDLE s = rec.evs[0].h;
    rec.set_auto_free(false);
    char data[4] = {};
    SIODATALIST *l = SIODATALIST_Create();
    SIODATALIST_AppendSegment(l, data, sizeof(data), 0);
    ASSERT_EQ(SANiiiOSend(s, l, nullptr), 0);  // the server sends, the client holds
    ASSERT_EQ(SANiiiODisconnect(c, 1), 0);
    // The list is still outstanding from the server's send; this refusal leaves its control data
    // intact, so it can be given back below.
    EXPECT_EQ(SANiiiOSend(c, l, nullptr), SIO_ERR_CLOSING);
    EXPECT_EQ(rec.count(SIO_EVENT_DISCONNECT), 0u);
    SANiiiOFreeRecvBuffer(l);
    ASSERT_EQ(rec.count(SIO_EVENT_DISCONNECT), 2u);
    // The disconnects are the last two events, after the connects, the receive and the send-done,
    // so they are read from the end.
    const size_t n = rec.evs.size();
    EXPECT_EQ(rec.evs[n - 2].h, s);
    EXPECT_EQ(rec.evs[n - 2].err, SIO_ERR_RESET);
    EXPECT_EQ(rec.evs[n - 2].called, 0);
    EXPECT_EQ(rec.evs[n - 1].h, c);
    EXPECT_EQ(rec.evs[n - 1].called, 1);
    EXPECT_EQ(rec.of(s, SIO_EVENT_SEND_DONE).size(), 1u);
    // The record is gone once both sides were told, so the handle is no longer found.
    EXPECT_EQ(SANiiiODisconnect(c, 0), SIO_ERR_BAD_HANDLE);
    SIODATALIST_Destroy(l);
}

TEST_F(rudp_loopback, ServerRefusingInItsConnectCallbackFailsTheClientConnect) {
    // The hook acts on the server's connect event alone, as only the client's has called set.
    rec.set_hook([](const Ev &e) {
        if (e.type == SIO_EVENT_CONNECT && !e.called) SANiiiODisconnect(e.h, 0);
    });
    sockaddr_in to = addr_of("127.0.0.1", port);
    SIO_HANDLE c = 0;
    // The call itself still answers 0; the refusal reaches the client through its connect event.
    ASSERT_EQ(SANiiiOConnectEx(17, &to, &c, rec_callback, nullptr), 0);
    auto ev = rec.of(c, SIO_EVENT_CONNECT);
    // Exactly one event: the successful connect is skipped when the server has already
    // disconnected.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].err, SIO_ERR_RESET);
    EXPECT_EQ(rec.count(SIO_EVENT_DISCONNECT), 0u);
}

}  // namespace
