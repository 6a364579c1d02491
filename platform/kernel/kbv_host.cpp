// Host side: initiators of the outside target drivers, their upcalls and completions.
#include "kbv_host.h"

#include <cerrno>
#include <cstring>

#include "bv_clock.h"
#include "bvntrace.h"
#include "kbv_internal.h"

namespace {

constexpr uint32_t kMaxResetItems = 1024;
constexpr uint64_t kXferSpareBytes = 64ull << 20;   // transfer buffers kept for reuse, in all

// A transfer buffer of at least len bytes (under m->mu). Buffers are kept for the next command
// instead of going back to the heap, where a fresh megabyte costs its page faults every time; sizes
// are rounded up to a power of two so that one buffer serves commands of nearby lengths.
uint8_t *xfer_take(kbv_mod *m, uint32_t len, uint32_t *cap) {
    uint32_t want = 4096;
    while (want < len && want < (1u << 31)) want <<= 1;
    auto it = m->xfer_spare.find(want);
    if (it != m->xfer_spare.end()) {
        uint8_t *p = it->second;
        m->xfer_spare.erase(it);
        m->xfer_spare_bytes -= want;
        *cap = want;
        return p;
    }
    *cap = want;
    return static_cast<uint8_t *>(malloc(want));
}

// Gives a transfer buffer back for reuse, or to the heap when enough are kept (under m->mu).
void xfer_give(kbv_mod *m, uint8_t *p, uint32_t cap) {
    if (!p) return;
    if (m->shut || m->xfer_spare_bytes + cap > kXferSpareBytes) {
        free(p);
        return;
    }
    m->xfer_spare.emplace(cap, p);
    m->xfer_spare_bytes += cap;
}

// What the host sees for a status the server completed with.
void map_status(int32_t raw, const uint8_t *sense, uint32_t sense_len, kbv_host_result *r) {
    uint32_t s = uint32_t(raw);
    r->raw_status = raw;
    r->sense_len = 0;
    auto check = [r](uint8_t key, uint8_t asc) {
        r->scsi_status = 2;
        r->sense_len = san_build_sense(r->sense, key, asc, 0);
    };
    if (s == 0 || s == 0x80000000u) {
        r->scsi_status = 0;
    } else if (raw > 0 && (s & 0xFF00) == 0x400 && s < 0x500) {
        r->scsi_status = uint8_t(s & 0xFF);
    } else if (raw > 0 && (s & 0xFF00) == 0x600 && s < 0x700) {
        r->scsi_status = 2;
        if (sense && sense_len) {
            r->sense_len = std::min<uint32_t>(sense_len, sizeof r->sense);
            memcpy(r->sense, sense, r->sense_len);
        } else {
            r->sense_len = san_build_sense(r->sense, uint8_t(s & 0x0F), 0, 0);
        }
    } else if (raw == -6) {
        check(5, 0x25);
    } else if (raw == -22) {
        check(5, 0x24);
    } else if (raw == -12) {
        r->scsi_status = 0x28;   // TASK SET FULL
    } else {
        check(4, 0x44);   // 0x100, 0x800 and every other failure
    }
}

// Completes a command to its host on the host thread, unless the initiator has gone.
void deliver(kbv_mod *m, void *ini_token, kbv_host_done_fn done, void *user, const kbv_host_result &res) {
    kbv_host_post(m, [m, ini_token, done, user, res] {
        std::lock_guard<std::recursive_mutex> cb(m->host_cb_mu);
        {
            std::lock_guard<std::mutex> g(m->mu);
            auto it = m->initiators.find(ini_token);
            if (it == m->initiators.end()) return;   // dropped: the initiator is gone
            it->second->outstanding--;
        }
        if (done) done(user, &res);
    });
}

void refuse_locally(kbv_mod *m, kbv_initiator *ini, int32_t raw, kbv_host_done_fn done, void *user) {
    kbv_host_result res{};
    map_status(raw, nullptr, 0, &res);
    {
        std::lock_guard<std::mutex> g(m->mu);
        ini->outstanding++;
    }
    deliver(m, ini->token, done, user, res);
}

// Waits for the answer to one upcall; the answer function may outlive the wait.
struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, gone = false, timed_out = false;
    int32_t result = 0;
};
struct WaiterGuard {
    std::shared_ptr<Waiter> w;
    ~WaiterGuard() {
        if (!w) return;
        std::lock_guard<std::mutex> g(w->mu);
        if (!w->done) {
            w->gone = true;   // the module dropped the record unanswered
            w->cv.notify_all();
        }
    }
};

int wait_answer(const std::shared_ptr<Waiter> &w, uint64_t deadline) {
    std::unique_lock<std::mutex> lk(w->mu);
    if (!bv_cond_wait_until(w->cv, lk, deadline, [&] { return w->done || w->gone; })) {
        w->timed_out = true;
        return -ETIMEDOUT;
    }
    return w->done ? w->result : -ESHUTDOWN;
}

// Queues an upcall that waits for its answer. late() runs when the answer comes after the time-out.
int ask(kbv_mod *m, uint32_t type, const void *body, size_t len, std::function<void(int32_t)> late = nullptr) {
    uint64_t deadline;   // counts from the request
    {
        std::lock_guard<std::mutex> g(m->mu);
        deadline = bv_mono_us() + uint64_t(m->set.host_answer_timeout_ms) * 1000;
    }
    auto w = std::make_shared<Waiter>();
    auto guard = std::make_shared<WaiterGuard>();
    guard->w = w;
    auto answer = [w, guard, late](int32_t res) {
        std::lock_guard<std::mutex> g(w->mu);
        w->done = true;
        w->result = res;
        if (w->timed_out && late) late(res);
        w->cv.notify_all();
    };
    if (!kbv_q_push(m, type, body, len, nullptr, 0, 0, answer)) return -EAGAIN;
    guard.reset();
    return wait_answer(w, deadline);
}

void quiet_detach(kbv_mod *m, int handle) {
    BREVAN_VDEV_DETACH_UPCALL_STRUCT b{handle};
    kbv_q_push(m, UP_DETACH_QUIET, &b, sizeof b, nullptr, 0, 0, [](int32_t) {}, nullptr, true);
}

}  // namespace

kbv_initiator *kbv_host_new(int transport, kbv_host_detach_fn on_detach, void *user) {
    if (transport != KBV_TRANSPORT_FC && transport != KBV_TRANSPORT_ISCSI) return nullptr;
    int err = 0;
    auto m = kbv_mod_acquire(&err);
    if (!m) return nullptr;
    auto *ini = new kbv_initiator;
    ini->transport = transport;
    ini->on_detach = on_detach;
    ini->user = user;
    ini->mod = m;
    std::lock_guard<std::mutex> g(m->mu);
    ini->token = kbv_token_new(m.get());
    m->initiators[ini->token] = ini;
    return ini;
}

void kbv_host_free(kbv_initiator *ini) {
    if (!ini) return;
    if (auto m = ini->mod.lock()) {
        std::lock_guard<std::recursive_mutex> cb(m->host_cb_mu);
        std::lock_guard<std::mutex> g(m->mu);
        m->initiators.erase(ini->token);
        for (auto &c : m->host_cmds)
            if (c.second->ini == ini) c.second->ini = nullptr;
    }
    delete ini;
}

void *kbv_host_token(const kbv_initiator *ini) { return ini ? ini->token : nullptr; }

int kbv_host_attach(kbv_initiator *ini, uint32_t vdev_id, int client_id, int attach_mode, int host, int channel,
                    int id, int lun) {
    auto m = ini ? ini->mod.lock() : nullptr;
    if (!m) return -ENODEV;
    BREVAN_VDEV_ATTACH_UPCALL_STRUCT b{vdev_id, client_id, attach_mode, ini->token, host, channel, id, lun};
    std::weak_ptr<kbv_mod> wm = m;
    int r = ask(m.get(), UP_ATTACH, &b, sizeof b, [wm](int32_t late) {
        // A positive answer after the time-out is undone.
        if (late > 0)
            if (auto mm = wm.lock()) quiet_detach(mm.get(), late);
    });
    if (r > 0) {
        std::lock_guard<std::mutex> g(m->mu);
        ini->handle = r;
        ini->detached_by_kernel = false;
    }
    return r;
}

int kbv_host_detach(kbv_initiator *ini, bool quiet) {
    auto m = ini ? ini->mod.lock() : nullptr;
    if (!m) return -ENODEV;
    BREVAN_VDEV_DETACH_UPCALL_STRUCT b{};
    {
        std::lock_guard<std::mutex> g(m->mu);
        if (ini->handle <= 0) return -EINVAL;
        b.attach_handle = ini->handle;
        ini->detaching = ini->handle;
    }
    int r = ask(m.get(), quiet ? UP_DETACH_QUIET : UP_DETACH, &b, sizeof b);
    std::lock_guard<std::mutex> g(m->mu);
    if (r >= 0) ini->handle = 0;
    ini->detaching = 0;
    return r;
}

int kbv_host_detach_all(kbv_initiator *ini) {
    auto m = ini ? ini->mod.lock() : nullptr;
    if (!m) return -ENODEV;
    BREVAN_VDEV_DETACH_ALL_UPCALL_STRUCT b{ini->token};
    int r = ask(m.get(), UP_DETACH_ALL, &b, sizeof b);
    if (r >= 0) {
        std::lock_guard<std::mutex> g(m->mu);
        ini->handle = 0;
    }
    return r;
}

// The wait of kbv_host_exec_sync. Its answer skips the host-completion thread: the caller is
// woken by the thread that completes the command, and data the server left in the transfer buffer
// is copied by the caller itself, so drives reading at once are not all copied on one thread.
struct kbv_host_sync {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    kbv_host_result *res;
    uint8_t *xfer = nullptr;   // handed over with data still to copy, from xfer_at, xfer_n bytes
    uint32_t xfer_cap = 0, xfer_at = 0, xfer_n = 0;
};

namespace {

void sync_done(void *u, const kbv_host_result *rr) {
    auto *sp = static_cast<kbv_host_sync *>(u);
    std::lock_guard<std::mutex> g(sp->mu);
    *sp->res = *rr;
    sp->done = true;
    sp->cv.notify_all();
}

int exec_cmd(kbv_initiator *ini, const uint8_t *cdb, uint32_t cdblen, const void *data_out, uint32_t out_len,
             void *data_in, uint32_t in_len, kbv_host_done_fn done, void *user, kbv_host_sync *sync);

}  // namespace

int kbv_host_exec(kbv_initiator *ini, const uint8_t *cdb, uint32_t cdblen, const void *data_out, uint32_t out_len,
                  void *data_in, uint32_t in_len, kbv_host_done_fn done, void *user) {
    return exec_cmd(ini, cdb, cdblen, data_out, out_len, data_in, in_len, done, user, nullptr);
}

namespace {

int exec_cmd(kbv_initiator *ini, const uint8_t *cdb, uint32_t cdblen, const void *data_out, uint32_t out_len,
             void *data_in, uint32_t in_len, kbv_host_done_fn done, void *user, kbv_host_sync *sync) {
    auto m = ini ? ini->mod.lock() : nullptr;
    if (!m) return -ENODEV;
    if (!cdb || cdblen == 0 || (out_len && in_len) || (out_len && !data_out) || (in_len && !data_in)) return -EINVAL;
    uint32_t len = out_len ? out_len : in_len;
    bool datain = in_len != 0;
    uint8_t op = cdb[0];
    auto *c = new kbv_host_cmd{};
    BREVAN_VDEV_EXEC_UPCALL_STRUCT b;
    memset(&b, 0, sizeof b);
    bool tail = false;
    int32_t local = 0;
    {
        std::lock_guard<std::mutex> g(m->mu);
        if (m->shut) local = -ESHUTDOWN;
        else if (ini->detached_by_kernel || ini->handle <= 0) local = -6;   // the server asked for this handle back
    }
    if (local) {
        delete c;
        refuse_locally(m.get(), ini, local, done, user);
        return 0;
    }
    {
        std::lock_guard<std::mutex> g(m->mu);
        bool param_list = op == 0x15 || op == 0x55 || op == 0x5F;
        tail = len && ((!datain && (m->set.dataout_tail_all || param_list)) || op == 0x5E);
        c->token = kbv_token_new(m.get());
        c->ini = ini;
        c->len = len;
        c->datain = datain;
        c->host_in = data_in;
        c->host_in_len = in_len;
        c->done = done;
        c->user = user;
        c->sync = sync;
        c->xfer = xfer_take(m.get(), len, &c->xfer_cap);
        if (!c->xfer) local = 0x408;
    }
    if (local) {
        delete c;
        refuse_locally(m.get(), ini, local, done, user);
        return 0;
    }
    // Data-out fills the buffer; data-in starts from zeros, so bytes the server leaves alone never
    // carry an earlier command's data. The buffer is this call's alone until it is registered below.
    if (out_len) memcpy(c->xfer, data_out, out_len);
    else if (in_len) memset(c->xfer, 0, in_len);
    {
        std::lock_guard<std::mutex> g(m->mu);
        b.attach_handle = ini->handle;
        b.cmdlen = cdblen;
        memcpy(b.command, cdb, std::min<uint32_t>(cdblen, 16));
        b.psOrigKernBufDescr = m->tok_orig_desc;
        brevan_bufferdesc &d = b.s_KernBufDescr;
        if (len) {
            d.buftype = BV_BUF_FLAT;
            d.bufptr = c->xfer;
            d.buflen = len;
            d.is_datain = datain;
            d.bufsrc = uint32_t(ini->transport);
            d.orig_bufptr = c->xfer;
            d.orig_buftype = BV_BUF_FLAT;
            d.origbuflen = len;
        }
        b.user_post = m->tok_host_post;
        b.user_param = c->token;
        b.kern_idres = c->token;
        m->host_cmds[c->token] = c;
        m->xfer_ranges[reinterpret_cast<uintptr_t>(c->xfer)] = len ? len : 1;
        ini->outstanding++;
    }
    if (kbv_q_push(m.get(), UP_EXEC, &b, sizeof b, tail ? c->xfer : nullptr, tail ? len : 0, 0)) return 0;
    // No room in the queue: the host hears BUSY.
    {
        std::lock_guard<std::mutex> g(m->mu);
        m->host_cmds.erase(c->token);
        m->xfer_ranges.erase(reinterpret_cast<uintptr_t>(c->xfer));
        ini->outstanding--;
        xfer_give(m.get(), c->xfer, c->xfer_cap);
    }
    delete c;
    refuse_locally(m.get(), ini, 0x408, done, user);
    return 0;
}

}  // namespace

int kbv_host_exec_sync(kbv_initiator *ini, const uint8_t *cdb, uint32_t cdblen, const void *data_out,
                       uint32_t out_len, void *data_in, uint32_t in_len, kbv_host_result *res) {
    kbv_host_sync s;
    s.res = res;
    int r = exec_cmd(ini, cdb, cdblen, data_out, out_len, data_in, in_len, sync_done, &s, &s);
    if (r) return r;
    std::unique_lock<std::mutex> lk(s.mu);
    s.cv.wait(lk, [&] { return s.done; });
    if (!s.xfer) return 0;
    lk.unlock();
    memcpy(data_in, s.xfer + s.xfer_at, s.xfer_n);
    res->data_in_len = s.xfer_n;
    if (auto m = ini->mod.lock()) {
        std::lock_guard<std::mutex> g(m->mu);
        xfer_give(m.get(), s.xfer, s.xfer_cap);
    } else {
        free(s.xfer);
    }
    return 0;
}

uint32_t kbv_host_frame_timeout_ms() {
    auto m = kbv_mod_current();
    if (!m) return kbv_settings{}.host_frame_timeout_ms;
    std::lock_guard<std::mutex> g(m->mu);
    return m->set.host_frame_timeout_ms;
}

int kbv_host_outstanding() {
    auto m = kbv_mod_current();
    if (!m) return 0;
    std::lock_guard<std::mutex> g(m->mu);
    return int(m->host_cmds.size());
}

int kbv_host_reset(int is_client, const uint32_t *items, uint32_t num_items, kbv_host_reset_fn done, void *user) {
    if (num_items > kMaxResetItems || (num_items && !items)) return -EINVAL;   // the server would not complete it
    int err = 0;
    auto m = kbv_mod_acquire(&err);
    if (!m) return -ENODEV;
    auto rs = std::make_shared<kbv_reset>();
    rs->done = done;
    rs->user = user;
    kbv_mod *mp = m.get();
    S_BREVAN_VDEV_RESET b{};
    {
        std::lock_guard<std::mutex> g(m->mu);
        if (m->shut) return -ESHUTDOWN;
        rs->token = kbv_token_new(mp);
        m->resets[rs->token] = rs;
        b = S_BREVAN_VDEV_RESET{is_client, num_items, m->tok_reset_post, rs->token};
        kbv_deadline_add(mp, bv_mono_us() + uint64_t(m->set.host_answer_timeout_ms) * 1000, [mp, rs] {
            if (rs->settled.exchange(true)) return;
            {
                std::lock_guard<std::mutex> g2(mp->mu);
                mp->resets.erase(rs->token);
            }
            tlog_msg(1, "kbv: host reset not completed in time");
            kbv_host_post(mp, [rs] { if (rs->done) rs->done(rs->user, -ETIMEDOUT); });
        });
    }
    if (!kbv_q_push(mp, UP_RESET, &b, sizeof b, items, num_items * sizeof(uint32_t), 0)) {
        rs->settled = true;
        std::lock_guard<std::mutex> g(m->mu);
        m->resets.erase(rs->token);
        return -EAGAIN;
    }
    return 0;
}

// --- control-device requests of the host side ------------------------------------------------------

// Whether n bytes of a flat result lie in the command's own transfer buffer; *at their offset.
static bool in_xfer(const kbv_host_cmd *c, const brevan_bufferdesc &d, uint32_t n, uint32_t *at) {
    auto p = reinterpret_cast<uintptr_t>(d.bufptr) + d.bufofs, lo = reinterpret_cast<uintptr_t>(c->xfer);
    if (!d.bufptr || p < lo || p - lo > c->xfer_cap || n > c->xfer_cap - (p - lo)) return false;
    *at = uint32_t(p - lo);
    return true;
}

int kbv_post_it(kbv_mod *m, brevan_post_it_req *r) {
    kbv_host_cmd *c;
    {
        std::lock_guard<std::mutex> g(m->mu);
        auto it = m->host_cmds.find(r->kern_idres);
        if (it == m->host_cmds.end() || r->user_post != m->tok_host_post) return -ENOENT;
        c = it->second;
        m->host_cmds.erase(it);
        m->xfer_ranges.erase(reinterpret_cast<uintptr_t>(c->xfer));
    }
    const vdev_result &v = r->user_vdevres;
    kbv_host_result res{};
    map_status(int32_t(v.status), v.sense_data, v.sense_data_length, &res);
    // Data-in is copied now: the server frees its buffers as soon as this returns.
    uint32_t n = c->datain ? std::min(v.actual_length, c->host_in_len) : 0;
    uint8_t *dst = static_cast<uint8_t *>(c->host_in);
    // Data in our own transfer buffer goes to a synchronous caller with the buffer.
    uint32_t at = 0;
    bool defer = c->sync && n && v.bufdescr.buftype == BV_BUF_FLAT && v.status != 0x80000000u &&
                 in_xfer(c, v.bufdescr, std::min(n, v.bufdescr.buflen), &at);
    if (defer) {
        n = std::min(n, v.bufdescr.buflen);
    } else if (n && v.bufdescr.buftype != BV_BUF_NONE) {
        std::vector<iovec> pieces;
        n = std::min(n, v.bufdescr.buflen);
        if (kbv_buffer_iov(v.bufdescr, n, &pieces)) {
            for (auto &p : pieces) {
                memcpy(dst + res.data_in_len, p.iov_base, p.iov_len);
                res.data_in_len += uint32_t(p.iov_len);
            }
        }
    } else if (n && v.bufops && v.bufops->getsegment) {
        if (!v.bufops->setpos || v.bufops->setpos(v.bufops_param, 0) >= 0) {
            while (res.data_in_len < n) {
                uint32_t k = n - res.data_in_len;
                void *p = v.bufops->getsegment(v.bufops_param, &k);
                if (!p || !k) break;
                k = std::min(k, n - res.data_in_len);
                memcpy(dst + res.data_in_len, p, k);
                res.data_in_len += k;
            }
        }
    }
    void *ini_token = nullptr;
    {
        std::lock_guard<std::mutex> g(m->mu);
        if (v.status == 0x80000000u) m->given_away++;   // the transfer buffer stays with the server
        else if (!defer) xfer_give(m, c->xfer, c->xfer_cap);
        if (c->ini) ini_token = c->ini->token;
        // The caller waits in kbv_host_exec_sync, so its initiator is there: counted out here.
        if (c->sync && c->ini) c->ini->outstanding--;
    }
    if (c->sync) {
        kbv_host_sync *s = c->sync;
        std::lock_guard<std::mutex> g(s->mu);
        *s->res = res;
        if (defer) {
            s->xfer = c->xfer;
            s->xfer_cap = c->xfer_cap;
            s->xfer_at = at;
            s->xfer_n = n;
        }
        s->done = true;
        s->cv.notify_all();   // under the lock: the caller's wait ends, and with it the record
    } else if (ini_token) {
        deliver(m, ini_token, c->done, c->user, res);
    }
    delete c;
    return 0;
}

int kbv_reset_done(kbv_mod *m, brevan_vdev_reset_done_req *r) {
    std::shared_ptr<kbv_reset> rs;
    {
        std::lock_guard<std::mutex> g(m->mu);
        auto it = m->resets.find(r->res.user_param);
        if (r->user_post != m->tok_reset_post || it == m->resets.end()) return -ENOENT;
        rs = it->second;
        m->resets.erase(it);
    }
    if (rs->settled.exchange(true)) return -ENOENT;
    int status = int(r->res.status);
    kbv_host_post(m, [rs, status] { if (rs->done) rs->done(rs->user, status); });
    return 0;
}

int kbv_detach_callback(kbv_mod *m, brevan_detach_callback_req *r) {
    std::lock_guard<std::mutex> g(m->mu);
    auto it = m->initiators.find(r->detach_callback);
    if (it == m->initiators.end()) return -EINVAL;
    kbv_initiator *ini = it->second;
    int handle = r->attach_handle;
    // The server releases a handle the initiator is detaching and then tells it (a detach that is not
    // quiet): the initiator has let go already, so nothing is asked back.
    if (ini->detaching == handle) return 0;
    ini->detached_by_kernel = true;
    void *token = ini->token;
    kbv_host_post(m, [m, token, handle] {
        std::lock_guard<std::recursive_mutex> cb(m->host_cb_mu);
        kbv_initiator *i;
        {
            std::lock_guard<std::mutex> g2(m->mu);
            auto f = m->initiators.find(token);
            if (f == m->initiators.end()) return;
            i = f->second;
            // Released meanwhile (by the initiator's own detach, or an earlier notice): once is enough.
            if (i->handle != handle || i->detaching == handle) return;
            i->handle = 0;
        }
        if (i->on_detach) i->on_detach(i->user, i, handle);
        else quiet_detach(m, handle);
    });
    return 0;
}

void kbv_host_fail_all(kbv_mod *m) {
    for (auto &e : m->host_cmds) {
        kbv_host_cmd *c = e.second;
        kbv_host_result res{};
        map_status(-ESHUTDOWN, nullptr, 0, &res);
        if (c->ini) deliver(m, c->ini->token, c->done, c->user, res);
        m->xfer_ranges.erase(reinterpret_cast<uintptr_t>(c->xfer));
        free(c->xfer);
        delete c;
    }
    m->host_cmds.clear();
    for (auto &e : m->resets) {
        auto rs = e.second;
        if (!rs->settled.exchange(true)) kbv_host_post(m, [rs] { if (rs->done) rs->done(rs->user, -ESHUTDOWN); });
    }
    m->resets.clear();
}

// A hosted-backup request is complete once: its status, lengths, sense and data-in bytes are recorded
// and a kernel buffer it carried is released.
int kbv_hosted_complete(kbv_mod *m, HOST_BACKUP_UPCALL_STRUCT *r) {
    std::lock_guard<std::mutex> g(m->mu);
    auto it = m->hosted_reqs.find(r->kern_tlereq);
    if (it == m->hosted_reqs.end() || it->second.completed) return -EINVAL;
    kbv_hosted &h = it->second;
    const TLE_REQUEST &q = r->user_tlereq;
    h.completed = true;
    h.result.status = q.uiStatus;
    h.result.data_len = q.uiDataLen;
    if (q.pSenseData && q.uiSenseDataLen) {
        uint32_t n = std::min<uint32_t>(q.uiSenseDataLen, 256);
        h.result.sense.assign(q.pSenseData, q.pSenseData + n);
    }
    if (h.datain && q.DataPtr) {
        uint32_t n = std::min(q.uiDataLen, h.len);
        const auto *p = static_cast<const uint8_t *>(q.DataPtr);
        h.result.data_in.assign(p, p + n);
    }
    if (h.kbuf) {
        m->xfer_ranges.erase(reinterpret_cast<uintptr_t>(h.kbuf));
        free(h.kbuf);
        h.kbuf = nullptr;
    }
    return 0;
}
