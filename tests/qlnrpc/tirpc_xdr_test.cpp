// Our XDR primitives against libtirpc's on memory streams: the same bytes for in-range values, and each
// side decodes the other's bytes to the same value.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qln_xdr.h"
#include "tirpc_bridge.h"

using namespace qlnrpc;

namespace {

// Encodes a table of sample values with two XDR implementations, requires identical bytes, then
// has each side decode the other's output and compares the values. Both sides take a bridge_value
// and a kind: code here picks the filter for our side, while tirpc_encode and tirpc_decode do so
// for libtirpc. The helpers num, bytes and ints build the samples, and carried reduces a value to
// the part its kind uses, so leftovers in other fields do not count.
bool_t arm_int(XDR *x, void *p) {
    return qln_xdr_int(x, static_cast<int32_t *>(p));
}
bool_t arm_hyper(XDR *x, void *p) {
    return qln_xdr_uint64_t(x, static_cast<uint64_t *>(p));
}
// The null procedure marks the end of the table, so further arms must go before it.
const xdr_discrim k_arms[] = {{1, arm_int}, {2, arm_hyper}, {0, nullptr}};

// T is deduced from the filter, which fixes both the narrowing before the call and the widening
// after it. With qln_xdr_u_int, 0xFFFFFFFF comes back as 4294967295, not -1.
template <class T>
bool_t via(XDR *x, int64_t *n, bool_t (*f)(XDR *, T *)) {
    T t = static_cast<T>(*n);
    bool_t ok = f(x, &t);
    *n = static_cast<int64_t>(t);
    return ok;
}

// One switch serves encoding and decoding; only the cases that may allocate look at x_op. The
// results must land in the same fields as in the libtirpc half, or carried would report a
// difference that is not on the wire.
bool_t code(XDR *x, bridge_kind k, bridge_value *v) {
    switch (k) {
        case BK_INT:
            return via(x, &v->n, qln_xdr_int);
        case BK_UINT:
            return via(x, &v->n, qln_xdr_u_int);
        case BK_LONG:
            return via(x, &v->n, qln_xdr_long);
        case BK_BOOL:
            return via(x, &v->n, qln_xdr_bool);
        case BK_ENUM: {
            uint32_t e = static_cast<uint32_t>(v->n);
            bool_t ok = qln_xdr_enum(x, &e);
            // The filter works on uint32_t, so -2 passes through as 4294967294; the cast to
            // int32_t restores the sign, which via would lose.
            v->n = static_cast<int32_t>(e);
            return ok;
        }
        case BK_INT64:
            return qln_xdr_int64_t(x, &v->n);
        case BK_UINT64:
            return qln_xdr_uint64_t(x, &v->u);
        case BK_SHORT:
            return via(x, &v->n, qln_xdr_short);
        case BK_USHORT:
            return via(x, &v->n, qln_xdr_u_short);
        case BK_CHAR: {
            char c = char(v->n);
            bool_t ok = qln_xdr_char(x, &c);
            // via would widen through plain char and could give a negative number; this yields 0
            // to 255, as the libtirpc half does.
            v->n = static_cast<unsigned char>(c);
            return ok;
        }
        case BK_UCHAR: {
            unsigned char c = static_cast<unsigned char>(v->n);
            bool_t ok = qln_xdr_u_char(x, &c);
            v->n = c;
            return ok;
        }
        case BK_OPAQUE:
            // The length is not on the wire, so v->len must already be right when decoding.
            return qln_xdr_opaque(x, reinterpret_cast<char *>(v->data), v->len);
        case BK_BYTES: {
            char *p = reinterpret_cast<char *>(v->data);
            // p is a local that is dropped on return, so decoded bytes count only if they land in
            // data itself. The length is updated in place.
            return qln_xdr_bytes(x, &p, &v->len, sizeof v->data);
        }
        case BK_STRING: {
            char *p = reinterpret_cast<char *>(v->data);
            // One byte less than data is allowed, to keep room for the terminating NUL.
            return qln_xdr_string(x, &p, sizeof v->data - 1);
        }
        case BK_ARRAY: {
            // A null pointer on decode asks the filter to allocate. The elements are copied to
            // ints and the block is freed, also when decoding failed; the limit of 8 is the size
            // of ints.
            int32_t *p = x->x_op == XDR_ENCODE ? v->ints : nullptr;
            bool_t ok = qln_xdr_array(x, &p, &v->len, 8, sizeof(int32_t), xdr_proc<qln_xdr_int>);
            if (x->x_op == XDR_DECODE) {
                if (ok) memcpy(v->ints, p, v->len * sizeof(int32_t));
                free(p);
            }
            return ok;
        }
        case BK_VECTOR:
            return qln_xdr_vector(x, v->ints, 3, sizeof(int32_t), xdr_proc<qln_xdr_int>);
        case BK_UNION: {
            int32_t d = static_cast<int32_t>(v->n);
            // The destination is chosen from the discriminant held before the call, so a decoding
            // caller has to preset v->n to the one it expects.
            void *arm = d == 2 ? static_cast<void *>(&v->u) : static_cast<void *>(&v->ints[0]);
            bool_t ok = qln_xdr_union(x, &d, arm, k_arms, qln_xdr_void);
            v->n = d;
            return ok;
        }
        case BK_POINTER: {
            // On decode the pointer starts null so that an int is allocated if one is present. On
            // encode null means absent, and n then becomes the presence flag again after decoding.
            int32_t *p = x->x_op == XDR_DECODE ? nullptr : (v->n ? &v->ints[0] : nullptr);
            bool_t ok = qln_xdr_pointer(x, &p, sizeof(int32_t), xdr_proc<qln_xdr_int>);
            if (x->x_op == XDR_DECODE && ok) {
                v->n = p != nullptr;
                if (p) v->ints[0] = *p;
                free(p);
            }
            return ok;
        }
        case BK_NETOBJ: {
            // Decoding starts from a null byte pointer, so the filter supplies a block, which is
            // copied into data and freed.
            netobj no = {v->len, x->x_op == XDR_DECODE ? nullptr : reinterpret_cast<char *>(v->data)};
            bool_t ok = xdr_netobj(x, &no);
            if (x->x_op == XDR_DECODE && ok) {
                v->len = no.n_len;
                if (no.n_len) memcpy(v->data, no.n_bytes, no.n_len);
                free(no.n_bytes);
            }
            return ok;
        }
        case BK_DESBLOCK:
            return xdr_des_block(x, reinterpret_cast<des_block *>(v->data));
        case BK_COUNT:
            break;
    }
    // Only BK_COUNT, which is no kind of value, gets here, and it counts as a failure.
    return 0;
}

// v is taken by value because code writes back into it.
std::vector<uint8_t> ours_encode(bridge_kind k, bridge_value v) {
    std::vector<uint8_t> buf(256);
    XDR x;
    qln_xdrmem_create(&x, reinterpret_cast<char *>(buf.data()), uint32_t(buf.size()), XDR_ENCODE);
    EXPECT_TRUE(code(&x, k, &v)) << k;
    // The buffer is cut to the bytes actually written, so comparing vectors compares lengths too.
    // The longest sample, 63 bytes, needs only 68: length, data and one byte of padding.
    buf.resize(xdr_getpos(&x));
    return buf;
}

std::vector<uint8_t> tirpc_encode_v(bridge_kind k, const bridge_value &v) {
    std::vector<uint8_t> buf(256);
    int n = tirpc_encode(k, &v, buf.data(), uint32_t(buf.size()));
    EXPECT_GE(n, 0) << k;
    // A failed encode answers -1, which as a size_t would ask for a huge vector, so it becomes an
    // empty one.
    buf.resize(n < 0 ? 0 : size_t(n));
    return buf;
}

// b is a copy because the memory stream wants a non-const pointer even when it only reads.
bool ours_decode(bridge_kind k, std::vector<uint8_t> b, bridge_value *v) {
    XDR x;
    qln_xdrmem_create(&x, reinterpret_cast<char *>(b.data()), uint32_t(b.size()), XDR_DECODE);
    return code(&x, k, v);
}

// The part of a value that kind k carries.
std::string carried(bridge_kind k, const bridge_value &v) {
    switch (k) {
        case BK_UINT64:
            return std::to_string(v.u);
        case BK_OPAQUE:
        case BK_BYTES:
        case BK_NETOBJ:
            return std::string(reinterpret_cast<const char *>(v.data), v.len);
        case BK_DESBLOCK:
            return std::string(reinterpret_cast<const char *>(v.data), 8);
        case BK_STRING:
            return reinterpret_cast<const char *>(v.data);
        case BK_ARRAY:
            // The ints are compared as raw memory, which works because both sides have already
            // converted them to host order.
            return std::to_string(v.len) + ":" +
                   std::string(reinterpret_cast<const char *>(v.ints), v.len * 4);
        case BK_VECTOR:
            return std::string(reinterpret_cast<const char *>(v.ints), 12);
        case BK_UNION:
            // A discriminant other than 1 or 2 carries nothing besides itself, so only the number
            // is compared.
            return std::to_string(v.n) + ":" +
                   (v.n == 1   ? std::to_string(v.ints[0])
                    : v.n == 2 ? std::to_string(v.u)
                               : "");
        case BK_POINTER:
            return std::to_string(v.n) + ":" + (v.n ? std::to_string(v.ints[0]) : "");
        default:
            return std::to_string(v.n);
    }
}

bridge_value num(int64_t n) {
    bridge_value v{};
    v.n = n;
    return v;
}
// The value starts zeroed, so a text shorter than data is NUL-terminated and serves for strings
// too. s must not exceed the 64 bytes of data.
bridge_value bytes(const std::string &s) {
    bridge_value v{};
    v.len = uint32_t(s.size());
    memcpy(v.data, s.data(), s.size());
    return v;
}
// a may hold at most 8 elements. n serves as the union's discriminant or the pointer's presence
// flag, and u as the hyper arm.
bridge_value ints(std::vector<int32_t> a, int64_t n = 0, uint64_t u = 0) {
    bridge_value v{};
    v.n = n;
    v.u = u;
    v.len = uint32_t(a.size());
    for (size_t i = 0; i < a.size(); i++) v.ints[i] = a[i];
    return v;
}

}  // namespace

TEST(qlnrpc_tirpc_xdr, SameBytesBothWays) {
    struct Case {
        bridge_kind k;
        bridge_value v;
    } cases[] = {
        {BK_INT, num(0)},
        {BK_INT, num(-1)},
        {BK_INT, num(INT32_MIN)},
        {BK_INT, num(INT32_MAX)},
        {BK_UINT, num(0xFFFFFFFFll)},
        {BK_UINT, num(7)},
        {BK_LONG, num(-123456)},
        {BK_LONG, num(INT32_MAX)},
        {BK_BOOL, num(1)},
        {BK_BOOL, num(0)},
        {BK_ENUM, num(3)},
        {BK_ENUM, num(-2)},
        {BK_INT64, num(INT64_MIN)},
        {BK_INT64, num(-2)},
        {BK_INT64, num(0x0102030405060708ll)},
        {BK_SHORT, num(0)},
        {BK_SHORT, num(32767)},
        {BK_USHORT, num(65535)},
        {BK_USHORT, num(1)},
        {BK_CHAR, num('A')},
        {BK_CHAR, num(127)},
        {BK_CHAR, num(0)},
        {BK_UCHAR, num(255)},
        {BK_UCHAR, num(0)},
        {BK_OPAQUE, bytes("")},
        {BK_OPAQUE, bytes("abcde")},
        {BK_OPAQUE, bytes("abcd")},
        {BK_BYTES, bytes("")},
        {BK_BYTES, bytes("xyz")},
        {BK_BYTES, bytes(std::string(63, 'q'))},
        {BK_STRING, bytes("")},
        {BK_STRING, bytes("hello")},
        {BK_STRING, bytes("four")},
        {BK_ARRAY, ints({})},
        {BK_ARRAY, ints({1, -2, 3})},
        {BK_ARRAY, ints({9, 8, 7, 6, 5, 4, 3, 2})},
        {BK_VECTOR, ints({5, -6, 7})},
        {BK_UNION, ints({42}, 1)},
        {BK_UNION, ints({}, 2, 0xDEADBEEFCAFEull)},
        {BK_UNION, ints({}, 9)},
        {BK_POINTER, ints({77}, 1)},
        {BK_POINTER, ints({}, 0)},
        {BK_NETOBJ, bytes("")},
        {BK_NETOBJ, bytes("key-bytes")},
        {BK_DESBLOCK, bytes("8bytes!!")},
    };
    // This kind lives in u, which num does not set, so it is built by hand. Its halves differ,
    // FFFFFFFF and 00000001, so writing them in the wrong order would show.
    bridge_value u64{};
    u64.u = 0xFFFFFFFF00000001ull;
    std::vector<Case> all(std::begin(cases), std::end(cases));
    all.push_back({BK_UINT64, u64});

    for (const Case &c : all) {
        SCOPED_TRACE(std::to_string(c.k) + " " + carried(c.k, c.v));
        std::vector<uint8_t> ours = ours_encode(c.k, c.v), theirs = tirpc_encode_v(c.k, c.v);
        EXPECT_EQ(ours, theirs);
        // XDR items take up whole four-byte units: the five bytes of "abcde" need eight.
        EXPECT_EQ(ours.size() % 4, 0u);

        bridge_value a = c.v, b = c.v;  // the fixed sizes (opaque length) come from the value
        // Clearing the buffers keeps the sample's own bytes from passing for a decoded result. n
        // and len stay, since the union's arm and the opaque length depend on them.
        memset(a.data, 0, sizeof a.data);
        memset(b.data, 0, sizeof b.data);
        memset(a.ints, 0, sizeof a.ints);
        memset(b.ints, 0, sizeof b.ints);
        // The buffers are crossed on purpose: our decoder gets libtirpc's bytes, and libtirpc gets
        // ours.
        ASSERT_TRUE(ours_decode(c.k, theirs, &a));
        ASSERT_TRUE(tirpc_decode(c.k, ours.data(), uint32_t(ours.size()), &b));
        EXPECT_EQ(carried(c.k, a), carried(c.k, c.v));
        EXPECT_EQ(carried(c.k, b), carried(c.k, c.v));
    }
}
