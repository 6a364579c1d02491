// Thread creation, the one-shot completion that threads use to wait for work handed to another
// thread (usually the event thread), and a counter guarded by a mutex.
//
// Thread safety: every call here may be made from any thread.
#pragma once

#include <atomic>
#include <pthread.h>

// Threads created through CREATE_THRD and the emulation's creator, plus any counted by hand.
extern std::atomic<int> giThrdCount;

// Creates one detached thread running func(arg). Returns 0 or the pthread_create error; on success
// giThrdCount grows by one.
int CREATE_THRD(void *(*func)(void *), void *arg);
// The same with a stack size (0: the system default; a size the system refuses is logged and the
// default used). The emulation's creator is built on it.
int create_detached_thread(void *(*func)(void *), void *arg, int stack_size);

// A one-shot completion: the waiter locks, hands the work on, then waits; the completer signals.
// Because the waiter holds the mutex from before the hand-off until it blocks, the signal cannot be
// lost, and `done` makes the wait immune to spurious wake-ups. One wait at a time per record.
//
// A zero-filled record is a valid, initialised one (records often come from object pools), so
// cvsem_init is only needed for records on the stack or reused after cvsem_destroy.
struct CONT_VAR_SEM {
    pthread_mutex_t mutex;
    pthread_cond_t convar;
    int done;  // set by the completer under mutex; cleared by cvsem_lock
};

void cvsem_init(CONT_VAR_SEM *s);
void cvsem_destroy(CONT_VAR_SEM *s);
// Waiter side: lock (clears done), hand the work on, then cvsem_wait (blocks until done, unlocks).
void cvsem_lock(CONT_VAR_SEM *s);
void cvsem_wait(CONT_VAR_SEM *s);
void cvsem_unlock(CONT_VAR_SEM *s);
// Completer side, from any thread: marks done and wakes the waiter.
void cvsem_signal(CONT_VAR_SEM *s);

// A counter whose every operation takes its mutex. A zero-filled record is a valid one.
struct atomic_t {
    pthread_mutex_t mutex;
    int value;
};
void atomic_init(atomic_t *x);  // the mutex only: callers set the value next
void atomic_set(atomic_t *x, int i);
int atomic_read(atomic_t *x);
void atomic_inc(atomic_t *x);
void atomic_dec(atomic_t *x);
bool atomic_dec_and_test(atomic_t *x);  // true when the new value is 0
