// How much data a CDB asks to move, read the way a target driver reads it to size buffers and report
// residuals (RFC 7143 11.4.5): the allocation and parameter-list lengths of the primary commands every
// device type shares, the block counts of direct-access reads and writes, the byte counts of
// variable-block tape reads and writes and the medium changer's element status. Anything else is
// unknown and runs with the initiator's expected length as it stands.
#pragma once

#include <cstdint>

enum { KISCSI_XFER_UNKNOWN = 0, KISCSI_XFER_NONE, KISCSI_XFER_IN, KISCSI_XFER_OUT };

struct kiscsi_xfer {
    int dir = KISCSI_XFER_UNKNOWN;
    uint64_t bytes = 0;        // what the CDB implies (0 while a block count waits for its block size)
    bool blocks = false;       // counted in logical blocks of the device
    uint8_t field_at = 0;      // where the count sits in the CDB, and its width in bytes
    uint8_t field_len = 0;
    bool zero_is_256 = false;  // a one-byte block count of 0 means 256
};

// ptype: the peripheral device type from the device's INQUIRY data (-1 unknown); block: the device's
// logical block size (0 unknown). A block count with an unknown size answers blocks true, bytes 0.
kiscsi_xfer kiscsi_cdb_xfer(const uint8_t *cdb, int ptype, uint32_t block);

// Sets the count of the command to n units (blocks or bytes, as x counts); false when its field cannot
// hold n (too large, or 0 in a field where 0 means 256).
bool kiscsi_cdb_set_count(uint8_t *cdb, const kiscsi_xfer &x, uint64_t n);
