// Attachments: handles that bind one client of a virtual device to it, their release and the
// detach callbacks that tell a holder to let go.
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "brevan_resv.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "evtmgr.h"
#include "vdev.h"
#include "vdev_kreq.h"
#include "vtl_upcall.h"
#include "zv_util.h"

// Keeps a numbered record for each open connection between a client and a virtual device, and
// takes it apart again on release. An open checks the device, exclusive use and the client under
// the memory manager's lock, then allocates a handle and raises the client's and the device's
// counts. A release moves to the event thread, undoes those counts under the same lock and calls
// the holder's callback only after the lock is dropped. Forcing a client off builds on both: mark,
// notify, wait, then release what is left. init_attachments must run before the first open, since
// it creates the collection.
coll_base attachments;

namespace {

// Handles run from 1 to 0x7FFFFFFF: the attach upcall answers a handle as a signed result.
constexpr int kMaxHandle = 0x7FFFFFFF;

// Guards next_handle alone. An open takes it while already holding the memory manager's lock, so
// code holding it must not go on to take that lock.
std::mutex attach_lock;
int next_handle = 1;

// The memory manager's lock, which also guards both collections.
struct MemLock {
    // Scoped, so every early return of an open or a look-up gives the lock back.
    MemLock() { qlnmem_lock(); }
    ~MemLock() { qlnmem_unlock(); }
    MemLock(const MemLock &) = delete;
    MemLock &operator=(const MemLock &) = delete;
};

// A zeroed attachment under the next free handle, or null when the collection is exhausted.
brevan_t *new_attachment() {
    std::lock_guard<std::mutex> g(attach_lock);
    // One try more than the collection can hold: even with 16384 consecutive handles in use, the
    // last try reaches a free number.
    for (uint32_t tries = 0; tries <= VDEV_MAX_ATTACHMENTS; ++tries) {
        int h = next_handle;
        // Wraps before the addition could overflow: after 0x7FFFFFFF the next handle is 1, never 0
        // or a negative number that a caller would read as an error.
        next_handle = h >= kMaxHandle ? 1 : h + 1;
        // A last argument of 0 only looks the key up; unlink_attachment passes 1 to remove it.
        // After a wrap, long-lived attachments may still own low numbers, so these are skipped.
        if (qlncoll_getkey_remove(&attachments, uint32_t(h), 0)) continue;
        void *item = qlncoll_newkey(&attachments, uint32_t(h));
        if (!item) return nullptr;
        auto *a = new (item) brevan_t();
        a->attach.attach_handle = h;
        return a;
    }
    return nullptr;
}

// Must be called without MemLock: a holder may detach from inside its callback, and that release
// waits for the event thread, which takes the same lock.
void call_detach_callback(int handle, void *cb) {
    if (!cb) return;
    if (kbv_is_kernel_address(cb)) {
        brevan_detach_callback_req req;
        memset(&req, 0, sizeof req);
        req.attach_handle = handle;
        req.detach_callback = cb;
        int r = vdev_kernel_request(KBV_DETACH_CALLBACK, &req);
        // A failure is only logged. The release has already been done, or brevan_do_detach
        // releases the attachment itself once its wait ends.
        if (r < 0)
            tlog_msg(0, "brevan_release: sending detach_callback failed.....iRet=%d. Err=%s", r,
                     strerror(errno));
        return;
    }
    reinterpret_cast<brevan_detach_fn>(cb)(handle);
}

// Takes the attachment out of every count and the collection; answers its callback. Under MemLock.
void *unlink_attachment(brevan_t *a) {
    void *cb = a->attach.detach_callback;
    a->attach.detach_callback = nullptr;
    // Runs while the record still names its device and client, before the counts drop and the
    // record is destroyed.
    brevan_cleanup_reservation(a);
    // Only the client's last attachment resets the mode to -1; with two open, the first release
    // leaves connattrib as it was.
    if (a->client && --a->client->attached <= 0) {
        a->client->attached = 0;
        a->client->connattrib = -1;
    }
    // The device's count is also polled without the lock by its removal.
    if (a->vdev) std::atomic_ref<int32_t>(a->vdev->attached).fetch_sub(1);
    // Saved first, because the record is destroyed before its key is removed.
    int h = a->attach.attach_handle;
    a->~brevan_t();
    qlncoll_getkey_remove(&attachments, uint32_t(h), 1);
    return cb;
}

// The lambda writes cb and found by reference, which works because run_in_event_context returns
// only after it has run.
int release(int handle, bool call_callback) {
    void *cb = nullptr;
    bool found = false;
    // Reservations, and the commands that test them, belong to the event thread: the attachment
    // leaves there, so no command meets its reservation state half released.
    run_in_event_context([&] {
        MemLock g;
        if (brevan_t *a = get_attachment_from_handle(handle)) {
            found = true;
            cb = unlink_attachment(a);
        }
    });
    if (!found) {
        tlog_msg(0, "_brevan_release, invalid handle %d, return -ENXIO", handle);
        return -6;
    }
    // Called once the handle is gone, so a holder that detaches from inside its callback is told -6
    // instead of releasing the attachment twice.
    if (call_callback) call_detach_callback(handle, cb);
    return 0;
}

// The attach upcall carries no caller address.
int upcall_open(uint32_t vdev, void *hConn, int callerID, void *remote_addr, int flags, int host, int channel,
                int id, int lun, void *detach_callback) {
    return _brevan_open(vdev, hConn, callerID, static_cast<const sockaddr_in *>(remote_addr), flags, host,
                        channel, id, lun, detach_callback);
}

bool of_client_on(const brevan_t *a, const brevan_client *client, uint32_t vdev_id) {
    return a->client == client && a->vdev && uint32_t(a->vdev->vdev) == vdev_id;
}

}  // namespace

int init_attachments() {
    // A repeated call starts afresh: earlier attachment pointers are then no longer valid.
    if (attachments.objlist) qln_destroy_objectlist(attachments.objlist);
    qlncoll_init(&attachments, nullptr);
    if (!qlncoll_new(&attachments, "attachment", int(sizeof(brevan_t)), 0, VDEV_MAX_ATTACHMENTS)) {
        tlog_msg(0, "init_attachments, cannot create the attachment collection");
        return -12;
    }
    static_assert(alignof(brevan_t) <= 8, "attachments live in a pool");
    vtl_upcall_entries e{};
    e.brevan_open = upcall_open;
    e.brevan_release = _brevan_release;
    e.brevan_release_quiet = _brevan_release_quiet;
    e.vdev_detach_all = brevan_vdev_detach_all;
    // Installed last, so no upcall can open an attachment before the collection exists.
    vtl_upcall_install(&e);
    return 0;
}

void shutdown_attachments() {
    if (attachments.objlist) qln_destroy_objectlist(attachments.objlist);
    qlncoll_init(&attachments, nullptr);
}

void brevan_set_next_attach_handle(int handle) {
    std::lock_guard<std::mutex> g(attach_lock);
    // Handle 0 is kept out because a walk starts from it and look-ups reject it.
    next_handle = handle < 1 ? 1 : handle;
}

int _brevan_open(uint32_t vdev, void * /*hConn*/, int callerID, const sockaddr_in *remote_addr, int flags,
                 int host, int channel, int id, int lun, void *detach_callback) {
    // Held to the end, so no other open can slip in between the exclusive-use test and the counts
    // that make this attachment visible.
    MemLock g;
    brevan_vDevice *v = get_vdev(vdev);
    if (v && v->shutting_down.load()) {
        tlog_msg(0, "_brevan_open, vdev id %d is found, but we're closing this device", int(vdev));
        v = nullptr;
    }
    if (!v) return check_failover_id_range(int(vdev), 0) == 0 ? -16 : -6;
    if (v->isReplica) return -13;
    if (v->cdevLock.load() == CDEV_LOCK_WRITING) return -16;
    for (brevan_t *a = enumerate_attachment(nullptr); a; a = enumerate_attachment(a)) {
        if (a->attach.client_id == -1 || !a->client || a->attach.zombie.load() || a->vdev != v) continue;
        // Exclusive use conflicts from either side: a new open with 0x403 fails beside any live
        // attachment, and a plain 0x3 fails beside an exclusive one. Attachments marked zombie do
        // not block.
        if ((a->client->connattrib & BREVAN_MODE_EXCLUSIVE) || (flags & BREVAN_MODE_EXCLUSIVE)) return -16;
    }
    brevan_client *c = get_client(v, callerID);
    if (!c) return check_failover_id_range(callerID, 1) == 0 ? -16 : -13;
    brevan_t *a = new_attachment();
    if (!a) return -24;
    a->vdev = v;
    a->client = c;
    a->attach.client_id = callerID;
    a->attach.detach_callback = detach_callback;
    a->host = host;
    a->channel = channel;
    a->id = id;
    a->lun = lun;
    // Without an address callerIP stays zero from the allocation, and so does the initiator id
    // built from it.
    if (remote_addr) a->callerIP = *remote_addr;
    a->unit_attention = v->devType == VDEV_TYPE_COPY ? 0 : 0x29;
    // Initiator: four zero bytes and the caller's IPv4 address as it travels (network order).
    memcpy(a->initiator.id + 4, &a->callerIP.sin_addr.s_addr, 4);
    // Only the low byte is kept: id 258 gives 2. brevan_vdev_set_device_id can replace both ids
    // later.
    a->target.id[7] = uint8_t(id);
    c->attached++;
    c->connattrib = flags;
    std::atomic_ref<int32_t>(v->attached).fetch_add(1);
    return a->attach.attach_handle;
}

int brevan_vdev_attach(uint32_t vdev_id, int client_id, int attach_mode, brevan_detach_fn detach_callback,
                       int host, int channel, int id, int lun) {
    return _brevan_open(vdev_id, nullptr, client_id, nullptr, attach_mode, host, channel, id, lun,
                        reinterpret_cast<void *>(detach_callback));
}

int _brevan_release(int handle) {
    return release(handle, true);
}
int _brevan_release_quiet(int handle) {
    return release(handle, false);
}
int brevan_vdev_detach(int handle) {
    return release(handle, true);
}
int brevan_vdev_detach_quiet(int handle) {
    return release(handle, false);
}

// Matches by pointer value, so null selects the attachments that have no callback.
int brevan_vdev_detach_all(void *detach_callback) {
    int count = 0;
    run_in_event_context([&] {  // as release
        MemLock g;
        for (brevan_t *a = enumerate_attachment(nullptr); a;) {
            // Fetched before the unlink, since stepping on from a reads its handle and the record
            // may be gone by then.
            brevan_t *next = enumerate_attachment(a);
            if (a->attach.detach_callback == detach_callback) {
                unlink_attachment(a);
                ++count;
            }
            a = next;
        }
    });
    return count;
}

brevan_t *get_attachment_from_handle(int handle) {
    // A negative handle would turn into a large unsigned key: -1 becomes 0xFFFFFFFF.
    if (!attachments.objlist || handle <= 0) return nullptr;
    return static_cast<brevan_t *>(qlncoll_getkey_remove(&attachments, uint32_t(handle), 0));
}

// The pointer lasts only until the attachment is released; no lock is held for the caller.
vdev_attach_info *get_vdev_attach_info(int handle) {
    brevan_t *a = get_attachment_from_handle(handle);
    return a ? &a->attach : nullptr;
}

brevan_t *enumerate_attachment(brevan_t *attachp) {
    return enumerate_attachment_by_handle(attachp ? attachp->attach.attach_handle : 0);
}

brevan_t *enumerate_attachment_by_handle(int handle) {
    if (!attachments.objlist) return nullptr;
    return static_cast<brevan_t *>(qlncoll_getnextkey(&attachments, uint32_t(handle)));
}

// The client record must outlive the call, as its count is read at every poll.
void brevan_do_detach(brevan_client *client, uint32_t vdev_id) {
    // Handles and callbacks are copied out because the records may vanish once the lock is
    // dropped.
    std::vector<std::pair<int, void *>> told;
    {
        MemLock g;
        for (brevan_t *a = enumerate_attachment(nullptr); a; a = enumerate_attachment(a)) {
            // Attachments already marked were told by an earlier call and are not told twice here.
            if (!of_client_on(a, client, vdev_id) || a->attach.zombie.load()) continue;
            a->attach.zombie.store(1);
            told.emplace_back(a->attach.attach_handle, a->attach.detach_callback);
        }
    }
    for (auto &[h, cb] : told) call_detach_callback(h, cb);

    // The holders have 200 polls of 5 ms, at most one second, to let go.
    uint64_t deadline = bv_mono_us() + 1000000;
    for (int poll = 0; poll < 200; ++poll) {
        {
            MemLock g;
            if (client->attached <= 0) return;
        }
        // Sleeps can run longer than asked, so the clock limits the wait as well as the poll
        // count.
        if (bv_mono_us() >= deadline) break;
        brevan_sleep(50);
    }
    std::vector<int> left;
    {
        MemLock g;
        for (brevan_t *a = enumerate_attachment(nullptr); a; a = enumerate_attachment(a))
            if (of_client_on(a, client, vdev_id)) left.push_back(a->attach.attach_handle);
    }
    // A handle released by its holder in the meantime just yields -6.
    for (int h : left) brevan_vdev_detach(h);
}

int get_vdev_from_attach(int attach_handle) {
    MemLock g;
    brevan_t *a = get_attachment_from_handle(attach_handle);
    // An attachment being torn down answers -1, the same as an unknown handle.
    return a && a->vdev && !a->attach.zombie.load() ? a->vdev->vdev : -1;
}

int brevan_vdev_set_version(int attach_handle, int version) {
    MemLock g;
    brevan_t *a = get_attachment_from_handle(attach_handle);
    if (!a) return -6;
    a->version = version;
    return 0;
}

int brevan_vdev_set_device_id(int attach_handle, int initiator_id_len, const uint8_t *initiator_id,
                              int target_id_len, const uint8_t *target_id, int target_lun) {
    // Checked before the copies, whose offset is 8 minus the length: a length of 9 would start
    // ahead of the array.
    if (initiator_id_len < 0 || initiator_id_len > 8 || target_id_len < 0 || target_id_len > 8) return -22;
    MemLock g;
    brevan_t *a = get_attachment_from_handle(attach_handle);
    if (!a) return -6;
    // Right-aligned in their 8 bytes, zeros in front.
    memset(&a->initiator, 0, sizeof a->initiator);
    memset(&a->target, 0, sizeof a->target);
    if (initiator_id_len)
        memcpy(a->initiator.id + 8 - initiator_id_len, initiator_id, size_t(initiator_id_len));
    // A two-byte id 12 34 lands in bytes 6 and 7. With length 0 the pointer is not used and the id
    // stays all zeros.
    if (target_id_len) memcpy(a->target.id + 8 - target_id_len, target_id, size_t(target_id_len));
    a->lun = target_lun;
    return 0;
}
