// The library copy threads the job daemon starts. The export runs the copy the layer above installs;
// without one, and for imports, a thread ends its job through the end steps a copy has (failure
// event, "jobcompleted", the operator's notice, reservations released, final state, deletion), as a
// failure.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "bvntrace.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_jobs.h"
#include "tle_phys_lists.h"
#include "tle_repository.h"
#include "tle_store_hooks.h"
#include "tle_vault.h"

namespace {

std::atomic<tle_job_copy_fn> g_stand_in{nullptr};
std::atomic<tle_job_export_fn> g_export{nullptr};

constexpr uint32_t kCancelled = 120;
constexpr uint32_t kFailed = 0xFFFFFFFFu;  // a failure without a device's sense: the plain failure notice
constexpr char kCachingDesc[] = "Tape Caching Job";

uint32_t final_state(uint32_t result) {
    return result == 0 ? TLE_JOB_COMPLETED : result == kCancelled ? TLE_JOB_CANCELLED : TLE_JOB_FAILED;
}

// The job's result: nothing was copied, so never a success; a cancel asked meanwhile gives 120.
uint32_t run(REP_CONTROL_BLOCK *pRep, PJOB pJob, bool bExport) {
    uint32_t result = kFailed;
    if (auto fn = g_stand_in.load()) {
        if (uint32_t r = fn(pJob, bExport)) result = r;
    }
    LockJobQueueAccess(pRep);
    if (pJob->ulJobStatus == TLE_JOB_CANCEL_REQUESTED) result = kCancelled;
    UnlockJobQueueAccess(pRep);
    return result;
}

struct Texts {
    char vbc[TLE_BARCODE_LEN + 4];
    char pbc[TLE_BARCODE_LEN + 4];  // "N/A" for none
    explicit Texts(const JOB *j) {
        snprintf(vbc, sizeof vbc, "%.12s", j->sVBarCode);
        snprintf(pbc, sizeof pbc, "%.12s", j->sPBarCode[0] ? j->sPBarCode : "N/A");
    }
};

// The end steps shared by both threads; the job is not touched after its deletion.
void finish(REP_CONTROL_BLOCK *pRep, PJOB pJob, uint32_t result, bool bReleaseVault) {
    TLEJobCompletedNotice(pJob->ulJobID, pRep->RepVID, result, 0, 0, pJob->ulJobType);
    SendIEJobStatusUpCall(result, pJob);
    char bc[TLE_BARCODE_LEN];
    snprintf(bc, sizeof bc, "%.12s", pJob->sPBarCode);
    if (bc[0])
        P_FreeTape(pJob->PLibVID, bc);
    else
        P_FreeSlot(pJob->PLibVID, int(pJob->uiPSlot));
    LockJobQueueAccess(pRep);
    _DCB *d = pJob->hDrive;
    pJob->hDrive = nullptr;
    UnlockJobQueueAccess(pRep);
    if (d) P_FreeDrive(d);
    if (bReleaseVault) V_FreeTapeInVault(pJob->TapeVID);
    SetJobStatus(pJob, final_state(result));
    DeleteJob(pJob);
    TLEJobThreadLeave(pRep);
}

}  // namespace

void TLESetJobCopyStandIn(tle_job_copy_fn fn) {
    g_stand_in = fn;
}

void TLESetJobExportCopy(tle_job_export_fn fn) {
    g_export = fn;
}

void *JobExportToLibThread(void *p) {
    auto *j = static_cast<PJOB>(p);
    init_tlog("vtl_etol");
    REP_CONTROL_BLOCK *rep = TLERepOfJob(j);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ExportToLib: job of no repository");
        return nullptr;
    }
    if (auto fn = g_export.load()) {
        fn(j);
        return nullptr;
    }
    tle_phys_placeholder_note("JobExportToLibThread", j->ulJobID);
    const uint32_t result = run(rep, j, true);
    const Texts t(j);
    if (result == kCancelled) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Job %d cancelled", int(j->ulJobID));
        Log('I', 40020, "Job cancelled", "$%d", int(j->ulJobID));
    } else {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ExportToLib: Job %d: export to physical tape is not available",
                    int(j->ulJobID));
        Log('E', 40074, "ExportJob failed", "$%d$%d$%s$%s", int(j->ulJobID), int(result), t.vbc, t.pbc);
    }
    const bool caching = strncmp(j->sJobDesc, kCachingDesc, sizeof j->sJobDesc) == 0;
    finish(rep, j, result, !caching);
    return nullptr;
}

void *JobImportFromLibThread(void *p) {
    auto *j = static_cast<PJOB>(p);
    init_tlog_ex("vtl_ifroml_%ld", long(j->ulJobID));
    REP_CONTROL_BLOCK *rep = TLERepOfJob(j);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ImportFromLib: job of no repository");
        return nullptr;
    }
    tle_phys_placeholder_note("JobImportFromLibThread", j->ulJobID);
    const uint32_t result = run(rep, j, false);
    const Texts t(j);
    if (result == kCancelled) {
        TLEDebugMsg(__FILE__, __LINE__, "Cancelling Job %d...", int(j->ulJobID));
        Log('I', 40020, "Job cancelled", "$%d", int(j->ulJobID));
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Import -Copy mode- Cancelled, deleting Tape %d", int(j->TapeVID));
    } else {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ImportFromLib: Job %d: import from physical tape is not available",
                    int(j->ulJobID));
        Log('E', 40076, "ImportJob failed", "$%d$%d$%s$%s", int(j->ulJobID), int(result), t.pbc, t.vbc);
    }
    // The tape made for the import holds nothing.
    TLEStoreDeleteTape(j->TapeVID);
    finish(rep, j, result, false);
    return nullptr;
}
