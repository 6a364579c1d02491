// The mirror update map end to end: the event thread on the test clock, a device with its control
// segment on a file-backed disk of the kernel stand-in, and in front of it a recording device that logs
// every operation in order, can fail the Nth one and can hold map writes back. Every map image left on
// disk is read back by an independent Python reader (mirror_check.py), which also writes the fixtures.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "blockdev.h"
#include "brevan_mgt_records.h"
#include "brevan_mirror.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "corelink.h"
#include "evtmgr.h"
#include "ioctl_registry.h"
#include "kbv_testroot.h"
#include "memmgr.h"
#include "mgt_ioctl.h"
#include "mgt_recbuild.h"
#include "mgt_vdev.h"
#include "mirumap.h"
#include "sub5_services.h"
#include "timer_wheel.h"
#include "vdev_teardown.h"
#include "vdev_umap.h"
#include "zv_kernel_testutil.h"

#ifndef MIRROR_PY_DIR
// Directory holding mirror_check.py, which fixture() and on_disk() run through python3. The
// fallback "." works when the test runs from that directory.
#define MIRROR_PY_DIR "."
#endif
#ifndef MGT_SEND
// Command that mirumap_params::send() runs to issue code 65 from another process. The fallback
// name is resolved through the PATH.
#define MGT_SEND "mgtcmd"
#endif

namespace {

// Must equal the guid of d0 in kSan byte for byte. Segment records name a disk by these 16 bytes.
const uint8_t kDisk0[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                            0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
// The guid of d1 in kSan. It differs from kDisk0 in its first byte alone, so a comparison that
// skipped that byte would mix up the two legs.
const uint8_t kDisk1[16] = {0x7b, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                            0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
const uint8_t kVdevGuid[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18,
                               0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};
const char kInq[] = "000005021F000000ACMEVTL VDISK           0100";

const char *kSan = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50"/>
  <disk name="d0" backing="/var/san/d0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S0"
        capacity="1G" guid="6a0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d1" backing="/var/san/d1.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S1"
        capacity="1G" guid="7b0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
</san>
)";

// 262144 blocks, fewer than kSectors. The recorder may announce more than device 1 has because the
// data write sent through it lies far below this bound, and the map goes to the control segment.
constexpr uint32_t kDevBlocks = 0x40000;  // device 1 on d0 from block 0
constexpr uint32_t kCtlStart = 1200000;   // device 1's control segment on d0 (4096 blocks)
// Position and length of the map as the device sees them in a control operation: 0x180400 / 512 =
// 3074 and 0x11000 / 512 = 136. It ends at block 3210, inside the 4096-block control segment.
constexpr uint32_t kMapBlock = 0x180400 / 512, kMapBlocks = 0x11000 / 512;
// 1 << 13. Sector s belongs to chunk s / 8192, so the tests write chunk * kChunk for the first
// sector of a chunk.
constexpr uint32_t kChunk = 8192;        // sectors a bit covers at resolution 13
// 0x100000 / 8192 = 128 chunks, the number of bits the start-up tests expect in a rebuilt map.
constexpr uint32_t kSectors = 0x100000;  // what the recording device announces unless a test says
constexpr int kRealWaitMs = 20000;       // bound of the real-time polls

bool has(const std::string &s, const std::string &sub) {
    return s.find(sub) != std::string::npos;
}
// Used for before-and-after counts, since the trace keeps growing through a test. The search
// resumes one character further on, so overlapping matches count too.
int count_of(const std::string &s, const std::string &sub) {
    int n = 0;
    for (size_t at = s.find(sub); at != std::string::npos; at = s.find(sub, at + 1)) ++n;
    return n;
}

// ---- the recording device -----------------------------------------------------------------------

struct Op {
    int code;
    uint32_t start, count;
    // Lets a test compare a whole operation log with an expected vector, which checks order and
    // number as well as content.
    bool operator==(const Op &o) const { return code == o.code && start == o.start && count == o.count; }
};
// gtest uses this to print a log that did not match.
std::ostream &operator<<(std::ostream &os, const Op &o) {
    return os << "{" << o.code << " " << o.start << "+" << o.count << "}";
}

// A block device in front of the device under test (event thread only).
struct Recorder {
    brevan_blockdev head{};  // first: the device the map is given
    // The device that really carries out the operations; the fixture sets it to device 1.
    brevan_blockdev *below = nullptr;
    // An operation is logged before it can be failed or refused, so the counts taken from here
    // include those that did not reach the device below.
    std::vector<Op> ops;
    // Counted over the recorder's whole life, not from when it is set. 0 turns it off, because the
    // log has at least one entry when the comparison is made.
    size_t fail_at = 0;    // the operation of that number (from 1) completes with a medium error
    size_t refuse_at = 0;  // the operation of that number does not start (-5)
    // Affects completions, not the writes: the data has reached the device below by the time a
    // write is held.
    bool hold_map_writes = false;
    // A completed map write whose caller has not been told yet. release_held() makes the post.
    struct Held {
        brevan_command_result *res;
        brevan_post_fn post;
    };
    std::vector<Held> held;
};

// Carries the caller's own post and parameter across the call to the device below, which gets this
// record as its parameter. forwarded() deletes it, or recorder_io() does when the operation did
// not start.
struct Forward {
    Recorder *rec;
    int code;
    brevan_post_fn post;
    void *param;
};

// Completion from the device below. The caller's parameter goes back into the result before
// anything is posted, and the fields are copied out first because the record is deleted before the
// post runs.
void forwarded(brevan_command_result *res) {
    auto *f = static_cast<Forward *>(res->user_param);
    res->user_param = f->param;
    Recorder *rec = f->rec;
    brevan_post_fn post = f->post;
    int code = f->code;
    delete f;
    if (code == BV_OP_CONTROL_WRITE && rec->hold_map_writes) {
        rec->held.push_back({res, post});
        return;
    }
    post(res);
}

// p must stay first: deliver_failure() gets its address and casts it back to the whole record.
struct Failure {
    saniiio_user_post p;
    brevan_post_fn post;
    brevan_command_result *res;
};

void deliver_failure(saniiio_user_post *p) {
    auto *f = reinterpret_cast<Failure *>(p);
    f->post(f->res);
    delete f;
}

// Stands in for the device's I/O function. Casting dev to Recorder relies on head being its first
// member. An operation is logged, then refused, failed or passed down, in that order of tests.
int recorder_io(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, brevan_bufferdesc *bd,
                brevan_post_fn post, void *param) {
    auto *rec = reinterpret_cast<Recorder *>(dev);
    rec->ops.push_back({code, start, count});
    // The caller sees a failed start, and its post is not called.
    if (rec->ops.size() == rec->refuse_at) return -5;
    if (rec->ops.size() == rec->fail_at) {
        // Taken from calloc, since whoever receives a result releases it, as data_done() does with
        // brevan_release_result().
        auto *res = static_cast<brevan_command_result *>(calloc(1, sizeof(brevan_command_result)));
        // 0x603 is 1539, the number the start-up failure test looks for in the trace.
        res->status = 0x603;
        res->user_param = param;
        res->device = dev;
        res->operation = code;
        if (bd) res->buf = *bd;
        // The failure comes back through a scheduled post while this call returns 0, so the caller
        // handles it as an operation that started and then went wrong. Nothing is sent to the
        // device below, so the disk keeps its old contents.
        SANiiiOScheduleUserPost(&(new Failure{{nullptr, deliver_failure}, post, res})->p);
        return 0;
    }
    auto *f = new Forward{rec, code, post, param};
    int rc = rec->below->user_io_func(rec->below, code, start, count, bd, forwarded, f);
    // On a non-zero return no completion is expected, so the forwarding record has to go here.
    if (rc) delete f;
    return rc;
}

// ---- requests -----------------------------------------------------------------------------------

struct Req {
    // The cast in req_post() depends on this position. The object must outlive its lock, as the
    // map holds the request's address until the unlock.
    mirumap_request r{};  // first: the post gets its address
    // A count rather than a flag: the tests compare it with 1, so a second post for the same
    // request would be noticed.
    int posted = 0;
    // 999 is no error code used here, so a request that was not posted cannot pass for one granted
    // with 0.
    int err = 999;
    // 0 while outstanding, 1 on success, -1 on an error status; set by data_done().
    int data_done = 0;              // the data write it sent has completed
    void (*then)(Req *) = nullptr;  // runs in the post (event thread)
    void *ctx = nullptr;
};

void req_post(mirumap_request *r) {
    auto *q = reinterpret_cast<Req *>(r);
    q->posted++;
    q->err = r->err;
    if (q->then) q->then(q);
}

// ---- what the reader says -------------------------------------------------------------------------

struct OnDisk {
    // The reader's raw answer, streamed into failure messages next to the valid check.
    std::string json;
    bool valid = false;
    // -1 means not read yet; after on_disk() a key absent from the reader's answer shows as -999
    // instead.
    long num_sectors = -1, resolution = -1, tolerance = -1, bits_set = -1, bits_counted = -1,
         chunks_needed = -1;
    std::vector<long> chunks;
};

// Finds "key": and converts what follows. The 4 stands for the two quotes, the colon and the
// blank, so for tolerance the number starts 13 characters after the match. strtol stops at the
// comma or brace.
long field(const std::string &j, const std::string &key) {
    size_t at = j.find("\"" + key + "\": ");
    if (at == std::string::npos) return -999;
    return strtol(j.c_str() + at + key.size() + 4, nullptr, 10);
}

// Brings up the whole stack around device 1 and places the recorder between the map and that
// device. The map and the recorder belong to the event thread, so tests reach both through ev()
// and on_event(), while start and stop are called from the test thread.
class MirumapFixture : public ::testing::Test {
  protected:
    BvTestSysroot root_;
    std::unique_ptr<BvTestClock> clock_;  // outlives the threads that wait on it
    Recorder rec_;
    // Zeroed, which is the never-started state: TearDown stops it even in tests that start another
    // map.
    mir_umap umap_{};
    brevan_vDevice *v_ = nullptr;

    void SetUp() override {
        kbv_test_reset();
        tlog_reopen();
        // The tests look for message texts in the trace file, so tracing has to be raised first;
        // TearDown puts it back to 0.
        set_tlog_level(2);
        ASSERT_TRUE(kbv_test_lay_out(root_, kSan));
        ASSERT_TRUE(zv_test_start_on_kernel());
        clock_ = std::make_unique<BvTestClock>();
        start_linux_timer();
        ASSERT_EQ(0, brevan_init_mirror());
        umap_install_hooks();
        mirror_install_hooks();
        ASSERT_EQ(0, add_device(1, kDevBlocks, {{kDisk0, 0, kDevBlocks - 1}}, kCtlStart));
        v_ = get_vdev(1);
        // The head has just what the map needs of a device: the I/O function, the block size and
        // the number of blocks. start() replaces the last for each run.
        rec_.head.user_io_func = recorder_io;
        rec_.head.blksize = 512;
        rec_.head.nblk = kSectors;
        rec_.below = &v_->dev.dev;
    }

    // Held writes are released first, and holding is switched off so that a follow-up write
    // completes too. Without that the wait for writing to clear would run into its time limit.
    void TearDown() override {
        release_held(true);
        ASSERT_TRUE(bvtest_eventually([&] { return ev([&] { return !umap_.writing; }); }, kRealWaitMs));
        ::mirumap_shutdown(&umap_);
        // Starts again from the first device each time, because the cleanup takes the current one
        // off the list. The active count is lowered by hand, as this path goes straight to the
        // cleanup.
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        brevan_deinit_mirror();
        mgt_set_mirror_hooks(nullptr);
        stop_linux_timer();
        zv_test_stop_closing_upcall();
        // A process-wide limit that the page shortage test lowers; left set, it would affect the
        // tests after it.
        absolute_max_pages = 0;
        set_tlog_level(0);
    }

    // Passes a private copy of the record, so anything the handler writes back into it is lost.
    // Tests that need the returned record use mirumap_params::send().
    int call(int code, std::vector<uint8_t> rec) { return ioctl_callback(code, rec.data(), int(rec.size())); }

    // Code 2 (a device on its segments) and code 19 (its control segment of 4096 blocks).
    int add_device(int id, uint64_t size, const std::vector<MgtSeg> &segs, uint32_t ctl) {
        // A failed code 2 ends it here, and the control segment is not attached.
        if (int rc = call(2, mgt_add_vdev_rec(id, 1, size, kVdevGuid, kInq, segs))) return rc;
        ioctl_umap_info u{};
        u.vdev_id = id;
        // The control segment goes on d0 even for a device whose data lies on d1.
        memcpy(u.rdevUmap.pdev_guid, kDisk0, 16);
        u.rdevUmap.startblk = ctl;
        // The last block is inclusive: 1200000 + 4095 = 1204095 for device 1, which makes 4096
        // blocks.
        u.rdevUmap.endblk = ctl + 4095;
        return call(19, bvtest_bytes_of(u));
    }
    // Code 6: a mirror leg on d1.
    int add_mirror(int id, uint64_t start, uint64_t blocks) {
        std::vector<uint8_t> b = bvtest_bytes_of(ioctl_add_mirror{id, 1});
        // Segment ends are inclusive, so 1000 blocks from 300000 are 300000 to 300999.
        mgt_append_segs(b, {{kDisk1, start, start + blocks - 1}});
        return call(6, b);
    }

    // Runs f on the event thread and brings its value back. The captures are by reference, so this
    // relies on run_on_event_thread() returning after the function has run. The value type must be
    // default-constructible; on_event() is for functions without a value.
    template <class F>
    auto ev(F f) -> decltype(f()) {
        decltype(f()) out{};
        run_on_event_thread([&] { out = f(); });
        return out;
    }
    void on_event(const std::function<void()> &fn) { run_on_event_thread(fn); }

    std::string backing() { return root_.sub("/var/san/d0.img"); }
    std::string trace() { return bvtest_read_file(tlog_path()); }

    // Writes a map image into device 1's control area.
    void fixture(const std::string &args, uint32_t ctl = kCtlStart) {
        // args is the sector count, the resolution and then options such as --bits 3,7. The image
        // goes straight into the backing file, past the map under test, so it belongs before a
        // start. An ASSERT here leaves this helper alone, not the calling test.
        std::string line = std::string("python3 ") + MIRROR_PY_DIR + "/mirror_check.py write " + backing() +
                           " " + std::to_string(ctl) + " " + args;
        int rc = -1;
        std::string out = bvtest_run(line, &rc);
        ASSERT_EQ(0, rc) << line << "\n" << out;
    }
    // Reads the map on disk back.
    OnDisk on_disk(uint32_t ctl = kCtlStart) {
        // Reads the backing file and not the map in memory, so it shows what would survive a
        // restart at this moment.
        std::string line = std::string("python3 ") + MIRROR_PY_DIR + "/mirror_check.py check " + backing() +
                           " " + std::to_string(ctl);
        OnDisk d;
        d.json = bvtest_output(line);
        d.valid = has(d.json, "\"valid\": true");
        d.num_sectors = field(d.json, "num_sectors");
        d.resolution = field(d.json, "resolution");
        d.tolerance = field(d.json, "tolerance");
        d.bits_set = field(d.json, "bits_set");
        d.bits_counted = field(d.json, "bits_counted");
        d.chunks_needed = field(d.json, "chunks_needed");
        // The 15 is the length of the searched text. For "set_chunks": [2, 9] the part cut out is
        // "2, 9"; it splits at the comma and strtol skips the blank before the 9. An empty list
        // leaves chunks empty.
        size_t at = d.json.find("\"set_chunks\": [");
        if (at != std::string::npos) {
            std::istringstream in(d.json.substr(at + 15, d.json.find(']', at) - at - 15));
            std::string n;
            while (std::getline(in, n, ',')) d.chunks.push_back(strtol(n.c_str(), nullptr, 10));
        }
        return d;
    }

    int start(uint32_t sectors = kSectors) {
        // The map takes its size from the device head, so this has to be set before the start. The
        // 7 passed below is the number seen in traces such as mirumap_startup(7).
        on_event([&] { rec_.head.nblk = sectors; });
        return ::mirumap_startup(&umap_, &rec_.head, 7);
    }

    std::vector<Op> ops() {
        std::vector<Op> out;
        on_event([&] { out = rec_.ops; });
        return out;
    }
    // Counts map writes issued, including failed and refused ones. One that is counted may still
    // be outstanding.
    int map_writes() {
        return ev([&] {
            int n = 0;
            for (const Op &o : rec_.ops) n += o.code == BV_OP_CONTROL_WRITE;
            return n;
        });
    }
    size_t held() {
        return ev([&] { return rec_.held.size(); });
    }
    // Lets the held map writes complete (and, with stop, holds no more).
    void release_held(bool stop = false) {
        on_event([&] {
            if (stop) rec_.hold_map_writes = false;
            // The list is swapped out before posting, because a post can start the next map write
            // and its completion may add to rec_.held. That one must stay held for the next call.
            std::vector<Recorder::Held> h;
            h.swap(rec_.held);
            for (auto &x : h) x.post(x.res);
        });
    }

    // A request that can go at once is posted from inside this call, so tests may check posted()
    // right after it. For one that has to wait they poll.
    void lock(Req &q, uint32_t start, uint32_t n, int write, int control = 0) {
        on_event([&] { mirumap_lock(&umap_, &q.r, start, n, write, control, req_post); });
    }
    // in_sync 0 reports a write that did not reach both legs; the map then keeps the bits of its
    // chunks when the ranges retire.
    void unlock(Req &q, int in_sync = 1) {
        on_event([&] { mirumap_unlock(&q.r, in_sync); });
    }
    int posted(const Req &q) {
        return ev([&] { return q.posted; });
    }
    int bit(uint32_t chunk) {
        return ev([&] { return mirumap_test_bit(&umap_, chunk); });
    }
    // The clock takes microseconds. The map's timers run on this clock, whereas kRealWaitMs bounds
    // waits in real time for the threads to catch up.
    void advance_ms(uint64_t ms) { clock_->advance_us(ms * 1000); }
};

// The map is expected to go out whole, in one operation.
Op map_write() {
    return {BV_OP_CONTROL_WRITE, kMapBlock, kMapBlocks};
}
Op map_read() {
    return {BV_OP_CONTROL_READ, kMapBlock, kMapBlocks};
}

// ---- start-up -------------------------------------------------------------------------------------

class mirumap_startup : public MirumapFixture {};

TEST_F(mirumap_startup, ANewMapTakesItsResolutionFromTheDeviceSizeAndHasEveryBitSet) {
    struct Case {
        // 0x100000 sectors are exactly 128 chunks of 8192, so one sector more moves to resolution
        // 14 and 65 chunks. 0x40000000 needs 23 to get 128 chunks, and 0xFFFFFFFF is expected at
        // 24 with 256 chunks.
        uint32_t sectors, resolution;
    } cases[] = {{1000, 13}, {0x100000, 13}, {0x100001, 14}, {0x40000000, 23}, {0xFFFFFFFFu, 24}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sectors);
        ASSERT_EQ(0, start(c.sectors));  // an empty area, then the last case's map: rebuilt either way
        uint32_t chunks = mirumap_chunks(c.sectors, c.resolution);
        EXPECT_EQ(c.resolution, ev([&] { return umap_.hdr.resolution; }));
        EXPECT_EQ(chunks, ev([&] { return umap_.hdr.bits_set; }));
        OnDisk d = on_disk();
        EXPECT_TRUE(d.valid) << d.json;
        EXPECT_EQ(long(c.sectors), d.num_sectors);
        EXPECT_EQ(long(c.resolution), d.resolution);
        // The tolerance a new map gets when nothing on disk supplies one.
        EXPECT_EQ(128, d.tolerance);
        EXPECT_EQ(long(chunks), d.chunks_needed);
        EXPECT_EQ(long(chunks), d.bits_counted);
        ::mirumap_shutdown(&umap_);
    }
    std::vector<Op> o = ops();
    // Three operations a case: the read, the write of the rebuilt map and the write at the stop,
    // 15 in all.
    ASSERT_EQ(3 * std::size(cases), o.size());
    EXPECT_EQ(map_read(), o[0]);
    EXPECT_EQ(map_write(), o[1]);
}

// Each case spoils one property of an image that otherwise fits the device. Resolutions 12 and 32
// lie just outside 13 to 31, the range to which code 65 limits its argument.
TEST_F(mirumap_startup, AMapThatCannotBeTrustedIsRebuiltWithEveryBitSetAndTheCauseTraced) {
    const std::string sectors = std::to_string(kSectors);
    struct Case {
        std::string args, cause;
    } cases[] = {
        {sectors + " 13 --bits 3 --signature 0x3A4CE935", "bad signature on umap, initializing"},
        {sectors + " 13 --bits 3 --bad-checksum", "bad checksum on umap, initializing"},
        {"5000 13 --bits 3", "bad sector count 5000, expecting " + sectors + ", initializing"},
        {sectors + " 12 --bits 3", "bad resolution 12, initializing"},
        {sectors + " 32 --bits 3", "bad resolution 32, initializing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cause);
        // Replaces the good map that the stop of the previous case left on disk.
        fixture(c.args);
        int before = count_of(trace(), c.cause);
        int writes = map_writes();
        ASSERT_EQ(0, start());
        EXPECT_EQ(before + 1, count_of(trace(), c.cause));
        EXPECT_EQ(writes + 1, map_writes());
        // kSectors / kChunk = 128, not the three bits of the image: nothing of a rejected map is
        // kept.
        EXPECT_EQ(128u, ev([&] { return umap_.hdr.bits_set; }));
        OnDisk d = on_disk();
        EXPECT_TRUE(d.valid) << d.json;
        EXPECT_EQ(13, d.resolution);
        EXPECT_EQ(128, d.bits_counted);
        ::mirumap_shutdown(&umap_);
    }
}

TEST_F(mirumap_startup, AGoodMapIsKeptWithItsBitsAndNotWritten) {
    fixture(std::to_string(kSectors) + " 13 --bits 3,7 --tolerance 200");
    ASSERT_EQ(0, start());
    EXPECT_EQ(std::vector<Op>{map_read()}, ops());
    EXPECT_EQ(2u, ev([&] { return umap_.hdr.bits_set; }));
    // The tolerance comes from the disk; a rebuilt map would have 128.
    EXPECT_EQ(200u, ev([&] { return umap_.hdr.tolerance; }));
    EXPECT_EQ(1, bit(3));
    EXPECT_EQ(1, bit(7));
    EXPECT_EQ(0, bit(4));
    EXPECT_EQ(MIRUMAP_RUNNING, ev([&] { return umap_.state; }));
    EXPECT_FALSE(has(trace(), "initializing"));
    EXPECT_EQ(-22, start());  // once
}

TEST_F(mirumap_startup, FailuresAnswerTheirErrorAndLeaveTheMapStoppedWithItsPagesBack) {
    ASSERT_EQ(0, start());  // the data-list pools have their pages from here on
    ::mirumap_shutdown(&umap_);
    struct Case {
        const char *name;
        // 1 is the read of the map. 2 is the write of the rebuilt one, which happens because the
        // image below carries another sector count. 0 fails nothing.
        size_t fail_at;  // from the first operation of the case
        bool short_of_pages;
        int rc;
        const char *text;
    } cases[] = {
        {"read", 1, false, -5, "mirumap_startup(7), error reading umap, return -EIO"},
        {"first write", 2, false, -5, "mirumap_startup(7), error 1539 initiaizing umap, return -EIO"},
        {"pages", 0, true, -12, "mirumap_startup(7), error allocating, return -ENOMEM"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fixture("5000 13");  // not this device's: a start that gets that far writes
        uint32_t pages = user_pages;
        std::vector<void *> hog;
        if (c.short_of_pages) {
            // With the limit at the present total no new pages can be had, and the loop uses up
            // the free ones. Ten are then given back, so the start gets some pages before it fails
            // and has something to return.
            absolute_max_pages = memmgr_total_pages;
            while (void *p = qlnmem_get_page()) hog.push_back(p);
            for (int i = 0; i < 10; ++i, hog.pop_back()) qlnmem_free_page(hog.back());
        }
        size_t done = ops().size();
        // Turns the case's number into the recorder's running one. Three operations are logged
        // before the first case, so its read is number 4.
        on_event([&] { rec_.fail_at = c.fail_at ? done + c.fail_at : 0; });
        EXPECT_EQ(c.rc, start());
        EXPECT_TRUE(has(trace(), c.text)) << trace();
        EXPECT_EQ(MIRUMAP_STOPPED, ev([&] { return umap_.state; }));
        for (void *p : hog) qlnmem_free_page(p);
        absolute_max_pages = 0;
        // Compared after the hoarded pages went back, so any difference would be pages the failed
        // start kept.
        EXPECT_EQ(pages, user_pages);
    }
    EXPECT_TRUE(has(trace(), "allocate_mirumap, failed to allocate page"));
    ::mirumap_shutdown(&umap_);  // never started: nothing
    on_event([&] { rec_.fail_at = 0; });
    ASSERT_EQ(0, start());
}

// ---- the write-ahead rule -------------------------------------------------------------------------

class mirumap_writeahead : public MirumapFixture {
  protected:
    // One bit set and a start that writes nothing, so map_writes() begins at 0 in these tests.
    void SetUp() override {
        MirumapFixture::SetUp();
        fixture(std::to_string(kSectors) + " 13 --bits 9");
        ASSERT_EQ(0, start());
    }
};

// The data write a granted request sends through the recording device.
std::vector<uint8_t> data_block(16 * 512, 0x5A);
// Releases the result, which a completion owns once it has been posted to it.
void data_done(brevan_command_result *res) {
    auto *q = static_cast<Req *>(res->user_param);
    q->data_done = res->status == 0 ? 1 : -1;
    brevan_release_result(res);
}
// Runs as the then step of a request, which places the data write inside the grant itself. The
// descriptor is static because the write completes after this function has returned; there is one,
// so one such write may be out at a time.
void write_data(Req *q) {
    auto *rec = static_cast<Recorder *>(q->ctx);
    static brevan_bufferdesc d;
    d = brevan_bufferdesc{};
    d.buftype = BV_BUF_FLAT;
    d.is_user_buf = 1;
    d.bufptr = data_block.data();
    d.buflen = uint32_t(data_block.size());
    // The request must be 16 sectors long, as data_block holds 16 * 512 = 8192 bytes.
    WRITE_BLOCKDEV(&rec->head, q->r.startblk, q->r.nblk, &d, data_done, q);
}

TEST_F(mirumap_writeahead, AWriteToAClearChunkWaitsForOneMapWriteThatReachesTheDiskFirst) {
    on_event([&] { rec_.hold_map_writes = true; });
    Req w;
    w.then = write_data;
    w.ctx = &rec_;
    // Sector 16394, in chunk 2, whose bit is clear.
    const uint32_t at = 2 * kChunk + 10;
    lock(w, at, 16, 1);
    ASSERT_TRUE(bvtest_eventually([&] { return held() == 1; }, kRealWaitMs));
    EXPECT_EQ(0, posted(w));  // the map write is on disk but not yet complete
    release_held();
    ASSERT_TRUE(bvtest_eventually([&] { return posted(w) == 1; }, kRealWaitMs));
    EXPECT_EQ(0, ev([&] { return w.r.err; }));
    ASSERT_TRUE(bvtest_eventually([&] { return ev([&] { return w.data_done; }) != 0; }, kRealWaitMs));
    EXPECT_EQ(1, ev([&] { return w.data_done; }));
    // The log gives the rule itself: the map write stands before the data write it protects. The
    // read is the one made by the start.
    EXPECT_EQ((std::vector<Op>{map_read(), map_write(), {BV_OP_WRITE, at, 16}}), ops());
    OnDisk d = on_disk();
    EXPECT_TRUE(d.valid) << d.json;
    // Bit 9 was in the image and must come through the rewrite along with the new bit 2.
    EXPECT_EQ((std::vector<long>{2, 9}), d.chunks);

    // Chunks whose bits are on disk: the one set at start, and the one just written, once idle.
    unlock(w);
    for (uint32_t chunk : {9u, 2u}) {
        Req again;
        lock(again, chunk * kChunk, 8, 1);
        // Checked without polling. Map writes are still being held here, so a request that needed
        // one could not have been posted.
        EXPECT_EQ(1, posted(again)) << chunk;
        unlock(again);
    }
    EXPECT_EQ(1, map_writes());
}

// The first write starts a map write at once. The other three, on chunks 4, 5 and 6, arrive while
// it is out and must not start their own, because the image under way does not carry their bits.
TEST_F(mirumap_writeahead, WritesArrivingDuringAMapWriteShareTheNextOne) {
    on_event([&] { rec_.hold_map_writes = true; });
    Req w[4];
    lock(w[0], 0, 8, 1);
    for (int i = 1; i < 4; ++i) lock(w[i], (3 + i) * kChunk, 8, 1);
    EXPECT_EQ(1, map_writes());
    ASSERT_TRUE(bvtest_eventually([&] { return held() == 1; }, kRealWaitMs));
    release_held();
    // Both must hold: the first write was granted, and its completion set off the next map write,
    // which is now held in turn.
    ASSERT_TRUE(bvtest_eventually([&] { return posted(w[0]) == 1 && held() == 1; }, kRealWaitMs));
    EXPECT_EQ(2, map_writes());
    for (int i = 1; i < 4; ++i) EXPECT_EQ(0, posted(w[i]));
    release_held();
    ASSERT_TRUE(bvtest_eventually([&] { return posted(w[3]) == 1; }, kRealWaitMs));
    for (Req &q : w) EXPECT_EQ(0, ev([&] { return q.err; }));
    EXPECT_EQ(2, map_writes());
    OnDisk d = on_disk();
    EXPECT_TRUE(d.valid) << d.json;
    EXPECT_EQ((std::vector<long>{0, 4, 5, 6, 9}), d.chunks);
    for (Req &q : w) unlock(q);
}

TEST_F(mirumap_writeahead, ReadsAndControlRequestsGoAtOnceAndTakeNoRange) {
    Req read, control;
    // Chunk 3 is clear, and still a read neither sets its bit nor causes a map write.
    lock(read, 3 * kChunk, 8, 0);
    lock(control, 100, 1, 1, 1);  // a control-area write
    EXPECT_EQ(1, posted(read));
    EXPECT_EQ(1, posted(control));
    EXPECT_EQ(0u, ev([&] { return umap_.num_ranges; }));
    EXPECT_EQ(0, map_writes());
    unlock(read);
    unlock(control);
    // While a map write is out, control requests still go; data requests queue behind it.
    on_event([&] { rec_.hold_map_writes = true; });
    Req w, read2, control2;
    lock(w, 0, 8, 1);
    // The read needs no bit, yet it waits for the map write already out, unlike the control
    // request after it.
    lock(read2, 3 * kChunk, 8, 0);
    lock(control2, 100, 1, 0, 1);
    EXPECT_EQ(1, posted(control2));
    ASSERT_TRUE(bvtest_eventually([&] { return held() == 1; }, kRealWaitMs));
    EXPECT_EQ(0, posted(read2));
    // Switches holding off as well, so nothing later in the test can get stuck.
    release_held(true);
    ASSERT_TRUE(bvtest_eventually([&] { return posted(read2) == 1; }, kRealWaitMs));
    EXPECT_EQ(1, posted(w));
    for (Req *q : {&w, &read2, &control2}) unlock(*q);
}

TEST_F(mirumap_writeahead, AWriteSpanningThreeChunksHoldsThreeRanges) {
    Req w;
    // Sectors 8292 to 24675: the end of chunk 1, all of chunk 2 and the first 100 sectors of chunk
    // 3. An aligned write of this length would touch two chunks.
    lock(w, kChunk + 100, 2 * kChunk, 1);
    ASSERT_TRUE(bvtest_eventually([&] { return posted(w) == 1; }, kRealWaitMs));
    EXPECT_EQ(1, map_writes());
    std::vector<std::pair<uint32_t, int>> ranges = ev([&] {
        std::vector<std::pair<uint32_t, int>> out;
        // The list links sit inside the ranges, so the address of the range is the link's address
        // less the offset of range_bind.
        for (brevan_list_head *l = umap_.existing_ranges.next; l != &umap_.existing_ranges; l = l->next) {
            auto *r = reinterpret_cast<mirumap_range *>(reinterpret_cast<char *>(l) -
                                                        offsetof(mirumap_range, range_bind));
            out.push_back({r->start, r->use_count});
        }
        return out;
    });
    EXPECT_EQ((std::vector<std::pair<uint32_t, int>>{{kChunk, 1}, {2 * kChunk, 1}, {3 * kChunk, 1}}), ranges);
    unlock(w);
    EXPECT_EQ(3u, ev([&] { return umap_.num_idle_ranges; }));
    // The bits outlive the unlock: idle ranges hold on to them until they are retired.
    EXPECT_EQ((std::vector<long>{1, 2, 3, 9}), on_disk().chunks);
}

TEST_F(mirumap_writeahead, AWriteWhoseRangesCannotBeHadIsGrantedWithEnomem) {
    ASSERT_EQ(1, qln_destroy_objectlist(mirumap_range_pool));
    // Replaces the pool by one that runs out after two ranges. The write below needs three, for
    // chunks 1 to 3, and fails on the one at sector 3 * 8192 = 24576, the number in the trace.
    mirumap_range_pool = qln_create_objectlist("mirumap_range", int(sizeof(mirumap_range)), 0, 2);
    ASSERT_NE(nullptr, mirumap_range_pool);
    Req w;
    lock(w, kChunk, 3 * kChunk, 1);
    // The request is answered from inside the lock call, with the error, and does not wait for a
    // range to come free.
    EXPECT_EQ(1, posted(w));
    EXPECT_EQ(-12, ev([&] { return w.err; }));
    EXPECT_TRUE(has(trace(), "Failed to alloc range for sector 24576, start 24576 return NULL"));
    EXPECT_TRUE(
        has(trace(),
            "mirumap_write_lock(7), unable to lock range due to memory allocation failure, return -ENOMEM"));
    EXPECT_EQ(0, map_writes());
    EXPECT_EQ(2u, ev([&] { return umap_.num_idle_ranges; }));  // the two it had are given back
    unlock(w, 0);
    // The request came back without ranges, so unlocking it must not change the count.
    EXPECT_EQ(2u, ev([&] { return umap_.num_ranges; }));
}

// ---- ranges and lazy clearing -----------------------------------------------------------------------

class mirumap_ranges : public MirumapFixture {
  protected:
    // 256 chunks at resolution 13, none set.
    void SetUp() override {
        MirumapFixture::SetUp();
        // 2097152 / 8192 = 256 chunks, enough to hold more ranges than the tolerance of 128. Chunk
        // 20 starts with its bit set, which later tests use.
        fixture("2097152 13 --bits 20");
        ASSERT_EQ(0, start(2097152));
    }
    // A write on the chunk, granted.
    void write_on(Req &q, uint32_t chunk) {
        // Polls because the first write on a clear chunk waits for its map write.
        lock(q, chunk * kChunk, 8, 1);
        ASSERT_TRUE(bvtest_eventually([&] { return posted(q) == 1; }, kRealWaitMs));
    }
};

TEST_F(mirumap_ranges, PastTheToleranceTheOldestIdleRangesAreRetiredAndTheDiskFollowsFiveSecondsLater) {
    std::vector<Req> w(130);
    on_event([&] {
        // All 130 locks go in one turn of the event thread, so no completion can slip in between.
        // The first map write carries chunk 0 alone, and the rest share the second.
        for (uint32_t i = 0; i < 130; ++i) mirumap_lock(&umap_, &w[i].r, i * kChunk, 8, 1, 0, req_post);
    });
    ASSERT_TRUE(bvtest_eventually([&] { return posted(w[129]) == 1; }, kRealWaitMs));
    EXPECT_EQ(2, map_writes());  // the first write's, then one for the 129 that came meanwhile
    on_event([&] {
        // The unlock order sets the age of the idle ranges, so chunks 0 and 1 are the oldest.
        for (Req &q : w) mirumap_unlock(&q.r, 1);
    });
    // 130 ranges less the tolerance of 128 leaves two to retire. Their bits go in memory at once
    // and the map becomes dirty.
    EXPECT_EQ(128u, ev([&] { return umap_.num_ranges; }));
    EXPECT_EQ(0, bit(0));
    EXPECT_EQ(0, bit(1));
    EXPECT_EQ(1, bit(2));
    EXPECT_EQ(1, ev([&] { return umap_.dirty; }));
    EXPECT_EQ(130, on_disk().bits_counted);  // not yet written
    // One millisecond short of the 5000 ms dirty time-out, where nothing may have been written.
    advance_ms(4999);
    EXPECT_EQ(2, map_writes());
    advance_ms(1);
    ASSERT_TRUE(bvtest_eventually([&] { return map_writes() == 3; }, kRealWaitMs));
    EXPECT_TRUE(has(trace(), "dirty_timer_expired(7), kicking"));
    OnDisk d = on_disk();
    EXPECT_TRUE(d.valid) << d.json;
    // 130 - 2 = 128, chunks 2 to 129. The preset bit of chunk 20 is among them and adds nothing.
    EXPECT_EQ(128, d.bits_counted);
    ASSERT_FALSE(d.chunks.empty());
    EXPECT_EQ(2, d.chunks.front());
    EXPECT_EQ(129, d.chunks.back());
}

TEST_F(mirumap_ranges, ARangeIdleForTenSecondsIsRetiredByTheIdleTimer) {
    Req w;
    write_on(w, 5);
    unlock(w);
    EXPECT_EQ(1u, ev([&] { return umap_.num_idle_ranges; }));
    // One millisecond short of the 10000 ms idle time-out; the range must still be there.
    advance_ms(9999);
    EXPECT_EQ(1u, ev([&] { return umap_.num_ranges; }));
    advance_ms(1);
    ASSERT_TRUE(bvtest_eventually([&] { return ev([&] { return umap_.num_ranges; }) == 0; }, kRealWaitMs));
    EXPECT_EQ(0, bit(5));
    // Still the single write that granted w. Clearing the bit merely marks the map dirty, and its
    // own 5000 ms start now.
    EXPECT_EQ(1, map_writes());
    advance_ms(5000);
    ASSERT_TRUE(bvtest_eventually([&] { return map_writes() == 2; }, kRealWaitMs));
    // Bit 5 is gone. Bit 20 was set from the start and no write touched it, so it stays.
    EXPECT_EQ((std::vector<long>{20}), on_disk().chunks);
}

TEST_F(mirumap_ranges, RangesThatMayDifferKeepTheirBitsThroughRetirement) {
    // chunk 11: resynchronisation began while its write held it; 10: a write that did not reach both
    // legs; 20: its bit was set when its range was made; 12: an ordinary write, whose bit goes.
    Req w10, w11, w20, w12;
    // Has to be granted before mirumap_begin_sync(), since the case is about a range in use when
    // that call comes.
    write_on(w11, 11);
    on_event([&] { mirumap_begin_sync(&umap_, 0); });
    write_on(w10, 10);
    write_on(w20, 20);
    write_on(w12, 12);
    // The 0 is what sets chunk 10 apart from chunk 12, which is otherwise written the same way.
    unlock(w10, 0);
    for (Req *q : {&w11, &w20, &w12}) unlock(*q);
    advance_ms(10000);
    ASSERT_TRUE(bvtest_eventually([&] { return ev([&] { return umap_.num_ranges; }) == 0; }, kRealWaitMs));
    EXPECT_EQ(1, bit(10));
    EXPECT_EQ(1, bit(11));
    EXPECT_EQ(1, bit(20));
    EXPECT_EQ(0, bit(12));
}

// ---- failure and recovery -------------------------------------------------------------------------

class mirumap_failure : public MirumapFixture {
  protected:
    // No bits set and one operation, the read, behind it. The first map write of a test is
    // therefore operation 2, the number given to fail_at and refuse_at.
    void SetUp() override {
        MirumapFixture::SetUp();
        fixture(std::to_string(kSectors) + " 13");
        ASSERT_EQ(0, start());
    }
};

TEST_F(mirumap_failure, AFailedMapWriteFailsWritesUntilTheBackOffThenRecovers) {
    on_event([&] { rec_.fail_at = 2; });  // the first map write
    Req w1;
    lock(w1, kChunk, 8, 1);
    ASSERT_TRUE(bvtest_eventually([&] { return posted(w1) == 1; }, kRealWaitMs));
    EXPECT_EQ(-5, ev([&] { return w1.err; }));
    EXPECT_TRUE(has(trace(), "write_mirumap_post(7), error -5 writing umap"));
    // The data was not written, so in_sync is 0 and chunk 1 keeps its bit for the recovery to
    // write out.
    unlock(w1, 0);

    // Inside the back-off: reads and writes alike are answered -5 on the spot, and no map write is
    // attempted.
    advance_ms(5000);
    Req w2, read;
    lock(w2, 2 * kChunk, 8, 1);
    lock(read, 4 * kChunk, 8, 0);
    EXPECT_EQ(1, posted(w2));
    EXPECT_EQ(-5, ev([&] { return w2.err; }));
    EXPECT_EQ(-5, ev([&] { return read.err; }));
    // The failed write alone; the recorder logs it before failing it.
    EXPECT_EQ(1, map_writes());
    unlock(w2, 0);
    unlock(read);

    advance_ms(5000);  // more than 9 s since the failure
    Req w3;
    lock(w3, 3 * kChunk, 8, 1);
    ASSERT_TRUE(bvtest_eventually([&] { return posted(w3) == 1; }, kRealWaitMs));
    EXPECT_EQ(0, ev([&] { return w3.err; }));
    EXPECT_EQ(0, ev([&] { return umap_.failed; }));
    // One map write: the recovery's, which carries the waiting write's bit.
    EXPECT_EQ(2, map_writes());
    OnDisk d = on_disk();
    EXPECT_TRUE(d.valid) << d.json;
    // Chunk 2 is missing because w2 was refused during the back-off and left no bit behind.
    EXPECT_EQ((std::vector<long>{1, 3}), d.chunks);  // chunk 1 kept: its write did not reach the legs
    unlock(w3);
}

// Differs from a failed completion in that the error arrives while the lock call is still running,
// so the write is posted before lock() returns.
TEST_F(mirumap_failure, AMapWriteThatCannotStartFailsTheWaitingWriteAtOnce) {
    on_event([&] { rec_.refuse_at = 2; });
    Req w;
    lock(w, kChunk, 8, 1);
    EXPECT_EQ(1, posted(w));
    EXPECT_EQ(-5, ev([&] { return w.err; }));
    EXPECT_TRUE(has(trace(), "kick_mirror_umap(7), error -5 writing umap"));
    EXPECT_EQ(-5, ev([&] { return umap_.failed; }));
    // Must be cleared although no completion will come, as otherwise the map would seem busy for
    // good and TearDown would wait in vain.
    EXPECT_EQ(0, ev([&] { return umap_.writing; }));
    unlock(w, 0);
}

// ---- resynchronisation -------------------------------------------------------------------------------

class mirumap_resync : public MirumapFixture {
  protected:
    // 82020 sectors, so the last chunk is a short one and tests the clipping at the end of the
    // device.
    static constexpr uint32_t kSize = 10 * kChunk + 100;  // 11 chunks, the last of 100 sectors
    void SetUp() override {
        MirumapFixture::SetUp();
        fixture(std::to_string(kSize) + " 13 --bits 3,7,10");
        ASSERT_EQ(0, start(kSize));
    }
};

// The cursor lands just behind the chunk it returned: 4 * 8192 = 32768 after chunk 3. After chunk
// 10 it stops at 81920 + 100 = 82020, the device's end, and the next call answers -61.
TEST_F(mirumap_resync, TheCursorVisitsTheSetChunksToTheDevicesEnd) {
    struct Step {
        int rc;
        uint32_t start, length, cursor_after;
    } steps[] = {
        {0, 3 * kChunk, kChunk, 4 * kChunk},
        {0, 7 * kChunk, kChunk, 8 * kChunk},
        {0, 10 * kChunk, 100, kSize},
        {-61, 0, 0, kSize},
    };
    std::vector<mirumap_range *> got;
    on_event([&] {
        mirumap_begin_sync(&umap_, 0);
        for (const Step &s : steps) {
            mirumap_range *r = nullptr;
            EXPECT_EQ(s.rc, mirumap_next_range(&umap_, &r));
            EXPECT_EQ(s.cursor_after, umap_.sync_next_read);
            // The last step yields no range, so r is still null and must not be read.
            if (s.rc) continue;
            EXPECT_EQ(s.start, r->start);
            EXPECT_EQ(s.length, r->length);
            EXPECT_EQ(0u, r->offset);
            // dont_linger is what lets these ranges go without the ten idle seconds: the count
            // drops to 0 below with no advance of the clock.
            EXPECT_TRUE(r->need_resync && r->dont_linger);
            got.push_back(r);
        }
    });
    EXPECT_TRUE(has(trace(), "mirumap_next_sector(7), no more data, return -ENODATA"));
    ASSERT_EQ(3u, got.size());
    // Copied: the bit goes as soon as the range is idle. Not copied: it stays.
    on_event([&] {
        mirumap_range_complete(got[0], 1);
        // A failed copy. Its range retires like the others, but bit 7 must stay so that a later
        // pass finds the chunk again.
        mirumap_range_complete(got[1], 0);
        mirumap_range_complete(got[2], 1);
    });
    EXPECT_EQ(0u, ev([&] { return umap_.num_ranges; }));
    EXPECT_EQ(0, bit(3));
    EXPECT_EQ(1, bit(7));
    EXPECT_EQ(0, bit(10));
    EXPECT_EQ(1u, ev([&] { return umap_.hdr.bits_set; }));
    advance_ms(5000);
    ASSERT_TRUE(bvtest_eventually([&] { return map_writes() == 1; }, kRealWaitMs));
    EXPECT_EQ((std::vector<long>{7}), on_disk().chunks);
}

// With the second argument 1 all 11 chunks come up although three bits are set. Completing each
// range as copied clears its bit, which leaves the map empty.
TEST_F(mirumap_resync, AFullResyncVisitsEveryChunk) {
    std::vector<std::pair<uint32_t, uint32_t>> seen = ev([&] {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        mirumap_begin_sync(&umap_, 1);
        mirumap_range *r = nullptr;
        while (mirumap_next_range(&umap_, &r) == 0) {
            out.push_back({r->start, r->length});
            mirumap_range_complete(r, 1);
        }
        return out;
    });
    ASSERT_EQ(11u, seen.size());
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(std::make_pair(i * kChunk, kChunk), seen[i]);
    EXPECT_EQ(std::make_pair(10 * kChunk, 100u), seen[10]);
    EXPECT_EQ(0u, ev([&] { return umap_.hdr.bits_set; }));
}

TEST_F(mirumap_resync, AFailedMapRefusesAndIsWrittenAgainWhenItsDirtyTimerRuns) {
    on_event([&] { rec_.fail_at = 2; });
    Req w;
    lock(w, 0, 8, 1);
    ASSERT_TRUE(bvtest_eventually([&] { return posted(w) == 1; }, kRealWaitMs));
    // in_sync 0 keeps bit 0, so the cursor has a chunk to find at the start once the map works
    // again.
    unlock(w, 0);
    on_event([&] {
        mirumap_begin_sync(&umap_, 0);
        mirumap_range *r = nullptr;
        EXPECT_EQ(-5, mirumap_next_range(&umap_, &r));
        // After the refusal the map is dirty, so the dirty timer retries the write. This happens
        // five seconds after the failure, a point at which data requests are still refused in the
        // back-off test.
        EXPECT_EQ(1, umap_.dirty);
    });
    advance_ms(5000);
    ASSERT_TRUE(bvtest_eventually([&] { return map_writes() == 2; }, kRealWaitMs));
    // A map write is counted when issued. The failure is lifted by its completion, so the test
    // also waits for writing to clear.
    ASSERT_TRUE(bvtest_eventually([&] { return ev([&] { return umap_.writing; }) == 0; }, kRealWaitMs));
    on_event([&] {
        mirumap_range *r = nullptr;
        EXPECT_EQ(0, mirumap_next_range(&umap_, &r));
        EXPECT_EQ(0u, r->start);  // chunk 0: its write's bit was kept
        mirumap_range_complete(r, 1);
    });
}

// ---- growing ----------------------------------------------------------------------------------------

class mirumap_expand : public MirumapFixture {};

TEST_F(mirumap_expand, GrowingSetsTheBitsOfTheAddedSectorsOnly) {
    struct Case {
        uint32_t from, to;
        // The chunks that hold any added sector. 1000 to 2000 stays within chunk 0, so that bit is
        // set. From 8292 to 24576 the partly used chunk 1 counts as well as chunk 2.
        std::vector<long> chunks;
    } cases[] = {
        {1000, 2000, {0}},
        {3 * kChunk, 6 * kChunk + 5, {3, 4, 5, 6}},
        {kChunk + 100, 3 * kChunk, {1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.to);
        ASSERT_EQ(0, start(c.from));
        // The size differs from that of the map on disk, so the start set all bits. They are
        // cleared to leave the ones growing sets.
        on_event([&] { mirumap_clear_all_bits(&umap_); });
        // The leading :: is needed, because the test class of the same name hides the function
        // inside this test.
        EXPECT_EQ(0, ::mirumap_expand(&umap_, c.to));
        EXPECT_EQ(c.to, ev([&] { return umap_.hdr.num_sectors; }));
        EXPECT_EQ(c.chunks.size(), ev([&] { return umap_.hdr.bits_set; }));
        EXPECT_EQ(1, ev([&] { return umap_.dirty; }));
        // A smaller size is refused with -22, while the size it already has is accepted and
        // changes nothing.
        EXPECT_EQ(-22, ::mirumap_expand(&umap_, c.to - 1));
        EXPECT_EQ(0, ::mirumap_expand(&umap_, c.to));
        ::mirumap_shutdown(&umap_);
        OnDisk d = on_disk();
        EXPECT_TRUE(d.valid) << d.json;
        EXPECT_EQ(long(c.to), d.num_sectors);
        EXPECT_EQ(c.chunks, d.chunks);
    }
    // From the first case: 2000 after growing, and 2000 - 1 = 1999 asked for.
    EXPECT_TRUE(
        has(trace(),
            "mirumap_safe_expand(7), cannot shrink umap, current size(2000) new size(1999), return -EINVAL"));
    EXPECT_EQ(0, ::mirumap_expand(&umap_, 5000));  // never started: nothing to grow
}

// Code 28 on a device whose mirror is stopped and whose map runs: the map grows with the device.
TEST_F(mirumap_expand, Code28GrowsTheMapOfAStoppedMirror) {
    // Its control segment starts 8192 blocks after device 1's, which takes 4096, so the two maps
    // cannot overlap.
    ASSERT_EQ(0, add_device(2, 1000, {{kDisk1, 200000, 200999}}, kCtlStart + 8192));
    ASSERT_EQ(0, call(4, mgt_clients_rec(2, {{1, 3}})));
    ASSERT_EQ(0, add_mirror(2, 300000, 1000));
    brevan_mirror *m = get_vdev(2)->mirrorDev;
    // Started by hand on the primary leg and not through the recorder, so rec_ logs none of this
    // map's operations.
    ASSERT_EQ(0, ::mirumap_startup(&m->umap, m->primary, 2));
    // Puts the mirror into its stopped state directly. The atomic access allows for other threads
    // reading the field.
    std::atomic_ref<int>(m->state).store(3);
    run_on_event_thread([&] { mirumap_clear_all_bits(&m->umap); });
    // The record lists the full new layout of both legs, two segments each: the old 1000 blocks
    // followed by 1000 new ones make 2000.
    std::vector<uint8_t> b = bvtest_bytes_of(ioctl_expand_vdev{2, 2000, 2, 2});
    mgt_append_segs(b, {{kDisk1, 200000, 200999}, {kDisk1, 400000, 400999}});
    mgt_append_segs(b, {{kDisk1, 300000, 300999}, {kDisk1, 500000, 500999}});
    ASSERT_EQ(0, call(28, b));
    EXPECT_EQ(2000u, get_vdev(2)->dev.dev.nblk);
    EXPECT_EQ(2000u, ev([&] { return m->umap.hdr.num_sectors; }));
    // The added sectors 1000 to 1999 lie in chunk 0, so a single bit is set.
    EXPECT_EQ(1u, ev([&] { return m->umap.hdr.bits_set; }));
    EXPECT_EQ(1, ev([&] { return m->umap.dirty; }));
    // Device teardown stops the map through its hook: written at the new size.
    num_active_vdev--;
    brevan_cleanup_vdev(get_vdev(2));
    OnDisk d = on_disk(kCtlStart + 8192);
    EXPECT_TRUE(d.valid) << d.json;
    EXPECT_EQ(2000, d.num_sectors);
    EXPECT_EQ((std::vector<long>{0}), d.chunks);
}

// ---- code 65 ----------------------------------------------------------------------------------------

int zavivu_cmd(ioctllib_msg *m) {
    // Handler that init_mgtcmd() gets for these commands. A missing message or a code outside 1 to
    // 99 is answered -22 before the buffer is used.
    if (!m || m->function_code < 1 || m->function_code > 99) return -22;
    return brevan_ioctl(m->function_code, m->buffer, m->buffer_length);
}
int tle_cmd(ioctllib_msg *) {
    return -22;
}

struct Reply {
    // Stays -999 when the program printed no result, so such a run cannot be taken for a return
    // code.
    int result = -999;
    std::vector<uint8_t> record;
};

class mirumap_params : public MirumapFixture {
  protected:
    brevan_mirror *m_ = nullptr;
    void SetUp() override {
        MirumapFixture::SetUp();
        ASSERT_EQ(0, add_mirror(1, 0, kDevBlocks));
        m_ = v_->mirrorDev;
        // Runs on the primary leg and not on the recorder. 262144 / 8192 = 32 chunks, which gives
        // the "bits set(32)" of the first refusal. The traces show device number 1.
        ASSERT_EQ(0, ::mirumap_startup(&m_->umap, m_->primary, 1));  // a new map: every bit set
        ASSERT_EQ(0, register_all_ioctl_callback());
        ASSERT_EQ(0, init_mgtcmd(zavivu_cmd, tle_cmd));
    }
    // The command channel closes and the callbacks are removed before the base class takes the
    // device away, the reverse of SetUp.
    void TearDown() override {
        shutdown_mgtcmd();
        deregister_all_ioctl_callback();
        MirumapFixture::TearDown();
    }
    // From the mgtcmd program, a separate process.
    Reply send(const ioctl_mirumap_parameters &r) {
        Reply out;
        // The record travels as hex digits on the command line. The program answers with words in
        // pairs, "result" and a number, "record" and hex digits, and the loop below picks them out
        // of whatever else it prints.
        std::string text = bvtest_run(std::string(MGT_SEND) + " 65 " + bvtest_hex(bvtest_bytes_of(r)));
        std::istringstream in(text);
        std::string key, val;
        while (in >> key) {
            if (key == "result") {
                in >> out.result;
            } else if (key == "record") {
                in >> val;
                // Two digits make a byte; an odd digit at the end is ignored.
                for (size_t i = 0; i + 1 < val.size(); i += 2)
                    out.record.push_back(uint8_t(std::stoul(val.substr(i, 2), nullptr, 16)));
            }
        }
        return out;
    }
};

// The second field of the record selects what to set: 1 the resolution, 2 the tolerance, 4 the
// idle and 8 the dirty time-out; 0 just asks. The rows build on one another, so a resolution
// limited to 31 shows in all later answers.
TEST_F(mirumap_params, Code65SetsAndReportsTheMapsParametersInItsRecord) {
    struct Case {
        const char *what;
        ioctl_mirumap_parameters sent;
        int rc;
        ioctl_mirumap_parameters back;  // on failure, the record as sent
        const char *text;
    } cases[] = {
        {"bits set",
         {1, 1, 5, 0, 0, 0},
         -16,
         {1, 1, 5, 0, 0, 0},
         "mirumap_safe_params(1), cannot set parameters with bits set(32), return -EBUSY"},
        {"clear first", {1, 0, 0, 0, 0, 0}, 0, {1, 0, 13, 128, 10000, 5000}, nullptr},  // (clears below)
        {"resolution 5", {1, 1, 5, 0, 0, 0}, 0, {1, 1, 13, 128, 10000, 5000}, nullptr},
        {"resolution 40", {1, 1, 40, 0, 0, 0}, 0, {1, 1, 31, 128, 10000, 5000}, nullptr},
        {"tolerance 2000", {1, 2, 0, 2000, 0, 0}, 0, {1, 2, 31, 1024, 10000, 5000}, nullptr},
        {"idle time-out", {1, 4, 0, 0, 77, 0}, 0, {1, 4, 31, 1024, 10000, 5000}, nullptr},
        {"dirty time-out", {1, 8, 0, 0, 0, 99}, 0, {1, 8, 31, 1024, 10000, 5000}, nullptr},
        {"no mirror",
         {2, 1, 13, 0, 0, 0},
         -22,
         {2, 1, 13, 0, 0, 0},
         "brevan_mirumap_parameters(2), virtual device is not a mirror, return -EINVAL"},
        {"no device",
         {9, 1, 13, 0, 0, 0},
         -19,
         {9, 1, 13, 0, 0, 0},
         "brevan_mirumap_parameters, virtual device 9 doesn't exist, return -ENODEV"},
    };
    // A device without a mirror, for the row expecting -22. Device 9 is not created, which gives
    // -19.
    ASSERT_EQ(0, add_device(2, 1000, {{kDisk0, 600000, 600999}}, kCtlStart + 8192));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Reply r = send(c.sent);
        EXPECT_EQ(c.rc, r.result);
        // Compares the whole record, so a successful call must report all current settings and a
        // failed one must leave the record as sent.
        EXPECT_EQ(bvtest_bytes_of(c.back), r.record);
        if (c.text) {
            EXPECT_TRUE(has(trace(), c.text)) << trace();
        }
        // Between the rows that need set bits and those that need none: the first is refused
        // because of them, and the resolution could not change later if they stayed.
        if (std::string(c.what) == "clear first")
            run_on_event_thread([&] { mirumap_clear_all_bits(&m_->umap); });
    }
    // The map on disk takes the new settings at the dirty timer.
    advance_ms(5000);
    // Polls the disk itself, as this map's writes do not pass through the recorder.
    ASSERT_TRUE(bvtest_eventually([&] { return on_disk().resolution == 31; }, kRealWaitMs));
    OnDisk d = on_disk();
    EXPECT_TRUE(d.valid) << d.json;
    EXPECT_EQ(1024, d.tolerance);
    EXPECT_EQ(0, d.bits_counted);
}

TEST_F(mirumap_params, Code65RefusesABusyOrStoppedMap) {
    run_on_event_thread([&] { mirumap_clear_all_bits(&m_->umap); });
    Req w;
    // Written out because lock() works on umap_, while this test needs the mirror's own map.
    run_on_event_thread([&] { mirumap_lock(&m_->umap, &w.r, 0, 8, 1, 0, req_post); });
    ASSERT_TRUE(bvtest_eventually([&] { return posted(w) == 1; }, kRealWaitMs));
    // Refused with -16 because the range of w is in use. Asking with selector 0 is still answered.
    EXPECT_EQ(-16, send({1, 2, 0, 64, 0, 0}).result);
    EXPECT_TRUE(has(trace(), "mirumap_safe_params(1), the mirror-umap is not idle, return -EBUSY"));
    EXPECT_EQ(0, send({1, 0, 0, 0, 0, 0}).result);  // asking only
    run_on_event_thread([&] { mirumap_unlock(&w.r, 1); });
    Reply r = send({1, 2, 0, 64, 0, 0});  // the idle range is retired (its bit cleared) first
    EXPECT_EQ(0, r.result);
    // The tolerance is now 64 and the other settings keep their values.
    EXPECT_EQ(bvtest_bytes_of(ioctl_mirumap_parameters{1, 2, 13, 64, 10000, 5000}), r.record);
    ::mirumap_shutdown(&m_->umap);
    // The stopped map is refused with -22 before any parameter is considered.
    EXPECT_EQ(-22, send({1, 2, 0, 64, 0, 0}).result);
    EXPECT_TRUE(has(trace(), "brevan_mirumap_parameters(1), mirror umap is not initialized, return -EINVAL"));
}

// ---- stop -------------------------------------------------------------------------------------------

class mirumap_shutdown : public MirumapFixture {
  protected:
    // A start, a write on chunk 5 that leaves its range idle.
    void run_once() {
        ASSERT_EQ(0, start());
        Req w;
        lock(w, 5 * kChunk, 8, 1);
        ASSERT_TRUE(bvtest_eventually([&] { return posted(w) == 1; }, kRealWaitMs));
        unlock(w);
    }
};

TEST_F(mirumap_shutdown, ARunningMapIsWrittenAtStopAndGivesItsPagesBack) {
    fixture(std::to_string(kSectors) + " 13 --bits 3");
    run_once();
    ::mirumap_shutdown(&umap_);  // the pools have their pages from here on
    // Taken after one full run, so pages that the pools keep for good are already in the count and
    // the second run can be checked for equality.
    uint32_t pages = user_pages;
    run_once();
    EXPECT_LE(pages + MIRUMAP_PAGES, user_pages);  // and the pool pages of its lists and range
    // A stop from the event thread is refused and the map stays running, which is why the other
    // tests call it from the test thread.
    on_event([&] { ::mirumap_shutdown(&umap_); });
    EXPECT_TRUE(has(trace(), "mirumap_shutdown(7), called on the event thread, refused"));
    EXPECT_EQ(MIRUMAP_RUNNING, ev([&] { return umap_.state; }));
    size_t before = ops().size();
    ::mirumap_shutdown(&umap_);
    std::vector<Op> o = ops();
    // Exactly one operation is added: the stop writes the map once.
    ASSERT_EQ(before + 1, o.size());
    EXPECT_EQ(map_write(), o.back());
    EXPECT_EQ(pages, user_pages);
    EXPECT_EQ(MIRUMAP_STOPPED, ev([&] { return umap_.state; }));
    OnDisk d = on_disk();
    EXPECT_TRUE(d.valid) << d.json;
    EXPECT_EQ((std::vector<long>{3}), d.chunks);  // chunk 5's idle range retired at the stop
    ::mirumap_shutdown(&umap_);
    // A second stop finds the map stopped and sends nothing to the device.
    EXPECT_EQ(o.size(), ops().size());
}

TEST_F(mirumap_shutdown, AFailedMapIsNotWrittenAtStop) {
    fixture(std::to_string(kSectors) + " 13");
    ASSERT_EQ(0, start());
    on_event([&] { rec_.fail_at = 2; });
    Req w;
    lock(w, 0, 8, 1);
    ASSERT_TRUE(bvtest_eventually([&] { return posted(w) == 1; }, kRealWaitMs));
    unlock(w, 0);
    ::mirumap_shutdown(&umap_);
    // The one that failed; the stop adds none.
    EXPECT_EQ(1, map_writes());
    EXPECT_TRUE(has(trace(), "mirumap_shutdown(7), umap has failed (-5), not written"));
    // The recorder failed the write without passing it down, so the disk still has the empty map
    // of the fixture.
    EXPECT_TRUE(on_disk().chunks.empty());
}

// Removing a mirror (code 7) stops its map through device teardown's hook.
TEST_F(mirumap_shutdown, RemovingTheMirrorStopsAndWritesItsMap) {
    // Taken before the mirror is added, so the mirror and its map together must give everything
    // back.
    uint32_t pages = user_pages;
    ASSERT_EQ(0, add_mirror(1, 0, kDevBlocks));
    brevan_mirror *m = v_->mirrorDev;
    ASSERT_EQ(0, ::mirumap_startup(&m->umap, m->primary, 1));
    // The start wrote a new map with all 32 bits set. Clearing them in memory means the 0 read
    // from disk at the end can come from no write but a later one.
    run_on_event_thread([&] { mirumap_clear_all_bits(&m->umap); });
    // The record of code 7 is just the device's number as a 32-bit integer.
    ASSERT_EQ(0, call(7, bvtest_bytes_of(int32_t(1))));
    EXPECT_EQ(nullptr, v_->mirrorDev);
    EXPECT_EQ(pages, user_pages);
    OnDisk d = on_disk();
    EXPECT_TRUE(d.valid) << d.json;
    EXPECT_EQ(0, d.bits_counted);
}

}  // namespace
