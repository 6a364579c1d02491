// What the I/O core's start-up, shutdown and tuning commands call of the SAN RPC server, the
// SCSI-over-RPC target, replication, compression and mirrors. Until those services land the calls are
// stand-ins (sanrpc_server_stub.cpp): there is nothing to start or stop, so each answers 0.
#pragma once
#include <atomic>
#include <cstdint>

inline constexpr int SANREP_PROGRAM = 542265427;

// Transport tuning: -1 keeps a value.
struct SANRPC_PARAMS {
    int32_t MaxPacketData;
    int32_t MaxCumulativeAck;
    int32_t CumulativeAckTimeout;  // ms
    int32_t WindowSize;            // packets
    int32_t Rto;                   // ms
    int32_t RtoMax;                // ms
};

typedef void (*SANRPC_CALLBACK)(int type, void *params);

int SANRPC_Init_Server();
int SANRPC_Shutdown();
int santp_startup();
int santp_shutdown();
int SANRPCListen(int program, SANRPC_CALLBACK callback);
int SANRPCStopListening(int program);
int SANRPCSetParams(const SANRPC_PARAMS *params);
void brevan_replication_callback(int type, void *params);
int brevan_repserver_startup();
void brevan_repserver_cleanup();
int init_lzo();
void cleanup_lzo();
int brevan_init_mirror();
void brevan_deinit_mirror();

// Replication settings (read by the replication, written by the control FIFO).
extern std::atomic<int> replication_cmdsout;       // commands in flight, 4
extern std::atomic<int> replication_timeout_val;   // ms, 60000
extern std::atomic<int> replication_microscan;     // 0 or 1, 0
// Replication upcalls not yet answered.
extern std::atomic<int> brevan_rep_upcalls_out;

// Test switches of the stand-in: SANRPCListen answers fail_listen when it is not 0 (also taken from
// the environment variable BV_TEST_SANRPC_LISTEN_FAIL at the first call), and the last record given
// to SANRPCSetParams with the number of calls.
void sanrpc_test_fail_listen(int code);
SANRPC_PARAMS sanrpc_test_last_params(int *calls);
