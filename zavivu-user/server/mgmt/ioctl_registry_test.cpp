/*
 * Tests the registry's return codes, its capacity, and how dispatch behaves while another command
 * holds the lock. The lock tests park a real thread inside a handler and drive the waiting
 * dispatch through a test clock, so 600 seconds pass without a real wait. The registry is global
 * to the process, so each fixture empties it again at the end.
 */
#include "ioctl_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "bv_clock.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"

namespace {

// The result encodes all three arguments: code 7 with a buffer of 4 bytes gives 7 x 1000 + 4 + 1 =
// 7005.
int echo(int code, void *buffer, int len) {
    return code * 1000 + len + (buffer ? 1 : 0);
}

// A handler that holds the global command lock until released.
std::atomic<int> g_hold{0};  // 1 running, 2 release
int holder(int, void *, int) {
    g_hold = 1;
    while (g_hold.load() != 2) std::this_thread::yield();
    return 0;
}

class base_registry : public ::testing::Test {
  protected:
    BvTestSysroot root;
    void TearDown() override {
        // The range covers the highest code registered here, 200. Looking first avoids removing
        // codes that are not there.
        for (int code = 1; code <= 300; ++code)
            if (brevan_find_ioctl(code)) qln_deregister_ioctl(code);
    }
};

TEST_F(base_registry, RegistrationRules) {
    EXPECT_EQ(qln_register_ioctl(5, "five", 0, 0, echo), 0);
    EXPECT_EQ(qln_register_ioctl(5, "again", 0, 0, echo), -17);
    EXPECT_EQ(qln_register_ioctl(6, std::string(31, 'n').c_str(), 0, 0, echo), 0);
    EXPECT_EQ(qln_register_ioctl(7, std::string(32, 'n').c_str(), 0, 0, echo), -22);
    EXPECT_EQ(qln_register_ioctl(0, "zero", 0, 0, echo), -22);
    EXPECT_EQ(qln_register_ioctl(-3, "neg", 0, 0, echo), -22);
    EXPECT_EQ(qln_register_ioctl(8, nullptr, 0, 0, echo), -22);
    EXPECT_EQ(qln_register_ioctl(8, "nocb", 0, 0, nullptr), -22);
    // Codes 5 and 6 are in already, so 126 more fill the 128 slots.
    for (int code = 10; code < 10 + 126; ++code)
        ASSERT_EQ(qln_register_ioctl(code, "x", 0, 0, echo), 0) << code;
    EXPECT_EQ(qln_register_ioctl(200, "full", 0, 0, echo), -54);  // the 129th
    EXPECT_EQ(qln_deregister_ioctl(10), 0);
    EXPECT_EQ(qln_register_ioctl(200, "fits", 0, 0, echo), 0);
    EXPECT_EQ(qln_deregister_ioctl(999), -19);
}

TEST_F(base_registry, DispatchRunsTheHandlerAndRemovedCodesAnswerEinval) {
    ASSERT_EQ(qln_register_ioctl(7, "seven", 0, 0, echo), 0);
    char buf[4];
    EXPECT_EQ(brevan_ioctl(7, buf, 4), 7005);
    EXPECT_EQ(brevan_ioctl(7, nullptr, 0), 7000);
    EXPECT_EQ(atomic_read(&brevan_find_ioctl(7)->use_count), 3);  // two dispatches and this lookup
    EXPECT_EQ(gMutexState.load(), 0);
    EXPECT_EQ(gCommandInProgress.load(), -1);
    EXPECT_EQ(qln_deregister_ioctl(7), 0);
    EXPECT_EQ(brevan_ioctl(7, buf, 4), -22);
    EXPECT_EQ(brevan_find_ioctl(7), nullptr);
    ASSERT_EQ(qln_register_ioctl(7, "seven", 0, 0, echo), 0);
    EXPECT_EQ(brevan_ioctl(7, buf, 4), 7005);
}

class base_registry_lock : public base_registry {
  protected:
    BvTestClock clock;
    std::thread owner;
    void SetUp() override {
        for (int code : {5, 6, 30, 100})
            ASSERT_EQ(qln_register_ioctl(code, "c", 0, 0, code == 5 ? holder : echo), 0);
        g_hold = 0;
        // holder sets g_hold from inside the dispatch, so once the loop below sees 1 the command
        // lock is known to be taken by code 5.
        owner = std::thread([] { EXPECT_EQ(brevan_ioctl(5, nullptr, 0), 0); });
        while (g_hold.load() != 1) std::this_thread::yield();
    }
    void TearDown() override {
        // The holder must be released before the join, or the join would never return. A test may
        // have joined the owner itself, hence the joinable test.
        g_hold = 2;
        if (owner.joinable()) owner.join();
        base_registry::TearDown();
    }
};

TEST_F(base_registry_lock, BypassCodesAndUnknownCodesDoNotWait) {
    EXPECT_EQ(gMutexState.load(), 1);
    EXPECT_EQ(gCommandInProgress.load(), 5);
    EXPECT_EQ(brevan_ioctl(30, nullptr, 0), 30000);
    EXPECT_EQ(brevan_ioctl(100, nullptr, 0), 100000);
    EXPECT_EQ(brevan_ioctl(42, nullptr, 0), -22);
    // No dispatch above went to sleep on the clock, code 42 included, because it is refused before
    // the lock is tried.
    EXPECT_EQ(clock.waiters(), 0u);
}

TEST_F(base_registry_lock, WaiterRetriesEvery50msAndRunsOnceTheLockIsFree) {
    // 1 means not finished: the dispatch can end with 6000 or -16 here.
    std::atomic<int> rc{1};
    std::thread waiter([&] { rc = brevan_ioctl(6, nullptr, 0); });
    // Each step moves the clock once the waiter sleeps again: one 50 ms retry a step.
    for (int step = 0; step < 5; ++step) {
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        EXPECT_EQ(rc.load(), 1);
        clock.advance_us(50000);
    }
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(rc.load(), 1);  // still waiting for the lock
    g_hold = 2;
    owner.join();  // the lock is free now
    // The waiter may still be in its last sleep, so the clock has to move on. The wait for a
    // sleeper is bounded because the waiter may finish instead, and rc is then read again.
    while (rc.load() == 1)
        if (clock.wait_for_sleepers(1, 10)) clock.advance_us(50000);
    waiter.join();
    EXPECT_EQ(rc.load(), 6000);
}

TEST_F(base_registry_lock, WaiterGivesUpAfter600Seconds) {
    std::atomic<int> rc{1};
    std::thread waiter([&] { rc = brevan_ioctl(6, nullptr, 0); });
    // The deadline is computed before the first sleep, so a sleeping waiter proves that the jump
    // below counts against its budget.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // 1 ms short of 600 s. The waiter wakes, fails again and sleeps 50 ms more, and the loop then
    // moves on in 1 ms steps until it gives up.
    clock.advance_us(599999000);
    while (rc.load() == 1) {
        if (clock.wait_for_sleepers(1, 10)) {
            EXPECT_EQ(rc.load(), 1);
            clock.advance_us(1000);
        }
    }
    waiter.join();
    EXPECT_EQ(rc.load(), -16);
    EXPECT_NE(bvtest_read_file(tlog_path()).find("ioctl function 6 timed out, owner function 5"),
              std::string::npos);
}

}  // namespace
