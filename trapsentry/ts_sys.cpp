/*
 * Sends log lines, starts child programs and looks up the user id, each through a file-wide
 * pointer that falls back to the real implementation when null. A run goes from ts_run to
 * real_run, which forks, feeds or drains the child and reaps it, while wait_child serves the wait
 * hook. ts_run_or_queue puts a run that cannot start for want of resources into g_deferred, and
 * ts_run_deferred retries from the front, so waiting programs keep their order. The shared state
 * has no lock and relies on a single thread.
 */
#include "ts_sys.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "bv_syslog.h"

extern char **environ;

namespace {

int g_facility = LOG_USER;
ts_syslog_fn g_sink = nullptr;
ts_run_fn g_runner = nullptr;
uid_t (*g_uid_source)() = nullptr;
const TsWaitHook *g_wait_hook = nullptr;

// While stored, run.input and run.first_line are null. has_input tells an empty input, which gives
// the child an immediate end of file, from none, which leaves it the daemon's standard input.
struct Deferred {
    TsRun run;
    std::string input;
    bool has_input = false;
    ts_done_fn done = nullptr;
    std::string note;
};
std::deque<Deferred> g_deferred;
const char *g_deferred_failed = "fork";  // why the oldest could not start, for a give-up
int g_deferred_errno = EAGAIN;

// The environment of the child: ours with the run's own entries put in place of same-named ones.
std::vector<std::string> child_env(const TsRun &run) {
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The '=' is part of the comparison: an own PATH=/opt replaces an inherited PATH=/bin, but
        // PATHX=1 does not.
        for (const std::string &own : run.env)
            if (own.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), run.env.begin(), run.env.end());
    return env;
}

void close_pair(int p[2]) {
    for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) close(p[i]);
}

// Reads once from the child's output; false at its end.
bool read_some(int fd, std::string *all) {
    char buf[4096];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        if (all->size() < 4096) all->append(buf, size_t(r));  // a chatty child is drained, not kept
        return true;
    }
}

// Waits until the child has ended and its output, while *out_fd is open, has been read to its end,
// taking traps in through the wait hook meanwhile. Without a hook or a process descriptor the
// waiting is left to the caller.
void wait_child(pid_t pid, int *out_fd, std::string *all) {
    if (g_wait_hook == nullptr) return;
    // real_run has not called waitpid yet, so the pid still stands for this child. The descriptor
    // turns readable when the child ends.
    int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    bool ended = false;
    while (!ended || *out_fd >= 0) {
        // The set is rebuilt each round, because the hook's descriptor can change and an ended
        // child's pidfd stays readable, which would make poll return at once for ever.
        pollfd p[3];
        nfds_t n = 0;
        int watch = g_wait_hook->watch();
        if (!ended) p[n++] = {pidfd, POLLIN, 0};
        if (*out_fd >= 0) p[n++] = {*out_fd, POLLIN, 0};
        if (watch >= 0) p[n++] = {watch, POLLIN, 0};
        if (poll(p, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (p[i].revents == 0) continue;
            if (p[i].fd == pidfd) {
                ended = true;
            } else if (p[i].fd == *out_fd) {
                if (!read_some(*out_fd, all)) {
                    close(*out_fd);
                    *out_fd = -1;
                }
            } else {
                g_wait_hook->readable();
            }
        }
    }
    close(pidfd);
}

int real_run(const TsRun &run, const char **failed) {
    if (run.argv.empty()) {
        errno = EINVAL;
        *failed = "fork";
        return -1;
    }
    std::vector<std::string> env = child_env(run);
    std::vector<char *> argv, envp;
    for (const std::string &a : run.argv) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if ((run.input && pipe2(in, O_CLOEXEC) != 0) || (run.first_line && pipe2(out, O_CLOEXEC) != 0)) {
        int e = errno;
        close_pair(in);
        *failed = "pipe";
        errno = e;
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        int e = errno;
        close_pair(in);
        close_pair(out);
        *failed = "fork";
        errno = e;
        return -1;
    }
    if (pid == 0) {
        // Ignored signals and the signal mask survive exec, so without these resets the program
        // would inherit the daemon's.
        signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (run.input && dup2(in[0], 0) != 0) {
            perror("dup");
            _exit(1);
        }
        if (run.first_line && dup2(out[1], 1) != 1) _exit(1);
        close_range(3, ~0U, 0);  // the daemon's sockets and files stay with the daemon
        execvpe(argv[0], argv.data(), envp.data());
        // Reached when exec failed. The parent sees exit code 127, not -1, so a missing program
        // counts as started and is not queued.
        _exit(127);
    }
    if (run.input) {
        // The read end is the child's alone: a child that stops reading makes the write fail with
        // EPIPE instead of blocking the daemon for ever.
        close(in[0]);
        const char *p = run.input->data();
        size_t left = run.input->size();
        // Needs SIGPIPE ignored in the daemon, or the failed write would kill it. An error other
        // than EINTR drops the rest of the input, and only the child's status is reported.
        while (left > 0) {
            ssize_t w = write(in[1], p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            p += w;
            left -= size_t(w);
        }
        // Must come before the wait: a child that reads to the end of its input would otherwise
        // never finish.
        close(in[1]);
    }
    int out_fd = -1;
    std::string all;
    if (run.first_line) {
        close(out[1]);
        out_fd = out[0];
    }
    wait_child(pid, &out_fd, &all);
    // Covers the cases where wait_child returned early. Draining comes before waitpid, since a
    // child blocked on a full pipe never ends.
    if (out_fd >= 0) {
        while (read_some(out_fd, &all)) {
        }
        close(out_fd);
    }
    if (run.first_line) {
        size_t end = all.find('\n');
        // Text without a newline counts as one line. For "abc\r\n" end goes from 4 to 3, which
        // leaves "abc".
        if (end == std::string::npos) end = all.size();
        if (end > 0 && all[end - 1] == '\r') --end;
        *run.first_line = all.substr(0, std::min<size_t>(end, 255));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            *failed = "waitpid";
            return -1;
        }
    }
    return status;
}

// True when trying later may help. A waitpid failure is excluded because the program did start and
// a retry would run it twice; an empty argv reports EINVAL and is not queued either.
bool start_failed_for_now(const char *failed, int e) {
    if (failed == nullptr || (strcmp(failed, "fork") != 0 && strcmp(failed, "pipe") != 0)) return false;
    return e == EAGAIN || e == ENOMEM || e == EMFILE || e == ENFILE;
}

int defer(const TsRun &run, ts_done_fn done, const std::string &note, const char *failed, int e) {
    if (g_deferred.size() >= TS_DEFERRED_MAX) {
        errno = e;
        if (done) done(-1, failed, note);
        errno = e;
        return -1;
    }
    // Warns just when the queue goes from empty to waiting, so a long shortage does not flood the
    // log.
    if (g_deferred.empty())
        ts_syslog(LOG_WARNING, "Cannot start %s now (%s: %s); it is started again later\n",
                  run.argv.empty() ? "" : run.argv[0].c_str(), failed, strerror(e));
    Deferred d;
    d.run = run;
    d.has_input = run.input != nullptr;
    if (run.input) d.input = *run.input;
    // Both point into the caller's storage, which may be gone by the retry; ts_run_deferred points
    // run.input at the copy.
    d.run.input = nullptr;
    d.run.first_line = nullptr;
    d.done = done;
    d.note = note;
    g_deferred.push_back(std::move(d));
    g_deferred_failed = failed;
    g_deferred_errno = e;
    return TS_RUN_QUEUED;
}

}  // namespace

void ts_set_wait_hook(const TsWaitHook *hook) {
    g_wait_hook = hook;
}

int ts_run_or_queue(const TsRun &run, ts_done_fn done, const std::string &note) {
    if (run.first_line) {
        errno = EINVAL;
        if (done) done(-1, "fork", note);
        return -1;
    }
    const char *failed = nullptr;
    // Older programs get their chance first. If one still waits, this one joins the end untried,
    // so it cannot overtake.
    if (ts_run_deferred() > 0) return defer(run, done, note, g_deferred_failed, g_deferred_errno);
    int status = ts_run(run, &failed);
    int e = errno;
    if (status < 0 && start_failed_for_now(failed, e)) return defer(run, done, note, failed, e);
    errno = e;
    if (done) done(status, failed, note);
    return status;
}

size_t ts_run_deferred() {
    while (!g_deferred.empty()) {
        Deferred &d = g_deferred.front();
        TsRun run = d.run;
        run.input = d.has_input ? &d.input : nullptr;
        const char *failed = nullptr;
        int status = ts_run(run, &failed);
        int e = errno;
        if (status < 0 && start_failed_for_now(failed, e)) {
            g_deferred_failed = failed;
            g_deferred_errno = e;
            break;
        }
        // Taken out before done is called, so that a done function which queues or retries
        // programs does not meet this one again.
        Deferred taken = std::move(d);
        g_deferred.pop_front();
        errno = e;
        if (taken.done) taken.done(status, failed, taken.note);
    }
    return g_deferred.size();
}

size_t ts_deferred_count() {
    return g_deferred.size();
}

void ts_give_up_deferred() {
    while (!g_deferred.empty()) {
        Deferred taken = std::move(g_deferred.front());
        g_deferred.pop_front();
        // Set anew for each program, as the previous done may have changed errno.
        errno = g_deferred_errno;
        if (taken.done) taken.done(-1, g_deferred_failed, taken.note);
    }
}

void ts_syslog_open(const char *ident, int option, int facility) {
    g_facility = facility;
    if (g_sink == nullptr) bv_syslog_open(ident, option, facility);
}

void ts_syslog_close() {
    if (g_sink == nullptr) bv_syslog_close();
}

void ts_syslog(int level, const char *fmt, ...) {
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // Strips any facility bits from level: LOG_USER (8) with LOG_WARNING (4) gives 12.
    int priority = g_facility | (level & LOG_PRIMASK);
    if (g_sink)
        g_sink(priority, text);
    else
        bv_syslog_send(priority, text);
}

void ts_set_syslog_sink(ts_syslog_fn fn) {
    g_sink = fn;
}

int ts_run(const TsRun &run, const char **failed) {
    const char *dummy = nullptr;
    // Runners get a non-null failed pointer in any case, so they can write to it without a check.
    return (g_runner ? g_runner : real_run)(run, failed ? failed : &dummy);
}

void ts_set_runner(ts_run_fn fn) {
    g_runner = fn;
}

uid_t ts_getuid() {
    return g_uid_source ? g_uid_source() : getuid();
}

void ts_set_uid_source(uid_t (*fn)()) {
    g_uid_source = fn;
}
