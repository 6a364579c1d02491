#include "tle_phys_jobs.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "bv_clock.h"
#include "tle_blockio.h"
#include "tle_log.h"
#include "tle_repimage.h"
#include "tle_repository.h"
#include "tle_runtime.h"
#include "tle_status.h"
#include "tle_vault.h"

namespace {

std::atomic<uint32_t (*)(uint32_t, const char *, uint32_t)> g_delayed_delete{nullptr};
std::atomic<uint32_t (*)(uint32_t, uint32_t, bool)> g_job_notice{nullptr};
std::atomic<uint32_t (*)(const char *)> g_ie_failure{nullptr};

// Per repository: a clean-up has begun; job threads that run.
struct QueueUse {
    bool stopping = false;
    int threads = 0;
};
std::mutex g_use_mu;
std::map<const REP_CONTROL_BLOCK *, QueueUse> g_use;
// Signalled when a job thread leaves or a daemon stops: the clean-up's polls end at once.
std::condition_variable g_use_cv;

// Identifiers of all repositories are taken one at a time: each is written before the next is taken.
std::mutex g_id_mu;

constexpr uint32_t kDaemonPolls = 100;  // of 100 ms for the daemon's end
constexpr uint64_t kDaemonPollUs = 100000;
constexpr uint32_t kJobPolls = 600;  // of 500 ms for the job threads' end
constexpr uint64_t kJobPollUs = 500000;
constexpr uint64_t kStuckTraceUs = 60000000;  // the "still running" trace, once a minute

PJOB next_job(PJOB j) {
    return reinterpret_cast<PJOB>(j->List.next);
}

// The repository whose queue holds the job, or null.
REP_CONTROL_BLOCK *rep_of_job(PJOB pJob) {
    for (REP_CONTROL_BLOCK *p = gpRepository; p; p = reinterpret_cast<REP_CONTROL_BLOCK *>(p->List.next)) {
        LockJobQueueAccess(p);
        bool found = false;
        for (PJOB j = p->JobList.pJobList; j && !found; j = next_job(j)) found = j == pJob;
        UnlockJobQueueAccess(p);
        if (found) return p;
    }
    return nullptr;
}

// Unlinks and frees every job of the queue; the caller holds the mutex.
void free_all_locked(REP_CONTROL_BLOCK *pRep) {
    for (PJOB j = pRep->JobList.pJobList; j;) {
        PJOB n = next_job(j);
        free(j);
        j = n;
    }
    pRep->JobList.pJobList = nullptr;
}

void append_locked(REP_CONTROL_BLOCK *pRep, PJOB pJob) {
    pJob->List.next = nullptr;
    ListAddToTail(reinterpret_cast<LIST **>(&pRep->JobList.pJobList), &pJob->List);
}

int job_threads_locked(const REP_CONTROL_BLOCK *pRep) {
    auto it = g_use.find(pRep);
    return it == g_use.end() ? 0 : it->second.threads;
}

uint32_t daemon_status(const REP_CONTROL_BLOCK *pRep) {
    return __atomic_load_n(&pRep->JobList.uiJobDaemonStatus, __ATOMIC_SEQ_CST);
}

}  // namespace

void TLESetJobHooks(const tle_job_hooks *hooks) {
    g_delayed_delete = hooks ? hooks->delayed_delete : nullptr;
    g_job_notice = hooks ? hooks->job_notice : nullptr;
    g_ie_failure = hooks ? hooks->ie_failure : nullptr;
}

uint32_t TLEJobIEFailureNotice(const char *sMsg) {
    if (auto fn = g_ie_failure.load()) return fn(sMsg);
    TLEDebugMsg(__FILE__, __LINE__, "Notice not sent: importexportfailure %s", sMsg);
    return 0;
}

uint32_t TLEJobDelayedDeleteNotice(uint32_t TapeVID, const char *sBarCode, uint32_t uiDays) {
    if (auto fn = g_delayed_delete.load()) return fn(TapeVID, sBarCode, uiDays);
    TLEDebugMsg(__FILE__, __LINE__, "Notice not sent: delayeddelete %d %s %d", int(TapeVID), sBarCode,
                int(uiDays));
    return 0;
}

uint32_t TLEJobNotice(uint32_t ulJobID, uint32_t RepVID, bool bAdded) {
    if (auto fn = g_job_notice.load()) return fn(ulJobID, RepVID, bAdded);
    TLEDebugMsg(__FILE__, __LINE__, "Notice not sent: %s %ld %ld", bAdded ? "jobadded" : "jobdeleted",
                long(ulJobID), long(RepVID));
    return 0;
}

// ---- Load and clean-up -----------------------------------------------------------------------------

uint32_t InitJobQ(int hAttach, REP_CONTROL_BLOCK *pRep) {
    JOB_LIST &q = pRep->JobList;
    // The queue mutex is the record's own (zero-initialised): the repository may be listed already,
    // so others can take it while this runs.
    {
        std::lock_guard<std::mutex> g(q.JobReady.mutex);
        q.JobReady.want = 0;
        q.JobReady.condition = 0;
    }
    q.pJobList = nullptr;
    q.uiJobDaemonStatus = TLE_JD_NONE;
    {
        std::lock_guard<std::mutex> g(g_use_mu);
        g_use[pRep] = QueueUse{};
    }
    uint8_t bm[512] = {};
    uint32_t got = 0;
    if (uint32_t st = V_ReadBlock(hAttach, TLEJobBitmapBlock(pRep) * 512, 0, bm, sizeof bm, &got)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: InitJobQ:ReadBitMap failed %d", int(st));
        Log('E', 40030, "Read failure", "$%d$%d", int(pRep->RepVID), int(st));
        return st;
    }
    LockJobQueueAccess(pRep);
    memcpy(pRep->JobQBitMap, bm, sizeof bm);
    UnlockJobQueueAccess(pRep);

    PJOB kept = nullptr;  // loaded jobs, queued only once the whole area has been read
    auto fail = [&](uint32_t st) {
        for (PJOB j = kept; j;) {
            PJOB n = next_job(j);
            free(j);
            j = n;
        }
        return st;
    };
    for (uint32_t i = 0; i < uint32_t(TLE_JOB_MAX); ++i) {
        if (!(bm[i / 8] & (0x80u >> (i % 8)))) continue;
        uint8_t blk[TLE_IMG_JOB_REC];
        if (uint32_t st = V_ReadBlock(hAttach, TLEJobRecordBlock(pRep, i) * 512, 0, blk, sizeof blk, &got)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: InitJobQ: Read job %u failed %d", i, int(st));
            Log('E', 40030, "Read failure", "$%d$%d", int(pRep->RepVID), int(st));
            return fail(st);
        }
        auto *j = static_cast<PJOB>(tle_kmalloc(sizeof(JOB), 0));
        if (!j) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: InitJobQ: No memory");
            Log('E', 40029, "No memory", "$%d", int(pRep->RepVID));
            return fail(TLE_ST_NO_MEMORY);
        }
        if (int rc = TLEDecodeJob(blk, j)) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Error in decrypting job key from repo. ret=%d", rc);
            Log('E', 40030, "decrypting job key failed", "$%d$%d", int(pRep->RepVID), rc);
            free(j);
            return fail(uint32_t(rc));
        }
        // The bit names the slot; the record is written back there.
        if (j->ulJobIndex != i) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: InitJobQ: job %d found at %u records %u", int(j->ulJobID),
                        i, j->ulJobIndex);
            j->ulJobIndex = i;
        }
        switch (j->ulJobStatus) {
        case TLE_JOB_ACTIVE:
        case TLE_JOB_COMPLETED:
        case TLE_JOB_CANCELLED:
        case TLE_JOB_FAILED:
        case TLE_JOB_CANCEL_REQUESTED:
        case TLE_JOB_DELETED:  // an older server's deleted job still holding its slot
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: JobQ Init: Dead job %d found, stat %d. Deleting Rep_DeleteJob",
                        int(j->ulJobID), int(j->ulJobStatus));
            Rep_DeleteJob(pRep, j);
            TLEJobNotice(j->ulJobID, pRep->RepVID, false);
            free(j);
            continue;
        default:
            break;
        }
        j->hDrive = nullptr;
        j->bUnlock = 0;
        if (j->ulJobStatus != TLE_JOB_WAIT_IE_SLOT) j->ulPntgCompleted = 0;
        j->List.next = nullptr;
        ListAddToTail(reinterpret_cast<LIST **>(&kept), &j->List);
    }
    // No job is active after a load, so no vault tape is in use: an entry written while a job held
    // its lock (an export's header update, an erase or a VID change) would otherwise stay locked.
    LockVault();
    for (VAULT_ENTRY *e = pRep->pVault ? pRep->pVault->pTapeList : nullptr; e;
         e = reinterpret_cast<VAULT_ENTRY *>(e->List.next)) {
        if (!e->bLocked) continue;
        e->bLocked = 0;
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Vault tape %d was locked at the last stop; lock cleared", int(e->VID));
    }
    UnlockVault();
    LockJobQueueAccess(pRep);
    q.pJobList = kept;
    UnlockJobQueueAccess(pRep);
    // The daemon is started through the thread master, which must run (once per process).
    InitThreadMaster();
    __atomic_store_n(&q.uiJobDaemonStatus, TLE_JD_RUNNING, __ATOMIC_SEQ_CST);
    // Counted as a thread of the repository until its last access: the clean-up waits for it.
    TLEJobThreadEnter(pRep);
    if (CreateTLEThread(JobDaemonThread, pRep, "vtl_jd", 0) != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: InitJobQ: Job Daemon for Rep %d not started", int(pRep->RepVID));
        __atomic_store_n(&q.uiJobDaemonStatus, TLE_JD_NONE, __ATOMIC_SEQ_CST);
        TLEJobThreadLeave(pRep);
    } else if (kept) {
        TLEWakeJobDaemon(pRep);
    }
    return 0;
}

bool TLEJobQueueStopping(const REP_CONTROL_BLOCK *pRep) {
    std::lock_guard<std::mutex> g(g_use_mu);
    auto it = g_use.find(pRep);
    return it != g_use.end() && it->second.stopping;
}

void TLEJobThreadEnter(REP_CONTROL_BLOCK *pRep) {
    std::lock_guard<std::mutex> g(g_use_mu);
    g_use[pRep].threads++;
}

void TLEJobThreadLeave(REP_CONTROL_BLOCK *pRep) {
    std::lock_guard<std::mutex> g(g_use_mu);
    auto it = g_use.find(pRep);
    if (it != g_use.end() && it->second.threads > 0) it->second.threads--;
    g_use_cv.notify_all();
}

void TLEJobDaemonStopped(REP_CONTROL_BLOCK *pRep) {
    std::lock_guard<std::mutex> g(g_use_mu);
    __atomic_store_n(&pRep->JobList.uiJobDaemonStatus, TLE_JD_STOPPED, __ATOMIC_SEQ_CST);
    g_use_cv.notify_all();
}

uint32_t CleanupJobQ(REP_CONTROL_BLOCK *pRep) {
    if (!pRep) return 0;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: CleanupJobQ: Rep %d", int(pRep->RepVID));
    {
        std::lock_guard<std::mutex> g(g_use_mu);
        g_use[pRep].stopping = true;
    }
    JOB_LIST &q = pRep->JobList;
    // 1. The daemon: polls of 100 ms (ended early when it stops), then on without giving up.
    if (daemon_status(pRep) != TLE_JD_NONE) {
        __atomic_store_n(&q.uiJobDaemonStatus, TLE_JD_STOP, __ATOMIC_SEQ_CST);
        TLEWakeJobDaemon(pRep);
        // Other threads' ends wake the wait too: the limit is one of time.
        const uint64_t give_up = bv_mono_us() + kDaemonPolls * kDaemonPollUs;
        uint64_t next_trace = give_up;
        std::unique_lock<std::mutex> lk(g_use_mu);
        while (daemon_status(pRep) != TLE_JD_STOPPED) {
            bv_cond_wait_until(g_use_cv, lk, bv_mono_us() + kDaemonPollUs);
            if (bv_mono_us() >= next_trace && daemon_status(pRep) != TLE_JD_STOPPED) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CleanupJobQ: repository %d job daemon has not stopped",
                            int(pRep->RepVID));
                next_trace = bv_mono_us() + kStuckTraceUs;
            }
        }
    }
    // 2. Running jobs are asked to stop. Nothing is freed yet: a job thread may still read its job
    // (a finished one sends its notice after it was deleted).
    LockJobQueueAccess(pRep);
    for (PJOB j = q.pJobList; j; j = next_job(j)) {
        if (j->ulJobStatus != TLE_JOB_ACTIVE) continue;
        TLEDebugMsg(__FILE__, __LINE__, "CleanupJobQ: Force to setup running job to cancel - JobID=%d",
                    int(j->ulJobID));
        j->ulJobStatus = TLE_JOB_CANCEL_REQUESTED;
    }
    UnlockJobQueueAccess(pRep);
    // 3. Their threads end: the queue is freed only once none of them can touch it. Polls of 500 ms,
    // ended early when a thread leaves.
    {
        uint64_t next_trace = bv_mono_us() + kJobPolls * kJobPollUs;
        std::unique_lock<std::mutex> lk(g_use_mu);
        for (uint32_t n = 0; job_threads_locked(pRep) > 0; ++n) {
            if (n == 0) TLEDebugMsg(__FILE__, __LINE__, "Waiting for active jobs to complete..");
            bv_cond_wait_until(g_use_cv, lk, bv_mono_us() + kJobPollUs);
            if (bv_mono_us() >= next_trace && job_threads_locked(pRep) > 0) {
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CleanupJobQ: repository %d still has %d running jobs",
                            int(pRep->RepVID), job_threads_locked(pRep));
                next_trace = bv_mono_us() + kStuckTraceUs;
            }
        }
    }
    LockJobQueueAccess(pRep);
    free_all_locked(pRep);
    UnlockJobQueueAccess(pRep);
    {
        std::lock_guard<std::mutex> g(g_use_mu);
        g_use.erase(pRep);
    }
    return 0;
}

// ---- Identifiers, status, deletion ------------------------------------------------------------------

uint32_t GetNewJobID(REP_CONTROL_BLOCK *pRep) {
    std::lock_guard<std::mutex> g(g_id_mu);
    uint32_t id;
    if (pRep->ulCurJobID == 0) {
        id = 1;
        pRep->ulCurJobID = 2;
    } else {
        id = pRep->ulCurJobID++;
    }
    if (uint32_t st = WriteRepository(pRep))
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: GetNewJobID: WriteRepository failed %d", int(st));
    return id;
}

uint32_t UpdateJobInRepository(PJOB pJob) {
    REP_CONTROL_BLOCK *rep = pJob ? rep_of_job(pJob) : nullptr;
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: UpdateJobInRepository: Cannot Locate Repository for Job");
        return 108;
    }
    if (pJob->ulJobIndex == TLE_JOB_NO_SLOT) return 0;  // deleted: its slot may hold another job now
    return Rep_AddUpdateJob(rep, pJob, false);
}

uint32_t SetJobStatus(PJOB pJob, uint32_t uiJobStatus) {
    REP_CONTROL_BLOCK *rep = pJob ? rep_of_job(pJob) : nullptr;
    if (!rep) return 108;
    LockJobQueueAccess(rep);
    if (uiJobStatus == TLE_JOB_ON_HOLD) {
        pJob->ulPreJobStatus = pJob->ulJobStatus;
        pJob->ulJobStatus = TLE_JOB_ON_HOLD;
    } else if (uiJobStatus == TLE_JOB_RESUME) {
        pJob->ulJobStatus = pJob->ulPreJobStatus;
    } else {
        pJob->ulJobStatus = uiJobStatus;
    }
    UnlockJobQueueAccess(rep);
    return UpdateJobInRepository(pJob);
}

uint32_t DeleteJob(PJOB pJob) {
    REP_CONTROL_BLOCK *rep = pJob ? rep_of_job(pJob) : nullptr;
    if (!rep) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: DeleteJob: Cannot Locate Repository for Job");
        return TLE_ST_INVALID;
    }
    // The slot is freed on disk now: a restart before the daemon's next cycle must not bring the job back.
    Rep_DeleteJob(rep, pJob);
    LockJobQueueAccess(rep);
    pJob->ulJobIndex = TLE_JOB_NO_SLOT;
    pJob->ulJobStatus = TLE_JOB_DELETED;
    UnlockJobQueueAccess(rep);
    return 0;
}

REP_CONTROL_BLOCK *TLERepOfJob(PJOB pJob) {
    return pJob ? rep_of_job(pJob) : nullptr;
}

void TLEQueueJob(REP_CONTROL_BLOCK *pRep, PJOB pJob) {
    LockJobQueueAccess(pRep);
    append_locked(pRep, pJob);
    UnlockJobQueueAccess(pRep);
}

void TLEWakeJobDaemon(REP_CONTROL_BLOCK *pRep) {
    wait_queue_head &w = pRep->JobList.JobReady;
    std::lock_guard<std::mutex> g(w.mutex);
    if (w.want) {
        w.want = 0;
        w.convar.notify_one();
    }
}
