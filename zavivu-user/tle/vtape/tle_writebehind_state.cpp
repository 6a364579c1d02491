// The count of a drive's writes in flight and its pending write-behind failure.
#include "bv_clock.h"
#include "tle_writebehind.h"

void TLEWriteBehindStarted(PVIRTUAL_TAPE_DRIVE pDrive) {
    atomic_inc(&pDrive->NoPendingCmds);
}

void TLEWriteBehindDone(PVIRTUAL_TAPE_DRIVE pDrive) {
    // With three writes in flight, two calls only lower the count and the third broadcasts. Taking
    // WBLock first means a waiter that saw a count above zero has already entered its wait, so the
    // wake-up reaches it.
    if (atomic_dec_and_test(&pDrive->NoPendingCmds)) {
        pthread_mutex_lock(&pDrive->WBLock);
        pthread_cond_broadcast(&pDrive->WBIdle);
        pthread_mutex_unlock(&pDrive->WBLock);
    }
}

bool TLEWaitWriteBehindIdle(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t deadline_us) {
    pthread_mutex_lock(&pDrive->WBLock);
    // The count has its own lock: re-read it under WBLock so a broadcast between read and wait is seen.
    while (atomic_read(&pDrive->NoPendingCmds) > 0) {
        if (bv_pthread_cond_timedwait(&pDrive->WBIdle, &pDrive->WBLock, deadline_us) != 0) break;
    }
    // Read again because the last write may finish just as the wait times out; that still counts
    // as idle.
    bool idle = atomic_read(&pDrive->NoPendingCmds) <= 0;
    pthread_mutex_unlock(&pDrive->WBLock);
    return idle;
}

void TLENoteWriteBehindFailure(PVIRTUAL_TAPE_DRIVE pDrive, int32_t iStatus, uint64_t ullLoc) {
    if (iStatus == 0) return;
    pthread_mutex_lock(&pDrive->WBLock);
    // The first status is kept together with the lowest location seen: -5 at 900 followed by -28
    // at 700 leaves -5 and 700.
    if (pDrive->iError == 0) {
        pDrive->iError = iStatus;
        pDrive->ullWBFailedLoc = ullLoc;
    } else if (ullLoc < pDrive->ullWBFailedLoc) {
        pDrive->ullWBFailedLoc = ullLoc;
    }
    pthread_mutex_unlock(&pDrive->WBLock);
}

bool TLETakeWriteBehindFailure(PVIRTUAL_TAPE_DRIVE pDrive, int32_t *piStatus, uint64_t *pullLoc) {
    pthread_mutex_lock(&pDrive->WBLock);
    bool pending = pDrive->iError != 0;
    if (pending) {
        // Either output may be null; the failure is cleared all the same, so it is handed to one
        // caller.
        if (piStatus) *piStatus = pDrive->iError;
        if (pullLoc) *pullLoc = pDrive->ullWBFailedLoc;
        pDrive->iError = 0;
        pDrive->ullWBFailedLoc = 0;
    }
    pthread_mutex_unlock(&pDrive->WBLock);
    return pending;
}

bool TLEWriteBehindFailurePending(PVIRTUAL_TAPE_DRIVE pDrive) {
    pthread_mutex_lock(&pDrive->WBLock);
    bool pending = pDrive->iError != 0;
    pthread_mutex_unlock(&pDrive->WBLock);
    return pending;
}
