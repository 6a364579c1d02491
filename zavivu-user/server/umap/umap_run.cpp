// The change map at run time: writes are marked in the high-resolution primary map and start only once
// the low-resolution map on disk covers them; a failed map write fails the map (not the device) for
// 60 s; new primary maps, queries and settings from the management side. Event thread only, except
// the management entries, which post their work there and wait.
#include <cstring>
#include <functional>

#include "blockdev.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "brevan_mgt_records.h"
#include "vdev_teardown.h"
#include "vdev_umap.h"
#include "zv_util.h"

namespace {

bool map_usable(brevan_umap_area *a) {
    return a && a->initialized;
}

// No timer ends a failure: it is lifted when a request or a management entry comes by after the
// deadline. A map failed at second 100 with a 60 s hold stays failed through second 159 and can
// recover from 160 on.
bool need_to_recover_umap(brevan_vDevice *v) {
    brevan_umap_area *a = v->rep_umap;
    if (!a || !a->umap_failed) return false;
    if (a->failed_until > get_sec_jiffy() || a->new_primary || v->umap_head) return false;
    tlog_msg(1, "need_to_recover_umap, recovering vdev %d", v->vdev);
    a->umap_failed = 0;
    // The flush writes the low-resolution map anew and can fail at once, which sets umap_failed
    // again. Callers therefore test umap_failed after this call instead of trusting the return
    // value.
    brevan_start_umap_flush(v);
    return true;
}

// count must be at least 1, since 0 would wrap the last sector; umap_eligible answers empty
// requests before it gets here. At resolution 11, sectors 2000 to 2099 need bits 0 and 1, as 2000
// >> 11 is 0 and 2099 >> 11 is 1. The sum is taken in 64 bits so that a range near the top of 32
// bits does not wrap.
bool lores_covers(rep_umap *lo, uint32_t start, uint32_t count) {
    int r = int(lo->hdr.resolution);
    uint32_t last = uint32_t((uint64_t(start) + count - 1) >> r);
    for (uint32_t b = start >> r; b <= last; ++b)
        if (!umap_test_bit(lo, b)) return false;
    return true;
}

// The bits are set before post lets the write go on, so no started write is missing from the
// high-resolution map. Refused and empty requests are passed on unmarked. q is not touched after
// post.
void start_request(umap_queue *q) {
    brevan_umap_area *a = q->svdp->rep_umap;
    if (q->err == 0 && q->num_sectors) {
        uint32_t before = a->primary_umap_hires->hdr.bits_set;
        umap_mark_range(a->primary_umap_hires, q->start_sector, q->num_sectors);
        // A rewrite of sectors already marked leaves bits_set as it was and cannot move the device
        // nearer its watermark, so the check is skipped.
        if (a->primary_umap_hires->hdr.bits_set != before) vdev_watermark_check(q->svdp);
    }
    q->post(q);
}

// An asynchronous map write of the control area through entry_dev.
int write_map_async(brevan_umap_area *a, uint32_t start, uint32_t count, rep_umap *m, brevan_post_fn post) {
    // The area has one descriptor for its asynchronous map writes, so two may not overlap.
    // pending_umap_lores and new_primary_in_progress keep them apart: a flush or a map change
    // starts only when neither is set.
    brevan_bufferdesc &d = a->write_buf;
    d = brevan_bufferdesc{};
    d.buftype = BV_BUF_SIOLIST;
    d.is_user_buf = 1;
    // The descriptor points at the map's own segment list, so m must stay allocated until post has
    // run.
    d.bufptr = &m->bitmap_sdl;
    d.buflen = count * 512;
    d.bufsrc = 6;
    ++umap_test_write_count;
    return WRITE_BLOCKDEV_CONTROL(a->svdp->entry_dev, start, count, &d, post, a);
}

brevan_umap_area *area_of(brevan_command_result *res) {
    return static_cast<brevan_umap_area *>(res->user_param);
}

// End of a flush. Only on success does the written copy become the running low-resolution map, so
// umap_eligible never sees bits the disk does not hold yet. On failure the running map stays and
// the copy is dropped.
void write_umap_post(brevan_command_result *res) {
    brevan_umap_area *a = area_of(res);
    brevan_vDevice *v = a->svdp;
    if (res->status != 0) {
        tlog_msg(0, "write_umap_post, write has failed for vdev %d, status %d", v->vdev, int(res->status));
        fail_umap(a);
        brevan_free_umap(a->pending_umap_lores);
    } else {
        brevan_free_umap(a->primary_umap_lores);
        a->primary_umap_lores = a->pending_umap_lores;
    }
    // Must be cleared before umap_state_change, which returns early, and umap_eligible, which
    // refuses, as long as a flush is pending.
    a->pending_umap_lores = nullptr;
    brevan_release_result(res);
    umap_state_change(a);
    // Requests that arrived while the write was under way are not in the copy it wrote, so they
    // need another flush. After a failure the queue has already been emptied with -5.
    if (v->umap_head && !a->umap_failed) brevan_start_umap_flush(v);
}

// Both writes of a map change end here. On success the waiter is told first. On an error the
// callback is left in place, because umap_state_change finds the map failed, calls it with -5 and
// empties the queue.
void finish_new_primary(brevan_umap_area *a, int err) {
    a->new_primary_in_progress = 0;
    if (err) fail_umap(a);
    if (!err && a->new_primary) {
        auto fn = a->new_primary;
        a->new_primary = nullptr;
        fn(a, 0);
    }
    umap_state_change(a);
    // Writes queued during the change find the low-resolution map empty, so they cannot start
    // until a flush has put their bits on disk.
    if (!err && a->svdp->umap_head) brevan_start_umap_flush(a->svdp);
}

void write_primary_post(brevan_command_result *res) {
    brevan_umap_area *a = area_of(res);
    int err = res->status != 0 ? -5 : 0;
    brevan_release_result(res);
    finish_new_primary(a, err);
}

// The secondary map reaches the disk before the emptied low-resolution map does. In the reverse
// order, a stop between the two writes would leave a disk that shows no changes and has not yet
// received the map that records them.
void write_secondary_post(brevan_command_result *res) {
    brevan_umap_area *a = area_of(res);
    bool ok = res->status == 0;
    brevan_release_result(res);
    if (!ok) return finish_new_primary(a, -5);
    set_umap_checksum(a->primary_umap_lores);
    if (write_map_async(a, a->primary_offset, a->umap_sectors_lores, a->primary_umap_lores,
                        write_primary_post))
        finish_new_primary(a, -5);
}

// ORs src's bits into dst when both cover the same size at the same resolution.
void merge_into(rep_umap *dst, const rep_umap *src) {
    // A mismatch, or a dst of size 0, leaves dst as it was, and the caller is not told.
    if (!dst->hdr.num_sectors || dst->hdr.num_sectors != src->hdr.num_sectors ||
        dst->hdr.resolution != src->hdr.resolution)
        return;
    for (int i = 0; i < dst->nsg; ++i)
        for (uint32_t j = 0; j < dst->bitmap_sg[i].len; ++j)
            dst->bitmap_sg[i].ptr[j] |= src->bitmap_sg[i].ptr[j];
    // Counted afresh, because a bit set in both maps must count once.
    dst->hdr.bits_set = umap_count_bits(dst);
}

// The sectors a map marks: the last bit counts only the sectors left of the device.
uint32_t dirty_sectors(const rep_umap *m) {
    // With resolution 8 and 1000 sectors the map needs 4 bits. All set they stand for 1024
    // sectors, but the last run holds just 1000 & 255 = 232, so 256 - 232 = 24 come off and the
    // answer is 1000.
    uint32_t r = m->hdr.resolution, size = m->hdr.num_sectors;
    uint64_t n = uint64_t(m->hdr.bits_set) << r;
    uint32_t bits = umap_bits_for(size, int(r));
    if (bits && (size & ((1u << r) - 1)) && umap_test_bit(m, bits - 1))
        n -= (uint64_t(1) << r) - (size & ((1u << r) - 1));
    return uint32_t(std::min<uint64_t>(n, size));
}

// Holds a lock over the whole device while it lives.
struct device_lock {
    ict_lock ict{};
    bool held = false;
    explicit device_lock(brevan_vDevice *v) {
        ict.vdev = v;
        cvsem_init(&ict.sem);
        held = get_vdev_access_lock(&ict) == 0;
    }
    ~device_lock() {
        // A lock that was not granted must not be released, hence held.
        if (held) unlock_vdev(ict.vdev->access_lock, &ict.lock);
        cvsem_destroy(&ict.sem);
    }
};

}  // namespace

// fn runs at most 201 times with 200 sleeps of 5 ms between the calls. It sleeps on the caller's
// thread, so it must not be called from the event thread.
bool umap_poll_on_event(const std::function<bool()> &fn) {
    for (int steps = 0;; ++steps) {
        bool done = false;
        run_on_event_thread([&] { done = fn(); });
        if (done || steps == 200) return done;
        bv_sleep_ms(5);
    }
}

void sync_umap_post(int err, void *wait) {
    auto *w = static_cast<sync_wait *>(wait);
    // Stored before the signal: the waiter reads err as soon as it wakes, and its sync_wait may be
    // gone after that.
    w->err = err;
    cvsem_signal(&w->sem);
}

// A failed map counts as eligible, with err set, so that the request is completed with -5 instead
// of waiting for a flush that will not come. A result of 0 leaves q unchanged for a later try.
int umap_eligible(umap_queue *q) {
    brevan_umap_area *a = q->svdp->rep_umap;
    if (a->umap_failed) {
        q->err = -5;
        return 1;
    }
    if (a->new_primary || a->new_primary_in_progress || a->pending_umap_lores) return 0;
    // Without the dirty mark in the low-resolution header, even a request for covered sectors
    // waits. brevan_start_umap_flush sets the mark and writes it out.
    if (!a->primary_umap_lores->hdr.vdev_dirty) return 0;
    if (q->num_sectors == 0) return 1;
    return lores_covers(a->primary_umap_lores, q->start_sector, q->num_sectors) ? 1 : 0;
}

// A request takes one of three ways: completed at once with an error, started at once when the map
// on disk covers it, or queued behind a flush whose end restarts the queue.
void umap_filter_request(umap_queue *q) {
    if (!q->post) {
        tlog_msg(0, "umap_filter_request, vdev %d request without post", q->svdp ? q->svdp->vdev : -1);
        return;
    }
    brevan_vDevice *v = q->svdp;
    brevan_umap_area *a = v->rep_umap;
    if (!map_usable(a)) {
        q->err = -22;
        return q->post(q);
    }
    need_to_recover_umap(v);
    if (a->umap_failed) {
        q->err = -5;
        return q->post(q);
    }
    // A covered request still queues when others are waiting, which keeps requests in order of
    // arrival.
    if (!v->umap_head && umap_eligible(q)) return start_request(q);
    q->next = nullptr;
    if (v->umap_tail)
        v->umap_tail->next = q;
    else
        v->umap_head = q;
    v->umap_tail = q;
    // Does nothing while a flush is already under way; write_umap_post then starts the next one
    // for this request.
    brevan_start_umap_flush(v);
}

// The first failure sets the deadline and repeated ones do not extend it. This only sets the
// state: the caller must follow with umap_state_change, or queued requests and a waiting new
// primary hear nothing.
void fail_umap(brevan_umap_area *a) {
    if (a->umap_failed) return;
    tlog_msg(0, "fail_umap, failing vdev %d", a->svdp->vdev);
    a->umap_failed = 1;
    a->failed_until = get_sec_jiffy() + UMAP_FAIL_SECONDS;
}

// Writes a copy of the low-resolution map with the bits of every queued request added, so one disk
// write can release many requests. The running map keeps its bits until write_umap_post swaps the
// copy in.
void brevan_start_umap_flush(brevan_vDevice *v) {
    brevan_umap_area *a = v->rep_umap;
    if (!map_usable(a)) return;
    if (a->pending_umap_lores) {
        tlog_msg(2, "start_umap_flush, flush already in progress");
        return;
    }
    if (a->new_primary || a->new_primary_in_progress) {
        tlog_msg(2, "start_umap_flush, new primary is being created, no flush");
        return;
    }
    rep_umap *p = brevan_allocate_umap(UMAP_LORES_SIZE);
    if (!p) {
        tlog_msg(0, "start_umap_flush: error allocating map, fail the u-map");
        fail_umap(a);
        return umap_state_change(a);
    }
    // Set before the header is copied, so that the image going to disk carries the mark.
    a->primary_umap_lores->hdr.vdev_dirty = 1;
    a->primary_umap_hires->hdr.vdev_dirty = 1;
    memcpy(p->elems[0].pSegment, a->primary_umap_lores->elems[0].pSegment, 4096);
    p->hdr = a->primary_umap_lores->hdr;
    p->use_msb = a->primary_umap_lores->use_msb;
    for (umap_queue *q = v->umap_head; q; q = q->next) umap_mark_range(p, q->start_sector, q->num_sectors);
    a->pending_umap_lores = p;
    // Has to follow the marking, as the checksum covers the bitmap and the header words, bits_set
    // among them.
    set_umap_checksum(p);
    int rc = write_map_async(a, a->primary_offset, a->umap_sectors_lores, p, write_umap_post);
    if (rc) {
        tlog_msg(0, "start_umap_flush, error writing umap for vdev_id (%d), error %d", v->vdev, rc);
        fail_umap(a);
        brevan_free_umap(p);
        a->pending_umap_lores = nullptr;
        umap_state_change(a);
    }
}

// Stops at the first request that must wait, so later ones do not overtake it. On a failed map
// each request is eligible, so the whole queue is completed with -5.
void restart_umap_queue(brevan_umap_area *a) {
    brevan_vDevice *v = a->svdp;
    while (umap_queue *q = v->umap_head) {
        if (!umap_eligible(q)) break;
        // Unlinked before it is started, so that post finds the queue in order whatever it does
        // with the request.
        v->umap_head = q->next;
        if (!v->umap_head) v->umap_tail = nullptr;
        q->next = nullptr;
        start_request(q);
    }
}

// Decides what may go on after a flush, a map change or a failure has ended. With a write still
// under way it does nothing, since that write's completion calls it again.
void umap_state_change(brevan_umap_area *a) {
    if (a->umap_failed) {
        if (a->new_primary) {
            tlog_msg(0, "umap_failed while new_primary pending");
            auto fn = a->new_primary;
            a->new_primary = nullptr;
            fn(a, -5);
        }
        return restart_umap_queue(a);
    }
    if (a->pending_umap_lores || a->new_primary_in_progress) return;
    // The waiting map change goes before the queue, whose requests umap_eligible holds back until
    // the new map is in place.
    if (a->new_primary) {
        tlog_msg(1, "umap_state_change, drive is quiet, new_primary can begin now");
        return begin_new_primary_umap(a);
    }
    restart_umap_queue(a);
}

// The maps swap roles: the running primary becomes the secondary, and the old secondary's memory
// is reused as the new, empty primary. No map write may be under way. With a primary from time 100
// and a new time of 200, the secondary covers 100 to 200 and the new primary starts at 200.
void begin_new_primary_umap(brevan_umap_area *a) {
    rep_umap *sec = a->primary_umap_hires, *old = a->secondary_umap_hires;
    sec->hdr.signature = UMAP_SIG_SECONDARY;
    sec->hdr.to_tv_sec = a->new_tv_sec;
    sec->hdr.to_tv_usec = a->new_tv_usec;
    // Action 0 keeps the changes as they are, 1 adds those of the old secondary and takes over its
    // start time, 2 drops them and 3 marks everything. This must come before old is overwritten
    // below, as case 1 still reads its bits and times.
    switch (a->new_primary_action) {
        case 1:
            merge_into(sec, old);
            sec->hdr.from_tv_sec = old->hdr.from_tv_sec;
            sec->hdr.from_tv_usec = old->hdr.from_tv_usec;
            break;
        case 2:
            umap_clear_bits(sec);
            sec->hdr.bits_set = 0;
            break;
        case 3:
            umap_set_all(sec);
            sec->hdr.from_tv_sec = sec->hdr.from_tv_usec = 0;
            break;
        default:
            break;
    }
    int keep = old->use_msb;
    old->hdr = sec->hdr;
    old->use_msb = keep;
    old->hdr.signature = UMAP_SIG_PRIMARY;
    old->hdr.to_tv_sec = old->hdr.to_tv_usec = 0;
    old->hdr.from_tv_sec = a->new_tv_sec;
    old->hdr.from_tv_usec = a->new_tv_usec;
    old->hdr.bits_set = 0;
    umap_clear_bits(old);
    a->secondary_umap_hires = sec;
    a->primary_umap_hires = old;
    rep_umap *lo = a->primary_umap_lores;
    // The low-resolution map takes the new primary's header but must keep its own resolution, by
    // which its bits are addressed.
    uint32_t lres = lo->hdr.resolution;
    lo->hdr = old->hdr;
    lo->hdr.resolution = lres;
    lo->hdr.bits_set = 0;
    umap_clear_bits(lo);
    a->new_primary_in_progress = 1;
    set_umap_checksum(sec);
    if (write_map_async(a, a->secondary_offset, a->umap_sectors_hires, sec, write_secondary_post))
        finish_new_primary(a, -5);
}

int brevan_get_writecache_bit(brevan_vDevice *v) {
    brevan_umap_area *a = v ? v->rep_umap : nullptr;
    return a && a->primary_umap_hires ? int(a->primary_umap_hires->hdr.cache_enabled) : 0;
}

// Both headers are changed because the getter reads the high-resolution map while a flush writes
// the low-resolution one. Nothing is written to disk here.
void brevan_set_writecache_bit(brevan_vDevice *v, int enabled) {
    brevan_umap_area *a = v ? v->rep_umap : nullptr;
    if (!a) return;
    if (a->primary_umap_hires) a->primary_umap_hires->hdr.cache_enabled = uint32_t(enabled);
    if (a->primary_umap_lores) a->primary_umap_lores->hdr.cache_enabled = uint32_t(enabled);
}

// A state of 0, which the management entries take as no replication running, also reads "unknown".
const char *brevan_rep_progress_state(brevan_umap_area *a) {
    if (!a) return "null";
    switch (a->replication_in_progress) {
        case 2:
            return "connect";
        case 3:
            return "getstat";
        case 4:
            return "write_umap";
        case 5:
            return "snap_notify";
        case 6:
            return "new_primary";
        case 7:
            return "startrep";
        case 8:
            return "data";
        default:
            return "unknown";
    }
}

// ---- management entries -------------------------------------------------------------------------

int brevan_query_umap_info(void *rec) {
    // Worked on as a local copy that goes back on success alone, so a failed query leaves the
    // caller's record as it was.
    query_umap_info q;
    memcpy(&q, rec, sizeof q);
    brevan_vDevice *v = get_vdev(uint32_t(q.vdev_id));
    if (!v || !map_usable(v->rep_umap)) return -22;
    int rc = 0;
    run_on_event_thread([&] {
        need_to_recover_umap(v);
        brevan_umap_area *a = v->rep_umap;
        if (a->umap_failed) {
            rc = -5;
            return;
        }
        rep_umap *pri = a->primary_umap_hires, *sec = a->secondary_umap_hires;
        q.replication_state = a->replication_in_progress;
        q.prim_time = {int32_t(pri->hdr.from_tv_sec), int32_t(pri->hdr.from_tv_usec)};
        q.sec_time = {int32_t(sec->hdr.from_tv_sec), int32_t(sec->hdr.from_tv_usec)};
        q.need_rescan = v->need_rescan;
        auto same = [&](const mgt_timeval &t) {
            return t.tv_sec == q.rep_time.tv_sec && t.tv_usec == q.rep_time.tv_usec;
        };
        // A replica time of 0 matches no map, even one that itself starts at 0, and so gets the
        // size of the whole device.
        bool zero = q.rep_time.tv_sec == 0 && q.rep_time.tv_usec == 0;
        // With a primary from 200 and a secondary from 100, a replica at 200 needs the primary's
        // sectors, one at 100 needs those of both maps, and one at 150 needs the whole device.
        if (!zero && same(q.prim_time)) {
            q.dirty_sectors = int32_t(dirty_sectors(pri));
        } else if (!zero && same(q.sec_time)) {
            // The merge counts sectors changed in both periods once. It alters the secondary map
            // in memory, not just the answer.
            merge_into(sec, pri);
            q.dirty_sectors = int32_t(dirty_sectors(sec));
        } else {
            q.dirty_sectors = int32_t(v->dev.dev.nblk);
        }
    });
    if (rc == 0) memcpy(rec, &q, sizeof q);
    return rc;
}

namespace {

void wake_new_primary(brevan_umap_area *a, int err) {
    auto *w = static_cast<sync_wait *>(a->ioctl_use);
    // The sync_wait lives on the stack of the waiting ioctl_new_primary_umap, so the area drops
    // its pointer before the waiter is woken.
    a->ioctl_use = nullptr;
    if (w) sync_umap_post(err, w);
}

}  // namespace

// Checks the state and hooks wake_new_primary on the event thread, then sleeps until the map
// change has ended or failed. The device lock is held throughout.
int ioctl_new_primary_umap(void *rec) {
    new_primary_umap r;
    memcpy(&r, rec, sizeof r);
    brevan_vDevice *v = get_vdev(uint32_t(r.vdev_id));
    if (!v) return -22;
    device_lock lock(v);
    sync_wait w{};
    cvsem_init(&w.sem);
    int rc = 0;
    bool wait = false;
    // Taken before the work is posted, as cvsem_wait is entered with it held; the path that does
    // not wait must unlock it.
    cvsem_lock(&w.sem);
    run_on_event_thread([&] {
        brevan_umap_area *a = v->rep_umap;
        if (!map_usable(a)) {
            rc = -22;
            return;
        }
        need_to_recover_umap(v);
        if (a->umap_failed) {
            rc = -5;
            return;
        }
        if (a->replication_in_progress) {
            rc = -115;
            return;
        }
        // The flag travels inside the action and must be taken out before the comparisons: 0x401A
        // sets no_stillpoint and leaves action 26.
        v->replicaDev.no_stillpoint = (r.action & 0x4000) ? 1 : 0;
        r.action &= ~0x4000;
        rep_umap *pri = a->primary_umap_hires, *sec = a->secondary_umap_hires;
        int np;
        // The replica's last time selects the map change, and action is rewritten to tell the
        // caller the outcome: 1 when the maps are merged, otherwise 0.
        if (r.action == 26) {
            auto eq = [&](rep_umap *m) {
                return uint32_t(r.last_rep.tv_sec) == m->hdr.from_tv_sec &&
                       uint32_t(r.last_rep.tv_usec) == m->hdr.from_tv_usec;
            };
            if (r.last_rep.tv_sec == 0 && r.last_rep.tv_usec == 0) {
                // A new replica has nothing yet: every block goes, from a time of 0, which its own
                // time stamp of 0 then matches at the run's start.
                np = 3;
                r.action = 0;
            } else if (eq(pri)) {
                np = 0;
                r.action = 0;
            } else if (eq(sec)) {
                tlog_msg(1, "timestamps match secondary, merging umaps");
                np = 1;
                r.action = 1;
            } else {
                tlog_msg(1,
                         "timestamps do not match primary %ld %ld, secondary %ld %ld, server %ld %ld, copy "
                         "all primary data",
                         long(pri->hdr.from_tv_sec), long(pri->hdr.from_tv_usec), long(sec->hdr.from_tv_sec),
                         long(sec->hdr.from_tv_usec), long(r.last_rep.tv_sec), long(r.last_rep.tv_usec));
                np = 3;
                r.action = 0;
            }
        } else if (r.action == 38) {
            // begin_new_primary_umap copies this header to the new primary and the low-resolution
            // map, so the flag outlives the swap.
            pri->hdr.rescan_umap = 1;
            a->primary_umap_lores->hdr.rescan_umap = 1;
            v->need_rescan = 1;
            np = 0;
        } else if (r.action == 34) {
            np = 2;
        } else {
            rc = -22;
            return;
        }
        if (a->new_primary || a->new_primary_in_progress) {
            rc = -16;
            return;
        }
        a->new_primary_action = np;
        a->new_tv_sec = uint32_t(r.rep_time.tv_sec);
        a->new_tv_usec = uint32_t(r.rep_time.tv_usec);
        a->ioctl_use = &w;
        a->new_primary = wake_new_primary;
        wait = true;
        // Starts the change now, or leaves it to the completion of a running flush. The callback
        // may already have run on return; w.err then holds its result.
        umap_state_change(a);
    });
    if (wait) {
        cvsem_wait(&w.sem);
        rc = w.err;
    } else {
        cvsem_unlock(&w.sem);
    }
    cvsem_destroy(&w.sem);
    if (rc == 0) memcpy(rec, &r, sizeof r);
    return rc;
}

namespace {

// Clears bits whose whole run of sectors lies outside keep, which must be in ascending order. With
// resolution 8, 1000 sectors and keep (300, 100), bits 0, 2 and 3 are cleared, while bit 1 stays
// because its run, 256 to 511, holds the kept sectors.
void clear_gaps(rep_umap *m, uint32_t size, const std::vector<std::pair<uint32_t, uint32_t>> &keep) {
    uint32_t r = m->hdr.resolution;
    auto clear_run = [&](uint64_t s, uint64_t e) {  // sectors [s, e)
        uint64_t run = uint64_t(1) << r;
        for (uint64_t b = (s + run - 1) >> r; ((b + 1) << r) <= e; ++b)
            if (umap_test_bit(m, uint32_t(b))) {
                umap_clear_bit(m, uint32_t(b));
                m->hdr.bits_set--;
            }
    };
    uint64_t pos = 0;
    for (auto &[s, n] : keep) {
        if (s > pos) clear_run(pos, s);
        pos = std::max<uint64_t>(pos, uint64_t(s) + n);
    }
    // The device's last run may be short: it counts as lying in the gap when the gap reaches the end.
    uint64_t end = uint64_t(umap_bits_for(size, int(r))) << r;
    if (pos < size) clear_run(pos, end);
}

}  // namespace

int ioctl_set_umap_data(void *rec, int len) {
    set_umap_data h;
    memcpy(&h, rec, sizeof h);
    brevan_vDevice *v = get_vdev(uint32_t(h.vdev_id));
    if (!v) return -22;
    std::vector<std::pair<uint32_t, uint32_t>> ext;
    // Stops at the last extent that lies wholly within len: a count of 3 with 20 bytes after the
    // header yields 2 extents.
    for (int i = 0; i < h.num_extents && sizeof h + 8 * size_t(i + 1) <= size_t(len); ++i) {
        const uint8_t *p = static_cast<uint8_t *>(rec) + sizeof h + 8 * size_t(i);
        uint32_t s, n;
        memcpy(&s, p, 4);
        memcpy(&n, p + 4, 4);
        ext.emplace_back(s, n);
    }
    device_lock lock(v);
    int rc = 0;
    run_on_event_thread([&] {
        brevan_umap_area *a = v->rep_umap;
        if (!v->entry_dev || !map_usable(a)) {
            rc = -22;
            return;
        }
        need_to_recover_umap(v);
        if (a->umap_failed) {
            rc = -5;
            return;
        }
        if (a->replication_in_progress) {
            rc = -115;
            return;
        }
        // The maps are changed in place. A flush under way would later replace the low-resolution
        // map with its earlier copy and undo the change.
        if (a->new_primary_in_progress || a->pending_umap_lores) {
            tlog_msg(0, "umap is not quiet");
            rc = -115;
            return;
        }
        rep_umap *maps[3] = {a->primary_umap_hires, a->primary_umap_lores, a->secondary_umap_hires};
        bool sec_valid = a->secondary_umap_hires->hdr.signature == UMAP_SIG_SECONDARY;
        uint32_t size = v->dev.dev.nblk;
        if (h.mode == 1) {
            for (rep_umap *m : maps) {
                umap_clear_bits(m);
                m->hdr.bits_set = 0;
            }
            for (auto &[s, n] : ext) {
                // The end is computed in 64 bits so it cannot wrap. On a device of 1000 sectors,
                // (990, 10) ends at 999 and passes, while (990, 11) is refused.
                bool ok = s <= size && (n == 0 || uint64_t(s) + n - 1 <= uint64_t(size) - 1);
                if (!ok) {
                    tlog_msg(0, "safe_set_umap_data(%d), extent(%u,%u) exceeds vdev size %u, invalid extent",
                             v->vdev, s, n, size);
                    rc = -22;
                    return;
                }
                umap_mark_range(maps[0], s, n);
                umap_mark_range(maps[1], s, n);
                if (sec_valid) umap_mark_range(maps[2], s, n);
            }
        } else if (h.mode == 2) {
            // Mode 2 sets no bits: it drops changes outside the extents and keeps what is marked
            // inside them. The secondary is touched only if its signature marks it as one.
            for (int i = 0; i < 3; ++i)
                if (i < 2 || sec_valid) clear_gaps(maps[i], size, ext);
        } else {
            tlog_msg(0, "safe_set_umap_data(%d), invalid mode (%u) return -EINVAL", v->vdev,
                     uint32_t(h.mode));
            rc = -22;
            return;
        }
        brevan_start_umap_flush(v);
    });
    return rc;
}
