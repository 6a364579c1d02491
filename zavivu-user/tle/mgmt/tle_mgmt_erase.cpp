// Erasing every volume, emptying the drives first, and changing a tape's VID.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tle_devrec.h"
#include "tle_lib.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_mgmt_settings.h"
#include "tle_status.h"
#include "tle_vault.h"
#include "tle_vtape.h"

namespace {

// The record is released with free, not delete. Held this way, it is released on each early return
// of the vault functions below.
struct TapeFree {
    void operator()(VIRTUAL_TAPE *t) const { free(t); }
};
using TapeRec = std::unique_ptr<VIRTUAL_TAPE, TapeFree>;

// The allocation's status is not passed on; callers test the result for null instead.
TapeRec alloc_tape() {
    VIRTUAL_TAPE *t = nullptr;
    AllocVirtualTapeStruct(&t);
    return TapeRec(t);
}

// A tape record as erasing leaves it: no data, no file marks, writable.
void erase_record(VIRTUAL_TAPE *t) {
    // Changes the record in memory only. The caller must still write it to the tape's metadata and
    // to the slot or vault record.
    t->ullEndOfData = 0;
    t->ulNoBlockListTableEntries = 0;
    t->ulNoOfFileMarks = 0;
    // With no file marks there is no first one. The largest value marks that, where 0 could be
    // taken for a position at the start of the tape.
    t->ullFirstFileMarkLoc = UINT64_MAX;
    t->ullActualDataOnTapeB = 0;
    t->bTapeFull = 0;
    t->bWriteProtected = 0;
}

// One library's slot tapes, under its command lock (nothing here waits for the library's thread).
uint32_t erase_slots(REP_CONTROL_BLOCK *rep, VIRTUAL_LIBRARY *lib) {
    TLECmdActiveLock held(lib);
    for (int i = 0; lib->pSlots && i < lib->iNoSlots; ++i) {
        SLOT &s = lib->pSlots[i];
        VIRTUAL_TAPE *t = s.pVirtualTape;
        if (s.iSlotStatus != 1 || !t) continue;
        erase_record(t);
        // A tape with no allocated space skips the metadata step, but its slot record is still
        // rewritten below.
        if (t->ullAllocatedSizeB != 0) {
            if (uint32_t st = V_PrepTapeMetaData(t->VID, t, rep->iClientID)) {
                TLEDebugMsg(__FILE__, __LINE__, "PrepTapeMetaData failed %d", int(st));
                return st;
            }
        }
        // The slot record carries the tape's copy: a stale one would come back at the next attach.
        if (uint32_t st = Rep_UpdateSlotInfo(lib, &s)) {
            TLEDebugMsg(__FILE__, __LINE__, "EraseAllVolumes: UpdateSlotInfo failed %d, Tape %d", int(st),
                        int(t->VID));
            return st;
        }
    }
    return 0;
}

// A repository's vault entries. Only management commands remove entries, so the list taken under
// the vault lock stays valid; a library's thread may add more meanwhile, which are not erased.
uint32_t erase_vault(REP_CONTROL_BLOCK *rep) {
    // The pointers are gathered first so that the vault lock is not held during the tape reads and
    // writes that follow.
    std::vector<VAULT_ENTRY *> entries;
    LockVault();
    for (VAULT_ENTRY *e = rep->pVault->pTapeList; e; e = ListNext(e)) entries.push_back(e);
    UnlockVault();
    for (VAULT_ENTRY *e : entries) {
        TapeRec copy = alloc_tape();
        if (!copy) return TLE_ST_NO_MEMORY;
        // A vault entry carries only part of what erasing resets, so the tape's full record is
        // read into a scratch copy, reset there and written back as metadata.
        if (uint32_t st = V_ReadTapeInfo(e->VID, rep->iClientID, copy.get(), nullptr)) {
            TLEDebugMsg(__FILE__, __LINE__, "EraseAllVolumes: ReadTapeInfoFailed Tape %d", int(e->VID));
            return st;
        }
        erase_record(copy.get());
        if (e->ullAllocatedSizeB != 0) {
            if (uint32_t st = V_PrepTapeMetaData(e->VID, copy.get(), rep->iClientID)) {
                TLEDebugMsg(__FILE__, __LINE__, "EraseAllVolumes: PrepTapeMetaData failed %d, Tape %d",
                            int(st), int(e->VID));
                return st;
            }
        }
        // The entry changes only after the metadata is written, so an earlier failure leaves it
        // with its old sizes. The lock covers just the fields; the repository write comes after
        // it.
        LockVault();
        e->ullEndOfData = 0;
        e->ullActualDataOnTapeB = 0;
        e->bWriteProtected = 0;
        UnlockVault();
        if (uint32_t st = Rep_UpdateVaultEntry(rep, e)) {
            TLEDebugMsg(__FILE__, __LINE__, "EraseAllVolumes: UpdateVaultEntry failed %d, Tape %d", int(st),
                        int(e->VID));
            return st;
        }
    }
    return 0;
}

// A vault tape's VID in its header and its entry.
uint32_t change_vault_vid(REP_CONTROL_BLOCK *rep, VAULT_ENTRY *e, VIRTUAL_ID oldVID, VIRTUAL_ID newVID) {
    // A stub tape's header is left alone: only its vault entry gets the new VID.
    if (!e->bStubTape) {
        TapeRec hdr = alloc_tape();
        if (!hdr) return TLE_ST_NO_MEMORY;
        int h = -1;
        // Attached under the old VID, so each detach below must name the old VID too, even after
        // the header holds the new one.
        if (uint32_t st = V_AttachTape(oldVID, -1, &h)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape %d: Attach tape failed, EC %d", int(oldVID),
                        int(st));
            return st;
        }
        uint32_t st = V_ReadTapeHeader(h, hdr.get());
        if (st) {
            V_DetachTape(oldVID, h);
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Read Tape VID %d Header failed, EC %d", int(oldVID),
                        int(st));
            return st;
        }
        // The header was read whole and goes back with just this field changed, which keeps the
        // rest of it.
        hdr->VID = newVID;
        TLEDebugMsg(__FILE__, __LINE__, "Update Tape VID from %d to %d", int(oldVID), int(newVID));
        st = V_WriteTapeHeader(h, hdr.get());
        // Detached before the write's status is looked at, so a failed write does not leave the
        // tape attached.
        V_DetachTape(oldVID, h);
        if (st) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Udate Tape Header failed, EC %d", int(st));
            return st;
        }
    }
    // Reached only when the header was written or there was none to write. An earlier failure
    // leaves the entry under its old VID.
    LockVault();
    e->VID = newVID;
    UnlockVault();
    uint32_t st = Rep_UpdateVaultEntry(rep, e);
    if (st)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape %d, Failed to update repository EC %d", int(newVID),
                    int(st));
    return st;
}

}  // namespace

uint32_t _M_EjectAllTapesInAllLibs() {
    return TLEForEachLib([](REP_CONTROL_BLOCK *, VIRTUAL_LIBRARY *lib) -> uint32_t {
        for (int i = 0; lib->pDrives && i < lib->iDrivesInLib; ++i) {
            // The drive's state is read under the lock, the move asked for without it.
            TLECmdActiveLock held(lib);
            PVIRTUAL_TAPE_DRIVE d = lib->pDrives[i];
            if (!d || !TLEDriveHoldsTape(d, false)) continue;
            // Copied while the lock is held, because the drive's fields may change once it is
            // released.
            const VIRTUAL_ID drive = d->VID;
            const int32_t src = d->iSrcEleAddr;
            held.unlock();
            // Drive i sits at the first drive element address plus i: with a first address of 256,
            // drive 2 is element 258. The tape goes back to the element it was loaded from.
            uint32_t st = V_MoveMedium(lib, uint32_t(lib->iFirstDriveEleAddr + i), uint32_t(src));
            if (st) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Eject All Tapes failed %d", int(st));
                return st;
            }
            TLEDebugMsg(__FILE__, __LINE__, "Tape Ejected from drive %d", int(drive));
        }
        return 0;
    });
}

// The order of the steps matters: drives are emptied first because erase_slots looks only at slots
// and would miss a loaded tape. The vaults come last. A failure ends the command, and volumes
// erased before it stay erased.
uint32_t M_EraseAllVolumes(S_ERASE_ALL_VOLUMES *p) {
    TLEDebugMsg(__FILE__, __LINE__, "Erase ALL Volumes request received..");
    // Makes sure at compile time that the comparison below cannot read past the signature field.
    static_assert(sizeof p->sSignature >= size_t(TLE_ERASE_ALL_PHRASE_LEN));
    // Compares a fixed number of bytes: the phrase must match exactly from the start, needs no
    // terminator, and whatever follows it in the field is ignored.
    if (memcmp(p->sSignature, TLE_ERASE_ALL_PHRASE, TLE_ERASE_ALL_PHRASE_LEN) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Erase All volumes - Incorrect signature..");
        return TLE_ST_INVALID;
    }
    if (uint32_t st = _M_EjectAllTapesInAllLibs()) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: EjectAllTapes failed %d", int(st));
        return st;
    }
    if (uint32_t st = TLEForEachLib(erase_slots)) return st;
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = ListNext(r)) {
        if (!r->pVault) continue;
        if (uint32_t st = erase_vault(r)) return st;
    }
    TLEDebugMsg(__FILE__, __LINE__, "EraseAllVolumes completed successfully..");
    return 0;
}

// Looks for the tape in the libraries, then in the stand-alone drives, then in the vaults. Only a
// tape in a slot or a vault is renamed; one in a drive is refused and has to be unloaded first.
uint32_t M_ChangeTapeVID(S_CHANGE_TAPE_VID *p) {
    const VIRTUAL_ID oldVID = p->OldVID, newVID = p->NewVID;
    TLEDebugMsg(__FILE__, __LINE__, "Change tape VID %d to new VID %d", int(oldVID), int(newVID));
    VIRTUAL_TAPE *t = nullptr;
    if (PVIRTUAL_LIBRARY lib = TLELockLibOfTape(oldVID, &t)) {
        // TLELockLibOfTape returns with the library's command lock already held. The guard adopts
        // it, so it is not taken twice and each return below releases it.
        TLECmdActiveLock held(lib, std::adopt_lock);
        int slot = -1;
        // The variant without locking is needed because this thread already holds the library's
        // lock.
        if (V_LocateTapeInSlotWithoutLock(lib, t, &slot) != 0) {
            // Loaded in a drive: renamed there, the drive would stay on the old device.
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: The tape %d may not be in Lib %d slot.", int(oldVID),
                        int(lib->VID));
            return TLE_ST_TAPE_IN_DRIVE;
        }
        TLEDebugMsg(__FILE__, __LINE__, "Found tape %d in slot", int(oldVID));
        // The VID changes in memory first, since the slot record written next carries the tape's
        // copy.
        t->VID = newVID;
        uint32_t st = Rep_UpdateSlotInfo(lib, &lib->pSlots[slot]);
        if (st)
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Failed to update tape VID %d in slot %d", int(oldVID),
                        slot);
        return st;
    }
    PVIRTUAL_TAPE_DRIVE drive = nullptr;
    if (V_LocateTapeInSADrive(&drive, oldVID)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: The tape %d is in stand-alone drive %d.", int(oldVID),
                    int(drive->VID));
        return TLE_ST_TAPE_IN_DRIVE;
    }
    REP_CONTROL_BLOCK *rep = nullptr;
    VAULT_ENTRY *e = nullptr;
    // Only management commands (this one) free entries: the entry stays valid after the lookup.
    LockVault();
    int found = CheckIfTapeInVault(oldVID, &rep, &e);
    UnlockVault();
    if (found == 0 && rep && e) return change_vault_vid(rep, e, oldVID, newVID);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: The tape VID %d cannot be found", int(oldVID));
    return 0;
}
