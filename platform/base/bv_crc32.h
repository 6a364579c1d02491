// The reflected CRC-32 of the standard table (polynomial 0xEDB88320): one table for the whole system,
// used by the change maps of the I/O core and by the management library's label helpers.
//
// Thread-safe: the table is built at compile time and nothing else is shared.
#pragma once

#include <cstddef>
#include <cstdint>

// Advances crc over len bytes of buf, with no initial or final inversion: the caller chooses the start
// value and keeps the raw result (zlib's crc32 is bv_crc32_update(0xFFFFFFFF, ...) ^ 0xFFFFFFFF).
uint32_t bv_crc32_update(uint32_t crc, const void *buf, size_t len);
