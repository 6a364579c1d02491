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
// The record itself is mgmt/mirror_record.h: the layers below the mirror layer (device teardown and
// statistics) read it there; they call the mirror only through the hooks of mgt_mirror_hooks.h.
#pragma once

#include <atomic>
#include <cstdint>

#include "mirror_record.h"

// Writes the header into a 512-byte block (the rest zero); reads it back.
void mirror_header_encode(uint8_t *block, const _ioctl_mirror_header &h);
_ioctl_mirror_header mirror_header_decode(const uint8_t *block);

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
