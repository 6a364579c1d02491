// Codes 36 to 40: the vault's list, additions and deletions, and tapes out of the vault into a
// library slot or a stand-alone drive.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "tle_barcode.h"
#include "tle_devlist.h"
#include "tle_drive_client.h"
#include "tle_lib.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_mgmt_moves.h"
#include "tle_mgmt_tapes.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_repstore.h"
#include "tle_status.h"
#include "tle_upcalls.h"
#include "tle_vtape.h"

namespace {

// What V_GetEmptySlotInLib answers for a full library; compared while still unsigned, before the
// number is narrowed to an int slot.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// A tape of the library or of a later library of its repository with the barcode's first 12
// characters; each tape list read under its library's CmdActive.
bool barcode_in_libraries(PVIRTUAL_LIBRARY lib, const char *bc) {
    for (PVIRTUAL_LIBRARY l = lib; l; l = ListNext(l)) {
        // Held for one pass of the loop only, so the locks of two libraries are not held here
        // together. The importer calls this before it takes its own library's CmdActive, which is
        // among those taken here.
        TLECmdActiveLock g(l);
        for (PVIRTUAL_TAPE t = l->pTapes; t; t = ListNext(t))
            if (strncmp(t->sBarCode, bc, TLE_BARCODE_LEN - 1) == 0) return true;
    }
    return false;
}

// A new record for a vault tape: its header read from its device, or built from the entry; handle -1
// and its lock ready.
uint32_t record_of_entry(const VAULT_ENTRY &e, int client, bool from_device, PVIRTUAL_TAPE *out) {
    PVIRTUAL_TAPE t = nullptr;
    if (uint32_t st = AllocVirtualTapeStruct(&t)) return st;
    // The fill call gets a scratch copy to work on, as the caller's entry is const.
    VAULT_ENTRY copy = e;
    uint32_t st =
        from_device ? V_ReadTapeInfo(e.VID, client, t, nullptr) : V_FillTapeInfoFromVaultEntry(&copy, t);
    if (st) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: VImportTape: Reading tape %d failed %d", int(e.VID),
                    int(st));
        // On failure *out is left as it was and the record is released here, so the caller has
        // nothing to free.
        free(t);
        return st;
    }
    // Set after the header or entry has been read into the record, so these two fields do not
    // depend on what that step left in them.
    t->handle = -1;
    pthread_mutex_init(&t->attach_lock, nullptr);
    *out = t;
    return 0;
}

// True makes both importers answer 110. They ask before a record is allocated or a slot or drive
// is touched, so there is nothing to undo.
bool job_on_tape(VIRTUAL_ID vid) {
    if (!CheckIfAnyJobsRunningOnVTape(vid)) return false;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: VImportTape: Import/Export job on tape %d in progress",
                int(vid));
    return true;
}

}  // namespace

uint32_t M_GetTapeListInVault(S_GET_TAPELIST_IN_VAULT *p) {
    // Cleared first, so that every early return, with or without an error, leaves the caller an
    // empty list rather than stale values.
    p->pTapeList = nullptr;
    p->iReturned = 0;
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(p->RepID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetTapeListInVault: Cannot locate repository %d",
                    int(p->RepID));
        return 108;
    }
    // The library threads add entries (a host's move to an IE slot): the walk holds the vault lock.
    LockVault();
    // Compared as signed 64-bit values: room for 10 with 3 tapes gives 3, while a zero or negative
    // iAllocated, or a repository without a vault, ends below with status 0 and no array.
    int64_t n = rep->pVault ? std::min<int64_t>(p->iAllocated, rep->pVault->ulTapesInVault) : 0;
    if (n <= 0) {
        UnlockVault();
        return 0;
    }
    auto *list = static_cast<VTAPE_INFO *>(calloc(size_t(n), sizeof(VTAPE_INFO)));
    if (!list) {
        UnlockVault();
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetTapeListInVault malloc %d failed", int(n));
        return TLE_ST_NO_MEMORY;
    }
    int k = 0;
    // Bounded by the array as well as by the list, because the count and the loaded entries can
    // differ; iReturned is therefore k, not n.
    for (VAULT_ENTRY *e = rep->pVault->pTapeList; e && k < n; e = ListNext(e))
        TLEFillVTapeInfoFromVaultEntry(&list[k++], e, false);
    UnlockVault();
    if (k == 0) {
        free(list);  // a count without loaded entries (a version-2 vault)
        return 0;
    }
    // The array now belongs to the caller.
    p->pTapeList = list;
    p->iReturned = k;
    return 0;
}

uint32_t M_AddTapeToVault(S_ADD_TAPETO_VAULT *p) {
    const VIRTUAL_ID repID = p->RepID, vid = p->TapeVID;
    TAPE_PROPERTY prop;  // the record's 64-bit fields are only 4-aligned
    memcpy(&prop, &p->TapeProp, sizeof prop);
    char bc[TLE_BARCODE_LEN];
    TLECopyBarCode(bc, prop.sBarCode);
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(repID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddTapeToVault: Cannot locate repository %d", int(repID));
        return TLE_ST_INVALID;
    }
    if (CheckIfAnyJobsRunningOnVTape(vid)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: AddTapeToVault: Tape %d, Ignored since the tape is in import job queue",
                    int(vid));
        // Answered as success although nothing is added.
        return 0;
    }
    PVIRTUAL_TAPE tape = nullptr;
    if (uint32_t st = AllocVirtualTapeStruct(&tape)) return st;
    uint32_t st = 0;
    // A non-zero allocated size marks a tape that already has a header on its device; with zero, a
    // new tape is prepared from the property and the barcode.
    if (prop.ullAllocatedSizeB != 0) {
        // An existing tape: its header as stored, taking the command's VID and write protection.
        st = V_ReadTapeInfoAndResetReplicationStatus(vid, rep->iClientID, tape);
        // The header is written back only when it differs: a stored VID of 12 under a command for
        // 15 is rewritten, a matching one with the same write protection is left alone.
        if (st == 0 && (tape->VID != vid || tape->bWriteProtected != prop.bWriteProtected)) {
            tape->VID = vid;
            tape->bWriteProtected = prop.bWriteProtected;
            st = V_WriteTapeInfo(vid, rep->iClientID, tape);
        }
    } else {
        st = V_PrepNewTape(rep->iClientID, vid, bc, tape, &prop);
    }
    if (st == 0) st = _AddTapeToVault(rep, tape);
    if (st)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AddTapeToVault: Tape %d not added, Err %d", int(vid),
                    int(st));
    // Freed on success too: the record only carries the tape's data to _AddTapeToVault, which must
    // not keep a pointer to it.
    free(tape);
    return st;
}

uint32_t M_DeleteTapeFromVirtualVault(S_DEL_TAPEFROM_VIRTUAL_VAULT *p) {
    return DelTapeFromVault(p->TapeVID);
}

uint32_t M_VImportTapeToLib(S_VIMPORT_TAPETO_LIB *p) {
    const VIRTUAL_ID libVID = p->VLibVID, vid = p->TapeVID;
    // A copy, not a pointer into the vault's list: its fields are still needed after the entry has
    // been deleted.
    VAULT_ENTRY ve;
    REP_CONTROL_BLOCK *vrep = nullptr;
    if (CopyVaultEntry(vid, &vrep, &ve) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: VImportTape: Tape %d not in vault", int(vid));
        return TLE_ST_INVALID;
    }
    PVIRTUAL_LIBRARY lib = V_LocateLib(libVID);
    if (!lib) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: VImportTape: Cannot locate lib %d", int(libVID));
        return TLE_ST_INVALID;
    }
    if (lib->ucMediaType != ve.ucMediaType) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: VImportTape: Incompatible media VaultTape -%d  LibType -%d",
                    int(ve.ucMediaType), int(lib->ucMediaType));
        return TLE_ST_MEDIA_INCOMPATIBLE;
    }
    if (barcode_in_libraries(lib, ve.sBarCode)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: VImportTape: Tape [%.12s] already exists", ve.sBarCode);
        return 148;
    }
    // From here to the explicit unlock the choice of slot, its filling and a possible undo are one
    // critical section; no other holder of CmdActive can take the slot in between.
    TLECmdActiveLock g(lib);
    int slot = p->iSlotNo;
    // Must come before any use of the slot as an index: a library of 20 slots accepts 0 to 19.
    if (slot < 0 || slot >= lib->iNoSlots) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Invalid Slot Number %d", slot);
        return TLE_ST_INVALID;
    }
    // A taken slot is not an error: a request for slot 4 when it is full and 9 is the empty one
    // found goes to 9, and the caller reads 9 back from iSlotNo.
    if (V_CheckIfSlotEmpty(lib, uint32_t(slot)) != 0) {
        uint32_t empty = V_GetEmptySlotInLib(lib);
        if (empty == kNone) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot find free slot in lib %d", int(libVID));
            return 119;
        }
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: VImportTape: Slot %d is not empty, moving tape to empty slot %d", slot,
                    int(empty));
        slot = int(empty);
        p->iSlotNo = slot;
    }
    if (job_on_tape(vid)) return 110;
    PVIRTUAL_TAPE tape = nullptr;
    // A tape with no allocated size is described from its vault entry alone; its device is not
    // read for a header.
    if (uint32_t st = record_of_entry(ve, vrep->iClientID, ve.ullAllocatedSizeB != 0, &tape)) return st;
    if (tape->ParentLibVID != libVID) {
        TLEDebugMsg(__FILE__, __LINE__, "Moving Tape %d [%s] from Lib %ld to Lib %ld", int(vid),
                    tape->sBarCode, long(tape->ParentLibVID), long(libVID));
        tape->ParentLibVID = libVID;
    }
    // The vault entry's shredding setting takes precedence over whatever the record was filled
    // with.
    tape->bTapeShredding = ve.bTapeShredding;
    // In the slot before it leaves the vault: a failure of either write is undone, and a crash between
    // them names the tape twice, which the next attach resolves in favour of the slot. The other
    // order loses the tape when the slot's write fails.
    SLOT &s = lib->pSlots[slot];
    // Slot, tape list and tape count change together, in either direction, so the undo restores
    // exactly what the insertion changed. Needs CmdActive held.
    auto put_in_slot = [&](bool in) {
        s.iSlotStatus = in ? 1 : 0;
        s.pVirtualTape = in ? tape : nullptr;
        s.VID = in ? vid : TLE_NO_VID;
        if (in) {
            ListAddToTail(reinterpret_cast<LIST **>(&lib->pTapes), &tape->List);
            lib->iNoTapes++;
        } else {
            ListRemove(reinterpret_cast<LIST **>(&lib->pTapes), &tape->List);
            lib->iNoTapes--;
        }
    };
    put_in_slot(true);
    uint32_t st2 = Rep_UpdateSlotInfo(lib, &s);
    // A failed slot write skips the vault deletion, so the entry is still there when the slot is
    // emptied again.
    uint32_t st = st2 ? st2 : DelTapeFromVault(vid);
    if (st != 0) {
        // Memory is put back first, since the slot's record is stored from it. A failure of that
        // second write is only logged; the caller gets the first error.
        put_in_slot(false);
        if (uint32_t u = Rep_UpdateSlotInfo(lib, &s))
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: VImportTape: slot %d of lib %d not emptied again (%d)", slot,
                        int(libVID), int(u));
        free(tape);
        return st;
    }
    // Otherwise the tape would stay listed for delayed deletion while it sits in the library.
    if (ve.uiDeleteDelayInDays) RemoveTapeFromDelayedDeleteList(vid);
    // The import stands even if this write fails; the failure is only reported in the status.
    st = Rep_UpdateLibInfo(lib);
    lib->bDoorOpened = 1;
    // Copied under the lock: once it is released another thread may move or delete the tape, so
    // the log and the upcall use local values only.
    char bc[TLE_BARCODE_LEN];
    TLECopyBarCode(bc, tape->sBarCode);
    g.unlock();
    Log('I', 40063, "VTape imported from vault", "$%d$%d$%d", int(vid), int(libVID), slot);
    TapeLocUpCall(vid, bc, 1, libVID, slot, TLE_NO_VID);
    return st ? st : st2;
}

uint32_t M_VImportTapeToDrive(S_VIMPORT_TAPETO_DRIVE *p) {
    const VIRTUAL_ID driveVID = p->VDriveVID, vid = p->TapeVID;
    VAULT_ENTRY ve;
    REP_CONTROL_BLOCK *vrep = nullptr;
    if (CopyVaultEntry(vid, &vrep, &ve) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Tape %d not in vault", int(vid));
        return TLE_ST_NOT_FOUND;
    }
    PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(driveVID);
    // A drive that carries a library's serial number belongs to that library and is refused here.
    if (!d || d->sLibrarySerialNo[0] != '\0') {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: VImportTape: Drive %d is not a standalone drive",
                    int(driveVID));
        return TLE_ST_INVALID;
    }
    if (CheckIfMediaCompatibleWithDrive(d->sVendorID, d->sProductID, ve.ucMediaType) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Incompatible Media %d", int(ve.ucMediaType));
        return TLE_ST_MEDIA_INCOMPATIBLE;
    }
    if (job_on_tape(vid)) return 110;
    PVIRTUAL_TAPE tape = nullptr;
    if (uint32_t st = record_of_entry(ve, -1, true, &tape)) return st;
    // Loaded before the vault entry goes, so a failed load leaves the tape where it was and the
    // record still ours to free.
    if (uint32_t st = TDELoadTape_Clnt(d, tape)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: VImportTape: Load Tape %d into drive %d failed %d",
                    int(vid), int(driveVID), int(st));
        free(tape);
        return st;
    }
    if (uint32_t st = DelTapeFromVault(vid)) {
        // Still in the vault: the drive gives it up again.
        if (uint32_t un = TDEUnloadTape_Clnt(d, TLE_UNLOAD_EJECT)) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: VImportTape: drive %d keeps tape %d, unload failed %d", int(driveVID),
                        int(vid), int(un));
            // The drive still holds the tape, so its record must not be freed on this path.
            return st;
        }
        free(tape);
        return st;
    }
    if (ve.uiDeleteDelayInDays) RemoveTapeFromDelayedDeleteList(vid);
    char bc[TLE_BARCODE_LEN];
    TLECopyBarCode(bc, tape->sBarCode);
    // Both records are written even if the first write fails, and the first failure is returned: a
    // stored drive record with no repository found gives 108. The tape stays loaded either way.
    uint32_t st = TDEWriteDriveRecord_Clnt(d);
    REP_CONTROL_BLOCK *rep = LocRepositoryFromVDevVID(driveVID);
    uint32_t st2 = rep ? WriteRepository(rep) : 108;
    Log('I', 40064, "Vtape imported to drive", "$%d$%d", int(vid), int(driveVID));
    TapeLocUpCall(vid, bc, 2, TLE_NO_VID, -1, driveVID);
    return st ? st : st2;
}
