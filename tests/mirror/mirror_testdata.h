// What the mirror tests share: the two back-end disks (d0 carries the primary leg, d1 the secondary),
// the mirrored device's identity, and the host records they write.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

inline const uint8_t kDisk0[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                                   0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
inline const uint8_t kDisk1[16] = {0x7b, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                                   0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
inline const char kDisk1Text[] = "7B0B1C2D-3E4F-5061-7283-940A1B2C3D4E";
inline const uint8_t kVdevGuid[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18,
                                      0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};
inline const char kInq[] = "000005021F000000ACMEVTL VDISK           0100";

// Record n of the given size: every byte depends on n, so no two records are alike.
inline std::vector<uint8_t> record_of(uint32_t n, size_t bytes = 4096) {
    std::vector<uint8_t> r(bytes);
    for (size_t i = 0; i < bytes; ++i) r[i] = uint8_t((n * 131u + i * 7u + (n >> 8)) ^ (i >> 9));
    memcpy(r.data(), &n, 4);
    return r;
}
