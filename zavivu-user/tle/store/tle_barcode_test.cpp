/*
 * Checks barcode creation and its base-36 and decimal arithmetic with tables of inputs and
 * expected strings. GetNewBarCode is run through its three forms and its refusals, and the trace
 * file shows whether a refusal was logged. The helpers it uses are then called directly for
 * carries, widths and lengths that a range would not show as plainly.
 */
#include "tle_barcode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bvntrace.h"
#include "bvtest_sysroot.h"

namespace {

// Cuts each string to 12 characters; the zeroed record supplies the terminator.
BARCODE_RANGE range(const char *start, const char *end) {
    BARCODE_RANGE r{};
    memcpy(r.sStartBarCode, start, std::min(strlen(start), sizeof r.sStartBarCode - 1));
    memcpy(r.sEndBarCode, end, std::min(strlen(end), sizeof r.sEndBarCode - 1));
    return r;
}

TEST(tle_barcode, NewBarcodes) {
    BvTestSysroot root;
    // 46655 is 36^3 - 1 ("ZZZ") and 60466175 is 36^5 - 1 ("ZZZZZ"), the largest values of the
    // 3-digit and 5-digit parts. VID 46656 becomes "1000", which makes nine characters and is
    // still accepted.
    struct Case {
        const char *start;  // null: no range
        const char *end;
        uint32_t vid;
        uint32_t counter;
        const char *want;
    } cases[] = {
        {nullptr, nullptr, 5, 1, "00500001"},
        {"", "ZZZZZZ", 5, 1, "00500001"},  // an empty start is no range
        {nullptr, nullptr, 46655, 60466175, "ZZZZZZZZ"},
        {nullptr, nullptr, 46656, 0, "100000000"},  // the VID outgrows 3 digits
        {"A00000", "A0ZZZZ", 9, 35, "A0000Z"},
        {"A00000", "A0ZZZZ", 9, 36, "A00010"},
        {"ABC100", "ABC999", 9, 7, "ABC107"},
        {"ABC0010", "ABC9999", 9, 0, "ABC0010"},  // leading zeros are digits
        {"ABC0010", "ABC9999", 9, 9989, "ABC9999"},
        {"18", "99", 9, 2, "1A"},         // two characters: base 36 even for 99
        {"X", "LIB999", 9, 4, "LIB004"},  // a start shorter than the run of nines reads as 0
        {"000000000000", "999999999999", 9, 12, "000000000012"},
        {"ZZZZZZZZZZZY", "ZZZZZZZZZZZZ", 9, 1, "ZZZZZZZZZZZZ"},
    };
    for (const Case &c : cases) {
        BARCODE_RANGE r = c.start ? range(c.start, c.end) : BARCODE_RANGE{};
        char bc[TLE_BARCODE_LEN];
        // Filled with a visible character, so a result without its NUL would not compare equal.
        memset(bc, '#', sizeof bc);
        GetNewBarCode(c.start ? &r : nullptr, bc, c.vid, c.counter);
        EXPECT_STREQ(bc, c.want) << (c.start ? c.start : "-") << " + " << c.counter;
    }
    // None of the accepted cases may have logged a refusal.
    EXPECT_EQ(bvtest_read_file(tlog_path()).find("too long"), std::string::npos);
}

TEST(tle_barcode, BarcodesThatWouldOutgrowTwelveCharactersAreLeftEmpty) {
    BvTestSysroot root;
    // The two refusals by range type differ: the 13-character start fails in AddToAlphaNum, while
    // the 13-character end with its nines fails in GetNumericBarCode.
    struct Case {
        const char *start;
        const char *end;
        uint32_t vid;
        uint32_t counter;
    } cases[] = {
        {"ZZZZZZZZZZZZ", "ZZZZZZZZZZZZ", 9, 1},        // 12 characters that carry into a 13th
        {nullptr, nullptr, 0xFFFFFFFFu, 0xFFFFFFFFu},  // 7 + 7 digits
        {"ABCDEFGHIJKLM", "NOPQRSTUVWXYZ", 9, 0},      // fields without their terminator
        {"1", "AAAAAAAAA9999", 9, 0},
    };
    for (const Case &c : cases) {
        BARCODE_RANGE r{};
        if (c.start) {
            // Copies up to the full field size, so 13 characters leave no terminator, unlike
            // range().
            memcpy(r.sStartBarCode, c.start, std::min(strlen(c.start), sizeof r.sStartBarCode));
            memcpy(r.sEndBarCode, c.end, std::min(strlen(c.end), sizeof r.sEndBarCode));
        }
        // Starts with text in it, so an empty result proves that the call wrote one.
        char bc[TLE_BARCODE_LEN] = "untouched";
        GetNewBarCode(c.start ? &r : nullptr, bc, c.vid, c.counter);
        EXPECT_STREQ(bc, "") << (c.start ? c.start : "-");
    }
    EXPECT_NE(bvtest_read_file(tlog_path()).find("TLE_ERROR: GetNewBarCode: barcode too long"),
              std::string::npos);
}

TEST(tle_barcode, BaseThirtySixArithmetic) {
    // In "VT00ZZ" the tail "ZZ" is 1295; one more is 1296, "100", so the carry moves into the
    // zeros before it. The 13-character string is refused even with 0 to add.
    struct Add {
        const char *in;
        uint32_t add;
        int rc;
        const char *out;
    } adds[] = {
        {"VT00ZZ", 1, 0, "VT0100"},
        {"A00000", 35, 0, "A0000Z"},
        {"0000", 0, 0, "0000"},
        {"ZZ", 1, 0, "100"},  // a sum that needs another digit lengthens the string
        {"9", 1, 0, "A"},
        {"ZZZZZZZZZZZZ", 1, -1, "ZZZZZZZZZZZZ"},
        {"", 1, -1, ""},
        {"ABCDEFGHIJKLM", 0, -1, "ABCDEFGHIJKLM"},
    };
    for (const Add &a : adds) {
        char buf[32];
        strcpy(buf, a.in);
        EXPECT_EQ(AddToAlphaNum(buf, a.add), a.rc) << a.in;
        // A refused string must come back unchanged.
        EXPECT_STREQ(buf, a.out) << a.in;
    }
    EXPECT_EQ(AddToAlphaNum(nullptr, 1), -1);

    // 1295 is the last value of two digits. Width 15 puts two zeros before the 13 digits of the
    // largest 64-bit number, and 0 with width 0 still gives one digit.
    struct Conv {
        uint64_t n;
        int width;
        const char *out;
    } convs[] = {
        {0, 0, "0"},
        {0, 5, "00000"},
        {35, 1, "Z"},
        {36, 1, "10"},
        {5, 3, "005"},
        {1295, 2, "ZZ"},
        {1296, 2, "100"},
        {0xFFFFFFFFFFFFFFFFull, 0, "3W5E11264SGSF"},  // 13 digits, no 10-digit limit
        {0xFFFFFFFFFFFFFFFFull, 15, "003W5E11264SGSF"},
    };
    for (const Conv &c : convs) {
        char buf[32];
        ConvertIntToAlphaNum(c.n, buf, c.width);
        EXPECT_STREQ(buf, c.out) << c.n;
    }
}

TEST(tle_barcode, DecimalFormReplacesOnlyTheRunOfNines) {
    char bc[TLE_BARCODE_LEN];
    GetNumericBarCode(bc, "ABC999", 7, "ABC100");
    EXPECT_STREQ(bc, "ABC107");
    // 100 + 900 is 1000; its leading 1 is dropped and does not carry into "ABC".
    GetNumericBarCode(bc, "ABC999", 900, "ABC100");  // the sum's last 3 digits
    EXPECT_STREQ(bc, "ABC000");
    // 5 + 3 replaces the single nine.
    GetNumericBarCode(bc, "Q9", 3, "Q5");  // the prefix is the end barcode's
    EXPECT_STREQ(bc, "Q8");
    // Gives the buffer a text first, so the check sees that an empty end barcode clears it.
    strcpy(bc, "x");
    GetNumericBarCode(bc, "", 3, "A100");
    EXPECT_STREQ(bc, "");
}

}  // namespace
