// The data path against a peer driven by hand (cutting, acknowledgement policy, fast retransmit), the
// timeout arithmetic, and the statistics and status calls.
#include <algorithm>
#include <numeric>

#include "rudp_test_util.h"

namespace {

using rudp_data = RudpFixture;

// The peer opens a connection to our listener: answers the server handle and the server's first number.
struct PeerClient {
    PacketPeer peer;
    // The transport's listening address, set by open() and used for everything the peer sends
    // afterwards.
    sockaddr_in to;
    // Sequence numbers count packets, not bytes. A SYN takes one number, so with isn 1000 the
    // first data packet is 1001, whatever its size.
    uint32_t isn = 1000, server_isn = 0;
    static constexpr uint16_t kChannel = 0x1234;

    // Plays the client's side of the three-way handshake. The reply must carry exactly SYN and ACK
    // and acknowledge isn + 1; anything else, or silence, answers false. The server's number has
    // to be stored before the closing ACK is built, because that ACK and all later data
    // acknowledge server_isn + 1.
    bool open(uint16_t port) {
        to = addr_of("127.0.0.2", port);
        peer.send(to, F_SYN, kChannel, isn, 0, 64);
        PacketPeer::Pkt p;
        if (!peer.recv(&p) || p.h.flags != (F_SYN | F_ACK) || p.h.ack != isn + 1) return false;
        server_isn = p.h.seq;
        peer.send(to, F_ACK, kChannel, isn + 1, server_isn + 1, 64);
        return true;
    }
    // The caller picks the sequence number, so a test can leave holes or send out of order. The
    // acknowledgement stays at server_isn + 1, since the transport sends this peer no data.
    // Further flags such as F_MF come in through extra.
    void data(uint32_t seq, size_t n, uint8_t extra = 0) {
        peer.send(to, F_DAT | F_ACK | extra, kChannel, seq, server_isn + 1, 64,
                  std::vector<uint8_t>(n, 0x5A));
    }
};

// Rests on the default tuning: MaxCumulativeAck 8 and CumulativeAckTimeout 30 ticks, which at 20
// ms a tick make the 600 ms.
TEST_F(rudp_data, EightPacketsGetOneAcknowledgementAndASingleOneWaitsSixHundredMs) {
    PeerClient pc;
    ASSERT_TRUE(pc.open(port));
    PacketPeer::Pkt p;
    // Seven packets, 1001 to 1007, stay one below the limit of eight, so the transport must keep
    // silent.
    for (uint32_t i = 0; i < 7; ++i) pc.data(pc.isn + 1 + i, 100);
    EXPECT_FALSE(pc.peer.recv(&p, 150));
    pc.data(pc.isn + 8, 100);
    ASSERT_TRUE(pc.peer.recv(&p));
    EXPECT_EQ(p.h.flags, F_ACK);
    // An acknowledgement names the next number expected: after 1001 to 1008 it is 1009.
    EXPECT_EQ(p.h.ack, pc.isn + 9);
    // The length field counts the 16-byte header too, so 16 means that no data rides along.
    EXPECT_EQ(p.h.length, 16);
    EXPECT_FALSE(pc.peer.recv(&p, 100));

    // The ninth packet starts a new count of one, so only the timer can bring its acknowledgement.
    pc.data(pc.isn + 9, 100);
    EXPECT_FALSE(pc.peer.recv(&p, 100));
    // Time moves only by the ticks given here. After 29 of them the acknowledgement is still one
    // tick short of due; the next single tick must release it.
    ticks(29);
    EXPECT_FALSE(pc.peer.recv(&p, 50));
    ticks(1);
    ASSERT_TRUE(pc.peer.recv(&p));
    EXPECT_EQ(p.h.ack, pc.isn + 10);
    EXPECT_EQ(rec.count(SIO_EVENT_RECV), 9u);
}

TEST_F(rudp_data, MissingPacketBringsADuplicateAcknowledgementForEveryLaterOne) {
    PeerClient pc;
    ASSERT_TRUE(pc.open(port));
    PacketPeer::Pkt p;
    // Number isn + 1 is left out, so each of the three packets lies beyond the hole and must at
    // once bring an acknowledgement that still asks for isn + 1.
    for (uint32_t i = 2; i <= 4; ++i) {
        pc.data(pc.isn + i, 10);
        ASSERT_TRUE(pc.peer.recv(&p));
        EXPECT_EQ(p.h.ack, pc.isn + 1);
    }
    // Data is delivered strictly in order: the three early packets are held back until the hole
    // closes.
    EXPECT_EQ(rec.count(SIO_EVENT_RECV), 0u);
    pc.data(pc.isn + 1, 10);  // the hole filled: everything delivered and acknowledged at once
    ASSERT_TRUE(pc.peer.recv(&p));
    EXPECT_EQ(p.h.ack, pc.isn + 5);
    EXPECT_EQ(rec.count(SIO_EVENT_RECV), 4u);
    // Only the three early packets count as out of order; the one that fills the hole is the
    // expected number.
    EXPECT_EQ(stats().nOutOfOrder, 3u);
    // The more-flag asks for an acknowledgement now.
    pc.data(pc.isn + 5, 10, F_MF);
    // No tick has passed and this is a single packet, so without the flag nothing would arrive
    // here yet.
    ASSERT_TRUE(pc.peer.recv(&p));
    EXPECT_EQ(p.h.ack, pc.isn + 6);
}

// The transport connects to the peer, which answers the handshake.
struct PeerServer {
    PacketPeer peer;
    // client_isn is learnt from the SYN. The numbers of the transport's data packets are checked
    // relative to it, the first being client_isn + 1.
    uint32_t client_isn = 0, isn = 77000;
    sockaddr_in client{};
    uint16_t channel = 0;
    // Starts the connect and answers it by hand. The SYN is also where the peer learns the address
    // to answer and the channel to echo. The window given here is what the transport may have
    // outstanding towards this peer, so a test that wants a burst must pass one large enough.
    bool accept(SIO_HANDLE *h, uint16_t window = 1024) {
        sockaddr_in to = addr_of("127.0.0.2", peer.port);
        if (SANiiiOConnectEx(17, &to, h, rec_callback, nullptr) != 0) return false;
        PacketPeer::Pkt p;
        if (!peer.recv(&p) || p.h.flags != F_SYN) return false;
        client_isn = p.h.seq;
        client = p.from;
        channel = p.h.channel;
        peer.send(client, F_SYN | F_ACK, channel, isn, client_isn + 1, window);
        // The transport's closing ACK is consumed here, so the next datagram a test receives is
        // one it caused itself.
        return peer.recv(&p) && p.h.flags == F_ACK && p.h.ack == isn + 1;
    }
    // Acknowledges all packets below a. The peer never sends data, so its own number stays at isn
    // + 1, and calling this twice with the same a makes a duplicate acknowledgement.
    void ack(uint32_t a, uint16_t window = 1024) { peer.send(client, F_ACK, channel, isn + 1, a, window); }
};

// The expected pieces follow from the limit: 20000 = 2 * 8940 + 2120. With 9000 asked for, the
// 16-byte header has to fit the 9000-byte buffer as well, which leaves 8984, and 20000 = 2 * 8984
// + 2032. A list of exactly 8940 gives one packet and no empty second one.
TEST_F(rudp_data, ListsAreCutAtMaxPacketData) {
    struct Case {
        uint32_t max_packet_data, size;
        std::vector<uint32_t> pieces;
    } cases[] = {
        {8940, 20000, {8940, 8940, 2120}},
        {9000, 20000, {8984, 8984, 2032}},  // larger than a datagram buffer holds: clamped
        {8940, 8940, {8940}},
    };
    std::vector<uint8_t> buf(20000);
    // The values wrap every 256 bytes, and neither 8940 nor 8984 is a multiple of 256, so a piece
    // taken from the wrong offset does not match.
    std::iota(buf.begin(), buf.end(), 0);
    for (const Case &c : cases) {
        // A control block has a MaxPacketData of its own, so the tuning is changed before the
        // connection is opened.
        RUDP_PARAMS p{c.max_packet_data, RUDP_KEEP, RUDP_KEEP, RUDP_KEEP, RUDP_KEEP, RUDP_KEEP};
        SANiiiOSetRudpParams(&p);
        PeerServer ps;
        SIO_HANDLE h = 0;
        ASSERT_TRUE(ps.accept(&h));
        SIODATALIST *l = SIODATALIST_Create();
        SIODATALIST_AppendSegment(l, buf.data(), c.size, 0);
        {
            // The critical section spans both calls, so no other thread changes the connection
            // between queueing the list and reading its backlog, which counts packets rather than
            // bytes.
            SioCritsec cs;
            ASSERT_EQ(SANiiiOSend(h, l, nullptr), 0);
            EXPECT_EQ(SANiiiOGetRudpSendBacklog(h), int(c.pieces.size()));
        }
        uint32_t off = 0;
        // Nothing is acknowledged until all the pieces are in, so up to three packets must go out
        // on the initial congestion window.
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            PacketPeer::Pkt p;
            ASSERT_TRUE(ps.peer.recv(&p));
            EXPECT_EQ(p.h.seq, ps.client_isn + 1 + i);
            EXPECT_TRUE(p.h.flags & F_DAT);
            ASSERT_EQ(p.data.size(), c.pieces[i]);
            EXPECT_EQ(p.h.length, 16 + c.pieces[i]);
            EXPECT_TRUE(std::equal(p.data.begin(), p.data.end(), buf.begin() + off));
            off += c.pieces[i];
        }
        // Sending is not completion: the list stays with the transport until its last packet is
        // acknowledged.
        EXPECT_EQ(rec.of(h, SIO_EVENT_SEND_DONE).size(), 0u);
        ps.ack(ps.client_isn + 1 + uint32_t(c.pieces.size()));
        ASSERT_TRUE(wait_event(h, SIO_EVENT_SEND_DONE));
        EXPECT_EQ(rec.of(h, SIO_EVENT_SEND_DONE)[0].err, 0);
        EXPECT_EQ(SANiiiOGetRudpSendBacklog(h), 0);
        ASSERT_EQ(SANiiiODisconnect(h, 1), 0);
        // The transport keeps its link and reference count inside the list itself, so the list may
        // be destroyed only once its completion has been seen.
        SIODATALIST_Destroy(l);
    }
}

// A burst larger than a send batch (and than one GSO send's segments) leaves as the datagrams it is
// made of: one per packet, each its own size, in order, nothing merged, cut or lost.
TEST_F(rudp_data, ABurstBeyondOneBatchArrivesAsItsOwnDatagramsInOrder) {
    constexpr uint32_t kData = 500, kPackets = 100, kLast = 120;
    RUDP_PARAMS p{kData, RUDP_KEEP, RUDP_KEEP, RUDP_KEEP, RUDP_KEEP, RUDP_KEEP};
    SANiiiOSetRudpParams(&p);
    PeerServer ps;
    SIO_HANDLE h = 0;
    // The peer's window of 110 leaves room for all 100 packets, so it cannot split the burst.
    ASSERT_TRUE(ps.accept(&h, kPackets + 10));
    std::vector<uint8_t> buf((kPackets - 1) * kData + kLast);
    std::iota(buf.begin(), buf.end(), 0);
    SIODATALIST *l = SIODATALIST_Create();
    SIODATALIST_AppendSegment(l, buf.data(), uint32_t(buf.size()), 0);
    {
        // cwnd belongs to the control block and may be touched only under the critical section.
        // Raised to 110 before the send, it holds back none of the 100 packets.
        SioCritsec cs;
        rudp_find_tcb(h, false)->cwnd = kPackets + 10;  // the whole list in one burst
        ASSERT_EQ(SANiiiOSend(h, l, nullptr), 0);
    }
    uint32_t off = 0;
    for (uint32_t i = 0; i < kPackets; ++i) {
        PacketPeer::Pkt pk;
        ASSERT_TRUE(ps.peer.recv(&pk)) << "packet " << i;
        EXPECT_EQ(pk.h.seq, ps.client_isn + 1 + i);
        // The list is 99 * 500 + 120 = 49620 bytes, so just the hundredth packet is short.
        const uint32_t want = i + 1 == kPackets ? kLast : kData;
        ASSERT_EQ(pk.data.size(), want) << "packet " << i;
        EXPECT_EQ(pk.h.length, 16 + want);
        EXPECT_TRUE(std::equal(pk.data.begin(), pk.data.end(), buf.begin() + off)) << "packet " << i;
        off += want;
    }
    ps.ack(ps.client_isn + 1 + kPackets);
    ASSERT_TRUE(wait_event(h, SIO_EVENT_SEND_DONE));
    EXPECT_EQ(rec.of(h, SIO_EVENT_SEND_DONE)[0].err, 0);
    // Shows that the packets received above were first transmissions: a lost one replaced by a
    // resend would raise this count.
    EXPECT_EQ(stats().nRetransmit, 0u);
    ASSERT_EQ(SANiiiODisconnect(h, 1), 0);
    SIODATALIST_Destroy(l);
}

// The more-flag asks for an acknowledgement at once on the packet that empties the queue, and on every
// data packet until a round trip has been measured; other packets go without it.
TEST_F(rudp_data, MoreFlagOnTheLastPacketOfTheQueueAndBeforeTheFirstEstimate) {
    PeerServer ps;
    SIO_HANDLE h = 0;
    ASSERT_TRUE(ps.accept(&h));
    // Walks the connections until h turns up. The answer -2 means that h was not found, which
    // keeps it apart from -1, the value for a connection without an estimate.
    auto rtt = [&] {
        RUDP_NETSTAT st{};
        st.Handle = 0xFFFFFFFFu;
        while (SANiiiOGetNextRudpConnection(&st) && st.Handle != h) {
        }
        return st.Handle == h ? st.rtt : -2;
    };
    // The handshake alone gives no estimate, so the first list below goes out while the round trip
    // is unknown.
    EXPECT_EQ(rtt(), -1);
    std::vector<uint8_t> buf(2 * 8940, 7);
    struct Step {
        uint32_t bytes;
        std::vector<uint8_t> flags;  // of each data packet
    } steps[] = {
        {2 * 8940, {F_DAT | F_ACK | F_MF, F_DAT | F_ACK | F_MF}},  // no estimate yet; the second drains
        {100, {F_DAT | F_ACK | F_MF}},                              // drains
        {2 * 8940, {F_DAT | F_ACK, F_DAT | F_ACK | F_MF}},          // estimate known: only the last
    };
    uint32_t next = ps.client_isn + 1;
    // Kept until the end, and its size doubles as the number of completions to wait for, since the
    // recorder keeps the events of earlier lists.
    std::vector<SIODATALIST *> lists;
    for (const Step &st : steps) {
        SIODATALIST *l = SIODATALIST_Create();
        SIODATALIST_AppendSegment(l, buf.data(), st.bytes, 0);
        lists.push_back(l);
        ASSERT_EQ(SANiiiOSend(h, l, nullptr), 0);
        for (uint8_t want : st.flags) {
            PacketPeer::Pkt p;
            ASSERT_TRUE(ps.peer.recv(&p));
            EXPECT_EQ(p.h.seq, next);
            EXPECT_EQ(p.h.flags, want) << "packet " << p.h.seq - ps.client_isn;
            ++next;
        }
        // One cumulative acknowledgement covers the whole step. It must come before the next step,
        // because the third one expects a known round trip and an empty queue.
        ps.ack(next);
        ASSERT_TRUE(wait_event(h, SIO_EVENT_SEND_DONE, lists.size()));
        EXPECT_GE(rtt(), 0);  // the acknowledgement one past the first packet timed it
    }
    SANiiiODisconnect(h, 1);
    for (SIODATALIST *l : lists) SIODATALIST_Destroy(l);
}

// Between two transports the last packet of a list is acknowledged at once: with the clock standing
// still (no acknowledgement timer, no retransmission) every list completes, first and later ones.
TEST_F(rudp_data, ListsCompleteWithoutTheAcknowledgementTimer) {
    SIO_HANDLE c = 0, srv = 0;
    connect_pair(&c, &srv);
    // 20000 bytes make three packets, fewer than the eight that force an acknowledgement by count.
    // With no ticks given, only the more-flag on the last packet can complete the list.
    std::vector<uint8_t> buf(20000, 3);
    std::vector<SIODATALIST *> lists;
    for (size_t n = 1; n <= 3; ++n) {
        SIODATALIST *l = SIODATALIST_Create();
        SIODATALIST_AppendSegment(l, buf.data(), uint32_t(buf.size()), 0);
        lists.push_back(l);
        ASSERT_EQ(SANiiiOSend(c, l, nullptr), 0);
        // Each list is completed before the next is sent, so the later ones run with a round trip
        // already measured.
        ASSERT_TRUE(wait_event(c, SIO_EVENT_SEND_DONE, n, 3000)) << "list " << n;
    }
    for (const Ev &e : rec.of(c, SIO_EVENT_SEND_DONE)) EXPECT_EQ(e.err, 0);
    EXPECT_EQ(stats().nRetransmit, 0u);
    ASSERT_EQ(SANiiiODisconnect(c, 1), 0);
    ASSERT_TRUE(wait_event(c, SIO_EVENT_DISCONNECT));
    for (SIODATALIST *l : lists) SIODATALIST_Destroy(l);
}

// A window larger than the socket's receive buffer holds is cut to what fits, and the cut window is
// the one the receiver enforces.
TEST_F(rudp_data, ReceiveWindowIsCutToTheSocketBuffer) {
    RUDP_PARAMS big{RUDP_KEEP, RUDP_KEEP, RUDP_KEEP, 32767, RUDP_KEEP, RUDP_KEEP};
    SANiiiOSetRudpParams(&big);
    // The handshake is done by hand here because PeerClient does not keep the window from the SYN
    // and ACK reply.
    PacketPeer peer;
    sockaddr_in to = addr_of("127.0.0.2", port);
    const uint32_t isn = 5000;
    peer.send(to, F_SYN, 0x4321, isn, 0, 64);
    PacketPeer::Pkt p;
    ASSERT_TRUE(peer.recv(&p));
    ASSERT_EQ(p.h.flags, F_SYN | F_ACK);
    const uint32_t w = p.h.window;
    // How much fits depends on the buffer the kernel grants, so only bounds are checked: some
    // room, but less than the 32767 asked for.
    EXPECT_GT(w, 0u);
    EXPECT_LT(w, 32767u);
    // Acceptable numbers run from nxt to nxt + w - 1. With a window of 100, for example, that is
    // 5001 to 5100, and 5101 is refused.
    const uint32_t srv = p.h.seq, nxt = isn + 1;
    peer.send(to, F_ACK, 0x4321, nxt, srv + 1, 64);
    const uint32_t ooo = stats().nOutOfOrder;
    // Just past the window: not acceptable, acknowledged and dropped.
    peer.send(to, F_DAT | F_ACK, 0x4321, nxt + w, srv + 1, 64, {1});
    ASSERT_TRUE(peer.recv(&p));
    EXPECT_EQ(p.h.ack, nxt);
    // Both packets bring the same acknowledgement, so this counter is what tells a dropped packet
    // from a kept one.
    EXPECT_EQ(stats().nOutOfOrder, ooo);
    // The window's last number: kept for later, out of order.
    peer.send(to, F_DAT | F_ACK, 0x4321, nxt + w - 1, srv + 1, 64, {2});
    ASSERT_TRUE(peer.recv(&p));
    EXPECT_EQ(p.h.ack, nxt);
    EXPECT_EQ(stats().nOutOfOrder, ooo + 1);
}

TEST_F(rudp_data, FourthDuplicateAcknowledgementRetransmitsWithCwndOne) {
    PeerServer ps;
    SIO_HANDLE h = 0;
    ASSERT_TRUE(ps.accept(&h));
    std::vector<uint8_t> buf(20 * 8940, 1);
    SIODATALIST *l = SIODATALIST_Create();
    SIODATALIST_AppendSegment(l, buf.data(), uint32_t(buf.size()), 0);
    ASSERT_EQ(SANiiiOSend(h, l, nullptr), 0);
    const uint32_t first = ps.client_isn + 1;
    PacketPeer::Pkt p;
    uint32_t highest = 0;
    // Packets 1 and 2 acknowledged; 3 is lost; the rest drain.
    while (ps.peer.recv(&p, 150)) {
        // Bare acknowledgements, which the transport may also send, say nothing about how far the
        // data got.
        if (!(p.h.flags & F_DAT)) continue;
        highest = std::max(highest, p.h.seq);
        // Packets from the third on are never acknowledged. The loop ends after 150 ms of silence,
        // when the congestion window is full or the list is used up; no ticks pass, so no timeout
        // resends anything meanwhile.
        if (p.h.seq == first || p.h.seq == first + 1) ps.ack(p.h.seq + 1);
    }
    // At least packets 3 to 6 must be in flight, or the duplicates sent below would not be
    // plausible answers to later packets.
    ASSERT_GE(highest, first + 5);
    // Counts the packets from the lost one to the highest sent. With highest at first + 5 that is
    // first + 6 - (first + 2) = 4.
    const uint32_t flight = highest + 1 - (first + 2);
    // The loop above already sent this acknowledgement once, so these three are duplicates one to
    // three and must cause nothing.
    for (int i = 0; i < 3; ++i) ps.ack(first + 2);
    EXPECT_FALSE(ps.peer.recv(&p, 100));
    ps.ack(first + 2);
    ASSERT_TRUE(ps.peer.recv(&p));
    EXPECT_EQ(p.h.seq, first + 2);
    EXPECT_EQ(p.data.size(), 8940u);
    RUDP_NETSTAT st{};
    st.Handle = 0xFFFFFFFFu;
    while (SANiiiOGetNextRudpConnection(&st) && st.Handle != h) {
    }
    ASSERT_EQ(st.Handle, h);
    EXPECT_EQ(st.cwnd, 1u);
    // Three quarters of the flight, each part rounded down, and never below 2: a flight of 4 gives
    // 2 + 1 = 3, a flight of 7 gives 3 + 1 = 4.
    EXPECT_EQ(st.ssthresh, std::max(flight / 2 + flight / 4, 2u));
    EXPECT_GE(stats().nRetransmit, 1u);
    SANiiiODisconnect(h, 1);
    SIODATALIST_Destroy(l);
}

TEST_F(rudp_data, MssOptionHonouredOnlyBeforeQueuedDataWentOut) {
    struct Case {
        uint16_t mss;
        uint32_t expect;
    } cases[] = {{512, 8940}, {4000, 4000}, {9000, 8940}};
    std::vector<uint8_t> buf(10000, 3);
    for (const Case &c : cases) {
        PeerServer ps;
        SIO_HANDLE h = 0;
        sockaddr_in to = addr_of("127.0.0.2", ps.peer.port);
        // PeerServer::accept runs the handshake in one go; here the list has to be queued between
        // the SYN and its answer.
        ASSERT_EQ(SANiiiOConnectEx(17, &to, &h, rec_callback, nullptr), 0);
        PacketPeer::Pkt p;
        ASSERT_TRUE(ps.peer.recv(&p));
        SIODATALIST *l = SIODATALIST_Create();
        SIODATALIST_AppendSegment(l, buf.data(), uint32_t(buf.size()), 0);
        ASSERT_EQ(SANiiiOSend(h, l, nullptr), 0);  // queued before the handshake ends
        // The option has the TCP layout: kind 2, length 4, then the value in big-endian order. For
        // 4000, which is 0x0FA0, the last two bytes are 0x0F and 0xA0.
        ps.peer.send(p.from, F_SYN | F_ACK, p.h.channel, ps.isn, p.h.seq + 1, 1024,
                     {2, 4, uint8_t(c.mss >> 8), uint8_t(c.mss)});
        ASSERT_TRUE(ps.peer.recv(&p));
        // The first datagram after the handshake answer already carries data, so no bare ACK goes
        // out ahead of the queued list.
        EXPECT_TRUE(p.h.flags & F_DAT);
        EXPECT_EQ(p.data.size(), c.expect) << c.mss;
        SANiiiODisconnect(h, 1);
        ps.peer.recv(&p, 50);
        SIODATALIST_Destroy(l);
    }
}

TEST_F(rudp_data, GatherStartsInsideAnElementAndTakesAtMostNineteenPieces) {
    PacketPeer peer;
    const sockaddr_in to = addr_of("127.0.0.2", peer.port);
    char seg[20][4];
    SIODATALIST *l = SIODATALIST_Create();
    for (int i = 0; i < 20; ++i) {
        // Each element is filled with one letter of its own, 'a' to 't', so the received bytes
        // show which elements were taken.
        for (int k = 0; k < 4; ++k) seg[i][k] = char('a' + i);
        SIODATALIST_AppendSegment(l, seg[i], 4, 0);
    }
    const uint8_t hdr[16] = {1};
    // AsyncPacketSendTo belongs to the transport's inner calls, which expect the critical section
    // to be held.
    SioCritsec cs;
    // From byte 2 of the first element: 2 + 18 * 4 = 74 bytes in 19 pieces.
    EXPECT_EQ(AsyncPacketSendTo(rudp_client_port(), &to, hdr, 16, l, 2, 74, nullptr, 0), 0);
    // One byte more reaches into the twentieth element, a piece too many, so the call fails
    // instead of sending a shortened datagram.
    EXPECT_EQ(AsyncPacketSendTo(rudp_client_port(), &to, hdr, 16, l, 2, 75, nullptr, 0), -22);
    // The list holds 80 bytes, so offset 80 is its end and not even one byte is left to take.
    EXPECT_EQ(AsyncPacketSendTo(rudp_client_port(), &to, hdr, 16, l, 80, 1, nullptr, 0), -22);
    // Only the port is wrong here: the transport has no socket on port 4, and a null list with
    // length 0 asks for no data.
    EXPECT_EQ(AsyncPacketSendTo(4, &to, hdr, 16, nullptr, 0, 0, nullptr, 0), -22);
    PacketPeer::Pkt p;
    ASSERT_TRUE(peer.recv(&p));
    ASSERT_EQ(p.data.size(), 74u);
    EXPECT_EQ(std::string(p.data.begin(), p.data.begin() + 6), "aabbbb");
    // The nineteenth letter: the last piece is the whole nineteenth element.
    EXPECT_EQ(p.data.back(), 's');
    // The three refused calls must have sent nothing.
    EXPECT_FALSE(peer.recv(&p, 50));
    SIODATALIST_Destroy(l);
}

TEST(rudp_data_timeouts, AllowedTimeoutCount) {
    // The waits double up to 150 ticks, and their sum has to pass the limit, not just reach it.
    // For 4 and 250: 4 + 8 + 16 + 32 + 64 + 128 = 252, six waits. For 200 and 500: 200 + 150 + 150
    // is only 500, so a fourth is needed.
    struct Case {
        uint32_t first, limit, allowed;
    } cases[] = {
        {200, 2250, 15},  // defaults, no estimate: 200 then 14 of 150 ticks
        {4, 250, 6},      // towards 127.0.0.1 with an estimate below 20 ms: 4 to 128 ticks
        {200, 500, 4},    // RtoMax 10000 ms
        {200, 10, 2},     // never fewer than 2
        {4, 1, 2},
    };
    for (const Case &c : cases) EXPECT_EQ(rudp_allowed_timeouts(c.first, c.limit), c.allowed) << c.first;
}

TEST_F(rudp_data, RtoMaxAloneChangesOnlyTheLimit) {
    RUDP_PARAMS p{RUDP_KEEP, RUDP_KEEP, RUDP_KEEP, RUDP_KEEP, RUDP_KEEP, 10000};
    SANiiiOSetRudpParams(&p);
    const RudpTuning t = g_rudp.tuning;
    // The parameters are in milliseconds and the tuning in ticks of 20 ms: 10000 / 20 = 500.
    EXPECT_EQ(t.RtoMax, 500u);
    EXPECT_EQ(t.MaxPacketData, 8940u);
    EXPECT_EQ(t.MaxCumulativeAck, 8u);
    EXPECT_EQ(t.CumulativeAckTimeout, 30u);
    EXPECT_EQ(t.WindowSize, 1024u);
    EXPECT_EQ(t.Rto, 60u);
    // Values out of range are pulled to the nearest usable one. A timeout of 5 ms is less than a
    // tick and becomes one tick, and 70000 becomes 65535, the most the header's 16-bit window
    // field can say.
    RUDP_PARAMS clamp{RUDP_KEEP, 0, 5, 70000, 0, RUDP_KEEP};
    SANiiiOSetRudpParams(&clamp);
    EXPECT_EQ(g_rudp.tuning.MaxCumulativeAck, 1u);
    EXPECT_EQ(g_rudp.tuning.CumulativeAckTimeout, 1u);
    EXPECT_EQ(g_rudp.tuning.WindowSize, 65535u);
    EXPECT_EQ(g_rudp.tuning.Rto, 1u);
}

TEST_F(rudp_data, EstablishedConnectionGivesUpWithTimeoutAndCompletesItsLists) {
    PeerServer ps;
    SIO_HANDLE h = 0;
    ASSERT_TRUE(ps.accept(&h));
    char buf[100] = {};
    SIODATALIST *l = SIODATALIST_Create();
    SIODATALIST_AppendSegment(l, buf, sizeof(buf), 0);
    ASSERT_EQ(SANiiiOSend(h, l, nullptr), 0);
    // 3000 ticks lie well past the default RtoMax of 2250, so the retransmissions run out within
    // this call.
    ticks(3000);  // the peer says nothing more
    ASSERT_TRUE(wait_event(h, SIO_EVENT_DISCONNECT));
    EXPECT_EQ(rec.of(h, SIO_EVENT_DISCONNECT)[0].err, SIO_ERR_TIMEOUT);
    auto done = rec.of(h, SIO_EVENT_SEND_DONE);
    ASSERT_EQ(done.size(), 1u);
    // The list still completes, exactly once, so its owner gets it back. Its error says that the
    // connection closed, while the timeout itself is reported by the disconnect event.
    EXPECT_EQ(done[0].err, SIO_ERR_CLOSING);
    SIODATALIST_Destroy(l);
}

TEST_F(rudp_data, StatisticsAndConnectionWalk) {
    RUDP_STATS s{};
    // One byte short on purpose. The failed call writes the size it needs into len, and the second
    // call relies on that.
    uint32_t len = 59;
    EXPECT_EQ(SANiiiOGetStatistics(&s, &len), SIO_ERR_BUFFER_SMALL);
    EXPECT_EQ(len, 60u);
    EXPECT_EQ(SANiiiOGetStatistics(&s, &len), 0);
    EXPECT_EQ(s.structSize, 60u);

    SIO_HANDLE c1 = 0, s1 = 0, c2 = 0, s2 = 0;
    connect_pair(&c1, &s1);
    connect_pair(&c2, &s2);
    std::vector<SIO_HANDLE> seen;
    RUDP_NETSTAT st{};
    // This handle starts the walk. Each call takes the handle in st as its position and replaces
    // it with the next connection, until it answers 0.
    st.Handle = 0xFFFFFFFFu;
    while (SANiiiOGetNextRudpConnection(&st)) {
        EXPECT_EQ(st.structSize, 40u);
        seen.push_back(st.Handle);
        if (st.Handle == s1) {
            EXPECT_EQ(st.localPort, port);
            EXPECT_EQ(st.localAddress, 0x7F000002u);
            EXPECT_EQ(st.remoteAddress, 0x7F000001u);  // the system picks 127.0.0.1 as source
        }
    }
    // Both sides are sorted because the order of the walk is not part of what is checked.
    std::sort(seen.begin(), seen.end());
    std::vector<SIO_HANDLE> want{c1, s1, c2, s2};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
    // A handle that belongs to no connection ends the walk instead of starting it over.
    st.Handle = 0xFFF0;
    EXPECT_EQ(SANiiiOGetNextRudpConnection(&st), 0);
    EXPECT_GE(stats().nPktSent, 4u);
}

// A peer's burst that the kernel hands over coalesced (GSO sent, GRO received) is taken as the
// datagrams it was made of: each delivered with its own bytes, in order, the short last one too.
TEST_F(rudp_data, ACoalescedBurstIsTakenAsItsOwnDatagrams) {
    rec.set_auto_free(false);  // the bytes are read below; the fixture gives the lists back
    PeerClient pc;
    ASSERT_TRUE(pc.open(port));
    // GSO cuts a buffer into segments of one size and lets only the last be shorter, which is why
    // the 120 stands at the end.
    const std::vector<uint32_t> sizes = {300, 300, 300, 120};
    std::vector<std::vector<uint8_t>> burst;
    for (uint32_t i = 0; i < sizes.size(); ++i)
        burst.push_back(PacketPeer::datagram(F_DAT | F_ACK, PeerClient::kChannel, pc.isn + 1 + i, pc.server_isn + 1,
                                             64, std::vector<uint8_t>(sizes[i], uint8_t(0x10 + i))));
    pc.peer.send_burst(pc.to, burst);
    // Counts receive events only, since opening the connection may have left other events in the
    // recorder.
    ASSERT_TRUE(rec.wait([&](auto &evs) {
        return std::count_if(evs.begin(), evs.end(), [](const Ev &e) { return e.type == SIO_EVENT_RECV; }) ==
               long(sizes.size());
    }));
    std::vector<Ev> got;
    {
        // Events are recorded from the transport's threads, so they are copied out under the
        // recorder's lock.
        std::lock_guard<std::mutex> g(rec.m);
        for (const Ev &e : rec.evs)
            if (e.type == SIO_EVENT_RECV) got.push_back(e);
    }
    for (uint32_t i = 0; i < sizes.size(); ++i) {
        ASSERT_EQ(got[i].len, sizes[i]) << "datagram " << i;
        const SIODATALISTELEMENT *e = got[i].list->Head;
        const auto *b = static_cast<const uint8_t *>(e->pSegment);
        EXPECT_EQ(e->nSize, sizes[i]);
        // Each datagram is filled with its own value, 0x10 to 0x13, so a wrong split or a swapped
        // order shows in the bytes.
        EXPECT_TRUE(std::all_of(b, b + e->nSize, [&](uint8_t x) { return x == uint8_t(0x10 + i); }))
            << "datagram " << i;
    }
    free_held();
    EXPECT_EQ(stats().nReject, 0u);
    EXPECT_EQ(stats().nOutOfOrder, 0u);
}

TEST_F(rudp_data, MalformedDatagramsAreOnlyCounted) {
    PacketPeer peer;
    const sockaddr_in to = addr_of("127.0.0.2", port);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    // One flaw each: 15 bytes are one short of a header, v2 has a full header but starts with 2
    // where the others start with 1, and 9100 bytes exceed the 9000-byte receive buffer.
    std::vector<uint8_t> shortp(15, 1), v2(16, 0), big(9100, 1);
    v2[0] = 2;
    for (auto *b : {&shortp, &v2, &big})
        sendto(fd, b->data(), b->size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    close(fd);
    // The datagrams are counted on a receive thread, so the test polls for up to five seconds; the
    // exact count is checked after the loop.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stats().nReject < 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(stats().nReject, 3u);
    RUDP_NETSTAT st{};
    st.Handle = 0xFFFFFFFFu;
    // The very first step of the walk finds nothing: none of the three datagrams created a
    // connection.
    EXPECT_EQ(SANiiiOGetNextRudpConnection(&st), 0);
}

}  // namespace
