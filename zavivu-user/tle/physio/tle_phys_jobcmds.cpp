// The job queue's management operations and the queries other parts make of it.
#include <string>
#include <vector>

#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_phys_jobs.h"
#include "tle_repository.h"
#include "tle_runtime.h"
#include "tle_status.h"
#include "tle_store_hooks.h"

namespace {

// ChangeJob's answer for a job that is being copied; such a job can be cancelled but neither held
// nor resumed.
constexpr uint32_t kStatusJobActive = 184;
constexpr uint32_t kStatusUnknownState = 122;
// Bounds two things in CancelAllJobs: how many job ids one call collects, and how many queue nodes
// each wait check looks at per id.
constexpr size_t kCancelAllMax = 128;
// With the 60 sleeps below, CancelAllJobs waits at most 60 × 4000 ms = 240 s, plus the time its
// checks take.
constexpr int kCancelAllSleepMs = 4000;
constexpr int kCancelAllSleeps = 60;

// The cast relies on a link pointing at the start of the next job, and the loops here rely on the
// last link being null. Follow it only while holding the repository's job queue lock.
PJOB next_job(PJOB j) {
    return reinterpret_cast<PJOB>(j->List.next);
}
REP_CONTROL_BLOCK *next_rep(REP_CONTROL_BLOCK *p) {
    return reinterpret_cast<REP_CONTROL_BLOCK *>(p->List.next);
}

// A test that scripts op gets that status (the call line recorded); otherwise false.
bool scripted(const char *op, const std::string &args, uint32_t *st) {
    if (!tle_phys_placeholder_scripted(op, st)) return false;
    // CancelJob(3, 17) is recorded as "CancelJob 3 17".
    tle_phys_cmd_note(std::string(op) + " " + args);
    return true;
}

}  // namespace

// What happens depends on the state found under the queue lock: an active job is only marked and
// ends later, a waiting or held one is deleted at once, and one already deleted or cancelled
// counts as success. A return of 0 therefore does not mean that the job has left the queue.
uint32_t CancelJob(uint32_t RepID, int iJobID) {
    uint32_t st = 0;
    if (scripted("CancelJob", std::to_string(RepID) + " " + std::to_string(iJobID), &st)) return st;
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(RepID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CancelJob: Cannot Locate Repository %d", int(RepID));
        return TLE_ST_INVALID;
    }
    LockJobQueueAccess(rep);
    PJOB j = rep->JobList.pJobList;
    while (j && j->ulJobID != uint32_t(iJobID)) j = next_job(j);
    if (!j) {
        UnlockJobQueueAccess(rep);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CancelJob: Cannot Locate Job %d", iJobID);
        return TLE_ST_INVALID;
    }
    switch (j->ulJobStatus) {
    case TLE_JOB_ACTIVE:
        j->ulJobStatus = TLE_JOB_CANCEL_REQUESTED;  // the copy thread stops
        UnlockJobQueueAccess(rep);
        return 0;
    case TLE_JOB_DELETED:
    case TLE_JOB_CANCEL_REQUESTED:
    case TLE_JOB_CANCELLED:
        UnlockJobQueueAccess(rep);
        return 0;
    case TLE_JOB_READY:
    case TLE_JOB_WAIT_IE_SLOT:
    case TLE_JOB_ON_HOLD: {
        // Type and tape are copied while the lock is held, so nothing needs reading from the job
        // after its release.
        const uint32_t type = j->ulJobType, tape = j->TapeVID;
        // Deleted under the mutex's eye: nothing else can start or free it in between.
        j->ulJobStatus = TLE_JOB_DELETED;
        UnlockJobQueueAccess(rep);
        // For the two import copy types the tape goes with the job; for other types it stays in
        // the store.
        if (type == TLE_JOBT_DRIVE_IMPORT_COPY || type == TLE_JOBT_LIB_IMPORT_COPY) TLEStoreDeleteTape(tape);
        DeleteJob(j);
        Log('I', 40020, "Job cancelled", "$%d", iJobID);
        return 0;
    }
    // A completed job has no case of its own, so cancelling it ends here with 122.
    default: {
        const uint32_t state = j->ulJobStatus;
        UnlockJobQueueAccess(rep);
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Job %d in unknown state %d", iJobID, int(state));
        return kStatusUnknownState;
    }
    }
}

// Accepts only hold and resume as iStatus, and leaves the actual transition to SetJobStatus.
// Asking for the state the job is already in gives 0 and changes nothing.
uint32_t ChangeJob(uint32_t RepID, int iJobID, int iStatus) {
    uint32_t st = 0;
    if (scripted("ChangeJob", std::to_string(RepID) + " " + std::to_string(iJobID) + " " + std::to_string(iStatus),
                 &st))
        return st;
    if (iStatus != int(TLE_JOB_ON_HOLD) && iStatus != int(TLE_JOB_RESUME)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ChangeJob: Invalid status %d", iStatus);
        return TLE_ST_INVALID;
    }
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(RepID);
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: ChangeJob: Cannot Locate Repository %d", int(RepID));
        return TLE_ST_INVALID;
    }
    LockJobQueueAccess(rep);
    for (PJOB j = rep->JobList.pJobList; j; j = next_job(j)) {
        if (j->ulJobID != uint32_t(iJobID)) continue;
        const uint32_t s = j->ulJobStatus;
        if (s == TLE_JOB_ACTIVE) {
            UnlockJobQueueAccess(rep);
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Job %d is ACTIVE. Cannot change status", iJobID);
            return kStatusJobActive;
        }
        // Jobs in other states, completed or deleted for instance, are passed over, so the caller
        // gets the same answer as for an unknown id.
        if (s != TLE_JOB_READY && s != TLE_JOB_WAIT_IE_SLOT && s != TLE_JOB_ON_HOLD) continue;
        // A hold of a held job, or a resume of one that is not held, would lose the state it came from.
        const bool change = (iStatus == int(TLE_JOB_ON_HOLD)) != (s == TLE_JOB_ON_HOLD);
        UnlockJobQueueAccess(rep);
        // Hold on a ready job compares true with false and is passed on; hold on a held job
        // compares true with true and returns 0 untouched.
        return change ? SetJobStatus(j, uint32_t(iStatus)) : 0;
    }
    UnlockJobQueueAccess(rep);
    TLEDebugMsg(__FILE__, __LINE__, "ChangeJob: Cannot Locate Job %d", iJobID);
    return TLE_ST_INVALID;
}

// Cancels the library's active and mail-slot-waiting jobs, then waits for them to go; ready and
// held jobs are left alone. The result is 0 even when the wait runs out, so it does not prove that
// the jobs have ended.
uint32_t CancelAllJobs(uint32_t RepID, uint32_t PLibVID) {
    if (RepID == 0) return 0;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: CancelAllJobs: Rep %d, PLib %d", int(RepID), int(PLibVID));
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(RepID);
    if (!rep) return TLE_ST_INVALID;
    // Ids are collected first and cancelled after the unlock, because CancelJob takes the same
    // queue lock itself.
    std::vector<uint32_t> ids;
    LockJobQueueAccess(rep);
    for (PJOB j = rep->JobList.pJobList; j && ids.size() < kCancelAllMax; j = next_job(j))
        if (j->PLibVID == PLibVID && (j->ulJobStatus == TLE_JOB_WAIT_IE_SLOT || j->ulJobStatus == TLE_JOB_ACTIVE))
            ids.push_back(j->ulJobID);
    UnlockJobQueueAccess(rep);
    // Results are ignored: a job may finish between the two steps, and the loop below checks the
    // queue anyway.
    for (uint32_t id : ids) CancelJob(RepID, int(id));
    // Until none of them is left, at most 60 sleeps. A deleted job is gone already: its slot is free on
    // disk, and only its node waits for the daemon's next cycle.
    for (int sleeps = 0;; ++sleeps) {
        // A job marked for cancelling still counts as left until it is deleted or its node is
        // gone.
        bool left = false;
        LockJobQueueAccess(rep);
        for (uint32_t id : ids) {
            size_t seen = 0;
            for (PJOB j = rep->JobList.pJobList; j && seen < kCancelAllMax && !left; j = next_job(j), ++seen)
                left = j->ulJobID == id && j->ulJobStatus != TLE_JOB_DELETED;
            if (left) break;
        }
        UnlockJobQueueAccess(rep);
        if (!left || sleeps >= kCancelAllSleeps) break;
        // Slept without the lock, so that other threads can get at the queue and finish the jobs.
        TLE_Sleep(kCancelAllSleepMs);
    }
    return 0;
}

// 1 when an active job in one of the repositories uses the virtual library, else 0. A job whose
// cancellation has been requested is no longer active and does not count.
uint32_t CheckIfAnyJobsRunningOnVLib(uint32_t LibVID) {
    uint32_t st = 0;
    if (scripted("CheckIfAnyJobsRunningOnVLib", std::to_string(LibVID), &st)) return st;
    for (REP_CONTROL_BLOCK *p = gpRepository; p; p = next_rep(p)) {
        LockJobQueueAccess(p);
        bool found = false;
        for (PJOB j = p->JobList.pJobList; j && !found; j = next_job(j))
            found = j->ulJobStatus == TLE_JOB_ACTIVE && j->VLibVID == LibVID;
        UnlockJobQueueAccess(p);
        if (found) return 1;
    }
    return 0;
}

// Wider than the library query above: ready, held and cancel-requested jobs also make the tape
// busy, not just active ones.
uint32_t CheckIfAnyJobsRunningOnVTape(uint32_t TapeVID) {
    uint32_t st = 0;
    if (scripted("CheckIfAnyJobsRunningOnVTape", std::to_string(TapeVID), &st)) return st;
    for (REP_CONTROL_BLOCK *p = gpRepository; p; p = next_rep(p)) {
        LockJobQueueAccess(p);
        bool found = false;
        for (PJOB j = p->JobList.pJobList; j && !found; j = next_job(j)) {
            if (j->TapeVID != TapeVID) continue;
            // Jobs that are over, and those only waiting to put a cartridge in a mail slot, hold no tape:
            // a later job of the same tape still counts.
            const uint32_t s = j->ulJobStatus;
            found = s != TLE_JOB_COMPLETED && s != TLE_JOB_DELETED && s != TLE_JOB_WAIT_IE_SLOT;
        }
        UnlockJobQueueAccess(p);
        if (found) return 1;
    }
    return 0;
}

// Clears the caller's structure first, so an empty result has a count of 0. Tapes beyond the
// array's capacity are dropped without notice.
void GetListOfTapesBeingExported(S_GET_LIST_OF_TAPES_BEING_EXPORTED *pExpList) {
    if (!pExpList) return;
    *pExpList = S_GET_LIST_OF_TAPES_BEING_EXPORTED{};
    constexpr int kMax = int(sizeof pExpList->TapeVIDList / sizeof pExpList->TapeVIDList[0]);
    for (REP_CONTROL_BLOCK *p = gpRepository; p && pExpList->iTapesReturned < kMax; p = next_rep(p)) {
        LockJobQueueAccess(p);
        for (PJOB j = p->JobList.pJobList; j && pExpList->iTapesReturned < kMax; j = next_job(j)) {
            // Only active jobs of these three export types are listed, so an export still waiting
            // or on hold does not appear. A tape with two such jobs would be listed twice.
            const uint32_t t = j->ulJobType;
            if (j->ulJobStatus == TLE_JOB_ACTIVE &&
                (t == TLE_JOBT_DRIVE_EXPORT_MOVE || t == TLE_JOBT_LIB_EXPORT_COPY || t == TLE_JOBT_LIB_EXPORT_MOVE))
                pExpList->TapeVIDList[pExpList->iTapesReturned++] = j->TapeVID;
        }
        UnlockJobQueueAccess(p);
    }
}
