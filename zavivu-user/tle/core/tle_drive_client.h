// The client halves of a drive's control commands that the repository's rebuild and clean-up use.
//
// Until the drive's load and write paths land these are the least bodies: no repository made before
// then holds a loaded drive and no write is ever in flight, so the load answers 103 and the wait 0.
#pragma once

#include <cstdint>

#include "tle_records.h"

// Loads the tape through the drive's thread; 0 or the load's status.
uint32_t TDELoadTape_Clnt(PVIRTUAL_TAPE_DRIVE pDrive, PVIRTUAL_TAPE pTape);
// Waits until the drive's asynchronous writes have ended; 0, or 205 on time-out.
uint32_t WaitForOutStandingWriteCmds(PVIRTUAL_TAPE_DRIVE pDrive);
