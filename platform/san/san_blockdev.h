// Disks on block devices: what the device says of itself, and the exclusive claim on it.
//
// A device is opened with O_EXCL, so no file system and no second system uses it. The programs of one
// system (one system root) share it: the first to open it holds the O_EXCL descriptor, and every opener
// of the system holds a shared lock on the claim file var/san/claims/MAJ-MIN under the system root; an
// opener that meets EBUSY while that lock is held by another process of the system opens the device
// without O_EXCL. Opens within one process share one descriptor. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

#include "san.h"

struct san_blockdev_info {
    dev_t rdev = 0;
    uint64_t bytes = 0;
    uint32_t blksize = 0;  // logical block size
    // Identity from sysfs; empty or absent where the device reports none (a loop device).
    std::string vendor, product, revision, serial;
    std::vector<san_designator> designators;  // logical-unit designators of VPD page 83h
};

// Size, logical block size and identity of the block device at path (already resolved). -1 with err.
int san_blockdev_probe(const std::string &path, san_blockdev_info *out, std::string *err);

// The logical-unit designators of a VPD page 83h (header included); others are left out.
std::vector<san_designator> san_vpd83_designators(const uint8_t *page, size_t len);

struct san_blockdev_claim;
// Opens the device read-write under the system's claim; the descriptor lives as long as the claim.
std::shared_ptr<san_blockdev_claim> san_blockdev_open(const std::string &path, std::string *err);
int san_blockdev_fd(const san_blockdev_claim &c);
// The same device opened with O_DIRECT, for aligned transfers; -1 when the device refuses it.
int san_blockdev_direct_fd(const san_blockdev_claim &c);
