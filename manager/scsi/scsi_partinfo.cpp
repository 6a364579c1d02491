/*
 * Reads the label header and segment-table text of disks into their SCSI_DEV records and settles,
 * among records with the same guid, which index holds the segment list. A read builds a temporary
 * PtSectionAndList: the section's values are copied into the record, the list is moved there, and
 * what remains is freed. Both passes walk the array upwards, because the search for a master looks
 * at lower indexes, which must be settled first. Since `master` is an index into that same array,
 * reordering the array afterwards would make it point at the wrong record.
 */
#include "scsi_partinfo.h"

#include <cstdlib>
#include <cstring>

#include "bvnmgr_trace.h"
#include "bvpart_table.h"
#include "scsi_scan.h"

namespace {

// A label text into a record's field, cut to the field.
void put_text(char *field, size_t size, const char *text) {
    // A null text gives an empty field; a long one keeps size - 1 characters and its NUL.
    snprintf(field, size, "%s", text ? text : "");
}

bool labelled(const SCSI_DEV *d) {
    return d->category == SCSI_CATEGORY_VIRTUALIZED || d->category == SCSI_CATEGORY_STRIPE_MEMBER;
}

void drop_list(SCSI_DEV *d) {
    free(d->ddsList);
    // Pointer and size are cleared together: a second drop then frees null, and elect_master_list,
    // which goes by ddsSize, sees no list.
    d->ddsList = nullptr;
    d->ddsSize = 0;
}

// Forgets what an earlier reading left, so a disk whose label is gone keeps none of it.
void drop_label(SCSI_DEV *d) {
    drop_list(d);
    d->guid[0] = d->checksum[0] = d->logicalVolume[0] = '\0';
}

// The section's texts into the record.
void take_section(SCSI_DEV *d, const BVPhysicalSection *s) {
    // Section category 6 becomes a stripe member; every other value is recorded as virtualized.
    d->category = s->category == 6 ? SCSI_CATEGORY_STRIPE_MEMBER : SCSI_CATEGORY_VIRTUALIZED;
    // 37 is the 36-character GUID text plus its NUL, less than the 40 bytes of the field.
    put_text(d->guid, 37, s->guid);
    // The three optional texts overwrite the record when present, so a section without an owner
    // leaves the "*" set by init_scsi_entry.
    if (s->owner) put_text(d->owner, sizeof d->owner, s->owner);
    if (s->checksum) put_text(d->checksum, sizeof d->checksum, s->checksum);
    if (s->logvol) put_text(d->logicalVolume, sizeof d->logicalVolume, s->logvol);
}

// Moves the section-and-list's text into the record.
void take_list(SCSI_DEV *d, PtSectionAndList *p) {
    d->ddsList = p->list;
    d->ddsSize = int(p->size);
    // Clearing the source makes the later freePtSectionAndList free null instead of the list the
    // record now owns.
    p->list = nullptr;
    p->size = 0;
}

}  // namespace

void freePtSectionAndList(PtSectionAndList *p) {
    if (p == nullptr) return;
    freeBVPhysicalSection(p->section);
    free(p->list);
    free(p);
}

PtSectionAndList *_get_pt_section_and_list(int adapter, int channel, int id, int lun, int *code) {
    SCSIAddress addr{adapter, channel, id, lun};
    uint32_t size = 0;
    int rc = GetBrevanSegmentTableSize(1, &addr, &size);
    // The code is stored after each label operation. A null answer with code 0 therefore means
    // that memory ran out or the header did not parse.
    if (code) *code = rc;
    if (rc != 0) return nullptr;
    auto *p = static_cast<PtSectionAndList *>(calloc(1, sizeof(PtSectionAndList)));
    if (p == nullptr) return nullptr;
    if (size > 0 && (p->list = static_cast<char *>(malloc(size))) == nullptr) {
        free(p);
        return nullptr;
    }
    uint8_t header[512];
    uint32_t got = 0;
    rc = ReadBrevanPartitionTable(1, &addr, header, p->list, size, &got);
    if (code) *code = rc;
    if (rc != 0) {
        freePtSectionAndList(p);
        return nullptr;
    }
    // For a queried size of 0 there is no list buffer, so the byte count from the read is ignored.
    p->size = size == 0 ? 0 : got;
    p->section = readBVPhysicalSection(header, sizeof header);
    if (p->section == nullptr) {
        BVNMGR_TRACE(0, "cannot parse partition information\n");
        freePtSectionAndList(p);
        return nullptr;
    }
    // A read that delivers no bytes gives up its buffer, which keeps the rule that size 0 goes
    // with a null list.
    if (p->size == 0) {
        free(p->list);
        p->list = nullptr;
    }
    return p;
}

PtSectionAndList *get_pt_section_and_list(int adapter, int channel, int id, int lun) {
    return _get_pt_section_and_list(adapter, channel, id, lun, nullptr);
}

BVPhysicalSection *get_pt_section(int adapter, int channel, int id, int lun) {
    PtSectionAndList *p = _get_pt_section_and_list(adapter, channel, id, lun, nullptr);
    if (p == nullptr) return nullptr;
    BVPhysicalSection *s = p->section;
    // Detaching the section hands it to the caller; freePtSectionAndList would otherwise release
    // it before the return.
    p->section = nullptr;
    freePtSectionAndList(p);
    return s;
}

int set_scsi_dev_partition_info_ex(SCSI_DEV *dev, int peripheralType) {
    if (dev == nullptr) return 0;
    PtSectionAndList *p = nullptr;
    if (peripheralType == 0 && dev->active) {
        // The old list is released before the read, so take_list can overwrite ddsList without
        // leaking, and a failed read leaves no stale guid.
        drop_label(dev);
        p = get_pt_section_and_list(dev->adapter, dev->channel, dev->id, dev->lun);
    }
    if (p) {
        take_section(dev, p->section);
        if (dev->sectors != 0) dev->dataStart = p->section->dataStartAtSectorNo;
        if (p->size > 0) take_list(dev, p);
    }
    if (dev->sectors != 0) dev->lastSector = dev->sectors - 1;
    freePtSectionAndList(p);
    return 0;
}

int locate_master_list(SCSI_DEV *const *devs, int limit, int index) {
    if (devs == nullptr || index < 0 || devs[index] == nullptr) return -1;
    const SCSI_DEV *me = devs[index];
    if (!labelled(me) || me->guid[0] == '\0') return -1;
    BVNMGR_TRACE(1, "[Enter] Locating master DDS list for %d:%d:%d:%d, guid %s", me->adapter, me->channel, me->id,
                 me->lun, me->guid);
    for (int k = 0; k < limit; ++k) {
        const SCSI_DEV *d = devs[k];
        if (d == nullptr) continue;
        BVNMGR_TRACE(4, "  Checking %d:%d:%d:%d, category %d, guid %s for master DDS list", d->adapter, d->channel,
                     d->id, d->lun, d->category, d->guid);
        if (!labelled(d) || strcmp(d->guid, me->guid) != 0) continue;
        // The master must lie below limit. With limit 5, a record whose master is 7 is passed over
        // even if record 7 has the right guid.
        if (d->master < 0 || d->master >= limit || devs[d->master] == nullptr) continue;
        const SCSI_DEV *m = devs[d->master];
        // The master's own guid is compared too, because that record may since have been read
        // again with another label.
        if (strcmp(m->guid, me->guid) != 0) continue;
        BVNMGR_TRACE(1, "[Exit] Master DDS list found at index %d, %d:%d:%d:%d, guid %s", d->master, m->adapter,
                     m->channel, m->id, m->lun, m->guid);
        return d->master;
    }
    BVNMGR_TRACE(1, "[Exit] No master DDS list for %d:%d:%d:%d", me->adapter, me->channel, me->id, me->lun);
    return -1;
}

void elect_master_list(SCSI_DEV **devs, int index) {
    SCSI_DEV *d = devs[index];
    if (d->ddsSize <= 0) return;
    d->master = index;
    // With limit equal to index the record cannot find itself. If record 5 holds a list and record
    // 2 is its own master with the same guid, record 5 gets master 2 and drops its copy.
    int earlier = locate_master_list(devs, index, index);
    if (earlier >= 0) {
        d->master = earlier;
        drop_list(d);
    }
}

int getPartitionInfo(SCSI_DEV **devs, int n) {
    if (devs == nullptr) return 0;
    for (int i = 0; i < n; ++i) {
        SCSI_DEV *d = devs[i];
        if (d == nullptr || !d->supported || !d->active) continue;
        set_scsi_dev_partition_info_ex(d, d->peripheralType);
        elect_master_list(devs, i);
        // The system test follows the label read because a label changes the category, which
        // exempts the disk from the test.
        if (d->category == SCSI_CATEGORY_UNASSIGNED) scsi_set_system(d);
        d->partitionRead = 1;
    }
    return 0;
}

int read_some_partitions(SCSI_DEV **devs, int n) {
    if (devs == nullptr) {
        BVNMGR_TRACE(0, "scsi_dev_p cannot be NULL.");
        return -1;
    }
    for (int i = 0; i < n; ++i) {
        SCSI_DEV *d = devs[i];
        if (d == nullptr) {
            BVNMGR_TRACE(0, "scsi_dev_p at %d is NULL", i);
            continue;
        }
        BVNMGR_TRACE(3, "examing %d:%d:%d:%d", d->adapter, d->channel, d->id, d->lun);
        // The reset sets master to -1 and category to unassigned, so a disk that has lost its
        // label does not keep its old election.
        init_scsi_entry(d);
        drop_label(d);
        PtSectionAndList *p = get_pt_section_and_list(d->adapter, d->channel, d->id, d->lun);
        if (p) {
            take_section(d, p->section);
            // Searching before take_list means a duplicate's text never enters the record;
            // freePtSectionAndList releases it below. Unlike elect_master_list, this also gives a
            // master to a path whose own table came back empty.
            int earlier = locate_master_list(devs, i, i);
            if (earlier >= 0) {
                d->master = earlier;
            } else if (p->size > 0) {
                take_list(d, p);
                d->master = i;
            }
        }
        d->partitionRead = 1;
        freePtSectionAndList(p);
    }
    for (int i = 0; i < n; ++i) {
        const SCSI_DEV *d = devs[i];
        if (d == nullptr) continue;
        BVNMGR_TRACE(1,
                     "%2d [%2d:%2d:%2d:%2d] open:%d supported:%d, gotInquiry:%d, gotCapacity:%d, type:%17s, "
                     "inquiry:%44s, qsid:%36s, guid:%36s, cat:%d, master:%2d, DDS:%4d, owner:%s\n",
                     i, d->adapter, d->channel, d->id, d->lun, d->gotStorAttr, d->supported, d->gotInquiry,
                     d->gotCapacity, d->type, d->inquiry, d->qsid, d->guid, d->category, d->master, d->ddsSize,
                     d->owner);
    }
    // The answer is the array length, null slots included, not the number of labels read.
    return n;
}
