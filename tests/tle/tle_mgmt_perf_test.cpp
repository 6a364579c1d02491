// The throughput test of function code 108 on an emulated drive whose tape lives on a device of the
// kernel stand-in's SAN: sizes and block counts, the read-back check, the byte count and the trace,
// and the refusals before anything is sent.
#include "tle_drive_host_fixture.h"

#include "tle_mgmt.h"

namespace {

using namespace tletape;

constexpr uint32_t kDriveVID = 74;
constexpr uint32_t kTapeVID = 33;

class tle_mgmt_perf : public DriveHost {
  protected:
    REP_CONTROL_BLOCK *rep = nullptr;
    void SetUp() override {
        DriveHost::SetUp();
        make_drive(kDriveVID, 0x7C, KBV_TRANSPORT_FC);
        drv->bCompressionEnabled = 0;
        load_new(kTapeVID, 400 * MiB, "PRF100");
        gbEnableDebug = 1;
        // The test finds its drive among the attached repositories' drives.
        rep = static_cast<REP_CONTROL_BLOCK *>(tle_kmalloc(sizeof(REP_CONTROL_BLOCK), 0));
        rep->pVDrives = drv;
        gpRepository = rep;
    }
    void TearDown() override {
        gpRepository = nullptr;
        free(rep);
        gbEnableDebug = 0;
        DriveHost::TearDown();
    }
    static IOCTL_PERF perf(int mb, int kb, int disp = 1) {
        IOCTL_PERF p{};
        p.VID = kDriveVID;
        p.iDisp_Direct = disp;
        p.iMBToTest = mb;
        p.iKBToTest = kb;
        return p;
    }
};

TEST_F(tle_mgmt_perf, WritesCountsAndVerifies) {
    struct Case {
        int mb, kb;
        uint64_t bytes;
        int blocks;
        bool verified;
    } cases[] = {
        {0, 64, 65536, 1, true},     // one block of 64 KiB, read back
        {2, 0, 2097152, 32, false},  // 16 blocks of 64 KiB per MB, no read-back
        {0, 130, 133120, 130, true}, // 128 KiB or more: blocks of 1 KiB
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.blocks);
        const std::string blocks = "TLE_INFO: " + std::to_string(c.blocks) + " blocks to xfer";
        const std::vector<std::string> texts = {blocks, "sizeof Perf 40", "Data Integrity Test Passed",
                                                "Data Integrity error", "TLE_INFO: Done IOCTLPerformance"};
        std::vector<int> before;
        for (const auto &t : texts) before.push_back(tle_test_traced(t));
        IOCTL_PERF p = perf(c.mb, c.kb);
        EXPECT_EQ(TLEioctl(108, &p, int(sizeof p)), 0);
        const uint64_t total = p.ullTotalBytes;  // packed field: read by value
        EXPECT_EQ(total, c.bytes);
        std::vector<int> added;
        for (size_t i = 0; i < texts.size(); ++i) added.push_back(tle_test_traced(texts[i]) - before[i]);
        EXPECT_EQ(added, (std::vector<int>{1, 1, c.verified ? 1 : 0, 0, 1}));
    }
    // What was written is on the tape: the 1-KiB blocks of the last case, from the start.
    EXPECT_EQ("status 0", kcq(run({0x01, 0, 0, 0, 0, 0})));
    std::vector<uint8_t> in(1024);
    kbv_host_result r = run(cdb6(0x08, 1024), nullptr, 0, in.data(), 1024);
    EXPECT_EQ(r.scsi_status, 0);
    EXPECT_EQ(in, std::vector<uint8_t>(1024, 0xA5));
}

TEST_F(tle_mgmt_perf, RefusalsBeforeAnythingIsSent) {
    struct Case {
        IOCTL_PERF p;
        int want;
    } cases[] = {
        {perf(-1, 64), 2},
        {perf(0, -5), 2},
        {perf(0, 0), 2},
    };
    for (Case &c : cases) {
        EXPECT_EQ(TLEioctl(108, &c.p, int(sizeof c.p)), c.want);
        const uint64_t total = c.p.ullTotalBytes;
        EXPECT_EQ(total, 0u);
    }
    EXPECT_EQ(tle_test_traced("REWIND DONE"), 0);
    EXPECT_EQ(tle_test_traced("TLE_ERROR: failed to allocate memory"), 3);
    IOCTL_PERF none = perf(0, 64);
    none.VID = 999;
    EXPECT_EQ(TLEioctl(108, &none, int(sizeof none)), 102);
    EXPECT_EQ(tle_test_traced("TLE_ERROR: Rewind Dispatcher Failed 102"), 1);
}

}  // namespace
