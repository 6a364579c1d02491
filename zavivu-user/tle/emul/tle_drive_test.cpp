// The drive thread and its dispatch: unit attentions, unsupported opcodes, the generic handlers, the
// fixed-block READ split, pass-through mode, control commands and the data cursor.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "bvntrace.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "tle_cmdq.h"
#include "tle_complete.h"
#include "tle_drive.h"
#include "tle_init.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_testkit.h"

namespace {

// The tests drive an emulated tape drive through its own thread: run hands a TestRequest to
// TLECommandDispatcher and blocks until it completes, and the test then compares status, sense,
// data length and trace lines. Slots of the drive's handler table are swapped for good_slot and
// test_read, which report what reached them through g_calls and g_seen. Those globals outlive a
// test, so they are reset before they are counted. A fresh drive has a power-on attention pending,
// and tests that are not about it clear bPowerOnReset first. The last test needs no drive and
// works on a bare request.
class ThreadMasterEnv : public ::testing::Environment {
  public:
    void SetUp() override { InitThreadMaster(); }
};
// Initialised only for its side effect: the environment is registered during static
// initialisation, so SetUp runs before the first test. GoogleTest takes ownership of the object,
// so it must not be deleted here.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new ThreadMasterEnv);

// Scope guard for the debug flag. The destructor clears it even when a fatal ASSERT leaves the
// test early, and it writes 0 rather than the earlier value, so guards do not nest.
struct Debug {
    Debug() { gbEnableDebug = 1; }
    ~Debug() { gbEnableDebug = 0; }
};

// Sends one request through the dispatcher and waits for its completion.
void run(TestRequest &r) {
    // A fatal ASSERT needs a void function and leaves only this helper; the calling test goes on
    // to its own checks.
    ASSERT_EQ(TLECommandDispatcher(&r.rq), 0);
    ASSERT_TRUE(r.wait());
}

// Gives the outcome as text: "status 0" for GOOD, or key/ASC/ASCQ in hex such as "6/29/00". The
// request is gone on return, so tests that look at sense or data build their own TestRequest and
// call run.
std::string answer(VIRTUAL_ID vid, std::vector<uint8_t> cdb, uint32_t len = 0) {
    TestRequest r(vid, cdb, len);
    run(r);
    return r.kcq();
}

// Test slots: what they saw, and an answer of GOOD.
std::atomic<int> g_calls{0};
// Runs on the drive thread, hence the atomic counter. The count goes up before the completion, so
// a test that has waited for the request already sees it.
uint32_t good_slot(void *, PTLE_REQUEST req) {
    ++g_calls;
    CallZAVivuCallBack(req, 0, 0, 0);
    return 0;
}

// Each attention uses up one command: with both pending, the first TEST UNIT READY gets 6/29/00,
// the second 6/28/00, and only the third reaches the slot.
TEST(tle_drive, UnitAttentionsOncePerCommandPowerOnFirstNeverForInquiry) {
    BvTestSysroot root;
    TestDrive d(61);
    ASSERT_TRUE(d.started());
    d.table()->TestUnitReady = good_slot;
    d.drive()->bMediumChanged = 1;  // both pending
    std::vector<uint8_t> tur = {0x00, 0, 0, 0, 0, 0}, inq = {0x12, 0, 0, 0, 36, 0};
    EXPECT_EQ(answer(61, inq, 36), "status 0");  // INQUIRY: no attention
    // Had the INQUIRY above consumed an attention, this command would get 6/28/00 instead.
    TestRequest first(61, tur);
    run(first);
    EXPECT_EQ(first.kcq(), "6/29/00");
    // A drive's check condition carries 30 bytes of sense, where the library's has 20, and reports
    // no data.
    EXPECT_EQ(first.rq.uiSenseDataLen, 30u);
    EXPECT_EQ(first.rq.uiDataLen, 0u);
    std::string text = bvtest_sense_text(first.sense, first.rq.uiSenseDataLen);
    EXPECT_NE(text.find("Unit Attention"), std::string::npos) << text;
    EXPECT_NE(text.find("Power on, reset, or bus device reset occurred"), std::string::npos) << text;
    // Sent between the two attentions to show that INQUIRY leaves the second one pending as well.
    EXPECT_EQ(answer(61, inq, 36), "status 0");
    TestRequest second(61, tur);
    run(second);
    EXPECT_EQ(second.kcq(), "6/28/00");
    text = bvtest_sense_text(second.sense, second.rq.uiSenseDataLen);
    EXPECT_NE(text.find("Not ready to ready change, medium may have changed"), std::string::npos) << text;
    // Zeroed only here, so the count of 1 below belongs to the third TEST UNIT READY alone.
    g_calls = 0;
    EXPECT_EQ(answer(61, tur), "status 0");
    EXPECT_EQ(g_calls.load(), 1);  // the command itself runs from now on
}

// A code the drive does not implement answers INVALID COMMAND OPERATION CODE, which hosts probe
// for; a handler that completes nothing stays an invalid field.
TEST(tle_drive, OpcodesWithoutSlotsAndTheGenericHandlers) {
    BvTestSysroot root;
    Debug debug;
    TestDrive d(62);
    // Otherwise the first opcode of the table would be answered 6/29/00.
    d.drive()->bPowerOnReset = 0;
    struct Case {
        uint8_t op;
        std::string answer, trace;
    } cases[] = {
        {0xC1, "5/20/00", "VTL: VID 62, Unsupported scsi command c1h"},
        {0xFF, "5/20/00", "VTL: VID 62, Unsupported scsi command ffh"},
        {0x02, "5/20/00", "VTL: VID 62, Unsupported scsi command 2h"},
        {0xEE, "5/20/00", "VTL: VID 62, Unsupported scsi command eeh"},
        {0x92, "5/20/00", "VTL: VID 62, Unsupported scsi command 92h"},  // LOCATE(16)
        {0x3C, "5/20/00", "READ Buffer: Not supported"},
        {0x1C, "5/20/00", "RECEIVE DIAGNOSTIC - Not supported"},
        {0xA0, "5/20/00", "REPORT LUNS - Not supported"},
        {0xA3, "5/20/00", "REPORT DEV ID - Not supported"},
        {0x1D, "5/20/00", "SEND DIAGNOSTIC - Not supported"},
        {0xA4, "5/20/00", "SET DEV ID - Not supported"},
        {0x3B, "5/20/00", "WRITE Buffer: Not supported"},
        {0x17, "status 0", ""},
        {0x57, "status 0", ""},
        {0x16, "status 0", ""},
        {0x56, "status 0", ""},
        {0x13, "status 0", ""},
        {0x01, "2/3a/00", ""},  // REWIND without a tape
    };
    for (const Case &c : cases) {
        // The CDB length follows the opcode: 12 bytes from A0h up, 10 from 20h, else 6. READ
        // BUFFER (3Ch) thus gets ten bytes, the ten pairs expected in the dump below.
        std::vector<uint8_t> cdb(c.op >= 0xA0 ? 12 : c.op >= 0x20 ? 10 : 6, 0);
        cdb[0] = c.op;
        TestRequest r(62, cdb, 8);
        run(r);
        EXPECT_EQ(r.kcq(), c.answer) << std::hex << int(c.op);
        EXPECT_EQ(r.rq.uiDataLen, 0u);
        if (!c.trace.empty()) {
            // Exactly one line each: the texts differ from case to case, so no case can satisfy
            // another's check.
            EXPECT_EQ(1, tle_test_traced("[tde_62] NTC " + c.trace)) << c.trace;
        }
    }
    // The CDB dump of the 3Ch case; DLen-8 is the buffer length every case passes to TestRequest.
    EXPECT_EQ(1,
              tle_test_traced(
                  "VID:0062 [READBUFFER       ] 3c 00 00 00 00 00 00 00 00 00  [SG-0, DLen-8, SLen-64] 0"));
    // A slot that completes nothing: a loaded drive without its tape record.
    d.drive()->iDriveStatus = 2;
    TestRequest r(62, {0x01, 0, 0, 0, 0, 0}, 8);
    run(r);
    // The slot returned 104 without completing, and the dispatcher answered in its place; without
    // that answer run would never see a completion.
    EXPECT_EQ(r.kcq(), "5/24/00");
    EXPECT_EQ(1, tle_test_traced("[tde_62] NTC TLE_INFO: TDEProcessSCSICommand Drive VID 62 ERROR 104"));
    // Takes the faked loaded status back before the TestDrive goes out of scope.
    d.drive()->iDriveStatus = 1;
}

// The whole answer is 24 bytes: an 8-byte header with 10h in byte 7, then 16 blanks. Lengths 12,
// 24, 40 and 0 must yield 12, 24, 24 and 0 bytes, each a prefix of it.
TEST(tle_drive, DisplayMessageIsCutToTheHostsLength) {
    BvTestSysroot root;
    TestDrive d(63);
    d.drive()->bPowerOnReset = 0;
    std::vector<uint8_t> full(24, 0);
    full[7] = 0x10;
    memset(full.data() + 8, ' ', 16);
    for (uint32_t len : {12u, 24u, 40u, 0u}) {
        TestRequest r(63, {0xC0, 0, 0, 0, uint8_t(len), 0}, len);
        run(r);
        EXPECT_EQ(r.rq.uiStatus, 0u);
        uint32_t n = std::min(len, 24u);
        EXPECT_EQ(r.rq.uiDataLen, n);
        EXPECT_EQ(std::vector<uint8_t>(r.data.begin(), r.data.begin() + n),
                  std::vector<uint8_t>(full.begin(), full.begin() + n));
    }
    // Of the four lengths only 0 leaves this line.
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: Invalid Buffer uiTotalBytes 0 "));
}

TEST(tle_drive, InquiryPageEFNeverReachesTheInquirySlot) {
    BvTestSysroot root;
    TestDrive d(64);
    d.drive()->bPowerOnReset = 0;
    d.table()->Inquiry = good_slot;
    // g_calls still holds the counts of earlier tests.
    g_calls = 0;
    EXPECT_EQ(answer(64, {0x12, 0x01, 0xEF, 0, 29, 0}, 29), "status 0");  // the page's own handler
    // good_slot would also have answered "status 0", so only the count proves that page EFh went
    // elsewhere.
    EXPECT_EQ(g_calls.load(), 0);
    EXPECT_EQ(answer(64, {0x12, 0x01, 0x80, 0, 29, 0}, 29), "status 0");
    EXPECT_EQ(answer(64, {0x12, 0, 0, 0, 36, 0}, 36), "status 0");
    // Page 80h has the same vital-data bit set in byte 1, so the page code alone decides the
    // detour; it and the plain INQUIRY make the two calls.
    EXPECT_EQ(g_calls.load(), 2);
}

// ---- Fixed-block READ split --------------------------------------------------------------------

struct SubSeen {
    // Copied, because the test compares it after run has returned, when the request the slot saw
    // need not exist any more.
    std::vector<uint8_t> cdb;
    uint32_t offset, len;
    // The start of the buffer, not of the block: a block's bytes begin at data + offset.
    void *data;
    bool dummy_callback;
};
// Guards g_seen, which the drive thread fills and the test thread clears and reads.
std::mutex g_seen_mu;
std::vector<SubSeen> g_seen;
// Both indexes count blocks from 0, so -1 matches none.
int g_stop_at = -1;        // the block whose read ends on a file mark
int g_incomplete_at = -1;  // the block the slot does not complete

// A Read slot over a tape of 1-byte blocks numbered from 1: each block's bytes are its number.
uint32_t test_read(void *, PTLE_REQUEST req) {
    int block;
    {
        std::lock_guard<std::mutex> g(g_seen_mu);
        g_seen.push_back({std::vector<uint8_t>(req->CDB, req->CDB + req->CDBLen), req->uiMultipleReadOffset,
                          req->uiDataLen, req->DataPtr,
                          req->CallBackFn == DummyMultiFixedLenBlockReadCallBackFn});
        // The index of the entry just added, which is the block number only if g_seen was emptied
        // before the request.
        block = int(g_seen.size()) - 1;
    }
    // Returns non-zero with the request uncompleted, leaving the answer to the caller.
    if (block == g_incomplete_at) return 1;
    if (block == g_stop_at) {
        // 80h is the file mark bit of sense byte 2 with key 0 (NO SENSE), so the answer reads
        // 0/00/01.
        uint32_t n = TLEBuildSense(req->pSenseData, req->uiSenseDataLen, 0x80, 0x00, 0x01);
        CallZAVivuCallBack(req, 2, 0, n);
        return 0;
    }
    // Numbering from 1 keeps the first block apart from a zeroed buffer. The offset must be added
    // because every sub-read carries the same DataPtr.
    memset(static_cast<uint8_t *>(req->DataPtr) + req->uiMultipleReadOffset, block + 1, req->uiDataLen);
    CallZAVivuCallBack(req, 0, req->uiDataLen, 0);
    return 0;
}

// Checks both sides of the split: what the host gets back, and what each slot call was given. In
// the table, moved is the byte count reported to the host and slot_calls counts test_read only.
TEST(tle_drive, FixedReadIsSplitIntoSingleBlocks) {
    BvTestSysroot root;
    TestDrive d(65);
    d.drive()->bPowerOnReset = 0;
    d.table()->Read = test_read;
    // good_slot does not record into g_seen and reports 0 bytes, so both WRITE cases expect 0
    // calls and 0 moved; their answers tell them apart.
    d.table()->Write = good_slot;
    struct Case {
        const char *what;
        uint8_t op, fixed;
        uint32_t blocks, bs, room;
        int stop_at, incomplete_at;
        std::string answer;
        uint32_t moved;
        size_t slot_calls;
    } cases[] = {
        {"four blocks", 0x08, 1, 4, 1024, 4096, -1, -1, "status 0", 4096, 4},
        {"file mark after the first block", 0x08, 1, 4, 1024, 4096, 1, -1, "0/00/01", 1024, 2},
        {"block size not a multiple of 512", 0x08, 1, 2, 1000, 2000, -1, -1, "5/24/00", 0, 0},
        {"block size 0", 0x08, 1, 4, 0, 4096, -1, -1, "status 0", 4096, 1},
        {"variable blocks", 0x08, 0, 4096, 512, 4096, -1, -1, "status 0", 4096, 1},
        {"one block", 0x08, 1, 1, 512, 512, -1, -1, "status 0", 512, 1},
        {"more than the buffer holds", 0x08, 1, 4, 1024, 3072, -1, -1, "5/24/00", 0, 0},
        {"a block the slot left undone", 0x08, 1, 3, 512, 1536, -1, 2, "5/24/00", 1024, 3},
        {"fixed WRITE with a block size not a multiple of 512", 0x0A, 1, 2, 1000, 2000, -1, -1, "5/24/00", 0,
         0},
        {"fixed WRITE of one block", 0x0A, 1, 1, 1000, 1000, -1, -1, "status 0", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> g(g_seen_mu);
            g_seen.clear();
            g_stop_at = c.stop_at;
            g_incomplete_at = c.incomplete_at;
        }
        // The CDB carries only a block count; the size of a fixed block comes from the drive.
        d.drive()->ulBlockSizeB = c.bs;
        // The count is big-endian in bytes 2 to 4: 4096 becomes 00 10 00.
        std::vector<uint8_t> cdb = {
            c.op, c.fixed, uint8_t(c.blocks >> 16), uint8_t(c.blocks >> 8), uint8_t(c.blocks), 0};
        // Room is independent of the count: 4 blocks of 1024 need 4096 bytes, so with 3072 the
        // read is refused before any slot call.
        TestRequest r(65, cdb, c.room);
        run(r);
        EXPECT_EQ(r.kcq(), c.answer);
        EXPECT_EQ(r.rq.uiDataLen, c.moved);
        EXPECT_EQ(std::vector<uint8_t>(r.cdb, r.cdb + 6), cdb) << "the host's CDB is only read";
        std::lock_guard<std::mutex> g(g_seen_mu);
        // Includes the call that ended the read: a file mark at block 1 makes 2 calls but moves
        // only 1024 bytes. Fatal, since the entries are examined next.
        ASSERT_EQ(g_seen.size(), c.slot_calls);
        // The condition for a split. A block size of 0 or a count of 1 sends the request to the
        // slot whole, even with the fixed bit set.
        bool split = c.op == 0x08 && c.fixed && c.blocks > 1 && c.bs;
        for (size_t i = 0; i < g_seen.size(); ++i) {
            const SubSeen &s = g_seen[i];
            EXPECT_EQ(s.data, r.data.data());
            if (split) {
                // Each sub-read asks for one fixed block, whatever the host's count.
                EXPECT_EQ(s.cdb, (std::vector<uint8_t>{0x08, 1, 0, 0, 1, 0}));
                // With 1024-byte blocks the third call has offset 2048.
                EXPECT_EQ(s.offset, i * c.bs);
                EXPECT_EQ(s.len, c.bs);
                EXPECT_TRUE(s.dummy_callback);
            } else {
                EXPECT_EQ(s.cdb, cdb);
                EXPECT_EQ(s.offset, 0u);
                EXPECT_FALSE(s.dummy_callback);
            }
        }
        if (split && c.moved) {
            // Looks at the last byte of each block: for b = 1 and 1024-byte blocks, index 2047
            // must hold 2.
            for (uint32_t b = 0; b < c.moved / c.bs; ++b) EXPECT_EQ(r.data[b * c.bs + c.bs - 1], b + 1) << b;
        }
        // A file mark at block 1 of 4 leaves 3 blocks; block 2 of 3 left undone leaves 1.
        if (c.stop_at >= 0 || c.incomplete_at >= 0) {
            // Blocks not transferred in the information field, the valid bit set.
            uint32_t left = c.blocks - uint32_t(c.stop_at >= 0 ? c.stop_at : c.incomplete_at);
            EXPECT_EQ(r.rq.uiSenseDataLen, 30u);
            // 70h, current fixed-format sense, plus the valid bit 80h.
            EXPECT_EQ(r.sense[0], 0xF0);
            EXPECT_EQ((uint32_t(r.sense[3]) << 24) | (r.sense[4] << 16) | (r.sense[5] << 8) | r.sense[6],
                      left);
            std::string text = bvtest_sense_text(r.sense, r.rq.uiSenseDataLen);
            // The text is hexadecimal and to_string decimal; they agree because the remainders
            // here are below 10.
            EXPECT_NE(text.find("Info fld=0x" + std::to_string(left)), std::string::npos) << text;
            if (c.stop_at >= 0) {
                EXPECT_NE(text.find("Filemark detected"), std::string::npos) << text;
                EXPECT_NE(text.find("FMK"), std::string::npos) << text;
            }
        }
    }
}

// ---- Pass-through, control commands -------------------------------------------------------------

TEST(tle_drive, PassThroughModeAnswersInquiryItselfAndHandsTheRestOn) {
    BvTestSysroot root;
    Debug debug;
    TestDrive d(66);
    auto *tape = static_cast<VIRTUAL_TAPE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE), 0));
    tape->VID = 77;
    strcpy(tape->sBarCode, "STUB00000077");
    d.drive()->pVirtualTape = tape;
    d.drive()->bStubTapeInDrive = 1;
    d.drive()->iDriveStatus = 5;  // bPowerOnReset stays set: pass-through comes first
    d.table()->Inquiry = good_slot;
    d.table()->TestUnitReady = good_slot;
    // The placeholder's call counts are global too.
    tle_phys_placeholder_reset();
    g_calls = 0;

    // Neither 6/29/00, though that attention is pending, nor the "status 0" of good_slot.
    EXPECT_EQ(answer(66, {0x00, 0, 0, 0, 0, 0}), "2/04/03");  // for the physical drive, which the tape lacks
    EXPECT_EQ(g_calls.load(), 0);
    EXPECT_EQ(1, tle_phys_placeholder_calls("TC_AutoRenewCacheTape"));
    EXPECT_EQ(1,
              tle_test_traced("TLE_INFO: Unable to renew cache for tape VID 77. Data will be redirected to "
                              "physical tape [STUB00000077]."));
    std::vector<TleEvent> ev = tle_test_events_of(40097);
    // Fatal, because ev[0] is read next.
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, "W");
    EXPECT_EQ(ev[0].text, "Data redirected to physical tape");
    EXPECT_EQ(ev[0].params, (std::vector<std::string>{"77", "STUB00000077"}));

    // LOAD/UNLOAD with no physical library known is completed GOOD at once.
    EXPECT_EQ(answer(66, {0x1B, 0, 0, 0, 1, 0}), "status 0");
    // The drive has a tape record, so IsDriveAttachToHARLANK400Lib takes its second branch.
    EXPECT_EQ(1,
              tle_test_traced("TLE_ERROR:  !!! Internal Error, No Physical library attached to the drive"));
    // TEST UNIT READY and LOAD/UNLOAD; the INQUIRY follows only after this count.
    EXPECT_EQ(2, tle_test_traced("Pass Through Command.."));

    EXPECT_EQ(answer(66, {0x12, 0, 0, 0, 36, 0}, 36), "status 0");  // the drive's own INQUIRY
    EXPECT_EQ(g_calls.load(), 1);
    EXPECT_EQ(d.drive()->bPowerOnReset, 1);  // never reported for INQUIRY
    // The test owns the tape, so the drive must let go of the pointer before the record is freed.
    d.drive()->pVirtualTape = nullptr;
    d.drive()->iDriveStatus = 1;
    free(tape);
}

TEST(tle_drive, ControlCommandsAreAnsweredAndOtherKindsDropped) {
    BvTestSysroot root;
    TestDrive d(67);
    d.drive()->iDriveStatus = 2;  // holds a tape (without a record): nothing is attached or detached
    TDE_LOAD_TAPE_REQ load{};
    TDE_UNLOAD_TAPE_REQ unload{};
    TDE_DRIVE_INFO_REQ info{};
    struct Case {
        uint32_t type;
        void *req;
        CONT_VAR_SEM *sem;
        uint32_t *status;
        uint32_t want;
    } cases[] = {
        {CMD_TYPE_LOAD, &load, &load.sem, &load.uiStatus, 2},        // the drive's status
        {CMD_TYPE_UNLOAD, &unload, &unload.sem, &unload.uiStatus, 1},  // no tape record
        {CMD_TYPE_DRIVE_INFO, &info, &info.sem, &info.uiStatus, 0},
    };
    for (const Case &c : cases) {
        cvsem_init(c.sem);
        // Held before the command is queued, so the drive thread's signal cannot slip in before
        // the wait begins.
        cvsem_lock(c.sem);
        ASSERT_EQ(AddCommandToQForVID(67, c.type, c.req), 0);
        cvsem_wait(c.sem);
        EXPECT_EQ(*c.status, c.want) << c.type;
    }
    // A kind the drive does not serve is dropped; the thread goes on with the next command.
    int dummy = 0;
    ASSERT_EQ(AddCommandToQForVID(67, 2, &dummy), 0);
    // Nothing reports the dropped command, so this answer is the proof that the thread survived
    // it. The attention is still pending because control commands do not consume it.
    EXPECT_EQ(answer(67, {0x00, 0, 0, 0, 0, 0}), "6/29/00");
}

// ---- Data cursor ----------------------------------------------------------------------------------

TEST(tle_drive, SendAndGetDataKeepToTheBuffer) {
    BvTestSysroot root;
    Debug debug;
    uint8_t src[56];
    // Each byte equals its position, so a gap or overlap between two sends would show.
    for (int i = 0; i < 56; ++i) src[i] = uint8_t(i);
    std::vector<uint8_t> buf(36, 0xEE);
    TLE_REQUEST rq{};
    rq.DataPtr = buf.data();
    rq.uiDataLen = 36;
    BUFF_HANDLE h = TLEBuffHandleOf(&rq);
    EXPECT_EQ(SendData(&h, src, 20), 20u);
    // The return value is the running total, not this call's share: 20 + 16 = 36.
    EXPECT_EQ(SendData(&h, src + 20, 36), 36u);  // 16 fit
    EXPECT_EQ(GetDataSize(&h), 36u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.end()), std::vector<uint8_t>(src, src + 36));
    EXPECT_EQ(1, tle_test_traced("Not all data copied to direct buff, Requested 36, Copied 16"));
    BUFF_HANDLE fresh = TLEBuffHandleOf(&rq);
    EXPECT_EQ(SendData(&fresh, src, 56), 36u);

    BUFF_HANDLE in = TLEBuffHandleOf(&rq);
    uint8_t *p = nullptr;
    uint32_t n = 0;
    // Hands out a pointer into the request's own buffer, all 36 bytes at once; the next call finds
    // nothing left and nulls both outputs.
    EXPECT_EQ(GetData(&in, &p, &n), 36u);
    EXPECT_EQ(p, buf.data());
    EXPECT_EQ(n, 36u);
    EXPECT_EQ(GetData(&in, &p, &n), 0u);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(GetData(&in, nullptr, nullptr), 0u);

    rq.uiUseSG = 2;
    // The handle is made anew after uiUseSG is set; a scatter-gather request is refused in both
    // directions with FFFFFFFFh.
    BUFF_HANDLE sg = TLEBuffHandleOf(&rq);
    EXPECT_EQ(SendData(&sg, src, 4), 0xFFFFFFFFu);
    EXPECT_EQ(GetData(&sg, &p, &n), 0xFFFFFFFFu);
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: Invalid Buffer"));
    EXPECT_EQ(2, tle_test_traced("Invalid Buffer"));
}

}  // namespace
