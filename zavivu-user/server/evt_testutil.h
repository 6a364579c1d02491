// Test helpers for code that runs on the event thread.
#pragma once

#include <functional>

#include "evtmgr.h"

// Runs fn on the event thread and returns when it has run.
inline void run_on_event_thread(std::function<void()> fn) {
    struct Rec {
        saniiio_user_post post;
        CONT_VAR_SEM sem;
        std::function<void()> *fn;
    } r{};
    r.fn = &fn;
    r.post.post = [](saniiio_user_post *p) {
        auto *rec = reinterpret_cast<Rec *>(p);
        (*rec->fn)();
        cvsem_signal(&rec->sem);
    };
    cvsem_init(&r.sem);
    cvsem_lock(&r.sem);
    SANiiiOScheduleUserPost(&r.post);
    cvsem_wait(&r.sem);
    cvsem_destroy(&r.sem);
}
