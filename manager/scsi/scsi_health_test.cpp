// Health checks of the configured disks and Vantrix ownership on the simulated SAN, with this server's
// stored configuration made from the fixture tests/bvnmgr/brevan.conf.
#include <gtest/gtest.h>

#include <unistd.h>

#include "bvpart_testsan.h"
#include "scsi_health.h"

namespace {

class bvnmgr_health : public bvnmgr_records {
  protected:
    std::string fixture() { return bvtest_read_file(bvtest_source_dir() + "/tests/bvnmgr/brevan.conf"); }
    static std::string replaced(std::string s, const std::string &from, const std::string &to) {
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
            s.replace(at, from.size(), to);
        return s;
    }
    // IsAllBrevanPhyDevOkayEx's answer and address.
    std::pair<int, std::string> all_ex() {
        char acsl[64] = "junk";
        int r = IsAllBrevanPhyDevOkayEx(acsl);
        return {r, acsl};
    }
};

}  // namespace

TEST_F(bvnmgr_health, ConfiguredDisksOfCategoryOne) {
    write_conf(fixture());
    log_on();
    EXPECT_EQ(1, IsAllBrevanPhyDevOkay());
    EXPECT_EQ(std::make_pair(1, std::string()), all_ex());
    // Both labelled disks were asked (the blank disk and the stripe member are of other categories).
    std::vector<san_log_entry> l = log();
    EXPECT_LT(0u, sent(l, unit("t")));
    EXPECT_LT(0u, sent(l, unit("q")));
    EXPECT_EQ(0u, sent(l, unit("blank")));
    EXPECT_EQ(0u, sent(l, unit("vx")));

    struct Row {
        const char *what;
        san_fault f;
        int healthy;
        int single;  // IsDeviceConnectionOkayByGUID
    } rows[] = {
        {"not ready",
         [&] {
             san_fault f{SAN_F_SENSE, unit("t"), -1};
             f.key = 2, f.asc = 0x04, f.ascq = 0x02, f.opcode = 0x00;
             return f;
         }(),
         0, 0},
        // No answer to INQUIRY: not found, which counts as connected.
        {"path down", san_fault{SAN_F_PATH_DOWN, unit("t"), -1}, 1, BVPART_NOT_FOUND},
        {"host status 8 (reset)",
         [&] {
             san_fault f{SAN_F_HOST_STATUS, unit("t"), -1};
             f.status = 8, f.opcode = 0x00;
             return f;
         }(),
         1, 1},
        {"host status 2 (bus busy)",
         [&] {
             san_fault f{SAN_F_HOST_STATUS, unit("t"), -1};
             f.status = 2, f.opcode = 0x00;
             return f;
         }(),
         1, 1},
        {"host status 7 on the test",
         [&] {
             san_fault f{SAN_F_HOST_STATUS, unit("t"), -1};
             f.status = 7, f.opcode = 0x00;
             return f;
         }(),
         0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        int id = fault(r.f);
        log();
        EXPECT_EQ(r.healthy, IsAllBrevanPhyDevOkay());
        if (!r.healthy) {
            EXPECT_EQ(0u, sent(log(), unit("q")));  // the check stops at the first
        }
        EXPECT_EQ(std::make_pair(r.healthy, std::string(r.healthy ? "" : "1-0-1-0")), all_ex());
        EXPECT_EQ(uint32_t(r.single), uint32_t(IsDeviceConnectionOkayByGUID(kT)));
        san_fault_clear(san(), id);
    }
    EXPECT_EQ(1, IsDeviceConnectionOkayByGUID("9A9A9A9A-0000-4000-8000-000000000002"));
    EXPECT_EQ(BVPART_NOT_FOUND, IsDeviceConnectionOkayByGUID("deadbeef-0000-4000-8000-000000000000"));
    EXPECT_EQ(BVPART_NOT_FOUND, IsDeviceConnectionOkayByGUID(nullptr));
}

TEST_F(bvnmgr_health, ConfigurationsThatFailOpen) {
    // No device of category 1: healthy, and nothing is sent.
    write_conf(replaced(fixture(), "category=\"1\"", "category=\"2\""));
    log_on();
    EXPECT_EQ(1, IsAllBrevanPhyDevOkay());
    EXPECT_TRUE(log().empty());
    // A GUID no device serves counts as connected.
    write_conf(replaced(fixture(), kT, "deadbeef-0000-4000-8000-000000000000"));
    EXPECT_EQ(1, IsAllBrevanPhyDevOkay());
    PhysicalDev gone{};
    gone.guid = strdup("deadbeef-0000-4000-8000-000000000000");
    EXPECT_EQ(1, IsDeviceConnectionOkay(&gone));
    emptyPhysicalDev(&gone);
    // A configuration that cannot be read: healthy after the line on standard error.
    char path[512];
    ASSERT_NE(0, XMLGetConfFilename(path, sizeof path));
    for (const char *text : {"<Tessel name=\"srv1\">", ""}) {
        SCOPED_TRACE(text);
        if (*text)
            write_conf(text);
        else
            unlink(path);
        testing::internal::CaptureStderr();
        EXPECT_EQ(1, IsAllBrevanPhyDevOkay());
        EXPECT_EQ(std::make_pair(1, std::string()), all_ex());
        std::string err = testing::internal::GetCapturedStderr();
        std::string line =
            std::string("IsAllBrevanPhyDevOkay() fail to parse ") + path + " (assume everything are okay)\n";
        EXPECT_EQ(line + line, err);
    }
}

TEST_F(bvnmgr_health, VantrixOwnership) {
    // The owner of LUN 1 as VPD page C0h byte 4 tells it on the path through the second controller.
    auto owner_byte = [&] {
        uint8_t page[64] = {};
        EXPECT_LT(0, perform_inquiry(scsi_pack_handle(6, 0, 0, 1), 1, 1, 0xC0, page, sizeof page));
        return page[4];
    };
    EXPECT_EQ(1, owner_byte());
    log_on();
    EXPECT_EQ(0, VantrixTakeOwnership(6, 0, 0, 1));
    std::vector<san_log_entry> l = log();
    ASSERT_FALSE(l.empty());
    const san_log_entry &m = l.back();
    EXPECT_EQ(unit("vx"), m.unit);  // LUN 0 of the target
    EXPECT_EQ(1, m.path);
    EXPECT_EQ("150000001000", bvtest_hex(m.cdb));
    EXPECT_EQ(16u, m.dataout_len);
    EXPECT_EQ(2, owner_byte());
    EXPECT_EQ(2u, sent(l, unit("vx")));  // the probe and the command
    EXPECT_EQ(0u, sent(l, unit("vx1")));

    // A target without LUN 0: not found, nothing sent to its units.
    EXPECT_EQ(BVPART_NOT_FOUND, VantrixTakeOwnership(1, 0, 9, 3));
    EXPECT_EQ(0u, sent(log(), unit("lone")));

    // By GUID: the command goes to the device itself, which takes its own LUN's ownership.
    EXPECT_EQ(0, ConsoleVantrixTakeOwnershipGUID("56785678-0000-4000-8000-000000000005", 1));
    l = log();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(unit("vx1"), l.back().unit);
    EXPECT_EQ("150000001000", bvtest_hex(l.back().cdb));
    EXPECT_EQ(BVPART_NOT_FOUND, ConsoleVantrixTakeOwnershipGUID("deadbeef-0000-4000-8000-000000000000", 1));
    EXPECT_EQ(BVPART_NOT_FOUND, ConsoleVantrixTakeOwnershipGUID(nullptr, 1));
}
