// Starting helper programs without a command interpreter.
#include "mgr_spawn.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cfg_trace.h"
#include "qlnxml.h"

// Forks a child that resets its signal state, arranges its descriptors and directory and executes
// a program, while the parent learns of failures through a pipe. run_child writes ChildNote
// records into that pipe and mgr_spawn reads them to the end, so mgr_spawn returns only once the
// exec has succeeded or the child has ended. The caller then owes the returned id a
// mgr_wait_child; mgr_run_quiet does both for a simple command.
extern char **environ;

namespace {

// Null selects plain fork. It is atomic because one thread may set it while another is inside
// mgr_spawn.
std::atomic<pid_t (*)()> forkFn{nullptr};

// What the child reports through the pipe before it runs the program or gives up.
enum { CHILD_SIGCHLD = 1, CHILD_EXEC = 2 };
struct ChildNote {
    int stage;
    int err;
};

void child_note(int fd, int stage, int err) {
    ChildNote n{stage, err};
    ssize_t r;
    do {
        r = write(fd, &n, sizeof n);
    } while (r < 0 && errno == EINTR);
}

[[noreturn]] void run_child(const MgrSpawn &s, int note_fd) {
    // An ignored SIGCHLD and a blocked signal mask both survive execve, so without these steps the
    // program would start with the caller's settings.
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCHLD, &sa, nullptr) != 0) child_note(note_fd, CHILD_SIGCHLD, errno);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (s.close_fd >= 0) close(s.close_fd);
    // dup2 leaves close-on-exec off on the new descriptor, so standard output stays open across
    // the exec even when stdout_fd was opened with O_CLOEXEC.
    if (s.stdout_fd >= 0 && s.stdout_fd != STDOUT_FILENO) dup2(s.stdout_fd, STDOUT_FILENO);
    if (s.dir != nullptr && chdir(s.dir) != 0) {
        // The program is named by its full path, so it still runs from where we are.
    }
    if (s.child_setup != nullptr) s.child_setup(s.child_arg);
    execve(s.path, s.argv, s.envp ? s.envp : environ);
    child_note(note_fd, CHILD_EXEC, errno);
    // _exit skips the exit handlers and unflushed stdio buffers copied from the parent, which exit
    // would run and write a second time.
    _exit(s.exec_fail_status);
}

}  // namespace

pid_t mgr_spawn(const MgrSpawn &s, int *exec_errno) {
    if (exec_errno) *exec_errno = 0;
    int note[2];
    if (pipe2(note, O_CLOEXEC) != 0) {
        CFG_TRACE(0, "fork errno = %d", errno);
        return -1;
    }
    pid_t (*make)() = forkFn.load();
    pid_t pid = make ? make() : fork();
    if (pid == 0) run_child(s, note[1]);
    int err = errno;
    // The parent must drop its own write end, or the read below would never see the end of the
    // pipe.
    close(note[1]);
    if (pid < 0) {
        close(note[0]);
        CFG_TRACE(0, "fork errno = %d", err);
        return -1;
    }
    // The pipe reaches its end when the program starts (close-on-exec) or the child exits.
    ChildNote n;
    for (;;) {
        ssize_t r = read(note[0], &n, sizeof n);
        if (r < 0 && errno == EINTR) continue;
        if (r != ssize_t(sizeof n)) break;
        if (n.stage == CHILD_SIGCHLD) {
            CFG_TRACE(0, "Could not install default SIGCHLD handler errno = %d", n.err);
        } else {
            CFG_TRACE(0, s.exec_text ? s.exec_text : "execv errno = %d", n.err);
            if (exec_errno) *exec_errno = n.err;
        }
    }
    close(note[0]);
    // The id is returned after a failed exec too, since that child still has to be waited for.
    return pid;
}

void mgr_spawn_set_fork(pid_t (*fn)()) {
    forkFn = fn;
}

int mgr_wait_child(pid_t pid, int *status_out) {
    int status;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno == EINTR) continue;
        if (errno == ECHILD) return 0;
        CFG_TRACE(0, "ERROR: Wait for pid: %d\n", int(pid));
        return -1;
    }
    if (status_out != nullptr) *status_out = status;
    return 0;
}

namespace {
void quiet_stderr(void *arg) {
    dup2(*static_cast<int *>(arg), STDERR_FILENO);
}
}  // namespace

MgrRun mgr_run_quiet(const char *path, const std::vector<std::string> &args) {
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    // execve wants writable pointers, hence the copy; it must not change from here on, or the
    // pointers would dangle.
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    MgrSpawn s;
    s.path = path;
    s.argv = argv.data();
    s.stdout_fd = null_fd;
    s.child_setup = null_fd >= 0 ? quiet_stderr : nullptr;
    s.child_arg = &null_fd;
    int exec_errno = 0, status = 0;
    pid_t pid = mgr_spawn(s, &exec_errno);
    bool waited = pid >= 0 && mgr_wait_child(pid, &status) == 0;
    if (null_fd >= 0) close(null_fd);
    if (!waited || exec_errno != 0) return MgrRun::NotRun;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? MgrRun::Ok : MgrRun::Failed;
}

int mgr_bin_path(const char *name, char *buffer, size_t size) {
    if (name == nullptr) return XML_BREVAN_SUBDIR("bin", buffer, size) ? 0 : -1;
    return XML_BREVAN_SUBDIR_FILE("bin", name, buffer, size) ? 0 : -1;
}
