// rpc-tamper-proxy: the tampering proxy of rtp_proxy.h as a program (test equipment).
//   rpc-tamper-proxy --listen 127.X.Y.Z:PORT --to 127.X.Y.Z:PORT [--rule RULE]... [--time-limit SEC]
// Prints "port N" once listening (PORT 0 takes any free port) and a line on standard error for each
// rule applied and each connection opened and closed. Ends after the time limit (default 120 s), on
// SIGTERM or SIGINT, or at the end of standard input when that is a pipe.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "rtp_proxy.h"
#include "tool_help.h"

using namespace rpctamper;

namespace {

const char kUsage[] =
    "usage: rpc-tamper-proxy --listen 127.X.Y.Z:PORT --to 127.X.Y.Z:PORT [--rule RULE]...\n"
    "                        [--time-limit SEC]\n"
    "rules (DIR c2s or s2c, fragments and records counted from 1 on each connection):\n"
    "  flip:DIR:N:data[+OFF]  flip the low bit of data byte OFF (default 0) of fragment N\n"
    "  flip:DIR:N:trailer     flip the low bit of the last byte of fragment N\n"
    "  flip:DIR:N:header      flip bit 31 of the header of fragment N\n"
    "  replay:DIR:N           send record N again after it\n"
    "  cut:DIR:K              close both sides after K bytes of that direction\n"
    "  delay:DIR:MS           hold each fragment of that direction MS milliseconds\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and the source revision and exit\n";

// A command line that is wrong: named, then the pointer to --help; exit 2.
int usage(const std::string &why) {
    return tool_usage_error(2, "rpc-tamper-proxy", "%s", why.c_str());
}

// Only a pipe or socket tells something by ending. A terminal or a file such as /dev/null is left
// alone; /dev/null reads as ended at once and would stop the proxy right after its start.
bool stdin_is_pipe() {
    struct stat st;
    return fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

}  // namespace

int main(int argc, char **argv) {
    if (int rc = tool_help_version(argc, argv, "rpc-tamper-proxy", kUsage); rc >= 0) return rc;
    std::string listen_addr, to_addr, err;
    uint16_t listen_port = 0, to_port = 0;
    bool have_listen = false, have_to = false;
    long limit_s = 120;
    std::vector<Rule> rules;
    for (int i = 1; i < argc; i++) {
        const std::string opt = argv[i];
        // Checked before the value is fetched, so an unknown last word is called unknown and not
        // short of a value.
        if (opt != "--listen" && opt != "--to" && opt != "--rule" && opt != "--time-limit")
            return usage("unknown option " + opt);
        if (i + 1 >= argc) return usage(opt + " needs a value");
        std::string val = argv[++i];
        bool ok = true;
        if (opt == "--listen") {
            // A repeated address option replaces the earlier one, while --rule adds to the list in
            // the order given.
            ok = have_listen = parse_loopback(val, &listen_addr, &listen_port, &err);
        } else if (opt == "--to") {
            ok = have_to = parse_loopback(val, &to_addr, &to_port, &err) && to_port != 0;
            // Port 0 parses well, as --listen allows it, so parse_loopback leaves no message and
            // one is supplied here.
            if (!ok && err.empty()) err = "--to needs a port";
        } else if (opt == "--rule") {
            Rule r;
            ok = parse_rule(val, &r, &err);
            if (ok) rules.push_back(r);
        } else if (opt == "--time-limit") {
            char *end;
            errno = 0;
            limit_s = strtol(val.c_str(), &end, 10);
            // The whole text must be a number: "90s" stops at the 's' and is refused. errno
            // catches overflow, and the upper limit is one day.
            ok = !val.empty() && *end == '\0' && !errno && limit_s > 0 && limit_s <= 86400;
            if (!ok) err = "bad --time-limit " + val;
        }
        if (!ok) return usage(err);
    }
    if (!have_listen || !have_to) return usage("--listen and --to are needed");

    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    // Must come before proxy.start(), because threads inherit the mask of their creator. A thread
    // with these signals unblocked could take one and end the process instead of leaving it to the
    // descriptor.
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    // A reader that closes our standard output or error then causes a write error, not the end of
    // the process.
    signal(SIGPIPE, SIG_IGN);
    int sfd = signalfd(-1, &stop_set, SFD_CLOEXEC);
    if (sfd < 0) {
        perror("rpc-tamper-proxy: signalfd");
        return 1;
    }

    // Declared before proxy so that it is destroyed after it: the log callback holds a reference
    // and is called from the proxy's threads.
    std::mutex out_mu;
    Proxy proxy;
    proxy.set_log([&out_mu](const std::string &line) {
        std::lock_guard<std::mutex> lk(out_mu);
        fprintf(stderr, "rpc-tamper-proxy: %s\n", line.c_str());
    });
    if (!proxy.start(listen_addr, listen_port, to_addr, to_port, rules, &err)) {
        fprintf(stderr, "rpc-tamper-proxy: %s\n", err.c_str());
        return 1;
    }
    // The port really bound, which matters for PORT 0. Flushed at once, since output to a pipe is
    // buffered and a parent may be waiting for this line.
    printf("port %u\n", proxy.port());
    fflush(stdout);

    bool watch_stdin = stdin_is_pipe();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit_s);
    const char *why = "time limit reached";
    for (;;) {
        // Worked out anew each round, so interrupted polls and input on stdin do not lengthen the
        // run. The largest limit, 86400000 ms, fits the int that poll takes.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fds[2] = {{sfd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // A count of 1 hides the stdin entry when it is not to be watched.
        int r = poll(fds, watch_stdin ? 2 : 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        // Readiness is enough; the signal need not be read, because the loop ends here.
        if (fds[0].revents) {
            why = "signal";
            break;
        }
        // Any event leads to a read, so a hangup shows as a read of 0. Bytes that do arrive are
        // thrown away.
        if (watch_stdin && fds[1].revents) {
            char buf[256];
            ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                why = "standard input ended";
                break;
            }
        }
    }
    {
        // Connection threads may still log until stop() has joined them.
        std::lock_guard<std::mutex> lk(out_mu);
        fprintf(stderr, "rpc-tamper-proxy: stopping: %s\n", why);
    }
    proxy.stop();
    close(sfd);
    return 0;
}
