// The I/O-core management client's transport and process-wide state. Every operation of the client
// that changes or queries the running core takes one of two roads:
//   - management codes through exec_mgtcmd (corelink.h), with the records of brevan_mgt_records.h;
//   - ioctl requests on the configuration node /dev/bvdev/kbvconf through bv_open/bv_ioctl/bv_close,
//     whose request word (kbv_req, kbv_abi.h) carries direction, record length and command number.
//
// Descriptor convention: an operation that takes a descriptor of the configuration node opens the
// node itself for the call when given -1 (openRetry, read-write) and closes it again on every path;
// any other descriptor is used as it is and left open.
//
// Results: 0 (or a count) on success; on failure the fixed value each operation names, the cause
// traced under resgateIdent (level 0 errors, 1 progress, 2 and 3 detail).
//
// Thread safety: every call may run on any thread. The flags are atomics with the documented values
// and rules; dmut is taken only by outside callers.
#pragma once

#include <atomic>
#include <pthread.h>

// A resource operation (loading or removing configuration) is under way.
extern std::atomic<int> resBusy;
// The whole stored configuration is being loaded into the core.
extern std::atomic<int> loadingRes;
// Tape library repositories are to be attached in recovery mode.
extern std::atomic<int> recoverTLE;
// Set to 1 whenever recoverTLE is set.
extern std::atomic<int> offlineImport;
// The exported cache lock; nothing in the library takes it itself.
extern pthread_mutex_t dmut;

// Sends a configuration-node request as the equivalent management command: code = request & 0xFF,
// length = ((request >> 8) & 0xFF) x 16384 + ((request >> 16) & 0x3FFF), the record unchanged. The
// descriptor and the direction bits play no part. Answers exec_mgtcmd's result.
int qs_ioctl(int fd, unsigned long request, void *record);

// Lock and unlock dmut; the results of the mutex calls.
int lockDCache();
int unlockDCache();

// resBusy = value.
void setResBusy(int value);
// resBusy = loadingRes = value, so that clearing loading also clears busy.
void setResLoading(int value);
// 1 while either loadingRes or resBusy is set, else 0.
int isResBusy();
int isResLoading();
// offlineImport = 1 and recoverTLE = value.
void setRecoverTLE(int value);
int doRecoverTLE();
