// The monitor's connection to the primary: the management program on TCP port 11580 of each monitor
// address, no port mapper, every session resumed with the machine secret kept from registration.
//
// Connection failures are recorded (event 13101) once per address until a connect to it succeeds; the
// standard-error lines are always written. Single-threaded, like the monitor.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "TesselRPC.h"
#include "fm_globals.h"
#include "qln_clnttcp.h"

using mgmtrpc::BREVAN_HEALTH_STATUS;
using qlnrpc::CLIENT;

inline constexpr uint16_t FM_RPC_PORT = 11580;
inline constexpr uint32_t FM_MGMT_PROG = 0x2053514B;
inline constexpr uint32_t FM_MGMT_VERS = 1;
inline constexpr int FM_CONN_FAIL_SLOTS = 8;
inline constexpr int FM_CONNECT_POLLS = 2;  // polls of FM_CONNECT_POLL_MS per connect
inline constexpr int FM_CONNECT_POLL_MS = 1000;
inline constexpr int FM_HANDSHAKE_TIMEOUT = 20;    // seconds
inline constexpr int FM_CALL_TIMEOUT = 5;          // seconds
inline constexpr int FM_ERR_SECURE_REFUSED = -7;   // lastConnErr: the partner answered and refused us
inline constexpr int FM_NO_CLIENT = -1000;         // no connection to the primary
inline constexpr int FM_CALL_FAILED = -3;          // the heartbeat call failed
inline constexpr int FM_SET_STATUS_PRESET = -999;  // procedure 301's status before the call

extern uint32_t aryConnFail[FM_CONN_FAIL_SLOTS];
extern int bTimeout;
extern int lastConnErr;
extern int lastSecureErr;  // the secure runtime's result of the last refused session
extern CLIENT *HBclientToPrimary;
extern int HBsock;
extern int bReportRpc;
extern int bFCFOEnabled;

// A connected TCP socket to the address (its port set), or -1; at most `polls` waits of one second.
// lastConnErr is the error of this attempt however it failed (ETIMEDOUT for no answer), 0 on success,
// so an earlier refusal never ends a later walk.
int create_fo_sock(const sockaddr_in *addr, int polls);
// A client of prog/vers on a fresh connection to port 11580 of the dotted address, or null. *connected
// is 1 once the TCP connection succeeded, *sock the client's socket (else -1).
CLIENT *fixport_clnt_create2(const char *host, uint32_t prog, uint32_t vers, const char *proto,
                             int *connected, int *sock);
CLIENT *fixport_clnt_create(const char *host, uint32_t prog, uint32_t vers, const char *proto, int unused,
                            int *sock);
// Closes *sock when it is not negative (then -1) and destroys the client; both may be empty.
void Destroy_Clnt(CLIENT **client, int *sock);
void set_rpc_control(CLIENT *client, int seconds);

// A secured client of the management program to the first monitor address that answers, or null
// (lastConnErr tells why: 111 refused, FM_ERR_SECURE_REFUSED a refused session). budget 0 is fcforpc_to.
CLIENT *FmRPCInit(const unsigned char *secret, int *sock, int budget);
// Resumes the machine session (szSecondary, the secret) and sets the call time-out: 0, or the runtime's
// error (7 without a secret). start_us is the monotonic start of the budget.
int check_share_secure(const unsigned char *secret, CLIENT *client, uint64_t start_us, int budget);
// 1 when a connection can be made to every monitor address (no call is sent), else 0.
int IsAllCommOkay();

// The primary's health record over the kept heartbeat client: 0, FM_NO_CLIENT or FM_CALL_FAILED.
int RpcGetPrimaryHealthStatus(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int budget);
// Sends the record (rpc_access_time set now): 0 or the status or-ed with the call error.
int RpcSetPrimaryHealthStatus(BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int budget);
// Sends a copy with failover_status = state on a client of its own: 0, -1 (null record) or the status.
int SetPrimaryStateThruHb(const BREVAN_HEALTH_STATUS *record, const unsigned char *secret, int state);

// The host argument of the failover procedures: szSecondary in 128 characters.
void fm_set_host(char host[FM_NAME_CHARS]);
