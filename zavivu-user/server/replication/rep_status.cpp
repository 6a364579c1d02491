// The status cache and the status calls. A call runs on the event thread up to the management
// request, which a thread of its own sends and waits for (the request engine blocks its caller up to
// the time-out); the answer comes back to the event thread as a post.
#include "rep_status.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <vector>

#include "blockdev.h"
#include "bv_byteorder.h"
#include "bvntrace.h"
#include "umap_area.h"
#include "zavivuipc.h"
#include "zv_thread.h"

namespace {

// The post's address is taken as the address of the whole call, which holds only while upost sits
// at offset 0 of replica_status.
replica_status *of_post(saniiio_user_post *p) {
    return reinterpret_cast<replica_status *>(p);
}

// The call comes from calloc, hence free and not delete; a null disk_buffer is fine here.
void replica_status_free(replica_status *rs) {
    free(rs->disk_buffer);
    free(rs);
}

// Runs fn(rs) here when this is the event thread; otherwise posts it there. True when here.
bool on_event_thread(replica_status *rs, void (*post)(saniiio_user_post *)) {
    // After false the caller has to return at once: the post runs the same function again from its
    // top, and the event thread may already have finished and freed rs.
    if (is_event_thread()) return true;
    rs->upost.post = post;
    SANiiiOScheduleUserPost(&rs->upost);
    return false;
}

// The initializer is positional, so its order has to follow the fields of rep_status_rec: the
// deltas and the mode come before the time stamp.
rep_status_rec rec_of(const replica_status *rs) {
    return {rs->vdev_id, rs->state,     rs->delta,  rs->deltaSent,
            rs->mode,    rs->startTime, rs->tv_sec, rs->tv_usec};
}

// Serves a getstat hit, and also setstat_upcall, which completes a partial set with the cached
// values before sending it.
void fill_from_cache(replica_status *rs, const brevan_vDevice *svdp) {
    rs->state = int32_t(svdp->cached_state);
    rs->tv_sec = svdp->cached_tv_sec;
    rs->tv_usec = svdp->cached_tv_usec;
    rs->delta = svdp->cached_delta;
    rs->deltaSent = svdp->cached_deltaSent;
    rs->mode = svdp->cached_mode;
    rs->startTime = svdp->cached_startTime;
}

// The end of every call, on the event thread.
void status_done(replica_status *rs) {
    // Looked up again by number, because the device may have gone while the request was out; the
    // rest of the function copes with null.
    brevan_vDevice *svdp = get_vdev(rs->vdev_id);
    // A failure to get a usable answer outranks the answer's own code: transport_err -110 with
    // retcode 0 ends as -110.
    const int result = rs->transport_err ? rs->transport_err : rs->retcode;
    if (result == 0) {
        // An entry that became valid while this request was out is kept; the answer fills only an
        // invalid one.
        if (rs->getstat && svdp && !svdp->cached_valid) {
            svdp->cached_state = uint32_t(rs->state);
            svdp->cached_tv_sec = rs->tv_sec;
            svdp->cached_tv_usec = rs->tv_usec;
            svdp->cached_delta = rs->delta;
            svdp->cached_deltaSent = rs->deltaSent;
            svdp->cached_mode = rs->mode;
            svdp->cached_startTime = rs->startTime;
            svdp->cached_valid = 1;
        }
    } else {
        tlog_msg(0, "replica_status_done, retcode %d, invalidating cache for vdev %d", result,
                 int(rs->vdev_id));
        // A failed set has already changed the cached fields, so the entry is dropped and the next
        // getstat asks the management again.
        if (svdp) svdp->cached_valid = 0;
    }
    // Cache hits and calls that ended before count_call have no counter set and must not lower the
    // totals. The nonzero test keeps the device's count from passing below zero.
    if (rs->counter) {
        --rep_upcall_cmdsout;
        if (svdp && svdp->rep_upcalls) --svdp->rep_upcalls;
    }
    // The callback finds the final result in retcode. It must copy what it needs and must not free
    // rs, which goes away as soon as it returns.
    rs->retcode = result;
    if (rs->post) rs->post(rs);
    replica_status_free(rs);
}

void done_post(saniiio_user_post *p) {
    status_done(of_post(p));
}

// ---- the management request ----

// One answer, shared by the thread that waits for it and the request engine's callback, which may
// come late (or never) when the engine stops waiting at shutdown: whoever lets go last frees it.
struct ipc_ticket {
    std::mutex m;
    int refs = 2;
    bool done = false;
    int size = 0;  // bytes answered, or negative: no answer
    uint8_t answer[REP_GET_ANSWER_SIZE] = {};
};

// The decision is made under the lock but the delete comes after it is released, since the mutex
// lives inside the ticket.
void ticket_release(ipc_ticket *t) {
    bool last;
    {
        std::lock_guard<std::mutex> g(t->m);
        last = --t->refs == 0;
    }
    if (last) delete t;
}

void ipc_answer(void *arg, void *result, int size) {
    auto *t = static_cast<ipc_ticket *>(arg);
    {
        std::lock_guard<std::mutex> g(t->m);
        if (!t->done) {
            t->done = true;
            // A null result is stored as negative whatever the size says: 0 becomes -1, and -2
            // stays -2.
            t->size = result ? size : std::min(size, -1);
            // The copy is clipped to the buffer while t->size keeps the full count, so
            // check_answer still rejects an answer that is too long.
            if (result && size > 0)
                memcpy(t->answer, result, std::min<size_t>(size_t(size), sizeof t->answer));
        }
    }
    ticket_release(t);
}

// The answer's checks: what the completion will see.
void check_answer(replica_status *rs, int size, const uint8_t *ans) {
    // Sorts the outcome into transport_err, when there is no usable answer, or retcode, the
    // management's own result. The size is tested first because the decoding below reads fixed
    // positions in ans.
    const char *fn = rs->getstat ? "replica_getstat_complete" : "replica_setstat_complete";
    const int want = rs->getstat ? REP_GET_ANSWER_SIZE : REP_SET_ANSWER_SIZE;
    if (size < 0) {
        tlog_msg(0, "%s, timed out, return -ETIMEDOUT", fn);
        rs->transport_err = -110;
        return;
    }
    if (size != want) {
        tlog_msg(0, "%s, answer of %d bytes for vdev %d, return -EINVAL", fn, size, int(rs->vdev_id));
        rs->transport_err = -22;
        return;
    }
    // A set's answer yields just the return code; the status fields of rs stay as they were sent.
    if (!rs->getstat) {
        rs->retcode = int32_t(load_le32(ans));
        return;
    }
    rep_status_rec r{};
    int32_t retcode = 0;
    rep_get_get_answer(ans, &retcode, &r);
    rs->retcode = retcode;
    // The state is judged only when the management reports success. With a nonzero retcode the
    // fields are still copied below, but status_done does not cache them.
    if (retcode == 0 && r.state != REP_STATE_NOT_VALID && r.state != REP_STATE_VALID &&
        r.state != REP_STATE_NEW) {
        tlog_msg(0, "replica_getstat_complete, invalid replica status %d, return -EPIPE", r.state);
        rs->transport_err = -32;
        return;
    }
    rs->state = r.state;
    rs->tv_sec = r.tv_sec;
    rs->tv_usec = r.tv_usec;
    rs->delta = r.delta;
    rs->deltaSent = r.deltaSent;
    rs->mode = r.mode;
    rs->startTime = r.startTime;
}

void not_sent(replica_status *rs) {
    tlog_msg(0, rs->getstat ? "getstat_upcall, fup_invoke_ex returns FALSE"
                            : "setstat_upcall, fup_invoke_ex returns FALSE");
    rs->transport_err = -32;
}

// From its creation until the post at the end this thread has rs to itself. It works from rs alone
// and leaves the device and its cache to the event thread.
void *status_call_thread(void *arg) {
    init_tlog("repstat");
    auto *rs = static_cast<replica_status *>(arg);
    // Sized for the set request; a get uses the first REP_GET_REQ_SIZE bytes.
    uint8_t req[REP_SET_REQ_SIZE];
    int fn = REPL_GET_STATUS, len = REP_GET_REQ_SIZE;
    if (rs->getstat) {
        rep_put_get_request(req, rs->vdev_id);
    } else {
        rep_put_set_request(req, rs->setbits, rec_of(rs));
        fn = REPL_SET_STATUS;
        len = REP_SET_REQ_SIZE;
    }
    // A failed allocation gives n = 0 and takes the same path as a refused request, where deleting
    // null does nothing.
    auto *t = new (std::nothrow) ipc_ticket;
    uint32_t n = t ? zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_REPLICATION, fn, req, len, ipc_answer, t, 0,
                                               REP_STATUS_CALL_SECONDS)
                   : 0;
    if (n == 0) {
        delete t;  // never queued: no callback comes
        not_sent(rs);
    } else {
        int size;
        uint8_t ans[REP_GET_ANSWER_SIZE];
        {
            std::lock_guard<std::mutex> g(t->m);
            if (!t->done) {  // the engine gave up without calling back (a request made at shutdown)
                // Marking the ticket done makes a late callback leave size and answer alone and
                // just drop its reference. The -2 reaches check_answer as a time-out, -110.
                t->done = true;
                t->size = -2;
            }
            size = t->size;
            // Copied out before the release, which may free the ticket.
            memcpy(ans, t->answer, sizeof ans);
        }
        ticket_release(t);
        check_answer(rs, size, ans);
    }
    // Completion changes the cache and the counters, so it has to run on the event thread. Once
    // posted, rs may be freed at any moment and must not be touched here.
    rs->upost.post = done_post;
    SANiiiOScheduleUserPost(&rs->upost);
    return nullptr;
}

// On the event thread: counts the call and hands the request to its thread.
void count_call(replica_status *rs, brevan_vDevice *svdp) {
    // A set that writes its status block passes through setstat_upcall twice; the flag makes it
    // count once.
    if (rs->counter) return;
    rs->counter = 1;
    ++rep_upcall_cmdsout;
    if (svdp) ++svdp->rep_upcalls;
}

// When no thread can be created the call ends right here, with rs freed, so callers must not use
// rs afterwards.
void send_call(replica_status *rs) {
    if (CREATE_THRD(status_call_thread, rs) != 0) {
        not_sent(rs);
        status_done(rs);
    }
}

// ---- the status block ----

uint32_t control_blksize(const brevan_vDevice *v) {
    // Falls back to 512 when there is no control device or its block size is 0.
    const brevan_rDevice *c = v->control_dev;
    return c && c->dev.blksize ? c->dev.blksize : 512;
}

void write_repstatus_post(brevan_command_result *res) {
    auto *rs = static_cast<replica_status *>(res->user_param);
    // Both rs and the status are taken out of the result before it is released.
    const int status = int(res->status);
    brevan_release_result(res);
    // The write is over, so the buffer goes now; clearing the pointer keeps replica_status_free
    // from freeing it a second time.
    free(rs->disk_buffer);
    rs->disk_buffer = nullptr;
    if (status != 0) {
        tlog_msg(0, "write_repstatus_post, error %d writing replica %d, return -EIO", status,
                 int(rs->vdev_id));
        rs->transport_err = -5;
        status_done(rs);
        return;
    }
    // With disk_written set, the second pass through setstat_upcall skips the block and goes on to
    // the management request.
    rs->disk_written = 1;
    setstat_upcall(rs);
}

// One control-area block through entry_dev, so a mirrored replica writes both legs. 0 started, -5 or
// -12 when it cannot start.
int write_status_block(brevan_vDevice *svdp, replica_status *rs) {
    brevan_umap_area *a = svdp->rep_umap;
    if (!a || !svdp->entry_dev) {
        tlog_msg(0, "setstat_upcall, vdev %d has no control area for its status, return -EIO", svdp->vdev);
        return -5;
    }
    const uint32_t bs = control_blksize(svdp);
    rs->disk_buffer = static_cast<uint8_t *>(malloc(bs));
    if (!rs->disk_buffer) return -12;
    rs->disk_buffer_size = bs;
    // State and time stamp come from the cache, which setstat_upcall has just updated, not from
    // rs, where a field without its set bit may hold nothing useful.
    rep_status_block_put(rs->disk_buffer, bs,
                         {int32_t(svdp->cached_state), svdp->cached_tv_sec, svdp->cached_tv_usec});
    // The descriptor is kept in rs rather than on the stack, because the write finishes after this
    // function has returned.
    brevan_bufferdesc &d = rs->disk_desc;
    d = brevan_bufferdesc{};
    d.buftype = BV_BUF_FLAT;
    d.is_user_buf = 1;
    d.bufptr = rs->disk_buffer;
    d.buflen = bs;
    d.bufsrc = 6;
    int rc = WRITE_BLOCKDEV_CONTROL(svdp->entry_dev, a->repstatus_offset, 1, &d, write_repstatus_post, rs);
    // A nonzero code is taken to mean that write_repstatus_post will not run, so the buffer is
    // taken back here and the caller ends the call.
    if (rc != 0) {
        tlog_msg(0, "setstat_upcall, cannot write the status of vdev %d, error %d, return -EIO", svdp->vdev,
                 rc);
        free(rs->disk_buffer);
        rs->disk_buffer = nullptr;
        return -5;
    }
    return 0;
}

void getstat_post(saniiio_user_post *p) {
    getstat_upcall(of_post(p));
}
void setstat_post(saniiio_user_post *p) {
    setstat_upcall(of_post(p));
}

// brevan_initial_repstatus's call takes state and time stamp from the cache on the event thread.
void initial_post(saniiio_user_post *p) {
    replica_status *rs = of_post(p);
    // Delta, deltaSent and startTime keep the zeros of calloc, so the set bits for them clear the
    // cached values. If the device is gone, setstat_upcall ends the call with -19.
    if (brevan_vDevice *svdp = get_vdev(rs->vdev_id)) {
        rs->state = int32_t(svdp->cached_state);
        rs->tv_sec = svdp->cached_tv_sec;
        rs->tv_usec = svdp->cached_tv_usec;
    }
    setstat_upcall(rs);
}

}  // namespace

// The caller owns the zeroed call until it passes it to getstat_upcall or setstat_upcall; from
// then on status_done frees it.
replica_status *replica_status_new(uint32_t vdev_id, void (*post)(replica_status *), void *param) {
    auto *rs = static_cast<replica_status *>(calloc(1, sizeof(replica_status)));
    if (!rs) return nullptr;
    rs->vdev_id = vdev_id;
    rs->post = post;
    rs->param = param;
    return rs;
}

void getstat_upcall(replica_status *rs) {
    rs->getstat = 1;
    if (!on_event_thread(rs, getstat_post)) return;
    brevan_vDevice *svdp = get_vdev(rs->vdev_id);
    // On a hit the callback runs and rs is freed before this function returns, with no request
    // sent.
    if (svdp && svdp->cached_valid) {
        fill_from_cache(rs, svdp);
        status_done(rs);
        return;
    }
    count_call(rs, svdp);
    send_call(rs);
}

// May run twice on the event thread for one call: the first pass updates the cache and starts the
// block write, then write_repstatus_post enters again and the request is sent. The disk is thus
// written before the management is told, and a failed write ends the call without telling it.
void setstat_upcall(replica_status *rs) {
    if (!on_event_thread(rs, setstat_post)) return;
    brevan_vDevice *svdp = get_vdev(rs->vdev_id);
    if (!svdp) {
        tlog_msg(0, "setstat_upcall, vdev %d has disappeared, return -ENODEV", int(rs->vdev_id));
        rs->transport_err = -19;
        status_done(rs);
        return;
    }
    // Just the first pass applies the fields of rs; doing it again after the write could overwrite
    // what another call put in the cache meanwhile.
    if (!rs->counter) {
        count_call(rs, svdp);
        const uint32_t m = rs->setbits;
        tlog_msg(2, "setstat_upcall, vdev %d setbits %#x", svdp->vdev, m);
        if (m & REP_SET_STATE) svdp->cached_state = uint32_t(rs->state);
        if (m & REP_SET_TIME) {
            svdp->cached_tv_sec = rs->tv_sec;
            svdp->cached_tv_usec = rs->tv_usec;
        }
        if (m & REP_SET_DELTA) {
            svdp->cached_delta = rs->delta;
            svdp->cached_deltaSent = rs->deltaSent;
        }
        if (m & REP_SET_START) svdp->cached_startTime = rs->startTime;
        if (m & REP_SET_MODE) svdp->cached_mode = rs->mode;
    }
    if (rs->disk_written) {
        tlog_msg(2, "setstat_upcall, we have set status on disk for vdev %d", svdp->vdev);
    } else if (svdp->cached_valid && !rs->disable_set_disk_status &&
               (rs->setbits & (REP_SET_STATE | REP_SET_TIME))) {
        if (int rc = write_status_block(svdp, rs)) {
            rs->transport_err = rc;
            status_done(rs);
        }
        return;  // the write's post comes back here
    }
    // With a valid cache the management gets the complete record; otherwise it gets the caller's
    // fields under the caller's own bits.
    if (svdp->cached_valid) {
        fill_from_cache(rs, svdp);
        rs->setbits = REP_SET_ALL;
    }
    send_call(rs);
}

// Returns -12 when the call cannot be allocated; any later failure arrives through post, even
// though 0 was returned. On the event thread post may run before this function returns.
int brevan_initial_repstatus(brevan_vDevice *svdp, int flags, void (*post)(replica_status *), void *param) {
    replica_status *rs = replica_status_new(uint32_t(svdp->vdev), post, param);
    if (!rs) return -12;
    rs->setbits = REP_SET_STATE | REP_SET_TIME | REP_SET_DELTA;
    if (flags & REP_INITIAL_START_TIME) rs->setbits |= REP_SET_START;
    rs->disable_set_disk_status = (flags & REP_INITIAL_WRITE_BLOCK) ? 0 : 1;
    if (is_event_thread()) {
        initial_post(&rs->upost);
    } else {
        rs->upost.post = initial_post;
        SANiiiOScheduleUserPost(&rs->upost);
    }
    return 0;
}

// ---- loading a replica's status ----------------------------------------------------------------

namespace {

// Lives on the waiting thread's stack, which is why that thread may not leave before the signal.
struct status_wait {
    CONT_VAR_SEM sem;
    int rc;
};

void wake_waiter(replica_status *rs) {
    auto *w = static_cast<status_wait *>(rs->param);
    // The result is copied before the signal, because status_done frees rs right after this
    // callback.
    w->rc = rs->retcode;
    cvsem_signal(&w->sem);
}

// Runs start(waiter) on the event thread; when it answers 0 a call went out whose post is
// wake_waiter, and its result is waited for. done starts clear and is only set, so an answer that
// comes before the wait is not lost.
template <class Start>
int call_and_wait(Start start) {
    status_wait w{};
    cvsem_init(&w.sem);
    int rc = 0;
    run_on_event_thread([&] { rc = start(&w); });
    // A nonzero rc means that no call went out and no signal will come, so waiting would hang.
    // Waiting on the event thread would hang too, as the completion is posted there.
    if (rc == 0) {
        pthread_mutex_lock(&w.sem.mutex);
        cvsem_wait(&w.sem);
        rc = w.rc;
    }
    cvsem_destroy(&w.sem);
    return rc;
}

// The status block from the device's own compound; -5 on a read error or without a control area.
int read_status_block(brevan_vDevice *svdp, rep_status_block *b, int *kind) {
    brevan_umap_area *a = svdp->rep_umap;
    if (!a) return -5;
    // The buffer takes the larger of the two block sizes while parsing uses the control size: with
    // a 512-byte control block on a 4096-byte device, 4096 bytes are allocated and 512 are given
    // to the parser.
    const uint32_t bs = std::max(control_blksize(svdp), svdp->dev.dev.blksize ? svdp->dev.dev.blksize : 512u);
    std::vector<uint8_t> buf(bs);
    int rc = brevan_read_control(&svdp->dev.dev, a->repstatus_offset, 1, buf.data(), nullptr);
    if (rc != 0) {
        tlog_msg(0, "brevan_get_replica_status, error %d reading the status of replica %d", rc, svdp->vdev);
        return -5;
    }
    *kind = rep_status_block_get(buf.data(), control_blksize(svdp), b);
    return 0;
}

}  // namespace

int brevan_get_replica_status(int vdev, int is_new) {
    if (is_event_thread()) {
        tlog_msg(0, "brevan_get_replica_status, called on the event thread for replica %d, return -EINVAL",
                 vdev);
        return -22;
    }
    brevan_vDevice *svdp = get_vdev(uint32_t(vdev));
    // The first step asks for the status, or takes it from a valid cache.
    int rc = svdp ? call_and_wait([&](status_wait *w) {
        replica_status *rs = replica_status_new(uint32_t(vdev), wake_waiter, w);
        if (!rs) return -12;
        getstat_upcall(rs);
        return 0;
    })
                  : -19;
    if (rc != 0) {
        tlog_msg(0, "brevan_get_replica_status, cannot get replica_status for replica %d, error %d", vdev,
                 rc);
        // Apart from -12, every failure is reported as -22, be it a missing device (-19) or a
        // time-out (-110).
        return rc == -12 ? -12 : -22;
    }
    if (is_new) {
        rc = call_and_wait([&](status_wait *w) {
            // A new replica starts from a valid, zeroed entry without reading the disk.
            // cached_valid must be set first, since setstat_upcall writes the block and sends the
            // full record only for a valid entry.
            svdp->cached_valid = 1;
            svdp->cached_state = uint32_t(REP_STATE_NEW);
            svdp->cached_tv_sec = svdp->cached_tv_usec = 0;
            svdp->cached_delta = svdp->cached_deltaSent = 0;
            svdp->cached_mode = svdp->cached_startTime = 0;
            return brevan_initial_repstatus(svdp, REP_INITIAL_WRITE_BLOCK | REP_INITIAL_START_TIME,
                                            wake_waiter, w);
        });
        if (rc == -12) return -12;
        return rc ? -5 : 0;
    }
    rep_status_block b{};
    int kind = REP_BLOCK_NONE;
    if (read_status_block(svdp, &b, &kind)) return -5;
    // Without a block on disk, the status obtained by the first step stands.
    if (kind == REP_BLOCK_NONE) {
        tlog_msg(1, "replica status not found on vdev %d, using DXML", vdev);
        return 0;
    }
    tlog_msg(1, kind == REP_BLOCK_LSB ? "found LSB version" : "found MSB version");
    // State and time stamp from the disk replace the management's and are sent back to it. Flags
    // of 0 leave the block unwritten, as it was just read, and keep the cached start time. The
    // lambda runs on the event thread, where the cache may be changed.
    rc = call_and_wait([&](status_wait *w) {
        svdp->cached_state = uint32_t(b.state);
        svdp->cached_tv_sec = b.tv_sec;
        svdp->cached_tv_usec = b.tv_usec;
        return brevan_initial_repstatus(svdp, 0, wake_waiter, w);
    });
    if (rc == -12) return -12;
    return rc ? -5 : 0;
}
