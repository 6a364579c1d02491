// Look-ups and tests of a stored configuration in memory, and the look-ups across the configurations
// of <home>/etc.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bv_sysroot.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"

using qlnxml_test::parseTessel;

namespace {

// Disks: P1 virtualized with an alias path and a twin of the same GUID, P2 direct, P3 service-enabled,
// P4 unassigned. Devices: 1 complete on P1, 2 direct on P2, 3 on a disk the configuration lacks, 4
// another server's, 5 a library and 6 its drive, 8 a view of 1, 9 and 10 subdrives, 20 and 21
// replicas, the resources of 1, tapes 30 to 33, the repository 40.
const char kConf[] = R"(
<PhysicalResource>
  <PhysicalAdapter number="0" wwpn="21000024FF00AA01" mode="2">
    <AliasWWPNList><AliasWWPN wwpn="21000024ff00aa02"/></AliasWWPNList>
  </PhysicalAdapter>
  <PhysicalAdapter number="1" wwpn="21000024ff00bb01" mode="1"/>
  <PhysicalDevSection>
    <PhysicalDev guid="AbCd0001" category="1" adapter="0" channel="0" id="1" lun="0">
      <DynamicDiskSegment guid="VD-0001" owner="srv" seqNo="1"/>
      <DeviceAlias host="1" channel="0" id="1" lun="0"/><DeviceAlias host="0" channel="0" id="1" lun="0"/>
    </PhysicalDev>
    <PhysicalDev guid="abcd0002" category="2" adapter="0" channel="0" id="2" lun="0"/>
    <PhysicalDev guid="abcd0003" category="5" adapter="0" channel="0" id="3" lun="0"/>
    <PhysicalDev guid="abcd0004" category="4" adapter="0" channel="0" id="4" lun="0"/>
    <PhysicalDev guid="ABCD0001" category="1" adapter="2" channel="0" id="9" lun="0">
      <DeviceAlias host="0" channel="0" id="2" lun="0"/><DeviceAlias host="2" channel="0" id="9" lun="0"/>
    </PhysicalDev>
  </PhysicalDevSection>
</PhysicalResource>
<VirtualDevs>
  <VirtualDev id="1" name="Disk-1" owner="SRV" guid="VD-0001" type="1">
    <LocalDataSet kind="1" dataSet="0">
      <PDevSection guid="abcd0001" seqNo="2" isLast="1" timestamp="5"/>
      <PDevSection guid="ABCD0001" seqNo="1" timestamp="5"/>
    </LocalDataSet>
    <LocalDataSet kind="2" dataSet="1">
      <PDevSection guid="abcd0001" seqNo="1" isLast="1" timestamp="5"/>
    </LocalDataSet>
    <SnapshotResource vid="1000001"/><CacheResource vid="2000001"/><EmberfieldResource vid="3000001"/>
  </VirtualDev>
  <VirtualDev id="2" guid="VD-0002" type="1">
    <LocalDataSet kind="1"><PDevSection guid="ABCD0002" seqNo="1" isLast="1"/></LocalDataSet>
  </VirtualDev>
  <VirtualDev id="3" type="1">
    <LocalDataSet kind="1"><PDevSection guid="gone" seqNo="1" isLast="1"/></LocalDataSet>
    <LocalDataSet kind="2"><PDevSection guid="gone" seqNo="1" isLast="1"/></LocalDataSet>
  </VirtualDev>
  <VirtualDev id="4" owner="partner" type="1">
    <LocalDataSet kind="1"><PDevSection guid="abcd0001" seqNo="1" isLast="1"/></LocalDataSet>
  </VirtualDev>
  <VirtualDev id="5" type="20"><LibraryProperties autoArchivePolicy="2147483650"/></VirtualDev>
  <VirtualDev id="6" type="21" parent="5"/>
  <VirtualDev id="8" type="10"><Stillglass vdev="1" stillpoint="1700000000"/></VirtualDev>
  <VirtualDev id="9" type="21" isSubdrive="1" parent="1" linkVid="2"/>
  <VirtualDev id="10" type="21" isSubdrive="1" parent="phantom" linkVid="2"/>
</VirtualDevs>
<ReplicaDevs>
  <VirtualDev id="20" type="5"><ReplicaInfo hostName="other"/></VirtualDev>
  <VirtualDev id="21" type="24"><ReplicaInfo hostName="SRV"/></VirtualDev>
</ReplicaDevs>
<SnapshotDevs><VirtualDev id="1000001" type="9"/></SnapshotDevs>
<CacheDevs><VirtualDev id="2000001" type="12"/></CacheDevs>
<EmberfieldDevs><VirtualDev id="3000001" type="13"/></EmberfieldDevs>
<TapeDevs>
  <VirtualDev id="30" type="16" parent="6"/>
  <VirtualDev id="31" type="16" parent="5"/>
  <VirtualDev id="32" type="16" parent="phantom"><TapeLocation vid="5"/></VirtualDev>
  <VirtualDev id="33" type="17">
    <TapeProperties autoArchiveValid="1" autoArchiveCode="2"/>
  </VirtualDev>
</TapeDevs>
<TLERepository><VirtualDev id="40" type="15"/></TLERepository>
<SnapshotGroup name="g" index="3"/>
<SANClient name="Host-A" id="1" fcClient="1">
  <InitiatorWwpn wwpn="*"/>
  <ResourceGroup><ResourceAssignment vid="1" access="2"/></ResourceGroup>
  <FCDeviceInfo><FCDev vid="1" targetWwpn="21000024FF00CC01"/></FCDeviceInfo>
</SANClient>
<SANClient name="srv-TLE" id="2"><ResourceGroup><ResourceAssignment vid="40" access="4"/></ResourceGroup></SANClient>
<SANClient name="iscsi" id="3">
  <ISCSIProperties users="u"><ISCSIInitiator name="iqn.2001-04.com.Example:host"/></ISCSIProperties>
</SANClient>
<SANClient name="fc-named" id="4" fcClient="1"><InitiatorWwpn wwpn="2100000000000001"/></SANClient>
<ISCSITargetList>
  <ISCSITarget id="7" name="t7">
    <ISCSIVirtualDevice vid="1" lun="0"/><ISCSIVirtualDevice vid="2" lun="3"/>
  </ISCSITarget>
</ISCSITargetList>
)";

// GoogleTest builds this fixture anew for each test, so every test gets its own parse of kConf.
// That lets a test change a record in place, as some below do with a category or an archive code,
// without the change reaching the next test. The records that the look-ups hand back belong to t,
// so they end with it in TearDown.
class qlnxml_lookup : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test dereferences a
        // null t, and the parser's own reason is printed with the failure.
        t = parseTessel(kConf);
        ASSERT_NE(t, nullptr) << qlnxml::lastRefusal();
    }
    void TearDown() override { freeTessel(t); }
    // The index is the order of the PhysicalDev elements in kConf, not their SCSI id: 0 to 3 are
    // P1 to P4, and 4 is the twin that repeats P1's GUID behind adapter 2.
    PhysicalDev *pdev(int i) { return t->physicalResource.devSection.devices[i]; }
    Tessel *t = nullptr;
};

// Turns a missed look-up into -1, a number no device here has, so a miss fails the comparison with
// a readable value instead of crashing on a null pointer.
int vidOf(const VirtualDev *v) {
    return v ? v->id : -1;
}

// Each row holds a call and the very record it must return. Comparing addresses rather than
// contents proves that the look-up picks the right one of two similar records, such as the twins
// that share a GUID, and that it hands out the configuration's own record, not a copy.
TEST_F(qlnxml_lookup, RecordsByKeyWithoutRegardToCaseAndCleanMisses) {
    // The twin has no DynamicDiskSegment, which makes it the row for a disk without segments. It
    // also has an alias at 0/0/2/0, the path P2 holds as its own, so that address separates a
    // match on the own path from a match on an alias.
    PhysicalDev *p1 = pdev(0), *p2 = pdev(1), *twin = pdev(4);
    const struct {
        const char *what;
        std::function<const void *()> call;
        const void *want;
    } cases[] = {
        {"vdev by VID", [&] { return getVirtualDev(t, 20); }, t->replicaDevs[0]},
        {"repository by VID", [&] { return XMLGetVDevByID(t, 40); }, t->tleRepository},
        {"system list and unknown VID", [&] { return getVirtualDev(t, 77); }, nullptr},
        {"vdev by mixed-case GUID", [&] { return getVirtualDevByGuid(t, "vd-0002"); }, t->virtualDevs[1]},
        {"vdev by absent GUID", [&] { return getVirtualDevByGuid(t, "VD-0009"); }, nullptr},
        {"vdev by null GUID", [&] { return getVirtualDevByGuid(t, nullptr); }, nullptr},
        {"first of twins", [&] { return getPhysicalDevByGuid(t, "abcd0001"); }, p1},
        {"default of twins", [&] { return XMLGetDefaultPhysicalDevByGuid(t, "ABCD0001"); }, p1},
        {"pdev by null GUID", [&] { return getPhysicalDevByGuid(t, nullptr); }, nullptr},
        {"own path before an alias", [&] { return XMLGetPhysicalDevByACSL(t, 0, 0, 2, 0); }, p2},
        {"alias path", [&] { return XMLGetPhysicalDevByACSL(t, 1, 0, 1, 0); }, p1},
        {"no path", [&] { return XMLGetPhysicalDevByACSL(t, 9, 9, 9, 9); }, nullptr},
        {"adapter", [&] { return XMLGetPhysicalAdapter(t, 1); }, t->physicalResource.adapters[1]},
        {"no adapter", [&] { return XMLGetPhysicalAdapter(t, 5); }, nullptr},
        {"client by id", [&] { return getSANClient(t, 3); }, t->sanClients[2]},
        {"generic FC client", [&] { return XMLGetGenericFCClient(t); }, t->sanClients[0]},
        {"repository's client", [&] { return XMLGetTLERepositoryClient(t); }, t->sanClients[1]},
        {"FC entry", [&] { return XMLGetFCDev(t, 1, 1); }, t->sanClients[0]->fcDeviceInfo[0]->devs[0]},
        {"FC entry of another VID", [&] { return XMLGetFCDev(t, 1, 2); }, nullptr},
        {"iSCSI target", [&] { return XMLGetISCSITargetByID(t, 7); }, t->ISCSITargetList.targets[0]},
        {"iSCSI device", [&] { return XMLGetISCSIVirtualDeviceByID(t, 7, 2); },
         t->ISCSITargetList.targets[0]->devices[1]},
        {"iSCSI device of no target", [&] { return XMLGetISCSIVirtualDeviceByID(t, 8, 2); }, nullptr},
        {"initiator in another case",
         [&] { return XMLGetISCSIClientByInitiatorName(t, "IQN.2001-04.COM.EXAMPLE:HOST"); },
         t->sanClients[2]},
        {"unknown initiator", [&] { return XMLGetISCSIClientByInitiatorName(t, "iqn.x"); }, nullptr},
        {"snapshot group", [&] { return XMLGetSnapshotGroupByID(t, 3); }, t->snapshotGroups[0]},
        {"primary data set", [&] { return getPrimaryDataSetByVID(t, 1); }, t->virtualDevs[0]->dataSets[0]},
        {"mirror data set", [&] { return getMirrorDataSetByVID(t, 1); }, t->virtualDevs[0]->dataSets[1]},
        {"no mirror", [&] { return getMirrorDataSetByVID(t, 2); }, nullptr},
        {"first segment", [&] { return findASegment(p1); }, p1->segments[0]},
        {"no segment", [&] { return findASegment(twin); }, nullptr},
    };
    // The calls run only here, one row after another, and a failing row is reported by its text
    // without stopping the rest.
    for (const auto &c : cases) EXPECT_EQ(c.call(), c.want) << c.what;

    // A null configuration answers null everywhere.
    EXPECT_EQ(getVirtualDev(nullptr, 1), nullptr);
    EXPECT_EQ(getPhysicalDevByGuid(nullptr, "abcd0001"), nullptr);
    EXPECT_EQ(XMLGetPhysicalDevByACSL(nullptr, 0, 0, 1, 0), nullptr);
    EXPECT_EQ(getSANClient(nullptr, 1), nullptr);
    EXPECT_EQ(XMLGetTLERepositoryClient(nullptr), nullptr);
    // The answer for no data set has to differ from 0, because 0 is a real data set number: device
    // 1's primary carries dataSet="0" and its mirror dataSet="1".
    EXPECT_EQ(XMLGetSegmentDataset(t, nullptr), -1);
    EXPECT_EQ(XMLGetSegmentDataset(t, getMirrorDataSetByVID(t, 1)), 1);
    // The texts keep their case.
    EXPECT_STREQ(getPhysicalDevByGuid(t, "abcd0001")->guid, "AbCd0001");
}

// Unlike the single look-up, which stops at the best match, this one gathers each disk that
// answers at the address, whether by its own path or by an alias.
TEST_F(qlnxml_lookup, EveryDeviceAtAnAddress) {
    // Starts at a value the call could not sensibly report, so the count checked below must have
    // been written by the call.
    int count = -1;
    PhysicalDev **list = XMLGetPhysicalDevListBySCSI(t, 0, 0, 2, 0, &count);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(list[0]->guid, "abcd0002");  // own path
    EXPECT_EQ(list[1], pdev(4));              // alias path of the twin
    // The caller frees the array alone. The disks in it still belong to the configuration, as the
    // comparison with pdev(4) shows.
    free(list);
    // A miss gives a null list and also sets the count to 0, here over the 2 left by the call
    // before, so a loop bounded by the count does nothing.
    EXPECT_EQ(XMLGetPhysicalDevListBySCSI(t, 7, 0, 0, 0, &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(XMLGetPhysicalDevListBySCSI(nullptr, 0, 0, 2, 0, &count), nullptr);
}

// These look-ups run backwards along the references. Device 1 names 1000001, 2000001 and 3000001
// as its resources, and given one of those, the search must come back to device 1.
TEST_F(qlnxml_lookup, DevicesOtherDevicesServeOrHold) {
    VirtualDev *v1 = getVirtualDev(t, 1);
    EXPECT_EQ(vidOf(XMLFindStillpointSourceVirtualDev(t, getVirtualDev(t, 1000001))), 1);
    EXPECT_EQ(vidOf(XMLFindCacheSourceVirtualDev(t, getVirtualDev(t, 2000001))), 1);
    EXPECT_EQ(vidOf(XMLFindEmberfieldSourceVirtualDev(t, getVirtualDev(t, 3000001))), 1);
    // Device 1 uses a cache resource but is not one itself, so no device names it as its cache and
    // the answer is null.
    EXPECT_EQ(XMLFindCacheSourceVirtualDev(t, v1), nullptr);
    EXPECT_EQ(XMLFindCacheSourceVirtualDev(t, nullptr), nullptr);
    // Both the source VID and the stillpoint must match. Device 8 is a view of device 1 at
    // 1700000000, and one second later there is no view.
    EXPECT_EQ(vidOf(XMLFindStillglassVirtualDev(t, 1, 1700000000)), 8);
    EXPECT_EQ(XMLFindStillglassVirtualDev(t, 1, 1700000001), nullptr);

    // Device 2 names its disk as ABCD0002 while the disk is stored as abcd0002, so this match also
    // depends on ignoring case.
    EXPECT_EQ(vidOf(XMLGetVDevOfDirectPDev(t, pdev(1))), 2);
    // Only the category in memory changes, from 2 to 4. The segment of device 2 still names the
    // GUID, and that reference has to be enough to find the user.
    pdev(1)->category = 4;  // rediscovered unassigned after a rescan: still its device's
    EXPECT_EQ(vidOf(XMLGetVDevOfDirectPDev(t, pdev(1))), 2);
    EXPECT_EQ(XMLGetVDevOfDirectPDev(t, pdev(0)), nullptr);  // a virtualized disk has no direct user
    // P4 has category 4 as well, but no device names its GUID. Together with the check above, this
    // shows that the category alone does not yield a user.
    EXPECT_EQ(XMLGetVDevOfDirectPDev(t, pdev(3)), nullptr);

    // A subdrive's primary: its parent, else its link.
    EXPECT_EQ(vidOf(XMLGetPrimaryVirtualDevOfSubdrive(t, getVirtualDev(t, 9))), 1);
    // Device 10 names a parent that is no device, so the search falls back to linkVid 2. Device 9
    // has the same link, yet its valid parent 1 wins.
    EXPECT_EQ(vidOf(XMLGetPrimaryVirtualDevOfSubdrive(t, getVirtualDev(t, 10))), 2);
    // Device 6 has the same type and a parent, but it is not marked isSubdrive, so it has no
    // primary.
    EXPECT_EQ(XMLGetPrimaryVirtualDevOfSubdrive(t, getVirtualDev(t, 6)), nullptr);

    // The first column after the VID is the kind of place, then comes the device that holds the
    // tape, then the library. Tape 30 takes two steps: its parent 6 is a drive, and the parent of
    // that drive is library 5. A tape that sits directly in a library reports the library in both
    // columns.
    const struct {
        int vid, where, holder, library;
    } tapes[] = {
        {30, 2, 6, 5},  // in a library's drive
        {31, 1, 5, 5},  // in a library
        {32, 1, 5, 5},  // no parent of its own: its location
        {33, 3, 0, 0},  // the vault
        {1, -1, 0, 0},  // not a tape
        {99, -1, 0, 0},
    };
    for (const auto &c : tapes) {
        // No row expects -7, so the zeros wanted for the vault, for a device that is no tape and
        // for an unknown VID prove that both outputs are written even when there is nothing to
        // report.
        int holder = -7, library = -7;
        EXPECT_EQ(XMLGetVTapeLoc(t, c.vid, &holder, &library), c.where) << c.vid;
        EXPECT_EQ(holder, c.holder) << c.vid;
        EXPECT_EQ(library, c.library) << c.vid;
    }
    // Both outputs are optional, and leaving them out does not change the place returned.
    EXPECT_EQ(XMLGetVTapeLoc(t, 30, nullptr, nullptr), 2);
}

// Completeness is checked in two layers: first the numbering of sections within one data set, on
// small configurations built for the purpose, then whole devices of kConf, where the disks that
// the sections name must exist too.
TEST_F(qlnxml_lookup, DataSetsAndDevicesByTheRules) {
    auto lds = [](const std::string &sections) {
        // EXPECT is used because the lambda returns a value, and GoogleTest's ASSERT macros work
        // only in functions returning void. A refused text therefore goes on to the next line and
        // yields -1, which matches no row.
        Tessel *c = parseTessel("<VirtualDevs><VirtualDev id=\"1\" type=\"1\"><LocalDataSet kind=\"1\">" +
                                sections + "</LocalDataSet></VirtualDev></VirtualDevs>");
        EXPECT_NE(c, nullptr);
        int complete = c ? XMLIsLocalDataSetComplete(getPrimaryDataSetByVID(c, 1)) : -1;
        // The answer is already a plain number at this point, so the configuration can go before
        // the lambda returns.
        freeTessel(c);
        return complete;
    };
    auto s = [](int seq, int last) {
        return "<PDevSection guid=\"p\" seqNo=\"" + std::to_string(seq) + "\" isLast=\"" +
               std::to_string(last) + "\"/>";
    };
    // A data set is complete when its sequence numbers run from 1 to n without gap or repeat, in
    // whatever order they are listed, and isLast stands on n alone. In the second row 2, 3, 1 with
    // the last on 3 passes, while 1 and 3 fail for want of 2. An empty set is not complete, and
    // neither is one that starts at 0.
    const struct {
        std::string sections;
        int complete;
    } sets[] = {
        {s(1, 1), 1},
        {s(2, 0) + s(3, 1) + s(1, 0), 1},  // out of order
        {s(1, 0) + s(3, 1), 0},            // a gap
        {s(1, 0) + s(2, 0), 0},            // no last
        {s(1, 1) + s(2, 1), 0},            // a last before the end
        {s(1, 0) + s(1, 0) + s(2, 1), 0},  // a repeat
        {s(0, 1), 0},
        {"", 0},
    };
    for (const auto &c : sets) EXPECT_EQ(lds(c.sections), c.complete) << c.sections;
    EXPECT_EQ(XMLIsLocalDataSetComplete(nullptr), 0);

    // The columns are independent of one another. Device 3 has sections but is incomplete, since
    // the disk they name is absent, while device 4 is complete although it belongs to another
    // server. The library, the view and the vault tape are complete without any sections, whereas
    // the replicas, the snapshot resource and the repository, which have none either, are not.
    const struct {
        int vid, complete, foreign, direct, localReplica, hasSections, coreType;
    } devices[] = {
        {1, 1, 0, 0, 0, 1, 1},                                // owner in another case is this server
        {2, 1, 0, 1, 0, 1, 0},                                // direct
        {3, 0, 0, 0, 0, 1, 1},                                // its disk is missing
        {4, 1, 1, 0, 0, 1, 1},                                // another server's
        {5, 1, 0, 0, 0, 0, 9},                                // a library needs no segments
        {8, 1, 0, 0, 0, 0, 3},       {20, 0, 0, 0, 1, 0, 1},  // replicated into from another server
        {21, 0, 0, 0, 0, 0, 1},                               // from this one
        {1000001, 0, 0, 0, 0, 0, 7}, {33, 1, 0, 0, 0, 0, 1}, {40, 0, 0, 0, 0, 0, 1},
    };
    for (const auto &c : devices) {
        const VirtualDev *v = getVirtualDev(t, c.vid);
        // The record is needed by the checks that follow, so a missing device ends the test here.
        ASSERT_NE(v, nullptr) << c.vid;
        EXPECT_EQ(XMLIsVDevComplete(t, v), c.complete) << c.vid;
        EXPECT_EQ(XMLIsVDevForeign(t, v), c.foreign) << c.vid;
        EXPECT_EQ(XMLIsVDevDirect(t, v), c.direct) << c.vid;
        EXPECT_EQ(XMLIsLocalReplica(t, v), c.localReplica) << c.vid;
        EXPECT_EQ(XMLHasPDevSegments(v), c.hasSections) << c.vid;
        EXPECT_EQ(getZAVivuVirtualDevType(t, v), c.coreType) << c.vid;
    }
    EXPECT_EQ(XMLIsVDevComplete(nullptr, getVirtualDev(t, 1)), 0);
    // A null device gives -1 because 0 is already taken: it is the answer for direct device 2 in
    // the table above.
    EXPECT_EQ(getZAVivuVirtualDevType(t, nullptr), -1);
    EXPECT_EQ(XMLIsMirrorComplete(t, 1), 1);
    EXPECT_EQ(XMLIsMirrorComplete(t, 2), 0);  // none
    EXPECT_EQ(XMLIsMirrorComplete(t, 3), 0);  // its disk is missing
    // The one section of this data set is numbered 1 and marked last, so its numbering is in
    // order. It fails because no disk has the GUID "gone".
    EXPECT_EQ(XMLIsAllSegmentExisted(t, 3, getPrimaryDataSetByVID(t, 3)), 0);
    EXPECT_EQ(XMLIsAllSegmentExisted(t, 1, getPrimaryDataSetByVID(t, 1)), 1);
    // P3 has category 5 and P2 category 2, and the category is the only difference between them
    // that bears on this answer.
    EXPECT_EQ(XMLIsServiceEnabledPhysicalDevice(pdev(2)), 1);
    EXPECT_EQ(XMLIsServiceEnabledPhysicalDevice(pdev(1)), 0);
    EXPECT_EQ(XMLIsServiceEnabledPhysicalDevice(nullptr), 0);

    EXPECT_EQ(XMLVDevHasClient(t, 1), 1);
    EXPECT_EQ(XMLVDevHasClient(t, 40), 1);
    // Device 2 is presented by target 7 at LUN 3, but no client's ResourceGroup assigns it. An
    // assignment to a client is what counts, as with 1 for Host-A and 40 for srv-TLE.
    EXPECT_EQ(XMLVDevHasClient(t, 2), 0);  // only an iSCSI target's
    EXPECT_EQ(XMLVDevHasClient(nullptr, 1), 0);
}

// Three checks that read attributes of single records, with the records changed in memory where
// kConf has no fitting case.
TEST_F(qlnxml_lookup, TimeStampsTapePoliciesAndTargetPorts) {
    VirtualDev *v1 = getVirtualDev(t, 1);
    EXPECT_EQ(XMLValidateLocalDataSetTimestamp(v1), 1);
    // The section of device 2 has no timestamp attribute, and that alone makes the device fail.
    // The sections of device 1 all carry 5.
    EXPECT_EQ(XMLValidateLocalDataSetTimestamp(getVirtualDev(t, 2)), 0);  // a section without one
    // With no data sets there is nothing to contradict, so the answer is yes, unlike the null
    // device on the next line.
    EXPECT_EQ(XMLValidateLocalDataSetTimestamp(getVirtualDev(t, 5)), 1);  // no data sets
    EXPECT_EQ(XMLValidateLocalDataSetTimestamp(nullptr), 0);
    // calloc leaves the timestamp of the new segment at 0, which is the state wanted here: the
    // sections of device 1 still carry 5, and only the added change map can spoil the result.
    getMirrorDataSet(v1)->umapSegment = static_cast<UmapSegment *>(calloc(1, sizeof(UmapSegment)));
    EXPECT_EQ(XMLValidateLocalDataSetTimestamp(v1), 0);  // the change map's is 0
    // The check only reports. It must not fill in the missing time stamp while looking.
    EXPECT_EQ(getMirrorDataSet(v1)->umapSegment->timestamp, 0);

    EXPECT_EQ(XMLIsLocalAutoArchiveTape(getVirtualDev(t, 33)), 1);
    EXPECT_EQ(XMLIsLocalAutoArchiveTape(getVirtualDev(t, 30)), 0);
    // The tape stays marked autoArchiveValid, so this shows that the flag is not enough and the
    // code has to be an accepted one as well, as 2 was.
    getVirtualDev(t, 33)->tapeProperties->autoArchiveCode = 5;  // no policy
    EXPECT_EQ(XMLIsLocalAutoArchiveTape(getVirtualDev(t, 33)), 0);
    // The stored 2147483650 is 2^31 + 2, or 0x80000002, which is 3 above the largest signed 32-bit
    // number. A signed reading would lose or alter the top bit.
    EXPECT_EQ(XMLGetTapeLibraryLocalAutoArchivePolicy(getVirtualDev(t, 5)), 0x80000002u);
    EXPECT_EQ(XMLGetTapeLibraryLocalAutoArchivePolicy(getVirtualDev(t, 6)), 0u);

    // A port counts as a target's in three ways: as a target-mode adapter (mode 2 here), as an
    // alias of such an adapter, or as the targetWwpn in a client's FC entry. The spelling differs
    // in case between the rows and kConf on purpose. A client's initiator port does not count, nor
    // does an empty name.
    const struct {
        const char *wwpn;
        int used;
    } ports[] = {
        {"21000024ff00aa01", 1},  // a target-mode port, either case
        {"21000024FF00AA02", 1},  // its alias
        {"21000024ff00bb01", 0},  // an initiator-mode port
        {"21000024ff00cc01", 1},  // named as a client's target
        {"2100000000000001", 0},  // an initiator
        {"", 0},
    };
    for (const auto &p : ports) EXPECT_EQ(XMLIsTargetWWPNUsed(t, p.wwpn), p.used) << p.wwpn;
    EXPECT_EQ(XMLIsTargetWWPNUsed(t, nullptr), 0);
    EXPECT_EQ(XMLIsTargetWWPNUsed(nullptr, "21000024ff00aa01"), 0);
}

// --- Across the configurations of <home>/etc ---------------------------------------------------------

class qlnxml_lookup_Across : public ::testing::Test {
  protected:
    // Lays out the tree the scans walk. This server has VID 1, the partner has VIDs 1 and 77, and
    // zz-old has 77 again, so one VID tests that this server comes first and the other tests the
    // order among the remaining folders.
    void SetUp() override {
        char dir[512];
        // A null address asks for this server's own folder. It is asked before anything is written
        // below, so the files can be put where the library itself will look for them.
        ASSERT_TRUE(XMLGetConfPathByIP(nullptr, dir, sizeof dir));
        own_ = dir;
        // Dropping the last component of the own folder gives etc, where the partner folders are
        // created beside it.
        etc_ = own_.substr(0, own_.rfind('/'));
        put(own_ + "/brevan.conf", "name=\"here\" ipAddress=\"192.0.2.1\"",
            "<PhysicalResource><PhysicalDevSection><PhysicalDev guid=\"a\" adapter=\"0\" channel=\"0\" "
            "id=\"1\" "
            "lun=\"0\"/></PhysicalDevSection></PhysicalResource><VirtualDevs><VirtualDev id=\"1\" "
            "type=\"1\"/></VirtualDevs>");
        // The disk sits at 5/0/0/0 and repeats that path as an alias, so the alias on host 6 is
        // the path that can be found only through the alias list.
        put(etc_ + "/partner/brevan.conf", "name=\"partner\" ipAddress=\"192.0.2.2\"",
            "<PhysicalResource><PhysicalDevSection><PhysicalDev guid=\"b\" adapter=\"5\" channel=\"0\" "
            "id=\"0\" "
            "lun=\"0\"><DeviceAlias host=\"6\" channel=\"0\" id=\"0\" lun=\"0\"/><DeviceAlias host=\"5\" "
            "channel=\"0\" id=\"0\" lun=\"0\"/></PhysicalDev></PhysicalDevSection></PhysicalResource>"
            "<VirtualDevs><VirtualDev id=\"1\" type=\"1\"/><VirtualDev id=\"77\" type=\"1\"/></VirtualDevs>"
            "<SANClient name=\"c1\" id=\"1\" ipAddress=\"198.51.100.7\"/><SANClient name=\"c2\" id=\"2\"/>"
            "<SANClient name=\"c3\" id=\"3\" ipAddress=\"198.51.100.9\"/>");
        // Another copy of the same VID later in name order, a file that is refused, a folder without one.
        put(etc_ + "/zz-old/brevan.conf", "name=\"old\" ipAddress=\"192.0.2.3\"",
            "<VirtualDevs><VirtualDev id=\"77\" type=\"1\"/></VirtualDevs>");
        // The start tag is never closed, so the parser refuses the file although it spells out an
        // address. The folder sorts before partner, so a scan in name order has to pass over it to
        // reach the answers expected below.
        bvtest_write_file(etc_ + "/broken/brevan.conf", "<Tessel name=\"x\" ipAddress=\"192.0.2.9\"");
        bvtest_write_file(etc_ + "/empty/other.conf", "");
        // The two states differ, 2 and 1, so a test can tell which of them was returned.
        bvtest_write_file(etc_ + "/partner/brevan.dat",
                          "<DynamicInfo name=\"partner\" failoverStateSM=\"2\" failoverStateFM=\"1\"/>");
    }
    // Wraps the body in a complete document. It also serves to overwrite a file in the middle of a
    // test.
    void put(const std::string &path, const std::string &attrs, const std::string &body) {
        bvtest_write_file(path, "<?xml version=\"1.0\"?>\n<Tessel " + attrs + ">" + body + "</Tessel>\n");
    }
    std::string answer(const std::function<int(char *, size_t)> &call) {
        // The buffer starts out filled, so a failing call that left it untouched would give
        // "fail:stale". The plain "fail:" expected in the tables thus demands that a failure also
        // empties the buffer.
        char b[512] = "stale";
        int rc = call(b, sizeof b);
        return rc ? std::string(b) : "fail:" + std::string(b);
    }
    // As a member, it is constructed before SetUp asks for the first path and destroyed only after
    // the test has ended.
    BvTestSysroot root_;
    std::string own_, etc_;
};

// The path, name and SCSI look-ups share one order: this server's own configuration first, then
// the other folders by name. VID 1 therefore gives the own folder, and 77 gives partner, not
// zz-old. A null address means this server, while an empty one matches nothing.
TEST_F(qlnxml_lookup_Across, APartnerCopiedUnderEtcIsFoundThisServerFirst) {
    const struct {
        const char *what;
        std::function<int(char *, size_t)> call;
        std::string want;
    } cases[] = {
        {"partner by address", [](char *b, size_t n) { return XMLGetConfPathByIP("192.0.2.2", b, n); },
         etc_ + "/partner"},
        {"own by address", [](char *b, size_t n) { return XMLGetConfPathByIP("192.0.2.1", b, n); }, own_},
        {"own without one", [](char *b, size_t n) { return XMLGetConfPathByIP(nullptr, b, n); }, own_},
        {"unknown address", [](char *b, size_t n) { return XMLGetConfPathByIP("203.0.113.1", b, n); },
         "fail:"},
        {"refused file", [](char *b, size_t n) { return XMLGetConfPathByIP("192.0.2.9", b, n); }, "fail:"},
        {"empty address", [](char *b, size_t n) { return XMLGetConfPathByIP("", b, n); }, "fail:"},
        {"partner's VID", [](char *b, size_t n) { return XMLGetConfPathByVID(77, b, n); }, etc_ + "/partner"},
        {"a VID of both: own", [](char *b, size_t n) { return XMLGetConfPathByVID(1, b, n); }, own_},
        {"unknown VID", [](char *b, size_t n) { return XMLGetConfPathByVID(5, b, n); }, "fail:"},
        {"partner's name", [](char *b, size_t n) { return XMLGetServerNameByVID(77, b, n); }, "partner"},
        {"own name", [](char *b, size_t n) { return XMLGetServerNameByVID(1, b, n); }, "here"},
        {"no name", [](char *b, size_t n) { return XMLGetServerNameByVID(5, b, n); }, "fail:"},
        {"own disk", [](char *b, size_t n) { return XMLGetConfPathBySCSI(0, 0, 1, 0, b, n); }, own_},
        {"partner's alias path", [](char *b, size_t n) { return XMLGetConfPathBySCSI(6, 0, 0, 0, b, n); },
         etc_ + "/partner"},
        {"no disk", [](char *b, size_t n) { return XMLGetConfPathBySCSI(0, 0, 9, 0, b, n); }, "fail:"},
    };
    for (const auto &c : cases) EXPECT_EQ(answer(c.call), c.want) << c.what;
    // "/partner" alone is 8 characters and needs a ninth byte for its end, so the path cannot fit,
    // whatever the folder above is called.
    char tiny[8];
    EXPECT_EQ(XMLGetConfPathByVID(77, tiny, sizeof tiny), 0);
    // A path that does not fit must come back as an empty string, not as a shortened path that
    // might name another folder.
    EXPECT_EQ(tiny[0], '\0');
    // Each call reads afresh: the partner's copy gone, the older copy answers.
    ASSERT_EQ(remove((etc_ + "/partner/brevan.conf").c_str()), 0);
    EXPECT_EQ(answer([](char *b, size_t n) { return XMLGetConfPathByVID(77, b, n); }), etc_ + "/zz-old");
    // Rewritten in place at once with the same length: still the file as it is now.
    put(etc_ + "/zz-old/brevan.conf", "name=\"old\" ipAddress=\"192.0.2.3\"",
        "<VirtualDevs><VirtualDev id=\"78\" type=\"1\"/></VirtualDevs>");
    // Changing 77 to 78 leaves the file's length as it was, and the rewrite follows at once, so a
    // cache that trusted size and modification time could still answer with the old VID.
    EXPECT_EQ(answer([](char *b, size_t n) { return XMLGetConfPathByVID(77, b, n); }), "fail:");
    EXPECT_EQ(answer([](char *b, size_t n) { return XMLGetServerNameByVID(78, b, n); }), "old");
}

TEST_F(qlnxml_lookup_Across, FailoverStateByHostAndTheClientAddresses) {
    // The file holds SM 2 and FM 1, and the answer is the SM one.
    EXPECT_EQ(DXMLSMGetFailoverStateByHost("partner"), 2);
    // The host becomes a folder name under etc, so an empty name, a name with a slash and the
    // parent folder are turned down. "partner/.." matters because its first part does exist.
    for (const char *bad : {"../x", "..", "/", "", "partner/..", "a/b"})
        EXPECT_EQ(DXMLSMGetFailoverStateByHost(bad), -1) << bad;
    EXPECT_EQ(DXMLSMGetFailoverStateByHost(nullptr), -1);
    EXPECT_EQ(DXMLSMGetFailoverStateByHost("zz-old"), -1);  // no dynamic file

    XMLRemoteClientIPList *l = XMLGetRemoteClientIPList((etc_ + "/partner/brevan.conf").c_str());
    ASSERT_NE(l, nullptr);
    // The partner has three clients, but c2 has no address and is left out, so the list holds two,
    // in the order of the file.
    ASSERT_EQ(l->count, 2);
    EXPECT_STREQ(l->addresses[0], "198.51.100.7");
    EXPECT_STREQ(l->addresses[1], "198.51.100.9");
    XMLFreeRemoteClientIPList(l);
    // A null path reads this server's own configuration. It has no clients, which gives an empty
    // list that still has to be freed. Null is kept for a file that cannot be read, as with the
    // missing folder below.
    l = XMLGetRemoteClientIPList(nullptr);  // this server's: no clients
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->count, 0);
    XMLFreeRemoteClientIPList(l);
    EXPECT_EQ(XMLGetRemoteClientIPList((etc_ + "/missing/brevan.conf").c_str()), nullptr);
    XMLFreeRemoteClientIPList(nullptr);
}

}  // namespace
