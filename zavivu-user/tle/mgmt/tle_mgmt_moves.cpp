// Codes 27, 28 and 31 (moves inside a library) and 32 (a tape into the vault).
#include "tle_mgmt_moves.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tle_barcode.h"
#include "tle_drive_client.h"
#include "tle_lib.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_mgmt_tapes.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_phys_records.h"
#include "tle_phys_scsi.h"
#include "tle_repstore.h"
#include "tle_status.h"

namespace {

// The physical moves answer this for a load that fails and for a robot move out of a drive that
// fails, whatever the underlying code was. TLE_PHYS_NOT_AVAILABLE is passed through unchanged.
constexpr uint32_t kLoadFailed = 144;
constexpr uint32_t kHomeSlot = 170;

// Checks the range only, not whether the slot holds a tape. With iNoSlots 10, slot 9 passes while
// 10 and -1 are refused, and a library without a slot table refuses every number.
bool slot_valid(const VIRTUAL_LIBRARY *lib, int slot) {
    if (lib->pSlots && slot >= 0 && slot < lib->iNoSlots) return true;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Invalid Slot Number");
    return false;
}

// The drive's element address in the library; -1 (traced) when its table holds no drive with the VID.
int drive_element(const VIRTUAL_LIBRARY *lib, VIRTUAL_ID drive) {
    // The index in pDrives is also the element offset, so an empty entry is skipped but still uses
    // up an address. With iFirstDriveEleAddr 500, a drive at index 2 is element 502 even if index
    // 1 is null.
    for (int i = 0; lib->pDrives && i < lib->iDrivesInLib; ++i)
        if (lib->pDrives[i] && lib->pDrives[i]->VID == drive) return lib->iFirstDriveEleAddr + i;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot find drive %d in Lib %d", int(drive), int(lib->VID));
    return -1;
}

// Only traces; the caller returns kHomeSlot itself.
void home_slot_refused(VIRTUAL_ID lib, int src, int dest) {
    TLEDebugMsg(
        __FILE__, __LINE__,
        "TLE_ERROR: Moving tape to home slot of another tape in a drive, Lib %d, Src Slot %d, Dest Slot %d",
        int(lib), src, dest);
}

// ---- Physical libraries -------------------------------------------------------------------------

bool phys_slot_valid(const _LCB *lib, int slot) {
    if (lib->pSlots && slot >= 0 && slot < lib->iNoSlots) return true;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Invalid Slot Number %d in PLib %d", slot, int(lib->VID));
    return false;
}

// True when a loaded drive of the library other than `except` came from the slot.
bool phys_home_of_loaded(_LCB *lib, int slot, const _DCB *except) {
    // Drives remember their home as an element address, so the slot number is converted before
    // comparing: with iFirstSlotEleAddr 1000, slot 5 is looked for as 1005. The scan stops at
    // TLE_PLIB_MAX_DRIVES even if the library reports more drives.
    int addr = lib->iFirstSlotEleAddr + slot, n = std::min(lib->iDrivesInLib, TLE_PLIB_MAX_DRIVES);
    pthread_mutex_lock(&lib->Update);
    bool found = false;
    for (int i = 0; lib->pDrives && i < n && !found; ++i) {
        const _DCB *d = lib->pDrives[i];
        found = d && d != except && d->iDriveStatus == 2 && d->iHomeSlotEleAddr == addr;
    }
    pthread_mutex_unlock(&lib->Update);
    return found;
}

// The drive stays locked from P_LockDrive to the single P_FreeDrive at the end, so a new early
// return in between would have to free it too.
uint32_t phys_slot_to_drive(_LCB *lib, VIRTUAL_ID drive, int slot) {
    if (!phys_slot_valid(lib, slot)) return TLE_ST_INVALID;
    _DCB *d = P_LockDrive(drive);
    if (!d) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Drive Already Locked/Invalid Drive VID %d", int(drive));
        return TLE_ST_INVALID;
    }
    char none[16] = {};  // no barcode: the slot's cartridge
    uint32_t st = P_LoadTape(lib->VID, drive, none, slot);
    if (st == 0) {
        pthread_mutex_lock(&lib->Update);
        // The cartridge's barcode goes along to the drive, because phys_drive_to_slot later takes
        // it from there to label the slot the tape is put into.
        TLECopyBarCode(d->sBarCode, lib->pSlots[slot].sBarCode);
        pthread_mutex_unlock(&lib->Update);
    } else if (st != 204) {
        // 204 skips this branch and reaches the caller untraced and unmapped. Any other failure is
        // traced with its real code before being replaced, so the trace is where the cause can be
        // found.
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MoveTape: Load PLib %d, Slot %d, Drive %d failed %d",
                    int(lib->VID), slot, int(drive), int(st));
        if (st != TLE_PHYS_NOT_AVAILABLE) st = kLoadFailed;
    }
    P_FreeDrive(d);
    return st;
}

uint32_t phys_drive_to_slot(_LCB *lib, VIRTUAL_ID drive, int slot) {
    if (!phys_slot_valid(lib, slot)) return TLE_ST_INVALID;
    // This first lookup takes no lock; it serves the ownership and home slot checks, so a refused
    // request never has to lock or free the drive.
    _DCB *d = P_LocateDrive(drive);
    if (!d) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MoveTape: Invalid Drive VID %d", int(drive));
        return TLE_ST_INVALID;
    }
    // The drive was found by VID alone. Without this check, the element address of a drive in
    // another library would be handed to this library's robot.
    if (d->hLib != lib) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MoveTape: Drive %d not in PLib %d", int(drive),
                    int(lib->VID));
        return TLE_ST_INVALID;
    }
    // The drive being emptied is left out of the search, so its tape may return to its own home
    // slot.
    if (phys_home_of_loaded(lib, slot, d)) {
        // The trace wants a slot number, so the home address is turned back into one: 1005 with a
        // first slot address of 1000 gives 5.
        home_slot_refused(lib->VID, d->iHomeSlotEleAddr - lib->iFirstSlotEleAddr, slot);
        return kHomeSlot;
    }
    d = P_LockDrive(drive);
    if (!d) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Drive %d BUSY, Cannot move tape from drive", int(drive));
        return 109;
    }
    // The drive must release the tape before the robot can take it. If the unload fails, no move
    // is tried and its status is returned as it is, not as kLoadFailed.
    uint32_t st = P_SCSIUnload(d);
    if (st == 0) {
        st = P_MoveMedium(lib, uint32_t(d->iDriveEleAddr), uint32_t(lib->iFirstSlotEleAddr + slot), 1);
        if (st == 0) {
            pthread_mutex_lock(&lib->Update);
            // The slot's barcode changes only after the robot reports success, so a failed move
            // leaves the table as it was.
            TLECopyBarCode(lib->pSlots[slot].sBarCode, d->sBarCode);
            pthread_mutex_unlock(&lib->Update);
        } else {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MoveTape: PLib %d, Drive %d to Slot %d failed %d",
                        int(lib->VID), int(drive), slot, int(st));
            if (st != TLE_PHYS_NOT_AVAILABLE) st = kLoadFailed;
        }
    } else {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MoveTape: Unload of Drive %d failed %d", int(drive),
                    int(st));
    }
    P_FreeDrive(d);
    return st;
}

uint32_t phys_slot_to_slot(_LCB *lib, int src, int dest) {
    if (!phys_slot_valid(lib, src) || !phys_slot_valid(lib, dest)) return TLE_ST_INVALID;
    // No drive is exempt here, since the tape comes from a slot: the home of any loaded drive is
    // refused as a destination.
    if (phys_home_of_loaded(lib, dest, nullptr)) {
        home_slot_refused(lib->VID, src, dest);
        return kHomeSlot;
    }
    // The source is locked first, then the destination, which must lock as an empty slot. If the
    // destination fails, the source lock is given back; if the source fails, nothing is held yet.
    for (int s : {src, dest}) {
        uint32_t locked = s == src ? P_LockSlot(lib->VID, s) : P_LockEmptySlot(lib->VID, s);
        if (locked == 0) continue;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MoveTape: PLib %d, Slot %d locked", int(lib->VID), s);
        if (s == dest) P_FreeSlot(lib->VID, src);
        return locked == TLE_PHYS_NOT_AVAILABLE ? locked : 110;
    }
    uint32_t st =
        P_MoveMedium(lib, uint32_t(lib->iFirstSlotEleAddr + src), uint32_t(lib->iFirstSlotEleAddr + dest), 1);
    if (st == 0) {
        pthread_mutex_lock(&lib->Update);
        // The two barcodes are swapped rather than copied, so the source slot ends up with what
        // the empty destination had and the moved tape's barcode is not listed twice.
        char keep[TLE_BARCODE_LEN];
        TLECopyBarCode(keep, lib->pSlots[dest].sBarCode);
        TLECopyBarCode(lib->pSlots[dest].sBarCode, lib->pSlots[src].sBarCode);
        TLECopyBarCode(lib->pSlots[src].sBarCode, keep);
        pthread_mutex_unlock(&lib->Update);
    }
    // Both locks are released whether or not the move worked, and the move's status is returned
    // unmapped, unlike in the drive moves.
    P_FreeSlot(lib->VID, src);
    P_FreeSlot(lib->VID, dest);
    return st;
}

// ---- Into the vault ---------------------------------------------------------------------------

// With the library's CmdActive held through g: a tape of the library into the vault, moved home
// from its drive first.
uint32_t library_tape_to_vault(TLECmdActiveLock &g, PVIRTUAL_LIBRARY lib, VIRTUAL_ID vid,
                               VIRTUAL_ID cmd_vid) {
    PVIRTUAL_TAPE tape = nullptr;
    int slot = -1;
    if (uint32_t st = TLEMoveTapeHome(g, lib, vid, TLE_ST_INVALID, &tape, &slot)) return st;
    // The vault entry is made before the slot is cleared, so a refusal here leaves the tape in its
    // slot.
    if (uint32_t st = AddTapeToVault(lib, tape)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SendToVault failed %d", int(st));
        return st;
    }
    // A failed slot write leaves the tape named by its slot as well as by the vault until the next
    // attach keeps it in the vault, and the command says it failed.
    uint32_t st = MarkSlotEmpty(lib, slot);
    if (st != 0) TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SendToVault: slot %d record not written %d", slot, int(st));
    // Set even when the slot write failed, because the tape is already in the vault by then.
    lib->bIEAccessed = 1;
    g.unlock();
    Log('I', 40062, "Vtape moved to vault", "$%d$%d", int(vid), int(cmd_vid));
    return st;
}

// The load state, the tape's VID and the repository are all checked before the unload, so those
// refusals leave the tape in the drive.
uint32_t drive_tape_to_vault(PVIRTUAL_TAPE_DRIVE d, VIRTUAL_ID vid) {
    PVIRTUAL_TAPE tape = d->pVirtualTape;
    if (TLEDriveStatus(d) == 1 || !tape) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Drive %d is not loaded", int(d->VID));
        return 125;
    }
    // The command names the tape: another tape in the drive stays where it is.
    if (tape->VID != vid) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MoveTapeToVault: Invalid TapeVID %d", int(vid));
        return TLE_ST_INVALID;
    }
    REP_CONTROL_BLOCK *rep = LocRepositoryFromVDevVID(d->VID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot locate Repository for drive %d", int(d->VID));
        return 108;
    }
    if (uint32_t st = TDEUnloadTape_Clnt(d, TLE_UNLOAD_EJECT)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MoveTapeToVault: Unload drive %d failed %d", int(d->VID),
                    int(st));
        return st;
    }
    if (uint32_t st = _AddTapeToVault(rep, tape)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddTapeToVault failed %d", int(st));
        // Unloaded, the record is held by nothing: back into the drive, or the tape is lost until the
        // next attach reads the drive's record.
        if (uint32_t ld = TDELoadTape_Clnt(d, tape)) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: MoveTapeToVault: Tape %d not loaded back into drive %d, Err %d", int(vid),
                        int(d->VID), int(ld));
            // Freed only when the reload failed; after a successful reload the drive uses the
            // record again.
            free(tape);
        }
        // The vault's error is the answer, whatever became of the reload, which is only traced.
        return st;
    }
    // After the unload this function is the record's only holder, so it frees it once the vault
    // has its entry.
    free(tape);
    // A failure to write the drive's record becomes the command's status, but the event is still
    // logged because the tape did move.
    uint32_t st = TDEWriteDriveRecord_Clnt(d);
    Log('I', 40062, "Vtape moved to vault", "$%d$%d", int(vid), int(d->VID));
    return st;
}

// Codes 27 (load) and 28: between a slot and a drive of the record's library.
uint32_t slot_drive_move(const S_MOVE_TAPEFROMSLOTTODRIVE *p, bool load) {
    const VIRTUAL_ID libVID = p->LibVID, driveVID = p->DriveVID;
    const int slot = p->iSlotNo;
    // The VID is tried as a virtual library first; the physical path runs only when there is none.
    if (PVIRTUAL_LIBRARY lib = V_LocateLib(libVID)) {
        TLECmdActiveLock g(lib);
        // A bad slot and an unknown drive both end as -1, and the drive is not searched for when
        // the slot is already refused.
        int drive = slot_valid(lib, slot) ? drive_element(lib, driveVID) : -1;
        if (drive < 0) return TLE_ST_INVALID;
        uint32_t s = uint32_t(lib->iFirstSlotEleAddr + slot), d = uint32_t(drive);
        g.unlock();
        // Loading and unloading use the same two element addresses with source and destination
        // exchanged.
        return load ? V_MoveMedium(lib, s, d) : V_MoveMedium(lib, d, s);
    }
    _LCB *plib = P_LocateLib(libVID);
    if (!plib) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MoveTape: Neither virtual nor physical library");
        return TLE_ST_INVALID;
    }
    return load ? phys_slot_to_drive(plib, driveVID, slot) : phys_drive_to_slot(plib, driveVID, slot);
}

}  // namespace

uint32_t M_MoveTapeFromSlotToDrive(S_MOVE_TAPEFROMSLOTTODRIVE *p) {
    return slot_drive_move(p, true);
}

// Shares the load's code, so this record must stay usable as an S_MOVE_TAPEFROMSLOTTODRIVE; giving
// it a layout of its own would need a separate reader.
uint32_t M_MoveTapeFromDrivetoSlot(S_MOVE_TAPEFROMDRIVETOSLOT *p) {
    return slot_drive_move(p, false);
}

uint32_t M_MoveTapeFromSlotToSlot(S_MOVE_TAPEFROMSLOTTOSLOT *p) {
    const VIRTUAL_ID libVID = p->LibVID;
    const int src = p->iSrcSlot, dest = p->iDestSlot;
    if (PVIRTUAL_LIBRARY lib = V_LocateLib(libVID)) {
        TLECmdActiveLock g(lib);
        if (!slot_valid(lib, src) || !slot_valid(lib, dest)) return TLE_ST_INVALID;
        // A full slot, or the slot a loaded tape goes back to.
        if (V_CheckIfSlotEmpty(lib, uint32_t(dest)) != 0) {
            home_slot_refused(libVID, src, dest);
            return kHomeSlot;
        }
        uint32_t from = uint32_t(lib->iFirstSlotEleAddr + src), to = uint32_t(lib->iFirstSlotEleAddr + dest);
        g.unlock();
        return V_MoveMedium(lib, from, to);
    }
    _LCB *plib = P_LocateLib(libVID);
    if (!plib) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Invalid LibVID %d", int(libVID));
        return TLE_ST_INVALID;
    }
    return phys_slot_to_slot(plib, src, dest);
}

uint32_t M_MoveTapeToVirtualVault(S_MOVE_TAPETOVIRTUALVAULT *p) {
    const VIRTUAL_ID vid = p->VID, tape = p->VTapeVID;
    PVIRTUAL_LIBRARY lib = V_LocateLib(vid);
    // A drive is looked for only when the VID is not a library, so at most one of the two pointers
    // is set.
    PVIRTUAL_TAPE_DRIVE drive = lib ? nullptr : V_LocateDrive(vid);
    // A drive without a library serial number is handled as stand-alone; one that has a serial
    // goes on to the search by tape.
    if (drive && drive->sLibrarySerialNo[0] == '\0') return drive_tape_to_vault(drive, tape);
    if (!lib && !drive) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MoveTapeToVault: Invalid VID %d", int(vid));
        return TLE_ST_INVALID;
    }
    PVIRTUAL_LIBRARY holder = TLELockLibOfTape(tape, nullptr);
    if (!holder) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: MoveTapeToVault: Invalid TapeVID %d", int(tape));
        return TLE_ST_INVALID;
    }
    // The holder comes back with its CmdActive already taken; adopt_lock makes the guard
    // responsible for releasing it without locking again.
    TLECmdActiveLock g(holder, std::adopt_lock);
    // A library drive names no library: the tape's own is used.
    if (lib && holder != lib) {
        g.unlock();
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Specified tape is not in specified lib..");
        return TLE_ST_INVALID;
    }
    return library_tape_to_vault(g, holder, tape, vid);
}
