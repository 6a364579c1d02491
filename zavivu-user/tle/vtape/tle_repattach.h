// Attaching and detaching repositories: the attach that opens the device and reads or formats the
// control block, the completion thread that waits for continue-init and rebuilds vault, jobs and
// devices, the status records the management side follows an attach with, the recovery-mode attach,
// the detach, and the release of a repository's run-time devices.
//
// Threads: management commands run one at a time; the completion thread runs beside them. The
// repository list is changed under gRepositoryAccess (append by the completion thread, unlink by the
// detach); status records under gStatusRepositoryAccess, each wait under its record's own mutex.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "tle_mgt_records.h"
#include "tle_records.h"

extern pthread_mutex_t gRepositoryAccess;
extern pthread_mutex_t gStatusRepositoryAccess;
// Set by code 95: the next rebuild reads every slot tape from its device; a completed rebuild clears it.
extern std::atomic<uint8_t> gbForceReadAllTapesDuringInit;

inline constexpr uint32_t TLE_CONTINUE_INIT_WAIT_S = 600;
inline constexpr int32_t TLE_WAIT_ABORTED = -995;  // the wait ended by the orderly stop

// Status values of a repository.
enum : int32_t {
    TLE_REPST_ATTACHED = 0,
    TLE_REPST_IN_PROGRESS = 1,
    TLE_REPST_REBUILD_FAILED = 2,
    TLE_REPST_NONE = 3,
    TLE_REPST_WAITING = 5,
    TLE_REPST_WAIT_TIMEOUT = 6,
    TLE_REPST_WAIT_FAILED = 7,
};

struct REPO_Status_Copy {
    VIRTUAL_ID RepID;
    int32_t statusRepository;
    uint32_t errorCodeRepository;
    bool bContinueInitCalled;
};

// 0: the attach goes on in the background (follow it through the status record); else its status.
uint32_t AttachRepository(VIRTUAL_ID RepVID, int iClientID, uint8_t bCreateNew, const uint8_t *ucMACAddress);
uint32_t AttachRepositoryRecoveryMode(VIRTUAL_ID RepVID, int iClientID);
// 0, or 108 when no attached repository has that VID.
uint32_t DetachRepository(VIRTUAL_ID RepID);
uint32_t DetachRepositoryRecoveryMode(REP_CONTROL_BLOCK *pRep);

void SetRepositoryStatus(VIRTUAL_ID repID, int32_t status, uint32_t errStatus);
// Status 3 and error 0 when there is no record.
REPO_Status_Copy GetRepositoryStatus(VIRTUAL_ID repID);
// 0, or -1 when there is no record.
int RemoveRepositoryStatus(VIRTUAL_ID repID);
// 0 when continue-init came, 110 after 600 s (test clock) without it, 108 without a record,
// TLE_WAIT_ABORTED when the orderly stop ended the wait.
int32_t WaitForContinueInitIOCTL(VIRTUAL_ID repID);
// 0; 202 when the status is not 5; 108 without a record.
uint32_t ReleaseInitRepositoryWait(VIRTUAL_ID repID);
// The orderly stop: ends every continue-init wait as failed and waits until those completion threads
// have released what they held.
void TLEAbortWaitingAttaches();
// True while an attach of the VID runs (from its start until its completion thread has ended).
bool TLEAttachInProgress(VIRTUAL_ID repID);

// The management lock, which management commands hold while they walk the repository list: the
// attach thread lists and unlists repositories, and the orderly stop frees them, under it. Set by
// the management layer at start-up; lock answers false when it took nothing (the caller's thread
// holds it already), and unlock is then not called. Unset, nothing is taken.
typedef bool (*TLE_MGMT_LOCK_FN)();
typedef void (*TLE_MGMT_RELEASE_FN)();
void TLESetRepositoryListLock(TLE_MGMT_LOCK_FN lock, TLE_MGMT_RELEASE_FN unlock);
// Holds that lock for a scope.
class TLERepositoryListHold {
  public:
    TLERepositoryListHold();
    ~TLERepositoryListHold();
    TLERepositoryListHold(const TLERepositoryListHold &) = delete;
    TLERepositoryListHold &operator=(const TLERepositoryListHold &) = delete;

  private:
    bool held_ = false;
};

// Release of run-time devices; none writes the control block.
uint32_t CleanUpVirtualDevices(REP_CONTROL_BLOCK *pRep);
uint32_t CleanUpVirtualLibrary(REP_CONTROL_BLOCK *pRep, VIRTUAL_LIBRARY *pLib);
// 0, 205 when outstanding writes did not end, -16 when the ring stayed full (the drive stays).
uint32_t CleanUpVirtualTapeDrive(REP_CONTROL_BLOCK *pRep, VIRTUAL_TAPE_DRIVE *pDrive);

// Management handlers (codes 3, 4, 95, 120, 121).
uint32_t M_AttachRepository(S_ATTACH_REPOSITORY *p);
uint32_t M_DetachRepository(S_DETACH_REPOSITORY *p);
uint32_t M_SetAttachRepMode(S_SET_ATTACH_REP_MODE *p);
uint32_t M_CheckRepository(S_CHECK_REPOSITORY *p);
uint32_t M_ContinueRepositoryInit(S_CONTINUE_REPOSITORY_INIT *p);
