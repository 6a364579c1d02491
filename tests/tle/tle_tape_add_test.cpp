// Command 21 on an attached repository: the tape lands in the library's first empty slot and is found
// there after a re-attach and by the independent reader; each refusal leaves the library as it was.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tle_attach_fixture.h"
#include "tle_barcode.h"
#include "tle_dev_cmds.h"
#include "tle_devrec.h"
#include "tle_locate.h"
#include "tle_mgmt_tapes.h"

using namespace tleattach;

namespace {

// kLib0 becomes a type 0 library and kLib3 a type 3 library; the drive goes into kLib3, where it
// decides the suffix added to barcodes.
constexpr uint32_t kLib0 = 100, kLib3 = 110, kLib3Drive = 111;
// Capacity in bytes at which an add is first accepted; one byte less is refused with 103.
constexpr uint64_t kSmallest = 185489408;

// Atomic because M_AddVirtualTape may read the count from two threads at once in the race test.
std::atomic<uint32_t> g_count{0};
// Stands in for the system's tape count, so the limit can be tested without creating 250,000
// tapes.
uint32_t fake_count() { return g_count.load(); }

S_ADD_VIRTUAL_TAPE tape_rec(uint32_t lib, uint32_t vid, const char *bc, uint64_t cap, bool caching = false) {
    S_ADD_VIRTUAL_TAPE r{};
    r.VLibVID = lib;
    r.TapeVID = vid;
    // Copies the characters without a terminator. The zeroed record supplies one when the barcode
    // is shorter than the field; a barcode that fills the field has none.
    memcpy(r.Tape.sBarCode, bc, std::min(strlen(bc), sizeof r.Tape.sBarCode));
    r.Tape.ucMediaType = 2;
    r.Tape.bTapeOnDemand = 1;  // no segment yet: nothing to write on a tape device
    r.Tape.ullMaxCapacityB = cap;
    r.Tape.bTapeCachingPolicy = caching;
    return r;
}

// Each test starts with a freshly attached repository, an empty library of each type and a tape
// count of 0 that it can change through g_count.
class tle_devices_add_tape : public AttachDisk {
  protected:
    void SetUp() override {
        AttachDisk::SetUp();
        attach_fully();
        S_ADD_VIRTUAL_LIB l0 = lib_rec(kLib0, 0, 3), l3 = lib_rec(kLib3, 3, 4);
        ASSERT_EQ(0, cmd(17, &l0));
        ASSERT_EQ(0, cmd(17, &l3));
        // Filled in by hand because the test depends on the drive type: a plain barcode added to
        // this library is stored with "L1" at its end.
        S_ADD_VIRTUAL_DRIVE d{};
        d.VLibVID = kLib3;
        d.VDriveVID = kLib3Drive;
        d.DriveInfo.iDriveType = 16;  // its media suffix is "L1"
        strcpy(d.DriveInfo.sVendorID, "ACME");
        strcpy(d.DriveInfo.sProductID, "TAPE");
        strcpy(d.DriveInfo.sProductRevision, "0001");
        d.DriveInfo.ucMediaType = 2;
        ASSERT_EQ(0, cmd(19, &d));
        // The counter is global and keeps its value between tests, so it is reset before the hook
        // is installed.
        g_count = 0;
        TLESetTapeCountFn(fake_count);
    }
    void TearDown() override {
        // The hook is removed before the base fixture takes the repository down, so no later test
        // counts through it by accident.
        TLESetTapeCountFn(nullptr);
        AttachDisk::TearDown();
    }
    // "barcode@slot" for each full slot of the library, in slot order.
    static std::string slots(uint32_t lib) {
        PVIRTUAL_LIBRARY l = V_LocateLib(lib);
        // A missing library gives a text that matches no expected value, so the test fails with a
        // readable message and does not crash.
        if (!l) return "<no library>";
        std::string out;
        for (int i = 0; i < l->iNoSlots; ++i)
            if (l->pSlots[i].iSlotStatus == 1)
                out += std::string(l->pSlots[i].pVirtualTape->sBarCode) + "@" + std::to_string(i) + " ";
        // The library's own tape count is added next to the slots found, so a count that drifts
        // from the slots is noticed: two tapes read "SMALL1@0 MAX1@1 n=2".
        return out + "n=" + std::to_string(l->iNoTapes);
    }
};

// The rows share the two libraries and run in order, each starting from what the earlier ones
// stored. Moving or removing a row changes the expected slots of those after it.
TEST_F(tle_devices_add_tape, EdgeCasesAsRows) {
    struct Row {
        const char *what;
        S_ADD_VIRTUAL_TAPE rec;
        // The value the fake count reports during this row; it is independent of the tapes really
        // stored.
        uint32_t tapes_in_system;
        uint32_t want;
        const char *trace;  // for a refusal
        std::string lib0, lib3;  // the libraries' slots afterwards
    };
    // Boundaries are tested in pairs: the smallest size and one byte less, 250,000 tapes and
    // 249,999. Library 100 has three slots, so SMALL1, MAX1 and LAST fill it and the next add gets
    // 119. The barcode SMALL1 is refused with 148 in library 110 although it is stored in library
    // 100, so barcodes are unique across libraries.
    const Row rows[] = {
        {"one byte below the smallest tape", tape_rec(kLib0, 200, "SMALL0", kSmallest - 1), 0, 103,
         "TLE_ERROR: Smallest Tape supported is 185489408 bytes", "n=0", "n=0"},
        {"the smallest tape", tape_rec(kLib0, 201, "SMALL1", kSmallest), 0, 0, nullptr, "SMALL1@0 n=1", "n=0"},
        {"250,000 tapes in the system", tape_rec(kLib0, 202, "MAX0", kSmallest), 250000, 147,
         "TLE_ERROR: Max Tape Limit Reached..", "SMALL1@0 n=1", "n=0"},
        {"249,999 tapes in the system", tape_rec(kLib0, 203, "MAX1", kSmallest), 249999, 0, nullptr,
         "SMALL1@0 MAX1@1 n=2", "n=0"},
        {"a barcode in use in another library", tape_rec(kLib3, 204, "SMALL1", kSmallest), 0, 148,
         "TLE_ERROR: AddVirtualTape: Tape [SMALL1] already exists", "SMALL1@0 MAX1@1 n=2", "n=0"},
        {"an unknown library", tape_rec(999, 205, "NOLIB", kSmallest), 0, 103,
         "TLE_ERROR: Cannot Locate LibVID - 999", "SMALL1@0 MAX1@1 n=2", "n=0"},
        {"type 3 appends the media suffix", tape_rec(kLib3, 206, "PLAIN1", kSmallest), 0, 0, nullptr,
         "SMALL1@0 MAX1@1 n=2", "PLAIN1L1@0 n=1"},
        {"a tape-caching tape keeps its barcode", tape_rec(kLib3, 207, "CACHE1", kSmallest, true), 0, 0, nullptr,
         "SMALL1@0 MAX1@1 n=2", "PLAIN1L1@0 CACHE1@1 n=2"},
        {"the last slot", tape_rec(kLib0, 208, "LAST", kSmallest), 0, 0, nullptr, "SMALL1@0 MAX1@1 LAST@2 n=3",
         "PLAIN1L1@0 CACHE1@1 n=2"},
        {"a full library", tape_rec(kLib0, 209, "FULL", kSmallest), 0, 119,
         "TLE_ERROR: Cannot find free slot in lib 100", "SMALL1@0 MAX1@1 LAST@2 n=3", "PLAIN1L1@0 CACHE1@1 n=2"},
        {"a 13-character barcode is cut to 12", tape_rec(kLib3, 210, "ABCDEFGHIJKLM", kSmallest), 0, 0, nullptr,
         "SMALL1@0 MAX1@1 LAST@2 n=3", "PLAIN1L1@0 CACHE1@1 ABCDEFGHIJKL@2 n=3"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        g_count = r.tapes_in_system;
        // The rows are const and the command takes a pointer it may write through, so it gets a
        // copy.
        S_ADD_VIRTUAL_TAPE rec = r.rec;
        EXPECT_EQ(r.want, M_AddVirtualTape(&rec));
        if (r.trace) {
            // Exactly one match: the message must appear for this row and must not have come from
            // an earlier one.
            EXPECT_EQ(1, traced(r.trace));
        }
        // Both libraries are compared after each row, so an add that touches the wrong one is
        // caught, as is a refusal that leaves something behind.
        EXPECT_EQ(r.lib0, slots(kLib0));
        EXPECT_EQ(r.lib3, slots(kLib3));
    }
    PVIRTUAL_LIBRARY l = V_LocateLib(kLib0);
    EXPECT_EQ(1u, l->bDoorOpened) << "the host sees the change";
    EXPECT_EQ(kLib0, l->pSlots[0].pVirtualTape->ParentLibVID);
    // Slot 0 holds tape 201 and not 200, because the refused first row used up no slot.
    EXPECT_EQ(201u, l->pSlots[0].VID);

    // Everything was stored: the reader agrees and a re-attach finds the tapes where they were.
    int rc = -1;
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
    ASSERT_EQ(0, detach_cmd());
    attach_fully();
    EXPECT_EQ("SMALL1@0 MAX1@1 LAST@2 n=3", slots(kLib0));
    EXPECT_EQ("PLAIN1L1@0 CACHE1@1 ABCDEFGHIJKL@2 n=3", slots(kLib3));
}

// Two adds of one barcode at the same time, into two libraries: one is stored, the other answered
// "already exists", whichever wins; the barcode is then in exactly one slot.
TEST_F(tle_devices_add_tape, TwoAddsOfOneBarcodeAtOnceStoreOneTape) {
    // Three rounds fit even if the same library wins each time, since the smaller one has three
    // slots. A full library can therefore never be the reason for a refusal.
    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string bc = "RACE" + std::to_string(round);
        S_ADD_VIRTUAL_TAPE a = tape_rec(kLib0, 300 + 2 * round, bc.c_str(), kSmallest);
        // The caching flag keeps the barcode as given. Without it the type 3 library would store
        // RACE0 as RACE0L1, and the two adds would not collide.
        S_ADD_VIRTUAL_TAPE b = tape_rec(kLib3, 301 + 2 * round, bc.c_str(), kSmallest, true);
        std::atomic<int> ready{0};
        // Both start at 1, which is neither expected answer, so a thread that stored no result is
        // noticed.
        uint32_t sa = 1, sb = 1;
        auto go = [&ready](S_ADD_VIRTUAL_TAPE *r, uint32_t *st) {
            // Each thread reports in and spins until both have arrived, so the two adds start as
            // close together as possible.
            ready++;
            while (ready.load() < 2) {
            }
            *st = M_AddVirtualTape(r);
        };
        std::thread ta(go, &a, &sa), tb(go, &b, &sb);
        // Both threads are joined before their results and the slots are read, so the main thread
        // needs no lock for them.
        ta.join();
        tb.join();
        // Ordering the two results by size makes the check independent of the winner: it must be
        // one 0 and one 148.
        EXPECT_EQ((std::vector<uint32_t>{0, 148}), (std::vector<uint32_t>{std::min(sa, sb), std::max(sa, sb)}));
        int found = 0;
        // The slots of both libraries are searched, since either add may have won. Finding 2 would
        // mean both passed the duplicate check, and 0 that the winner was not stored.
        for (uint32_t lib : {kLib0, kLib3}) {
            PVIRTUAL_LIBRARY l = V_LocateLib(lib);
            for (int i = 0; i < l->iNoSlots; ++i)
                if (l->pSlots[i].iSlotStatus == 1 && bc == l->pSlots[i].pVirtualTape->sBarCode) ++found;
        }
        EXPECT_EQ(1, found);
    }
    int rc = -1;
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
}

// The barcode as a host reads a volume tag: printable ASCII without a leading or inner blank, trailing
// blanks only padding. A refusal is 103 and stores nothing; padding never makes a second tag.
TEST_F(tle_devices_add_tape, BarcodesAHostCanTellApart) {
    constexpr uint32_t kBig = 120;
    // A type 0 library, so no media suffix alters the barcodes, with far more slots than the six
    // tapes this test stores.
    S_ADD_VIRTUAL_LIB big = lib_rec(kBig, 0, 20);
    ASSERT_EQ(0, cmd(17, &big));
    struct Row {
        const char *what;
        const char *bc;
        uint32_t want;
        const char *stored;  // the new tape's barcode, for an add that succeeds
    };
    // An octal escape takes at most three digits, so "RC\1770007" is RC, the byte 7Fh and then
    // 0007. In the last row the line feed is the 13th character: the barcode is cut to 12 before
    // it is checked, so the add succeeds.
    const Row rows[] = {
        {"a plain barcode", "RC0001", 0, "RC0001"},
        {"the same with a trailing blank", "RC0001 ", 148, nullptr},
        {"the same with padding to 12", "RC0001      ", 148, nullptr},
        {"trailing blanks are cut", "RC0002  ", 0, "RC0002"},
        {"a blank at the 12th character is cut", "ABCDEFGHIJK ", 0, "ABCDEFGHIJK"},
        {"punctuation is printable", "!#$%&*+-./~", 0, "!#$%&*+-./~"},
        {"a leading blank", " RC0003", 103, nullptr},
        {"an inner blank", "RC 0004", 103, nullptr},
        {"a lone blank", " ", 103, nullptr},
        {"blanks only", "            ", 103, nullptr},
        {"a line feed", "RC\n0005", 103, nullptr},
        {"a tab", "RC\t0006", 103, nullptr},
        {"an escape", "\x1b[2J", 103, nullptr},
        {"DEL", "RC\1770007", 103, nullptr},
        {"a byte of 80h", "RC\2000008", 103, nullptr},
        {"a byte of FFh", "RC\3770009", 103, nullptr},
        {"a Latin-1 letter", "RC\3510010", 103, nullptr},
        {"a bad byte after 12 characters is not part of it", "RC0011RC0011\n", 0, "RC0011RC0011"},
    };
    // Each row uses its own tape number, so looking that number up afterwards tells whether this
    // very row stored a tape.
    uint32_t vid = 400;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const int before = V_LocateLib(kBig)->iNoTapes;
        S_ADD_VIRTUAL_TAPE rec = tape_rec(kBig, vid, r.bc, kSmallest);
        EXPECT_EQ(r.want, M_AddVirtualTape(&rec));
        PVIRTUAL_TAPE t = V_LocateTape(nullptr, vid);
        if (r.stored) {
            ASSERT_NE(nullptr, t);
            EXPECT_STREQ(r.stored, t->sBarCode);
            EXPECT_EQ(before + 1, V_LocateLib(kBig)->iNoTapes);
        } else {
            // A refusal must leave neither a tape that can be found by number nor a changed tape
            // count.
            EXPECT_EQ(nullptr, t);
            EXPECT_EQ(before, V_LocateLib(kBig)->iNoTapes);
        }
        ++vid;
    }
    // One message for each of the eleven rows that expect 103. The two duplicates answered with
    // 148 do not count here.
    EXPECT_EQ(11, traced("TLE_ERROR: AddVirtualTape: Invalid BarCode for tape "));

    // No barcode given: a generated one, which the rule accepts.
    S_ADD_VIRTUAL_TAPE none = tape_rec(kBig, 499, "", kSmallest);
    ASSERT_EQ(0u, M_AddVirtualTape(&none));
    char gen[TLE_BARCODE_LEN];
    // The rule is tried on a copy, so normalising cannot change the barcode held by the tape.
    memcpy(gen, V_LocateTape(nullptr, 499)->sBarCode, sizeof gen);
    EXPECT_NE('\0', gen[0]);
    EXPECT_TRUE(TLEVolTagNormalise(gen)) << gen;

    int rc = -1;
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
}

// Renaming (command 34) holds a new barcode to the same rule; a tape stored with a barcode the rule
// now refuses (padding, an inner blank) is still attached, changed and found as before.
TEST_F(tle_devices_add_tape, RenameChecksTheRuleAndStoredBarcodesKeepWorking) {
    constexpr uint32_t kBig = 120;
    S_ADD_VIRTUAL_LIB big = lib_rec(kBig, 0, 8);
    ASSERT_EQ(0, cmd(17, &big));
    const std::pair<uint32_t, const char *> tapes[] = {
        {500, "REN001"}, {501, "REN002"}, {502, "OLDPAD"}, {503, "OLDIN"}};
    for (const auto &[vid, bc] : tapes) {
        S_ADD_VIRTUAL_TAPE rec = tape_rec(kBig, vid, bc, kSmallest);
        ASSERT_EQ(0u, M_AddVirtualTape(&rec)) << bc;
    }
    // Barcodes an earlier release stored unchecked.
    PVIRTUAL_LIBRARY l = V_LocateLib(kBig);
    // Writes straight into the tape in memory, past the check the commands make. The slot records
    // are then saved and the repository is attached again, so the odd barcodes really come from
    // disk.
    TLECopyBarCode(V_LocateTape(nullptr, 502)->sBarCode, "OLDPAD ");
    TLECopyBarCode(V_LocateTape(nullptr, 503)->sBarCode, "OLD IN");
    for (int i = 0; i < l->iNoSlots; ++i)
        if (l->pSlots[i].iSlotStatus == 1) {
            ASSERT_EQ(0u, Rep_UpdateSlotInfo(l, &l->pSlots[i]));
        }
    ASSERT_EQ(0, detach_cmd());
    attach_fully();
    ASSERT_STREQ("OLDPAD ", V_LocateTape(nullptr, 502)->sBarCode);
    ASSERT_STREQ("OLD IN", V_LocateTape(nullptr, 503)->sBarCode);

    // Sends back the tape's present capacity, compression and on-demand setting, so that only the
    // barcode and write protection can differ. An empty barcode leaves the field zero, which asks
    // for no rename.
    auto rename = [](uint32_t vid, const char *bc, uint8_t write_protect = 0) {
        PVIRTUAL_TAPE t = V_LocateTape(nullptr, vid);
        S_SET_VTAPE_PROPERTIES p{};
        p.TapeVID = vid;
        memcpy(p.TapeProp.sBarCode, bc, std::min(strlen(bc), sizeof p.TapeProp.sBarCode));
        p.TapeProp.bTapeOnDemand = t->bTapeOnDemand;
        p.TapeProp.ullMaxCapacityB = t->ullMaxCapacityB;
        p.TapeProp.bCompressionEnabled = t->bCompressionEnabled;
        p.TapeProp.bWriteProtected = write_protect;
        return M_SetVTapeProperties(&p);
    };
    struct Row {
        const char *what;
        uint32_t vid;
        const char *bc;
        uint32_t want;
        const char *after;  // the tape's barcode afterwards
    };
    // Rows for one tape build on each other: 500 stays REN001 through every refusal until it
    // becomes REN009. Trailing blanks are ignored when barcodes are compared, so OLDPAD collides
    // with the stored "OLDPAD " of tape 502. When tape 502 itself is given OLDPAD, that counts as
    // its own barcode, and the stored text keeps its blank.
    const Row rows[] = {
        {"its own barcode padded is no rename", 500, "REN001 ", 0, "REN001"},
        {"another tape's barcode", 500, "REN002", 148, "REN001"},
        {"another tape's barcode padded", 500, "REN002  ", 148, "REN001"},
        {"a stored padded barcode without its padding", 500, "OLDPAD", 148, "REN001"},
        {"an inner blank", 500, "REN 01", 103, "REN001"},
        {"a control character", 500, "REN\00101", 103, "REN001"},
        {"a byte of 80h and above", 500, "REN\24001", 103, "REN001"},
        {"a lone blank", 500, " ", 103, "REN001"},
        {"a new barcode loses its padding", 500, "REN009   ", 0, "REN009"},
        {"no barcode: no rename", 501, "", 0, "REN002"},
        {"a stored padded barcode renamed to itself keeps its padding", 502, "OLDPAD", 0, "OLDPAD "},
        {"a stored refused barcode renamed to a good one", 503, "OLDIN1", 0, "OLDIN1"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.want, rename(r.vid, r.bc));
        // Compared after refusals too, where it must still be the old barcode.
        EXPECT_STREQ(r.after, V_LocateTape(nullptr, r.vid)->sBarCode);
    }
    // A refused barcode changes nothing else the same command asks for.
    EXPECT_EQ(103u, rename(501, "BAD 1", 1));
    // Write protection was asked for together with the bad barcode, so the barcode has to be
    // checked before any property is set.
    EXPECT_EQ(0, V_LocateTape(nullptr, 501)->bWriteProtected);
    // Other properties of a tape whose stored barcode the rule refuses still change.
    EXPECT_EQ(0u, rename(502, "", 1));
    EXPECT_EQ(1, V_LocateTape(nullptr, 502)->bWriteProtected);
    EXPECT_STREQ("OLDPAD ", V_LocateTape(nullptr, 502)->sBarCode);
    // The four are the inner blank, the control character, the byte A0h and the lone blank.
    // Barcodes refused as duplicates with 148 do not write this message.
    EXPECT_EQ(4, traced("TLE_ERROR: SetTapeProp: Invalid BarCode for tape 500"));
    EXPECT_EQ(1, traced("TLE_ERROR: SetTapeProp: Invalid BarCode for tape 501"));
}

}  // namespace
