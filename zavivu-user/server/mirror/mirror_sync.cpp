// Resynchronisation: the three replication control regions first, then every chunk the map marks (or
// every chunk), read from the primary in pieces of at most mirror_sync_blksize bytes, mirror_sync_cmdsout
// at a time, and written to the secondary under the piece's write lock through the map. Event thread,
// but for the start (brevan_mirror_sync), which a management thread calls.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "blockdev.h"
#include "bvntrace.h"
#include "mirror_int.h"
#include "mirumap.h"

// Read once, at the start: it sets how many first reads are issued. Each successful write then
// starts one replacement, so about this many pieces stay in flight until the data runs out. 0
// counts as 1.
std::atomic<uint32_t> mirror_sync_cmdsout{2};
// Read anew for each data piece and divided by the device's block size: 65536 bytes at 512 a block
// gives 128 blocks. A value below one block still gives one.
std::atomic<uint32_t> mirror_sync_blksize{65536};

namespace {

// The value of resync_control once the three control steps 0 to 2 are handed out. Steps below it
// count in blocks of MIRROR_CONTROL_BLKSIZE and use the control calls.
constexpr int kDataStep = 3;
constexpr int64_t kThroughputSeconds = 10;

// The pointer must be the sync_bind inside a range, not the list's own head, for which the
// subtraction would give a bogus range.
mirumap_range *range_of_sync_bind(brevan_list_head *l) {
    return reinterpret_cast<mirumap_range *>(reinterpret_cast<char *>(l) -
                                             offsetof(mirumap_range, sync_bind));
}

// Newest first, while pieces finish in no fixed order, so the list is not sorted by sector and
// lowest_in_flight has to walk it to the end.
void list_add_head(brevan_mirror *m, mirror_io_params *p) {
    p->sync_prev = nullptr;
    p->sync_next = m->sync_cmdlist;
    if (m->sync_cmdlist) m->sync_cmdlist->sync_prev = p;
    m->sync_cmdlist = p;
}

void list_remove(brevan_mirror *m, mirror_io_params *p) {
    if (p->sync_prev)
        p->sync_prev->sync_next = p->sync_next;
    else if (m->sync_cmdlist == p)
        m->sync_cmdlist = p->sync_next;
    if (p->sync_next) p->sync_next->sync_prev = p->sync_prev;
    p->sync_prev = p->sync_next = nullptr;
}

// Completes every range the map is resynchronising.
void complete_ranges(brevan_mirror *m, int synchronized) {
    // The head is taken afresh each turn, so the loop relies on mirumap_range_complete unlinking
    // the range. A null next, as in a map that has been wiped to zero, counts as an empty list.
    brevan_list_head *list = &m->umap.sync_cmdsout;
    while (list->next && list->next != list)
        mirumap_range_complete(range_of_sync_bind(list->next), synchronized);
    // It may point at a range just completed, so it must not outlive the loop.
    m->current_range = nullptr;
}

// A piece leaves: its lock released (in_sync 0 keeps its chunks marked), its memory back.
void free_piece(brevan_mirror *m, mirror_io_params *p, int in_sync) {
    // Unlinked before the unlock, so that what the unlock sets off no longer finds this piece in
    // the list. The request sits inside p, so p goes back to the pool last.
    list_remove(m, p);
    if (p->mirumap_locked) mirumap_unlock(&p->umapreq, in_sync);
    p->mirumap_locked = 0;
    free(p->sync_buf);
    qln_objectlist_free(mirror_iop_pool, p);
    // The failure procedure may have waited for this piece's I/O.
    if (m->failing) check_device_quiet(m);
}

// The first failure wins: later ones change neither the side that is blamed nor the status that
// ends the resync.
void fail_with(brevan_mirror *m, int failing, int status) {
    if (!m->failing) m->failing = failing;
    if (!m->resync_status) m->resync_status = status;
}

// Lowest start sector among the data pieces still in flight, or `end` when lower (control pieces count
// as sector 0).
uint32_t lowest_in_flight(brevan_mirror *m, uint32_t end) {
    uint32_t low = end;
    for (mirror_io_params *p = m->sync_cmdlist; p; p = p->sync_next)
        low = std::min(low, p->sync_step == kDataStep ? p->startblk : 0u);
    return low;
}

// The last stage of a piece. On success it starts the next read before giving up its own count; on
// failure it starts nothing, and the pieces still in flight drain away.
void resync_write_run(brevan_command_result *res) {
    auto *p = static_cast<mirror_io_params *>(res->user_param);
    auto *m = static_cast<brevan_mirror *>(p->mirror);
    if (res->status) {
        tlog_msg(0, "resync_write_POST, secondary failed, res->status %d", int(res->status));
        fail_with(m, MIRROR_FAIL_SECONDARY, -5);
    } else {
        // Control pieces are counted here too, in their own block size, unlike in sync_copied.
        m->recent_blocks_copied += p->nblk;
        m->total_blocks_copied += p->nblk;
    }
    brevan_release_result(res);
    // Taken now because free_piece gives p back.
    bool data = p->sync_step == kDataStep;
    uint32_t end = data ? p->startblk + p->nblk : 0;
    // The test is on the whole resync, not on this write: once another piece has failed, this
    // one's chunks stay marked even if its own copy worked.
    free_piece(m, p, m->resync_status == 0);
    if (m->resync_status == 0) {
        // Progress stops at the oldest gap. With pieces at 128 and 256, each 128 blocks long,
        // finishing the second first gives min(384, 128) = 128; when the first ends, the value
        // moves on to 256.
        m->resync_sector = lowest_in_flight(m, end);
        brevan_list_head *list = &m->umap.sync_cmdsout;
        // l moves on before r is completed, since completing r takes it off this list.
        for (brevan_list_head *l = list->next; l != list;) {
            mirumap_range *r = range_of_sync_bind(l);
            l = l->next;
            // A range is done when it is no longer being handed out, has no sectors left to hand
            // out, and ends at or below the progress mark. The sum is in 64 bits so that a range
            // ending near the top of the sector space cannot wrap.
            if (r != m->current_range && r->offset >= r->length &&
                uint64_t(r->start) + r->length <= m->resync_sector)
                mirumap_range_complete(r, 1);
        }
        int64_t now = mirror_now_sec();
        if (now - m->last_update >= kThroughputSeconds) {
            m->last_update = now;
            mirror_update_status(m, MIRROR_REPORT_QUIET);
        }
        // This must come before dec_sync_cmdsout: the new piece is counted first, so the count
        // cannot touch zero and end the resync while there is still data to read.
        mirror_sync_next_read(m);
    }
    dec_sync_cmdsout(m);
}

void resync_write_post(brevan_command_result *res) {
    mirror_repost(resync_write_run, res, "resync_write_post : malloc FAILED");
}

void resync_read_run(brevan_command_result *res) {
    auto *p = static_cast<mirror_io_params *>(res->user_param);
    auto *m = static_cast<brevan_mirror *>(p->mirror);
    // Copied out because the result is released before the status is looked at.
    int status = int(res->status);
    brevan_release_result(res);
    // Another piece has failed in the meantime, so the data just read is dropped and its chunks
    // stay marked.
    if (m->resync_status) {
        tlog_msg(1, "resync_read_post, stopping sync; resync status=%d", m->resync_status);
    } else if (status) {
        tlog_msg(0, "resync_read_post, read from primary failed: res->status = %d", status);
        fail_with(m, MIRROR_FAIL_PRIMARY_NO_SWAP, -5);
    } else {
        int rc = p->sync_step == kDataStep
                     ? WRITE_BLOCKDEV(m->secondary, p->startblk, p->nblk, &p->save_buf, resync_write_post, p)
                     : WRITE_BLOCKDEV_CONTROL(m->secondary, p->startblk, p->nblk, &p->save_buf,
                                              resync_write_post, p);
        // From here the write's completion owns the piece, its lock and its place in the count.
        // The paths that fall through have to give back all three themselves.
        if (rc == 0) return;
        tlog_msg(0, "resync_read_post, write to secondary could not start (%d)", rc);
        fail_with(m, MIRROR_FAIL_SECONDARY, rc);
    }
    free_piece(m, p, 0);
    dec_sync_cmdsout(m);
}

void resync_read_post(brevan_command_result *res) {
    mirror_repost(resync_read_run, res, "resync_read_post : malloc FAILED");
}

// The piece may copy: the primary is read.
void resync_lock_granted(mirumap_request *req) {
    // Also reached with req->err set. The lock is noted as held even then, so free_piece releases
    // it on the error path as well.
    mirror_io_params *p = iop_of_umapreq(req);
    auto *m = static_cast<brevan_mirror *>(p->mirror);
    p->mirumap_locked = 1;
    // The wait for the lock may have been long: a failure elsewhere during it stops this piece
    // before it reads.
    int rc = req->err ? req->err : m->resync_status ? m->resync_status : 0;
    if (rc == 0) {
        // Counts data sectors only, and as the read is issued; the end of the resync works out the
        // skipped sectors from it.
        if (p->sync_step == kDataStep) m->sync_copied += p->nblk;
        rc = p->sync_step == kDataStep
                 ? READ_BLOCKDEV(m->primary, p->startblk, p->nblk, &p->save_buf, resync_read_post, p)
                 : READ_BLOCKDEV_CONTROL(m->primary, p->startblk, p->nblk, &p->save_buf, resync_read_post, p);
        if (rc == 0) return;
        tlog_msg(0, "resync_read_post, read from primary failed: res->status = %d", rc);
        fail_with(m, MIRROR_FAIL_PRIMARY_NO_SWAP, rc);
    } else if (!m->resync_status) {
        m->resync_status = rc;
    }
    free_piece(m, p, 0);
    dec_sync_cmdsout(m);
}

}  // namespace

void mirror_sync_next_read(brevan_mirror *m) {
    // Nothing has been counted yet, so this return needs no matching decrement. The later ones do.
    if (m->no_more_resync_data || m->resync_status) return;
    // Counted before the checks, so each refusal below leaves through dec_sync_cmdsout, which ends
    // the resync if this was the last one out.
    m->sync_cmdsout++;
    if (m->paused) {
        tlog_msg(1, "mirror_sync_next_read, stop sync due to pause, sync_cmdsout=%d", m->sync_cmdsout);
        return dec_sync_cmdsout(m);
    }
    if (m->failing) {
        m->resync_status = -5;
        tlog_msg(0, "mirror_sync_next_read, stop sync due to failing, sync_cmdsout=%d", m->sync_cmdsout);
        return dec_sync_cmdsout(m);
    }
    int step = m->resync_control;
    uint32_t start = 0, n = 0, blksize = MIRROR_CONTROL_BLKSIZE;
    mirumap_range *range = nullptr;
    switch (step) {
        case 0:
            // The step moves on when a region is handed out, not when it is written, so with two
            // pieces at a time the first two regions are copied side by side.
            start = MIRROR_REPSTATUS_OFFSET / blksize;
            n = MIRROR_REPSTATUS_BYTES / blksize;
            m->resync_control = 1;
            break;
        case 1:
            start = MIRROR_PRIMARY_MAP_OFFSET / blksize;
            n = MIRROR_REP_MAP_BYTES / blksize;
            m->resync_control = 2;
            break;
        case 2:
            start = MIRROR_SECONDARY_MAP_OFFSET / blksize;
            n = MIRROR_REP_MAP_BYTES / blksize;
            m->resync_control = kDataStep;
            break;
        case kDataStep: {
            if (!m->current_range) {
                int rc = mirumap_next_range(&m->umap, &m->current_range);
                // -61 means that no range is left. It is no error: the flag turns later calls away
                // while the pieces in flight finish, and the last of them ends the resync.
                if (rc == -61) {
                    m->no_more_resync_data = 1;
                    return dec_sync_cmdsout(m);
                }
                if (rc) {
                    m->current_range = nullptr;
                    m->resync_status = rc;
                    return dec_sync_cmdsout(m);
                }
            }
            range = m->current_range;
            if (range && range->offset < range->length) {
                blksize = m->dev.blksize ? m->dev.blksize : 512;
                uint32_t most = std::max<uint32_t>(1, mirror_sync_blksize / blksize);
                start = range->start + range->offset;
                // A range of 300 blocks with most at 128 goes out as 128, 128 and 44.
                n = std::min(range->length - range->offset, most);
                range->offset += n;
                // All handed out but not yet written. The range stays on the map's list until
                // resync_write_run or the end of the resync completes it.
                if (range->offset >= range->length) m->current_range = nullptr;
                break;
            }
            [[fallthrough]];
        }
        // Also reached from the data step when the current range has nothing left to hand out.
        default:
            tlog_msg(0, "mirror_sync_next_read(%d), stop sync due to invalid resync_control(%d)", m->id,
                     step);
            m->current_range = nullptr;
            m->resync_status = -22;
            return dec_sync_cmdsout(m);
    }
    // A pool that does not exist is treated like one that is empty: the resync ends with -12.
    auto *p =
        mirror_iop_pool ? static_cast<mirror_io_params *>(qln_objectlist_alloc(mirror_iop_pool)) : nullptr;
    if (!p) {
        tlog_msg(0, "mirror_sync_next_read, malloc failed, return -ENOMEM");
        m->resync_status = -12;
        return dec_sync_cmdsout(m);
    }
    uint32_t bytes = n * blksize;
    p->sync_buf = malloc(bytes);
    if (!p->sync_buf) {
        tlog_msg(0, "mirror_sync_next_read, malloc failed for buflen %d, return -ENOMEM", int(bytes));
        qln_objectlist_free(mirror_iop_pool, p);
        m->resync_status = -12;
        return dec_sync_cmdsout(m);
    }
    p->mirror = m;
    p->sync_step = step;
    p->range = range;
    p->startblk = start;
    p->nblk = n;
    p->save_buf.buftype = BV_BUF_FLAT;
    p->save_buf.is_user_buf = 1;
    p->save_buf.bufptr = p->sync_buf;
    p->save_buf.buflen = bytes;
    p->save_buf.bufsrc = 6;
    // Listed before the lock is asked for, because the grant may end the piece and free it. For
    // the same reason p is not touched after mirumap_lock.
    list_add_head(m, p);
    mirumap_lock(&m->umap, &p->umapreq, start, n, 1, step < kDataStep, resync_lock_granted);
}

void dec_sync_cmdsout(brevan_mirror *m) {
    // Only the count that reaches zero goes on, and only while a resync runs, so the ending below
    // happens once.
    if (--m->sync_cmdsout > 0 || !m->resync_in_progress) return;
    // A pause is looked at before an error. The state is left as it is, and the ranges go back as
    // not synchronised.
    if (m->paused) {
        tlog_msg(1, "dec_sync_cmdsout(%d), resync stopped by a pause", m->id);
        complete_ranges(m, 0);
        m->resync_in_progress = 0;
    } else if (m->resync_status) {
        tlog_msg(0, "dec_sync_cmdsout, ending resync, status: %d, failing %d", m->resync_status,
                 m->failing.load());
        complete_ranges(m, 0);
        m->resync_in_progress = 0;
        // With a failure pending, the state is not changed here; check_device_quiet takes over
        // from this point.
        if (!m->failing) {
            m->state = MIRROR_STATE_OUT_OF_SYNC;
            // -4 is what bust_sync_deadlock sets, and it is reported to both sides. Other errors
            // are reported to the primary only.
            mirror_update_status(m, m->resync_status == -4 ? MIRROR_REPORT_PRIMARY | MIRROR_REPORT_SECONDARY
                                                           : MIRROR_REPORT_PRIMARY);
        }
        check_device_quiet(m);
    } else {
        // Every piece has been copied: the ranges still listed are done too.
        complete_ranges(m, 1);
        // Of 1000000 blocks with 250000 copied, 750000 were skipped. The test keeps the unsigned
        // difference from wrapping.
        m->sync_skipped = m->dev.nblk > m->sync_copied ? m->dev.nblk - m->sync_copied : 0;
        tlog_msg(1, "sync_finished_successfully, resync is complete %u copied, %u skipped", m->sync_copied,
                 m->sync_skipped);
        m->resync_in_progress = 0;
        m->resync_sector = m->dev.nblk;
        m->state = MIRROR_STATE_IN_SYNC;
        mirror_update_status(m, MIRROR_REPORT_PRIMARY | MIRROR_REPORT_SECONDARY);
        mirror_record_event('I', 1042, "Mirror synchronization for virtual device %1 finished", m->id);
    }
    mirror_wake(m);
    mirror_kick_requests(m);
}

void bust_sync_deadlock(brevan_mirror *m) {
    for (mirror_io_params *p = m->sync_cmdlist; p;) {
        mirror_io_params *next = p->sync_next;
        // Only pieces still waiting for their lock are taken out, and only when the cancel
        // succeeds; otherwise the grant callback still owns the piece.
        if (!p->mirumap_locked && mirumap_cancel_lock(&p->umapreq)) {
            tlog_msg(0, "bust_sync_deadlock(%d), sync_iop(%u %u) removed", m->id, p->startblk, p->nblk);
            // Set before the count drops, so that no new read starts and the end of the resync
            // sees a status other than success.
            if (!m->resync_status) m->resync_status = -4;
            free_piece(m, p, 0);
            dec_sync_cmdsout(m);
        }
        p = next;
    }
}

int brevan_mirror_sync(brevan_mirror *m, int full_resync) {
    if (!m) return -22;
    // The wait between the two visits below would block the very thread whose work it waits for.
    if (is_event_thread()) {
        tlog_msg(0, "brevan_mirror_sync(%d), called on the event thread, return -EINVAL", m->id);
        return -22;
    }
    int rc = 0;
    run_on_event_thread([&] {
        int state = m->state;
        if (state < MIRROR_STATE_RESYNCING || state > MIRROR_STATE_OUT_OF_SYNC) {
            tlog_msg(0, "brevan_mirror_sync(%d), invalid state(%d), return -EINVAL", m->id, state);
            rc = -22;
            return;
        }
        if (m->resync_in_progress) {
            tlog_msg(0, "brevan_mirror_sync, vdev=%d, resync_in_progress, return -EINVAL", m->id);
            rc = -22;
            return;
        }
        mirror_record_event('I', 1041, "Mirror synchronization for virtual device %1 started", m->id);
        m->resync_sector = 0;
        m->current_range = nullptr;
        m->no_more_resync_data = 0;
        m->resync_control = 0;
        m->resync_status = 0;
        m->sync_cmdsout = 0;
        m->recent_blocks_copied = m->total_blocks_copied = 0;
        m->recent_throughput = m->total_throughput = 0;
        m->start_time = m->recent_update = m->last_update = mirror_now_sec();
        m->state = MIRROR_STATE_RESYNCING;
        // Set in the first visit, so a second start is refused even while this one is still
        // waiting to issue its reads.
        m->resync_in_progress = 1;
        mirror_update_status(m, MIRROR_REPORT_PRIMARY | MIRROR_REPORT_SECONDARY);
    });
    if (rc) return rc;
    // The status update begun above must settle before copying starts, since the control regions
    // are the first thing read.
    mirror_wait_until(m, 100, [&] { return m->status_activity == 0; });
    run_on_event_thread([&] {
        mirumap_begin_sync(&m->umap, full_resync);
        m->sync_copied = m->sync_skipped = 0;
        m->sync_cmdsout++;  // the start's guard: the first pieces may end before the last starts
        uint32_t n = std::max<uint32_t>(1, mirror_sync_cmdsout);
        for (uint32_t i = 0; i < n; ++i) mirror_sync_next_read(m);
        // Drops the guard. If no piece could be started, or all have already ended, the resync
        // finishes here.
        dec_sync_cmdsout(m);
    });
    // 0 means started, not finished; the outcome shows later in the state and in resync_status.
    return 0;
}
