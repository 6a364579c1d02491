// Placeholders of the emulation core's entry points whose modules have not landed: the management
// channel's handler and the repository detach. Each module replaces its own bodies.
#include "tle_channel.h"
#include "tle_repattach.h"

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
