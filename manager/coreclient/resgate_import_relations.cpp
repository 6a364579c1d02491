// Device relations from change-map segments: the metadata a data set's change-map segment carries
// (name, resource devices, snapshot group, replica server, NAS file system) restored into the
// configuration, and each data set's change-map segment set.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "mgr_trace.h"
#include "resgate.h"
#include "resgate_import_int.h"

namespace {

// Restores what change-map segments record about their devices into the configuration held in
// memory. The entry function at the end walks the segment list once, drops segments that are not
// wanted, and finds or makes the device of each type 4 segment. It then passes that device through
// the cache, Emberfield, snapshot, replication and change-map steps, while the NAS step sees type
// 11 segments as well. The steps share one Walk, whose result they raise to 1 and which becomes
// the return value. Devices are looked up by GUID before one is made, and existing settings
// records are kept, so a repeated pass adds no second copy.
inline constexpr int NAS_FS_FIRST = 100;
inline constexpr int NAS_FS_LAST = 106;

// State of one call, built on the stack. The pointers are borrowed from the caller and are not
// freed here.
struct Walk {
    Tessel *tessel;
    const int *loaded;
    int loadedCount;
    ImportMirrorList *mirrors;
    TallyLwUmapInfoList *umapInfo;
    // Goes from 0 to 1 and is not set back, so one change anywhere in the list is enough.
    int result = 0;
};

// A new resource or tape device of the given VID filed under its type; null when the VID is taken or
// memory runs out.
VirtualDev *makeDevice(Tessel *tessel, int vid, const char *guid, const char *owner, int type) {
    // A negative VID is refused before the configuration is asked whether the number is free.
    if (vid < 0 || !importVidFree(tessel, vid, guid)) return nullptr;
    VirtualDev *v = creatEmptyVDev(tessel, vid, guid, owner, type);
    if (v == nullptr) return nullptr;
    if (!importFile(tessel, v)) {
        // Filing failed, so the device still belongs to this function. The lookup shortcut must
        // let go of it before the memory is freed, or a later lookup could return a dangling
        // pointer.
        if (tessel->lastVDevLookup == v) tessel->lastVDevLookup = nullptr;
        emptyVirtualDev(v);
        free(v);
        return nullptr;
    }
    return v;
}

// The resource device a change map names, at the VID its owner's record gives it: made when the
// configuration lacks it; one this pass made from its own segments (from the resource counter) takes
// that VID, so that the owner's record names it.
void placeResource(Walk &w, const char *guid, int vid, const char *owner, int type) {
    // The GUID decides whether the device exists. The VID matters only for making it or moving it.
    VirtualDev *r = getImportVirtualDevByGuid(w.tessel, guid);
    if (r == nullptr) {
        if (makeDevice(w.tessel, vid, guid, owner, type)) w.result = 1;
        return;
    }
    // The VID moves only for a device in changeState 1, only when it differs, and only when the
    // wanted number is free. Otherwise the device keeps the VID it has.
    if (r->changeState != 1 || r->id == vid || !importVidFree(w.tessel, vid, guid)) return;
    RESGATE_TRACE(2, "resource device guid %s: VID %d becomes %d", guid, r->id, vid);
    // A device's own settings records can repeat its VID. Each follows the move only if it held
    // the old number, so these comparisons must run before r->id is overwritten.
    if (r->cacheResource && r->cacheResource->vid == r->id) r->cacheResource->vid = vid;
    if (r->snapshotResource && r->snapshotResource->vid == r->id) r->snapshotResource->vid = vid;
    if (r->emberfieldResource && r->emberfieldResource->vid == r->id) r->emberfieldResource->vid = vid;
    r->id = vid;
    // Its generated name told the old VID.
    if (char *name = XMLVDevNameGen(w.tessel, r)) free(r->name), r->name = name;
    w.result = 1;
}

// An existing device is used whatever its type. Otherwise both recovery texts together give type
// 22, and anything less, even one of the two, gives a type 16 tape with a VID from the tape
// numbering. Null means the device could not be made, and the caller then skips the device steps.
VirtualDev *deviceOf(Walk &w, const DynamicDiskSegment *seg) {
    VirtualDev *v = getImportVirtualDevByGuid(w.tessel, seg->guid);
    if (v) return v;
    if (importHasText(seg->bmrName) && importHasText(seg->bmrHost))
        return makeDevice(w.tessel, XMLGetNextVdevId(w.tessel), seg->guid, seg->owner, 22);
    v = makeDevice(w.tessel, getNextTapeID(w.tessel), seg->guid, seg->owner, 16);
    if (v) v->tapeProperties = importNewTapeProperties(v);
    return v;
}

// Text already configured wins over the disk's. The copy is made before the old string is freed,
// so a failed allocation leaves *own as it was.
void takeText(char **own, const char *disk) {
    if (!importHasText(*own) && disk) {
        char *copy = nullptr;
        if (importDup(&copy, disk)) free(*own), *own = copy;
    }
}

// Without a group name the device gets a local cache: flag, settings record and a type 12 device
// at its own VID plus the offset, so device 10 gets 2000010. With a group name the device's own
// cache settings stay untouched and the cache device takes the VID held by the group.
void cache(Walk &w, VirtualDev *v, const DynamicDiskSegment *seg) {
    if (!importHasText(seg->cacheGuid)) return;
    bool grouped = importHasText(seg->groupName);
    if (!grouped) {
        RESGATE_TRACE(3, "No snapshot group name -> local cache enabled for %d", v->id);
        bool changed = !v->cacheEnabled;
        v->cacheEnabled = 1;
        if (v->cacheResource == nullptr) {
            changed = true;
            auto *r = static_cast<CacheResource *>(calloc(1, sizeof(CacheResource)));
            // The record is attached only once its peer GUID is copied. Freeing a null pointer
            // does nothing, so both failures can share one branch.
            if (r && importDup(&r->peerGuid, seg->peerGuid)) {
                r->vid = v->id + CACHE_VID_OFFSET;
                v->cacheResource = r;
            } else {
                free(r);
                RESGATE_TRACE(0, "cannot allocate memory");
            }
        }
        if (changed) importMarkChanged(v), w.result = 1;
    }
    if (!grouped) {
        // Runs even when the record already existed, so a resource device absent from the
        // configuration is still made.
        placeResource(w, seg->cacheGuid, v->id + CACHE_VID_OFFSET, seg->owner, 12);
        return;
    }
    // For a grouped cache an existing device ends the step: no group is made and the VID is not
    // moved.
    if (getImportVirtualDevByGuid(w.tessel, seg->cacheGuid)) return;
    SnapshotGroup *g = importNewSnapshotGroup(w.tessel, seg->groupName, v->type);
    if (g && makeDevice(w.tessel, g->groupCache->vid, seg->cacheGuid, seg->owner, 12)) w.result = 1;
}

// Emberfield size value and unit as the disk gives them.
void emberfieldSize(int v, int *value, int *unit) {
    // The largest unit that divides evenly is used: 3145728 gives 3 with unit 2, 3072 gives 3 with
    // unit 1, and 1000 stays 1000 with unit 0. Zero is tested first because it divides evenly by
    // everything and would otherwise come out as 0 with unit 2.
    if (v == 0) {
        *value = 1, *unit = 1;
    } else if (v % 1048576 == 0) {
        *value = v / 1048576, *unit = 2;
    } else if (v % 1024 == 0) {
        *value = v / 1024, *unit = 1;
    } else {
        *value = v, *unit = 0;
    }
}

void emberfield(Walk &w, VirtualDev *v, const DynamicDiskSegment *seg) {
    if (!importHasText(seg->emberfieldGuid)) return;
    // Must be worked out before the flag and record are written below, or the change would go
    // unnoticed.
    bool changed = !v->emberfieldEnabled || v->emberfieldResource == nullptr;
    v->emberfieldEnabled = 1;
    if (v->emberfieldResource == nullptr) {
        auto *r = static_cast<EmberfieldResource *>(calloc(1, sizeof(EmberfieldResource)));
        if (r) {
            // Size and policy values go into a new record only; one the device already has keeps
            // its own.
            emberfieldSize(seg->emberfieldSize, &r->size, &r->sizeUnit);
            r->policyParam3 = 50;
            r->policyParam4 = 100;
            r->interval = 30;
            v->emberfieldResource = r;
        } else {
            RESGATE_TRACE(0, "cannot allocate memory");
        }
    }
    EmberfieldResource *r = v->emberfieldResource;
    // A new record comes from calloc with VID 0 and gets its number here, and an existing record
    // with another number is corrected the same way.
    if (r && r->vid != v->id + EMBERFIELD_VID_OFFSET) r->vid = v->id + EMBERFIELD_VID_OFFSET, changed = true;
    if (changed) importMarkChanged(v), w.result = 1;
    placeResource(w, seg->emberfieldGuid, v->id + EMBERFIELD_VID_OFFSET, seg->owner, 13);
}

void snapshot(Walk &w, VirtualDev *v, const DynamicDiskSegment *seg) {
    if (!importHasText(seg->snapshotGuid)) return;
    bool changed = !v->snapshotEnabled || v->snapshotResource == nullptr;
    v->snapshotEnabled = 1;
    if (v->snapshotResource == nullptr) {
        auto *r = static_cast<SnapshotResource *>(calloc(1, sizeof(SnapshotResource)));
        // Works as in the Emberfield step, except that this record also owns a copied peer GUID
        // and is attached only when that copy succeeds.
        if (r && importDup(&r->peerGuid, seg->peerGuid)) {
            r->policyFlag = 1;
            r->policyValue = 80;
            r->policyWord = 20;
            r->policyOption = 1;
            v->snapshotResource = r;
        } else {
            free(r);
            RESGATE_TRACE(0, "cannot allocate memory");
        }
    }
    SnapshotResource *r = v->snapshotResource;
    if (r && r->vid != v->id + SNAPSHOT_VID_OFFSET) r->vid = v->id + SNAPSHOT_VID_OFFSET, changed = true;
    // Marking only on a real change lets a repeated pass leave the device's change state alone.
    if (changed) importMarkChanged(v), w.result = 1;
    placeResource(w, seg->snapshotGuid, v->id + SNAPSHOT_VID_OFFSET, seg->owner, 9);
}

bool isReplicaType(int type) {
    return type == 5 || type == 6 || type == 24 || type == 25;
}

// The device type picks the record: replica types get a ReplicaInfo even when the segment names no
// host, other devices get a Replica only when it does. A record already present is not
// overwritten, so the first segment to supply one wins.
void replication(Walk &w, VirtualDev *v, const DynamicDiskSegment *seg) {
    const char *host = seg->replicaHost ? seg->replicaHost : "";
    const char *target = seg->replicaTarget ? seg->replicaTarget : "";
    if (isReplicaType(v->type)) {
        if (v->replicaInfo) return;
        auto *r = static_cast<ReplicaInfo *>(calloc(1, sizeof(ReplicaInfo)));
        if (r && importDup(&r->hostName, host) && importDup(&r->infoText, "") && importDup(&r->replicaTarget, target)) {
            r->infoWord = -1;
            v->replicaInfo = r;
            importMarkChanged(v);
            w.result = 1;
            return;
        }
        // Some of the strings may already be copied, so they are released before the record
        // itself.
        if (r) emptyReplicaInfo(r);
        free(r);
        RESGATE_TRACE(0, "cannot allocate memory");
    } else if (v->replica == nullptr && importHasText(seg->replicaHost)) {
        auto *r = static_cast<Replica *>(calloc(1, sizeof(Replica)));
        if (r && importDup(&r->hostName, host) && importDup(&r->replicaText, "") && importDup(&r->replicaTarget, target)) {
            r->replicaWord0 = 3;
            r->replicaWord1 = -1;
            r->replicaWord6 = -1;
            v->replica = r;
            importMarkChanged(v);
            w.result = 1;
            return;
        }
        if (r) emptyReplica(r);
        free(r);
        RESGATE_TRACE(0, "cannot allocate memory");
    }
}

// The comparison is strict, so an equal timestamp keeps the current segment. A data set that fails
// the zero-or-one test keeps its first segment however new the other is.
bool newer(const DynamicDiskSegment *seg, const UmapSegment *current) {
    return importIsZeroOrOne(seg->dataSet) && seg->timestamp > current->timestamp;
}

// Gives the data set the segment as its change-map segment when it has none or this one is newer.
bool setChangeMap(Walk &w, VirtualDev *v, LocalDataSet *ds, const char *pdevGuid, const DynamicDiskSegment *seg) {
    // Leaving here also skips the name further down, so an older change map cannot rename the
    // device.
    if (ds->umapSegment && !newer(seg, ds->umapSegment)) return false;
    auto *u = static_cast<UmapSegment *>(calloc(1, sizeof(UmapSegment)));
    // The copied GUID pointer is read back into the record when all the fields are assigned
    // together below.
    if (u == nullptr || !importDup(&u->guid, pdevGuid)) {
        free(u);
        RESGATE_TRACE(0, "cannot allocate memory");
        return false;
    }
    *u = {u->guid, seg->firstSector, seg->lastSector, UMAP_MAP_WORD1, UMAP_MAP_WORD2, seg->timestamp, seg->sectorWord};
    // The old segment is released only after the new one is complete, so running out of memory
    // leaves the data set as it was.
    if (ds->umapSegment) {
        emptyUmapSegment(ds->umapSegment);
        free(ds->umapSegment);
    }
    ds->umapSegment = u;
    // "null" on disk means no name; a device without a name keeps none.
    if (importHasText(seg->name) && strcasecmp(seg->name, "null") != 0 && importHasText(v->name) &&
        strcmp(v->name, seg->name) != 0) {
        char *name = nullptr;
        if (importDup(&name, seg->name)) free(v->name), v->name = name;
    }
    importMarkChanged(v);
    w.result = 1;
    return true;
}

// Two guesses from the data set information name the primary and the mirror data set, and a
// segment of neither is ignored. A loaded device can take only a mirror segment here. With
// offlineImport at 0, a device that has a client is kept from the primary branch too.
void changeMap(Walk &w, VirtualDev *v, const char *pdevGuid, const DynamicDiskSegment *seg) {
    UmapInfo scratch{};
    const UmapInfo *info = Tally_findLwUmapInfo(w.umapInfo, seg->guid, &scratch);
    int pIndex = -1, mIndex = -1;
    int p = guessPrimaryDataset(info, &pIndex);
    int m = guessMirrorDataset(info, &mIndex);
    bool loaded = WasVDevLoaded(w.loaded, w.loadedCount, v);
    // -1 is the guesses' "none", never a data set of the disks.
    if (p >= 0 && seg->dataSet == p && !loaded && !(offlineImport.load() == 0 && XMLVDevHasClient(w.tessel, v->id))) {
        LocalDataSet *primary = getPrimaryDataSet(v);
        if (primary == nullptr) primary = importNewDataSet(v, 1, p);
        if (primary) setChangeMap(w, v, primary, pdevGuid, seg);
        return;
    }
    if (m < 0 || seg->dataSet != m) return;
    LocalDataSet *mirror = getMirrorDataSet(v);
    if (loaded) {
        const LocalDataSet *primary = getPrimaryDataSet(v);
        bool incomplete = mirror == nullptr || !XMLIsLocalDataSetComplete(mirror);
        // A loaded device's mirror is filled only when missing or incomplete, and only beside a
        // primary of another data set, so the primary's own data set is not taken for its mirror.
        if (!incomplete || primary == nullptr || primary->dataSet == m) return;
    }
    if (mirror == nullptr && (mirror = importNewDataSet(v, 2, seg->dataSet)) == nullptr) return;
    // Only loaded devices whose mirror accepted the segment are noted for the caller.
    if (setChangeMap(w, v, mirror, pdevGuid, seg) && loaded) importNoteMirror(w.mirrors, v);
}

void nasFileSystem(Walk &w, const DynamicDiskSegment *seg) {
    // Both ends are included: 100 and 106 pass, 99 and 107 do not.
    if (seg->fsType < NAS_FS_FIRST || seg->fsType > NAS_FS_LAST) return;
    // The record is built before the device, so a failed allocation does not leave a new device
    // without its file system.
    auto *fs = static_cast<NASFileSystem *>(calloc(1, sizeof(NASFileSystem)));
    if (fs == nullptr || !importDup(&fs->nasText, seg->nasText ? seg->nasText : "")) {
        free(fs);
        RESGATE_TRACE(0, "cannot allocate memory");
        return;
    }
    fs->fsType = seg->fsType;
    fs->nasValue = seg->nasValue;
    VirtualDev *v = getImportVirtualDevByGuid(w.tessel, seg->guid);
    if (v == nullptr) v = makeDevice(w.tessel, XMLGetNextVdevId(w.tessel), seg->guid, seg->owner, seg->type == 11 ? 11 : 2);
    if (v && v->nasFileSystem == nullptr) {
        v->nasFileSystem = fs;
        importMarkChanged(v);
        w.result = 1;
        return;
    }
    // Reached when the device could not be made or already has a file system; the unused record is
    // still owned here.
    emptyNASFileSystem(fs);
    free(fs);
}

}  // namespace

int assignResourcesFromSegmentList(Tessel *tessel, TallyLwPDevSegmentList *segments, const int *loadedVids,
                                   int loadedCount, ImportMirrorList *mirrors, TallyLwUmapInfoList *umapInfo, int) {
    // Returns before any cursor is opened, so there is nothing to close.
    if (tessel == nullptr || segments == nullptr) return 0;
    Walk w{tessel, loadedVids, loadedCount, mirrors, umapInfo};
    ImportDiskCap cap;
    // The list keeps the walk's position itself, so no step may walk the same list, and the cursor
    // is closed after the loop.
    for (const TallyPDevSegment *r = Tally_LwPDevSegmentFirst(segments); r; r = Tally_LwPDevSegmentNext(segments)) {
        const DynamicDiskSegment *seg = &r->segment;
        // Asked before the other filters, so segments they reject pass through the cap as well.
        if (!cap.admit(r->pdevGuid)) continue;
        if (!importOwnsSegment(tessel, seg) || seg->isDeleted || (seg->type != 4 && seg->type != 11)) continue;
        if (!importSegmentFits(tessel, r->pdevGuid, seg)) continue;
        if (seg->type == 4) {
            if (VirtualDev *v = deviceOf(w, seg)) {
                if (v->umapValue != seg->umapValue) v->umapValue = seg->umapValue, importMarkChanged(v);
                takeText(&v->bmrName, seg->bmrName);
                takeText(&v->bmrHost, seg->bmrHost);
                cache(w, v, seg);
                emberfield(w, v, seg);
                snapshot(w, v, seg);
                replication(w, v, seg);
                changeMap(w, v, r->pdevGuid, seg);
            }
        }
        // Outside the type 4 branch, so a change-map segment with a file system type in range is
        // handled too.
        nasFileSystem(w, seg);
    }
    Tally_closeLwPDevSegmentCursor(segments);
    return w.result;
}
