// Maintenance of a stored configuration: the header refresh, the obsolete repository segments of the
// virtualized devices, and the hosted-backup devices of the virtual HBA in both files.
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "hostfacts.h"
#include "qlnlog.h"
#include "xml_rescan.h"
#include "xml_test_fixture.h"
#include "xml_util.h"

namespace {

using namespace xmlu_test;

// --- Header ------------------------------------------------------------------------------------------

int gInterfaces = 0;
int fakeInterfaces(InterfaceInfo *info) {
    for (int k = 0; k < gInterfaces; ++k) {
        memset(&info[k], 0, sizeof info[k]);
        snprintf(info[k].name, sizeof info[k].name, "eth%d", k);
        snprintf(info[k].ipAddress, sizeof info[k].ipAddress, "10.0.0.%d", (k + 1) % 10);
    }
    return gInterfaces;
}

// xmlu_get_interface_info is a global pointer, so its former value is kept in saved and put back,
// or later tests in the process would see the fake.
struct bvnmgr_obsolete : Rooted {
    int (*saved)(InterfaceInfo *) = nullptr;
    void SetUp() override {
        Rooted::SetUp();
        saved = xmlu_get_interface_info;
        xmlu_get_interface_info = fakeInterfaces;
    }
    void TearDown() override {
        xmlu_get_interface_info = saved;
        Rooted::TearDown();
    }
};

TEST_F(bvnmgr_obsolete, HeaderAddressFollowsTheFirstInterface) {
    TesselPtr t("", R"(ipAddress="10.0.0.9" timestamp="old")");
    ASSERT_NE(nullptr, t.t);
    const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.00)");
    struct Step {
        int interfaces, want;
        const char *address;  // null: none
    } steps[] = {{2, 1, "10.0.0.1"}, {2, 0, "10.0.0.1"}, {0, 1, nullptr}, {0, 0, nullptr}, {1, 1, "10.0.0.1"}};
    for (const Step &s : steps) {
        gInterfaces = s.interfaces;
        free(t->timestamp);
        // Set back each time, so a match proves that the stamp is renewed even in the steps that
        // return 0.
        t->timestamp = strdup("old");
        EXPECT_EQ(s.want, tsl_update_header(t.t));
        if (s.address)
            EXPECT_STREQ(s.address, t->ipAddress);
        else
            EXPECT_EQ(nullptr, t->ipAddress);
        ASSERT_NE(nullptr, t->timestamp);
        EXPECT_TRUE(std::regex_match(t->timestamp, stamp)) << t->timestamp;
    }
}

// --- Obsolete repository segments ----------------------------------------------------------------------

std::string segment(const char *owner, int type, int first) {
    return "<DynamicDiskSegment guid=\"" + std::string(owner) + "\" type=\"" + std::to_string(type) +
           "\" firstSector=\"" + std::to_string(first) + "\" lastSector=\"" + std::to_string(first + 9) + "\"/>";
}

// The segments left on each device as "type:firstSector", devices separated by '|'.
std::string segments(const TesselPtr &t) {
    // Type and first sector are enough to identify a segment, as devices() uses each first sector
    // once. A device left without segments shows as nothing between the bars.
    std::string s;
    for (int k = 0; k < t.section().devCount; ++k) {
        if (k) s += "|";
        const PhysicalDev *p = t.dev(k);
        for (int m = 0; m < p->segmentCount; ++m)
            s += (m ? " " : "") + std::to_string(p->segments[m]->type) + ":" + std::to_string(p->segments[m]->firstSector);
    }
    return s;
}

// kRepo and kRepoLower are the same guid in different letter case, which puts the case-blind
// comparison to the test.
const char kRepo[] = "AAAAAAAA-0000-4000-8000-000000000001";
const char kRepoLower[] = "aaaaaaaa-0000-4000-8000-000000000001";
const char kOther[] = "bbbbbbbb-0000-4000-8000-000000000002";
const char kThird[] = "cccccccc-0000-4000-8000-000000000003";

std::string devices() {
    // p1 has a repository segment and a change map for both kRepo and kOther, a change map alone
    // for kThird, and a type 1 segment of kOther. p2 checks that owners removed on one device do
    // not count on the next, and p3 has category 2, outside the virtualized ones.
    const std::string virtualized =
        segment(kRepoLower, 15, 100) + segment(kOther, 15, 200) + segment(kOther, 4, 300) + segment(kThird, 4, 400) +
        segment(kRepo, 4, 500) + segment(kOther, 1, 600);
    // kOther's change-map segment on the second device has no repository segment beside it.
    return "<PhysicalResource><PhysicalDevSection>"
           "<PhysicalDev guid=\"p1\" category=\"1\" adapter=\"0\" channel=\"0\" id=\"1\" lun=\"0\">" +
           virtualized +
           "</PhysicalDev>"
           "<PhysicalDev guid=\"p2\" category=\"1\" adapter=\"0\" channel=\"0\" id=\"2\" lun=\"0\">" +
           segment(kOther, 4, 700) +
           "</PhysicalDev>"
           "<PhysicalDev guid=\"p3\" category=\"2\" adapter=\"0\" channel=\"0\" id=\"3\" lun=\"0\">" +
           segment(kOther, 15, 800) + "</PhysicalDev></PhysicalDevSection></PhysicalResource>";
}

TEST_F(bvnmgr_obsolete, RepositorySegmentsOfOtherOwnersGo) {
    TesselPtr t(devices() + "<TLERepository><VirtualDev id=\"9\" type=\"15\" guid=\"" + kRepo +
                "\"/></TLERepository>");
    ASSERT_NE(nullptr, t.t);
    ASSERT_EQ(0, remove_obsolete_repository_segments(t.t));
    // Kept: the repository's own (letter case aside), the other owner's non-repository segments but
    // its change map, the third owner's change map; the direct device is not looked at.
    EXPECT_EQ("15:100 4:400 4:500 1:600|4:700|15:800", segments(t));
    const std::string log = trace();
    // The first line comes from the pass over type 15, the second from the pass over type 4; 200
    // and 300 are the first sectors.
    EXPECT_NE(std::string::npos, log.find(std::string("Filter out obsolete TLE segments p1 200 for repository ") + kOther));
    EXPECT_NE(std::string::npos, log.find(std::string("Filter out obsolete TLE segments p1 300 for repository ") + kOther));
}

TEST_F(bvnmgr_obsolete, WithoutARepositoryEveryRepositorySegmentGoes) {
    TesselPtr t(devices());
    // With no TLERepository no owner is spared. 15:100 goes as well, and its owner takes 4:500
    // along, although one guid is in lower and the other in upper case. 4:700 stays, since p2 lost
    // no repository segment.
    ASSERT_EQ(0, remove_obsolete_repository_segments(t.t));
    EXPECT_EQ("4:400 1:600|4:700|15:800", segments(t));
    TesselPtr none("<PhysicalResource><PhysicalDevSection/></PhysicalResource>");
    // Having no virtualized device is a success with nothing to do; a null tessel is an error.
    EXPECT_EQ(0, remove_obsolete_repository_segments(none.t));
    EXPECT_EQ(-1, remove_obsolete_repository_segments(nullptr));
}

// --- Hosted-backup devices -----------------------------------------------------------------------------

using bvnmgr_rozadi = DxmlFiles;

// Two adapters match the module name: 6, in mixed case and first, and 7 after it. h1 is in use by
// virtual device 1, h2 has the same id on channel 2, h3 another id, and h4 the same id on the
// second adapter, so each can show one rule of the selection.
const char kHbaConf[] = R"(<PhysicalResource><PhysicalAdapter number="0" module="fakehba"/>
    <PhysicalAdapter number="6" module="RoZaDi"/><PhysicalAdapter number="7" module="rozadi"/><PhysicalDevSection>
    <PhysicalDev guid="h1" category="2" adapter="6" channel="0" id="1" lun="0"/>
    <PhysicalDev guid="h2" category="2" adapter="6" channel="2" id="1" lun="0"/>
    <PhysicalDev guid="h3" category="2" adapter="6" channel="0" id="2" lun="0"/>
    <PhysicalDev guid="h4" category="2" adapter="7" channel="0" id="1" lun="0"/>
    <PhysicalDev guid="d1" category="2" adapter="0" channel="0" id="1" lun="0"/></PhysicalDevSection></PhysicalResource>
    <VirtualDevs><VirtualDev id="1" type="1"><LocalDataSet kind="1"><PDevSection guid="h1" seqNo="1" isLast="1"/></LocalDataSet></VirtualDev></VirtualDevs>)";
// Here devices are nested in their adapter, and adapter 7 is absent, so it can be removed from the
// stored side only.
const char kHbaDyn[] = R"(<PhysicalResource><PhysicalAdapter number="6" status="1">
    <PhysicalDev guid="h1" adapter="6" channel="0" id="1" lun="0" status="1"/>
    <PhysicalDev guid="h2" adapter="6" channel="2" id="1" lun="0" status="1"/>
    <PhysicalDev guid="h3" adapter="6" channel="0" id="2" lun="0" status="1"/></PhysicalAdapter>
    <PhysicalAdapter number="0" status="1"><PhysicalDev guid="d1" adapter="0" channel="0" id="1" lun="0" status="1"/></PhysicalAdapter></PhysicalResource>)";

std::string guids(const Tessel *t) {
    std::string s;
    for (int k = 0; k < t->physicalResource.devSection.devCount; ++k)
        s += std::string(s.empty() ? "" : " ") + t->physicalResource.devSection.devices[k]->guid;
    return s;
}
std::string guids(const DynamicInfo *d) {
    std::string s;
    for (int a = 0; a < d->physicalResource.adptrCount; ++a)
        for (int k = 0; k < d->physicalResource.physicalAdapter[a]->devCount; ++k)
            s += std::string(s.empty() ? "" : " ") + d->physicalResource.physicalAdapter[a]->physicalDev[k]->guid;
    return s;
}

TEST_F(bvnmgr_rozadi, DevicesOfThePairsGoOnAnyChannelEvenWhenInUse) {
    putConf(kHbaConf);
    putDynamic(kHbaDyn);
    // ids and luns are read in pairs: (1, 0) meets h1 and h2, while (5, 0) meets nothing and does
    // not fail the call.
    const int ids[] = {1, 5}, luns[] = {0, 0};
    ASSERT_EQ(0, remove_scsi_rozadi_list(conf.c_str(), dyn.c_str(), ids, luns, 2));
    Tessel *t = readTessel(conf.c_str());
    ASSERT_NE(nullptr, t);
    EXPECT_EQ("h3 h4 d1", guids(t));  // only the first "rozadi" adapter, 6
    EXPECT_EQ(1, t->updateCount);
    freeTessel(t);
    DynamicInfo *d = readDynamicInfo(dyn.c_str());
    ASSERT_NE(nullptr, d);
    EXPECT_EQ("h3 d1", guids(d));
    freeDynamicInfo(d);
    EXPECT_TRUE(schemaValid());
    EXPECT_TRUE(lockFree());
}

TEST_F(bvnmgr_rozadi, NothingMatchedRewritesNothing) {
    putConf(kHbaConf);
    putDynamic(kHbaDyn);
    const std::string confBefore = bvtest_read_file(conf), dynBefore = bvtest_read_file(dyn);
    const int ids[] = {9}, luns[] = {0};
    EXPECT_EQ(0, remove_scsi_rozadi_list(conf.c_str(), dyn.c_str(), ids, luns, 1));
    EXPECT_EQ(confBefore, bvtest_read_file(conf));
    EXPECT_EQ(dynBefore, bvtest_read_file(dyn));

    // Without a virtual adapter the dynamic file is not read at all (it does not parse here).
    putConf(R"(<PhysicalResource><PhysicalAdapter number="0" module="fakehba"/></PhysicalResource>)");
    // A read of this text would fail with -1 and an event, as ReadFailures shows; 0 and an empty
    // log prove that none took place.
    bvtest_write_file(dyn, "not xml");
    EXPECT_EQ(0, remove_scsi_rozadi_list(conf.c_str(), dyn.c_str(), ids, luns, 1));
    EXPECT_TRUE(events().empty());
}

TEST_F(bvnmgr_rozadi, ReadFailures) {
    const int ids[] = {1}, luns[] = {0};
    EXPECT_EQ(-1, remove_scsi_rozadi_list(conf.c_str(), dyn.c_str(), ids, luns, 1));  // no stored file
    putConf(kHbaConf);
    bvtest_write_file(dyn, "not xml");
    // The stored file is written before the dynamic one is read, and stays written.
    EXPECT_EQ(-1, remove_scsi_rozadi_list(conf.c_str(), dyn.c_str(), ids, luns, 1));
    // h1 and h2 are gone from the stored file although the call returned -1, so a caller must not
    // take -1 to mean that nothing changed.
    Tessel *t = readTessel(conf.c_str());
    ASSERT_NE(nullptr, t);
    EXPECT_EQ("h3 h4 d1", guids(t));
    freeTessel(t);
    EXPECT_TRUE(lockFree());
    std::vector<QLNEventRecord> ev = events();
    ASSERT_EQ(2u, ev.size());
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(10204u, ev[k].id);
        EXPECT_EQ('E', ev[k].type);
        EXPECT_EQ("cannot parse configuration", ev[k].text);
    }
    // The order of the events follows the two calls: the missing stored file first, then the
    // dynamic text that does not parse.
    EXPECT_EQ(std::vector<std::string>{conf}, ev[0].params);
    EXPECT_EQ(std::vector<std::string>{dyn}, ev[1].params);
}

TEST_F(bvnmgr_rozadi, VirtualAdapterRemovedFromBoth) {
    TesselPtr t(kHbaConf);
    ASSERT_NE(nullptr, t.t);
    putDynamic(kHbaDyn);
    DynamicInfo *d = readDynamicInfo(dyn.c_str());
    ASSERT_NE(nullptr, d);
    // Each call takes the first matching adapter. 6 is on both sides, so 2; then 7 has become the
    // first and is missing in the dynamic data, so 1; then none is left, so 0.
    EXPECT_EQ(2, remove_rozadi_adapter(t.t, d));  // adapter 6, in both
    // h1, h2 and h3 go with the dynamic adapter that holds them.
    EXPECT_EQ("d1", guids(d));
    EXPECT_EQ(1, remove_rozadi_adapter(t.t, d));  // adapter 7, stored only
    EXPECT_EQ(0, remove_rozadi_adapter(t.t, d));
    ASSERT_EQ(1, t->physicalResource.adapterCount);
    EXPECT_EQ(0, t->physicalResource.adapters[0]->number);
    freeDynamicInfo(d);
}

}  // namespace
