// The job queue of an attached repository: its load at attach and clean-up at detach, job
// identifiers, status changes, deletion, cancellation and the queries other parts make of it. The
// queue is pRep->JobList (guarded by its Access mutex), mirrored in the repository's job area.
//
// Threads: every call may come from any thread; none may be made with a job-queue mutex held (the
// job writers take it themselves). A job pointer is valid while its node is on the queue.
#pragma once

#include <cstdint>

#include "tle_mgt_records.h"
#include "tle_phys_records.h"
#include "tle_records.h"

// Job states and types.
inline constexpr uint32_t TLE_JOB_READY = 1;
inline constexpr uint32_t TLE_JOB_ACTIVE = 2;
inline constexpr uint32_t TLE_JOB_COMPLETED = 3;
inline constexpr uint32_t TLE_JOB_CANCELLED = 4;
inline constexpr uint32_t TLE_JOB_FAILED = 5;
inline constexpr uint32_t TLE_JOB_CANCEL_REQUESTED = 6;
inline constexpr uint32_t TLE_JOB_WAIT_IE_SLOT = 7;
inline constexpr uint32_t TLE_JOB_DELETED = 8;
inline constexpr uint32_t TLE_JOB_ON_HOLD = 9;
inline constexpr uint32_t TLE_JOB_RESUME = 10;  // a request only, never stored

inline constexpr uint32_t TLE_JOBT_DRIVE_EXPORT_MOVE = 2;
inline constexpr uint32_t TLE_JOBT_LIB_EXPORT_COPY = 3;
inline constexpr uint32_t TLE_JOBT_LIB_EXPORT_MOVE = 4;
inline constexpr uint32_t TLE_JOBT_DRIVE_IMPORT_COPY = 5;
inline constexpr uint32_t TLE_JOBT_LIB_IMPORT_COPY = 7;
inline constexpr uint32_t TLE_JOBT_LIB_IMPORT_RECYCLE = 8;
inline constexpr uint32_t TLE_JOBT_LIB_IMPORT_CACHING = 9;
inline constexpr uint32_t TLE_JOBT_MOVE_TO_IE_SLOT = 10;

// The job-queue daemon's states (JOB_LIST::uiJobDaemonStatus).
inline constexpr uint32_t TLE_JD_NONE = 0;
inline constexpr uint32_t TLE_JD_RUNNING = 1;
inline constexpr uint32_t TLE_JD_STOP = 2;
inline constexpr uint32_t TLE_JD_STOPPED = 6;

// ulJobIndex of a job whose slot was freed by DeleteJob: its bit is clear and nothing writes it again.
inline constexpr uint32_t TLE_JOB_NO_SLOT = 0xFFFFFFFFu;

// The calls of the job subsystem into the layers above it, set once at start-up; a null member is a
// stand-in that only traces and sends nothing.
struct tle_job_hooks {
    // "delayeddelete %d %s %d" to the management side.
    uint32_t (*delayed_delete)(uint32_t TapeVID, const char *sBarCode, uint32_t uiDays);
    // "jobadded %ld %ld" (bAdded) or "jobdeleted %ld %ld": job and repository.
    uint32_t (*job_notice)(uint32_t ulJobID, uint32_t RepVID, bool bAdded);
    // "importexportfailure %s": the operator's line of a job's end.
    uint32_t (*ie_failure)(const char *sMsg);
};
void TLESetJobHooks(const tle_job_hooks *hooks);

// The job daemon's and the copy threads' calls into the layers above, set once at start-up; a null
// member is skipped (a trace says so).
struct tle_job_daemon_hooks {
    // One adaptive write-coalescing step, once per daemon cycle.
    void (*check_coalescing)();
    // The VID of a virtual library's tape with that barcode whose tape caching is on, else 0.
    uint32_t (*caching_tape_of_barcode)(const char *sBarCode);
    // "jobcompleted %lu %lu %lu %lu %lu %lu": job, repository, result (0, 120 or other), MB, seconds, type.
    uint32_t (*job_completed)(uint32_t ulJobID, uint32_t RepVID, uint32_t uiResult, uint32_t ulMBXfered,
                              uint32_t ulElapsedSecs, uint32_t uiJobType);
};
void TLESetJobDaemonHooks(const tle_job_daemon_hooks *hooks);
uint32_t TLEJobCompletedNotice(uint32_t ulJobID, uint32_t RepVID, uint32_t uiResult, uint32_t ulMBXfered,
                               uint32_t ulElapsedSecs, uint32_t uiJobType);
uint32_t TLEJobDelayedDeleteNotice(uint32_t TapeVID, const char *sBarCode, uint32_t uiDays);
uint32_t TLEJobNotice(uint32_t ulJobID, uint32_t RepVID, bool bAdded);
uint32_t TLEJobIEFailureNotice(const char *sMsg);

// Loads the queue from the job area: jobs in states 2 to 6 are dropped (their bits cleared, one
// "jobdeleted" notice each), the others queued in slot order with their keys clear. 0; 100 no memory;
// a read error or a key that cannot be unwrapped (event 40030; nothing queued).
uint32_t InitJobQ(int hAttach, REP_CONTROL_BLOCK *pRep);
// Asks the daemon and the job threads to stop, waits for each (without giving up: the queue and its
// jobs are freed only once nothing uses them), then frees the queue. 0.
uint32_t CleanupJobQ(REP_CONTROL_BLOCK *pRep);
// True once CleanupJobQ has begun on the repository: the daemon and the job threads stop.
bool TLEJobQueueStopping(const REP_CONTROL_BLOCK *pRep);
// A job thread of the repository runs from Enter to Leave (its last access to a job or the queue).
void TLEJobThreadEnter(REP_CONTROL_BLOCK *pRep);
void TLEJobThreadLeave(REP_CONTROL_BLOCK *pRep);
// The daemon's last step: status 6, and the clean-up waiting for it told.
void TLEJobDaemonStopped(REP_CONTROL_BLOCK *pRep);

// The next identifier (1 for a new repository); the control block is written every time.
uint32_t GetNewJobID(REP_CONTROL_BLOCK *pRep);
// 9 puts the job on hold (its state kept in ulPreJobStatus), 10 restores the held state, anything
// else is stored as it is; the record is rewritten. 0 or 108 (no repository queues the job), or the
// write's status.
uint32_t SetJobStatus(PJOB pJob, uint32_t uiJobStatus);
uint32_t UpdateJobInRepository(PJOB pJob);
// Frees the job's slot on disk at once and marks the node deleted (8) for the daemon, which frees it.
// 0 or 103 (no repository queues the job).
uint32_t DeleteJob(PJOB pJob);
// The repository whose queue holds the job, or null.
REP_CONTROL_BLOCK *TLERepOfJob(PJOB pJob);
// Appends a stored job to its repository's queue (for the creation steps and tests).
void TLEQueueJob(REP_CONTROL_BLOCK *pRep, PJOB pJob);
// Wakes the repository's daemon.
void TLEWakeJobDaemon(REP_CONTROL_BLOCK *pRep);

// Unlinks and detaches the repository's physical libraries and drives at once and frees each once its
// last holder is gone (P_CleanUpPDHOfRep); the stored records stay. 0.
uint32_t P_CleanUpPDH(REP_CONTROL_BLOCK *pRep);

// ---- Creation ---------------------------------------------------------------------------------------
// Each takes a new identifier, stores the job (its key wrapped), queues it, wakes the daemon and sends
// "jobadded". A job that cannot be stored (the area full included) is freed: nothing is written.

// pPTapeInfo null: a drive job; slot -1 picks the cartridge by barcode (empty: the virtual tape's).
// The repository of the tape's vault entry (with bTapeCaching also of its library). The job or null.
PJOB CreateExportJob(uint32_t uiJobType, uint32_t TapeVID, const PHYS_TAPE_INFO *pPTapeInfo, uint32_t PLibVID,
                     uint32_t PDriveVID, uint32_t uiJobStatus, uint8_t bMoveToIESlotAfterExport, const char *Desc,
                     uint32_t uiDeleteDelayInDays, uint8_t bTapeCaching, const uint8_t *ExportKey,
                     uint8_t bIncrementalExport);
// In the repository of VLibVID; NewTapeVID is the tape made for the import. The job or null.
PJOB CreateImportJob(uint32_t uiJobType, uint32_t PLibVID, uint32_t PDriveVID, const PHYS_TAPE_INFO *pPTapeInfo,
                     uint32_t NewTapeVID, uint32_t VLibVID, const PHYS_TAPE_INFO *pVTapeInfo, uint32_t uiJobStatus,
                     const char *Desc, const uint8_t *ImportKey);
// A job waiting (7) to move the tape's cartridge to a mail slot of hLib: 0; 103 null argument or no
// repository holds the tape; 178 the library lacks the barcode (event 40032); 104 not stored.
uint32_t CreateJobToMoveTapeToIESlot(_LCB *hLib, VIRTUAL_TAPE *pTape);

// ---- Job notices ------------------------------------------------------------------------------------
// "Export" (types 1 to 4, *jobType 1), "Import" (5 to 9) or "Import/Export" (0 for both) into a
// buffer the caller zeroed (no terminator written).
void GetJobTypeString(uint32_t ulJobType, char *pJobString, int *jobType);
// The operator's text for a device failure (sense key, ASC << 8 | ASCQ) in a job, at most 480
// characters into Buff (512 bytes); hLib: the job's drive has a library; isLib: the library reported
// it. 0; nothing written without a job or drive.
uint32_t GetImportExportAttentionRequiredMsg(uint32_t uiSenseKey, uint32_t uiASCASCQ, PJOB pJob, _LCB *hLib,
                                             int isLib, int isExportJob, char *Buff);
// The job's end (0 success, 120 cancelled, other results or an ASC/ASCQ pair) as one
// "importexportfailure" line. 0, or the notice's status.
uint32_t SendIEJobStatusUpCall(uint32_t uiJobStatus, PJOB pJob);

// ---- The job daemon ---------------------------------------------------------------------------------
// One per repository, "vtl_jd", started by InitJobQ: woken by a creation or every 60 s of the clock
// seam, it runs the coalescing step, the tape-caching step (while tape caching is on), one walk of the
// queue (deleted jobs freed, ready library jobs prepared, jobs waiting for a mail slot moved) and the
// delayed deletion of vault tapes. It stops when CleanupJobQ asks (status 2, then 6).
void *JobDaemonThread(void *pRep);
// A ready library export: the cartridge, the vault tape and a drive reserved, the job made active and
// "vtl_etol" started: 0; otherwise 1 or the reservation's status, nothing kept reserved, the job ready.
uint32_t PrepareExportLibJob(PJOB pJob);
// A ready library import the same way, its thread "vtl_ifroml_<job>" (event 40034): 0, else non-zero.
uint32_t PreparImportLibJob(PJOB pJob);
// The cartridge of a job waiting for a mail slot moved to the first free import/export element
// (event 40124, the operator's notice, the job deleted): 0; 103 no such library; -1 no element free
// (the job waits on); the move's status.
uint32_t MoveTapeToIESlot(PJOB pJob);
// The same through the library manager of a K400 library: 0; -1 a null job; 103; the move's status.
uint32_t HARLANK400_MoveTapeToIESlot(PJOB pJob);

// ---- The copy threads ---------------------------------------------------------------------------------
// The library export ("vtl_etol") and import ("vtl_ifroml_<job>") threads the daemon starts, their
// argument the job. Without an installed export copy (below), and for imports: each ends its
// job as failed (cancelled when a cancel was asked) through the end steps of a real copy: the failure
// event, "jobcompleted" with nothing moved, the operator's notice, the reservations released, the
// final state stored and the job deleted; an import also has its new tape deleted.
void *JobExportToLibThread(void *pJob);
void *JobImportFromLibThread(void *pJob);
// The library export's body the layer above installs at start-up: it runs on "vtl_etol" in place of
// the failure above and owns the job's end (its reservations, final state and deletion) and the
// thread's TLEJobThreadLeave. Null puts the failure back.
typedef void (*tle_job_export_fn)(PJOB pJob);
void TLESetJobExportCopy(tle_job_export_fn fn);
// For tests: a body each copy thread runs before its end steps, whose status is the job's result (0
// is not taken for a success: nothing was copied). Null: none.
typedef uint32_t (*tle_job_copy_fn)(PJOB pJob, bool bExport);
void TLESetJobCopyStandIn(tle_job_copy_fn fn);
