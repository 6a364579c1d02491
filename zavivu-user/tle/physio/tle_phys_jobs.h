// What a repository's attach and detach use of the job and physical-device subsystem.
//
// Until that subsystem lands these are placeholders: the job queue holds no jobs and runs no daemon,
// the physical devices are those of the placeholder lists (tle_phys.h).
#pragma once

#include <cstdint>

#include "tle_records.h"

// An empty job list with its lock, and the job bitmap block read into pRep->JobQBitMap, so that new
// jobs never take an index that a stored job holds. 0, the read's status, or the status a test has
// scripted for "InitJobQ" (then nothing is read).
uint32_t InitJobQ(int hAttach, REP_CONTROL_BLOCK *pRep);
// 0.
uint32_t CleanupJobQ(REP_CONTROL_BLOCK *pRep);
// Unlinks and detaches the repository's physical libraries and drives at once and frees each once its
// last holder is gone (P_CleanUpPDHOfRep); the stored records stay. 0.
uint32_t P_CleanUpPDH(REP_CONTROL_BLOCK *pRep);
