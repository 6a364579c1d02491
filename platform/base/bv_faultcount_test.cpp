// The counted fault every test seam shares: skip, count, the counting mode and many threads at once.
#include "bv_faultcount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

std::vector<bool> run(BvFaultCount &f, int events) {
    std::vector<bool> out;
    for (int i = 0; i < events; ++i) out.push_back(f.take());
    return out;
}

TEST(BvFaultCount, SkipAndCountPickTheEventsThatFail) {
    struct Case {
        int skip, count;
        std::vector<bool> failed;   // of six events
    } cases[] = {
        {2, 1, {false, false, true, false, false, false}},
        {0, 2, {true, true, false, false, false, false}},
        {4, BvFaultCount::kForever, {false, false, false, false, true, true}},
        {6, 1, {false, false, false, false, false, false}},
    };
    for (const Case &c : cases) {
        BvFaultCount f;
        f.arm(c.skip, c.count);
        EXPECT_EQ(c.failed, run(f, 6)) << "skip " << c.skip << " count " << c.count;
    }
}

TEST(BvFaultCount, CountingModeFailsNothingAndCountsEveryEvent) {
    BvFaultCount f;
    EXPECT_FALSE(f.take());   // not armed: not counted either
    f.count_only();
    EXPECT_EQ(std::vector<bool>(5, false), run(f, 5));
    EXPECT_EQ(5, f.seen());
    EXPECT_EQ(0, f.failed());
    f.arm(1, 1);   // arming again starts the figures afresh
    run(f, 3);
    EXPECT_EQ(2, f.seen());   // spent at the second event; the third is not the fault's
    EXPECT_EQ(1, f.failed());
    EXPECT_EQ(0, f.left());
    f.clear();
    EXPECT_FALSE(f.take());
}

TEST(BvFaultCount, ThreadsTogetherFailExactlyTheCount) {
    BvFaultCount f;
    f.arm(100, 7);
    std::atomic<int> failed{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                if (f.take()) ++failed;
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(7, failed.load());
    EXPECT_EQ(7, f.failed());
}

TEST(BvFaultCount, GuardClearsAtItsEnd) {
    BvFaultCount f;
    {
        BvFaultGuard g([&] { f.clear(); });
        f.arm(0, BvFaultCount::kForever);
        EXPECT_TRUE(f.take());
    }
    EXPECT_FALSE(f.take());
}

}  // namespace
