// Sector-range locks: granted and waiting lists of a device's lock manager, kept on the event thread.
#include "vdevlock.h"

#include "bvntrace.h"
#include "vdev.h"

namespace {

// Ranges overlap when they share a sector; two locks with one start always do, even of length 0.
// In 64 bits so that a range reaching the last sector cannot wrap.
bool overlaps(const vdevlock *a, const vdevlock *b) {
    // Needed for length 0, which the comparison below would never count as an overlap with an
    // equal start.
    if (a->start == b->start) return true;
    // Ranges are half-open: 0 with length 8 and 8 with length 8 do not overlap, because 8 < 8 is
    // false.
    return uint64_t(a->start) < uint64_t(b->start) + b->length &&
           uint64_t(b->start) < uint64_t(a->start) + a->length;
}

bool overlaps_granted(const vdevlockmgr *mgr, const vdevlock *lock) {
    for (const vdevlock *g = mgr->in_progress; g; g = g->next)
        if (overlaps(g, lock)) return true;
    return false;
}

// The cast relies on post being the first member of vdevlock.
void run_got_lock(saniiio_user_post *post) {
    auto *lock = reinterpret_cast<vdevlock *>(post);
    if (lock->got_lock) lock->got_lock(lock);
}

// Returns 1 when granted and 0 when queued. Any waiter at all sends a newcomer to the queue, even
// for a free range, so that nobody overtakes.
int lock_here(vdevlockmgr *mgr, vdevlock *lock) {
    if (!mgr->wait_head && !overlaps_granted(mgr, lock)) {
        lock->next = mgr->in_progress;
        mgr->in_progress = lock;
        mgr->num_locks++;
        return 1;
    }
    lock->next = nullptr;
    if (mgr->wait_tail)
        mgr->wait_tail->next = lock;
    else
        mgr->wait_head = lock;
    mgr->wait_tail = lock;
    mgr->num_waiting++;
    return 0;
}

void unlock_here(vdevlockmgr *mgr, vdevlock *lock) {
    bool found = false;
    for (vdevlock **pp = &mgr->in_progress; *pp; pp = &(*pp)->next) {
        if (*pp == lock) {
            *pp = lock->next;
            lock->next = nullptr;
            mgr->num_locks--;
            found = true;
            break;
        }
    }
    // A lock that was not granted, such as one still waiting, changes nothing and wakes nobody.
    if (!found) return;
    // Strictly in arrival order: the first waiter that still conflicts holds back the rest.
    while (mgr->wait_head && !overlaps_granted(mgr, mgr->wait_head)) {
        vdevlock *w = mgr->wait_head;
        mgr->wait_head = w->next;
        if (!mgr->wait_head) mgr->wait_tail = nullptr;
        mgr->num_waiting--;
        // next is reused for the granted list, so the queue's head had to move on before this.
        w->next = mgr->in_progress;
        mgr->in_progress = w;
        mgr->num_locks++;
        w->post.post = run_got_lock;
        // By now the lock is in the granted list and out of the queue, so its callback finds the
        // lists consistent.
        SANiiiOScheduleUserPost(&w->post);
    }
}

// Returns 1 if the lock was still waiting. With 0 it may already be granted, and then it still has
// to be unlocked.
int cancel_here(vdevlockmgr *mgr, vdevlock *lock) {
    vdevlock *prev = nullptr;
    for (vdevlock *w = mgr->wait_head; w; prev = w, w = w->next) {
        if (w != lock) continue;
        if (prev)
            prev->next = w->next;
        else
            mgr->wait_head = w->next;
        // prev is null if the cancelled lock was the only waiter, which empties the queue at both
        // ends.
        if (mgr->wait_tail == w) mgr->wait_tail = prev;
        w->next = nullptr;
        mgr->num_waiting--;
        return 1;
    }
    return 0;
}

// A lock request that arrived from another thread; the manager rides in the lock's next.
void lock_post(saniiio_user_post *post) {
    auto *lock = reinterpret_cast<vdevlock *>(post);
    // Read before lock_here, which overwrites next with a list link.
    auto *mgr = reinterpret_cast<vdevlockmgr *>(lock->next);
    if (lock_here(mgr, lock) == 1 && lock->got_lock) lock->got_lock(lock);
}

// An unlock or cancel from another thread, waited for on the caller's stack.
struct lock_call {
    // Must stay first, since lock_call_post casts the post back to the whole record.
    saniiio_user_post post;
    CONT_VAR_SEM sem;
    vdevlockmgr *mgr;
    vdevlock *lock;
    bool cancel;
    int result;
};

void lock_call_post(saniiio_user_post *post) {
    auto *c = reinterpret_cast<lock_call *>(post);
    if (c->cancel)
        c->result = cancel_here(c->mgr, c->lock);
    else
        unlock_here(c->mgr, c->lock);
    // Has to come last: once woken, the caller returns and its stack record c is gone.
    cvsem_signal(&c->sem);
}

int call_on_event_thread(vdevlockmgr *mgr, vdevlock *lock, bool cancel) {
    lock_call c{};
    cvsem_init(&c.sem);
    c.post.post = lock_call_post;
    c.mgr = mgr;
    c.lock = lock;
    c.cancel = cancel;
    cvsem_lock(&c.sem);
    SANiiiOScheduleUserPost(&c.post);
    cvsem_wait(&c.sem);
    cvsem_destroy(&c.sem);
    return c.result;
}

void ict_got_lock(vdevlock *lock) {
    auto *ict = reinterpret_cast<ict_lock *>(lock);
    cvsem_signal(&ict->sem);
}

}  // namespace

// On the event thread 1 means granted at once, and got_lock is not called. From other threads the
// result is always 0, and got_lock reports the grant even if it is immediate. The lock must stay
// alive until then.
int lock_vdev(vdevlockmgr *mgr, vdevlock *lock) {
    if (!is_event_thread()) {
        lock->next = reinterpret_cast<vdevlock *>(mgr);
        lock->post.post = lock_post;
        SANiiiOScheduleUserPost(&lock->post);
        return 0;
    }
    return lock_here(mgr, lock);
}

int unlock_vdev(vdevlockmgr *mgr, vdevlock *lock) {
    if (!is_event_thread()) return call_on_event_thread(mgr, lock, false), 0;
    unlock_here(mgr, lock);
    return 0;
}

int cancel_vdev_lock(vdevlockmgr *mgr, vdevlock *lock) {
    if (!is_event_thread()) return call_on_event_thread(mgr, lock, true);
    return cancel_here(mgr, lock);
}

int get_vdev_access_lock(ict_lock *ict) {
    if (!ict || !ict->vdev) return -6;
    // Waiting here would block the very thread that has to grant the lock.
    if (is_event_thread()) {
        tlog_msg(0, "get_vdev_access_lock, vdev %d: called on the event thread, return -EINVAL",
                 ict->vdev->vdev);
        return -22;
    }
    static_assert(offsetof(ict_lock, lock) == 0, "the whole-device lock leads its record");
    ict->lock.start = 0;
    // From sector 0 over all nblk sectors, so it conflicts with every lock inside the device.
    ict->lock.length = ict->vdev->dev.dev.nblk;
    ict->lock.got_lock = ict_got_lock;
    cvsem_init(&ict->sem);
    cvsem_lock(&ict->sem);
    lock_vdev(ict->vdev->access_lock, &ict->lock);
    // The wait cannot miss an immediate grant: off the event thread, lock_post calls got_lock in
    // that case too.
    cvsem_wait(&ict->sem);
    return 0;
}
