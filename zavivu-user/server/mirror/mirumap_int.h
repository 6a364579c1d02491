// What the map's two halves share: the image and its bits (mirumap.cpp), and the ranges, the kick and
// the timers (mirumap_run.cpp). Event thread only, like the map.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mirumap.h"

inline constexpr size_t MIRUMAP_RANGE_ITEM = sizeof(mirumap_range);

template <class T, class M>
T *mirumap_container(M *member, size_t offset) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(member) - offset);
}
inline mirumap_range *range_of_bind(brevan_list_head *l) {
    return mirumap_container<mirumap_range>(l, offsetof(mirumap_range, range_bind));
}
inline mirumap_request *request_of_bind(brevan_list_head *l) {
    return mirumap_container<mirumap_request>(l, offsetof(mirumap_request, active_bind));
}

// The clock-seam milliseconds that ranges age by.
uint64_t mirumap_now_ms();
// A valid resolution: 13 to 31, and a bitmap for 2^32 sectors fits behind the header.
bool mirumap_resolution_valid(uint32_t resolution);

// Sets (clears) the bits of the chunks that sectors [start, start + count) touch, counting bits_set.
void mirumap_set_bits(mir_umap *umap, uint32_t start, uint32_t count);
void mirumap_clear_bits(mir_umap *umap, uint32_t start, uint32_t count);
// Writes the header words big-endian into the first page, the 224 bytes after them zero, and the
// checksum over the 17 pages with its own word taken as 0.
void mirumap_encode_header(mir_umap *umap);

// Retires every idle range (all) or those over the tolerance and those idle too long, and arms the
// idle timer for the next one to age out. Waits (does nothing) while a map write is in flight: its
// completion trims.
void mirumap_trim_idle_ranges(mir_umap *umap, bool all);
// Frees an idle range, clearing its bits unless it must keep them (or keep_bits).
void mirumap_retire_range(mir_umap *umap, mirumap_range *range, bool keep_bits);
// Cancels both timers.
void mirumap_cancel_timers(mir_umap *umap);
// Grants what may proceed and starts the map write that waiting writes need.
void kick_mirror_umap(mir_umap *umap);
