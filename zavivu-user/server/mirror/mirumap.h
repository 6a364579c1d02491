// The dirty-region map of a mirror (records: mir_umap.h). A write may reach the legs only once the bit
// of every chunk it touches is set in the map on disk; bits are cleared lazily, when a chunk has been
// idle for 10 s or the number of ranges passes the map's tolerance, and reach the disk at the next map
// write, which a change forces 5 s later. Every mirror request, data or control, takes its sector-range
// lock through the map. Resynchronisation walks the chunks whose bits are set.
//
// Threads: the map lives on the event thread. mirumap_startup, mirumap_shutdown, mirumap_expand and
// brevan_mirumap_parameters are for management threads: they post their work there and wait (on the
// event thread, startup and shutdown refuse). mirumap_set_device may be called from either side. Every
// other call runs on the event thread only; a request's post runs there, possibly inside the call that
// granted it.
// Ownership: the map record is embedded in the mirror record; ranges come from the pool
// "mirumap_range" (brevan_init_mirror) and belong to the map.
#pragma once

#include <cstdint>

#include "brevan_mgt_records.h"
#include "mir_umap.h"

// Reads the map from dev's control area (operation 209) and keeps it when its signature, checksum,
// sector count (dev's block count) and resolution are good; otherwise builds a new one with every bit
// set and writes it (operation 210). 0 and the map running; -12 without pages, -5 when the read or the
// write fails, -22 for a map already started or a call on the event thread; on failure the map is
// stopped again.
int mirumap_startup(mir_umap *umap, brevan_blockdev *dev, int id);
// Stops a running map: waits for a map write in flight, cancels the timers, retires every idle range
// and writes the map unless it failed; then gives every page and range back and zeroes the record.
// Nothing for a map never started (or stopped already).
void mirumap_shutdown(mir_umap *umap);
// The block device the map is read and written through (the mirror itself while it runs).
void mirumap_set_device(mir_umap *umap, brevan_blockdev *dev);

// Queues the request's range lock; post(req) runs on the event thread once it may proceed, with
// req->err set (0; the map's failure for a read, or for a write while the map has failed; -12 when a
// write's ranges cannot be had). A write on a chunk whose bit is not yet on disk waits for the map
// write that puts it there. On a map not running the post runs at once with -5.
void mirumap_lock(mir_umap *umap, mirumap_request *req, uint32_t startblk, uint32_t nblk, int writelock,
                  int control, mirumap_post_fn post);
// Releases the lock and the ranges of a request (granted or not); in_sync 0 (the request did not complete
// on both legs) keeps its chunks' bits.
void mirumap_unlock(mirumap_request *req, int in_sync);
// True when the lock was still waiting for its range and has been withdrawn (post will not run).
bool mirumap_cancel_lock(mirumap_request *req);

// Resynchronisation: the cursor back to 0 (full_resync: every chunk, else the chunks whose bits are set)
// and every range marked as needing it.
void mirumap_begin_sync(mir_umap *umap, int full_resync);
// The next chunk to copy, taken: 0 and *range; -61 when none is left (the cursor at the end); -12
// when its range cannot be had; -5 on a failed or recovering map (which is marked dirty).
int mirumap_next_range(mir_umap *umap, mirumap_range **range);
// Gives the range back; was_synchronized 0 keeps its bits.
void mirumap_range_complete(mirumap_range *range, int was_synchronized);

// Every chunk's bit set (or cleared) in memory; the map is marked dirty. Not while a map write is in
// flight (start-up and stop use them).
void mirumap_set_all_bits(mir_umap *umap);
void mirumap_clear_all_bits(mir_umap *umap);
// Marks the map changed: a running map is written 5 s later.
void mirumap_set_dirty(mir_umap *umap);

// Grows the map to a device of new_size sectors: the added sectors' bits set, the map dirty. 0 (a map
// never started has nothing to grow); -22 for a smaller size.
int mirumap_expand(mir_umap *umap, uint32_t new_size);
// Management code 65: sets the resolution (flag 1, clamped to 13..31) and tolerance (flag 2, at most
// 1024) of a device's mirror map, which must be idle with no bit set, and answers the values in force
// in the record (idle and dirty time-outs 10000 and 5000). 0, -19 no such device, -22 not a mirror or
// its map not started, -16 not idle or bits set.
int brevan_mirumap_parameters(ioctl_mirumap_parameters *imp);

// Bits of the map (event thread): the chunk's bit, and the count of chunks a map of that size has.
int mirumap_test_bit(const mir_umap *umap, uint32_t bit);
uint32_t mirumap_chunks(uint32_t num_sectors, uint32_t resolution);
