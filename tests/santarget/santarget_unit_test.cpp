// The SCSI-over-RPC target in one process: the kernel stand-in, the event thread, two virtual disks,
// SCSI execution and the SAN RPC server, with clients on loopback connections (the layer's own client
// or a raw peer on the bare transport). The identity manager's fake runs beside as a process, so that
// clients authenticate as machines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brevan_ioctl.h"
#include "bvntrace.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "kbv_test.h"
#include "kbv_testroot.h"
#include "sanrpc_test_util.h"
#include "santp.h"
#include "santp_client.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vdev_teardown.h"
#include "zv_kernel_testutil.h"

namespace {

using sanrpc_test::Bytes;
using sanrpc_test::eventually;
using sanrpc_test::get32;
using sanrpc_test::RawPeer;
using sanrpc_test::record;
using sanrpc_test::words;

// The same sixteen bytes stand as text in the guid attribute of disk da below. SetUp finds the
// back-end disk by them, so the two spellings must change together.
const uint8_t kGuidA[16] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kGuidB[16] = {0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const char *kSan = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50"/>
  <disk name="da" backing="/var/san/da.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="SA"
        capacity="2M" guid="a00102030405060708090a0b0c0d0e0f">
    <path adapter="3" channel="1" id="4" lun="2"/>
  </disk>
  <disk name="db" backing="/var/san/db.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="SB"
        capacity="2M" guid="b00102030405060708090a0b0c0d0e0f">
    <path adapter="3" channel="1" id="4" lun="3"/>
  </disk>
</san>
)";
// Each virtual disk is blocks 8 to 2055 of its back-end disk.
constexpr uint32_t kFirst = 8, kBlocks = 2048, kDevA = 21, kDevB = 22;
// Machines of the identity manager: hostA is a client of both disks, hostC of none.
constexpr int kCallerA = 5, kCallerC = 12;
// The standard INQUIRY answer, 36 bytes. Byte 4 counts the bytes that follow it, 36 - 5 = 31. The
// text fills bytes 8 to 35: vendor in 8, product in 16 and revision in 4, padded with spaces, so
// its 28 characters must keep their columns.
const std::vector<uint8_t> kInquiry = [] {
    std::vector<uint8_t> d(36, 0);
    d[2] = 5, d[3] = 2, d[4] = 31;
    memcpy(&d[8], "QUELAN  VIRTUAL-DISK    0001", 28);
    return d;
}();

// The same seed gives the same 48 bytes, which is how the row written for the identity manager and
// the client opened in a test come to agree on a machine's key.
std::vector<uint8_t> secret_of(uint8_t seed) {
    std::vector<uint8_t> s(48);
    for (size_t i = 0; i < s.size(); ++i) s[i] = uint8_t(seed + 3 * i);
    return s;
}
// Two lower-case digits per byte, high half first: 0x3A becomes "3a".
std::string hex(const std::vector<uint8_t> &b) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) s += {d[x >> 4], d[x & 15]};
    return s;
}
// Answers code -1 alone, with a pointer into a constant that outlives the tests; other codes get
// null.
const uint8_t *stored_inquiry(brevan_vDevice *, int code) {
    return code == -1 ? kInquiry.data() : nullptr;
}

sockaddr_in target() {
    return sanrpc_test::addr_of("127.0.0.1", 11577);
}

// Steps on by one character, so overlapping matches count too: "aa" is found twice in "aaa".
size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// 11 * 512 is a multiple of 256, so without the i / 512 term all blocks would be alike and a
// swapped block would go unnoticed. With seed 3, block 0 starts with 3 and block 1 with 4.
std::vector<uint8_t> block_pattern(uint32_t blocks, uint8_t seed) {
    std::vector<uint8_t> b(blocks * 512);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(seed + i * 11 + i / 512);
    return b;
}

// Each test gets its own system root, devices, RPC server and target from SetUp; only the identity
// manager's process and its directory are shared, through the static members.
class santarget_unit : public ::testing::Test {
  protected:
    static inline std::string idmgr_dir;
    // Above 0 only once a child was seen to live on, so it tells both whether to start one and
    // whether there is one to stop.
    static inline pid_t idmgr_pid = -1;

    // The identity manager's fake on 127.0.0.1:11579, once for the whole test program. The port is
    // fixed: another instance that still holds it (of another build tree) is waited for, a while.
    static ::testing::AssertionResult start_idmgr() {
        if (idmgr_pid > 0) return ::testing::AssertionSuccess();
        // mkdtemp writes the final name into its argument, so this must be a writable array and
        // not a literal.
        char tmpl[] = "/tmp/santarget-idmgr.XXXXXX";
        if (!mkdtemp(tmpl)) return ::testing::AssertionFailure() << "mkdtemp";
        idmgr_dir = tmpl;
        const std::string table = idmgr_dir + "/table", out = idmgr_dir + "/out";
        // One row per machine: name, caller ID and key in hex. The seeds 0x31 and 0x55 must match
        // those the tests hand to client().
        bvtest_write_file(table, "hostA " + std::to_string(kCallerA) + " " + hex(secret_of(0x31)) + "\nhostC " +
                                     std::to_string(kCallerC) + " " + hex(secret_of(0x55)) + "\n");
        chmod(table.c_str(), 0600);
        // The limit is checked before each attempt, so an attempt begun in time may still finish
        // after it.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < until) {
            const pid_t pid = fork();
            if (pid < 0) return ::testing::AssertionFailure() << "fork";
            if (pid == 0) {
                // Opening with "w" empties the output of the attempt before. The child leaves by
                // _exit, so that it neither runs the exit handlers nor flushes the stdio buffers
                // it inherited from the test program.
                if (!freopen(out.c_str(), "w", stdout)) _exit(126);
                execl(FAKE_IDMGR_PATH, "fake-idmgr", "--table", table.c_str(), "--time-limit", "110", nullptr);
                _exit(127);
            }
            int status = 0;
            bool ended = false;
            // waitpid with WNOHANG gives 0 while the child runs and its pid once it has ended and
            // been reaped. Either that or the "listening" line ends the wait, and ended tells the
            // two apart.
            eventually([&] {
                ended = waitpid(pid, &status, WNOHANG) == pid;
                return ended || bvtest_read_file(out).find("listening") != std::string::npos;
            });
            if (!ended) {
                idmgr_pid = pid;
                return ::testing::AssertionSuccess();
            }
            usleep(200000);  // the port is taken: try again
        }
        return ::testing::AssertionFailure() << "fake-idmgr did not start: " << bvtest_read_file(out);
    }
    // The directory is removed even if no child ever came up. Setting the pid back to -1 lets a
    // later SetUp start a new process instead of counting on the one stopped here.
    static void TearDownTestSuite() {
        if (idmgr_pid > 0) {
            kill(idmgr_pid, SIGTERM);
            waitpid(idmgr_pid, nullptr, 0);
        }
        idmgr_pid = -1;
        if (!idmgr_dir.empty()) bvtest_run("rm -rf '" + idmgr_dir + "'");
    }

    BvTestSysroot root;
    // The target is given the address of this flag, not its value, so a test can raise and lower
    // it while the target runs. TearDown takes the address back before the fixture goes away.
    std::atomic<int> shutting_down{0};
    // True while a santp_startup still has to be matched by a santp_shutdown. A test that stops or
    // restarts the target itself must keep it up to date for TearDown.
    bool started = false;
    // Index 0 is disk A and index 1 disk B. Entries that SetUp did not reach stay null, and
    // TearDown skips them.
    brevan_vDevice *dev[2] = {};
    brevan_rDevice *seg[2] = {};

    void SetUp() override {
        ASSERT_TRUE(start_idmgr());
        kbv_test_reset();
        ASSERT_TRUE(kbv_test_lay_out(root, kSan));
        ASSERT_TRUE(zv_test_start_on_kernel());
        ASSERT_EQ(0, brevan_vdevexec_startup());
        vdisk_set_inquiry_source(stored_inquiry);
        const uint8_t *guids[2] = {kGuidA, kGuidB};
        for (int i = 0; i < 2; ++i) {
            // Both ends of the range belong to the segment: 8 to 8 + 2048 - 1 = 2055. That fits
            // the 2M disk, which has 4096 blocks of 512 bytes.
            seg[i] = brevan_new_srdp(guids[i], kFirst, kFirst + kBlocks - 1, 512, 1);
            ASSERT_NE(nullptr, seg[i]);
            brevan_vDevice *v = dev[i] = new_vdev(i ? kDevB : kDevA);
            ASSERT_NE(nullptr, v);
            v->devType = VDEV_TYPE_VDISK;
            v->dev.dev.blksize = 512;
            // Points into the device itself, at the compound device that gets the segment linked
            // below it in the next step.
            v->entry_dev = &v->dev.dev;
            ASSERT_EQ(0, link_brevan_compound_dev(&v->dev, seg[i]));
            // Only hostA's caller ID gets a client record, which is what makes hostC's attach fail
            // with -13.
            ASSERT_NE(nullptr, brevan_new_client(v, kCallerA, 3));
        }
        // The trace is on before the servers start, because the tests prove much of what happens
        // inside the target by its messages.
        tlog_reopen();
        set_tlog_level(1);
        SANRPC_PARAMS fast{-1, 1, -1, -1, -1, -1};
        SANRPCSetParams(&fast);
        ASSERT_EQ(SANRPC_Init_Server(), 0);
        // Set before the start, so that the target has the flag from its first connection on.
        santp_set_shutdown_flag(&shutting_down);
        ASSERT_EQ(santp_startup(), 0);
        started = true;
    }
    // Takes things down in the opposite order: the target first, then the RPC layer, and the
    // segments and devices only when no command can reach them any more.
    void TearDown() override {
        if (started) {
            EXPECT_EQ(santp_shutdown(), 0);
        }
        // Buffers may still be held just after the target stopped. That one error is retried up to
        // 200 times with 10 ms between, about two seconds; another result ends the loop at once
        // and is judged below.
        int rc = SANRPC_Shutdown(nullptr);
        for (int i = 0; i < 200 && rc == SIO_ERR_BUFFERS_HELD; ++i) {
            usleep(10000);
            rc = SANRPC_Shutdown(nullptr);
        }
        EXPECT_EQ(rc, 0);
        SANRPC_PARAMS defaults{8940, 8, 600, 1024, 1200, 45000};
        SANRPCSetParams(&defaults);
        santp_set_shutdown_flag(nullptr);
        // The segment goes before the virtual device it is linked to.
        for (int i = 0; i < 2; ++i) {
            if (seg[i]) {
                EXPECT_EQ(0, brevan_remove_srdp(seg[i]));
            }
            if (dev[i]) free_vdev(uint32_t(dev[i]->vdev));
        }
        vdisk_set_inquiry_source(nullptr);
        zv_test_stop_ending_module();
        brevan_vdevexec_shutdown();
        set_tlog_level(0);
    }

    // A null name opens a connection that does not authenticate, with an empty key. Otherwise the
    // seed must be the one behind that machine's row in the identity manager's table.
    std::unique_ptr<SantpClient> client(const char *name = "hostA", uint8_t seed = 0x31) {
        auto c = std::make_unique<SantpClient>();
        EXPECT_EQ(0, c->open(target(), name ? name : "", name ? secret_of(seed) : std::vector<uint8_t>{}, false));
        return c;
    }
    // An attachment of hostA with its unit attention taken.
    int attach(SantpClient &c, uint32_t vdev) {
        const SantpReply r = c.attach(vdev, 3);
        EXPECT_TRUE(r.ok()) << r.err << " " << r.rpc_status;
        // A good answer has three words: the error, a second word and the handle. On failure the
        // caller gets -1, which its ASSERT_GT(h, 0) catches.
        if (r.words.size() != 3 || r.words[0] != 0) {
            ADD_FAILURE() << "attach answered " << (r.words.empty() ? -999 : r.words[0]);
            return -1;
        }
        // TEST UNIT READY collects the pending 6/29/00, so its answer is ignored. Without it the
        // first real command of a test would fail with that attention.
        c.exec(r.words[2], {0, 0, 0, 0, 0, 0}, 0, 0);
        return r.words[2];
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
    // Reads the backing file directly, past the target, and adds the segment's start: block 16 of
    // the virtual disk is block 24 of the file, at byte 12288.
    std::string backing(int i, uint32_t lba, uint32_t blocks) {
        return bvtest_read_file(root.sub(i ? "/var/san/db.img" : "/var/san/da.img"))
            .substr((kFirst + lba) * 512, blocks * 512);
    }
    static bool gone(int handle) { return get_vdev_attach_info(handle) == nullptr; }
    // Waits instead of looking once, since a client may notice the hang-up before the target has
    // dropped the connection from its count.
    static bool no_connections() {
        return eventually([] { return santp_connection_count() == 0; });
    }
};

std::string as_text(const std::vector<uint8_t> &b) {
    return std::string(b.begin(), b.end());
}

// The main road: attach, INQUIRY, the attach's unit attention passed through with its sense, WRITE and
// READ (procedure 6 and 8), a READ beyond the end, detach of the only attachment and the hang-up.
TEST_F(santarget_unit, AttachCommandsDetachAndTheHangUp) {
    auto c = client();
    SantpReply r = c->attach(kDevA, 3);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.words.size(), 3u);
    EXPECT_EQ(r.words[0], 0);
    EXPECT_EQ(r.words[1], 0);
    const int h = r.words[2];
    ASSERT_GT(h, 0);
    EXPECT_TRUE(c->keyed());
    EXPECT_NE(trace().find("santp_connected, client id 5 at 127.0.0.1 has connected with handle"),
              std::string::npos);
    EXPECT_NE(trace().find("santp_attach, caller 5, vdev 21, mode 3, handle " + std::to_string(h)),
              std::string::npos);

    // INQUIRY goes first on purpose: it succeeds in spite of the pending unit attention and leaves
    // it for the TEST UNIT READY that follows.
    r = c->exec(h, {0x12, 0, 0, 0, 96, 0}, 1, 96);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.status(), 0);
    EXPECT_EQ(r.data, kInquiry);
    // 96 bytes were allowed but 36 exist; the last word gives the length that was really
    // delivered.
    EXPECT_EQ(r.words, (std::vector<int32_t>{0, 0, 0, 36}));

    r = c->exec(h, {0, 0, 0, 0, 0, 0}, 0, 0);
    EXPECT_EQ(r.status(), 0x606);
    ASSERT_EQ(r.sense.size(), 14u);
    EXPECT_EQ(bvtest_sense_kcq(r.sense.data()), "6/29/00");
    EXPECT_EQ(r.words[3], 0);

    // Two different seeds, so that the halves written by procedure 6 and by procedure 8 cannot be
    // mistaken for each other.
    const std::vector<uint8_t> out = block_pattern(8, 3), out8 = block_pattern(8, 0x70);
    EXPECT_EQ(c->exec(h, bvtest_rw10(0x2A, 16, 8), 2, 0, out).status(), 0);
    EXPECT_EQ(c->exec(h, bvtest_rw10(0x2A, 24, 8), 2, 0, out8, 8).status(), 0);
    EXPECT_EQ(backing(0, 16, 8), as_text(out));
    EXPECT_EQ(backing(0, 24, 8), as_text(out8));
    // One READ of 16 blocks from 16 spans both writes, 16 to 23 and 24 to 31, so each procedure
    // must return what the other one wrote as well.
    for (uint32_t proc : {6u, 8u}) {
        r = c->exec(h, bvtest_rw10(0x28, 16, 16), 1, 16 * 512, {}, proc);
        EXPECT_EQ(r.status(), 0) << proc;
        EXPECT_EQ(r.words[3], 16 * 512);
        EXPECT_EQ(as_text(r.data), as_text(out) + as_text(out8)) << proc;
    }
    // Asked for less than the command reads: no more than asked comes back.
    r = c->exec(h, bvtest_rw10(0x28, 16, 1), 1, 100);
    EXPECT_NE(r.status(), 0);
    EXPECT_TRUE(r.data.empty());

    // Starts at block 2047, the last one, and asks for two, so only the second lies beyond the
    // end. Still no data at all comes back.
    r = c->exec(h, bvtest_rw10(0x28, kBlocks - 1, 2), 1, 1024);
    EXPECT_EQ(r.status(), 0x605);
    ASSERT_EQ(r.sense.size(), 14u);
    EXPECT_EQ(bvtest_sense_kcq(r.sense.data()), "5/21/00");
    EXPECT_TRUE(r.data.empty());

    r = c->detach(h);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.words, (std::vector<int32_t>{0, 0}));
    EXPECT_TRUE(c->wait_gone(5000));
    EXPECT_TRUE(gone(h));
    EXPECT_TRUE(no_connections());
    const std::string t = trace();
    EXPECT_NE(t.find("santp_detach, callerID 5, handle " + std::to_string(h)), std::string::npos);
    EXPECT_NE(t.find("kill_attachment, handle " + std::to_string(h)), std::string::npos);
    EXPECT_NE(t.find("santp_disconnected, client id 5 at 127.0.0.1 has disconnected handle"), std::string::npos);
    // The count of commands under way may fall a little after the reply has gone out, hence the
    // wait.
    EXPECT_TRUE(eventually([&] { return dev[0]->exec_cmdsout.load() == 0; }));
}

// Arguments that are missing or out of range answer status 4 and name the item; nothing runs and the
// connection goes on.
TEST_F(santarget_unit, MalformedCommandsAnswerGarbageArguments) {
    auto c = client();
    const int h = attach(*c, kDevA);
    ASSERT_GT(h, 0);
    const std::vector<uint8_t> tur{0, 0, 0, 0, 0, 0}, write2 = bvtest_rw10(0x2A, 40, 2);
    const std::vector<uint8_t> rd = bvtest_rw10(0x28, 0, 1);
    // The front part of a command's arguments: CDB length, CDB, data direction and data-in length.
    // A case adds the rest, or breaks off, to go wrong at one chosen item.
    auto head = [&](const std::vector<uint8_t> &cdb, uint32_t dir, uint32_t in) {
        SantpArgs a;
        a.word(uint32_t(cdb.size())).opaque_bytes(cdb.data(), uint32_t(cdb.size())).word(dir).word(in);
        return a;
    };
    // Appends a list of one option, number 3, which carries the handle. The data-out length comes
    // next.
    auto with_handle = [&](SantpArgs a) { return a.word(1).word(3).word(uint32_t(h)); };
    std::vector<uint8_t> cdb17(17, 0), half(512, 0x5A);
    // Each of the 17 pairs is well formed and the record is complete, so the number of options is
    // the only thing wrong with it.
    SantpArgs seventeen_options = head(tur, 0, 0).word(17);
    for (int i = 0; i < 17; ++i) seventeen_options.word(3).word(uint32_t(h));
    seventeen_options.word(0);
    // The trace text must single out one message: "unable to get options" keeps its newline
    // because it would otherwise match "unable to get options data" too.
    struct Case {
        const char *name;
        SantpArgs args;
        const char *trace;
    } cases[] = {
        {"a CDB of 17 bytes", SantpArgs().word(17).opaque_bytes(cdb17.data(), 17), "unable to get command"},
        {"a record ending inside the CDB", SantpArgs().word(10).word(0x2A000000), "unable to get command"},
        {"direction 3", santp_exec_args(tur, 3, 0, h, {}), "unable to get data direction"},
        {"data-in of 0x100001", santp_exec_args(rd, 1, 0x100001, h, {}), "unable to get data in phase length"},
        {"17 options", seventeen_options, "unable to get options\n"},
        {"an option pair cut short", head(tur, 0, 0).word(2).word(3).word(uint32_t(h)).word(1),
         "unable to get options data"},
        {"direction 1 with data-out 512", santp_exec_args(rd, 1, 512, h, half), "only dataout should have data size"},
        {"data-out above 0x100000", with_handle(head(write2, 2, 0)).word(0x100001), "unable to get data out size"},
        {"data-out longer than the record", with_handle(head(write2, 2, 0)).word(1024).opaque_bytes(half.data(), 512),
         "unable to get data out size"},
    };
    // Blocks 40 and 41 are the target of write2; if they are unchanged after the loop, none of the
    // broken WRITEs ran.
    const std::string before = backing(0, 40, 2);
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // The trace grows through the whole test and some cases share a message, so each case must
        // add exactly one to the count seen before it.
        const size_t seen = count_of(trace(), std::string("santp_exec, ") + k.trace);
        const SantpReply r = c->call(6, k.args, SantpShape::Command);
        EXPECT_EQ(r.err, 0);
        EXPECT_EQ(r.rpc_status, SANRPC_GARBAGE_ARGS);
        EXPECT_EQ(count_of(trace(), std::string("santp_exec, ") + k.trace), seen + 1);
    }
    EXPECT_EQ(backing(0, 40, 2), before);
    // Procedure 1 with the device but no access mode; further down, procedure 2 without a handle.
    const SantpReply a = c->call(1, SantpArgs().word(kDevA), SantpShape::Words3);
    EXPECT_EQ(a.rpc_status, SANRPC_GARBAGE_ARGS);
    EXPECT_NE(trace().find("santp_attach, unable to get required arguments "), std::string::npos);
    EXPECT_EQ(c->call(2, SantpArgs(), SantpShape::Words2).rpc_status, SANRPC_GARBAGE_ARGS);
    // Still attached and served.
    EXPECT_EQ(c->exec(h, tur, 0, 0).status(), 0);
    EXPECT_EQ(santp_connection_count(), 1u);
    EXPECT_EQ(dev[0]->exec_cmdsout.load(), 0);
}

// Commands and calls refused before anything runs: the error in the status word.
TEST_F(santarget_unit, RefusalsBeforeExecution) {
    auto c = client(), other = client();
    // Both connections belong to the same machine. The handle h2 is therefore valid and of the
    // right caller, yet must be refused on c, because a handle counts only on the connection that
    // attached it.
    const int h = attach(*c, kDevA), h2 = attach(*other, kDevB);
    ASSERT_GT(h, 0);
    ASSERT_GT(h2, 0);
    const std::vector<uint8_t> tur{0, 0, 0, 0, 0, 0};
    struct Case {
        const char *name;
        std::function<SantpReply()> call;
        std::vector<int32_t> words;
        std::string trace;
    } cases[] = {
        {"no option 3", [&] { return c->exec(-1, tur, 0, 0); }, {-6, 0, 0, 0},
         "santp_exec, invalid handle -1 return -ENXIO"},
        {"another connection's handle", [&] { return c->exec(h2, tur, 0, 0); }, {-6, 0, 0, 0},
         "santp_exec, invalid handle " + std::to_string(h2)},
        {"an unknown handle", [&] { return c->exec(99999, tur, 0, 0); }, {-6, 0, 0, 0},
         "santp_exec, invalid handle 99999"},
        {"during shutdown",
         [&] {
             // Raised for this one call only; left up, it would make the cases after it fail for
             // the wrong reason.
             shutting_down = 1;
             SantpReply r = c->exec(h, tur, 0, 0);
             shutting_down = 0;
             return r;
         },
         {-19, 0, 0, 0}, "santp_exec, ShutdownFlag is set, return -ENODEV"},
        {"attach to an unknown device", [&] { return c->attach(99, 3); }, {-6, 0, -1},
         "santp_attach, failed to attach vdev 99 access 3, callerID 5, IPAddress: 7F000001, error: -6"},
        {"detach of another connection's handle", [&] { return c->detach(h2); }, {-6, 0},
         "santp_detach, invalid handle " + std::to_string(h2) + ", return -ENXIO"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const SantpReply r = k.call();
        ASSERT_TRUE(r.ok());
        // The number of words depends on the call: four for a command, three for an attach, whose
        // handle is -1 on failure, and two for a detach.
        EXPECT_EQ(r.words, k.words);
        EXPECT_NE(trace().find(k.trace), std::string::npos);
    }
    // Both still attached and served.
    EXPECT_EQ(c->exec(h, tur, 0, 0).status(), 0);
    EXPECT_EQ(other->exec(h2, tur, 0, 0).status(), 0);
    EXPECT_EQ(santp_connection_count(), 2u);
}

// A peer that did not authenticate, and a machine without a client record on the device: refused,
// and hung up since they own nothing.
TEST_F(santarget_unit, UnauthenticatedAndUnknownCallersAreRefusedAndHungUp) {
    struct Case {
        const char *name, *machine;
        uint8_t seed;
        int err;
    } cases[] = {
        {"no authentication", nullptr, 0, -13},
        {"a machine that is no client of the device", "hostC", 0x55, -13},
    };
    // A new client for each case, since the refusal ends the connection.
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto c = client(k.machine, k.seed);
        const SantpReply r = c->attach(kDevA, 3);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.words, (std::vector<int32_t>{k.err, 0, -1}));
        EXPECT_TRUE(c->wait_gone(5000));
        EXPECT_TRUE(no_connections());
    }
    EXPECT_NE(trace().find("santp_attach, caller is not authenticated"), std::string::npos);
    EXPECT_NE(trace().find("santp_attach, failed to attach vdev 21 access 3, callerID 12"), std::string::npos);
    EXPECT_EQ(dev[0]->attached, 0);
}

// A raw peer on the bare transport, authenticated by hand as hostA; then a call without a filled
// credential: the connection was announced with caller ID 5, the call carries -1.
TEST_F(santarget_unit, UnsignedCallOnAKeyedConnectionIsRefused) {
    RawPeer raw;
    const SIO_HANDLE s = raw.connect(target());
    ASSERT_NE(s, 0u);
    Bytes args = words({0, 64});  // cipher type 0 (clear), then the name in 64 bytes of UTF-16
    Bytes name(64, 0);
    // High byte first: the letters land on the odd offsets 1, 3, 5, 7 and 9, and the zeros left
    // around them complete the characters and pad the name.
    for (int i = 0; i < 5; ++i) name[2 * i + 1] = uint8_t("hostA"[i]);
    args = sanrpc_test::cat(args, name);
    sanrpc_test::put32(args, 32);
    for (int i = 0; i < 32; ++i) args.push_back(uint8_t(0x71 + i));
    sanrpc_test::put32(args, 0x7F000001);
    ASSERT_EQ(raw.send(s, record(sanrpc_test::call_body(0x100, SANAUTH_PROGRAM, 1, 2, args))), 0);
    ASSERT_TRUE(raw.wait_records(s, 1));
    // Offset 24 is just past the six words of the reply header, where the results begin.
    ASSERT_EQ(get32(raw.records(s)[0], 24), 0u);  // authentication status 0

    // The 16-byte machine credential left unfilled.
    Bytes call = words({0x200, 0, 2, SANSCSI_PROGRAM, 1, 6, SANRPC_AUTH_MACHINE, 16});
    // Adds the 16 credential bytes announced by the last word above, all zero. An empty verifier
    // and the command's arguments follow.
    call.resize(call.size() + 16);
    call = sanrpc_test::cat(sanrpc_test::cat(call, words({0, 0})),
                            santp_exec_args({0, 0, 0, 0, 0, 0}, 0, 0, 1, {}).bytes);
    ASSERT_EQ(raw.send(s, record(call)), 0);
    ASSERT_TRUE(raw.wait_records(s, 2));
    const Bytes rep = raw.records(s)[1];
    // Five words of header up to the verifier's length, its 16 bytes, the accept status and four
    // result words: 20 + 16 + 4 + 16 = 56. The accept status is thus at offset 36, where the
    // comparison below starts.
    ASSERT_EQ(rep.size(), 4u * 5 + 16 + 4 + 16);
    EXPECT_EQ(get32(rep, 0), 0x200u);
    EXPECT_EQ(get32(rep, 12), SANRPC_AUTH_MACHINE);  // a signed reply
    EXPECT_EQ(Bytes(rep.begin() + 36, rep.end()), words({0, uint32_t(-6), 0, 0, 0}));
    const std::string t = trace();
    EXPECT_NE(t.find("santp_connected, client id 5 at 127.0.0.1"), std::string::npos);
    EXPECT_NE(t.find("santp_exec, invalid caller ID -1 (expecting 5) return -ENXIO"), std::string::npos);
    EXPECT_TRUE(raw.wait_gone(s));
}

// Another version or an unknown procedure, from an unauthenticated raw peer: the accept status on the
// wire, then the hang-up.
TEST_F(santarget_unit, VersionAndProcedureErrorsOnTheWire) {
    // In ONC RPC accept status 1 means program unavailable and 3 procedure unavailable. The
    // unserved version is expected to get 1.
    struct Case {
        const char *name;
        uint32_t version, proc, accept;
    } cases[] = {
        {"version 2", 2, 1, 1},
        {"procedure 3", 1, 3, 3},
        {"procedure 9", 1, 9, 3},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        RawPeer raw;
        const SIO_HANDLE s = raw.connect(target());
        ASSERT_NE(s, 0u);
        ASSERT_EQ(raw.send(s, record(sanrpc_test::call_body(0x300, SANSCSI_PROGRAM, k.version, k.proc,
                                                            words({kDevA, 3})))),
                  0);
        ASSERT_TRUE(raw.wait_records(s, 1));
        // Transaction ID, 1 for a reply, 0 for accepted, an empty verifier of two words, then the
        // accept status and nothing after it.
        EXPECT_EQ(raw.records(s)[0], words({0x300, 1, 0, 0, 0, k.accept}));
        EXPECT_TRUE(raw.wait_gone(s));
        EXPECT_TRUE(no_connections());
    }
}

// Shutting one device down removes its attachment from outside: every attachment of that connection
// is killed, the one with a command in flight becomes a zombie, and its last completion kills it and
// hangs the connection up.
TEST_F(santarget_unit, DeviceRemovedFromOutsideKillsTheWholeConnection) {
    auto c = client();
    const int ha = attach(*c, kDevA), hb = attach(*c, kDevB);
    ASSERT_GT(ha, 0);
    ASSERT_GT(hb, 0);
    // Pausing disk B's back-end by its GUID keeps a READ under way for as long as the test needs.
    pdev_guid_req hold{};
    memcpy(hold.pdev_guid, kGuidB, 16);
    ASSERT_EQ(0, brevan_ctl_alias_request(35, &hold, sizeof hold, "pause"));
    SantpReply held;
    // In a thread of its own, because exec does not return while the disk is paused. The result
    // may be read only after the join.
    std::thread reader([&] { held = c->exec(hb, bvtest_rw10(0x28, 0, 4), 1, 2048); });
    // The READ must have reached the segment before the device goes; otherwise B would have no
    // command in flight and would not become a zombie.
    ASSERT_TRUE(eventually([] { return kbv_test_counters().segment_io > 0; }));

    EXPECT_EQ(0, brevan_process_shutdown_vdev(kDevA));
    EXPECT_TRUE(gone(ha));
    // Unlike A, B can still be looked up: its outstanding command keeps the attachment, marked as
    // a zombie, and with it the connection.
    vdev_attach_info *b = get_vdev_attach_info(hb);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->zombie.load(), 1);
    EXPECT_EQ(santp_connection_count(), 1u);
    EXPECT_EQ(trace().find("check_dead_connection, connection is being killed"), std::string::npos);

    // Lets the READ finish; its completion is what finally kills B and ends the connection.
    ASSERT_EQ(0, brevan_ctl_alias_request(34, &hold, sizeof hold, "resume"));
    reader.join();
    EXPECT_TRUE(c->wait_gone(5000));
    EXPECT_TRUE(gone(hb));
    EXPECT_TRUE(no_connections());
    const std::string t = trace();
    EXPECT_NE(t.find("kill_attachment, handle " + std::to_string(ha)), std::string::npos);
    EXPECT_NE(t.find("kill_attachment, handle " + std::to_string(hb)), std::string::npos);
    EXPECT_NE(t.find("check_dead_connection, connection is being killed, cmdsout=1"), std::string::npos);
    // The connection was hung up before the reply could go.
    EXPECT_EQ(held.err, SIO_ERR_CLOSING) << held.rpc_status;
    EXPECT_TRUE(eventually([&] { return dev[1]->exec_cmdsout.load() == 0; }));
}

// The I/O core releases an attachment itself and only then calls back (as it does after its grace for
// holders that do not let go): the connection drops the released one, kills the rest and hangs up.
TEST_F(santarget_unit, AttachmentReleasedByTheCoreKillsTheConnection) {
    auto c = client();
    const int ha = attach(*c, kDevA), hb = attach(*c, kDevB);
    ASSERT_GT(ha, 0);
    ASSERT_GT(hb, 0);
    // Called on the I/O core directly and not by an RPC, so the connection learns of it only
    // through the callback.
    EXPECT_EQ(0, brevan_vdev_detach(ha));
    // Checked without waiting: the other attachment must be gone by the time the detach returns.
    EXPECT_TRUE(gone(hb));
    EXPECT_TRUE(c->wait_gone(5000));
    EXPECT_TRUE(no_connections());
    const std::string t = trace();
    EXPECT_NE(t.find("santp, attachment " + std::to_string(ha) + " was released by the I/O core"),
              std::string::npos);
    EXPECT_NE(t.find("kill_attachment, handle " + std::to_string(hb)), std::string::npos);
}

// A second start-up is refused; shutdown hangs up every connection and releases its attachments, and
// the target starts again afterwards.
TEST_F(santarget_unit, StartupTwiceAndShutdownWithAttachedConnections) {
    // -114 is -EALREADY. The running target must not suffer from the refused start, as the two
    // attaches that follow show.
    EXPECT_EQ(santp_startup(), -114);
    auto c = client(), other = client();
    const int ha = attach(*c, kDevA), hb = attach(*other, kDevB);
    ASSERT_GT(ha, 0);
    ASSERT_GT(hb, 0);
    EXPECT_EQ(santp_connection_count(), 2u);
    EXPECT_EQ(santp_shutdown(), 0);
    // Cleared at once, so that TearDown does not shut the target down a second time if the restart
    // below fails.
    started = false;
    EXPECT_TRUE(c->wait_gone(5000));
    EXPECT_TRUE(other->wait_gone(5000));
    EXPECT_TRUE(gone(ha));
    EXPECT_TRUE(gone(hb));
    EXPECT_EQ(santp_connection_count(), 0u);

    ASSERT_EQ(santp_startup(), 0);
    started = true;
    // The old connections ended with the shutdown, so a new client is needed. It stays attached,
    // and TearDown's shutdown has to release it.
    auto again = client();
    EXPECT_GT(attach(*again, kDevA), 0);
}

}  // namespace
