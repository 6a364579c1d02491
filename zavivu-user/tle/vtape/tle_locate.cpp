// Lookups across the attached repositories.
#include "tle_locate.h"

#include <cstring>

#include "tle_log.h"
#include "tle_repstore.h"
#include "tle_status.h"

namespace {

// Walks each attached repository's own drive list, not the libraries' drive tables. f returns true
// to stop, which leaves both loops at once. No lock is taken, so the caller relies on the lists
// staying unchanged.
template <class F>
void for_each_drive(F f) {
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r))
        for (VIRTUAL_TAPE_DRIVE *d = r->pVDrives; d; d = ListNext(d))
            if (f(d)) return;
}

bool holds_tape(const VIRTUAL_TAPE_DRIVE *d) {
    return TLEDriveHoldsTape(d, false);
}

// The slot search shared by the two locked look-ups; the caller holds or skipped CmdActive.
template <class Match>
uint32_t search_slots(PVIRTUAL_LIBRARY lib, Match is_it, int *piSlot, VIRTUAL_TAPE_DRIVE **ppDrive) {
    // Slots are tried before drives. *ppDrive is written only when the tape turns up in a drive,
    // so callers preset it to null and read null after success as "in its slot".
    for (int i = 0; lib->pSlots && i < lib->iNoSlots; ++i) {
        const SLOT &s = lib->pSlots[i];
        // The status alone is not enough: the match may dereference the tape, so a full slot with
        // a null pointer is passed over.
        if (s.iSlotStatus == 1 && s.pVirtualTape && is_it(s.pVirtualTape)) {
            *piSlot = i;
            return TLE_ST_OK;
        }
    }
    for (int i = 0; lib->pDrives && i < lib->iDrivesInLib; ++i) {
        VIRTUAL_TAPE_DRIVE *d = lib->pDrives[i];
        if (!d || !d->pVirtualTape || !is_it(d->pVirtualTape)) continue;
        // A matching pointer counts only while the drive really holds the tape. The slot is then
        // derived from where the tape came from: with first slot address 1000 and source address
        // 1007 it is slot 7.
        if (!TLEDriveHoldsTape(d)) continue;
        *piSlot = d->iSrcEleAddr - lib->iFirstSlotEleAddr;
        *ppDrive = d;
        return TLE_ST_OK;
    }
    return TLE_ST_NOT_FOUND;
}

// Every library's tape list, each under its command lock; a caller that holds a library's lock
// already (or all of them) walks as it is, so that no second library is taken out of order. f sees
// each tape under the lock and returns true to stop; true when it did.
template <class F>
bool walk_tapes_locked(F f) {
    bool holds = false;
    // The walk stops at the first library this thread holds, so holds stays true from then on; it
    // is false only after every library was asked.
    TLEForEachLib([&](REP_CONTROL_BLOCK *, VIRTUAL_LIBRARY *l) { return holds = TLECmdActiveHeldByMe(l); });
    bool stopped = false;
    TLEForEachLib([&](REP_CONTROL_BLOCK *, VIRTUAL_LIBRARY *l) {
        // The guard ends with each callback, so one library is unlocked before the next is locked.
        // With a null library it does nothing, and the caller's own lock is left alone.
        TLECmdActiveLock g(holds ? nullptr : l);
        for (VIRTUAL_TAPE *t = l->pTapes; t && !stopped; t = ListNext(t)) stopped = f(t);
        return stopped;
    });
    return stopped;
}

}  // namespace

void TLELockCmdActive(PVIRTUAL_LIBRARY pLib) {
    pthread_mutex_lock(&pLib->CmdActive);
    // Recorded only once the mutex is held, so a waiting thread never overwrites the holder's
    // identity.
    pLib->CmdActiveOwner = pthread_self();
}

int TLETryLockCmdActive(PVIRTUAL_LIBRARY pLib) {
    int rc = pthread_mutex_trylock(&pLib->CmdActive);
    if (rc == 0) pLib->CmdActiveOwner = pthread_self();
    return rc;
}

void TLEUnlockCmdActive(PVIRTUAL_LIBRARY pLib) {
    // Cleared while the mutex is still held. After the unlock another thread may already have
    // recorded itself, and a late clear would wipe out its ownership.
    pLib->CmdActiveOwner = pthread_t(0);
    pthread_mutex_unlock(&pLib->CmdActive);
}

bool TLECmdActiveHeldByMe(PVIRTUAL_LIBRARY pLib) {
    // Reliable without the mutex, because a thread's own identity is stored and cleared only by
    // that thread. Another thread's lock or unlock can change the value but cannot make it equal
    // to the caller's.
    return pthread_equal(pLib->CmdActiveOwner.load(), pthread_self()) != 0;
}

TLEAllCmdActiveLock::TLEAllCmdActiveLock() {
    TLEForEachLib([&](REP_CONTROL_BLOCK *, VIRTUAL_LIBRARY *l) {
        TLELockCmdActive(l);
        // Remembered in locking order, so the destructor releases exactly these libraries without
        // walking the lists again. Each must stay allocated until then.
        held_.push_back(l);
        return false;
    });
}

TLEAllCmdActiveLock::~TLEAllCmdActiveLock() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) TLEUnlockCmdActive(*it);
}

PVIRTUAL_LIBRARY V_LocateLib(VIRTUAL_ID LibVID) {
    PVIRTUAL_LIBRARY found = nullptr;
    TLEForEachLib([&](REP_CONTROL_BLOCK *, VIRTUAL_LIBRARY *l) {
        // Assigns and tests in one step: a mismatch sets found back to null and goes on, a match
        // ends the walk with found set.
        return (found = l->VID == LibVID ? l : nullptr) != nullptr;
    });
    return found;
}

PVIRTUAL_LIBRARY V_LocateDriveInLib(VIRTUAL_ID DriveVID, int *piIndex) {
    PVIRTUAL_LIBRARY found = nullptr;
    TLEForEachLib([&](REP_CONTROL_BLOCK *, VIRTUAL_LIBRARY *l) {
        for (int i = 0; l->pDrives && i < l->iDrivesInLib; ++i) {
            if (l->pDrives[i] && l->pDrives[i]->VID == DriveVID) {
                // The out argument is written only on a hit, so a caller must not read it after a
                // null result.
                if (piIndex) *piIndex = i;
                found = l;
                return true;
            }
        }
        return false;
    });
    return found;
}

PVIRTUAL_TAPE_DRIVE V_LocateDrive(VIRTUAL_ID DriveVID) {
    PVIRTUAL_TAPE_DRIVE found = nullptr;
    for_each_drive(
        [&](VIRTUAL_TAPE_DRIVE *d) { return (found = d->VID == DriveVID ? d : nullptr) != nullptr; });
    return found;
}

PVIRTUAL_TAPE V_LocateTape(PVIRTUAL_LIBRARY *ppLib, VIRTUAL_ID TapeVID) {
    PVIRTUAL_TAPE found = nullptr;
    TLEForEachLib([&](REP_CONTROL_BLOCK *, VIRTUAL_LIBRARY *l) {
        for (VIRTUAL_TAPE *t = l->pTapes; t; t = ListNext(t)) {
            if (t->VID != TapeVID) continue;
            if (ppLib) *ppLib = l;
            found = t;
            return true;
        }
        return false;
    });
    return found;
}

PVIRTUAL_LIBRARY TLELockLibOfTape(VIRTUAL_ID TapeVID, PVIRTUAL_TAPE *ppTape) {
    PVIRTUAL_LIBRARY found = nullptr;
    TLEForEachLib([&](REP_CONTROL_BLOCK *, VIRTUAL_LIBRARY *l) {
        // Each library is locked before its list is read and unlocked again on a miss, so at most
        // one is held at a time. A hit returns before the unlock, which hands the lock to the
        // caller to release, for instance through the adopting TLECmdActiveLock. The caller must
        // not already hold a library's CmdActive.
        TLELockCmdActive(l);
        for (VIRTUAL_TAPE *t = l->pTapes; t; t = ListNext(t)) {
            if (t->VID != TapeVID) continue;
            if (ppTape) *ppTape = t;
            found = l;
            return true;
        }
        TLEUnlockCmdActive(l);
        return false;
    });
    return found;
}

PVIRTUAL_TAPE V_LocateTapeInSADrive(PVIRTUAL_TAPE_DRIVE *ppDrive, VIRTUAL_ID TapeVID) {
    PVIRTUAL_TAPE found = nullptr;
    for_each_drive([&](VIRTUAL_TAPE_DRIVE *d) {
        // Library drives on the repository's list are examined as well; nothing here limits the
        // search to stand-alone ones.
        if (!holds_tape(d) || !d->pVirtualTape || d->pVirtualTape->VID != TapeVID) return false;
        if (ppDrive) *ppDrive = d;
        found = d->pVirtualTape;
        return true;
    });
    return found;
}

PVIRTUAL_TAPE V_LocateTapeFromBarCode(PVIRTUAL_LIBRARY *ppLib, const char *sBarCode) {
    if (sBarCode == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: V_LocateTapeFromBarCode, barcode parameter is NULL");
        return nullptr;
    }
    // An empty string would otherwise compare equal to a tape record whose barcode is empty.
    if (*sBarCode == '\0') return nullptr;
    PVIRTUAL_TAPE found = nullptr;
    TLEForEachLib([&](REP_CONTROL_BLOCK *, VIRTUAL_LIBRARY *l) {
        for (VIRTUAL_TAPE *t = l->pTapes; t; t = ListNext(t)) {
            // The comparison also ends at a terminator, so a shorter barcode is no prefix match:
            // "TAPE01" does not find "TAPE012". Only characters after the twelfth are ignored.
            if (strncmp(t->sBarCode, sBarCode, TLE_BARCODE_LEN - 1) != 0) continue;
            if (ppLib) *ppLib = l;
            found = t;
            return true;
        }
        return false;
    });
    return found;
}

PVIRTUAL_TAPE V_LocateTapeInSADriveFromBarCode(PVIRTUAL_TAPE_DRIVE *ppDrive, const char *sBarCode) {
    if (sBarCode == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: V_LocateTapeInSADriveFromBarCode: passed parameter is NULL");
        return nullptr;
    }
    PVIRTUAL_TAPE found = nullptr;
    for_each_drive([&](VIRTUAL_TAPE_DRIVE *d) {
        if (!holds_tape(d) || !d->pVirtualTape) return false;
        if (strcmp(d->pVirtualTape->sBarCode, sBarCode) != 0) return false;
        if (ppDrive) *ppDrive = d;
        found = d->pVirtualTape;
        return true;
    });
    return found;
}

bool V_LocateTapeInLibsAndDrivesFromBarCode(const char *sBarCode) {
    // Both cases come out false without locking a library; the call is made for the message it
    // logs on null.
    if (sBarCode == nullptr || *sBarCode == '\0') return V_LocateTapeFromBarCode(nullptr, sBarCode) != nullptr;
    bool found = walk_tapes_locked(
        [&](const VIRTUAL_TAPE *t) { return strncmp(t->sBarCode, sBarCode, TLE_BARCODE_LEN - 1) == 0; });
    // Drives are searched only when no library list had the barcode, and after the library locks
    // taken by the walk are released.
    return found || V_LocateTapeInSADriveFromBarCode(nullptr, sBarCode) != nullptr;
}

bool V_LocateTapeAnyWhereFromBarCode(const char *sBarCode) {
    // The vault is asked last, and the null test keeps a null barcode from reaching it.
    return V_LocateTapeInLibsAndDrivesFromBarCode(sBarCode) ||
           (sBarCode && CheckIfTapeInVaultFromBarCode(sBarCode) != nullptr);
}

bool V_LocateTapeAnyWhereFromVolTag(const char *sBarCode) {
    if (!sBarCode || !sBarCode[0]) return false;
    char padded[TLE_BARCODE_LEN] = {};
    size_t n = strnlen(sBarCode, TLE_BARCODE_LEN - 1);
    // The buffer starts zeroed and at most 12 of its 13 bytes are filled, so it stays terminated
    // here and while blanks are added below.
    memcpy(padded, sBarCode, n);
    while (n && padded[n - 1] == ' ') padded[--n] = 0;
    // A tag of blanks alone names no tape.
    if (n == 0) return false;
    // One blank is added per round, and the full length is still looked up before giving up.
    // "TAPE01" is tried at lengths 6 to 12, seven look-ups in all.
    for (;;) {
        if (V_LocateTapeAnyWhereFromBarCode(padded)) return true;
        if (n == TLE_BARCODE_LEN - 1) return false;
        padded[n++] = ' ';
    }
}

bool IsDATape(VIRTUAL_ID TapeVID) {
    bool da = false;
    bool found = walk_tapes_locked([&](const VIRTUAL_TAPE *t) {
        if (t->VID != TapeVID) return false;
        // The mark is copied out inside the walk, so the record is not touched after its library's
        // lock is released.
        da = TLETapeIsDA(t);
        return true;
    });
    if (!found)
        TLEDebugMsg(__FILE__, __LINE__, "The direct access tape %d is not in the library", int(TapeVID));
    return da;
}

uint32_t MarkTapeAsStubTape(VIRTUAL_ID TapeVID) {
    bool marked = walk_tapes_locked([&](VIRTUAL_TAPE *t) {
        if (t->VID != TapeVID) return false;
        t->bStubTape = 1;
        return true;
    });
    // The drives are a fallback for a tape that no library lists. When neither search finds it,
    // the result is still 0.
    if (!marked)
        if (PVIRTUAL_TAPE t = V_LocateTapeInSADrive(nullptr, TapeVID)) t->bStubTape = 1;
    return TLE_ST_OK;
}

uint32_t MarkSlotEmpty(PVIRTUAL_LIBRARY pLib, int iSlot) {
    // A reference into the live table, so memory changes before the record is written and is not
    // restored if the write fails. The caller must pass an index within the table.
    SLOT &s = pLib->pSlots[iSlot];
    s.pVirtualTape = nullptr;
    s.iSlotStatus = 0;
    s.iSrcEleAddr = 0;
    return Rep_UpdateSlotInfo(pLib, &s);
}

uint32_t V_LocateTapeInSlotWithoutLock(PVIRTUAL_LIBRARY pLib, PVIRTUAL_TAPE pTape, int *piSlot) {
    if (pLib == nullptr || piSlot == nullptr) return TLE_ST_INVALID;
    for (int i = 0; pLib->pSlots && i < pLib->iNoSlots; ++i) {
        // Matches the record's address, not its VID. Drives are not looked at, so a tape loaded
        // from a slot counts as not found.
        if (pLib->pSlots[i].iSlotStatus == 1 && pLib->pSlots[i].pVirtualTape == pTape) {
            *piSlot = i;
            return TLE_ST_OK;
        }
    }
    return TLE_ST_NOT_FOUND;
}

uint32_t V_GetDriveEleAddr(PVIRTUAL_LIBRARY pLib, PVIRTUAL_TAPE_DRIVE pDrive, int *piEleAddr) {
    if (pLib == nullptr || pDrive == nullptr || piEleAddr == nullptr) return TLE_ST_INVALID;
    for (int i = 0; pLib->pDrives && i < pLib->iDrivesInLib; ++i) {
        // Drives are matched by VID, and empty table entries still count towards the address:
        // index 2 with first drive address 500 gives 502.
        if (pLib->pDrives[i] && pLib->pDrives[i]->VID == pDrive->VID) {
            *piEleAddr = i + pLib->iFirstDriveEleAddr;
            return TLE_ST_OK;
        }
    }
    return TLE_ST_INVALID;
}

uint32_t V_LocateTapeInSlotFromVID(PVIRTUAL_LIBRARY pLib, VIRTUAL_ID TapeVID, int *piSlot,
                                   VIRTUAL_ID *piDriveVID) {
    if (piSlot == nullptr || pLib == nullptr) return TLE_ST_INVALID;
    TLELockCmdActive(pLib);
    VIRTUAL_TAPE_DRIVE *drive = nullptr;
    uint32_t rc = search_slots(
        pLib, [&](const VIRTUAL_TAPE *t) { return t->VID == TapeVID; }, piSlot, &drive);
    TLEUnlockCmdActive(pLib);
    if (rc != TLE_ST_OK) return rc;
    // No drive was reported, so the tape is in its slot, and TLE_NO_VID tells the caller so.
    if (drive == nullptr) {
        if (piDriveVID) *piDriveVID = TLE_NO_VID;
        return TLE_ST_OK;
    }
    if (piDriveVID == nullptr) return TLE_ST_NOT_FOUND;
    *piDriveVID = drive->VID;
    return TLE_ST_OK;
}

uint32_t V_LocateTapeInSlot(PVIRTUAL_LIBRARY pLib, PVIRTUAL_TAPE pTape, int *piSlot, int *piDriveEleAddr,
                            bool bTryLock) {
    if (piSlot == nullptr || pLib == nullptr) return TLE_ST_INVALID;
    bool locked;
    if (!bTryLock) {
        TLELockCmdActive(pLib);
        locked = true;
    } else {
        // The caller's own hold is searched under; another thread's hold is searched beside, as a
        // failed try always was. A try-lock by the holder itself is never made.
        locked = !TLECmdActiveHeldByMe(pLib) && TLETryLockCmdActive(pLib) == 0;
    }
    VIRTUAL_TAPE_DRIVE *drive = nullptr;
    uint32_t rc = search_slots(
        pLib, [&](const VIRTUAL_TAPE *t) { return t == pTape; }, piSlot, &drive);
    // Worked out before the unlock, while the drive table is still covered by any lock taken
    // above. The drive came from this same table, and its index there gives the address.
    int drive_addr = -1;
    if (rc == TLE_ST_OK && drive) {
        for (int i = 0; i < pLib->iDrivesInLib; ++i)
            if (pLib->pDrives[i] == drive) drive_addr = i + pLib->iFirstDriveEleAddr;
    }
    // Releases only a lock taken in this call; a caller that came in holding it keeps it.
    if (locked) TLEUnlockCmdActive(pLib);
    if (rc != TLE_ST_OK) return rc;
    if (drive == nullptr) {
        if (piDriveEleAddr) *piDriveEleAddr = -1;
        return TLE_ST_OK;
    }
    if (piDriveEleAddr == nullptr) return TLE_ST_NOT_FOUND;
    *piDriveEleAddr = drive_addr;
    return TLE_ST_OK;
}

uint32_t GetTapeCount() {
    uint32_t n = 0;
    for (REP_CONTROL_BLOCK *r = gpRepository; r && r->pVault; r = ListNext(r)) {
        n += r->pVault->ulTapesInVault;
        for (VIRTUAL_LIBRARY *l = r->pVLibs; l; l = ListNext(l)) n += uint32_t(l->iNoTapes);
    }
    for_each_drive([&](VIRTUAL_TAPE_DRIVE *d) {
        // An empty library serial number selects the stand-alone drives, so a library drive's tape
        // is not added here. Unlike the loop above, this walk does not end at a repository without
        // a vault.
        if (d->sLibrarySerialNo[0] == '\0' && TLEDriveStatus(d) == 2) ++n;
        return false;
    });
    return n;
}
