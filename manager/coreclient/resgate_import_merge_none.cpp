// The merge import is not built: selecting it imports nothing and says so.
#include "mgr_trace.h"
#include "resgate_import.h"

int rebuildVirtualDevices(Tessel *, int) {
    RESGATE_TRACE(0, "MGT_ERROR: the merge import is not built; nothing imported");
    return -1;
}
