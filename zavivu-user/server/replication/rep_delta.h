// Compressed replication deltas: LZO1X-1 with the MD5 of the original appended, used only when the
// result is smaller than the original, and safe LZO1X decompression that checks the digest.
//
//   offset 0  n bytes   LZO1X-1 stream of the original
//   offset n  16 bytes  MD5 (RFC 1321) of the original
//
// Threads: every call may be made from any thread, and calls on different threads run side by side:
// each thread has its own work buffers, made on its first call (-12 when they cannot be had).
#pragma once

#include <cstdint>

#include "kbv_abi.h"

inline constexpr uint32_t REP_DELTA_MAX_INPUT = 65536;  // the largest block that is compressed
inline constexpr uint32_t REP_DELTA_INBUF = 98304;      // the largest compressed delta taken
inline constexpr uint32_t REP_DELTA_OUTBUF = 99904;     // the expansion limit
inline constexpr uint32_t REP_DELTA_DIGEST = 16;

// Initialises the LZO library (its version and type-size check). 0, or 1 when it refuses ("lzo_init()
// failed !!!"). cleanup_lzo does nothing.
int init_lzo();
void cleanup_lzo();

// Compresses inlen bytes. sg_in 0: `in` is a plain buffer; 1: `in` is one scatterlist element (its
// address is used); more: a scatterlist of that many elements, gathered first. sg_out 0: `out` is a
// plain buffer of at least inlen bytes; else a scatterlist of that many elements.
// 0 with *outlen the delta's length (n + 16, below inlen) and the delta in out; or, when the data does
// not shrink, *outlen = inlen, out untouched and 0 (or LZO's error). -22 for an input above 65536
// bytes; -27 when the input list holds fewer than inlen bytes or the output list is too short.
int brevan_compress_buffer(void *in, int sg_in, uint32_t inlen, void *out, int sg_out, uint32_t *outlen);

// A walker over data reached piecewise; not used by the expander (kept for its callers' signature).
typedef void *(*rep_getsegment_fn)(void *param, uint32_t *nbytes);

// Expands the contiguous delta `arg` of inlen bytes. sg_out 0: `out` is a plain buffer whose capacity
// *outlen gives on entry; else a scatterlist of sg_out elements. 0 with *outlen the expanded length;
// -27 for inlen below 16 or an output too small for the expanded data, -22 for inlen above 98304
// (refused before anything is copied) or a digest that differs, -5 when it does not decompress.
int brevan_expand_buffer(rep_getsegment_fn getsegment, void *arg, uint32_t inlen, void *out, int sg_out,
                         uint32_t *outlen);
