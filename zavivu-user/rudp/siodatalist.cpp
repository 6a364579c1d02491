/*
 * Builds and reads scatter-gather lists: a header with a chain of elements, each pointing to one
 * memory segment. Headers and elements come from two pools, created on first use or by the startup
 * call. Appending and prepending share one helper that keeps the chain, the segment count and the
 * total size in step, and destroying a list undoes its work by disposition. Readers either copy
 * everything into one flat buffer or walk the segments in place with a cursor, alternating between
 * asking for the contiguous bytes and advancing past them.
 */
#include "siodatalist.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "memmgr.h"

static_assert(alignof(SIODATALIST) <= 8 && alignof(SIODATALISTELEMENT) <= 8, "pooled records");

namespace {

objectlist *g_list_pool = nullptr;
objectlist *g_elem_pool = nullptr;

struct Lock {
    Lock() { qlnmem_lock(); }
    ~Lock() { qlnmem_unlock(); }
};

// Takes the pool pointer by reference so that the test and the creation happen under one lock; two
// threads arriving first cannot each create a pool.
objectlist *pool(objectlist *&p, const char *name, int size) {
    Lock l;
    if (p == nullptr) p = qln_create_objectlist(name, size, 0, QLN_NO_LIMIT);
    return p;
}

int add_segment(SIODATALIST *list, void *p, uint32_t len, int disposition, bool at_tail) {
    SIODATALISTELEMENT *e = SIODATALISTELEMENT_Alloc();
    if (e == nullptr) return SIODATALIST_NOMEM;
    uint32_t pad = 0;
    if (disposition & SIODATALIST_PAD) {
        // Bytes missing to the next multiple of 4: a len of 5 gives 3, a len of 8 gives 0.
        pad = (0u - len) & 3u;
        disposition &= ~SIODATALIST_PAD;
    }
    // Checked after the pad flag is stripped and before the list is touched, so a refused call
    // leaves the list as it was.
    if (disposition < 0 || disposition > 2) {
        SIODATALISTELEMENT_Free(e);
        return SIODATALIST_NOMEM;
    }
    e->Disposition = disposition;
    e->Next = nullptr;
    e->nSize = len + pad;
    e->pSegment = p;
    if (disposition == 2) {
        // At least one byte is requested because malloc(0) may return null, which would look like
        // a failure.
        auto *copy = static_cast<unsigned char *>(malloc(std::max<size_t>(e->nSize, 1)));
        if (copy == nullptr) {
            SIODATALISTELEMENT_Free(e);
            return SIODATALIST_NOMEM;
        }
        if (len) memcpy(copy, p, len);
        memset(copy + len, 0, pad);  // zero padding, as XDR on the wire requires
        e->pSegment = copy;
    }
    if (list->Head == nullptr) {
        list->Head = list->Tail = e;
    } else if (at_tail) {
        list->Tail->Next = e;
        list->Tail = e;
    } else {
        e->Next = list->Head;
        list->Head = e;
    }
    ++list->nSegments;
    list->nTotSize += e->nSize;
    return 0;
}

}  // namespace

SIODATALIST *SIODATALIST_Alloc() {
    return static_cast<SIODATALIST *>(
        qln_objectlist_alloc(pool(g_list_pool, "siodatalist", int(sizeof(SIODATALIST)))));
}

void SIODATALIST_Free(SIODATALIST *list) {
    qln_objectlist_free(g_list_pool, list);
}

SIODATALISTELEMENT *SIODATALISTELEMENT_Alloc() {
    return static_cast<SIODATALISTELEMENT *>(
        qln_objectlist_alloc(pool(g_elem_pool, "siodatalistelement", int(sizeof(SIODATALISTELEMENT)))));
}

void SIODATALISTELEMENT_Free(SIODATALISTELEMENT *elem) {
    qln_objectlist_free(g_elem_pool, elem);
}

void SIODATALIST_startup() {
    SIODATALIST_shutdown();
    pool(g_list_pool, "siodatalist", int(sizeof(SIODATALIST)));
    pool(g_elem_pool, "siodatalistelement", int(sizeof(SIODATALISTELEMENT)));
}

void SIODATALIST_shutdown() {
    Lock l;
    if (g_list_pool) qln_destroy_objectlist(g_list_pool);
    if (g_elem_pool) qln_destroy_objectlist(g_elem_pool);
    g_list_pool = g_elem_pool = nullptr;
}

SIODATALIST *SIODATALIST_Create() {
    SIODATALIST *list = SIODATALIST_Alloc();
    if (list) list->bFree = 1;
    return list;
}

void SIODATALIST_Initialize(SIODATALIST *list) {
    memset(list, 0, sizeof *list);
}

SIODATALIST *SIODATALIST_Malloc(uint32_t size) {
    SIODATALIST *list = SIODATALIST_Create();
    if (list == nullptr) return nullptr;
    void *buf = malloc(std::max<size_t>(size, 1));
    // Until the append succeeds the list does not own buf, so the failure path frees both
    // separately without a double free.
    if (buf == nullptr || SIODATALIST_AppendSegment(list, buf, size, 1) != 0) {
        free(buf);
        SIODATALIST_Destroy(list);
        return nullptr;
    }
    return list;
}

int SIODATALIST_AppendSegment(SIODATALIST *list, void *p, uint32_t len, int disposition) {
    return add_segment(list, p, len, disposition, true);
}

int SIODATALIST_PrependSegment(SIODATALIST *list, void *p, uint32_t len, int disposition) {
    return add_segment(list, p, len, disposition, false);
}

void SIODATALIST_Destroy(SIODATALIST *list) {
    if (list == nullptr) return;
    SIODATALISTELEMENT *e = list->Head;
    while (e) {
        SIODATALISTELEMENT *next = e->Next;
        // Dispositions 1 and 2 are both released with free, so memory handed over with 1 must come
        // from malloc. Disposition 0 stays the caller's.
        if (e->Disposition != 0) free(e->pSegment);
        SIODATALISTELEMENT_Free(e);
        e = next;
    }
    // A header with bFree clear survives this call, and the reset leaves it empty for reuse.
    list->Head = list->Tail = nullptr;
    list->nSegments = list->nTotSize = 0;
    if (list->bFree) SIODATALIST_Free(list);
}

// Returns a malloc'd copy that the caller frees. Null means an empty list as well as a failure.
void *SIODATALIST_Gather(SIODATALIST *list) {
    if (list->nTotSize == 0) return nullptr;
    auto *buf = static_cast<unsigned char *>(malloc(list->nTotSize));
    if (buf == nullptr) return nullptr;
    uint32_t sum = 0;
    for (SIODATALISTELEMENT *e = list->Head; e; e = e->Next) {
        // Comparing with the room left avoids a sum that could wrap: with a total of 10 and 8
        // copied, a 4-byte element is refused.
        if (e->nSize > list->nTotSize - sum) {
            free(buf);
            return nullptr;
        }
        if (e->nSize) memcpy(buf + sum, e->pSegment, e->nSize);
        sum += e->nSize;
    }
    if (sum != list->nTotSize) {
        free(buf);
        return nullptr;
    }
    return buf;
}

void SIODATALIST_InitPointer(SIODATALIST *list, SIODATAPTR *ptr) {
    ptr->pElement = list->Head;
    ptr->nOffset = 0;
    ptr->nPosition = 0;
}

// Steps over used-up and empty elements but consumes nothing, so repeated calls give the same
// bytes until the cursor is advanced.
void *SIODATALIST_GetPointer(SIODATAPTR *ptr, uint32_t *pLength) {
    while (ptr->pElement && ptr->nOffset >= ptr->pElement->nSize) {
        ptr->pElement = ptr->pElement->Next;
        ptr->nOffset = 0;
    }
    if (ptr->pElement == nullptr) {
        *pLength = 0;
        return nullptr;
    }
    *pLength = ptr->pElement->nSize - ptr->nOffset;
    return static_cast<unsigned char *>(ptr->pElement->pSegment) + ptr->nOffset;
}

// With elements of 4 and 6 bytes, advancing 7 from the start takes 4, then 3, leaving nOffset 3
// and nPosition 7. Past the end it stops with a null element, and nPosition counts only bytes that
// existed.
void SIODATALIST_AdvancePointer(SIODATAPTR *ptr, uint32_t n) {
    while (n > 0 && ptr->pElement) {
        uint32_t take = std::min(ptr->pElement->nSize - ptr->nOffset, n);
        ptr->nOffset += take;
        ptr->nPosition += take;
        n -= take;
        if (n > 0) {
            ptr->pElement = ptr->pElement->Next;
            ptr->nOffset = 0;
        }
    }
}

uint32_t SIODATALIST_GetPosition(SIODATAPTR *ptr) {
    return ptr->nPosition;
}
