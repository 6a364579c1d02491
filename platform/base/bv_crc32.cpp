/*
 * Advances a CRC-32 a byte at a time: the low byte of the running value, mixed with the input
 * byte, picks a table entry that stands for eight single-bit steps.
 */
#include "bv_crc32.h"

#include <array>

namespace {

constexpr std::array<uint32_t, 256> make_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> kTable = make_table();
static_assert(kTable[1] == 0x77073096u && kTable[255] == 0x2D02EF8Du);

}  // namespace

uint32_t bv_crc32_update(uint32_t crc, const void *buf, size_t len) {
    const unsigned char *p = static_cast<const unsigned char *>(buf);
    // Zero length returns crc unchanged, and a buffer may be fed in pieces by passing each result
    // on.
    for (size_t i = 0; i < len; ++i) crc = kTable[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}
