/*
 * Keeps a table of command handlers and runs them by code, using two mutexes. qlnioctl_lock covers
 * a scan or edit of the table, while gioctl_lock is held for the whole run of a handler.
 * brevan_ioctl copies the callback out under the first and drops it before it polls for the
 * second, so codes can be registered or removed while a long handler runs. gCommandInProgress lets
 * a waiter that times out name the code in its way.
 */
#include "ioctl_registry.h"

#include <cstring>
#include <mutex>

#include "bv_clock.h"
#include "bvntrace.h"

std::atomic<int> gMutexState{0};
std::atomic<int> gCommandInProgress{-1};

namespace {

constexpr int kLockStepMs = 50;
constexpr uint64_t kLockBudgetMs = 600000;

ioctl_register ioctlRegisterList[IOCTL_REGISTER_MAX];
std::mutex qlnioctl_lock;
std::mutex gioctl_lock;

bool bypasses_lock(int code) {
    // Handlers for these codes can overlap any other handler, and themselves, so they cannot count
    // on the command lock to protect their data.
    return code == 30 || code == 100;
}

// Caller holds qlnioctl_lock.
ioctl_register *lookup(int code) {
    for (ioctl_register &e : ioctlRegisterList) {
        if (e.function_code != code) continue;
        if (e.deleted) return nullptr;
        tlog_msg(3, "brevan_find_ioctl: LOCKED Sem function_code (%d) ", code);
        atomic_inc(&e.use_count);
        return &e;
    }
    return nullptr;
}

}  // namespace

int qln_register_ioctl(int function_code, const char *function_name, int buffer_dir, int buffer_length,
                       ioctl_callback_fn callback) {
    // The null test must precede strlen. The limit is 31 characters plus the terminator, which
    // keeps the strcpy below within the field.
    if (function_code <= 0 || function_name == nullptr ||
        strlen(function_name) >= sizeof(ioctl_register{}.function_name) || callback == nullptr) {
        tlog_msg(0, "qln_register_ioctl, invalid parameter, return -EINVAL");
        return -22;
    }
    std::lock_guard<std::mutex> g(qlnioctl_lock);
    ioctl_register *free_entry = nullptr;
    for (ioctl_register &e : ioctlRegisterList) {
        if (e.function_code == function_code) {
            tlog_msg(0, "qln_register_ioctl, function_code (%d) is already in the list, return -EEXIST",
                     function_code);
            return -17;
        }
        // The first free slot is remembered but the scan goes on, since removals leave holes and a
        // duplicate may sit behind one.
        if (e.function_code == 0 && free_entry == nullptr) free_entry = &e;
    }
    if (free_entry == nullptr) {
        tlog_msg(0,
                 "qln_register_ioctl, unable to register (%s), because the ioctl register list is full, "
                 "return -EXFULL",
                 function_name);
        return -54;
    }
    ioctl_register &e = *free_entry;
    e.function_code = function_code;
    strcpy(e.function_name, function_name);
    e.buffer_dir = buffer_dir;
    e.buffer_length = buffer_length;
    e.callback = callback;
    e.deleted = 0;
    atomic_init(&e.use_count);
    atomic_set(&e.use_count, 0);
    pthread_mutex_init(&e.access_sem, nullptr);
    return 0;
}

int qln_deregister_ioctl(int function_code) {
    std::lock_guard<std::mutex> g(qlnioctl_lock);
    for (ioctl_register &e : ioctlRegisterList) {
        // 0 marks free slots, so without the second test a request to remove code 0 would match
        // one and report success.
        if (e.function_code == function_code && function_code != 0) {
            e.function_code = 0;
            return 0;
        }
    }
    tlog_msg(0, "qln_deregister_ioctl, function_code (%d) is not in the list, return -ENODEV", function_code);
    return -19;
}

ioctl_register *brevan_find_ioctl(int function_code) {
    std::lock_guard<std::mutex> g(qlnioctl_lock);
    return lookup(function_code);
}

int brevan_ioctl(int function_code, void *buffer, int buffer_length) {
    ioctl_callback_fn callback = nullptr;
    {
        // The handler is copied under the lock: the entry may be removed and reused meanwhile.
        std::lock_guard<std::mutex> g(qlnioctl_lock);
        if (ioctl_register *e = lookup(function_code)) callback = e->callback;
    }
    // Unknown codes leave here, before any wait for the command lock.
    if (callback == nullptr) {
        tlog_msg(0,
                 "brevan_ioctl, function_code (%d) was not registered with the ioctl service, return -EINVAL",
                 function_code);
        return -22;
    }
    bool locked = false;
    if (!bypasses_lock(function_code)) {
        uint64_t deadline = bv_mono_us() + kLockBudgetMs * 1000;
        while (!gioctl_lock.try_lock()) {
            bv_sleep_ms(kLockStepMs);
            // Tested after a failed try and a sleep, so a free lock is taken with no delay. The
            // budget is 600000 x 1000 = 600,000,000 us.
            if (bv_mono_us() >= deadline) {
                tlog_msg(0, "ioctl function %d timed out, owner function %d", function_code,
                         gCommandInProgress.load());
                return -16;
            }
        }
        locked = true;
        gMutexState = 1;
        gCommandInProgress = function_code;
    }
    int rc = callback(function_code, buffer, buffer_length);
    tlog_msg(3, "brevan_ioctl: UNLOCKED Sem function_code (%d) ", function_code);
    if (rc != 0)
        tlog_msg(3, "brevan_ioctl, callback to function_code (%d) failed, rc: %d", function_code, rc);
    if (locked) {
        // Cleared before the unlock; afterwards these stores could overwrite the values of the
        // next owner.
        gMutexState = 0;
        gCommandInProgress = -1;
        gioctl_lock.unlock();
    }
    return rc;
}
