// The iSCSI target module stand-in runs beside the server as a loaded module would: its
// configuration node, and the target that follows its store.
#include "bvntrace.h"
#include "kbv_iscsi.h"
#include <cstring>

void zavivu_start_iscsi() {
    kiscsi_conf_register();
    int rc = kiscsi_target_start();
    if (rc) tlog_msg(0, "iSCSI target module not started: %s", strerror(-rc));
}
