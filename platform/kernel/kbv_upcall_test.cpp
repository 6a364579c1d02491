// Device nodes, the upcall protocol, timers, shutdown and the state-keeping requests.
#include <dirent.h>
#include <sys/stat.h>

#include "kbv_fixture.h"

namespace {

using kbvNodes = KbvFixture;
using kbvUpcall = KbvFixture;
using kbvModule = KbvFixture;

// The first open runs before start() and fails with ENOENT because the private root has no node
// files yet. After start(), which leaves ctl and up open, the upcall node refuses a second opener
// with EBUSY.
TEST_F(kbvNodes, OpenNeedsTheNodeFileAndOneUpcallOpener) {
    EXPECT_EQ(-1, bv_open("/dev/kbvioctl", O_RDWR));
    EXPECT_EQ(ENOENT, errno);
    start();
    EXPECT_NE(ctl, up);
    EXPECT_EQ(-1, bv_open("/dev/kbvupcall", O_RDWR));
    EXPECT_EQ(EBUSY, errno);
    // The resolved path names the same node; a second control descriptor is fine.
    int c2 = bv_open(bv_path("/dev/kbvioctl").c_str(), O_RDWR);
    ASSERT_GE(c2, 0);
    brevan_max_vdev_req mv{};
    EXPECT_EQ(0, bv_ioctl(c2, MAX_VDEV, &mv));
    EXPECT_EQ(8192, mv.max_vdev);
    EXPECT_EQ(256, mv.sd_dev_max);
    EXPECT_EQ(0, bv_close(c2));
    // A request number the upcall device does not know gets ENOTTY, the same errno libc gives
    // below for a control request on a plain file.
    EXPECT_EQ(-1, bv_ioctl(up, 0xC0040001UL, &mv));
    EXPECT_EQ(ENOTTY, errno);
    // After closing, the upcall device opens again; other files go to libc untouched.
    bv_close(up);
    up = bv_open("/dev/kbvupcall", O_RDWR);
    EXPECT_GE(up, 0);
    int plain = bv_open(root.sub("/etc/san.xml").c_str(), O_RDONLY);
    ASSERT_GE(plain, 0);
    EXPECT_EQ(-1, bv_ioctl(plain, MAX_VDEV, &mv));
    EXPECT_EQ(ENOTTY, errno);
    EXPECT_EQ(0, bv_close(plain));
}

// Three records of different sizes go through fetches with three amounts of room, which shows
// where a batch is cut and what each header holds afterwards.
TEST_F(kbvUpcall, BatchesOverflowAndOrder) {
    start();
    std::vector<uint8_t> small(10, 0xAB), big(3000, 0xCD);
    uint32_t n1 = kbv_test_queue_raw(13, small.data(), small.size());
    uint32_t n2 = kbv_test_queue_raw(13, big.data(), big.size());
    uint32_t n3 = kbv_test_queue_raw(6, nullptr, 0);
    ASSERT_TRUE(n1 && n2 && n3);
    EXPECT_LT(n1, n2);
    int err = 0;
    uint32_t needed = 0;
    // The first record alone does not fit: EOVERFLOW and its size.
    EXPECT_TRUE(fetch(16, &err, &needed).empty());
    // The refusal comes before anything is taken off the queue, so the record is still there for
    // the retry with the size reported here.
    EXPECT_EQ(EOVERFLOW, err);
    EXPECT_EQ(kbv_up_align(sizeof(vtl_upcall_args) + 10), needed);
    // A buffer of exactly that size takes the first record only; the rest come next, in order.
    auto v = fetch(needed, &err);
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(n1, v[0].hdr().reqnum);
    EXPECT_EQ(1u, v[0].hdr().num_reqs);
    EXPECT_EQ(0, memcmp(small.data(), v[0].b.data() + sizeof(vtl_upcall_args), 10));
    v = fetch(KBV_UPCALL_STANDING_BUFFER, &err);
    ASSERT_EQ(2u, v.size());
    // Records are queued with num_reqs 0, and the fetch writes the batch count into the first
    // header of the copied-out buffer. A reader must take the count from there, not from later
    // records.
    EXPECT_EQ(2u, v[0].hdr().num_reqs);
    EXPECT_EQ(0u, v[1].hdr().num_reqs);
    EXPECT_EQ(n2, v[0].hdr().reqnum);
    EXPECT_EQ(6u, v[1].type());
    // Record sizes are rounded up to 8, so stepping by hdr().size keeps each following header
    // aligned.
    for (auto &r : v) EXPECT_EQ(0u, r.hdr().size % 8);
    EXPECT_EQ(0u, kbv_test_counters().queued_bytes);
}

TEST_F(kbvUpcall, IdleFetchAnswersEagainOnTheClock) {
    BvTestClock clock;
    start();
    std::thread t([&] {
        int err = 0;
        EXPECT_TRUE(fetch(KBV_UPCALL_STANDING_BUFFER, &err).empty());
        EXPECT_EQ(EAGAIN, err);
    });
    // The fetch turns its wait into an absolute deadline when it starts. Advancing the clock
    // before the thread is waiting would push that deadline out, and the join below could hang.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // The wait is 1000 ms: 999 ms leave the fetch asleep, and the last 1 ms reaches the deadline.
    clock.advance_us(999 * 1000);
    EXPECT_TRUE(clock.wait_for_waiters(1));  // still waiting
    clock.advance_us(1000);
    t.join();
    finish();
}

TEST_F(kbvUpcall, AnswersNeedAWaitingRecord) {
    start();
    uint32_t n = kbv_test_queue_raw(4, "xxxx", 4, true);
    uint32_t plain = kbv_test_queue_raw(5, "yyyy", 4);
    ASSERT_EQ(2u, fetch().size());
    // The wrong size, 16 instead of 12, is refused before the reqnum is looked up, so the waiting
    // entry survives and the proper answer below still finds it.
    EXPECT_EQ(-EINVAL, answer(n, 3, 16));
    // This record was fetched like the other but was queued without wants_answer, so no entry
    // waits under its reqnum.
    EXPECT_EQ(-ENOENT, answer(plain, 3));
    EXPECT_EQ(0, answer(n, 42));
    int32_t got = 0;
    ASSERT_TRUE(kbv_test_answer(n, &got));
    EXPECT_EQ(42, got);
    EXPECT_EQ(-ENOENT, answer(n, 42));  // answered once
}

TEST_F(kbvUpcall, ShutdownEndsTheStream) {
    start();
    brevan_proc_req pr;
    memset(&pr, 0, sizeof pr);
    // This entry exists so that its removal by the shutdown can be checked further down.
    pr.vdev = 7;
    ASSERT_EQ(0, io(BREVAN_BUILD_PROC, &pr));
    kbv_test_queue_raw(13, "a", 1);
    int zero = 0;
    brevan_max_vdev_req mv{};
    ASSERT_EQ(0, io(KBV_SHUTDOWN, &zero));
    EXPECT_EQ(-ESHUTDOWN, io(MAX_VDEV, &mv));
    auto v = fetch();
    ASSERT_EQ(1u, v.size());  // the shutdown record comes alone, after every earlier one
    EXPECT_EQ(13u, v[0].type());
    v = fetch();
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(UP_SHUTDOWN, v[0].type());
    int err = 0;
    // Once the shutdown record has been fetched, a fetch returns at once instead of waiting out
    // its deadline, so no clock has to be moved here.
    EXPECT_TRUE(fetch(KBV_UPCALL_STANDING_BUFFER, &err).empty());
    EXPECT_EQ(ESHUTDOWN, err);
    struct stat st;
    EXPECT_NE(0, stat(root.sub("/proc/brevan/7").c_str(), &st));
    // Once every descriptor is closed, the next open loads the module afresh.
    bv_close(up);
    bv_close(ctl);
    ctl = bv_open("/dev/kbvioctl", O_RDWR);
    up = bv_open("/dev/kbvupcall", O_RDWR);
    ASSERT_GE(ctl, 0);
    EXPECT_EQ(0, io(MAX_VDEV, &mv));
}

TEST_F(kbvUpcall, TimerFiresOnceAndADeletedOneNever) {
    BvTestClock clock;
    start();
    int usr_a = 0, usr_b = 0;
    // Timeouts count in half seconds: 4 means 2,000,000 us, so the steps below stop 1 us short and
    // then land exactly on it.
    brevan_add_timer_req a{nullptr, &usr_a, 4}, b{nullptr, &usr_b, 4};
    ASSERT_EQ(0, io(BREVAN_INIT_ADD_TIMER, &a));
    ASSERT_EQ(0, io(BREVAN_INIT_ADD_TIMER, &b));
    EXPECT_TRUE(kbv_is_kernel_address(a.handle));
    EXPECT_NE(a.handle, b.handle);
    brevan_del_timer_req del{b.handle, 0};
    ASSERT_EQ(0, io(BREVAN_DEL_TIMER, &del));
    EXPECT_EQ(1, del.status);
    EXPECT_EQ(-EINVAL, io(BREVAN_DEL_TIMER, &del));  // the handle is gone
    kbv_test_clock_step(clock, 4 * 500 * 1000 - 1);
    EXPECT_EQ(0u, kbv_test_counters().queued_records);
    kbv_test_clock_step(clock, 1);
    auto v = fetch();
    // Both timers had the same timeout, so a single record also proves that the deleted one did
    // not fire.
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(UP_TIMER, v[0].type());
    EXPECT_EQ(&usr_a, v[0].body<S_EXPIRED_TIMEOUT>().usr_timer);
    kbv_test_clock_step(clock, 10 * 1000 * 1000);
    EXPECT_EQ(0u, kbv_test_counters().queued_records);  // one expiry per arming

    // Re-arming a fired timer runs it again; deleting it while its expiry is unfetched withdraws it.
    brevan_mod_timer_req mod{a.handle, 2};
    ASSERT_EQ(0, io(BREVAN_MOD_TIMER, &mod));
    kbv_test_clock_step(clock, 1000 * 1000);
    EXPECT_EQ(1u, kbv_test_counters().queued_records);
    brevan_del_timer_req da{a.handle, 0};
    ASSERT_EQ(0, io(BREVAN_DEL_TIMER, &da));
    // Status is 1 here too, although the timer has already fired: its record was still queued and
    // could be taken back.
    EXPECT_EQ(1, da.status);
    EXPECT_EQ(0u, kbv_test_counters().queued_records);
    // Arming holds queue room for the expiry. Both the queued record and that reservation must be
    // gone, or repeated arming and deleting would eat up the bound.
    EXPECT_EQ(0u, kbv_test_counters().reserved_bytes);
    finish();
}

TEST_F(kbvModule, ProcEntriesTablesAndSettings) {
    // Written before start() so that loading the module has a stale entry to remove.
    bvtest_write_file(root.sub("/proc/brevan/99"), "left by a dead process\n");
    start();
    struct stat st;
    EXPECT_NE(0, stat(root.sub("/proc/brevan/99").c_str(), &st));
    brevan_proc_req pr;
    memset(&pr, 0, sizeof pr);
    pr.vdev = 12;
    ASSERT_EQ(0, io(BREVAN_BUILD_PROC, &pr));
    EXPECT_EQ(0, stat(root.sub("/proc/brevan/12").c_str(), &st));
    EXPECT_TRUE(kbv_is_kernel_address(pr.proc_dir.entry));
    EXPECT_STREQ("12", pr.proc_dir.name);
    EXPECT_EQ(-EEXIST, io(BREVAN_BUILD_PROC, &pr));
    ASSERT_EQ(0, io(BREVAN_REMOVE_PROC, &pr));
    EXPECT_NE(0, stat(root.sub("/proc/brevan/12").c_str(), &st));
    EXPECT_EQ(-ENOENT, io(BREVAN_REMOVE_PROC, &pr));

    // h2 repeats the last two values of h1 under another first value and is refused. h3 changes
    // the last value and is accepted, so the refused attempt left nothing behind for 6.
    S_HOSTED_ASSIGN h1{5, 3, 0}, h2{6, 3, 0}, h3{6, 3, 1};
    ASSERT_EQ(0, io(KBV_HOSTED_ASSIGN, &h1));
    EXPECT_EQ(-EEXIST, io(KBV_HOSTED_ASSIGN, &h2));
    ASSERT_EQ(0, io(KBV_HOSTED_ASSIGN, &h3));
    brevan_max_vdev_req mv{};
    ASSERT_EQ(0, io(MAX_VDEV, &mv));
    EXPECT_EQ(2, mv.sd_nr_dev);
    S_HOSTED_UNASSIGN u{5};
    EXPECT_EQ(0, io(KBV_HOSTED_UNASSIGN, &u));
    EXPECT_EQ(-ENOENT, io(KBV_HOSTED_UNASSIGN, &u));

    int state = 3;
    ASSERT_EQ(0, io(SET_FAILOVER_CMD, &state));
    EXPECT_EQ(3, kbv_test_failover_state());
    // Preset to -1 so that the 0 expected below must have been written by the request.
    S_WEN_KERN_NUM_CARDS cards{-1};
    ASSERT_EQ(0, io(KBV_WEN_KERN_NUM_CARDS, &cards));
    EXPECT_EQ(0, cards.iWenNumCards);
    ASSERT_TRUE(kbv_test_set("compression_cards", "3"));
    ASSERT_EQ(0, io(KBV_WEN_KERN_NUM_CARDS, &cards));
    EXPECT_EQ(3, cards.iWenNumCards);
    EXPECT_FALSE(kbv_test_set("compression_cards", "lots"));
    EXPECT_FALSE(kbv_test_set("no_such_setting", "1"));
    int zero = 0;
    EXPECT_EQ(0, io(KBV_SCSI_INFO_DUMP, &zero));
}

TEST_F(kbvModule, QueueBoundRefusesWithEagain) {
    start();
    ASSERT_TRUE(kbv_test_set("queue_bytes", std::to_string(1 << 20)));
    int usr = 0;
    brevan_add_timer_req t{nullptr, &usr, 1};
    // Header and body together make 1,048,576 bytes. The queue refuses a record when the total
    // would exceed the limit, so one that exactly reaches it is still accepted.
    std::vector<uint8_t> fill((1 << 20) - sizeof(vtl_upcall_args), 0);  // exactly the bound
    ASSERT_NE(0u, kbv_test_queue_raw(13, fill.data(), fill.size()));
    // Arming a timer reserves room for its expiry record up front, so a full queue refuses the
    // request now rather than losing the expiry later.
    EXPECT_EQ(-EAGAIN, io(BREVAN_INIT_ADD_TIMER, &t));
    EXPECT_EQ(0u, kbv_test_queue_raw(13, fill.data(), 100));
    // The room must exceed the 1 MiB record, or the fetch would report EOVERFLOW and leave the
    // queue full. Taking the record frees its bytes, and the same timer request then succeeds.
    fetch(2 << 20);
    EXPECT_EQ(0, io(BREVAN_INIT_ADD_TIMER, &t));
}

// The node file is present, so the open gets past the ENOENT case and fails with EINVAL on the SAN
// description instead.
TEST_F(kbvModule, BadDescriptionKeepsTheModuleOut) {
    bvtest_write_file(root.sub("/etc/san.xml"), "<san><disk name='x'/></san>");
    bvtest_write_file(root.sub("/dev/kbvioctl"), "");
    EXPECT_EQ(-1, bv_open("/dev/kbvioctl", O_RDWR));
    EXPECT_EQ(EINVAL, errno);
}

}  // namespace
