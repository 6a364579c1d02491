// Throughput of the transport against plain TCP on loopback, in one run.
//
// A sink child, forked before any thread starts, listens with the transport and with TCP on 127.0.0.1
// (another process, so no loopback shortcut) and counts bytes. Each case moves the volume in lists (or
// TCP writes) of one size with 4 outstanding (the transport's next list queued from the completion
// callback, as a SAN RPC client queues its next call from the reply), timed from the first send until the sink has everything:
// for the transport the last send-complete event (every packet acknowledged), for TCP the sink's
// one-byte answer. The transport runs once straight to the sink and once through udp-lossy-proxy
// losing 1% of the datagrams each way. Reported per case: MB/s, retransmissions, the UDP
// receive-buffer drops the kernel counted (/proc/net/snmp RcvbufErrors before and after), the
// connection's round-trip estimate and window; then the ratio transport / TCP per size.
//
// With --rounds N the transport and TCP cases alternate N times and the median ratio is printed.
//
//   rudp_throughput [--volume-mib N] [--rounds N] [--proxy PATH] [google benchmark flags]
// Exit status 1 when a case did not move all its bytes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "saniiio.h"
#include "sio_critsec.h"

namespace {

uint64_t g_volume = 256ull << 20;
uint16_t g_sink_rudp = 0, g_sink_tcp = 0, g_proxy_port = 0;
std::string g_proxy_path = RUDP_PROXY_PATH;
std::map<std::string, double> g_mbps;
int g_rounds = 1;

uint64_t rcvbuf_errors() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values, line;
    while (std::getline(in, line)) {
        if (line.rfind("Udp:", 0) != 0) continue;
        if (names.empty())
            names = line;
        else
            values = line;
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
        if (name == "RcvbufErrors") return std::stoull(value);
    return 0;
}

// ---- the sink ----

void sink_event(int type, void *info) {
    if (type == SIO_EVENT_RECV) {
        auto *i = static_cast<SIORECVINFO *>(info);
        if (i->pDataList) SANiiiOFreeRecvBuffer(i->pDataList);
    }
}

void tcp_sink(int lfd) {
    for (;;) {
        const int c = accept(lfd, nullptr, nullptr);
        if (c < 0) return;
        uint64_t want = 0, got = 0;
        if (recv(c, &want, sizeof(want), MSG_WAITALL) != sizeof(want)) {
            close(c);
            continue;
        }
        std::vector<char> buf(1 << 20);
        while (got < want) {
            const ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            got += uint64_t(n);
        }
        const char done = got == want ? 1 : 0;
        send(c, &done, 1, 0);
        close(c);
    }
}

[[noreturn]] void run_sink(int report_fd) {
    setenv("BVBINDADDR", "127.0.0.1", 1);
    uint16_t ports[2] = {0, 0};
    if (SANiiiOInit() == 0 && SANiiiOListenEx(17, 0, sink_event) == 0) ports[0] = SANiiiOGetListenPort();
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(lfd, 4) == 0 &&
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        ports[1] = ntohs(a.sin_port);
    (void)!write(report_fd, ports, sizeof(ports));
    close(report_fd);
    tcp_sink(lfd);  // until the parent ends us
    _exit(0);
}

// ---- the sender ----

std::mutex g_m;
std::condition_variable g_cv;
int g_connect = 1, g_outstanding = 0, g_error = 0;
bool g_gone = false;
uintptr_t g_case = 0;  // tag of the current case's connection: a closing earlier one is not its business
// The case's lists, queued from the completion callback as SAN RPC queues its next call from the
// reply's: the window refills without waking the timing thread (under g_m, critical section first).
struct Drive {
    SIO_HANDLE h = 0;
    const uint8_t *data = nullptr;
    uint32_t chunk = 0;
    uint64_t sent = 0;
    void *tag = nullptr;
} g_drive;
constexpr int kDepth = 4;  // lists outstanding

// Queues lists until kDepth are outstanding or all are queued (g_m held, inside the critical section).
void fill_window() {
    while (g_drive.sent < g_volume && g_outstanding < kDepth && !g_error) {
        const uint32_t n = uint32_t(std::min<uint64_t>(g_drive.chunk, g_volume - g_drive.sent));
        SIODATALIST *l = SIODATALIST_Create();
        SIODATALIST_AppendSegment(l, const_cast<uint8_t *>(g_drive.data), n, 0);
        ++g_outstanding;
        g_drive.sent += n;
        if (const int rc = SANiiiOSend(g_drive.h, l, g_drive.tag)) {
            --g_outstanding;
            SIODATALIST_Destroy(l);
            g_error = rc;
        }
    }
}

void send_event(int type, void *info) {
    std::lock_guard<std::mutex> g(g_m);
    void *tag = type == SIO_EVENT_CONNECT      ? static_cast<SIOCONNINFO *>(info)->pTag
                : type == SIO_EVENT_SEND_DONE  ? static_cast<SIOSENDINFO *>(info)->pTag
                : type == SIO_EVENT_DISCONNECT ? static_cast<SIODISCONNINFO *>(info)->pTag
                                               : nullptr;
    if (reinterpret_cast<uintptr_t>(tag) != g_case) {
        if (type == SIO_EVENT_SEND_DONE) SIODATALIST_Destroy(static_cast<SIOSENDINFO *>(info)->pDataList);
        return;
    }
    if (type == SIO_EVENT_CONNECT) g_connect = static_cast<SIOCONNINFO *>(info)->errNo;
    if (type == SIO_EVENT_SEND_DONE) {
        auto *i = static_cast<SIOSENDINFO *>(info);
        if (i->errNo && !g_error) g_error = i->errNo;
        SIODATALIST_Destroy(i->pDataList);
        --g_outstanding;
        fill_window();
        if (g_outstanding > 0 && !g_error) return;  // the timing thread waits for the last only
    }
    if (type == SIO_EVENT_DISCONNECT) g_gone = true;
    g_cv.notify_all();
}

uint32_t stat_retransmits() {
    RUDP_STATS s{};
    uint32_t len = sizeof(s);
    SANiiiOGetStatistics(&s, &len);
    return s.nRetransmit;
}

// The proxy as a child: forwards 127.0.0.1 to the sink, losing `loss` of the datagrams each way.
pid_t start_proxy(const char *loss, FILE **out) {
    std::vector<std::string> args{g_proxy_path, "--listen", "127.0.0.1:0",
                                  "--target", "127.0.0.1:" + std::to_string(g_sink_rudp),
                                  "--seed", "1", "--time-limit", "3600", "--loss", loss};
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(fds[1]);
    *out = fdopen(fds[0], "r");
    char line[256] = {};
    unsigned port = 0;
    if (*out && fgets(line, sizeof(line), *out) && sscanf(line, "proxy listening 127.0.0.1:%u", &port) == 1)
        g_proxy_port = uint16_t(port);
    printf("%s", line);
    return pid;
}

// The key of a case's figure: its name, and for rounds after the first the round.
std::string case_key(const std::string &name, int round) {
    return round ? name + "#" + std::to_string(round + 1) : name;
}

void BM_rudp(benchmark::State &state, uint32_t chunk, bool lossy, int round) {
    const std::string name = case_key(std::string(lossy ? "rudp-1%loss/" : "rudp/") + std::to_string(chunk), round);
    if (lossy && g_proxy_port == 0) {
        state.SkipWithError("no proxy");
        return;
    }
    std::vector<uint8_t> buf(chunk, 0xA5);
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> g(g_m);
            ++g_case;
            g_connect = 1;
            g_outstanding = 0;
            g_error = 0;
            g_gone = false;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(lossy ? g_proxy_port : g_sink_rudp);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        SIO_HANDLE h = 0;
        void *tag;
        {
            std::lock_guard<std::mutex> g(g_m);
            tag = reinterpret_cast<void *>(g_case);
        }
        const int rc = SANiiiOConnectEx(17, &to, &h, send_event, tag);  // not under g_m: lock order
        std::unique_lock<std::mutex> lk(g_m);
        if (rc != 0 || !g_cv.wait_for(lk, std::chrono::seconds(10), [] { return g_connect != 1; }) ||
            g_connect != 0) {
            state.SkipWithError("connect failed");
            return;
        }
        lk.unlock();  // the statistics take the transport's lock, which calls us back under it
        const uint64_t drops0 = rcvbuf_errors();
        const uint32_t rexmt0 = stat_retransmits();
        const auto t0 = std::chrono::steady_clock::now();
        {
            SioCritsec cs;
            std::lock_guard<std::mutex> g(g_m);
            g_drive = Drive{h, buf.data(), chunk, 0, tag};
            fill_window();
        }
        lk.lock();
        g_cv.wait_for(lk, std::chrono::seconds(120), [&] {
            return g_error || g_gone || (g_drive.sent == g_volume && g_outstanding == 0);
        });
        const uint64_t sent = g_drive.sent;
        const bool complete = sent == g_volume && g_outstanding == 0 && !g_error;
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        lk.unlock();
        RUDP_NETSTAT st{};
        st.Handle = 0xFFFFFFFFu;
        while (SANiiiOGetNextRudpConnection(&st) && st.Handle != h) {
        }
        SANiiiODisconnect(h, 0);  // its Time Wait ends on its own
        state.SetIterationTime(sec);
        if (!complete) {
            printf("case %s failed after %.1f s: %llu of %llu bytes queued, %d lists outstanding, error %d%s\n",
                   name.c_str(), sec, static_cast<unsigned long long>(sent),
                   static_cast<unsigned long long>(g_volume), g_outstanding, g_error,
                   g_gone ? ", disconnected" : "");
            state.SkipWithError("not every byte was acknowledged");
            return;
        }
        const double mbps = double(g_volume) / 1e6 / sec;
        const uint64_t drops1 = rcvbuf_errors();
        const uint32_t rexmt = stat_retransmits() - rexmt0;
        g_mbps[name] = mbps;
        state.counters["MB/s"] = mbps;
        state.counters["nRetransmit"] = double(rexmt);
        state.counters["RcvbufErrors"] = double(drops1 - drops0);
        printf("case %s moved %llu of %llu bytes: %.1f MB/s, nRetransmit %u, RcvbufErrors %llu before, %llu "
               "after, rtt estimate %d ms, cwnd %u, ssthresh %u\n",
               name.c_str(), static_cast<unsigned long long>(sent), static_cast<unsigned long long>(g_volume), mbps,
               rexmt, static_cast<unsigned long long>(drops0), static_cast<unsigned long long>(drops1),
               st.Handle == h ? st.rtt : -2, st.Handle == h ? st.cwnd : 0, st.Handle == h ? st.ssthresh : 0);
    }
}

void BM_tcp(benchmark::State &state, uint32_t chunk, int round) {
    std::vector<uint8_t> buf(chunk, 0x5A);
    for (auto _ : state) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(g_sink_tcp);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof(to)) != 0) {
            state.SkipWithError("tcp connect failed");
            close(s);
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t want = g_volume, sent = 0;
        bool ok = send(s, &want, sizeof(want), 0) == sizeof(want);
        while (ok && sent < g_volume) {
            const size_t n = size_t(std::min<uint64_t>(chunk, g_volume - sent));
            size_t off = 0;
            while (ok && off < n) {
                const ssize_t k = send(s, buf.data() + off, n - off, 0);
                ok = k > 0;
                if (ok) off += size_t(k);
            }
            sent += n;
        }
        char done = 0;
        ok = ok && recv(s, &done, 1, MSG_WAITALL) == 1 && done == 1;
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        close(s);
        state.SetIterationTime(sec);
        if (!ok) {
            state.SkipWithError("the sink did not confirm every byte");
            return;
        }
        const double mbps = double(g_volume) / 1e6 / sec;
        g_mbps[case_key("tcp/" + std::to_string(chunk), round)] = mbps;
        state.counters["MB/s"] = mbps;
        printf("case tcp %u moved %llu of %llu bytes\n", chunk, static_cast<unsigned long long>(sent),
               static_cast<unsigned long long>(g_volume));
    }
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--volume-mib") == 0 && i + 1 < argc)
            g_volume = strtoull(argv[++i], nullptr, 0) << 20;
        else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            g_rounds = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--proxy") == 0 && i + 1 < argc)
            g_proxy_path = argv[++i];
        else
            args.push_back(argv[i]);
    }
    int pfd[2];
    if (pipe(pfd) != 0) return 1;
    const pid_t sink = fork();  // before any thread exists
    if (sink == 0) {
        close(pfd[0]);
        run_sink(pfd[1]);
    }
    close(pfd[1]);
    uint16_t ports[2] = {0, 0};
    const bool have = read(pfd[0], ports, sizeof(ports)) == sizeof(ports) && ports[0] && ports[1];
    close(pfd[0]);
    g_sink_rudp = ports[0];
    g_sink_tcp = ports[1];
    int rc = 1;
    FILE *proxy_out = nullptr;
    const pid_t proxy = have ? start_proxy("0.01", &proxy_out) : -1;
    if (have && SANiiiOInit() == 0) {
        // Ours and the anchor alternate, round after round, so a change of the machine's load meets both.
        auto reg = [](const std::string &name, auto fn, auto... a) {
            benchmark::RegisterBenchmark(name.c_str(), fn, a...)
                ->Iterations(1)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        };
        for (int r = 0; r < g_rounds; ++r)
            for (uint32_t chunk : {64u << 10, 1u << 20}) {
                reg(case_key("rudp/" + std::to_string(chunk), r), BM_rudp, chunk, false, r);
                reg(case_key("tcp/" + std::to_string(chunk), r), BM_tcp, chunk, r);
            }
        for (uint32_t chunk : {64u << 10, 1u << 20})
            reg("rudp-1%loss/" + std::to_string(chunk), BM_rudp, chunk, true, 0);
        int bargc = int(args.size());
        benchmark::Initialize(&bargc, args.data());
        benchmark::RunSpecifiedBenchmarks();
        rc = g_mbps.size() == size_t(4 * g_rounds + 2) ? 0 : 1;
        for (uint32_t chunk : {64u << 10, 1u << 20}) {
            const std::string c = std::to_string(chunk);
            std::vector<double> ratios;
            for (int r = 0; r < g_rounds; ++r) {
                const double u = g_mbps[case_key("rudp/" + c, r)], t = g_mbps[case_key("tcp/" + c, r)];
                ratios.push_back(t > 0 ? u / t : 0.0);
                printf("lists of %u bytes, round %d: transport %.1f MB/s, tcp %.1f MB/s, ratio %.2f\n", chunk, r + 1, u,
                       t, ratios.back());
            }
            std::sort(ratios.begin(), ratios.end());
            const double median = ratios[ratios.size() / 2];
            printf("lists of %u bytes: median ratio of %d rounds %.2f (goal >= 0.7); transport under 1%% loss "
                   "%.1f MB/s\n",
                   chunk, g_rounds, median, g_mbps["rudp-1%loss/" + c]);
        }
        SANiiiOShutdown();
    }
    if (proxy > 0) {
        kill(proxy, SIGTERM);
        char line[256];
        while (proxy_out && fgets(line, sizeof(line), proxy_out)) printf("%s", line);
        if (proxy_out) fclose(proxy_out);
        waitpid(proxy, nullptr, 0);
    }
    kill(sink, SIGTERM);
    waitpid(sink, nullptr, 0);
    return rc;
}
