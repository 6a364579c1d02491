// The job daemon of a repository: its cycle, the preparation of ready library jobs (reservations and
// the copy thread's start) and the moves of cartridges to mail slots.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "bv_clock.h"
#include "bvntrace.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_ddel.h"
#include "tle_phys_init.h"
#include "tle_phys_jobs.h"
#include "tle_phys_lists.h"
#include "tle_phys_cmds.h"
#include "tle_repository.h"
#include "tle_runtime.h"
#include "tle_status.h"
#include "tle_vault.h"

namespace {

// The hooks can be replaced while daemons run, so each user loads the pointer once into a local,
// tests that and calls it. Testing and calling the global separately could meet a null in between.
std::atomic<void (*)()> g_coalescing{nullptr};
std::atomic<uint32_t (*)(const char *)> g_caching_tape{nullptr};
std::atomic<uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t)> g_job_completed{nullptr};

constexpr uint64_t kCycleUs = 60ull * 1000000;
// The preparation stopped early and the job was not started. walk_queue does not look at the
// result: a job still ready is simply tried again at the next walk.
constexpr uint32_t kNotStarted = 1;
constexpr uint32_t kNoIESlot = 0xFFFFFFFFu;  // -1
constexpr int kLibTypeK400 = 4;
constexpr size_t kNoticeLen = 600;
constexpr char kCachingDesc[] = "Tape Caching Job";

PJOB next_job(PJOB j) {
    // The cast holds only while List is the first member of JOB. Callers hold the queue mutex
    // while reading the link.
    return reinterpret_cast<PJOB>(j->List.next);
}

uint32_t daemon_status(const REP_CONTROL_BLOCK *pRep) {
    // An atomic read, because the daemon's loop also checks the status without holding the wake-up
    // mutex.
    return __atomic_load_n(&pRep->JobList.uiJobDaemonStatus, __ATOMIC_SEQ_CST);
}

uint32_t job_state(REP_CONTROL_BLOCK *pRep, PJOB pJob) {
    // The state is a snapshot that may change once the mutex is dropped. Whoever acts on it must
    // check again under the mutex, as take_for_start does.
    LockJobQueueAccess(pRep);
    const uint32_t s = pJob->ulJobStatus;
    UnlockJobQueueAccess(pRep);
    return s;
}

// The job's physical barcode (12 characters at most), empty when the cartridge is chosen by slot.
void pbarcode(const JOB *pJob, char *out, size_t n) {
    snprintf(out, n, "%.12s", pJob->sPBarCode);
}

// The physical cartridge's reservation, by barcode or by slot.
struct TapeHold {
    uint32_t lib;
    char bc[TLE_BARCODE_LEN];
    int slot;
    // Must mirror the way the reservation was taken: P_LockTape when there is a barcode,
    // P_LockSlot otherwise. The struct only remembers the cartridge, and nothing is released by
    // itself when it goes out of scope.
    void release() const {
        if (bc[0])
            P_FreeTape(lib, bc);
        else
            P_FreeSlot(lib, slot);
    }
};

// The wait for work: a wake-up while want is set ends it, else 60 s of clock. The clean-up's stop
// request is read under the wake-up mutex, so a stop asked just before the wait is not lost.
void wait_for_work(REP_CONTROL_BLOCK *pRep) {
    wait_queue_head &w = pRep->JobList.JobReady;
    std::unique_lock<std::mutex> lk(w.mutex);
    if (daemon_status(pRep) == TLE_JD_STOP) return;
    w.want = 1;
    // The deadline is fixed once, so a wake-up that leaves want set resumes the same 60 s and does
    // not start a new one.
    const uint64_t deadline = bv_mono_us() + kCycleUs;
    while (w.want) {
        if (!bv_cond_wait_until(w.convar, lk, deadline)) {
            // Cleared on a timeout so that want does not claim a waiter while the daemon is busy
            // with its cycle.
            w.want = 0;
            break;
        }
    }
}

// The job ready and not deleted while its reservations were taken: then active with the drive. A
// job put on hold meanwhile stays held (its hold was answered with success).
bool take_for_start(REP_CONTROL_BLOCK *pRep, PJOB pJob, _DCB *hDrive) {
    // The check and the change to active happen under one hold of the mutex, so of two attempts to
    // start the same job only one finds it ready. On false the caller still owns every reservation
    // and must give it back.
    LockJobQueueAccess(pRep);
    const uint32_t s = pJob->ulJobStatus;
    const bool go = s == TLE_JOB_READY;
    if (go) {
        pJob->ulJobStatus = TLE_JOB_ACTIVE;
        pJob->ulPreJobStatus = 0;
        pJob->hDrive = hDrive;
        pJob->bUnlock = 0;
    }
    UnlockJobQueueAccess(pRep);
    if (s == TLE_JOB_DELETED)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Job %d has already been deleted. Exiting Prepare Job",
                    int(pJob->ulJobID));
    else if (!go)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Job %d is no longer ready (state %d). Exiting Prepare Job",
                    int(pJob->ulJobID), int(s));
    return go;
}

// Starts the copy thread of an active job, counted on its repository. false (the job ready again, its
// drive let go by the caller) when the thread creator refused.
bool start_copy(REP_CONTROL_BLOCK *pRep, PJOB pJob, TLE_THREAD_FUNC fn, const char *name) {
    // Counted before the thread exists, since the thread may end and call TLEJobThreadLeave before
    // CreateTLEThread even returns. A refused start takes the count back.
    TLEJobThreadEnter(pRep);
    if (CreateTLEThread(fn, pJob, name, 0) == 0) return true;
    TLEJobThreadLeave(pRep);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Job %d: thread %s not started", int(pJob->ulJobID), name);
    LockJobQueueAccess(pRep);
    // Only an active job goes back to ready; a cancel or deletion marked in the meantime is kept.
    if (pJob->ulJobStatus == TLE_JOB_ACTIVE) pJob->ulJobStatus = TLE_JOB_READY;
    // The caller frees the drive next, so the job must not go on pointing to it.
    pJob->hDrive = nullptr;
    UnlockJobQueueAccess(pRep);
    // The callers stored the job as active before the start, so the state now put back has to be
    // stored as well.
    UpdateJobInRepository(pJob);
    return false;
}

uint32_t prepare_export(REP_CONTROL_BLOCK *pRep, PJOB pJob) {
    // The same test decides in JobExportToLibThread whether the vault reservation is released at
    // the end. The two must agree, or a reservation would be left behind or one never taken would
    // be released.
    const bool caching = strncmp(pJob->sJobDesc, kCachingDesc, sizeof pJob->sJobDesc) == 0;
    TapeHold tape{pJob->PLibVID, {}, int(pJob->uiPSlot)};
    pbarcode(pJob, tape.bc, sizeof tape.bc);
    const bool barcoded = tape.bc[0] != '\0';
    TLEDebugMsg(__FILE__, __LINE__, "PrepareExportLib: bTapeCachingJob=%d, bBarCodedTape=%d", int(caching),
                int(barcoded));
    // A cartridge that serves a tape's caching is closed to other export jobs. The hook gives the
    // virtual tape using it, or 0 for none; without a hook the check is passed over.
    if (barcoded && !caching) {
        auto fn = g_caching_tape.load();
        if (uint32_t vt = fn ? fn(tape.bc) : 0) {
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: The Export job %d is not allowed because the phyical tape [%s] is used by tape %d "
                        "caching.",
                        int(pJob->ulJobID), tape.bc, int(vt));
            return kNotStarted;
        }
    }
    if (barcoded) {
        if (P_CheckIfTapeExist(pJob->PLibVID, tape.bc, nullptr) != 0) {
            TLEDebugMsg(__FILE__, __LINE__, "Physical Library doesn't have tape with [%s] barcode", tape.bc);
            return kNotStarted;
        }
        // From here on the cartridge is reserved, and each early return below has to release it,
        // along with whatever was reserved after it.
        if (uint32_t st = P_LockTape(pJob->PLibVID, tape.bc)) return st;
    } else if (uint32_t st = P_LockSlot(pJob->PLibVID, tape.slot)) {
        TLEDebugMsg(__FILE__, __LINE__, "PrepExport: LockSlot %d Failed..Tape in use??", tape.slot);
        return st;
    }
    if (!caching) {
        // The form that does not wait is used because this thread serves the whole queue: a busy
        // tape costs this job one cycle and does not hold up the others.
        if (int v = V_LockTapeInVaultNoWait(pJob->TapeVID)) {
            TLEDebugMsg(__FILE__, __LINE__, "V LockTape failed %d", v);
            tape.release();
            return kNotStarted;
        }
    }
    // Keeps the release tied to the lock above: a caching job never reserved its tape in the
    // vault.
    auto release_vault = [&] {
        if (!caching) V_FreeTapeInVault(pJob->TapeVID);
    };
    // The drive comes back already reserved, so every failure after this point returns it with
    // P_FreeDrive.
    _DCB *d = P_GetFreeDrive(pJob->PLibVID);
    if (!d) {
        TLEDebugMsg(__FILE__, __LINE__, "No Free Tape Drive in P Lib");
        release_vault();
        tape.release();
        return kNotStarted;
    }
    // The job may have been cancelled, held or deleted while the reservations were taken, so its
    // state is checked again here.
    if (!take_for_start(pRep, pJob, d)) {
        P_FreeDrive(d);
        release_vault();
        tape.release();
        return kNotStarted;
    }
    // Stored before the thread starts, because afterwards the job belongs to the thread, which may
    // already have ended and deleted it.
    UpdateJobInRepository(pJob);
    TLEDebugMsg(__FILE__, __LINE__, "Starting Export Thread...");
    // On success the copy thread takes over the cartridge, vault and drive reservations. On
    // failure start_copy has only put the job back, and all three are released here.
    if (!start_copy(pRep, pJob, JobExportToLibThread, "vtl_etol")) {
        P_FreeDrive(d);
        release_vault();
        tape.release();
        return kNotStarted;
    }
    return 0;
}

uint32_t prepare_import(REP_CONTROL_BLOCK *pRep, PJOB pJob) {
    TapeHold tape{pJob->PLibVID, {}, int(pJob->uiPSlot)};
    pbarcode(pJob, tape.bc, sizeof tape.bc);
    // Barcode or slot is chosen by the same test as in TapeHold::release. An import makes no vault
    // reservation, so only the cartridge and the drive need undoing below.
    if (uint32_t st = tape.bc[0] ? P_LockTape(pJob->PLibVID, tape.bc) : P_LockSlot(pJob->PLibVID, tape.slot))
        return st;
    _DCB *d = P_GetFreeDrive(pJob->PLibVID);
    if (!d) {
        TLEDebugMsg(__FILE__, __LINE__, "No Free Tape Drive in P Lib");
        tape.release();
        return kNotStarted;
    }
    if (!take_for_start(pRep, pJob, d)) {
        P_FreeDrive(d);
        tape.release();
        return kNotStarted;
    }
    UpdateJobInRepository(pJob);
    char name[32];
    // The job number keeps the names of parallel imports apart. The prefix has 11 characters, the
    // largest 32-bit number 10 digits, and with the NUL that makes 22 of the 32 bytes.
    snprintf(name, sizeof name, "vtl_ifroml_%ld", long(pJob->ulJobID));
    const uint32_t id = pJob->ulJobID, drive = d->VID;  // the thread may end the job at once
    if (!start_copy(pRep, pJob, JobImportFromLibThread, name)) {
        P_FreeDrive(d);
        tape.release();
        return kNotStarted;
    }
    Log('I', 40034, "Import Job active", "$%d$%d", int(id), int(drive));
    return 0;
}

// The cartridge is in a mail slot: the log, the operator's notice, event 40124, the job deleted.
void moved_to_ie(PJOB pJob, const _LCB *hLib, const char *bc) {
    char product[sizeof hLib->sProductID + 1];
    // The precision stops the read at the field's width, so a product ID that fills it without a
    // NUL is still copied correctly.
    snprintf(product, sizeof product, "%.*s", int(sizeof hLib->sProductID), hLib->sProductID);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Job %d, Tape [%s] Moved to IE slot of Lib %d", int(pJob->ulJobID), bc,
                int(hLib->VID));
    char msg[kNoticeLen];
    snprintf(msg, sizeof msg,
             "Job %ld - Tape [%s] in physical library [%s] has been moved to mail slot, please remove the tape from "
             "the mail slot.",
             long(pJob->ulJobID), bc, product);
    TLEJobIEFailureNotice(msg);
    Log('I', 40124, "Tape moved to IE slot", "$%d$%s$%s", int(pJob->ulJobID), bc, product);
    // Last, because the texts above still read the job. The walk reads this job's link after the
    // move returns, so the node has to stay in the queue until the walk itself removes it.
    DeleteJob(pJob);
}

// The barcode as every text shows it.
void shown_barcode(const JOB *pJob, char *out, size_t n) {
    snprintf(out, n, "%.12s", pJob->sPBarCode[0] ? pJob->sPBarCode : "NO Barcode");
}

// One walk of the queue; the next job is always read under the mutex.
void walk_queue(REP_CONTROL_BLOCK *pRep) {
    LockJobQueueAccess(pRep);
    PJOB j = pRep->JobList.pJobList;
    UnlockJobQueueAccess(pRep);
    while (j) {
        // Checked before each job, so a stopping repository waits for the job in hand at most and
        // not for the rest of the queue.
        if (TLEJobQueueStopping(pRep)) return;
        const uint32_t s = job_state(pRep, j);
        if (s == TLE_JOB_DELETED) {
            LockJobQueueAccess(pRep);
            // Read before the node can be unlinked and freed; afterwards its link could no longer
            // be used.
            PJOB n = next_job(j);
            // A cancel marks the job before it frees the slot: the node goes once the slot is free.
            const bool off_disk = j->ulJobIndex == TLE_JOB_NO_SLOT;
            // A deleted job that still has its slot stays linked and is looked at again in a later
            // walk.
            if (off_disk) ListRemove(reinterpret_cast<LIST **>(&pRep->JobList.pJobList), &j->List);
            UnlockJobQueueAccess(pRep);
            if (off_disk) {
                TLEDebugMsg(__FILE__, __LINE__, "Job in queue will be deleted, job ID %d, status %d", int(j->ulJobID),
                            int(s));
                // Sent before the free, as it needs the job's number. The node was unlinked under
                // the mutex, so the queue no longer leads to it.
                TLEJobNotice(j->ulJobID, pRep->RepVID, false);
                free(j);
            }
            j = n;
            continue;
        }
        if (s == TLE_JOB_READY) {
            char desc[sizeof j->sJobDesc + 1];
            snprintf(desc, sizeof desc, "%.*s", int(sizeof j->sJobDesc), j->sJobDesc);
            TLEDebugMsg(__FILE__, __LINE__, "Job Ready in Q..JobType %d, Desc[%s]", int(j->ulJobType), desc);
            switch (j->ulJobType) {
            case TLE_JOBT_LIB_EXPORT_COPY:
            case TLE_JOBT_LIB_EXPORT_MOVE:
                // The result is dropped on purpose of the cycle: a job that could not get its
                // cartridge, tape or drive stays ready and comes up again.
                prepare_export(pRep, j);
                break;
            case TLE_JOBT_LIB_IMPORT_COPY:
            case TLE_JOBT_LIB_IMPORT_RECYCLE:
            case TLE_JOBT_LIB_IMPORT_CACHING:
                prepare_import(pRep, j);
                break;
            // Other kinds of ready job are not started by this walk and are left as they are.
            default:
                break;
            }
        } else if (s == TLE_JOB_WAIT_IE_SLOT) {
            // Tried in every walk until a mail slot takes the cartridge; success deletes the job.
            MoveTapeToIESlot(j);
        }
        LockJobQueueAccess(pRep);
        // The job may have run to its end in its own thread by now. The link can still be read
        // because a deleted node stays queued until a walk reaches it in the deleted state.
        j = next_job(j);
        UnlockJobQueueAccess(pRep);
    }
}

}  // namespace

// A null table, or a null entry in it, switches the hook off. The three are stored one after
// another, not as a set, so a running daemon may briefly see old and new ones together.
void TLESetJobDaemonHooks(const tle_job_daemon_hooks *hooks) {
    g_coalescing = hooks ? hooks->check_coalescing : nullptr;
    g_caching_tape = hooks ? hooks->caching_tape_of_barcode : nullptr;
    g_job_completed = hooks ? hooks->job_completed : nullptr;
}

uint32_t TLEJobCompletedNotice(uint32_t ulJobID, uint32_t RepVID, uint32_t uiResult, uint32_t ulMBXfered,
                               uint32_t ulElapsedSecs, uint32_t uiJobType) {
    // Returns the hook's own result. Without a hook the notice is only traced and 0 is returned,
    // so callers go on as after a success.
    if (auto fn = g_job_completed.load()) return fn(ulJobID, RepVID, uiResult, ulMBXfered, ulElapsedSecs, uiJobType);
    TLEDebugMsg(__FILE__, __LINE__, "Notice not sent: jobcompleted %lu %lu result %lu", (unsigned long)ulJobID,
                (unsigned long)RepVID, (unsigned long)uiResult);
    return 0;
}

void *JobDaemonThread(void *p) {
    auto *pRep = static_cast<REP_CONTROL_BLOCK *>(p);
    init_tlog("vtl_jd");
    for (;;) {
        wait_for_work(pRep);
        // The wait ends on a wake-up, a timeout or a stop without saying which, so the status is
        // read again here.
        if (daemon_status(pRep) == TLE_JD_STOP) {
            TLEDebugMsg(__FILE__, __LINE__, "Job Daemon for Rep %d Terminating...", int(pRep->RepVID));
            TLEJobDaemonStopped(pRep);
            TLEJobThreadLeave(pRep);  // the last use: the clean-up may free the record now
            return nullptr;
        }
        // This and the caching check come before the walk, so a job queued by either can be
        // handled in the same cycle.
        if (auto fn = g_coalescing.load())
            fn();
        if (gbEnableTapeCaching) CheckTapeCachingPolicy(pRep);
        walk_queue(pRep);
        // Runs in each cycle, even when the walk broke off early or found no jobs.
        DeleteDelayedDeleteTapes();
    }
}

// Entry for callers that have only the job. Its repository is looked up first, because the queue
// mutex and the thread count belong to it; a job of no repository is invalid.
uint32_t PrepareExportLibJob(PJOB pJob) {
    REP_CONTROL_BLOCK *rep = TLERepOfJob(pJob);
    return rep ? prepare_export(rep, pJob) : TLE_ST_INVALID;
}

uint32_t PreparImportLibJob(PJOB pJob) {
    REP_CONTROL_BLOCK *rep = TLERepOfJob(pJob);
    return rep ? prepare_import(rep, pJob) : TLE_ST_INVALID;
}

uint32_t MoveTapeToIESlot(PJOB pJob) {
    if (!pJob) return TLE_ST_INVALID;
    // The hold keeps the library record usable until P_ReleaseLib, so every path below releases it
    // exactly once.
    _LCB *lib = P_HoldLib(pJob->PLibVID);
    if (!lib) {
        TLEDebugMsg(__FILE__, __LINE__, "MoveTapeToIESlot: Job %d, Cannot Locate LibVID %d", int(pJob->ulJobID),
                    int(pJob->PLibVID));
        return TLE_ST_INVALID;
    }
    char bc[TLE_BARCODE_LEN + 16], raw[TLE_BARCODE_LEN];
    // Two forms are needed: bc for texts, where a missing barcode reads "NO Barcode", and raw for
    // the move, where an empty one means to go by slot.
    shown_barcode(pJob, bc, sizeof bc);
    pbarcode(pJob, raw, sizeof raw);
    if (lib->iLibType == kLibTypeK400) {
        char product[sizeof lib->sProductID + 1];
        snprintf(product, sizeof product, "%.*s", int(sizeof lib->sProductID), lib->sProductID);
        // Product name and number are copied before the release, as the texts below need them and
        // the record may not be used after it. HARLANK400_MoveTapeToIESlot then takes a hold of
        // its own.
        const uint32_t vid = lib->VID;
        P_ReleaseLib(lib);
        uint32_t st = HARLANK400_MoveTapeToIESlot(pJob);
        if (st != 0) {
            // The job stays queued for the next walk, and the operator is told again after each
            // failed try. On success the job is already deleted, so nothing here touches it.
            SetJobStatus(pJob, TLE_JOB_WAIT_IE_SLOT);
            TLEDebugMsg(__FILE__, __LINE__,
                        "TLE_INFO: Job %d Cannot move Tape [%s], from HARLANK400 Lib %d to IE Slot, Leaving job in Q",
                        int(pJob->ulJobID), bc, int(vid));
            char msg[kNoticeLen];
            snprintf(msg, sizeof msg,
                     "Job %ld - Export job cannot move tape [%s] to mail slot. Mail slots in physical library [%s] is "
                     "not free. Please remove tapes from the mail slot.",
                     long(pJob->ulJobID), bc, product);
            TLEJobIEFailureNotice(msg);
        }
        return st;
    }
    // The result when the loop finds no free mail slot, which includes a library that has none.
    uint32_t st = kNoIESlot;
    for (int i = 0; i < lib->iNoIESlots; ++i) {
        // Mail slots are addressed in sequence: with a first address of 101, the third slot (i =
        // 2) is 103.
        const uint32_t ele = uint32_t(lib->iFirstIEEleAddr + i);
        if (P_CheckIfIESlotFree(lib, ele) != 0) continue;
        // Only the first free slot is tried; if the move fails, its status is returned and the job
        // waits for the next walk. With a barcode the slot argument is -1, otherwise the job's own
        // slot names the cartridge.
        st = P_MoveTapeToIESlot(pJob->PLibVID, ele, raw, raw[0] ? -1 : int(pJob->uiPSlot));
        // Needs the held library for its product name, so the release comes after it.
        if (st == 0) moved_to_ie(pJob, lib, bc);
        break;
    }
    P_ReleaseLib(lib);
    return st;
}

uint32_t HARLANK400_MoveTapeToIESlot(PJOB pJob) {
    if (!pJob) return kNoIESlot;
    _LCB *lib = P_HoldLib(pJob->PLibVID);
    if (!lib) {
        TLEDebugMsg(__FILE__, __LINE__, "MoveTapeToIESlot: Job %d, Cannot Locate LibVID %d", int(pJob->ulJobID),
                    int(pJob->PLibVID));
        return TLE_ST_INVALID;
    }
    char bc[TLE_BARCODE_LEN + 16], raw[TLE_BARCODE_LEN];
    shown_barcode(pJob, bc, sizeof bc);
    pbarcode(pJob, raw, sizeof raw);
    // No mail slot is picked here, unlike in the loop of MoveTapeToIESlot; the call gets only the
    // library and the cartridge, by barcode or by slot.
    uint32_t st = P_HARLANK400MoveTapeToIESlot(lib, raw, raw[0] ? -1 : int(pJob->uiPSlot));
    // A failure is only traced and returned. Setting the job back to waiting and telling the
    // operator is left to MoveTapeToIESlot.
    if (st != 0)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: MoveTapeToIESlot: failed to move tape to IE slot");
    else
        moved_to_ie(pJob, lib, bc);
    P_ReleaseLib(lib);
    return st;
}
