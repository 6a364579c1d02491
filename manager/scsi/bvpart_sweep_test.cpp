// Fault sweep of the disk label's creation: every read and write it makes on the SAN is failed in
// turn (writes plain and torn). Each failed creation answers an error and leaves no label or a whole
// one, as the independent decoder tests/checkers/label_decode.py reads the disk; a retry creates it.
#include <string>
#include <vector>

#include "bvpart_create.h"
#include "bvpart_label.h"
#include "bvtest_sweep.h"
#include "label_util.h"
#include "mgr_testroot.h"

namespace {

const char *kSweepSan = R"(<?xml version="1.0"?>
<san>
  <disk name="d" backing="/var/san/d.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="10240000"
        guid="5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
</san>
)";
const char kDisk[] = "5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e";
const char kGuid[] = "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e";
constexpr uint8_t kRead10 = 0x28, kWrite10 = 0x2A;

class bvnmgr_label_sweep : public MgrTest {
  protected:
    const char *san_xml() const override { return kSweepSan; }
    uint8_t g[16];
    void SetUp() override {
        MgrTest::SetUp();
        ASSERT_TRUE(guid_text_to_bytes(kDisk, g));
    }
    // The fault of a kind, hitting the (skip + 1)-th matching command, or counting them.
    san_fault fault_of(const std::string &kind, int skip, bool counting) {
        san_fault f{SAN_F_MEDIUM_ERROR, unit("d"), -1};
        f.opcode = kind == "read" ? kRead10 : kWrite10;
        f.torn = kind == "write-torn";
        f.skip = skip;
        f.count = 1;
        f.counting = counting;
        return f;
    }
    void blank() { put("d", 0, std::string(2 * 512, '\0')); }
    int create() { return CreateBrevanPartitions_guid(1, g, 0, kGuid); }
};

TEST_F(bvnmgr_label_sweep, EveryFailedStepLeavesNoLabelOrAWholeOne) {
    for (const std::string kind : {"read", "write", "write-torn"}) {
        blank();
        int id = fault(fault_of(kind, 0, true));
        ASSERT_EQ(0, create());
        int n = san_fault_seen(san(), id);
        san_fault_clear(san(), id);
        EXPECT_GE(n, 1) << kind;
        printf("label creation: %s N=%d\n", kind.c_str(), n);
        for (int k : bvtest_sweep_ks(kind, n)) {
            std::string name = bvtest_sweep_name("label creation", kind, k);
            blank();
            id = fault(fault_of(kind, k - 1, false));
            int rc = create();
            bool hit = san_fault_left(san(), id) == 0;
            san_fault_clear(san(), id);
            EXPECT_TRUE(hit) << name;
            std::vector<std::string> got = decode("d", {"label", "header.attributes.guid"});
            ASSERT_EQ(2u, got.size()) << name;
            // A retried command may still succeed; then the label is there.
            if (rc == 0)
                EXPECT_EQ("true", got[0]) << name << ": success answered without the label";
            else
                EXPECT_EQ(BVPART_IO_ERROR, rc) << name;
            if (got[0] == "true")
                EXPECT_EQ(kGuid, got[1]) << name << ": a label without its header";
            else
                EXPECT_EQ("false", got[0]) << name;
            EXPECT_EQ(got[0] == "true" ? BVPART_EXISTS : 0, create()) << name << ": the retry";
            EXPECT_EQ((std::vector<std::string>{"true", kGuid}), decode("d", {"label", "header.attributes.guid"}))
                << name;
        }
    }
}

}  // namespace
