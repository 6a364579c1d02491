// Driver of the disk import's end-to-end run against a running tapecore (the server of the current
// system root): each verb does one step and prints what the script compares.
//
//   resgate-import-e2e load CONF | remove CONF    addIOResource / removeIOResource: "rc N"
//   resgate-import-e2e tables CONF                the segment tables of every device's disks from the
//                                                 configuration (update_phy_pt_in_vdev): "rc N"
//   resgate-import-e2e layout CONF                one line per device by GUID, sorted: "dev GUID type T
//                                                 primary DS SECTIONS mirror DS SECTIONS", then
//                                                 "cache OWNERGUID CACHEGUID OFFSET" per cache record
//                                                 (OFFSET: the cache's VID minus its owner's)
//   resgate-import-e2e strip CONF                 every virtual device deleted, the disks' segments
//                                                 forgotten, the file written: "rc N"
//   resgate-import-e2e import CONF CLIENT         the change-map information, the devices rebuilt from
//                                                 the segment list and their relations; the rebuilt disks
//                                                 assigned to the client; the file written: "gather N",
//                                                 "rebuild N", "relations N", "primary GUID DS", "mirror
//                                                 GUID DS", "rc N"
//   resgate-import-e2e segments CONF              the disks' tables loaded, then the segment list's
//                                                 records, sorted: "PDEVGUID VDEVGUID TYPE FIRST LAST DS"
//   resgate-import-e2e header GUID SECTOR CONF    readUmapHeader as the checker prints it
//   resgate-import-e2e read VID CLIENT LBA FILE   host: READ(10) the file's length at LBA and compare:
//                                                 "data verified" or "data MISMATCH"
// Exit 0; 1 when a file does not read or a step is refused; 2 for bad usage.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bvpart_conf.h"
#include "kbv_hostclient.h"
#include "kbv_hostsock.h"
#include "qxutil.h"
#include "resgate_import.h"
#include "resgate_load.h"
#include "resgate_remove_conf.h"

namespace {

constexpr int kMaskAll = 0x7ffff;
constexpr uint32_t kBlock = 512;
constexpr uint32_t kMaxBlocksPerCmd = 256;

std::string sections(const LocalDataSet *ds) {
    if (ds == nullptr) return "none";
    std::vector<const PDevSection *> v;
    for (int i = 0; ds->sections && i < ds->sectionCount; ++i)
        if (ds->sections[i]) v.push_back(ds->sections[i]);
    std::sort(v.begin(), v.end(), [](auto *a, auto *b) { return a->seqNo < b->seqNo; });
    std::string s = std::to_string(ds->dataSet);
    for (auto *p : v)
        s += " " + std::string(p->guid ? p->guid : "") + ":" + std::to_string(p->firstSector) + "-" +
             std::to_string(p->lastSector);
    if (ds->umapSegment)
        s += " umap " + std::string(ds->umapSegment->guid ? ds->umapSegment->guid : "") + ":" +
             std::to_string(ds->umapSegment->firstSector);
    return s;
}

int layout(Tessel *t) {
    XMLVDevIterator *it = XMLGetVDevIterator(t, kMaskAll);
    std::vector<std::string> lines;
    for (int i = 0; it && i < it->count; ++i) {
        VirtualDev *v = it->entries[i];
        lines.push_back("dev " + std::string(v->guid ? v->guid : "") + " type " + std::to_string(v->type) +
                        " primary " + sections(getPrimaryDataSet(v)) + " mirror " + sections(getMirrorDataSet(v)));
        // A cache device's own settings record names itself.
        if (v->cacheResource && v->cacheResource->vid != v->id) {
            VirtualDev *c = getVirtualDev(t, v->cacheResource->vid);
            lines.push_back("cache " + std::string(v->guid ? v->guid : "") + " " +
                            (c && c->guid ? c->guid : "missing") + " " + std::to_string(v->cacheResource->vid - v->id));
        }
    }
    free(it);
    std::sort(lines.begin(), lines.end());
    for (auto &l : lines) printf("%s\n", l.c_str());
    return 0;
}

int tables(Tessel *t) {
    XMLVDevIterator *it = XMLGetVDevIterator(t, kMaskAll);
    int rc = 0;
    for (int i = 0; it && i < it->count && rc == 0; ++i) rc = update_phy_pt_in_vdev(t, it->entries[i], 0, t);
    free(it);
    return rc;
}

int strip(Tessel *t) {
    XMLVDevIterator *it = XMLGetVDevIterator(t, kMaskAll);
    std::vector<int> vids;
    for (int i = 0; it && i < it->count; ++i) vids.push_back(it->entries[i]->id);
    free(it);
    for (int vid : vids)
        if (XMLDeleteVirtualDev(t, vid, 1) != 0) return -1;
    XMLPDevIterator *pd = XMLGetPhysicalDevIterator(t, -1);
    for (int i = 0; pd && i < pd->count; ++i) emptyBrevanPartition(pd->entries[i]);
    free(pd);
    return 0;
}

int import(Tessel *t, int clientId) {
    TallyLwUmapInfoList *info = Tally_newLwUmapInfoList();
    printf("gather %d\n", gatherUmapInfo(t, info));
    TallyLwPDevSegmentList *segs = Tally_newLwPDevSegmentList(t, 1, 2);
    ImportMirrorList mirrors;
    printf("rebuild %d\n", importPDevSegmentList(t, segs, nullptr, 0, &mirrors, info));
    printf("relations %d\n", assignResourcesFromSegmentList(t, segs, nullptr, 0, &mirrors, info, -1));
    Tally_deleteLwPDevSegmentList(segs);
    free(mirrors.vdevs);
    XMLVDevIterator *it = XMLGetVDevIterator(t, kMaskAll);
    SANClient *client = getSANClient(t, clientId);
    for (int i = 0; it && i < it->count; ++i) {
        VirtualDev *v = it->entries[i];
        UmapInfo scratch{};
        const UmapInfo *u = Tally_findLwUmapInfo(info, v->guid, &scratch);
        int index = -1;
        if (u && u->entryCount == 2) {
            printf("primary %s %d\n", v->guid, guessPrimaryDataset(u, &index));
            printf("mirror %s %d\n", v->guid, guessMirrorDataset(u, &index));
        }
        if (client && v->type == 1) XMLAddVirtualDevToClient(t, client, v, 2);
    }
    free(it);
    Tally_deleteLwUmapInfoList(info);
    return client ? 0 : -1;
}

int segments(Tessel *t) {
    TallyLwUmapInfoList *info = Tally_newLwUmapInfoList();
    gatherUmapInfo(t, info);
    Tally_deleteLwUmapInfoList(info);
    TallyLwPDevSegmentList *list = Tally_newLwPDevSegmentList(t, 1, 2);
    std::vector<std::string> lines;
    for (const TallyPDevSegment *r = Tally_LwPDevSegmentFirst(list); r; r = Tally_LwPDevSegmentNext(list)) {
        const DynamicDiskSegment &s = r->segment;
        lines.push_back(std::string(r->pdevGuid) + " " + (s.guid ? s.guid : "") + " " + std::to_string(s.type) + " " +
                        std::to_string(s.firstSector) + " " + std::to_string(s.lastSector) + " " +
                        std::to_string(s.dataSet));
    }
    Tally_closeLwPDevSegmentCursor(list);
    Tally_deleteLwPDevSegmentList(list);
    std::sort(lines.begin(), lines.end());
    for (auto &l : lines) printf("%s\n", l.c_str());
    return lines.empty() ? -1 : 0;
}

int header(const char *guid, uint32_t sector, Tessel *t) {
    UmapHeaderResult r{};
    if (readUmapHeader(t, guid, sector, &r) == nullptr) {
        printf("{\"form\": \"bad\", \"sec\": null, \"usec\": null, \"primary\": null}\n");
        return 0;
    }
    printf("{\"sec\": %u, \"usec\": %u, \"primary\": %d}\n", uint32_t(r.sec), uint32_t(r.usec), r.primary);
    return 0;
}

int host_read(int vid, int client, uint32_t lba, const char *file) {
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> want((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (want.empty() || want.size() % kBlock) return 2;
    kbvh_conn c;
    int handle = 0;
    if (kbvh_connect(&c, kbv_hostsock_path()) != 0 || kbvh_attach(&c, uint32_t(vid), client, 1, &handle) != 0 ||
        handle <= 0) {
        fprintf(stderr, "attach to %d as client %d refused\n", vid, client);
        kbvh_close(&c);
        return 1;
    }
    std::vector<uint8_t> got;
    const uint32_t blocks = uint32_t(want.size() / kBlock);
    bool ok = true;
    for (uint32_t at = 0; ok && at < blocks; at += kMaxBlocksPerCmd) {
        uint32_t n = std::min(kMaxBlocksPerCmd, blocks - at);
        uint8_t cdb[10] = {0x28, 0, uint8_t((lba + at) >> 24), uint8_t((lba + at) >> 16), uint8_t((lba + at) >> 8),
                           uint8_t(lba + at), 0, uint8_t(n >> 8), uint8_t(n), 0};
        kbvh_answer a;
        int rc = 0;
        // A unit attention after the attach is answered once, as an initiator retries it.
        for (int tries = 0; tries < 3; ++tries) {
            rc = kbvh_exec(&c, cdb, 10, nullptr, 0, n * kBlock, &a);
            if (!(rc == 0 && a.scsi_status == 2 && a.sense.size() >= 3 && (a.sense[2] & 0xF) == 6)) break;
        }
        ok = rc == 0 && a.call_result == 0 && a.scsi_status == 0 && a.data_in.size() == n * kBlock;
        if (ok) got.insert(got.end(), a.data_in.begin(), a.data_in.end());
    }
    int r = 0;
    kbvh_detach(&c, false, &r);
    kbvh_close(&c);
    printf(ok && got == want ? "data verified\n" : "data MISMATCH\n");
    return ok ? 0 : 1;
}

int usage() {
    fprintf(stderr, "usage: resgate-import-e2e load CONF | remove CONF | tables CONF | layout CONF | strip CONF |"
                    " import CONF CLIENT | segments CONF | header GUID SECTOR CONF | read VID CLIENT LBA FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    if (cmd == "read" && argc == 6) return host_read(atoi(argv[2]), atoi(argv[3]), uint32_t(atol(argv[4])), argv[5]);
    if (cmd == "load" && argc == 3) return printf("rc %d\n", addIOResource(argv[2], 0)), 0;
    if (cmd == "remove" && argc == 3) return printf("rc %d\n", removeIOResource(argv[2], 0)), 0;
    const char *conf = cmd == "header" ? (argc == 5 ? argv[4] : nullptr) : argv[2];
    if (conf == nullptr) return usage();
    Tessel *t = readTessel(conf);
    if (t == nullptr) return 1;
    int rc = 0;
    bool write = false;
    if (cmd == "tables" && argc == 3) {
        printf("rc %d\n", rc = tables(t));
    } else if (cmd == "layout" && argc == 3) {
        rc = layout(t);
    } else if (cmd == "strip" && argc == 3) {
        printf("rc %d\n", rc = strip(t));
        write = true;
    } else if (cmd == "import" && argc == 4) {
        printf("rc %d\n", rc = import(t, atoi(argv[3])));
        write = true;
    } else if (cmd == "segments" && argc == 3) {
        rc = segments(t);
    } else if (cmd == "header" && argc == 5) {
        rc = header(argv[2], uint32_t(atol(argv[3])), t);
    } else {
        freeTessel(t);
        return usage();
    }
    if (write && rc == 0 && writeTessel(conf, t) != 0) rc = 1, printf("write failed\n");
    freeTessel(t);
    return rc == 0 ? 0 : 1;
}
