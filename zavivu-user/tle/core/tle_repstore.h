// What the emulation's lookups use of the repository store (slot records and the vault).
//
// Until the store lands these are placeholders: no slot record is written (0 is answered) and the
// vault holds no tape.
#pragma once

#include <cstdint>

#include "tle_records.h"

// Writes the slot's record to the library's repository; 0 or a write status.
uint32_t Rep_UpdateSlotInfo(PVIRTUAL_LIBRARY pLib, PSLOT pSlot);
// The vault entry whose barcode equals the string exactly, in any repository with a vault; null when
// none.
PVAULT_ENTRY CheckIfTapeInVaultFromBarCode(const char *sBarCode);
