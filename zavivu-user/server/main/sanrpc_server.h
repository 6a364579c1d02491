// What the I/O core's start-up, shutdown and tuning commands call of replication and compression (the
// SAN RPC layer itself is sanrpc.h; the SCSI-over-RPC target, santp.h; the mirrors, brevan_mirror.h;
// the replication settings, rep_protocol.h; the compression, rep_delta.h). Until the replication
// server lands its calls are stand-ins (sanrpc_server_stub.cpp): there is nothing to start or stop, so
// each answers 0.
#pragma once
#include <atomic>
#include <cstdint>

#include "rep_delta.h"
#include "rep_protocol.h"
#include "sanrpc.h"

// The replication program's events on the SAN RPC listener.
void brevan_replication_callback(int type, void *params);
int brevan_repserver_startup();
void brevan_repserver_cleanup();
