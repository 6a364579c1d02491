// Loading and unloading a physical drive from its library's slots, and the import/export elements.
#include <cstdlib>
#include <cstring>
#include <string>

#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_phys_init.h"
#include "tle_phys_lists.h"
#include "tle_phys_scsi.h"
#include "tle_runtime.h"

namespace {

// 100 polls 3000 ms apart give a load 300 seconds of waiting, besides the time the commands take;
// the cleaning wait in P_LoadTape counts its own 100.
constexpr int kLoadPolls = 100, kPollMs = 3000;
constexpr uint32_t kKeyNotReady = 2, kCleaningInstalled = 0x3003, kNoMedium = 0x3A00;
constexpr uint32_t kCleaningLoaded = 204;
constexpr uint32_t kNullOutput = 104;
constexpr uint32_t kIEReplyLen = 128;
// An 8-byte header and an 8-byte page header come first, so the element descriptor starts at 16:
// its flags (byte 2) are at 18, its volume tag (byte 12) at 28.
constexpr size_t kIEFullByte = 18, kIEBarcodeAt = 28, kBarcodeLen = 12;
constexpr uint32_t kHomeSlot = 0xFFFFFFFF;

// Both helpers read what the drive's last command left in its record, so call them before sending
// it another.
uint32_t drive_key(const _DCB *d) { return d->SenseInfo[2] & 0x0F; }
uint32_t drive_ascq(const _DCB *d) { return uint32_t(d->SenseInfo[12]) << 8 | d->SenseInfo[13]; }

// At most 16 bytes of a caller's barcode, cut to the 12 characters a barcode has.
std::string barcode_text(const char *s) { return s ? std::string(s, strnlen(s, kBarcodeLen)) : std::string(); }

}  // namespace

// Moves the cartridge into the drive and polls until it is ready; a load that fails after the move
// tries to put it back in the same slot. A non-empty barcode overrides iSlotNo, and one that is
// not found fails the call.
uint32_t P_LoadTape(uint32_t LibVID, uint32_t DriveVID, const char *sBarCode, int iSlotNo) {
    const std::string bc = barcode_text(sBarCode);
    tle_phys_cmd_note("P_LoadTape " + std::to_string(LibVID) + " " + std::to_string(DriveVID) + " [" + bc + "] " +
                      std::to_string(iSlotNo));
    uint32_t scripted = 0;
    if (tle_phys_placeholder_scripted("P_LoadTape", &scripted)) return scripted;
    _LCB *lib = P_LocateLib(LibVID);
    _DCB *drv = P_LocateDrive(DriveVID);
    if (!lib || !drv) return TLE_PHYS_BAD_ARG;
    int slot = iSlotNo;
    if (!bc.empty() && P_GetTapeSlotNo(lib, bc.c_str(), &slot) != 0) return TLE_PHYS_BAD_ARG;
    if (!lib->pSlots || slot < 0 || slot >= lib->iNoSlots) return TLE_PHYS_BAD_ARG;
    const uint32_t slot_ele = uint32_t(lib->iFirstSlotEleAddr + slot);
    const uint32_t drive_ele = uint32_t(drv->iDriveEleAddr);
    if (uint32_t st = P_MoveMedium(lib, slot_ele, drive_ele, 1)) {
        TLEDebugMsg(__FILE__, __LINE__, "Load: movemedium failed %d", int(st));
        return st;
    }
    // Set only once the move has succeeded: tle_phys_unload_tape returns the cartridge to this
    // address when given kHomeSlot.
    drv->iHomeSlotEleAddr = int32_t(slot_ele);
    std::string named = bc.empty() ? std::string(lib->pSlots[slot].sBarCode, strnlen(lib->pSlots[slot].sBarCode, kBarcodeLen)) : bc;
    if (named.empty()) named = "NO-BARCODE";
    uint32_t st = 0;
    for (int i = 0; i < kLoadPolls; ++i) {
        TLE_Sleep(kPollMs);
        st = P_TestUnitReady(drv);
        if (st == 0) return 0;
        if (drive_key(drv) == kKeyNotReady && drive_ascq(drv) == kCleaningInstalled) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Cleaning Tape Installed in Drive %d", int(DriveVID));
            for (int j = 0; j < kLoadPolls; ++j) {
                TLE_Sleep(kPollMs);
                st = P_TestUnitReady(drv);
                if (st == 0) break;  // ready after a cleaning cartridge: a failed load
                // The cartridge is moved back only when the drive reports no medium, and without
                // an unload command first.
                if (drive_key(drv) == kKeyNotReady && drive_ascq(drv) == kNoMedium) {
                    P_MoveMedium(lib, drive_ele, slot_ele, 1);
                    Log('E', 40090, "Attempted to load cleaning tape", "$%d$%d$%s", int(LibVID), int(DriveVID),
                        named.c_str());
                    return kCleaningLoaded;
                }
            }
            break;
        }
    }
    TLEDebugMsg(__FILE__, __LINE__, "P_LoadTape: Failed to Load Tape..");
    Log('E', 40018, "Physical Load failed", "$%d$%d$%s", int(LibVID), int(DriveVID), named.c_str());
    // The unload has to come before the move, as the drive must release the cartridge first.
    // Neither result is looked at, so the caller gets the load's own status.
    P_SCSIUnload(drv);
    P_MoveMedium(lib, drive_ele, slot_ele, 1);
    // st is 0 here when the drive turned ready after reporting a cleaning cartridge; that must not
    // read as success.
    return st ? st : TLE_PHYS_NO_ASCQ;
}

uint32_t tle_phys_unload_tape(uint32_t LibVID, uint32_t DriveVID, uint32_t uiSlotNo) {
    _LCB *lib = P_LocateLib(LibVID);
    _DCB *drv = P_LocateDrive(DriveVID);
    if (!lib || !drv) return TLE_PHYS_BAD_ARG;
    // A negative slot count is taken as 0, so the unsigned comparison cannot turn it into a huge
    // limit.
    if (uiSlotNo != kHomeSlot && uiSlotNo >= uint32_t(lib->iNoSlots > 0 ? lib->iNoSlots : 0)) return TLE_PHYS_BAD_ARG;
    if (uint32_t st = P_SCSIUnload(drv)) return st;
    // A slot number is an index and needs the first element address added: with the first slot at
    // 4096, slot 5 is element 4101. The home slot is already stored as an address.
    uint32_t dst = uiSlotNo == kHomeSlot ? uint32_t(drv->iHomeSlotEleAddr) : uint32_t(lib->iFirstSlotEleAddr) + uiSlotNo;
    return P_MoveMedium(lib, uint32_t(drv->iDriveEleAddr), dst, 1);
}

// uiIEEle is an element address and is passed on unchanged, while iSlotNo is an index from 0, or
// -1 to search by barcode.
uint32_t P_MoveTapeToIESlot(uint32_t LibVID, uint32_t uiIEEle, const char *sBarCode, int iSlotNo) {
    _LCB *lib = P_LocateLib(LibVID);
    if (!lib) return TLE_PHYS_BAD_ARG;
    int slot = iSlotNo;
    if (slot == -1) {
        const std::string bc = barcode_text(sBarCode);
        if (bc.empty() || P_CheckIfTapeExist(LibVID, bc.c_str(), &slot) != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "MoveToIESlot: Tape [%s] doesn't exist in library %d", bc.c_str(),
                        int(LibVID));
            return TLE_PHYS_BAD_ARG;
        }
    }
    if (slot < 0 || slot >= lib->iNoSlots) return TLE_PHYS_BAD_ARG;
    return P_MoveMedium(lib, uint32_t(lib->iFirstSlotEleAddr + slot), uiIEEle, 1);
}

// When the read fails, its status is returned and neither output is written.
uint32_t P_GetIESlotStatus(_LCB *hLib, uint32_t uiIEEle, int *pbFull, char *sBarCode) {
    if (!hLib || !pbFull || !sBarCode) return kNullOutput;
    uint8_t b[kIEReplyLen] = {};
    uint32_t got = 0;
    if (uint32_t st = P_ReadEleStatus(hLib, TLE_ELE_IE, uint16_t(uiIEEle), 1, b, sizeof b, &got)) return st;
    *pbFull = got > kIEFullByte && (b[kIEFullByte] & 0x01) ? 1 : 0;
    // Only bytes that arrived count as barcode: a reply of 34 bytes leaves 6, one of 28 or fewer
    // leaves none.
    size_t n = got > kIEBarcodeAt ? got - kIEBarcodeAt : 0;
    tle_phys_barcode_of(b + kIEBarcodeAt, n < kBarcodeLen ? n : kBarcodeLen, sBarCode);
    return 0;
}

// 0 means free and -1 full; any other value is the status of a failed read, so test for 0 and not
// for "not -1".
int P_CheckIfIESlotFree(_LCB *hLib, uint32_t uiIEEle) {
    int full = 0;
    char bc[kBarcodeLen + 1];
    if (uint32_t st = P_GetIESlotStatus(hLib, uiIEEle, &full, bc)) return int(st);
    return full ? -1 : 0;
}

// ---- Drive allocation ---------------------------------------------------------------------------

namespace {
constexpr int kMediumTries = 4, kMediumWaitMs = 1000;
constexpr uint32_t kNotReadyCause = 0x0400;
}  // namespace

// Answers 0 for an empty drive, -1 for a ready one or an unknown VID, else the last poll's status.
// The library's update lock is held throughout, waits included.
int P_MakeSureDriveWithoutTapeLoaded(uint32_t DriveVID) {
    _DCB *drv = P_HoldDrive(DriveVID);
    if (!drv) return -1;
    _LCB *lib = drv->hLib;
    P_LockLibUpdate(lib);
    int rc = 0;
    for (int i = 0; i < kMediumTries; ++i) {
        uint32_t st = P_TestUnitReady(drv);
        if (st == 0) {
            rc = -1;
            break;
        }
        if (drive_key(drv) == kKeyNotReady && (drive_ascq(drv) == kNoMedium || drive_ascq(drv) == kNotReadyCause)) {
            TLEDebugMsg(__FILE__, __LINE__, "No medium present in drive %d", int(DriveVID));
            rc = 0;
            break;
        }
        rc = int(st);
        // No wait follows the last try, so four tries sleep three times.
        if (i + 1 < kMediumTries) TLE_Sleep(kMediumWaitMs);
    }
    P_UnlockLibUpdate(lib);
    P_ReleaseDrive(drv);
    return rc;
}

// Tries each drive at most once, starting at the library's shared cursor, and returns the first
// empty one that P_LockDrive grants, or null. It is not unlocked here.
_DCB *P_GetFreeDrive(uint32_t LibVID) {
    _LCB *lib = P_HoldLib(LibVID);
    if (!lib) return nullptr;
    _DCB *got = nullptr;
    for (int attempt = 0; !got && attempt < lib->iDrivesInLib; ++attempt) {
        P_LockLibUpdate(lib);
        if (lib->iCurDriveAllocated < 0 || lib->iCurDriveAllocated >= lib->iDrivesInLib) lib->iCurDriveAllocated = 0;
        const int cur = lib->iCurDriveAllocated;
        _DCB *cand = lib->pDrives ? lib->pDrives[cur] : nullptr;
        const bool loaded = cand && cand->iDriveStatus == TLE_PDRIVE_LOADED;
        // The update lock is dropped before the probe, which takes the update lock of the drive's
        // library itself.
        P_UnlockLibUpdate(lib);
        if (!cand) {
            TLEDebugMsg(__FILE__, __LINE__, "!!! Critical Error..pDrive at %d invalid", cur);
        } else if (!loaded && P_MakeSureDriveWithoutTapeLoaded(cand->VID) == 0) {
            got = P_LockDrive(cand->VID);
            if (!got) TLEDebugMsg(__FILE__, __LINE__, "Couldn't lock drive %d", int(cand->VID));
        }
        P_LockLibUpdate(lib);
        // The cursor moves on after a success too, so the next call starts at the following drive:
        // with 4 drives, 3 wraps to 0. The drive count is tested again because the lock was
        // released in between.
        if (lib->iDrivesInLib > 0) lib->iCurDriveAllocated = (cur + 1) % lib->iDrivesInLib;
        P_UnlockLibUpdate(lib);
    }
    P_ReleaseLib(lib);
    return got;
}
