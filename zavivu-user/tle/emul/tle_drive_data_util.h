// What the data path's handlers share: the answers with sense flags and information, the medium
// checks, the tape-record save and the tape-on-demand steps.
#pragma once

#include <cstdint>

#include "tle_complete.h"
#include "tle_drive.h"

namespace tledata {

inline constexpr uint8_t kFM = 0x80, kEOM = 0x40, kILI = 0x20;
inline constexpr uint64_t kEWSlack = 16777216;  // writes may go this far past early warning

inline uint64_t round512(uint64_t n) {
    return (n + 511) / 512 * 512;
}
inline uint32_t be24(const uint8_t *p) {
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

// Check condition key/asc/ascq with the flags of byte 2, the information field when valid, and
// data_len bytes transferred.
void answer(PTLE_REQUEST req, uint8_t key, uint8_t asc, uint8_t ascq, uint8_t flags, bool valid, int64_t info,
            uint32_t data_len);

enum Check { kGoOn, kAnswered, kNoTape };
// The medium check of READ, WRITE, WRITE FILEMARKS and SPACE: empty, present, fenced, not loaded.
Check medium_check(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, const char *no_tape);
// The check of REWIND, LOCATE and READ POSITION: empty, present, unknown status, no tape record.
Check position_check(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, const char *unknown, const char *no_tape);

// Grows a tape-on-demand tape, asking tape caching for space once when it fails; its status.
uint32_t expand_tape(PVIRTUAL_TAPE_DRIVE d);
// Overwriting: a tape in a tape-on-demand library that qualifies becomes a tape-on-demand tape; a
// tape-on-demand tape is shrunk behind the head. True when the tape was shrunk.
bool shrink_behind_head(PVIRTUAL_TAPE_DRIVE d, uint32_t bytes, bool erase);

// The wait for outstanding writes and the report of a failed early-completed write: kGoOn, or
// kAnswered after the time-out answer (trace of who) or the deferred error.
Check drain_and_report(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, const char *timeout_trace);

}  // namespace tledata
