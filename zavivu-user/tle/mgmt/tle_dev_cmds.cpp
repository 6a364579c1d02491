/*
 * Carries out management requests on virtual and physical tape devices, job queues, compression
 * and serial numbers. A handler takes one request structure, finds its target by VID or repository
 * ID, calls the layer below and returns a status in which 0 means success. Results go back through
 * fields of the same structure; the larger replies are built in a zeroed local and copied over
 * only at the end, so a refused request leaves that part of it alone. Text from requests and
 * device records is cut to a fixed length and terminated on the way through. The devices, jobs and
 * repositories are shared objects that live outside these functions, and the job list is walked
 * only under its queue lock.
 */
#include "tle_dev_cmds.h"

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include "bv_clock.h"
#include "brevan_ioctl.h"
#include "tle_coalesce_switch.h"
#include "tle_create.h"
#include "tle_devrec.h"
#include "tle_lib.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_phys_records.h"
#include "tle_phys_scsi.h"
#include "tle_repository.h"
#include "tle_status.h"

namespace {

// The status M_SetCompressionMode gives when it refuses hardware compression after asking for the
// card count.
constexpr uint32_t kNoHWCards = 183;

// Copies at most n characters and terminates (dst holds n + 1).
void copy_text(char *dst, const char *src, size_t n) {
    // strnlen stops at n, so the source may fill its whole field without a terminator. Bytes of
    // dst past the terminator are not touched.
    size_t len = strnlen(src, n);
    memcpy(dst, src, len);
    dst[len] = '\0';
}

// A text field of a record, bounded and terminated.
struct Bounded {
    // One byte more than the longest description, because the constructor clamps n to
    // TLE_JOB_DESC_LEN and copy_text then adds the terminator.
    char s[TLE_JOB_DESC_LEN + 1];
    Bounded(const char *src, size_t n) { copy_text(s, src, n < TLE_JOB_DESC_LEN ? n : TLE_JOB_DESC_LEN); }
};

// The serial right-aligned in 12 characters, padded on the left with '0' (out holds 13).
void right_aligned(char *out, const char *serial) {
    // With the serial "AB1234", len is 6, so six '0' characters come first and the result is
    // "000000AB1234". An empty serial gives twelve zeros, and one longer than 12 keeps its first
    // 12 characters.
    size_t len = strnlen(serial, 12);
    memset(out, '0', 12 - len);
    memcpy(out + 12 - len, serial, len);
    out[12] = '\0';
}

bool all_zero(const uint8_t *p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i]) return false;
    return true;
}

// Turns an allocation failure into false, so that handlers can answer with a status instead of
// letting the exception out. A count of 0 gives an empty vector, even from a null source.
template <class T>
bool copy_list(std::vector<T> &out, const T *src, uint32_t n) {
    try {
        out.assign(src, src + n);
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

}  // namespace

// Gathers the reply from the drive's record and from the library that holds the drive, if there is
// one. The tape's VID stays 0 when no tape is held.
uint32_t M_GetVDriveInfo(S_GET_VDRIVE_INFO *p) {
    PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(p->VID);
    if (!d) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetVDriveInfo: Cannot locate drive %d", int(p->VID));
        return TLE_ST_INVALID;
    }
    VIRTUAL_DRIVE_INFO i;
    memset(&i, 0, sizeof i);
    copy_text(i.sVendorID, d->sVendorID, 8);
    copy_text(i.sProductID, d->sProductID, 16);
    copy_text(i.sProductRevision, d->sProductRevision, 8);
    i.VID = d->VID;
    // These two drive types report a serial of fixed width, padded on the left; the others report
    // it as stored.
    if (d->iDriveType == 14 || d->iDriveType == 22)
        right_aligned(i.sSerialNumber, d->sSerialNumber);
    else
        copy_text(i.sSerialNumber, d->sSerialNumber, 12);
    copy_text(i.sLibrarySerialNo, d->sLibrarySerialNo, 12);
    i.iDriveStatus = TLEDriveStatus(d);
    i.ullBytesWritten = d->ullBytesWritten;
    i.ullBytesRead = d->ullBytesRead;
    i.ucMediaType = d->ucMediaType;
    bool holds = TLEDriveHoldsTape(d);
    if (holds && d->pVirtualTape) i.TapeVID = d->pVirtualTape->VID;
    // Reported as on only if the drive has compression enabled and it is not disabled by the flag
    // that M_SetCompressionMode spreads from the repository.
    i.bCompressionEnabled = d->bCompressionEnabled && !d->bDisableCompression;
    // -1 stays in the reply for a drive outside a library, or when the lookup fails. Otherwise the
    // address is the library's first drive address plus the drive's index: first address 500 and
    // index 2 give 502.
    i.iEleAddress = -1;
    if (d->sLibrarySerialNo[0]) {
        int idx = 0;
        if (PVIRTUAL_LIBRARY lib = V_LocateDriveInLib(d->VID, &idx)) i.iEleAddress = lib->iFirstDriveEleAddr + idx;
    }
    memcpy(&p->DriveInfo, &i, sizeof i);
    return 0;
}

// Virtual libraries are searched first, and the physical ones only when none matches, so one
// request serves both kinds.
uint32_t M_ResetLibrary(S_RESET_LIB *p) {
    if (PVIRTUAL_LIBRARY lib = V_LocateLib(p->VID)) return V_ResetLib(lib);
    if (P_LocateLib(p->VID)) return P_ResetDevice(p->VID);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Invalid LibVID %d", int(p->VID));
    return TLE_ST_INVALID;
}

uint32_t M_PhysExportToDrive(S_PHYSEXPORT_TO_DRIVE *p) {
    // The request's description may fill its field with no terminator, so a bounded copy is passed
    // on. It lives on this stack frame and is gone once the handler returns.
    Bounded desc(p->sJobDesc, TLE_JOB_DESC_LEN);
    return ExportTapeToDrive(p->TapeVID, p->PDriveVID, p->iExportMode, desc.s, p->uiDeleteDelayInDays,
                             p->ucExportKey);
}

uint32_t M_PhysExportToLib(S_PHYSEXPORT_TO_LIB *p) {
    // This has to come before the conversion to unsigned, where a count of -1 would turn into
    // 4294967295 entries to copy.
    if (p->iNoTapes <= 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Export: Request to export 0 tapes!!");
        return TLE_ST_INVALID;
    }
    if (!p->pVTapeList || !p->pPTapeList) return TLE_ST_INVALID;
    uint32_t n = uint32_t(p->iNoTapes);
    std::vector<uint32_t> v;
    std::vector<PHYS_TAPE_INFO> t;
    if (!copy_list(v, p->pVTapeList, n) || !copy_list(t, p->pPTapeList, n)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Export:Mem Alloc failed");
        return TLE_ST_NO_MEMORY;
    }
    Bounded desc(p->sJobDesc, TLE_JOB_DESC_LEN);
    return ExportTapeToLib(v.data(), t.data(), n, p->PLibVID, uint32_t(p->iExportMode), desc.s,
                           p->uiDeleteDelayInDays, p->ucExportKey);
}

// Unlike the export to a library, a count of 0 is passed on here, with null for both tape lists.
// The list of new tape VIDs is optional at any count, and its absence also reaches
// ImportTapeFromLib as null.
uint32_t M_PImportTapeFromLib(S_PIMPORT_TAPE_FROM_LIB *p) {
    uint32_t n = p->uiNoTapes;
    if (n && (!p->pPTapeList || !p->pVTapeList)) return TLE_ST_INVALID;
    std::vector<PHYS_TAPE_INFO> pt, vt;
    std::vector<uint32_t> ids;
    bool ok = copy_list(pt, p->pPTapeList, n) && copy_list(vt, p->pVTapeList, n) &&
              (!p->pNewTapeVIDList || copy_list(ids, p->pNewTapeVIDList, n));
    if (!ok) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Import:Mem Alloc failed");
        return TLE_ST_NO_MEMORY;
    }
    Bounded desc(p->sJobDesc, TLE_JOB_DESC_LEN);
    return ImportTapeFromLib(p->PLibVID, n ? pt.data() : nullptr, p->pNewTapeVIDList ? ids.data() : nullptr, n,
                             p->VLibVID, n ? vt.data() : nullptr, p->uiImportMode, desc.s, p->ucImportKey);
}

uint32_t M_PImportTapeFromDrive(S_PIMPORT_TAPE_FROM_DRIVE *p) {
    // The bar code is cut one short of TLE_BARCODE_LEN, which leaves room for the terminator in a
    // field of that size.
    Bounded bc(p->sBarCode, TLE_BARCODE_LEN - 1), desc(p->sJobDesc, TLE_JOB_DESC_LEN);
    return ImportTapeFromDrive(p->DriveVID, p->VLibVID, p->uiSlot, p->NewTapeVID, p->uiImportMode, bc.s, desc.s,
                               p->ucImportKey);
}

namespace {

// TEST UNIT READY answers that mean the device is offline: ASC/ASCQ 80h/09h or 04h/8Dh, or 256.
bool offline(uint32_t tur) { return tur == 0x8009 || tur == 0x048D || tur == 256; }

}  // namespace

uint32_t M_GetPhysLibraryInfo(S_GET_PHYS_LIB_INFO *p) {
    _LCB *l = P_LocateLib(p->PLibVID);
    if (!l) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cant locate plib=%d", int(p->PLibVID));
        return TLE_ST_INVALID;
    }
    // Libraries behind a library manager are not asked directly.
    if (strncmp(l->sVendorID, "STK", 3) != 0 && l->iLibType != 4) {
        // The answer updates the library's own record, not just this reply. Answers that mean
        // neither ready nor offline leave the last known status standing.
        uint32_t tur = P_LibTestUnitReady(l);
        if (tur == 0)
            l->iLibraryStatus = 5;
        else if (offline(tur))
            l->iLibraryStatus = 4;
    }
    PHYS_LIB_INFO i;
    memset(&i, 0, sizeof i);
    copy_text(i.sVendorID, l->sVendorID, 8);
    copy_text(i.sProductID, l->sProductID, 16);
    copy_text(i.sProductRevision, l->sProductRevision, 8);
    i.VID = l->VID;
    copy_text(i.sSerialNumber, l->sSerialNumber, 12);
    i.iLibraryStatus = l->iLibraryStatus;
    i.iNoSlots = l->iNoSlots;
    // The count is held between 0 and TLE_PLIB_MAX_DRIVES because it bounds the writes into
    // DriveList below. The caller sees this limited count too.
    int drives = l->iDrivesInLib < 0 ? 0 : std::min(l->iDrivesInLib, TLE_PLIB_MAX_DRIVES);
    i.iDrivesInLib = drives;
    // A position without a drive is marked TLE_NO_VID, so the later drives keep their positions in
    // the list.
    for (int k = 0; k < drives && l->pDrives; ++k) i.DriveList[k] = l->pDrives[k] ? l->pDrives[k]->VID : TLE_NO_VID;
    i.iNoTapes = l->iNoTapes;
    i.iNoIESlots = l->iNoIESlots;
    // Only this library type fills these fields; for the others they stay zero from the memset.
    if (l->iLibType == 5) {
        i.iACSID = l->iAcsid;
        i.iLSMID = l->iLsmid;
        i.iPoolID = l->iCategory;
        copy_text(i.sIPAddress, l->sIPAddr, 32);
    }
    memcpy(&p->LibInfo, &i, sizeof i);
    return 0;
}

uint32_t M_GetPhysDriveInfo(S_GET_PHYS_DRIVE_INFO *p) {
    _DCB *d = P_LocateDrive(p->PDriveVID);
    if (!d) return TLE_ST_INVALID;
    PHYS_DRIVE_INFO i;
    memset(&i, 0, sizeof i);
    i.iDriveStatus = d->iDriveStatus;
    // The probe refines the reply only, and the drive's stored status is not changed. Sense
    // 3Ah/00h is the SCSI code for no medium present and is reported as 1; an unlisted answer
    // keeps the stored status.
    uint32_t tur = P_TestUnitReady(d);
    if (tur == 0)
        i.iDriveStatus = 2;
    else if (offline(tur))
        i.iDriveStatus = 4;
    else if (tur == 0x3A00)
        i.iDriveStatus = 1;
    copy_text(i.sVendorID, d->sVendorID, 8);
    copy_text(i.sProductID, d->sProductID, 16);
    copy_text(i.sProductRevision, d->sProductRevision, 8);
    copy_text(i.sSerialNumber, d->sSerialNumber, 12);
    copy_text(i.sName, d->sName, 32);
    i.VID = d->VID;
    i.ucMediaType = d->ucMediaType;
    i.iACSID = d->iACSID;
    i.iLSMID = d->iLSMID;
    i.iPanelID = d->iPanelID;
    i.iDeviceID = d->iDeviceID;
    memcpy(&p->DriveInfo, &i, sizeof i);
    return 0;
}

// Lists tapes in slots first, then tapes in drives, until the limit is reached. On success the
// array comes from calloc and passes to the caller, who must release it with free; pTapeList is
// null on every other path.
uint32_t M_GetPTapeList(S_GET_PTAPE_LIST *p) {
    p->pTapeList = nullptr;
    _LCB *l = P_LocateLib(p->PLibVID);
    if (!l) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: 2 Cant locate plib=%d", int(p->PLibVID));
        return TLE_ST_INVALID;
    }
    p->iReturned = 0;
    // The smaller of the caller's room and the library's tape count limits both passes: with room
    // for 10 and 4 tapes, at most 4 entries are written. A negative or zero result ends with
    // success and an empty list.
    int n = std::min(p->iAllocated, l->iNoTapes);
    if (!l->pSlots || n <= 0) return 0;
    auto *list = static_cast<PTAPE_INFO *>(calloc(size_t(n), sizeof(PTAPE_INFO)));
    if (!list) return TLE_ST_NO_MEMORY;
    int k = 0;
    for (int s = 0; s < l->iNoSlots && k < n; ++s) {
        if (l->pSlots[s].iSlotStatus != 1) continue;
        list[k].uiTapeLocation = 1;
        list[k].uiSlotNo = uint32_t(s);
        list[k].TapeDriveVID = 0;
        copy_text(list[k].sBarCode, l->pSlots[s].sBarCode, 12);
        ++k;
    }
    int drives = l->iDrivesInLib < 0 ? 0 : std::min(l->iDrivesInLib, TLE_PLIB_MAX_DRIVES);
    for (int i = 0; i < drives && l->pDrives && k < n; ++i) {
        _DCB *d = l->pDrives[i];
        if (!d || d->iDriveStatus != 2) continue;
        // Turns the element address the tape came from into a slot index: home address 1005 with a
        // first slot address of 1000 gives 5. The index must be checked before it is used on
        // pSlots.
        int home = d->iHomeSlotEleAddr - l->iFirstSlotEleAddr;
        bool valid = home >= 0 && home < l->iNoSlots;
        if (!valid) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetPTapeInfo: HomeSlotAddr of Tape in Drive %d is incorrect",
                        int(d->VID));
            // The tape is still listed, under slot 0, but its bar code is then taken from the
            // drive, since slot 0 is not where it came from.
            home = 0;
        }
        list[k].uiTapeLocation = 2;
        list[k].uiSlotNo = uint32_t(home);
        list[k].TapeDriveVID = d->VID;
        // The order of the test matters: pSlots is indexed only when the home slot is valid.
        const char *bc = l->iLibType == 4 || !valid ? d->sBarCode : l->pSlots[home].sBarCode;
        copy_text(list[k].sBarCode, bc, 12);
        ++k;
    }
    p->pTapeList = list;
    p->iReturned = k;
    return 0;
}

uint32_t M_PhysInventory(S_PHYS_INVENTORY *p) { return P_Inventory(p->PLibVID); }
uint32_t M_PhysResetLibrary(S_PHYS_RESETLIB *p) { return P_ResetDevice(p->PLibVID); }

// Only type 4 starts an inventory here. Type 5 succeeds without doing anything, and other types
// are refused; M_PhysInventory does not make this distinction.
uint32_t M_PhysInventory2(S_PHYS_INVENTORY *p) {
    _LCB *lib = P_LocateLib(p->PLibVID);
    if (!lib) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cant locate plib=%d", int(p->PLibVID));
        return TLE_ST_INVALID;
    }
    if (lib->iLibType == 4) return P_HARLANK400Inventory(p->PLibVID);
    if (lib->iLibType == 5) return 0;
    return TLE_ST_INVALID;
}

uint32_t M_GetNoJobsInQ(S_GET_NO_JOBSINQ *p) {
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(p->RepID);
    if (!rep) return TLE_ST_INVALID;
    int n = 0;
    // The lock keeps the list links stable during the walk. The count is a snapshot and may be out
    // of date once the lock is released.
    LockJobQueueAccess(rep);
    for (JOB *j = rep->JobList.pJobList; j; j = ListNext(j)) ++n;
    UnlockJobQueueAccess(rep);
    p->iJobsInQueue = n;
    return 0;
}

// iJobNo is a position counted from 0 in the queue, not a job ID, so the same number can mean
// another job after the queue changes. M_CancelJob takes the ID, which this reply supplies in
// ulJobID.
uint32_t M_GetJobInfo(S_GET_JOB_INFO *p) {
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(p->RepID);
    if (!rep) return TLE_ST_INVALID;
    JOB_INFO i;
    memset(&i, 0, sizeof i);
    bool found = false;
    LockJobQueueAccess(rep);
    JOB *j = rep->JobList.pJobList;
    for (int k = 0; j && k < p->iJobNo; ++k) j = ListNext(j);
    // A negative number skips the loop above and leaves j on the first job, so the sign is tested
    // here. A number past the end has already made j null.
    if (j && p->iJobNo >= 0) {
        // Everything needed is copied while the lock is held, because j must not be used after it
        // is released. The flag carries the outcome past the unlock, so both results release the
        // lock.
        found = true;
        copy_text(i.sJobDesc, j->sJobDesc, TLE_JOB_DESC_LEN - 1);
        i.ulClientID = j->ulClientID;
        i.ulJobID = j->ulJobID;
        i.ulJobStatus = j->ulJobStatus;
        i.ulJobType = j->ulJobType;
        copy_text(i.sVBarCode, j->sVBarCode, 12);
        copy_text(i.sPBarCode, j->sPBarCode, 12);
        i.TapeVID = j->TapeVID;
        i.PLibVID = j->PLibVID;
        i.PDriveVID = j->PDriveVID;
        i.VLibVID = j->VLibVID;
        i.uiVSlot = j->uiVSlot;
        i.uiPSlot = j->uiPSlot;
        i.ulPntgCompleted = j->ulPntgCompleted;
        i.ulMBXfered = j->ulMBXfered;
        i.ulStartTime = j->StartTime.tv_sec;
        int64_t now = bv_wall_sec();
        // A start at 940 and a present time of 1000 give 60 seconds. If the wall clock has been
        // set back behind the start, the answer is 0 rather than a huge unsigned value.
        i.ulElapsedTimeSec = now > int64_t(j->StartTime.tv_sec) ? uint32_t(now - j->StartTime.tv_sec) : 0;
    }
    UnlockJobQueueAccess(rep);
    if (!found) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Invalid Job# %d", p->iJobNo);
        return TLE_ST_INVALID;
    }
    memcpy(&p->Job, &i, sizeof i);
    return 0;
}

uint32_t M_CancelJob(S_CANCEL_JOB *p) {
    if (!LocRepositoryFromRepID(p->RepID)) return TLE_ST_INVALID;
    return CancelJob(p->RepID, p->iJobID);
}

uint32_t M_SetLibArchPolicy(S_SET_LIB_ARCH_POLICY *p) {
    PVIRTUAL_LIBRARY lib = V_LocateLib(p->VLibVID);
    if (!lib) return TLE_ST_INVALID;
    lib->uiAutoArchPolicy = p->uiAutoArchPolicy;
    lib->AutoArchPLibVID = p->PLibVID;
    // With policy 0 the delay in the request is ignored and the library keeps its earlier one.
    if (p->uiAutoArchPolicy) lib->uiDeleteDelayInDays = p->uiDeleteDelayInDays;
    // The key is replaced only on request, so a change of policy alone keeps the stored key.
    if (p->bSetExportKey) {
        memcpy(lib->ucKeyBuf, p->ucExportKey, TLE_KEY_LEN);
        if (all_zero(p->ucExportKey, TLE_KEY_LEN))
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: SetLibArchPolicy:  disabling encryption");
        else
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: SetLibArchPolicy:  new encryption key");
    }
    return Rep_UpdateLibInfo(lib);
}

// Checks the request, stores the repository's record, then switches coalescing and updates the
// drives. Compression on turns write coalescing off, and compression off turns it on.
uint32_t M_SetCompressionMode(S_SET_COMPRESSION_MODE *p) {
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(p->RepID);
    if (!rep) return TLE_ST_INVALID;
    const int state = p->iCompressionState, mode = p->iMode;
    if (state != 0 && state != 1) return TLE_ST_INVALID;
    // The mode matters only when compression is being switched on; with state 0 any value is
    // accepted and replaced by 0 later.
    if (state == 1 && mode != 1 && mode != 2) return TLE_ST_INVALID;
    const char *name = mode == 2 ? "Hardware" : "Software";
    // The card check runs before anything is changed, so a refusal leaves the repository and its
    // drives as they were.
    if (state == 1 && mode == 2) {
        S_WEN_KERN_NUM_CARDS c{0};
        int rc = brevan_ctl_request(KBV_WEN_KERN_NUM_CARDS, &c);
        if (rc < 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Failed to get number of HW compression cards Ret=%d", rc);
            // A failed request counts as no cards, which leads to the refusal just below.
            c.iWenNumCards = 0;
        }
        if (c.iWenNumCards <= 2) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot enable HW compression. Number of HW cards : %d",
                        c.iWenNumCards);
            Log('E', 40116, "Cannot enable HW compression", "$%s", "No Hardware Compression card present");
            gbHWCompressionFailed = 1;
            return kNoHWCards;
        }
        gbHWCompressionFailed = 0;  // the cards are there now
    }
    // The repository's record is written first: when it cannot be stored, the answer is the write's
    // status with the repository, its drives and the coalescing switch as they were.
    const uint8_t disabled0 = rep->bDisableCompression, mode0 = rep->ucCompressionMode;
    rep->bDisableCompression = state == 1 ? 0 : 1;
    rep->ucCompressionMode = state == 1 ? uint8_t(mode) : 0;
    if (uint32_t st = WriteRepository(rep)) {
        rep->bDisableCompression = disabled0;
        rep->ucCompressionMode = mode0;
        return st;
    }
    if (state == 1) {
        Log('I', 40119, "Setting Enable Compression Mode", "$%s$%s$%d", name, "Enabled", int(rep->RepVID));
        DisableWriteCoalescing();
    } else {
        Log('I', 40119, "Setting Disable Compression Mode", "$%s$%s$%d", name, "Disabled", int(rep->RepVID));
        // Needed before the drive loop, which copies iMode into each drive. The caller also sees
        // the 0 in its request.
        p->iMode = 0;
        EnableWriteCoalescing();
    }
    uint32_t first = 0;
    for (VIRTUAL_TAPE_DRIVE *d = rep->pVDrives; d; d = ListNext(d)) {
        d->bDisableCompression = rep->bDisableCompression;
        d->ucCompressionMode = uint8_t(p->iMode);
        uint32_t st = Rep_UpdateDriveInfo(d);
        // A failed write does not stop the loop: the remaining drives still get the new setting,
        // and the first failure is what the caller receives.
        if (st && !first) first = st;
    }
    return first;
}

// Sets the serial of a library or, if no library has the VID, of a drive. A library's change also
// reaches the drives in it, because they hold a copy of its serial.
uint32_t _M_ModifySerialNumber(PS_MODIFY_SERIAL_NUMBER pSN) {
    char serial[TLE_SERIAL_LEN];
    copy_text(serial, pSN->sSerialNumber, 12);
    if (PVIRTUAL_LIBRARY lib = V_LocateLib(pSN->VID)) {
        memcpy(lib->sSerialNumber, serial, sizeof serial);
        uint32_t first = Rep_UpdateLibInfo(lib);
        // The drives carry the library serial in the form the library type gives its drives.
        char carried[TLE_SERIAL_LEN];
        // Called after the new serial is in place, since the form given to the drives is worked
        // out from the library.
        TLELibSerialForClients(lib, carried);
        for (int i = 0; i < lib->iDrivesInLib && i < TLE_LIB_MAX_DRIVES; ++i) {
            VIRTUAL_TAPE_DRIVE *d = lib->pDrives[i];
            if (!d) continue;
            copy_text(d->sLibrarySerialNo, carried, 12);
            uint32_t st = Rep_UpdateDriveInfo(d);
            if (st && !first) first = st;
        }
        return first;
    }
    if (PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(pSN->VID)) {
        memcpy(d->sSerialNumber, serial, sizeof serial);
        return Rep_UpdateDriveInfo(d);
    }
    return TLE_ST_INVALID;
}

uint32_t _M_GetSerialNumber(PS_MODIFY_SERIAL_NUMBER pSN) {
    // The lookup order matches _M_ModifySerialNumber, so a VID reads back the object that was
    // written. A library gives its own serial, not the form its drives carry.
    if (PVIRTUAL_LIBRARY lib = V_LocateLib(pSN->VID)) {
        copy_text(pSN->sSerialNumber, lib->sSerialNumber, 12);
        return 0;
    }
    if (PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(pSN->VID)) {
        copy_text(pSN->sSerialNumber, d->sSerialNumber, 12);
        return 0;
    }
    return TLE_ST_INVALID;
}

uint32_t M_ModifySerialNumber(S_MODIFY_SERIAL_NUMBER *p) { return _M_ModifySerialNumber(p); }
uint32_t M_GetSerialNumber(S_MODIFY_SERIAL_NUMBER *p) { return _M_GetSerialNumber(p); }

uint32_t M_EnableK400Library(S_ENABLE_HARLANK400 *p) {
    // The name is terminated in place, so one that fills the whole field loses its last character.
    p->LibConfig.libName[sizeof p->LibConfig.libName - 1] = '\0';
    return P_HARLANK400Enable(p);
}

uint32_t M_GetEnabledLibStatus(S_GET_ENABLED_LIB_STATUS *p) {
    if (!P_LocateLib(p->PLibVID)) return TLE_ST_INVALID;
    return P_HARLANK400GetLibStatus(p);
}

uint32_t M_AssignVDevToLocalSystem(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM *p) {
    S_HOSTED_ASSIGN a{p->VID, p->iSCSIID, p->iLUN};
    int rc = brevan_ctl_request(KBV_HOSTED_ASSIGN, &a);
    if (rc < 0)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Failed to Assign Vid to Hosted backup Ret=%d %s", rc,
                    strerror(-rc));
    // A failure is a negative errno and goes out as a large unsigned value: -2 becomes 4294967294.
    // Callers should test for nonzero, not for a particular TLE_ST code.
    return uint32_t(rc);
}

// Needs only the VID, and passes a failure on in the same form as M_AssignVDevToLocalSystem.
uint32_t M_UnAssignVDevFromLocalSystem(S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM *p) {
    S_HOSTED_UNASSIGN u{p->VID};
    int rc = brevan_ctl_request(KBV_HOSTED_UNASSIGN, &u);
    if (rc < 0)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Failed to UnAssign Vid From Hosted backup Ret=%d %s", rc,
                    strerror(-rc));
    return uint32_t(rc);
}
