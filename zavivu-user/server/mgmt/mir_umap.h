// A mirror's dirty-region map, as records: the mirror layer (mirror/, mirumap.h) builds and runs them;
// the mirror record (sub5_services.h) embeds one, all zero until the map is started.
//
// On disk the map is 69632 bytes at byte 0x180400 of the mirror's control area: a 256-byte header of
// big-endian words (signature, num_sectors, tv_sec, tv_usec, resolution, tolerance, bits_set, checksum,
// then 224 zero bytes) and the bitmap, bit n (byte 256 + n / 8, least significant bit first) covering
// sectors n x 2^resolution to (n + 1) x 2^resolution - 1.
//
// Threads: once started, every field belongs to the event thread; other threads reach the map only
// through the calls of mirumap.h, which post themselves there. `state` may be read from any thread
// through std::atomic_ref.
#pragma once

#include <cstdint>

#include "evtmgr.h"
#include "kbv_abi.h"
#include "siodatalist.h"
#include "vdevlock.h"
#include "zv_thread.h"

inline constexpr uint32_t MIRUMAP_SIGNATURE = 0x3A4CE934;
inline constexpr uint32_t MIRUMAP_AREA_OFFSET = 0x180400;  // bytes into the control area
inline constexpr uint32_t MIRUMAP_IMAGE_SIZE = 0x11000;    // 69632 bytes
inline constexpr uint32_t MIRUMAP_HEADER_SIZE = 256;
inline constexpr int MIRUMAP_PAGES = 17;
inline constexpr uint32_t MIRUMAP_BITMAP_BYTES = MIRUMAP_IMAGE_SIZE - MIRUMAP_HEADER_SIZE;
inline constexpr uint32_t MIRUMAP_MIN_RESOLUTION = 13, MIRUMAP_MAX_RESOLUTION = 31;
inline constexpr uint32_t MIRUMAP_DEFAULT_TOLERANCE = 128, MIRUMAP_MAX_TOLERANCE = 1024;
inline constexpr uint32_t MIRUMAP_IDLE_TIMEOUT_MS = 10000;  // a range idle this long is retired
inline constexpr uint32_t MIRUMAP_DIRTY_TIMEOUT_MS = 5000;  // a changed map is written this much later
inline constexpr int MIRUMAP_RETRY_SECONDS = 9;             // a failed map is retried once more have passed

enum { MIRUMAP_STOPPED = 0, MIRUMAP_RUNNING = 1, MIRUMAP_STOPPING = 2 };

// The header words in machine order.
struct mir_umap_header {
    uint32_t signature, num_sectors, tv_sec, tv_usec, resolution, tolerance, bits_set, checksum;
};

struct mir_umap;

// One chunk of the device (2^resolution sectors) that requests are using or used lately (pool
// "mirumap_range", zero-filled).
struct mirumap_range {
    uint32_t start;              // first sector of the chunk
    uint32_t length;             // sectors of the chunk; the last chunk may be shorter
    uint64_t last_access;        // clock-seam ms at which it last became idle
    uint32_t offset;             // resynchronisation progress inside the range, sectors
    brevan_list_head sync_bind;  // on sync_cmdsout while it is resynchronised
    mir_umap *umap;
    brevan_list_head range_bind;  // on existing_ranges (in use) or idle_ranges
    int use_count;
    int need_resync;  // the legs may differ here: its bits stay when it is retired
    int dont_clear;   // a request did not reach both legs: its bits stay
    int bit_set;      // the chunk's bit is known to be set on disk
    int dont_linger;  // retired as soon as it is idle
};

struct mirumap_request;
typedef void (*mirumap_post_fn)(mirumap_request *req);

// A request's hold on the map: its sector-range lock and, for a write, the ranges of its chunks.
// Embedded in each mirror request; belongs to the caller until it is unlocked.
struct mirumap_request {
    uint32_t startblk;
    uint32_t nblk;
    int err;        // set before post runs: 0, the map's failure, -12, or -5 on a map not running
    int writelock;  // a write: the map must cover it on disk first
    int control;    // control-area I/O: its own lock manager, granted at once
    mirumap_post_fn post;
    mir_umap *umap;
    vdevlockmgr *lockmgr;  // the manager holding the lock; null when none was taken
    vdevlock lock;
    brevan_list_head active_bind;  // on umapq_wait, umapq_control_wait or umapq_active
    uint32_t range_acquired;       // chunks, from the first, whose range this request holds
};

struct mir_umap {
    SIODATALIST *image;   // the 17 pages in order: what is read and written
    SIODATALIST *bitmap;  // the bitmap only: page 0 from byte 256, then the 16 other pages
    uint8_t *pages[MIRUMAP_PAGES];
    mir_umap_header hdr;      // native copy of the header
    uint8_t *disk_header;     // the first page
    brevan_blockdev *dev;     // carries the map: the primary leg while starting and stopping
    char name[12];            // the mirror id in decimal
    uint32_t start, length;   // blocks of dev
    uint32_t sync_next_read;  // resynchronisation cursor, sectors
    int full_resync;
    brevan_list_head sync_cmdsout;
    brevan_list_head existing_ranges, idle_ranges;  // idle ones oldest first
    uint32_t num_ranges, num_idle_ranges;           // num_ranges counts both lists
    vdevlockmgr lockmgr_main, lockmgr_control;
    brevan_list_head umapq_wait;          // granted data requests waiting for the map
    brevan_list_head umapq_control_wait;  // granted control requests
    brevan_list_head umapq_active;        // requests that may proceed, until unlocked
    int writing;                          // a map write is in flight: the pages must not change
    int failed;                           // the last map write's error
    int recovering;                       // the write after the back-off is under way
    int failed_jiffies;                   // get_sec_jiffy seconds of the failure
    int dirty;
    int must_write;
    saniiio_user_post_timer dirty_timer, idle_timer;
    int dirty_timer_active, idle_timer_active;
    int state;                 // MIRUMAP_STOPPED, _RUNNING, _STOPPING
    CONT_VAR_SEM writer_wait;  // signalled at every map write's completion
    brevan_bufferdesc write_buf;
    int kicking, kick_again;  // the kick runs its requests' posts, which may kick again
};
