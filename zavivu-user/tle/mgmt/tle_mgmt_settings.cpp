// Settings, counts and queries, and the commands handed to the physical-device subsystem.
#include "tle_mgmt_settings.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tle_barcode.h"
#include "tle_devrec.h"
#include "tle_drive_client.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_phys_records.h"
#include "tle_repository.h"
#include "tle_status.h"

namespace {

constexpr int kMaxMediaTypes = 19;
// Ceiling for the slots of all libraries in one repository taken together. When the sum reaches it
// exactly, M_GetNumberOfAvailableSlots answers kSlotLimit instead of a count of 0.
constexpr uint64_t kSystemSlots = 131072;
constexpr uint32_t kSlotLimit = 201;
constexpr uint32_t kNoEjectedTape = 155;
constexpr uint32_t kNoPhysTape = 178;
constexpr int kLibManagerType = 4;
constexpr uint16_t kScratchCategory = 0xFF00;

// A name field of 33 bytes, its last byte the terminator whatever the client sent.
const char *bounded_name(char (&name)[33]) {
    // sizeof gives 33 only because the parameter is a reference to the array; with a plain char
    // pointer it would give the pointer's size. The terminator is written into the command record
    // itself, so a name that fills all 33 bytes loses its last character.
    name[sizeof name - 1] = '\0';
    return name;
}

// The physical library of a library-manager command: null (traced when not of that type) unless it
// is a type-4 library.
_LCB *library_manager_lib(uint32_t PLibVID, bool trace) {
    // An unknown library and one of another type both come back as null, so callers answer
    // TLE_ST_INVALID for either. Only the second case can be traced, and only when the caller asks
    // for it.
    _LCB *h = P_LocateLib(PLibVID);
    if (!h) return nullptr;
    if (h->iLibType != kLibManagerType) {
        if (trace) TLEDebugMsg(__FILE__, __LINE__, "K400: The request was not from HARLANK400 library");
        return nullptr;
    }
    return h;
}

uint32_t change_category(S_CHANGE_CATEGORY_OF_TAPE *p, bool assign) {
    // Both directions share this body. A tape moves between the scratch category and the library's
    // own one, and assign only decides which of the two is the source.
    _LCB *h = library_manager_lib(p->PLibVID, true);
    if (!h) return TLE_ST_INVALID;
    p->sBarCode[TLE_BARCODE_LEN - 1] = '\0';
    // Only the low 16 bits of the library's category count: an iCategory of 0x12345 gives 0x2345.
    // Source and target are then written over whatever the client put in the record, so a client
    // cannot pick other categories.
    const uint16_t own = uint16_t(h->iCategory & 0xFFFF);
    p->source_cat = assign ? kScratchCategory : own;
    p->target_cat = assign ? own : kScratchCategory;
    return P_ChangeCategory(h, p);
}

}  // namespace

uint32_t M_AcceptAndIgnore(void *) {
    // The record is never touched, so one handler serves commands whose records differ in layout,
    // and a null pointer does no harm.
    return 0;
}

uint32_t M_AssignPhysicalLibrary(S_ASSIGN_PHYSICAL_LIB *p) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Adding Physical Library %d", int(p->PLibVID));
    return P_AssignLib(p->RepID, p->PLibVID, bounded_name(p->sName));
}

uint32_t M_AssignPhysicalDrive(S_ASSIGN_PHYSICAL_DRIVE *p) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Adding physical drive %d to physical library %d",
                int(p->PDriveVID), int(p->PLibVID));
    return P_AssignDrive(p->RepID, p->PLibVID, p->PDriveVID, bounded_name(p->sName));
}

uint32_t M_UnAssignPhysicalLibrary(S_UNASSIGN_PHYSICAL_LIB *p) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: UnAssignPhysical Lib %d", int(p->PLibVID));
    return P_UnAssignLib(p->PLibVID, 1);
}

uint32_t M_UnAssignPhysicalDrive(S_UNASSIGN_PHYSICAL_DRIVE *p) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: UnAssignPhysical Drive %d", int(p->PDriveVID));
    return P_UnAssignDrive(p->PDriveVID, 1);
}

uint32_t M_GetNoVirtualLibraries(S_GET_NOVIRTUAL_LIBS *p) {
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(p->RepID);
    if (!rep) return TLE_ST_INVALID;
    // Taken from the repository's own counter, not by walking pVLibs, so it is right only while
    // whoever adds or removes a library keeps ulNoLibs in step with the list.
    p->iNoLibs = int32_t(rep->ulNoLibs);
    return 0;
}

uint32_t M_GetMaxMediaTypes(S_MAX_MEDIA_TYPES *p) {
    // A fixed answer that is not the length of the media type list: M_GetMediaTypeStrings hands
    // out five entries at most.
    p->iMaxMediaTypes = kMaxMediaTypes;
    return 0;
}

uint32_t M_GetCompressionMode(S_GET_COMPRESSION_MODE *p) {
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(p->RepID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "GetCompressionMode: Invalid RepID %d", int(p->RepID));
        return TLE_ST_INVALID;
    }
    // The stored flag says "disabled" and the answer says "enabled", so it is inverted here. Only
    // the exact value 1 counts as disabled; any other value answers 1.
    p->iCompressionState = rep->bDisableCompression == 1 ? 0 : 1;
    // Clients see just the modes 1 and 2: a stored 1 stays 1 and everything else, 0 included, is
    // answered as 2.
    p->iMode = rep->ucCompressionMode == 1 ? 1 : 2;
    return 0;
}

uint32_t M_GetNumberOfAvailableSlots(S_GET_NUMBER_OF_AVAILABLE_SLOTS *p) {
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(p->RepID);
    if (!rep) return TLE_ST_INVALID;
    uint64_t sum = 0;
    // A library with a negative slot count adds 0, so it cannot raise the number left. The 64-bit
    // sum keeps many large libraries from wrapping round.
    for (VIRTUAL_LIBRARY *l = rep->pVLibs; l; l = ListNext(l)) sum += uint64_t(std::max(l->iNoSlots, 0));
    if (sum >= kSystemSlots) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: The max number of slots limit reached. The max number is %d for whole system.",
                    int(kSystemSlots));
        return kSlotLimit;
    }
    // The test above guarantees a result of at least 1. Libraries holding 130000 slots between
    // them leave 131072 - 130000 = 1072.
    p->ulNoSlots = uint32_t(kSystemSlots - sum);
    TLEDebugMsg(__FILE__, __LINE__, "The available number of slots are %d", int(p->ulNoSlots));
    return 0;
}

uint32_t M_LoadEjectedTape(S_LOAD_EJECTED_TAPE *p) {
    PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(p->VDriveVID);
    if (!d) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LoadEjected Tape: Cannot locate drive %d",
                    int(p->VDriveVID));
        return TLE_ST_INVALID;
    }
    // Under its library's command lock, so that no move takes the tape meanwhile; the status changes
    // on the drive's thread, where host commands read it.
    TLECmdActiveLock held(V_LocateDriveInLib(d->VID));
    if (uint32_t st = TDELoadPresentTape_Clnt(d)) {
        // Status 1 from the drive client means that there was no ejected tape, and is translated
        // to 155 for the caller. Any other non-zero status means the drive did not answer properly
        // and is passed on unchanged.
        if (st != 1) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LoadEjected Tape: Drive %d did not answer %d",
                        int(d->VID), int(st));
            return st;
        }
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LoadEjected Tape: Drive %d, NO EJECTED TAPE FOUND",
                    int(d->VID));
        return kNoEjectedTape;
    }
    // Saved only after the load succeeded and while the command lock is still held, so the record
    // describes the drive with its tape and no move can come in between. The trace below relies on
    // pVirtualTape being set by that load.
    TDEWriteDriveRecord_Clnt(d);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Ejected Tape %d loaded into drive %d",
                int(d->pVirtualTape->VID), int(d->VID));
    return 0;
}

uint32_t M_CheckIfTapeExists(S_CHECK_IF_TAPE_EXISTS *p) {
    char bc[TLE_BARCODE_LEN];
    TLECopyBarCode(bc, p->sBarCode);
    // Refused before any lock is taken, and bResult keeps the value the client sent.
    if (bc[0] == '\0') return TLE_ST_INVALID;
    // The search may look into every library, so one library's lock is not enough: a tape on its
    // way between a slot and a drive could be missed.
    TLEAllCmdActiveLock held;
    p->bResult = V_LocateTapeAnyWhereFromBarCode(bc) ? 1 : 0;
    return 0;
}

uint32_t M_AddACSLSLibrary(S_ADD_ACSLS *p) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Add ACSLS Physical Library ID %d, type %d", int(p->PLibVID),
                p->iLibType);
    return 0;
}

uint32_t M_SET_TIMEZONE(S_SET_TIMEZONE *p) {
    // The unsigned field carries a signed value: 0xFFFFFF10 is stored as -240. The setting is
    // atomic, so other threads may read it without the management lock.
    giTimeZone = int32_t(p->uiTimeZone);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: time zone = %d", int(giTimeZone.load()));
    return 0;
}

uint32_t M_SetDiskCapacityThreshold(S_SET_DISK_CAPACITY_THRESHOLD *p) {
    const uint32_t v = p->uiDiskCapacityThreshold;
    // A threshold tape caching did not take is not stored: the answer says it was not set.
    if (uint32_t st = TC_SetDiskCapacityThreshold(v)) return st;
    guiDiskCapacityThreshold = v;
    TLEDebugMsg(__FILE__, __LINE__, "TAPECACHING: guiDiskCapacityThreshold=%d", int(v));
    return 0;
}

uint32_t M_GetListOfTapesBeingExported(S_GET_LIST_OF_TAPES_BEING_EXPORTED *p) {
    // The record is passed on for the list to be filled in there; the handler has no failure of
    // its own to report.
    GetListOfTapesBeingExported(p);
    return 0;
}

uint32_t M_SetTapeCachingPolicy(S_SET_LIB_TAPE_CACHING_POLICY *p) {
    return SetTapeCachingPolicy(p);
}

uint32_t M_DeleteLeastUsedMigratedTapes(S_DELETE_LEAST_USED_MIGRATED_TAPES *p) {
    return DeleteLeastUsedMigratedTapes(p);
}

uint32_t M_ReclaimVirtualTape(S_RECLAIM_VIRTUAL_TAPE *p) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Reclaim a vitual tape %d", int(p->TapeVID));
    return TCRelaim_VirtualTapeManualy(p->TapeVID);
}

uint32_t M_ManualMigrateToTape(S_MIGRATE_TAPE *p) {
    return TC_ManualMigrateToTape(p->TapeVID);
}

uint32_t M_DisableTapeCachingPolicy(S_DISABLE_LIB_TAPE_CACHING_POLICY *p) {
    return DisableTapeCachingPolicy(p);
}

uint32_t M_ChangeJobStatus(S_CHANGE_JOB_STATUS *p) {
    return ChangeJob(p->RepID, p->iJobID, p->iStatus);
}

uint32_t M_TapeShredding(S_TAPE_SHRED *p) {
    return TS_TapeShreddingJob(p);
}

uint32_t M_CancelTapeShredding(S_CANCEL_TAPE_SHRED *p) {
    return TS_CancelTapeShredding(p->TapeVID);
}

uint32_t M_GetTapeShreddingStatus(S_TAPE_SHRED_STATUS *p) {
    return TS_GetTapeShreddingStatus(p);
}

uint32_t M_ReportVTLServerCapacityUsage(S_VTL_CAPACITY_USAGE *p) {
    // The record has no status of its own: the trace shows the handler's, 0 until the call answers.
    TLEDebugMsg(__FILE__, __LINE__,
                "CapacityUsage: vid=%d ulTotalCapacityInMB=%d ulAvalableCapacityInMB=%d uiStatus=%d",
                int(p->TapeVID), int(p->ulTotalCapacityInMB), int(p->ulAvalableCapacityInMB), 0);
    return TC_CheckSystemSpaceUsage(p);
}

uint32_t M_GetReclamationTapeList(S_GETRECLAIM_TAPE_LIST *p) {
    // The range is half open, the end not included, and both bounds are copied first because the
    // record is later handed to TC_GetTapeListForRelamation, which may change it.
    const int start = p->iStartTapeNo, end = p->iEndTapeNo;
    TLEDebugMsg(__FILE__, __LINE__, "Get list of tapes: StartTapeNo %d EndTapeNo %d", start, end);
    // An empty or reversed range counts as success with nothing to list. The client must compare
    // its own bounds, since status 0 alone does not tell it that pTapeInfo was replaced.
    if (start >= end) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: StartTapeNo(%d) >= iEndTapeNo(%d), No list available\n",
                    start, end);
        return 0;
    }
    // Subtracting in 64 bits keeps extreme bounds from overflowing int. Start 10 and end 15 give 5
    // entries; the test above makes n at least 1, so list[0] exists for the trace further down.
    const int64_t n = int64_t(end) - int64_t(start);
    const long long bytes = (long long)(n * int64_t(sizeof(RECLAIM_TAPE_INFO)));
    auto *list = static_cast<RECLAIM_TAPE_INFO *>(calloc(size_t(n), sizeof(RECLAIM_TAPE_INFO)));
    if (!list) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "Unable to malloc %lld memory for getting a list of tape to be relaimed", bytes);
        return TLE_ST_NO_MEMORY;
    }
    TLEDebugMsg(__FILE__, __LINE__, "Allocated memory=%p, size=%lld\n", static_cast<void *>(list), bytes);
    // The list is zeroed beforehand, so entries that the subsystem does not fill read as 0 instead
    // of stale memory.
    if (uint32_t st = TC_GetTapeListForRelamation(p, list)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Get reclamation tape list - Error %d", int(st));
        free(list);
        return st;
    }
    TLEDebugMsg(__FILE__, __LINE__,
                "TAPECACHING: Get reclamation tape list - the first tape VID %d, endOfTapeIndex=%d",
                int(list[0].TapeVID), p->iEndTapeNo);
    // Allocated before the record is touched, so a failure here can still free the list and leave
    // pTapeInfo as the client sent it.
    auto **pair = static_cast<void **>(malloc(2 * sizeof(void *)));
    if (!pair) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: M_GetReclamationTapeList: malloc failed\n");
        free(list);
        return TLE_ST_NO_MEMORY;
    }
    pair[0] = p->pTapeInfo;
    pair[1] = list;
    // From here on pTapeInfo does not point at tape entries, whatever its type says: it points at
    // two pointers, the client's earlier one and the new list. The receiver has to unpack them and
    // free both the pair and the list.
    p->pTapeInfo = reinterpret_cast<RECLAIM_TAPE_INFO *>(pair);
    return 0;
}

uint32_t M_GetPTapeListInScratchCategory(S_GET_PTAPE_LIST *p) {
    TLEDebugMsg(__FILE__, __LINE__, "K400: Get tape list from scratch category for HARLAN K400 library");
    // Cleared before the first exit, so no failure leaves the client's own pointer value looking
    // like a list to be read or freed.
    p->pTapeList = nullptr;
    _LCB *h = library_manager_lib(p->PLibVID, false);
    if (!h) return TLE_ST_INVALID;
    TLEDebugMsg(__FILE__, __LINE__, "K400: Number of the tapes request is %d", p->iAllocated);
    p->iReturned = 0;
    if (p->iAllocated <= 0) return 0;
    // A request for 300000 tapes is cut to 262144, which bounds the allocation whatever the client
    // asks for. The cut size, not iAllocated, is what the library is told it may fill.
    const int n = int(std::min<int64_t>(p->iAllocated, TLE_MGT_MAX_LIST));
    auto *list = static_cast<PTAPE_INFO *>(calloc(size_t(n), sizeof(PTAPE_INFO)));
    if (!list) {
        TLEDebugMsg(__FILE__, __LINE__, "K400: Failed to allocate mem for physical tape list");
        return TLE_ST_NO_MEMORY;
    }
    int found = 0;
    if (uint32_t st = P_HARLANK400GetScratchTapeList(h, list, n, &found)) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: Faile to get physical librar %d tape list from scratch category",
                    int(p->PLibVID));
        free(list);
        return st;
    }
    // The reported count is held within the list, so a library that found more tapes than fit
    // cannot make the reader run past the end. With none found the list is still handed over, with
    // a count of 0.
    p->iReturned = std::clamp(found, 0, n);
    p->pTapeList = list;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Total tapes in scratch category are %d", p->iReturned);
    return 0;
}

uint32_t M_AssignTapeToVTLCategory(S_CHANGE_CATEGORY_OF_TAPE *p) {
    return change_category(p, true);
}

uint32_t M_UnassignTapeFromVTLCategory(S_CHANGE_CATEGORY_OF_TAPE *p) {
    return change_category(p, false);
}

uint32_t M_CheckStubHasPTape(S_STUB_HAS_PTAPE *p) {
    char bc[TLE_BARCODE_LEN] = {};
    bool stub = false;
    {
        PVIRTUAL_TAPE t = nullptr;
        // The lock was already taken by TLELockLibOfTape, so it is adopted, not taken again, and
        // is released at the end of this block on every path.
        TLECmdActiveLock held(TLELockLibOfTape(p->TapeVID, &t), std::adopt_lock);
        if (!t) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot locate Tape %d in any virtual libs",
                        int(p->TapeVID));
            return TLE_ST_INVALID;
        }
        stub = t->bStubTape != 0;
        // The barcode is copied because t may only be used under the library's lock, while the
        // physical search below runs without it and so does not hold up the library's moves.
        TLECopyBarCode(bc, t->sBarCode);
    }
    if (!stub) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: The tape VID %d is not direct link tape", int(p->TapeVID));
        return TLE_ST_INVALID;
    }
    TLEDebugMsg(__FILE__, __LINE__, "The direct link tape has the barcode %s", bc);
    _LCB *h = P_LocateTape(bc);
    if (!h) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Cannot locate tape [%s] in any physical libraries", bc);
        return kNoPhysTape;
    }
    p->PLibVID = h->VID;
    return 0;
}
