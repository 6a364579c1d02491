// The drive's asynchronous write on a tape of the kernel stand-in's SAN, through the recording seam of
// SCSI execution: early completion and its permits, the handing over of the transfer buffer, the
// synchronous writes of buffers that are not the emulation's, coalesced runs, kernel compression read
// back with python3-lzo, and the pending failure of an early-completed write.
#include "tle_tape_fixture.h"

#include <openssl/evp.h>

#include <atomic>
#include <thread>

#include "brevan_ioctl.h"
#include "qlnalias.h"
#include "tle_coalesce.h"
#include "tle_host_write.h"
#include "tle_writebehind.h"

namespace {

using namespace tletape;

constexpr uint32_t kVID = 40;
constexpr uint32_t KiB = 1024;

// Gives the digest in the form the block arguments for the Python checker carry it: two lowercase
// hex digits per byte, high half first, so a byte 0xA5 adds "a5".
std::string md5_hex(const std::vector<uint8_t> &d) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(d.data(), d.size(), out, &n, EVP_md5(), nullptr);
    static const char *hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) s += {hex[out[i] >> 4], hex[out[i] & 15]};
    return s;
}

// Blocks LZO1X-1 halves (runs of 2 to 9 equal bytes from a fixed generator), and noise it cannot shrink.
std::vector<uint8_t> compressible(size_t n, uint32_t seed) {
    // The arithmetic wraps at 32 bits, so a seed gives the same bytes on each run. Bits 16 to 18
    // choose the run length and the top byte its value: (x >> 16) % 8 equal to 5 makes a run of 7.
    // The inner loop also tests i < n, because the last run may be longer than the room left in d.
    std::vector<uint8_t> d(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n;) {
        x = x * 1103515245u + 12345u;
        size_t run = 2 + (x >> 16) % 8;
        for (size_t k = 0; k < run && i < n; ++k) d[i++] = uint8_t(x >> 24);
    }
    return d;
}
// An xorshift generator that keeps the low byte of each step. Its state must not be zero, since
// zero would then repeat for ever; adding a 32-bit seed to this constant cannot wrap round to
// zero, so any seed works.
std::vector<uint8_t> noise(size_t n, uint32_t seed) {
    std::vector<uint8_t> d(n);
    uint64_t x = seed + 0x9E3779B97F4A7C15ull;
    for (auto &b : d) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b = uint8_t(x);
    }
    return d;
}

// What one call of V_WriteTapeAsync gave back. compressed and early go in as what the caller asks
// for and come out as what was done, so a test that asks for compression and reads false knows the
// block was stored as it was. written is the size on tape, which is below the host's size for a
// compressed block.
struct Result {
    uint32_t st = 0, written = 0;
    bool compressed = false, early = false;
};

// A loaded tape and a drive prepared by hand with what the asynchronous write needs: the permits,
// the arrays of the coalesce list and the LZO work memory. A test issues writes with write(),
// calls idle() so that they reach the device, then compares stored() with the host's bytes and
// data_writes() with strings built by lba(). Positions are bytes from the start of the tape's
// data; dataStart turns them into offsets on the device.
class tle_drive_writebehind : public TapeDisk {
  protected:
    TapeRec tape;
    Drive drv;
    uint64_t dataStart = 0;

    void SetUp() override {
        TapeDisk::SetUp();
        add_tape(kVID, 224 * MiB);  // data from 160 MiB on
        TAPE_PROPERTY p = property(60 * MiB, 60 * MiB);
        ASSERT_EQ(0u, V_PrepNewTape(kClient, kVID, "WBH001", tape.t, &p));
        load(drv, tape.t);
        // Read from the tape's own header size, so it can be set only once the tape is prepared
        // and loaded.
        dataStart = TLETapeDataStart(tape->ulTapeHdrSize512B);
        // One permit for each early-completed write that may be in flight. The semaphore must be
        // back at 16 once all writes are done.
        sem_init(&drv->PendingCmds, 0, 16);
        // Two parallel arrays, one entry per buffer of the open run. 2048 is the limit
        // AddToCoalesceSGList enforces, so neither may be smaller.
        drv->pSGList = static_cast<scatterlist *>(calloc(2048, sizeof(scatterlist)));
        drv->pBuffType = static_cast<uint32_t *>(calloc(2048, sizeof(uint32_t)));
        S_ALLOCATE_LZO_WORK_MEM_CMD lzo{};
        lzo.VID = drv->VID;
        ASSERT_EQ(0, ioctl_alloc_lzo_work_mem(&lzo));
        drv->pucLZOptr = lzo.pucLZOptr;
        drv->ucCompressionMode = 1;
        // Drops the commands recorded while the tape was prepared and loaded, so that the first
        // data_writes() of a test shows only its own writes.
        Recorder::get().take();
    }
    void TearDown() override {
        // Comes first because writes in flight still use the semaphore, the arrays and the work
        // memory released below. It is an EXPECT so that the release goes on even when it fails.
        EXPECT_TRUE(idle()) << "writes still in flight";
        // Both coalesce settings are globals that outlive the fixture; a test that changed them
        // would otherwise change the next one. 1048576 bytes are the 2048 sectors that the
        // expected full runs count on.
        gbCoalesceWrites = 0;
        gulMaxCoalesceBuffB = 1048576;
        S_FREE_LZO_WORK_MEM_CMD fm{drv->VID, drv->pucLZOptr};
        ioctl_free_lzo_work_mem(&fm);
        sem_destroy(&drv->PendingCmds);
        free(drv->pSGList);
        free(drv->pBuffType);
        unload(drv);
        TapeDisk::TearDown();
    }

    // Flushes before it waits, because a run still open has not been sent to the device. The
    // deadline is an absolute time in microseconds, 20 seconds from now; false means that writes
    // were still in flight then.
    bool idle() {
        FlushCoalesceBuffers(drv.d);
        return TLEWaitWriteBehindIdle(drv.d, bv_mono_us() + 20000000);
    }
    // pos counts from the start of the tape's data. The request inside w is passed along, so an
    // early completion shows in w.completions and w.status, while the returned Result holds what
    // the call itself answered.
    Result write(HostWrite &w, uint64_t pos, bool compress = false, bool early = true) {
        Result r;
        r.compressed = compress;
        r.early = early;
        r.st = V_WriteTapeAsync(drv.d, pos, 0, w.buf, uint32_t(w.data.size()), &r.written, &r.compressed,
                                &r.early, &w.rq, false, nullptr);
        return r;
    }
    // The tape position whose device sector is a multiple of 2048 at or after pos.
    uint64_t aligned(uint64_t pos) const {
        // The rounding is done on the device offset and dataStart is taken off again, since it is
        // the device sector that must be aligned. With dataStart at 160 MiB, pos 1 rounds up to
        // 161 MiB on the device and returns 1 MiB; a pos already aligned is returned unchanged.
        uint64_t dev = (dataStart + pos + MiB - 1) / MiB * MiB;
        return dev - dataStart;
    }
    // Reads the device itself and not through the drive, so it shows what was really written. Call
    // idle() first for writes that completed early.
    std::vector<uint8_t> stored(uint64_t pos, size_t n) const {
        std::string s = dev_bytes(kVID, dataStart + pos, n);
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    // The data WRITE(10)s recorded since the last call, as "LBA+sectors".
    std::vector<std::string> data_writes() { return recorded_writes(0); }
    // Expects pos on a sector boundary, as the division drops any remainder. With dataStart at 160
    // MiB, a pos of 64 KiB and 128 sectors give "327808+128".
    std::string lba(uint64_t pos, uint32_t sectors) const {
        return std::to_string((dataStart + pos) / 512) + "+" + std::to_string(sectors);
    }
};

// The buffer sources whose writes may complete early; the compression cases below name 2 fibre
// channel and 3 iscsi.
const uint32_t kSources[] = {2, 3};

TEST_F(tle_drive_writebehind, SixteenWritesCompleteEarlyAndTheSeventeenthWaitsForAPermit) {
    for (uint32_t src : kSources) {
        SCOPED_TRACE("source " + std::to_string(src));
        std::vector<std::unique_ptr<HostWrite>> w;
        for (int i = 0; i < 17; ++i)
            w.push_back(std::make_unique<HostWrite>(noise(64 * KiB, uint32_t(i + src * 100)), src));
        // While the device is paused no write can finish, so no permit comes back and the count of
        // early completions stops exactly at the number of permits.
        ASSERT_EQ(0, brevan_pause_pdev_guid(kUnit));
        std::atomic<int> returned{0};
        std::vector<Result> res(17);
        // The writes run on their own thread because the seventeenth blocks inside the call, and
        // this thread has to resume the device to release it.
        std::thread writer([&] {
            for (int i = 0; i < 17; ++i) {
                res[size_t(i)] = write(*w[size_t(i)], uint64_t(i) * 64 * KiB);
                returned++;
            }
        });
        for (int i = 0; i < 1000 && returned.load() < 16; ++i) bv_sleep_ms(5);
        ASSERT_EQ(16, returned.load());
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(1, w[size_t(i)]->completions.load()) << i;
            EXPECT_EQ(kKept, w[size_t(i)]->status.load()) << "the transfer buffer is handed over";
        }
        bv_sleep_ms(50);  // a chance to go wrong: the seventeenth must still be waiting
        EXPECT_EQ(16, returned.load());
        EXPECT_EQ(0, w[16]->completions.load());
        EXPECT_EQ(16, atomic_read(&drv->NoPendingCmds));
        EXPECT_EQ(16, kbv_test_counters().segment_io);
        // Must come before the join: the writer returns only after a finished write has given its
        // permit back.
        ASSERT_EQ(0, brevan_resume_pdev_guid(kUnit));
        writer.join();
        ASSERT_TRUE(idle());
        for (int i = 0; i < 17; ++i) {
            EXPECT_EQ(0u, res[size_t(i)].st);
            EXPECT_TRUE(res[size_t(i)].early);
            EXPECT_EQ(64 * KiB, res[size_t(i)].written);
            EXPECT_EQ(w[size_t(i)]->data, stored(uint64_t(i) * 64 * KiB, 64 * KiB)) << i;
        }
        // Every permit has been returned, the seventeenth write's too. A lost one would lower the
        // limit for the next source, which uses the same drive.
        int permits = -1;
        sem_getvalue(&drv->PendingCmds, &permits);
        EXPECT_EQ(16, permits);
        EXPECT_FALSE(TLEWriteBehindFailurePending(drv.d));
    }
}

TEST_F(tle_drive_writebehind, BuffersThatAreNotTheEmulationsAreWrittenBeforeTheAnswer) {
    std::vector<uint8_t> bytes = noise(1000, 7);
    struct Case {
        const char *what;
        uint32_t src;
        bool kernelMade, askEarly;
        uint32_t srcAfter;
    } cases[] = {
        {"process memory", 6, false, true, 6},
        {"unknown source", 0, false, true, 6},
        {"early completion not asked", 2, false, false, 2},
        {"request the kernel made", 2, true, true, 2},
    };
    uint64_t pos = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        HostWrite w(bytes, c.src);
        // Only the callback's address changes, to one in the kernel's half of the address space.
        // Source 2 with early completion asked does complete early elsewhere, so the callback
        // alone decides this case.
        if (c.kernelMade)
            w.rq.CallBackFn = reinterpret_cast<void (*)(TLE_REQUEST *)>(uintptr_t(0xFFFF800000001000ull));
        Result r = write(w, pos, true, c.askEarly);
        EXPECT_EQ(0u, r.st);
        EXPECT_FALSE(r.early);
        EXPECT_FALSE(r.compressed);
        EXPECT_EQ(1000u, r.written);
        EXPECT_EQ(0, w.completions.load()) << "the caller completes it";
        EXPECT_EQ(c.srcAfter, w.rq.uiBufSrc);
        EXPECT_EQ(0, atomic_read(&drv->NoPendingCmds));
        EXPECT_EQ(bytes, stored(pos, 1000)) << "on the device before the answer";
        // 1000 bytes take two whole sectors, 1024 bytes, while written still reports 1000.
        EXPECT_EQ(std::vector<std::string>{lba(pos, 2)}, data_writes());
        pos += 512 * KiB;
    }
}

TEST_F(tle_drive_writebehind, ConsecutiveWritesLeaveAsAlignedRunsOfTheCoalesceSize) {
    gbCoalesceWrites = 1;
    for (uint32_t src : kSources) {
        SCOPED_TRACE("source " + std::to_string(src));
        // Source 2 works from 16 MiB and source 3 from 24 MiB, so the second pass cannot find data
        // left by the first.
        uint64_t base = aligned(src * 8 * MiB);
        std::vector<std::unique_ptr<HostWrite>> w;
        std::vector<uint64_t> at;
        // Nine 256 KiB writes from an aligned sector: two full runs and one left open.
        for (int i = 0; i < 9; ++i) {
            w.push_back(std::make_unique<HostWrite>(noise(256 * KiB, uint32_t(src * 50 + i)), src));
            at.push_back(base + uint64_t(i) * 256 * KiB);
        }
        // A write elsewhere flushes the open run; one starting at an unaligned sector goes at once,
        // and so does the write that follows it.
        uint64_t odd = base + 4 * MiB + 100 * 512;
        w.push_back(std::make_unique<HostWrite>(noise(64 * KiB, src + 1), src));
        at.push_back(odd);
        w.push_back(std::make_unique<HostWrite>(noise(64 * KiB, src + 2), src));
        at.push_back(odd + 64 * KiB);
        for (size_t i = 0; i < w.size(); ++i) {
            Result r = write(*w[i], at[i]);
            ASSERT_EQ(0u, r.st);
            EXPECT_TRUE(r.early);
            EXPECT_EQ(kKept, w[i]->status.load());
        }
        ASSERT_TRUE(idle());
        // Nine writes of 256 KiB are 4608 sectors: two runs of 2048 and a rest of 512. The two 64
        // KiB writes stay apart at 128 sectors each, although the second follows the first
        // directly.
        std::vector<std::string> want = {lba(base, 2048), lba(base + MiB, 2048), lba(base + 2 * MiB, 512),
                                         lba(odd, 128), lba(odd + 64 * KiB, 128)};
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, data_writes());
        for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i]->data, stored(at[i], w[i]->data.size())) << i;
        EXPECT_EQ(0u, drv->CoalesceCmdComplete);
    }
}

TEST_F(tle_drive_writebehind, AWriteTheRunCannotTakeStartsTheNextRun) {
    // With 2 MiB runs, 512-byte writes fill the 2048 entries at 1 MiB: the next write flushes the
    // run and opens another, which starts off the 2 MiB alignment and so goes at once, as does the
    // write after it.
    gbCoalesceWrites = 1;
    gulMaxCoalesceBuffB = 2 * MiB;
    uint64_t base = aligned(2 * MiB);
    // aligned() only reaches a multiple of 1 MiB. If that is an odd one on the device, such as 163
    // MiB, one more MiB makes it a multiple of 2 MiB, which a run of this size must start on.
    base = (dataStart + base) % (2 * MiB) ? base + MiB : base;
    std::vector<uint8_t> all;
    for (uint32_t i = 0; i < 2050; ++i) {
        // Each HostWrite ends with its pass while its data may still wait in the open run, so the
        // test relies on the transfer buffer having been handed over.
        HostWrite w(noise(512, i), 2);
        all.insert(all.end(), w.data.begin(), w.data.end());
        Result r = write(w, base + uint64_t(i) * 512);
        ASSERT_EQ(0u, r.st) << i;
    }
    ASSERT_TRUE(idle());
    std::vector<std::string> want = {lba(base, 2048), lba(base + MiB, 1), lba(base + MiB + 512, 1)};
    EXPECT_EQ(want, data_writes());
    EXPECT_EQ(all, stored(base, all.size()));
}

TEST_F(tle_drive_writebehind, CompressedBlocksRestoreWithAnIndependentDecoder) {
    struct Case {
        const char *what;
        uint32_t src;
        bool incompressible, refuse, coalesce;
        bool compressed;
        uint32_t status;  // of the early completion
    } cases[] = {
        {"fibre channel", 2, false, false, false, true, kKept},
        {"iscsi: the copy is written, the buffer goes back", 3, false, false, false, true, 0},
        {"fibre channel, coalesced", 2, false, false, true, true, kKept},
        {"iscsi, coalesced", 3, false, false, true, true, 0},
        {"incompressible", 2, true, false, false, false, kKept},
        {"incompressible iscsi", 3, true, false, false, false, kKept},
        {"request refused", 2, false, true, false, false, kKept},
        {"request refused iscsi", 3, false, true, false, false, kKept},
    };
    std::vector<std::string> blocks;
    uint64_t pos = aligned(0);
    uint32_t seed = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        gbCoalesceWrites = c.coalesce ? 1 : 0;
        for (uint32_t size : {1000u, 64 * KiB, 256 * KiB}) {
            std::vector<uint8_t> bytes = c.incompressible ? noise(size, seed) : compressible(size, seed);
            ++seed;
            HostWrite w(bytes, c.src);
            // Set again before each size, so that each of the three writes meets a refusal. The
            // write must still succeed, with the block stored uncompressed.
            if (c.refuse) kbv_test_fail_next(16, EIO, 1);
            Result r = write(w, pos, true);
            ASSERT_EQ(0u, r.st);
            EXPECT_TRUE(r.early);
            EXPECT_EQ(c.status, w.status.load());
            EXPECT_EQ(c.compressed, r.compressed) << size;
            ASSERT_TRUE(idle());
            if (c.compressed) {
                EXPECT_LT(r.written, size * 3 / 4) << "about 2:1";
                EXPECT_EQ(1, tape->ucCompressionMode);
                // One checker argument: the block's byte offset in the backing file, its stored
                // size, its original size and the MD5 of the original bytes. The decoder therefore
                // needs nothing from the emulation.
                blocks.push_back(std::to_string(dev_offset(kVID) + dataStart + pos) + ":" +
                                 std::to_string(r.written) + ":" + std::to_string(size) + ":" +
                                 md5_hex(bytes));
            } else {
                EXPECT_EQ(size, r.written);
                EXPECT_EQ(bytes, stored(pos, size));
            }
            // Steps of 1 MiB keep each block on an aligned sector, where a coalesced run can
            // start; off the alignment the write would go at once and the coalesced cases would
            // test nothing new.
            pos += MiB;
        }
        // Withdraws a refusal that was not used up, so that it cannot reach the next case.
        kbv_test_fail_next(16, 0, 0);
    }
    int rc = -1;
    std::string cmd =
        "/usr/bin/python3 " + bvtest_source_dir() + "/tests/checkers/tle_lzo_blocks.py " + backing();
    for (const std::string &b : blocks) cmd += " " + b;
    std::string out = bvtest_output(cmd + " 2>&1", &rc);
    EXPECT_EQ(0, rc) << out;
    std::string oks;
    for (size_t i = 0; i < blocks.size(); ++i) oks += "ok\n";
    EXPECT_EQ(oks, out);
    // Four compressible cases of three sizes each. Without this count, an empty list would match
    // an empty output.
    EXPECT_EQ(12u, blocks.size());
}

TEST_F(tle_drive_writebehind, CompressionIsNotTriedWhenTheDriveOrItsModeForbidIt) {
    struct Case {
        const char *what;
        uint8_t disable, hwFailed, mode;
    } cases[] = {
        {"compression disabled", 1, 0, 1},
        {"hardware failed in hardware mode", 0, 1, 2},
    };
    uint64_t pos = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        drv->bDisableCompression = c.disable;
        gbHWCompressionFailed = c.hwFailed;
        drv->ucCompressionMode = c.mode;
        // An unchanged request count shows that compression was not attempted; the result alone
        // would look the same after a refused attempt.
        uint64_t before = kbv_test_requests(16);
        HostWrite w(compressible(64 * KiB, 3), 2);
        Result r = write(w, pos, true);
        EXPECT_EQ(0u, r.st);
        EXPECT_FALSE(r.compressed);
        EXPECT_EQ(before, kbv_test_requests(16));
        ASSERT_TRUE(idle());
        EXPECT_EQ(w.data, stored(pos, w.data.size()));
        pos += MiB;
    }
    // TearDown does not restore this global, so the test does it itself.
    gbHWCompressionFailed = 0;
}

TEST_F(tle_drive_writebehind, AFailedEarlyWriteIsPendingWithItsPositionAndStopsTheNextWrite) {
    for (bool coalesce : {false, true}) {
        SCOPED_TRACE(coalesce ? "coalesced" : "single");
        gbCoalesceWrites = coalesce ? 1 : 0;
        uint64_t base = aligned(coalesce ? 16 * MiB : 0);
        // Counted before the writes because both passes add to the same list. Each pass must add
        // one event, also when a coalesced run fails with five writes in it.
        size_t events = tle_test_events_of(40066).size();
        // Five writes of 64 KiB; the last one's blocks fail on the medium (an earlier one could fail
        // before the later ones are issued, which would then answer its failure).
        san_fault f{};
        f.kind = SAN_F_MEDIUM_ERROR;
        f.unit = 0;
        f.path = -1;
        // The sector as the disk counts it: the tape's start on the unit plus the offset on the
        // tape's device. Four blocks of 64 KiB are 512 sectors, so the fault lies 516 sectors
        // after base, inside the fifth block, which covers 512 to 639.
        f.lba_first = starts_[kVID] + (dataStart + base + 4 * 64 * KiB) / 512 + 4;
        f.lba_last = f.lba_first;
        int id = kbv_test_fault(f);
        ASSERT_GE(id, 0);
        for (int i = 0; i < 5; ++i) {
            HostWrite w(noise(64 * KiB, uint32_t(i)), 2);
            Result r = write(w, base + uint64_t(i) * 64 * KiB);
            ASSERT_EQ(0u, r.st);
            EXPECT_EQ(kKept, w.status.load());
        }
        // The five writes make 640 sectors, too few to fill a run, so in the coalesced pass it is
        // this flush that sends them. The fault has to stay set until then.
        ASSERT_TRUE(idle());
        kbv_test_fault_clear(id);
        ASSERT_TRUE(TLEWriteBehindFailurePending(drv.d));
        EXPECT_EQ(events + 1, tle_test_events_of(40066).size());

        Recorder::get().take();
        HostWrite next(noise(512, 9), 2);
        Result r = write(next, base + 5 * 64 * KiB);
        // The refused write is neither issued nor completed, which is why the same request can be
        // used again below.
        EXPECT_NE(0u, r.st);
        EXPECT_FALSE(r.early);
        EXPECT_EQ(0, next.completions.load());
        EXPECT_TRUE(data_writes().empty()) << "nothing issued";

        int32_t status = 0;
        uint64_t loc = 0;
        // Taking the failure also clears it: the write repeated after this is accepted. The status
        // taken is the one the refused write returned.
        ASSERT_TRUE(TLETakeWriteBehindFailure(drv.d, &status, &loc));
        EXPECT_EQ(r.st, uint32_t(status));
        // A coalesced run fails as a whole: its first write's position.
        EXPECT_EQ(coalesce ? base : base + 4 * 64 * KiB, loc);
        r = write(next, base + 5 * 64 * KiB);
        EXPECT_EQ(0u, r.st);
        EXPECT_TRUE(r.early);
        ASSERT_TRUE(idle());
    }
}

TEST(tle_writebehind_list, TheCoalesceListTakesAtMost2048Entries) {
    std::vector<scatterlist> sg(2048);
    std::vector<uint32_t> types(2048);
    uint32_t count = 0;
    uint8_t a[512], b[512];
    brevan_bufferdesc flat{};
    flat.buftype = BV_BUF_FLAT;
    flat.bufptr = a;
    flat.buflen = 512;
    flat.param = reinterpret_cast<void *>(uintptr_t(3));
    ASSERT_EQ(0u, AddToCoalesceSGList(&flat, sg.data(), types.data(), &count));
    EXPECT_EQ(1u, count);
    EXPECT_EQ(a, sg[0].address);
    EXPECT_EQ(512u, sg[0].length);
    EXPECT_EQ(3u, types[0]) << "a page order";

    // e2 is declared first so that e1 can point to it. The elements of 100 and 412 bytes make up
    // the 512 of the list, and each becomes an entry of its own.
    SIODATALISTELEMENT e2{412, b, nullptr, 0}, e1{100, a, &e2, 0};
    SIODATALIST list{};
    list.nSegments = 2;
    list.nTotSize = 512;
    list.Head = &e1;
    list.Tail = &e2;
    brevan_bufferdesc sgd{};
    sgd.buftype = BV_BUF_SIOLIST;
    sgd.bufptr = &list;
    sgd.buflen = 512;
    ASSERT_EQ(0u, AddToCoalesceSGList(&sgd, sg.data(), types.data(), &count));
    EXPECT_EQ(3u, count);
    EXPECT_EQ(b, sg[2].address);
    EXPECT_EQ(412u, sg[2].length);
    EXPECT_EQ(0u, types[1]);

    // Sets the count by hand to one below the limit. The list's two elements would need 2049
    // entries, so it is refused whole and the count stays; the flat buffer needs one, brings it to
    // 2048, and the next is refused.
    count = 2047;
    EXPECT_EQ(104u, AddToCoalesceSGList(&sgd, sg.data(), types.data(), &count)) << "two more would pass 2048";
    EXPECT_EQ(2047u, count);
    EXPECT_EQ(0u, AddToCoalesceSGList(&flat, sg.data(), types.data(), &count));
    EXPECT_EQ(104u, AddToCoalesceSGList(&flat, sg.data(), types.data(), &count));
    EXPECT_EQ(2048u, count);
}

// The order is the smallest for which 4096 shifted left by it holds the size. 262144 bytes are
// exactly 64 pages, order 6; one byte more needs order 7. Size 0 gives order 0.
TEST(tle_writebehind_list, PageOrderOfASize) {
    struct Case {
        uint32_t size, order;
    } cases[] = {{0, 0}, {1, 0}, {4096, 0}, {4097, 1}, {65536, 4}, {262144, 6}, {262145, 7}, {16u << 20, 12}};
    for (const Case &c : cases) EXPECT_EQ(c.order, GetOrder(c.size)) << c.size;
}

}  // namespace
