/*
 * Supplies monotonic and wall time in microseconds, and sleeps and condition waits that end at a
 * monotonic deadline. g_test chooses the source: null means the system clocks, otherwise time
 * stands still until advance_us moves it. A wait under the test clock registers a Waiter, blocks
 * without a timeout and is woken by advance_us once its deadline is reached. The TestState is
 * reached by plain pointer, so calls using it must have returned before the BvTestClock is
 * destroyed.
 */
#include "bv_clock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

namespace {

// One thread blocked in the seam under the test clock. `wake` locks the waiter's own mutex and
// notifies its condition; `active` is cleared under `guard` before the waiter's objects may die.
struct Waiter {
    uint64_t deadline;
    std::function<void()> wake;
    std::mutex guard;
    bool active = true;
};

// m guards mono and waiters. The two bases are set before the state is published and are not
// changed afterwards.
struct TestState {
    mutable std::mutex m;
    std::condition_variable changed;  // waiter count changes
    uint64_t mono;
    int64_t wall_base;
    uint64_t mono_base;
    std::vector<std::shared_ptr<Waiter>> waiters;
};

std::atomic<TestState *> g_test{nullptr};

uint64_t real_mono_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000 + uint64_t(ts.tv_nsec) / 1000;
}

std::shared_ptr<Waiter> add_waiter(TestState *st, uint64_t deadline, std::function<void()> wake) {
    auto w = std::make_shared<Waiter>();
    w->deadline = deadline;
    w->wake = std::move(wake);
    std::lock_guard<std::mutex> g(st->m);
    st->waiters.push_back(w);
    st->changed.notify_all();
    return w;
}

void remove_waiter(TestState *st, const std::shared_ptr<Waiter> &w) {
    {
        std::lock_guard<std::mutex> g(st->m);
        st->waiters.erase(std::remove(st->waiters.begin(), st->waiters.end(), w), st->waiters.end());
        st->changed.notify_all();
    }
    std::lock_guard<std::mutex> g(w->guard);  // lets a wake in progress finish first
    // advance_us may still hold a copy of this entry taken before the erase; the cleared flag
    // makes it skip the wake, whose captured objects may be gone.
    w->active = false;
}

uint64_t test_now(TestState *st) {
    std::lock_guard<std::mutex> g(st->m);
    return st->mono;
}

}  // namespace

uint64_t bv_mono_us() {
    TestState *st = g_test.load();
    return st ? test_now(st) : real_mono_us();
}

int64_t bv_wall_us() {
    if (TestState *st = g_test.load()) {
        std::lock_guard<std::mutex> g(st->m);
        // Wall time moves in step with the monotonic clock: 500 us after the start it reads
        // wall_base + 500.
        return st->wall_base + int64_t(st->mono - st->mono_base);
    }
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Call with lk held; it is held again on return. False means the deadline has been reached, true
// only that the wait ended earlier, so the caller must check its own condition again.
bool bv_cond_wait_until(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, uint64_t deadline_us) {
    TestState *st = g_test.load();
    if (st == nullptr) {
        uint64_t now = real_mono_us();
        if (now >= deadline_us) return false;
        cv.wait_for(lk, std::chrono::microseconds(deadline_us - now));
        return real_mono_us() < deadline_us;
    }
    if (test_now(st) >= deadline_us) return false;
    std::mutex *mtx = lk.mutex();
    // Registered while lk is held: a wake must take lk first, so it cannot slip in before the wait.
    auto w = add_waiter(st, deadline_us, [&cv, mtx] {
        std::lock_guard<std::mutex> g(*mtx);
        cv.notify_all();
    });
    // The clock may have passed the deadline between the check above and the registration; an
    // advance after the registration wakes us, one before it shows here.
    if (test_now(st) >= deadline_us) {
        lk.unlock();
        remove_waiter(st, w);
        lk.lock();
        return false;
    }
    cv.wait(lk);
    // lk must be released first: remove_waiter waits for guard, which advance_us holds while wake
    // waits for this same mutex. Keeping it would deadlock.
    lk.unlock();
    remove_waiter(st, w);
    lk.lock();
    return test_now(st) < deadline_us;
}

int bv_pthread_cond_timedwait(pthread_cond_t *cv, pthread_mutex_t *mtx, uint64_t deadline_us) {
    TestState *st = g_test.load();
    if (st == nullptr) {
        uint64_t now = real_mono_us();
        if (now >= deadline_us) return ETIMEDOUT;
        // pthread_cond_timedwait takes an absolute time, by default on the realtime clock, so the
        // remaining monotonic time is added to the present realtime. With tv_nsec at 900000000 and
        // 250000 us left, ns is 1150000000: one second is carried and 150000000 remains.
        timespec abs;
        clock_gettime(CLOCK_REALTIME, &abs);
        uint64_t ns = uint64_t(abs.tv_nsec) + (deadline_us - now) * 1000;
        abs.tv_sec += time_t(ns / 1000000000);
        abs.tv_nsec = long(ns % 1000000000);
        int rc = pthread_cond_timedwait(cv, mtx, &abs);
        if (rc == ETIMEDOUT || real_mono_us() >= deadline_us) return ETIMEDOUT;
        return 0;
    }
    if (test_now(st) >= deadline_us) return ETIMEDOUT;
    auto w = add_waiter(st, deadline_us, [cv, mtx] {
        pthread_mutex_lock(mtx);
        pthread_cond_broadcast(cv);
        pthread_mutex_unlock(mtx);
    });
    if (test_now(st) >= deadline_us) {  // passed before the registration (see above)
        // Released around remove_waiter for the same reason as in bv_cond_wait_until.
        pthread_mutex_unlock(mtx);
        remove_waiter(st, w);
        pthread_mutex_lock(mtx);
        return ETIMEDOUT;
    }
    pthread_cond_wait(cv, mtx);
    pthread_mutex_unlock(mtx);
    remove_waiter(st, w);
    pthread_mutex_lock(mtx);
    return test_now(st) < deadline_us ? 0 : ETIMEDOUT;
}

void bv_sleep_us(uint64_t us) {
    if (g_test.load() == nullptr) {
        timespec req{time_t(us / 1000000), long(us % 1000000) * 1000};
        // nanosleep writes the unslept time back into req, so a signal does not lengthen the
        // sleep.
        while (nanosleep(&req, &req) != 0 && errno == EINTR) {
        }
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    uint64_t deadline = bv_mono_us() + us;
    // The condition is private to this call; the loop goes back to waiting after a spurious wake
    // until the deadline is reached.
    while (bv_cond_wait_until(cv, lk, deadline)) {
    }
}

// Only one test clock may exist at a time, because g_test holds a single state.
BvTestClock::BvTestClock(uint64_t mono_start_us, int64_t wall_start_us) {
    auto *st = new TestState;
    st->mono = st->mono_base = mono_start_us;
    st->wall_base = wall_start_us;
    g_test.store(st);
}

BvTestClock::~BvTestClock() { delete g_test.exchange(nullptr); }

// A deadline equal to the new time is due: at 100, advancing by 50 wakes a waiter for 150.
// Returning does not mean that the woken threads have run yet.
void BvTestClock::advance_us(uint64_t us) {
    TestState *st = g_test.load();
    std::vector<std::shared_ptr<Waiter>> due;
    {
        std::lock_guard<std::mutex> g(st->m);
        st->mono += us;
        for (auto &w : st->waiters)
            if (w->deadline <= st->mono) due.push_back(w);
    }
    // Done after st->m is released: wake takes the waiter's mutex, while a registering waiter
    // holds that mutex and asks for st->m.
    for (auto &w : due) {
        std::lock_guard<std::mutex> g(w->guard);
        if (w->active) w->wake();
    }
}

uint64_t BvTestClock::now_us() const { return test_now(g_test.load()); }

size_t BvTestClock::waiters() const {
    TestState *st = g_test.load();
    std::lock_guard<std::mutex> g(st->m);
    return st->waiters.size();
}

// The timeout runs in real time, since test time does not move by itself; false means that n was
// not reached.
bool BvTestClock::wait_for_waiters(size_t n, int real_timeout_ms) const {
    TestState *st = g_test.load();
    std::unique_lock<std::mutex> lk(st->m);
    return st->changed.wait_for(lk, std::chrono::milliseconds(real_timeout_ms),
                                [&] { return st->waiters.size() >= n; });
}

bool BvTestClock::wait_for_sleepers(size_t n, int real_timeout_ms) const {
    TestState *st = g_test.load();
    std::unique_lock<std::mutex> lk(st->m);
    return st->changed.wait_for(lk, std::chrono::milliseconds(real_timeout_ms), [&] {
        // Waiters already due but not yet removed are left out, so a thread still on its way out
        // of an earlier wait is not taken for one blocked on a future deadline.
        size_t ahead = 0;
        for (const auto &w : st->waiters)
            if (w->deadline > st->mono) ++ahead;
        return ahead >= n;
    });
}
