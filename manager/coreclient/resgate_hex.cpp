// Hexadecimal text to bytes and back.
#include <cstdlib>
#include <cstring>
#include <string>

#include "bv_hex.h"
#include "resgate_util.h"

// Turns hex text into a fixed number of bytes and bytes into hex text. Decoding skips dashes
// between digit pairs, stops at the first bad pair and zeroes the remaining bytes, so "12-3" with
// n 4 gives 12 00 00 00.
void *memcpyHex(void *dest, const char *text, int n) {
    if (dest == nullptr) return nullptr;
    auto *out = static_cast<uint8_t *>(dest);
    int done = 0;
    for (const char *p = text; p && done < n && *p;) {
        if (*p == '-') {
            ++p;
            continue;
        }
        int hi = bv_hex_value(p[0]);
        int lo = hi < 0 ? -1 : bv_hex_value(p[1]);  // p[1] is the terminator at worst
        if (lo < 0) break;
        out[done++] = uint8_t(hi << 4 | lo);
        p += 2;
    }
    if (done < n) memset(out + done, 0, size_t(n - done));
    return dest;
}

void *memcpy_hex(void *dest, const char *text, int n) {
    return memcpyHex(dest, text, n);
}

// dest needs room for two digits per byte plus the terminator, 2n + 1 in all; strdupHexEncode
// allocates exactly that. A negative n encodes as zero bytes.
char *strcpyHexEncode(char *dest, const void *bytes, int n) {
    if (dest == nullptr || bytes == nullptr) return nullptr;
    std::string s = bv_hex_encode(static_cast<const uint8_t *>(bytes), n > 0 ? size_t(n) : 0);
    memcpy(dest, s.c_str(), s.size() + 1);
    return dest;
}

char *strdupHexEncode(const void *bytes, int n) {
    if (bytes == nullptr) return nullptr;
    char *text = static_cast<char *>(malloc(2 * size_t(n > 0 ? n : 0) + 1));
    return text ? strcpyHexEncode(text, bytes, n) : nullptr;
}
