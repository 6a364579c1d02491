/*
 * Runs posted work, event sources and due timers in turn on one thread. zavivu_evt_master makes
 * passes: it moves the timer wheel on, walks a ring of sources calling each condition and, if
 * wanted, its action, then sleeps until a wake or timer deadline. User posts are one source:
 * callers append a record and wake the thread, and expired timers append to the same queue.
 * evt_lock guards the ring and the thread's status, siouserpost_lock the queue and timer states.
 * shutdown_req and shutdown_wait form the handshake for start and stop; qln_startup_evtmgr builds
 * the ring, so it comes before qln_add_eventmgr.
 */
#include "evtmgr.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "bv_clock.h"
#include "bvntrace.h"

std::atomic<int> shutdown_req{0};
std::atomic<long> callback_pid{0};

namespace {

struct event_master {
    qln_eventmgr events{};  // list head; only its linkage is used
    qln_eventmgr *current_evt = nullptr;
    std::mutex evt_lock;
    wait_queue_head evtmaster_wait;
    qln_eventmgr evt_master{};  // the master's own entry: no work, ever
    unsigned int counter = 0;
    long pid = 0;
    int died = 0;
};

event_master g_master;
wait_queue_head shutdown_wait;

// The user-post queue (first in, first out).
std::mutex siouserpost_lock;
saniiio_user_post *post_head = nullptr;
saniiio_user_post *post_tail = nullptr;
qln_eventmgr userpost_source{};

long my_tid() {
    return long(syscall(SYS_gettid));
}

void wake_master() {
    wq_wake(&g_master.evtmaster_wait);
}

// Caller holds siouserpost_lock.
void queue_append(saniiio_user_post *p) {
    p->next = nullptr;
    if (post_tail)
        post_tail->next = p;
    else
        post_head = p;
    post_tail = p;
}

saniiio_user_post *queue_take() {
    std::lock_guard<std::mutex> g(siouserpost_lock);
    saniiio_user_post *p = post_head;
    if (p) {
        post_head = p->next;
        // With the last post gone the tail must go too, or the next append would hang its post on
        // a record that already left the queue.
        if (!post_head) post_tail = nullptr;
        p->next = nullptr;
    }
    return p;
}

int userpost_condition(qln_eventmgr *src) {
    src->arg = queue_take();
    return src->arg != nullptr;
}

// Drains the queue, posts queued meanwhile included.
void userpost_action(qln_eventmgr *src) {
    auto *p = static_cast<saniiio_user_post *>(src->arg);
    src->arg = nullptr;
    // p is not read after its post has run, since the record may be gone by then: get_callback_pid
    // and run_on_event_thread keep theirs on the stack. Posts that keep queuing more posts hold up
    // the other sources and the timers until the queue is empty.
    while (p) {
        p->post(p);
        p = queue_take();
    }
}

int never(qln_eventmgr *) {
    return 0;
}

// Caller holds evt_lock.
void link_tail(qln_eventmgr *src) {
    qln_eventmgr *head = &g_master.events;
    src->linkage.prev = head->linkage.prev;
    src->linkage.next = head;
    head->linkage.prev->linkage.next = src;
    head->linkage.prev = src;
}

void *zavivu_evt_master(void *arg) {
    auto *m = static_cast<event_master *>(arg);
    init_tlog("eventd");
    tlog_msg(0, "zavivu_evt_master is running");
    {
        std::lock_guard<std::mutex> g(m->evt_lock);
        // Recorded before shutdown_req drops, so once qln_startup_evtmgr has returned,
        // run_in_event_context on another thread already posts instead of running inline.
        m->pid = my_tid();
        m->died = 0;
        m->current_evt = &m->events;
    }
    shutdown_req = 0;
    wq_wake(&shutdown_wait);

    for (;;) {
        // Timers go first: sio_timer_expires queues their posts without a wake, and the walk below
        // runs them in the same pass.
        timer_wheel_run();
        for (;;) {
            qln_eventmgr *e;
            {
                std::lock_guard<std::mutex> g(m->evt_lock);
                // The lock covers one step along the ring, not the calls, so a condition or action
                // may itself add a source; linked at the tail, it is still reached in this pass.
                // The walk ends on the head, where the next one starts.
                m->current_evt = m->current_evt->linkage.next;
                e = m->current_evt;
                if (e == &m->events) break;
                if (!e->in_wait_queue) e->in_wait_queue = 1;
            }
            if (e->condition && e->condition(e) && e->action) e->action(e);
        }
        {
            std::lock_guard<std::mutex> g(m->evt_lock);
            ++m->counter;
        }
        if (shutdown_req) break;
        // A wake that came during the pass was counted, so this returns at once and a post queued
        // after the drain is not left waiting.
        wq_wait(&m->evtmaster_wait, timer_wheel_next_deadline_us());
    }

    {
        std::lock_guard<std::mutex> g(m->evt_lock);
        for (qln_eventmgr *e = m->events.linkage.next; e != &m->events; e = e->linkage.next)
            e->in_wait_queue = 0;
        m->died = 1;
    }
    // Cleared before the wake, so the stopping thread never waits a second for a wake already spent.
    shutdown_req = 0;
    wq_wake(&shutdown_wait);
    return nullptr;
}

void sio_timer_expires(unsigned long data) {
    auto *tp = reinterpret_cast<saniiio_user_post_timer *>(data);
    std::lock_guard<std::mutex> g(siouserpost_lock);
    // sio_cancel_timer marked the record first but did not get the timer off the wheel in time, so
    // the post is dropped here.
    if (tp->state == -1) {
        tp->state = 3;
        return;
    }
    tp->state = 2;
    queue_append(&tp->post);
}

struct pid_post {
    saniiio_user_post post;  // first: the post's address is the record's
    CONT_VAR_SEM sem;
};

void record_callback_pid(saniiio_user_post *p) {
    auto *r = reinterpret_cast<pid_post *>(p);
    callback_pid = my_tid();
    cvsem_signal(&r->sem);
}

}  // namespace

void wq_wake(wait_queue_head *wq) {
    std::lock_guard<std::mutex> g(wq->mutex);
    if (wq->want) {
        // The waker clears want, so a second wake before the waiter gets to run is counted, not
        // lost. One flag serves one waiter at a time.
        wq->want = 0;
        wq->convar.notify_one();
    } else {
        ++wq->condition;
    }
}

void wq_wait(wait_queue_head *wq, uint64_t deadline_us) {
    std::unique_lock<std::mutex> lk(wq->mutex);
    if (wq->condition > 0) {
        --wq->condition;
        return;
    }
    wq->want = 1;
    while (wq->want) {
        if (deadline_us == 0)
            wq->convar.wait(lk);
        else if (!bv_cond_wait_until(wq->convar, lk, deadline_us))
            break;
    }
    // After a timeout want is still set; left so, the next wake would notify nobody instead of
    // being counted.
    wq->want = 0;
}

int qln_startup_evtmgr() {
    event_master &m = g_master;
    {
        std::lock_guard<std::mutex> g(shutdown_wait.mutex);
        shutdown_wait.want = shutdown_wait.condition = 0;
    }
    {
        std::lock_guard<std::mutex> g(m.evtmaster_wait.mutex);
        m.evtmaster_wait.want = m.evtmaster_wait.condition = 0;
    }
    {
        std::lock_guard<std::mutex> g(m.evt_lock);
        m.events.linkage.next = m.events.linkage.prev = &m.events;
        m.current_evt = &m.events;
        m.counter = 0;
        m.evt_master = qln_eventmgr{};
        m.evt_master.waitqueue_head = &m.evtmaster_wait;
        m.evt_master.condition = never;
        link_tail(&m.evt_master);
        userpost_source = qln_eventmgr{};
        userpost_source.waitqueue_head = &m.evtmaster_wait;
        userpost_source.condition = userpost_condition;
        userpost_source.action = userpost_action;
        link_tail(&userpost_source);
    }
    shutdown_req = 1;
    int rc = CREATE_THRD(zavivu_evt_master, &m);
    if (rc != 0) return rc;
    // The thread clears shutdown_req when it runs; until then a stop request could be lost.
    while (shutdown_req) wq_wait(&shutdown_wait);
    return 0;
}

void qln_shutdown_evtmgr() {
    shutdown_req = 1;
    // A wait may end early on a leftover wake: if the starting thread cleared shutdown_req before
    // qln_startup_evtmgr had to wait, its wake is still counted in shutdown_wait. Hence the flag
    // decides, not the wake.
    for (int i = 0; i < 100 && shutdown_req; ++i) {
        wake_master();
        wq_wait(&shutdown_wait, bv_mono_us() + 1000000);
    }
}

int SANiiiOScheduleUserPost(saniiio_user_post *post) {
    {
        std::lock_guard<std::mutex> g(siouserpost_lock);
        queue_append(post);
    }
    wake_master();
    return 0;
}

void qln_add_eventmgr(qln_eventmgr *src) {
    src->in_wait_queue = 0;
    tlog_msg(1, "qln_add_eventmgr call evt_master.evt_lock LOCK");
    {
        std::lock_guard<std::mutex> g(g_master.evt_lock);
        link_tail(src);
    }
    wake_master();
}

unsigned int qln_eventmgr_activity(int *task_died) {
    *task_died = 0;
    tlog_msg(0, "qln_eventmgr_activity call evt_master.evt_lock LOCK");
    unsigned int n;
    {
        std::lock_guard<std::mutex> g(g_master.evt_lock);
        n = g_master.counter;
    }
    wake_master();
    return n;
}

void __sio_schedule_timer(saniiio_user_post_timer *tp) {
    tp->timer.function = sio_timer_expires;
    tp->timer.data = reinterpret_cast<unsigned long>(tp);
    tp->timer.base = timer_wheel_base();
    tp->timer.next = nullptr;
    // Turns the delay into an absolute tick: at 4.2 ms timer_wheel_now gives 5, so a delay of 10
    // becomes 15.
    tp->timer.expires += timer_wheel_now();
    {
        std::lock_guard<std::mutex> g(siouserpost_lock);
        // Set before add_timer, because the timer may expire on the event thread at once and a
        // later store would overwrite its state 2.
        tp->state = 1;
    }
    add_timer(&tp->timer);
    wake_master();  // the event thread's wait may end later than this timer's expiry
}

int sio_cancel_timer(saniiio_user_post_timer *tp) {
    std::unique_lock<std::mutex> lk(siouserpost_lock);
    if (tp->state == 1) {
        tp->state = -1;
        lk.unlock();
        del_timer(&tp->timer);
        return 1;
    }
    if (tp->state != 2) return 0;
    saniiio_user_post *prev = nullptr;
    // The state stays 2 after the post has run, so only finding it in the queue proves that it can
    // still be stopped.
    for (saniiio_user_post *p = post_head; p; prev = p, p = p->next) {
        if (p != &tp->post) continue;
        if (prev)
            prev->next = p->next;
        else
            post_head = p->next;
        if (post_tail == p) post_tail = prev;
        p->next = nullptr;
        return 1;
    }
    return 0;
}

long get_callback_pid() {
    pid_post r{};
    cvsem_init(&r.sem);
    r.post.post = record_callback_pid;
    cvsem_lock(&r.sem);
    SANiiiOScheduleUserPost(&r.post);
    cvsem_wait(&r.sem);
    cvsem_destroy(&r.sem);
    return callback_pid;
}

namespace {
struct event_call {
    saniiio_user_post post;
    const std::function<void()> *fn;
    CONT_VAR_SEM sem;
};
}  // namespace

void run_on_event_thread(const std::function<void()> &fn) {
    event_call c{};
    c.fn = &fn;
    c.post.post = [](saniiio_user_post *p) {
        auto *ec = reinterpret_cast<event_call *>(p);
        (*ec->fn)();
        cvsem_signal(&ec->sem);
    };
    cvsem_init(&c.sem);
    cvsem_lock(&c.sem);
    SANiiiOScheduleUserPost(&c.post);
    cvsem_wait(&c.sem);
    cvsem_destroy(&c.sem);
}

void run_in_event_context(const std::function<void()> &fn) {
    bool here;
    {
        // The thread's own record, so this holds before anyone asked for callback_pid too.
        std::lock_guard<std::mutex> g(g_master.evt_lock);
        here = g_master.pid == 0 || g_master.died || g_master.pid == my_tid();
    }
    if (here)
        fn();
    else
        run_on_event_thread(fn);
}

bool is_event_thread() {
    // A restart does not reset callback_pid, so get_callback_pid has to be called again after each
    // start.
    long pid = callback_pid;
    return pid != 0 && pid == my_tid();
}
