// The clock and sleep seam. Every long wait of every program goes through here, so a test can install
// a test clock that moves only when the test advances it: sleeps and timed waits then end exactly when
// the test moves the clock past their deadline, and no test sleeps for real.
//
// All calls are thread-safe. Deadlines are in monotonic microseconds (bv_mono_us()).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <pthread.h>

uint64_t bv_mono_us();
inline uint64_t bv_mono_ms() { return bv_mono_us() / 1000; }
int64_t bv_wall_us();  // microseconds since the epoch
inline int64_t bv_wall_sec() { return bv_wall_us() / 1000000; }

void bv_sleep_us(uint64_t us);
inline void bv_sleep_ms(uint64_t ms) { bv_sleep_us(ms * 1000); }

// Waits on cv (lk held) until notified or the deadline passes. Returns false when the deadline has
// passed, true otherwise (which may be a spurious wake-up: re-check the condition).
bool bv_cond_wait_until(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, uint64_t deadline_us);

template <class Pred>
bool bv_cond_wait_until(std::condition_variable &cv, std::unique_lock<std::mutex> &lk, uint64_t deadline_us,
                        Pred pred) {
    while (!pred()) {
        if (!bv_cond_wait_until(cv, lk, deadline_us)) return pred();
    }
    return true;
}

// The same for the pthread pairs that C-style records embed. Returns 0, or ETIMEDOUT once the
// deadline has passed.
int bv_pthread_cond_timedwait(pthread_cond_t *cv, pthread_mutex_t *mtx, uint64_t deadline_us);

// A clock that moves only when told. Constructing one installs it for the whole process; destroy it
// only after every thread that waits through the seam has been joined.
class BvTestClock {
public:
    explicit BvTestClock(uint64_t mono_start_us = 1000000, int64_t wall_start_us = 1700000000LL * 1000000);
    ~BvTestClock();
    BvTestClock(const BvTestClock &) = delete;
    BvTestClock &operator=(const BvTestClock &) = delete;

    // Moves the clock forward and wakes every sleeper and timed waiter whose deadline it passes.
    void advance_us(uint64_t us);
    void advance_sec(uint64_t s) { advance_us(s * 1000000); }
    uint64_t now_us() const;

    // Threads blocked in a sleep or timed wait right now.
    size_t waiters() const;
    // Blocks (for real, at most real_timeout_ms) until at least n threads wait through the seam.
    bool wait_for_waiters(size_t n, int real_timeout_ms = 10000) const;
    // The same for threads whose deadline is still ahead: a waiter an advance already woke, but that has
    // not yet left, is not counted, so a test can move the clock once for each sleep.
    bool wait_for_sleepers(size_t n, int real_timeout_ms = 10000) const;
};
