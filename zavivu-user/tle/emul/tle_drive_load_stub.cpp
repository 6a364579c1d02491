// Placeholders of loading, unloading and pass-through.
#include "tle_complete.h"
#include "tle_drive_load.h"
#include "tle_log.h"

namespace {
// Shared by the three control-command halves below; the answer of IsDriveAttachToHARLANK400Lib is
// a separate 104.
constexpr uint32_t kNotBuilt = 103;
}

uint32_t TDELoadTape_Srvr(PVIRTUAL_TAPE_DRIVE, void *req) {
    auto *r = static_cast<TDE_LOAD_TAPE_REQ *>(req);
    r->uiStatus = kNotBuilt;
    // The status has to be in the record before the signal, because the waiter may read the record
    // as soon as it wakes.
    cvsem_signal(&r->sem);
    return 0;
}

uint32_t TDEUnloadTape_Srvr(PVIRTUAL_TAPE_DRIVE, void *req) {
    auto *r = static_cast<TDE_UNLOAD_TAPE_REQ *>(req);
    r->uiStatus = kNotBuilt;
    cvsem_signal(&r->sem);
    return 0;
}

uint32_t TDEGetDriveInfo_Srvr(PVIRTUAL_TAPE_DRIVE, void *req) {
    auto *r = static_cast<TDE_DRIVE_INFO_REQ *>(req);
    r->uiStatus = kNotBuilt;
    cvsem_signal(&r->sem);
    return 0;
}

uint32_t DLoadUnload(void *, PTLE_REQUEST) {
    return 1;
}

uint32_t HandlePassThrough(PVIRTUAL_TAPE_DRIVE, PTLE_REQUEST req) {
    // Answers ILLEGAL REQUEST, invalid field in CDB (5/24h/00h). The request is completed here, so
    // the 0 returned leaves nothing to finish.
    TLECompleteCheckCondition(req, 5, 0x24, 0);
    return 0;
}

// No physical drive serves a tape yet.
uint32_t IsDriveAttachToHARLANK400Lib(PVIRTUAL_TAPE_DRIVE drive) {
    // The test only picks the trace text; both paths answer 104, which a caller testing for
    // non-zero also takes as true.
    if (drive->pVirtualTape == nullptr)
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: !!! Internal Error, No Tape attached to drive in passthrough mode..%d",
                    int(drive->VID));
    else
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR:  !!! Internal Error, No Physical library attached to the drive");
    return 104;
}
