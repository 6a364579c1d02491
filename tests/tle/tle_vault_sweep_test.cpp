// Fault sweeps of the vault, of management moves and of erasing and renaming tapes. The vault: a slot tape to the vault and back into the library, a new tape added to
// the vault and deleted from it, every block write and allocation failed in turn. After a re-attach
// each tape is in the vault or in its library, never both and never neither (a new tape: in the vault
// or nowhere), and the vault's count equals its bitmap, as the independent reader finds them; the
// next command succeeds.
#include <functional>
#include <string>

#include "bvtest_sweep.h"
#include "tle_library_fixture.h"
#include "tle_vault.h"

using namespace tlelib;

namespace {

constexpr uint8_t kWrite10 = 0x2A;

class tle_vault_sweep : public LibraryDisk {
  protected:
    bool tapes_too_ = false;
    void TearDown() override {
        tle_kmalloc_faults().clear();
        LibraryDisk::TearDown();
    }
    int arm(const std::string &kind, int skip, bool counting) {
        if (kind == "alloc") {
            if (counting)
                tle_kmalloc_faults().count_only();
            else
                tle_kmalloc_faults().arm(skip, 1);
            return 0;
        }
        san_fault f{SAN_F_MEDIUM_ERROR, 0, -1};
        f.opcode = kWrite10;
        f.lba_last = tapes_too_ ? UINT64_MAX : kRepBlocks - 1;   // the repository's blocks, or the tapes' too
        f.skip = skip;
        f.count = 1;
        f.counting = counting;
        return kbv_test_fault(f);
    }
    int disarm(const std::string &kind, int id) {
        int n = kind == "alloc" ? tle_kmalloc_faults().seen() : san_fault_seen(kbv_test_san(), id);
        if (kind == "alloc")
            tle_kmalloc_faults().clear();
        else
            kbv_test_fault_clear(id);
        return n;
    }
    void save_image(const std::string &to) { bvtest_run("cp --sparse=always " + backing() + " " + to); }
    void restore_image(const std::string &from) {
        ASSERT_TRUE(kbv_test_idle());
        bvtest_run("cp --sparse=always " + from + " " + backing());
    }
    void reattach() {
        if (LocRepositoryFromRepID(kRepVID)) {
            ASSERT_EQ(0, detach_cmd());
        }
        attach_fully();
        lib = V_LocateLib(kLib);
    }
};

TEST_F(tle_vault_sweep, ToTheVaultAndBackAddAndDelete) {
    make_lib(0, 3, 1, 1);
    tape(0, 2001, "VSWA");
    tape(1, 2002, "VSWB");
    ASSERT_EQ(0, detach_cmd());
    const std::string start_img = root_.sub("/tmp/start.img");
    save_image(start_img);

    auto scenario = [&](int *rc) {
        S_MOVE_TAPETOVIRTUALVAULT out{kLib, 2001};
        S_VIMPORT_TAPETO_LIB in{kLib, 2001, 0};
        S_ADD_TAPETO_VAULT add{};
        add.RepID = kRepVID;
        add.TapeVID = 2020;
        add.TapeProp.ucMediaType = 2;
        add.TapeProp.bTapeOnDemand = 1;
        add.TapeProp.ullMaxCapacityB = 200ull << 20;
        memcpy(add.TapeProp.sBarCode, "VSWNEW", 6);
        S_DEL_TAPEFROM_VIRTUAL_VAULT del{0, 2020};
        std::function<int()> steps[] = {[&] { return cmd(32, &out); }, [&] { return cmd(39, &in); },
                                        [&] { return cmd(37, &add); }, [&] { return cmd(38, &del); }};
        for (int i = 0; i < 4; ++i)
            if ((*rc = steps[i]()) != 0) return i + 1;
        return 0;
    };
    // Where the reader finds the three tapes, and what it finds wrong (the vault's count against its
    // bitmap, a tape in two places).
    const std::string where = "print(s['named'].get('2001'), s['named'].get('2002'), s['named'].get('2020'))";
    // After the first `done` commands: 2001 in its slot, in the vault, back in slot 0; 2020 nowhere,
    // in the vault, nowhere.
    const std::string after[] = {
        "['slot 100/0'] ['slot 100/1'] None",    "['vault'] ['slot 100/1'] None",
        "['slot 100/0'] ['slot 100/1'] None",    "['slot 100/0'] ['slot 100/1'] ['vault']",
        "['slot 100/0'] ['slot 100/1'] None",
    };
    int rc = 0;
    for (const std::string kind : {"write", "alloc"}) {
        restore_image(start_img);
        reattach();
        int id = arm(kind, 0, true);
        ASSERT_EQ(0, scenario(&rc)) << kind << " counting: " << rc << "\n" << errors();
        int n = disarm(kind, id);
        EXPECT_EQ(after[4], over_repo(where));
        printf("vault: %s N=%d\n", kind.c_str(), n);
        for (int k : bvtest_sweep_ks(kind, n)) {
            std::string name = bvtest_sweep_name("vault", kind, k);
            restore_image(start_img);
            reattach();
            id = arm(kind, k - 1, false);
            int failed = scenario(&rc);
            disarm(kind, id);
            EXPECT_NE(0, failed) << name << ": every command answered success";
            reattach();
            int st = -1;
            std::string got = over_repo(where, &st);
            EXPECT_EQ(0, st) << name << ": after the re-attach\n" << got;
            int before = failed ? failed - 1 : 4, whole = failed ? failed : 4;
            EXPECT_TRUE(got == after[before] || got == after[whole])
                << name << ": command " << failed << " failed (" << rc << "), the reader finds " << got;
            S_MOVE_TAPETOVIRTUALVAULT next{kLib, 2002};
            EXPECT_EQ(0, cmd(32, &next)) << name << ": the next command";
        }
    }
}

// Fault sweep of management moves: slot to drive, drive to slot, slot to slot, every block write and
// allocation failed in turn. The failing move answers an error; after a re-attach every tape is in
// exactly one place and the moved one where it was or where it was going; the next move succeeds.
TEST_F(tle_vault_sweep, ManagementMoves) {
    make_lib(0, 4, 1, 1);
    tape(0, 2001, "MSWA");
    tape(1, 2002, "MSWB");
    ASSERT_EQ(0, detach_cmd());
    const std::string start_img = root_.sub("/tmp/start.img");
    save_image(start_img);

    auto scenario = [&](int *rc) {
        S_MOVE_TAPEFROMSLOTTODRIVE load{kLib, kLib + 1, 0}, unload{kLib, kLib + 1, 3};
        S_MOVE_TAPEFROMSLOTTOSLOT across{kLib, 1, 2};
        std::function<int()> steps[] = {[&] { return cmd(27, &load); }, [&] { return cmd(28, &unload); },
                                        [&] { return cmd(31, &across); }};
        for (int i = 0; i < 3; ++i)
            if ((*rc = steps[i]()) != 0) return i + 1;
        return 0;
    };
    const std::string where = "print(s['named'].get('2001'), s['named'].get('2002'))";
    const std::string after[] = {
        "['slot 100/0'] ['slot 100/1']",
        "['drive 101'] ['slot 100/1']",
        "['slot 100/3'] ['slot 100/1']",
        "['slot 100/3'] ['slot 100/2']",
    };
    int rc = 0;
    for (const std::string kind : {"write", "alloc"}) {
        restore_image(start_img);
        reattach();
        int id = arm(kind, 0, true);
        ASSERT_EQ(0, scenario(&rc)) << kind << " counting: " << rc << "\n" << errors();
        int n = disarm(kind, id);
        EXPECT_EQ(after[3], over_repo(where));
        printf("management moves: %s N=%d\n", kind.c_str(), n);
        for (int k : bvtest_sweep_ks(kind, n)) {
            std::string name = bvtest_sweep_name("management moves", kind, k);
            restore_image(start_img);
            reattach();
            id = arm(kind, k - 1, false);
            int failed = scenario(&rc);
            disarm(kind, id);
            // A failed allocation may cost only a notice; a failed write is always answered.
            if (kind == "write") {
                EXPECT_NE(0, failed) << name << ": every move answered success";
            }
            reattach();
            int st = -1;
            std::string got = over_repo(where, &st);
            EXPECT_EQ(0, st) << name << ": after the re-attach\n" << got;
            int before = failed ? failed - 1 : 3, whole = failed ? failed : 3;
            EXPECT_TRUE(got == after[before] || got == after[whole])
                << name << ": move " << failed << " failed (" << rc << "), the reader finds " << got;
            S_MOVE_TAPETOVIRTUALVAULT next{kLib, 2002};
            EXPECT_EQ(0, cmd(32, &next)) << name << ": the next command";
        }
    }
}

// Fault sweep of erasing every volume and then changing a slot tape's VID, every block write of the
// repository and the tapes' devices failed in turn. After a re-attach each tape is as before or as
// after, its slot record and its header (tle_tape_check.py) read clean; the next command succeeds.
TEST_F(tle_vault_sweep, EraseEveryVolumeThenChangeAVid) {
    tapes_too_ = true;
    make_lib(0, 3, 1, 1);
    tape(0, 4001, "ERVA");
    tape(1, 4002, "ERVB");
    ASSERT_EQ(0, detach_cmd());
    const std::string start_img = root_.sub("/tmp/start.img");
    save_image(start_img);

    auto scenario = [&](int *rc) {
        S_ERASE_ALL_VOLUMES erase{};
        memcpy(erase.sSignature, TLE_ERASE_ALL_PHRASE, TLE_ERASE_ALL_PHRASE_LEN);
        S_CHANGE_TAPE_VID rename{4001, 5001};
        std::function<int()> steps[] = {[&] { return cmd(96, &erase); }, [&] { return cmd(224, &rename); }};
        for (int i = 0; i < 2; ++i)
            if ((*rc = steps[i]()) != 0) return i + 1;
        return 0;
    };
    // The slot tapes as the repository names them, and each tape's header VID (the devices of 4001
    // and 4002 keep their places whatever their VID).
    auto seen = [&] {
        int rc = -1;
        std::string repo = over_repo("print(s['libraries'][0]['contents'][:2])", &rc);
        if (rc != 0) return "repository: " + repo;
        std::string out = repo;
        for (uint32_t dev : {4001u, 4002u}) {
            std::string t = over_tape(dev, "print(s['vid'])", &rc);
            out += " " + (rc == 0 ? t : "tape " + std::to_string(dev) + ": " + t);
        }
        return out;
    };
    // A slot tape's new VID is its slot record's; its header keeps the one it was made with.
    const std::string before = "[4001, 4002] 4001 4002", renamed = "[5001, 4002] 4001 4002";
    int rc = 0;
    for (const std::string kind : {"write", "alloc"}) {
        restore_image(start_img);
        reattach();
        int id = arm(kind, 0, true);
        ASSERT_EQ(0, scenario(&rc)) << kind << " counting: " << rc << "\n" << errors();
        int n = disarm(kind, id);
        EXPECT_EQ(renamed, seen());
        printf("erase and VID change: %s N=%d\n", kind.c_str(), n);
        for (int k : bvtest_sweep_ks(kind, n, {}, 1)) {   // each case ejects and erases: few between the ends
            std::string name = bvtest_sweep_name("erase and VID change", kind, k);
            restore_image(start_img);
            reattach();
            id = arm(kind, k - 1, false);
            int failed = scenario(&rc);
            disarm(kind, id);
            if (kind == "write") {
                EXPECT_NE(0, failed) << name << ": every command answered success";
            }
            reattach();
            std::string got = seen();
            EXPECT_TRUE(got == before || got == renamed)
                << name << ": command " << failed << " failed (" << rc << "), the readers find " << got;
            S_MOVE_TAPETOVIRTUALVAULT next{kLib, 4002};
            EXPECT_EQ(0, cmd(32, &next)) << name << ": the next command";
        }
    }
}

// Fault sweep of the host's MOVE MEDIUM: slot to drive, drive to slot, slot to slot, slot to the
// import/export slot (the tape goes to the vault), every repository block write and allocation failed
// in turn. A failed move answers CHECK CONDITION, never GOOD for a move not on disk; after a re-attach
// every tape is in exactly one place and the moved one where it was or where it was going; the next
// command succeeds.
TEST_F(tle_vault_sweep, HostMoves) {
    make_lib(0, 4, 1, 1);
    tape(0, 2001, "HSWA");
    tape(1, 2002, "HSWB");
    ASSERT_EQ(0, detach_cmd());
    const std::string start_img = root_.sub("/tmp/start.img");
    save_image(start_img);

    auto settle = [&] {   // the attention a re-attach raises is answered before the moves
        for (int i = 0; i < 4 && host({0, 0, 0, 0, 0, 0}).kcq != "status 0"; ++i) {
        }
    };
    auto scenario = [&](std::string *kcq) {
        const std::pair<uint32_t, uint32_t> steps[] = {{kFirstSlot, kFirstDrive},
                                                       {kFirstDrive, kFirstSlot + 3},
                                                       {kFirstSlot + 1, kFirstSlot + 2},
                                                       {kFirstSlot + 3, kFirstIE}};
        for (int i = 0; i < 4; ++i) {
            Answer a = move(steps[i].first, steps[i].second);
            *kcq = a.kcq;
            if (a.status != 0) return i + 1;
        }
        return 0;
    };
    const std::string where = "print(s['named'].get('2001'), s['named'].get('2002'))";
    const std::string after[] = {
        "['slot 100/0'] ['slot 100/1']", "['drive 101'] ['slot 100/1']", "['slot 100/3'] ['slot 100/1']",
        "['slot 100/3'] ['slot 100/2']", "['vault'] ['slot 100/2']",
    };
    std::string kcq;
    for (const std::string kind : {"write", "alloc"}) {
        restore_image(start_img);
        reattach();
        settle();
        int id = arm(kind, 0, true);
        ASSERT_EQ(0, scenario(&kcq)) << kind << " counting: " << kcq << "\n" << errors();
        int n = disarm(kind, id);
        EXPECT_EQ(after[4], over_repo(where));
        printf("host moves: %s N=%d\n", kind.c_str(), n);
        for (int k : bvtest_sweep_ks(kind, n)) {
            std::string name = bvtest_sweep_name("host moves", kind, k);
            restore_image(start_img);
            reattach();
            settle();
            id = arm(kind, k - 1, false);
            int failed = scenario(&kcq);
            disarm(kind, id);
            if (kind == "write") {
                EXPECT_NE(0, failed) << name << ": every move answered GOOD";
            }
            if (failed) {
                EXPECT_NE(std::string::npos, kcq.find('/')) << name << ": move " << failed << " answered " << kcq;
            }
            reattach();
            int st = -1;
            std::string got = over_repo(where, &st);
            EXPECT_EQ(0, st) << name << ": after the re-attach\n" << got;
            int before = failed ? failed - 1 : 4, whole = failed ? failed : 4;
            EXPECT_TRUE(got == after[before] || got == after[whole])
                << name << ": move " << failed << " failed (" << kcq << "), the reader finds " << got;
            settle();
            S_MOVE_TAPETOVIRTUALVAULT next{kLib, 2002};
            EXPECT_EQ(0, cmd(32, &next)) << name << ": the next command";
        }
    }
}

}  // namespace
