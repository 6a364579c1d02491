// Mirrors end to end, in process on the kernel stand-in: device 1's primary leg and its control area
// (code 19) on disk d0, its secondary leg and the mirror's control area (codes 6 and 29) on disk d1,
// both file-backed; a host through the stand-in's host-side API and SCSI execution; faults through the
// stand-in's fault surface; the map's timers on the test clock. The legs are compared with cmp, both
// headers and the map read back by an independent reader (mirror_check.py), events by evlogdump, the
// management lines at the fake management daemon.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "blockdev.h"
#include "brevan_mgt_records.h"
#include "brevan_mirror.h"
#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_scsi.h"
#include "bvtest_sweep.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "evtmgr.h"
#include "ipc_testkit.h"
#include "kbv_host.h"
#include "kbv_node.h"
#include "kbv_test.h"
#include "kbv_testroot.h"
#include "memmgr.h"
#include "mgt_ioctl.h"
#include "mgt_mirror_hooks.h"
#include "mgt_recbuild.h"
#include "mirror_testdata.h"
#include "mgt_vdev.h"
#include "mirror.h"
#include "mirror_int.h"
#include "mirumap.h"
#include "umap_area.h"
#include "san.h"
#include "timer_wheel.h"
#include "vdev_exec.h"
#include "vdev_teardown.h"
#include "vdev_umap.h"
#include "zavivuipc.h"
#include "zv_kernel_testutil.h"

#ifndef MIRROR_PY_DIR
#define MIRROR_PY_DIR "."
#endif

namespace {


const char *kSan = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50"/>
  <disk name="d0" backing="/var/san/d0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S0"
        capacity="160M" guid="6a0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d1" backing="/var/san/d1.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S1"
        capacity="160M" guid="7b0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
</san>
)";

constexpr uint32_t kCtl = 300000;  // each leg's control area, blocks on its disk (4096 blocks)
constexpr uint32_t kChunk = 8192;  // sectors a map bit covers at resolution 13
constexpr uint32_t kRepStatus = 4, kPrimaryMap = 8, kSecondaryMap = 2052, kMirrorMap = 3074;
constexpr uint32_t kOutOfSync = 0xFFFFFFFFu;
constexpr int kRealWaitMs = 30000;  // bound of the real-time polls

bool has(const std::string &s, const std::string &sub) {
    return s.find(sub) != std::string::npos;
}

// ---- the host -----------------------------------------------------------------------------------

struct HostCmd {
    std::vector<uint8_t> cdb, data;
    kbv_host_result res{};
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::function<void()> then;  // on the host thread, after done

    static void on_done(void *user, const kbv_host_result *r) {
        auto *c = static_cast<HostCmd *>(user);
        std::function<void()> then;
        {
            std::lock_guard<std::mutex> g(c->mu);
            c->res = *r;
            c->done = true;
            then = c->then;
            c->cv.notify_all();
        }
        if (then) then();
    }
    bool wait() {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::milliseconds(kRealWaitMs), [&] { return done; });
    }
    bool finished() {
        std::lock_guard<std::mutex> g(mu);
        return done;
    }
    // "good", or "key/asc/ascq" of a CHECK CONDITION.
    std::string outcome() {
        if (!wait()) return "no completion";
        if (res.scsi_status == 0) return "good";
        return res.sense_len ? bvtest_sense_kcq(res.sense) : "status " + std::to_string(res.scsi_status);
    }
};


// ---- the primary leg's gate ---------------------------------------------------------------------

// In front of both legs' compound I/O (event thread only): records every request that reaches a leg
// (which leg, operation, range) and can hold the data reads, the writes to one leg, or the read of
// the replica status (the first thing a resynchronisation copies).
struct Gate {
    bool hold_reads = false;
    bool hold_repstatus = false;
    brevan_blockdev *hold_writes = nullptr;
    struct Held {
        brevan_blockdev *dev;
        int op;
        uint32_t start, count;
        brevan_bufferdesc bd;
        bool has_bd;
        brevan_post_fn post;
        void *param;
    };
    std::vector<Held> held;
    struct Seen {
        char leg;  // 'P' or 'S'
        int op;
        uint32_t start, count;
    };
    std::vector<Seen> seen;
    brevan_mirror *m = nullptr;
} g_gate;

int gate_io(brevan_blockdev *dev, int op, uint32_t start, uint32_t count, brevan_bufferdesc *bd,
            brevan_post_fn post, void *param) {
    g_gate.seen.push_back({g_gate.m && dev == g_gate.m->primary ? 'P' : 'S', op, start, count});
    if ((g_gate.hold_reads && op == BV_OP_READ) || (g_gate.hold_writes == dev && (op == BV_OP_WRITE || op == BV_OP_WRITE_THROUGH)) ||
        (g_gate.hold_repstatus && op == BV_OP_CONTROL_READ && start == kRepStatus)) {
        g_gate.held.push_back({dev, op, start, count, bd ? *bd : brevan_bufferdesc{}, bd != nullptr, post, param});
        return 0;
    }
    return vdev_io(dev, op, start, count, bd, post, param);
}

// Lets the held requests go, newest first when reversed.
void release_gate(bool reversed = false) {
    std::vector<Gate::Held> h = std::move(g_gate.held);
    g_gate.held.clear();
    g_gate.hold_reads = g_gate.hold_repstatus = false;
    g_gate.hold_writes = nullptr;
    if (reversed) std::reverse(h.begin(), h.end());
    for (Gate::Held &x : h) vdev_io(x.dev, x.op, x.start, x.count, x.has_bd ? &x.bd : nullptr, x.post, x.param);
}

// What reached the legs, as "P42:1000+8" items.
std::string seen_text(const std::function<bool(const Gate::Seen &)> &which) {
    std::string out;
    for (const Gate::Seen &x : g_gate.seen)
        if (which(x))
            out += (out.empty() ? "" : " ") + std::string(1, x.leg) + std::to_string(x.op) + ":" +
                   std::to_string(x.start) + "+" + std::to_string(x.count);
    return out;
}

// ---- the fixture --------------------------------------------------------------------------------

// Both legs' headers as the reader sees them (d0 first).
struct LegHeader {
    bool valid = false;
    long tv_sec = -1, primary = -1, legal = -1;
    unsigned long in_sync = 1234;
};
struct Headers {
    std::string json;
    LegHeader d0, d1;
};

long json_field(const std::string &j, const std::string &key) {
    size_t at = j.find("\"" + key + "\": ");
    if (at == std::string::npos) return -999;
    return strtol(j.c_str() + at + key.size() + 4, nullptr, 10);
}

LegHeader leg_of(const std::string &part) {
    LegHeader h;
    h.valid = has(part, "\"valid\": true");
    h.tv_sec = json_field(part, "tv_sec");
    h.primary = json_field(part.substr(part.find("\"tv_usec\"")), "primary");
    h.legal = json_field(part, "legal_shutdown");
    h.in_sync = (unsigned long)json_field(part, "in_sync");
    return h;
}

class MirrorFixture : public ::testing::Test {
  protected:
    BvTestSysroot root_;
    std::unique_ptr<BvTestClock> clock_;  // outlives the threads that wait on it
    std::unique_ptr<FakeMgtd> mgtd_;
    kbv_initiator *host_ = nullptr;
    brevan_vDevice *v_ = nullptr;
    brevan_mirror *m_ = nullptr;
    uint32_t blocks_ = 65536;  // 32 MiB, 8 chunks

    void SetUp() override {
        kbv_test_reset();
        tlog_reopen();
        set_tlog_level(1);
        g_gate = Gate{};
        ASSERT_TRUE(kbv_test_lay_out(root_, kSan));
        ASSERT_TRUE(zv_test_start_on_kernel());
        clock_ = std::make_unique<BvTestClock>();
        start_linux_timer();
        ASSERT_EQ(0, brevan_vdevexec_startup());
        ASSERT_EQ(0, brevan_init_mirror());
        umap_install_hooks();
        mirror_install_hooks();
        ASSERT_EQ(0, init_zavivuipc());
        mgtd_ = std::make_unique<FakeMgtd>(root_.sub("/tmp/mgtd.log"), std::vector<std::string>{});
        ASSERT_TRUE(mgtd_->started());
    }

    void TearDown() override {
        run_on_event_thread([] { release_gate(); });
        kbv_test_fault_clear(-1);
        detach();
        if (v_ && get_vdev(1) == v_ && v_->mirrorDev) brevan_mirror_shutdown(v_->mirrorDev);
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        mgtd_.reset();
        deinit_zavivuipc();
        brevan_deinit_mirror();
        mgt_set_mirror_hooks(nullptr);
        stop_linux_timer();
        zv_test_stop_closing_upcall();
        brevan_vdevexec_shutdown();
        mirror_sync_cmdsout = 2;
        mirror_sync_blksize = 65536;
        set_tlog_level(0);
    }

    int call(int code, std::vector<uint8_t> rec) { return ioctl_callback(code, rec.data(), int(rec.size())); }
    int call_id(int code, int32_t id = 1) { return call(code, bvtest_bytes_of(id)); }
    int resync(int full) {
        int32_t r[2] = {1, full};
        return call(12, bvtest_bytes_of(r));
    }
    int umap_code(int code, const uint8_t *disk) {
        ioctl_umap_info u{};
        u.vdev_id = 1;
        memcpy(u.rdevUmap.pdev_guid, disk, 16);
        u.rdevUmap.startblk = kCtl;
        u.rdevUmap.endblk = kCtl + 4095;
        return call(code, bvtest_bytes_of(u));
    }
    // Codes 2, 19 and 6: device 1 on d0 and its mirror leg on d1, not started.
    void make_legs() {
        ASSERT_EQ(0, call(2, mgt_add_vdev_rec(1, 1, blocks_, kVdevGuid, kInq, {{kDisk0, 0, blocks_ - 1}})));
        ASSERT_EQ(0, umap_code(19, kDisk0));
        std::vector<uint8_t> b = bvtest_bytes_of(ioctl_add_mirror{1, 1});
        mgt_append_segs(b, {{kDisk1, 0, blocks_ - 1}});
        ASSERT_EQ(0, call(6, b));
        v_ = get_vdev(1);
        m_ = v_->mirrorDev;
        ASSERT_NE(nullptr, m_);
    }
    // Codes 29 and 4, the order in which the management side loads a device: the mirror starts from
    // its headers.
    int start_mirror() {
        int rc = umap_code(29, kDisk1);
        if (rc) return rc;
        return call(4, mgt_clients_rec(1, {{1, 3}}));
    }
    // Headers of a mirror in sync written an hour ago, and clean maps on both legs.
    void in_sync_fixture() {
        fixture("--primary 1 --in-sync 1", "--primary 0 --in-sync 1", "", "");
    }
    // A mirror in sync, a host attached.
    void start_in_sync() {
        make_legs();
        in_sync_fixture();
        ASSERT_EQ(0, start_mirror());
        ASSERT_EQ(MIRROR_STATE_IN_SYNC, m_->state.load());
        attach();
    }
    void attach() {
        host_ = kbv_host_new(KBV_TRANSPORT_ISCSI, nullptr, nullptr);
        ASSERT_NE(nullptr, host_);
        ASSERT_GT(kbv_host_attach(host_, 1, 1, 3, 0, 0, 1, 0), 0);
        std::unique_ptr<HostCmd> tur = start({0, 0, 0, 0, 0, 0}, {});  // the attach's unit attention
        ASSERT_TRUE(tur->wait());
    }
    void detach() {
        if (!host_) return;
        kbv_host_detach(host_, true);
        kbv_host_free(host_);
        host_ = nullptr;
    }

    std::unique_ptr<HostCmd> start(std::vector<uint8_t> cdb, std::vector<uint8_t> out, uint32_t in_len = 0,
                                   std::function<void()> then = nullptr) {
        auto c = std::make_unique<HostCmd>();
        bool sends = !out.empty();
        c->cdb = std::move(cdb);
        c->data = sends ? std::move(out) : std::vector<uint8_t>(in_len);
        c->then = std::move(then);
        int rc = kbv_host_exec(host_, c->cdb.data(), uint32_t(c->cdb.size()), sends ? c->data.data() : nullptr,
                               sends ? uint32_t(c->data.size()) : 0, in_len ? c->data.data() : nullptr, in_len,
                               HostCmd::on_done, c.get());
        EXPECT_EQ(0, rc);
        return c;
    }
    std::unique_ptr<HostCmd> start_write(uint32_t lba, std::vector<uint8_t> data) {
        uint16_t n = uint16_t(data.size() / 512);
        return start(bvtest_rw10(0x2A, lba, n), std::move(data));
    }
    std::string write(uint32_t lba, std::vector<uint8_t> data) { return start_write(lba, std::move(data))->outcome(); }
    std::string read(uint32_t lba, uint16_t n, std::vector<uint8_t> *out) {
        std::unique_ptr<HostCmd> c = start(bvtest_rw10(0x28, lba, n), {}, n * 512u);
        std::string o = c->outcome();
        if (out) *out = c->data;
        return o;
    }

    std::string backing(const char *disk) { return root_.sub(std::string("/var/san/") + disk + ".img"); }
    std::vector<uint8_t> file_bytes(const char *disk, uint64_t lba, size_t n) {
        std::vector<uint8_t> b(n);
        std::ifstream f(backing(disk), std::ios::binary);
        f.seekg(std::streamoff(lba * 512));
        f.read(reinterpret_cast<char *>(b.data()), std::streamsize(n));
        b.resize(size_t(f.gcount()));
        return b;
    }
    void file_write(const char *disk, uint64_t lba, const std::vector<uint8_t> &b) {
        std::fstream f(backing(disk), std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(lba * 512));
        f.write(reinterpret_cast<const char *>(b.data()), std::streamsize(b.size()));
    }
    std::string py(const std::string &args) {
        int rc = -1;
        std::string line = std::string("python3 ") + MIRROR_PY_DIR + "/mirror_check.py " + args;
        std::string out = bvtest_run(line, &rc);
        EXPECT_TRUE(rc == 0 || rc == 1) << line << "\n" << out;
        return out;
    }
    // Reader commands, joined by " + " to run in one process.
    std::string header_cmd(const char *disk, const std::string &args) {
        return "header-write " + backing(disk) + " " + std::to_string(kCtl) + " " + args;
    }
    std::string map_cmd(const char *disk, const std::string &args) {
        return "write " + backing(disk) + " " + std::to_string(kCtl) + " " + std::to_string(blocks_) + " 13 " + args;
    }
    // The start-up decision the reader reaches from both headers on disk.
    std::string decide() {
        std::string d = py("--decide " + backing("d0") + " " + std::to_string(kCtl) + " " + backing("d1") + " " +
                           std::to_string(kCtl));
        return d.substr(0, d.find('\n'));
    }
    std::string headers_cmd() {
        return "--header " + backing("d0") + " " + std::to_string(kCtl) + " " + backing("d1") + " " +
               std::to_string(kCtl);
    }
    // Both legs' headers and maps as a fixture writes them; answers the headers then on disk.
    Headers fixture(const std::string &h0, const std::string &h1, const std::string &m0, const std::string &m1) {
        return parse_headers(py(header_cmd("d0", h0) + " + " + header_cmd("d1", h1) + " + " + map_cmd("d0", m0) +
                                " + " + map_cmd("d1", m1) + " + " + headers_cmd()));
    }
    Headers headers() { return parse_headers(py(headers_cmd())); }
    Headers parse_headers(const std::string &json) {
        Headers h;
        h.json = json;
        size_t sec = h.json.find("\"secondary\"");
        if (sec == std::string::npos) return h;
        h.d0 = leg_of(h.json.substr(0, sec));
        h.d1 = leg_of(h.json.substr(sec));
        return h;
    }
    // The map on d0's or d1's control area as the reader sees it: valid, and the chunks set.
    std::string map_on(const char *disk) { return py("check " + backing(disk) + " " + std::to_string(kCtl)); }

    // Silent cmp of the legs' data ranges, or of their control areas from byte 2048 to 0x180400.
    std::string cmp_data() {
        return bvtest_run("cmp -n " + std::to_string(uint64_t(blocks_) * 512) + " " + backing("d0") + " " +
                          backing("d1") + " 2>&1");
    }
    std::string cmp_control() {
        uint64_t skip = uint64_t(kCtl) * 512 + 2048;
        return bvtest_run("cmp -i " + std::to_string(skip) + ":" + std::to_string(skip) + " -n " +
                          std::to_string(0x180400 - 2048) + " " + backing("d0") + " " + backing("d1") + " 2>&1");
    }
    std::string events() {
        return bvtest_run(bvtest_binary_dir() + "/tools/evlogdump/evlogdump " +
                          root_.sub("/var/log/brevan/events.log"));
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }

    template <class F>
    auto ev(F f) -> decltype(f()) {
        decltype(f()) out{};
        run_on_event_thread([&] { out = f(); });
        return out;
    }
    // Both legs' compound I/O through the gate (the legs change places on a swap).
    void gate_legs() {
        run_on_event_thread([&] {
            g_gate.m = m_;
            v_->dev.dev.user_io_func = gate_io;
            m_->mdev.dev.user_io_func = gate_io;
        });
    }
    void hold_disk(const uint8_t *guid, bool on) {
        pdev_guid_req g;
        memcpy(g.pdev_guid, guid, 16);
        int fd = bv_open("/dev/kbvioctl", O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, bv_ioctl(fd, KBV_ALIAS_REQ(on ? KBV_NR_PAUSE_PDEV_GUID : KBV_NR_RESUME_PDEV_GUID, sizeof g), &g));
        bv_close(fd);
    }
    int fault(san_fault_kind kind, int unit, uint64_t first = 0, uint64_t last = UINT64_MAX, int opcode = -1) {
        san_fault f{};
        f.kind = kind;
        f.unit = unit;
        f.path = -1;
        f.lba_first = first;
        f.lba_last = last;
        f.opcode = opcode;
        int id = kbv_test_fault(f);
        EXPECT_GE(id, 0);
        return id;
    }
    bool settled(int state) {
        return bvtest_eventually(
            [&] {
                return ev([&] {
                    return m_->state == state && !m_->resync_in_progress && m_->status_activity == 0 &&
                           m_->num_active == 0;
                });
            },
            kRealWaitMs);
    }
    // Writes the map image now (a management thread), for the reader.
    void flush_map() { ASSERT_EQ(0, mirumap_flush(&m_->umap)); }
    std::string set_chunks(const char *disk) {
        std::string j = map_on(disk);
        size_t at = j.find("\"set_chunks\": ");
        return at == std::string::npos ? j : j.substr(at + 14, j.find(']', at) - at - 13);
    }
    // Code 13 on a mirror in sync: out of sync.
    void stop_mirror() {
        ASSERT_EQ(0, call_id(13));
        ASSERT_TRUE(settled(MIRROR_STATE_OUT_OF_SYNC));
    }
    // Code 12, the resynchronisation then held at its first copy, one piece at a time: state 1.
    void resync_held(int full) {
        mirror_sync_cmdsout = 1;
        run_on_event_thread([] { g_gate.hold_repstatus = true; });
        ASSERT_EQ(0, resync(full));
        ASSERT_TRUE(bvtest_eventually([&] { return ev([&] { return !g_gate.held.empty(); }); }, kRealWaitMs));
        ASSERT_EQ(MIRROR_STATE_RESYNCING, m_->state.load());
    }
    // A request straight to the mirror, as a device above it makes one, and its status.
    int direct_io(int op, uint32_t start, uint32_t n) {
        struct Done {
            std::atomic<bool> done{false};
            std::atomic<int> status{-1};
        } d;
        int rc = ev([&] {
            return ::mirror_io(&m_->dev, op, start, n, nullptr,
                               [](brevan_command_result *r) {
                                   auto *x = static_cast<Done *>(r->user_param);
                                   x->status = int(r->status);
                                   brevan_release_result(r);
                                   x->done = true;
                               },
                               &d);
        });
        if (rc) return rc;
        EXPECT_TRUE(bvtest_eventually([&] { return d.done.load(); }, kRealWaitMs));
        return d.status;
    }
    size_t seen_mark() {
        return ev([] { return g_gate.seen.size(); });
    }
    // Data requests (reads, writes, verifies) that reached the legs since mark.
    std::string data_seen(size_t mark, char leg = 0) {
        return ev([&] {
            std::vector<Gate::Seen> all = g_gate.seen;
            g_gate.seen.erase(g_gate.seen.begin(), g_gate.seen.begin() + long(std::min(mark, all.size())));
            std::string t = seen_text([leg](const Gate::Seen &x) {
                return (!leg || x.leg == leg) && (x.op == BV_OP_READ || x.op == BV_OP_WRITE || x.op == BV_OP_WRITE_THROUGH || x.op == BV_OP_VERIFY || x.op == BV_OP_SYNC);
            });
            g_gate.seen = all;
            return t;
        });
    }
};

// ---- start-up -----------------------------------------------------------------------------------

class mirror_startup : public MirrorFixture {
  protected:
    // Code 3: the device, its mirror and both control areas go, for the next case.
    void remove_device() {
        ASSERT_EQ(0, call_id(3));
        ASSERT_EQ(nullptr, get_vdev(1));
        v_ = nullptr;
        m_ = nullptr;
    }
};

// Each case: both legs' headers and maps as a fixture writes them, faults on the header blocks, then
// codes 29 and 4. Resynchronisations are held at their first read so that the headers the start-up
// wrote can be read back; then they run to the end.
TEST_F(mirror_startup, TheTwoHeadersDecideWhichLegLeadsAndWhetherToResynchronise) {
    enum { NONE = 0, READ0 = 1, READ1 = 2, WRITE0 = 4 };
    const std::string T = " --sec 1600000000 --usec 250000";
    struct Case {
        const char *name;
        std::string d0, d1;          // header-write arguments
        std::string map0, map1;      // map-write arguments
        int faults;
        int rc;
        const char *decision;        // "" when start-up fails
        const char *primary_disk;    // the leg that leads afterwards
        uint32_t in_sync;            // what start-up wrote
        bool d0_written, d1_written;
        int final_state;
        uint32_t copied;             // data blocks the resynchronisation copied
    } cases[] = {
        {"equal, both in sync, clean map", "--primary 1 --in-sync 1" + T, "--primary 0 --in-sync 1" + T, "", "",
         NONE, 0, "IN_SYNC", "d0", 1, true, true, 2, 0},
        {"equal, both in sync, a chunk marked", "--primary 1 --in-sync 1" + T, "--primary 0 --in-sync 1" + T,
         "--bits 2", "", NONE, 0, "IN_SYNC", "d0", 0, true, true, 2, kChunk},
        {"equal, secondary resynchronising", "--primary 1 --in-sync 1" + T, "--primary 0 --in-sync 0" + T,
         "--bits 5", "", NONE, 0, "RESYNC_FROM_MAP", "d0", 0, true, true, 2, kChunk},
        {"equal, both resynchronising", "--primary 1 --in-sync 0" + T, "--primary 0 --in-sync 0" + T, "", "",
         NONE, 0, "RESYNC_FROM_MAP", "d0", 0, true, true, 2, 0},
        {"equal, secondary out of sync", "--primary 1 --in-sync 1" + T, "--primary 0 --in-sync 0xFFFFFFFF" + T,
         "", "", NONE, 0, "OUT_OF_SYNC", "d0", kOutOfSync, true, true, 3, 0},
        {"flags equal, secondary newer", "--primary 1 --in-sync 1 --sec 1600000000",
         "--primary 1 --in-sync 1 --sec 1600000001", "", "", NONE, 0, "OUT_OF_SYNC, swap", "d1", kOutOfSync, true,
         true, 3, 0},
        {"flags equal, primary newer by a microsecond", "--primary 1 --in-sync 1 --usec 250001",
         "--primary 1 --in-sync 1 --usec 250000", "", "", NONE, 0, "OUT_OF_SYNC", "d0", kOutOfSync, true, true, 3,
         0},
        {"flags differ, the secondary's set", "--primary 0 --in-sync 1" + T, "--primary 1 --in-sync 1" + T, "", "",
         NONE, 0, "IN_SYNC, swap", "d1", 1, true, true, 2, 0},
        {"primary unreadable", "--primary 1 --in-sync 1" + T, "--primary 0 --in-sync 1" + T, "", "", READ0, 0,
         "OUT_OF_SYNC, swap", "d1", kOutOfSync, false, true, 3, 0},
        {"secondary unreadable", "--primary 1 --in-sync 1" + T, "--primary 0 --in-sync 1" + T, "", "", READ1, 0,
         "OUT_OF_SYNC", "d0", kOutOfSync, true, false, 3, 0},
        {"both unreadable", "--primary 1 --in-sync 1" + T, "--primary 0 --in-sync 1" + T, "", "", READ0 | READ1, -5,
         "", "d0", 0, false, false, 0, 0},
        {"no signature on either", "--signature 0" + T, "--signature 0" + T, "", "", NONE, 0, "FULL_RESYNC", "d0", 0,
         true, true, 2, 65536},
        {"a signature on one", "--primary 1 --in-sync 1" + T, "--signature 0x6010F086" + T, "", "", NONE, 0,
         "FULL_RESYNC", "d0", 0, true, true, 2, 65536},
        {"the primary's header cannot be written", "--primary 1 --in-sync 1" + T, "--primary 0 --in-sync 1" + T,
         "", "", WRITE0, -5, "IN_SYNC", "d0", 0, false, false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Headers before = fixture(c.d0, c.d1, c.map0, c.map1);
        if (*c.decision && !(c.faults & (READ0 | READ1))) {
            EXPECT_EQ(c.decision, decide()) << "the reader";
        }
        make_legs();
        gate_legs();
        run_on_event_thread([] { g_gate.hold_repstatus = true; });
        std::vector<int> ids;
        if (c.faults & READ0) ids.push_back(fault(SAN_F_MEDIUM_ERROR, 0, kCtl, kCtl));
        if (c.faults & READ1) ids.push_back(fault(SAN_F_MEDIUM_ERROR, 1, kCtl, kCtl));
        if (c.faults & WRITE0) ids.push_back(fault(SAN_F_MEDIUM_ERROR, 0, kCtl, kCtl, 0x2A));
        std::string t0 = trace();
        int rc = umap_code(29, kDisk1);
        EXPECT_EQ(c.rc, rc);
        std::string t = trace().substr(t0.size());
        for (int id : ids) kbv_test_fault_clear(id);
        if (*c.decision) {
            EXPECT_TRUE(has(t, std::string("brevan_mirror_startup(1), ") + c.decision + "\n")) << t;
        }
        Headers h = headers();
        if (rc != 0) {
            EXPECT_EQ(nullptr, m_->control_dev);
            EXPECT_EQ(before.json, h.json) << "nothing written";
            remove_device();
            continue;
        }
        ASSERT_EQ(0, call(4, mgt_clients_rec(1, {{1, 3}})));
        bool d1_leads = std::string(c.primary_disk) == "d1";
        EXPECT_EQ(d1_leads ? kDisk1[0] : kDisk0[0], v_->control_dev->pdev_guid[0]);
        const LegHeader &lead = d1_leads ? h.d1 : h.d0, &other = d1_leads ? h.d0 : h.d1;
        const bool lead_written = d1_leads ? c.d1_written : c.d0_written;
        const bool other_written = d1_leads ? c.d0_written : c.d1_written;
        const LegHeader &other_before = d1_leads ? before.d0 : before.d1;
        ASSERT_TRUE(lead_written);
        EXPECT_TRUE(lead.valid) << h.json;
        EXPECT_EQ(1700000000, lead.tv_sec) << h.json;  // the test clock's time
        EXPECT_EQ(1, lead.primary) << h.json;
        EXPECT_EQ(0, lead.legal) << h.json;
        EXPECT_EQ(c.in_sync, lead.in_sync) << h.json;
        if (other_written) {
            EXPECT_EQ(1700000000, other.tv_sec) << h.json;
            EXPECT_EQ(0, other.primary) << h.json;
            EXPECT_EQ(c.in_sync, other.in_sync) << h.json;
        } else {
            EXPECT_EQ(other_before.tv_sec, other.tv_sec) << h.json;
        }
        if (d1_leads) {
            EXPECT_TRUE(mgtd_->wait_log(std::string("vdev_mirror_primary 1 ") + kDisk1Text + " 300000"))
                << mgtd_->log();
        }
        run_on_event_thread([] { release_gate(); });
        EXPECT_TRUE(settled(c.final_state)) << m_->state.load();
        if (c.final_state == MIRROR_STATE_IN_SYNC && c.in_sync == 0) {
            EXPECT_EQ(c.copied, m_->sync_copied);
            Headers after = headers();
            EXPECT_EQ(1u, after.d0.in_sync) << after.json;
            EXPECT_EQ(1u, after.d1.in_sync) << after.json;
            EXPECT_EQ("", cmp_control());
        }
        remove_device();
    }
    std::string e = events();
    EXPECT_TRUE(has(e, "Mirror synchronization for virtual device 1 started")) << e;
    EXPECT_TRUE(has(e, "Mirror synchronization for virtual device 1 finished")) << e;
}


// Fault sweep of the control-area writes (headers and map) of one leg: a mirror started in sync, a
// host write, a stop (out of sync), a host write that reaches the primary only, the map written. Each
// case fails the k-th write to that leg's control area, then the device is removed and started again
// without faults. The restart's decision must be the one the independent reader reaches from the
// headers on disk; no write the host saw succeed may be lost; a mirror that says it is in sync must
// have equal legs; a resynchronisation from the map then makes them equal; the next host write succeeds.
TEST_F(mirror_startup, SweepOfTheControlAreaWrites) {
    const std::vector<uint8_t> A(4096, 0xA1), B(4096, 0xB2), C(4096, 0xC3);
    auto quiet = [&] {
        return bvtest_eventually(
            [&] {
                return ev([&] {
                    return m_->state != MIRROR_STATE_RESYNCING && !m_->resync_in_progress &&
                           m_->status_activity == 0 && m_->num_active == 0;
                });
            },
            kRealWaitMs);
    };
    auto decision_of = [](const std::string &t) {
        const std::string key = "brevan_mirror_startup(1), ";
        for (size_t at = t.find(key); at != std::string::npos; at = t.find(key, at + 1)) {
            std::string rest = t.substr(at + key.size(), t.find('\n', at) - at - key.size());
            for (const char *d : {"IN_SYNC", "RESYNC_FROM_MAP", "OUT_OF_SYNC", "FULL_RESYNC"})
                if (rest.rfind(d, 0) == 0) return rest;
        }
        return std::string("(none traced)");
    };
    // One run: k 0 is the counting run. Answers the writes seen (0x2A; *seen16 the 0x8A ones).
    auto run = [&](const std::string &name, int unit, int k, int *seen16) -> int {
        SCOPED_TRACE(name);
        in_sync_fixture();
        for (const char *disk : {"d0", "d1"})
            for (uint32_t lba : {100u, 200u, 300u}) file_write(disk, lba, std::vector<uint8_t>(4096));
        make_legs();
        san_fault f{};
        f.kind = SAN_F_MEDIUM_ERROR;
        f.unit = unit;
        f.path = -1;
        f.lba_first = kCtl;
        f.lba_last = kCtl + 4095;
        f.opcode = 0x2A;
        f.counting = k == 0;
        f.skip = k > 0 ? k - 1 : 0;
        f.count = 1;
        int id = kbv_test_fault(f);
        f.opcode = 0x8A;
        f.counting = true;
        int id16 = kbv_test_fault(f);
        std::string a = "not sent", b = "not sent";
        if (start_mirror() == 0) {
            attach();
            a = write(100, A);
            call_id(13);
            EXPECT_TRUE(quiet()) << name;
            b = write(200, B);
            mirumap_flush(&m_->umap);
            EXPECT_TRUE(quiet()) << name;
        }
        int seen = san_fault_seen(kbv_test_san(), id);
        if (seen16) *seen16 = san_fault_seen(kbv_test_san(), id16);
        kbv_test_fault_clear(-1);
        detach();
        remove_device();

        // Again, without faults.
        std::string want = decide();
        std::string hjson = headers().json;
        make_legs();
        std::string t0 = trace();
        EXPECT_EQ(0, umap_code(29, kDisk1)) << name;
        std::string got = decision_of(trace().substr(t0.size()));
        EXPECT_EQ(want, got) << name << "\n" << hjson;
        EXPECT_EQ(0, call(4, mgt_clients_rec(1, {{1, 3}}))) << name;
        EXPECT_TRUE(quiet()) << name;
        attach();
        for (auto [lba, outcome, data] : {std::tuple{100u, a, &A}, std::tuple{200u, b, &B}}) {
            if (outcome != "good") continue;
            std::vector<uint8_t> back;
            EXPECT_EQ("good", read(lba, 8, &back)) << name;
            EXPECT_TRUE(back == *data) << name << ": the host's write at " << lba << " is lost (decision " << got
                                       << ")\n" << hjson;
        }
        if (m_->state == MIRROR_STATE_IN_SYNC) {
            EXPECT_EQ("", cmp_data()) << name << ": in sync, legs differ";
        }
        // Out of sync: a resynchronisation from the map copies every region written since (the write at
        // 200 made while the map's write may have failed among them) and ends with equal legs.
        if (m_->state == MIRROR_STATE_OUT_OF_SYNC) {
            EXPECT_EQ(0, resync(0)) << name;
            EXPECT_TRUE(settled(MIRROR_STATE_IN_SYNC)) << name << ": state " << m_->state.load();
            EXPECT_LT(m_->sync_copied, blocks_) << name << ": from the map";
            EXPECT_EQ("", cmp_data()) << name << ": a region written is not resynchronised";
        }
        EXPECT_EQ("good", write(300, C)) << name << ": the next command";
        std::vector<uint8_t> back;
        EXPECT_EQ("good", read(300, 8, &back)) << name;
        EXPECT_TRUE(back == C) << name;
        EXPECT_TRUE(quiet()) << name;
        detach();
        remove_device();
        return seen;
    };
    for (auto [kind, unit] : {std::pair{"primary-write", 0}, std::pair{"secondary-write", 1}}) {
        int seen16 = -1;
        int n = run(bvtest_sweep_name("control area", kind, 0), unit, 0, &seen16);
        EXPECT_EQ(0, seen16) << kind << ": the control area is written with WRITE(10) only";
        ASSERT_GE(n, 3) << kind;
        std::printf("control area, %s: N=%d\n", kind, n);
        for (int k : bvtest_sweep_ks(kind, n)) {
            run(bvtest_sweep_name("control area", kind, k), unit, k, nullptr);
            if (HasFatalFailure()) return;
        }
    }
}


// ---- the request path ---------------------------------------------------------------------------

class mirror_io : public MirrorFixture {};

// What mirror_io refuses before it queues anything, called as a device above it would call it.
TEST_F(mirror_io, BadRequestsAreRefusedWithTheirErrorAndTraced) {
    make_legs();
    std::vector<uint8_t> buf(8 * 512);
    auto io = [&](int op, uint32_t start, uint32_t n, uint32_t buflen) {
        return ev([&] {
            brevan_bufferdesc bd{};
            bd.buftype = BV_BUF_FLAT;
            bd.is_user_buf = 1;
            bd.bufptr = buf.data();
            bd.buflen = buflen;
            bd.bufsrc = 6;
            return ::mirror_io(&m_->dev, op, start, n, &bd, [](brevan_command_result *r) { brevan_release_result(r); },
                             nullptr);
        });
    };
    std::string t0 = trace();
    EXPECT_EQ(-22, io(BV_OP_READ, 0, 8, 4096)) << "not started";
    EXPECT_TRUE(has(trace().substr(t0.size()), "mirror_io(1), invalid state: 0, return -EINVAL"));
    in_sync_fixture();
    ASSERT_EQ(0, start_mirror());
    const uint32_t N = blocks_;
    struct Case {
        const char *name;
        int op;
        uint32_t start, n, buflen;
        int rc;
        const char *traced;
    } cases[] = {
        {"crosses the end", BV_OP_WRITE, N - 4, 8, 4096, -22,
         "request out of range, start=65532, num=8, nblk=65536, return -EINVAL"},
        {"starts at the end", BV_OP_READ, N, 0, 4096, -22, "request out of range, start=65536, num=0"},
        {"past the control area", BV_OP_CONTROL_READ, 4090, 8, 4096, -22,
         "request out of range, start=4090, num=8, nblk=4096"},
        {"short buffer", BV_OP_WRITE, 0, 8, 4095, -14, "bad buffer size, buflen=4095, num=8, blksize=512"},
        {"short buffer, control", BV_OP_CONTROL_WRITE, 0, 2, 1000, -14, "bad buffer size, buflen=1000, num=2"},
        {"an operation the mirror does not carry", 99, 0, 8, 4096, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t0 = trace();
        EXPECT_EQ(c.rc, io(c.op, c.start, c.n, c.buflen));
        if (*c.traced) {
            EXPECT_TRUE(has(trace().substr(t0.size()), std::string("mirror_io(1), ") + c.traced))
                << trace().substr(t0.size());
        }
    }
    // The unknown operation was queued and answered -22 through its post.
    EXPECT_TRUE(has(trace(), "mirror_kick_requests, mirror_start_iop failed: -22"));
    EXPECT_TRUE(bvtest_eventually([&] { return m_->iop_activity.load() == 0; }, kRealWaitMs));
    // No request can be had.
    objectlist *pool = ev([] { return std::exchange(mirror_iop_pool, nullptr); });
    t0 = trace();
    EXPECT_EQ(-12, io(BV_OP_READ, 0, 8, 4096));
    run_on_event_thread([pool] { mirror_iop_pool = pool; });
    EXPECT_TRUE(has(trace().substr(t0.size()), "mirror_io(1), malloc failed for iop, return -ENOMEM"));
}

// Reads go to the primary; writes to both legs unless out of sync; verify and sync to the secondary
// only in sync. Out of sync a write's chunk stays marked in the map.
TEST_F(mirror_io, EachOperationReachesTheLegsItsStateNames) {
    start_in_sync();
    gate_legs();
    const uint32_t lba = 3 * kChunk + 16;
    // Host writes arrive as 211; SYNCHRONIZE CACHE as 53; verify 47 as a device above the mirror asks.
    struct Case {
        int state;
        const char *reads, *writes, *syncs, *verifies;
    } cases[] = {
        {MIRROR_STATE_IN_SYNC, "P40:24592+8", "P211:24592+8 S211:24592+8", "P53:0+0 S53:0+0",
         "P47:24592+8 S47:24592+8"},
        {MIRROR_STATE_RESYNCING, "P40:24592+8", "P211:24592+8 S211:24592+8", "P53:0+0", "P47:24592+8"},
        {MIRROR_STATE_OUT_OF_SYNC, "P40:24592+8", "P211:24592+8", "P53:0+0", "P47:24592+8"},
    };
    uint32_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        if (c.state == MIRROR_STATE_RESYNCING) resync_held(0);
        if (c.state == MIRROR_STATE_OUT_OF_SYNC) {
            run_on_event_thread([] { release_gate(); });
            ASSERT_TRUE(settled(MIRROR_STATE_IN_SYNC));
            stop_mirror();
        }
        std::vector<uint8_t> rec = record_of(++n, 4096);
        size_t mark = seen_mark();
        EXPECT_EQ("good", write(lba, rec));
        EXPECT_EQ(c.writes, data_seen(mark));
        mark = seen_mark();
        EXPECT_EQ("good", read(lba, 8, nullptr));
        EXPECT_EQ(c.reads, data_seen(mark));
        mark = seen_mark();
        EXPECT_EQ("good", start({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {})->outcome());
        EXPECT_EQ(c.syncs, data_seen(mark));
        mark = seen_mark();
        EXPECT_EQ(0, direct_io(BV_OP_VERIFY, lba, 8));
        EXPECT_EQ(c.verifies, data_seen(mark));
        EXPECT_EQ(rec, file_bytes("d0", lba, 4096));
        if (c.state == MIRROR_STATE_OUT_OF_SYNC) {
            EXPECT_NE(rec, file_bytes("d1", lba, 4096));
            flush_map();
            EXPECT_EQ("[3]", set_chunks("d0"));
        } else {
            EXPECT_EQ(rec, file_bytes("d1", lba, 4096));
        }
    }
}

// Sixteen requests at most go to the legs at once, one while a resynchronisation runs; the rest wait
// and all complete.
TEST_F(mirror_io, AtMostSixteenRequestsAreActiveAndOneDuringAResynchronisation) {
    start_in_sync();
    gate_legs();
    struct Case {
        bool resync;
        int active;
    } cases[] = {{false, 16}, {true, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.resync);
        if (c.resync) resync_held(0);
        run_on_event_thread([] { g_gate.hold_reads = true; });
        std::vector<std::unique_ptr<HostCmd>> cmds;
        for (uint32_t i = 0; i < 20; ++i) cmds.push_back(start(bvtest_rw10(0x28, i * 64, 8), {}, 4096));
        EXPECT_TRUE(bvtest_eventually(
            [&] { return m_->num_active.load() + m_->num_waiting.load() == 20; }, kRealWaitMs));
        EXPECT_EQ(c.active, m_->num_active.load());
        EXPECT_EQ(20 - c.active, m_->num_waiting.load());
        // Held reads are let go one round at a time, so the limit holds throughout.
        for (int round = 0; round < 40 && m_->iop_activity.load() > 0; ++round) {
            run_on_event_thread([&] {
                EXPECT_LE(m_->num_active.load(), c.active);
                std::vector<Gate::Held> h, keep;
                for (Gate::Held &x : g_gate.held) (x.op == BV_OP_READ ? h : keep).push_back(x);
                g_gate.held = keep;  // a held resynchronisation stays held
                for (Gate::Held &x : h)
                    vdev_io(x.dev, x.op, x.start, x.count, x.has_bd ? &x.bd : nullptr, x.post, x.param);
            });
            bvtest_eventually(
                [&] {
                    return ev([] {
                        return std::any_of(g_gate.held.begin(), g_gate.held.end(),
                                           [](const Gate::Held &x) { return x.op == BV_OP_READ; });
                    }) || m_->iop_activity == 0;
                },
                kRealWaitMs);
        }
        for (auto &cmd : cmds) EXPECT_EQ("good", cmd->outcome());
        run_on_event_thread([] { release_gate(); });
        ASSERT_TRUE(settled(MIRROR_STATE_IN_SYNC));
    }
}

// The secondary fails three writes in sync, their answers arriving newest first: each is requeued,
// the mirror goes out of sync (event 1017, the primary's header), and the writes run again on the
// primary in the order they came, completing good to the host; their chunks stay marked.
TEST_F(mirror_io, ASecondaryFailingInSyncRerunsItsWritesOnThePrimaryInTheirOrder) {
    start_in_sync();
    gate_legs();
    run_on_event_thread([&] { g_gate.hold_writes = &m_->mdev.dev; });
    const uint32_t lbas[3] = {1 * kChunk, 4 * kChunk + 8, 6 * kChunk + 64};
    std::vector<std::unique_ptr<HostCmd>> cmds;
    for (uint32_t i = 0; i < 3; ++i) {
        cmds.push_back(start_write(lbas[i], record_of(100 + i)));
        ASSERT_TRUE(bvtest_eventually([&] { return ev([&] { return g_gate.held.size() == i + 1; }); }, kRealWaitMs));
    }
    for (auto &cmd : cmds) EXPECT_FALSE(cmd->finished()) << "no write completes before both legs answered";
    fault(SAN_F_MEDIUM_ERROR, 1, 0, blocks_ - 1, 0x2A);
    size_t mark = seen_mark();
    std::string t0 = trace();
    run_on_event_thread([] { release_gate(true); });
    for (auto &cmd : cmds) EXPECT_EQ("good", cmd->outcome());
    ASSERT_TRUE(settled(MIRROR_STATE_OUT_OF_SYNC));
    std::string t = trace().substr(t0.size());
    EXPECT_TRUE(has(t, "mirror_post: secondary failure, begin fail procedure")) << t;
    // The secondary's failed answers came first; the reruns are the primary's.
    EXPECT_EQ("P211:8192+8 P211:32776+8 P211:49216+8", data_seen(mark, 'P'));
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(record_of(100 + i), file_bytes("d0", lbas[i], 4096));
        std::vector<uint8_t> back;
        EXPECT_EQ("good", read(lbas[i], 8, &back));
        EXPECT_EQ(record_of(100 + i), back);
    }
    std::string e = events();
    EXPECT_TRUE(has(e, "Secondary virtual device 1 has failed, set out of sync")) << e;
    Headers h = headers();
    EXPECT_EQ(kOutOfSync, h.d0.in_sync) << h.json;
    EXPECT_EQ(1u, h.d1.in_sync) << "only the primary's header is written: " << h.json;
    kbv_test_fault_clear(-1);
    flush_map();
    EXPECT_EQ("[1, 4, 6]", set_chunks("d0"));
}

// With no chunk marked a resynchronisation copies the replica status and both change maps and ends
// in sync: events 1041 and 1042, both headers in sync, the control areas equal.
TEST_F(mirror_io, AResynchronisationWithNothingMarkedCopiesOnlyTheControlRegions) {
    start_in_sync();
    gate_legs();
    std::vector<uint8_t> rep = record_of(7, 1024), pmap = record_of(8, 4096), smap = record_of(9, 4096);
    file_write("d0", kCtl + kRepStatus, rep);
    file_write("d0", kCtl + kPrimaryMap + 100, pmap);
    file_write("d0", kCtl + kSecondaryMap + 120, smap);
    ASSERT_NE("", cmp_control());
    size_t mark = seen_mark();
    ASSERT_EQ(0, resync(0));
    ASSERT_TRUE(settled(MIRROR_STATE_IN_SYNC));
    std::string copies = ev([&] {
        std::vector<Gate::Seen> s(g_gate.seen.begin() + long(mark), g_gate.seen.end());
        std::string out;
        for (const Gate::Seen &x : s)
            if ((x.op == BV_OP_CONTROL_READ || x.op == BV_OP_CONTROL_WRITE) && x.start > 0 && x.start < kMirrorMap)
                out += (out.empty() ? "" : " ") + std::string(1, x.leg) + std::to_string(x.op) + ":" +
                       std::to_string(x.start) + "+" + std::to_string(x.count);
        return out;
    });
    for (const char *piece : {"P209:4+2", "P209:8+128", "P209:2052+128", "S210:4+2", "S210:8+128", "S210:2052+128"})
        EXPECT_TRUE(has(copies, piece)) << copies;
    EXPECT_EQ("", data_seen(mark));
    EXPECT_EQ(0u, m_->sync_copied);
    EXPECT_EQ("", cmp_control());
    Headers h = headers();
    EXPECT_EQ(1u, h.d0.in_sync) << h.json;
    EXPECT_EQ(1u, h.d1.in_sync) << h.json;
    std::string e = events();
    EXPECT_TRUE(has(e, "Mirror synchronization for virtual device 1 started")) << e;
    EXPECT_TRUE(has(e, "Mirror synchronization for virtual device 1 finished")) << e;
}


// ---- a leg fails under a host's stream of writes ------------------------------------------------

class mirror_leg_failure : public MirrorFixture {
  protected:
    static constexpr uint32_t kRecords = 4096, kInFlight = 8;
    // Writes record n at block 8n, kInFlight at a time; runs at_half once half of them completed.
    // Answers the outcome of each.
    std::vector<std::string> stream(const std::function<void()> &at_half) {
        std::vector<std::string> out(kRecords);
        std::deque<std::pair<uint32_t, std::unique_ptr<HostCmd>>> flight;
        uint32_t next = 0, done = 0;
        while (done < kRecords) {
            while (next < kRecords && flight.size() < kInFlight) {
                flight.emplace_back(next, start_write(next * 8, record_of(next)));
                ++next;
            }
            out[flight.front().first] = flight.front().second->outcome();
            flight.pop_front();
            if (++done == kRecords / 2) at_half();
        }
        return out;
    }
};

// (a) the secondary's disk, (b) the primary's disk goes down half-way through 4096 writes: every write
// completes good, reads back equal through the host and lies in the surviving leg; the fault cleared,
// a resynchronisation from the map makes the legs equal again and both headers say in sync.
TEST_F(mirror_leg_failure, NoWriteAHostSawSucceedIsLostAndTheMapResynchronisesTheLegs) {
    struct Case {
        const char *name;
        int unit;                // the disk that goes down
        const char *survivor;    // the disk that leads afterwards
        const char *event;
    } cases[] = {
        {"secondary down", 1, "d0", "Secondary virtual device 1 has failed, set out of sync"},
        {"primary down", 0, "d1", "Primary virtual device 1 has failed, swap to secondary"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_in_sync();
        int id = -1;
        std::vector<std::string> outcomes = stream([&] { id = fault(SAN_F_PATH_DOWN, c.unit); });
        for (uint32_t n = 0; n < kRecords; ++n) ASSERT_EQ("good", outcomes[n]) << "record " << n;
        ASSERT_TRUE(settled(MIRROR_STATE_OUT_OF_SYNC));
        bool swapped = std::string(c.survivor) == "d1";
        EXPECT_EQ(swapped ? kDisk1[0] : kDisk0[0], v_->control_dev->pdev_guid[0]);
        std::string e = events();
        EXPECT_TRUE(has(e, c.event)) << e;
        if (swapped) {
            EXPECT_TRUE(mgtd_->wait_log(std::string("vdev_mirror_primary 1 ") + kDisk1Text + " 300000"))
                << mgtd_->log();
        }
        for (uint32_t n = 0; n < kRecords; n += 16) {
            std::vector<uint8_t> back;
            ASSERT_EQ("good", read(n * 8, 128, &back)) << "record " << n;
            std::vector<uint8_t> file = file_bytes(c.survivor, uint64_t(n) * 8, 16 * 4096);
            for (uint32_t k = 0; k < 16; ++k) {
                std::vector<uint8_t> want = record_of(n + k);
                ASSERT_TRUE(std::equal(want.begin(), want.end(), back.begin() + long(k) * 4096)) << "record " << n + k;
                ASSERT_TRUE(std::equal(want.begin(), want.end(), file.begin() + long(k) * 4096)) << "record " << n + k;
            }
        }
        Headers failed = headers();
        const LegHeader &lead = swapped ? failed.d1 : failed.d0;
        EXPECT_EQ(1, lead.primary) << failed.json;
        EXPECT_EQ(kOutOfSync, lead.in_sync) << failed.json;
        EXPECT_NE("", cmp_data()) << "the second half reached one leg only";
        kbv_test_fault_clear(id);
        ASSERT_EQ(0, resync(0));
        ASSERT_TRUE(settled(MIRROR_STATE_IN_SYNC));
        EXPECT_GT(m_->sync_copied, 0u);
        EXPECT_LT(m_->sync_copied, blocks_) << "from the map only";
        EXPECT_EQ("", cmp_data());
        EXPECT_EQ("", cmp_control());
        Headers h = headers();
        EXPECT_EQ(1u, h.d0.in_sync) << h.json;
        EXPECT_EQ(1u, h.d1.in_sync) << h.json;
        EXPECT_EQ(swapped ? 1 : 0, h.d1.primary) << h.json;
        EXPECT_TRUE(has(events(), "Mirror synchronization for virtual device 1 finished"));
        detach();
        ASSERT_EQ(0, call_id(3));
        v_ = nullptr;
        m_ = nullptr;
        // The next case starts from blank disks.
        for (const char *disk : {"d0", "d1"}) file_write(disk, 0, std::vector<uint8_t>(uint64_t(blocks_) * 512));
    }
}


// ---- resynchronisation, stop, swap and removal ----------------------------------------------------

class mirror_resync : public MirrorFixture {
  protected:
    // A 64 MiB mirror in sync whose legs differ everywhere (d0 patterned, d1 blank), a host attached.
    void start_differing() {
        blocks_ = 131072;
        std::vector<uint8_t> pattern(1u << 20);
        for (uint32_t mib = 0; mib < 64; ++mib) {
            for (size_t i = 0; i < pattern.size(); i += 4096) {
                std::vector<uint8_t> r = record_of(mib * 256 + uint32_t(i / 4096));
                std::copy(r.begin(), r.end(), pattern.begin() + long(i));
            }
            file_write("d0", uint64_t(mib) * 2048, pattern);
        }
        start_in_sync();
        gate_legs();
        ASSERT_NE("", cmp_data());
    }
    // Code 12 with full 1, its data reads held at the first: the resynchronisation is running.
    void full_resync_held() {
        run_on_event_thread([] { g_gate.hold_reads = true; });
        ASSERT_EQ(0, resync(1));
        ASSERT_TRUE(bvtest_eventually([&] { return ev([] { return !g_gate.held.empty(); }); }, kRealWaitMs));
        ASSERT_EQ(MIRROR_STATE_RESYNCING, m_->state.load());
        ASSERT_TRUE(m_->resync_in_progress.load());
    }
};

// A full resynchronisation copies every block and leaves the legs equal and both headers in sync; code
// 8 then exchanges the legs and their headers; code 7 stops the mirror first and removes it.
TEST_F(mirror_resync, AFullCopyMakesTheLegsEqualThenSwapAndRemovalFollowTheHeaders) {
    start_differing();
    ASSERT_EQ(0, resync(1));
    EXPECT_EQ(-22, resync(1)) << "a second run";
    ASSERT_TRUE(settled(MIRROR_STATE_IN_SYNC));
    EXPECT_EQ(blocks_, m_->sync_copied);
    EXPECT_EQ("", cmp_data());
    EXPECT_EQ("", cmp_control());
    Headers h = headers();
    EXPECT_EQ(1u, h.d0.in_sync) << h.json;
    EXPECT_EQ(1u, h.d1.in_sync) << h.json;
    EXPECT_TRUE(has(trace(), "sync_finished_successfully, resync is complete 131072 copied, 0 skipped"));

    ASSERT_EQ(0, call_id(8));
    EXPECT_EQ(kDisk1[0], v_->control_dev->pdev_guid[0]);
    EXPECT_EQ(MIRROR_STATE_IN_SYNC, m_->state.load());
    h = headers();
    EXPECT_EQ(0, h.d0.primary) << h.json;
    EXPECT_EQ(1, h.d1.primary) << h.json;
    EXPECT_EQ(1u, h.d0.in_sync) << h.json;
    EXPECT_EQ(1u, h.d1.in_sync) << h.json;
    EXPECT_TRUE(mgtd_->wait_log(std::string("vdev_mirror_primary 1 ") + kDisk1Text + " 300000")) << mgtd_->log();
    // Host I/O runs on: a write reaches both legs, a read comes from the new primary.
    std::vector<uint8_t> rec = record_of(424242), back;
    EXPECT_EQ("good", write(5000, rec));
    EXPECT_EQ(rec, file_bytes("d0", 5000, 4096));
    EXPECT_EQ(rec, file_bytes("d1", 5000, 4096));
    size_t mark = seen_mark();
    EXPECT_EQ("good", read(5000, 8, &back));
    EXPECT_EQ(rec, back);
    EXPECT_EQ("P40:5000+8", data_seen(mark));

    detach();
    ASSERT_EQ(0, call_id(7));
    EXPECT_EQ(nullptr, v_->mirrorDev);
    h = headers();
    EXPECT_EQ(kOutOfSync, h.d0.in_sync) << "stopped before removal: " << h.json;
    EXPECT_EQ(kOutOfSync, h.d1.in_sync) << h.json;
    m_ = nullptr;
}

// During a full resynchronisation: a pause is refused; code 13 ends it out of sync with both headers;
// a read error on the primary ends it out of sync without a swap (event 1016).
TEST_F(mirror_resync, WhatEndsAResynchronisationLeavesTheMirrorOutOfSync) {
    struct Case {
        const char *name;
        bool stop;  // code 13; else a read error
        uint32_t d0_in_sync, d1_in_sync;  // a failed primary: only the secondary's header is written
        const char *traced;
    } cases[] = {
        {"code 13", true, kOutOfSync, kOutOfSync, "brevan_mirror_stop, resync_in_progress, stopping resync"},
        {"read error", false, 0, kOutOfSync, "resync_read_post, read from primary failed: res->status"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        start_differing();
        full_resync_held();
        std::string t0 = trace();
        EXPECT_EQ(-22, brevan_mirror_pause(m_));
        EXPECT_FALSE(m_->paused.load());
        std::thread stopper;
        if (c.stop) {
            stopper = std::thread([&] { EXPECT_EQ(0, call_id(13)); });
            ASSERT_TRUE(bvtest_eventually([&] { return ev([&] { return m_->resync_status == -4; }); }, kRealWaitMs));
        } else {
            fault(SAN_F_MEDIUM_ERROR, 0, 0, blocks_ - 1, 0x28);
        }
        run_on_event_thread([] { release_gate(); });
        if (stopper.joinable()) stopper.join();
        ASSERT_TRUE(settled(MIRROR_STATE_OUT_OF_SYNC));
        kbv_test_fault_clear(-1);
        std::string t = trace().substr(t0.size());
        EXPECT_TRUE(has(t, "brevan_mirror_pause: can't pause while resync in progress, return -EINVAL")) << t;
        EXPECT_TRUE(has(t, c.traced)) << t;
        EXPECT_TRUE(has(t, "dec_sync_cmdsout, ending resync")) << t;
        EXPECT_EQ(kDisk0[0], v_->control_dev->pdev_guid[0]) << "no swap";
        Headers h = headers();
        EXPECT_EQ(c.d0_in_sync, h.d0.in_sync) << h.json;
        EXPECT_EQ(1, h.d0.primary) << h.json;
        EXPECT_EQ(c.d1_in_sync, h.d1.in_sync) << h.json;
        std::string e = events();
        EXPECT_FALSE(has(e, "Mirror synchronization for virtual device 1 finished")) << e;
        if (!c.stop) {
            EXPECT_TRUE(has(e, "Primary virtual device 1 has failed, secondary not in sync, cannot swap")) << e;
        }
        // The copy stopped short.
        EXPECT_NE("", cmp_data());
        detach();
        ASSERT_EQ(0, call_id(3));
        v_ = nullptr;
        m_ = nullptr;
        file_write("d1", 0, std::vector<uint8_t>(uint64_t(blocks_) * 512));
    }
}


// Code 28 on a mirror in sync: the mirror is stopped, both legs and the map grow, and a resynchronisation
// from the map copies the added blocks only; the legs end equal and in sync at the new size.
TEST_F(mirror_resync, GrowingAMirroredDeviceCopiesTheAddedBlocks) {
    start_in_sync();
    const uint32_t added = 2 * kChunk, old_size = blocks_;
    std::vector<uint8_t> fresh(uint64_t(added) * 512);
    for (size_t i = 0; i < fresh.size(); i += 4096) {
        std::vector<uint8_t> r = record_of(uint32_t(7000 + i / 4096));
        std::copy(r.begin(), r.end(), fresh.begin() + long(i));
    }
    file_write("d0", old_size, fresh);
    std::vector<uint8_t> b = bvtest_bytes_of(ioctl_expand_vdev{1, old_size + added, 2, 2});
    mgt_append_segs(b, {{kDisk0, 0, old_size - 1}, {kDisk0, old_size, old_size + added - 1}});
    mgt_append_segs(b, {{kDisk1, 0, old_size - 1}, {kDisk1, old_size, old_size + added - 1}});
    // Code 28 polls for quiet change maps through the clock seam, which only the test moves: a map
    // write still on its way to the disk would hold it for good.
    ASSERT_TRUE(bvtest_eventually(
        [&] {
            return ev([&] {
                const brevan_umap_area *a = v_->rep_umap;
                return !a || (!a->pending_umap_lores && !a->new_primary && !a->new_primary_in_progress &&
                              !v_->umap_head);
            });
        },
        kRealWaitMs))
        << "the change maps are quiet";
    ASSERT_EQ(0, call(28, b));
    blocks_ = old_size + added;
    ASSERT_TRUE(settled(MIRROR_STATE_IN_SYNC));
    EXPECT_EQ(blocks_, m_->dev.nblk);
    EXPECT_EQ(blocks_, ev([&] { return m_->umap.hdr.num_sectors; }));
    EXPECT_EQ(added, m_->sync_copied) << "the added chunks only";
    EXPECT_EQ("", cmp_data());
    Headers h = headers();
    EXPECT_EQ(1u, h.d0.in_sync) << h.json;
    EXPECT_EQ(1u, h.d1.in_sync) << h.json;
    std::vector<uint8_t> back;
    EXPECT_EQ("good", read(old_size + added - 8, 8, &back));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), fresh.end() - 4096));
}


// ---- the control calls --------------------------------------------------------------------------

class mirror_control : public MirrorFixture {};

// Each control call refuses what the mirror's state or the calling thread forbids, with its trace.
TEST_F(mirror_control, ControlCallsRefuseWhatTheStateOrThreadForbids) {
    make_legs();
    std::string t0 = trace();
    EXPECT_EQ(-22, brevan_mirror_sync(m_, 0));
    EXPECT_EQ(-22, brevan_mirror_stop(m_));
    EXPECT_EQ(-1, brevan_mirror_shutdown(m_)) << "nothing to record";
    EXPECT_TRUE(has(trace().substr(t0.size()), "brevan_mirror_sync(1), invalid state(0), return -EINVAL"));
    in_sync_fixture();
    ASSERT_EQ(0, start_mirror());
    attach();
    // On the event thread every waiting call refuses.
    int on_event[5];
    run_on_event_thread([&] {
        on_event[0] = brevan_mirror_startup(m_, 0);
        on_event[1] = brevan_mirror_swap(m_);
        on_event[2] = brevan_mirror_stop(m_);
        on_event[3] = brevan_mirror_pause(m_);
        on_event[4] = brevan_mirror_sync(m_, 0);
    });
    for (int rc : on_event) EXPECT_EQ(-22, rc);
    EXPECT_EQ(MIRROR_STATE_IN_SYNC, m_->state.load());
    // A paused mirror holds a host's write until it is resumed.
    ASSERT_EQ(0, brevan_mirror_pause(m_));
    std::unique_ptr<HostCmd> w = start_write(100, record_of(5));
    EXPECT_TRUE(bvtest_eventually([&] { return m_->num_waiting.load() == 1; }, kRealWaitMs));
    EXPECT_FALSE(w->finished());
    brevan_mirror_resume(m_);
    EXPECT_EQ("good", w->outcome());
    t0 = trace();
    brevan_mirror_resume(m_);
    EXPECT_TRUE(has(trace().substr(t0.size()), "brevan_mirror_resume, vdev 1 is not paused!"));
    // Out of sync: no swap (code 8 answers -5 before it), a second stop is a no-op.
    stop_mirror();
    t0 = trace();
    EXPECT_EQ(-22, brevan_mirror_swap(m_));
    EXPECT_EQ(-5, call_id(8));
    EXPECT_EQ(0, brevan_mirror_stop(m_));
    std::string t = trace().substr(t0.size());
    EXPECT_TRUE(has(t, "brevan_mirror_swap, mirror 1 is not in sync, return -EINVAL")) << t;
    EXPECT_TRUE(has(t, "brevan_mirror_stop, device is already stopped")) << t;
    EXPECT_EQ(kDisk0[0], v_->control_dev->pdev_guid[0]);
    // The orderly stop records itself in both headers.
    detach();
    EXPECT_EQ(0, brevan_mirror_shutdown(m_));
    EXPECT_EQ(0, brevan_mirror_shutdown(m_)) << "already recorded";
    Headers h = headers();
    EXPECT_EQ(1, h.d0.legal) << h.json;
    EXPECT_EQ(1, h.d1.legal) << h.json;
    EXPECT_EQ(kOutOfSync, h.d0.in_sync) << h.json;
}

}  // namespace
