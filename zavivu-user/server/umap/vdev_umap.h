// Change maps of replicated devices: the on-disk image, the control area, building the maps when a
// device comes up, converting between resolutions, saving at shutdown (umap.cpp), and their use at run
// time: marking writes, flushing, failure and recovery, new primary maps and the management requests
// that set and query them (umap_run.cpp). Growing a device with its maps: umap_expand.cpp.
//
// Control area (4096 blocks of 512 bytes): mirror header at byte 0, replica status at 2048, primary map
// at 4096, secondary map at 0x100800, mirror map at 0x180400. A map image is a 256-byte header of 14
// 32-bit words in one byte order per map, then the bitmap (bit i at byte 256 + i / 8, bit i % 8).
//
// Threads: building, saving and the management entries run on management or shutdown threads and use
// the synchronous control-area helpers (never on the event thread); everything of the run-time part
// runs on the event thread, and the other threads read or change the running maps only through
// run_on_event_thread. Ownership: the area and its maps belong to the device (rep_umap).
#pragma once

#include <cstdint>
#include <functional>

#include "kbv_abi.h"
#include "siodatalist.h"
#include "sub5_services.h"
#include "umap_queue.h"
#include "vdev.h"
#include "zv_thread.h"

inline constexpr uint32_t UMAP_SIG_PRIMARY = 0x85F0105D;
inline constexpr uint32_t UMAP_SIG_SECONDARY = 0x85F0105E;
inline constexpr uint32_t UMAP_HEADER_SIZE = 256;
inline constexpr uint32_t UMAP_LORES_SIZE = 4096;
inline constexpr uint32_t UMAP_HIRES_SIZE = 65536;
inline constexpr int UMAP_LORES_RESOLUTION = 18;
inline constexpr int UMAP_MAX_PAGES = 16;
inline constexpr uint32_t UMAP_CONTROL_BLOCKS = 4096;
inline constexpr uint32_t MIRROR_HEADER_SIG = 0x6010F085;  // bytes 85 F0 10 60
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
    int replication_in_progress;
    void (*new_primary)(brevan_umap_area *area, int err);
    int new_primary_action;
    int new_primary_in_progress;
    uint32_t new_tv_sec, new_tv_usec;
    uint32_t new_stillpoint;
    void *ioctl_use;
    brevan_repcopy rep_copy;
    brevan_bufferdesc write_buf;  // the map write in flight (flush and new primary never overlap)
};
static_assert(sizeof(brevan_umap_area) <= UMAP_AREA_ITEM_SIZE, "area record fits its pool item");

// ---- the image ----------------------------------------------------------------------------------
rep_umap *brevan_allocate_umap(uint32_t umap_size);
void brevan_free_umap(rep_umap *umap);
uint32_t brevan_header_get_lsb(const uint8_t *p);
uint32_t brevan_header_get_msb(const uint8_t *p);
void brevan_header_set_lsb(uint8_t *p, uint32_t v);
void brevan_header_set_msb(uint8_t *p, uint32_t v);
// Detects the byte order from the first page and loads the 14 words into hdr.
void brevan_decode_umap_header(rep_umap *umap);
// Writes the header words in the map's order and the CRC over the whole image (word 9 taken as 0).
void set_umap_checksum(rep_umap *umap);
// 1 when the image's CRC equals the checksum last decoded.
int check_umap_checksum(rep_umap *umap);
// Bit helpers over the bitmap.
int umap_test_bit(const rep_umap *umap, uint32_t bit);
// Sets a bit; 1 when it was clear.
int umap_set_bit(rep_umap *umap, uint32_t bit);
void umap_clear_bit(rep_umap *umap, uint32_t bit);
void umap_clear_bits(rep_umap *umap);
uint32_t umap_count_bits(const rep_umap *umap);
// Sets the bits of sectors [start, start + count); newly set ones raise bits_set.
void umap_mark_range(rep_umap *umap, uint32_t start, uint32_t count);
// The bits a device of that many sectors needs at the map's resolution.
uint32_t umap_bits_for(uint32_t num_sectors, int resolution);
// Every bit of the used bitmap bytes set; bits_set the bits the size needs.
void umap_set_all(rep_umap *umap);
// Copies the header words (not the bitmap) of src into dst.
void umap_copy_header(rep_umap *dst, const rep_umap *src);
// The smallest resolution from 8 whose last bitmap byte of a 65536-byte image fits.
int umap_hires_resolution(uint32_t num_sectors);

// ---- the control area ---------------------------------------------------------------------------
// Synchronous control-area read (through the device's own compound) and write (through entry_dev).
int brevan_read_umap(brevan_vDevice *svdp, uint32_t start_sector, uint32_t num_sectors, rep_umap *umap);
int brevan_write_umap(brevan_vDevice *svdp, uint32_t start_sector, uint32_t num_sectors, rep_umap *umap);
void brevan_reduce_umap(rep_umap *hires, rep_umap *lores);
void brevan_enlarge_umap(rep_umap *lores, rep_umap *hires);
void clear_entire_umap(rep_umap *umap);
// Builds the maps of a device whose area is not yet initialised; 0, -22 or -5.
int brevan_get_umaps(brevan_vDevice *svdp);
// Saves one device's primary map at high resolution (shutdown thread); 0 or the write error.
int brevan_save_vdev_umap(brevan_vDevice *svdp);
// Every device in id order: shutting down, replication stopped, map saved.
void brevan_save_umap();
// Type 0: the area, its control segment and maps; type 1: the mirror's control segment only.
void brevan_cleanup_umap(brevan_vDevice *svdp, int device_type = 0);
// Allocates and ties a new area with its three maps to a device (code 19); 0, -12.
int brevan_setup_umap_area(brevan_vDevice *svdp, brevan_rDevice *control);
// A type 1 device with a change-map area whose maps are built (built now if need be); 0, -22 or -5.
int check_vdev_complete(brevan_vDevice *v);

// ---- run time ---
// The range-lock grant of a write on a device: marks the map, queues for a flush or refuses.
void umap_filter_request(umap_queue *q);
// 1 when the request may start now (err -5 when the map failed), 0 when it must wait for a flush.
int umap_eligible(umap_queue *q);
void fail_umap(brevan_umap_area *a);
void umap_state_change(brevan_umap_area *a);
void restart_umap_queue(brevan_umap_area *a);
void begin_new_primary_umap(brevan_umap_area *a);
// A management request's completion: stores err and signals the waiter.
struct sync_wait {
    CONT_VAR_SEM sem;
    int err;
};
void sync_umap_post(int err, void *wait);
// Runs fn there every 5 ms until it answers true, for at most 1 s: its last answer.
bool umap_poll_on_event(const std::function<bool()> &fn);
void brevan_start_umap_flush(brevan_vDevice *svdp);
int brevan_query_umap_info(void *qui);
int ioctl_new_primary_umap(void *npu);
int ioctl_set_umap_data(void *sud, int len);
int brevan_get_writecache_bit(brevan_vDevice *svdp);
void brevan_set_writecache_bit(brevan_vDevice *svdp, int enabled);
const char *brevan_rep_progress_state(brevan_umap_area *umap);
// Test hook: control-area map writes started (asynchronous and synchronous).
extern int umap_test_write_count;
