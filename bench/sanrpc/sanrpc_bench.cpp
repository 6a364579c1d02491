// SAN RPC against loopback TCP and against the bare transport, in one run.
//
// Two children are forked before any thread starts, both on a loopback address of 127.128.0.0/10
// made from the process id (other processes, so no loopback shortcut): one serves the SAN RPC test
// program (echo_program.h) on port 11579 with the identity manager's lookup program beside it (so the
// server's lookups to 127.0.0.1:11579 stay inside that process), a libtirpc TCP server with a null
// procedure, and a raw TCP sink; the other a bare-transport sink. Cases:
//   null calls, one outstanding, for at least the given time and count: SAN RPC procedure 0 (plain,
//   signed, and signed and enciphered), and libtirpc's TCP clnt_call of the null procedure;
//   bulk, chunks of 64 KiB and of 1 MiB with 4 outstanding: SAN RPC sink calls timed from the first
//   call to the last reply (64 KiB also signed, and signed and enciphered), raw TCP writes timed until
//   the sink's one-byte answer after the last, and transport lists timed until the sink's one-byte
//   answer after the last.
// Reported: calls/s, MB/s, the ratios, the transport's retransmissions and the kernel's UDP
// receive-buffer drops (/proc/net/snmp RcvbufErrors) during each case.
//
// With --rounds N the plain cases and their anchors alternate N times; each round's ratios are printed,
// and the medians.
//
//   sanrpc_bench [--volume-mib N] [--rounds N] [--null-calls N] [--null-seconds S] [google benchmark flags]
// Exit status 1 when a case did not complete every call.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/tcp.h>
#include <rpc/rpc.h>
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
#include <thread>
#include <vector>

#include "echo_program.h"
#include "idmgr_program.h"
#include "sanrpc.h"
#include "sio_critsec.h"

namespace {

constexpr uint32_t kTirpcProgram = 0x20534E42, kTirpcVersion = 1;
char kServerIp[16];  // set in main, before the children are forked

// The machine the signed cases authenticate as.
const char kMachine[] = "benchhost";
std::vector<uint8_t> machine_secret() {
    std::vector<uint8_t> s(48);
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(i * 37 + 11);
    return s;
}
enum Session { PLAIN, SIGNED, ENCIPHERED };
const char *const kSessionName[] = {"", "/signed", "/enciphered"};

uint64_t g_volume = 256ull << 20;
uint64_t g_null_calls = 20000;
double g_null_seconds = 2;
struct Ports {
    uint16_t sanrpc, tirpc, tcp, rudp;
} g_ports{};
std::map<std::string, double> g_rate;  // MB/s or calls/s by case
// Every round's figure of a case; g_rate holds their median.
std::map<std::string, std::vector<double>> g_runs;
int g_rounds = 1;

void record(const std::string &key, double v) {
    std::vector<double> &runs = g_runs[key];
    runs.push_back(v);
    std::vector<double> sorted = runs;
    std::sort(sorted.begin(), sorted.end());
    g_rate[key] = sorted[sorted.size() / 2];
}

// Each round's ratio a / b, the rounds of a and b taken in step.
void print_rounds(const std::string &a, const std::string &b) {
    const std::vector<double> &x = g_runs[a], &y = g_runs[b];
    for (size_t i = 0; i < std::min(x.size(), y.size()); ++i)
        printf("  round %zu: %s %.1f, %s %.1f, ratio %.2f\n", i + 1, a.c_str(), x[i], b.c_str(), y[i],
               y[i] > 0 ? x[i] / y[i] : 0.0);
}
bool g_failed = false;

uint64_t rcvbuf_errors() {
    std::ifstream in("/proc/net/snmp");
    std::string names, values, line;
    while (std::getline(in, line)) {
        if (line.rfind("Udp:", 0) != 0) continue;
        (names.empty() ? names : values) = line;
    }
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
        if (name == "RcvbufErrors") return std::stoull(value);
    return 0;
}

uint32_t retransmits() {
    RUDP_STATS s{};
    uint32_t len = sizeof s;
    SANiiiOGetStatistics(&s, &len);
    return s.nRetransmit;
}

sockaddr_in server_addr(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, kServerIp, &a.sin_addr);
    return a;
}

int bound_socket(int type, uint16_t *port) {
    const int s = socket(AF_INET, type, 0);
    sockaddr_in a = server_addr(0);
    socklen_t len = sizeof a;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return s;
}

// ---- the children ----

// xdr_void in the form libtirpc calls a procedure.
bool_t no_data(XDR *, ...) {
    return TRUE;
}

void tirpc_dispatch(svc_req *rq, SVCXPRT *xprt) {
    if (rq->rq_proc == NULLPROC)
        svc_sendreply(xprt, no_data, nullptr);
    else
        svcerr_noproc(xprt);
}

void tcp_sink(int lfd) {
    for (;;) {
        const int c = accept(lfd, nullptr, nullptr);
        if (c < 0) return;
        uint64_t want = 0, got = 0;
        if (recv(c, &want, sizeof want, MSG_WAITALL) != sizeof want) {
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

[[noreturn]] void run_servers(int report) {
    setenv("BVBINDADDR", kServerIp, 1);
    Ports p{};
    SANRPC_Init_Server();
    idmgr_set_table({{kMachine, 77, machine_secret()}});
    sockaddr_in at = server_addr(SANIDENT_UDP_PORT);
    if (SANRPCListenEx(0, ECHO_PROGRAM, &at, echo_program_callback) == 0 &&
        SANRPCListenEx(0, SANIDENT_PROGRAM, &at, idmgr_program_callback) == 0)
        p.sanrpc = SANiiiOGetListenPort();
    const int ts = bound_socket(SOCK_STREAM, &p.tirpc);
    SVCXPRT *x = ts >= 0 && listen(ts, 16) == 0 ? svctcp_create(ts, 0, 0) : nullptr;
    if (x == nullptr || !svc_register(x, kTirpcProgram, kTirpcVersion, tirpc_dispatch, 0)) p.tirpc = 0;
    const int lfd = bound_socket(SOCK_STREAM, &p.tcp);
    if (lfd < 0 || listen(lfd, 4) != 0) p.tcp = 0;
    (void)!write(report, &p, sizeof p);
    close(report);
    std::thread(tcp_sink, lfd).detach();
    svc_run();  // until the parent ends us
    _exit(0);
}

// The bare-transport sink: the first 8 bytes of a connection announce the volume (host order); once
// it has all arrived the sink answers one byte, as the TCP sink does.
struct SinkConn {
    uint8_t head[8];
    uint32_t head_got = 0;
    uint64_t want = 0, got = 0;
};
std::map<SIO_HANDLE, SinkConn> g_sink;  // transport callbacks only

void rudp_sink_event(int type, void *info) {
    if (type == SIO_EVENT_SEND_DONE) SIODATALIST_Destroy(static_cast<SIOSENDINFO *>(info)->pDataList);
    if (type == SIO_EVENT_DISCONNECT) g_sink.erase(static_cast<SIODISCONNINFO *>(info)->hConn);
    if (type != SIO_EVENT_RECV) return;
    auto *i = static_cast<SIORECVINFO *>(info);
    if (i->pDataList == nullptr) return;
    SinkConn &c = g_sink[i->hConn];
    for (SIODATALISTELEMENT *e = i->pDataList->Head; e; e = e->Next) {
        const uint8_t *p = static_cast<const uint8_t *>(e->pSegment);
        uint32_t n = e->nSize;
        while (n && c.head_got < 8) {
            c.head[c.head_got++] = *p++;
            --n;
            if (c.head_got == 8) memcpy(&c.want, c.head, 8);
        }
        c.got += n;
    }
    SANiiiOFreeRecvBuffer(i->pDataList);
    if (c.head_got == 8 && c.got == c.want) {
        static const uint8_t one = 1;
        SIODATALIST *l = SIODATALIST_Create();
        SIODATALIST_AppendSegment(l, const_cast<uint8_t *>(&one), 1, 2);
        c.head_got = 0;
        c.got = c.want = 0;
        if (SANiiiOSend(i->hConn, l, nullptr) != 0) SIODATALIST_Destroy(l);
    }
}

[[noreturn]] void run_rudp_sink(int report) {
    setenv("BVBINDADDR", kServerIp, 1);
    uint16_t port = 0;
    if (SANiiiOInit() == 0 && SANiiiOListenEx(17, 0, rudp_sink_event) == 0) port = SANiiiOGetListenPort();
    (void)!write(report, &port, sizeof port);
    close(report);
    for (;;) pause();
}

// ---- SAN RPC cases ----

struct Run {
    std::mutex m;
    std::condition_variable cv;
    int connect_err = 1;
    // Under the critical section:
    SANRPC_HANDLE h = 0;
    uint32_t proc = 0;
    const uint8_t *data = nullptr;
    uint32_t chunk = 0;
    uint64_t to_send = 0, sent = 0, started = 0, min_calls = 0, parsed = 0;
    uint32_t word = 0;  // the sink's answer; one reply is parsed at a time
    std::chrono::steady_clock::time_point t0, min_until;
    // Under m:
    uint64_t answered = 0;
    int error = 0;
    bool done = false;
    std::chrono::steady_clock::time_point last;
} g_run;

void run_event(int type, void *p) {
    if (type != SANRPC_CONNECTED) return;  // the timing thread waits for nothing else here
    std::lock_guard<std::mutex> lk(g_run.m);
    g_run.connect_err = static_cast<SANRPC_CONN *>(p)->errNo;
    g_run.cv.notify_all();
}

XDRPARSE_RESULT run_parser(PSANRPC_PARSE ps);

bool more_to_start() {
    if (g_run.proc == ECHO_NULL)
        return g_run.started < g_run.min_calls || std::chrono::steady_clock::now() < g_run.min_until;
    return g_run.sent < g_run.to_send;
}

// Critical section held.
int start_one() {
    XDRPUT *x = SANRPCClientBeginXDR(g_run.h);
    if (x == nullptr) return SIO_ERR_BAD_HANDLE;
    if (g_run.proc == ECHO_SINK) {
        const uint32_t n = uint32_t(std::min<uint64_t>(g_run.chunk, g_run.to_send - g_run.sent));
        XDR_putlong(x, n);
        XDR_putmembuf(x, n, g_run.data);
        g_run.sent += n;
    }
    ++g_run.started;
    return SANRPCClientRequest(g_run.h, g_run.proc, nullptr, run_parser, nullptr);
}

XDRPARSE_RESULT run_parser(PSANRPC_PARSE ps) {
    if (ps->errNo == 0 && ps->RPC_Status == 0 && g_run.proc == ECHO_SINK) {
        const XDRPARSE_RESULT r = XDRPARSE_getlong(ps->xdr, &g_run.word);
        if (r != XDRPARSE_COMPLETE) return r;
    }
    int err = ps->errNo ? ps->errNo : ps->RPC_Status;
    ++g_run.parsed;
    if (err == 0 && more_to_start()) err = start_one();
    const bool all = !more_to_start() && g_run.parsed == g_run.started;
    std::lock_guard<std::mutex> lk(g_run.m);
    g_run.answered = g_run.parsed;
    g_run.last = std::chrono::steady_clock::now();
    if (err && !g_run.error) g_run.error = err;
    g_run.done = all || g_run.error;
    if (g_run.done) g_run.cv.notify_all();  // waking the waiter at every call would be timed too
    return XDRPARSE_COMPLETE;
}

// Runs the calls; the seconds from the first call to the last reply, or -1. A signed session's
// exchange runs in front of the first call, inside the timed span (once per case).
double sanrpc_run(uint32_t proc, uint32_t chunk, int inflight, uint64_t *calls, Session session) {
    const sockaddr_in to = server_addr(g_ports.sanrpc);
    std::vector<uint8_t> buf(chunk, 0xA5);
    {
        std::lock_guard<std::mutex> lk(g_run.m);
        g_run.connect_err = 1;
        g_run.answered = 0;
        g_run.error = 0;
        g_run.done = false;
    }
    SANRPC_HANDLE h = 0;
    if (SANRPCClientCreateEx(0, &to, &h, ECHO_PROGRAM, ECHO_VERSION, run_event, nullptr, nullptr) != 0)
        return -1;
    {
        std::unique_lock<std::mutex> lk(g_run.m);
        if (!g_run.cv.wait_for(lk, std::chrono::seconds(10), [] { return g_run.connect_err != 1; }) ||
            g_run.connect_err != 0)
            return -1;
    }
    int rc = 0;
    {
        SioCritsec cs;
        g_run.h = h;
        g_run.proc = proc;
        g_run.data = buf.data();
        g_run.chunk = chunk;
        g_run.to_send = proc == ECHO_SINK ? g_volume : 0;
        g_run.sent = g_run.started = g_run.parsed = 0;
        g_run.min_calls = g_null_calls;
        g_run.t0 = std::chrono::steady_clock::now();
        g_run.min_until = g_run.t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                         std::chrono::duration<double>(g_null_seconds));
        if (session == ENCIPHERED) rc = SANRPCClientSetCipher(h, SANRPC_CIPHER_ON);
        const std::vector<uint8_t> secret = machine_secret();
        if (session != PLAIN && rc == 0) rc = SANRPCClientAuthMachine(h, kMachine, secret.data(), 48);
        for (int i = 0; i < inflight && more_to_start() && rc == 0; ++i) rc = start_one();
    }
    double sec = -1;
    {
        std::unique_lock<std::mutex> lk(g_run.m);
        const bool ok = rc == 0 &&
                        g_run.cv.wait_for(lk, std::chrono::seconds(300), [] { return g_run.done; }) &&
                        g_run.error == 0;
        if (ok) sec = std::chrono::duration<double>(g_run.last - g_run.t0).count();
        *calls = g_run.answered;
    }
    uint8_t k1[16], k2[16];
    if (sec > 0 && session != PLAIN && SANRPCClientGetMacKeys(h, k1, k2) != 0) sec = -1;  // never keyed
    SANRPCDisconnect(h, 0);
    return sec;
}

void report_transport(benchmark::State &state, uint64_t drops0, uint32_t rexmt0) {
    state.counters["nRetransmit"] = double(retransmits() - rexmt0);
    state.counters["RcvbufErrors"] = double(rcvbuf_errors() - drops0);
}

void BM_sanrpc_null(benchmark::State &state, Session session) {
    for (auto _ : state) {
        const uint64_t drops0 = rcvbuf_errors();
        const uint32_t rexmt0 = retransmits();
        uint64_t calls = 0;
        const double sec = sanrpc_run(ECHO_NULL, 0, 1, &calls, session);
        if (sec <= 0) {
            g_failed = true;
            state.SkipWithError("not every null call was answered");
            return;
        }
        state.SetIterationTime(sec);
        record(std::string("sanrpc/null") + kSessionName[session], double(calls) / sec);
        state.counters["calls/s"] = double(calls) / sec;
        report_transport(state, drops0, rexmt0);
        printf("case sanrpc null answered %llu calls\n", static_cast<unsigned long long>(calls));
    }
}

void BM_sanrpc_bulk(benchmark::State &state, uint32_t chunk, Session session) {
    for (auto _ : state) {
        const uint64_t drops0 = rcvbuf_errors();
        const uint32_t rexmt0 = retransmits();
        uint64_t calls = 0;
        const double sec = sanrpc_run(ECHO_SINK, chunk, 4, &calls, session);
        if (sec <= 0) {
            g_failed = true;
            state.SkipWithError("not every sink call was answered");
            return;
        }
        state.SetIterationTime(sec);
        const double mbps = double(g_volume) / 1e6 / sec;
        record("sanrpc/" + std::to_string(chunk) + kSessionName[session], mbps);
        state.counters["MB/s"] = mbps;
        report_transport(state, drops0, rexmt0);
        printf("case sanrpc %u answered %llu calls, %llu bytes\n", chunk,
               static_cast<unsigned long long>(calls), static_cast<unsigned long long>(g_volume));
    }
}

// ---- libtirpc TCP null calls ----

void BM_tirpc_null(benchmark::State &state) {
    for (auto _ : state) {
        sockaddr_in to = server_addr(g_ports.tirpc);
        int sock = RPC_ANYSOCK;
        CLIENT *cl = clnttcp_create(&to, kTirpcProgram, kTirpcVersion, &sock, 0, 0);
        if (cl == nullptr) {
            g_failed = true;
            state.SkipWithError(clnt_spcreateerror("clnttcp_create"));
            return;
        }
        const timeval tmo{10, 0};
        const auto t0 = std::chrono::steady_clock::now();
        const auto until = t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(g_null_seconds));
        uint64_t calls = 0;
        bool ok = true;
        while (ok && (calls < g_null_calls || std::chrono::steady_clock::now() < until)) {
            ok = clnt_call(cl, NULLPROC, no_data, nullptr, no_data, nullptr, tmo) == RPC_SUCCESS;
            calls += ok;
        }
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        clnt_destroy(cl);
        if (!ok) {
            g_failed = true;
            state.SkipWithError("a libtirpc call failed");
            return;
        }
        state.SetIterationTime(sec);
        record("tirpc/null", double(calls) / sec);
        state.counters["calls/s"] = double(calls) / sec;
    }
}

// ---- raw TCP ----

void BM_tcp(benchmark::State &state, uint32_t chunk) {
    std::vector<uint8_t> buf(chunk, 0x5A);
    for (auto _ : state) {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to = server_addr(g_ports.tcp);
        if (connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
            close(s);
            g_failed = true;
            state.SkipWithError("tcp connect failed");
            return;
        }
        const auto t0 = std::chrono::steady_clock::now();
        uint64_t want = g_volume, sent = 0;
        bool ok = send(s, &want, sizeof want, 0) == sizeof want;
        while (ok && sent < g_volume) {
            const size_t n = size_t(std::min<uint64_t>(chunk, g_volume - sent));
            for (size_t off = 0; ok && off < n;) {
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
        if (!ok) {
            g_failed = true;
            state.SkipWithError("the sink did not confirm every byte");
            return;
        }
        state.SetIterationTime(sec);
        record("tcp/" + std::to_string(chunk), double(g_volume) / 1e6 / sec);
        state.counters["MB/s"] = double(g_volume) / 1e6 / sec;
    }
}

// ---- the bare transport ----

// The bare transport is driven as rudp_throughput drives it and as the SAN RPC cases drive their calls:
// the next list is queued from the completion callback, 4 outstanding, so the timing thread is not
// woken per list (m is taken inside the critical section, never the other way round).
struct Bare {
    std::mutex m;
    std::condition_variable cv;
    int connect = 1, outstanding = 0, error = 0;
    bool gone = false, answered = false;
    SIO_HANDLE h = 0;
    const uint8_t *data = nullptr;
    uint32_t chunk = 0;
    uint64_t sent = 0;
} g_bare;
constexpr int kBareDepth = 4;

// Queues lists until kBareDepth are outstanding or all are queued (m held, in the critical section).
void bare_fill() {
    while (g_bare.sent < g_volume && g_bare.outstanding < kBareDepth && !g_bare.error) {
        const uint32_t n = uint32_t(std::min<uint64_t>(g_bare.chunk, g_volume - g_bare.sent));
        SIODATALIST *l = SIODATALIST_Create();
        SIODATALIST_AppendSegment(l, const_cast<uint8_t *>(g_bare.data), n, 0);
        ++g_bare.outstanding;
        g_bare.sent += n;
        if (const int rc = SANiiiOSend(g_bare.h, l, nullptr)) {
            --g_bare.outstanding;
            SIODATALIST_Destroy(l);
            g_bare.error = rc;
        }
    }
}

void bare_event(int type, void *info) {
    std::lock_guard<std::mutex> lk(g_bare.m);
    if (type == SIO_EVENT_CONNECT) g_bare.connect = static_cast<SIOCONNINFO *>(info)->errNo;
    if (type == SIO_EVENT_SEND_DONE) {
        auto *i = static_cast<SIOSENDINFO *>(info);
        if (i->errNo && !g_bare.error) g_bare.error = i->errNo;
        SIODATALIST_Destroy(i->pDataList);
        --g_bare.outstanding;
        if (g_bare.h) bare_fill();
        if (g_bare.outstanding > 0 && !g_bare.error) return;
    }
    if (type == SIO_EVENT_RECV) {
        auto *i = static_cast<SIORECVINFO *>(info);
        if (i->pDataList) {
            g_bare.answered = true;
            SANiiiOFreeRecvBuffer(i->pDataList);
        }
    }
    if (type == SIO_EVENT_DISCONNECT) g_bare.gone = true;
    g_bare.cv.notify_all();
}

// Lists of the chunk size with 4 outstanding, timed until the sink's answer after the last byte.
void BM_transport(benchmark::State &state, uint32_t chunk) {
    std::vector<uint8_t> buf(chunk, 0xA5);
    for (auto _ : state) {
        {
            std::lock_guard<std::mutex> lk(g_bare.m);
            g_bare.connect = 1;
            g_bare.outstanding = g_bare.error = 0;
            g_bare.gone = g_bare.answered = false;
        }
        sockaddr_in to = server_addr(g_ports.rudp);
        SIO_HANDLE h = 0;
        const int rc = SANiiiOConnectEx(17, &to, &h, bare_event, nullptr);
        std::unique_lock<std::mutex> lk(g_bare.m);
        if (rc != 0 ||
            !g_bare.cv.wait_for(lk, std::chrono::seconds(10), [] { return g_bare.connect != 1; }) ||
            g_bare.connect != 0) {
            g_failed = true;
            state.SkipWithError("transport connect failed");
            return;
        }
        lk.unlock();
        const uint64_t drops0 = rcvbuf_errors();
        const uint32_t rexmt0 = retransmits();
        const auto t0 = std::chrono::steady_clock::now();
        {
            SioCritsec cs;
            std::lock_guard<std::mutex> g(g_bare.m);
            SIODATALIST *head = SIODATALIST_Create();
            SIODATALIST_AppendSegment(head, &g_volume, sizeof g_volume, 2);
            ++g_bare.outstanding;
            SANiiiOSend(h, head, nullptr);
            g_bare.h = h;
            g_bare.data = buf.data();
            g_bare.chunk = chunk;
            g_bare.sent = 0;
            bare_fill();
        }
        lk.lock();
        const bool answered =
            g_bare.cv.wait_for(lk, std::chrono::seconds(60),
                               [] { return g_bare.answered || g_bare.error || g_bare.gone; }) &&
            g_bare.answered && !g_bare.error;
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        g_bare.cv.wait_for(lk, std::chrono::seconds(10),
                           [] { return g_bare.outstanding == 0 || g_bare.gone; });
        const uint64_t sent = g_bare.sent;
        g_bare.h = 0;
        lk.unlock();
        SANiiiODisconnect(h, 0);
        if (!answered || sent != g_volume) {
            g_failed = true;
            state.SkipWithError("the sink did not confirm every byte");
            return;
        }
        state.SetIterationTime(sec);
        record("transport/" + std::to_string(chunk), double(g_volume) / 1e6 / sec);
        state.counters["MB/s"] = double(g_volume) / 1e6 / sec;
        report_transport(state, drops0, rexmt0);
    }
}

template <class... A>
void add(const std::string &name, A... a) {
    benchmark::RegisterBenchmark(name.c_str(), a...)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

double ratio(const std::string &a, const std::string &b) {
    return g_rate[b] > 0 ? g_rate[a] / g_rate[b] : 0;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--volume-mib") == 0 && i + 1 < argc)
            g_volume = strtoull(argv[++i], nullptr, 0) << 20;
        else if (strcmp(argv[i], "--null-calls") == 0 && i + 1 < argc)
            g_null_calls = strtoull(argv[++i], nullptr, 0);
        else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            g_rounds = std::max(1, atoi(argv[++i]));
        else if (strcmp(argv[i], "--null-seconds") == 0 && i + 1 < argc)
            g_null_seconds = atof(argv[++i]);
        else
            args.push_back(argv[i]);
    }
    // Port 11579 of an address of this run only: several runs on one machine do not meet.
    const uint32_t ip = 0x7F800000u | (uint32_t(getpid()) & 0x3FFFFFu);
    snprintf(kServerIp, sizeof kServerIp, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255,
             std::max(ip & 255, 1u));
    int p1[2], p2[2];
    if (pipe(p1) != 0 || pipe(p2) != 0) return 1;
    const pid_t servers = fork();  // before any thread exists
    if (servers == 0) {
        close(p1[0]);
        run_servers(p1[1]);
    }
    const pid_t sink = fork();
    if (sink == 0) {
        close(p2[0]);
        run_rudp_sink(p2[1]);
    }
    close(p1[1]);
    close(p2[1]);
    const bool have = read(p1[0], &g_ports, sizeof g_ports) == ssize_t(sizeof g_ports) &&
                      read(p2[0], &g_ports.rudp, sizeof g_ports.rudp) == ssize_t(sizeof g_ports.rudp) &&
                      g_ports.sanrpc && g_ports.tirpc && g_ports.tcp && g_ports.rudp;
    close(p1[0]);
    close(p2[0]);
    int rc = 1;
    if (have && SANRPC_Init() == 0) {
        // Ours and each anchor alternate, round after round; the figures printed are the medians.
        for (int r = 0; r < g_rounds; ++r) {
            add("sanrpc/null", BM_sanrpc_null, PLAIN);
            add("tirpc_tcp/null", BM_tirpc_null);
            for (uint32_t chunk : {64u << 10, 1u << 20}) {
                add("sanrpc/" + std::to_string(chunk), BM_sanrpc_bulk, chunk, PLAIN);
                add("tcp/" + std::to_string(chunk), BM_tcp, chunk);
                add("transport/" + std::to_string(chunk), BM_transport, chunk);
            }
        }
        for (Session s : {SIGNED, ENCIPHERED}) {
            add(std::string("sanrpc/null") + kSessionName[s], BM_sanrpc_null, s);
            add("sanrpc/65536" + std::string(kSessionName[s]), BM_sanrpc_bulk, 64u << 10, s);
        }
        int bargc = int(args.size());
        benchmark::Initialize(&bargc, args.data());
        benchmark::RunSpecifiedBenchmarks();
        rc = g_failed ? 1 : 0;
        print_rounds("sanrpc/null", "tirpc/null");
        printf("null calls: sanrpc %.0f calls/s, libtirpc tcp %.0f calls/s, ratio %.2f (goal >= 0.8)\n",
               g_rate["sanrpc/null"], g_rate["tirpc/null"], ratio("sanrpc/null", "tirpc/null"));
        for (uint32_t chunk : {64u << 10, 1u << 20}) {
            const std::string c = std::to_string(chunk);
            print_rounds("sanrpc/" + c, "tcp/" + c);
            print_rounds("sanrpc/" + c, "transport/" + c);
            printf(
                "bulk %s: sanrpc %.1f MB/s, tcp %.1f MB/s, ratio %.2f (goal >= 0.6); transport %.1f MB/s, "
                "sanrpc/transport %.2f\n",
                c.c_str(), g_rate["sanrpc/" + c], g_rate["tcp/" + c], ratio("sanrpc/" + c, "tcp/" + c),
                g_rate["transport/" + c], ratio("sanrpc/" + c, "transport/" + c));
        }
        for (Session s : {SIGNED, ENCIPHERED})
            printf("%s session: null %.0f calls/s (%.2f of plain), bulk 65536 %.1f MB/s (%.2f of plain)\n",
                   s == SIGNED ? "signed" : "signed and enciphered",
                   g_rate[std::string("sanrpc/null") + kSessionName[s]],
                   ratio(std::string("sanrpc/null") + kSessionName[s], "sanrpc/null"),
                   g_rate[std::string("sanrpc/65536") + kSessionName[s]],
                   ratio(std::string("sanrpc/65536") + kSessionName[s], "sanrpc/65536"));
        SANRPC_Shutdown(nullptr);
    } else {
        fprintf(stderr, "sanrpc_bench: the servers did not start\n");
    }
    kill(servers, SIGTERM);
    kill(sink, SIGTERM);
    waitpid(servers, nullptr, 0);
    waitpid(sink, nullptr, 0);
    return rc;
}
