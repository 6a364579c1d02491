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
// when the command cannot be queued, or an error of the media layer. A failed load leaves the drive
// empty. bStubInDrive: once loaded, the drive records the tape as a stub (its flag and barcode).
uint32_t TDELoadTape_Clnt(PVIRTUAL_TAPE_DRIVE pDrive, PVIRTUAL_TAPE pTape, bool bStubInDrive = false);
// Loads the tape a host's UNLOAD left present in the drive (status 3) through the drive's thread: 0
// loaded (status 2), 1 when the drive holds no such tape, or the ring's error.
uint32_t TDELoadPresentTape_Clnt(PVIRTUAL_TAPE_DRIVE pDrive);
// How an unload ends (flags of TDEUnloadTape_Clnt).
// Refused with TLE_UNLOAD_PREVENTED while the host's PREVENT MEDIUM REMOVAL is in force.
inline constexpr uint32_t TLE_UNLOAD_HONOUR_PREVENT = 1;
// The cartridge leaves the drive: it ends empty (status 1, no stub, no barcode) in the same command,
// so no host command sees a drive that is neither loaded nor empty, nor a LOAD brings back a tape
// that has gone.
inline constexpr uint32_t TLE_UNLOAD_EJECT = 2;
// The unload's answer when TLE_UNLOAD_HONOUR_PREVENT was asked and the host has prevented removal.
inline constexpr uint32_t TLE_UNLOAD_PREVENTED = 0x5302;
// Unloads the drive's tape with the drive's virtual device paused: 0 unloaded, 1 drive was empty,
// 205 when its writes did not drain (nothing queued, tape still loaded), TLE_UNLOAD_PREVENTED (tape
// still loaded), or the ring's error. Without TLE_UNLOAD_EJECT the tape stays present, unloaded
// (status 3). The prevent flag is read on the drive's thread, so a PREVENT queued before cannot be
// missed.
uint32_t TDEUnloadTape_Clnt(PVIRTUAL_TAPE_DRIVE pDrive, uint32_t how = 0);
// Writes the drive's record (Rep_UpdateDriveInfo) on the drive's own thread, which changes the fields
// the record holds while host commands run; directly when the drive has no ring (no thread runs
// it). The write's status, or the ring's error.
uint32_t TDEWriteDriveRecord_Clnt(PVIRTUAL_TAPE_DRIVE pDrive);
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
