// Running programs and scripts from the monitor: the helpers that protect the parent while a child
// runs (SIGINT and SIGQUIT ignored, SIGCHLD blocked and at its default action), one run-and-wait on the
// product's spawner, the site scripts and the system log lines. Nothing runs through a command
// interpreter with outside text as syntax.
#pragma once

#include <csignal>

// The parent's signal state around one child.
struct FmForkState {
    struct sigaction intr, quit, chld;
    sigset_t mask;
};

inline constexpr int FM_CHILD_SIGNALLED = -888;  // the child was ended by a signal
inline constexpr int FM_EXEC_FAILED = 1;         // a program's exit when its exec fails
inline constexpr int FM_SCRIPT_EXEC_FAILED = 127;
inline constexpr int FM_PRIORITY_DEFAULT = 45;

// Each failure is traced and ignored.
void fork_parent_prepare(FmForkState *st);
// In the child, before exec: SIGINT, SIGQUIT and the mask as they were (async-signal-safe).
void fork_child_cleanup(const FmForkState *st);
void fork_parent_cleanup(const FmForkState *st);

// Runs the program (a full path) with argv between the helpers and waits: its exit code,
// FM_CHILD_SIGNALLED when a signal ended it, FM_EXEC_FAILED when it could not be started, -1 when no
// process could be made or the wait failed.
int fm_run_program(const char *path, const char *const argv[]);

// Runs the file at path as a command of /bin/sh (the path is an argument, never shell syntax). 1 for a
// null path, 0 when the file does not exist (nothing runs), -1 when the wait fails, else the raw wait
// status (exit 127 when the shell could not be started).
int CallShellScript(const char *path);
// CallShellScript of <home>/bin/<name>.
int execShellScript(const char *name);

// One line to the system log through the "logger" program found on PATH.
void fm_logger(const char *text);

// Real-time round-robin scheduling at FM_PROCESS_PRIORITY (default 45), held to the policy's range.
// The outcome is traced only.
void increase_process_priority();

// A sleep of the monitor, through the clock seam.
void fm_sleep_sec(int seconds);
