// Starting the product's helper programs without a command interpreter: fork, then in the child the
// SIGCHLD action back to its default, every signal unblocked, the home's "bin" directory as working
// directory and execve of the program with an argument vector the caller built. The child does only
// async-signal-safe work; what goes wrong in it travels to the parent through a close-on-exec pipe and
// is traced there, so a child of a threaded caller never touches the trace lock.
//
// Thread-safe; nothing is kept between calls. The caller's SIGCHLD handling is left as it is.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

struct MgrSpawn {
    const char *path = nullptr;       // the program
    char *const *argv = nullptr;      // its argument vector, null-terminated
    char *const *envp = nullptr;      // its environment; null: the caller's
    const char *dir = nullptr;        // working directory of the child; null: unchanged
    const char *exec_text = nullptr;  // trace text of a failed exec ("execv errno = %d")
    int stdout_fd = -1;               // becomes the child's standard output; -1: inherited
    int close_fd = -1;                // closed in the child (the parent's end of a pipe); -1: none
    int exec_fail_status = 1;         // the child's exit status when the exec fails
    // Runs in the child after the signal steps, just before the exec; async-signal-safe work only
    // (a caller that saved its signal state before the fork puts it back here).
    void (*child_setup)(void *arg) = nullptr;
    void *child_arg = nullptr;
};

// Starts the program: the child's id, or -1 with "fork errno = %d" traced when no process could be
// made. *exec_errno (when given) receives 0 once the program runs, or the errno of the failed exec,
// after which the child has exited with status exec_fail_status.
pid_t mgr_spawn(const MgrSpawn &s, int *exec_errno);

// Waits for the child, again after EINTR. 0 when it ended, or when the wait finds no child (the
// caller's own handler reaped it); -1 with "ERROR: Wait for pid: %d\n" traced otherwise. The exit status
// is not examined here; *status (when given) receives the raw wait status, or stays as it is when no
// child was found.
int mgr_wait_child(pid_t pid, int *status = nullptr);

// How a program run by mgr_run_quiet ended.
enum class MgrRun {
    Ok,      // it exited with status 0
    Failed,  // it exited with another status, or a signal ended it
    NotRun,  // it could not be started, its exec failed, or the wait failed
};
// Runs the program with its argument vector (argv[0] first) and waits for it, its standard output and
// error sent to /dev/null. Nothing is traced beyond mgr_spawn's and mgr_wait_child's own lines: the
// caller names the command as its log wants.
MgrRun mgr_run_quiet(const char *path, const std::vector<std::string> &args);

// Test seam for fault injection: the call that makes the child (fork; null restores it).
void mgr_spawn_set_fork(pid_t (*fn)());

// The home's "bin" directory and a program in it ("<home>/bin/<name>"): 0, or -1 when it does not fit.
int mgr_bin_path(const char *name, char *buffer, size_t size);
