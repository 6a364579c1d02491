// The control FIFO "/tmp/.zavivucntl": the operator's text channel into the running server (trace
// levels, tuning values, dumps, pausing a device, "exit"). One thread, "cntl", reads it; answers go to
// the trace log only.
#pragma once
#include <atomic>

// Settings changed here and read by other threads.
extern std::atomic<int> IO_CMD_PAUSE_TIMEOUT;  // seconds, 60

// Creates the "cntl" thread; its creation status.
int start_mgmt_zavivucntl_pipe();
// Handles one received line (blanks at its end already removed) as the thread does.
void zavivucntl_command(const char *line);
// The trace-log dump of the whole server state.
void dumpall_zavivuuser_state();
// What "exit" runs; tests replace it. Defaults to the shutdown sequence and the process exit.
extern void (*zavivucntl_exit_fn)();
