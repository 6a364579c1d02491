// Rebuilding devices from the segment list: configurations and segment tables held in memory, the
// change-map information set by hand, the submissions read back from the list library's journal.
#include <cstdlib>
#include <strings.h>

#include "bvntrace.h"
#include "mgr_trace.h"
#include "qxutil.h"
#include "resgate.h"
#include "resgate_import_testkit.h"

using import_test::disk;
using import_test::E;
using import_test::resource;
using import_test::seg;

namespace {

const char kDisk[] = "7a7a7a7a-0000-4000-8000-000000000001";
const char kDisk2[] = "7a7a7a7a-0000-4000-8000-000000000002";
const char kA[] = "0000000a-0000-4000-8000-00000000000a";
const char kB[] = "0000000b-0000-4000-8000-00000000000b";
const char kC[] = "0000000c-0000-4000-8000-00000000000c";

// A data segment of data set ds, sequence n.
std::string data(const char *guid, int type, int first, int last, int ds, int n, int ts, const std::string &more = "") {
    std::string owner = more.find("owner=") == std::string::npos ? "owner=\"srv\" " : "";
    return seg(guid, type, first, last,
               owner + "dataSet=\"" + std::to_string(ds) + "\" seqNo=\"" + std::to_string(n) +
                   "\" isLast=\"1\" timestamp=\"" + std::to_string(ts) + "\" " + more);
}

class resgate_import_segments : public import_test::Import {
  protected:
    void TearDown() override {
        recoverTLE = 0;
        offlineImport = 0;
        resgateDebugLevel = 0;
        import_test::Import::TearDown();
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
};

}  // namespace

// A segment of another server, a deleted one and one without data change nothing; one without owner
// text is this server's. A new device gets its sections in data-set order, its size, and its list.
TEST_F(resgate_import_segments, OwnersDeletedAndANewDevice) {
    load(resource(disk(kDisk, data(kA, 1, 12000, 12099, 0, 1, 50, "owner=\"other\"") +
                                  data(kB, 1, 12100, 12199, 0, 1, 50, "isDeleted=\"1\"") +
                                  data(kB, 1, 12200, 12299, 0, 0, 50) +
                                  seg(kC, 1, 13000, 13099, "dataSet=\"0\" seqNo=\"2\" isLast=\"1\" timestamp=\"50\"") +
                                  seg(kC, 1, 12900, 12999, "dataSet=\"0\" seqNo=\"1\" timestamp=\"50\""))));
    umapInfo(kC, {E(0, 50)});
    EXPECT_EQ(1, rebuild());
    EXPECT_EQ(nullptr, byGuid(kA));
    EXPECT_EQ(nullptr, byGuid(kB));
    VirtualDev *c = byGuid(kC);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(1, c->changeState);
    EXPECT_EQ(1, t->virtualDevCount);
    EXPECT_EQ(199, c->lastSector);
    EXPECT_EQ(512, c->blockSize);
    EXPECT_STREQ(t->inquiryString ? t->inquiryString : "000002121F000032QUELAN  BREVAN DISK     v1.0",
                 c->inquiryString);
    LocalDataSet *p = getPrimaryDataSet(c);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, p->dataSet);
    ASSERT_EQ(2, p->sectionCount);
    EXPECT_EQ(13000, p->sections[0]->firstSector);
    EXPECT_EQ(2, p->sections[0]->seqNo);
    EXPECT_EQ(1, XMLIsVDevComplete(t, c));

    // The same walk again changes nothing.
    EXPECT_EQ(0, rebuild());
}

// Resource devices: a group's cache at 5,000,000 + the group index with its group, ungrouped caches
// from 1,000,000,001 up, snapshot and Emberfield resources from the same counter with their records.
TEST_F(resgate_import_segments, ResourceVids) {
    const char kG[] = "0000000d-0000-4000-8000-00000000000d";
    load(resource(disk(kDisk, data(kA, 12, 12000, 12099, 0, 1, 5, "groupName=\"grp\" peerGuid=\"pp\"") +
                                  data(kB, 12, 12100, 12199, 0, 1, 5) + data(kC, 12, 12200, 12299, 0, 1, 5) +
                                  data(kG, 13, 12300, 12399, 0, 1, 5))),
         "nextSnapshotGroupIndex=\"3\"");
    for (const char *g : {kA, kB, kC, kG}) umapInfo(g, {E(0, 5)});
    EXPECT_EQ(1, rebuild());
    VirtualDev *a = byGuid(kA), *b = byGuid(kB), *c = byGuid(kC), *g = byGuid(kG);
    ASSERT_TRUE(a && b && c && g);
    EXPECT_EQ(5000003, a->id);
    EXPECT_EQ(1000000001, b->id);
    EXPECT_EQ(1000000002, c->id);
    EXPECT_EQ(1000000003, g->id);
    EXPECT_EQ(1000000004, t->nextSnapshotId);
    ASSERT_EQ(1, t->snapshotGroupCount);
    EXPECT_STREQ("grp", t->snapshotGroups[0]->name);
    EXPECT_EQ(3, t->snapshotGroups[0]->index);
    EXPECT_EQ(5000003, t->snapshotGroups[0]->groupCache->vid);
    EXPECT_EQ(4, t->nextSnapshotGroupIndex);
    EXPECT_EQ(3, t->cacheDevCount);
    ASSERT_NE(nullptr, a->cacheResource);
    EXPECT_STREQ("grp", a->cacheResource->groupName);
    EXPECT_STREQ("pp", a->cacheResource->peerGuid);
    EXPECT_EQ(nullptr, b->cacheResource->groupName);
    ASSERT_NE(nullptr, g->emberfieldResource);
    EXPECT_EQ(1, t->emberfieldDevCount);
    EXPECT_EQ(50, g->emberfieldResource->policyParam3);
    EXPECT_EQ(30, g->emberfieldResource->interval);
}

// A tape whose disk now says another type: a new VID only when it carried tape properties and the new
// type is not 25; it leaves the tape list for the new type's.
TEST_F(resgate_import_segments, TapeTurnedIntoAnotherType) {
    struct {
        const char *what;
        bool props;
        int type;
        bool newVid;
    } rows[] = {{"properties, disk", true, 1, true}, {"properties, replica 25", true, 25, false},
                {"no properties, disk", false, 1, false}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        freeTessel(t);
        Tally_deleteLwPDevSegmentList(segments);
        Tally_deleteLwUmapInfoList(umap);
        umap = Tally_newLwUmapInfoList();
        std::string tape = "<TapeDevs><VirtualDev id=\"10000005\" type=\"16\" guid=\"" + std::string(kA) + "\">" +
                           (r.props ? "<TapeProperties mediaType=\"LTO3\" barcode=\"B1\"/>" : "") +
                           "</VirtualDev></TapeDevs>";
        load(resource(disk(kDisk, data(kA, r.type, 12000, 12099, 0, 1, 5))) + tape);
        umapInfo(kA, {E(0, 5)});
        EXPECT_EQ(1, rebuild());
        VirtualDev *v = byGuid(kA);
        ASSERT_NE(nullptr, v);
        EXPECT_EQ(r.type, v->type);
        EXPECT_EQ(0, t->tapeDevCount);
        EXPECT_EQ(r.newVid, v->id != 10000005) << v->id;
        EXPECT_EQ(r.props && r.type == 25, v->tapeProperties != nullptr);
        EXPECT_EQ(2, v->changeState);
    }
}

// A repository found on disk that is not the configured one has its segments submitted for removal
// from its disk; the configured repository's stay.
TEST_F(resgate_import_segments, ObsoleteRepositoryRemoved) {
    const char kR1[] = "000000f1-0000-4000-8000-0000000000f1";
    const char kR2[] = "000000f2-0000-4000-8000-0000000000f2";
    load(resource(disk(kDisk, data(kR1, 15, 12000, 12099, 0, 1, 5) + data(kR2, 15, 12100, 12199, 0, 1, 5) +
                                  data(kR2, 15, 12200, 12299, 0, 2, 5))) +
         "<TLERepository><VirtualDev id=\"7\" type=\"15\" guid=\"" + std::string(kR1) + "\"/></TLERepository>");
    EXPECT_EQ(1, rebuild());
    auto journal = import_test::rows("SELECT call, arg FROM journal ORDER BY seq");
    EXPECT_EQ((std::vector<std::string>{std::string("ul_submit_rm_seg|") + kDisk + " 12100 12199",
                                        std::string("ul_submit_mod_pdev_ex|") + kDisk,
                                        std::string("ul_submit_rm_seg|") + kDisk + " 12200 12299",
                                        std::string("ul_submit_mod_pdev_ex|") + kDisk}),
              journal);

    // In recovery mode nothing is removed.
    freeTessel(t);
    Tally_deleteLwPDevSegmentList(segments);
    recoverTLE = 1;
    load(resource(disk(kDisk, data(kR2, 15, 12100, 12199, 0, 1, 5))));
    rebuild();
    EXPECT_EQ(4u, import_test::rows("SELECT call FROM journal").size());
    ASSERT_NE(nullptr, t->tleRepository);
    EXPECT_STREQ(kR2, t->tleRepository->guid);
    EXPECT_EQ(1, t->vtlEnabled);
}

// A newer copy on disk replaces an unloaded device's older sections; a loaded device with a complete
// mirror keeps its mirror sections.
TEST_F(resgate_import_segments, NewerCopyAndLoadedCompleteMirror) {
    std::string dev = "<VirtualDevs><VirtualDev id=\"10\" type=\"1\" guid=\"" + std::string(kA) +
                      "\" lastSector=\"99\">"
                      "<LocalDataSet kind=\"1\" dataSet=\"0\"><PDevSection guid=\"" + kDisk2 +
                      "\" firstSector=\"0\" lastSector=\"99\" seqNo=\"1\" isLast=\"1\" timestamp=\"100\"/></LocalDataSet>"
                      "<LocalDataSet kind=\"2\" dataSet=\"1\"><PDevSection guid=\"" + kDisk2 +
                      "\" firstSector=\"100\" lastSector=\"199\" seqNo=\"1\" isLast=\"1\" timestamp=\"100\"/></LocalDataSet>"
                      "</VirtualDev></VirtualDevs>";
    std::string disks = disk(kDisk, data(kA, 1, 12000, 12099, 0, 1, 200) + data(kA, 1, 12100, 12199, 1, 1, 200));
    for (bool loaded : {true, false}) {
        SCOPED_TRACE(loaded ? "loaded" : "not loaded");
        freeTessel(t);
        Tally_deleteLwPDevSegmentList(segments);
        Tally_deleteLwUmapInfoList(umap);
        umap = Tally_newLwUmapInfoList();
        free(mirrors.vdevs);
        mirrors = {};
        load(resource(disks) + dev);
        umapInfo(kA, {E(1, 200, 'm', 20), E(0, 200, 'p', 30)});
        rebuild(loaded ? std::vector<int>{10} : std::vector<int>{});
        VirtualDev *v = getVirtualDev(t, 10);
        LocalDataSet *m = getMirrorDataSet(v), *p = getPrimaryDataSet(v);
        ASSERT_EQ(1, m->sectionCount);
        EXPECT_STREQ(loaded ? kDisk2 : kDisk, m->sections[0]->guid);
        ASSERT_EQ(1, p->sectionCount);
        // A loaded device's primary is never dropped.
        EXPECT_STREQ(loaded ? kDisk2 : kDisk, p->sections[0]->guid);
        EXPECT_EQ(0, mirrors.count);
    }
}

// A device seen through a service-enabled disk: a peer of category 1 attaches nothing, another peer
// becomes service-enabled. The mirror list takes a loaded device whose mirror gets a section.
TEST_F(resgate_import_segments, PeerDisksAndMirrorList) {
    load(resource(disk(kDisk, data(kA, 1, 12000, 12099, 0, 1, 5, std::string("peerGuid=\"") + kDisk2 + "\"") +
                                  data(kB, 1, 12100, 12199, 0, 1, 5, "peerGuid=\"7a7a7a7a-0000-4000-8000-000000000003\"") +
                                  data(kC, 1, 12200, 12299, 1, 1, 5)) +
                  disk(kDisk2, "", 1) + disk("7a7a7a7a-0000-4000-8000-000000000003", "", 4)) +
         "<VirtualDevs><VirtualDev id=\"12\" type=\"1\" guid=\"" + std::string(kC) +
         "\"><LocalDataSet kind=\"1\" dataSet=\"0\"/></VirtualDev></VirtualDevs>");
    umapInfo(kA, {E(0, 5)});
    umapInfo(kB, {E(0, 5)});
    umapInfo(kC, {E(1, 5, 'm'), E(0, 5, 'p')});
    rebuild({12});
    EXPECT_EQ(nullptr, getPrimaryDataSet(byGuid(kA)));
    EXPECT_EQ(1, getPrimaryDataSet(byGuid(kB))->sectionCount);
    EXPECT_EQ(5, getPhysicalDevByGuid(t, "7a7a7a7a-0000-4000-8000-000000000003")->category);
    ASSERT_EQ(1, mirrors.count);
    EXPECT_EQ(12, mirrors.vdevs[0]->id);
}

// Disk data out of bounds is refused without a crash: over-long texts, a reversed or out-of-disk
// range, a disk of more segments than the walk takes, a data set full of sections.
TEST_F(resgate_import_segments, OutsideInputBounds) {
    std::string longText(4000, 'o');
    struct {
        const char *what;
        std::string segment;
    } rows[] = {
        {"4000-character owner", seg(kA, 1, 12000, 12099, "owner=\"" + longText + "\" seqNo=\"1\"")},
        {"long group name", data(kA, 12, 12000, 12099, 0, 1, 5, "groupName=\"" + std::string(64, 'g') + "\"")},
        {"last sector below the first", data(kA, 1, 12099, 12000, 0, 1, 5)},
        {"beyond the disk", data(kA, 1, 19990, 20010, 0, 1, 5)},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        freeTessel(t);
        Tally_deleteLwPDevSegmentList(segments);
        load(resource(disk(kDisk, r.segment)));
        EXPECT_EQ(0, rebuild());
        EXPECT_EQ(0, relate());
        EXPECT_EQ(0, t->virtualDevCount + t->cacheDevCount);
    }
    EXPECT_NE(std::string::npos, trace().find("MGT_ERROR: bad segment " + std::string(kA) + " 12099 12000"));

    // A device GUID over its room, which the table's reader would refuse, put in by hand.
    freeTessel(t);
    Tally_deleteLwPDevSegmentList(segments);
    load(resource(disk(kDisk, data(kA, 1, 12000, 12099, 0, 1, 5))));
    DynamicDiskSegment *first = getPhysicalDevByGuid(t, kDisk)->segments[0];
    free(first->guid);
    first->guid = strdup((std::string(kA) + std::string(4000, '0')).c_str());
    Tally_deleteLwPDevSegmentList(segments);
    segments = Tally_newLwPDevSegmentList(t, 1, 2);
    EXPECT_EQ(0, rebuild());
    EXPECT_EQ(0, relate());
    EXPECT_EQ(0, t->virtualDevCount);

    // A disk holding more segments than the walk reads: those past the cap are not reached.
    freeTessel(t);
    Tally_deleteLwPDevSegmentList(segments);
    load(resource(disk(kDisk, "")));
    PhysicalDev *d = getPhysicalDevByGuid(t, kDisk);
    const int n = IMPORT_MAX_DISK_SEGMENTS + 10;
    d->segments = reinterpret_cast<DynamicDiskSegment **>(allocPtrArray(n));
    ASSERT_NE(nullptr, d->segments);
    for (int i = 0; i < n; ++i) {
        auto *s = static_cast<DynamicDiskSegment *>(calloc(1, sizeof(DynamicDiskSegment)));
        s->guid = strdup(i < IMPORT_MAX_DISK_SEGMENTS ? kB : kA);
        s->owner = strdup(i < IMPORT_MAX_DISK_SEGMENTS ? "other" : "srv");
        s->type = 1;
        s->firstSector = s->lastSector = 12000;
        s->seqNo = 1;
        d->segments[i] = s;
    }
    d->segmentCount = n;
    Tally_deleteLwPDevSegmentList(segments);
    segments = Tally_newLwPDevSegmentList(t, 1, 2);
    umapInfo(kA, {E(0, 0)});
    EXPECT_EQ(0, rebuild());
    EXPECT_EQ(nullptr, byGuid(kA));
    EXPECT_NE(std::string::npos, trace().find("holds more than 65536 segments"));

    // A data set at its cap takes no further section.
    VirtualDev *v = creatEmptyVDev(t, 40, kC, "srv", 1);
    ASSERT_NE(nullptr, v);
    LocalDataSet *ds = static_cast<LocalDataSet *>(calloc(1, sizeof(LocalDataSet)));
    ds->kind = 1;
    ds->sections = reinterpret_cast<PDevSection **>(allocPtrArray(IMPORT_MAX_SECTIONS));
    for (int i = 0; i < IMPORT_MAX_SECTIONS; ++i) {
        auto *s = static_cast<PDevSection *>(calloc(1, sizeof(PDevSection)));
        s->guid = strdup(kDisk2);
        s->firstSector = s->lastSector = i;
        s->seqNo = i + 1;
        ds->sections[i] = s;
    }
    ds->sectionCount = IMPORT_MAX_SECTIONS;
    v->dataSets[0] = ds;
    v->dataSetCount = 1;
    DynamicDiskSegment more{};
    more.guid = const_cast<char *>(kC);
    more.type = 1;
    more.firstSector = more.lastSector = 19000;
    more.seqNo = IMPORT_MAX_SECTIONS + 1;
    umapInfo(kC, {E(0, 0)});
    EXPECT_EQ(-1, addPDevSection(t, v, 1, kDisk, &more, &mirrors, umap));
    EXPECT_EQ(IMPORT_MAX_SECTIONS, ds->sectionCount);
    t->lastVDevLookup = nullptr;
    emptyVirtualDev(v);
    free(v);
}

// Sections the disks no longer hold are dropped: a change-map segment and a section gone from the
// table, one on another server's disk; one on a direct disk or an unknown one stays.
TEST_F(resgate_import_segments, ObsoleteSectionsRemoved) {
    const char kOther[] = "7a7a7a7a-0000-4000-8000-000000000005";
    load(resource(disk(kDisk, data(kA, 1, 12000, 12099, 0, 1, 5) + data(kA, 4, 12200, 12299, 0, 1, 5)) +
                  disk(kOther, seg(kA, 1, 12000, 12099, "owner=\"other\" seqNo=\"1\"")) +
                  disk(kDisk2, "", 2)));
    auto sec = [](const char *g, int first, int last, int n) {
        return "<PDevSection guid=\"" + std::string(g) + "\" firstSector=\"" + std::to_string(first) +
               "\" lastSector=\"" + std::to_string(last) + "\" seqNo=\"" + std::to_string(n) + "\"/>";
    };
    LocalDataSet *ds = nullptr;
    {
        Tessel *x = qlnxml_test::parseTessel(
            "<VirtualDevs><VirtualDev id=\"3\" type=\"1\"><LocalDataSet kind=\"1\"><UmapSegment guid=\"" +
            std::string(kDisk) + "\" firstSector=\"12300\" lastSector=\"12399\"/>" + sec(kDisk, 12000, 12099, 1) +
            sec(kDisk, 12100, 12199, 2) + sec(kOther, 12000, 12099, 3) + sec(kDisk2, 0, 9, 4) +
            sec("7a7a7a7a-0000-4000-8000-000000000009", 0, 9, 5) + "</LocalDataSet></VirtualDev></VirtualDevs>");
        ASSERT_NE(nullptr, x);
        ds = getPrimaryDataSet(x->virtualDevs[0]);
        resgateDebugLevel = 0;
        EXPECT_EQ(1, __remove_obsolete_pdev_sections_lds(t, ds, kA));
        EXPECT_EQ(nullptr, ds->umapSegment);
        ASSERT_EQ(3, ds->sectionCount);
        EXPECT_EQ(1, ds->sections[0]->seqNo);
        EXPECT_EQ(4, ds->sections[1]->seqNo);
        EXPECT_EQ(5, ds->sections[2]->seqNo);
        EXPECT_EQ(0, __remove_obsolete_pdev_sections_lds(t, ds, kA));
        EXPECT_EQ(-1, __remove_obsolete_pdev_sections_lds(t, nullptr, kA));
        freeTessel(x);
    }
    EXPECT_NE(std::string::npos,
              trace().find("MGT_INFO: remove from vdev guid " + std::string(kA) + " obsolete pdev section segment " + kDisk +
                           " 12100 12199"));
    // A GUID of another case still names the segment.
    EXPECT_EQ(1, XMLIsSegmentLoadable(t, kDisk, "0000000A-0000-4000-8000-00000000000A", 12000, 12099));
}
