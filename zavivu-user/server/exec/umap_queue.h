// The change-map entry points of the write path: every block operation of SCSI execution takes its
// sector-range lock through a umap_queue, and writes are also marked in the device's change map.
// Devices without a change-map area only take the lock (err -22 tells the caller no map was marked);
// the map work for devices that have one is the change-map layer's, reached through the hooks below.
//
// Threads: the event thread only. The request record belongs to the caller (it is embedded in the
// execution record) and must stay valid until it is unlocked.
#pragma once

#include <cstdint>

#include "vdevlock.h"

struct brevan_vDevice;

struct umap_queue {
    umap_queue *next;
    int err;                  // 0; -22 no map area (or not initialised); -5 the map failed
    uint32_t start_sector;
    uint32_t num_sectors;
    brevan_vDevice *svdp;
    void (*post)(umap_queue *umapq);   // runs once the request may proceed
    void *param;
    vdevlock lock;
};

// Range lock plus change-map marking; post runs when the lock is granted (at once or later).
void brevan_set_umap_and_stillpoint(umap_queue *umapq);
void brevan_umap_set_range(umap_queue *umapq);
// The range lock alone; post runs when it is granted, with err 0.
void brevan_umap_lock_only(umap_queue *umapq);
// Releases the request's range lock.
void brevan_umap_unlock(umap_queue *umapq);

// The change-map layer (umap/) sits above this one. It sets these hooks once at start-up
// (umap_install_hooks, from tapecore's start-up and from tests that run change maps), before any
// device runs. Unset, no device has a change map: a granted write posts with err -22 at once and a
// flush has nothing to write.
struct umap_queue_hooks {
    void (*filter_request)(umap_queue *umapq);  // a write's range lock is granted: mark, queue or refuse
    void (*start_flush)(brevan_vDevice *svdp);  // write the device's map out now
};
// Null puts the defaults back.
void umap_queue_set_hooks(const umap_queue_hooks *hooks);
// The device's map flush (a caching setting asks for it), through the hook.
void umap_queue_start_flush(brevan_vDevice *svdp);
