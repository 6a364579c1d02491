/*
 * Wraps pthreads for the server: detached thread creation with a running count, a completion
 * record on which one thread waits for another, and an integer guarded by a mutex. A waiter must
 * call cvsem_lock before it hands the work on and then cvsem_wait, which releases the mutex again.
 */
#include "zv_thread.h"

#include <cstring>

#include "bvntrace.h"

std::atomic<int> giThrdCount{0};

int create_detached_thread(void *(*func)(void *), void *arg, int stack_size) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size != 0) {
        int ret = pthread_attr_setstacksize(&attr, size_t(stack_size));
        if (ret != 0)
            tlog_msg(0, "pthread_attr_setstacksize failed. ThrdCount=%d Ret=%d Err=%s", giThrdCount.load(),
                     ret, strerror(ret));
    }
    pthread_t tid;
    int ret = pthread_create(&tid, &attr, func, arg);
    // The attributes are needed only during the create call, so they are released on both paths.
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        tlog_msg(0, "pthread_create failed. ThrdCount=%d Ret=%d Err=%s", giThrdCount.load(), ret,
                 strerror(ret));
        return ret;
    }
    // Counted after creation, so the new thread may already be running before the count includes
    // it. Nothing in these functions lowers the count.
    int n = ++giThrdCount;
    tlog_msg(1, "Successfully created thrd %d", n);
    return 0;
}

int CREATE_THRD(void *(*func)(void *), void *arg) {
    return create_detached_thread(func, arg, 0);
}

void cvsem_init(CONT_VAR_SEM *s) {
    pthread_mutex_init(&s->mutex, nullptr);
    pthread_cond_init(&s->convar, nullptr);
    s->done = 0;
}

void cvsem_destroy(CONT_VAR_SEM *s) {
    pthread_cond_destroy(&s->convar);
    pthread_mutex_destroy(&s->mutex);
}

void cvsem_lock(CONT_VAR_SEM *s) {
    pthread_mutex_lock(&s->mutex);
    // Clearing under the mutex makes the record reusable. Work handed on before this call could
    // signal too early and have its mark wiped here.
    s->done = 0;
}

void cvsem_wait(CONT_VAR_SEM *s) {
    while (!s->done) pthread_cond_wait(&s->convar, &s->mutex);
    pthread_mutex_unlock(&s->mutex);
}

void cvsem_unlock(CONT_VAR_SEM *s) {
    pthread_mutex_unlock(&s->mutex);
}

void cvsem_signal(CONT_VAR_SEM *s) {
    pthread_mutex_lock(&s->mutex);
    s->done = 1;
    pthread_cond_signal(&s->convar);
    pthread_mutex_unlock(&s->mutex);
}

void atomic_init(atomic_t *x) {
    pthread_mutex_init(&x->mutex, nullptr);
}

void atomic_set(atomic_t *x, int i) {
    pthread_mutex_lock(&x->mutex);
    x->value = i;
    pthread_mutex_unlock(&x->mutex);
}

int atomic_read(atomic_t *x) {
    pthread_mutex_lock(&x->mutex);
    int v = x->value;
    pthread_mutex_unlock(&x->mutex);
    return v;
}

void atomic_inc(atomic_t *x) {
    pthread_mutex_lock(&x->mutex);
    ++x->value;
    pthread_mutex_unlock(&x->mutex);
}

void atomic_dec(atomic_t *x) {
    pthread_mutex_lock(&x->mutex);
    --x->value;
    pthread_mutex_unlock(&x->mutex);
}

bool atomic_dec_and_test(atomic_t *x) {
    pthread_mutex_lock(&x->mutex);
    // Decrement and test share one hold of the mutex, so of two threads that drop a count of 2,
    // exactly one sees zero.
    bool zero = --x->value == 0;
    pthread_mutex_unlock(&x->mutex);
    return zero;
}
