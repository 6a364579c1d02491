// Assignment of physical libraries and drives to a repository, their removal, the reset of a
// library, and the repository's clean-up at detach.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tle_devrec.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_phys_init.h"
#include "tle_phys_jobs.h"
#include "tle_phys_lists.h"
#include "tle_phys_scsi.h"
#include "tle_repository.h"
#include "tle_runtime.h"

namespace {

// Status values these commands return; a failed call returns one of them, a TLE_PHYS_ status, or
// the status of the step that failed, and 0 means done.
constexpr uint32_t kNoRepository = 108, kNotHeld = 171, kLibInUse = 116, kDriveInUse = 109;
constexpr uint32_t kMaxDrives = 151, kOffline = 141, kAlreadyListed = 117;
constexpr uint32_t kOfflineCause = 0x048D, kOfflineCause2 = 0x8009;
constexpr int kLibTypeK400 = 4, kLibTypeACSLS = 5;
constexpr int kStatusOffline = 4;
constexpr size_t kNameLen = 32;
// In microseconds: 30 * 1000 * 1000 is 30 seconds, the longest wait for the last holder of one
// record.
constexpr uint64_t kHoldWaitUs = 30ull * 1000 * 1000;
constexpr int kLockTries = 60, kLockWaitMs = 1000;
constexpr uint32_t kHomeSlot = 0xFFFFFFFF;

std::string n(int64_t v) { return std::to_string(v); }
// The length is bounded by strnlen, so a name that fills its 32 bytes without a NUL can still be
// traced.
std::string name_text(const char *s) { return s ? "[" + std::string(s, strnlen(s, kNameLen)) + "]" : "null"; }

// A null or empty source leaves dst untouched, so the record keeps the name it had. Otherwise dst
// needs room for 33 bytes: up to 32 characters and the NUL written after them.
void copy_name(char *dst, const char *src) {
    if (!src || !src[0]) return;
    size_t len = strnlen(src, kNameLen);
    memcpy(dst, src, len);
    dst[len] = 0;
}

// The call line of the management commands, and a test's scripted answer for a record without a
// device (true: *st is the answer and nothing else is done).
bool scripted(const char *op, const std::string &args, uint32_t *st) {
    // The call is noted before the scripted answer is looked up, so a call that ends there is
    // recorded as well.
    tle_phys_cmd_note(std::string(op) + " " + args);
    return tle_phys_placeholder_scripted(op, st);
}

// False for the two library types that are not asked for elements by SCSI. P_AssignDrive then
// keeps the drive total already in the record, and P_ResetDevice skips its ready test.
bool drives_asked_by_scsi(const _LCB *l) { return l->iLibType != kLibTypeK400 && l->iLibType != kLibTypeACSLS; }

// Frees a record taken off its list once its last holder is gone; a record still held after the wait
// is traced and left allocated rather than freed under its holder.
void free_drive_when_unused(_DCB *d) {
    // The caller must have given back its own hold first. Otherwise the wait would count that
    // hold, run the full 30 seconds and leave the record allocated.
    if (!P_WaitDriveUnused(d, kHoldWaitUs)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: drive %d still in use; not freed", int(d->VID));
        return;
    }
    free(d);
}

// Same rule as for a drive: the caller's hold is released beforehand. The slot and drive arrays
// belong to the library record and go with it; the drive records that pDrives pointed to are freed
// separately by the caller.
void free_lib_when_unused(_LCB *l) {
    if (!P_WaitLibUnused(l, kHoldWaitUs)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: library %d still in use; not freed", int(l->VID));
        return;
    }
    free(l->pSlots);
    free(l->pDrives);
    free(l);
}

// Under the library's update lock (when it has one): reserves the drive for its removal and takes it
// out of the library's drive array. 0, 103 not in the array, 109 reserved.
uint32_t take_out_of_lib(_LCB *lib, _DCB *d) {
    // With no library the search is skipped, at stays -1, and a stand-alone drive only has to be
    // reserved. The search is also bounded by TLE_PLIB_MAX_DRIVES, the length P_InitLib gives the
    // array.
    int at = -1;
    for (int i = 0; lib && lib->pDrives && i < lib->iDrivesInLib && i < TLE_PLIB_MAX_DRIVES; ++i)
        if (lib->pDrives[i] == d) at = i;
    if (lib && at < 0) {
        TLEDebugMsg(__FILE__, __LINE__, "Cannot locate drive in Lib");
        return TLE_PHYS_BAD_ARG;
    }
    // The reservation comes before the array is changed, so a drive in use is refused with the
    // library's array and count still intact.
    if (!P_ReserveDriveCounted(d)) {
        TLEDebugMsg(__FILE__, __LINE__, "Unassign drive: Drive is in use");
        return kDriveInUse;
    }
    if (!lib) return 0;
    // The later drives move down one place, so the array has no gaps and its first iDrivesInLib
    // entries stay valid. Removing A from A, B, C leaves B, C, null and a count of 2.
    for (int i = at; i + 1 < lib->iDrivesInLib; ++i) lib->pDrives[i] = lib->pDrives[i + 1];
    lib->pDrives[--lib->iDrivesInLib] = nullptr;
    return 0;
}

// After take_out_of_lib: off the list and detached at once, its stored record deleted when asked, the
// event; the record is the caller's to free.
void finish_drive(REP_CONTROL_BLOCK *rep, _DCB *d, int bDelFromRep, bool listed) {
    if (listed) {
        P_UnlinkDrive(d);
        if (d->hAttach >= 0) P_DetachDevice(d->hAttach);
        // The handle is cleared so that nothing later can detach it a second time through this
        // record.
        d->hAttach = -1;
    }
    // A failed deletion of the stored record is traced and the removal goes on, because by now the
    // drive is already off the list and detached.
    if (bDelFromRep) {
        if (uint32_t st = Rep_DelPDrive(rep, d))
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Deleting drive %d from repository failed %d", int(d->VID),
                        int(st));
    }
    Log('I', 40042, "Physical Drive Unassigned", "$%d$%s$%s", int(d->VID), d->sVendorID, d->sProductID);
}

// The direct-access tape and the stub tape of a drive's cartridge, before the drive leaves its library.
void drop_tapes_of_drive(_LCB *lib, _DCB *d) {
    // Two separate ties are cut: the tape named by DATapeVID, and the stub tape the library
    // reports as unloaded for this drive's barcode. The second is looked up by library and
    // barcode, so this has to run while both are still known.
    if (tle_phys_is_da_tape(d->DATapeVID)) {
        TLEDebugMsg(__FILE__, __LINE__, "Deleting DATape due to unassign %d\n", int(d->DATapeVID));
        tle_phys_delete_da_tape(d->DATapeVID);
        TC_SendDeleteStubTapeMsg(d->DATapeVID);
    }
    uint32_t stub = 0;
    if (TC_UnloadStubTapeFromPhysicalLib(lib->VID, d->sBarCode, &stub) == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Direct link tape VID %d unloaded from physcial library %d",
                    int(stub), int(lib->VID));
        TC_SendDeleteStubTapeMsg(stub);
    }
}

// Both library locks free: each taken by try and released at once, at most 60 tries a second apart.
bool wait_locks_free(_LCB *l) {
    // The update lock is tried first and the access lock inside it, the same order as
    // P_UnAssignLib. There is no sleep after the last try, so 60 tries wait at most 59 seconds.
    // True means both were free at one moment; neither is held on return.
    for (int i = 0; i < kLockTries; ++i) {
        if (pthread_mutex_trylock(&l->Update) == 0) {
            bool access = pthread_mutex_trylock(&l->Access) == 0;
            if (access) pthread_mutex_unlock(&l->Access);
            pthread_mutex_unlock(&l->Update);
            if (access) return true;
        }
        if (i + 1 < kLockTries) TLE_Sleep(kLockWaitMs);
    }
    return false;
}

}  // namespace

// ---- Assignment ---------------------------------------------------------------------------------

uint32_t P_AssignLib(uint32_t RepID, uint32_t PLibVID, const char *sName) {
    // Builds a record, lets P_InitLib attach, identify, list and inventory the device, and then
    // adds it to the repository. The VID must be on neither the library list nor the drive list,
    // as both kinds of device are looked up by VID.
    uint32_t st = 0;
    if (scripted("P_AssignLib", n(RepID) + " " + n(PLibVID) + " " + name_text(sName), &st)) return st;
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(RepID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "Cannot locate repository %d", int(RepID));
        return kNoRepository;
    }
    if (P_LocateLib(PLibVID) || P_LocateDrive(PLibVID)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Physical device %d is assigned already", int(PLibVID));
        return kAlreadyListed;
    }
    _LCB *lib = P_AllocLCB();
    if (!lib) {
        TLEDebugMsg(__FILE__, __LINE__, "Failed to allocate mem for LCB");
        return TLE_PHYS_NO_MEMORY;
    }
    // Status 1 marks a library without a completed inventory; inventory_of raises it to 2. Until
    // then the inventory does not move a cartridge back to its known home slot.
    lib->iLibraryStatus = 1;
    lib->RepVID = RepID;
    copy_name(lib->sName, sName);
    if ((st = P_InitLib(PLibVID, rep->iClientID, lib)) != 0) {
        // P_InitLib undoes its own attachment, arrays and locks when it fails, so only the record
        // itself is left to free.
        free(lib);
        return st;
    }
    Rep_AddPhysLib(rep, lib);
    Log('I', 40037, "Phys Lib Assigned", "$%d$%s$%s", int(PLibVID), lib->sVendorID, lib->sProductID);
    return 0;
}

// Adds a drive to a library, or as a stand-alone drive when PLibVID is not a listed library. The
// library is held throughout so that its record cannot be freed while the drive is being set up.
uint32_t P_AssignDrive(uint32_t RepID, uint32_t PLibVID, uint32_t PDriveVID, const char *sName) {
    uint32_t st = 0;
    if (scripted("P_AssignDrive", n(RepID) + " " + n(PLibVID) + " " + n(PDriveVID) + " " + name_text(sName), &st))
        return st;
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(RepID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "Cannot locate repository %d", int(RepID));
        return kNoRepository;
    }
    if (P_LocateDrive(PDriveVID) || P_LocateLib(PDriveVID)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Physical device %d is assigned already", int(PDriveVID));
        return kAlreadyListed;
    }
    _LCB *lib = P_HoldLib(PLibVID);  // none: a stand-alone drive
    // Gives the hold back on every return below, so the error exits need no release of their own.
    struct Release {
        _LCB *l;
        ~Release() { P_ReleaseLib(l); }
    } release{lib};
    if (lib && drives_asked_by_scsi(lib)) {
        uint8_t page[TLE_ELEMENT_PAGE_LEN];
        if ((st = tle_phys_read_element_page(lib, page)) != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "Mode sense for Lib %d failed %d", int(PLibVID), int(st));
            return st;
        }
        // The drive total is refreshed from the library itself before the limit is checked, so
        // drives added to the hardware since the last read can be assigned. Bytes 16 and 17 of the
        // element page hold the count.
        P_LockLibUpdate(lib);
        lib->iTotalDrivesInLib = tle_phys_be16(page + 16);
        P_UnlockLibUpdate(lib);
    }
    if (lib) {
        P_LockLibUpdate(lib);
        // Two limits apply: the fixed size of pDrives and the number of drive elements the library
        // reports. With 4 elements reported and 4 drives assigned, the next one is refused with
        // 151.
        bool full = lib->iDrivesInLib >= TLE_PLIB_MAX_DRIVES || lib->iDrivesInLib >= lib->iTotalDrivesInLib;
        P_UnlockLibUpdate(lib);
        if (full) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Physical Lib %d already has max tape drives assigned..",
                        int(PLibVID));
            return kMaxDrives;
        }
    }
    _DCB *d = P_AllocDrive();
    if (!d) {
        TLEDebugMsg(__FILE__, __LINE__, "Failed to allocate mem for DCB");
        return TLE_PHYS_NO_MEMORY;
    }
    d->RepVID = RepID;
    copy_name(d->sName, sName);
    // P_InitDrive enters the drive in the library's array and on the drive list only after its
    // last failure exit, so a record it refuses can be freed here.
    if ((st = P_InitDrive(PDriveVID, rep->iClientID, lib ? 0 : 1, lib, d)) != 0) {
        free(d);
        return st;
    }
    if ((st = Rep_AddPhysDrive(rep, lib, d)) != 0)
        Log('E', 40067, "AddPhysDriveToRep failed", "$%d$%d$%d", int(PDriveVID), int(rep->RepVID), int(st));
    Log('I', 40041, "Phys Drive assigned", "$%d$%s$%s", int(PDriveVID), d->sVendorID, d->sProductID);
    return 0;
}

// ---- Removal ------------------------------------------------------------------------------------

uint32_t P_UnAssignDrive(uint32_t PDriveVID, int bDelFromRep) {
    // Takes the drive out of its library under the update lock, then unlinks, detaches and frees
    // it without that lock. A drive reserved by someone else is refused with 109 and stays as it
    // was.
    uint32_t st = 0;
    if (scripted("P_UnAssignDrive", n(PDriveVID) + " " + n(bDelFromRep), &st)) return st;
    REP_CONTROL_BLOCK *rep = LocRepositoryFromVDevVID(PDriveVID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "Cannot locate repository");
        return kNotHeld;
    }
    _DCB *d = P_HoldDrive(PDriveVID);
    if (!d) {
        // Stored but not set up at attach: a stand-in record lets the stored one go.
        TLEDebugMsg(__FILE__, __LINE__, "Unable to locate physical drive %d", int(PDriveVID));
        _DCB *tmp = P_AllocDrive();
        if (!tmp) return TLE_PHYS_NO_MEMORY;
        tmp->VID = PDriveVID;
        finish_drive(rep, tmp, bDelFromRep, false);
        free(tmp);
        return 0;
    }
    // Null for a stand-alone drive, which has no array to be taken out of.
    _LCB *lib = d->hLib;
    P_LockLibUpdate(lib);
    // The array entry and the stored drive count change under the same lock, so the count written
    // to the repository matches the array.
    st = take_out_of_lib(lib, d);
    // The library's stored record counts its drives.
    if (st == 0 && lib && bDelFromRep) Rep_UpdatePLibInfo(lib);
    P_UnlockLibUpdate(lib);
    if (st != 0) {
        P_ReleaseDrive(d);
        return st;
    }
    finish_drive(rep, d, bDelFromRep, true);
    // This call's own hold goes back before the wait for the remaining holders; the record may be
    // freed right after.
    P_ReleaseDrive(d);
    free_drive_when_unused(d);
    return 0;
}

// Removes a library together with all its drives. It holds both library locks while the drives and
// then the library are unlinked and detached, and waits for leftover holders only after the locks
// and its own hold are given up.
uint32_t P_UnAssignLib(uint32_t PLibVID, int bDelFromRep) {
    uint32_t st = 0;
    if (scripted("P_UnAssignLib", n(PLibVID) + " " + n(bDelFromRep), &st)) return st;
    REP_CONTROL_BLOCK *rep = LocRepositoryFromVDevVID(PLibVID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "Cannot locate repository");
        return kNotHeld;
    }
    _LCB *lib = P_HoldLib(PLibVID);
    if (!lib) {
        TLEDebugMsg(__FILE__, __LINE__, "Unable to locate physical Lib%d", int(PLibVID));
        // The library is stored but has no record in memory: a temporary record carrying the VID
        // is enough to delete the stored one. Without bDelFromRep there is nothing to change
        // except the event.
        _LCB *tmp = P_AllocLCB();
        if (!tmp) return TLE_PHYS_NO_MEMORY;
        tmp->VID = PLibVID;
        if (bDelFromRep) Rep_DelPLib(rep, tmp);
        Log('I', 40038, "Phys Lib unassigned", "$%d$%s$%s", int(PLibVID), "N/A", "N/A");
        free(tmp);
        return 0;
    }
    // Both locks by try, the update lock first: a library in an inventory or a reservation, with a
    // command in flight, or with drives reserved is in use and left as it is, never waited for.
    if (pthread_mutex_trylock(&lib->Update) != 0) {
        P_ReleaseLib(lib);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LibUnAssign failed, lib %d in use", int(PLibVID));
        return kLibInUse;
    }
    if (P_TryLockLib(lib) != 0) {
        P_UnlockLibUpdate(lib);
        P_ReleaseLib(lib);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LibUnAssign failed, lib %d in use", int(PLibVID));
        return kLibInUse;
    }
    auto unlock = [lib] {
        P_UnlockLib(lib);
        P_UnlockLibUpdate(lib);
    };
    // The counts are equal when no drive is reserved. With 4 drives and 3 free, one is in use and
    // the whole removal is refused before anything has been changed.
    if (lib->iFreeDrives != lib->iDrivesInLib) {
        unlock();
        P_ReleaseLib(lib);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LibUnAssign failed, some of the drives in lib %d in use",
                    int(PLibVID));
        return kLibInUse;
    }
    std::vector<_DCB *> gone;
    // The first entry is taken each time, because take_out_of_lib moves the rest down; an index
    // that advanced would skip drives. The loop ends when the count reaches 0.
    while (lib->pDrives && lib->iDrivesInLib > 0) {
        _DCB *d = lib->pDrives[0];
        drop_tapes_of_drive(lib, d);
        if ((st = take_out_of_lib(lib, d)) != 0) break;
        finish_drive(rep, d, bDelFromRep, true);
        gone.push_back(d);
    }
    // A drive could not be taken out. The drives before it are already unlinked and are still
    // freed; the library stays listed with the drives that remain.
    if (st != 0) {
        unlock();
        P_ReleaseLib(lib);
        for (_DCB *d : gone) free_drive_when_unused(d);
        return st;
    }
    P_UnlinkLib(lib);
    if (bDelFromRep) Rep_DelPLib(rep, lib);
    TC_DeleteAllStubTapesDueToUnassignPLib(lib);
    Log('I', 40038, "Phys Lib unassigned", "$%d$%s$%s", int(PLibVID), lib->sVendorID, lib->sProductID);
    if (lib->hAttach >= 0) P_DetachDevice(lib->hAttach);
    lib->hAttach = -1;
    unlock();
    // Locks and hold are given up before the waits: each record may take up to 30 seconds, and the
    // library record cannot become unused while it is held here.
    P_ReleaseLib(lib);
    for (_DCB *d : gone) free_drive_when_unused(d);
    free_lib_when_unused(lib);
    return 0;
}

// ---- Reset --------------------------------------------------------------------------------------

uint32_t P_ResetDevice(uint32_t VID) {
    // Cancels the library's jobs, empties its drives, clears reservations and slot locks, and
    // rebuilds the picture with a new inventory. A VID that is not a listed library gives 0 with
    // nothing done.
    uint32_t st = 0;
    if (scripted("P_ResetDevice", n(VID), &st)) return st;
    _LCB *lib = P_HoldLib(VID);
    if (!lib) return 0;
    struct Release {
        _LCB *l;
        ~Release() { P_ReleaseLib(l); }
    } release{lib};
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Resetting Physical Library VID %d, [%s][%s]", int(VID), lib->sVendorID,
                lib->sProductID);
    if (drives_asked_by_scsi(lib)) {
        // The result of the first test is dropped. A device reports a pending unit attention once
        // and then clears it, so the second answer shows the real state.
        P_LibTestUnitReady(lib);
        st = P_LibTestUnitReady(lib);
        if (st == kOfflineCause || st == kOfflineCause2) {
            lib->iLibraryStatus = kStatusOffline;
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: The library %d is offline", int(VID));
            return kOffline;
        }
    }
    CancelAllJobs(lib->RepVID, VID);
    // While this is set, P_MoveMedium writes no failure event for a move. It is cleared again on
    // both ways out below.
    lib->bIgnoreError = 1;
    // The cancelled jobs give their locks back; a lock still held is not taken from its holder.
    if (!wait_locks_free(lib)) {
        lib->bIgnoreError = 0;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Reset of library %d: lock still held", int(VID));
        return kLibInUse;
    }
    P_LockLibUpdate(lib);
    // The drive pointers are copied under the lock and the loop works on the copy, so the update
    // lock is not held during the unloads.
    std::vector<_DCB *> drives(lib->pDrives ? lib->pDrives : nullptr,
                               lib->pDrives ? lib->pDrives + lib->iDrivesInLib : nullptr);
    P_UnlockLibUpdate(lib);
    for (_DCB *d : drives) {
        if (d->DATapeVID) tle_phys_delete_da_tape(d->DATapeVID);
        uint32_t stub = 0;
        if (TC_UnloadStubTapeFromPhysicalLib(VID, d->sBarCode, &stub) == 0)
            TLEDebugMsg(__FILE__, __LINE__, "Direct link tape VID %d unloaded from physcial library %d", int(stub),
                        int(VID));
        else
            P_UnloadTape(VID, d->VID, kHomeSlot);
        P_ResetDriveReservation(d);
    }
    // Every drive is counted free and every slot unlocked before the inventory. A slot left locked
    // would still be counted as holding a tape when it is empty, and the inventory would not bring
    // a cartridge home to it.
    P_LockLibUpdate(lib);
    lib->iFreeDrives = lib->iDrivesInLib;
    for (int i = 0; lib->pSlots && i < lib->iNoSlots; ++i) lib->pSlots[i].bLocked = 0;
    // Released before P_Inventory, which takes this lock itself; keeping it would block the thread
    // on its own lock.
    P_UnlockLibUpdate(lib);
    P_Inventory(VID);
    lib->bIgnoreError = 0;
    return 0;
}

// ---- Repository detach ----------------------------------------------------------------------------

uint32_t P_CleanUpPDH(REP_CONTROL_BLOCK *pRep) {
    // A null repository is accepted, and the result is 0 either way.
    if (pRep) P_CleanUpPDHOfRep(pRep->RepVID);
    TLEDebugMsg(__FILE__, __LINE__, "Cleanup PDH Completed...");
    return 0;
}
