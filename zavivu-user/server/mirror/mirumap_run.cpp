// The map at run time: range locks and the write-ahead rule, map writes batched behind the kick, the
// ranges of recently used chunks and their lazy retirement, the dirty and idle timers, and the
// resynchronisation cursor. Event thread only.
#include <algorithm>
#include <cstring>

#include "blockdev.h"
#include "brevan_mirror.h"
#include "bvntrace.h"
#include "mirumap_int.h"
#include "vdev.h"
#include "zv_util.h"

namespace {

// A zeroed link, with next null, counts as off the list, and so does one that points at itself.
// Asked of a list head, the same test says that the list is not empty.
bool on_list(const brevan_list_head *l) {
    return l->next && l->next != l;
}

void unlink(brevan_list_head *l) {
    if (on_list(l)) brevan_list_del(l);
}

// ---- ranges -------------------------------------------------------------------------------------

mirumap_range *find_in(brevan_list_head *list, uint32_t start) {
    for (brevan_list_head *l = list->next; l != list; l = l->next)
        if (range_of_bind(l)->start == start) return range_of_bind(l);
    return nullptr;
}

// The last chunk is cut at the device's end: at resolution 13 a device of 20000 sectors has chunks
// at 0, 8192 and 16384, and the last is 20000 - 16384 = 3616 sectors long. A start at or past the
// end gets a full chunk.
uint32_t chunk_length(const mir_umap *u, uint32_t start) {
    uint64_t chunk = uint64_t(1) << u->hdr.resolution, n = u->hdr.num_sectors;
    return uint32_t(start < n ? std::min(chunk, n - start) : std::min<uint64_t>(chunk, UINT32_MAX));
}

// The range of the chunk that starts at `start`, taken from the idle list or made; not yet used.
mirumap_range *get_range(mir_umap *u, uint32_t sector, uint32_t start) {
    if (mirumap_range *r = find_in(&u->existing_ranges, start)) return r;
    // A range back from the idle list keeps its flags. With bit_set still 1, a new write to a
    // recently used chunk needs no map write; with dont_clear still 1, the bit outlives this use
    // too.
    if (mirumap_range *r = find_in(&u->idle_ranges, start)) {
        brevan_list_del(&r->range_bind);
        brevan_list_add_tail(&u->existing_ranges, &r->range_bind);
        u->num_idle_ranges--;
        return r;
    }
    auto *r =
        mirumap_range_pool ? static_cast<mirumap_range *>(qln_objectlist_alloc(mirumap_range_pool)) : nullptr;
    if (!r) {
        tlog_msg(0, "Failed to alloc range for sector %d, start %d return NULL", int(sector), int(start));
        return nullptr;
    }
    r->start = start;
    r->length = chunk_length(u, start);
    r->umap = u;
    brevan_list_init(&r->sync_bind);
    // A bit that is set while no range stands for the chunk means the chunk still has to be
    // copied. The new range therefore starts with need_resync, which stops its retirement from
    // clearing the bit before a copy has completed.
    int bit = mirumap_test_bit(u, start >> u->hdr.resolution);
    r->need_resync = bit;
    r->bit_set = bit;
    brevan_list_add_tail(&u->existing_ranges, &r->range_bind);
    u->num_ranges++;
    return r;
}

// The last use gone: the range joins the idle list's tail.
void release_range(mir_umap *u, mirumap_range *r) {
    if (r->use_count <= 0) {
        tlog_msg(0, "mirumap_release_range(%s), range %u is not in use", u->name, r->start);
        return;
    }
    if (--r->use_count > 0) return;
    // Joining at the tail with the time taken now keeps the idle list ordered oldest first, which
    // the trim relies on when it retires from the head and arms the timer.
    brevan_list_del(&r->range_bind);
    brevan_list_add_tail(&u->idle_ranges, &r->range_bind);
    u->num_idle_ranges++;
    r->last_access = mirumap_now_ms();
    // The trim may free this very range, for instance when dont_linger is set, so neither this
    // function nor its callers may touch r afterwards.
    mirumap_trim_idle_ranges(u, false);
}

uint32_t chunk_start(const mir_umap *u, uint32_t chunk) {
    return uint32_t(uint64_t(chunk) << u->hdr.resolution);
}

// Gives the first and last chunk, both inclusive. At resolution 13, sectors 8000 to 8399 touch
// chunks 0 and 1. The end is summed in 64 bits so that a request reaching sector 2^32 does not
// wrap. An empty request touches no chunk and needs no range.
bool write_chunks(const mirumap_request *req, uint32_t *first, uint32_t *last) {
    if (req->nblk == 0) return false;
    uint32_t r = req->umap->hdr.resolution;
    *first = req->startblk >> r;
    *last = uint32_t((uint64_t(req->startblk) + req->nblk - 1) >> r);
    return true;
}

// Gives back the ranges a request holds; not_in_sync keeps their bits.
void release_write_ranges(mirumap_request *req, bool not_in_sync) {
    mir_umap *u = req->umap;
    uint32_t first, last;
    // The count is enough to find what is held, because ranges are taken from the first chunk
    // upwards without gaps: 2 held of chunks 4 to 7 are 4 and 5. Zeroing it first makes a second
    // release do nothing, and a read, which takes none, stops at the test below.
    uint32_t held = req->range_acquired;
    req->range_acquired = 0;
    if (!held || !write_chunks(req, &first, &last)) return;
    for (uint32_t i = 0; i < held; ++i) {
        uint32_t start = chunk_start(u, first + i);
        mirumap_range *r = find_in(&u->existing_ranges, start);
        if (!r) {
            tlog_msg(0, "mirumap_write_unlock(%s), range %u was not locked", u->name, start);
            continue;
        }
        // Must come before the release, which may retire the range at once. The flag stays with
        // the range, so a later write that succeeds on both legs does not undo the effect of one
        // that did not.
        if (not_in_sync) r->dont_clear = 1;
        release_range(u, r);
    }
}

// Takes the range of every chunk of a write not yet taken. 0, or -12 when one cannot be had.
int lock_write_ranges(mirumap_request *req) {
    mir_umap *u = req->umap;
    uint32_t first, last;
    if (!write_chunks(req, &first, &last)) return 0;
    // Starts after the ranges already held, so a request that is tried again at a later kick does
    // not count a use twice.
    for (uint64_t c = uint64_t(first) + req->range_acquired; c <= last; ++c) {
        uint32_t start = chunk_start(u, uint32_t(c));
        mirumap_range *r = get_range(u, std::max(start, req->startblk), start);
        // The ranges taken so far stay counted in range_acquired; the caller has to give them back
        // with release_write_ranges.
        if (!r) return -12;
        r->use_count++;
        req->range_acquired++;
    }
    return 0;
}

// bit_set is raised when a map write starts, not when it ends, so the answer holds only while no
// map write is in flight and the map has not failed. kick_once checks both before asking.
bool all_bits_on_disk(mirumap_request *req) {
    mir_umap *u = req->umap;
    uint32_t first, last;
    if (!write_chunks(req, &first, &last)) return true;
    for (uint64_t c = first; c <= last; ++c) {
        mirumap_range *r = find_in(&u->existing_ranges, chunk_start(u, uint32_t(c)));
        if (!r || !r->bit_set) return false;
    }
    return true;
}

// ---- timers -------------------------------------------------------------------------------------

void arm(saniiio_user_post_timer *t, void (*fn)(saniiio_user_post *), uint32_t delay_ms) {
    t->post.post = fn;
    t->timer.expires = delay_ms;
    __sio_schedule_timer(t);
}

void dirty_timer_expired(saniiio_user_post *p) {
    auto *u = mirumap_container<mir_umap>(p, offsetof(mir_umap, dirty_timer));
    // Cleared first because the timer has fired: the map write started by the kick would otherwise
    // try to cancel it.
    u->dirty_timer_active = 0;
    tlog_msg(2, "dirty_timer_expired(%s), kicking", u->name);
    // Makes the kick write the map even when no write request is waiting for it.
    u->must_write = 1;
    kick_mirror_umap(u);
}

void idle_timer_expired(saniiio_user_post *p) {
    auto *u = mirumap_container<mir_umap>(p, offsetof(mir_umap, idle_timer));
    u->idle_timer_active = 0;
    mirumap_trim_idle_ranges(u, false);
}

void cancel_idle_timer(mir_umap *u) {
    if (!u->idle_timer_active) return;
    sio_cancel_timer(&u->idle_timer);
    u->idle_timer_active = 0;
}

void cancel_dirty_timer(mir_umap *u) {
    if (!u->dirty_timer_active) return;
    sio_cancel_timer(&u->dirty_timer);
    u->dirty_timer_active = 0;
}

// ---- map writes ---------------------------------------------------------------------------------

void write_done(mir_umap *u, int err) {
    // The flags are reset before the trim and the kick, since the trim does nothing while writing
    // is set and the kick grants no data request. Clearing dirty first matters as well: bits
    // cleared by the trim mark the map dirty anew and arm the timer for another write.
    u->writing = 0;
    u->recovering = 0;
    u->dirty = 0;
    u->must_write = 0;
    u->failed = err;
    if (err) u->failed_jiffies = get_sec_jiffy();
    cvsem_signal(&u->writer_wait);
    mirumap_trim_idle_ranges(u, false);  // what waited for the pages
    kick_mirror_umap(u);
}

void write_mirumap_post(brevan_command_result *res) {
    auto *u = static_cast<mir_umap *>(res->user_param);
    int err = int(res->status);
    // A positive status becomes -5, so failed holds zero or a negative error that can be handed to
    // requests as it is.
    if (err > 0) err = -5;
    brevan_release_result(res);
    if (err) tlog_msg(0, "write_mirumap_post(%s), error %d writing umap", u->name, err);
    write_done(u, err);
}

// The whole image, with the bit of every range not yet known to be on disk.
void start_map_write(mir_umap *u) {
    cancel_dirty_timer(u);
    u->writing = 1;
    // Idle ranges are included because one may still lack its bit, when its write was given up
    // before any map write. Ranges in use get theirs here, ahead of the data writes that wait for
    // them.
    for (brevan_list_head *list : {&u->existing_ranges, &u->idle_ranges})
        for (brevan_list_head *l = list->next; l != list; l = l->next) {
            mirumap_range *r = range_of_bind(l);
            if (r->bit_set) continue;
            mirumap_set_bits(u, r->start, r->length);
            r->bit_set = 1;
        }
    // Comes after the bits, because the checksum covers the bitmap pages too.
    mirumap_encode_header(u);
    brevan_bufferdesc &d = u->write_buf;
    d = brevan_bufferdesc{};
    d.buftype = BV_BUF_SIOLIST;
    d.is_user_buf = 1;
    d.bufptr = u->image;
    d.buflen = MIRUMAP_IMAGE_SIZE;
    d.bufsrc = 6;
    int rc = WRITE_BLOCKDEV_CONTROL(u->dev, u->start, u->length, &d, write_mirumap_post, u);
    // A write that could not be started ends like one that failed; without this, writing would
    // stay set and the queue would stand still.
    if (rc) {
        tlog_msg(0, "kick_mirror_umap(%s), error %d writing umap", u->name, rc);
        write_done(u, rc);
    }
}

// The request moves to the active list before its post runs, because the post may call
// mirumap_unlock, which takes it off again. Nothing here touches the request after the post.
void grant(mir_umap *u, mirumap_request *req, int err) {
    req->err = err;
    brevan_list_del(&req->active_bind);
    brevan_list_add_tail(&u->umapq_active, &req->active_bind);
    req->post(req);
}

bool write_waiting(mir_umap *u) {
    for (brevan_list_head *l = u->umapq_wait.next; l != &u->umapq_wait; l = l->next)
        if (request_of_bind(l)->writelock) return true;
    return false;
}

// Takes the ranges of the writes behind a blocked one, so that the next map write covers them too.
void lock_waiting_writes(mir_umap *u, brevan_list_head *from) {
    // Three blocked writes on three new chunks thus cost one map write instead of three. A
    // shortage of ranges is not reported here; the request gives up what it took.
    for (brevan_list_head *l = from; l != &u->umapq_wait; l = l->next) {
        mirumap_request *req = request_of_bind(l);
        if (req->writelock && lock_write_ranges(req))
            release_write_ranges(req, false);  // retried at the head
    }
}

// One pass over the queues. Control requests are granted whatever the state of the map. Data
// requests go strictly in order, so a read behind a blocked write waits as well, which keeps one
// queue and one point where it stops.
void kick_once(mir_umap *u) {
    // A failed map is tried again only when a request is waiting and the retry time has passed.
    // Requests arriving earlier are answered with the stored error; from here on they wait for the
    // outcome of the recovery write.
    if (u->failed && !u->recovering && on_list(&u->umapq_wait) &&
        get_sec_jiffy() - u->failed_jiffies > MIRUMAP_RETRY_SECONDS) {
        u->failed = 0;
        u->recovering = 1;
    }
    while (on_list(&u->umapq_control_wait)) grant(u, request_of_bind(u->umapq_control_wait.next), 0);
    while (!u->writing && !u->recovering && on_list(&u->umapq_wait)) {
        mirumap_request *req = request_of_bind(u->umapq_wait.next);
        // On a good map failed is 0, so a read is granted with no error and without taking ranges.
        if (u->failed || !req->writelock) {
            grant(u, req, u->failed);
            continue;
        }
        if (lock_write_ranges(req)) {
            tlog_msg(0,
                     "mirumap_write_lock(%s), unable to lock range due to memory allocation failure, return "
                     "-ENOMEM",
                     u->name);
            release_write_ranges(req, false);
            grant(u, req, -12);
            continue;
        }
        // The write stays at the head and keeps its ranges, whose use counts protect them from
        // retirement. When the map write ends, write_done kicks again and the request finds its
        // bits set.
        if (!all_bits_on_disk(req)) {
            lock_waiting_writes(u, req->active_bind.next);
            break;
        }
        grant(u, req, 0);
    }
    // The recovery write covers the writes that wait for it, like any other map write.
    if (!u->writing && u->recovering) lock_waiting_writes(u, u->umapq_wait.next);
    if (!u->writing && u->state == MIRUMAP_RUNNING && (write_waiting(u) || u->recovering || u->must_write))
        start_map_write(u);
}

void got_lock(mirumap_request *req) {
    mir_umap *u = req->umap;
    brevan_list_add_tail(req->control ? &u->umapq_control_wait : &u->umapq_wait, &req->active_bind);
    kick_mirror_umap(u);
}

// Reached when a lock that had to wait is granted later; mirumap_lock handles the immediate grant
// itself.
void lock_granted(vdevlock *lock) {
    got_lock(mirumap_container<mirumap_request>(lock, offsetof(mirumap_request, lock)));
}

}  // namespace

void kick_mirror_umap(mir_umap *u) {
    // A post run by grant can queue or release requests and so arrive here again. It only asks for
    // another pass, so the queues are not walked by two nested calls.
    if (u->kicking) {
        u->kick_again = 1;
        return;
    }
    u->kicking = 1;
    do {
        // Cleared before the pass, so that a kick arriving during it is not lost.
        u->kick_again = 0;
        kick_once(u);
    } while (u->kick_again);
    u->kicking = 0;
}

void mirumap_retire_range(mir_umap *u, mirumap_range *r, bool keep_bits) {
    // Only a chunk known to be in sync loses its bit. On disk the bit stays set until the next map
    // write; if that never comes, the cost is one needless copy.
    if (!keep_bits && !r->dont_clear && !r->need_resync) {
        mirumap_clear_bits(u, r->start, r->length);
        mirumap_set_dirty(u);
    }
    if (r->use_count == 0) u->num_idle_ranges--;
    u->num_ranges--;
    brevan_list_del(&r->range_bind);
    unlink(&r->sync_bind);
    qln_objectlist_free(mirumap_range_pool, r);
}

void mirumap_trim_idle_ranges(mir_umap *u, bool all) {
    // Clearing a bit now would change the image, and make its checksum wrong, while it is on its
    // way to the disk.
    if (u->writing) return;
    cancel_idle_timer(u);
    brevan_list_head *idle = &u->idle_ranges;
    // num_ranges includes ranges in use, but only idle ones can go, oldest first. With a tolerance
    // of 4 and 6 ranges, 3 of them idle, two are retired.
    while (on_list(idle) && (all || u->num_ranges > u->hdr.tolerance))
        mirumap_retire_range(u, range_of_bind(idle->next), false);
    uint64_t now = mirumap_now_ms();
    for (brevan_list_head *l = idle->next; l != idle;) {
        mirumap_range *r = range_of_bind(l);
        // Steps on before the range may be freed. The whole list is walked because a range with
        // dont_linger can stand anywhere in it.
        l = l->next;
        if (r->dont_linger || now - r->last_access >= MIRUMAP_IDLE_TIMEOUT_MS)
            mirumap_retire_range(u, r, false);
    }
    if (!on_list(idle) || u->state != MIRUMAP_RUNNING) return;
    // Oldest first: the head ages out next.
    uint64_t age = now - range_of_bind(idle->next)->last_access;
    // A head released 4 s ago arms the timer for 10000 - 4000 = 6000 ms. The difference stays
    // above zero because the loop has retired everything older.
    arm(&u->idle_timer, idle_timer_expired, uint32_t(MIRUMAP_IDLE_TIMEOUT_MS - age));
    u->idle_timer_active = 1;
}

void mirumap_cancel_timers(mir_umap *u) {
    cancel_idle_timer(u);
    cancel_dirty_timer(u);
}

void mirumap_set_dirty(mir_umap *u) {
    // Only the first change arms the timer, and later ones do not push it back: changes at 0 s and
    // 4 s are both written at 5 s.
    if (u->dirty) return;
    tlog_msg(3, "mirumap_set_dirty, setting dirty");
    u->dirty = 1;
    if (u->state != MIRUMAP_RUNNING || u->dirty_timer_active) return;
    tlog_msg(3, "mirumap_set_dirty, activating timer");
    arm(&u->dirty_timer, dirty_timer_expired, MIRUMAP_DIRTY_TIMEOUT_MS);
    u->dirty_timer_active = 1;
}

// ---- locks --------------------------------------------------------------------------------------

void mirumap_lock(mir_umap *u, mirumap_request *req, uint32_t startblk, uint32_t nblk, int writelock,
                  int control, mirumap_post_fn post) {
    req->startblk = startblk;
    req->nblk = nblk;
    req->err = 0;
    req->writelock = writelock;
    req->control = control;
    req->post = post;
    req->umap = u;
    req->range_acquired = 0;
    // A null lockmgr marks a request without a lock. Unlock and cancel test it, so both do nothing
    // for a request answered with -5 below.
    req->lockmgr = nullptr;
    brevan_list_init(&req->active_bind);
    if (u->state == MIRUMAP_STOPPED) {
        tlog_msg(0, "mirumap_lock, umap is not running, return -EIO");
        req->err = -5;
        post(req);
        return;
    }
    // Control and data requests use separate lock managers, so a control request does not wait for
    // data requests on the same sectors.
    req->lockmgr = control ? &u->lockmgr_control : &u->lockmgr_main;
    req->lock = vdevlock{};
    req->lock.start = startblk;
    req->lock.length = nblk;
    req->lock.got_lock = lock_granted;
    if (lock_vdev(req->lockmgr, &req->lock) == 1) got_lock(req);
}

void mirumap_unlock(mirumap_request *req, int in_sync) {
    if (!req->lockmgr) return;
    release_write_ranges(req, !in_sync);
    unlink(&req->active_bind);
    // Cleared before unlock_vdev, which may grant the next lock and run that request's post inside
    // this call. It also makes a second unlock do nothing.
    vdevlockmgr *mgr = req->lockmgr;
    req->lockmgr = nullptr;
    unlock_vdev(mgr, &req->lock);
}

bool mirumap_cancel_lock(mirumap_request *req) {
    // Once the lock has been granted the answer is false and the caller must use mirumap_unlock. A
    // withdrawn request has no ranges to give back, since they are taken only after the grant.
    if (!req->lockmgr || !cancel_vdev_lock(req->lockmgr, &req->lock)) return false;
    req->lockmgr = nullptr;
    return true;
}

// ---- resynchronisation --------------------------------------------------------------------------

void mirumap_begin_sync(mir_umap *u, int full_resync) {
    u->sync_next_read = 0;
    u->full_resync = full_resync;
    // Ranges already in memory would otherwise clear their bits on retirement, before the walk has
    // copied their chunks.
    for (brevan_list_head *list : {&u->existing_ranges, &u->idle_ranges})
        for (brevan_list_head *l = list->next; l != list; l = l->next) range_of_bind(l)->need_resync = 1;
}

int mirumap_next_range(mir_umap *u, mirumap_range **range) {
    if (u->failed || u->recovering) {
        // Arms the dirty timer, so a failed map is written again, and can recover, even if no
        // request is waiting.
        mirumap_set_dirty(u);
        return -5;
    }
    uint32_t r = u->hdr.resolution, n = u->hdr.num_sectors, cursor = u->sync_next_read;
    uint32_t chunks = mirumap_chunks(n, r);
    // With resolution 13, the cursor at 8192 and bits 1 and 3 set, this call takes chunk 1 and
    // moves the cursor to 16384; the next skips chunk 2 and takes chunk 3 at 24576. A full resync
    // takes chunks without looking at their bits.
    uint32_t c = cursor >> r;
    while (cursor < n && c < chunks && !u->full_resync && !mirumap_test_bit(u, c)) ++c;
    if (cursor >= n || c >= chunks) {
        u->sync_next_read = n;
        tlog_msg(3, "mirumap_next_sector, nothing more to read");
        tlog_msg(1, "mirumap_next_sector(%s), no more data, return -ENODATA", u->name);
        return -61;
    }
    uint32_t start = chunk_start(u, c);
    mirumap_range *got = get_range(u, std::max(start, cursor), start);
    if (!got) return -12;
    got->use_count++;
    // Keeps the bit until mirumap_range_complete reports success.
    got->need_resync = 1;
    // The walk can pass over the whole device, so its ranges are retired at their last release
    // instead of idling for 10 s.
    got->dont_linger = 1;
    got->offset = cursor > start ? cursor - start : 0;
    // The length of the last chunk is cut at the device's end, so the cursor then lands exactly on
    // the sector count and the next call answers -61.
    u->sync_next_read = start + got->length;
    if (!on_list(&got->sync_bind)) brevan_list_add_tail(&u->sync_cmdsout, &got->sync_bind);
    *range = got;
    return 0;
}

void mirumap_range_complete(mirumap_range *range, int was_synchronized) {
    mir_umap *u = range->umap;
    // With need_resync gone, the release below may retire the range and clear its bit, unless a
    // write that missed a leg has set dont_clear.
    if (was_synchronized)
        range->need_resync = 0;
    else
        range->dont_clear = 1;
    unlink(&range->sync_bind);
    release_range(u, range);
}
