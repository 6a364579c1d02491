// Putting the product's disk label on a blank disk, sizing it, and taking it off again.
//
// Sizing: K = the cylinder size (heads x sectors of the block device's geometry; 64 x 32 = 2048 without
// one, and always in the GUID family); P, the leading logical volume, is 0 or the request rounded so
// that P + 1 fills whole cylinders; H, the header partition, is the request or at least 12288 sectors
// (6 MB), grown so that P + H + 1 ends on a cylinder; a disk of N sectors with N <= P + H + 1 is too
// small (0x80000003). Only 512-byte sectors (0x80000004 otherwise).
//
// Layouts: plain (P = 0): 77h at 1 for H, data (88h for type 1, 89h for type 2) from H + 1, header at 1;
// with a logical volume: the caller's type at 1 for P, 77h at P + 1 for H, data from P + H + 1, header at
// P + 1. The header holds owner (this host), dataStartAtSectorNo (P + H + 1 rounded up to 128 sectors),
// logvol (P), the category text, the GUID (given, or a new UUID) and the WWID (address family; empty in
// the GUID family). Nothing else is written: size="0" marks the segment table empty.
//
// Order of writes: the header sector first, sector 0 last, so until sector 0 is written the disk
// carries no label, and afterwards the whole new one; nothing is written after a failed write. A disk
// whose sector 0 holds a label, well-formed or not, is refused (0x80000001) and left alone. Deletion
// rewrites sector 0 alone (types, starts and sizes of entries 1 to 3 cleared; CHS bytes and entry 4
// kept); the header and what lies behind it stay on the disk.
//
// The address family makes the kernel re-read the partition table of the disk's block device after
// creation, deletion and a refused creation (2 to 4 seconds on the clock seam each); the GUID family
// never does.
#pragma once

#include <cstdint>

#include "bvpart.h"
#include "scsi_records.h"

// The sizing of an address: the device handle (its adapter in the top byte: an adapter at or above 128
// reads as a code, so callers that may meet one use the creation entry points) or a code; the
// block-device name (room for 10 bytes, may be null; empty when none was found), P, H, the sector size
// and the sector count in the outputs.
int ComputeBrevanPartitionsSize(int type, const SCSIAddress *addr, char *name, uint32_t lv_sectors,
                                uint32_t header_sectors, uint32_t *lv_size, uint32_t *header_size,
                                uint32_t *sector_size, uint32_t *sectors);
// 0 or a code.
int ComputeBrevanPartitionsSize_guid(int type, const uint8_t *disk, uint32_t lv_sectors,
                                     uint32_t header_sectors, uint32_t *lv_size, uint32_t *header_size,
                                     uint32_t *sector_size, uint32_t *sectors);

// P (0 for the plain layout) or a code. lv_type is the partition type of the logical volume (0 to
// 255, not 77h, which would make the volume read as the header partition). guid: the GUID text to
// write (a UUID text), or null for a new one. Refused values answer 0x80000002 before the device is
// touched; so does a host name that may not stand in the header.
int CreateBrevanPartitionsEx(int type, const SCSIAddress *addr, uint32_t lv_sectors, int lv_type,
                             uint32_t header_sectors, const char *guid);
int CreateBrevanPartitions(int type, const SCSIAddress *addr, uint32_t header_sectors, const char *guid);
int CreateBrevanPartitionsEx_guid(int type, const uint8_t *disk, uint32_t lv_sectors, int lv_type,
                                  uint32_t header_sectors, const char *guid);
int CreateBrevanPartitions_guid(int type, const uint8_t *disk, uint32_t header_sectors, const char *guid);
int ConsoleCreateBrevanPartitionsExGUID(int type, const char *disk, uint32_t lv_sectors, int lv_type,
                                        uint32_t header_sectors, const char *guid);
int ConsoleCreateBrevanPartitionsGUID(int type, const char *disk, uint32_t header_sectors, const char *guid);

// 0 or a code: 0x80000005 for a disk without a label or with a sector size other than 512. A table
// with a label's types whose places do not fit the disk is cleared too.
int DeleteBrevanPartitions(int type, const SCSIAddress *addr);
int DeleteBrevanPartitions_guid(int type, const uint8_t *disk);
int ConsoleDeleteBrevanPartitionsGUID(const char *disk);  // label type 1
