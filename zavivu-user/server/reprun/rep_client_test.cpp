/*
 * Tests the client's address parsing, block counting and message choice, mostly as tables of cases
 * run on plain local structures, with no network or replica. The count is tested twice: directly
 * on a built area, then through brevan_get_bitcount with real device records and the event manager
 * running, which is the one test that needs start-up and shutdown. Where a call has an output, it
 * is preset to a marker, so the cases also show that a refused call leaves it alone.
 */
#include "rep_client.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "evtmgr.h"
#include "memmgr.h"
#include "vdev.h"
#include "vdev_umap.h"

namespace {

TEST(rep_client_unit, AddressesOfFourDecimalPartsOnly) {
    struct Case {
        const char *text;
        int rc;
        uint32_t addr;
    };
    // Leading zeros pass while a part has at most three digits; "1.2.3.0004" fails on its fourth
    // digit although the value would be 4. The space, sign and "0x" cases show that nothing but
    // digits and dots is skipped or accepted.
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
    // The primary map starts at 1000 s with 7 bits, the secondary at the earlier 900 s with 30.
    // area points at prim and sec inside the same object, so a copied fixture would still point at
    // the maps of the first one.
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
        area.primary_umap_hires = &prim;
        area.secondary_umap_hires = &sec;
    }
};

TEST(rep_client_unit, BitcountSinceAStampOfEitherMap) {
    struct Case {
        const char *what;
        void (*change)(MapsFixture &);
        int tv_sec, tv_usec;
        int rc, count;
    };
    // The stamp 900/9 gives 30 + 7 = 37, or 30 when the primary map is gone. A wrong signature is
    // made by using the other map's, which shows that a matching stamp alone is not enough. The -1
    // seconds case is 0xFFFFFFFF once unsigned.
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
        {"primary of the wrong signature", [](MapsFixture &f) { f.prim.hdr.signature = UMAP_SIG_SECONDARY; },
         1000, 5, -22, -1},
        {"secondary of the wrong signature", [](MapsFixture &f) { f.sec.hdr.signature = UMAP_SIG_PRIMARY; },
         900, 9, -22, -1},
        {"no secondary map", [](MapsFixture &f) { f.area.secondary_umap_hires = nullptr; }, 900, 9, -22, -1},
    };
    for (const Case &c : cases) {
        // Built anew for each case, so a change made by one row cannot reach the next.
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

// The management code reaches the count through the change maps' hook: the device is looked up, an
// unknown one or one without an area is refused, and without the client the code answers -38.
TEST(rep_client_unit, BitcountThroughTheChangeMapsHook) {
    qln_memmgr_init();
    ASSERT_EQ(brevan_rdev_startup(), 0);
    // The count runs through run_in_event_context, so the event manager has to be up before the
    // first call that reaches the client and stay up until the last.
    ASSERT_EQ(qln_startup_evtmgr(), 0);
    get_callback_pid();
    MapsFixture f;
    brevan_vDevice *v = new_vdev(4);
    ASSERT_NE(v, nullptr);
    // Device 4 borrows the fixture's area; device 6 is left without one for the refusal below.
    v->rep_umap = &f.area;
    brevan_vDevice *bare = new_vdev(6);
    ASSERT_NE(bare, nullptr);

    int count = -1;
    // Must come before rep_client_install_hooks, since it checks the answer without the client.
    EXPECT_EQ(brevan_get_bitcount(4, 1000, 5, &count), -38);
    rep_client_install_hooks();
    EXPECT_EQ(brevan_get_bitcount(4, 1000, 5, &count), 0);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(brevan_get_bitcount(4, 900, 9, &count), 0);
    EXPECT_EQ(count, 37);
    count = -1;
    // Three ways to the same -22: device 5 was never created, 6 has no area, and -1 is refused
    // before the lookup.
    EXPECT_EQ(brevan_get_bitcount(5, 1000, 5, &count), -22);
    EXPECT_EQ(brevan_get_bitcount(6, 1000, 5, &count), -22);
    EXPECT_EQ(brevan_get_bitcount(-1, 1000, 5, &count), -22);
    EXPECT_EQ(count, -1);
    // Takes the client out again, which brings -38 back and keeps the hook from staying set for
    // later tests in the same process.
    umap_set_repclient_hooks(nullptr);
    EXPECT_EQ(brevan_get_bitcount(4, 1000, 5, &count), -38);

    // The area is a local of this test, so it is detached before free_vdev gets the device.
    v->rep_umap = nullptr;
    free_vdev(4);
    free_vdev(6);
    qln_shutdown_evtmgr();
    brevan_rdev_cleanup();
}

// A stop chooses message 1092 once; a message already chosen (the run failed first) stays.
TEST(rep_client_unit, StopChoosesItsMessageOnlyFirst) {
    // A zeroed copy has msg_id 0, meaning no outcome yet, which is what lets the stop take effect.
    rep_copy idle{};
    EXPECT_EQ(brevan_replication_stop(&idle), &idle);
    EXPECT_EQ(idle.msg_id, 1092);
    EXPECT_EQ(idle.status, 1);
    EXPECT_EQ(idle.remote_error, 0);

    rep_copy failed{};
    // Set by hand to look like a run that already ended on a replica error; the stop must change
    // none of the three fields.
    failed.msg_id = 1039;
    failed.status = -5;
    failed.remote_error = 1;
    brevan_replication_stop(&failed);
    EXPECT_EQ(failed.msg_id, 1039);
    EXPECT_EQ(failed.status, -5);
    EXPECT_EQ(failed.remote_error, 1);
    EXPECT_EQ(brevan_replication_stop(nullptr), nullptr);
}

TEST(rep_client_unit, EventOfEachOutcomeMessage) {
    struct Case {
        int msg, mode, id;
        char type;
        const char *text;
    };
    // 1034 appears in three modes and gives three ids: 1034, 1048 for a rescan and 1056 in mode 3.
    // 1036 has no rescan text and keeps its id in mode 2, 4711 is in no row and falls to 1022, and
    // 1092 yields no event even in mode 3.
    const Case cases[] = {
        {1030, 0, 1030, 'I',
         "Replication cannot proceed -- replication is already in progress for virtual device %1"},
        {1030, 2, 1053, 'I',
         "Rescan replica cannot proceed -- replication is already in progress for virtual device %1"},
        {1031, 1, 1031, 'E',
         "Replication cannot proceed -- replication control area not present on virtual device %1"},
        {1031, 2, 1049, 'E',
         "Rescan replica cannot proceed -- replication control area not present on virtual device %1"},
        {1034, 0, 1034, 'E',
         "Replication failed for virtual device %1 -- the network transport returned error %2"},
        {1034, 2, 1048, 'E',
         "Rescan replica failed for virtual device %1 -- the network transport returned error %2"},
        {1036, 2, 1036, 'E',
         "Replication failed for virtual device %1 -- the local snapshot used up all of the reserved area"},
        {1039, 2, 1047, 'E',
         "Rescan replica failed for virtual device %1 -- the replica device failed with error %2"},
        {1055, 0, 1055, 'E', "Replication failed for virtual device %1 -- replica status returned %2"},
        {1059, 2, 1060, 'E', "Rescan replica failed for virtual device %1 -- start scan returned %2"},
        {1034, 3, 1056, 'E',
         "Replication control area exchange failed for virtual device %1 -- the error code is %2"},
        {4711, 0, 1022, 'E', "Replication failed for virtual device %1 -- error code is %2"},
        {1092, 0, 0, 'I', nullptr},
        {1092, 3, 0, 'I', nullptr},
    };
    for (const Case &c : cases) {
        rep_event e = rep_failure_event(c.msg, c.mode);
        EXPECT_EQ(e.id, c.id) << c.msg << " mode " << c.mode;
        EXPECT_EQ(e.type, c.type) << c.msg << " mode " << c.mode;
        // Building a std::string from null is undefined, so "-" stands in for a missing text on
        // both sides.
        EXPECT_EQ(std::string(e.text ? e.text : "-"), std::string(c.text ? c.text : "-")) << c.msg;
    }
}

TEST(rep_client_unit, FirstMessageWinsExceptAfterARescanMarking) {
    rep_copy c{};
    // The first call returns 1 and fixes the outcome; the second returns 0, and the stop after it
    // is dropped too, leaving 1034 with -110.
    EXPECT_EQ(rep_choose_message(&c, 1034, -110, 0), 1);
    EXPECT_EQ(rep_choose_message(&c, 1039, -5, 1), 0);
    EXPECT_EQ(brevan_replication_stop(&c), &c);
    EXPECT_EQ(c.msg_id, 1034);
    EXPECT_EQ(c.status, -110);
    EXPECT_EQ(c.remote_error, 0);

    // The marking failure chose 1032; the run's end names where the failure came from.
    for (int remote : {0, 1}) {
        rep_copy r{};
        rep_choose_message(&r, 1032, -5, remote);
        // Overrides the rule that the first message stays: 1032 becomes 1039 with remote_error 1
        // and 1034 with 0, while status stays -5.
        rep_rescan_failed_after_marking(&r);
        EXPECT_EQ(r.msg_id, remote ? 1039 : 1034);
        EXPECT_EQ(r.status, -5);
    }
}

// The delta of a normal run from the secondary map: whole chunks, the device's last chunk short.
TEST(rep_client_unit, DeltaCountsChunksAndTheShortLastOne) {
    struct Case {
        const char *what;
        int resolution;
        std::vector<uint32_t> bits;
        uint32_t nblk, sectors;
    };
    // Resolution 3 means chunks of 8 sectors. With 1001 sectors, chunk 125 starts at 1000 and
    // holds one, so bits 10, 50 and 125 give 8 + 8 + 1 = 17; with 1000 sectors, chunk 124 is whole
    // and the sum is 24. At resolution 8, chunk 31 starts at 7936, which leaves 64 of 8000.
    const Case cases[] = {
        {"empty map", 3, {}, 1001, 0},
        {"3 bits, the last one short", 3, {10, 50, 125}, 1001, 17},
        {"3 bits on a whole last chunk", 3, {10, 50, 124}, 1000, 24},
        {"short last chunk not set", 3, {0, 1}, 1001, 16},
        {"one bit of 256 sectors", 8, {0}, 8000, 256},
        {"the last of 8000 sectors is 64", 8, {31}, 8000, 64},
    };
    for (const Case &c : cases) {
        // One page backs the map's first segment; its 32768 bits are far more than the highest bit
        // used, 125. It must live as long as m, which only points at it.
        std::vector<uint8_t> page(4096, 0);
        rep_umap m{};
        m.elems[0].pSegment = page.data();
        m.size = 4096;
        m.hdr.resolution = uint32_t(c.resolution);
        // The header's total is built from what umap_set_bit returns, so bits_set is kept in step
        // with the bits in the page.
        for (uint32_t b : c.bits) m.hdr.bits_set += uint32_t(umap_set_bit(&m, b));
        EXPECT_EQ(rep_delta_sectors(&m, c.nblk), c.sectors) << c.what;
    }
    EXPECT_EQ(rep_delta_sectors(nullptr, 1000), 0u);
}

}  // namespace
