// The replica's side of replication: the SANREP program on the SAN RPC listener. One connection
// record per client connection (a fixed table of 128), the caller's rights, and the procedures:
// status, start, data, validation, sync, microscan, stop and role reversal. The replica's status is
// kept through the status calls of rep_status.h; the data goes through the replica's entry_dev with
// each written range locked and marked in the replica's own change map.
//
// Threads: the SAN RPC events (connect, request received, reply sent, disconnect) arrive on the
// transport's threads with its recursive critical section held; they allocate, find and free records
// there. Requests, block-device completions and status completions run on the event thread, which
// takes the same critical section around every use of the records. Nothing holding it ever waits for
// the event thread. The device's repconn word is written under it; other threads read it atomically.
// Ownership: a record lives from the connect event to the disconnect event, or, when requests are
// still outstanding at the disconnect, until the last of them has completed.
#pragma once

#include <cstdint>
#include <vector>

#include "memmgr.h"
#include "rep_protocol.h"
#include "sanrpc.h"
#include "vdev.h"

inline constexpr uint32_t REPCONN_MAGIC = 0xB4F618B5;
inline constexpr int REPCONN_TABLE_SIZE = 128;

// Connection states.
enum : int {
    REPCONN_CONNECTED = 0,
    REPCONN_STATUS_ASKED = 1,
    REPCONN_STATUS_GIVEN = 2,
    REPCONN_STATUS_FAILED = 3,
    REPCONN_REPLICATING = 4,
    REPCONN_STARTING = 5,
    REPCONN_START_FAILED = 6,
    REPCONN_COMPLETE = 7,
};

// The SANREP program's event callback on the listener.
void brevan_replication_callback(int type, void *params);
// Creates the pools "repserver_req" and "repcopy_iop" (each destroyed first when it exists), empties
// the connection table and sets the hook through which device teardown hangs up a replica's
// connection. 0, or -12.
int brevan_repserver_startup();
// Destroys the pools and unsets the hook.
void brevan_repserver_cleanup();
// Disconnects, abortively, the connection that holds the device as its replica; its disconnect event
// clears the device's repconn. Nothing when none holds it. Any thread.
void brevan_hangup_repconn(brevan_vDevice *svdp);
// The device's repconn word, read atomically (any thread).
void *brevan_repconn_of(brevan_vDevice *svdp);

// The client's data blocks (pool "repcopy_iop"): the replication client's record must fit an item.
inline constexpr int REPCOPY_IOP_ITEM_SIZE = 512;
extern objectlist *repcopy_iop_pool;
extern objectlist *repserver_req_pool;

// ---- test surface ----
struct repconn_view {
    int slot;
    int instance;
    SANRPC_HANDLE hConn;
    uint32_t vdev_id;
    int connection_state;
    int32_t replica_status;
    uint32_t tv_sec, tv_usec;  // tv_start
    uint32_t delta, deltaSent;
    int outstanding_requests;
    uint32_t atomic_mode, replication_mode;
    int run_error;
    int disconnected;  // left the active list, waiting for its last request
};
// Every allocated record (active ones and disconnected ones still waiting), in slot order.
std::vector<repconn_view> repconn_test_records();
// Spoils the magic of the free list's head and moves the table cursor to the end, so that the next
// connection takes that record. False when the free list is empty.
bool repconn_test_spoil_free_head();
// Moves the table cursor (0 to 128), so that allocation takes the free list from 128 on.
void repconn_test_set_cursor(int cursor);
