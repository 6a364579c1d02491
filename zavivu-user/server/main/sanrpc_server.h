// What the I/O core's start-up, shutdown and tuning commands call of replication and compression (the
// SAN RPC layer itself is sanrpc.h; the SCSI-over-RPC target, santp.h; the mirrors, brevan_mirror.h).
// Until those services land the calls are stand-ins (sanrpc_server_stub.cpp): there is nothing to
// start or stop, so each answers 0.
#pragma once
#include <atomic>
#include <cstdint>

#include "sanrpc.h"

// The replication program's events on the SAN RPC listener.
void brevan_replication_callback(int type, void *params);
int brevan_repserver_startup();
void brevan_repserver_cleanup();
int init_lzo();
void cleanup_lzo();

// Replication settings (read by the replication, written by the control FIFO).
extern std::atomic<int> replication_cmdsout;       // commands in flight, 4
extern std::atomic<int> replication_timeout_val;   // ms, 60000
extern std::atomic<int> replication_microscan;     // 0 or 1, 0
// Replication upcalls not yet answered.
extern std::atomic<int> brevan_rep_upcalls_out;
