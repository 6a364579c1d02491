/*
 * Checks the thread master, sleeps, timed waits, allocation, lists and arithmetic against a clock
 * that is moved by hand and a trace file that is read back for messages. A timing test blocks a
 * second thread in the call, waits until the clock counts it as a waiter, then advances the clock
 * to just before the expected deadline and onto it. The ring test launches the master itself once
 * the ring is full, because InitThreadMaster would empty the ring first. Ring, thread count and
 * allocation faults are process-wide, so the tests compare with a starting count or clear what
 * they armed.
 */
#include "tle_runtime.h"

#include <gtest/gtest.h>

#include <vector>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "bv_clock.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"

// Lets the allocation-failure cases run under the sanitizers too.
extern "C" const char *__asan_default_options() {
    // AddressSanitizer ends the process on an impossibly large request by default; with this
    // option malloc returns null and the failure messages can be tested.
    return "allocator_may_return_null=1";
}
extern "C" const char *__tsan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

// Reads the whole trace file anew on each call and matches a substring anywhere in it, so the
// message must have been written before the call.
bool trace_has(const std::string &text) {
    return bvtest_read_file(tlog_path()).find(text) != std::string::npos;
}

// Information messages (level 1) on for one test.
struct InfoLevel {
    InfoLevel() { set_tlog_level(1); }
    // Sets level 0, not the level found at construction, so an inner guard's end would also
    // silence an outer one.
    ~InfoLevel() { set_tlog_level(0); }
};

TEST(base_tlert, SleepsWholeSecondsFromOneSecondOn) {
    BvTestClock clock;
    // 999 ms still counts in milliseconds; 1500 and 2999 ms lose their remainder and sleep 1 s and
    // 2 s.
    struct Case {
        int ms;
        uint64_t slept_us;
    } cases[] = {{999, 999000}, {1500, 1000000}, {2999, 2000000}, {50, 50000}};
    for (const Case &c : cases) {
        std::atomic<bool> done{false};
        std::thread t([&] {
            TLE_Sleep(c.ms);
            done = true;
        });
        // The sleeper must be waiting before the clock moves, or its deadline would be counted
        // from the advanced time and the join below would hang.
        ASSERT_TRUE(clock.wait_for_waiters(1));
        clock.advance_us(c.slept_us - 1);
        EXPECT_FALSE(done.load()) << c.ms;
        clock.advance_us(1);
        t.join();
    }
}

TEST(base_tlert, BlockThrdTimeoutEndsAtItsDeadlineOrWhenSignalled) {
    BvTestClock clock;
    CONT_VAR_SEM s;
    cvsem_init(&s);
    std::atomic<int> rc{-1};
    std::thread t([&] {
        cvsem_lock(&s);
        rc = block_thrd_timeout(&s, 5);
        cvsem_unlock(&s);
    });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // One microsecond short of the 5 s deadline, so rc must still hold its starting value.
    clock.advance_us(4999999);
    EXPECT_EQ(rc.load(), -1);
    clock.advance_us(1);
    t.join();
    EXPECT_EQ(rc.load(), ETIMEDOUT);

    rc = -1;
    std::thread w([&] {
        cvsem_lock(&s);
        rc = block_thrd_timeout(&s, 120);
        cvsem_unlock(&s);
    });
    // The clock stands still from here on, so the 120 s deadline cannot end this wait and a result
    // of 0 can come from the signal alone.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    cvsem_signal(&s);
    w.join();
    EXPECT_EQ(rc.load(), 0);
    cvsem_destroy(&s);
}

std::atomic<int> g_started{0};
void *count_start(void *) {
    ++g_started;
    return nullptr;
}

// The master is started by hand here, after the ring has been filled.
TEST(base_tlert, FullRingRefusesAfterItsWaitsAndQueuesOnceTheMasterTakesOne) {
    BvTestSysroot root;
    InfoLevel info;
    // The thread master runs for the life of the process, so its clock must too.
    static BvTestClock *test_clock = new BvTestClock;
    BvTestClock &clock = *test_clock;
    tle_init_thread_ring();
    // No master runs yet, so nothing leaves the ring: the 1024 calls each find a free entry and
    // return without sleeping.
    for (int i = 0; i < TLE_THREAD_RING_SIZE; ++i)
        ASSERT_EQ(CreateTLEThread(count_start, nullptr, "t", 0), 0);
    EXPECT_EQ(tle_outstanding_thread_reqs(), TLE_THREAD_RING_SIZE);

    std::atomic<int> rc{1};
    std::thread refused([&] { rc = CreateTLEThread(count_start, nullptr, "refused_thread_name", 0); });
    // rc stays 1 while the call runs. It sleeps 100 ms after each of its tries 0 to 99 and gives
    // up on try 100, so the clock has to move 10 s in steps of 100 ms.
    while (rc.load() == 1) {
        if (clock.waiters() > 0) clock.advance_us(100000);
        std::this_thread::yield();
    }
    refused.join();
    EXPECT_EQ(rc.load(), -1);
    // The message shows all 19 characters of the name, since the cut to 15 happens only when an
    // entry is filled.
    EXPECT_TRUE(trace_has("TLE_ERROR: Cannot Create TLE Thread [refused_thread_name]"));
    EXPECT_TRUE(
        trace_has("TLE_INFO: CreateTLEThread: giOutStandingThreadReqs=1024, iRetryCount=99, Waiting"));

    rc = 1;
    std::thread queued([&] { rc = CreateTLEThread(count_start, nullptr, "late", 0); });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // Taken before the master is launched, so the master itself counts in the difference checked
    // at the end.
    int threads_before = giThrdCount;
    ASSERT_EQ(launch_thread(ThreadMaster, nullptr), 0);
    while (rc.load() == 1) {
        // Time moves only after the master has freed an entry; otherwise this loop could use up
        // the caller's 100 waits and have it refused as well.
        if (clock.waiters() > 0 && tle_outstanding_thread_reqs() < TLE_THREAD_RING_SIZE)
            clock.advance_us(100000);
        std::this_thread::yield();
    }
    queued.join();
    EXPECT_EQ(rc.load(), 0);
    while (g_started.load() < TLE_THREAD_RING_SIZE + 1) std::this_thread::yield();
    // Queuing accepts a null function. The start queued after it shows that the master went on to
    // the next entry.
    ASSERT_EQ(CreateTLEThread(nullptr, nullptr, "null", 0), 0);  // skipped by the master
    ASSERT_EQ(CreateTLEThread(count_start, nullptr, "last", 0), 0);
    while (g_started.load() < TLE_THREAD_RING_SIZE + 2) std::this_thread::yield();
    // A started thread can run before its creator counts it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // 1024 starts from the full ring, "late" and "last" make 1026 threads, and the master is one
    // more. The limit is taken from the real clock because the test clock moves only by hand.
    while (giThrdCount - threads_before < TLE_THREAD_RING_SIZE + 2 + 1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_GE(giThrdCount - threads_before, TLE_THREAD_RING_SIZE + 2 + 1);
    // Exactly 1026 runs: neither the refused start nor the null one reached count_start.
    EXPECT_EQ(g_started.load(), TLE_THREAD_RING_SIZE + 2);
}

// Emulation threads format trace text on their 64 KiB stacks.
TEST(base_tlert, EmulationThreadGetsItsStackSizeAndFormatsOnIt) {
    BvTestSysroot root;
    InfoLevel info;
    // Static because body must convert to a plain function pointer, which a lambda with captures
    // cannot do.
    static std::atomic<size_t> stack{0};
    static std::atomic<bool> done{false};
    auto body = [](void *) -> void * {
        pthread_attr_t a;
        pthread_getattr_np(pthread_self(), &a);
        size_t s = 0;
        pthread_attr_getstacksize(&a, &s);
        pthread_attr_destroy(&a);
        char buf[1024];
        for (int i = 0; i < 20; ++i) {
            snprintf(buf, sizeof buf, "%d %f %g %s", i, 3.25 * i, 1e300 / (i + 1),
                     std::string(300, 'x').c_str());
            tlog_msg(0, "TLE_INFO: %s %.3f %s", buf, 2.5 * i, std::string(1500, 'z').c_str());
        }
        // Stored before done, so the test thread, once it sees done, reads the final size.
        stack = s;
        done = true;
        return nullptr;
    };
    EXPECT_EQ(giTLEThrdStackSize.load(), 65536);
    int before = giThrdCount;
    ASSERT_EQ(CREATE_TLE_THRD(body, nullptr), 0);
    EXPECT_EQ(giThrdCount, before + 1);
    while (!done.load()) std::this_thread::yield();
    EXPECT_GE(stack.load(), 65536u);  // the setting, not the 8 MiB default (sanitizers add to it)
    EXPECT_LT(stack.load(), 8u << 20);
    EXPECT_TRUE(trace_has("Successfully created thrd"));
}

TEST(base_tlert, CountersAndArithmetic) {
    atomic_t a{};
    atomic_init(&a);
    // From 2 the first decrement leaves 1 and answers false; the second reaches 0 and answers
    // true.
    atomic_set(&a, 2);
    EXPECT_FALSE(atomic_dec_and_test(&a));
    EXPECT_TRUE(atomic_dec_and_test(&a));
    EXPECT_EQ(atomic_read(&a), 0);
    atomic_inc(&a);
    atomic_inc(&a);
    atomic_dec(&a);
    EXPECT_EQ(atomic_read(&a), 1);

    BvTestSysroot root;
    EXPECT_EQ(Div64(10, 0), 0u);
    EXPECT_TRUE(trace_has("TLE_INFO: Division by Zero"));
    // (2^64 - 1) / 2^16 is 2^48 - 1, a quotient that does not fit 32 bits.
    EXPECT_EQ(Div64(0xFFFFFFFFFFFFFFFFull, 0x10000u), 0xFFFFFFFFFFFFull);
    EXPECT_EQ(CountChar("a/b/c//", '/'), 4);
    EXPECT_EQ(CountChar("", '/'), 0);
}

TEST(base_tlert, AllocationZeroesAndReportsFailure) {
    BvTestSysroot root;
    auto *k = static_cast<unsigned char *>(tle_kmalloc(300, 0));
    auto *v = static_cast<unsigned char *>(tle_vmalloc(5000));
    ASSERT_TRUE(k && v);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(k[i], 0);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(v[i], 0);
    free(k);
    free(v);
    void *p = __get_free_pages(0, 4);
    ASSERT_NE(p, nullptr);
    // Order 4 is 4096 << 4 = 65536 bytes; writing all of them lets a sanitizer catch a shorter
    // block.
    EXPECT_GE(malloc_usable_size(p), 65536u);
    memset(p, 0xEE, 65536);
    free_pages(p, 4);

    // 2^62 bytes exceed any address space, so the allocation really fails; order 50 below asks for
    // the same size, 2^12 << 50.
    size_t huge = size_t(1) << 62;
    EXPECT_EQ(tle_kmalloc(huge, 0), nullptr);
    EXPECT_EQ(tle_vmalloc(huge), nullptr);
    EXPECT_EQ(__get_free_pages(0, 50), nullptr);
    EXPECT_TRUE(trace_has("TLE_ERROR: tle_kmalloc: Failed to allocate " + std::to_string(huge) + " bytes"));
    EXPECT_TRUE(trace_has("TLE_ERROR: tle_vmalloc: Failed to allocate"));
    EXPECT_TRUE(trace_has("TLE_ERROR: __get_free_pages: Failed to allocate"));
}

// The counted fault of tle_kmalloc: the third call fails as a real failure does, the others not.
TEST(base_tlert, CountedAllocationFaultFailsTheThirdCall) {
    BvTestSysroot root;
    // The faults outlive this test, so they are cleared on leaving it, even when an assertion ends
    // it early.
    BvFaultGuard clear([] { tle_kmalloc_faults().clear(); });
    // Two calls pass, one fails, and the rest pass again.
    tle_kmalloc_faults().arm(2, 1);
    std::vector<bool> got;
    for (int i = 0; i < 5; ++i) {
        void *p = tle_kmalloc(64, 0);
        got.push_back(p != nullptr);
        free(p);
    }
    EXPECT_EQ((std::vector<bool>{true, true, false, true, true}), got);
    EXPECT_TRUE(trace_has("TLE_ERROR: tle_kmalloc: Failed to allocate 64 bytes"));
    tle_kmalloc_faults().count_only();
    for (int i = 0; i < 3; ++i) free(tle_kmalloc(8, 0));
    // Expects 3, not 8: the five calls made before count_only are not included.
    EXPECT_EQ(3, tle_kmalloc_faults().seen());
}

struct Rec {
    // Must stay the first field: ids() below casts a LIST pointer straight to Rec.
    LIST link;
    int id;
};

TEST(base_tlert, ListsAppendAndUnlinkWithoutFreeing) {
    BvTestSysroot root;
    Rec r[4] = {{{nullptr}, 0}, {{nullptr}, 1}, {{nullptr}, 2}, {{nullptr}, 3}};
    LIST *head = nullptr;
    for (int i = 0; i < 3; ++i) ListAddToTail(&head, &r[i].link);
    auto ids = [&] {
        std::string s;
        for (LIST *p = head; p; p = p->next) s += char('0' + reinterpret_cast<Rec *>(p)->id);
        return s;
    };
    EXPECT_EQ(ids(), "012");
    ListRemove(&head, &r[3].link);  // not listed
    EXPECT_TRUE(trace_has("Cannot locate entry in list"));
    // A null record is ignored without a search.
    ListRemove(&head, nullptr);
    EXPECT_EQ(ids(), "012");
    ListRemove(&head, &r[1].link);
    EXPECT_EQ(ids(), "02");
    ListRemove(&head, &r[0].link);
    ListRemove(&head, &r[2].link);
    EXPECT_EQ(head, nullptr);
    // r[1] still points to r[2] from its earlier place in the list; were that link not cleared on
    // adding, ids() would give "12".
    ListAddToTail(&head, &r[1].link);
    EXPECT_EQ(ids(), "1");
}

}  // namespace
