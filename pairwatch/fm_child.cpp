/*
 * Runs programs and site scripts as child processes and waits for them, with the parent's signal
 * state changed for the length of each run. fm_run_program and CallShellScript share
 * spawn_and_wait, which saves the signal state in an FmForkState, starts the child, has the child
 * undo part of it before exec, and restores the parent after the wait. They differ in what they
 * make of the wait status: one decodes it, the other hands it back raw. The system log line goes
 * through the same path, while the priority and sleep helpers stand alone.
 */
#include "fm_child.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bv_clock.h"
#include "bvntrace.h"
#include "mgr_spawn.h"
#include "qlnxml.h"

namespace {

constexpr char kShell[] = "/bin/sh";
// "$0" makes the shell run the named file as one command word: the path is never parsed as syntax.
constexpr char kShellRunsArg0[] = "\"$0\"";

void child_restore(void *arg) {
    fork_child_cleanup(static_cast<const FmForkState *>(arg));
}

// Starts and waits with the helpers around it; the raw wait status in *status.
int spawn_and_wait(const char *path, const char *const argv[], int exec_fail_status, int *status) {
    // The saved state lives in this frame; the child reads it through child_arg before exec, and
    // the parent reads it again after the wait.
    FmForkState st;
    fork_parent_prepare(&st);
    MgrSpawn s;
    s.path = path;
    s.argv = const_cast<char *const *>(argv);
    s.exec_fail_status = exec_fail_status;
    s.child_setup = child_restore;
    s.child_arg = &st;
    pid_t pid = mgr_spawn(s, nullptr);
    int rc = -1;
    // With no process, *status stays untouched and rc stays -1. The cleanup below runs either way,
    // so a failed start does not leave the parent ignoring SIGINT.
    if (pid > 0) {
        *status = 0;
        rc = mgr_wait_child(pid, status);
    }
    fork_parent_cleanup(&st);
    return rc;
}

}  // namespace

void fork_parent_prepare(FmForkState *st) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    if (sigaction(SIGINT, &ign, &st->intr) < 0)
        tlog_msg(0, "Could not install SIGINT handler errno = %d", errno);
    if (sigaction(SIGQUIT, &ign, &st->quit) < 0)
        tlog_msg(0, "Could not install SIGQUIT handler errno = %d", errno);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    // Blocked before the action is changed. The default action matters for the wait: were SIGCHLD
    // ignored, the system would reap the child itself and its status would be lost.
    if (sigprocmask(SIG_BLOCK, &chld, &st->mask) < 0)
        tlog_msg(0, "Could not block SIGCHLD errno = %d", errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (sigaction(SIGCHLD, &dfl, &st->chld) < 0)
        tlog_msg(0, "Could not reset SIGCHLD handler errno = %d", errno);
}

void fork_child_cleanup(const FmForkState *st) {
    // In the child only async-signal-safe calls; a failure here has nobody to tell.
    sigaction(SIGINT, &st->intr, nullptr);
    sigaction(SIGQUIT, &st->quit, nullptr);
    sigprocmask(SIG_SETMASK, &st->mask, nullptr);
}

void fork_parent_cleanup(const FmForkState *st) {
    if (sigaction(SIGINT, &st->intr, nullptr) < 0)
        tlog_msg(0, "Could not restore SIGINT handler errno = %d", errno);
    if (sigaction(SIGQUIT, &st->quit, nullptr) < 0)
        tlog_msg(0, "Could not restore SIGQUIT handler errno = %d", errno);
    // The action goes back before the mask, so a SIGCHLD still pending when it is unblocked meets
    // the parent's own action, not the default.
    if (sigaction(SIGCHLD, &st->chld, nullptr) < 0)
        tlog_msg(0, "Could not restore SIGCHLD handler errno = %d", errno);
    if (sigprocmask(SIG_SETMASK, &st->mask, nullptr) < 0)
        tlog_msg(0, "Could not restore signal mask errno = %d", errno);
}

int fm_run_program(const char *path, const char *const argv[]) {
    int status = 0;
    if (spawn_and_wait(path, argv, FM_EXEC_FAILED, &status) < 0) return -1;
    // Tested first because WEXITSTATUS means something only after a normal exit. The special value
    // lies outside 0 to 255, so no exit code can equal it.
    if (WIFSIGNALED(status)) return FM_CHILD_SIGNALLED;
    return WEXITSTATUS(status);
}

int CallShellScript(const char *path) {
    if (path == nullptr) return 1;
    struct stat st;
    if (stat(path, &st) != 0) return 0;
    // The first operand after the command string becomes $0, which is how the path reaches the
    // shell as data.
    const char *argv[] = {"sh", "-c", kShellRunsArg0, path, nullptr};
    int status = 0;
    if (spawn_and_wait(kShell, argv, FM_SCRIPT_EXEC_FAILED, &status) < 0) return -1;
    // Raw means that exit 7 comes back as 1792 (7 times 256); callers need WIFEXITED and
    // WEXITSTATUS to read it.
    return status;
}

int execShellScript(const char *name) {
    char path[512];
    if (XML_BREVAN_SUBDIR_FILE("bin", name, path, sizeof path) == nullptr) return 1;
    return CallShellScript(path);
}

void fm_logger(const char *text) {
    // The program is looked up on PATH as the shell would, without the shell.
    const char *path_env = getenv("PATH");
    std::string dirs = path_env && *path_env ? path_env : "/usr/bin:/bin";
    std::string found;
    size_t at = 0;
    // The <= lets a trailing colon count as a last, empty entry. An empty entry means the current
    // directory: "/bin:" tries /bin/logger, then ./logger.
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string cand = (end > at ? dirs.substr(at, end - at) : std::string(".")) + "/logger";
        if (access(cand.c_str(), X_OK) == 0) {
            found = cand;
            break;
        }
        at = end + 1;
    }
    if (found.empty()) {
        tlog_msg(0, "logger not found");
        return;
    }
    const char *argv[] = {"logger", text, nullptr};
    fm_run_program(found.c_str(), argv);
}

void increase_process_priority() {
    int prio = FM_PRIORITY_DEFAULT;
    if (const char *v = getenv("FM_PROCESS_PRIORITY")) {
        char *end;
        errno = 0;
        long n = strtol(v, &end, 10);
        // The whole text must be a number within the bounds: "1000" passes and is clamped below,
        // while "50x" or "2000000" leaves the default.
        if (errno == 0 && end != v && *end == '\0' && n >= -1000000 && n <= 1000000) prio = int(n);
    }
    int lo = sched_get_priority_min(SCHED_RR), hi = sched_get_priority_max(SCHED_RR);
    if (prio < lo) prio = lo;
    if (prio > hi) prio = hi;
    struct sched_param sp {};
    sp.sched_priority = prio;
    if (sched_setscheduler(0, SCHED_RR, &sp) != 0)
        tlog_msg(0, "increase_process_priority: SCHED_RR priority %d refused, errno = %d", prio, errno);
    else
        tlog_msg(1, "increase_process_priority: SCHED_RR priority %d", prio);
}

void fm_sleep_sec(int seconds) {
    // Widened before multiplying: 5000 seconds is 5000000000 microseconds, too many for 32 bits.
    // Zero or less returns at once.
    if (seconds > 0) bv_sleep_us(uint64_t(seconds) * 1000000);
}
