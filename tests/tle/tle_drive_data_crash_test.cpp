// A server process killed with SIGKILL right after a host's WRITE FILEMARKS was acknowledged: a new
// process attaches the repository, which loads the drive's tape again, and every block written before
// the mark reads back as written. The killed process is this test program started again with
// --crash-child; both run the server's modules in process on one SAN laid out in the test's root.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bvntrace.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "ipc_testkit.h"
#include "kbv_host.h"
#include "kbv_test.h"
#include "kbv_testroot.h"
#include "mgt_ioctl.h"
#include "mgt_recbuild.h"
#include "mgt_vdev.h"
#include "qlnlog.h"
#include "ioctl_registry.h"
#include "tle_devrec.h"
#include "tle_drive.h"
#include "tle_drive_client.h"
#include "tle_init.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_mgmt.h"
#include "tle_devlist.h"
#include "tle_phys.h"
#include "tle_repattach.h"
#include "tle_repstore.h"
#include "tle_runtime.h"
#include "tle_vtape.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vdev_exec_tle.h"
#include "vdev_teardown.h"
#include "zavivuipc.h"
#include "zv_kernel_testutil.h"

// Handed to posix_spawn in run_and_kill, so the child inherits this process's environment;
// crash_child takes the root to start its server on from BVROOT there.
extern char **environ;

namespace {

const char *kSan = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50" honour_write_through="false"/>
  <disk name="r0" backing="/var/san/r0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="R0"
        capacity="2G" guid="5a0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
</san>
)";
// The same 16 bytes as the disk's guid in kSan. add_vdev names the unit by them in a device's
// extent, so the two have to be changed together.
const uint8_t kUnit[16] = {0x5a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                           0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
const char kDiskInq[] = "000005021F000000ACMEVTL VDISK           0100";
const char kDriveInq[] = "010080021F000000ACMEVTL TAPEDRIVE       0100";
const uint8_t kMac[6] = {0x00, 0x1b, 0x21, 0x00, 0x01, 0x02};
// Sectors of the one disk, 512 bytes each. The repository takes 0 to 2048000 and the tape 2049024
// to 2868223; the ranges must not overlap, and both must fit on the disk laid out by kSan.
constexpr uint32_t kRepVID = 5, kRepBlocks = 2048001;
constexpr uint32_t kTapeVID = 30, kTapeStart = 2049024, kTapeBlocks = 819200;  // 400 MiB
constexpr uint32_t kDriveVID = 40;
constexpr int kClient = 1, kHostClient = 7;
constexpr int kBlocks = 40;

// Length and content both depend on i, so a block that comes back swapped, shortened or shifted is
// noticed. Block 0 is 32768 bytes starting 0, 7, 14; block 1 is 33768 bytes starting 13, 20, 27;
// block 39 is 71768 bytes. Writer and reader run in different processes, so the data has to be
// computable from i alone.
std::vector<uint8_t> block(int i) {
    std::vector<uint8_t> b(32768 + 1000 * uint32_t(i));
    for (size_t k = 0; k < b.size(); ++k) b[k] = uint8_t(k * 7 + uint32_t(i) * 13);
    return b;
}

int mgmt(int code, void *rec) {
    return TLEMgmtCmdHandler(rec, code);
}

// A virtual device on the unit with its clients.
bool add_vdev(uint32_t vid, int type, uint32_t blocks, uint32_t start, uint8_t guid0, const char *inq,
              const std::vector<std::pair<int, int>> &clients) {
    uint8_t guid[16];
    memcpy(guid, kUnit, 16);
    // The device's own guid is the unit's with the first byte replaced, which keeps the three
    // devices apart. Type 9, the drive, gets no blocks and no extent; the other types get one
    // extent whose end is inclusive, hence the minus one.
    guid[0] = guid0;
    std::vector<uint8_t> r = type == 9 ? mgt_add_vdev_rec(int32_t(vid), 9, 0, guid, inq, {})
                                       : mgt_add_vdev_rec(int32_t(vid), type, blocks, guid, inq,
                                                          {{kUnit, start, start + blocks - 1}});
    if (ioctl_callback(2, r.data(), int(r.size()))) return false;
    std::vector<uint8_t> c = mgt_clients_rec(int32_t(vid), clients);
    return ioctl_callback(4, c.data(), int(c.size())) == 0;
}

int32_t rep_status() {
    // The status starts at -1 and the return code is dropped, so a query that fills nothing in
    // matches neither of the values waited for and wait_status keeps polling.
    S_CHECK_REPOSITORY c{kRepVID, -1};
    mgmt(120, &c);
    return c.status;
}

bool wait_status(int32_t want) {
    // 4000 polls 5 ms apart give the attach at least 20 seconds before the wait fails.
    for (int i = 0; i < 4000; ++i) {
        if (rep_status() == want) return true;
        usleep(5000);
    }
    return false;
}

// The server's modules in this process on the laid-out SAN, its three devices, and the repository
// attached (formatted when blank).
struct Server {
    std::unique_ptr<FakeMgtd> mgtd;
    std::string why;

    bool start(const std::string &root) {
        kbv_test_reset();
        tlog_reopen();
        set_tlog_level(3);
        tle_phys_placeholder_reset();
        gbEnableDebug = 1;
        if (!zv_test_start_on_kernel()) return fail("kernel");
        if (brevan_vdevexec_startup()) return fail("SCSI execution");
        if (init_zavivuipc()) return fail("IPC");
        // The process id in the name keeps this daemon's endpoint apart from the one the killed
        // process left in the same root.
        mgtd = std::make_unique<FakeMgtd>(root + "/tmp/mgtd." + std::to_string(getpid()),
                                          std::vector<std::string>{"tle_vdevop result 0"});
        if (!mgtd->started()) return fail("management daemon");
        if (register_all_ioctl_callback()) return fail("management codes");
        if (startTLEModule()) return fail("emulation");
        InitThreadMaster();
        TLEInstallHandlerRegistry();
        TLEInstallDriveEmulation();
        // All three devices exist before the attach, because attaching a used repository loads the
        // drive's tape again and needs both the drive and the tape device for it.
        if (!add_vdev(kRepVID, 1, kRepBlocks, 0, 0x5a, kDiskInq, {{kClient, 3}})) return fail("repository device");
        if (!add_vdev(kTapeVID, 1, kTapeBlocks, kTapeStart, 0x30, kDiskInq, {{-1, 3}, {kClient, 3}}))
            return fail("tape device");
        if (!add_vdev(kDriveVID, 9, 0, 0, 0x40, kDriveInq, {{kHostClient, 3}})) return fail("drive device");
        S_ATTACH_REPOSITORY a{};
        a.RepID = kRepVID;
        a.iClientID = kClient;
        memcpy(a.ucMACAddress, kMac, 6);
        if (mgmt(3, &a)) return fail("attach");
        // The attach takes two steps: it halts at status 5 until code 121 tells it to continue,
        // and the repository is usable once the status is 0. Sending the continue before 5 is seen
        // would race with the attach.
        if (!wait_status(5)) return fail("attach status 5");
        S_CONTINUE_REPOSITORY_INIT c{kRepVID};
        if (mgmt(121, &c)) return fail("continue");
        if (!wait_status(0)) return fail("attach status 0");
        return true;
    }
    bool fail(const char *what) {
        why = what;
        return false;
    }
    // Takes things down roughly in the reverse order of start(): repositories first, while the
    // devices under them still exist, then the handlers, the devices, the daemon and IPC.
    void stop() {
        TLEAbortWaitingAttaches();
        while (gpRepository) {
            REP_CONTROL_BLOCK *r = gpRepository;
            DetachRepository(r->RepVID);
            // If the detach left the same repository at the head, another round would change
            // nothing, so the loop gives up instead of spinning for ever.
            if (gpRepository == r) break;
        }
        UnRegisterTLEDispatcher();
        qln_deregister_ioctl(100);
        deregister_all_ioctl_callback();
        // The search restarts from 0 each time because the device just found is gone after the
        // cleanup and can't serve as a place to continue from. The active count is lowered here by
        // hand.
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        mgtd.reset();
        deinit_zavivuipc();
        zv_test_stop_closing_upcall();
        brevan_vdevexec_shutdown();
        gbEnableDebug = 0;
    }
};

kbv_host_result exec(kbv_initiator *h, std::vector<uint8_t> cdb, const std::vector<uint8_t> &out, void *in,
                     uint32_t in_len) {
    // Zeroed first, so fields the call doesn't set read as 0. An empty out becomes a null pointer
    // with length 0, which is how commands without outgoing data are sent.
    kbv_host_result r{};
    kbv_host_exec_sync(h, cdb.data(), uint32_t(cdb.size()), out.empty() ? nullptr : out.data(),
                       uint32_t(out.size()), in, in_len, &r);
    return r;
}

constexpr uint32_t kTailBlock = 131072;

// The killed process: a stand-alone drive with a new tape, kBlocks blocks written and a mark, then
// `tail` blocks of 128 KiB, then "ready" on the pipe; it waits to be killed.
int crash_child(int fd, int tail) {
    auto say = [&](const std::string &s) {
        std::string line = s + "\n";
        (void)!write(fd, line.data(), line.size());
    };
    setenv("BVBINDADDR", bvtest_bind_address().c_str(), 1);
    Server srv;
    if (!srv.start(getenv("BVROOT"))) {
        say("fail " + srv.why);
        return 1;
    }
    // The drive is registered with the repository before a tape is made for it; V_LocateDrive then
    // finds it by the same device number.
    S_ADD_STANDALONE_VIRTUALDRIVE sa{};
    sa.RepID = kRepVID;
    sa.VID = kDriveVID;
    strcpy(sa.DriveInfo.sVendorID, "ACME");
    strcpy(sa.DriveInfo.sProductID, "LTO");
    if (int rc = mgmt(23, &sa)) {
        say("fail drive " + std::to_string(rc));
        return 1;
    }
    VIRTUAL_TAPE_DRIVE *d = V_LocateDrive(kDriveVID);
    VIRTUAL_TAPE *t = nullptr;
    AllocVirtualTapeStruct(&t);
    TAPE_PROPERTY p{};
    p.ucMediaType = 5;
    // Maximum and allocated size are both the whole device, 819200 * 512 = 419430400 bytes.
    p.ullMaxCapacityB = p.ullAllocatedSizeB = uint64_t(kTapeBlocks) * 512;
    if (uint32_t st = V_PrepNewTape(kClient, kTapeVID, "CRASH1", t, &p)) {
        say("fail tape " + std::to_string(st));
        return 1;
    }
    // Loading puts the tape in the drive in this process; the drive record updated after it is
    // what lets the next process's attach know which tape to load again.
    if (uint32_t st = TDELoadTape_Clnt(d, t)) {
        say("fail load " + std::to_string(st));
        return 1;
    }
    // As a library's MOVE MEDIUM does once the tape is in the drive.
    if (uint32_t st = Rep_UpdateDriveInfo(d)) {
        say("fail drive record " + std::to_string(st));
        return 1;
    }
    kbv_initiator *h = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
    if (!h || kbv_host_attach(h, kDriveVID, kHostClient, 3, 0, 0, 1, 0) <= 0) {
        say("fail host");
        return 1;
    }
    const std::vector<uint8_t> tur = {0, 0, 0, 0, 0, 0};
    // A new host can have unit attentions pending, and a command that meets one ends in CHECK
    // CONDITION. These two TEST UNIT READYs take them, so their results are ignored and the first
    // WRITE isn't refused.
    exec(h, tur, {}, nullptr, 0);
    exec(h, tur, {}, nullptr, 0);
    for (int i = 0; i < kBlocks; ++i) {
        std::vector<uint8_t> b = block(i);
        uint32_t n = uint32_t(b.size());
        // WRITE(6) with the fixed bit clear: one block whose length in bytes is the 24-bit field.
        // Block 1, 33768 bytes, is sent as 00 83 E8.
        kbv_host_result r = exec(h, {0x0A, 0, uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0}, b, nullptr, 0);
        if (r.scsi_status) {
            say("fail write " + std::to_string(i));
            return 1;
        }
    }
    // One mark with the immediate bit clear, so GOOD means the mark and the blocks before it are
    // on the medium. That promise is what the kill puts to the test.
    kbv_host_result r = exec(h, {0x10, 0, 0, 0, 1, 0}, {}, nullptr, 0);
    if (r.scsi_status) {
        say("fail mark");
        return 1;
    }
    // No mark follows these blocks, so their GOOD doesn't promise that they outlive the process.
    // With tail 0 the mark is the last thing written.
    for (int i = 0; i < tail; ++i) {
        std::vector<uint8_t> b(kTailBlock, uint8_t(0xA0 + i));
        r = exec(h, {0x0A, 0, uint8_t(kTailBlock >> 16), uint8_t(kTailBlock >> 8), uint8_t(kTailBlock), 0}, b,
                 nullptr, 0);
        if (r.scsi_status) {
            say("fail tail " + std::to_string(i));
            return 1;
        }
    }
    say("ready");
    // Returning would run an orderly exit; waiting here leaves SIGKILL as the end, with nothing
    // flushed or detached.
    for (;;) pause();
}

// Runs the child in its own process group until it says "ready", then kills it with SIGKILL; what it
// said.
std::string run_and_kill(int tail) {
    int p[2];
    if (pipe(p) != 0) return "pipe";
    // The pipe's descriptors stay open across the exec, so the child can write to the same number
    // once it gets it as an argument.
    std::string fd = std::to_string(p[1]), tails = std::to_string(tail);
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "readlink";
    // readlink doesn't terminate the string; the size passed above leaves room for this byte.
    self[n] = 0;
    const char *argv[] = {self, "--crash-child", fd.c_str(), tails.c_str(), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: its helpers end with it
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    int sp = posix_spawn(&pid, self, nullptr, &attr, const_cast<char **>(argv), environ);
    posix_spawnattr_destroy(&attr);
    // With this copy closed, the read below sees end of file if the child exits early, instead of
    // waiting out the full time.
    close(p[1]);
    if (sp != 0) {
        close(p[0]);
        return "spawn";
    }
    std::string said;
    // Reads until a whole line has come, since it may arrive in pieces. Quiet rounds last a
    // second, so a silent child is given up after about 120 seconds and then killed as well.
    for (int waited = 0; said.find('\n') == std::string::npos && waited < 120; ++waited) {
        pollfd pf{p[0], POLLIN, 0};
        if (poll(&pf, 1, 1000) <= 0) continue;
        char buf[256];
        ssize_t got = read(p[0], buf, sizeof buf);
        if (got <= 0) break;
        said.append(buf, size_t(got));
    }
    close(p[0]);
    // The negative number addresses the whole group, whose id is the child's pid because the spawn
    // attributes asked for group 0.
    kill(-pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child that exited by itself had a chance to clean up, so the run is marked as no crash and
    // the caller's comparison fails.
    if (!WIFSIGNALED(status)) said += "(not killed)";
    return said;
}

TEST(tle_drive_data_crash, BlocksBeforeAnAcknowledgedMarkSurviveAKill) {
    BvTestSysroot root;
    ASSERT_TRUE(kbv_test_lay_out(root, kSan));
    // The child is dead and reaped when this returns, so the server started next has the image to
    // itself.
    ASSERT_EQ("ready\n", run_and_kill(0));

    Server srv;
    ASSERT_TRUE(srv.start(root.path())) << srv.why;
    VIRTUAL_TAPE_DRIVE *d = V_LocateDrive(kDriveVID);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(2, d->iDriveStatus) << "the drive's tape is loaded again";
    ASSERT_NE(d->pVirtualTape, nullptr);
    EXPECT_EQ(kTapeVID, d->pVirtualTape->VID);
    EXPECT_NE(bvtest_read_file(tlog_path()).find("TLE_INFO: Loaded Tape 30 [CRASH1] successfully on Drive 40."),
              std::string::npos)
        << "loaded by this process's attach";
    kbv_initiator *h = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_GT(kbv_host_attach(h, kDriveVID, kHostClient, 3, 0, 0, 1, 0), 0);
    const std::vector<uint8_t> tur = {0, 0, 0, 0, 0, 0};
    exec(h, tur, {}, nullptr, 0);
    exec(h, tur, {}, nullptr, 0);
    // REWIND, so that reading starts at block 0 wherever the load left the tape.
    EXPECT_EQ(0, exec(h, {0x01, 0, 0, 0, 0, 0}, {}, nullptr, 0).scsi_status);
    // Larger than the longest block, 71768 bytes.
    std::vector<uint8_t> buf(262144);
    for (int i = 0; i < kBlocks; ++i) {
        std::vector<uint8_t> b = block(i);
        uint32_t len = uint32_t(b.size());
        kbv_host_result r =
            exec(h, {0x08, 0, uint8_t(len >> 16), uint8_t(len >> 8), uint8_t(len), 0}, {}, buf.data(), len);
        ASSERT_EQ(0, r.scsi_status) << i << " " << bvtest_sense_kcq(r.sense);
        ASSERT_EQ(len, r.data_in_len) << i;
        EXPECT_TRUE(std::equal(b.begin(), b.end(), buf.begin())) << "block " << i;
    }
    // The 41st read asks for 4096 bytes and meets the mark instead: CHECK CONDITION with no sense
    // key, code 00/01, and the filemark bit, the top bit of sense byte 2. This shows the mark
    // stands directly behind the last block.
    kbv_host_result fm = exec(h, {0x08, 0, 0, 0x10, 0, 0}, {}, buf.data(), 4096);
    EXPECT_EQ(2, fm.scsi_status);
    EXPECT_EQ("0/00/01", bvtest_sense_kcq(fm.sense));
    EXPECT_EQ(0x80, fm.sense[2] & 0x80) << "the mark is there";
    // Starts at -1 so that a checker that never ran can't pass for a success. It reads the tape
    // straight from the disk image, from byte 2049024 * 512 = 1049100288, independent of the
    // server's own reading.
    int rc = -1;
    std::string out = bvtest_output("python3 " + bvtest_source_dir() + "/tests/checkers/tle_tape_check.py " +
                                        root.sub("/var/san/r0.img") + " --offset " +
                                        std::to_string(uint64_t(kTapeStart) * 512) + " 2>&1",
                                    &rc);
    EXPECT_EQ(0, rc) << out;
    kbv_host_detach(h, true);
    kbv_host_free(h);
    srv.stop();
}

// The data counter after a crash: the two blocks of 128 KiB written after the mark are lost with the
// killed process (the lists on the device end at the mark), and the header is made to count them,
// as a header written between the blocks and their lists leaves it (set here so that window is hit
// every time). The new process's load sums the counter from the lists, and an append from the last
// mark counts from there.
TEST(tle_drive_data_crash, DataCounterFollowsTheBlockListsAfterACrash) {
    BvTestSysroot root;
    ASSERT_TRUE(kbv_test_lay_out(root, kSan));
    ASSERT_EQ("ready\n", run_and_kill(2));
    const std::string image = root.sub("/var/san/r0.img");
    const uint64_t tape_at = uint64_t(kTapeStart) * 512;
    // Runs the tape checker and evaluates stmt, a Python expression over s, the JSON on the last
    // line of its output. The result is the checker's exit code followed by the printed values,
    // such as "0 2090720 2090720".
    auto checker = [&](const std::string &stmt) {
        std::string summary = root.sub("/tmp/tape.json"), script = root.sub("/tmp/tape.py");
        int rc = -1;
        std::string out = bvtest_output("python3 " + bvtest_source_dir() + "/tests/checkers/tle_tape_check.py " +
                                            image + " --offset " + std::to_string(tape_at) + " 2>&1",
                                        &rc);
        bvtest_write_file(summary, out);
        bvtest_write_file(script, "import json, sys\ns = json.loads(open(sys.argv[1]).read().splitlines()[-1])\n"
                                  "print(" + stmt + ")\n");
        std::string got = bvtest_output("python3 " + script + " " + summary);
        while (!got.empty() && got.back() == '\n') got.pop_back();
        return std::to_string(rc) + " " + got;
    };
    // 40 * 32768 + 1000 * 780 = 2090720 bytes, the blocks before the mark without the two behind
    // it.
    uint64_t written = 0;
    for (int i = 0; i < kBlocks; ++i) written += block(i).size();
    const uint64_t lists = written;
    ASSERT_EQ("0 " + std::to_string(lists) + " " + std::to_string(lists), checker("s['data_on_tape'], s['data_in_lists']"))
        << "the tail is not in the lists";
    // The header as the crash window leaves it: two more blocks counted than the lists hold.
    {
        // Opened for update, so just the eight bytes of the counter change and the rest of the
        // image stays. This has to happen between the two servers, while nobody else has the image
        // open.
        FILE *f = fopen(image.c_str(), "r+b");
        ASSERT_NE(nullptr, f);
        uint8_t v[8];
        // 2090720 + 262144 = 2352864, stored low byte first as E0 E6 23 and five zeros.
        uint64_t stale = lists + 2 * kTailBlock;
        for (int k = 0; k < 8; ++k) v[k] = uint8_t(stale >> (8 * k));
        fseeko(f, off_t(tape_at + 148), SEEK_SET);
        ASSERT_EQ(8u, fwrite(v, 1, 8, f));
        fclose(f);
    }
    // Exit code 1 with differing numbers proves the patch hit the counter; without this check the
    // test could pass on a header that was never stale.
    EXPECT_EQ("1 " + std::to_string(lists + 2 * kTailBlock) + " " + std::to_string(lists),
              checker("s['data_on_tape'], s['data_in_lists']"))
        << "the reader sees the fault";

    Server srv;
    ASSERT_TRUE(srv.start(root.path())) << srv.why;
    VIRTUAL_TAPE_DRIVE *d = V_LocateDrive(kDriveVID);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->pVirtualTape, nullptr);
    EXPECT_EQ(lists, d->pVirtualTape->ullActualDataOnTapeB) << "counted from the lists at load";
    kbv_initiator *h = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    ASSERT_GT(kbv_host_attach(h, kDriveVID, kHostClient, 3, 0, 0, 1, 0), 0);
    const std::vector<uint8_t> tur = {0, 0, 0, 0, 0, 0};
    exec(h, tur, {}, nullptr, 0);
    exec(h, tur, {}, nullptr, 0);
    EXPECT_EQ(0, exec(h, {0x01, 0, 0, 0, 0, 0}, {}, nullptr, 0).scsi_status);
    // SPACE over one file mark, then a block where the lost two were.
    ASSERT_EQ(0, exec(h, {0x11, 1, 0, 0, 1, 0}, {}, nullptr, 0).scsi_status);
    // A fill value different from the lost blocks' A0 and A1.
    std::vector<uint8_t> b(kTailBlock, 0x5C);
    kbv_host_result w = exec(h, {0x0A, 0, uint8_t(kTailBlock >> 16), uint8_t(kTailBlock >> 8), uint8_t(kTailBlock), 0},
                             b, nullptr, 0);
    ASSERT_EQ(0, w.scsi_status) << bvtest_sense_kcq(w.sense);
    // The write may still be behind its GOOD: the counter is read once the drive is released.
    kbv_host_detach(h, true);
    kbv_host_free(h);
    srv.stop();
    // 2090720 + 131072 = 2221792 in both places. Had the load kept the stale counter, the header
    // would say 2483936 and the checker would not exit with 0.
    EXPECT_EQ("0 " + std::to_string(written + kTailBlock) + " " + std::to_string(written + kTailBlock),
              checker("s['data_on_tape'], s['data_in_lists']"));
}

}  // namespace

int main(int argc, char **argv) {
    // Checked before GoogleTest sees the arguments, so the restarted program becomes the child and
    // runs no tests. The two numbers are the pipe's descriptor and the count of tail blocks.
    if (argc == 4 && strcmp(argv[1], "--crash-child") == 0) return crash_child(atoi(argv[2]), atoi(argv[3]));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
