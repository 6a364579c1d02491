// Connections over real UDP in one process: the client reaches our own listener through 127.0.0.2,
// so both ends and both receive threads run here.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "memmgr.h"
#include "rudp_test_util.h"

namespace {

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;
void keep_line(const char *line) {
    std::lock_guard<std::mutex> g(g_lines_mutex);
    g_lines.push_back(line);
}
size_t lines_with(const std::string &text) {
    std::lock_guard<std::mutex> g(g_lines_mutex);
    size_t n = 0;
    for (auto &l : g_lines) n += l.find(text) != std::string::npos;
    return n;
}

using rudp_conn = RudpFixture;

TEST_F(rudp_conn, GracefulCloseReachesTimeWaitAndFreesTenSecondsLater) {
    SIO_HANDLE c = 0, s = 0;
    connect_pair(&c, &s);
    ASSERT_TRUE(wait_event(c, SIO_EVENT_CONNECT));
    EXPECT_EQ(rec.of(s, SIO_EVENT_CONNECT)[0].err, 0);
    EXPECT_EQ(SANiiiOGetLocalIP(s), 0x7F000002u);  // the address the client sent to
    EXPECT_EQ(SANiiiOGetLocalIP(c), 0u);

    ASSERT_EQ(SANiiiODisconnect(c, 0), 0);
    ASSERT_TRUE(wait_event(c, SIO_EVENT_DISCONNECT));
    ASSERT_TRUE(wait_event(s, SIO_EVENT_DISCONNECT));
    auto dc = rec.of(c, SIO_EVENT_DISCONNECT)[0], ds = rec.of(s, SIO_EVENT_DISCONNECT)[0];
    EXPECT_EQ(dc.err, 0);
    EXPECT_EQ(dc.called, 1);
    EXPECT_EQ(ds.err, 0);
    EXPECT_EQ(ds.called, 0);
    EXPECT_EQ(state_of(c), uint32_t(ST_TIME_WAIT));
    EXPECT_EQ(state_of(s), 0xFFFFFFFFu);  // passive side freed once its FIN was acknowledged
    EXPECT_EQ(SANiiiOSend(c, nullptr, nullptr), SIO_ERR_CLOSING);

    ticks(RUDP_TIME_WAIT_TICKS - 1);
    EXPECT_EQ(state_of(c), uint32_t(ST_TIME_WAIT));
    ticks(1);
    EXPECT_EQ(state_of(c), 0xFFFFFFFFu);
    EXPECT_EQ(rec.of(c, SIO_EVENT_DISCONNECT).size(), 1u);  // event 4 only once
}

TEST_F(rudp_conn, BothSidesClosingAtOncePassThroughClosing) {
    {
        std::lock_guard<std::mutex> g(g_lines_mutex);
        g_lines.clear();
    }
    TraceSetOutputFunction(keep_line);
    SANRPCSetTraceFlag(1);
    SIO_HANDLE c = 0, s = 0;
    connect_pair(&c, &s);
    {
        SioCritsec cs;  // both FINs leave before either arrives
        ASSERT_EQ(SANiiiODisconnect(c, 0), 0);
        ASSERT_EQ(SANiiiODisconnect(s, 0), 0);
    }
    ASSERT_TRUE(wait_event(c, SIO_EVENT_DISCONNECT));
    ASSERT_TRUE(wait_event(s, SIO_EVENT_DISCONNECT));
    EXPECT_EQ(state_of(c), uint32_t(ST_TIME_WAIT));
    EXPECT_EQ(state_of(s), uint32_t(ST_TIME_WAIT));
    SANRPCSetTraceFlag(0);
    TraceSetOutputFunction(nullptr);
    EXPECT_EQ(lines_with("Client FIN-WAIT-1 ->Closing"), 1u);
    EXPECT_EQ(lines_with("Server FIN-WAIT-1 ->Closing"), 1u);
    EXPECT_EQ(lines_with("Closing    ->Time Wait"), 2u);
    ticks(RUDP_TIME_WAIT_TICKS);
    EXPECT_EQ(state_of(c), 0xFFFFFFFFu);
    EXPECT_EQ(state_of(s), 0xFFFFFFFFu);
}

TEST_F(rudp_conn, PendingConnectRefusesDisconnectAndCancelsWithClosing) {
    PacketPeer silent;
    sockaddr_in to = addr_of("127.0.0.2", silent.port);
    SIO_HANDLE c = 0;
    ASSERT_EQ(SANiiiOConnectEx(17, &to, &c, rec_callback, reinterpret_cast<void *>(7)), 0);
    PacketPeer::Pkt syn;
    ASSERT_TRUE(silent.recv(&syn));
    EXPECT_EQ(syn.h.flags, F_SYN);
    EXPECT_EQ(SANiiiODisconnect(c, 0), SIO_ERR_NOT_CONNECTED);
    EXPECT_EQ(SANiiiOCancelConnect(c), 0);
    auto ev = rec.of(c, SIO_EVENT_CONNECT);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].err, SIO_ERR_CLOSING);
    EXPECT_EQ(ev[0].tag, reinterpret_cast<void *>(7));
    EXPECT_EQ(SANiiiOCancelConnect(c), SIO_ERR_BAD_HANDLE);
    EXPECT_EQ(SANiiiOGetRudpSendBacklog(c), SIO_ERR_BAD_HANDLE);

    SIO_HANDLE a = 0, s = 0;
    connect_pair(&a, &s);
    EXPECT_EQ(SANiiiOCancelConnect(a), SIO_ERR_NOT_CANCELLABLE);
}

TEST_F(rudp_conn, PendingConnectGivesUpAfterFifteenTimeouts) {
    PacketPeer silent;
    sockaddr_in to = addr_of("127.0.0.2", silent.port);
    SIO_HANDLE c = 0;
    ASSERT_EQ(SANiiiOConnectEx(17, &to, &c, rec_callback, nullptr), 0);
    ticks(200 + 13 * 150);
    EXPECT_EQ(rec.of(c, SIO_EVENT_CONNECT).size(), 0u);
    ticks(149);
    EXPECT_EQ(rec.of(c, SIO_EVENT_CONNECT).size(), 0u);
    ticks(1);  // 2300 ticks: 46 s
    auto ev = rec.of(c, SIO_EVENT_CONNECT);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].err, SIO_ERR_TIMEOUT);
    int syns = 0;
    PacketPeer::Pkt p;
    while (silent.recv(&p, 100)) syns += p.h.flags == F_SYN;
    EXPECT_EQ(syns, 15);  // the first and 14 retransmissions
}

TEST_F(rudp_conn, DisconnectInsideDataCallbackResetsAfterItReturns) {
    SIO_HANDLE c = 0, s = 0;
    connect_pair(&c, &s);
    bool in_callback_result_seen = false;
    rec.set_hook([&](const Ev &e) {
        if (e.type == SIO_EVENT_RECV && e.h == s) {
            EXPECT_EQ(SANiiiODisconnect(s, 0), 0);
            EXPECT_NE(state_of(s), uint32_t(ST_CLOSED));  // only recorded so far
            in_callback_result_seen = true;
        }
    });
    char buf[100] = "payload";
    SIODATALIST *l = SIODATALIST_Create();
    ASSERT_EQ(SIODATALIST_AppendSegment(l, buf, sizeof(buf), 0), 0);
    ASSERT_EQ(SANiiiOSend(c, l, nullptr), 0);
    ASSERT_TRUE(wait_event(c, SIO_EVENT_DISCONNECT));
    ASSERT_TRUE(wait_event(s, SIO_EVENT_DISCONNECT));
    EXPECT_TRUE(in_callback_result_seen);
    EXPECT_EQ(rec.of(c, SIO_EVENT_DISCONNECT)[0].err, SIO_ERR_RESET);
    EXPECT_EQ(rec.of(c, SIO_EVENT_DISCONNECT)[0].called, 0);
    EXPECT_EQ(rec.of(s, SIO_EVENT_DISCONNECT)[0].called, 1);
    // The list completes exactly once, whichever came first: its acknowledgement or the reset.
    EXPECT_EQ(rec.of(c, SIO_EVENT_SEND_DONE).size(), 1u);
    SIODATALIST_Destroy(l);
}

// A callback on a receive thread, inside the critical section, reaches the socket calls while the
// transport is stopping: the stop must not hold the socket lock while it waits for that thread.
TEST_F(rudp_conn, ACallbackThatListensWhileTheTransportStopsLetsTheStopEnd) {
    SIO_HANDLE c = 0, s = 0;
    connect_pair(&c, &s);
    std::atomic<bool> in_callback{false}, hook_done{false};
    int listen_rc = 0, unlisten_rc = 0;
    rec.set_hook([&](const Ev &e) {
        if (e.type != SIO_EVENT_RECV || e.h != s) return;
        in_callback = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!rudp_transport_stopping() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        listen_rc = EnableServerPort(0);
        unlisten_rc = DisableServerPort();  // on the server's own receive thread
        hook_done = true;
    });
    char buf[100] = "payload";
    SIODATALIST *l = SIODATALIST_Create();
    ASSERT_EQ(SIODATALIST_AppendSegment(l, buf, sizeof(buf), 0), 0);
    ASSERT_EQ(SANiiiOSend(c, l, nullptr), 0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!in_callback && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(in_callback);
    std::promise<int> stopped;
    std::future<int> f = stopped.get_future();
    std::thread stopper([&] { stopped.set_value(ShutdownTransport()); });
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the transport's stop and the callback wait for each other";
        std::fflush(nullptr);
        std::_Exit(1);  // both threads are stuck for good
    }
    stopper.join();
    EXPECT_EQ(f.get(), 0);
    EXPECT_TRUE(hook_done);
    EXPECT_EQ(listen_rc, -ESHUTDOWN);
    EXPECT_EQ(unlisten_rc, -22);
    EXPECT_EQ(rudp_server_port(), 0);
    EXPECT_EQ(rudp_client_port(), 0);
    rec.set_hook(nullptr);
    SIODATALIST_Destroy(l);
}

TEST_F(rudp_conn, HeldPacketBlocksShutdownAndDelaysTheDisconnectEvent) {
    SIO_HANDLE c = 0, s = 0;
    connect_pair(&c, &s);
    rec.set_auto_free(false);
    char buf[10] = {};
    SIODATALIST *l = SIODATALIST_Create();
    SIODATALIST_AppendSegment(l, buf, sizeof(buf), 0);
    ASSERT_EQ(SANiiiOSend(c, l, nullptr), 0);
    ASSERT_TRUE(wait_event(s, SIO_EVENT_RECV));
    SIODATALIST *held = rec.of(s, SIO_EVENT_RECV)[0].list;
    EXPECT_EQ(SANiiiOShutdown(), SIO_ERR_BUFFERS_HELD);

    ASSERT_EQ(SANiiiODisconnectWait(c, 1, 20), 0);  // freed as soon as its reset left
    ASSERT_TRUE(wait_event(s, SIO_EVENT_RECV, 2));  // the peer's reset: "gone while held"
    auto r = rec.of(s, SIO_EVENT_RECV)[1];
    EXPECT_EQ(r.err, SIO_ERR_CLOSING);
    EXPECT_EQ(r.list, nullptr);
    EXPECT_EQ(rec.of(s, SIO_EVENT_DISCONNECT).size(), 0u);
    SANiiiOFreeRecvBuffer(held);
    ASSERT_EQ(rec.of(s, SIO_EVENT_DISCONNECT).size(), 1u);
    EXPECT_EQ(rec.of(s, SIO_EVENT_DISCONNECT)[0].err, SIO_ERR_RESET);
    EXPECT_EQ(SANiiiOShutdown(), 0);
    started = false;
    SIODATALIST_Destroy(l);
}

TEST_F(rudp_conn, ListenerTableAndEntryPointsOutsideTheirLife) {
    EXPECT_EQ(SANiiiOInit(), SIO_ERR_ALREADY_INIT);
    EXPECT_EQ(SANiiiOListenEx(17, port, rec_callback), SIO_ERR_PORT_LISTENED);
    EXPECT_EQ(SANiiiOListenEx(17, uint16_t(port + 1), rec_callback), SIO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(SANiiiOListenEx(6, uint16_t(port + 1), rec_callback), SIO_ERR_NOT_SUPPORTED);
    EXPECT_EQ(SANiiiOStopListeningEx(17, uint16_t(port + 1)), SIO_ERR_NOT_SUPPORTED);
    SIO_HANDLE c = 0, s = 0;
    connect_pair(&c, &s);
    EXPECT_EQ(SANiiiOStopListening(port), 0);  // resets the port's connection
    ASSERT_TRUE(wait_event(c, SIO_EVENT_DISCONNECT));
    EXPECT_EQ(rec.of(c, SIO_EVENT_DISCONNECT)[0].err, SIO_ERR_RESET);
    EXPECT_EQ(DisableServerPort(), -22);
    EXPECT_EQ(SANiiiOGetListenPort(), 0);
    EXPECT_EQ(SANiiiOSetRecvMode(c, 0), SIO_ERR_BAD_HANDLE);

    ASSERT_EQ(SANiiiOShutdown(), 0);
    started = false;
    EXPECT_EQ(SANiiiOShutdown(), SIO_ERR_NOT_INIT);
    sockaddr_in to = addr_of("127.0.0.2", port);
    EXPECT_EQ(SANiiiOConnectEx(17, &to, &c, rec_callback, nullptr), SIO_ERR_NOT_INIT);
    EXPECT_EQ(SANiiiOListenEx(17, 0, rec_callback), SIO_ERR_NOT_INIT);
}

TEST_F(rudp_conn, BindAddressSettingIsCheckedAndUsed) {
    ASSERT_EQ(SANiiiOShutdown(), 0);
    started = false;
    setenv("BVBINDADDR", "not-an-address", 1);
    EXPECT_EQ(SANiiiOInit(), -22);
    setenv("BVBINDADDR", "127.0.0.3", 1);
    ASSERT_EQ(SANiiiOInit(), 0);
    started = true;
    unsetenv("BVBINDADDR");
    ASSERT_EQ(SANiiiOListenEx(17, 0, rec_callback), 0);
    port = SANiiiOGetListenPort();
    PacketPeer other("127.0.0.2");
    sockaddr_in to = addr_of("127.0.0.2", other.port);
    SIO_HANDLE c = 0;
    ASSERT_EQ(SANiiiOConnectEx(17, &to, &c, rec_callback, nullptr), 0);
    PacketPeer::Pkt syn;
    ASSERT_TRUE(other.recv(&syn));
    EXPECT_EQ(ntohl(syn.from.sin_addr.s_addr), 0x7F000003u);  // the client socket takes the address too
    // Stopping wakes the threads on the bound address, not on 127.0.0.1.
    EXPECT_EQ(SANiiiOStopListening(port), 0);
}

// Initial sequence numbers and channels come from the random source: neither side's numbers follow a
// step or share their high bits, as numbers from a counter or a clock would.
TEST_F(rudp_conn, InitialNumbersAndChannelsAreDrawnAtRandom) {
    constexpr int kN = 8;
    auto unrelated = [](const std::vector<uint32_t> &v, int high_shift) {
        std::set<uint32_t> steps, highs;
        for (size_t i = 0; i < v.size(); ++i) {
            highs.insert(v[i] >> high_shift);
            if (i) steps.insert(v[i] - v[i - 1]);
        }
        return steps.size() > 1 && highs.size() > 1;
    };
    // Connecting side: the SYNs of connections opened in a row.
    PacketPeer peer;
    sockaddr_in to = addr_of("127.0.0.2", peer.port);
    std::vector<uint32_t> isns, channels, accept_isns;
    std::set<uint32_t> distinct;
    for (int i = 0; i < kN; ++i) {
        SIO_HANDLE h = 0;
        ASSERT_EQ(SANiiiOConnectEx(17, &to, &h, rec_callback, nullptr), 0);
        PacketPeer::Pkt p;
        ASSERT_TRUE(peer.recv(&p));
        ASSERT_EQ(p.h.flags, F_SYN);
        isns.push_back(p.h.seq);
        channels.push_back(p.h.channel);
        distinct.insert(p.h.channel);
        EXPECT_NE(p.h.channel, 0);
        ASSERT_EQ(SANiiiOCancelConnect(h), 0);
    }
    EXPECT_TRUE(unrelated(isns, 24)) << ::testing::PrintToString(isns);
    EXPECT_TRUE(unrelated(channels, 8)) << ::testing::PrintToString(channels);
    EXPECT_EQ(distinct.size(), size_t(kN));
    // Accepting side: the SYN-ACKs to requests that arrive in a row.
    sockaddr_in srv = addr_of("127.0.0.2", port);
    for (int i = 0; i < kN; ++i) {
        peer.send(srv, F_SYN, uint16_t(0x100 + i), 1000, 0, 64);
        PacketPeer::Pkt p;
        ASSERT_TRUE(peer.recv(&p));
        ASSERT_EQ(p.h.flags, F_SYN | F_ACK);
        accept_isns.push_back(p.h.seq);
    }
    EXPECT_TRUE(unrelated(accept_isns, 24)) << ::testing::PrintToString(accept_isns);
}

// A flood of connection requests from a raw sender: the half-open control blocks stop at the bound,
// the rest are refused with resets and counted, memory stays where the bound put it, the refusals are
// logged once a second; once the flood's blocks give up, a real connection carries data.
TEST_F(rudp_conn, ConnectionRequestFloodStaysAtTheBound) {
    {
        std::lock_guard<std::mutex> g(g_lines_mutex);
        g_lines.clear();
    }
    TraceSetOutputFunction(keep_line);
    SANRPCSetTraceFlag(1);
    // Handshakes give up after a few ticks: one tick as round-trip base, 100 ms as the limit.
    RUDP_PARAMS quick{RUDP_KEEP, RUDP_KEEP, RUDP_KEEP, RUDP_KEEP, 20, 100};
    SANiiiOSetRudpParams(&quick);
    constexpr uint32_t kBound = 256, kFlood = 5000;
    PacketPeer flood;
    sockaddr_in to = addr_of("127.0.0.2", port);
    // Sent in steps that the receive thread takes in full, so that the socket buffer drops none.
    auto wait_received = [&](uint32_t n) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (stats().nPktRcv < n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_GE(stats().nPktRcv, n);
    };
    auto send_flood = [&](uint32_t first_channel) {
        const uint32_t rcv0 = stats().nPktRcv;
        for (uint32_t i = 0; i < kFlood; ++i) {
            flood.send(to, F_SYN, uint16_t(first_channel + i), 77 * i, 0, 64);
            if (i % 100 == 99) wait_received(rcv0 + i + 1);
        }
        wait_received(rcv0 + kFlood);
    };
    auto blocks = [&] {
        uint32_t n = 0;
        RUDP_NETSTAT st{};
        st.Handle = 0xFFFFFFFFu;
        while (SANiiiOGetNextRudpConnection(&st)) ++n;
        return n;
    };
    auto pool_pages = [] {
        SioCritsec cs;
        return std::make_pair(g_rudp.tcb_pool->in_use_items, g_rudp.tcb_pool->cur_pages);
    };
    send_flood(1);
    EXPECT_EQ(blocks(), kBound);
    EXPECT_EQ(stats().nPktDropMem, kFlood - kBound);
    const auto after_first = pool_pages();
    EXPECT_EQ(after_first.first, kBound);
    // A second flood changes nothing: the count, the pool and its pages stay.
    send_flood(kFlood + 1);
    EXPECT_EQ(blocks(), kBound);
    EXPECT_EQ(stats().nPktDropMem, 2 * kFlood - kBound);
    EXPECT_EQ(pool_pages(), after_first);
    // Meanwhile a request from elsewhere is refused at once, with a reset.
    PacketPeer other;
    other.send(to, F_SYN, 0x7777, 900, 0, 64);
    PacketPeer::Pkt p;
    ASSERT_TRUE(other.recv(&p));
    EXPECT_EQ(p.h.flags, F_RST | F_ACK);
    EXPECT_EQ(p.h.ack, 901u);
    // The clock has not moved: one refusal line so far; the next second brings the rest.
    EXPECT_EQ(lines_with("Refused"), 1u);
    ticks(50);
    EXPECT_EQ(lines_with("Refused"), 2u);
    // The flood's blocks give up; then a real connection opens and carries a list both ways.
    ticks(20);
    EXPECT_EQ(blocks(), 0u);
    SIO_HANDLE c = 0, s = 0;
    connect_pair(&c, &s);
    std::vector<uint8_t> buf(20000, 9);
    SIODATALIST *l = SIODATALIST_Create();
    SIODATALIST_AppendSegment(l, buf.data(), uint32_t(buf.size()), 0);
    ASSERT_EQ(SANiiiOSend(c, l, nullptr), 0);
    ASSERT_TRUE(wait_event(c, SIO_EVENT_SEND_DONE));
    EXPECT_EQ(rec.of(c, SIO_EVENT_SEND_DONE)[0].err, 0);
    uint32_t got = 0;
    for (const Ev &e : rec.of(s, SIO_EVENT_RECV)) got += e.len;
    EXPECT_EQ(got, 20000u);
    SANiiiODisconnect(c, 1);
    SIODATALIST_Destroy(l);
    TraceSetOutputFunction(nullptr);
    SANRPCSetTraceFlag(0);
}

// The bounds are settings: a lower half-open bound takes effect at once, and the total bound also
// stops connects of our own.
TEST_F(rudp_conn, ControlBlockBoundsAreSettings) {
    SANiiiOSetRudpLimits(2, 3);
    PacketPeer flood;
    sockaddr_in to = addr_of("127.0.0.2", port);
    std::vector<uint8_t> answers;
    for (uint16_t ch = 1; ch <= 3; ++ch) {
        flood.send(to, F_SYN, ch, 10 * ch, 0, 64);
        PacketPeer::Pkt p;
        ASSERT_TRUE(flood.recv(&p));
        answers.push_back(p.h.flags);
    }
    EXPECT_EQ(answers, (std::vector<uint8_t>{F_SYN | F_ACK, F_SYN | F_ACK, F_RST | F_ACK}));
    EXPECT_EQ(stats().nPktDropMem, 1u);
    PacketPeer peer;
    sockaddr_in out = addr_of("127.0.0.2", peer.port);
    SIO_HANDLE h = 0;
    ASSERT_EQ(SANiiiOConnectEx(17, &out, &h, rec_callback, nullptr), 0);  // the third block
    SIO_HANDLE h2 = 0;
    EXPECT_EQ(SANiiiOConnectEx(17, &out, &h2, rec_callback, nullptr), SIO_ERR_NO_TCB);
    EXPECT_EQ(SANiiiOCancelConnect(h), 0);
}

}  // namespace
