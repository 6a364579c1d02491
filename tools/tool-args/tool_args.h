// Argument helpers the command-line clients of the SAN RPC programs (test equipment) share.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// ADDR:PORT, an IPv4 address and a port 1 to 65535.
inline bool parse_addr(const std::string &s, sockaddr_in *a) {
    const size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    *a = sockaddr_in{};
    a->sin_family = AF_INET;
    const long port = strtol(s.c_str() + colon + 1, nullptr, 10);
    if (port <= 0 || port > 65535) return false;
    a->sin_port = htons(uint16_t(port));
    return inet_pton(AF_INET, s.substr(0, colon).c_str(), &a->sin_addr) == 1;
}

// A whole decimal, octal or 0x-hex number up to UINT32_MAX.
inline bool parse_u32(const char *s, uint32_t *v) {
    if (!s || !*s) return false;
    char *end;
    const unsigned long long x = strtoull(s, &end, 0);
    if (*end || x > UINT32_MAX) return false;
    *v = uint32_t(x);
    return true;
}

inline bool read_file(const std::string &path, std::vector<uint8_t> *out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}
