// Resynchronising the QLogic target ports of the configuration.
#include <cstring>

#include "bv_clock.h"
#include "conf_fd.h"
#include "fc_adapter.h"
#include "fc_target.h"
#include "mgr_trace.h"
#include "scsi_adapter.h"

// Sends a resync to each adapter whose info contains "QLogic" and whose number lies in
// first..last, all over one descriptor. The result is that of the last matching adapter, -2 for an
// unusable WWPN, and 0 if none matched. One wait at the end serves all ports.
int resyncFibreChannel(Tessel *tessel, int first, int last) {
    RESGATE_TRACE(2, "Enter, from_adpno = %d, to_adpno = %d", first, last);
    if (!tessel) return -1;
    if (!tessel->fcEnabled) return 0;
    int lo = first, hi = last;
    if (first == -1 || first > last) {
        int n = get_adapter_num();
        lo = 0;
        // With no adapters, or a failed count, the range is 0 to -1 and matches nothing.
        hi = (n < 0 ? 0 : n) - 1;
    }
    ConfFd f(-1);
    if (!f.ok()) {
        RESGATE_TRACE(0, "open errno = %d", errno);
        return -1;
    }
    int rc = 0;
    bool sent = false;
    const PhysicalResource &pr = tessel->physicalResource;
    for (int i = 0; i < pr.adapterCount; ++i) {
        const PhysicalAdapter *a = pr.adapters ? pr.adapters[i] : nullptr;
        if (!a || a->number < lo || a->number > hi || !a->info || !strstr(a->info, "QLogic")) continue;
        uint8_t w[8];
        rc = fc_wwpn_from_text(a->wwpn, w) ? _io_fc_resync(w, f.get()) : -2;
        sent = true;
    }
    // The ports need this long to settle after a resynchronisation.
    if (sent) bv_sleep_us(FC_RESYNC_WAIT_US);
    return rc;
}
