#include "umap_queue.h"

#include <cstddef>

#include "bvntrace.h"
#include "vdev.h"
#include "vdev_umap.h"

namespace {

umap_queue *of_lock(vdevlock *l) {
    return reinterpret_cast<umap_queue *>(reinterpret_cast<char *>(l) - offsetof(umap_queue, lock));
}

// Runs when the range lock of a write is granted: the change-map module marks, queues or refuses it.
void umap_filter_granted(vdevlock *l) { umap_filter_request(of_lock(l)); }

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
    if (lock_vdev(q->svdp->access_lock, &q->lock) == 1) granted(&q->lock);
}

}  // namespace

void brevan_set_umap_and_stillpoint(umap_queue *q) { request_lock(q, umap_filter_granted); }
void brevan_umap_set_range(umap_queue *q) { request_lock(q, umap_filter_granted); }
void brevan_umap_lock_only(umap_queue *q) { request_lock(q, lock_only_granted); }
void brevan_umap_unlock(umap_queue *q) { unlock_vdev(q->svdp->access_lock, &q->lock); }
