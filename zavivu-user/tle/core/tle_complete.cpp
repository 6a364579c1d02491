/*
 * Ends a request: status and lengths are stored in it, then its callback runs, unless that is null
 * or a kernel address. For a check condition, the sense is first built in the request's own
 * buffer.
 */
#include "tle_complete.h"

#include <algorithm>
#include <cstring>

#include "kbv_abi.h"
#include "tle_log.h"

uint32_t TLEBuildSense(uint8_t *sense, uint32_t room, uint8_t key, uint8_t asc, uint8_t ascq) {
    uint8_t s[TLE_SENSE_LEN] = {};
    s[0] = 0xF0;
    s[2] = key;
    s[7] = 0x16;
    s[12] = asc;
    s[13] = ascq;
    // Cut to the caller's room: a room of 8 gets 8 bytes, without asc and ascq; a null buffer gets
    // 0.
    uint32_t n = sense ? std::min(room, TLE_SENSE_LEN) : 0;
    if (n) memcpy(sense, s, n);
    return n;
}

void CallZAVivuCallBack(TLE_REQUEST *pReq, uint32_t uiStatus, uint32_t uiActualLen, uint32_t uiSenseLen) {
    if (pReq == nullptr) return;
    pReq->uiStatus = uiStatus;
    pReq->uiDataLen = uiActualLen;
    pReq->uiSenseDataLen = uiSenseLen;
    if (uiStatus == 2) TLEHexDump("SENSE INFO", pReq->pSenseData, int(uiSenseLen));
    void *cb = reinterpret_cast<void *>(pReq->CallBackFn);
    if (cb == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CallZAVivuCallBack: request %p has no callback", pReq);
        return;
    }
    // A kernel-created request is handed back through the control device, never called.
    if (kbv_is_kernel_address(cb)) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: CallZAVivuCallBack: kernel request %p dropped, status %u",
                    pReq, uiStatus);
        return;
    }
    pReq->CallBackFn(pReq);
}

void TLECompleteCheckCondition(TLE_REQUEST *pReq, uint8_t key, uint8_t asc, uint8_t ascq) {
    // uiSenseDataLen is the room here; the completion then overwrites it with the length written.
    uint32_t n = TLEBuildSense(pReq->pSenseData, pReq->uiSenseDataLen, key, asc, ascq);
    CallZAVivuCallBack(pReq, 2, 0, n);
}
