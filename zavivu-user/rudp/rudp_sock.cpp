// The transport's two UDP sockets, their receive threads, and the send of one gathered datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "bv_clock.h"
#include "bvntrace.h"
#include "rudp_int.h"

namespace {

struct ReceiveDaemon {
    std::atomic<int> sock{-1};
    std::atomic<uint16_t> port{0};
    bool is_client = false;
    // Socket buffers (under the critical section): bytes asked for, and what the kernel granted (its
    // own count, which includes its bookkeeping and is twice what was asked when all was given).
    uint32_t buf_asked = 0, rcv_granted = 0, snd_granted = 0;
    std::atomic<bool> stop{false};
    std::thread th;
    bool done = false;      // under g_daemon_mutex
    bool stopping = false;  // under g_sock_mutex: a stop has taken the thread and will close the socket
};

ReceiveDaemon g_client, g_server;
std::atomic<bool> g_stop_all{false};
std::mutex g_sock_mutex;  // opening and closing of the sockets
// Stop requests and ends of the daemons; pauses and stops wait on it so neither waits a full step.
std::mutex g_daemon_mutex;
std::condition_variable g_daemon_cv;

void pause_50ms(ReceiveDaemon &d) {
    std::unique_lock<std::mutex> lk(g_daemon_mutex);
    bv_cond_wait_until(g_daemon_cv, lk, bv_mono_us() + 50000,
                       [&] { return d.stop.load() || g_stop_all.load(); });
}

void receive_main(ReceiveDaemon *d) {
    for (;;) {
        if (d->stop.load() || g_stop_all.load()) break;
        UDP_PACKET *p = rudp_packet_alloc();
        if (p == nullptr) {
            pause_50ms(*d);
            continue;
        }
        alignas(cmsghdr) char control[1024];
        iovec iov{p->buf, sizeof(p->buf)};
        msghdr mh{};
        mh.msg_name = &p->saFrom;
        mh.msg_namelen = sizeof(p->saFrom);
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        const ssize_t n = recvmsg(d->sock, &mh, 0);
        // The wake-up datagram of a stop is never taken for traffic.
        if (d->stop.load() || g_stop_all.load()) {
            rudp_packet_free(p);
            break;
        }
        if (n < 0) {
            const int e = errno;
            rudp_packet_free(p);
            RUDP_TEXT("Read Socket %d", e);
            pause_50ms(*d);
            continue;
        }
        p->nBytes = uint32_t(n);
        p->bIsClient = d->is_client;
        p->localPort = d->port;
        p->bCanKeep = 1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo pi;
                memcpy(&pi, CMSG_DATA(c), sizeof(pi));
                p->local_ip = ntohl(pi.ipi_addr.s_addr);
                break;
            }
        }
        RudpCrit cs(TRACE_AT_CLIENT_RECV_PKT);
        ++g_rudp.stats.nPktRcv;
        if (mh.msg_flags & MSG_TRUNC) {
            // Larger than any packet a peer may send: a cut data packet would be wrong data.
            RUDP_TEXT("Malformed Pkt (%zd bytes)", n);
            ++g_rudp.stats.nReject;
            rudp_packet_free(p);
            continue;
        }
        rudp_packet_arrival(p);
    }
    std::lock_guard<std::mutex> g(g_daemon_mutex);
    d->done = true;
    g_daemon_cv.notify_all();
}

// What the kernel charges a socket's buffer for one datagram of a full packet: the data and the
// header plus about as much again for its bookkeeping (measured on loopback: 16.6 KB for 8956 bytes).
uint32_t datagram_cost(uint32_t max_data) {
    return 2 * (max_data + RUDP_HDR_LEN);
}

// Room asked for at most, per socket and direction: what a peer can make the kernel hold for us.
constexpr uint64_t kMaxSocketBuffer = 32u << 20;

// Sets one socket buffer to `want` bytes and answers the kernel's figure for it. A privileged server
// is not held to net.core.rmem_max / wmem_max; without the privilege the forced form fails and the
// plain one's grant stands.
uint32_t set_buffer(int sock, int opt, int force_opt, int want) {
    int got = 0;
    socklen_t len = sizeof(got);
    setsockopt(sock, SOL_SOCKET, opt, &want, sizeof(want));
    getsockopt(sock, SOL_SOCKET, opt, &got, &len);
    if (got / 2 < want && setsockopt(sock, SOL_SOCKET, force_opt, &want, sizeof(want)) == 0) {
        len = sizeof(got);
        getsockopt(sock, SOL_SOCKET, opt, &got, &len);
    }
    return uint32_t(std::max(got, 0));
}

// Asks for buffers that hold `window` full packets each way and reads back what was granted; the
// result is traced and logged when it changes (under the critical section).
void size_buffers(ReceiveDaemon &d, uint32_t window, uint32_t max_data) {
    const int want = int(std::min<uint64_t>(uint64_t(window) * (max_data + RUDP_HDR_LEN), kMaxSocketBuffer));
    if (d.sock < 0 || uint32_t(want) <= d.buf_asked) return;
    d.buf_asked = uint32_t(want);
    d.rcv_granted = set_buffer(d.sock, SO_RCVBUF, SO_RCVBUFFORCE, want);
    d.snd_granted = set_buffer(d.sock, SO_SNDBUF, SO_SNDBUFFORCE, want);
    const uint32_t fits = d.rcv_granted / datagram_cost(max_data);
    const bool short_of = fits < window;
    tlog_msg(short_of ? 0 : 1,
             "RUDP %s port %u: socket buffers of %d bytes asked, receive %u and send %u granted%s%u packets",
             d.is_client ? "client" : "server", unsigned(d.port.load()), want, d.rcv_granted, d.snd_granted,
             short_of ? "; receive window cut to " : "; receive window ", short_of ? fits : window);
    RUDP_TEXT("Socket buffers: port %u asked %d, rcv %u, snd %u", unsigned(d.port.load()), want, d.rcv_granted,
              d.snd_granted);
}

int open_socket(uint16_t port, uint16_t *bound_port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -errno;
    int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(g_rudp.bind_addr);
    a.sin_port = htons(port);
    socklen_t len = sizeof(a);
    if (setsockopt(s, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one)) != 0 ||
        bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        const int e = errno;
        close(s);
        return -e;
    }
    *bound_port = ntohs(a.sin_port);
    return s;
}

int start_daemon(ReceiveDaemon &d, uint16_t port, bool is_client) {
    uint16_t bound = 0;
    const int s = open_socket(port, &bound);
    if (s < 0) return s;
    d.sock = s;
    d.port = bound;
    d.is_client = is_client;
    d.stop = false;
    {
        SioCritsec cs;
        d.buf_asked = d.rcv_granted = d.snd_granted = 0;
        size_buffers(d, g_rudp.tuning.WindowSize, g_rudp.tuning.MaxPacketData);
    }
    {
        std::lock_guard<std::mutex> g(g_daemon_mutex);
        d.done = false;
    }
    try {
        d.th = std::thread(receive_main, &d);
    } catch (const std::system_error &e) {
        close(s);
        d.sock = -1;
        return -e.code().value();
    }
    return 0;
}

// The blocked receive returns on a datagram to the address the socket is bound to.
void send_wakeup(const ReceiveDaemon &d) {
    sockaddr_in a{};
    if (d.sock < 0) return;
    socklen_t len = sizeof(a);
    if (getsockname(d.sock, reinterpret_cast<sockaddr *>(&a), &len) != 0) return;
    if (a.sin_addr.s_addr == htonl(INADDR_ANY)) a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return;
    const uint32_t zero = 0;
    sendto(s, &zero, sizeof(zero), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    close(s);
}

// Stops the given daemons together, then closes their sockets. g_sock_mutex is held only to take
// the daemons and to close their sockets, never while their threads end: a receive thread can be
// in a callback, under the critical section, whose caller waits for g_sock_mutex (a listen made
// there, or one made elsewhere inside the section), and that thread must be able to finish.
void stop_daemons(std::unique_lock<std::mutex> &sock_lk, ReceiveDaemon *const *ds, int n) {
    std::thread threads[2];
    for (int i = 0; i < n; ++i) {
        ds[i]->stopping = true;
        threads[i] = std::move(ds[i]->th);
    }
    sock_lk.unlock();
    {
        std::unique_lock<std::mutex> lk(g_daemon_mutex);
        for (int i = 0; i < n; ++i) ds[i]->stop = true;
        g_daemon_cv.notify_all();
        auto all_done = [&] {
            for (int i = 0; i < n; ++i)
                if (!ds[i]->done) return false;
            return true;
        };
        while (!all_done()) {
            for (int i = 0; i < n; ++i)
                if (!ds[i]->done) send_wakeup(*ds[i]);
            bv_cond_wait_until(g_daemon_cv, lk, bv_mono_us() + 50000, all_done);
        }
    }
    for (int i = 0; i < n; ++i)
        if (threads[i].joinable()) threads[i].join();
    sock_lk.lock();
    for (int i = 0; i < n; ++i) {
        close(ds[i]->sock);
        ds[i]->sock = -1;
        ds[i]->port = 0;
        ds[i]->stopping = false;
    }
}

// A daemon with an open socket that no other caller is stopping (under g_sock_mutex).
bool running(const ReceiveDaemon &d) {
    return d.sock >= 0 && !d.stopping;
}

}  // namespace

UDP_PACKET *rudp_packet_alloc() {
    auto *p = static_cast<UDP_PACKET *>(malloc(sizeof(UDP_PACKET)));
    if (p) memset(p, 0, offsetof(UDP_PACKET, buf));
    return p;
}

void rudp_packet_free(UDP_PACKET *p) {
    free(p);
}

uint16_t rudp_client_port() {
    return g_client.port;
}

uint32_t rudp_socket_window(uint16_t local_port) {
    const uint32_t window = g_rudp.tuning.WindowSize, max_data = g_rudp.tuning.MaxPacketData;
    ReceiveDaemon *d = nullptr;
    if (local_port != 0 && local_port == g_client.port.load()) d = &g_client;
    else if (local_port != 0 && local_port == g_server.port.load()) d = &g_server;
    if (d == nullptr || d->sock < 0) return window;
    size_buffers(*d, window, max_data);
    const uint32_t fits = d->rcv_granted / datagram_cost(max_data);
    return std::clamp(fits, 1u, window ? window : 1u);
}
uint16_t rudp_server_port() {
    return g_server.port;
}

// The critical section comes before g_sock_mutex, as for a listen made inside it (start_daemon
// sizes the buffers under it).
int InitTransport() {
    SioCritsec cs;
    std::lock_guard<std::mutex> g(g_sock_mutex);
    if (g_client.stopping || g_server.stopping) return -EBUSY;  // a shutdown still ending
    g_stop_all = false;
    const int rc = start_daemon(g_client, 0, true);
    if (rc != 0) return rc;
    RUDP_TEXT("ReceiveDaemon %d, sockClient %u, portClient %u ", 1, unsigned(g_client.sock),
              unsigned(g_client.port));
    return 0;
}

int EnableServerPort(uint16_t port) {
    SioCritsec cs;
    std::lock_guard<std::mutex> g(g_sock_mutex);
    if (g_stop_all) return -ESHUTDOWN;
    if (g_server.sock >= 0) return -EADDRINUSE;
    const int rc = start_daemon(g_server, port, false);
    if (rc != 0) return rc;
    RUDP_TEXT("ReceiveDaemon %d, sockServer %u, portServer %u ", 1, unsigned(g_server.sock),
              unsigned(g_server.port));
    return 0;
}

int DisableServerPort() {
    std::unique_lock<std::mutex> lk(g_sock_mutex);
    if (!running(g_server)) return -22;
    ReceiveDaemon *ds[] = {&g_server};
    stop_daemons(lk, ds, 1);
    return 0;
}

int ShutdownTransport() {
    std::unique_lock<std::mutex> lk(g_sock_mutex);
    g_stop_all = true;
    ReceiveDaemon *ds[2];
    int n = 0;
    if (running(g_client)) ds[n++] = &g_client;
    if (running(g_server)) ds[n++] = &g_server;
    if (n) stop_daemons(lk, ds, n);
    return 0;
}

bool rudp_transport_stopping() {
    return g_stop_all.load();
}

int AsyncPacketSendTo(uint16_t port_from, const sockaddr_in *dest, const uint8_t *header, uint32_t header_len,
                      SIODATALIST *list, uint32_t offset, uint32_t length, ASYNCSENDBLOCK *blk,
                      uint32_t source_ip) {
    int sock = -1;
    if (port_from != 0 && port_from == g_client.port.load())
        sock = g_client.sock.load();
    else if (port_from != 0 && port_from == g_server.port.load())
        sock = g_server.sock.load();
    if (sock < 0) {
        RUDP_TEXT("Bad portFrom: %u", unsigned(port_from));
        return -22;
    }
    iovec iov[1 + RUDP_MAX_PIECES];
    int n = 0;
    iov[n++] = iovec{const_cast<uint8_t *>(header), header_len};
    if (list && length > 0) {
        SIODATALISTELEMENT *e = list->Head;
        uint32_t skip = offset;
        while (e && skip >= e->nSize) {
            skip -= e->nSize;
            e = e->Next;
        }
        if (e == nullptr) return -22;
        uint32_t left = length;
        for (; e && left > 0; e = e->Next) {
            if (e->nSize == skip) {  // an empty element
                skip = 0;
                continue;
            }
            if (n == 1 + RUDP_MAX_PIECES) return -22;
            const uint32_t take = std::min(e->nSize - skip, left);
            iov[n++] = iovec{static_cast<uint8_t *>(e->pSegment) + skip, take};
            left -= take;
            skip = 0;
        }
        if (left > 0) return -22;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr_in *>(dest);
    mh.msg_namelen = sizeof(*dest);
    mh.msg_iov = iov;
    mh.msg_iovlen = size_t(n);
    if (source_ip != 0) {
        memset(control, 0, sizeof(control));
        mh.msg_control = control;
        mh.msg_controllen = sizeof(control);
        cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi{};
        pi.ipi_spec_dst.s_addr = htonl(source_ip);
        memcpy(CMSG_DATA(c), &pi, sizeof(pi));
    }
    {
        SioCritsec cs;
        ++g_rudp.stats.nPktSent;
    }
    if (sendmsg(sock, &mh, 0) < 0) {
        const int e = errno;
        RudpCrit cs(TRACE_AT_SEND_COMPLETE);
        RUDP_TEXT("sock_sendmsg err %d", e);
        ++g_rudp.stats.nSendErrorImmmed;
        return -1;
    }
    if (blk) {
        RudpCrit cs(TRACE_AT_SEND_COMPLETE);
        rudp_send_complete(blk);
    }
    return 0;
}
