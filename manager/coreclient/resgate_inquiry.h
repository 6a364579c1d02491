// SCSI inquiry pages of a back-end disk: read live through the pass-through, kept as a page list in
// the change-map area of the device that presents them (4096 sectors after the segment's first
// sector), and copied into the core as "inqdata" parameter lines.
//
// Page list layout: a 4-byte signature, the standard data in the 255-byte slot at byte 4, then one
// 255-byte slot per entry of the supported-pages list from byte 259 (slot 0 is page 0x00). Thread
// safety: any thread.
#pragma once

#include <cstdint>

#include "qlnxml.h"
#include "resgate_lookup.h"

// The page list as stored: plain bytes, malloc'ed.
typedef uint8_t UmapInqPage;

inline constexpr int INQ_PAGE_LEN = 255;        // the allocation length of every INQUIRY sent
inline constexpr int INQ_STANDARD = -1;         // the page number of the standard data
inline constexpr uint32_t INQ_LIST_SIGNATURE = 0xD3B725E8u;  // big-endian
inline constexpr int INQ_LIST_STANDARD_AT = 4;
inline constexpr int INQ_LIST_SLOTS_AT = 259;
inline constexpr int INQ_LIST_COUNT_AT = 262;   // page 0x00's byte 3
inline constexpr int INQ_LIST_EXTRA = 261;      // bytes of the list besides its page slots
inline constexpr int INQ_LIST_HEAD_READ = 516;  // read first, to check the signature
inline constexpr int INQ_LIST_UMAP_OFFSET = 4096;  // sectors into the change-map segment
inline constexpr int INQ_MAX_PAGES = 256;       // page 0x00 plus up to 255 codes

// Page -1: the standard data (12 00 00 00 FF 00), else that vital-product-data page (12 01 pp 00 FF 00)
// into buf (255 bytes); *len (set only on success) byte 4 + 5 or byte 3 + 4, at most 255. 0 or the
// pass-through's status.
int ioGetInquiryPage(const char *guid, int page, uint8_t *buf, int *len);
// pages (room INQ_MAX_PAGES): 0x00, then page 0x00's codes; *count = its byte 3 + 1. 0 or the read's
// status (traced).
int ioGetSupportedPages(const char *guid, uint8_t *pages, int *count);
// The same read out of a page list: ioGetUmapSupportedPages and ioGetUmapInquiryPage (resgate_lookup.h).
// The list's total length from page 0x00's count.
inline int umapInqPageListLen(int pages0Count) { return (pages0Count + 1) * INQ_PAGE_LEN + INQ_LIST_EXTRA; }

// The stored list at the sector of the disk with that GUID: malloc'ed (caller frees) or null.
UmapInqPage *readUmapInqPageList(const char *pdevGuid, uint32_t sector);
// Writes length bytes (whole sectors, the last zero-padded) at the segment's first sector + 4096: the
// write's result, or -1 for null arguments or a segment without room after the change map.
int ioSaveUmapInqPageList(const UmapSegment *segment, const UmapInqPage *list, int length);

// Live pages of the disk into the core: 0 when every read succeeded, else the first failing read's
// status; -1 when the node does not open.
int ioCopyInquiryPages(const char *guid, int vid, int fd);
// The same from the device's stored list: -1 without change-map segment, room or a readable list.
int ioCopyUmapInquiryPages(VirtualDev *vdev, int fd);
// A new list from the disk's answers (caller frees) with its length in *size, or null.
UmapInqPage *ioNewUmapInqPageList(const char *guid, int vid, int *size, int fd);
