// Recognition of the product's disk label on a device (the layout and its bounds: bvlabel.h; the
// result codes: bvpart.h).
//
// IsBrevanPartition answers the header LBA (positive) of a label in sector 0, 0x80000004 when sector 0
// or the capacity cannot be read, 0x80000005 when sector 0 holds no label, 0x80000006 when it holds a
// label's types whose places do not fit the disk. The 55h AAh signature plays no part.
// IsBrevanPartitionX first makes the kernel re-read the named block device's partition table when
// asked (address family only; 2 to 4 seconds on the clock seam) and answers 0x80000005 for a sector
// size other than 512. IsPartitionTable answers 1 when the type is 1 or 2, the device answers, its
// sector size is 512 and sector 0 ends with 55h AAh; else 0.
//
// Re-entrant; nothing is written.
#pragma once

#include <cstdint>

#include "bvpart.h"
#include "scsi_records.h"

int IsBrevanPartition(uint32_t handle);
int IsBrevanPartition_guid(const uint8_t *guid);
int IsBrevanPartitionX(const char *block_device, uint32_t handle, int reread);
int IsBrevanPartitionX_guid(const uint8_t *guid);

int IsPartitionTable(int type, const SCSIAddress *addr);
int IsPartitionTable_guid(int type, const uint8_t *guid);
// The GUID as text (32 hex digits, dashes between pairs allowed); 0 for a malformed text.
int ConsoleIsPartitionTableGUID(int type, const char *guid_text);
