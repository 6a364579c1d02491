#include "ts_sys.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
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

// The environment of the child: ours with the run's own entries put in place of same-named ones.
std::vector<std::string> child_env(const TsRun &run) {
    std::vector<std::string> env;
    for (char **e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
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
        _exit(127);
    }
    if (run.input) {
        // The read end is the child's alone: a child that stops reading makes the write fail with
        // EPIPE instead of blocking the daemon for ever.
        close(in[0]);
        const char *p = run.input->data();
        size_t left = run.input->size();
        while (left > 0) {
            ssize_t w = write(in[1], p, left);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            p += w;
            left -= size_t(w);
        }
        close(in[1]);
    }
    if (run.first_line) {
        close(out[1]);
        std::string all;
        char buf[4096];
        for (;;) {
            ssize_t r = read(out[0], buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            if (all.size() < 4096) all.append(buf, size_t(r));  // a chatty child is drained, not kept
        }
        close(out[0]);
        size_t end = all.find('\n');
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

}  // namespace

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
