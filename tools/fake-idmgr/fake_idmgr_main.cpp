// fake-idmgr: the identity manager's lookup program on 127.0.0.1, UDP 11579, from a table of machines
// (idmgr_program.h). Test equipment standing in for the outside service.
//
//   fake-idmgr --table FILE [--log FILE] [--time-limit SEC]
//
// The table must be a regular file of the running user closed to group and others. Prints
// "listening 127.0.0.1:11579" once it serves, one log line per lookup (to the log file, else to
// standard output), and stops on SIGTERM, SIGINT or the time limit. Exit status: 0 stopped, 1 the
// table or the port could not be had, 2 usage.
#include <arpa/inet.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "idmgr_program.h"
#include "sanrpc.h"
#include "tool_help.h"

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) {
    g_stop = 1;
}

const char kUsage[] =
    "usage: fake-idmgr --table FILE [--log FILE] [--time-limit SEC]\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

int usage() {
    fputs(kUsage, stderr);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "fake-idmgr", kUsage); rc >= 0) return rc;
    std::string table, log;
    double limit = 3600;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) return usage();
        const char *v = argv[++i];
        if (a == "--table")
            table = v;
        else if (a == "--log")
            log = v;
        else if (a == "--time-limit")
            limit = atof(v);
        else
            return tool_usage_error(2, "fake-idmgr", "unknown option %s", a.c_str());
    }
    if (table.empty()) return usage();
    std::vector<IdmgrMachine> machines;
    std::string err;
    if (!idmgr_load_table(table, &machines, &err)) {
        fprintf(stderr, "fake-idmgr: %s\n", err.c_str());
        return 1;
    }
    FILE *out = stdout;
    if (!log.empty() && (out = fopen(log.c_str(), "a")) == nullptr) {
        fprintf(stderr, "fake-idmgr: %s: %s\n", log.c_str(), strerror(errno));
        return 1;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    const size_t count = machines.size();
    idmgr_set_table(std::move(machines));
    idmgr_set_log(out);

    // The service's fixed place; this transport binds nothing else.
    setenv("BVBINDADDR", "127.0.0.1", 1);
    SANRPC_Init_Server();
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(SANIDENT_UDP_PORT);
    const int rc = SANRPCListenEx(0, SANIDENT_PROGRAM, &at, idmgr_program_callback);
    if (rc != 0) {
        fprintf(stderr, "fake-idmgr: listen on 127.0.0.1:%u failed: %d\n", unsigned(SANIDENT_UDP_PORT), rc);
        SANRPC_Shutdown(nullptr);
        return 1;
    }
    printf("listening 127.0.0.1:%u machines %zu\n", unsigned(SANiiiOGetListenPort()), count);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (!g_stop && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SANRPCStopListening(SANIDENT_PROGRAM);
    int s = SANRPC_Shutdown(nullptr);
    for (int i = 0; i < 100 && s == SIO_ERR_BUFFERS_HELD; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s = SANRPC_Shutdown(nullptr);
    }
    printf("stopped lookups %llu\n", static_cast<unsigned long long>(idmgr_lookups()));
    idmgr_set_table({});
    if (out != stdout) fclose(out);
    return s == 0 ? 0 : 1;
}
