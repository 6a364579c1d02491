// Inquiry pages of back-end disks, their stored copy in the change-map area, and their copy into the core.
#include "resgate_inquiry.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bv_byteorder.h"
#include "conf_fd.h"
#include "mgr_trace.h"
#include "record_util.h"
#include "resgate_settings.h"
#include "scsi_exec.h"
#include "scsi_sector.h"

namespace {

// Builds INQUIRY commands, works out how long each answer is, and moves pages between the disk, a
// stored list and the core. copy_pages takes its two readers as arguments, so live pages and
// stored ones go through the same loop and error handling before being sent as hex.
// ioNewUmapInqPageList makes a list from live answers, ioSaveUmapInqPageList writes it 4096
// sectors into the segment, and ioCopyUmapInquiryPages reads it back from that same sector.
constexpr uint8_t kInquiry = 0x12, kEvpd = 0x01;
constexpr int kCdbLen = 6;
constexpr int kStdLenAt = 4, kStdLenAdd = 5, kPageLenAt = 3, kPageLenAdd = 4;
constexpr int kCodesAt = 4;  // page 0x00's codes
constexpr uint32_t kSector = 512;
// Two hex digits per byte plus the terminator: 511 characters for a full 255-byte page.
constexpr int kHexLen = 2 * INQ_PAGE_LEN + 1;

// The length byte counts only what follows it, so the bytes up to and including it are added: a
// standard answer with 31 in byte 4 is 36 bytes long. A page with 255 in byte 3 would give 259 and
// is cut to 255, which keeps readers inside the buffer and the hex line.
int page_len(int page, const uint8_t *buf) {
    int n = page == INQ_STANDARD ? buf[kStdLenAt] + kStdLenAdd : buf[kPageLenAt] + kPageLenAdd;
    return n < INQ_PAGE_LEN ? n : INQ_PAGE_LEN;
}

// One page as an "inqdata" line.
void send_page(int vid, int page, const uint8_t *buf, int len, int fd) {
    char hex[kHexLen];
    b2hstr(hex, buf, len);
    ioSetInquiry(vid, page, hex, fd);
}

// Reads the standard data and every supported page with the two readers and sends each: 0 or the first
// non-zero read status.
template <class Supported, class Page>
int copy_pages(int vid, int fd, Supported supported, Page read) {
    // Keeps the earliest failure while later pages are still tried: status 5 on the standard data
    // and 7 on a later page returns 5.
    int first = 0;
    uint8_t buf[INQ_PAGE_LEN];
    int len = 0;
    int r = read(INQ_STANDARD, buf, &len);
    if (r == 0) {
        RESGATE_TRACE(3, "inquiry page length = %d", len);
        send_page(vid, INQ_STANDARD, buf, len, fd);
    } else {
        RESGATE_TRACE(0, "Copy SED inquiry main page for vid %d failed %d", vid, r);
        first = r;
    }
    uint8_t pages[INQ_MAX_PAGES];
    int count = 0;
    r = supported(pages, &count);
    // Without the page codes there is nothing to loop over, so this is the one failure that ends
    // the copy early.
    if (r != 0) return first ? first : r;
    for (int i = 0; i < count; ++i) {
        r = read(pages[i], buf, &len);
        if (r == 0) {
            send_page(vid, pages[i], buf, len, fd);
        } else {
            RESGATE_TRACE(0, "Copy SED inquiry page %d for vid %d failed %d", pages[i], vid, r);
            if (!first) first = r;
        }
    }
    return first;
}

}  // namespace

int ioGetInquiryPage(const char *guid, int page, uint8_t *buf, int *len) {
    const uint8_t cdb[kCdbLen] = {kInquiry, uint8_t(page == INQ_STANDARD ? 0 : kEvpd),
                                  uint8_t(page == INQ_STANDARD ? 0 : page), 0, INQ_PAGE_LEN, 0};
    // Callers reuse buf from page to page, so it is cleared to keep a short answer from being
    // followed by bytes of the previous page.
    memset(buf, 0, INQ_PAGE_LEN);
    int r = ConsoleRunSCSIsmdGUID(guid, cdb, kCdbLen, nullptr, 0, buf, INQ_PAGE_LEN, nullptr, 0);
    if (r == 0 && len) *len = page_len(page, buf);
    return r;
}

int ioGetSupportedPages(const char *guid, uint8_t *pages, int *count) {
    uint8_t buf[INQ_PAGE_LEN];
    int len = 0;
    *count = 0;
    int r = ioGetInquiryPage(guid, 0, buf, &len);
    if (r != 0) {
        RESGATE_TRACE(0, "Get supported SED inquiry pages for guid %s failed: %d", guid ? guid : "", r);
        return r;
    }
    const int n = buf[kPageLenAt];
    pages[0] = 0;
    // Page 0x00 is put in by hand and the codes follow it: byte 3 = 3 with codes 00 80 83 gives
    // pages 00 00 80 83 and a count of 4.
    for (int i = 0; i < n && kCodesAt + i < INQ_PAGE_LEN; ++i) pages[1 + i] = buf[kCodesAt + i];
    *count = n + 1;
    return 0;
}

UmapInqPage *readUmapInqPageList(const char *pdevGuid, uint32_t sector) {
    if (!pdevGuid) {
        RESGATE_TRACE(0, "NULL guid passed");
        return nullptr;
    }
    // The list's length is stored inside it, so it is read twice: a fixed head for the signature
    // and the count, then the whole from the same sector.
    auto *list = static_cast<uint8_t *>(calloc(1, INQ_LIST_HEAD_READ));
    if (!list) return nullptr;
    if (ConsoleReadDiskGUID(pdevGuid, 0, sector, list, INQ_LIST_HEAD_READ) != 0) {
        RESGATE_TRACE(0, "Failed to read umap inquiry page list header");
        free(list);
        return nullptr;
    }
    // Checked before the count is used, so an area that never held a list is refused instead of
    // yielding a random length.
    const uint32_t sig = load_be32(list);
    if (sig != INQ_LIST_SIGNATURE) {
        RESGATE_TRACE(0, "Umap inquiry page signature=0x%x failed", sig);
        free(list);
        return nullptr;
    }
    // A count of 3 gives (3 + 1) * 255 + 261 = 1281 bytes. A count of 0 gives 516, the head's own
    // size, so the block never shrinks below what was read.
    const int total = umapInqPageListLen(list[INQ_LIST_COUNT_AT]);
    // Kept in a second pointer because a failed realloc leaves the old block allocated, and it
    // still has to be freed.
    auto *whole = static_cast<uint8_t *>(realloc(list, size_t(total)));
    if (!whole) {
        RESGATE_TRACE(0, "Failed to realloc the page list");
        free(list);
        return nullptr;
    }
    if (ConsoleReadDiskGUID(pdevGuid, 0, sector, whole, uint32_t(total)) != 0) {
        RESGATE_TRACE(0, "Failed to read umap inquiry page list");
        free(whole);
        return nullptr;
    }
    return whole;
}

int ioSaveUmapInqPageList(const UmapSegment *segment, const UmapInqPage *list, int length) {
    if (!segment || !list || length < 0) return -1;
    // Widened before the addition so that a high first sector cannot wrap round and pass the check
    // below. With first sector 1000 the list starts at 5096, so the last sector must be at least
    // 5097.
    const int64_t at = int64_t(segment->firstSector) + INQ_LIST_UMAP_OFFSET;
    if (at >= segment->lastSector) {
        RESGATE_TRACE(0, "Umap not extended for SED pdev guid=%s", segment->guid ? segment->guid : "");
        return -1;
    }
    // Rounds up to whole sectors, 1281 bytes becoming 1536. The copy is needed because writing
    // 1536 bytes straight from list would read past its end.
    std::vector<uint8_t> padded((size_t(length) + kSector - 1) / kSector * kSector, 0);
    memcpy(padded.data(), list, size_t(length));
    return ConsoleWriteDiskGUID(0, segment->guid, uint32_t(at), padded.data(), uint32_t(padded.size()));
}

int ioCopyInquiryPages(const char *guid, int vid, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    return copy_pages(
        vid, conf.get(), [&](uint8_t *pages, int *count) { return ioGetSupportedPages(guid, pages, count); },
        [&](int page, uint8_t *buf, int *len) { return ioGetInquiryPage(guid, page, buf, len); });
}

int ioCopyUmapInquiryPages(VirtualDev *vdev, int fd) {
    LocalDataSet *ds = vdev ? getPrimaryDataSet(vdev) : nullptr;
    UmapSegment *seg = ds ? ds->umapSegment : nullptr;
    if (!seg) {
        RESGATE_TRACE(3, "No umap segment found for vid=%d", vdev ? vdev->id : -1);
        return -1;
    }
    // Must stay the same sector that ioSaveUmapInqPageList writes to.
    const int64_t at = int64_t(seg->firstSector) + INQ_LIST_UMAP_OFFSET;
    if (seg->lastSector <= at) {
        RESGATE_TRACE(0, "No inquiry page umap allocation for SED");
        return -1;
    }
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    UmapInqPage *list = readUmapInqPageList(seg->guid, uint32_t(at));
    if (!list) return -1;
    // Both readers borrow list, so it may be freed only after copy_pages has returned.
    int r = copy_pages(
        vdev->id, conf.get(), [&](uint8_t *pages, int *count) { return ioGetUmapSupportedPages(list, pages, count); },
        [&](int page, uint8_t *buf, int *len) { return ioGetUmapInquiryPage(list, page, buf, len); });
    free(list);
    return r;
}

// All or nothing, unlike copy_pages: one failed read frees the list and returns null, so a
// returned list has no unread slot.
UmapInqPage *ioNewUmapInqPageList(const char *guid, int vid, int *size, int fd) {
    (void)fd;  // only the disk is asked
    uint8_t pages[INQ_MAX_PAGES];
    int count = 0;
    if (ioGetSupportedPages(guid, pages, &count) != 0) return nullptr;
    // Has to agree with umapInqPageListLen, which a later read uses: 3 codes make count 4, and 261
    // + 255 * 4 = 1281 on both sides.
    const int total = INQ_LIST_EXTRA + INQ_PAGE_LEN * count;
    auto *list = static_cast<uint8_t *>(calloc(1, size_t(total)));
    if (!list) {
        RESGATE_TRACE(3, "Cannot allocate inquiry page list");
        return nullptr;
    }
    store_be32(list, INQ_LIST_SIGNATURE);
    int len = 0;
    int r = ioGetInquiryPage(guid, INQ_STANDARD, list + INQ_LIST_STANDARD_AT, &len);
    if (r != 0) {
        RESGATE_TRACE(0, "Copy SED inquiry main page for vid %d failed %d", vid, r);
        free(list);
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        uint8_t *slot = list + INQ_LIST_SLOTS_AT + INQ_PAGE_LEN * i;
        // Slot 0 receives page 0x00 again, which puts the code count at byte 262, where
        // readUmapInqPageList looks for it.
        r = ioGetInquiryPage(guid, pages[i], slot, &len);
        if (r != 0) {
            RESGATE_TRACE(0, "Copy SED inquiry page %d for vid %d failed %d", pages[i], vid, r);
            free(list);
            return nullptr;
        }
        if (resgateDebugLevel.load(std::memory_order_relaxed) >= 3) {
            char hex[kHexLen];
            b2hstr(hex, slot, len);
            RESGATE_TRACE(3, "inquiry page %d length = %d", pages[i], len);
            RESGATE_TRACE(3, "inquiry page %d data=%s", pages[i], hex);
        }
    }
    if (size) *size = total;
    return list;
}
