/*
 * Sends block requests through the device's range lock and, for writes, on to the change-map
 * hooks. A request fills its embedded lock record and asks for the range; on grant the lock leads
 * back to the request, which is passed to the filter hook or posted directly.
 */
#include "umap_queue.h"

#include <atomic>
#include <cstddef>

#include "bvntrace.h"
#include "vdev.h"

namespace {

// Without the change-map layer no device has a map area.
void no_map_filter(umap_queue *q) {
    if (!q->post) return;
    q->err = -22;
    q->post(q);
}
void no_map_flush(brevan_vDevice *) {}

const umap_queue_hooks kNoChangeMaps = {no_map_filter, no_map_flush};
std::atomic<const umap_queue_hooks *> g_hooks{&kNoChangeMaps};

umap_queue *of_lock(vdevlock *l) {
    return reinterpret_cast<umap_queue *>(reinterpret_cast<char *>(l) - offsetof(umap_queue, lock));
}

// Runs when the range lock of a write is granted: the change-map layer marks, queues or refuses it.
void umap_filter_granted(vdevlock *l) { g_hooks.load()->filter_request(of_lock(l)); }

void lock_only_granted(vdevlock *l) {
    umap_queue *q = of_lock(l);
    if (q->post) q->post(q);
}

void request_lock(umap_queue *q, void (*granted)(vdevlock *)) {
    q->err = 0;
    q->lock.start = q->start_sector;
    q->lock.length = q->num_sectors;
    q->lock.got_lock = granted;
    q->lock.next = nullptr;
    // A result of 1 means the range was free and got_lock is not awaited, so the grant is run
    // here.
    if (lock_vdev(q->svdp->access_lock, &q->lock) == 1) granted(&q->lock);
}

}  // namespace

void brevan_set_umap_and_stillpoint(umap_queue *q) { request_lock(q, umap_filter_granted); }
void brevan_umap_set_range(umap_queue *q) { request_lock(q, umap_filter_granted); }
void brevan_umap_lock_only(umap_queue *q) { request_lock(q, lock_only_granted); }
void brevan_umap_unlock(umap_queue *q) { unlock_vdev(q->svdp->access_lock, &q->lock); }

void umap_queue_set_hooks(const umap_queue_hooks *hooks) { g_hooks.store(hooks ? hooks : &kNoChangeMaps); }
void umap_queue_start_flush(brevan_vDevice *svdp) { g_hooks.load()->start_flush(svdp); }
