// The process-wide write-coalescing switch: its three modes (0 off, 1 on, 2 adaptive), the adaptive
// check that measures the tape write throughput and the active write streams, and the management
// commands that read and set the configuration (kept in the first repository's control block).
//
// Threads: flags, thresholds and mode are atomics (tle_coalesce.h and below). The measurement (stream
// table, previous run) runs under a mutex of its own and walks repositories and drives only while it
// holds the management lock, taken with a try-lock: when that is busy the check measures nothing, so a
// job daemon never waits for a management command that may wait for it. The management handlers
// (codes 87, 88) and Enable/DisableWriteCoalescing run with the management lock held.
#pragma once

#include <atomic>
#include <cstdint>

#include "tle_coalesce.h"
#include "tle_mgt_records.h"
#include "tle_records.h"

extern std::atomic<uint8_t> gbCoalesceActive;
extern std::atomic<uint32_t> gulThroughputMBPerSec;
extern std::atomic<uint32_t> gulNoStreams;

inline constexpr int TLE_STREAM_TABLE_SIZE = 512;
// One tape seen by the measurement; TapeVID 0 marks a free entry.
struct STREAM_TABLE {
    VIRTUAL_ID TapeVID;
    uint32_t ulLastTime;    // seconds of the run that last saw the tape
    uint64_t ullKBWritten;  // the tape device's kilobytes-written counter at that run
};

// Code 87: fills the record; 0.
uint32_t GetCoalesceConfiguration(S_GET_COALESCE_CONFIGURATION *pCfg);
// Code 88: 0; 103 without a repository or for a mode above 2; 166 while the first repository has
// compression on, for a mode-2 buffer above 2 MiB or thresholds its control block cannot hold; the
// control block's write status when it cannot be stored. Any refusal changes nothing.
uint32_t SetCoalesceConfiguration(S_SET_COALESCE_CONFIGURATION *pCfg);
uint32_t M_GetCoalesceConfiguration(S_GET_COALESCE_CONFIGURATION *pCfg);
uint32_t M_SetCoalesceConfiguration(S_SET_COALESCE_CONFIGURATION *pCfg);

// One adaptive step (the job daemons' call).
void CheckCoalescing();
// 0 switched on; 1 nothing to do (or the management lock busy); 3 throughput too low; 4 too few streams.
uint32_t CheckAndEnableCoalescing();
// 0 switched off; 2 nothing to do (or the management lock busy); 5 stays on.
uint32_t CheckAndDisableCoalescing();
// Switches coalescing on in mode 1 only (compression turned off).
void EnableWriteCoalescing();
// Switches coalescing off and flushes every drive's gathered data.
void DisableWriteCoalescing();
void FlushCoalesceBuffersOnAllDrives();
// The measurement: total MB/s since the previous run; *streams the tapes writing above 5 MB/s. The
// caller holds the management lock.
uint32_t GetCurrentThroughputMBPerSecAndStreams(uint32_t *streams);
// Does nothing (a formatted repository keeps the process's settings).
void SetDefaultCoalesceMode(PREP_CONTROL_BLOCK pRep);

// Seams. The kilobytes written to a tape's virtual device: 0 and *kb, 100 when the information record
// cannot be allocated, any other value when the device cannot be read (both count 0). Null restores
// the I/O core's statistics.
typedef uint32_t (*TLE_TAPE_KB_WRITTEN_FN)(VIRTUAL_ID tape, uint64_t *kb);
void TLESetTapeKBWrittenFn(TLE_TAPE_KB_WRITTEN_FN fn);
// The management lock the measurement tries; until it is set the measurement walks without it.
typedef bool (*TLE_MGMT_TRY_LOCK_FN)();
typedef void (*TLE_MGMT_UNLOCK_FN)();
void TLESetCoalesceMgmtLock(TLE_MGMT_TRY_LOCK_FN try_lock, TLE_MGMT_UNLOCK_FN unlock);
// Forgets the stream table and the previous run (tests).
void TLEResetCoalesceMeasurement();
// A copy of one stream-table entry and the count of entries ever filled (tests, dumps).
STREAM_TABLE TLEStreamTableEntry(int i);
uint32_t TLEStreamTableEntries();
