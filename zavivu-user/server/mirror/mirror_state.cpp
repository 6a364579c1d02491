// The mirror's header and state: the header codec, the start-up decision from both headers, the status
// reports with their header writes, and the stop, swap, pause and resume of a mirror.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "blockdev.h"
#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "mirror_int.h"
#include "mirumap.h"
#include "qlnlog.h"
#include "vdev_teardown.h"
#include "zavivuipc.h"
#include "zv_util.h"

namespace {

// Keeps the mirror's state and the header on each leg in step. Start-up reads both headers,
// decides which leg leads and how much must be copied, and then writes fresh headers. Later
// changes go through mirror_update_status, which reports them and starts header writes;
// header_update_done then settles whatever waited for the disk, such as a shutdown or a swap.
// Stop, swap, pause and shutdown run on other threads: they change state through on_event and
// sleep in mirror_wait_until, so they refuse to run on the event thread.
constexpr unsigned kNap10ms = 100, kNap5ms = 50;  // brevan_sleep units
constexpr char kEventSource[] = "DIVOZA_ZAZE";

// Runs f on the event thread and hands its result back. A void f has nothing to store and takes
// its own branch; any other result type must be default-constructible.
template <class F>
auto on_event(F f) -> decltype(f()) {
    if constexpr (std::is_void_v<decltype(f())>) {
        run_on_event_thread([&] { f(); });
    } else {
        decltype(f()) out{};
        run_on_event_thread([&] { out = f(); });
        return out;
    }
}

}  // namespace

// ---- the header ---------------------------------------------------------------------------------

void mirror_header_encode(uint8_t *block, const _ioctl_mirror_header &h) {
    // Clears the whole block first, so that the bytes after the seven fields, from offset 28 on,
    // are written as zero.
    memset(block, 0, MIRROR_HEADER_BYTES);
    // The signature is little-endian and the other fields are big-endian; mirror_header_decode
    // must follow any change made here.
    store_le32(block, h.signature);
    store_be32(block + 4, h.tv_sec);
    store_be32(block + 8, h.tv_usec);
    store_be32(block + 12, h.primary);
    store_be32(block + 16, h.legal_shutdown);
    store_be32(block + 20, h.in_sync);
    store_be32(block + 24, h.resync);
}

_ioctl_mirror_header mirror_header_decode(const uint8_t *block) {
    // Decodes whatever is in the block without judging it; read_header checks the signature.
    _ioctl_mirror_header h;
    h.signature = load_le32(block);
    h.tv_sec = load_be32(block + 4);
    h.tv_usec = load_be32(block + 8);
    h.primary = load_be32(block + 12);
    h.legal_shutdown = load_be32(block + 16);
    h.in_sync = load_be32(block + 20);
    h.resync = load_be32(block + 24);
    return h;
}

// States other than in sync and resyncing are recorded as out of sync, the value that does not
// vouch for the secondary.
uint32_t mirror_header_in_sync(int state) {
    switch (state) {
        case MIRROR_STATE_IN_SYNC:
            return MIRROR_HDR_IN_SYNC;
        case MIRROR_STATE_RESYNCING:
            return MIRROR_HDR_RESYNC;
        default:
            return MIRROR_HDR_OUT_OF_SYNC;
    }
}

// ---- shared helpers -----------------------------------------------------------------------------

int64_t mirror_now_sec() {
    return bv_wall_sec();
}

// Splits one reading of the clock, so both parts belong together: 1500000 microseconds become 1
// and 500000.
void mirror_now_tv(uint32_t *sec, uint32_t *usec) {
    int64_t us = bv_wall_us();
    *sec = uint32_t(us / 1000000);
    *usec = uint32_t(us % 1000000);
}

void mirror_wake(brevan_abstract_mirror *m) {
    std::lock_guard<std::mutex> g(m->mirror_wait.mu);
    // Changed under the lock, so that a waiter about to sleep sees either the old number and then
    // the notify, or the new number.
    m->mirror_wait.generation++;
    m->mirror_wait.cv.notify_all();
}

// Must not be called on the event thread, which has to stay free to run pred and the work being
// waited for.
void mirror_wait_until(brevan_abstract_mirror *m, unsigned nap_ticks, const std::function<bool()> &pred) {
    mirror_wait_point &w = m->mirror_wait;
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> g(w.mu);
            // Read before pred is tried. If it is 7 here and a wake makes it 8 while pred is
            // returning false, the wait below ends at once and the wake is not missed.
            seen = w.generation;
        }
        bool done = false;
        run_on_event_thread([&] { done = pred(); });
        if (done) return;
        std::unique_lock<std::mutex> lk(w.mu);
        // A tick is 100 microseconds, so a nap of 100 is 10 ms. After that pred is tried again
        // even without a wake.
        bv_cond_wait_until(w.cv, lk, bv_mono_us() + uint64_t(nap_ticks) * 100,
                           [&] { return w.generation != seen; });
    }
}

void mirror_record_event(char type, unsigned long id, const char *text, int mirror_id) {
    char param[16];
    // The id goes in as text and takes the place of %1 in the message.
    snprintf(param, sizeof param, "%d", mirror_id);
    QLNLogLock();
    QLNRecordEventText(kEventSource, type, 0, id, text, 1, param);
    QLNLogUnlock();
}

// ---- status reports and header writes -----------------------------------------------------------

namespace {

// These two call each other: a finished update starts the one that was waiting.
void header_update_done(brevan_mirror *m);
void update_headers(brevan_mirror *m, int flags);

// The failure swap's header is on disk (or could not be written): the legs change places.
void failure_swap(brevan_mirror *m, int result) {
    tlog_msg(0, "write_mirror_header_POST, updating swap status, result %d", result);
    // The legs change places and the state is set before failing is cleared, so that the requests
    // let go by the kick start on the new primary only.
    brevan_mirror_device_swap(m);
    m->state = MIRROR_STATE_OUT_OF_SYNC;
    m->failing = MIRROR_FAIL_NONE;
    mirror_wake(m);
    mirror_kick_requests(m);
}

void write_header_done(mirror_header_write *w, int err) {
    auto *m = static_cast<brevan_mirror *>(w->mirror);
    if (err) {
        tlog_msg(0, "write_mirror_header_POST vdev %d %s, error %d", m->id,
                 w->leg == 1 ? "primary" : "secondary", err);
        // The first error of an update is kept; a later one is only logged.
        if (!m->header_error) m->header_error = err;
    }
    // The update ends with its last write, whether that write was posted or refused.
    if (--m->mirhdr_cmdsout == 0) header_update_done(m);
}

void write_mirror_header_post_run(brevan_command_result *res) {
    auto *w = static_cast<mirror_header_write *>(res->user_param);
    // Taken before the result is released. w itself lies in the mirror and outlives the result.
    int err = int(res->status);
    brevan_release_result(res);
    write_header_done(w, err);
}

void write_mirror_header_post(brevan_command_result *res) {
    mirror_repost(write_mirror_header_post_run, res, "write_mirror_header_POST : malloc FAILED");
}

void update_headers(brevan_mirror *m, int flags) {
    int legs = flags & (MIRROR_REPORT_PRIMARY | MIRROR_REPORT_SECONDARY);
    // One update at a time, because the header buffers and write records are shared. If the
    // primary's header is already pending and the secondary's is asked for, both are written; a
    // plain request changes nothing in a pending exchange.
    if (m->status_activity > 0) {
        tlog_msg(1, "mirror_update_headers, header update already in progress for vdev %d", m->id);
        // Written once the update in flight has ended: a leg exchange asked for supersedes, otherwise
        // the legs add up (their images are built from the state then).
        int &p = m->header_flags_pending;
        if ((flags & MIRROR_REPORT_EXCHANGE) || !p)
            p = flags;
        else if (!(p & MIRROR_REPORT_EXCHANGE))
            p |= legs;
        return;
    }
    m->status_activity++;
    m->header_error = 0;
    // Counted before the first write starts. Otherwise a refused first write would bring the count
    // to 0 and end the update with the second still to come.
    m->mirhdr_cmdsout = (legs & MIRROR_REPORT_PRIMARY ? 1 : 0) + (legs & MIRROR_REPORT_SECONDARY ? 1 : 0);
    _ioctl_mirror_header pri{};
    pri.signature = MIRROR_HEADER_SIGNATURE;
    // Both images carry the same stamp, and decide relies on it: equal stamps show that the
    // headers come from one update. When only one leg is written the stamps drift apart, and the
    // next start-up finds the mirror out of sync.
    mirror_now_tv(&pri.tv_sec, &pri.tv_usec);
    pri.primary = 1;
    // shutdown is still 1 when the header of an orderly stop is built, which sets this mark.
    pri.legal_shutdown = m->shutdown ? 1 : 0;
    // The failure swap's header goes to the surviving leg, which leads an out-of-sync mirror once written.
    pri.in_sync = m->failing == MIRROR_FAIL_SWAP_WRITING ? MIRROR_HDR_OUT_OF_SYNC : mirror_header_in_sync(m->state);
    pri.resync = 0;
    _ioctl_mirror_header sec = pri;
    sec.primary = 0;
    // The leg now second gets the image that claims to be primary, so a start-up after this write
    // picks it even if the exchange in memory never happened.
    if (flags & MIRROR_REPORT_EXCHANGE) std::swap(pri, sec);
    mirror_header_encode(static_cast<uint8_t *>(m->header_buf_pri), pri);
    mirror_header_encode(static_cast<uint8_t *>(m->header_buf_sec), sec);
    struct {
        int bit;
        brevan_blockdev *leg;
        void *buf;
    } order[2] = {{MIRROR_REPORT_PRIMARY, m->primary, m->header_buf_pri},
                  {MIRROR_REPORT_SECONDARY, m->secondary, m->header_buf_sec}};
    for (int i = 0; i < 2; ++i) {
        if (!(legs & order[i].bit)) continue;
        // Each leg has its own record, since both writes can be under way together and each needs
        // its descriptor until it ends.
        mirror_header_write &w = m->hdr_write[i];
        w.mirror = m;
        w.leg = i + 1;
        w.desc = brevan_bufferdesc{};
        w.desc.buftype = BV_BUF_FLAT;
        w.desc.is_user_buf = 1;
        w.desc.bufptr = order[i].buf;
        w.desc.buflen = MIRROR_HEADER_BYTES;
        w.desc.bufsrc = 6;
        // A nonzero return is counted as finished right below, as if the write had posted an
        // error.
        int rc = WRITE_BLOCKDEV_CONTROL(order[i].leg, 0, 1, &w.desc, write_mirror_header_post, &w);
        if (rc) {
            tlog_msg(0,
                     i == 0 ? "mirror_update_headers, vdev %d error %d writing primary header, return -EIO"
                            : "mirror_update_headers, vdev %d error %d writing secondary header, return -EIO",
                     m->id, rc);
            write_header_done(&w, rc);
        }
    }
}

void header_update_done(brevan_mirror *m) {
    // Lowered first, because update_headers would otherwise find itself busy and put the pending
    // flags back.
    m->status_activity--;
    if (int flags = m->header_flags_pending) {
        // What waits for the headers waits for these too.
        m->header_flags_pending = 0;
        update_headers(m, flags);
        return;
    }
    // brevan_mirror_shutdown waits for this step from 1. It marks the end of the writes, not their
    // success; header_error tells that.
    if (m->shutdown == 1) m->shutdown = 2;
    // Legs are exchanged only behind headers that say so.
    if (m->swap == 1) m->swap = m->header_error ? -1 : 0;
    // Runs whether or not the header was written, because requests are held until the swap is
    // over.
    if (m->failing == MIRROR_FAIL_SWAP_WRITING) failure_swap(m, m->header_error);
    mirror_wake(m);
}

}  // namespace

// Returns 1 when the report was sent and 0 when it was held back. Shutdown and swap need the
// difference: after a 0 no header write follows, and they must not wait for one.
int mirror_update_status(brevan_mirror *m, int flags) {
    int64_t now = mirror_now_sec();
    // 20480 blocks over 10 seconds give 1024. Below two seconds the old figure stays, which also
    // rules out a division by zero.
    if (now - m->start_time >= 2)
        m->total_throughput = uint32_t(m->total_blocks_copied / 2 / uint64_t(now - m->start_time));
    // The recent figure covers the time since it was last worked out, so its block count starts
    // again from 0.
    if (now - m->recent_update >= 2) {
        m->recent_throughput = uint32_t(m->recent_blocks_copied / 2 / uint64_t(now - m->recent_update));
        m->recent_blocks_copied = 0;
        m->recent_update = now;
    }
    // A quiet call refreshes the figures only; no report or header goes out, whatever other flags
    // are set.
    if (flags & MIRROR_REPORT_QUIET) return 0;
    if (m->aborting) {
        tlog_msg(1, "mirror_update_status(%d), mirror is aborting, not sending upcall", m->id);
        return 0;
    }
    long flag = 1, count = 0;
    if (m->failing == MIRROR_FAIL_SWAP_REPORT) {
        // Moves on before update_headers is called, which picks the out-of-sync header by this
        // value while state may still say in sync.
        m->failing = MIRROR_FAIL_SWAP_WRITING;
    } else if (m->state == MIRROR_STATE_IN_SYNC) {
        flag = 0;
        count = long(m->dev.nblk);
        m->total_blocks_copied = 0;
    } else if (m->state == MIRROR_STATE_RESYNCING) {
        count = long(m->resync_sector);
    }
    char line[64];
    // Mirror 3 in sync with 1000 blocks gives "mirstat 3 0 1000"; resynchronising at sector 640 it
    // gives "mirstat 3 1 640". The n + 1 passed below includes the ending null.
    int n = snprintf(line, sizeof line, "mirstat %d %ld %ld", m->id, flag, count);
    zavivuipc__invoke_ex_user(3, 0, line, n + 1, nullptr, nullptr, 0, 30);
    if (flags & (MIRROR_REPORT_PRIMARY | MIRROR_REPORT_SECONDARY)) update_headers(m, flags);
    return 1;
}

// ---- start-up -----------------------------------------------------------------------------------

namespace {

enum Decision { FULL_RESYNC, IN_SYNC, OUT_OF_SYNC, RESYNC_FROM_MAP };

const char *decision_name(int d) {
    // In the order of Decision, whose values index it; a new decision needs its name at the same
    // place.
    static const char *const names[] = {"FULL_RESYNC", "IN_SYNC", "OUT_OF_SYNC", "RESYNC_FROM_MAP"};
    return names[d];
}

struct leg_header {
    int err;
    bool valid;
    _ioctl_mirror_header h;
};

// Keeps two kinds of bad header apart: err means the leg could not be read, while a leg that reads
// well but lacks the signature is merely not valid. decide treats them differently.
leg_header read_header(brevan_mirror *m, brevan_blockdev *leg, void *buf) {
    leg_header out{};
    out.err = brevan_read_control(leg, 0, 1, buf, nullptr);
    out.h = mirror_header_decode(static_cast<uint8_t *>(buf));
    out.valid = out.err == 0 && out.h.signature == MIRROR_HEADER_SIGNATURE;
    if (out.valid)
        tlog_msg(1, "brevan_mirror_startup %d valid, resync %u, sync %d, pri %d, legal %d, ts %u.%u", m->id,
                 out.h.resync, int(out.h.in_sync), int(out.h.primary), int(out.h.legal_shutdown),
                 out.h.tv_sec, out.h.tv_usec);
    else
        tlog_msg(1, "brevan_mirror_startup %d err %d sig %08X", m->id, out.err, out.h.signature);
    return out;
}

bool older(const _ioctl_mirror_header &a, const _ioctl_mirror_header &b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_usec < b.tv_usec;
}

// The table of the two headers. -5 when neither can be read.
int decide(brevan_mirror *m, int *decision, bool *need_swap, bool *both_readable) {
    // If both legs can be read but at least one lacks a valid header, there is nothing to compare
    // and the result is a full resynchronisation without a swap.
    leg_header p = read_header(m, m->primary, m->header_buf_pri);
    leg_header s = read_header(m, m->secondary, m->header_buf_sec);
    *decision = OUT_OF_SYNC;
    *need_swap = false;
    *both_readable = p.err == 0 && s.err == 0;
    if (p.valid && s.valid) {
        // If just one header claims to be primary, it is believed. Both claim it after a failure
        // swap, which writes only the surviving leg; the newer stamp then wins, so 160 on the
        // secondary against 100 on the primary asks for a swap.
        if (p.h.primary != s.h.primary) {
            if (s.h.primary == 1) {
                tlog_msg(1, "brevan_mirror_startup %d need_swap based on flags", m->id);
                *need_swap = true;
            }
        } else if (older(p.h, s.h)) {
            tlog_msg(1, "brevan_mirror_startup %d need_swap based on timemstamps", m->id);
            *need_swap = true;
        }
        // Different stamps leave the decision at out of sync, since one leg missed the last
        // update.
        if (p.h.tv_sec == s.h.tv_sec && p.h.tv_usec == s.h.tv_usec) {
            // Both must say 1 to be in sync, and a value above 1 on either leg means out of sync.
            // What remains is a resynchronisation that had not ended, which goes on from the map.
            if (p.h.in_sync == 1 && s.h.in_sync == 1)
                *decision = IN_SYNC;
            else if (p.h.in_sync > 1 || s.h.in_sync > 1)
                *decision = OUT_OF_SYNC;
            else
                *decision = RESYNC_FROM_MAP;
        }
    } else if (p.err && !s.err) {
        // The decision stays out of sync, and the swap puts the unreadable leg in second place.
        tlog_msg(1, "brevan_mirror_startup %d need_swap based on primary error", m->id);
        *need_swap = true;
    } else if (!p.err && s.err) {
        tlog_msg(1, "brevan_mirror_startup %d OUT_OF_SYNC based on secondary error", m->id);
    } else if (p.err && s.err) {
        tlog_msg(0, "brevan_mirror_startup, couldn't read primary or secondary headers, return -EIO");
        return -5;
    } else {
        *decision = FULL_RESYNC;
    }
    return 0;
}

// The mirror as a block device over its primary leg, its queues empty.
void prepare(brevan_mirror *m) {
    m->dev.user_io_func = mirror_io;
    // The mirror takes its size from the primary as first given, before any swap that decide may
    // ask for.
    m->dev.nblk = m->primary->nblk;
    m->dev.blksize = m->primary->blksize;
    brevan_list_init(&m->active_queue);
    brevan_list_init(&m->wait_queue);
    m->sync_cmdlist = nullptr;
    m->failing = MIRROR_FAIL_NONE;
    m->paused = 0;
    m->shutdown = 0;
    m->swap = 0;
    m->header_flags_pending = 0;
    m->recent_update = m->last_update = mirror_now_sec();
}

}  // namespace

int brevan_mirror_startup(brevan_mirror *m, int new_mirror) {
    if (!m) return -22;
    // Start-up waits for control reads and writes and for work handed to the event thread, so it
    // cannot run there itself.
    if (is_event_thread()) {
        tlog_msg(0, "brevan_mirror_startup(%d), called on the event thread, return -EINVAL", m->id);
        return -22;
    }
    brevan_vDevice *v = m->vdev;
    if (!v || !m->primary || !m->secondary || !v->control_dev || !m->control_dev || !m->header_buf_pri ||
        !m->header_buf_sec || m->state != 0) {
        tlog_msg(0, "brevan_mirror_startup(%d), mirror is incomplete or running, return -EINVAL", m->id);
        return -22;
    }
    on_event([&] {
        m->mdev.control_dev = m->control_dev;
        prepare(m);
    });
    // A new mirror keeps this value, as there are no headers worth reading. Both legs are then
    // taken as readable.
    int decision = FULL_RESYNC;
    bool need_swap = false, both_readable = true;
    if (!new_mirror)
        if (int rc = decide(m, &decision, &need_swap, &both_readable)) return rc;
    tlog_msg(1, "brevan_mirror_startup(%d), %s%s", m->id, decision_name(decision), need_swap ? ", swap" : "");
    if (need_swap)
        if (int rc = brevan_mirror_device_swap(m)) return rc;

    // Comes after the swap, because the map is loaded from the leading leg.
    if (int rc = mirumap_startup(&m->umap, m->primary, m->id)) {
        tlog_msg(0, "brevan_mirror_startup(%d), error %d starting mirror umap", m->id, rc);
        return rc;
    }
    uint32_t bits = on_event([&] { return m->umap.hdr.bits_set; });
    // The headers may agree while the map still has, say, 3 chunks marked. Those may differ
    // between the legs, so they are copied before the mirror counts as in sync.
    if (decision == IN_SYNC && bits) decision = RESYNC_FROM_MAP;
    if (decision == FULL_RESYNC) {
        tlog_msg(1, "brevan_mirror_startup(%d), entire mirror will be resynchronized", m->id);
        on_event([&] { mirumap_set_all_bits(&m->umap); });
        // On disk before any header says the legs are being resynchronised from the map.
        if (int rc = mirumap_flush(&m->umap)) {
            tlog_msg(0, "brevan_mirror_startup(%d), error %d writing mirror umap", m->id, rc);
            mirumap_shutdown(&m->umap);
            return -5;
        }
    } else if (decision == IN_SYNC) {
        on_event([&] { mirumap_clear_all_bits(&m->umap); });
    }
    tlog_msg(1, "brevan_mirror_startup(%d), %u bits set in u-map", m->id,
             on_event([&] { return m->umap.hdr.bits_set; }));

    // Both legs get one stamp here as well. A full resynchronisation and one from the map are
    // recorded alike, since in either case the map says what is left to copy.
    _ioctl_mirror_header pri{};
    pri.signature = MIRROR_HEADER_SIGNATURE;
    mirror_now_tv(&pri.tv_sec, &pri.tv_usec);
    pri.primary = 1;
    pri.in_sync = decision == IN_SYNC       ? MIRROR_HDR_IN_SYNC
                  : decision == OUT_OF_SYNC ? MIRROR_HDR_OUT_OF_SYNC
                                            : MIRROR_HDR_RESYNC;
    _ioctl_mirror_header sec = pri;
    sec.primary = 0;
    mirror_header_encode(static_cast<uint8_t *>(m->header_buf_pri), pri);
    mirror_header_encode(static_cast<uint8_t *>(m->header_buf_sec), sec);
    // Without a header on the leading leg the start-up fails and the map is shut down again. An
    // error on the secondary is only logged.
    if (int rc = brevan_write_control(m->primary, 0, 1, m->header_buf_pri, nullptr)) {
        tlog_msg(0, "brevan_mirror_startup, vdev %d error %d writing primary control area, return -EIO",
                 m->id, rc);
        mirumap_shutdown(&m->umap);
        return -5;
    }
    // If one leg could not be read it is now the secondary, either from the start or through the
    // swap, and no header is written to it.
    if (both_readable)
        if (int rc = brevan_write_control(m->secondary, 0, 1, m->header_buf_sec, nullptr))
            tlog_msg(0, "brevan_mirror_startup, vdev %d error %d writing secondary control area", m->id, rc);

    // A mirror about to be resynchronised also starts as out of sync, so writes go to the primary
    // alone until the resynchronisation takes over.
    m->state = decision == IN_SYNC ? MIRROR_STATE_IN_SYNC : MIRROR_STATE_OUT_OF_SYNC;
    // From here the map's writes reach both legs.
    mirumap_set_device(&m->umap, &m->dev);
    if (decision == IN_SYNC || decision == OUT_OF_SYNC) {
        // Without leg flags this only sends the report; the headers were written above.
        on_event([&] { mirror_update_status(m, 0); });
    } else {
        tlog_msg(1, "brevan_mirror_startup, vdev %d restarting mirror sync: OUT_OF_SYNC_STATE", m->id);
        brevan_mirror_sync(m, 0);
    }
    return 0;
}

// ---- stop, swap, pause and resume ---------------------------------------------------------------

int brevan_mirror_pause(brevan_mirror *m) {
    if (is_event_thread()) {
        tlog_msg(0, "brevan_mirror_pause(%d), called on the event thread, return -EINVAL", m->id);
        return -22;
    }
    int rc = on_event([&] {
        // Checked on the event thread together with setting paused, so a resynchronisation cannot
        // slip in between.
        if (m->resync_in_progress) {
            tlog_msg(0, "brevan_mirror_pause: can't pause while resync in progress, return -EINVAL");
            return -22;
        }
        m->paused = 1;
        return 0;
    });
    if (rc) return rc;
    // Requests already on the legs are allowed to finish. The wait also ends if somebody resumes
    // the mirror meanwhile, and then the result is -5.
    mirror_wait_until(m, kNap10ms, [&] { return !m->paused || m->num_active == 0; });
    return m->paused ? 0 : -5;
}

void brevan_mirror_resume(brevan_mirror *m) {
    auto resume = [m] {
        if (!m->paused) {
            tlog_msg(0, "brevan_mirror_resume, vdev %d is not paused!", m->id);
            return;
        }
        // Cleared before the kick, which would otherwise start nothing.
        m->paused = 0;
        mirror_kick_requests(m);
        mirror_wake(m);
    };
    // Already on the event thread, it runs directly; brevan_mirror_swap comes from another thread
    // and takes the other way.
    if (is_event_thread())
        resume();
    else
        run_on_event_thread(resume);
}

int brevan_mirror_shutdown(brevan_mirror *m) {
    if (!m) return -1;
    if (is_event_thread()) {
        tlog_msg(0, "brevan_mirror_shutdown(%d), called on the event thread, refused", m->id);
        return -1;
    }
    if (m->state == 0) {
        tlog_msg(1, "brevan_mirror_shutdown, mirror (%d) was never started", m->id);
        return -1;
    }
    if (m->shutdown == 2) return 0;  // recorded by an earlier stop
    // Hold new requests, and let what runs (requests, a resynchronisation's pieces) drain.
    on_event([&] { m->paused = 1; });
    // Besides active requests, this waits for resynchronisation pieces that still hold a map lock
    // and for their commands.
    mirror_wait_until(m, kNap10ms, [&] {
        bool io = m->num_active > 0;
        for (mirror_io_params *p = m->sync_cmdlist; p && !io; p = p->sync_next) io = p->mirumap_locked;
        return !io && m->sync_cmdsout == 0;
    });
    // Lets an earlier header update finish, so that the next one is built with shutdown already at
    // 1.
    mirror_wait_until(m, kNap5ms, [&] { return m->status_activity == 0; });
    on_event([&] {
        m->shutdown = 1;
        // If the report is held back no header write will move shutdown on, so it goes back to 0
        // and the next wait can end.
        if (!mirror_update_status(m, MIRROR_REPORT_PRIMARY | MIRROR_REPORT_SECONDARY)) m->shutdown = 0;
    });
    mirror_wait_until(m, kNap10ms, [&] { return m->shutdown != 1; });
    // Read before the later steps; a failed header write makes the whole call return -1, though
    // the mirror is still taken down.
    int recorded = on_event([&] { return m->shutdown == 2 && m->header_error == 0; });
    // From here the map writes straight to the primary, no longer through the mirror that is
    // closing.
    mirumap_set_device(&m->umap, m->primary);
    mirror_wait_until(m, kNap5ms, [&] { return m->status_activity == 0; });
    // Requests that waited behind the pause (map writes among them) go to the legs now, so that
    // none is left and the map's last write can end.
    on_event([&] {
        m->paused = 0;
        mirror_kick_requests(m);
    });
    // Each request must have been released by its caller; one that is answered but kept holds the
    // shutdown here.
    mirror_wait_until(m, kNap10ms, [&] { return m->iop_activity == 0; });
    mirumap_shutdown(&m->umap);
    tlog_msg(1, "brevan_mirror_shutdown, mirror (%d) is shutdown, status %d", m->id, recorded ? 0 : -1);
    return recorded ? 0 : -1;
}

int brevan_mirror_swap(brevan_mirror *m) {
    if (is_event_thread()) {
        tlog_msg(0, "brevan_mirror_swap(%d), called on the event thread, return -EINVAL", m->id);
        return -22;
    }
    // A swap makes the secondary lead, which is right only while both legs hold the same data.
    if (m->state != MIRROR_STATE_IN_SYNC) {
        tlog_msg(0, "brevan_mirror_swap, mirror %d is not in sync, return -EINVAL", m->id);
        return -22;
    }
    if (brevan_mirror_pause(m) != 0) {
        tlog_msg(0, "brevan_mirror_swap, cannot pause mirror (%d), return -EIO", m->id);
        return -5;
    }
    mirror_wait_until(m, kNap5ms, [&] { return m->status_activity == 0; });
    on_event([&] {
        // Checked again, because a leg may have failed during the pause or the wait.
        if (m->state != MIRROR_STATE_IN_SYNC || m->failing) {
            m->swap = -1;
            return;
        }
        // Set before the update starts: header_update_done turns 1 into 0 if the headers were
        // written and into -1 if not.
        m->swap = 1;
        if (!mirror_update_status(m,
                                  MIRROR_REPORT_PRIMARY | MIRROR_REPORT_SECONDARY | MIRROR_REPORT_EXCHANGE))
            m->swap = -1;
    });
    mirror_wait_until(m, kNap10ms, [&] { return m->swap <= 0; });
    int rc = on_event([&] {
        // On an error the legs keep their places in memory.
        if (m->swap != 0) return -5;
        tlog_msg(1, "brevan_mirror_swap, swapping devices");
        return brevan_mirror_device_swap(m) ? -5 : 0;
    });
    // Reached on success and failure alike, so that requests held by the pause always go on.
    brevan_mirror_resume(m);
    return rc;
}

int brevan_mirror_stop(brevan_mirror *m) {
    if (is_event_thread()) {
        tlog_msg(0, "brevan_mirror_stop(%d), called on the event thread, return -EINVAL", m->id);
        return -22;
    }
    bool wait = false;
    int rc = on_event([&] {
        if (m->state == 0) {
            tlog_msg(0, "brevan_mirror_stop(%d), mirror is not started, return -EINVAL", m->id);
            return -22;
        }
        if (m->state == MIRROR_STATE_OUT_OF_SYNC) {
            tlog_msg(1, "brevan_mirror_stop, device is already stopped");
            return 0;
        }
        if (m->resync_in_progress) {
            tlog_msg(1, "brevan_mirror_stop, resync_in_progress, stopping resync");
            // An error already recorded is kept. The resynchronisation sees the status and winds
            // itself up, and the caller waits for that below.
            if (!m->resync_status) m->resync_status = -4;
            wait = true;
            return 0;
        }
        if (m->failing) {
            tlog_msg(0, "brevan_mirror_stop, mirror is failing(%d), ignoring stop request",
                     m->failing.load());
            return -5;
        }
        tlog_msg(1, "brevan_mirror_stop, setting status to 4");
        // A stop borrows the failure procedure: new requests are held and the active ones drain
        // before the state changes.
        m->failing = MIRROR_FAIL_STOP;
        // Needed for an idle mirror, where no request is left whose end would make this check.
        check_device_quiet(m);
        wait = true;
        return 0;
    });
    if (wait)
        mirror_wait_until(m, kNap10ms, [&] {
            // The second half ends the wait if the resynchronisation or the failure finished in
            // some other state, for instance because the mirror came into sync first.
            return m->state == MIRROR_STATE_OUT_OF_SYNC || (!m->resync_in_progress && !m->failing);
        });
    return rc;
}
