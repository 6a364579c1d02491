// Identity helpers: GUID texts and serial numbers, INQUIRY data as text, 64-bit decimal text.
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "bv_byteorder.h"
#include "vdev.h"

namespace {
const char kHex[] = "0123456789ABCDEF";
const char kBase36[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Writes two digits a byte and no terminator, and returns the place after the last digit so that
// callers can go on from there.
char *put_hex(char *out, const uint8_t *bytes, int n) {
    for (int i = 0; i < n; ++i) {
        *out++ = kHex[bytes[i] >> 4];
        *out++ = kHex[bytes[i] & 0xF];
    }
    return out;
}

int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

void brevan_guid_to_ascii(const uint8_t *guid, char *text) {
    *put_hex(text, guid, 16) = 0;
}

void brevan_expand_guid(const uint8_t *guid, char *text) {
    static const int kGroups[] = {4, 2, 2, 2, 6};
    char *out = text;
    // The groups add up to 16 bytes, so text needs 32 digits, 4 dashes and the terminator: 37
    // bytes.
    for (int g = 0, at = 0; g < 5; at += kGroups[g++]) {
        if (g) *out++ = '-';
        out = put_hex(out, guid + at, kGroups[g]);
    }
    *out = 0;
}

extern "C" void brevan_guid_to_serial(const uint8_t *guid, char *serial) {
    // The GUID is one big-endian 128-bit number. Only its 12 lowest base-36 digits are kept, so
    // different GUIDs can share a serial; the value 36 gives 000000000010.
    unsigned __int128 v = (unsigned __int128)load_be64(guid) << 64 | load_be64(guid + 8);
    for (int i = 11; i >= 0; --i) {
        serial[i] = kBase36[int(v % 36)];
        v /= 36;
    }
    serial[12] = 0;
}

void brevan_expand_inqdata(const uint8_t *inqdata, int inqdata_len, char *buf, int maxlen) {
    if (maxlen <= 0) return;
    buf[0] = 0;
    // Sixteen digits and the terminator need 17 bytes; with less room the text stays empty.
    if (maxlen <= 16 || inqdata_len < 8) return;
    char *out = put_hex(buf, inqdata, 8);
    int n = inqdata_len - 8;
    if (n > maxlen - 17) n = maxlen - 17;
    memcpy(out, inqdata + 8, size_t(n));
    out[n] = 0;
}

void itoa64(uint32_t low, uint32_t high, char *text) {
    sprintf(text, "%" PRIu64, uint64_t(high) << 32 | low);
}

int hexDecode(const char *src, uint8_t *dst) {
    for (int i = 0; i < 8; ++i) {
        // The second digit is not read after a bad first one, so a short string is not read past
        // its terminator.
        int hi = hexval(src[2 * i]), lo = hi < 0 ? -1 : hexval(src[2 * i + 1]);
        // On failure the bytes decoded so far stay in dst.
        if (hi < 0 || lo < 0) return -1;
        dst[i] = uint8_t(hi << 4 | lo);
    }
    return 0;
}
