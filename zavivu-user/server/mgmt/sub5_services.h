// What the device teardown and statistics use of the replication services. Until those services land,
// the calls below are stand-ins that run nothing: each says so by its result and never reports work it
// did not do. Their owners replace them entry by entry.
#pragma once

#include <atomic>
#include <cstdint>

#include "vdev.h"

// A replication copy (embedded in the change-map area).
struct brevan_repcopy {
    int connected;
    int hConn;
    int message, status, remote_error;
};

// Disconnects a replica-server connection abortively; the device's repconn is cleared.
void brevan_hangup_repconn(brevan_vDevice *svdp);
// Asks a running copy to stop; returns the copy.
brevan_repcopy *brevan_replication_stop(brevan_repcopy *copy);

// Not built yet: the replication client. Each answers -38 and does nothing.
// No run is started: post, when given, is called at once with -38 and param.
void brevan_start_replication(int vdev, int mode, void (*post)(int err, void *param), void *param);
int brevan_get_bitcount(int vdev, int tv_sec, int tv_usec, int *count);
