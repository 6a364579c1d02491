// The common road of every operation on an existing disk label, for the label code of this library
// (header attributes here; segment tables and failover records build on it): check the type, probe the
// device, read its capacity, recognise the label in sector 0, read the header sector, let the
// operation work, write the header sector back whole.
//
// A label is recognised by the shared format (bvlabel.h) within the bounds of the disk: a table with
// a label's types whose places do not fit the disk is malformed (0x80000006, never 0x80000005, so no
// caller takes it for a blank disk) and the road stops before anything is written to it. Sectors are
// 512 bytes: a device with another sector size carries no label of ours (0x80000005).
//
// Both families run the same road; a PartDev says which. Trace lines name the operation and the device
// ("a c i l" in the address family, the GUID's hex text in the GUID family).
#pragma once

#include <cstdint>

#include "bvlabel.h"
#include "bvpart.h"
#include "scsi_records.h"

// A device of either family.
struct PartDev {
    const uint8_t *guid;  // the GUID family when set
    SCSIAddress addr;
    uint32_t handle;  // set by the probe (address family)
    char txt[40];     // "a c i l" or the GUID's 32 hex digits
    char name[48];    // "%d-%d-%d-%d" (address family) or empty
};
PartDev part_dev(const SCSIAddress *addr);
PartDev part_dev(const uint8_t *guid);

// Sector and capacity I/O of either family (the sector operations of scsi_sector.h).
int part_read(const PartDev &d, uint32_t lba, void *buf);
int part_write(const PartDev &d, uint32_t lba, const void *buf);
uint32_t part_capacity(const PartDev &d, uint32_t *count);
// Read_Disk and Write_Disk of either family: len bytes from lba, the last partial sector zero-padded
// on a write.
int part_read_disk(const PartDev &d, uint32_t lba, void *buf, uint32_t len);
int part_write_disk(const PartDev &d, uint32_t lba, const void *buf, uint32_t len);
// The INQUIRY probe: true when the device answers (the address family's handle is then set).
bool part_probe(PartDev *d);

// Held by every operation that writes a label, from its first read to its last write: one writer at a
// time on this system root, in every process and thread (a file lock under the root). Two writers of
// one label would each decide on what they read and one would undo the other. Without the lock file
// (no room, no rights) the operation goes on unserialised, as before, and says so in the trace.
class PartWriteLock {
  public:
    PartWriteLock();
    ~PartWriteLock();
    PartWriteLock(const PartWriteLock &) = delete;
    PartWriteLock &operator=(const PartWriteLock &) = delete;

  private:
    int fd_;
};

// What the road has read of a label.
struct PartLabel {
    PartDev dev;
    const char *op;  // the operation's name, for trace lines
    uint32_t sectors;
    BvLabelPlace place;
    uint8_t sector0[512];
    uint8_t header[512];
};

// A label type is 1 or 2.
inline bool part_type_ok(int type) {
    return type == 1 || type == 2;
}

// Steps 1 to 4: 0 with *out filled, or the code: 0x80000002 wrong type or no device, 0x80000005 no
// label (sector size not 512, capacity or sector 0 unreadable, no label's types), 0x80000006 a
// malformed table, 0x80000004 the header sector unreadable.
int part_road_open(const char *op, int type, const PartDev &dev, PartLabel *out);
// Step 6: the header sector written back whole at its LBA: 0 or 0x80000004.
int part_road_write_header(PartLabel *l, const uint8_t *header);
