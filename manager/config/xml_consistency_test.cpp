// The stored physical devices' consistency after a scan: twins at one address, one GUID with two
// device types, the channel-100 move, devices in use, ranges, duplicate adapters.
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "qlnlog.h"
#include "scsi_records.h"
#include "xml_test_fixture.h"
#include "xml_util.h"

namespace {

using namespace xmlu_test;

using bvnmgr_consistency = Rooted;

// "guid@a:c:i:l" of the stored devices in order.
std::string listed(const TesselPtr &t) {
    // A missing GUID is shown as "?", because a std::string cannot be built from a null pointer,
    // and an emptied slot as "null", so holes stay visible.
    std::string s;
    for (int k = 0; k < t.section().devCount; ++k) {
        const PhysicalDev *p = t.dev(k);
        if (!s.empty()) s += ' ';
        s += p ? std::string(p->guid ? p->guid : "?") + "@" + std::to_string(p->adapter) + ":" +
                     std::to_string(p->channel) + ":" + std::to_string(p->id) + ":" + std::to_string(p->lun)
               : "null";
    }
    return s;
}

// The scanned capacity, and one that makes a direct entry offline.
const char kFull[] = R"(lastSector="19999")";
// Twins share one address and so meet the same scanned record; the capacity is what lets one be
// online and the other offline.
const char kShrunk[] = R"(lastSector="5")";

// One stored device: its GUID, category, address, capacity and type.
struct Dev {
    // The braces in the tests fill these members in order. Capacity and type have defaults, so a
    // row names them only where they matter.
    const char *guid;
    int category;
    const char *addr;
    const char *capacity = kFull;
    const char *type = "Direct-Access";
};

// The library refuses a document with two devices at one address: they are read at addresses of their
// own and put in place afterwards.
struct Stored : TesselPtr {
    // If the document could not be read, t is null and the loop is skipped; the test's own
    // ASSERT_NE then reports it.
    Stored(const std::vector<Dev> &devs, const std::string &inUse = "") : TesselPtr(xml(devs, inUse)) {
        for (size_t k = 0; t && k < devs.size(); ++k) {
            PhysicalDev *p = dev(int(k));
            // Relies on the section keeping the document's order, so that device k belongs to
            // devs[k].
            sscanf(devs[k].addr, "%d:%d:%d:%d", &p->adapter, &p->channel, &p->id, &p->lun);
        }
    }
    static std::string xml(const std::vector<Dev> &devs, const std::string &inUse) {
        std::string s = "<PhysicalResource><PhysicalDevSection>";
        for (size_t k = 0; k < devs.size(); ++k) {
            char text[512];
            // The id is the index k, which gives the temporary addresses 9:9:0:9, 9:9:1:9 and so
            // on, no two alike.
            snprintf(text, sizeof text,
                     R"(<PhysicalDev guid="%s" category="%d" deviceType="%s" adapter="9" channel="9" id="%zu" lun="9" %s/>)",
                     devs[k].guid, devs[k].category, devs[k].type, k, devs[k].capacity);
            s += text;
        }
        s += "</PhysicalDevSection></PhysicalResource>";
        // Adds a virtual device whose data set names this GUID, which is what makes the disk count
        // as in use.
        if (!inUse.empty())
            s += R"(<VirtualDevs><VirtualDev id="1" type="1"><LocalDataSet kind="1"><PDevSection guid=")" + inUse +
                 R"(" seqNo="1" isLast="1"/></LocalDataSet></VirtualDev></VirtualDevs>)";
        return s;
    }
};


TEST_F(bvnmgr_consistency, TwinsAtOneAddressAfterAFullScan) {
    // The second row shows that the result includes refusals: it is 1 although both entries stay.
    // In the third the direct entry stands first, so it is removed only when the outer loop
    // reaches L1 at index 1.
    struct Case {
        const char *what;
        std::vector<Dev> devs;
        const char *inUse;
        const char *label;  // the scanned disk's label GUID
        int result;
        const char *left;
    } cases[] = {
        {"offline twin goes", {{"on", 2, "1:0:0:0"}, {"off", 2, "1:0:0:0", kShrunk}}, "", "", 1, "on@1:0:0:0"},
        {"offline twin in use stays, counted",
         {{"on", 2, "1:0:0:0"}, {"off", 2, "1:0:0:0", kShrunk}}, "off", "", 1, "on@1:0:0:0 off@1:0:0:0"},
        {"direct beside online virtualized goes", {{"direct", 2, "1:0:0:0"}, {"L1", 1, "1:0:0:0"}}, "", "L1", 1,
         "L1@1:0:0:0"},
        {"two online virtualized stay", {{"L1", 1, "1:0:0:0"}, {"L1", 1, "1:0:0:0"}}, "", "L1", 0,
         "L1@1:0:0:0 L1@1:0:0:0"},
        {"other addresses untouched", {{"a", 2, "1:0:0:0"}, {"b", 2, "1:0:1:0", kShrunk}}, "", "", 0,
         "a@1:0:0:0 b@1:0:1:0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Stored t(c.devs, c.inUse);
        ASSERT_NE(nullptr, t.t);
        Scan scan;
        // The label has to be L1 for the virtualized entries to be online; the other rows leave it
        // empty.
        strcpy(scan.add(1, 0, 0, 0)->guid, c.label);
        // The second address is scanned so that entry b is offline because of its capacity and not
        // because it is missing; it stays all the same, having no twin.
        scan.add(1, 0, 1, 0);
        EXPECT_EQ(c.result, remove_bad_pdev(t.t, scan.count(), scan.devs.data()));
        EXPECT_EQ(c.left, listed(t));
    }
}

// Fixture for the passes that take a device list. The list holds pointers to records kept by scan,
// so a record changed through add's result changes for both.
class bvnmgr_consistency_range : public Rooted {
  protected:
    std::unique_ptr<SCSIDeviceList> list = std::make_unique<SCSIDeviceList>();
    Scan scan;
    void SetUp() override {
        Rooted::SetUp();
        *list = SCSIDeviceList{};
        // With -1 in all eight places nothing is outside the range; a test that needs a limit
        // overwrites them.
        for (int k = 0; k < 8; ++k) list->range[k] = -1;
    }
    // Returns the record so that the test can set its label or type before the check runs.
    SCSI_DEV *add(int a, int c, int i, int l) {
        SCSI_DEV *d = scan.add(a, c, i, l);
        list->devs[list->count++] = d;
        return d;
    }
};

TEST_F(bvnmgr_consistency_range, OfflineTwinInUseMovesToChannel100Once) {
    Stored t({{"on", 2, "1:0:0:0"}, {"off", 2, "1:0:0:0", kShrunk}}, "off");
    ASSERT_NE(nullptr, t.t);
    add(1, 0, 0, 0);
    // The deleting pass leaves the twin because it is in use, so the single change comes from the
    // move.
    EXPECT_EQ(1, pdevs_consistency_check(t.t, list.get()));
    EXPECT_EQ("on@1:0:0:0 off@1:100:0:0", listed(t));
    EXPECT_NE(std::string::npos, trace().find("setting offline pdev's channel to 100!"));
    // At channel 100 the entry no longer shares the address of its twin, so a second run finds
    // nothing to do.
    EXPECT_EQ(0, pdevs_consistency_check(t.t, list.get()));  // not moved again
    EXPECT_EQ("on@1:0:0:0 off@1:100:0:0", listed(t));

    // The same pair without a user: the deleting pass takes the twin first, and the result is 1
    // and not 2 because nothing is left to move.
    Stored unused({{"on", 2, "1:0:0:0"}, {"off", 2, "1:0:0:0", kShrunk}});
    ASSERT_NE(nullptr, unused.t);
    EXPECT_EQ(1, pdevs_consistency_check(unused.t, list.get()));  // removed rather than moved
    EXPECT_EQ("on@1:0:0:0", listed(unused));
}

TEST_F(bvnmgr_consistency_range, BothOnlineTwinsAreTracedAndKept) {
    Stored t({{"L1", 1, "1:0:0:0"}, {"L1", 1, "1:0:0:0"}});
    ASSERT_NE(nullptr, t.t);
    // One label serves both entries, as they have the same GUID, and so both are online.
    strcpy(add(1, 0, 0, 0)->guid, "L1");
    EXPECT_EQ(0, pdevs_consistency_check(t.t, list.get()));
    EXPECT_EQ("L1@1:0:0:0 L1@1:0:0:0", listed(t));
    EXPECT_NE(std::string::npos, trace().find("are BOTH online! Data integrity may be compromised!"));
}

TEST_F(bvnmgr_consistency_range, OneGuidWithTwoTypesLosesEveryOnlinePath) {
    // Three online paths of G, one of them with another type, then an offline path of G and an
    // unrelated disk.
    Stored t({{"G", 2, "1:0:0:0"},
                        {"G", 2, "1:0:1:0", kFull, "Sequential-Access"},
                        {"G", 2, "2:0:0:0"}, {"G", 2, "2:0:3:0", kShrunk}, {"other", 2, "2:0:4:0"}});
    ASSERT_NE(nullptr, t.t);
    add(1, 0, 0, 0);
    strcpy(add(1, 0, 1, 0)->type, "Sequential-Access");
    add(2, 0, 0, 0);
    add(2, 0, 3, 0);
    add(2, 0, 4, 0);
    // Worked through from index 0: index 1 goes for its different type, index 2 as an alias of the
    // same type, and index 0 itself last, which makes 3.
    EXPECT_EQ(3, pdevs_type_conflict_check(t.t, list.get()));
    EXPECT_EQ("G@2:0:3:0 other@2:0:4:0", listed(t));  // the offline path of G is left
    EXPECT_NE(std::string::npos, trace().find("matching guid=\"G\" but different type"));
}

TEST_F(bvnmgr_consistency_range, DevicesOutsideTheRangeAreNeverTouched) {
    // The twins would lose the offline entry if they were in range. x is inside the range and not
    // scanned, but being offline without a twin is no reason for removal.
    Stored t({{"on", 2, "2:0:0:0"}, {"off", 2, "2:0:0:0", kShrunk}, {"x", 2, "1:0:0:0"}});
    ASSERT_NE(nullptr, t.t);
    // Restricts the check to adapter 1, while the twins are on adapter 2.
    const int adapter1[8] = {1, -1, -1, -1, 1, -1, -1, -1};
    memcpy(list->range, adapter1, sizeof adapter1);
    add(2, 0, 0, 0);
    EXPECT_EQ(0, pdevs_consistency_check(t.t, list.get()));
    EXPECT_EQ("on@2:0:0:0 off@2:0:0:0 x@1:0:0:0", listed(t));
    EXPECT_EQ(0, pdevs_consistency_check(nullptr, list.get()));
}

TEST_F(bvnmgr_consistency, SafeRemoval) {
    Stored t({{"a", 2, "1:0:0:0"}, {"used", 2, "1:0:1:0"}}, "used");
    ASSERT_NE(nullptr, t.t);
    // The rows run in order on one section and build on each other. Removing index 0 leaves a null
    // there, so repeating it returns 0 and index 1 still means the used disk. The last row passes
    // check 0 and removes that disk despite its user.
    struct Case {
        Tessel *tessel;
        int index, check, result;
        const char *left;
    } cases[] = {
        {nullptr, 0, 1, 0, "a@1:0:0:0 used@1:0:1:0"},  {t.t, 2, 1, 0, "a@1:0:0:0 used@1:0:1:0"},
        {t.t, -1, 1, 0, "a@1:0:0:0 used@1:0:1:0"},     {t.t, 1, 1, 0, "a@1:0:0:0 used@1:0:1:0"},
        {t.t, 0, 1, 1, "null used@1:0:1:0"},           {t.t, 0, 1, 0, "null used@1:0:1:0"},
        {t.t, 1, 0, 1, "null null"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, remove_pdev_safe(c.tessel, c.index, c.check)) << c.index;
        EXPECT_EQ(c.left, listed(t)) << c.index;
    }
    EXPECT_NE(std::string::npos, trace().find("remove_pdev_safe: ERROR - pdev located 0 is NULL"));
    EXPECT_NE(std::string::npos, trace().find("remove_pdev_safe: ERROR - out of range, devCount 2, remove at 2"));
}

TEST_F(bvnmgr_consistency, DuplicateAdapters) {
    TesselPtr t(R"(<PhysicalResource><PhysicalAdapter number="1"/><PhysicalAdapter number="2"/>
        <PhysicalAdapter number="3"/><PhysicalAdapter number="4"/></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    // Read with four different numbers and changed afterwards, so that the section holds 1, 2, 1,
    // 1.
    t->physicalResource.adapters[2]->number = t->physicalResource.adapters[3]->number = 1;
    EXPECT_EQ(2, check_for_duplicate_adapters(t.t));  // three times counts twice
    std::vector<QLNEventRecord> ev = events();
    ASSERT_EQ(2u, ev.size());
    // Both events carry the same parameter, the repeated number as text; the positions appear in
    // the trace only.
    for (const QLNEventRecord &e : ev) {
        EXPECT_EQ(10242u, e.id);
        EXPECT_EQ('E', e.type);
        EXPECT_EQ("Duplicate Adapter number found", e.text);
        EXPECT_EQ((std::vector<std::string>{"1"}), e.params);
    }
    // Index 3 is the later adapter of the second pair, 2 with 3.
    EXPECT_NE(std::string::npos, trace().find("!!!!!! Duplicate Adapter 1 found at index 3 !!!!!"));
    // A section without adapters is a valid answer of 0, while a missing section is an error.
    TesselPtr none("");
    EXPECT_EQ(0, check_for_duplicate_adapters(none.t));
    EXPECT_EQ(-1, check_for_duplicate_adapters(nullptr));
}

}  // namespace
