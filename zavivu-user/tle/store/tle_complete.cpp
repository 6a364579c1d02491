#include "tle_complete.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "brevan_ioctl.h"
#include "kbv_abi.h"
#include "tle_log.h"
#include "vtl_upcall.h"

// The emulation completes a hosted-backup record through its first member.
static_assert(offsetof(HOST_BACKUP_UPCALL_STRUCT, user_tlereq) == 0);

uint32_t TLEBuildSense(uint8_t *sense, uint32_t room, uint8_t key, uint8_t asc, uint8_t ascq) {
    uint8_t s[TLE_SENSE_LEN] = {};
    s[0] = 0xF0;
    s[2] = key;
    s[7] = 0x16;
    s[12] = asc;
    s[13] = ascq;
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
    if (!kbv_is_kernel_address(cb)) {
        pReq->CallBackFn(pReq);
        return;
    }
    // A request the kernel created (hosted backup): its token is never called. The record goes back
    // through the control device and the copies made for its upcall are released, also when the
    // kernel refused the completion.
    auto *rec = reinterpret_cast<HOST_BACKUP_UPCALL_STRUCT *>(pReq);
    int rc = ioctl_hosted_complete(rec);
    if (rc < 0)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Failed to Assign Vid to Hosted backup Ret=%d %s", rc,
                    strerror(-rc));
    free_hosted(rec);
}

void TLECompleteCheckCondition(TLE_REQUEST *pReq, uint8_t key, uint8_t asc, uint8_t ascq) {
    uint32_t n = TLEBuildSense(pReq->pSenseData, pReq->uiSenseDataLen, key, asc, ascq);
    CallZAVivuCallBack(pReq, 2, 0, n);
}
