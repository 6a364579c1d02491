// What the I/O core's start-up, shutdown and tuning commands call of replication and compression (the
// SAN RPC layer itself is sanrpc.h; the SCSI-over-RPC target, santp.h; the mirrors, brevan_mirror.h;
// the replication settings, rep_protocol.h; the replication server, rep_server.h; the compression,
// rep_delta.h).
#pragma once
#include <atomic>
#include <cstdint>

#include "rep_delta.h"
#include "rep_protocol.h"
#include "rep_server.h"
#include "sanrpc.h"
