/*
 * Starts a detached thread through pthread_create and counts successful starts in giThrdCount,
 * which is not lowered here when a thread ends.
 */
#include "zv_thread.h"

#include <cstring>
#include <pthread.h>

#include "bvntrace.h"

std::atomic<int> giThrdCount{0};

int CREATE_THRD(void *(*func)(void *), void *arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int ret = pthread_create(&tid, &attr, func, arg);
    pthread_attr_destroy(&attr);
    if (ret != 0) {
        // pthread_create returns its error number instead of setting errno, so ret is what gets
        // translated.
        tlog_msg(0, "pthread_create failed. ThrdCount=%d Ret=%d Err=%s", giThrdCount.load(), ret,
                 strerror(ret));
        return ret;
    }
    tlog_msg(1, "Successfully created thrd %d", ++giThrdCount);
    return 0;
}
