// What the device teardown and statistics use of the mirror, replication and SAN transport services.
// Until those services land, the calls below are stand-ins that run nothing: each says so by its
// result and never reports work it did not do. Their owners replace them entry by entry.
#pragma once

#include <atomic>
#include <cstdint>

#include "mir_umap.h"
#include "vdev.h"

// The mirror record of a mirrored device.
struct brevan_mirror {
    brevan_blockdev dev;  // the device's I/O passes here while entry_dev points at it
    brevan_blockdev *primary, *secondary;
    brevan_compound_dev mdev;               // the mirror leg's segment chain
    brevan_rDevice *control_dev;            // the mirror's control segment, or null
    brevan_vDevice *vdev;                   // the device it mirrors
    void *header_buf_pri, *header_buf_sec;  // malloc'ed
    int state;                              // 1 resynchronising, 2 in sync, 3 out of sync
    int id;                                 // device id
    uint32_t resync_sector;
    std::atomic<int> num_active, num_waiting;
    uint32_t recent_throughput, total_throughput;
    int aborting;
    mir_umap umap;  // its dirty-region map, run by the mirror layer
};
static_assert(sizeof(brevan_mirror) <= MDEV_ITEM_SIZE, "mirror record fits its pool item");

// A replication copy (embedded in the change-map area).
struct brevan_repcopy {
    int connected;
    int hConn;
    int message, status, remote_error;
};

// The replication server (replication/) sits above this one. Its start-up sets these hooks
// (brevan_repserver_startup) and its clean-up unsets them. Unset, no replica connection is ever made,
// so device teardown has none to hang up.
struct mgt_repserver_hooks {
    // Disconnects, abortively, the connection holding the device; its disconnect clears repconn.
    void (*hangup_repconn)(brevan_vDevice *svdp);
};
// Null puts the defaults back.
void mgt_set_repserver_hooks(const mgt_repserver_hooks *hooks);
// The hooks in force.
const mgt_repserver_hooks &mgt_repserver();
// Asks a running copy to stop; returns the copy.
brevan_repcopy *brevan_replication_stop(brevan_repcopy *copy);
// 0 when the status write succeeded, else -1.
int brevan_mirror_shutdown(brevan_mirror *mirror);

// The mirror layer (mirror/) sits above this one. It sets these hooks once at start-up
// (mirror_install_hooks, from tapecore's start-up and from tests that run mirror maps). Unset, no
// mirror map is ever started, so device teardown has none to stop.
struct mgt_mirror_hooks {
    void (*umap_shutdown)(mir_umap *umap);  // stops a mirror's map and gives its pages back
};
// Null puts the defaults back.
void mgt_set_mirror_hooks(const mgt_mirror_hooks *hooks);
// The hooks in force.
const mgt_mirror_hooks &mgt_mirror();

// Not built yet: the mirror engine. Answers -38 and starts nothing.
int brevan_mirror_startup(brevan_mirror *mirror, int is_new);

// Not built yet either: the mirror control calls and the replication client. Each answers -38 and
// does nothing.
int brevan_mirror_stop(brevan_mirror *mirror);
int brevan_mirror_swap(brevan_mirror *mirror);
int brevan_mirror_sync(brevan_mirror *mirror, int full_resync);
// No run is started: post, when given, is called at once with -38 and param.
void brevan_start_replication(int vdev, int mode, void (*post)(int err, void *param), void *param);
int brevan_get_bitcount(int vdev, int tv_sec, int tv_usec, int *count);
