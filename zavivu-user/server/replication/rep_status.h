// The replica status cache of each device and the calls that read and set the status on the
// management side (program 6 functions 0 and 1), keeping the replica status block in the control area
// on the way.
//
// Threads: the cache (cached_valid and the cached_* fields) and the device's rep_upcalls are read and
// written only on the event thread. getstat_upcall, setstat_upcall and brevan_initial_repstatus may be
// called from any thread: off the event thread they post themselves there. The management call itself
// runs on a short-lived thread of its own (it waits up to 30 s); its answer is copied and the
// completion posted back to the event thread, where the cache is updated and post runs.
// brevan_get_replica_status blocks its caller and is for management threads only.
// Ownership: a replica_status comes from replica_status_new and belongs to the module from the call on;
// it is freed right after its post has run.
#pragma once

#include <cstdint>

#include "evtmgr.h"
#include "kbv_abi.h"
#include "rep_protocol.h"
#include "vdev.h"

// One status call (from the heap).
struct replica_status {
    saniiio_user_post upost;  // first: moves the call between threads
    uint32_t vdev_id;
    int32_t state;
    uint32_t tv_sec, tv_usec, delta, deltaSent, mode, startTime;
    uint32_t setbits;  // REP_SET_* of a set
    // For post: the call's result (the transport error when there is one, else the management side's
    // retcode); with a get, the fields above hold the status.
    int retcode;
    void (*post)(replica_status *params);
    void *param;
    int transport_err;     // 0, -110 no answer, -22 wrong length, -32 bad state or not sent, -19, -5, -12
    int counter;           // counted in rep_upcall_cmdsout and the device's rep_upcalls until the end
    int getstat;           // 1 for a get
    uint8_t *disk_buffer;  // the status block being written
    uint32_t disk_buffer_size;
    int disable_set_disk_status;
    // The block write's descriptor, and a finished write (the set then skips the write).
    brevan_bufferdesc disk_desc;
    int disk_written;
};

// A zeroed call for the device; null without memory.
replica_status *replica_status_new(uint32_t vdev_id, void (*post)(replica_status *), void *param);

// Reads the status: from a valid cache at once, else from the management side (30 s; no answer -110,
// a length other than 36 -22, a state other than 0, 1 and -1 -32), filling a cache that is not valid.
// A failure invalidates the cache. Then post(params) runs on the event thread and params is freed.
void getstat_upcall(replica_status *params);
// Sets the cache fields named by setbits; with a valid cache (and disk writes not disabled, mask bit 1
// or 2) writes the status block first; then sends every field from a valid cache with mask 0x1F (else
// the call's own fields and mask). A failure invalidates the cache; post(params) ends it as for a get.
void setstat_upcall(replica_status *params);

// Sets the management side's status from the cache: state, time stamp, delta 0 and delta sent 0 (mask
// 7); flag 1 also writes the status block, flag 2 also start time 0 (mask 0xF). post(params) gets the
// result. 0, or -12 (post then never runs).
int brevan_initial_repstatus(brevan_vDevice *svdp, int flags, void (*post)(replica_status *), void *param);
inline constexpr int REP_INITIAL_WRITE_BLOCK = 1;
inline constexpr int REP_INITIAL_START_TIME = 2;

// Loads a device's replica status when it becomes a replica; waits for it. The status is got from the
// management side first (an error: -22). A new replica gets state -1 and zeros and its status block
// (-5 on an error). An existing one takes state and time stamp from its status block, in either byte
// order (-5 on a read error), and sets the management side's status from them; without a block the
// management side's values stay. 0, -5, -12, or -22 (also when called on the event thread).
int brevan_get_replica_status(int vdev, int is_new);
