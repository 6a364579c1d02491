// The monitor's work once it runs: the first copies of the primary's files, the heartbeat loop and the
// failback.
#pragma once

#include "TesselRPC.h"

using mgmtrpc::BREVAN_HEALTH_STATUS;

// Makes the first copies of the primary's configuration; 0 or -1.
int FailoverInit();
// The heartbeat loop; returns only on failure.
int FailoverModule();
// Gives the primary its role back; 0 or -1.
int CancelFailover(BREVAN_HEALTH_STATUS *health, const unsigned char *secret, int removeFlag);
