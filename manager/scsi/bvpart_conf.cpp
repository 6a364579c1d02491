// The configuration's disks: labels read by GUID text, tables and owners written from the records,
// virtual devices' disks rewritten, change maps and partition areas cleared.
#include "bvpart_conf.h"

#include <cctype>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bvnmgr_trace.h"
#include "bvpart.h"
#include "bvpart_retry.h"
#include "bvpart_table.h"
#include "qlnxml.h"
#include "scsi_partinfo.h"
#include "scsi_sector.h"

namespace {

// A null gives an empty string, so a missing name and an empty one compare equal. The cast to
// unsigned char is needed because tolower is undefined for negative values other than EOF.
std::string lower(const char *s) {
    std::string r(s ? s : "");
    for (char &c : r) c = char(tolower(static_cast<unsigned char>(c)));
    return r;
}

// lastSector is inclusive and counting starts at 0, so a last sector of 999 means 1000 sectors.
uint32_t sectors_of(const PhysicalDev *p) {
    return uint32_t(p->lastSector) + 1;
}

// The header sector and table text of a configured device, by its GUID text: the size query's code
// (0 or 0x80000005), else the read's.
struct ConfLabel {
    uint8_t header[512] = {};
    std::vector<char> table;
    uint32_t len = 0;
};
// Asks for the table's size, allocates that much and then reads header and table together.
// size_failed tells the caller which of the two steps gave the code; has_pt_sectionEx needs this,
// as the same code means different things in each. A missing device or GUID counts as a failure of
// the size step.
int read_conf_label(const PhysicalDev *pdev, ConfLabel *out, bool *size_failed) {
    *size_failed = false;
    if (pdev == nullptr || pdev->guid == nullptr) {
        *size_failed = true;
        return BVPART_NOT_FOUND;
    }
    uint32_t size = 0;
    int r = ConsoleGetBrevanSegmentTableSizeGUID(0, pdev->guid, &size);
    if (r != BVPART_OK) {
        *size_failed = true;
        return r;
    }
    out->table.assign(size, '\0');
    // With a size of 0 there is no buffer to hand over, so a null is passed explicitly and not
    // whatever data() gives for an empty vector.
    return ConsoleReadBrevanPartitionTableGUID(1, pdev->guid, sectors_of(pdev), out->header,
                                               size ? out->table.data() : nullptr, size, &out->len);
}

// The codes write_phy_pt treats as the device's own condition, which ignoreOffline may excuse. A
// token mismatch (0x80000009) is left out on purpose of that rule: it means the table changed
// since it was read, and it stays a failure even for a tolerant caller.
bool device_level(uint32_t r) {
    return r == 0x80000002u || r == 0x80000004u || r == 0x80000005u || r == 0x80000006u || r == 0x8000000Au;
}

// Narrower than device_level: a malformed label (0x80000006) or a mismatch (0x8000000A) counts as
// a real failure when ownership is claimed.
bool offline(uint32_t r) {
    return r == 0x80000002u || r == 0x80000004u || r == 0x80000005u;
}

// A name for trace lines: the segment's name, else its GUID, else an empty text, so that %s never
// receives a null.
const char *seg_name(const DynamicDiskSegment *s) {
    return s->name ? s->name : s->guid ? s->guid : "";
}

// One GUID of a segment entry: 0 to go on, else the run's answer.
int update_one(Tessel *newConf, Tessel *oldConf, const char *guid, bool tolerant, PtDoneList *done) {
    // The done list is shared by a whole run, so a disk that holds segments of several devices is
    // handled once, whichever entry reaches it first.
    if (guid == nullptr || done->has(guid)) return 0;
    PhysicalDev *np = getPhysicalDevByGuid(newConf, guid);
    PhysicalDev *op = getPhysicalDevByGuid(oldConf, guid);
    // The disk must be known to both configurations: the old record is used to read the label, the
    // new one supplies the table to write. A disk that is not found is not put on the done list,
    // so a later, stricter entry can still report it.
    if (np == nullptr || op == nullptr) {
        if (tolerant) return 0;
        BVNMGR_TRACE(0, "cannot find physical device with guid %s\n", guid);
        return PT_UPDATE_NO_DEVICE;
    }
    // Marked before the write, so a disk whose write fails is not tried again when another entry
    // of the same run names it.
    done->add(guid);
    if (np->category != 1) return 0;
    // The label is read now to learn the change token on the disk. That token is then passed as
    // the expected one, so a table changed by someone else between this read and the write is
    // refused.
    BVPhysicalSection *sec = get_pt_sectionEx(op, op->adapter, op->channel, op->id, op->lun);
    if (sec == nullptr && tolerant) return 0;
    // The section is freed only after the write because its checksum text is used there. An
    // unreadable label on an entry that is not tolerant becomes -1 and ends as a write failure.
    int r = sec ? write_phy_pt(np, tolerant, sec->checksum) : -1;
    freeBVPhysicalSection(sec);
    if (r < 0) {
        BVNMGR_TRACE(0, "cannot write physical partition for guid %s\n", guid);
        return PT_UPDATE_WRITE_FAILED;
    }
    return 0;
}

// The section of lowest sequence number: where the device's storage starts.
const PDevSection *first_section(const LocalDataSet *ds) {
    const PDevSection *f = nullptr;
    for (int i = 0; ds && ds->sections && i < ds->sectionCount; ++i) {
        const PDevSection *s = ds->sections[i];
        // The array need not be in sequence order and may hold nulls, so all of it is scanned. For
        // equal numbers the earlier entry is kept.
        if (s && (f == nullptr || s->seqNo < f->seqNo)) f = s;
    }
    return f;
}

int erase_umap(Tessel *conf, const VirtualDev *vdev, bool mirror) {
    int vid = vdev ? vdev->id : -1;
    const LocalDataSet *ds = mirror ? getMirrorDataSet(vdev) : getPrimaryDataSet(vdev);
    if (ds == nullptr) {
        BVNMGR_TRACE(0, "cannot locate the %s local data set for virtual device with id %d",
                     mirror ? "mirror" : "primary", vid);
        return UMAP_NO_DATASET;
    }
    const UmapSegment *u = ds->umapSegment;
    // A data set without a change map has nothing to clear, which is success and not an error.
    if (u == nullptr) return 0;
    const PhysicalDev *p = getPhysicalDevByGuid(conf, u->guid);
    if (p == nullptr) {
        BVNMGR_TRACE(0, "cannot find physical device with guid %s\n", u->guid ? u->guid : "");
        return UMAP_NO_DEVICE;
    }
    char first[24], last[24];
    snprintf(first, sizeof first, "%" PRId64, int64_t(u->firstSector));
    snprintf(last, sizeof last, "%" PRId64, int64_t(u->lastSector));
    BVNMGR_TRACE(1, "firstSector=%s to lastSector=%s", first, last);
    uint64_t failed = 0;
    if (clearUmapSectors(p, u, &failed) != 0) {
        // The sector reported is the first of the block that failed; blocks before it have already
        // been zeroed.
        BVNMGR_TRACE(0, "cannot erase sectors from sector %" PRIu64 " of [%d %d %d %d]\n", failed, p->adapter,
                     p->channel, p->id, p->lun);
        return UMAP_CLEAR_FAILED;
    }
    return 0;
}

}  // namespace

// GUIDs are kept in lower case, so two spellings of one GUID count as the same disk. A null is
// never on the list.
bool PtDoneList::has(const char *guid) const {
    return guid && done_.count(lower(guid)) != 0;
}

void PtDoneList::add(const char *guid) {
    if (guid) done_.insert(lower(guid));
}

// The device is found by its GUID; adapter, channel, id and lun only appear in the trace lines.
// The caller owns the section returned and releases it with freeBVPhysicalSection. A null means
// that the label could not be read or that its header did not parse.
BVPhysicalSection *get_pt_sectionEx(const PhysicalDev *pdev, int adapter, int channel, int id, int lun) {
    ConfLabel l;
    bool size_failed = false;
    int r = read_conf_label(pdev, &l, &size_failed);
    if (r != BVPART_OK) {
        BVNMGR_TRACE(1, "cannot read partition of [%d %d %d %d], ret: %x\n", adapter, channel, id, lun,
                     unsigned(r));
        return nullptr;
    }
    BVPhysicalSection *s = readBVPhysicalSection(l.header, 512);
    if (s == nullptr) BVNMGR_TRACE(0, "cannot parse partition information of [%d %d %d %d]\n", adapter, channel, id, lun);
    return s;
}

DynamicDiskSegmentList *get_pt_listEx(const PhysicalDev *pdev, int adapter, int channel, int id, int lun) {
    ConfLabel l;
    bool size_failed = false;
    if (read_conf_label(pdev, &l, &size_failed) != BVPART_OK) {
        BVNMGR_TRACE(1, "cannot read segment table of [%d %d %d %d]\n", adapter, channel, id, lun);
        return nullptr;
    }
    // Parses the bytes actually read (len), not the size asked for. A null can therefore come from
    // a failed read or from a table that is not a segment list; only the former is traced here.
    return readDynamicDiskSegmentList(l.table.data(), int(l.len));
}

StripeSet *get_pt_stripesetEx(const PhysicalDev *pdev, int adapter, int channel, int id, int lun) {
    ConfLabel l;
    bool size_failed = false;
    if (read_conf_label(pdev, &l, &size_failed) != BVPART_OK) {
        BVNMGR_TRACE(1, "cannot read segment table of [%d %d %d %d]\n", adapter, channel, id, lun);
        return nullptr;
    }
    return XMLReadStripeSet(l.table.data(), int(l.len));
}

DynamicDiskSegmentList *get_pt_list(int adapter, int channel, int id, int lun) {
    PtSectionAndList *p = get_pt_section_and_list(adapter, channel, id, lun);
    if (p == nullptr) return nullptr;
    // The text belongs to p, so it is parsed before p is freed.
    DynamicDiskSegmentList *l = readDynamicDiskSegmentList(p->list, int(p->size));
    freePtSectionAndList(p);
    return l;
}

StripeSet *get_pt_stripeset(int adapter, int channel, int id, int lun) {
    PtSectionAndList *p = get_pt_section_and_list(adapter, channel, id, lun);
    if (p == nullptr) return nullptr;
    StripeSet *s = XMLReadStripeSet(p->list, int(p->size));
    freePtSectionAndList(p);
    return s;
}

// Answers 1 for a label owned by the configured owner and 0 for a disk that answers but has no
// label. The negatives are -1 when the size query fails otherwise, -3 when the table cannot be
// read or parsed, -2 when the header does not parse, and -4 when the owner differs.
int has_pt_sectionEx(const PhysicalDev *pdev, int adapter, int channel, int id, int lun) {
    ConfLabel l;
    bool size_failed = false;
    int r = read_conf_label(pdev, &l, &size_failed);
    // 0x80000005 means no label only when the size query gave it. The same code from the later
    // read falls to -3, because a label was there a moment before.
    if (size_failed) return uint32_t(r) == 0x80000005u ? 0 : -1;
    if (r != BVPART_OK) return -3;
    // A table torn by an interrupted write parses to nothing: as unreadable as one that does not read.
    if (l.len > 0) {
        // A table holds either a segment list or a stripe set, so the second parser runs only when
        // the first one fails. The parsed results serve as a test and are freed at once; an empty
        // table skips the test.
        DynamicDiskSegmentList *dl = readDynamicDiskSegmentList(l.table.data(), int(l.len));
        StripeSet *ss = dl ? nullptr : XMLReadStripeSet(l.table.data(), int(l.len));
        bool ok = dl || ss;
        freeDynamicDiskSegmentList(dl);
        freeStripeSet(ss);
        if (!ok) return -3;
    }
    BVPhysicalSection *s = readBVPhysicalSection(l.header, 512);
    if (s == nullptr) return -2;
    int answer = 1;
    // Owners are compared without regard to case, and a missing owner equals an empty one. pdev
    // cannot be null here, since read_conf_label would have failed in the size step.
    if (lower(s->owner) != lower(pdev->owner)) {
        BVNMGR_TRACE(0, "has_pt_sectionEx: wrong ownership (%d-%d-%d-%d) (xml owner %s)\n", adapter, channel, id,
                     lun, pdev->owner ? pdev->owner : "");
        answer = -4;
    }
    freeBVPhysicalSection(s);
    return answer;
}

// Writes the table described by the configuration record to the disk. The record is checked first,
// then turned into text, then sent with checksum as the token expected on the disk and
// pdev->checksum as the one to store. Categories other than 1 and 6 are checked too but write
// nothing and answer 0.
int write_phy_pt(PhysicalDev *pdev, int ignoreOffline, const char *checksum) {
    if (pdev == nullptr) return -1;
    const char *name = pdev->guid ? pdev->guid : "";
    // Without this flag the record may lack segments that are on the disk, and writing it would
    // drop them.
    if (!pdev->partitionRead) {
        BVNMGR_TRACE(0,
                     "Physical device %s doesn't has the partition_read flag set, which might clean up our "
                     "partition. We need to fail this operation",
                     name);
        return -1;
    }
    // Reorders the record's own segment array, which stays sorted for the caller. Overlaps can
    // then be found by comparing neighbours only.
    sort_segments(pdev);
    for (int k = 0; pdev->segments && k + 1 < pdev->segmentCount; ++k) {
        const DynamicDiskSegment *a = pdev->segments[k], *b = pdev->segments[k + 1];
        if (a == nullptr || b == nullptr) break;  // nulls sort last
        // Both bounds are inclusive, so sharing one sector is an overlap: 100-199 followed by
        // 199-300 is refused, 199 >= 199, while 100-199 followed by 200-300 passes.
        if (a->lastSector >= b->firstSector) {
            BVNMGR_TRACE(0, "partition_check: Segment overlapped: [%s %ld %ld] [%s %ld %ld]", seg_name(a),
                         long(a->firstSector), long(a->lastSector), seg_name(b), long(b->firstSector),
                         long(b->lastSector));
            BVNMGR_TRACE(0,
                         "partition_check: Physical device %s doesn't has a valid partition. We need to fail "
                         "this operation",
                         name);
            return -1;
        }
    }
    if (pdev->category != 1 && pdev->category != 6) return 0;

    Xout *x = newXout(0);
    int r = x ? 0 : -ENOMEM;
    // Category 1 is written as a list of segments and category 6 as one stripe set. The loop stops
    // at the first print error, and a category 6 disk without a stripe set gives -EINVAL.
    if (pdev->category == 1) {
        for (int k = 0; r == 0 && pdev->segments && k < pdev->segmentCount; ++k)
            if (pdev->segments[k]) r = printDynamicDiskSegmentEx(x, pdev->segments[k], pdev);
    } else {
        r = pdev->stripeSet ? printStripeSetEx(x, pdev->stripeSet, pdev) : -EINVAL;
        if (r == 0) r = nextLine(x);
    }
    int len = 0;
    // The text is taken out only when printing succeeded, and before the buffer object is deleted.
    // It is a separate allocation that this function frees.
    char *text = r == 0 ? readXoutBufData(x, &len) : nullptr;
    if (x) deleteXout(x, 1);
    int w = text ? ConsoleWriteBrevanSegmentTableExGUID(1, name, sectors_of(pdev), text, uint32_t(len), checksum,
                                                        pdev->checksum)
                 : BVPART_IO_ERROR;
    free(text);
    // Without text nothing was sent to the disk. The r in this trace is the result of the printing
    // steps, not a label code.
    if (text == nullptr) {
        BVNMGR_TRACE(0, "cannot write segment table to [%d %d %d %d], ret: %d\n", pdev->adapter, pdev->channel,
                     pdev->id, pdev->lun, r);
        return PT_WRITE_FAILED;
    }
    if (w == 0) return 0;
    // ignoreOffline turns these codes into success, so a caller that sets it cannot tell a written
    // table from a skipped one.
    if (device_level(uint32_t(w))) {
        if (ignoreOffline) return 0;
        BVNMGR_TRACE(0, "offline, cannot write segment table to [%d %d %d %d], ret: %d\n", pdev->adapter,
                     pdev->channel, pdev->id, pdev->lun, w);
        return PT_WRITE_OFFLINE;
    }
    BVNMGR_TRACE(0, "cannot write segment table to [%d %d %d %d], ret: %d\n", pdev->adapter, pdev->channel,
                 pdev->id, pdev->lun, w);
    return PT_WRITE_FAILED;
}

int claim_ownership(const PhysicalDev *pdev, int ignoreOffline, const char *owner) {
    if (pdev == nullptr) return -1;
    if (pdev->category != 1 && pdev->category != 6) return 0;
    // The disk is addressed through its record, and only for the two categories that write_phy_pt
    // also writes.
    int r = CUpdateBrevanPartitionsOwnership2(0, pdev, owner);
    if (r == 0) return 0;
    // An unreachable or unlabelled disk is excused only on request. Both failures answer -1; the
    // trace line is what tells them apart.
    if (offline(uint32_t(r))) {
        if (ignoreOffline) return 0;
        BVNMGR_TRACE(0, "offline, cannot update owner of [%d %d %d %d], ret: %d\n", pdev->adapter, pdev->channel,
                     pdev->id, pdev->lun, r);
        return -1;
    }
    BVNMGR_TRACE(0, "cannot update owner of [%d %d %d %d], ret: %d\n", pdev->adapter, pdev->channel, pdev->id,
                 pdev->lun, r);
    return -1;
}

int __update_phy_pt_in_vdev(Tessel *newConf, const VirtualDev *vdev, int tolerate, PtDoneList *done,
                            Tessel *oldConf) {
    if (vdev == nullptr) return 0;
    // A linked device has its storage described by the device it links to. The link is followed
    // once and looked up in the new configuration, even when vdev came from the old one; a link
    // that leads nowhere leaves nothing to do.
    if (vdev->linkVid != 0) {
        vdev = getVirtualDev(newConf, vdev->linkVid);
        if (vdev == nullptr) return 0;
    }
    for (int e = 0; vdev->dataSets && e < vdev->dataSetCount; ++e) {
        const LocalDataSet *ds = vdev->dataSets[e];
        if (ds == nullptr) continue;
        // Data sets of kind 2 are always tolerant, so a disk of theirs that is missing or offline
        // does not stop the run, whatever the caller asked for.
        bool tolerant = tolerate || ds->kind == 2;
        // The entry's device (its first section's), then its further devices.
        for (int i = 0; ds->sections && i < ds->sectionCount; ++i)
            if (ds->sections[i])
                if (int r = update_one(newConf, oldConf, ds->sections[i]->guid, tolerant, done)) return r;
        // The change map may lie on a disk that none of the sections names, so its disk is updated
        // as well.
        if (ds->umapSegment)
            if (int r = update_one(newConf, oldConf, ds->umapSegment->guid, tolerant, done)) return r;
    }
    // A subdrive also needs the disks of its primary device brought up to date. The primary is
    // sought in the new configuration first and in the old one when it is no longer there; of each
    // data set only the first section's disk is taken.
    if (vdev->isSubdrive) {
        const VirtualDev *primary = XMLGetPrimaryVirtualDevOfSubdrive(newConf, vdev);
        if (primary == nullptr) primary = XMLGetPrimaryVirtualDevOfSubdrive(oldConf, vdev);
        for (int e = 0; primary && primary->dataSets && e < primary->dataSetCount; ++e) {
            const LocalDataSet *ds = primary->dataSets[e];
            if (ds == nullptr || ds->sections == nullptr || ds->sectionCount < 1 || ds->sections[0] == nullptr)
                continue;
            if (int r = update_one(newConf, oldConf, ds->sections[0]->guid, tolerate || ds->kind == 2, done))
                return r;
        }
    }
    return 0;
}

// Only the id of vdev is used; the device is looked up afresh in each configuration, and one that
// is missing there counts as success.
int _update_phy_pt_in_vdev(Tessel *newConf, const VirtualDev *vdev, int tolerate, PtDoneList *done,
                           Tessel *oldConf) {
    if (vdev == nullptr) return 0;
    int vid = vdev->id;
    BVNMGR_TRACE(3, "=== Update physical device partition latest segments for vid %d\n", vid);
    int r1 = __update_phy_pt_in_vdev(newConf, getVirtualDev(newConf, vid), tolerate, done, oldConf);
    BVNMGR_TRACE(3, "=== Finish update physical device partition latest segments for vid %d\n", vid);
    BVNMGR_TRACE(3, "=== Update physical device partition containing old segments for vid %d\n", vid);
    // This pass reaches disks the device used before but no longer uses. Their tables still come
    // from the new configuration, so segments it no longer lists disappear from them. Disks
    // handled in the first pass are skipped through the done list.
    int r2 = __update_phy_pt_in_vdev(newConf, getVirtualDev(oldConf, vid), tolerate, done, oldConf);
    BVNMGR_TRACE(3, "=== Finish update physical device partition containing old segments for vid %d\n", vid);
    // The second pass runs even when the first one failed, and the first error is the one
    // reported.
    return r1 != 0 ? r1 : r2;
}

int update_phy_pt_in_vdev(Tessel *newConf, const VirtualDev *vdev, int tolerate, Tessel *oldConf) {
    // A fresh list for each call, so a disk written by an earlier call is written again.
    PtDoneList done;
    return _update_phy_pt_in_vdev(newConf, vdev, tolerate, &done, oldConf);
}

int upd_phy_pt_in_del_vid_list(Tessel *newConf, const int *vids, int count, int tolerate, Tessel *oldConf) {
    if (newConf == nullptr || oldConf == nullptr || (vids == nullptr && count > 0)) return -1;
    // One list for all the ids: a disk shared by several deleted devices is rewritten once, with
    // the table of the new configuration, which already reflects all the deletions it records.
    PtDoneList done;
    int answer = 0;
    for (int i = 0; i < count; ++i) {
        const VirtualDev *v = getVirtualDev(oldConf, vids[i]);
        // An id the old configuration does not know is skipped without an error.
        if (v == nullptr) continue;
        // A failure is remembered but does not stop the loop, so the remaining devices still get
        // their disks updated. The particular code is reduced to -1.
        if (_update_phy_pt_in_vdev(newConf, v, tolerate, &done, oldConf) != 0) answer = -1;
    }
    return answer;
}

int clearUmapSectors(const PhysicalDev *pdev, const UmapSegment *segment, uint64_t *failedSector) {
    if (pdev == nullptr || segment == nullptr) return BVPART_NOT_FOUND;
    static const uint8_t zeros[128 * SECTOR_SIZE] = {};
    // Both ends are inclusive and the work goes in blocks of at most 128 sectors. A map from 1000
    // to 1299 has 300 sectors and takes three writes: 128 at 1000, 128 at 1128 and 44 at 1256. A
    // last sector below the first writes nothing and answers 0.
    for (int64_t s = segment->firstSector; s <= int64_t(segment->lastSector);) {
        int64_t n = int64_t(segment->lastSector) - s + 1;
        if (n > 128) n = 128;
        int r = ConsoleWriteDiskGUID(0, pdev->guid, uint32_t(s), zeros, uint32_t(n) * SECTOR_SIZE);
        if (r != 0) {
            // Reports where the failing block starts; the bad sector itself may lie further on in
            // the block. failedSector is left alone on success.
            if (failedSector) *failedSector = uint64_t(s);
            return r;
        }
        s += n;
    }
    return 0;
}

int erase_primary_umap_pt(Tessel *conf, const VirtualDev *vdev) {
    return erase_umap(conf, vdev, false);
}

int erase_mirror_umap_pt(Tessel *conf, const VirtualDev *vdev) {
    return erase_umap(conf, vdev, true);
}

// Clears the sector where the device's storage starts and then its change map. Only the section
// with the lowest sequence number is touched; the further sections stay as they are.
int erase_vdev_pt(Tessel *conf, const VirtualDev *vdev) {
    const LocalDataSet *ds = getPrimaryDataSet(vdev);
    const PDevSection *first = first_section(ds);
    // A missing data set and one without sections both end here, so ds is known to be non-null
    // further down.
    if (first == nullptr) {
        BVNMGR_TRACE(0, "cannot locate the primary local data set for virtual device with id %d",
                     vdev ? vdev->id : -1);
        return VDEV_PT_NO_DATASET;
    }
    const PhysicalDev *p = getPhysicalDevByGuid(conf, first->guid);
    if (p == nullptr) {
        BVNMGR_TRACE(0, "Failed to find physical device (guid %s)", first->guid ? first->guid : "");
        return VDEV_PT_NO_DEVICE;
    }
    // For such a disk nothing is cleared, neither the first sector nor the change map, and the
    // answer is still success.
    if (XMLIsServiceEnabledPhysicalDevice(p)) {
        BVNMGR_TRACE(3, "SED drive guid %s. Cannot erase partition", p->guid);
        return 0;
    }
    BVNMGR_TRACE(1, "firstSector = %lu", static_cast<unsigned long>(first->firstSector));
    // This comes before the change map is looked at, so an error answer from the steps below does
    // not mean the disk is unchanged: the first sector is already cleared.
    if (CClear_Sector(1, p, uint32_t(first->firstSector)) != 0) {
        BVNMGR_TRACE(0, "cannot erase sector %d of [%d %d %d %d]\n", first->firstSector, p->adapter, p->channel,
                     p->id, p->lun);
        return VDEV_PT_CLEAR_FAILED;
    }
    const UmapSegment *u = ds->umapSegment;
    if (u == nullptr) return 0;
    // The change map is cleared on the disk that holds it, which need not be the first segment's.
    const PhysicalDev *up = getPhysicalDevByGuid(conf, u->guid);
    if (up == nullptr) {
        BVNMGR_TRACE(0, "Failed to find physical device (guid %s)", u->guid ? u->guid : "");
        return VDEV_PT_NO_DEVICE;
    }
    uint64_t failed = 0;
    if (clearUmapSectors(up, u, &failed) != 0) {
        BVNMGR_TRACE(0, "cannot erase sectors from sector %" PRIu64 " of [%d %d %d %d]\n", failed, up->adapter,
                     up->channel, up->id, up->lun);
        return VDEV_PT_CLEAR_FAILED;
    }
    return 0;
}

// Checks the same sector that erase_vdev_pt clears, the first one of the lowest-numbered section,
// and passes on the answer of CIsPartitionTableAt unchanged. Unlike the erase functions it writes
// no trace line of its own.
int is_vdev_pt(Tessel *conf, const VirtualDev *vdev) {
    const PDevSection *first = first_section(getPrimaryDataSet(vdev));
    if (first == nullptr) return IS_VDEV_PT_NO_DATASET;
    const PhysicalDev *p = getPhysicalDevByGuid(conf, first->guid);
    if (p == nullptr) return IS_VDEV_PT_NO_DEVICE;
    return CIsPartitionTableAt(p, uint32_t(first->firstSector));
}
