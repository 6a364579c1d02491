// The replica's server end to end in one process: the server pieces on the kernel stand-in (a replica
// of 16 MiB with a change-map area on a file-backed disk, a client record for caller 7), the SANREP
// program on the SAN RPC listener, and a scripted client over a loopback connection to 127.0.0.1,
// authenticated as a machine of the identity manager's fake (another process, 127.0.0.1:11579). The
// fake management daemon keeps the replication table in another process. The status block is read by
// repstatus_check.py, the change maps by umap_check.py, the data by dd and cmp on the backing file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blockdev.h"
#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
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
#include "rep_delta.h"
#include "rep_protocol.h"
#include "rep_server.h"
#include "rep_status.h"
#include "sio_critsec.h"
#include "umap_area.h"
#include "vdev_teardown.h"
#include "vdev_umap.h"
#include "zavivuipc.h"
#include "zv_kernel_testutil.h"
#include "rep_idmgr.h"
#include "rep_testdata.h"

namespace {

// Device 2's identity. That device exists to be refused: SetUp adds it and never makes it a
// replica.
const uint8_t kGuid2[16] = {0xa2, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18,
                            0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x91};

// Device 1 takes disk blocks 0 to 32767 and device 2 takes 32768 to 65535. The control area at
// 1200000 lies clear of both, so data writes cannot touch the status block or the maps.
constexpr uint32_t kSectors = 32768;     // 16 MiB of 512-byte blocks: device 1 at disk block 0
constexpr uint32_t kCtlStart = 1200000;  // device 1's control area on d0
// Upper limit of a wait, not a delay: the waits return as soon as their condition holds.
constexpr int kWaitMs = 20000;

using Bytes = std::vector<uint8_t>;

// Arguments go out as XDR words, so the value is stored big-endian whatever the host's order.
void put(Bytes &b, uint32_t w) {
    uint8_t x[4];
    store_be32(x, w);
    b.insert(b.end(), x, x + 4);
}
Bytes W(std::initializer_list<uint32_t> ws) {
    Bytes b;
    for (uint32_t w : ws) put(b, w);
    return b;
}
// The first argument is taken by value: it is the copy that grows, and the caller's bytes stay as
// they were.
Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// 31 * 512 is a multiple of 256, so without the last term all sectors would be alike. Adding i >>
// 9 raises each sector by one: with seed 1, sector 0 starts with byte 1 and sector 1 with byte 2.
// A sector written to the wrong place therefore shows in on_disk().
Bytes data_of(uint32_t sectors, uint8_t seed) {
    Bytes b(size_t(sectors) * 512);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(seed + i * 31 + (i >> 9));
    return b;
}
// A negative status as it looks in a reply word: -22 becomes 0xFFFFFFEA.
uint32_t neg(int v) {
    return uint32_t(v);
}

// ---- the scripted client ----

struct Reply {
    // Set by the parser together with the fields below. A reply that never came keeps these
    // defaults, so its status of -1 fails a comparison with 0.
    bool done = false;
    int err = 0;
    int status = -1;  // the RPC accept status
    std::vector<uint32_t> words;
};

// One SANREP connection of the test. Replies are taken word by word, whatever their length.
class RepClient {
  public:
    // 0 means no connection, and close() then does nothing.
    SANRPC_HANDLE h = 0;

    ~RepClient() { close(); }

    // Returns true only when the connection came up within the wait. With auth false the
    // connection is made without a machine identity, which the refusal tests need. The seed picks
    // the secret and must fit the name: primaryA goes with 0x41, primaryB with 0x52.
    bool open(uint16_t port, bool auth = true, const char *name = "primaryA", uint32_t version = SANREP_VERSION,
              uint8_t seed = 0x41) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(0x7F000001);
        {
            // The flags are reset before the connection is created, since the callback may set
            // them before the create call has returned.
            std::lock_guard<std::mutex> g(m);
            connected = 0;
            gone = false;
        }
        if (SANRPCClientCreateEx(0, &a, &h, SANREP_PROGRAM, version, callback, this, nullptr) != 0) return false;
        if (auth) {
            Bytes s = secret_of(seed);
            if (SANRPCClientAuthMachine(h, name, s.data(), 48) != 0) return false;
        }
        return wait([&] { return connected != 0; }) && connected == 1;
    }
    // Waits for the disconnect report before forgetting the handle, because the callbacks carry a
    // pointer to this object and the destructor comes through here too. A connection that is
    // already gone is not disconnected a second time.
    void close() {
        if (h && !gone_now()) SANRPCDisconnect(h, 1);
        if (h) wait([&] { return gone; });
        h = 0;
    }
    bool gone_now() {
        std::lock_guard<std::mutex> g(m);
        return gone;
    }
    // Returns the request's transaction id, or 0 when the request could not be built or sent. It
    // does not wait, so a test can act while the server still holds the request.
    uint32_t send(uint32_t proc, const Bytes &args) {
        XDRPUT *x = SANRPCClientBeginXDR(h);
        if (!x) return 0;
        if (!args.empty()) XDR_putbytes(x, uint32_t(args.size()), args.data());
        uint32_t xid = 0;
        if (SANRPCClientRequest(h, proc, this, parser, &xid) != 0) return 0;
        return xid;
    }
    // On a timeout this returns an entry with done false and status -1. Looking up an unknown id
    // creates that entry, and a reply that came earlier is found at once.
    Reply wait_reply(uint32_t xid, int ms = kWaitMs) {
        Reply r;
        wait([&] { return replies[xid].done; }, ms);
        std::lock_guard<std::mutex> g(m);
        return replies[xid];
    }
    bool replied(uint32_t xid) {
        std::lock_guard<std::mutex> g(m);
        return replies[xid].done;
    }
    // Send and wait in one step. It suits requests the server can answer at once; while writes are
    // held, send() must be used instead.
    Reply call(uint32_t proc, const Bytes &args) {
        uint32_t xid = send(proc, args);
        EXPECT_NE(0u, xid);
        return wait_reply(xid);
    }
    bool wait_gone(int ms = kWaitMs) {
        return wait([&] { return gone; }, ms);
    }

  private:
    // Guards connected, gone and replies, which the test thread shares with the RPC layer's
    // callbacks.
    std::mutex m;
    std::condition_variable cv;
    int connected = 0;  // 1 up, -1 failed
    bool gone = false;
    std::map<uint32_t, Reply> replies;
    // Parse state of one reply between parser calls: the word being read and the words already
    // complete. The parser may return in the middle of a reply and go on from here at its next
    // call.
    struct partial {
        uint32_t w = 0;
        std::vector<uint32_t> words;
    };
    std::map<uint32_t, partial> parts;  // critical section held

    // The predicate runs with m held, so it must read the fields directly. Calling gone_now() or
    // replied() inside it would lock m a second time and hang.
    template <class P>
    bool wait(P pred, int ms = kWaitMs) {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(ms), pred);
    }
    // The two event types pass different structures, but both carry the tag given at creation,
    // which is this object.
    static void callback(int type, void *p) {
        if (type == SANRPC_CONNECTED) {
            auto *c = static_cast<SANRPC_CONN *>(p);
            auto *self = static_cast<RepClient *>(c->pConnTag);
            std::lock_guard<std::mutex> g(self->m);
            self->connected = c->errNo == 0 ? 1 : -1;
            // A failed connect counts as gone as well, so close() neither disconnects it nor waits
            // for a report.
            if (c->errNo) self->gone = true;
            self->cv.notify_all();
        } else if (type == SANRPC_DISCONNECTED) {
            auto *d = static_cast<SANRPC_DISCONN *>(p);
            auto *self = static_cast<RepClient *>(d->pConnTag);
            std::lock_guard<std::mutex> g(self->m);
            self->gone = true;
            self->cv.notify_all();
        }
    }
    // Runs once or more for a reply, collects its words under the transaction id, and publishes
    // them under the lock when the body is used up. A reply with an error or a nonzero accept
    // status has no words taken from it, so tests see an empty list.
    static XDRPARSE_RESULT parser(PSANRPC_PARSE ps) {
        auto *self = static_cast<RepClient *>(ps->pTag);
        partial &pt = self->parts[ps->XID];
        if (ps->errNo == 0 && ps->RPC_Status == 0) {
            // The loop is driven by the bytes left, not by the procedure, so a refusal of one word
            // and a full answer go through the same code.
            while (ps->xdr->cbFragRemain >= 4) {
                XDRPARSE_RESULT r = XDRPARSE_getlong(ps->xdr, &pt.w);
                // An incomplete word leaves the entry in parts untouched, so words already taken
                // are not lost.
                if (r != XDRPARSE_COMPLETE) return r;
                pt.words.push_back(pt.w);
                // The next word must start from zero, not from the bits of the one before.
                pt.w = 0;
            }
        }
        {
            // The lock is needed just for handing the reply over to the waiting test thread.
            std::lock_guard<std::mutex> g(self->m);
            Reply &r = self->replies[ps->XID];
            r.done = true;
            r.err = ps->errNo;
            r.status = ps->RPC_Status;
            r.words = pt.words;
            self->cv.notify_all();
        }
        // The reply has been copied out, so its parse state goes; otherwise the map would grow
        // with each request.
        self->parts.erase(ps->XID);
        return XDRPARSE_COMPLETE;
    }
};

// Lets a word list stand inside the EXPECT macros: the preprocessor splits a bare braced list at
// its commas, but not one inside the parentheses of a call.
std::vector<uint32_t> V(std::initializer_list<uint32_t> w) {
    return w;
}

// ---- the replica's data segment: writes counted, completions held on request ----

struct data_gate {
    // Counted when a write arrives at the gate, so a held write counts at once and is not counted
    // again on release.
    int writes = 0;
    int syncs = 0;
    // While set, writes are kept back. Syncs and reads still go through.
    bool hold = false;
    // All arguments of one held call, enough to issue it later exactly as it came.
    struct op {
        brevan_blockdev *dev;
        int code;
        uint32_t start, count;
        brevan_bufferdesc *bd;
        brevan_post_fn post;
        void *param;
    };
    // In order of arrival. The tests read and change the gate through run_on_event_thread, so they
    // do not race with the I/O path.
    std::vector<op> kept;
} g_gate;

// Stands in for the device's I/O function: counts syncs and writes, and passes on whatever is not
// held to rdev_io.
int gated_io(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, brevan_bufferdesc *bd,
             brevan_post_fn post, void *param) {
    if (code == BV_OP_SYNC) ++g_gate.syncs;
    if (code == BV_OP_WRITE || code == BV_OP_WRITE_THROUGH) {
        ++g_gate.writes;
        if (g_gate.hold) {
            g_gate.kept.push_back({dev, code, start, count, bd, post, param});
            // 0 tells the caller that the write has started. Its post function is still owed and
            // is not called before release_kept() issues the write.
            return 0;
        }
    }
    return rdev_io(dev, code, start, count, bd, post, param);
}

class rep_server : public ::testing::Test {
  protected:
    BvTestSysroot root_;
    Idmgr idmgr_;
    std::unique_ptr<FakeMgtd> mgtd_;
    brevan_vDevice *v_ = nullptr;
    uint16_t port_ = 0;
    int markers_ = 0;
    // Read while SetUp lays out the test root, so a derived fixture has to change it before
    // calling the base SetUp.
    const char *tick_ms_ = "100";  // 12 s of connection timer

    void SetUp() override {
        kbv_test_reset();
        tlog_reopen();
        set_tlog_level(2);
        ASSERT_TRUE(kbv_test_lay_out(root_, san_of(tick_ms_)));
        ASSERT_TRUE(zv_test_start_on_kernel());
        umap_install_hooks();
        ASSERT_EQ(0, init_zavivuipc());
        // The daemon keeps the replication table in the file that table() reads back.
        mgtd_ = std::make_unique<FakeMgtd>(root_.sub("/tmp/mgtd.log"), std::vector<std::string>{},
                                           std::vector<std::string>{"--rep-table", root_.sub("/tmp/rep.table")});
        ASSERT_TRUE(mgtd_->started());
        ASSERT_EQ(0, call(2, mgt_add_vdev_rec(1, 1, kSectors, kGuid1, kInq, {{kDisk, 0, kSectors - 1}})));
        ioctl_umap_info u{};
        u.vdev_id = 1;
        memcpy(u.rdevUmap.pdev_guid, kDisk, 16);
        // An area of 4096 blocks, 1200000 to 1204095, with the end block included.
        u.rdevUmap.startblk = kCtlStart;
        u.rdevUmap.endblk = kCtlStart + 4095;
        // Code 19 gives device 1 its change-map area and code 20 makes it a replica. Device 2 gets
        // neither.
        ASSERT_EQ(0, call(19, bvtest_bytes_of(u)));
        ASSERT_EQ(0, call(20, bvtest_bytes_of(ioctl_resource_to_replica{1, 1})));
        // Device 2: not a replica.
        ASSERT_EQ(0, call(2, mgt_add_vdev_rec(2, 1, kSectors, kGuid2, kInq, {{kDisk, kSectors, 2 * kSectors - 1}})));
        v_ = get_vdev(1);
        run_on_event_thread([this] {
            brevan_new_client(v_, kCaller, BREVAN_MODE_WRITE);
            // Caller 7 gets a record on device 2 as well, so the refusal of that device must come
            // from its not being a replica and not from missing rights.
            brevan_new_client(get_vdev(2), kCaller, BREVAN_MODE_WRITE);
            g_gate = data_gate{};
            // The gate is put under device 1, on the device that holds its data, so it sees what
            // the server really issues: a request split into two runs counts as two writes.
            v_->dev.first->dev.user_io_func = gated_io;
        });
        ASSERT_NO_FATAL_FAILURE(idmgr_.start(root_.sub("/tmp")));
        ASSERT_EQ(0, SANRPC_Init_Server());
        // The server's own state is set up before the listener can hand it a connection.
        ASSERT_EQ(0, brevan_repserver_startup());
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, getenv("BVBINDADDR") ? getenv("BVBINDADDR") : "127.0.0.1", &a.sin_addr);
        ASSERT_EQ(0, SANRPCListenEx(0, SANREP_PROGRAM, &a, brevan_replication_callback));
        // The address names no port, so the port the listener got is asked for here.
        port_ = SANiiiOGetListenPort();
    }
    // Takes the stack down in the opposite direction. Held writes are released first, since a
    // connection record stays as long as its last request is outstanding and the wait below would
    // run out.
    void TearDown() override {
        run_on_event_thread([] { release_kept(); });
        EXPECT_TRUE(bvtest_eventually([] { return repconn_test_records().empty(); }, kWaitMs))
            << "every record freed";
        SANRPCStopListening(SANREP_PROGRAM);
        int rc = SANRPC_Shutdown(nullptr);
        // The shutdown can answer nonzero while the layer still has work, so it is tried again for
        // up to 200 times 10 ms, which is 2 seconds.
        for (int i = 0; i < 200 && rc != 0; ++i) {
            usleep(10000);
            rc = SANRPC_Shutdown(nullptr);
        }
        EXPECT_EQ(0, rc);
        brevan_repserver_cleanup();
        // Upcalls to the daemon must have come back before the channel they use is taken down.
        EXPECT_TRUE(bvtest_eventually([] { return rep_upcall_cmdsout.load() == 0; }, kWaitMs));
        // The search starts from 0 in each round, because the device just cleaned up can no longer
        // serve as the place to go on from.
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        deinit_zavivuipc();
        mgtd_.reset();
        zv_test_stop_closing_upcall();
        idmgr_.stop();
        set_tlog_level(0);
    }

    // Management requests enter as the driver's ioctl would. The record is taken by value because
    // the callback gets a pointer it may write through.
    int call(int code, std::vector<uint8_t> rec) { return ioctl_callback(code, rec.data(), int(rec.size())); }
    // Must run on the event thread. The list is moved out and hold is cleared before the first
    // write is issued, so a completion that starts another write neither gets held nor changes the
    // list under the loop. The writes go straight to rdev_io, in their first order.
    static void release_kept() {
        std::vector<data_gate::op> k = std::move(g_gate.kept);
        g_gate.kept.clear();
        g_gate.hold = false;
        for (const data_gate::op &o : k) rdev_io(o.dev, o.code, o.start, o.count, o.bd, o.post, o.param);
    }
    // The counter is read on the event thread, after the work queued there earlier.
    int writes() {
        int n = 0;
        run_on_event_thread([&] { n = g_gate.writes; });
        return n;
    }
    int syncs() {
        int n = 0;
        run_on_event_thread([&] { n = g_gate.syncs; });
        return n;
    }
    size_t kept() {
        size_t n = 0;
        run_on_event_thread([&] { n = g_gate.kept.size(); });
        return n;
    }
    std::string table() { return bvtest_read_file(root_.sub("/tmp/rep.table")); }
    std::string log() { return mgtd_->log(); }
    std::string trace() { return bvtest_read_file(tlog_path()); }
    static bool has(const std::string &s, const std::string &sub) { return s.find(sub) != std::string::npos; }
    // Every management line sent before the markers has been logged once they are. Replication lines
    // (replica_fin among them) are served in order on the engine's alternate context, management FIFO
    // lines at once: each road gets its own marker, since a line of one may overtake the other's.
    void sync_log() {
        std::string m = "marker " + std::to_string(++markers_);
        // The length includes the closing zero byte, so the daemon receives a whole C string.
        zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MGTPIPE, 0, m.c_str(), int(m.size() + 1), nullptr, nullptr, 0, 30);
        EXPECT_TRUE(mgtd_->wait_log(m));
        // The first marker is 900001. The space after the number in the search below keeps it from
        // matching a longer number with the same start.
        const uint32_t rep_marker = kRepMarkerBase + uint32_t(markers_);
        EXPECT_EQ(0, rep_send_log(rep_marker, 0, 0, 0));
        EXPECT_TRUE(mgtd_->wait_log("log_rep_set_status " + std::to_string(rep_marker) + " "));
    }
    // Device numbers of the replication road's markers, far from any device of the tests.
    static constexpr uint32_t kRepMarkerBase = 900000;
    std::string backing() { return root_.sub("/var/san/d0.img"); }
    // Reads the status block from the backing file with a separate decoder, so a mistake in the
    // server's own layout code cannot hide itself.
    std::string block() {
        int rc = -1;
        std::string out = bvtest_run("python3 " + bvtest_source_dir() + "/tests/replication/repstatus_check.py read " +
                                         backing() + " " + std::to_string(kCtlStart),
                                     &rc);
        EXPECT_EQ(0, rc) << out;
        return out;
    }
    // The disk's sectors equal the bytes (dd and cmp on the backing file).
    bool on_disk(uint32_t sector, const Bytes &bytes) {
        // Device 1 starts at disk block 0, so a device sector is also the sector in the backing
        // file. The length must be a whole number of sectors, since the count passed to dd is
        // rounded down.
        const std::string f = root_.sub("/tmp/expect.bin");
        bvtest_write_file(f, std::string(bytes.begin(), bytes.end()));
        int rc = -1;
        bvtest_run("dd if=" + backing() + " bs=512 skip=" + std::to_string(sector) + " count=" +
                       std::to_string(bytes.size() / 512) + " status=none | cmp - " + f,
                   &rc);
        return rc == 0;
    }
    // The one record of the connection in use (or of the device).
    repconn_view record() {
        // The server side's connect event may follow the client's.
        bvtest_eventually([] { return repconn_test_records().size() == 1; }, kWaitMs);
        // With no record the expectation fails and an empty view is returned, so the caller goes
        // on without reading past the end of the list.
        std::vector<repconn_view> r = repconn_test_records();
        EXPECT_EQ(1u, r.size());
        return r.empty() ? repconn_view{} : r[0];
    }
    // Tests wait here between connections: until the old record is freed the device counts as
    // held, and procedure 11 on the next connection would answer -16.
    bool records_gone() {
        return bvtest_eventually([] { return repconn_test_records().empty(); }, kWaitMs);
    }

    // Procedures 11 and 12 on the connection: the run is under way.
    void start_run(RepClient &c, uint32_t delta, uint32_t tv_sec = 1700000500, uint32_t tv_usec = 42,
                   uint32_t atomic = REP_ATOMIC_DELTA, uint32_t mode = REP_MODE_NORMAL) {
        // Procedure 11 has to come first, since it binds the device to the connection. Procedure
        // 12 on a fresh connection answers -22.
        Reply r = c.call(SANREP_GET_REPLICA_STATUS, W({1}));
        ASSERT_EQ(0, r.status);
        ASSERT_EQ(0u, r.words.at(0));
        r = c.call(SANREP_START_REPLICATION, W({delta, atomic, tv_sec, tv_usec, mode}));
        ASSERT_EQ(0, r.status);
        // The answer repeats the atomic mode that was asked for.
        ASSERT_EQ(V({0, atomic}), r.words);
    }
    // The third word is the compressed length; 0 says that the data is raw. The data must be whole
    // sectors.
    Reply write13(RepClient &c, uint32_t start, const Bytes &data) {
        return c.call(SANREP_WRITE_REPLICA, cat(W({start, uint32_t(data.size() / 512), 0}), data));
    }
    // A whole delta run of one raw block: the replica is valid with this time stamp.
    void make_valid(uint32_t tv_sec, uint32_t tv_usec) {
        // The delta of 8 is met by a single write of 8 sectors, which completes the run. The write
        // also marks sectors 100 to 107 in the change map, and the role reversal test counts on
        // that.
        RepClient c;
        ASSERT_TRUE(c.open(port_));
        ASSERT_NO_FATAL_FAILURE(start_run(c, 8, tv_sec, tv_usec));
        ASSERT_EQ(V({0, 0}), write13(c, 100, data_of(8, 9)).words);
        c.close();
        ASSERT_TRUE(records_gone());
    }
};

TEST_F(rep_server, WholeRunRecordsTheReplicaValidBeforeTheLastReply) {
    RepClient c;
    ASSERT_TRUE(c.open(port_));
    Reply r = c.call(SANREP_GET_REPLICA_STATUS, W({1}));
    ASSERT_EQ(0, r.status);
    // State -1 and a zero time stamp: the replica has never been through a run.
    EXPECT_EQ(V({0, neg(-1), 0, 0}), r.words) << "a new replica";
    const Bytes a = data_of(64, 1), b = data_of(128, 2);
    Bytes z(64 * 512);  // compressible
    // Each sector is filled with its own number, which compresses well and still tells sectors
    // apart.
    for (size_t i = 0; i < z.size(); ++i) z[i] = uint8_t(i / 512);
    uint8_t packed[65536];
    uint32_t plen = 0;
    ASSERT_EQ(0, brevan_compress_buffer(z.data(), 0, uint32_t(z.size()), packed, 0, &plen));
    ASSERT_LT(plen, z.size());
    // The delta counts sectors as they will be on the disk: 64 + 128 + 64 = 256. The compressed
    // write counts as 64 whatever its packed length, so it is the one that completes the run.
    r = c.call(SANREP_START_REPLICATION, W({64 + 128 + 64, REP_ATOMIC_DELTA, 1700000500, 42, REP_MODE_NORMAL}));
    EXPECT_EQ(V({0, REP_ATOMIC_DELTA}), r.words);
    sync_log();
    EXPECT_TRUE(has(log(), " 1 31 0 0 0 1700000500 256 0 0\n")) << "state 0 at the start\n" << log();
    EXPECT_EQ(V({0, 0}), write13(c, 0, a).words);
    EXPECT_EQ(V({0, 0}), write13(c, 5000, b).words);
    // The length word carries the true packed length while the data is padded to whole words: 1001
    // bytes would be sent as 1004.
    r = c.call(SANREP_WRITE_REPLICA, cat(W({9000, 64, plen}), Bytes(packed, packed + ((plen + 3) & ~3u))));
    EXPECT_EQ(V({0, 0}), r.words);
    // The status was set before the last reply went.
    EXPECT_EQ("1 1 0 0 0 0 1700000500 42\n", table());
    // The block on the disk and the daemon's table must agree, as they are written by different
    // ways.
    EXPECT_EQ("{\"order\": \"little\", \"state\": 1, \"tv_sec\": 1700000500, \"tv_usec\": 42, \"rest_zero\": true}\n",
              block());
    // The log lines travel separately from the reply, so the markers have to pass before the log
    // can be judged.
    sync_log();
    EXPECT_TRUE(has(log(), " 1 31 1 1700000500 42 0 0 0 0\n")) << log();
    EXPECT_TRUE(has(log(), "replica_fin 1 0\n")) << log();
    EXPECT_TRUE(has(trace(), "normal replication complete for replica 1"));
    // A finished run keeps its record in the complete state until the connection closes.
    EXPECT_EQ(REPCONN_COMPLETE, record().connection_state);
    c.close();
    EXPECT_TRUE(on_disk(0, a));
    EXPECT_TRUE(on_disk(5000, b));
    EXPECT_TRUE(on_disk(9000, z));
    // A delta of 0 completes at procedure 12.
    RepClient d;
    ASSERT_TRUE(d.open(port_));
    r = d.call(SANREP_GET_REPLICA_STATUS, W({1}));
    EXPECT_EQ(V({0, 1, 1700000500, 42}), r.words);
    r = d.call(SANREP_START_REPLICATION, W({0, REP_ATOMIC_DELTA, 1700000600, 7, REP_MODE_NORMAL}));
    EXPECT_EQ(V({0, REP_ATOMIC_DELTA}), r.words);
    // Only the time stamp has moved on. No data was sent in this second run.
    EXPECT_EQ("1 1 0 0 0 0 1700000600 7\n", table());
}

// The refusals, each on a connection of its own brought to the state the row needs.
TEST_F(rep_server, RefusalsAnswerTheirStatusWord) {
    // How far the connection is taken before the call: just opened, procedure 11 answered for
    // device 1, or procedures 11 and 12 both done.
    enum setup { FRESH, STATUS, RUN };
    struct row {
        const char *what;
        setup at;
        bool auth;
        const char *name;  // the machine
        uint32_t proc;
        Bytes args;
        std::vector<uint32_t> want;
    };
    // The size word says 65535, but 65536 bytes follow because XDR pads to whole words. The
    // request is thus well formed, and it is the server's size check that refuses it.
    Bytes map65535 = cat(W({1, 65535}), Bytes(65536, 0));
    // Edge values sit one past the limit. A write of 2 sectors at 32767 ends at 32769 on a device
    // of 32768, and 129 sectors are 66048 bytes, above 65536. The refusal has as many words as the
    // procedure's normal answer begins with: four for 11, two for 12, 13 and 17, one for 10, 14,
    // 16 and 18.
    const row rows[] = {
        {"no replica", FRESH, true, "primaryA", 11, W({9}), V({neg(-6), 0, 0, 0})},
        {"no client record", FRESH, true, "primaryB", 11, W({1}), V({neg(-13), 0, 0, 0})},
        {"not a replica", FRESH, true, "primaryA", 11, W({2}), V({neg(-13), 0, 0, 0})},
        {"12 before 11", FRESH, true, "primaryA", 12, W({8, 3, 1, 1, 0}), V({neg(-22), 0})},
        {"13 before 12", STATUS, true, "primaryA", 13, cat(W({0, 1, 0}), Bytes(512)), V({neg(-5), 0})},
        {"method 2", RUN, true, "primaryA", 14, cat(W({1, 0, 8, 2}), Bytes(16)), V({neg(-22)})},
        {"map size 65535", FRESH, true, "primaryA", 10, map65535, V({neg(-22)})},
        {"unauthenticated", FRESH, false, nullptr, 11, W({1}), V({neg(-13), 0, 0, 0})},
        {"18 outside state 4", STATUS, true, "primaryA", 18, {}, V({neg(-22)})},
        {"18 unauthenticated", FRESH, false, nullptr, 18, {}, V({neg(-13)})},
        {"13 beyond the device", RUN, true, "primaryA", 13, cat(W({kSectors - 1, 2, 0}), Bytes(1024)),
         V({neg(-22), 0})},
        {"compressed length 98305", RUN, true, "primaryA", 13, W({0, 128, 98305}), V({neg(-22), 0})},
        {"16 with block size 0", RUN, true, "primaryA", 16, cat(W({1, 0, 8, 1}), cat(Bytes(16), W({0}))),
         V({neg(-22)})},
        {"14 above 65536 bytes", RUN, true, "primaryA", 14, cat(W({1, 0, 129, 1}), Bytes(16)), V({neg(-22)})},
        {"17 compressed", RUN, true, "primaryA", 17, cat(W({0, 1, 512}), Bytes(16 + 512, 0xFF)), V({neg(-22), 0})},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.what);
        RepClient c;
        // primaryB signs on with its own valid secret, so its refusal comes from the missing
        // client record and not from a failed authentication.
        ASSERT_TRUE(c.open(port_, rw.auth, rw.name ? rw.name : "primaryA", SANREP_VERSION,
                           rw.name && strcmp(rw.name, "primaryB") == 0 ? 0x52 : 0x41));
        if (rw.at == STATUS) {
            ASSERT_EQ(0u, c.call(11, W({1})).words.at(0));
        }
        if (rw.at == RUN) {
            ASSERT_NO_FATAL_FAILURE(start_run(c, 64));
        }
        Reply r = c.call(rw.proc, rw.args);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(rw.want, r.words);
        // Refused before the delta check: nothing counted (17's compression is refused after it).
        if (rw.at == RUN && rw.proc != 17) {
            EXPECT_EQ(0u, record().deltaSent);
        }
        c.close();
        // The rows use the same device, so the record of one must be gone before the next asks for
        // it.
        ASSERT_TRUE(records_gone());
    }
    // Shutting down, and a second connection on the held device.
    RepClient a, b;
    ASSERT_TRUE(a.open(port_));
    // A device that is shutting down is refused with the same -13 as missing rights. The mark is
    // taken back so that the connections below are served.
    v_->shutting_down = 1;
    EXPECT_EQ(V({neg(-13), 0, 0, 0}), a.call(11, W({1})).words);
    v_->shutting_down = 0;
    a.close();
    ASSERT_TRUE(records_gone());
    RepClient a2;
    ASSERT_TRUE(a2.open(port_));
    ASSERT_TRUE(b.open(port_));
    EXPECT_EQ(0u, a2.call(11, W({1})).words.at(0));
    // Both connections have the same rights. The second is refused with -16 because the first
    // holds the device.
    EXPECT_EQ(V({neg(-16), 0, 0, 0}), b.call(11, W({1})).words);
    // This trace line comes from the primaryB row above; the trace covers the whole test.
    EXPECT_TRUE(has(trace(), "replica_check_rights, client id 9 has no rights to replica 1"));
    EXPECT_TRUE(has(trace(), "write_microscan, compression not supported, return -EINVAL"));
}

TEST_F(rep_server, AcceptStatusesAndArgumentEdges) {
    RepClient c;
    ASSERT_TRUE(c.open(port_));
    // One run serves all rows, so they also show that a malformed request leaves the run usable.
    ASSERT_NO_FATAL_FAILURE(start_run(c, 100));
    // These requests fail in the RPC layer's accept status and carry no status word. Procedures 16
    // and 17 take at most 128 sectors at this stage, and 17 at least 1, while procedure 14 with
    // 129 sectors answers -22 in its body.
    const struct {
        const char *what;
        uint32_t proc;
        Bytes args;
        int status;
    } rows[] = {
        {"procedure 9", 9, {}, SANRPC_PROC_UNAVAIL},
        {"procedure 19", 19, {}, SANRPC_PROC_UNAVAIL},
        {"17 of 0 sectors", 17, cat(W({0, 0, 0}), Bytes(16)), SANRPC_GARBAGE_ARGS},
        {"17 of 129 sectors", 17, cat(W({0, 129, 0}), Bytes(16)), SANRPC_GARBAGE_ARGS},
        {"16 of 129 sectors", 16, W({1, 0, 129, 1}), SANRPC_GARBAGE_ARGS},
        {"13 without its words", 13, W({0, 1}), SANRPC_GARBAGE_ARGS},
    };
    for (const auto &rw : rows) {
        SCOPED_TRACE(rw.what);
        Reply r = c.call(rw.proc, rw.args);
        EXPECT_EQ(rw.status, r.status);
        EXPECT_TRUE(r.words.empty());
    }
    // 10 sectors after 95 of 100.
    EXPECT_EQ(V({0, 0}), write13(c, 0, data_of(95, 3)).words);
    // 95 + 10 = 105 is above the delta of 100. The write is refused as a whole, and the count
    // stays at 95 instead of filling up to 100.
    EXPECT_EQ(V({neg(-22), 0}), write13(c, 200, data_of(10, 4)).words);
    EXPECT_EQ(95u, record().deltaSent);
    EXPECT_TRUE(has(trace(), "write_replica, too much data written, return -EINVAL"));
    c.close();
    ASSERT_TRUE(records_gone());
    // Version 2 is answered "program mismatch", accept status 1 on the wire.
    RepClient v2;
    // The connection itself still opens: the version is judged when a call arrives.
    ASSERT_TRUE(v2.open(port_, true, "primaryA", 2));
    Reply r = v2.call(11, W({1}));
    EXPECT_EQ(1, r.status);
}

TEST_F(rep_server, ValidationAndMicroscan) {
    const Bytes d = data_of(16, 7);
    // The data is put on the device directly, before the run, so the digests can be computed here
    // from known bytes.
    ASSERT_EQ(0, brevan_write_blockdev(&v_->dev.dev, 3000, 16, const_cast<uint8_t *>(d.data()), nullptr));
    RepClient c;
    ASSERT_TRUE(c.open(port_));
    // The delta of 1000 is far above what the test uses, so the run does not complete by itself.
    ASSERT_NO_FATAL_FAILURE(start_run(c, 1000, 1700000500, 42, REP_ATOMIC_RESCAN, REP_MODE_RESCAN));
    uint8_t keys[REP_KEY_BYTES];
    {
        uint8_t k1[16], k2[16];
        // The connection's two keys go into the digest, so a digest from one connection is of no
        // use on another.
        ASSERT_EQ(0, SANRPCClientGetMacKeys(c.h, k1, k2));
        memcpy(keys, k1, 16);
        memcpy(keys + 16, k2, 16);
    }
    Bytes challenge(16);
    for (int i = 0; i < 16; ++i) challenge[i] = uint8_t(0xC0 + i);
    // Recomputes the server's digest independently: MD5 over the first key, the second key, the
    // challenge and the data, in that order. The 16 bytes are returned as four big-endian words,
    // the form they have in a reply.
    auto md5_words = [&](const uint8_t *p, size_t n) {
        Bytes in(keys, keys + 32);
        in.insert(in.end(), challenge.begin(), challenge.end());
        in.insert(in.end(), p, p + n);
        uint8_t out[16];
        unsigned int n_out = 0;
        EVP_Digest(in.data(), in.size(), out, &n_out, EVP_md5(), nullptr);
        std::vector<uint32_t> w;
        for (int i = 0; i < 16; i += 4) w.push_back(load_be32(out + i));
        return w;
    };
    // 14 over the whole range.
    Reply r = c.call(14, cat(W({1, 3000, 16, 1}), challenge));
    // Status 0, the digest length of 16, then the digest. The sectors that were validated count
    // towards the delta although no data was sent for them.
    std::vector<uint32_t> want = {0, 16};
    for (uint32_t w : md5_words(d.data(), d.size())) want.push_back(w);
    EXPECT_EQ(want, r.words);
    EXPECT_EQ(16u, record().deltaSent);
    // 16: one digest per 4096-byte piece.
    r = c.call(16, cat(W({1, 3000, 16, 1}), cat(challenge, W({4096}))));
    want = {0};
    // 16 sectors are 8192 bytes, which gives two pieces of 4096. This answer has no length word
    // before the digests.
    for (int piece = 0; piece < 2; ++piece)
        for (uint32_t w : md5_words(d.data() + piece * 4096, 4096)) want.push_back(w);
    EXPECT_EQ(want, r.words);
    // A read that fails: its status, 16 and a zero response.
    san_fault f{};
    f.kind = SAN_F_MEDIUM_ERROR;
    f.unit = 0;
    f.path = -1;
    // Block 3004 lies inside the range 3000 to 3007 that the next call reads, so that read must
    // fail.
    f.lba_first = f.lba_last = 3004;
    int fault = kbv_test_fault(f);
    ASSERT_GE(fault, 0);
    r = c.call(14, cat(W({1, 3000, 8, 1}), challenge));
    // Cleared before the checks, so a failing check does not leave the fault behind.
    kbv_test_fault_clear(fault);
    ASSERT_EQ(6u, r.words.size());
    EXPECT_NE(0u, r.words[0]);
    // The error's value is left open, so the first word is compared with itself. What matters is
    // that the digest is zero and nothing of a partial read gets out.
    EXPECT_EQ(V({r.words[0], 16, 0, 0, 0, 0}), r.words);
    // 17 with bits 0 to 2 and 5: two runs, each from its own place of the data.
    const Bytes m = data_of(8, 0x55);
    Bytes map(16);
    // 0x27 is binary 00100111, so bits 0, 1, 2 and 5 are set: sectors 6000 to 6002 and sector
    // 6005. The request still carries data for all eight sectors.
    map[0] = 0x27;
    const int before = writes();
    r = c.call(17, cat(W({6000, 8, 0}), cat(map, m)));
    EXPECT_EQ(V({0, 0}), r.words);
    // One write for each run of set bits: three sectors at 6000, and one at 6005.
    EXPECT_EQ(before + 2, writes());
    EXPECT_TRUE(on_disk(6000, Bytes(m.begin(), m.begin() + 3 * 512)));
    // The sectors whose bits are clear still hold the zeros of the new disk, though the request
    // had data for them.
    EXPECT_TRUE(on_disk(6003, Bytes(2 * 512)));
    EXPECT_TRUE(on_disk(6005, Bytes(m.begin() + 5 * 512, m.begin() + 6 * 512)));
    EXPECT_TRUE(on_disk(6006, Bytes(2 * 512)));
    // A stop of a normal run: an empty body, the replica in state 3, the upcall with 1.
    c.close();
    ASSERT_TRUE(records_gone());
    RepClient n;
    ASSERT_TRUE(n.open(port_));
    // No sector is written, so the run is still open when the stop arrives.
    ASSERT_NO_FATAL_FAILURE(start_run(n, 1000));
    r = n.call(18, {});
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(r.words.empty());
    // The table line starts with the device number and a space, so position 2 is the state digit.
    EXPECT_EQ('3', table().at(2)) << table();
    sync_log();
    EXPECT_TRUE(has(log(), "replica_fin 1 1\n")) << log();
    EXPECT_EQ(V({neg(-5), 0}), write13(n, 0, data_of(1, 1)).words) << "the run takes nothing more";
}

TEST_F(rep_server, FailedLastWriteLeavesTheReplicaNotValid) {
    RepClient c;
    ASSERT_TRUE(c.open(port_));
    // Nine sectors: eight that succeed, and a last one that is aimed at the faulty block.
    ASSERT_NO_FATAL_FAILURE(start_run(c, 9));
    EXPECT_EQ(V({0, 0}), write13(c, 0, data_of(8, 1)).words);
    san_fault f{};
    f.kind = SAN_F_MEDIUM_ERROR;
    f.unit = 0;
    f.path = -1;
    // The fault sits on the device's last block alone, so the first write is not affected.
    f.lba_first = f.lba_last = kSectors - 1;
    int fault = kbv_test_fault(f);
    ASSERT_GE(fault, 0);
    Reply r = write13(c, kSectors - 1, data_of(1, 2));
    kbv_test_fault_clear(fault);
    ASSERT_EQ(2u, r.words.size());
    const int err = int(r.words[0]);
    EXPECT_NE(0, err);
    EXPECT_EQ(0u, r.words[1]);
    // The same error must show in three places: the reply, the record, and the daemon's upcall
    // below.
    EXPECT_EQ(err, record().run_error);
    EXPECT_EQ('0', table().at(2)) << table();
    // The last write did use up the delta, yet both the table and the block on the disk keep state
    // 0.
    EXPECT_TRUE(has(block(), "\"state\": 0")) << block();
    sync_log();
    EXPECT_TRUE(has(log(), "replica_fin 1 " + std::to_string(err) + "\n")) << log();
}

TEST_F(rep_server, DisconnectDuringARunAndItsLastRequest) {
    RepClient c;
    ASSERT_TRUE(c.open(port_));
    ASSERT_NO_FATAL_FAILURE(start_run(c, 128));
    EXPECT_EQ(V({0, 0}), write13(c, 0, data_of(64, 1)).words);
    // From here on the server's writes to the disk do not finish, which keeps the next request
    // outstanding.
    run_on_event_thread([] { g_gate.hold = true; });
    // Sent without waiting, because the reply cannot come before the write is released.
    uint32_t xid = c.send(13, cat(W({64, 8, 0}), data_of(8, 2)));
    ASSERT_NE(0u, xid);
    // The write must have reached the device before the disconnect; otherwise the test would not
    // have a request outstanding at that moment.
    ASSERT_TRUE(bvtest_eventually([&] { return kept() == 1; }, kWaitMs));
    // Disconnects directly and not through close(), so the handle stays set for the wait that
    // follows.
    SANRPCDisconnect(c.h, 1);
    ASSERT_TRUE(c.wait_gone());
    // The layer reports the disconnect once the held request is answered; meanwhile another
    // connection is served.
    RepClient d;
    ASSERT_TRUE(d.open(port_));
    Reply r = d.call(11, W({1}));
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(V({neg(-16), 0, 0, 0}), r.words) << "the device is still held";
    EXPECT_EQ(1u, kept());
    sync_log();
    // The abort must wait for the held write, or the replica would be reported as ended while data
    // could still land on it.
    EXPECT_EQ(0, count_of(log(), "replica_fin 1 -110")) << "no upcall while the last request is outstanding";
    run_on_event_thread([] { release_kept(); });
    d.close();
    ASSERT_TRUE(records_gone());
    EXPECT_TRUE(has(trace(), "check_repconn_disconnect, replication aborted for replica 1"));
    // The record is freed once, although both the disconnect and the late completion lead to its
    // end.
    EXPECT_FALSE(has(trace(), "free_repconn, an invalid connection has been passed"));
    sync_log();
    // Exactly one upcall for the aborted run, with -110 as its result.
    EXPECT_EQ(1, count_of(log(), "replica_fin 1 -110\n")) << log();
    // The abort's status set is not awaited: it may reach the table after the upcall's line.
    EXPECT_TRUE(bvtest_eventually([&] { return table() == "1 0 0 0 0 1700000500 0 0\n"; }, kWaitMs))
        << "state 0, delta and delta sent 0: " << table();
    EXPECT_EQ(nullptr, brevan_repconn_of(v_));
}

class rep_server_idle : public rep_server {
  protected:
    void SetUp() override {
        // 120 ticks of 5 ms make 600 ms, in place of 12 s. It has to be set before the base SetUp,
        // which reads it.
        tick_ms_ = "5";
        rep_server::SetUp();
    }
};

TEST_F(rep_server_idle, IdleConnectionIsHungUpByItsKernelTimer) {
    RepClient c;
    ASSERT_TRUE(c.open(port_));
    // The request starts the device's hold, and with no further request the timer runs out.
    ASSERT_EQ(0u, c.call(11, W({1})).words.at(0));
    ASSERT_TRUE(c.wait_gone()) << "120 ticks of 5 ms after the last request";
    EXPECT_TRUE(has(trace(), "timeout_repserver, replication has timed out, disconnecting"));
    ASSERT_TRUE(records_gone());
    EXPECT_EQ(nullptr, brevan_repconn_of(v_));
}

TEST_F(rep_server, RecordsAreResetWhenCorruptAndZeroedWhenReused) {
    RepClient a;
    ASSERT_TRUE(a.open(port_));
    // The run leaves a device, a delta and time stamps in the record, so a reuse without zeroing
    // would show.
    ASSERT_NO_FATAL_FAILURE(start_run(a, 64, 1700000700, 3));
    const repconn_view was = record();
    a.close();
    ASSERT_TRUE(records_gone());
    // With the cursor at the end of the table there are no unused slots left to take, so the next
    // connection has to use the freed record.
    repconn_test_set_cursor(REPCONN_TABLE_SIZE);
    RepClient b;
    ASSERT_TRUE(b.open(port_));
    // The program hears of a connection with its first call.
    EXPECT_EQ(SANRPC_PROC_UNAVAIL, b.call(9, {}).status);
    repconn_view now = record();
    EXPECT_EQ(was.slot, now.slot) << "the freed record is taken again";
    // The slot is the same but the instance differs, which tells the new connection from the old
    // one in that slot.
    EXPECT_NE(was.instance, now.instance);
    EXPECT_EQ(0u, now.vdev_id);
    EXPECT_EQ(REPCONN_CONNECTED, now.connection_state);
    // The fields are unsigned and small here, so a sum of 0 means that all five are 0.
    EXPECT_EQ(0u, now.delta + now.deltaSent + now.tv_sec + now.tv_usec + now.atomic_mode);
    b.close();
    ASSERT_TRUE(records_gone());
    // A spoiled free record: the lists are reset and the connection gets no record.
    ASSERT_TRUE(repconn_test_spoil_free_head());
    RepClient c;
    ASSERT_TRUE(c.open(port_));
    Reply r = c.call(11, W({1}));
    EXPECT_TRUE(has(trace(), "alloc_repconn, repconn_list has become corrupted"));
    // The connection itself is up, but without a record its calls are answered with a system error
    // and not with a status word.
    EXPECT_EQ(SANRPC_SYSTEM_ERR, r.status);
    EXPECT_TRUE(has(trace(), "OnSANREPRequest, connection has disappeared"));
    c.close();
    RepClient d;
    ASSERT_TRUE(d.open(port_));
    EXPECT_EQ(0, d.call(11, W({1})).status) << "the next connection has a record again";
}

TEST_F(rep_server, StopReplicationCodeHangsUpTheHoldingConnection) {
    RepClient c;
    ASSERT_TRUE(c.open(port_));
    ASSERT_EQ(0u, c.call(11, W({1})).words.at(0));
    EXPECT_NE(nullptr, brevan_repconn_of(v_));
    // Code 27 takes the device number. Procedure 11 alone was enough to make the connection the
    // holder; no run was started.
    EXPECT_EQ(0, call(27, bvtest_bytes_of(int32_t(1))));
    EXPECT_EQ(nullptr, brevan_repconn_of(v_)) << "cleared before code 27 answers";
    // The device is let go at once, whereas the hang-up and the freeing of the record follow later
    // and are waited for.
    EXPECT_TRUE(c.wait_gone());
    EXPECT_TRUE(records_gone());
}

// A change-map image of the device's size: header words little-endian, one bit set when asked.
Bytes map_image(uint32_t sectors, uint32_t tv_sec, uint32_t tv_usec, int bit = -1) {
    Bytes img(65536);
    // The ninth word is the number of set bits and has to match the bits below, so a map with one
    // bit set is consistent and is refused for its content.
    const uint32_t words[14] = {UMAP_SIG_PRIMARY, 0, sectors, tv_sec, tv_usec, 0, 0,
                                uint32_t(umap_hires_resolution(sectors)), bit >= 0 ? 1u : 0u, 0, 0, 0, 0, 0};
    for (int i = 0; i < 14; ++i) store_le32(img.data() + 4 * i, words[i]);
    // The bits start at byte 256 of the image. Bit 77 is in byte 256 + 9 = 265, as the value 0x20.
    if (bit >= 0) img[256 + bit / 8] |= uint8_t(1u << (bit % 8));
    return img;
}

TEST_F(rep_server, RoleReversalTakesACleanMatchingMap) {
    // Gives the replica the time stamp that the maps are compared with, and leaves marks in the
    // low-resolution map.
    ASSERT_NO_FATAL_FAILURE(make_valid(1700000800, 11));
    // Each row differs from an acceptable map in one point.
    const struct {
        const char *what;
        Bytes image;
        int status;
    } refused[] = {
        {"one bit set", map_image(kSectors, 1700000800, 11, 77), REP_EREPNOTSYNC},
        {"time stamps differ", map_image(kSectors, 1700000800, 12), REP_EREPNOTSYNC},
        {"another size", map_image(kSectors - 1, 1700000800, 11), -7},
    };
    for (const auto &rw : refused) {
        SCOPED_TRACE(rw.what);
        RepClient c;
        ASSERT_TRUE(c.open(port_));
        Reply r = c.call(10, cat(W({1, 65536}), rw.image));
        // A refusal is one word; the state and the time stamp follow only when the map was taken
        // or its write failed.
        EXPECT_EQ(V({neg(rw.status)}), r.words);
        uint32_t bits = 0, lores_bits = 0, res = 0;
        run_on_event_thread([&] {
            bits = umap_count_bits(v_->rep_umap->primary_umap_hires);
            lores_bits = umap_count_bits(v_->rep_umap->primary_umap_lores);
            res = v_->rep_umap->primary_umap_hires->hdr.resolution;
        });
        // The run marked sectors 100 to 107: the low map's first bit covers the whole device, which the
        // rebuilt high-resolution map marks in full (the received map would leave one bit or none).
        EXPECT_EQ(1u, lores_bits);
        EXPECT_EQ(umap_bits_for(kSectors, umap_hires_resolution(kSectors)), bits)
            << "the high-resolution map is rebuilt from the low one";
        EXPECT_EQ(uint32_t(umap_hires_resolution(kSectors)), res);
        c.close();
        ASSERT_TRUE(records_gone());
    }
    {
        RepClient c;
        ASSERT_TRUE(c.open(port_));
        // Even a matching map is refused while the replica's own change map is marked as failed.
        // The mark is set and taken back on the event thread, where the maps are used.
        run_on_event_thread([this] { v_->rep_umap->umap_failed = 1; });
        EXPECT_EQ(V({neg(-5)}), c.call(10, cat(W({1, 65536}), map_image(kSectors, 1700000800, 11))).words);
        run_on_event_thread([this] { v_->rep_umap->umap_failed = 0; });
        c.close();
        ASSERT_TRUE(records_gone());
    }
    RepClient c;
    ASSERT_TRUE(c.open(port_));
    Reply r = c.call(10, cat(W({1, 65536}), map_image(kSectors, 1700000800, 11)));
    EXPECT_EQ(V({0, 1, 1700000800, 11}), r.words);
    int rc = -1;
    std::string out = bvtest_run("python3 " + bvtest_source_dir() + "/tests/umap/umap_check.py dump " + backing() +
                                     " " + std::to_string(kCtlStart),
                                 &rc);
    ASSERT_EQ(0, rc) << out;
    // Cuts off what comes before the primary map, so a field of an earlier part of the dump cannot
    // satisfy the checks.
    const std::string pri = out.substr(out.find("\"primary\""));
    EXPECT_TRUE(has(pri, "\"num_sectors\": 32768")) << out;
    EXPECT_TRUE(has(pri, "\"from_tv_sec\": 1700000800, \"from_tv_usec\": 11")) << out;
    EXPECT_TRUE(has(pri, "\"resolution\": 18")) << out;
    EXPECT_TRUE(has(pri, "\"crc_ok\": true")) << out;
    // The marks left by the run are gone from the disk: the clean map that was received has taken
    // their place.
    EXPECT_TRUE(has(pri, "\"bitcount\": 0")) << out;
}

TEST_F(rep_server, SyncFlushesTheReplicaAndAFailedFlushFailsTheRun) {
    RepClient c;
    ASSERT_TRUE(c.open(port_));
    EXPECT_EQ(V({neg(-5)}), c.call(SANREP_SYNC_REPLICA, {}).words) << "outside a run";
    ASSERT_NO_FATAL_FAILURE(start_run(c, 16));
    EXPECT_EQ(V({0, 0}), write13(c, 0, data_of(8, 1)).words);
    // Taken after the write, so just the flush that follows is measured.
    const int before = syncs();
    EXPECT_EQ(V({0}), c.call(SANREP_SYNC_REPLICA, {}).words);
    EXPECT_EQ(before + 1, syncs()) << "the flush reached the replica's device";
    EXPECT_EQ(8u, record().deltaSent) << "a flush counts no sectors";
    EXPECT_EQ(0, record().run_error);
    // A flush the disk fails: -5, and the run can no longer make the replica valid.
    san_fault f{};
    f.kind = SAN_F_NOT_READY;
    f.unit = 0;
    f.path = -1;
    // The fault is limited to the flush command; reads and writes are not meant to fail here.
    f.opcode = 0x35;
    const int fault = kbv_test_fault(f);
    ASSERT_GE(fault, 0);
    EXPECT_EQ(V({neg(-5)}), c.call(SANREP_SYNC_REPLICA, {}).words);
    kbv_test_fault_clear(fault);
    // Kept in the record beyond the failed call. The reply says -5, while the later upcall is
    // expected to carry this stored value.
    const int err = record().run_error;
    EXPECT_NE(0, err);
    // 8 + 8 = 16 completes the delta and the write itself succeeds, but the error kept from the
    // flush still denies the replica its valid state.
    EXPECT_EQ(V({0, 0}), write13(c, 8, data_of(8, 2)).words);
    EXPECT_EQ(REPCONN_COMPLETE, record().connection_state);
    EXPECT_EQ('0', table().at(2)) << table();
    sync_log();
    EXPECT_TRUE(has(log(), "replica_fin 1 " + std::to_string(err) + "\n")) << log();
    EXPECT_FALSE(has(log(), "replica_fin 1 0\n")) << log();
}

TEST_F(rep_server, RoleReversalWhoseMapWriteFailsAnswersItsError) {
    ASSERT_NO_FATAL_FAILURE(make_valid(1700000800, 11));
    uint32_t first = 0, sectors = 0;
    // The place of the primary map is taken from the live structure, so the fault follows the
    // layout if that changes.
    run_on_event_thread([&] {
        first = kCtlStart + uint32_t(v_->rep_umap->primary_offset);
        sectors = uint32_t(v_->rep_umap->umap_sectors_lores);
    });
    // With a length of 0 the fault's last block would come before its first.
    ASSERT_NE(0u, sectors);
    san_fault f{};
    f.kind = SAN_F_MEDIUM_ERROR;
    f.unit = 0;
    f.path = -1;
    f.lba_first = first;
    f.lba_last = first + sectors - 1;
    int fault = kbv_test_fault(f);
    ASSERT_GE(fault, 0);
    {
        RepClient c;
        ASSERT_TRUE(c.open(port_));
        // Unlike a refusal, this answer carries the state and the time stamp behind the error,
        // because the map had passed the checks.
        EXPECT_EQ(V({neg(-5), 1, 1700000800, 11}),
                  c.call(SANREP_ROLE_REVERSAL, cat(W({1, 65536}), map_image(kSectors, 1700000800, 11))).words);
        c.close();
        ASSERT_TRUE(records_gone());
    }
    kbv_test_fault_clear(fault);
    EXPECT_TRUE(has(trace(), "role_reversal, error writing the change map of replica 1, return -EIO"));
    EXPECT_EQ('1', table().at(2)) << "the replica stays valid: " << table();
    RepClient c;
    ASSERT_TRUE(c.open(port_));
    EXPECT_EQ(V({0, 1, 1700000800, 11}),
              c.call(SANREP_ROLE_REVERSAL, cat(W({1, 65536}), map_image(kSectors, 1700000800, 11))).words)
        << "taken once the disk writes again";
}

// The scripted client in another process over real UDP, through the capturing proxy; the capture is
// decoded from outside (rudp_stream.py, libtirpc).
class rep_server_udp : public rep_server {
  protected:
    // -1 means that no proxy is running.
    pid_t proxy_ = -1;

    void TearDown() override {
        // The proxy goes first, and the base TearDown then waits for the connection's record to be
        // freed. After a test that stopped the proxy itself this does nothing.
        stop_proxy();
        rep_server::TearDown();
    }
    // The proxy on 127.0.0.1 towards the listener; its port, or 0.
    uint16_t start_proxy(const std::string &capture) {
        const std::string out = root_.sub("/tmp/proxy.out");
        char target[64];
        snprintf(target, sizeof target, "%s:%u", getenv("BVBINDADDR") ? getenv("BVBINDADDR") : "127.0.0.1",
                 unsigned(port_));
        proxy_ = fork();
        if (proxy_ == 0) {
            // The child sends both output streams to the file, so the parent finds either the port
            // line or the reason for a failure there.
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            execl(UDP_PROXY_PATH, UDP_PROXY_PATH, "--listen", "127.0.0.1:0", "--target", target, "--capture",
                  capture.c_str(), "--time-limit", "120", nullptr);
            // Reached only when the exec failed. _exit leaves without running the exit handlers
            // and buffers inherited from the test process.
            _exit(127);
        }
        std::string text;
        bvtest_eventually(
            [&] {
                text = bvtest_read_file(out);
                // Waits for the whole line, since a line read halfway could give a port with
                // digits missing.
                return text.find('\n') != std::string::npos;
            },
            kWaitMs);
        // Stays 0 when the line does not parse, and the caller checks for that.
        unsigned port = 0;
        if (sscanf(text.c_str(), "proxy listening 127.0.0.1:%u", &port) != 1) ADD_FAILURE() << text;
        return uint16_t(port);
    }
    void stop_proxy() {
        if (proxy_ <= 0) return;
        // The wait reaps the child and returns once it has ended, so nothing more is written to
        // the capture when it is decoded.
        kill(proxy_, SIGTERM);
        waitpid(proxy_, nullptr, 0);
        proxy_ = -1;
    }
};

TEST_F(rep_server_udp, WholeRunFromAnotherProcessDecodesFromTheCapture) {
    const std::string dir = root_.sub("/tmp");
    const std::string secret = dir + "/secret", raw = dir + "/raw.bin", packed = dir + "/packed.bin";
    {
        // The client reads its secret from a file open to its owner alone, as hex on one line.
        const int fd = open(secret.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string hex = bvtest_hex(secret_of(0x41)) + "\n";
        ASSERT_EQ(ssize_t(hex.size()), write(fd, hex.data(), hex.size()));
        ::close(fd);
    }
    const Bytes a = data_of(64, 5);
    Bytes z(64 * 512);
    // One value for every two sectors, which compresses well.
    for (size_t i = 0; i < z.size(); ++i) z[i] = uint8_t(i / 1024);
    bvtest_write_file(raw, std::string(a.begin(), a.end()));
    bvtest_write_file(packed, std::string(z.begin(), z.end()));
    const std::string capture = dir + "/capture";
    const uint16_t via = start_proxy(capture);
    ASSERT_NE(0, via);

    int rc = -1;
    const std::string out =
        bvtest_run(std::string(REP_CLIENT_PATH) + " --to 127.0.0.1:" + std::to_string(via) +
                       " --name primaryA --secret-file " + secret + " --time-limit 60 status 1 start 128 3 " +
                       "1700000900 5 0 write 0 " + raw + " zwrite 7000 " + packed,
                   &rc);
    ASSERT_EQ(0, rc) << out;
    // The packed length is taken from the client's own output, so the test does not depend on what
    // the compressor achieves.
    unsigned plen = 0;
    ASSERT_EQ(1, sscanf(out.c_str() + out.find("  compressed"), "  compressed %u of 32768 bytes", &plen)) << out;
    EXPECT_EQ("status: status 0 words -1 0 0\nstart: status 0 words 3\nwrite: status 0 words 0\n  compressed " +
                  std::to_string(plen) + " of 32768 bytes\nzwrite: status 0 words 0\n",
              out);
    // The replica: valid with the run's time stamp, the data as sent.
    EXPECT_EQ("1 1 0 0 0 0 1700000900 5\n", table());
    EXPECT_TRUE(has(block(), "\"state\": 1, \"tv_sec\": 1700000900, \"tv_usec\": 5")) << block();
    EXPECT_TRUE(on_disk(0, a));
    EXPECT_TRUE(on_disk(7000, z));
    sync_log();
    EXPECT_TRUE(has(log(), "replica_fin 1 0\n")) << log();
    ASSERT_TRUE(records_gone());

    // The capture must be finished before it is decoded.
    stop_proxy();
    const std::string decoded = bvtest_run("python3 " + bvtest_source_dir() +
                                               "/tests/replication/rep_capture_check.py " + capture + " " +
                                               bvtest_source_dir() + "/tests/sanrpc " TIRPC_DECODE_PATH,
                                           &rc);
    ASSERT_EQ(0, rc) << decoded;
    const std::string p = std::to_string(plen);
    // What went over the wire, seen from outside. The raw write carries 64 * 512 = 32768 bytes;
    // the compressed one names its true length and carries that length rounded up to a multiple of
    // 4.
    EXPECT_EQ("call 11 vers 1 cred 11577 args 1 reply SUCCESS results 0 -1 0 0\n"
              "call 12 vers 1 cred 11577 args 128 3 1700000900 5 0 reply SUCCESS results 0 3\n"
              "call 13 vers 1 cred 11577 args 0 64 0 data 32768 reply SUCCESS results 0 0\n"
              "call 13 vers 1 cred 11577 args 7000 64 " + p + " data " + std::to_string((plen + 3) & ~3u) +
                  " reply SUCCESS results 0 0\n",
              decoded);
}

}  // namespace
