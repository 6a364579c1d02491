// The tape management commands that describe and change tapes, sent through the command table on an
// attached repository: lists and information wherever a tape is, properties and archive policy with
// the header and slot copy read back by the independent readers and a re-attach, replication state,
// used extents, media type strings, and the lists and saved file carried through the command IPC.
#include <cerrno>

#include "corelink.h"
#include "tle_mgmt_tapes_fixture.h"
#include "tle_phys.h"

using namespace tletapes;

namespace {

// Builds a small library in an attached repository, puts tapes into slots, drives or the vault,
// and runs numbered management commands on them through cmd. The return code is seldom the whole
// answer: tests also compare the filled record with what another path shows, such as the tape
// header read back, a trace line, an event, a notice to the daemon, or the tape found again after
// a re-attach. Setup order matters, because a tape's place and replication state decide which
// commands accept it. The last test sends the same kinds of record through the command IPC
// instead.
class tle_mgmt_tapes : public TapesDisk {};

// "VID/location/slot/drive" of each entry.
std::string entries(const VTAPE_INFO *list, int n) {
    // The text keeps the list order, so one string comparison checks both contents and order. With
    // n at zero or below the loop never runs and the list pointer is not touched, so a null list
    // is allowed there.
    std::string out;
    for (int i = 0; i < n; ++i)
        out += (i ? " " : "") + std::to_string(list[i].VID) + "/" + std::to_string(list[i].uiTapeLocation) +
               "/" + std::to_string(list[i].uiSlotNo) + "/" + std::to_string(list[i].TapeDriveVID);
    return out;
}

TEST_F(tle_mgmt_tapes, ALibrarysTapesSlotsFirstThenDrives) {
    make_lib(0, 6, 2, 2);
    VIRTUAL_TAPE *t1 = tape(0, 2001, "T01");
    tape(2, 2002, "T02");
    tape(4, 2003, "T03");
    // The loaded tape keeps slot number 4 and gains the second drive's VID, which gives the entry
    // 2003/2/4/102: location 2, slot 4, drive 102.
    host_move(kFirstSlot + 4, kFirstDrive + 1);
    // The two times differ so that a swap would show. This command reports the last access time as
    // ulTapeDataModifiedTime, hence the 777 expected there below.
    t1->ulLastAccessTime = 777;
    t1->ulTapeMigrationTime = 555;
    struct Row {
        int allocated;
        std::string want;
    };
    // The first column is the room the caller offers. Ten and three both hold the three tapes; two
    // cuts off the loaded tape, because slots are listed before drives; zero and a negative value
    // give no list.
    const Row rows[] = {
        {10, "2001/1/0/0 2002/1/2/0 2003/2/4/102"},
        {3, "2001/1/0/0 2002/1/2/0 2003/2/4/102"},
        {2, "2001/1/0/0 2002/1/2/0"},  // below the tape count: stops there
        {0, ""},
        {-1, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.allocated);
        // The count starts at -1 and the pointer at address 8, which is no usable memory, so the
        // null check below passes only if the command itself has overwritten the pointer.
        S_GET_TAPEINFO_IN_VLIB g{kLib, r.allocated, -1, reinterpret_cast<VTAPE_INFO *>(uintptr_t(8))};
        ASSERT_EQ(0, cmd(16, &g));
        EXPECT_EQ(r.want, entries(g.pTape, g.iReturned));
        if (r.want.empty()) {
            EXPECT_EQ(nullptr, g.pTape);
            continue;
        }
        EXPECT_STREQ("T01", g.pTape[0].sBarCode);
        EXPECT_EQ(kTapeBytes, uint64_t(g.pTape[0].ullMaxCapacityB));
        EXPECT_EQ(2u, g.pTape[0].ucMediaType);
        EXPECT_EQ(777u, g.pTape[0].ulTapeDataModifiedTime);
        EXPECT_EQ(555u, g.pTape[0].ulTapeMigrationTime);
        EXPECT_EQ(kLib, g.pTape[0].ParentLibVID);
        // The command allocates the list and the caller must release it with free. Rows without a
        // list have already left through the continue above.
        free(g.pTape);
    }
    S_GET_TAPEINFO_IN_VLIB unknown{999, 10, -1, nullptr};
    EXPECT_EQ(103, cmd(16, &unknown));
}

TEST_F(tle_mgmt_tapes, TapeInformationWhereverTheTapeIs) {
    make_lib(0, 6, 2, 2);
    VIRTUAL_TAPE *t1 = tape(0, 2001, "T01");
    // A non-zero access time on the slot tape gives the zero check at the end of the loop its
    // meaning: command 16 would report this value, while command 26 does not.
    t1->ulLastAccessTime = 777;
    tape(1, 2002, "T02");
    tape(2, 2003, "T03");
    host_move(kFirstSlot + 1, kFirstDrive);
    host_move(kFirstSlot + 2, kFirstIE);  // into the vault
    // Tape 3001 is created directly in a drive outside the library, so its parent library is
    // expected to be 0 while its location is still 2, as for a library drive.
    sa_drive(kSADrive);
    ASSERT_EQ(0, create_in_sa(kSADrive, 3001));
    struct Row {
        uint32_t vid;
        uint32_t status, location, slot, drive;
        const char *bc;
    };
    // The drive column has three forms: TLE_NO_VID for a tape in a slot, the drive's VID for a
    // loaded one, and 0 for the vault. Command 16 differs here, as it reports drive 0 for a slot
    // tape.
    const Row rows[] = {
        {2001, 0, 1, 0, TLE_NO_VID, "T01"},
        {2002, 0, 2, 1, kLib + 1, "T02"},
        {2003, 0, 3, 0, 0, "T03"},  // the vault: location 3, status 0
        {3001, 0, 2, 0, kSADrive, "08C00000"},
        {9999, 106, 0, 0, 0, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.vid);
        S_GET_VTAPE_INFO g{};
        g.TapeVID = r.vid;
        // 55 matches no expected status, so even a status of 0 has to be written by the command.
        g.uiStatus = 55;
        // An unknown tape does not change the return code. Its error, 106, is in uiStatus, so a
        // caller must read that field before using TapeInfo.
        ASSERT_EQ(0, cmd(26, &g)) << "always 0";
        EXPECT_EQ(r.status, g.uiStatus);
        if (r.status) continue;
        EXPECT_EQ(r.vid, g.TapeInfo.VID);
        EXPECT_STREQ(r.bc, g.TapeInfo.sBarCode);
        EXPECT_EQ(r.location, g.TapeInfo.uiTapeLocation);
        EXPECT_EQ(r.slot, g.TapeInfo.uiSlotNo);
        EXPECT_EQ(r.drive, g.TapeInfo.TapeDriveVID);
        EXPECT_EQ(kTapeBytes, uint64_t(g.TapeInfo.ullMaxCapacityB));
        EXPECT_EQ(r.vid == 3001 ? 0u : kLib, g.TapeInfo.ParentLibVID);
        // Migration and data-modified times come from the vault entry only.
        EXPECT_EQ(0u, g.TapeInfo.ulTapeDataModifiedTime);
    }
    EXPECT_EQ(1, traced("GetVTapeInfo: Cannot Locate Tape 9999"));
}

TEST_F(tle_mgmt_tapes, PropertiesReachTheHeaderAndTheSlotCopy) {
    make_lib(0, 6, 2, 2);
    tape(0, 2001, "P01");
    tape(1, 2002, "P02");
    tape(2, 2003, "P03");
    // Tape 2002 goes into a drive and 2003 is marked as replicating, which gives the table below
    // one tape for each of those two refusals.
    host_move(kFirstSlot + 1, kFirstDrive);
    S_UPDATE_REPLICATION_STATUS rep{2003, 1};
    ASSERT_EQ(0, cmd(77, &rep));

    // Capacity and compression are given the values the tapes already have, so barcode and write
    // protection are the differences a row can ask for. Up to 13 barcode characters are copied,
    // one more than the command keeps, so that the cut is made by the command and not here.
    auto props = [](uint32_t vid, const char *bc, bool wp) {
        S_SET_VTAPE_PROPERTIES s{};
        s.TapeVID = vid;
        memcpy(s.TapeProp.sBarCode, bc, std::min<size_t>(strlen(bc), 13));
        s.TapeProp.ullMaxCapacityB = kTapeBytes;
        s.TapeProp.bWriteProtected = wp;
        s.TapeProp.bCompressionEnabled = 1;
        return s;
    };
    struct Row {
        const char *what;
        S_SET_VTAPE_PROPERTIES rec;
        int want;
    };
    // Codes tell the reasons apart: 106 for an unknown tape, 130 for a loaded one, 153 for a
    // replicating one, 148 for a barcode in use. The last row is accepted with 0 but must leave no
    // change event either.
    const Row refused[] = {
        {"unknown tape", props(9999, "", false), 106},
        {"in a drive", props(2002, "NEW", true), 130},
        {"replicating", props(2003, "NEW", true), 153},
        {"barcode of another tape", props(2001, "P03", true), 148},
        {"nothing changes", props(2001, "P01", false), 0},
    };
    for (const Row &r : refused) {
        SCOPED_TRACE(r.what);
        // The command takes a writable record, so each row works on a copy.
        S_SET_VTAPE_PROPERTIES s = r.rec;
        EXPECT_EQ(r.want, cmd(34, &s));
    }
    // The refusal of a stub tape is set up with caching switched on and IsStubTape answering 1.
    // Both are put back afterwards, because the later steps change this same tape 2001 and expect
    // success.
    gbEnableTapeCaching = 1;
    tle_phys_placeholder_set("IsStubTape", 1);
    S_SET_VTAPE_PROPERTIES stub = props(2001, "NEW", true);
    EXPECT_EQ(103, cmd(34, &stub));
    tle_phys_placeholder_reset();
    gbEnableTapeCaching = 0;
    // Event 40072 reports a property change. Its absence covers the whole table and the stub
    // attempt, including the row that returned 0.
    EXPECT_TRUE(tle_test_events_of(40072).empty()) << "no change was made";
    EXPECT_EQ("\"P01\"", tape_check(2001, "s['barcode']"));

    // Thirteen characters given: twelve are taken.
    fresh_daemon_log();
    S_SET_VTAPE_PROPERTIES s = props(2001, "ABCDEFGHIJKLM", true);
    ASSERT_EQ(0, cmd(34, &s));
    std::vector<TleEvent> ev = tle_test_events_of(40072);
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ((std::vector<std::string>{"2001", "ABCDEFGHIJKL", "2048"}), ev[0].params);
    EXPECT_EQ("[\"ABCDEFGHIJKL\", 1]", tape_check(2001, "[s['barcode'], s['write_protected']]"));
    // The new barcode is also announced to the daemon: location 1, library 100, slot 0, and -1 for
    // no drive.
    EXPECT_EQ((std::vector<std::string>{"tapelocation 2001 [ABCDEFGHIJKL] 1 100 0 -1"}),
              notices("tapelocation", 1));

    // A key is taken with the caching policy only; an all-zero one clears the name.
    S_SET_VTAPE_PROPERTIES key = props(2001, "", true);
    key.TapeProp.bKeySet = 1;
    for (int i = 0; i < 16; ++i) key.TapeProp.ucKeyBuf[i] = uint8_t(i + 1);
    strcpy(reinterpret_cast<char *>(key.TapeProp.ucKeyName), "backup-key");
    // The copy is taken before the caching policy flag is set. Both requests return 0, so the
    // return code does not tell whether a key was taken; the header has to be read.
    S_SET_VTAPE_PROPERTIES no_policy = key;
    ASSERT_EQ(0, cmd(34, &no_policy));
    EXPECT_EQ("\"00000000000000000000000000000000\"", tape_check(2001, "s['stored_key']"));
    key.TapeProp.bTapeCachingPolicy = 1;
    ASSERT_EQ(0, cmd(34, &key));
    EXPECT_EQ("[\"0102030405060708090a0b0c0d0e0f10\", \"backup-key\"]",
              tape_check(2001, "[s['key'], s['key_name']]"));
    // The reader offers two views of the key: 'key' gives back the bytes that were sent, while
    // 'stored_key' is what lies in the header and must differ from them.
    EXPECT_NE("\"0102030405060708090a0b0c0d0e0f10\"", tape_check(2001, "s['stored_key']"))
        << "wrapped on the device";
    reattach();
    // The tape is looked up after the re-attach, so these fields come from what was saved and not
    // from the object the commands changed.
    PVIRTUAL_TAPE t = V_LocateTape(nullptr, 2001);
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ("ABCDEFGHIJKL", t->sBarCode) << "the slot copy carries it";
    EXPECT_EQ(1, t->bWriteProtected);
    EXPECT_EQ(1, t->bTapeCaching);
    EXPECT_STREQ("backup-key", reinterpret_cast<const char *>(t->ucKeyName));
    // The request still carries the name "backup-key" and both flags, so the name that disappears
    // below is removed by the command, not by the request.
    memset(key.TapeProp.ucKeyBuf, 0, 16);
    ASSERT_EQ(0, cmd(34, &key));
    EXPECT_EQ(1, traced("TLE_INFO: SetVTapeProperties: disabling encryption"));
    EXPECT_EQ("[\"00000000000000000000000000000000\", \"\"]", tape_check(2001, "[s['key'], s['key_name']]"));
}

TEST_F(tle_mgmt_tapes, ATapeOnDemandBecomesFullSize) {
    make_lib(0, 6, 2, 1);
    // The tape's device has to exist before command 21 can add a tape with that VID.
    add_tape_device(2010);
    S_ADD_VIRTUAL_TAPE a{};
    a.VLibVID = kLib;
    a.TapeVID = 2010;
    strcpy(a.Tape.sBarCode, "TOD01");
    a.Tape.ucMediaType = 2;
    a.Tape.bTapeOnDemand = 1;
    a.Tape.ullMaxCapacityB = 185489408;
    ASSERT_EQ(0, cmd(21, &a));
    ASSERT_NE(nullptr, V_LocateTape(nullptr, 2010));
    EXPECT_EQ(0u, V_LocateTape(nullptr, 2010)->ullAllocatedSizeB) << "no metadata yet";
    S_SET_VTAPE_PROPERTIES s{};
    s.TapeVID = 2010;
    // The record that created the tape is reused with just the on-demand flag cleared, so the
    // growth from 0 to 185489408 allocated bytes follows from that flag alone. Barcode and
    // capacity stay as they were.
    s.TapeProp = a.Tape;
    s.TapeProp.bTapeOnDemand = 0;
    ASSERT_EQ(0, cmd(34, &s));
    EXPECT_EQ(1, traced("TLE_INFO: SetTapeProp: Tape 2010 Expanded to Max capacity 185489408 Bytes"));
    EXPECT_EQ("[\"TOD01\", 0, 185489408, 185489408]",
              tape_check(2010, "[s['barcode'], s['on_demand'], s['allocated'], s['capacity']]"));
}

TEST_F(tle_mgmt_tapes, ArchivePolicyIsKeptAcrossAnAttach) {
    make_lib(0, 6, 2, 2);
    tape(0, 2001, "A01");
    VIRTUAL_TAPE *caching = tape(1, 2002, "A02");
    VIRTUAL_TAPE *da = tape(2, 2003, "A03");
    tape(3, 2004, "A04");
    tape(4, 2005, "A05");
    // These flags are set straight on the tapes in memory. Either one is enough for the policy
    // command to answer 103.
    caching->bTapeCaching = 1;
    da->bDirectAccess = 1;
    host_move(kFirstSlot + 4, kFirstDrive);
    S_UPDATE_REPLICATION_STATUS r{2004, 1};
    ASSERT_EQ(0, cmd(77, &r));
    // The three numbers differ from one another, so a mixed-up field would show after the
    // re-attach. The key has its own flag, bSetExportKey.
    auto policy = [](uint32_t vid) {
        S_SET_VTAPE_ARCH_POLICY p{};
        p.TapeVID = vid;
        p.PLibVID = 400;
        p.uiAutoArchPolicy = 2;
        p.uiDeleteDelayInDays = 5;
        for (int i = 0; i < 16; ++i) p.ucExportKey[i] = uint8_t(0xA0 + i);
        p.bSetExportKey = 1;
        return p;
    };
    // Tape 2005 is in a drive and is still accepted, unlike in the properties command, which
    // answers 130 for a loaded tape. Replication blocks both commands with 153.
    const std::pair<uint32_t, int> rows[] = {{9999, 106}, {2002, 103}, {2003, 103},
                                             {2004, 153}, {2005, 0},   {2001, 0}};
    for (auto [vid, want] : rows) {
        S_SET_VTAPE_ARCH_POLICY p = policy(vid);
        EXPECT_EQ(want, cmd(60, &p)) << vid;
    }
    // The key reaches the header although caching was not set for this tape; the caching condition
    // belongs to the properties command.
    EXPECT_EQ("\"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf\"", tape_check(2001, "s['key']"));
    reattach();
    PVIRTUAL_TAPE t = V_LocateTape(nullptr, 2001);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ((std::vector<uint32_t>{2, 400, 5}),
              (std::vector<uint32_t>{t->uiAutoArchPolicy, t->AutoArchPLibVID, t->uiDeleteDelayInDays}));
}

TEST_F(tle_mgmt_tapes, ReplicationStateWhereverTheTapeIs) {
    make_lib(0, 6, 2, 2);
    tape(0, 2001, "R01");
    tape(1, 2002, "R02");
    tape(2, 2003, "R03");
    host_move(kFirstSlot + 1, kFirstDrive);
    host_move(kFirstSlot + 2, kFirstIE);
    sa_drive(kSADrive);
    ASSERT_EQ(0, create_in_sa(kSADrive, 3001));
    // The activation lines are compared as one list at the end, so those sent while the tapes were
    // being placed must not be in the log.
    fresh_daemon_log();
    struct Row {
        uint32_t vid;
        int status, want;
        bool listed;
    };
    // Status 1 starts replication and 2 completes it, so each tape's start row stands before its
    // completion row. Completion returns 0 even for 2002 and 3001, whose start was refused, and
    // the unknown tape gives 106.
    const Row rows[] = {
        {2002, 1, 152, false},  // loaded: nothing changes
        {3001, 1, 152, false}, {2001, 1, 0, true},  {2001, 2, 0, false}, {2002, 2, 0, false},
        {2003, 1, 0, true},    {2003, 2, 0, false}, {3001, 2, 0, false}, {9999, 1, 106, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.vid) + " status " + std::to_string(r.status));
        S_UPDATE_REPLICATION_STATUS u{r.vid, r.status};
        EXPECT_EQ(r.want, cmd(77, &u));
        EXPECT_EQ(r.listed, CheckIfTapeInReplicationList(r.vid));
        // The tape's own flag and the replication list have to agree after each step. The lookup
        // can return null, as for an unknown tape, and then there is no flag to compare.
        if (PVIRTUAL_TAPE t = V_LocateTape(nullptr, r.vid)) {
            EXPECT_EQ(r.listed, t->bReplicationActive != 0);
        }
        if (r.vid == 2003) {
            EXPECT_EQ(r.listed ? "1" : "0", tape_check(2003, "s['replication_active']"))
                << "the vault tape's header";
        }
    }
    // Activations and deactivations ("VID op"): the vault tape's header is written through an
    // attachment; a completed tape that is in no drive is deactivated; a listed tape sends none.
    std::vector<std::string> ops;
    // Position 10 is the space after "tle_vdevop", so the search from 11 finds the space behind
    // the request number: "tle_vdevop 7 2003 1" becomes "2003 1".
    for (const std::string &l : notices("tle_vdevop", 4)) ops.push_back(l.substr(l.find(' ', 11) + 1));
    // Tapes 2002 and 3001 are missing from the list because they sit in drives, where completing
    // replication sends no deactivation.
    EXPECT_EQ((std::vector<std::string>{"2001 0", "2003 1", "2003 0", "2003 0"}), ops);
    EXPECT_EQ(1, traced("TLE_INFO: Tape 2002 is in a drive, cannot start replication"));
}

TEST_F(tle_mgmt_tapes, UsedExtentsOfATape) {
    make_lib(0, 6, 2, 1);
    VIRTUAL_TAPE *t = tape(0, 2001, "U01", kDataTapeBytes);
    // The start is in 512-byte blocks: 327680 of them are 160 MiB. ew0 is the early warning
    // position in bytes from that start, with 16 MiB left up to the end of the device.
    const uint64_t start = 327680, ew0 = kDataTapeBytes - (160ull << 20) - (16ull << 20);
    // The command is to work from the tape's header, so the changed positions are written through
    // an attachment, which is closed again before the command runs.
    auto write = [&](uint64_t eod, uint64_t ew) {
        t->ullEndOfData = eod;
        t->ullEarlyWarningLocB = ew;
        int h = -1;
        ASSERT_EQ(0u, V_AttachTape(2001, kClient, &h));
        ASSERT_EQ(0u, V_WriteTapeHeader(h, t));
        V_DetachTape(2001, h);
    };
    struct Row {
        uint64_t eod, ew;
        uint32_t n;
        S_EXTENTS e0, e1;
    };
    // An end of data at 0 still uses the 327680 leading blocks, and 1 MiB of data adds 2048.
    // Lowering the early warning by 131072 bytes adds a second extent of 131072 / 512 = 256
    // blocks.
    const Row rows[] = {
        {0, ew0, 1, {0, uint32_t(start)}, {0, 0}},
        {1 << 20, ew0, 1, {0, uint32_t(start + 2048)}, {0, 0}},
        // Two block lists of 64 KiB moved to the top.
        {1 << 20,
         ew0 - 131072,
         2,
         {0, uint32_t(start + 2048)},
         {uint32_t(start + (ew0 - 131072 + (16 << 20)) / 512), 256}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.ew);
        write(r.eod, r.ew);
        S_GET_USED_BLOCKS_LIST g;
        // The record is filled with a pattern, so the zeros expected in an unused second extent
        // must come from the command.
        memset(&g, 0x5A, sizeof g);
        g.TapeVID = 2001;
        ASSERT_EQ(0, cmd(74, &g));
        EXPECT_EQ(r.n, g.uiNoExtents);
        EXPECT_EQ(
            (std::vector<uint32_t>{r.e0.uiStartBlock, r.e0.uiNoBlocks, r.e1.uiStartBlock, r.e1.uiNoBlocks}),
            (std::vector<uint32_t>{g.Extents[0].uiStartBlock, g.Extents[0].uiNoBlocks,
                                   g.Extents[1].uiStartBlock, g.Extents[1].uiNoBlocks}));
    }
    // The two extents end where the tape's device ends.
    EXPECT_EQ(kDataTapeBytes / 512, start + (ew0 - 131072 + (16 << 20)) / 512 + 256);
    // This command reports an unknown tape as 105, where the properties and policy commands use
    // 106.
    S_GET_USED_BLOCKS_LIST none{};
    none.TapeVID = 9999;
    EXPECT_EQ(105, cmd(74, &none));
}

TEST_F(tle_mgmt_tapes, MediaTypeStringsInTheirOrder) {
    const MED_TYPE_STRINGS all[] = {
        {7, "ULTRIUM2"}, {14, "K320"}, {16, "ULTRIUM3"}, {18, "K320E"}, {19, "ULTRIUM4"}};
    // Room for exactly five, for more, for fewer, none, and a negative count, which is treated
    // like none.
    for (int allocated : {5, 9, 3, 0, -4}) {
        SCOPED_TRACE(allocated);
        S_GET_MEDIA_TYPE_STRINGS g{allocated, -1, reinterpret_cast<MED_TYPE_STRINGS *>(uintptr_t(8))};
        ASSERT_EQ(0, cmd(58, &g));
        // The expected count is the room limited to 0 through 5: 9 gives 5, 3 gives 3 and -4 gives
        // 0.
        const int n = std::max(0, std::min(allocated, 5));
        ASSERT_EQ(n, g.iReturned);
        EXPECT_EQ(n == 0, g.pMedTypeStrs == nullptr);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(all[i].ucMediaType, g.pMedTypeStrs[i].ucMediaType);
            EXPECT_STREQ(all[i].sMediaTypeStr, g.pMedTypeStrs[i].sMediaTypeStr);
        }
        // With no entries the pointer is null, which free accepts, so the empty cases need no
        // branch.
        free(g.pMedTypeStrs);
    }
}

// init_mgtcmd takes two handlers. This one fills the first place and refuses whatever reaches it,
// as the test sends table commands alone.
int no_codes(ioctllib_msg *) {
    return -25;
}
// Passes the message's buffer and function code to the command table, so the server side runs the
// real handlers.
int table_commands(ioctllib_msg *m) {
    return TLEMgmtCmdHandler(m->buffer, m->function_code);
}

// What a management client sends: the lists come back into its own memory, the saved file moves
// whole both ways at the area's size, and one byte more is refused before it reaches the server.
TEST_F(tle_mgmt_tapes, ListsAndTheSavedFileTravelThroughTheCommandChannel) {
    make_lib(0, 6, 2, 1);
    tape(0, 2001, "C01");
    tape(3, 2002, "C02");
    ASSERT_EQ(0, init_mgtcmd(no_codes, table_commands));
    // Created after the successful start, so the channel is shut down on any later exit, including
    // a failed ASSERT that returns early.
    struct Stop {
        ~Stop() { shutdown_mgtcmd(); }
    } stop;

    S_GET_TAPEINFO_IN_VLIB g{kLib, 5, 0, nullptr};
    ASSERT_EQ(0, exec_tlecmd(16, &g, sizeof g));
    ASSERT_EQ(2, g.iReturned);
    EXPECT_EQ("2001/1/0/0 2002/1/3/0", entries(g.pTape, g.iReturned));
    free(g.pTape);
    S_GET_MEDIA_TYPE_STRINGS m{2, 0, nullptr};
    ASSERT_EQ(0, exec_tlecmd(58, &m, sizeof m));
    ASSERT_EQ(2, m.iReturned);
    EXPECT_STREQ("K320", m.pMedTypeStrs[1].sMediaTypeStr);
    free(m.pMedTypeStrs);

    // One byte beyond the limit is allocated, so the oversized requests at the end still describe
    // real memory and are refused for their size alone.
    std::vector<uint8_t> file(TLE_SAVE_FILE_MAX + 1);
    // i * 7 alone repeats every 256 bytes. Adding i >> 16 shifts the pattern in each 64 KiB, so
    // bytes 0 and 65536 are 0 and 1 and a misplaced block is noticed.
    for (size_t i = 0; i < file.size(); ++i) file[i] = uint8_t(i * 7 + (i >> 16));
    S_SAVE_FILE sf{kRepVID, {}, 3, TLE_SAVE_FILE_MAX, file.data()};
    snprintf(sf.sFileName, sizeof sf.sFileName, "tessel.xml");
    ASSERT_EQ(0, exec_tlecmd(71, &sf, sizeof sf));
    EXPECT_EQ(1, traced("Saving File [tessel.xml], File size 20971520 bytes"));

    // With size 0 and no buffer a client learns the file's size and instance first, and can then
    // allocate the buffer for the second call.
    S_RESTORE_FILE hdr{kRepVID, {}, 0, 0, nullptr};
    snprintf(hdr.sFileName, sizeof hdr.sFileName, "tessel.xml");
    ASSERT_EQ(0, exec_tlecmd(72, &hdr, sizeof hdr));
    EXPECT_EQ(TLE_SAVE_FILE_MAX, hdr.uiFileSizeB) << "a null pointer brings the header only";
    EXPECT_EQ(3, hdr.iInstance);
    EXPECT_EQ(nullptr, hdr.ucFileData);

    // The 0xEE byte behind the limit is a guard: it must survive both the full-size restore and
    // the refused one.
    std::vector<uint8_t> back(TLE_SAVE_FILE_MAX + 1, 0xEE);
    S_RESTORE_FILE rs{kRepVID, {}, 0, TLE_SAVE_FILE_MAX, back.data()};
    snprintf(rs.sFileName, sizeof rs.sFileName, "tessel.xml");
    ASSERT_EQ(0, exec_tlecmd(72, &rs, sizeof rs));
    EXPECT_EQ(0, memcmp(file.data(), back.data(), TLE_SAVE_FILE_MAX));
    EXPECT_EQ(0xEE, back[TLE_SAVE_FILE_MAX]);

    sf.uiFileSizeB = TLE_SAVE_FILE_MAX + 1;
    EXPECT_EQ(-EMSGSIZE, exec_tlecmd(71, &sf, sizeof sf));
    rs.uiFileSizeB = TLE_SAVE_FILE_MAX + 1;
    EXPECT_EQ(-EMSGSIZE, exec_tlecmd(72, &rs, sizeof rs));
    EXPECT_EQ(0xEE, back[TLE_SAVE_FILE_MAX]) << "the caller's memory is left alone";
    // The repository still records 20971520 bytes, so the refused save has not replaced the
    // earlier file.
    EXPECT_EQ("{\"name\": \"tessel.xml\", \"repid\": 5, \"size\": 20971520}", repo("s['saved_file']"));
}

}  // namespace
