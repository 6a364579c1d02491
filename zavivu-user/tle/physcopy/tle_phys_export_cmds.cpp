// The export submission of the management commands 41 (to a stand-alone drive, started at once) and
// 42 (to a physical library, one queued job per tape).
#include <cstdio>
#include <cstring>

#include "bvntrace.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_phys_export.h"
#include "tle_phys_jobs.h"
#include "tle_phys_lists.h"
#include "tle_repository.h"
#include "tle_runtime.h"
#include "tle_vault.h"

namespace {

// Turns an export request into jobs. A drive export reserves the drive and then the vault tape,
// creates a job that is already active, and hands it with both reservations to its own thread. A
// library export reserves neither drive nor tape: it checks the whole list first, then creates one
// ready job per tape that passes the second loop's tests. Both paths accept copy or move, with the
// top bit of the mode as a separate flag.
constexpr uint32_t kBadParam = 103, kDriveBusy = 109, kTapeLocked = 110, kNoJob = 111, kNoDrives = 113,
                   kCachingRefused = 203;
constexpr uint32_t kModeToIESlot = 0x80000000u, kModeCopy = 1, kModeMove = 2;
constexpr uint32_t kDriveExportCopy = 1;
constexpr uint32_t kNoVID = 0xFFFFFFFFu;
constexpr uint32_t kCachingSubmitted = 0x02;  // vault status: already in a tape-caching export job

}  // namespace

// Reservations are taken in the order drive, tape, job, and each failure branch gives back what
// was taken before it. After a successful start nothing is released here, because the thread then
// holds the drive, the tape and the job.
uint32_t ExportTapeToDrive(uint32_t TapeVID, uint32_t PDriveVID, int iExportMode, const char *sJobDesc,
                           uint32_t uiDeleteDelayInDays, const uint8_t *ucExportKey) {
    // The cast makes the top bit testable as a plain mask: 0x80000002 arrives as a negative int,
    // loses the flag below and goes on as 2, a move.
    uint32_t mode = uint32_t(iExportMode);
    if (mode & kModeToIESlot) {
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_INFO: ExportToDrive: Move Tape to IE after export not supported, ignoring. PDrive %d, Tape %d",
                    int(PDriveVID), int(TapeVID));
        mode &= ~kModeToIESlot;
    }
    if (mode != kModeCopy && mode != kModeMove) return kBadParam;
    VAULT_ENTRY ve;
    if (CopyVaultEntry(TapeVID, nullptr, &ve) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ExportToDrive: tape %d is not in the vault", int(TapeVID));
        return kBadParam;
    }
    // The drive comes first, so a busy drive returns before the tape has been touched.
    _DCB *d = P_LockDrive(PDriveVID);
    if (!d) return kDriveBusy;
    if (V_LockTapeInVaultNoWait(TapeVID) != 0) {
        P_FreeDrive(d);
        return kTapeLocked;
    }
    PJOB j = CreateExportJob(mode == kModeCopy ? kDriveExportCopy : TLE_JOBT_DRIVE_EXPORT_MOVE, TapeVID, nullptr,
                             kNoVID, PDriveVID, TLE_JOB_ACTIVE, 0, sJobDesc, uiDeleteDelayInDays, 0, ucExportKey, 0);
    // Covers two failures at once: no job was created, or its repository was not found. Only in
    // the second is there a job to delete.
    REP_CONTROL_BLOCK *rep = j ? TLERepOfJob(j) : nullptr;
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ExportTapeToDrive: CreateJob Failed");
        if (j) DeleteJob(j);
        P_FreeDrive(d);
        V_FreeTapeInVault(TapeVID);
        return kNoJob;
    }
    // The drive handle and bUnlock are set under the queue lock and before the thread exists, so
    // the thread finds them in place when it starts.
    LockJobQueueAccess(rep);
    j->hDrive = d;
    j->bUnlock = 1;
    UnlockJobQueueAccess(rep);
    // Entered before the thread is created, so the thread cannot run ahead of it; a failed start
    // must undo it with the matching leave.
    TLEJobThreadEnter(rep);
    if (CreateTLEThread(JobExportToDriveThread, j, "vtl_etod", 0) != 0) {
        TLEJobThreadLeave(rep);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ExportTapeToDrive: thread not started");
        P_FreeDrive(d);
        V_FreeTapeInVault(TapeVID);
        SetJobStatus(j, TLE_JOB_FAILED);
        DeleteJob(j);
        return kNoJob;
    }
    return 0;
}

// The two lists run in parallel: entry i of pPTapeList is the target of entry i of pVTapeList, so
// both need uiNoTapes entries. The result is 203 if any tape was refused over tape caching, even
// when others were queued. With three tapes, the first good, the second blank and the third
// refused, one job is created and 203 returned.
uint32_t ExportTapeToLib(const uint32_t *pVTapeList, const PHYS_TAPE_INFO *pPTapeList, uint32_t uiNoTapes,
                         uint32_t LibVID, uint32_t uiExportMode, const char *Desc, uint32_t uiDeleteDelayInDays,
                         const uint8_t *ExportKey) {
    const uint32_t mode = uiExportMode & ~kModeToIESlot;
    if (!pVTapeList || !pPTapeList || uiNoTapes == 0 || (mode != kModeCopy && mode != kModeMove)) {
        TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: ExportTapeToLib: Invalid parameter");
        return kBadParam;
    }
    _LCB *lib = P_HoldLib(LibVID);
    if (!lib) return kBadParam;
    const int drives = lib->iDrivesInLib;
    // The names are copied while the library is held, since lib is not used after the release. The
    // precision limits the read to the field size, so a field without a terminator is handled too.
    char product[sizeof lib->sProductID + 1], serial[sizeof lib->sSerialNumber + 1];
    snprintf(product, sizeof product, "%.*s", int(sizeof lib->sProductID), lib->sProductID);
    snprintf(serial, sizeof serial, "%.*s", int(sizeof lib->sSerialNumber), lib->sSerialNumber);
    P_ReleaseLib(lib);
    if (drives <= 0) {
        TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: ExportTapeToLib: No free drives in Lib..");
        return kNoDrives;
    }
    VAULT_ENTRY ve;
    // A first pass over all tapes, so that one unknown tape rejects the request before any job
    // exists.
    for (uint32_t i = 0; i < uiNoTapes; ++i) {
        if (CopyVaultEntry(pVTapeList[i], nullptr, &ve) != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ExportTapeToLib: Cannot locate tape %d", int(pVTapeList[i]));
            return kBadParam;
        }
    }
    uint32_t result = 0;
    // Jobs created in earlier rounds stay queued when a later round returns early.
    for (uint32_t i = 0; i < uiNoTapes; ++i) {
        if (CopyVaultEntry(pVTapeList[i], nullptr, &ve) != 0) return kBadParam;  // deleted meanwhile
        char vbc[TLE_BARCODE_LEN], pbc[TLE_BARCODE_LEN];
        snprintf(vbc, sizeof vbc, "%.12s", ve.sBarCode);
        snprintf(pbc, sizeof pbc, "%.12s", pPTapeList[i].sBarCode);
        // Both conditions must hold; a tape that is locked for another reason passes on to the
        // next tests.
        if (ve.bLocked && (ve.uiTapeCachingStatus & kCachingSubmitted)) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: TAPECACHING: The tape [%s] has already been submitted into export job by tapecaching",
                        vbc);
            result = kCachingRefused;
            continue;
        }
        // A blank tape is skipped without changing the result, so a list of only blank tapes
        // returns 0.
        if (ve.ullEndOfData == 0) {
            TLEDebugText(__FILE__, __LINE__, "TLE_INFO: ExportToDriveThread: No data on tape");
            Log('I', 40121, "The tape has no data. No export job needto be submitted", "$%s", vbc);
            continue;
        }
        if (CheckIfPhysicalTapeUsedForTapeCaching(LibVID, pbc)) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: An export job is not allowed because physical tape [%s] in library [%s][%s] is being "
                        "used by tape caching.",
                        pbc, product, serial);
            result = kCachingRefused;
            continue;
        }
        // The job is created ready rather than active and with no drive chosen. The top bit of the
        // mode travels as its own argument: 0x80000001 gives a copy job with that argument set to
        // 1.
        PJOB j = CreateExportJob(mode == kModeCopy ? TLE_JOBT_LIB_EXPORT_COPY : TLE_JOBT_LIB_EXPORT_MOVE,
                                 pVTapeList[i], &pPTapeList[i], LibVID, kNoVID, TLE_JOB_READY,
                                 (uiExportMode & kModeToIESlot) ? 1 : 0, Desc, uiDeleteDelayInDays, 0, ExportKey, 0);
        if (!j) {
            TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: ExportTapeToDrive: CreateJob Failed");
            return kNoJob;
        }
        TLEDebugMsg(__FILE__, __LINE__, "New Export Job Created... Job %d, Tape %d [%s] to [%s]", int(j->ulJobID),
                    int(pVTapeList[i]), vbc, pbc);
    }
    return result;
}
