// Notices of the emulation to the management side that the repository store sends.
//
// Until the notices land, TapeLocUpCall is a placeholder that only traces and sends nothing (0: no
// request number); its owner replaces the body.
#pragma once

#include <cstdint>

// Where a tape now is: location 1 a library slot, 2 a stand-alone drive, 3 the vault.
uint32_t TapeLocUpCall(uint32_t TapeVID, const char *sBarCode, int iLocation, uint32_t LibVID, int iSlot,
                       uint32_t DriveVID);
