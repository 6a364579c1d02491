// The attach's record reader over a device in memory behind a double of SCSI execution: what it
// reads ahead and keeps, and when it goes back to the device (another write through the attachment,
// a failed read ahead, the area's end).
#include "tle_recread.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "tle_blockio.h"

namespace {

constexpr int kHandle = 7;
constexpr uint64_t kBlocks = 4096;

struct Read {
    uint64_t lba;
    uint32_t blocks;
};

// The device: every block starts with its number and a version, which a write raises.
struct Device {
    std::mutex mu;
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kBlocks * 512);
    std::vector<Read> reads;
    std::set<uint64_t> unreadable;
    std::vector<std::thread> completions;
    // Writes land and complete only once released.
    std::condition_variable cv;
    bool hold_writes = false;
    int writes_held = 0;
};
Device *g = nullptr;

void destruct(vdev_result *r) {
    delete r;
}

int exec(int, uint32_t, const uint8_t *cdb, const brevan_bufferdesc *d, vdev_user_post_fn post, void *param,
         const uint8_t *, uint32_t) {
    std::lock_guard<std::mutex> l(g->mu);
    uint64_t lba = load_be32(cdb + 2);
    uint32_t n = load_be16(cdb + 7);
    auto *r = new vdev_result{};
    r->user_param = param;
    r->destructor = destruct;
    auto *buf = static_cast<uint8_t *>(d->bufptr) + d->bufofs;
    if (cdb[0] == 0x28) {
        g->reads.push_back({lba, n});
        for (uint64_t b = lba; b < lba + n; ++b)
            if (g->unreadable.count(b)) r->status = 2;
        if (r->status == 0) memcpy(buf, g->bytes.data() + lba * 512, size_t(n) * 512);
    } else {
        std::vector<uint8_t> data(buf, buf + size_t(n) * 512);
        r->actual_length = d->buflen;
        g->completions.emplace_back([post, r, lba, data] {
            std::unique_lock<std::mutex> l(g->mu);
            ++g->writes_held;
            g->cv.notify_all();
            g->cv.wait(l, [] { return !g->hold_writes; });
            memcpy(g->bytes.data() + lba * 512, data.data(), data.size());
            l.unlock();
            post(r);
        });
        return 0;
    }
    r->actual_length = d->buflen;
    // Completed from another thread, as on the event thread: the caller holds the record's lock.
    g->completions.emplace_back([post, r] { post(r); });
    return 0;
}

uint32_t version_of(const uint8_t *block) {
    uint32_t v;
    memcpy(&v, block + 8, 4);
    return v;
}
uint64_t number_of(const uint8_t *block) {
    uint64_t n;
    memcpy(&n, block, 8);
    return n;
}

class tle_recread : public ::testing::Test {
  protected:
    BvTestSysroot root;
    Device dev;
    void SetUp() override {
        tlog_reopen();
        for (uint64_t b = 0; b < kBlocks; ++b) memcpy(dev.bytes.data() + b * 512, &b, 8);
        g = &dev;
        TLESetScsiExec(exec);
    }
    void TearDown() override {
        for (std::thread &t : dev.completions) t.join();
        TLESetScsiExec(nullptr);
        g = nullptr;
    }
    // A write of the block with a new version, through the attachment but not the reader.
    void write_behind_its_back(uint64_t block, uint32_t version) {
        uint8_t b[512];
        memcpy(b, dev.bytes.data() + block * 512, sizeof b);
        memcpy(b + 8, &version, 4);
        uint32_t put = 0;
        ASSERT_EQ(0u, V_WriteBlock(kHandle, block * 512, 0, b, sizeof b, &put));
    }
    size_t reads() {
        std::lock_guard<std::mutex> l(dev.mu);
        return dev.reads.size();
    }
};

// One read ahead of the window a record lies in serves the records near it; kept records are served
// again from memory, and the reader's own write is what it serves afterwards.
TEST_F(tle_recread, WindowAndKeptRecordsServeLaterReadsAndOwnWrites) {
    TLERecordReader r(kHandle, kBlocks);
    uint8_t lib[1024], rec[512];
    ASSERT_EQ(0u, r.read(2050, lib, sizeof lib, true));
    ASSERT_EQ(1u, reads());
    EXPECT_EQ(2048u, dev.reads[0].lba);
    EXPECT_EQ(TLERecordReader::kWindowBlocks, dev.reads[0].blocks);
    EXPECT_EQ(2050u, number_of(lib));
    EXPECT_EQ(2051u, number_of(lib + 512));
    for (uint64_t b : {2060u, 2052u, 3071u}) {
        ASSERT_EQ(0u, r.read(b, rec, sizeof rec));
        EXPECT_EQ(b, number_of(rec));
    }
    ASSERT_EQ(0u, r.read(3072, rec, sizeof rec));  // the next window, kept beside the first
    ASSERT_EQ(0u, r.read(2060, rec, sizeof rec));
    EXPECT_EQ(2u, reads());

    uint8_t mine[512];
    memcpy(mine, dev.bytes.data() + 2051 * 512, sizeof mine);
    memcpy(mine + 8, "\x05\0\0\0", 4);
    ASSERT_EQ(0u, r.write(2051, mine, sizeof mine));
    ASSERT_EQ(0u, r.read(2050, lib, sizeof lib));
    EXPECT_EQ(5u, version_of(lib + 512));
    ASSERT_EQ(0u, r.read(2051, rec, sizeof rec));
    EXPECT_EQ(5u, version_of(rec));
    EXPECT_EQ(2u, reads());
}

// A write through the attachment by anyone else (a drive thread writing its record) makes every
// record read afresh: a kept copy would bring the old record back.
TEST_F(tle_recread, AnotherWriteThroughTheAttachmentSendsReadsBackToTheDevice) {
    TLERecordReader r(kHandle, kBlocks);
    uint8_t lib[1024], rec[512];
    ASSERT_EQ(0u, r.read(2050, lib, sizeof lib, true));
    write_behind_its_back(2051, 9);
    write_behind_its_back(2060, 3);
    ASSERT_EQ(0u, r.read(2050, lib, sizeof lib));
    EXPECT_EQ(9u, version_of(lib + 512));
    ASSERT_EQ(0u, r.read(2060, rec, sizeof rec));
    EXPECT_EQ(3u, version_of(rec));
    EXPECT_EQ(2u, reads());  // read ahead again once, after the writes
    // A write of another attachment's blocks leaves what is held alone.
    uint8_t other[512] = {};
    uint32_t put = 0;
    ASSERT_EQ(0u, V_WriteBlock(kHandle + 1, 0, 0, other, sizeof other, &put));
    ASSERT_EQ(0u, r.read(2050, lib, sizeof lib));
    EXPECT_EQ(2u, reads());
}

// While a write through the attachment is under way nothing read is kept: the record is read alone,
// and once the write has landed the next read sees it.
TEST_F(tle_recread, RecordsAreReadAloneWhileAWriteIsUnderWay) {
    dev.hold_writes = true;
    std::thread writer([&] { write_behind_its_back(2051, 4); });
    {
        std::unique_lock<std::mutex> l(dev.mu);
        dev.cv.wait(l, [&] { return dev.writes_held == 1; });
    }
    TLERecordReader r(kHandle, kBlocks);
    uint8_t lib[1024];
    ASSERT_EQ(0u, r.read(2050, lib, sizeof lib, true));
    EXPECT_EQ(0u, version_of(lib + 512));
    ASSERT_EQ(1u, reads());
    EXPECT_EQ(2u, dev.reads[0].blocks);
    {
        std::lock_guard<std::mutex> l(dev.mu);
        dev.hold_writes = false;
    }
    dev.cv.notify_all();
    writer.join();
    ASSERT_EQ(0u, r.read(2050, lib, sizeof lib, true));
    EXPECT_EQ(4u, version_of(lib + 512));
    ASSERT_EQ(2u, reads());
    EXPECT_EQ(TLERecordReader::kWindowBlocks, dev.reads[1].blocks);
}

// An unreadable block fails the read ahead of its window; that window's records are then read one at
// a time, so only the unreadable record fails, with the device's status; other windows still go
// ahead. Records across a window's edge or the area's end are read alone.
TEST_F(tle_recread, FailedReadAheadAndEdgesReadRecordsAlone) {
    dev.unreadable.insert(1100);
    TLERecordReader r(kHandle, 3500);
    uint8_t rec[1024];
    ASSERT_EQ(0u, r.read(1030, rec, 512));
    EXPECT_EQ(1030u, number_of(rec));
    EXPECT_EQ(2u, reads());  // the failed window, then the record
    EXPECT_EQ(2u, r.read(1100, rec, 512));
    ASSERT_EQ(0u, r.read(1101, rec, 512));
    EXPECT_EQ(1101u, number_of(rec));
    EXPECT_EQ(4u, reads());
    ASSERT_EQ(0u, r.read(2100, rec, 512));
    ASSERT_EQ(0u, r.read(2101, rec, 512));
    EXPECT_EQ(5u, reads());

    ASSERT_EQ(0u, r.read(2047, rec, 1024));  // blocks 2047 and 2048
    EXPECT_EQ(2048u, number_of(rec + 512));
    ASSERT_EQ(0u, r.read(3100, rec, 512));
    EXPECT_EQ(7u, reads());
    EXPECT_EQ(3072u, dev.reads.back().lba);
    EXPECT_EQ(3500u - 3072u, dev.reads.back().blocks);
    ASSERT_EQ(0u, r.read(3499, rec, 1024)) << "past the area's end: alone";
    EXPECT_EQ(8u, reads());
}

}  // namespace
