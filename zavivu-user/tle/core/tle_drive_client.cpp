#include "tle_drive_client.h"

#include "tle_log.h"

uint32_t TDELoadTape_Clnt(PVIRTUAL_TAPE_DRIVE pDrive, PVIRTUAL_TAPE) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: LoadTape of drive %d is not served", int(pDrive->VID));
    return 103;
}

uint32_t WaitForOutStandingWriteCmds(PVIRTUAL_TAPE_DRIVE) {
    return 0;
}
