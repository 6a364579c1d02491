#include "tle_phys_ddel.h"

#include <mutex>
#include <vector>

#include "bv_clock.h"
#include "tle_barcode.h"
#include "tle_log.h"
#include "tle_phys_ddlist.h"
#include "tle_status.h"
#include "tle_store_hooks.h"
#include "tle_vault.h"

namespace {

// Every job daemon runs the deletion step; one at a time.
std::mutex g_deletion_mu;

uint64_t due_time(uint32_t ulJobEndTime, uint32_t uiDays) {
    return uint64_t(ulJobEndTime) + uint64_t(uiDays) * TLE_SECONDS_PER_DAY;
}

}  // namespace

uint32_t MarkTapeForDelayedDelete(uint32_t TapeVID, uint32_t uiDeleteDelayInDays) {
    if (uiDeleteDelayInDays == 0) return 0;
    const uint32_t now = uint32_t(bv_wall_sec());
    char bc[TLE_BARCODE_LEN];
    LockVault();
    REP_CONTROL_BLOCK *rep = nullptr;
    VAULT_ENTRY *e = nullptr;
    if (CheckIfTapeInVault(TapeVID, &rep, &e) != 0 || !e) {
        UnlockVault();
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MarkTapeForDelayedDelete: Tape %d not in vault", int(TapeVID));
        return TLE_ST_INVALID;
    }
    const uint32_t old_days = e->uiDeleteDelayInDays, old_end = e->ulJobEndTime;
    e->uiDeleteDelayInDays = uiDeleteDelayInDays;
    e->ulJobEndTime = now;
    if (uint32_t st = Rep_UpdateVaultEntry(rep, e)) {
        // Memory stays as the disk has it.
        e->uiDeleteDelayInDays = old_days;
        e->ulJobEndTime = old_end;
        UnlockVault();
        return st;
    }
    TLECopyBarCode(bc, e->sBarCode);
    UnlockVault();
    // The list lock is below the vault lock: taken only once the vault is free.
    RemoveTapeFromDelayedDeleteList(TapeVID);
    AddTapeToDelayedDeleteList(TapeVID, uiDeleteDelayInDays, now);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape [%.12s] %d will be deleted in %d days, JobEndTime %ld", bc,
                int(TapeVID), int(uiDeleteDelayInDays), long(now));
    TLEJobDelayedDeleteNotice(TapeVID, bc, uiDeleteDelayInDays);
    return 0;
}

void DeleteDelayedDeleteTapes() {
    std::lock_guard<std::mutex> serial(g_deletion_mu);
    const int64_t now = bv_wall_sec();
    // The due entries are taken under the list lock and acted on once it is free: deleting takes the
    // vault lock, which the vault's clean-up holds while it removes tapes from the list.
    std::vector<DELAYED_DELETE_ENTRY> due;
    LockDelayedDeleteListAccess();
    uint32_t seen = 0;
    for (uint32_t i = 0; i < TLE_DELAYED_DELETE_ENTRIES && seen < guiNoDelayedDeleteTapes; ++i) {
        const DELAYED_DELETE_ENTRY &e = gDelayedDeleteTapeList[i];
        if (e.TapeVID == 0) continue;
        ++seen;
        if (due_time(e.ulJobEndTime, e.uiDeleteDelayInDays) > uint64_t(now)) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "DelayedDelete: Leaving Tape %d in list, Delay %d days, EndTime %ld, CurTime %ld..",
                        int(e.TapeVID), int(e.uiDeleteDelayInDays), long(e.ulJobEndTime), long(uint32_t(now)));
            continue;
        }
        due.push_back(e);
    }
    UnLockDelayedDeleteListAccess();

    for (const DELAYED_DELETE_ENTRY &d : due) {
        VAULT_ENTRY ve;
        REP_CONTROL_BLOCK *rep = nullptr;
        // The vault entry holds the mark too: a mark made since the list was read moved it on.
        if (CopyVaultEntry(d.TapeVID, &rep, &ve) != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DeleteDelayedDeleteTapes: Cannot find tape %d in Vault",
                        int(d.TapeVID));
            continue;
        }
        if (ve.uiDeleteDelayInDays == 0 || due_time(ve.ulJobEndTime, ve.uiDeleteDelayInDays) > uint64_t(now))
            continue;
        char bc[TLE_BARCODE_LEN];
        TLECopyBarCode(bc, ve.sBarCode);
        TLEDebugMsg(__FILE__, __LINE__,
                    "Tape [%.12s] %d marked for delayed deletion will be deleted, JobEndTime %ld, Delay %d days, "
                    "CurTime %ld",
                    bc, int(d.TapeVID), long(ve.ulJobEndTime), int(ve.uiDeleteDelayInDays), long(uint32_t(now)));
        if (uint32_t st = DelTapeFromVault(d.TapeVID)) {
            // Still in the vault and on the list: the next cycle tries again.
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DeleteDelayedDeleteTapes: Tape %d kept in vault (%d)",
                        int(d.TapeVID), int(st));
            continue;
        }
        Log('I', 40079, "Delayed delete Tape deleted", "$%s$%d", bc, int(d.TapeVID));
        TLEStoreDeleteTape(d.TapeVID);
        RemoveTapeFromDelayedDeleteList(d.TapeVID);
    }
}
