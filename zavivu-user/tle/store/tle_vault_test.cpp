// The vault on a repository device: its load by stored version, a full vault, the lock and lookups,
// tapes moved in from a library, removals that fail on disk, rewrites.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "tle_repio.h"
#include "tle_repo_fixture.h"

using namespace tlerepo;

namespace {

class tle_vault : public RepoDisk {
  protected:
    // Writes a vault area as an older or foreign server left it.
    void write_vault(uint32_t first, uint32_t vcb_blocks, uint32_t count, const std::vector<uint32_t> &bits) {
        VAULT_CONTROL_BLOCK vcb{};
        vcb.ulVCBBlocks = vcb_blocks;
        vcb.ulTapesInVault = count;
        vcb.ulVaultBitMapBlocks = 16;
        uint8_t img[512];
        TLEEncodeVCB(&vcb, img);
        ASSERT_EQ(0u, TLERepWrite(h, first, img, 512));
        std::vector<uint8_t> bm(8192);
        for (uint32_t b : bits) SetUsedBitsInBitMap(bm.data(), b, 1);
        ASSERT_EQ(0u, TLERepWrite(h, uint64_t(first) + 1, bm.data(), 8192));
    }
    void write_entry(uint32_t first, uint32_t bit, VIRTUAL_ID vid, uint32_t stored_loc, uint32_t parent = 0,
                     uint32_t delay = 0) {
        VAULT_ENTRY e{};
        e.VID = vid;
        e.uiLocInRep = stored_loc;
        e.ParentLibVID = parent;
        e.uiDeleteDelayInDays = delay;
        set_text(e.sBarCode, sizeof e.sBarCode, ("V" + std::to_string(vid)).c_str());
        uint8_t blk[512] = {};
        ASSERT_EQ(0, TLEEncodeVaultEntry(&e, blk));
        ASSERT_EQ(0u, TLERepWrite(h, uint64_t(first) + 17 + bit, blk, 512));
    }
    // Loads the vault as an attach of an image of that version does, into a control block of its own.
    uint32_t load(uint8_t version, uint32_t first, std::unique_ptr<REP_CONTROL_BLOCK> &r) {
        r.reset(new REP_CONTROL_BLOCK());
        r->RepVID = 77;
        r->hAttach = h;
        r->ulVVaultFirstBlock = first;
        std::vector<uint8_t> img(rep->ucImage, rep->ucImage + TLE_REP_CB_BYTES);
        img[26] = version;
        store_le32(&img[48], first);
        uint32_t st = InitVault(h, img.data(), r.get());
        memcpy(r->ucImage, img.data(), img.size());
        return st;
    }
    static std::vector<std::pair<uint32_t, uint32_t>> entries(const REP_CONTROL_BLOCK *r) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        if (!r->pVault) return out;
        for (VAULT_ENTRY *e = r->pVault->pTapeList; e; e = reinterpret_cast<VAULT_ENTRY *>(e->List.next))
            out.push_back({e->VID, e->uiLocInRep});
        return out;
    }
};

TEST_F(tle_vault, LoadFollowsTheStoredVersion) {
    std::unique_ptr<REP_CONTROL_BLOCK> r;
    // Bits 0 and 5 with a count of 2: entries 0 and 5; a stored location that differs is the bit's.
    write_vault(819200, 1, 2, {0, 5, 7});
    write_entry(819200, 0, 900, 0, 41);
    write_entry(819200, 5, 905, 9, 41, 30);
    write_entry(819200, 7, 907, 7);
    ASSERT_EQ(0u, load(4, 819200, r));
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{900, 0}, {905, 5}}), entries(r.get()));
    EXPECT_EQ(2u, r->pVault->ulTapesInVault);
    EXPECT_EQ(41u, r->pVault->pTapeList->ParentLibVID);
    EXPECT_TRUE(traced("TLE_ERROR: InitVault: entry of tape 905 found at 5 records 9"));
    // The delayed one is on the delayed-delete list until the vault's clean-up.
    DELAYED_DELETE_ENTRY dd{};
    EXPECT_TRUE(TLEFindDelayedDeleteTape(905, &dd));
    EXPECT_EQ(30u, dd.uiDeleteDelayInDays);
    EXPECT_FALSE(TLEFindDelayedDeleteTape(900, nullptr));
    EXPECT_EQ(0u, CleanupVault(r.get()));
    EXPECT_EQ(nullptr, r->pVault);
    EXPECT_FALSE(TLEFindDelayedDeleteTape(905, nullptr));

    // Version 1: the entries come back without their library.
    ASSERT_EQ(0u, load(1, 819200, r));
    for (VAULT_ENTRY *e = r->pVault->pTapeList; e; e = reinterpret_cast<VAULT_ENTRY *>(e->List.next))
        EXPECT_EQ(0u, e->ParentLibVID) << e->VID;
    EXPECT_TRUE(traced("TLE_INFO: InitVault: Reseting ParentLibVID....."));
    CleanupVault(r.get());

    // Version 2 with tapes: the control block as read, no entries.
    ASSERT_EQ(0u, load(2, 819200, r));
    EXPECT_TRUE(entries(r.get()).empty());
    EXPECT_EQ(2u, r->pVault->ulTapesInVault);
    EXPECT_TRUE(traced("TLE_INFO: Version 2 Repository detected.. Adjusting vault entries..."));
    CleanupVault(r.get());

    // Version 3: an empty vault at block 819200, in the control block and in the image.
    write_vault(700000, 1, 1, {0});
    ASSERT_EQ(0u, load(3, 700000, r));
    EXPECT_TRUE(entries(r.get()).empty());
    EXPECT_EQ(0u, r->pVault->ulTapesInVault);
    EXPECT_EQ(1u, r->pVault->ulVCBBlocks);
    EXPECT_EQ(16u, r->pVault->ulVaultBitMapBlocks);
    EXPECT_EQ(819200u, r->ulVVaultFirstBlock);
    EXPECT_EQ(819200u, load_le32(&r->ucImage[48]));
    CleanupVault(r.get());

    // A version-4 control block of another layout is a failed load: no vault.
    write_vault(819200, 2, 1, {0});
    EXPECT_EQ(103u, load(4, 819200, r));
    EXPECT_EQ(nullptr, r->pVault);
    // So is one that cannot be read.
    write_vault(819200, 1, 0, {});
    int f = medium_error(819200, 819200);
    EXPECT_NE(0u, load(4, 819200, r));
    EXPECT_EQ(nullptr, r->pVault);
    kbv_test_fault_clear(f);
}

TEST_F(tle_vault, FullVaultAnswers104AndWritesNothing) {
    write_vault(819200, 1, 65536, {});
    std::vector<uint8_t> full(8192, 0xFF);
    ASSERT_EQ(0u, TLERepWrite(h, 819201, full.data(), 8192));
    std::string before = file_bytes(819200ull * 512, 512 * 17);
    Rec<VIRTUAL_TAPE> t;
    t->VID = 600;
    EXPECT_EQ(104u, _AddTapeToVault(rep, t.get()));
    EXPECT_TRUE(traced("TLE_ERROR: !!!! Critital Error, Vault Entry FULL.."));
    EXPECT_EQ(before, file_bytes(819200ull * 512, 512 * 17));
    EXPECT_EQ(nullptr, rep->pVault->pTapeList);
    // The last free entry is taken, the 65537th is not.
    std::vector<uint8_t> last(8192, 0xFF);
    last[8191] = 0xFE;
    ASSERT_EQ(0u, TLERepWrite(h, 819201, last.data(), 8192));
    write_vault(819200, 1, 65535, {});
    ASSERT_EQ(0u, TLERepWrite(h, 819201, last.data(), 8192));
    ASSERT_EQ(0u, _AddTapeToVault(rep, t.get()));
    EXPECT_EQ(65535u, rep->pVault->pTapeList->uiLocInRep);
    EXPECT_EQ("ff", bvtest_hex(file_bytes(819201ull * 512 + 8191, 1)));
    Rec<VIRTUAL_TAPE> t2;
    t2->VID = 601;
    EXPECT_EQ(104u, _AddTapeToVault(rep, t2.get()));
}

TEST_F(tle_vault, LockLookupsAndVaultInfo) {
    Rec<VIRTUAL_TAPE> a, b;
    a->VID = 700;
    set_text(a->sBarCode, 13, "ABC700");
    b->VID = 701;
    set_text(b->sBarCode, 13, "ABC7001");
    ASSERT_EQ(0u, _AddTapeToVault(rep, a.get()));
    ASSERT_EQ(0u, _AddTapeToVault(rep, b.get()));
    EXPECT_EQ(103u, _AddTapeToVault(rep, a.get()));  // its VID is in the vault already
    EXPECT_EQ(0, V_LockTapeInVaultNoWait(700));
    EXPECT_EQ(-1, V_LockTapeInVaultNoWait(700));
    EXPECT_EQ(0, V_FreeTapeInVault(700));
    EXPECT_EQ(0, V_LockTapeInVaultNoWait(700));
    EXPECT_EQ(1, V_LockTapeInVaultNoWait(799));
    EXPECT_EQ(1, V_FreeTapeInVault(799));
    // The mark is stored with the entry when it is rewritten.
    VAULT_ENTRY *e = nullptr;
    REP_CONTROL_BLOCK *r = nullptr;
    ASSERT_EQ(0, CheckIfTapeInVault(700, &r, &e));
    EXPECT_EQ(rep, r);
    ASSERT_EQ(0u, Rep_UpdateVaultEntry(rep, e));
    EXPECT_EQ("01", bvtest_hex(file_bytes((819217ull + e->uiLocInRep) * 512 + 32, 1)));
    EXPECT_EQ(1, CheckIfTapeInVault(799, nullptr, nullptr));

    EXPECT_EQ(b.get()->VID, CheckIfTapeInVaultFromBarCode("ABC7001")->VID);
    EXPECT_EQ(700u, CheckIfTapeInVaultFromBarCode("ABC700")->VID);
    EXPECT_EQ(nullptr, CheckIfTapeInVaultFromBarCode("ABC70"));
    EXPECT_EQ(nullptr, CheckIfTapeInVaultFromBarCode(nullptr));

    char bc[13];
    EXPECT_EQ(0u, GetVirtualTapeBarCode(701, bc));
    EXPECT_STREQ("ABC7001", bc);
    EXPECT_EQ(103u, GetVirtualTapeBarCode(799, bc));
    EXPECT_TRUE(traced("TLE_INFO: The tape 799 is not found."));
    EXPECT_EQ(rep, LocRepFromTapeVIDInVault(701));
    EXPECT_EQ(rep, LocRepTapeVID(701));
    EXPECT_EQ(nullptr, LocRepTapeVID(799));

    S_GET_VAULT_INFO info{};
    info.RepID = kRepVID;
    EXPECT_EQ(0u, M_GetVaultInfo(&info));
    EXPECT_EQ(2, info.VaultInfo.iNoTapesInVault);
    info.RepID = 5;
    EXPECT_EQ(108u, M_GetVaultInfo(&info));
    CleanupVault(rep);
    info.RepID = kRepVID;
    info.VaultInfo.iNoTapesInVault = 9;
    EXPECT_EQ(0u, M_GetVaultInfo(&info));
    EXPECT_EQ(0, info.VaultInfo.iNoTapesInVault);

    // The first tape sent to a repository without a vault gets a new one, whose rewrites land on the
    // entry's own block.
    Rec<VIRTUAL_TAPE> c;
    c->VID = 702;
    c->ullEndOfData = 0x1234;
    ASSERT_EQ(0u, _AddTapeToVault(rep, c.get()));
    ASSERT_NE(nullptr, rep->pVault);
    e = rep->pVault->pTapeList;
    e->ullEndOfData = 0x5678;
    ASSERT_EQ(0u, Rep_UpdateVaultEntry(rep, e));
    EXPECT_EQ("7856000000000000", bvtest_hex(file_bytes((819217ull + e->uiLocInRep) * 512 + 68, 8)));
}

// What the store asked of the layers above.
std::vector<std::string> g_upward;
uint32_t record_location(uint32_t vid, const char *bc, int loc, uint32_t lib, int slot, uint32_t drive) {
    g_upward.push_back("location " + std::to_string(vid) + " " + bc + " " + std::to_string(loc) + " " +
                       std::to_string(int(lib)) + " " + std::to_string(slot) + " " +
                       std::to_string(int(drive)));
    return 9;
}
uint32_t record_delete(uint32_t vid) {
    g_upward.push_back("delete " + std::to_string(vid));
    return 0;
}

TEST_F(tle_vault, LibraryTapesMoveInOrGiveTheirCartridgeBack) {
    g_upward.clear();
    const tle_store_hooks hooks{record_location, record_delete};
    TLESetStoreHooks(&hooks);
    Rec<VIRTUAL_LIBRARY> lib;
    lib->VID = 150;
    lib->uiRepVersion = 4;
    ASSERT_EQ(0u, Rep_AddVLib(rep, lib.get()));
    rep->ulTotalDevices++;
    auto tape = [&](VIRTUAL_ID vid) {
        auto *t = static_cast<VIRTUAL_TAPE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE), 0));
        t->VID = vid;
        set_text(t->sBarCode, 13, ("L" + std::to_string(vid)).c_str());
        ListAddToTail(reinterpret_cast<LIST **>(&lib->pTapes), &t->List);
        lib->iNoTapes++;
        return t;
    };
    VIRTUAL_TAPE *plain = tape(801), *da = tape(802), *stub = tape(803), *in_vault = tape(804);

    ASSERT_EQ(0u, AddTapeToVault(lib.get(), plain));
    VAULT_ENTRY *e = nullptr;
    ASSERT_EQ(0, CheckIfTapeInVault(801, nullptr, &e));
    EXPECT_EQ(150u, e->ParentLibVID);
    EXPECT_EQ(3, lib->iNoTapes);

    // A direct-access tape: the cartridge goes back to its home slot and the dummy tape is deleted.
    Rec<_LCB> plib;
    plib->VID = 450;
    plib->iFirstSlotEleAddr = 1000;
    Rec<_DCB> drive;
    drive->VID = 451;
    drive->hLib = plib.get();
    drive->iHomeSlotEleAddr = 1012;
    da->bDirectAccess = 1;
    da->hPhysDrive = drive.get();
    // The home slot and the drive are reserved by this server; the move back releases both.
    std::vector<_PHYSSLOT> slots(13);
    slots[12].bLocked = 1;
    plib->pSlots = slots.data();
    plib->iNoSlots = 13;
    ASSERT_EQ(0u, P_LinkLib(plib.get()));
    ASSERT_TRUE(P_TryReserveDrive(drive.get(), nullptr));
    tle_phys_placeholder_set("P_UnloadTape", 141);
    EXPECT_EQ(141u, AddTapeToVault(lib.get(), da));
    EXPECT_EQ(3, lib->iNoTapes);
    EXPECT_TRUE(traced("TLE_ERROR: !!!Unload Physical Tape failed LibVID 450, Drive Vid 451 Error 141"));
    tle_phys_placeholder_set("P_UnloadTape", 0);
    ASSERT_EQ(0u, AddTapeToVault(lib.get(), da));
    EXPECT_EQ(0, slots[12].bLocked + 0);
    EXPECT_FALSE(P_DriveReserved(drive.get()));
    EXPECT_EQ(1, plib->iFreeDrives);
    P_UnlinkLib(plib.get());
    plib->pSlots = nullptr;
    EXPECT_EQ(1, CheckIfTapeInVault(802, nullptr, nullptr));

    // A stub tape: its cartridge to the import/export slot, then deleted.
    stub->bStubTape = 1;
    tle_phys_placeholder_set("TC_MovePhysicalTapeToIESlot", 130);
    EXPECT_EQ(130u, AddTapeToVault(lib.get(), stub));
    tle_phys_placeholder_set("TC_MovePhysicalTapeToIESlot", 0);
    ASSERT_EQ(0u, AddTapeToVault(lib.get(), stub));
    EXPECT_EQ(1, CheckIfTapeInVault(803, nullptr, nullptr));

    // A tape whose VID the vault holds already stays in the library.
    in_vault->VID = 801;
    EXPECT_EQ(103u, AddTapeToVault(lib.get(), in_vault));
    EXPECT_EQ(1, lib->iNoTapes);
    EXPECT_EQ(in_vault, lib->pTapes);

    Rec<VIRTUAL_LIBRARY> stranger;
    stranger->VID = 999;
    EXPECT_EQ(108u, AddTapeToVault(stranger.get(), in_vault));
    EXPECT_EQ(103u, AddTapeToVault(nullptr, in_vault));
    free(in_vault);
    lib->pTapes = nullptr;
    TLESetStoreHooks(nullptr);
    EXPECT_EQ((std::vector<std::string>{"location 801 L801 3 -1 -1 -1", "delete 802", "delete 803"}),
              g_upward);
}

TEST_F(tle_vault, RemovalThatFailsOnDiskKeepsTheEntry) {
    Rec<VIRTUAL_TAPE> t;
    t->VID = 900;
    ASSERT_EQ(0u, _AddTapeToVault(rep, t.get()));
    int f = medium_error(819200, 819216);
    EXPECT_NE(0u, DelTapeFromVault(900));
    EXPECT_EQ(0, CheckIfTapeInVault(900, nullptr, nullptr));
    EXPECT_EQ(1u, rep->pVault->ulTapesInVault);
    kbv_test_fault_clear(f);
    EXPECT_EQ(0u, DelTapeFromVault(900));
    EXPECT_EQ(1, CheckIfTapeInVault(900, nullptr, nullptr));
    EXPECT_EQ(103u, DelTapeFromVault(900));
    EXPECT_TRUE(traced("TLE_ERROR: DelTapeFromVault: Tape 900 not in vault"));
    int rc = -1;
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("\"vault\": {\"count\": 0, \"vids\": []}")) << out;

    // Writers refuse what they cannot place: an index past the vault, a repository in recovery mode.
    VAULT_ENTRY e{};
    e.VID = 901;
    e.uiLocInRep = 65536;
    EXPECT_EQ(103u, Rep_UpdateVaultEntry(rep, &e));
    rep->ulVVaultFirstBlock = 0;
    EXPECT_EQ(103u, Rep_AddVaultEntry(rep, &e));
    EXPECT_TRUE(traced("TLE_ERROR: Repository in Recovery mode, cannot add tapes to repository"));
    rep->ulVVaultFirstBlock = 819200;
}

TEST_F(tle_vault, RewriteKeepsTheRestOfTheEntryBlock) {
    Rec<VIRTUAL_TAPE> t;
    t->VID = 910;
    for (int i = 0; i < 16; ++i) t->ucKeyBuf[i] = uint8_t(i + 1);
    ASSERT_EQ(0u, _AddTapeToVault(rep, t.get()));
    VAULT_ENTRY *e = rep->pVault->pTapeList;
    uint64_t at = (819217ull + e->uiLocInRep) * 512;
    patch(at + 216, std::string(296, 'Z'));
    e->uiDeleteDelayInDays = 7;
    ASSERT_EQ(0u, Rep_UpdateVaultEntry(rep, e));
    EXPECT_EQ(std::string(296, 'Z'), file_bytes(at + 216, 296));
    EXPECT_EQ("07000000", bvtest_hex(file_bytes(at + 84, 4)));
    EXPECT_EQ("01", bvtest_hex(file_bytes(at + 180, 1)));
    EXPECT_NE(bvtest_hex(t->ucKeyBuf, 16), bvtest_hex(file_bytes(at + 132, 16)));
}

}  // namespace
