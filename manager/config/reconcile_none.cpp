// The reconciliation's entry points before it is built: no change, said in the trace.
#include "cfg_trace.h"
#include "reconcile.h"

namespace {

int none(const char *what) {
    CFG_TRACE(0, "%s: the configuration reconciliation is not built; 0 changes", what);
    return 0;
}

}  // namespace

int xml_update(int, SCSI_DEV **, const char *, int, RebuildCallback, int, SCSIAdapter *) {
    return none("xml_update");
}

int xml_update_ex(SCSIDeviceList *, const char *, int, RebuildCallback, SCSIAdapterList *, int) {
    return none("xml_update_ex");
}
