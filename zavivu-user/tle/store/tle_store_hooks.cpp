// The repository store's calls upward, and their trace-only stand-ins.
#include "tle_store_hooks.h"

#include <atomic>

#include "tle_log.h"

namespace {

std::atomic<uint32_t (*)(uint32_t, const char *, int, uint32_t, int, uint32_t)> g_tape_location{nullptr};
std::atomic<uint32_t (*)(uint32_t)> g_delete_tape{nullptr};

}  // namespace

void TLESetStoreHooks(const tle_store_hooks *hooks) {
    g_tape_location.store(hooks ? hooks->tape_location : nullptr);
    g_delete_tape.store(hooks ? hooks->delete_tape : nullptr);
}

uint32_t TLEStoreTapeLocation(uint32_t TapeVID, const char *sBarCode, int iLocation, uint32_t LibVID,
                              int iSlot, uint32_t DriveVID) {
    // Loaded once into fn, so the pointer tested is the pointer called even if the hooks are
    // replaced in between.
    if (auto fn = g_tape_location.load()) return fn(TapeVID, sBarCode, iLocation, LibVID, iSlot, DriveVID);
    // A null bar code is traced as an empty string, since %s needs a valid pointer.
    TLEDebugMsg(__FILE__, __LINE__,
                "TapeLocUpCall: TapeVId %d, BC %s Loc %d, LibVID %d, Slot %d, DriveVID %d (not sent)",
                int(TapeVID), sBarCode ? sBarCode : "", iLocation, int(LibVID), iSlot, int(DriveVID));
    return 0;
}

uint32_t TLEStoreDeleteTape(uint32_t TapeVID) {
    if (auto fn = g_delete_tape.load()) return fn(TapeVID);
    TLEDebugMsg(__FILE__, __LINE__, "V_DeleteTape: Tape %d (not sent)", int(TapeVID));
    return 0;
}
