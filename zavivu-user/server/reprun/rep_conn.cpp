// The replication server's connection records and the SAN RPC events: the fixed table with its free
// and active lists, the per-connection kernel timer, the completion upcall, hanging up, the pools.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "blockdev.h"
#include "bvntrace.h"
#include "rep_server_int.h"
#include "rep_status.h"
#include "sio_critsec.h"
#include "sub5_services.h"

// Follows a replica connection on the server side from the transport's connect event to the
// release of its record. brevan_replication_callback sorts the events: a connect takes a record
// and starts its timer, a request is moved to the event thread, and a disconnect takes the record
// off the active list and reports the end. The record itself stays until outstanding_requests is
// zero, so a request still in work can use it. Connection tags and timers carry the instance
// number instead of a pointer, and the record is looked up again under the critical section. The
// startup code makes the pools and registers the hang-up hook.
objectlist *repcopy_iop_pool = nullptr;
objectlist *repserver_req_pool = nullptr;

namespace {

// The table and its lists; changed only under the transport's critical section.
repconn repconn_pool[REPCONN_TABLE_SIZE];
int table_cursor = 0;  // the first 128 connections take the table in order
repconn *free_list = nullptr;
repconn *active_head = nullptr, *active_tail = nullptr;
// Goes up with each record handed out. A reused slot gets a new number, which is how a late tag or
// timer is told apart from the slot's present owner.
int next_instance = 0;

void reset_lists() {
    table_cursor = 0;
    free_list = nullptr;
    active_head = active_tail = nullptr;
}

int slot_of(const repconn *c) {
    return int(c - repconn_pool);
}

// Unused slots go first, then freed records, the latest freed one first. free_repconn leaves magic
// at 0, so another value at the head means the free list was overwritten; the call then returns
// null instead of following its links.
repconn *alloc_repconn() {
    repconn *c = nullptr;
    if (table_cursor < REPCONN_TABLE_SIZE) {
        c = &repconn_pool[table_cursor++];
    } else if (free_list) {
        if (free_list->magic != 0) {
            tlog_msg(0, "alloc_repconn, repconn_list has become corrupted");
            reset_lists();
            return nullptr;
        }
        c = free_list;
        free_list = c->next;
    } else {
        tlog_msg(0, "alloc_repconn, no connection record left");
        return nullptr;
    }
    // Nothing of an earlier connection survives into this one.
    memset(static_cast<void *>(c), 0, sizeof *c);
    c->magic = REPCONN_MAGIC;
    c->instance = next_instance++;
    c->prev = active_tail;
    if (active_tail)
        active_tail->next = c;
    else
        active_head = c;
    active_tail = c;
    c->on_active = 1;
    return c;
}

// Takes a record off the active list; false (lists reset) when its links are broken.
bool unlink_active(repconn *c) {
    // Not an error: on_disconnected takes the record off early, and free_repconn comes here again
    // for the same record.
    if (!c->on_active) return true;
    // Both neighbours must point back at c, or c must be the head or tail, before a link is
    // changed. Both tests come first so that a broken list is not half edited.
    if (c->prev ? c->prev->next != c : active_head != c) {
        tlog_msg(0, "free_repconn, active_repconn_list has been corrupted");
        reset_lists();
        return false;
    }
    if (c->next ? c->next->prev != c : active_tail != c) {
        tlog_msg(0, "free_repconn, active_repconn_tail has been corrupted");
        reset_lists();
        return false;
    }
    if (c->prev)
        c->prev->next = c->next;
    else
        active_head = c->next;
    if (c->next)
        c->next->prev = c->prev;
    else
        active_tail = c->prev;
    c->next = c->prev = nullptr;
    c->on_active = 0;
    return true;
}

// The device's pointer is cleared when it still names c. A newer connection may have entered
// itself through repconn_set_parent, and that entry has to stay.
void clear_parent(repconn *c) {
    if (c->parent && std::atomic_ref<void *>(*c->parent).load() == c)
        std::atomic_ref<void *>(*c->parent).store(nullptr);
    c->parent = nullptr;
}

void free_repconn(repconn *c) {
    if (!c || c->magic != REPCONN_MAGIC) {
        tlog_msg(0, "free_repconn, an invalid connection has been passed");
        return;
    }
    // Unlinking comes before the magic is cleared: find_repconn takes a record with magic 0 on the
    // active list for corruption and resets the lists.
    const bool linked = unlink_active(c);
    c->magic = 0;
    clear_parent(c);
    if (!linked) return;  // the lists were reset: the record is simply left out
    c->next = free_list;
    free_list = c;
}

// The kernel timer's expiry, on the upcall thread: only a post to the event thread, which finds
// the connection again by its instance (the record may have gone meanwhile).
struct timeout_post {
    saniiio_user_post post;
    int instance;
};

void timeout_repserver(saniiio_user_post *p) {
    auto *t = reinterpret_cast<timeout_post *>(p);
    const int instance = t->instance;
    free(t);
    SioCritsec cs;
    for (repconn *c = active_head; c; c = c->next) {
        if (c->magic != REPCONN_MAGIC || c->instance != instance) continue;
        tlog_msg(0, "timeout_repserver, replication has timed out, disconnecting");
        // Hangs up and leaves the record alone; on_disconnected releases it when the transport
        // reports the disconnect.
        SANRPCServerDisconnect(c->hConn, 1);
        return;
    }
}

void hangup_repserver(unsigned long data) {
    auto *t = static_cast<timeout_post *>(calloc(1, sizeof(timeout_post)));
    if (!t) return;
    t->instance = int(data);
    t->post.post = timeout_repserver;
    SANiiiOScheduleUserPost(&t->post);
}

void on_connected(SANRPC_CONN *cp) {
    repconn *c = alloc_repconn();
    if (!c) return;  // its requests find no record and are answered with system error
    c->hConn = cp->hConn;
    cp->pConnTag = reinterpret_cast<void *>(uintptr_t(uint32_t(c->instance)));
    tlog_msg(2, "brevan_replication_callback, connection %u is replica connection %d", cp->hConn, c->instance);
    rep_timer_add(&c->timer, hangup_repserver, static_cast<unsigned long>(uint32_t(c->instance)));
}

// Undoes the cast in on_connected. The number passes through uint32_t so that it widens without
// its sign: an instance of -1 is stored as 4294967295 and comes back as -1.
int instance_of(void *tag) {
    return int(uint32_t(reinterpret_cast<uintptr_t>(tag)));
}

// The post lies in the request's own user_defined area, so stepping back by that member's offset
// gives the request.
void request_post(saniiio_user_post *p) {
    OnSANREPRequest(reinterpret_cast<PSANRPC_REQ>(reinterpret_cast<uint8_t *>(p) -
                                                  offsetof(SANRPC_REQ, user_defined)));
}

// Each request of a known connection restarts its timer, so the timer measures silence and not the
// length of the connection. Building the post inside the request means that no allocation can fail
// here.
void on_request(PSANRPC_REQ req) {
    if (repconn *c = find_repconn(instance_of(req->pConnTag), req->hConn)) {
        if (c->timer.handle) rep_timer_mod(&c->timer);
    }
    static_assert(sizeof(saniiio_user_post) <= sizeof(SANRPC_REQ::user_defined), "post fits the user area");
    auto *p = new (req->user_defined) saniiio_user_post{};
    p->post = request_post;
    SANiiiOScheduleUserPost(p);
}

// The tag says what is due once the reply has left: -1 asks for a hang-up, another non-null value
// is a command result to release, and null needs nothing.
void on_reply_sent(SANRPC_SENT *s) {
    if (s->pTag == reinterpret_cast<void *>(intptr_t(-1))) {
        SANRPCServerDisconnect(s->hConn, 1);
    } else if (s->pTag) {
        brevan_release_result(static_cast<brevan_command_result *>(s->pTag));
    }
}

void abort_status_done(replica_status *) {}

void on_disconnected(SANRPC_DISCONN *d) {
    repconn *c = find_repconn(instance_of(d->pConnTag), d->hConn);
    if (!c) {
        tlog_msg(1, "brevan_replication_callback, could not find connection");
        return;
    }
    rep_timer_del(&c->timer);
    c->disconnected = 1;
    unlink_active(c);  // late requests no longer find it
    // With requests outstanding this just stores -110, and repconn_settle reports it after the
    // last of them.
    replica_notify_complete(c, -110);
    if (c->connection_state == REPCONN_REPLICATING) {
        tlog_msg(0, "check_repconn_disconnect, replication aborted for replica %d", int(c->vdev_id));
        if (replica_status *rs = replica_status_new(c->vdev_id, abort_status_done, nullptr)) {
            rs->setbits = REP_SET_DELTA;
            setstat_upcall(rs);
        }
    }
    // Otherwise repconn_settle frees the record, when repconn_request_done has brought the count
    // to zero.
    if (c->outstanding_requests == 0) free_repconn(c);
}

const mgt_repserver_hooks kRepServerHooks = {brevan_hangup_repconn};

}  // namespace

// Walks the active list alone, so a disconnected record is not found even while its last requests
// run. Both the instance and the handle have to match.
repconn *find_repconn(int instance, SANRPC_HANDLE hConn) {
    for (repconn *c = active_head; c; c = c->next) {
        if (c->magic != REPCONN_MAGIC) {
            tlog_msg(0, "find_repconn, repconn_list has become corrupted");
            reset_lists();
            return nullptr;
        }
        if (c->instance == instance && c->hConn == hConn) return c;
    }
    return nullptr;
}

// Reports the end of a replication at most once. While requests are outstanding it keeps the
// error, and a later call replaces it: 0 followed by -110 with two requests open is reported as
// -110.
void replica_notify_complete(repconn *c, int err) {
    if (c->upcall_complete) return;
    if (c->outstanding_requests > 0) {
        if (!c->upcall_pending)
            tlog_msg(1, "replica_notify_complete: Wait to complete commands %d ..", c->outstanding_requests);
        c->upcall_pending = 1;
        c->upcall_err = err;
        return;
    }
    c->upcall_complete = 1;
    c->upcall_pending = 0;
    rep_send_done(err, c->replication_mode, c->vdev_id);
}

void repconn_settle(repconn *c) {
    // A reply may have let the layer report the disconnect at once, which freed the record.
    if (c->magic != REPCONN_MAGIC || c->outstanding_requests) return;
    // The report goes before the release, because it reads the mode and vdev_id from the record.
    if (c->upcall_pending) replica_notify_complete(c, c->upcall_err);
    if (c->disconnected) free_repconn(c);
}

void repconn_request_done(repconn *c) {
    if (c->outstanding_requests > 0) --c->outstanding_requests;
    repconn_settle(c);
}

// Links both ways: the device finds its connection, and the record knows which pointer
// clear_parent has to reset. The device's field is a plain pointer that brevan_repconn_of reads
// without taking the section, hence the atomic access.
void repconn_set_parent(repconn *c, brevan_vDevice *svdp) {
    c->parent = &svdp->repconn;
    std::atomic_ref<void *>(svdp->repconn).store(c);
}

void *brevan_repconn_of(brevan_vDevice *svdp) {
    return std::atomic_ref<void *>(svdp->repconn).load();
}

void brevan_replication_callback(int type, void *params) {
    SioCritsec cs;  // held by the transport already; taken again for callers outside it
    switch (type) {
        case SANRPC_CONNECTED:
            on_connected(static_cast<SANRPC_CONN *>(params));
            break;
        case SANRPC_REQUEST_RECEIVED:
            on_request(static_cast<PSANRPC_REQ>(params));
            break;
        case SANRPC_REPLY_SENT:
            on_reply_sent(static_cast<SANRPC_SENT *>(params));
            break;
        case SANRPC_DISCONNECTED:
            on_disconnected(static_cast<SANRPC_DISCONN *>(params));
            break;
        default:
            break;
    }
}

void brevan_hangup_repconn(brevan_vDevice *svdp) {
    if (!svdp) return;
    SioCritsec cs;
    auto *c = static_cast<repconn *>(brevan_repconn_of(svdp));
    if (!c) return;
    if (c->magic != REPCONN_MAGIC) {
        tlog_msg(0, "brevan_hangup_repconn, vdev %d names no live connection", svdp->vdev);
        std::atomic_ref<void *>(svdp->repconn).store(nullptr);
        return;
    }
    if (c->disconnected) return;  // already gone: freed with its last request
    tlog_msg(1, "brevan_hangup_repconn, hanging up replica connection %d of vdev %d", c->instance, svdp->vdev);
    SANRPCServerDisconnect(c->hConn, 1);
}

int brevan_repserver_startup() {
    // A repeated startup replaces the pools, so no item of the old ones may be in use at that
    // time.
    if (repserver_req_pool) qln_destroy_objectlist(repserver_req_pool);
    if (repcopy_iop_pool) qln_destroy_objectlist(repcopy_iop_pool);
    repserver_req_pool = qln_create_objectlist("repserver_req", int(sizeof(repserver_req)), 0, QLN_NO_LIMIT);
    repcopy_iop_pool = qln_create_objectlist("repcopy_iop", REPCOPY_IOP_ITEM_SIZE, 0, QLN_NO_LIMIT);
    if (!repserver_req_pool || !repcopy_iop_pool) {
        tlog_msg(0, "brevan_repserver_startup, cannot create the replication pools");
        // Also covers the case where one of the two pools was made: the cleanup destroys what
        // exists and sets both pointers to null.
        brevan_repserver_cleanup();
        return -12;
    }
    mgt_set_repserver_hooks(&kRepServerHooks);
    return 0;
}

void brevan_repserver_cleanup() {
    // The hook is withdrawn before the pools go away.
    mgt_set_repserver_hooks(nullptr);
    if (repserver_req_pool) qln_destroy_objectlist(repserver_req_pool);
    if (repcopy_iop_pool) qln_destroy_objectlist(repcopy_iop_pool);
    repserver_req_pool = repcopy_iop_pool = nullptr;
}

std::vector<repconn_view> repconn_test_records() {
    std::vector<repconn_view> out;
    SioCritsec cs;
    // Goes through the table and not the active list, so records that are disconnected but still
    // wait for their last request are included.
    for (repconn &c : repconn_pool) {
        if (c.magic != REPCONN_MAGIC) continue;
        out.push_back({slot_of(&c), c.instance, c.hConn, c.vdev_id, c.connection_state, c.replica_status,
                       c.tv_start.tv_sec, c.tv_start.tv_usec, c.delta, c.deltaSent, c.outstanding_requests,
                       c.atomic_mode, c.replication_mode, c.run_error, c.disconnected});
    }
    return out;
}

bool repconn_test_spoil_free_head() {
    SioCritsec cs;
    if (!free_list) return false;
    free_list->magic = 0xBAD0BAD0u;
    // With the cursor at the end, the next alloc_repconn has to take the free list's head and
    // meets the wrong magic.
    table_cursor = REPCONN_TABLE_SIZE;
    return true;
}

void repconn_test_set_cursor(int cursor) {
    SioCritsec cs;
    table_cursor = cursor;
}
