// Loading, unloading and querying a drive, the host's LOAD/UNLOAD, and pass-through to a physical
// drive. The server halves run on the drive thread for the ring's control commands 4, 5 and 6.
//
// Until they land these are placeholders: the control commands are answered 103 (their sender is
// woken), LOAD/UNLOAD completes nothing (answering 1, so the dispatcher's ILLEGAL REQUEST follows),
// pass-through gives the ILLEGAL REQUEST answer itself, and no drive's tape is known to be served by
// a physical drive.
#pragma once

#include "tle_drive.h"

// Control commands: each stores its status in the record and signals the record's sem; 0.
uint32_t TDELoadTape_Srvr(PVIRTUAL_TAPE_DRIVE drive, void *req);      // TDE_LOAD_TAPE_REQ
uint32_t TDEUnloadTape_Srvr(PVIRTUAL_TAPE_DRIVE drive, void *req);    // TDE_UNLOAD_TAPE_REQ
uint32_t TDEGetDriveInfo_Srvr(PVIRTUAL_TAPE_DRIVE drive, void *req);  // TDE_DRIVE_INFO_REQ
uint32_t DLoadUnload(void *drive, PTLE_REQUEST req);
// Runs one host command on the physical drive; 0, or the ModeSelect slot's result.
uint32_t HandlePassThrough(PVIRTUAL_TAPE_DRIVE drive, PTLE_REQUEST req);
// 1 when the drive's tape is served by a physical drive of a library-manager library (types 4 and 5),
// 0 for other libraries, 104 (also true for the caller) when the tape, its physical drive or that
// drive's library is missing.
uint32_t IsDriveAttachToHARLANK400Lib(PVIRTUAL_TAPE_DRIVE drive);
