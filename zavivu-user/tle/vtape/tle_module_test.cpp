// The emulation's start and stop on a private system root, its dispatcher's refusals, and the
// look-ups across repositories.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "ioctl_registry.h"
#include "kbv_testroot.h"
#include "tle_cmdq.h"
#include "tle_channel.h"
#include "tle_init.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_testkit.h"
#include "vdev_exec_tle.h"
#include "zv_kernel_testutil.h"

namespace {

const char *kSan = R"(<?xml version="1.0"?>
<san><kernel fetch_wake_ms="50"/></san>
)";

std::string stat_of(const std::string &path) {
    std::string out = bvtest_run("stat -c '%a %U %F' " + path);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

std::string me() {
    std::string out = bvtest_run("id -un");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// The kernel stand-in with its upcall thread on a private root; what a start registers is taken
// back at the end, so each case starts alike.
class tle_start : public ::testing::Test {
  protected:
    BvTestSysroot root;
    void SetUp() override {
        kbv_test_reset();
        ASSERT_TRUE(kbv_test_lay_out(root, kSan));
        ASSERT_TRUE(zv_test_start_on_kernel());
    }
    void TearDown() override {
        UnRegisterTLEDispatcher();
        qln_deregister_ioctl(100);
        zv_test_stop_ending_module();
    }
};

TEST_F(tle_start, StartOpensBothLogsRegistersAndRecordsItsEvents) {
    gbEnableDebug = 1;  // the registration's status is an untagged message
    struct Case {
        bool log_folder;
    } cases[] = {{false}, {true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log_folder ? "log folder present" : "log folder missing");
        std::string msgs = bv_path(TLE_MSG_LOG), dbg = bv_path(TLE_DEBUG_LOG);
        if (c.log_folder) {
            ASSERT_EQ(bv_mkparents(msgs), 0);
        }
        // A link planted at the debug file's name must not lead the server to truncate its target.
        std::string victim = root.sub("/var/victim");
        bvtest_write_file(victim, "keep me");
        unlink(dbg.c_str());
        ASSERT_EQ(symlink(victim.c_str(), dbg.c_str()), 0);
        int64_t before = bv_wall_us();
        const int causes = tle_test_traced("TLE_ERROR: cannot open " + msgs);

        EXPECT_EQ(startTLEModule(), 0);

        EXPECT_EQ(bvtest_read_file(victim), "keep me");
        EXPECT_EQ(stat_of(dbg), "600 " + me() + " regular empty file");
        EXPECT_GE(TLEDebugLogFd(), 0);
        EXPECT_EQ(1, tle_test_traced("TLE_INFO: Opened " + dbg +
                                     " for proc TLE messages. fd=" + std::to_string(TLEDebugLogFd())));
        if (c.log_folder) {
            EXPECT_GE(TLEMsgLogFd(), 0);
            EXPECT_EQ(stat_of(msgs), "600 " + me() + " regular empty file");
        } else {
            EXPECT_EQ(TLEMsgLogFd(), -1);
        }
        // A failed open is named with its cause beside the line that reads as a success.
        EXPECT_EQ(causes + (c.log_folder ? 0 : 1),
                  tle_test_traced("TLE_ERROR: cannot open " + msgs + ": No such file or directory"));
        EXPECT_EQ(1, tle_test_traced("TLE_INFO: Opened " + msgs +
                                     " for TLE messages. fd=" + std::to_string(TLEMsgLogFd())));
        EXPECT_GE(TLEStartTimeUs(), before);
        EXPECT_LE(TLEStartTimeUs(), bv_wall_us());
    }

    // The first start registered the dispatcher and code 100; the second was refused and only traced.
    EXPECT_EQ(tle_current_dispatcher(), TLECommandDispatcher);
    EXPECT_EQ(1, tle_test_traced("Got status 0 from RegisterTLEDispatcher in TLEInitModule"));
    EXPECT_EQ(1, tle_test_traced("Got status -22 from RegisterTLEDispatcher in TLEInitModule"));
    ioctl_register *r = brevan_find_ioctl(100);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->function_name, "BREVAN_TLE_IOCTL");
    EXPECT_EQ(r->buffer_dir, 0);
    EXPECT_EQ(r->buffer_length, 0);
    // The registered entry is the channel: a missing envelope answers 103.
    EXPECT_EQ(r->callback(100, nullptr, 0), 103);
    EXPECT_EQ(r->callback, MgmtIOCTLCallBack);

    // The second start found the thread master running: queued starts still run.
    static std::atomic<int> ran{0};
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(CreateTLEThread(
                      [](void *) -> void * {
                          ++ran;
                          return nullptr;
                      },
                      nullptr, "t", 0),
                  0);
    EXPECT_TRUE(bvtest_eventually([] { return ran.load() == 3; }));

    setTleStarted(1);
    EXPECT_EQ(getTleStarted(), 1);

    TLECleanupModule();
    EXPECT_EQ(atomic_read(&gShutDownInitiated), 1);
    std::vector<TleEvent> evs = tle_test_events();
    ASSERT_EQ(evs.size(), 3u);  // two starts, one stop, nothing else
    for (int i : {0, 1}) {
        EXPECT_EQ(evs[i].id, 40000);
        EXPECT_EQ(evs[i].type, "I");
        EXPECT_EQ(evs[i].text, "TLE Started");
        EXPECT_TRUE(evs[i].params.empty());
    }
    EXPECT_EQ(evs[2].id, 40001);
    EXPECT_EQ(evs[2].type, "I");
    EXPECT_EQ(evs[2].text, "TLE Stopped");
    EXPECT_EQ(evs[2].source, "DIVOZA_ZAZE");
    EXPECT_TRUE(evs[2].params.empty());

    // The kernel module's shutdown ends the upcall stream and so the upcall thread.
    vtl_ioctl_shutdown();
    EXPECT_EQ(kbv_test_requests(KBV_SHUTDOWN), 1u);
    int status = -1;
    EXPECT_TRUE(vtl_upcall_wait_end(10000, &status));
    EXPECT_EQ(0, tle_test_traced("Failed to send IOCTL to shutdown vtl_ioctl module gracefully"));
    vtl_ioctl_shutdown();  // the module is gone now: the refusal is traced
    EXPECT_EQ(1, tle_test_traced("Failed to send IOCTL to shutdown vtl_ioctl module gracefully!!!"));
    gbEnableDebug = 0;
}

TEST(tle_start_stop, StopDetachesEveryRepositoryInOrder) {
    BvTestSysroot root;
    auto *a = new REP_CONTROL_BLOCK{};
    auto *b = new REP_CONTROL_BLOCK{};
    a->RepVID = 7;
    b->RepVID = 9;
    a->hAttach = b->hAttach = -1;
    ListAddToTail(reinterpret_cast<LIST **>(&gpRepository), &a->List);
    ListAddToTail(reinterpret_cast<LIST **>(&gpRepository), &b->List);
    TLECleanupModule();
    EXPECT_EQ(gpRepository, nullptr);
    std::string t = bvtest_read_file(tlog_path());
    size_t p7 = t.find("TLE_INFO: Cleaning up Repository 7"),
           p9 = t.find("TLE_INFO: Cleaning up Repository 9");
    ASSERT_NE(p7, std::string::npos);
    ASSERT_NE(p9, std::string::npos);
    EXPECT_LT(p7, p9);
    ASSERT_EQ(tle_test_events_of(40001).size(), 1u);
    // The detach freed both control blocks.
}

// ---- Dispatcher ----------------------------------------------------------------------------------

void *idle_drive(void *device) {
    cvsem_signal(&static_cast<VIRTUAL_TAPE_DRIVE *>(device)->TDEThrdStartCond);
    return nullptr;
}

TEST(tle_dispatch, RefusalsInOrderAndAFullRing) {
    BvTestSysroot root;
    InitThreadMaster();
    TLESetDeviceThreadBodies(idle_drive, nullptr);  // a ring nobody takes from
    auto *d = static_cast<VIRTUAL_TAPE_DRIVE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE_DRIVE), 0));
    d->VID = 31;
    ASSERT_EQ(CreateCmdQForOneVDrive(d), 0);

    struct Case {
        const char *what;
        uint32_t vid, cdblen;
        bool cdb, callback, sense;
        int want;
    } cases[] = {
        {"CDB missing", 31, 6, false, true, true, 103},
        {"5-byte CDB", 31, 5, true, true, true, 103},
        {"5-byte CDB for an unknown device", 99, 5, true, true, true, 103},
        {"callback missing", 31, 6, true, false, true, 103},
        {"sense buffer missing", 31, 6, true, true, false, 103},
        {"unknown device", 99, 6, true, true, true, 102},
        {"6-byte CDB", 31, 6, true, true, true, 0},
    };
    std::vector<std::unique_ptr<TestRequest>> queued;
    int refused = 0;
    for (const Case &c : cases) {
        auto r = std::make_unique<TestRequest>(c.vid, std::vector<uint8_t>(16, 0));
        r->rq.CDBLen = c.cdblen;
        if (!c.cdb) r->rq.CDB = nullptr;
        if (!c.callback) r->rq.CallBackFn = nullptr;
        if (!c.sense) r->rq.pSenseData = nullptr;
        EXPECT_EQ(TLECommandDispatcher(&r->rq), c.want) << c.what;
        if (c.want == 103) ++refused;
        if (c.want == 0) queued.push_back(std::move(r));
    }
    EXPECT_EQ(TLECommandDispatcher(nullptr), 103);
    EXPECT_EQ(refused + 1, tle_test_traced("TLE_ERROR: Invalid TLERequest !!!!!"));
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: Invalid VID 99 in TLEReq"));

    // Fill the ring to its 64 commands: the next request is refused busy and never completed.
    while (queued.size() < TLE_CMDQ_SIZE) {
        queued.push_back(std::make_unique<TestRequest>(31, std::vector<uint8_t>{0x00, 0, 0, 0, 0, 0}));
        ASSERT_EQ(TLECommandDispatcher(&queued.back()->rq), 0);
    }
    TestRequest busy(31, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(TLECommandDispatcher(&busy.rq), -16);

    // Deleting the ring answers every queued request, but not the refused one.
    ASSERT_EQ(DeleteCommandQ(d->pCmdQ), 0);
    for (auto &r : queued) EXPECT_EQ(r->count(), 1);
    EXPECT_EQ(busy.count(), 0);
    TLESetDeviceThreadBodies(nullptr, nullptr);
    free(d);
}

// ---- Look-ups ------------------------------------------------------------------------------------

// Two repositories: the first with a vault of 2 tapes, library 100 (slots from element 1000, drives
// from 500) holding tape 201 in slot 3 and tape 202 in its drive 41 (taken from slot 7), stand-alone
// drives 300 (tape 301 loaded) and 310 (tape 311 present, unloaded); the second without a vault, with
// library 110 (5 tapes) and stand-alone drive 320 (tape 321 loaded).
struct World {
    REP_CONTROL_BLOCK rep1{}, rep2{};
    VAULT_CONTROL_BLOCK vault{};
    VIRTUAL_LIBRARY *lib = zalloc<VIRTUAL_LIBRARY>(), *lib2 = zalloc<VIRTUAL_LIBRARY>();
    SLOT slots[10] = {};
    VIRTUAL_TAPE_DRIVE *drives[256] = {};
    VIRTUAL_TAPE_DRIVE *d40 = zalloc<VIRTUAL_TAPE_DRIVE>(), *d41 = zalloc<VIRTUAL_TAPE_DRIVE>();
    VIRTUAL_TAPE_DRIVE *sa300 = zalloc<VIRTUAL_TAPE_DRIVE>(), *sa310 = zalloc<VIRTUAL_TAPE_DRIVE>(),
                       *sa320 = zalloc<VIRTUAL_TAPE_DRIVE>();
    VIRTUAL_TAPE *t201 = zalloc<VIRTUAL_TAPE>(), *t202 = zalloc<VIRTUAL_TAPE>(),
                 *t301 = zalloc<VIRTUAL_TAPE>(), *t311 = zalloc<VIRTUAL_TAPE>(),
                 *t321 = zalloc<VIRTUAL_TAPE>();

    template <class T>
    static T *zalloc() {
        return static_cast<T *>(tle_kmalloc(sizeof(T), 0));
    }
    static void tape(VIRTUAL_TAPE *t, VIRTUAL_ID vid, const char *bc) {
        t->VID = vid;
        snprintf(t->sBarCode, sizeof t->sBarCode, "%s", bc);
    }
    static void drive(VIRTUAL_TAPE_DRIVE *d, VIRTUAL_ID vid, int status, VIRTUAL_TAPE *t,
                      const char *libserial) {
        d->VID = vid;
        d->iDriveStatus = status;
        d->pVirtualTape = t;
        snprintf(d->sLibrarySerialNo, sizeof d->sLibrarySerialNo, "%s", libserial);
    }
    World() {
        tape(t201, 201, "ABC123456789");
        tape(t202, 202, "ABC000000202");
        tape(t301, 301, "SA0000000301");
        tape(t311, 311, "SA0000000311");
        tape(t321, 321, "SA0000000321");
        lib->VID = 100;
        lib->iNoSlots = 10;
        lib->pSlots = slots;
        lib->iFirstSlotEleAddr = 1000;
        lib->iFirstDriveEleAddr = 500;
        lib->iDrivesInLib = 2;
        lib->pDrives = drives;
        lib->iNoTapes = 2;
        slots[3] = SLOT{3, 1, 1003, 201, t201};
        ListAddToTail(reinterpret_cast<LIST **>(&lib->pTapes), &t201->List);
        ListAddToTail(reinterpret_cast<LIST **>(&lib->pTapes), &t202->List);
        drive(d40, 40, 1, nullptr, "LIBSERIAL");
        drive(d41, 41, 2, t202, "LIBSERIAL");
        d41->iSrcEleAddr = 1007;
        drives[0] = d40;
        drives[1] = d41;
        drive(sa300, 300, 2, t301, "");
        drive(sa310, 310, 3, t311, "");
        drive(sa320, 320, 2, t321, "");
        vault.ulTapesInVault = 2;
        rep1.RepVID = 1;
        rep1.pVault = &vault;
        ListAddToTail(reinterpret_cast<LIST **>(&rep1.pVLibs), &lib->List);
        for (VIRTUAL_TAPE_DRIVE *d : {d40, d41, sa300, sa310})
            ListAddToTail(reinterpret_cast<LIST **>(&rep1.pVDrives), &d->List);
        lib2->VID = 110;
        lib2->iNoTapes = 5;
        rep2.RepVID = 2;
        ListAddToTail(reinterpret_cast<LIST **>(&rep2.pVLibs), &lib2->List);
        ListAddToTail(reinterpret_cast<LIST **>(&rep2.pVDrives), &sa320->List);
        ListAddToTail(reinterpret_cast<LIST **>(&gpRepository), &rep1.List);
        ListAddToTail(reinterpret_cast<LIST **>(&gpRepository), &rep2.List);
    }
    ~World() {
        gpRepository = nullptr;
        for (void *p : std::initializer_list<void *>{lib, lib2, d40, d41, sa300, sa310, sa320, t201, t202,
                                                     t301, t311, t321})
            free(p);
    }
};

TEST(tle_lookup, DevicesAndTapesAcrossRepositories) {
    BvTestSysroot root;
    World w;
    EXPECT_EQ(V_LocateLib(100), w.lib);
    EXPECT_EQ(V_LocateLib(110), w.lib2);
    EXPECT_EQ(V_LocateLib(101), nullptr);
    int idx = -1;
    EXPECT_EQ(V_LocateDriveInLib(41, &idx), w.lib);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(V_LocateDriveInLib(300), nullptr);
    EXPECT_EQ(V_LocateDrive(41), w.d41);
    EXPECT_EQ(V_LocateDrive(320), w.sa320);
    PVIRTUAL_LIBRARY lib = nullptr;
    EXPECT_EQ(V_LocateTape(&lib, 202), w.t202);
    EXPECT_EQ(lib, w.lib);
    EXPECT_EQ(V_LocateTape(nullptr, 301), nullptr);  // held by a stand-alone drive, in no library

    PVIRTUAL_TAPE_DRIVE d = nullptr;
    EXPECT_EQ(V_LocateTapeInSADrive(&d, 311), w.t311);  // present, not loaded
    EXPECT_EQ(d, w.sa310);
    EXPECT_EQ(V_LocateTapeInSADrive(nullptr, 999), nullptr);

    // Barcodes: libraries compare 12 characters, drives the whole text.
    EXPECT_EQ(V_LocateTapeFromBarCode(&lib, "ABC123456789-longer"), w.t201);
    EXPECT_EQ(V_LocateTapeFromBarCode(nullptr, ""), nullptr);
    EXPECT_EQ(V_LocateTapeFromBarCode(nullptr, nullptr), nullptr);
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: V_LocateTapeFromBarCode, barcode parameter is NULL"));
    EXPECT_EQ(V_LocateTapeInSADriveFromBarCode(&d, "SA0000000321"), w.t321);
    EXPECT_EQ(d, w.sa320);
    EXPECT_EQ(V_LocateTapeInSADriveFromBarCode(nullptr, "SA0000000321-longer"), nullptr);
    EXPECT_EQ(V_LocateTapeInSADriveFromBarCode(nullptr, nullptr), nullptr);
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: V_LocateTapeInSADriveFromBarCode: passed parameter is NULL"));
    EXPECT_TRUE(V_LocateTapeInLibsAndDrivesFromBarCode("SA0000000311"));
    EXPECT_TRUE(V_LocateTapeAnyWhereFromBarCode("ABC000000202"));
    EXPECT_FALSE(V_LocateTapeAnyWhereFromBarCode("NOSUCHTAPE00"));

    w.t201->bDirectAccess = 1;
    EXPECT_TRUE(IsDATape(201));
    EXPECT_FALSE(IsDATape(202));
    gbEnableDebug = 1;
    EXPECT_FALSE(IsDATape(301));
    gbEnableDebug = 0;
    EXPECT_EQ(1, tle_test_traced("The direct access tape 301 is not in the library"));

    EXPECT_EQ(MarkTapeAsStubTape(202), 0u);
    EXPECT_EQ(MarkTapeAsStubTape(301), 0u);
    EXPECT_EQ(MarkTapeAsStubTape(999), 0u);
    EXPECT_EQ(w.t202->bStubTape, 1);
    EXPECT_EQ(w.t301->bStubTape, 1);

    // Vault 2 and library 100's 2 in the first repository; the second has no vault, so its library
    // is not counted, but stand-alone drives with a loaded tape are counted in every repository.
    EXPECT_EQ(GetTapeCount(), 2u + 2u + 1u + 1u);
}

TEST(tle_lookup, SlotsAndDrivesOfALibrary) {
    BvTestSysroot root;
    World w;
    int slot = -5, addr = -5;
    VIRTUAL_ID dvid = 0;
    struct Case {
        const char *what;
        uint32_t rc;
        int slot;
        std::function<uint32_t()> call;
    } cases[] = {
        {"in a slot, by pointer", 0, 3,
         [&] { return V_LocateTapeInSlot(w.lib, w.t201, &slot, &addr, false); }},
        {"in a drive, by pointer, no drive out", 106, 7,
         [&] { return V_LocateTapeInSlot(w.lib, w.t202, &slot, nullptr, false); }},
        {"in a drive, by pointer", 0, 7,
         [&] { return V_LocateTapeInSlot(w.lib, w.t202, &slot, &addr, false); }},
        {"in a drive, by VID, no drive out", 106, 7,
         [&] { return V_LocateTapeInSlotFromVID(w.lib, 202, &slot); }},
        {"in a drive, by VID", 0, 7, [&] { return V_LocateTapeInSlotFromVID(w.lib, 202, &slot, &dvid); }},
        {"not in the library", 106, -5,
         [&] { return V_LocateTapeInSlot(w.lib, w.t301, &slot, &addr, false); }},
        {"no slot argument", 103, -5,
         [&] { return V_LocateTapeInSlot(w.lib, w.t201, nullptr, &addr, false); }},
        {"without lock, in a slot", 0, 3,
         [&] { return V_LocateTapeInSlotWithoutLock(w.lib, w.t201, &slot); }},
        {"without lock, in a drive", 106, -5,
         [&] { return V_LocateTapeInSlotWithoutLock(w.lib, w.t202, &slot); }},
    };
    for (const Case &c : cases) {
        slot = -5;
        EXPECT_EQ(c.call(), c.rc) << c.what;
        EXPECT_EQ(slot, c.slot) << c.what;
    }
    EXPECT_EQ(V_LocateTapeInSlot(w.lib, w.t202, &slot, &addr, false), 0u);
    EXPECT_EQ(addr, 501);
    EXPECT_EQ(V_LocateTapeInSlotFromVID(w.lib, 202, &slot, &dvid), 0u);
    EXPECT_EQ(dvid, 41u);
    EXPECT_EQ(V_LocateTapeInSlotFromVID(w.lib, 201, &slot, &dvid), 0u);
    EXPECT_EQ(dvid, TLE_NO_VID);
    EXPECT_EQ(V_LocateTapeInSlot(w.lib, w.t201, &slot, &addr, false), 0u);
    EXPECT_EQ(addr, -1);

    EXPECT_EQ(V_GetDriveEleAddr(w.lib, w.d41, &addr), 0u);
    EXPECT_EQ(addr, 501);
    EXPECT_EQ(V_GetDriveEleAddr(w.lib, w.sa300, &addr), 103u);

    // This library has no repository: the slot is emptied in memory and the failed record write answered.
    EXPECT_EQ(MarkSlotEmpty(w.lib, 3), 108u);
    EXPECT_EQ(w.slots[3].iSlotStatus, 0);
    EXPECT_EQ(w.slots[3].pVirtualTape, nullptr);
    EXPECT_EQ(w.slots[3].iSrcEleAddr, 0);
    EXPECT_EQ(V_LocateTapeInSlot(w.lib, w.t201, &slot, &addr, false), 106u);
}

// With the try-lock flag, a caller that holds the library's lock searches under its own hold (a
// try-lock by the holder would be undefined) and keeps it; a caller whose lock another thread holds
// searches without waiting.
TEST(tle_lookup, TryLockFlagWithTheLockHeldHereOrElsewhere) {
    BvTestSysroot root;
    World w;
    int slot = -1, addr = -1;
    TLELockCmdActive(w.lib);
    EXPECT_TRUE(TLECmdActiveHeldByMe(w.lib));
    EXPECT_EQ(V_LocateTapeInSlot(w.lib, w.t201, &slot, &addr, true), 0u);
    EXPECT_EQ(slot, 3);
    EXPECT_TRUE(TLECmdActiveHeldByMe(w.lib));
    std::thread other([&] {
        EXPECT_FALSE(TLECmdActiveHeldByMe(w.lib));
        EXPECT_NE(TLETryLockCmdActive(w.lib), 0);  // still held by the first caller
        int s = -1;
        EXPECT_EQ(V_LocateTapeInSlot(w.lib, w.t202, &s, nullptr, true), 106u);
        EXPECT_EQ(s, 7);
    });
    other.join();
    TLEUnlockCmdActive(w.lib);
    EXPECT_FALSE(TLECmdActiveHeldByMe(w.lib));
    EXPECT_EQ(TLETryLockCmdActive(w.lib), 0);
    TLEUnlockCmdActive(w.lib);
}

}  // namespace
