// The pass-through executors on the pass-through node stand-in: retries counted in the SAN's command
// log, sense judgement, bounds refused before the node is opened, the open budgets on the test clock,
// GUID routing and device addressing; sg3-utils reads what they return.
#include "scsi_exec.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bvtest_scsi.h"
#include "kbv_node.h"
#include "label_util.h"
#include "mgr_testroot.h"

namespace {

// Opcode 00h with the other five bytes zero is TEST UNIT READY, which moves no data. A good answer
// is therefore 0, and any other result comes from the executor or from an injected fault.
const uint8_t kTur[6] = {};
// INQUIRY (12h) for the standard page; byte 4 is the allocation length and has to match the
// 96-byte buffers passed with it.
const uint8_t kInq96[6] = {0x12, 0, 0, 0, 96, 0};

// Every test here runs against the fixture's simulated SAN. Faults are put on units by name, and
// the command log shows how many commands really reached a unit.
class bvnmgr_exec : public MgrTest {
  protected:
    // A fault that hits every command of a unit until cleared, counted down from many.
    int lasting(san_fault_kind kind, const char *name, int count = 100000) {
        // The default count lies far above both retry limits (60 and 100), so the executor gives
        // up before the fault runs out.
        san_fault f{kind, unit(name), -1};
        f.count = count;
        return fault(f);
    }
    // Serves as the progress value for run_on_test_clock: it drops by one with each command the
    // fault hits, so it shows that another retry has been sent.
    int left(int id) { return san_fault_left(san(), id); }
};

// Two retry limits are told apart by the log size and by the time spent: unit attention is resent
// without waiting, while a unit becoming ready costs one second per answer.
TEST_F(bvnmgr_exec, UnitAttentionIsSentSixtyTimesAndBecomingReadyAHundredOneSecondApart) {
    const uint32_t d0 = scsi_pack_handle(1, 0, 0, 0);
    log_on();
    int ua = lasting(SAN_F_UNIT_ATTENTION, "d0");
    uint8_t sense[32];
    // The pattern makes untouched bytes visible. The buffer has 32 bytes but the call declares 18,
    // so the last 14 must still hold EEh.
    memset(sense, 0xEE, sizeof sense);
    EXPECT_EQ(-5, zavivu_scsi_cmd_ex(d0, 6, kTur, 0, nullptr, 0, nullptr, 18, sense, 0, 0, nullptr, nullptr));
    // The count includes the first send: 60 commands in all, not one plus 60 retries.
    EXPECT_EQ(60u, log().size());
    EXPECT_EQ("6/29/00", bvtest_sense_kcq(sense));
    EXPECT_EQ(std::vector<uint8_t>(14, 0xEE), std::vector<uint8_t>(sense + 18, sense + 32));  // capacity kept
    san_fault_clear(san(), ua);

    // A few unit attentions, then the command goes through with its data.
    san_fault f{SAN_F_UNIT_ATTENTION, unit("d0"), -1};
    // Five is well under the limit, so the fault runs out while the executor is still retrying.
    f.count = 5;
    fault(f);
    uint8_t rc10[8];
    const uint8_t cap[10] = {0x25};
    EXPECT_EQ(8, zavivu_scsi_cmd_ex(d0, 10, cap, 0, nullptr, 8, rc10, 0, nullptr, 0, 0, nullptr, nullptr));
    // Five refused sends and the one that succeeds. log() hands out what was logged since the
    // previous call, so the 60 entries from above are not counted again.
    EXPECT_EQ(6u, log().size());
    // READ CAPACITY(10) returns the last block address first, big-endian: 8191 means 8192 blocks.
    // The largest-record test further down reads 8191 blocks of this unit.
    EXPECT_EQ(8191u, load_be32(rc10));

    BvTestClock clock;
    // Unit attentions and not-ready answers draw on one counter. In the second row 30 unit
    // attentions leave 70 of the 100 commands for the not-ready state, and only those 70 sleep.
    struct {
        const char *what;
        int ua_first;  // unit attentions before the unit stays becoming ready
        bool monitor;
        size_t commands;
        uint64_t sleeps;  // one second each
    } cases[] = {
        {"becoming ready", 0, false, 100, 100},
        {"one count for both", 30, false, 100, 70},
        {"the monitor's form", 0, true, 60, 60},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the faults of the row before, whose counts are still nearly full and would
        // otherwise hit this row's commands too.
        san_fault_clear(san(), -1);
        // These are used up before the not-ready fault takes over, which gives the row its 30 fast
        // resends followed by the slow ones.
        if (c.ua_first) lasting(SAN_F_UNIT_ATTENTION, "d0", c.ua_first);
        int nr = lasting(SAN_F_NOT_READY, "d0");
        uint64_t elapsed = 0;
        // The clock moves in steps of 1000000 microseconds, matching the executor's one-second
        // sleep, so the waits take no real time.
        int r = run_on_test_clock(
            clock, 1000000,
            [&] {
                return c.monitor ? Exec_brevan_scsi_cmd(1, 0, 0, 0, 6, kTur, 0, nullptr, 0, nullptr, 0,
                                                        nullptr, 0, 0, nullptr)
                                 : zavivu_scsi_cmd_ex(d0, 6, kTur, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                                                      nullptr, nullptr);
            },
            [&] { return left(nr); }, &elapsed);
        EXPECT_EQ(-5, r);
        EXPECT_EQ(c.commands, log().size());
        // A second is spent for every not-ready answer, the last one included: 100 commands give
        // 100 s, not 99.
        EXPECT_EQ(c.sleeps * 1000000, elapsed);
    }
}

// The sense data decides the result, not the mere presence of a check condition; a command that
// passes answers with the length asked for.
TEST_F(bvnmgr_exec, SenseJudgementAndDataLength) {
    const uint32_t d0 = scsi_pack_handle(1, 0, 0, 0);
    // The first two rows differ only in the information field. With key 0 a valid field still
    // makes the command fail, while sense that is zero throughout counts as success.
    struct {
        const char *what;
        int key, asc, ascq;
        bool info_valid;
        uint32_t info;
        int want;
    } cases[] = {
        {"key 0 with an information field", 0, 0, 0, true, 5, -5},
        {"all-zero sense, error word set", 0, 0, 0, false, 0, 0},
        {"illegal request", 5, 0x24, 0, false, 0, -5},
        {"medium error", 3, 0x11, 0, true, 77, -5},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        san_fault_clear(san(), -1);
        san_fault f{SAN_F_SENSE, unit("d0"), -1};
        f.key = c.key;
        f.asc = c.asc;
        f.ascq = c.ascq;
        f.info_valid = c.info_valid;
        f.info = c.info;
        // One hit is enough because none of these senses is retried; a resend would meet no fault
        // and return 512.
        f.count = 1;
        fault(f);
        uint8_t data[512], sense[18] = {};
        memset(data, 0xAB, sizeof data);
        // Start values that no case expects, so the checks below prove that both statuses were
        // written.
        int host = 9, target = 9;
        // The all-zero row wants 0 although 512 bytes were asked for: the length is the answer
        // only when no check condition was raised.
        EXPECT_EQ(c.want, zavivu_scsi_cmd_ex(d0, 10, bvtest_rw10(0x28, 0, 1).data(), 0, nullptr, 512, data,
                                             18, sense, 0, 0, &host, &target));
        EXPECT_EQ(0, host);
        // This is the shifted form of the SCSI status: the byte 02h moved right by one bit gives
        // 1.
        EXPECT_EQ(1, target);  // check condition
        EXPECT_EQ(0xAB, data[0]) << "no data copied";
        if (c.key) {
            std::string t = bvtest_sense_text(sense, 18);
            EXPECT_NE(std::string::npos, t.find(c.key == 5 ? "Illegal Request" : "Medium Error")) << t;
        }
        if (c.info_valid) {
            // Fixed-format sense holds the information field in bytes 3 to 6, big-endian, so 77
            // arrives as 00 00 00 4D.
            EXPECT_EQ(c.info, load_be32(sense + 3));
        }
    }
    san_fault_clear(san(), -1);

    // The result with a data-in buffer is the length asked for, whatever the unit delivered.
    uint8_t inq[240];
    // Filled with EEh so that the zeros expected behind the delivered data must have been written
    // by the call.
    memset(inq, 0xEE, sizeof inq);
    const uint8_t inq240[6] = {0x12, 0, 0, 0, 240, 0};
    ASSERT_EQ(240,
              zavivu_scsi_cmd_ex(d0, 6, inq240, 0, nullptr, 240, inq, 0, nullptr, 0, 0, nullptr, nullptr));
    // Byte 4 of INQUIRY data counts the bytes that follow it, so the whole answer is that number
    // plus 5.
    size_t delivered = 5 + inq[4];
    // Guards the next check: if the unit filled all 240 bytes, there would be no remainder to look
    // at.
    ASSERT_LT(delivered, 240u);
    EXPECT_EQ(std::vector<uint8_t>(240 - delivered, 0), std::vector<uint8_t>(inq + delivered, inq + 240));
    std::string t = bvtest_run("sg_inq --inhex=" + bvtest_hexfile(root.sub("/tmp/inq.hex"), inq, delivered));
    EXPECT_NE(std::string::npos, t.find("Vendor identification: ARRAYCO")) << t;
    EXPECT_NE(std::string::npos, t.find("Product identification: RAID LUN")) << t;
    // Without a data-in buffer the same command answers 0; zavivu_scsi_cmd fills no target status.
    EXPECT_EQ(0, zavivu_scsi_cmd(d0, 6, inq240, 0, nullptr, 240, nullptr, 0, nullptr, 0, 0, nullptr));
    // No such device: no sense, -1.
    EXPECT_EQ(-1, zavivu_scsi_cmd_ex(scsi_pack_handle(1, 0, 9, 0), 6, kInq96, 0, nullptr, 96, inq, 0, nullptr,
                                     0, 0, nullptr, nullptr));
}

// Argument checks have to come before any open, so the proof is the open counter as well as the -1
// results.
TEST_F(bvnmgr_exec, BadRequestsAreRefusedBeforeTheNodeIsOpened) {
    const uint32_t d0 = scsi_pack_handle(1, 0, 0, 0);
    uint8_t cdb[17] = {0x28};
    // Static because 4 MiB is too much to put on the stack. It also covers the largest accepted
    // transfer below.
    static uint8_t big[1 << 22];
    // The calls run while the table is being initialised. When the loop starts they have all been
    // made, so the single counter check after it covers every row.
    struct {
        const char *what;
        int r;
    } cases[] = {
        {"17-byte CDB",
         zavivu_scsi_cmd_ex(d0, 17, cdb, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr, nullptr)},
        {"17-byte CDB by GUID", zavivu_scsi_cmd_ex_guid(kMgrGuid0, 17, cdb, 0, nullptr, 0, nullptr, 0,
                                                        nullptr, 0, 0, nullptr, nullptr)},
        {"17-byte CDB, monitor",
         Exec_brevan_scsi_cmd(1, 0, 0, 0, 17, cdb, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr)},
        {"no CDB",
         zavivu_scsi_cmd_ex(d0, 6, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr, nullptr)},
        {"empty CDB",
         zavivu_scsi_cmd_ex(d0, 0, cdb, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr, nullptr)},
        {"no GUID", zavivu_scsi_cmd_ex_guid(nullptr, 6, kTur, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0,
                                            nullptr, nullptr)},
        {"record over 22 bits", zavivu_scsi_cmd_ex(d0, 10, cdb, 0, nullptr, (1 << 22) - 100, big, 0, nullptr,
                                                   0, 0, nullptr, nullptr)},
        {"GUID record over 22 bits", zavivu_scsi_cmd_ex_guid(kMgrGuid0, 10, cdb, (1 << 22) - 104, big, 0,
                                                             nullptr, 0, nullptr, 0, 0, nullptr, nullptr)},
        {"address part above 255",
         Exec_brevan_scsi_cmd(256, 0, 0, 0, 6, kTur, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr)},
    };
    for (auto &c : cases) EXPECT_EQ(-1, c.r) << c.what;
    // Has to stay ahead of the valid commands below, which do open the node.
    EXPECT_EQ(0u, kbv_qscsi_test_opens());

    // The largest record and a 16-byte CDB go through.
    std::vector<uint8_t> r16(16, 0);
    r16[0] = 0x88;
    r16[13] = 1;  // READ(16) of one block
    uint8_t block[512];
    EXPECT_EQ(512, zavivu_scsi_cmd_ex(d0, 16, r16.data(), 0, nullptr, 512, block, 0, nullptr, 0, 0, nullptr,
                                      nullptr));
    // The length must fit 22 bits including the 100 bytes the record adds: 4194203 + 100 = 4194303
    // passes, while the 4194204 refused above would make 4194304.
    uint32_t most = (1 << 22) - 1 - 100;
    // 8191 blocks are 4193792 bytes, 411 fewer than the buffer length given, yet the answer is the
    // length asked for.
    EXPECT_EQ(int(most), zavivu_scsi_cmd_ex(d0, 10, bvtest_rw10(0x28, 0, 8191).data(), 0, nullptr, most, big,
                                            0, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_EQ(BV_NO_DEVICE, scsi_pack_handle(0, 0, -1, 0));
    // One byte per part with the adapter on top: 255, 0, 1, 2 becomes FF 00 01 02. A part outside
    // 0 to 255, like the -1 above, has no handle.
    EXPECT_EQ(0xFF000102u, scsi_pack_handle(255, 0, 1, 2));
}

// The general form keeps trying for 30 s whatever the error is; the monitor's form waits 3 s for a
// busy node and not at all for a missing one.
TEST_F(bvnmgr_exec, OpenBudgetsOnTheTestClock) {
    const uint32_t d0 = scsi_pack_handle(1, 0, 0, 0);
    // Bound before the first call so that the system-log line lands in this socket, where it can
    // be counted.
    int logfd = bind_log(root.sub("/dev/log"));
    BvTestClock clock;
    // Each attempt raises the counter, so it serves as the progress value while the clock advances
    // 50 ms at a time.
    auto opens = [] { return kbv_qscsi_test_opens(); };
    uint64_t elapsed = 0;

    // Every failure is retried every 50 ms for 30 s; then -2 and one system-log line.
    kbv_qscsi_test_fail_opens(1000000, ENOENT);
    int r = run_on_test_clock(
        clock, 50000,
        [&] {
            return zavivu_scsi_cmd_ex(d0, 6, kTur, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr,
                                      nullptr);
        },
        opens, &elapsed);
    EXPECT_EQ(-2, r);
    EXPECT_EQ(30000000u, elapsed);
    // 30 s in steps of 50 ms are 600 waits, and the first attempt comes before any wait.
    EXPECT_EQ(601u, kbv_qscsi_test_opens());
    auto lines = datagrams(logfd);
    ASSERT_EQ(1u, lines.size());
    // A syslog datagram starts with its priority in angle brackets: LOG_USER (8) with LOG_NOTICE
    // (5) gives <13>.
    EXPECT_EQ(0u, lines[0].find("<" + std::to_string(LOG_USER | LOG_NOTICE) + ">")) << lines[0];
    EXPECT_NE(std::string::npos, lines[0].find(": bvpart-scsi-open-timeout")) << lines[0];

    // A node busy for a second: the command goes through after it.
    kbv_qscsi_test_reset();
    // Twenty refusals 50 ms apart fill exactly one second, and the 21st open succeeds.
    kbv_qscsi_test_fail_opens(20, EBUSY);
    r = run_on_test_clock(
        clock, 50000,
        [&] {
            return zavivu_scsi_cmd_ex(d0, 6, kTur, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr,
                                      nullptr);
        },
        opens, &elapsed);
    EXPECT_EQ(0, r);
    EXPECT_EQ(1000000u, elapsed);

    // The monitor's form: busy for 4 s gives -2 after 3 s; a missing node -2 at once; no log line.
    kbv_qscsi_test_reset();
    // Eighty refusals would last 4 s, longer than the 3 s budget: 60 waits plus the first attempt
    // make the 61 opens checked below.
    kbv_qscsi_test_fail_opens(80, EBUSY);
    auto monitor = [] {
        return Exec_brevan_scsi_cmd(1, 0, 0, 0, 6, kTur, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, nullptr);
    };
    testing::internal::CaptureStderr();
    r = run_on_test_clock(clock, 50000, monitor, opens, &elapsed);
    EXPECT_EQ(-2, r);
    EXPECT_EQ(3000000u, elapsed);
    EXPECT_EQ(61u, kbv_qscsi_test_opens());
    // Drops the 19 refusals still pending, so the next call meets the really missing node and not
    // an injected EBUSY.
    kbv_qscsi_test_reset();
    unlink(root.sub("/dev/bvdev/kqscsi").c_str());
    r = run_on_test_clock(clock, 50000, monitor, opens, &elapsed);
    EXPECT_EQ(-2, r);
    EXPECT_EQ(0u, elapsed);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // The first timeout's line was already taken from the socket, so this covers the call that
    // succeeded after a second as well as both monitor calls.
    EXPECT_TRUE(datagrams(logfd).empty());
    close(logfd);
}

// This form writes a status line for successful commands too, and dumps the sense when there is
// any.
TEST_F(bvnmgr_exec, MonitorFormReportsToStandardError) {
    int host = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(0, Exec_brevan_scsi_cmd(1, 0, 0, 0, 6, kTur, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &host));
    EXPECT_EQ(0, host);
    san_fault f{SAN_F_SENSE, unit("d0"), -1};
    f.key = 5;
    f.asc = 0x20;
    f.count = 1;
    fault(f);
    uint8_t sense[18] = {};
    EXPECT_EQ(-5, Exec_brevan_scsi_cmd(1, 0, 0, 0, 6, kTur, 0, nullptr, 0, nullptr, 18, sense, 0, 0, &host));
    EXPECT_EQ("5/20/00", bvtest_sense_kcq(sense));
    uint8_t cdb17[17] = {};
    EXPECT_EQ(-1,
              Exec_brevan_scsi_cmd(1, 0, 0, 0, 17, cdb17, 0, nullptr, 0, nullptr, 0, nullptr, 0, 0, &host));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos,
              err.find("SCSI call returns err 0 host_status 0 target_status 0 driver_status 0\n"))
        << err;
    // 134217730 is 08000002h: driver status 8 in the top byte and SCSI status 02h in the lowest,
    // which is printed shifted as target_status 1.
    EXPECT_NE(std::string::npos,
              err.find("SCSI call returns err 134217730 host_status 0 target_status 1 driver_status 8\n"))
        << err;
    // Fixed-format sense: key 5 in byte 2, additional length 0Ah in byte 7, and the injected code
    // 20h in byte 12.
    EXPECT_NE(std::string::npos, err.find("Sense Data: 70 00 05 00 00 00 00 0A 00 00 00 00 20 00")) << err;
    EXPECT_NE(std::string::npos, err.find("Exec_brevan_scsi_cmd(): exceed max cdb size(16)\n")) << err;
}

TEST_F(bvnmgr_exec, GuidFormReachesTheUnitThatCarriesTheGuid) {
    uint8_t inq[96], vpd[255];
    ASSERT_EQ(96, zavivu_scsi_cmd_ex_guid(kMgrGuid0, 6, kInq96, 0, nullptr, 96, inq, 0, nullptr, 0, 0,
                                          nullptr, nullptr));
    std::string t = bvtest_run("sg_inq --inhex=" + bvtest_hexfile(root.sub("/tmp/inq.hex"), inq, 96));
    EXPECT_NE(std::string::npos, t.find("Product identification: RAID LUN")) << t;
    // The answer is the buffer length again, so the page's real size has to come from its own
    // header.
    ASSERT_EQ(252, perform_inquiry_guid(kMgrGuid0, 0, 1, 0x83, vpd, 252));
    // Bytes 2 and 3 hold the page length without the 4-byte header, so the header is added before
    // sg_vpd reads the page.
    t = bvtest_run("sg_vpd --inhex=" +
                   bvtest_hexfile(root.sub("/tmp/vpd.hex"), vpd, 4 + (vpd[2] << 8 | vpd[3])));
    EXPECT_NE(std::string::npos, t.find("0x600a0b8000112233445566778899aabb")) << t;

    uint8_t unknown[16] = {0xde, 0xad};
    EXPECT_EQ(-1, zavivu_scsi_cmd_ex_guid(unknown, 6, kInq96, 0, nullptr, 96, inq, 0, nullptr, 0, 0, nullptr,
                                          nullptr));
    memset(inq, 0xEE, sizeof inq);
    // Failure is 0 here, not -1, and the buffer is zeroed, so a caller that skips the result does
    // not read old data.
    EXPECT_EQ(0, perform_inquiry_guid(unknown, 0, 0, 0, inq, 96));
    EXPECT_EQ(std::vector<uint8_t>(96, 0), std::vector<uint8_t>(inq, inq + 96)) << "cleared";

    // The console form takes the GUID text; a malformed text sends nothing.
    EXPECT_EQ(0, ConsoleRunSCSIsmdGUID(kMgrGuid0Text, kInq96, 6, nullptr, 0, inq, 96, nullptr, 0));
    EXPECT_EQ('A', inq[8]);
    EXPECT_EQ(-1, ConsoleRunSCSIsmdGUID("deadbeef-0000-0000-0000-000000000000", kInq96, 6, nullptr, 0, inq,
                                        96, nullptr, 0));
    // The GUID calls above opened the node; the counter restarts so that it covers the malformed
    // texts alone.
    kbv_qscsi_test_reset();
    // In order: 31 digits, 34 digits, a dash after the first digit, a letter that is not
    // hexadecimal, empty, and null.
    for (const char *bad : {"6a0b1c2d3e4f50617283940a1b2c3d4", "6a0b1c2d3e4f50617283940a1b2c3d4e00",
                            "6-a0b1c2d3e4f50617283940a1b2c3d4e", "6a0b1c2d3e4f50617283940a1b2c3d4x", "",
                            static_cast<const char *>(nullptr)}) {
        // This code sets a malformed text apart from a well-formed GUID that no device carries,
        // which answers -1 above.
        EXPECT_EQ(int(0x80000002u), ConsoleRunSCSIsmdGUID(bad, kInq96, 6, nullptr, 0, inq, 96, nullptr, 0))
            << (bad ? bad : "null");
    }
    EXPECT_EQ(0u, kbv_qscsi_test_opens());
}

TEST_F(bvnmgr_exec, OpeningByAddressAndByGuid) {
    char name[48];
    SCSIAddress a0{0, 0, 0, 0}, a1{1, 0, 0, 0}, absent{1, 0, 9, 0}, wide{256, 0, 0, 0};
    // 0 is the valid handle of 0-0-0-0, so callers must compare with BV_NO_DEVICE and not test for
    // zero.
    EXPECT_EQ(0u, open_sg_device(&a0, name));
    EXPECT_STREQ("0-0-0-0", name);
    EXPECT_EQ(0x01000000u, open_sg_device(&a1, name));
    EXPECT_STREQ("1-0-0-0", name);
    EXPECT_EQ(BV_NO_DEVICE, open_sg_device(&absent, name));
    // The name is filled in even when the device does not answer, so it is no sign of success.
    EXPECT_STREQ("1-0-9-0", name);
    kbv_qscsi_test_reset();
    // Cut to one byte, 256 would become 0 and address the existing 0-0-0-0, so the range is
    // checked before the node is opened.
    EXPECT_EQ(BV_NO_DEVICE, open_sg_device(&wide, name));
    EXPECT_EQ(BV_NO_DEVICE, open_sg_deviceX(0, 0, 0, 256, name));
    EXPECT_EQ(0u, kbv_qscsi_test_opens()) << "never another device";
    EXPECT_EQ(0x01000200u, open_sg_deviceX(1, 0, 2, 0, nullptr));  // the tape answers too
    strcpy(name, "x");
    EXPECT_EQ(0, open_sg_device_guid(kMgrGuid0, name));
    // A GUID gives no address text; the name is emptied so that the old content is not taken for
    // one.
    EXPECT_STREQ("", name);
    const uint8_t unknown[16] = {1};
    EXPECT_EQ(-1, open_sg_device_guid(unknown, name));
    EXPECT_EQ(-1, open_sg_device_guid(nullptr, name));
}

TEST_F(bvnmgr_exec, BlockDeviceOfAnAddress) {
    // The fixture's mtab holds /dev/sda1, the system disk's partition, not the disk itself.
    EXPECT_EQ(1, IsDeviceMount("/dev/sda1"));
    // Names must match as a whole: /dev/sda is only the beginning of the mounted /dev/sda1, and
    // /dev/sda12 merely starts with it.
    EXPECT_EQ(0, IsDeviceMount("/dev/sda"));
    EXPECT_EQ(0, IsDeviceMount("/dev/sda12"));

    // A disk with 28 paths: the last is the 28th candidate, /dev/sdab.
    std::string xml = R"(<?xml version="1.0"?><san><disk name="m" backing="/var/san/m.img" capacity="64K">)";
    for (int i = 0; i < 28; ++i)
        xml += "<path adapter=\"3\" channel=\"0\" id=\"" + std::to_string(i) + "\" lun=\"0\"/>";
    xml += "</disk></san>";
    lay_out(xml);
    // Exactly enough: /dev/sdab has nine characters plus the terminator.
    char name[10] = "x";
    // The paths carry ids 0 to 27. Candidates 1 to 26 are sda to sdz, 27 is sdaa and 28 is sdab,
    // so id 27 tests the step to two letters.
    SCSIAddress want{3, 0, 27, 0}, none{3, 0, 28, 0};
    EXPECT_EQ(1, open_sd_device(&want, name));
    EXPECT_STREQ("/dev/sdab", name);
    SCSIAddress first{3, 0, 0, 0};
    // Found although /dev/sda1 is in the mtab: a mounted partition does not hide its disk.
    EXPECT_EQ(1, open_sd_device(&first, name));
    EXPECT_STREQ("/dev/sda", name);
    EXPECT_EQ(0, open_sd_device(&none, name));
    EXPECT_STREQ("", name);
    // Mounted, it is skipped.
    bvtest_write_file(root.sub("/etc/mtab"), "/dev/sdab /mnt/x ext4 rw 0 0\n");
    EXPECT_EQ(1, IsDeviceMount("/dev/sdab"));
    strcpy(name, "x");
    // The address still exists, but its only block device is mounted, so the answer is the same as
    // for an absent one.
    EXPECT_EQ(0, open_sd_device(&want, name));
    EXPECT_STREQ("", name);
    unlink(root.sub("/etc/mtab").c_str());
    // Without an mtab nothing counts as mounted.
    EXPECT_EQ(0, IsDeviceMount("/dev/sdab"));
}

}  // namespace
