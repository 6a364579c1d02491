/*
 * Exercises the timer wheel on the real event thread while time is replaced by a test clock, so
 * that a test decides to the microsecond when a delay has passed. The fixture starts the event
 * manager and then the timer, and records the wheel position and the clock reading on which its
 * helpers base their targets. A test arms records, moves the clock to a given millisecond, lets
 * the event thread catch up, and then looks at how often and at what time each post ran. The last
 * test works on the bare timer list without the fixture.
 */
#include "timer_wheel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <vector>

#include "bv_clock.h"
#include "evtmgr.h"

namespace {

struct TimerRec {
    saniiio_user_post_timer tp{};  // first: the post's address is the record's
    std::atomic<int> runs{0};
    std::atomic<uint64_t> ran_at{0};
};

void count_run(saniiio_user_post *p) {
    auto *r = reinterpret_cast<TimerRec *>(p);
    EXPECT_TRUE(is_event_thread());
    // The time is stored before the count goes up, because wait_runs polls runs and the tests read
    // ran_at as soon as it returns.
    r->ran_at = bv_mono_us();
    ++r->runs;
}

void arm(TimerRec &r, uint32_t delay) {
    r.tp.post.post = count_run;
    // The field takes the delay in ticks from now, not an absolute tick; the tests equate one tick
    // with one millisecond.
    r.tp.timer.expires = delay;
    __sio_schedule_timer(&r.tp);
}

class base_timer : public ::testing::Test {
  protected:
    // As a member it exists before SetUp and outlives TearDown, so the timer starts and stops
    // under the test clock.
    BvTestClock clock;
    void SetUp() override {
        ASSERT_EQ(qln_startup_evtmgr(), 0);
        start_linux_timer();
        get_callback_pid();
        t0 = timer_wheel_now();
        us0 = clock.now_us();
    }
    void TearDown() override {
        stop_linux_timer();
        qln_shutdown_evtmgr();
    }
    // Returns once the event thread has moved the wheel on to at least `ticks` after the start.
    void wheel_reached(uint32_t ticks) {
        for (int i = 0; i < 10000; ++i) {
            uint32_t j = 0;
            run_on_event_thread([&] { j = timer_wheel_jiffies(); });
            // The signed difference keeps the comparison right when the tick counter wraps: a
            // target of 0xFFFFFFFE and a j of 5 give 7, which counts as reached.
            if (int32_t(j - (t0 + ticks)) >= 0) return;
        }
        // FAIL leaves this helper only; the calling test is marked as failed but carries on.
        FAIL() << "wheel did not reach " << ticks;
    }
    void advance_to_ms(uint64_t ms) {
        // Targets count from the start of the test, so going from 2000 to 12000 advances by 10000
        // ms, and a target already reached moves nothing.
        uint64_t target = us0 + ms * 1000;
        if (target > clock.now_us()) clock.advance_us(target - clock.now_us());
    }
    // Real-time bounded wait for a post that must run now.
    static void wait_runs(const TimerRec &r, int n) {
        for (int i = 0; i < 2000000 && r.runs.load() < n; ++i) std::this_thread::yield();
        EXPECT_EQ(r.runs.load(), n);
    }
    uint32_t t0 = 0;
    uint64_t us0 = 0;
};

TEST_F(base_timer, RunsOnceNoEarlierThanItsDelay) {
    TimerRec r;
    arm(r, 5000);
    advance_to_ms(4999);
    wheel_reached(4999);
    EXPECT_EQ(r.runs.load(), 0);
    advance_to_ms(5000);
    wait_runs(r, 1);
    EXPECT_EQ(r.ran_at.load(), us0 + 5000000);
    EXPECT_EQ(r.tp.state, 2);
    advance_to_ms(20000);
    wheel_reached(20000);
    EXPECT_EQ(r.runs.load(), 1);
    EXPECT_EQ(sio_cancel_timer(&r.tp), 0);  // after it ran
}

TEST_F(base_timer, CancelledWhileArmedNeverRuns) {
    TimerRec r;
    arm(r, 5000);
    advance_to_ms(2000);
    wheel_reached(2000);
    EXPECT_EQ(sio_cancel_timer(&r.tp), 1);
    EXPECT_EQ(r.tp.state, -1);
    advance_to_ms(12000);
    wheel_reached(12000);
    EXPECT_EQ(r.runs.load(), 0);
    EXPECT_EQ(sio_cancel_timer(&r.tp), 0);

    TimerRec never_armed;
    EXPECT_EQ(sio_cancel_timer(&never_armed.tp), 0);
}

TEST_F(base_timer, ZeroDelayRunsAtTheNextPassAlsoWhenArmedOnTheEventThread) {
    TimerRec a, b;
    arm(a, 0);
    wait_runs(a, 1);
    run_on_event_thread([&] { arm(b, 0); });
    wait_runs(b, 1);
    EXPECT_EQ(clock.now_us(), us0);  // no time had to pass
}

TEST_F(base_timer, CancelledWhileQueuedIsUnlinkedAndNeverRuns) {
    TimerRec r, later;
    arm(r, 10);
    arm(later, 10);
    // On the event thread, so that it cannot run the wheel first: let the time pass, move the wheel
    // on (queueing both posts), then cancel one before the queue is drained.
    int cancelled = -1;
    run_on_event_thread([&] {
        advance_to_ms(10);
        timer_wheel_run();
        // State 2 is already set when the post is queued, not first when it has run, so what tells
        // the two apart is the result of sio_cancel_timer: 1 here, 0 after a run.
        EXPECT_EQ(r.tp.state, 2);
        cancelled = sio_cancel_timer(&r.tp);
    });
    EXPECT_EQ(cancelled, 1);
    // The second timer was queued behind the cancelled one, so its run shows that the queue is
    // still properly linked.
    wait_runs(later, 1);
    advance_to_ms(100);
    wheel_reached(100);
    EXPECT_EQ(r.runs.load(), 0);
}

// Delays on every level of the wheel and across its cascades, armed together.
TEST_F(base_timer, EveryLevelRunsEachTimerOnceAtItsTick) {
    // The values sit on and beside powers of two such as 32, 256, 2048, 16384 and 131072. They
    // must stay in ascending order, because the clock does not go back to check a smaller delay.
    const std::vector<uint32_t> delays = {1,    31,    32,    33,    255,   256,    2047,   2048,
                                          5000, 16383, 16384, 16385, 70000, 131071, 131072, 300000};
    std::vector<TimerRec> recs(delays.size());
    for (size_t i = 0; i < delays.size(); ++i) arm(recs[i], delays[i]);
    for (size_t i = 0; i < delays.size(); ++i) {
        advance_to_ms(delays[i] - 1);
        wheel_reached(delays[i] - 1);
        EXPECT_EQ(recs[i].runs.load(), 0) << "delay " << delays[i] << " ran early";
        advance_to_ms(delays[i]);
        wait_runs(recs[i], 1);
        EXPECT_EQ(recs[i].ran_at.load(), us0 + uint64_t(delays[i]) * 1000) << "delay " << delays[i];
    }
    for (auto &r : recs) EXPECT_EQ(r.runs.load(), 1);
}

TEST_F(base_timer, StoppedWheelDoesNotMoveOn) {
    TimerRec r;
    arm(r, 100);
    stop_linux_timer();
    advance_to_ms(1000);
    // Two empty round trips give the event thread the chance to run the wheel if it still would.
    run_on_event_thread([] {});
    run_on_event_thread([] {});
    EXPECT_EQ(r.runs.load(), 0);
    EXPECT_EQ(sio_cancel_timer(&r.tp), 1);
}

TEST(base_timer_list, DelTimerReportsWhetherListed) {
    timer_list t{};
    t.expires = timer_wheel_jiffies() + 100000;
    EXPECT_EQ(del_timer(&t), 0);
    add_timer(&t);
    add_timer(&t);  // already listed: unchanged
    mod_timer(&t, t.expires + 5);
    EXPECT_EQ(del_timer(&t), 1);
    EXPECT_EQ(t.list.prev, nullptr);
    EXPECT_EQ(del_timer(&t), 0);
}

}  // namespace
