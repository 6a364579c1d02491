// Start-up, shutdown and the management entry of tapecore: the start-up order, the server module's
// start and stop, the base runtime, the signal policy and the two command-IPC callbacks.
//
// Threads: main runs on the process's main thread and then blocks forever; the callbacks run on the
// command-IPC library's threads, concurrently; the shutdown sequence runs on the control FIFO thread.
#pragma once
#include <atomic>

#include "corelink.h"
#include "zv_thread.h"

extern std::atomic<int> bShutdownFlag;
extern CONT_VAR_SEM readNextSem;

// The whole start-up; -1 when the control device cannot be opened (nothing else started).
int zavivu_main(int argc, char **argv);

void SigHandler(int sig);
int processZAVIVUCmd(ioctllib_msg *cmd);
int processTLECmd(ioctllib_msg *cmd);
int mgtcmd_callback(int function_code, void *buffer, int buffer_length);

// 0 on success, 1 when a step failed (what it started is undone).
int main_init_module();
void main_cleanup_module();
int base_init_module();
void base_cleanup_module();

// The shutdown sequence of "exit" without the final process exit (tests run it in process).
void zavivu_shutdown_sequence();
// The sequence, then the logs are closed and the process ends with status 0.
[[noreturn]] void zavivu_shutdown_and_exit();

// Writes one formatted transport trace line into the trace log.
void TraceOutputFunc(const char *line);
// Test hook: forwards to TLEioctl.
int ioctl_vtltest(int cmd, void *arg, int length);
