/* The libtirpc side of the management RPC cross-check: rpcgen's codecs, run by libtirpc. */
#include "tirpc_xcheck_bridge.h"

#include <stdlib.h>
#include <string.h>

#include "TesselRPC_tirpc.h"
#include "TesselRPC_tirpc_table.h"

unsigned tirpc_xcheck_count(void) {
    return tirpc_type_count;
}

const char *tirpc_xcheck_name(unsigned i) {
    return i < tirpc_type_count ? tirpc_types[i].name : NULL;
}

/* i indexes the table unchecked, so it must be below tirpc_type_count; used is written only when
   the decode succeeds. */
int tirpc_xcheck_roundtrip(unsigned i, const uint8_t *in, uint32_t len, uint32_t *used, uint8_t *out,
                           uint32_t cap) {
    const struct tirpc_type *t = &tirpc_types[i];
    /* Zero-filled because XDR decoders allocate where they find a null pointer, and because
       xdr_free below also walks a value whose decode stopped half-way. */
    void *obj = calloc(1, t->size);
    char *copy = malloc(len ? len : 1);
    XDR x, y;
    int r = -1;
    memcpy(copy, in, len);
    xdrmem_create(&x, copy, len, XDR_DECODE);
    if (t->codec(&x, obj)) {
        *used = xdr_getpos(&x);
        xdrmem_create(&y, (char *)out, cap, XDR_ENCODE);
        r = t->codec(&y, obj) ? (int)xdr_getpos(&y) : -2;
        xdr_destroy(&y);
    }
    xdr_destroy(&x);
    /* Runs the codec in free mode, which releases what the value points to but not obj itself,
       hence the separate free. */
    xdr_free(t->codec, obj);
    free(obj);
    free(copy);
    return r;
}

int tirpc_xcheck_encode_login(uint32_t len1, uint32_t len2, uint8_t *out, uint32_t cap) {
    ConsoleLoginArgs a;
    XDR y;
    uint32_t k;
    int r;
    memset(&a, 0, sizeof a);
    a.m1.m1_len = len1;
    a.m1.m1_val = malloc(len1 + 1);
    a.m2.m2_len = len2;
    a.m2.m2_val = malloc(len2 + 1);
    for (k = 0; k < len1; k++) a.m1.m1_val[k] = (char)('a' + k % 26);
    for (k = 0; k < len2; k++) a.m2.m2_val[k] = (char)('A' + k % 26);
    xdrmem_create(&y, (char *)out, cap, XDR_ENCODE);
    /* Lengths 128 and 0 give 4 + 128 + 4 + 0 + 8 = 144 bytes; a length of 129 exceeds the codec's
       bound and gives -1. */
    r = xdr_ConsoleLoginArgs(&y, &a) ? (int)xdr_getpos(&y) : -1;
    xdr_destroy(&y);
    free(a.m1.m1_val);
    free(a.m2.m2_val);
    return r;
}
