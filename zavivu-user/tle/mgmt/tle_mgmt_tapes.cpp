// Describing and changing virtual tapes: lists and information, properties and archive policy,
// tapes made in stand-alone drives, replication state, used extents and the saved file.
#include "tle_mgmt_tapes.h"

#include <cstdlib>
#include <cstring>

#include "tle_barcode.h"
#include "tle_devlist.h"
#include "tle_drive_client.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_replist.h"
#include "tle_repstore.h"
#include "tle_status.h"
#include "tle_upcalls.h"
#include "tle_vault.h"
#include "tle_vtape.h"

namespace {

constexpr uint32_t kDuplicate = 148;
constexpr uint32_t kLoadedNoReplication = 152;
constexpr uint32_t kReplicating = 153;
constexpr uint32_t kNoBarcode = 157;
// Upper bound on the search for a free barcode in M_CreateVTapeInSADrive, so that a drive whose
// candidates are all in use ends in kNoBarcode and not in an endless loop.
constexpr uint32_t kBarcodeTries = 250000;
constexpr uint64_t kEarlyWarningGap = 16ull << 20;  // early warning sits 16 MiB below the top

bool all_zero(const uint8_t *p, size_t n) {
    // An empty range counts as all zero.
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Two barcodes a host reads as one volume tag: equal over 12 characters once trailing blanks are cut.
bool same_vol_tag(const char *a, const char *b) {
    // Only trailing blanks are cut: "ABC123  " and "ABC123" both come to length 6 and match, while
    // a leading blank makes a difference. A barcode made up of blanks matches an empty one. The
    // bounded strnlen copes with a field that lacks its terminator.
    auto len = [](const char *s) {
        size_t n = strnlen(s, TLE_BARCODE_LEN - 1);
        while (n && s[n - 1] == ' ') --n;
        return n;
    };
    const size_t n = len(a);
    return n == len(b) && memcmp(a, b, n) == 0;
}

bool holds(const VIRTUAL_TAPE_DRIVE *d, const VIRTUAL_TAPE *t) {
    // The pointer alone does not prove that the tape is loaded, so the drive's state has to agree.
    // A null drive answers false, which lets drive_holding pass empty places in the drive table.
    return d && d->pVirtualTape == t && TLEDriveHoldsTape(d);
}

// The library drive holding the tape, or null; under the library's CmdActive.
PVIRTUAL_TAPE_DRIVE drive_holding(PVIRTUAL_LIBRARY lib, const VIRTUAL_TAPE *t) {
    for (int i = 0; lib->pDrives && i < lib->iDrivesInLib; ++i)
        if (holds(lib->pDrives[i], t)) return lib->pDrives[i];
    return nullptr;
}

// The fields codes 16 and 26 copy from a library or drive tape.
void fill_from_tape(VTAPE_INFO &i, const VIRTUAL_TAPE &t, bool bTimes) {
    // Location, slot and drive are left to the caller, which knows where it found the tape. Fields
    // not set here, such as the stub and shredding ones, keep the caller's value, so callers start
    // from a zeroed VTAPE_INFO.
    i.VID = t.VID;
    TLECopyBarCode(i.sBarCode, t.sBarCode);
    i.ullMaxCapacityB = t.ullMaxCapacityB;
    i.ullAllocatedSizeB = t.ullAllocatedSizeB;
    i.ulIncrementsMB = t.ulIncrementsMB;
    i.ucMediaType = t.ucMediaType;
    i.bTapeOnDemand = t.bTapeOnDemand;
    i.bFixedSizeBlock = t.bFixedSizeBlock;
    i.ulBlockSizeB = t.ulBlockSizeB;
    i.bCompressionEnabled = t.bCompressionEnabled;
    i.bWriteProtected = t.bWriteProtected;
    i.ullEndOfData = t.ullEndOfData;
    i.ullActualDataOnTapeB = t.ullActualDataOnTapeB;
    i.uiTapeStatus = t.hPhysDrive ? 1 : 0;  // a direct-access tape has a physical drive
    i.uiAutoArchPolicy = t.uiAutoArchPolicy;
    i.AutoArchPLibVID = t.AutoArchPLibVID;
    i.ulCreateTime = t.ulCreateTime;
    i.ParentLibVID = t.ParentLibVID;
    i.uiDeleteDelayInDays = t.uiDeleteDelayInDays;
    // M_GetTapeInfoInVLib asks for both times; M_GetVTapeInfo does not, so for a library or
    // stand-alone tape it answers them as 0.
    if (bTimes) {
        i.ulTapeMigrationTime = t.ulTapeMigrationTime;
        i.ulTapeDataModifiedTime = t.ulLastAccessTime;
    }
}

}  // namespace

void TLEFillVTapeInfoFromVaultEntry(VTAPE_INFO *pInfo, const VAULT_ENTRY *pEntry, bool bAll) {
    VTAPE_INFO &i = *pInfo;
    const VAULT_ENTRY &e = *pEntry;
    i.VID = e.VID;
    TLECopyBarCode(i.sBarCode, e.sBarCode);
    i.ullMaxCapacityB = e.ullMaxCapacityB;
    i.ullAllocatedSizeB = e.ullAllocatedSizeB;
    i.ulIncrementsMB = e.ulIncrementsMB;
    i.ucMediaType = e.ucMediaType;
    i.bTapeOnDemand = e.bTapeOnDemand;
    i.ulBlockSizeB = e.ulBlockSizeB;
    i.bWriteProtected = e.bWriteProtected;
    i.ullEndOfData = e.ullEndOfData;
    i.ullActualDataOnTapeB = e.ullActualDataOnTapeB;
    // The vault entry's own status goes in here, whereas for a library or drive tape the same
    // field only tells whether a physical drive is behind it. Read uiTapeStatus together with
    // uiTapeLocation.
    i.uiTapeStatus = e.uiStatus;
    // The locations used by these commands are 1 for a slot, 2 for a drive and 3 for the vault.
    i.uiTapeLocation = 3;
    i.ulCreateTime = e.ulCreateTime;
    i.ParentLibVID = e.ParentLibVID;
    i.ulJobEndTime = e.ulJobEndTime;
    // Without bAll the fields below keep what the caller had in them, so the record should be
    // zeroed before the call.
    if (!bAll) return;
    i.uiDeleteDelayInDays = e.uiDeleteDelayInDays;
    i.bTapeCachingPolicy = e.bTapeCaching;
    i.bTapeStub = e.bStubTape;
    i.ulTapeMigrationTime = e.ulTapeMigrationTime;
    i.ulTapeDataModifiedTime = e.ulLastAccessTime;
    i.iTapeShredStatus = int32_t(e.ulTapeShreddingStatus);
    i.ulTapeShreddingPntgCompleted = e.ulTapeShreddingPntgCompleted;
    i.bTapeShredding = e.bTapeShredding;
}

// ---- 16, 26, 58, 74 ---------------------------------------------------------------------------------

uint32_t M_GetTapeInfoInVLib(S_GET_TAPEINFO_IN_VLIB *p) {
    // Both results are reset before the first exit, so an unknown library, an empty one or a
    // failed allocation never leaves a stale pointer or count behind.
    p->iReturned = 0;
    p->pTape = nullptr;
    PVIRTUAL_LIBRARY lib = V_LocateLib(p->VLibVID);
    if (!lib) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetTapeInfoInVLib: Cannot Locate LibVID - %d",
                    int(p->VLibVID));
        return TLE_ST_INVALID;
    }
    TLECmdActiveLock held(lib);
    // The smaller of the client's room and the library's tape count sizes the list. Both loops
    // below also stop at n, so tapes beyond a lagging iNoTapes cannot overrun it.
    const int n = p->iAllocated < lib->iNoTapes ? p->iAllocated : lib->iNoTapes;
    if (n <= 0) return 0;
    auto *list = static_cast<VTAPE_INFO *>(calloc(size_t(n), sizeof(VTAPE_INFO)));
    if (!list) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetTapeInfoInVLib: malloc of %d entries failed", n);
        return TLE_ST_NO_MEMORY;
    }
    int k = 0;
    // Slot tapes come first and drive tapes fill what is left. With room for 3 entries, 2 tapes in
    // slots and 4 in drives, the list holds both slot tapes and the first loaded drive's tape.
    for (int s = 0; k < n && lib->pSlots && s < lib->iNoSlots; ++s) {
        const SLOT &slot = lib->pSlots[s];
        if (slot.iSlotStatus != 1 || !slot.pVirtualTape) continue;
        VTAPE_INFO i{};
        fill_from_tape(i, *slot.pVirtualTape, true);
        i.uiTapeLocation = 1;
        i.uiSlotNo = uint32_t(s);
        memcpy(&list[k++], &i, sizeof i);
    }
    for (int d = 0; k < n && lib->pDrives && d < lib->iDrivesInLib; ++d) {
        const VIRTUAL_TAPE_DRIVE *drv = lib->pDrives[d];
        if (!drv || !drv->pVirtualTape || !holds(drv, drv->pVirtualTape)) continue;
        VTAPE_INFO i{};
        fill_from_tape(i, *drv->pVirtualTape, true);
        i.uiTapeLocation = 2;
        i.TapeDriveVID = drv->VID;
        // A loaded tape is listed under the slot it came from: a source element address of 1005 in
        // a library whose slots begin at 1000 gives slot 5.
        i.uiSlotNo = uint32_t(drv->iSrcEleAddr - lib->iFirstSlotEleAddr);
        memcpy(&list[k++], &i, sizeof i);
    }
    // The count of entries really filled, which may be below n when fewer tapes are found than
    // iNoTapes says. The receiver takes over the list and frees it.
    p->iReturned = k;
    p->pTape = list;
    return 0;
}

uint32_t M_GetVTapeInfo(S_GET_VTAPE_INFO *p) {
    const VIRTUAL_ID vid = p->TapeVID;
    VTAPE_INFO i{};
    PVIRTUAL_TAPE t = nullptr;
    uint32_t status = 0;
    // The tape is looked for in the libraries, then in the vaults, then in the stand-alone drives,
    // and the first hit answers. The handler itself returns 0 throughout; the outcome of the
    // search is in uiStatus, which the client must check before reading TapeInfo.
    if (PVIRTUAL_LIBRARY lib = TLELockLibOfTape(vid, &t)) {
        TLECmdActiveLock held(lib, std::adopt_lock);
        int slot = -1, drive_ele = -1;
        // drive_ele stays -1 for a tape in a slot; a value of 0 or more is the element address of
        // the drive holding it.
        if (uint32_t st = V_LocateTapeInSlot(lib, t, &slot, &drive_ele, true)) {
            TLEDebugMsg(__FILE__, __LINE__, "LocateTapeInLib failed, TapeVID %d, Err %d", int(vid), int(st));
            p->uiStatus = st;
            return 0;
        }
        fill_from_tape(i, *t, false);
        i.uiSlotNo = uint32_t(slot);
        i.TapeDriveVID = TLE_NO_VID;
        // Element addresses are turned into an index by taking off the library's first drive
        // address: 502 with drives starting at 500 is pDrives[2].
        if (drive_ele >= 0) i.TapeDriveVID = lib->pDrives[drive_ele - lib->iFirstDriveEleAddr]->VID;
        i.uiTapeLocation = i.TapeDriveVID == TLE_NO_VID ? 1 : 2;
    } else {
        VAULT_ENTRY e;
        // The entry is copied out, so the fields are filled from a local and nothing here points
        // into the vault's own list.
        if (CopyVaultEntry(vid, nullptr, &e) == 0) {
            TLEFillVTapeInfoFromVaultEntry(&i, &e, true);
        } else {
            PVIRTUAL_TAPE_DRIVE d = nullptr;
            if (!(t = V_LocateTapeInSADrive(&d, vid))) {
                TLEDebugMsg(__FILE__, __LINE__, "GetVTapeInfo: Cannot Locate Tape %d", int(vid));
                status = TLE_ST_NOT_FOUND;
            } else {
                fill_from_tape(i, *t, false);
                i.uiTapeLocation = 2;
                i.TapeDriveVID = d->VID;
            }
        }
    }
    // On failure TapeInfo is left untouched instead of being overwritten with zeros.
    if (status == 0) memcpy(&p->TapeInfo, &i, sizeof i);
    p->uiStatus = status;
    return 0;
}

namespace {

const MED_TYPE_STRINGS kMediaTypes[] = {
    {7, "ULTRIUM2"}, {14, "K320"}, {16, "ULTRIUM3"}, {18, "K320E"}, {19, "ULTRIUM4"},
};
// Derived from the table, so a new row is handed out without any other change.
constexpr int kNoMediaTypes = int(sizeof kMediaTypes / sizeof kMediaTypes[0]);

}  // namespace

uint32_t M_GetMediaTypeStrings(S_GET_MEDIA_TYPE_STRINGS *p) {
    p->iReturned = 0;
    p->pMedTypeStrs = nullptr;
    // A client with room for 3 gets the first 3 rows, one with room for 10 gets all five; zero or
    // less returns success with no list.
    const int n = p->iAllocated < kNoMediaTypes ? p->iAllocated : kNoMediaTypes;
    if (n <= 0) return 0;
    auto *list = static_cast<MED_TYPE_STRINGS *>(malloc(size_t(n) * sizeof(MED_TYPE_STRINGS)));
    if (!list) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: M_GetMediaTypeStrings malloc %d failed\n",
                    int(size_t(n) * sizeof(MED_TYPE_STRINGS)));
        return TLE_ST_NO_MEMORY;
    }
    memcpy(list, kMediaTypes, size_t(n) * sizeof(MED_TYPE_STRINGS));
    p->pMedTypeStrs = list;
    p->iReturned = n;
    return 0;
}

uint32_t M_GetUsedBlocksListOnVTape(S_GET_USED_BLOCKS_LIST *p) {
    PVIRTUAL_TAPE t = nullptr;
    if (uint32_t st = AllocVirtualTapeStruct(&t)) return st;
    // The description is read into a private structure from the tape itself, so this works without
    // finding the tape in a library, drive or vault. The structure is freed on every path.
    uint32_t st = V_ReadTapeInfo(p->TapeVID, -1, t, nullptr);
    if (st) {
        free(t);
        return st;
    }
    // Extents are in blocks of 512 bytes counted from the start of the volume, while the tape's
    // own positions count from the end of its header. That is why start is added to each of them.
    const uint64_t start = t->ulTapeHdrSize512B, start_b = start * 512;
    // The first extent covers the header and the data: a header of 2048 blocks and an end of data
    // at 10 MiB (20480 blocks) give 22528 blocks from block 0.
    S_EXTENTS ext[2] = {{0, uint32_t(start + t->ullEndOfData / 512)}, {0, 0}};
    uint32_t n = 1;
    // Block lists that no longer fit below the data start go to the top of the tape and push the
    // early warning down; an early warning still at its first place has none there.
    const uint64_t top = start_b + kEarlyWarningGap;
    // The first comparison keeps the subtraction from wrapping on a tape no larger than header
    // plus gap. With a 1 MiB header and 100 MiB capacity the first place of the early warning is
    // 100 - 17 = 83 MiB; only a lower value means lists at the top.
    if (t->ullMaxCapacityB > top && t->ullEarlyWarningLocB < t->ullMaxCapacityB - top) {
        TLEDebugMsg(__FILE__, __LINE__, "GetUsedBlockList: Block Lists written at the end of tape...");
        const uint64_t lists_b = t->ullEarlyWarningLocB + kEarlyWarningGap;
        // With the early warning pushed down to 80 MiB in that example, the lists begin at 96 MiB
        // past the header: block 2048 + 196608 = 198656. They run for 100 - 1 - 96 = 3 MiB, or
        // 6144 blocks, and so end exactly at the capacity.
        ext[1].uiStartBlock = uint32_t(start + lists_b / 512);
        ext[1].uiNoBlocks = uint32_t((t->ullMaxCapacityB - start_b - lists_b) / 512);
        n = 2;
    }
    free(t);
    memcpy(p->Extents, ext, sizeof ext);
    p->uiNoExtents = n;
    return 0;
}

// ---- 34 -----------------------------------------------------------------------------------------------

uint32_t M_SetVTapeProperties(S_SET_VTAPE_PROPERTIES *p) {
    const VIRTUAL_ID vid = p->TapeVID;
    TAPE_PROPERTY prop;  // the record's 64-bit fields are only 4-aligned
    memcpy(&prop, &p->TapeProp, sizeof prop);
    char bc[TLE_BARCODE_LEN];
    TLECopyBarCode(bc, prop.sBarCode);
    // Checked on a local copy here but judged only after the state checks, so a missing, loaded or
    // replicating tape is reported as such even when the barcode is bad too.
    const bool bc_ok = TLEVolTagNormalise(bc);

    PVIRTUAL_TAPE t = nullptr;
    PVIRTUAL_LIBRARY lib = TLELockLibOfTape(vid, &t);
    if (!lib) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot locate Tape %d in any virtual libs", int(vid));
        return TLE_ST_NOT_FOUND;
    }
    TLECmdActiveLock held(lib, std::adopt_lock);
    if (IsStubTape(vid) == 1) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetTapeProp: Tape %d is a stub tape", int(vid));
        return TLE_ST_INVALID;
    }
    // A loaded tape is refused because its drive works with the same structure that is changed
    // below. The library's lock keeps the tape from being loaded until the handler is done.
    if (drive_holding(lib, t)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot set property if tape is in a drive %d", int(vid));
        return TLE_ST_TAPE_IN_DRIVE;
    }
    if (t->bReplicationActive) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetTapeProp: Tape %d is being replicated", int(vid));
        return kReplicating;
    }
    // Before anything changes: a refused barcode leaves the tape as it was.
    if (!bc_ok) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetTapeProp: Invalid BarCode for tape %d", int(vid));
        return TLE_ST_INVALID;
    }
    bool changed = false;
    // Only switching on-demand allocation off has an effect; a request to switch it on for a fully
    // allocated tape is ignored and is not a change.
    if (t->bTapeOnDemand && !prop.bTapeOnDemand) {
        // A tape without space has no metadata yet, so it is prepared first. If that fails, the
        // tape is still marked as on demand with nothing allocated.
        if (t->ullAllocatedSizeB == 0) {
            PREP_CONTROL_BLOCK rep = LocRepTapeVID(vid);
            if (!rep) return 105;
            if (uint32_t st = V_PrepTapeMetaData(vid, t, rep->iClientID)) return st;
        }
        t->ullAllocatedSizeB = t->ullMaxCapacityB;
        t->bTapeOnDemand = 0;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: SetTapeProp: Tape %d Expanded to Max capacity %lld Bytes",
                    int(vid), static_cast<long long>(t->ullMaxCapacityB));
        changed = true;
    }
    // Only a new volume tag renames: the tape's own barcode with or without its padding is no change
    // (a barcode stored with padding keeps it).
    if (bc[0] && !same_vol_tag(bc, t->sBarCode)) {
        if (V_LocateTapeAnyWhereFromVolTag(bc)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetTapeProp: Tape [%s] already exists", bc);
            return kDuplicate;
        }
        TLECopyBarCode(t->sBarCode, bc);
        changed = true;
    }
    if (prop.ullMaxCapacityB != t->ullMaxCapacityB) {
        t->ullMaxCapacityB = prop.ullMaxCapacityB;
        changed = true;
    }
    if (prop.bWriteProtected != t->bWriteProtected) {
        t->bWriteProtected = prop.bWriteProtected;
        changed = true;
    }
    if (prop.bCompressionEnabled != t->bCompressionEnabled) {
        t->bCompressionEnabled = prop.bCompressionEnabled;
        changed = true;
    }
    // As when a tape is made: the caching policy sets the flag, and only with it a set key is taken.
    if (prop.bTapeCachingPolicy) {
        t->bTapeCaching = 1;
        if (prop.bKeySet) {
            memcpy(t->ucKeyBuf, prop.ucKeyBuf, TLE_KEY_LEN);
            memcpy(t->ucKeyName, prop.ucKeyName, TLE_KEY_NAME_LEN);
            if (all_zero(t->ucKeyBuf, TLE_KEY_LEN)) {
                memset(t->ucKeyName, 0, TLE_KEY_NAME_LEN);
                TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: SetVTapeProperties: disabling encryption");
            }
        }
        changed = true;
    }
    // Nothing is logged, written or reported when the request matches the tape.
    if (!changed) return 0;

    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape Properties changed for tape %d", int(vid));
    Log('I', 40072, "TapeProp changed", "$%d$%s$%d", int(vid), t->sBarCode,
        int(uint32_t(t->ullMaxCapacityB >> 10)));
    PREP_CONTROL_BLOCK rep = LocRepositoryFromVDevVID(lib->VID);
    if (!rep) return TLE_ST_INVALID;
    // A tape without allocated space has no header on storage to write; its properties then live
    // only in the slot record updated below.
    if (t->ullAllocatedSizeB) {
        if (uint32_t st = V_WriteTapeInfo(vid, rep->iClientID, t)) return st;
    }
    int slot = -1;
    if (V_LocateTapeInSlotWithoutLock(lib, t, &slot) == 0) {
        // The slot record and the location report both carry the barcode, so a rename has to reach
        // each of them and not only the tape's header.
        Rep_UpdateSlotInfo(lib, &lib->pSlots[slot]);
        TapeLocUpCall(vid, t->sBarCode, 1, lib->VID, slot, TLE_NO_VID);
    } else {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetTapeProp: Cannot locate slot of tape %d", int(vid));
    }
    return 0;
}

// ---- 56 -----------------------------------------------------------------------------------------------

uint32_t M_CreateVTapeInSADrive(S_CREAT_VTAPE_IN_SA_DRIVE *p) {
    const VIRTUAL_ID dvid = p->VID, tvid = p->TapeVID;
    TAPE_PROPERTY prop;
    memcpy(&prop, &p->Tape, sizeof prop);
    PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(dvid);
    if (!d) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Unable to locate drive %d", int(dvid));
        return TLE_ST_INVALID;
    }
    PREP_CONTROL_BLOCK rep = LocRepositoryFromVDevVID(dvid);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Unable to locate repository for drive %d", int(dvid));
        return TLE_ST_INVALID;
    }
    // A drive that carries a library serial number belongs to a library, whose tapes have slots to
    // return to; only a drive without one may get a tape this way.
    if (d->sLibrarySerialNo[0]) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CreateSAVTape:Drive is not a standalone drive %d",
                    int(dvid));
        return TLE_ST_INVALID;
    }
    if (CheckIfMediaCompatibleWithDrive(d->sVendorID, d->sProductID, prop.ucMediaType) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Incompatible Media %d", int(prop.ucMediaType));
        return TLE_ST_MEDIA_INCOMPATIBLE;
    }
    PVIRTUAL_TAPE t = nullptr;
    if (uint32_t st = AllocVirtualTapeStruct(&t)) return st;
    char bc[TLE_BARCODE_LEN] = {};
    uint32_t tries = 0;
    do {
        // Each pass uses up one number of the drive's counter, whether the result is empty or
        // already taken, and the counter is not set back. The next creation goes on after the last
        // number tried. After 250000 failed passes the loop gives up.
        if (tries++ == kBarcodeTries) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot create tape with unique barcode in drive %d",
                        int(dvid));
            free(t);
            return kNoBarcode;
        }
        GetNewBarCode(nullptr, bc, dvid, d->uiNextBC++);
    } while (!bc[0] || V_LocateTapeAnyWhereFromBarCode(bc));
    TLECopyBarCode(prop.sBarCode, bc);
    // The generated barcode replaces whatever the client sent, and goes back in the record so that
    // the client learns which tape it got.
    memcpy(p->Tape.sBarCode, prop.sBarCode, TLE_BARCODE_LEN);

    if (uint32_t st = V_PrepNewTape(rep->iClientID, tvid, bc, t, &prop)) {
        free(t);
        return st;
    }
    // The handle and the mutex must be ready before the load, because from then on the drive's
    // thread may use the structure.
    t->handle = -1;
    pthread_mutex_init(&t->attach_lock, nullptr);
    if (uint32_t st = TDELoadTape_Clnt(d, t)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CreateSAVTape: Load of tape %d into drive %d failed %d",
                    int(tvid), int(dvid), int(st));
        // The load can fail after the drive has already taken the pointer. The structure is freed
        // only when the drive does not refer to it; otherwise, as after a successful load, it
        // belongs to the drive.
        if (d->pVirtualTape != t) free(t);
        return st;
    }
    uint32_t st = Rep_UpdateDriveInfo(d);
    // Written even when the drive record failed, and the location is reported either way, because
    // the tape is loaded by now. A non-zero answer from here means that saving failed, not that
    // the tape is absent; the drive record's status wins if both failed.
    uint32_t wst = WriteRepository(rep);
    TapeLocUpCall(tvid, bc, 2, TLE_NO_VID, -1, dvid);
    Log('I', 40073, "VTape Created in SA Drive", "$%d$%d", int(tvid), int(dvid));
    return st ? st : wst;
}

// ---- 60 -----------------------------------------------------------------------------------------------

uint32_t M_SetVTapeArchPolicy(S_SET_VTAPE_ARCH_POLICY *p) {
    const VIRTUAL_ID vid = p->TapeVID;
    PVIRTUAL_TAPE t = nullptr;
    PVIRTUAL_LIBRARY lib = TLELockLibOfTape(vid, &t);
    if (!lib) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: SetVTapeArchPolicy: Cannot locate Tape %d in any virtual libs", int(vid));
        return TLE_ST_NOT_FOUND;
    }
    // Unlike M_SetVTapeProperties, this goes on for a tape in a drive; only the place where the
    // policy is saved differs, as the branch on drive_ele shows.
    TLECmdActiveLock held(lib, std::adopt_lock);
    if (t->bStubTape || t->bTapeCaching) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "SetVTapeArchPolicy: Tape %d is a tapecaching tape. Cannot set autoarchive policy",
                    int(vid));
        return TLE_ST_INVALID;
    }
    if (t->bDirectAccess) {
        TLEDebugMsg(__FILE__, __LINE__, "SetVTapeArchPolicy: Cannot set property on DA tape %d", int(vid));
        return TLE_ST_INVALID;
    }
    if (t->bReplicationActive) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: SetVTapeArchPolicy: Tape %d is being replicated",
                    int(vid));
        return kReplicating;
    }
    t->uiAutoArchPolicy = p->uiAutoArchPolicy;
    t->AutoArchPLibVID = p->PLibVID;
    t->uiDeleteDelayInDays = p->uiDeleteDelayInDays;
    // Without bSetExportKey the key already on the tape stays in force.
    if (p->bSetExportKey) memcpy(t->ucKeyBuf, p->ucExportKey, TLE_KEY_LEN);

    int slot = -1, drive_ele = -1;
    if (V_LocateTapeInSlot(lib, t, &slot, &drive_ele, true) != 0) return 0;
    // For a tape in a slot, the header on storage is brought up to date first, if there is one,
    // and then the slot record.
    if (drive_ele < 0) {
        PREP_CONTROL_BLOCK rep = LocRepositoryFromVDevVID(lib->VID);
        if (!rep) return TLE_ST_INVALID;
        if (t->ullAllocatedSizeB) {
            if (uint32_t st = V_WriteTapeInfo(vid, rep->iClientID, t)) return st;
        }
        // The next attach takes the tape from its slot record: it must carry the policy too.
        return Rep_UpdateSlotInfo(lib, &lib->pSlots[slot]);
    }
    PVIRTUAL_TAPE_DRIVE d = lib->pDrives[drive_ele - lib->iFirstDriveEleAddr];
    if (!d) return TLE_ST_INVALID;
    // For a loaded tape the save goes through its drive, which holds the live structure.
    return Rep_UpdateTapeInfo(d);
}

// ---- 77 -----------------------------------------------------------------------------------------------

uint32_t M_UpdateReplicationStatus(S_UPDATE_REPLICATION_STATUS *p) {
    const VIRTUAL_ID vid = p->TapeVID;
    // Only status 1 starts replication; every other value is handled as its end.
    const bool start = p->iStatus == 1;
    bool in_drive = false;
    PVIRTUAL_TAPE t = nullptr;
    PVIRTUAL_TAPE_DRIVE sa = nullptr;
    if (PVIRTUAL_LIBRARY lib = TLELockLibOfTape(vid, &t)) {
        TLECmdActiveLock held(lib, std::adopt_lock);
        in_drive = drive_holding(lib, t) != nullptr;
        // A loaded tape may not start replicating, since a host could be writing to it, but the
        // end of a replication is accepted in a drive too.
        if (in_drive && start) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape %d is in a drive, cannot start replication",
                        int(vid));
            return kLoadedNoReplication;
        }
        t->bReplicationActive = start ? 1 : 0;
    } else if ((t = V_LocateTapeInSADrive(&sa, vid)) != nullptr) {
        if (start) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape %d is in a drive, cannot start replication",
                        int(vid));
            return kLoadedNoReplication;
        }
        in_drive = true;
        t->bReplicationActive = 0;
        // A failed save is only traced: replication has ended all the same, so the tape must still
        // leave the list below.
        if (uint32_t st = Rep_UpdateTapeInfo(sa))
            TLEDebugMsg(__FILE__, __LINE__, "UpdateReplicationStatus: Tape %d in drive %d not saved, Err %d",
                        int(vid), int(sa->VID), int(st));
    } else {
        PREP_CONTROL_BLOCK rep = nullptr;
        VAULT_ENTRY e;
        if (CopyVaultEntry(vid, &rep, &e) != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateReplicationStatus: Cannot locate Tape %d",
                        int(vid));
            return TLE_ST_NOT_FOUND;
        }
        // A vault tape has no structure in memory here, so the flag is changed in its header on
        // storage: attach, read, change, write, detach. The temporary structure only carries the
        // header between the two calls.
        PVIRTUAL_TAPE tmp = nullptr;
        if (uint32_t st = AllocVirtualTapeStruct(&tmp)) return st;
        int h = -1;
        uint32_t st = V_AttachTape(vid, rep->iClientID, &h) ? 105 : 0;
        if (st == 0) {
            if ((st = V_ReadTapeHeader(h, tmp)) == 0) {
                tmp->bReplicationActive = start ? 1 : 0;
                st = V_WriteTapeHeader(h, tmp);
            }
            // Runs whether the read or the write failed, but not when the attach did, so every
            // successful attach is matched by one detach.
            V_DetachTape(vid, h);
        }
        free(tmp);
        if (st) return st;
    }
    if (start) {
        if (AddToReplicationList(vid) != 0)
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_ERROR: UpdateReplicationStatus: replication list full, Tape %d", int(vid));
        return 0;
    }
    DelFromReplicationList(vid);
    // A tape in a drive is still in use there and must stay active; one in a slot or a vault has
    // no user left once replication ends.
    if (!in_drive) {
        TLEDebugMsg(__FILE__, __LINE__, "UpdateReplicationStatus: Tape %d, Tape not in drive, deactivating..",
                    int(vid));
        TapeActivateUpCall(vid, false);
    }
    return 0;
}

// ---- 71, 72 -------------------------------------------------------------------------------------------

uint32_t M_SaveFile(S_SAVE_FILE *p) {
    // The precision in the format stops the trace after 32 characters, so a name without a
    // terminator cannot make it read further.
    TLEDebugMsg(__FILE__, __LINE__, "Saving File [%.32s], File size %d bytes", p->sFileName,
                int(p->uiFileSizeB));
    return Rep_SaveFile(p);
}

uint32_t M_RestoreFile(S_RESTORE_FILE *p) {
    TLEDebugMsg(__FILE__, __LINE__, "Restoring File [%.32s], File Size Requested %d", p->sFileName,
                int(p->uiFileSizeB));
    return Rep_RestoreFile(p);
}
