// The drive's data path: reads, writes, file marks, positioning and erasing on the loaded tape, with
// the medium checks, the wait for asynchronous writes and the end-of-medium, end-of-data, file-mark
// and incorrect-length answers.
//
// Every handler runs on the drive's thread, completes the request exactly once and returns 0, or
// returns 104 without completing it when a loaded drive has no tape record (the dispatcher then
// answers ILLEGAL REQUEST); REWIND also returns the status of a failed metadata update. A write that
// was completed early and then failed on the disk is reported by the drive's next WRITE, WRITE
// FILEMARKS, SPACE, LOCATE, READ POSITION or REWIND as a deferred error (3/0Ch/00h), after the tape
// was cut back to the failed write.
#pragma once

#include <atomic>

#include "tle_drive.h"

// Early completion of writes (1); initially 1.
extern std::atomic<uint8_t> gbEarlyCB;

uint32_t DErase(void *drive, PTLE_REQUEST req);           // SSC-2 ERASE(6)
uint32_t DLocate(void *drive, PTLE_REQUEST req);          // SSC-2 LOCATE(10)
uint32_t DRead(void *drive, PTLE_REQUEST req);            // SSC-2 READ(6)
uint32_t DReadPosition(void *drive, PTLE_REQUEST req);    // SSC-2 READ POSITION
uint32_t DRewind(void *drive, PTLE_REQUEST req);          // SSC-2 REWIND
uint32_t DSpace(void *drive, PTLE_REQUEST req);           // SSC-2 SPACE(6)
uint32_t DWrite(void *drive, PTLE_REQUEST req);           // SSC-2 WRITE(6)
uint32_t DWriteFileMarks(void *drive, PTLE_REQUEST req);  // SSC-2 WRITE FILEMARKS(6)

// Records where a tape already copied to physical tape is first overwritten (incremental export);
// sets bOverwrittenBlockCheck. 0.
uint32_t UpdateOverwrittenBlock(PVIRTUAL_TAPE_DRIVE drive);
// VOLUME OVERFLOW: check condition 0Dh/00h/02h with EOM, the residue as information, no data.
void ReturnEOM(PTLE_REQUEST req, uint32_t residue);
