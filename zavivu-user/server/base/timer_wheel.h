// The user-space timer wheel: a first level of 32 buckets and four levels of 8, 1000 ticks per
// second. One tick is 1 ms of the clock seam counted from start_linux_timer; the event thread moves
// the wheel on at every pass and runs the function of every timer that has come due.
//
// Thread safety: add_timer, del_timer and mod_timer may be called from any thread (they take
// timerlist_lock). A timer's function runs on the event thread with no lock of the wheel held, so
// it may arm or delete timers. A timer record belongs to its caller and must stay valid while it is
// on the wheel.
#pragma once

#include <cstdint>
#include <sys/time.h>

struct timer_list;

struct timer_list_link {
    timer_list *next;
    timer_list **prev;  // the slot or link that points at this timer; null when on no list
};

struct timer_list {
    timer_list_link list;
    uint32_t expires;    // absolute tick at which the timer is due
    unsigned long data;  // argument of function (wide enough for a record's address)
    void (*function)(unsigned long);
    void *base;                // the wheel the timer was set up for
    struct itimerval timeout;  // not used by the I/O core
    timer_list *next;          // free for the caller's own lists
};

// Adds the timer at its absolute `expires` unless it is already on a list.
void add_timer(timer_list *timer);
// Takes the timer off the wheel. Returns 1 when it was on a list, 0 otherwise.
int del_timer(timer_list *timer);
// Moves the timer to a new absolute expiry (unlinking it first when listed).
void mod_timer(timer_list *timer, uint32_t expires);

// Start the tick count at 0 (1000 ticks per second) / stop the wheel from moving on.
void start_linux_timer();
void stop_linux_timer();

// The wheel itself, for the callers that set timers up.
void *timer_wheel_base();
// The first tick that lies wholly at or after the present moment: a timer due at
// timer_wheel_now() + d runs no earlier than d ms from now.
uint32_t timer_wheel_now();
// Ticks the wheel has been moved on to (its `timer_jiffies`).
uint32_t timer_wheel_jiffies();

// Event thread only: moves the wheel on to the present and runs every due timer.
void timer_wheel_run();
// Event thread only: the clock-seam time (monotonic microseconds) by which the wheel must run
// again, or 0 when no timer is armed or the wheel is stopped.
uint64_t timer_wheel_next_deadline_us();
