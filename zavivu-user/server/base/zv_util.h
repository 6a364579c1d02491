// Small helpers of the I/O core: its sleeps and coarse clock (both on the process's clock seam, so
// tests can replace them), the CRC-32 of change maps and MD5 digests.
//
// Thread safety: all calls may be made from any thread; a digest state belongs to its caller.
#pragma once

#include <cstddef>
#include <cstdint>

// Sleeps n x 0.1 ms.
void brevan_sleep(unsigned int n);

// Wall-clock time in whole seconds: the server's coarse clock.
int get_sec_jiffy();

// Reflected CRC-32 (polynomial 0xEDB88320) over buf, continuing from *crc, with no initial or final
// inversion: callers start from 0 and keep the raw value. *crc is updated and returned.
uint32_t brevan_crc32(const void *buf, size_t len, uint32_t *crc);

// Incremental MD5 state, held by the caller (it may live inside any record).
struct md5_state {
    alignas(8) unsigned char opaque[96];
};

// buf null: (re)initialises the state. len > 0: absorbs len bytes of buf. len 0 with buf: finishes and
// writes the 16-byte digest into buf. The byte count is 64 bits wide.
void brevan_md5(md5_state *state, void *buf, size_t len);
