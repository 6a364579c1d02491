// The I/O core's memory manager: 4096-byte pages from a reservoir of spare pages, carved into named
// pools of fixed-size, zero-filled objects.
//
// Threads: every call may be made from any thread. One recursive lock serialises the page manager,
// every pool and every keyed collection; a caller may hold it (qlnmem_lock) around several calls.
// Ownership: objects belong to their pool; a pool belongs to whoever created it and is destroyed
// with qln_destroy_objectlist. Records kept in pools must need no more than 8-byte alignment and
// must be valid when zero-filled (or be constructed in place by their user).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bv_faultcount.h"

inline constexpr uint32_t QLN_PAGE_SIZE = 4096;
inline constexpr uint32_t QLN_OBJPAGE_HEADER = 32;  // objects start here in a pool's page
inline constexpr uint32_t QLN_OBJ_MAX_SIZE = 4064;
inline constexpr uint32_t OBJLIST_MAGIC = 0xA614F4DA;
inline constexpr uint32_t QLN_NO_LIMIT = 0xFFFFFFFFu;  // max_allowed_items: no limit
inline constexpr uint32_t QLN_LARGE_POOL = 16383;      // a pool holding more objects counts as large

struct objpage;

// A named pool. Counters are guarded by the memory manager's lock.
struct objectlist {
    char name[32];
    struct {
        objectlist *next, *prev;
    } link;  // in the list of pools
    uint32_t magic;
    uint32_t objsize;  // a multiple of 8
    uint32_t cur_pages;
    uint32_t in_use_items;
    uint32_t cur_items;  // objects held in the pool's pages
    uint32_t max_used_items;
    uint32_t max_allowed_items;
    uint32_t min_allowed_items;
    std::vector<objpage *> avail_pages;  // pages with a free object; the last one is used first
    std::vector<objpage *> full_pages;
    bool from_base_list;  // the record came from base_list and goes back there
};

// Page manager state, process-wide, guarded by the lock.
extern uint32_t reserve_min, reserve_max, reserve_critical, reserve_count;
extern uint32_t memmgr_total_pages, user_pages;
// Limit on pages taken from the heap (0: none). The server never sets it; tests use it to make
// page allocation fail.
extern uint32_t absolute_max_pages;
// Test seam beside it: the calls of qlnmem_get_page and qln_objectlist_alloc as counted faults (skip,
// count, counting mode); a failed call answers null as at the limit.
BvFaultCount &qlnmem_faults();
extern int all_pages_aligned;

void qlnmem_lock();
void qlnmem_unlock();

// Once: sizes the reservoir (48..96 pages, critical 36), creates "base_list" and fills the
// reservoir. 0.
int qln_memmgr_init();
// Destroys every pool and frees the reservoir.
void qln_memmgr_deinit();

// A page for general use, or null; returned with qlnmem_free_page.
void *qlnmem_get_page();
void qlnmem_free_page(void *page);

// A pool of objects of `size` bytes (1 to 4064, rounded up to a multiple of 8) holding at least
// `min_items` from the start and at most `max_items` (QLN_NO_LIMIT: none) in use. Null on failure.
objectlist *qln_create_objectlist(const char *name, int size, uint32_t min_items, uint32_t max_items);
// The same into caller-provided raw storage of sizeof(objectlist). 1, or 0 on failure.
int qln_init_objectlist(void *record, const char *name, int size, uint32_t min_items, uint32_t max_items);
// A zero-filled object, or null at the pool's limit or without memory.
void *qln_objectlist_alloc(objectlist *pool);
// 1 freed; 0 when the pool is null or the object is not one of its objects in use. `obj` must come
// from some pool of this memory manager.
int qln_objectlist_free(objectlist *pool, void *obj);
// 1 destroyed (every object given back), 0 when the pool is not in the list of pools.
int qln_destroy_objectlist(objectlist *pool);

// The statistics text: into the trace log at level 0, or into buf (0 when size < 60; pool lines are
// added while 100 bytes remain). format_proc_page returns the length written.
void DisplayZavivuUserMemory();
int format_proc_page(char *buf, int size);
