// Hex helpers shared by the crypto tests.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace qlnrpc {

inline std::string to_hex(const unsigned char *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}
inline std::string to_hex(const std::vector<unsigned char> &v) {
    return to_hex(v.data(), v.size());
}

inline std::vector<unsigned char> from_hex(const std::string &h) {
    std::vector<unsigned char> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<unsigned char>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

// The fixed entropy stream the pool tests install: byte k is (7k + 1) mod 256. state counts the bytes
// taken so far.
inline void fixed_entropy(void *state, unsigned char *buf, size_t len) {
    size_t &taken = *static_cast<size_t *>(state);
    for (size_t i = 0; i < len; i++) buf[i] = static_cast<unsigned char>((taken + i) * 7 + 1);
    taken += len;
}

}  // namespace qlnrpc
