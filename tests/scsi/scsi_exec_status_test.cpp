// Status conversions of SCSI execution and the range locks of the write path.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "evtmgr.h"
#include "memmgr.h"
#include "scsi_check.h"
#include "umap_queue.h"
#include "vdev.h"
#include "vdev_exec_status.h"
#include "vdev_exec_tle.h"

namespace {

// The top byte of the code selects the result: 18h becomes 418h without sense, while 02h becomes
// 600h plus the sense key in the next byte. For 02055504h that is key 5, ASC 55h, ASCQ 04h, hence
// 605h.
TEST(scsi_status, ReservationResultCodes) {
    struct {
        int32_t code;
        uint32_t status;
        const char *sense;
    } cases[] = {
        {0, 0, nullptr},
        {int32_t(0x18000000), 0x418, nullptr},  // RESERVATION CONFLICT
        {int32_t(0x02055504), 0x605, "Insufficient registration resources"},
        {int32_t(0x02052600), 0x605, "Invalid field in parameter list"},
        {-13, 0xFFFFFFFFu, nullptr},  // top byte of a negative value, kept as it stands
    };
    for (auto &c : cases) {
        uint8_t s[16];
        // Preset to a length no case expects, so a 0 afterwards proves that the function wrote it.
        uint32_t len = 99;
        EXPECT_EQ(c.status, reserve_result_status(c.code, s, &len)) << std::hex << c.code;
        if (c.sense) {
            // Fixed-format sense up to and including the ASCQ at offset 13 is 14 bytes.
            ASSERT_EQ(14u, len);
            std::string out = bvtest_sense_text(s, len);
            EXPECT_NE(std::string::npos, out.find(c.sense)) << out;
        } else {
            EXPECT_EQ(0u, len);
        }
    }
}

// With fsio set, a check condition with sense collapses to 800h and a 4-byte result whose first
// byte is the error class. With it clear, the status stays and 16 bytes of the 18-byte sense are
// expected.
TEST(scsi_status, BlockResultConversion) {
    uint8_t medium[18] = {0xF0, 0, 0x03, 0, 0, 0, 7, 10, 0, 0, 0, 0, 0x11, 0};
    uint8_t protect[18] = {0x70, 0, 0x07, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x27, 0};
    uint8_t desc[8] = {0x72, 0x03, 0x11, 0};
    struct {
        uint32_t status;
        uint8_t *sense;
        uint32_t len;
        int fsio;
        uint32_t expect, sense_len;
        uint8_t byte0;
    } cases[] = {
        {0, nullptr, 0, 0, 0, 0, 0},
        {0x602, nullptr, 0, 0, 0x100, 0, 0},  // failure without sense
        {0x408, medium, 18, 0, 0x408, 0, 0},  // BUSY kept whatever comes with it
        {0x603, medium, 18, 0, 0x603, 16, 0xF0},
        {0x603, medium, 18, 1, 0x800, 4, FSIO_MEDIUM},
        {0x607, protect, 18, 1, 0x800, 4, FSIO_PROTECT},
        {0x603, desc, 8, 1, 0x800, 4, FSIO_OTHER},  // not fixed-format
    };
    for (auto &c : cases) {
        brevan_command_result r{};
        r.status = c.status;
        r.sense_data = c.sense;
        r.sense_data_len = c.len;
        uint8_t my[64] = {};
        uint32_t len = 0;
        EXPECT_EQ(c.expect, err_from_cmdres(&r, c.fsio, my, &len)) << std::hex << c.status;
        EXPECT_EQ(c.sense_len, len);
        if (len) {
            EXPECT_EQ(c.byte0, my[0]);
        }
    }
}

TEST(scsi_status, WriteClassOpcodes) {
    for (uint8_t op : {0x0A, 0x2A, 0x2E, 0x15, 0x55, 0x3B, 0xFF, 0xAA, 0x04})
        EXPECT_TRUE(vdev_exec_is_write_cmd(op));
    // Not every command that changes state counts as a write: RESERVE(6) 16h, SYNCHRONIZE CACHE
    // 35h and PERSISTENT RESERVE OUT 5Fh are expected to be false.
    for (uint8_t op : {0x00, 0x08, 0x28, 0x12, 0x1A, 0x5A, 0x25, 0x2F, 0x35, 0x16, 0x5E, 0x5F})
        EXPECT_FALSE(vdev_exec_is_write_cmd(op)) << int(op);
}

class scsi_umap : public ::testing::Test {
  protected:
    BvTestSysroot root;
    brevan_vDevice *v = nullptr;
    void SetUp() override {
        ASSERT_EQ(0, qln_memmgr_init());
        ASSERT_EQ(0, brevan_rdev_startup());
        ASSERT_EQ(0, qln_startup_evtmgr());
        get_callback_pid();
        v = new_vdev(3);
        ASSERT_NE(nullptr, v);
    }
    // The event manager stops before the device is freed; the memory manager, started first, goes
    // last.
    void TearDown() override {
        qln_shutdown_evtmgr();
        free_vdev(3);  // gives back the reservation page, which no pool owns
        brevan_rdev_cleanup();
        qln_memmgr_deinit();
    }
};

// The queue entry must stay the first member, because the post callback casts its umap_queue
// pointer back to the Req around it.
struct Req {
    umap_queue q{};
    std::vector<int> *log;
    int id;
};

TEST_F(scsi_umap, WritesWithoutMapAreaLockInOrder) {
    std::vector<int> log;
    Req w1{{}, &log, 1}, w2{{}, &log, 2}, r3{{}, &log, 3};
    auto post = [](umap_queue *q) {
        Req *r = reinterpret_cast<Req *>(q);
        // Packs request and result into one number: request 1 with err -22 logs 122, request 3
        // with err 0 logs 300.
        r->log->push_back(r->id * 100 + (q->err == -22 ? 22 : q->err));
    };
    for (Req *r : {&w1, &w2, &r3}) {
        r->q.svdp = v;
        r->q.post = post;
    }
    w1.q.start_sector = 0, w1.q.num_sectors = 8;
    w2.q.start_sector = 4, w2.q.num_sectors = 8;    // overlaps the first write: waits for it
    r3.q.start_sector = 100, r3.q.num_sectors = 8;  // elsewhere, but behind a waiter: first in, first out
    // Issuing all three from one task on the event thread fixes their order: w1 takes sectors 0 to
    // 7, w2 wants 4 to 11.
    run_on_event_thread([&] {
        brevan_set_umap_and_stillpoint(&w1.q);
        brevan_umap_set_range(&w2.q);
        brevan_umap_lock_only(&r3.q);
    });
    // An empty task behind the others, so the posts queued so far have run before the log is read.
    run_on_event_thread([] {});
    EXPECT_EQ((std::vector<int>{122}), log);  // no map area: err -22, the write may go on
    // Releasing the first write lets the second go on, and with no waiter left ahead of it the
    // third follows.
    run_on_event_thread([&] { brevan_umap_unlock(&w1.q); });
    run_on_event_thread([] {});
    EXPECT_EQ((std::vector<int>{122, 222, 300}), log);
    run_on_event_thread([&] {
        brevan_umap_unlock(&w2.q);
        brevan_umap_unlock(&r3.q);
    });
    EXPECT_EQ(0, v->access_lock->num_locks);
}

}  // namespace

namespace {

// Serves only as an address to register and compare; this test sends no request through it.
int fake_dispatch(TLE_REQUEST *) {
    return 0;
}

TEST(scsi_tlehook, RegisterOnce) {
    EXPECT_EQ(-22, UnRegisterTLEDispatcher());
    ASSERT_EQ(0, RegisterTLEDispatcher(fake_dispatch));
    EXPECT_EQ(-22, RegisterTLEDispatcher(fake_dispatch));  // a second dispatcher is refused
    EXPECT_EQ(fake_dispatch, tle_current_dispatcher());
    EXPECT_EQ(0, UnRegisterTLEDispatcher());
    EXPECT_EQ(nullptr, tle_current_dispatcher());
}

}  // namespace
