/*
 * Serves fixed-size objects from pools built of whole pages, over a reserve of spare pages. An
 * allocation takes an object from a page on avail_pages, adding a page when there is none; a free
 * finds the object's page, puts the object on that page's free list and gives the page back once
 * nothing in it is used. Pages come from get_page and return through give_page, which share the
 * reservoir. Records of created pools come from base_list, so qln_memmgr_init must run before
 * qln_create_objectlist. One recursive lock covers pools and reservoir.
 */
#include "memmgr.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "bvntrace.h"

uint32_t reserve_min = 2, reserve_max = 4, reserve_critical = 0, reserve_count = 0;
uint32_t memmgr_total_pages = 0, user_pages = 0;
// 0 means no limit; otherwise pages in the reserve count towards it as well as pages in use.
uint32_t absolute_max_pages = 0;
int all_pages_aligned = 1;

// Header at the start of every page of a pool. `slot` is the page's index in its pool's
// avail_pages (while it has a free object) or full_pages vector; finding the page there again is
// also what proves that the page belongs to the pool.
struct objpage {
    void *avail;  // freed objects, linked through their first word
    uint32_t magic;
    uint32_t slot;
    uint16_t next_object;  // index of the next never-used object
    uint16_t unused_objects;
    uint16_t total_objects;
    uint16_t spare;
};
static_assert(sizeof(objpage) <= QLN_OBJPAGE_HEADER, "page header must fit before the objects");
static_assert(alignof(objectlist) <= 8, "pool records live in base_list");

namespace {

// Recursive because locked functions call one another, as when qln_create_objectlist allocates its
// record from base_list, and because qlnmem_lock lets a caller hold it across several calls.
std::recursive_mutex qln_memmgr_lock;
int registered = 0;
void *reservoir = nullptr;  // stack of spare pages, linked through their first word
objectlist *pools_head = nullptr, *pools_tail = nullptr;
alignas(objectlist) unsigned char base_storage[sizeof(objectlist)];
objectlist *base_list = nullptr;

using Guard = std::lock_guard<std::recursive_mutex>;

void *heap_page() {
    if (absolute_max_pages != 0 && memmgr_total_pages >= absolute_max_pages) return nullptr;
    void *p = aligned_alloc(QLN_PAGE_SIZE, QLN_PAGE_SIZE);
    if (p == nullptr) return nullptr;
    if (reinterpret_cast<uintptr_t>(p) % QLN_PAGE_SIZE != 0) all_pages_aligned = 0;
    ++memmgr_total_pages;
    return p;
}

void heap_free(void *p) {
    free(p);
    --memmgr_total_pages;
}

void reservoir_push(void *p) {
    *static_cast<void **>(p) = reservoir;
    reservoir = p;
    ++reserve_count;
}

// A large pool may not draw on the reserve once it is below reserve_critical. With a minimum of 48
// and a critical level of 36, it gets a heap page when 35 spare pages are left and a reserve page
// when 36 are.
void *get_page(bool large) {
    Guard g(qln_memmgr_lock);
    void *p;
    if (reserve_count == 0 || (large && reserve_count < reserve_critical)) {
        p = heap_page();
    } else {
        p = reservoir;
        reservoir = *static_cast<void **>(p);
        --reserve_count;
    }
    while (reserve_count < reserve_min) {
        void *spare = heap_page();
        if (spare == nullptr) break;
        reservoir_push(spare);
    }
    if (p) ++user_pages;
    return p;
}

void give_page(void *p) {
    Guard g(qln_memmgr_lock);
    if (reserve_count < reserve_max)
        reservoir_push(p);
    else
        heap_free(p);
    --user_pages;
}

// The choice rests on unused_objects, so a page must change lists in the same step that takes the
// count to or from 0.
std::vector<objpage *> &list_of(objectlist *ol, objpage *h) {
    return h->unused_objects == 0 ? ol->full_pages : ol->avail_pages;
}

// Fills the gap with the last page instead of shifting: removing slot 0 of three moves the page
// from slot 2 to slot 0 and rewrites its slot. This also holds when h is itself the last page.
void list_remove(std::vector<objpage *> &v, objpage *h) {
    objpage *last = v.back();
    v[h->slot] = last;
    last->slot = h->slot;
    v.pop_back();
}

void list_push(std::vector<objpage *> &v, objpage *h) {
    h->slot = uint32_t(v.size());
    v.push_back(h);  // capacity was reserved when the page was added
}

bool add_page(objectlist *ol) {
    void *p = get_page(ol->cur_items > QLN_LARGE_POOL);
    if (p == nullptr) return false;
    // Each vector gets room for all pages of the pool, so moving a page between them later cannot
    // throw in the middle of an allocation or a free.
    try {
        ol->avail_pages.reserve(ol->cur_pages + 1);
        ol->full_pages.reserve(ol->cur_pages + 1);
    } catch (const std::bad_alloc &) {
        give_page(p);
        return false;
    }
    auto *h = static_cast<objpage *>(p);
    h->avail = nullptr;
    h->magic = OBJLIST_MAGIC;
    h->next_object = 0;
    // The historical 28-byte header left 4068 bytes; for multiples of 8 that is the same count as
    // the 4064 bytes after our 32-byte header.
    h->total_objects = h->unused_objects = uint16_t((QLN_PAGE_SIZE - 28) / ol->objsize);
    h->spare = 0;
    list_push(ol->avail_pages, h);
    ol->cur_items += h->total_objects;
    ++ol->cur_pages;
    return true;
}

void release_pages(objectlist *ol) {
    for (auto *v : {&ol->avail_pages, &ol->full_pages}) {
        for (objpage *h : *v) {
            // The page may go to the reserve, where only its first word is overwritten; a leftover
            // magic would still look like a live page to find_page.
            h->magic = 0;
            give_page(h);
        }
        v->clear();
    }
    ol->cur_items = ol->cur_pages = 0;
}

void pool_link(objectlist *ol) {
    ol->link.next = nullptr;
    ol->link.prev = pools_tail;
    if (pools_tail)
        pools_tail->link.next = ol;
    else
        pools_head = ol;
    pools_tail = ol;
}

void pool_unlink(objectlist *ol) {
    if (ol->link.prev)
        ol->link.prev->link.next = ol->link.next;
    else
        pools_head = ol->link.next;
    if (ol->link.next)
        ol->link.next->link.prev = ol->link.prev;
    else
        pools_tail = ol->link.prev;
    ol->link.next = ol->link.prev = nullptr;
}

bool is_listed(objectlist *ol) {
    for (objectlist *p = pools_head; p; p = p->link.next)
        if (p == ol) return true;
    return false;
}

// Fills a constructed record; on failure every page taken is given back.
bool init_pool(objectlist *ol, const char *name, int size, uint32_t min_items, uint32_t max_items) {
    if (size <= 0 || uint32_t(size) > QLN_OBJ_MAX_SIZE) return false;
    snprintf(ol->name, sizeof ol->name, "%s", name ? name : "");
    ol->link.next = ol->link.prev = nullptr;
    ol->magic = OBJLIST_MAGIC;
    // Rounds up to a multiple of 8, which also leaves room for the free-list link: size 20 becomes
    // 24, and a page then holds 4068 / 24 = 169 objects.
    ol->objsize = (uint32_t(size) + 7) & ~7u;
    ol->cur_pages = ol->in_use_items = ol->cur_items = ol->max_used_items = 0;
    ol->max_allowed_items = max_items;
    ol->min_allowed_items = min_items;
    while (ol->cur_items < min_items) {
        if (!add_page(ol)) {
            release_pages(ol);
            return false;
        }
    }
    pool_link(ol);
    return true;
}

objpage *find_page(objectlist *ol, void *obj) {
    uintptr_t a = reinterpret_cast<uintptr_t>(obj);
    // With aligned pages the header is found by clearing the low address bits. The magic and the
    // slot check then show whether the page is listed in this very pool, as a page of another pool
    // is not the entry at that slot.
    if (all_pages_aligned) {
        auto *h = reinterpret_cast<objpage *>(a & ~uintptr_t(QLN_PAGE_SIZE - 1));
        if (h->magic != OBJLIST_MAGIC) return nullptr;
        std::vector<objpage *> &v = list_of(ol, h);
        return h->slot < v.size() && v[h->slot] == h ? h : nullptr;
    }
    for (auto *v : {&ol->avail_pages, &ol->full_pages}) {
        for (objpage *h : *v) {
            uintptr_t base = reinterpret_cast<uintptr_t>(h);
            if (a >= base + QLN_OBJPAGE_HEADER && a < base + QLN_PAGE_SIZE) return h;
        }
    }
    return nullptr;
}

}  // namespace

void qlnmem_lock() {
    qln_memmgr_lock.lock();
}
void qlnmem_unlock() {
    qln_memmgr_lock.unlock();
}

int qln_memmgr_init() {
    Guard g(qln_memmgr_lock);
    if (registered) return 0;
    // Starting from 2, 4 and 0 these steps give 48, 96 and 48 - 12 = 36; larger values set
    // beforehand are kept for the minimum and maximum.
    reserve_min = std::max(reserve_min, 48u);
    reserve_max = std::max({reserve_max, 96u, reserve_min});
    if (reserve_critical == 0 || reserve_critical >= reserve_min)
        reserve_critical = reserve_min - reserve_min / 4;
    base_list = new (base_storage) objectlist{};
    init_pool(base_list, "base_list", int(sizeof(objectlist)), 0, QLN_NO_LIMIT);
    while (reserve_count < reserve_max) {
        void *p = heap_page();
        if (p == nullptr) break;
        reservoir_push(p);
    }
    registered = 1;
    return 0;
}

void qln_memmgr_deinit() {
    Guard g(qln_memmgr_lock);
    if (!registered) return;
    // base_list leaves the chain first so that the loop below does not destroy it while other
    // records still live in its pages. The reservoir is emptied last, since the releases before it
    // can push pages there.
    pool_unlink(base_list);
    while (pools_head) qln_destroy_objectlist(pools_head);
    release_pages(base_list);
    base_list->~objectlist();
    base_list = nullptr;
    while (reservoir) {
        void *p = reservoir;
        reservoir = *static_cast<void **>(p);
        heap_free(p);
        --reserve_count;
    }
    registered = 0;
}

BvFaultCount &qlnmem_faults() {
    static BvFaultCount faults;
    return faults;
}

void *qlnmem_get_page() {
    if (qlnmem_faults().take()) return nullptr;
    return get_page(false);
}

void qlnmem_free_page(void *page) {
    if (page) give_page(page);
}

objectlist *qln_create_objectlist(const char *name, int size, uint32_t min_items, uint32_t max_items) {
    Guard g(qln_memmgr_lock);
    void *rec = base_list ? qln_objectlist_alloc(base_list) : nullptr;
    if (rec == nullptr) {
        tlog_msg(0, "Failled in qln_objectlist_alloc");
        return nullptr;
    }
    auto *ol = new (rec) objectlist{};
    if (!init_pool(ol, name, size, min_items, max_items)) {
        tlog_msg(0, "Failed in qln_init_objectlist");
        ol->~objectlist();
        qln_objectlist_free(base_list, rec);
        return nullptr;
    }
    // Set only after init_pool succeeded; it tells qln_destroy_objectlist to return the record to
    // base_list. qln_init_objectlist does not set it, as there the record belongs to the caller.
    ol->from_base_list = true;
    return ol;
}

int qln_init_objectlist(void *record, const char *name, int size, uint32_t min_items, uint32_t max_items) {
    Guard g(qln_memmgr_lock);
    auto *ol = new (record) objectlist{};
    if (init_pool(ol, name, size, min_items, max_items)) return 1;
    tlog_msg(0, "Failed in qln_init_objectlist");
    return 0;
}

void *qln_objectlist_alloc(objectlist *ol) {
    if (ol == nullptr || qlnmem_faults().take()) return nullptr;
    Guard g(qln_memmgr_lock);
    for (;;) {
        if (ol->in_use_items >= ol->max_allowed_items) return nullptr;
        if (!ol->avail_pages.empty()) {
            objpage *h = ol->avail_pages.back();
            char *obj;
            // Freed objects are reused first, the latest one first. Otherwise the next untouched
            // one is carved off: index 2 of 24-byte objects starts 32 + 48 = 80 bytes into the
            // page.
            if (h->avail) {
                obj = static_cast<char *>(h->avail);
                h->avail = *reinterpret_cast<void **>(obj);
            } else {
                obj = reinterpret_cast<char *>(h) + QLN_OBJPAGE_HEADER + size_t(h->next_object) * ol->objsize;
                ++h->next_object;
            }
            --h->unused_objects;
            ++ol->in_use_items;
            ol->max_used_items = std::max(ol->max_used_items, ol->in_use_items);
            memset(obj, 0, ol->objsize);
            if (h->unused_objects == 0) {
                list_remove(ol->avail_pages, h);
                list_push(ol->full_pages, h);
            }
            return obj;
        }
        // cur_items grows by whole pages and may pass the maximum, so in_use_items is tested as
        // well: with a limit of 100 and 169 objects a page, the 101st request is refused.
        if (ol->cur_items >= ol->max_allowed_items || !add_page(ol)) return nullptr;
    }
}

int qln_objectlist_free(objectlist *ol, void *obj) {
    if (ol == nullptr || obj == nullptr) return 0;
    Guard g(qln_memmgr_lock);
    objpage *h = find_page(ol, obj);
    if (h == nullptr || h->unused_objects == h->total_objects) return 0;
    size_t off = size_t(static_cast<char *>(obj) - reinterpret_cast<char *>(h));
    // Refuses an address in the header, inside an object or beyond the objects carved off so far.
    // With 24-byte objects offset 80 is index 2, while offset 90 leaves a remainder of 10.
    if (off < QLN_OBJPAGE_HEADER || (off - QLN_OBJPAGE_HEADER) % ol->objsize != 0 ||
        (off - QLN_OBJPAGE_HEADER) / ol->objsize >= h->next_object)
        return 0;
    bool was_full = h->unused_objects == 0;
    *static_cast<void **>(obj) = h->avail;
    h->avail = obj;
    if (was_full) list_remove(ol->full_pages, h);
    ++h->unused_objects;
    --ol->in_use_items;
    if (was_full) list_push(ol->avail_pages, h);
    if (h->unused_objects == h->total_objects) {
        list_remove(ol->avail_pages, h);
        ol->cur_items -= h->total_objects;
        --ol->cur_pages;
        h->magic = 0;
        give_page(h);
    }
    return 1;
}

int qln_destroy_objectlist(objectlist *ol) {
    Guard g(qln_memmgr_lock);
    if (ol == nullptr || !is_listed(ol)) return 0;
    pool_unlink(ol);
    ol->magic = 0;
    release_pages(ol);
    ol->in_use_items = 0;
    if (ol->from_base_list) {
        // The destructor runs before the record is freed, because freeing writes the list link
        // into its first word.
        ol->~objectlist();
        qln_objectlist_free(base_list, ol);
    }
    return 1;
}

namespace {

std::string stats_head() {
    char line[256];
    std::string s;
    snprintf(line, sizeof line, "Pages used: %d max %d reserve(min %d max %d crit %d pages %d) align %d\n",
             int(memmgr_total_pages), int(absolute_max_pages), int(reserve_min), int(reserve_max),
             int(reserve_critical), int(reserve_count), all_pages_aligned);
    s = line;
    s += "name                  size     use     cur    high   min   max\n";
    return s;
}

std::string pool_line(const objectlist *ol) {
    char line[160];
    snprintf(line, sizeof line, "%-20s %5u %7u %7u %7u %5u %u\n", ol->name, ol->objsize, ol->in_use_items,
             ol->cur_items, ol->max_used_items, ol->min_allowed_items, ol->max_allowed_items);
    return line;
}

}  // namespace

void DisplayZavivuUserMemory() {
    Guard g(qln_memmgr_lock);
    std::string head = stats_head();
    size_t nl = head.find('\n');
    tlog_msg(0, "%s", head.substr(0, nl).c_str());
    // Leaves out the final line end, as is done for the pool lines below, so that each log call
    // gets one bare line.
    tlog_msg(0, "%s", head.substr(nl + 1, head.size() - nl - 2).c_str());
    for (objectlist *p = pools_head; p; p = p->link.next) {
        std::string l = pool_line(p);
        l.pop_back();
        tlog_msg(0, "%s", l.c_str());
    }
}

int format_proc_page(char *buf, int size) {
    if (buf == nullptr || size < 60) return 0;
    Guard g(qln_memmgr_lock);
    std::string text = stats_head();
    // Stops before a pool line when fewer than 100 bytes remain; the copy is still cut to size - 1
    // so that the terminating zero fits.
    for (objectlist *p = pools_head; p && int(size) - int(text.size()) >= 100; p = p->link.next)
        text += pool_line(p);
    int n = std::min(int(text.size()), size - 1);
    memcpy(buf, text.data(), size_t(n));
    buf[n] = '\0';
    return n;
}
