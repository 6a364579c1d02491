// Device relations from change-map segments: resource devices, names, change-map segments and NAS
// file systems restored from a segment list held in memory.
#include <cstdlib>
#include <set>

#include "bvntrace.h"
#include "mgr_trace.h"
#include "resgate.h"
#include "resgate_import_testkit.h"

using import_test::disk;
using import_test::E;
using import_test::resource;
using import_test::seg;

namespace {

// Writes small configurations and disk segments as XML text, loads them through the test kit, runs
// relate() and checks the devices and records that result. The fixture's base holds the
// configuration t, the segment list, the data set information umap and the mirror list, which the
// steps of one test share. A test that loads more than once therefore frees the old configuration
// and segments first. Where a change-map segment or a name is expected to be taken, umapInfo()
// must first name the data set. The last test runs rebuild() before relate(), because it checks
// how the two passes work together.
const char kDisk[] = "7a7a7a7a-0000-4000-8000-000000000001";
const char kA[] = "0000000a-0000-4000-8000-00000000000a";
const char kB[] = "0000000b-0000-4000-8000-00000000000b";
const char kCache[] = "000000c0-0000-4000-8000-0000000000c0";
const char kSnap[] = "000000d0-0000-4000-8000-0000000000d0";
const char kEmber[] = "000000e0-0000-4000-8000-0000000000e0";

// A change-map segment of data set ds.
std::string cmap(const char *guid, int first, int ds, int ts, const std::string &more = "") {
    // Each segment spans 100 sectors, so 12000 ends at 12099 and the next can start at 12100
    // without overlap. The text in more is added as further attributes.
    return seg(guid, 4, first, first + 99,
               "owner=\"srv\" dataSet=\"" + std::to_string(ds) + "\" seqNo=\"1\" timestamp=\"" + std::to_string(ts) +
                   "\" " + more);
}

// A plain type 1 device; body takes nested elements such as its data sets.
std::string device(int vid, const char *guid, const std::string &attrs = "", const std::string &body = "") {
    return "<VirtualDev id=\"" + std::to_string(vid) + "\" type=\"1\" guid=\"" + guid + "\" " + attrs + ">" + body +
           "</VirtualDev>";
}

class resgate_import_relations : public import_test::Import {
  protected:
    void TearDown() override {
        // offlineImport is global and changeMap reads it, so a value left behind would carry over
        // into the next test.
        offlineImport = 0;
        import_test::Import::TearDown();
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
};

}  // namespace

// Cache, snapshot and Emberfield resources named by a change map: the missing devices made at their
// owner-relative VIDs, the settings records made, a group's cache at 5,000,000 + the group index.
TEST_F(resgate_import_relations, ResourceDevicesAndRecords) {
    // A GUID of its own, since the grouped path stops as soon as a device with the cache's GUID
    // exists.
    const char kGroupCache[] = "000000c1-0000-4000-8000-0000000000c1";
    // Device 10 names all three resources and no group, device 11 only a grouped cache. Starting
    // the group index at 2 puts the group's cache at 5000002.
    load(resource(disk(kDisk, cmap(kA, 12000, 0, 5,
                                   std::string("cacheGuid=\"") + kCache + "\" snapshotGuid=\"" + kSnap +
                                       "\" emberfieldGuid=\"" + kEmber + "\" emberfieldSize=\"3145728\" peerGuid=\"pg\"") +
                                  cmap(kB, 12100, 0, 5,
                                       std::string("cacheGuid=\"") + kGroupCache + "\" groupName=\"nightly\""))) +
             "<VirtualDevs>" + device(10, kA) + device(11, kB) + "</VirtualDevs>",
         "nextSnapshotGroupIndex=\"2\"");
    EXPECT_EQ(1, relate());
    VirtualDev *a = getVirtualDev(t, 10), *b = getVirtualDev(t, 11);
    // Each resource sits at a fixed distance from its owner, here device 10: cache 2000000,
    // snapshot 1000000, Emberfield 3000000.
    ASSERT_NE(nullptr, getVirtualDev(t, 2000010));
    EXPECT_STREQ(kCache, getVirtualDev(t, 2000010)->guid);
    EXPECT_EQ(12, getVirtualDev(t, 2000010)->type);
    ASSERT_NE(nullptr, getVirtualDev(t, 1000010));
    EXPECT_EQ(9, getVirtualDev(t, 1000010)->type);
    ASSERT_NE(nullptr, getVirtualDev(t, 3000010));
    EXPECT_EQ(13, getVirtualDev(t, 3000010)->type);
    EXPECT_EQ(1, a->cacheEnabled);
    ASSERT_NE(nullptr, a->cacheResource);
    // The owner's record must name the same VID as the device made above, or the two would not
    // belong together.
    EXPECT_EQ(2000010, a->cacheResource->vid);
    EXPECT_STREQ("pg", a->cacheResource->peerGuid);
    ASSERT_NE(nullptr, a->snapshotResource);
    EXPECT_EQ(1000010, a->snapshotResource->vid);
    EXPECT_EQ(80, a->snapshotResource->policyValue);
    EXPECT_EQ(20, a->snapshotResource->policyWord);
    ASSERT_NE(nullptr, a->emberfieldResource);
    EXPECT_EQ(3000010, a->emberfieldResource->vid);
    // 3145728 divides evenly by 1048576, which gives 3 with unit 2.
    EXPECT_EQ(3, a->emberfieldResource->size);
    EXPECT_EQ(2, a->emberfieldResource->sizeUnit);

    // The grouped cache: a group of the naming device's type, no local cache on the device.
    EXPECT_EQ(0, b->cacheEnabled);
    ASSERT_NE(nullptr, getVirtualDev(t, 5000002));
    EXPECT_STREQ(kGroupCache, getVirtualDev(t, 5000002)->guid);
    ASSERT_EQ(1, t->snapshotGroupCount);
    EXPECT_STREQ("nightly", t->snapshotGroups[0]->name);
    EXPECT_EQ(1, t->snapshotGroups[0]->type);
    // Making the group used index 2, so the next one is 3.
    EXPECT_EQ(3, t->nextSnapshotGroupIndex);

    // Seen again, nothing is added.
    int devices = t->cacheDevCount + t->snapshotDevCount + t->emberfieldDevCount;
    // Two caches, local and grouped, plus one snapshot and one Emberfield device.
    EXPECT_EQ(4, devices);
    // Cleared by hand so that a mark left by the second pass would show in the last check.
    a->changeState = 0;
    EXPECT_EQ(0, relate());
    EXPECT_EQ(devices, t->cacheDevCount + t->snapshotDevCount + t->emberfieldDevCount);
    EXPECT_EQ(0, a->changeState);
}

// One row for each branch of the size conversion: zero, a multiple of 1048576, a multiple of 1024,
// and a number that is neither.
TEST_F(resgate_import_relations, EmberfieldSizeUnits) {
    struct {
        int size, value, unit;
    } rows[] = {{0, 1, 1}, {2097152, 2, 2}, {3072, 3, 1}, {1000, 1000, 0}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.size);
        // Every row needs a fresh configuration: an existing Emberfield record keeps its size, so
        // reusing one would test the first row only.
        freeTessel(t);
        Tally_deleteLwPDevSegmentList(segments);
        load(resource(disk(kDisk, cmap(kA, 12000, 0, 5,
                                       std::string("emberfieldGuid=\"") + kEmber + "\" emberfieldSize=\"" +
                                           std::to_string(r.size) + "\""))) +
             "<VirtualDevs>" + device(10, kA) + "</VirtualDevs>");
        relate();
        ASSERT_NE(nullptr, getVirtualDev(t, 10)->emberfieldResource);
        EXPECT_EQ(r.value, getVirtualDev(t, 10)->emberfieldResource->size);
        EXPECT_EQ(r.unit, getVirtualDev(t, 10)->emberfieldResource->sizeUnit);
    }
}

// A change map without its device: a virtual tape with the lite table's VID, or with both
// bare-metal-recovery texts a recovery device.
TEST_F(resgate_import_relations, DevicelessChangeMaps) {
    // Neither GUID has a device in the configuration. Only the second segment carries both
    // recovery texts.
    load(resource(disk(kDisk, cmap(kA, 12000, 0, 5) + cmap(kB, 12100, 0, 5, "bmrName=\"img\" bmrHost=\"h1\""))));
    umapInfo(kA, {E(0, 5)});
    // Read before relate(), which takes a tape VID itself.
    int expected = tape_lite_next_vid("srv") + 1;
    EXPECT_EQ(1, relate());
    VirtualDev *tape = byGuid(kA), *bmr = byGuid(kB);
    ASSERT_TRUE(tape && bmr);
    EXPECT_EQ(16, tape->type);
    EXPECT_EQ(expected, tape->id);
    EXPECT_EQ(1, t->tapeDevCount);
    ASSERT_NE(nullptr, tape->tapeProperties);
    EXPECT_EQ(-1, tape->tapeProperties->mediaTypeCode);
    EXPECT_STREQ("DLTIV", tape->tapeProperties->mediaType);
    EXPECT_EQ(22, bmr->type);
    EXPECT_EQ(1, t->bmrDevCount);
    EXPECT_STREQ("img", bmr->bmrName);
    EXPECT_STREQ("h1", bmr->bmrHost);
    // The tape's primary got its change-map segment.
    LocalDataSet *p = getPrimaryDataSet(tape);
    // The data set did not exist either; changeMap made it from the guess that data set 0 is the
    // primary.
    ASSERT_NE(nullptr, p);
    ASSERT_NE(nullptr, p->umapSegment);
    // The segment names the disk that holds the change map, not the device it belongs to.
    EXPECT_STREQ(kDisk, p->umapSegment->guid);
    EXPECT_EQ(12000, p->umapSegment->firstSector);
    // These two words are the constants the import writes into each segment it sets, not values
    // from the disk text.
    EXPECT_EQ(131072, p->umapSegment->mapWord1);
    EXPECT_EQ(128, p->umapSegment->mapWord2);
}

// A loaded device's change maps stay, except its mirror's while that data set is incomplete.
TEST_F(resgate_import_relations, LoadedDeviceKeepsChangeMaps) {
    // Timestamp 1 is older than the 5 on disk, so age alone would let both change maps be
    // replaced.
    std::string umaps = "<UmapSegment guid=\"" + std::string(kDisk) + "\" firstSector=\"100\" lastSector=\"199\" timestamp=\"1\"/>";
    // Both data sets carry a change map but no data segments.
    std::string body = "<LocalDataSet kind=\"1\" dataSet=\"0\">" + umaps + "</LocalDataSet><LocalDataSet kind=\"2\" dataSet=\"1\">" +
                       umaps + "</LocalDataSet>";
    load(resource(disk(kDisk, cmap(kA, 12000, 0, 5) + cmap(kA, 12100, 1, 5))) + "<VirtualDevs>" +
         device(10, kA, "", body) + "</VirtualDevs>");
    // Marks data set 1 as the mirror and 0 as the primary, which is what the two guesses then
    // return.
    umapInfo(kA, {E(1, 5, 'm', 1), E(0, 5, 'p', 2)});
    // Passing 10 makes the device count as loaded.
    EXPECT_EQ(1, relate({10}));
    VirtualDev *v = getVirtualDev(t, 10);
    // Still the configured segment, although the disk has a newer one.
    EXPECT_EQ(100, getPrimaryDataSet(v)->umapSegment->firstSector);
    EXPECT_EQ(12100, getMirrorDataSet(v)->umapSegment->firstSector);
    // The loaded device whose mirror was filled is handed back in the list.
    ASSERT_EQ(1, mirrors.count);
    EXPECT_EQ(v, mirrors.vdevs[0]);

    // Not loaded: both are replaced by the newer ones.
    freeTessel(t);
    Tally_deleteLwPDevSegmentList(segments);
    // The list is emptied so that the count checked at the end comes from the second run alone.
    free(mirrors.vdevs);
    mirrors = {};
    load(resource(disk(kDisk, cmap(kA, 12000, 0, 5) + cmap(kA, 12100, 1, 5))) + "<VirtualDevs>" +
         device(10, kA, "", body) + "</VirtualDevs>");
    // The data set information is a separate list that the reload does not touch, so it need not
    // be given again.
    EXPECT_EQ(1, relate());
    v = getVirtualDev(t, 10);
    EXPECT_EQ(12000, getPrimaryDataSet(v)->umapSegment->firstSector);
    EXPECT_EQ(12100, getMirrorDataSet(v)->umapSegment->firstSector);
    EXPECT_EQ(0, mirrors.count);
}

// Names: "null" never becomes a name, a device without a name takes none, one with another name
// takes the disk's. Of two change maps of data set 0 the newer wins; of data set 2 the first stays.
TEST_F(resgate_import_relations, NamesAndNewerChangeMap) {
    struct {
        // A null own leaves the name attribute out, and a null want means that the device must
        // still have no name afterwards. The upper-case NULL in the first row shows that the
        // comparison ignores case.
        const char *what, *own, *disk, *want;
    } rows[] = {{"null on disk", "Disk-10", "NULL", "Disk-10"},
                {"no name of its own", nullptr, "payroll", nullptr},
                {"another name", "Disk-10", "payroll", "payroll"},
                {"empty on disk", "Disk-10", "", "Disk-10"}};
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        freeTessel(t);
        Tally_deleteLwPDevSegmentList(segments);
        std::string own = r.own ? std::string("name=\"") + r.own + "\"" : "";
        // Renewed for every row so that entries from earlier rows do not pile up.
        Tally_deleteLwUmapInfoList(umap);
        umap = Tally_newLwUmapInfoList();
        // Needed even though only names are checked: a name is taken together with an accepted
        // change map, and without a primary guess none is accepted.
        umapInfo(kA, {E(0, 5)});
        load(resource(disk(kDisk, cmap(kA, 12000, 0, 5, std::string("name=\"") + r.disk + "\""))) + "<VirtualDevs>" +
             device(10, kA, own) + "</VirtualDevs>");
        relate();
        const char *name = getVirtualDev(t, 10)->name;
        if (r.want)
            EXPECT_STREQ(r.want, name);
        else
            EXPECT_EQ(nullptr, name);
    }

    // Both segments belong to the same data set, with timestamps 5 and then 9. For 0 the second
    // replaces the first and the start is 12100; for 2 no replacement is allowed and it stays
    // 12000.
    for (int ds : {0, 2}) {
        SCOPED_TRACE(ds);
        freeTessel(t);
        Tally_deleteLwPDevSegmentList(segments);
        Tally_deleteLwUmapInfoList(umap);
        umap = Tally_newLwUmapInfoList();
        load(resource(disk(kDisk, cmap(kA, 12000, ds, 5) + cmap(kA, 12100, ds, 9))) + "<VirtualDevs>" + device(10, kA) +
             "</VirtualDevs>");
        // With this single entry the data set under test is guessed as the primary, also when its
        // number is 2.
        umapInfo(kA, {E(ds, 9)});
        relate();
        EXPECT_EQ(ds == 0 ? 12100 : 12000, getPrimaryDataSet(getVirtualDev(t, 10))->umapSegment->firstSector);
    }
}

// Replica settings, NAS file systems, and a resource VID another device holds.
TEST_F(resgate_import_relations, ReplicasNasAndVidCollision) {
    const char kNas[] = "000000aa-0000-4000-8000-0000000000aa";
    const char kRep[] = "000000bb-0000-4000-8000-0000000000bb";
    // Five cases share one disk: an ordinary device with a replica host, a type 5 replica, a NAS
    // segment without a device, a file system type of 99 just below the accepted range, and a
    // cache whose VID, 11 plus 2000000, device 2000011 already holds.
    load(resource(disk(kDisk, cmap(kA, 12000, 0, 5, "replicaHost=\"far\" replicaTarget=\"t1\"") +
                                  cmap(kRep, 12100, 0, 5, "replicaHost=\"near\"") +
                                  seg(kNas, 11, 12200, 12299, "owner=\"srv\" seqNo=\"1\" fsType=\"103\" nasText=\"vol\" nasValue=\"7\"") +
                                  seg(kB, 11, 12300, 12399, "owner=\"srv\" seqNo=\"1\" fsType=\"99\"") +
                                  cmap(kB, 12400, 0, 5, std::string("cacheGuid=\"") + kCache + "\""))) +
             "<VirtualDevs>" + device(10, kA) + device(2000011, "000000ff-0000-4000-8000-0000000000ff") +
             device(11, kB) + "</VirtualDevs><ReplicaDevs><VirtualDev id=\"12\" type=\"5\" guid=\"" + kRep +
             "\"/></ReplicaDevs>");
    EXPECT_EQ(1, relate());
    VirtualDev *a = getVirtualDev(t, 10), *rep = getVirtualDev(t, 12);
    // Device 10 is not of a replica type, so it gets a Replica; device 12 is type 5 and gets a
    // ReplicaInfo.
    ASSERT_NE(nullptr, a->replica);
    EXPECT_EQ(3, a->replica->replicaWord0);
    EXPECT_EQ(-1, a->replica->replicaWord1);
    EXPECT_STREQ("far", a->replica->hostName);
    EXPECT_STREQ("t1", a->replica->replicaTarget);
    EXPECT_STREQ("", a->replica->replicaText);
    ASSERT_NE(nullptr, rep->replicaInfo);
    EXPECT_STREQ("near", rep->replicaInfo->hostName);
    // The segment gives no target, which is stored as an empty string and not as null.
    EXPECT_STREQ("", rep->replicaInfo->replicaTarget);
    EXPECT_EQ(-1, rep->replicaInfo->infoWord);

    VirtualDev *nas = byGuid(kNas);
    ASSERT_NE(nullptr, nas);
    // The new device keeps the type of its type 11 segment; one made from a change map in the same
    // step would be type 2.
    EXPECT_EQ(11, nas->type);
    EXPECT_EQ(1, t->nasDevCount);
    ASSERT_NE(nullptr, nas->nasFileSystem);
    EXPECT_EQ(103, nas->nasFileSystem->fsType);
    EXPECT_STREQ("vol", nas->nasFileSystem->nasText);
    EXPECT_EQ(7, nas->nasFileSystem->nasValue);

    // Device 11's cache VID 2,000,011 is another device's: no second device with it.
    EXPECT_EQ(nullptr, byGuid(kCache));
    // The refusal must leave a trace naming both the VID and the GUID, since relate() still
    // returns 1 for the other changes.
    EXPECT_NE(std::string::npos, trace().find("MGT_ERROR: VID 2000011 of device guid " + std::string(kCache)));
}

// In the main pass's order: the data segments make the devices (a resource device from the resource
// counter), then the change maps relate them; a resource device made this pass takes the VID its
// owner's record names, one already configured keeps its own.
TEST_F(resgate_import_relations, RebuiltResourceTakesItsOwnersVid) {
    // One data segment that is first and last at once, so it forms the whole of data set 0.
    auto data = [](const char *guid, int type, int first) {
        return seg(guid, type, first, first + 99,
                   "owner=\"srv\" dataSet=\"0\" seqNo=\"1\" isLast=\"1\" timestamp=\"5\"");
    };
    const std::string names = std::string("cacheGuid=\"") + kCache + "\" snapshotGuid=\"" + kSnap + "\"";
    // The snapshot device is already configured at 1000000077, while the cache device exists only
    // on disk. That gives one resource of each kind for the VID rule.
    load(resource(disk(kDisk, data(kA, 1, 12000) + cmap(kA, 12100, 0, 5, names) + data(kCache, 12, 12200) +
                                  data(kSnap, 9, 12300))) +
         "<SnapshotDevs><VirtualDev id=\"1000000077\" type=\"9\" guid=\"" + std::string(kSnap) + "\"/></SnapshotDevs>");
    for (const char *g : {kA, kCache, kSnap}) umapInfo(g, {E(0, 5)});
    // Must come before relate(), which would otherwise make the cache device itself at the owner's
    // VID and leave nothing to move.
    EXPECT_EQ(1, rebuild());
    VirtualDev *a = byGuid(kA), *cache = byGuid(kCache);
    ASSERT_TRUE(a && cache);
    // The number given by the resource counter, before the owner's change map has been seen.
    EXPECT_EQ(1000000001, cache->id);
    EXPECT_EQ(1, relate());
    EXPECT_EQ(a->id + 2000000, cache->id);
    // The cache device's own record has to move along with it, and the owner's record below must
    // agree.
    EXPECT_EQ(cache->id, cache->cacheResource->vid);
    EXPECT_EQ(cache->id, a->cacheResource->vid);
    // The source can be found from the cache device again, which is the purpose of the move.
    EXPECT_EQ(a, XMLFindCacheSourceVirtualDev(t, cache));
    // This device was not made in this pass, so placeResource leaves its VID alone although the
    // change map names it.
    EXPECT_EQ(1000000077, byGuid(kSnap)->id);
    XMLVDevIterator *all = XMLGetVDevIterator(t, 0x7ffff);
    ASSERT_NE(nullptr, all);
    std::set<int> vids;
    // insert() reports false in second for a number already in the set, so two devices sharing a
    // VID fail here, with the VID printed.
    for (int i = 0; i < all->count; ++i) EXPECT_TRUE(vids.insert(all->entries[i]->id).second) << all->entries[i]->id;
    free(all);
}
