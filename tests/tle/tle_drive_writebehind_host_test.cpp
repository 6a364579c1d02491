// The write-behind over the whole road: a host of the kernel stand-in's host side (a Fibre Channel
// and an iSCSI initiator) writing to an emulated drive whose tape lives on a device of the SAN.
// Writes complete before their data is on disk and hand the transfer buffer over; at most 16 are in
// flight; coalesced runs leave the emulation as aligned WRITE(10)s; compressed blocks restore with
// python3-lzo; a write that fails on the disk after its GOOD is reported by the next WRITE FILEMARKS
// with the tape cut back (sg_decode_sense and the independent tape reader agree).
#include "tle_drive_host_fixture.h"

#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "qlnalias.h"
#include "tle_coalesce.h"
#include "tle_writebehind.h"

namespace {

using namespace tletape;

constexpr uint32_t kDriveVID = 72;
constexpr uint32_t kTapeVID = 31;
constexpr uint32_t KiB = 1024;
constexpr uint64_t kDataLBA = TLE_TAPE_HDR_512B;  // the tape's first data sector on its device

std::string md5_hex(const std::vector<uint8_t> &d) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(d.data(), d.size(), out, &n, EVP_md5(), nullptr);
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += {"0123456789abcdef"[out[i] >> 4], "0123456789abcdef"[out[i] & 15]};
    return s;
}

// Runs of 2 to 9 equal bytes (LZO1X-1 about halves it), or noise it cannot shrink.
std::vector<uint8_t> block(uint32_t n, uint32_t seed, bool noisy = false) {
    std::vector<uint8_t> d(n);
    uint64_t x = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < n;) {
        x = noisy ? (x ^ x << 13 ^ x >> 7) * 0x2545F4914F6CDD1Dull : x * 1103515245u + 12345u;
        uint32_t run = noisy ? 1 : 2 + uint32_t(x >> 16) % 8;
        for (uint32_t k = 0; k < run && i < n; ++k) d[i++] = uint8_t(x >> (noisy ? 56 : 24));
    }
    return d;
}

const std::vector<uint8_t> kRewind = {0x01, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kReadPos = {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0};

class tle_drive_writebehind_host : public DriveHost, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        DriveHost::SetUp();
        make_drive(kDriveVID, 0x7B, GetParam());
        drv->bCompressionEnabled = 0;
        load_new(kTapeVID, 400 * MiB, "WBH100");
        Recorder::get().take();
    }
    void TearDown() override {
        gbCoalesceWrites = 0;
        DriveHost::TearDown();
    }

    kbv_host_result run(const std::vector<uint8_t> &cdb, const std::vector<uint8_t> &out = {},
                        std::vector<uint8_t> *in = nullptr) {
        kbv_host_result r = DriveHost::run(cdb, out.empty() ? nullptr : out.data(), uint32_t(out.size()),
                                           in ? in->data() : nullptr, in ? uint32_t(in->size()) : 0);
        EXPECT_NE(0xFF, r.scsi_status) << "not sent";
        if (in) in->resize(r.data_in_len);
        return r;
    }
    kbv_host_result write(const std::vector<uint8_t> &d) { return run(cdb6(0x0A, uint32_t(d.size())), d); }
    std::vector<uint8_t> read(uint32_t n) {
        std::vector<uint8_t> in(n);
        kbv_host_result r = run(cdb6(0x08, n), {}, &in);
        EXPECT_EQ(0, r.scsi_status) << bvtest_sense_kcq(r.sense);
        return in;
    }
    // Data WRITE(10)s of the tape since the last call, as "first data sector offset+sectors".
    std::vector<std::string> data_writes() { return recorded_writes(kDataLBA); }
    void checked(uint64_t eod, uint32_t marks) {
        Check c = check(kTapeVID);
        EXPECT_EQ(c.rc, 0) << c.errors;
        EXPECT_EQ(c["eod"], std::to_string(eod));
        EXPECT_EQ(c["file_marks"], std::to_string(marks));
    }
};

INSTANTIATE_TEST_SUITE_P(, tle_drive_writebehind_host,
                         ::testing::Values(KBV_TRANSPORT_FC, KBV_TRANSPORT_ISCSI),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param == KBV_TRANSPORT_FC ? "fc" : "iscsi");
                         });

TEST_P(tle_drive_writebehind_host, SixteenHostWritesCompleteEarlyAndTheSeventeenthWaits) {
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t i = 0; i < 17; ++i) data.push_back(block(64 * KiB, i, true));
    int given = kbv_test_counters().given_away;
    ASSERT_EQ(0, brevan_pause_pdev_guid(kUnit));
    std::atomic<int> answered{0};
    std::vector<kbv_host_result> res(17);
    std::thread writer([&] {
        for (size_t i = 0; i < 17; ++i) {
            res[i] = write(data[i]);
            answered++;
        }
    });
    for (int i = 0; i < 2000 && answered.load() < 16; ++i) bv_sleep_ms(5);
    EXPECT_EQ(16, answered.load());
    bv_sleep_ms(50);  // a chance to go wrong: the seventeenth must still be waiting for a permit
    EXPECT_EQ(16, answered.load());
    EXPECT_EQ(given + 16, kbv_test_counters().given_away) << "each transfer buffer handed over";
    ASSERT_EQ(0, brevan_resume_pdev_guid(kUnit));
    writer.join();
    for (const kbv_host_result &r : res) EXPECT_EQ(0, r.scsi_status) << bvtest_sense_kcq(r.sense);
    Recorder::get().take();
    EXPECT_EQ(0, run(cdb6(0x10, 1)).scsi_status);
    // The mark's answer comes after a flush of the device that follows every write: the data, the
    // mark's record and the tape's metadata.
    std::vector<Cmd> cmds = Recorder::get().take();
    size_t lastWrite = 0, flush = cmds.size();
    for (size_t i = 0; i < cmds.size(); ++i) {
        if (cmds[i].cdb[0] == 0x2A) lastWrite = i;
        if (cmds[i].cdb[0] == 0x35) flush = i;
    }
    ASSERT_LT(flush, cmds.size()) << "no SYNCHRONIZE CACHE before the mark's answer";
    EXPECT_GT(flush, lastWrite);
    EXPECT_EQ(0u, cmds[flush].status);
    EXPECT_EQ(0, run(kRewind).scsi_status);
    for (size_t i = 0; i < 17; ++i) EXPECT_TRUE(read(64 * KiB) == data[i]) << i;
    checked(17 * 64 * KiB + 65536, 1);
}

TEST_P(tle_drive_writebehind_host, CoalescedRunsLeaveAsAlignedWrites) {
    gbCoalesceWrites = 1;
    std::vector<std::vector<uint8_t>> data;
    for (uint32_t i = 0; i < 9; ++i) data.push_back(block(256 * KiB, i, true));
    for (size_t i = 0; i < 8; ++i) ASSERT_EQ(0, write(data[i]).scsi_status);
    // The mark waits for the writes (the open run flushed first) and is written at 2 MiB; the next
    // block starts off the 1 MiB alignment and goes at once.
    ASSERT_EQ(0, run(cdb6(0x10, 1)).scsi_status);
    ASSERT_EQ(0, write(data[8]).scsi_status);
    ASSERT_EQ(0, run(cdb6(0x10, 1)).scsi_status);
    // The second mark links itself into the first: the first's record is written again.
    std::vector<std::string> want = {"0+2048", "2048+2048", "4096+128", "4096+128", "4224+512", "4736+128"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, data_writes());
    EXPECT_EQ(0, run(kRewind).scsi_status);
    for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(read(256 * KiB) == data[i]) << i;
    std::vector<uint8_t> in(256 * KiB);
    EXPECT_EQ("0/00/01", kcq(run(cdb6(0x08, 256 * KiB), {}, &in))) << "the mark";
    EXPECT_TRUE(read(256 * KiB) == data[8]);
    checked(9 * 256 * KiB + 2 * 65536, 2);
}

TEST_P(tle_drive_writebehind_host, CompressedBlocksOnTheBackingFileRestoreWithPythonLzo) {
    drv->bCompressionEnabled = 1;
    struct Case {
        const char *what;
        uint32_t size;
        bool noisy, refuse, compressed;
    } cases[] = {
        {"1000 bytes", 1000, false, false, true},
        {"64 KiB", 64 * KiB, false, false, true},
        {"256 KiB", 256 * KiB, false, false, true},
        {"incompressible", 64 * KiB, true, false, false},
        {"compression refused", 64 * KiB, false, true, false},
    };
    std::vector<std::string> blocks;
    std::vector<std::vector<uint8_t>> data;
    uint64_t head = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        data.push_back(block(c.size, uint32_t(data.size()), c.noisy));
        if (c.refuse) kbv_test_fail_next(16, EIO, 1);
        kbv_host_result w = write(data.back());
        ASSERT_EQ(0, w.scsi_status) << bvtest_sense_kcq(w.sense);
        // READ POSITION runs on the drive thread after the write's handler and waits for its disk
        // write: then the map's last run is this block. The block is compressed on its way to the
        // disk, after the host's GOOD, so the refusal is withdrawn only once that write is done.
        std::vector<uint8_t> pos(20);
        kbv_host_result t = run(kReadPos, {}, &pos);
        kbv_test_fail_next(16, 0, 0);
        ASSERT_EQ(0, t.scsi_status) << bvtest_sense_kcq(t.sense);
        const BLOCK_LIST_ENTRY &e = drv->pCurBlockList->Entries[drv->pCurBlockList->ulNoEntries - 1];
        EXPECT_EQ(c.size, e.ulBlockSizeB);
        EXPECT_EQ(c.compressed, e.ulCompressedSizeB < c.size) << e.ulCompressedSizeB;
        if (c.compressed) {
            EXPECT_LT(e.ulCompressedSizeB, c.size * 3 / 4) << "about 2:1";
            blocks.push_back(std::to_string(dev_offset(kTapeVID) + kDataLBA * 512 + head) + ":" +
                             std::to_string(e.ulCompressedSizeB) + ":" + std::to_string(c.size) + ":" +
                             md5_hex(data.back()));
        } else {
            std::string s = dev_bytes(kTapeVID, kDataLBA * 512 + head, c.size);
            EXPECT_TRUE(std::vector<uint8_t>(s.begin(), s.end()) == data.back()) << "stored as written";
        }
        head = drv->ullTapeHeadLoc;
    }
    int rc = -1;
    std::string cmd =
        "/usr/bin/python3 " + bvtest_source_dir() + "/tests/checkers/tle_lzo_blocks.py " + backing();
    for (const std::string &b : blocks) cmd += " " + b;
    std::string out = bvtest_output(cmd + " 2>&1", &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_EQ("ok\nok\nok\n", out);
    EXPECT_EQ(0, run(kRewind).scsi_status);
    for (size_t i = 0; i < data.size(); ++i) EXPECT_TRUE(read(uint32_t(data[i].size())) == data[i]) << i;
    checked(head, 0);
}

TEST_P(tle_drive_writebehind_host, AWriteThatFailsAfterItsGoodIsReportedAtTheNextFileMark) {
    // Five early-completed writes, the fifth failing on the disk.
    san_fault f{};
    f.kind = SAN_F_MEDIUM_ERROR;
    f.unit = 0;
    f.path = -1;
    f.lba_first = starts_[kTapeVID] + kDataLBA + 4 * 64 * KiB / 512 + 8;
    f.lba_last = f.lba_first;
    int id = kbv_test_fault(f);
    ASSERT_GE(id, 0);
    for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(0, write(block(64 * KiB, i, true)).scsi_status) << i;
    kbv_host_result r = run(cdb6(0x10, 1));
    kbv_test_fault_clear(id);
    ASSERT_EQ(2, r.scsi_status);
    ASSERT_EQ(30u, r.sense_len);
    EXPECT_EQ(0x71, r.sense[0]) << "deferred, information not valid";
    EXPECT_EQ("3/0c/00", bvtest_sense_kcq(r.sense));
    std::string text = bvtest_sense_text(r.sense, r.sense_len);
    EXPECT_NE(text.find("deferred"), std::string::npos) << text;
    EXPECT_NE(text.find("Medium Error"), std::string::npos) << text;
    EXPECT_NE(text.find("Write error"), std::string::npos) << text;
    checked(4 * 64 * KiB, 0);  // cut back to the failed write, no mark
    EXPECT_EQ(0, run(cdb6(0x10, 1)).scsi_status) << "reported once";
    checked(4 * 64 * KiB + 65536, 1);
    EXPECT_EQ(0, run(kRewind).scsi_status);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(read(64 * KiB) == block(64 * KiB, i, true)) << i;
}

// Once an early-completed write has failed on the disk, the drive's next command answers that
// failure with deferred-error sense instead of running: a WRITE writes nothing, a positioning command
// does not move, and the tape ends before the failed block. The command after it runs again.
TEST_P(tle_drive_writebehind_host, TheNextCommandAnswersAFailedWriteAndDoesNotRun) {
    const std::vector<uint8_t> written = block(64 * KiB, 99, true);
    struct Next {
        const char *name;
        std::vector<uint8_t> cdb;
    } nexts[] = {
        {"WRITE", cdb6(0x0A, 64 * KiB)},
        {"REWIND", kRewind},
        {"SPACE one file mark", {0x11, 1, 0, 0, 1, 0}},
        {"LOCATE block 0", {0x2B, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Next &n : nexts) {
        SCOPED_TRACE(n.name);
        ASSERT_EQ(0, run(kRewind).scsi_status);
        san_fault f{};
        f.kind = SAN_F_MEDIUM_ERROR;
        f.unit = 0;
        f.path = -1;
        f.lba_first = starts_[kTapeVID] + kDataLBA + 4 * 64 * KiB / 512 + 8;
        f.lba_last = f.lba_first;
        int id = kbv_test_fault(f);
        ASSERT_GE(id, 0);
        for (uint32_t i = 0; i < 5; ++i) ASSERT_EQ(0, write(block(64 * KiB, i, true)).scsi_status) << i;
        for (int i = 0; i < 2000 && !TLEWriteBehindFailurePending(drv); ++i) bv_sleep_ms(5);
        ASSERT_TRUE(TLEWriteBehindFailurePending(drv));
        Recorder::get().take();
        kbv_host_result r = run(n.cdb, n.cdb[0] == 0x0A ? written : std::vector<uint8_t>{});
        kbv_test_fault_clear(id);
        ASSERT_EQ(2, r.scsi_status);
        EXPECT_EQ(0x71, r.sense[0]) << "deferred, information not valid";
        EXPECT_EQ("3/0c/00", bvtest_sense_kcq(r.sense));
        EXPECT_TRUE(data_writes().empty()) << "nothing written behind the failure";
        checked(4 * 64 * KiB, 0);
        // Reported once: the same command now runs.
        r = run(n.cdb, n.cdb[0] == 0x0A ? written : std::vector<uint8_t>{});
        EXPECT_NE(0x71, r.sense_len ? r.sense[0] : 0) << bvtest_sense_kcq(r.sense);
    }
    ASSERT_EQ(0, run(kRewind).scsi_status);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(read(64 * KiB) == block(64 * KiB, i, true)) << i;
}

}  // namespace
