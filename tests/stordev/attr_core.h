// Test equipment: a management code-15 model on the recording core (tools/fake-core), run in the test
// or benchmark process, so the discovery scan can be driven without a server. It answers path queries
// (signature FAh, 636 bytes) from a table of records per address, filled at start from the SAN
// description of this process:
//   - inq: 240 bytes of standard INQUIRY data, asked of the unit through san_exec;
//   - totalsectors and sector_size from the unit (disks; 0 for other types), the count cut to 32 bits;
//   - lun_type by the unit's family (generic 0, lsi 1, vantrix 2, t300 3, hsg80 4, msa1000 5, mylex 6);
//   - one qsid per unit, shared by its paths, made as tests/checkers/qsid.py's "choose" source does:
//     MD5 over vendor, product and the identifier, FAh 1Ch kind byte3 d[0..11] with d[12..15] folded
//     into bytes 15 to 12; byte 3 the device type for tapes and changers, else the first path's LUN.
//     A unit with neither serial nor usable designator has none (first byte 0).
// Per address a test may override the result word, the host status, bytes of lun_attr or the identity.
// Every request is journalled by the core (its no_force at byte 280 of the sent bytes). An address
// without a record answers result -5 with host status 1, as a path that is gone.
//
// Thread-safe; one responder per process.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "brevan_mgt_records.h"

struct AttrOverride {
    bool has_result = false;
    int result = 0;
    bool has_host_status = false;
    int host_status = 0;
    size_t lun_attr_at = 0;  // offset in lun_attr of the bytes below
    std::vector<uint8_t> lun_attr;
    bool no_identity = false;  // qsid all zero
    bool has_sectors = false;  // totalsectors
    uint32_t sectors = 0;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> bytes;  // at record offsets, applied last
};

// Starts the recording core with the model and fills the table: 0, or the core's -errno.
int attr_core_start();
void attr_core_stop();
// Refills the table from the process's SAN (after the description changed); overrides are dropped.
void attr_core_reload();
void attr_core_override(int host, int channel, int id, int lun, const AttrOverride &o);
// The record the responder holds for an address (false when none).
bool attr_core_record(int host, int channel, int id, int lun, STORAGE_ATTR *out);
// The no_force words of every code-15 request the core journalled, in order, with their addresses.
struct AttrRequest {
    int host, channel, id, lun;
    int no_force;
};
std::vector<AttrRequest> attr_core_requests();
// The qsid text (8-4-4-4-12) of 16 bytes, as the scan prints it.
std::string attr_qsid_text(const uint8_t q[16]);
