// What the device teardown and statistics use of the mirror, replication and SAN transport services.
// Until those services land, the calls below are stand-ins that run nothing: each says so by its
// result and never reports work it did not do. Their owners replace them entry by entry.
#pragma once

#include <atomic>
#include <cstdint>

#include "vdev.h"

struct mirumap;  // a mirror's dirty-region map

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
    mirumap *umap;
};
static_assert(sizeof(brevan_mirror) <= MDEV_ITEM_SIZE, "mirror record fits its pool item");

// A replication copy (embedded in the change-map area).
struct brevan_repcopy {
    int connected;
    int hConn;
    int message, status, remote_error;
};

// Disconnects a replica-server connection abortively; the device's repconn is cleared.
void brevan_hangup_repconn(brevan_vDevice *svdp);
// Asks a running copy to stop; returns the copy.
brevan_repcopy *brevan_replication_stop(brevan_repcopy *copy);
// 0 when the status write succeeded, else -1.
int brevan_mirror_shutdown(brevan_mirror *mirror);
// Nothing for a map never set up.
void mirumap_shutdown(mirumap *map);

// Not built yet: the mirror engine. Answers -38 and starts nothing.
int brevan_mirror_startup(brevan_mirror *mirror, int is_new);

// Not built yet either: the mirror control calls, the mirror map and the replication client. Each
// answers -38 and does nothing.
struct ioctl_mirumap_parameters;
int brevan_mirror_stop(brevan_mirror *mirror);
int brevan_mirror_swap(brevan_mirror *mirror);
int brevan_mirror_sync(brevan_mirror *mirror, int full_resync);
int brevan_mirumap_parameters(ioctl_mirumap_parameters *record);
int mirumap_expand(mirumap *map, uint32_t new_size);
// No run is started: post, when given, is called at once with -38 and param.
void brevan_start_replication(int vdev, int mode, void (*post)(int err, void *param), void *param);
int brevan_get_replica_status(int vdev, int is_new);
int brevan_get_bitcount(int vdev, int tv_sec, int tv_usec, int *count);
