// What the emulation's look-ups use of the repository store (slot records and the vault), declared as
// the store declares them.
//
// Until the store lands these are placeholders (tle_core_stub.cpp): no slot record is written (0 is
// answered) and the vault holds no tape. The store's own headers replace this one.
#pragma once

#include <cstdint>

#include "tle_records.h"

// Writes the slot's record to the library's repository; 0 or a write status.
uint32_t Rep_UpdateSlotInfo(PVIRTUAL_LIBRARY pLib, PSLOT pSlot);
// The vault entry whose barcode equals the string exactly, in any repository with a vault; null when
// none.
PVAULT_ENTRY CheckIfTapeInVaultFromBarCode(const char *sBarCode);
