// Look-ups of the disk import that read no disk: inquiry pages out of an umap inquiry page list held
// in memory, a device's size from its primary data set, the type of a virtual device recorded on a
// physical device, stripe-set membership and the block-device address of a new stripe set.
//
// Umap inquiry page list: a byte layout, kept in a device's change-map area.
//   0          4    signature, bytes D3 B7 25 E8
//   4          255  standard INQUIRY data (valid length: its byte 4 + 5)
//   259 + 255i 255  slot i: the VPD page at position i of the supported-pages list (valid length: its
//                   byte 3 + 4); slot 0 holds page 00h, whose page length is byte 262 of the list
// The supported-pages list is 00h followed by the codes page 00h lists from byte 263 on; its count is
// byte 262 + 1, and the whole list is 261 + 255 x count bytes.
//
// All calls are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlnxml.h"

inline constexpr uint32_t UMAP_INQ_SIGNATURE = 0xD3B725E8u;  // read big-endian
inline constexpr size_t UMAP_INQ_SLOT = 255;
inline constexpr size_t UMAP_INQ_STANDARD_AT = 4;
inline constexpr size_t UMAP_INQ_PAGES_AT = 259;
inline constexpr size_t UMAP_INQ_PAGE0_LEN_AT = 262;
inline constexpr size_t UMAP_INQ_PAGE0_CODES_AT = 263;
// The most entries a supported-pages list has: 00h and 255 codes.
inline constexpr int UMAP_INQ_MAX_PAGES = 256;
// Bytes of a list whose supported-pages list has count entries.
constexpr size_t umap_inq_list_size(int count) {
    return 261 + UMAP_INQ_SLOT * size_t(count);
}

// The supported-pages list of a page list: pages (room for UMAP_INQ_MAX_PAGES) gets 00h and the codes
// of page 00h, count their number. 0; -1 for a null argument (count 0 when it is given).
int ioGetUmapSupportedPages(const uint8_t *list, uint8_t *pages, int *count);
// Copies the 255-byte slot of a page into buffer (room for 255) and its valid length, at most 255,
// into length: page -1 the standard data, another page the slot of its first position in the
// supported-pages list. 0; -1 for a null argument or a page the list does not hold (buffer untouched,
// length 0 when given).
int ioGetUmapInquiryPage(const uint8_t *list, int page, uint8_t *buffer, int *length);

// lastSector of the device becomes the total of (last - first + 1) over the sections of its primary
// data set, less 1 when that is not 0; 0 when it has no primary data set. A null device is left.
void recalculateGeometry(VirtualDev *vdev);
// Whether a device type names a loadable resource: 0 for 0 and 4 (the change-map segment), else 1.
int _is_valid_res_type(int type);
// The type of the first segment of the physical device whose GUID is guid (without regard to case)
// and whose type is valid; 0 when there is none or an argument is null.
int _xml_get_vdev_type_by_guid(const PhysicalDev *pdev, const char *guid);
// 1 when a member of any stripe set of the configuration carries exactly that GUID text, else 0 (also
// for a null argument).
int hasStripeElement(const Tessel *tessel, const char *guid);
// The block-device address pair of a new stripe set: 0, 0 (the configuration's lists are not
// consulted); -1, -1 for a null configuration. A null output is skipped.
void getNextBlockDevAddress(const Tessel *tessel, int *first, int *second);
