// Test kit of the disk import: configurations from small documents, change-map information records,
// segment elements, and the list library's store read back.
#pragma once

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "qlnxml_fixture.h"
#include "resgate_import.h"
#include "tally_testkit.h"

namespace import_test {

// A copy of a disk header's view: 'n' not read, 'p' read as the primary, 'm' read as the mirror.
inline UmapInfoEntry E(int dataSet, int timestamp, char header = 'n', int sec = 0, int usec = 0) {
    UmapInfoEntry e{};
    e.dataSet = dataSet;
    e.timestamp = timestamp;
    e.headerRead = header != 'n';
    e.headerPrimary = header == 'p';
    e.headerSec = sec;
    e.headerUsec = usec;
    return e;
}

inline UmapInfo info(const char *guid, const std::vector<UmapInfoEntry> &entries) {
    UmapInfo i{};
    snprintf(i.guid, sizeof i.guid, "%s", guid);
    i.entryCount = int(entries.size());
    for (size_t k = 0; k < entries.size() && k < 2; ++k) i.entries[k] = entries[k];
    return i;
}

// One segment element: "guid type first last" and further attributes as written.
inline std::string seg(const std::string &guid, int type, int first, int last, const std::string &attrs = "") {
    return "<DynamicDiskSegment guid=\"" + guid + "\" type=\"" + std::to_string(type) + "\" firstSector=\"" +
           std::to_string(first) + "\" lastSector=\"" + std::to_string(last) + "\" " + attrs + "/>";
}

// A virtualized disk of 20000 sectors holding the segments.
inline std::string disk(const std::string &guid, const std::string &segments, int category = 1) {
    return "<PhysicalDev name=\"ARRAYCO:RAID LUN\" guid=\"" + guid + "\" category=\"" + std::to_string(category) +
           "\" owner=\"srv\" adapter=\"1\" channel=\"0\" id=\"1\" lun=\"0\" firstSector=\"0\" lastSector=\"19999\" "
           "sectorSize=\"512\" checksum=\"tok1\" partitionRead=\"1\">" +
           segments + "</PhysicalDev>";
}

inline std::string resource(const std::string &disks) {
    return "<PhysicalResource><PhysicalDevSection built=\"1\">" + disks + "</PhysicalDevSection></PhysicalResource>";
}

// Rows of a query on the list library's store, each "a|b|c".
inline std::vector<std::string> rows(const std::string &sql) { return tally_store_rows(sql); }

// A configuration with its change-map information and segment list, freed at the end.
class Import : public ::testing::Test {
  protected:
    BvTestSysroot root;
    Tessel *t = nullptr;
    TallyLwUmapInfoList *umap = nullptr;
    TallyLwPDevSegmentList *segments = nullptr;
    ImportMirrorList mirrors;

    void SetUp() override { umap = Tally_newLwUmapInfoList(); }
    void TearDown() override {
        Tally_deleteLwPDevSegmentList(segments);
        Tally_deleteLwUmapInfoList(umap);
        free(mirrors.vdevs);
        freeTessel(t);
    }
    void load(const std::string &body, const std::string &rootAttrs = "") {
        t = qlnxml_test::parseTessel(body, rootAttrs);
        ASSERT_NE(nullptr, t) << body;
        segments = Tally_newLwPDevSegmentList(t, 1, 2);
    }
    void umapInfo(const char *guid, const std::vector<UmapInfoEntry> &entries) {
        UmapInfo i = info(guid, entries);
        ASSERT_EQ(0, Tally_insertLwUmapInfo(umap, &i));
    }
    int rebuild(const std::vector<int> &loaded = {}) {
        return importPDevSegmentList(t, segments, loaded.data(), int(loaded.size()), &mirrors, umap);
    }
    int relate(const std::vector<int> &loaded = {}) {
        return assignResourcesFromSegmentList(t, segments, loaded.data(), int(loaded.size()), &mirrors, umap, -1);
    }
    VirtualDev *byGuid(const char *guid) { return getVirtualDevByGuid(t, guid); }
};

}  // namespace import_test
