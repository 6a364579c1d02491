// What the I/O core's start-up, shutdown and tuning commands call of the SCSI-over-RPC target,
// replication and compression (the SAN RPC layer itself is sanrpc.h; the mirrors, brevan_mirror.h;
// the replication settings, rep_protocol.h; the replication server, rep_server.h; the compression,
// rep_delta.h). Until the SCSI-over-RPC target lands its calls are stand-ins
// (sanrpc_server_stub.cpp): there is nothing to start or stop, so each answers 0.
#pragma once
#include <atomic>
#include <cstdint>

#include "rep_delta.h"
#include "rep_protocol.h"
#include "rep_server.h"
#include "sanrpc.h"

int santp_startup();
int santp_shutdown();
