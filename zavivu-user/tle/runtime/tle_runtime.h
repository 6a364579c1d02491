// Runtime services of the tape library emulation and the code built on it: the thread master that
// starts every emulation thread, sleeps and waits on the clock seam, zeroing heap allocation with
// failure messages, singly linked lists and 64-bit division. The counter guarded by a mutex
// (atomic_t) is the server's, from zv_thread.h, which the management-code registry uses too.
//
// Threads: every call may be made from any thread. Only the thread master takes queued thread
// starts. Lists take no lock: their owner serialises them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>
#include <semaphore.h>

#include "bv_faultcount.h"
#include "zv_thread.h"

typedef void *(*TLE_THREAD_FUNC)(void *);

// One queued thread start.
struct TLE_THREAD_REQ {
    TLE_THREAD_FUNC ThreadFunc;
    void *pParam;
    char ThreadName[16];  // at most 15 characters kept
};

inline constexpr int TLE_THREAD_RING_SIZE = 1024;

// Stack size of emulation threads in bytes (initially 65536; 0: the system default); the control
// FIFO's "tlestacksize=" changes it. Emulation threads must keep large buffers off their stacks.
extern std::atomic<int> giTLEThrdStackSize;

// Empties the ring and starts the thread master, once per process: later calls find it running. A
// failed start is logged; queued starts are then never run.
void InitThreadMaster();
// The ring alone, emptied and ready to queue into (InitThreadMaster calls it; tests use it to fill the
// ring before a master runs).
void tle_init_thread_ring();
// The thread master's body, for launch_thread.
void *ThreadMaster(void *unused);
// Outstanding queued starts.
int tle_outstanding_thread_reqs();

// Queues a thread start and returns: 0 queued, -1 refused after about 10 s of a full ring. The thread
// starts later, in queue order; callers that must know wait on a condition of their own.
int CreateTLEThread(TLE_THREAD_FUNC ThreadFunc, void *pParam, const char *ThreadName, int Dummy);
// Starts one detached thread at once through CREATE_TLE_THRD; 0 or the creation error.
int launch_thread(TLE_THREAD_FUNC thread_main, void *arg);
// The emulation's thread creator (detached, giTLEThrdStackSize); 0 or the creation error. Counts the
// thread in giThrdCount.
int CREATE_TLE_THRD(TLE_THREAD_FUNC func, void *arg);

// Sleeps ms milliseconds; from 1000 ms on, whole seconds (the remainder dropped).
void TLE_Sleep(int ms);
// Waits on a counting semaphore, retrying after signals; the names are for the message. 0, or the
// result of the last failed wait.
int SEM_WAIT(sem_t *sem, const char *file, const char *func, int line);
// Waits until the CONT_VAR_SEM is signalled (its mutex held by the caller, as after cvsem_lock), at
// most `seconds` from now. 0 when signalled, ETIMEDOUT when the deadline passed first. The mutex is
// held again on return.
int block_thrd_timeout(CONT_VAR_SEM *sem, int seconds);

// Zero-filled heap blocks; null and a message on failure. Released with free().
void *tle_kmalloc(size_t size, int priority);
void *tle_vmalloc(size_t size);
// Test seam: tle_kmalloc's calls as counted faults (skip, count, counting mode; per process). A failed
// call takes the failure path of a real one.
BvFaultCount &tle_kmalloc_faults();
// 4096 << order bytes, not zeroed; released with free_pages.
void *__get_free_pages(int mask, int order);
void free_pages(void *block, int order);

// The link every listed emulation record carries as its first field. A list is a pointer to its
// first record (null when empty). The list calls neither allocate nor free records.
struct LIST {
    LIST *next;
};
void ListAddToTail(LIST **pHead, LIST *pNew);
// The record after rec in its list (null at its end); the record's type begins with its LIST List.
template <class T>
T *ListNext(T *rec) {
    return reinterpret_cast<T *>(rec->List.next);
}
// Unlinks pDel; one that is not listed is logged ("Cannot locate entry in list") and nothing changes.
void ListRemove(LIST **pHead, LIST *pDel);

int CountChar(const char *sString, char Ch);
// Unsigned 64-bit by 32-bit division; a divisor of 0 gives 0 (and a message).
uint64_t Div64(uint64_t dividend, uint32_t divisor);
