// The label format's pure functions: recognition of sector-0 tables with their bounds, and the header
// text search kept inside bytes 0-510.
#include "bvlabel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bv_byteorder.h"

namespace {

// The three fields the recognition rules depend on. A row that leaves an entry out gets an
// all-zero one, whose type 0 is neither a header nor a data type.
struct E {
    uint8_t type;
    uint32_t start, size;
};

// Goes through bvlabel_put_entry, so the rows depend on the store and the recognition agreeing on
// the entry layout. Bytes 510 and 511 stay zero: the FOUND rows therefore also show that no
// signature is needed.
std::string sector0(E e1, E e2, E e3 = {}, E e4 = {}) {
    std::string s(512, '\0');
    E all[4] = {e1, e2, e3, e4};
    for (int n = 0; n < 4; ++n) {
        BvPartEntry p{};
        p.type = all[n].type;
        p.start = all[n].start;
        p.size = all[n].size;
        bvlabel_put_entry(reinterpret_cast<uint8_t *>(s.data()), n, p);
    }
    return s;
}

// Cuts the text at 512 bytes and replaces exactly as many, so the sector keeps its size and a
// shorter text is followed by NULs.
std::string header(const std::string &text) {
    std::string s(512, '\0');
    s.replace(0, std::min<size_t>(text.size(), 512), text.substr(0, 512));
    return s;
}

// The pointer is good only while the string lives; a temporary, as in u8(header(...)), lasts to
// the end of the full expression.
const uint8_t *u8(const std::string &s) {
    return reinterpret_cast<const uint8_t *>(s.data());
}

}  // namespace

TEST(bvlabel_format, RecognitionByTypesAndBounds) {
    // With 20000 sectors the last header place is 9759, since 9759 + 10240 = 19999 is still below
    // the size and 9760 is not. The header partition may end at the disk's end but not beyond:
    // start 1 with size 20000 gives 20001. In the wrapping row FFFFFFF0h + 20h is 10h in 32 bits,
    // which would pass for a place inside the disk, so the sum needs 64 bits.
    const uint64_t n = 20000;
    struct Row {
        const char *what;
        std::string s0;
        int want;
        uint32_t header_lba;
        uint8_t data_type;
    } rows[] = {
        {"plain 77h/88h", sector0({0x77, 1, 14335}, {0x88, 14336, 5664}), BVLABEL_FOUND, 1, 0x88},
        {"plain 77h/89h", sector0({0x77, 1, 14335}, {0x89, 14336, 5664}), BVLABEL_FOUND, 1, 0x89},
        {"logical volume", sector0({0x8E, 1, 2047}, {0x77, 2048, 12288}, {0x88, 14336, 5664}), BVLABEL_FOUND,
         2048, 0x88},
        {"77h and 77h, then 88h: header at 1",
         sector0({0x77, 1, 2047}, {0x77, 2048, 12288}, {0x88, 14336, 5664}), BVLABEL_FOUND, 1, 0x88},
        {"77h in entry 3, 88h in entry 4",
         sector0({0x83, 1, 100}, {0x83, 101, 100}, {0x77, 201, 12288}, {0x88, 12489, 7000}), BVLABEL_NONE, 0,
         0},
        {"entry 2 data type 83h", sector0({0x77, 1, 14335}, {0x83, 14336, 5664}), BVLABEL_NONE, 0, 0},
        {"header at 0", sector0({0x8E, 1, 10}, {0x77, 0, 12288}, {0x88, 14336, 5664}), BVLABEL_MALFORMED, 0,
         0x88},
        {"header at N", sector0({0x8E, 1, 10}, {0x77, 20000, 12288}, {0x88, 14336, 5664}), BVLABEL_MALFORMED,
         20000, 0x88},
        {"no room for the table area", sector0({0x8E, 1, 10}, {0x77, 9760, 100}, {0x88, 14336, 5664}),
         BVLABEL_MALFORMED, 9760, 0x88},
        {"last room for the table area", sector0({0x8E, 1, 10}, {0x77, 9759, 100}, {0x88, 14336, 5664}),
         BVLABEL_FOUND, 9759, 0x88},
        {"header entry past the end", sector0({0x77, 1, 20000}, {0x88, 14336, 5664}), BVLABEL_MALFORMED, 1,
         0x88},
        {"header entry that wraps 32 bits", sector0({0x77, 0xFFFFFFF0u, 0x20}, {0x88, 14336, 5664}),
         BVLABEL_MALFORMED, 1, 0x88},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        BvLabelPlace p{};
        EXPECT_EQ(r.want, bvlabel_recognise(u8(r.s0), n, &p));
        // The place is filled for a malformed label too, so only the NONE rows skip these checks.
        if (r.want != BVLABEL_NONE) {
            EXPECT_EQ(r.header_lba, p.header_lba);
            EXPECT_EQ(r.data_type, p.data_type);
        }
    }
    // An unknown size makes every label malformed.
    EXPECT_EQ(BVLABEL_MALFORMED, bvlabel_recognise(u8(rows[0].s0), 0, nullptr));
}

TEST(bvlabel_format, HeaderSearchStaysInsideTheText) {
    // " qguid=" stands before " guid=" on purpose: a search without the leading blank would stop
    // at Q.
    std::string h = header(
        "<BrevanPartition version=\"3.0\" size=\"12\" owner=\"a\" qguid=\"Q\" "
        "dataStartAtSectorNo=\"14336\"/>\n<PhysicalDev guid=\"G\"/>\n");
    size_t b = 0, e = 0;
    ASSERT_EQ(0, bvlabel_value(u8(h), " qguid=", &b, &e));
    EXPECT_EQ("Q", h.substr(b, e - b));
    ASSERT_EQ(0, bvlabel_value(u8(h), " guid=", &b, &e));
    EXPECT_EQ("G", h.substr(b, e - b));  // " guid=" never matches qguid
    uint32_t v = 0;
    EXPECT_EQ(0, bvlabel_size(u8(h), &v));
    EXPECT_EQ(12u, v);
    EXPECT_EQ(0, bvlabel_data_start(u8(h), 20000, &v));
    EXPECT_EQ(14336u, v);
    // The limit itself is allowed, so 14336 fails only once the size drops to 14335.
    EXPECT_EQ(-1, bvlabel_data_start(u8(h), 14335, &v));  // beyond the disk
    EXPECT_EQ(-1, bvlabel_value(u8(h), " checksum=", &b, &e));

    struct Bad {
        const char *what;
        std::string text;
    } sizes[] = {
        {"no quote", " size=12 "},      {"blank before the quote", " size= \"12\""},
        {"sign", " size=\"+12\""},      {"hex", " size=\"0x10\""},
        {"empty", " size=\"\""},        {"over 5 MB", " size=\"5242881\""},
        {"unterminated", " size=\"12"}, {"digits past a NUL", std::string(" size=\"1\0\"", 10)},
    };
    // The row with the embedded NUL passes its length of 10, because a plain literal would end at
    // the NUL and lose the closing quote under test.
    for (const Bad &s : sizes) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(-1, bvlabel_size(u8(header(s.text)), &v));
    }
    // 5242880 is 500000h, the largest length accepted; one more is the "over 5 MB" row.
    EXPECT_EQ(0, bvlabel_size(u8(header(" size=\"5242880\"")), &v));

    // Byte 511 is never text: a sector without a NUL ends its search at byte 510.
    std::string full(512, 'x');
    // The 11 characters fill bytes 500 to 510, with the opening quote at 506, so the value ends on
    // the last byte that counts as text.
    full.replace(500, 11, " guid=\"abc\"");  // the closing quote would be byte 510
    EXPECT_EQ(511u, bvlabel_text_len(u8(full)));
    EXPECT_EQ(0, bvlabel_value(u8(full), " guid=", &b, &e));
    full[510] = 'x';
    full[511] = '"';
    // The name and its opening quote are still found, hence -2 for the missing quote and not -1
    // for an absent name.
    EXPECT_EQ(-2, bvlabel_value(u8(full), " guid=", &b, &e));
}

TEST(bvlabel_format, TextsTheHeaderCarries) {
    EXPECT_TRUE(bvlabel_is_uuid_text("6a0b1c2d-3E4F-5061-7283-940a1b2c3d4e", 36));
    // In order: no hyphens, one digit short, a letter beyond f, and a hyphen shifted by one place
    // while the length stays 36.
    for (const char *bad : {"6a0b1c2d3e4f50617283940a1b2c3d4e", "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4",
                            "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4g", "6a0b1c2d-3e4f-50617-283-940a1b2c3d4e"})
        EXPECT_FALSE(bvlabel_is_uuid_text(bad, strlen(bad))) << bad;
    EXPECT_TRUE(bvlabel_is_safe_value("host-2.a_b c", 12));
    for (const char *bad : {"a\"b", "a<b", "a>b", "a&b", "a'b", "a\tb", "a\x7f"})
        EXPECT_FALSE(bvlabel_is_safe_value(bad, strlen(bad))) << bad;
    // The length is given by hand, as strlen would stop at the NUL and test only "a".
    EXPECT_FALSE(bvlabel_is_safe_value("a\0b", 3));
    // A value holding a name the header is searched for would shadow that attribute.
    for (const char *bad : {"x guid=", "x qguid=", "x size=", "x owner=", "x checksum=", "x signature=",
                            "dataStartAtSectorNo="})
        EXPECT_FALSE(bvlabel_is_safe_value(bad, strlen(bad))) << bad;
    EXPECT_TRUE(bvlabel_is_safe_value("token==", 7));  // an equals sign alone is harmless
}
