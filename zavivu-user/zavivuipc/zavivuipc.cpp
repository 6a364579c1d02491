// The request engine: numbering, the exec queue, waiting for answers and the answer paths.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <pthread.h>

#include "bv_clock.h"
#include "bvntrace.h"
#include "zavivuipc_int.h"

std::atomic<int> giMgtPipeTimeout{180};
std::atomic<int> shutdown_in_progress{0};

namespace {

constexpr int kMinExecTime = 5;

struct S_COND_VAR_TIME {
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};

struct zavivuipc__exec;
using ByNumber = std::multimap<uint32_t, zavivuipc__exec *>;
using ByExpiry = std::multimap<uint64_t, zavivuipc__exec *>;

// One pending request. `answered` is set under sCondVar.mutex by the answer; `nowait` is fixed before
// the record is queued: nobody waits for it, so whoever takes it off the queue frees it.
struct zavivuipc__exec {
    int max_exec_time;
    uint64_t expires_us;
    zavivuipc_callback callback;
    void *callback_arg;
    S_COND_VAR_TIME sCondVar;
    int answered;
    bool nowait;
    uint32_t program;
    uint32_t function;
    uint32_t reqnum;
    uint32_t arg_size;
    ByNumber::iterator number_pos;  // valid while queued
    ByExpiry::iterator expiry_pos;  // valid while queued, nowait records only
};

// Pending requests by number, and those nobody waits for by expiry: a fire-and-forget notice stays
// queued for its whole time-out, so at notice rates a walk of every record per request would be the
// cost of the request itself.
struct safeq {
    std::mutex lock;
    ByNumber by_number;
    ByExpiry nowait_by_expiry;

    void add(zavivuipc__exec *e) {
        e->number_pos = by_number.emplace(e->reqnum, e);
        if (e->nowait) e->expiry_pos = nowait_by_expiry.emplace(e->expires_us, e);
    }
    void remove(zavivuipc__exec *e) {
        if (e->nowait) nowait_by_expiry.erase(e->expiry_pos);
        by_number.erase(e->number_pos);
    }
};

safeq exec_q;
std::mutex reqnum_lock;
uint32_t request_num = 0;

uint32_t next_reqnum() {
    std::lock_guard<std::mutex> g(reqnum_lock);
    request_num = request_num == 0xFFFFFFFFu ? 1 : request_num + 1;
    return request_num;
}

void free_exec(zavivuipc__exec *e) {
    pthread_cond_destroy(&e->sCondVar.cond);
    pthread_mutex_destroy(&e->sCondVar.mutex);
    delete e;
}

// Frees a record nobody waits for, once its requester has let go of its mutex.
void release_nowait(zavivuipc__exec *e) {
    pthread_mutex_lock(&e->sCondVar.mutex);
    pthread_mutex_unlock(&e->sCondVar.mutex);
    free_exec(e);
}

// Takes a request off the queue by number (the oldest of that number); null when it is not there.
zavivuipc__exec *take_by_reqnum(uint32_t reqnum) {
    std::lock_guard<std::mutex> g(exec_q.lock);
    auto it = exec_q.by_number.lower_bound(reqnum);
    if (it == exec_q.by_number.end() || it->first != reqnum) return nullptr;
    zavivuipc__exec *e = it->second;
    exec_q.remove(e);
    tlog_msg(3, "USER: Delete reqnum %d from exec queue.", reqnum);
    return e;
}

bool take_exact(zavivuipc__exec *e) {
    std::lock_guard<std::mutex> g(exec_q.lock);
    auto [first, last] = exec_q.by_number.equal_range(e->reqnum);
    for (auto it = first; it != last; ++it) {
        if (it->second == e) {
            exec_q.remove(e);
            return true;
        }
    }
    return false;
}

// Requests nobody waits for would stay queued forever when no answer comes: drop them once their
// time-out has passed. A callback they carry (a request made during shutdown) still gets its -2.
void sweep_expired() {
    std::list<zavivuipc__exec *> expired;
    uint64_t now = bv_mono_us();
    {
        std::lock_guard<std::mutex> g(exec_q.lock);
        while (!exec_q.nowait_by_expiry.empty() && exec_q.nowait_by_expiry.begin()->first <= now) {
            zavivuipc__exec *e = exec_q.nowait_by_expiry.begin()->second;
            exec_q.remove(e);
            expired.push_back(e);
        }
    }
    for (zavivuipc__exec *e : expired) {
        tlog_msg(1, "Request %d timed out", e->reqnum);
        if (e->callback) e->callback(e->callback_arg, nullptr, -2);
        release_nowait(e);
    }
}

// The record is already off the queue. The callback runs first; then the waiter is woken (its mutex
// taken, so it is known to be waiting) and frees the record; a record nobody waits for is freed here.
void finish_off_invoke(zavivuipc__exec *e, void *result, int size) {
    uint32_t reqnum = e->reqnum;
    if (e->callback) {
        e->callback(e->callback_arg, result, size);
        tlog_msg(1, "Waking up req %d", reqnum);
    }
    pthread_mutex_lock(&e->sCondVar.mutex);
    e->answered = 1;
    pthread_cond_signal(&e->sCondVar.cond);
    bool nowait = e->nowait;
    pthread_mutex_unlock(&e->sCondVar.mutex);
    tlog_msg(3, "finish_off_invoke woken up req %d", reqnum);
    if (nowait) free_exec(e);
}

// The waiter's side once the deadline has passed (its mutex held).
void timed_out(zavivuipc__exec *e) {
    tlog_msg(0, "PIPE_ERR: timeout (%ds) occured for req %d", e->max_exec_time, e->reqnum);
    if (take_exact(e)) {
        char what[96];
        snprintf(what, sizeof what, "[pgm: %u, func %u, cmd_size %u]", e->program, e->function, e->arg_size);
        tlog_msg(0, "USER: Command (%d): '%s' has timed out due to %s", e->reqnum, what,
                 "no response from execution");
        tlog_msg(1, "Request %d timed out", e->reqnum);
        pthread_mutex_unlock(&e->sCondVar.mutex);
        e->callback(e->callback_arg, nullptr, -2);
        free_exec(e);
        return;
    }
    // An answer took it first: its callback runs once, and the record is freed after its signal.
    tlog_msg(0, "No Pending Request for timeout ReqNo %d", e->reqnum);
    while (!e->answered) pthread_cond_wait(&e->sCondVar.cond, &e->sCondVar.mutex);
    pthread_mutex_unlock(&e->sCondVar.mutex);
    free_exec(e);
}

}  // namespace

uint32_t zavivuipc__invoke_ex_user(int pgm_id, int func_id, const void *argp, int arg_size,
                                   zavivuipc_callback callback, void *user, int /*userlen*/, int timeout) {
    if (arg_size < 0 || arg_size > ZAVIVUIPC_MAX_ARGS || (arg_size > 0 && argp == nullptr)) {
        tlog_msg(0, "USER: Bad argument size %d for request [pgm: %d, func %d]", arg_size, pgm_id, func_id);
        return 0;
    }
    int eff = timeout != 0 ? timeout : giMgtPipeTimeout.load();
    auto *e = new (std::nothrow) zavivuipc__exec{};
    auto *args = static_cast<zavivuipc__args *>(malloc(sizeof(zavivuipc__args) + size_t(arg_size)));
    if (e == nullptr || args == nullptr) {
        tlog_msg(0, "USER: Could not allocate exec node");
        delete e;
        free(args);
        return 0;
    }
    sweep_expired();
    const bool waited = callback != nullptr && shutdown_in_progress.load() == 0;
    if (waited && !zavivuipc_engine_running()) {
        // Every answer comes in through the engine's response FIFO: without it none can.
        tlog_msg(0, "USER: request engine not started, request [pgm: %d, func %d] not sent", pgm_id, func_id);
        delete e;
        free(args);
        return 0;
    }

    uint32_t reqnum = next_reqnum();
    e->reqnum = reqnum;
    e->program = uint32_t(pgm_id);
    e->function = uint32_t(func_id);
    e->arg_size = uint32_t(arg_size);
    e->callback = callback;
    e->callback_arg = user;
    e->max_exec_time = eff > 0 ? eff : kMinExecTime;
    e->expires_us = bv_mono_us() + uint64_t(e->max_exec_time) * 1000000;
    bool shutting_down = shutdown_in_progress.load() != 0;
    e->nowait = callback == nullptr || shutting_down;

    args->size = uint32_t(arg_size) + 16;
    args->program = uint32_t(pgm_id);
    args->function = uint32_t(func_id);
    args->reqnum = reqnum;
    if (arg_size > 0) memcpy(args + 1, argp, size_t(arg_size));

    pthread_mutex_init(&e->sCondVar.mutex, nullptr);
    pthread_cond_init(&e->sCondVar.cond, nullptr);
    // Held from before the handler runs until the wait, so an answer cannot be lost.
    pthread_mutex_lock(&e->sCondVar.mutex);
    {
        std::lock_guard<std::mutex> g(exec_q.lock);
        exec_q.add(e);
    }
    unsigned idx = unsigned(pgm_id) < unsigned(ZAVIVUIPC_NUM_PGMS) ? unsigned(pgm_id) : 0;
    int hrc = pgm_handlers[idx].handler(0, args);
    free(args);
    if (hrc < 0 && callback) tlog_msg(0, "Request id #%u not found issuing ZAVIVUIPC_IOCTL_BADFUNC", reqnum);

    if (e->nowait) {
        if (callback) tlog_msg(0, "Shutdown in progress, ignore response for request %d", reqnum);
        pthread_mutex_unlock(&e->sCondVar.mutex);  // the record is not touched after this
        return reqnum;
    }
    tlog_msg(1, "blocking req %d with timeout %d", reqnum, e->max_exec_time);
    uint64_t deadline = bv_mono_us() + uint64_t(e->max_exec_time) * 1000000;
    while (!e->answered) {
        if (bv_pthread_cond_timedwait(&e->sCondVar.cond, &e->sCondVar.mutex, deadline) == ETIMEDOUT &&
            !e->answered)
            break;
    }
    if (!e->answered) {
        timed_out(e);
        return reqnum;
    }
    tlog_msg(1, "Unblocking req %d", reqnum);
    pthread_mutex_unlock(&e->sCondVar.mutex);
    free_exec(e);
    return reqnum;
}

void zvipc_putresult(uint32_t reqnum, const unsigned char *result, int size) {
    sweep_expired();
    zavivuipc__exec *e = take_by_reqnum(reqnum);
    if (e == nullptr) {
        tlog_msg(0, "USER: No match found for request %u", reqnum);
        return;
    }
    void *copy = nullptr;
    if (size > 0) {
        copy = malloc(size_t(size));
        if (copy == nullptr)
            size = -12;
        else
            memcpy(copy, result, size_t(size));
    }
    finish_off_invoke(e, copy, size);
    free(copy);
}

void zvipc_flush_requests() {
    tlog_msg(1, "USER: Flushing executing requests and %s issuing callbacks", "also");
    std::list<zavivuipc__exec *> all;
    {
        std::lock_guard<std::mutex> g(exec_q.lock);
        for (auto &[number, e] : exec_q.by_number) all.push_back(e);
        exec_q.by_number.clear();
        exec_q.nowait_by_expiry.clear();
    }
    for (zavivuipc__exec *e : all) finish_off_invoke(e, nullptr, -3);
}

void zvipc_extend_request(uint32_t reqnum, uint32_t seconds) {
    tlog_msg(1, "USER: Putextend: Requesting to extend the execution of request #%u to %u seconds", reqnum,
             seconds);
    sweep_expired();
    std::lock_guard<std::mutex> g(exec_q.lock);
    if (exec_q.by_number.count(reqnum) != 0) return;
    tlog_msg(0, "USER: Attempt to extend execution timeout on non-existent request %u", reqnum);
}

void zavivuipc_set_request_num(uint32_t last) {
    std::lock_guard<std::mutex> g(reqnum_lock);
    request_num = last;
}

int zavivuipc_pending_count() {
    std::lock_guard<std::mutex> g(exec_q.lock);
    return int(exec_q.by_number.size());
}
