/*
 * Exercises the event thread through its public calls, and the wait queue directly. The fixture
 * starts the thread and records its identity before a test, then stops it; the last two tests work
 * without the fixture. Post records live in the test bodies, so a body has to wait for its posts
 * before returning.
 */
#include "evtmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class base_evt : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(qln_startup_evtmgr(), 0);
        // is_event_thread, checked inside the posts, relies on the id recorded here.
        get_callback_pid();
    }
    void TearDown() override {
        qln_shutdown_evtmgr();
        EXPECT_EQ(shutdown_req.load(), 0);
    }
};

struct OrderPost {
    saniiio_user_post post;
    int thread, seq;
    std::vector<std::pair<int, int>> *log;
};

TEST_F(base_evt, PostsFromSeveralThreadsRunInQueueingOrderExactlyOnce) {
    constexpr int kThreads = 4, kPosts = 2000;
    std::vector<std::pair<int, int>> log;  // touched only on the event thread
    // Sized up front so that no record moves while the queue points to it; each thread fills only
    // its own row.
    std::vector<std::vector<OrderPost>> recs(kThreads, std::vector<OrderPost>(kPosts));
    unsigned int before;
    int died = 1;
    before = qln_eventmgr_activity(&died);
    EXPECT_EQ(died, 0);

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                OrderPost &r = recs[t][i];
                r = OrderPost{{nullptr,
                               [](saniiio_user_post *p) {
                                   auto *op = reinterpret_cast<OrderPost *>(p);
                                   EXPECT_TRUE(is_event_thread());
                                   op->log->emplace_back(op->thread, op->seq);
                               }},
                              t,
                              i,
                              &log};
                SANiiiOScheduleUserPost(&r.post);
            }
        });
    }
    for (auto &th : threads) th.join();
    std::vector<std::pair<int, int>> seen;
    // Queued after all threads have joined, this copy runs behind their posts, so it sees all 4 x
    // 2000 = 8000 entries without a lock.
    run_on_event_thread([&] { seen = log; });

    ASSERT_EQ(seen.size(), size_t(kThreads * kPosts));
    // Only the order within one thread is fixed; the threads may interleave freely. Consecutive
    // numbers from 0 together with the total size rule out lost and doubled posts.
    std::vector<int> next(kThreads, 0);
    for (auto [t, seq] : seen) {
        ASSERT_EQ(seq, next[t]) << "thread " << t;
        ++next[t];
    }
    EXPECT_FALSE(is_event_thread());
    // The pass counter moves when a pass ends, which may be just after the last post ran; each
    // query wakes the thread for another pass.
    unsigned int after = qln_eventmgr_activity(&died);
    for (int i = 0; i < 500 && after <= before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        after = qln_eventmgr_activity(&died);
    }
    EXPECT_GT(after, before);
}

// A source whose condition counts the passes that visit it.
std::atomic<int> g_visits{0};
int count_visit(qln_eventmgr *) {
    ++g_visits;
    return 0;
}

TEST_F(base_evt, WakeWhileBusyGivesOneMorePassAndPostsQueuedMeanwhileRunInThatPass) {
    // Static because the source stays in the ring after the body returns, while the thread still
    // makes passes until TearDown has stopped it.
    static qln_eventmgr src{};
    src = qln_eventmgr{};
    src.condition = count_visit;
    qln_add_eventmgr(&src);
    run_on_event_thread([] {});

    std::atomic<int> stage{0};
    std::atomic<int> visits_in_a{-1};
    std::atomic<bool> b_ran{false};
    struct Rec {
        saniiio_user_post post;
        std::atomic<int> *stage;
        std::atomic<int> *visits;
    } a{{nullptr,
         [](saniiio_user_post *p) {
             auto *r = reinterpret_cast<Rec *>(p);
             *r->visits = g_visits.load();
             r->stage->store(1);
             while (r->stage->load() != 2) std::this_thread::yield();
         }},
        &stage,
        &visits_in_a};
    struct BRec {
        saniiio_user_post post;
        std::atomic<bool> *ran;
    } b{{nullptr, [](saniiio_user_post *p) { reinterpret_cast<BRec *>(p)->ran->store(true); }}, &b_ran};

    // A holds the event thread inside userpost_action. The user-post source was linked before src,
    // so src is visited after A in the same pass, and the counted wakes bring another: with 5
    // visits seen in A, the count must reach at least 7.
    SANiiiOScheduleUserPost(&a.post);
    while (stage.load() != 1) std::this_thread::yield();
    SANiiiOScheduleUserPost(&b.post);  // queued while the queue is being drained
    int died;
    qln_eventmgr_activity(&died);  // one more wake while the master is busy
    stage = 2;

    // The source is visited once more in A's pass, then in the pass the counted wakes give.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (g_visits.load() < visits_in_a + 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_GE(g_visits.load(), visits_in_a + 2);
    EXPECT_TRUE(b_ran.load());
}

TEST(base_evt_wq, WakeWithoutWaiterIsCountedAndConsumed) {
    wait_queue_head wq;
    wq_wake(&wq);
    wq_wake(&wq);
    EXPECT_EQ(wq.condition, 2);
    wq_wait(&wq);
    wq_wait(&wq);
    EXPECT_EQ(wq.condition, 0);
    std::atomic<bool> woke{false};
    std::thread t([&] {
        wq_wait(&wq);
        woke = true;
    });
    // want is set under the mutex, which the waiter gives up only by blocking, so seeing it set
    // proves the thread is waiting and woke must still be false.
    for (;;) {
        std::lock_guard<std::mutex> g(wq.mutex);
        if (wq.want) break;
    }
    EXPECT_FALSE(woke.load());
    wq_wake(&wq);
    t.join();
    EXPECT_TRUE(woke.load());
    EXPECT_EQ(wq.condition, 0);
}

TEST(base_evt_stop, StopsAndStartsAgain) {
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(qln_startup_evtmgr(), 0);
        bool ran = false;
        // A plain bool is enough, as run_on_event_thread returns only after the lambda has run; it
        // also shows that the restarted thread serves posts.
        run_on_event_thread([&] { ran = true; });
        EXPECT_TRUE(ran);
        qln_shutdown_evtmgr();
        EXPECT_EQ(shutdown_req.load(), 0);
    }
}

}  // namespace
