/*
 * Checks the byte-order helpers against literal byte patterns, then the XDR padding and RPC record
 * marks against worked values.
 */
#include "bv_byteorder.h"

#include <cstring>
#include <gtest/gtest.h>

TEST(ByteOrder, LoadsAndStoresBothOrders) {
    uint8_t b[8];
    store_be64(b, 0x0102030405060708ULL);
    // Spelling out the bytes catches a store and a load that are wrong in the same way and would
    // still round-trip.
    const uint8_t be[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(memcmp(b, be, 8), 0);
    EXPECT_EQ(load_be64(b), 0x0102030405060708ULL);
    EXPECT_EQ(load_be32(b + 4), 0x05060708u);
    EXPECT_EQ(load_be16(b + 6), 0x0708u);
    EXPECT_EQ(load_le64(b), 0x0807060504030201ULL);
    EXPECT_EQ(load_le32(b), 0x04030201u);
    EXPECT_EQ(load_le16(b), 0x0201u);

    store_le32(b, 0xdeadbeef);
    EXPECT_EQ(b[0], 0xef);
    EXPECT_EQ(b[3], 0xde);
    store_le16(b, 0xa1b2);
    EXPECT_EQ(b[0], 0xb2);
    store_be16(b, 0xa1b2);
    EXPECT_EQ(b[0], 0xa1);
    // Only the top byte is set, and little-endian order puts it last.
    store_le64(b, 0xffULL << 56);
    EXPECT_EQ(b[7], 0xff);
    store_be32(b, 0x80000001u);  // high bit must not sign-extend on reload
    EXPECT_EQ(load_be32(b), 0x80000001u);
}

TEST(ByteOrder, XdrPadAndRecordMark) {
    // For 5 the remainder is 1, so 3 bytes are missing; a multiple of 4 needs none.
    const size_t pads[][2] = {{0, 0}, {1, 3}, {2, 2}, {3, 1}, {4, 0}, {5, 3}, {1023, 1}};
    for (auto &c : pads) EXPECT_EQ(xdr_pad(c[0]), c[1]) << c[0];

    // 28 is 0x1C, with bit 31 added for the last fragment.
    EXPECT_EQ(rpc_recmark(28, true), 0x8000001Cu);
    EXPECT_EQ(rpc_recmark(28, false), 28u);
    EXPECT_EQ(rpc_recmark_len(0x8000001Cu), 28u);
    EXPECT_TRUE(rpc_recmark_last(0x8000001Cu));
    EXPECT_FALSE(rpc_recmark_last(0x7fffffffu));
    EXPECT_EQ(rpc_recmark_len(0xffffffffu), 0x7fffffffu);
}
