// The mirror record and what it is made of: the control area's offsets, the header's words, the
// states, the requests. The mirror layer (mirror/mirror.h) runs mirrors; the device layer allocates
// the record (brevan_alloc_mirror), and its teardown and statistics read it, so it lives here, below
// both. The layout, threads and ownership rules are mirror.h's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "kbv_abi.h"
#include "mir_umap.h"
#include "vdev.h"

// ---- the control area and the header ------------------------------------------------------------

inline constexpr uint32_t MIRROR_CONTROL_BLKSIZE = 512;
inline constexpr uint32_t MIRROR_HEADER_BYTES = 512;  // one block at block 0
inline constexpr uint32_t MIRROR_HEADER_SIGNATURE = 0x6010F085;
inline constexpr uint32_t MIRROR_REPSTATUS_OFFSET = 2048, MIRROR_REPSTATUS_BYTES = 2 * 512;
inline constexpr uint32_t MIRROR_PRIMARY_MAP_OFFSET = 4096;
inline constexpr uint32_t MIRROR_SECONDARY_MAP_OFFSET = 0x100800;
inline constexpr uint32_t MIRROR_REP_MAP_BYTES = 0x10000;

inline constexpr uint32_t MIRROR_HDR_IN_SYNC = 1, MIRROR_HDR_RESYNC = 0, MIRROR_HDR_OUT_OF_SYNC = 0xFFFFFFFFu;

// The header's words in machine order.
struct _ioctl_mirror_header {
    uint32_t signature;
    uint32_t tv_sec, tv_usec;
    uint32_t primary;  // 1 on the leg written as primary
    uint32_t legal_shutdown;
    uint32_t in_sync;
    uint32_t resync;
};

// ---- states -------------------------------------------------------------------------------------

enum { MIRROR_STATE_RESYNCING = 1, MIRROR_STATE_IN_SYNC = 2, MIRROR_STATE_OUT_OF_SYNC = 3 };

// `failing`: what the failure procedure does once the mirror is quiet.
enum {
    MIRROR_FAIL_NONE = 0,
    MIRROR_FAIL_PRIMARY = 1,          // the primary failed in sync: swap to the secondary
    MIRROR_FAIL_SECONDARY = 2,        // the secondary failed: out of sync
    MIRROR_FAIL_PRIMARY_NO_SWAP = 3,  // the primary failed, the secondary not in sync
    MIRROR_FAIL_STOP = 4,             // out of sync on request
    MIRROR_FAIL_SWAP_REPORT = 1000,   // the failure swap: its header is to be written
    MIRROR_FAIL_SWAP_WRITING = 1001,  // its header is being written; the legs are exchanged after it
};

// Status report flags of mirror_update_status.
enum {
    MIRROR_REPORT_PRIMARY = 1,    // write the primary's header
    MIRROR_REPORT_SECONDARY = 2,  // write the secondary's header
    MIRROR_REPORT_EXCHANGE = 4,   // each leg gets the other's image
    MIRROR_REPORT_QUIET = 8,      // throughput only: no report
};

// ---- requests -----------------------------------------------------------------------------------

struct brevan_abstract_mirror;
struct mirror_io_params;

// One leg's part of a request.
struct mirror_subres {
    int leg;  // 1 primary, 2 secondary
    int used;
    int err;              // the leg's status or start error
    int immediate_error;  // the leg failed: err is its result, without sense
    brevan_command_result *res;
    mirror_io_params *iop;
};

// A mirror request, or a resynchronisation piece (pool "mirror_iop").
struct mirror_io_params {
    brevan_command_result res;  // first: handed to the caller's post; destructor mdev_io_destructor
    brevan_list_head link;      // on the mirror's waiting or active queue
    mirumap_request umapreq;    // its range lock through the map
    brevan_post_fn caller_post;
    brevan_bufferdesc save_buf;  // the caller's descriptor, as the legs get it
    int has_buf;
    uint32_t startblk, nblk;
    uint32_t serial;  // from next_serial: requeued requests keep their order
    int sub_commandsout;
    int both_legs;  // sent to both legs
    mirror_subres primary_result, secondary_result;
    mirror_io_params *sync_prev, *sync_next;  // the resynchronisation list
    int mirumap_locked;
    uint8_t digest_local[16], digest_remote[16];  // kept, unused
    // Resynchronisation pieces only.
    brevan_abstract_mirror *mirror;
    int sync_step;  // 0 to 2 the control regions, 3 data
    mirumap_range *range;
    void *sync_buf;
};

// ---- the mirror record --------------------------------------------------------------------------

// Management threads wait here; the event thread wakes them at every change they may wait for.
struct mirror_wait_point {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t generation;
};

// One leg's asynchronous header write.
struct mirror_header_write {
    brevan_bufferdesc desc;
    brevan_abstract_mirror *mirror;
    int leg;  // 1 primary, 2 secondary
};

struct brevan_abstract_mirror {
    brevan_blockdev dev;  // first: the mirror as a block device, user_io_func mirror_io
    brevan_blockdev *primary, *secondary;
    void *header_buf_pri, *header_buf_sec;  // one block each (calloc'ed by the mirror's creation)
    int mirhdr_cmdsout;                     // header writes in flight
    std::atomic<int> state;                 // MIRROR_STATE_*, 0 before start-up
    int id;                                 // the device number
    uint32_t resync_sector;                 // resynchronisation progress
    mirumap_range *current_range;
    int no_more_resync_data;
    int resync_control;  // the next resynchronisation step, 0 to 3
    int resync_status;   // set: the resynchronisation ends (-4 stop, -5 failure...)
    std::atomic<int> resync_in_progress;
    int sync_cmdsout;  // pieces in flight, and the start's guard
    mirror_io_params *sync_cmdlist;
    std::atomic<int> failing;  // MIRROR_FAIL_*
    uint32_t next_serial;
    std::atomic<int> paused;
    std::atomic<int> shutdown;  // 0, 1 stopping, 2 stop recorded
    std::atomic<int> swap;      // 1 swapping, 0 done, -1 not possible
    std::atomic<int> aborting;  // removal without graceful stop: nothing is reported
    brevan_list_head active_queue, wait_queue;
    std::atomic<int> num_active, num_waiting;
    std::atomic<int> iop_activity;     // requests allocated
    std::atomic<int> status_activity;  // header updates in flight
    mirror_wait_point mirror_wait;
    mirror_header_write hdr_write[2];
    int header_flags_pending;  // a header update asked for while one was in flight
    int header_error;          // the last header update's first error
    int kicking, kick_again;
    // Throughput (wall-clock seconds of the clock seam, blocks).
    int64_t last_update, recent_update, start_time;
    uint64_t recent_blocks_copied, total_blocks_copied;
    uint32_t recent_throughput, total_throughput;  // KB/s
    uint32_t sync_copied, sync_skipped;            // data blocks of the last resynchronisation
    mir_umap umap;                                 // its dirty-region map
};
static_assert(std::is_standard_layout_v<brevan_abstract_mirror>, "the block device heads the mirror");

// The mirror of a mirrored device: the mirror engine's record, then the links the device layer made.
struct brevan_mirror : brevan_abstract_mirror {
    brevan_vDevice *vdev;         // the device it mirrors
    brevan_compound_dev mdev;     // the secondary leg's segment chain
    brevan_rDevice *control_dev;  // the secondary leg's control segment, or null
};
static_assert(sizeof(brevan_mirror) <= MDEV_ITEM_SIZE, "mirror record fits its pool item");
