// Placeholders of the tape-caching and job operations the library emulation calls.
#include "tle_phys.h"

uint32_t TC_CheckStubTapeinVLibHasPTape(VIRTUAL_LIBRARY *pLib) {
    uint32_t st = tle_phys_placeholder("TC_CheckStubTapeinVLibHasPTape");
    return pLib ? st : 104;
}

uint32_t TC_CancelJobIfTapeInJobQueue(VIRTUAL_TAPE *) {
    return tle_phys_placeholder("TC_CancelJobIfTapeInJobQueue");
}

uint32_t LoadPhysicalTapeFromStubTape(VIRTUAL_TAPE *) {
    return tle_phys_placeholder("LoadPhysicalTapeFromStubTape");
}

uint32_t UnloadPhysicalTapeFromStubTape(VIRTUAL_TAPE *) {
    return tle_phys_placeholder("UnloadPhysicalTapeFromStubTape");
}

uint32_t CreateAutoArchiveJob(VIRTUAL_LIBRARY *, VIRTUAL_TAPE *) {
    return tle_phys_placeholder("CreateAutoArchiveJob");
}

