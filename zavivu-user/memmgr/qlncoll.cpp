/*
 * Keeps pool items in an ordered map, keyed by a 32-bit number or by item address. An item is a
 * pool object with a header in front, and callers only see the address behind it; header_of and
 * item_of convert between the two. Map and pool change together under the memory manager's lock,
 * which is recursive, so the pool calls made inside can take it again.
 */
#include "qlncoll.h"

#include <cstdio>
#include <mutex>
#include <new>

namespace {

struct Lock {
    Lock() { qlnmem_lock(); }
    ~Lock() { qlnmem_unlock(); }
};

coll_item *header_of(void *item) {
    return reinterpret_cast<coll_item *>(static_cast<char *>(item) - sizeof(coll_item));
}
void *item_of(void *obj) {
    return static_cast<char *>(obj) + sizeof(coll_item);
}

// Fixes the mode at first use; false when the collection is in the other mode.
bool use_mode(coll_base *coll, int mode) {
    // Even a lookup that finds nothing fixes the mode.
    if (coll->key_item == 0) coll->key_item = mode;
    return coll->key_item == mode;
}

void *alloc_item(coll_base *coll, int free_flag) {
    void *obj = qln_objectlist_alloc(coll->objlist);
    if (obj == nullptr) return nullptr;
    auto *h = static_cast<coll_item *>(obj);
    h->parent = coll;
    h->free = free_flag;
    return item_of(obj);
}

// Inserts under the lock; false on a duplicate or without memory for the tree node.
bool insert(coll_base *coll, uintptr_t key, void *item) {
    try {
        return coll->tree.emplace(key, item).second;
    } catch (const std::bad_alloc &) {
        // The item is not in the map then; callers that allocated it give it back to the pool.
        return false;
    }
}

}  // namespace

objectlist *qlncoll_make_objlist(const char *name, int item_size, uint32_t min_items, uint32_t max_items) {
    // The pool's objects hold header and item, so 16 item bytes ask for 40.
    return qln_create_objectlist(name, item_size + int(sizeof(coll_item)), min_items, max_items);
}

void qlncoll_init(coll_base *coll, objectlist *pool) {
    Lock l;
    coll->tree.clear();
    coll->objlist = pool;
    coll->key_item = 0;
}

int qlncoll_new(coll_base *coll, const char *name, int item_size, uint32_t min_items, uint32_t max_items) {
    objectlist *pool = qlncoll_make_objlist(name, item_size, min_items, max_items);
    if (pool == nullptr) return 0;
    qlncoll_init(coll, pool);
    return 1;
}

uint32_t qlncoll_count(coll_base *coll) {
    Lock l;
    return uint32_t(coll->tree.size());
}

void *qlncoll_newkey(coll_base *coll, uint32_t key) {
    Lock l;
    if (!use_mode(coll, 1)) return nullptr;
    void *item = alloc_item(coll, 1);
    if (item == nullptr) return nullptr;
    *static_cast<uint32_t *>(item) = key;
    // The item is allocated before this check, so with an exhausted pool a duplicate key answers
    // null without the message.
    if (coll->tree.count(key)) {
        fputs("Is duplication... - \n", stdout);
        fflush(stdout);
        qlncoll_free_item(coll, item);
        return nullptr;
    }
    if (!insert(coll, key, item)) {
        qlncoll_free_item(coll, item);
        return nullptr;
    }
    return item;
}

void *qlncoll_getkey_remove(coll_base *coll, uint32_t key, int remove) {
    Lock l;
    if (!use_mode(coll, 1)) return nullptr;
    auto it = coll->tree.find(key);
    if (it == coll->tree.end()) return nullptr;
    void *item = it->second;
    if (remove) {
        coll->tree.erase(it);
        qlncoll_free_item(coll, item);
    }
    // After a removal the pointer is already freed and serves only as a yes.
    return item;
}

void *qlncoll_getnextkey(coll_base *coll, uint32_t key) {
    Lock l;
    if (!use_mode(coll, 1)) return nullptr;
    auto it = coll->tree.upper_bound(key);
    // upper_bound is strictly above the key, so a walk survives removal of the item it last
    // visited, provided the caller kept the key.
    return it == coll->tree.end() ? nullptr : it->second;
}

int qlncoll_additem(coll_base *coll, void *item) {
    Lock l;
    if (item == nullptr || !use_mode(coll, -1)) return 0;
    header_of(item)->parent = coll;
    return insert(coll, reinterpret_cast<uintptr_t>(item), item) ? 1 : 0;
}

void *qlncoll_getitem_remove(coll_base *coll, void *item, int remove) {
    Lock l;
    if (!use_mode(coll, -1)) return nullptr;
    auto it = coll->tree.find(reinterpret_cast<uintptr_t>(item));
    if (it == coll->tree.end()) return nullptr;
    if (remove) {
        coll->tree.erase(it);
        // Items from qlncoll_alloc_item carry 0 here and stay allocated; the caller must free
        // them.
        if (header_of(item)->free) qlncoll_free_item(coll, item);
    }
    return item;
}

void *qlncoll_alloc_item(coll_base *coll) {
    Lock l;
    return alloc_item(coll, 0);
}

void qlncoll_free_item(coll_base *coll, void *item) {
    if (item == nullptr) return;
    // The pool knows the object by its header's address, not by the item pointer.
    qln_objectlist_free(coll->objlist, header_of(item));
}

void *qlncoll_newitem(coll_base *coll) {
    Lock l;
    if (!use_mode(coll, -1)) return nullptr;
    void *item = alloc_item(coll, 1);
    if (item == nullptr) return nullptr;
    if (!insert(coll, reinterpret_cast<uintptr_t>(item), item)) {
        qlncoll_free_item(coll, item);
        return nullptr;
    }
    return item;
}
