// Scatter-gather data lists: an ordered chain of memory segments with a total byte count, the one
// scatter type of the I/O core and the transport, and the cursor consumers walk it with.
//
// Threads: the list calls take no lock; a list is used by one thread at a time. The two pools behind
// lists and elements are guarded by the memory manager's lock.
// Ownership: an element's Disposition says who owns its bytes: 0 borrowed (the caller keeps the
// buffer alive and unchanged until the list is destroyed or sent), 1 owned (freed with free() when
// the list is destroyed), 2 copied at append into a heap buffer the list owns. Or-ing 0x80 into the
// disposition pads the segment to a multiple of 4 bytes (a borrowed or owned buffer must then hold
// the padded size; the pad of a copy is zeroed). A list from SIODATALIST_Create (bFree 1) goes back
// to its pool on destroy; an embedded list (bFree 0) only loses its elements.
#pragma once

#include <cstdint>

inline constexpr int SIODATALIST_PAD = 0x80;
inline constexpr int SIODATALIST_NOMEM = 12;  // status of a failed append

struct SIODATALISTELEMENT {
    uint32_t nSize;  // bytes, padding included
    void *pSegment;
    SIODATALISTELEMENT *Next;
    int32_t Disposition;  // 0, 1 or 2 (the pad flag removed)
};

struct SIODATALIST {
    void *userdefined[2];  // whoever holds the list (received lists: stream link and reference count)
    void *SIOInternal[4];  // the transport's while the list is queued for sending
    uint32_t nSegments;
    uint32_t nTotSize;
    SIODATALISTELEMENT *Head;
    SIODATALISTELEMENT *Tail;
    int bFree;
};
static_assert(sizeof(SIODATALIST::userdefined) == 16 && sizeof(SIODATALIST::SIOInternal) == 32,
              "reserved areas");

// A cursor over a list; its inside is private to the cursor calls.
struct SIODATAPTR {
    SIODATALISTELEMENT *pElement;
    uint32_t nOffset;    // inside the element
    uint32_t nPosition;  // from the start of the list
};
static_assert(sizeof(SIODATAPTR) == 16, "cursor size");

SIODATALIST *SIODATALIST_Create();
void SIODATALIST_Initialize(SIODATALIST *list);
// A new list holding one owned heap segment of `size` bytes; null with nothing left allocated.
SIODATALIST *SIODATALIST_Malloc(uint32_t size);
// 0, or 12 when no element (or copy) can be had or the disposition is not valid; the list is then
// unchanged.
int SIODATALIST_AppendSegment(SIODATALIST *list, void *p, uint32_t len, int disposition);
int SIODATALIST_PrependSegment(SIODATALIST *list, void *p, uint32_t len, int disposition);
void SIODATALIST_Destroy(SIODATALIST *list);
// A heap buffer (free()) of nTotSize bytes holding the segments in order; null when nTotSize is 0,
// memory is short or the segment sizes do not add up to nTotSize.
void *SIODATALIST_Gather(SIODATALIST *list);

// The cursor calls keep no state but the cursor, so they can be handed out as plain functions.
void SIODATALIST_InitPointer(SIODATALIST *list, SIODATAPTR *ptr);
// The cursor's byte and the contiguous bytes from there to the end of its element; used-up and empty
// elements are stepped over. Null and 0 at the end of the list.
void *SIODATALIST_GetPointer(SIODATAPTR *ptr, uint32_t *pLength);
// Moves the cursor forward by n bytes across elements, stopping at the end of the list.
void SIODATALIST_AdvancePointer(SIODATAPTR *ptr, uint32_t n);
uint32_t SIODATALIST_GetPosition(SIODATAPTR *ptr);

// Pool allocation (the allocators create the pools when they do not exist yet).
SIODATALIST *SIODATALIST_Alloc();
void SIODATALIST_Free(SIODATALIST *list);
SIODATALISTELEMENT *SIODATALISTELEMENT_Alloc();
void SIODATALISTELEMENT_Free(SIODATALISTELEMENT *elem);
// Create (after destroying any existing ones) and destroy the two pools.
void SIODATALIST_startup();
void SIODATALIST_shutdown();
