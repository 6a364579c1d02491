// The pid file "/var/run/pairwatch.pid" (under the system root) and the daemon start. A monitor runs
// when the file's number is positive, a zero signal reaches that process and the file's lock is held:
// the daemon keeps an exclusive lock on the file for its whole life, so a stale number left by a dead
// monitor, even one an unrelated process now carries, never counts. The file is never removed.
#pragma once

#include <sys/types.h>

inline constexpr char FM_PID_FILE[] = "/var/run/pairwatch.pid";
inline constexpr char FM_STATUS_FIFO_FMT[] = "/tmp/.bv/.bvfm%ld";

// The running monitor's process id, or -1.
pid_t fm_running_pid();
// 1 while the process is alive and the lock is held (the monitor pid named has not ended).
int fm_monitor_alive(pid_t pid);

// Becomes the daemon: "already running" (exit 1) when a monitor runs under another id; fork (the
// parent exits 0 once the child holds the pid file); the child locks and writes the pid file, starts a
// new session, sets the mask 022 and closes standard input. Returns in the child only.
void make_daemon();

// For a child forked without exec: closes the pid file, so the lock ends with the monitor itself.
void fm_pidfile_close_in_child();
