// A bitmap of numbered buffer slots in one area (a set bit is a free slot).
// Threads: alloc and free may be called from any thread (the bitmap has its own mutex).
#pragma once

#include <cstdint>
#include <pthread.h>

struct mmap_bitmap {
    pthread_mutex_t mutex;
    int next_free_loc;  // hint: the slot tried first
    int num_ints;       // words of the bitmap
    int num_bits;       // slots
    int num_last_bits;  // slots in the last word (32 when num_bits is a multiple of 32)
    uint32_t *bit_map;
};

// total_size / slot_size slots, all free; null when the area holds no slot or memory is short.
mmap_bitmap *init_mmap_bitmap(uint32_t total_size, uint32_t slot_size);
// A free slot's number (now taken), or -1 when none is free.
int alloc_mmap_buffer(mmap_bitmap *bm);
// Frees slot n; a number outside the bitmap is ignored.
void free_mmap_buffer(mmap_bitmap *bm, int n);
void free_mmap_bitmap(mmap_bitmap *bm);
