// The report of a failed early-completed write: the tape is cut back to the failed position, then the
// next command that may report it answers with deferred-error sense.
#include <cstring>

#include "tle_blocklist.h"
#include "tle_complete.h"
#include "tle_fmindex.h"
#include "tle_log.h"
#include "tle_vtape.h"
#include "tle_writebehind.h"

namespace {

// Head and end of data go back to the failed write; marks and block runs beyond it are dropped, so
// nothing the host cannot read back stays on the tape. False when no loaded tape was there to cut.
bool cut_back(PVIRTUAL_TAPE_DRIVE pDrive, uint64_t ullLoc) {
    PVIRTUAL_TAPE t = pDrive->pVirtualTape;
    if (t == nullptr || pDrive->iDriveStatus != 2) return false;
    if (ullLoc < t->ullEndOfData) {
        Rep_UpdateTapeInfo(pDrive);
        pDrive->ullTapeHeadLoc = ullLoc;
        if (uint32_t st = SetNextPrevFileMarkPtrs(pDrive, ullLoc))
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Drive %d: cut back: file-mark pointers %d",
                        int(pDrive->VID), int(st));
        if (pDrive->ullNextFileMarkLoc != TLE_NONE64) {
            if (uint32_t st = ResetFileMarkTableToCurLoc(pDrive))
                TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Drive %d: cut back: dropping file marks %d",
                            int(pDrive->VID), int(st));
        }
        uint32_t st = _ResetBlockListToCurLoc(pDrive);
        if (st != 0 && st != TLE_NONE32)
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Drive %d: cut back: block lists %d", int(pDrive->VID),
                        int(st));
        t->ullEndOfData = ullLoc;
        calculateActualData(pDrive);
        SetNextPrevFileMarkPtrs(pDrive, ullLoc);
    }
    Rep_UpdateFMTable(pDrive);
    Rep_UpdateTapeInfo(pDrive);
    return true;
}

}  // namespace

uint32_t TLEReportWriteBehindFailure(PVIRTUAL_TAPE_DRIVE pDrive, TLE_REQUEST *pReq) {
    int32_t st = 0;
    uint64_t loc = 0;
    if (!TLETakeWriteBehindFailure(pDrive, &st, &loc)) return 0;
    TLEDebugMsg(
        __FILE__, __LINE__,
        "TLE_ERROR: Drive %d Tape %d: write-behind failed at %lld (error %d), reporting a deferred error",
        int(pDrive->VID), pDrive->pVirtualTape ? int(pDrive->pVirtualTape->VID) : -1, (long long)loc,
        int(st));
    cut_back(pDrive, loc);
    uint32_t n = TLEBuildSense(pReq->pSenseData, pReq->uiSenseDataLen, 3, 0x0C, 0);
    if (n > 0) pReq->pSenseData[0] = 0x71;  // deferred error, information not valid
    CallZAVivuCallBack(pReq, 2, 0, n);
    return 1;
}

void TLECutBackWriteBehindFailure(PVIRTUAL_TAPE_DRIVE pDrive) {
    int32_t st = 0;
    uint64_t loc = 0;
    if (!TLETakeWriteBehindFailure(pDrive, &st, &loc)) return;
    if (cut_back(pDrive, loc))
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: Drive %d Tape %d: write-behind failed at %lld, tape cut back",
                    int(pDrive->VID), int(pDrive->pVirtualTape->VID), (long long)loc);
    else
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: Drive %d: write-behind failed at %lld, no loaded tape to cut back",
                    int(pDrive->VID), (long long)loc);
}
