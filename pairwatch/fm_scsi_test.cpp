// The SCSI connection check and the sg version-2 commands against the simulated SAN's units: what
// counts as a usable connection, the node of an address, the header's twelve-byte bit (seen in the
// SAN's command log), the size bound, and unit attention re-sent a bounded number of times.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "bvtest_util.h"
#include "fm_scsi.h"
#include "kbv_node.h"
#include "mgr_testroot.h"

namespace {

class pairwatch_scsi : public MgrTest {
  protected:
    // The sg node of the first path of a unit, open.
    int sg_of(const char *unit_name) {
        // All four address numbers come from the same path entry, because open_sg_device1 has to
        // match host, channel, id and lun together.
        const san_path &p = desc.units[size_t(unit(unit_name))].paths[0];
        char name[FM_SG_NAME_CHARS];
        // The name is dropped here; the caller owns the descriptor, must check it for -1 and has
        // to close it.
        return open_sg_device1(p.host, p.channel, p.id, p.lun, name);
    }
};

TEST_F(pairwatch_scsi, ConnectionCheckByTestUnitReady) {
    struct Case {
        const char *what;
        int fault;  // 0 none
        int want;
        bool stderr_line;
    };
    // CHECK CONDITION still proves that the device was reached, so sense 2/04/02 gives 1 like a
    // good unit; only the path that is down gives 0 and a line on standard error.
    const Case cases[] = {
        {"a good unit", 0, 1, false},
        {"NOT READY (CHECK CONDITION) still answers", SAN_F_SENSE, 1, false},
        {"the path down", SAN_F_PATH_DOWN, 0, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // The SAN keeps its faults between rows, so the last row's fault goes before this row's is
        // set.
        san_fault_clear(san(), unit("small"), -1);
        if (k.fault == SAN_F_SENSE) sense_fault("small", 2, 0x04, 0x02);
        if (k.fault == SAN_F_PATH_DOWN) fault(san_fault{SAN_F_PATH_DOWN, unit("small"), -1});
        // Logging starts right before the call, which makes l[0] the first command the check sent.
        log_on();
        testing::internal::CaptureStderr();
        EXPECT_EQ(k.want, IsDeviceConnectionOkayByACSL(1, 0, 1, 0));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(k.stderr_line, err.find("IsDeviceConnectionOkayByACSL() 1-0-1-0() ") != std::string::npos)
            << err;
        auto l = log();
        ASSERT_FALSE(l.empty());
        // TEST UNIT READY is six zero bytes. The command is expected in the log in every row, the
        // one with the path down included.
        EXPECT_EQ(bvtest_hex(std::vector<uint8_t>(6, 0)), bvtest_hex(l[0].cdb));
    }
}

TEST_F(pairwatch_scsi, NodeByAddress) {
    const struct {
        int a, c, i, l;
        // The node numbers don't follow the addresses (1:0:3:0 is sg4, 1:0:2:0 is sg5), so a node
        // has to be found by its address and can't be computed. The last three rows each miss by
        // one number: adapter, channel or lun.
        const char *want;
    } cases[] = {{0, 0, 0, 0, "/dev/sg0"}, {1, 0, 0, 0, "/dev/sg1"}, {2, 0, 0, 0, "/dev/sg2"},
                 {1, 0, 1, 0, "/dev/sg3"}, {1, 0, 3, 0, "/dev/sg4"}, {1, 0, 2, 0, "/dev/sg5"},
                 {9, 0, 0, 0, ""},         {1, 1, 0, 0, ""},         {1, 0, 0, 1, ""}};
    for (const auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.a) + ":" + std::to_string(k.c) + ":" + std::to_string(k.i) + ":" +
                     std::to_string(k.l));
        // The junk shows that a miss really empties the name instead of leaving the buffer alone.
        char name[FM_SG_NAME_CHARS] = "junk";
        int fd = open_sg_device1(k.a, k.c, k.i, k.l, name);
        EXPECT_EQ(std::string(k.want), name);
        EXPECT_EQ(*k.want == '\0', fd < 0);
        if (fd >= 0) bv_close(fd);
    }
}

TEST_F(pairwatch_scsi, CommandsOnTheVersionTwoInterface) {
    int fd = sg_of("d0");
    ASSERT_GE(fd, 0);
    log_on();
    // INQUIRY: the data count and the unit's vendor.
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 96, 0};
    uint8_t data[96] = {}, sense[32] = {};
    int host = -1;
    int n = Exec_scsi_cmd(fd, 6, inquiry, 0, nullptr, 96, data, 16, sense, 7, 1, &host);
    EXPECT_GE(n, 36);
    EXPECT_LE(n, 96);
    // Standard INQUIRY data holds the vendor in bytes 8 to 15, padded with spaces, hence the
    // trailing blank.
    EXPECT_EQ("ARRAYCO ", std::string(reinterpret_cast<char *>(data) + 8, 8));
    EXPECT_EQ(0, host);

    // A 12-byte vendor command: only the twelve-byte bit makes the driver take 12 bytes of it.
    uint8_t vendor[12] = {0xC1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    Exec_scsi_cmd(fd, 12, vendor, 0, nullptr, 0, nullptr, 16, sense, 8, 1, &host);
    // The same opcode with ten bytes: 0xC1 is in group 6, whose length the opcode doesn't settle,
    // so the bit must be set for 12 and clear for 10.
    uint8_t ten[10] = {0xC1, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Exec_scsi_cmd(fd, 10, ten, 0, nullptr, 0, nullptr, 16, sense, 9, 1, &host);
    // Reading the log also empties it; the check after the refused transfer relies on that.
    auto l = log();
    ASSERT_EQ(3u, l.size());
    EXPECT_EQ(bvtest_hex(vendor, 12), bvtest_hex(l[1].cdb));
    EXPECT_EQ(bvtest_hex(ten, 10), bvtest_hex(l[2].cdb));

    // Too big: refused before anything is written.
    std::vector<uint8_t> big(32733);
    const uint8_t write6[6] = {0x0A, 0, 0, 0, 64, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1,
              Exec_scsi_cmd(fd, 6, write6, int(big.size()), big.data(), 0, nullptr, 16, sense, 1, 0, &host));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("too big a transfer"));
    EXPECT_TRUE(log().empty());
    bv_close(fd);
}

TEST_F(pairwatch_scsi, UnitAttentionResentAndBounded) {
    int fd = sg_of("d0");
    ASSERT_GE(fd, 0);
    const uint8_t tur[6] = {};
    uint8_t sense[16] = {};
    int host = -1;

    san_fault once{SAN_F_UNIT_ATTENTION, unit("d0"), -1};
    // With a count of 1 only the first send fails; the re-send succeeds, which gives two logged
    // commands and a result of 0.
    once.count = 1;
    fault(once);
    log_on();
    EXPECT_EQ(0, Exec_scsi_cmd(fd, 6, tur, 0, nullptr, 0, nullptr, 16, sense, 1, 1, &host));
    EXPECT_EQ(2u, log().size());

    // Without a count the fault meets every send, so the command goes out once plus five re-sends,
    // six in all, and then fails.
    fault(san_fault{SAN_F_UNIT_ATTENTION, unit("d0"), -1});
    testing::internal::CaptureStderr();
    EXPECT_EQ(-1, Exec_scsi_cmd(fd, 6, tur, 0, nullptr, 0, nullptr, 16, sense, 2, 0, &host));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(size_t(1 + FM_SG_MAX_RESENDS), log().size());
    EXPECT_NE(std::string::npos, err.find("SenseKey 06H ASC 29H ASCQ 00H")) << err;
    std::string hex;
    // The returned sense bytes go to sg_decode_sense as hex, so a decoder outside this program
    // confirms what was copied.
    for (uint8_t b : sense) hex += bvtest_hex(&b, 1) + " ";
    int rc = -1;
    std::string decoded = bvtest_run("sg_decode_sense " + hex, &rc);
    EXPECT_EQ(0, rc);
    EXPECT_NE(std::string::npos, decoded.find("Unit Attention")) << decoded;
    bv_close(fd);
}

}  // namespace
