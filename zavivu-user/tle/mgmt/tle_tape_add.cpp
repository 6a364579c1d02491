#include <atomic>
#include <cstdlib>
#include <cstring>

#include "tle_barcode.h"
#include "tle_dev_cmds.h"
#include "tle_devrec.h"
#include "tle_lib.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_status.h"
#include "tle_vault.h"
#include "tle_vtape.h"

namespace {

constexpr uint64_t kSmallestTapeB = 185489408;
constexpr uint32_t kMaxTapes = 250000;
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

std::atomic<TLE_TAPE_COUNT_FN> g_count_fn{GetTapeCount};

// The barcode, as a host compares it, in any library, stand-alone drive or vault; the caller holds
// every library's CmdActive.
bool barcode_taken_locked(const char *bc) {
    LockVault();
    const bool taken = bc[0] && V_LocateTapeAnyWhereFromVolTag(bc);
    UnlockVault();
    return taken;
}

}  // namespace

void TLESetTapeCountFn(TLE_TAPE_COUNT_FN fn) { g_count_fn = fn ? fn : GetTapeCount; }

uint32_t M_AddVirtualTape(S_ADD_VIRTUAL_TAPE *p) {
    if (!p) return TLE_ST_INVALID;
    const VIRTUAL_ID libVID = p->VLibVID, tapeVID = p->TapeVID;
    TAPE_PROPERTY prop;  // a local copy: the record's 64-bit fields are only 4-aligned
    memcpy(&prop, &p->Tape, sizeof prop);
    char bc[TLE_BARCODE_LEN] = {};
    memcpy(bc, prop.sBarCode, TLE_BARCODE_LEN - 1);
    // A host must be able to tell the tape from every other by its volume tag.
    if (!TLEVolTagNormalise(bc)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddVirtualTape: Invalid BarCode for tape %d",
                    int(tapeVID));
        return TLE_ST_INVALID;
    }
    memcpy(prop.sBarCode, bc, TLE_BARCODE_LEN);

    if (prop.ullMaxCapacityB < kSmallestTapeB) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Smallest Tape supported is %d bytes", int(kSmallestTapeB));
        return TLE_ST_INVALID;
    }
    if (g_count_fn.load()() >= kMaxTapes) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Max Tape Limit Reached..");
        return 147;
    }
    PVIRTUAL_LIBRARY lib = V_LocateLib(libVID);
    if (!lib) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot Locate LibVID - %d", int(libVID));
        return TLE_ST_INVALID;
    }
    PVIRTUAL_TAPE tape = nullptr;
    if (uint32_t st = AllocVirtualTapeStruct(&tape)) return st;
    if (TLEAllCmdActiveLock all; barcode_taken_locked(bc)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddVirtualTape: Tape [%s] already exists", bc);
        free(tape);
        return 148;
    }
    // A barcode that must match a physical tape gets no media suffix.
    bool match = prop.bMatchPhysicalTapeBarCode || prop.bTapeCachingPolicy;
    if (uint32_t st = V_PrepNewTapeInLib(lib, tapeVID, bc[0] ? bc : nullptr, tape, &prop, match)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: PrepNewTape Failed %d..", int(st));
        free(tape);
        // Another add of the barcode stored it since the check above: the same answer as when it
        // was there before.
        if (st == 157 && bc[0]) {
            TLEAllCmdActiveLock all;
            if (barcode_taken_locked(bc)) return 148;
        }
        return st;
    }

    // The barcode is checked again with the insertion as one critical section (a host's import may
    // bring the same barcode into a library meanwhile): every library's CmdActive, then the vault
    // lock, in the order the management lock's definition gives.
    TLEAllCmdActiveLock all;
    if (barcode_taken_locked(bc)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddVirtualTape: Tape [%s] already exists", bc);
        free(tape);
        return 148;
    }
    uint32_t slot = V_GetEmptySlotInLib(lib);
    if (slot == kNoSlot) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot find free slot in lib %d", int(libVID));
        free(tape);
        return 119;
    }
    tape->handle = -1;
    pthread_mutex_init(&tape->attach_lock, nullptr);
    SLOT &s = lib->pSlots[slot];
    s.iSlotStatus = 1;
    s.pVirtualTape = tape;
    s.VID = tape->VID;
    ListAddToTail(reinterpret_cast<LIST **>(&lib->pTapes), &tape->List);
    lib->iNoTapes++;
    uint32_t st = Rep_UpdateLibInfo(lib);
    uint32_t st2 = Rep_UpdateSlotInfo(lib, &s);
    lib->bDoorOpened = 1;
    // The tape stays in memory either way; a record that did not reach the device is reported, as it
    // would be missing after the next attach.
    if (st || st2) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddVirtualTape: Tape %d not stored, Err %d", int(tapeVID),
                    int(st ? st : st2));
        return st ? st : st2;
    }
    return 0;
}
