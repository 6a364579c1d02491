// The one submit-and-wait of the physical-device commands, shared by the pass-throughs and the
// primitives of this folder (not for other modules: they call the pass-throughs).
#pragma once

#include <cstdint>

#include "tle_phys_records.h"
#include "tle_request.h"

// How a request's buffer is described to the I/O core.
enum class TlePassForm {
    Plain,   // P_SCSIPassthrough: flat or a list built over the request's entries, a user buffer
    Kernel,  // P_KERN_SCSIPassthrough: list when data comes in, flat when it goes out; key carried
};

// What came back, for the primitives: the status, the bytes moved, the sense bytes copied (0 none)
// and whether the command was taken at all.
struct TlePassOutcome {
    uint32_t status = 0;
    uint32_t actual = 0;
    uint32_t sense_len = 0;
    bool issued = false;
};

// Validates, clears an old sense, takes lib's command lock when given, submits and waits; copies at
// most 64 sense bytes and caps uiSenseDataLen at 64, sets uiDataLen to the bytes moved when sense
// came back. Answers the pass-through's status.
uint32_t tle_phys_pass(const char *who, int hAttach, TLE_REQUEST *pReq, LHANDLE lib, TlePassForm form,
                       void *bufParam, TlePassOutcome *out);
