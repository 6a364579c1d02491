// The change-map image, the control area, building the maps at start and saving them at shutdown.
#include <cstring>
#include <openssl/crypto.h>
#include <new>
#include <vector>

#include "blockdev.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "evtmgr.h"
#include "memmgr.h"
#include "mirror.h"
#include "vdev_teardown.h"
#include "vdev_umap.h"
#include "zv_util.h"

// Keeps change maps, bitmaps in which one bit stands for 2^resolution sectors, in 4096-byte pages
// behind a header, and moves them between memory and a device's control area. Decoding fills hdr
// from the image's first bytes; set_umap_checksum puts hdr back before a write. At start
// brevan_setup_umap_area allocates the maps, then brevan_get_umaps fills them from disk or from
// scratch and sets initialized. Shutdown writes the high-resolution map over the low-resolution
// one that startup left in the same place. Once initialized, the maps are shared with the event
// thread, so saving copies them there and cleanup unhooks them there.
int umap_test_write_count = 0;

// ---- the image ----------------------------------------------------------------------------------

uint32_t brevan_header_get_lsb(const uint8_t *p) {
    // Built from single bytes, so neither host byte order nor alignment matters: bytes 01 02 03 04
    // give 0x04030201 here and 0x01020304 in the msb variant.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint32_t brevan_header_get_msb(const uint8_t *p) {
    return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24;
}
void brevan_header_set_lsb(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void brevan_header_set_msb(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[3 - i] = uint8_t(v >> (8 * i));
}

// Rounds umap_size up to whole pages, at least one: 5000 bytes become 2 pages and a size of 8192,
// header included. The caller owns the result and returns it with brevan_free_umap.
rep_umap *brevan_allocate_umap(uint32_t umap_size) {
    void *mem = qln_objectlist_alloc(rep_umap_pool);
    if (!mem) {
        tlog_msg(0, "brevan_allocate_umap, failed to allocate umap");
        return nullptr;
    }
    auto *m = new (mem) rep_umap();
    uint32_t pages = (umap_size + 4095) / 4096;
    if (pages == 0) pages = 1;
    if (pages > UMAP_MAX_PAGES) {
        tlog_msg(0, "brevan_allocate_umap, scatterlist ran out");
        brevan_free_umap(m);
        return nullptr;
    }
    SIODATALIST_Initialize(&m->bitmap_sdl);
    for (uint32_t i = 0; i < pages; ++i) {
        auto *page = static_cast<uint8_t *>(qlnmem_get_page());
        if (!page) {
            tlog_msg(0, "brevan_allocate_umap, failed to allocate page");
            brevan_free_umap(m);
            return nullptr;
        }
        memset(page, 0, 4096);
        SIODATALISTELEMENT *e = &m->elems[i];
        e->nSize = 4096;
        e->pSegment = page;
        e->Disposition = 0;
        SIODATALIST_segment_add(&m->bitmap_sdl, e);
        // The bitmap view of the first page starts behind the header, so code that walks bitmap_sg
        // leaves the header bytes alone.
        m->bitmap_sg[i].ptr = i == 0 ? page + UMAP_HEADER_SIZE : page;
        m->bitmap_sg[i].len = i == 0 ? 4096 - UMAP_HEADER_SIZE : 4096;
        // Kept current page by page, because brevan_free_umap releases exactly nsg pages when a
        // later allocation fails.
        m->nsg = int(i + 1);
    }
    m->umap_sdle = &m->elems[0];
    m->disk_header = static_cast<uint8_t *>(m->elems[0].pSegment);
    m->size = pages * 4096;
    return m;
}

// Accepts null. The destructor is called by hand because the object was built with placement new
// in pool memory.
void brevan_free_umap(rep_umap *umap) {
    if (!umap) return;
    for (int i = 0; i < umap->nsg; ++i) qlnmem_free_page(umap->elems[i].pSegment);
    umap->~rep_umap();
    qln_objectlist_free(rep_umap_pool, umap);
}

namespace {

// Treats the header as consecutive 32-bit words from signature on, so the order and width of its
// fields are the disk layout.
uint32_t *hdr_word(rep_umap_header &h, int i) {
    return &h.signature + i;
}

// byte counts from the start of the image, header included, and must be below m->size: byte 5000
// lies at offset 904 of the second page.
uint8_t *page_of(const rep_umap *m, uint32_t byte) {
    return static_cast<uint8_t *>(m->elems[byte / 4096].pSegment) + byte % 4096;
}

uint32_t image_crc(rep_umap *m) {
    uint32_t crc = 0;
    for (int i = 0; i < m->nsg; ++i) brevan_crc32(m->elems[i].pSegment, 4096, &crc);
    return crc;
}

// Turns hdr into image bytes in the map's own byte order. Until this runs, a change to hdr is not
// in the image.
void store_header(rep_umap *m) {
    for (int i = 0; i < 14; ++i) {
        uint32_t v = *hdr_word(m->hdr, i);
        if (m->use_msb)
            brevan_header_set_msb(m->disk_header + 4 * i, v);
        else
            brevan_header_set_lsb(m->disk_header + 4 * i, v);
    }
}

void now_tv(uint32_t *sec, uint32_t *usec) {
    uint64_t us = bv_wall_us();
    *sec = uint32_t(us / 1000000);
    *usec = uint32_t(us % 1000000);
}

}  // namespace

// The signature is tried in both byte orders and the matching one sets use_msb. Without a match
// the words are still decoded, least significant byte first, so callers have to look at
// hdr.signature themselves.
void brevan_decode_umap_header(rep_umap *m) {
    uint32_t le = brevan_header_get_lsb(m->disk_header), be = brevan_header_get_msb(m->disk_header);
    if (le == UMAP_SIG_PRIMARY || le == UMAP_SIG_SECONDARY)
        m->use_msb = 0;
    else if (be == UMAP_SIG_PRIMARY || be == UMAP_SIG_SECONDARY)
        m->use_msb = 1;
    else {
        tlog_msg(1, "bad umap signature found on disk");
        m->use_msb = 0;
    }
    for (int i = 0; i < 14; ++i)
        *hdr_word(m->hdr, i) = m->use_msb ? brevan_header_get_msb(m->disk_header + 4 * i)
                                          : brevan_header_get_lsb(m->disk_header + 4 * i);
}

// Stores the header twice: the sum covers the header too, so it is taken with a zero checksum
// field, and the second store puts the result into the image.
void set_umap_checksum(rep_umap *m) {
    m->hdr.checksum = 0;
    store_header(m);
    m->hdr.checksum = image_crc(m);
    store_header(m);
}

// Zeroes the checksum field in the image, as it was when the sum was taken, and leaves it zero.
// The expected value comes from hdr, so the header must be decoded first.
int check_umap_checksum(rep_umap *m) {
    memset(m->disk_header + 36, 0, 4);
    return image_crc(m) == m->hdr.checksum ? 1 : 0;
}

// Bit 10 is bit 2 of the second byte behind the header. A bit beyond the image reads as 0.
int umap_test_bit(const rep_umap *m, uint32_t bit) {
    uint64_t byte = UMAP_HEADER_SIZE + uint64_t(bit / 8);
    if (byte >= m->size) return 0;
    return (*page_of(m, uint32_t(byte)) >> (bit % 8)) & 1;
}

// Returns 1 just when the bit goes from 0 to 1, so callers can add the result to bits_set without
// counting a bit twice. A bit beyond the image is ignored and gives 0.
int umap_set_bit(rep_umap *m, uint32_t bit) {
    uint64_t byte = UMAP_HEADER_SIZE + uint64_t(bit / 8);
    if (byte >= m->size) return 0;
    uint8_t *p = page_of(m, uint32_t(byte)), b = uint8_t(1u << (bit % 8));
    if (*p & b) return 0;
    *p |= b;
    return 1;
}

// Leaves hdr.bits_set as it was; keeping the count right is up to the caller.
void umap_clear_bit(rep_umap *m, uint32_t bit) {
    uint64_t byte = UMAP_HEADER_SIZE + uint64_t(bit / 8);
    if (byte < m->size) *page_of(m, uint32_t(byte)) &= uint8_t(~(1u << (bit % 8)));
}

void umap_clear_bits(rep_umap *m) {
    for (int i = 0; i < m->nsg; ++i) memset(m->bitmap_sg[i].ptr, 0, m->bitmap_sg[i].len);
}

uint32_t umap_count_bits(const rep_umap *m) {
    uint32_t n = 0;
    for (int i = 0; i < m->nsg; ++i)
        for (uint32_t j = 0; j < m->bitmap_sg[i].len; ++j)
            n += uint32_t(__builtin_popcount(m->bitmap_sg[i].ptr[j]));
    return n;
}

// Rounds up, so a partly filled last block gets a bit: 1000 sectors at resolution 8 need 4. The
// 64-bit sum cannot wrap for sizes near the 32-bit limit.
uint32_t umap_bits_for(uint32_t num_sectors, int resolution) {
    return uint32_t((uint64_t(num_sectors) + (uint64_t(1) << resolution) - 1) >> resolution);
}

void umap_mark_range(rep_umap *m, uint32_t start, uint32_t count) {
    // Without this, a zero count would make the last sector start - 1.
    if (count == 0) return;
    int r = int(m->hdr.resolution);
    // The last bit is that of the last sector, inclusive: start 250 and count 10 at resolution 8
    // end at sector 259, so bits 0 and 1 are set.
    uint32_t last = uint32_t((uint64_t(start) + count - 1) >> r);
    for (uint32_t b = start >> r; b <= last; ++b) m->hdr.bits_set += uint32_t(umap_set_bit(m, b));
}

void umap_set_all(rep_umap *m) {
    uint32_t bits = umap_bits_for(m->hdr.num_sectors, int(m->hdr.resolution));
    uint32_t bytes = (bits + 7) / 8;
    // Fills whole bytes while bits_set gets the exact number: 10 bits fill 2 bytes but count as
    // 10. num_sectors and resolution must be set beforehand.
    for (uint32_t i = 0; i < bytes && UMAP_HEADER_SIZE + i < m->size; ++i)
        *page_of(m, UMAP_HEADER_SIZE + i) = 0xFF;
    m->hdr.bits_set = bits;
}

// Copies the decoded struct alone; the image bytes and use_msb stay those of dst.
void umap_copy_header(rep_umap *dst, const rep_umap *src) {
    dst->hdr = src->hdr;
}

// Finds the finest resolution, from 8 up to 30, at which the last sector's bit still fits in
// UMAP_HIRES_SIZE. The shift by r + 3 gives its byte: for 4096 sectors at 8, 4095 >> 11 is byte 1.
int umap_hires_resolution(uint32_t num_sectors) {
    uint64_t last = num_sectors ? num_sectors - 1 : 0;
    int r = 8;
    while (r < 30 && UMAP_HEADER_SIZE + (last >> (r + 3)) >= UMAP_HIRES_SIZE) ++r;
    return r;
}

// Wipes the header in the image and in hdr, but not use_msb, which callers set separately.
void clear_entire_umap(rep_umap *m) {
    for (int i = 0; i < m->nsg; ++i) memset(m->elems[i].pSegment, 0, 4096);
    m->hdr = rep_umap_header{};
}

// A low-resolution bit is set if at least one high-resolution bit in its span is set, so no change
// is lost. Both resolutions and the num_sectors of hires must be in place. From 8 to 18, one bit
// stands for 1024.
void brevan_reduce_umap(rep_umap *hires, rep_umap *lores) {
    umap_clear_bits(lores);
    lores->hdr.bits_set = 0;
    int hr = int(hires->hdr.resolution), lr = int(lores->hdr.resolution);
    uint64_t size = hires->hdr.num_sectors, run = uint64_t(1) << lr;
    for (uint64_t s = 0; s < size; s += run) {
        // The last run is cut at the device's end, so bits past it are not looked at.
        uint64_t e = std::min(size, s + run) - 1;
        for (uint64_t b = s >> hr; b <= (e >> hr); ++b)
            if (umap_test_bit(hires, uint32_t(b))) {
                lores->hdr.bits_set += uint32_t(umap_set_bit(lores, uint32_t(s >> lr)));
                break;
            }
    }
}

// The reverse of the reduction cannot know which part of a span changed, so it marks the whole
// span. The resolution of hires must be set first, since umap_mark_range uses it.
void brevan_enlarge_umap(rep_umap *lores, rep_umap *hires) {
    umap_clear_bits(hires);
    hires->hdr.bits_set = 0;
    int lr = int(lores->hdr.resolution);
    uint64_t size = hires->hdr.num_sectors ? hires->hdr.num_sectors : lores->hdr.num_sectors;
    for (uint32_t b = 0; b < umap_bits_for(uint32_t(size), lr); ++b) {
        if (!umap_test_bit(lores, b)) continue;
        // Bit 2 at resolution 18 covers sectors 524288 to 786431, cut at the device's size.
        uint64_t s = uint64_t(b) << lr, e = std::min(size, s + (uint64_t(1) << lr));
        umap_mark_range(hires, uint32_t(s), uint32_t(e - s));
    }
}

// ---- the control area ---------------------------------------------------------------------------

namespace {

uint32_t control_blksize(brevan_vDevice *v) {
    brevan_rDevice *c = v->control_dev;
    return c && c->dev.blksize ? c->dev.blksize : 512;
}

std::vector<uint8_t> flat_for(brevan_vDevice *v, brevan_blockdev *dev, uint32_t n) {
    // Sized by the larger of the two block sizes, so the buffer holds n blocks of either device.
    uint32_t b = std::max(control_blksize(v), dev && dev->blksize ? dev->blksize : 512u);
    return std::vector<uint8_t>(size_t(n) * b);
}

}  // namespace

// Reads through one flat buffer because the map's pages are separate. On a read error the map is
// untouched; a bad signature still returns 0.
int brevan_read_umap(brevan_vDevice *svdp, uint32_t start, uint32_t num, rep_umap *m) {
    std::vector<uint8_t> buf = flat_for(svdp, &svdp->dev.dev, num);
    int rc = brevan_read_control(&svdp->dev.dev, start, num, buf.data(), nullptr);
    if (rc != 0) return rc;
    uint32_t bytes = std::min<uint32_t>(num * control_blksize(svdp), m->size);
    for (uint32_t off = 0; off < bytes; off += 4096)
        memcpy(m->elems[off / 4096].pSegment, buf.data() + off, std::min<uint32_t>(4096, bytes - off));
    brevan_decode_umap_header(m);
    return 0;
}

namespace {

// The first num control-area blocks of a map's image, as one buffer.
std::vector<uint8_t> image_of(brevan_vDevice *svdp, uint32_t num, const rep_umap *m) {
    std::vector<uint8_t> buf = flat_for(svdp, svdp->entry_dev, num);
    // Cut at the map's size; the rest of the buffer stays zero.
    uint32_t bytes = std::min<uint32_t>(num * control_blksize(svdp), m->size);
    for (uint32_t off = 0; off < bytes; off += 4096)
        memcpy(buf.data() + off, m->elems[off / 4096].pSegment, std::min<uint32_t>(4096, bytes - off));
    return buf;
}

int write_image(brevan_vDevice *svdp, uint32_t start, uint32_t num, std::vector<uint8_t> &buf) {
    // Counted before the write, so failed attempts are included.
    ++umap_test_write_count;
    return brevan_write_control(svdp->entry_dev, start, num, buf.data(), nullptr);
}

}  // namespace

// Writes the pages as they stand: changes to hdr or the bitmap need set_umap_checksum first.
int brevan_write_umap(brevan_vDevice *svdp, uint32_t start, uint32_t num, rep_umap *m) {
    std::vector<uint8_t> buf = image_of(svdp, num, m);
    return write_image(svdp, start, num, buf);
}

namespace {

int write_fresh_mirror_header(brevan_vDevice *v) {
    uint32_t b = control_blksize(v);
    std::vector<uint8_t> blk(std::max(b, v->dev.dev.blksize ? v->dev.dev.blksize : 512u), 0);
    _ioctl_mirror_header h{};
    h.signature = MIRROR_HEADER_SIGNATURE;
    now_tv(&h.tv_sec, &h.tv_usec);
    h.primary = 1;
    mirror_header_encode(blk.data(), h);
    return brevan_write_control(&v->dev.dev, 0, 1, blk.data(), nullptr);
}

// The low-resolution map takes the high-resolution map's header at resolution 18 and is rebuilt from it.
void lores_from_hires(brevan_umap_area *a) {
    rep_umap *lo = a->primary_umap_lores, *hi = a->primary_umap_hires;
    umap_copy_header(lo, hi);
    lo->use_msb = hi->use_msb;
    // Must come before the reduction, because the copied header still carries the high resolution.
    lo->hdr.resolution = UMAP_LORES_RESOLUTION;
    brevan_reduce_umap(hi, lo);
}

// Step 5 of the build: 1 when a trusted map was found on disk.
bool keep_map_from_disk(brevan_umap_area *a, uint32_t size, int r) {
    rep_umap *hi = a->primary_umap_hires, *lo = a->primary_umap_lores;
    // The primary place on disk may hold a map of either resolution, and both are read into the
    // high-resolution map. The signature and size must match the device; the resolution then tells
    // which kind it is.
    if (hi->hdr.signature != UMAP_SIG_PRIMARY || hi->hdr.num_sectors != size) return false;
    if (hi->hdr.resolution == uint32_t(r)) {
        if (!check_umap_checksum(hi)) return false;
        // Counted afresh from the bitmap instead of relying on the stored number.
        hi->hdr.bits_set = umap_count_bits(hi);
        lores_from_hires(a);
        tlog_msg(1, "high resolution umap found on disk");
        return true;
    }
    if (hi->hdr.resolution == uint32_t(UMAP_LORES_RESOLUTION)) {
        // A low-resolution image was read into the wrong map, so its first page is moved over and
        // decoded there. Its checksum is then taken over the low-resolution map's pages, not over
        // all those of the larger one.
        memcpy(lo->elems[0].pSegment, hi->elems[0].pSegment, 4096);
        brevan_decode_umap_header(lo);
        if (!check_umap_checksum(lo)) return false;
        lo->hdr.bits_set = umap_count_bits(lo);
        umap_copy_header(hi, lo);
        hi->use_msb = lo->use_msb;
        hi->hdr.resolution = uint32_t(r);
        brevan_enlarge_umap(lo, hi);
        tlog_msg(1, "recovered from low resolution map");
        return true;
    }
    return false;
}

}  // namespace

// Settles the mirror header, reads both maps, then keeps the primary or starts a new one. Returns
// 0 at once when already initialized, -22 without an area or without the mirror's control device,
// -5 on a control-area error.
int brevan_get_umaps(brevan_vDevice *svdp) {
    brevan_umap_area *a = svdp ? svdp->rep_umap : nullptr;
    if (!a) return -22;
    if (a->initialized) return 0;
    if (brevan_mirror *m = svdp->mirrorDev) {
        if (!m->control_dev) return -22;
        // A restarted server's mirror: decided from its headers.
        int rc = brevan_mirror_startup(m, 0);
        if (rc) return rc;
    } else if (int rc = write_fresh_mirror_header(svdp); rc != 0) {
        tlog_msg(0, "brevan_get_umaps, vdev %d, error %d writing the mirror header", svdp->vdev, rc);
        return -5;
    }
    uint32_t size = svdp->dev.dev.nblk;
    int r = umap_hires_resolution(size);
    if (int rc = brevan_read_umap(svdp, a->primary_offset, a->umap_sectors_hires, a->primary_umap_hires)) {
        tlog_msg(0, "error %d reading primary map", rc);
        return -5;
    }
    if (int rc =
            brevan_read_umap(svdp, a->secondary_offset, a->umap_sectors_hires, a->secondary_umap_hires)) {
        tlog_msg(0, "error %d reading secondary map", rc);
        return -5;
    }
    if (keep_map_from_disk(a, size, r)) {
        if (a->primary_umap_hires->hdr.rescan_umap || a->secondary_umap_hires->hdr.rescan_umap) {
            svdp->need_rescan = 1;
            tlog_msg(1, "replica rescan is needed on next replication");
        }
    } else {
        tlog_msg(1, "need to initialize umap for vdev %d", svdp->vdev);
        clear_entire_umap(a->primary_umap_lores);
        clear_entire_umap(a->primary_umap_hires);
        clear_entire_umap(a->secondary_umap_hires);
        a->primary_umap_lores->use_msb = a->primary_umap_hires->use_msb = a->secondary_umap_hires->use_msb =
            0;
        // The emptied secondary replaces whatever the disk held, before the new primary is built.
        if (brevan_write_umap(svdp, a->secondary_offset, a->umap_sectors_hires, a->secondary_umap_hires) != 0)
            return -5;
        rep_umap *hi = a->primary_umap_hires;
        hi->hdr.signature = UMAP_SIG_PRIMARY;
        hi->hdr.num_sectors = size;
        hi->hdr.resolution = uint32_t(r);
        // Nothing is known about earlier changes, so the whole device counts as changed.
        umap_set_all(hi);
        now_tv(&hi->hdr.from_tv_sec, &hi->hdr.from_tv_usec);
        lores_from_hires(a);
    }
    // The low-resolution map goes to the primary place even if a high-resolution one was just read
    // from it. If no save follows, the next start finds this map and takes the recovery branch.
    set_umap_checksum(a->primary_umap_lores);
    if (brevan_write_umap(svdp, a->primary_offset, a->umap_sectors_lores, a->primary_umap_lores) != 0)
        return -5;
    // From here on the write path uses the maps: hand them over to the event thread.
    run_on_event_thread([a] { a->initialized = 1; });
    return 0;
}

int brevan_save_vdev_umap(brevan_vDevice *svdp) {
    brevan_umap_area *a = svdp ? svdp->rep_umap : nullptr;
    // A map that never finished its build is not written, so the disk keeps what it has.
    if (!a || !a->initialized) return 0;
    // The queue, the flush and the map belong to the event thread: it answers, and takes the image.
    if (!umap_poll_on_event([&] { return svdp->umap_head == nullptr; }))
        tlog_msg(0, "could not gracefully shut down vdev %d", svdp->vdev);
    // The result is ignored: after a time-out the save still goes ahead.
    umap_poll_on_event([&] { return a->pending_umap_lores == nullptr; });
    std::vector<uint8_t> img;
    run_on_event_thread([&] {
        // Checksum and copy are made in one event-thread call, so the image matches its sum. The
        // write then uses the copy, outside that call.
        set_umap_checksum(a->primary_umap_hires);
        img = image_of(svdp, a->umap_sectors_hires, a->primary_umap_hires);
    });
    int rc = write_image(svdp, a->primary_offset, a->umap_sectors_hires, img);
    if (rc) tlog_msg(0, "error %d writing primary u-map", rc);
    return rc;
}

void brevan_save_umap() {
    for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(uint32_t(v->vdev))) {
        v->shutting_down = 1;
        if (!v->rep_umap) continue;
        // Replication is stopped before the map is saved. Neither result is checked, so a failure
        // on one device does not keep the next from being saved.
        stop_replication(v);
        brevan_save_vdev_umap(v);
    }
}

// Type 1 releases just the mirror's control device, type 0 the device's own maps and control
// device; other types do nothing.
void brevan_cleanup_umap(brevan_vDevice *svdp, int device_type) {
    if (!svdp) return;
    if (device_type == 1) {
        if (brevan_mirror *m = svdp->mirrorDev; m && m->control_dev) {
            brevan_remove_srdp(m->control_dev);
            m->control_dev = m->mdev.control_dev = nullptr;
        }
        return;
    }
    if (device_type != 0) return;
    // The replica record's secret goes with the area (a device without one never had a secret).
    OPENSSL_cleanse(svdp->replicaDev.secret, sizeof svdp->replicaDev.secret);
    brevan_umap_area *a = svdp->rep_umap;
    if (!a) return;
    // The wait is skipped on the event thread and for maps that were not handed over.
    if (a->initialized && !is_event_thread()) {
        // A map write may still be out (a flush with no write waiting for it): let it end (5 ms polls,
        // at most 1 s), then unhook the area where the write path reads it.
        bool gone = umap_poll_on_event([&] {
            // The test and the unhooking share one call on the event thread, so no map write can
            // start between them.
            if (a->pending_umap_lores || a->new_primary_in_progress) return false;
            svdp->rep_umap = nullptr;
            return true;
        });
        if (!gone) {
            // Its completion reaches the area and the device through the block layer, so neither may
            // be freed before it: the kernel ends every segment write, if only with a time-out.
            tlog_msg(0, "brevan_cleanup_umap, vdev %d, a map write is still out, waiting for it", svdp->vdev);
            // Repeats the bounded wait without limit, since freeing the maps earlier would leave
            // the pending write with dangling pointers.
            while (!umap_poll_on_event([&] {
                if (a->pending_umap_lores || a->new_primary_in_progress) return false;
                svdp->rep_umap = nullptr;
                return true;
            })) {
            }
            tlog_msg(0, "brevan_cleanup_umap, vdev %d, the map write has ended", svdp->vdev);
        }
    }
    // Unhooked where the write path and the block layer read them.
    brevan_rDevice *control = nullptr;
    // Also covers the paths that skipped the wait. The control device is removed after both
    // pointers to it are cleared.
    run_in_event_context([&] {
        svdp->rep_umap = nullptr;
        control = svdp->control_dev;
        svdp->control_dev = nullptr;
        svdp->dev.control_dev = nullptr;
    });
    if (control) brevan_remove_srdp(control);
    brevan_free_umap(a->pending_umap_lores);
    brevan_free_umap(a->primary_umap_lores);
    brevan_free_umap(a->primary_umap_hires);
    brevan_free_umap(a->secondary_umap_hires);
    // The area goes last, because the map pointers freed above are read from it.
    brevan_free_umap_area(a);
}

// Turns byte positions into control blocks: with 512-byte blocks, status is at 4, the primary map
// at 8 and the secondary at 2052. It does not hook the area into the device.
int brevan_setup_umap_area(brevan_vDevice *svdp, brevan_umap_area *a, brevan_rDevice *control) {
    uint32_t b = control->dev.blksize ? control->dev.blksize : 512;
    a->vdev = uint32_t(svdp->vdev);
    a->svdp = svdp;
    a->repstatus_offset = 2048 / b;
    a->primary_offset = 4096 / b;
    a->secondary_offset = 0x100800 / b;
    a->hires_allocation_size = UMAP_HIRES_SIZE;
    a->lores_allocation_size = UMAP_LORES_SIZE;
    a->umap_sectors_hires = UMAP_HIRES_SIZE / b;
    a->umap_sectors_lores = UMAP_LORES_SIZE / b;
    a->umap_failed = 0;
    a->initialized = 0;
    a->primary_umap_lores = brevan_allocate_umap(UMAP_LORES_SIZE);
    a->primary_umap_hires = brevan_allocate_umap(UMAP_HIRES_SIZE);
    a->secondary_umap_hires = brevan_allocate_umap(UMAP_HIRES_SIZE);
    // On -12 the maps that were obtained stay in the area, for the caller to release.
    if (!a->primary_umap_lores || !a->primary_umap_hires || !a->secondary_umap_hires) return -12;
    return 0;
}
