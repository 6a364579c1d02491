// Allocation, lists and arithmetic of the emulation.
#include <cstdlib>

#include "bvntrace.h"
#include "tle_log.h"
#include "tle_runtime.h"

BvFaultCount &tle_kmalloc_faults() {
    // Built on first use and shared by all threads of the process.
    static BvFaultCount faults;
    return faults;
}

void *tle_kmalloc(size_t size, int) {
    // An injected fault skips calloc and then takes the same message and null return as a real
    // failure.
    void *p = tle_kmalloc_faults().take() ? nullptr : calloc(1, size);
    if (p == nullptr)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: tle_kmalloc: Failed to allocate %zu bytes", size);
    return p;
}

// Does not consult the counted faults, so its calls neither fail by them nor add to their count.
void *tle_vmalloc(size_t size) {
    void *p = calloc(1, size);
    if (p == nullptr)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: tle_vmalloc: Failed to allocate %zu bytes", size);
    return p;
}

void *__get_free_pages(int, int order) {
    // Order 0 is 4096 bytes and order 4 is 65536.
    size_t size = size_t(4096) << order;
    void *p = malloc(size);
    if (p == nullptr)
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: __get_free_pages: Failed to allocate %zu bytes", size);
    return p;
}

void free_pages(void *block, int) {
    free(block);
}

// Walks the links themselves, so an empty list needs no special case. pNew must not be listed
// already: its tail would be cut off and its link would end up pointing to itself.
void ListAddToTail(LIST **pHead, LIST *pNew) {
    pNew->next = nullptr;
    LIST **pp = pHead;
    while (*pp) pp = &(*pp)->next;
    *pp = pNew;
}

// pDel keeps its own next link.
void ListRemove(LIST **pHead, LIST *pDel) {
    if (pDel == nullptr) return;
    for (LIST **pp = pHead; *pp; pp = &(*pp)->next) {
        if (*pp == pDel) {
            *pp = pDel->next;
            return;
        }
    }
    tlog_msg(0, "Cannot locate entry in list");
}

// A null string counts as empty.
int CountChar(const char *sString, char Ch) {
    int n = 0;
    for (const char *p = sString; p && *p; ++p)
        if (*p == Ch) ++n;
    return n;
}

uint64_t Div64(uint64_t dividend, uint32_t divisor) {
    if (divisor == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Division by Zero");
        return 0;
    }
    return dividend / divisor;
}
