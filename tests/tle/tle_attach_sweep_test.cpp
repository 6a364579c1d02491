// Fault sweep of the repository attach, new and existing: every block read and write the attach makes
// on the SAN, and every allocation of the emulation, failed in turn. The attach answers an error
// status; the repository on disk is as before (the independent reader clean, the same devices on the
// next attach) or, for a new one, absent or whole; the next attach and the command after it succeed.
#include "tle_attach_fixture.h"

#include <functional>

#include "bvtest_sweep.h"
#include "bv_byteorder.h"
#include "tle_blockio.h"
#include "tle_dev_cmds.h"
#include "tle_testkit.h"

using namespace tleattach;

namespace {

constexpr uint8_t kRead10 = 0x28, kWrite10 = 0x2A;

class tle_attach_sweep : public AttachDisk {
  protected:
    void TearDown() override {
        tle_kmalloc_faults().clear();
        AttachDisk::TearDown();
    }
    // Arms the kind's fault: the (skip + 1)-th of its events fails, or (counting) none does. Answers
    // the SAN fault's id, or 0 for an allocation.
    int arm(const std::string &kind, int skip, bool counting) {
        if (kind == "alloc") {
            if (counting)
                tle_kmalloc_faults().count_only();
            else
                tle_kmalloc_faults().arm(skip, 1);
            return 0;
        }
        san_fault f{SAN_F_MEDIUM_ERROR, 0, -1};
        f.opcode = kind == "read" ? kRead10 : kWrite10;
        f.skip = skip;
        f.count = 1;
        f.counting = counting;
        return kbv_test_fault(f);
    }
    // What the armed fault saw, and clears it.
    int disarm(const std::string &kind, int id) {
        int n = kind == "alloc" ? tle_kmalloc_faults().seen() : san_fault_seen(kbv_test_san(), id);
        if (kind == "alloc")
            tle_kmalloc_faults().clear();
        else
            kbv_test_fault_clear(id);
        return n;
    }
    // The attach as the management side runs it: code 3, code 121 once status 5 shows, then code 120
    // until the status settles. 0 when attached, else what failed.
    int attach_settled(uint8_t create_new) {
        if (int rc = attach_cmd(create_new)) return rc;
        for (int i = 0; i < 4000 && status() == TLE_REPST_IN_PROGRESS; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (status() == TLE_REPST_WAITING) continue_cmd();
        int32_t st = status();
        for (int i = 0; i < 10000 && (st == TLE_REPST_IN_PROGRESS || st == TLE_REPST_WAITING || TLEAttachInProgress(kRepVID)); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            st = status();
        }
        int err = 0;
        st = status(kRepVID, &err);
        return st == TLE_REPST_ATTACHED && err == 0 ? 0 : 1000 + st;
    }
    void detach_if_listed() {
        if (LocRepositoryFromRepID(kRepVID)) {
            EXPECT_EQ(0, detach_cmd());
        }
    }
    void save_image(const std::string &to) { bvtest_run("cp --sparse=always " + backing() + " " + to); }
    // In place (the SAN keeps the file open): truncated, then the saved extents copied in.
    void restore_image(const std::string &from) {
        ASSERT_TRUE(kbv_test_idle());
        bvtest_run("cp --sparse=always " + from + " " + backing());
    }
    std::string over_repo(const std::string &stmt) const {
        return over_summary("tle_repo_check.py " + backing(), stmt);
    }
    // A stand-alone drive of a VID not used before in this process (run-time devices outlive a detach).
    int add_next_standalone() { return add_standalone(next_vid_++); }
    uint32_t next_vid_ = 400;
    int add_standalone(uint32_t vid) {
        S_ADD_STANDALONE_VIRTUALDRIVE sa{};
        sa.RepID = kRepVID;
        sa.VID = vid;
        sa.DriveInfo.iDriveType = 0;
        strcpy(sa.DriveInfo.sVendorID, "ACME");
        strcpy(sa.DriveInfo.sProductID, "LTO");
        return cmd(23, &sa);
    }
};

// The reader's verdict on the device: "clean", "absent" (no signature and nothing else), or its
// fault lines.
std::string verdict(const std::string &out, int rc) {
    if (rc == 0) return "clean";
    std::string faults;
    for (size_t p = 0, q; (q = out.find('\n', p)) != std::string::npos; p = q + 1)
        if (out.compare(p, 6, "ERROR:") == 0) faults += out.substr(p, q - p + 1);
    return faults == "ERROR: control block: no signature\n" ? "absent" : faults;
}

TEST_F(tle_attach_sweep, NewAndExistingRepository) {
    const std::string blank_img = root_.sub("/tmp/blank.img"), existing_img = root_.sub("/tmp/existing.img");
    save_image(blank_img);
    // The existing repository: a library with a drive and slots, and a stand-alone drive.
    attach_fully();
    S_ADD_VIRTUAL_LIB lib = lib_rec(100, 3, 6);
    ASSERT_EQ(0, cmd(17, &lib));
    S_ADD_VIRTUAL_DRIVE drv = drive_rec(100, 101);
    ASSERT_EQ(0, cmd(19, &drv));
    ASSERT_EQ(0, add_standalone(300));
    ASSERT_EQ(0, detach_cmd());
    save_image(existing_img);
    int rc = -1;
    std::string existing_check = check(&rc);
    ASSERT_EQ(0, rc) << existing_check;

    struct Scenario {
        const char *name;
        const std::string *image;
        bool fresh;
    } scenarios[] = {{"attach new", &blank_img, true}, {"attach existing", &existing_img, false}};
    for (const Scenario &sc : scenarios) {
        for (const std::string kind : {"write", "read", "alloc"}) {
            restore_image(*sc.image);
            int id = arm(kind, 0, true);
            ASSERT_EQ(0, attach_settled(0)) << sc.name << " " << kind << " counting\n" << errors();
            int n = disarm(kind, id);
            ASSERT_EQ(0, detach_cmd());
            printf("%s: %s N=%d\n", sc.name, kind.c_str(), n);
            for (int k : bvtest_sweep_ks(kind, n)) {
                std::string name = bvtest_sweep_name(sc.name, kind, k);
                restore_image(*sc.image);
                id = arm(kind, k - 1, false);
                int st = attach_settled(0);
                int left = kind == "alloc" ? tle_kmalloc_faults().left() : san_fault_left(kbv_test_san(), id);
                disarm(kind, id);
                std::string out = check(&rc);
                std::string v = verdict(out, rc);
                if (st == 0) {
                    // An attach that still succeeded (a read retried) left a whole repository.
                    EXPECT_EQ("clean", v) << name << ": attached over " << out;
                } else if (sc.fresh) {
                    EXPECT_TRUE(v == "absent" || v == "clean") << name << ": after status " << st << ": " << v;
                } else {
                    EXPECT_EQ(existing_check, out) << name << ": the repository changed";
                }
                EXPECT_EQ(0, left) << name << ": the fault was not reached";
                detach_if_listed();
                // Attached again without a fault, with the same devices; the next command succeeds.
                ASSERT_EQ(0, attach_settled(0)) << name << ": the next attach\n" << errors();
                if (!sc.fresh) {
                    EXPECT_EQ(3u, LocRepositoryFromRepID(kRepVID)->ulTotalDevices) << name;
                }
                EXPECT_EQ(0, add_next_standalone()) << name << ": the next command";
                out = check(&rc);
                EXPECT_EQ(0, rc) << name << ": after the next command\n" << out;
                ASSERT_EQ(0, detach_cmd()) << name;
            }
        }
    }
}

// Fault sweep of the creation of a library with two drives and two tapes (five commands): every block
// write of the device area, bitmap and records, and every allocation, failed in turn. The failing
// command answers an error; after a re-attach the reader is clean (no device-area block of two
// devices, no bitmap bit without its entry, drive and tape counts matching the records) and each
// command before it is there, the failing one whole or not at all, none after it; the next command
// succeeds.
TEST_F(tle_attach_sweep, CreateALibraryWithDrivesAndTapes) {
    TLESetTapeCountFn([]() -> uint32_t { return 0; });
    BvFaultGuard count_fn([] { TLESetTapeCountFn(nullptr); });
    const std::string start_img = root_.sub("/tmp/start.img");
    attach_fully();
    ASSERT_EQ(0, detach_cmd());
    save_image(start_img);

    auto tape = [](uint32_t lib, uint32_t vid, const std::string &bc) {
        S_ADD_VIRTUAL_TAPE r{};
        r.VLibVID = lib;
        r.TapeVID = vid;
        memcpy(r.Tape.sBarCode, bc.data(), bc.size());
        r.Tape.ucMediaType = 2;
        r.Tape.bTapeOnDemand = 1;
        r.Tape.ullMaxCapacityB = 185489408;
        return r;
    };
    // Each case makes devices of VIDs of its own (library v, drives v + 1 and v + 2, tapes v + 5 and
    // v + 6): devices of earlier cases' VIDs outlive the restored image in the process.
    uint32_t v = 1000;
    // The commands in turn; answers the 1-based index of the one that failed, 0 when all succeeded.
    auto scenario = [&](int *rc) {
        S_ADD_VIRTUAL_LIB lib = lib_rec(v, 0, 6);
        S_ADD_VIRTUAL_DRIVE d1 = drive_rec(v, v + 1), d2 = drive_rec(v, v + 2);
        S_ADD_VIRTUAL_TAPE t1 = tape(v, v + 5, "SW" + std::to_string(v) + "A"),
                           t2 = tape(v, v + 6, "SW" + std::to_string(v) + "B");
        std::function<int()> steps[] = {[&] { return cmd(17, &lib); }, [&] { return cmd(19, &d1); },
                                        [&] { return cmd(19, &d2); }, [&] { return int(M_AddVirtualTape(&t1)); },
                                        [&] { return int(M_AddVirtualTape(&t2)); }};
        for (int i = 0; i < 5; ++i)
            if ((*rc = steps[i]()) != 0) return i + 1;
        return 0;
    };
    // What the reader finds: devices by type and VID, each library's slots and drives, its tapes.
    const std::string what = "print(sorted(map(tuple, s['entries'])), [(l['vid'], l['drives'], "
                             "sorted(v for v in l['contents'] if v is not None)) for l in s['libraries']])";
    // The reader's view after the first `done` commands.
    auto after = [&](int done) {
        std::string l = std::to_string(v), d1 = std::to_string(v + 1), d2 = std::to_string(v + 2),
                    t1 = std::to_string(v + 5), t2 = std::to_string(v + 6);
        switch (done) {
            case 0: return std::string("[] []");
            case 1: return "[(1, " + l + ")] [(" + l + ", 0, [])]";
            case 2: return "[(1, " + l + "), (2, " + d1 + ")] [(" + l + ", 1, [])]";
            case 3: return "[(1, " + l + "), (2, " + d1 + "), (2, " + d2 + ")] [(" + l + ", 2, [])]";
            case 4: return "[(1, " + l + "), (2, " + d1 + "), (2, " + d2 + ")] [(" + l + ", 2, [" + t1 + "])]";
            default:
                return "[(1, " + l + "), (2, " + d1 + "), (2, " + d2 + ")] [(" + l + ", 2, [" + t1 + ", " + t2 + "])]";
        }
    };
    int rc = 0;
    for (const std::string kind : {"write", "alloc"}) {
        v += 10;
        restore_image(start_img);
        ASSERT_EQ(0, attach_settled(0));
        int id = arm(kind, 0, true);
        ASSERT_EQ(0, scenario(&rc)) << kind << " counting: " << rc;
        int n = disarm(kind, id);
        EXPECT_EQ(after(5), over_repo(what)) << kind << " counting";
        ASSERT_EQ(0, detach_cmd());
        printf("create library: %s N=%d\n", kind.c_str(), n);
        for (int k : bvtest_sweep_ks(kind, n)) {
            std::string name = bvtest_sweep_name("create library", kind, k);
            v += 10;
            restore_image(start_img);
            ASSERT_EQ(0, attach_settled(0)) << name;
            id = arm(kind, k - 1, false);
            int failed = scenario(&rc);
            disarm(kind, id);
            EXPECT_NE(0, failed) << name << ": every command answered success";
            detach_if_listed();
            ASSERT_EQ(0, attach_settled(0)) << name << ": the re-attach\n" << errors();
            int st = -1;
            std::string out = check(&st);
            EXPECT_EQ(0, st) << name << ": after the re-attach\n" << out;
            std::string got = over_repo(what);
            int before = failed ? failed - 1 : 5, whole = failed ? failed : 5;
            EXPECT_TRUE(got == after(before) || got == after(whole))
                << name << ": command " << failed << " failed (" << rc << "), the reader finds " << got;
            EXPECT_EQ(0, add_next_standalone()) << name << ": the next command";
            ASSERT_EQ(0, detach_cmd()) << name;
        }
    }
}

// A writer for this test only: entry `i` of the vault (block 819200: its control block, 16 blocks of
// bitmap, then one block per entry) for a VID, and its bit and count, in two writes. Written entry
// first, a failure between them leaves an entry no bit names; written bit first, a bit naming a blank
// entry, which no sequence of successful commands can leave.
constexpr uint64_t kVaultFirst = 819200, kVaultHead = 17;
uint32_t write_vault_entry(int h, uint32_t i, uint32_t vid, bool entry_first) {
    std::vector<uint8_t> head(kVaultHead * 512), entry(512, 0);
    uint32_t got = 0;
    if (uint32_t st = V_ReadBlock(h, kVaultFirst * 512, 0, head.data(), uint32_t(head.size()), &got)) return st;
    store_le32(&entry[4], i);
    store_le32(&entry[8], vid);
    head[512 + i / 8] |= uint8_t(0x80u >> (i % 8));   // the first entry's bit is the high one
    store_le32(&head[4], load_le32(&head[4]) + 1);
    auto put_entry = [&] {
        return V_WriteBlock(h, (kVaultFirst + kVaultHead + i) * 512, 0, entry.data(), 512, &got);
    };
    auto put_head = [&] { return V_WriteBlock(h, kVaultFirst * 512, 0, head.data(), uint32_t(head.size()), &got); };
    if (entry_first) {
        if (uint32_t st = put_entry()) return st;
        return put_head();
    }
    if (uint32_t st = put_head()) return st;
    return put_entry();
}

// The sweep catches the writer that updates the two blocks in the wrong order, at exactly the k that
// fails its second write; the writer in the right order passes at every k.
TEST_F(tle_attach_sweep, CatchesAWriterThatUpdatesTwoBlocksInTheWrongOrder) {
    const std::string start_img = root_.sub("/tmp/start.img");
    attach_fully();
    ASSERT_EQ(0, detach_cmd());
    save_image(start_img);
    for (bool entry_first : {true, false}) {
        auto run = [&] {
            return write_vault_entry(LocRepositoryFromRepID(kRepVID)->hAttach, 5, 777, entry_first);
        };
        restore_image(start_img);
        ASSERT_EQ(0, attach_settled(0));
        int id = arm("write", 0, true);
        ASSERT_EQ(0u, run());
        int n = disarm("write", id);
        ASSERT_EQ(0, detach_cmd());
        ASSERT_EQ(2, n);
        std::vector<int> caught;
        for (int k = 1; k <= n; ++k) {
            restore_image(start_img);
            ASSERT_EQ(0, attach_settled(0));
            id = arm("write", k - 1, false);
            EXPECT_NE(0u, run()) << k;
            disarm("write", id);
            int rc = -1;
            std::string out = check(&rc);
            if (rc != 0) {
                caught.push_back(k);
                EXPECT_NE(std::string::npos, out.find("ERROR: vault entry 5: records location 0")) << out;
            }
            ASSERT_EQ(0, detach_cmd());
        }
        EXPECT_EQ(entry_first ? std::vector<int>{} : std::vector<int>{2}, caught)
            << (entry_first ? "entry first" : "bit first");
    }
}

}  // namespace
