// The stored physical section brought up to date after a scan: devices keep their settings when the
// scan sees them again (also at a new address), unmatched ones leave or are carried, a range scan
// leaves everything outside its range alone, the unified list hears of the changes, and a large
// configuration reconciled against a changed scan reads back whole.
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "qlnxml_model.h"
#include "scsi_records.h"
#include "tally.h"
#include "xml_rescan.h"
#include "xml_test_fixture.h"
#include "xml_util.h"

namespace {

using namespace xmlu_test;

using bvnmgr_physupdate = Rooted;

// A QSID-style identity text for disk n.
std::string qsid(int n) {
    // The fixed part is 24 characters and the padded number 12, so the text is 36 characters plus
    // the terminator and fits in 40. Disk 2 ends in 000000000002.
    char text[40];
    snprintf(text, sizeof text, "d3b70000-0000-4000-8000-%012d", n);
    return text;
}

// A virtualized disk: its label GUID, owned by this server.
SCSI_DEV *labelled(Scan &scan, int a, int c, int i, int l, int n) {
    SCSI_DEV *d = disk(scan, a, c, i, l, qsid(n).c_str());
    // The same n feeds both the QSID and the label GUID, under different prefixes. Two scans that
    // use the same n therefore describe the same disk, whatever address each one gives it.
    snprintf(d->guid, sizeof d->guid, "1abe1000-0000-4000-8000-%012d", n);
    d->category = SCSI_CATEGORY_VIRTUALIZED;
    strcpy(d->owner, "srv");
    return d;
}

// The address as adapter:channel:id:lun, for example 0:0:1:0. It serves as a map key and as a
// label for failures, so comparisons do not depend on the order of devices in the section.
std::string where(const PhysicalDev *p) {
    return std::to_string(p->adapter) + ":" + std::to_string(p->channel) + ":" + std::to_string(p->id) + ":" +
           std::to_string(p->lun);
}

// A stored configuration built from a scan as the first configuration is.
struct Stored : TesselPtr {
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // build is only recorded here and the test body still runs.
    Stored(Scan &scan, std::vector<SCSIAdapter> &table) : TesselPtr("") {
        EXPECT_EQ(0, _tsl_set_phy_res(t, scan.count(), scan.devs.data(), int(table.size()), table.data()));
    }
    // Both lookups answer null when nothing matches. The tests look devices up again after an
    // update, because the update puts a new section in place of the old one.
    PhysicalDev *byGuid(const std::string &g) const { return getPhysicalDevByGuid(t, g.c_str()); }
    PhysicalDev *at(int a, int c, int i, int l) const { return XMLGetPhysicalDevByACSL(t, a, c, i, l); }
};

// What a user gave a device, to compare before and after.
struct Settings {
    // The texts are copied into strings of their own, so a value taken before an update can still
    // be compared once the stored record is gone. Each source text must be non-null, since a
    // std::string cannot be built from null.
    std::string name, guid, key;
    int category;
    bool operator==(const Settings &) const = default;
};
Settings settings(const PhysicalDev *p) { return {p->name, p->guid, p->deviceKey, p->category}; }

// Runs the update with the adapter table given by the caller. The tests below expect 1 for success
// and -1 for failure, unlike the first build, which answers 0.
int update(Stored &t, Scan &scan, std::vector<SCSIAdapter> &table) {
    return _tsl_update_phy_res(t.t, scan.count(), scan.devs.data(), int(table.size()), table.data());
}

// The update gets the very scan the section was built from, so a difference in the settings
// afterwards can only come from the update itself.
TEST_F(bvnmgr_physupdate, UnchangedScanKeepsNamesGuidsKeysAndCategories) {
    std::vector<SCSIAdapter> table = adapters({0, 1});
    Scan scan;
    labelled(scan, 0, 0, 1, 0, 1);
    disk(scan, 0, 0, 2, 0, qsid(2).c_str());
    disk(scan, 1, 0, 3, 0, qsid(3).c_str());  // an old-style GUID would not match (below)
    Stored t(scan, table);
    ASSERT_EQ(3, t.section().devCount);
    for (int k = 0; k < 3; ++k) {
        // These names are set on the stored side only and do not occur in the scan, so finding one
        // afterwards proves it was carried over.
        std::string name = "user name " + std::to_string(k);
        free(t.dev(k)->name);
        // The name is a heap string owned by the device: the old one is freed first, and the new
        // one comes from strdup so that it can be freed the same way.
        t.dev(k)->name = strdup(name.c_str());
    }
    t.byGuid(qsid(2))->category = SCSI_CATEGORY_DIRECT;
    std::map<std::string, Settings> before;
    for (int k = 0; k < 3; ++k) before[where(t.dev(k))] = settings(t.dev(k));

    ASSERT_EQ(1, update(t, scan, table));
    ASSERT_EQ(3, t.section().devCount);
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(where(t.dev(k)));
        // Looking up an address that was not there before would create empty Settings in the map,
        // which cannot equal those of a named device, so a changed address fails here too.
        EXPECT_EQ(before[where(t.dev(k))], settings(t.dev(k)));
    }
    EXPECT_EQ(2, t->physicalResource.adapterCount);
}

TEST_F(bvnmgr_physupdate, VirtualizedDiskAtANewAddressKeepsItsSettings) {
    std::vector<SCSIAdapter> table = adapters({0, 1});
    Scan first;
    // Disk 1 is recorded at 0:0:1:0 and comes back at 1:0:5:0 below, while disk 2 stays where it
    // is. Only the label and the QSID link the two sightings of disk 1.
    labelled(first, 0, 0, 1, 0, 1);
    disk(first, 0, 0, 2, 0, qsid(2).c_str());
    Stored t(first, table);
    PhysicalDev *p = t.at(0, 0, 1, 0);
    free(p->name);
    p->name = strdup("finance");
    // Copied before the update, because p points into the section that the update replaces.
    const Settings was = settings(p);

    Scan moved;
    labelled(moved, 1, 0, 5, 0, 1);
    disk(moved, 0, 0, 2, 0, qsid(2).c_str());
    ASSERT_EQ(1, update(t, moved, table));
    // The old address has to be empty as well; otherwise the disk would be listed twice, once with
    // its settings and once as a leftover.
    EXPECT_EQ(nullptr, t.at(0, 0, 1, 0));
    PhysicalDev *now = t.at(1, 0, 5, 0);
    ASSERT_NE(nullptr, now);
    EXPECT_EQ(was, settings(now));
    EXPECT_EQ(2, t.section().devCount);
}

TEST_F(bvnmgr_physupdate, TwoPathsGiveOneDevice) {
    std::vector<SCSIAdapter> table = adapters({0, 1});
    Scan first;
    disk(first, 0, 0, 1, 0, qsid(1).c_str());
    Stored t(first, table);
    const Settings was = settings(t.dev(0));
    Scan two;
    disk(two, 0, 0, 1, 0, qsid(1).c_str());
    // The same QSID on a second adapter makes this another path to the stored disk. The two
    // scanned records end up as one device with two aliases, and the settings stay those of the
    // device first seen on a single path.
    disk(two, 1, 0, 1, 0, qsid(1).c_str());
    ASSERT_EQ(1, update(t, two, table));
    ASSERT_EQ(1, t.section().devCount);
    EXPECT_EQ("0:0:1:0 1:0:1:0", aliases(t.dev(0)));
    EXPECT_EQ(was, settings(t.dev(0)));
}

// Four stored disks cover the outcomes: 1 and 3 are missing from the later scan, while 2 and 4 are
// still reported but marked unsupported. Disk 1 has an old-style GUID, disk 2 a QSID, and disks 3
// and 4 carry labels.
TEST_F(bvnmgr_physupdate, UnmatchedDevicesLeaveUnlessTheirAddressRemains) {
    std::vector<SCSIAdapter> table = adapters({0});
    Scan first;
    disk(first, 0, 0, 1, 0, "old-style-1");
    disk(first, 0, 0, 2, 0, qsid(2).c_str());
    labelled(first, 0, 0, 3, 0, 3);
    labelled(first, 0, 0, 4, 0, 4);
    Stored t(first, table);
    const std::string kept = t.at(0, 0, 2, 0)->guid;

    Scan later;
    disk(later, 0, 0, 2, 0, qsid(2).c_str())->supported = 0;  // reported, but left out of the section
    labelled(later, 0, 0, 4, 0, 4)->supported = 0;
    ASSERT_EQ(1, update(t, later, table));
    // Gone with their address: the old-style one by the removal pass, the labelled one with the old
    // section; still reported: carried whole (an old-style one would have gone in the removal pass).
    EXPECT_EQ(nullptr, t.at(0, 0, 1, 0));
    EXPECT_EQ(nullptr, t.at(0, 0, 3, 0));
    ASSERT_NE(nullptr, t.at(0, 0, 2, 0));
    EXPECT_EQ(kept, t.at(0, 0, 2, 0)->guid);
    ASSERT_NE(nullptr, t.at(0, 0, 4, 0));
    EXPECT_STREQ("1abe1000-0000-4000-8000-000000000004", t.at(0, 0, 4, 0)->guid);
    EXPECT_EQ(2, t.section().devCount);
    const std::string log = trace();
    // Each removal leaves its address and GUID in the trace. Disk 1 is reported as no longer
    // detected, and disk 3 must be named with its label GUID.
    EXPECT_NE(std::string::npos, log.find("Physical device 0:0:1:0, guid old-style-1, is no longer detected"));
    EXPECT_NE(std::string::npos, log.find("log_deleted_phy_res"));
    EXPECT_NE(std::string::npos, log.find("Physical device 0:0:3:0, guid 1abe1000-0000-4000-8000-000000000003"));
}

// Scanned records carry no world-wide identifier, so exact identity never holds for them: the stored
// old-style record is dropped and the scanned one keeps the GUID and key of its conversion.
TEST_F(bvnmgr_physupdate, ExactIdentityNeverMatchesAScannedRecord) {
    std::vector<SCSIAdapter> table = adapters({0});
    Scan scan;
    disk(scan, 0, 0, 1, 0, "old-style-1")->isUNQSID = 1;
    Stored t(scan, table);
    PhysicalDev *p = t.dev(0);
    // Only the stored side gets an identifier. The scan still shows the same disk at the same
    // address, yet the two records cannot be exactly equal while one side lacks it.
    p->WorldWideID = strdup("600a0b800011223300000000aabbccdd");
    free(p->name);
    p->name = strdup("renamed");
    const Settings was = settings(p);
    ASSERT_EQ(1, update(t, scan, table));
    ASSERT_EQ(1, t.section().devCount);
    const Settings now = settings(t.dev(0));
    EXPECT_NE(was.name, now.name);
    EXPECT_NE(was.key, now.key);
    // The identifier was set by hand on the stored record, so its absence shows that the device
    // now in the section came from the scan.
    EXPECT_EQ(nullptr, t.dev(0)->WorldWideID);
}

TEST_F(bvnmgr_physupdate, WorldWideIdentifiers) {
    const std::string a = "600a0b80001122330000abcdefgh";  // 28 characters
    // The 28-character text gets four characters inserted after its 24th, which makes 32: the
    // first 24, then WXYZ, then efgh. This is the one difference in length that the comparison
    // accepts.
    const std::string b = a.substr(0, 24) + "WXYZ" + a.substr(24);
    struct Case {
        std::string x, y;
        // The result follows strcmp in that 0 means the same identifier; a mismatch gives 1. In
        // the cases below, texts of different length match only if the longer has exactly four
        // extra characters right after position 24 and the shorter goes on past that position, so
        // 25 against 29 characters still matches.
        int want;
    } cases[] = {
        {a, a, 0},
        {a, b, 0},
        {b, a, 0},
        {a, a.substr(0, 24) + "WXY" + a.substr(24), 1},        // 3 more
        {a, a.substr(0, 24) + "WXYZV" + a.substr(24), 1},      // 5 more
        {a, a.substr(0, 23) + "WXYZ" + a.substr(23), 1},       // inserted elsewhere
        {a.substr(0, 24), a.substr(0, 24) + "WXYZ", 1},        // the shorter has only 24
        {a.substr(0, 25), a.substr(0, 24) + "WXYZ" + a.substr(24, 1), 0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.want, cmpwwid(c.x.c_str(), c.y.c_str())) << c.x << " " << c.y;
    // A missing identifier on either side counts as different, so a device without one is not
    // taken for another.
    EXPECT_EQ(1, cmpwwid(nullptr, a.c_str()));
    EXPECT_EQ(1, cmpwwid(a.c_str(), nullptr));
}

TEST_F(bvnmgr_physupdate, LocateModes) {
    std::vector<SCSIAdapter> table = adapters({0, 1});
    Scan scan;
    labelled(scan, 0, 0, 1, 0, 1);
    disk(scan, 0, 0, 2, 0, qsid(2).c_str());
    Stored t(scan, table);
    // The second configuration holds the same two disks at other addresses: the labelled one moves
    // to 1:0:1:0, and the QSID one takes its former place 0:0:1:0. Identity and address therefore
    // point at different entries of the first section.
    Scan other;
    labelled(other, 1, 0, 1, 0, 1);
    disk(other, 0, 0, 1, 0, qsid(2).c_str());
    Stored s(other, table);
    PhysicalDevSection &sec = t.section();
    const PhysicalDev *movedLabel = s.at(1, 0, 1, 0), *qsidAtLabelsPlace = s.at(0, 0, 1, 0);
    // The answer is an index into the section, where 0 is the labelled disk and 1 the QSID disk;
    // -1 means not found. Here the label is enough although the address differs.
    EXPECT_EQ(0, locate_pdev(movedLabel, &sec, LOCATE_DEVICE, 0));
    EXPECT_EQ(0, locate_pdev(movedLabel, &sec, LOCATE_VIRTUALIZED, 0));
    EXPECT_EQ(-1, locate_pdev(movedLabel, &sec, LOCATE_ADDRESS, 0));
    // By address alone the QSID disk lands on entry 0, which is really the labelled disk. The next
    // line asks for address and device together and so finds nothing.
    EXPECT_EQ(0, locate_pdev(qsidAtLabelsPlace, &sec, LOCATE_ADDRESS, 0));
    EXPECT_EQ(-1, locate_pdev(qsidAtLabelsPlace, &sec, LOCATE_ADDRESS_DEVICE, 0));
    EXPECT_EQ(1, locate_pdev(qsidAtLabelsPlace, &sec, LOCATE_DEVICE, 0));
    // The device sought is not virtualized, so this mode finds nothing even though entry 1 is the
    // same disk.
    EXPECT_EQ(-1, locate_pdev(qsidAtLabelsPlace, &sec, LOCATE_VIRTUALIZED, 0));
    EXPECT_EQ(-1, locate_pdev(movedLabel, &sec, LOCATE_DEVICE, 1));  // from start on
    // The values 4 and 6 are not modes, and -2 keeps that apart from a search that found nothing.
    EXPECT_EQ(-2, locate_pdev(movedLabel, &sec, 4, 0));
    EXPECT_EQ(-2, locate_pdev(movedLabel, &sec, 6, 0));
    // Exact identity needs the identifiers on both sides.
    PhysicalDev *x = t.dev(1);
    // Without an identifier the entry does not even match itself, although it is compared with the
    // section that holds it. Once it has one, the search answers its own index, 1.
    EXPECT_EQ(-1, locate_pdev(x, &sec, LOCATE_EXACT, 0));
    x->WorldWideID = strdup("600a0b80001122330000abcdefgh");
    EXPECT_EQ(1, locate_pdev(x, &sec, LOCATE_EXACT, 0));
}

TEST_F(bvnmgr_physupdate, RangeScanChangesNothingOutsideIt) {
    std::vector<SCSIAdapter> table = adapters({0, 1});
    Scan first;
    disk(first, 0, 0, 1, 0, "old-style-1");
    disk(first, 0, 0, 2, 0, qsid(2).c_str());
    disk(first, 1, 0, 1, 0, "old-style-3");
    disk(first, 1, 0, 2, 0, qsid(4).c_str());
    Stored t(first, table);
    // Set on the adapter outside the range and checked after the update, to show that the adapter
    // entry itself is carried and not rebuilt from the table.
    t->physicalResource.adapters[0]->mode = 2;
    std::map<std::string, Settings> outside;
    for (int k = 0; k < t.section().devCount; ++k)
        if (t.dev(k)->adapter == 0) outside[where(t.dev(k))] = settings(t.dev(k));

    auto *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
    // The first four numbers are the lower ends for adapter, channel, id and lun, and the last
    // four the upper ends; -1 leaves an end open. This range is all of adapter 1.
    const int range[8] = {1, -1, -1, -1, 1, -1, -1, -1};
    memcpy(list->range, range, sizeof range);
    Scan later;  // adapter 1 only: one disk gone, one new
    disk(later, 1, 0, 2, 0, qsid(4).c_str());
    disk(later, 1, 0, 7, 0, qsid(7).c_str());
    // The list holds only pointers to the scan's records, so the scan has to outlive the call.
    // Freeing the list at the end does not free the records.
    for (SCSI_DEV *d : later.devs) list->devs[list->count++] = d;
    SCSIAdapterList adapterList{int(table.size()), table.data()};
    bvnmgrDebugLevel = 99;
    ASSERT_EQ(1, tsl_update_phy_res_ex(t.t, &adapterList, list));
    std::map<std::string, Settings> after;
    for (int k = 0; k < t.section().devCount; ++k)
        if (t.dev(k)->adapter == 0) after[where(t.dev(k))] = settings(t.dev(k));
    // Comparing whole maps checks the addresses as well as the settings: a device lost from
    // adapter 0 or added to it fails here, not just a changed one.
    EXPECT_EQ(outside, after);
    EXPECT_EQ(nullptr, t.at(1, 0, 1, 0));
    EXPECT_NE(nullptr, t.at(1, 0, 7, 0));
    EXPECT_NE(nullptr, t.at(1, 0, 2, 0));
    ASSERT_EQ(2, t->physicalResource.adapterCount);
    EXPECT_EQ(2, XMLGetPhysicalAdapter(t.t, 0)->mode);
    EXPECT_NE(std::string::npos, trace().find("log_deleted_phy_res_ex"));
    EXPECT_EQ(-1, tsl_update_phy_res_ex(t.t, &adapterList, nullptr));
    free(list);
}

// The tally stand-in's rules file makes the next submissions of a call fail.
void failNext(const char *call, int times) {
    // The file gets one line with the call and the count, for example "ul_submit_add_pdev_ex 1" to
    // fail the next submission only.
    bvtest_write_file(tally_rules_path(), std::string(call) + " " + std::to_string(times) + "\n");
}

TEST_F(bvnmgr_physupdate, UnifiedListHearsOfTheChangesAndItsFailureIsReported) {
    std::vector<SCSIAdapter> table = adapters({0});
    Scan first;
    labelled(first, 0, 0, 1, 0, 1);
    labelled(first, 0, 0, 2, 0, 2);
    Stored t(first, table);
    Scan later;
    labelled(later, 0, 0, 1, 0, 1);
    ASSERT_EQ(1, update(t, later, table));
    EXPECT_EQ(1, t.at(0, 0, 1, 0)->inUnifiedList);

    // The same scan is applied again, so the injected failure is what turns the answer from 1 into
    // -1.
    failNext("ul_submit_add_pdev_ex", 1);
    ASSERT_EQ(-1, update(t, later, table));
    ASSERT_NE(nullptr, t.at(0, 0, 1, 0));  // the new section stays in place
    const std::string log = trace();
    size_t at = log.find("Failed to update ul");
    ASSERT_NE(std::string::npos, at);
    // The message has to appear twice for the one failing call, so the second search starts one
    // character after the first hit.
    EXPECT_NE(std::string::npos, log.find("Failed to update ul", at + 1));
}

TEST_F(bvnmgr_physupdate, HostAdapterTableReadHere) {
    // This entry point takes no adapter table and reads the host adapters from the proc tree under
    // the test root. The directory supplies the module name, fakehba, and the file name the
    // adapter number, 3.
    bvtest_write_file(root.sub("/proc/scsi/fakehba/3"), "Fake host adapter 3\n");
    std::vector<SCSIAdapter> table = adapters({3});
    Scan scan;
    disk(scan, 3, 0, 1, 0, qsid(1).c_str());
    Stored t(scan, table);
    free(t.dev(0)->name);
    t.dev(0)->name = strdup("kept");
    ASSERT_EQ(1, tsl_update_phy_res(t.t, scan.count(), scan.devs.data()));
    ASSERT_EQ(1, t->physicalResource.adapterCount);
    EXPECT_EQ(3, t->physicalResource.adapters[0]->number);
    EXPECT_STREQ("fakehba", t->physicalResource.adapters[0]->module);
    ASSERT_EQ(1, t.section().devCount);
    EXPECT_STREQ("kept", t.dev(0)->name);
}

TEST_F(bvnmgr_physupdate, BadInputChangesNothing) {
    std::vector<SCSIAdapter> table = adapters({0});
    Scan scan;
    disk(scan, 0, 0, 1, 0, qsid(1).c_str());
    Stored t(scan, table);
    // The three refused inputs are a missing configuration, a device count of one without an
    // array, and a negative adapter count. The stored device must survive all of them.
    EXPECT_EQ(-1, _tsl_update_phy_res(nullptr, scan.count(), scan.devs.data(), 1, table.data()));
    EXPECT_EQ(-1, _tsl_update_phy_res(t.t, 1, nullptr, 1, table.data()));
    EXPECT_EQ(-1, _tsl_update_phy_res(t.t, scan.count(), scan.devs.data(), -1, table.data()));
    EXPECT_EQ(1, t.section().devCount);
}

// One stored device at 0:0:N:0 in the section's XML.
std::string storedAt(int id, const std::string &guid, int category, const std::string &qsidText, const char *name) {
    // The texts go into the XML unescaped, so they must not contain quotes, ampersands or angle
    // brackets. The key follows from the name: sed-name gives key-sed-name. In the cases below,
    // category 1 is virtualized, 2 direct, 3 system, 4 unassigned and 5 service-enabled.
    return "<PhysicalDev guid=\"" + guid + "\" name=\"" + name + "\" deviceKey=\"key-" + name + "\" category=\"" +
           std::to_string(category) + "\" qsid=\"" + qsidText +
           "\" qsidRelianceEnabled=\"1\" controllerType=\"1\" adapter=\"0\" channel=\"0\" id=\"" + std::to_string(id) +
           "\" lun=\"0\"/>";
}

// The branches of the matching pass, each on a stored section and a scan of its own; what the device
// at the scanned address ends with shows which branch ran and what it carried.
TEST_F(bvnmgr_physupdate, MatchingBranches) {
    const std::string L = "1abe1000-0000-4000-8000-000000000031";  // an old-style label GUID
    // Each case scans exactly one disk at 0:0:1:0 and is given as a function, so that it fills a
    // fresh scan. A null wantTrace means the trace is not checked.
    struct Case {
        const char *what;
        std::string stored;
        std::function<void(Scan &)> scan;
        std::string wantGuid, wantName;
        int wantCategory;
        const char *wantTrace;
    } cases[] = {
        {"service-enabled settings take the virtualized device's place",
         storedAt(1, "sed-guid", 5, qsid(1), "sed-name"),
         [&](Scan &sc) { labelled(sc, 0, 0, 1, 0, 1); }, "sed-guid", "sed-name", 5,
         "Successfully overwrote virtualized device with xml SED settings 0:0:1:0."},
        {"direct with an old-style GUID: the GUID, then everything, and the category",
         storedAt(1, "old-direct", 2, qsid(90), "direct-name"),
         [&](Scan &sc) { disk(sc, 0, 0, 1, 0, qsid(2).c_str())->category = SCSI_CATEGORY_UNASSIGNED; }, "old-direct",
         "direct-name", 2, "pdev old-direct is direct with old style guid"},
        {"virtualized found elsewhere by its label",
         storedAt(1, "unassigned-x", 4, qsid(91), "other") + storedAt(9, L, 1, qsid(3), "virt-name"),
         [&](Scan &sc) {
             // The label is replaced by the old-style one. The record stored at the scanned
             // address belongs to another disk, while the matching one lies at 0:0:9:0, so
             // virt-name can only come from there.
             SCSI_DEV *d = labelled(sc, 0, 0, 1, 0, 3);
             strcpy(d->guid, L.c_str());
         },
         L, "virt-name", 1, "pdev unassigned-x is not direct, 4 not 2, or not style guid"},
        {"virtualized with an old-style label over an unassigned record", storedAt(1, "unassigned-y", 4, qsid(92), "other"),
         [&](Scan &sc) {
             // No stored record holds this label, so there is no user name to carry and the device
             // ends with the name made from the scan.
             SCSI_DEV *d = labelled(sc, 0, 0, 1, 0, 4);
             strcpy(d->guid, L.c_str());
         },
         L, "ARRAYCO:RAID LUN", 1, "is virtual with old style guid, pdev unassigned-y is unassigned, remove it."},
        {"not virtualized: the same device elsewhere",
         storedAt(1, qsid(93), 2, qsid(93), "other") + storedAt(6, qsid(5), 2, qsid(5), "moved-name"),
         [&](Scan &sc) { disk(sc, 0, 0, 1, 0, qsid(5).c_str()); }, qsid(5), "moved-name", 2, nullptr},
        {"a system device keeps only its name", storedAt(1, qsid(7), 3, qsid(7), "sys-name"),
         [&](Scan &sc) { disk(sc, 0, 0, 1, 0, qsid(7).c_str())->category = SCSI_CATEGORY_SYSTEM; }, qsid(7), "sys-name", 3,
         "is a system device."},
    };
    std::vector<SCSIAdapter> table = adapters({0});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        bvnmgrDebugLevel = 5;
        tlog_reopen();
        // The section is written as XML instead of being built from a scan, which lets each case
        // combine GUID, category and QSID freely.
        TesselPtr t("<PhysicalResource><PhysicalAdapter number=\"0\" info=\"host 0\"/><PhysicalDevSection>" +
                    c.stored + "</PhysicalDevSection></PhysicalResource>");
        ASSERT_NE(nullptr, t.t);
        Scan scan;
        c.scan(scan);
        ASSERT_EQ(1, _tsl_update_phy_res(t.t, scan.count(), scan.devs.data(), int(table.size()), table.data()));
        const PhysicalDev *p = XMLGetPhysicalDevByACSL(t.t, 0, 0, 1, 0);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.wantGuid, p->guid);
        EXPECT_STREQ(c.wantName.c_str(), p->name);
        EXPECT_EQ(c.wantCategory, p->category);
        EXPECT_EQ(1, t.section().devCount);  // every stored record was used or dropped
        if (c.wantTrace) {
            EXPECT_NE(std::string::npos, trace().find(c.wantTrace));
        }
    }
}

// 200 disks on 4 adapters, some with a second path; the next scan moves 20, drops 10 and adds 10.
// Run under the sanitizer build this shows every move between the three configurations frees once.
TEST_F(bvnmgr_physupdate, TwoHundredDevicesReconciledAndReadBack) {
    bvnmgrDebugLevel = 0;
    std::vector<SCSIAdapter> table = adapters({0, 1, 2, 3});
    auto add = [](Scan &scan, int n, int a, int id) {
        // Odd disks are labelled and even ones are known by QSID alone, so both kinds of matching
        // are exercised.
        SCSI_DEV *d = n % 2 ? labelled(scan, a, 0, id, 0, n) : disk(scan, a, 0, id, 0, qsid(n).c_str());
        // Eight of the first 200 disks get a second path on the next adapter, with 100 added to
        // the id to keep clear of other addresses. Disk 3 at 0:0:3:0 also appears at 1:0:103:0.
        if (n % 25 == 3) disk(scan, (a + 1) % 4, 0, id + 100, 0, d->qsid)->category = d->category;
        // The second record needs the same label and owner as the first, or the two would not
        // describe one labelled disk.
        if (n % 25 == 3) strcpy(scan.devs.back()->guid, d->guid), strcpy(scan.devs.back()->owner, d->owner);
    };
    Scan first;
    for (int n = 0; n < 200; ++n) add(first, n, n / 50, n % 50);
    Stored t(first, table);
    // The scan holds 208 records, but the eight second paths merge into their devices.
    ASSERT_EQ(200, t.section().devCount);
    std::map<std::string, std::string> names;  // by GUID
    for (int k = 0; k < 200; ++k) {
        PhysicalDev *p = t.dev(k);
        free(p->name);
        p->name = strdup(("user-" + std::to_string(k)).c_str());
        names[p->guid] = p->name;
    }
    Scan later;
    int moved = 0, dropped = 0;
    for (int n = 0; n < 200; ++n) {
        // This drops 5, 25 and so on up to 185: ten disks, all odd and so labelled. None of them
        // has a second path.
        if (n % 20 == 5) {
            ++dropped;
            continue;
        }
        if (n % 10 == 0) {
            ++moved;
            // The moved disks are multiples of ten, so they are even and must be recognised by
            // QSID. Disk 0 goes to 1:0:60:0 and disk 190 wraps round to 0:0:79:0; ids from 60 up
            // are unused by disks that stay.
            add(later, n, (n / 50 + 1) % 4, 60 + n / 10);
            continue;
        }
        add(later, n, n / 50, n % 50);
    }
    for (int n = 1000; n < 1010; ++n) add(later, n, n % 4, 80 + n % 10);
    ASSERT_EQ(20, moved);
    ASSERT_EQ(10, dropped);
    ASSERT_EQ(1, update(t, later, table));
    ASSERT_EQ(200, t.section().devCount);
    int kept = 0;
    for (int k = 0; k < 200; ++k) {
        const PhysicalDev *p = t.dev(k);
        auto it = names.find(p->guid);
        // The ten new disks have no earlier name. The 190 others must be found under their old
        // GUID, which the final count confirms, as a disk with a changed GUID would be skipped
        // here as well.
        if (it == names.end()) continue;
        EXPECT_EQ(it->second, p->name) << p->guid;
        ++kept;
    }
    EXPECT_EQ(190, kept);

    const std::string path = root.sub("/big.conf");
    ASSERT_EQ(0, writeTessel(path.c_str(), t.t));
    // The written file is checked by an outside tool against the schema before it is read back, so
    // an error shared by the writer and the reader would still show.
    EXPECT_EQ(0, qlnxml_test::shell("xmllint --noout --schema " + qlnxml_test::schemaPath(qlnxml::FileKind::Tessel) +
                                    " " + path + " 2>/dev/null"));
    Tessel *back = readTessel(path.c_str());
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(200, back->physicalResource.devSection.devCount);
    freeTessel(back);
}

}  // namespace
