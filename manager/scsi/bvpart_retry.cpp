// Path-retry wrappers over a configured physical device.
#include "bvpart_retry.h"

#include <functional>
#include <vector>

#include "bvnmgr_trace.h"
#include "bvpart_attr.h"
#include "bvpart_create.h"
#include "bvpart_label.h"
#include "bvpart_table.h"
#include "label_util.h"
#include "scsi_exec.h"
#include "scsi_sector.h"

namespace {

// The primary path first, then the other paths in list order.
std::vector<SCSIAddress> paths_of(const PhysicalDev *d) {
    // The primary goes in unconditionally, so the list is never empty and v[0] is valid in the
    // loop below.
    std::vector<SCSIAddress> v{{d->adapter, d->channel, d->id, d->lun}};
    for (int i = 0; d->aliases && i < d->aliasCount; ++i) {
        const DeviceAlias *a = d->aliases[i];
        if (a == nullptr) continue;
        SCSIAddress p{a->host, a->channel, a->id, a->lun};
        // Bound anew on each turn: push_back may move the vector's storage, and a reference kept
        // from an earlier turn would then dangle.
        const SCSIAddress &m = v[0];
        // Compares with the primary only. Two equal alias entries that differ from it both stay in
        // the list and are both tried.
        if (p.adapter == m.adapter && p.channel == m.channel && p.id == m.id && p.lun == m.lun) continue;
        v.push_back(p);
    }
    return v;
}

// Runs op on the paths as the header describes; name, when given, names the operation in the trace
// of every attempt.
int retry(const PhysicalDev *d, const char *name, const std::function<int(const SCSIAddress &)> &op) {
    // The wrappers' lambdas read dev->guid, dev->owner and lastSector without a test of their own.
    // They rely on this check, which runs before op is ever called.
    if (d == nullptr) return BVPART_NOT_FOUND;
    std::vector<SCSIAddress> paths = paths_of(d);
    int others = int(paths.size()) - 1, r = BVPART_NOT_FOUND;
    for (size_t k = 0; k < paths.size(); ++k) {
        const SCSIAddress &p = paths[k];
        r = op(p);
        if (name)
            BVNMGR_TRACE(1, "INFO: %s (%d %d %d %d) result(%x) count(%d)", name, p.adapter, p.channel, p.id,
                         p.lun, unsigned(r), others);
        // Example with three paths: 0x80000004 on the primary moves on, 0x80000006 on the second
        // stops, and 0x80000006 is the answer; the third path is not touched. The trace stands
        // above this test so that the last attempt is logged too.
        if (r == 0 || !IsSCSIRetryNeed(r)) break;
    }
    return r;
}

uint32_t sectors_of(const PhysicalDev *d) {
    // lastSector is the number of the last sector, counted from 0: 20479 means 20480 sectors.
    return uint32_t(d->lastSector) + 1;
}

}  // namespace

int CIsPartitionTable(int type, const PhysicalDev *dev) {
    if (dev == nullptr) return 0;
    SCSIAddress p{dev->adapter, dev->channel, dev->id, dev->lun};
    // Does not go through retry(), since a failed path and a disk without a table both give 0
    // here. The list of paths is built only for the count in the trace.
    int r = IsPartitionTable(type, &p);
    BVNMGR_TRACE(1, "INFO: CIsPartitionTable() (%d %d %d %d) result(%x) count(%d)", p.adapter, p.channel,
                 p.id, p.lun, unsigned(r), int(paths_of(dev).size()) - 1);
    return r;
}

int CIsPartitionTableAt(const PhysicalDev *dev, uint32_t lba) {
    // The lambda gives three kinds of answer: a code when the path fails, which may lead to the
    // next path, and 0 or 1 once the sector size or the sector's contents have decided.
    int r = retry(dev, "CIsPartitionTableAt()", [&](const SCSIAddress &p) {
        uint32_t h = open_sg_device(&p, nullptr);
        if (h == BV_NO_DEVICE) return BVPART_NOT_FOUND;
        uint32_t count = 0;
        if (GetSectorSize(h, &count) != SECTOR_SIZE) return 0;  // the disk answered: not such a table
        uint8_t s[SECTOR_SIZE];
        int rc = Read_Disk(h, p.lun, lba, s, SECTOR_SIZE);
        if (rc != BVPART_OK) return rc;
        return s[510] == 0x55 && s[511] == 0xAA ? 1 : 0;
    });
    // Folds the codes into 0: if every path answers 0x80000004, the caller sees 0, the same as for
    // a sector without the signature.
    return r == 1 ? 1 : 0;
}

int CWrite_Disk(int, const PhysicalDev *dev, uint32_t lba, const void *buf, uint32_t len) {
    return retry(dev, "CWrite_Disk", [&](const SCSIAddress &p) {
        // Opened again for each attempt, because a handle belongs to one path. A path that does
        // not open gives BVPART_NOT_FOUND, which is in the retried range, so the next path gets
        // its turn with the whole buffer from the same lba.
        uint32_t h = open_sg_device(&p, nullptr);
        return h == BV_NO_DEVICE ? BVPART_NOT_FOUND : Write_Disk(h, p.lun, lba, buf, len);
    });
}

int CWriteBrevanSegmentTableEx(int type, const PhysicalDev *dev, const void *buf, uint32_t len,
                               const char *expected, const char *token) {
    return retry(dev, "CWriteBrevanSegmentTableEx()", [&](const SCSIAddress &p) {
        // The GUID and sector count come from the record, not from the path, so every attempt is
        // held to the same disk whichever path it takes.
        return WriteBrevanSegmentTableEx(type, &p, dev->guid, sectors_of(dev), buf, len, expected, token);
    });
}

int CWriteBrevanSegmentTable(int type, const PhysicalDev *dev, const void *buf, uint32_t len) {
    // Passes neither the record's GUID nor its sector count, unlike the Ex form above.
    return retry(dev, "CWriteBrevanSegmentTable()",
                 [&](const SCSIAddress &p) { return WriteBrevanSegmentTable(type, &p, buf, len); });
}

int CReadBrevanPartitionTable(int type, const PhysicalDev *dev, void *header, void *table,
                              uint32_t table_size, uint32_t *len) {
    return retry(dev, "CReadBrevanPartitionTable ()", [&](const SCSIAddress &p) {
        // All attempts share the caller's header, table and len; nothing is cleared here between
        // one path and the next.
        return ReadBrevanPartitionTableEx(type, &p, dev->guid, sectors_of(dev), header, table, table_size,
                                          len);
    });
}

int CGetBrevanSegmentTableSize(int, const PhysicalDev *dev, uint32_t *len) {
    return retry(dev, "CGetBrevanSegmentTableSize()",
                 [&](const SCSIAddress &p) { return GetBrevanSegmentTableSize(1, &p, len); });
}

int CChecdUdizidPartitionsOwnership(int, const PhysicalDev *dev) {
    return retry(dev, nullptr,
                 [&](const SCSIAddress &p) { return ChecdUdizidPartitionsOwnership(1, &p, dev->owner); });
}

int CUpdateBrevanPartitionsOwnership2(int, const PhysicalDev *dev, const char *owner) {
    // owner comes from the caller and the record is const, so dev->owner keeps its old value. A
    // later CChecdUdizidPartitionsOwnership on the same record still compares with that old value.
    return retry(dev, nullptr,
                 [&](const SCSIAddress &p) { return UpdateBrevanPartitionsOwnership2(1, &p, owner); });
}

int CUpdateBrevanPartitionsOwnership(int, const PhysicalDev *dev) {
    return retry(dev, nullptr, [&](const SCSIAddress &p) { return UpdateBrevanPartitionsOwnership(1, &p); });
}

int CEraseBrevanSegmentTable(int, const PhysicalDev *dev) {
    return retry(dev, nullptr, [&](const SCSIAddress &p) { return EraseBrevanSegmentTable(1, &p); });
}

int CDeleteBrevanPartitions(int, const PhysicalDev *dev) {
    // A retry starts the whole deletion again on the next path; nothing is carried over from the
    // failed attempt.
    return retry(dev, nullptr, [&](const SCSIAddress &p) { return DeleteBrevanPartitions(1, &p); });
}

int CCreateBrevanPartitionsEx(int type, const PhysicalDev *dev, uint32_t lv_sectors, int lv_type,
                              uint32_t header_sectors, const char *guid) {
    return retry(dev, nullptr, [&](const SCSIAddress &p) {
        // type is the caller's here, not the fixed 1 of the wrappers just above.
        return CreateBrevanPartitionsEx(type, &p, lv_sectors, lv_type, header_sectors, guid);
    });
}

int CCreateBrevanPartitions(int type, const PhysicalDev *dev, uint32_t header_sectors, const char *guid) {
    return retry(dev, nullptr, [&](const SCSIAddress &p) {
        return CreateBrevanPartitions(type, &p, header_sectors, guid);
    });
}

int CClear_Sector(int kind, const PhysicalDev *dev, uint32_t lba) {
    return retry(dev, nullptr, [&](const SCSIAddress &p) { return Clear_Sector(kind, &p, lba); });
}
