// Bodies of the calls the repository store makes into modules that have not landed; each owner
// replaces its own.
#include "tle_log.h"
#include "tle_mgmtreq.h"
#include "tle_vtape.h"

uint32_t TapeLocUpCall(uint32_t TapeVID, const char *sBarCode, int iLocation, uint32_t LibVID, int iSlot,
                       uint32_t DriveVID) {
    TLEDebugMsg(__FILE__, __LINE__,
                "TapeLocUpCall: TapeVId %d, BC %s Loc %d, LibVID %d, Slot %d, DriveVID %d (not sent)",
                int(TapeVID), sBarCode ? sBarCode : "", iLocation, int(LibVID), iSlot, int(DriveVID));
    return 0;
}

uint32_t V_DeleteTape(uint32_t TapeVID) {
    TLEDebugMsg(__FILE__, __LINE__, "V_DeleteTape: Tape %d (not sent)", int(TapeVID));
    return 0;
}
