// Reservations of a physical library's slots, tapes and drives. A SCSI library is asked first, through
// the status of its data transfer elements, whether another host is using the cartridge or the drive.
#include <cstring>
#include <string>

#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_phys_init.h"
#include "tle_phys_lists.h"
#include "tle_phys_scsi.h"

namespace {

constexpr int kLibTypeK400 = 4, kLibTypeACSLS = 5;
constexpr uint32_t kRefused = 0xFFFFFFFF;  // -1: the reservation is not possible

bool asks_the_changer(const _LCB *l) { return l->iLibType != kLibTypeK400 && l->iLibType != kLibTypeACSLS; }

// Under the update lock: reads the drive elements for a reservation of what ("Slot", "Tape", "Drive");
// false (traced) when they cannot be read.
bool read_drives(_LCB *l, const char *what, TlePhysDriveElements &drives) {
    uint32_t st = drives.read(l);
    if (st == TLE_PHYS_NO_MEMORY) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Lock %s Failed: No enough memory. Need %d bytes", what,
                    int(drives.need()));
        return false;
    }
    if (st != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: PhysLIB %d, Read Element status for drive ele failed %d",
                    int(l->VID), int(st));
        return false;
    }
    return true;
}

// True when a drive of the changer holds the cartridge of that slot index (another host's, since a
// cartridge this server moved out leaves its slot empty).
bool slot_held_elsewhere(const _LCB *l, const TlePhysEleReply &r, int slot) {
    for (int i = 0; i < r.count(); ++i) {
        const uint8_t *d = r.desc(i);
        if (!tle_phys_desc_full(d)) continue;
        const int src = tle_phys_desc_source(l, d);
        if (src >= 0 && src - l->iFirstSlotEleAddr == slot) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape in Slot %d is locked by other party", slot);
            return true;
        }
    }
    return false;
}

// The slot check of P_LockSlot and P_LockTape under the update lock.
bool slot_free_of_others(_LCB *l, const char *what, int slot) {
    if (!asks_the_changer(l)) return true;
    TlePhysDriveElements drives;
    if (!read_drives(l, what, drives)) return false;
    return !slot_held_elsewhere(l, drives.reply(), slot);
}

bool holds_cartridge(const _PHYSSLOT &s) {
    return s.iSlotStatus == TLE_PSLOT_FULL || s.iSlotStatus == TLE_PSLOT_HOME_AWAY;
}

// A barcode given by a caller matches a slot's when, capped at 12 characters, it begins the slot's.
bool barcode_matches(const _PHYSSLOT &s, const char *bc) {
    size_t n = strnlen(bc, TLE_PHYS_BARCODE_MATCH);
    return n > 0 && strncmp(s.sBarCode, bc, n) == 0;
}

// Under the update lock: false when the changer shows the drive loaded from a slot this server sees
// as not empty (another host's cartridge).
bool drive_free_of_others(_LCB *l, const _DCB *d) {
    TlePhysDriveElements drives;
    if (!read_drives(l, "Drive", drives)) return false;
    const TlePhysEleReply r = drives.reply();
    const uint8_t *desc = r.desc(d->iDriveEleAddr - r.first());
    if (tle_phys_desc_full(desc)) {
        int src = tle_phys_desc_source(l, desc);
        if (src >= 0 && l->pSlots[src - l->iFirstSlotEleAddr].iSlotStatus != TLE_PSLOT_EMPTY) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Drive %d is in use or locked by other party", int(d->VID));
            return false;
        }
    }
    TLEDebugMsg(__FILE__, __LINE__, "Drive %d is available to lock", int(d->VID));
    return true;
}

}  // namespace

uint32_t P_LockSlot(uint32_t LibVID, int iSlotNo) {
    tle_phys_cmd_note("P_LockSlot " + std::to_string(LibVID) + " " + std::to_string(iSlotNo));
    uint32_t scripted = 0;
    const bool script = tle_phys_placeholder_scripted("P_LockSlot", &scripted);
    if (script && scripted) return scripted;
    _LCB *lib = P_HoldLib(LibVID);
    if (!lib) return TLE_PHYS_BAD_ARG;
    uint32_t rc = TLE_PHYS_BAD_ARG;
    P_LockLibUpdate(lib);
    if (lib->pSlots && iSlotNo >= 0 && iSlotNo < lib->iNoSlots) {
        _PHYSSLOT &s = lib->pSlots[iSlotNo];
        if (script) {
            // A test's stand-in for a library without a device: the flag alone.
            s.bLocked = 1;
            rc = 0;
        } else if (!slot_free_of_others(lib, "Slot", iSlotNo)) {
            rc = kRefused;
        } else if (!holds_cartridge(s)) {
            TLEDebugMsg(__FILE__, __LINE__, "Attempting to lock empty slot %d in Lib %d !!!", iSlotNo, int(LibVID));
            rc = kRefused;
        } else if (s.bLocked) {
            rc = kRefused;
        } else {
            s.bLocked = 1;
            rc = 0;
        }
    }
    P_UnlockLibUpdate(lib);
    P_ReleaseLib(lib);
    return rc;
}

// P_LockSlot wants a cartridge in the slot, so a move into an empty slot reserves its destination here.
uint32_t P_LockEmptySlot(uint32_t LibVID, int iSlotNo) {
    tle_phys_cmd_note("P_LockEmptySlot " + std::to_string(LibVID) + " " + std::to_string(iSlotNo));
    uint32_t scripted = 0;
    const bool script = tle_phys_placeholder_scripted("P_LockEmptySlot", &scripted);
    if (script && scripted) return scripted;
    _LCB *lib = P_HoldLib(LibVID);
    if (!lib) return TLE_PHYS_BAD_ARG;
    uint32_t rc = TLE_PHYS_BAD_ARG;
    P_LockLibUpdate(lib);
    if (lib->pSlots && iSlotNo >= 0 && iSlotNo < lib->iNoSlots) {
        _PHYSSLOT &s = lib->pSlots[iSlotNo];
        if (script) {
            s.bLocked = 1;
            rc = 0;
        } else if (s.iSlotStatus != TLE_PSLOT_EMPTY || s.bLocked || !slot_free_of_others(lib, "Slot", iSlotNo)) {
            rc = kRefused;
        } else {
            s.bLocked = 1;
            rc = 0;
        }
    }
    P_UnlockLibUpdate(lib);
    P_ReleaseLib(lib);
    return rc;
}

uint32_t P_LockTape(uint32_t LibVID, const char *sBarCode) {
    _LCB *lib = P_HoldLib(LibVID);
    if (!lib) return TLE_PHYS_BAD_ARG;
    uint32_t rc = kRefused;
    P_LockLibUpdate(lib);
    int slot = -1;
    for (int i = 0; sBarCode && lib->pSlots && i < lib->iNoSlots && slot < 0; ++i)
        if (holds_cartridge(lib->pSlots[i]) && barcode_matches(lib->pSlots[i], sBarCode)) slot = i;
    // Only the first slot with the barcode is tried.
    if (slot >= 0 && slot_free_of_others(lib, "Tape", slot) && !lib->pSlots[slot].bLocked) {
        lib->pSlots[slot].bLocked = 1;
        rc = 0;
    }
    P_UnlockLibUpdate(lib);
    P_ReleaseLib(lib);
    return rc;
}

_DCB *P_LockDrive(uint32_t DriveVID) {
    tle_phys_cmd_note("P_LockDrive " + std::to_string(DriveVID));
    uint32_t scripted = 0;
    if (tle_phys_placeholder_scripted("P_LockDrive", &scripted)) {
        // A test's stand-in for a drive without a device: the reservation alone.
        return scripted ? nullptr : P_LockDrive_4UnAssign(DriveVID);
    }
    _DCB *d = P_HoldDrive(DriveVID);
    if (!d) return nullptr;
    _LCB *lib = d->hLib;  // listed while its drive is
    bool got = false;
    // The drive's sense is written under the update lock, as P_MakeSureDriveWithoutTapeLoaded does.
    P_LockLibUpdate(lib);
    P_TestUnitReady(d);
    if (!lib || !asks_the_changer(lib) || drive_free_of_others(lib, d)) got = P_ReserveDriveCounted(d);
    P_UnlockLibUpdate(lib);
    P_ReleaseDrive(d);
    return got ? d : nullptr;
}
