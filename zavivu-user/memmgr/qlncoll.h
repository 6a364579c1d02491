// Keyed collections: an ordered map over a pool of items. A collection is keyed either by a 32-bit
// key (the first field of every item: a device id, a handle) or by item address; the first
// operation of either kind fixes the mode, and operations of the other kind then answer null or 0.
//
// Threads: every call may be made from any thread (all take the memory manager's lock).
// Ownership: items belong to the collection's pool. The caller's pointer to an item is the address
// of its key; a header of the collection sits in front of it. The collection record itself is an
// ordinary object (global, member or new) and is prepared with qlncoll_init or qlncoll_new.
#pragma once

#include <cstdint>
#include <map>

#include "memmgr.h"

struct coll_base {
    std::map<uintptr_t, void *> tree;  // key (or item address) -> item
    objectlist *objlist = nullptr;
    int key_item = 0;  // 0 not yet used, 1 keyed, -1 by address
};

// The header in front of every item; 24 bytes as the pool's sizing expects, the item (its key)
// 8-byte aligned behind it.
struct coll_item {
    void *reserved;
    coll_base *parent;
    int free;  // 1: the collection allocated the item and frees it on removal
    uint32_t spare;
};
static_assert(sizeof(coll_item) == 24, "item header size");

// A collection over a new pool of items of item_size bytes. 1, or 0 when the pool cannot be made.
int qlncoll_new(coll_base *coll, const char *name, int item_size, uint32_t min_items, uint32_t max_items);
objectlist *qlncoll_make_objlist(const char *name, int item_size, uint32_t min_items, uint32_t max_items);
// Empties the collection (items are not freed) and puts it over `pool`; the mode is open again.
void qlncoll_init(coll_base *coll, objectlist *pool);
// Items in the collection.
uint32_t qlncoll_count(coll_base *coll);

// Keyed mode. A new zeroed item holding `key`; null on a duplicate key ("Is duplication... - " on
// standard output; the first item stays), an exhausted pool, or an address-mode collection.
void *qlncoll_newkey(coll_base *coll, uint32_t key);
// The item with `key`, or null. With remove set it is also taken out and freed: the non-null result
// then only says so and must not be touched.
void *qlncoll_getkey_remove(coll_base *coll, uint32_t key, int remove);
// The item with the smallest key above `key` (a walk starts at 0 and never reaches key 0), or null.
void *qlncoll_getnextkey(coll_base *coll, uint32_t key);

// Address mode. Inserts an item from qlncoll_alloc_item; non-zero on success.
int qlncoll_additem(coll_base *coll, void *item);
// Finds exactly this item, or null; with remove set takes it out (and frees it when the collection
// allocated it).
void *qlncoll_getitem_remove(coll_base *coll, void *item, int remove);
// A zeroed item from the pool, not inserted (free flag 0).
void *qlncoll_alloc_item(coll_base *coll);
void qlncoll_free_item(coll_base *coll, void *item);
// Allocates and inserts an item that the collection frees on removal; null on failure.
void *qlncoll_newitem(coll_base *coll);
