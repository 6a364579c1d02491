// The product's disk label as it stands on a disk, for every reader and writer of it (the server's
// alias manager, the management library, the console): the partition entries of sector 0, the
// recognition of a label with the bounds a table read from a shared disk must keep, and the bounded
// search of the header text.
//
// Layout: sector 0 is a PC partition table; either entry 1 is the header partition (type 77h) and
// entry 2 the data partition (88h or 89h), header at LBA 1; or entry 2 is the header partition and
// entry 3 the data partition, header at entry 2's start (entry 1 then holds a logical volume). Behind
// the header sector lie the segment-table area (10240 sectors), the failover area up to
// dataStartAtSectorNo, then the data. The header sector is NUL-terminated text in bytes 0-510; byte
// 511 is the failover state byte, never text.
//
// Pure functions on the caller's bytes; re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t BVLABEL_SECTOR = 512;
inline constexpr uint32_t BVLABEL_ENTRIES = 446;  // offset of partition entry 1; entries are 16 bytes
inline constexpr uint8_t BVLABEL_TYPE_HEADER = 0x77;
inline constexpr uint8_t BVLABEL_TYPE_DATA = 0x88;         // label type 1
inline constexpr uint8_t BVLABEL_TYPE_DATA_STRIPE = 0x89;  // label type 2
inline constexpr uint32_t BVLABEL_TABLE_SECTORS = 10240;   // segment-table area behind the header
inline constexpr uint32_t BVLABEL_TABLE_MAX = 0x500000;    // bytes of segment-table text
inline constexpr uint32_t BVLABEL_TEXT_ROOM = 511;         // the text and its NUL: bytes 0-510
inline constexpr uint32_t BVLABEL_STATE_BYTE = 511;

// One 16-byte partition entry: boot indicator, start CHS, type, end CHS, start LBA and size
// (little-endian).
struct BvPartEntry {
    uint8_t boot;
    uint8_t start_chs[3];
    uint8_t type;
    uint8_t end_chs[3];
    uint32_t start;
    uint32_t size;
};
// Entry n (0 to 3) of sector 0, and its store.
BvPartEntry bvlabel_entry(const uint8_t *sector0, int n);
void bvlabel_put_entry(uint8_t *sector0, int n, const BvPartEntry &e);

// Where a recognised label lies.
struct BvLabelPlace {
    int header_entry;     // 0 or 1: the entry of type 77h
    int data_entry;       // 1 or 2
    uint32_t header_lba;  // 1 with the header partition in entry 1, else entry 2's start
    uint8_t data_type;    // 88h or 89h
};
enum {
    BVLABEL_NONE = 0,       // the entry types are not a label's
    BVLABEL_FOUND = 1,      // a label, inside the disk
    BVLABEL_MALFORMED = 2,  // a label's types, but its places do not fit the disk
};
// Recognises a label in sector 0 of a disk of `sectors` sectors. The types decide whether it is one;
// a label must also have its header at LBA 1 or beyond, the header and the segment-table area before
// the last sector (header LBA + 10240 < sectors) and its header partition inside the disk. Fills
// *place (may be null) for FOUND and MALFORMED. The 55h AAh signature plays no part.
int bvlabel_recognise(const uint8_t *sector0, uint64_t sectors, BvLabelPlace *place);

// Header text. Its length: the bytes before the first NUL, at most 511.
size_t bvlabel_text_len(const uint8_t *header);
// Offset of the first occurrence of name (for instance " size=", " guid=", "dataStartAtSectorNo=")
// inside the text, or -1.
long bvlabel_find(const uint8_t *header, const char *name);
// The value of an attribute: the text between the first double quote after the name and the next
// one, as offsets [*begin, *end). 0; -1 when the name is absent; -2 when a quote is missing.
int bvlabel_value(const uint8_t *header, const char *name, size_t *begin, size_t *end);
// The segment-table length: " size=" followed at once by a quote, plain decimal digits, a quote, and
// at most 0x500000. 0 and *bytes, -1 when absent or not so.
int bvlabel_size(const uint8_t *header, uint32_t *bytes);
// The first data sector: "dataStartAtSectorNo=" and its quote, plain decimal digits from the 21st
// character after the name's start to the closing quote, at most `sectors`. 0 and *lba, or -1.
int bvlabel_data_start(const uint8_t *header, uint64_t sectors, uint32_t *lba);

// Texts the label carries. A UUID text: 36 characters 8-4-4-4-12 of hexadecimal digits (either case).
bool bvlabel_is_uuid_text(const char *text, size_t len);
// A value that may stand between the header's quotes: none of '"', '<', '>', '&', '\'', a control
// character (below 20h, 7Fh) or NUL in its len bytes, and none of the names the header is searched for
// (" size=", " guid=", " qguid=", " owner=", " checksum=", " signature=", "dataStartAtSectorNo=").
bool bvlabel_is_safe_value(const char *text, size_t len);
