// The calls the repository store makes into the emulation's layers above it: the tape-location notice
// to the management side and the deletion of a tape's device. The layer that owns them sets them once
// at start-up; unset, each is a stand-in that only traces and sends nothing (answering 0, "no request
// number").
//
// Threads: set before any store operation runs; called from any thread.
#pragma once

#include <cstdint>

struct tle_store_hooks {
    // Where a tape now is: location 1 a library slot, 2 a stand-alone drive, 3 the vault.
    uint32_t (*tape_location)(uint32_t TapeVID, const char *sBarCode, int iLocation, uint32_t LibVID,
                              int iSlot, uint32_t DriveVID);
    // Asks the management side to delete the tape's device; its status.
    uint32_t (*delete_tape)(uint32_t TapeVID);
};
// Null members (or a null table) put the stand-ins back.
void TLESetStoreHooks(const tle_store_hooks *hooks);

// What the store calls.
uint32_t TLEStoreTapeLocation(uint32_t TapeVID, const char *sBarCode, int iLocation, uint32_t LibVID,
                              int iSlot, uint32_t DriveVID);
uint32_t TLEStoreDeleteTape(uint32_t TapeVID);
