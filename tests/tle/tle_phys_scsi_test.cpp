// The physical-device primitives through a recording submit double: command blocks, directions,
// buffer forms, library lock and key per primitive; sense handling, refusals and lost completions.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "tle_blockio.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_records.h"
#include "tle_phys_scsi.h"
#include "tle_phys_sense.h"
#include "tle_testkit.h"

namespace {

// One submit as the double saw it. The pointers are kept only to compare identities, while command
// block, key and flat outgoing data are copied, because those buffers belong to the caller and may
// change once the command is over.
struct Sent {
    std::vector<uint8_t> cdb;
    uint32_t buftype = 0, buflen = 0;
    // Minus one is neither direction nor buffer origin, so a record that was never filled in
    // cannot pass for a 0 or a 1.
    int datain = -1, user_buf = -1;
    bool lib_locked = false;
    std::vector<uint8_t> key;
    void *bufptr = nullptr, *param = nullptr, *param1 = nullptr, *siolist = nullptr;
    std::vector<uint8_t> out;  // flat data going out
};
// What the double answers to one submit. A nonzero refuse wins over everything else: no result is
// made and no completion runs. Otherwise status, sense and data reach the caller through the
// completion.
struct Reply {
    uint32_t status = 0;
    std::vector<uint8_t> sense;
    std::vector<uint8_t> in;  // flat data coming in
    int refuse = 0;           // the submit's own answer
    bool inline_done = false; // completed on the submitting thread's helper before the submit returns
};

Reply good(std::vector<uint8_t> in = {}) {
    Reply r;
    r.in = std::move(in);
    return r;
}
Reply failing(uint32_t st, std::vector<uint8_t> sense) {
    Reply r;
    r.status = st;
    r.sense = std::move(sense);
    return r;
}
Reply refused(int rc) {
    Reply r;
    r.refuse = rc;
    return r;
}
// A plain success whose completion thread is known to be running before the submit returns; it
// differs from good() only in that timing.
Reply at_once() {
    Reply r;
    r.inline_done = true;
    return r;
}

// The recording double of the submit seam; replies are taken in order (good when none is left).
struct Double {
    // Guards sent and replies. The lib pointer is read in exec without it, so reset() has to set
    // it before a command is started.
    std::mutex mu;
    std::vector<Sent> sent;
    std::deque<Reply> replies;
    _LCB *lib = nullptr;  // whose command lock is looked at
    // The submit seam takes a plain function with no context argument, so exec finds its state
    // through this one process-wide instance. Whatever a test leaves in it stays until the next
    // reset().
    static Double &get() {
        static Double d;
        return d;
    }
    // Plays one submit: it records the request, takes the next scripted reply, then either refuses
    // on the spot or fills the buffer and hands a result to post on another thread. The file
    // descriptor argument is ignored.
    static int exec(int, uint32_t len, const uint8_t *cdb, const brevan_bufferdesc *d, vdev_user_post_fn post,
                    void *param, const uint8_t *key, uint32_t keylen) {
        Double &me = get();
        Sent s;
        s.cdb.assign(cdb, cdb + len);
        s.buftype = d->buftype;
        s.buflen = d->buflen;
        s.datain = d->is_datain;
        s.user_buf = d->is_user_buf;
        s.bufptr = d->bufptr;
        s.param = d->param;
        s.param1 = d->param1;
        s.siolist = d->SIOListPtr;
        if (key) s.key.assign(key, key + keylen);
        if (me.lib) {
            // A trylock that fails means the library's command lock is held during the submit.
            // When it succeeds the lock is given back at once, so the probe leaves no trace for
            // the primitive being tested.
            bool free_now = pthread_mutex_trylock(&me.lib->Access) == 0;
            if (free_now) pthread_mutex_unlock(&me.lib->Access);
            s.lib_locked = !free_now;
        }
        // Only flat buffers going out are copied; for a list, bufptr does not point at the data
        // bytes themselves.
        if (d->buftype == BV_BUF_FLAT && !d->is_datain && d->bufptr)
            s.out.assign(static_cast<uint8_t *>(d->bufptr), static_cast<uint8_t *>(d->bufptr) + d->buflen);
        Reply r;
        {
            // Recording and taking the reply happen under one lock, so the n-th record after a
            // reset belongs to the n-th scripted reply. A refused submit is recorded as well.
            std::lock_guard<std::mutex> g(me.mu);
            me.sent.push_back(s);
            if (!me.replies.empty()) {
                r = me.replies.front();
                me.replies.pop_front();
            }
        }
        // A refusal leaves before a result exists or a thread starts, so post is not called for it
        // and the caller has nothing to wait for.
        if (r.refuse) return r.refuse;
        uint32_t moved = 0;
        if (d->buftype == BV_BUF_FLAT && d->is_datain && d->bufptr) {
            // The smaller of the two sizes is moved: a 12-byte buffer with a 9-byte reply gets 9
            // bytes, and its last 3 are left as the caller had them. The count is reported in
            // actual_length.
            moved = std::min<uint32_t>(d->buflen, uint32_t(r.in.size()));
            if (moved) memcpy(d->bufptr, r.in.data(), moved);
        }
        // Ownership goes to the receiver of the completion, which releases it through the
        // destructor set below. The braces zero the fields, so a reply without sense leaves a null
        // pointer and length 0.
        auto *res = new vdev_result{};
        res->status = r.status;
        res->user_param = param;
        res->actual_length = moved;
        if (!r.sense.empty()) {
            res->sense_data = new uint8_t[r.sense.size()];
            memcpy(res->sense_data, r.sense.data(), r.sense.size());
            res->sense_data_length = uint32_t(r.sense.size());
        }
        // Frees the sense copy together with the result; delete[] on the null pointer of a reply
        // without sense does nothing.
        res->destructor = [](vdev_result *x) {
            delete[] x->sense_data;
            delete x;
        };
        // An inline completion is under way before the submit returns: it reaches the record while
        // the caller still holds its mutex, and must be waited for, not lost.
        auto started = std::make_shared<std::atomic<bool>>(false);
        // The thread is detached and may outlive this call, so it captures by value. The shared
        // pointer keeps the flag alive for whichever side finishes last.
        std::thread([post, res, started] {
            *started = true;
            post(res);
        }).detach();
        // Waits only until the thread is running, not until post has returned. Since the caller
        // may still hold the mutex that post needs, waiting for the end here could deadlock.
        if (r.inline_done)
            while (!*started) std::this_thread::yield();
        return 0;
    }
    // Forgets records and unused replies. Without a library, lib_locked stays false for the
    // commands that follow.
    void reset(_LCB *l = nullptr) {
        std::lock_guard<std::mutex> g(mu);
        sent.clear();
        replies.clear();
        lib = l;
    }
    // Replaces the pending replies but keeps the records, so a test that counts commands calls
    // reset() first.
    void script(std::vector<Reply> r) {
        std::lock_guard<std::mutex> g(mu);
        replies.assign(r.begin(), r.end());
    }
    // Hands out a copy, which can be indexed without the lock and stays valid after the next
    // reset().
    std::vector<Sent> all() {
        std::lock_guard<std::mutex> g(mu);
        return sent;
    }
};

// Fixed-format sense: key, ASC, ASCQ, and optionally the information field and ILI.
std::vector<uint8_t> sense(uint8_t key, uint8_t asc, uint8_t ascq, int32_t info = 0, bool ili = false,
                           uint8_t resp = 0x70) {
    std::vector<uint8_t> s(18, 0);
    s[0] = resp;
    // The key sits in the low four bits and ILI is bit 0x20 of the same byte: key 5 with ILI gives
    // 0x25.
    s[2] = uint8_t(key | (ili ? 0x20 : 0));
    // The information field is big-endian two's complement, so the cast to unsigned comes before
    // the shifts: -2 becomes FF FF FF FE.
    s[3] = uint8_t(uint32_t(info) >> 24);
    s[4] = uint8_t(uint32_t(info) >> 16);
    s[5] = uint8_t(uint32_t(info) >> 8);
    s[6] = uint8_t(info);
    // Additional length counts the bytes after this one: 18 in all, less the first 8, is 10.
    s[7] = 10;
    s[12] = asc;
    s[13] = ascq;
    return s;
}
constexpr uint32_t kCheck = 0x602;  // a failed command's status as the I/O core reports it

// A drive attached to a library, with different VIDs and attach numbers so that a mix-up of the
// two shows in events and arguments. Each test gets a fresh pair, while the double behind them is
// shared.
class tle_phys_scsi : public ::testing::Test {
  protected:
    BvTestSysroot root;
    _LCB lib{};
    _DCB drv{};
    void SetUp() override {
        gbEnableDebug = 1;
        strcpy(lib.sVendorID, "ACME");
        strcpy(lib.sProductID, "CHANGER");
        lib.VID = 810;
        lib.hAttach = 3;
        drv.VID = 811;
        drv.hAttach = 4;
        drv.hLib = &lib;
        // The double is emptied and pointed at this test's library before it is installed, so
        // nothing left by an earlier test answers a command here.
        Double::get().reset(&lib);
        TLESetScsiExec(Double::exec);
    }
    // The library dies with the fixture but the double lives on with a pointer to it, so the hooks
    // are set to null here; the next SetUp puts the double back with its own library.
    void TearDown() override {
        TLESetScsiExec(nullptr);
        TLESetLibFailureNotice(nullptr);
    }
};

// Sixteen different bytes, so a shortened or shifted key does not compare equal.
const uint8_t kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST_F(tle_phys_scsi, CommandBlocksAsRows) {
    uint8_t buf[256] = {};
    void *list = buf;  // stands for the caller's kernel list; never walked by the double
    uint32_t blocks = 0, comp[4] = {};
    // One primitive and the command it must send. The locked column tells whether the library's
    // command lock is held during the submit, and key whether kKey must arrive with it.
    struct Row {
        const char *what;
        std::function<uint32_t()> call;
        std::vector<uint8_t> cdb;
        uint32_t buftype, buflen;
        int datain;
        bool locked, key;
    };
    // Fixed transfers carry a block count and set bit 0 of byte 1: 4 blocks of 64 send count 4
    // with a 256-byte buffer. Variable ones clear the bit and carry the byte length, as 200 does.
    // A backward space is a 24-bit two's complement count, so -2 is FF FF FE.
    const std::vector<Row> rows = {
        {"TUR", [&] { return P_TestUnitReady(&drv); }, {0, 0, 0, 0, 0, 0}, BV_BUF_FLAT, 0, 0, false, false},
        {"lib TUR", [&] { return P_LibTestUnitReady(&lib); }, {0, 0, 0, 0, 0, 0}, BV_BUF_FLAT, 0, 0, false, false},
        {"rewind", [&] { return P_RewindTape(&drv); }, {1, 0, 0, 0, 0, 0}, BV_BUF_FLAT, 0, 0, false, false},
        {"init element status", [&] { return P_InitEleStatus(&lib); }, {7, 0, 0, 0, 0, 0}, BV_BUF_FLAT, 0, 0, true,
         false},
        {"read fixed", [&] { return P_ReadData(&drv, nullptr, list, 4, 64, &blocks, kKey, 16, comp); },
         {8, 1, 0, 0, 4, 0}, BV_BUF_SIOLIST, 256, 1, false, true},
        {"read variable", [&] { return P_ReadData(&drv, nullptr, list, 200, 1, &blocks, nullptr, 0, nullptr); },
         {8, 0, 0, 0, 200, 0}, BV_BUF_SIOLIST, 200, 1, false, false},
        {"write fixed", [&] { return P_WriteData(&drv, 0, buf, 2, 128, kKey, 16); }, {0x0A, 1, 0, 0, 2, 0},
         BV_BUF_FLAT, 256, 0, false, true},
        {"write variable", [&] { return P_WriteData(&drv, 0, buf, 0, 100, nullptr, 0); }, {0x0A, 0, 0, 0, 100, 0},
         BV_BUF_FLAT, 100, 0, false, false},
        {"write FM", [&] { return P_WriteFM(&drv); }, {0x10, 0, 0, 0, 1, 0}, BV_BUF_FLAT, 0, 0, false, false},
        {"async write FM", [&] { return P_AsyncWriteFM(&drv); }, {0x10, 1, 0, 0, 1, 0}, BV_BUF_FLAT, 0, 0, false,
         false},
        {"space FM", [&] { return P_SpaceFileMark(&drv, 3); }, {0x11, 1, 0, 0, 3, 0}, BV_BUF_FLAT, 0, 0, false,
         false},
        {"space blocks back", [&] { return P_SpaceBlock(&drv, -2); }, {0x11, 0, 0xFF, 0xFF, 0xFE, 0}, BV_BUF_FLAT, 0,
         0, false, false},
        {"reverse block", [&] { return P_SCSIReverseBlock(&drv); }, {0x11, 0, 0xFF, 0xFF, 0xFF, 0}, BV_BUF_FLAT, 0,
         0, false, false},
        {"inquiry", [&] { return P_Inquiry(5, 812, TLE_INQ_STANDARD, buf, 96); }, {0x12, 0, 0, 0, 96, 0},
         BV_BUF_FLAT, 96, 1, false, false},
        {"inquiry serial", [&] { return P_Inquiry(5, 812, 0x80, buf, 64); }, {0x12, 1, 0x80, 0, 64, 0}, BV_BUF_FLAT,
         64, 1, false, false},
        {"mode select", [&] { return P_ModeSelect(&drv, buf, 12, 1); }, {0x15, 0x10, 0, 0, 12, 0}, BV_BUF_FLAT, 12, 0,
         false, false},
        {"mode sense", [&] { return P_ModeSense(&drv, 0x0F, buf, 24, 1); }, {0x1A, 0, 0x0F, 0, 24, 0}, BV_BUF_FLAT,
         24, 1, false, false},
        {"lib mode sense", [&] { return P_LibModeSense(&lib, 0x1D, buf, 20); }, {0x1A, 8, 0x1D, 0, 20, 0},
         BV_BUF_FLAT, 20, 1, true, false},
        {"load", [&] { return P_SCSILoad(&drv); }, {0x1B, 0, 0, 0, 1, 0}, BV_BUF_FLAT, 0, 0, false, false},
        {"unload", [&] { return P_SCSIUnload(&drv); }, {0x1B, 0, 0, 0, 0, 0}, BV_BUF_FLAT, 0, 0, false, false},
        {"allow removal", [&] { return P_AllowMediumRemoval(&drv); }, {0x1E, 0, 0, 0, 0, 0}, BV_BUF_FLAT, 0, 0,
         false, false},
        {"locate", [&] { return P_Locate(&drv, 0x01020304); }, {0x2B, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0}, BV_BUF_FLAT,
         0, 0, false, false},
        {"read element status", [&] { return P_ReadEleStatus(&lib, 2, 0x1000, 40, buf, 200); },
         {0xB8, 0x12, 0x10, 0, 0, 40, 0, 0, 0, 200, 0, 0}, BV_BUF_FLAT, 200, 1, true, false},
        {"read element status without ids", [&] { return P_ReadEleStatusWithoutDVCID(&lib, 4, 1, 2, buf, 100); },
         {0xB8, 0x14, 0, 1, 0, 2, 0, 0, 0, 100, 0, 0}, BV_BUF_FLAT, 100, 1, true, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts with no records and no scripted replies, so every command it sends
        // succeeds.
        Double::get().reset(&lib);
        EXPECT_EQ(0u, r.call());
        std::vector<Sent> s = Double::get().all();
        // READ ELEMENT STATUS asks TEST UNIT READY first, unlocked.
        bool res = r.cdb[0] == 0xB8;
        ASSERT_EQ(res ? 2u : 1u, s.size());
        if (res) {
            EXPECT_EQ(0, s[0].cdb[0]);
            EXPECT_FALSE(s[0].lib_locked);
        }
        // The primitive's own command comes last, after the TEST UNIT READY where there is one.
        const Sent &c = s.back();
        EXPECT_EQ(bvtest_hex(r.cdb), bvtest_hex(c.cdb));
        EXPECT_EQ(r.buftype, c.buftype);
        EXPECT_EQ(r.buflen, c.buflen);
        EXPECT_EQ(r.datain, c.datain);
        EXPECT_EQ(r.locked, c.lib_locked);
        // A row without a key expects an empty vector, which is what the record holds when the key
        // pointer was null.
        EXPECT_EQ(r.key ? std::vector<uint8_t>(kKey, kKey + 16) : std::vector<uint8_t>{}, c.key);
        if (r.buftype == BV_BUF_SIOLIST) {
            EXPECT_EQ(0, c.user_buf) << "the caller's kernel buffer";
            // The list must arrive unchanged both as the buffer pointer and as the list pointer.
            EXPECT_EQ(list, c.bufptr);
            EXPECT_EQ(list, c.siolist);
        } else if (r.cdb[0] == 0x0A) {
            // A write is flat, yet its buffer is not marked as a user buffer. The other flat
            // transfers with data are, and commands without data are not checked for it.
            EXPECT_EQ(0, c.user_buf) << "the caller's kernel buffer";
        } else if (r.buflen) {
            EXPECT_EQ(1, c.user_buf);
        }
    }
    // Only the fixed read row passes comp, with 4 blocks; the variable read passes null and so
    // cannot overwrite it.
    EXPECT_EQ(4u, comp[0]) << "the compression record got the block count";
    Double::get().reset(&lib);
    // Checks that the second argument and the compression record are passed on as param and
    // param1. Only their addresses matter, so any distinct variables will do.
    ASSERT_EQ(0u, P_ReadData(&drv, &blocks, list, 4, 64, &blocks, nullptr, 0, comp));
    EXPECT_EQ(comp, Double::get().all()[0].param1);
    EXPECT_EQ(&blocks, Double::get().all()[0].param);
}

// Byte 6 and the volume-tag bit of READ ELEMENT STATUS by vendor and product.
TEST_F(tle_phys_scsi, ElementStatusBitsByVendor) {
    // Byte 1 is the element type plus 0x10 when volume tags are asked for: type 4 gives 0x14 with
    // them and 0x04 without. The answer can depend on the type as well: 0K240 drops the bit for
    // type 4 but keeps it for type 2. The ADI row shows that a mere beginning of a listed vendor
    // name gets the same bytes as an unlisted vendor.
    struct Row {
        const char *vendor, *product;
        uint8_t type;
        uint8_t byte1, byte6;
    } rows[] = {
        {"ADIC", "LIB100", 2, 0x12, 1},  {"ADIC", "LIB100", 4, 0x14, 1},    {"ADIC", "LIB100", 1, 0x11, 1},
        {"HARLAN", "0K310", 4, 0x04, 1}, {"HARLAN", "0K310", 2, 0x02, 0},   {"HARLAN", "0K240", 4, 0x04, 1},
        {"HARLAN", "0K240", 2, 0x12, 0}, {"SPECTRA", "LIB200", 4, 0x14, 1},    {"SPECTRA", "LIB200", 2, 0x12, 0},
        {"ACME", "CHANGER", 4, 0x14, 0}, {"ADI", "X", 4, 0x14, 0},
    };
    uint8_t buf[64];
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.vendor) + "/" + r.product + " type " + std::to_string(r.type));
        strcpy(lib.sVendorID, r.vendor);
        strcpy(lib.sProductID, r.product);
        Double::get().reset(&lib);
        ASSERT_EQ(0u, P_ReadEleStatus(&lib, r.type, 0, 1, buf, sizeof buf));
        // The last record is taken because a TEST UNIT READY goes first.
        const Sent c = Double::get().all().back();
        EXPECT_EQ(r.byte1, c.cdb[1]);
        EXPECT_EQ(r.byte6, c.cdb[6]);
        Double::get().reset(&lib);
        ASSERT_EQ(0u, P_ReadEleStatusWithoutDVCID(&lib, r.type, 0, 1, buf, sizeof buf));
        // The variant without ids keeps byte 6 at zero for every row, including those where the
        // call above sets it to 1.
        EXPECT_EQ(0, Double::get().all().back().cdb[6]);
    }
}

// MODE SELECT of P_SetBlockSize is built from the MODE SENSE reply; P_GetBlockSize reads bytes 9-11.
TEST_F(tle_phys_scsi, BlockSizeFromTheModePage) {
    // A 4-byte header and one 8-byte block descriptor, as the 8 in byte 3 says. The block length
    // is 00 02 00, or 512, and most other bytes are nonzero so that what survives into MODE SELECT
    // can be told from what is cleared.
    const std::vector<uint8_t> page = {0x0B, 0x7F, 0x90, 0x08, 0x26, 0xAA, 0xBB, 0xCC, 0x5D, 0x00, 0x02, 0x00};
    Double::get().script({good(page)});
    uint32_t size = 0;
    EXPECT_EQ(0u, P_GetBlockSize(&drv, &size));
    EXPECT_EQ(512u, size);
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_GetBlockSize(&drv, nullptr));
    Double::get().reset(&lib);
    Double::get().script({good(page)});
    EXPECT_EQ(0u, P_SetBlockSize(&drv, 0x012345));
    std::vector<Sent> s = Double::get().all();
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ("1a0000000c00", bvtest_hex(s[0].cdb));
    EXPECT_EQ("151000000c00", bvtest_hex(s[1].cdb));
    // Against the page read: bytes 0 and 1 are cleared, 0x90 in byte 2 becomes 0x10, bytes 3 and 4
    // are kept, 5 to 7 are cleared, density byte 5D of the descriptor's neighbour position 8 is
    // kept, and 9 to 11 hold the new size 01 23 45.
    EXPECT_EQ("00001008260000005d012345", bvtest_hex(s[1].out));
    // A short reply leaves the rest zero: nothing past the bytes moved is taken from the buffer.
    Double::get().reset(&lib);
    // Nine bytes end just before the block length. The variable still holds 512 from the first
    // call, so the 0 below shows it was written anew.
    Double::get().script({good({0x0B, 0, 0, 8, 0, 0, 0, 0, 0})});
    EXPECT_EQ(0u, P_GetBlockSize(&drv, &size));
    EXPECT_EQ(0u, size);
}

TEST_F(tle_phys_scsi, ToggleCompressionSendsTwelveByteLists) {
    std::vector<uint8_t> p0f(24, 0), p10(24, 0);
    p0f[0] = 0x17;
    p0f[2] = 0x7F;
    p10[0] = 0x17;
    // Replies are used in order, so they must follow the sequence sense, select, sense, select,
    // with page 0x0F before page 0x10.
    Double::get().script({good(p0f), good(), good(p10), good()});
    EXPECT_EQ(0u, P_ToggleCompression(&drv, 1));
    std::vector<Sent> s = Double::get().all();
    ASSERT_EQ(4u, s.size());
    EXPECT_EQ("1a000f001800", bvtest_hex(s[0].cdb));
    EXPECT_EQ("151000000c00", bvtest_hex(s[1].cdb));
    // 24 bytes are read but only 12 are sent back; byte 0 goes from 0x17 to 0 and byte 2 from 0x7F
    // to 0x10.
    EXPECT_EQ(12u, s[1].out.size());
    EXPECT_EQ(0, s[1].out[0]);
    EXPECT_EQ(0x10, s[1].out[2]);
    EXPECT_EQ("1a0010001800", bvtest_hex(s[2].cdb));
    // A failed step is answered, the drive's sense record cleared.
    Double::get().reset(&lib);
    Double::get().script({failing(kCheck, sense(5, 0x24, 0))});
    // The answer is the ASC in the high byte and the ASCQ in the low one, so 0x24 and 0 give
    // 0x2400 in place of the raw status.
    EXPECT_EQ(0x2400u, P_ToggleCompression(&drv, 0));
    for (uint8_t b : drv.SenseInfo) EXPECT_EQ(0, b);
    EXPECT_EQ(0u, P_EraseTapeInDrive(&drv));
    EXPECT_EQ(0u, P_EraseTapeLib(&lib));
}

TEST_F(tle_phys_scsi, SenseCopiesRefusalsAndInlineCompletions) {
    // 80 bytes of sense come back: 64 are copied and the length capped at 64.
    uint8_t cdb[6] = {0, 0, 0, 0, 0, 0};
    uint8_t big[80];
    // The 0xEE filling separates three outcomes: 0x42 was copied from the reply, 0 was cleared
    // beforehand, and 0xEE would mean never touched.
    memset(big, 0xEE, sizeof big);
    big[0] = 0x70;
    TLE_REQUEST r{};
    r.CDB = cdb;
    r.CDBLen = 6;
    r.pSenseData = big;
    r.uiSenseDataLen = sizeof big;
    Double::get().script({failing(kCheck, std::vector<uint8_t>(80, 0x42))});
    // The passthrough answers the raw status, without turning sense into an ASC and ASCQ value.
    EXPECT_EQ(kCheck, P_SCSIPassthrough(4, &r, nullptr));
    EXPECT_EQ(64u, r.uiSenseDataLen);
    EXPECT_EQ(std::vector<uint8_t>(64, 0x42), std::vector<uint8_t>(big, big + 64));
    EXPECT_EQ(0, big[64]) << "the old sense was cleared before the command";

    // Bad requests touch nothing.
    TLE_REQUEST bad{};
    // A command block with its length left at zero, which is refused just like a null request.
    bad.CDB = cdb;
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_SCSIPassthrough(4, &bad, nullptr));
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_KERN_SCSIPassthrough(4, &bad, nullptr));
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_SCSIPassthrough(4, nullptr, nullptr));
    // The one record is the 80-byte sense command above; any bad request that reached the submit
    // would add to it.
    EXPECT_EQ(0u, Double::get().all().size() - 1);

    // A refused submit answers its value with the library lock released.
    int before = tle_test_traced("P_SCSIPassthrough: brevan_vdev_scsiexec command failed -6");
    Double::get().script({refused(-6)});
    // This primitive holds the library lock during its submit, which makes it a fit case for the
    // release check. The negative answer comes back as unsigned, -6 being 0xFFFFFFFA.
    EXPECT_EQ(uint32_t(-6), P_InitEleStatus(&lib));
    EXPECT_EQ(before + 1, tle_test_traced("P_SCSIPassthrough: brevan_vdev_scsiexec command failed -6"));
    // Zero means the trylock got the mutex, so the primitive had let go of it; it is unlocked
    // again right after.
    EXPECT_EQ(0, pthread_mutex_trylock(&lib.Access));
    pthread_mutex_unlock(&lib.Access);

    // Completions that run at once, before the submit returns, are not lost.
    for (int i = 0; i < 200; ++i) {
        Double::get().script({at_once()});
        ASSERT_EQ(0u, P_TestUnitReady(&drv));
    }
}


// Each failing primitive records its event with the device's VID (and the page for MODE SENSE) and the
// sense text; the ones asked not to log record none.
TEST_F(tle_phys_scsi, FailureEventsAsRows) {
    uint8_t buf[64] = {};
    // A negative event number means that event must not be recorded; its absolute value is still
    // used for the lookup, and text and params are then unused.
    struct Row {
        const char *what;
        std::function<uint32_t()> call;
        uint32_t want;
        int event;
        const char *text;
        std::vector<std::string> params;
    };
    // The scripted sense, key 5 with ASC 0x3A, is answered as 0x3A00 by most rows, while init
    // element status, reverse block and unload answer the raw status. MODE SENSE pages appear in
    // decimal: 0x10 as 16 and 0x1D as 29.
    const std::vector<Row> rows = {
        {"rewind", [&] { return P_RewindTape(&drv); }, 0x3A00, 40050, "Phys Rewind failed",
         {"811", "05:0x3a00 Medium not present"}},
        {"init element status", [&] { return P_InitEleStatus(&lib); }, kCheck, 40086,
         "Physical init element status failed!", {"810", "05:0x3a00 Medium not present"}},
        {"write", [&] { return P_WriteData(&drv, 0, buf, 0, 64, nullptr, 0); }, 0x3A00, 40046, "Phys write failed",
         {"811", "05:0x3a00 Medium not present"}},
        {"write FM", [&] { return P_WriteFM(&drv); }, 0x3A00, 40047, "Phys write FM failed",
         {"811", "05:0x3a00 Medium not present"}},
        {"async write FM", [&] { return P_AsyncWriteFM(&drv); }, 0x3A00, 40047, "Phys async write FM failed",
         {"811", "05:0x3a00 Medium not present"}},
        {"space", [&] { return P_SpaceFileMark(&drv, 1); }, 0x3A00, 40120, "Phys Space failed",
         {"811", "05:0x3a00 Medium not present"}},
        {"reverse block", [&] { return P_SCSIReverseBlock(&drv); }, kCheck, 40085, "Physical reverse block failed!",
         {"811", "05:0x3a00 Medium not present"}},
        {"inquiry", [&] { return P_Inquiry(5, 812, 0x80, buf, 64); }, 0x3A00, 40051, "Phys Inquiry failed",
         {"812", "05:0x3a00 Medium not present"}},
        {"mode select logged", [&] { return P_ModeSelect(&drv, buf, 12, 1); }, 0x3A00, 40049,
         "Phys Modeselect failed", {"811", "05:0x3a00 Medium not present"}},
        {"mode sense logged", [&] { return P_ModeSense(&drv, 0x10, buf, 24, 1); }, 0x3A00, 40048,
         "Phys Modesense failed", {"811", "16", "05:0x3a00 Medium not present"}},
        {"library mode sense", [&] { return P_LibModeSense(&lib, 0x1D, buf, 24); }, 0x3A00, 40048,
         "Phys Modesense failed", {"810", "29", "05:0x3a00 Medium not present"}},
        {"allow removal", [&] { return P_AllowMediumRemoval(&drv); }, 0x3A00, 40123,
         "Phys allow medium removal failed", {"811", "05:0x3a00 Medium not present"}},
        {"unload of a library drive", [&] { return P_SCSIUnload(&drv); }, kCheck, 40044, "Unload failed",
         {"811", "05:0x3a00 Medium not present"}},
        {"mode select unlogged", [&] { return P_ModeSelect(&drv, buf, 12, 0); }, 0x3A00, -40049, nullptr, {}},
        {"mode sense unlogged", [&] { return P_ModeSense(&drv, 0, buf, 12, 0); }, 0x3A00, -40048, nullptr, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Events pile up over the rows and some share a number, such as 40047 for both filemark
        // writes, so each row counts from where it started.
        size_t before = tle_test_events_of(std::abs(r.event)).size();
        Double::get().reset(&lib);
        Double::get().script({failing(kCheck, sense(5, 0x3A, 0))});
        EXPECT_EQ(r.want, r.call());
        std::vector<TleEvent> ev = tle_test_events_of(std::abs(r.event));
        // Exactly one new event for a logged failure and none for an unlogged one; a double entry
        // fails too.
        ASSERT_EQ(before + (r.event > 0 ? 1 : 0), ev.size());
        // With nothing new recorded, the last event would belong to an earlier row, so there is
        // nothing to compare.
        if (r.event < 0) continue;
        EXPECT_EQ("E", ev.back().type);
        EXPECT_EQ(r.text, ev.back().text);
        EXPECT_EQ(r.params, ev.back().params);
    }
}

TEST_F(tle_phys_scsi, DeviceAddressWithANullOutputWritesNothing) {
    // Sevens mark the outputs as untouched, since a write of zero would otherwise go unnoticed
    // next to the return value 0.
    uint32_t a = 7, c = 7, t = 7;
    EXPECT_EQ(0u, P_GetDeviceACSL(999, &a, &c, &t, nullptr));
    EXPECT_EQ(7u, a);
    EXPECT_EQ(7u, c);
    EXPECT_EQ(7u, t);
    uint32_t l = 7;
    EXPECT_EQ(0u, P_GetDeviceACSL(999, &a, &c, &t, &l)) << "an unknown device: 0, nothing written";
    EXPECT_EQ(std::vector<uint32_t>({7, 7, 7, 7}), std::vector<uint32_t>({a, c, t, l}));
}

}  // namespace
