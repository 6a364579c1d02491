// The map's image (17 pages of the page manager, the header, the bits), its start-up and stop, growing
// it, and the parameters of management code 65.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "blockdev.h"
#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "memmgr.h"
#include "mirumap_int.h"
#include "sub5_services.h"
#include "vdev.h"
#include "vdevlock.h"
#include "zv_util.h"

// ---- the image ----------------------------------------------------------------------------------

uint64_t mirumap_now_ms() {
    return bv_mono_ms();
}

// A resolution is the power of two of sectors in a chunk. It is valid when a bitmap for the
// largest 32-bit device fits the image: at 13 the shift is 16, which gives 65535 bytes plus the
// header. The strict comparison leaves room for the byte lost to rounding down.
bool mirumap_resolution_valid(uint32_t resolution) {
    if (resolution < MIRUMAP_MIN_RESOLUTION || resolution > MIRUMAP_MAX_RESOLUTION) return false;
    // In 64 bits: the shift reaches 34.
    return (uint64_t(0xFFFFFFFFu) >> (resolution + 3)) + MIRUMAP_HEADER_SIZE < MIRUMAP_IMAGE_SIZE;
}

// Rounds up, so a short last chunk has its own bit: at resolution 13, 8192 sectors make 1 chunk
// and 8193 make 2. The sum is in 64 bits because num_sectors may be close to 2^32.
uint32_t mirumap_chunks(uint32_t num_sectors, uint32_t resolution) {
    return uint32_t((uint64_t(num_sectors) + (uint64_t(1) << resolution) - 1) >> resolution);
}

namespace {

// Bits follow the header, lowest bit of a byte first: bit 20 is mask 0x10 of the third bitmap
// byte. The pages are not contiguous, so the offset is split into page and remainder. Callers must
// expect null for a bit past the image.
uint8_t *bit_byte(const mir_umap *u, uint32_t bit) {
    uint64_t off = MIRUMAP_HEADER_SIZE + uint64_t(bit / 8);
    if (off >= MIRUMAP_IMAGE_SIZE) return nullptr;
    return u->pages[off / QLN_PAGE_SIZE] + off % QLN_PAGE_SIZE;
}

// The chunks that sectors [start, start + count) touch; false for none.
bool chunk_span(const mir_umap *u, uint32_t start, uint32_t count, uint32_t *first, uint32_t *last) {
    if (count == 0) return false;
    // At resolution 13, 400 sectors from 8000 run to 8399 and so touch chunks 0 and 1.
    uint32_t r = u->hdr.resolution;
    *first = start >> r;
    *last = uint32_t((uint64_t(start) + count - 1) >> r);
    return true;
}

// Whole bytes first, then the tail bits, over the bitmap's own list; the rest zero.
void fill_bitmap(mir_umap *u, uint32_t bits) {
    // For 20 bits, whole is 2 and tail is 4: the bytes become 0xFF, 0xFF, 0x0F and then zeros. at
    // counts on across segments, so page boundaries do not matter.
    uint32_t whole = bits / 8, tail = bits % 8, at = 0;
    for (SIODATALISTELEMENT *e = u->bitmap->Head; e; e = e->Next) {
        auto *p = static_cast<uint8_t *>(e->pSegment);
        for (uint32_t i = 0; i < e->nSize; ++i, ++at)
            p[i] = at < whole ? 0xFF : at == whole ? uint8_t((1u << tail) - 1) : 0;
    }
    u->hdr.bits_set = bits;
}

// One running sum over all pages, header included. The checksum field is part of what is summed,
// so it must hold zero at that moment, both when writing and when checking.
uint32_t image_crc(const mir_umap *u) {
    uint32_t crc = 0;
    for (uint8_t *page : u->pages) brevan_crc32(page, QLN_PAGE_SIZE, &crc);
    return crc;
}

// Big-endian words at fixed offsets, which must stay in step with mirumap_encode_header. Nothing
// is judged here; map_is_good does that.
void decode_header(mir_umap *u) {
    const uint8_t *h = u->disk_header;
    mir_umap_header &d = u->hdr;
    d.signature = load_be32(h);
    d.num_sectors = load_be32(h + 4);
    d.tv_sec = load_be32(h + 8);
    d.tv_usec = load_be32(h + 12);
    d.resolution = load_be32(h + 16);
    d.tolerance = load_be32(h + 20);
    d.bits_set = load_be32(h + 24);
    d.checksum = load_be32(h + 28);
}

// Needs decode_header to have run, as it compares with hdr.checksum. The stored field is zeroed
// for the sum, as it was when the sum was made, and then put back so the image is unchanged.
bool checksum_matches(mir_umap *u) {
    uint8_t saved[4];
    memcpy(saved, u->disk_header + 28, 4);
    memset(u->disk_header + 28, 0, 4);
    uint32_t crc = image_crc(u);
    memcpy(u->disk_header + 28, saved, 4);
    return crc == u->hdr.checksum;
}

// The resolution of a new map for a device of n sectors: 13, one more for each doubling of 0x100000
// sectors it takes to reach n (up to 0x80000000), raised while not valid.
uint32_t new_resolution(uint32_t n) {
    // For 0x300000 sectors the loop passes 0x100000 and 0x200000 and stops at 0x400000, which
    // gives 15: chunks of 32768 sectors, 96 of them.
    uint32_t r = MIRUMAP_MIN_RESOLUTION;
    for (uint64_t s = 0x100000; s < n && s < 0x80000000u; s <<= 1) ++r;
    while (!mirumap_resolution_valid(r) && r < MIRUMAP_MAX_RESOLUTION) ++r;
    return r;
}

void free_mirumap(mir_umap *u) {
    SIODATALIST_Destroy(u->image);
    SIODATALIST_Destroy(u->bitmap);
    // Also clears up after an allocation that stopped half way, where the pages never obtained are
    // still null.
    for (uint8_t *&page : u->pages) {
        if (page) qlnmem_free_page(page);
        page = nullptr;
    }
    u->image = u->bitmap = nullptr;
}

// On failure it leaves what it has already obtained in place, so the caller must run free_mirumap.
int allocate_mirumap(mir_umap *u) {
    u->image = SIODATALIST_Create();
    u->bitmap = SIODATALIST_Create();
    if (!u->image || !u->bitmap) {
        tlog_msg(0, "allocate_mirumap, failed to allocate umap segment");
        return -12;
    }
    for (int i = 0; i < MIRUMAP_PAGES; ++i) {
        auto *page = static_cast<uint8_t *>(qlnmem_get_page());
        if (!page) {
            tlog_msg(0, "allocate_mirumap, failed to allocate page");
            return -12;
        }
        memset(page, 0, QLN_PAGE_SIZE);
        // Recorded before the lists are extended, so the page is freed even if appending it fails.
        u->pages[i] = page;
        // Two lists over the same memory: image covers whole pages, while bitmap leaves out the
        // header at the front of the first page. A bit changed through one is seen through the
        // other.
        uint32_t skip = i == 0 ? MIRUMAP_HEADER_SIZE : 0;
        if (SIODATALIST_AppendSegment(u->image, page, QLN_PAGE_SIZE, 0) ||
            SIODATALIST_AppendSegment(u->bitmap, page + skip, QLN_PAGE_SIZE - skip, 0)) {
            tlog_msg(0, "allocate_mirumap, scatterlist ran out");
            return -12;
        }
    }
    u->disk_header = u->pages[0];
    return 0;
}

// The control reads and writes take one contiguous buffer, while the map lives in separate pages.
// The copy also lets the disk write run without touching the live pages.
void to_flat(const mir_umap *u, uint8_t *flat) {
    for (int i = 0; i < MIRUMAP_PAGES; ++i)
        memcpy(flat + size_t(i) * QLN_PAGE_SIZE, u->pages[i], QLN_PAGE_SIZE);
}

void from_flat(mir_umap *u, const uint8_t *flat) {
    for (int i = 0; i < MIRUMAP_PAGES; ++i)
        memcpy(u->pages[i], flat + size_t(i) * QLN_PAGE_SIZE, QLN_PAGE_SIZE);
}

// A map read from disk is kept only when all four hold.
bool map_is_good(mir_umap *u, uint32_t num_sectors) {
    // The signature and checksum come first, because the other fields mean nothing until the image
    // is known to be intact.
    const mir_umap_header &h = u->hdr;
    if (h.signature != MIRUMAP_SIGNATURE) {
        tlog_msg(0, "bad signature on umap, initializing");
        return false;
    }
    if (!checksum_matches(u)) {
        tlog_msg(0, "bad checksum on umap, initializing");
        return false;
    }
    // A device of another size gets a completely new map here; growing a map in place is left to
    // mirumap_expand.
    if (h.num_sectors != num_sectors) {
        tlog_msg(0, "bad sector count %u, expecting %u, initializing", h.num_sectors, num_sectors);
        return false;
    }
    // The resolution serves as a shift count and sets how far the bitmap reaches, so a value out
    // of range must not get past this point.
    if (!mirumap_resolution_valid(h.resolution)) {
        tlog_msg(0, "bad resolution %u, initializing", h.resolution);
        return false;
    }
    return true;
}

// A new map with every bit set: the whole mirror will be resynchronised.
void build_new_map(mir_umap *u, uint32_t num_sectors) {
    for (uint8_t *page : u->pages) memset(page, 0, QLN_PAGE_SIZE);
    int64_t us = bv_wall_us();
    u->hdr = mir_umap_header{};
    u->hdr.signature = MIRUMAP_SIGNATURE;
    u->hdr.num_sectors = num_sectors;
    u->hdr.tv_sec = uint32_t(us / 1000000);
    u->hdr.tv_usec = uint32_t(us % 1000000);
    u->hdr.tolerance = MIRUMAP_DEFAULT_TOLERANCE;
    // The resolution has to be settled before the bits are filled, as it decides how many there
    // are. The header is encoded last, because its checksum covers the bits.
    u->hdr.resolution = new_resolution(num_sectors);
    fill_bitmap(u, mirumap_chunks(num_sectors, u->hdr.resolution));
    mirumap_encode_header(u);
}

// An empty list points at itself. Zeroed memory does not, so this must run after the wipe in
// mirumap_startup and before a list is walked.
void list_init(mir_umap *u) {
    for (brevan_list_head *h : {&u->sync_cmdsout, &u->existing_ranges, &u->idle_ranges, &u->umapq_wait,
                                &u->umapq_control_wait, &u->umapq_active})
        brevan_list_init(h);
}

// state is a plain int that management threads read while the event thread may change it; the
// atomic access keeps such a read well defined.
int state_of(mir_umap *u) {
    return std::atomic_ref<int>(u->state).load();
}

void set_state(mir_umap *u, int state) {
    std::atomic_ref<int>(u->state).store(state);
}

// Runs fn on the event thread once no map write is in flight (the pages must not change under one),
// napping 10 ms between tries. Not on the event thread.
int when_not_writing(mir_umap *u, const std::function<int()> &fn) {
    // Stands for "fn has not run", so fn itself must never return INT_MIN.
    constexpr int kWriting = INT_MIN;
    for (;;) {
        int rc = kWriting;
        run_on_event_thread([&] {
            // The test and fn share one visit to the event thread, so no other event-thread work
            // can start a write between them.
            if (!u->writing) rc = fn();
        });
        if (rc != kWriting) return rc;
        brevan_sleep(100);
    }
}

}  // namespace

int mirumap_test_bit(const mir_umap *u, uint32_t bit) {
    const uint8_t *b = bit_byte(u, bit);
    // A bit past the image reads as clear.
    return b && (*b >> (bit % 8) & 1);
}

namespace {

// Sets or clears the chunks' bits, keeping bits_set.
void change_bits(mir_umap *u, uint32_t start, uint32_t count, bool on) {
    uint32_t first, last;
    if (!chunk_span(u, start, count, &first, &last)) return;
    // Counts in 64 bits: with last at 0xFFFFFFFF a 32-bit counter would wrap and never end the
    // loop.
    for (uint64_t b = first; b <= last; ++b) {
        uint8_t *p = bit_byte(u, uint32_t(b));
        if (!p) break;
        uint8_t m = uint8_t(1u << (b % 8));
        // A bit already in the wanted state is passed over, so bits_set moves only on a real
        // change and repeated calls for the same sectors do no harm.
        if (bool(*p & m) == on) continue;
        *p ^= m;
        if (on)
            u->hdr.bits_set++;
        else
            u->hdr.bits_set--;
    }
}

}  // namespace

// Neither this nor mirumap_clear_bits marks the map dirty; a caller that wants the change on disk
// has to call mirumap_set_dirty as well.
void mirumap_set_bits(mir_umap *u, uint32_t start, uint32_t count) {
    change_bits(u, start, count, true);
}

// A chunk touched only in part loses its bit too: at resolution 13, clearing one sector clears the
// mark of 8192. The caller must know that the whole chunk is in sync.
void mirumap_clear_bits(mir_umap *u, uint32_t start, uint32_t count) {
    change_bits(u, start, count, false);
}

void mirumap_encode_header(mir_umap *u) {
    uint8_t *h = u->disk_header;
    const mir_umap_header &d = u->hdr;
    store_be32(h, d.signature);
    store_be32(h + 4, d.num_sectors);
    store_be32(h + 8, d.tv_sec);
    store_be32(h + 12, d.tv_usec);
    store_be32(h + 16, d.resolution);
    store_be32(h + 20, d.tolerance);
    store_be32(h + 24, d.bits_set);
    // Zeroes the checksum field along with the rest of the header, then sums the image, then
    // stores the sum. In another order the sum would not match what checksum_matches computes.
    // Bits changed after this call make the checksum stale.
    memset(h + 28, 0, MIRUMAP_HEADER_SIZE - 28);
    u->hdr.checksum = image_crc(u);
    store_be32(h + 28, u->hdr.checksum);
}

void mirumap_set_all_bits(mir_umap *u) {
    fill_bitmap(u, mirumap_chunks(u->hdr.num_sectors, u->hdr.resolution));
    mirumap_set_dirty(u);
}

void mirumap_clear_all_bits(mir_umap *u) {
    fill_bitmap(u, 0);
    // No chunk's bit stays known to be on disk: a later write sets it again first.
    for (brevan_list_head *list : {&u->existing_ranges, &u->idle_ranges})
        for (brevan_list_head *l = list->next; l != list; l = l->next) range_of_bind(l)->bit_set = 0;
    mirumap_set_dirty(u);
}

// ---- start-up and stop --------------------------------------------------------------------------

int mirumap_startup(mir_umap *u, brevan_blockdev *dev, int id) {
    if (!u) return -22;
    if (is_event_thread()) {
        tlog_msg(0, "mirumap_startup(%d), called on the event thread, return -EINVAL", id);
        return -22;
    }
    // The state is read before anything is set up, so the structure must already say stopped when
    // it is first passed in.
    if (state_of(u) != MIRUMAP_STOPPED) {
        tlog_msg(0, "mirumap_startup(%d), umap is already running, return -EINVAL", id);
        return -22;
    }
    memset(static_cast<void *>(u), 0, sizeof *u);
    u->dev = dev;
    snprintf(u->name, sizeof u->name, "%d", id);
    // The map's place on the device is a byte offset turned into blocks, with 512 assumed when the
    // device gives no size.
    uint32_t blksize = dev && dev->blksize ? dev->blksize : 512;
    u->start = MIRUMAP_AREA_OFFSET / blksize;
    u->length = MIRUMAP_IMAGE_SIZE / blksize;
    list_init(u);

    // Frees the pages and wipes the structure, so a failed start leaves neither memory nor
    // half-built lists behind.
    auto fail = [u](int rc) {
        free_mirumap(u);
        memset(static_cast<void *>(u), 0, sizeof *u);
        return rc;
    };
    // A null here covers both a failed allocate_mirumap and a failed malloc.
    auto *flat = static_cast<uint8_t *>(allocate_mirumap(u) == 0 ? malloc(MIRUMAP_IMAGE_SIZE) : nullptr);
    if (!flat) {
        tlog_msg(0, "mirumap_startup(%s), error allocating, return -ENOMEM", u->name);
        return fail(-12);
    }
    // A missing device becomes an error here, so below this test dev is not null. The caller sees
    // -5 in either case.
    int rc = dev ? brevan_read_control(dev, u->start, u->length, flat, nullptr) : -6;
    if (rc) {
        free(flat);
        tlog_msg(0, "mirumap_startup(%s), error reading umap, return -EIO", u->name);
        return fail(-5);
    }
    from_flat(u, flat);
    decode_header(u);
    // A map that cannot be used is replaced by one with every chunk marked, and that goes to disk
    // before the map may run; if the write fails, so does the start.
    if (!map_is_good(u, dev->nblk)) {
        build_new_map(u, dev->nblk);
        to_flat(u, flat);
        rc = brevan_write_control(dev, u->start, u->length, flat, nullptr);
        if (rc) {
            free(flat);
            tlog_msg(0, "mirumap_startup(%s), error %d initiaizing umap, return -EIO", u->name, rc);
            return fail(-5);
        }
    }
    free(flat);
    tlog_msg(1, "mirumap_startup(%s), %u sectors, resolution %u, tolerance %u, %u bits set", u->name,
             u->hdr.num_sectors, u->hdr.resolution, u->hdr.tolerance, u->hdr.bits_set);
    // Set last, so a thread that sees the running state finds a complete map.
    set_state(u, MIRUMAP_RUNNING);
    return 0;
}

void mirumap_shutdown(mir_umap *u) {
    if (!u) return;
    if (is_event_thread()) {
        tlog_msg(0, "mirumap_shutdown(%s), called on the event thread, refused", u->name);
        return;
    }
    int was = MIRUMAP_STOPPED;
    run_on_event_thread([&] {
        was = u->state;
        // Only the thread that makes this change goes on to do the stopping; others see a
        // different old state and return.
        if (was == MIRUMAP_RUNNING) u->state = MIRUMAP_STOPPING;
    });
    if (was != MIRUMAP_RUNNING) return;  // never started, or another thread is stopping it
    bool writing = true;
    // The new image may only be written once the map write in flight has ended, or the two could
    // overlap on disk.
    for (;;) {
        run_on_event_thread([&] { writing = u->writing != 0; });
        if (!writing) break;
        brevan_sleep(100);
    }
    uint8_t *flat = nullptr;
    brevan_blockdev *dev = nullptr;
    uint32_t start = 0, length = 0;
    run_on_event_thread([&] {
        mirumap_cancel_timers(u);
        mirumap_trim_idle_ranges(u, true);
        // The disk keeps the image it had, and flat stays null, which skips the write below.
        if (u->failed) {
            tlog_msg(0, "mirumap_shutdown(%s), umap has failed (%d), not written", u->name, u->failed);
            return;
        }
        // Encoded before the copy, so the flat image carries the final bit count and a checksum
        // that matches its bits.
        mirumap_encode_header(u);
        if ((flat = static_cast<uint8_t *>(malloc(MIRUMAP_IMAGE_SIZE))))
            to_flat(u, flat);
        else
            tlog_msg(0, "mirumap_shutdown(%s), error allocating, umap not written", u->name);
        // Copied out for the write, which runs on this thread and not on the event thread.
        dev = u->dev;
        start = u->start;
        length = u->length;
    });
    if (flat) {
        int rc = brevan_write_control(dev, start, length, flat, nullptr);
        if (rc) tlog_msg(0, "mirumap_shutdown(%s), error %d writing umap", u->name, rc);
        free(flat);
    }
    run_on_event_thread([&] {
        // Ranges still held belong to requests that were never unlocked; they go with the map.
        for (brevan_list_head *list : {&u->existing_ranges, &u->idle_ranges})
            while (list->next != list) mirumap_retire_range(u, range_of_bind(list->next), true);
        tlog_msg(1, "mirumap_shutdown(%s), umap is stopped, %u bits set", u->name, u->hdr.bits_set);
        free_mirumap(u);
        // Wipes the state and the list heads too; complete_ranges in the sync code allows for the
        // null heads this leaves.
        memset(static_cast<void *>(u), 0, sizeof *u);
    });
}

// The pointer is set directly when this is already the event thread or the map is stopped;
// otherwise the change is passed to the event thread, which uses the map.
void mirumap_set_device(mir_umap *u, brevan_blockdev *dev) {
    if (is_event_thread() || state_of(u) == MIRUMAP_STOPPED)
        u->dev = dev;
    else
        run_on_event_thread([&] { u->dev = dev; });
}

// ---- growing and parameters ---------------------------------------------------------------------

namespace {

int safe_expand(mir_umap *u, uint32_t new_size) {
    // Nothing is lost by this: a later start that finds a different sector count on disk builds a
    // new map.
    if (u->state == MIRUMAP_STOPPED) {
        tlog_msg(1, "mirumap_safe_expand, umap is not running, nothing to grow");
        return 0;
    }
    uint32_t old = u->hdr.num_sectors;
    if (new_size < old) {
        tlog_msg(0,
                 "mirumap_safe_expand(%s), cannot shrink umap, current size(%u) new size(%u), return -EINVAL",
                 u->name, old, new_size);
        return -22;
    }
    if (new_size == old) return 0;
    uint32_t active = u->num_ranges - u->num_idle_ranges;
    // Only a warning: growth goes ahead, and the lengths of the ranges in use are corrected below.
    if (active)
        tlog_msg(0, "mirumap_safe_expand(%s), warning, mirror is not quiet(%u active ranges)", u->name,
                 active);
    // Idle ranges are dropped rather than corrected; they can be made anew with the new length.
    while (u->idle_ranges.next != &u->idle_ranges)
        mirumap_retire_range(u, range_of_bind(u->idle_ranges.next), true);
    u->hdr.num_sectors = new_size;
    // Marks the added sectors, and with them the old last chunk if it was partly filled. At
    // resolution 13, growing from 10000 to 20000 sets chunks 1 and 2.
    mirumap_set_bits(u, old, new_size - old);
    // The last chunk may have been cut short by the old size.
    uint32_t chunk = uint32_t(std::min<uint64_t>(uint64_t(1) << u->hdr.resolution, UINT32_MAX));
    for (brevan_list_head *l = u->existing_ranges.next; l != &u->existing_ranges; l = l->next) {
        // In the same example the range at 8192 was 1808 sectors long and now becomes 8192. The
        // smaller of the two values keeps a range in the new last chunk from running past the end.
        mirumap_range *r = range_of_bind(l);
        r->length = uint32_t(std::min<uint64_t>(chunk, uint64_t(new_size) - r->start));
    }
    mirumap_set_dirty(u);
    tlog_msg(1, "mirumap_safe_expand(%s), grown from %u to %u sectors, %u bits set", u->name, old, new_size,
             u->hdr.bits_set);
    return 0;
}

int safe_params(mir_umap *u, ioctl_mirumap_parameters *imp) {
    // Without flags the call only reports the current values.
    if (imp->setflags) {
        if (u->num_ranges != u->num_idle_ranges) {
            tlog_msg(0, "mirumap_safe_params(%s), the mirror-umap is not idle, return -EBUSY", u->name);
            return -16;
        }
        mirumap_trim_idle_ranges(u, true);
        // What a bit stands for depends on the resolution, so marks made under the old one would
        // point at the wrong sectors under the new one. The resolution may therefore change only
        // while no bit is set.
        if (u->hdr.bits_set) {
            tlog_msg(0, "mirumap_safe_params(%s), cannot set parameters with bits set(%u), return -EBUSY",
                     u->name, u->hdr.bits_set);
            return -16;
        }
        // Flag 1 sets the resolution and flag 2 the tolerance. Values out of range are pulled to
        // the nearest limit, not refused; comparing them as signed numbers sends a negative one to
        // the lower limit.
        if (imp->setflags & 1)
            u->hdr.resolution = uint32_t(
                std::clamp<int32_t>(imp->resolution, MIRUMAP_MIN_RESOLUTION, MIRUMAP_MAX_RESOLUTION));
        if (imp->setflags & 2)
            u->hdr.tolerance = uint32_t(std::clamp<int32_t>(imp->tolerance, 0, MIRUMAP_MAX_TOLERANCE));
        mirumap_set_dirty(u);
    }
    // Filled in after the change, so the caller sees the values in force, which may differ from
    // those asked for.
    imp->resolution = int32_t(u->hdr.resolution);
    imp->tolerance = int32_t(u->hdr.tolerance);
    imp->idle_timeout_ms = int32_t(MIRUMAP_IDLE_TIMEOUT_MS);
    imp->dirty_timeout_ms = int32_t(MIRUMAP_DIRTY_TIMEOUT_MS);
    return 0;
}

}  // namespace

int mirumap_expand(mir_umap *u, uint32_t new_size) {
    if (!u) return -22;
    // The event thread cannot wait for a write that it has to complete itself, so there the caller
    // gets -16 and must try again; other threads wait.
    if (is_event_thread()) return u->writing ? -16 : safe_expand(u, new_size);
    return when_not_writing(u, [&] { return safe_expand(u, new_size); });
}

int brevan_mirumap_parameters(ioctl_mirumap_parameters *imp) {
    if (!imp) return -22;
    brevan_vDevice *v = get_vdev(uint32_t(imp->vdev_id));
    if (!v) {
        tlog_msg(0, "brevan_mirumap_parameters, virtual device %d doesn't exist, return -ENODEV",
                 imp->vdev_id);
        return -19;
    }
    brevan_mirror *m = v->mirrorDev;
    if (!m) {
        tlog_msg(0, "brevan_mirumap_parameters(%d), virtual device is not a mirror, return -EINVAL",
                 imp->vdev_id);
        return -22;
    }
    mir_umap *u = &m->umap;
    // An early answer only. The state can change before the work runs, so it is tested again on
    // the event thread below.
    if (state_of(u) != MIRUMAP_RUNNING) {
        tlog_msg(0, "brevan_mirumap_parameters(%d), mirror umap is not initialized, return -EINVAL",
                 imp->vdev_id);
        return -22;
    }
    ict_lock ict{};
    ict.vdev = v;
    cvsem_init(&ict.sem);
    // On failure there is no lock to give back, only the semaphore to destroy.
    if (int rc = get_vdev_access_lock(&ict)) {
        cvsem_destroy(&ict.sem);
        return rc;
    }
    // The access lock is held across the wait for map writes and released whatever safe_params
    // returns.
    int rc = when_not_writing(u, [&] { return u->state == MIRUMAP_RUNNING ? safe_params(u, imp) : -22; });
    unlock_vdev(v->access_lock, &ict.lock);
    cvsem_destroy(&ict.sem);
    return rc;
}
