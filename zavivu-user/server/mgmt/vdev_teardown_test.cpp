// Device shutdown, the watermark notice and the page replacement text, in process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "bv_clock.h"
#include "mgt_vdev.h"
#include "umap_area.h"
#include "vdev_teardown.h"
#include "vdev_testutil.h"
#include "zavivuipc.h"
#include "zv_util.h"

namespace {

// Each row turns on one scaling step. At 512-byte blocks, resolution 11 leaves the watermark as it
// is; each step below doubles it (8 gives 100 * 2^3 = 800) and each step above halves it (13 gives
// 100 / 4 = 25). Blocks of 4096 bytes multiply by 8. The fifth row would reach 2^33 and must
// saturate instead of wrapping, and a resolution of 60 must give 0.
TEST(vdev_watermark, LimitScalesWithBlockSizeAndResolution) {
    struct Case {
        int watermark;
        uint32_t blksize;
        int resolution;
        uint32_t bits;
    } cases[] = {
        {100, 512, 11, 100},
        {100, 512, 8, 800},
        {100, 4096, 11, 800},
        {100, 512, 13, 25},
        {0x40000000, 512, 8, 0xFFFFFFFFu},
        {3, 512, 60, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.bits, watermark_limit_bits(c.watermark, c.blksize, c.resolution))
            << c.watermark << " " << c.blksize << " " << c.resolution;
}

class vdev_watermark_check_test : public ::testing::Test {
  protected:
    // Declared before the layer, so the test clock exists before the layer starts and is destroyed
    // only after it.
    BvTestClock clock;
    VdevLayer layer{false};
    rep_umap hi{}, lo{};
    brevan_vDevice *v = nullptr;
    void SetUp() override {
        v = make_vdev(5, VDEV_TYPE_VDISK);
        v->rep_umap = brevan_alloc_umap_area();
        ASSERT_NE(nullptr, v->rep_umap);
        hi.hdr.resolution = 11;
        lo.hdr.resolution = 8;
        v->rep_umap->primary_umap_hires = &hi;
        v->rep_umap->primary_umap_lores = &lo;
        v->watermark = 100;
    }
    void TearDown() override {
        deinit_zavivuipc();  // drops the queued notices
        v->rep_umap->primary_umap_hires = v->rep_umap->primary_umap_lores = nullptr;  // the test's own
        brevan_free_umap_area(v->rep_umap);
        v->rep_umap = nullptr;
    }
};

// The limit is inclusive: 99 bits stay silent and 100 report. The bit count then stays at 100, so
// only the ten-second spacing decides: nothing at 9 seconds, a second notice at exactly 10.
TEST_F(vdev_watermark_check_test, OneNoticePerTenSeconds) {
    hi.hdr.bits_set = 99;
    vdev_watermark_check(v);
    EXPECT_EQ(0, zavivuipc_pending_count());
    hi.hdr.bits_set = 100;
    vdev_watermark_check(v);
    EXPECT_EQ(1, zavivuipc_pending_count());
    int first = v->watermark_last_notify;
    EXPECT_EQ(get_sec_jiffy(), first);
    EXPECT_EQ(1, hi.hdr.watermark_hit);
    EXPECT_EQ(1, lo.hdr.watermark_hit);
    clock.advance_sec(9);
    vdev_watermark_check(v);
    EXPECT_EQ(1, zavivuipc_pending_count());
    clock.advance_sec(1);
    vdev_watermark_check(v);  // the map stays marked: it reports again
    EXPECT_EQ(2, zavivuipc_pending_count());
    EXPECT_EQ(first + 10, v->watermark_last_notify);
}

TEST_F(vdev_watermark_check_test, SilentWhileReplicatingOrAfterARecentError) {
    hi.hdr.bits_set = 1000;
    // With 1000 bits the map is far over its limit of 100, so only the non-zero progress value can
    // hold the notice back.
    v->rep_umap->replication_in_progress = 3;
    vdev_watermark_check(v);
    v->rep_umap->replication_in_progress = 0;
    // A 5-minute delay is kept in milliseconds; an error 4 minutes old holds the notice back.
    v->retry_delay = 5 * 60000;
    v->watermark_last_error = get_sec_jiffy() - 240;
    vdev_watermark_check(v);
    EXPECT_EQ(0, zavivuipc_pending_count());
    // The error is now 240 + 61 = 301 seconds old, just past the delay of 300.
    clock.advance_sec(61);
    vdev_watermark_check(v);
    EXPECT_EQ(1, zavivuipc_pending_count());
    // A minute passes after the last notice and the error is older still, so neither delay
    // applies; only the watermark of -1 can keep the count at 1.
    v->watermark = -1;
    clock.advance_sec(60);
    vdev_watermark_check(v);
    EXPECT_EQ(1, zavivuipc_pending_count());
}

// Atomic because the detach callback may run on the thread that performs the shutdown.
std::atomic<int> g_told{0};
void count_detach(int) {
    ++g_told;
}

TEST(vdev_shutdown, TellsEveryAttachmentAndFreesNothing) {
    BvTestClock clock;
    VdevLayer layer{false};
    brevan_vDevice *v = make_vdev(7, VDEV_TYPE_VDISK, {{1, 3}, {2, 1}});
    g_told = 0;
    int h1 = brevan_vdev_attach(7, 1, 1, count_detach, -1, -1, -1, -1);
    int h2 = brevan_vdev_attach(7, 2, 1, count_detach, -1, -1, -1, -1);
    ASSERT_GT(h1, 0);
    ASSERT_GT(h2, 0);
    // Shutdown returns 0 whatever happens, so -1 can stand for "still running".
    std::atomic<int> rc{-1};
    std::thread t([&] { rc = brevan_process_shutdown_vdev(7); });
    // Shutdown polls with brevan_sleep on the clock seam, and the test clock moves only when told
    // to. It therefore runs on its own thread while this loop advances time in 5 ms steps; a
    // direct call could sleep without end.
    while (rc.load() == -1) {
        clock.advance_us(5000);
        std::this_thread::yield();
    }
    t.join();
    EXPECT_EQ(0, rc.load());
    EXPECT_EQ(2, g_told.load());
    EXPECT_TRUE(v->shutting_down.load());
    EXPECT_EQ(1, get_client(v, 1)->dead_client.load());
    EXPECT_EQ(1, get_vdev_attach_info(h1)->zombie.load());
    // The device is still in the table: shutdown marks clients and attachments but removes
    // nothing. An unknown id also gives 0.
    EXPECT_EQ(v, get_vdev(7));
    EXPECT_EQ(0, brevan_process_shutdown_vdev(8));
}

// The rows run in order against one device and build on each other: removing page 128 fails before
// the page exists and succeeds once a later row has added it. In the accepted 00800001Aa the
// second byte is the page, the fourth the count of bytes that follow, so five bytes in all.
TEST(vdev_inqdata, ReplacingAndRemovingPages) {
    VdevLayer layer{false};
    brevan_vDevice *v = make_vdev(3, VDEV_TYPE_VDISK);
    struct Case {
        const char *text;
        int rc;
    } cases[] = {
        {"", -22},
        {"4", -22},               // no such device
        {"3 256", -22},           // page out of range
        {"3 128", -22},           // nothing to remove yet
        {"3 128 00800004", -22},  // announces 4 bytes, carries none
        {"3 128 0080000", -22},   // odd number of digits
        {"3 128 0080000g", -22},  // not hexadecimal
        {"3 128 00800001Aa", 0},
        {"3\t-1 000000000000", -22},  // byte 4 says 5 bytes, 6 given
        {"3 --1 0001000100", 0},      // two signs: page 1
        {"3 128\n", 0},               // removes page 80h
    };
    for (const Case &c : cases) EXPECT_EQ(c.rc, brevan_set_inqdata(c.text)) << c.text;
    EXPECT_EQ(nullptr, locate_inqdata_record(v, 0x80));
    inqdata_page *p1 = locate_inqdata_record(v, 1);
    ASSERT_NE(nullptr, p1);
    EXPECT_EQ(5, p1->len);
    // A device number alone drops the pages that are left, here page 1.
    EXPECT_EQ(0, brevan_set_inqdata("3"));
    EXPECT_EQ(nullptr, locate_inqdata_record(v, 1));
    // Leading blanks are skipped, two minus signs cancel out, and parsing stops at the first
    // character that is not a digit.
    const char *p = "  --12x";
    EXPECT_EQ(12, parse_integer(&p));
    EXPECT_EQ(-1, hexval('G'));
    EXPECT_EQ(15, hexval('f'));
}

}  // namespace
