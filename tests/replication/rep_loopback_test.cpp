// A primary and its replica in one process on the kernel stand-in: device 2 (the primary, with a
// change-map area) replicates to device 1 (the replica, client 7) through the process's own SANREP
// listener on the test's loopback address, port 11577, authenticated as primaryA by the identity
// manager's fake (another process). The fake management daemon keeps the replica's table. Images are
// compared in the backing file, events read back with tests/evlog/evlog_read.py, the status blocks with
// repstatus_check.py.
#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockdev.h"
#include "brevan_mgt_records.h"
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
#include "qlnlog.h"
#include "rep_client.h"
#include "rep_idmgr.h"
#include "rep_server.h"
#include "rep_status.h"
#include "sio_critsec.h"
#include "umap_area.h"
#include "vdev_teardown.h"
#include "vdev_umap.h"
#include "zavivuipc.h"
#include "zv_kernel_testutil.h"
#include "rep_testdata.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kGuid2[16] = {0xa2, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18,
                            0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x91};

// 8000 sectors: not a multiple of the high-resolution chunk (256 sectors), so the last chunk is short.
constexpr uint32_t kSectors = 8000;
constexpr uint32_t kReplicaAt = 0;     // device 1's data on d0
constexpr uint32_t kPrimaryAt = 8192;  // device 2's data on d0
constexpr uint32_t kCtl1 = 1200000, kCtl2 = 1210000;
constexpr int kWaitMs = 60000;

// Data that LZO shrinks: every other 64 KiB block is a repeating pattern, the others random.
Bytes pattern(uint32_t sectors, uint32_t seed) {
    Bytes b(size_t(sectors) * 512);
    std::mt19937 rng(seed);
    for (size_t off = 0; off < b.size(); off += 512) {
        const bool plain = (off / 65536) % 2 == 0;
        for (size_t i = 0; i < 512; ++i) b[off + i] = plain ? uint8_t((off / 512 + seed) * 7 + i % 16) : uint8_t(rng());
    }
    return b;
}

struct Event {
    int id;
    std::string type, text;
    std::vector<std::string> params;
};

std::string unhex(const std::string &h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoul(h.substr(i, 2), nullptr, 16)));
    return out;
}

// The replica's writes, held on request (its data segment's I/O function).
struct write_gate {
    bool hold = false;
    struct op {
        brevan_blockdev *dev;
        int code;
        uint32_t start, count;
        brevan_bufferdesc *bd;
        brevan_post_fn post;
        void *param;
    };
    std::vector<op> kept;
} g_gate;

int gated_io(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, brevan_bufferdesc *bd,
             brevan_post_fn post, void *param) {
    if ((code == BV_OP_WRITE || code == BV_OP_WRITE_THROUGH) && g_gate.hold) {
        g_gate.kept.push_back({dev, code, start, count, bd, post, param});
        return 0;
    }
    return rdev_io(dev, code, start, count, bd, post, param);
}

std::atomic<int> g_post_calls{0}, g_post_err{0};
void record_post(int err, void *) {
    g_post_err = err;
    ++g_post_calls;
}

class rep_loopback : public ::testing::Test {
  public:
    BvTestSysroot root_;
    Idmgr idmgr_;
    std::unique_ptr<FakeMgtd> mgtd_;
    std::string addr_;
    int markers_ = 0;
    uint32_t stamp_ = 1700000000;
    virtual const char *tick_ms() { return "100"; }  // 12 s of request timer
    virtual SANRPC_CALLBACK replica_program() { return brevan_replication_callback; }

    void SetUp() override {
        kbv_test_reset();
        tlog_reopen();
        set_tlog_level(2);
        ASSERT_TRUE(kbv_test_lay_out(root_, san_of(tick_ms())));
        ASSERT_TRUE(zv_test_start_on_kernel());
        umap_install_hooks();
        rep_client_install_hooks();
        ASSERT_EQ(0, init_zavivuipc());
        mgtd_ = std::make_unique<FakeMgtd>(root_.sub("/tmp/mgtd.log"), std::vector<std::string>{},
                                           std::vector<std::string>{"--rep-table", root_.sub("/tmp/rep.table")});
        ASSERT_TRUE(mgtd_->started());
        ASSERT_EQ(0, call(2, mgt_add_vdev_rec(1, 1, kSectors, kGuid1, kInq, {{kDisk, kReplicaAt, kReplicaAt + kSectors - 1}})));
        ASSERT_EQ(0, call(19, bvtest_bytes_of(umap_rec(1, kCtl1))));
        ASSERT_EQ(0, call(20, bvtest_bytes_of(ioctl_resource_to_replica{1, 1})));
        ASSERT_EQ(0, call(2, mgt_add_vdev_rec(2, 1, kSectors, kGuid2, kInq, {{kDisk, kPrimaryAt, kPrimaryAt + kSectors - 1}})));
        ASSERT_EQ(0, call(19, bvtest_bytes_of(umap_rec(2, kCtl2))));
        ioctl_add_replica ar{};
        ar.vdev_id = 2;
        ar.replica_id = 1;
        strcpy(ar.szHostName, "replica-b");
        ASSERT_EQ(0, call(22, bvtest_bytes_of(ar)));
        run_on_event_thread([] {
            brevan_new_client(get_vdev(1), kCaller, BREVAN_MODE_WRITE);
            g_gate = write_gate{};
            get_vdev(1)->dev.first->dev.user_io_func = gated_io;
        });
        ASSERT_NO_FATAL_FAILURE(idmgr_.start(root_.sub("/tmp")));
        ASSERT_EQ(0, SANRPC_Init_Server());
        ASSERT_EQ(0, brevan_repserver_startup());
        addr_ = getenv("BVBINDADDR") ? getenv("BVBINDADDR") : "127.0.0.1";
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(11577);
        inet_pton(AF_INET, addr_.c_str(), &a.sin_addr);
        ASSERT_EQ(0, SANRPCListenEx(0, SANREP_PROGRAM, &a, replica_program()));
        replication_microscan = 0;
    }
    void TearDown() override {
        run_on_event_thread([] { release_kept(); });
        EXPECT_TRUE(bvtest_eventually([] { return repconn_test_records().empty(); }, kWaitMs));
        SANRPCStopListening(SANREP_PROGRAM);
        int rc = SANRPC_Shutdown(nullptr);
        for (int i = 0; i < 200 && rc != 0; ++i) {
            usleep(10000);
            rc = SANRPC_Shutdown(nullptr);
        }
        EXPECT_EQ(0, rc);
        brevan_repserver_cleanup();
        EXPECT_TRUE(bvtest_eventually([] { return rep_upcall_cmdsout.load() == 0; }, kWaitMs));
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        deinit_zavivuipc();
        mgtd_.reset();
        zv_test_stop_closing_upcall();
        idmgr_.stop();
        umap_set_repclient_hooks(nullptr);
        replication_microscan = 0;
        set_tlog_level(0);
    }

    static ioctl_umap_info umap_rec(int vdev, uint32_t at) {
        ioctl_umap_info u{};
        u.vdev_id = vdev;
        memcpy(u.rdevUmap.pdev_guid, kDisk, 16);
        u.rdevUmap.startblk = at;
        u.rdevUmap.endblk = at + 4095;
        return u;
    }
    int call(int code, std::vector<uint8_t> rec) { return ioctl_callback(code, rec.data(), int(rec.size())); }
    static void release_kept() {
        std::vector<write_gate::op> k = std::move(g_gate.kept);
        g_gate.kept.clear();
        g_gate.hold = false;
        for (const write_gate::op &o : k) rdev_io(o.dev, o.code, o.start, o.count, o.bd, o.post, o.param);
    }
    size_t kept() {
        size_t n = 0;
        run_on_event_thread([&] { n = g_gate.kept.size(); });
        return n;
    }
    void hold_writes() {
        run_on_event_thread([] { g_gate.hold = true; });
    }
    std::string backing() { return root_.sub("/var/san/d0.img"); }
    std::string trace() { return bvtest_read_file(tlog_path()); }
    std::string table() { return bvtest_read_file(root_.sub("/tmp/rep.table")); }
    static bool has(const std::string &s, const std::string &sub) { return s.find(sub) != std::string::npos; }
    void sync_log() {
        std::string m = "marker " + std::to_string(++markers_);
        zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MGTPIPE, 0, m.c_str(), int(m.size() + 1), nullptr, nullptr, 0, 30);
        EXPECT_TRUE(mgtd_->wait_log(m));
    }

    Bytes read_disk(uint32_t sector, uint32_t count) {
        Bytes b(size_t(count) * 512);
        const int fd = open(backing().c_str(), O_RDONLY);
        EXPECT_EQ(ssize_t(b.size()), pread(fd, b.data(), b.size(), off_t(sector) * 512));
        close(fd);
        return b;
    }
    void write_disk(uint32_t sector, const Bytes &b) {
        const int fd = open(backing().c_str(), O_WRONLY);
        EXPECT_EQ(ssize_t(b.size()), pwrite(fd, b.data(), b.size(), off_t(sector) * 512));
        close(fd);
    }
    // The replica's data range equals the primary's (dd and cmp on the backing file).
    bool images_equal() {
        int rc = -1;
        const std::string b = backing(), p = root_.sub("/tmp/p.img"), r = root_.sub("/tmp/r.img");
        auto dd = [&](uint32_t at, const std::string &out) {
            return "dd if=" + b + " of=" + out + " bs=512 skip=" + std::to_string(at) + " count=" +
                   std::to_string(kSectors) + " status=none";
        };
        bvtest_run(dd(kPrimaryAt, p) + " && " + dd(kReplicaAt, r) + " && cmp " + p + " " + r, &rc);
        return rc == 0;
    }

    // A host's write to the primary: locked and marked in its change map, then written.
    void host_write(uint32_t sector, const Bytes &data) {
        struct W {
            umap_queue q;
            brevan_bufferdesc d;
            Bytes data;
            std::atomic<int> done{0};
        } w;
        w.data = data;
        run_on_event_thread([&] {
            w.q.svdp = get_vdev(2);
            w.q.start_sector = sector;
            w.q.num_sectors = uint32_t(data.size() / 512);
            w.q.param = &w;
            w.q.post = [](umap_queue *q) {
                auto *w = static_cast<W *>(q->param);
                w->d = brevan_bufferdesc{};
                w->d.buftype = BV_BUF_FLAT;
                w->d.is_user_buf = 1;
                w->d.bufptr = w->data.data();
                w->d.buflen = uint32_t(w->data.size());
                w->d.bufsrc = 6;
                WRITE_BLOCKDEV(q->svdp->entry_dev, q->start_sector, q->num_sectors, &w->d,
                               [](brevan_command_result *res) {
                                   auto *w = static_cast<W *>(res->user_param);
                                   brevan_release_result(res);
                                   brevan_umap_unlock(&w->q);
                                   w->done = 1;
                               },
                               w);
            };
            brevan_set_umap_and_stillpoint(&w.q);
        });
        ASSERT_TRUE(bvtest_eventually([&] { return w.done.load() == 1; }, kWaitMs));
    }

    // Code 61 with action 26 (and the live-read bit): the primary's maps switched for a run from
    // last_rep; the new primary map's from-time is a fresh stamp.
    void new_primary(uint32_t last_sec, uint32_t last_usec) {
        ++stamp_;
        new_primary_umap np{26 | 0x4000, 2, {int32_t(stamp_), 0}, {int32_t(last_sec), int32_t(last_usec)}};
        ASSERT_EQ(0, call(61, bvtest_bytes_of(np)));
    }
    ioctl_replication_info rep_info(const char *name = "primaryA") {
        ioctl_replication_info ri{};
        ri.vdev_id = 2;
        strncpy(ri.szIPAddress, addr_.c_str(), sizeof ri.szIPAddress - 1);
        ri.port_number = 11577;
        strncpy(ri.szClientName, name, sizeof ri.szClientName - 1);
        Bytes s = secret_of(0x41);
        memcpy(ri.szShareSecret, s.data(), 48);
        ri.trigger_type = 1;
        return ri;
    }
    int in_progress() { return get_vdev(2)->rep_umap->replication_in_progress.load(); }
    bool run_done() {
        return bvtest_eventually([&] { return in_progress() == 0; }, kWaitMs);
    }
    // Code 26 and the run's end.
    void replicate() {
        ASSERT_EQ(0, call(26, bvtest_bytes_of(rep_info())));
        ASSERT_TRUE(run_done()) << trace();
    }
    // The replica's table line: vdev state delta deltaSent mode startTime tv_sec tv_usec.
    std::vector<long> replica_row() {
        std::istringstream in(table());
        std::vector<long> w;
        long x;
        while (in >> x) w.push_back(x);
        return w;
    }
    std::vector<Event> events() {
        if (access(QLNEventLogPath().c_str(), F_OK) != 0) return {};  // nothing recorded yet
        int rc = -1;
        std::string out = bvtest_output(
            "python3 " + bvtest_source_dir() + "/tests/evlog/evlog_read.py " + QLNEventLogPath(), &rc);
        EXPECT_EQ(0, rc) << out;
        std::vector<Event> evs;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> f;
            std::istringstream ls(line);
            std::string x;
            while (std::getline(ls, x, '|')) f.push_back(x);
            if (f.size() < 7) continue;
            Event e{std::stoi(f[3]), f[1], unhex(f[5]), {}};
            for (size_t i = 7; i < f.size(); ++i) e.params.push_back(unhex(f[i]));
            evs.push_back(e);
        }
        return evs;
    }
    std::vector<Event> events_of(int id) {
        std::vector<Event> r;
        for (Event &e : events())
            if (e.id == id) r.push_back(e);
        return r;
    }
    std::string status_block(uint32_t ctl) {
        int rc = -1;
        std::string out = bvtest_run("python3 " + bvtest_source_dir() + "/tests/replication/repstatus_check.py read " +
                                         backing() + " " + std::to_string(ctl),
                                     &rc);
        EXPECT_EQ(0, rc) << out;
        return out;
    }
    // A first whole run: the replica is valid with the primary map's stamp.
    void first_run() {
        write_disk(kPrimaryAt, pattern(kSectors, 1));
        ASSERT_NO_FATAL_FAILURE(new_primary(0, 0));
        ASSERT_NO_FATAL_FAILURE(replicate());
        ASSERT_TRUE(images_equal());
        ASSERT_EQ(1, replica_row().at(1)) << table();
    }
};

// A stop gets ten seconds, not its 105 ms, to end by itself: the tests that check a graceful stop
// must not see the connection cut because a loaded machine was slow to move the blocks in flight.
struct wide_stop_grace {
    wide_stop_grace() { stop_replication_grace_polls = 2000; }
    ~wide_stop_grace() { stop_replication_grace_polls = 21; }
};

// A new replica gets every block in each form of the wire; each run ends with 1058 and "replica_fin",
// and the replica's range equals the primary's.
TEST_F(rep_loopback, EveryFormOfTheDeltaFillsTheReplica) {
    struct Row {
        const char *what;
        int compress, cipher, microscan;
        bool half_changed;  // only the first half of the primary changes before the run
    };
    const Row rows[] = {
        {"plain", 0, 0, 0, false},
        {"compressed", 1, 0, 0, false},
        {"enciphered", 0, 1, 0, false},
        {"compressed and enciphered", 1, 1, 0, false},
        {"microscan", 0, 0, 1, true},
    };
    uint32_t seed = 10;
    int finished = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_EQ(0, call(24, bvtest_bytes_of(ioctl_compress_deltas{2, r.compress, r.cipher})));
        replication_microscan = r.microscan;
        Bytes data = pattern(kSectors, ++seed);
        if (r.half_changed) data.resize(size_t(kSectors / 2) * 512);
        write_disk(kPrimaryAt, data);
        const size_t mark = trace().size();
        ASSERT_NO_FATAL_FAILURE(new_primary(0, 0));  // every block, whatever the replica holds
        ASSERT_NO_FATAL_FAILURE(replicate());
        ++finished;
        std::vector<Event> done = events_of(1058);
        ASSERT_EQ(size_t(finished), done.size());
        EXPECT_EQ("I", done.back().type);
        EXPECT_EQ("Replication has finished for virtual device %1. %2 KB in %3 seconds (%4 KB/sec)",
                  done.back().text);
        ASSERT_EQ(4u, done.back().params.size());
        EXPECT_EQ("2", done.back().params[0]);
        EXPECT_EQ(std::to_string(kSectors / 2), done.back().params[1]) << "announced KB";
        // The done upcall is not awaited by the run: it may reach the log after the run's end.
        EXPECT_TRUE(mgtd_->wait_log("replica_fin 2 0\n", finished)) << mgtd_->log();
        EXPECT_TRUE(images_equal());
        const std::vector<long> row = replica_row();
        EXPECT_EQ(1, row.at(1)) << "valid";
        EXPECT_EQ(long(stamp_), row.at(6)) << "the primary map's stamp";
        const std::string t = trace().substr(mark);
        if (r.compress) {
            EXPECT_TRUE(has(t, "compress_deltas: original_len=65536, compressed_len=0")) << "random blocks go raw";
            EXPECT_TRUE(t.find("compress_deltas: original_len=65536, compressed_len=") != std::string::npos);
            size_t n = 0, pos = 0;
            while ((pos = t.find("compressed_len=", pos)) != std::string::npos) {
                if (t.compare(pos, 17, "compressed_len=0\n") != 0) ++n;
                ++pos;
            }
            EXPECT_GT(n, 0u) << "patterned blocks go compressed";
        } else {
            EXPECT_FALSE(has(t, "compress_deltas:"));
        }
        if (r.microscan) {
            EXPECT_TRUE(has(t, "microscan kept " + std::to_string(kSectors / 2) + " sectors from the wire")) << t;
        }
        bool keys_wiped = false;
        run_on_event_thread([&] {
            SioCritsec cs;
            const rep_copy &c = get_vdev(2)->rep_umap->rep_copy;
            keys_wiped = std::all_of(std::begin(c.write_keys), std::end(c.write_keys), [](uint8_t k) { return k == 0; });
        });
        EXPECT_TRUE(keys_wiped) << "the session's keys are wiped at the finish";
    }
    // The shared secret reaches no trace, event or management line, in bytes or in hex.
    const Bytes secret = secret_of(0x41);
    const std::string raw(secret.begin(), secret.begin() + 16), hex = bvtest_hex(secret).substr(0, 32);
    for (const std::string &text : {trace(), bvtest_read_file(QLNEventLogPath()), mgtd_->log()}) {
        EXPECT_FALSE(has(text, raw));
        EXPECT_FALSE(has(text, hex));
    }
}

// A new replica's first run, then a delta run of only what a host wrote (maps switched by code 61 from
// the replica's stamp); an empty secondary map announces nothing and still completes.
TEST_F(rep_loopback, DeltaRunSendsOnlyWhatChanged) {
    ASSERT_NO_FATAL_FAILURE(first_run());
    const Bytes w = pattern(300, 77);
    ASSERT_NO_FATAL_FAILURE(host_write(1000, w));
    std::vector<long> row = replica_row();
    ASSERT_NO_FATAL_FAILURE(new_primary(uint32_t(row.at(6)), uint32_t(row.at(7))));
    ASSERT_NO_FATAL_FAILURE(replicate());
    EXPECT_TRUE(images_equal());
    // Sectors 1000..1299 touch chunks 3, 4 and 5 of 256 sectors.
    EXPECT_EQ(std::to_string(3 * 256 / 2), events_of(1058).back().params[1]);
    row = replica_row();
    ASSERT_NO_FATAL_FAILURE(new_primary(uint32_t(row.at(6)), uint32_t(row.at(7))));
    ASSERT_NO_FATAL_FAILURE(replicate());
    ASSERT_EQ(3u, events_of(1058).size());
    EXPECT_EQ("0", events_of(1058).back().params[1]);
    EXPECT_EQ(long(stamp_), replica_row().at(6));
}

// A rescan finds a block changed behind the replication's back, marks it (1045), and the next normal
// run repairs it.
TEST_F(rep_loopback, RescanMarksADivergedBlockForTheNextRun) {
    ASSERT_NO_FATAL_FAILURE(first_run());
    Bytes junk(4096, 0xEE);
    write_disk(kReplicaAt + 5000, junk);
    ASSERT_FALSE(images_equal());
    ASSERT_EQ(0, call(61, bvtest_bytes_of(new_primary_umap{38, 2, {int32_t(++stamp_), 0}, {0, 0}})));
    ASSERT_EQ(0, call(38, bvtest_bytes_of(rep_info())));
    ASSERT_TRUE(run_done());
    ASSERT_EQ(1u, events_of(1045).size()) << trace();
    EXPECT_EQ("Rescan replica has finished for virtual device %1", events_of(1045)[0].text);
    EXPECT_FALSE(images_equal()) << "a rescan only marks";
    EXPECT_TRUE(has(trace(), "replica_rescan_parser, sectors 4992+128 of vdev 2 differ, marked")) << trace();
    std::vector<long> row = replica_row();
    ASSERT_NO_FATAL_FAILURE(new_primary(uint32_t(row.at(6)), uint32_t(row.at(7))));
    ASSERT_NO_FATAL_FAILURE(replicate());
    EXPECT_TRUE(images_equal());
    EXPECT_EQ("128", events_of(1058).back().params[1]) << "the marked chunk alone";
}

// Role reversal: the primary's map goes over, and the replica's state lands in the primary's status
// block (1057).
TEST_F(rep_loopback, ControlAreaExchangeRecordsTheReplicaState) {
    ASSERT_NO_FATAL_FAILURE(first_run());
    std::vector<long> row = replica_row();
    ASSERT_NO_FATAL_FAILURE(new_primary(uint32_t(row.at(6)), uint32_t(row.at(7))));
    // The new primary map's stamp must be the replica's for the exchange: one more empty run.
    ASSERT_NO_FATAL_FAILURE(replicate());
    EXPECT_EQ(0, call(39, bvtest_bytes_of(rep_info())));
    std::vector<Event> ev = events_of(1057);
    ASSERT_EQ(1u, ev.size()) << trace();
    EXPECT_EQ("Replication control area exchange has completed for virtual device %1", ev[0].text);
    EXPECT_EQ(std::vector<std::string>{"2"}, ev[0].params);
    EXPECT_EQ("{\"order\": \"little\", \"state\": 1, \"tv_sec\": " + std::to_string(stamp_) +
                  ", \"tv_usec\": 0, \"rest_zero\": true}\n",
              status_block(kCtl2));
}

// Code 27 while blocks are in flight: the run sends the stop after them, the replica ends stopped
// (state 3), no finish event is written, and the run's outcome is the stop's status 1. A second start
// meanwhile is refused through its post and leaves the run alone.
TEST_F(rep_loopback, StopDuringARunEndsTheReplicaStopped) {
    write_disk(kPrimaryAt, pattern(kSectors, 3));
    ASSERT_NO_FATAL_FAILURE(new_primary(0, 0));
    hold_writes();
    ASSERT_EQ(0, call(26, bvtest_bytes_of(rep_info())));
    ASSERT_TRUE(bvtest_eventually([&] { return kept() >= 1; }, kWaitMs)) << trace();
    EXPECT_EQ(8, in_progress());
    g_post_calls = 0;
    brevan_start_replication(2, 0, record_post, nullptr);
    EXPECT_EQ(1, g_post_calls.load());
    EXPECT_EQ(-115, g_post_err.load());
    EXPECT_EQ(8, in_progress());
    wide_stop_grace grace;
    std::atomic<int> rc{1};
    std::thread stopper([&] { rc = call(27, bvtest_bytes_of(int32_t(2))); });
    ASSERT_TRUE(bvtest_eventually([&] { return has(trace(), "stop_replication, stopping vdev 2"); }, kWaitMs));
    run_on_event_thread([] { release_kept(); });
    stopper.join();
    EXPECT_EQ(0, rc.load()) << trace();
    EXPECT_EQ(3, replica_row().at(1)) << table() << trace();
    EXPECT_TRUE(events_of(1058).empty());
    EXPECT_TRUE(mgtd_->wait_log("replica_fin 2 1\n")) << mgtd_->log();
}

// Runs that end before any data moves: each ends once, with its message's event and status text, the
// replication-done upcall and the caller's post.
TEST_F(rep_loopback, FailedStartsEndOnceWithTheirMessage) {
    ASSERT_NO_FATAL_FAILURE(first_run());
    struct Row {
        const char *what;
        std::function<void(rep_loopback &, ioctl_replication_info &)> setup;
        int vdev;  // the device started
        int event;
        const char *text;  // %2 of the event
        int err;           // the post's status
    };
    const Row rows[] = {
        {"unknown device", nullptr, 9, 1031, "-ENXIO", -6},
        {"bad address", [](rep_loopback &, ioctl_replication_info &ri) { strcpy(ri.szIPAddress, "10.0.0.256"); },
         2, 1034, "-EINVAL", -22},
        {"name too long: unauthenticated, refused by the replica",
         [](rep_loopback &, ioctl_replication_info &ri) {
             strcpy(ri.szClientName, "a-machine-name-of-forty-characters-long!");
         },
         2, 1055, "-EACCES", -13},
        {"replica stamp differs from the secondary map's",
         [](rep_loopback &t, ioctl_replication_info &) {
             std::vector<long> row = t.replica_row();
             t.new_primary(uint32_t(row.at(6)), uint32_t(row.at(7)));
             run_on_event_thread([] { get_vdev(1)->cached_tv_sec = 12345; });
         },
         2, 1055, "-EREPNOTSYNC", REP_EREPNOTSYNC},
        {"live reads not allowed",
         [](rep_loopback &t, ioctl_replication_info &) {
             ASSERT_EQ(0, t.call(61, bvtest_bytes_of(new_primary_umap{26, 2, {int32_t(++t.stamp_), 0}, {0, 0}})));
         },
         2, 1036, "-ENOSPC", -28},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ioctl_replication_info ri = rep_info();
        if (r.setup) {
            ASSERT_NO_FATAL_FAILURE(r.setup(*this, ri));
        }
        const size_t before = events_of(r.event).size();
        g_post_calls = 0;
        g_post_err = 0;
        const std::string fin = "replica_fin 2 " + std::to_string(r.err) + "\n";
        sync_log();
        const int fins = count_of(mgtd_->log(), fin);
        if (r.vdev == 2) {
            EXPECT_EQ(0, call(26, bvtest_bytes_of(ri)));
            ASSERT_TRUE(run_done());
            EXPECT_TRUE(mgtd_->wait_log(fin, fins + 1)) << "the replication-done upcall";
        } else {
            brevan_start_replication(r.vdev, 0, record_post, nullptr);
            EXPECT_EQ(1, g_post_calls.load());
            EXPECT_EQ(r.err, g_post_err.load());
        }
        ASSERT_TRUE(run_done());
        std::vector<Event> ev = events_of(r.event);
        ASSERT_EQ(before + 1, ev.size()) << trace();
        ASSERT_EQ(2u, ev.back().params.size());
        EXPECT_EQ(std::to_string(r.vdev), ev.back().params[0]);
        EXPECT_EQ(r.text, ev.back().params[1]);
        EXPECT_EQ(1u, events_of(1058).size()) << "only the first run finished";
    }
    EXPECT_TRUE(has(trace(), "brevan_start_replication, IP address is bad: 10.0.0.256, unable to replicate"));
    EXPECT_TRUE(has(trace(), "brevan_start_replication, vdev 9 has no replication u-map"));
    // The secondary map holds the first run's stamp, the primary map the next one.
    EXPECT_TRUE(has(trace(), "replica_getstatus_parser, timestamps do not match from(1700000001.0), "
                             "to (1700000002.0), server(12345.0), failing replication"));
}

class rep_loopback_short_tick : public rep_loopback {
  protected:
    const char *tick_ms() override { return "5"; }  // 600 ms of request timer
};

// A replica that stops answering: the request timers hang the connection up and the run fails with
// the transport's message.
TEST_F(rep_loopback_short_tick, KernelTimeoutEndsTheRunWithTheTransportMessage) {
    write_disk(kPrimaryAt, pattern(kSectors, 4));
    ASSERT_NO_FATAL_FAILURE(new_primary(0, 0));
    hold_writes();
    ASSERT_EQ(0, call(26, bvtest_bytes_of(rep_info())));
    ASSERT_TRUE(run_done()) << trace();
    std::vector<Event> ev = events_of(1034);
    ASSERT_EQ(1u, ev.size()) << trace();
    EXPECT_EQ("Replication failed for virtual device %1 -- the network transport returned error %2", ev[0].text);
    EXPECT_EQ("2", ev[0].params.at(0));
    const std::string t = trace();
    EXPECT_TRUE(has(t, "hangup_connection called"));
    EXPECT_TRUE(has(t, "timeout_replication, connection "));
    EXPECT_TRUE(events_of(1058).empty());
}

// ---- a scripted replica: each procedure answered as the row says ----

struct Script {
    std::mutex m;
    std::map<uint32_t, int> calls;  // procedure -> calls received
    // Per procedure: the accept status and the reply words; absent procedures answer status 0 and
    // the words of success.
    std::map<uint32_t, std::pair<int, std::vector<uint32_t>>> answers;
    bool hold_writes = false;  // procedure 13 is kept unanswered until released
    std::vector<SANRPC_REQ *> held;
} g_script;

std::vector<uint32_t> success_words(uint32_t proc) {
    switch (proc) {
        case SANREP_GET_REPLICA_STATUS: return {0, 1, 0, 0};
        case SANREP_START_REPLICATION: return {0, REP_ATOMIC_DELTA};
        case SANREP_WRITE_REPLICA:
        case SANREP_WRITE_MICROSCAN: return {0, 0};
        default: return {};
    }
}

void scripted_replica(int type, void *params) {
    if (type != SANRPC_REQUEST_RECEIVED) return;
    auto *req = static_cast<SANRPC_REQ *>(params);
    int accept = SANRPC_SUCCESS;
    std::vector<uint32_t> words = success_words(req->Procedure);
    {
        std::lock_guard<std::mutex> g(g_script.m);
        ++g_script.calls[req->Procedure];
        if (g_script.hold_writes && req->Procedure == SANREP_WRITE_REPLICA) {
            g_script.held.push_back(req);
            return;
        }
        auto it = g_script.answers.find(req->Procedure);
        if (it != g_script.answers.end()) {
            accept = it->second.first;
            words = it->second.second;
        }
    }
    for (uint32_t w : words) XDR_putlong(req->XDR_Reply, w);
    SANRPCReply(req, accept, nullptr);
}

class rep_client_scripted : public rep_loopback {
  protected:
    SANRPC_CALLBACK replica_program() override { return scripted_replica; }
    void SetUp() override {
        {
            std::lock_guard<std::mutex> g(g_script.m);
            g_script.calls.clear();
            g_script.answers.clear();
            g_script.hold_writes = false;
            g_script.held.clear();
        }
        rep_loopback::SetUp();
    }
    size_t held() {
        std::lock_guard<std::mutex> g(g_script.m);
        return g_script.held.size();
    }
    void release_held() {
        std::vector<SANRPC_REQ *> h;
        {
            std::lock_guard<std::mutex> g(g_script.m);
            g_script.hold_writes = false;
            h.swap(g_script.held);
        }
        for (SANRPC_REQ *req : h) {
            XDR_putlong(req->XDR_Reply, 0);
            XDR_putlong(req->XDR_Reply, 0);
            SANRPCReply(req, SANRPC_SUCCESS, nullptr);
        }
    }
    int calls(uint32_t proc) {
        std::lock_guard<std::mutex> g(g_script.m);
        return g_script.calls[proc];
    }
};

// The replica's answers that end a run, each once with its message; the run never goes on after them.
TEST_F(rep_client_scripted, RepliesThatFailTheRunChooseTheirMessage) {
    struct Row {
        const char *what;
        uint32_t proc;
        int accept;
        std::vector<uint32_t> words;
        int event;
        const char *text;
        const char *trace;  // a line the run traces, or null
    };
    const Row rows[] = {
        {"status refused", SANREP_GET_REPLICA_STATUS, 0, {uint32_t(-13), 0, 0, 0}, 1055, "-EACCES",
         "replica_getstatus_parser, error -13 getting status"},
        {"status reply too short", SANREP_GET_REPLICA_STATUS, 0, {0}, 1055, "-EPIPE",
         "replica_getstatus_parser, error parsing in state 1, return -EPIPE"},
        {"status at RPC level", SANREP_GET_REPLICA_STATUS, SANRPC_GARBAGE_ARGS, {}, 1055, "-EPIPE", nullptr},
        {"start refused", SANREP_START_REPLICATION, 0, {uint32_t(-16), 0}, 1059, "-EBUSY", nullptr},
        {"start answers the rescan's atomic mode", SANREP_START_REPLICATION, 0, {0, REP_ATOMIC_RESCAN}, 1059,
         "-EINVAL", "replica_start_parser, invalid mode 4"},
        {"write refused", SANREP_WRITE_REPLICA, 0, {uint32_t(-5), 0}, 1039, "-EIO", nullptr},
        {"write reply too short", SANREP_WRITE_REPLICA, 0, {0}, 1034, "-EPIPE", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        {
            std::lock_guard<std::mutex> g(g_script.m);
            g_script.answers.clear();
            g_script.answers[r.proc] = {r.accept, r.words};
        }
        write_disk(kPrimaryAt, pattern(kSectors, 5));
        ASSERT_NO_FATAL_FAILURE(new_primary(0, 0));
        const size_t before = events_of(r.event).size();
        ioctl_replication_info ri = rep_info("an-unauthenticated-machine-named-at-length");
        ASSERT_EQ(0, call(26, bvtest_bytes_of(ri)));
        ASSERT_TRUE(run_done()) << trace();
        std::vector<Event> ev = events_of(r.event);
        ASSERT_EQ(before + 1, ev.size()) << trace();
        EXPECT_EQ(r.text, ev.back().params.at(1));
        if (r.trace) {
            EXPECT_TRUE(has(trace(), r.trace)) << trace();
        }
    }
    EXPECT_TRUE(events_of(1058).empty());
    EXPECT_EQ(0, calls(SANREP_STOP_REPLICATION));
}

// The newest of the writes in flight answered first, too short: the connection is hung up and the
// earlier writes end with its error, sent before it and so heard first. The unreadable reply is the
// run's cause all the same (under load the replica's answers come in any order).
TEST_F(rep_client_scripted, AnUnreadableReplyIsTheCauseWhateverWritesEndedBeforeIt) {
    {
        std::lock_guard<std::mutex> g(g_script.m);
        g_script.hold_writes = true;
    }
    write_disk(kPrimaryAt, pattern(kSectors, 9));
    ASSERT_NO_FATAL_FAILURE(new_primary(0, 0));
    const size_t before = events_of(1034).size();
    ASSERT_EQ(0, call(26, bvtest_bytes_of(rep_info("an-unauthenticated-machine-named-at-length"))));
    ASSERT_TRUE(bvtest_eventually([&] { return held() >= 2; }, kWaitMs)) << trace();
    SANRPC_REQ *newest;
    {
        std::lock_guard<std::mutex> g(g_script.m);
        newest = g_script.held.back();
        g_script.held.pop_back();
    }
    XDR_putlong(newest->XDR_Reply, 0);
    SANRPCReply(newest, SANRPC_SUCCESS, nullptr);
    ASSERT_TRUE(run_done()) << trace();
    std::vector<Event> ev = events_of(1034);
    ASSERT_EQ(before + 1, ev.size()) << trace();
    EXPECT_EQ("-EPIPE", ev.back().params.at(1));
    release_held();
}

// Microscan asked of a replica that cannot serve it (an RPC-level failure of procedure 16): microscan is
// switched off for the run, the block goes as an ordinary write, and the run completes.
TEST_F(rep_client_scripted, MicroscanRefusedAtRpcLevelFallsBackToWrites) {
    {
        std::lock_guard<std::mutex> g(g_script.m);
        g_script.answers[SANREP_READ_MICROSCAN] = {SANRPC_PROC_UNAVAIL, {}};
    }
    replication_microscan = 1;
    write_disk(kPrimaryAt, pattern(kSectors, 6));
    ASSERT_NO_FATAL_FAILURE(new_primary(0, 0));
    ASSERT_EQ(0, call(26, bvtest_bytes_of(rep_info("an-unauthenticated-machine-named-at-length"))));
    ASSERT_TRUE(run_done()) << trace();
    ASSERT_EQ(1u, events_of(1058).size()) << trace();
    const int blocks = int((kSectors + 127) / 128);  // 64 KiB blocks, chunks of 256 sectors split in two
    EXPECT_GE(calls(SANREP_READ_MICROSCAN), 1);
    EXPECT_LE(calls(SANREP_READ_MICROSCAN), 4) << "only the blocks started before the first refusal";
    EXPECT_EQ(blocks, calls(SANREP_WRITE_REPLICA));
    EXPECT_EQ(0, calls(SANREP_WRITE_MICROSCAN));
    EXPECT_TRUE(has(trace(), "replica_microscan_parser, will retry without microscan logic"));
}

// A stop whose procedure 18 the replica refuses with a status word: the refusal is traced and the run
// ends as any stopped run, with status 1.
TEST_F(rep_client_scripted, RefusedStopEndsTheRunAsStopped) {
    {
        std::lock_guard<std::mutex> g(g_script.m);
        g_script.hold_writes = true;
        g_script.answers[SANREP_STOP_REPLICATION] = {SANRPC_SUCCESS, {uint32_t(-22)}};
    }
    write_disk(kPrimaryAt, pattern(kSectors, 8));
    ASSERT_NO_FATAL_FAILURE(new_primary(0, 0));
    ASSERT_EQ(0, call(26, bvtest_bytes_of(rep_info("an-unauthenticated-machine-named-at-length"))));
    ASSERT_TRUE(bvtest_eventually([&] { return held() >= 1; }, kWaitMs)) << trace();
    wide_stop_grace grace;
    std::atomic<int> rc{1};
    std::thread stopper([&] { rc = call(27, bvtest_bytes_of(int32_t(2))); });
    ASSERT_TRUE(bvtest_eventually([&] { return has(trace(), "stop_replication, stopping vdev 2"); }, kWaitMs));
    release_held();
    stopper.join();
    EXPECT_EQ(0, rc.load());
    EXPECT_EQ(1, calls(SANREP_STOP_REPLICATION));
    EXPECT_LE(calls(SANREP_WRITE_REPLICA), 4) << "no block started after the stop";
    EXPECT_TRUE(has(trace(), "replica_stop_parser, the replica refused the stop with -22")) << trace();
    EXPECT_TRUE(mgtd_->wait_log("replica_fin 2 1\n")) << mgtd_->log();
    EXPECT_TRUE(events_of(1058).empty());
}

}  // namespace
