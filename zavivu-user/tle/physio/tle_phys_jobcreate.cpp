// The creation of jobs: the steps every kind shares, then each kind's own fields and event.
#include <cstdlib>
#include <cstring>

#include "bv_clock.h"
#include "tle_barcode.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_lists.h"
#include "tle_phys_jobs.h"
#include "tle_repimage.h"
#include "tle_repository.h"
#include "tle_runtime.h"
#include "tle_status.h"
#include "tle_vault.h"

namespace {

constexpr uint32_t kStatusNotInLib = 178;
constexpr uint32_t kStatusNoJob = 104;
// In uiPSlot this marks a cartridge chosen by barcode. export_job tests it again at its end to
// pick event 40088, which shows the barcode, over 40026, which shows the slot.
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

const char *crypt_text(const uint8_t *key) {
    return key && !TLEKeyIsZero(key) ? "encryption enabled" : "encryption disabled";
}

// At most n bytes of src into the n-byte field, the rest zero (the field need not end in a NUL).
void copy_bounded(char *dst, const char *src, size_t n) {
    memset(dst, 0, n);
    // strnlen stops at n, so a source with no NUL in its first n bytes is not read past them. A
    // null source leaves the field all zero.
    if (src) memcpy(dst, src, strnlen(src, n));
}

// The creation steps every kind shares; fill sets the kind's fields. The job stored and queued, or null
// (nothing stored: the record is freed).
template <class Fill>
PJOB create_job(REP_CONTROL_BLOCK *pRep, const char *Desc, Fill fill) {
    auto *j = static_cast<PJOB>(tle_kmalloc(sizeof(JOB), 0));
    if (!j) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CreateJob: No memory");
        Log('E', 40029, "No memory", "$%d", int(pRep->RepVID));
        return nullptr;
    }
    // The fill functions rely on this: they skip a null key, a missing tape info and the fields
    // their kind has no use for, which then read as zero.
    memset(j, 0, sizeof *j);
    const int64_t now = bv_wall_us();
    // Microseconds are split into seconds and remainder: 5250000 gives tv_sec 5 and tv_usec
    // 250000.
    j->CreateTime.tv_sec = uint32_t(now / 1000000);
    j->CreateTime.tv_usec = uint32_t(now % 1000000);
    copy_bounded(j->sJobDesc, Desc, sizeof j->sJobDesc);
    j->ulClientID = 0;
    j->ulJobID = GetNewJobID(pRep);
    // The kind's fields must be set before the job is stored and queued, since the daemon acts on
    // state and type as soon as it finds the job.
    fill(j);
    // Storing comes before queueing so that a failure can simply free the record: no other thread
    // has seen it yet. Once queued, the record is freed by the daemon's walk instead.
    if (uint32_t st = Rep_AddUpdateJob(pRep, j, true)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Rep_AddJob failed %d", int(st));
        free(j);
        return nullptr;
    }
    TLEQueueJob(pRep, j);
    // A failed write is logged and nothing more. The job is already in the queue by now, so it
    // still runs and the caller still gets it.
    if (uint32_t st = WriteRepository(pRep))
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CreateJob: WriteRepository failed %d", int(st));
    // The wake-up follows the queueing, so the walk it starts finds the new job instead of leaving
    // it for the next 60 s cycle.
    TLEWakeJobDaemon(pRep);
    TLEJobNotice(j->ulJobID, pRep->RepVID, true);
    return j;
}

// Looks the tape up under the vault lock and drops the lock before returning, so the caller holds
// no lock while it creates the job. Callers test for null and then try the virtual libraries where
// that is allowed.
REP_CONTROL_BLOCK *rep_in_vault(uint32_t TapeVID) {
    LockVault();
    REP_CONTROL_BLOCK *r = LocRepFromTapeVIDInVault(TapeVID);
    UnlockVault();
    return r;
}

}  // namespace

namespace {

// bNeedTape: the library must hold the cartridge (an auto-archive job is created without it).
PJOB export_job(uint32_t uiJobType, uint32_t TapeVID, const PHYS_TAPE_INFO *pPTapeInfo, uint32_t PLibVID,
                uint32_t PDriveVID, uint32_t uiJobStatus, uint8_t bMoveToIESlotAfterExport, const char *Desc,
                uint32_t uiDeleteDelayInDays, uint8_t bTapeCaching, const uint8_t *ExportKey,
                uint8_t bIncrementalExport, bool bNeedTape) {
    REP_CONTROL_BLOCK *rep = rep_in_vault(TapeVID);
    // A tape-caching tape stays in its library while it is migrated.
    if (!rep && bTapeCaching) rep = LocRepFromTapeVIDInVLibs(TapeVID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot Locate Repository for Tape %d", int(TapeVID));
        return nullptr;
    }
    char vbc[TLE_BARCODE_LEN] = {};
    GetVirtualTapeBarCode(TapeVID, vbc);
    char pbc[TLE_BARCODE_LEN] = {};
    uint32_t pslot = 0;  // a drive job names no cartridge
    // Stays -1 unless the library check below fills it in; event 40088 reports it.
    int found_slot = -1;
    // Without tape info the job goes to a stand-alone drive: no cartridge is looked for, the slot
    // stays 0 and event 40075 is logged.
    const bool lib_job = pPTapeInfo != nullptr;
    if (lib_job) {
        // Slot -1 means by barcode: the one given, else the virtual tape's own. With virtual
        // barcode A00001 and none given, pbc becomes A00001 and pslot 0xFFFFFFFF. With slot 12,
        // pslot is 12 and pbc stays empty, which later makes the daemon reserve by slot.
        if (pPTapeInfo->iSlotNo == -1) {
            pslot = kNoSlot;
            char given[TLE_BARCODE_LEN];
            TLECopyBarCode(given, pPTapeInfo->sBarCode);
            if (given[0]) {
                TLECopyBarCode(pbc, given);
                TLEDebugMsg(__FILE__, __LINE__, "Export: Using physical tape with diff barcode [%.12s]", pbc);
            } else {
                TLECopyBarCode(pbc, vbc);
                TLEDebugMsg(__FILE__, __LINE__, "Export: Using physical tape with same barcode as virtual [%.12s]",
                            pbc);
            }
        } else {
            pslot = uint32_t(pPTapeInfo->iSlotNo);
        }
        // The library is asked even when the cartridge is not needed, because the call also takes
        // found_slot for the event. Only with bNeedTape does a missing cartridge refuse the job.
        if (P_CheckIfTapeExist(PLibVID, pbc, &found_slot) != 0 && bNeedTape) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CreateExportJob(): Tape [%.12s] doesn't exist in library %d",
                        pbc, int(PLibVID));
            Log('E', 40122, "Physical tape not available", "$%s$%d", pbc, int(PLibVID));
            return nullptr;
        }
    }
    // Capturing by reference is enough here, as create_job runs the lambda before it returns and
    // does not keep it.
    PJOB j = create_job(rep, Desc, [&](PJOB n) {
        n->ulJobStatus = uiJobStatus;
        n->ulJobType = uiJobType;
        n->bMoveToIESlotAfterExport = bMoveToIESlotAfterExport;
        n->bIncrementalExport = bIncrementalExport;
        n->uiDeleteDelayInDays = uiDeleteDelayInDays;
        if (ExportKey) memcpy(n->ucKeyBuf, ExportKey, sizeof n->ucKeyBuf);
        n->TapeVID = TapeVID;
        n->PLibVID = PLibVID;
        n->PDriveVID = PDriveVID;
        n->bUnlock = 0;
        TLECopyBarCode(n->sVBarCode, vbc);
        TLECopyBarCode(n->sPBarCode, pbc);
        n->uiPSlot = pslot;
    });
    if (!j) return nullptr;
    if (!lib_job)
        Log('I', 40075, "Export Job submitted to stand alone drive", "$%d$%d$%s$%s", int(j->ulJobID), int(PDriveVID),
            vbc, crypt_text(ExportKey));
    else if (pslot == kNoSlot)
        Log('I', 40088, "Export Job submitted", "$%d$%d$%s$%s$%d$%s", int(j->ulJobID), int(PLibVID), vbc, pbc,
            found_slot, crypt_text(ExportKey));
    else
        Log('I', 40026, "Export Job submitted", "$%d$%d$%s$%d$%s", int(j->ulJobID), int(PLibVID), vbc, int(pslot),
            crypt_text(ExportKey));
    return j;
}

}  // namespace

// The export entry for callers that need the cartridge present: a missing one gives event 40122
// and null. Null also comes back when no repository holds the tape or the record could not be
// allocated or stored.
PJOB CreateExportJob(uint32_t uiJobType, uint32_t TapeVID, const PHYS_TAPE_INFO *pPTapeInfo, uint32_t PLibVID,
                     uint32_t PDriveVID, uint32_t uiJobStatus, uint8_t bMoveToIESlotAfterExport, const char *Desc,
                     uint32_t uiDeleteDelayInDays, uint8_t bTapeCaching, const uint8_t *ExportKey,
                     uint8_t bIncrementalExport) {
    return export_job(uiJobType, TapeVID, pPTapeInfo, PLibVID, PDriveVID, uiJobStatus, bMoveToIESlotAfterExport,
                      Desc, uiDeleteDelayInDays, bTapeCaching, ExportKey, bIncrementalExport, true);
}

// The repository comes from the virtual library that receives the tape, not from the vault.
// Whether the cartridge is there is not checked now; that shows when the daemon tries to reserve
// it in prepare_import.
PJOB CreateImportJob(uint32_t uiJobType, uint32_t PLibVID, uint32_t PDriveVID, const PHYS_TAPE_INFO *pPTapeInfo,
                     uint32_t NewTapeVID, uint32_t VLibVID, const PHYS_TAPE_INFO *pVTapeInfo, uint32_t uiJobStatus,
                     const char *Desc, const uint8_t *ImportKey) {
    REP_CONTROL_BLOCK *rep = LocRepositoryFromVDevVID(VLibVID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Cannot Locate Repository for VLibVID %d", int(VLibVID));
        return nullptr;
    }
    return create_job(rep, Desc, [&](PJOB n) {
        n->ulJobStatus = uiJobStatus;
        n->ulJobType = uiJobType;
        n->TapeVID = NewTapeVID;
        n->PLibVID = PLibVID;
        n->PDriveVID = PDriveVID;
        n->VLibVID = VLibVID;
        if (ImportKey) memcpy(n->ucKeyBuf, ImportKey, sizeof n->ucKeyBuf);
        if (pPTapeInfo) {
            TLECopyBarCode(n->sPBarCode, pPTapeInfo->sBarCode);
            // A slot of -1 is stored as 0xFFFFFFFF. The daemon reads this field only when the job
            // has no physical barcode.
            n->uiPSlot = uint32_t(pPTapeInfo->iSlotNo);
        }
        // Without virtual tape info the barcode stays empty from the zeroed record, so the step
        // after this one fills it from the cartridge.
        if (pVTapeInfo) {
            TLECopyBarCode(n->sVBarCode, pVTapeInfo->sBarCode);
            n->uiVSlot = uint32_t(pVTapeInfo->iSlotNo);
        }
        // A virtual tape without a barcode of its own takes the cartridge's.
        if (pPTapeInfo && n->sVBarCode[0] == '\0') TLECopyBarCode(n->sVBarCode, n->sPBarCode);
    });
}

// Queues a job that starts in the wait-for-mail-slot state, so the daemon goes straight to
// MoveTapeToIESlot and no copy thread or drive is involved. The cartridge is the one carrying the
// virtual tape's barcode.
uint32_t CreateJobToMoveTapeToIESlot(_LCB *hLib, VIRTUAL_TAPE *pTape) {
    if (!hLib || !pTape) return TLE_ST_INVALID;
    char bc[TLE_BARCODE_LEN];
    TLECopyBarCode(bc, pTape->sBarCode);
    int slot = -1;
    // The slot found only proves the cartridge is present. The job keeps the barcode alone, so it
    // still finds the cartridge if that changes slot before the move.
    if (P_GetTapeSlotNo(hLib, bc, &slot) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CreateJobToMoveTapeToIESlot: Tape [%.12s] not in library %d", bc,
                    int(hLib->VID));
        Log('E', 40032, "Moving tape to IE slot job, physical tape not available", "$%s", bc);
        return kStatusNotInLib;
    }
    // The tape may be in the vault or still in a virtual library; both are tried, the vault first.
    REP_CONTROL_BLOCK *rep = rep_in_vault(pTape->VID);
    if (!rep) rep = LocRepFromTapeVIDInVLibs(pTape->VID);
    if (!rep) return TLE_ST_INVALID;
    const uint32_t TapeVID = pTape->VID, LibVID = hLib->VID;
    PJOB j = create_job(rep, "Moving Tape To IESlot", [&](PJOB n) {
        n->ulJobStatus = TLE_JOB_WAIT_IE_SLOT;
        n->ulJobType = TLE_JOBT_MOVE_TO_IE_SLOT;
        n->bMoveToIESlotAfterExport = 1;
        n->uiDeleteDelayInDays = 0;
        TLECopyBarCode(n->sPBarCode, bc);
        n->TapeVID = TapeVID;
        n->PLibVID = LibVID;
        n->PDriveVID = 0;
    });
    return j ? 0 : kStatusNoJob;
}

namespace {

constexpr uint32_t kStatusNoPhysLib = 131;
constexpr uint32_t kPolicyDisabled = 3;
constexpr uint32_t kPolicyCopy = 1;
constexpr uint32_t kPolicyMove = 2;
constexpr uint32_t kPolicyMailSlotBit = 0x80000000u;
// Libraries with drives beyond the first 128 are not collected and so not tried for auto-archive.
constexpr size_t kMaxLibs = 128;

struct LibsWithDrives {
    uint32_t vid[kMaxLibs];
    size_t n = 0;
};
// Collects through a search callback: returning false for each library keeps the search going to
// the end. The const_cast is sound because the caller passes a non-const LibsWithDrives as
// context.
bool collect_with_drives(const _LCB *l, const void *ctx) {
    auto *c = static_cast<LibsWithDrives *>(const_cast<void *>(ctx));
    if (l->iDrivesInLib > 0 && c->n < kMaxLibs) c->vid[c->n++] = l->VID;
    return false;
}
bool any_lib(const _LCB *, const void *) {
    return true;
}

}  // namespace

// Settles policy, delay, key and physical library, then queues a ready export job. A 0 result does
// not prove that a job exists: a direct-access tape, or one whose own policy is disabled, also
// returns 0 with nothing created.
uint32_t CreateAutoArchiveJob(VIRTUAL_LIBRARY *pLib, VIRTUAL_TAPE *pTape) {
    uint32_t scripted = 0;
    if (tle_phys_placeholder_scripted("CreateAutoArchiveJob", &scripted)) return scripted;
    if (!pLib || !pTape) return TLE_ST_INVALID;
    if (!tle_phys_find_lib(any_lib, nullptr)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AutoArchive: No physical library");
        return kStatusNoPhysLib;
    }
    // Only a check that the library belongs to a repository; export_job finds the job's repository
    // from the tape itself.
    if (!LocRepositoryFromVDevVID(pLib->VID)) return TLE_ST_INVALID;
    if (pTape->bDirectAccess) return 0;
    // The tape's own policy, with its delay, library and key, before the library's.
    const bool own = pTape->uiAutoArchPolicy != 0;
    const uint32_t policy = own ? pTape->uiAutoArchPolicy : pLib->uiAutoArchPolicy;
    const uint32_t delay = own ? pTape->uiDeleteDelayInDays : pLib->uiDeleteDelayInDays;
    const uint32_t configured = own ? pTape->AutoArchPLibVID : pLib->AutoArchPLibVID;
    const uint8_t *key = own ? pTape->ucKeyBuf : pLib->ucKeyBuf;
    // The top bit is a flag beside the policy number. 0x80000002 gives kind 2, a move, with
    // to_mail_slot 1; plain 1 gives a copy that stays out of the mail slot.
    const uint32_t kind = policy & ~kPolicyMailSlotBit;
    if (own && policy == kPolicyDisabled) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Tape %d auto archive policy is set to disable", int(pTape->VID));
        return 0;
    }
    if (own && kind != kPolicyCopy && kind != kPolicyMove) return TLE_ST_INVALID;
    const uint32_t type = kind == kPolicyCopy ? TLE_JOBT_LIB_EXPORT_COPY : TLE_JOBT_LIB_EXPORT_MOVE;
    const uint8_t to_mail_slot = (policy & kPolicyMailSlotBit) ? 1 : 0;
    char bc[TLE_BARCODE_LEN];
    TLECopyBarCode(bc, pTape->sBarCode);

    uint32_t plib = configured;
    // Both 0 and 0xFFFFFFFF mean that no library was configured. A configured library is kept even
    // when it lacks the cartridge: the event is logged and the job is still created for it.
    if (configured != 0 && configured != 0xFFFFFFFFu) {
        if (P_CheckIfTapeExist(plib, bc, nullptr) != 0)
            Log('E', 40032, "Auto archive job, physical tape not available", "$%s", bc);
    } else {
        LibsWithDrives libs;
        tle_phys_find_lib(collect_with_drives, &libs);
        if (libs.n == 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: AutoArchive: No physical library with drives");
            return kStatusNoPhysLib;
        }
        // Stops at the first library holding the cartridge. With three libraries and no match, i
        // reaches 3, the event is logged and i falls back to 2.
        size_t i = 0;
        while (i < libs.n && P_CheckIfTapeExist(libs.vid[i], bc, nullptr) != 0) ++i;
        if (i == libs.n) {
            Log('E', 40032, "Auto archive job, physical tape not available", "$%s", bc);
            i = libs.n - 1;  // the last library with drives that was tried
        }
        plib = libs.vid[i];
    }
    // Slot -1 makes export_job choose the cartridge by barcode and not by slot.
    const PHYS_TAPE_INFO same{-1, ""};
    // The last argument lets the job exist before its cartridge does; prepare_export checks again
    // and leaves the job ready while the cartridge is missing. Caching is passed as 0, so the tape
    // must be in the vault, else the result is 104.
    PJOB j = export_job(type, pTape->VID, &same, plib, 0xFFFFFFFFu, TLE_JOB_READY, to_mail_slot, "Auto Archive Job",
                        delay, 0, key, 1, false);
    return j ? 0 : kStatusNoJob;
}
