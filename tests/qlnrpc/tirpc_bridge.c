/* The libtirpc half of the cross-checks. */
#include <rpc/rpc.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tirpc_bridge.h"

/* Runs one bridge_value through the matching libtirpc filter, and writes or reads whole record
   streams over a descriptor, so that a caller without libtirpc's headers can compare results.
   tirpc_encode and tirpc_decode each open a memory stream and hand it to code, whose single switch
   serves both directions because the filters look at x_op. tirpc_rec_write and tirpc_rec_read
   build an xdrrec stream on fd_read and fd_write instead. Each stream lives for one call only. */
static bool_t arm_int(XDR *x, void *p) {
    return xdr_int(x, (int *)p);
}
static bool_t arm_hyper(XDR *x, void *p) {
    return xdr_u_int64_t(x, (u_int64_t *)p);
}
/* xdr_union searches this table until it meets the null procedure, so that entry has to stay last.
   A discriminant other than 1 or 2 falls to the default arm given at the call. */
static const struct xdr_discrim arms[] = {{1, (xdrproc_t)arm_int}, {2, (xdrproc_t)arm_hyper}, {0, NULL}};

struct union_val {
    int i;
    u_int64_t h;
};

/* Most cases copy the field into a local of the exact C type, run the filter and copy the result
   back. When encoding, the copy back changes nothing for in-range values; when decoding, the value
   copied in is simply overwritten. */
static bool_t code(XDR *x, enum bridge_kind k, struct bridge_value *v) {
    bool_t ok = FALSE;
    switch (k) {
        case BK_INT: {
            int i = (int)v->n;
            ok = xdr_int(x, &i);
            v->n = i;
            break;
        }
        case BK_UINT: {
            u_int i = (u_int)v->n;
            ok = xdr_u_int(x, &i);
            v->n = i;
            break;
        }
        case BK_LONG: {
            long l = (long)v->n;
            ok = xdr_long(x, &l);
            /* A decoded -123456 would sit in the long as 4294843840; keeping the low 32 bits as
               signed gives -123456 again. */
            v->n = (int32_t)l; /* libtirpc's 64-bit long decodes zero-extended: the unit is the same */
            break;
        }
        case BK_BOOL: {
            bool_t b = (bool_t)v->n;
            ok = xdr_bool(x, &b);
            v->n = b;
            break;
        }
        case BK_ENUM: {
            enum_t e = (enum_t)v->n;
            ok = xdr_enum(x, &e);
            v->n = e;
            break;
        }
        case BK_INT64: {
            int64_t h = v->n;
            ok = xdr_int64_t(x, &h);
            v->n = h;
            break;
        }
        case BK_UINT64:
            ok = xdr_u_int64_t(x, (u_int64_t *)&v->u);
            break;
        case BK_SHORT: {
            short s = (short)v->n;
            ok = xdr_short(x, &s);
            v->n = s;
            break;
        }
        case BK_USHORT: {
            u_short s = (u_short)v->n;
            ok = xdr_u_short(x, &s);
            v->n = s;
            break;
        }
        case BK_CHAR: {
            char c = (char)v->n;
            ok = xdr_char(x, &c);
            /* Going through unsigned char gives 0 to 255 whether or not plain char is signed. */
            v->n = (unsigned char)c;
            break;
        }
        case BK_UCHAR: {
            u_char c = (u_char)v->n;
            ok = xdr_u_char(x, &c);
            v->n = c;
            break;
        }
        case BK_OPAQUE:
            /* Opaque data has no length on the wire, so v->len must be set before decoding as well
               as encoding. */
            ok = xdr_opaque(x, (char *)v->data, v->len);
            break;
        case BK_BYTES: {
            /* A non-null pointer makes xdr_bytes decode straight into data instead of allocating,
               with the array's size as the limit. */
            char *p = (char *)v->data;
            u_int len = v->len;
            ok = xdr_bytes(x, &p, &len, sizeof v->data);
            v->len = len;
            break;
        }
        case BK_STRING: {
            char *p = (char *)v->data;
            /* The limit is 63, which leaves room in data for the NUL that decoding appends. */
            ok = xdr_string(x, &p, sizeof v->data - 1);
            break;
        }
        case BK_ARRAY: {
            char *p = NULL;
            u_int len = v->len;
            /* On decode p stays NULL so that xdr_array allocates the elements; they are copied out
               and freed below. The limit of 8 elements matches ints, so the copy fits. */
            if (x->x_op == XDR_ENCODE) p = (char *)v->ints;
            ok = xdr_array(x, &p, &len, 8, sizeof(int), (xdrproc_t)xdr_int);
            if (x->x_op == XDR_DECODE && ok) {
                v->len = len;
                if (len) memcpy(v->ints, p, len * sizeof(int));
                free(p);
            }
            break;
        }
        case BK_VECTOR:
            ok = xdr_vector(x, (char *)v->ints, 3, sizeof(int), (xdrproc_t)xdr_int);
            break;
        case BK_UNION: {
            enum_t d = (enum_t)v->n;
            struct union_val u;
            u.i = v->ints[0];
            u.h = v->u;
            /* The arm is picked before the discriminant is decoded, so a decoding caller must
               already have put the expected discriminant in v->n. */
            void *arm = d == 2 ? (void *)&u.h : (void *)&u.i;
            /* With xdr_void as the default arm, discriminant 9 encodes as its own four bytes and
               nothing more. */
            ok = xdr_union(x, &d, (char *)arm, arms, (xdrproc_t)xdr_void);
            v->n = d;
            if (d == 1) v->ints[0] = u.i;
            if (d == 2) v->u = u.h;
            break;
        }
        case BK_POINTER: {
            int *p = v->n ? &v->ints[0] : NULL;
            /* Decoding needs a null pointer here, or xdr_pointer would write through it instead of
               allocating the int that is freed below. */
            int *got = x->x_op == XDR_DECODE ? NULL : p;
            ok = xdr_pointer(x, (char **)&got, sizeof(int), (xdrproc_t)xdr_int);
            if (x->x_op == XDR_DECODE && ok) {
                v->n = got != NULL;
                if (got) v->ints[0] = *got;
                free(got);
            }
            break;
        }
        case BK_NETOBJ: {
            struct netobj no;
            no.n_len = v->len;
            no.n_bytes = (char *)v->data;
            if (x->x_op == XDR_DECODE) no.n_bytes = NULL;
            ok = xdr_netobj(x, &no);
            if (x->x_op == XDR_DECODE && ok) {
                v->len = no.n_len;
                /* xdr_netobj's own limit is larger than data, so the length is checked before
                   copying. */
                if (no.n_len && no.n_len <= sizeof v->data) memcpy(v->data, no.n_bytes, no.n_len);
                free(no.n_bytes);
            }
            break;
        }
        case BK_DESBLOCK:
            ok = xdr_des_block(x, (des_block *)v->data);
            break;
        case BK_COUNT:
            break;
    }
    return ok;
}

int tirpc_encode(enum bridge_kind k, const struct bridge_value *v, uint8_t *out, uint32_t cap) {
    XDR x;
    /* code writes back into the value it is given, so it gets a copy and the caller's const value
       stays as it was. */
    struct bridge_value copy = *v;
    xdrmem_create(&x, (char *)out, cap, XDR_ENCODE);
    int n = code(&x, k, &copy) ? (int)xdr_getpos(&x) : -1;
    xdr_destroy(&x);
    return n;
}

int tirpc_decode(enum bridge_kind k, const uint8_t *in, uint32_t len, struct bridge_value *v) {
    XDR x;
    xdrmem_create(&x, (char *)in, len, XDR_DECODE);
    int ok = code(&x, k, v);
    xdr_destroy(&x);
    return ok;
}

static int fd_write(void *h, void *buf, int len) {
    return (int)write(*(int *)h, buf, (size_t)len);
}
/* End of file is turned into -1 because the record layer takes only -1 as failure; a 0 would make
   it ask for input again and again. */
static int fd_read(void *h, void *buf, int len) {
    ssize_t n = read(*(int *)h, buf, (size_t)len);
    return n <= 0 ? -1 : (int)n;
}

int tirpc_rec_write(int fd, uint32_t sendsize, const int *ops, int nops, int seed) {
    XDR x;
    int ok = 1;
    xdrrec_create(&x, sendsize, 0, &fd, fd_read, fd_write);
    /* xdrrec_create leaves x_op unset, so it must be assigned before the first transfer. */
    x.x_op = XDR_ENCODE;
    for (int i = 0; ok && i < nops; i++) {
        if (ops[i] > 0) {
            char *b = malloc((size_t)ops[i]);
            for (int j = 0; j < ops[i]; j++) b[j] = (char)(j * 7 + seed);
            /* Putbytes adds no padding: after an operation of 5 the next unit starts at payload
               offset 5. */
            ok = XDR_PUTBYTES(&x, b, (u_int)ops[i]);
            free(b);
        } else {
            for (int u = 0; ok && u < -ops[i]; u++) {
                long l = seed * 1000 + u;
                ok = XDR_PUTLONG(&x, &l);
            }
        }
    }
    /* The 1 sends the last fragment at once; xdr_destroy only frees the buffers and would drop it. */
    ok = ok && xdrrec_endofrecord(&x, 1);
    xdr_destroy(&x);
    return ok;
}

int tirpc_rec_read(int fd, uint32_t recvsize, uint8_t *out, uint32_t len, int *eof_after) {
    XDR x;
    xdrrec_create(&x, 0, recvsize, &fd, fd_read, fd_write);
    x.x_op = XDR_DECODE;
    /* A new stream is not yet inside a record, so the first skip must come before any bytes are
       taken. */
    int ok = xdrrec_skiprecord(&x) && (len == 0 || XDR_GETBYTES(&x, (char *)out, len));
    /* The second skip consumes what is left of the record, including an empty last fragment, so
       that the end-of-file test looks beyond it. */
    ok = ok && xdrrec_skiprecord(&x);
    *eof_after = xdrrec_eof(&x);
    xdr_destroy(&x);
    return ok;
}
