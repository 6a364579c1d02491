// What the mirror's three parts share: the state and header part (mirror_state.cpp), the request path
// with the failure procedure (mirror_io.cpp) and the resynchronisation (mirror_sync.cpp). Event thread
// unless a line says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "memmgr.h"
#include "mirror.h"

// The pool "mirror_iop", or null before brevan_init_mirror.
extern objectlist *mirror_iop_pool;

inline brevan_mirror *mirror_of(brevan_blockdev *dev) {
    return static_cast<brevan_mirror *>(reinterpret_cast<brevan_abstract_mirror *>(dev));
}
inline mirror_io_params *iop_of_link(brevan_list_head *l) {
    return reinterpret_cast<mirror_io_params *>(reinterpret_cast<char *>(l) -
                                                offsetof(mirror_io_params, link));
}
inline mirror_io_params *iop_of_umapreq(mirumap_request *r) {
    return reinterpret_cast<mirror_io_params *>(reinterpret_cast<char *>(r) -
                                                offsetof(mirror_io_params, umapreq));
}

// Wall-clock seconds and microseconds of the clock seam.
int64_t mirror_now_sec();
void mirror_now_tv(uint32_t *sec, uint32_t *usec);

// Wakes every management thread waiting on the mirror (any thread).
void mirror_wake(brevan_abstract_mirror *m);
// Management threads: returns once pred (run on the event thread) holds, checking it at every wake and
// every nap of nap_ticks (brevan_sleep units, 0.1 ms) on the clock seam.
void mirror_wait_until(brevan_abstract_mirror *m, unsigned nap_ticks, const std::function<bool()> &pred);

// Event 1016, 1017, 1041 or 1042 with the mirror id as %1.
void mirror_record_event(char type, unsigned long id, const char *text, int mirror_id);
// in_sync of the headers for a state.
uint32_t mirror_header_in_sync(int state);

// The request queue: starts what may start (at most 16 active, 1 during a resynchronisation; nothing
// while failing or paused).
void mirror_kick_requests(brevan_mirror *m);
// With no request and no resynchronisation piece active: runs the failure procedure `failing` asks
// for, or wakes the waiters.
void check_device_quiet(brevan_mirror *m);
// Posts fn(param) to the event thread with a small heap record, or runs it at once when that record
// cannot be had (traced with what).
void mirror_repost(void (*fn)(brevan_command_result *), brevan_command_result *res, const char *what);

// Resynchronisation: the next piece, and the end of one.
void mirror_sync_next_read(brevan_mirror *m);
void dec_sync_cmdsout(brevan_mirror *m);
// Cancels every piece whose map lock still waits (a requeued request may hold the range it waits for).
void bust_sync_deadlock(brevan_mirror *m);
