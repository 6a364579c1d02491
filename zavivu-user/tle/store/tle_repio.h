// Block reads and writes of the repository store, in whole blocks of the repository device.
#pragma once

#include <cstdint>

#include "tle_blockio.h"

inline uint32_t TLERepRead(int hAttach, uint64_t block, void *buf, uint32_t bytes) {
    uint32_t n = 0;
    return V_ReadBlock(hAttach, block * 512, 0, buf, bytes, &n);
}

inline uint32_t TLERepWrite(int hAttach, uint64_t block, const void *buf, uint32_t bytes) {
    uint32_t n = 0;
    return V_WriteBlock(hAttach, block * 512, 0, const_cast<void *>(buf), bytes, &n);
}
