// Device shutdown, removal, mirror links, statistics and the watermark notice.
#include "vdev_teardown.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "brevan_ioctl.h"
#include "bvntrace.h"
#include "mgt_ioctl.h"
#include "mgt_mirror_hooks.h"
#include "mgt_vdev.h"
#include "mirror_record.h"
#include "sanrpc.h"
#include "sio_critsec.h"
#include "zavivuipc.h"
#include "zv_thread.h"
#include "zv_util.h"

namespace {

constexpr int kPollTicks = 50;  // brevan_sleep units: 5 ms a poll

const char *rep_state_name(int step) {
    return step == 0 ? "idle" : "running";
}

// Removed devices whose execution records are still out, off the device table; true once the last
// one was released and a thread of its own frees the device.
std::mutex pending_lock;
std::map<brevan_vDevice *, bool> pending;

void call_detach_callback(int handle, void *cb) {
    if (!cb) return;
    if (kbv_is_kernel_address(cb)) {
        brevan_detach_callback_req req{handle, cb};
        int r = brevan_ctl_request(KBV_DETACH_CALLBACK, &req);
        if (r < 0)
            tlog_msg(0, "remove_resource : sending detach_callback failed.....iRet=%d. Err=%s", r,
                     strerror(-r));
        return;
    }
    reinterpret_cast<brevan_detach_fn>(cb)(handle);
}

// Every client dead; every live attachment of a client of the device becomes a zombie and its holder
// is told. With clear set the callback is forgotten first, so it is never called twice. Holders may
// let go from inside their callback, so the callbacks run after the walk.
void tell_attachments(brevan_vDevice *v, bool clear) {
    std::vector<std::pair<int, void *>> told;
    for (brevan_list_head *l = v->client_list.next; l != &v->client_list; l = l->next) {
        brevan_client *c = client_of_link(l);
        c->dead_client = 1;
        for (brevan_t *a = enumerate_attachment(nullptr); a; a = enumerate_attachment(a)) {
            if (a->vdev != v || a->client != c || a->attach.client_id == -1) continue;
            if (a->attach.zombie.exchange(1) != 0) continue;
            told.emplace_back(a->attach.attach_handle, a->attach.detach_callback);
            if (clear) a->attach.detach_callback = nullptr;
        }
    }
    for (auto &[handle, cb] : told) call_detach_callback(handle, cb);
}

void disable_chain(brevan_compound_dev *cd) {
    for (brevan_rDevice *s = cd->first; s; s = s->next_rdev) srdp_set_disabled(s, 1);
    if (cd->control_dev) srdp_set_disabled(cd->control_dev, 1);
}

void remove_chain(brevan_compound_dev *cd) {
    brevan_rDevice *s = cd->first;
    while (s) {
        brevan_rDevice *next = s->next_rdev;
        brevan_remove_srdp(s);
        s = next;
    }
    cd->first = cd->last = nullptr;
    cd->childCount = 0;
}

void fill_blkdev(blkdev_info *out, const brevan_blockdev &d) {
    out->kbRead = d.kbRead / 1024;
    out->kbWritten = d.kbWritten / 1024;
    out->readCmd = d.readCmd;
    out->writeCmd = d.writeCmd;
    out->otherCmd = d.otherCmd;
    out->readError = d.readError;
    out->writeError = d.writeError;
    out->otherError = d.otherError;
}

// What brevan_cleanup_vdev does after the /proc entry is gone.
void free_device(brevan_vDevice *v) {
    brevan_cleanup_mdev(v);
    mgt_umap().cleanup_umap(v, 0);
    remove_chain(&v->dev);
    while (!brevan_list_empty(&v->client_list)) {
        brevan_client *c = client_of_link(v->client_list.next);
        qlnmem_lock();
        brevan_list_del(&c->link);
        v->client_count--;
        qlnmem_unlock();
        c->~brevan_client();
        qln_objectlist_free(client_pool, c);
    }
    free_all_inqdata(v);
    free_vdev(uint32_t(v->vdev));
}

// Takes a device out of the table without freeing it: look-ups by id fail from here on. With
// pending_lock held.
void park_locked(brevan_vDevice *v) {
    qlnmem_lock();
    vdevs.tree.erase(uintptr_t(uint32_t(v->vdev)));
    qlnmem_unlock();
    pending.emplace(v, false);
}
void park_device(brevan_vDevice *v) {
    std::lock_guard<std::mutex> g(pending_lock);
    park_locked(v);
}

void *free_parked(void *arg) {
    auto *v = static_cast<brevan_vDevice *>(arg);
    // Back into the table for the moment it takes free_vdev to find and release it; the id cannot
    // have been taken meanwhile (code 2 refuses ids still pending, and it stays pending until freed).
    qlnmem_lock();
    vdevs.tree[uintptr_t(uint32_t(v->vdev))] = v;
    qlnmem_unlock();
    tlog_msg(1, "vdev %d: last outstanding command released, freeing the removed device", v->vdev);
    // Not under pending_lock: freeing waits on the event thread (attachments leave there), and the
    // event thread takes that lock for every record it releases, of any device.
    free_device(v);
    std::lock_guard<std::mutex> g(pending_lock);
    pending.erase(v);
    return nullptr;
}

}  // namespace

std::atomic<int> stop_replication_grace_polls{21};

int stop_replication(brevan_vDevice *svdp) {
    brevan_umap_area *area = svdp->rep_umap;
    auto running = [area] { return area && area->replication_in_progress != 0; };
    // The replication server writes the word under the transport's critical section.
    auto held = [svdp] { return std::atomic_ref<void *>(svdp->repconn).load() != nullptr; };
    if (!held() && !running()) return 1;
    if (held()) mgt_repserver().hangup_repconn(svdp);
    if (running()) {
        tlog_msg(1, "stop_replication, stopping vdev %d, state %s", svdp->vdev,
                 rep_state_name(area->replication_in_progress));
        mgt_repclient().replication_stop(&area->rep_copy);
    }
    const int grace = stop_replication_grace_polls.load();
    const int limit = std::max(1200, grace + 1200 - 21);
    int polls = 0;
    for (; polls < limit && running(); ++polls) {
        if (polls == grace || (polls > grace && (polls - grace) % 201 == 0)) {
            // The run state changes under the transport's critical section only.
            _enter_sio_critsec();
            const rep_copy &rc = area->rep_copy;
            const int connected = rc.connected, hConn = rc.hConn;
            _leave_sio_critsec();
            int err = connected ? SANRPCDisconnect(hConn, 1) : SANRPCCancelConnect(hConn);
            tlog_msg(1, "stop_replication, tried disconnect, err=%d, hConn %d, state %s", err, hConn,
                     rep_state_name(area->replication_in_progress));
        }
        brevan_sleep(kPollTicks);
    }
    bool still_running = running();
    if (still_running)
        tlog_msg(0, "could not gracefully stop replication for vdev %d, state %s", svdp->vdev,
                 rep_state_name(area->replication_in_progress));
    for (; polls < limit && held(); ++polls) brevan_sleep(kPollTicks);
    if (held()) tlog_msg(0, "could not hangup replica connection for vdev %d", svdp->vdev);
    return !still_running && !held() ? 1 : 0;
}

int brevan_process_shutdown_vdev(int dev_id) {
    brevan_vDevice *v = get_vdev(uint32_t(dev_id));
    if (!v) {
        tlog_msg(1, "brevan_process_shutdown_vdev, vdev (%d) not found", dev_id);
        return 0;
    }
    v->shutting_down = 1;
    stop_replication(v);
    tell_attachments(v, false);
    for (int i = 0; i < 200 && std::atomic_ref<int32_t>(v->attached).load() > 0; ++i)
        brevan_sleep(kPollTicks);
    return 0;
}

int brevan_process_remove_resource_by_id(int dev_id, int graceful) {
    brevan_vDevice *v = get_vdev(uint32_t(dev_id));
    if (!v) {
        tlog_msg(1, "vdev (%d) is already removed", dev_id);
        return 0;
    }
    v->shutting_down = 1;
    if (!stop_replication(v)) tlog_msg(0, "could not gracefully stop replication for vdev %d", dev_id);
    for (int i = 0; i < 2400 && v->exec_cmdsout > 0; ++i) brevan_sleep(kPollTicks);
    if (v->exec_cmdsout > 0)
        tlog_msg(0, "there are still %u outstanding commands, shutting down anyway",
                 unsigned(v->exec_cmdsout.load()));
    tell_attachments(v, true);
    auto busy = [v] {
        return std::atomic_ref<int32_t>(v->attached).load() > 0 ||
               std::atomic_ref<int>(v->cdev_open_count).load() > 0;
    };
    for (int i = 0; i < 200 && busy(); ++i) brevan_sleep(kPollTicks);
    if (busy())
        tlog_msg(0, "attached(%d), cdev_open_count(%d), shutting down anyway", v->attached,
                 v->cdev_open_count);
    if (graceful) mgt_umap().save_vdev_umap(v);
    if (brevan_mirror *m = v->mirrorDev) {
        if (!graceful) m->aborting = 1;
        mgt_mirror().mirror_shutdown(m);
    }
    if (v->exec_cmdsout > 0) {
        // Late completions still name the device: it leaves the table now and is freed by the last one.
        brevan_disable_vdev_segments(v);
        remove_brevan_proc_dir_device(v);
        park_device(v);
        if (v->exec_cmdsout <= 0) brevan_vdev_exec_idle(v);
    } else {
        brevan_cleanup_vdev(v);
    }
    num_active_vdev--;
    return 0;
}

void brevan_cleanup_vdev(brevan_vDevice *svdp) {
    // The release of an execution record still reaches the device after its count drops (its waiters
    // are woken under pending_lock): the device is freed only after the last one, and not while
    // records are out at all (as removal does, it then waits for them and leaves the freeing to the
    // last one).
    for (int i = 0; i < 2400 && svdp->exec_cmdsout > 0; ++i) brevan_sleep(kPollTicks);
    {
        std::lock_guard<std::mutex> g(pending_lock);
        if (svdp->exec_cmdsout > 0) {
            tlog_msg(0, "vdev %d: %u outstanding commands, freed by the last one", svdp->vdev,
                     unsigned(svdp->exec_cmdsout.load()));
            brevan_disable_vdev_segments(svdp);
            remove_brevan_proc_dir_device(svdp);
            park_locked(svdp);
            return;
        }
    }
    remove_brevan_proc_dir_device(svdp);
    free_device(svdp);
}

void brevan_disable_vdev_segments(brevan_vDevice *svdp) {
    disable_chain(&svdp->dev);
    if (svdp->control_dev) srdp_set_disabled(svdp->control_dev, 1);
    if (brevan_mirror *m = svdp->mirrorDev) {
        disable_chain(&m->mdev);
        if (m->control_dev) srdp_set_disabled(m->control_dev, 1);
    }
}

void brevan_vdev_exec_done(uint32_t vid) {
    brevan_vDevice *v = nullptr;
    bool removed = false;
    {
        std::lock_guard<std::mutex> g(pending_lock);
        // Looked up under the lock, so a removal cannot park the device between the look-up and the
        // count: its last release would then free nothing.
        v = get_vdev(vid);
        if (!v) {
            for (auto &[p, freeing] : pending)
                if (uint32_t(p->vdev) == vid && !freeing) v = p;
            removed = v != nullptr;
        }
        if (!v) return;
        --v->exec_cmdsout;
        wq_wake(&v->exec_wait);
    }
    if (removed) brevan_vdev_exec_idle(v);
}

void brevan_vdev_exec_idle(brevan_vDevice *svdp) {
    {
        // Claimed under the lock: the last release and the removal may both see the count at 0, and
        // only one of them may free the device.
        std::lock_guard<std::mutex> g(pending_lock);
        auto it = pending.find(svdp);
        if (it == pending.end() || it->second || svdp->exec_cmdsout > 0) return;
        it->second = true;
    }
    // Freeing waits on the event thread's work, so it never runs on the caller's thread.
    if (CREATE_THRD(free_parked, svdp) != 0) {
        tlog_msg(0, "vdev %d: cannot start the thread that frees it", svdp->vdev);
        std::lock_guard<std::mutex> g(pending_lock);
        pending[svdp] = false;
    }
}

bool brevan_vdev_removal_pending(uint32_t id) {
    std::lock_guard<std::mutex> g(pending_lock);
    for (auto &[v, freeing] : pending)
        if (uint32_t(v->vdev) == id) return true;
    return false;
}

// ---- mirrors --------------------------------------------------------------------------------------

brevan_mirror *brevan_alloc_mirror() {
    void *mem = qln_objectlist_alloc(mdev_pool);
    return mem ? new (mem) brevan_mirror() : nullptr;
}

void brevan_free_mirror(brevan_mirror *mirror) {
    if (!mirror) return;
    mirror->~brevan_mirror();
    qln_objectlist_free(mdev_pool, mirror);
}

brevan_umap_area *brevan_alloc_umap_area() {
    void *mem = qln_objectlist_alloc(umap_pool);
    return mem ? new (mem) brevan_umap_area() : nullptr;
}

void brevan_free_umap_area(brevan_umap_area *area) {
    if (!area) return;
    area->~brevan_umap_area();
    qln_objectlist_free(umap_pool, area);
}

void brevan_cleanup_mdev(brevan_vDevice *svdp) {
    brevan_mirror *m = svdp->mirrorDev;
    if (!m) return;
    // First, while the legs it may write through are still there.
    mgt_mirror().umap_shutdown(&m->umap);
    if (m->control_dev) brevan_remove_srdp(m->control_dev);
    m->control_dev = nullptr;
    svdp->mirrorDev = nullptr;
    remove_chain(&m->mdev);
    free(m->header_buf_pri);
    free(m->header_buf_sec);
    m->header_buf_pri = m->header_buf_sec = nullptr;
    brevan_free_mirror(m);
}

int brevan_unlink_mirror(brevan_vDevice *svdp) {
    brevan_mirror *m = svdp->mirrorDev;
    if (!m) {
        tlog_msg(1, "brevan_unlink_mirror(%d), already removed the link to mirror device, return 0",
                 svdp->vdev);
        return 0;
    }
    if (m->vdev != svdp) return -ENODEV;
    svdp->entry_dev = &svdp->dev.dev;
    if (m->num_active > 0 || m->num_waiting > 0)
        tlog_msg(1, "brevan_unlink_mirror(%d), waiting for mirror idle", svdp->vdev);
    while (m->num_active > 0 || m->num_waiting > 0) brevan_sleep(10);
    tlog_msg(1, "brevan_unlink_mirror(%d), shutting down mirror", svdp->vdev);
    mgt_mirror().mirror_shutdown(m);
    brevan_cleanup_mdev(svdp);
    return 0;
}

int brevan_mirror_device_swap(brevan_mirror *mirror) {
    brevan_vDevice *v = mirror->vdev;
    if (!v) {
        tlog_msg(0, "brevan_mirror_device_swap, mirror device has no primary device");
        return -EINVAL;
    }
    if (!v->control_dev) {
        tlog_msg(0, "brevan_mirror_device_swap, primary device has no control area");
        return -EINVAL;
    }
    if (!mirror->control_dev) {
        tlog_msg(0, "brevan_mirror_device_swap, mirror device has no control area");
        return -EINVAL;
    }
    std::swap(v->dev, mirror->mdev);
    std::swap(v->control_dev, mirror->control_dev);
    char guid[37];
    brevan_expand_guid(v->control_dev->pdev_guid, guid);
    char line[128];
    int n =
        snprintf(line, sizeof line, "vdev_mirror_primary %d %s %u", v->vdev, guid, v->control_dev->startblk);
    zavivuipc__invoke_ex_user(3, 0, line, n + 1, nullptr, nullptr, 0, 30);
    return 0;
}

// ---- watermark ------------------------------------------------------------------------------------

uint32_t watermark_limit_bits(int watermark, uint32_t blksize, int resolution) {
    int exp = 11 - resolution;
    for (uint32_t b = blksize / 512; b > 1; b >>= 1) ++exp;
    uint32_t limit = uint32_t(watermark);
    if (exp >= 0) {
        for (int i = 0; i < exp; ++i) {
            if (limit & 0x80000000u) return 0xFFFFFFFFu;
            limit <<= 1;
        }
        return limit;
    }
    return -exp >= 32 ? 0 : limit >> -exp;
}

void vdev_watermark_check(brevan_vDevice *svdp) {
    if (svdp->watermark == 0 || svdp->watermark == -1) return;
    brevan_umap_area *area = svdp->rep_umap;
    if (!area || !area->primary_umap_hires) return;
    if (area->replication_in_progress) return;
    int now = get_sec_jiffy();
    if (now - svdp->watermark_last_notify < 10) return;
    // retry_delay is kept in milliseconds; the error's age is in seconds.
    if (svdp->watermark_last_error &&
        int64_t(now - svdp->watermark_last_error) * 1000 < int64_t(uint32_t(svdp->retry_delay)))
        return;
    const rep_umap_header &hi = area->primary_umap_hires->hdr;
    uint32_t limit = watermark_limit_bits(svdp->watermark, svdp->dev.dev.blksize, int(hi.resolution));
    if (!svdp->watermark_last_error && !hi.watermark_hit && hi.bits_set < limit)
        return;
    svdp->watermark_last_notify = now;
    area->primary_umap_hires->hdr.watermark_hit = 1;
    if (area->primary_umap_lores) area->primary_umap_lores->hdr.watermark_hit = 1;
    char line[32];
    int n = snprintf(line, sizeof line, "watermark %d", svdp->vdev);
    zavivuipc__invoke_ex_user(3, 0, line, n + 1, nullptr, nullptr, 0, 30);
}

// ---- statistics -----------------------------------------------------------------------------------

namespace {

void vdev_info_of(brevan_vDevice *v, vdev_info *info);

}  // namespace

int brevan_get_vdev_info(vdev_info *info) {
    uint32_t id = info->vdev;
    brevan_vDevice *v = get_vdev(id);
    if (!v) {
        tlog_msg(0, "brevan_get_vdev_info, unable to find vdev (%d), return -EINVAL", int(id));
        return -EINVAL;
    }
    // Every counter is the event thread's (block operations, their completions and the clients'
    // counts run there): they are read there.
    run_in_event_context([&] { vdev_info_of(v, info); });
    return 0;
}

namespace {

void vdev_info_of(brevan_vDevice *v, vdev_info *info) {
    uint32_t id = uint32_t(v->vdev);
    memset(info, 0, sizeof *info);
    info->vdev = id;
    brevan_mirror *m = v->mirrorDev;
    const brevan_blockdev *head = &v->dev.dev;
    if (m)
        head = &m->dev;
    else if (v->devType == VDEV_TYPE_DIRECT && v->dev.first)
        head = &v->dev.first->dev;

    if (inqdata_page *p = locate_inqdata_record(v, -1); p && p->len >= 8) {
        static const char hex[] = "0123456789ABCDEF";
        for (int i = 0; i < 8; ++i) {
            info->szInqString[2 * i] = hex[p->data[i] >> 4];
            info->szInqString[2 * i + 1] = hex[p->data[i] & 15];
        }
        memcpy(info->szInqString + 16, p->data + 8, size_t(std::min(p->len - 8, 28)));
    }
    info->cmdsout = uint32_t(head->cmdsout);
    info->nblk = v->dev.dev.nblk;
    info->blksize = v->dev.dev.blksize;
    fill_blkdev(&info->blkdev, *head);
    info->rep_delta_sent = v->rep_delta_sent;
    info->rep_recent_throughput = v->rep_recent_throughput;
    info->rep_total_throughput = v->rep_total_throughput;

    uint32_t n = 0;
    for (brevan_rDevice *s = v->dev.first; s && n < VDEV_INFO_MAX_ENTRIES; s = s->next_rdev, ++n) {
        brevan_vdev_info_req req;
        memset(&req, 0, sizeof req);
        req.srdp = *s;
        int r = brevan_ctl_request(VTL_GET_VDEV_INFO, &req);
        if (r < 0) {
            tlog_msg(0, "sending VTL_GET_VDEV_INFO for vdev %d failed iRet=%d. Err=%s", int(id), r,
                     strerror(-r));
            continue;
        }
        rdev_info &e = info->primary_dev[n];
        e.host = uint32_t(req.a);
        e.channel = uint32_t(req.c);
        e.id = uint32_t(req.s);
        e.lun = uint32_t(req.l);
        e.startblk = s->startblk;
        e.endblk = s->endblk;
        fill_blkdev(&e.blkdev, req.srdp.dev);
    }
    info->rdevCount = n;

    if (m && m->vdev == v) {
        switch (m->state) {
            case 3:
                info->mirrorState = 0;
                break;
            case 2:
                info->mirrorState = 1;
                break;
            case 1:
                info->mirrorState = 2;
                info->resync_sector = m->resync_sector;
                break;
            default:
                info->mirrorState = -2;
                break;
        }
        info->mirror_recent_throughput = m->recent_throughput;
        info->mirror_total_throughput = m->total_throughput;
        uint32_t k = 0;
        for (brevan_rDevice *s = m->mdev.first; s && k < VDEV_INFO_MAX_ENTRIES; s = s->next_rdev, ++k) {
            rdev_info &e = info->mirror_dev[k];
            int a = 0, c = 0, t = 0, l = 0;
            if (srdp_get_acsl(s, &a, &c, &t, &l) == 0) {
                e.host = uint32_t(a);
                e.channel = uint32_t(c);
                e.id = uint32_t(t);
                e.lun = uint32_t(l);
            }
            e.startblk = s->startblk;
            e.endblk = s->endblk;
            fill_blkdev(&e.blkdev, s->dev);
        }
        info->mdevCount = k;
    } else {
        info->mirrorState = -1;
    }

    uint32_t nc = 0;
    qlnmem_lock();
    for (brevan_list_head *l = v->client_list.next; l != &v->client_list && nc < VDEV_INFO_MAX_ENTRIES;
         l = l->next, ++nc) {
        const brevan_client *c = client_of_link(l);
        client_info &e = info->clientList[nc];
        e.id = uint32_t(c->id);
        e.attribute = uint32_t(c->attribute);
        e.connattrib = uint32_t(c->connattrib);
        e.attached = uint32_t(c->attached);
        e.blkdev.kbRead = c->kbRead / 1024;
        e.blkdev.kbWritten = c->kbWritten / 1024;
        e.blkdev.readCmd = c->readCmd;
        e.blkdev.writeCmd = c->writeCmd;
        e.blkdev.otherCmd = c->otherCmd;
        e.blkdev.readError = c->readError;
        e.blkdev.writeError = c->writeError;
        e.blkdev.otherError = c->otherError;
    }
    qlnmem_unlock();
    info->clntCount = nc;
}

}  // namespace
