// The drive's asynchronous data write (write-behind): early completion of the host's WRITE with a
// bounded number of writes in flight, compression of the data by the kernel module, and coalescing
// of consecutive writes into large ones. Also the bookkeeping the drive's commands share with the
// completions: the count of writes in flight and the first failure of an early-completed write.
#pragma once

#include <atomic>
#include <cstdint>

#include "kbv_abi.h"
#include "tle_records.h"
#include "tle_request.h"
#include "vdev_exec.h"

// Largest coalesced run in bytes, and its alignment (initially 1 MiB).
extern std::atomic<uint32_t> gulMaxCoalesceBuffB;

// In: *pbCompressed asks for compression, *pbEarlyCB for early completion of pReq. Out: whether the
// data went compressed, whether pReq has been completed already, *puiWrittenB the bytes stored.
// Only a flat transport buffer (sources 2, 3, 12, 13) of a request the server received is completed
// early, compressed (sources 2 and 3) or coalesced; anything else is written synchronously. Once
// completed early the answer is 0 and a later failure, also a refused submit, becomes the drive's
// pending failure (TLENoteWriteBehindFailure with the write's tape position, event 40066). With a
// failure pending nothing is issued and its status is answered; it stays pending for
// TLEReportWriteBehindFailure.
uint32_t V_WriteBlockAsync(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t ullLoc, uint32_t uiUseSG, void *Buff,
                           uint32_t uiBytesToWrite, uint32_t *puiWrittenB, bool *pbCompressed,
                           bool *pbEarlyCB, TLE_REQUEST *pReq, bool bImpJob, void *param);
// The same at tape position ullLoc of the drive's loaded tape.
uint32_t V_WriteTapeAsync(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t ullLoc, uint32_t uiUseSG, void *Buff,
                          uint32_t uiBytesToWrite, uint32_t *puiWrittenB, bool *pbCompressed, bool *pbEarlyCB,
                          TLE_REQUEST *pReq, bool bImpJob, void *param);

void TLECallBackAsync(vdev_result *pResult);
void CoalesceCallBack(vdev_result *pResult);
void CallZAVivuCallBackWrite(TLE_REQUEST *pReq, uint32_t uiStat, uint32_t uiActualLen, uint32_t uiSenseLen);

// Writes what the drive has coalesced; 0 when nothing is open. The submitted run counts as a write in
// flight until CoalesceCallBack, so a wait for the drive's writes covers it; the flush returns once
// at most this run is still running.
uint32_t FlushCoalesceBuffers(PVIRTUAL_TAPE_DRIVE pDrive);
// Appends a descriptor's buffers to a coalesce list; 104 when the list cannot take them.
uint32_t AddToCoalesceSGList(brevan_bufferdesc *descr, scatterlist *pSGList, uint32_t *pBuffType,
                             uint32_t *pulSGCount);
// The smallest n >= 0 with 4096 << n >= rqSz.
uint32_t GetOrder(uint32_t rqSz);
void CopySGToDirect(uint32_t uiUseSG, void *SGBuff, void *ucDirect, uint32_t uiBytesToCopy);

// Writes in flight: started before the early completion, done from the write's completion, which
// wakes a waiter when the count reaches 0.
void TLEWriteBehindStarted(PVIRTUAL_TAPE_DRIVE pDrive);
void TLEWriteBehindDone(PVIRTUAL_TAPE_DRIVE pDrive);
// Waits until no write is in flight or the clock seam reaches deadline_us; true when none is.
bool TLEWaitWriteBehindIdle(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t deadline_us);

// A failed early-completed write: the first status is kept, and the lowest failed tape position.
void TLENoteWriteBehindFailure(PVIRTUAL_TAPE_DRIVE pDrive, int32_t iStatus, uint64_t ullLoc);
// Takes the pending failure (clearing it); false when none is pending. A position of UINT64_MAX is
// unknown (a failure restored from the stored drive record): nothing is to be cut back for it.
bool TLETakeWriteBehindFailure(PVIRTUAL_TAPE_DRIVE pDrive, int32_t *piStatus, uint64_t *pullLoc);
bool TLEWriteBehindFailurePending(PVIRTUAL_TAPE_DRIVE pDrive);

// Reporting a pending failure: the tape is cut back to the failed position first. The report answers
// the request with deferred-error sense and returns 1 (0 when nothing was pending); the cut-back
// alone serves callers that cannot answer (a control unload, the clean-up at detach).
uint32_t TLEReportWriteBehindFailure(PVIRTUAL_TAPE_DRIVE pDrive, TLE_REQUEST *pReq);
void TLECutBackWriteBehindFailure(PVIRTUAL_TAPE_DRIVE pDrive);
