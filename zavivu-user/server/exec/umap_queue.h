// The change-map entry points of the write path: every block operation of SCSI execution takes its
// sector-range lock through a umap_queue, and writes are also marked in the device's change map.
// Devices without a change-map area only take the lock (err -22 tells the caller no map was marked);
// the map work for devices that have one is added by the change-map module.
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
