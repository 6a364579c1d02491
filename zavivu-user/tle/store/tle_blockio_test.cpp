// Synchronous block I/O through a recording double of SCSI execution: the commands and descriptors
// each call builds, the split of long transfers, the refusals that issue nothing, and a failed
// command's status, event and sense.
#include "tle_blockio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "evtmgr.h"
#include "qlnlog.h"
#include "siodatalist.h"
#include "tle_log.h"
#include "vtl_upcall.h"

#include <unistd.h>

namespace {

struct Call {
    int h;
    std::vector<uint8_t> cdb;
    brevan_bufferdesc d;
    std::vector<uint8_t> data;  // what a write of plain memory moves
};

// The double: records every submit and completes it from a thread of its own, as SCSI execution
// completes on the event thread.
struct Double {
    std::mutex mu;
    std::vector<Call> calls;
    std::vector<std::thread> threads;
    // Non-zero makes record_exec return it without any completion; status below instead is what a
    // completed command reports.
    int submit_status = 0;
    uint32_t status = 0;
    std::vector<uint8_t> sense;
    // Atomic because the destructor runs on the completion threads while the test thread reads the
    // count.
    std::atomic<int> destructed{0};
};
// The submit function and the result destructor are plain function pointers without room for a
// fixture, so they find it here.
Double *g = nullptr;

// Frees what record_exec allocated for one completion. The sense pointer is null when no sense was
// set, which delete[] accepts.
void destruct(vdev_result *r) {
    g->destructed++;
    delete[] r->sense_data;
    delete r;
}

int record_exec(int h, uint32_t cmdlen, const uint8_t *cmd, const brevan_bufferdesc *d,
                vdev_user_post_fn post, void *param, const uint8_t *key, uint32_t keylen) {
    EXPECT_EQ(nullptr, key);
    EXPECT_EQ(0u, keylen);
    std::lock_guard<std::mutex> l(g->mu);
    std::vector<uint8_t> data;
    // Written bytes are copied now, because a bounce sector or a list on the caller's stack is
    // gone once the call returns. Only sources 0 and 6 are read; for other sources the pointer is
    // recorded but not followed.
    if (!d->is_datain && d->buftype == BV_BUF_FLAT && d->bufptr && (d->bufsrc == 0 || d->bufsrc == 6)) {
        const uint8_t *p = static_cast<const uint8_t *>(d->bufptr) + d->bufofs;
        data.assign(p, p + d->buflen);
    } else if (!d->is_datain && d->buftype == BV_BUF_SIOLIST && d->bufptr && d->iKernUseSG == 0) {
        // Walks the list from the command's offset and gathers buflen bytes over its segments: a
        // 1000-byte short write gives 512 from the buffer and 512 from the bounce. Lists with a
        // non-zero iKernUseSG do not come here, so tests may pass a pointer that is no real list.
        SIODATAPTR cur;
        SIODATALIST_InitPointer(static_cast<SIODATALIST *>(d->bufptr), &cur);
        SIODATALIST_AdvancePointer(&cur, d->bufofs);
        while (data.size() < d->buflen) {
            uint32_t seg = 0;
            auto *p = static_cast<const uint8_t *>(SIODATALIST_GetPointer(&cur, &seg));
            // A list that ends early leaves data shorter than buflen, which a test comparing sizes
            // then notices.
            if (!p) break;
            // The last segment may be longer than what the command still needs.
            seg = std::min<uint32_t>(seg, d->buflen - uint32_t(data.size()));
            data.insert(data.end(), p, p + seg);
            SIODATALIST_AdvancePointer(&cur, seg);
        }
    }
    // Recorded before the status check, so a submit that fails is counted too. The descriptor is
    // copied, but the pointers in it may refer to stack memory of a call that has since returned.
    g->calls.push_back({h, std::vector<uint8_t>(cmd, cmd + cmdlen), *d, data});
    if (g->submit_status) return g->submit_status;
    auto *r = new vdev_result{};
    r->status = g->status;
    r->user_param = param;
    r->actual_length = d->buflen;
    r->destructor = destruct;
    if (!g->sense.empty()) {
        r->sense_data = new uint8_t[g->sense.size()];
        memcpy(r->sense_data, g->sense.data(), g->sense.size());
        r->sense_data_length = uint32_t(g->sense.size());
    }
    // The thread may complete the command before this function returns, as an asynchronous
    // completion can. The thread object is kept so that TearDown can join it.
    g->threads.emplace_back([post, r] { post(r); });
    return 0;
}

class tle_blockio : public ::testing::Test {
  protected:
    BvTestSysroot root;
    Double dbl;
    void SetUp() override {
        tlog_reopen();
        g = &dbl;
        TLESetScsiExec(record_exec);
    }
    void TearDown() override {
        // Joined first: destruct() uses g on these threads, and destroying a std::thread that is
        // still joinable ends the process.
        for (std::thread &t : dbl.threads) t.join();
        // Null brings back the default submit function, so no later test reaches a fixture that is
        // gone.
        TLESetScsiExec(nullptr);
        gbEnableDebug = 0;
        g = nullptr;
    }
    // at() throws on a missing command, so a test that expected more commands fails instead of
    // reading past the vector.
    std::string cdb(size_t i) const { return bvtest_hex(dbl.calls.at(i).cdb); }
    const brevan_bufferdesc &desc(size_t i) const { return dbl.calls.at(i).d; }
};

// Sectors of a CDB's transfer length.
uint32_t sectors_of(const std::vector<uint8_t> &cdb) {
    // Big-endian: bytes 11 71 give 0x1171, which is 4465 sectors.
    return uint32_t(cdb[7]) << 8 | cdb[8];
}

// Reads report the rounded length and writes the length asked for, so 1000 bytes give 1024 and
// 1000. In the long case the second command starts at sector 100 + 65535 = 65635, or 0x10063, and
// carries the remaining 4465 sectors. An empty transfer succeeds without a command.
TEST_F(tle_blockio, ByteAddressAndLengthGiveTheseCommands) {
    struct Case {
        const char *what;
        bool read;
        uint64_t loc;
        uint32_t len;
        std::vector<std::string> cdbs;
        uint32_t reported;
    } cases[] = {
        {"1000-byte write", false, 4096, 1000, {"2a000000000800000200"}, 1000},
        {"1000-byte read", true, 4096, 1000, {"28000000000800000200"}, 1024},
        {"one sector at the last 32-bit LBA", true, 0xFFFFFFFFull * 512, 512, {"2800ffffffff00000100"}, 512},
        {"70000 sectors",
         false,
         512ull * 100,
         70000u * 512,
         {"2a000000006400ffff00", "2a000001006300117100"},
         70000u * 512},
        {"nothing to move", false, 0, 0, {}, 0},
    };
    // Sized for the longest case, because the double copies the written bytes out of it.
    std::vector<uint8_t> buf(70000u * 512);
    int commands = 0;
    for (const Case &c : cases) {
        dbl.calls.clear();
        // Starts at a value no case reports, so the empty case shows that the count is really
        // cleared.
        uint32_t n = 7;
        uint32_t st = c.read ? V_ReadBlock(5, c.loc, 0, buf.data(), c.len, &n)
                             : V_WriteBlock(5, c.loc, 0, buf.data(), c.len, &n);
        ASSERT_EQ(0u, st) << c.what;
        EXPECT_EQ(c.reported, n) << c.what;
        ASSERT_EQ(c.cdbs.size(), dbl.calls.size()) << c.what;
        // Follows the expected buffer offset: each command has to start where the one before it
        // ended.
        uint32_t ofs = 0;
        for (size_t i = 0; i < c.cdbs.size(); ++i, ++commands) {
            EXPECT_EQ(c.cdbs[i], cdb(i)) << c.what << " command " << i;
            EXPECT_EQ(5, dbl.calls[i].h);
            const brevan_bufferdesc &d = desc(i);
            EXPECT_EQ(uint32_t(BV_BUF_FLAT), d.buftype) << c.what;
            EXPECT_EQ(buf.data(), d.bufptr) << c.what;
            EXPECT_EQ(ofs, d.bufofs) << c.what;
            EXPECT_EQ(sectors_of(dbl.calls[i].cdb) * 512, d.buflen) << c.what;
            EXPECT_EQ(c.read ? 1 : 0, d.is_datain) << c.what;
            EXPECT_EQ(1, d.is_user_buf) << c.what;  // heap memory of this process
            ofs += d.buflen;
        }
    }
    // TLECallBack runs the destructor before it signals, so the count is final here without
    // joining the threads. The table adds up to five commands.
    EXPECT_EQ(commands, dbl.destructed.load());
}

// Covers the refused buffer kinds, null pointers and the sector limit from both sides, then one
// scatter-gather read that is allowed.
TEST_F(tle_blockio, RefusalsAnswerAllOnesWithoutACommand) {
    uint8_t buf[1024] = {};
    // An address in the kernel half that is never dereferenced: the call under test only
    // classifies it, and the double copies no data for reads.
    void *kern = reinterpret_cast<void *>(uintptr_t(0xFFFF800000001000ull));
    uint32_t n = 1;
    EXPECT_EQ(TLE_IO_REFUSED, V_WriteBlock(5, 0, 1, buf, 512, &n));  // scatter-gather write
    EXPECT_EQ(0u, n);
    EXPECT_EQ(TLE_IO_REFUSED, V_ReadBlock(5, 0, 1, buf, 512, &n));  // scatter-gather into process memory
    // 2^41 / 512 is 2^32, the first sector that 32 bits cannot hold. The next call starts one
    // sector lower but is two sectors long, so its end fails the same check.
    EXPECT_EQ(TLE_IO_REFUSED, V_ReadBlock(5, 1ull << 41, 0, buf, 512, &n));              // sector 2^32
    EXPECT_EQ(TLE_IO_REFUSED, V_ReadBlock(5, (0xFFFFFFFFull) * 512, 0, buf, 1024, &n));  // reaches past it
    EXPECT_EQ(TLE_IO_REFUSED, V_WriteBlock(5, 0, 0, nullptr, 512, &n));
    EXPECT_EQ(TLE_IO_REFUSED, V_ReadBlockSCSI(5, 0, 0, buf, 512, &n, nullptr));
    EXPECT_TRUE(dbl.calls.empty());
    // A scatter-gather read into kernel memory goes.
    n = 0;
    EXPECT_EQ(0u, V_ReadBlock(5, 0, 3, kern, 512, &n));
    ASSERT_EQ(1u, dbl.calls.size());
    EXPECT_EQ(uint32_t(BV_BUF_SIOLIST), desc(0).buftype);
    EXPECT_EQ(3, desc(0).iKernUseSG);
    EXPECT_EQ(0, desc(0).is_user_buf);
}

// The double would complete a command from its own thread, so the empty call list and the message
// show that the call was turned away before any submit.
TEST_F(tle_blockio, OnTheEventThreadNothingIsSubmitted) {
    ASSERT_EQ(0, qln_startup_evtmgr());
    get_callback_pid();
    uint8_t buf[512] = {};
    uint32_t st = 0, n = 0;
    run_on_event_thread([&] { st = V_ReadBlock(5, 0, 0, buf, 512, &n); });
    qln_shutdown_evtmgr();
    EXPECT_EQ(TLE_IO_REFUSED, st);
    EXPECT_TRUE(dbl.calls.empty());
    EXPECT_NE(std::string::npos,
              bvtest_read_file(tlog_path()).find("TLE_ERROR: V_ReadBlock: not allowed on the event thread"));
}

// Follows a failing command through all its traces: the returned status, the cleared byte count,
// the debug message, the sense dump and the event. It then checks that a long transfer stops early
// and that a failed submit comes straight back.
TEST_F(tle_blockio, FailedCommandAnswersItsStatusWithEventAndSense) {
    // A global switch, which TearDown sets back to 0 so that it does not carry over into other
    // tests.
    gbEnableDebug = 1;
    const std::vector<uint8_t> sense = {0x70, 0, 0x03, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x0C, 0x00};
    dbl.status = 2;
    dbl.sense = sense;
    uint8_t buf[1024] = {};
    uint32_t n = 9;
    EXPECT_EQ(2u, V_WriteBlock(7, 70000u * 512, 0, buf, 1024, &n));
    EXPECT_EQ(0u, n);
    // A status wider than one byte has to come back whole; 0x603 appears as 1539 in the message
    // and the event.
    dbl.status = 0x603;
    EXPECT_EQ(0x603u, V_ReadBlock(7, 0, 0, buf, 512, &n));
    std::string trace = bvtest_read_file(tlog_path());
    EXPECT_NE(
        std::string::npos,
        trace.find(
            "TLE_ERROR: V_WriteBlock: Unexpected SCSI status 2 from zavivu, Loc 35840000, BytesToWrite 1024"))
        << trace;
    EXPECT_NE(std::string::npos,
              trace.find("TLE_ERROR: V_ReadBlock: Unexpected SCSI status from zavivu 1539"));
    // The dump of the 64-byte sense copy starts with the sense the command returned.
    EXPECT_NE(std::string::npos, trace.find("[WRITE: ] (--------hexdump------- Buff"));
    // Only 14 sense bytes were returned; the last two of this row are zeros from the cleared
    // record.
    EXPECT_NE(std::string::npos, trace.find(" 0000:  70 00 03 00 00 00 00 0a  00 00 00 00 0c 00 00 00"))
        << trace;
    std::string events =
        bvtest_run("python3 " + bvtest_source_dir() + "/tests/evlog/evlog_read.py " + QLNEventLogPath());
    std::string src = bvtest_hex(std::string("DIVOZA_ZAZE"));
    std::string pid = std::to_string(getpid());
    // Source, text and parameters are compared as hex strings, as the reader script prints them.
    // The 2 before the parameters matches the two values passed, handle and status.
    EXPECT_NE(std::string::npos,
              events.find(pid + "|E|0|40066|" + src + "|" + bvtest_hex(std::string("Vtape write failed")) +
                          "|2|" + bvtest_hex(std::string("7")) + "|" + bvtest_hex(std::string("2"))))
        << events;
    EXPECT_NE(std::string::npos,
              events.find(pid + "|E|0|40065|" + src + "|" + bvtest_hex(std::string("Vtape read failed")) +
                          "|2|" + bvtest_hex(std::string("7")) + "|" + bvtest_hex(std::string("1539"))))
        << events;
    // A long transfer ends at its first failed command.
    dbl.calls.clear();
    std::vector<uint8_t> big(70000u * 512);
    // 70000 sectors would need two commands; one recorded call shows that the second was not sent
    // after the failure.
    EXPECT_EQ(0x603u, V_ReadBlock(7, 0, 0, big.data(), uint32_t(big.size()), &n));
    EXPECT_EQ(1u, dbl.calls.size());
    // A refused submit is answered at once.
    dbl.calls.clear();
    dbl.submit_status = -6;
    // The negative submit status is compared in unsigned form, 0xFFFFFFFA. The double starts no
    // completion here, so a call that waited anyway would hang.
    EXPECT_EQ(uint32_t(-6), V_WriteBlock(7, 0, 0, buf, 512, &n));
    EXPECT_EQ(1u, dbl.calls.size());
}

// Each row gives scatter-gather value, source, job flag and length, then the descriptor fields
// expected from them. Source 6 keeps its number only for a flat buffer and becomes 0 with a list.
// The length appears in param only for lists of sources 2, 12 and 13, and unrounded: 1000, not
// 1024.
TEST_F(tle_blockio, HostAndJobDescriptorsFollowTheBufferSource) {
    // Not a real list, though some rows pass it as one; that works because those rows have a
    // non-zero iKernUseSG, for which the double does not follow the pointer.
    uint8_t buf[2048] = {};
    struct Case {
        uint32_t sg, src;
        bool imp;
        uint32_t len;
        uint32_t type, bufsrc;
        int user;
        uintptr_t param;
        bool siolist;
    } cases[] = {
        {0, 2, false, 1000, BV_BUF_FLAT, 9, 0, 0, false},
        {0, 3, false, 512, BV_BUF_FLAT, 10, 0, 0, false},
        {0, 6, false, 512, BV_BUF_FLAT, 6, 1, 0, false},
        {0, 12, true, 512, BV_BUF_FLAT, 14, 0, 0, true},
        {0, 13, false, 512, BV_BUF_FLAT, 15, 0, 0, false},
        {0, 8, false, 512, BV_BUF_FLAT, 0, 0, 0, false},
        {4, 2, false, 1000, BV_BUF_SIOLIST, 9, 0, 1000, false},
        {4, 3, true, 1000, BV_BUF_SIOLIST, 10, 0, 0, true},
        {4, 12, false, 512, BV_BUF_SIOLIST, 14, 0, 512, false},
        {4, 13, false, 512, BV_BUF_SIOLIST, 15, 0, 512, false},
        {4, 6, false, 512, BV_BUF_SIOLIST, 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        dbl.calls.clear();
        uint32_t n = 0;
        ASSERT_EQ(0u, V_WriteBlockSync(3, 1024, c.sg, buf, c.len, &n, c.src, c.imp)) << c.src;
        EXPECT_EQ(c.len, n);
        ASSERT_EQ(1u, dbl.calls.size());
        const brevan_bufferdesc &d = desc(0);
        std::string what = "sg " + std::to_string(c.sg) + " src " + std::to_string(c.src);
        EXPECT_EQ(c.type, d.buftype) << what;
        EXPECT_EQ(c.bufsrc, d.bufsrc) << what;
        EXPECT_EQ(c.user, d.is_user_buf) << what;
        EXPECT_EQ(c.param, reinterpret_cast<uintptr_t>(d.param)) << what;
        EXPECT_EQ(c.siolist ? static_cast<void *>(buf) : nullptr, d.SIOListPtr) << what;
        EXPECT_EQ(c.sg ? int(c.sg) : 0, d.iKernUseSG) << what;
        EXPECT_EQ((c.len + 511) / 512 * 512, d.origbuflen) << what;
        EXPECT_EQ((c.len + 511) / 512 * 512, d.buflen) << what;
        EXPECT_EQ(0, d.is_datain) << what;
        // Fourteen hex digits are the first seven bytes: opcode, flags, sector 2 (1024 / 512) and
        // the byte after it. The length is left out because it differs between rows and buflen
        // already covers it.
        EXPECT_EQ("2a000000000200", cdb(0).substr(0, 14)) << what;
    }
}

// A block whose length is not a multiple of 512 reaches the device with zeros after its end, never
// the bytes the caller's buffer held beyond it; whole sectors still come from the buffer itself.
TEST_F(tle_blockio, AShortBlockEndsInZerosOnTheDevice) {
    std::vector<uint8_t> buf(1536, 0xCD);  // earlier data in the caller's buffer
    // Bytes 1000 to 1023 keep the 0xCD filling. The 1000-byte cases must not send them, while for
    // the 1024-byte case they are data and must arrive.
    for (size_t i = 0; i < 1000; ++i) buf[i] = uint8_t(i * 7 + 1);
    struct Case {
        uint32_t len, src;
        std::vector<uint32_t> sectors;  // per command
    } cases[] = {{1000, 6, {2}}, {1000, 8, {2}}, {300, 6, {1}}, {1024, 6, {2}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.len) + " src " + std::to_string(c.src));
        dbl.calls.clear();
        uint32_t n = 0;
        ASSERT_EQ(0u, V_WriteBlockSync(3, 4096, 0, buf.data(), c.len, &n, c.src, false));
        EXPECT_EQ(c.len, n);
        ASSERT_EQ(c.sectors.size(), dbl.calls.size());
        std::vector<uint8_t> device;
        // Byte 4096 is sector 8; each command must continue at the sector where the previous one
        // stopped.
        uint32_t lba = 8;
        for (size_t i = 0; i < dbl.calls.size(); ++i) {
            EXPECT_EQ(c.sectors[i], sectors_of(dbl.calls[i].cdb));
            EXPECT_EQ(lba, uint32_t(dbl.calls[i].cdb[2]) << 24 | uint32_t(dbl.calls[i].cdb[3]) << 16 |
                               uint32_t(dbl.calls[i].cdb[4]) << 8 | dbl.calls[i].cdb[5]);
            lba += c.sectors[i];
            device.insert(device.end(), dbl.calls[i].data.begin(), dbl.calls[i].data.end());
        }
        ASSERT_EQ((c.len + 511) / 512 * 512, device.size());
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + c.len, device.begin()));
        // The rest must be zero: 24 bytes after 1000, 212 after 300 and none after 1024, where two
        // empty vectors are compared.
        EXPECT_EQ(std::vector<uint8_t>(device.size() - c.len, 0), std::vector<uint8_t>(device.begin() + c.len, device.end()));
    }
    // A host-source buffer is not read here: one command, as before.
    dbl.calls.clear();
    uint32_t n = 0;
    // Source 2 maps to a non-zero bufsrc, so the short length goes out without a bounce.
    ASSERT_EQ(0u, V_WriteBlockSync(3, 4096, 0, buf.data(), 1000, &n, 2, false));
    EXPECT_EQ(1u, dbl.calls.size());
}

TEST_F(tle_blockio, ReadDescriptorsOfHostExportAndCompressedReads) {
    uint8_t buf[2048] = {};
    uint32_t n = 1;  // compressed
    ASSERT_EQ(0u, V_ReadBlock(3, 0, 0, buf, 1000, &n));
    EXPECT_EQ(1024u, desc(0).origbuflen);
    EXPECT_EQ(1024u, n);
    // Has to be reset: the read before left 1024 here, which the next call would take as the
    // compressed flag.
    n = 0;
    ASSERT_EQ(0u, V_ReadBlock(3, 0, 0, buf, 1000, &n));
    EXPECT_EQ(1000u, desc(1).origbuflen);

    TLE_REQUEST req{};
    req.uiBufSrc = 3;
    // The request's offset must reach the descriptor as the base buffer offset, without moving the
    // sector address.
    req.uiMultipleReadOffset = 1536;
    ASSERT_EQ(0u, V_ReadBlockSCSI(3, 512, 0, buf, 512, &n, &req));
    EXPECT_EQ(3u, desc(2).bufsrc);
    EXPECT_EQ(1536u, desc(2).bufofs);
    EXPECT_EQ(0u, desc(2).origbuflen);
    EXPECT_EQ(1, desc(2).is_datain);
    EXPECT_EQ(512u, n);

    S_EXP_JOB_DECOMPRESS_VTAPE dp{};
    // The value 2 travels in iKernUseSG although the buffer kind stays flat. The original length
    // remains 700 while the command moves 1024.
    ASSERT_EQ(0u, V_ExportReadBlock(3, 0, 2, buf, 700, &n, &dp));
    EXPECT_EQ(uint32_t(BV_BUF_FLAT), desc(3).buftype);
    EXPECT_EQ(7u, desc(3).bufsrc);
    EXPECT_EQ(700u, desc(3).origbuflen);
    EXPECT_EQ(1024u, desc(3).buflen);
    EXPECT_EQ(2, desc(3).iKernUseSG);
    EXPECT_EQ(0, desc(3).is_user_buf);
    EXPECT_EQ(static_cast<void *>(&dp), desc(3).param);
}

// Sends each tape form once and compares the resulting sector, data start plus position / 512. The
// last write has no tape in the drive and must answer 104 without adding a sixth command.
TEST_F(tle_blockio, TapeFormsAddTheDataStart) {
    uint8_t buf[512] = {};
    uint32_t n = 0;
    ASSERT_EQ(0u, V_ReadTape(4, 327680, 1024, 0, buf, 512, &n));
    ASSERT_EQ(0u, V_ReadTape(4, 0, 0, 0, buf, 512, &n));  // the old layout: data at sector 10240
    TLE_REQUEST req{};
    ASSERT_EQ(0u, V_ReadTapeSCSI(4, 327680, 0, 0, buf, 512, &n, &req));
    // The decompression record may be null; the command is sent all the same.
    ASSERT_EQ(0u, V_ExportReadTape(4, 327680, 512, 0, buf, 512, &n, nullptr));
    VIRTUAL_TAPE tape{};
    tape.ulTapeHdrSize512B = 327680;
    VIRTUAL_TAPE_DRIVE drive{};
    drive.hAttach = 9;
    drive.pVirtualTape = &tape;
    ASSERT_EQ(0u, V_WriteTape(&drive, 65536, 0, buf, 512, &n, 6, false));
    EXPECT_EQ(512u, n);
    drive.pVirtualTape = nullptr;
    EXPECT_EQ(104u, V_WriteTape(&drive, 0, 0, buf, 512, &n, 6, false));
    ASSERT_EQ(5u, dbl.calls.size());
    EXPECT_EQ("28000005000200000100", cdb(0));  // 327680 + 2
    EXPECT_EQ("28000000280000000100", cdb(1));  // 10240
    EXPECT_EQ("28000005000000000100", cdb(2));
    EXPECT_EQ("28000005000100000100", cdb(3));
    EXPECT_EQ("2a000005008000000100", cdb(4));  // 327680 + 128
    // The handle comes from the drive record, not from an argument as in the read forms.
    EXPECT_EQ(9, dbl.calls[4].h);
}

}  // namespace
