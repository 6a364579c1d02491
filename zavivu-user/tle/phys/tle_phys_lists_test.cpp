/*
 * Exercises the physical-device lists on records built in memory, with no device behind them. A
 * fixture allocates libraries and drives, links them into the process-wide lists and remembers
 * them, so that TearDown can unlink and free whatever a test left. The tests then go through
 * lookups and the 128-record limit, slot and drive reservations, library locks and allocation
 * shortages, and finally holds taken while other threads link and unlink. Where a failure is also
 * meant to be traced, the test compares the number of matching trace texts before and after the
 * call.
 */
#include "tle_phys_lists.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "tle_log.h"
#include "tle_phys_records.h"

namespace {

// How often the trace file holds the text.
int traced(const std::string &text) {
    // Reads the whole trace file again at each call and counts matches that do not overlap. The
    // search advances by the length of the text, so the text must not be empty.
    std::string t = bvtest_read_file(tlog_path());
    int n = 0;
    for (size_t p = t.find(text); p != std::string::npos; p = t.find(text, p + text.size())) ++n;
    return n;
}

// Lists of records made here, emptied again at the end of each test.
class tle_phys_lists : public ::testing::Test {
  protected:
    BvTestSysroot root;
    std::vector<_LCB *> libs;
    std::vector<_DCB *> drives;
    void SetUp() override { gbEnableDebug = 1; }
    void TearDown() override {
        gbEnableDebug = 0;
        // Drives go before libraries because a drive's hLib may point to a library freed in the
        // second loop. Unlinking a record that a test has already taken off its list does nothing,
        // so such records can stay in the vectors.
        for (_DCB *d : drives) {
            P_UnlinkDrive(d);
            free(d);
        }
        for (_LCB *l : libs) {
            P_UnlinkLib(l);
            free(l->pSlots);
            free(l->pDrives);
            free(l);
        }
        // A shortage that a test did not use up would otherwise make allocations of the next test
        // fail.
        tle_phys_alloc_shortage(0, 0);
    }
    // Builds a listed library whose slot index equals its position in the argument, each pair
    // being status and barcode.
    _LCB *lib(uint32_t vid, std::vector<std::pair<int, const char *>> slots = {}) {
        _LCB *l = P_AllocLCB();
        l->VID = vid;
        l->iNoSlots = int(slots.size());
        // One element more than needed, so that a library without slots still asks for a non-zero
        // size; iNoSlots keeps the real count.
        l->pSlots = static_cast<_PHYSSLOT *>(calloc(slots.size() + 1, sizeof(_PHYSSLOT)));
        l->pDrives = static_cast<_DCB **>(calloc(TLE_PLIB_MAX_DRIVES, sizeof(_DCB *)));
        for (size_t i = 0; i < slots.size(); ++i) {
            l->pSlots[i].iSlotNumber = int(i);
            l->pSlots[i].iSlotStatus = slots[i].first;
            snprintf(l->pSlots[i].sBarCode, sizeof l->pSlots[i].sBarCode, "%s", slots[i].second);
        }
        EXPECT_EQ(0u, P_LinkLib(l));
        libs.push_back(l);
        return l;
    }
    // With a library given, the drive is entered in its table and counted as free, the state the
    // reservation calls expect. hLib has to be set before linking, since P_LinkDrive counts a
    // drive without one as stand-alone.
    _DCB *drive(uint32_t vid, _LCB *l = nullptr, int ele = 0) {
        _DCB *d = P_AllocDrive();
        d->VID = vid;
        d->hLib = l;
        d->iDriveEleAddr = ele;
        if (l) {
            l->pDrives[l->iDrivesInLib++] = d;
            ++l->iFreeDrives;
        }
        EXPECT_EQ(0u, P_LinkDrive(d));
        drives.push_back(d);
        return d;
    }
};

TEST_F(tle_phys_lists, LookupsCountsAndTheWalkLimit) {
    _LCB *l = lib(500, {{TLE_PSLOT_EMPTY, "ABC000000001"},
                        {TLE_PSLOT_HOME_AWAY, "ABC000000002"},
                        {TLE_PSLOT_FULL, "ABC000000003"},
                        {TLE_PSLOT_FULL, "XYZ000000004"}});
    _DCB *d1 = drive(501, l, 256), *d2 = drive(502);
    EXPECT_EQ(1u, P_GetNoLibs());
    EXPECT_EQ(2u, P_GetNoAllDrives());
    EXPECT_EQ(1u, P_GetNoStandAloneDrive());
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_LinkDrive(d2)) << "listed once";
    int slot = -7;
    // The rows are evaluated from top to bottom while the array is initialised, so a row sees the
    // slot value left by the one before. "no slot" relies on this: slot must still be 2 from the
    // prefix row, which shows that a failed search leaves the out value alone.
    struct Row {
        const char *what;
        bool ok;
    } rows[] = {
        {"unknown library", P_LocateLib(599) == nullptr},
        {"unknown drive", P_LocateDrive(599) == nullptr},
        {"library", P_LocateLib(500) == l},
        {"drives", P_LocateDrive(501) == d1 && P_LocateDrive(502) == d2},
        {"element address", P_LocateDriveFromEleAddr(l, 256) == d1 && P_LocateDriveFromEleAddr(l, 257) == nullptr},
        {"3-character prefix finds the full slot only",
         P_GetTapeSlotNo(l, "ABC", &slot) == 0 && slot == 2},
        {"no slot", P_GetTapeSlotNo(l, "QQQ", &slot) == -1 && slot == 2},
        {"empty barcode: first full slot", P_GetTapeSlotNo(l, "", &slot) == 0 && slot == 2},
        {"13th character ignored", P_GetTapeSlotNo(l, "XYZ000000004EXTRA", &slot) == 0 && slot == 3},
        {"null out", P_GetTapeSlotNo(l, "ABC", nullptr) == int(TLE_PHYS_BAD_ARG)},
        {"by VID", P_CheckIfTapeExist(500, "XYZ", nullptr) == 0},
        {"by unknown VID", P_CheckIfTapeExist(599, "XYZ", &slot) == int(TLE_PHYS_BAD_ARG)},
        {"null barcode", P_CheckIfTapeExist(500, nullptr, &slot) == int(TLE_PHYS_BAD_ARG)},
        {"home slot away is no tape", P_CheckIfTapeExist(500, "ABC000000002", &slot) == -1},
        {"locate tape", P_LocateTape("XYZ0") == l && P_LocateTape("ABC000000001") == nullptr},
    };
    for (const Row &r : rows) EXPECT_TRUE(r.ok) << r.what;

    // 130 libraries: the 129th and 130th are beyond the walk, which says so.
    for (uint32_t v = 1; v < 130; ++v) lib(1000 + v);
    EXPECT_EQ(130u, P_GetNoLibs());
    EXPECT_NE(nullptr, P_LocateLib(1127));  // the 128th record
    int before = traced("!!!! Locate lib..Internal Error...");
    EXPECT_EQ(nullptr, P_LocateLib(1128));
    EXPECT_EQ(nullptr, P_LocateLib(1129));
    EXPECT_EQ(before + 2, traced("!!!! Locate lib..Internal Error..."));
    // The two drives from above come first, so VID 2000 + v is record v + 2: 2126 is the 128th and
    // still found, 2128 is the 130th and out of reach.
    for (uint32_t v = 1; v < 130; ++v) drive(2000 + v);
    before = traced("!!!! Locate drive..Internal Error...");
    EXPECT_NE(nullptr, P_LocateDrive(2126));
    EXPECT_EQ(nullptr, P_LocateDrive(2128));
    EXPECT_EQ(before + 1, traced("!!!! Locate drive..Internal Error..."));
}

TEST_F(tle_phys_lists, SlotAndDriveReservations) {
    _LCB *l = lib(600, {{TLE_PSLOT_FULL, "AAA000000001"}, {TLE_PSLOT_FULL, "BBB000000002"}});
    _DCB *ld = drive(601, l, 300), *sd = drive(602);
    l->pSlots[0].bLocked = l->pSlots[1].bLocked = 1;
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_FreeSlot(600, 2)) << "index iNoSlots";
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_FreeSlot(600, -1));
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_FreeSlot(699, 0));
    // Adding 0 promotes the byte to int, so a failed check prints a number and not a character.
    EXPECT_EQ(1, l->pSlots[0].bLocked + 0);
    EXPECT_EQ(0u, P_FreeSlot(600, 0));
    EXPECT_EQ(0, l->pSlots[0].bLocked + 0);
    EXPECT_EQ(-1, P_FreeTape(600, "CCC"));
    EXPECT_EQ(int(TLE_PHYS_BAD_ARG), P_FreeTape(699, "BBB"));
    EXPECT_EQ(0, P_FreeTape(600, "BBB"));
    EXPECT_EQ(0, l->pSlots[1].bLocked + 0);

    // iFreeDrives goes 1, 0, 1 here: a refused second reservation must not take another one off,
    // and a repeated release must not add one.
    EXPECT_EQ(1, l->iFreeDrives);
    EXPECT_EQ(ld, P_LockDrive_4UnAssign(601));
    EXPECT_EQ(0, l->iFreeDrives);
    EXPECT_EQ(nullptr, P_LockDrive_4UnAssign(601)) << "already reserved";
    EXPECT_EQ(0, l->iFreeDrives);
    EXPECT_EQ(nullptr, P_LockDrive_4UnAssign(699));
    // Freed on another thread than the one that reserved.
    std::thread([ld] { EXPECT_EQ(0u, P_FreeDrive(ld)); }).join();
    EXPECT_EQ(1, l->iFreeDrives);
    EXPECT_FALSE(P_DriveReserved(ld));
    EXPECT_EQ(0u, P_FreeDrive(ld)) << "not reserved: nothing changes";
    EXPECT_EQ(1, l->iFreeDrives);

    // A stand-alone drive has no library counter, so its reservation shows in iDriveStatus
    // instead.
    EXPECT_EQ(sd, P_LockDrive_4UnAssign(602));
    EXPECT_EQ(TLE_PDRIVE_EMPTY, sd->iDriveStatus);
    EXPECT_EQ(0u, P_FreeDrive(sd));
    EXPECT_EQ(TLE_PDRIVE_FREE, sd->iDriveStatus);
    int before = traced("P_FreeDrive: Invalid Drive Handle");
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_FreeDrive(nullptr));
    EXPECT_EQ(before + 1, traced("P_FreeDrive: Invalid Drive Handle"));

    // A reset raises the generation: a late release of the older one changes nothing.
    uint32_t old_gen = 0, new_gen = 0;
    ASSERT_TRUE(P_TryReserveDrive(sd, &old_gen));
    P_ResetDriveReservation(sd);
    ASSERT_TRUE(P_TryReserveDrive(sd, &new_gen));
    EXPECT_NE(old_gen, new_gen);
    EXPECT_EQ(0u, P_FreeDriveOf(sd, old_gen));
    EXPECT_TRUE(P_DriveReserved(sd));
    EXPECT_EQ(0u, P_FreeDriveOf(sd, new_gen));
    EXPECT_FALSE(P_DriveReserved(sd));
}

TEST_F(tle_phys_lists, LocksShortageAndDeviceAddress) {
    _LCB *l = lib(700);
    EXPECT_EQ(0, P_TryLockLib(l));
    // Tried from a second thread, so that the result does not depend on whether the owner could
    // take the lock again.
    std::thread([l] { EXPECT_NE(0, P_TryLockLib(l)); }).join();
    P_UnlockLib(l);
    P_LockLibUpdate(l);
    P_UnlockLibUpdate(l);
    EXPECT_EQ(int(TLE_PHYS_BAD_ARG), P_TryLockLib(nullptr));
    // One library and two drive allocations fail; the third drive request succeeds. That drive is
    // never linked, so the test frees it directly.
    tle_phys_alloc_shortage(1, 2);
    EXPECT_EQ(nullptr, P_AllocLCB());
    EXPECT_EQ(nullptr, P_AllocDrive());
    EXPECT_EQ(nullptr, P_AllocDrive());
    _DCB *d = P_AllocDrive();
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(-1, d->hAttach);
    free(d);
}

// Lookups on four threads while a fifth links and unlinks; a held record outlives its unlinking
// until its release.
TEST_F(tle_phys_lists, ConcurrentLookupsAndHolds) {
    for (uint32_t v = 0; v < 8; ++v) lib(800 + v);
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            // The body runs before stop is tested, so even a reader that starts late makes one
            // pass. Libraries 800 to 803 stay listed during this phase, which is why found must
            // end above 0.
            do {
                if (_LCB *h = P_HoldLib(800 + uint32_t(t))) {
                    if (h->VID == 800u + uint32_t(t)) ++found;
                    P_ReleaseLib(h);
                }
                // The answer is dropped unread: without a hold the drive may already be freed by
                // the main thread.
                P_LocateDrive(900);
                P_GetNoAllDrives();
            } while (!stop);
        });
    for (int i = 0; i < 2000; ++i) {
        _DCB *d = P_AllocDrive();
        d->VID = 900;
        ASSERT_EQ(0u, P_LinkDrive(d));
        P_UnlinkDrive(d);
        // Freeing must follow both the unlinking, which stops new lookups, and this wait of at
        // most 10 seconds for existing holds.
        ASSERT_TRUE(P_WaitDriveUnused(d, 10ull * 1000 * 1000));
        free(d);
    }
    stop = true;
    // The fourth reader takes holds on 803 too, so the readers must be gone before the hold below
    // can be the sole one.
    for (std::thread &t : readers) t.join();
    EXPECT_GT(found.load(), 0);

    _LCB *held = P_HoldLib(803);
    ASSERT_NE(nullptr, held);
    P_UnlinkLib(held);
    EXPECT_EQ(nullptr, P_LocateLib(803));
    EXPECT_FALSE(P_WaitLibUnused(held, 0)) << "still held";
    std::atomic<bool> freed{false};
    std::thread freer([&] {
        if (P_WaitLibUnused(held, 10ull * 1000 * 1000)) freed = true;
    });
    // True whether or not the thread has started waiting, because the hold is released one line
    // further down.
    EXPECT_FALSE(freed.load());
    P_ReleaseLib(held);
    freer.join();
    EXPECT_TRUE(freed.load());
}

}  // namespace
