// The management-code registry: a fixed table of 128 handlers for function codes 1 to 99 (and the
// emulation's code 100). Dispatch runs one handler at a time under the global command lock, which
// codes 30 (activity counter) and 100 (emulation channel) bypass.
//
// Threads: brevan_ioctl and brevan_find_ioctl run on the command-IPC library's threads, concurrently;
// registration and removal may be made from any thread. A handler runs on the dispatching thread
// with no lock of the registry held but the global command lock.
#pragma once

#include <atomic>
#include <pthread.h>

#include "zv_thread.h"

typedef int (*ioctl_callback_fn)(int function_code, void *buffer, int buffer_length);

inline constexpr int IOCTL_REGISTER_MAX = 128;

struct ioctl_register {
    int function_code;  // 0: free entry
    char function_name[32];
    int buffer_dir;     // stored only
    int buffer_length;  // stored only
    ioctl_callback_fn callback;
    int deleted;         // set: lookups do not find the entry
    atomic_t use_count;  // dispatch lookups so far
    pthread_mutex_t access_sem;
};

// 1 while a dispatch holds the global command lock; the code holding it (-1 none).
extern std::atomic<int> gMutexState;
extern std::atomic<int> gCommandInProgress;

// 0; -22 for a code of 0 or below, a null or 32-character name, or a null callback; -17 when the code
// is registered already; -54 when the table is full.
int qln_register_ioctl(int function_code, const char *function_name, int buffer_dir, int buffer_length,
                       ioctl_callback_fn callback);
// 0, or -19 when the code is not registered.
int qln_deregister_ioctl(int function_code);
// The entry of a registered code (its use count raised), or null.
ioctl_register *brevan_find_ioctl(int function_code);
// Runs the code's handler and returns its result unchanged; -22 for an unregistered code; -16 when
// the global command lock stayed taken for 600 s (clock seam), tried every 50 ms.
int brevan_ioctl(int function_code, void *buffer, int buffer_length);
