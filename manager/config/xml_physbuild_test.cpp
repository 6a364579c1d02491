// The physical section built from synthetic scans: conversion of one path, paths joined as aliases
// or kept apart by the connection table's alias setting, the capacity fallback, adapters not located,
// devices added to a configuration and marked online, and the load-balance groups.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "qlnlog.h"
#include "qlnxml_segtable.h"
#include "qxutil.h"
#include "scsi_adapter.h"
#include "scsi_records.h"
#include "xml_test_fixture.h"
#include "xml_util.h"

namespace {

using namespace xmlu_test;

// Shows the section as one string, so a test can compare devices, their order and their aliases at
// once: "0:0:0:0 [0:0:0:0 1:0:0:0] | 1:0:4:0" is two devices, the first with two paths.
std::string paths(const TesselPtr &t) {
    std::string s;
    for (int k = 0; k < t.section().devCount; ++k) {
        const PhysicalDev *p = t.dev(k);
        if (!s.empty()) s += " | ";
        s += std::to_string(p->adapter) + ":" + std::to_string(p->channel) + ":" + std::to_string(p->id) + ":" +
             std::to_string(p->lun);
        if (p->aliasCount) s += " [" + aliases(p) + "]";
    }
    return s;
}

using bvnmgr_physbuild = Rooted;

TEST_F(bvnmgr_physbuild, ConversionOfOnePath) {
    Scan scan;
    SCSI_DEV *d = disk(scan, 1, 0, 2, 0, "Q-ident-0000000000000000000000000001");
    d->dataStart = 34;
    d->queueDepth = 16;
    d->lunType = 2;
    // Has to show up as isNew below, as the path's category is neither virtualized nor
    // service-enabled.
    d->scanMark = 1;
    d->lunId1 = strdup("00112233445566778899aabbccddeeff0011");  // longer than the 32 digits kept
    d->lunId2 = strdup("SERIAL-7");
    // Zeroed, as the conversion expects; the null check on controllerData below relies on it.
    PhysicalDev p{};
    ASSERT_EQ(0, cnvt_phy_dev(scan.devs.data(), scan.count(), &p, d));
    EXPECT_STREQ("ARRAYCO:RAID LUN", p.name);
    EXPECT_STREQ("Direct-Access", p.deviceType);
    EXPECT_STREQ(d->qsid, p.guid);  // no label: the identity text
    EXPECT_STREQ(d->qsid, p.qsid);
    ASSERT_NE(nullptr, p.deviceKey);
    // The key is generated separately, so it must differ even though the GUID here is only the
    // identity text.
    EXPECT_STRNE(p.guid, p.deviceKey);
    EXPECT_EQ(2, p.category);
    EXPECT_EQ(1, p.isNew);
    EXPECT_STREQ("*", p.owner);
    EXPECT_STREQ("/dev/sda", p.deviceName);
    EXPECT_EQ(1, p.qsidRelianceEnabled);
    EXPECT_EQ(1, p.qsidUsable);
    EXPECT_EQ(34, p.firstSector);
    // The last of 20000 sectors counted from 0; dataStart moves the first sector to 34 but not the
    // end.
    EXPECT_EQ(19999, p.lastSector);
    EXPECT_EQ(512, p.sectorSize);
    EXPECT_EQ(16, p.queueDepth);
    // The stored type is the translated value, not the raw lunType of 2 set above.
    EXPECT_EQ(3, p.controllerType);
    EXPECT_STREQ("00112233445566778899aabbccddeeff", p.storageId);
    // lunType 2 sends the second identifier here, so controllerData must stay null.
    EXPECT_STREQ("SERIAL-7", p.serialNumber);
    EXPECT_EQ(nullptr, p.controllerData);
    EXPECT_STREQ(d->inquiry, p.inquiry);
    EXPECT_EQ(2, p.adapter * 0 + p.id);
    emptyPhysicalDev(&p);
    free(d->lunId1), free(d->lunId2);
    // The cases below convert the same entry again, and the conversion copies any identifier that
    // is not null, so the freed pointers must be cleared.
    d->lunId1 = d->lunId2 = nullptr;

    struct Case {
        const char *what;
        int category;
        const char *owner, *label, *qsid;
        int wantCategory, wantNew;
        const char *wantGuid;  // null: a fresh one
    } cases[] = {
        {"label, owner *", SCSI_CATEGORY_VIRTUALIZED, "*", "11111111-2222-4333-8444-555555555555", "Q1", 4, 0,
         "11111111-2222-4333-8444-555555555555"},
        {"label, owned", SCSI_CATEGORY_VIRTUALIZED, "srv1", "11111111-2222-4333-8444-555555555555", "", 1, 0,
         "11111111-2222-4333-8444-555555555555"},
        {"service-enabled", SCSI_CATEGORY_SERVICE_ENABLED, "", "", "Q2", 5, 0, "Q2"},
        {"nothing to name it", SCSI_CATEGORY_DIRECT, "", "", "", 2, 1, nullptr},
    };
    // The entry still has scanMark 1 from above, so a wantNew of 0 shows that the category
    // overrides the mark. The two labelled cases differ in owner: "*" turns the category into 4,
    // while "srv1" leaves it at 1.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        d->category = c.category;
        strcpy(d->owner, c.owner);
        strcpy(d->guid, c.label);
        strcpy(d->qsid, c.qsid);
        PhysicalDev q{};
        ASSERT_EQ(0, cnvt_phy_dev(scan.devs.data(), scan.count(), &q, d));
        EXPECT_EQ(c.wantCategory, q.category);
        EXPECT_EQ(c.wantNew, q.isNew);
        if (c.wantGuid)
            EXPECT_STREQ(c.wantGuid, q.guid);
        else
            EXPECT_STRNE(q.deviceKey, q.guid);  // two fresh ones
        EXPECT_STREQ(c.owner, q.owner);
        emptyPhysicalDev(&q);
    }
}

// The segment-table text of a master path, written with the library's own printer.
std::string table(void (*fill)(Xout *)) {
    // Takes a plain function pointer, so the lambdas passed in cannot capture anything. The buffer
    // text is copied into a string and then freed.
    Xout *x = newXout(0);
    fill(x);
    int len = 0;
    char *text = readXoutBufData(x, &len);
    std::string out(text ? text : "", size_t(len));
    free(text);
    deleteXout(x, 0);
    return out;
}

TEST_F(bvnmgr_physbuild, LabelPartsComeFromTheMasterPath) {
    Scan scan;
    SCSI_DEV *master = disk(scan, 0, 0, 0, 0, "Q1");
    SCSI_DEV *path = disk(scan, 1, 0, 0, 0, "Q1");
    std::string segments = table([](Xout *x) {
        // Two entries go into the table: an ordinary segment, and one of type 8 whose numbers 100,
        // 199 and 1 are expected again in the configuration volume.
        DynamicDiskSegment a{}, volume{};
        a.guid = strdup("0000000a-0000-4000-8000-00000000000a"), a.type = 1, a.firstSector = 16384, a.lastSector = 17383;
        volume.guid = strdup("0000000b-0000-4000-8000-00000000000b"), volume.type = 8;
        volume.firstSector = 100, volume.lastSector = 199, volume.isDeleted = 1;
        printDynamicDiskSegmentEx(x, &a, nullptr);
        printDynamicDiskSegmentEx(x, &volume, nullptr);
        emptyDynamicDiskSegment(&a), emptyDynamicDiskSegment(&volume);
    });
    master->ddsList = strdup(segments.c_str());
    master->ddsSize = int(segments.size());
    // An index into the scan, not an adapter number: entry 0 is the master created first. Only
    // that entry has a segment table, so what the path receives must come from there.
    path->master = 0;
    path->category = SCSI_CATEGORY_VIRTUALIZED;
    strcpy(path->owner, "srv1");
    strcpy(path->logicalVolume, "LV-ONE");
    PhysicalDev p{};
    ASSERT_EQ(0, cnvt_phy_dev(scan.devs.data(), scan.count(), &p, path));
    // The type 8 entry is still counted as a segment, although the configuration volume was made
    // from it.
    EXPECT_EQ(2, p.segmentCount);
    ASSERT_NE(nullptr, p.configVolume);
    EXPECT_EQ(100, p.configVolume->volumeWord1);
    EXPECT_EQ(199, p.configVolume->volumeWord2);
    EXPECT_EQ(1, p.configVolume->volumeWord3);
    EXPECT_STREQ("LV-ONE", p.logicalVolume);
    emptyPhysicalDev(&p);

    // The second half gives the same master a stripe set instead and makes the path a stripe
    // member, which leads the conversion into its other branch.
    std::string stripe = table([](Xout *x) {
        StripeSet ss{};
        ss.id1 = 7, ss.id2 = 9, ss.memberCount = 1;
        ss.members = reinterpret_cast<StripeMember **>(allocPtrArray(1));
        ss.members[0] = static_cast<StripeMember *>(calloc(1, sizeof(StripeMember)));
        ss.members[0]->name = strdup("0000000c-0000-4000-8000-00000000000c");
        printStripeSetEx(x, &ss, nullptr);
        emptyStripeSet(&ss);
    });
    free(master->ddsList);
    master->ddsList = strdup(stripe.c_str());
    master->ddsSize = int(stripe.size());
    path->category = SCSI_CATEGORY_STRIPE_MEMBER;
    PhysicalDev q{};
    ASSERT_EQ(0, cnvt_phy_dev(scan.devs.data(), scan.count(), &q, path));
    ASSERT_NE(nullptr, q.stripeSet);
    EXPECT_EQ(7, q.stripeSet->id1);
    ASSERT_EQ(1, q.stripeSet->memberCount);
    EXPECT_STREQ("0000000c-0000-4000-8000-00000000000c", q.stripeSet->members[0]->name);
    // A stripe member takes no segments from the master, so the count stays at the zero it started
    // with.
    EXPECT_EQ(0, q.segmentCount);
    emptyPhysicalDev(&q);
    free(master->ddsList);
    // Cleared after the free, so the scan entry is not left with a dangling pointer.
    master->ddsList = nullptr;
}

TEST_F(bvnmgr_physbuild, TwoPathsOfOneDiskJoinOnlyWithAliasChecking) {
    // The same three paths are built twice and only the adapters' alias setting changes. Q1 is
    // seen through both adapters and Q9 through one, so only the Q1 paths have a partner.
    for (unsigned char check : {1, 0}) {
        SCOPED_TRACE(int(check));
        Scan scan;
        disk(scan, 0, 0, 0, 0, "Q1");
        disk(scan, 1, 0, 0, 0, "Q1");
        disk(scan, 1, 0, 4, 0, "Q9");
        std::vector<SCSIAdapter> table = adapters({0, 1}, check);
        TesselPtr t("");
        ASSERT_EQ(0, _tsl_set_phy_res(t.t, scan.count(), scan.devs.data(), int(table.size()), table.data()));
        // With checking, 1:0:0:0 becomes an alias of 0:0:0:0 and two devices remain; without it,
        // each path is a device of its own and has no alias list.
        EXPECT_EQ(check ? "0:0:0:0 [0:0:0:0 1:0:0:0] | 1:0:4:0" : "0:0:0:0 | 1:0:0:0 | 1:0:4:0", paths(t));
        EXPECT_EQ(1, t->physicalResource.devSection.built);
        ASSERT_EQ(2, t->physicalResource.adapterCount);
        EXPECT_STREQ("host 1", t->physicalResource.adapters[1]->info);
        EXPECT_STREQ("fakehba", t->physicalResource.adapters[1]->module);
        EXPECT_EQ(1, t->physicalResource.adapters[1]->status);
        // Comes from the adapter's table entry, through set_pd_connection_type.
        EXPECT_EQ(2, t.dev(0)->connectionType);
    }
}

TEST_F(bvnmgr_physbuild, MissingCapacityComesFromTheMainPathOrLeavesThePathOut) {
    Scan scan;
    SCSI_DEV *main = disk(scan, 0, 0, 0, 0, "Q1");
    strcpy(main->guid, "11111111-2222-4333-8444-555555555555");
    // The category and owner are given to the main path only, so finding them on the second device
    // shows that they were copied.
    main->category = SCSI_CATEGORY_VIRTUALIZED;
    strcpy(main->owner, "srv1");
    SCSI_DEV *second = disk(scan, 1, 0, 0, 0, "Q1");
    // Fails the capacity check but shares the identity Q1 with the main path, so it can be
    // completed from there.
    second->gotCapacity = 0, second->sectors = 0;
    // No other path has the identity Q7, so nothing can supply a capacity and the path has to be
    // left out.
    SCSI_DEV *lone = disk(scan, 1, 0, 7, 0, "Q7");
    lone->gotCapacity = 0;
    // Alias checking is off, which keeps the completed path as a device of its own where its
    // copied fields can be examined.
    std::vector<SCSIAdapter> table = adapters({0, 1}, 0);
    TesselPtr t("");
    ASSERT_EQ(0, _tsl_set_phy_res(t.t, scan.count(), scan.devs.data(), int(table.size()), table.data()));
    EXPECT_EQ("0:0:0:0 | 1:0:0:0", paths(t));
    // The path's own sector count was 0, which would have given -1; 19999 proves that the main
    // path's 20000 was used.
    EXPECT_EQ(19999, t.dev(1)->lastSector);
    EXPECT_STREQ("11111111-2222-4333-8444-555555555555", t.dev(1)->guid);
    EXPECT_STREQ("srv1", t.dev(1)->owner);
    std::vector<QLNEventRecord> ev = events();
    // Only the path left out raises an event; the one completed from its main path raises none.
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(11650u, ev[0].id);
    EXPECT_EQ((std::vector<std::string>{"1-0-7-0"}), ev[0].params);
    // Index 9 lies beyond the three scan entries, so the call returns 0 without reading one.
    EXPECT_EQ(0, process_failed_get_capacity_device(scan.count(), scan.devs.data(), 9));
}

TEST_F(bvnmgr_physbuild, AdaptersAndTheirAbsence) {
    Scan scan;
    disk(scan, 0, 0, 0, 0, "Q1");
    TesselPtr t("");
    // No adapters is a success that builds nothing, even though the scan holds a disk. The null
    // table is never read, because the count is tested first.
    EXPECT_EQ(0, _tsl_set_phy_res(t.t, scan.count(), scan.devs.data(), 0, nullptr));
    EXPECT_EQ(0, t.section().devCount);
    EXPECT_EQ(0, t->physicalResource.adapterCount);
    // A negative count means that the adapter table could not be read, which is an error, unlike
    // an empty table.
    EXPECT_EQ(-1, _tsl_set_phy_res(t.t, scan.count(), scan.devs.data(), -1, nullptr));

    // Position and number differ on purpose: the second entry is adapter 3 at position 1. The
    // event expected below names the position.
    std::vector<SCSIAdapter> table = adapters({0, 3});
    strcpy(table[1].info, "None");
    ASSERT_EQ(0, _tsl_set_phy_res(t.t, scan.count(), scan.devs.data(), 2, table.data()));
    std::vector<QLNEventRecord> ev = events();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(10241u, ev[0].id);
    EXPECT_EQ("Physical Adapter 1 could not be located in /proc/scsi/.", QLNExpandEventText(ev[0]));
    EXPECT_EQ(-1, tsl_set_phy_res_ex(t.t, nullptr, nullptr));
}

TEST_F(bvnmgr_physbuild, BlockDevicesAddedAndMarkedOnline) {
    char buf[512];
    const std::string dir = XML_BREVAN_SUBDIR("etc", buf, sizeof buf) + std::string("/srv");
    const std::string dyn = dir + "/brevan.dat";
    // Starts without any adapter, so the call has to add adapter 2 before it can mark a path
    // online.
    bvtest_write_file(dyn, "<?xml version=\"1.0\"?>\n<DynamicInfo name=\"srv\"/>\n");
    Scan scan;
    disk(scan, 2, 0, 0, 0, "Q1");
    disk(scan, 2, 0, 1, 0, "Q2");
    // Adapter 2 sits at index 1, the value passed to the calls below.
    std::vector<SCSIAdapter> table = adapters({0, 2});
    TesselPtr t(R"(<PhysicalResource><PhysicalAdapter number="2" info="old"/><PhysicalDevSection>
        <PhysicalDev guid="Q1" qsid="Q1" category="2" adapter="2" channel="0" id="0" lun="0"/></PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    // One of two scan entries is added: 2:0:0:0 is already stored at that address. The adapter is
    // stored too, so it is refreshed but not counted.
    EXPECT_EQ(1, tsl_set_block_device(t.t, scan.count(), scan.devs.data(), 1, 2, table.data(), dyn.c_str()));
    EXPECT_EQ("2:0:0:0 | 2:0:1:0", paths(t));
    // The stored text was "old", so this shows that an existing adapter takes its texts from the
    // table.
    EXPECT_STREQ("host 2", t->physicalResource.adapters[0]->info);
    DynamicInfo *info = readDynamicInfo(dyn.c_str());
    ASSERT_NE(nullptr, info);
    ASSERT_EQ(1, info->physicalResource.adptrCount);
    EXPECT_EQ(1, info->physicalResource.physicalAdapter[0]->status);
    // Only the device added by this call is recorded; the one already stored does not appear in
    // the dynamic configuration.
    ASSERT_EQ(1, info->physicalResource.physicalAdapter[0]->devCount);
    EXPECT_EQ(1, info->physicalResource.physicalAdapter[0]->physicalDev[0]->id);
    EXPECT_EQ(1, info->physicalResource.physicalAdapter[0]->physicalDev[0]->status);
    freeDynamicInfo(info);
    // A second run finds both addresses stored, adds nothing and returns before the dynamic
    // configuration is locked.
    EXPECT_EQ(0, tsl_set_block_device(t.t, scan.count(), scan.devs.data(), 1, 2, table.data(), dyn.c_str()));
    EXPECT_EQ(-1, tsl_set_block_device(nullptr, scan.count(), scan.devs.data(), 1, 2, table.data(), dyn.c_str()));
    // Index 2 with a count of 2 is the first one past the end.
    EXPECT_EQ(-1, tsl_set_block_device(t.t, scan.count(), scan.devs.data(), 2, 2, table.data(), dyn.c_str()));
}

// The refresh that reads the host's adapter table itself: this root has no adapter.
TEST_F(bvnmgr_physbuild, RefreshWithTheHostsAdapterTable) {
    TesselPtr t(R"(<PhysicalResource><PhysicalAdapter number="1"/></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    DynamicInfo dyn{};
    // The stored configuration names adapter 1 while the host table is empty, so the dynamic side
    // gains that adapter with status 2 and one event.
    EXPECT_EQ(2, dtsl_update_phy_res(&dyn, 0, nullptr, t.t));  // added, judged offline
    ASSERT_EQ(1, dyn.physicalResource.adptrCount);
    EXPECT_EQ(2, dyn.physicalResource.physicalAdapter[0]->status);
    std::vector<QLNEventRecord> ev = events();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ("Set Adapter 1 offline, adapter count 0", QLNExpandEventText(ev[0]));
    // The structure lives on the stack, so only its contents are released.
    emptyDITessel(&dyn);
}

// --- Load-balance groups ------------------------------------------------------------------------------

using bvnmgr_loadbalance = Rooted;

// In the first case each group crosses adapters and ports: 1:0 goes with 2:1, then 1:1 with 2:0.
// In the second, one port per kind limits a group to one path, so the active paths get 0 and 1 and
// the passive ones 2 and 3.
TEST_F(bvnmgr_loadbalance, GroupsOverAdaptersAndPorts) {
    struct Case {
        const char *what;
        const char *aliases;  // host:id:passive ...
        const char *groups;   // "host:id=group" per alias, in the sorted order (by group)
    } cases[] = {
        {"two adapters, two ports", "1:0:0 1:1:0 2:0:0 2:1:0", "1:0=0 2:1=0 1:1=1 2:0=1"},
        {"active and passive port", "1:0:0 2:0:0 1:1:1 2:1:1", "1:0=0 2:0=1 1:1=2 2:1=3"},
        {"passive only", "1:1:1 2:1:1", "1:1=0 2:1=1"},
    };
    // The scan table must not be null and its count must be at least 1, but none of its entries is
    // read, so a single null is enough.
    SCSI_DEV *none[1] = {nullptr};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string xml = R"(<PhysicalResource><PhysicalDevSection><PhysicalDev guid="g" category="2" adapter="1" channel="0" id="0" lun="0">)";
        int h, i, p, n = 0;
        // %n stores how many characters were consumed, which moves at to the next triple; the loop
        // stops when three numbers can no longer be read.
        for (const char *at = c.aliases; sscanf(at, "%d:%d:%d%n", &h, &i, &p, &n) == 3; at += n)
            xml += "<DeviceAlias host=\"" + std::to_string(h) + "\" channel=\"0\" id=\"" + std::to_string(i) +
                   "\" lun=\"0\" passive=\"" + std::to_string(p) + "\"/>";
        // The second device has no aliases, so the grouping must pass over it and still return 0.
        xml += R"(</PhysicalDev><PhysicalDev guid="lone" category="2" adapter="1" channel="0" id="9" lun="0"/></PhysicalDevSection></PhysicalResource>)";
        TesselPtr t(xml);
        ASSERT_NE(nullptr, t.t);
        ASSERT_EQ(0, set_multipathing(t.t, 1, none));
        std::string got;
        // Picks the device that has aliases, so the check does not depend on the order in which
        // the two are held.
        const PhysicalDev *d = t.dev(0)->aliasCount ? t.dev(0) : t.dev(1);
        for (int k = 0; k < d->aliasCount; ++k) {
            got += (k ? " " : "") + std::to_string(d->aliases[k]->host) + ":" + std::to_string(d->aliases[k]->id) +
                   "=" + std::to_string(d->aliases[k]->group_num);
        }
        EXPECT_EQ(c.groups, got);
    }
    EXPECT_EQ(-1, set_multipathing(nullptr, 1, none));
    EXPECT_EQ(std::string::npos, trace().find("No grouping"));  // below level 99 only
}

// Covers the default and both settings. The variable is removed at the end because set_phy_res
// reads it too, and a later test in the same process would otherwise build its section with load
// balancing.
TEST_F(bvnmgr_loadbalance, SettingDecides) {
    unsetenv("LOADBALANCE");
    EXPECT_EQ(0, isLoadBalanceEnabled());
    setenv("LOADBALANCE", "1", 1);
    EXPECT_EQ(1, isLoadBalanceEnabled());
    setenv("LOADBALANCE", "0", 1);
    EXPECT_EQ(0, isLoadBalanceEnabled());
    unsetenv("LOADBALANCE");
}

}  // namespace
