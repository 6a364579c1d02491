/*
 * Table-driven checks of the two client functions that need no connection: parsing the replica's
 * address and counting changed blocks since a stamp. Each table row runs against a fresh output
 * holding a marker value, so a refusal is tested for its code and for leaving the output alone.
 * The count cases build two header-only maps in a fixture, optionally spoil one of them, and call
 * the function on the area that points at both.
 */
#include "rep_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "vdev_umap.h"

namespace {

TEST(rep_client_unit, AddressesOfFourDecimalPartsOnly) {
    struct Case {
        const char *text;
        int rc;
        uint32_t addr;
    };
    // Leading zeros stay decimal, so 010 is 10 and not octal 8, while a fourth digit is refused
    // even when the value is small, as in 0004.
    const Case cases[] = {
        {"127.0.0.3", 0, 0x7F000003},
        {"010.001.002.003", 0, 0x0A010203},
        {"255.255.255.255", 0, 0xFFFFFFFF},
        {"0.0.0.0", 0, 0},
        {"10.0.0.256", -22, 0},
        {"10.0.0", -22, 0},
        {"10..0.1", -22, 0},
        {"1.2.3.4.5", -22, 0},
        {"1.2.3.0004", -22, 0},
        {"1.2.3.4 ", -22, 0},
        {" 1.2.3.4", -22, 0},
        {".1.2.3", -22, 0},
        {"1.2.3.", -22, 0},
        {"0x1.2.3.4", -22, 0},
        {"1.2.3.-4", -22, 0},
        {"", -22, 0},
        {"host.example", -22, 0},
    };
    for (const Case &c : cases) {
        uint32_t addr = 0xDEADBEEF;
        EXPECT_EQ(rep_parse_address(c.text, &addr), c.rc) << '"' << c.text << '"';
        EXPECT_EQ(addr, c.rc == 0 ? c.addr : 0xDEADBEEF) << '"' << c.text << '"';
    }
    EXPECT_EQ(rep_parse_address(nullptr, nullptr), -22);
}

// An area with both high-resolution maps and only their header words set.
struct MapsFixture {
    rep_umap prim{}, sec{};
    brevan_umap_area area{};
    MapsFixture() {
        prim.hdr.signature = UMAP_SIG_PRIMARY;
        prim.hdr.from_tv_sec = 1000;
        prim.hdr.from_tv_usec = 5;
        prim.hdr.bits_set = 7;
        sec.hdr.signature = UMAP_SIG_SECONDARY;
        sec.hdr.from_tv_sec = 900;
        sec.hdr.from_tv_usec = 9;
        sec.hdr.bits_set = 30;
        // The area points into this same object, so a copied fixture would still refer to the maps
        // of the one it was copied from.
        area.primary_umap_hires = &prim;
        area.secondary_umap_hires = &sec;
    }
};

TEST(rep_client_unit, BitcountSinceAStampOfEitherMap) {
    struct Case {
        const char *what;
        // Null leaves the fixture as built; a lambda without captures converts to this plain
        // function pointer.
        void (*change)(MapsFixture &);
        int tv_sec, tv_usec;
        int rc, count;
    };
    // The sum 37 is the secondary's 30 plus the primary's 7, and -1 seconds is the all-ones word
    // 0xFFFFFFFF.
    const Case cases[] = {
        {"primary stamp", nullptr, 1000, 5, 0, 7},
        {"secondary stamp adds the primary", nullptr, 900, 9, 0, 37},
        {"secondary stamp, no primary map", [](MapsFixture &f) { f.area.primary_umap_hires = nullptr; }, 900,
         9, 0, 30},
        {"microseconds differ", nullptr, 1000, 6, -22, -1},
        {"secondary microseconds differ", nullptr, 900, 8, -22, -1},
        {"unknown stamp", nullptr, 1234, 0, -22, -1},
        {"zero seconds", nullptr, 0, 5, -22, -1},
        {"all-ones seconds", nullptr, -1, 5, -22, -1},
        {"primary of the wrong signature",
         [](MapsFixture &f) { f.prim.hdr.signature = UMAP_SIG_SECONDARY; }, 1000, 5, -22, -1},
        {"secondary of the wrong signature", [](MapsFixture &f) { f.sec.hdr.signature = UMAP_SIG_PRIMARY; },
         900, 9, -22, -1},
        {"no secondary map", [](MapsFixture &f) { f.area.secondary_umap_hires = nullptr; }, 900, 9, -22, -1},
    };
    for (const Case &c : cases) {
        MapsFixture f;
        if (c.change) c.change(f);
        int count = -1;
        EXPECT_EQ(rep_area_bitcount(&f.area, 4, c.tv_sec, c.tv_usec, &count), c.rc) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }
    int count = -1;
    EXPECT_EQ(rep_area_bitcount(nullptr, 4, 1000, 5, &count), -22);
    EXPECT_EQ(count, -1);
}

}  // namespace
