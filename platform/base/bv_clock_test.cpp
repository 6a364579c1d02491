/*
 * Checks the clock seam once against the real clock, then under a BvTestClock, which stands in for
 * time in the whole process while it lives. Where a case expects an exact wake-up, it starts its
 * threads, waits until the clock reports them blocked, and only then moves time, so that each
 * deadline is computed before the advance it is measured against. Threads are joined before the
 * clock goes out of scope.
 */
#include "bv_clock.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace {

TEST(Clock, RealClockMovesAndSleeps) {
    uint64_t a = bv_mono_us();
    bv_sleep_us(2000);
    EXPECT_GE(bv_mono_us() - a, 2000u);
    EXPECT_GT(bv_wall_sec(), 1600000000);
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lk(m);
    // The predicate is never true, so only the deadline can end this wait, and the result is the
    // predicate's own last answer, false.
    EXPECT_FALSE(bv_cond_wait_until(cv, lk, bv_mono_us() + 1000, [] { return false; }));
}

// With both threads starting at t0, the steps reach t0 + 119 s (nobody due), 120 s (the waiter),
// 599 s (nobody) and 600 s (the sleeper).
TEST(TestClock, LongSleepAndWaitEndOnlyWhenAdvancedPastDeadline) {
    BvTestClock clock;
    const uint64_t t0 = clock.now_us();
    std::atomic<uint64_t> slept_until{0}, waited_until{0};
    std::atomic<bool> wait_timed_out{false};
    std::mutex m;
    std::condition_variable cv;

    std::thread sleeper([&] {
        bv_sleep_us(600ULL * 1000000);
        slept_until = bv_mono_us();
    });
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lk(m);
        wait_timed_out = !bv_cond_wait_until(cv, lk, bv_mono_us() + 120ULL * 1000000, [] { return false; });
        waited_until = bv_mono_us();
    });
    // Both threads must have read the clock before it moves: a deadline taken after an advance
    // would lie past t0 + 120 s or t0 + 600 s, and the exact comparisons below would fail.
    ASSERT_TRUE(clock.wait_for_waiters(2));

    clock.advance_sec(119);
    EXPECT_EQ(waited_until.load(), 0u);
    clock.advance_sec(1);
    waiter.join();
    EXPECT_TRUE(wait_timed_out);
    EXPECT_EQ(waited_until.load(), t0 + 120ULL * 1000000);
    EXPECT_EQ(slept_until.load(), 0u);

    clock.advance_sec(479);
    // The waiter has been joined, so the one thread still counted can only be the sleeper.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    EXPECT_EQ(slept_until.load(), 0u);
    clock.advance_sec(1);
    sleeper.join();
    EXPECT_EQ(slept_until.load(), t0 + 600ULL * 1000000);
}

TEST(TestClock, NotifyBeforeDeadlineWakesWithoutTimeout) {
    BvTestClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, got = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lk(m);
        got = bv_cond_wait_until(cv, lk, bv_mono_us() + 30ULL * 1000000, [&] { return ready; });
    });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    {
        // The flag changes under the mutex the predicate is read under. Otherwise the notify could
        // fall between the check and the wait and be lost, and as this clock never moves, the
        // waiter would hang.
        std::lock_guard<std::mutex> g(m);
        ready = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_TRUE(got);
    EXPECT_EQ(clock.waiters(), 0u);
}

TEST(TestClock, PthreadTimedWaitAndWallClock) {
    BvTestClock clock(5000000, 1000LL * 1000000);
    EXPECT_EQ(bv_wall_sec(), 1000);
    pthread_mutex_t mtx = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
    int rc = -1;
    std::thread waiter([&] {
        pthread_mutex_lock(&mtx);
        // The clock still stands at 5000000 here, so this deadline equals the constant in the
        // loop. Repeating the absolute value keeps a spurious wake-up from extending the wait.
        rc = bv_pthread_cond_timedwait(&cv, &mtx, bv_mono_us() + 50000);
        while (rc == 0) rc = bv_pthread_cond_timedwait(&cv, &mtx, 5000000 + 50000);
        pthread_mutex_unlock(&mtx);
    });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance_us(50000);
    waiter.join();
    EXPECT_EQ(rc, ETIMEDOUT);
    EXPECT_EQ(bv_wall_us(), 1000LL * 1000000 + 50000);
}

// A waiter an advance has woken but that has not yet left still counts as a waiter, not as a sleeper:
// moving the clock again for it would count its sleep twice.
TEST(TestClock, WokenWaiterThatHasNotLeftIsNoSleeper) {
    BvTestClock clock;
    std::mutex m;
    std::condition_variable cv;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lk(m);
        bv_cond_wait_until(cv, lk, bv_mono_us() + 50000);
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(clock.waiters(), 1u);
    const uint64_t t0 = clock.now_us();
    std::thread mover;
    {
        // Held, the waiter cannot leave its wait once woken (and the wake itself waits for it).
        std::lock_guard<std::mutex> g(m);
        mover = std::thread([&] { clock.advance_us(50000); });
        while (clock.now_us() == t0) std::this_thread::yield();
        // Time is now past the deadline, but the waiter needs m to return: it is still one waiter
        // and no longer a sleeper. The zero timeout makes the next check answer at once.
        EXPECT_EQ(clock.waiters(), 1u);
        EXPECT_FALSE(clock.wait_for_sleepers(1, 0));
    }
    mover.join();
    waiter.join();
    EXPECT_EQ(clock.waiters(), 0u);
}

// A waiter whose mutex and condition die right after it is notified must not be touched by a
// concurrent advance.
TEST(TestClock, AdvanceRacingShortLivedWaitersIsSafe) {
    BvTestClock clock;
    std::atomic<bool> stop{false};
    std::thread mover([&] {
        while (!stop) clock.advance_us(10);
    });
    for (int i = 0; i < 2000; ++i) {
        auto *m = new std::mutex;
        auto *cv = new std::condition_variable;
        {
            std::unique_lock<std::mutex> lk(*m);
            // The deadline is 5 us ahead and the mover steps by 10 us, so a single advance can end
            // the wait. Which way it ends doesn't matter, only that the mutex and condition are
            // deleted straight afterwards.
            bv_cond_wait_until(*cv, lk, bv_mono_us() + 5);
        }
        delete cv;
        delete m;
    }
    // Set only after the last wait, because nothing but the mover moves time.
    stop = true;
    mover.join();
}

}  // namespace
