// The event thread "eventd": the I/O core's single execution context. Other threads hand it work as
// user posts; a thread that needs the answer waits on a CONT_VAR_SEM that the posted function
// signals. Delayed posts are armed on the timer wheel (timer_wheel.h), which the event thread moves
// on at every pass.
//
// Threads:
// - SANiiiOScheduleUserPost, __sio_schedule_timer, sio_cancel_timer, qln_add_eventmgr,
//   qln_eventmgr_activity and is_event_thread may be called from any thread, the event thread
//   included.
// - get_callback_pid and every helper that posts and then waits must never run on the event thread.
// - Post functions, conditions and actions run on the event thread, one at a time, never
//   concurrently, with no lock of this module held; they may queue further posts.
// Ownership: post and source records belong to their callers and must stay valid until the post has
// run (or was cancelled) and for as long as the source is listed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "timer_wheel.h"
#include "zv_thread.h"

// A wake that finds nobody waiting is counted, so the waiter's next wait returns at once.
struct wait_queue_head {
    int want = 0;       // the waiter is blocked
    int condition = 0;  // wake-ups that found nobody waiting
    std::mutex mutex;
    std::condition_variable convar;
};

void wq_wake(wait_queue_head *wq);
// Waits for a wake; deadline_us (clock seam, 0 = none) bounds the wait.
void wq_wait(wait_queue_head *wq, uint64_t deadline_us = 0);

struct qln_eventmgr_link {
    struct qln_eventmgr *next, *prev;
};

// One event source: the event thread calls condition at every pass and, when it answers non-zero,
// action. condition may leave the work item in arg for action.
struct qln_eventmgr {
    wait_queue_head *waitqueue_head;
    int (*condition)(qln_eventmgr *src);
    void (*action)(qln_eventmgr *src);
    void *param;
    void *arg;
    qln_eventmgr_link linkage;
    int in_wait_queue;
};

// A unit of work for the event thread, usually the first field of the caller's record; post(p) is
// called with the post's own address.
struct saniiio_user_post {
    saniiio_user_post *next;
    void (*post)(saniiio_user_post *p);
};

// A delayed post. state: 1 armed, 2 queued to the event thread, -1 cancelled while armed, 3 came due
// after it had been cancelled (it does not run).
struct saniiio_user_post_timer {
    saniiio_user_post post;
    timer_list timer;
    int state;
};

// Requests and reports the event thread's stop (1 asked or not yet running, 0 running or stopped).
extern std::atomic<int> shutdown_req;

// The event thread's identity (a thread id), recorded by get_callback_pid; 0 before.
extern std::atomic<long> callback_pid;

// Starts the event thread with the user-post source. Returns CREATE_THRD's status.
int qln_startup_evtmgr();
// Asks the event thread to stop and waits for it: up to 100 waits of one second.
void qln_shutdown_evtmgr();

// Queues the post at the tail and wakes the event thread. Never fails: returns 0.
int SANiiiOScheduleUserPost(saniiio_user_post *post);

// Links an event source at the tail of the list and wakes the event thread.
void qln_add_eventmgr(qln_eventmgr *src);

// The count of completed passes (grows while the event thread works); stores 0 in *task_died.
unsigned int qln_eventmgr_activity(int *task_died);

// Arms a delayed post: the caller sets post.post and timer.expires, a delay in ticks (ms) from now
// (expires then holds the absolute tick). The record starts zero-filled; it may be armed again once
// it ran or was cancelled.
// The post runs once on the event thread, no earlier than the delay (a delay of 0: at the next pass).
void __sio_schedule_timer(saniiio_user_post_timer *tp);
// Returns 1 when the post was stopped before it ran (armed or still queued), 0 otherwise.
int sio_cancel_timer(saniiio_user_post_timer *tp);

// Posts to the event thread, waits until the post ran and records the event thread's identity in
// callback_pid. Not on the event thread. Returns callback_pid.
long get_callback_pid();
// True on the event thread (once get_callback_pid has recorded it).
bool is_event_thread();
// Runs fn on the event thread and returns once it has run. Not on the event thread.
void run_on_event_thread(const std::function<void()> &fn);
// The same from any thread: inline on the event thread itself, and inline while no event thread
// runs (before its start, after its stop), when nothing else can run event-thread work.
void run_in_event_context(const std::function<void()> &fn);
