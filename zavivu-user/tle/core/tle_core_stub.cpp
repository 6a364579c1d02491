// Placeholder of the emulation core's management channel handler until its module lands.
#include "tle_channel.h"

int MgmtIOCTLCallBack(int, void *, int) {
    return -25;
}

#include "tle_writebehind.h"

// Placeholders of the report of a write-behind failure: the placeholder write-behind never records one.
uint32_t TLEReportWriteBehindFailure(PVIRTUAL_TAPE_DRIVE, TLE_REQUEST *) {
    return 0;
}
void TLECutBackWriteBehindFailure(PVIRTUAL_TAPE_DRIVE) {}
