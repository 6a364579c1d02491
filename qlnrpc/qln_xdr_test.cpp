/*
 * Checks the XDR codecs by running them over a memory stream and comparing exact wire bytes,
 * return values and the memory left behind. The encode and decode helpers each set up a fresh
 * stream around a codec passed as a lambda, while unit and cat build the expected or incoming
 * bytes by hand. One codec function serves encode, decode and free, so several tests decode an
 * object and then hand the same object to free mode, where freed pointers must come back null. The
 * last two tests cover the allocation limit and the undefined symbols of the built library.
 */
#include "qln_xdr.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bvtest_util.h"

using namespace qlnrpc;

namespace {

using Bytes = std::vector<uint8_t>;

// Runs fn on an encode stream and answers the bytes written and fn's result.
Bytes encode(const std::function<bool_t(XDR *)> &fn, bool_t *ok = nullptr, uint32_t cap = 256) {
    // The buffer is cut at the stream position even when fn fails, so a test can also look at what
    // a refused encode had already written. Output larger than cap makes the codec fail rather
    // than grow the buffer.
    std::vector<char> buf(cap);
    XDR x;
    qln_xdrmem_create(&x, buf.data(), cap, XDR_ENCODE);
    bool_t r = fn(&x);
    if (ok) *ok = r;
    return Bytes(buf.begin(), buf.begin() + xdr_getpos(&x));
}

// Takes the bytes by value because the stream wants a writable pointer. The copy dies on return,
// so a decoded object must own its memory and not point into the stream.
bool_t decode(Bytes b, const std::function<bool_t(XDR *)> &fn) {
    XDR x;
    qln_xdrmem_create(&x, reinterpret_cast<char *>(b.data()), uint32_t(b.size()), XDR_DECODE);
    return fn(&x);
}

// One XDR unit, high byte first: 0x01020304 becomes 1, 2, 3, 4.
Bytes unit(uint32_t v) {
    return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One small-integer codec, driven through a 64-bit value.
enum class Small { Char, UChar, Short, UShort, Bool };

// The value goes in and out through v: it is narrowed to the codec's own type, and whatever the
// codec leaves there is written back, whether or not the call succeeded.
bool_t run_small(Small k, XDR *x, int64_t *v) {
    bool_t ok = 0;
    switch (k) {
        case Small::Char: {
            // The write-back below goes through unsigned char, so a stored byte of 200 reads as
            // 200 and not as -56 where char is signed.
            char c = char(*v);
            ok = qln_xdr_char(x, &c);
            *v = static_cast<unsigned char>(c);
            break;
        }
        case Small::UChar: {
            unsigned char c = static_cast<unsigned char>(*v);
            ok = qln_xdr_u_char(x, &c);
            *v = c;
            break;
        }
        case Small::Short: {
            int16_t s = int16_t(*v);
            ok = qln_xdr_short(x, &s);
            *v = s;
            break;
        }
        case Small::UShort: {
            uint16_t s = uint16_t(*v);
            ok = qln_xdr_u_short(x, &s);
            *v = s;
            break;
        }
        case Small::Bool: {
            // Passed on unnormalised, so the 7 in the encode table reaches the codec and the 1 on
            // the wire is the codec's doing.
            bool_t b = bool_t(*v);
            ok = qln_xdr_bool(x, &b);
            *v = b;
            break;
        }
    }
    return ok;
}

}  // namespace

// The deliberate range rules of the small types, both ways.
TEST(qlnrpc_xdr, SmallIntegerRanges) {
    // The unit is compared even where ok is false. A char of 200 is -56 when signed, which
    // sign-extends to 0xFFFFFFC8; that unit must be in the buffer although the call reports
    // failure.
    struct Enc {
        Small k;
        int64_t value;
        uint32_t unit;
        bool ok;
    } enc_cases[] = {
        {Small::Char, 65, 65, true},
        {Small::Char, 200, 0xFFFFFFC8u, false},  // signed character: unit written, then refused
        {Small::UChar, 200, 200, true},
        {Small::Short, -32768, 0xFFFF8000u, true},
        {Small::Short, 1234, 1234, true},
        {Small::UShort, 65535, 0xFFFF, true},
        {Small::Bool, 7, 1, true},
        {Small::Bool, 0, 0, true},
    };
    for (const Enc &c : enc_cases) {
        // A copy, since run_small writes its result back through the pointer.
        int64_t v = c.value;
        bool_t ok;
        Bytes b = encode([&](XDR *x) { return run_small(c.k, x, &v); }, &ok);
        EXPECT_EQ(b, unit(c.unit)) << int(c.k) << " " << c.value;
        EXPECT_EQ(bool(ok), c.ok) << int(c.k) << " " << c.value;
    }

    // Decoding is not the mirror of encoding. A short accepts units 0 to 65535, so 32768 is stored
    // as -32768 while the sign-extended 0xFFFF8000 is refused. An unsigned char also accepts units
    // up to 65535 but keeps the low eight bits: 321 - 256 = 65.
    struct Dec {
        Small k;
        uint32_t unit;
        bool ok;
        int64_t stored;
    } dec_cases[] = {
        {Small::Char, 200, true, 200},
        {Small::Char, 255, true, 255},
        {Small::Char, 256, false, 0},
        {Small::Char, 0xFFFFFFC8u, false, 0},
        {Small::Short, 0xFFFF8000u, false, 0},  // what encoding -32768 wrote
        {Small::Short, 32768, true, -32768},
        {Small::UShort, 65535, true, 65535},
        {Small::UShort, 65536, false, 0},
        {Small::UChar, 321, true, 65},
        {Small::UChar, 65535, true, 255},
        {Small::UChar, 65536, false, 0},
        {Small::Bool, 5, true, 1},
    };
    for (const Dec &c : dec_cases) {
        int64_t v = 0;
        bool_t ok = decode(unit(c.unit), [&](XDR *x) { return run_small(c.k, x, &v); });
        EXPECT_EQ(bool(ok), c.ok) << int(c.k) << " " << c.unit;
        // For refused units the stored column is only a filler and is not compared.
        if (c.ok) {
            EXPECT_EQ(v, c.stored) << int(c.k) << " " << c.unit;
        }
    }
}

TEST(qlnrpc_xdr, OpaqueStringAndArrayEdges) {
    char five[5] = {1, 2, 3, 4, 5};
    // Five bytes are padded with three zeros to reach a multiple of four. A length of 0 writes
    // nothing at all, because opaque data carries no count.
    EXPECT_EQ(encode([&](XDR *x) { return qln_xdr_opaque(x, five, 5); }), (Bytes{1, 2, 3, 4, 5, 0, 0, 0}));
    EXPECT_TRUE(encode([&](XDR *x) { return qln_xdr_opaque(x, five, 0); }).empty());

    // Null and the empty string share one wire form, a length of 0, so null does not survive a
    // round trip: the decode below yields an allocated empty string.
    char *null_str = nullptr;
    EXPECT_EQ(encode([&](XDR *x) { return qln_xdr_wrapstring(x, &null_str); }), unit(0));

    char *s = nullptr;
    ASSERT_TRUE(decode(unit(0), [&](XDR *x) { return qln_xdr_wrapstring(x, &s); }));
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "");
    // Free mode must also reset the pointer, so that a second free or a later decode does not meet
    // a stale address.
    EXPECT_TRUE(qln_xdr_free(xdr_proc<qln_xdr_wrapstring>, &s));
    EXPECT_EQ(s, nullptr);

    int32_t *arr = nullptr;
    // Starts at a wrong value so that the decode has to store the 0 itself.
    uint32_t n = 99;
    // Each call works on the same arr and n, so what one decode leaves behind is the input of the
    // encode and free calls further down. Only the maximum changes.
    auto arr_codec = [&](XDR *x, uint32_t max) {
        return qln_xdr_array(x, &arr, &n, max, sizeof(int32_t), xdr_proc<qln_xdr_int>);
    };
    ASSERT_TRUE(decode(unit(0), [&](XDR *x) { return arr_codec(x, 10); }));
    EXPECT_EQ(n, 0u);
    EXPECT_NE(arr, nullptr);  // count 0 still allocates
    free(arr);
    // Back to null, so the next check really shows that a refused count of 3 allocated nothing.
    arr = nullptr;

    // A count above the maximum fails both ways but is still released in free mode.
    EXPECT_FALSE(decode(cat({unit(3), unit(1), unit(2), unit(3)}), [&](XDR *x) { return arr_codec(x, 2); }));
    EXPECT_EQ(arr, nullptr);
    ASSERT_TRUE(decode(cat({unit(3), unit(1), unit(2), unit(3)}), [&](XDR *x) { return arr_codec(x, 3); }));
    bool_t ok;
    // arr now holds three elements, and a maximum of 2 must stop the encode as well.
    encode([&](XDR *x) { return arr_codec(x, 2); }, &ok);
    EXPECT_FALSE(ok);
    // There is no stream behind this XDR, only the operation, because free mode neither reads nor
    // writes units. It releases three elements here although the maximum passed is 2; applying the
    // limit would leak them.
    XDR fx{};
    fx.x_op = XDR_FREE;
    EXPECT_TRUE(arr_codec(&fx, 2));
    EXPECT_EQ(arr, nullptr);

    // count x elsize beyond 32 bits fails before allocating.
    void *big = nullptr;
    uint32_t bn;
    // 0x40000000 elements of 8 bytes make 0x200000000, whose low 32 bits are 0. A size computed in
    // 32 bits would ask for an empty block and then fill it with a huge count of elements.
    EXPECT_FALSE(decode(unit(0x40000000), [&](XDR *x) {
        return qln_xdr_array(x, &big, &bn, XDR_NOBOUND, 8, xdr_proc<qln_xdr_int64_t>);
    }));
    EXPECT_EQ(big, nullptr);
}

TEST(qlnrpc_xdr, MemoryStreamBounds) {
    char buf[24];
    XDR x;
    qln_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    int32_t v = 7;
    // Six units of four bytes fill the 24-byte buffer exactly.
    for (int i = 0; i < 6; i++) EXPECT_TRUE(qln_xdr_int(&x, &v)) << i;
    // The refused seventh unit must leave x_handy at 0; subtracting 4 anyway would wrap it to a
    // huge remainder.
    EXPECT_FALSE(qln_xdr_int(&x, &v));
    EXPECT_EQ(x.x_handy, 0u);

    qln_xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
    // The position just past the last byte is valid and leaves 0 bytes; one further is refused.
    // Going back to 4 must restore 24 - 4 = 20 bytes.
    EXPECT_TRUE(xdr_setpos(&x, 24));
    EXPECT_EQ(x.x_handy, 0u);
    EXPECT_FALSE(xdr_setpos(&x, 25));
    EXPECT_TRUE(xdr_setpos(&x, 4));
    EXPECT_EQ(x.x_handy, 20u);
    EXPECT_EQ(xdr_getpos(&x), 4u);
    char six[6];
    // One byte more than the 20 left. The length is checked before any copying, so the six-byte
    // target is never written and the position stays put.
    EXPECT_FALSE(xdr_getbytes(&x, six, 21));
    EXPECT_EQ(xdr_getpos(&x), 4u);

    // inline hands out the buffer itself and moves past it; null when too few bytes are left.
    qln_xdrmem_create(&x, buf, sizeof buf, XDR_ENCODE);
    char *p = xdr_inline(&x, 8);
    ASSERT_EQ(p, buf);
    // Each put moves p on by one unit, so two calls fill the 8 bytes reserved above. The stream
    // position had already moved when the space was handed out.
    ixdr_put_int32(p, -2);
    ixdr_put_int32(p, 0x01020304);
    EXPECT_EQ(xdr_getpos(&x), 8u);
    EXPECT_EQ(Bytes(buf, buf + 8), cat({unit(0xFFFFFFFE), unit(0x01020304)}));
    // 24 - 8 = 16 bytes are left, so 17 is one too many.
    EXPECT_EQ(xdr_inline(&x, 17), nullptr);
    qln_xdrmem_create(&x, buf, sizeof buf, XDR_DECODE);
    char *q = xdr_inline(&x, 8);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(ixdr_get_int32(q), -2);
    EXPECT_EQ(ixdr_get_int32(q), 0x01020304);
}

namespace {

// Holds a pointer of its own, so freeing an array of these, or a pointer to one, has to run the
// element codec before releasing the outer block.
struct Inner {
    int32_t v;
    char *name;
};
bool_t xdr_Inner(XDR *x, Inner *in) {
    return qln_xdr_int(x, &in->v) && qln_xdr_wrapstring(x, &in->name);
}

// The fields cover the primitives one by one, with counts next to the pointers they describe. The
// fixed array has an odd length to force padding, and disc says which member of arm is in use.
struct All {
    int32_t i;
    uint32_t u;
    int32_t l;
    uint32_t ul;
    uint32_t e;
    bool_t b;
    int64_t h;
    uint64_t uh;
    int16_t s;
    uint16_t us;
    char c;
    unsigned char uc;
    char fixed[3];
    uint32_t blen;
    char *bval;
    char *str;
    uint32_t alen;
    Inner *aval;
    int32_t vec[2];
    int32_t disc;
    union {
        int32_t i;
        uint64_t h;
    } arm;
    Inner *ptr;
    netobj no;
    des_block db;
};

// The arm codecs take void * so that they fit the table of discriminants without a cast of the
// function pointer.
bool_t xdr_arm_int(XDR *x, void *p) {
    return qln_xdr_int(x, static_cast<int32_t *>(p));
}
bool_t xdr_arm_hyper(XDR *x, void *p) {
    return qln_xdr_uint64_t(x, static_cast<uint64_t *>(p));
}
// The entry with the null procedure ends the list; its 0 is not a discriminant that can match.
const xdr_discrim k_arms[] = {{1, xdr_arm_int}, {2, xdr_arm_hyper}, {0, nullptr}};

// The order of the calls is the wire order. The chain stops at the first codec that fails, in free
// mode too, so a codec that wrongly refuses to free would leave the memory of the fields after it
// allocated. A new field must be added here once and then works in all three modes.
bool_t xdr_All(XDR *x, All *a) {
    return qln_xdr_int(x, &a->i) && qln_xdr_u_int(x, &a->u) && qln_xdr_long(x, &a->l) &&
           qln_xdr_u_long(x, &a->ul) && qln_xdr_enum(x, &a->e) && qln_xdr_bool(x, &a->b) &&
           qln_xdr_int64_t(x, &a->h) && qln_xdr_uint64_t(x, &a->uh) && qln_xdr_short(x, &a->s) &&
           qln_xdr_u_short(x, &a->us) && qln_xdr_char(x, &a->c) && qln_xdr_u_char(x, &a->uc) &&
           qln_xdr_opaque(x, a->fixed, 3) && qln_xdr_bytes(x, &a->bval, &a->blen, 8) &&
           qln_xdr_string(x, &a->str, 16) &&
           qln_xdr_array(x, &a->aval, &a->alen, 4, sizeof(Inner), xdr_proc<xdr_Inner>) &&
           qln_xdr_vector(x, a->vec, 2, sizeof(int32_t), xdr_proc<qln_xdr_int>) &&
           qln_xdr_union(x, &a->disc, &a->arm, k_arms, qln_xdr_void) &&
           qln_xdr_pointer(x, &a->ptr, sizeof(Inner), xdr_proc<xdr_Inner>) && xdr_netobj(x, &a->no) &&
           xdr_des_block(x, &a->db);
}

}  // namespace

// Every primitive in one record: the exact wire bytes, the decode back, and free releasing it all.
TEST(qlnrpc_xdr, EveryPrimitiveInThreeModes) {
    // The source record points at arrays on the stack, so it may be encoded but must not be passed
    // to qln_xdr_free. Only the decoded copy owns heap memory.
    char bval[2] = {char(0xAA), char(0xBB)};
    char str[] = "hey", a_name[] = "a", empty[] = "", xyz[] = "xyz", nob[1] = {0x5A};
    Inner elems[2] = {{1, a_name}, {2, empty}};
    Inner pointee = {3, xyz};
    All a{};
    a.i = -1, a.u = 0x80000000u, a.l = 5, a.ul = 6, a.e = 2, a.b = 1, a.h = -2, a.uh = 0x0102030405060708ull;
    a.s = 1234, a.us = 40000, a.c = 'A', a.uc = 255;
    a.fixed[0] = 9, a.fixed[1] = 8, a.fixed[2] = 7;
    a.blen = 2, a.bval = bval, a.str = str, a.alen = 2, a.aval = elems;
    a.vec[0] = 10, a.vec[1] = 11, a.disc = 2, a.arm.h = 0x1122334455667788ull, a.ptr = &pointee;
    a.no = {1, nob};
    for (int k = 0; k < 8; k++) a.db.c[k] = char(k);

    // 64-bit values take two units, high half first, so -2 is 0xFFFFFFFF then 0xFFFFFFFE. The
    // fixed opaque and the vector have no count before them, while bytes, strings and the array
    // do. The pointer is a 1 followed by its target. In all this is 152 bytes, which fits the
    // helper's default of 256.
    Bytes want = cat({unit(0xFFFFFFFF),
                      unit(0x80000000),
                      unit(5),
                      unit(6),
                      unit(2),
                      unit(1),
                      unit(0xFFFFFFFF),
                      unit(0xFFFFFFFE),
                      unit(0x01020304),
                      unit(0x05060708),
                      unit(1234),
                      unit(40000),
                      unit('A'),
                      unit(255),
                      {9, 8, 7, 0},
                      unit(2),
                      {0xAA, 0xBB, 0, 0},
                      unit(3),
                      {'h', 'e', 'y', 0},
                      unit(2),
                      unit(1),
                      unit(1),
                      {'a', 0, 0, 0},
                      unit(2),
                      unit(0),
                      unit(10),
                      unit(11),
                      unit(2),
                      unit(0x11223344),
                      unit(0x55667788),
                      unit(1),
                      unit(3),
                      unit(3),
                      {'x', 'y', 'z', 0},
                      unit(1),
                      {0x5A, 0, 0, 0},
                      {0, 1, 2, 3, 4, 5, 6, 7}});
    bool_t ok;
    Bytes got = encode([&](XDR *x) { return xdr_All(x, &a); }, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(got, want);

    // Zeroed first, because a decode fills a non-null buffer in place: leftover garbage in a
    // pointer would be written through, and null asks for an allocation.
    All d{};
    ASSERT_TRUE(decode(got, [&](XDR *x) { return xdr_All(x, &d); }));
    EXPECT_EQ(d.i, -1);
    EXPECT_EQ(d.u, 0x80000000u);
    EXPECT_EQ(d.h, -2);
    EXPECT_EQ(d.uh, 0x0102030405060708ull);
    EXPECT_EQ(d.s, 1234);
    EXPECT_EQ(d.us, 40000);
    EXPECT_EQ(d.c, 'A');
    EXPECT_EQ(d.uc, 255);
    EXPECT_EQ(std::string(d.fixed, 3), std::string("\x09\x08\x07", 3));
    ASSERT_EQ(d.blen, 2u);
    EXPECT_EQ(std::string(d.bval, 2), "\xAA\xBB");
    EXPECT_STREQ(d.str, "hey");
    ASSERT_EQ(d.alen, 2u);
    EXPECT_EQ(d.aval[0].v, 1);
    EXPECT_STREQ(d.aval[0].name, "a");
    EXPECT_STREQ(d.aval[1].name, "");
    EXPECT_EQ(d.vec[1], 11);
    EXPECT_EQ(d.arm.h, 0x1122334455667788ull);
    ASSERT_NE(d.ptr, nullptr);
    EXPECT_STREQ(d.ptr->name, "xyz");
    EXPECT_EQ(d.no.n_len, 1u);
    EXPECT_EQ(d.db.c[7], 7);

    // One call walks the whole record, including the names inside the array elements and behind
    // ptr.
    EXPECT_TRUE(qln_xdr_free(xdr_proc<xdr_All>, &d));
    EXPECT_EQ(d.bval, nullptr);
    EXPECT_EQ(d.str, nullptr);
    EXPECT_EQ(d.aval, nullptr);
    EXPECT_EQ(d.ptr, nullptr);
    EXPECT_EQ(d.no.n_bytes, nullptr);
}

TEST(qlnrpc_xdr, BoundsDefaultsAndFailedDecodes) {
    // bytes: a count above the maximum fails both ways; a caller's buffer is filled in place.
    char buf4[4] = {1, 2, 3, 4};
    char *bp = buf4;
    uint32_t blen = 4;
    bool_t ok;
    // Four bytes against a maximum of 3.
    encode([&](XDR *x) { return qln_xdr_bytes(x, &bp, &blen, 3); }, &ok);
    EXPECT_FALSE(ok);
    char mine[8] = {};
    char *mp = mine;
    ASSERT_TRUE(
        decode(cat({unit(3), {7, 8, 9, 0}}), [&](XDR *x) { return qln_xdr_bytes(x, &mp, &blen, 8); }));
    EXPECT_EQ(mp, mine);
    EXPECT_EQ(std::string(mine, 3), "\x07\x08\x09");
    // Unlike an array, where a count of 0 still allocates, an empty byte string must leave a null
    // pointer null.
    char *np = nullptr;
    ASSERT_TRUE(decode(unit(0), [&](XDR *x) { return qln_xdr_bytes(x, &np, &blen, 8); }));
    EXPECT_EQ(np, nullptr);  // count 0 leaves the pointer alone

    // string: above the maximum fails to decode; in free mode it fails and stays allocated.
    char *s = nullptr;
    EXPECT_FALSE(decode(cat({unit(5), {'a', 'b', 'c', 'd', 'e', 0, 0, 0}}),
                        [&](XDR *x) { return qln_xdr_string(x, &s, 4); }));
    EXPECT_EQ(s, nullptr);
    ASSERT_TRUE(decode(cat({unit(5), {'a', 'b', 'c', 'd', 'e', 0, 0, 0}}),
                       [&](XDR *x) { return qln_xdr_string(x, &s, 5); }));
    XDR fx{};
    fx.x_op = XDR_FREE;
    // Strings keep the limit in free mode, unlike arrays, so they have to be freed with a maximum
    // at least as large as their length: 4 is refused for five characters, 5 works.
    EXPECT_FALSE(qln_xdr_string(&fx, &s, 4));
    EXPECT_NE(s, nullptr);
    EXPECT_TRUE(qln_xdr_string(&fx, &s, 5));
    EXPECT_EQ(s, nullptr);

    // A truncated decode keeps what it allocated; free releases it (the leak checker watches).
    Inner in{};
    // The length promises six characters but only two bytes follow, so the failure comes after
    // name has been allocated. The caller has to free an object even when its decode failed.
    EXPECT_FALSE(decode(cat({unit(1), unit(6), {'a', 'b'}}), [&](XDR *x) { return xdr_Inner(x, &in); }));
    EXPECT_NE(in.name, nullptr);
    qln_xdr_free(xdr_proc<xdr_Inner>, &in);
    EXPECT_EQ(in.name, nullptr);

    // union: default arm, and no match without a default.
    int32_t disc = 0, arm = 0;
    // 9 matches neither arm, so the default runs; being void, it needs no bytes after the
    // discriminant. With no default the same input has to fail.
    EXPECT_TRUE(decode(unit(9), [&](XDR *x) { return qln_xdr_union(x, &disc, &arm, k_arms, qln_xdr_void); }));
    EXPECT_EQ(disc, 9);
    EXPECT_FALSE(decode(unit(9), [&](XDR *x) { return qln_xdr_union(x, &disc, &arm, k_arms, nullptr); }));
    ASSERT_TRUE(decode(cat({unit(1), unit(77)}),
                       [&](XDR *x) { return qln_xdr_union(x, &disc, &arm, k_arms, nullptr); }));
    EXPECT_EQ(arm, 77);

    // pointer: 0 sets null, and a null pointer encodes as one 0 unit.
    Inner *ptr = nullptr;
    EXPECT_EQ(encode([&](XDR *x) { return qln_xdr_pointer(x, &ptr, sizeof(Inner), xdr_proc<xdr_Inner>); }),
              unit(0));
    EXPECT_TRUE(decode(unit(0),
                       [&](XDR *x) { return qln_xdr_pointer(x, &ptr, sizeof(Inner), xdr_proc<xdr_Inner>); }));
    EXPECT_EQ(ptr, nullptr);

    // 64-bit values are stored only when both halves were read.
    int64_t h = 5;
    EXPECT_FALSE(decode(unit(1), [&](XDR *x) { return qln_xdr_int64_t(x, &h); }));
    EXPECT_EQ(h, 5);
}

// A decoded character of 128 to 255 must not stop the free of the fields after it.
TEST(qlnrpc_xdr, FreeAfterHighCharacterReleasesLaterFields) {
    struct Rec {
        char c;
        char *s;
    } r{};
    auto codec = [](XDR *x, Rec *p) { return qln_xdr_char(x, &p->c) && qln_xdr_wrapstring(x, &p->s); };
    // 200 is above 127, a value the encoder refuses for a signed char. If free mode applied that
    // check, the chain would stop at c and s would leak.
    ASSERT_TRUE(decode(cat({unit(200), unit(2), {'o', 'k', 0, 0}}), [&](XDR *x) { return codec(x, &r); }));
    EXPECT_EQ(static_cast<unsigned char>(r.c), 200);
    XDR fx{};
    fx.x_op = XDR_FREE;
    EXPECT_TRUE(codec(&fx, &r));
    EXPECT_EQ(r.s, nullptr);
}

// A peer's count must not make a decode allocate without bound.
TEST(qlnrpc_xdr, AllocationLimit) {
    // The limit is set without naming a stream, so it applies to later decodes as well and has to
    // be put back at the end.
    size_t old = qln_xdr_alloc_limit();
    EXPECT_EQ(old, size_t(64) << 20);
    qln_xdr_set_alloc_limit(1000);
    // All 2000 promised bytes are present, so the refusals below come from the limit and not from
    // a short input.
    Bytes big = cat({unit(2000), Bytes(2000, 0x11)});
    char *p = nullptr;
    uint32_t n;
    EXPECT_FALSE(decode(big, [&](XDR *x) { return qln_xdr_bytes(x, &p, &n, XDR_NOBOUND); }));
    EXPECT_EQ(p, nullptr);
    EXPECT_FALSE(decode(big, [&](XDR *x) { return qln_xdr_wrapstring(x, &p); }));
    EXPECT_EQ(p, nullptr);
    void *arr = nullptr;
    // The limit counts bytes, not elements: 300 elements of 4 bytes make 1200, above the 1000
    // allowed.
    EXPECT_FALSE(decode(unit(300), [&](XDR *x) {
        return qln_xdr_array(x, &arr, &n, XDR_NOBOUND, 4, xdr_proc<qln_xdr_int>);
    }));
    EXPECT_EQ(arr, nullptr);
    // Encode is not limited, and a raised limit lets the same bytes through.
    std::string body(2000, 'x');
    char *bp = body.data();
    uint32_t len = 2000;
    bool_t ok;
    // The limit is still 1000 here. The larger capacity is needed because the count and 2000 bytes
    // do not fit the helper's default buffer.
    encode([&](XDR *x) { return qln_xdr_bytes(x, &bp, &len, XDR_NOBOUND); }, &ok, 4096);
    EXPECT_TRUE(ok);
    qln_xdr_set_alloc_limit(4096);
    EXPECT_TRUE(decode(big, [&](XDR *x) { return qln_xdr_bytes(x, &p, &n, XDR_NOBOUND); }));
    free(p);
    // Only EXPECT checks are used above, so a failed one does not return early and this line still
    // runs.
    qln_xdr_set_alloc_limit(old);
}

// The management library takes this library alone: it must need no socket or cryptography symbol.
TEST(qlnrpc_xdr, LibraryNeedsNoSocketOrCrypto) {
    int rc = -1;
    // nm -u lists the symbols the library expects from elsewhere, and -C prints C++ names in
    // readable form.
    std::string out = bvtest_run(std::string("nm -u -C ") + QLNRPC_XDR_LIB, &rc);
    ASSERT_EQ(rc, 0) << out;
    // The leading space ties a name to its start in the nm output, so a longer name that merely
    // contains it does not match. The last three are looked for anywhere.
    for (const char *sym :
         {" socket", " connect", " send", " recv", " poll", " select", " bind", "EVP_", "MD5", "SSL"}) {
        EXPECT_EQ(out.find(sym), std::string::npos) << sym << " in\n" << out;
    }
}
