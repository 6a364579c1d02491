// XDR (RFC 4506) for the RPC runtime and the configuration difference archive: the stream handle, the
// primitive codecs and the memory stream.
//
// A codec runs in the mode of its stream: encode, decode, or free (release what an earlier decode
// allocated). Every primitive answers true (1) or false (0) and reports nothing else. What a failed decode
// allocated stays owned by the value; a later free of the same value releases it. Decode allocates with
// malloc/calloc and free mode releases with free(), so a caller may also free a decoded top-level record
// itself after releasing its contents.
//
// The small integer types keep this system's range checks, which are stricter than classic XDR on decode:
// short and u_short refuse a unit whose upper 16 bits are set, char refuses a unit outside 0 to 255 (and
// a signed character of 128 to 255 writes its unit and then fails on encode), u_char refuses a unit above
// 65535 and keeps its low byte.
//
// Streams and the allocation limit are the only state; a stream belongs to one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qlnrpc {

using bool_t = int32_t;

enum xdr_op : uint32_t { XDR_ENCODE = 0, XDR_DECODE = 1, XDR_FREE = 2 };

struct XDR;

// The eight operations of a stream kind, in this order.
struct xdr_ops {
    bool_t (*x_getlong)(XDR *xdrs, int32_t *lp);        // one 32-bit unit into host order
    bool_t (*x_putlong)(XDR *xdrs, const int32_t *lp);  // one unit from host order
    bool_t (*x_getbytes)(XDR *xdrs, char *addr, uint32_t len);
    bool_t (*x_putbytes)(XDR *xdrs, const char *addr, uint32_t len);
    uint32_t (*x_getpostn)(XDR *xdrs);
    bool_t (*x_setpostn)(XDR *xdrs, uint32_t pos);
    // len contiguous bytes of the stream's buffer (no alignment promised), or null.
    char *(*x_inline)(XDR *xdrs, uint32_t len);
    void (*x_destroy)(XDR *xdrs);
};

struct XDR {
    xdr_op x_op;
    const xdr_ops *x_ops;
    char *x_public;    // the stream user's; never read here
    void *x_private;   // memory stream: cursor; record stream: its state
    char *x_base;      // memory stream: buffer start
    uint32_t x_handy;  // memory stream: bytes left
};

// A codec: the stream and the value's address.
using xdrproc_t = bool_t (*)(XDR *xdrs, void *objp);

// One arm of a union table; a table ends with an arm whose proc is null.
struct xdr_discrim {
    int32_t value;
    xdrproc_t proc;
};

struct netobj {
    uint32_t n_len;
    char *n_bytes;
};

struct des_block {
    char c[8];
};

// Unbounded maximum for <> items.
inline constexpr uint32_t XDR_NOBOUND = 0xFFFFFFFFu;

// A typed codec bool_t f(XDR *, T *) as an xdrproc_t: xdr_proc<qln_xdr_int>.
template <class F>
struct xdr_codec_arg;
template <class T>
struct xdr_codec_arg<bool_t (*)(XDR *, T *)> {
    using type = T;
};
template <auto F>
bool_t xdr_proc(XDR *xdrs, void *objp) {
    return F(xdrs, static_cast<typename xdr_codec_arg<decltype(F)>::type *>(objp));
}

// Stream operations as calls.
inline bool_t xdr_getlong(XDR *xdrs, int32_t *lp) {
    return xdrs->x_ops->x_getlong(xdrs, lp);
}
inline bool_t xdr_putlong(XDR *xdrs, const int32_t *lp) {
    return xdrs->x_ops->x_putlong(xdrs, lp);
}
inline bool_t xdr_getbytes(XDR *xdrs, char *a, uint32_t n) {
    return xdrs->x_ops->x_getbytes(xdrs, a, n);
}
inline bool_t xdr_putbytes(XDR *xdrs, const char *a, uint32_t n) {
    return xdrs->x_ops->x_putbytes(xdrs, a, n);
}
inline uint32_t xdr_getpos(XDR *xdrs) {
    return xdrs->x_ops->x_getpostn(xdrs);
}
inline bool_t xdr_setpos(XDR *xdrs, uint32_t pos) {
    return xdrs->x_ops->x_setpostn(xdrs, pos);
}
inline char *xdr_inline(XDR *xdrs, uint32_t len) {
    return xdrs->x_ops->x_inline(xdrs, len);
}
inline void xdr_destroy(XDR *xdrs) {
    if (xdrs->x_ops && xdrs->x_ops->x_destroy) xdrs->x_ops->x_destroy(xdrs);
}

// Units taken from or put into an x_inline area; p advances by one unit.
int32_t ixdr_get_int32(char *&p);
void ixdr_put_int32(char *&p, int32_t v);

// Largest buffer a decode allocates for one item (64 MiB unless raised): a peer's count or length above
// it fails the decode before anything is allocated. Encode is not limited. Thread-safe.
size_t qln_xdr_alloc_limit();
void qln_xdr_set_alloc_limit(size_t bytes);

// Primitives. In free mode they release what they own and answer true, unless noted in the source.
bool_t qln_xdr_void(XDR *xdrs, void *objp);
bool_t qln_xdr_int(XDR *xdrs, int32_t *ip);
bool_t qln_xdr_u_int(XDR *xdrs, uint32_t *up);
bool_t qln_xdr_long(XDR *xdrs, int32_t *lp);
bool_t qln_xdr_u_long(XDR *xdrs, uint32_t *ulp);
bool_t qln_xdr_enum(XDR *xdrs, uint32_t *ep);
bool_t qln_xdr_bool(XDR *xdrs, bool_t *bp);
bool_t qln_xdr_int64_t(XDR *xdrs, int64_t *hp);
bool_t qln_xdr_uint64_t(XDR *xdrs, uint64_t *uhp);
bool_t qln_xdr_short(XDR *xdrs, int16_t *sp);
bool_t qln_xdr_u_short(XDR *xdrs, uint16_t *usp);
bool_t qln_xdr_char(XDR *xdrs, char *cp);  // the byte is a signed character whatever char is
bool_t qln_xdr_u_char(XDR *xdrs, unsigned char *ucp);

// cnt bytes in place, padded with zero bytes to a multiple of four.
bool_t qln_xdr_opaque(XDR *xdrs, char *cp, uint32_t cnt);
// Counted bytes. Decoding into a caller's non-null buffer trusts maxsize: it must not exceed the buffer.
bool_t qln_xdr_bytes(XDR *xdrs, char **cpp, uint32_t *sizep, uint32_t maxsize);
bool_t xdr_netobj(XDR *xdrs, netobj *np);  // bytes of at most 1024
// A NUL-terminated string. Decoding into a caller's non-null buffer trusts maxsize: the buffer must hold
// maxsize + 1 bytes.
bool_t qln_xdr_string(XDR *xdrs, char **cpp, uint32_t maxsize);
bool_t qln_xdr_wrapstring(XDR *xdrs, char **cpp);
// Counted array. Decode always allocates a new zero-filled buffer (non-null even for count 0) into
// *addrp, which the caller passes null.
bool_t qln_xdr_array(XDR *xdrs, void **addrp, uint32_t *sizep, uint32_t maxsize, uint32_t elsize,
                     xdrproc_t elproc);
bool_t qln_xdr_vector(XDR *xdrs, void *basep, uint32_t nelem, uint32_t elemsize, xdrproc_t elproc);
bool_t qln_xdr_union(XDR *xdrs, int32_t *dscmp, void *unp, const xdr_discrim *choices, xdrproc_t dfault);
bool_t qln_xdr_reference(XDR *xdrs, void **pp, uint32_t size, xdrproc_t proc);
bool_t qln_xdr_pointer(XDR *xdrs, void **objpp, uint32_t size, xdrproc_t proc);
bool_t xdr_des_block(XDR *xdrs, des_block *blkp);
// Runs proc on objp with a private stream in free mode.
bool_t qln_xdr_free(xdrproc_t proc, void *objp);

// The same three for typed pointers, so callers need no pointer casts.
template <class T>
bool_t qln_xdr_array(XDR *xdrs, T **addrp, uint32_t *sizep, uint32_t maxsize, uint32_t elsize,
                     xdrproc_t elproc) {
    void *p = *addrp;
    bool_t ok = qln_xdr_array(xdrs, &p, sizep, maxsize, elsize, elproc);
    *addrp = static_cast<T *>(p);
    return ok;
}
template <class T>
bool_t qln_xdr_reference(XDR *xdrs, T **pp, uint32_t size, xdrproc_t proc) {
    void *p = *pp;
    bool_t ok = qln_xdr_reference(xdrs, &p, size, proc);
    *pp = static_cast<T *>(p);
    return ok;
}
template <class T>
bool_t qln_xdr_pointer(XDR *xdrs, T **objpp, uint32_t size, xdrproc_t proc) {
    void *p = *objpp;
    bool_t ok = qln_xdr_pointer(xdrs, &p, size, proc);
    *objpp = static_cast<T *>(p);
    return ok;
}

// Memory stream over size bytes at addr.
void qln_xdrmem_create(XDR *xdrs, char *addr, uint32_t size, xdr_op op);

}  // namespace qlnrpc
