// rudp-xfer: moves bytes over the reliable-UDP transport between two processes and prints what it saw.
//
//   rudp-xfer recv --listen ADDR:PORT [--events] [--no-digest] [--time-limit SEC]   (ADDR 0.0.0.0: no bind address)
//   rudp-xfer send --to ADDR:PORT (--file F | --bytes N) [--list-size S] [--inflight K] [--events]
//                  [--no-digest] [--time-limit SEC]
//
// The receiver prints "listening ADDR:PORT" once bound, then, when its first connection ends, the byte
// count and SHA-256 of what arrived and the transport's statistics. The sender sends lists of borrowed
// segments of a file or pattern buffer, at most K outstanding, disconnects gracefully once all have
// completed, and prints the same for what it sent and the time from its first send until every list
// had completed. --no-digest leaves the SHA-256 out (printed as
// "none"), so a throughput measure times the transport alone. Only loopback addresses are accepted. Exit status:
// 0 done, 1 transport error, 2 usage, 3 time limit.
#include <arpa/inet.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "saniiio.h"
#include "sio_critsec.h"
#include "tool_help.h"

namespace {

struct State {
    std::mutex m;
    std::condition_variable cv;
    bool events = false;
    bool digest = true;
    int connect_err = 1;  // 1: not yet
    bool disconnected = false;
    int disconnect_err = 0;
    uint32_t inflight = 0;
    int send_err = 0;
    uint64_t bytes = 0;
    EVP_MD_CTX *sha = nullptr;
    // The sender's lists: the next is queued from the completion of one, so the window refills
    // without a turn of the main thread (under m, taken inside the critical section).
    struct {
        bool on = false;
        SIO_HANDLE h = 0;
        const std::vector<uint8_t> *data = nullptr;
        uint64_t total = 0, off = 0;
        uint32_t list_size = 0, inflight = 0;
    } feed;
} g;

// Queues lists until the window is full or all are queued (m held, inside the critical section).
void feed_lists() {
    auto &f = g.feed;
    while (f.on && f.off < f.total && g.inflight < f.inflight && g.send_err == 0) {
        const uint32_t n = uint32_t(std::min<uint64_t>(f.list_size, f.total - f.off));
        // A file is sent from its own buffer, a byte count from the repeated pattern.
        const uint8_t *p = f.data->size() == f.total ? f.data->data() + f.off : f.data->data();
        SIODATALIST *list = SIODATALIST_Create();
        SIODATALIST_AppendSegment(list, const_cast<uint8_t *>(p), n, 0);
        if (g.digest) EVP_DigestUpdate(g.sha, p, n);
        ++g.inflight;
        if (const int rc = SANiiiOSend(f.h, list, nullptr)) {
            fprintf(stderr, "rudp-xfer: send %d\n", rc);
            --g.inflight;
            SIODATALIST_Destroy(list);
            g.send_err = rc;
            break;
        }
        g.bytes += n;
        f.off += n;
    }
}

void notify() {
    std::lock_guard<std::mutex> l(g.m);
    g.cv.notify_all();
}

void on_event(int type, void *info) {
    switch (type) {
        case SIO_EVENT_CONNECT: {
            auto *i = static_cast<SIOCONNINFO *>(info);
            if (g.events) printf("event 1 err %d handle %u client %d\n", i->errNo, i->hConn, i->bIsClient);
            std::lock_guard<std::mutex> l(g.m);
            if (g.connect_err == 1) g.connect_err = i->errNo;
            break;
        }
        case SIO_EVENT_SEND_DONE: {
            auto *i = static_cast<SIOSENDINFO *>(info);
            if (g.events)
                printf("event 2 err %d handle %u bytes %u\n", i->errNo, i->hConn, i->pDataList->nTotSize);
            SIODATALIST_Destroy(i->pDataList);
            std::lock_guard<std::mutex> l(g.m);
            --g.inflight;
            if (i->errNo != 0 && g.send_err == 0) g.send_err = i->errNo;
            feed_lists();
            // The main thread waits for the last completion or an error only.
            if (g.feed.on && g.send_err == 0 && (g.feed.off < g.feed.total || g.inflight > 0)) {
                if (g.events) fflush(stdout);
                return;
            }
            break;
        }
        case SIO_EVENT_RECV: {
            auto *i = static_cast<SIORECVINFO *>(info);
            if (g.events)
                printf("event 3 err %d handle %u bytes %u\n", i->errNo, i->hConn,
                       i->pDataList ? i->pDataList->nTotSize : 0);
            if (i->pDataList == nullptr) break;
            {
                std::lock_guard<std::mutex> l(g.m);
                for (SIODATALISTELEMENT *e = i->pDataList->Head; g.digest && e; e = e->Next)
                    EVP_DigestUpdate(g.sha, e->pSegment, e->nSize);
                g.bytes += i->pDataList->nTotSize;
            }
            SANiiiOFreeRecvBuffer(i->pDataList);
            if (g.events) fflush(stdout);
            return;  // nobody waits for data: a wake-up per packet would slow the receiver down
        }
        case SIO_EVENT_DISCONNECT: {
            auto *i = static_cast<SIODISCONNINFO *>(info);
            if (g.events)
                printf("event 4 err %d handle %u called %d\n", i->errNo, i->hConn, i->bDisconnectCalled);
            std::lock_guard<std::mutex> l(g.m);
            g.disconnected = true;
            g.disconnect_err = i->errNo;
            break;
        }
    }
    fflush(stdout);
    notify();
}

bool parse_addr(const std::string &s, sockaddr_in *a) {
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    memset(a, 0, sizeof(*a));
    a->sin_family = AF_INET;
    if (inet_pton(AF_INET, s.substr(0, colon).c_str(), &a->sin_addr) != 1) return false;
    char *end = nullptr;
    const unsigned long port = strtoul(s.c_str() + colon + 1, &end, 10);
    if (*end || port > 65535) return false;
    a->sin_port = htons(uint16_t(port));
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;  // loopback only
}

// A listener may also name no address at all (0.0.0.0): the transport's default binding.
bool parse_listen_addr(const std::string &s, sockaddr_in *a) {
    if (s.rfind("0.0.0.0:", 0) == 0)
        return parse_addr("127.0.0.1" + s.substr(7), a) && (a->sin_addr.s_addr = 0, true);
    return parse_addr(s, a);
}

void print_result(const char *what) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(g.sha, md, &n);
    printf("%s %llu bytes sha256 ", what, static_cast<unsigned long long>(g.bytes));
    for (unsigned i = 0; i < n && g.digest; ++i) printf("%02x", md[i]);
    if (!g.digest) printf("none");
    printf("\n");
    RUDP_STATS s{};
    uint32_t len = sizeof(s);
    SANiiiOGetStatistics(&s, &len);
    printf("stats rcv %u sent %u reject %u retransmit %u outoforder %u senterr %u\n", s.nPktRcv, s.nPktSent,
           s.nReject, s.nRetransmit, s.nOutOfOrder, s.nSendErrorImmmed);
    fflush(stdout);
}

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: rudp-xfer recv --listen ADDR:PORT [--events] [--no-digest] [--time-limit SEC]\n"
    "       rudp-xfer send --to ADDR:PORT (--file F | --bytes N) [--list-size S] [--inflight K]"
    " [--events] [--no-digest] [--time-limit SEC]\n"
    "\n"
    "Options:\n"
    "  --no-digest  no SHA-256 of the bytes (printed as \"none\"): times the transport alone\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

// A command line that is wrong: named, then the pointer to --help; exit 2.
int usage(const std::string &why) {
    return tool_usage_error(2, "rudp-xfer", "%s", why.c_str());
}

int run_recv(const sockaddr_in &listen, Clock::time_point until) {
    // The listening address is the transport's bind address.
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &listen.sin_addr, ip, sizeof(ip));
    if (listen.sin_addr.s_addr != 0)
        setenv("BVBINDADDR", ip, 1);
    else
        unsetenv("BVBINDADDR");
    int rc = SANiiiOInit();
    if (rc != 0) {
        fprintf(stderr, "rudp-xfer: SANiiiOInit %d\n", rc);
        return 1;
    }
    rc = SANiiiOListenEx(17, ntohs(listen.sin_port), on_event);
    if (rc != 0) {
        printf("listen failed %d\n", rc);
        fflush(stdout);
        SANiiiOShutdown();
        return 1;
    }
    const uint16_t port = SANiiiOGetListenPort();
    printf("listening %s:%u\n", ip, unsigned(port));
    fflush(stdout);
    bool done;
    {
        std::unique_lock<std::mutex> l(g.m);
        done = g.cv.wait_until(l, until, [] { return g.disconnected; });
    }
    SANiiiOStopListening(port);
    print_result("received");
    SANiiiOShutdown();
    return done ? (g.disconnect_err == 0 ? 0 : 1) : 3;
}

int run_send(const sockaddr_in &to, const std::vector<uint8_t> &data, uint64_t total, uint32_t list_size,
             uint32_t inflight, Clock::time_point until) {
    int rc = SANiiiOInit();
    if (rc != 0) {
        fprintf(stderr, "rudp-xfer: SANiiiOInit %d\n", rc);
        return 1;
    }
    SIO_HANDLE h = 0;
    rc = SANiiiOConnectEx(17, &to, &h, on_event, nullptr);
    std::unique_lock<std::mutex> l(g.m);
    if (rc != 0 || !g.cv.wait_until(l, until, [] { return g.connect_err != 1; }) || g.connect_err != 0) {
        fprintf(stderr, "rudp-xfer: connect %d/%d\n", rc, g.connect_err);
        l.unlock();
        SANiiiOShutdown();
        return 1;
    }
    bool timed_out = false;
    const auto t0 = Clock::now();
    l.unlock();
    {
        SioCritsec cs;
        std::lock_guard<std::mutex> g2(g.m);
        g.feed = {true, h, &data, total, 0, list_size, inflight};
        feed_lists();
    }
    l.lock();
    if (!g.cv.wait_until(l, until, [&] {
            return g.send_err != 0 || g.disconnected || (g.feed.off == total && g.inflight == 0);
        }))
        timed_out = true;
    g.feed.on = false;
    const uint64_t off = g.feed.off;
    const int err = g.send_err ? g.send_err : g.disconnected ? g.disconnect_err : 0;
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    l.unlock();
    if (!g.disconnected) SANiiiODisconnect(h, 0);
    l.lock();
    g.cv.wait_until(l, until, [] { return g.disconnected; });
    l.unlock();
    print_result("sent");
    if (!timed_out && err == 0)
        printf("moved %llu bytes in %.3f s (first send to last completion)\n", static_cast<unsigned long long>(off),
               seconds);
    for (int i = 0; i < 100 && SANiiiOShutdown() == SIO_ERR_BUFFERS_HELD; ++i) {
    }
    if (timed_out) return 3;
    return err == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "rudp-xfer", kUsage); rc >= 0) return rc;
    if (argc < 2) return usage("no command");
    const std::string mode = argv[1];
    if (mode != "recv" && mode != "send")
        return usage(mode[0] == '-' ? "unknown option " + mode : "unknown command '" + mode + "'");
    sockaddr_in addr{};
    bool have_addr = false;
    std::string file;
    uint64_t bytes = 0;
    uint32_t list_size = 65536, inflight = 4, limit_sec = 60;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (a == "--events") {
            g.events = true;
        } else if (a == "--no-digest") {
            g.digest = false;
        } else if ((a == "--listen" && mode == "recv") || (a == "--to" && mode == "send")) {
            if (!(v = next()) || !(mode == "recv" ? parse_listen_addr(v, &addr) : parse_addr(v, &addr))) {
                fprintf(stderr, "rudp-xfer: %s needs a loopback ADDR:PORT\n", a.c_str());
                return 2;
            }
            have_addr = true;
        } else if (a == "--file" && (v = next())) {
            file = v;
        } else if (a == "--bytes" && (v = next())) {
            bytes = strtoull(v, nullptr, 0);
        } else if (a == "--list-size" && (v = next())) {
            list_size = uint32_t(strtoul(v, nullptr, 0));
        } else if (a == "--inflight" && (v = next())) {
            inflight = uint32_t(strtoul(v, nullptr, 0));
        } else if (a == "--time-limit" && (v = next())) {
            limit_sec = uint32_t(strtoul(v, nullptr, 0));
        } else if (a == "--file" || a == "--bytes" || a == "--list-size" || a == "--inflight" ||
                   a == "--time-limit") {
            return usage(a + " needs a value");
        } else {
            return usage(mode + ": unknown option " + a);
        }
    }
    if (!have_addr) return usage(mode == "recv" ? "recv needs --listen" : "send needs --to");
    if (list_size == 0 || inflight == 0) return usage("--list-size and --inflight must be above 0");
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g.sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(g.sha, EVP_sha256(), nullptr);
    const auto until = Clock::now() + std::chrono::seconds(limit_sec);
    if (mode == "recv") return run_recv(addr, until);
    std::vector<uint8_t> data;
    if (!file.empty()) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            fprintf(stderr, "rudp-xfer: cannot read %s\n", file.c_str());
            return 2;
        }
        in.seekg(0, std::ios::end);
        data.resize(size_t(std::max<std::streamoff>(in.tellg(), 0)));
        in.seekg(0);
        in.read(reinterpret_cast<char *>(data.data()), std::streamsize(data.size()));
        bytes = data.size();
    } else {
        data.resize(list_size);
        for (uint32_t i = 0; i < list_size; ++i) data[i] = uint8_t(i * 31 + 7);
    }
    return run_send(addr, data, bytes, list_size, inflight, until);
}
