// The path of a physical device that answers now, for the change-map and mirror set-up.
#include "label_util.h"
#include "mgr_trace.h"
#include "resgate_mirror.h"
#include "scsi_exec.h"

// Probes by opening: the device's own address is written first and stays unless an alias opens, so
// acsl always ends with a usable address. A null argument leaves acsl untouched.
void getOnlineACSL(PhysicalDev *pdev, int acsl[4]) {
    if (!pdev || !acsl) return;
    acsl[0] = pdev->adapter;
    acsl[1] = pdev->channel;
    acsl[2] = pdev->id;
    acsl[3] = pdev->lun;
    uint32_t h = open_sg_deviceX(acsl[0], acsl[1], acsl[2], acsl[3], nullptr);
    // Runs only while nothing has opened, so a working own address is never replaced; a null alias
    // table or entry is skipped.
    for (int i = 0; h == BV_NO_DEVICE && i < pdev->aliasCount; ++i) {
        const DeviceAlias *a = pdev->aliases ? pdev->aliases[i] : nullptr;
        if (!a) continue;
        h = open_sg_deviceX(a->host, a->channel, a->id, a->lun, nullptr);
        if (h != BV_NO_DEVICE) {
            acsl[0] = a->host;
            acsl[1] = a->channel;
            acsl[2] = a->id;
            acsl[3] = a->lun;
        }
    }
    // The handle served only as the probe; callers receive the address, not an open node.
    if (h != BV_NO_DEVICE) close_sg_deviceX(h);
    RESGATE_TRACE(3, "==== online ASCL for guid %s: (%d:%d:%d:%d)", pdev->guid ? pdev->guid : "", acsl[0], acsl[1],
                  acsl[2], acsl[3]);
}
