// Control device /dev/kbvioctl: dispatch on the full request number, and the requests that only keep
// state (segments, /proc entries, timers, tables, path map).
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "bv_clock.h"
#include "bv_hex.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "kbv_internal.h"

namespace {

// Answers the control device's requests: one entry point counts a request, turns it away once the
// module is shut down, and otherwise passes the caller's record to the handler its number selects.
// The handlers here work on state shared in kbv_mod (segments, timers, /proc entries, held guids,
// the path map) under m->mu, which they take themselves, so the entry point must have let go of it
// first. Segments and timers are known to callers by tokens, which a later request hands back for
// lookup. Results go into the caller's own record, and a negative errno is the answer on failure.
// I/O, compression and export memory are handed to functions outside this namespace.
const uint8_t kNoGuid[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Requests recognised and recorded without an effect yet (their subsystems bring them).
bool not_yet(unsigned long req) {
    switch (req) {
        case KBV_FREE_KERN_BUFF:
        case KBV_CREATE_IMPORT_JOB_MEM:
        case KBV_FREE_IMPORT_JOB_MEM:
            return true;
        default:
            return false;
    }
}

// Call with m->mu held, since it reads m->segs. An unknown or null token that is not in the map
// gives a null pointer, which callers turn into -EINVAL. The shared_ptr keeps the segment alive
// for the caller even after its map entry is erased, as combine_srdp and remove_srdp do.
std::shared_ptr<kbv_seg> seg_of(kbv_mod *m, void *token) {
    auto it = m->segs.find(token);
    return it == m->segs.end() ? nullptr : it->second;
}

// Call with m->mu held. The address comes from the path map as it is now, not from the segment, so
// after modify_guid moves a guid the same segment reports another path.
void fill_acsl(kbv_mod *m, const uint8_t *guid, int *a, int *c, int *s, int *l) {
    const kbv_pathst *p = kbv_path_for(m, guid);
    // A guid that no path serves is not an error here: the four numbers become -1 and the calling
    // request still succeeds.
    if (!p) {
        *a = *c = *s = *l = -1;
        return;
    }
    const san_path &sp = san_description(m->san).units[p->unit].paths[p->path];
    *a = sp.host;
    *c = sp.channel;
    *s = sp.id;
    *l = sp.lun;
}

// Registers a block range of the unit that currently serves the guid, then describes it in
// r->result. The unit number is kept in the segment, whereas the path is looked up again by guid
// when an address is wanted.
int new_srdp(kbv_mod *m, brevan_new_srdp_req *r) {
    std::lock_guard<std::mutex> g(m->mu);
    const kbv_pathst *p = kbv_path_for(m, r->pdev_guid);
    if (!p) return -ENODEV;
    const san_unit &u = san_description(m->san).units[p->unit];
    // endblk is inclusive, so on a unit of 1000 blocks the highest accepted value is 999, and
    // startblk equal to endblk is a segment of one block. The block size must be the unit's own.
    if (r->blksize != u.blksize || r->startblk > r->endblk || r->endblk >= u.blocks) return -EINVAL;
    auto seg = std::make_shared<kbv_seg>();
    seg->token = kbv_token_new(m);
    memcpy(seg->guid, r->pdev_guid, 16);
    seg->unit = p->unit;
    seg->startblk = r->startblk;
    seg->endblk = r->endblk;
    seg->blksize = r->blksize;
    seg->name = u.name;
    m->segs[seg->token] = seg;

    brevan_rDevice &d = r->result;
    // Clears the whole result first, so fields not set below read as zero instead of what the
    // caller had there.
    memset(&d, 0, sizeof d);
    d.dev.io_func = m->tok_io_func;
    // Both ends count: blocks 100 to 199 give 199 - 100 + 1 = 100.
    d.dev.nblk = r->endblk - r->startblk + 1;
    d.dev.blksize = r->blksize;
    d.startblk = r->startblk;
    d.endblk = r->endblk;
    snprintf(d.my_name, sizeof d.my_name, "%s", u.name.c_str());
    d.handle.acsl = san_acsl_pack(u.paths[p->path]);
    memcpy(d.pdev_guid, r->pdev_guid, 16);
    d.is_virtual = r->is_virtual;
    d.kern_srdp_ptr = seg->token;
    d.max_sectors = m->set.max_sectors;
    // The token is returned both inside the result and beside it; remove_srdp accepts it from
    // either place.
    r->kern_srdp_ptr = seg->token;
    return 0;
}

// Joins srdp2 onto the end of srdp1. The first segment keeps its token and grows, and the second
// token stops being valid, so the order of the two arguments matters.
int combine_srdp(kbv_mod *m, brevan_combine_srdp_req *r) {
    std::lock_guard<std::mutex> g(m->mu);
    auto s1 = seg_of(m, r->srdp1.kern_srdp_ptr), s2 = seg_of(m, r->srdp2.kern_srdp_ptr);
    // The two must be different segments of the same guid and touch exactly: 0-99 joins with
    // 100-199, but not with 101-199 (a gap), nor with 50-199 (an overlap), nor the other way
    // round.
    if (!s1 || !s2 || s1 == s2 || memcmp(s1->guid, s2->guid, 16) != 0 || s1->endblk + 1 != s2->startblk)
        return -EINVAL;
    // The second segment is about to leave the map, so it must have no commands out. This is
    // tested before the first one is changed, and a refusal leaves both as they were.
    if (s2->cmdsout) return -EBUSY;
    s1->endblk = s2->endblk;
    // The counters are added so that the joined segment reports the traffic of both ranges;
    // seg_info would otherwise lose what the second one had counted.
    s1->kbRead += s2->kbRead;
    s1->kbWritten += s2->kbWritten;
    s1->readCmd += s2->readCmd;
    s1->writeCmd += s2->writeCmd;
    s1->otherCmd += s2->otherCmd;
    s1->readError += s2->readError;
    s1->writeError += s2->writeError;
    s1->otherError += s2->otherError;
    m->segs.erase(s2->token);
    r->result = 0;
    return 0;
}

int remove_srdp(kbv_mod *m, brevan_remove_srdp_req *r) {
    std::lock_guard<std::mutex> g(m->mu);
    // The token beside the descriptor wins; the one inside it is used when the first is null.
    void *tok = r->kern_srdp_ptr ? r->kern_srdp_ptr : r->srdp.kern_srdp_ptr;
    auto s = seg_of(m, tok);
    if (!s) return -EINVAL;
    if (s->cmdsout) return -EBUSY;
    m->segs.erase(tok);
    r->result = 0;
    return 0;
}

// Creates or removes the file of one vdev and its entry in m->procs, which is keyed by the vdev
// number: vdev 3 has /proc/brevan/3, mapped through bv_path. A second create gives -EEXIST and a
// remove without a create gives -ENOENT, in both cases before the file is touched.
int proc_entry(kbv_mod *m, brevan_proc_req *r, bool create) {
    std::lock_guard<std::mutex> g(m->mu);
    std::string path = bv_path("/proc/brevan/" + std::to_string(r->vdev));
    auto it = m->procs.find(r->vdev);
    if (create) {
        if (it != m->procs.end()) return -EEXIST;
        // Nothing has been recorded at this point, so after -EIO the caller can try the create
        // again.
        if (bv_mkparents(path) != 0) return -EIO;
        std::ofstream(path) << "vdev " << r->vdev << "\n";
        void *tok = kbv_token_new(m);
        m->procs[r->vdev] = tok;
        r->proc_dir.entry = tok;
        snprintf(r->proc_dir.name, sizeof r->proc_dir.name, "%d", r->vdev);
    } else {
        if (it == m->procs.end()) return -ENOENT;
        unlink(path.c_str());
        m->procs.erase(it);
        r->proc_dir.entry = nullptr;
    }
    r->result = 0;
    return 0;
}

int add_timer(kbv_mod *m, brevan_add_timer_req *r) {
    // Room for the expiry record is set aside in the upcall queue before the timer exists. A full
    // queue thus shows up here as -EAGAIN, not later when the timer runs out.
    size_t need = kbv_q_size(sizeof(S_EXPIRED_TIMEOUT), 0);
    if (!kbv_q_reserve(m, need)) return -EAGAIN;
    std::lock_guard<std::mutex> g(m->mu);
    kbv_timer t;
    t.token = kbv_token_new(m);
    t.usr_timer = r->usr_timer;
    t.pending = true;
    // Ticks become microseconds: 5 ticks at a timer_tick_ms of 10 are 5 * 10 * 1000 = 50000 us
    // from now. Widening ticks to 64 bits first keeps the product from wrapping at 32 bits.
    t.deadline_us = bv_mono_us() + uint64_t(r->ticks) * m->set.timer_tick_ms * 1000;
    t.reserved = need;
    m->timers[t.token] = t;
    r->handle = t.token;
    // A thread already waiting on timer_cv may be waiting for a later deadline than this one, so
    // it has to look at the timers again.
    m->timer_cv.notify_all();
    return 0;
}

// Sets a timer to run again from now, whether it is still pending or has already expired; the
// token stays the same.
int mod_timer(kbv_mod *m, brevan_mod_timer_req *r) {
    size_t need = kbv_q_size(sizeof(S_EXPIRED_TIMEOUT), 0);
    std::unique_lock<std::mutex> lk(m->mu);
    auto it = m->timers.find(r->handle);
    if (it == m->timers.end()) return -EINVAL;
    // A timer that still has its queue room keeps it. One with none left must reserve again before
    // it may be pending, and can be refused with -EAGAIN.
    if (!it->second.reserved) {
        lk.unlock();
        if (!kbv_q_reserve(m, need)) return -EAGAIN;
        lk.lock();
        // m->mu was released for the reservation, so del_timer or a shutdown may have erased the
        // timer meanwhile and the old iterator may be dangling. The lookup is done afresh.
        it = m->timers.find(r->handle);
        if (it == m->timers.end()) {
            // The timer is gone, so there is no entry to carry the new reservation, and it is
            // given back here.
            kbv_q_unreserve(m, need);
            return -EINVAL;
        }
        it->second.reserved = need;
    }
    it->second.pending = true;
    it->second.deadline_us = bv_mono_us() + uint64_t(r->ticks) * m->set.timer_tick_ms * 1000;
    m->timer_cv.notify_all();
    return 0;
}

int del_timer(kbv_mod *m, brevan_del_timer_req *r) {
    std::lock_guard<std::mutex> g(m->mu);
    auto it = m->timers.find(r->handle);
    if (it == m->timers.end()) return -EINVAL;
    // Copied because the erase below invalidates the iterator, while the fields are still needed.
    kbv_timer t = it->second;
    m->timers.erase(it);
    // An expired timer may still have its record waiting in the queue, and queued_id names it;
    // zero means there is none to take back. A pending timer skips the withdrawal altogether.
    bool withdrawn = !t.pending && t.queued_id && kbv_q_withdraw(m, t.queued_id);
    // Status 1 tells the caller that the expiry was stopped, either before it happened or while
    // its record was still queued. Status 0 means it could not be stopped, so the caller must be
    // ready for the expiry to arrive.
    r->status = t.pending || withdrawn ? 1 : 0;
    kbv_q_unreserve(m, t.reserved);
    return 0;
}

int modify_guid(kbv_mod *m, modify_pdev_guid *r) {
    std::lock_guard<std::mutex> g(m->mu);
    int path = 0;
    int unit = san_find_path(m->san, int(r->adapter), int(r->channel), int(r->scsi_id), int(r->lun), &path);
    // Each part of the address must fit in 0 to 255. The test is on the record's original values,
    // since the search above was given them converted to int.
    if (unit < 0 || r->adapter > 255 || r->channel > 255 || r->scsi_id > 255 || r->lun > 255) return -ENODEV;
    for (auto &p : m->paths) {
        if (p.unit != unit || p.path != path) continue;
        // A guid of sixteen FF bytes means that the path serves nothing. It is still stored below,
        // so serves is the field to test, not the guid.
        p.serves = memcmp(r->pdev_guid, kNoGuid, 16) != 0;
        memcpy(p.guid, r->pdev_guid, 16);
    }
    kbv_pathmap_publish(m);   // the pass-through node of every process follows the map
    return 0;
}

int hold_guid(kbv_mod *m, const pdev_guid_req *r, bool hold) {
    std::lock_guard<std::mutex> g(m->mu);
    // The length is given explicitly because a guid is raw bytes: a zero byte inside it must not
    // end the key.
    std::string key(reinterpret_cast<const char *>(r->pdev_guid), 16);
    if (hold) {
        // emplace leaves an existing entry alone, so pausing a guid twice does not drop the
        // commands already held for it.
        m->held.emplace(key, std::deque<kbv_job_ptr>{});
        return 0;
    }
    // Resuming a guid that was not paused is a success that does nothing.
    if (m->held.count(key)) kbv_release_held(m, r->pdev_guid);
    return 0;
}

// Walks the path list one call at a time, with the cookie in the record as the position. For two
// paths, null gives the first, the first's cookie gives the second, and the second's cookie gives
// null.
int enumerate_dev(kbv_mod *m, ioctl_enumerate_dev *r) {
    std::lock_guard<std::mutex> g(m->mu);
    size_t next = 0;
    if (r->ker_device) {
        size_t i = 0;
        while (i < m->paths.size() && m->paths[i].cookie != r->ker_device) ++i;
        // A cookie that matches no path is refused; restarting at the beginning could make a
        // caller loop without end.
        if (i == m->paths.size()) return -EINVAL;
        next = i + 1;
    }
    // The end of the list is a success with a null cookie and a zero acsl. An empty list answers
    // this way on the first call.
    if (next >= m->paths.size()) {
        r->ker_device = nullptr;
        r->acsl = 0;
        return 0;
    }
    const kbv_pathst &p = m->paths[next];
    r->ker_device = p.cookie;
    r->acsl = san_acsl_pack(san_description(m->san).units[p.unit].paths[p.path]);
    return 0;
}

// Copies the live counters into the descriptor the caller passed in, found by the token inside it.
// The descriptor's other fields, such as the block range, are left as the caller sent them.
int seg_info(kbv_mod *m, brevan_vdev_info_req *r) {
    std::lock_guard<std::mutex> g(m->mu);
    auto s = seg_of(m, r->srdp.kern_srdp_ptr);
    if (!s) return -EINVAL;
    brevan_blockdev &d = r->srdp.dev;
    d.kbRead = s->kbRead;
    d.kbWritten = s->kbWritten;
    d.readCmd = s->readCmd;
    d.writeCmd = s->writeCmd;
    d.otherCmd = s->otherCmd;
    d.readError = s->readError;
    d.writeError = s->writeError;
    d.otherError = s->otherError;
    d.cmdsout = s->cmdsout;
    r->srdp.handle.cmdsout = s->cmdsout;
    fill_acsl(m, s->guid, &r->a, &r->c, &r->s, &r->l);
    return 0;
}

std::string guid_text(const uint8_t *g) {
    return bv_hex_encode(g, 16);
}

void dump_seg(const kbv_seg &s) {
    tlog_msg(0, "kbv:   segment %p unit %s guid %s blocks %u-%u bs %u out %d rd %llu wr %llu cmds %u/%u/%u err %u/%u/%u",
             s.token, s.name.c_str(), guid_text(s.guid).c_str(), s.startblk, s.endblk, s.blksize, s.cmdsout.load(),
             (unsigned long long)s.kbRead, (unsigned long long)s.kbWritten, s.readCmd, s.writeCmd, s.otherCmd,
             s.readError, s.writeError, s.otherError);
}

void dump_state(kbv_mod *m) {
    std::lock_guard<std::mutex> g(m->mu);
    const san_desc &d = san_description(m->san);
    tlog_msg(0, "kbv: module state: %zu units, %zu paths, %zu segments, %zu timers, alias check %d, failover %d",
             d.units.size(), m->paths.size(), m->segs.size(), m->timers.size(), m->alias_check, m->failover_state);
    for (auto &p : m->paths) {
        const san_path &sp = d.units[p.unit].paths[p.path];
        // The temporary string from guid_text lasts until the end of this whole call, so the
        // pointer taken from it is still good while the message is formatted.
        tlog_msg(0, "kbv:   path %d:%d:%d:%d unit %s serves %s", sp.host, sp.channel, sp.id, sp.lun,
                 d.units[p.unit].name.c_str(), p.serves ? guid_text(p.guid).c_str() : "none");
    }
    for (auto &h : m->held)
        tlog_msg(0, "kbv:   held guid %s, %zu commands", guid_text(reinterpret_cast<const uint8_t *>(h.first.data())).c_str(),
                 h.second.size());
    for (auto &s : m->segs) dump_seg(*s.second);
    // The queue's lock is taken while m->mu is held. Code that holds q.mu must therefore not go on
    // to take m->mu, or the two threads could wait for each other.
    std::lock_guard<std::mutex> q(m->q.mu);
    tlog_msg(0, "kbv:   upcall queue %zu records, %llu bytes, %llu reserved, %zu awaiting answers, %d segment I/O, "
             "%d direct, %zu host commands",
             m->q.q.size(), (unsigned long long)m->q.queued_bytes, (unsigned long long)m->q.reserved_bytes,
             m->q.waiting.size(), m->segment_out.load(), m->direct_out.load(), m->host_cmds.size());
}

// Marks the module shut and gives back what timers and /proc entries hold, all under one hold of
// m->mu. Segments stay in the map, but later requests are stopped at the entry point with
// -ESHUTDOWN.
int shutdown_module(kbv_mod *m) {
    std::lock_guard<std::mutex> g(m->mu);
    m->shut = true;
    // Each timer's queue room is returned before the map is cleared, because the amount is
    // recorded in the timer itself.
    for (auto &t : m->timers) kbv_q_unreserve(m, t.second.reserved);
    m->timers.clear();
    m->deadlines.clear();
    for (auto &p : m->procs) unlink(bv_path("/proc/brevan/" + std::to_string(p.first)).c_str());
    m->procs.clear();
    kbv_host_fail_all(m);
    // Queued last, after the timers are gone and the host commands have been failed.
    kbv_q_push(m, UP_SHUTDOWN, nullptr, 0, nullptr, 0, 0, nullptr, nullptr, true);
    tlog_msg(1, "kbv: module shut down");
    return 0;
}

}  // namespace

// Call with m->mu held, as hold_guid does; it takes no lock itself. The held commands are posted
// as work, not run here, so the caller's lock is not held across them on this path.
void kbv_release_held(kbv_mod *m, const uint8_t *guid) {
    auto it = m->held.find(std::string(reinterpret_cast<const char *>(guid), 16));
    if (it == m->held.end()) return;
    std::deque<kbv_job_ptr> jobs = std::move(it->second);
    // The queue was moved out first, so erasing the entry loses no commands; from here on the guid
    // no longer counts as held.
    m->held.erase(it);
    // The job is captured by value because the loop's reference ends with this function, while the
    // work may run later.
    for (auto &j : jobs) kbv_work_post(m, [m, j] { kbv_job_run(m, j); });
}

int kbv_ctl_ioctl(kbv_mod *m, unsigned long req, void *arg) {
    {
        std::lock_guard<std::mutex> g(m->mu);
        // Counted before any check, so requests refused after shutdown or by an injected failure
        // are in the tally too.
        m->requests[req]++;
        if (m->shut) return -ESHUTDOWN;
    }
    // An injected result is returned as it is, past the handlers and without a call to kbv_refuse.
    if (int inj = kbv_take_injected_failure(req)) return inj;
    if (!arg) {
        kbv_refuse(m, req, EINVAL, "no record");
        return -EINVAL;
    }
    // Comes after the null test, so one of these requests without a record gets -EINVAL, not
    // -ENOSYS.
    if (not_yet(req)) {
        kbv_refuse(m, req, ENOSYS, "not provided yet");
        return -ENOSYS;
    }
    int r;
    // The cases compare the full number, direction and size bits included. A number that differs
    // in any bit falls to the default branch.
    switch (req) {
        case BREVAN_NEW_SRDP: r = new_srdp(m, static_cast<brevan_new_srdp_req *>(arg)); break;
        case BREVAN_COMBINE_SRDP: r = combine_srdp(m, static_cast<brevan_combine_srdp_req *>(arg)); break;
        case BREVAN_REMOVE_SRDP: r = remove_srdp(m, static_cast<brevan_remove_srdp_req *>(arg)); break;
        case BREVAN_BUILD_PROC: r = proc_entry(m, static_cast<brevan_proc_req *>(arg), true); break;
        case BREVAN_REMOVE_PROC: r = proc_entry(m, static_cast<brevan_proc_req *>(arg), false); break;
        case RDEV_IO: r = kbv_rdev_io(m, static_cast<brevan_rdev_io_req *>(arg)); break;
        case DIR_DEV_IO_CMD: r = kbv_ddev_io(m, static_cast<brevan_ddev_io_req *>(arg)); break;
        case MAX_VDEV: {
            auto *x = static_cast<brevan_max_vdev_req *>(arg);
            std::lock_guard<std::mutex> g(m->mu);
            x->max_vdev = m->set.max_vdev;
            // The count of current KBV_HOSTED_ASSIGN entries, so it changes as they are assigned
            // and unassigned.
            x->sd_nr_dev = int(m->hosted.size());
            x->sd_dev_max = m->set.sd_dev_max;
            r = 0;
            break;
        }
        case POST_IT_IOCTL: r = kbv_post_it(m, static_cast<brevan_post_it_req *>(arg)); break;
        case KBV_VDEV_RESET_DONE: r = kbv_reset_done(m, static_cast<brevan_vdev_reset_done_req *>(arg)); break;
        case KBV_DETACH_CALLBACK: r = kbv_detach_callback(m, static_cast<brevan_detach_callback_req *>(arg)); break;
        case CALL_DESTRUCTOR:
        case FREE_SIOLIST_CMD:
        case KBV_GET_MIRROR_OPS:
            r = 0;   // issued on no path; recorded
            break;
        case SET_FAILOVER_CMD: {
            std::lock_guard<std::mutex> g(m->mu);
            m->failover_state = *static_cast<int *>(arg);
            r = 0;
            break;
        }
        case KBV_GET_SRDP_ACSL: {
            auto *x = static_cast<brevan_srdp_acsl_req *>(arg);
            std::lock_guard<std::mutex> g(m->mu);
            auto s = seg_of(m, x->kern_srdp);
            if (!s) {
                r = -EINVAL;
                break;
            }
            fill_acsl(m, s->guid, &x->a, &x->c, &x->s, &x->l);
            r = 0;
            break;
        }
        case KBV_CREATE_EXPORT_JOB_MEM:
            r = kbv_export_mem_create(m, static_cast<S_EXPORT_JOB_MEM_CMD *>(arg));
            break;
        case KBV_FREE_EXPORT_JOB_MEM: r = kbv_export_mem_free(m, static_cast<S_EXPORT_JOB_MEM_CMD *>(arg)); break;
        case KBV_COMPRESS_TAPE: r = kbv_compress(m, static_cast<S_COMPRESS_TAPE *>(arg)); break;
        case KBV_DECOMPRESS_TAPE: r = kbv_decompress(m, static_cast<S_DECOMPRESS_TAPE *>(arg)); break;
        case KBV_ALLOCATE_LZO_WORK_MEM: {
            r = kbv_lzo_alloc(m, static_cast<S_ALLOCATE_LZO_WORK_MEM_CMD *>(arg));
            break;
        }
        case KBV_FREE_LZO_WORK_MEM: {
            auto *x = static_cast<S_FREE_LZO_WORK_MEM_CMD *>(arg);
            std::lock_guard<std::mutex> g(m->mu);
            // Erasing from the set is also the ownership test: a pointer that is not in it, or was
            // freed before, is refused and never reaches free.
            if (!m->lzo_mem.erase(x->pucLZOptr)) {
                r = -EINVAL;
                break;
            }
            free(x->pucLZOptr);
            // The same counter covers the export job's memory, so each hand-out needs exactly one
            // matching decrement.
            m->handed_over--;
            x->pucLZOptr = nullptr;
            r = 0;
            break;
        }
        case KBV_HOSTED_ASSIGN: {
            auto *x = static_cast<S_HOSTED_ASSIGN *>(arg);
            std::lock_guard<std::mutex> g(m->mu);
            r = 0;
            // Both the VID and the pair of iSCSIID and iLUN must be unused. With VID 5 on (1, 0),
            // VID 6 on (1, 0) is refused, and so is VID 5 on (2, 0); an existing assignment is not
            // replaced.
            for (auto &h : m->hosted)
                if (h.first == x->VID || (h.second.first == x->iSCSIID && h.second.second == x->iLUN)) r = -EEXIST;
            if (r == 0) m->hosted[x->VID] = {x->iSCSIID, x->iLUN};
            break;
        }
        case KBV_HOSTED_UNASSIGN: {
            std::lock_guard<std::mutex> g(m->mu);
            r = m->hosted.erase(static_cast<S_HOSTED_UNASSIGN *>(arg)->VID) ? 0 : -ENOENT;
            break;
        }
        case KBV_HOSTED_COMPLETE: r = kbv_hosted_complete(m, static_cast<HOST_BACKUP_UPCALL_STRUCT *>(arg)); break;
        case KBV_WEN_KERN_NUM_CARDS: {
            std::lock_guard<std::mutex> g(m->mu);
            static_cast<S_WEN_KERN_NUM_CARDS *>(arg)->iWenNumCards = m->set.compression_cards;
            r = 0;
            break;
        }
        case KBV_SHUTDOWN: r = shutdown_module(m); break;
        case BREVAN_INIT_ADD_TIMER: r = add_timer(m, static_cast<brevan_add_timer_req *>(arg)); break;
        case BREVAN_MOD_TIMER: r = mod_timer(m, static_cast<brevan_mod_timer_req *>(arg)); break;
        case BREVAN_DEL_TIMER: r = del_timer(m, static_cast<brevan_del_timer_req *>(arg)); break;
        case KBV_CREATE_EXTRA_COMPR_READ_BUFFER:
            r = kbv_extra_buf_create(m, static_cast<S_CREATE_EXTRA_COMPR_READ_BUFFER *>(arg));
            break;
        case KBV_DELETE_EXTRA_COMPR_READ_BUFFER:
            r = kbv_extra_buf_delete(m, static_cast<S_DELETE_EXTRA_COMPR_READ_BUFFER *>(arg));
            break;
        case VTL_GET_VDEV_INFO: r = seg_info(m, static_cast<brevan_vdev_info_req *>(arg)); break;
        case KBV_SCSI_INFO_DUMP:
            dump_state(m);
            r = 0;
            break;
        case KBV_DISPLAY_KERN_SRDP: {
            auto *x = static_cast<S_DISPLAY_KERN_SRDP_STATE *>(arg);
            std::lock_guard<std::mutex> g(m->mu);
            auto s = seg_of(m, x->pKernSrdp);
            if (!s) {
                r = -EINVAL;
                break;
            }
            tlog_msg(0, "kbv: vdev %d segment %d:", x->vdev, x->iSrdpNum);
            dump_seg(*s);
            r = 0;
            break;
        }
        default: {
            // Path requests carry their record size in the number.
            unsigned nr = unsigned(req & 0xFF);
            unsigned long size = kbv_alias_req_size(req);
            // Both direction bits must be set, meaning that the record is read and written back.
            // Otherwise the request ends as -ENOTTY whatever its low byte is.
            bool dir_ok = (req & 0xC0000000UL) == 0xC0000000UL;
            if (dir_ok && nr == KBV_NR_EXEC_SCSI) {
                // The size from the number is passed on instead of being compared here, unlike for
                // the requests in the table below.
                r = kbv_exec_scsi(m, static_cast<ioctl_exec_scsi *>(arg), size);
                break;
            }
            struct { unsigned nr; size_t size; } sized[] = {
                {KBV_NR_MODIFY_PDEV_GUID, sizeof(modify_pdev_guid)}, {KBV_NR_RESUME_PDEV_GUID, sizeof(pdev_guid_req)},
                {KBV_NR_PAUSE_PDEV_GUID, sizeof(pdev_guid_req)},    {KBV_NR_SET_ALIAS_CHECK, sizeof(set_alias_check)},
                {KBV_NR_ENUMERATE_DEV, sizeof(ioctl_enumerate_dev)},
            };
            // Stays the answer when no row matches. A known number with the wrong record size
            // gives -EINVAL instead, so a caller can tell an unknown request from a mismatched
            // structure.
            r = -ENOTTY;
            for (auto &s : sized) {
                if (!dir_ok || s.nr != nr) continue;
                // Checked before the cast below, so a handler does not treat a record of another
                // declared size as its own type.
                if (req != KBV_ALIAS_REQ(nr, s.size)) {
                    r = -EINVAL;   // the record size in the number is not this record's
                    break;
                }
                switch (nr) {
                    case KBV_NR_MODIFY_PDEV_GUID: r = modify_guid(m, static_cast<modify_pdev_guid *>(arg)); break;
                    case KBV_NR_RESUME_PDEV_GUID: r = hold_guid(m, static_cast<pdev_guid_req *>(arg), false); break;
                    case KBV_NR_PAUSE_PDEV_GUID: r = hold_guid(m, static_cast<pdev_guid_req *>(arg), true); break;
                    case KBV_NR_SET_ALIAS_CHECK: {
                        std::lock_guard<std::mutex> g(m->mu);
                        m->alias_check = static_cast<set_alias_check *>(arg)->enable_alias_check != 0;
                        r = 0;
                        break;
                    }
                    case KBV_NR_ENUMERATE_DEV: r = enumerate_dev(m, static_cast<ioctl_enumerate_dev *>(arg)); break;
                }
                break;
            }
            break;
        }
    }
    // Handlers return negative errnos and kbv_refuse takes the positive value. The early refusals
    // above have returned already, so they are not reported twice.
    if (r < 0) kbv_refuse(m, req, -r, "request refused");
    return r;
}
