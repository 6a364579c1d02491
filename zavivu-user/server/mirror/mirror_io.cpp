// The mirror's request path: the checks, the map lock, the waiting and active queues, one request on
// one or both legs, the result, the requeue of a request whose leg failed, the failure procedure once
// the mirror is quiet, and the request's release. Event thread only.
#include <cstdlib>
#include <cstring>

#include "blockdev.h"
#include "bvntrace.h"
#include "mirror_int.h"
#include "mirumap.h"

namespace {

// Carries requests on a mirror from check to release. mirror_io validates a request and asks for
// its map lock; lock_granted queues it, kick_once moves it to the active queue and
// mirror_start_iop sends it to one or both legs. Leg completions come back through mirror_repost,
// and the last one decides in request_finished between answering the caller and requeueing the
// request behind a failure procedure. That procedure runs in check_device_quiet once nothing is
// active. The queues and counters have no lock of their own here, so the work must stay on the
// event thread.
constexpr int kMaxActive = 16;

// Decides two things: whether the map lock is taken for writing, and whether a request must have
// reached both legs before its chunks may count as in sync.
bool is_write(int op) {
    return op == BV_OP_WRITE || op == BV_OP_WRITE_THROUGH || op == BV_OP_CONTROL_WRITE;
}
bool is_control(int op) {
    return op == BV_OP_CONTROL_READ || op == BV_OP_CONTROL_WRITE;
}

// The control segment behind a leg, which bounds its control-area I/O.
brevan_rDevice *control_of(brevan_blockdev *leg) {
    // The cast holds only for a leg that is the leading part of a brevan_compound_dev.
    return leg ? reinterpret_cast<brevan_compound_dev *>(leg)->control_dev : nullptr;
}

void *mirror_getsegment(void *param, uint32_t *nbytes);
int mirror_getpos(void *param);
int mirror_setpos(void *param, uint32_t position);
// A read's data is the primary leg's: the request's result walks it.
const brevan_buffer_ops mirror_bufops = {mirror_getsegment, mirror_getpos, mirror_setpos};

// The cast relies on the result being the first member of mirror_io_params. Null comes back when
// the primary leg holds no result, as after release_legs, and the three callers below check for
// it.
brevan_command_result *data_leg(brevan_command_result *res) {
    auto *iop = reinterpret_cast<mirror_io_params *>(res);
    return iop->primary_result.res;
}
void *mirror_getsegment(void *param, uint32_t *nbytes) {
    brevan_command_result *leg = data_leg(static_cast<brevan_command_result *>(param));
    if (!leg || !leg->bufops || !leg->bufops->getsegment) {
        *nbytes = 0;
        return nullptr;
    }
    return leg->bufops->getsegment(leg, nbytes);
}
int mirror_getpos(void *param) {
    brevan_command_result *leg = data_leg(static_cast<brevan_command_result *>(param));
    return leg && leg->bufops && leg->bufops->getpos ? leg->bufops->getpos(leg) : -1;
}
int mirror_setpos(void *param, uint32_t position) {
    brevan_command_result *leg = data_leg(static_cast<brevan_command_result *>(param));
    return leg && leg->bufops && leg->bufops->setpos ? leg->bufops->setpos(leg, position) : -1;
}

// Clears each pointer after releasing it, so a requeue followed by the destructor does not release
// a leg's result twice.
void release_legs(mirror_io_params *iop) {
    for (mirror_subres *s : {&iop->primary_result, &iop->secondary_result}) {
        if (s->res) brevan_release_result(s->res);
        s->res = nullptr;
        s->used = s->err = s->immediate_error = 0;
    }
}

// Runs when the request's result is released. The mirror is looked up first because res lies
// inside iop, which goes back to the pool before the counters are touched.
void mdev_io_destructor(brevan_command_result *res) {
    auto *iop = reinterpret_cast<mirror_io_params *>(res);
    brevan_mirror *m = mirror_of(res->device);
    release_legs(iop);
    // complete clears this flag, so the range is unlocked here only for a request that never went
    // through complete, and then without being called in sync.
    if (iop->mirumap_locked) mirumap_unlock(&iop->umapreq, 0);
    qln_objectlist_free(mirror_iop_pool, iop);
    // The wake that follows lets brevan_mirror_shutdown see the count reach zero; it waits for
    // requests to be released, not just answered.
    m->iop_activity--;
    mirror_wake(m);
    mirror_kick_requests(m);
}

void take_off_active(brevan_mirror *m, mirror_io_params *iop) {
    brevan_list_del(&iop->link);
    m->num_active--;
}

// The request leaves the mirror: its map lock released (in_sync 0 keeps its chunks marked), its caller
// told. The caller's post releases it.
void complete(brevan_mirror *m, mirror_io_params *iop, int in_sync) {
    // Needs the request on the active queue, which is why kick_once moves it there before it tries
    // to start it.
    take_off_active(m, iop);
    io_stats_update(&iop->res);
    mirumap_unlock(&iop->umapreq, in_sync);
    // Cleared before the caller hears of the result, so that the destructor does not unlock the
    // same range again.
    iop->mirumap_locked = 0;
    m->dev.cmdsout--;
    // The caller may release the request inside this call, so iop must not be touched afterwards;
    // only m is used from here on.
    iop->caller_post(&iop->res);
    mirror_wake(m);
}

// Back into the waiting queue before the first request with a higher serial, its legs forgotten.
void requeue_and_check(brevan_mirror *m, mirror_io_params *iop) {
    // kick_once takes a nonzero status as a request that has already failed and completes it
    // unstarted, so a retry must begin at 0.
    iop->res.status = 0;
    iop->res.host_status = iop->res.target_status = iop->res.driver_status = 0;
    // The sense data belongs to a leg's result, which release_legs is about to give up. The map
    // lock, by contrast, stays held across the retry.
    iop->res.sense_data = nullptr;
    iop->res.sense_data_len = 0;
    take_off_active(m, iop);
    release_legs(iop);
    brevan_list_head *before = &m->wait_queue;
    // With serials 3, 7 and 9 waiting, request 5 goes in ahead of 7. If no serial is higher,
    // before stays at the list head and the request lands at the tail.
    for (brevan_list_head *l = m->wait_queue.next; l != &m->wait_queue; l = l->next)
        if (iop_of_link(l)->serial > iop->serial) {
            before = l;
            break;
        }
    brevan_list_add_tail(before, &iop->link);
    m->num_waiting++;
    bust_sync_deadlock(m);
    // This request may have been the last active one, in which case the failure procedure has to
    // start from here.
    check_device_quiet(m);
}

// Every leg has answered.
void request_finished(mirror_io_params *iop) {
    // Once a failure procedure is pending, the legs' answers are dropped, good or bad, and the
    // request runs again on whatever legs remain.
    brevan_mirror *m = mirror_of(iop->res.device);
    if (m->failing) return requeue_and_check(m, iop);

    // The primary speaks for the request unless the secondary failed. With primary status 0 and
    // secondary status 5, the request's status becomes 5, so a write that missed one leg is not
    // taken for a success.
    mirror_subres &p = iop->primary_result, &s = iop->secondary_result;
    mirror_subres *chosen = &p;
    if (!p.used && s.used)
        chosen = &s;
    else if (p.used && s.used && s.immediate_error)
        chosen = &s;
    brevan_command_result &r = iop->res;
    // Set for a leg that could not start and also, by mirror_post_run, for one that answered with
    // a nonzero status. The branch below therefore copies from a leg that answered with 0.
    if (chosen->immediate_error) {
        r.status = uint32_t(chosen->err);
        r.sense_data = nullptr;
        r.sense_data_len = 0;
    } else if (chosen->res) {
        r.status = chosen->res->status;
        r.host_status = chosen->res->host_status;
        r.target_status = chosen->res->target_status;
        r.driver_status = chosen->res->driver_status;
        // Borrowed from the leg's result, which is why complete leaves the legs alone and the
        // destructor releases them.
        r.sense_data = chosen->res->sense_data;
        r.sense_data_len = chosen->res->sense_data_len;
    }
    bool p_failed = p.used && p.immediate_error, s_failed = s.used && s.immediate_error;
    int state = m->state;
    // In sync, the other leg can still serve the request, so the caller is not told of the error:
    // the request waits and is started again after the failure procedure. If both legs failed, the
    // primary's failure decides which procedure runs.
    if (state == MIRROR_STATE_IN_SYNC && r.status != 0) {
        if (p_failed) {
            tlog_msg(0, "mirror_post: primary failure, begin fail procedure");
            m->failing = MIRROR_FAIL_PRIMARY;
        } else {
            tlog_msg(0, "mirror_post: secondary failure, begin fail procedure");
            m->failing = MIRROR_FAIL_SECONDARY;
        }
        return requeue_and_check(m, iop);
    }
    // While resyncing, only a failed secondary is hidden from the caller this way. An error on the
    // primary alone goes on to complete and reaches the caller.
    if (state == MIRROR_STATE_RESYNCING && s_failed) {
        tlog_msg(0, "mirror_post: secondary failure in resync state, begin fail procedure");
        m->failing = MIRROR_FAIL_SECONDARY;
        return requeue_and_check(m, iop);
    }
    if (r.status != 0) tlog_msg(1, "mirror_post, command status %d, mirror state %d", int(r.status), state);
    // Only a write that reached both legs may let its chunks be cleared.
    int in_sync = r.status == 0 && !p_failed && !s_failed && (!is_write(r.operation) || iop->both_legs);
    // Has to come before check_device_quiet, since it lowers num_active; the request may be gone
    // when it returns.
    complete(m, iop, in_sync);
    check_device_quiet(m);
    mirror_kick_requests(m);
}

// Called once per started or refused leg. A write on two legs counts 2, 1, 0, and only the step to
// 0 finishes the request, whichever leg is later.
void leg_finished(mirror_subres *sub) {
    mirror_io_params *iop = sub->iop;
    if (--iop->sub_commandsout > 0) return;
    request_finished(iop);
}

void mirror_post_run(brevan_command_result *res) {
    auto *sub = static_cast<mirror_subres *>(res->user_param);
    // Kept until release_legs, because the request's data and sense data are read through it.
    sub->res = res;
    if (res->status != 0) {
        tlog_msg(1, "mirror_post, Got status %d: set immediate_error. sense_data %p", int(res->status),
                 static_cast<void *>(res->sense_data));
        sub->immediate_error = 1;
        sub->err = int(res->status);
    }
    leg_finished(sub);
}

// A leg's completion: carried on on the event thread.
void mirror_post(brevan_command_result *res) {
    // A leg may answer on another thread, while the rest of the path changes the mirror's queues
    // without a lock.
    mirror_repost(mirror_post_run, res, "mirror_post : malloc FAILED.........");
}

// Starts the request on its legs. 0, or -22 for an operation the mirror does not carry.
int mirror_start_iop(brevan_mirror *m, mirror_io_params *iop) {
    int op = iop->res.operation, state = m->state;
    bool secondary = false, with_buf = true;
    switch (op) {
        case BV_OP_READ:
        case BV_OP_CONTROL_READ:
            // Reads use the primary alone, in whatever state the mirror is.
            break;
        case BV_OP_WRITE:
        case BV_OP_WRITE_THROUGH:
        case BV_OP_CONTROL_WRITE:
            // Writes go to both legs during a resynchronisation too; otherwise a chunk already
            // copied would fall behind again.
            secondary = state != MIRROR_STATE_OUT_OF_SYNC;
            break;
        case BV_OP_VERIFY:
        case BV_OP_SYNC:
            // These carry no data, and the secondary is asked only when its contents are known to
            // match.
            secondary = state == MIRROR_STATE_IN_SYNC;
            with_buf = false;
            break;
        default:
            return -22;
    }
    // The unused leg stays null in this local array, and both loops below skip it.
    mirror_subres *legs[2] = {&iop->primary_result, secondary ? &iop->secondary_result : nullptr};
    iop->primary_result = mirror_subres{1, 1, 0, 0, nullptr, iop};
    iop->secondary_result = mirror_subres{2, secondary ? 1 : 0, 0, 0, nullptr, iop};
    iop->both_legs = secondary;
    // Set in full before any leg is started, so that the first answer to a two-leg request cannot
    // bring it to 0.
    iop->sub_commandsout = secondary ? 2 : 1;
    // A requeued request comes through here again and takes its descriptor from the copy made in
    // mirror_io.
    brevan_bufferdesc *bd = with_buf && iop->has_buf ? &iop->save_buf : nullptr;
    brevan_blockdev *dev[2] = {m->primary, m->secondary};
    int refused[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        if (!legs[i]) continue;
        brevan_blockdev *d = dev[i];
        // A missing leg, or one without an I/O function, counts as a leg that refused with -6.
        int rc = d && d->user_io_func
                     ? d->user_io_func(d, op, iop->startblk, iop->nblk, bd, mirror_post, legs[i])
                     : -6;
        refused[i] = rc;
    }
    // A leg that did not start has failed at once; legs that started complete through posts, never
    // inside this call.
    for (int i = 0; i < 2; ++i)
        if (legs[i] && refused[i]) {
            // The last leg_finished may end the request and free iop. The loop can still go on,
            // because legs and refused are locals and no later leg is left to handle.
            tlog_msg(1, "mirror_start_iop(%d), leg %d operation %d could not start (%d)", m->id, i + 1, op,
                     refused[i]);
            legs[i]->immediate_error = 1;
            legs[i]->err = refused[i];
            leg_finished(legs[i]);
        }
    // Also 0 when legs refused: leg_finished has already dealt with that, and a nonzero return
    // would make kick_once complete the request a second time.
    return 0;
}

// Nothing leaves the waiting queue while a failure is pending or the mirror is paused; whoever
// clears either state must call mirror_kick_requests.
void kick_once(brevan_mirror *m) {
    while (!m->failing && !m->paused && !brevan_list_empty(&m->wait_queue)) {
        // During a resynchronisation requests run one at a time, so the next one starts only after
        // the active one has finished.
        if (m->resync_in_progress && m->num_active >= 1) {
            tlog_msg(3, "mirror_kick_requests, resync_in_progress, limit num_active");
            return;
        }
        if (m->num_active >= kMaxActive) {
            tlog_msg(3, "mirror_kick_requests, too many active: %d", m->num_active.load());
            return;
        }
        mirror_io_params *iop = iop_of_link(m->wait_queue.next);
        brevan_list_del(&iop->link);
        m->num_waiting--;
        brevan_list_add_tail(&m->active_queue, &iop->link);
        m->num_active++;
        // A status already set here is the map lock's error from lock_granted. Such a request is
        // answered without reaching a leg.
        int rc = iop->res.status ? int(iop->res.status) : mirror_start_iop(m, iop);
        // iop may already be finished or requeued at this point, so it is not looked at again.
        if (rc == 0) continue;
        tlog_msg(0, "mirror_kick_requests, mirror_start_iop failed: %d", rc);
        iop->res.status = uint32_t(rc);
        tlog_msg(1, "mirror_kick_requests, calling caller_post: ");
        complete(m, iop, 0);
        check_device_quiet(m);
    }
}

void lock_granted(mirumap_request *req) {
    mirror_io_params *iop = iop_of_umapreq(req);
    brevan_mirror *m = mirror_of(iop->res.device);
    // A lock error is not reported here; it travels in the status until kick_once completes the
    // request.
    iop->res.status = uint32_t(req->err);
    iop->mirumap_locked = 1;
    brevan_list_add_tail(&m->wait_queue, &iop->link);
    m->num_waiting++;
    mirror_kick_requests(m);
}

}  // namespace

void mirror_repost(void (*fn)(brevan_command_result *), brevan_command_result *res, const char *what) {
    struct repost {
        // Being first lets the callback turn the posted pointer back into the whole record.
        saniiio_user_post post;  // first
        void (*fn)(brevan_command_result *);
        brevan_command_result *res;
    };
    auto *r = static_cast<repost *>(malloc(sizeof(repost)));
    if (!r) {
        tlog_msg(0, "%s", what);
        // Without memory for the record, fn runs at once on the calling thread, so the completion
        // is not lost.
        fn(res);
        return;
    }
    r->post.next = nullptr;
    r->post.post = [](saniiio_user_post *p) {
        auto *rp = reinterpret_cast<repost *>(p);
        // Copied out so that the record can be freed before the call.
        auto *f = rp->fn;
        brevan_command_result *x = rp->res;
        free(rp);
        f(x);
    };
    r->fn = fn;
    r->res = res;
    SANiiiOScheduleUserPost(&r->post);
}

void mirror_kick_requests(brevan_mirror *m) {
    // Completions inside kick_once can ask for another kick through the caller's post or the
    // destructor. They only leave a mark, and the outer call makes another pass instead of
    // recursing.
    if (m->kicking) {
        m->kick_again = 1;
        return;
    }
    m->kicking = 1;
    do {
        // Cleared before the pass, so that a kick arriving during it is kept.
        m->kick_again = 0;
        kick_once(m);
    } while (m->kick_again);
    m->kicking = 0;
}

int mirror_io(brevan_blockdev *mdev, int operation, uint32_t start_sector, uint32_t num_sectors,
              brevan_bufferdesc *bufdescr, brevan_post_fn user_post, void *user_param) {
    // Errors up to the allocation are returned and user_post is not called. After that the return
    // is 0 and the outcome arrives through user_post.
    if (!mdev) return -6;
    brevan_mirror *m = mirror_of(mdev);
    int state = m->state;
    if (state < MIRROR_STATE_RESYNCING || state > MIRROR_STATE_OUT_OF_SYNC) {
        tlog_msg(0, "mirror_io(%d), invalid state: %d, return -EINVAL", m->id, state);
        return -22;
    }
    uint64_t limit = mdev->nblk;
    uint32_t blksize = mdev->blksize;
    if (is_control(operation)) {
        brevan_rDevice *c = control_of(m->primary);
        // Without a control device the limit is 0, and the range check then refuses every control
        // request.
        limit = c ? c->dev.nblk : 0;
        blksize = c && c->dev.blksize ? c->dev.blksize : MIRROR_CONTROL_BLKSIZE;
    }
    // A sync has no range and skips the check. With a limit of 1000, start 990 and 10 sectors
    // pass, while 991 and 10 do not, nor does an empty request at 1000. The sum is taken in 64
    // bits, so a large start cannot wrap around.
    if (operation == BV_OP_SYNC) {
        start_sector = num_sectors = 0;
    } else if (uint64_t(start_sector) + num_sectors > limit || (num_sectors == 0 && start_sector >= limit)) {
        tlog_msg(0, "mirror_io(%d), request out of range, start=%lu, num=%u, nblk=%lu, return -EINVAL", m->id,
                 (unsigned long)start_sector, num_sectors, (unsigned long)limit);
        return -22;
    }
    // Eight sectors of 512 bytes need a buflen of at least 4096. A request without a buffer, a
    // verify and a sync are not measured.
    if (bufdescr && bufdescr->buftype != BV_BUF_NONE && operation != BV_OP_VERIFY &&
        operation != BV_OP_SYNC && uint64_t(bufdescr->buflen) < uint64_t(num_sectors) * blksize) {
        tlog_msg(0, "mirror_io(%d), bad buffer size, buflen=%u, num=%u, blksize=%u, return -EFAULT", m->id,
                 bufdescr->buflen, num_sectors, blksize);
        return -14;
    }
    auto *iop =
        mirror_iop_pool ? static_cast<mirror_io_params *>(qln_objectlist_alloc(mirror_iop_pool)) : nullptr;
    if (!iop) {
        tlog_msg(0, "mirror_io(%d), malloc failed for iop, return -ENOMEM", m->id);
        return -12;
    }
    // Raised until the destructor runs, whereas cmdsout falls as soon as the request completes.
    m->iop_activity++;
    m->dev.cmdsout++;
    brevan_command_result &r = iop->res;
    r.device = mdev;
    r.operation = operation;
    r.user_param = user_param;
    r.destructor = mdev_io_destructor;
    r.dtor_user = 1;
    r.dtor_result = iop;
    r.bufops = &mirror_bufops;
    if (bufdescr) {
        r.buf = *bufdescr;
        iop->save_buf = *bufdescr;
        iop->has_buf = 1;
    }
    brevan_list_init(&iop->link);
    iop->caller_post = user_post;
    iop->startblk = start_sector;
    iop->nblk = num_sectors;
    // Records the order of arrival, by which a requeued request finds its place again.
    iop->serial = m->next_serial++;
    // Asked for last, because lock_granted queues and may start the request, which needs all the
    // fields above.
    mirumap_lock(&m->umap, &iop->umapreq, start_sector, num_sectors, is_write(operation),
                 is_control(operation), lock_granted);
    return 0;
}

void check_device_quiet(brevan_mirror *m) {
    // A resynchronisation's commands count as well, so the legs do not change under either kind of
    // I/O.
    if (m->num_active > 0 || m->sync_cmdsout > 0) return;
    switch (m->failing) {
        case MIRROR_FAIL_NONE:
            mirror_wake(m);
            return;
        case MIRROR_FAIL_PRIMARY:
            tlog_msg(0, "check_device_quiet: primary has failed for vdev %d, attempt to update status",
                     m->id);
            mirror_record_event('C', 1016, "Primary virtual device %1 has failed, swap to secondary", m->id);
            // Must be set before the report: mirror_update_status looks for this value and turns
            // it into MIRROR_FAIL_SWAP_WRITING.
            m->failing = MIRROR_FAIL_SWAP_REPORT;
            // Only the secondary's header, with the primary's image; the legs change places once it is
            // written.
            mirror_update_status(m, MIRROR_REPORT_SECONDARY | MIRROR_REPORT_EXCHANGE);
            // failing stays set, which holds back all requests until failure_swap has exchanged
            // the legs and cleared it.
            return;
        case MIRROR_FAIL_SECONDARY:
            tlog_msg(0, "check_device_quiet: secondary has failed for vdev %d, set out of sync", m->id);
            mirror_record_event('C', 1017, "Secondary virtual device %1 has failed, set out of sync", m->id);
            // Set before the report, because the header image is built from the state. Only the
            // surviving primary gets the new header.
            m->state = MIRROR_STATE_OUT_OF_SYNC;
            mirror_update_status(m, MIRROR_REPORT_PRIMARY);
            break;
        case MIRROR_FAIL_PRIMARY_NO_SWAP:
            tlog_msg(0,
                     "check_device_quiet: primary has failed for vdev %d, secondary not in sync, cannot swap",
                     m->id);
            mirror_record_event(
                'C', 1016, "Primary virtual device %1 has failed, secondary not in sync, cannot swap", m->id);
            m->state = MIRROR_STATE_OUT_OF_SYNC;
            mirror_update_status(m, MIRROR_REPORT_SECONDARY);
            break;
        case MIRROR_FAIL_STOP:
            tlog_msg(1, "check_device_quiet: out_of_sync, wake_up mirror");
            m->state = MIRROR_STATE_OUT_OF_SYNC;
            mirror_update_status(m, MIRROR_REPORT_PRIMARY | MIRROR_REPORT_SECONDARY);
            break;
        default:  // the failure swap's header is being written
            return;
    }
    // Has to be cleared before the kick, since kick_once starts nothing while it is set.
    m->failing = MIRROR_FAIL_NONE;
    mirror_wake(m);
    mirror_kick_requests(m);
}
