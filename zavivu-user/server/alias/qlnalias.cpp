// The path alias manager: units, groups, the path table, the task queue and its worker, the kernel
// requests of the path map, codes 14 and 15, start and stop.
#include "qlnalias.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <semaphore.h>

#include "brevan_ioctl.h"
#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "evtmgr.h"
#include "ioctl_registry.h"
#include "memmgr.h"
#include "mgt_ioctl.h"
#include "qlnlog.h"
#include "vtl_upcall.h"
#include "zavivuipc.h"
#include "zv_util.h"

// Recursive, because the look-ups call each other with the lock held. Where both locks are needed,
// this one is taken before storage_path_lock, as in is_valid_group and get_paths; the opposite
// order could deadlock.
std::recursive_mutex storage_lun_lock;
std::recursive_mutex storage_path_lock;
storage_lun *StorageLunRoot;
storage_path *StoragePathRoot;
// Goes up when mp_disable_storage_path_by_acsl turns an active path off and down when
// mp_add_storage_path turns it on again.
std::atomic<int> anyPathBad{0};
// Has two uses: assignment gives it to a path that is taken away from a unit, and enumerate_guid
// takes it as the request for the first unit.
const uint8_t no_guid[16] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
sem_t active_path_sem;

namespace {

// worker_lock guards worker_running and worker_stop, task_list_lock guards TaskRoot, and
// callback_lock guards stored_hook. They are not recursive, so a task must not be run with
// task_list_lock held: it may queue another one.
std::mutex worker_lock, task_list_lock, callback_lock;
sem_t worker_sem;
alias_task_list *TaskRoot;
objectlist *lun_pool, *alias_pool, *member_pool, *path_pool, *task_pool;
// Set first in a stop, so that mp_add_task refuses new work. worker_stop follows once the path
// checker has stopped, and it is the flag that ends the worker's loop.
std::atomic<bool> stopping{false};
bool worker_running = false, worker_stop = false;
CONT_VAR_SEM worker_done;
alias_check_hook stored_hook;

constexpr int CODE_ASSIGN = 14, CODE_ATTR = 15;

// ---- kernel requests on the event thread -------------------------------------------------------
struct kreq_post {
    // Has to stay the first member: kreq_run gets the address of the post and casts it back to the
    // whole record.
    saniiio_user_post post;
    unsigned nr;
    void *record;
    unsigned long size;
    const char *name;
    int result;
    CONT_VAR_SEM sem;
};

void kreq_run(saniiio_user_post *p) {
    auto *k = reinterpret_cast<kreq_post *>(p);
    // The result is stored before the signal. The record lies on the stack of the waiting thread
    // and may be gone once that thread wakes, so nothing may touch k after the signal.
    k->result = brevan_ctl_alias_request(k->nr, k->record, k->size, k->name);
    cvsem_signal(&k->sem);
}

int kreq(unsigned nr, void *record, unsigned long size, const char *name) {
    kreq_post k{};
    k.post.post = kreq_run;
    k.nr = nr, k.record = record, k.size = size, k.name = name;
    // The event thread makes the request directly. If it posted to itself and waited, the post
    // could not run and the wait would not end.
    if (is_event_thread()) {
        k.result = brevan_ctl_alias_request(nr, record, size, name);
    } else {
        cvsem_init(&k.sem);
        // Locked before the post is scheduled, as the event thread may finish the request before
        // this thread gets to the wait.
        cvsem_lock(&k.sem);
        SANiiiOScheduleUserPost(&k.post);
        cvsem_wait(&k.sem);
        cvsem_destroy(&k.sem);
    }
    if (k.result < 0) tlog_msg(0, "IOCTL %d failed. Err %d", nr, k.result);
    return k.result;
}

bool is_zero(const uint8_t *g) {
    for (int i = 0; i < 16; ++i)
        if (g[i]) return false;
    // Used to refuse a GUID of sixteen zero bytes in an assignment and in a query for active
    // paths.
    return true;
}

bool same_acsl(const storage_path_list *m, uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    return m->host == h && m->channel == c && m->id == i && m->lun == l;
}

bool unit_listed(const storage_lun *u) {
    // Compares addresses and does not read u, so it can be asked about a unit that may already be
    // gone. The caller holds storage_lun_lock.
    for (const storage_lun *x = StorageLunRoot; x; x = x->next)
        if (x == u) return true;
    return false;
}

// Takes no lock, so the unit must be off the list or not yet on it. Entries of the path table
// stay, because members hold an address and not a pointer to them.
void free_unit(storage_lun *u) {
    for (alias_group_list *g = u->alias_list; g;) {
        for (storage_path_list *m = g->alias; m;) {
            // The successor is read before the member goes back to its pool, after which m must
            // not be read.
            storage_path_list *n = m->next;
            qln_objectlist_free(member_pool, m);
            m = n;
        }
        alias_group_list *n = g->next;
        qln_objectlist_free(alias_pool, g);
        g = n;
    }
    qln_objectlist_free(lun_pool, u);
}

}  // namespace

int brevan_modify_pdev_guid(int adapter, int channel, int scsi_id, int lun, const uint8_t *guid) {
    modify_pdev_guid r{};
    r.adapter = uint32_t(adapter), r.channel = uint32_t(channel), r.scsi_id = uint32_t(scsi_id),
    r.lun = uint32_t(lun);
    memcpy(r.pdev_guid, guid, 16);
    // 32 bytes are the four address words and the 16-byte GUID. The record may live on the stack
    // because kreq returns only after the request has been made.
    return kreq(33, &r, 32, "brevan_modify_pdev_guid");
}
int brevan_resume_pdev_guid(const uint8_t *guid) {
    pdev_guid_req r{};
    memcpy(r.pdev_guid, guid, 16);
    return kreq(34, &r, 16, "brevan_resume_pdev_guid");
}
int brevan_pause_pdev_guid(const uint8_t *guid) {
    pdev_guid_req r{};
    memcpy(r.pdev_guid, guid, 16);
    return kreq(35, &r, 16, "brevan_pause_pdev_guid");
}
int brevan_exec_scsi(ioctl_exec_scsi *req) {
    // Issued on the calling thread: a command to a back-end path may take its whole time-out, and the
    // event thread carries every device's I/O.
    int rc = brevan_ctl_alias_request(36, req, req->buflen_alloc, "brevan_exec_scsi");
    if (rc < 0) tlog_msg(0, "IOCTL %d failed. Err %d", 36, rc);
    return rc;
}
// Works as a cursor: null asks for the first device, and a returned handle asks for the one after
// it. A failed request also gives null, so a walk ends there just as at the end of the devices.
void *brevan_enumerate_device(void *dev, uint32_t *acsl) {
    ioctl_enumerate_dev r{};
    r.ker_device = dev;
    // The stand-in's record carries a native pointer, so its size in the request number is native too.
    if (kreq(40, &r, sizeof r, "brevan_enumerate_device") < 0) return nullptr;
    if (acsl) *acsl = r.acsl;
    return r.ker_device;
}
int brevan_set_alias_check(alias_check_hook hook) {
    {
        // The lock keeps stored_hook and the hook held by the upcall side in step. The kernel is
        // told afterwards, so a new hook is in place before the request that turns the check on.
        std::lock_guard<std::mutex> g(callback_lock);
        stored_hook = hook;
        vtl_upcall_set_alias_check(hook);
    }
    set_alias_check r{uint8_t(hook ? 1 : 0)};
    return kreq(38, &r, 1, "brevan_set_alias_check");
}

// ---- look-ups --------------------------------------------------------------------------------------
using lun_guard = std::lock_guard<std::recursive_mutex>;

// The lock is released on return, so a caller that goes on to use the unit holds storage_lun_lock
// around the call, as get_paths and enumerate_guid do. If two units have the same GUID, the one
// earlier in the list is found.
storage_lun *mp_find_storage_lun_by_guid(const uint8_t *guid) {
    {
        lun_guard lk(storage_lun_lock);
        for (storage_lun *u = StorageLunRoot; u; u = u->next)
            if (!memcmp(u->guid, guid, 16)) return u;
    }
    char t[37];
    expand_guid(guid, t);
    tlog_msg(1, "mp_find_storage_lun_by_guid: can't find lun for guid %s", t);
    return nullptr;
}
int Is_acsl_belong_to_group(alias_group_list *g, uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    lun_guard lk(storage_lun_lock);
    for (storage_path_list *m = g ? g->alias : nullptr; m; m = m->next)
        if (same_acsl(m, h, c, i, l)) return 1;
    return 0;
}
alias_group_list *find_group_by_acsl(storage_lun *u, uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    lun_guard lk(storage_lun_lock);
    for (alias_group_list *g = u ? u->alias_list : nullptr; g; g = g->next)
        if (Is_acsl_belong_to_group(g, h, c, i, l)) return g;
    return nullptr;
}
storage_lun *mp_find_storage_lun_by_acsl(uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    lun_guard lk(storage_lun_lock);
    for (storage_lun *u = StorageLunRoot; u; u = u->next)
        if (find_group_by_acsl(u, h, c, i, l)) return u;
    return nullptr;
}
storage_path *mp_find_storage_path_by_acsl(uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    std::lock_guard<std::recursive_mutex> g(storage_path_lock);
    for (storage_path *p = StoragePathRoot; p; p = p->next)
        if (p->host == h && p->channel == c && p->id == i && p->lun == l) return p;
    return nullptr;
}
// The preferred group is the first in the list, which is also the one an assignment makes active
// at the start.
int is_acsl_belongto_prefer_group(storage_lun *u, uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    lun_guard lk(storage_lun_lock);
    return u && Is_acsl_belong_to_group(u->alias_list, h, c, i, l);
}
int is_acsl_belongto_active_group(storage_lun *u, uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    lun_guard lk(storage_lun_lock);
    for (alias_group_list *g = u ? u->alias_list : nullptr; g; g = g->next)
        if (g->active && Is_acsl_belong_to_group(g, h, c, i, l)) return 1;
    return 0;
}
// Finds the unit through the given path and then returns that unit's active group, which need not
// be the group the path is in.
alias_group_list *mp_find_active_group_by_acsl(uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    lun_guard lk(storage_lun_lock);
    storage_lun *u = mp_find_storage_lun_by_acsl(h, c, i, l);
    for (alias_group_list *g = u ? u->alias_list : nullptr; g; g = g->next)
        if (g->active) return g;
    return nullptr;
}
int is_storage_path_active_by_acsl(uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    std::lock_guard<std::recursive_mutex> g(storage_path_lock);
    storage_path *p = mp_find_storage_path_by_acsl(h, c, i, l);
    // A path missing from the table counts as inactive.
    return p && p->active;
}
// One active member is enough. An empty or null group is not valid.
int is_valid_group(alias_group_list *g) {
    lun_guard lk(storage_lun_lock);
    for (storage_path_list *m = g ? g->alias : nullptr; m; m = m->next)
        if (is_storage_path_active_by_acsl(m->host, m->channel, m->id, m->lun)) return 1;
    return 0;
}
// Answers whether no other member is active; the state of the given path itself is not looked at.
// With members A and B, and B inactive, the answer for A is 1. A null group gives 1 as well.
int is_last_valid_path(alias_group_list *g, uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    lun_guard lk(storage_lun_lock);
    for (storage_path_list *m = g ? g->alias : nullptr; m; m = m->next)
        if (!same_acsl(m, h, c, i, l) && is_storage_path_active_by_acsl(m->host, m->channel, m->id, m->lun))
            return 0;
    return 1;
}
int mp_disable_storage_path_by_acsl(uint8_t h, uint8_t c, uint8_t i, uint8_t l) {
    std::lock_guard<std::recursive_mutex> g(storage_path_lock);
    storage_path *p = mp_find_storage_path_by_acsl(h, c, i, l);
    // Only the change from active to inactive counts. A second report for the same path returns 0
    // and leaves anyPathBad alone, so one path isn't counted twice.
    if (!p || p->active != 1) return 0;
    p->active = 0;
    ++anyPathBad;
    return 1;
}
void mp_dec_any_path_bad() {
    int v = anyPathBad.load();
    // A failed exchange loads the present value into v, so the test for v > 0 is repeated and two
    // threads can't take the count below zero.
    while (v > 0 && !anyPathBad.compare_exchange_weak(v, v - 1)) {
    }
}
// Clears the flag in every group of the unit, not just in grp. The unit is left without an active
// group, so the caller has to mark one afterwards.
void mp_clean_active_group_flag(alias_group_list *grp) {
    lun_guard lk(storage_lun_lock);
    if (!grp || !grp->storage_lun) return;
    int n = 0;
    for (alias_group_list *g = grp->storage_lun->alias_list; g; g = g->next) {
        n += g->active != 0;
        g->active = 0;
    }
    if (n > 1) tlog_msg(0, "mp_clean_active_group_flag duplicate active group found(%d)", n);
}

// ---- path table and task queue -------------------------------------------------------------------
storage_path *mp_add_storage_path(uint8_t h, uint8_t c, uint8_t i, uint8_t l, int update) {
    if (is_valid_device(h, c, i, l) != 1) {
        tlog_msg(0, "mp_add_storage_path, ACSL %d %d %d %d is not a disk type", h, c, i, l);
        return nullptr;
    }
    storage_attr a{};
    a.sig = 0xFA, a.host = h, a.channel = c, a.id = i, a.lun = l;
    // The attributes are read before storage_path_lock is taken, so look-ups in the path table
    // don't wait for the device.
    if (mp_get_path_attr(&a, 0)) {
        tlog_msg(0, "mp_add_storage_path, ACSL %d %d %d %d can't get qsid", h, c, i, l);
        return nullptr;
    }
    std::lock_guard<std::recursive_mutex> g(storage_path_lock);
    if (storage_path *p = mp_find_storage_path_by_acsl(h, c, i, l)) {
        // An existing entry takes over a changed qsid only when update is set. Its guid and
        // lun_type stay as they were first recorded.
        if (update && memcmp(p->qsid, a.qsid, 16)) {
            memcpy(p->qsid, a.qsid, 16);
            tlog_msg(0, "mp_add_storage_path, ACSL %d %d %d %d update qsid", h, c, i, l);
        }
        // Balances the increment made when the path was disabled, so it is done only if the entry
        // really was inactive.
        if (!p->active) mp_dec_any_path_bad();
        p->active = 1;
        return p;
    }
    auto *p = static_cast<storage_path *>(qln_objectlist_alloc(path_pool));
    if (!p) {
        tlog_msg(0, "mp_add_storage_path, ACSL %d %d %d %d add storage failed, no more memory", h, c, i, l);
        return nullptr;
    }
    p->host = h, p->channel = c, p->id = i, p->lun = l;
    memcpy(p->qsid, a.qsid, 16);
    memcpy(p->guid, a.guid, 16);
    p->lun_type = a.lun_type;
    p->active = 1;
    // New entries go to the end; walking by the address of the link means an empty list needs no
    // special case.
    storage_path **tail = &StoragePathRoot;
    while (*tail) tail = &(*tail)->next;
    *tail = p;
    return p;
}

// Tasks handed out and not yet given back. A waiter answered by the stop frees its task after the
// stop has moved on, so the task pool is destroyed only once every task is back.
std::mutex tasks_lock;
std::condition_variable tasks_back;
int tasks_out = 0;

alias_task_list *mp_alloc_task() {
    std::lock_guard<std::mutex> g(tasks_lock);
    // With no pool, before a start or after retire_task_pool, the caller gets null just as when
    // memory runs out.
    auto *t = task_pool ? static_cast<alias_task_list *>(qln_objectlist_alloc(task_pool)) : nullptr;
    if (!t) return nullptr;
    cvsem_init(&t->sem);
    ++tasks_out;
    return t;
}
void mp_free_task(alias_task_list *t) {
    if (!t) return;
    // The same lock covers retire_task_pool, so a late return finds either the whole pool or a
    // null pointer, not a pool half destroyed.
    std::lock_guard<std::mutex> g(tasks_lock);
    cvsem_destroy(&t->sem);
    // Without a pool (a stop gave up waiting for this task) its memory stays with the pool left behind.
    if (task_pool) qln_objectlist_free(task_pool, t);
    --tasks_out;
    tasks_back.notify_all();
}

// Destroys the task pool once every task is back (at most 10 s); one still out keeps the pool, left
// behind, so its late return touches no freed page.
void retire_task_pool() {
    std::unique_lock<std::mutex> lk(tasks_lock);
    // The wait gives up tasks_lock while it sleeps; otherwise mp_free_task could not bring the
    // tasks back.
    if (!bv_cond_wait_until(tasks_back, lk, bv_mono_us() + 10000000, [] { return tasks_out == 0; })) {
        tlog_msg(0, "shutdown_qlnalias: %d task(s) not given back, their pool is left", tasks_out);
    } else if (task_pool) {
        qln_destroy_objectlist(task_pool);
    }
    // Cleared in both cases, so mp_alloc_task hands out nothing more and a late mp_free_task skips
    // the pool.
    task_pool = nullptr;
}

alias_task_list *mp_add_task(alias_task_list *t) {
    // These types have a thread waiting on t->sem, which frees the task itself. When such a task
    // is refused it stays with the caller; the other types are freed here. The range test relies
    // on TASK_ASSIGN to TASK_RESUME holding just the types that run_task answers with a signal.
    const bool waited = t->task_type >= TASK_ASSIGN && t->task_type <= TASK_RESUME;
    std::lock_guard<std::mutex> g(task_list_lock);
    if (stopping) {
        if (!waited) mp_free_task(t);
        return nullptr;
    }
    alias_task_list **tail = &TaskRoot;
    for (; *tail; tail = &(*tail)->next) {
        alias_task_list *q = *tail;
        // Assignments and attribute requests are not merged, since each has its own buffer and
        // waiter. The loop still runs on to find the end of the list.
        if (t->task_type == TASK_ASSIGN || t->task_type == TASK_ATTR) continue;
        // A task of the same type for the same address is dropped while the first is still queued.
        // One the worker has already taken is off the list, so a new one is accepted then.
        if (q->task_type == t->task_type && q->host == t->host && q->channel == t->channel &&
            q->id == t->id && q->lun == t->lun) {
            tlog_msg(0, "mp_add_task, ACSL %d %d %d %d tasks type (%d)already existed", t->host, t->channel,
                     t->id, t->lun, t->task_type);
            // A resume task has a waiter that frees it on seeing null, so freeing it here as well
            // would free it twice.
            if (t->task_type == TASK_RESUME)
                tlog_msg(0, "mp_add_task, ACSL %d %d %d %d task %d, FOUND, so not adding again", t->host,
                         t->channel, t->id, t->lun, t->task_type);
            else
                mp_free_task(t);
            return nullptr;
        }
    }
    t->next = nullptr;
    *tail = t;
    // One post for each queued task. The worker may run several tasks on one wake-up and then find
    // the list empty on the next, which does no harm.
    sem_post(&worker_sem);
    return t;
}

namespace {

alias_task_list *take_task() {
    std::lock_guard<std::mutex> g(task_list_lock);
    alias_task_list *t = TaskRoot;
    if (t) TaskRoot = t->next;
    return t;
}

// Tasks without a waiter are freed here. Waited ones get their result first and then the signal;
// after that the waiter may free them, so t must not be touched again.
void run_task(alias_task_list *t) {
    switch (t->task_type) {
        case TASK_FAILOVER:
            mp_failover_task(t);
            mp_free_task(t);
            break;
        case TASK_ADD_PATH: {
            storage_path *p = mp_add_storage_path(t->host, t->channel, t->id, t->lun, 1);
            if (p) {
                char q[37];
                expand_guid(p->qsid, q);
                tlog_msg(0, "ACSL %d %d %d %d attached qsid=%s", t->host, t->channel, t->id, t->lun, q);
            } else {
                tlog_msg(0, "ACSL %d %d %d %d attached failed", t->host, t->channel, t->id, t->lun);
            }
            mp_free_task(t);
            break;
        }
        case TASK_VERIFY:
            mp_verify_task(t);
            mp_free_task(t);
            break;
        case TASK_ASSIGN:
            t->result = brevan_assign_scsi_alias(t->buffer, t->buflen);
            cvsem_signal(&t->sem);
            break;
        case TASK_ATTR:
            t->result = mp_get_path_attr(static_cast<storage_attr *>(t->buffer), 0);
            cvsem_signal(&t->sem);
            break;
        case TASK_RESUME:
            mp_resume_path_task(t);
            cvsem_signal(&t->sem);
            break;
        default:
            // An unknown type is still given back, or the stop would wait for it in
            // retire_task_pool.
            mp_free_task(t);
    }
}

bool stop_requested() {
    std::lock_guard<std::mutex> g(worker_lock);
    return worker_stop;
}

void *worker_thread(void *) {
    init_tlog("wrkr_thrd");
    {
        std::lock_guard<std::mutex> g(worker_lock);
        worker_running = true;
    }
    tlog_msg(0, "worker_thread is running");
    for (;;) {
        if (sem_wait(&worker_sem) != 0) {
            tlog_msg(0, "####### sem_wait Failed status %d errno %d", -1, errno);
            // An interrupted wait also ends up here; it is logged and the wait starts again.
            continue;
        }
        // The stop request is checked before each task, so what is still queued at a stop is drained
        // as the stop says.
        while (!stop_requested()) {
            alias_task_list *t = take_task();
            if (!t) break;
            run_task(t);
        }
        if (stop_requested()) break;
    }
    // Drain: failovers and verifications still run, waiters are answered -1.
    while (alias_task_list *t = take_task()) {
        if (t->task_type == TASK_FAILOVER || t->task_type == TASK_VERIFY) {
            run_task(t);
        } else if (t->task_type >= TASK_ASSIGN && t->task_type <= TASK_RESUME) {
            // The waiter in run_waited wakes with -1 and frees the task, which is why it is not
            // freed here.
            t->result = -1;
            cvsem_signal(&t->sem);
        } else {
            // What has no waiter and is neither a failover nor a verification, such as a queued
            // path addition, is dropped.
            mp_free_task(t);
        }
    }
    tlog_msg(0, "worker_thread exits");
    {
        std::lock_guard<std::mutex> g(worker_lock);
        // Cleared before the signal, because the stop goes on to destroy the pools and semaphores
        // as soon as it wakes.
        worker_running = false;
    }
    cvsem_signal(&worker_done);
    return nullptr;
}

}  // namespace

// Called by an assignment that waits for a unit to become free. The assignment itself runs on the
// worker, so the unit's queued tasks would otherwise stay behind it in the queue.
void mp_run_queued_unit_tasks(const uint8_t *guid) {
    for (;;) {
        // The search starts again from the head for each task, because the list may have changed
        // while the lock was released to run the last one.
        alias_task_list *t = nullptr;
        {
            std::lock_guard<std::mutex> g(task_list_lock);
            for (alias_task_list **pp = &TaskRoot; *pp; pp = &(*pp)->next) {
                alias_task_list *q = *pp;
                if ((q->task_type == TASK_FAILOVER || q->task_type == TASK_VERIFY) &&
                    !memcmp(q->guid, guid, 16)) {
                    *pp = q->next;
                    t = q;
                    break;
                }
            }
        }
        if (!t) return;
        // Run after task_list_lock is released, since the task may queue another one and take that
        // lock itself.
        run_task(t);
    }
}

// ---- messages ------------------------------------------------------------------------------------
void invoke_path_change_messages(int adapter, int channel, int id, int lun, int status) {
    char line[128];
    int n = snprintf(line, sizeof line, "path_status  %d %d %d %d %d ", adapter, channel, id, lun, status);
    // Five integers of at most 11 characters keep the line at 73 or fewer, so it is not cut at 128
    // and n + 1 covers the text with its terminator.
    zavivuipc__invoke_ex_user(3, 0, line, n + 1, nullptr, nullptr, 0, 30);
    char arg[128];
    snprintf(arg, sizeof arg, "lun %d is %s on adapter %d (%d:%d:%d:%d) ", lun,
             status ? "activated" : "deactivated", adapter, adapter, channel, id, lun);
    QLNLogLock();
    QLNInitEventLog("DIVOZA_ZAZE", 0);
    QLNRecordEventText(nullptr, 'I', 0, 2000, "Path status has changed : %1", 1, arg);
    QLNReleaseEventLog();
    QLNLogUnlock();
}

void test_get_all_alias_info() {
    // Held over the whole dump, so units, groups and paths are shown in one consistent state.
    std::lock_guard<std::recursive_mutex> lk(storage_lun_lock);
    tlog_msg(0, "******Begin Dump Alias Info******");
    char t[37];
    for (storage_lun *u = StorageLunRoot; u; u = u->next) {
        expand_guid(u->guid, t);
        tlog_msg(0, "Pdev Guid: %s", t);
        tlog_msg(0, "Group status: (1-active,0-deactive)");
        int gi = 0;
        for (alias_group_list *g = u->alias_list; g; g = g->next, ++gi) {
            tlog_msg(0, "Group %d : group status: %d.", gi, g->active);
            int pi = 0;
            for (storage_path_list *m = g->alias; m; m = m->next, ++pi)
                tlog_msg(0, " Path Number%d :%d:%d:%d:%d. ", pi, m->host, m->channel, m->id, m->lun);
        }
        tlog_msg(0, "-----------------------------");
    }
    tlog_msg(0, "******Dump Alias Info Finished*******");
}

// ---- code 14 -------------------------------------------------------------------------------------
namespace {

int param_error(const char *reason) {
    tlog_msg(0, "ioctl BREVAN_ASSIGN_SCSI_ALIAS, parameter error(%s) , return result %d", reason, -22);
    return -22;
}

// One member of a group at its computed offset.
void member_at(const uint8_t *b, size_t off, int32_t v[4]) {
    // An entry is 20 bytes long, of which the first four little-endian words are the address. The
    // fifth word is not read.
    for (int k = 0; k < 4; ++k) v[k] = int32_t(load_le32(b + off + 4 * size_t(k)));
}

// Checks the groups and their paths; 0 or the answer.
int validate_guid(const uint8_t *b, int buflen, uint32_t ngroup) {
    char why[160];
    // The head holds the signature in byte 0, the GUID from byte 1, the policy at 20 and the group
    // count at 24. From 28 each group is a count word followed by 20 bytes a path. Two groups with
    // 2 and 1 paths need 28 + 44 + 24 = 96 bytes.
    size_t off = 28;
    for (uint32_t gi = 0; gi < ngroup; ++gi) {
        if (off + 4 > size_t(buflen)) {
            tlog_msg(0, "ioctl BREVAN_ASSIGN_SCSI_ALIAS, parameter error, need %zu bytes, given %d", off + 4,
                     buflen);
            return -22;
        }
        uint32_t np = load_le32(b + off);
        if (np == 0) return param_error("brevan_assign_scsi_alias:number of path = 0");
        // The count is widened before the multiplication. In 32 bits 214748365 * 20 would wrap to
        // 4 and pass the length test.
        size_t need = off + 4 + size_t(np) * 20;
        if (need > size_t(buflen)) {
            tlog_msg(0, "ioctl BREVAN_ASSIGN_SCSI_ALIAS, parameter error, need %zu bytes, given %d", need,
                     buflen);
            return -22;
        }
        for (uint32_t pi = 0; pi < np; ++pi) {
            int32_t v[4];
            member_at(b, off + 4 + size_t(pi) * 20, v);
            // The values are cut to one byte later, where 256 would turn into 0 and name another
            // path.
            for (int k = 0; k < 4; ++k)
                if (v[k] < 0 || v[k] > 255) {
                    snprintf(why, sizeof why, "brevan_assign_scsi_alias:bad acsl(%d:%d:%d:%d)", v[0], v[1],
                             v[2], v[3]);
                    return param_error(why);
                }
            std::lock_guard<std::recursive_mutex> g(storage_lun_lock);
            storage_lun *u =
                mp_find_storage_lun_by_acsl(uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[3]));
            // A path that already belongs to the same GUID is fine, as that is an ordinary
            // reassignment. The lock is held so that the unit stays while its GUID is compared and
            // printed.
            if (u && memcmp(u->guid, b + 1, 16)) {
                char t1[37], t2[37];
                expand_guid(u->guid, t1), expand_guid(b + 1, t2);
                snprintf(why, sizeof why,
                         "brevan_assign_scsi_alias:Acsl %d:%d:%d:%d already belong to guid(%s), conflict to "
                         "assign(%s)",
                         v[0], v[1], v[2], v[3], t1, t2);
                return param_error(why);
            }
        }
        off = need;
    }
    return 0;
}

}  // namespace

// Works in stages, so that a bad request changes no unit: it checks the layout, identifies each
// path, builds the new unit off the list, and then swaps it for the old one under
// storage_lun_lock. A group count of zero builds nothing and just removes the unit. It runs on the
// worker thread as TASK_ASSIGN.
int brevan_assign_scsi_alias(void *buffer, int buflen) {
    const uint8_t *b = static_cast<const uint8_t *>(buffer);
    if (buflen < 28) return param_error("buflen less than ioctl_assign_alias structure size");
    const uint8_t *guid = b + 1;
    if (is_zero(guid)) return param_error("guid is zero");
    uint32_t ngroup = load_le32(b + 24);
    char gtext[37];
    expand_guid(guid, gtext);
    if (int rc = validate_guid(b, buflen, ngroup)) return rc;

    // Identify every path before anything changes.
    size_t off = 28;
    for (uint32_t gi = 0; gi < ngroup; ++gi) {
        uint32_t np = load_le32(b + off);
        for (uint32_t pi = 0; pi < np; ++pi) {
            int32_t v[4];
            member_at(b, off + 4 + size_t(pi) * 20, v);
            // The first path decides for the whole request whether the device is a disk.
            if (gi == 0 && pi == 0) {
                int dev = is_valid_device(v[0], v[1], v[2], v[3]);
                if (dev < 0) return -5;
                if (dev == 0) {
                    // Not a disk: every listed path serves the GUID directly, no unit is kept.
                    size_t o2 = 28;
                    for (uint32_t g2 = 0; g2 < ngroup; ++g2) {
                        uint32_t n2 = load_le32(b + o2);
                        for (uint32_t p2 = 0; p2 < n2; ++p2) {
                            int32_t w[4];
                            member_at(b, o2 + 4 + size_t(p2) * 20, w);
                            brevan_modify_pdev_guid(w[0], w[1], w[2], w[3], guid);
                            invoke_path_change_messages(w[0], w[1], w[2], w[3], 1);
                            tlog_msg(0, "add path to zavivu %d %d %d %d", w[0], w[1], w[2], w[3]);
                        }
                        o2 += 4 + size_t(n2) * 20;
                    }
                    return 0;
                }
            }
            storage_attr a{};
            a.sig = 0xFA, a.host = uint8_t(v[0]), a.channel = uint8_t(v[1]), a.id = uint8_t(v[2]),
            a.lun = uint8_t(v[3]);
            if (mp_get_path_attr(&a, 0)) {
                tlog_msg(0, "brevan_assign_scsi_alias:ACSL %d %d %d %d can't get qsid", v[0], v[1], v[2],
                         v[3]);
                return v[0] << 24 | v[1] << 16 | v[2] << 8 | v[3];
            }
        }
        off += 4 + size_t(np) * 20;
    }

    // The new unit.
    storage_lun *nu = nullptr;
    if (ngroup > 0) {
        // Until it is linked below the unit is known to this call alone, so it is filled and, on
        // failure, freed without the lock.
        nu = static_cast<storage_lun *>(qln_objectlist_alloc(lun_pool));
        if (!nu) return -12;
        memcpy(nu->guid, guid, 16);
        nu->policy = int32_t(load_le32(b + 20));
        alias_group_list **gt = &nu->alias_list;
        off = 28;
        for (uint32_t gi = 0; gi < ngroup; ++gi) {
            uint32_t np = load_le32(b + off);
            auto *g = static_cast<alias_group_list *>(qln_objectlist_alloc(alias_pool));
            if (!g) {
                free_unit(nu);
                return -12;
            }
            g->storage_lun = nu;
            *gt = g, gt = &g->next;
            ++nu->group_num;
            storage_path_list **mt = &g->alias;
            for (uint32_t pi = 0; pi < np; ++pi) {
                int32_t v[4];
                member_at(b, off + 4 + size_t(pi) * 20, v);
                storage_path *p =
                    mp_add_storage_path(uint8_t(v[0]), uint8_t(v[1]), uint8_t(v[2]), uint8_t(v[3]), 1);
                auto *m = p ? static_cast<storage_path_list *>(qln_objectlist_alloc(member_pool)) : nullptr;
                if (!m) {
                    tlog_msg(0, "create_new_storage_lun:guid (%s)add storage path failed(%d:%d:%d:%d)", gtext,
                             v[0], v[1], v[2], v[3]);
                    // Gives back the unit with its groups and members. Paths already entered in
                    // the path table stay there.
                    free_unit(nu);
                    return -5;
                }
                // Each member sets it again, so the unit ends up with the type of its last path.
                nu->lun_type = p->lun_type;
                m->host = uint8_t(v[0]), m->channel = uint8_t(v[1]), m->id = uint8_t(v[2]),
                m->lun = uint8_t(v[3]);
                *mt = m, mt = &m->next;
            }
            off += 4 + size_t(np) * 20;
        }
        if (!nu->alias_list) {
            tlog_msg(0, "brevan_assign_scsi_alias, no active group found");
            free_unit(nu);
            return -5;
        }
        // The first group of the request starts as the active one.
        nu->alias_list->active = 1;
    }

    // A unique_lock, because the lock has to be given up and taken again below, while waiting for
    // the old unit and during a controller move.
    std::unique_lock<std::recursive_mutex> lk(storage_lun_lock);
    storage_lun *old = nullptr;
    for (storage_lun *u = StorageLunRoot; u; u = u->next)
        if (!memcmp(u->guid, guid, 16)) old = u;
    if (old) {
        // A pinned unit is in use elsewhere. The lock is dropped between tries so that the holder
        // can release its pin.
        while (old->ref_count) {
            lk.unlock();
            tlog_msg(1, "goto sleep");
            mp_run_queued_unit_tasks(guid);
            brevan_sleep(1);
            lk.lock();
        }
        tlog_msg(0, "brevan_assign_scsi_alias:pause guid ( %s )  ", gtext);
        // Paired with the resume further down, after the old paths have been taken away. Both are
        // done only if the GUID already had a unit.
        brevan_pause_pdev_guid(guid);
    }
    alias_group_list *nact = nullptr;
    if (nu) {
        // The new unit goes to the end of the list, so a look-up by GUID keeps finding the old one
        // until that is unlinked.
        storage_lun **tail = &StorageLunRoot;
        while (*tail) tail = &(*tail)->next;
        *tail = nu;
        nact = nu->alias_list;
        bool moved = false;
        for (storage_path_list *m = nact->alias; m; m = m->next) {
            tlog_msg(0, "brevan_assign_scsi_alias:add path to zavivu %d %d %d %d", m->host, m->channel, m->id,
                     m->lun);
            // Only the first group's paths are given the GUID here; the other groups are recorded
            // in the unit but not mapped.
            brevan_modify_pdev_guid(m->host, m->channel, m->id, m->lun, guid);
            // A member whose controller does not own the unit moves it there; after one move that
            // worked the others are not tested.
            if (moved || !mp_family_trespasses(nu->lun_type)) continue;
            // The controller test and the move may take minutes (30 s and 6 tries a command), so they
            // run without the list lock: the path-error hook, on the one upcall thread every device's
            // completions pass, must not wait for them. Both units stay pinned meanwhile, so a path
            // error finds them busy and is retried, and nothing else changes them.
            ++nu->ref_count;
            if (old) ++old->ref_count;
            lk.unlock();
            int t = mp_trespass_if_inactive(guid, nu->lun_type, m->host, m->channel, m->id, m->lun);
            lk.lock();
            --nu->ref_count;
            if (old) --old->ref_count;
            // The list was open to other threads while unlocked. If the unit is no longer on it,
            // the walk ends before m is read again.
            if (!unit_listed(nu)) {
                tlog_msg(0, "brevan_assign_scsi_alias: unit %s left the list during a move", gtext);
                break;
            }
            // 0 means that this member needed no move, so the next is tested. 1 ends the testing,
            // and any other value is logged as a failure before the next member is tried.
            if (t == 0) continue;
            moved = t == 1;
            tlog_msg(0,
                     moved ? "brevan_assign_scsi_alias,tress path to  %d %d %d %d  successfully"
                           : "brevan_assign_scsi_alias,tress path to  %d %d %d %d  failed",
                     m->host, m->channel, m->id, m->lun);
        }
    }
    if (old) {
        for (alias_group_list *g = old->alias_list; g; g = g->next) {
            if (!g->active) continue;
            for (storage_path_list *m = g->alias; m; m = m->next) {
                // With old active paths A and B and a new active group of B and C, B is kept, A
                // gets no_guid, and C was mapped in the loop above.
                if (nact && Is_acsl_belong_to_group(nact, m->host, m->channel, m->id, m->lun)) {
                    tlog_msg(1, "keep this path");
                    continue;
                }
                tlog_msg(0, "brevan_assign_scsi_alias:path %d:%d:%d:%d to be removed during assignment",
                         m->host, m->channel, m->id, m->lun);
                brevan_modify_pdev_guid(m->host, m->channel, m->id, m->lun, no_guid);
            }
        }
        brevan_resume_pdev_guid(guid);
        // Walking by the address of the link lets the head be removed in the same way as any other
        // unit.
        for (storage_lun **pp = &StorageLunRoot; *pp; pp = &(*pp)->next)
            if (*pp == old) {
                *pp = old->next;
                break;
            }
    }
    lk.unlock();
    // The old unit is off the list by now, so no look-up can reach it and it can be freed without
    // the lock.
    if (old) free_unit(old);
    tlog_msg(0, "ioctl BREVAN_ASSIGN_SCSI_ALIAS successfully");
    return 0;
}

// ---- code 15 -------------------------------------------------------------------------------------
namespace {

// Writes the listed members into the record; -22 past its capacity. Returns 0 or -22.
struct path_writer {
    storage_attr *a;
    // The most entries put may write. It comes from the real buffer length as well as from
    // maxPath, so activePath is not overrun.
    uint32_t cap;
    uint32_t n = 0;
    bool put(const storage_path_list *m, int group) {
        if (n >= cap) return false;
        ioctl_acsl &e = a->activePath[n++];
        e.host = m->host, e.channel = m->channel, e.id = m->id, e.lun = m->lun, e.group_num = group;
        return true;
    }
};

// Serves two signatures with the unit's GUID passed in qsid. 0xFB lists the active paths of the
// active group, and an unknown GUID gives an empty list with result 0. Otherwise the paths of all
// groups are listed, and an unknown GUID gives -19.
int get_paths(storage_attr *a, uint32_t cap, int sig) {
    if (is_zero(a->qsid) && sig == 0xFB) {
        tlog_msg(0, " guid is zero");
        return -22;
    }
    std::lock_guard<std::recursive_mutex> lk(storage_lun_lock);
    storage_lun *u = mp_find_storage_lun_by_guid(a->qsid);
    path_writer w{a, cap};
    if (!u) {
        a->maxPath = 0;
        return sig == 0xFB ? 0 : -19;
    }
    for (alias_group_list *g = u->alias_list; g; g = g->next) {
        if (sig == 0xFB && !g->active) continue;
        for (storage_path_list *m = g->alias; m; m = m->next) {
            if (sig == 0xFB && !is_storage_path_active_by_acsl(m->host, m->channel, m->id, m->lun)) continue;
            if (!w.put(m, 0)) {
                tlog_msg(0, sig == 0xFB ? " mp_get_active_path_list no enough buffer"
                                        : " mp_get_all_path_list no enough buffer");
                return -22;
            }
        }
        // The first active group answers the request; later groups are not looked at.
        if (sig == 0xFB) break;
    }
    // maxPath is the capacity on the way in and the number of entries on the way out. After -22 it
    // still has the caller's value.
    a->maxPath = w.n;
    return 0;
}

// Walks the units one call at a time, with qsid as the cursor: no_guid asks for the first unit,
// another GUID for the unit after it. With units A and B the calls give A, then B, then result -19
// with maxPath 0. That end is reported in a->result, while the function itself returns 0.
int enumerate_guid(storage_attr *a, uint32_t cap) {
    std::lock_guard<std::recursive_mutex> lk(storage_lun_lock);
    storage_lun *u = StorageLunRoot;
    if (memcmp(a->qsid, no_guid, 16)) {
        storage_lun *cur = mp_find_storage_lun_by_guid(a->qsid);
        if (!cur) {
            char t[37];
            expand_guid(a->qsid, t);
            tlog_msg(0, " enumerate_guid:no such guid (%s)", t);
            a->result = -6;
            return -6;
        }
        u = cur->next;
    }
    if (!u) {
        a->result = -19;
        a->maxPath = 0;
        return 0;
    }
    // The GUID found goes into the record, so the caller can pass the same record again to get the
    // next unit.
    memcpy(a->qsid, u->guid, 16);
    path_writer w{a, cap};
    // Groups are numbered from 0 in list order, so entries with number 0 are the preferred group.
    int gi = 0;
    for (alias_group_list *g = u->alias_list; g; g = g->next, ++gi)
        for (storage_path_list *m = g->alias; m; m = m->next)
            if (!w.put(m, gi)) {
                tlog_msg(0, " enumerate_guid no enough buffer");
                a->result = -22;
                return -22;
            }
    a->maxPath = w.n;
    a->result = 0;
    return 0;
}

void log_request(int code, const uint8_t *b) {
    if (qlnbase_debug_level.load() < 1) return;
    char t[37];
    if (code == CODE_ASSIGN) {
        if (b[0] != 0xFA) {
            tlog_msg(0, "qlnalias_log_ioctl, assign alias : unknow signature");
            return;
        }
        expand_guid(b + 1, t);
        tlog_msg(0, "qlnalias_log_ioctl, assign alias : guid(%s) number of group(%d)", t,
                 int(load_le32(b + 24)));
        return;
    }
    auto *a = reinterpret_cast<const storage_attr *>(b);
    expand_guid(a->qsid, t);
    switch (a->sig) {
        case 0xFA:
            tlog_msg(0, "qlnalias_log_ioctl, get device attr: A(%d) C(%d) S(%d) L(%d)", a->host, a->channel,
                     a->id, a->lun);
            break;
        case 0xFB:
            tlog_msg(0, "qlnalias_log_ioctl, get active path:guid %s ", t);
            break;
        case 0xFC:
            tlog_msg(0, "qlnalias_log_ioctl, get all alias for guid %s ", t);
            break;
        case 0xFD:
            tlog_msg(0, "qlnalias_log_ioctl, enumerate alias list for guid %s ", t);
            break;
        case 0xFF:
            tlog_msg(0, "qlnalias_log_ioctl, dump alias info");
            break;
        default:
            tlog_msg(0, "qlnalias_log_ioctl, BREVAN_GET_SCSI_ATTRIBUTES  : unknown signature");
    }
}

// Queues a waited task and answers its result; -22 refused, -12 without memory.
int run_waited(int type, void *buffer, int buflen, int code) {
    alias_task_list *t = mp_alloc_task();
    if (!t) {
        tlog_msg(0, "qlnalias_ioctl_callback, no more memory ioctl function_code %d", code);
        return -12;
    }
    t->task_type = type;
    // The task keeps the caller's pointer and the worker reads and fills that buffer. This is
    // sound because the caller stays blocked here until the answer comes.
    t->buffer = buffer;
    t->buflen = buflen;
    auto *b = static_cast<const uint8_t *>(buffer);
    if (type == TASK_ATTR) t->host = b[1], t->channel = b[2], t->id = b[3], t->lun = b[4];
    // Locked before the task is queued, since the worker may answer before this thread reaches the
    // wait.
    cvsem_lock(&t->sem);
    if (!mp_add_task(t)) {
        // The task was not queued, so no signal will come. mp_add_task leaves waited tasks to the
        // caller, hence the free here.
        cvsem_unlock(&t->sem);
        tlog_msg(0, "qlnalias_ioctl_callback : Failed to add task function_code %d", code);
        mp_free_task(t);
        return -22;
    }
    cvsem_wait(&t->sem);
    // Read before the task goes back to its pool.
    int rc = t->result;
    mp_free_task(t);
    return rc;
}

}  // namespace

// Runs on the thread of the caller. Assignments and device attribute queries are handed to the
// worker and waited for; the dump and the path and unit lists are answered here under
// storage_lun_lock.
int qlnalias_ioctl_callback(int code, void *buffer, int buffer_length) {
    if (!buffer) {
        tlog_msg(
            0, "qlnalias_ioctl_callback, buffer is null (function_code %d, buffer_length %d, return -EINVAL",
            code, buffer_length);
        return -22;
    }
    auto *b = static_cast<uint8_t *>(buffer);
    if (code == CODE_ASSIGN) {
        log_request(code, b);
        if (buffer_length < 1 || b[0] != 0xFA) {
            tlog_msg(0, "scsi_ioctl_callback, unknow signature for BREVAN_ASSIGN_SCSI_ALIAS");
            return -22;
        }
        int rc = run_waited(TASK_ASSIGN, buffer, buffer_length, code);
        if (rc) tlog_msg(0, "qlnalias_ioctl_callback, failed assign scsi alias, rc: %d", rc);
        return rc;
    }
    if (code != CODE_ATTR) {
        tlog_msg(0, "qlnalias_ioctl_callback, function_code(%d) not supported", code);
        return -22;
    }
    if (buffer_length < 1) return -22;
    log_request(code, b);
    auto *a = static_cast<storage_attr *>(buffer);
    uint8_t sig = b[0];
    if (sig == 0xFA) {
        if (buffer_length != STORAGE_ATTR_SIZE) return -22;
        int rc = run_waited(TASK_ATTR, buffer, buffer_length, code);
        // -5 and -124 from the worker are answered with 0 too. Other codes, such as the -1 given
        // to waiters at a stop, are logged and returned.
        if (rc == 0 || rc == -5 || rc == -124) return 0;
        tlog_msg(0,
                 "scsi_ioctl_callback, BREVAN_GET_SCSI_ATTRIBUTES failed to get device attribute from "
                 "(%d:%d:%d:%d) "
                 "result %d",
                 a->host, a->channel, a->id, a->lun, rc);
        return rc;
    }
    if (sig == 0xFF) {
        test_get_all_alias_info();
        return 0;
    }
    if (sig == 0xFB || sig == 0xFC || sig == 0xFD) {
        if (buffer_length < STORAGE_ATTR_SIZE) return -22;
        // Never more entries than the record really holds, whatever maxPath claims.
        uint32_t cap = std::min<uint32_t>(a->maxPath, uint32_t(buffer_length - STORAGE_ATTR_HEAD) / 20);
        // An entry takes 20 bytes and a partial one doesn't count: with 45 bytes behind the head
        // and maxPath 10, cap is 2.
        return sig == 0xFD ? enumerate_guid(a, cap) : get_paths(a, cap, sig);
    }
    tlog_msg(0, "scsi_ioctl_callback, unknow signature for BREVAN_GET_SCSI_ATTRIBUTES");
    return -22;
}

// True from the first step of a stop, while qlnalias_worker_stopping becomes true only after the
// path checker has stopped. Between the two the worker still runs its queue normally.
bool qlnalias_stopping() {
    return stopping.load();
}
bool qlnalias_worker_stopping() {
    return stop_requested();
}

// ---- start and stop --------------------------------------------------------------------------------
int qlnalias_create_thread(void *(*fn)(void *), const char *what) {
    pthread_t th;
    pthread_attr_t at;
    pthread_attr_init(&at);
    // Detached threads can't be joined, which is why the stop waits on worker_done for the
    // worker's end.
    pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
    int e = pthread_create(&th, &at, fn, nullptr);
    pthread_attr_destroy(&at);
    // pthread_create returns the error code itself and doesn't set errno, so e is what gets
    // printed.
    if (e) {
        tlog_msg(0, "Failed to create %s thread for qlnalias, errno %d (%s)", what, e, strerror(e));
        return e;
    }
    if (tlog_level.load() > 0)
        tlog_msg(1, "Successfully created %s thread (%d) for qlnalias ", what, giThrdCount.load());
    ++giThrdCount;
    return 0;
}

// The order matters: the semaphores and pools exist before the worker and the path checker start,
// and the two codes are registered after that, because a request needs the task pool and the
// worker to be answered.
int startup_qlnalias() {
    init_tlog("alias");
    stopping = false;
    worker_stop = false;
    track_pointer_reset();
    sem_init(&worker_sem, 0, 0);
    sem_init(&active_path_sem, 0, 0);
    cvsem_init(&worker_done);
    lun_pool = qln_create_objectlist("storage_lun", sizeof(storage_lun), 1, QLN_NO_LIMIT);
    alias_pool = qln_create_objectlist("alias_list", sizeof(alias_group_list), 1, QLN_NO_LIMIT);
    member_pool = qln_create_objectlist("storage_list", sizeof(storage_path_list), 1, QLN_NO_LIMIT);
    path_pool = qln_create_objectlist("storage_path", sizeof(storage_path), 1, QLN_NO_LIMIT);
    task_pool = qln_create_objectlist("task_list", sizeof(alias_task_list), 1, QLN_NO_LIMIT);
    // If the thread can't be created, worker_running stays false and the stop doesn't wait for a
    // signal that no one would send.
    if (qlnalias_create_thread(worker_thread, "worker") == 0) {
        std::lock_guard<std::mutex> g(worker_lock);
        // Set here as well as in the thread, so that a stop coming before the new thread has run
        // still waits for it.
        worker_running = true;
    }
    mp_start_path_checker();
    mp_set_path_error_hook(true);
    qln_register_ioctl(CODE_ASSIGN, "BREVAN_ASSIGN_SCSI_ALIAS", 0, 0, qlnalias_ioctl_callback);
    qln_register_ioctl(CODE_ATTR, "BREVAN_GET_SCSI_ATTRIBUTES", 0, 0, qlnalias_ioctl_callback);
    // The handles are used only to go on to the next device, so the loop has no body; it runs for
    // the requests themselves.
    for (void *d = brevan_enumerate_device(nullptr, nullptr); d; d = brevan_enumerate_device(d, nullptr)) {
    }
    return 0;
}

void shutdown_qlnalias() {
    // New tasks are refused first, then the hook and the path checker are stopped, and the worker
    // comes after them.
    stopping = true;
    mp_set_path_error_hook(false);
    mp_stop_path_checker();
    bool running;
    {
        std::lock_guard<std::mutex> g(worker_lock);
        running = worker_running;
        // Set under worker_lock before the post below, so that the worker sees the request when it
        // wakes.
        if (running) worker_stop = true;
    }
    if (running) {
        cvsem_lock(&worker_done);
        // Wakes a worker that sleeps on an empty queue. It then drains what is left and signals
        // worker_done.
        sem_post(&worker_sem);
        cvsem_wait(&worker_done);
    }
    qln_deregister_ioctl(CODE_ASSIGN);
    qln_deregister_ioctl(CODE_ATTR);
    {
        std::lock_guard<std::recursive_mutex> g(storage_lun_lock);
        while (storage_lun *u = StorageLunRoot) {
            // Each unit is unlinked before it is freed, so StorageLunRoot doesn't point to freed
            // memory.
            StorageLunRoot = u->next;
            free_unit(u);
        }
    }
    {
        std::lock_guard<std::recursive_mutex> g(storage_path_lock);
        while (storage_path *p = StoragePathRoot) {
            StoragePathRoot = p->next;
            qln_objectlist_free(path_pool, p);
        }
    }
    while (alias_task_list *t = take_task()) mp_free_task(t);
    // The task pool is retired apart from the others, since a waiter answered during the drain may
    // still hold its task.
    retire_task_pool();
    // The units, groups, members and paths went back to these pools above, so the pools can be
    // destroyed now.
    for (objectlist **p : {&lun_pool, &alias_pool, &member_pool, &path_pool}) {
        if (*p) qln_destroy_objectlist(*p);
        *p = nullptr;
    }
    // The path table is empty now, so the count of disabled paths starts from zero at the next
    // start.
    anyPathBad = 0;
    sem_destroy(&worker_sem);
    sem_destroy(&active_path_sem);
}
