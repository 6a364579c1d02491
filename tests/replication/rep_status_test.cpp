// The replica status cache and its calls end to end: the server pieces in process on the kernel
// stand-in (event thread, upcall receiver, devices with their control areas, the management codes, the
// request engine) and the fake management daemon with its replication table in another process. The
// status block is read and written in the backing file by an independent script (repstatus_check.py).
// Also the replication kernel timers on the stand-in's 5 ms tick.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockdev.h"
#include "brevan_mgt_records.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "evtmgr.h"
#include "ipc_testkit.h"
#include "kbv_test.h"
#include "kbv_testroot.h"
#include "mgt_ioctl.h"
#include "mgt_recbuild.h"
#include "mgt_vdev.h"
#include "rep_status.h"
#include "vdev_teardown.h"
#include "vdev_umap.h"
#include "zavivuipc.h"
#include "zv_kernel_testutil.h"
#include "rep_testdata.h"
#include "bvtest_sweep.h"

namespace {

constexpr uint32_t kCtlStart = 1200000;  // the control segment on d0, blocks
constexpr uint32_t kStatusBlock = 4;     // byte 2048 of the control area in 512-byte blocks
constexpr int kRealWaitMs = 20000;       // bound of the real-time polls

// Writes of the status block (event thread only): counted and, while held, kept back. The change
// maps' own writes (a new replica's maps are initialised) pass.
struct control_gate {
    int writes = 0;
    bool hold = false;
    struct op {
        brevan_blockdev *dev;
        uint32_t start, count;
        brevan_bufferdesc *bd;
        brevan_post_fn post;
        void *param;
    };
    std::vector<op> kept;
} g_gate;

int gated_control_io(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, brevan_bufferdesc *bd,
                     brevan_post_fn post, void *param) {
    if (code == BV_OP_WRITE_THROUGH && start == kStatusBlock) {
        ++g_gate.writes;
        if (g_gate.hold) {
            g_gate.kept.push_back({dev, start, count, bd, post, param});
            return 0;
        }
    }
    return rdev_io(dev, code, start, count, bd, post, param);
}

// The end of one status call as its post saw it.
struct call_result {
    std::mutex m;
    bool done = false;
    int retcode = 0;
    int32_t state = 0;
    uint32_t tv_sec = 0, tv_usec = 0;
    static void post(replica_status *rs) {
        auto *r = static_cast<call_result *>(rs->param);
        std::lock_guard<std::mutex> g(r->m);
        r->retcode = rs->retcode;
        r->state = rs->state;
        r->tv_sec = rs->tv_sec;
        r->tv_usec = rs->tv_usec;
        r->done = true;
    }
    bool wait() {
        return bvtest_eventually(
            [&] {
                std::lock_guard<std::mutex> g(m);
                return done;
            },
            kRealWaitMs);
    }
};

struct cache_view {
    uint32_t valid, state, tv_sec, tv_usec, delta, deltaSent, mode, startTime, upcalls;
};

// Fired kernel timers: how often, and on which thread.
struct fired {
    std::atomic<int> n{0};
    std::mutex m;
    std::string thread;
    static void fn(unsigned long data) {
        auto *f = reinterpret_cast<fired *>(data);
        {
            std::lock_guard<std::mutex> g(f->m);
            f->thread = tlog_thread_name();
        }
        ++f->n;
    }
    std::string where() {
        std::lock_guard<std::mutex> g(m);
        return thread;
    }
};

bool has(const std::string &s, const std::string &sub) {
    return s.find(sub) != std::string::npos;
}

class rep_status : public ::testing::Test {
  protected:
    BvTestSysroot root_;
    std::unique_ptr<BvTestClock> clock_;  // outlives the threads that may wait on it
    std::unique_ptr<FakeMgtd> mgtd_;
    brevan_vDevice *v_ = nullptr;
    int markers_ = 0;

    void SetUp() override {
        kbv_test_reset();
        tlog_reopen();
        set_tlog_level(2);
        ASSERT_TRUE(kbv_test_lay_out(root_, san_of("5")));
        ASSERT_TRUE(zv_test_start_on_kernel());
        umap_install_hooks();
        ASSERT_EQ(0, init_zavivuipc());
        start_mgtd();
        ASSERT_EQ(0,
                  call(2, mgt_add_vdev_rec(1, 1, 1u << 16, kGuid1, kInq, {{kDisk, 0, (1u << 16) - 1}})));
        ioctl_umap_info u{};
        u.vdev_id = 1;
        memcpy(u.rdevUmap.pdev_guid, kDisk, 16);
        u.rdevUmap.startblk = kCtlStart;
        u.rdevUmap.endblk = kCtlStart + 4095;
        ASSERT_EQ(0, call(19, bvtest_bytes_of(u)));
        v_ = get_vdev(1);
        run_on_event_thread([this] {
            g_gate = control_gate{};
            v_->control_dev->dev.user_io_func = gated_control_io;
        });
    }
    void TearDown() override {
        run_on_event_thread([] { release_kept(); });
        EXPECT_EQ(0, rep_upcall_cmdsout.load()) << "every status call ended";
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        deinit_zavivuipc();
        mgtd_.reset();
        zv_test_stop_closing_upcall();
        set_tlog_level(0);
    }

    // The fake (again) on the same replication table, with these rules.
    void start_mgtd(const std::vector<std::string> &rules = {}) {
        mgtd_.reset();
        mgtd_ = std::make_unique<FakeMgtd>(root_.sub("/tmp/mgtd.log"), rules,
                                           std::vector<std::string>{"--rep-table", table_path()});
        ASSERT_TRUE(mgtd_->started());
    }
    std::string table_path() { return root_.sub("/tmp/rep.table"); }
    std::string table() { return bvtest_read_file(table_path()); }
    std::string log() { return mgtd_->log(); }
    // A line through the management FIFO, waited for in the fake's log: every line sent before it
    // has been logged too.
    void sync_log() {
        std::string m = "marker " + std::to_string(++markers_);
        zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MGTPIPE, 0, m.c_str(), int(m.size() + 1), nullptr, nullptr, 0,
                                  30);
        EXPECT_TRUE(mgtd_->wait_log(m));
    }

    int call(int code, std::vector<uint8_t> rec) { return ioctl_callback(code, rec.data(), int(rec.size())); }
    int code20(int id, int initialize) {
        return call(20, bvtest_bytes_of(ioctl_resource_to_replica{id, initialize}));
    }
    std::string block() {
        int rc = -1;
        std::string out =
            bvtest_run("python3 " + bvtest_source_dir() + "/tests/replication/repstatus_check.py read " +
                           root_.sub("/var/san/d0.img") + " " + std::to_string(kCtlStart),
                       &rc);
        EXPECT_EQ(0, rc) << out;
        return out;
    }
    void write_block(const std::string &args) {
        int rc = -1;
        std::string out = bvtest_run(
            "python3 " + bvtest_source_dir() + "/tests/replication/repstatus_check.py " + args, &rc);
        EXPECT_EQ(0, rc) << out;
    }
    std::string where() { return root_.sub("/var/san/d0.img") + " " + std::to_string(kCtlStart); }
    std::string trace() { return bvtest_read_file(tlog_path()); }

    cache_view cache() {
        cache_view c{};
        run_on_event_thread([&] {
            c = {v_->cached_valid,   v_->cached_state,     v_->cached_tv_sec,
                 v_->cached_tv_usec, v_->cached_delta,     v_->cached_deltaSent,
                 v_->cached_mode,    v_->cached_startTime, v_->rep_upcalls};
        });
        return c;
    }
    void invalidate() {
        run_on_event_thread([this] { v_->cached_valid = 0; });
    }
    int writes() {
        int n = 0;
        run_on_event_thread([&] { n = g_gate.writes; });
        return n;
    }
    size_t kept() {
        size_t n = 0;
        run_on_event_thread([&] { n = g_gate.kept.size(); });
        return n;
    }
    static void release_kept() {
        std::vector<control_gate::op> k = std::move(g_gate.kept);
        g_gate.kept.clear();
        g_gate.hold = false;
        for (const control_gate::op &o : k)
            rdev_io(o.dev, BV_OP_WRITE_THROUGH, o.start, o.count, o.bd, o.post, o.param);
    }

    // A get or a set (mask, state) of device id from this thread; the call posts itself.
    replica_status *make(call_result *r, uint32_t id = 1) {
        return replica_status_new(id, call_result::post, r);
    }
    void get(call_result *r, uint32_t id = 1) { getstat_upcall(make(r, id)); }
    void set(call_result *r, uint32_t mask, int32_t state, uint32_t id = 1) {
        replica_status *rs = make(r, id);
        rs->setbits = mask;
        rs->state = state;
        setstat_upcall(rs);
    }
    // Runs fn on a thread of its own while the test clock (installed once, kept to the end of the
    // test) moves on a second at a time, until it ends.
    template <class F>
    void with_clock_running(F fn) {
        if (!clock_) clock_ = std::make_unique<BvTestClock>();
        std::atomic<bool> over{false};
        std::thread t([&] {
            fn();
            over = true;
        });
        for (int i = 0; i < 2000 && !over; ++i) {
            clock_->advance_sec(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        t.join();
    }
};

}  // namespace

TEST_F(rep_status, NewReplicaGetsStateMinusOneInItsBlockAndAtTheManagementSide) {
    EXPECT_EQ(0, code20(1, 1));
    EXPECT_EQ(1, v_->isReplica);
    sync_log();
    EXPECT_EQ(1, count_of(log(), "rep_get_status ")) << log();
    // The set sends every field from the now valid cache: mask 0x1F, state -1, all else zero.
    EXPECT_EQ(1, count_of(log(), "rep_set_status ")) << log();
    EXPECT_TRUE(has(log(), " 1 31 -1 0 0 0 0 0 0\n")) << log();
    EXPECT_TRUE(has(trace(), "setstat_upcall, vdev 1 setbits 0xf"));
    EXPECT_EQ("1 -1 0 0 0 0 0 0\n", table());
    EXPECT_EQ("{\"order\": \"little\", \"state\": -1, \"tv_sec\": 0, \"tv_usec\": 0, \"rest_zero\": true}\n",
              block());
    EXPECT_EQ(1, writes());
    cache_view c = cache();
    EXPECT_EQ(1u, c.valid);
    EXPECT_EQ(uint32_t(-1), c.state);
    EXPECT_EQ(0u, c.tv_sec + c.tv_usec + c.delta + c.deltaSent + c.mode + c.startTime);
    EXPECT_EQ(0u, c.upcalls);
    EXPECT_EQ(-19, code20(9, 1));
}

TEST_F(rep_status, ExistingReplicaLoadsItsBlockInEitherOrderWithoutWritingIt) {
    const struct {
        const char *write;
        const char *found;
        const char *order;
    } cases[] = {
        {"write-msb", "found MSB version", "big"},
        // The same block little-endian: signature 0x85F0105F, state 1, 1700000100, 5.
        {"write-raw", "found LSB version", "little"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.found);
        if (strcmp(c.write, "write-msb") == 0)
            write_block("write-msb " + where() + " 1 1700000100 5");
        else
            write_block("write-raw " + where() + " 5f10f0850100000064f1536505000000");
        tlog_reopen();
        const int before = writes();
        EXPECT_EQ(0, code20(1, 0));
        EXPECT_TRUE(has(trace(), c.found));
        EXPECT_TRUE(has(trace(), "setstat_upcall, vdev 1 setbits 0x7")) << "state, time stamp, delta";
        EXPECT_EQ(before, writes()) << "no disk write";
        EXPECT_EQ(std::string("{\"order\": \"") + c.order +
                      "\", \"state\": 1, \"tv_sec\": 1700000100, \"tv_usec\": 5, \"rest_zero\": true}\n",
                  block());
        sync_log();
        EXPECT_TRUE(has(log(), " 1 31 1 1700000100 5 0 0 0 0\n")) << log();
        EXPECT_EQ("1 1 0 0 0 0 1700000100 5\n", table());
        cache_view v = cache();
        EXPECT_EQ(1u, v.valid);
        EXPECT_EQ(1u, v.state);
        EXPECT_EQ(1700000100u, v.tv_sec);
        EXPECT_EQ(5u, v.tv_usec);
    }
}

TEST_F(rep_status, WithoutABlockTheManagementSidesValuesStay) {
    bvtest_write_file(table_path(), "1 1 40 20 1 1699999000 1700000000 7\n");
    start_mgtd();
    EXPECT_EQ(0, code20(1, 0));
    EXPECT_TRUE(has(trace(), "replica status not found on vdev 1, using DXML"));
    sync_log();
    EXPECT_EQ(0, count_of(log(), "rep_set_status ")) << log();
    cache_view c = cache();
    EXPECT_EQ(1u, c.valid);
    EXPECT_EQ(1u, c.state);
    EXPECT_EQ(1700000000u, c.tv_sec);
    EXPECT_EQ(7u, c.tv_usec);
    EXPECT_EQ(40u, c.delta);
    EXPECT_EQ(20u, c.deltaSent);
    EXPECT_EQ(1u, c.mode);
    EXPECT_EQ(1699999000u, c.startTime);
    EXPECT_EQ("{\"order\": \"none\"}\n", block());
}

TEST_F(rep_status, GetFromAValidCacheNeverReachesTheManagementSide) {
    ASSERT_EQ(0, code20(1, 1));
    call_result r;
    get(&r);
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(0, r.retcode);
    EXPECT_EQ(-1, r.state);
    sync_log();
    EXPECT_EQ(1, count_of(log(), "rep_get_status ")) << "only code 20's get went out";
}

TEST_F(rep_status, BadManagementAnswersFailTheCallAndInvalidateTheCache) {
    const std::string state5 =
        "bytes 00000000 01000000 05000000 00000000 00000000 00000000 00000000 00000000 00000000";
    const struct {
        std::string rule;
        bool is_get;
        int rc;
    } cases[] = {
        {"rep_get_status none", true, -110},
        {"rep_get_status bytes " + std::string(64, '0'), true, -22},  // 32 bytes
        {"rep_get_status " + state5, true, -32},
        {"rep_set_status none", false, -110},
        {"rep_set_status bytes 0000000000000000", false, -22},  // 8 bytes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rule);
        start_mgtd();
        ASSERT_EQ(0, code20(1, 1));
        ASSERT_EQ(1u, cache().valid);
        start_mgtd({c.rule});
        tlog_reopen();
        const std::string why =
            "replica_status_done, retcode " + std::to_string(c.rc) + ", invalidating cache for vdev 1";
        if (c.is_get) {
            // Code 20 asks the management side first; its failure answers -22.
            int rc = 0;
            if (c.rc == -110)
                with_clock_running([&] { rc = code20(1, 0); });
            else
                rc = code20(1, 0);
            EXPECT_EQ(-22, rc);
            EXPECT_TRUE(
                has(trace(), "brevan_get_replica_status, cannot get replica_status for replica 1, error " +
                                 std::to_string(c.rc)));
        } else {
            call_result r;
            if (c.rc == -110)
                with_clock_running([&] {
                    set(&r, REP_SET_STATE, 1);
                    r.wait();
                });
            else
                set(&r, REP_SET_STATE, 1);
            ASSERT_TRUE(r.wait());
            EXPECT_EQ(c.rc, r.retcode);
        }
        EXPECT_TRUE(has(trace(), why));
        EXPECT_EQ(0u, cache().valid);
    }
}

TEST_F(rep_status, SetOfTheStateWritesTheBlockBeforeTheManagementLine) {
    ASSERT_EQ(0, code20(1, 1));
    sync_log();
    run_on_event_thread([] { g_gate.hold = true; });
    call_result r;
    set(&r, REP_SET_STATE, 1);
    ASSERT_TRUE(bvtest_eventually([&] { return kept() == 1; }, kRealWaitMs));
    sync_log();
    EXPECT_EQ(1, count_of(log(), "rep_set_status ")) << "nothing sent while the block is being written";
    run_on_event_thread([] { release_kept(); });
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(0, r.retcode);
    EXPECT_TRUE(has(trace(), "setstat_upcall, we have set status on disk for vdev 1"));
    sync_log();
    EXPECT_TRUE(has(log(), " 1 31 1 0 0 0 0 0 0\n")) << log();
    EXPECT_EQ("{\"order\": \"little\", \"state\": 1, \"tv_sec\": 0, \"tv_usec\": 0, \"rest_zero\": true}\n",
              block());
    // A write that fails answers -5 and invalidates the cache.
    san_fault f{};
    f.kind = SAN_F_MEDIUM_ERROR;
    f.unit = 0;
    f.path = -1;
    f.lba_first = kCtlStart + kStatusBlock;
    f.lba_last = kCtlStart + kStatusBlock;
    int fault = kbv_test_fault(f);
    ASSERT_GE(fault, 0);
    call_result bad;
    set(&bad, REP_SET_TIME, 0);
    ASSERT_TRUE(bad.wait());
    kbv_test_fault_clear(fault);
    EXPECT_EQ(-5, bad.retcode);
    EXPECT_TRUE(has(trace(), "write_repstatus_post, error "));
    EXPECT_EQ(0u, cache().valid);
    // A restarted fake keeps its table: the state comes back from the management side.
    start_mgtd();
    call_result again;
    get(&again);
    ASSERT_TRUE(again.wait());
    EXPECT_EQ(0, again.retcode);
    EXPECT_EQ(1, again.state);
    EXPECT_EQ(1u, cache().valid);
}

TEST_F(rep_status, StoredStateThreeIsAnsweredAsNotValid) {
    bvtest_write_file(table_path(), "1 3 0 0 0 0 1700000000 0\n");
    start_mgtd();
    call_result r;
    get(&r);
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(0, r.retcode);
    EXPECT_EQ(0, r.state);
    EXPECT_EQ(1700000000u, r.tv_sec);
    cache_view c = cache();
    EXPECT_EQ(1u, c.valid);
    EXPECT_EQ(0u, c.state);
}

TEST_F(rep_status, CallsForAMissingDeviceOrFromTheEventThread) {
    call_result r;
    set(&r, REP_SET_STATE, 1, 9);
    ASSERT_TRUE(r.wait());
    EXPECT_EQ(-19, r.retcode);
    EXPECT_TRUE(has(trace(), "setstat_upcall, vdev 9 has disappeared, return -ENODEV"));
    int rc = 0;
    run_on_event_thread([&] { rc = brevan_get_replica_status(1, 1); });
    EXPECT_EQ(-22, rc);
    EXPECT_TRUE(has(trace(), "brevan_get_replica_status, called on the event thread"));
    // A device without a control area cannot keep its status block.
    ASSERT_EQ(
        0, call(2, mgt_add_vdev_rec(2, 1, 1u << 16, kGuid1, kInq, {{kDisk, 1u << 16, (2u << 16) - 1}})));
    EXPECT_EQ(-5, brevan_get_replica_status(2, 1));
}

TEST_F(rep_status, KernelTimersRunOnTheUpcallThreadAfter120Ticks) {
    clock_ = std::make_unique<BvTestClock>();
    fired fa, fb, fc, fm;
    rep_ktimer a{}, b{}, c{}, m{};
    // The transport time-out is kept in the record only: the kernel's timer still runs 120 ticks.
    replication_timeout_val = 5000;
    ASSERT_EQ(0, rep_timer_add(&a, fired::fn, reinterpret_cast<unsigned long>(&fa)));
    replication_timeout_val = 60000;
    EXPECT_EQ(5000u, a.timer.expires);
    ASSERT_EQ(0, rep_timer_add(&b, fired::fn, reinterpret_cast<unsigned long>(&fb)));
    ASSERT_EQ(0, rep_timer_add(&c, fired::fn, reinterpret_cast<unsigned long>(&fc)));
    EXPECT_EQ(3, kbv_test_counters().timers);
    kbv_test_clock_step(*clock_, 300000);  // 60 ticks of 5 ms
    EXPECT_EQ(0, rep_timer_mod(&b)) << "b now due at 900 ms";
    EXPECT_EQ(1, rep_timer_del(&c)) << "c was pending: cancelled";
    kbv_test_clock_step(*clock_, 299000);
    EXPECT_EQ(2, kbv_test_counters().timers) << "at 599 ms a and b are still pending";
    kbv_test_clock_step(*clock_, 1000);
    ASSERT_TRUE(bvtest_eventually([&] { return fa.n == 1; }, kRealWaitMs)) << "a at 600 ms";
    EXPECT_EQ("upcalld", fa.where());
    EXPECT_EQ(0, fb.n.load());
    kbv_test_clock_step(*clock_, 299000);
    EXPECT_EQ(1, kbv_test_counters().timers) << "at 899 ms b is still pending";
    kbv_test_clock_step(*clock_, 1000);
    ASSERT_TRUE(bvtest_eventually([&] { return fb.n == 1; }, kRealWaitMs)) << "b at 900 ms";
    EXPECT_EQ("upcalld", fb.where());
    // A marker armed after c's time has come and gone: once it ran, c would have run before it.
    ASSERT_EQ(0, rep_timer_add(&m, fired::fn, reinterpret_cast<unsigned long>(&fm)));
    kbv_test_clock_step(*clock_, 600000);
    ASSERT_TRUE(bvtest_eventually([&] { return fm.n == 1; }, kRealWaitMs));
    EXPECT_EQ(0, fc.n.load()) << "a deleted timer never runs";
    EXPECT_EQ(1, fa.n.load()) << "one expiry per arming";
    for (rep_ktimer *t : {&a, &b, &m}) EXPECT_EQ(0, rep_timer_del(t)) << "fired: nothing was pending";
    EXPECT_EQ(0, rep_timer_del(&c)) << "unarmed";
    EXPECT_EQ(0, kbv_test_counters().timers);
    // A timer the kernel does not know: the failures are traced.
    rep_ktimer gone{};
    gone.handle = &gone;
    EXPECT_EQ(-22, rep_timer_mod(&gone));
    EXPECT_EQ(-22, rep_timer_del(&gone));
    EXPECT_EQ(nullptr, gone.handle);
    EXPECT_TRUE(has(trace(), "BREVAN_MOD_TIMER failed iRet=-22. Err=Invalid argument, Timer not modified"));
    EXPECT_TRUE(has(trace(), "BREVAN_DEL_TIMER failed iRet=-22. Err=Invalid argument, Timer not deleted"));
}

// The run's end and its log record are not awaited: they reach the management side as its lines.
TEST_F(rep_status, DoneAndLogRecordsReachTheManagementSide) {
    EXPECT_EQ(0, rep_send_done(0, REP_MODE_NORMAL, 1));
    EXPECT_EQ(0, rep_send_done(-110, REP_MODE_NORMAL, 1));
    EXPECT_EQ(0, rep_send_done(0, REP_MODE_RESCAN, 1)) << "only a normal run's end is passed on";
    EXPECT_EQ(0, rep_send_log(1, 2048, 3, 1700000000));
    // The replication program's records are taken in order, on a thread of their own: once the
    // last one is logged, so are the others.
    ASSERT_TRUE(mgtd_->wait_log("log_rep_set_status 1 17021 0 2048 3 1700000000 \n")) << log();
    EXPECT_TRUE(has(log(), "replica_fin 1 0\n")) << log();
    EXPECT_TRUE(has(log(), "replica_fin 1 -110\n")) << log();
    EXPECT_EQ(2, count_of(log(), "replica_fin ")) << log();
}

// Fault sweep of the status block: three sets of the state (0 to 1, 0, 1: the states a get accepts
// back from the management side), the k-th block write failed. The failed
// set answers an error; the block holds the state before it or after it (repstatus_check.py); the
// cache loaded again from the block (as after a restart) agrees with it; the next set succeeds.
TEST_F(rep_status, SweepOfTheStatusBlockWrite) {
    ASSERT_EQ(0, code20(1, 1));
    sync_log();
    auto fault_of = [](int skip, bool counting) {
        san_fault f{};
        f.kind = SAN_F_MEDIUM_ERROR;
        f.unit = 0;
        f.path = -1;
        f.lba_first = f.lba_last = kCtlStart + kStatusBlock;
        f.skip = skip;
        f.count = 1;
        f.counting = counting;
        return f;
    };
    auto state_of_block = [&] {
        std::string b = block();
        EXPECT_TRUE(has(b, "\"order\": \"little\"") && has(b, "\"rest_zero\": true")) << b;
        size_t at = b.find("\"state\": ");
        return at == std::string::npos ? -100 : atoi(b.c_str() + at + 9);
    };
    // From state 0, loaded as an existing replica's block; then the states of kStates set in turn.
    static const int32_t kStates[] = {0, 1, 0, 1};
    auto start = [&] {
        write_block("write-raw " + where() + " 5f10f085000000000000000000000000");
        invalidate();
        ASSERT_EQ(0, code20(1, 0));
        ASSERT_EQ(0u, cache().state);
    };
    auto scenario = [&](int *failed_at) {
        *failed_at = 0;
        for (int s = 1; s <= 3; ++s) {
            call_result r;
            set(&r, REP_SET_STATE, kStates[s]);
            EXPECT_TRUE(r.wait());
            if (r.retcode != 0) {
                *failed_at = s;
                return r.retcode;
            }
        }
        return 0;
    };
    start();
    int id = kbv_test_fault(fault_of(0, true));
    int failed_at = 0;
    ASSERT_EQ(0, scenario(&failed_at));
    const int n = san_fault_seen(kbv_test_san(), id);
    kbv_test_fault_clear(id);
    EXPECT_EQ(3, n);
    printf("replica status: write N=%d\n", n);
    for (int k : bvtest_sweep_ks("write", n)) {
        std::string name = bvtest_sweep_name("replica status", "write", k);
        start();
        id = kbv_test_fault(fault_of(k - 1, false));
        int rc = scenario(&failed_at);
        kbv_test_fault_clear(id);
        EXPECT_EQ(-5, rc) << name;
        EXPECT_EQ(k, failed_at) << name;
        int on_disk = state_of_block();
        EXPECT_TRUE(on_disk == kStates[k - 1] || on_disk == kStates[k])
            << name << ": the block holds state " << on_disk;
        invalidate();
        ASSERT_EQ(0, code20(1, 0)) << name;
        EXPECT_EQ(uint32_t(on_disk), cache().state) << name << ": the cache after the reload";
        call_result next;
        set(&next, REP_SET_STATE, 1 - on_disk);
        ASSERT_TRUE(next.wait()) << name;
        EXPECT_EQ(0, next.retcode) << name << ": the next set";
        EXPECT_EQ(1 - on_disk, state_of_block()) << name;
    }
}
