// Virtual devices, segments and clients; the pools of the device layer; failover id ranges.
#include "vdev.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "blockdev.h"
#include "bvntrace.h"
#include "vdev_kreq.h"
#include "zv_util.h"

coll_base vdevs;
objectlist *rdev_pool, *rdev_iop_pool, *vdev_iop_pool, *mdev_pool, *umap_pool, *rep_umap_pool, *client_pool;

// A pair of -1 marks a slot that is not set. Both arrays and their indexes are guarded by
// failover_range_lock.
failover_id_range vdevRange[2] = {{-1, -1}, {-1, -1}};
failover_id_range clntRange[2] = {{-1, -1}, {-1, -1}};
int vdevRangeIndex, clntRangeIndex;
std::mutex failover_range_lock;
std::atomic<int> isFailover{0};

// Records are constructed in place in pool memory, so a member with stricter alignment would break
// new_vdev and brevan_new_client.
static_assert(alignof(brevan_rDevice) <= 8 && alignof(brevan_vDevice) <= 8 && alignof(brevan_client) <= 8 &&
                  alignof(vdev_io_params) <= 8,
              "pool records need at most 8-byte alignment");
// The collection's own item header shares the pool object with the device record.
static_assert(sizeof(brevan_vDevice) + sizeof(coll_item) <= QLN_OBJ_MAX_SIZE, "a device fits a pool object");
static_assert(std::is_standard_layout_v<brevan_client>, "client_of_link needs offsetof");

namespace {

struct PoolDef {
    objectlist **pool;
    const char *name;
    int size;
};

// Startup and cleanup both run over this table, so a pool added here is created and destroyed
// without further code.
const PoolDef kPools[] = {
    {&rdev_pool, "rdev", int(sizeof(brevan_rDevice))},
    {&rdev_iop_pool, "rdev_iop", RDEV_IOP_ITEM_SIZE},
    {&vdev_iop_pool, "vdev_iop", int(sizeof(vdev_io_params))},
    {&mdev_pool, "mdev", MDEV_ITEM_SIZE},
    {&umap_pool, "umap", UMAP_AREA_ITEM_SIZE},
    {&rep_umap_pool, "rep_umap", REP_UMAP_ITEM_SIZE},
    {&client_pool, "client", int(sizeof(brevan_client))},
};

// The pointer is reset by the next line, which makes a second call harmless; startup relies on
// that when it clears the pools before creating them.
void destroy_pool(objectlist **p) {
    if (*p) qln_destroy_objectlist(*p);
    *p = nullptr;
}

void destroy_vdev_collection() {
    if (vdevs.objlist) qln_destroy_objectlist(vdevs.objlist);
    qlncoll_init(&vdevs, nullptr);
}

// strerror may reuse its buffer, so the text has to be used at once, as the log calls here do.
const char *err_text(int e) {
    return strerror(e);
}

}  // namespace

// Starts by destroying pools left from an earlier run, so no record from them may still be in use.
// Any failure takes down what was already created and answers -12.
int brevan_rdev_startup() {
    for (const PoolDef &d : kPools) {
        destroy_pool(d.pool);
        *d.pool = qln_create_objectlist(d.name, d.size, 0, QLN_NO_LIMIT);
        if (!*d.pool) {
            tlog_msg(0, "brevan_rdev_startup, cannot create pool %s", d.name);
            brevan_rdev_cleanup();
            return -12;
        }
    }
    destroy_vdev_collection();
    if (!qlncoll_new(&vdevs, "vdev", int(sizeof(brevan_vDevice)), 0, VDEV_MAX_DEVICES)) {
        tlog_msg(0, "brevan_rdev_startup, cannot create the vdev collection");
        brevan_rdev_cleanup();
        return -12;
    }
    return 0;
}

// Drops the storage only. The page, clients and attachments of a device are released by free_vdev,
// which has to run before this.
void brevan_rdev_cleanup() {
    for (const PoolDef &d : kPools) destroy_pool(d.pool);
    destroy_vdev_collection();
}

int brevan_init_table() {
    {
        // The inner block ends the lock before init_attachments is called.
        std::lock_guard<std::mutex> g(failover_range_lock);
        for (int i = 0; i < 2; ++i) vdevRange[i] = clntRange[i] = {-1, -1};
        vdevRangeIndex = clntRangeIndex = 0;
    }
    return init_attachments();
}

failover_id_range get_failover_id_range(int type, int slot) {
    std::lock_guard<std::mutex> g(failover_range_lock);
    // The mask keeps any slot number within the two entries. The range is returned as a copy, so
    // it stays consistent after the lock is gone.
    return (type == 0 ? vdevRange : clntRange)[slot & 1];
}

// Answers 0 only when failover is on, at least one range is set and the id lies in none; otherwise
// -1. With the device ranges 100 to 199 and unset, id 150 gives -1 and id 250 gives 0.
int check_failover_id_range(int id, int type) {
    if (!isFailover.load()) return -1;
    std::lock_guard<std::mutex> g(failover_range_lock);
    const failover_id_range *r = type == 0 ? vdevRange : clntRange;
    bool any = false;
    for (int i = 0; i < 2; ++i) {
        // An unset slot must not count as a range, or with both slots unset the answer would be 0
        // for ordinary ids.
        if (r[i].min == -1 && r[i].max == -1) continue;
        any = true;
        if (id >= r[i].min && id <= r[i].max) return -1;
    }
    return any ? 0 : -1;
}

// ---- devices ------------------------------------------------------------------------------------

brevan_vDevice *get_vdev(uint32_t id) {
    if (!vdevs.objlist) return nullptr;
    // The last argument 0 leaves the device in the collection; free_vdev passes 1 to take it out.
    return static_cast<brevan_vDevice *>(qlncoll_getkey_remove(&vdevs, id, 0));
}

brevan_vDevice *enumerate_vdev(uint32_t id) {
    if (!vdevs.objlist) return nullptr;
    return static_cast<brevan_vDevice *>(qlncoll_getnextkey(&vdevs, id));
}

// Takes a collection item for the id, constructs the record in it and gives it its reservation
// page. Null means that the collection does not exist, the item could not be had or there was no
// page; in the last case the item is removed again.
brevan_vDevice *new_vdev(uint32_t id) {
    if (!vdevs.objlist) return nullptr;
    void *item = qlncoll_newkey(&vdevs, id);
    if (!item) return nullptr;
    // The pool hands out zeroed memory; the record's atomics, mutex and wait queue are constructed here.
    auto *v = new (item) brevan_vDevice();
    v->vdev = int32_t(id);
    brevan_list_init(&v->client_list);
    brevan_list_init(&v->inqpages);
    v->dev.dev.user_io_func = vdev_io;
    // Tells the chain walker where a segment keeps its link to the next one.
    v->dev.next_ofs = int(offsetof(brevan_rDevice, next_rdev));
    // The record points into itself, so it must not be copied or moved to another address.
    v->access_lock = &v->this_access_lock;
    v->preservation_enabled = 1;
    v->persistent_resv_by_dev = 1;
    v->pr_page = qlnmem_get_page();
    if (!v->pr_page) {
        tlog_msg(0, "ERR: No memory for persistent in/out page %d", int(id));
        // The record was built with placement new, so its destructor must be called by hand, and
        // before the memory goes back to the collection.
        v->~brevan_vDevice();
        qlncoll_getkey_remove(&vdevs, id, 1);
        return nullptr;
    }
    // An all-zero page means no registrants and no reservation. Leftover bytes in entry 0 would
    // look like a persistent reservation to brevan_reservation_conflict.
    memset(v->pr_page, 0, QLN_PAGE_SIZE);
    return v;
}

// Takes a device apart in the order its parts depend on it: attachments, clients, reservation
// page, record, collection item. An unknown id is ignored.
void free_vdev(uint32_t id) {
    brevan_vDevice *v = get_vdev(id);
    if (!v) return;
    // No attachment may outlive the record it points at: their holders were told when the device was
    // taken down, so what is left is released without another callback.
    int released = 0;
    for (brevan_t *a = enumerate_attachment(nullptr); a;) {
        // Fetched before the detach, which may release the attachment the search would continue
        // from.
        brevan_t *next = enumerate_attachment(a);
        if (a->vdev == v && brevan_vdev_detach_quiet(a->attach.attach_handle) == 0) ++released;
        a = next;
    }
    if (released) tlog_msg(1, "free_vdev, vdev %u: released %d attachment(s) still open", id, released);
    // Client records left on the device go back to their pool with it.
    qlnmem_lock();
    while (!brevan_list_empty(&v->client_list)) {
        brevan_client *c = client_of_link(v->client_list.next);
        // Unlinked before it is destroyed, since the loop always takes the first entry and its
        // links live inside the client record.
        brevan_list_del(&c->link);
        c->~brevan_client();
        qln_objectlist_free(client_pool, c);
    }
    v->client_count = 0;
    qlnmem_unlock();
    if (v->pr_page) qlnmem_free_page(v->pr_page);
    v->pr_page = nullptr;
    v->~brevan_vDevice();
    // Last step: the lookup by id needs the item until here, and the memory must not be reused
    // before the destructor has run.
    qlncoll_getkey_remove(&vdevs, id, 1);
}

int brevan_vdev_get_guid(uint32_t id, uint8_t *guid) {
    brevan_vDevice *v = get_vdev(id);
    if (!v) return -6;
    memcpy(guid, v->guid, 16);
    return 0;
}

// Compares the 16 GUID bytes of one device after another and answers the id of the first match, or
// -1.
int brevan_guid_to_vdev(const uint8_t *guid) {
    for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(uint32_t(v->vdev)))
        if (memcmp(v->guid, guid, 16) == 0) return v->vdev;
    return -1;
}

// ---- segments -----------------------------------------------------------------------------------

brevan_rDevice *brevan_new_srdp(const uint8_t *pdev_guid, uint32_t startblk, uint32_t endblk,
                                uint32_t blksize, int is_virtual) {
    // The record is taken first: a segment the kernel registered must never be left without an owner.
    auto *srdp = static_cast<brevan_rDevice *>(qln_objectlist_alloc(rdev_pool));
    if (!srdp) {
        tlog_msg(0, "brevan_new_srdp, cannot allocate srdp, return NULL");
        return nullptr;
    }
    brevan_new_srdp_req req;
    // Clears padding and unset fields too, so the kernel is not handed leftover stack bytes.
    memset(&req, 0, sizeof req);
    memcpy(req.pdev_guid, pdev_guid, 16);
    req.startblk = startblk;
    req.endblk = endblk;
    req.blksize = blksize;
    req.is_virtual = is_virtual;
    int r = vdev_kernel_request(BREVAN_NEW_SRDP, &req);
    if (r < 0) {
        tlog_msg(0, "sending BREVAN_NEW_SRDP failed.....Ret=%d. Err=%s", r, err_text(errno));
        qln_objectlist_free(rdev_pool, srdp);
        return nullptr;
    }
    *srdp = req.result;
    // The assignment above replaced the whole record with the kernel's answer. The server's own
    // function pointer, links and kernel handle must be set after it or they would be overwritten.
    srdp->dev.user_io_func = rdev_io;
    srdp->kern_srdp_ptr = req.kern_srdp_ptr;
    srdp->next_rdev = nullptr;
    brevan_list_init(&srdp->reglink);
    return srdp;
}

// If the request fails, the record stays with the caller. Once it succeeds the record is back in
// the pool, even if the returned result is not 0, so srdp must not be used again.
int brevan_remove_srdp(brevan_rDevice *srdp) {
    brevan_remove_srdp_req req;
    memset(&req, 0, sizeof req);
    req.srdp = *srdp;
    req.kern_srdp_ptr = srdp->kern_srdp_ptr;
    int r = vdev_kernel_request(BREVAN_REMOVE_SRDP, &req);
    if (r < 0) {
        tlog_msg(0, "sending BREVAN_REMOVE_SRDP failed.....Ret=%d. Err=%s", r, err_text(errno));
        return r;
    }
    qln_objectlist_free(rdev_pool, srdp);
    return req.result;
}

namespace {

// True when b starts on the block right after a's last one, on the same physical device: 0 to 99
// joins 100 to 149. The 64-bit sum keeps an end block of FFFFFFFFh from wrapping to 0 and matching
// a segment that starts there.
bool srdp_joins(const brevan_rDevice *a, const brevan_rDevice *b) {
    return memcmp(a->pdev_guid, b->pdev_guid, 16) == 0 && uint64_t(a->endblk) + 1 == b->startblk;
}

void add_counters(brevan_blockdev *to, const brevan_blockdev *from) {
    to->kbRead += from->kbRead;
    to->kbWritten += from->kbWritten;
    to->readCmd += from->readCmd;
    to->writeCmd += from->writeCmd;
    to->otherCmd += from->otherCmd;
    to->readError += from->readError;
    to->writeError += from->writeError;
    to->otherError += from->otherError;
}

}  // namespace

// Extends srdp1 over srdp2, which must follow it directly; anything else gives -22. When the
// kernel request succeeds, srdp2 goes back to the pool and the caller must drop its pointer.
int brevan_combine_srdp(brevan_rDevice *srdp1, brevan_rDevice *srdp2) {
    if (!srdp1 || !srdp2 || srdp1 == srdp2 || !srdp_joins(srdp1, srdp2)) return -22;
    brevan_combine_srdp_req req;
    memset(&req, 0, sizeof req);
    // Copied before srdp1 is extended, so the kernel sees both segments with their former bounds.
    req.srdp1 = *srdp1;
    req.srdp2 = *srdp2;
    srdp1->endblk = srdp2->endblk;
    srdp1->dev.nblk += srdp2->dev.nblk;
    add_counters(&srdp1->dev, &srdp2->dev);
    int r = vdev_kernel_request(BREVAN_COMBINE_SRDP, &req);
    if (r < 0) {
        // The kernel keeps two segments; the server's chain addresses both through srdp1 from now on.
        tlog_msg(0, "sending BREVAN_COMBINE_SRDP failed.....Ret=%d. Err=%s", r, err_text(errno));
        return 0;
    }
    qln_objectlist_free(rdev_pool, srdp2);
    return req.result;
}

// Appends a segment, or melts it into the last one if they are adjacent. Adding 100 to 149 behind
// 0 to 99 leaves one child of 150 blocks. After a merge icd->last does not change and srdp may
// already be freed.
int link_brevan_compound_dev(brevan_compound_dev *icd, brevan_rDevice *srdp) {
    // Read now because a merge can return srdp to the pool before the total is updated.
    uint32_t n = srdp->dev.nblk;
    if (icd->last && srdp_joins(icd->last, srdp)) {
        int r = brevan_combine_srdp(icd->last, srdp);
        if (r < 0) return r;
    } else {
        srdp->next_rdev = nullptr;
        if (icd->last)
            icd->last->next_rdev = srdp;
        else
            icd->first = srdp;
        icd->last = srdp;
        icd->childCount++;
    }
    icd->next_ofs = int(offsetof(brevan_rDevice, next_rdev));
    icd->dev.nblk += n;
    return 0;
}

// The four outputs are written only on success; on -1 they keep their former values.
int srdp_get_acsl(brevan_rDevice *srdp, int *a, int *c, int *s, int *l) {
    brevan_srdp_acsl_req req;
    memset(&req, 0, sizeof req);
    req.kern_srdp = srdp->kern_srdp_ptr;
    int r = vdev_kernel_request(KBV_GET_SRDP_ACSL, &req);
    if (r < 0) {
        tlog_msg(0, "sending GET_SRDP_ACSL failed.....Ret=%d. Err=%s", r, err_text(errno));
        return -1;
    }
    *a = req.a;
    *c = req.c;
    *s = req.s;
    *l = req.l;
    return 0;
}

namespace {

// The directory handle travels both ways: the device's present value goes in and the kernel's
// answer is stored back. After a failure the old value stays.
void proc_request(brevan_vDevice *svdp, int vdev, bool build) {
    brevan_proc_req req;
    memset(&req, 0, sizeof req);
    req.vdev = vdev;
    req.vdev2 = vdev;
    req.proc_dir = svdp->proc_dir;
    int r = vdev_kernel_request(build ? BREVAN_BUILD_PROC : BREVAN_REMOVE_PROC, &req);
    if (r < 0) {
        tlog_msg(0, "sending %s failed.....iRet=%d. Err=%s",
                 build ? "BREVAN_BUILD_PROC" : "BREVAN_REMOVE_PROC", r, err_text(errno));
        return;
    }
    svdp->proc_dir = req.proc_dir;
}

}  // namespace

void build_brevan_proc_dir_device(brevan_vDevice *svdp, int vdev) {
    proc_request(svdp, vdev, true);
}

void remove_brevan_proc_dir_device(brevan_vDevice *svdp) {
    proc_request(svdp, svdp->vdev, false);
}

int brevan_kernel_is_failover(int state) {
    int rec = state;
    if (vdev_kernel_request(SET_FAILOVER_CMD, &rec) < 0) {
        tlog_msg(0, "sending SET_FAILOVER_CMD failed.....err=%s", err_text(errno));
        return -1;
    }
    return 0;
}

int call_kernel_destructor(brevan_command_result *res) {
    // The kernel works on a copy, so anything it writes into the request does not reach the
    // caller's result.
    brevan_command_result rec = *res;
    if (vdev_kernel_request(CALL_DESTRUCTOR, &rec) < 0) {
        tlog_msg(0, "sending CALL_DESTRUCTOR failed.....Err=%s", err_text(errno));
        return -1;
    }
    return 0;
}

int brevan_get_mirror_ops() {
    // Delays the caller before each request, so this does not belong on a path that must not
    // block.
    brevan_sleep(100);
    int rec = 0;
    if (vdev_kernel_request(KBV_GET_MIRROR_OPS, &rec) < 0) {
        tlog_msg(0, "sending GET_MIRROR_OPS failed.....Err=%s", err_text(errno));
        return -1;
    }
    return 0;
}

// ---- clients ------------------------------------------------------------------------------------

brevan_client *get_client(brevan_vDevice *vdev, int client_id) {
    if (!vdev) return nullptr;
    // The list is circular with the head in the device record; coming back to the head means the
    // id was not found.
    for (brevan_list_head *l = vdev->client_list.next; l != &vdev->client_list; l = l->next) {
        brevan_client *c = client_of_link(l);
        if (c->id == client_id) return c;
    }
    return nullptr;
}

// Logging only: the return value is null whether or not the client is in the list.
brevan_client *print_clients(brevan_vDevice *vdev, int client_id) {
    if (!vdev) return nullptr;
    tlog_msg(0, "VID %d, Reqd Client Id %d, Count %d: ", vdev->vdev, client_id, int(vdev->client_count));
    for (brevan_list_head *l = vdev->client_list.next; l != &vdev->client_list; l = l->next)
        tlog_msg(0, "Found Client Id %d  ", client_of_link(l)->id);
    return nullptr;
}

// A client id can be on a device only once. Null covers a missing device, a duplicate id and an
// empty pool alike. The record belongs to the device's list, and free_vdev returns it to the pool.
brevan_client *brevan_new_client(brevan_vDevice *vdev, int client_id, int attribute) {
    if (!vdev || get_client(vdev, client_id)) return nullptr;
    void *mem = qln_objectlist_alloc(client_pool);
    if (!mem) return nullptr;
    auto *c = new (mem) brevan_client();
    c->id = client_id;
    c->attribute = attribute;
    c->connattrib = -1;
    // List and count change under one lock, the same that free_vdev holds while it empties the
    // list.
    qlnmem_lock();
    brevan_list_add_tail(&vdev->client_list, &c->link);
    vdev->client_count++;
    qlnmem_unlock();
    return c;
}
