// What the device teardown uses of the replication services above this layer: the hooks through which
// it hangs up a replica's connection and stops a run.
#pragma once

#include <atomic>
#include <cstdint>

#include "rep_copy.h"
#include "vdev.h"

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

// The replication client (replication/) sits above this one too; its start-up sets this hook
// (rep_client_install_hooks). Unset, no run is ever started, so teardown has none to stop.
struct mgt_repclient_hooks {
    // Asks a running run to stop (brevan_replication_stop); returns the run state.
    rep_copy *(*replication_stop)(rep_copy *copy);
};
// Null puts the defaults back.
void mgt_set_repclient_hooks(const mgt_repclient_hooks *hooks);
const mgt_repclient_hooks &mgt_repclient();
