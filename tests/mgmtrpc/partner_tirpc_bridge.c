/* The libtirpc side of the partner fake's client check: libtirpc's TCP client and rpcgen's codecs. */
#include "partner_tirpc_bridge.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "TesselRPC_tirpc.h"
#include "TesselRPC_tirpc_table.h"

/* Makes one RPC call through libtirpc on the loopback address. The type names are looked up first
   to get a codec and a record size; the argument bytes are then decoded into a record, the call is
   made, and the result record is encoded into the caller's buffer. Failures after the allocations
   leave through one cleanup path. */
static int codec_of(const char *name, xdrproc_t *codec, unsigned *size) {
    unsigned i;
    /* A void value has no bytes, but size 1 keeps calloc from being asked for zero bytes, which
       may return null. */
    if (strcmp(name, "none") == 0) {
        *codec = (xdrproc_t)xdr_void;
        *size = 1;
        return 1;
    }
    if (strcmp(name, "int") == 0) {
        *codec = (xdrproc_t)xdr_int;
        *size = sizeof(int);
        return 1;
    }
    for (i = 0; i < tirpc_type_count; i++) {
        if (strcmp(tirpc_types[i].name, name) == 0) {
            *codec = tirpc_types[i].codec;
            *size = tirpc_types[i].size;
            return 1;
        }
    }
    return 0;
}

int tirpc_partner_call(uint16_t port, uint32_t proc, const char *arg_type, const uint8_t *arg,
                       uint32_t arg_len, const char *res_type, uint8_t *out, uint32_t cap,
                       uint32_t *out_len) {
    xdrproc_t xargs, xres;
    unsigned args_size, res_size;
    void *args, *res;
    char *copy;
    struct sockaddr_in addr;
    struct timeval timeout = {25, 0};
    int sock = RPC_ANYSOCK, r = -1;
    CLIENT *clnt;
    XDR x;

    if (!codec_of(arg_type, &xargs, &args_size) || !codec_of(res_type, &xres, &res_size)) return -1;
    /* Zeroed because XDR decoders allocate where a pointer is null, and xdr_free below walks the
       record even when decoding stopped halfway. */
    args = calloc(1, args_size);
    res = calloc(1, res_size);
    copy = malloc(arg_len ? arg_len : 1);
    if (arg_len) memcpy(copy, arg, arg_len);
    xdrmem_create(&x, copy, arg_len, XDR_DECODE);
    if (!xargs(&x, args)) goto out;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    clnt = clnttcp_create(&addr, 0x2053514B, 1, &sock, 0, 0);
    if (clnt == NULL) goto out;
    r = (int)clnt_call(clnt, proc, xargs, args, xres, res, timeout);
    if (r == RPC_SUCCESS) {
        XDR y;
        xdrmem_create(&y, (char *)out, cap, XDR_ENCODE);
        if (xres(&y, res))
            *out_len = xdr_getpos(&y);
        else
            r = -1;
        xdr_destroy(&y);
        /* Releases what decoding the reply allocated inside res; it needs the client, so it comes
           before clnt_destroy. */
        clnt_freeres(clnt, xres, res);
    }
    clnt_destroy(clnt);
out:
    xdr_destroy(&x);
    xdr_free(xargs, args);
    free(args);
    free(res);
    free(copy);
    return r;
}
