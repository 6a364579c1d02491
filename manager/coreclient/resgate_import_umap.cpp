// Change-map information and the primary copy: what the segment tables and change-map headers say
// about each device's data sets, and which copy is the primary.
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "bv_byteorder.h"
#include "bvpart_conf.h"
#include "mgr_trace.h"
#include "qlnxml_partition.h"
#include "qxutil.h"
#include "resgate_import_int.h"
#include "resgate_lookup.h"
#include "scsi_sector.h"

namespace {

DynamicDiskSegmentList *readDiskTable(const PhysicalDev *pdev) {
    return get_pt_listEx(pdev, pdev->adapter, pdev->channel, pdev->id, pdev->lun);
}

// Frees each segment's contents before the segment itself, then the pointer array. Null slots are
// passed to both calls too. The null pointer and zero count left behind matter: the second scan of
// gatherUmapInfo visits this disk again without asking whether its table was read, and finds
// nothing to walk.
void dropSegments(PhysicalDev *pdev) {
    for (int i = 0; pdev->segments && i < pdev->segmentCount; ++i) {
        emptyDynamicDiskSegment(pdev->segments[i]);
        free(pdev->segments[i]);
    }
    freePtrArray(reinterpret_cast<void **>(pdev->segments));
    pdev->segments = nullptr;
    pdev->segmentCount = 0;
}

}  // namespace

// Needed before the first table is loaded through XMLGetPhysicalDevWithPartition; gatherUmapInfo
// calls it itself ahead of its first scan.
void importInstallTableReader() {
    XMLSetPartitionReaderOnce(readDiskTable);
}

namespace {

// The record of the GUID, or a fresh one with the scan's starting data sets.
UmapInfo findOrNew(TallyLwUmapInfoList *list, const char *guid, int first, int second, bool *found) {
    UmapInfo info{};
    if (Tally_findLwUmapInfo(list, guid, &info)) {
        *found = true;
        return info;
    }
    *found = false;
    // Starts again from zeros, so nothing a failed lookup may have left in the record survives.
    info = UmapInfo{};
    snprintf(info.guid, sizeof info.guid, "%s", guid);
    // The entry count stays 0, so entryPosition does not walk these two starting numbers; a merge
    // overwrites the number of the entry it takes.
    info.entries[0].dataSet = first;
    info.entries[1].dataSet = second;
    return info;
}

// The found flag from findOrNew chooses between update and insert. A nonzero return is only
// traced, so the scan goes on with the next segment and the caller is not told.
void store(TallyLwUmapInfoList *list, const UmapInfo &info, bool found) {
    if (found ? Tally_updateLwUmapInfo(list, &info) : Tally_insertLwUmapInfo(list, &info))
        RESGATE_TRACE(0, "cannot allocate memory");
}

// Where a data set enters a record of at most two entries, or -1 when it is dropped. The walk
// passes entries of larger numbers (and, for change maps, a newer entry of data set 0 or 1) and
// stops at the first smaller one; a same-numbered entry that stops it is the merge's own position.
// Nothing moves: a stop at an occupied entry takes that entry over.
int entryPosition(UmapInfo *info, int dataSet, int timestamp, bool changeMap, bool *same) {
    *same = false;
    int i = 0;
    for (; i < info->entryCount; ++i) {
        UmapInfoEntry &e = info->entries[i];
        if (e.dataSet == dataSet) {
            // A data segment matches its number whatever the time, and mergeDataSegment compares
            // the times afterwards. A change map of set 0 or 1 matches only an entry that is not
            // newer.
            if (!changeMap || dataSet > 1 || e.timestamp <= timestamp) {
                *same = true;
                return i;
            }
            // Passing a newer entry can leave two entries with one number: entry {set 0, time 9}
            // and a change map {set 0, time 5} end as {0, 9}, {0, 5}.
            continue;
        }
        if (e.dataSet < dataSet) break;
    }
    // A full record in descending order keeps its first entry and gives up the second: with sets 1
    // and 0 stored, set 2 stops at position 0, is moved to 1, and the record becomes 1, 2.
    if (i == 0 && info->entryCount == 2 && info->entries[0].dataSet > info->entries[1].dataSet) i = 1;
    // Both entries were passed, as when set 0 meets a record of sets 2 and 1.
    if (i > 1) return -1;
    // The count grows only when the position lies just past the last entry, and the test above
    // keeps it at two at most.
    if (i == info->entryCount) info->entryCount = i + 1;
    return i;
}

// Folds one data segment of the first scan into its GUID's record, keeping the newest time per
// data set: times 5, 9, 7 of set 0 leave 9. The record is a local copy, so nothing changes in the
// list until store() runs.
void mergeDataSegment(TallyLwUmapInfoList *list, const DynamicDiskSegment *seg) {
    bool found = false;
    UmapInfo info = findOrNew(list, seg->guid, 0, 1, &found);
    bool same = false;
    int i = entryPosition(&info, seg->dataSet, seg->timestamp, false, &same);
    if (i < 0) return;
    UmapInfoEntry &e = info.entries[i];
    if (same) {
        if (seg->timestamp <= e.timestamp && found) return;
        if (seg->timestamp > e.timestamp) e.timestamp = seg->timestamp;
    } else {
        e.dataSet = seg->dataSet;
        e.timestamp = seg->timestamp;
    }
    store(list, info, found);
}

// The device type recorded for a GUID: on the same disk first, else on any configured disk.
int recordedType(Tessel *tessel, const PhysicalDev *disk, const char *guid) {
    int type = _xml_get_vdev_type_by_guid(disk, guid);
    if (type != 0) return type;
    XMLPDevIterator *all = XMLGetPhysicalDevIterator(tessel, -1);
    // Stops at the first disk that knows the GUID; the result stays 0 when none does or when there
    // is no iterator.
    for (int i = 0; all && i < all->count && type == 0; ++i) type = _xml_get_vdev_type_by_guid(all->entries[i], guid);
    free(all);
    return type;
}

// Folds one change map of the second scan into the record and adds what its header says. The
// header argument is scratch space of the caller, used only after a successful read.
void mergeChangeMap(Tessel *tessel, TallyLwUmapInfoList *list, const PhysicalDev *disk,
                    const DynamicDiskSegment *seg, UmapHeaderResult *header) {
    bool found = false;
    UmapInfo info = findOrNew(list, seg->guid, -1, -1, &found);
    bool same = false;
    int i = entryPosition(&info, seg->dataSet, seg->timestamp, true, &same);
    if (i >= 0) {
        UmapInfoEntry &e = info.entries[i];
        // An entry taken over from another data set loses its old header values, so a failed read
        // below cannot leave them attached to this copy.
        if (!same) e = UmapInfoEntry{};
        // The time is replaced even by an older one: a set 2 entry of time 9 met by a change map
        // of time 5 ends with 5.
        e.dataSet = seg->dataSet;
        e.timestamp = seg->timestamp;
        if (recordedType(tessel, disk, seg->guid) == 16) {
            // A virtual tape's change map is never read: it counts as a primary copy.
            e.headerSec = e.headerUsec = 0;
            e.headerPrimary = 1;
            e.headerRead = 1;
        } else if (readUmapHeader(tessel, disk->guid, uint32_t(seg->firstSector), header)) {
            e.headerSec = header->sec;
            e.headerUsec = header->usec;
            e.headerPrimary = header->primary;
            e.headerRead = 1;
        } else {
            // A new entry keeps headerRead at 0 here, so excluded() does not rule the copy out as
            // primary.
            RESGATE_TRACE(1, "Can't read vdev header timestamp\n");
        }
    }
    // Also reached when the data set was dropped; the record then goes back unchanged.
    store(list, info, found);
}

// True only for a copy whose header was read and names it a mirror. An unread header excludes
// nothing.
bool excluded(const UmapInfoEntry &e) {
    return e.headerRead && e.headerPrimary == 0;
}

// Keeps the two results of a guess apart: the position goes to out, which may be null, and the
// data set number is returned. With sets 1 and 0 stored, position 1 returns 0. A position of -1
// returns -1.
int answer(const UmapInfo *info, int index, int *out, const char *fn) {
    if (out) *out = index;
    int dataSet = index < 0 ? -1 : info->entries[index].dataSet;
    RESGATE_TRACE(2, "==> %s() index %d returns dataset %d\n", fn, index, dataSet);
    return dataSet;
}

}  // namespace

// Returns the result it was given, or an allocated one the caller must free when result is null.
// On failure it returns null and leaves a given result untouched, so the return value has to be
// checked before the fields are used.
UmapHeaderResult *readUmapHeader(Tessel *tessel, const char *pdevGuid, uint32_t sector, UmapHeaderResult *result) {
    if (pdevGuid == nullptr) {
        RESGATE_TRACE(0, "read umap header: NULL physical guid\n");
        return nullptr;
    }
    if (getPhysicalDevByGuid(tessel, pdevGuid) == nullptr) {
        RESGATE_TRACE(0, "read umap header: failed to find physical dev guid %s\n", pdevGuid);
        return nullptr;
    }
    UmapHeaderResult *out = result;
    if (out == nullptr && (out = static_cast<UmapHeaderResult *>(malloc(sizeof *out))) == nullptr) {
        RESGATE_TRACE(0, "read umap header: failed to allocate memory\n");
        return nullptr;
    }
    uint8_t buf[UMAP_HEADER_BYTES];
    int rc = ConsoleReadDiskGUID(pdevGuid, 0, sector, buf, sizeof buf);
    if (rc == 0) {
        uint32_t signature = load_be32(buf);
        if (signature == UMAP_HEADER_SIGNATURE) {
            out->sec = int(load_be32(buf + 4));
            out->usec = int(load_be32(buf + 8));
            out->primary = int(load_be32(buf + 12));
            RESGATE_TRACE(2, "READ V3 UMAP (guid=%s) firstSector=%lu tv_sec = %ld tv_usec = %ld isPrimary = %d\n",
                          pdevGuid, (unsigned long)sector, (long)out->sec, (long)out->usec, out->primary);
            return out;
        }
        if (signature == 0)
            RESGATE_TRACE(1, "v3 style header signature -> 0x%lx", (unsigned long)signature);
        else
            RESGATE_TRACE(1, "Bad v3 style header signature -> 0x%x", signature);
        // The older form lies in the first UMAP_OLD_HEADER_BYTES of the same sector.
        uint32_t oldSignature = load_le32(buf + UMAP_OLD_SIGNATURE_AT);
        // Only the two signatures are tested, not the rest of the sector. Such a header counts as
        // read, as a primary of time 0, and so loses to another primary with a later time.
        if (signature == 0 && oldSignature == 0) {
            RESGATE_TRACE(1, "Both v1 and v3 style header signatures are zeroed out");
            *out = {0, 0, 1};
            return out;
        }
        // The byte order in which the signature matches also decides how the seconds are read.
        // This form supplies neither microseconds nor a role here, so they become 0 and primary.
        if (oldSignature == UMAP_OLD_SIGNATURE || oldSignature == UMAP_OLD_SIGNATURE_SWAPPED) {
            const uint8_t *seconds = buf + UMAP_OLD_SECONDS_AT;
            out->sec = int(oldSignature == UMAP_OLD_SIGNATURE ? load_le32(seconds) : load_be32(seconds));
            out->usec = 0;
            out->primary = 1;
            return out;
        }
        RESGATE_TRACE(1, "Bad v1 style header signature -> 0x%x\n", oldSignature);
        // The read itself succeeded, so rc is still 0; this makes the trace below report a
        // failure.
        rc = -1;
    }
    RESGATE_TRACE(2, "read umap header physical guid %s sector %lu returns %d\n", pdevGuid, (unsigned long)sector, rc);
    if (result == nullptr) free(out);
    return nullptr;
}

// Fills the list in two passes whose order matters: change maps are placed against the entries the
// data segments made, and recordedType needs the disks' tables already loaded. The tables stay
// loaded afterwards. Returns -1 only for a null argument; an unreadable disk is skipped and the
// result is still 0.
int gatherUmapInfo(Tessel *tessel, TallyLwUmapInfoList *list) {
    if (tessel == nullptr || list == nullptr) return -1;
    importInstallTableReader();
    XMLPDevIterator *pdevs = XMLGetPhysicalDevIterator(tessel, -1);
    // First scan: every disk's table, the data segments of the virtualized ones.
    for (int i = 0; pdevs && i < pdevs->count; ++i) {
        // A multipath twin shares its disk's table with the first device of the GUID.
        if (getPhysicalDevByGuid(tessel, pdevs->entries[i]->guid) != pdevs->entries[i]) continue;
        PhysicalDev *pdev = XMLGetPhysicalDevWithPartition(tessel, pdevs->entries[i]->guid);
        if (pdev == nullptr) {
            // Nothing is taken from a disk whose table does not read, and its stale records must not
            // be written back over the table either (the writer refuses a disk not examined).
            // A stripe-set member's label holds its set, not segments: the set stays the disk's.
            PhysicalDev *unread = pdevs->entries[i];
            RESGATE_TRACE(0, "MGT_ERROR: segment table of %s cannot be read; nothing is imported from it", unread->guid);
            dropSegments(unread);
            unread->partitionRead = 0;
            continue;
        }
        if (pdev->category != 1) continue;
        for (int s = 0; pdev->segments && s < pdev->segmentCount; ++s) {
            // The limit counts slots of the table, including those skipped below; the second scan
            // stops at the same slot.
            if (s == IMPORT_MAX_DISK_SEGMENTS) {
                RESGATE_TRACE(0, "MGT_ERROR: disk %s holds more than %d segments; the rest is not read", pdev->guid,
                              IMPORT_MAX_DISK_SEGMENTS);
                break;
            }
            const DynamicDiskSegment *seg = pdev->segments[s];
            // Type 4 segments are the change maps and wait for the second scan.
            if (seg == nullptr || seg->type == 4 || !importOwnsSegment(tessel, seg)) continue;
            if (!importSegmentFits(tessel, pdev->guid, seg)) continue;
            mergeDataSegment(list, seg);
        }
    }
    // Second scan: the change maps, with their headers.
    for (int i = 0; pdevs && i < pdevs->count; ++i) {
        PhysicalDev *pdev = pdevs->entries[i];
        if (pdev->category != 1 || getPhysicalDevByGuid(tessel, pdev->guid) != pdev) continue;
        UmapHeaderResult header{};
        for (int s = 0; pdev->segments && s < pdev->segmentCount && s < IMPORT_MAX_DISK_SEGMENTS; ++s) {
            const DynamicDiskSegment *seg = pdev->segments[s];
            if (seg == nullptr || seg->type != 4 || !importOwnsSegment(tessel, seg)) continue;
            if (!importSegmentFits(tessel, pdev->guid, seg)) continue;
            mergeChangeMap(tessel, list, pdev, seg, &header);
        }
    }
    free(pdevs);
    return 0;
}

// Orders by seconds, then microseconds: (10, 5) < (10, 9) < (11, 0).
int cmpUmapHeaderTimestamp(const UmapInfoEntry *a, const UmapInfoEntry *b) {
    if (a->headerSec != b->headerSec) return a->headerSec < b->headerSec ? -1 : 1;
    return a->headerUsec < b->headerUsec ? -1 : a->headerUsec > b->headerUsec ? 1 : 0;
}

int guessPrimaryDataset(const UmapInfo *info, int *index) {
    RESGATE_TRACE(1, "guessPrimaryDataset( guid[%s] )\n", info ? info->guid : "");
    if (info == nullptr || info->entryCount <= 0) {
        RESGATE_TRACE(0, "IMPORT: No segment and umap timestamp\n");
        return answer(info, -1, index, "guessPrimaryDataset");
    }
    const UmapInfoEntry &e0 = info->entries[0], &e1 = info->entries[1];
    // A lone copy is the primary unless its header says mirror; an unread header is enough.
    if (info->entryCount == 1) return answer(info, excluded(e0) ? -1 : 0, index, "guessPrimaryDataset");
    bool low = importIsZeroOrOne(e0.dataSet) || importIsZeroOrOne(e1.dataSet);
    int pick;
    if (excluded(e0)) {
        // With a set 0 or 1 present, the copy that is not a mirror wins whatever the times.
        // Otherwise it must not be older than the mirror: {set 2, time 9, mirror} beside {set 3,
        // time 5} gives no primary.
        pick = excluded(e1) ? -1 : (low || e1.timestamp >= e0.timestamp) ? 1 : -1;
    } else if (excluded(e1)) {
        pick = (low || !e0.headerRead || e0.timestamp >= e1.timestamp) ? 0 : -1;
    } else {
        // Neither copy is ruled out, so the newer header wins. On a tie set 0 wins between sets 0
        // and 1; for other pairs the newer segment time decides, and equal times give entry 1.
        int c = cmpUmapHeaderTimestamp(&e0, &e1);
        if (c != 0)
            pick = c > 0 ? 0 : 1;
        else if (importIsZeroOrOne(e0.dataSet) && importIsZeroOrOne(e1.dataSet))
            pick = e0.dataSet == 0 ? 0 : 1;
        else
            pick = e0.timestamp > e1.timestamp ? 0 : 1;
    }
    return answer(info, pick, index, "guessPrimaryDataset");
}

int guessMirrorDataset(const UmapInfo *info, int *index) {
    RESGATE_TRACE(1, "guessMirrorDataset( guid[%s] )\n", info ? info->guid : "");
    if (info == nullptr || info->entryCount <= 0) {
        RESGATE_TRACE(0, "IMPORT: No segment and umap timestamp\n");
        return answer(info, -1, index, "guessMirrorDataset");
    }
    const UmapInfoEntry &e0 = info->entries[0], &e1 = info->entries[1];
    // The reverse of the primary's rule: a lone copy is the mirror only when its header was read
    // and says so.
    if (info->entryCount == 1) return answer(info, excluded(e0) ? 0 : -1, index, "guessMirrorDataset");
    bool low = importIsZeroOrOne(e0.dataSet) || importIsZeroOrOne(e1.dataSet);
    int pick;
    if (excluded(e0)) {
        // Two mirrors still yield an answer here, while guessPrimaryDataset yields none: the newer
        // segment time wins, and equal times give entry 1.
        if (excluded(e1))
            pick = e0.timestamp <= e1.timestamp ? 1 : 0;
        else
            pick = (low || !e1.headerRead) ? 0 : e1.timestamp > e0.timestamp ? -1 : 0;
    } else if (excluded(e1)) {
        pick = (low || e0.timestamp <= e1.timestamp) ? 1 : -1;
    } else {
        // Each choice in this branch is the opposite of guessPrimaryDataset's, ties included, so
        // the two guesses name different entries.
        int c = cmpUmapHeaderTimestamp(&e0, &e1);
        if (c != 0)
            pick = c < 0 ? 0 : 1;
        else if (importIsZeroOrOne(e0.dataSet) && importIsZeroOrOne(e1.dataSet))
            pick = e0.dataSet == 1 ? 0 : 1;
        else
            pick = e0.timestamp <= e1.timestamp ? 0 : 1;
    }
    return answer(info, pick, index, "guessMirrorDataset");
}

// Reports 1 when a configured role sits on another data set than the disks suggest: a configured
// primary on set 1 conflicts with headers that make set 0 the primary. A role counts only if both
// the guess and the configured number are known, that is, not -1.
int umapInfoConflict(Tessel *tessel, const UmapInfo *info, const VirtualDev *vdev) {
    if (info == nullptr || vdev == nullptr || info->entryCount < 2) return 0;
    if (!info->entries[0].headerRead || !info->entries[1].headerRead) return 0;
    int index = -1;
    int p = guessPrimaryDataset(info, &index);
    const LocalDataSet *primary = getPrimaryDataSet(vdev);
    if (p != -1 && primary) {
        int n = XMLGetSegmentDataset(tessel, primary);
        if (n != -1 && n != p) return 1;
    }
    int m = guessMirrorDataset(info, &index);
    const LocalDataSet *mirror = getMirrorDataSet(vdev);
    if (m != -1 && mirror) {
        int n = XMLGetSegmentDataset(tessel, mirror);
        if (n != -1 && n != m) return 1;
    }
    return 0;
}

// Empties and frees the data sets but leaves the pointer array with the device, its used slots
// null and the count 0. The sector range is cleared along with them.
void resolveUmapInfoConflict(Tessel *, const UmapInfo *, VirtualDev *vdev) {
    if (vdev == nullptr) return;
    for (int i = 0; vdev->dataSets && i < vdev->dataSetCount; ++i) {
        emptyLocalDataSet(vdev->dataSets[i]);
        free(vdev->dataSets[i]);
        vdev->dataSets[i] = nullptr;
    }
    vdev->dataSetCount = 0;
    vdev->firstSector = vdev->lastSector = 0;
}

// Newest time among the change map and the sections: 40 with sections 30 and 55 gives 55. The
// flag, not the value, marks whether a time was seen, so the first one is taken whatever it is;
// with none the result is -1.
int getPartitionTimestamp(const LocalDataSet *dataSet) {
    if (dataSet == nullptr) return -1;
    int newest = -1;
    bool any = false;
    if (dataSet->umapSegment) {
        newest = dataSet->umapSegment->timestamp;
        any = true;
    }
    for (int i = 0; dataSet->sections && i < dataSet->sectionCount; ++i) {
        const PDevSection *s = dataSet->sections[i];
        if (s == nullptr) continue;
        if (!any || s->timestamp > newest) newest = s->timestamp;
        any = true;
    }
    return any ? newest : -1;
}

// A null list or device counts as not loaded, whatever the count says.
int WasVDevLoaded(const int *vids, int count, const VirtualDev *vdev) {
    if (vids == nullptr || vdev == nullptr) return 0;
    for (int i = 0; i < count; ++i)
        if (vids[i] == vdev->id) return 1;
    return 0;
}
