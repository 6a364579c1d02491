// sanrpc-echo: the SAN RPC test program (echo_program.h) as a server, and a client that calls it.
//
//   sanrpc-echo serve --listen ADDR:PORT [--program P] [--time-limit SEC] [--trace FILE]
//                     [--trace-ring FILE]
//   sanrpc-echo call --to ADDR:PORT --proc N [--bytes N] [--inflight K] [--count C] [--program P]
//                    [--version V] [--word W] [--time-limit SEC] [--name NAME --secret-file FILE
//                    [--cipher]] [--trace FILE] [--trace-ring FILE]
//
// serve binds ADDR (the transport's bind address; PORT 0 takes a free port), prints "listening
// ADDR:PORT", then one line per request ("request xid=X proc=N auth=A caller=C": the AuthType and
// CallerID the program sees) and serves until SIGTERM, SIGINT or the time limit, then answers what it
// holds and prints its counts. call makes C calls of procedure N (K at a time, each new call started
// by a reply's parser) and prints the RPC status of the calls, the SHA-256 and length of what it sent
// and of what came back, whether the session was keyed, and the layer's statistics. With --name the
// connection authenticates as that machine with the 48-byte secret of the file (96 hexadecimal
// digits, a regular file closed to group and others), enciphered with --cipher. Arguments: procedures
// 1 and 2 an opaque of N pattern bytes; 3 a word N; 4 and 5 the word W (hold mode, status). Results
// hashed: an opaque's bytes, or a word's four bytes. --trace writes the layer's trace lines to FILE,
// --trace-ring the trace ring's image at the end. Only loopback addresses are accepted. Exit status: 0
// every call answered (whatever its RPC status), 1 a call or the connection failed, 2 usage, 3 time
// limit.
#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo_program.h"
#include "idmgr_program.h"
#include "sanrpc.h"
#include "sio_critsec.h"
#include "tracelog.h"
#include "tool_help.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

bool parse_addr(const std::string &s, sockaddr_in *a, std::string *ip) {
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    memset(a, 0, sizeof *a);
    a->sin_family = AF_INET;
    *ip = s.substr(0, colon);
    if (inet_pton(AF_INET, ip->c_str(), &a->sin_addr) != 1) return false;
    char *end = nullptr;
    const unsigned long port = strtoul(s.c_str() + colon + 1, &end, 10);
    if (*end || port > 65535) return false;
    a->sin_port = htons(uint16_t(port));
    return (ntohl(a->sin_addr.s_addr) >> 24) == 127;
}

std::string hex(const uint8_t *d, unsigned n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

struct Sha {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    uint64_t bytes = 0;
    Sha() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha() { EVP_MD_CTX_free(ctx); }
    void add(const void *p, size_t n) {
        EVP_DigestUpdate(ctx, p, n);
        bytes += n;
    }
    std::string done() {
        uint8_t md[32];
        unsigned n = 0;
        EVP_DigestFinal_ex(ctx, md, &n);
        return hex(md, n);
    }
};

// The layer's trace: lines to a file, and the ring's image at the end.
FILE *g_trace = nullptr;
std::string g_ring_path;

void trace_line(const char *line) {
    fputs(line, g_trace);
    fflush(g_trace);
}

bool start_trace(const std::string &path) {
    if (path.empty()) return true;
    g_trace = fopen(path.c_str(), "a");
    if (g_trace == nullptr) {
        fprintf(stderr, "sanrpc-echo: %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Once the transport runs: its start-up traces under a lock of its own that the critical section
// must not follow.
void trace_on() {
    if (g_trace == nullptr) return;
    TraceWantLinefeed = 1;
    TraceSetOutputFunction(trace_line);
    SANRPCSetTraceFlag(1);
}

void end_trace() {
    if (!g_ring_path.empty()) {
        std::vector<uint8_t> ring(TRACELOG_IMAGE_SIZE);
        uint32_t len = uint32_t(ring.size());
        FILE *f = GetTraceBuffer(ring.data(), &len) == 0 ? fopen(g_ring_path.c_str(), "wb") : nullptr;
        if (f) {
            fwrite(ring.data(), 1, ring.size(), f);
            fclose(f);
        }
    }
    if (g_trace) {
        SANRPCSetTraceFlag(0);
        TraceSetOutputFunction(nullptr);
        fclose(g_trace);
        g_trace = nullptr;
    }
}

void print_stats() {
    uint8_t buf[SANRPC_STATS_SIZE];
    uint32_t len = sizeof buf;
    if (SANRPCGetStatistics(buf, &len) != 0) return;
    RpcStats s;
    RUDP_STATS t;
    memcpy(&s, buf + 16, sizeof s);
    memcpy(&t, buf + 120, sizeof t);
    auto u64 = [](uint32_t lo, uint32_t hi) {
        return static_cast<unsigned long long>(uint64_t(hi) << 32 | lo);
    };
    printf(
        "stats calls %llu replies %llu call-bytes %llu reply-bytes %llu packets-sent %u packets-received %u "
        "retransmit %u\n",
        u64(s.CallsSentLow, s.CallsSentHigh), u64(s.RepliesLow, s.RepliesHigh),
        u64(s.CallBytesLow, s.CallBytesHigh), u64(s.ReplyBytesLow, s.ReplyBytesHigh), t.nPktSent, t.nPktRcv,
        t.nRetransmit);
}

void serve_callback(int type, void *params) {
    if (type == SANRPC_REQUEST_RECEIVED) {
        const auto *r = static_cast<PSANRPC_REQ>(params);
        printf("request xid=%08x proc=%u auth=%d caller=%d\n", r->XID, r->Procedure, r->AuthType,
               r->CallerID);
    }
    echo_program_callback(type, params);
}

int serve(const sockaddr_in &at, const std::string &ip, uint32_t program, double limit) {
    setenv("BVBINDADDR", ip.c_str(), 1);
    SANRPC_Init_Server();
    trace_on();
    const int rc = SANRPCListenEx(0, program, &at, serve_callback);
    if (rc != 0) {
        fprintf(stderr, "sanrpc-echo: listen on %s:%u failed: %d\n", ip.c_str(), unsigned(ntohs(at.sin_port)),
                rc);
        return 1;
    }
    printf("listening %s:%u\n", ip.c_str(), unsigned(SANiiiOGetListenPort()));
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (!g_stop && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int gone = 0;
    const int held = echo_release_all(&gone);
    const EchoCounts c = echo_counts();
    printf("served connects %llu requests %llu replies-sent %llu disconnects %llu held %d gone %d\n",
           static_cast<unsigned long long>(c.connects), static_cast<unsigned long long>(c.requests),
           static_cast<unsigned long long>(c.replies_sent), static_cast<unsigned long long>(c.disconnects),
           held, gone);
    print_stats();
    SANRPCStopListening(program);
    end_trace();
    int s = SANRPC_Shutdown(nullptr);
    for (int i = 0; i < 100 && s == SIO_ERR_BUFFERS_HELD; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s = SANRPC_Shutdown(nullptr);
    }
    return s == 0 ? 0 : 1;
}

// ---- the client ----

struct Call {
    std::vector<uint8_t> buf;
    XDRPARSE_VO vo{};
    uint32_t word = 0;
};

struct Client {
    std::mutex m;
    std::condition_variable cv;
    int connect_err = 1;
    bool gone = false;
    // Under the critical section (parsers and the calls they make):
    SANRPC_HANDLE h = 0;
    uint32_t proc = 0, word = 0;
    uint64_t bytes = 0, count = 0, started = 0;
    std::vector<uint8_t> data;
    std::map<uint32_t, Call> calls;
    Sha sent, received;
    // Under m:
    uint64_t finished = 0;
    int first_err = 0, status = 0;
    bool status_set = false;
} g;

void client_event(int type, void *p) {
    std::lock_guard<std::mutex> lk(g.m);
    if (type == SANRPC_CONNECTED) g.connect_err = static_cast<SANRPC_CONN *>(p)->errNo;
    if (type == SANRPC_DISCONNECTED) g.gone = true;
    g.cv.notify_all();
}

XDRPARSE_RESULT parser(PSANRPC_PARSE ps);

// Starts the next call; critical section held. 0 or the layer's code.
int start_call() {
    XDRPUT *x = SANRPCClientBeginXDR(g.h);
    if (x == nullptr) return SIO_ERR_BAD_HANDLE;
    switch (g.proc) {
        case ECHO_ECHO:
        case ECHO_SINK:
            XDR_putlong(x, uint32_t(g.data.size()));
            XDR_putmembuf(x, uint32_t(g.data.size()), g.data.data());
            g.sent.add(g.data.data(), g.data.size());
            break;
        case ECHO_ANSWER:
        case ECHO_HOLD:
        case ECHO_STATUS: {
            const uint32_t w = g.proc == ECHO_ANSWER ? uint32_t(g.bytes) : g.word;
            XDR_putlong(x, w);
            const uint8_t be[4] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
            g.sent.add(be, 4);
            break;
        }
        default:
            break;
    }
    uint32_t xid = 0;
    ++g.started;
    return SANRPCClientRequest(g.h, g.proc, nullptr, parser, &xid);
}

void finish(int err, int status) {
    std::lock_guard<std::mutex> lk(g.m);
    ++g.finished;
    if (err && !g.first_err) g.first_err = err;
    if (!g.status_set || (status != 0 && g.status == 0)) {
        g.status = status;
        g.status_set = true;
    }
    if (g.finished >= g.count || g.first_err) g.cv.notify_all();
}

XDRPARSE_RESULT parser(PSANRPC_PARSE ps) {
    Call &c = g.calls[ps->XID];
    if (ps->errNo == 0 && ps->RPC_Status == 0) {
        if (g.proc == ECHO_ECHO || g.proc == ECHO_ANSWER) {
            if (c.vo.pDest == nullptr) {
                c.buf.resize(std::max<size_t>(g.bytes, 1));
                c.vo.pDest = c.buf.data();
                c.vo.nMax = uint32_t(g.bytes);
            }
            const XDRPARSE_RESULT r = XDRPARSE_getvariableopaque(ps->xdr, &c.vo);
            if (r != XDRPARSE_COMPLETE) return r;
            g.received.add(c.buf.data(), std::min<size_t>(c.vo.nFound, g.bytes));
        } else if (g.proc != ECHO_NULL && g.proc != ECHO_STATUS) {
            const XDRPARSE_RESULT r = XDRPARSE_getlong(ps->xdr, &c.word);
            if (r != XDRPARSE_COMPLETE) return r;
            const uint8_t be[4] = {uint8_t(c.word >> 24), uint8_t(c.word >> 16), uint8_t(c.word >> 8),
                                   uint8_t(c.word)};
            g.received.add(be, 4);
        }
    }
    g.calls.erase(ps->XID);
    finish(ps->errNo, ps->RPC_Status);
    if (ps->errNo == 0 && g.started < g.count) {
        const int rc = start_call();
        if (rc != 0) finish(rc, 0);
    }
    return XDRPARSE_COMPLETE;
}

struct Machine {
    std::string name;
    std::vector<uint8_t> secret;
    bool cipher = false;
};

// Before the first call: the cipher first, then the machine. A refusal leaves the connection
// unauthenticated, as the layer does.
void authenticate(SANRPC_HANDLE h, const Machine &m) {
    if (m.name.empty()) return;
    if (m.cipher) {
        const int rc = SANRPCClientSetCipher(h, SANRPC_CIPHER_ON);
        if (rc != 0) printf("set-cipher refused %d\n", rc);
    }
    const int rc = SANRPCClientAuthMachine(h, m.name.c_str(), m.secret.data(), uint32_t(m.secret.size()));
    if (rc != 0) printf("auth-machine refused %d\n", rc);
}

int call(const sockaddr_in &to, uint32_t program, uint32_t version, uint32_t proc, uint64_t bytes,
         uint32_t inflight, uint64_t count, uint32_t word, double limit, const Machine &machine) {
    if (SANRPC_Init() != 0) {
        fprintf(stderr, "sanrpc-echo: the transport did not start\n");
        return 1;
    }
    trace_on();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    g.proc = proc;
    g.bytes = bytes;
    g.count = count;
    g.word = word;
    if (proc == ECHO_ECHO || proc == ECHO_SINK) {
        g.data.resize(bytes);
        for (uint64_t i = 0; i < bytes; ++i) g.data[i] = uint8_t(i * 7 + (i >> 10));
    }
    SANRPC_HANDLE h = 0;
    int rc = SANRPCClientCreateEx(0, &to, &h, program, version, client_event, nullptr, nullptr);
    if (rc != 0) {
        fprintf(stderr, "sanrpc-echo: connect failed: %d\n", rc);
        return 1;
    }
    {
        std::unique_lock<std::mutex> lk(g.m);
        if (!g.cv.wait_until(lk, end, [] { return g.connect_err != 1; }) || g.connect_err != 0) {
            fprintf(stderr, "sanrpc-echo: connect failed: %d\n", g.connect_err);
            return g.connect_err == 1 ? 3 : 1;
        }
    }
    {
        SioCritsec cs;
        g.h = h;
        authenticate(h, machine);
        for (uint32_t i = 0; i < inflight && g.started < count && rc == 0; ++i) rc = start_call();
    }
    if (rc != 0) finish(rc, 0);
    bool timed_out = false;
    {
        std::unique_lock<std::mutex> lk(g.m);
        timed_out = !g.cv.wait_until(lk, end, [&] { return g.finished >= count || g.first_err || g.gone; });
    }
    {
        std::lock_guard<std::mutex> lk(g.m);
        printf("rpc status %d", g.status);
        if (g.first_err) printf(" error %d", g.first_err);
        printf(" calls %llu of %llu\n", static_cast<unsigned long long>(g.finished),
               static_cast<unsigned long long>(count));
    }
    {
        SioCritsec cs;
        const uint64_t ns = g.sent.bytes, nr = g.received.bytes;
        printf("sent sha256 %s bytes %llu\n", g.sent.done().c_str(), static_cast<unsigned long long>(ns));
        printf("received sha256 %s bytes %llu\n", g.received.done().c_str(),
               static_cast<unsigned long long>(nr));
    }
    {
        uint8_t a[16], b[16];
        const int k = SANRPCClientGetMacKeys(h, a, b);
        printf(k == 0 ? "session keyed\n" : "session not keyed (%d)\n", k);
        OPENSSL_cleanse(a, sizeof a);
        OPENSSL_cleanse(b, sizeof b);
    }
    print_stats();
    fflush(stdout);
    SANRPCDisconnect(h, 0);
    {
        std::unique_lock<std::mutex> lk(g.m);
        g.cv.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::seconds(2),
                        [] { return g.gone; });
    }
    end_trace();
    SANRPC_Shutdown(nullptr);
    std::lock_guard<std::mutex> lk(g.m);
    if (timed_out) return 3;
    return g.first_err || g.finished < count ? 1 : 0;
}

const char kUsage[] =
    "usage: sanrpc-echo serve --listen ADDR:PORT [--program P] [--time-limit SEC] [--trace FILE]\n"
    "                         [--trace-ring FILE]\n"
    "       sanrpc-echo call --to ADDR:PORT --proc N [--bytes N] [--inflight K] [--count C]\n"
    "                        [--program P] [--version V] [--word W] [--time-limit SEC]\n"
    "                        [--name NAME --secret-file FILE [--cipher]] [--trace FILE]\n"
    "                        [--trace-ring FILE]\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

// A command line that is wrong: named, then the pointer to --help; exit 2.
int usage(const std::string &why) {
    return tool_usage_error(2, "sanrpc-echo", "%s", why.c_str());
}

}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "sanrpc-echo", kUsage); rc >= 0) return rc;
    if (argc < 2) return usage("no command");
    const std::string mode = argv[1];
    if (mode != "serve" && mode != "call")
        return usage(mode[0] == '-' ? "unknown option " + mode : "unknown command '" + mode + "'");
    sockaddr_in addr{};
    std::string ip;
    bool have_addr = false, have_proc = false;
    uint32_t program = ECHO_PROGRAM, version = ECHO_VERSION, proc = 0, word = 0, inflight = 1;
    uint64_t bytes = 0, count = 1;
    double limit = mode == "serve" ? 3600 : 60;
    Machine machine;
    std::string secret_file, trace;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--cipher" && mode == "call") {
            machine.cipher = true;
            continue;
        }
        if (i + 1 >= argc) return usage(a + " needs a value");
        const char *v = argv[++i];
        if ((a == "--listen" && mode == "serve") || (a == "--to" && mode == "call")) {
            have_addr = parse_addr(v, &addr, &ip);
            if (!have_addr) {
                fprintf(stderr, "sanrpc-echo: %s must be a loopback ADDR:PORT\n", a.c_str());
                return 2;
            }
        } else if (a == "--program") {
            program = uint32_t(strtoul(v, nullptr, 0));
        } else if (a == "--version") {
            version = uint32_t(strtoul(v, nullptr, 0));
        } else if (a == "--proc") {
            proc = uint32_t(strtoul(v, nullptr, 0));
            have_proc = true;
        } else if (a == "--bytes") {
            bytes = strtoull(v, nullptr, 0);
        } else if (a == "--inflight") {
            inflight = uint32_t(strtoul(v, nullptr, 0));
        } else if (a == "--count") {
            count = strtoull(v, nullptr, 0);
        } else if (a == "--word") {
            word = uint32_t(strtoul(v, nullptr, 0));
        } else if (a == "--time-limit") {
            limit = atof(v);
        } else if (a == "--name" && mode == "call") {
            machine.name = v;
        } else if (a == "--secret-file" && mode == "call") {
            secret_file = v;
        } else if (a == "--trace") {
            trace = v;
        } else if (a == "--trace-ring") {
            g_ring_path = v;
        } else {
            return usage(mode + ": unknown option " + a);
        }
    }
    if (machine.name.empty() != secret_file.empty() || (machine.cipher && machine.name.empty()))
        return usage("--name and --secret-file go together, and --cipher needs them");
    if (!secret_file.empty()) {
        std::string text, err;
        const bool ok =
            idmgr_read_private_file(secret_file, &text, &err) && idmgr_parse_hex(text, &machine.secret);
        OPENSSL_cleanse(text.data(), text.size());
        if (!ok) {
            fprintf(stderr, "sanrpc-echo: %s\n",
                    err.empty() ? "the secret file is not hexadecimal" : err.c_str());
            return 2;
        }
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    if (!start_trace(trace)) return 2;
    if (mode == "serve" && have_addr) return serve(addr, ip, program, limit);
    if (mode == "call" && have_addr && have_proc) {
        if (bytes > ECHO_MAX_ANSWER) return usage("--bytes is at most " + std::to_string(ECHO_MAX_ANSWER));
        if (inflight == 0) return usage("--inflight must be above 0");
        const int rc = call(addr, program, version, proc, bytes, inflight, count, word, limit, machine);
        OPENSSL_cleanse(machine.secret.data(), machine.secret.size());
        return rc;
    }
    return usage(mode == "serve" ? "serve needs --listen"
                 : have_addr     ? "call needs --proc"
                                 : "call needs --to");
}
