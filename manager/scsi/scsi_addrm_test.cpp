// The kernel requests, read back from the SCSI layer stand-in's journal (var/san/requests) and from the
// trees they change.
#include "scsi_addrm.h"

#include <gtest/gtest.h>

#include "host_testroot.h"
#include "scsi_sysfs.h"

namespace {

// Adapter files 0, 1, 2, 3, 4 and 8: "every adapter" is 0 to 5, and host 5 has no scan file.
const char *kProbeSan = R"(<?xml version="1.0"?>
<san>
  <adapter host="0" driver="megaraid"><line>MegaRAID internal controller</line></adapter>
  <adapter host="1" driver="qla2300"><line>QLogic PCI to Fibre Channel Host Adapter</line></adapter>
  <adapter host="2" driver="aic79xx">
    <line>Adaptec AIC79XX PCI-X SCSI HBA DRIVER, Rev 3.0</line>
    <line>Channel A Target 7 Negotiation Settings</line>
    <line>  SCSI Id=7, primary channel</line>
  </adapter>
  <adapter host="3" driver="rozadi"><line>Hosted backup adapter</line></adapter>
  <adapter host="4" driver="fakescsi"/>
  <adapter host="8" driver="fakescsi"/>
  <disk name="sys0" backing="/var/san/sys0.img" vendor="ATA" product="SYSDISK" revision="1.0" serial="S0"
        capacity="1M" system="true" mount="/">
    <path adapter="0" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="l0" backing="/var/san/l0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="L0" capacity="1M">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="l1" backing="/var/san/l1.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="L1" capacity="1M">
    <path adapter="1" channel="0" id="0" lun="1"/>
  </disk>
  <disk name="l4" backing="/var/san/l4.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="L4" capacity="1M">
    <path adapter="1" channel="0" id="0" lun="4" attached="false"/>
  </disk>
  <disk name="ch1" backing="/var/san/ch1.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="C1" capacity="1M">
    <path adapter="1" channel="1" id="0" lun="0"/>
  </disk>
  <disk name="late" backing="/var/san/late.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="LT" capacity="1M">
    <path adapter="1" channel="0" id="5" lun="0" attached="false"/>
  </disk>
  <disk name="nolun0" backing="/var/san/n0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="N0" capacity="1M">
    <path adapter="1" channel="0" id="3" lun="1" attached="false"/>
  </disk>
  <disk name="aic" backing="/var/san/aic.img" vendor="SEAGATE" product="ST373454LC" revision="0003" serial="A0" capacity="1M">
    <path adapter="2" channel="0" id="0" lun="0"/>
  </disk>
  <tape name="rz0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="R0">
    <path adapter="3" channel="0" id="0" lun="0"/>
  </tape>
  <changer name="rz1" vendor="TAPECO" product="AUTOLOADER" revision="0050" serial="R1">
    <path adapter="3" channel="0" id="1" lun="0"/>
  </changer>
  <disk name="h8" backing="/var/san/h8.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="H8" capacity="1M">
    <path adapter="8" channel="0" id="0" lun="0" attached="false"/>
  </disk>
</san>
)";

using Scans = std::vector<std::vector<int>>;

// Runs each test on the SAN described above as the superuser, with an empty request journal. Tests
// compare the journal with the scans they expect and use attached() to see the effect.
class bvnmgr_probe : public HostTest {
  protected:
    const char *san_xml() const override { return kProbeSan; }
    void SetUp() override {
        // Without root every call would answer 1 and send nothing, so the expectations could not
        // hold.
        if (geteuid() != 0) GTEST_SKIP() << "the kernel requests are the superuser's";
        HostTest::SetUp();
        // Comes after the base set-up, so the journal holds only what the test itself requests.
        clear_requests();
    }
    void TearDown() override {
        // The environment belongs to the whole process; a company name left set would make later
        // tests skip adapter 8.
        unsetenv("BVCOMP");
        HostTest::TearDown();
    }
    // Builds the expected scans as {adapter, channel, id, lun} with LUNs innermost, the order in
    // which the probe loops write them. The comparisons are between vectors, so a change in loop
    // order fails the tests too.
    static Scans ids_at(int a, int c, std::vector<int> ids, int lun_lo, int lun_hi) {
        Scans s;
        for (int i : ids)
            for (int l = lun_lo; l <= lun_hi; ++l) s.push_back({a, c, i, l});
        return s;
    }
    static std::vector<int> range(int lo, int hi) {
        std::vector<int> v;
        for (int i = lo; i <= hi; ++i) v.push_back(i);
        return v;
    }
};

// Covers the forms of the packed argument: 1 << 16 | 3 is 0 to 3, a plain 2 is adapter 2, 5 << 16
// | 2 unpacks to 4 to 2 and falls back to every adapter, and -1 asks for every adapter. The last
// two are 0 to 5, but host 5 has no scan file and so leaves no entry.
TEST_F(bvnmgr_probe, PackedRangeChoosesTheAdapters) {
    struct Case {
        int packed;
        std::set<int> want;
        bool invalid;
    } cases[] = {
        {1 << 16 | 3, {0, 1, 2, 3}, false},
        {2, {2}, false},
        {5 << 16 | 2, {0, 1, 2, 3, 4}, true},
        {-1, {0, 1, 2, 3, 4}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.packed);
        clear_requests();
        tlog_reopen();
        // Removes the trace of the case before; otherwise the messages of the invalid third case
        // would still be found in the fourth.
        unlink(tlog_path().c_str());
        EXPECT_EQ(0, add_all_scsi(c.packed, -1, -1, -1, -1, -1, 0));
        EXPECT_EQ(c.want, scanned_adapters());
        // All bounds are -1 here, so nothing but channel 0 and LUN 0 may be probed.
        for (auto &s : scans())
            EXPECT_TRUE(s[1] == 0 && s[3] == 0) << s[0] << " " << s[1] << " " << s[2] << " " << s[3];
        // The start reads 4, not 5, because the packed value holds the first adapter plus one.
        bool traced =
            trace().find("Invalid scsi adapter range, start: 4 greater then end: 2") != std::string::npos &&
            trace().find("Reset invalid scsi adapter range to start: 0 and end: 5") != std::string::npos;
        EXPECT_EQ(c.invalid, traced) << trace();
    }
}

TEST_F(bvnmgr_probe, DefaultBoundsProbeSixteenIdsAtLunZero) {
    EXPECT_FALSE(attached("1:0:5:0"));
    // The LUN end of 5 has no effect because the start is -1: sixteen scans, one for each id, all
    // at LUN 0.
    EXPECT_EQ(0, add_all_scsi(1, -1, -1, -1, -1, 5, 0));
    EXPECT_EQ(ids_at(1, 0, range(0, 15), 0, 0), scans());
    EXPECT_TRUE(attached("1:0:5:0"));  // the described LUN appeared

    clear_requests();
    // Channels 0 to 1, ids 14 to 15 (the end of -1 becomes 15) and LUNs 2 to 3 make 2 * 2 * 2 = 8
    // scans, with the whole of channel 0 before channel 1.
    EXPECT_EQ(0, add_all_scsiEx(1, 1, 1, 14, -1, 2, 3, 0, 0));
    Scans want = ids_at(1, 0, {14, 15}, 2, 3), ch1 = ids_at(1, 1, {14, 15}, 2, 3);
    want.insert(want.end(), ch1.begin(), ch1.end());
    EXPECT_EQ(want, scans());
}

TEST_F(bvnmgr_probe, StopAtMissingEndsTheIdAtTheFirstLunThatDoesNotAppear) {
    // Id 3 has a disk at LUN 1 only. LUN 0 is probed and does not appear, so the id ends there and
    // LUN 1 stays unattached.
    EXPECT_EQ(0, add_all_scsi(1, -1, 3, 3, 0, 1, 1));
    EXPECT_EQ(ids_at(1, 0, {3}, 0, 0), scans());
    EXPECT_FALSE(attached("1:0:3:1"));

    clear_requests();
    EXPECT_EQ(0, add_all_scsi(1, -1, 0, 0, 0, 5, 1));  // LUNs 0 and 1 are there, 2 is not
    // The LUN that ends the id has itself been probed, so LUN 2 is in the journal as well.
    EXPECT_EQ(ids_at(1, 0, {0}, 0, 2), scans());

    clear_requests();
    // The same range without stopAtMissing goes past the absent LUN 0 and attaches LUN 1.
    EXPECT_EQ(0, add_all_scsi(1, -1, 3, 3, 0, 1, 0));
    EXPECT_EQ(ids_at(1, 0, {3}, 0, 1), scans());
    EXPECT_TRUE(attached("1:0:3:1"));
}

TEST_F(bvnmgr_probe, Aic79xxAdapterSkipsItsOwnIdAndStopsAtLunSeven) {
    // The skip message is traced at level 3, so the level must be raised for it to reach the
    // trace.
    bvnmgrDebugLevel = 3;
    EXPECT_EQ(0, add_all_scsi(2, -1, -1, -1, 0, 31, 0));
    std::vector<int> ids = range(0, 6), hi = range(8, 15);
    ids.insert(ids.end(), hi.begin(), hi.end());
    // Fifteen ids, 0 to 15 without the adapter's own 7, at LUNs 0 to 7: the requested end of 31 is
    // cut, which leaves 120 scans.
    EXPECT_EQ(ids_at(2, 0, ids, 0, 7), scans());
    EXPECT_NE(std::string::npos,
              trace().find("MGT_INFO: skip the scsi id for aic79xx (adapter 2, scsi id 7)"));

    clear_requests();
    EXPECT_EQ(0, add_all_scsiEx(2, 2, -1, 6, 8, -1, -1, 0, 1));  // LUN report: id 7 skipped there too
    // No disk is described at ids 6 and 8, so each gets its LUN 0 probe and no report follows.
    EXPECT_EQ((Scans{{2, 0, 6, 0}, {2, 0, 8, 0}}), scans());
    bvnmgrDebugLevel = 0;
}

TEST_F(bvnmgr_probe, CompanyOstrinLeavesAdapterEightOut) {
    // Without a company name set by the test, adapter 8 is probed like the others; this shows that
    // the empty journals below come from the name.
    EXPECT_EQ(0, add_all_scsi(8, -1, 0, 0, -1, -1, 0));
    EXPECT_EQ(ids_at(8, 0, {0}, 0, 0), scans());
    EXPECT_TRUE(attached("8:0:0:0"));

    clear_requests();
    setenv("BVCOMP", "Ostrin Systems", 1);
    EXPECT_EQ(0, add_all_scsi(8, -1, -1, -1, -1, -1, 0));
    EXPECT_EQ(Scans{}, scans());
    EXPECT_EQ(0, add_all_scsi(7 << 16 | 8, -1, 0, 0, -1, -1, 0));  // 6 to 8: 6 and 7 have no host
    EXPECT_EQ(Scans{}, scans());
    // The LUN-report probe knows no such rule.
    EXPECT_EQ(0, add_all_scsiEx(8, 8, -1, 0, 0, -1, -1, 0, 1));
    // The disk on adapter 8 has LUN 0 only, so the report adds no further scan.
    EXPECT_EQ((Scans{{8, 0, 0, 0}}), scans());
}

TEST_F(bvnmgr_probe, LunReportProbesExactlyTheReportedLuns) {
    // What REPORT LUNS of 1:0:0:0 lists is every LUN the SAN describes behind 1:0:0.
    std::vector<int> described;
    for (auto &u : desc.units)
        for (auto &p : u.paths)
            if (p.host == 1 && p.channel == 0 && p.id == 0) described.push_back(p.lun);
    std::sort(described.begin(), described.end());
    // Pins the fixture: the detached LUN 4 must be described, since it is the one that only a
    // report can lead to without probing 2 and 3.
    ASSERT_EQ((std::vector<int>{0, 1, 4}), described);

    // LUN bounds of 2 to 2 are passed on purpose. The scans are still 0, 1 and 4, which shows that
    // the report decides and not the bounds.
    EXPECT_EQ(0, add_all_scsiEx(1, 1, -1, 0, 0, 2, 2, 0, 1));
    Scans want;
    for (int l : described) want.push_back({1, 0, 0, l});
    EXPECT_EQ(want, scans());
    EXPECT_TRUE(attached("1:0:0:4"));

    clear_requests();
    EXPECT_EQ(0, add_all_scsiEx(1, 1, -1, 3, 3, -1, -1, 0, 1));  // no LUN 0: no report asked
    // Id 3 has no LUN 0, so its LUN 1 is never learned of and a single scan is left.
    EXPECT_EQ(ids_at(1, 0, {3}, 0, 0), scans());
    EXPECT_FALSE(attached("1:0:3:1"));
}

TEST_F(bvnmgr_probe, RemoveAllTouchesChannelZeroLunZeroOnly) {
    // 128 addresses are tried, but only those with a delete file leave an entry.
    EXPECT_EQ(0, remove_all_scsi());
    std::set<std::string> deleted;
    for (const std::string &l : requests()) {
        ASSERT_EQ(0u, l.rfind("delete ", 0)) << l;
        // Cuts off "delete ", seven characters, leaving H:C:I:L.
        deleted.insert(l.substr(7));
    }
    // Five devices sit at channel 0, LUN 0 of hosts 0 to 7, the system disk and the tape units
    // included. The second channel and LUN 1 of host 1 must survive, as checked below.
    EXPECT_EQ((std::set<std::string>{"0:0:0:0", "1:0:0:0", "2:0:0:0", "3:0:0:0", "3:0:1:0"}), deleted);
    EXPECT_TRUE(attached("1:1:0:0"));
    EXPECT_TRUE(attached("1:0:0:1"));
    EXPECT_FALSE(attached("1:0:0:0"));
}

TEST_F(bvnmgr_probe, RozadiDevicesAllGo) {
    remove_scsi_rozadi();
    // Compared as a vector, so each device must be deleted exactly once and in this order.
    EXPECT_EQ((std::vector<std::string>{"delete 3:0:0:0", "delete 3:0:1:0"}), requests());
    EXPECT_FALSE(attached("3:0:0:0"));
    EXPECT_FALSE(attached("3:0:1:0"));
    EXPECT_TRUE(attached("1:0:0:0"));

    clear_requests();
    // With its proc directory gone the adapter can no longer be found by name, so the call must
    // end at the trace without a single request.
    bvtest_run("rm -rf " + root.sub("/proc/scsi/rozadi"));
    remove_scsi_rozadi();
    EXPECT_TRUE(requests().empty());
    EXPECT_NE(std::string::npos, trace().find("\"rozadi\" adapter not found.")) << trace();
}

TEST_F(bvnmgr_probe, SingleRequestsAnswerWhetherTheyWereWritten) {
    // The disk is described but detached, so it must not answer before it is added.
    EXPECT_EQ(0, exist_acsl(1, 0, 5, 0));
    EXPECT_EQ(0, add_scsi(1, 0, 5, 0));
    EXPECT_TRUE(attached("1:0:5:0"));
    EXPECT_EQ(1, exist_acsl(1, 0, 5, 0));
    ProcDeviceList *list = getProcDeviceList();
    ASSERT_NE(nullptr, list);
    bool listed = false;
    for (int k = 0; k < list->count; ++k)
        listed |= list->items[k]->adapter == 1 && list->items[k]->id == 5 && list->items[k]->lun == 0;
    EXPECT_TRUE(listed);
    freeProcDeviceList(list);

    EXPECT_EQ(0, remove_scsi(1, 0, 5, 0));
    EXPECT_FALSE(attached("1:0:5:0"));
    EXPECT_EQ(0, exist_acsl(1, 0, 5, 0));
    EXPECT_EQ(-1, remove_scsi(1, 0, 5, 0));  // no such device: its delete file is gone
    EXPECT_EQ(0, add_scsi(9, 0, 0, 0));      // written; the kernel finds nothing there
    // Three entries for four accepted or refused requests: the second removal failed at opening
    // its file and never reached the journal.
    EXPECT_EQ((std::vector<std::string>{"add 1:0:5:0", "delete 1:0:5:0", "add 9:0:0:0"}), requests());

    // The request file is opened without O_CREAT, so a missing one is an error and is not created.
    unlink(root.sub("/proc/scsi/scsi").c_str());
    EXPECT_EQ(-1, add_scsi(1, 0, 5, 0));
    EXPECT_FALSE(attached("1:0:5:0"));
}

}  // namespace
