/*
 * Checks two separate things: the identity texts of vdev_ident, and the merging of the results of
 * a command split over several devices. The GUID texts are compared with those of a Python
 * reference script. For the split commands, Piece stands in for one device's result, with its own
 * data, read position and sense bytes. The tests add pieces to a qln_multidev, translate the first
 * failure into the combined result, and read the data back through the combined buffer operations.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qln_multidev.h"
#include "vdev.h"

namespace {

TEST(vdev_ident, GuidTextsMatchTheReference) {
    const uint8_t guids[][16] = {
        {},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 35},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 36},
        {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61, 0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e},
        {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
        {0x80, 0, 0, 0, 0, 0, 0, 1, 0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67},
    };
    // One run of the script handles every GUID; it prints three words for each, in the order of
    // the arguments, and the loop below reads them in step.
    std::string cmd = "python3 " + bvtest_source_dir() + "/tests/vdev/guid_ref.py";
    for (auto &g : guids) cmd += " " + bvtest_hex(g, 16);
    FILE *f = popen(cmd.c_str(), "r");
    ASSERT_NE(nullptr, f);
    for (auto &g : guids) {
        char want_serial[64] = {}, want_ascii[64] = {}, want_expanded[64] = {};
        ASSERT_EQ(3, fscanf(f, "%63s %63s %63s", want_serial, want_ascii, want_expanded));
        // Sized for 12, 32 and 36 characters plus the terminator.
        char serial[13], ascii[33], expanded[37];
        brevan_guid_to_serial(g, serial);
        brevan_guid_to_ascii(g, ascii);
        brevan_expand_guid(g, expanded);
        EXPECT_STREQ(want_serial, serial) << bvtest_hex(g, 16);
        EXPECT_STREQ(want_ascii, ascii);
        EXPECT_STREQ(want_expanded, expanded);
    }
    pclose(f);
    char serial[13];
    brevan_guid_to_serial(guids[0], serial);
    EXPECT_STREQ("000000000000", serial);
}

TEST(vdev_ident, InquiryTextDecimalAndHex) {
    const uint8_t inq[12] = {0x00, 0x00, 0x05, 0x02, 0x1f, 0, 0, 0, 'A', 'B', 'C', 'D'};
    char buf[40];
    brevan_expand_inqdata(inq, 12, buf, sizeof buf);
    EXPECT_STREQ("000005021F000000ABCD", buf);
    brevan_expand_inqdata(inq, 12, buf, 19);  // room for 2 bytes after the hex digits
    EXPECT_STREQ("000005021F000000AB", buf);
    // One byte short of 16 digits and a terminator, so nothing is written rather than a cut
    // number.
    brevan_expand_inqdata(inq, 12, buf, 16);
    EXPECT_STREQ("", buf);
    brevan_expand_inqdata(inq, 7, buf, sizeof buf);
    EXPECT_STREQ("", buf);

    char t[24];
    itoa64(0xFFFFFFFF, 0xFFFFFFFF, t);
    EXPECT_STREQ("18446744073709551615", t);
    itoa64(0, 0, t);
    EXPECT_STREQ("0", t);

    uint8_t out[8];
    EXPECT_EQ(0, hexDecode("0123456789abcDEF", out));
    const uint8_t want[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    EXPECT_EQ(0, memcmp(want, out, 8));
    // Only the last character is bad, so the check has to reach the end of the string.
    EXPECT_EQ(-1, hexDecode("0123456789abcDEG", out));
}

// ---- split-command results ---------------------------------------------------------------------

struct Piece {
    // Must stay first: the buffer operations get a pointer to the result and cast it back to the
    // Piece.
    brevan_command_result res;
    uint8_t sense[18];
    std::string data;
    uint32_t pos;
};
// On entry n is the number of bytes wanted, on return the number given; null marks the end of the
// data.
void *piece_get(void *param, uint32_t *n) {
    auto *p = reinterpret_cast<Piece *>(param);
    uint32_t left = uint32_t(p->data.size()) - p->pos;
    *n = std::min(*n, left);
    if (!*n) return nullptr;
    void *at = &p->data[p->pos];
    p->pos += *n;
    return at;
}
int piece_pos(void *param) {
    return int(reinterpret_cast<Piece *>(param)->pos);
}
int piece_set(void *param, uint32_t pos) {
    reinterpret_cast<Piece *>(param)->pos = pos;
    return 0;
}
const brevan_buffer_ops kPieceOps = {piece_get, piece_pos, piece_set};
// Counts destructor calls. The destructor frees nothing, so the tests delete the pieces
// themselves.
int g_destroyed;
void piece_dtor(brevan_command_result *) {
    ++g_destroyed;
}

Piece *piece(const std::string &data) {
    auto *p = new Piece{};
    p->data = data;
    p->res.bufops = &kPieceOps;
    p->res.destructor = piece_dtor;
    p->res.dtor_user = 1;
    return p;
}

TEST(vdev_multidev, MergesTheFirstFailureAndWalksAcrossResults) {
    qln_multidev_result mr{};
    qln_multidev *md = &mr.md;
    mr.cres.bufops = &qln_multidev_bufops;
    Piece *a = piece("abcdef"), *b = piece("ghij");
    // This piece covers blocks 100..107 and the next one 108..115; the call returns the status of
    // the first failure so far, here none.
    EXPECT_EQ(0u, qln_multidev_add_res(md, &a->res, 100, 8));
    b->res.status = 0x604;
    b->res.host_status = 0;
    b->res.driver_status = 8;
    uint8_t *s = b->sense;
    s[0] = 0xF0;
    s[2] = 0x04;  // hardware error: reported as a medium error
    // The information field, big-endian in bytes 3..6: block 110, which lies within this piece's
    // range.
    s[3] = 0, s[4] = 0, s[5] = 0, s[6] = 110;
    s[12] = 0x44;
    s[13] = 0x01;
    b->res.sense_data = s;
    b->res.sense_data_len = 18;
    EXPECT_EQ(0x604u, qln_multidev_add_res(md, &b->res, 108, 8));

    qln_multidev_errxlat(md);
    EXPECT_EQ(0x604u, mr.cres.status);
    EXPECT_EQ(8, mr.cres.driver_status);
    ASSERT_EQ(md->sense_data, mr.cres.sense_data);
    // Key 4 has become 3, block 110 is kept, byte 12 is 0x10 and the old byte 13 is gone. Byte 7
    // counts the bytes after it: 18 - 8 = 10.
    const uint8_t want[18] = {0xF0, 0, 3, 0, 0, 0, 110, 10, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(want, mr.cres.sense_data, 18));

    std::string walked;
    uint32_t n = 4;
    while (void *p = mr.cres.bufops->getsegment(&mr.cres, &n)) {
        walked.append(static_cast<char *>(p), n);
        // Each call overwrites n with the length it gave, so the wish is renewed. The first call
        // gives 4 bytes, and the second can give only the 2 left in the first piece.
        n = 4;
    }
    EXPECT_EQ("abcdefghij", walked);
    EXPECT_EQ(10, mr.cres.bufops->getpos(&mr.cres));
    // Position 7 is one byte into the second piece, as the first holds 6, so the next segment is
    // hij.
    EXPECT_EQ(0, md_setpos(&mr.cres, 7));
    n = 100;
    void *p = md_getsegment(&mr.cres, &n);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ("hij", std::string(static_cast<char *>(p), n));
    EXPECT_EQ(-1, md_setpos(&mr.cres, 11));  // past the data

    g_destroyed = 0;
    qln_multidev_destroy(md);
    EXPECT_EQ(2, g_destroyed);
    EXPECT_EQ(nullptr, md->res.res_head);
    delete a;
    delete b;
}

TEST(vdev_multidev, SenseKeysAndInformationOutsideTheRange) {
    struct Case {
        // The first two fields go into sense bytes 0 and 2 of the failing piece; the want fields
        // are the bytes expected after translation.
        uint8_t sense0, key;
        uint32_t info;
        uint8_t want0, want_key, want_asc;
        uint32_t want_info;
    } cases[] = {
        {0xF0, 0x02, 120, 0x70, 2, 0x04, 0},  // outside 100..107: not copied; NOT READY kept
        {0xF0, 0x05, 107, 0xF0, 5, 0x04, 107},
        {0x70, 0x03, 101, 0x70, 3, 0x10, 0},  // not valid
        {0x72, 0x03, 101, 0x70, 3, 0x10, 0},  // not fixed format: only the key rule applies
    };
    for (const Case &c : cases) {
        qln_multidev_result mr{};
        Piece *a = piece("");
        a->res.status = 0x602;
        a->sense[0] = c.sense0;
        a->sense[2] = c.key;
        // The block numbers are below 256, so the lowest byte of the information field is enough.
        a->sense[6] = uint8_t(c.info);
        a->sense[12] = 0x04;
        a->res.sense_data = a->sense;
        a->res.sense_data_len = 18;
        qln_multidev_add_res(&mr.md, &a->res, 100, 8);
        qln_multidev_errxlat(&mr.md);
        const uint8_t *s = mr.cres.sense_data;
        ASSERT_NE(nullptr, s);
        EXPECT_EQ(c.want0, s[0]);
        EXPECT_EQ(c.want_key, s[2]);
        // Byte 12 goes in as 0x04 and survives for keys 2 and 5; with key 3 it is replaced by
        // 0x10.
        EXPECT_EQ(c.want_asc, s[12]);
        EXPECT_EQ(c.want_info, uint32_t(s[6]));
        delete a;
    }
    // With no failed result there is nothing to translate, and the sense pointer stays null.
    qln_multidev_result ok{};
    qln_multidev_errxlat(&ok.md);
    EXPECT_EQ(nullptr, ok.cres.sense_data);
}

}  // namespace
