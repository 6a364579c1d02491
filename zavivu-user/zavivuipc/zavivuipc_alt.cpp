// The alternate-context thread "zavivuipc_d-alt": runs deferred requests one after the other, so the
// handlers of programs 6 and 7 never run concurrently and never on a requester's thread.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>

#include "bvntrace.h"
#include "zavivuipc_int.h"
#include "zv_thread.h"

namespace {

enum alt_kind { ALT_SINGLE = 0, ALT_LIST = 1 };

// The kind decides which of the two handler pointers is set; the other is null. The node owns args
// until free_node.
struct alt_node {
    alt_kind kind;
    zavivuipc_pgmfn single;
    zavivuipc_listfn list;
    zavivuipc__args *args;  // private copy of header and arguments
};

// Every field after the mutex is guarded by m. The one condition variable serves both the thread
// waiting for work and a shutdown waiting for running to turn false.
struct alt_queue {
    std::mutex m;
    std::condition_variable cv;
    std::list<alt_node *> nodes;
    bool started = false;
    bool running = false;
    bool exiting = false;
};
alt_queue g_alt;

void free_node(alt_node *n) {
    free(n->args);
    delete n;
}

void *alt_context_thread(void *) {
    init_tlog("zavivuipc_d-alt");
    tlog_msg(1, "Alt-context up-call execution thread start");
    std::unique_lock<std::mutex> lk(g_alt.m);
    for (;;) {
        g_alt.cv.wait(lk, [] { return g_alt.exiting || !g_alt.nodes.empty(); });
        // Tested before the queue is looked at, so requests still queued at shutdown are dropped
        // below without their handler being run.
        if (g_alt.exiting) break;
        alt_node *first = g_alt.nodes.front();
        g_alt.nodes.pop_front();
        if (first->kind == ALT_SINGLE) {
            // The handler runs without the lock, so requests can be queued meanwhile, also by the
            // handler itself.
            lk.unlock();
            tlog_msg(3, "Alt-context executing req #%u [%u/%u]", first->args->reqnum, first->args->program,
                     first->args->function);
            first->single(1, first->args);
            free_node(first);
            lk.lock();
            continue;
        }
        // A list node takes every queued node of the same handler along, in queue order.
        std::list<alt_node *> batch{first};
        // With L1, S, L2 queued and both list nodes for the same handler, the batch is L1, L2; S
        // stays and runs after them although it was queued before L2.
        for (auto it = g_alt.nodes.begin(); it != g_alt.nodes.end();) {
            if ((*it)->kind == ALT_LIST && (*it)->list == first->list) {
                batch.push_back(*it);
                it = g_alt.nodes.erase(it);
            } else {
                ++it;
            }
        }
        lk.unlock();
        std::vector<zavivuipc__args *> args;
        for (alt_node *n : batch) args.push_back(n->args);
        first->list(args);
        // The vector held only borrowed pointers, so a list handler must not keep them beyond its
        // return.
        for (alt_node *n : batch) free_node(n);
        lk.lock();
    }
    for (alt_node *n : g_alt.nodes) {
        tlog_msg(1, "Flushing alt-context request #%u", n->args->reqnum);
        free_node(n);
    }
    g_alt.nodes.clear();
    g_alt.running = false;
    g_alt.cv.notify_all();
    return nullptr;
}

int queue_node(alt_kind kind, zavivuipc_pgmfn single, zavivuipc_listfn list, const zavivuipc__args *args) {
    auto *n = new (std::nothrow) alt_node{kind, single, list, nullptr};
    // The size includes the 16-byte header, so header and arguments are copied in one block. The
    // copy is needed because the requester frees its own block once the program handler returns.
    if (n) n->args = static_cast<zavivuipc__args *>(malloc(args->size));
    if (n == nullptr || n->args == nullptr) {
        tlog_msg(0, "Failed to allocate alt-context node for request #%u of size %u", args->reqnum,
                 args->size);
        delete n;
        return -12;
    }
    memcpy(n->args, args, args->size);
    std::lock_guard<std::mutex> g(g_alt.m);
    if (!g_alt.started) {
        // Created while m is held: the new thread blocks on m until the flags are set and the
        // first node is queued. On failure started stays false, so the next deferral tries again.
        if (CREATE_THRD(alt_context_thread, nullptr) != 0) {
            free_node(n);
            return -11;
        }
        g_alt.started = g_alt.running = true;
        g_alt.exiting = false;
    }
    g_alt.nodes.push_back(n);
    g_alt.cv.notify_one();
    return 0;
}

}  // namespace

int alt_context_exec(zavivuipc_pgmfn handler, const zavivuipc__args *args) {
    return queue_node(ALT_SINGLE, handler, nullptr, args);
}

int alt_context_listexec(zavivuipc_listfn handler, const zavivuipc__args *args) {
    return queue_node(ALT_LIST, nullptr, handler, args);
}

// Sets the exiting flag and waits until the thread has flushed its queue and ended; a later deferral
// starts a new thread.
void alt_context_shutdown() {
    std::unique_lock<std::mutex> lk(g_alt.m);
    if (!g_alt.started) return;
    g_alt.exiting = true;
    g_alt.cv.notify_all();
    // The thread is detached and cannot be joined, so running is what tells that its flush is
    // over. The wait gives up m, which the thread needs to get there.
    g_alt.cv.wait(lk, [] { return !g_alt.running; });
    g_alt.started = false;
    g_alt.exiting = false;
}
