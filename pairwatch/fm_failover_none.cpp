// The heartbeat loop and the failback are not built yet: the failback says so and fails; the loop says
// so once and waits, claiming nothing.
#include "fm_failover.h"

#include "fm_child.h"
#include "fm_globals.h"
#include "fm_trace.h"

int FailoverModule() {
    myprinttrace("FailoverModule: not built");
    for (;;) fm_sleep_sec(nHbInterval > 0 ? nHbInterval : 1);
}

int CancelFailover(BREVAN_HEALTH_STATUS *, const unsigned char *, int) {
    myprinttrace("CancelFailover: not built");
    return -1;
}
