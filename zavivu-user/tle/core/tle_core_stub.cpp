// Placeholders of the emulation core's entry points whose modules have not landed: the management
// channel's handler, the repository detach and the repository store's slot record and vault lookup.
// Each module replaces its own bodies.
#include "tle_channel.h"
#include "tle_repattach.h"
#include "tle_store_stub.h"

int MgmtIOCTLCallBack(int, void *, int) {
    return -25;
}

uint32_t DetachRepository(VIRTUAL_ID RepID) {
    for (REP_CONTROL_BLOCK *r = gpRepository; r; r = reinterpret_cast<REP_CONTROL_BLOCK *>(r->List.next)) {
        if (r->RepVID != RepID) continue;
        ListRemove(reinterpret_cast<LIST **>(&gpRepository), &r->List);
        return 0;
    }
    return 108;
}

uint32_t Rep_UpdateSlotInfo(PVIRTUAL_LIBRARY, PSLOT) {
    return 0;
}

PVAULT_ENTRY CheckIfTapeInVaultFromBarCode(const char *) {
    return nullptr;
}
