// The emulation's settings and query commands, erasing every volume and the tape VID change in an
// attached repository (tapes read back by tests/checkers/tle_tape_check.py, the repository by
// tle_repo_check.py), and the commands handed to the physical-device subsystem, sent from a client
// through the command channel.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>

#include "corelink.h"
#include "tle_library_fixture.h"
#include "tle_locate.h"
#include "tle_mgmt_settings.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_phys_records.h"
#include "tle_repository.h"
#include "tle_vault.h"

using namespace tlelib;

namespace {

constexpr uint64_t MiB = 1048576;
// Room for a few blocks of data behind the 160 MiB header area.
constexpr uint64_t kSmallDataTape = 200 * MiB;

template <class T>
std::vector<uint8_t> bytes_of(const T &rec) {
    const auto *p = reinterpret_cast<const uint8_t *>(&rec);
    return std::vector<uint8_t>(p, p + sizeof rec);
}

// A physical library in the placeholder lists, with full slots holding the barcodes.
_LCB *add_phys_lib(uint32_t vid, int type, uint32_t category, const std::vector<std::string> &barcodes = {}) {
    _LCB *h = P_AllocLCB();
    h->iLibType = type;
    h->iCategory = int32_t(category);
    h->RepVID = 77;
    h->iNoSlots = int32_t(barcodes.size());
    if (!barcodes.empty()) h->pSlots = static_cast<_PHYSSLOT *>(calloc(barcodes.size(), sizeof(_PHYSSLOT)));
    for (size_t i = 0; i < barcodes.size(); ++i) {
        h->pSlots[i].iSlotStatus = 1;
        snprintf(h->pSlots[i].sBarCode, sizeof h->pSlots[i].sBarCode, "%s", barcodes[i].c_str());
    }
    tle_phys_placeholder_set("P_InitLib", 0);  // listed as if the subsystem had set it up
    EXPECT_EQ(0u, P_InitLib(vid, kClient, h));
    return h;
}
void drop_phys_libs() {
    for (uint32_t vid = 300; vid < 400; ++vid)
        if (_LCB *h = P_LocateLib(vid)) {
            free(h->pSlots);
            h->pSlots = nullptr;
        }
    P_CleanUpPDHOfRep(77);
}

class tle_mgmt_settings : public LibraryDisk {
  protected:
    void TearDown() override {
        drop_phys_libs();
        giTimeZone = -300;
        guiDiskCapacityThreshold = 100;
        LibraryDisk::TearDown();
    }

    // A host command to a device, with data out when given.
    std::string send(uint32_t vid, const std::vector<uint8_t> &cdb, const std::vector<uint8_t> &out = {}) {
        TestRequest r(vid, cdb, uint32_t(out.size()), !out.empty());
        std::copy(out.begin(), out.end(), r.data.begin());
        if (TLECommandDispatcher(&r.rq) != 0 || !r.wait()) return "not answered";
        return r.kcq();
    }
    // The drive's pending attentions taken, then two blocks and a file mark written.
    void write_some(uint32_t drive) {
        for (int i = 0; i < 4 && send(drive, {0, 0, 0, 0, 0, 0}) != "status 0"; ++i) {
        }
        std::vector<uint8_t> block(4096, 0x5A);
        for (int i = 0; i < 2; ++i) ASSERT_EQ("status 0", send(drive, {0x0A, 0, 0, 0x10, 0x00, 0}, block));
        ASSERT_EQ("status 0", send(drive, {0x10, 0, 0, 0, 1, 0}));
    }
    // Facts of an independent reader's summary `s`: a Python expression list, printed.
    std::string repo_fact(const std::string &expr) const { return over_repo("print(" + expr + ")"); }
    std::string tape_fact(uint32_t vid, const std::string &expr) const {
        return over_tape(vid, "print(" + expr + ")");
    }
    // A host move, past the attentions earlier moves left for the next command.
    std::string move_ok(uint32_t src, uint32_t dst) {
        std::string kcq;
        for (int i = 0; i < 3; ++i)
            if ((kcq = move(src, dst).kcq).rfind("6/", 0) != 0) break;
        return kcq;
    }
    static VAULT_ENTRY *vault_entry(uint32_t vid) {
        REP_CONTROL_BLOCK *r = nullptr;
        VAULT_ENTRY *e = nullptr;
        return CheckIfTapeInVault(vid, &r, &e) == 0 ? e : nullptr;
    }
    static bool vault_holds(uint32_t vid) { return vault_entry(vid) != nullptr; }
    // A library (VID vid) of the given slots and no drives.
    void add_lib(uint32_t vid, int slots) { make_lib(0, slots, 0, 0, "ACME", "CHANGER", 0, vid); }
};

// Counts, modes and settings of an attached repository, and the commands that do nothing.
TEST_F(tle_mgmt_settings, CountsModesAndSettings) {
    ASSERT_NO_FATAL_FAILURE(add_lib(200, 4));
    ASSERT_NO_FATAL_FAILURE(add_lib(201, 4));
    S_GET_NOVIRTUAL_LIBS n{kRepVID, -1};
    EXPECT_EQ(0, cmd(14, &n));
    EXPECT_EQ(2, n.iNoLibs);
    S_GET_NOVIRTUAL_LIBS unknown{kRepVID + 1, -1};
    EXPECT_EQ(103, cmd(14, &unknown));
    EXPECT_EQ(-1, unknown.iNoLibs);
    S_MAX_MEDIA_TYPES m{0};
    EXPECT_EQ(0, cmd(57, &m));
    EXPECT_EQ(19, m.iMaxMediaTypes);

    // The repository's compression switch and mode as the command reports them.
    struct Mode {
        uint8_t disabled, mode;
        int32_t state, reported;
    };
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(kRepVID);
    for (Mode c :
         {Mode{1, 2, 0, 2}, Mode{1, 0, 0, 2}, Mode{0, 1, 1, 1}, Mode{0, 2, 1, 2}, Mode{0, 7, 1, 2}}) {
        SCOPED_TRACE(int(c.disabled) * 10 + c.mode);
        rep->bDisableCompression = c.disabled;
        rep->ucCompressionMode = c.mode;
        S_GET_COMPRESSION_MODE g{kRepVID, -1, -1};
        EXPECT_EQ(0, cmd(61, &g));
        EXPECT_EQ(c.state, g.iCompressionState);
        EXPECT_EQ(c.reported, g.iMode);
    }
    S_GET_COMPRESSION_MODE g{kRepVID + 1, -1, -1};
    EXPECT_EQ(103, cmd(61, &g));
    EXPECT_EQ(1, traced("GetCompressionMode: Invalid RepID 6"));
    EXPECT_EQ(-1, g.iCompressionState);

    // Settings: a time zone west of UTC.
    S_SET_TIMEZONE tz{-420};
    EXPECT_EQ(0, cmd(90, &tz));
    EXPECT_EQ(-420, giTimeZone.load());
    EXPECT_EQ(1, traced("TLE_INFO: time zone = -420"));
    // The disk capacity threshold is stored only once tape caching took it.
    tle_phys_cmd_calls_reset();
    tle_phys_placeholder_set("TC_SetDiskCapacityThreshold", 5);
    S_SET_DISK_CAPACITY_THRESHOLD th{80};
    EXPECT_EQ(5, cmd(93, &th));
    EXPECT_EQ(100u, guiDiskCapacityThreshold.load());
    EXPECT_EQ(0, traced("TAPECACHING: guiDiskCapacityThreshold="));
    tle_phys_placeholder_set("TC_SetDiskCapacityThreshold", 0);
    EXPECT_EQ(0, cmd(93, &th));
    EXPECT_EQ(80u, guiDiskCapacityThreshold.load());
    EXPECT_EQ(tle_phys_cmd_calls(),
              (std::vector<std::string>{"TC_SetDiskCapacityThreshold 80", "TC_SetDiskCapacityThreshold 80"}));
    EXPECT_EQ(1, traced("TAPECACHING: guiDiskCapacityThreshold=80"));

    // Accepted, changing nothing: the commands without a record, those with three words, and 81.
    for (int c : {1, 46, 54, 55, 65}) EXPECT_EQ(0, cmd(c, nullptr)) << c;
    for (int c : {29, 30}) {
        int32_t words[3] = {100, 3, 5};
        EXPECT_EQ(0, cmd(c, words)) << c;
        EXPECT_EQ(100, words[0]);
    }
    S_ADD_ACSLS a{};
    a.PLibVID = 330;
    a.iLibType = 5;
    a.status = 42;
    const std::vector<uint8_t> before = bytes_of(a);
    EXPECT_EQ(0, cmd(81, &a));
    EXPECT_EQ(before, bytes_of(a));
    EXPECT_EQ(1, traced("TLE_INFO: Add ACSLS Physical Library ID 330, type 5"));
    EXPECT_TRUE(tle_phys_cmd_calls().size() == 2) << "nothing handed over but code 93's values";
}

// Free slots of the whole system: the sum over the repository's libraries against 131072.
TEST_F(tle_mgmt_settings, AvailableSlots) {
    struct Step {
        std::vector<int> add;  // slot counts of the libraries added first
        int want;
        uint32_t slots;
    } steps[] = {
        {{100, 200}, 0, 130772},
        {{64536, 64536, 1699}, 0, 1},  // 131071 in all
        {{1}, 201, 0xEEEE},            // 131072: the record unchanged
        {{2}, 201, 0xEEEE},
    };
    uint32_t vid = 200;
    for (const Step &s : steps) {
        for (int n : s.add) ASSERT_NO_FATAL_FAILURE(add_lib(vid++, n)) << n;
        S_GET_NUMBER_OF_AVAILABLE_SLOTS r{kRepVID, 0xEEEE};
        EXPECT_EQ(s.want, cmd(119, &r)) << vid;
        EXPECT_EQ(s.slots, r.ulNoSlots) << vid;
    }
    EXPECT_EQ(1, traced("The available number of slots are 130772"));
    EXPECT_EQ(2, traced("TLE_INFO: The max number of slots limit reached. The max number is 131072 for whole "
                        "system."));
    S_GET_NUMBER_OF_AVAILABLE_SLOTS r{kRepVID + 1, 0xEEEE};
    EXPECT_EQ(103, cmd(119, &r));
}

// An ejected tape (a host's UNLOAD) loaded again; the drive answers ready after it.
TEST_F(tle_mgmt_settings, LoadEjectedTape) {
    make_lib(0, 4, 0, 2);
    tape(0, 6001, "EJECT1");
    ASSERT_EQ("status 0", move_ok(kFirstSlot, kFirstDrive));
    for (int i = 0; i < 4 && send(kLib + 1, {0, 0, 0, 0, 0, 0}) != "status 0"; ++i) {
    }
    ASSERT_EQ("status 0", send(kLib + 1, {0x1B, 0, 0, 0, 0, 0}));
    ASSERT_EQ(3, lib->pDrives[0]->iDriveStatus);
    ASSERT_NE("status 0", send(kLib + 1, {0, 0, 0, 0, 0, 0}));
    struct Case {
        uint32_t drive;
        int want;
        std::string trace;
    } cases[] = {
        {999, 103, "TLE_ERROR: LoadEjected Tape: Cannot locate drive 999"},
        {kLib + 2, 155, "TLE_ERROR: LoadEjected Tape: Drive 102, NO EJECTED TAPE FOUND"},
        {kLib + 1, 0, "TLE_INFO: Ejected Tape 6001 loaded into drive 101"},
        {kLib + 1, 155, "TLE_ERROR: LoadEjected Tape: Drive 101, NO EJECTED TAPE FOUND"},  // loaded now
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trace);
        int before = traced(c.trace);
        S_LOAD_EJECTED_TAPE r{c.drive};
        EXPECT_EQ(c.want, cmd(78, &r));
        EXPECT_EQ(before + 1, traced(c.trace));
    }
    EXPECT_EQ(2, lib->pDrives[0]->iDriveStatus);
    EXPECT_EQ("status 0", send(kLib + 1, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ("[[2, 6001], [1, 0]]",
              repo_fact("[[d[\"status\"], d[\"tape\"]] for d in s[\"drive_records\"]]"));
}

// The host unloads and loads its tape, and asks whether the drive is ready, while management loads
// the ejected tape again: each load of the ejected tape either finds it present and loads it or finds
// none, and the drive ends loaded.
TEST_F(tle_mgmt_settings, LoadEjectedTapeBesideHostCommands) {
    make_lib(0, 4, 0, 1);
    tape(0, 6011, "EJECT2");
    ASSERT_EQ("status 0", move_ok(kFirstSlot, kFirstDrive));
    for (int i = 0; i < 4 && send(kLib + 1, {0, 0, 0, 0, 0, 0}) != "status 0"; ++i) {
    }
    ASSERT_EQ("status 0", send(kLib + 1, {0x1B, 0, 0, 0, 0, 0}));  // the first management load finds it
    std::atomic<bool> stop{false};
    std::thread host([&] {
        for (int i = 0; !stop; ++i) {
            if (i % 8 == 0) send(kLib + 1, {0x1B, 0, 0, 0, 0, 0});
            send(kLib + 1, {0, 0, 0, 0, 0, 0});
        }
    });
    int loaded = 0;
    for (int i = 0; i < 200; ++i) {
        S_LOAD_EJECTED_TAPE r{kLib + 1};
        int rc = cmd(78, &r);
        EXPECT_TRUE(rc == 0 || rc == 155) << rc;
        if (rc == 0) ++loaded;
    }
    stop = true;
    host.join();
    EXPECT_LT(0, loaded);
    S_LOAD_EJECTED_TAPE last{kLib + 1};
    int rc = cmd(78, &last);
    EXPECT_TRUE(rc == 0 || rc == 155) << rc;
    EXPECT_EQ(2, lib->pDrives[0]->iDriveStatus);
}

// A barcode held anywhere, compared exactly over at most 12 characters.
TEST_F(tle_mgmt_settings, CheckIfTapeExists) {
    make_lib(0, 4, 2, 1);
    add_record(0, 7001, "LIBBC1");
    tape(1, 7002, "VAULTBC1");
    add_record(2, 7003, "TWELVECHARSX");
    ASSERT_EQ("status 0", move_ok(kFirstSlot + 1, kFirstIE));
    ASSERT_TRUE(vault_holds(7002));
    struct Case {
        std::string barcode;  // up to 13 bytes, not always terminated
        int want, found;
    } cases[] = {
        {"", 103, 0xEE},  {"LIBBC1", 0, 1},        {"VAULTBC1", 0, 1}, {"VAULTBC", 0, 0},
        {"NOSUCH", 0, 0}, {"TWELVECHARSXZ", 0, 1},  // the 13th byte is not part of a barcode
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.barcode);
        S_CHECK_IF_TAPE_EXISTS r{};
        memcpy(r.sBarCode, c.barcode.data(), c.barcode.size());
        r.bResult = 0xEE;
        EXPECT_EQ(c.want, cmd(79, &r));
        EXPECT_EQ(c.found, r.bResult);
    }
}

// Erasing every volume: refused without the exact phrase or when a drive's tape cannot go home,
// with nothing changed; with it, the tape in a drive goes home first and every slot and vault tape
// is empty on its device.
TEST_F(tle_mgmt_settings, EraseAllVolumes) {
    make_lib(0, 6, 2, 2);
    tape(0, 3001, "ERA001", kSmallDataTape);
    tape(1, 3002, "ERA002", kSmallDataTape);
    tape(2, 3003, "ERA003", kSmallDataTape);
    tape(3, 3004, "ERA004");
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ("status 0", move_ok(uint32_t(kFirstSlot + k), kFirstDrive)) << k;
        write_some(kLib + 1);
        ASSERT_EQ("status 0", move_ok(kFirstDrive, uint32_t(kFirstSlot + k))) << k;
    }
    ASSERT_EQ("status 0", move_ok(kFirstSlot + 2, kFirstIE));
    ASSERT_TRUE(vault_holds(3003));
    ASSERT_EQ("status 0", move_ok(kFirstSlot, kFirstDrive));
    VIRTUAL_TAPE *slotted = lib->pSlots[1].pVirtualTape;
    const uint64_t eod = slotted->ullEndOfData;
    ASSERT_NE(0u, eod);
    ASSERT_EQ("1", tape_fact(3002, "s[\"file_marks\"]"));
    TLELockCmdActive(lib);
    slotted->bWriteProtected = 1;
    TLEUnlockCmdActive(lib);
    vault_entry(3003)->bWriteProtected = 1;
    ASSERT_NE(0u, vault_entry(3003)->ullActualDataOnTapeB);

    std::string phrase(TLE_ERASE_ALL_PHRASE, TLE_ERASE_ALL_PHRASE_LEN);
    struct Refused {
        const char *what;
        std::string signature;
        bool unreachable_home;
        int want;
        std::vector<std::string> traces;
    } refused[] = {
        {"one letter differs",
         "ERASE-ALL-TAPE-VOLUMEs",
         false,
         103,
         {"TLE_ERROR: Erase All volumes - Incorrect signature.."}},
        {"no terminator",
         phrase.substr(0, 22) + "!",
         false,
         103,
         {"TLE_ERROR: Erase All volumes - Incorrect signature.."}},
        {"empty", "", false, 103, {"TLE_ERROR: Erase All volumes - Incorrect signature.."}},
        {"the drive's home slot is full",
         phrase,
         true,
         133,
         {"TLE_ERROR: Eject All Tapes failed 133", "TLE_ERROR: EjectAllTapes failed 133"}},
    };
    for (const Refused &c : refused) {
        SCOPED_TRACE(c.what);
        std::vector<int> before;
        for (const std::string &t : c.traces) before.push_back(traced(t));
        S_ERASE_ALL_VOLUMES r{};
        memcpy(r.sSignature, c.signature.data(), c.signature.size());
        VIRTUAL_TAPE_DRIVE *d = lib->pDrives[0];
        if (c.unreachable_home) d->iSrcEleAddr = kFirstSlot + 1;
        EXPECT_EQ(c.want, cmd(96, &r));
        d->iSrcEleAddr = kFirstSlot;
        for (size_t i = 0; i < c.traces.size(); ++i)
            EXPECT_EQ(before[i] + 1, traced(c.traces[i])) << c.traces[i];
        EXPECT_EQ(2, d->iDriveStatus);
        EXPECT_EQ(eod, slotted->ullEndOfData);
        EXPECT_NE(0u, vault_entry(3003)->ullEndOfData);
    }
    EXPECT_EQ(0, traced("EraseAllVolumes completed successfully.."));

    // Only the first 23 bytes count.
    S_ERASE_ALL_VOLUMES r{};
    memset(r.sSignature, 'x', sizeof r.sSignature);
    memcpy(r.sSignature, phrase.data(), phrase.size());
    ASSERT_EQ(0, cmd(96, &r)) << errors();
    EXPECT_EQ(1, traced("Tape Ejected from drive 101"));
    EXPECT_EQ(1, traced("EraseAllVolumes completed successfully.."));
    EXPECT_EQ(1, lib->pDrives[0]->iDriveStatus);
    for (int k : {0, 1, 3}) {
        SCOPED_TRACE(k);
        const VIRTUAL_TAPE *t = lib->pSlots[k].pVirtualTape;
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(0u, t->ullEndOfData);
        EXPECT_EQ(0u, t->ulNoOfFileMarks);
        EXPECT_EQ(UINT64_MAX, t->ullFirstFileMarkLoc);
        EXPECT_EQ(0u, t->ullActualDataOnTapeB);
        EXPECT_EQ(0, t->bWriteProtected);
    }
    EXPECT_EQ(3001u, lib->pSlots[0].pVirtualTape->VID);
    EXPECT_EQ(0u, vault_entry(3003)->ullEndOfData);
    EXPECT_EQ(0u, vault_entry(3003)->ullActualDataOnTapeB) << "the vault entry's data counter too";
    EXPECT_EQ(0, vault_entry(3003)->bWriteProtected);
    EXPECT_EQ("0", repo_fact("s[\"vault_data\"][\"3003\"]"));
    // Each tape's device as the independent reader sees it: no data, no marks, an empty mark table.
    for (uint32_t vid : {3001u, 3002u, 3003u}) {
        EXPECT_EQ("0 0 0 True 0 0", tape_fact(vid,
                                              "s[\"eod\"], s[\"file_marks\"], s[\"mark_count\"], "
                                              "s[\"fm_table_empty\"], s[\"write_protected\"], s[\"errors\"]"))
            << vid;
    }
    EXPECT_EQ("0 0", tape_fact(3004, "s[\"eod\"], s[\"file_marks\"]"));
    EXPECT_EQ("[3001, 3002, None, 3004, None, None] [3003] [1, 1] 0",
              repo_fact("s[\"libraries\"][0][\"contents\"], s[\"vault\"][\"vids\"], "
                        "[d[\"status\"] for d in s[\"drive_records\"]], s[\"errors\"]"));
}

// A tape's VID changed where it can be: in a slot (its slot record) and in the vault (its header
// and entry); a tape in a drive keeps it; an unreadable header leaves the entry as it was.
TEST_F(tle_mgmt_settings, ChangeTapeVID) {
    make_lib(0, 4, 2, 1);
    tape(0, 4001, "VIDA");
    tape(1, 4002, "VIDB");
    tape(2, 4003, "VIDC");
    tape(3, 4004, "VIDD");
    ASSERT_EQ("status 0", move_ok(kFirstSlot + 1, kFirstDrive));
    ASSERT_EQ("status 0", move_ok(kFirstSlot + 2, kFirstIE));
    ASSERT_EQ("status 0", move_ok(kFirstSlot + 3, kFirstIE + 1));
    ASSERT_TRUE(vault_holds(4003) && vault_holds(4004));
    struct Case {
        uint32_t oldvid, newvid;
        bool unreadable;
        int want;
        std::string trace;
    } cases[] = {
        {4001, 5001, false, 0, "Found tape 4001 in slot"},
        {4002, 5002, false, 130, "TLE_INFO: The tape 4002 may not be in Lib 100 slot."},
        {4003, 5003, false, 0, "Update Tape VID from 4003 to 5003"},
        {4004, 5004, true, 107, "TLE_ERROR: Read Tape VID 4004 Header failed, EC 107"},
        {4999, 5999, false, 0, "TLE_INFO: The tape VID 4999 cannot be found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trace);
        int before = traced(c.trace);
        if (c.unreadable) {
            san_fault f{SAN_F_MEDIUM_ERROR, 0, -1};
            f.lba_first = f.lba_last = dev_at_[c.oldvid] / 512;
            kbv_test_fault(f);
        }
        S_CHANGE_TAPE_VID r{c.oldvid, c.newvid};
        EXPECT_EQ(c.want, cmd(224, &r));
        kbv_test_fault_clear(-1);
        EXPECT_EQ(before + 1, traced(c.trace));
    }
    EXPECT_EQ(5001u, lib->pSlots[0].pVirtualTape->VID);
    EXPECT_EQ(4002u, lib->pDrives[0]->pVirtualTape->VID);
    EXPECT_TRUE(vault_holds(5003));
    EXPECT_FALSE(vault_holds(4003));
    EXPECT_TRUE(vault_holds(4004));
    EXPECT_EQ(0, traced("cannot be found") - 1) << "only the unknown VID";
    EXPECT_EQ(
        "5001 [4004, 5003] 0",
        repo_fact("s[\"libraries\"][0][\"contents\"][0], sorted(s[\"vault\"][\"vids\"]), s[\"errors\"]"));
    EXPECT_EQ("5003 VIDC", tape_fact(4003, "s[\"vid\"], s[\"barcode\"]"));
    EXPECT_EQ("4004 VIDD", tape_fact(4004, "s[\"vid\"], s[\"barcode\"]"));
}

// A slot record that cannot be written is answered, by erasing as by the VID change: the tape's
// copy in it would come back at the next attach. Once it can be written, the command goes through.
TEST_F(tle_mgmt_settings, SlotRecordWriteFailuresAreAnswered) {
    make_lib(0, 4, 0, 0);
    tape(0, 9001, "SLOTW1");
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(kRepVID);
    uint64_t first = 0;
    for (uint32_t i = 0; i < rep->ulTotalDevices; ++i)
        if (rep->DevLoc[i].uiDevType == 1 && rep->DevLoc[i].VID == kLib) first = rep->DevLoc[i].ulFirstBlock;
    ASSERT_NE(0u, first);
    S_ERASE_ALL_VOLUMES erase{};
    memcpy(erase.sSignature, TLE_ERASE_ALL_PHRASE, TLE_ERASE_ALL_PHRASE_LEN);
    auto fails_once = [&](int code, void *rec) {
        size_t events = tle_test_events_of(40087).size();
        san_fault f{SAN_F_MEDIUM_ERROR, 0, -1};
        f.lba_first = f.lba_last = first + 2;  // slot 0's record
        kbv_test_fault(f);
        int st = cmd(code, rec);
        kbv_test_fault_clear(-1);
        EXPECT_EQ(events + 1, tle_test_events_of(40087).size());
        return st;
    };
    int st = fails_once(96, &erase);
    EXPECT_NE(0, st);
    EXPECT_EQ(1, traced("EraseAllVolumes: UpdateSlotInfo failed " + std::to_string(st) + ", Tape 9001"));
    EXPECT_EQ(0, traced("EraseAllVolumes completed successfully.."));
    EXPECT_EQ(0, cmd(96, &erase));
    EXPECT_EQ("[9001, None, None, None] 0", repo_fact("s[\"libraries\"][0][\"contents\"], s[\"errors\"]"));

    S_CHANGE_TAPE_VID change{9001, 9101};
    EXPECT_NE(0, fails_once(224, &change));
    EXPECT_EQ(1, traced("TLE_ERROR: Failed to update tape VID 9001 in slot 0"));
    change = {9101, 9201};  // the record took the new VID before its write failed
    EXPECT_EQ(0, cmd(224, &change));
    EXPECT_EQ("[9201, None, None, None]", repo_fact("s[\"libraries\"][0][\"contents\"]"));
}

// Whether a stub tape's cartridge is in a physical library.
TEST_F(tle_mgmt_settings, StubTapeHasPhysicalTape) {
    make_lib(0, 4, 0, 0);
    add_record(0, 8001, "STUBA1");
    add_record(1, 8002, "PLAIN1");
    add_record(2, 8003, "STUBB2");
    MarkTapeAsStubTape(8001);
    MarkTapeAsStubTape(8003);
    add_phys_lib(320, 0, 0, {"OTHER1", "STUBA1"});
    struct Case {
        uint32_t tape;
        int want;
        uint32_t plib;
        std::string trace;
    } cases[] = {
        {8999, 103, 0, "TLE_ERROR: Cannot locate Tape 8999 in any virtual libs"},
        {8002, 103, 0, "TLE_INFO: The tape VID 8002 is not direct link tape"},
        {8003, 178, 0, "TLE_INFO: Cannot locate tape [STUBB2] in any physical libraries"},
        {8001, 0, 320, "The direct link tape has the barcode STUBA1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trace);
        S_STUB_HAS_PTAPE r{c.tape, 0};
        EXPECT_EQ(c.want, cmd(101, &r));
        EXPECT_EQ(c.plib, r.PLibVID);
        EXPECT_EQ(1, traced(c.trace));
    }
}

// The library-manager commands refuse a physical library that is unknown or of another type.
TEST_F(tle_mgmt_settings, LibraryManagerCommandsCheckTheLibrary) {
    add_phys_lib(310, 4, 0x1234);
    add_phys_lib(311, 0, 0);
    tle_phys_cmd_calls_reset();
    for (uint32_t plib : {399u, 311u}) {
        SCOPED_TRACE(plib);
        PTAPE_INFO sentinel{};
        S_GET_PTAPE_LIST l{plib, 5, 9, &sentinel};
        EXPECT_EQ(103, cmd(109, &l));
        EXPECT_EQ(nullptr, l.pTapeList);
        for (int c : {110, 111}) {
            S_CHANGE_CATEGORY_OF_TAPE r{plib, "SCR001", 7, 8};
            EXPECT_EQ(103, cmd(c, &r)) << c;
            EXPECT_EQ(7, r.target_cat);
        }
    }
    EXPECT_EQ(2, traced("K400: The request was not from HARLANK400 library"));
    // A count of 0 or less asks for nothing.
    for (int n : {0, -5}) {
        S_GET_PTAPE_LIST l{310, n, 9, nullptr};
        EXPECT_EQ(0, cmd(109, &l)) << n;
        EXPECT_EQ(0, l.iReturned);
        EXPECT_EQ(nullptr, l.pTapeList);
    }
    EXPECT_TRUE(tle_phys_cmd_calls().empty());
    // A failure hands no list over.
    tle_phys_placeholder_set("P_HARLANK400GetScratchTapeList", 141);
    S_GET_PTAPE_LIST l{310, 3, 9, nullptr};
    EXPECT_EQ(141, cmd(109, &l));
    EXPECT_EQ(nullptr, l.pTapeList);
    EXPECT_EQ(1, traced("TLE_ERROR: Faile to get physical librar 310 tape list from scratch category"));
}

// The reclamation list: nothing asked for leaves the record alone; a list comes behind the pair.
TEST_F(tle_mgmt_settings, ReclamationList) {
    RECLAIM_TAPE_INFO mine[1];
    for (auto [start, end] : {std::pair{10, 10}, std::pair{11, 10}}) {
        S_GETRECLAIM_TAPE_LIST r{start, end, mine};
        EXPECT_EQ(0, cmd(94, &r));
        EXPECT_EQ(mine, r.pTapeInfo);
        EXPECT_EQ(1, traced("TLE_ERROR: StartTapeNo(" + std::to_string(start) + ") >= iEndTapeNo(" +
                            std::to_string(end) + "), No list available"));
    }
    S_GETRECLAIM_TAPE_LIST r{3, 7, mine};
    ASSERT_EQ(0, cmd(94, &r));
    auto **pair = reinterpret_cast<void **>(r.pTapeInfo);
    EXPECT_EQ(static_cast<void *>(mine), pair[0]);
    EXPECT_NE(nullptr, pair[1]);
    free(pair[1]);
    free(pair);
    tle_phys_placeholder_set("TC_GetTapeListForRelamation", 66);
    S_GETRECLAIM_TAPE_LIST f{3, 7, mine};
    EXPECT_EQ(66, cmd(94, &f));
    EXPECT_EQ(mine, f.pTapeInfo);
    EXPECT_EQ(1, traced("TLE_ERROR: Get reclamation tape list - Error 66"));
}

// With no status set, every command that needs the physical-device subsystem to act answers that it
// is not available and changes nothing: neither the libraries and drives, virtual or physical, nor
// the repository's records (read by the independent checker), nor the settings. The queries whose
// answer here is "none" still answer 0.
TEST_F(tle_mgmt_settings, PhysicalSideCommandsAreNotAvailableAndChangeNothing) {
    make_lib(0, 4, 1, 1);
    tape(0, 3001, "VT0001");
    tape(1, 3002, "VT0002");
    _LCB *scsi = add_phys_lib(310, 0, 0, {"PHY001", "", ""});
    scsi->iFirstSlotEleAddr = 1000;
    scsi->iLibraryStatus = 4;
    _LCB *managed = add_phys_lib(320, 4, 0x1234, {"SCR001"});
    for (auto [vid, status, bc] : {std::tuple{311u, 1, ""}, std::tuple{312u, 2, "PHY002"}}) {
        _DCB *d = P_AllocDrive();
        ASSERT_NE(nullptr, d);
        d->RepVID = 77;
        d->iDriveStatus = status;
        d->iDriveEleAddr = int32_t(500 + vid - 311);
        d->iHomeSlotEleAddr = 1001;
        strcpy(d->sBarCode, bc);
        tle_phys_placeholder_set("P_InitDrive", 0);
        ASSERT_EQ(0u, P_InitDrive(vid, kClient, 0, scsi, d));
    }
    tle_phys_placeholder_reset();  // from here on no status is set

    auto state = [&] {
        std::ostringstream o;
        for (int i = 0; i < lib->iNoSlots; ++i)
            o << (lib->pSlots[i].iSlotStatus == 1 ? std::to_string(lib->pSlots[i].VID) : "-") << " ";
        o << lib->iNoTapes << " tapes, drive " << lib->pDrives[0]->iDriveStatus << ", door "
          << int(lib->bDoorOpened) << " |";
        for (_LCB *l : {scsi, managed}) {
            o << " " << l->VID << ":" << l->iLibraryStatus << ":" << l->iCategory;
            for (int i = 0; i < l->iNoSlots; ++i)
                o << " [" << l->pSlots[i].iSlotStatus << l->pSlots[i].bLocked << l->pSlots[i].sBarCode << "]";
        }
        for (uint32_t vid : {311u, 312u}) {
            const _DCB *d = P_LocateDrive(vid);
            o << " d" << vid << ":" << (d ? std::to_string(d->iDriveStatus) + d->sBarCode : "gone");
        }
        REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(kRepVID);
        o << " | " << tle_phys_lib_count() << "/" << tle_phys_drive_count() << " physical, jobs "
          << (rep->JobList.pJobList ? "some" : "none") << ", caching " << int(gbEnableTapeCaching)
          << ", threshold " << guiDiskCapacityThreshold;
        return o.str();
    };
    const std::string before = state();
    int rc = -1;
    const std::string records = check(&rc);
    ASSERT_EQ(0, rc) << records;

    PHYS_TAPE_INFO ptapes[1] = {{0, "PHY001"}};
    PHYS_TAPE_INFO barcodes[1] = {{2, "VT0100"}};
    uint32_t new_vids[1] = {3100};
    S_PIMPORT_TAPE_FROM_LIB from_lib{};
    from_lib.PLibVID = 310;
    from_lib.uiNoTapes = 1;
    from_lib.pPTapeList = ptapes;
    from_lib.pNewTapeVIDList = new_vids;
    from_lib.VLibVID = kLib;
    from_lib.pVTapeList = barcodes;
    S_PIMPORT_TAPE_FROM_DRIVE from_drive{311, kLib, 3100, 2, 0, "VT0100", "job", {}};
    S_ENABLE_HARLANK400 enable{};
    enable.RepID = kRepVID;
    enable.PLibVID = 320;
    enable.iLibType = 4;
    strcpy(enable.LibConfig.libName, "manager");
    S_SET_LIB_TAPE_CACHING_POLICY policy{kLib, 310, 1, 1, 1, 30, 15, 7, 7200, {1, 1, 1, 1, 1, 1, 1}};
    S_GET_LIST_OF_TAPES_BEING_EXPORTED exported{};
    exported.iTapesReturned = -1;
    const int na = int(TLE_PHYS_NOT_AVAILABLE);
    struct Row {
        int code;
        std::vector<uint8_t> rec;
        int want;
        bool same;  // the record comes back as it was sent: no answer is made up
    } rows[] = {
        // The drive's reservation asks the changer first; the library has no attachment, so it cannot
        // be asked, the drive counts as busy (109) and nothing moves.
        {28, bytes_of(S_MOVE_TAPEFROMDRIVETOSLOT{310, 312, 1}), 109, true},
        {47, bytes_of(from_lib), na, true},
        {48, bytes_of(from_drive), na, true},
        {66, bytes_of(enable), na, true},
        {69, bytes_of(S_PHYS_INVENTORY{320}), na, true},
        {70, bytes_of(S_GET_ENABLED_LIB_STATUS{320, 4, 9}), na, true},
        {85, bytes_of(policy), na, true},
        {91, bytes_of(S_RECLAIM_VIRTUAL_TAPE{3001}), na, true},
        {93, bytes_of(S_SET_DISK_CAPACITY_THRESHOLD{75}), na, true},
        {97, bytes_of(S_MIGRATE_TAPE{3001}), na, true},
        {98, bytes_of(S_DISABLE_LIB_TAPE_CACHING_POLICY{kLib}), na, true},
        {104, bytes_of(S_TAPE_SHRED{3001, 1, 3}), na, true},
        {105, bytes_of(S_CANCEL_TAPE_SHRED{3001}), na, true},
        {106, bytes_of(S_TAPE_SHRED_STATUS{3001, 55, 66}), na, true},
        {108, bytes_of(S_VTL_CAPACITY_USAGE{3001, 1000, 400}), na, true},
        {109, bytes_of(S_GET_PTAPE_LIST{320, 5, 0, nullptr}), na, true},
        // The handler fills in the categories before it hands the record over.
        {110, bytes_of(S_CHANGE_CATEGORY_OF_TAPE{320, "SCR001", 0, 0}), na, false},
        {111, bytes_of(S_CHANGE_CATEGORY_OF_TAPE{320, "SCR001", 0, 0}), na, false},
        // None to report, nothing to do: no export runs, the request is only accepted, the library's
        // status is kept as it was, no job is queued.
        {80, bytes_of(exported), 0, false},
        {86, bytes_of(S_DELETE_LEAST_USED_MIGRATED_TAPES{4096}), 0, true},
        {43, bytes_of(S_GET_PHYS_LIB_INFO{310, {}}), 0, false},
        {51, bytes_of(S_GET_NO_JOBSINQ{kRepVID, -1}), 0, false},
        // The queue is real and empty: no job 7 to cancel, hold or resume.
        {53, bytes_of(S_CANCEL_JOB{kRepVID, 7}), 103, true},
        {103, bytes_of(S_CHANGE_JOB_STATUS{kRepVID, 7, 9}), 103, true},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.code);
        const std::vector<uint8_t> sent = r.rec;
        EXPECT_EQ(r.want, cmd(r.code, r.rec.data()));
        if (r.same) {
            EXPECT_EQ(sent, r.rec);
        }
        EXPECT_EQ(before, state());
    }
    auto answer = [&](int code) {
        for (Row &r : rows)
            if (r.code == code) return static_cast<void *>(r.rec.data());
        return static_cast<void *>(nullptr);
    };
    EXPECT_EQ(0, static_cast<S_GET_LIST_OF_TAPES_BEING_EXPORTED *>(answer(80))->iTapesReturned);
    EXPECT_EQ(4, static_cast<S_GET_PHYS_LIB_INFO *>(answer(43))->LibInfo.iLibraryStatus) << "not asked";
    EXPECT_EQ(0, static_cast<S_GET_NO_JOBSINQ *>(answer(51))->iJobsInQueue);
    EXPECT_EQ(records, check(&rc));
}

// ---- Commands handed to the physical-device subsystem, from a client through the channel ---------

int no_codes(ioctllib_msg *) {
    return -25;
}
int tle_commands(ioctllib_msg *m) {
    return TLEMgmtCmdHandler(m->buffer, m->function_code);
}

class tle_mgmt_settings_handover : public ::testing::Test {
  protected:
    BvTestSysroot root;
    void SetUp() override {
        tlog_reopen();
        gbEnableDebug = 1;
        tle_phys_placeholder_reset();
        tle_phys_cmd_calls_reset();
        TLEInstallMgmtChannel();
        ASSERT_EQ(0, init_mgtcmd(no_codes, tle_commands));
    }
    void TearDown() override {
        shutdown_mgtcmd();
        drop_phys_libs();
        guiDiskCapacityThreshold = 100;
        gbEnableDebug = 0;
    }
};

// Each command reaches its placeholder with the record's values and answers its status.
TEST_F(tle_mgmt_settings_handover, EachCommandCallsTheSubsystemWithItsRecord) {
    add_phys_lib(310, 4, 0x1234);
    S_SET_LIB_TAPE_CACHING_POLICY policy{100, 310, 1, 0x21, 2, 30, 15, 7, 7200, {1, 0, 1, 0, 1, 0, 1}};
    S_ASSIGN_PHYSICAL_DRIVE drive{5, 300, 301, {}};
    memset(drive.sName, 'N', sizeof drive.sName);  // no terminator: 32 characters are taken
    struct Case {
        int code;
        std::vector<uint8_t> record;
        std::string call;
        int want;  // -1: the scripted status
    } cases[] = {
        {5, bytes_of(S_ASSIGN_PHYSICAL_LIB{5, 300, "PLIB"}), "P_AssignLib 5 300 [PLIB]", -1},
        {6, bytes_of(drive), "P_AssignDrive 5 300 301 [" + std::string(32, 'N') + "]", -1},
        {7, bytes_of(S_UNASSIGN_PHYSICAL_LIB{300}), "P_UnAssignLib 300 1", -1},
        {8, bytes_of(S_UNASSIGN_PHYSICAL_DRIVE{301}), "P_UnAssignDrive 301 1", -1},
        {85, bytes_of(policy), "SetTapeCachingPolicy 100 310 1 33 2 30 15 7 7200 {1,0,1,0,1,0,1}", -1},
        {86, bytes_of(S_DELETE_LEAST_USED_MIGRATED_TAPES{4096}), "DeleteLeastUsedMigratedTapes 4096", -1},
        {91, bytes_of(S_RECLAIM_VIRTUAL_TAPE{42}), "TCRelaim_VirtualTapeManualy 42", -1},
        {93, bytes_of(S_SET_DISK_CAPACITY_THRESHOLD{75}), "TC_SetDiskCapacityThreshold 75", -1},
        {97, bytes_of(S_MIGRATE_TAPE{43}), "TC_ManualMigrateToTape 43", -1},
        {98, bytes_of(S_DISABLE_LIB_TAPE_CACHING_POLICY{100}), "DisableTapeCachingPolicy 100", -1},
        {103, bytes_of(S_CHANGE_JOB_STATUS{5, 12, 9}), "ChangeJob 5 12 9", -1},
        {104, bytes_of(S_TAPE_SHRED{44, 1, 3}), "TS_TapeShreddingJob 44 1 3", -1},
        {105, bytes_of(S_CANCEL_TAPE_SHRED{45}), "TS_CancelTapeShredding 45", -1},
        {106, bytes_of(S_TAPE_SHRED_STATUS{46, 0, 0}), "TS_GetTapeShreddingStatus 46", -1},
        {108, bytes_of(S_VTL_CAPACITY_USAGE{47, 1000, 400}), "TC_CheckSystemSpaceUsage 47 1000 400", -1},
        {110, bytes_of(S_CHANGE_CATEGORY_OF_TAPE{310, "SCR001", 0, 0}),
         "P_ChangeCategory 310 310 [SCR001] 65280 4660", -1},
        {111, bytes_of(S_CHANGE_CATEGORY_OF_TAPE{310, "SCR001", 0, 0}),
         "P_ChangeCategory 310 310 [SCR001] 4660 65280", -1},
    };
    uint32_t scripted = 60;
    for (Case &c : cases) {
        SCOPED_TRACE(c.call);
        ++scripted;
        std::string op = c.call.substr(0, c.call.find(' '));
        tle_phys_placeholder_set(op.c_str(), scripted);
        tle_phys_cmd_calls_reset();
        EXPECT_EQ(c.want < 0 ? int(scripted) : c.want,
                  exec_tlecmd(c.code, c.record.data(), int(c.record.size())));
        EXPECT_EQ(tle_phys_cmd_calls(), std::vector<std::string>{c.call});
        if (c.code == 110 || c.code == 111) {
            auto *r = reinterpret_cast<S_CHANGE_CATEGORY_OF_TAPE *>(c.record.data());
            EXPECT_EQ(c.code == 110 ? 0x1234 : 0xFF00, r->target_cat);
            EXPECT_EQ(c.code == 110 ? 0xFF00 : 0x1234, r->source_cat);
        }
    }
    EXPECT_EQ(100u, guiDiskCapacityThreshold.load()) << "a threshold tape caching refused";
    EXPECT_EQ(1, tle_test_traced(
                     "CapacityUsage: vid=47 ulTotalCapacityInMB=1000 ulAvalableCapacityInMB=400 uiStatus=0"));
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: Adding physical drive 301 to physical library 300"));
}

// The two lists come back into the caller's arrays: the reclamation list behind its pair, the
// scratch list with its count.
TEST_F(tle_mgmt_settings_handover, ListsReachTheClient) {
    add_phys_lib(310, 4, 0x1234);
    RECLAIM_TAPE_INFO reclaim[4];
    memset(reclaim, 0xEE, sizeof reclaim);
    S_GETRECLAIM_TAPE_LIST r{3, 7, reclaim};
    ASSERT_EQ(0, exec_tlecmd(94, &r, int(sizeof r)));
    EXPECT_EQ(reclaim, r.pTapeInfo);
    for (const RECLAIM_TAPE_INFO &e : reclaim)
        EXPECT_EQ(0u, e.TapeVID) << "the server's zeroed list came back";
    EXPECT_EQ(tle_phys_cmd_calls(), std::vector<std::string>{"TC_GetTapeListForRelamation 3 7 list"});

    tle_phys_cmd_calls_reset();
    tle_phys_placeholder_set("P_HARLANK400GetScratchTapeList", 0);
    PTAPE_INFO back[5];
    S_GET_PTAPE_LIST l{310, 5, 9, back};
    ASSERT_EQ(0, exec_tlecmd(109, &l, int(sizeof l)));
    EXPECT_EQ(0, l.iReturned);
    EXPECT_EQ(back, l.pTapeList);
    EXPECT_EQ(tle_phys_cmd_calls(), std::vector<std::string>{"P_HARLANK400GetScratchTapeList 310 list 5"});
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: Total tapes in scratch category are 0"));
}

}  // namespace
