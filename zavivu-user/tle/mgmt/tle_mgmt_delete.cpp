// Deleting virtual tapes, library drives, libraries and stand-alone drives.
#include <cstdlib>
#include <cstring>

#include "tle_create.h"
#include "tle_drive_client.h"
#include "tle_lib.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_mgmt_tapes.h"
#include "tle_phys.h"
#include "tle_repattach.h"
#include "tle_repstore.h"
#include "tle_status.h"

namespace {

constexpr uint32_t kJobActive = 137;
constexpr int kMoveTries = 10;  // a host may load the tape again while it is on its way home

// The library's tape with the VID; under its CmdActive.
PVIRTUAL_TAPE tape_in(PVIRTUAL_LIBRARY lib, VIRTUAL_ID vid) {
    for (VIRTUAL_TAPE *t = lib->pTapes; t; t = ListNext(t))
        if (t->VID == vid) return t;
    return nullptr;
}

uint32_t delete_library_tape(TLECmdActiveLock &held, PVIRTUAL_LIBRARY lib, VIRTUAL_ID vid) {
    PVIRTUAL_TAPE t = nullptr;
    int slot = -1;
    uint32_t st = TLEMoveTapeHome(held, lib, vid, TLE_ST_NOT_FOUND, &t, &slot);
    if (st == 0) st = _DeleteDAVirtualTape(t);
    if (st == 0) {
        // The tape is gone: it leaves the list even when its slot's record could not be written.
        st = MarkSlotEmpty(lib, slot);
        if (st != 0)
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Delete tape %d: slot %d record not written %d", int(vid), slot,
                        int(st));
        ListRemove(reinterpret_cast<LIST **>(&lib->pTapes), &t->List);
        lib->iNoTapes--;
        lib->bDoorOpened = 1;
        free(t);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape %d deleted from lib %d", int(vid), int(lib->VID));
    }
    return st;
}

uint32_t delete_drive_tape(PVIRTUAL_TAPE_DRIVE d, PVIRTUAL_TAPE t) {
    if (uint32_t st = TDEUnloadTape_Clnt(d, TLE_UNLOAD_EJECT)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DeleteTape: Unload of drive %d failed %d", int(d->VID),
                    int(st));
        return st;
    }
    d->TapeVID = 0;  // read on the drive's thread only by its ring's commands
    free(t);
    // Otherwise the next attach loads the deleted tape again from the drive's stale record.
    return TDEWriteDriveRecord_Clnt(d);
}

// The drive's record form of its library's serial number.
bool drive_of(PVIRTUAL_LIBRARY lib, PVIRTUAL_TAPE_DRIVE d) {
    char carried[TLE_SERIAL_LEN];
    TLELibSerialForClients(lib, carried);
    return strncmp(d->sLibrarySerialNo, carried, TLE_SERIAL_LEN - 1) == 0;
}

}  // namespace

uint32_t TLEMoveTapeHome(TLECmdActiveLock &held, PVIRTUAL_LIBRARY pLib, VIRTUAL_ID TapeVID, uint32_t NotFound,
                         PVIRTUAL_TAPE *ppTape, int *piSlot) {
    uint32_t failed = 0;
    int tried = -1;  // the drive element the last move was from
    for (int attempt = 0;; ++attempt) {
        PVIRTUAL_TAPE t = tape_in(pLib, TapeVID);
        int slot = -1, drive_ele = -1;
        if (!t || V_LocateTapeInSlot(pLib, t, &slot, &drive_ele, true) != 0 || slot < 0 ||
            slot >= pLib->iNoSlots) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot find tape %d in drives or slots in lib %d",
                        int(TapeVID), int(pLib->VID));
            return NotFound;
        }
        if (drive_ele < 0) {
            *ppTape = t;
            *piSlot = slot;
            return 0;
        }
        // A source found empty means a host moved the tape meanwhile, and may have loaded it into the
        // same drive again: that is tried again like any other return to a drive.
        if (failed && failed != TLE_MOVE_SOURCE_EMPTY && drive_ele == tried) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Unload Tape %d from drive %d failed Error %d",
                        int(TapeVID), drive_ele, int(failed));
            return failed;
        }
        if (attempt == kMoveTries) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape %d keeps returning to a drive of lib %d",
                        int(TapeVID), int(pLib->VID));
            return failed ? failed : uint32_t(TLE_ST_INVALID);
        }
        held.unlock();
        failed = V_MoveMedium(pLib, uint32_t(drive_ele), uint32_t(pLib->iFirstSlotEleAddr + slot));
        tried = drive_ele;
        held.lock();
    }
}

// ---- 22 -----------------------------------------------------------------------------------------------

uint32_t M_DeleteVirtualTape(S_DEL_VIRTUAL_TAPE *p) {
    const VIRTUAL_ID vid = p->TapeVID;
    if (PVIRTUAL_LIBRARY lib = TLELockLibOfTape(vid, nullptr)) {
        TLECmdActiveLock held(lib, std::adopt_lock);
        return delete_library_tape(held, lib, vid);
    }
    PVIRTUAL_TAPE_DRIVE d = nullptr;
    if (PVIRTUAL_TAPE t = V_LocateTapeInSADrive(&d, vid)) return delete_drive_tape(d, t);
    VAULT_ENTRY copy{};
    if (CopyVaultEntry(vid, nullptr, &copy) == 0) return DelTapeFromVault(vid);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot Locate Tape %d in virtual libs,SA drives or vault",
                int(vid));
    return TLE_ST_NOT_FOUND;
}

// ---- 20, 18 -------------------------------------------------------------------------------------------

uint32_t _M_DeleteVirtualDrive(PREP_CONTROL_BLOCK pRep, PVIRTUAL_LIBRARY pLib, PVIRTUAL_TAPE_DRIVE pDrive) {
    const VIRTUAL_ID dvid = pDrive->VID, lvid = pLib->VID;
    if (!drive_of(pLib, pDrive)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelVDrive: Tape Drive %d not in Lib %d", int(dvid),
                    int(lvid));
        return TLE_ST_INVALID;
    }
    if (CheckIfAnyJobsRunningOnVLib(lvid)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: Cannot Delete Vdrive %d, Import/Export Operation in progress", int(dvid));
        return kJobActive;
    }
    // The drive's tape goes back where it came from; one in pass-through mode too, or it would be
    // left in no slot and no drive. A host's own move meanwhile may empty or load the drive: look again.
    uint32_t failed = 0;
    VIRTUAL_ID tried = TLE_NO_VID;  // the tape the last move was for
    TLECmdActiveLock g(pLib);
    for (int attempt = 0;; ++attempt) {
        const int status = TLEDriveStatus(pDrive);
        if (status != 2 && !((status == 3 || status == 5) && pDrive->pVirtualTape)) break;
        const VIRTUAL_ID held = pDrive->pVirtualTape ? pDrive->pVirtualTape->VID : pDrive->TapeVID;
        if (!(failed && held == tried)) failed = 0;
        int ele = -1;
        if (!failed && V_GetDriveEleAddr(pLib, pDrive, &ele) != 0) failed = 104;
        if (!failed && attempt == kMoveTries) failed = TLE_ST_INVALID;
        const int home = pDrive->iSrcEleAddr;
        g.unlock();
        if (failed) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelVDrive: Cannot empty drive %d in Lib %d, Err %d",
                        int(dvid), int(lvid), int(failed));
            return failed;
        }
        failed = V_MoveMedium(pLib, uint32_t(ele), uint32_t(home));
        tried = held;
        g.lock();
    }
    int idx = -1;
    for (int i = 0; pLib->pDrives && i < pLib->iDrivesInLib; ++i)
        if (pLib->pDrives[i] == pDrive) idx = i;
    if (idx < 0) {
        g.unlock();
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelVDrive: Drive %d not in the drives of Lib %d",
                    int(dvid), int(lvid));
        return TLE_ST_INVALID;
    }
    if (uint32_t st = Rep_DelVDrive(pRep, pDrive)) {
        g.unlock();
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: RepDelDrive failed %d", int(st));
        return st;
    }
    for (int i = idx; i + 1 < pLib->iDrivesInLib; ++i) pLib->pDrives[i] = pLib->pDrives[i + 1];
    pLib->pDrives[--pLib->iDrivesInLib] = nullptr;
    g.unlock();
    Log('I', 40055, "Vdrive deleted", "$%d$%d", int(dvid), int(lvid));
    CleanUpVirtualTapeDrive(pRep, pDrive);
    uint32_t st = Rep_UpdateLibInfo(pLib);
    uint32_t wst = WriteRepository(pRep);
    return st ? st : wst;
}

uint32_t M_DeleteVirtualDrive(S_DEL_VIRTUAL_DRIVE *p) {
    PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(p->VDriveVID);
    if (!d) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelVDrive: Cannot locate drive %d", int(p->VDriveVID));
        return TLE_ST_INVALID;
    }
    PVIRTUAL_LIBRARY lib = V_LocateLib(p->VLibVID);
    if (!lib) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelVDrive: Cannot locate Lib %d", int(p->VLibVID));
        return TLE_ST_INVALID;
    }
    PREP_CONTROL_BLOCK rep = LocRepositoryFromVDevVID(lib->VID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelVDrive: Cannot locate repository for Lib %d",
                    int(lib->VID));
        return 108;
    }
    return _M_DeleteVirtualDrive(rep, lib, d);
}

uint32_t M_DeleteVirtualLibrary(S_DEL_VIRTUAL_LIB *p) {
    const VIRTUAL_ID vid = p->VLibVID;
    if (CheckIfAnyJobsRunningOnVLib(vid)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: Cannot Delete Vlib %d, Import/Export Operation in progress", int(vid));
        return kJobActive;
    }
    PREP_CONTROL_BLOCK rep = LocRepositoryFromVDevVID(vid);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelVLib: Cannot locate repository for Lib %d", int(vid));
        return 108;
    }
    PVIRTUAL_LIBRARY lib = V_LocateLib(vid);
    if (!lib) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelVLib: Cannot locate Lib %d", int(vid));
        return TLE_ST_INVALID;
    }
    for (;;) {
        PVIRTUAL_TAPE_DRIVE d = nullptr;
        {
            TLECmdActiveLock g(lib);
            d = lib->iDrivesInLib > 0 && lib->pDrives ? lib->pDrives[0] : nullptr;
        }
        if (!d) break;
        if (uint32_t st = _M_DeleteVirtualDrive(rep, lib, d)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!! Delete Drive %d failed..", int(d->VID));
            return st;
        }
    }
    if (uint32_t st = Rep_DelVLib(rep, lib)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: RepDelLib failed %d", int(st));
        return st;
    }
    Log('I', 40058, "VLib deleted", "$%d$%s$%s", int(vid), lib->sVendorID, lib->sProductID);
    if (uint32_t st = CleanUpVirtualLibrary(rep, lib)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CleanUpVirtualLibrary failed %d", int(st));
        return st;
    }
    return WriteRepository(rep);
}

// ---- 24 -----------------------------------------------------------------------------------------------

uint32_t M_DeleteStandAloneVirtualDrive(S_DELSTANDALONE_VIRTUALDRIVE *p) {
    const VIRTUAL_ID vid = p->VID;
    PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(vid);
    // A library's drive holds a tape of the library's list: command 20 deletes it.
    if (!d || d->sLibrarySerialNo[0]) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelSADrive: Cannot locate stand-alone drive %d",
                    int(vid));
        return TLE_ST_INVALID;
    }
    PREP_CONTROL_BLOCK rep = LocRepositoryFromVDevVID(vid);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelSADrive: Cannot locate repository for drive %d",
                    int(vid));
        return 108;
    }
    // The drive's status as its own thread sees it (a host's LOAD or UNLOAD changes it there); its
    // tape record changes only by management commands, which this one excludes.
    TDE_DRIVE_INFO info{};
    if (uint32_t st = TDEGetDriveInfo_Clnt(d, &info)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelSADrive: drive %d information failed %d", int(vid), int(st));
        return st;
    }
    PVIRTUAL_TAPE t = d->pVirtualTape;
    if (t && (info.iDriveStatus == 2 || info.iDriveStatus == 3)) {
        if (uint32_t st = TDEUnloadTape_Clnt(d, TLE_UNLOAD_EJECT)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DelSADrive: Unload of drive %d failed %d", int(vid),
                        int(st));
            return st;
        }
        if (uint32_t st = _AddTapeToVault(rep, t)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddTapeToVault failed %d", int(st));
            // The drive keeps its tape: loaded again on its own thread, or held by the drive's record
            // until the next attach.
            if (uint32_t ld = TDELoadTape_Clnt(d, t)) {
                TLEDebugMsg(__FILE__, __LINE__,
                            "TLE_ERROR: DelSADrive: Tape %d not loaded back into drive %d, Err %d",
                            int(t->VID), int(vid), int(ld));
                free(t);
            }
            return st;
        }
        free(t);
    }
    if (uint32_t st = Rep_DelVDrive(rep, d)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: RepDelDrive failed %d", int(st));
        return st;
    }
    Log('I', 40061, "VSADrive deleted", "$%d$%s$%s", int(vid), d->sVendorID, d->sProductID);
    CleanUpVirtualTapeDrive(rep, d);
    return WriteRepository(rep);
}
