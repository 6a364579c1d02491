// Delayed deletion of vault tapes on a repository device: the delay measured on the test clock, a
// second mark, a full list, the rebuild at a vault load, tapes that left the vault.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bv_clock.h"
#include "tle_phys_ddel.h"
#include "tle_phys_ddlist.h"
#include "tle_repio.h"
#include "tle_repo_fixture.h"
#include "tle_vault.h"

using namespace tlerepo;

namespace {

constexpr int64_t kT = 1800000000;  // the clock's wall time at the start, seconds

std::vector<std::string> g_up;
uint32_t note_delayed(uint32_t vid, const char *bc, uint32_t days) {
    g_up.push_back("delayeddelete " + std::to_string(vid) + " " + bc + " " + std::to_string(days));
    return 0;
}
uint32_t note_delete(uint32_t vid) {
    g_up.push_back("deletetape " + std::to_string(vid));
    return 0;
}

class tle_jobs_ddel : public RepoDisk {
  protected:
    BvTestClock clock_{1000000, kT * 1000000};

    void SetUp() override {
        RepoDisk::SetUp();
        gbEnableDebug = 1;
        TLEResetDelayedDeleteList();
        g_up.clear();
        static const tle_store_hooks store{nullptr, note_delete};
        static const tle_job_hooks jobs{note_delayed, nullptr, nullptr};
        TLESetStoreHooks(&store);
        TLESetJobHooks(&jobs);
    }
    void TearDown() override {
        TLESetJobHooks(nullptr);
        RepoDisk::TearDown();
        TLEResetDelayedDeleteList();
    }
    void to_vault(VIRTUAL_ID vid) {
        auto *t = static_cast<VIRTUAL_TAPE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE), 0));
        t->VID = vid;
        set_text(t->sBarCode, 13, ("DD" + std::to_string(vid)).c_str());
        ASSERT_EQ(0u, _AddTapeToVault(rep, t));
        free(t);
    }
    uint64_t entry_block(uint32_t loc) const {
        return uint64_t(rep->ulVVaultFirstBlock) + rep->pVault->ulVCBBlocks + 16 + loc;
    }
    static bool in_vault(VIRTUAL_ID vid) { return CheckIfTapeInVault(vid, nullptr, nullptr) == 0; }
    // The tape's vault entry as stored: delay and end time.
    std::pair<uint32_t, uint32_t> stored(VIRTUAL_ID vid) {
        VAULT_ENTRY ve{};
        EXPECT_EQ(0, CopyVaultEntry(vid, nullptr, &ve));
        uint8_t blk[512];
        EXPECT_EQ(0u, TLERepRead(h, entry_block(ve.uiLocInRep), blk, 512));
        VAULT_ENTRY back{};
        EXPECT_EQ(0, TLEDecodeVaultEntry(blk, &back));
        return {back.uiDeleteDelayInDays, back.ulJobEndTime};
    }
};

TEST_F(tle_jobs_ddel, ATapeIsDeletedAtTheFirstCycleAfterItsDelay) {
    to_vault(501);
    to_vault(502);
    ASSERT_EQ(0u, MarkTapeForDelayedDelete(501, 1));
    clock_.advance_sec(3600);
    ASSERT_EQ(0u, MarkTapeForDelayedDelete(502, 2));
    EXPECT_EQ(std::make_pair(1u, uint32_t(kT)), stored(501));
    EXPECT_EQ((std::vector<std::string>{"delayeddelete 501 DD501 1", "delayeddelete 502 DD502 2"}), g_up);

    clock_.advance_sec(86399 - 3600);  // T + 86399
    DeleteDelayedDeleteTapes();
    EXPECT_TRUE(in_vault(501));
    EXPECT_TRUE(traced("DelayedDelete: Leaving Tape 501 in list, Delay 1 days, EndTime 1800000000, CurTime 1800086399.."));
    clock_.advance_sec(1);  // T + 86400
    DeleteDelayedDeleteTapes();
    EXPECT_FALSE(in_vault(501));
    EXPECT_TRUE(in_vault(502));
    EXPECT_FALSE(TLEFindDelayedDeleteTape(501, nullptr));
    EXPECT_TRUE(TLEFindDelayedDeleteTape(502, nullptr));
    EXPECT_EQ(1u, guiNoDelayedDeleteTapes);
    EXPECT_EQ("deletetape 501", g_up.back());
    EXPECT_NE(std::string::npos, events().find(event('I', 40079, "Delayed delete Tape deleted")));
    EXPECT_NE(std::string::npos, events().find(bvtest_hex(std::string("DD501"))));
    EXPECT_TRUE(traced("Tape [DD501] 501 marked for delayed deletion will be deleted, JobEndTime 1800000000, "
                       "Delay 1 days, CurTime 1800086400"));
    // Nothing is deleted twice.
    g_up.clear();
    DeleteDelayedDeleteTapes();
    EXPECT_TRUE(g_up.empty());

    // The independent reader sees one tape left in the vault, with its delay.
    int rc = -1;
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
}

TEST_F(tle_jobs_ddel, MarkingAgainKeepsOneEntryWithTheLaterEndTime) {
    to_vault(511);
    ASSERT_EQ(0u, MarkTapeForDelayedDelete(511, 1));
    clock_.advance_sec(50000);
    ASSERT_EQ(0u, MarkTapeForDelayedDelete(511, 1));
    EXPECT_EQ(1u, guiNoDelayedDeleteTapes);
    DELAYED_DELETE_ENTRY e{};
    ASSERT_TRUE(TLEFindDelayedDeleteTape(511, &e));
    EXPECT_EQ(uint32_t(kT + 50000), e.ulJobEndTime);
    EXPECT_EQ(std::make_pair(1u, uint32_t(kT + 50000)), stored(511));
    clock_.advance_sec(86400 - 50000 + 10);  // due by the first mark, not by the second
    DeleteDelayedDeleteTapes();
    EXPECT_TRUE(in_vault(511));
}

// Marks that do nothing or fail, and due tapes that are no longer in the vault.
TEST_F(tle_jobs_ddel, MarksOutsideTheVaultAndTapesThatLeftIt) {
    struct Row {
        uint32_t vid, days, want;
        bool listed;
    };
    to_vault(521);
    const Row rows[] = {
        {521, 0, 0, false},    // no delay: nothing done
        {599, 1, 103, false},  // not in the vault
        {521, 3, 0, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.vid * 10 + r.days);
        EXPECT_EQ(r.want, MarkTapeForDelayedDelete(r.vid, r.days));
        EXPECT_EQ(r.listed, TLEFindDelayedDeleteTape(r.vid, nullptr));
    }
    EXPECT_TRUE(traced("TLE_ERROR: MarkTapeForDelayedDelete: Tape 599 not in vault"));
    EXPECT_EQ(1u, g_up.size());

    // A due entry whose tape has gone stays on the list and nothing is deleted.
    ASSERT_EQ(0, AddTapeToDelayedDeleteList(598, 1, uint32_t(kT - 2 * 86400)));
    g_up.clear();
    DeleteDelayedDeleteTapes();
    EXPECT_TRUE(TLEFindDelayedDeleteTape(598, nullptr));
    EXPECT_TRUE(traced("TLE_ERROR: DeleteDelayedDeleteTapes: Cannot find tape 598 in Vault"));
    EXPECT_TRUE(g_up.empty());
    EXPECT_TRUE(in_vault(521));

    // A vault entry that cannot be written: the mark fails and the tape keeps its old state.
    to_vault(522);
    VAULT_ENTRY ve{};
    ASSERT_EQ(0, CopyVaultEntry(522, nullptr, &ve));
    const uint64_t blk = entry_block(ve.uiLocInRep);
    int fault = medium_error(blk, blk);
    ASSERT_GT(fault, 0);
    EXPECT_NE(0u, MarkTapeForDelayedDelete(522, 2));
    kbv_test_fault_clear(fault);
    EXPECT_FALSE(TLEFindDelayedDeleteTape(522, nullptr));
    ASSERT_EQ(0, CopyVaultEntry(522, nullptr, &ve));
    EXPECT_EQ(0u, ve.uiDeleteDelayInDays);
}

TEST_F(tle_jobs_ddel, AFullListStillMarksTheVaultAndTheNextLoadListsTheTape) {
    for (uint32_t i = 0; i < TLE_DELAYED_DELETE_ENTRIES; ++i)
        ASSERT_EQ(0, AddTapeToDelayedDeleteList(100000 + i, 5, uint32_t(kT)));
    EXPECT_EQ(-1, AddTapeToDelayedDeleteList(200000, 5, uint32_t(kT)));
    EXPECT_TRUE(traced("TLE_ERROR: DelayedDelete: DelayedDeleteTapeList Full"));
    to_vault(531);
    EXPECT_EQ(0u, MarkTapeForDelayedDelete(531, 4));
    EXPECT_FALSE(TLEFindDelayedDeleteTape(531, nullptr));
    EXPECT_EQ(std::make_pair(4u, uint32_t(kT)), stored(531));

    // A restart: the list is empty and the vault load enters the tape with its stored end time.
    CleanupVault(rep);
    TLEResetDelayedDeleteList();
    ASSERT_EQ(0u, InitVault(h, rep->ucImage, rep));
    DELAYED_DELETE_ENTRY e{};
    ASSERT_TRUE(TLEFindDelayedDeleteTape(531, &e));
    EXPECT_EQ(4u, e.uiDeleteDelayInDays);
    EXPECT_EQ(uint32_t(kT), e.ulJobEndTime);
    clock_.advance_sec(4 * 86400);
    DeleteDelayedDeleteTapes();
    EXPECT_FALSE(in_vault(531));
    // The vault's clean-up takes its tapes off the list.
    to_vault(532);
    ASSERT_EQ(0u, MarkTapeForDelayedDelete(532, 1));
    CleanupVault(rep);
    EXPECT_EQ(0u, guiNoDelayedDeleteTapes);
    ASSERT_EQ(0u, InitVault(h, rep->ucImage, rep));
}

// Removal finds an entry behind freed ones; the dump lists what is left.
TEST_F(tle_jobs_ddel, RemovalAndDumpSkipFreedEntries) {
    gbEnableDebug = 1;
    for (uint32_t vid : {41u, 42u, 43u}) ASSERT_EQ(0, AddTapeToDelayedDeleteList(vid, 1, 7));
    EXPECT_EQ(0, RemoveTapeFromDelayedDeleteList(41));
    EXPECT_EQ(0, RemoveTapeFromDelayedDeleteList(41));  // gone already
    EXPECT_EQ(0, RemoveTapeFromDelayedDeleteList(43));
    EXPECT_EQ(1u, guiNoDelayedDeleteTapes);
    ASSERT_EQ(0, AddTapeToDelayedDeleteList(44, 2, 8));  // the first free entry
    EXPECT_EQ(44u, gDelayedDeleteTapeList[0].TapeVID);
    EXPECT_EQ(0u, DumpTapesMarkedForDeletion());
    EXPECT_TRUE(traced("Tapes marked for delayed deletion: 2\n"));
    EXPECT_TRUE(traced("    1. Tape 44, Delay 2 days, JobEndTime 8\n"));
    EXPECT_TRUE(traced("    2. Tape 42, Delay 1 days, JobEndTime 7\n"));
}

}  // namespace
