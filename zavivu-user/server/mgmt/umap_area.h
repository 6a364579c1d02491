// The change-map area of a device and its maps, as records: the change-map layer (umap/) builds and
// runs them; device teardown and statistics here read them.
//
// Control area (4096 blocks of 512 bytes): mirror header at byte 0, replica status at 2048, primary map
// at 4096, secondary map at 0x100800, mirror map at 0x180400. A map image is a 256-byte header of 14
// 32-bit words in one byte order per map, then the bitmap (bit i at byte 256 + i / 8, bit i % 8).
#pragma once

#include <atomic>
#include <cstdint>

#include "kbv_abi.h"
#include "rep_copy.h"
#include "siodatalist.h"
#include "sub5_services.h"
#include "vdev.h"

inline constexpr uint32_t UMAP_SIG_PRIMARY = 0x85F0105D;
inline constexpr uint32_t UMAP_SIG_SECONDARY = 0x85F0105E;
inline constexpr uint32_t UMAP_HEADER_SIZE = 256;
inline constexpr uint32_t UMAP_LORES_SIZE = 4096;
inline constexpr uint32_t UMAP_HIRES_SIZE = 65536;
inline constexpr int UMAP_LORES_RESOLUTION = 18;
inline constexpr int UMAP_MAX_PAGES = 16;
inline constexpr uint32_t UMAP_CONTROL_BLOCKS = 4096;
inline constexpr int UMAP_FAIL_SECONDS = 60;

// The 14 header words, in machine order.
struct rep_umap_header {
    uint32_t signature, unused, num_sectors, from_tv_sec, from_tv_usec, to_tv_sec, to_tv_usec, resolution,
        bits_set, checksum, vdev_dirty, rescan_umap, watermark_hit, cache_enabled;
};

struct umap_sg {
    uint8_t *ptr;
    uint32_t len;
};

// One map: its image in pages of 4096 bytes (the first holding the header area).
struct rep_umap {
    umap_sg bitmap_sg[UMAP_MAX_PAGES];  // the bitmap: bytes 256.. of page 0, then whole pages
    int nsg;
    SIODATALIST bitmap_sdl;  // the whole image, one element per page
    SIODATALISTELEMENT elems[UMAP_MAX_PAGES];
    SIODATALISTELEMENT *umap_sdle;  // the element of the first page
    rep_umap_header hdr;
    uint8_t *disk_header;  // the header area inside the first page
    int use_msb;           // 1: the image is big-endian
    uint32_t size;         // bytes of the image
};
static_assert(sizeof(rep_umap) <= REP_UMAP_ITEM_SIZE, "map record fits its pool item");

// The change-map area of a device (pool "umap").
struct brevan_umap_area {
    uint32_t vdev;
    int initialized;
    uint32_t primary_offset, secondary_offset, repstatus_offset;  // control-area blocks
    rep_umap *pending_umap_lores;
    rep_umap *primary_umap_lores, *primary_umap_hires, *secondary_umap_hires;
    uint32_t hires_allocation_size, lores_allocation_size;
    uint32_t umap_sectors_hires, umap_sectors_lores;
    brevan_vDevice *svdp;
    int umap_failed;
    int failed_until;  // get_sec_jiffy seconds
    std::atomic<int> replication_in_progress;  // the run's step, 0 idle: set where it runs, polled by its stop
    void (*new_primary)(brevan_umap_area *area, int err);
    int new_primary_action;
    int new_primary_in_progress;
    uint32_t new_tv_sec, new_tv_usec;
    uint32_t new_stillpoint;
    void *ioctl_use;
    struct rep_copy rep_copy;  // the run of a primary
    brevan_bufferdesc write_buf;  // the map write in flight (flush and new primary never overlap)
};
static_assert(sizeof(brevan_umap_area) <= UMAP_AREA_ITEM_SIZE, "area record fits its pool item");
