// The emulation's requests to the management side, over the server's request channel
// (zavivuipc__invoke_ex_user):
// - notices: management FIFO lines (program 3, function 0, 30 s), never waited for; each answers 0
//   unless stated;
// - tape-device requests: binary records to the emulation program (program 8), waited for up to
//   120 s each, with a reply status: 0 success, 0x80010201 and 0x80010202 busy (retried where stated,
//   at most 10 times 30 s apart, on the clock seam), -2 the channel's time-out, -3 its flush.
// A request the channel could not send is traced and answered with its fixed code.
//
// Threads: requests run and wait on the caller's thread; the reply callbacks run on the channel's
// reply thread (or the caller's, on time-out) and only store into the caller's reply record.
#pragma once

#include <cstdint>

#include "tle_records.h"
#include "zv_thread.h"

// Argument records of program 8, sent as little-endian 32-bit words in this order.
struct tle_expand_tape_s {  // function 0
    uint32_t tape_vid;
    uint32_t current_size_mb;
    uint32_t increment_mb;
};
struct tle_vdev_ctl_s {  // function 1
    uint32_t vc_vdev;    // the tape's VID
    uint32_t vc_op;      // 1 activate, 0 deactivate
};
struct tle_shrink_tape_s {  // function 2
    uint32_t tape_vid;
    uint32_t cur_pos_mb;  // used size in MB, rounded up
};
struct tle_stub_tape_s {  // function 3
    uint32_t tape_vid;
};

// Reply records. The channel wakes the caller; the semaphore is not used by the callbacks.
struct UPCALL_TAPE_RES {
    CONT_VAR_SEM sem;
    uint32_t uiStatus;
};
struct UPCALL_TAPECACHING_RES {
    CONT_VAR_SEM sem;
    uint32_t total_capacity_mb;
    uint32_t available_capacity_mb;
    uint32_t uiStatus;
};

inline constexpr uint32_t TLE_MGT_BUSY = 0x80010201u;
inline constexpr uint32_t TLE_MGT_BUSY_WAIT = 0x80010202u;
inline constexpr uint32_t TLE_MGT_TIMEOUT = 0xFFFFFFFEu;  // -2
inline constexpr uint32_t TLE_MGT_FLUSHED = 0xFFFFFFFDu;  // -3

// Reply callbacks: a 4-byte reply is the status; anything else (no reply included) stores its length
// as the status. The tape-caching callback also takes a 12-byte reply {status, total MB, available MB}.
void TapeUpCallBackFn(void *UserArg, void *result_p, int reslen);
void TapeCachingUpCallBackFn(void *UserArg, void *result_p, int reslen);

// ---- Notices ------------------------------------------------------------------------------------

// "tapelocation %d [%s] %d %d %d %d"; 103 and nothing sent for a null barcode or one of 13 characters
// or more; otherwise the channel's result (the request number, 0 when nothing was sent).
uint32_t TapeLocUpCall(VIRTUAL_ID TapeVID, const char *sBarCode, int iLocation, VIRTUAL_ID LibVID, int iSlot,
                       VIRTUAL_ID DriveVID);
uint32_t TapeDelUpCall(VIRTUAL_ID TapeVID);  // "deletetape"
uint32_t TapeDelayedDeleteUpCall(VIRTUAL_ID TapeVID, const char *sBarCode,
                                 uint32_t uiDays);                                  // "delayeddelete"
uint32_t TC_SendTapeMigratedUpcall(VIRTUAL_ID TapeVID, uint32_t ulMigrationTime);   // "tapemigrated"
uint32_t TC_SendTapeDataModifiedUpcall(VIRTUAL_ID TapeVID, uint32_t ulModifyTime);  // "tapedatamodified"
// Free texts, cut so that the line stays within the management FIFO's 511 characters.
uint32_t TapeLibraryFailureUpCall(const char *sMsg);                 // "tapelibraryfailure"
uint32_t ImportExportFailureUpCall(const char *sMsg);                // "importexportfailure"
uint32_t TapeDriveCompressionUpCall(VIRTUAL_ID DriveVID, bool bOn);  // "compression %d on|off"
uint32_t SaveConfigFileUpCall(bool bEnable);                         // "tle_save_config enable|disable"
// "jobadded %ld %ld" or "jobdeleted %ld %ld" (job, repository).
uint32_t JobUpCall(uint32_t ulJobID, VIRTUAL_ID RepVID, bool bAdded);
// "jobcompleted %lu %lu %lu %lu %lu %lu": job, repository, state (3 for job status 0, 4 for 120
// (cancelled), else 5), megabytes, seconds, job type.
uint32_t JobCompleteUpCall(uint32_t ulJobID, VIRTUAL_ID RepVID, uint32_t uiJobStatus, uint32_t ulMBXfered,
                           uint32_t ulElapsedSecs, uint32_t uiJobType);
uint32_t CancelReplicationUpcall(VIRTUAL_ID TapeVID);  // "cancelreplication"

// ---- Tape-device requests -------------------------------------------------------------------------

// The reply status; 127 when nothing was sent.
uint32_t TapeExpandUpCall(VIRTUAL_ID TapeVID, uint32_t ulCurSizeMB, uint32_t ulIncrementMB);
// Expansion with the busy retries and one retry after a time-out: 0, or 127 after event 40069.
uint32_t TapeExpandUpCallWithRetry(VIRTUAL_ID TapeVID, uint32_t ulCurSizeMB, uint32_t ulIncrementMB);
// Activation (true) or deactivation with the busy retries: the reply status; 0 at once for a tape on
// the replication list; 145 (activate) or 146 (deactivate) when nothing was sent.
uint32_t TapeActivateUpCall(VIRTUAL_ID TapeVID, bool bActivate);
// Shrink to the used size (a byte position, sent in MB rounded up): the reply status (a non-negative
// answer is the new allocated size in MiB); 127 when nothing was sent.
uint32_t TapeShrinkUpCall(VIRTUAL_ID TapeVID, uint64_t ullCurPos);
// The reply status; 167 when nothing was sent.
uint32_t TC_RequestToCreateStubTapeUpcall(VIRTUAL_ID TapeVID);
// The disk capacity in MB: the reply status; all ones for a null out argument; 181 when nothing was
// sent.
uint32_t TC_RequestToGetCapacityUsageUpCall(uint32_t *pTotalMB, uint32_t *pAvailableMB);
