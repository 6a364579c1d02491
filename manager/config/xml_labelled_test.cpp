// Newly labelled devices of a stored configuration, against labelled disks of a simulated SAN on a
// private root.
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bvpart_create.h"
#include "bvpart_table.h"
#include "bvntrace.h"
#include "mgr_testroot.h"
#include "qlnlog.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"
#include "qlnxml_model.h"
#include "qlnxml_segtable.h"
#include "xml_rescan.h"

namespace {

// One labelled disk on two paths (d0), another on one (d1), a disk for a stripe-set label (d2) and
// one left blank (d3).
const char *kSan = R"(<?xml version="1.0"?>
<san>
  <kernel queue_depth="16"/>
  <disk name="d0" backing="/var/san/d0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S0"
        capacity="10240000" guid="6a0b1c2d3e4f50617283940a1b2c3d40">
    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d1" backing="/var/san/d1.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S1"
        capacity="10240000" guid="6a0b1c2d3e4f50617283940a1b2c3d41">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
  <disk name="d2" backing="/var/san/d2.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S2"
        capacity="10240000" guid="6a0b1c2d3e4f50617283940a1b2c3d42">
    <path adapter="1" channel="0" id="2" lun="0"/>
  </disk>
  <disk name="d3" backing="/var/san/d3.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S3"
        capacity="10240000" guid="6a0b1c2d3e4f50617283940a1b2c3d43">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </disk>
</san>
)";
// Byte form of the guid attributes of d0, d1 and d2 in kSan; the three differ only in the last
// byte, 0x40 to 0x42. A guid changed in kSan has to be changed here too, as the labels are written
// by these bytes.
const uint8_t kD0[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61, 0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x40};
const uint8_t kD1[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61, 0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x41};
const uint8_t kD2[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61, 0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x42};
const char kL0[] = "a0a0a0a0-0000-4000-8000-0000000000a0";
const char kL1[] = "a1a1a1a1-0000-4000-8000-0000000000a1";
const char kL2[] = "a2a2a2a2-0000-4000-8000-0000000000a2";
const char kOwnerVdev[] = "cccccccc-0000-4000-8000-0000000000cc";

// Only adapter and id vary; channel and lun are fixed at 0. extra is pasted into the opening tag
// as it is, so it has to begin with a space, as in ' owner="gone"'. An empty inner gives a
// self-closing element; anything else is wrapped in an opening and a closing tag.
std::string dev(const std::string &guid, int category, int a, int i, const std::string &inner = "",
                const std::string &extra = "") {
    std::string s = "<PhysicalDev guid=\"" + guid + "\" category=\"" + std::to_string(category) + "\" adapter=\"" +
                    std::to_string(a) + "\" channel=\"0\" id=\"" + std::to_string(i) + "\" lun=\"0\"" + extra;
    return inner.empty() ? s + "/>" : s + ">" + inner + "</PhysicalDev>";
}

std::string alias(int a, int i) {
    return "<DeviceAlias host=\"" + std::to_string(a) + "\" channel=\"0\" id=\"" + std::to_string(i) + "\" lun=\"0\"/>";
}

// The count starts at 5, so a test can tell a rewritten file (6) from an untouched one. rest lands
// after PhysicalResource, as its sibling, which is where the VirtualDevs of a test go.
std::string config(const std::string &devices, const std::string &rest = "") {
    return "<?xml version=\"1.0\"?>\n<Tessel name=\"srv\" updateCount=\"5\"><PhysicalResource><PhysicalDevSection>" +
           devices + "</PhysicalDevSection></PhysicalResource>" + rest + "</Tessel>\n";
}

class bvnmgr_labelled : public MgrTest {
  protected:
    std::string conf;
    const char *san_xml() const override { return kSan; }
    // The base class runs first because conf is built from root. bvnmgrDebugLevel is a global,
    // raised here and set back to 0 in TearDown.
    void SetUp() override {
        MgrTest::SetUp();
        QLNReopenEventLog();
        tlog_reopen();
        bvnmgrDebugLevel = 3;
        conf = root.sub("/brevan.conf");
    }
    void TearDown() override {
        qlnxml::clearWriteFault();
        bvnmgrDebugLevel = 0;
        MgrTest::TearDown();
    }
    void put(const std::string &text) { bvtest_write_file(conf, text); }
    std::string file() const { return bvtest_read_file(conf); }
    // d0 labelled with a segment table of a data segment and a configuration-volume segment.
    void labelD0() {
        ASSERT_EQ(0, CreateBrevanPartitions_guid(1, kD0, 0, kL0));
        DynamicDiskSegment data{}, volume{};
        // Both structs live on the stack and their guid points at the constant kOwnerVdev, hence
        // the cast. They may be printed, but not emptied or freed.
        data.guid = const_cast<char *>(kOwnerVdev);
        data.type = 1, data.firstSector = 300, data.lastSector = 399, data.seqNo = 1, data.isLast = 1;
        volume.guid = const_cast<char *>(kOwnerVdev);
        // Type 8 ends up in the device's configVolume: firstSector 100, lastSector 199 and
        // isDeleted 1 come back as volumeWord1, volumeWord2 and volumeWord3 in the first test.
        volume.type = 8, volume.firstSector = 100, volume.lastSector = 199, volume.isDeleted = 1;
        Xout *out = newXout(0);
        ASSERT_EQ(0, printDynamicDiskSegmentEx(out, &data, nullptr));
        ASSERT_EQ(0, printDynamicDiskSegmentEx(out, &volume, nullptr));
        int length = 0;
        // The text is used after out is deleted and is released with free, so it is memory of its
        // own that this helper has to give back.
        char *text = readXoutBufData(out, &length);
        deleteXout(out, 0);
        ASSERT_EQ(0, WriteBrevanSegmentTable_guid(1, kD0, text, uint32_t(length)));
        free(text);
    }
    Tessel *stored() const { return readTessel(conf.c_str()); }
    // Adapter and id are enough as a key because dev writes channel and lun as 0. The result
    // belongs to t and is gone after freeTessel; an address not in the file gives null.
    static PhysicalDev *at(Tessel *t, int a, int i) {
        PhysicalDevSection &s = t->physicalResource.devSection;
        for (int k = 0; k < s.devCount; ++k)
            if (s.devices[k]->adapter == a && s.devices[k]->id == i) return s.devices[k];
        return nullptr;
    }
    static std::string aliases(const PhysicalDev *p) {
        // Keeps the stored order, so a comparison also pins the order of the aliases: hosts 1 and
        // 2 with id 0 give "1:0 2:0". No alias gives an empty string.
        std::string s;
        for (int k = 0; k < p->aliasCount; ++k)
            s += (s.empty() ? "" : " ") + std::to_string(p->aliases[k]->host) + ":" + std::to_string(p->aliases[k]->id);
        return s;
    }
    // "id|type|text|params" per event record.
    static std::vector<std::string> events() {
        std::vector<QLNEventRecord> recs;
        QLNReadEventLog(QLNEventLogPath(), &recs);
        std::vector<std::string> out;
        for (const QLNEventRecord &r : recs) {
            std::string s = std::to_string(r.id) + "|" + r.type + "|" + r.text;
            for (const std::string &p : r.params) s += "|" + p;
            out.push_back(s);
        }
        return out;
    }
};

TEST_F(bvnmgr_labelled, ADirectDeviceWithANewLabelBecomesVirtualized) {
    labelD0();
    // The direct device had two paths; both go with the label (the other path is a device of its own
    // in the file, which the same pass then merges into the new one).
    put(config(dev("old-d0", 2, 1, 0, alias(1, 0) + alias(9, 9), " owner=\"gone\" logicalVolume=\"lv\"") +
               dev("old-d0b", 4, 2, 0)));
    // The tests show how to read the result: above zero the file was rewritten, 0 means there was
    // nothing to change, and a negative value is a failure that leaves the file as it was.
    ASSERT_EQ(4, xml_update_virtual_pdev(conf.c_str()));
    EXPECT_EQ(0, qlnxml_test::shell("xmllint --noout --schema " + qlnxml_test::schemaPath(qlnxml::FileKind::Tessel) +
                                    " " + conf + " 2>/dev/null"));
    Tessel *t = stored();
    ASSERT_NE(nullptr, t);
    // The result is 4, yet the count goes up by one: the changes of a pass are stored together.
    EXPECT_EQ(6, t->updateCount);
    // Two entries went in, one comes out: old-d0b at 2:0 has become the alias 2:0 of the device at
    // 1:0.
    ASSERT_EQ(1, t->physicalResource.devSection.devCount);
    PhysicalDev *p = at(t, 1, 0);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(SCSI_CATEGORY_VIRTUALIZED, p->category);
    EXPECT_STREQ(kL0, p->guid);
    EXPECT_NE(nullptr, p->owner);
    EXPECT_STRNE("gone", p->owner);
    ASSERT_EQ(2, p->segmentCount);
    EXPECT_EQ(1, p->segments[0]->type);
    EXPECT_EQ(300, p->segments[0]->firstSector);
    ASSERT_NE(nullptr, p->configVolume);
    EXPECT_EQ(100, p->configVolume->volumeWord1);
    EXPECT_EQ(199, p->configVolume->volumeWord2);
    EXPECT_EQ(1, p->configVolume->volumeWord3);
    // The old aliases dropped; the second path and the device's own address are its aliases now.
    EXPECT_EQ("1:0 2:0", aliases(p));
    freeTessel(t);
    std::vector<std::string> ev = events();
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ("10248|I|Remove all scsi alias from %1.|1:0:0:0", ev[0]);
    EXPECT_EQ("10206|I|Add scsi alias=%1|2:0:0:0 to main=1:0:0:0", ev[1]);
}

TEST_F(bvnmgr_labelled, ALabelOfAConfiguredDeviceMakesTheDiskItsAliasPath) {
    ASSERT_EQ(0, CreateBrevanPartitions_guid(1, kD1, 0, kL1));
    // The configured device lacks its own address among its aliases; the table's second row has a
    // virtual device on the direct entry, which therefore stays.
    struct Case {
        const char *name;
        std::string vdevs;
        int changes;
        int devices;
    } cases[] = {
        {"unused", "", 3, 1},
        {"used", "<VirtualDevs><VirtualDev id=\"1\" type=\"1\"><LocalDataSet kind=\"1\"><PDevSection guid=\"old-d1\" "
                 "seqNo=\"1\" isLast=\"1\"/></LocalDataSet></VirtualDev></VirtualDevs>",
         3, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with a new log, so the single event expected below belongs to this row
        // alone.
        unlink(QLNEventLogPath().c_str());
        QLNReopenEventLog();
        // The label of d1 is the guid of a device stored at 5:0, while the disk itself sits at
        // 1:1, where the file has the direct entry old-d1.
        put(config(dev(kL1, 1, 5, 0) + dev("old-d1", 2, 1, 1, "", " inquiry=\"0000000000000000ARRAYCO RAID LUN        0100\""),
                   c.vdevs));
        ASSERT_EQ(c.changes, xml_update_virtual_pdev(conf.c_str()));
        Tessel *t = stored();
        ASSERT_NE(nullptr, t);
        // Without a user old-d1 is dropped and one device is left. In the second row a PDevSection
        // names it, so it stays beside the alias with the same address.
        EXPECT_EQ(c.devices, t->physicalResource.devSection.devCount);
        PhysicalDev *q = at(t, 5, 0);
        ASSERT_NE(nullptr, q);
        EXPECT_EQ("5:0 1:1", aliases(q));
        if (c.devices == 2) {
            EXPECT_STREQ("old-d1", at(t, 1, 1)->guid);
        }
        freeTessel(t);
        std::vector<std::string> ev = events();
        // Two aliases were added but one event is logged: completing the list with the device's
        // own 5:0 raises none.
        ASSERT_EQ(1u, ev.size()) << testing::PrintToString(ev);
        EXPECT_EQ("10206|I|Add scsi alias=%1|1:0:1:0 to main=5:0:0:0", ev[0]);
    }
}

TEST_F(bvnmgr_labelled, NothingChangedLeavesTheFileAlone) {
    ASSERT_EQ(0, CreateBrevanPartitions_guid(2, kD2, 0, kL2));
    ASSERT_EQ(0, CreateBrevanPartitions_guid(1, kD1, 0, kL1));
    // The rows miss for different reasons. Categories 1 and 3 are not looked at, even though d1 at
    // 1:1 carries a label; d3 is blank and 7:7 is not in the SAN; in the last row 5:0 and 1:1 are
    // both listed already, and old-d1 stays although nothing uses it.
    struct Case {
        const char *name;
        std::string devices;
    } cases[] = {
        {"nothing qualifies", dev("v", 1, 1, 0) + dev("s", 3, 1, 1)},
        {"no device", ""},
        {"blank disks and absent ones", dev("b", 2, 1, 3) + dev("x", 4, 7, 7)},
        {"a stripe-set member label", dev("m", 2, 1, 2)},
        {"the path already an alias", dev(kL1, 1, 5, 0, alias(5, 0) + alias(1, 1)) + dev("old-d1", 2, 1, 1)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = config(c.devices);
        put(text);
        EXPECT_EQ(0, xml_update_virtual_pdev(conf.c_str()));
        EXPECT_EQ(text, file());
    }
    // The log is not reset between rows, so this covers all five.
    EXPECT_TRUE(events().empty());
}

TEST_F(bvnmgr_labelled, AtMost4095DevicesAreExamined) {
    labelD0();
    // The labelled disk's entry is the last of those that qualify, so it is read only when all are.
    std::string devices;
    // 4094 fillers, k from 0 to 4093, spread over adapters 10 to 50 with ids 0 to 99. Each gets an
    // address of its own, clear of adapters 1 and 2 of the SAN.
    for (int k = 0; k < XML_LABELLED_MAX_RECORDS - 1; ++k) devices += dev("x" + std::to_string(k), 2, 10 + k / 100, k % 100);
    const std::string full = config(devices + dev("old-d0", 2, 1, 0));
    put(full);
    EXPECT_EQ(1, xml_update_virtual_pdev(conf.c_str()));
    Tessel *t = stored();
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ(kL0, at(t, 1, 0)->guid);
    freeTessel(t);

    // One more entry, of category 4, brings the total to 4096. The list is refused as a whole, not
    // cut short: old-d0, which took its label in the run above, keeps its old guid here.
    const std::string over = config(devices + dev("old-d0", 2, 1, 0) + dev("one-more", 4, 99, 0));
    put(over);
    EXPECT_EQ(-2, xml_update_virtual_pdev(conf.c_str()));
    EXPECT_EQ(over, file());
    EXPECT_NE(std::string::npos, bvtest_read_file(tlog_path()).find("too many devices 4096"));
}

TEST_F(bvnmgr_labelled, FailuresWriteNothing) {
    EXPECT_EQ(-1, xml_update_virtual_pdev(conf.c_str()));  // no file
    put("<Tessel");
    EXPECT_EQ(-1, xml_update_virtual_pdev(conf.c_str()));
    std::vector<std::string> ev = events();
    // One event per failed read: ev[0] belongs to the missing file, ev[1] to the truncated text.
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ("10204|E|cannot parse configuration|" + conf, ev[1]);

    // A write that fails at any step leaves the old file.
    labelD0();
    // The label gives the call something to store; without a change no write would be tried and
    // the injected fault would not be met.
    const std::string text = config(dev("old-d0", 2, 1, 0));
    for (qlnxml::WriteStep step : {qlnxml::WriteStep::Create, qlnxml::WriteStep::Write, qlnxml::WriteStep::Rename}) {
        put(text);
        qlnxml::injectWriteFault(step, qlnxml::Fault::Fail);
        EXPECT_EQ(-1, xml_update_virtual_pdev(conf.c_str()));
        EXPECT_EQ(text, file());
    }
    EXPECT_NE(std::string::npos, bvtest_read_file(tlog_path()).find("cannot write configuration " + conf));
}

}  // namespace
