// Placeholder of the write-behind: every drive write goes the synchronous way and is never completed
// early, compressed or coalesced, so nothing is ever in flight when the drive waits.
#include "tle_blockio.h"
#include "tle_log.h"
#include "tle_writebehind.h"

// Both write entry points clear the two result flags and pass the write on, to V_WriteBlockSync
// with the drive's attach handle or to V_WriteTape with the drive, and return that call's status.
// A null request makes them pass 6 as the buffer source. The completion callbacks do nothing, and
// the coalescing calls touch none of their arguments.
uint32_t V_WriteBlockAsync(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t ullLoc, uint32_t uiUseSG, void *Buff,
                           uint32_t uiBytesToWrite, uint32_t *puiWrittenB, bool *pbCompressed,
                           bool *pbEarlyCB, TLE_REQUEST *pReq, bool bImpJob, void *) {
    *pbCompressed = false;
    *pbEarlyCB = false;
    return V_WriteBlockSync(pDrive->hAttach, ullLoc, uiUseSG, Buff, uiBytesToWrite, puiWrittenB,
                            pReq ? pReq->uiBufSrc : 6, bImpJob);
}

uint32_t V_WriteTapeAsync(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t ullLoc, uint32_t uiUseSG, void *Buff,
                          uint32_t uiBytesToWrite, uint32_t *puiWrittenB, bool *pbCompressed, bool *pbEarlyCB,
                          TLE_REQUEST *pReq, bool bImpJob, void *) {
    *pbCompressed = false;
    *pbEarlyCB = false;
    return V_WriteTape(pDrive, ullLoc, uiUseSG, Buff, uiBytesToWrite, puiWrittenB, pReq ? pReq->uiBufSrc : 6,
                       bImpJob);
}

void TLECallBackAsync(vdev_result *) {}
void CoalesceCallBack(vdev_result *) {}
void CallZAVivuCallBackWrite(TLE_REQUEST *, uint32_t, uint32_t, uint32_t) {}

uint32_t FlushCoalesceBuffers(PVIRTUAL_TAPE_DRIVE) {
    return 0;
}

uint32_t AddToCoalesceSGList(brevan_bufferdesc *, scatterlist *, uint32_t *, uint32_t *) {
    return 104;
}

// Smallest n for which 4096 << n holds rqSz bytes: 4096 gives 0, 4097 gives 1, 10000 gives 2. The
// 64-bit shift matters above 2 GB, where a 32-bit value would wrap to 0 before reaching rqSz.
uint32_t GetOrder(uint32_t rqSz) {
    uint32_t n = 0;
    while ((uint64_t(4096) << n) < rqSz) n++;
    return n;
}

void CopySGToDirect(uint32_t, void *, void *, uint32_t) {
    TLEDebugText(__FILE__, __LINE__, "TLE_INFO: invalid function call");
}
