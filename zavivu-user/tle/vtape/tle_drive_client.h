// The client halves of a drive's control commands: load, unload and drive information. Each queues
// a command on the drive's ring and waits until the drive's own thread has carried it out; the
// record lives on the caller's stack, and because the caller holds its condition from before the
// command is queued until it waits, the drive thread's signal cannot be lost.
//
// Threads: library threads, management threads and the repository's attach thread; never the
// drive's own thread (it would wait for itself).
#pragma once

#include <cstdint>

#include "tle_records.h"
#include "tle_request.h"

// Loads the tape through the drive's thread: 0 loaded (or pass-through), 105 load failed, the
// drive's status (2, 3 or 5) when it already holds a tape, the ring's error (-16 full, 102 no ring)
// when the command cannot be queued, or an error of the media layer.
uint32_t TDELoadTape_Clnt(PVIRTUAL_TAPE_DRIVE pDrive, PVIRTUAL_TAPE pTape);
// The unload's answer when bHonourPrevent was asked and the host has prevented medium removal.
inline constexpr uint32_t TLE_UNLOAD_PREVENTED = 0x5302;
// Unloads the drive's tape with the drive's virtual device paused: 0 unloaded, 1 drive was empty,
// 205 when its writes did not drain (nothing queued, tape still loaded), TLE_UNLOAD_PREVENTED (tape
// still loaded) when bHonourPrevent is set and the drive's PREVENT MEDIUM REMOVAL is in force, or the
// ring's error. The flag is read on the drive's thread, so a PREVENT queued before cannot be missed.
uint32_t TDEUnloadTape_Clnt(PVIRTUAL_TAPE_DRIVE pDrive, bool bHonourPrevent = false);
// The drive's information: 0 and the record copied to pInfo when it is not null, or the ring's error.
uint32_t TDEGetDriveInfo_Clnt(PVIRTUAL_TAPE_DRIVE pDrive, PTDE_DRIVE_INFO pInfo);
// Waits until the drive's asynchronous writes have ended, its open coalesced run flushed before and
// after: 0, 205 after 1000 polls of 300 ms (the clock seam) with the diagnostic dumps, -1 for a null
// drive. The request (may be null) only names the command in the traces. Any thread but the event
// thread; the drive's own thread for a stable tape.
uint32_t WaitForOutStandingWriteCmds(PVIRTUAL_TAPE_DRIVE pDrive, const TLE_REQUEST *pReq = nullptr);
// The dumps of a drain time-out (the I/O core's state, the drive's and the tape's devices, the
// emulation's diagnostics), installed by the server at start-up; none in tests.
typedef void (*tle_drain_dump_fn)(int iDriveVID, int iTapeVID);
void TLESetDrainDumpHook(tle_drain_dump_fn fn);
