// Loading, unloading and querying a drive, the host's LOAD/UNLOAD, and pass-through to a physical
// drive. The server halves run on the drive thread for the ring's control commands 4 to 7.
#pragma once

#include "tle_drive.h"

// Control commands: each stores its status in the record and signals the record's sem; 0.
uint32_t TDELoadTape_Srvr(PVIRTUAL_TAPE_DRIVE drive, void *req);          // TDE_LOAD_TAPE_REQ
uint32_t TDEUnloadTape_Srvr(PVIRTUAL_TAPE_DRIVE drive, void *req);        // TDE_UNLOAD_TAPE_REQ
uint32_t TDEGetDriveInfo_Srvr(PVIRTUAL_TAPE_DRIVE drive, void *req);      // TDE_DRIVE_INFO_REQ
uint32_t TDEWriteDriveRecord_Srvr(PVIRTUAL_TAPE_DRIVE drive, void *req);  // TDE_DRIVE_RECORD_REQ
// The loading proper, on the drive thread: waits up to 301 s for the tape to be free, attaches it,
// reads its tables, upgrades a version-1 file-mark table and checks the tape. 0, 105, or the status
// of a failed read or write of its metadata.
uint32_t __TDELoadTape_Srvr(PVIRTUAL_TAPE_DRIVE drive, VIRTUAL_ID tapeVID, PVIRTUAL_TAPE tape);
// Write-protects a loaded tape whose header, file-mark table and block-list table contradict each
// other.
void CheckForInConsistenciesOnTape(PVIRTUAL_TAPE_DRIVE drive);
// With emulation debugging on, traces the drive's head and mark cursors and its tape's marks.
void DumpDriveInfo(char *label, PVIRTUAL_TAPE_DRIVE drive);
// The host's LOAD/UNLOAD: moves a loaded tape to present (3) and back; the tape stays attached.
uint32_t DLoadUnload(void *drive, PTLE_REQUEST req);  // SSC-2 LOAD UNLOAD
// Runs one host command on the physical drive of the drive's direct-access or stub tape (the drive
// thread waits for it) and completes it; 0, or the ModeSelect slot's result when a MODE SELECT is
// handed on. No tape answers 2/3Ah/00h, a tape without physical drive or library 2/04h/03h.
uint32_t HandlePassThrough(PVIRTUAL_TAPE_DRIVE drive, PTLE_REQUEST req);
// 1 when the drive's tape is served by a physical drive of a library-manager library (types 4 and 5),
// 0 for other libraries, 104 (also true for the caller) when the tape, its physical drive or that
// drive's library is missing.
uint32_t IsDriveAttachToHARLANK400Lib(PVIRTUAL_TAPE_DRIVE drive);
