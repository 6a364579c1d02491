// Rebuilding devices from the segment list: each of this server's segments finds or makes its device,
// which is filed under its type, and is attached to the data set the change-map information gives it.
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <strings.h>

#include "mgr_trace.h"
#include "qlnxml_partition.h"
#include "qxutil.h"
#include "resgate.h"
#include "resgate_import_int.h"
#include "resgate_util.h"

namespace {

// Turns the segment list into devices with data sets and sections. importPDevSegmentList drives
// the walk: it filters each segment, finds its device by GUID or makes and files one, and hands
// the segment to addPDevSection, which picks primary or mirror from the change-map information and
// places a section there. The device found last is remembered in the Tessel, so that pointer must
// be cleared before the device is freed. Segments of other repositories are submitted for removal
// after the walk. Separately, __remove_obsolete_pdev_sections_lds drops sections that
// XMLIsSegmentLoadable reports as gone from their disks.
bool isImportedType(int type) {
    switch (type) {
    case 1: case 2: case 5: case 6: case 9: case 10: case 11: case 12: case 13: case 15: case 16: case 22:
    case 23: case 24: case 25: return true;
    default: return false;
    }
}

// Devices of these types carry a viewRecord, and the walk lets their segments through even with
// seqNo 0, because such a segment can still move the view's stillpoint.
bool isViewType(int type) {
    return type == 10 || type == 11 || type == 23;
}

// The identity a device gets when the server has none: the fixed prefix and the configured text.
void builtInquiry(char *buf, size_t size) {
    char identity[256];
    // A null result leaves just the prefix. The prefix has 16 characters and the text at most 255,
    // so the caller's 300 bytes hold both with the terminator.
    if (XMLGetEnv("BVINQUIRY", identity, "QUELAN  BREVAN DISK     v1.0", sizeof identity) == nullptr) identity[0] = 0;
    snprintf(buf, size, "%s%s", "000002121F000032", identity);
}

// Orders by compareGUID, the same comparison that later singles out the configured repository, so
// two spellings it holds equal make one set entry.
struct GuidLess {
    bool operator()(const std::string &a, const std::string &b) const { return compareGUID(a.c_str(), b.c_str()) < 0; }
};

// The VID of a new device of the segment's type; -1 when none is to be had or it is taken.
int newVid(Tessel *tessel, const DynamicDiskSegment *seg, SnapshotGroup **group) {
    int vid = -1;
    switch (seg->type) {
    case 16:
    case 25: vid = getNextTapeID(tessel); break;
    case 9: vid = importNextSnapshotId(tessel); break;
    case 13:
        vid = importNextSnapshotId(tessel);
        RESGATE_TRACE(5, "importPhysicalDev nextSnapshotId = %d\n", vid);
        break;
    case 12:
        // A cache with a group name takes the VID of its group's cache, for instance 5000003 for
        // group index 3; one without a name draws from the snapshot counter.
        if (importHasText(seg->groupName)) {
            *group = importNewSnapshotGroup(tessel, seg->groupName, 1);
            vid = *group ? (*group)->groupCache->vid : -1;
        } else {
            vid = importNextSnapshotId(tessel);
        }
        break;
    default: vid = XMLGetNextVdevId(tessel); break;
    }
    // A negative number from whichever source above ends here too, so the caller has a single
    // failure value to test.
    if (vid < 0 || !importVidFree(tessel, vid, seg->guid)) return -1;
    return vid;
}

// A text the device already has wins; the segment fills just the missing ones. The old pointer is
// freed first because a field without text may still hold an allocated empty string.
void takeBmrTexts(VirtualDev *vdev, const DynamicDiskSegment *seg) {
    if (!importHasText(vdev->bmrName) && seg->bmrName) free(vdev->bmrName), importDup(&vdev->bmrName, seg->bmrName);
    if (!importHasText(vdev->bmrHost) && seg->bmrHost) free(vdev->bmrHost), importDup(&vdev->bmrHost, seg->bmrHost);
}

// A device filed under another type takes the segment's, unless it already holds data.
void retype(Tessel *tessel, VirtualDev *vdev, const DynamicDiskSegment *seg) {
    if (XMLHasPDevSegments(vdev)) return;
    // The mirror's sections are checked on their own, so a device with nothing but mirror data
    // keeps its type as well.
    const LocalDataSet *mirror = getMirrorDataSet(vdev);
    if (mirror && mirror->sectionCount > 0) return;
    // The device must leave its list while it still has the old type, since filing goes by type;
    // it is filed again once the new type is set.
    importUnfile(tessel, vdev);
    // A tape with properties gives up both them and its tape VID, except when it turns into type
    // 25. If no new VID can be had, the old one stays.
    if (vdev->type == 16 && vdev->tapeProperties && seg->type != 25) {
        emptyTapeProperties(vdev->tapeProperties);
        free(vdev->tapeProperties);
        vdev->tapeProperties = nullptr;
        int vid = XMLGetNextVdevId(tessel);
        if (vid >= 0) vdev->id = vid;
    }
    vdev->type = seg->type;
    if (!importFile(tessel, vdev)) RESGATE_TRACE(0, "cannot allocate memory");
    importMarkChanged(vdev);
}

// Submits the removal of the segments of every repository found on disk but the configured one.
int removeObsoleteRepositories(Tessel *tessel, TallyLwPDevSegmentList *segments,
                               const std::set<std::string, GuidLess> &repositories) {
    int result = 0;
    // Without a configured repository this is null and no GUID in the set is skipped.
    const char *current = tessel->tleRepository ? tessel->tleRepository->guid : nullptr;
    for (const std::string &guid : repositories) {
        if (current && compareGUID(current, guid.c_str()) == 0) continue;
        RESGATE_TRACE(0, "Locate obsolete TLE guid %s segments", guid.c_str());
        for (const TallyPDevSegment *r = Tally_LwPDevSegmentFirstByGuid(segments, guid.c_str()); r;
             r = Tally_LwPDevSegmentNextByGuid(segments)) {
            const DynamicDiskSegment &s = r->segment;
            RESGATE_TRACE(0, "ENUMERATE TLE guid %s pdev guid %s segment first sector %d last sector %d", guid.c_str(),
                          r->pdevGuid, s.firstSector, s.lastSector);
            PhysicalDev *pdev = getPhysicalDevByGuid(tessel, r->pdevGuid);
            if (pdev == nullptr) continue;
            RESGATE_TRACE(0, "REMOVE from pdev guid %s: segment TLE guid %s first sector %d last sector %d", r->pdevGuid,
                          guid.c_str(), s.firstSector, s.lastSector);
            // Each segment gets its own removal followed by its own disk update: two segments at
            // 12100 and 12200 on one disk give four submissions, in the order remove, update,
            // remove, update.
            ul_submit_rm_seg(pdev, int64_t(s.firstSector), int64_t(s.lastSector));
            ul_submit_mod_pdev_ex(tessel, pdev);
            result = 1;
        }
    }
    return result;
}

// Frees the sections but keeps the pointer array, so later appends can go on using it. A caller
// dropping a primary's sections must also reset the device's lastSector.
void dropSections(LocalDataSet *ds) {
    for (int i = 0; ds->sections && i < ds->sectionCount; ++i) {
        emptyPDevSection(ds->sections[i]);
        free(ds->sections[i]);
        ds->sections[i] = nullptr;
    }
    ds->sectionCount = 0;
}

// The first section's timestamp stands for the whole data set. An empty set, an empty first slot
// or an equal timestamp does not count as older; 100 against 200 does.
bool olderThan(const LocalDataSet *ds, const DynamicDiskSegment *seg) {
    return ds->sectionCount > 0 && ds->sections[0] && ds->sections[0]->timestamp < seg->timestamp;
}

// Adds or updates the segment's section in the data set: 1 changed, 0 not, -1 failure.
int placeSection(LocalDataSet *ds, const char *pdevGuid, const DynamicDiskSegment *seg, bool *appended) {
    *appended = false;
    for (int i = 0; ds->sections && i < ds->sectionCount; ++i) {
        PDevSection *s = ds->sections[i];
        if (s == nullptr) continue;
        // A section is recognised by its disk and first sector, not by its sequence number.
        bool samePlace = s->guid && strcmp(s->guid, pdevGuid) == 0 && s->firstSector == seg->firstSector;
        if (!samePlace && s->seqNo != seg->seqNo) continue;
        // Another place already holds this sequence number, and the section that came first keeps
        // it.
        if (!samePlace) return 0;
        // An identical segment reports no change, which lets a repeated walk over the same disks
        // return 0. Otherwise the known section takes the new end and isLast in place, and nothing
        // is appended.
        if (s->lastSector == seg->lastSector && s->isLast == seg->isLast) return 0;
        s->lastSector = seg->lastSector;
        s->isLast = seg->isLast;
        return 1;
    }
    if (ds->sectionCount >= IMPORT_MAX_SECTIONS) {
        RESGATE_TRACE(0, "MGT_ERROR: data set %d of guid %s holds %d sections; segment %d %d not attached", ds->dataSet,
                      seg->guid, ds->sectionCount, seg->firstSector, seg->lastSector);
        return -1;
    }
    auto *s = static_cast<PDevSection *>(calloc(1, sizeof(PDevSection)));
    // Sections are kept in order of arrival, not of seqNo: 13000 with seqNo 2 stays ahead of 12900
    // with seqNo 1 if it is met first.
    if (s == nullptr || !importDup(&s->guid, pdevGuid) || !importAppendTo(&ds->sections, &ds->sectionCount, s, 64)) {
        if (s) free(s->guid);
        free(s);
        RESGATE_TRACE(0, "cannot allocate memory");
        return -1;
    }
    s->firstSector = seg->firstSector;
    s->lastSector = seg->lastSector;
    s->seqNo = seg->seqNo;
    s->isLast = seg->isLast;
    s->timestamp = seg->timestamp;
    *appended = true;
    return 1;
}

// The settings records of the resource types, made once.
int ownSettings(VirtualDev *vdev, const DynamicDiskSegment *seg) {
    // Each record is hung on the device after its texts have been copied. A failed allocation
    // therefore leaves the pointer null, and the next segment of the device tries again.
    if (vdev->type == 9 && vdev->snapshotResource == nullptr) {
        auto *r = static_cast<SnapshotResource *>(calloc(1, sizeof(SnapshotResource)));
        if (r == nullptr || !importDup(&r->peerGuid, seg->peerGuid)) return free(r), -1;
        *r = {vdev->id, 1, 80, 20, 1, r->peerGuid};
        vdev->snapshotResource = r;
    } else if (vdev->type == 12 && vdev->cacheResource == nullptr) {
        auto *r = static_cast<CacheResource *>(calloc(1, sizeof(CacheResource)));
        if (r == nullptr || !importDup(&r->peerGuid, seg->peerGuid) ||
            (importHasText(seg->groupName) && !importDup(&r->groupName, seg->groupName))) {
            // The group name is the last allocation tried, so on failure the peer GUID is the one
            // text that can need freeing.
            if (r) free(r->peerGuid);
            return free(r), -1;
        }
        r->vid = vdev->id;
        vdev->cacheResource = r;
    } else if (vdev->type == 13 && vdev->emberfieldResource == nullptr) {
        auto *r = static_cast<EmberfieldResource *>(calloc(1, sizeof(EmberfieldResource)));
        if (r == nullptr || !importDup(&r->peerGuid, seg->peerGuid)) return free(r), -1;
        r->vid = vdev->id;
        r->size = 1;
        r->sizeUnit = 1;
        r->policyParam3 = 50;
        r->policyParam4 = 100;
        r->interval = 30;
        vdev->emberfieldResource = r;
    }
    return 0;
}

}  // namespace

VirtualDev *getImportVirtualDevByGuid(Tessel *tessel, const char *guid) {
    if (tessel == nullptr || guid == nullptr) return nullptr;
    VirtualDev *last = tessel->lastVDevLookup;
    // The match is exact, case included; a GUID spelled otherwise goes through the full lookup. A
    // miss leaves the remembered device as it was.
    if (last && last->guid && strcmp(last->guid, guid) == 0) return last;
    VirtualDev *found = getVirtualDevByGuid(tessel, guid);
    if (found) tessel->lastVDevLookup = found;
    return found;
}

// Returns -1 when there is no Tessel or it has no name, which newVid treats as no VID to be had.
int getNextTapeID(Tessel *tessel) {
    return tessel && tessel->name ? tape_lite_next_vid(tessel->name) : -1;
}

// The new device is not yet in any list: the caller owns it until importFile succeeds and must
// empty and free it otherwise. It is already the remembered lookup by then.
VirtualDev *creatEmptyVDev(Tessel *tessel, int vid, const char *guid, const char *owner, int type) {
    auto *v = static_cast<VirtualDev *>(calloc(1, sizeof(VirtualDev)));
    if (v == nullptr) {
        RESGATE_TRACE(0, "Can't rebuild virtual device: out of memory!");
        return nullptr;
    }
    v->dataSets = reinterpret_cast<LocalDataSet **>(allocPtrArray(2));
    v->clients = reinterpret_cast<VDevClient **>(allocPtrArray(32));
    v->changeState = 1;
    v->id = vid;
    v->type = uint8_t(type);
    v->blockSize = 512;
    bool ok = v->dataSets && v->clients && importDup(&v->guid, guid) && importDup(&v->owner, owner);
    if (ok && isViewType(type)) ok = (v->viewRecord = static_cast<Stillglass *>(calloc(1, sizeof(Stillglass)))) != nullptr;
    // The name is generated from the device itself, so this step follows the setting of id, type
    // and GUID.
    if (ok) ok = (v->name = XMLVDevNameGen(tessel, v)) != nullptr;
    if (ok) {
        if (importHasText(tessel->inquiryString)) {
            ok = importDup(&v->inquiryString, tessel->inquiryString);
        } else {
            char identity[300];
            builtInquiry(identity, sizeof identity);
            ok = importDup(&v->inquiryString, identity);
        }
    }
    // All failures after the first allocation end here. The record came zeroed from calloc, so
    // members not reached are still null when it is emptied.
    if (!ok) {
        RESGATE_TRACE(0, "cannot allocate memory");
        emptyVirtualDev(v);
        free(v);
        return nullptr;
    }
    tessel->lastVDevLookup = v;
    return v;
}

// Returns 1 to keep a section and 0 when it is obsolete. An unknown disk, or one of category 2 or
// 5, is not examined and its sections are kept.
int XMLIsSegmentLoadable(Tessel *tessel, const char *pdevGuid, const char *vdevGuid, int firstSector, int lastSector) {
    PhysicalDev *pdev = getPhysicalDevByGuid(tessel, pdevGuid);
    if (pdev == nullptr || pdev->category == 2 || pdev->category == 5) return 1;
    bool loadedHere = false;
    if (pdev->segments == nullptr) {
        importInstallTableReader();
        if (XMLGetPhysicalDevWithPartition(tessel, pdevGuid) == nullptr) {
            // A disk that does not answer now says nothing about its segments: keep them.
            RESGATE_TRACE(1, "segment table of %s cannot be read; its sections are kept", pdevGuid);
            return 1;
        }
        loadedHere = true;
    }
    int result = 0;
    const DynamicDiskSegment *first = findASegment(pdev);
    // If the segment found on the disk belongs to another server, the comparison is skipped and
    // the result stays 0. A table without segments ends the same way.
    if (first == nullptr || importOwnsSegment(tessel, first)) {
        for (int i = 0; pdev->segments && i < pdev->segmentCount && result == 0; ++i) {
            // Both ends must match: with 12000 to 12099 in the table, a section from 12100 to
            // 12199 is obsolete.
            const DynamicDiskSegment *s = pdev->segments[i];
            result = s && s->guid && vdevGuid && strcasecmp(s->guid, vdevGuid) == 0 && s->firstSector == firstSector &&
                     s->lastSector == lastSector;
        }
    }
    // A table read just for this question is released again, so the disk is left without segments
    // as it was found. The result is a plain number and does not depend on the freed entries.
    if (loadedHere) emptyBrevanPartition(pdev);
    return result;
}

// Returns 1 if anything was removed, 0 if not and -1 when an argument is missing.
int __remove_obsolete_pdev_sections_lds(Tessel *tessel, LocalDataSet *ds, const char *vdevGuid) {
    if (tessel == nullptr || ds == nullptr || vdevGuid == nullptr) return -1;
    int removed = 0;
    if (UmapSegment *u = ds->umapSegment) {
        if (!XMLIsSegmentLoadable(tessel, u->guid, vdevGuid, u->firstSector, u->lastSector)) {
            RESGATE_TRACE(0, "MGT_INFO: remove from vdev guid %s obsolete pdev section segment %s %d %d", vdevGuid,
                          u->guid ? u->guid : "", u->firstSector, u->lastSector);
            emptyUmapSegment(u);
            free(u);
            ds->umapSegment = nullptr;
            removed = 1;
        }
    }
    for (int i = 0; ds->sections && i < ds->sectionCount; ++i) {
        PDevSection *s = ds->sections[i];
        if (s == nullptr || XMLIsSegmentLoadable(tessel, s->guid, vdevGuid, s->firstSector, s->lastSector)) continue;
        RESGATE_TRACE(0, "MGT_INFO: remove from vdev guid %s obsolete pdev section segment %s %d %d", vdevGuid,
                      s->guid ? s->guid : "", s->firstSector, s->lastSector);
        emptyPDevSection(s);
        free(s);
        // The slot is emptied rather than closed up so that the loop's indices hold; compaction
        // follows at the end. Of sequence numbers 1 to 5 with 2 and 3 gone, 1, 4 and 5 remain in
        // order.
        ds->sections[i] = nullptr;
        removed = 1;
    }
    if (removed && ds->sections) compactPtrArray(reinterpret_cast<void **>(ds->sections), ds->sectionCount, &ds->sectionCount);
    return removed;
}

// Returns 1 when the device changed, 0 when it did not and -1 on failure. notLoaded tells that the
// device was not among the loaded VIDs, which decides whether older sections may be replaced.
int addPDevSection(Tessel *tessel, VirtualDev *vdev, int notLoaded, const char *pdevGuid,
                   const DynamicDiskSegment *seg, ImportMirrorList *mirrors, TallyLwUmapInfoList *umapInfo) {
    if (vdev == nullptr || seg == nullptr || pdevGuid == nullptr) return -1;
    if (isViewType(vdev->type)) {
        Stillglass *view = vdev->viewRecord;
        if (view == nullptr) return -1;
        // An equal timestamp also passes and refreshes the peer. The copy is made before the old
        // text is freed, so a failed allocation leaves the view untouched.
        if (view->stillpoint <= seg->timestamp) {
            char *peer = nullptr;
            if (!importDup(&peer, seg->peerGuid)) return -1;
            view->stillpoint = seg->timestamp;
            free(view->peerGuid);
            view->peerGuid = peer;
        }
    }
    // This test has to follow the view update above, or view segments with seqNo 0 would have no
    // effect.
    if (seg->seqNo == 0) return -1;
    switch (seg->type) {
    case 1: case 2: case 5: case 6: case 22: case 24: case 25:
        if (importHasText(seg->peerGuid)) {
            if (PhysicalDev *peer = getPhysicalDevByGuid(tessel, seg->peerGuid)) {
                if (peer->category == 1) return 0;
                // From now on XMLIsSegmentLoadable keeps sections on this disk without reading its
                // table.
                peer->category = 5;
            }
        }
        break;
    default: break;
    }
    if (ownSettings(vdev, seg) < 0) {
        RESGATE_TRACE(0, "cannot allocate memory");
        return -1;
    }

    UmapInfo scratch{};
    const UmapInfo *info = Tally_findLwUmapInfo(umapInfo, seg->guid, &scratch);
    int pIndex = -1, mIndex = -1;
    int p = guessPrimaryDataset(info, &pIndex);
    int m = guessMirrorDataset(info, &mIndex);
    // Data sets 0 and 1 must also match the timestamp of their change-map entry; higher numbers go
    // by the set alone. With entry (1, 200) chosen, a segment of set 1 stamped 200 belongs and one
    // stamped 100 does not.
    auto belongs = [&](int set, int index) {
        return index >= 0 && seg->dataSet == set && (set > 1 || seg->timestamp == info->entries[index].timestamp);
    };
    bool toMirror = belongs(m, mIndex);
    // The mirror is asked first, so a segment that would fit both goes to the mirror.
    bool toPrimary = !toMirror && belongs(p, pIndex);
    if (!toMirror && !toPrimary) return 0;

    int changed = 0;
    LocalDataSet *primary = getPrimaryDataSet(vdev), *mirror = getMirrorDataSet(vdev);
    if (toMirror) {
        if (mirror == nullptr) {
            if ((mirror = importNewDataSet(vdev, 2, seg->dataSet)) != nullptr) changed = 1;
        } else if (importIsZeroOrOne(mirror->dataSet) && olderThan(mirror, seg) &&
                   !(!notLoaded && XMLIsLocalDataSetComplete(mirror))) {
            // Reached for an older mirror of set 0 or 1, unless the device is loaded and that
            // mirror is complete.
            dropSections(mirror);
            changed = 1;
        }
    } else {
        if (primary == nullptr) {
            if ((primary = importNewDataSet(vdev, 1, p)) != nullptr) changed = 1;
        } else if (notLoaded && !(offlineImport.load() == 0 && XMLVDevHasClient(tessel, vdev->id)) &&
                   importIsZeroOrOne(primary->dataSet) && olderThan(primary, seg)) {
            // Reached for an older primary of set 0 or 1 on a device that is not loaded. Outside
            // offline import, a device with a client keeps its sections too.
            dropSections(primary);
            // The size is the sum of the primary's sections, so it starts over with them.
            vdev->lastSector = 0;
            changed = 1;
        }
    }

    LocalDataSet *target = toPrimary ? primary : mirror;
    if (target) {
        bool appended = false;
        int placed = placeSection(target, pdevGuid, seg, &appended);
        if (placed < 0) {
            // Sections may already have been dropped or a data set made before the placing failed,
            // and that change is still marked and reported.
            if (changed) importMarkChanged(vdev);
            return changed ? 1 : -1;
        }
        changed |= placed;
        if (appended && toPrimary) {
            int extent = seg->lastSector - seg->firstSector;
            // Sector ranges are inclusive. Sections 13000 to 13099 and 12900 to 12999 each have
            // extent 99: the first gives 99, the second 99 + 99 + 1 = 199.
            vdev->lastSector = target->sectionCount == 1 ? extent : vdev->lastSector + extent + 1;
            if ((vdev->type == 16 || vdev->type == 25) && vdev->tapeProperties == nullptr)
                vdev->tapeProperties = importNewTapeProperties(vdev);
        }
        // The list takes loaded devices whose mirror gained a section; an updated section does not
        // count.
        if (appended && toMirror && !notLoaded) importNoteMirror(mirrors, vdev);
    }
    if (changed) importMarkChanged(vdev);
    return changed;
}

int importPDevSegmentList(Tessel *tessel, TallyLwPDevSegmentList *segments, const int *loadedVids,
                          int loadedCount, ImportMirrorList *mirrors, TallyLwUmapInfoList *umapInfo) {
    if (tessel == nullptr || segments == nullptr) return 0;
    std::set<std::string, GuidLess> repositories;
    int result = 0;
    ImportDiskCap cap;
    for (const TallyPDevSegment *r = Tally_LwPDevSegmentFirst(segments); r; r = Tally_LwPDevSegmentNext(segments)) {
        const DynamicDiskSegment *seg = &r->segment;
        // The disk cap is applied before the other filters, so segments of other servers or
        // deleted ones use it up as well.
        if (!cap.admit(r->pdevGuid)) continue;
        if (!importOwnsSegment(tessel, seg) || seg->isDeleted || !isImportedType(seg->type)) continue;
        if (!importSegmentFits(tessel, r->pdevGuid, seg)) continue;
        // Outside recovery, repository GUIDs are collected for the removal step and a device found
        // under such a GUID is not retyped.
        bool repositoryOutsideRecovery = seg->type == 15 && recoverTLE.load() == 0;
        if (repositoryOutsideRecovery && repositories.insert(seg->guid).second)
            RESGATE_TRACE(0, "TLE guid %s found", seg->guid);
        if (seg->seqNo == 0 && !isViewType(seg->type)) {
            RESGATE_TRACE(0, "import physical device: skip segment seqNo 0 for virtual dev guid: %s\n", seg->guid);
            continue;
        }
        VirtualDev *vdev = getImportVirtualDevByGuid(tessel, seg->guid);
        if (vdev && vdev->type != seg->type && !repositoryOutsideRecovery) retype(tessel, vdev, seg);
        if (vdev == nullptr) {
            SnapshotGroup *group = nullptr;
            int vid = newVid(tessel, seg, &group);
            if (vid < 0) continue;
            vdev = creatEmptyVDev(tessel, vid, seg->guid, seg->owner, seg->type);
            if (vdev == nullptr) continue;
            if (!importFile(tessel, vdev)) {
                // creatEmptyVDev left this device as the remembered lookup; without the reset the
                // next search would read freed memory.
                if (tessel->lastVDevLookup == vdev) tessel->lastVDevLookup = nullptr;
                emptyVirtualDev(vdev);
                free(vdev);
                continue;
            }
        }
        if (vdev->type == 22 || vdev->type == 23 || vdev->type == 24) takeBmrTexts(vdev, seg);
        int rc = addPDevSection(tessel, vdev, !WasVDevLoaded(loadedVids, loadedCount, vdev), r->pdevGuid, seg, mirrors,
                                umapInfo);
        // The first result other than 0 is kept, be it 1 or -1; a submitted removal below
        // overrides it with 1.
        if (result == 0) result = rc;
    }
    // The walk is finished with its cursor before the removal step reads the same list again by
    // GUID.
    Tally_closeLwPDevSegmentCursor(segments);
    if (removeObsoleteRepositories(tessel, segments, repositories)) result = 1;
    return result;
}
