// Placeholders of the tape-caching and job operations the library emulation calls.
#include "tle_phys.h"

// The placeholder is called even for a null library; its status is then replaced by 104.
uint32_t TC_CheckStubTapeinVLibHasPTape(VIRTUAL_LIBRARY *pLib) {
    uint32_t st = tle_phys_placeholder("TC_CheckStubTapeinVLibHasPTape", TLE_PHYS_NOT_AVAILABLE);
    return pLib ? st : 104;
}

uint32_t TC_CancelJobIfTapeInJobQueue(VIRTUAL_TAPE *) {
    return tle_phys_placeholder("TC_CancelJobIfTapeInJobQueue");
}

uint32_t LoadPhysicalTapeFromStubTape(VIRTUAL_TAPE *) {
    return tle_phys_placeholder("LoadPhysicalTapeFromStubTape", TLE_PHYS_NOT_AVAILABLE);
}

uint32_t UnloadPhysicalTapeFromStubTape(VIRTUAL_TAPE *) {
    return tle_phys_placeholder("UnloadPhysicalTapeFromStubTape", TLE_PHYS_NOT_AVAILABLE);
}

// Takes and returns void pointers, the form of a thread start routine. The tape number travels in
// the pointer value itself, cut to 32 bits, and is not an address to read.
void *TC_DeleteStubTape(void *TapeVID) {
    tle_phys_placeholder_note("TC_DeleteStubTape", uint32_t(reinterpret_cast<uintptr_t>(TapeVID)));
    tle_phys_placeholder("TC_DeleteStubTape", TLE_PHYS_NOT_AVAILABLE);
    return nullptr;
}
