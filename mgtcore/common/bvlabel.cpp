// The disk label's partition entries, recognition and header text search.
#include "bvlabel.h"

#include <cstring>
#include <string_view>

#include "bv_byteorder.h"

// Entries are 16 bytes apart, so entry 2 starts 32 bytes after BVLABEL_ENTRIES. The index is not
// checked; the caller keeps it within the table.
BvPartEntry bvlabel_entry(const uint8_t *s0, int n) {
    const uint8_t *p = s0 + BVLABEL_ENTRIES + 16 * n;
    BvPartEntry e;
    e.boot = p[0];
    memcpy(e.start_chs, p + 1, 3);
    e.type = p[4];
    memcpy(e.end_chs, p + 5, 3);
    e.start = load_le32(p + 8);
    e.size = load_le32(p + 12);
    return e;
}

// The exact reverse of bvlabel_entry, so an entry read and put back leaves the sector unchanged.
void bvlabel_put_entry(uint8_t *s0, int n, const BvPartEntry &e) {
    uint8_t *p = s0 + BVLABEL_ENTRIES + 16 * n;
    p[0] = e.boot;
    memcpy(p + 1, e.start_chs, 3);
    p[4] = e.type;
    memcpy(p + 5, e.end_chs, 3);
    store_le32(p + 8, e.start);
    store_le32(p + 12, e.size);
}

namespace {

bool is_data(uint8_t t) {
    return t == BVLABEL_TYPE_DATA || t == BVLABEL_TYPE_DATA_STRIPE;
}

}  // namespace

// Accepts a header entry directly followed by a data entry, at entries 0 and 1 or at 1 and 2. The
// place is filled in for a malformed label too, and left alone only when none is found.
int bvlabel_recognise(const uint8_t *s0, uint64_t sectors, BvLabelPlace *place) {
    BvPartEntry e[3] = {bvlabel_entry(s0, 0), bvlabel_entry(s0, 1), bvlabel_entry(s0, 2)};
    BvLabelPlace p{};
    if (e[0].type == BVLABEL_TYPE_HEADER && is_data(e[1].type))
        p.data_entry = 1;
    else if (e[1].type == BVLABEL_TYPE_HEADER && is_data(e[2].type))
        p.data_entry = 2;
    else
        return BVLABEL_NONE;
    p.header_entry = e[0].type == BVLABEL_TYPE_HEADER ? 0 : 1;
    // A header in entry 0 is taken to be at sector 1 whatever its start field says; otherwise the
    // entry's own start counts.
    p.header_lba = p.header_entry == 0 ? 1 : e[1].start;
    p.data_type = e[p.data_entry].type;
    if (place) *place = p;
    const BvPartEntry &h = e[p.header_entry];
    // The sums are done in 64 bits because 32-bit ones could wrap: start 0xFFFFFFFF with size 2
    // would come out as 1 and seem to fit.
    bool fits = p.header_lba >= 1 && uint64_t(p.header_lba) + BVLABEL_TABLE_SECTORS < sectors &&
                uint64_t(h.start) + h.size <= sectors;
    return fits ? BVLABEL_FOUND : BVLABEL_MALFORMED;
}

// Text that fills the whole room without a zero byte is valid and counts as BVLABEL_TEXT_ROOM
// long.
size_t bvlabel_text_len(const uint8_t *header) {
    const void *nul = memchr(header, 0, BVLABEL_TEXT_ROOM);
    return nul ? size_t(static_cast<const uint8_t *>(nul) - header) : BVLABEL_TEXT_ROOM;
}

long bvlabel_find(const uint8_t *header, const char *name) {
    size_t n = bvlabel_text_len(header), k = strlen(name);
    if (k == 0 || k > n) return -1;
    for (size_t i = 0; i + k <= n; ++i)
        if (memcmp(header + i, name, k) == 0) return long(i);
    return -1;
}

// Returns -1 when the name is missing and -2 when a quote is, leaving the outputs untouched. With
// ' size="512"' at offset 10, the opening quote is at 16, so begin is 17 and end, which is
// exclusive, is 20.
int bvlabel_value(const uint8_t *header, const char *name, size_t *begin, size_t *end) {
    long at = bvlabel_find(header, name);
    if (at < 0) return -1;
    size_t n = bvlabel_text_len(header);
    const uint8_t *q1 =
        static_cast<const uint8_t *>(memchr(header + at + strlen(name), '"', n - size_t(at) - strlen(name)));
    if (q1 == nullptr) return -2;
    size_t b = size_t(q1 - header) + 1;
    const uint8_t *q2 = static_cast<const uint8_t *>(memchr(header + b, '"', n - b));
    if (q2 == nullptr) return -2;
    *begin = b;
    *end = size_t(q2 - header);
    return 0;
}

namespace {

// Plain decimal digits in [b, e) up to max.
bool decimal(const uint8_t *p, size_t b, size_t e, uint64_t max, uint64_t *out) {
    // At most 12 digits keeps the value below 10^12, so the 64-bit sum can't overflow before it is
    // compared with max.
    if (b == e || e - b > 12) return false;
    uint64_t v = 0;
    for (size_t i = b; i < e; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + uint64_t(p[i] - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

}  // namespace

int bvlabel_size(const uint8_t *header, uint32_t *bytes) {
    static const char kName[] = " size=";
    long at = bvlabel_find(header, kName);
    size_t n = bvlabel_text_len(header), q = size_t(at) + sizeof kName - 1;
    // The quote has to follow the name at once, because bvlabel_value would accept one further on.
    // When the name is missing q is meaningless, so the test of at comes first.
    if (at < 0 || q >= n || header[q] != '"') return -1;
    size_t b, e;
    uint64_t v;
    if (bvlabel_value(header, kName, &b, &e) != 0 || !decimal(header, b, e, BVLABEL_TABLE_MAX, &v)) return -1;
    *bytes = uint32_t(v);
    return 0;
}

int bvlabel_data_start(const uint8_t *header, uint64_t sectors, uint32_t *lba) {
    static const char kName[] = "dataStartAtSectorNo=";
    long at = bvlabel_find(header, kName);
    size_t n = bvlabel_text_len(header), q = size_t(at) + sizeof kName - 1;
    if (at < 0 || q >= n || header[q] != '"') return -1;
    const uint8_t *close = static_cast<const uint8_t *>(memchr(header + q + 1, '"', n - q - 1));
    uint64_t v;
    // The 32-bit limit is separate from sectors, which may itself be larger than the result can
    // hold.
    if (close == nullptr || !decimal(header, q + 1, size_t(close - header), sectors, &v) || v > 0xFFFFFFFFu)
        return -1;
    *lba = uint32_t(v);
    return 0;
}

bool bvlabel_is_uuid_text(const char *t, size_t len) {
    if (t == nullptr || len != 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        char c = t[i];
        // Dashes belong at these four places, giving groups of 8, 4, 4, 4 and 12 hex digits in
        // either case.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !hex) return false;
    }
    return true;
}

bool bvlabel_is_safe_value(const char *t, size_t len) {
    if (t == nullptr) return false;
    for (size_t i = 0; i < len; ++i) {
        // Without the unsigned cast, bytes from 0x80 up could be negative and be refused as
        // control characters; as it is, they pass.
        unsigned char c = static_cast<unsigned char>(t[i]);
        if (c < 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '&' || c == '\'') return false;
    }
    // The search takes the first occurrence of a name, so a value holding one would stand in front of
    // the attribute it names.
    static const char *const kNames[] = {
        " size=", " guid=", " qguid=", " owner=", " checksum=", " signature=", "dataStartAtSectorNo="};
    // The view carries its length, so the text needs no terminator. The leading space in most
    // names matters: "resize=5" passes, "a size=5" does not.
    std::string_view v(t, len);
    for (const char *name : kNames)
        if (v.find(name) != std::string_view::npos) return false;
    return true;
}
