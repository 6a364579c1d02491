// Change-map information: the primary and mirror guesses case by case, the conflict with the
// configuration, and the gathering from segment tables and change-map headers written into a disk's
// backing file (the headers read back by the independent decoder as well).
#include <cstdlib>
#include <tuple>

#include "bvpart_conf.h"
#include "bvpart_testsan.h"
#include "mgr_trace.h"
#include "resgate_import_testkit.h"
#include "scsi_sector.h"

using import_test::E;

namespace {

struct GuessRow {
    const char *what;
    std::vector<UmapInfoEntry> entries;
    int dataSet, index;
};

// One row per case of the primary's rules; header letters: n not read, p primary, m mirror.
const GuessRow kPrimary[] = {
    {"no entry", {}, -1, -1},
    {"one copy, header unread", {E(0, 5)}, 0, 0},
    {"one copy read as primary", {E(3, 5, 'p', 10)}, 3, 0},
    {"one copy read as mirror", {E(0, 5, 'm', 10)}, -1, -1},
    {"both read as mirrors", {E(0, 5, 'm'), E(1, 5, 'm')}, -1, -1},
    {"first a mirror, sets 0 and 1", {E(0, 9, 'm'), E(1, 5)}, 1, 1},
    {"first a mirror, second not older", {E(2, 5, 'm'), E(3, 5)}, 3, 1},
    {"first a mirror, second older", {E(2, 9, 'm'), E(3, 5, 'p')}, -1, -1},
    {"second a mirror, sets 0 and 1", {E(0, 1, 'p'), E(1, 9, 'm')}, 0, 0},
    {"second a mirror, first unread", {E(2, 1), E(3, 9, 'm')}, 2, 0},
    {"second a mirror, first not older", {E(2, 9, 'p'), E(3, 5, 'm')}, 2, 0},
    {"second a mirror, first older", {E(2, 1, 'p'), E(3, 9, 'm')}, -1, -1},
    {"first header newer", {E(1, 1, 'p', 20), E(0, 1, 'p', 10)}, 1, 0},
    {"second header newer by microseconds", {E(0, 1, 'p', 10, 1), E(1, 1, 'p', 10, 2)}, 1, 1},
    {"equal headers, sets 0 and 1: set 0", {E(1, 1, 'p', 10), E(0, 1, 'p', 10)}, 0, 1},
    {"equal headers, higher sets, first newer", {E(2, 9, 'p', 10), E(3, 5, 'p', 10)}, 2, 0},
    {"equal headers, higher sets, equal segments", {E(2, 5, 'p', 10), E(3, 5, 'p', 10)}, 3, 1},
};

const GuessRow kMirror[] = {
    {"no entry", {}, -1, -1},
    {"one copy read as mirror", {E(4, 1, 'm')}, 4, 0},
    {"one copy read as primary", {E(0, 1, 'p')}, -1, -1},
    {"one copy, header unread", {E(0, 1)}, -1, -1},
    {"both mirrors, first not newer", {E(2, 5, 'm'), E(3, 5, 'm')}, 3, 1},
    {"both mirrors, first newer", {E(2, 9, 'm'), E(3, 5, 'm')}, 2, 0},
    {"first a mirror, sets 0 and 1", {E(0, 1, 'm'), E(1, 9, 'p')}, 0, 0},
    {"first a mirror, second unread", {E(2, 1, 'm'), E(3, 9)}, 2, 0},
    {"first a mirror, second newer", {E(2, 1, 'm'), E(3, 9, 'p')}, -1, -1},
    {"first a mirror, second not newer", {E(2, 9, 'm'), E(3, 5, 'p')}, 2, 0},
    {"second a mirror, sets 0 and 1", {E(0, 9, 'p'), E(1, 1, 'm')}, 1, 1},
    {"second a mirror, first not newer", {E(2, 5, 'p'), E(3, 5, 'm')}, 3, 1},
    {"second a mirror, first newer", {E(2, 9, 'p'), E(3, 5, 'm')}, -1, -1},
    {"first header older", {E(0, 1, 'p', 10), E(1, 1, 'p', 20)}, 0, 0},
    {"second header older", {E(0, 1, 'p', 20), E(1, 1, 'p', 10)}, 1, 1},
    {"equal headers, sets 0 and 1: set 1", {E(1, 1, 'p', 10), E(0, 1, 'p', 10)}, 1, 0},
    {"equal headers, higher sets, first not newer", {E(2, 5, 'p', 10), E(3, 5, 'p', 10)}, 2, 0},
    {"equal headers, higher sets, first newer", {E(2, 9, 'p', 10), E(3, 5, 'p', 10)}, 3, 1},
};

}  // namespace

TEST(resgate_import_umap_guess, PrimaryCases) {
    for (const GuessRow &r : kPrimary) {
        UmapInfo i = import_test::info("g", r.entries);
        int index = 7;
        EXPECT_EQ(r.dataSet, guessPrimaryDataset(&i, &index)) << r.what;
        EXPECT_EQ(r.index, index) << r.what;
    }
    int index = 7;
    EXPECT_EQ(-1, guessPrimaryDataset(nullptr, &index));
    EXPECT_EQ(-1, index);
}

TEST(resgate_import_umap_guess, MirrorCases) {
    for (const GuessRow &r : kMirror) {
        UmapInfo i = import_test::info("g", r.entries);
        int index = 7;
        EXPECT_EQ(r.dataSet, guessMirrorDataset(&i, &index)) << r.what;
        EXPECT_EQ(r.index, index) << r.what;
    }
}

TEST(resgate_import_umap_guess, TimestampsAndLoadedList) {
    UmapInfoEntry a = E(0, 0, 'p', 10, 5), b = E(0, 0, 'p', 10, 9), c = E(0, 0, 'p', 11, 0);
    EXPECT_LT(cmpUmapHeaderTimestamp(&a, &b), 0);
    EXPECT_GT(cmpUmapHeaderTimestamp(&c, &b), 0);
    EXPECT_EQ(0, cmpUmapHeaderTimestamp(&a, &a));

    LocalDataSet none{};
    EXPECT_EQ(-1, getPartitionTimestamp(nullptr));
    EXPECT_EQ(-1, getPartitionTimestamp(&none));
    UmapSegment u{nullptr, 0, 0, 0, 0, 40, 0};
    PDevSection s1{nullptr, 0, 0, 1, 0, 30}, s2{nullptr, 0, 0, 2, 1, 55};
    PDevSection *secs[] = {&s1, &s2};
    LocalDataSet ds{1, 0, &u, 2, secs};
    EXPECT_EQ(55, getPartitionTimestamp(&ds));
    ds.sectionCount = 1;
    EXPECT_EQ(40, getPartitionTimestamp(&ds));
    ds.umapSegment = nullptr;
    EXPECT_EQ(30, getPartitionTimestamp(&ds));

    VirtualDev v{};
    v.id = 12;
    const int vids[] = {3, 12};
    EXPECT_EQ(1, WasVDevLoaded(vids, 2, &v));
    EXPECT_EQ(0, WasVDevLoaded(vids, 1, &v));
    EXPECT_EQ(0, WasVDevLoaded(nullptr, 2, &v));
    EXPECT_EQ(0, WasVDevLoaded(vids, 2, nullptr));
}

class resgate_import_umap_conflict : public import_test::Import {};

// A conflict needs both headers read; it is a configured data set whose number the disks give the
// other role. Its resolution drops the data sets.
TEST_F(resgate_import_umap_conflict, OnlyWithBothHeadersAndResolvedByDroppingDataSets) {
    load(R"(<VirtualDevs><VirtualDev id="10" type="1" firstSector="0" lastSector="99">
      <LocalDataSet kind="1" dataSet="1"><PDevSection guid="d" firstSector="0" lastSector="99" seqNo="1" isLast="1"/></LocalDataSet>
      <LocalDataSet kind="2" dataSet="0"/></VirtualDev></VirtualDevs>)");
    VirtualDev *v = getVirtualDev(t, 10);
    struct {
        const char *what;
        std::vector<UmapInfoEntry> entries;
        int conflict;
    } rows[] = {
        {"disks agree", {E(1, 5, 'p', 20), E(0, 5, 'm', 10)}, 0},
        {"disks swap the roles", {E(1, 5, 'm', 10), E(0, 5, 'p', 20)}, 1},
        {"one header unread", {E(1, 5, 'm', 10), E(0, 5)}, 0},
        {"one entry only", {E(0, 5, 'p', 20)}, 0},
    };
    for (auto &r : rows) {
        UmapInfo i = import_test::info("g", r.entries);
        EXPECT_EQ(r.conflict, umapInfoConflict(t, &i, v)) << r.what;
    }
    resolveUmapInfoConflict(t, nullptr, v);
    EXPECT_EQ(0, v->dataSetCount);
    EXPECT_EQ(nullptr, getPrimaryDataSet(v));
    EXPECT_EQ(0, v->lastSector);
}

// --- On a disk ---------------------------------------------------------------------------------------

namespace {

const char kDev[] = "0000000a-0000-4000-8000-00000000000a";
const char kTape[] = "0000000b-0000-4000-8000-00000000000b";

class resgate_import_umap : public bvnmgr_records {
  protected:
    Tessel *conf = nullptr;
    TallyLwUmapInfoList *list = nullptr;
    PhysicalDev *pdev = nullptr;

    void TearDown() override {
        Tally_deleteLwUmapInfoList(list);
        freeTessel(conf);
        bvnmgr_records::TearDown();
    }
    // Configures disk t with the segments, writes its table and empties the record, so that what is
    // gathered comes from the disk.
    void disk(const std::string &segments) {
        conf = qlnxml_test::parseTessel(import_test::resource(import_test::disk(kT, segments)));
        ASSERT_NE(nullptr, conf);
        pdev = getPhysicalDevByGuid(conf, kT);
        BVPhysicalSection *s = get_pt_sectionEx(pdev, 1, 0, 1, 0);
        ASSERT_NE(nullptr, s);
        std::string token = s->checksum ? s->checksum : "";
        freeBVPhysicalSection(s);
        ASSERT_EQ(0, write_phy_pt(pdev, 0, token.c_str()));
        emptyBrevanPartition(pdev);
        list = Tally_newLwUmapInfoList();
    }
    std::string checker(const std::string &args) {
        return bvtest_output("python3 " + bvtest_source_dir() + "/tests/checkers/umap_header.py " + args);
    }
    void header(uint32_t sector, const std::string &form, uint32_t sec = 0, uint32_t usec = 0, int primary = 1) {
        ASSERT_EQ("", checker("write " + backing("t") + " " + std::to_string(sector) + " " + form + " --sec " +
                              std::to_string(sec) + " --usec " + std::to_string(usec) + " --primary " +
                              std::to_string(primary)));
    }
    UmapInfo gathered(const char *guid) {
        UmapInfo i{};
        EXPECT_NE(nullptr, Tally_findLwUmapInfo(list, guid, &i)) << guid;
        return i;
    }
};

std::string data(const char *guid, int first, int last, int dataSet, int ts, const std::string &more = "") {
    std::string owner = more.find("owner=") == std::string::npos ? "owner=\"srv\" " : "";
    return import_test::seg(guid, 1, first, last,
                            owner + "dataSet=\"" + std::to_string(dataSet) + "\" seqNo=\"1\" isLast=\"1\" timestamp=\"" +
                                std::to_string(ts) + "\" " + more);
}
std::string cmap(const char *guid, int first, int dataSet, int ts, const std::string &more = "owner=\"srv\"") {
    return import_test::seg(guid, 4, first, first + 99,
                            "dataSet=\"" + std::to_string(dataSet) + "\" seqNo=\"1\" timestamp=\"" + std::to_string(ts) +
                                "\" " + more);
}

}  // namespace

// Both forms and byte orders, a zeroed sector and a bad signature, read by readUmapHeader and by the
// independent decoder from the same backing file.
TEST_F(resgate_import_umap, HeaderFormsAgreeWithDecoder) {
    disk("");
    struct {
        const char *form;
        uint32_t sec, usec;
        int primary;
    } rows[] = {{"current", 0x11223344, 5, 0}, {"current", 1700000000, 999999, 1}, {"old-le", 0x01020304, 0, 1},
                {"old-be", 0x01020304, 0, 1}, {"zero", 0, 0, 1}};
    uint32_t sector = 12000;
    for (auto &r : rows) {
        header(sector, r.form, r.sec, r.usec, r.primary);
        UmapHeaderResult got{};
        ASSERT_EQ(&got, readUmapHeader(conf, kT, sector, &got)) << r.form;
        std::string mine = std::string("{\"form\": \"") + r.form + "\", \"sec\": " + std::to_string(uint32_t(got.sec)) +
                           ", \"usec\": " + std::to_string(uint32_t(got.usec)) + ", \"primary\": " +
                           std::to_string(got.primary) + "}\n";
        EXPECT_EQ(checker("decode " + backing("t") + " " + std::to_string(sector)), mine);
        ++sector;
    }
    // The other byte order gives the seconds byte-reversed against the host-order reading.
    UmapHeaderResult le{}, be{};
    ASSERT_NE(nullptr, readUmapHeader(conf, kT, 12002, &le));
    ASSERT_NE(nullptr, readUmapHeader(conf, kT, 12003, &be));
    EXPECT_EQ(le.sec, be.sec);

    // An allocated result, and the refusals.
    UmapHeaderResult *own = readUmapHeader(conf, kT, 12000, nullptr);
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(0x11223344, own->sec);
    free(own);
    uint8_t junk[512] = {0xde, 0xad, 0xbe, 0xef};
    junk[32] = 0x12;
    ASSERT_EQ(0, ConsoleWriteDiskGUID(0, kT, 12010, junk, sizeof junk));
    EXPECT_NE(std::string::npos, checker("decode " + backing("t") + " 12010 || true").find("\"bad\""));
    UmapHeaderResult r{};
    EXPECT_EQ(nullptr, readUmapHeader(conf, kT, 12010, &r));
    EXPECT_EQ(nullptr, readUmapHeader(conf, kT, 12010, nullptr));
    EXPECT_EQ(nullptr, readUmapHeader(conf, nullptr, 12000, &r));
    EXPECT_EQ(nullptr, readUmapHeader(conf, kQ, 12000, &r));
}

// A mirrored device's two change maps give both copies with their headers; another server's
// segments are left out, one without owner text counts as this server's.
TEST_F(resgate_import_umap, GatherTwoCopies) {
    disk(cmap(kDev, 12000, 0, 100) + cmap(kDev, 12100, 1, 100) + data(kDev, 13000, 13099, 0, 100) +
         import_test::seg(kDev, 1, 13100, 13199, "dataSet=\"1\" seqNo=\"1\" isLast=\"1\" timestamp=\"100\"") +
         data("0000000c-0000-4000-8000-00000000000c", 13400, 13499, 0, 5, "owner=\"other\""));
    header(12000, "current", 50, 0, 1);
    header(12100, "current", 40, 0, 0);

    ASSERT_EQ(0, gatherUmapInfo(conf, list));
    EXPECT_EQ(1, Tally_LwUmapInfoCount(list));
    EXPECT_EQ(5, pdev->segmentCount);  // the table stays loaded

    UmapInfo d = gathered(kDev);
    ASSERT_EQ(2, d.entryCount);
    int index = -1;
    EXPECT_EQ(0, guessPrimaryDataset(&d, &index));
    EXPECT_EQ(1, guessMirrorDataset(&d, &index));
    for (int k = 0; k < 2; ++k) {
        const UmapInfoEntry &e = d.entries[k];
        EXPECT_EQ(1, e.headerRead);
        EXPECT_EQ(e.dataSet == 0 ? 50 : 40, e.headerSec);
        EXPECT_EQ(e.dataSet == 0 ? 1 : 0, e.headerPrimary);
    }
}

// The tape's change map is judged by the type its GUID carries on the disk.
TEST_F(resgate_import_umap, TapeChangeMapNeverRead) {
    disk(cmap(kTape, 12200, 0, 70) +
         import_test::seg(kTape, 16, 13200, 13299, "owner=\"srv\" dataSet=\"0\" seqNo=\"1\" isLast=\"1\" timestamp=\"70\""));
    uint8_t junk[512] = {1, 2, 3, 4};
    ASSERT_EQ(0, ConsoleWriteDiskGUID(0, kT, 12200, junk, sizeof junk));
    log_on();
    ASSERT_EQ(0, gatherUmapInfo(conf, list));
    UmapInfo i = gathered(kTape);
    ASSERT_EQ(1, i.entryCount);
    EXPECT_EQ(1, i.entries[0].headerRead);
    EXPECT_EQ(1, i.entries[0].headerPrimary);
    EXPECT_EQ(0, i.entries[0].headerSec);
    for (const san_log_entry &e : log()) {  // no READ of the change map's sector
        if (e.cdb[0] == 0x28) {
            EXPECT_NE(12200u, uint32_t(e.cdb[2]) << 24 | e.cdb[3] << 16 | e.cdb[4] << 8 | e.cdb[5]);
        }
    }
}

// The first scan's merging, row by row: the newest time of a data set, the entry positions, and a
// third data set that enters only where it sorts into position 0 or 1. Disk order is sector order.
TEST_F(resgate_import_umap, FirstScanMerging) {
    struct Row {
        const char *what;
        std::vector<std::pair<int, int>> segments;  // data set, time stamp
        std::vector<std::pair<int, int>> entries;
    } rows[] = {
        {"one data set keeps its newest time", {{0, 5}, {0, 9}, {0, 7}}, {{0, 9}}},
        {"descending numbers fill both entries", {{1, 4}, {0, 6}}, {{1, 4}, {0, 6}}},
        {"a larger number takes entry 0's place", {{0, 4}, {1, 6}}, {{1, 6}}},
        {"a third, larger number takes position 1", {{1, 4}, {0, 6}, {2, 8}}, {{1, 4}, {2, 8}}},
        {"a third, smaller number is dropped", {{2, 4}, {1, 6}, {0, 8}}, {{2, 4}, {1, 6}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string segs;
        int sector = 13000;
        for (auto [ds, ts] : r.segments) {
            segs += data(kDev, sector, sector + 9, ds, ts);
            sector += 10;
        }
        freeTessel(conf);
        Tally_deleteLwUmapInfoList(list);
        disk(segs);
        ASSERT_EQ(0, gatherUmapInfo(conf, list));
        UmapInfo i = gathered(kDev);
        ASSERT_EQ(int(r.entries.size()), i.entryCount);
        for (size_t k = 0; k < r.entries.size(); ++k) {
            EXPECT_EQ(r.entries[k].first, i.entries[k].dataSet);
            EXPECT_EQ(r.entries[k].second, i.entries[k].timestamp);
        }
    }
}

// A disk whose table does not read (no label) gives nothing: its stale records are dropped from the
// record and its partition-read flag cleared, so that no table is written over it from them, and the
// readable disk is gathered as usual.
TEST_F(resgate_import_umap, UnreadableTableImportsNothing) {
    disk(data(kDev, 13000, 13099, 0, 100));  // t's table on the disk
    Tessel *two = qlnxml_test::parseTessel(import_test::resource(
        import_test::disk(kT, "") +
        import_test::disk(kBlank, data("0000000e-0000-4000-8000-00000000000e", 13000, 13099, 0, 100))));
    ASSERT_NE(nullptr, two);
    PhysicalDev *blank = getPhysicalDevByGuid(two, kBlank);
    ASSERT_EQ(1, blank->segmentCount);
    ASSERT_EQ(0, gatherUmapInfo(two, list));
    EXPECT_EQ(0, blank->segmentCount);
    EXPECT_EQ(0, blank->partitionRead);
    EXPECT_EQ(1, getPhysicalDevByGuid(two, kT)->segmentCount);
    UmapInfo i{};
    EXPECT_NE(nullptr, Tally_findLwUmapInfo(list, kDev, &i));
    EXPECT_EQ(nullptr, Tally_findLwUmapInfo(list, "0000000e-0000-4000-8000-00000000000e", &i));
    EXPECT_EQ(-1, write_phy_pt(blank, 0, ""));
    freeTessel(two);
}

// The second scan's merging: a change map takes its header into the entry of its data set when that
// entry is not newer; a newer entry of set 0 or 1 is passed (the change map then takes the next
// position); a set above 1 stops at its entry whatever the times. The sectors are zero: each header
// reads as a primary of time 0.
TEST_F(resgate_import_umap, SecondScanMerging) {
    struct Row {
        const char *what;
        std::vector<std::pair<int, int>> data, maps;  // data set, time stamp
        std::vector<std::tuple<int, int, int>> entries;  // data set, time stamp, header read
    } rows[] = {
        {"a change map of a seen set takes its header", {{0, 5}}, {{0, 5}}, {{0, 5, 1}}},
        {"a newer entry of set 0 is passed", {{0, 9}}, {{0, 5}}, {{0, 9, 0}, {0, 5, 1}}},
        {"a set above 1 stops at its entry", {{2, 9}}, {{2, 5}}, {{2, 5, 1}}},
        {"a change map alone", {}, {{1, 5}}, {{1, 5, 1}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string segs;
        int sector = 13000;
        for (auto [ds, ts] : r.data) segs += data(kDev, sector, sector + 9, ds, ts), sector += 10;
        sector = 12000;
        for (auto [ds, ts] : r.maps) segs += cmap(kDev, sector, ds, ts), sector += 100;
        freeTessel(conf);
        Tally_deleteLwUmapInfoList(list);
        disk(segs);
        ASSERT_EQ(0, gatherUmapInfo(conf, list));
        UmapInfo i = gathered(kDev);
        ASSERT_EQ(int(r.entries.size()), i.entryCount);
        for (size_t k = 0; k < r.entries.size(); ++k) {
            EXPECT_EQ(std::get<0>(r.entries[k]), i.entries[k].dataSet) << k;
            EXPECT_EQ(std::get<1>(r.entries[k]), i.entries[k].timestamp) << k;
            EXPECT_EQ(std::get<2>(r.entries[k]), i.entries[k].headerRead) << k;
            if (i.entries[k].headerRead) {
                EXPECT_EQ(1, i.entries[k].headerPrimary) << k;
            }
        }
    }
}
