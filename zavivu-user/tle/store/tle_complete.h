// The completion of an accepted TLE_REQUEST, and the 30-byte fixed-format sense of the emulated
// drives.
//
// Threads: CallZAVivuCallBack runs on the completing thread and calls the request's callback there.
#pragma once

#include <cstdint>

#include "tle_request.h"

// SENSE_INFO: 30 bytes; byte 0 F0h, byte 2 the key, byte 7 16h, byte 12 ASC, byte 13 ASCQ.
inline constexpr uint32_t TLE_SENSE_LEN = 30;

// Writes the sense of key/asc/ascq into at most room bytes of sense (the rest of the 30 is dropped);
// answers the bytes written.
uint32_t TLEBuildSense(uint8_t *sense, uint32_t room, uint8_t key, uint8_t asc, uint8_t ascq);

// Completes a request: stores status, actual length and sense length, dumps the sense of a check
// condition (status 2) and calls the request's callback. A callback that is a kernel token marks a
// request the kernel created (hosted backup, the TLE_REQUEST at the start of a
// HOST_BACKUP_UPCALL_STRUCT): it is never called; the record goes back to the kernel with the
// hosted-backup completion request and its copies are freed (free_hosted), so the request must not
// be touched afterwards.
void CallZAVivuCallBack(TLE_REQUEST *pReq, uint32_t uiStatus, uint32_t uiActualLen, uint32_t uiSenseLen);

// Completes a request with good status, data_len bytes moved and no sense; 0, a handler's answer.
inline uint32_t TLECompleteGood(TLE_REQUEST *pReq, uint32_t data_len = 0) {
    CallZAVivuCallBack(pReq, 0, data_len, 0);
    return 0;
}

// Completes a request with check condition key/asc/ascq, no data and the sense in its buffer
// (bounded by the buffer's size on entry).
void TLECompleteCheckCondition(TLE_REQUEST *pReq, uint8_t key, uint8_t asc, uint8_t ascq);
