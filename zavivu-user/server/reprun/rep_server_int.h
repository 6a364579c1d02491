// Inside the replication server: the connection record and the calls that the request handlers
// (rep_server.cpp) and the connection events (rep_conn.cpp) share. Every call here expects the
// transport's critical section held.
#pragma once

#include <cstdint>

#include "rep_server.h"
#include "umap_queue.h"

struct repconn {
    saniiio_user_post upost;  // unused by the records; kept as the record's head
    repconn *next, *prev;     // the active list
    uint32_t magic;           // REPCONN_MAGIC while allocated, 0 when free
    int instance;             // also the connection's tag
    SANRPC_HANDLE hConn;
    rep_ktimer timer;  // the user-side timer record and the kernel's handle
    uint32_t vdev_id;
    struct {
        uint32_t tv_sec, tv_usec;
    } tv_start;  // announced by procedure 12
    int connection_state;
    int32_t replica_status;  // given by procedure 11
    struct {
        uint32_t tv_sec, tv_usec;
    } tv_lastvalid;
    uint32_t deltaSent, delta;
    // Requests handed to the event thread and not yet answered (changed under the critical section).
    int outstanding_requests;
    uint32_t atomic_mode;
    uint32_t replication_mode;
    int upcall_complete;  // the completion upcall went out
    int rep_last_upcall;  // seconds of the last progress report
    void **parent;        // the device's repconn word that points here
    // The first failure a data request answered after its sectors were counted: the run then never
    // records the replica valid, and the completion upcall carries it.
    int run_error;
    int on_active;     // linked in the active list
    int disconnected;  // the transport's connection is gone; freed with the last request
    int upcall_pending, upcall_err;  // an upcall waiting for the outstanding requests
};

// One request in progress (pool "repserver_req").
struct repserver_req {
    saniiio_user_post post;  // first: a compressed block's expansion on a delta worker and back
    PSANRPC_REQ req;
    brevan_vDevice *svdp;
    umap_queue umapq;
    uint32_t start_sector;
    uint32_t num_sectors;
    uint8_t *expanded;  // a compressed block expanded (malloc)
    uint32_t expanded_size;
    repconn *conn;
    uint8_t microscan_map[16];
    uint32_t microscan_curpos, microscan_sector, microscan_nblk;
    uint8_t *data;  // data read from the arguments, or read from the device (malloc)
    uint32_t data_len;
    brevan_bufferdesc desc;
    uint32_t proc;
    int status;
    // 14 and 16: the words read after the range (taken before the read, so that the request's
    // received data goes back at once); tail_missing names the first one absent.
    uint8_t challenge[16];
    uint32_t block_size;
    const char *tail_missing;
};

// Looks a record up on the active list; a record with a wrong magic resets the lists.
repconn *find_repconn(int instance, SANRPC_HANDLE hConn);
// Sends the completion upcall once per connection; with requests outstanding it waits for the last.
void replica_notify_complete(repconn *c, int err);
// A request has been answered (or is about to be): the count drops; a disconnected record is freed
// with its last request, and a waiting upcall goes out.
void repconn_request_done(repconn *c);
// The same without the count: what is due once nothing is outstanding (the record may be gone after).
void repconn_settle(repconn *c);
// The device's repconn word.
void repconn_set_parent(repconn *c, brevan_vDevice *svdp);

// The request handler (event thread).
void OnSANREPRequest(PSANRPC_REQ req);
