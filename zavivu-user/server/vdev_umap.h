// The change-map area of a device as the teardown, statistics and watermark check see it, and the
// change-map calls they make. The change-map module owns all of it; until it lands no device has an
// area, the calls have empty bodies and its management codes answer "not supported".
#pragma once

#include <cstdint>

#include "sub5_services.h"
#include "vdev.h"

struct brevan_umap {
    int resolution;      // log2 of the sectors one bit covers
    uint32_t bits_set;
    int watermark_hit;
};

struct brevan_umap_area {
    brevan_rDevice *control_dev;   // the control segment
    brevan_umap *primary_lo, *primary_hi, *secondary;
    int replication_in_progress;   // 0 idle, else the running step
    brevan_repcopy rep_copy;
};
static_assert(sizeof(brevan_umap_area) <= UMAP_AREA_ITEM_SIZE, "area record fits its pool item");

// Saves the device's change map at graceful removal; 0 or a negative error.
int brevan_save_vdev_umap(brevan_vDevice *svdp);
// Frees the device's change-map area and its maps.
void brevan_cleanup_umap(brevan_vDevice *svdp);
// Loads the change maps of a device that has an area; 0 or a negative error.
int brevan_get_umaps(brevan_vDevice *svdp);
