// The primary's run state of a replication run, embedded in the device's change-map area
// (umap_area.h) so that device teardown can stop a run; the replication client (replication/) runs it.
#pragma once

#include <cstdint>

#include "evtmgr.h"
#include "timer_wheel.h"

struct brevan_vDevice;
struct rep_copy_io;
struct rep_run;

// A replication timer: the user-side record whose function the upcall receiver runs at expiry (its
// `expires` holds replication_timeout_val in ms as it stood when armed, for traces only: the kernel's
// timer always runs 120 ticks) and the kernel's handle. Zero-filled it is unarmed. The record must stay
// valid while a timer is armed and until a fired timer's function has run.
struct rep_ktimer {
    timer_list timer;
    void *handle;  // the kernel's token; null when unarmed
};

// The guard of one control step or one data request: at expiry the connection is hung up.
struct rep_timeout {
    saniiio_user_post post;  // continues the expiry on the event thread
    rep_ktimer timer;
    int hConn;
    rep_copy_io *ioblk;  // the block it holds a reference on, or null for a control step
};

// Cleared at the start of every run. Every change is made holding the transport's recursive critical
// section; the step itself is the area's atomic replication_in_progress.
struct rep_copy {
    uint32_t next_read;      // next sector to look at
    uint32_t sectors_read;   // sectors handed out to requests so far
    uint32_t total_sectors;  // sectors announced to the replica
    int cmdsout;             // steps in flight: reads, requests, control steps
    int status;              // first error of the run; 1 stop requested
    int hConn;
    uint32_t target_vdev;  // the replica's device on the other server
    brevan_vDevice *svdp;
    int replica_status;
    uint32_t last_tv_sec, last_tv_usec;  // the replica's state and time stamp
    int remote_error;                    // 1 when status came from the replica
    int msg_id;                          // event message of the outcome, 0 none yet
    int replication_mode;                // 0 normal, 1 sync-only, 2 rescan, 3 control-area exchange
    int connected;
    uint32_t start_jiffies;  // get_sec_jiffy
    void (*post)(int err, void *param);
    void *param;
    uint8_t write_keys[32];  // session MAC keys, client to server then server to client
    rep_timeout timeout;     // the control step's guard
    int ioblksout;           // data blocks in flight
    uint32_t microscan_savings;
    int microscan_disabled;
    saniiio_user_post repsched_post;  // continues on the event thread
    rep_run *run;  // the client's own part of the run (heap): it outlives the run until the connection is gone
};
