#include "timer_wheel.h"

#include <mutex>

#include "bv_clock.h"

namespace {

constexpr int kTv1Bits = 5, kTvnBits = 3, kLevels = 4;
constexpr uint32_t kTv1Size = 1u << kTv1Bits, kTvnSize = 1u << kTvnBits;

struct TimerWheel {
    std::mutex timerlist_lock;
    bool running = false;
    uint64_t start_us = 0;
    uint64_t ticks = 0;  // ticks moved on so far; timer_jiffies is its low 32 bits
    uint32_t timer_jiffies = 0;
    uint32_t armed = 0;  // timers on any bucket
    timer_list *tv1[kTv1Size] = {};
    timer_list *tvn[kLevels][kTvnSize] = {};
};

TimerWheel g_wheel;

// Caller holds timerlist_lock.
uint64_t clock_ticks(const TimerWheel &w) {
    if (!w.running) return w.ticks;
    return (bv_mono_us() - w.start_us) / 1000;
}

void link_at(timer_list **slot, timer_list *t) {
    t->list.next = *slot;
    if (*slot) (*slot)->list.prev = &t->list.next;
    *slot = t;
    t->list.prev = slot;
}

void unlink(timer_list *t) {
    *t->list.prev = t->list.next;
    if (t->list.next) t->list.next->list.prev = t->list.prev;
    t->list.next = nullptr;
    t->list.prev = nullptr;
}

// Placement by the distance from timer_jiffies, taken as signed so the wheel stays right across the
// wrap of the 32-bit tick count. A timer beyond the top level's reach goes round again at cascade.
void internal_add(TimerWheel &w, timer_list *t) {
    uint32_t e = t->expires;
    int32_t idx = int32_t(e - w.timer_jiffies);
    timer_list **slot;
    if (idx < 0) {
        slot = &w.tv1[w.timer_jiffies & (kTv1Size - 1)];
    } else if (idx < int32_t(kTv1Size)) {
        slot = &w.tv1[e & (kTv1Size - 1)];
    } else {
        int level = 0;
        while (level < kLevels - 1 && idx >= int32_t(1u << (kTv1Bits + (level + 1) * kTvnBits))) ++level;
        slot = &w.tvn[level][(e >> (kTv1Bits + level * kTvnBits)) & (kTvnSize - 1)];
    }
    link_at(slot, t);
    ++w.armed;
}

// Moves one bucket of an upper level down. The bucket is detached first so that a timer that
// lands in the same bucket again is not lost.
void cascade(TimerWheel &w, int level) {
    uint32_t index = (w.timer_jiffies >> (kTv1Bits + level * kTvnBits)) & (kTvnSize - 1);
    timer_list *t = w.tvn[level][index];
    w.tvn[level][index] = nullptr;
    while (t) {
        timer_list *next = t->list.next;
        t->list.next = nullptr;
        t->list.prev = nullptr;
        --w.armed;
        internal_add(w, t);
        t = next;
    }
}

// Runs every timer of tv1's current bucket, including ones added to it while it runs.
void run_bucket(TimerWheel &w, std::unique_lock<std::mutex> &lk) {
    timer_list **head = &w.tv1[w.timer_jiffies & (kTv1Size - 1)];
    while (*head) {
        timer_list *t = *head;
        unlink(t);
        --w.armed;
        void (*fn)(unsigned long) = t->function;
        unsigned long data = t->data;
        lk.unlock();
        if (fn) fn(data);
        lk.lock();
    }
}

}  // namespace

void add_timer(timer_list *timer) {
    std::lock_guard<std::mutex> g(g_wheel.timerlist_lock);
    if (timer->list.prev) return;
    if (g_wheel.armed == 0 && g_wheel.running) {
        // Nothing armed: the wheel may be far behind the clock; bring it up before placing.
        g_wheel.ticks = clock_ticks(g_wheel);
        g_wheel.timer_jiffies = uint32_t(g_wheel.ticks);
    }
    internal_add(g_wheel, timer);
}

int del_timer(timer_list *timer) {
    std::lock_guard<std::mutex> g(g_wheel.timerlist_lock);
    if (!timer->list.prev) return 0;
    unlink(timer);
    --g_wheel.armed;
    return 1;
}

void mod_timer(timer_list *timer, uint32_t expires) {
    std::lock_guard<std::mutex> g(g_wheel.timerlist_lock);
    if (timer->list.prev) {
        unlink(timer);
        --g_wheel.armed;
    }
    timer->expires = expires;
    internal_add(g_wheel, timer);
}

void start_linux_timer() {
    std::lock_guard<std::mutex> g(g_wheel.timerlist_lock);
    g_wheel.start_us = bv_mono_us() - g_wheel.ticks * 1000;
    g_wheel.running = true;
}

void stop_linux_timer() {
    std::lock_guard<std::mutex> g(g_wheel.timerlist_lock);
    g_wheel.running = false;
}

void *timer_wheel_base() {
    return &g_wheel;
}

uint32_t timer_wheel_now() {
    std::lock_guard<std::mutex> g(g_wheel.timerlist_lock);
    if (!g_wheel.running) return g_wheel.timer_jiffies;
    return uint32_t((bv_mono_us() - g_wheel.start_us + 999) / 1000);
}

uint32_t timer_wheel_jiffies() {
    std::lock_guard<std::mutex> g(g_wheel.timerlist_lock);
    return g_wheel.timer_jiffies;
}

void timer_wheel_run() {
    TimerWheel &w = g_wheel;
    std::unique_lock<std::mutex> lk(w.timerlist_lock);
    if (!w.running) return;
    run_bucket(w, lk);
    for (;;) {
        uint64_t now = clock_ticks(w);
        if (!w.running || w.ticks >= now) break;
        if (w.armed == 0) {
            w.ticks = now;
            w.timer_jiffies = uint32_t(now);
            break;
        }
        ++w.ticks;
        ++w.timer_jiffies;
        for (int level = 0; level < kLevels; ++level) {
            uint32_t below = kTv1Bits + level * kTvnBits;  // bits of the levels under this one
            if (w.timer_jiffies & ((1u << below) - 1)) break;
            cascade(w, level);
        }
        run_bucket(w, lk);
    }
}

uint64_t timer_wheel_next_deadline_us() {
    TimerWheel &w = g_wheel;
    std::lock_guard<std::mutex> g(w.timerlist_lock);
    if (!w.running || w.armed == 0) return 0;
    uint32_t cur = w.timer_jiffies & (kTv1Size - 1);
    uint64_t due = w.ticks + (kTv1Size - cur);  // the next cascade
    for (uint32_t k = 0; k < kTv1Size - cur; ++k) {
        if (w.tv1[(cur + k) & (kTv1Size - 1)]) {
            due = w.ticks + k;
            break;
        }
    }
    return w.start_us + due * 1000;
}
