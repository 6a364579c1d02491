// The primary's side of replication (the client): the replica's address (four decimal parts, nothing
// else), the count of changed blocks since a time stamp, the outcome messages and their events, and the
// run itself (rep_run.cpp): connect, status, announce, the data blocks, stop, role reversal, finish.
#pragma once

#include <cstdint>

#include "kbv_abi.h"
#include "rep_protocol.h"
#include "umap_area.h"
#include "umap_queue.h"

// Parses "a.b.c.d": exactly four parts of one to three decimal digits, each below 256, three dots, no
// other character ("010.001.002.003" is 10.1.2.3). Writes the address in host order (a in the top
// byte); 0 or -22.
int rep_parse_address(const char *text, uint32_t *addr);

// Changed blocks of the area since (tv_sec, tv_usec): the primary high-resolution map's bits_set when
// its from-time is that stamp; else the secondary's plus the primary's when the secondary's is; else
// -22. A stamp of 0 or 0xFFFFFFFF seconds is refused. A null area answers -22. The caller holds the
// maps still (event thread).
int rep_area_bitcount(const brevan_umap_area *area, int vdev, int tv_sec, int tv_usec, int *count);

// The event of a run's outcome message: id 0 for none (1092, a stop). Rescans (mode 2) use their own
// ids and texts where there are any; mode 3 always reports 1056; an unknown message reports 1022.
// %1 is the device, %2 the status text.
struct rep_event {
    int id;
    char type;
    const char *text;
};
rep_event rep_failure_event(int msg_id, int mode);

// Chooses the run's outcome once: the first message stays, later ones are dropped. Caller holds the
// transport's critical section. 1 when this one was chosen.
int rep_choose_message(rep_copy *copy, int msg_id, int status, int remote_error);
// A rescan that failed right after marking a range ends as a replica (1039) or transport (1034)
// failure, replacing the message chosen before.
void rep_rescan_failed_after_marking(rep_copy *copy);

// Asks a running run to stop: when no message is chosen yet, message 1092 with status 1; the run ends
// after its outstanding steps. Any thread. Returns copy.
rep_copy *brevan_replication_stop(rep_copy *copy);

// The delta of a normal run: the secondary high-resolution map's set bits, each a chunk of 2^resolution
// sectors, the device's last chunk counting only the sectors it has. 0 without a map.
uint32_t rep_delta_sectors(const rep_umap *secondary, uint32_t nblk);

// Starts a run of the device (modes 0 to 3); returns at once. The outcome reaches post(err, param), when
// given, and the management side. Any thread not holding the transport's critical section (the start
// runs on the event thread).
void rep_start_replication(int vdev, int mode, void (*post)(int err, void *param), void *param);

// One data block of a run (pool "repcopy_iop"). Touched under the transport's critical section.
struct rep_copy_io {
    saniiio_user_post post;  // first: continues a reply on the event thread
    rep_run *run;
    uint32_t start_sector, num_sectors;
    uint32_t cumulative_delta_sent;  // sectors handed out before this block
    uint32_t microscan_bits_set;
    uint8_t microscan_map[16];      // one bit per sector, LSB first
    uint8_t expected_response[16];  // microscan: the challenge; rescan: the digest the replica must answer
    uint8_t actual_response[16];    // rescan: the digest it answered
    uint8_t *data;  // the block's bytes (heap)
    uint32_t data_len;
    uint8_t *zdata;    // the compressed delta (heap), or null
    uint8_t *digests;  // the digests of a microscan reply (heap), or null
    uint32_t digest_len;
    brevan_bufferdesc desc;
    rep_timeout timeout;
    umap_queue umapq;
    uint32_t compressed_len;
    int refcount;  // one for the block, one while a request is pending, one while its timer is armed
    uint16_t proc;    // the request in flight
    uint16_t locked;  // holds the range lock
    int reply_err;    // transport error, or -32 when the reply did not parse
    int rpc_status;
    rep_reply reply;
};

// The client's entries (vdev_umap.h, sub5_services.h): brevan_get_bitcount looks the device up and counts on
// the event thread. Called once at start-up, after umap_install_hooks.
void rep_client_install_hooks();
