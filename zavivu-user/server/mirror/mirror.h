// Synchronous mirrors: two legs (the device's own segment chain, the primary, and a second chain on
// other disks, the secondary) joined into one block device whose writes reach both. The mirror keeps
// a 512-byte header at block 0 of each leg's control area, chooses at start-up from the two headers
// which leg leads and whether to resynchronise, survives the failure of either leg without failing a
// host's request, and copies from the primary to the secondary what its dirty-region map marks.
//
// Control area of a leg (byte offsets, 512-byte blocks): 0 the mirror header; 2048 the replica status
// (two blocks); 4096 and 0x100800 the replication change maps (0x10000 bytes each); 0x180400 the mirror
// map (mirumap.h). The header: the signature 0x6010F085 as a little-endian word, then big-endian words
// tv_sec, tv_usec, the primary flag (1 on the leg written as primary), legal_shutdown, in_sync (1 in
// sync, 0 resynchronising, 0xFFFFFFFF out of sync), resync (0), and zero to byte 512.
//
// Threads: every field belongs to the event thread, where requests, leg completions (re-posted there),
// header writes, status reports and the resynchronisation run. The fields that management threads poll
// (state, num_active, num_waiting, shutdown, swap, failing, paused, resync_in_progress, iop_activity,
// status_activity, aborting) are atomic. brevan_mirror_startup, _shutdown, _swap, _stop, _pause, _resume
// and _sync are for management threads: they post their work to the event thread and wait there in 10 ms
// and 5 ms naps on the clock seam, woken early by the mirror's wait point; on the event thread they
// refuse with -22. mirror_io and mirror_update_status run on the event thread only.
// Ownership: the record lives in the device layer's "mdev" pool (brevan_alloc_mirror); requests and
// resynchronisation pieces come from the pool "mirror_iop" (brevan_init_mirror) and belong to the mirror
// until their caller's post has released them.
//
// The layers below the mirror layer (device teardown and statistics) read this record; they call the
// mirror only through the hooks of mgt_mirror_hooks.h.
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

// Writes the header into a 512-byte block (the rest zero); reads it back.
void mirror_header_encode(uint8_t *block, const _ioctl_mirror_header &h);
_ioctl_mirror_header mirror_header_decode(const uint8_t *block);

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

// ---- the mirror's calls -------------------------------------------------------------------------

// Resynchronisation settings: reads started at once (2) and bytes a read (65536). Process-wide.
extern std::atomic<uint32_t> mirror_sync_cmdsout;
extern std::atomic<uint32_t> mirror_sync_blksize;

// The mirror's block-device I/O function (event thread). 0 when queued: user_post then runs once with
// the request's result, which its caller releases (brevan_release_result). -22 for a mirror not
// started or a range outside the device (or its control area for 209 and 210), -14 for a buffer
// shorter than the range, -12 when no request can be had.
int mirror_io(brevan_blockdev *mdev, int operation, uint32_t start_sector, uint32_t num_sectors,
              brevan_bufferdesc *bufdescr, brevan_post_fn user_post, void *user_param);

// Brings a mirror up once both legs have their control areas (management codes 19 and 29): a new
// mirror is resynchronised in full; otherwise both headers decide which leg leads and whether the legs
// are in sync, out of sync or to be resynchronised from the map. The map starts on the primary leg,
// both headers are rewritten, and the map then runs through the mirror. 0; -5 when neither header can
// be read or the primary's cannot be written; the map's error; -22 on the event thread or for a mirror
// without its legs.
int brevan_mirror_startup(brevan_mirror *mirror, int new_mirror);
// Event thread. The throughput, the line "mirstat %d %ld %ld" to the management side, and the header
// writes that flags ask for (MIRROR_REPORT_*). 1 when it reported and every header asked for is
// written or queued behind the update in flight; 0 when it reported nothing (flag 8, an aborting
// mirror).
int mirror_update_status(brevan_mirror *mirror, int flags);
// Orderly stop: the queue paused, the requests and the resynchronisation drained, the stop recorded in
// both headers (legal_shutdown 1), the map back on the primary leg, the queue let go and the map stopped.
// 0 when the stop was recorded on disk, -1 otherwise (also for a mirror never started).
int brevan_mirror_shutdown(brevan_mirror *mirror);
// Exchanges the legs of an in-sync mirror, both headers first. 0; -22 not in sync; -5 when the mirror
// cannot be paused or the headers cannot be written.
int brevan_mirror_swap(brevan_mirror *mirror);
// Out of sync on request: a running resynchronisation is stopped, otherwise the mirror is failed once
// quiet (both headers). Waits for state 3. 0; -5 while the mirror is failing.
int brevan_mirror_stop(brevan_mirror *mirror);
// Holds new requests and waits for the active ones. 0 when paused; -22 during a resynchronisation; -5
// when resumed meanwhile.
int brevan_mirror_pause(brevan_mirror *mirror);
void brevan_mirror_resume(brevan_mirror *mirror);
// Starts a resynchronisation (full: every chunk; else the chunks the map marks), headers first with
// in_sync 0: event 1041, then 1042 when it ends in sync. 0; -22 for a bad state or a second run.
int brevan_mirror_sync(brevan_mirror *mirror, int full_resync);
