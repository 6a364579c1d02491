// The SCSI execution calls used by start-up, shutdown and the pause commands: from the execution
// module when it is built, else from its stand-in (vdev_exec_stub.cpp).
#pragma once
#if __has_include("vdev_exec.h")
#include "vdev_exec.h"
#else
struct brevan_vDevice;
extern int IO_CMD_PAUSE_TIMEOUT_IN_MS;
extern int simulate_pause_timeout;
int brevan_vdevexec_startup();
void brevan_vdevexec_shutdown();
int brevan_vdev_resume(brevan_vDevice *svdp);
#endif
