// Texts in attributes: which texts XML can carry, escaping, and the hexadecimal form of the others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qlnxml {

// True when the bytes are UTF-8 (shortest forms, no surrogates) of characters XML 1.0 allows.
inline bool xmlCanCarry(const char *text, size_t n) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        if (c < 0x80) {
            if (c < 0x20 && c != 0x09 && c != 0x0a && c != 0x0d) return false;
            ++i;
            continue;
        }
        int len;
        uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf)
            len = 2, cp = c & 0x1f;
        else if (c >= 0xe0 && c <= 0xef)
            len = 3, cp = c & 0x0f;
        else if (c >= 0xf0 && c <= 0xf4)
            len = 4, cp = c & 0x07;
        else
            return false;
        if (i + size_t(len) > n) return false;
        for (int k = 1; k < len; ++k) {
            if ((s[i + size_t(k)] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + size_t(k)] & 0x3f);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) return false;
        if ((cp >= 0xd800 && cp <= 0xdfff) || cp == 0xfffe || cp == 0xffff) return false;
        i += size_t(len);
    }
    return true;
}

// Appends the text as an attribute value between double quotes. Tabs and line ends become character
// references, since a parser turns them into blanks otherwise.
inline void appendEscaped(std::string *out, const char *s, size_t n) {
    size_t run = 0;  // start of the characters that need no escape, appended in one piece
    for (size_t i = 0; i < n; ++i) {
        const char *esc;
        switch (s[i]) {
            case '&':
                esc = "&amp;";
                break;
            case '<':
                esc = "&lt;";
                break;
            case '>':
                esc = "&gt;";
                break;
            case '"':
                esc = "&quot;";
                break;
            case '\t':
                esc = "&#9;";
                break;
            case '\n':
                esc = "&#10;";
                break;
            case '\r':
                esc = "&#13;";
                break;
            default:
                continue;
        }
        out->append(s + run, i - run);
        *out += esc;
        run = i + 1;
    }
    out->append(s + run, n - run);
}

inline void appendHex(std::string *out, const void *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    const auto *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i) {
        *out += digits[b[i] >> 4];
        *out += digits[b[i] & 15];
    }
}

inline int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes hexadecimal digits (either case). False for an odd length or a stray character.
inline bool decodeHex(const char *s, size_t n, std::string *out) {
    if (n % 2) return false;
    out->clear();
    out->reserve(n / 2);
    for (size_t i = 0; i < n; i += 2) {
        int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        *out += char(hi << 4 | lo);
    }
    return true;
}

}  // namespace qlnxml
