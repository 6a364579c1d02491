/*
 * Holds test records in zeroed heap memory and runs their codecs over memory streams. A Value owns
 * its record from allocation to release, while the two wire functions only borrow the object they
 * are given.
 */
#include "mgmtrpc_value.h"

#include <cstdlib>
#include <memory>

using namespace qlnrpc;

namespace mgmtrpc {

// A type of size 0 still gets one byte, because calloc of nothing may return null.
Value::Value(const TypeInfo *ti) : ti_(ti), p_(calloc(1, ti->size ? ti->size : 1)) {}

Value::Value(const TypeInfo *ti, uint32_t seed) : Value(ti) {
    ti->fill(p_, seed);
}

Value::~Value() {
    // The codec must run first, since it finds the nested allocations through the record that free
    // then releases.
    qln_xdr_free(ti_->codec, p_);
    free(p_);
}

bool wire_encode(xdrproc_t codec, void *objp, std::vector<uint8_t> *out, uint32_t cap) {
    // Left uninitialised: only what the codec writes is kept.
    std::unique_ptr<char[]> buf(new char[cap]);
    XDR x;
    qln_xdrmem_create(&x, buf.get(), cap, XDR_ENCODE);
    bool ok = codec(&x, objp);
    out->assign(buf.get(), buf.get() + xdr_getpos(&x));
    return ok;
}

bool wire_decode(xdrproc_t codec, const std::vector<uint8_t> &in, void *objp, uint32_t *used) {
    std::vector<uint8_t> copy(in);
    XDR x;
    qln_xdrmem_create(&x, reinterpret_cast<char *>(copy.data()), uint32_t(copy.size()), XDR_DECODE);
    bool ok = codec(&x, objp);
    if (used) *used = xdr_getpos(&x);
    return ok;
}

}  // namespace mgmtrpc
