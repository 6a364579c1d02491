/* What the libtirpc side of a cross-check and our side exchange: plain values and byte buffers, so that
 * no file sees both libraries' headers. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum bridge_kind {
    BK_INT,
    BK_UINT,
    BK_LONG,
    BK_BOOL,
    BK_ENUM,
    BK_INT64,
    BK_UINT64,
    BK_SHORT,
    BK_USHORT,
    BK_CHAR,
    BK_UCHAR,
    BK_OPAQUE,
    BK_BYTES,
    BK_STRING,
    BK_ARRAY,
    BK_VECTOR,
    BK_UNION,
    BK_POINTER,
    BK_NETOBJ,
    BK_DESBLOCK,
    BK_COUNT
};

/* One value of any kind:
 * integers in n (uint64 in u); opaque (len bytes), bytes, netobj and des_block (8) in data/len;
 * string NUL-terminated in data; array (len ints) and vector (3 ints) in ints;
 * union: discriminant n, arm 1 an int in ints[0], arm 2 a hyper in u, others void;
 * pointer: n 0 or 1, the int in ints[0]. */
struct bridge_value {
    int64_t n;
    uint64_t u;
    uint32_t len;
    uint8_t data[64];
    int32_t ints[8];
};

/* The libtirpc side: encode answers the byte count or -1; decode answers 1 or 0. */
int tirpc_encode(enum bridge_kind k, const struct bridge_value *v, uint8_t *out, uint32_t cap);
int tirpc_decode(enum bridge_kind k, const uint8_t *in, uint32_t len, struct bridge_value *v);

/* Record streams through libtirpc over a descriptor: one record per call. A record is written from a
 * list of operations: op > 0 writes that many bytes with putbytes (pattern byte i*7+seed), op < 0 writes
 * -op units with putlong (unit i = seed*1000+i). */
int tirpc_rec_write(int fd, uint32_t sendsize, const int *ops, int nops, int seed);
/* Reads one record of exactly len bytes into out (then skips to its end); answers 1 or 0. eof_after tells
 * what xdrrec_eof said afterwards. */
int tirpc_rec_read(int fd, uint32_t recvsize, uint8_t *out, uint32_t len, int *eof_after);

#ifdef __cplusplus
}
#endif
