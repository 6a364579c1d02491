// The SCSI-over-RPC target: program SANSCSI on the SAN RPC server. Remote machines that authenticated
// attach to virtual devices, send SCSI commands (procedure 6) or file-system I/O requests (procedure
// 8) with their data, and detach. One connection record per client connection keeps the attachments
// it owns; a connection lives only while it owns attachments or has requests in flight, after that
// the target hangs it up.
//
// Calls (XDR words):
//   1 attach  vdev, mode [, host, channel, id, lun]  -> status, 0, handle (-1 on failure)
//   2 detach  handle                                 -> status (0 or -6), 0
//   6, 8      CDB length (<= 16), CDB bytes (padded), direction (0 none, 1 in, 2 out), data-in
//             length (<= 0x100000), option count (<= 16) and {type, value} pairs (type 3: the attach
//             handle; 1: a time-out, read and not applied), data-out length (<= 0x100000, 0 unless
//             direction 2), data-out bytes (padded)
//             -> execution status, 0, sense length, sense (padded), data length, data (padded)
// A command refused before execution answers -errno, 0, 0, 0. Only authenticated callers are
// served: an unauthenticated call answers -13.
//
// Threads: the connect, reply-sent and disconnect events run on the transport's threads with its
// critical section held; requests and completions run on the event thread and take the critical
// section around every use of a connection record. The detach callback may come from any thread and
// takes it too. Nothing waits for the event thread while holding it.
// Ownership: written data is read in place from the request's received lists; read data is lent to
// the reply and the execution result released at the reply-sent event.
#pragma once

#include <atomic>
#include <cstdint>

#include "sanrpc.h"
#include "vdev.h"

inline constexpr uint32_t SANSCSI_VERSION = 1;
enum : uint32_t { SANSCSI_ATTACH = 1, SANSCSI_DETACH = 2, SANSCSI_EXEC = 6, SANSCSI_FSIO = 8 };
enum : uint32_t { SANTP_DIR_NONE = 0, SANTP_DIR_IN = 1, SANTP_DIR_OUT = 2 };
enum : uint32_t { SANTP_OPT_TIMEOUT = 1, SANTP_OPT_HANDLE = 3 };
inline constexpr uint32_t SANTP_MAX_CDB = 16;
inline constexpr uint32_t SANTP_MAX_DATA = 0x100000;
inline constexpr uint32_t SANTP_MAX_OPTIONS = 16;
inline constexpr uint32_t SANTP_MAX_CONNS = 0x4000;
inline constexpr int32_t SANTP_ARG_ABSENT = -99;  // host, channel, id or lun not given at attach

// One client connection (collection "santp_conn", keyed by the SAN RPC connection handle).
struct santp_conn {
    SANRPC_HANDLE hConn;  // the key: the item starts here
    uint32_t remote_ip;   // host order; 0xFFFFFFFF when unknown
    int caller_id;        // the connection's caller ID at connect (-1 unauthenticated)
    vdev_attach_info *attach_list, *attach_tail;  // owned attachments, through their prev/next
    int num_attach;
    int cmdsout;       // requests received and not yet answered, plus temporary holds
    int disconnected;  // the disconnect event came
    int killed;        // an attachment was removed from outside
};

// -114 when started already; SANRPCListen's error; -12 when the collection cannot be made (listening
// stops again); 0.
int santp_startup();
// Stops listening (its error is returned), then hangs every connection up, waiting up to 200 passes
// of 5 ms for them to go; 0 (connections that would not go are left, traced).
int santp_shutdown();
// The program's event function.
void santp_callback(int type, void *params);

// The server-wide shutdown flag that commands check (bShutdownFlag); set by the start-up before
// santp_startup. Without one no command is refused for shutdown.
void santp_set_shutdown_flag(const std::atomic<int> *flag);

// Connection records alive (tests and diagnostics).
uint32_t santp_connection_count();
