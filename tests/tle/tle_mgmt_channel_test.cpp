// The management channel and the command table: which codes have an entry, what the two roads
// answer for missing, short and unknown input, the two numbering spaces of codes 101 to 108, the
// management lock, and the SCSI pass-through against a ring whose device the test plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "corelink.h"
#include "corelink_table.h"
#include "tle_channel.h"
#include "tle_cmdq.h"
#include "tle_init.h"
#include "tle_ioctl_req.h"
#include "tle_log.h"
#include "tle_mgmt.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_testkit.h"

namespace {

class ThreadMasterEnv : public ::testing::Environment {
  public:
    void SetUp() override { InitThreadMaster(); }
};
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new ThreadMasterEnv);

// The command codes the table names, read off the command list independently of the table.
std::set<int> named_codes() {
    std::set<int> s;
    auto range = [&](int a, int b) {
        for (int c = a; c <= b; ++c) s.insert(c);
    };
    range(1, 66);
    range(69, 81);
    range(84, 91);
    range(93, 98);
    s.insert(101);
    range(103, 106);
    range(108, 123);
    s.insert(224);
    return s;
}
// Those whose handlers exist on this branch and read a record.
const std::set<int> kWired = {2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,
                              18,  19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,
                              34,  35,  36,  37,  38,  39,  40,  41,  42,  43,  44,  45,  47,  48,  49,  50,
                              51,  52,  53,  56,  57,  58,  59,  60,  61,  62,  63,  64,  66,  69,  70,  71,
                              72,  73,  74,  75,  76,  77,  78,  79,  80,  81,  85,  86,  87,  88,  89,  90,
                              91,  93,  94,  95,  96,  97,  98,  101, 103, 104, 105, 106, 108, 109, 110, 111,
                              112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 224};
// Those that read no record and do nothing: a null record is answered 0.
const std::set<int> kIgnored = {1, 46, 54, 55, 65};

class tle_mgmt_channel : public ::testing::Test {
  protected:
    BvTestSysroot root;
    void SetUp() override {
        tlog_reopen();
        gbEnableDebug = 1;
        atomic_set(&gShutDownInitiated, 0);
        TLEInstallMgmtChannel();
    }
    void TearDown() override {
        gbEnableDebug = 0;
        atomic_set(&gShutDownInitiated, 0);
        TLEInstallMgmtChannel();
    }
    static int via_envelope(int cmd, void *rec) {
        TLE_IOCTL_REQ env{cmd, 0, rec};
        return TLEioctl(TLE_IOCTL_MGMT_CMD, &env, int(sizeof env));
    }
    static std::string unsupported(int c) {
        return "Unsupported management command " + std::to_string(c) + "\n";
    }
};

TEST_F(tle_mgmt_channel, EveryCodeFromMinusOneTo225AgainstTheTable) {
    const std::set<int> named = named_codes();
    guiActiveMgmtCmd = 0;
    ASSERT_EQ(named.size(), 115u);
    int count = 0;
    const TLE_MGMT_CMD *table = TLEMgmtCmdTable(&count);
    EXPECT_EQ(count, 115);
    for (int i = 1; i < count; ++i) EXPECT_LT(table[i - 1].iCmd, table[i].iCmd) << "table in code order";
    for (int c = -1; c <= 225; ++c) {
        SCOPED_TRACE(c);
        const TLE_MGMT_CMD *e = TLEFindMgmtCmd(c);
        EXPECT_EQ(e != nullptr, named.count(c) == 1);
        if (c == 84) continue;  // reads no record: its handler would run for real
        // A null record tells the handler apart from the missing one: 103 is the handler's refusal.
        int want = kWired.count(c) ? 103 : kIgnored.count(c) ? 0 : 138;
        guiActiveMgmtCmd = 0;
        EXPECT_EQ(TLEMgmtCmdHandler(nullptr, c), want);
        if (want == 138) {
            EXPECT_EQ(tle_test_traced(unsupported(c)), 1);
        }
        EXPECT_EQ(gbMgmtCmdActive.load(), 0);
        // Only a handler that runs names its command: those that read no record run without one.
        EXPECT_EQ(guiActiveMgmtCmd.load(), kIgnored.count(c) ? uint32_t(c) : 0u);
    }
    // The envelope's road reaches the same table.
    for (int c : {99, 100}) EXPECT_EQ(via_envelope(c, nullptr), 138) << c;
    EXPECT_EQ(via_envelope(224, nullptr), 103);
    EXPECT_STREQ(TLEFindMgmtCmd(224)->sName, "TLE_CHANGE_TAPE_VID");
    EXPECT_STREQ(TLEFindMgmtCmd(73)->sName, "TLE_EXECUTE_SCSI_CMD");
    for (int c : {1, 46, 54, 55, 65, 84}) {
        EXPECT_FALSE(TLEFindMgmtCmd(c)->bReadsRecord) << c;
        // Carried without a record: its handler is given none.
        ASSERT_NE(corelink_find_cmd(c), nullptr) << c;
        EXPECT_EQ(corelink_find_cmd(c)->size, 0u) << c;
    }
}

TEST_F(tle_mgmt_channel, EveryCommandCanBeCarried) {
    // Every command of the table must reach its handler from another process, those whose handlers
    // are still to come included; one that reads no record is carried without one (the envelope's
    // address arrives as null).
    int count = 0;
    const TLE_MGMT_CMD *table = TLEMgmtCmdTable(&count);
    for (int i = 0; i < count; ++i) {
        const TLE_MGMT_CMD &e = table[i];
        SCOPED_TRACE(e.iCmd);
        const corelink_rec *r = corelink_find_cmd(e.iCmd);
        ASSERT_NE(r, nullptr);
        if (!e.bReadsRecord) {
            EXPECT_EQ(r->size, 0u);
        }
    }
    // Function code 101's request holds pointers; 102 to 108 travel flat.
    EXPECT_NE(corelink_find_code(101), nullptr);
    for (int c = 102; c <= 108; ++c) EXPECT_EQ(corelink_find_code(c), nullptr) << c;
}

TEST_F(tle_mgmt_channel, FunctionCodesAndRecordLengths) {
    struct Case {
        int code, length, want;
        std::string trace;
    };
    const std::string scsi_size = std::to_string(sizeof(IOCTL_SCSI_REQ));
    const Case cases[] = {
        {99, 4, -25, "TLE_ERROR: Wrong magic number"},
        {109, 4, -25, "TLE_ERROR: Wrong magic number"},
        {225, 4, -25, "TLE_ERROR: Wrong magic number"},
        {101, 4, -22, "TLE_ERROR: TLEioctl 101: record length 4, expected " + scsi_size},
        {102, 15, -22, "TLE_ERROR: TLEioctl 102: record length 15, expected 16"},
        {103, 16, -22, "TLE_ERROR: TLEioctl 103: record length 16, expected 12"},
        {104, 8, -22, "TLE_ERROR: TLEioctl 104: record length 8, expected 12"},
        {105, 0, -22, "TLE_ERROR: TLEioctl 105: record length 0, expected 4"},
        {107, 104, -22, "TLE_ERROR: TLEioctl 107: record length 104, expected 112"},
        {108, 4, -22, "TLE_ERROR: TLEioctl 108: record length 4, expected 40"},
        {106, 0, 0, ""},
        {106, 3, 0, ""},
        {100, 0, 103, "In MgmtIOCTLCallBack, pReq = null or buffer_length = 0."},
        {100, 8, 103, "In MgmtIOCTLCallBack, pReq = null or buffer_length = 8."},
    };
    static std::atomic<int> calls{0};
    TLESetMgmtCmdEntry([](void *, int) {
        ++calls;
        return 0;
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        std::vector<uint8_t> rec(256, 0x5A);
        int before = c.trace.empty() ? 0 : tle_test_traced(c.trace);
        EXPECT_EQ(TLEioctl(c.code, rec.data(), c.length), c.want);
        if (!c.trace.empty()) {
            EXPECT_EQ(tle_test_traced(c.trace) - before, 1);
        }
        // Refused before anything read or wrote the record.
        EXPECT_EQ(rec, std::vector<uint8_t>(256, 0x5A));
    }
    EXPECT_EQ(calls.load(), 0);
    // A whole envelope reaches the handler; while stopping it does not.
    TLE_IOCTL_REQ env{9, 0, nullptr};
    EXPECT_EQ(TLEioctl(100, &env, int(sizeof env)), 0);
    EXPECT_EQ(calls.load(), 1);
    atomic_set(&gShutDownInitiated, 1);
    EXPECT_EQ(TLEioctl(100, &env, int(sizeof env)), 103);
    EXPECT_EQ(tle_test_traced("TLE_INFO: Shutdown initiated.."), 1);
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(tle_mgmt_channel, FunctionCodesAndCommandsAreTwoSpaces) {
    // Function code 105 detaches (no such repository: 108); command 105 cancels shredding.
    IOCTL_DETACH_REP det{7};
    EXPECT_EQ(TLEioctl(105, &det, int(sizeof det)), 108);
    EXPECT_EQ(tle_test_traced("IOCTL DEL Repository Received, Rep ID - 7"), 1);
    tle_phys_cmd_calls_reset();
    tle_phys_placeholder_set("TS_CancelTapeShredding", 0);
    EXPECT_EQ(via_envelope(105, &det), 0);
    EXPECT_EQ(tle_phys_cmd_calls(), std::vector<std::string>{"TS_CancelTapeShredding 7"});
    tle_phys_placeholder_reset();
    // Function code 102 adds a library; command 102 is unnamed.
    IOCTL_ADD_LIB add{1, 20, 77, 0};
    EXPECT_EQ(TLEioctl(102, &add, int(sizeof add)), 1);
    EXPECT_EQ(tle_test_traced("[IOCTLAddLib] Cannot locate LibInfo for LibType 77"), 1);
    EXPECT_EQ(via_envelope(102, &add), 138);
    // Function code 107 runs command 21, whatever that answers; 106 does nothing.
    S_ADD_VIRTUAL_TAPE tape{};
    EXPECT_EQ(TLEioctl(107, &tape, int(sizeof tape)), TLEMgmtCmdHandler(&tape, 21));
    EXPECT_EQ(TLEioctl(106, nullptr, 0), 0);
}

// Runs fn on a thread whose kernel id lands in *tid.
std::thread thread_with_tid(std::atomic<long> *tid, std::function<void()> fn) {
    *tid = 0;
    return std::thread([tid, fn] {
        *tid = long(syscall(SYS_gettid));
        fn();
    });
}

// Until the thread sleeps in the kernel: the only place it can before its handler is the lock.
void wait_until_blocked(std::atomic<long> *tid) {
    while (tid->load() == 0) std::this_thread::yield();
    const std::string stat = "/proc/self/task/" + std::to_string(tid->load()) + "/stat";
    for (;;) {
        std::ifstream f(stat);
        std::string line;
        std::getline(f, line);
        size_t paren = line.rfind(')');
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'S') return;
        std::this_thread::yield();
    }
}

TEST_F(tle_mgmt_channel, CommandWaitsForTheManagementLock) {
    S_GET_NOPRECONFIGURED_LIBS rec{-1};
    std::atomic<bool> done{false};
    std::atomic<long> tid{0};
    int st = -1;
    guiActiveMgmtCmd = 0;
    std::unique_lock<std::mutex> held(TLEMgmtLock());
    std::thread t = thread_with_tid(&tid, [&] {
        st = TLEMgmtCmdHandler(&rec, 9);
        done = true;
    });
    wait_until_blocked(&tid);
    // The command waits at the lock: it cannot finish, and no handler is reported running.
    EXPECT_FALSE(done.load());
    EXPECT_EQ(rec.iNoLibs, -1);
    EXPECT_EQ(gbMgmtCmdActive.load(), 0);
    EXPECT_EQ(guiActiveMgmtCmd.load(), 0u);
    held.unlock();
    t.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(st, 0);
    EXPECT_EQ(rec.iNoLibs, 0);
    EXPECT_EQ(gbMgmtCmdActive.load(), 0);
    EXPECT_EQ(guiActiveMgmtCmd.load(), 9u);
}

// A ring for VID 40 whose commands the test takes and completes itself.
void *signal_and_end(void *device) {
    cvsem_signal(&static_cast<VIRTUAL_TAPE_DRIVE *>(device)->TDEThrdStartCond);
    return nullptr;
}

class tle_mgmt_channel_scsi : public tle_mgmt_channel {
  protected:
    VIRTUAL_TAPE_DRIVE *dev = nullptr;
    void SetUp() override {
        tle_mgmt_channel::SetUp();
        TLESetDeviceThreadBodies(signal_and_end, nullptr);
        dev = static_cast<VIRTUAL_TAPE_DRIVE *>(tle_kmalloc(sizeof *dev, 0));
        dev->VID = 40;
        ASSERT_EQ(CreateCmdQForOneVDrive(dev), 0);
    }
    void TearDown() override {
        DeleteCommandQ(dev->pCmdQ);
        free(dev);
        TLESetDeviceThreadBodies(nullptr, nullptr);
        tle_mgmt_channel::TearDown();
    }
    // Plays the device for one command: answer fills in the request before its completion.
    template <class F>
    std::thread device(F answer) {
        return std::thread([this, answer] {
            COMMAND got{};
            ASSERT_EQ(GetCommand(dev->pCmdQ, &got), 0);
            auto *r = static_cast<TLE_REQUEST *>(got.pReq);
            answer(r);
            r->CallBackFn(r);
        });
    }
    uint8_t data_scratch[8] = {};
    static IOCTL_SCSI_REQ request(uint8_t op, uint32_t len, void *data, int out, uint8_t *sense) {
        IOCTL_SCSI_REQ q{};
        q.CDB[0] = op;
        q.CDB[4] = uint8_t(len);
        q.Req.VID = 40;
        q.Req.CDB = q.CDB;
        q.Req.CDBLen = 6;
        q.Req.uiDataLen = len;
        q.Req.DataPtr = data;
        q.Req.isDataOut = out;
        q.Req.pSenseData = sense;
        return q;
    }
};

TEST_F(tle_mgmt_channel_scsi, DataInCopiesTheCompletedLength) {
    std::vector<uint8_t> data(512, 0xEE);
    uint8_t sense[32] = {};
    IOCTL_SCSI_REQ q = request(0x08, 512, data.data(), 0, sense);
    std::thread d = device([&](TLE_REQUEST *r) {
        // The server's own buffers, marked as process memory.
        EXPECT_NE(r->DataPtr, data.data());
        EXPECT_NE(r->pSenseData, sense);
        EXPECT_EQ(r->uiBufSrc, 6u);
        EXPECT_EQ(r->CDB[0], 0x08);
        memset(r->DataPtr, 0x11, 100);
        r->uiDataLen = 100;
        r->uiStatus = 0;
    });
    EXPECT_EQ(TLEioctl(101, &q, int(sizeof q)), 0);
    d.join();
    EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + 100), std::vector<uint8_t>(100, 0x11));
    EXPECT_EQ(std::vector<uint8_t>(data.begin() + 100, data.end()), std::vector<uint8_t>(412, 0xEE));
    EXPECT_EQ(q.Req.uiDataLen, 100u) << "the caller learns the completed length";
    EXPECT_EQ(tle_test_traced("SCSI Command Success, 100 bytes xfered"), 1);
}

TEST_F(tle_mgmt_channel_scsi, CallersOwnFieldsDoNotSteerTheServersRequest) {
    // A caller's record with stale or hostile values where the emulation keeps its own state: the read
    // path would place data at DataPtr + uiMultipleReadOffset, past the server's buffer.
    std::vector<uint8_t> data(512, 0xEE);
    uint8_t sense[32] = {};
    IOCTL_SCSI_REQ q = request(0x08, 512, data.data(), 0, sense);
    q.Req.uiMultipleReadOffset = 1u << 20;
    q.Req.ucEarlyCB = 1;
    q.Req.uiStatus = 0x80000000u;
    memset(q.Req.ucKeyBuf, 0x77, sizeof q.Req.ucKeyBuf);
    q.Req.ucBufLen = sizeof q.Req.ucKeyBuf;
    q.Req.uiBufSrc = 2;
    TLE_REQUEST seen{};
    std::thread d = device([&](TLE_REQUEST *r) {
        seen = *r;
        r->uiStatus = 0;
    });
    EXPECT_EQ(TLEioctl(101, &q, int(sizeof q)), 0);
    d.join();
    EXPECT_EQ(seen.uiMultipleReadOffset, 0u);
    EXPECT_EQ(seen.ucEarlyCB, 0);
    EXPECT_EQ(seen.uiStatus, 0u);
    EXPECT_EQ(std::vector<uint8_t>(seen.ucKeyBuf, seen.ucKeyBuf + 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(seen.ucBufLen, 0u);
    EXPECT_EQ(seen.uiBufSrc, 6u);
    // What the caller does define arrives as sent.
    EXPECT_EQ(seen.VID, 40u);
    EXPECT_EQ(seen.CDBLen, 6u);
    EXPECT_EQ(seen.uiDataLen, 512u);
    EXPECT_EQ(seen.isDataOut, 0);
}

TEST_F(tle_mgmt_channel_scsi, DataOutReachesTheDevice) {
    std::vector<uint8_t> data(16);
    for (int i = 0; i < 16; ++i) data[i] = uint8_t(i + 1);
    uint8_t sense[32] = {};
    IOCTL_SCSI_REQ q = request(0x0A, 16, data.data(), 1, sense);
    std::vector<uint8_t> seen;
    std::thread d = device([&](TLE_REQUEST *r) {
        seen.assign(static_cast<uint8_t *>(r->DataPtr), static_cast<uint8_t *>(r->DataPtr) + r->uiDataLen);
        r->uiStatus = 0;
    });
    EXPECT_EQ(MgmtIOCTLSCSICommand(&q), 0);
    d.join();
    EXPECT_EQ(seen, data);
}

TEST_F(tle_mgmt_channel_scsi, CheckConditionCopiesSense) {
    struct Case {
        int (*fn)(void *);
        size_t copied;
        const char *trace;
    } cases[] = {
        {IOCTLSCSICommand, 20, "TLE_ERROR: SCSI Command failed VID 40, uiStatus 2"},
        {MgmtIOCTLSCSICommand, 32, "SCSI Command failed"},
    };
    for (const Case &c : cases) {
        uint8_t sense[40];
        memset(sense, 0xEE, sizeof sense);
        IOCTL_SCSI_REQ q = request(0x00, 0, nullptr, 0, sense);
        std::thread d = device([](TLE_REQUEST *r) {
            for (uint32_t i = 0; i < r->uiSenseDataLen; ++i) r->pSenseData[i] = uint8_t(0x70 + i);
            r->uiStatus = 2;
        });
        EXPECT_EQ(c.fn(&q), 2);
        d.join();
        for (size_t i = 0; i < sizeof sense; ++i)
            EXPECT_EQ(sense[i], i < c.copied ? uint8_t(0x70 + i) : 0xEE) << i;
        EXPECT_GE(tle_test_traced(c.trace), 1);
    }
}

// Command 73 over the command table: the record's CDB and data reach the device, a failure brings
// its 32 sense bytes back into the record, and a record that cannot be carried out sends nothing.
TEST_F(tle_mgmt_channel_scsi, ExecuteCommandRunsTheRecordsCdb) {
    uint8_t data[16] = {};
    S_EXECUTE_SCSI_CMD c{};
    c.VID = 40;
    c.CDB[0] = 0x08;
    c.CDB[4] = sizeof data;
    c.uiCDBLen = 6;
    c.uiDataLen = sizeof data;
    c.DataPtr = data;
    std::thread d = device([](TLE_REQUEST *r) {
        EXPECT_EQ(r->CDB[0], 0x08);
        EXPECT_EQ(r->CDBLen, 6u);
        memset(r->DataPtr, 0x5A, r->uiDataLen);
        r->uiStatus = 0;
    });
    EXPECT_EQ(TLEMgmtCmdHandler(&c, 73), 0);
    d.join();
    EXPECT_EQ(std::vector<uint8_t>(data, data + sizeof data), std::vector<uint8_t>(sizeof data, 0x5A));
    EXPECT_EQ(c.uiDataLen, sizeof data);

    // A shorter completion: that many bytes come back, and the record says how many.
    memset(data, 0xEE, sizeof data);
    d = device([](TLE_REQUEST *r) {
        memset(r->DataPtr, 0x5B, 6);
        r->uiDataLen = 6;
        r->uiStatus = 0;
    });
    EXPECT_EQ(TLEMgmtCmdHandler(&c, 73), 0);
    d.join();
    EXPECT_EQ(c.uiDataLen, 6u);
    EXPECT_EQ(std::vector<uint8_t>(data, data + 6), std::vector<uint8_t>(6, 0x5B));
    EXPECT_EQ(std::vector<uint8_t>(data + 6, data + sizeof data),
              std::vector<uint8_t>(sizeof data - 6, 0xEE));
    c.uiDataLen = sizeof data;

    d = device([](TLE_REQUEST *r) {
        for (uint32_t i = 0; i < r->uiSenseDataLen; ++i) r->pSenseData[i] = uint8_t(0x70 + i);
        r->uiStatus = 2;
    });
    EXPECT_EQ(TLEMgmtCmdHandler(&c, 73), 2);
    d.join();
    for (size_t i = 0; i < sizeof c.SenseData; ++i) EXPECT_EQ(c.SenseData[i], uint8_t(0x70 + i)) << i;

    S_EXECUTE_SCSI_CMD longer = c;
    longer.uiCDBLen = 17;
    EXPECT_EQ(TLEMgmtCmdHandler(&longer, 73), 103);
    EXPECT_GE(tle_test_traced("Invalid CDB len"), 1);
    S_EXECUTE_SCSI_CMD nodata = c;
    nodata.DataPtr = nullptr;
    EXPECT_EQ(TLEMgmtCmdHandler(&nodata, 73), 103);
    EXPECT_GE(tle_test_traced("Invalid DataLen || DataPtr "), 1);
}

// Command 73 holds the lock while its device works; a second command waits. The diagnostics name the
// one whose handler runs, then the second once it runs.
TEST_F(tle_mgmt_channel_scsi, TheActiveCommandIsTheOneWhoseHandlerRuns) {
    uint8_t data[8] = {};
    S_EXECUTE_SCSI_CMD c{};
    c.VID = 40;
    c.CDB[0] = 0x08;
    c.uiCDBLen = 6;
    c.uiDataLen = sizeof data;
    c.DataPtr = data;
    std::atomic<int> st73{-1};
    std::thread first([&] { st73 = TLEMgmtCmdHandler(&c, 73); });
    COMMAND got{};
    ASSERT_EQ(GetCommand(dev->pCmdQ, &got), 0);  // 73's handler runs and waits for the device
    EXPECT_EQ(gbMgmtCmdActive.load(), 1);
    EXPECT_EQ(guiActiveMgmtCmd.load(), 73u);

    S_GET_NOPRECONFIGURED_LIBS rec{-1};
    std::atomic<long> tid{0};
    std::atomic<int> st9{-1};
    std::thread second = thread_with_tid(&tid, [&] { st9 = TLEMgmtCmdHandler(&rec, 9); });
    wait_until_blocked(&tid);
    EXPECT_EQ(gbMgmtCmdActive.load(), 1);
    EXPECT_EQ(guiActiveMgmtCmd.load(), 73u) << "not the command still waiting";
    EXPECT_EQ(rec.iNoLibs, -1);

    auto *r = static_cast<TLE_REQUEST *>(got.pReq);
    r->uiStatus = 0;
    r->CallBackFn(r);
    first.join();
    second.join();
    EXPECT_EQ(st73.load(), 0);
    EXPECT_EQ(st9.load(), 0);
    EXPECT_EQ(rec.iNoLibs, 0);
    EXPECT_EQ(gbMgmtCmdActive.load(), 0);
    EXPECT_EQ(guiActiveMgmtCmd.load(), 9u);
}

TEST_F(tle_mgmt_channel_scsi, RefusedRequestsSendNothing) {
    uint8_t sense[32] = {};
    uint8_t data[8] = {};
    struct Case {
        const char *what;
        void (*edit)(IOCTL_SCSI_REQ &);
        int want;
        uint32_t len_after;  // no byte moved once the request was sent; a malformed one stays as it came
    } cases[] = {
        {"no ring", [](IOCTL_SCSI_REQ &q) { q.Req.VID = 41; }, 102, 0},
        {"CDB too long", [](IOCTL_SCSI_REQ &q) { q.Req.CDBLen = 17; }, 103, 8},
        {"scatterlist", [](IOCTL_SCSI_REQ &q) { q.Req.uiUseSG = 1; }, 103, 8},
        {"no data buffer", [](IOCTL_SCSI_REQ &q) { q.Req.DataPtr = nullptr; }, 103, 8},
    };
    for (const Case &c : cases) {
        IOCTL_SCSI_REQ q = request(0x08, 8, data, 0, sense);
        c.edit(q);
        EXPECT_EQ(TLEioctl(101, &q, int(sizeof q)), c.want) << c.what;
        EXPECT_EQ(q.Req.uiDataLen, c.len_after) << c.what;
    }
    EXPECT_EQ(dev->pCmdQ->uiCmdsInQ, 0u);
}

// Destructive commands carry no sender check of their own: the socket's peer check is the guard.
TEST_F(tle_mgmt_channel, DestructiveCommandFromAnotherUidIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to send as uid 65534";
    static std::atomic<int> ran{0};
    ran = 0;
    auto count = [](ioctllib_msg *) {
        ++ran;
        return 0;
    };
    ASSERT_EQ(init_mgtcmd(count, count), 0);
    // Folder and socket opened so that the connection itself succeeds and the peer check decides.
    std::string sock = root.sub(CL_SOCKET_PATH);
    ASSERT_EQ(chmod(sock.substr(0, sock.rfind('/')).c_str(), 0777), 0);
    ASSERT_EQ(chmod(sock.c_str(), 0777), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        IOCTL_DETACH_REP det{1};
        _exit(exec_mgtcmd(TLE_IOCTL_DETACH_REP, &det, int(sizeof det)) == -13 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(ran.load(), 0);
    // The owner's own call goes through.
    IOCTL_DETACH_REP det{1};
    EXPECT_EQ(exec_mgtcmd(TLE_IOCTL_DETACH_REP, &det, int(sizeof det)), 0);
    EXPECT_EQ(ran.load(), 1);
    shutdown_mgtcmd();
}

// Lists and buffers of the pointer-bearing records travel to the handler and back.
int list_handler(ioctllib_msg *m) {
    switch (m->function_code) {
        case 42: {
            auto *r = static_cast<S_PHYSEXPORT_TO_LIB *>(m->buffer);
            int sum = 0;
            for (int i = 0; i < r->iNoTapes; ++i) sum += int(r->pVTapeList[i]) + r->pPTapeList[i].iSlotNo;
            return sum;
        }
        case 45: {
            auto *r = static_cast<S_GET_PTAPE_LIST *>(m->buffer);
            r->pTapeList = static_cast<PTAPE_INFO *>(calloc(size_t(r->iAllocated), sizeof(PTAPE_INFO)));
            for (int i = 0; i < r->iAllocated; ++i) r->pTapeList[i].uiSlotNo = uint32_t(100 + i);
            r->iReturned = r->iAllocated - 1;
            return 0;
        }
        case 73: {
            auto *r = static_cast<S_EXECUTE_SCSI_CMD *>(m->buffer);
            memset(r->DataPtr, 0x3C, r->uiDataLen);
            r->uiDataLen = 40;  // completed short
            return 0;
        }
        default:
            return 138;
    }
}

TEST_F(tle_mgmt_channel, PointerRecordsRoundTrip) {
    ASSERT_EQ(init_mgtcmd(list_handler, list_handler), 0);
    uint32_t vids[3] = {10, 20, 30};
    PHYS_TAPE_INFO pt[3] = {{1, "A"}, {2, "B"}, {3, "C"}};
    S_PHYSEXPORT_TO_LIB exp{};
    exp.iNoTapes = 3;
    exp.pVTapeList = vids;
    exp.pPTapeList = pt;
    EXPECT_EQ(exec_tlecmd(42, &exp, int(sizeof exp)), 66);
    EXPECT_EQ(exp.pVTapeList, vids);

    PTAPE_INFO back[4] = {};
    S_GET_PTAPE_LIST list{7, 4, 0, back};
    EXPECT_EQ(exec_tlecmd(45, &list, int(sizeof list)), 0);
    EXPECT_EQ(list.iReturned, 3);
    EXPECT_EQ(list.pTapeList, back);
    EXPECT_EQ(back[2].uiSlotNo, 102u);
    EXPECT_EQ(back[3].uiSlotNo, 0u);  // only the returned entries come back

    std::vector<uint8_t> in(64, 0xEE);
    S_EXECUTE_SCSI_CMD x{};
    x.uiDataLen = 64;
    x.DataPtr = in.data();
    EXPECT_EQ(exec_tlecmd(73, &x, int(sizeof x)), 0);
    EXPECT_EQ(x.uiDataLen, 40u);
    std::vector<uint8_t> want_in(64, 0xEE);
    std::fill(want_in.begin(), want_in.begin() + 40, 0x3C);
    EXPECT_EQ(in, want_in) << "only the completed bytes come back";
    // Over the caps: refused before sending.
    x.uiDataLen = uint32_t(TLE_MGT_MAX_SCSI_DATA + 1);
    EXPECT_EQ(exec_tlecmd(73, &x, int(sizeof x)), -EMSGSIZE);
    exp.iNoTapes = int32_t(TLE_MGT_MAX_LIST + 1);
    EXPECT_EQ(exec_tlecmd(42, &exp, int(sizeof exp)), -EMSGSIZE);
    // A device support file of 1 MiB is carried (no handler here: 138); a byte more is refused.
    std::vector<char> file(size_t(1) << 20, 'x');
    S_DEVSUPPORT_FILE sup{int32_t(file.size()), file.data()};
    EXPECT_EQ(exec_tlecmd(2, &sup, int(sizeof sup)), 138);
    file.push_back('x');
    sup = {int32_t(file.size()), file.data()};
    EXPECT_EQ(exec_tlecmd(2, &sup, int(sizeof sup)), -EMSGSIZE);
    shutdown_mgtcmd();
}

// The other pointer-bearing commands, each with the handler a real one would be: lists are new
// arrays whose entry i holds the byte i + 1, buffers sent in are summed.
void *filled(size_t n, size_t elem) {
    auto *p = static_cast<uint8_t *>(malloc(n * elem + 1));
    for (size_t i = 0; i < n; ++i) memset(p + i * elem, int(i + 1), elem);
    return p;
}
// The handler of a list command: the room less one entry returned (iRequested is 12's room).
template <class R, class E>
int fill_list(void *rec, E *R::*list) {
    auto *r = static_cast<R *>(rec);
    if (r->*list != nullptr) return -1;  // the server gives the handler no array
    if constexpr (requires { r->iRequested; })
        r->iReturned = r->iRequested - 1;
    else
        r->iReturned = r->iAllocated - 1;
    r->*list = static_cast<E *>(filled(size_t(r->iReturned), sizeof(E)));
    return 0;
}
int kinds_handler(ioctllib_msg *m) {
    void *rec = m->buffer;
    switch (m->function_code) {
        case 2: {
            auto *r = static_cast<S_DEVSUPPORT_FILE *>(rec);
            int sum = 0;
            for (int i = 0; i < r->iFileSize; ++i) sum += uint8_t(r->Buff[i]);
            return r->Buff[r->iFileSize] == 0 ? sum : -1;  // the loader reads a terminated text
        }
        case 11: {
            auto *r = static_cast<S_GETPRECONFIG_LIB_INFO *>(rec);
            size_t n = size_t(r->iEndLibNo - r->iStartLibNo + 1);
            r->pLibInfo = static_cast<PRECONFIG_LIB_INFO *>(filled(n, sizeof(PRECONFIG_LIB_INFO)));
            return 0;
        }
        case 12:
            return fill_list(rec, &S_GETPRECONFIG_DRIVE_INFO::pDriveInfo);
        case 16:
            return fill_list(rec, &S_GET_TAPEINFO_IN_VLIB::pTape);
        case 36:
            return fill_list(rec, &S_GET_TAPELIST_IN_VAULT::pTapeList);
        case 58:
            return fill_list(rec, &S_GET_MEDIA_TYPE_STRINGS::pMedTypeStrs);
        case 109:
            return fill_list(rec, &S_GET_PTAPE_LIST::pTapeList);
        case 47: {
            auto *r = static_cast<S_PIMPORT_TAPE_FROM_LIB *>(rec);
            int sum = r->pNewTapeVIDList ? 1000 : 0;
            for (uint32_t i = 0; i < r->uiNoTapes; ++i)
                sum += r->pPTapeList[i].iSlotNo + r->pVTapeList[i].iSlotNo +
                       (r->pNewTapeVIDList ? int(r->pNewTapeVIDList[i]) : 0);
            return sum;
        }
        case 94: {
            auto *r = static_cast<S_GETRECLAIM_TAPE_LIST *>(rec);
            auto **pair = static_cast<void **>(malloc(2 * sizeof(void *)));
            pair[0] = nullptr;
            pair[1] = filled(size_t(r->iEndTapeNo - r->iStartTapeNo), sizeof(RECLAIM_TAPE_INFO));
            r->pTapeInfo = reinterpret_cast<RECLAIM_TAPE_INFO *>(pair);
            return 0;
        }
        case 72: {
            auto *r = static_cast<S_RESTORE_FILE *>(rec);
            if (r->ucFileData) memset(r->ucFileData, 0x5A, r->uiFileSizeB);
            return r->ucFileData ? 0 : 7;
        }
        default:
            return 138;
    }
}

// n entries of E as the handler fills them, then untouched entries of 0xEE up to the array's end.
template <class E>
bool entries_are(const E *a, size_t n, size_t total) {
    const auto *b = reinterpret_cast<const uint8_t *>(a);
    for (size_t i = 0; i < total * sizeof(E); ++i)
        if (b[i] != (i / sizeof(E) < n ? uint8_t(i / sizeof(E) + 1) : 0xEE)) return false;
    return true;
}

TEST_F(tle_mgmt_channel, EveryKindOfPointerTravels) {
    ASSERT_EQ(init_mgtcmd(kinds_handler, kinds_handler), 0);
    {
        SCOPED_TRACE("support file: in, one zero byte more");
        std::string text = "0[LIB] [CHANGER]";
        S_DEVSUPPORT_FILE r{int32_t(text.size()), text.data()};
        int sum = 0;
        for (char c : text) sum += uint8_t(c);
        EXPECT_EQ(exec_tlecmd(2, &r, int(sizeof r)), sum);
        EXPECT_EQ(r.Buff, text.data());
        r.iFileSize = int32_t(TLE_MGT_MAX_SUPPORT_FILE + 1);
        EXPECT_EQ(exec_tlecmd(2, &r, int(sizeof r)), -EMSGSIZE);
    }
    // Lists come back into the caller's array of 4 entries: as many entries as the line counts.
    auto into = [](int cmd, auto &rec, auto *back, size_t entries) {
        SCOPED_TRACE(cmd);
        memset(back, 0xEE, 4 * sizeof *back);
        EXPECT_EQ(exec_tlecmd(cmd, &rec, int(sizeof rec)), 0);
        EXPECT_TRUE(entries_are(back, entries, 4));
    };
    PRECONFIG_LIB_INFO libs[4];
    S_GETPRECONFIG_LIB_INFO lr{2, 4, libs};  // the span's entries
    into(11, lr, libs, 3);
    EXPECT_EQ(lr.pLibInfo, libs);
    // The returned entries of the requested room.
    auto returned = [&](int cmd, auto rec, auto *back) {
        into(cmd, rec, back, 2);
        EXPECT_EQ(rec.iReturned, 2) << cmd;
    };
    PRECONFIG_DRIVE_INFO drives[4];
    S_GETPRECONFIG_DRIVE_INFO dr{};
    dr.iRequested = 3;
    dr.pDriveInfo = drives;
    returned(12, dr, drives);
    VTAPE_INFO vault[4];
    returned(36, S_GET_TAPELIST_IN_VAULT{5, 3, 0, vault}, vault);
    MED_TYPE_STRINGS media[4];
    returned(58, S_GET_MEDIA_TYPE_STRINGS{3, 0, media}, media);
    PTAPE_INFO ptapes[4];
    returned(109, S_GET_PTAPE_LIST{9, 3, 0, ptapes}, ptapes);
    RECLAIM_TAPE_INFO reclaim[4];
    S_GETRECLAIM_TAPE_LIST rr{5, 8, reclaim};  // the second pointer of the handler's pair
    into(94, rr, reclaim, 3);
    EXPECT_EQ(rr.pTapeInfo, reclaim);
    {
        SCOPED_TRACE("tapes of a library into a new array");
        S_GET_TAPEINFO_IN_VLIB r{7, 3, 0, nullptr};
        EXPECT_EQ(exec_tlecmd(16, &r, int(sizeof r)), 0);
        ASSERT_NE(r.pTape, nullptr);
        EXPECT_EQ(r.iReturned, 2);
        EXPECT_TRUE(entries_are(r.pTape, 2, 2));
        free(r.pTape);
    }
    {
        SCOPED_TRACE("physical import: three lists in, the new VIDs optional");
        PHYS_TAPE_INFO pt[2] = {{1, "P1"}, {2, "P2"}}, vt[2] = {{10, "V1"}, {20, "V2"}};
        uint32_t vids[2] = {300, 400};
        S_PIMPORT_TAPE_FROM_LIB r{};
        r.uiNoTapes = 2;
        r.pPTapeList = pt;
        r.pVTapeList = vt;
        EXPECT_EQ(exec_tlecmd(47, &r, int(sizeof r)), 33);
        r.pNewTapeVIDList = vids;
        EXPECT_EQ(exec_tlecmd(47, &r, int(sizeof r)), 1000 + 33 + 700);
        EXPECT_EQ(r.pNewTapeVIDList, vids);
    }
    {
        SCOPED_TRACE("restored file: out, and nothing for a null buffer");
        std::vector<uint8_t> data(100, 0);
        S_RESTORE_FILE r{};
        r.uiFileSizeB = 100;
        r.ucFileData = data.data();
        EXPECT_EQ(exec_tlecmd(72, &r, int(sizeof r)), 0);
        EXPECT_EQ(data, std::vector<uint8_t>(100, 0x5A));
        r.ucFileData = nullptr;
        EXPECT_EQ(exec_tlecmd(72, &r, int(sizeof r)), 7);
    }
    shutdown_mgtcmd();
}

// The management entry as the server's code-IPC callback reaches it.
// It notes whether the request's pointers named the server's own copies.
std::atomic<bool> server_copies{false};
int entry_road(ioctllib_msg *m) {
    const auto *q = static_cast<const IOCTL_SCSI_REQ *>(m->buffer);
    server_copies = q->Req.CDB == q->CDB && q->Req.pSenseData == q->SenseData && q->Req.CallBackFn == nullptr;
    return TLEioctl(m->function_code, m->buffer, m->buffer_length);
}

TEST_F(tle_mgmt_channel_scsi, RequestTravelsFromAClientThroughTheMarshalling) {
    ASSERT_EQ(init_mgtcmd(entry_road, entry_road), 0);
    struct Case {
        uint32_t status, done;
        std::vector<uint8_t> data, sense;
    } cases[] = {
        // Data-in: what the device completed; the caller's bytes after it stay.
        {0, 100,
         [] {
             std::vector<uint8_t> d(512, 0xEE);
             std::fill(d.begin(), d.begin() + 100, 0x11);
             return d;
         }(),
         std::vector<uint8_t>(32, 0xEE)},
        // Check condition: 20 sense bytes into the record's own sense field.
        {2, 0, std::vector<uint8_t>(512, 0xEE),
         [] {
             std::vector<uint8_t> v(32, 0xEE);
             for (int i = 0; i < 20; ++i) v[i] = uint8_t(0x70 + i);
             return v;
         }()},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> data(512, 0xEE);
        IOCTL_SCSI_REQ q = request(0x08, 512, data.data(), 0, nullptr);
        memset(q.SenseData, 0xEE, sizeof q.SenseData);
        q.Req.CDB = q.CDB;  // pointers into the record travel with it
        q.Req.pSenseData = q.SenseData;
        std::thread d = device([&c](TLE_REQUEST *r) {
            memset(r->DataPtr, 0x11, c.done);
            r->uiDataLen = c.done;
            for (uint32_t i = 0; i < r->uiSenseDataLen; ++i) r->pSenseData[i] = uint8_t(0x70 + i);
            r->uiStatus = c.status;
        });
        server_copies = false;
        q.Req.CallBackFn = [](TLE_REQUEST *) {};  // the caller's own: never carried
        EXPECT_EQ(exec_mgtcmd(101, &q, int(sizeof q)), int(c.status));
        d.join();
        EXPECT_TRUE(server_copies.load());
        EXPECT_EQ(data, c.data);
        EXPECT_EQ(q.Req.uiDataLen, c.done);
        EXPECT_EQ(std::vector<uint8_t>(q.SenseData, q.SenseData + 32), c.sense);
        // The caller's own pointers are back.
        EXPECT_EQ(q.Req.DataPtr, data.data());
        EXPECT_EQ(q.Req.CDB, q.CDB);
    }
    // A request no device takes moves no byte back either.
    std::vector<uint8_t> kept(512, 0xEE);
    IOCTL_SCSI_REQ lost = request(0x08, 512, kept.data(), 0, nullptr);
    lost.Req.VID = 41;
    EXPECT_EQ(exec_mgtcmd(101, &lost, int(sizeof lost)), 102);
    EXPECT_EQ(kept, std::vector<uint8_t>(512, 0xEE));
    EXPECT_EQ(lost.Req.uiDataLen, 0u);
    // A scatterlist request cannot be carried: refused before anything is sent.
    IOCTL_SCSI_REQ sg = request(0x08, 8, data_scratch, 0, nullptr);
    sg.Req.uiUseSG = 1;
    EXPECT_EQ(exec_mgtcmd(101, &sg, int(sizeof sg)), -EINVAL);
    EXPECT_EQ(dev->pCmdQ->uiCmdsInQ, 0u);
    shutdown_mgtcmd();
}

}  // namespace
