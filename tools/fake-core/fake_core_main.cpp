// fake-core: the recording core (fake_core.h) as a program, test equipment for the management
// client's transcript tests. It serves the command IPC on $BVROOT's socket until SIGTERM or SIGINT,
// printing "ready" once it serves.
//
//   fake-core [--rule "code N: ACTION..."]...
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "fake_core.h"
#include "tool_help.h"

namespace {
const char kUsage[] =
    "Usage: fake-core [--rule \"code N: ACTION...\"]...\n"
    "The recording core (test equipment): serves the command IPC on $BVROOT's socket until SIGTERM or\n"
    "SIGINT, printing \"ready\" once it serves.\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";
}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "fake-core", kUsage); rc >= 0) return rc;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--rule") == 0 && i + 1 < argc) {
            if (fake_core_rule(argv[++i]) != 0) {
                fprintf(stderr, "fake-core: bad rule: %s\n", argv[i]);
                return 2;
            }
        } else {
            return tool_usage_error(2, "fake-core", "unknown option %s", argv[i]);
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts, so sigwait gets them
    int rc = fake_core_start();
    if (rc != 0) {
        fprintf(stderr, "fake-core: %s\n",
                rc == -EPERM ? "needs a private system root (BVROOT) whose state folder is its own"
                             : strerror(-rc));
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    fake_core_stop();
    return 0;
}
