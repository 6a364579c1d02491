// The transport's two UDP sockets, their receive threads, and the send of one gathered datagram.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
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
#include <memory>
#include <new>
#include <thread>
#include <vector>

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

// Datagrams taken per receive call: those already queued come in one call and are handled under one
// entry to the critical section, with the answers they cause sent together.
constexpr unsigned kRecvBatch = 16;
// Room after a packet's buffer for the rest of what UDP GRO coalesced into one receive: a burst of
// equal-sized datagrams of one peer, up to the largest UDP payload.
constexpr uint32_t kGroRoom = 65536 - RUDP_RECV_BUF;

// One datagram taken: its packet is handed on (under the critical section).
void take_datagram(ReceiveDaemon *d, UDP_PACKET *p, uint32_t n, uint32_t local_ip, bool cut) {
    p->nBytes = n;
    p->bIsClient = d->is_client;
    p->localPort = d->port;
    p->bCanKeep = 1;
    p->local_ip = local_ip;
    ++g_rudp.stats.nPktRcv;
    if (cut || n > RUDP_RECV_BUF) {
        // Larger than any packet a peer may send: a cut data packet would be wrong data.
        RUDP_TEXT("Malformed Pkt (%u bytes)", n);
        ++g_rudp.stats.nReject;
        rudp_packet_free(p);
        return;
    }
    rudp_packet_arrival(p);
}

// Splits one receive into its datagrams: GRO gives `segment` (0 when nothing was coalesced); the
// bytes lie in the first packet's buffer, then in `more`. The first packet keeps the first datagram.
void take_receive(ReceiveDaemon *d, UDP_PACKET *first, const uint8_t *more, msghdr &mh, uint32_t len) {
    uint32_t local_ip = 0, segment = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&mh); c; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            memcpy(&pi, CMSG_DATA(c), sizeof(pi));
            local_ip = ntohl(pi.ipi_addr.s_addr);
        } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int g = 0;
            memcpy(&g, CMSG_DATA(c), sizeof(g));
            segment = g > 0 ? uint32_t(g) : 0;
        }
    }
    const bool cut = (mh.msg_flags & MSG_TRUNC) != 0;
    if (segment == 0 || segment >= len || segment > RUDP_RECV_BUF || cut)
        return take_datagram(d, first, len, local_ip, cut || (segment != 0 && segment < len));
    // Every datagram is copied out before the first is handed on, which may free its buffer.
    std::vector<std::pair<UDP_PACKET *, uint32_t>> parts;
    parts.reserve((len + segment - 1) / segment);
    parts.emplace_back(first, segment);
    for (uint32_t off = segment; off < len; off += segment) {
        const uint32_t n = std::min(segment, len - off);
        UDP_PACKET *p = rudp_packet_alloc();
        if (p == nullptr) {  // lost like a datagram the kernel had no room for
            RUDP_TEXT("No packet for a received datagram of %u bytes", n);
            continue;
        }
        p->saFrom = first->saFrom;
        // The bytes run on from the first packet's buffer into `more`.
        const uint32_t in_first = off < RUDP_RECV_BUF ? std::min(n, RUDP_RECV_BUF - off) : 0;
        if (in_first) memcpy(p->buf, first->buf + off, in_first);
        if (n > in_first) memcpy(p->buf + in_first, more + (off + in_first - RUDP_RECV_BUF), n - in_first);
        parts.emplace_back(p, n);
    }
    for (auto &[p, n] : parts) take_datagram(d, p, n, local_ip, false);
}

void receive_main(ReceiveDaemon *d) {
    UDP_PACKET *pk[kRecvBatch] = {};
    mmsghdr mm[kRecvBatch];
    iovec iov[kRecvBatch][2];
    alignas(cmsghdr) char control[kRecvBatch][128];
    std::unique_ptr<uint8_t[]> more(new (std::nothrow) uint8_t[size_t(kRecvBatch) * kGroRoom]);
    if (!more) {  // without the room a coalesced receive would be cut: the kernel is asked not to
        const int off = 0;
        setsockopt(d->sock, SOL_UDP, UDP_GRO, &off, sizeof(off));
    }
    for (;;) {
        if (d->stop.load() || g_stop_all.load()) break;
        unsigned have = 0;
        while (have < kRecvBatch && (pk[have] || (pk[have] = rudp_packet_alloc()))) ++have;
        if (have == 0) {
            pause_50ms(*d);
            continue;
        }
        for (unsigned i = 0; i < have; ++i) {
            iov[i][0] = iovec{pk[i]->buf, sizeof(pk[i]->buf)};
            iov[i][1] = iovec{more ? more.get() + size_t(i) * kGroRoom : nullptr, more ? kGroRoom : 0};
            msghdr &mh = mm[i].msg_hdr;
            mh = msghdr{};
            mh.msg_name = &pk[i]->saFrom;
            mh.msg_namelen = sizeof(pk[i]->saFrom);
            mh.msg_iov = iov[i];
            mh.msg_iovlen = more ? 2 : 1;
            mh.msg_control = control[i];
            mh.msg_controllen = sizeof(control[i]);
            mm[i].msg_len = 0;
        }
        // Blocks for the first datagram only, then takes what is queued.
        const int n = recvmmsg(d->sock, mm, have, MSG_WAITFORONE, nullptr);
        // The wake-up datagram of a stop is never taken for traffic.
        if (d->stop.load() || g_stop_all.load()) break;
        if (n < 0) {
            const int e = errno;
            if (e == EINTR) continue;
            RUDP_TEXT("Read Socket %d", e);
            pause_50ms(*d);
            continue;
        }
        RudpCrit cs(TRACE_AT_CLIENT_RECV_PKT);
        RudpBatch batch;
        for (int i = 0; i < n; ++i) {
            UDP_PACKET *p = pk[i];
            pk[i] = nullptr;
            take_receive(d, p, more ? more.get() + size_t(i) * kGroRoom : nullptr, mm[i].msg_hdr, mm[i].msg_len);
        }
    }
    for (UDP_PACKET *p : pk)
        if (p) rudp_packet_free(p);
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
    // Bursts of one peer may come coalesced (split again on receipt); a kernel without GRO sends them apart.
    setsockopt(s, SOL_UDP, UDP_GRO, &one, sizeof(one));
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

namespace {

// Datagrams gathered per batch; a full batch is sent before the next is gathered.
constexpr unsigned kBatchDatagrams = 64;
// Segments of one UDP GSO send at most (the kernel's own limit), and its payload bound.
constexpr unsigned kGsoMaxSegments = 64;
constexpr uint32_t kGsoMaxBytes = 65507;

struct BatchSlot {
    int sock;
    sockaddr_in to;
    uint32_t source_ip;  // host order, 0 for the socket's own
    uint32_t len;        // the datagram's bytes
    unsigned iov_first, iov_count;
    TCB *tcb;            // with list: the batch's hold of both
    SIODATALIST *list;
    uint8_t header[RUDP_HDR_LEN];
};

struct SendBatch {
    int depth = 0;
    unsigned n = 0, niov = 0;
    BatchSlot slot[kBatchDatagrams];
    iovec iov[kBatchDatagrams * (1 + RUDP_MAX_PIECES)];
    // One system call's messages and their control blocks (source address, GSO segment size).
    mmsghdr msg[kBatchDatagrams];
    alignas(cmsghdr) char control[kBatchDatagrams][CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))];
};

thread_local std::unique_ptr<SendBatch> t_batch_owner;
thread_local SendBatch *t_batch = nullptr;
// Cleared for good when the kernel refuses a GSO send; the datagrams then go one by one.
std::atomic<bool> g_gso{true};

// The iovecs of [offset, offset + length) of a list after the header; false when the list is shorter
// or needs more pieces than a datagram has.
bool gather_list(iovec *iov, int *n, SIODATALIST *list, uint32_t offset, uint32_t length) {
    SIODATALISTELEMENT *e = list->Head;
    uint32_t skip = offset;
    while (e && skip >= e->nSize) {
        skip -= e->nSize;
        e = e->Next;
    }
    if (e == nullptr) return false;
    uint32_t left = length;
    for (; e && left > 0; e = e->Next) {
        if (e->nSize == skip) {  // an empty element
            skip = 0;
            continue;
        }
        if (*n == 1 + RUDP_MAX_PIECES) return false;
        const uint32_t take = std::min(e->nSize - skip, left);
        iov[(*n)++] = iovec{static_cast<uint8_t *>(e->pSegment) + skip, take};
        left -= take;
        skip = 0;
    }
    return left == 0;
}

// Fills msghdr's control with the source address and, when segment is not 0, the GSO segment size.
void set_control(msghdr *mh, char *control, size_t room, uint32_t source_ip, uint16_t segment) {
    size_t used = 0;
    if (source_ip != 0) used += CMSG_SPACE(sizeof(in_pktinfo));
    if (segment != 0) used += CMSG_SPACE(sizeof(uint16_t));
    if (used == 0 || used > room) return;
    memset(control, 0, used);
    mh->msg_control = control;
    mh->msg_controllen = used;
    cmsghdr *c = CMSG_FIRSTHDR(mh);
    if (source_ip != 0) {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo pi{};
        pi.ipi_spec_dst.s_addr = htonl(source_ip);
        memcpy(CMSG_DATA(c), &pi, sizeof(pi));
        c = CMSG_NXTHDR(mh, c);
    }
    if (segment != 0) {
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        memcpy(CMSG_DATA(c), &segment, sizeof(segment));
    }
}

void count_send_error(int e) {
    RudpCrit cs(TRACE_AT_SEND_COMPLETE);
    RUDP_TEXT("sock_sendmsg err %d", e);
    ++g_rudp.stats.nSendErrorImmmed;
}

bool same_path(const BatchSlot &a, const BatchSlot &b) {
    return a.sock == b.sock && a.source_ip == b.source_ip && a.to.sin_addr.s_addr == b.to.sin_addr.s_addr &&
           a.to.sin_port == b.to.sin_port;
}

// How many slots from `first` go out as one GSO send: equal sizes, the last possibly shorter, one path.
unsigned gso_run(const SendBatch &b, unsigned first) {
    if (!g_gso.load(std::memory_order_relaxed)) return 1;
    const BatchSlot &f = b.slot[first];
    unsigned k = 1, niov = f.iov_count;
    uint32_t bytes = f.len;
    while (first + k < b.n && k < kGsoMaxSegments) {
        const BatchSlot &s = b.slot[first + k];
        if (!same_path(f, s) || s.len > f.len || bytes + s.len > kGsoMaxBytes || niov + s.iov_count > IOV_MAX)
            break;
        bytes += s.len;
        niov += s.iov_count;
        ++k;
        if (s.len < f.len) break;  // only the last segment may be short
    }
    return k;
}

// Sends slots [first, first + count) of one socket, one message per GSO run or datagram. A message the
// kernel refuses is counted as a send error and lost like a datagram on the wire (the peer's
// acknowledgements bring it back); a refused GSO send turns GSO off and goes again one by one.
void send_slots(SendBatch &b, unsigned first, unsigned count) {
    unsigned runs[kBatchDatagrams], nmsg = 0;
    for (unsigned i = first; i < first + count;) {
        const unsigned k = std::min(gso_run(b, i), first + count - i);
        const BatchSlot &s = b.slot[i];
        msghdr &mh = b.msg[nmsg].msg_hdr;
        mh = msghdr{};
        mh.msg_name = const_cast<sockaddr_in *>(&s.to);
        mh.msg_namelen = sizeof(s.to);
        mh.msg_iov = &b.iov[s.iov_first];
        size_t niov = 0;
        for (unsigned j = i; j < i + k; ++j) niov += b.slot[j].iov_count;  // the slots' iovecs follow on
        mh.msg_iovlen = niov;
        set_control(&mh, b.control[nmsg], sizeof(b.control[nmsg]), s.source_ip, k > 1 ? uint16_t(s.len) : 0);
        runs[nmsg++] = k;
        i += k;
    }
    unsigned done = 0;
    while (done < nmsg) {
        const int r = sendmmsg(b.slot[first].sock, &b.msg[done], nmsg - done, 0);
        if (r > 0) {
            done += unsigned(r);
            continue;
        }
        const int e = errno;
        if (e == EINTR) continue;
        if (runs[done] > 1 && (e == EINVAL || e == EIO || e == ENOPROTOOPT || e == EOPNOTSUPP)) {
            // No GSO here: the run's datagrams go one by one.
            g_gso.store(false);
            RUDP_TEXT("UDP GSO refused (%d): datagrams go one by one", e);
            unsigned at = first;
            for (unsigned m = 0; m < done; ++m) at += runs[m];
            const unsigned rest = first + count - at;
            return send_slots(b, at, rest);
        }
        count_send_error(e);
        ++done;
    }
}

}  // namespace

void rudp_batch_begin() {
    if (t_batch == nullptr) {
        t_batch_owner.reset(new (std::nothrow) SendBatch);
        t_batch = t_batch_owner.get();
    }
    if (t_batch) ++t_batch->depth;
}

void rudp_batch_flush() {
    SendBatch *b = t_batch;
    if (b == nullptr || b->n == 0) return;
    for (unsigned i = 0; i < b->n;) {
        unsigned k = 1;
        while (i + k < b->n && b->slot[i + k].sock == b->slot[i].sock) ++k;
        send_slots(*b, i, k);
        i += k;
    }
    // The lists' references go last: dropping one may call the user, who may send again.
    struct Held {
        TCB *tcb;
        SIODATALIST *list;
    } held[kBatchDatagrams];
    unsigned nheld = 0;
    for (unsigned i = 0; i < b->n; ++i)
        if (b->slot[i].list) held[nheld++] = Held{b->slot[i].tcb, b->slot[i].list};
    b->n = b->niov = 0;
    for (unsigned i = 0; i < nheld; ++i) {
        rudp_drop_list_ref(held[i].tcb, held[i].list);
        rudp_release(held[i].tcb);
    }
}

void rudp_batch_end() {
    SendBatch *b = t_batch;
    if (b == nullptr) return;
    if (--b->depth == 0) rudp_batch_flush();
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
    SendBatch *b = t_batch;
    const bool batched = b && b->depth > 0 && header_len == RUDP_HDR_LEN && (list == nullptr || blk != nullptr);
    if (batched) {
        while (b->n == kBatchDatagrams) rudp_batch_flush();  // a user called meanwhile may fill it again
        BatchSlot &s = b->slot[b->n];
        memcpy(s.header, header, RUDP_HDR_LEN);
        iovec *iov = &b->iov[b->niov];
        int n = 0;
        iov[n++] = iovec{s.header, RUDP_HDR_LEN};
        if (list && length > 0 && !gather_list(iov, &n, list, offset, length)) return -22;
        s.sock = sock;
        s.to = *dest;
        s.source_ip = source_ip;
        s.len = RUDP_HDR_LEN + (list ? length : 0);
        s.iov_first = b->niov;
        s.iov_count = unsigned(n);
        s.list = list && length > 0 ? list : nullptr;
        s.tcb = s.list ? blk->tcb : nullptr;
        if (s.list) {
            rudp_hold_list(s.list);
            rudp_hold(s.tcb);
        }
        b->niov += unsigned(n);
        ++b->n;
        {
            SioCritsec cs;
            ++g_rudp.stats.nPktSent;
        }
        if (blk) {
            RudpCrit cs(TRACE_AT_SEND_COMPLETE);
            rudp_send_complete(blk);
        }
        return 0;
    }
    iovec iov[1 + RUDP_MAX_PIECES];
    int n = 0;
    iov[n++] = iovec{const_cast<uint8_t *>(header), header_len};
    if (list && length > 0 && !gather_list(iov, &n, list, offset, length)) return -22;
    rudp_batch_flush();  // anything gathered leaves before this
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr mh{};
    mh.msg_name = const_cast<sockaddr_in *>(dest);
    mh.msg_namelen = sizeof(*dest);
    mh.msg_iov = iov;
    mh.msg_iovlen = size_t(n);
    set_control(&mh, control, sizeof(control), source_ip, 0);
    {
        SioCritsec cs;
        ++g_rudp.stats.nPktSent;
    }
    if (sendmsg(sock, &mh, 0) < 0) {
        count_send_error(errno);
        return -1;
    }
    if (blk) {
        RudpCrit cs(TRACE_AT_SEND_COMPLETE);
        rudp_send_complete(blk);
    }
    return 0;
}
