// The reconciliation's helpers on small stored and dynamic configurations and synthetic scans built
// in memory: list edits and look-ups, identity, alias discovery and reconciliation, path status, the
// failover state and the section updaters of the dynamic configuration.
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "mgr_trace.h"
#include "qlnlog.h"
#include "qlnxml_fixture.h"
#include "qlnxml_model.h"
#include "qxutil.h"
#include "scsi_adapter.h"
#include "scsi_records.h"
#include "xml_util.h"

#include "xml_test_fixture.h"

namespace {

using namespace xmlu_test;

// --- Record helpers --------------------------------------------------------------------------------

using bvnmgr_helpers = Rooted;

TEST_F(bvnmgr_helpers, DynamicListsStayDenseThroughAdditionsAndRemovals) {
    DynamicInfo dyn{};
    for (int n : {4, 7, 9}) ASSERT_EQ(0, dadd_padapter(&dyn.physicalResource, n));
    EXPECT_EQ(1, dexist_padapter(&dyn.physicalResource, 7));
    EXPECT_EQ(0, dexist_padapter(&dyn.physicalResource, 8));
    EXPECT_EQ(0, dyn.physicalResource.physicalAdapter[0]->status);

    TesselPtr t(R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="g1" category="2" adapter="4" channel="0" id="1" lun="0">
          <DeviceAlias host="4" channel="0" id="1" lun="0"/><DeviceAlias host="7" channel="0" id="3" lun="0"/>
        </PhysicalDev></PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    DIPhysicalAdapter *a7 = dyn.physicalResource.physicalAdapter[1];
    EXPECT_EQ(-1, dadd_padp_pdev(a7, nullptr, nullptr, 1));
    ASSERT_EQ(0, dadd_padp_pdev(a7, t.dev(0), t.dev(0)->aliases[1], 1));
    EXPECT_EQ(1, dexist_padp_pdev(a7, "g1", 7, 0, 3, 0));
    EXPECT_EQ(0, dexist_padp_pdev(a7, "g1", 4, 0, 1, 0));  // the alias's address, not the device's
    EXPECT_EQ(0, dupdate_padp_pdev(a7, t.dev(0), t.dev(0)->aliases[1], 1));
    EXPECT_EQ(1, dupdate_padp_pdev(a7, t.dev(0), t.dev(0)->aliases[1], 2));
    EXPECT_EQ(2, a7->physicalDev[0]->status);
    EXPECT_EQ(-1, dupdate_padp_pdev(a7, t.dev(0), nullptr, 2));

    // Removing the only entry leaves an empty list; removing what is absent changes nothing.
    DIPhysicalDev gone{const_cast<char *>("g1"), 7, 0, 3, 0, 0};
    DIPhysicalDev otherCase{const_cast<char *>("G1"), 7, 0, 3, 0, 0};
    EXPECT_EQ(-1, ddel_padp_pdev(a7, &otherCase));  // GUIDs of entries compare exactly
    EXPECT_EQ(0, ddel_padp_pdev(a7, &gone));
    EXPECT_EQ(0, a7->devCount);
    EXPECT_EQ(-1, ddel_padapter(&dyn.physicalResource, 5));
    EXPECT_EQ(0, ddel_padapter(&dyn.physicalResource, 4));
    ASSERT_EQ(2, dyn.physicalResource.adptrCount);
    EXPECT_EQ(7, dyn.physicalResource.physicalAdapter[0]->number);
    EXPECT_EQ(9, dyn.physicalResource.physicalAdapter[1]->number);
    EXPECT_EQ(nullptr, dyn.physicalResource.physicalAdapter[2]);

    VirtualDev v{};
    v.id = 12;
    DIVirtualDev *made = nullptr;
    ASSERT_EQ(0, dadd_vdev_ex(&dyn.sanResource, &v, &made));
    ASSERT_NE(nullptr, made);
    EXPECT_EQ((std::vector<int>{12, 1, 0, 1, 255}),
              (std::vector<int>{made->id, made->mirrorStatus.state, made->mirrorStatus.swapState,
                                made->mirrorStatus.shutdownState, made->replicationStatus.state}));
    EXPECT_EQ(1, dexist_vdev(&dyn.sanResource, 12));
    EXPECT_EQ(0, ddel_vdev(&dyn.sanResource, &v));
    EXPECT_EQ(-1, ddel_vdev(&dyn.sanResource, &v));
    emptyDITessel(&dyn);
}

TEST_F(bvnmgr_helpers, ClientsMatchByNameWithoutCaseAndCopyAddresses) {
    DISANClientList list{};
    SANClient a{}, b{};
    a.name = const_cast<char *>("Host-A");
    a.ipAddress = const_cast<char *>("10.0.0.1");
    b.name = const_cast<char *>("host-b");  // no address: an empty text
    ASSERT_EQ(0, dadd_client(&list, &a));
    ASSERT_EQ(0, dadd_client(&list, &b));
    EXPECT_STREQ("", list.sanClient[1]->serverIP);
    EXPECT_EQ(1, dexist_client(&list, "HOST-a"));
    SANClient moved = a;
    moved.name = const_cast<char *>("host-a");
    EXPECT_EQ(0, dupdate_client(&list, &moved));
    moved.ipAddress = const_cast<char *>("10.0.0.9");
    EXPECT_EQ(1, dupdate_client(&list, &moved));
    EXPECT_STREQ("10.0.0.9", list.sanClient[0]->serverIP);
    EXPECT_STREQ("Host-A", list.sanClient[0]->name);
    SANClient none{};
    none.name = const_cast<char *>("other");
    EXPECT_EQ(-1, dupdate_client(&list, &none));
    DISANClient key{const_cast<char *>("HOST-B"), nullptr, 0};
    EXPECT_EQ(0, ddel_client(&list, &key));
    EXPECT_EQ(-1, ddel_client(&list, &key));
    EXPECT_EQ(1, list.clientCount);
    emptyDISANClientList(&list);
}

TEST_F(bvnmgr_helpers, ClientListFollowsTheStoredClients) {
    TesselPtr t(R"(<SANClient name="Host-A" id="1" ipAddress="10.0.0.2"/><SANClient name="new" id="2"/>)");
    ASSERT_NE(nullptr, t.t);
    DISANClientList list{};
    SANClient old{}, stale{};
    old.name = const_cast<char *>("HOST-A");  // differs only in case: kept and updated, not replaced
    old.ipAddress = const_cast<char *>("10.0.0.1");
    stale.name = const_cast<char *>("stale");
    ASSERT_EQ(0, dadd_client(&list, &stale));
    ASSERT_EQ(0, dadd_client(&list, &old));
    ASSERT_EQ(0, dadd_client(&list, &stale));  // two stale entries in a row: the second moves into place
    EXPECT_EQ(4, dtsl_update_client_list(&list, t.t));  // one update, one addition, two removals
    ASSERT_EQ(2, list.clientCount);
    EXPECT_STREQ("HOST-A", list.sanClient[0]->name);
    EXPECT_STREQ("10.0.0.2", list.sanClient[0]->serverIP);
    EXPECT_STREQ("new", list.sanClient[1]->name);
    EXPECT_EQ(0, dtsl_update_client_list(&list, t.t));
    emptyDISANClientList(&list);
}

TEST_F(bvnmgr_helpers, HeaderNameTable) {
    struct Case {
        const char *dynamic, *stored;
        int result;
        const char *after;
    } cases[] = {
        {nullptr, nullptr, 1, nullptr}, {"srv", "SRV", 0, "srv"}, {"srv", "other", 1, "other"},
        {nullptr, "srv", 1, "srv"},     {"srv", nullptr, 1, nullptr},
    };
    for (const Case &c : cases) {
        char *name = c.dynamic ? strdup(c.dynamic) : nullptr;
        EXPECT_EQ(c.result, dtsl_update_header(&name, c.stored)) << (c.dynamic ? c.dynamic : "-");
        if (c.after)
            EXPECT_STREQ(c.after, name);
        else
            EXPECT_EQ(nullptr, name);
        free(name);
    }
}

TEST_F(bvnmgr_helpers, RemovingSeveralVirtualDevicesStopsAtTheirNumber) {
    struct Case {
        std::vector<int> list, ids;
        int n, removed;
        std::vector<int> left;
    } cases[] = {
        {{1, 2, 3}, {3, 9, 2}, 3, 2, {1}},     // three ids, two present
        {{1, 2, 3}, {3, 9, 2}, 0, 0, {1, 2, 3}},
        {{2, 2, 5}, {2}, 1, 1, {2, 5}},        // stops after n removals
        {{2, 4, 2}, {2, 2}, 2, 2, {4}},        // the entry moved into a freed place is examined
        {{}, {1}, 1, 0, {}},
    };
    for (const Case &c : cases) {
        DISANResources res{};
        VirtualDev v{};
        for (int id : c.list) {
            v.id = id;
            ASSERT_EQ(0, dadd_vdev_ex(&res, &v, nullptr));
        }
        std::vector<const void *> records;
        for (const int &id : c.ids) records.push_back(&id);
        EXPECT_EQ(c.removed, ddel_vdevs(&res, records.data(), c.n));
        std::vector<int> left;
        for (int k = 0; k < res.virtualDevCount; ++k) left.push_back(res.virtualDev[k]->id);
        EXPECT_EQ(c.left, left);
        emptyDISANResources(&res);
    }
    EXPECT_EQ(0, ddel_vdevs(nullptr, nullptr, 3));
}

TEST_F(bvnmgr_helpers, ScanRangeComponentsAreIndependent) {
    const int open[8] = {1, 0, -1, -1, 1, 0, -1, -1};
    const int box[8] = {0, 0, 2, 0, 3, 0, 5, 0};
    struct Case {
        const int *range;
        int a, c, i, l, in;
    } cases[] = {
        {open, 1, 0, 0, 0, 1},   {open, 1, 0, 511, 77, 1}, {open, 2, 0, 0, 0, 0}, {open, 1, 1, 0, 0, 0},
        {box, 3, 0, 2, 0, 1},    {box, 1, 0, 6, 0, 0},     {box, 2, 0, 1, 0, 0},  // id 1 below 2 even on adapter 2
        {nullptr, 1, 0, 0, 0, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.in, is_device_in_scan_range(c.a, c.c, c.i, c.l, c.range)) << c.a << ":" << c.c << ":" << c.i;
    EXPECT_EQ(1, is_adapter_in_scan_range(1, open));
    EXPECT_EQ(0, is_adapter_in_scan_range(4, box));
}

TEST_F(bvnmgr_helpers, DuplicateAdapterNumbers) {
    SCSIAdapter table[5]{};
    int numbers[] = {0, 1, 5, 2, 2};
    for (int k = 0; k < 5; ++k) table[k].number = numbers[k];
    EXPECT_EQ(-2, get_scsi_adapter_index(table, 5, 2));
    EXPECT_EQ(2, get_scsi_adapter_index(table, 5, 5));
    EXPECT_EQ(-1, get_scsi_adapter_index(table, 5, 7));
    EXPECT_NE(std::string::npos, trace().find("Duplicate Adapter 2 found!"));

    PhysicalAdapter stored[5]{};
    PhysicalAdapter *list[5];
    for (int k = 0; k < 5; ++k) stored[k].number = numbers[k], list[k] = &stored[k];
    PhysicalResource res{};
    res.adapterCount = 5;
    res.adapters = list;
    EXPECT_EQ(3, get_phy_adapter_index(&res, 2));
    EXPECT_EQ(-1, get_phy_adapter_index(&res, 7));
}

TEST_F(bvnmgr_helpers, IdentityTables) {
    struct Guid {
        const char *guid;
        int qsid;
    } guids[] = {{"d3b7a0000001", 1}, {"d3b7ff000001", 0}, {"d3b7f0000001", 1}, {"d3b7f", 0},
                 {"D3B7a0", 0},       {"a3b7a0000001", 0}, {nullptr, 0}};
    for (const Guid &g : guids) {
        PhysicalDev p{};
        p.guid = const_cast<char *>(g.guid);
        EXPECT_EQ(g.qsid, isQSID(&p)) << (g.guid ? g.guid : "null");
    }
    const int types[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {255, 5}, {4, 0}, {-1, 0}};
    for (const auto &t : types) EXPECT_EQ(t[1], getControllerTypeInt(t[0])) << t[0];

    Scan scan;
    SCSI_DEV *d = scan.add(0, 0, 0, 0);
    for (const char *type : {"Direct-Access", "WORM", "CD-ROM", "Optical Device", "Sequential-Access", "Direct"}) {
        strcpy(d->type, type);
        EXPECT_EQ(strcmp(type, "Sequential-Access") && strcmp(type, "Direct") ? 1 : 0, isReadableCapacityDevice(d))
            << type;
    }
}

TEST_F(bvnmgr_helpers, SameDeviceJudgement) {
    TesselPtr t(R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="g-a" qsid="Q1" category="2" controllerType="1" qsidUsable="1" qsidRelianceEnabled="1" adapter="1" channel="0" id="0" lun="0"/>
        <PhysicalDev guid="g-b" qsid="Q1" category="2" controllerType="2" qsidUsable="1" qsidRelianceEnabled="1" adapter="2" channel="0" id="0" lun="0"/>
        <PhysicalDev guid="g-c" qsid="Q1" category="2" controllerType="1" qsidUsable="1" qsidRelianceEnabled="1" adapter="3" channel="0" id="0" lun="0"/>
        <PhysicalDev guid="g-a" qsid="Q2" category="1" controllerType="1" adapter="4" channel="0" id="0" lun="0"/>
        <PhysicalDev guid="g-a" qsid="Q3" category="1" controllerType="1" adapter="5" channel="0" id="0" lun="0"/>
        <PhysicalDev guid="g-d" qsid="Q1" category="2" controllerType="1" adapter="6" channel="0" id="0" lun="0"/>
        </PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    EXPECT_EQ(1, smart_compare_pdev(t.dev(0), t.dev(1)));  // same QSID, other controller type
    EXPECT_NE(std::string::npos, trace().find("have the same QSID: Q1, but different controller type: 1 and 2"));
    EXPECT_EQ(0, smart_compare_pdev(t.dev(0), t.dev(2)));
    EXPECT_EQ(0, smart_compare_pdev(t.dev(3), t.dev(4)));  // two virtualized records: the GUID decides
    EXPECT_EQ(1, smart_compare_pdev(t.dev(0), t.dev(5)));  // the old one does not rely on its QSID
    EXPECT_NE(std::string::npos, trace().find("There is no reliable method of comparing"));
    EXPECT_EQ(-1, smart_compare_pdev(nullptr, t.dev(0)));
    EXPECT_EQ(-1, smart_compare_pdev(t.dev(0), nullptr));
}

TEST_F(bvnmgr_helpers, StoredDeviceLookupsByGuidAndPath) {
    TesselPtr t(R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="g1" category="2" adapter="1" channel="0" id="1" lun="0"/>
        <PhysicalDev guid="g2" category="2" adapter="2" channel="0" id="4" lun="0">
          <DeviceAlias host="2" channel="0" id="4" lun="0"/><DeviceAlias host="3" channel="0" id="4" lun="0" passive="1"/>
        </PhysicalDev></PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    const PhysicalDevSection *s = &t.section();
    EXPECT_EQ(t.dev(1), get_padp_pdev(s, "g1", 3, 0, 4, 0));  // by alias address, whatever the GUID
    EXPECT_EQ(0, exist_padp_pdev(s, "g1", 3, 0, 4, 0));
    EXPECT_EQ(1, exist_padp_pdev(s, "g2", 3, 0, 4, 0));
    EXPECT_EQ(0, exist_padp_pdev(s, "G2", 3, 0, 4, 0));  // exactly that GUID
    EXPECT_EQ(t.dev(0), get_padp_pdev(s, "g1", 1, 0, 1, 0));
    EXPECT_EQ(nullptr, get_padp_pdev(s, "g1", 1, 0, 2, 0));
    EXPECT_EQ(nullptr, get_padp_pdev(nullptr, "g1", 1, 0, 1, 0));
    EXPECT_EQ(t.dev(1)->aliases[1], getDeviceAlias(t.dev(1), 3, 4, 1));
    EXPECT_EQ(nullptr, getDeviceAlias(t.dev(1), 3, 4, 0));
    EXPECT_EQ(nullptr, getDeviceAlias(nullptr, 3, 4, 1));

    // Each device is tested both ways before the next: an earlier device's alias wins over a later
    // device's own path with the GUID.
    TesselPtr order(R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="first" category="2" adapter="1" channel="0" id="1" lun="0">
          <DeviceAlias host="1" channel="0" id="1" lun="0"/><DeviceAlias host="5" channel="0" id="5" lun="0"/>
        </PhysicalDev>
        <PhysicalDev guid="second" category="2" adapter="5" channel="0" id="5" lun="0"/>
        </PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, order.t);
    EXPECT_EQ(order.dev(0), get_padp_pdev(&order.section(), "second", 5, 0, 5, 0));
}

TEST_F(bvnmgr_helpers, CategoriesOfVirtualDevicesAndTheirUseOfDisks) {
    TesselPtr t(R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="p-virt" category="1" adapter="1" channel="0" id="1" lun="0"/>
        <PhysicalDev guid="p-direct" category="2" adapter="1" channel="0" id="2" lun="0"/>
        <PhysicalDev guid="p-free" category="3" adapter="1" channel="0" id="3" lun="0"/>
        </PhysicalDevSection></PhysicalResource>
        <VirtualDevs>
          <VirtualDev id="1" type="1"><LocalDataSet kind="1"><PDevSection guid="p-virt" seqNo="1" isLast="1"/></LocalDataSet></VirtualDev>
          <VirtualDev id="2" type="1"><LocalDataSet kind="1"><PDevSection guid="p-virt" seqNo="1" isLast="1"/></LocalDataSet>
            <LocalDataSet kind="2"><PDevSection guid="P-DIRECT" seqNo="1" isLast="1"/></LocalDataSet></VirtualDev>
          <VirtualDev id="3" type="1"><LocalDataSet kind="1"><PDevSection guid="p-virt" seqNo="1" isLast="1"/></LocalDataSet>
            <LocalDataSet kind="2"/></VirtualDev>
          <VirtualDev id="4" type="21" parent="2"/>
        </VirtualDevs>)",
                R"(configVolumeGuid="p-free")");
    ASSERT_NE(nullptr, t.t);
    struct Case {
        int vid, mirror, primary;
    } cases[] = {{1, -1, 1}, {2, 2, 1}, {3, -2, 1}, {4, -1, 1}, {99, -1, -2}};
    for (const Case &c : cases) {
        EXPECT_EQ(c.mirror, get_mdev_category(c.vid, t.t)) << c.vid;
        EXPECT_EQ(c.primary, get_vdev_category(c.vid, t.t)) << c.vid;
    }
    EXPECT_EQ(1, is_mdev(getVirtualDev(t.t, 2)));
    EXPECT_EQ(0, is_mdev(getVirtualDev(t.t, 1)));
    EXPECT_EQ(1, checkAnyVirtualDevUsingThisPDevEx(t.t, "p-direct"));
    EXPECT_EQ(0, checkAnyVirtualDevUsingThisPDevEx(t.t, "p-free"));
    EXPECT_EQ(-1, checkAnyVirtualDevUsingThisPDevEx(t.t, nullptr));

    EXPECT_EQ(0, tsl_set_conf_vol(t.t));
    EXPECT_EQ(1, t.dev(2)->category);  // the configuration volume's disk: system becomes virtualized
    free(t->configVolumeGuid);
    t->configVolumeGuid = strdup("missing");
    EXPECT_EQ(-1, tsl_set_conf_vol(t.t));
    EXPECT_NE(std::string::npos, trace().find("cannot find configuration volume physical device with guid: missing"));
}

TEST_F(bvnmgr_helpers, BlockAdapterInfoFromTheSystemTree) {
    TesselPtr t(R"(<PhysicalResource><PhysicalAdapter number="3" module="BLKSCSI" info="None"/>
        <PhysicalAdapter number="4" module="blkscsi" info="None"/><PhysicalAdapter number="5" module="blkscsi" info="None"/>
        <PhysicalAdapter number="6" module="other" info="None"/></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    bvtest_write_file(root.sub("/proc/scsi/blkscsi/3"), "block disk 3 v2\nsecond line\n");
    bvtest_write_file(root.sub("/proc/scsi/blkscsi/4"), "");
    bvtest_write_file(root.sub("/proc/scsi/blkscsi/6"), "not asked\n");
    EXPECT_EQ(1, blkscsi_check(t.t));
    PhysicalAdapter **a = t->physicalResource.adapters;
    EXPECT_STREQ("block disk 3 v2", a[0]->info);
    EXPECT_STREQ("None", a[1]->info);  // empty file
    EXPECT_STREQ("None", a[2]->info);  // no file
    EXPECT_STREQ("None", a[3]->info);
    std::string log = trace();
    EXPECT_NE(std::string::npos, log.find("empty blkscsi info"));
    EXPECT_NE(std::string::npos, log.find("cannot open " + root.sub("/proc/scsi/blkscsi/5")));
}

TEST_F(bvnmgr_helpers, PhysicalPruningRemovesWhatTheStoredSideLost) {
    TesselPtr t(R"(<PhysicalResource><PhysicalAdapter number="1"/><PhysicalAdapter number="2"/>
        <PhysicalDevSection>
        <PhysicalDev guid="g1" category="2" adapter="1" channel="0" id="1" lun="0">
          <DeviceAlias host="1" channel="0" id="1" lun="0"/><DeviceAlias host="2" channel="0" id="1" lun="0"/>
        </PhysicalDev></PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    DIPhysicalResource d{};
    for (int n : {1, 2, 3, 3}) ASSERT_EQ(0, dadd_padapter(&d, n));
    PhysicalDev p{};
    p.guid = const_cast<char *>("g1");
    auto put = [&](int adapterIndex, const char *guid, int a, int i) {
        p.guid = const_cast<char *>(guid), p.adapter = a, p.id = i;
        ASSERT_EQ(0, dadd_padp_pdev(d.physicalAdapter[adapterIndex], &p, nullptr, 1));
    };
    put(0, "g1", 1, 1);
    put(0, "gone", 1, 5);
    put(0, "gone", 1, 6);
    put(1, "old-guid", 2, 1);  // found through the alias: GUID replaced, not counted
    EXPECT_EQ(4, dtsl_update_phy_res_deleted(&d, &t->physicalResource));
    ASSERT_EQ(2, d.adptrCount);
    EXPECT_EQ(1, d.physicalAdapter[0]->devCount);
    EXPECT_STREQ("g1", d.physicalAdapter[1]->physicalDev[0]->guid);
    EXPECT_EQ(0, dtsl_update_phy_res_deleted(&d, &t->physicalResource));
    emptyDIPhysicalResource(&d);
}

TEST_F(bvnmgr_helpers, SmallEditsOfTheStoredConfiguration) {
    TesselPtr t(R"(<PhysicalResource><PhysicalAdapter number="4"/><PhysicalAdapter number="1"/>
        <PhysicalDevSection>
        <PhysicalDev guid="a" category="4" isNew="1" adapter="2" channel="0" id="1" lun="0"/>
        <PhysicalDev guid="b" category="2" isNew="1" adapter="1" channel="1" id="0" lun="0"/>
        <PhysicalDev guid="c" category="1" isNew="0" adapter="1" channel="0" id="9" lun="0"/>
        </PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    EXPECT_EQ(1, pdevs_isNew_consistency_check(t.t));  // an unassigned device stays new
    EXPECT_EQ((std::vector<int>{1, 0, 0}), (std::vector<int>{t.dev(0)->isNew, t.dev(1)->isNew, t.dev(2)->isNew}));
    EXPECT_NE(std::string::npos, trace().find("Changed pdev 1:1:0:0, category=\"" +
                                              std::string(categoryString(2)) + "\", isNew to false"));

    physical_dev_sort(&t->physicalResource);
    physical_adapter_sort(&t->physicalResource);
    char text[48];
    std::vector<std::string> order;
    for (int k = 0; k < 3; ++k) order.push_back(format_acsl_str_pdev(t.dev(k), text));
    EXPECT_EQ((std::vector<std::string>{"1:0:9:0", "1:1:0:0", "2:0:1:0"}), order);
    EXPECT_EQ(1, t->physicalResource.adapters[0]->number);
    EXPECT_EQ(nullptr, format_acsl_str_pdev(nullptr, text));

    PhysicalDevSection other{};
    EXPECT_EQ(0, swap_pdev(&t.section(), &other, 0, 0));  // index outside the second section
    EXPECT_EQ(0, swap_pdev(&t.section(), nullptr, 0, 0));
    EXPECT_EQ(1, swap_pdev(&t.section(), &t.section(), 0, 2));
    EXPECT_STREQ("a", t.dev(0)->guid);

    const int ids[] = {3, 5};
    EXPECT_EQ(0, isNewID(5, ids, 2));
    EXPECT_EQ(1, isNewID(4, ids, 2));
    EXPECT_EQ(1, isNewID(5, ids, 0));

    EXPECT_EQ(0, tsl_set_san_res(t.t));
    EXPECT_EQ((std::vector<int>{1, 1, 1, 1}),
              (std::vector<int>{t->sanResources.sectionWord1, t->sanResources.sectionWord2,
                                t->sanResources.sectionWord3, t->sanResources.sectionWord4}));
    DynamicInfo dyn{};
    dyn.failoverState = 4;
    EXPECT_EQ(0, dtsl_set_header(&dyn, t.t));
    EXPECT_EQ(0, dyn.failoverState);
    EXPECT_STREQ("srv", dyn.name);
    emptyDITessel(&dyn);

    Scan scan;
    scan.add(1, 0, 0, 0);
    scan.add(1, 0, 0, 0);
    EXPECT_EQ(0, locate_SCSI_DEV_by_ACSL(scan.count(), scan.data(), 1, 0, 0, 0));
    EXPECT_EQ(-1, locate_SCSI_DEV_by_ACSL(scan.count(), scan.data(), 1, 0, 1, 0));
    EXPECT_EQ(nullptr, clone_master_DDS_list(scan.data(), scan.count(), 0));  // no segment table
    EXPECT_EQ(nullptr, clone_master_DDS_list(scan.data(), scan.count(), 2));
    EXPECT_EQ(nullptr, clone_master_DDS_list(scan.data(), scan.count(), -1));
}

// --- Alias discovery and reconciliation --------------------------------------------------------------

using bvnmgr_alias = Rooted;

// A direct disk known at 1:0:0:0, QSID Q1, controller type 1 (raw 0).
const char kDirectDisk[] = R"(<PhysicalResource><PhysicalDevSection>
    <PhysicalDev guid="d3b7a0000000000000000000000000000001" qsid="Q1" category="2" controllerType="1" qsidUsable="1"
      qsidRelianceEnabled="1" adapter="1" channel="0" id="0" lun="0" deviceType="Direct-Access"/>
    </PhysicalDevSection></PhysicalResource>)";

TEST_F(bvnmgr_alias, FirstAliasPutsTheOwnPathFirst) {
    TesselPtr t(kDirectDisk);
    ASSERT_NE(nullptr, t.t);
    Scan scan;
    scan.add(1, 0, 0, 0, "Q1")->active = 0;
    SCSI_DEV *second = scan.add(2, 0, 0, 0, "Q1");
    EXPECT_EQ(0, check_scsi_alias(scan.devs[0], &t->physicalResource, scan.count(), scan.data()));  // its own path
    EXPECT_EQ(0, t.dev(0)->aliasCount);
    EXPECT_EQ(1, check_scsi_alias(second, &t->physicalResource, scan.count(), scan.data()));
    EXPECT_EQ("1:0:0:0 2:0:0:0", aliases(t.dev(0)));
    EXPECT_EQ(1, t.dev(0)->aliases[0]->passive);  // the scan saw the own path inactive
    EXPECT_EQ(0, t.dev(0)->aliases[1]->passive);
    EXPECT_EQ(-1, t.dev(0)->aliases[1]->group_num);
    EXPECT_EQ(1, check_scsi_alias(second, &t->physicalResource, scan.count(), scan.data()));  // no second copy
    EXPECT_EQ(2, t.dev(0)->aliasCount);
    second->supported = 0;
    EXPECT_EQ(0, check_scsi_alias(second, &t->physicalResource, scan.count(), scan.data()));
}

TEST_F(bvnmgr_alias, PathsThatAreNotTheSameDisk) {
    struct Case {
        const char *what;
        void (*change)(SCSI_DEV *);
        const char *traced;
    } cases[] = {
        {"controller type", [](SCSI_DEV *d) { d->lunType = 1; }, "but different controller type: 2 and 1"},
        {"category", [](SCSI_DEV *d) { d->category = SCSI_CATEGORY_SYSTEM; }, "but different category: 3 and 2"},
        {"QSID not unique", [](SCSI_DEV *d) { d->isUNQSID = 1; }, nullptr},
        {"other QSID", [](SCSI_DEV *d) { strcpy(d->qsid, "Q2"); }, nullptr},
    };
    for (const Case &c : cases) {
        TesselPtr t(kDirectDisk);
        ASSERT_NE(nullptr, t.t);
        Scan scan;
        scan.add(1, 0, 0, 0, "Q1");
        c.change(scan.add(2, 0, 0, 0, "Q1"));
        EXPECT_EQ(0, check_scsi_alias(scan.devs[1], &t->physicalResource, scan.count(), scan.data())) << c.what;
        EXPECT_EQ(0, t.dev(0)->aliasCount) << c.what;
        if (c.traced) {
            EXPECT_NE(std::string::npos, trace().find(c.traced)) << c.what;
            EXPECT_NE(std::string::npos, trace().find("xml_util.cpp")) << "the helpers' source unit";
        }
    }
}

TEST_F(bvnmgr_alias, VirtualizedPathsAreJudgedOnLabelAndGeometry) {
    const char conf[] = R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="label-1" qsid="Q1" category="1" controllerType="1" qsidUsable="1" qsidRelianceEnabled="1"
          adapter="1" channel="0" id="0" lun="0" firstSector="0" lastSector="19999"
          inquiry="0000000000000000ARRAYCO RAID LUN        0001"/>
        </PhysicalDevSection></PhysicalResource>)";
    struct Case {
        const char *what;
        void (*change)(SCSI_DEV *);
        int owner;
    } cases[] = {
        {"same", [](SCSI_DEV *) {}, 1},
        {"other label", [](SCSI_DEV *d) { strcpy(d->guid, "label-2"); }, 0},
        {"other size", [](SCSI_DEV *d) { d->lastSector = 9; }, 0},
        {"other model", [](SCSI_DEV *d) { memcpy(d->inquiry + 24, "OTHER LUN", 9); }, 0},
        {"short inquiry", [](SCSI_DEV *d) { d->inquiry[30] = '\0'; }, 0},
        {"other QSID, same label", [](SCSI_DEV *d) { strcpy(d->qsid, "Q9"); }, 1},
    };
    for (const Case &c : cases) {
        TesselPtr t(conf);
        ASSERT_NE(nullptr, t.t);
        Scan scan;
        SCSI_DEV *d = scan.add(2, 0, 0, 0, "Q1", SCSI_CATEGORY_VIRTUALIZED);
        strcpy(d->guid, "label-1");
        c.change(d);
        EXPECT_EQ(c.owner, check_scsi_alias(d, &t->physicalResource, scan.count(), scan.data())) << c.what;
    }
}

TEST_F(bvnmgr_alias, ReconciliationRemovesLostAndForeignPaths) {
    TesselPtr t(R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="d3b7a0000000000000000000000000000001" qsid="Q1" category="2" qsidRelianceEnabled="1" adapter="1" channel="0" id="0" lun="0">
          <DeviceAlias host="1" channel="0" id="0" lun="0"/><DeviceAlias host="2" channel="0" id="0" lun="0"/>
          <DeviceAlias host="3" channel="0" id="0" lun="0"/><DeviceAlias host="4" channel="0" id="0" lun="0"/>
        </PhysicalDev>
        <PhysicalDev guid="label-1" category="1" adapter="5" channel="0" id="0" lun="0" lastSector="19999"
          inquiry="0000000000000000ARRAYCO RAID LUN        0001">
          <DeviceAlias host="5" channel="0" id="0" lun="0"/><DeviceAlias host="6" channel="0" id="0" lun="0"/>
        </PhysicalDev>
        <PhysicalDev guid="plain" category="2" adapter="7" channel="0" id="1" lun="0">
          <DeviceAlias host="7" channel="0" id="1" lun="0"/><DeviceAlias host="8" channel="0" id="1" lun="0"/>
        </PhysicalDev>
        <PhysicalDev guid="plain" category="2" adapter="8" channel="0" id="1" lun="0">
          <DeviceAlias host="8" channel="0" id="1" lun="0"/><DeviceAlias host="7" channel="0" id="1" lun="0"/>
        </PhysicalDev>
        <PhysicalDev guid="single" category="2" adapter="9" channel="0" id="0" lun="0">
          <DeviceAlias host="9" channel="0" id="0" lun="0"/>
        </PhysicalDev>
        </PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    Scan scan;
    scan.add(1, 0, 0, 0, "d3b7a0000000000000000000000000000001");
    scan.add(3, 0, 0, 0, "Q-other");                                             // another disk's QSID
    scan.add(4, 0, 0, 0, "d3b7a0000000000000000000000000000001", SCSI_CATEGORY_SYSTEM);  // another category
    strcpy(scan.add(5, 0, 0, 0, "", SCSI_CATEGORY_VIRTUALIZED)->guid, "label-1");
    strcpy(scan.add(6, 0, 0, 0, "", SCSI_CATEGORY_VIRTUALIZED)->guid, "label-2");
    for (int a : {7, 8, 9}) scan.add(a, 0, 1, 0);
    reconcile_scsi_alias(&t->physicalResource, scan.count(), scan.data());

    EXPECT_EQ(0, t.dev(0)->aliasCount);  // only its own path left: the list is emptied
    EXPECT_EQ(0, t.dev(1)->aliasCount);
    EXPECT_EQ(0, t.dev(2)->aliasCount);  // not virtualized, not QSID-derived: no multipath device
    EXPECT_EQ(0, t.dev(3)->aliasCount);  // and its twin loses the reciprocal entry
    EXPECT_EQ(0, t.dev(4)->aliasCount);  // a one-alias list

    std::vector<std::string> got;
    for (const QLNEventRecord &e : events()) {
        EXPECT_EQ("libbvnmgr", e.source);
        EXPECT_EQ('I', e.type);
        EXPECT_EQ(2, e.category);
        ASSERT_EQ(2u, e.params.size());
        got.push_back(std::to_string(e.id) + " " + e.params[0] + " " + e.params[1] + " " + QLNExpandEventText(e));
    }
    EXPECT_EQ((std::vector<std::string>{
                  "10249 2:0:0:0 1:0:0:0 Remove missing scsi alias",
                  "10251 3:0:0:0 1:0:0:0 Remove scsi alias 3:0:0:0 from 1:0:0:0 because their GUIDs are different.",
                  "10250 4:0:0:0 1:0:0:0 Remove scsi alias 4:0:0:0 from 1:0:0:0 because their categories are different.",
                  "10251 6:0:0:0 5:0:0:0 Remove scsi alias 6:0:0:0 from 5:0:0:0 because their GUIDs are different.",
              }),
              got);
}

TEST_F(bvnmgr_alias, RangedReconciliationJudgesOnlyThePathsInRange) {
    TesselPtr t(R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="label-1" category="1" adapter="1" channel="0" id="0" lun="0" lastSector="19999"
          inquiry="0000000000000000ARRAYCO RAID LUN        0001">
          <DeviceAlias host="1" channel="0" id="0" lun="0"/><DeviceAlias host="1" channel="0" id="1" lun="0"/>
          <DeviceAlias host="2" channel="0" id="0" lun="0"/>
        </PhysicalDev></PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    auto *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
    const int range[8] = {1, 0, -1, -1, 1, 0, -1, -1};
    memcpy(list->range, range, sizeof range);
    Scan scan;
    strcpy(scan.add(1, 0, 0, 0, "", SCSI_CATEGORY_VIRTUALIZED)->guid, "label-1");
    list->devs[0] = scan.devs[0];
    list->count = 1;
    reconcile_scsi_alias_ex(&t->physicalResource, list);
    EXPECT_EQ("1:0:0:0 2:0:0:0", aliases(t.dev(0)));  // 1:0:1:0 lost; 2:0:0:0 outside the range stays
    free(list);
}

TEST_F(bvnmgr_alias, GroupNumbersAndOrder) {
    TesselPtr t(R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="g1" category="1" adapter="1" channel="0" id="0" lun="0">
          <DeviceAlias host="1" channel="0" id="0" lun="0" group_num="1"/><DeviceAlias host="2" channel="0" id="0" lun="0"/>
          <DeviceAlias host="3" channel="0" id="0" lun="0" group_num="0"/><DeviceAlias host="4" channel="0" id="0" lun="0"/>
        </PhysicalDev></PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    PhysicalDev *p = t.dev(0);
    EXPECT_EQ(2, set_nongrouped_aliases(p));
    std::vector<int> groups;
    for (int k = 0; k < p->aliasCount; ++k) groups.push_back(p->aliases[k]->group_num);
    EXPECT_EQ((std::vector<int>{1, 2, 0, 3}), groups);
    EXPECT_EQ(0, set_nongrouped_aliases(p));

    qsort(p->aliases, size_t(p->aliasCount), sizeof(DeviceAlias *), cmp_aliases_for_sort);
    EXPECT_EQ("3:0:0:0 1:0:0:0 2:0:0:0 4:0:0:0", aliases(p));
    update_all_scsiAddress(t.t);
    EXPECT_EQ(3, p->adapter);
}

TEST_F(bvnmgr_alias, AliasOrderFromAReference) {
    const char body[] = R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="G1" category="1" adapter="1" channel="0" id="0" lun="0">
          <DeviceAlias host="1" channel="0" id="0" lun="0"/><DeviceAlias host="2" channel="0" id="0" lun="0"/>
        </PhysicalDev>
        <PhysicalDev guid="G2" category="1" adapter="3" channel="0" id="0" lun="0">
          <DeviceAlias host="3" channel="0" id="0" lun="0"/><DeviceAlias host="4" channel="0" id="0" lun="0"/>
        </PhysicalDev>
        <PhysicalDev guid="G3" category="1" adapter="5" channel="0" id="0" lun="0">
          <DeviceAlias host="5" channel="0" id="0" lun="0"/><DeviceAlias host="6" channel="0" id="0" lun="0"/>
        </PhysicalDev></PhysicalDevSection></PhysicalResource>)";
    TesselPtr ref(R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="g1" category="1" adapter="2" channel="0" id="0" lun="0">
          <DeviceAlias host="2" channel="0" id="0" lun="0"/><DeviceAlias host="1" channel="0" id="0" lun="0"/>
        </PhysicalDev>
        <PhysicalDev guid="g2" category="1" adapter="4" channel="0" id="0" lun="0">
          <DeviceAlias host="4" channel="0" id="0" lun="0"/><DeviceAlias host="9" channel="0" id="0" lun="0"/>
        </PhysicalDev>
        <PhysicalDev guid="g3" category="1" adapter="6" channel="0" id="0" lun="0">
          <DeviceAlias host="6" channel="0" id="0" lun="0"/><DeviceAlias host="5" channel="0" id="0" lun="0"/>
          <DeviceAlias host="7" channel="0" id="0" lun="0"/>
        </PhysicalDev></PhysicalDevSection></PhysicalResource>)");
    TesselPtr t(body);
    ASSERT_NE(nullptr, ref.t);
    ASSERT_NE(nullptr, t.t);
    EXPECT_EQ(1, resolve_alias_order_all(&ref.section(), &t.section()));
    EXPECT_EQ("2:0:0:0 1:0:0:0", aliases(t.dev(0)));
    EXPECT_EQ(2, t.dev(0)->adapter);
    EXPECT_EQ("3:0:0:0 4:0:0:0", aliases(t.dev(1)));  // one alias unknown to the reference
    EXPECT_EQ("5:0:0:0 6:0:0:0", aliases(t.dev(2)));  // another alias count
    EXPECT_EQ(0, resolve_alias_order_all(&ref.section(), &t.section()));
}

TEST_F(bvnmgr_alias, MainPathOfANondetectableVendorMovesToTheFront) {
    TesselPtr t(R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="g1" category="2" adapter="1" channel="0" id="0" lun="0" inquiry="0000000000000000VTX     ARRAY           0001">
          <DeviceAlias host="1" channel="0" id="0" lun="0"/><DeviceAlias host="2" channel="0" id="0" lun="0"/>
          <DeviceAlias host="3" channel="0" id="0" lun="0"/>
        </PhysicalDev>
        <PhysicalDev guid="g2" category="2" adapter="4" channel="0" id="0" lun="0" inquiry="0000000000000000ARRAYCO RAID LUN        0001">
          <DeviceAlias host="4" channel="0" id="0" lun="0"/><DeviceAlias host="5" channel="0" id="0" lun="0"/>
        </PhysicalDev></PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    Scan scan;
    for (int a = 1; a <= 5; ++a) scan.add(a, 0, 0, 0)->gotCapacity = a == 3 || a == 5;
    EXPECT_EQ(0, set_main_path_scsi_alias(t.t, scan.count(), scan.data()));
    EXPECT_EQ("3:0:0:0 1:0:0:0 2:0:0:0", aliases(t.dev(0)));
    EXPECT_EQ("4:0:0:0 5:0:0:0", aliases(t.dev(1)));
    EXPECT_EQ(-1, set_main_path_scsi_alias(nullptr, 0, nullptr));
}

TEST_F(bvnmgr_alias, TransferReportsPathsTheRescanLost) {
    TesselPtr t(R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="old" category="2" qsidRelianceEnabled="1" adapter="1" channel="0" id="0" lun="0">
          <DeviceAlias host="1" channel="0" id="0" lun="0" group_num="1"/><DeviceAlias host="2" channel="0" id="0" lun="0" group_num="0"/>
        </PhysicalDev>
        <PhysicalDev guid="new" category="2" qsidRelianceEnabled="1" adapter="1" channel="0" id="0" lun="0">
          <DeviceAlias host="1" channel="0" id="0" lun="0"/><DeviceAlias host="3" channel="0" id="0" lun="0" group_num="0"/>
        </PhysicalDev></PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, t.t);
    PhysicalDev *oldDev = t.dev(0), *newDev = t.dev(1);
    EXPECT_EQ(1, transfer_scsi_alias_list(t.t, newDev, oldDev));
    EXPECT_EQ("1:0:0:0 2:0:0:0 3:0:0:0", aliases(oldDev));
    EXPECT_EQ(2, oldDev->aliases[2]->group_num);  // raised past the initial groups
    EXPECT_EQ("1:0:0:0", aliases(newDev));
    std::vector<QLNEventRecord> ev = events();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(10240u, ev[0].id);
    EXPECT_EQ("Missing SCSI Alias", ev[0].text);
    EXPECT_EQ((std::vector<std::string>{"2,0,0,0 of Physical Device 1,0,0,0 may no longer be valid."}), ev[0].params);
    EXPECT_EQ(-1, transfer_scsi_alias_list(t.t, nullptr, oldDev));
}

TEST_F(bvnmgr_alias, AliasCheckSettingOfAnAdapter) {
    SCSIAdapter table[3]{};
    table[0].number = 0, table[0].checkAlias = 0;
    table[1].number = 1, table[1].checkAlias = 1;
    table[2].number = 1;
    EXPECT_EQ(0, is_pd_connection_check_alias(0, 3, table));
    EXPECT_EQ(1, is_pd_connection_check_alias(1, 3, table));  // listed twice in a row
    EXPECT_EQ(1, is_pd_connection_check_alias(5, 3, table));
    EXPECT_EQ(1, is_pd_connection_check_alias(0, 0, table));
    EXPECT_EQ(1, is_pd_connection_check_alias(0, 3, nullptr));
}

// --- Path status -----------------------------------------------------------------------------------

using bvnmgr_status = Rooted;

TEST_F(bvnmgr_status, OfflineReasonsAndTheirEvents) {
    const char virt[] = "category=\"1\" guid=\"label-1\"";
    const char direct[] = "category=\"2\" guid=\"plain\"";
    struct Case {
        const char *what, *attrs;
        void (*scan)(Scan &);
        int status;
        unsigned long event;
        const char *text;
        int params;
    } cases[] = {
        {"online", direct, [](Scan &s) { s.add(1, 0, 0, 0); }, 1, 0, nullptr, 0},
        {"missing", direct, [](Scan &) {}, 2, 10213,
         "Marked Physical Device [1:0:0:0] OFFLINE because it did not respond correctly to inquiry, [GUID: plain].", 2},
        {"no capacity read", direct, [](Scan &s) { s.add(1, 0, 0, 0)->gotCapacity = 0; }, 2, 10213, nullptr, 2},
        {"capacity changed", direct, [](Scan &s) { s.add(1, 0, 0, 0)->lastSector = 5; }, 2, 10215,
         "Marked Physical Device [1:0:0:0] OFFLINE because its storage capacity has changed, [GUID: plain].", 2},
        {"path offline", direct, [](Scan &s) { s.add(1, 0, 0, 0)->status = 0; }, 2, 10212,
         "Marked Physical Device [1:0:0:0] OFFLINE because scsi status indicate OFFLINE, [GUID: plain]", 2},
        {"other type only", direct, [](Scan &s) { strcpy(s.add(1, 0, 0, 0)->type, "CD-ROM"); }, 2, 10212, nullptr, 2},
        {"second of two decides", direct,
         [](Scan &s) {
             strcpy(s.add(1, 0, 0, 0)->type, "Sequential-Access");
             s.add(1, 0, 0, 0);
         },
         1, 0, nullptr, 0},
        {"label differs", virt, [](Scan &s) { strcpy(s.add(1, 0, 0, 0)->guid, "label-2"); }, 2, 10210,
         "Marked Physical Device [1:0:0:0] OFFLINE because its GUID: label-1 does not match scsi GUID: label-2.", 3},
        {"empty label not judged", virt, [](Scan &s) { s.add(1, 0, 0, 0)->lastSector = 5; }, 1, 0, nullptr, 0},
        {"service-enabled offline", "category=\"5\" guid=\"se\" qsid=\"Q1\" qsidRelianceEnabled=\"1\"",
         [](Scan &s) {
             SCSI_DEV *d = s.add(1, 0, 0, 0, "Q1", SCSI_CATEGORY_VIRTUALIZED);
             d->status = 0;
         },
         2, 10212, "Marked Physical Device [1:0:0:0] OFFLINE because scsi status indicate OFFLINE, [GUID: se].", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TesselPtr t(std::string("<PhysicalResource><PhysicalDevSection><PhysicalDev ") + c.attrs +
                    " deviceType=\"Direct-Access\" adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\" lastSector=\"19999\"/>"
                    "</PhysicalDevSection></PhysicalResource>");
        ASSERT_NE(nullptr, t.t);
        Scan scan;
        c.scan(scan);
        unlink(QLNEventLogPath().c_str());
        EXPECT_EQ(c.status, get_scsi_status(t.dev(0), scan.count(), scan.data(), 0));
        EXPECT_TRUE(events().empty());  // silent without the report flag
        EXPECT_EQ(c.status, get_scsi_status(t.dev(0), scan.count(), scan.data(), 1));
        std::vector<QLNEventRecord> ev = events();
        if (c.event == 0) {
            EXPECT_TRUE(ev.empty());
            continue;
        }
        ASSERT_EQ(1u, ev.size());
        EXPECT_EQ(c.event, ev[0].id);
        EXPECT_EQ('E', ev[0].type);
        EXPECT_EQ("libbvnmgr", ev[0].source);
        EXPECT_EQ(2, ev[0].category);
        ASSERT_EQ(size_t(c.params), ev[0].params.size());
        EXPECT_EQ("1:0:0:0", ev[0].params[0]);
        if (c.text) {
            EXPECT_EQ(c.text, QLNExpandEventText(ev[0]));
        }
    }
    EXPECT_EQ(2, get_scsi_status(nullptr, 0, nullptr, 1));
}

// --- Failover state and the section updaters ---------------------------------------------------------

using bvnmgr_dxml = DxmlFiles;

TEST_F(bvnmgr_dxml, FailoverStateIsWrittenOnlyWhenItChanges) {
    putDynamic("");
    EXPECT_EQ(1, dupdate_fo_stateEx(5, dir.c_str()));
    EXPECT_EQ(5, dxml_get_fo_state(dyn.c_str()));
    EXPECT_TRUE(schemaValid());
    struct stat before {}, after{};
    ASSERT_EQ(0, stat(dyn.c_str(), &before));
    EXPECT_EQ(0, dupdate_fo_stateEx(5, dir.c_str()));
    ASSERT_EQ(0, stat(dyn.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
    EXPECT_TRUE(lockFree());
    EXPECT_EQ(-1, dxml_get_fo_state((dir + "/missing.dat").c_str()));
}

TEST_F(bvnmgr_dxml, FailoverDirectoryOutsideTheConfigurationsIsRefused) {
    putDynamic("");
    char etc[512];
    XML_BREVAN_SUBDIR("etc", etc, sizeof etc);
    std::string e = etc;
    bvtest_write_file(root.sub("/tmp/x/brevan.dat"), bvtest_read_file(dyn));
    for (const std::string &bad : {root.sub("/tmp/x"), e + "/srv/../../../tmp/x", e, e + "/", e + "x/srv",
                                   e + "/srv/.."}) {
        EXPECT_EQ(-1, dupdate_fo_stateEx(3, bad.c_str())) << bad;
    }
    EXPECT_EQ(-1, dupdate_fo_stateEx(3, nullptr));
    EXPECT_EQ(0, dxml_get_fo_state(root.sub("/tmp/x/brevan.dat").c_str()));
    std::filesystem::create_directories(e + "/absent");
    EXPECT_EQ(-1, dupdate_fo_stateEx(3, (e + "/absent").c_str()));  // no file there
    EXPECT_NE(std::string::npos, trace().find("cannot parse dynamic configuration " + e + "/absent/brevan.dat"));
}

TEST_F(bvnmgr_dxml, FailoverPeerName) {
    struct Case {
        const char *body;
        int result;
        const char *name;
    } cases[] = {
        {R"(<FailoverPrimary name="one" enabled="1"/><FailoverSecondary name="two"/>)", 1, "one"},
        {R"(<FailoverPrimary name="one" enabled="0"/><FailoverSecondary name="two"/>)", 1, "two"},
        {R"(<FailoverPrimary enabled="1"/><FailoverSecondary name="two"/>)", 1, "two"},
        {R"(<FailoverPrimary name="one" enabled="0"/>)", 0, ""},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        putConf(c.body);
        char out[FO_PEER_NAME_ROOM] = "";
        EXPECT_EQ(c.result, xml_get_fo_peer_name(conf.c_str(), out)) << c.body;
        EXPECT_STREQ(c.name, out) << c.body;
    }
    char out[FO_PEER_NAME_ROOM] = "";
    putConf("<FailoverSecondary name=\"" + std::string(FO_PEER_NAME_ROOM - 1, 'n') + "\"/>");
    EXPECT_EQ(1, xml_get_fo_peer_name(conf.c_str(), out));
    EXPECT_EQ(size_t(FO_PEER_NAME_ROOM - 1), strlen(out));
    putConf("<FailoverSecondary name=\"" + std::string(FO_PEER_NAME_ROOM, 'n') + "\"/>");
    out[0] = '\0';
    EXPECT_EQ(-1, xml_get_fo_peer_name(conf.c_str(), out));  // not cut
    EXPECT_STREQ("", out);
    EXPECT_EQ(-1, xml_get_fo_peer_name((dir + "/none.conf").c_str(), out));
}

TEST_F(bvnmgr_dxml, ClientListUpdaterWritesOnlyChanges) {
    putConf(R"(<SANClient name="Host-A" id="1" ipAddress="10.0.0.1"/>)");
    putDynamic(R"(<SANClientList><SANClient name="host-a" serverIP="10.0.0.1"/></SANClientList>)");
    struct stat before {}, after{};
    ASSERT_EQ(0, stat(dyn.c_str(), &before));
    EXPECT_EQ(0, dxml_update_client_list(conf.c_str(), dyn.c_str()));
    ASSERT_EQ(0, stat(dyn.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);

    putConf(R"(<SANClient name="Host-A" id="1" ipAddress="10.0.0.7"/><SANClient name="b" id="2"/>)");
    EXPECT_EQ(2, dxml_update_client_list(conf.c_str(), dyn.c_str()));
    EXPECT_TRUE(schemaValid());
    DynamicInfo *info = readDynamicInfo(dyn.c_str());
    ASSERT_NE(nullptr, info);
    ASSERT_EQ(2, info->sanClientList.clientCount);
    EXPECT_STREQ("10.0.0.7", info->sanClientList.sanClient[0]->serverIP);
    freeDynamicInfo(info);
    EXPECT_TRUE(lockFree());
}

TEST_F(bvnmgr_dxml, HeaderUpdaterCopiesTheServerName) {
    putConf("");
    putDynamic("");
    EXPECT_EQ(0, dxml_update_san_res(conf.c_str(), dyn.c_str()));
    bvtest_write_file(dyn, "<?xml version=\"1.0\"?>\n<DynamicInfo name=\"old\"/>\n");
    EXPECT_EQ(1, dxml_update_san_res(conf.c_str(), dyn.c_str()));
    DynamicInfo *info = readDynamicInfo(dyn.c_str());
    ASSERT_NE(nullptr, info);
    EXPECT_STREQ("srv", info->name);
    freeDynamicInfo(info);
}

TEST_F(bvnmgr_dxml, UnreadableFilesAnswerTheirCodesAndFreeTheLock) {
    putDynamic("");
    EXPECT_EQ(int(0x80020401), dxml_update_phy_res(conf.c_str(), dyn.c_str()));
    putConf("");
    bvtest_write_file(dyn, "<DynamicInfo");
    for (auto fn : {dxml_update_phy_res, dxml_update_client_list, dxml_update_san_res})
        EXPECT_EQ(int(0x80020402), fn(conf.c_str(), dyn.c_str()));
    EXPECT_TRUE(lockFree());
    std::vector<QLNEventRecord> ev = events();
    ASSERT_EQ(4u, ev.size());
    EXPECT_EQ(10204u, ev[0].id);
    EXPECT_EQ("cannot parse configuration", ev[0].text);
    EXPECT_EQ((std::vector<std::string>{conf}), ev[0].params);
    EXPECT_EQ("cannot parse dynamic configuration", ev[1].text);
    EXPECT_EQ((std::vector<std::string>{dyn}), ev[1].params);
    EXPECT_EQ('E', ev[1].type);
}

// The stored side lost adapter 3 and the path 1:0:0:5; a replaced GUID alone is not written.
const char kPhysConf[] = R"(<PhysicalResource><PhysicalAdapter number="1"/><PhysicalDevSection>
    <PhysicalDev guid="g1" category="2" adapter="1" channel="0" id="0" lun="0"/></PhysicalDevSection></PhysicalResource>)";
const char kPhysDyn[] = R"(<PhysicalResource><PhysicalAdapter number="1" status="1">
    <PhysicalDev guid="g1" adapter="1" channel="0" id="0" lun="0" status="1"/>
    <PhysicalDev guid="g9" adapter="1" channel="0" id="0" lun="5" status="2"/></PhysicalAdapter>
    <PhysicalAdapter number="3" status="1"/></PhysicalResource>)";

TEST_F(bvnmgr_dxml, PhysicalUpdaterPrunes) {
    putConf(kPhysConf);
    putDynamic(kPhysDyn);
    EXPECT_EQ(2, dxml_update_phy_res(conf.c_str(), dyn.c_str()));
    EXPECT_TRUE(schemaValid());
    DynamicInfo *info = readDynamicInfo(dyn.c_str());
    ASSERT_NE(nullptr, info);
    ASSERT_EQ(1, info->physicalResource.adptrCount);
    EXPECT_EQ(1, info->physicalResource.physicalAdapter[0]->devCount);
    freeDynamicInfo(info);
    EXPECT_EQ(0, dxml_update_phy_res(conf.c_str(), dyn.c_str()));
}

TEST_F(bvnmgr_dxml, WriteFailureAtEachStepKeepsTheOldFile) {
    using qlnxml::WriteStep;
    for (WriteStep step : {WriteStep::Create, WriteStep::Write, WriteStep::Fsync, WriteStep::Close, WriteStep::Rename}) {
        SCOPED_TRACE(int(step));
        putConf(kPhysConf);
        putDynamic(kPhysDyn);
        const std::string old = bvtest_read_file(dyn);
        qlnxml::injectWriteFault(step, qlnxml::Fault::Fail);
        EXPECT_EQ(int(0x80020404), dxml_update_phy_res(conf.c_str(), dyn.c_str()));
        qlnxml::clearWriteFault();
        EXPECT_EQ(old, bvtest_read_file(dyn));
        EXPECT_TRUE(lockFree());

        qlnxml::injectWriteFault(step, qlnxml::Fault::Fail);
        EXPECT_EQ(-1, dupdate_fo_stateEx(7, dir.c_str()));
        qlnxml::clearWriteFault();
        EXPECT_EQ(old, bvtest_read_file(dyn));
        EXPECT_TRUE(lockFree());
        EXPECT_EQ("", qlnxml_test::temporaries(dir));
    }
}

// Two processes rewrite the one file: neither's change may be lost.
TEST_F(bvnmgr_dxml, FailoverStateAndClientUpdatesLoseNothing) {
    constexpr int rounds = 200;
    qlnxml_test::MemoryRoot mem;
    ASSERT_NE(0, XMLGetConfPathByIP(nullptr, buf, sizeof buf));  // this server's folder
    std::string d = buf;
    std::string c = d + "/brevan.conf", y = d + "/brevan.dat";
    bvtest_write_file(c, "<?xml version=\"1.0\"?>\n<Tessel name=\"srv\"/>\n");
    bvtest_write_file(y, "<?xml version=\"1.0\"?>\n<DynamicInfo name=\"srv\"/>\n");
    pid_t states = fork();
    if (states == 0) {
        int bad = 0;
        for (int k = 1; k <= rounds; ++k) bad += dupdate_fo_state(k % 2 ? 11 : 12) != 1;
        _exit(bad ? 1 : 0);
    }
    pid_t clients = fork();
    if (clients == 0) {
        int bad = 0;
        for (int k = 1; k <= rounds; ++k) {
            std::string cl = "<SANClient name=\"c" + std::to_string(k) + "\" id=\"1\"/>";
            bvtest_write_file(c + ".new", "<?xml version=\"1.0\"?>\n<Tessel name=\"srv\">" + cl + "</Tessel>\n");
            rename((c + ".new").c_str(), c.c_str());
            bad += dxml_update_client_list(c.c_str(), y.c_str()) != 2 - (k == 1);
        }
        _exit(bad ? 1 : 0);
    }
    EXPECT_EQ(0, qlnxml_test::exitStatus(states));
    EXPECT_EQ(0, qlnxml_test::exitStatus(clients));
    DynamicInfo *info = readDynamicInfo(y.c_str());
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(12, info->failoverState);
    ASSERT_EQ(1, info->sanClientList.clientCount);
    EXPECT_STREQ("c200", info->sanClientList.sanClient[0]->name);
    freeDynamicInfo(info);
}

}  // namespace
