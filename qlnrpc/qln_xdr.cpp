// XDR primitive codecs (RFC 4506 units, with this system's small-integer range checks).
#include "qln_xdr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "bv_byteorder.h"

namespace qlnrpc {

namespace {

// Relaxed ordering is enough in all uses: the number stands alone and publishes no other data.
std::atomic<size_t> g_alloc_limit{size_t(64) << 20};

// Decode allocations: refused above the limit before anything is allocated; never null for size 0.
void *xdr_alloc(size_t size, bool zero) {
    if (size > g_alloc_limit.load(std::memory_order_relaxed)) return nullptr;
    // malloc(0) may return null, which callers would take for a failed allocation; an array of
    // count 0 depends on this.
    if (size == 0) size = 1;
    return zero ? calloc(1, size) : malloc(size);
}

// Pad bytes are read into a discard area and their value ignored.
const char k_zero_pad[4] = {0, 0, 0, 0};

// A free-mode stream never moves bytes; any operation a codec tries there fails.
bool_t free_getlong(XDR *, int32_t *) {
    return 0;
}
bool_t free_putlong(XDR *, const int32_t *) {
    return 0;
}
bool_t free_getbytes(XDR *, char *, uint32_t) {
    return 0;
}
bool_t free_putbytes(XDR *, const char *, uint32_t) {
    return 0;
}
uint32_t free_getpos(XDR *) {
    return 0;
}
bool_t free_setpos(XDR *, uint32_t) {
    return 0;
}
char *free_inline(XDR *, uint32_t) {
    return nullptr;
}
void free_destroy(XDR *) {}
// Filled by position, so the entries must keep the member order of xdr_ops.
const xdr_ops k_free_ops = {free_getlong, free_putlong, free_getbytes, free_putbytes,
                            free_getpos,  free_setpos,  free_inline,   free_destroy};

// One unit as an unsigned value, for the range-checked small types.
bool_t put_unit(XDR *xdrs, uint32_t v) {
    // The cast keeps the bit pattern; the stream operations take signed units.
    int32_t l = static_cast<int32_t>(v);
    return xdr_putlong(xdrs, &l);
}
bool_t get_unit(XDR *xdrs, uint32_t *v) {
    int32_t l;
    if (!xdr_getlong(xdrs, &l)) return 0;
    *v = static_cast<uint32_t>(l);
    return 1;
}

// The 8- and 16-bit types: encode writes the widened value; decode takes a unit no greater than limit
// and keeps its low bits.
template <class T>
bool_t xdr_small(XDR *xdrs, T *p, uint32_t unit, uint32_t limit) {
    // unit is used only on encode and limit only on decode. A refused unit leaves *p unchanged but
    // has already been taken from the stream.
    uint32_t v;
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            return put_unit(xdrs, unit);
        case XDR_DECODE:
            if (!get_unit(xdrs, &v) || v > limit) return 0;
            *p = static_cast<T>(v);
            return 1;
        case XDR_FREE:
            return 1;
    }
    return 0;
}

}  // namespace

size_t qln_xdr_alloc_limit() {
    return g_alloc_limit.load(std::memory_order_relaxed);
}
void qln_xdr_set_alloc_limit(size_t bytes) {
    g_alloc_limit.store(bytes, std::memory_order_relaxed);
}

// No bounds check here: the caller must have obtained at least four bytes from xdr_inline for each
// call.
int32_t ixdr_get_int32(char *&p) {
    int32_t v = static_cast<int32_t>(load_be32(p));
    p += 4;
    return v;
}
void ixdr_put_int32(char *&p, int32_t v) {
    store_be32(p, static_cast<uint32_t>(v));
    p += 4;
}

bool_t qln_xdr_void(XDR *, void *) {
    return 1;
}

bool_t qln_xdr_int(XDR *xdrs, int32_t *ip) {
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            return xdr_putlong(xdrs, ip);
        case XDR_DECODE:
            return xdr_getlong(xdrs, ip);
        case XDR_FREE:
            return 1;
    }
    // Reached only when x_op is none of the three modes; the other codecs end the same way.
    return 0;
}

bool_t qln_xdr_u_int(XDR *xdrs, uint32_t *up) {
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            return put_unit(xdrs, *up);
        case XDR_DECODE:
            return get_unit(xdrs, up);
        case XDR_FREE:
            return 1;
    }
    return 0;
}

bool_t qln_xdr_long(XDR *xdrs, int32_t *lp) {
    return qln_xdr_int(xdrs, lp);
}
bool_t qln_xdr_u_long(XDR *xdrs, uint32_t *ulp) {
    return qln_xdr_u_int(xdrs, ulp);
}
bool_t qln_xdr_enum(XDR *xdrs, uint32_t *ep) {
    return qln_xdr_u_int(xdrs, ep);
}

// Any nonzero value becomes 1 in both directions, so a unit of 7 decodes as 1.
bool_t qln_xdr_bool(XDR *xdrs, bool_t *bp) {
    uint32_t v;
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            return put_unit(xdrs, *bp ? 1 : 0);
        case XDR_DECODE:
            if (!get_unit(xdrs, &v)) return 0;
            *bp = v ? 1 : 0;
            return 1;
        case XDR_FREE:
            return 1;
    }
    return 0;
}

// High half first: 0x0000000100000002 travels as the units 1 and 2. Both halves are read before
// *uhp is written, so a failed decode leaves it alone.
bool_t qln_xdr_uint64_t(XDR *xdrs, uint64_t *uhp) {
    uint32_t hi, lo;
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            return put_unit(xdrs, uint32_t(*uhp >> 32)) && put_unit(xdrs, uint32_t(*uhp));
        case XDR_DECODE:
            if (!get_unit(xdrs, &hi) || !get_unit(xdrs, &lo)) return 0;
            *uhp = uint64_t(hi) << 32 | lo;
            return 1;
        case XDR_FREE:
            return 1;
    }
    return 0;
}

bool_t qln_xdr_int64_t(XDR *xdrs, int64_t *hp) {
    uint64_t v = static_cast<uint64_t>(*hp);
    if (!qln_xdr_uint64_t(xdrs, &v)) return 0;
    // v is a copy, so a decoded value must be written back; in the other modes *hp already holds
    // it.
    if (xdrs->x_op == XDR_DECODE) *hp = static_cast<int64_t>(v);
    return 1;
}

// Encode sign-extends, so -2 goes out as 0xFFFFFFFE. Decode accepts 0xFFFE as -2 and refuses
// 0xFFFFFFFE, whose upper bits are set.
bool_t qln_xdr_short(XDR *xdrs, int16_t *sp) {
    return xdr_small(xdrs, sp, static_cast<uint32_t>(int32_t(*sp)), 0xFFFF);
}

bool_t qln_xdr_u_short(XDR *xdrs, uint16_t *usp) { return xdr_small(xdrs, usp, *usp, 0xFFFF); }

bool_t qln_xdr_char(XDR *xdrs, char *cp) {
    // Going through signed char gives the same sign on platforms where plain char is unsigned:
    // byte 200 becomes -56.
    int32_t c = static_cast<signed char>(*cp);
    if (xdrs->x_op == XDR_ENCODE) {
        // The unit goes out sign-extended; a character of 128 to 255 then fails, as peers expect.
        return put_unit(xdrs, static_cast<uint32_t>(c)) && c >= 0;
    }
    // Free mode answers true: failing for a decoded 128 to 255 would stop a record's free before its
    // later fields and leak them.
    return xdr_small(xdrs, cp, 0, 255);
}

// u_char checks only the upper 16 bits, so 256 to 65535 decode to their low byte.
bool_t qln_xdr_u_char(XDR *xdrs, unsigned char *ucp) { return xdr_small(xdrs, ucp, *ucp, 0xFFFF); }

bool_t qln_xdr_opaque(XDR *xdrs, char *cp, uint32_t cnt) {
    // Returning before cp is touched lets callers pass null for an empty item, as qln_xdr_bytes
    // and qln_xdr_string can.
    if (cnt == 0) return 1;
    uint32_t pad = static_cast<uint32_t>(xdr_pad(cnt));
    char discard[4];
    switch (xdrs->x_op) {
        case XDR_ENCODE:
            if (!xdr_putbytes(xdrs, cp, cnt)) return 0;
            return pad == 0 || xdr_putbytes(xdrs, k_zero_pad, pad);
        case XDR_DECODE:
            if (!xdr_getbytes(xdrs, cp, cnt)) return 0;
            // Padding must be consumed even though it is ignored, or the next item would start in
            // the middle of a unit. Five bytes are followed by three of padding.
            return pad == 0 || xdr_getbytes(xdrs, discard, pad);
        case XDR_FREE:
            return 1;
    }
    return 0;
}

// The count goes first, then the padded bytes. On decode *sizep is overwritten before the bound is
// checked, so its old value cannot serve as a capacity here; that is what maxsize is for.
bool_t qln_xdr_bytes(XDR *xdrs, char **cpp, uint32_t *sizep, uint32_t maxsize) {
    if (!qln_xdr_u_int(xdrs, sizep)) return 0;
    uint32_t count = *sizep;
    // A refused decode leaves the oversized count in *sizep. Free mode skips the bound so that
    // such a value can still be released.
    if (count > maxsize && xdrs->x_op != XDR_FREE) return 0;
    switch (xdrs->x_op) {
        case XDR_DECODE:
            // An empty item allocates nothing and leaves *cpp as it was, so a null pointer with
            // length 0 is a valid result.
            if (count == 0) return 1;
            if (*cpp == nullptr) {
                *cpp = static_cast<char *>(xdr_alloc(count, false));
                if (*cpp == nullptr) return 0;
            }
            // If the bytes run short, the new buffer stays in *cpp for a later free to release.
            return qln_xdr_opaque(xdrs, *cpp, count);
        case XDR_ENCODE:
            return qln_xdr_opaque(xdrs, *cpp, count);
        case XDR_FREE:
            free(*cpp);
            *cpp = nullptr;
            return 1;
    }
    return 0;
}

// A non-null n_bytes on decode must have room for 1024 bytes, whatever n_len said before.
bool_t xdr_netobj(XDR *xdrs, netobj *np) {
    return qln_xdr_bytes(xdrs, &np->n_bytes, &np->n_len, 1024);
}

bool_t qln_xdr_string(XDR *xdrs, char **cpp, uint32_t maxsize) {
    char *sp = *cpp;
    uint32_t size = 0;
    if (xdrs->x_op == XDR_FREE && sp == nullptr) return 1;
    // A null string encodes like an empty one: size stays 0 and sp is not read.
    if (xdrs->x_op != XDR_DECODE && sp != nullptr) {
        size_t n = strlen(sp);
        // Where size_t is 64 bits, a longer string would be cut by the 32-bit count below and go
        // out with a wrong length.
        if (n > 0xFFFFFFFFu) return 0;
        size = static_cast<uint32_t>(n);
    }
    if (!qln_xdr_u_int(xdrs, &size)) return 0;
    if (size > maxsize) return 0;
    switch (xdrs->x_op) {
        case XDR_DECODE:
            if (sp == nullptr) {
                *cpp = sp = static_cast<char *>(xdr_alloc(size_t(size) + 1, false));
                if (sp == nullptr) return 0;
            }
            // size is at most maxsize here, which is why a caller's buffer needs maxsize + 1
            // bytes. Writing the terminator first leaves the buffer terminated even if the read
            // then fails.
            sp[size] = 0;
            return qln_xdr_opaque(xdrs, sp, size);
        case XDR_ENCODE:
            return qln_xdr_opaque(xdrs, sp, size);
        case XDR_FREE:
            free(sp);
            *cpp = nullptr;
            return 1;
    }
    return 0;
}

bool_t qln_xdr_wrapstring(XDR *xdrs, char **cpp) {
    // With no bound of its own, a decode that allocates is still held to the allocation limit.
    return qln_xdr_string(xdrs, cpp, XDR_NOBOUND);
}

bool_t qln_xdr_array(XDR *xdrs, void **addrp, uint32_t *sizep, uint32_t maxsize, uint32_t elsize,
                     xdrproc_t elproc) {
    if (!qln_xdr_u_int(xdrs, sizep)) return 0;
    uint32_t count = *sizep;
    // Multiplied in 64 bits, because 32 would wrap: 0x20000000 elements of 8 bytes would come out
    // as 0 and pass for a tiny array.
    uint64_t nodesize = uint64_t(count) * elsize;
    if (xdrs->x_op != XDR_FREE && count > maxsize) return 0;
    if (xdrs->x_op == XDR_DECODE) {
        if (nodesize > 0xFFFFFFFFu) return 0;
        *addrp = xdr_alloc(static_cast<size_t>(nodesize), true);
        if (*addrp == nullptr) return 0;
    } else if (xdrs->x_op == XDR_FREE && *addrp == nullptr) {
        // A decode that failed before allocating leaves a count with a null array; the loop below
        // must not walk it.
        return 1;
    }
    char *target = static_cast<char *>(*addrp);
    bool_t stat = 1;
    // Decoding stops at the first bad element. The buffer was zero-filled, so the elements after
    // it hold null pointers when the array is later freed.
    for (uint32_t i = 0; i < count && stat; i++, target += elsize) stat = elproc(xdrs, target);
    // The array itself goes last, since the loop above still reads its elements, and it goes even
    // if an element's codec failed.
    if (xdrs->x_op == XDR_FREE) {
        free(*addrp);
        *addrp = nullptr;
    }
    return stat;
}

// Fixed length: no count on the wire, and the storage stays the caller's. Free mode releases what
// the elements own, not basep.
bool_t qln_xdr_vector(XDR *xdrs, void *basep, uint32_t nelem, uint32_t elemsize, xdrproc_t elproc) {
    char *elptr = static_cast<char *>(basep);
    for (uint32_t i = 0; i < nelem; i++, elptr += elemsize) {
        if (!elproc(xdrs, elptr)) return 0;
    }
    return 1;
}

// The discriminant is coded first, so decode chooses by the value just read, while encode and free
// use the one already stored. The first matching arm wins; with no match and no dfault the call
// fails.
bool_t qln_xdr_union(XDR *xdrs, int32_t *dscmp, void *unp, const xdr_discrim *choices, xdrproc_t dfault) {
    if (!qln_xdr_int(xdrs, dscmp)) return 0;
    for (; choices->proc != nullptr; choices++) {
        if (choices->value == *dscmp) return choices->proc(xdrs, unp);
    }
    return dfault ? dfault(xdrs, unp) : 0;
}

// No presence flag is written; qln_xdr_pointer adds one for optional objects. Decode fills an
// existing object or allocates a zeroed one, so that nested pointers start null. If proc fails,
// the object stays in *pp for a later free.
bool_t qln_xdr_reference(XDR *xdrs, void **pp, uint32_t size, xdrproc_t proc) {
    if (*pp == nullptr) {
        if (xdrs->x_op == XDR_FREE) return 1;
        if (xdrs->x_op == XDR_DECODE) {
            *pp = xdr_alloc(size, true);
            if (*pp == nullptr) return 0;
        }
    }
    bool_t stat = proc(xdrs, *pp);
    if (xdrs->x_op == XDR_FREE) {
        // Only after proc has released what the object owns, as proc needs the object to find it.
        free(*pp);
        *pp = nullptr;
    }
    return stat;
}

bool_t qln_xdr_pointer(XDR *xdrs, void **objpp, uint32_t size, xdrproc_t proc) {
    // Encode sends this as the presence flag and decode replaces it with the peer's. Free mode
    // leaves it unchanged, so a null pointer ends at the branch below.
    bool_t more = *objpp != nullptr;
    if (!qln_xdr_bool(xdrs, &more)) return 0;
    if (!more) {
        *objpp = nullptr;
        return 1;
    }
    return qln_xdr_reference(xdrs, objpp, size, proc);
}

// Eight bytes fill two units exactly, so neither count nor padding is sent.
bool_t xdr_des_block(XDR *xdrs, des_block *blkp) {
    return qln_xdr_opaque(xdrs, blkp->c, sizeof blkp->c);
}

bool_t qln_xdr_free(xdrproc_t proc, void *objp) {
    // Codecs look at x_op to choose their mode; the operations table only makes a stray stream
    // call fail instead of going through a null pointer.
    XDR x{};
    x.x_op = XDR_FREE;
    x.x_ops = &k_free_ops;
    return proc(&x, objp);
}

}  // namespace qlnrpc
