// Call rate of the RPC client against libtirpc's, and of the secure channel against the plain client:
// one fake-partner --plain-ok process with a registered machine, one connection per case made (and its
// handshake run) before timing, one call in flight at a time.
//   probe_*   procedure 20000: no argument, an int result (one fragment each way)
//   health_*  procedure 300: a host name in, a 4112-byte result back (two fragments), for information
// Each reports calls per second (items_per_second). The run ends with the ratios plain/tirpc and
// secure/plain of procedure 20000 against their targets (MET or MISSED; the exit status does not
// depend on them) and the rates of procedure 300. Without --benchmark_repetitions it runs the median of
// 5 repetitions, aggregates only, the repetitions of all cases interleaved. The exit status is 1 when the fake cannot be started or a call fails.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "TesselRPC.h"
#include "bench_tirpc.h"
#include "passwd.h"
#include "qln_clnttcp.h"
#include "qln_secure.h"

extern char **environ;

using namespace qlnrpc;
using namespace mgmtrpc;

namespace {

constexpr uint32_t k_prog = 0x2053514B;
constexpr const char *k_machine = "bench-1";
constexpr const char *k_password = "bench-password";

uint16_t g_port = 0;
unsigned char g_secret[QLN_SECRET_BYTES];
bool g_failed = false;

// The fake on a private system root: its trace and state stay out of the real system paths.
struct Fake {
    std::string dir;
    pid_t pid = -1;
    int in = -1;

    bool start() {
        char tmpl[] = "/tmp/bench_rpc_calls.XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        dir = tmpl;
        setenv("BVROOT", dir.c_str(), 1);
        std::string users = dir + "/users";
        char hash[QLN_HASH_BYTES];
        if (!hashpasswd(k_password, "bn", hash)) return false;
        std::ofstream(users) << "admin:" << hash << "\n";
        chmod(users.c_str(), 0600);
        mkdir((dir + "/state").c_str(), 0700);

        int pin[2], pout[2];
        if (pipe(pin) != 0 || pipe(pout) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
        posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, (dir + "/fake.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        for (int fd : {pin[0], pin[1], pout[0], pout[1]}) posix_spawn_file_actions_addclose(&fa, fd);
        std::vector<std::string> args = {FAKE_PARTNER,   "--plain-ok", "--state",
                                         dir + "/state", "--users",    users};
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        if (rc != 0) {
            pid = -1;
            close(pout[0]);
            return false;
        }
        std::string line;
        char c;
        pollfd p = {pout[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && poll(&p, 1, 10000) == 1 && read(pout[0], &c, 1) == 1)
            line += c;
        close(pout[0]);
        if (line.rfind("port ", 0) != 0) return false;
        g_port = uint16_t(atoi(line.c_str() + 5));
        return g_port != 0;
    }

    ~Fake() {
        if (in >= 0) close(in);  // the fake ends with its standard input
        if (pid > 0) waitpid(pid, nullptr, 0);
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

CLIENT *connect_ours() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(g_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int sock = -1;
    return qln_clnttcp_create(&a, k_prog, 1, &sock, 0, 0);
}

bool register_machine() {
    CLIENT *c = connect_ours();
    if (!c) return false;
    uint32_t id = 0;
    bool ok = qln_clnttcp_secure(c) == RPC_SUCCESS &&
              qln_clnttcp_user_auth(c, "admin", k_password) == RPC_SUCCESS &&
              qln_clnttcp_add_machine(c, k_machine, &id, g_secret) == RPC_SUCCESS;
    c->cl_ops->cl_destroy(c);
    return ok;
}

enum Mode { tirpc, plain, secure };
enum Proc { probe, health };

void fail(benchmark::State &state, const char *why) {
    g_failed = true;
    state.SkipWithError(why);
}

void BM_Calls(benchmark::State &state, Mode mode, Proc proc) {
    void *tc = nullptr;
    CLIENT *c = nullptr;
    if (mode == tirpc) {
        tc = bench_tirpc_open(g_port);
        if (!tc) return fail(state, "libtirpc client not made");
    } else {
        c = connect_ours();
        if (!c) return fail(state, "client not made");
        if (mode == secure && qln_clnttcp_secure_machine(c, k_machine, g_secret) != RPC_SUCCESS) {
            c->cl_ops->cl_destroy(c);
            return fail(state, "resumed session refused");
        }
    }
    const timeval wait = {25, 0};
    BrevanGetHbStatusArgs args{};
    strcpy(args.host, "standby");
    for (auto _ : state) {
        int st, status = 0;
        int32_t v = 0;
        if (proc == probe) {
            st = tc ? bench_tirpc_probe(tc, &v)
                    : int(c->cl_ops->cl_call(c, 20000, qln_xdr_void, nullptr, xdr_proc<qln_xdr_int>, &v,
                                             wait));
        } else if (tc) {
            st = bench_tirpc_health(tc, "standby", &status);
        } else {
            RPC_GET_BREVAN_HEALTH_STATUS r{};
            st = int(brevangethbstatus_1(&args, &r, c));
            status = r.status;
        }
        if (st != 0 || status != 0) {
            fail(state, "a call failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
    if (tc) bench_tirpc_close(tc);
    if (c) c->cl_ops->cl_destroy(c);
}

// The calls-per-second figure of each case: the median when repetitions ran, else the one run.
class Collector : public benchmark::ConsoleReporter {
  public:
    // Colour only on a terminal, so a saved run reads as text.
    Collector() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, double> median, single;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            auto it = r.counters.find("items_per_second");
            if (r.error_occurred || it == r.counters.end()) continue;
            const std::string name = r.run_name.function_name;
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                median[name] = it->second.value;
            if (r.run_type == Run::RT_Iteration) single[name] = it->second.value;
        }
    }
    double rate(const std::string &name) const {
        auto it = median.find(name);
        if (it != median.end()) return it->second;
        auto s = single.find(name);
        return s == single.end() ? 0 : s->second;
    }
};

void verdict(const char *what, double num, double den, double target) {
    double ratio = den > 0 ? num / den : 0;
    printf("%-14s %.3f  target >= %.2f  %s\n", what, ratio, target, ratio >= target ? "MET" : "MISSED");
}

std::string cpu_model() {
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<char *> args(argv, argv + argc);
    bool reps = false;
    for (int i = 1; i < argc; i++) reps |= strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
    // Repetitions of the cases interleaved, so a change in the machine's load falls on all of them.
    std::string r5 = "--benchmark_repetitions=5", agg = "--benchmark_report_aggregates_only=true",
                mix = "--benchmark_enable_random_interleaving=true";
    if (!reps) {
        args.push_back(r5.data());
        args.push_back(agg.data());
        args.push_back(mix.data());
    }
    int n = int(args.size());
    args.push_back(nullptr);
    benchmark::Initialize(&n, args.data());

    Fake fake;
    if (!fake.start() || !register_machine()) {
        fprintf(stderr, "bench_rpc_calls: cannot start the fake partner or register a machine (see %s)\n",
                fake.dir.c_str());
        return 1;
    }
    const struct {
        const char *name;
        Mode mode;
        Proc proc;
    } cases[] = {
        {"probe_tirpc", tirpc, probe},   {"probe_plain", plain, probe},   {"probe_secure", secure, probe},
        {"health_tirpc", tirpc, health}, {"health_plain", plain, health}, {"health_secure", secure, health},
    };
    for (const auto &k : cases) {
        benchmark::RegisterBenchmark(k.name, [k](benchmark::State &s) {
            BM_Calls(s, k.mode, k.proc);
        })->UseRealTime();
    }
    Collector rep;
    benchmark::RunSpecifiedBenchmarks(&rep);

    printf("\nprocedure 20000, calls per second (%s, %ld cores)\n", cpu_model().c_str(),
           sysconf(_SC_NPROCESSORS_ONLN));
    for (const char *m : {"tirpc", "plain", "secure"})
        printf("  %-7s %12.0f\n", m, rep.rate(std::string("probe_") + m));
    verdict("plain/tirpc", rep.rate("probe_plain"), rep.rate("probe_tirpc"), 0.9);
    verdict("secure/plain", rep.rate("probe_secure"), rep.rate("probe_plain"), 0.5);
    printf("procedure 300 (4112-byte result), calls per second, for information\n");
    for (const char *m : {"tirpc", "plain", "secure"})
        printf("  %-7s %12.0f\n", m, rep.rate(std::string("health_") + m));
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
