// Test fixture of the transport: the transport started with a test clock and a listener on an
// ephemeral port, an event recorder, the tick seam, and a hand-driven packet peer on a UDP socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/udp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bv_clock.h"
#include "rudp_int.h"

// Turns the transport's callbacks into records that a test thread can wait for and search. The
// transport calls rec_callback, which flattens the event into an Ev, appends it to the Recorder
// behind g_rec and then runs the test's hook. The fixture sets g_rec before it starts the
// transport and clears it after shutdown, because the callback uses it unchecked. Two locks are
// involved: the critical section covers the hook and auto_free, the recorder's mutex covers the
// events, and where both are needed the critical section comes first. PacketPeer stands apart and
// exchanges raw datagrams on its own socket.
struct Ev {
    int type, err;
    SIO_HANDLE h;
    SIODATALIST *list;
    void *tag;
    int called;  // bDisconnectCalled, or bIsClient for a connect
    uint32_t len;
};

// Events are only appended, in arrival order, so searches see the whole history of the test. An Ev
// is a copy, but its list pointer is not: with auto_free on, the list of a receive event may be
// read in the hook only.
class Recorder {
  public:
    std::mutex m;
    std::condition_variable cv;
    std::vector<Ev> evs;
    bool auto_free = true;
    std::function<void(const Ev &)> hook;  // runs inside the callback, critical section held

    // Callbacks read these under the critical section.
    void set_hook(std::function<void(const Ev &)> f) {
        SioCritsec cs;
        hook = std::move(f);
    }
    void set_auto_free(bool on) {
        SioCritsec cs;
        auto_free = on;
    }

    void add(const Ev &e) {
        {
            std::lock_guard<std::mutex> g(m);
            evs.push_back(e);
        }
        // Notified after the mutex is released, so a woken waiter does not block on it at once.
        cv.notify_all();
    }
    // The predicate runs with m held, so it must look at the vector it is given; calling of() or
    // count() from it would lock m twice. Events recorded before the call count too, so a
    // condition already met returns at once. On timeout the result is the predicate's last value.
    template <class P>
    bool wait(P pred, int ms = 5000) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return pred(evs); });
    }
    std::vector<Ev> of(SIO_HANDLE h, int type) {
        std::lock_guard<std::mutex> g(m);
        std::vector<Ev> out;
        for (auto &e : evs)
            if (e.h == h && e.type == type) out.push_back(e);
        return out;
    }
    size_t count(int type) {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (auto &e : evs) n += e.type == type;
        return n;
    }
};

inline Recorder *g_rec = nullptr;

// The order matters: the event is recorded first, the hook then runs without m, so it may call
// of() or count(), and the list is freed last, so the hook can still read it.
inline void rec_callback(int type, void *info) {
    Ev e{type, 0, 0, nullptr, nullptr, 0, 0};
    switch (type) {
        case SIO_EVENT_CONNECT: {
            auto *i = static_cast<SIOCONNINFO *>(info);
            e = Ev{type, i->errNo, i->hConn, nullptr, i->pTag, i->bIsClient, 0};
            break;
        }
        case SIO_EVENT_SEND_DONE: {
            auto *i = static_cast<SIOSENDINFO *>(info);
            e = Ev{type, i->errNo, i->hConn, i->pDataList, i->pTag, 0, 0};
            break;
        }
        case SIO_EVENT_RECV: {
            auto *i = static_cast<SIORECVINFO *>(info);
            // The size is copied now because the list may be freed below, which leaves len usable
            // afterwards.
            e = Ev{type,
                   i->errNo,
                   i->hConn,
                   i->pDataList,
                   i->pTag,
                   0,
                   i->pDataList ? i->pDataList->nTotSize : 0};
            break;
        }
        case SIO_EVENT_DISCONNECT: {
            auto *i = static_cast<SIODISCONNINFO *>(info);
            e = Ev{type, i->errNo, i->hConn, nullptr, i->pTag, i->bDisconnectCalled, 0};
            break;
        }
    }
    g_rec->add(e);
    if (g_rec->hook) g_rec->hook(e);
    if (type == SIO_EVENT_RECV && e.list && g_rec->auto_free) SANiiiOFreeRecvBuffer(e.list);
}

inline sockaddr_in addr_of(const char *ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A peer driven by hand: sends crafted headers and reads back what the transport sends.
class PacketPeer {
  public:
    // Binding to port 0 lets the kernel choose a free port; getsockname then reads it back, and
    // port keeps it in host byte order.
    explicit PacketPeer(const char *ip = "127.0.0.2") {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = addr_of(ip, 0);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~PacketPeer() { close(fd_); }
    uint16_t port = 0;

    struct Pkt {
        RudpHeader h;
        std::vector<uint8_t> data;
        sockaddr_in from;
    };
    // A datagram's bytes, header written independently of the transport's header code.
    static std::vector<uint8_t> datagram(uint8_t flags, uint16_t channel, uint32_t seq, uint32_t ack,
                                         uint16_t window, const std::vector<uint8_t> &payload = {}) {
        // Fields are big-endian and the length counts the 16 header bytes. A payload of 300 bytes
        // gives 316, stored as 1 and 60.
        std::vector<uint8_t> b(16 + payload.size());
        b[0] = 1;
        b[1] = flags;
        b[2] = uint8_t(channel >> 8);
        b[3] = uint8_t(channel);
        for (int i = 0; i < 4; ++i) {
            b[4 + i] = uint8_t(seq >> (24 - 8 * i));
            b[8 + i] = uint8_t(ack >> (24 - 8 * i));
        }
        b[12] = uint8_t(window >> 8);
        b[13] = uint8_t(window);
        b[14] = uint8_t(b.size() >> 8);
        b[15] = uint8_t(b.size());
        std::copy(payload.begin(), payload.end(), b.begin() + 16);
        return b;
    }
    void send(const sockaddr_in &to, uint8_t flags, uint16_t channel, uint32_t seq, uint32_t ack,
              uint16_t window, const std::vector<uint8_t> &payload = {}) {
        const std::vector<uint8_t> b = datagram(flags, channel, seq, ack, window, payload);
        sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
    }
    // Datagrams of one size (the last may be shorter) as one UDP GSO send, which a receiver with GRO
    // on loopback takes as one coalesced buffer; one by one when the kernel refuses GSO. True for GSO.
    bool send_burst(const sockaddr_in &to, const std::vector<std::vector<uint8_t>> &datagrams) {
        std::vector<uint8_t> all;
        for (const auto &d : datagrams) all.insert(all.end(), d.begin(), d.end());
        // The kernel cuts the joined bytes every segment bytes, so sizes 1000, 1000, 400 come out
        // as they went in, while a shorter one in the middle would shift every later boundary. The
        // list must not be empty.
        const uint16_t segment = uint16_t(datagrams.front().size());
        iovec iov{all.data(), all.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
        msghdr mh{};
        mh.msg_name = const_cast<sockaddr_in *>(&to);
        mh.msg_namelen = sizeof(to);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserved in the buffer.
        c->cmsg_len = CMSG_LEN(sizeof(segment));
        memcpy(CMSG_DATA(c), &segment, sizeof(segment));
        // A UDP send goes out whole or not at all, so the fallback below does not repeat data
        // already sent.
        if (sendmsg(fd_, &mh, 0) == ssize_t(all.size())) return true;
        for (const auto &d : datagrams)
            sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
        return false;
    }
    // One datagram within real_ms, decoded independently of the transport's header code.
    bool recv(Pkt *p, int real_ms = 2000) {
        pollfd pf{fd_, POLLIN, 0};
        if (poll(&pf, 1, real_ms) <= 0) return false;
        uint8_t b[9100];
        socklen_t len = sizeof(p->from);
        ssize_t n = recvfrom(fd_, b, sizeof(b), 0, reinterpret_cast<sockaddr *>(&p->from), &len);
        // A datagram shorter than a header is consumed and also gives false, so false does not
        // prove that nothing arrived.
        if (n < 16) return false;
        p->h.version = b[0];
        p->h.flags = b[1];
        p->h.channel = uint16_t(b[2] << 8 | b[3]);
        p->h.seq = uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7];
        p->h.ack = uint32_t(b[8]) << 24 | uint32_t(b[9]) << 16 | uint32_t(b[10]) << 8 | b[11];
        p->h.window = uint16_t(b[12] << 8 | b[13]);
        // The length is reported as the sender wrote it, while data holds the bytes that really
        // came, so a test can compare the two.
        p->h.length = uint16_t(b[14] << 8 | b[15]);
        p->data.assign(b + 16, b + n);
        return true;
    }

  private:
    int fd_ = -1;
};

class RudpFixture : public ::testing::Test {
  protected:
    std::unique_ptr<BvTestClock> clock;
    Recorder rec;
    uint16_t port = 0;
    bool started = false;

    void SetUp() override {
        g_rec = &rec;
        clock = std::make_unique<BvTestClock>();
        RUDP_PARAMS defaults{8940, 8, 600, 1024, 1200, 45000};
        SANiiiOSetRudpParams(&defaults);
        ASSERT_EQ(SANiiiOInit(), 0);
        // Set only once init has succeeded; a failed assertion above leaves SetUp early, and
        // TearDown still runs.
        started = true;
        ASSERT_EQ(SANiiiOListenEx(17, 0, rec_callback), 0);
        port = SANiiiOGetListenPort();
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        if (started) {
            // Cleared before shutdown, since events may still arrive then and the hook may refer
            // to locals of the finished test body.
            rec.set_hook(nullptr);
            // Shutdown is tried again only while it reports held buffers, at most three times,
            // with the held lists given back after each such answer.
            for (int i = 0; i < 3 && SANiiiOShutdown() == SIO_ERR_BUFFERS_HELD; ++i) free_held();
        }
        clock.reset();
        g_rec = nullptr;
    }
    // Gives back every delivered list still held.
    void free_held() {
        std::vector<SIODATALIST *> lists;
        {
            std::lock_guard<std::mutex> g(rec.m);
            for (auto &e : rec.evs)
                if (e.type == SIO_EVENT_RECV && e.list) lists.push_back(e.list);
        }
        // Taken only after rec.m is released: callbacks take rec.m inside the critical section,
        // and the opposite order here could deadlock.
        SioCritsec cs;
        for (SIODATALIST *l : lists) {
            auto *p = reinterpret_cast<UDP_PACKET *>(l);
            // The recorded events also name lists that were already given back; the signature
            // picks out those still delivered.
            if (p->Signature == PKT_SIG_DELIVERED) SANiiiOFreeRecvBuffer(l);
        }
    }
    // Moves the test clock by n ticks and waits until the timer thread has run each of them.
    void ticks(uint32_t n) {
        // Read before the clock moves. From 100 with n = 3 the target is 103; read after one new
        // tick had run, it would be 104 and never be reached.
        const uint64_t target = g_rudp_ticks.load() + n;
        clock->advance_us(uint64_t(n) * RUDP_TICK_MS * 1000);
        // Real time bounds the wait, so a stuck timer thread fails the assertion instead of
        // hanging the test.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (g_rudp_ticks.load() < target && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_GE(g_rudp_ticks.load(), target);
    }
    // A real connection through 127.0.0.2 to our own listener: client and server handles.
    void connect_pair(SIO_HANDLE *client, SIO_HANDLE *server, void *tag = nullptr) {
        sockaddr_in to = addr_of("127.0.0.2", port);
        ASSERT_EQ(SANiiiOConnectEx(17, &to, client, rec_callback, tag), 0);
        SIO_HANDLE c = *client;
        ASSERT_TRUE(rec.wait([&](auto &evs) {
            for (auto &e : evs)
                if (e.type == SIO_EVENT_CONNECT && e.h == c) return true;
            return false;
        }));
        {
            std::lock_guard<std::mutex> g(rec.m);
            // For a connect event, called holds bIsClient, so this picks the accepting side. The
            // last match wins, which gives a second pair its own server handle.
            for (auto &e : rec.evs)
                if (e.type == SIO_EVENT_CONNECT && e.h != c && !e.called) *server = e.h;
        }
        // Catches a missing server event only if the caller set *server to 0 beforehand. A failed
        // assertion leaves this helper, not the calling test.
        ASSERT_NE(*server, 0u);
    }
    // Counts from the start of the test, so waiting for a second event of a type on the same
    // handle needs n = 2.
    bool wait_event(SIO_HANDLE h, int type, size_t n = 1, int ms = 5000) {
        return rec.wait(
            [&](auto &evs) {
                size_t k = 0;
                for (auto &e : evs) k += e.h == h && e.type == type;
                return k >= n;
            },
            ms);
    }
    uint32_t state_of(SIO_HANDLE h) {
        RUDP_NETSTAT st{};
        // All ones starts the enumeration, and each call then replaces st with the next
        // connection. The same value is returned when the handle is not listed.
        st.Handle = 0xFFFFFFFFu;
        while (SANiiiOGetNextRudpConnection(&st))
            if (st.Handle == h) return st.state;
        return 0xFFFFFFFFu;
    }
    RUDP_STATS stats() {
        RUDP_STATS s{};
        uint32_t len = sizeof(s);
        SANiiiOGetStatistics(&s, &len);
        return s;
    }
};
