// Stand-in of SCSI execution, built only while its module is absent: no command is executed, so a
// pause holds nothing and a resume has nothing to release.
#include "vdev.h"

int IO_CMD_PAUSE_TIMEOUT_IN_MS = 6000;
int simulate_pause_timeout = 0;

int brevan_vdevexec_startup() { return 0; }
void brevan_vdevexec_shutdown() {}
int brevan_vdev_resume(brevan_vDevice *svdp) {
    if (svdp) svdp->exec_paused = 0;
    return 0;
}
