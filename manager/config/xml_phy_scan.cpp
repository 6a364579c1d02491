// The physical refresh that reads the host adapter table itself (a library interface: the system's
// own callers hand the table they read). Alone in its object: it needs the discovery library.
#include <cstdlib>

#include "scsi_adapter.h"
#include "xml_util.h"

int dtsl_update_phy_res(DynamicInfo *dyn, int count, SCSI_DEV **devs, Tessel *tessel) {
    int adapterCount = 0;
    SCSIAdapter *adapters = read_adapter(&adapterCount);
    int r = _dtsl_update_phy_res(dyn, count, devs, tessel, adapterCount, adapters);
    free(adapters);
    return r;
}
