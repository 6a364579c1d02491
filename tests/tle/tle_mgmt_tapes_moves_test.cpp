// The management commands that move tapes inside a library, into and out of the vault and between
// the vault and a stand-alone drive, sent through the command table. After each step the library,
// drive and vault state in memory is compared with what the independent reader
// (tests/checkers/tle_repo_check.py) finds on the repository device; events are read back with
// tests/evlog/evlog_read.py and the location notices from the fake management daemon's log.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "tle_blockio.h"
#include "tle_library_fixture.h"
#include "tle_mgmt_moves.h"
#include "tle_phys_cmds.h"
#include "tle_phys_records.h"
#include "tle_phys_scsi.h"
#include "tle_repstore.h"
#include "tle_upcalls.h"
#include "tle_vault.h"

using namespace tlelib;

namespace {

constexpr uint32_t kUnloadFailed = 0x602;  // the I/O core's status of a failed command

// The state strings in the tests rely on these VIDs: the stand-alone drive appears as "300:..."
// and the single drive of library 110 as "111:...", next to drives 101 and 102 of the main
// library.
constexpr uint32_t kSADrive = 300, kLib2 = 110;
// Valid slot numbers are 0 to 5, so kSlots itself serves as the first number past the end, and
// every slots[...] string for this library has six entries.
constexpr int kSlots = 6;

// One drive model whose media (type 3: media 2) the stand-alone drive takes.
const std::string kDevSupport =
    "heading\n0[ACME] [LIB-ZERO] [0100] 2 20 4 0 1000 500 10\n[DRIVES]\n0[ACMEDRV] [ULTRA-1] [A001] 3 100\n"
    "[COMPATIBILITY]";

// The checker's summary as "slots[...] drives[...] vault[...]" for one library: slot contents by
// tape VID, every drive record (by VID) with its tape when loaded, the vault's VIDs sorted.
const char *kStoredState = R"(lib = [l for l in s["libraries"] if l["vid"] == libvid][0]
slots = " ".join("-" if v is None else str(v) for v in lib["contents"])
drives = " ".join("%d:%s" % (d["vid"], d["tape"] if d["status"] == 2 else "-")
                  for d in sorted(s["drive_records"], key=lambda d: d["vid"]))
vault = " ".join(str(v) for v in sorted(s.get("vault", {}).get("vids", [])))
print("slots[%s] drives[%s] vault[%s]" % (slots, drives, vault))
)";

// The physical drive's UNLOAD answered with g_unload (0 good, else check condition 3 with that
// ASC/ASCQ); counts the unloads sent.
std::atomic<uint32_t> g_unload{0};
// Atomic because the exec function that counts and the test body that resets and reads the counter
// need not run on the same thread.
std::atomic<int> g_unloads{0};
// Takes the place of the SCSI exec function through TLESetScsiExec. Only opcode 0x1B is answered
// here; every other command goes on to the real function with its arguments unchanged. The answer
// is asynchronous, as for a real device: the function returns 0 for "sent", and the outcome
// arrives through post.
int unload_exec(int h, uint32_t len, const uint8_t *cdb, const brevan_bufferdesc *d, vdev_user_post_fn post,
                void *param, const uint8_t *key, uint32_t keylen) {
    if (cdb[0] != 0x1B) return brevan_vdev_scsiexec_key(h, len, cdb, d, post, param, key, keylen);
    ++g_unloads;
    auto *res = new vdev_result{};
    res->user_param = param;
    // Builds fixed-format sense data (0x70) with the high byte of the script value as ASC and the
    // low byte as ASCQ. For 0x5300, byte 12 becomes 0x53 and byte 13 becomes 0x00. With g_unload
    // at 0 the result keeps its zeroed status, which means good.
    if (uint32_t a = g_unload) {
        // Static because the result only points at the sense bytes and is read on another thread,
        // after this call may have returned.
        static uint8_t sense[18];
        memset(sense, 0, sizeof sense);
        sense[0] = 0x70;
        sense[2] = 3;
        sense[12] = uint8_t(a >> 8);
        sense[13] = uint8_t(a);
        res->status = kUnloadFailed;
        res->sense_data = sense;
        res->sense_data_length = sizeof sense;
    }
    // The result is handed over to whoever receives it and is freed through this destructor. It
    // must not be touched here once the thread has started, and the lambda below copies the
    // pointer rather than referring to the local variable.
    res->destructor = [](vdev_result *r) { delete r; };
    std::thread([post, res] { post(res); }).detach();
    return 0;
}

// memory() walks the live structures and stored() asks the repository reader, and both write the
// state in the same one-line form. One literal can therefore be checked against both sides, which
// is what expect_state does. A change to the format in one of them has to be made in the other as
// well.
class tle_mgmt_tapes_moves : public LibraryDisk {
  protected:
    void SetUp() override {
        LibraryDisk::SetUp();
        // Static, so the pointer passed to TLESetStoreHooks stays valid for as long as the hooks
        // are set, beyond the end of SetUp.
        static const tle_store_hooks hooks{TapeLocUpCall, V_DeleteTape};
        TLESetStoreHooks(&hooks);
        tle_phys_cmd_calls_reset();
    }
    void TearDown() override {
        // The hooks are taken out before the base class dismantles the repository, so the
        // tear-down itself sends no location notices or tape deletions through them.
        TLESetStoreHooks(nullptr);
        LibraryDisk::TearDown();
    }

    // Needed again after each detach and attach: the library pointer from before the detach must
    // not be used any more, so it is looked up afresh by VID.
    void use_lib(uint32_t vid) {
        libvid_ = vid;
        lib = V_LocateLib(vid);
    }
    // Command 2 has to come before command 23, because the support text supplies the drive model
    // that the new drive names. Vendor, product and revision must match the entry under [DRIVES]
    // to the letter. The text is copied first since the request takes a writable pointer and
    // kDevSupport is const.
    void sa_drive() {
        std::string text = kDevSupport;
        S_DEVSUPPORT_FILE f{int32_t(text.size()), &text[0]};
        ASSERT_EQ(0, cmd(2, &f));
        S_ADD_STANDALONE_VIRTUALDRIVE sa{};
        sa.RepID = kRepVID;
        sa.VID = kSADrive;
        strcpy(sa.DriveInfo.sVendorID, "ACMEDRV");
        strcpy(sa.DriveInfo.sProductID, "ULTRA-1");
        strcpy(sa.DriveInfo.sProductRevision, "A001");
        sa.DriveInfo.ucMediaType = 2;
        ASSERT_EQ(0, cmd(23, &sa));
    }
    // Looked up on every call instead of being kept, so that the helpers go on working after a
    // test has detached and attached the repository.
    static REP_CONTROL_BLOCK *rep() { return LocRepositoryFromRepID(kRepVID); }

    // The same summary from memory.
    std::string memory(uint32_t libvid = kLib) {
        // An unknown library gives a text that no expected state can equal, so the comparison
        // fails with a readable message instead of a null pointer being followed.
        PVIRTUAL_LIBRARY l = V_LocateLib(libvid);
        if (!l) return "<no library>";
        std::string out = "slots[";
        {
            // The library's lock covers the slot walk only. The inner block ends before LockVault
            // is called, so this function never holds both locks at once. A slot counts as filled
            // when its status is 1; with any other status it prints as "-".
            TLECmdActiveLock g(l);
            for (int i = 0; i < l->iNoSlots; ++i)
                out += (i ? " " : "") +
                       (l->pSlots[i].iSlotStatus == 1 ? std::to_string(l->pSlots[i].VID) : std::string("-"));
        }
        // The drives come from the repository's list rather than from the library, which is why
        // drives of other libraries and stand-alone ones show up too. The map puts them in VID
        // order, matching the sort in kStoredState. The cast in the loop works only while a link
        // points at the start of the next drive record.
        std::map<uint32_t, std::string> drives;
        for (auto *d = rep()->pVDrives; d; d = reinterpret_cast<VIRTUAL_TAPE_DRIVE *>(d->List.next))
            drives[d->VID] =
                d->iDriveStatus == 2 && d->pVirtualTape ? std::to_string(d->pVirtualTape->VID) : "-";
        out += "] drives[";
        bool first = true;
        for (auto &[vid, t] : drives) {
            out += (first ? "" : " ") + std::to_string(vid) + ":" + t;
            first = false;
        }
        // A repository without a vault prints "vault[]", the same as an empty vault. The VIDs are
        // copied under the vault lock and sorted after it is released; the sort makes the text
        // independent of the order of the list.
        std::vector<uint32_t> vault;
        LockVault();
        if (rep()->pVault)
            for (VAULT_ENTRY *e = rep()->pVault->pTapeList; e;
                 e = reinterpret_cast<VAULT_ENTRY *>(e->List.next))
                vault.push_back(e->VID);
        UnlockVault();
        std::sort(vault.begin(), vault.end());
        out += "] vault[";
        for (size_t i = 0; i < vault.size(); ++i) out += (i ? " " : "") + std::to_string(vault[i]);
        return out + "]";
    }
    std::string stored(uint32_t libvid = kLib) {
        // The program run on the reader's summary is one assignment, such as "libvid = 100",
        // followed by the shared script. Starting rc at -1 makes the check fail even if no exit
        // code is ever stored, and the reader's output is then shown as the reason.
        int rc = -1;
        std::string s = over_repo("libvid = " + std::to_string(libvid) + "\n" + kStoredState, &rc);
        EXPECT_EQ(0, rc) << s;
        return s;
    }
    // The state in memory is the expected one and (on_device) the device holds the same. A refusal
    // that wrote anything shows at the next check of the device.
    void expect_state(const std::string &want, bool on_device = true, uint32_t libvid = kLib) {
        EXPECT_EQ(want, memory(libvid));
        if (on_device) {
            EXPECT_EQ(want, stored(libvid));
        }
    }

    // The independent tape reader's summary field of a tape's device.
    std::string tape_field(uint32_t vid, const std::string &key) const {
        return over_tape(vid, "print(s[\"" + key + "\"])");
    }

    // Keeps just the parameters of each event with this id, so that a whole sequence of events can
    // be compared with a literal list. A missing, extra or reordered event then fails the
    // comparison.
    static std::vector<std::vector<std::string>> params_of(int id) {
        std::vector<std::vector<std::string>> out;
        for (const TleEvent &e : tle_test_events_of(id)) out.push_back(e.params);
        return out;
    }
};

using Params = std::vector<std::vector<std::string>>;

// One library with two drives and an empty slot at the end: each row is a command through the table
// and its answer; refusals change nothing, and after every row the device holds what memory holds.
TEST_F(tle_mgmt_tapes_moves, MovesInsideALibrary) {
    make_lib(0, kSlots, 2, 2);
    tape(0, 2001, "MOVA");
    tape(1, 2002, "MOVB");
    tape(2, 2003, "MOVC");
    // Returns the command as a function to be run later, since the rows are built before any of
    // them is executed. Codes 27 and 28 share one request of library, drive and slot: the slot is
    // the source for 27 and the destination for 28. Capturing by value keeps the arguments alive
    // after this call has returned.
    auto slot_drive = [](int code, uint32_t lib, uint32_t drive, int slot) {
        return [=] {
            S_MOVE_TAPEFROMSLOTTODRIVE r{lib, drive, slot};
            return cmd(code, &r);
        };
    };
    auto s2d = [&](uint32_t d, int s) { return slot_drive(27, kLib, d, s); };
    auto d2s = [&](uint32_t d, int s) { return slot_drive(28, kLib, d, s); };
    auto s2s = [](uint32_t lib, int from, int to) {
        return [=] {
            S_MOVE_TAPEFROMSLOTTOSLOT r{lib, from, to};
            return cmd(31, &r);
        };
    };
    struct Row {
        const char *what;
        std::function<int()> run;
        int want;
        const char *trace;
        std::string state;
        const char *notice;  // the location notice of a move that succeeded
    };
    // Each state is the one before it after a single successful move: s1 has 2001 loaded from slot
    // 0 into drive 101, s2 has 2002 moved from slot 1 to slot 5, s3 has 2001 unloaded from drive
    // 101 into slot 3, and s4 has it loaded from there into drive 102.
    const std::string s0 = "slots[2001 2002 2003 - - -] drives[101:- 102:-] vault[]";
    const std::string s1 = "slots[- 2002 2003 - - -] drives[101:2001 102:-] vault[]";
    const std::string s2 = "slots[- - 2003 - - 2002] drives[101:2001 102:-] vault[]";
    const std::string s3 = "slots[- - 2003 2001 - 2002] drives[101:- 102:-] vault[]";
    const std::string s4 = "slots[- - 2003 - - 2002] drives[101:- 102:2001] vault[]";
    // The rows depend on their order, as each starts from the state the previous one left. 0x3B0E
    // is the SCSI additional sense for an empty source element. In s1, slot 0 is empty but is
    // still the home of loaded tape 2001, so moving 2002 there is refused with 170. An unload need
    // not go home: 2001 leaves slot 0 and returns to slot 3. The notices carry location, library,
    // slot and drive; for a loaded tape the slot is the one it was loaded from.
    const Row rows[] = {
        {"slot to drive", s2d(101, 0), 0, nullptr, s1, "tapelocation 2001 [MOVA] 2 100 0 101"},
        {"from the home slot of a loaded tape", s2d(102, 0), 0x3B0E, nullptr, s1, nullptr},
        {"into a loaded drive", s2d(101, 1), 133, nullptr, s1, nullptr},
        {"a slot one past the last", s2d(102, kSlots), 103, "TLE_ERROR: Invalid Slot Number", s1, nullptr},
        {"a negative slot", s2d(102, -1), 103, "TLE_ERROR: Invalid Slot Number", s1, nullptr},
        {"a drive of no library", s2d(999, 1), 103, "TLE_ERROR: Cannot find drive 999 in Lib 100", s1,
         nullptr},
        {"onto the home slot of a loaded tape", s2s(kLib, 1, 0), 170,
         "TLE_ERROR: Moving tape to home slot of another tape in a drive, Lib 100, Src Slot 1, Dest Slot 0",
         s1, nullptr},
        {"onto a full slot", s2s(kLib, 1, 2), 170,
         "TLE_ERROR: Moving tape to home slot of another tape in a drive, Lib 100, Src Slot 1, Dest Slot 2",
         s1, nullptr},
        {"slot to slot past the last", s2s(kLib, 1, kSlots), 103, nullptr, s1, nullptr},
        {"slot to slot", s2s(kLib, 1, 5), 0, nullptr, s2, "tapelocation 2002 [MOVB] 1 100 5 -1"},
        {"from an empty slot", s2s(kLib, 3, 4), 0x3B0E, nullptr, s2, nullptr},
        {"drive to another slot", d2s(101, 3), 0, nullptr, s3, "tapelocation 2001 [MOVA] 1 100 3 -1"},
        {"from an empty drive", d2s(101, 0), 0x3B0E, nullptr, s3, nullptr},
        {"drive to slot past the last", d2s(101, kSlots), 103, nullptr, s3, nullptr},
        {"the tape into the second drive", s2d(102, 3), 0, nullptr, s4,
         "tapelocation 2001 [MOVA] 2 100 3 102"},
        {"drive to a full slot", d2s(102, 2), 133, nullptr, s4, nullptr},
        {"slot to drive, no library", slot_drive(27, 999, 101, 0), 103,
         "TLE_ERROR: MoveTape: Neither virtual nor physical library", s4, nullptr},
        {"slot to slot, no library", s2s(999, 0, 1), 103, "TLE_ERROR: Invalid LibVID 999", s4, nullptr},
    };
    // Checks the starting point on both sides first, so that a fault in the set-up is not blamed
    // on the first row.
    expect_state(s0);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The count is taken before the command because a trace can occur in more than one row:
        // "Invalid Slot Number" is expected for slot 6 and again for slot -1. What is tested is
        // exactly one more occurrence, not mere presence.
        int traced_before = r.trace ? traced(r.trace) : 0;
        EXPECT_EQ(r.want, r.run()) << errors();
        if (r.trace) {
            EXPECT_EQ(traced_before + 1, traced(r.trace));
        }
        expect_state(r.state, r.want == 0);
        // Waits for the log line instead of reading the log once, because the daemon writes it and
        // not the command that has just returned.
        if (r.notice) {
            EXPECT_TRUE(mgtd->wait_log(r.notice)) << mgtd->log();
        }
    }
    // The drive record keeps where its tape came from, so the home slot survives a re-attach.
    ASSERT_EQ(0, detach_cmd());
    attach_fully();
    use_lib(kLib);
    // The last three rows are refusals, after which the device was not read. Attaching again
    // builds the memory state from the device, so getting s4 back also shows that those refusals
    // stored nothing that changes it.
    EXPECT_EQ(s4, memory());
    // The drive keeps an element address and not a slot number. Tape 2001 was last loaded from
    // slot 3, hence kFirstSlot + 3, although it first came from slot 0.
    EXPECT_EQ(kFirstSlot + 3, lib->pDrives[1]->iSrcEleAddr);
}

// A physical library of the placeholder lists: the moves reach their placeholders with the
// elements of the record, and each keeps the barcodes of slots and drives as the move left them.
class tle_mgmt_tapes_moves_phys : public tle_mgmt_tapes_moves {
  protected:
    // The first three are the library and its two drives. kLoose is a drive that is set up without
    // a library, for the row that must refuse a drive from outside.
    static constexpr uint32_t kPLib = 700, kPDrive = 701, kPDrive2 = 702, kLoose = 709;
    _LCB *pl = nullptr;
    _DCB *pd[3] = {};

    // Builds the physical library by hand: four slots from element 1000 and drives from element
    // 500, so slot 3 is element 1003 and the second drive is 501. These addresses come back in the
    // expected P_MoveMedium calls. The placeholder answers for P_InitLib and P_InitDrive have to
    // be set before those functions are called, or the asserts on them would depend on whatever
    // the placeholders answer by default.
    void SetUp() override {
        tle_mgmt_tapes_moves::SetUp();
        pl = P_AllocLCB();
        ASSERT_NE(nullptr, pl);
        pl->iNoSlots = 4;
        pl->iFirstSlotEleAddr = 1000;
        pl->iFirstDriveEleAddr = 500;
        // calloc leaves each slot unlocked and with an empty barcode, which the checks after every
        // row rely on. Both arrays belong to the library record once they are set and are not
        // freed by the fixture itself.
        pl->pSlots = static_cast<_PHYSSLOT *>(calloc(4, sizeof(_PHYSSLOT)));
        pl->pDrives = static_cast<_DCB **>(calloc(TLE_PLIB_MAX_DRIVES, sizeof(_DCB *)));
        // Slots 0 to 2 are full, with barcodes PHY000 to PHY002. Slot 3 is empty and is the free
        // destination for the slot-to-slot rows.
        for (int i = 0; i < 4; ++i) {
            pl->pSlots[i].iSlotNumber = i;
            pl->pSlots[i].iSlotStatus = i == 3 ? 0 : 1;
            if (i != 3) snprintf(pl->pSlots[i].sBarCode, 13, "PHY%03d", i);
        }
        // Listed as if the subsystem had set them up.
        tle_phys_placeholder_set("P_InitLib", 0);
        tle_phys_placeholder_set("P_InitDrive", 0);
        TLESetScsiExec(unload_exec);
        ASSERT_EQ(0u, P_InitLib(kPLib, kClient, pl));
        const uint32_t vids[3] = {kPDrive, kPDrive2, kLoose};
        // The first two drives are entered in the library's array and counted as free, which gives
        // the iFreeDrives value of 2 that each row must leave behind. The third is set up as
        // stand-alone with a null library and stays out of the array.
        for (int i = 0; i < 3; ++i) {
            pd[i] = P_AllocDrive();
            ASSERT_NE(nullptr, pd[i]);
            pd[i]->iDriveEleAddr = 500 + i;
            pd[i]->iDriveStatus = 1;
            ASSERT_EQ(0u, P_InitDrive(vids[i], kClient, i == 2, i == 2 ? nullptr : pl, pd[i]));
            if (i < 2) {
                pl->pDrives[pl->iDrivesInLib++] = pd[i];
                ++pl->iFreeDrives;
            }
        }
    }
    void TearDown() override {
        // The real exec function is put back first, so nothing done during the clean-up can reach
        // unload_exec. The records added by this class then go before the base fixture they were
        // built on.
        TLESetScsiExec(nullptr);
        P_CleanUpPDHOfRep(0);  // frees the library's slot and drive arrays too
        tle_mgmt_tapes_moves::TearDown();
    }
    // Prints the four slots, then the two library drives, as in "[PHY000] [PHY001] [PHY002] [] |
    // [] []". The loose drive is left out, since no row may load it.
    std::string barcodes() const {
        std::string out;
        for (int i = 0; i < 4; ++i) out += std::string(i ? " " : "") + "[" + pl->pSlots[i].sBarCode + "]";
        return out + " | [" + pd[0]->sBarCode + "] [" + pd[1]->sBarCode + "]";
    }
};

TEST_F(tle_mgmt_tapes_moves_phys, PhysicalMovesAsRows) {
    struct Row {
        const char *what;
        int code;
        uint32_t a;
        int b, c;  // drive or source slot, slot or destination slot
        // Answers for the placeholder operations in this row, by name. "P_SCSIUnload" is the
        // exception: it is no placeholder but the value for g_unload, so the unload goes through
        // the SCSI path and unload_exec.
        std::map<std::string, uint32_t> script;
        std::function<void()> pre;
        int want;
        std::vector<std::string> calls;
        int unloads;  // UNLOAD commands sent
        std::string barcodes;
    };
    // Marks a drive as loaded by writing its record directly, with the home slot given as an
    // element address: load(1, 2) makes element 1002 the home of the second drive's tape. The
    // inner lambda copies both arguments, so it can run long after it was made.
    auto load = [this](int d, int home) {
        return [this, d, home] {
            pd[d]->iDriveStatus = 2;
            pd[d]->iHomeSlotEleAddr = 1000 + home;
        };
    };
    // Expected barcodes over the table. b1: loading from slot 1 copies PHY001 to the drive and
    // leaves it in the slot. b2: unloading to slot 0 writes PHY001 there and leaves it in the
    // drive. b3: the move from slot 1 to slot 3 carries the barcode over and clears the source.
    const std::string b0 = "[PHY000] [PHY001] [PHY002] [] | [] []";
    const std::string b1 = "[PHY000] [PHY001] [PHY002] [] | [PHY001] []";
    const std::string b2 = "[PHY001] [PHY001] [PHY002] [] | [PHY001] []";
    const std::string b3 = "[PHY001] [] [PHY002] [PHY001] | [PHY001] []";
    // The records are kept from row to row: the loaded state set by the home slot row serves the
    // unloads after it, and slot 2 stays the home of drive 702 for the later 170. Invalid requests
    // must fail with no call logged, so before anything is reserved. Lower statuses are not all
    // passed on: a load status of 204 is returned as it is but 5 becomes 144, and a failed
    // P_MoveMedium gives 144 on an unload but its own 0x3B0E between slots. After a failed UNLOAD
    // no P_MoveMedium may follow.
    const std::vector<Row> rows = {
        {"load",
         27,
         kPLib,
         int(kPDrive),
         1,
         {{"P_LoadTape", 0}},
         nullptr,
         0,
         {"P_LockDrive 701", "P_LoadTape 700 701 [] 1"},
         1,
         b1},
        {"load from slot 4 of 4", 27, kPLib, int(kPDrive), 4, {}, nullptr, 103, {}, 0, b1},
        {"load into a drive that cannot be locked",
         27,
         kPLib,
         int(kPDrive2),
         0,
         {{"P_LockDrive", 1}},
         nullptr,
         103,
         {"P_LockDrive 702"},
         0,
         b1},
        {"a cleaning cartridge",
         27,
         kPLib,
         int(kPDrive2),
         0,
         {{"P_LoadTape", 204}},
         nullptr,
         204,
         {"P_LockDrive 702", "P_LoadTape 700 702 [] 0"},
         1,
         b1},
        {"a failed load",
         27,
         kPLib,
         int(kPDrive2),
         0,
         {{"P_LoadTape", 5}},
         nullptr,
         144,
         {"P_LockDrive 702", "P_LoadTape 700 702 [] 0"},
         1,
         b1},
        {"unload onto the home slot of another loaded drive",
         28,
         kPLib,
         int(kPDrive),
         2,
         {},
         [&] { load(0, 1)(), load(1, 2)(); },
         170,
         {},
         0,
         b1},
        {"unload from a drive outside the library", 28, kPLib, int(kLoose), 3, {}, nullptr, 103, {}, 0, b1},
        {"unload from an unknown drive", 28, kPLib, 799, 3, {}, nullptr, 103, {}, 0, b1},
        {"unload from a busy drive",
         28,
         kPLib,
         int(kPDrive),
         0,
         {{"P_LockDrive", 1}},
         nullptr,
         109,
         {"P_LockDrive 701"},
         0,
         b1},
        {"a failed unload",
         28,
         kPLib,
         int(kPDrive),
         0,
         {{"P_SCSIUnload", 0x5300}},
         nullptr,
         int(kUnloadFailed),
         {"P_LockDrive 701"},
         1,
         b1},
        {"a failed move out of the drive",
         28,
         kPLib,
         int(kPDrive),
         0,
         {{"P_SCSIUnload", 0}, {"P_MoveMedium", 0x3B0D}},
         nullptr,
         144,
         {"P_LockDrive 701", "P_MoveMedium 700 500 1000 1"},
         1,
         b1},
        {"unload to slot 0",
         28,
         kPLib,
         int(kPDrive),
         0,
         {{"P_SCSIUnload", 0}, {"P_MoveMedium", 0}},
         nullptr,
         0,
         {"P_LockDrive 701", "P_MoveMedium 700 500 1000 1"},
         1,
         b2},
        {"slot to slot onto the home slot of a loaded drive", 31, kPLib, 1, 2, {}, nullptr, 170, {}, 0, b2},
        {"slot to slot past the last", 31, kPLib, 1, 4, {}, nullptr, 103, {}, 0, b2},
        {"a slot that cannot be locked",
         31,
         kPLib,
         1,
         3,
         {{"P_LockSlot", 0xFFFFFFFFu}},
         nullptr,
         110,
         {"P_LockSlot 700 1"},
         0,
         b2},
        {"a failed slot move",
         31,
         kPLib,
         1,
         3,
         {{"P_LockSlot", 0}, {"P_LockEmptySlot", 0}, {"P_MoveMedium", 0x3B0E}},
         nullptr,
         0x3B0E,
         {"P_LockSlot 700 1", "P_LockEmptySlot 700 3", "P_MoveMedium 700 1001 1003 1"},
         2,
         b2},
        {"slot to slot",
         31,
         kPLib,
         1,
         3,
         {{"P_LockSlot", 0}, {"P_LockEmptySlot", 0}, {"P_MoveMedium", 0}},
         nullptr,
         0,
         {"P_LockSlot 700 1", "P_LockEmptySlot 700 3", "P_MoveMedium 700 1001 1003 1"},
         2,
         b3},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Clears the scripted answers, the call log and the unload counters so that nothing
        // scripted for one row reaches the next. The library and drive records are deliberately
        // not reset.
        tle_phys_placeholder_reset();
        tle_phys_cmd_calls_reset();
        g_unload = 0;
        g_unloads = 0;
        // The records have no device behind them: the drive's reservation is the flag alone.
        tle_phys_placeholder_set("P_LockDrive", 0);
        // Applied after the default answer for P_LockDrive, so a row such as the busy drive can
        // replace that 0 with its own status.
        for (auto &[op, st] : r.script) {
            if (op == "P_SCSIUnload") g_unload = st;
            else tle_phys_placeholder_set(op.c_str(), st);
        }
        if (r.pre) r.pre();
        int rc;
        // The two requests differ in type. Code 31 takes two slot numbers, which may be out of
        // range and stay signed, while 27 and 28 take a drive VID in the second field, hence the
        // cast.
        if (r.code == 31) {
            S_MOVE_TAPEFROMSLOTTOSLOT m{r.a, r.b, r.c};
            rc = cmd(31, &m);
        } else {
            S_MOVE_TAPEFROMSLOTTODRIVE m{r.a, uint32_t(r.b), r.c};
            rc = cmd(r.code, &m);
        }
        EXPECT_EQ(r.want, rc);
        EXPECT_EQ(r.calls, tle_phys_cmd_calls());
        // The row's number is compared for code 28 only. For loads and slot moves the expected
        // count is 0, whatever the row holds in that field.
        EXPECT_EQ(r.code == 28 ? r.unloads : 0, g_unloads.load());
        // Whatever the move reserved is released again.
        EXPECT_FALSE(P_DriveReserved(pd[0]));
        // Holds for failed rows as well as successful ones: a command that reserved a drive or
        // slot and then failed has to give it back, or the following rows would start from a wrong
        // state.
        EXPECT_EQ(2, pl->iFreeDrives);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(0, pl->pSlots[i].bLocked + 0) << "slot " << i;
        EXPECT_EQ(r.barcodes, barcodes());
    }
}

// The vault commands one after another on a library, a second library and a stand-alone drive.
TEST_F(tle_mgmt_tapes_moves, VaultMovesAsRows) {
    // Library 110 is made first because tape() fills the library made last, and the remaining
    // tapes belong in library 100. Its only slot is filled with 2010, which gives the row for a
    // library without an empty slot its answer of 119.
    make_lib(0, 1, 1, 1, "ACME", "CHANGER", 0, kLib2);
    tape(0, 2010, "OTHER0");
    make_lib(0, kSlots, 2, 2);
    tape(0, 2001, "VLTA");
    tape(1, 2002, "VLTB");
    tape(2, 2003, "VLTC");
    tape(3, 2004, "VLTD");
    sa_drive();

    // The first field may name a library or a drive: the rows pass 100, the library drive 102,
    // which stands for its library, and the stand-alone drive 300.
    auto to_vault = [](uint32_t vid, uint32_t t) {
        return [=] {
            S_MOVE_TAPETOVIRTUALVAULT r{vid, t};
            return cmd(32, &r);
        };
    };
    auto to_drive = [](uint32_t d, uint32_t t) {
        return [=] {
            S_VIMPORT_TAPETO_DRIVE r{d, t};
            return cmd(40, &r);
        };
    };
    // Code 39 writes the slot it used back into its request, which is local to the lambda, so the
    // number is copied out here for the check in the loop. Asked for slot 3, which is full, the
    // command reports 0. On a refusal the requested slot is expected back unchanged.
    int reported_slot = -1;
    auto to_lib = [&](uint32_t l, uint32_t t, int slot) {
        return [=, &reported_slot] {
            S_VIMPORT_TAPETO_LIB r{l, t, slot};
            int rc = cmd(39, &r);
            reported_slot = r.iSlotNo;
            return rc;
        };
    };
    // The request is zeroed first, and memcpy copies the barcode without its terminator, so the
    // zero bytes end the string. The capacity is 200 MiB (200 << 20 = 209715200 bytes), of which
    // none is allocated.
    auto add = [](uint32_t repid, uint32_t t, const char *bc, uint8_t media = 2) {
        return [=] {
            S_ADD_TAPETO_VAULT r{};
            r.RepID = repid;
            r.TapeVID = t;
            r.TapeProp.ucMediaType = media;
            r.TapeProp.bTapeOnDemand = 1;  // no space: nothing is written to a device
            r.TapeProp.ullMaxCapacityB = 200ull << 20;
            memcpy(r.TapeProp.sBarCode, bc, strlen(bc));
            return cmd(37, &r);
        };
    };
    auto del = [](uint32_t t) {
        return [=] {
            S_DEL_TAPEFROM_VIRTUAL_VAULT r{0, t};
            return cmd(38, &r);
        };
    };
    auto load = [](uint32_t d, int slot) {
        return [=] {
            S_MOVE_TAPEFROMSLOTTODRIVE r{kLib, d, slot};
            return cmd(27, &r);
        };
    };
    // The answer stays in force until another row changes it, as this table resets no placeholders
    // between rows. That is why each job(1) row is followed directly by one with job(0).
    auto job = [](uint32_t st) {
        return [=] { tle_phys_placeholder_set("CheckIfAnyJobsRunningOnVTape", st); };
    };

    struct Row {
        const char *what;
        std::function<void()> pre;
        std::function<int()> run;
        int want;
        const char *trace;
        std::string state;
        const char *notice;
        // The default of -1 means that the row does not check a reported slot.
        int slot = -1;  // the slot code 39 reports
    };
    // Again each row starts where the last one ended. To make the vault refuse a tape, an entry
    // with VID 2001 is added while the real 2001 sits in drive 300: moving it then fails with 103,
    // and the drive must still hold the tape afterwards. Deleting the entry clears the way for the
    // same move later on. A job that uses the tape makes both imports fail with 110, whereas
    // adding such a tape answers 0 but leaves the vault as it was.
    const std::vector<Row> rows = {
        {"a slot tape to the vault", nullptr, to_vault(kLib, 2001), 0, nullptr,
         "slots[- 2002 2003 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2001]",
         "tapelocation 2001 [VLTA] 3 -1 -1 -1"},
        {"load another", nullptr, load(101, 1), 0, nullptr,
         "slots[- - 2003 2004 - -] drives[101:2002 102:- 111:- 300:-] vault[2001]", nullptr},
        {"a loaded tape goes home, then to the vault", nullptr, to_vault(kLib, 2002), 0, nullptr,
         "slots[- - 2003 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2001 2002]",
         "tapelocation 2002 [VLTB] 3 -1 -1 -1"},
        {"named by a library drive", nullptr, to_vault(102, 2003), 0, nullptr,
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2001 2002 2003]", nullptr},
        {"an unknown tape", nullptr, to_vault(kLib, 9999), 103,
         "TLE_ERROR: MoveTapeToVault: Invalid TapeVID 9999",
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2001 2002 2003]", nullptr},
        {"a tape of another library", nullptr, to_vault(kLib, 2010), 103,
         "TLE_ERROR: Specified tape is not in specified lib..",
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2001 2002 2003]", nullptr},
        {"an unknown VID", nullptr, to_vault(4242, 2004), 103, "TLE_ERROR: MoveTapeToVault: Invalid VID 4242",
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2001 2002 2003]", nullptr},
        {"an empty stand-alone drive", nullptr, to_vault(kSADrive, 2004), 125,
         "TLE_ERROR: Drive 300 is not loaded",
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2001 2002 2003]", nullptr},
        {"from the vault into the stand-alone drive", nullptr, to_drive(kSADrive, 2001), 0, nullptr,
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:2001] vault[2002 2003]",
         "tapelocation 2001 [VLTA] 2 -1 -1 300"},
        {"a vault entry with the drive's tape VID", nullptr, add(kRepVID, 2001, "DUP01"), 0, nullptr,
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:2001] vault[2001 2002 2003]", nullptr},
        {"a drive's tape the vault refuses is loaded back", nullptr, to_vault(kSADrive, 2001), 103,
         "TLE_ERROR: AddTapeToVault failed 103",
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:2001] vault[2001 2002 2003]", nullptr},
        {"that entry deleted", nullptr, del(2001), 0, nullptr,
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:2001] vault[2002 2003]", nullptr},
        {"into a loaded drive", nullptr, to_drive(kSADrive, 2002), 2, nullptr,
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:2001] vault[2002 2003]", nullptr},
        {"another tape than the drive's", nullptr, to_vault(kSADrive, 2002), 103,
         "TLE_ERROR: MoveTapeToVault: Invalid TapeVID 2002",
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:2001] vault[2002 2003]", nullptr},
        {"the stand-alone drive's tape to the vault", nullptr, to_vault(kSADrive, 2001), 0, nullptr,
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2001 2002 2003]", nullptr},
        {"into a library drive", nullptr, to_drive(101, 2001), 103,
         "TLE_ERROR: VImportTape: Drive 101 is not a standalone drive",
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2001 2002 2003]", nullptr},
        {"a tape not in the vault into the drive", nullptr, to_drive(kSADrive, 2004), 106,
         "TLE_ERROR: Tape 2004 not in vault",
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2001 2002 2003]", nullptr},
        {"into the drive while a job uses the tape", job(1), to_drive(kSADrive, 2001), 110, nullptr,
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2001 2002 2003]", nullptr},
        {"into slot iNoSlots", job(0), to_lib(kLib, 2001, kSlots), 103, "TLE_ERROR: Invalid Slot Number 6",
         "slots[- - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2001 2002 2003]", nullptr, kSlots},
        {"into a full slot: the first empty one", nullptr, to_lib(kLib, 2001, 3), 0,
         "TLE_INFO: VImportTape: Slot 3 is not empty, moving tape to empty slot 0",
         "slots[2001 - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2003]",
         "tapelocation 2001 [VLTA] 1 100 0 -1", 0},
        {"a tape no longer in the vault", nullptr, to_lib(kLib, 2001, 1), 103,
         "TLE_ERROR: VImportTape: Tape 2001 not in vault",
         "slots[2001 - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2003]", nullptr, 1},
        {"into an unknown library", nullptr, to_lib(999, 2002, 1), 103,
         "TLE_ERROR: VImportTape: Cannot locate lib 999",
         "slots[2001 - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2003]", nullptr, 1},
        {"into a library while a job uses the tape", job(1), to_lib(kLib, 2002, 1), 110, nullptr,
         "slots[2001 - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2003]", nullptr, 1},
        {"into a library without an empty slot", job(0), to_lib(kLib2, 2002, 0), 119,
         "TLE_ERROR: Cannot find free slot in lib 110",
         "slots[2001 - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2003]", nullptr, 0},
        {"out of the vault", nullptr, del(2003), 0, nullptr,
         "slots[2001 - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002]", nullptr},
        {"out of the vault twice", nullptr, del(2003), 103,
         "TLE_ERROR: DelTapeFromVault: Tape 2003 not in vault",
         "slots[2001 - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002]", nullptr},
        {"a new tape without space", nullptr, add(kRepVID, 2020, "NEW20"), 0, nullptr,
         "slots[2001 - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2020]",
         "tapelocation 2020 [NEW20] 3 -1 -1 -1"},
        {"a VID the vault holds", nullptr, add(kRepVID, 2020, "NEW20B"), 103, nullptr,
         "slots[2001 - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2020]", nullptr},
        {"a tape a job uses is ignored", job(1), add(kRepVID, 2021, "NEW21"), 0,
         "TLE_INFO: AddTapeToVault: Tape 2021, Ignored since the tape is in import job queue",
         "slots[2001 - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2020]", nullptr},
        {"into an unknown repository", job(0), add(77, 2021, "NEW21"), 103, nullptr,
         "slots[2001 - - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2020]", nullptr},
        {"a tape without space into a slot", nullptr, to_lib(kLib, 2020, 1), 0, nullptr,
         "slots[2001 2020 - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002]",
         "tapelocation 2020 [NEW20] 1 100 1 -1", 1},
        {"a barcode the library has", nullptr, add(kRepVID, 2021, "VLTD"), 0, nullptr,
         "slots[2001 2020 - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2021]", nullptr},
        {"its import", nullptr, to_lib(kLib, 2021, 2), 148,
         "TLE_ERROR: VImportTape: Tape [VLTD] already exists",
         "slots[2001 2020 - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2021]", nullptr, 2},
        {"other media", nullptr, add(kRepVID, 2022, "MEDIA7", 7), 0, nullptr,
         "slots[2001 2020 - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2021 2022]", nullptr},
        {"other media into the library", nullptr, to_lib(kLib, 2022, 2), 124,
         "TLE_ERROR: VImportTape: Incompatible media VaultTape -7  LibType -2",
         "slots[2001 2020 - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2021 2022]", nullptr, 2},
        {"other media into the drive", nullptr, to_drive(kSADrive, 2022), 124,
         "TLE_ERROR: Incompatible Media 7",
         "slots[2001 2020 - 2004 - -] drives[101:- 102:- 111:- 300:-] vault[2002 2021 2022]", nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.pre) r.pre();
        int traced_before = r.trace ? traced(r.trace) : 0;
        EXPECT_EQ(r.want, r.run()) << errors();
        if (r.trace) {
            EXPECT_EQ(traced_before + 1, traced(r.trace));
        }
        // Compared on refused rows too, as long as the row names a slot.
        if (r.slot >= 0) {
            EXPECT_EQ(r.slot, reported_slot);
        }
        expect_state(r.state, r.want == 0);
        if (r.notice) {
            EXPECT_TRUE(mgtd->wait_log(r.notice)) << mgtd->log();
        }
    }
    // One event for each successful move to the vault, with the VID the command named: 2003 was
    // addressed through drive 102, so 102 is recorded and not 100. The refused moves, including
    // the one that loaded its tape back, add no event.
    EXPECT_EQ(Params({{"2001", "100"}, {"2002", "100"}, {"2003", "102"}, {"2001", "300"}}), params_of(40062));
    // The third parameter is the slot really used: 0 for tape 2001, although slot 3 was asked for.
    EXPECT_EQ(Params({{"2001", "100", "0"}, {"2020", "100", "1"}}), params_of(40063));
    EXPECT_EQ(Params({{"2001", "300"}}), params_of(40064));
    // Tapes 2001, 2020 and 2004 are left in the library. The count has to follow the tapes that
    // went to the vault as well as those that came back.
    EXPECT_EQ(3, lib->iNoTapes);

    // What the commands stored is what the next attach finds.
    const std::string last = memory();
    ASSERT_EQ(0, detach_cmd());
    attach_fully();
    use_lib(kLib);
    EXPECT_EQ(last, memory());
    // Checks contents that the state string does not show. Tape 2020 in slot 1 was created in the
    // vault and never belonged to a library before its import, so its parent must have been stored
    // by that command.
    EXPECT_EQ("VLTA", std::string(lib->pSlots[0].pVirtualTape->sBarCode));
    EXPECT_EQ(kLib, lib->pSlots[1].pVirtualTape->ParentLibVID);
}

// A tape leaving for the vault raises the IE-accessed attention, one coming from it the door-opened
// one; each is reported once to the next host command.
TEST_F(tle_mgmt_tapes_moves, UnitAttentions) {
    make_lib(0, kSlots, 2, 1);
    tape(0, 2001, "UAA");
    // Six zero bytes are TEST UNIT READY, which changes nothing and reports a pending unit
    // attention.
    const std::vector<uint8_t> tur(6, 0);
    // Uses up attentions left over from the set-up, at most three, stopping at the first good
    // status. Without this the first check below could see an older attention instead of the one
    // raised by the move.
    for (int i = 0; i < 3 && host(tur).status != 0; ++i) {
    }
    S_MOVE_TAPETOVIRTUALVAULT v{kLib, 2001};
    ASSERT_EQ(0, cmd(32, &v));
    // Sense key 6 is unit attention, and 28/01 says an import or export element was accessed. The
    // second command must succeed, as the first one has consumed the attention.
    EXPECT_EQ("6/28/01", host(tur).kcq);
    EXPECT_EQ("status 0", host(tur).kcq);
    S_VIMPORT_TAPETO_LIB i{kLib, 2001, 4};
    ASSERT_EQ(0, cmd(39, &i));
    // 28/00 is the not-ready to ready change, reported here for the tape that arrived in slot 4,
    // and again only once.
    EXPECT_EQ("6/28/00", host(tur).kcq);
    EXPECT_EQ("status 0", host(tur).kcq);
}

// Code 36's list: at most iAllocated entries of vault fields, none (and no list) for 0 or less.
TEST_F(tle_mgmt_tapes_moves, ListOfTheVault) {
    make_lib(0, kSlots, 2, 1);
    tape(0, 2001, "LSTA");
    tape(1, 2002, "LSTB");
    tape(2, 2003, "LSTC");
    for (uint32_t t : {2001u, 2002u, 2003u}) {
        S_MOVE_TAPETOVIRTUALVAULT v{kLib, t};
        ASSERT_EQ(0, cmd(32, &v));
    }
    // The vault holds three tapes, so room for 2 returns 2, while 3 and 50 both return 3. Room for
    // 0 or -1 is no error: the answer is 0 with nothing returned. Repository 99 does not exist and
    // gives 108.
    struct Row {
        uint32_t rep;
        int allocated, want, returned;
    } rows[] = {{kRepVID, 2, 0, 2}, {kRepVID, 3, 0, 3},  {kRepVID, 50, 0, 3},
                {kRepVID, 0, 0, 0}, {kRepVID, -1, 0, 0}, {99, 2, 108, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE("iAllocated " + std::to_string(r.allocated) + " rep " + std::to_string(r.rep));
        // The output fields start with wrong values, a count of -7 and a non-null list, so the
        // checks show that the command sets both itself, on the refusal for repository 99 as well.
        VTAPE_INFO stale{};
        S_GET_TAPELIST_IN_VAULT l{r.rep, r.allocated, -7, &stale};
        EXPECT_EQ(r.want, cmd(36, &l));
        EXPECT_EQ(r.returned, l.iReturned);
        EXPECT_EQ(r.returned == 0, l.pTapeList == nullptr);
        for (int k = 0; k < l.iReturned; ++k) {
            // Entry k must be the k-th tape sent to the vault, for example 2002 with barcode LSTB
            // for k = 1. ParentLibVID is still the library the tape came from, although its
            // location is now 3, the vault.
            const VTAPE_INFO &e = l.pTapeList[k];
            EXPECT_EQ(2001u + uint32_t(k), e.VID);
            EXPECT_EQ(std::string("LST") + char('A' + k), e.sBarCode);
            EXPECT_EQ(3u, e.uiTapeLocation);
            EXPECT_EQ(0u, e.uiTapeStatus);
            EXPECT_EQ(kLib, e.ParentLibVID);
            EXPECT_EQ(kTapeBytes, uint64_t(e.ullMaxCapacityB));
            EXPECT_EQ(2, e.ucMediaType);
        }
        // The list is allocated by the command and belongs to the caller afterwards. For the rows
        // without a list this is free of a null pointer, which does nothing.
        free(l.pTapeList);
    }
}

// Code 37 for a tape that has space: its header is read, cleared of a running replication, and
// rewritten with the command's VID and write protection; the tape then comes back into a slot from
// its device, as the independent tape reader sees it.
TEST_F(tle_mgmt_tapes_moves, AddExistingTapeToTheVault) {
    make_lib(0, kSlots, 2, 1);
    add_tape_device(2030);
    VIRTUAL_TAPE *t = nullptr;
    ASSERT_EQ(0u, AllocVirtualTapeStruct(&t));
    TAPE_PROPERTY p{};
    p.ucMediaType = 2;
    p.ullMaxCapacityB = p.ullAllocatedSizeB = kTapeBytes;
    // Puts a proper header for VID 2030 on the device first, so that only the two fields changed
    // below differ from a normal tape.
    ASSERT_EQ(0u, V_PrepNewTape(kClient, 2030, "OLDHDR", t, &p));
    // A header that names another VID and a running replication, as a copy from elsewhere would.
    int h = -1;
    ASSERT_EQ(0u, V_AttachTape(2030, kClient, &h));
    t->VID = 2099;
    t->bReplicationActive = 1;
    ASSERT_EQ(0u, V_WriteTapeHeader(h, t));
    // The handle is given back before command 37, which has to read and rewrite the same header
    // itself.
    V_DetachTape(2030, h);
    free(t);
    // Makes sure the foreign VID is really on the device. Otherwise the later check for 2030 would
    // pass without the command having rewritten anything.
    ASSERT_EQ("2099", tape_field(2030, "vid"));

    // The request leaves the barcode empty and gives an allocated size, unlike the rows that add a
    // tape without space. "OLDHDR" in the checks below can therefore come only from the header on
    // the device.
    S_ADD_TAPETO_VAULT a{};
    a.RepID = kRepVID;
    a.TapeVID = 2030;
    a.TapeProp.ullAllocatedSizeB = kTapeBytes;
    a.TapeProp.bWriteProtected = 1;
    ASSERT_EQ(0, cmd(37, &a)) << errors();
    EXPECT_EQ("2030", tape_field(2030, "vid"));
    EXPECT_EQ("1", tape_field(2030, "write_protected"));
    EXPECT_EQ("0", tape_field(2030, "replication_active"));
    EXPECT_EQ("OLDHDR", tape_field(2030, "barcode"));
    expect_state("slots[- - - - - -] drives[101:-] vault[2030]");
    EXPECT_TRUE(mgtd->wait_log("tapelocation 2030 [OLDHDR] 3 -1 -1 -1")) << mgtd->log();

    S_VIMPORT_TAPETO_LIB i{kLib, 2030, 2};
    ASSERT_EQ(0, cmd(39, &i)) << errors();
    expect_state("slots[- - 2030 - - -] drives[101:-] vault[]");
    // The source is shown as library 0 because this tape was in no library before it came into the
    // vault.
    EXPECT_EQ(1, traced("Moving Tape 2030 [OLDHDR] from Lib 0 to Lib 100"));
    // The write protection was given to command 37 only, so finding it on the tape in the slot
    // shows that it travelled through the header and the import.
    EXPECT_EQ(1u, lib->pSlots[2].pVirtualTape->bWriteProtected);
    EXPECT_EQ(kTapeBytes, lib->pSlots[2].pVirtualTape->ullAllocatedSizeB);
    EXPECT_EQ("0", tape_field(2030, "eod"));
}

// Host MOVE MEDIUM commands through the dispatcher on the library's own thread (now and then one to
// the IE slot, which sends its tape to the vault) while the management path lists (16), describes
// (26), moves between slots (31), sends to the vault (32) and deletes (22) the same library's tapes.
// Both sides take the library's CmdActive: nothing hangs, every list and description shows each tape
// in one place, and at the end every tape record of the library is in exactly one slot or drive and
// the library's count is the tapes in its slots and drives (under ThreadSanitizer: with no race).
TEST_F(tle_mgmt_tapes_moves, HostMovesBesideManagementCommands) {
    // Eight tapes in ten slots leave slots 8 and 9 empty at the start, so that random slot moves
    // can succeed as well as be refused.
    constexpr int kTapes = 8, kBig = 10, kDeletions = 3;
    constexpr uint32_t kFirstTape = 3001;
    make_lib(0, kBig, 1, 2);
    for (int i = 0; i < kTapes; ++i)
        tape(i, kFirstTape + uint32_t(i), ("RACE" + std::to_string(i)).c_str());
    // Both are shared between the threads while the loops run, hence atomic. They are declared
    // ahead of the futures, so they outlive the threads that use them.
    std::atomic<bool> stop{false};
    std::atomic<int> host_moves{0};
    auto host_loop = std::async(std::launch::async, [&] {
        // Tapes shuttle between slots and drives, each back to the slot it was loaded from, so that
        // no other tape takes the way home of a loaded one (a host may fill it, and the management
        // move home would then fail); a move that finds its source empty or its destination full is
        // refused and the loop goes on. Now and then the tape of slot 1 or 7, never loaded, leaves
        // through the IE slot for the vault.
        const int pairs[][2] = {{kFirstSlot + 0, kFirstDrive},     {kFirstDrive, kFirstSlot + 0},
                                {kFirstSlot + 1, kFirstSlot + 7},  {kFirstSlot + 7, kFirstSlot + 1},
                                {kFirstSlot + 2, kFirstDrive + 1}, {kFirstDrive + 1, kFirstSlot + 2}};
        // Step i uses pair i % 6. The exports follow steps 47, 95, 143 and 191, taking slots 1, 7,
        // 1 and 7 in turn, and end after four attempts whether or not they succeed. Only the
        // shuttle moves are counted in host_moves.
        for (int i = 0, out = 0; i < 20000 && !stop; ++i) {
            const int *p = pairs[i % 6];
            if (move(uint32_t(p[0]), uint32_t(p[1])).status == 0) ++host_moves;
            if (i % 48 == 47 && out < 4) move(uint32_t(kFirstSlot + (out++ % 2 ? 7 : 1)), uint32_t(kFirstIE));
        }
    });

    std::set<uint32_t> deleted;  // only this thread deletes
    // A plain int is enough, as is the plain set above: the management thread alone changes them,
    // and the test reads them after that thread's future has become ready.
    int mgmt_moves = 0;
    auto mgmt_loop = std::async(std::launch::async, [&] {
        uint32_t seed = 7;
        for (int i = 0; i < 60; ++i) {
            // A fixed seed makes the requests the same in every run, though their interleaving
            // with the host differs. The unsigned arithmetic wraps by design. The first step turns
            // 7 into 3429651764, which selects tape 3006 and, for a slot move, slots 7 and 2.
            seed = seed * 1103515245u + 12345u;
            // Room for 16 entries is more than the eight tapes, so the list is never cut short and
            // a tape listed twice would still show.
            S_GET_TAPEINFO_IN_VLIB g{kLib, 16, -1, nullptr};
            EXPECT_EQ(0, cmd(16, &g));
            std::set<uint32_t> listed;
            for (int k = 0; k < g.iReturned; ++k) {
                const VTAPE_INFO &t = g.pTape[k];
                EXPECT_TRUE(listed.insert(t.VID).second) << "tape " << t.VID << " listed twice";
                EXPECT_TRUE(t.VID >= kFirstTape && t.VID < kFirstTape + kTapes && !deleted.count(t.VID))
                    << "tape " << t.VID;
                EXPECT_TRUE(t.uiTapeLocation == 1 || (t.uiTapeLocation == 2 && (t.TapeDriveVID == kLib + 1 ||
                                                                                t.TapeDriveVID == kLib + 2)))
                    << "tape " << t.VID << " location " << t.uiTapeLocation;
                // Applies to loaded tapes too, which are expected to report a slot inside the
                // library. The field is compared as unsigned, so a -1 would fail here.
                EXPECT_LT(t.uiSlotNo, uint32_t(kBig));
            }
            free(g.pTape);

            const uint32_t vid = kFirstTape + (seed >> 8) % kTapes;
            // The command answers 0 even for a deleted tape; whether the tape was found is told by
            // uiStatus, 106 for one that is gone. Any location from 1 to 3 is accepted, as the
            // host may have moved the tape since the list was taken.
            S_GET_VTAPE_INFO info{};
            info.TapeVID = vid;
            EXPECT_EQ(0, cmd(26, &info));
            EXPECT_EQ(deleted.count(vid) ? 106u : 0u, info.uiStatus) << "tape " << vid;
            if (info.uiStatus == 0) {
                EXPECT_EQ(vid, info.TapeInfo.VID);
                EXPECT_TRUE(info.TapeInfo.uiTapeLocation >= 1 && info.TapeInfo.uiTapeLocation <= 3);
            }

            // Stays -1 for a deletion, so deletions are not counted as moves. Deletions fall on i
            // = 9, 29 and 49, which makes kDeletions, and moves to the vault on 14, 44 and 59, as
            // 29 is taken by a deletion. Unlike the deletions, the moves may be refused, since the
            // host can have emptied the source or filled the destination.
            int rc = -1;
            if (i % 20 == 9 && int(deleted.size()) < kDeletions) {
                // The next tape not deleted yet, wherever it is: moved home from a drive, or in the vault.
                uint32_t d = kFirstTape;
                while (deleted.count(d)) ++d;
                S_DEL_VIRTUAL_TAPE del{d};
                EXPECT_EQ(0, cmd(22, &del)) << "tape " << d;
                deleted.insert(d);
            } else if (i % 15 == 14) {
                S_MOVE_TAPETOVIRTUALVAULT v{kLib, vid};
                rc = cmd(32, &v);
            } else {
                S_MOVE_TAPEFROMSLOTTOSLOT m{kLib, int((seed >> 8) % kBig), int((seed >> 16) % kBig)};
                rc = cmd(31, &m);
            }
            if (rc == 0) ++mgmt_moves;
        }
    });
    // Sixty rounds end far sooner than this unless a lock is never released, so running out of
    // time is reported as a hang.
    ASSERT_EQ(std::future_status::ready, mgmt_loop.wait_for(std::chrono::seconds(120)));
    // On a loaded machine the management loop may end before the host's first move went through:
    // the host goes on until it has moved, or has run all its moves.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (host_moves.load() == 0 && std::chrono::steady_clock::now() < until &&
           host_loop.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    }
    // Set only after the host has had its chance to move something, as the check that host_moves
    // is above 0 depends on it.
    stop = true;
    ASSERT_EQ(std::future_status::ready, host_loop.wait_for(std::chrono::seconds(120)));
    EXPECT_GT(host_moves.load(), 0);
    EXPECT_GT(mgmt_moves, 0);
    EXPECT_EQ(size_t(kDeletions), deleted.size());

    // Both loops have ended, but other users of the library take the same lock, so the three
    // counts below are made from one unchanging state.
    TLECmdActiveLock g(lib);
    // Keyed by the tape record and not by VID, so that two elements pointing at the same record
    // are noticed.
    std::map<VIRTUAL_TAPE *, int> held;  // record: how many elements hold it
    int in_elements = 0;
    for (int i = 0; i < lib->iNoSlots; ++i)
        if (lib->pSlots[i].iSlotStatus == 1) ++held[lib->pSlots[i].pVirtualTape], ++in_elements;
    for (int i = 0; i < lib->iDrivesInLib; ++i) {
        // Drives in status 2 and status 3 both count as holding a tape, provided the pointer is
        // set.
        VIRTUAL_TAPE_DRIVE *d = lib->pDrives[i];
        if ((d->iDriveStatus == 2 || d->iDriveStatus == 3) && d->pVirtualTape)
            ++held[d->pVirtualTape], ++in_elements;
    }
    int listed = 0;
    for (VIRTUAL_TAPE *t = lib->pTapes; t; t = reinterpret_cast<VIRTUAL_TAPE *>(t->List.next)) {
        ++listed;
        // Looking up a record that no element holds adds it with a count of 0, so this fails for a
        // lost tape as well as for one held twice.
        EXPECT_EQ(1, held[t]) << "tape " << t->VID;
        EXPECT_FALSE(deleted.count(t->VID)) << "tape " << t->VID;
    }
    // The counter, the tapes found in slots and drives, and the length of the tape list are kept
    // separately and have to agree after every kind of move.
    EXPECT_EQ(lib->iNoTapes, in_elements);
    EXPECT_EQ(lib->iNoTapes, listed);
    // Released by hand because memory() below takes the same lock itself.
    g.unlock();
    uint32_t vault = rep()->pVault ? rep()->pVault->ulTapesInVault : 0;
    // No tape may vanish or be doubled: with three deleted, the library and the vault together
    // must hold the other five. How those five are divided depends on the interleaving, so only
    // the sum is fixed.
    EXPECT_EQ(uint32_t(kTapes), uint32_t(lib->iNoTapes) + vault + uint32_t(deleted.size()));
    // What the commands left in memory is what the device holds.
    EXPECT_EQ(memory(), stored());
}

}  // namespace
