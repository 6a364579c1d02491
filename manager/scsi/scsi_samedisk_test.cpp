// The same-disk test on the simulated SAN: each experiment on two paths of one unit and on twin units
// that look alike, the choice of experiment, the windows the sector experiment reads (from the SAN's
// command log), and the reservations a run leaves (none: a third path reserves afterwards).
#include "scsi_samedisk.h"

#include <set>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "mgr_testroot.h"
#include "scsi_exec.h"
#include "scsi_sector.h"

namespace {

// "one": three paths of one unit. "twin1", "twin2": the same INQUIRY data and capacity, other units.
// "half": the same INQUIRY data, half the capacity. "wide": 4096-byte sectors.
const char *kSameSan = R"(<?xml version="1.0"?>
<san>
  <disk name="one" backing="/var/san/one.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="4M"
        guid="01010101010101010101010101010101">
    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
    <path adapter="3" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="twin1" backing="/var/san/twin1.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="4M"
        guid="02020202020202020202020202020202">
    <path adapter="1" channel="0" id="1" lun="0"/>
    <path adapter="3" channel="0" id="1" lun="0"/>
  </disk>
  <disk name="twin2" backing="/var/san/twin2.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="4M"
        guid="03030303030303030303030303030303">
    <path adapter="2" channel="0" id="1" lun="0"/>
    <path adapter="3" channel="0" id="2" lun="0"/>
  </disk>
  <disk name="half" backing="/var/san/half.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="2M">
    <path adapter="2" channel="0" id="2" lun="0"/>
    <path adapter="3" channel="0" id="3" lun="0"/>
  </disk>
  <disk name="wide" backing="/var/san/wide.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="4M"
        blocksize="4096">
    <path adapter="1" channel="0" id="4" lun="0"/>
    <path adapter="2" channel="0" id="4" lun="0"/>
  </disk>
</san>
)";

const char kOne[] = "01010101010101010101010101010101";
const char kTwin1[] = "02020202-0202-0202-0202-020202020202";
const char kTwin2[] = "03030303030303030303030303030303";

class bvnmgr_same : public MgrTest {
  protected:
    const char *san_xml() const override { return kSameSan; }
    void SetUp() override {
        MgrTest::SetUp();
        bvnmgrDebugLevel = 1;
        put("one", 0, mgr_pattern(8192 * 512, 1));
        put("twin1", 0, mgr_pattern(8192 * 512, 2));
        put("twin2", 0, mgr_pattern(8192 * 512, 3));
    }
    void TearDown() override {
        bvnmgrDebugLevel = 0;
        MgrTest::TearDown();
    }
    void release(const char *r) {
        bvtest_write_file(root.sub("/proc/sys/kernel/osrelease"), std::string(r) + "\n");
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
    // Opcodes the log holds.
    std::multiset<int> ops(const std::vector<san_log_entry> &l) {
        std::multiset<int> s;
        for (auto &e : l) s.insert(e.cdb[0]);
        return s;
    }
    // A RESERVE(6) through another path answers: 0 when nothing is left reserved there.
    int reserve_through(int a, int c, int i, int l) {
        uint32_t h = scsi_pack_handle(a, c, i, l);
        int r = QS_SCSI_Reserve_Ctl(h, l, 1);
        QS_SCSI_Reserve_Ctl(h, l, 0);
        return r;
    }
};

const SCSIAddress kA{1, 0, 0, 0}, kB{2, 0, 0, 0}, kT1{1, 0, 1, 0}, kT2{2, 0, 1, 0};

}  // namespace

TEST_F(bvnmgr_same, BufferExperiment) {
    EXPECT_EQ(1, IsSameDisk(&kA, &kB, 0));
    std::string t = trace();
    EXPECT_NE(std::string::npos,
              t.find("INFO: IsSameDisk() read/write buffer confirmed device(1 0 0 0)(R) and "
                     "device(2 0 0 0)(W) are the same disk"));
    // B's buffer already holds the pattern (one unit: it does); only the zeros written through B decide.
    uint8_t w[512];
    for (int k = 0; k < 512; ++k) w[k] = uint8_t(k);
    memcpy(w, "bReVan", 6);
    ASSERT_EQ(0, QS_SCSI_Write_Buffer(scsi_pack_handle(2, 0, 0, 0), 0, 512, w));
    EXPECT_EQ(1, IsSameDisk(&kA, &kB, 2));
    EXPECT_EQ(1, IsSameDisk_guid(kOne, kOne, 0));

    // Twins: the pattern is still in A's buffer after the zeros went to B's.
    EXPECT_EQ(0, IsSameDisk(&kT1, &kT2, 0));
    EXPECT_EQ(0, IsSameDisk_guid(kTwin1, kTwin2, 0));
    t = trace();
    EXPECT_NE(std::string::npos,
              t.find("INFO: IsSameDisk() device(1 0 1 0)(R) device(2 0 1 0)(W) read-buffer data mismatched"));
    EXPECT_NE(std::string::npos, t.find("INFO: IsSameDisk() device(" + std::string(kTwin1) + ")(R) device(" +
                                        kTwin2 + ")(W) read-buffer data mismatched"));
}

TEST_F(bvnmgr_same, SectorExperimentReadsTheHeadAndAWindowNearTheEnd) {
    // WRITE BUFFER refused: the sector experiment, whatever the method (1 always takes it).
    sense_fault("one", 5, 0x20, 0, 0x3B);
    sense_fault("twin1", 5, 0x20, 0, 0x3B);
    for (int method : {0, 1, 2}) {
        SCOPED_TRACE(method);
        log_on();
        EXPECT_EQ(1, IsSameDisk(&kA, &kB, method));
        auto l = log();
        std::set<uint32_t> a_lbas, b_lbas;
        for (auto &e : l) {
            if (e.cdb[0] != 0x28) continue;
            EXPECT_EQ(128, load_be16(&e.cdb[7]));
            (e.path == 0 ? a_lbas : b_lbas).insert(load_be32(&e.cdb[2]));
        }
        // 8192 sectors: 0 to 2047 in chunks of 128, then 6015 down to 4095 (covering 4095 to 6141).
        std::set<uint32_t> want;
        for (uint32_t lba = 0; lba < 2048; lba += 128) want.insert(lba);
        for (uint32_t k = 0, lba = 8192 - 2048 - 128 - 1; k < 16; ++k, lba -= 128) want.insert(lba);
        EXPECT_EQ(want, a_lbas);
        EXPECT_EQ(want, b_lbas);
        EXPECT_EQ(0u, ops(l).count(0x16));
    }
    EXPECT_NE(std::string::npos, trace().find("INFO: IsSameDisk() read sectors confirmed device(1 0 0 0) and "
                                              "device(2 0 0 0) are the same disk"));
    // Twins hold other data.
    EXPECT_EQ(0, IsSameDisk(&kT1, &kT2, 1));
    EXPECT_NE(
        std::string::npos,
        trace().find("INFO: IsSameDisk() device(1 0 1 0) device(2 0 1 0) read sectors data mismatched"));
    // A read error on B's tail window.
    san_fault f{SAN_F_MEDIUM_ERROR, unit("one"), 1};
    f.lba_first = f.lba_last = 6000;
    fault(f);
    EXPECT_EQ(0, IsSameDisk(&kA, &kB, 1));
    EXPECT_NE(std::string::npos,
              trace().find("INFO: IsSameDisk() device (2 0 0 0) read sectors(5887) failed"));
}

TEST_F(bvnmgr_same, ReservationExperimentOnlyOnA24KernelAndItLeavesNoReservation) {
    sense_fault("one", 5, 0x20, 0, 0x3B);
    sense_fault("twin1", 5, 0x20, 0, 0x3B);
    release("2.4.20");
    log_on();
    EXPECT_EQ(1, IsSameDisk(&kA, &kB, 2));
    auto l = log();
    std::vector<std::pair<int, int>> resv;  // (opcode, path) of RESERVE and RELEASE in order
    for (auto &e : l)
        if (e.cdb[0] == 0x16 || e.cdb[0] == 0x17) resv.push_back({e.cdb[0], e.path});
    EXPECT_EQ(
        (std::vector<std::pair<int, int>>{{0x16, 0}, {0x16, 1}, {0x17, 0}, {0x16, 1}, {0x16, 0}, {0x17, 1}}),
        resv);
    EXPECT_EQ(0u, ops(l).count(0x28));
    EXPECT_EQ(0, reserve_through(3, 0, 0, 0));
    EXPECT_NE(std::string::npos,
              trace().find("INFO: IsSameDisk() reserve/release confirmed device(1 0 0 0) and "
                           "device(2 0 0 0) are the same disk"));

    // Failing runs release what they reserved: twins (both reserve), and a release that fails once.
    EXPECT_EQ(0, IsSameDisk(&kT1, &kT2, 2));
    EXPECT_NE(std::string::npos,
              trace().find("INFO: IsSameDisk() device reserved by (1 0 1 0) and also try to "
                           "reserve on (2 0 1 0) does not receive the reserve-conflict status"));
    EXPECT_EQ(0, reserve_through(3, 0, 1, 0));
    EXPECT_EQ(0, reserve_through(3, 0, 2, 0));
    san_fault once{SAN_F_SENSE, unit("one"), 0};
    once.key = 4, once.asc = 0x44, once.ascq = 0, once.opcode = 0x17, once.count = 1;
    fault(once);
    EXPECT_EQ(0, IsSameDisk(&kA, &kB, 2));
    EXPECT_NE(std::string::npos, trace().find("INFO: IsSameDisk() device (1 0 0 0) scsi-release failed"));
    EXPECT_EQ(0, reserve_through(3, 0, 0, 0));

    // Any other release: never a reservation.
    release("2.6.32");
    log();
    EXPECT_EQ(1, IsSameDisk(&kA, &kB, 2));
    l = log();
    EXPECT_EQ(0u, ops(l).count(0x16));
    EXPECT_LT(0u, ops(l).count(0x28));
}

TEST_F(bvnmgr_same, RefusedBeforeAnyExperiment) {
    struct Row {
        const char *what;
        SCSIAddress a, b;
        const char *line;
        bool pattern_written;
    } rows[] = {
        {"4096-byte sectors",
         {1, 0, 4, 0},
         {2, 0, 4, 0},
         "INFO: IsSameDisk() device (1 0 4 0) sector size > 2048",
         false},
        {"different capacities",
         {1, 0, 0, 0},
         {2, 0, 2, 0},
         "INFO: IsSameDisk() device(1 0 0 0) (bsize=512) (sectors=8192) device(2 0 2 0) (bsize=512) "
         "(sectors=4096)",
         true},
        {"A absent", {1, 0, 9, 0}, {2, 0, 0, 0}, "INFO: IsSameDisk() device (1 0 9 0) not found", false},
        {"B absent", {1, 0, 0, 0}, {2, 0, 9, 0}, "INFO: IsSameDisk() device (2 0 9 0) not found", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        log_on();
        EXPECT_EQ(0, IsSameDisk(&r.a, &r.b, 0));
        auto o = ops(log());
        EXPECT_EQ(r.pattern_written ? 1u : 0u, o.count(0x3B));
        for (int op : {0x3C, 0x16, 0x28}) EXPECT_EQ(0u, o.count(op)) << op;
        EXPECT_NE(std::string::npos, trace().find(r.line));
    }
    EXPECT_EQ(0, IsSameDisk(nullptr, &kB, 0));
    EXPECT_EQ(0, IsSameDisk_guid("0101", kOne, 0));
    EXPECT_EQ(0, IsSameDisk_guid(kOne, "09090909090909090909090909090909", 0));
    EXPECT_NE(std::string::npos,
              trace().find("INFO: IsSameDisk() device (09090909090909090909090909090909) not found"));
}
