// The thread master, the emulation's thread creator, its sleeps and waits.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bv_clock.h"
#include "bvntrace.h"
#include "tle_log.h"
#include "tle_runtime.h"

// Read at each thread creation, so a change affects threads created afterwards and not running
// ones.
std::atomic<int> giTLEThrdStackSize{65536};

namespace {

// Held for each change of the ring, its two indices and the outstanding count; the count is also
// read without it.
std::mutex gThreadAccess;
TLE_THREAD_REQ g_ring[TLE_THREAD_RING_SIZE];
int g_head = 0;  // next entry to fill
int g_tail = 0;  // next entry to take
// Tells a full ring from an empty one, since g_head equals g_tail in both cases.
std::atomic<int> giOutStandingThreadReqs{0};
// Posted once for each queued entry, so each successful wait entitles the master to take one.
sem_t g_req_sem;
bool g_sem_ready = false;

// Runs on the new thread, which owns the heap copy of the request and frees it once the function
// has returned.
void *run_thread_req(void *arg) {
    auto *req = static_cast<TLE_THREAD_REQ *>(arg);
    req->ThreadFunc(req->pParam);
    free(req);
    return nullptr;
}

}  // namespace

// Drops whatever is still queued. No thread may be waiting on g_req_sem at the time, as destroying
// a semaphore with waiters is undefined.
void tle_init_thread_ring() {
    std::lock_guard<std::mutex> g(gThreadAccess);
    memset(g_ring, 0, sizeof g_ring);
    g_head = g_tail = 0;
    giOutStandingThreadReqs = 0;
    // False on the first call, when there is no semaphore to destroy yet.
    if (g_sem_ready) sem_destroy(&g_req_sem);
    sem_init(&g_req_sem, 0, 0);
    g_sem_ready = true;
}

int tle_outstanding_thread_reqs() {
    return giOutStandingThreadReqs;
}

void InitThreadMaster() {
    // Once per process: a second start would empty the ring and re-create the semaphore that the
    // running master waits on.
    static std::once_flag once;
    // Callers that arrive during the first call block until it is done, so the ring is ready for
    // each of them on return. A failed launch still counts as done and is not tried again.
    std::call_once(once, [] {
        tle_init_thread_ring();
        int rc = launch_thread(ThreadMaster, nullptr);
        if (rc != 0)
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!!!! launch_thread of ThreadMaster FAILED %d", rc);
    });
}

void *ThreadMaster(void *) {
    tlog_msg(1, "In ThreadMaster Thread Master..");
    for (;;) {
        int st = SEM_WAIT(&g_req_sem, __FILE__, "GetThreadReq", __LINE__);
        if (st != 0) {
            tlog_msg(0, "GetThreadReq: ####### sem_wait Failed status %d errno %d. Sleep 10 sec \n", st,
                     errno);
            // The pause keeps a wait that fails repeatedly from spinning and flooding the trace.
            TLE_Sleep(10000);
            continue;
        }
        TLE_THREAD_REQ req;
        {
            // The entry is copied out before its slot is given up, since a caller may refill the
            // slot once the lock is released. Launching happens outside the lock, so callers can
            // queue meanwhile.
            std::lock_guard<std::mutex> g(gThreadAccess);
            req = g_ring[g_tail];
            g_tail = (g_tail + 1) % TLE_THREAD_RING_SIZE;
            --giOutStandingThreadReqs;
        }
        // A start without a function cannot run (one without an argument can).
        if (req.ThreadFunc == nullptr) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: ThreadMaster: Got Null Ptr pParam=%p, ThreadFunc=%p",
                        req.pParam, reinterpret_cast<void *>(req.ThreadFunc));
            continue;
        }
        // The new thread may start reading after this loop has overwritten req, so it gets a block
        // of its own.
        auto *copy = static_cast<TLE_THREAD_REQ *>(malloc(sizeof(TLE_THREAD_REQ)));
        if (copy == nullptr) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Failed to allocated memory for thread req");
            return nullptr;
        }
        *copy = req;
        tlog_msg(2, "Creating New Thread %lx, Param %lx", reinterpret_cast<unsigned long>(req.ThreadFunc),
                 reinterpret_cast<unsigned long>(req.pParam));
        // After a successful launch run_thread_req frees the copy; after a failed one no thread
        // owns it, and the start is dropped.
        if (launch_thread(run_thread_req, copy) != 0) free(copy);
    }
}

int CreateTLEThread(TLE_THREAD_FUNC ThreadFunc, void *pParam, const char *ThreadName, int) {
    for (int retry = 0;; ++retry) {
        // A look without the lock, so that callers facing a full ring do not contend with the
        // master for it.
        if (giOutStandingThreadReqs < TLE_THREAD_RING_SIZE) {
            // Checked again under the lock: two callers may both have seen the last free entry.
            std::lock_guard<std::mutex> g(gThreadAccess);
            if (giOutStandingThreadReqs < TLE_THREAD_RING_SIZE) {
                TLE_THREAD_REQ &e = g_ring[g_head];
                memset(&e, 0, sizeof e);
                e.ThreadFunc = ThreadFunc;
                e.pParam = pParam;
                // The entry was zeroed and the last byte is never written, so a longer name stays
                // terminated.
                if (ThreadName) strncpy(e.ThreadName, ThreadName, sizeof e.ThreadName - 1);
                g_head = (g_head + 1) % TLE_THREAD_RING_SIZE;
                ++giOutStandingThreadReqs;
                // Posted after the entry is complete and with the lock held, so the master never
                // takes a half-filled one.
                sem_post(&g_req_sem);
                return 0;
            }
        }
        if (retry == 100) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot Create TLE Thread [%s]",
                        ThreadName ? ThreadName : "");
            return -1;
        }
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: CreateTLEThread: giOutStandingThreadReqs=%d, iRetryCount=%d, Waiting\n",
                    giOutStandingThreadReqs.load(), retry);
        // The lock is already released here; holding it while asleep would keep the master from
        // freeing an entry.
        TLE_Sleep(100);
    }
}

// Bypasses the ring, so it works without a running master, which is itself started this way.
int launch_thread(TLE_THREAD_FUNC thread_main, void *arg) {
    return CREATE_TLE_THRD(thread_main, arg);
}

int CREATE_TLE_THRD(TLE_THREAD_FUNC func, void *arg) {
    return create_detached_thread(func, arg, giTLEThrdStackSize);
}

// 1500 sleeps 1 s and 999 sleeps 999 ms; zero or a negative value returns at once.
void TLE_Sleep(int ms) {
    if (ms >= 1000)
        bv_sleep_us(uint64_t(ms / 1000) * 1000000);
    else if (ms > 0)
        bv_sleep_ms(uint64_t(ms));
}

int SEM_WAIT(sem_t *sem, const char *file, const char *func, int line) {
    for (int loop = 0;; ++loop) {
        int ret = sem_wait(sem);
        if (ret == 0) return 0;
        // Saved at once, because the logging below may change errno.
        int err = errno;
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: [%s][%s:%d] sem_wait failed. ret=%d, errno=%d [%s]. loop count %d\n", func,
                    file, line, ret, err, strerror(err), loop);
        if (err != EINTR) return ret;
    }
}

int block_thrd_timeout(CONT_VAR_SEM *sem, int seconds) {
    // One absolute deadline for all passes, so a spurious wakeup does not extend the wait. A
    // negative time counts as 0.
    uint64_t deadline = bv_mono_us() + uint64_t(std::max(seconds, 0)) * 1000000;
    while (!sem->done) {
        // done is looked at once more after a timeout: the signal may have come while the mutex
        // was being taken back.
        if (bv_pthread_cond_timedwait(&sem->convar, &sem->mutex, deadline) == ETIMEDOUT)
            return sem->done ? 0 : ETIMEDOUT;
    }
    return 0;
}
