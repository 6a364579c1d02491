/* What the libtirpc side of the management RPC cross-check and our side exchange: type indexes (the
 * table order of both sides) and byte buffers, so that no file sees both libraries' headers. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The rpcgen codecs: how many, and the type name of each. */
unsigned tirpc_xcheck_count(void);
const char *tirpc_xcheck_name(unsigned i);

/* Decodes len bytes as a value of type i with libtirpc, then encodes that value into out. Answers the
 * length encoded, -1 when the decode fails or -2 when the encode does; used gets the bytes the decode
 * consumed. The value is released either way. */
int tirpc_xcheck_roundtrip(unsigned i, const uint8_t *in, uint32_t len, uint32_t *used, uint8_t *out,
                           uint32_t cap);

/* Encodes a login argument whose two byte strings have these lengths (byte k of the first is 'a' + k % 26,
 * of the second 'A' + k % 26, both integers 0). Answers the length, or -1 when the encode fails. */
int tirpc_xcheck_encode_login(uint32_t len1, uint32_t len2, uint8_t *out, uint32_t cap);

#ifdef __cplusplus
}
#endif
