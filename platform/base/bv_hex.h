// Hexadecimal text of bytes: two digits a byte, nothing between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The value of one hex digit (either case), -1 for any other character.
inline int bv_hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Lower-case digits of n bytes.
inline std::string bv_hex_encode(const uint8_t *p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 15];
    }
    return s;
}

// Exactly 2n digits into n bytes; false (out untouched) for any other text.
inline bool bv_hex_decode(const std::string &text, uint8_t *out, size_t n) {
    if (text.size() != 2 * n) return false;
    for (char c : text)
        if (bv_hex_value(c) < 0) return false;
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(bv_hex_value(text[2 * i]) << 4 | bv_hex_value(text[2 * i + 1]));
    return true;
}
