// Loading, unloading and querying an emulated drive through its ring and thread, on tapes of the
// kernel stand-in's SAN, read back by the independent reader tests/checkers/tle_tape_check.py.
#include "tle_tape_fixture.h"

#include <future>

#include "brevan_ioctl.h"
#include "bvtest_scsi.h"
#include "ioctl_registry.h"
#include "kbv_host.h"
#include "qlnalias.h"
#include "tle_cmdq.h"
#include "tle_drive_client.h"
#include "tle_drive_load.h"
#include "tle_init.h"
#include "tle_devlist.h"
#include "tle_setup.h"
#include "tle_writebehind.h"
#include "vdev_exec_tle.h"
#include "tle_runtime.h"
#include "tle_testkit.h"

namespace {

using namespace tletape;

// A drive with its ring and thread and the buffers its set-up gives it.
struct LoadDrive {
    // The body of the constructor fills in the drive that td yields, and the body of the
    // destructor still reads it. Both work because td, as a member, is built before the one and
    // destroyed after the other.
    TestDrive td;
    explicit LoadDrive(VIRTUAL_ID vid, int type = 0) : td(vid, type) {
        VIRTUAL_TAPE_DRIVE *d = td.drive();
        // The three tables start zeroed and belong to LoadDrive, which frees them in its
        // destructor.
        d->pullFMTable = static_cast<uint64_t *>(calloc(1, TLE_DRIVE_FMT_BUF));
        d->pBlockListTable = static_cast<BLOCK_LIST_TABLE *>(calloc(1, TLE_TAPE_BLT_BYTES));
        d->pCurBlockList = static_cast<BLOCK_LIST *>(calloc(1, TLE_TAPE_LIST_BYTES));
        // -1 stands for no tape attached. The destructor's test for a handle above 0 relies on it,
        // so a drive that was never loaded skips the detach.
        d->hAttach = -1;
        sem_init(&d->PendingCmds, 0, 16);
        atomic_init(&d->NoPendingCmds);
        // LoadInfoUnloadRoundTrip reads these two strings back through TDEGetDriveInfo_Clnt. The
        // serial number is fixed, so it stays SN300 whatever vid the drive is given.
        strcpy(d->sVendorID, "ACME");
        strcpy(d->sSerialNumber, "SN300");
    }
    ~LoadDrive() {
        VIRTUAL_TAPE_DRIVE *d = td.drive();
        // Lets go of a tape that a test leaves in the drive, either because an ASSERT ended it
        // early or on purpose: ClientsReturnTheErrorOfADeletedRing ends with the tape still
        // loaded, since its unload is answered without running.
        if (d->hAttach > 0 && d->pVirtualTape) V_DetachTape(d->pVirtualTape->VID, d->hAttach);
        free(d->pullFMTable);
        free(d->pBlockListTable);
        free(d->pCurBlockList);
        sem_destroy(&d->PendingCmds);
    }
    VIRTUAL_TAPE_DRIVE *operator->() { return td.drive(); }
    VIRTUAL_TAPE_DRIVE *get() { return td.drive(); }
};

// Base of the load tests: the SAN and tapes of TapeDisk plus the thread master, which is ready
// before a test body builds its first LoadDrive. Tests observe the drive thread through the
// drive's fields, the tape's handle and the counted trace lines.
class tle_drive_load : public TapeDisk {
  protected:
    void SetUp() override {
        TapeDisk::SetUp();
        InitThreadMaster();
        gbEnableDebug = 1;
    }
    // A new tape of 1 GiB on device vid.
    void new_tape(uint32_t vid, TapeRec &t, const char *bc) {
        add_tape(vid, 1024 * MiB);
        // Both sizes are 1 GiB, so the tape has its full space from the start and a load has
        // nothing to grow. BlankTapeOnDemandGetsItsFirstSegment passes 0 as the second size
        // instead and so starts with nothing allocated.
        TAPE_PROPERTY p = property(1024 * MiB, 1024 * MiB);
        ASSERT_EQ(0u, V_PrepNewTape(kClient, vid, bc, t.t, &p));
    }
};

// Follows one tape through load, query and unload, checking both ends of the link at each step:
// the drive's hAttach and pVirtualTape, and the tape's handle. The two handles are equal while the
// tape is loaded and both are -1 after the control unload.
TEST_F(tle_drive_load, LoadInfoUnloadRoundTrip) {
    TapeRec t;
    new_tape(20, t, "LOAD01");
    LoadDrive d(300);
    ASSERT_TRUE(d.td.started());

    ASSERT_EQ(0u, TDELoadTape_Clnt(d.get(), t.t));
    EXPECT_EQ(2, d->iDriveStatus);
    EXPECT_GT(d->hAttach, 0);
    EXPECT_EQ(t->handle, d->hAttach) << "the tape is held by this drive";
    EXPECT_EQ(t.t, d->pVirtualTape);
    EXPECT_EQ(20u, d->TapeVID);
    EXPECT_EQ(1, d->bMediumChanged);
    EXPECT_EQ(0u, d->ullTapeHeadLoc);
    EXPECT_EQ(0u, d->ulFMAfterCurLoc);
    EXPECT_EQ(0, t->bWriteProtected) << "a new tape is consistent";
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: Loaded Tape 20 [LOAD01] successfully on Drive 300."));

    // A second load changes nothing and answers the drive's status.
    int h = d->hAttach;
    EXPECT_EQ(2u, TDELoadTape_Clnt(d.get(), t.t));
    EXPECT_EQ(h, d->hAttach);

    TDE_DRIVE_INFO info{};
    ASSERT_EQ(0u, TDEGetDriveInfo_Clnt(d.get(), &info));
    EXPECT_STREQ("ACME", info.sVendorID);
    EXPECT_STREQ("SN300", info.sSerialNumber);
    EXPECT_EQ(300u, info.VID);
    EXPECT_EQ(2, info.iDriveStatus);
    // A null destination is answered with 0 as well, so the return value does not tell a caller
    // whether anything was filled in.
    EXPECT_EQ(0u, TDEGetDriveInfo_Clnt(d.get(), nullptr));

    EXPECT_EQ(0u, TDEUnloadTape_Clnt(d.get()));
    // Status 3 does not by itself say whether a tape is attached. After this control unload
    // pVirtualTape is null, while a host UNLOAD also ends in 3 but keeps the tape, as
    // HostLoadUnloadKeepsTheTapeAttached shows.
    EXPECT_EQ(3, d->iDriveStatus);
    EXPECT_EQ(nullptr, d->pVirtualTape);
    EXPECT_EQ(-1, d->hAttach);
    EXPECT_EQ(-1, t->handle);
    EXPECT_EQ(1u, TDEUnloadTape_Clnt(d.get())) << "no tape in the drive";

    // The reader runs after the unload, so it judges what the drive left on the device. Its values
    // are compared as raw text, which is why the barcode below keeps its quotes.
    Check c = check(20);
    EXPECT_EQ(c.rc, 0) << c.errors;
    EXPECT_EQ(c["barcode"], "\"LOAD01\"");
}

TEST_F(tle_drive_load, DriveTypesWithoutMediumChangedAttention) {
    struct Case {
        int type;
        // The expected bMediumChanged after a load: types 0 and 7 raise the attention, types 14
        // and 22 do not.
        uint8_t changed;
    } cases[] = {{0, 1}, {7, 1}, {14, 0}, {22, 0}};
    TapeRec t;
    new_tape(21, t, "LOAD02");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        // The same VID 301 serves each case. That works because the drive goes out of scope at the
        // end of the pass, before the next one with that VID is built.
        LoadDrive d(301, c.type);
        ASSERT_EQ(0u, TDELoadTape_Clnt(d.get(), t.t));
        EXPECT_EQ(c.changed, d->bMediumChanged);
        // The tape has to be released here, or the next case's load would find it held and wait on
        // the test clock, which nothing in this test advances.
        ASSERT_EQ(0u, TDEUnloadTape_Clnt(d.get()));
    }
}

TEST_F(tle_drive_load, ClientsAnswerTheRingsErrorWithoutAThread) {
    TapeRec t;
    new_tape(22, t, "LOAD03");
    // A bare zeroed drive without a TestDrive behind it, so no ring and no thread exist for its
    // VID. The three clients must then return the ring's 102 instead of blocking for an answer,
    // and the load must leave the tape's handle alone.
    VIRTUAL_TAPE_DRIVE none{};
    none.VID = 999;  // no ring
    TDE_DRIVE_INFO info{};
    EXPECT_EQ(102u, TDELoadTape_Clnt(&none, t.t));
    EXPECT_EQ(102u, TDEUnloadTape_Clnt(&none));
    EXPECT_EQ(102u, TDEGetDriveInfo_Clnt(&none, &info));
    EXPECT_EQ(-1, t->handle);
}

TEST_F(tle_drive_load, LoadWaitsForTheTapeToBeFree) {
    BvTestClock &clk = test_clock();
    TapeRec t;
    new_tape(23, t, "LOAD04");
    LoadDrive d(302);

    // Each try that finds the tape held traces its line, then sleeps 1 s on the clock; other threads
    // wait on the clock too, so the clock moves until the next try shows.
    const std::string wait_line = "TLE_INFO: Tape [23], attached handle 4242. Wait";
    // Moves the clock 1 s at a time until the wait line has been traced the given number of times.
    // The 1 ms of real time in each pass lets the drive thread run, and the test on the future
    // ends the loop if the load finishes early, when no more lines would come.
    auto run_until = [&](int tries, std::future<uint32_t> &f) {
        while (tle_test_traced(wait_line) < tries &&
               f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            clk.advance_sec(1);
    };

    // Held by another drive; freed after 100 tries: the load goes on.
    t->handle = 4242;
    // The client call blocks until the drive thread answers, so it runs in a thread of its own
    // while this one moves the clock.
    auto freed = std::async(std::launch::async, [&] { return TDELoadTape_Clnt(d.get(), t.t); });
    run_until(100, freed);
    // The drive thread looks at the handle while this thread changes it, so the release is made
    // under the tape's attach_lock.
    pthread_mutex_lock(&t->attach_lock);
    t->handle = -1;
    pthread_mutex_unlock(&t->attach_lock);
    while (freed.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clk.advance_sec(1);
    EXPECT_EQ(0u, freed.get());
    // At least 100 and not exactly 100, because the load can fit in more tries between the count
    // being reached and the handle being released.
    EXPECT_GE(tle_test_traced(wait_line), 100);
    EXPECT_EQ(2, d->iDriveStatus);
    EXPECT_EQ(t->handle, d->hAttach);
    ASSERT_EQ(0u, TDEUnloadTape_Clnt(d.get()));

    // Never freed: 105 after 301 tries, with the event, and the drive stays empty.
    LoadDrive e(303);
    t->handle = 4242;
    const int before = tle_test_traced(wait_line);
    auto held = std::async(std::launch::async, [&] { return TDELoadTape_Clnt(e.get(), t.t); });
    // The target is one more than the expected number of tries, so a correct load ends the loop
    // through its future. A 302nd try would still be counted, and the next check would catch it.
    run_until(before + 301 + 1, held);
    EXPECT_EQ(before + 301, tle_test_traced(wait_line)) << "301 tries";
    EXPECT_EQ(105u, held.get());
    EXPECT_EQ(1, e->iDriveStatus);
    EXPECT_EQ(-1, e->hAttach);
    EXPECT_EQ(4242, t->handle);
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: Timed out when waiting for tape[23] to be detached"));
    std::vector<TleEvent> ev = tle_test_events_of(40010);
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(std::vector<std::string>{"23"}, ev[0].params);
    // 4242 belongs to no real attachment, so it is taken off the tape before the fixture tears the
    // tape down.
    t->handle = -1;
}

TEST_F(tle_drive_load, VersionOneTableIsUpgradedOnLoad) {
    uint32_t vid = 30;
    // The two ends of what can be upgraded: an empty table, and one whose 4093 marks fill each
    // word in front of word 4093, which becomes the count word in version 2.
    for (uint32_t marks : {0u, 4093u}) {
        SCOPED_TRACE(marks);
        TapeRec t;
        new_tape(vid, t, "OLDFM1");
        // The old format keeps all ones in the count word; the marks (64 KiB apart, beyond end of
        // data, which the index ignores) fill the table.
        std::string words;
        for (uint64_t k = 0; k < 4093; ++k) {
            // Words past the last mark hold all ones, the old format's unused value. With 4093
            // marks, k = 0 gives 65536 and k = 4092 gives 4093 * 65536 = 268238848; with 0 marks
            // each word is all ones.
            uint64_t pos = k < marks ? (k + 1) * 65536 : ~uint64_t(0);
            // Words are stored low byte first: 65536 becomes 00 00 01 00 00 00 00 00.
            for (int b = 0; b < 8; ++b) words += char(pos >> (8 * b));
        }
        words += std::string(8, '\xff');
        dev_patch(vid, 2048, words);
        // dev_patch changes the device alone, so the tape's fields in memory are set to agree with
        // the old table. Without this the load would take the tape for the new-format one that
        // new_tape made.
        t->uiFMTableVersion = 1;
        t->uiPrevFMTableVersion = 1;
        t->ulNoOfFileMarks = marks;
        LoadDrive d(310);
        ASSERT_EQ(0u, TDELoadTape_Clnt(d.get(), t.t));
        EXPECT_EQ(2, d->iDriveStatus);
        // The head is at 0 after a load, so each mark of the tape lies ahead of it.
        EXPECT_EQ(marks, d->ulFMAfterCurLoc);
        EXPECT_EQ(0, t->bWriteProtected);
        EXPECT_EQ(2u, t->uiFMTableVersion);
        // The count word is word 4093 of the table, at byte 2048 + 4093 * 8 = 34792. Reading it
        // from the device shows that the upgrade was written out during the load, before any
        // unload.
        EXPECT_EQ(uint64_t(marks), dev_u64(vid, 2048 + 4093 * 8)) << "count word on the device";
        EXPECT_EQ(2u, dev_u32(vid, 256)) << "header version 2 on the device";
        EXPECT_EQ(1u, dev_u32(vid, 264)) << "previous version 1";
        ASSERT_EQ(0u, TDEUnloadTape_Clnt(d.get()));
        ++vid;
    }
}

TEST_F(tle_drive_load, InconsistentTablesWriteProtect) {
    struct Case {
        const char *what;
        // Changes the tape's fields in memory. What a case needs on the device is patched in the
        // loop below, which picks the patch by vid.
        std::function<void(TapeDisk &, VIRTUAL_TAPE *, uint32_t)> spoil;
        const char *trace;
    } cases[] = {
        {"count word above the marks",
         [](TapeDisk &, VIRTUAL_TAPE *, uint32_t) {},  // patched below
         "FMTable valid entries=5. Tape's FM num=0"},
        {"marks out of order",
         [](TapeDisk &, VIRTUAL_TAPE *t, uint32_t) { t->ulNoOfFileMarks = 2; },
         "FM Table inconsistency at FM 1"},
        {"too many table entries",
         [](TapeDisk &, VIRTUAL_TAPE *t, uint32_t) { t->ulNoBlockListTableEntries = 2341; },
         "No of blocklisttable 2341 entries exceed max 2340"},
    };
    // Ties the table of cases to the patches: 40 is the first case, 41 the second and 42 the
    // third, which needs no patch. A case inserted or moved must keep this match.
    uint32_t vid = 40;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TapeRec t;
        new_tape(vid, t, "BAD001");
        if (vid == 40) {
            // A count word of 5 on a tape that knows of 0 marks. The length 8 is given explicitly
            // because the literal contains zero bytes, at which a plain C string would end.
            dev_patch(vid, 2048 + 4093 * 8, std::string("\x05\0\0\0\0\0\0\0", 8));
        } else if (vid == 41) {
            // Two words, low byte first: 0x10000000 (256 MiB) and then 0x08000000 (128 MiB), so
            // the second mark lies before the first. The count word below is 2, equal to the
            // ulNoOfFileMarks that spoil sets, which leaves the order as the one thing wrong.
            dev_patch(vid, 2048, std::string("\0\0\0\x10\0\0\0\0\0\0\0\x08\0\0\0\0", 16));
            dev_patch(vid, 2048 + 4093 * 8, std::string("\x02\0\0\0\0\0\0\0", 8));
        }
        c.spoil(*this, t.t, vid);
        LoadDrive d(320);
        // The load itself still succeeds. An inconsistent table costs the tape its write access,
        // not its place in the drive.
        ASSERT_EQ(0u, TDELoadTape_Clnt(d.get(), t.t));
        EXPECT_EQ(1, t->bWriteProtected);
        EXPECT_EQ(1, tle_test_traced(c.trace)) << c.trace;
        ASSERT_EQ(0u, TDEUnloadTape_Clnt(d.get()));
        ++vid;
    }
}

TEST_F(tle_drive_load, HostLoadUnloadKeepsTheTapeAttached) {
    TapeRec t;
    new_tape(24, t, "LOAD05");
    LoadDrive d(304);
    // An empty drive has no medium either way.
    for (uint8_t b4 : {0, 1}) {
        TestRequest rq(304, {0x1B, 0, 0, 0, b4, 0});
        // A return of 0 means that the request was taken, not that it succeeded. The outcome comes
        // through the request, here NOT READY with no medium present.
        ASSERT_EQ(0u, DLoadUnload(d.get(), &rq.rq));
        ASSERT_TRUE(rq.wait());
        EXPECT_EQ("2/3a/00", rq.kcq()) << int(b4);
    }
    ASSERT_EQ(0u, TDELoadTape_Clnt(d.get(), t.t));
    const int h = d->hAttach;
    // The steps run in order on one drive, and each starts from the status the one before it left:
    // the first LOAD needs the drive ejected, and the last one needs it already loaded.
    struct Step {
        uint8_t b4;
        uint8_t prevent, fence;
        std::string answer;
        int status;  // the drive's afterwards
    } steps[] = {
        {0, 1, 0, "5/53/02", 2},   // removal prevented
        {0, 0, 1, "status 0", 3},  // ejected, fence cleared
        {0, 0, 0, "status 0", 3},  // already out
        {1, 0, 0, "status 0", 2},  // back in
        {1, 0, 1, "status 0", 2},  // a LOAD of a loaded tape clears the fence
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message() << int(s.b4) << " prevent " << int(s.prevent) << " fence " << int(s.fence));
        // Prevention and fence are set straight on the drive before each command, so a step
        // depends on no host command to establish them.
        d->bPreventMedRemoval = s.prevent;
        d->bFenceStatus = s.fence;
        TestRequest rq(304, {0x1B, 0, 0, 0, s.b4, 0});
        ASSERT_EQ(0u, DLoadUnload(d.get(), &rq.rq));
        ASSERT_TRUE(rq.wait());
        EXPECT_EQ(1, rq.count()) << "completed once";
        EXPECT_EQ(s.answer, rq.kcq());
        EXPECT_EQ(s.status, d->iDriveStatus);
        if (s.answer == "status 0") {
            EXPECT_EQ(0, d->bFenceStatus);
        }
        // This is what sets the host's UNLOAD apart from the control unload: the drive goes to
        // status 3 but keeps its handle and tape, so a later LOAD can bring the same tape back.
        EXPECT_EQ(h, d->hAttach) << "the tape stays attached";
        EXPECT_EQ(t.t, d->pVirtualTape);
    }
    d->bPreventMedRemoval = 0;
    ASSERT_EQ(0u, TDEUnloadTape_Clnt(d.get()));
    Check c = check(24);
    EXPECT_EQ(c.rc, 0) << c.errors;
}

// A version-1 table the load cannot upgrade (the old format's last words in use, or more marks than
// the table holds): the tape loads write-protected, its pointers valid, and its table is never
// written back.
TEST_F(tle_drive_load, VersionOneTableThatCannotBeUpgradedLoadsReadOnly) {
    struct Case {
        const char *what;
        // Word 4093 is where version 2 keeps its count. In the first case a mark occupies it; in
        // the second it is free, but the tape claims 4094 marks and there is room for 4093 in
        // front of it.
        uint64_t word4093;  // on the device
    } cases[] = {
        {"mark 4094 in word 4093", 4094 * 65536ull},
        {"4094 marks, word 4093 unused", ~uint64_t(0)},
    };
    uint32_t vid = 50;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TapeRec t;
        new_tape(vid, t, "OLDFM2");
        std::string words;
        for (uint64_t k = 0; k < 4093; ++k)
            for (int b = 0; b < 8; ++b) words += char(((k + 1) * 65536) >> (8 * b));
        for (int b = 0; b < 8; ++b) words += char(c.word4093 >> (8 * b));
        dev_patch(vid, 2048, words);
        // 32768 bytes are the whole table, 4096 words of 8 bytes, so the comparison after the
        // unloads also covers the words this test did not patch.
        const std::string table_before = dev_bytes(vid, 2048, 32768);
        t->uiFMTableVersion = 1;
        t->uiPrevFMTableVersion = 1;
        t->ulNoOfFileMarks = 4094;
        // Just past the last mark, at 4094 * 65536, so the data area contains all of the marks.
        t->ullEndOfData = 4095 * 65536ull;
        LoadDrive d(330);
        ASSERT_EQ(0u, TDELoadTape_Clnt(d.get(), t.t));
        EXPECT_EQ(2, d->iDriveStatus);
        EXPECT_EQ(1, t->bWriteProtected);
        EXPECT_EQ(1u, t->uiFMTableVersion);
        EXPECT_EQ(1, d->bMediumChanged) << "the rest of the load ran";
        EXPECT_EQ(0u, d->ullTapeHeadLoc);
        EXPECT_EQ(kNone, d->ullPrevFileMarkLoc);
        EXPECT_EQ(65536u, d->ullNextFileMarkLoc);
        EXPECT_EQ(0u, d->ulFMBeforeCurLoc);
        EXPECT_EQ(4094u, d->ulFMAfterCurLoc);
        // Further in, the marks of the table are found.
        ASSERT_EQ(0u, SetNextPrevFileMarkPtrs(d.get(), 100 * 65536 + 512));
        EXPECT_EQ(100 * 65536u, d->ullPrevFileMarkLoc);
        EXPECT_EQ(101 * 65536u, d->ullNextFileMarkLoc);
        EXPECT_EQ(100u, d->ulFMBeforeCurLoc);
        EXPECT_EQ(3994u, d->ulFMAfterCurLoc);
        // Puts the pointers back to the beginning of the tape, as the load left them, before the
        // unloads run.
        ASSERT_EQ(0u, SetNextPrevFileMarkPtrs(d.get(), 0));

        // The host's UNLOAD and the control unload leave the old table as it was.
        TestRequest rq(330, {0x1B, 0, 0, 0, 0, 0});
        // The host's UNLOAD goes first because it keeps the tape attached; the control unload
        // after it then still has a tape to release and answers 0.
        ASSERT_EQ(0u, DLoadUnload(d.get(), &rq.rq));
        ASSERT_TRUE(rq.wait());
        EXPECT_EQ("status 0", rq.kcq());
        ASSERT_EQ(0u, TDEUnloadTape_Clnt(d.get()));
        EXPECT_TRUE(dev_bytes(vid, 2048, 32768) == table_before) << "table unchanged";
        EXPECT_EQ(1u, dev_u32(vid, 256)) << "header still version 1";
        ++vid;
    }
}

// A version-1 tape with all 4096 words of its table in use: every mark is found, the last three
// (the old format's last words) as well as the first 4093, and the table stays as it was.
TEST_F(tle_drive_load, VersionOneTableFindsItsLastThreeMarks) {
    constexpr uint64_t M = 65536;  // mark k (1-based) at k * M
    TapeRec t;
    new_tape(60, t, "OLDFM4");
    std::string words;
    for (uint64_t k = 1; k <= 4096; ++k)
        for (int b = 0; b < 8; ++b) words += char((k * M) >> (8 * b));
    dev_patch(60, 2048, words);
    t->uiFMTableVersion = 1;
    t->uiPrevFMTableVersion = 1;
    t->ulNoOfFileMarks = 4096;
    // Mark 4096 is at 4096 * M, so the end of data lies past the last mark.
    t->ullEndOfData = 4097 * M;
    LoadDrive d(331);
    ASSERT_EQ(0u, TDELoadTape_Clnt(d.get(), t.t));
    EXPECT_EQ(1, t->bWriteProtected);
    // A position and what must surround it. A mark exactly at the position counts as lying ahead:
    // at 4095 * M the previous mark is 4094, the next is 4095 itself, and 2 marks (4095 and 4096)
    // remain. Half a kilobyte further on, mark 4095 has become the previous one and 1 remains.
    struct Where {
        uint64_t at, prev, next;
        uint32_t before, after;
    } wheres[] = {
        {4092 * M + 512, 4092 * M, 4093 * M, 4092, 4},
        {4093 * M + 512, 4093 * M, 4094 * M, 4093, 3},
        {4095 * M, 4094 * M, 4095 * M, 4094, 2},
        {4095 * M + 512, 4095 * M, 4096 * M, 4095, 1},
        {4096 * M + 512, 4096 * M, kNone, 4096, 0},
    };
    for (const Where &w : wheres) {
        SCOPED_TRACE(w.at);
        ASSERT_EQ(0u, SetNextPrevFileMarkPtrs(d.get(), w.at));
        EXPECT_EQ(w.prev, d->ullPrevFileMarkLoc);
        EXPECT_EQ(w.next, d->ullNextFileMarkLoc);
        EXPECT_EQ(w.before, d->ulFMBeforeCurLoc);
        EXPECT_EQ(w.after, d->ulFMAfterCurLoc);
    }
    for (uint32_t fm : {4093u, 4094u, 4095u, 4096u}) {
        SCOPED_TRACE(fm);
        uint64_t loc = 0;
        ASSERT_EQ(0u, GetTapeHeadLocAtFM(d.get(), fm, &loc));
        EXPECT_EQ(fm * M, loc);
        // isFileMark takes the table index from 0, while GetTapeHeadLocAtFM counts marks from 1,
        // hence fm - 1. The match must be exact: 512 bytes further on the answer is 0.
        EXPECT_EQ(1u, isFileMark(t.t, d->hAttach, t->ulTapeHdrSize512B, d->pullFMTable, fm * M, fm - 1));
        EXPECT_EQ(0u, isFileMark(t.t, d->hAttach, t->ulTapeHdrSize512B, d->pullFMTable, fm * M + 512, fm - 1));
    }
    uint64_t loc = 0;
    // One past the last mark has to fail and not answer with whatever follows the table.
    EXPECT_NE(0u, GetTapeHeadLocAtFM(d.get(), 4097, &loc));
    ASSERT_EQ(0u, TDEUnloadTape_Clnt(d.get()));
    EXPECT_TRUE(dev_bytes(60, 2048, 32768) == words) << "table unchanged";
    Check c = check(60);
    EXPECT_EQ("4096", c["mark_count"]) << c.errors;
    EXPECT_EQ(std::string::npos, c.errors.find("file-mark table")) << c.errors;  // no block map here: only the table
}

// A blank tape-on-demand tape gets its first segment and its metadata at load; when the repository
// has no room, cached tapes are reclaimed once and the growth tried again.
TEST_F(tle_drive_load, BlankTapeOnDemandGetsItsFirstSegment) {
    struct Case {
        const char *what;
        // Answers are used up one per growth request, separated by commas. A lone "result 5"
        // serves both tries of the third case.
        const char *expand;  // the daemon's answers
        // A nonzero answer stops the load from trying again. The last case therefore fails with
        // 105 although its second growth request would have been granted.
        uint32_t reclaim;    // TC_ReclamTapes's answer
        uint32_t result;
        int reclaims;
    } cases[] = {
        {"grown at once", "result 0", 0, 0, 0},
        {"grown after reclaiming", "result 5,result 0", 0, 0, 1},
        {"no room even then", "result 5", 0, 105, 1},
        {"nothing to reclaim", "result 5,result 0", 104, 105, 1},
    };
    uint32_t vid = 60;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start_mgtd({"tle_vdevop result 0", std::string("tle_expand ") + c.expand});
        // Clears the call counts of the case before, so that the number of reclaims below belongs
        // to this case alone.
        tle_phys_placeholder_reset();
        tle_phys_placeholder_set("TC_ReclamTapes", c.reclaim);
        add_tape(vid, 256 * MiB);
        VIRTUAL_TAPE *t = nullptr;
        // The tape is built by hand because new_tape gives its tapes their full space. Here 2048
        // MiB are promised, none are allocated, and the segment is 100 MiB.
        AllocVirtualTapeStruct(&t);
        TAPE_PROPERTY p = property(2048 * MiB, 0, true, 0, 100);
        ASSERT_EQ(0u, V_PrepNewTape(kClient, vid, "TOD100", t, &p));
        ListAddToTail(reinterpret_cast<LIST **>(&lib->pTapes), &t->List);  // freed by the fixture
        ASSERT_EQ(0u, t->ullAllocatedSizeB);

        LoadDrive d(340);
        EXPECT_EQ(c.result, TDELoadTape_Clnt(d.get(), t));
        EXPECT_EQ(c.reclaims, tle_phys_placeholder_calls("TC_ReclamTapes"));
        std::string grow = "tle_expand N " + std::to_string(vid) + " 0 100\n";
        if (c.result == 0) {
            EXPECT_EQ(100 * MiB, t->ullAllocatedSizeB);
            EXPECT_EQ(2, d->iDriveStatus);
            EXPECT_EQ(t->handle, d->hAttach);
            EXPECT_EQ(1, tle_test_traced("TLE_INFO: Initial Segment for Tape " + std::to_string(vid) +
                                         " allocated on mount successfully"));
            ASSERT_EQ(0u, TDEUnloadTape_Clnt(d.get()));
            Check k = check(vid);
            EXPECT_EQ(k.rc, 0) << k.errors;
            EXPECT_EQ(k["barcode"], "\"TOD100\"");
        } else {
            // A failed growth leaves no trace on either side: nothing allocated, the tape's handle
            // back at -1 and the drive still at status 1.
            EXPECT_EQ(0u, t->ullAllocatedSizeB);
            EXPECT_EQ(1, d->iDriveStatus);
            EXPECT_EQ(-1, t->handle);
            EXPECT_EQ(1, tle_test_traced("TLE_ERROR: LoadTape " + std::to_string(vid) +
                                         ", Allocating initial segment failed"));
        }
        // One request line per try. A second one is expected when the reclaim ran and answered 0:
        // two lines for the second and third cases, one for the first and the last.
        std::string want = grow;
        if (c.reclaims && c.reclaim == 0) want += grow;
        EXPECT_EQ(lines_of("tle_expand"), want);
        ++vid;
    }
}

// Two drives and one tape: the second drive's load waits while the first holds the tape, and goes
// on when the first unloads it (at 100 s); held for good, it gives up after 301 s.
TEST_F(tle_drive_load, TapeHeldByAnotherDrive) {
    BvTestClock &clk = test_clock();
    TapeRec t;
    new_tape(26, t, "LOAD06");
    // Each drive has a thread of its own, so a can carry out its unload while b's thread is still
    // waiting for the tape.
    LoadDrive a(350), b(351), c(352);
    ASSERT_EQ(0u, TDELoadTape_Clnt(a.get(), t.t));
    const std::string wait_line = "TLE_INFO: Tape [26], attached handle " + std::to_string(a->hAttach) + ". Wait";
    auto run_until = [&](int tries, std::future<uint32_t> &f) {
        while (tle_test_traced(wait_line) < tries &&
               f.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
            clk.advance_sec(1);
    };

    auto second = std::async(std::launch::async, [&] { return TDELoadTape_Clnt(b.get(), t.t); });
    run_until(100, second);
    EXPECT_GE(tle_test_traced(wait_line), 100);
    ASSERT_EQ(0u, TDEUnloadTape_Clnt(a.get()));
    while (second.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clk.advance_sec(1);
    EXPECT_EQ(0u, second.get());
    EXPECT_EQ(2, b->iDriveStatus);
    EXPECT_EQ(t->handle, b->hAttach);
    EXPECT_EQ(3, a->iDriveStatus);
    EXPECT_TRUE(tle_test_events_of(40010).empty());

    // The line names the holder's handle, which keeps the waits for b apart from those for a. The
    // exact count of 301 below depends on the two handles being different.
    const std::string held_line = "TLE_INFO: Tape [26], attached handle " + std::to_string(b->hAttach) + ". Wait";
    auto third = std::async(std::launch::async, [&] { return TDELoadTape_Clnt(c.get(), t.t); });
    // As in LoadWaitsForTheTapeToBeFree, the limit of 302 is one above the expected tries, so the
    // loop normally ends because the load has given up.
    while (tle_test_traced(held_line) < 302 && third.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        clk.advance_sec(1);
    EXPECT_EQ(105u, third.get());
    EXPECT_EQ(301, tle_test_traced(held_line));
    EXPECT_EQ(1, c->iDriveStatus);
    EXPECT_EQ(t->handle, b->hAttach) << "still the first holder's";
    std::vector<TleEvent> ev = tle_test_events_of(40010);
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ("AttachTape timeout", ev[0].text);
    EXPECT_EQ(std::vector<std::string>{"26"}, ev[0].params);
    ASSERT_EQ(0u, TDEUnloadTape_Clnt(b.get()));
}

// Control commands still queued when the ring is deleted (behind the drive thread's terminate) are
// answered with the ring's error, which the clients return.
TEST_F(tle_drive_load, ClientsReturnTheErrorOfADeletedRing) {
    BvTestClock &clk = test_clock();
    TapeRec t;
    new_tape(27, t, "LOAD07");
    LoadDrive d(360);
    t->handle = 4242;  // the load waits on the clock, keeping the drive thread busy
    auto load = std::async(std::launch::async, [&] { return TDELoadTape_Clnt(d.get(), t.t); });
    // The load must have left the ring and be running before anything else is queued. The ring
    // then holds just the terminate, the query and the unload, which the count of 3 below relies
    // on.
    ASSERT_TRUE(bvtest_eventually([&] { return tle_test_traced("TLE_INFO: Tape [27], attached handle 4242. Wait") > 0; }));
    TERMINATE_THREAD_REQ term;
    cvsem_init(&term.TermThrdCondSem);
    cvsem_lock(&term.TermThrdCondSem);
    // Queued before the two clients are started, so the thread meets the terminate first and ends
    // with both of their commands still behind it. Which of the two comes first does not matter.
    ASSERT_EQ(0, AddCommandToQForVID(360, CMD_TYPE_TERMINATE, &term));
    TDE_DRIVE_INFO info{};
    auto query = std::async(std::launch::async, [&] { return TDEGetDriveInfo_Clnt(d.get(), &info); });
    auto unload = std::async(std::launch::async, [&] { return TDEUnloadTape_Clnt(d.get()); });
    COMMAND_Q *q = d->pCmdQ;
    auto queued = [q] {
        // The client threads add to the ring while the test looks at it, so the count is read
        // under the ring's lock.
        pthread_mutex_lock(&q->Access);
        uint32_t n = q->uiCmdsInQ;
        pthread_mutex_unlock(&q->Access);
        return n;
    };
    ASSERT_TRUE(bvtest_eventually([&] { return queued() == 3; }));

    pthread_mutex_lock(&t->attach_lock);
    t->handle = -1;
    pthread_mutex_unlock(&t->attach_lock);
    while (load.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) clk.advance_sec(1);
    EXPECT_EQ(0u, load.get());
    cvsem_wait(&term.TermThrdCondSem);  // the thread has ended
    cvsem_destroy(&term.TermThrdCondSem);
    // The query and the unload. The thread took the terminate and stopped without touching them.
    EXPECT_EQ(2u, queued());
    // Deleting the ring is what answers the two leftover commands. Until then both client threads
    // stay blocked, so their futures can be read only after this call.
    ASSERT_EQ(0, DeleteCommandQ(q));
    // The ring no longer exists, so the drive must not go on pointing to it when it is torn down.
    d->pCmdQ = nullptr;
    EXPECT_EQ(102u, query.get());
    EXPECT_EQ(102u, unload.get());
    EXPECT_EQ(2, d->iDriveStatus) << "the unload never ran";
}

// A drive the host reaches over the whole road (host side, upcalls, SCSI execution, dispatcher,
// ring and thread), set up as at creation, for unloads that meet the drive's write-behind.
class tle_drive_load_host : public tle_drive_load {
  protected:
    // The number is also written out in the trace lines that the tests below expect ("vDrive 390",
    // "Drive 390 Tape"), so the two have to change together.
    static constexpr uint32_t kDriveVID = 390;
    static constexpr int kHostClient = 7;
    // Allocated in SetUp and released in TearDown. It stays null when SetUp stops early, which is
    // why TearDown tests it, and host likewise.
    VIRTUAL_TAPE_DRIVE *drv = nullptr;
    kbv_initiator *host = nullptr;

    void SetUp() override {
        tle_drive_load::SetUp();
        ASSERT_EQ(0, register_all_ioctl_callback());
        ASSERT_EQ(0, startTLEModule());
        TLEInstallHandlerRegistry();
        TLEInstallDriveEmulation();
        uint8_t guid[16] = {0x7B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
        std::vector<uint8_t> add =
            mgt_add_vdev_rec(int32_t(kDriveVID), 9, 0, guid, "010080021F000000ACMEVTL TAPEDRIVE       0100", {});
        ASSERT_EQ(0, brevan_ioctl(2, add.data(), int(add.size())));
        std::vector<uint8_t> clients = mgt_clients_rec(int32_t(kDriveVID), {{kHostClient, 3}});
        // The device's client list names kHostClient with the same 3 that kbv_host_attach passes
        // further down.
        ASSERT_EQ(0, brevan_ioctl(4, clients.data(), int(clients.size())));
        drv = static_cast<VIRTUAL_TAPE_DRIVE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE_DRIVE), 0));
        drv->VID = kDriveVID;
        drv->iDriveType = 7;
        drv->iDriveStatus = 1;
        drv->hAttach = -1;
        ASSERT_EQ(0u, _SetupVirtualDrive(drv));
        host = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
        ASSERT_NE(host, nullptr);
        ASSERT_GT(kbv_host_attach(host, kDriveVID, kHostClient, 3, 0, 0, 1, 0), 0);
    }
    void TearDown() override {
        // Comes first because a test may have stopped between its pause and its resume. Writes
        // still held on the unit would otherwise make the unload below wait for a drain that
        // cannot finish.
        brevan_resume_pdev_guid(kUnit);
        if (host) {
            // The host leaves before the drive is taken apart, so no new command can arrive. After
            // that the order is unload, end the thread, free the resources and free the drive,
            // each step still needing what the next one removes.
            kbv_host_detach(host, true);
            kbv_host_free(host);
        }
        if (drv) {
            if (drv->iDriveStatus == 2 || drv->iDriveStatus == 3) TDEUnloadTape_Clnt(drv);
            TLETerminateDevice(drv->VID, drv->pCmdQ, true);
            TLEFreeDriveResources(drv);
            free(drv);
        }
        UnRegisterTLEDispatcher();
        qln_deregister_ioctl(100);
        deregister_all_ioctl_callback();
        tle_drive_load::TearDown();
    }
    kbv_host_result exec(const std::vector<uint8_t> &cdb, const std::vector<uint8_t> &out = {}, void *in = nullptr,
                         uint32_t in_len = 0) {
        kbv_host_result r{};
        // The check covers the transport alone. A SCSI error still passes here and shows up in
        // scsi_status and the sense, which the caller compares through answer.
        EXPECT_EQ(0, kbv_host_exec_sync(host, cdb.data(), uint32_t(cdb.size()), out.empty() ? nullptr : out.data(),
                                        uint32_t(out.size()), in, in_len, &r));
        return r;
    }
    static std::string answer(const kbv_host_result &r) {
        // Status 2 is CHECK CONDITION and gives key/code/qualifier, such as "3/0c/00"; another
        // status gives its number, so success reads "status 0".
        return r.scsi_status == 2 ? bvtest_sense_kcq(r.sense) : "status " + std::to_string(r.scsi_status);
    }
    VIRTUAL_TAPE *load_new(TapeRec &t, uint32_t vid, const char *bc) {
        new_tape(vid, t, bc);
        // Raises the power-on attention, so the first TEST UNIT READY answers 6/29/00 and the
        // second the medium change, 6/28/00. With both taken, the test's own commands start
        // without a pending attention.
        drv->bPowerOnReset = 1;
        EXPECT_EQ(0u, TDELoadTape_Clnt(drv, t.t));
        EXPECT_EQ(answer(exec({0x00, 0, 0, 0, 0, 0})), "6/29/00");
        EXPECT_EQ(answer(exec({0x00, 0, 0, 0, 0, 0})), "6/28/00");
        return t.t;
    }
    static std::vector<uint8_t> block(uint32_t n, uint32_t seed) {
        std::vector<uint8_t> b(n);
        // The bytes depend on the seed alone, so a test can build the expected block again instead
        // of keeping it. The arithmetic wraps at 32 bits: seed 0 starts at x = 1, the first step
        // gives 0x41C67EA6, and its top byte 0x41 is the first byte.
        uint32_t x = seed * 2654435761u + 1;
        for (uint8_t &c : b) c = uint8_t((x = x * 1103515245u + 12345u) >> 24);
        return b;
    }
};

// A host UNLOAD rewinds before it ejects: after the LOAD, READ POSITION reports BOP and block 0 and
// the first block reads back.
TEST_F(tle_drive_load_host, UnloadThenLoadFindsTheTapeAtItsBeginning) {
    TapeRec t;
    load_new(t, 82, "BOP001");
    // Three blocks of 0x010000 = 65536 bytes and a file mark take the head well away from the
    // beginning, so the position checked later can come only from a rewind.
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(answer(exec({0x0A, 0, 0x01, 0, 0, 0}, block(65536, i))), "status 0");
    EXPECT_EQ(answer(exec({0x10, 0, 0, 0, 1, 0})), "status 0");  // one file mark
    EXPECT_EQ(answer(exec({0x1B, 0, 0, 0, 0, 0})), "status 0");  // unload
    EXPECT_EQ(3, drv->iDriveStatus);
    EXPECT_EQ(answer(exec({0x1B, 0, 0, 0, 1, 0})), "status 0");  // load
    uint8_t pos[20] = {};
    // The 20-byte answer has the beginning-of-partition flag in the top bit of byte 0 and the
    // first block's number in bytes 4 to 7, high byte first.
    kbv_host_result r = exec({0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {}, pos, sizeof pos);
    ASSERT_EQ(answer(r), "status 0");
    EXPECT_TRUE(pos[0] & 0x80) << "BOP";
    EXPECT_EQ(0u, uint32_t(pos[4]) << 24 | pos[5] << 16 | pos[6] << 8 | pos[7]) << "first block";
    std::vector<uint8_t> in(65536);
    EXPECT_EQ(answer(exec({0x08, 0, 0x01, 0, 0, 0}, {}, in.data(), 65536)), "status 0");
    EXPECT_TRUE(in == block(65536, 0));
    EXPECT_EQ(0u, TDEUnloadTape_Clnt(drv));
    Check c = check(82);
    EXPECT_EQ(c.rc, 0) << c.errors;
}

// Early-completed writes held on the tape's unit past the 300 s drain: the unload answers 205 with
// the tape still loaded and attached; once released the writes land, read back, and the unload
// succeeds.
TEST_F(tle_drive_load_host, UnloadAfterTheDrainTimeOutKeepsTheTape) {
    BvTestClock &clk = test_clock();
    TapeRec t;
    load_new(t, 80, "HOLD01");
    const int h = drv->hAttach;
    // With the unit paused, writes are answered to the host but cannot reach the disk, which
    // leaves the three below pending.
    ASSERT_EQ(0, brevan_pause_pdev_guid(kUnit));
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t i = 0; i < 3; ++i) {
        blocks.push_back(block(65536, i));
        EXPECT_EQ(answer(exec({0x0A, 0, 0x01, 0, 0, 0}, blocks.back())), "status 0") << "completed early";
    }
    ASSERT_EQ(3, atomic_read(&drv->NoPendingCmds));

    const uint64_t start = clk.now_us();
    auto unload = std::async(std::launch::async, [&] { return TDEUnloadTape_Clnt(drv); });
    while (unload.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
        // The clock moves 0.3 s when a thread is found sleeping on it, so it does not run ahead of
        // the unload. About 1000 such steps make up the 300 s.
        if (clk.wait_for_sleepers(1, 100)) clk.advance_us(300000);
    }
    EXPECT_EQ(205u, unload.get());
    EXPECT_GE(clk.now_us() - start, 300000000u);
    EXPECT_EQ(2, drv->iDriveStatus);
    EXPECT_EQ(t.t, drv->pVirtualTape);
    EXPECT_EQ(h, drv->hAttach);
    EXPECT_EQ(h, t->handle) << "still attached";
    EXPECT_EQ(3, atomic_read(&drv->NoPendingCmds)) << "counters untouched";
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: TDEUnloadTape_Clnt: Timed out waiting for pending commands. vDrive 390"));

    ASSERT_EQ(0, brevan_resume_pdev_guid(kUnit));
    // Once the unit is released the drive is usable again without a new load, because the
    // timed-out unload left the tape and the pending count as they were.
    EXPECT_EQ(answer(exec({0x01, 0, 0, 0, 0, 0})), "status 0");  // REWIND waits for the writes
    EXPECT_EQ(0, atomic_read(&drv->NoPendingCmds));
    std::vector<uint8_t> in(65536);
    for (const std::vector<uint8_t> &b : blocks) {
        // Clears the previous block, so a read that delivers nothing cannot pass with old data.
        std::fill(in.begin(), in.end(), 0);
        kbv_host_result r = exec({0x08, 0, 0x01, 0, 0, 0}, {}, in.data(), 65536);
        EXPECT_EQ(answer(r), "status 0");
        EXPECT_TRUE(in == b);
    }
    EXPECT_EQ(0u, TDEUnloadTape_Clnt(drv));
    EXPECT_EQ(3, drv->iDriveStatus);
    EXPECT_EQ(-1, t->handle);
    Check c = check(80);
    EXPECT_EQ(c.rc, 0) << c.errors;
    EXPECT_EQ(c["eod"], std::to_string(3 * 65536));
}

// A failed early-completed write is reported by the host's UNLOAD (deferred error), which then does
// not run and leaves the tape cut back to the failed write; the next UNLOAD ejects. A control unload
// cannot report: it cuts the tape back and goes on.
TEST_F(tle_drive_load_host, UnloadReportsOrCutsBackAFailedEarlyWrite) {
    struct Case {
        const char *what;
        bool host_unload;
    } cases[] = {{"host UNLOAD", true}, {"control unload", false}};
    uint32_t vid = 81;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TapeRec t;
        load_new(t, vid, "FAIL01");
        for (uint32_t i = 0; i < 2; ++i)
            EXPECT_EQ(answer(exec({0x0A, 0, 0x01, 0, 0, 0}, block(65536, i))), "status 0");
        // The third write fails on the disk after its early completion.
        san_fault f{};
        f.kind = SAN_F_MEDIUM_ERROR;
        f.unit = 0;
        f.path = -1;
        // Picks one sector inside the third block. Two blocks of 65536 bytes are 256 sectors, so
        // the third covers sectors 256 to 383 of the data area and the fault sits at 260; starts_
        // turns this into a position on the unit.
        f.lba_first = starts_[vid] + (TLETapeDataStart(t->ulTapeHdrSize512B) + 2 * 65536) / 512 + 4;
        f.lba_last = f.lba_first;
        int fid = kbv_test_fault(f);
        ASSERT_GE(fid, 0);
        EXPECT_EQ(answer(exec({0x0A, 0, 0x01, 0, 0, 0}, block(65536, 2))), "status 0") << "completed early";
        // The failure has to happen while the fault is still set, so the write is waited for, up
        // to 600 s, before the fault is cleared. With the fault gone, the later writes to the tape
        // can succeed.
        ASSERT_TRUE(TLEWaitWriteBehindIdle(drv, bv_mono_us() + 600000000));
        kbv_test_fault_clear(fid);
        ASSERT_TRUE(TLEWriteBehindFailurePending(drv));
        if (c.host_unload) {
            kbv_host_result r = exec({0x1B, 0, 0, 0, 0, 0});
            ASSERT_EQ(2, r.scsi_status);
            // 0x71 marks fixed-format sense as a deferred error, one that belongs to an earlier
            // command; 0x70 would blame the UNLOAD itself.
            EXPECT_EQ(0x71, r.sense[0]);
            EXPECT_EQ("3/0c/00", bvtest_sense_kcq(r.sense));
            std::string text = bvtest_sense_text(r.sense, r.sense_len);
            EXPECT_NE(text.find("deferred"), std::string::npos) << text;
            EXPECT_NE(text.find("Medium Error"), std::string::npos) << text;
            EXPECT_NE(text.find("Write error"), std::string::npos) << text;
            EXPECT_EQ(2, drv->iDriveStatus) << "not run";
            EXPECT_EQ(2 * 65536u, t->ullEndOfData) << "cut back to the failed write";
            // Reporting the failure used it up, so the same command now goes through.
            EXPECT_EQ(answer(exec({0x1B, 0, 0, 0, 0, 0})), "status 0");
            EXPECT_EQ(3, drv->iDriveStatus);
        }
        ASSERT_EQ(0u, TDEUnloadTape_Clnt(drv));
        EXPECT_FALSE(TLEWriteBehindFailurePending(drv));
        // The cut-back is traced when the control unload makes it, since that one has no sense
        // data to report with. 131072 is 2 * 65536, the start of the failed third block.
        EXPECT_EQ(c.host_unload ? 0 : 1,
                  tle_test_traced("TLE_ERROR: Drive 390 Tape " + std::to_string(vid) +
                                  ": write-behind failed at 131072, tape cut back"));
        Check k = check(vid);
        EXPECT_EQ(k.rc, 0) << k.errors;
        EXPECT_EQ(k["eod"], std::to_string(2 * 65536));
        drv->iDriveStatus = 1;  // the tape leaves the drive, as a library's move takes it
        ++vid;
    }
}

// A version-1 tape with 4094 marks loads write-protected and still reads its data.
TEST_F(tle_drive_load_host, VersionOneTapeWithTooManyMarksStillReads) {
    TapeRec t;
    load_new(t, 82, "OLDFM3");
    std::vector<std::vector<uint8_t>> blocks = {block(32768, 1), block(32768, 2)};
    for (const std::vector<uint8_t> &b : blocks) EXPECT_EQ(answer(exec({0x0A, 0, 0, 0x80, 0, 0}, b)), "status 0");
    // The tape has to be out of the drive before its table is patched, so that the drive's own
    // unload does not write over the patch.
    ASSERT_EQ(0u, TDEUnloadTape_Clnt(drv));
    // The old format: marks (after the data) in words 0 to 4093, no count word.
    std::string words;
    // The marks start at 1 MiB, well beyond the 64 KiB of data, so the reads below meet the two
    // blocks and then the end of data, not a file mark.
    for (uint64_t k = 0; k < 4094; ++k)
        for (int b = 0; b < 8; ++b) words += char((MiB + k * 65536) >> (8 * b));
    dev_patch(82, 2048, words);
    t->uiFMTableVersion = 1;
    t->uiPrevFMTableVersion = 1;
    t->ulNoOfFileMarks = 4094;
    // The control unload left status 3; 1 presents the drive as empty for the next load.
    drv->iDriveStatus = 1;
    ASSERT_EQ(0u, TDELoadTape_Clnt(drv, t.t));
    EXPECT_EQ(1, t->bWriteProtected);
    // One attention this time: bPowerOnReset was not set again, so the medium change comes first.
    EXPECT_EQ(answer(exec({0x00, 0, 0, 0, 0, 0})), "6/28/00");
    std::vector<uint8_t> in(32768);
    for (const std::vector<uint8_t> &b : blocks) {
        EXPECT_EQ(answer(exec({0x08, 0, 0, 0x80, 0, 0}, {}, in.data(), 32768)), "status 0");
        EXPECT_TRUE(in == b);
    }
    // BLANK CHECK with end of data detected. The write that follows is refused as DATA PROTECT, so
    // the tape can be read to its end but not extended.
    EXPECT_EQ(answer(exec({0x08, 0, 0, 0x80, 0, 0}, {}, in.data(), 32768)), "8/00/05") << "end of data";
    EXPECT_EQ(answer(exec({0x0A, 0, 0, 0x80, 0, 0}, blocks[0])), "7/27/00");
    EXPECT_EQ(answer(exec({0x1B, 0, 0, 0, 0, 0})), "status 0");
    ASSERT_EQ(0u, TDEUnloadTape_Clnt(drv));
    EXPECT_TRUE(dev_bytes(82, 2048, words.size()) == words) << "the old table stays as it was";
    EXPECT_EQ(1u, dev_u32(82, 256));
}

}  // namespace
