// fake-partner: the partner server fake as a program (test equipment). See partner_usage().
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "bvntrace.h"
#include "fp_partner.h"
#include "tool_help.h"

using namespace fakepartner;

namespace {

// A test holds the other end of a pipe on standard input: when it dies, the pipe ends and so does the
// fake. A terminal or /dev/null is not watched, so the fake can also run by hand or in the background.
bool stdin_is_pipe() {
    struct stat st;
    return fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

void wait_for_end(int sfd, bool watch_stdin, FakePartner &partner) {
    std::string pending;
    for (;;) {
        pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        int r = poll(fds, watch_stdin ? 2 : 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return;
        if (fds[0].revents) {
            signalfd_siginfo si;
            if (read(sfd, &si, sizeof si) > 0) tlog_msg(1, "signal %u: stopping", si.ssi_signo);
            return;
        }
        if (watch_stdin && fds[1].revents) {
            char buf[256];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                tlog_msg(1, "standard input ended: stopping");
                return;
            }
            // Whole lines are control lines of the primary role.
            pending.append(buf, size_t(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
                partner.control(pending.substr(0, nl));
                pending.erase(0, nl + 1);
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "--version") == 0)
        return tool_help_version(argc, argv, "fake-partner", partner_usage().c_str());
    PartnerOptions opts;
    std::string err;
    if (!parse_partner_args(argc, argv, &opts, &err)) {
        bool help = err == "help";
        if (!help) fprintf(stderr, "fake-partner: %s\n", err.c_str());
        fputs(partner_usage().c_str(), help ? stdout : stderr);
        return help ? 0 : 2;
    }
    tlog_set_program("fake-partner");
    set_tlog_level(opts.trace_level);
    init_tlog("main");

    // Signals are taken through a descriptor; every thread started below inherits the mask.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &stop_set, SFD_CLOEXEC);
    if (sfd < 0) {
        perror("fake-partner: signalfd");
        return 1;
    }

    FakePartner partner(opts);
    if (!partner.start(&err)) {
        fprintf(stderr, "fake-partner: %s\n", err.c_str());
        tlog_msg(0, "cannot start: %s", err.c_str());
        return 1;
    }
    tlog_msg(1, "%s: listening on %s port %u, %d-bit group%s%s", opts.mgmt.name.c_str(), opts.host.c_str(),
             partner.port(), opts.dh_bits, opts.mgmt.plain_ok ? ", plain calls answered" : "",
             opts.mgmt.echo ? ", echo mode" : "");
    printf("port %u\n", partner.port());
    fflush(stdout);
    wait_for_end(sfd, stdin_is_pipe(), partner);
    partner.stop();
    close(sfd);
    return 0;
}
