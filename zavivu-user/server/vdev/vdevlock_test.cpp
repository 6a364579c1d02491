/*
 * Drives the range locks through a manager held in the fixture and, in the last test, through the
 * manager of a device. Most requests go through run_on_event_thread, so lock_vdev answers at once
 * and later grants arrive through got_lock, which notes their ids in a shared list. Calls made
 * straight from the test thread cover the other path, where the request is posted and its answer
 * comes later.
 */
#include "vdevlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vdev_testutil.h"

namespace {

// The lock must stay the first member, because record_grant casts the vdevlock pointer it gets
// back to the whole TLock.
struct TLock {
    vdevlock lock{};
    int id = 0;
    std::vector<int> *granted = nullptr;  // appended to on the event thread
};

// A lock granted at once on the event thread does not come through here, so the id lists compared
// below name only locks that had to wait.
void record_grant(vdevlock *l) {
    auto *t = reinterpret_cast<TLock *>(l);
    t->granted->push_back(t->id);
}

class vdev_lock : public ::testing::Test {
  protected:
    VdevLayer layer{true};
    vdevlockmgr mgr{};
    std::vector<int> granted;
    // The vector is never resized after construction, so the pointers that mk hands out, and the
    // manager links through them, stay valid. Ids are indexes and must be 0 to 7.
    std::vector<TLock> locks = std::vector<TLock>(8);

    TLock *mk(int id, uint32_t start, uint32_t length) {
        TLock *t = &locks[size_t(id)];
        t->lock.start = start;
        t->lock.length = length;
        t->lock.got_lock = record_grant;
        t->id = id;
        t->granted = &granted;
        return t;
    }
    int lock(TLock *t) {
        int r = -1;
        run_on_event_thread([&] { r = lock_vdev(&mgr, &t->lock); });
        return r;
    }
    // Copies the list on the event thread, where record_grant appends to it, so the copy cannot
    // race with a grant.
    std::vector<int> grants() {
        std::vector<int> g;
        run_on_event_thread([&] { g = granted; });
        return g;
    }
};

TEST_F(vdev_lock, OverlapIsASharedSectorOrTheSameStart) {
    // In the fourth case 0xFFFFFFF0 + 0x20 is 0x10 in 32 bits, which would seem to reach sectors 0
    // to 4. In the fifth, 10 + 0xFFFFFFFF would wrap to 9 and miss the shared sector 0xFFFFFFFE.
    // Both results need range ends computed without wrapping.
    struct Case {
        uint32_t s1, l1, s2, l2;
        int second;  // result of the second lock
    } cases[] = {
        {0, 10, 10, 5, 1},             // adjacent
        {5, 0, 5, 0, 0},               // same start, empty ranges
        {0, 10, 9, 1, 0},              // last sector shared
        {0xFFFFFFF0u, 0x20, 0, 5, 1},  // a range past the last sector does not wrap to 0
        {10, 0xFFFFFFFFu, 0xFFFFFFFEu, 1, 0},
    };
    for (const Case &c : cases) {
        // A new manager for each case keeps the locks of the previous case, which are not
        // released, out of the comparison.
        vdevlockmgr m{};
        vdevlock a{}, b{};
        // got_lock stays null here: nothing is released, so a waiting b is never granted.
        a.start = c.s1, a.length = c.l1, b.start = c.s2, b.length = c.l2;
        int r1 = -1, r2 = -1;
        run_on_event_thread([&] {
            r1 = lock_vdev(&m, &a);
            r2 = lock_vdev(&m, &b);
        });
        EXPECT_EQ(1, r1);
        EXPECT_EQ(c.second, r2) << c.s1 << "+" << c.l1 << " vs " << c.s2 << "+" << c.l2;
    }
}

TEST_F(vdev_lock, WaitersAreGrantedInArrivalOrderInOnePass) {
    TLock *held = mk(0, 0, 10), *a = mk(1, 0, 10), *b = mk(2, 20, 5);
    ASSERT_EQ(1, lock(held));
    EXPECT_EQ(0, lock(a));
    EXPECT_EQ(0, lock(b));  // fits, but someone already waits
    EXPECT_EQ(2, mgr.num_waiting);
    run_on_event_thread([&] { unlock_vdev(&mgr, &held->lock); });
    EXPECT_EQ(std::vector<int>({1, 2}), grants());
    EXPECT_EQ(2, mgr.num_locks);
    EXPECT_EQ(0, mgr.num_waiting);
}

TEST_F(vdev_lock, AConflictingHeadHoldsBackLaterWaiters) {
    TLock *h1 = mk(0, 0, 10), *h2 = mk(1, 30, 5), *a = mk(2, 0, 10), *b = mk(3, 20, 5);
    ASSERT_EQ(1, lock(h1));
    ASSERT_EQ(1, lock(h2));
    ASSERT_EQ(0, lock(a));
    ASSERT_EQ(0, lock(b));
    // This frees sectors 30 to 34, which nobody waits for. Lock a still conflicts with h1, so b
    // stays queued behind it although sectors 20 to 24 are free.
    run_on_event_thread([&] { unlock_vdev(&mgr, &h2->lock); });
    EXPECT_TRUE(grants().empty());
    unlock_vdev(&mgr, &h1->lock);  // from this thread: posts itself and waits
    EXPECT_EQ(std::vector<int>({2, 3}), grants());
    // Releasing a lock that is not granted changes nothing.
    unlock_vdev(&mgr, &h1->lock);
    EXPECT_EQ(2, mgr.num_locks);
}

TEST_F(vdev_lock, CancelWithdrawsOnlyWaitingLocks) {
    TLock *held = mk(0, 0, 10), *w = mk(1, 5, 1);
    ASSERT_EQ(1, lock(held));
    ASSERT_EQ(0, lock(w));
    EXPECT_EQ(0, cancel_vdev_lock(&mgr, &held->lock));
    EXPECT_EQ(1, mgr.num_locks);
    EXPECT_EQ(1, cancel_vdev_lock(&mgr, &w->lock));
    EXPECT_EQ(0, mgr.num_waiting);
    // The first cancel already took the lock off the wait list, so the second finds nothing to
    // withdraw.
    EXPECT_EQ(0, cancel_vdev_lock(&mgr, &w->lock));
    unlock_vdev(&mgr, &held->lock);
    EXPECT_TRUE(grants().empty());  // the cancelled lock is never granted
}

TEST_F(vdev_lock, FromAnotherThreadGotLockRunsOnTheEventThread) {
    std::atomic<bool> on_event{false}, called{false};
    struct L {
        vdevlock lock;
        std::atomic<bool> *on_event, *called;
    } l{};
    l.on_event = &on_event;
    l.called = &called;
    l.lock.start = 3;
    l.lock.length = 4;
    l.lock.got_lock = [](vdevlock *lk) {
        auto *x = reinterpret_cast<L *>(lk);
        x->on_event->store(is_event_thread());
        x->called->store(true);
    };
    EXPECT_EQ(0, lock_vdev(&mgr, &l.lock));  // queued: the answer comes through got_lock
    // The empty task serves as a barrier: it is posted behind the lock request, so once it has run
    // the request has been handled.
    run_on_event_thread([] {});
    EXPECT_TRUE(called.load());
    EXPECT_TRUE(on_event.load());
    EXPECT_EQ(1, mgr.num_locks);
}

TEST_F(vdev_lock, AccessLockBlocksAWorkerUntilGranted) {
    brevan_vDevice *v = make_vdev(7, VDEV_TYPE_VDISK);
    v->dev.dev.nblk = 100;
    // Only the device's last sector is held, so the worker waits only if its range really reaches
    // nblk - 1.
    TLock *held = mk(0, 99, 1);
    run_on_event_thread([&] { EXPECT_EQ(1, lock_vdev(v->access_lock, &held->lock)); });

    ict_lock ict{};
    ict.vdev = v;
    std::atomic<bool> got{false};
    std::thread worker([&] {
        EXPECT_EQ(0, get_vdev_access_lock(&ict));
        got = true;
    });
    // The worker's request reaches the wait list and stays there.
    auto waiting = [&] {
        int n = 0;
        run_on_event_thread([&] { n = v->access_lock->num_waiting; });
        return n;
    };
    // Bounded by real time, not by a count of passes: a loaded machine may not run the worker for a while.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waiting() == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    // A plain EXPECT lets the test go on to the unlock and the join. Returning early would destroy
    // a joinable std::thread, which terminates the program.
    EXPECT_EQ(1, waiting());
    EXPECT_FALSE(got.load());
    unlock_vdev(v->access_lock, &held->lock);
    worker.join();
    EXPECT_TRUE(got.load());
    EXPECT_EQ(0u, ict.lock.start);
    EXPECT_EQ(100u, ict.lock.length);
    unlock_vdev(v->access_lock, &ict.lock);
    EXPECT_EQ(0, v->access_lock->num_locks);

    int r = 0;
    run_on_event_thread([&] { r = get_vdev_access_lock(&ict); });
    EXPECT_EQ(-22, r);  // the event thread would wait for itself
}

}  // namespace
