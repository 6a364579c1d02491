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

// The replication server (replication/) sits above this one. Its start-up sets these hooks
// (brevan_repserver_startup) and its clean-up unsets them. Unset, no replica connection is ever made,
// so device teardown has none to hang up.
struct mgt_repserver_hooks {
    // Disconnects, abortively, the connection holding the device; its disconnect clears repconn.
    void (*hangup_repconn)(brevan_vDevice *svdp);
};
// Null puts the defaults back.
void mgt_set_repserver_hooks(const mgt_repserver_hooks *hooks);
// The hooks in force.
const mgt_repserver_hooks &mgt_repserver();
// Asks a running copy to stop; returns the copy.
brevan_repcopy *brevan_replication_stop(brevan_repcopy *copy);

