#include "fm_daemon.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_clock.h"
#include "bv_sysroot.h"
#include "fm_globals.h"

namespace {

int pid_fd = -1;  // the daemon's own pid file, locked while it lives
constexpr int kLockTries = 20;
constexpr int kLockRetryMs = 10;

std::string pid_path() {
    return bv_path(FM_PID_FILE);
}

// The number in the file and whether someone holds its lock; false when the file cannot be read.
bool read_pid_file(pid_t *pid, bool *locked) {
    int fd = open(pid_path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char buf[32];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    bool ok = n > 0;
    if (ok) {
        buf[n] = '\0';
        char *end;
        long v = strtol(buf, &end, 10);
        ok = end != buf && v > 0 && v <= INT32_MAX;
        *pid = pid_t(ok ? v : 0);
    }
    // Our own descriptor conflicts with the holder's lock, whoever holds it.
    *locked = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return ok;
}

bool process_exists(pid_t pid) {
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// Another invocation's liveness test holds a shared lock for a moment: a few short tries tell that
// from a running monitor, which holds it for good.
bool take_lock(int fd) {
    for (int i = 0; i < kLockTries; i++) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        bv_sleep_ms(kLockRetryMs);
    }
    return false;
}

}  // namespace

pid_t fm_running_pid() {
    pid_t pid;
    bool locked;
    if (!read_pid_file(&pid, &locked)) return -1;
    return locked && process_exists(pid) ? pid : -1;
}

int fm_monitor_alive(pid_t pid) {
    if (!process_exists(pid)) return 0;
    pid_t now;
    bool locked;
    return read_pid_file(&now, &locked) && locked && now == pid ? 1 : 0;
}

void make_daemon() {
    pid_t running = fm_running_pid();
    if (running > 0 && running != getpid()) {
        fprintf(stderr, "%s: already running [pid %d].\n", cmdname, int(running));
        exit(1);
    }
    fflush(stdout);
    fflush(stderr);
    // The parent waits until the child holds the pid file, so a status asked right after the start
    // answers for the new monitor.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) ready[0] = ready[1] = -1;
    pid_t pid = fork();
    if (pid < 0) {
        int err = errno;
        fprintf(stderr, "%s: could not start daemon\n", cmdname);
        errno = err;
        perror("fork");
        exit(1);
    }
    if (pid > 0) {
        if (ready[1] >= 0) {
            close(ready[1]);
            char c;
            while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
            }
        }
        exit(0);
    }
    if (ready[0] >= 0) close(ready[0]);

    std::string path = pid_path();
    bv_mkparents(path);
    pid_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (pid_fd >= 0) {
        if (!take_lock(pid_fd)) {
            pid_t other = fm_running_pid();
            fprintf(stderr, "%s: already running [pid %d].\n", cmdname, int(other));
            exit(1);
        }
        char line[32];
        int n = snprintf(line, sizeof line, "%d\n", int(getpid()));
        if (ftruncate(pid_fd, 0) != 0 || pwrite(pid_fd, line, size_t(n), 0) != n) {
            // The lock still marks the monitor; the number is what -s and -k read, so say so.
            fprintf(stderr, "%s: cannot write %s\n", cmdname, path.c_str());
        }
    }
    if (ready[1] >= 0) close(ready[1]);

    if (getsid(0) != getpid() && setsid() < 0) {
        int err = errno;
        fprintf(stderr, "%s: setsid() failure.", cmdname);
        errno = err;
        perror("setsid");
    }
    umask(022);
    close(STDIN_FILENO);
}

void fm_pidfile_close_in_child() {
    if (pid_fd >= 0) close(pid_fd);
    pid_fd = -1;
}
