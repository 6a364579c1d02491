/*
 * Hands out and takes back numbered slots, one bit each, a set bit being free. Allocation tries a
 * moving hint, then scans for the lowest free slot. The bitmap's mutex guards both the bits and
 * the hint, so freeing the bitmap must wait until no thread uses it.
 */
#include "mmap_bitmap.h"

#include <cstdlib>

#include "bvntrace.h"

namespace {

int lowest_set(uint32_t w, int bits) {
    for (int b = 0; b < bits; ++b)
        if (w & (1u << b)) return b;
    return -1;
}

}  // namespace

mmap_bitmap *init_mmap_bitmap(uint32_t total_size, uint32_t slot_size) {
    // A zero slot size must be caught before the division.
    if (slot_size == 0 || total_size / slot_size == 0) return nullptr;
    auto *bm = static_cast<mmap_bitmap *>(calloc(1, sizeof(mmap_bitmap)));
    if (bm == nullptr) {
        tlog_msg(0, "Unable to allocate memory for bitmap struct");
        return nullptr;
    }
    uint32_t slots = total_size / slot_size;
    bm->num_bits = int(slots);
    bm->num_ints = int((slots + 31) / 32);
    bm->num_last_bits = slots % 32 ? int(slots % 32) : 32;
    bm->bit_map = static_cast<uint32_t *>(malloc(sizeof(uint32_t) * size_t(bm->num_ints)));
    if (bm->bit_map == nullptr) {
        free(bm);
        return nullptr;
    }
    for (int i = 0; i < bm->num_ints; ++i) bm->bit_map[i] = 0xFFFFFFFFu;
    // Bits past the last slot start cleared, so they never look free: 35 slots leave 7 in the last
    // word.
    if (bm->num_last_bits < 32) bm->bit_map[bm->num_ints - 1] = (1u << bm->num_last_bits) - 1;
    pthread_mutex_init(&bm->mutex, nullptr);
    return bm;
}

int alloc_mmap_buffer(mmap_bitmap *bm) {
    pthread_mutex_lock(&bm->mutex);
    int slot = -1;
    int hint = bm->next_free_loc;
    if (bm->bit_map[hint / 32] & (1u << (hint % 32))) {
        slot = hint;
    } else {
        for (int i = 0; i < bm->num_ints && slot < 0; ++i) {
            int b = lowest_set(bm->bit_map[i], i == bm->num_ints - 1 ? bm->num_last_bits : 32);
            if (b >= 0) slot = i * 32 + b;
        }
    }
    if (slot >= 0) {
        bm->bit_map[slot / 32] &= ~(1u << (slot % 32));
        // The hint advances from its old value, not from the slot found, and only on success.
        bm->next_free_loc = (hint + 1) % bm->num_bits;
    }
    pthread_mutex_unlock(&bm->mutex);
    return slot;
}

void free_mmap_buffer(mmap_bitmap *bm, int n) {
    if (n < 0 || n >= bm->num_bits) return;
    pthread_mutex_lock(&bm->mutex);
    bm->bit_map[n / 32] |= 1u << (n % 32);
    pthread_mutex_unlock(&bm->mutex);
}

void free_mmap_bitmap(mmap_bitmap *bm) {
    if (bm == nullptr) return;
    pthread_mutex_destroy(&bm->mutex);
    free(bm->bit_map);
    free(bm);
}
