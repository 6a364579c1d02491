// Label operations on a configured physical device (the configuration library's PhysicalDev), retried
// over its other paths.
//
// The device's own address (adapter, channel, id, lun) is its primary path; its alias list holds every
// path of the disk, so the other paths are the alias entries whose address differs from the primary's,
// in list order. A wrapper runs the operation on the primary path; while the last answer is not 0 and
// IsSCSIRetryNeed accepts it (0x80000000 to 0x80000005: the path, not the disk, may be at fault) it runs
// it again on the next other path; it answers the last answer. A code of 0x80000006 to 0x8000000A
// (the disk's label itself answered) is never retried. The checked operations take the expected GUID
// from the record's guid and the expected sector count from lastSector + 1. A null device answers
// 0x80000002 (CIsPartitionTable: 0).
//
// The seven wrappers from CIsPartitionTable to CGetBrevanSegmentTableSize trace every attempt with the
// path, the answer and the number of other paths at level above 0.
#pragma once

#include <cstdint>

#include "bvpart.h"
#include "qlnxml_records.h"

// IsPartitionTable on the primary path only: its 1 or 0 is never retried.
int CIsPartitionTable(int type, const PhysicalDev *dev);
// The same test (512-byte sectors, 55h AAh at bytes 510 and 511) on the sector at lba, retried over
// the paths while a path fails: 1 or 0.
int CIsPartitionTableAt(const PhysicalDev *dev, uint32_t lba);
// A probe, then Write_Disk (the first argument is not used).
int CWrite_Disk(int ignored, const PhysicalDev *dev, uint32_t lba, const void *buf, uint32_t len);
int CWriteBrevanSegmentTableEx(int type, const PhysicalDev *dev, const void *buf, uint32_t len,
                               const char *expected, const char *token);
int CWriteBrevanSegmentTable(int type, const PhysicalDev *dev, const void *buf, uint32_t len);
int CReadBrevanPartitionTable(int type, const PhysicalDev *dev, void *header, void *table,
                              uint32_t table_size, uint32_t *len);
// The rest use label type 1.
int CGetBrevanSegmentTableSize(int ignored, const PhysicalDev *dev, uint32_t *len);
int CChecdUdizidPartitionsOwnership(int ignored, const PhysicalDev *dev);  // against the record's owner
int CUpdateBrevanPartitionsOwnership2(int ignored, const PhysicalDev *dev, const char *owner);
int CUpdateBrevanPartitionsOwnership(int ignored, const PhysicalDev *dev);
int CEraseBrevanSegmentTable(int ignored, const PhysicalDev *dev);
int CDeleteBrevanPartitions(int ignored, const PhysicalDev *dev);
int CCreateBrevanPartitionsEx(int type, const PhysicalDev *dev, uint32_t lv_sectors, int lv_type,
                              uint32_t header_sectors, const char *guid);
int CCreateBrevanPartitions(int type, const PhysicalDev *dev, uint32_t header_sectors, const char *guid);
// Clear_Sector (kind 1 or 2) at lba.
int CClear_Sector(int kind, const PhysicalDev *dev, uint32_t lba);
