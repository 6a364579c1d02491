#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sio_critsec.h"

namespace {

// A thread that tries to enter and reports when it got in.
struct Contender {
    std::atomic<bool> started{false}, inside{false};
    std::thread t;
    void run() {
        t = std::thread([this] {
            started = true;
            _enter_sio_critsec();
            inside = true;
            EXPECT_EQ(_sio_critsec_depth(), 1);
            _leave_sio_critsec();
        });
        while (!started) std::this_thread::yield();
    }
    // Gives a thread that could get in plenty of time to do so.
    bool still_out() {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return !inside;
    }
};

}  // namespace

TEST(rudp_critsec, OwnerNestsAndOthersWaitUntilTheCountIsZero) {
    _enter_sio_critsec();
    _enter_sio_critsec();
    _enter_sio_critsec();
    EXPECT_EQ(_sio_critsec_depth(), 3);

    Contender c;
    c.run();
    EXPECT_TRUE(c.still_out());
    _leave_sio_critsec();
    _leave_sio_critsec();
    EXPECT_EQ(_sio_critsec_depth(), 1);
    EXPECT_TRUE(c.still_out());
    _leave_sio_critsec();
    EXPECT_EQ(_sio_critsec_depth(), 0);
    c.t.join();
    EXPECT_TRUE(c.inside);

    _leave_sio_critsec();  // a leave too many is a non-owner's leave
    EXPECT_EQ(_sio_critsec_depth(), 0);
}

TEST(rudp_critsec, LeaveByANonOwnerChangesNothing) {
    SioCritsec held;
    std::thread([] {
        for (int i = 0; i < 3; ++i) _leave_sio_critsec();
        EXPECT_EQ(_sio_critsec_depth(), 0);
    }).join();
    EXPECT_EQ(_sio_critsec_depth(), 1);

    Contender c;
    c.run();
    EXPECT_TRUE(c.still_out());
    _leave_sio_critsec();
    c.t.join();
    _enter_sio_critsec();  // balances the guard
}

TEST(rudp_critsec, NestedSectionsOfManyThreadsExcludeEachOther) {
    int counter = 0;  // plain on purpose: only the section orders the increments
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&counter] {
            for (int i = 0; i < 20000; ++i) {
                SioCritsec outer;
                SioCritsec inner;
                ++counter;
            }
        });
    }
    for (auto &t : threads) t.join();
    EXPECT_EQ(counter, 4 * 20000);
}
