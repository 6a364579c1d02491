// The memory stream: XDR units into or out of a fixed buffer. x_private is the cursor, x_handy the
// bytes left behind it.
#include <cstring>

#include "bv_byteorder.h"
#include "qln_xdr.h"

namespace qlnrpc {

namespace {

char *cursor(XDR *xdrs) {
    return static_cast<char *>(xdrs->x_private);
}

// Does no check of its own: callers compare n with x_handy first, or the unsigned subtraction
// would wrap.
void advance(XDR *xdrs, uint32_t n) {
    xdrs->x_private = cursor(xdrs) + n;
    xdrs->x_handy -= n;
}

bool_t xdrmem_getlong(XDR *xdrs, int32_t *lp) {
    if (xdrs->x_handy < 4) return 0;
    *lp = static_cast<int32_t>(load_be32(cursor(xdrs)));
    advance(xdrs, 4);
    return 1;
}

bool_t xdrmem_putlong(XDR *xdrs, const int32_t *lp) {
    if (xdrs->x_handy < 4) return 0;
    store_be32(cursor(xdrs), static_cast<uint32_t>(*lp));
    advance(xdrs, 4);
    return 1;
}

bool_t xdrmem_getbytes(XDR *xdrs, char *addr, uint32_t len) {
    if (xdrs->x_handy < len) return 0;
    // With a length of 0 the address may be null, which memcpy does not allow.
    if (len) memcpy(addr, cursor(xdrs), len);
    advance(xdrs, len);
    return 1;
}

bool_t xdrmem_putbytes(XDR *xdrs, const char *addr, uint32_t len) {
    if (xdrs->x_handy < len) return 0;
    if (len) memcpy(cursor(xdrs), addr, len);
    advance(xdrs, len);
    return 1;
}

uint32_t xdrmem_getpos(XDR *xdrs) {
    return static_cast<uint32_t>(cursor(xdrs) - xdrs->x_base);
}

bool_t xdrmem_setpos(XDR *xdrs, uint32_t pos) {
    // Position plus remainder is the same total after each move, so the size needs no field. At
    // position 8 of 24, 16 are left; moving to 4 makes x_handy 24 - 4 = 20. The sum is 64-bit so
    // it cannot wrap.
    uint64_t end = uint64_t(xdrmem_getpos(xdrs)) + xdrs->x_handy;
    if (pos > end) return 0;
    xdrs->x_private = xdrs->x_base + pos;
    xdrs->x_handy = static_cast<uint32_t>(end - pos);
    return 1;
}

// The caller gets the stream's own memory, valid only as long as the buffer, and must fill or read
// all len bytes because the cursor has already passed them.
char *xdrmem_inline(XDR *xdrs, uint32_t len) {
    if (xdrs->x_handy < len) return nullptr;
    char *p = cursor(xdrs);
    advance(xdrs, len);
    return p;
}

// The buffer belongs to the caller, so there is nothing to release.
void xdrmem_destroy(XDR *) {}

const xdr_ops k_xdrmem_ops = {xdrmem_getlong, xdrmem_putlong, xdrmem_getbytes, xdrmem_putbytes,
                              xdrmem_getpos,  xdrmem_setpos,  xdrmem_inline,   xdrmem_destroy};

}  // namespace

void qln_xdrmem_create(XDR *xdrs, char *addr, uint32_t size, xdr_op op) {
    xdrs->x_op = op;
    xdrs->x_ops = &k_xdrmem_ops;
    xdrs->x_public = nullptr;
    xdrs->x_private = addr;
    xdrs->x_base = addr;
    xdrs->x_handy = size;
}

}  // namespace qlnrpc
