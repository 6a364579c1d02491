// Placeholders of pass-through to a physical drive.
#include "tle_complete.h"
#include "tle_drive_load.h"
#include "tle_log.h"

uint32_t HandlePassThrough(PVIRTUAL_TAPE_DRIVE, PTLE_REQUEST req) {
    TLECompleteCheckCondition(req, 5, 0x24, 0);
    return 0;
}

// No physical drive serves a tape yet.
uint32_t IsDriveAttachToHARLANK400Lib(PVIRTUAL_TAPE_DRIVE drive) {
    if (drive->pVirtualTape == nullptr)
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR: !!! Internal Error, No Tape attached to drive in passthrough mode..%d",
                    int(drive->VID));
    else
        TLEDebugMsg(__FILE__, __LINE__,
                    "TLE_ERROR:  !!! Internal Error, No Physical library attached to the drive");
    return 104;
}
