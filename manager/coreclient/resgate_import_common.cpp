// Shared pieces of the disk import's walks.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "mgr_trace.h"
#include "qxutil.h"
#include "resgate.h"
#include "resgate_import_int.h"

// Decides which on-disk segments the import may use, and creates and files the configuration
// objects built from them. A segment is tested for owner, text lengths, sector range and a free
// VID; devices then go into the list of their type, and data sets, tape properties and snapshot
// groups are allocated for them. The lists grow through importAppend, which takes over the item
// only when it succeeds, so the makers free what they built when it fails. Index and id counters
// live in the configuration and advance as they are handed out.
bool importOwnsSegment(const Tessel *tessel, const DynamicDiskSegment *seg) {
    if (seg == nullptr) return false;
    if (!importHasText(seg->owner)) return true;
    return tessel && tessel->name && strcasecmp(seg->owner, tessel->name) == 0;
}

namespace {
// Reads at most room + 1 characters, so an overlong text is detected without scanning it to its
// end. With room 36, a 36-character GUID passes and a 37-character one fails.
bool fits(const char *text, size_t room) {
    return text == nullptr || strnlen(text, room + 1) <= room;
}
}  // namespace

bool importSegmentFits(Tessel *tessel, const char *pdevGuid, const DynamicDiskSegment *seg) {
    if (seg == nullptr || pdevGuid == nullptr) return false;
    const char *guid = seg->guid ? seg->guid : "";
    // Only the segment's own GUID must be present; the other segment texts may be null, which fits
    // accepts.
    bool texts = seg->guid && fits(seg->guid, IMPORT_GUID_ROOM) && fits(pdevGuid, TALLY_GUID_ROOM - 1) &&
                 fits(seg->peerGuid, IMPORT_GUID_ROOM) && fits(seg->cacheGuid, IMPORT_GUID_ROOM) &&
                 fits(seg->snapshotGuid, IMPORT_GUID_ROOM) && fits(seg->emberfieldGuid, IMPORT_GUID_ROOM) &&
                 fits(seg->owner, IMPORT_TEXT_ROOM) && fits(seg->name, IMPORT_TEXT_ROOM) &&
                 fits(seg->bmrName, IMPORT_TEXT_ROOM) && fits(seg->bmrHost, IMPORT_TEXT_ROOM) &&
                 fits(seg->replicaHost, IMPORT_TEXT_ROOM) && fits(seg->replicaTarget, IMPORT_TEXT_ROOM) &&
                 fits(seg->nasText, IMPORT_TEXT_ROOM) && fits(seg->groupName, IMPORT_GROUP_ROOM);
    if (!texts) {
        RESGATE_TRACE(0, "MGT_ERROR: segment of disk %.40s: a text exceeds its room, skipped", pdevGuid);
        return false;
    }
    const PhysicalDev *pdev = getPhysicalDevByGuid(tessel, pdevGuid);
    // The upper bound applies only when the disk is configured and its last sector is known. Both
    // ends are inclusive: on a disk whose last sector is 99, a segment ending at 99 passes and one
    // ending at 100 is refused.
    bool beyond = pdev && pdev->lastSector > 0 && seg->lastSector > pdev->lastSector;
    if (seg->firstSector < 0 || seg->lastSector < seg->firstSector || beyond) {
        RESGATE_TRACE(0, "MGT_ERROR: bad segment %s %d %d", guid, seg->firstSector, seg->lastSector);
        return false;
    }
    return true;
}

void importMarkChanged(VirtualDev *vdev) {
    // A new device must stay 1, because submitImportChange tells new tapes from changed ones by
    // this value.
    if (vdev && vdev->changeState != 1) vdev->changeState = 2;
}

bool importAppend(void ***array, int *count, void *item, int step) {
    // The caller's array pointer and count are updated only after growth succeeds, so a failure
    // leaves both as they were.
    void **grown = reallocPtrArray(*array, *count, step);
    if (grown == nullptr) {
        RESGATE_TRACE(0, "cannot allocate memory");
        return false;
    }
    *array = grown;
    grown[(*count)++] = item;
    return true;
}

bool importDup(char **dst, const char *src) {
    if (src == nullptr) {
        *dst = nullptr;
        return true;
    }
    *dst = strdup(src);
    if (*dst == nullptr) RESGATE_TRACE(0, "cannot allocate memory");
    return *dst != nullptr;
}

bool ImportDiskCap::admit(const char *pdevGuid) {
    const char *g = pdevGuid ? pdevGuid : "";
    // The count restarts whenever the disk GUID changes, so the cap holds per disk only while the
    // records of one disk follow each other.
    if (strcasecmp(disk_.c_str(), g) != 0) {
        disk_ = g;
        seen_ = 0;
    }
    if (++seen_ == IMPORT_MAX_DISK_SEGMENTS + 1)
        RESGATE_TRACE(0, "MGT_ERROR: disk %s holds more than %d segments; the rest is not read", g,
                      IMPORT_MAX_DISK_SEGMENTS);
    return seen_ <= IMPORT_MAX_DISK_SEGMENTS;
}

void ***importListOf(Tessel *t, int type, int **count) {
    switch (type) {
    case 2:
    case 11: *count = &t->nasDevCount; return reinterpret_cast<void ***>(&t->nasDevs);
    case 5:
    case 6:
    case 24:
    case 25: *count = &t->replicaDevCount; return reinterpret_cast<void ***>(&t->replicaDevs);
    case 9: *count = &t->snapshotDevCount; return reinterpret_cast<void ***>(&t->snapshotDevs);
    case 12: *count = &t->cacheDevCount; return reinterpret_cast<void ***>(&t->cacheDevs);
    case 13: *count = &t->emberfieldDevCount; return reinterpret_cast<void ***>(&t->emberfieldDevs);
    case 16:
    case 17: *count = &t->tapeDevCount; return reinterpret_cast<void ***>(&t->tapeDevs);
    case 22:
    case 23: *count = &t->bmrDevCount; return reinterpret_cast<void ***>(&t->bmrDevs);
    case 15:
        if (recoverTLE.load()) return nullptr;
        [[fallthrough]];
    default: *count = &t->virtualDevCount; return reinterpret_cast<void ***>(&t->virtualDevs);
    }
}

bool importFile(Tessel *tessel, VirtualDev *vdev) {
    int *count = nullptr;
    void ***list = importListOf(tessel, vdev->type, &count);
    // A null list is not an error here: it marks a repository in recovery mode, which is held by a
    // single pointer instead of an array.
    if (list == nullptr) {
        tessel->tleRepository = vdev;
        tessel->vtlEnabled = 1;
        return true;
    }
    return importAppend(list, count, vdev, 64);
}

void importUnfile(Tessel *tessel, VirtualDev *vdev) {
    if (tessel->tleRepository == vdev) tessel->tleRepository = nullptr;
    struct {
        int *count;
        VirtualDev ***list;
    } lists[] = {{&tessel->virtualDevCount, &tessel->virtualDevs}, {&tessel->nasDevCount, &tessel->nasDevs},
                 {&tessel->replicaDevCount, &tessel->replicaDevs}, {&tessel->snapshotDevCount, &tessel->snapshotDevs},
                 {&tessel->cacheDevCount, &tessel->cacheDevs},     {&tessel->emberfieldDevCount, &tessel->emberfieldDevs},
                 {&tessel->tapeDevCount, &tessel->tapeDevs},       {&tessel->bmrDevCount, &tessel->bmrDevs}};
    // Every list is searched, not just the one for the device's current type, so a device whose
    // type changed after filing is still found. Matching slots are nulled first, then the list is
    // compacted once.
    for (auto &l : lists) {
        bool held = false;
        for (int i = 0; *l.list && i < *l.count; ++i)
            if ((*l.list)[i] == vdev) (*l.list)[i] = nullptr, held = true;
        if (held) compactPtrArray(reinterpret_cast<void **>(*l.list), *l.count, l.count);
    }
}

LocalDataSet *importNewDataSet(VirtualDev *vdev, int kind, int dataSet) {
    auto *ds = static_cast<LocalDataSet *>(calloc(1, sizeof(LocalDataSet)));
    if (ds) ds->sections = reinterpret_cast<PDevSection **>(allocPtrArray(64));
    // The append comes last in this test, so on any failure the device does not yet point to the
    // data set and it can be freed here.
    if (ds == nullptr || ds->sections == nullptr ||
        !importAppendTo(&vdev->dataSets, &vdev->dataSetCount, ds, 2)) {
        if (ds) freePtrArray(reinterpret_cast<void **>(ds->sections));
        free(ds);
        RESGATE_TRACE(0, "cannot allocate memory");
        return nullptr;
    }
    ds->kind = kind;
    ds->dataSet = dataSet;
    return ds;
}

void importNoteMirror(ImportMirrorList *mirrors, VirtualDev *vdev) {
    if (mirrors == nullptr) return;
    for (int i = 0; i < mirrors->count; ++i)
        if (mirrors->vdevs[i] == vdev) return;
    // Grows by one with realloc, so the caller can release the array with free. If that fails, the
    // old array stays valid and the device is just not noted.
    auto *grown = static_cast<VirtualDev **>(realloc(mirrors->vdevs, sizeof(VirtualDev *) * size_t(mirrors->count + 1)));
    if (grown == nullptr) {
        RESGATE_TRACE(0, "cannot allocate memory");
        return;
    }
    mirrors->vdevs = grown;
    mirrors->vdevs[mirrors->count++] = vdev;
}

TapeProperties *importNewTapeProperties(const VirtualDev *vdev) {
    auto *tp = static_cast<TapeProperties *>(calloc(1, sizeof(TapeProperties)));
    // calloc leaves both texts null, so the cleanup can run whichever copy failed.
    if (tp == nullptr || !importDup(&tp->mediaType, "DLTIV") || !importDup(&tp->barcode, "")) {
        if (tp) emptyTapeProperties(tp);
        free(tp);
        RESGATE_TRACE(0, "cannot allocate memory");
        return nullptr;
    }
    tp->mediaTypeCode = -1;
    tp->tapeOnDemand = 0;
    tp->incrementMB = 1;
    // Widened to 64 bits before the arithmetic, and the range is inclusive: sectors 1000 to 3047
    // are 2048 sectors, which at 512 bytes each make 1 MB. A partial megabyte is dropped.
    int64_t sectors = int64_t(vdev->lastSector) - vdev->firstSector + 1;
    tp->maxCapacityMB = uint64_t(sectors * vdev->blockSize / 1048576);
    return tp;
}

SnapshotGroup *importNewSnapshotGroup(Tessel *tessel, const char *name, int type) {
    auto *g = static_cast<SnapshotGroup *>(calloc(1, sizeof(SnapshotGroup)));
    auto *cache = static_cast<CacheResource *>(calloc(1, sizeof(CacheResource)));
    if (g == nullptr || cache == nullptr || !importDup(&g->name, name)) {
        // The cache record is not attached to the group yet, so it needs its own free here; once
        // attached, it is left to emptySnapshotGroup.
        free(cache);
        if (g) emptySnapshotGroup(g);
        free(g);
        RESGATE_TRACE(0, "cannot allocate memory");
        return nullptr;
    }
    g->index = tessel->nextSnapshotGroupIndex;
    g->type = uint8_t(type);
    g->groupCacheEnabled = 1;
    g->groupFlag = 1;
    // The cache's VID follows from the group's index: index 3 gives 5000003.
    cache->vid = GROUP_CACHE_VID_BASE + g->index;
    g->groupCache = cache;
    if (!importAppendTo(&tessel->snapshotGroups, &tessel->snapshotGroupCount, g, 8)) {
        emptySnapshotGroup(g);
        free(g);
        return nullptr;
    }
    // Advanced only after the group is in the list, so a failed attempt uses up no index.
    tessel->nextSnapshotGroupIndex++;
    return g;
}

bool importVidFree(Tessel *tessel, int vid, const char *guid) {
    const VirtualDev *other = getVirtualDev(tessel, vid);
    if (other == nullptr) return true;
    // The holder may be this very device, found again through another of its segments. If either
    // GUID is null the two count as different and the VID is refused.
    if (other->guid && guid && strcasecmp(other->guid, guid) == 0) return true;
    RESGATE_TRACE(0, "MGT_ERROR: VID %d of device guid %s is held by device guid %s; segment skipped", vid,
                  guid ? guid : "", other->guid ? other->guid : "");
    return false;
}

int importNextSnapshotId(Tessel *tessel) {
    // Zero means no id was handed out yet: the first call returns 1000000001 and leaves 1000000002
    // for the next.
    if (tessel->nextSnapshotId == 0) tessel->nextSnapshotId = FIRST_SNAPSHOT_ID;
    return tessel->nextSnapshotId++;
}
