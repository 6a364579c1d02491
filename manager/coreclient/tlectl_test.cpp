// Tape locations, the repository attach and the emulation control commands against the recording
// core's emulation model; the lite tape table and journal are the list-library stand-in's.
#include <algorithm>
#include <sqlite3.h>
#include <thread>

#include "bv_clock.h"
#include "bv_sysroot.h"
#include "qlnlog.h"
#include "resgate.h"
#include "tally.h"
#include "tlectl.h"
#include "tleloc.h"
#include "tleobj_fixture.h"

namespace {

using namespace tleobj_test;

// Whether want appears in got in its order (other commands between allowed).
bool in_order(const std::vector<int> &got, const std::vector<int> &want) {
    // i counts the wanted commands matched so far: got {3, 121, 37, 120} with want {3, 121, 120}
    // steps over 37 and ends at 3, which is a match. An empty want is always a match.
    size_t i = 0;
    for (int g : got)
        if (i < want.size() && g == want[i]) ++i;
    return i == want.size();
}

std::vector<std::string> journal_calls() {
    std::vector<std::string> out;
    sqlite3 *db = nullptr;
    // Read-only mode does not create a missing store. If the open or the query fails, the list
    // stays empty and the caller's comparison reports it.
    if (sqlite3_open_v2(tally_store_path(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT call FROM journal ORDER BY seq", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) out.push_back(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
    }
    // SQLite hands out a handle even for most failed opens, so the close stands outside the test.
    sqlite3_close(db);
    return out;
}

std::string lib_tapes_rule(const std::vector<std::string> &entries) {
    std::string list;
    for (const std::string &e : entries) list += (list.empty() ? "" : ",") + e;
    // A rule cannot end in an empty word, so "-" stands for a list without entries.
    if (list.empty()) list = "-";
    // The offset names the reply field iReturned, taken from the record's layout so that the rule
    // follows a change of the structure.
    return "tle 16: list " + std::to_string(offsetof(S_GET_TAPEINFO_IN_VLIB, iReturned)) + " " + list;
}
std::string vault_tapes_rule(const std::vector<std::string> &entries) {
    std::string list;
    for (const std::string &e : entries) list += (list.empty() ? "" : ",") + e;
    if (list.empty()) list = "-";
    // The same form as for a library, but for command 36 and the vault's record, whose iReturned
    // may lie elsewhere.
    return "tle 36: list " + std::to_string(offsetof(S_GET_TAPELIST_IN_VAULT, iReturned)) + " " + list;
}

// --- Tape locations -------------------------------------------------------------------------------------

class resgate_tleobj_loc : public TleObjTest {
  protected:
    // The common layout: repository 5, device 6, and device 7 with 6 as its parent. More devices
    // can be appended inside the same element.
    static std::string devs_with(const std::string &more) {
        return "<TLERepository>" + dev(5, 15) + "</TLERepository><VirtualDevs>" + dev(6, 20) +
               dev(7, 21, R"(parent="6")") + more + "</VirtualDevs>";
    }
    const std::string devs = devs_with("");
    // Sets up the four answers a location query needs: the count (15) and list (16) for the
    // library, then the count (35) and list (36) for the vault. Counts and lists are given apart,
    // so a test has to keep them in step.
    void lists(int lib_tapes, const std::vector<std::string> &lib, int vault_tapes, const std::vector<std::string> &vault) {
        rule("tle 15:" + word_at(uint32_t(lib_tapes), offsetof(S_GET_VIRTUALLIB_INFO, LibInfo.iNoTapes)));
        rule(lib_tapes_rule(lib));
        rule("tle 35:" + word_at(uint32_t(vault_tapes), offsetof(S_GET_VAULT_INFO, VaultInfo.iNoTapesInVault)));
        rule(vault_tapes_rule(vault));
    }
};

// Covers each kind of location in one call: tape 21 in a library slot, 22 in a drive, 23 and 24 in
// the vault, and 25 at the unknown location 9.
TEST_F(resgate_tleobj_loc, UpdateTapeLocation) {
    auto t = parse(devs);
    lists(2, {vtape_hex(21, 3, 1, 0, "LIB21"), vtape_hex(22, 4, 2, 7, "DRV22")}, 4,
          {vtape_hex(23, 0, 3, 0, "VAULT23", 6), vtape_hex(24, 0, 3, 0, "ABCDEFGHIJKLM", 7),
           vtape_hex(25, 9, 9, 0, "ODD25", 8), vtape_hex(26, 0, 3, 0, "", 1)});
    // The dynamic entries: 25 holds stale words that must be cleared; 26 is not in the dynamic file.
    DIVirtualDev d[5]{};
    DIVirtualDev *ptrs[5];
    for (int i = 0; i < 5; ++i) {
        // The entries are tapes 21 to 25 in this order, which is also the order of the expected
        // rows below.
        d[i].id = 21 + i;
        ptrs[i] = &d[i];
    }
    d[4].tleStatus = {99, 98, 0, strdup("OLD"), 97, 1, 2};
    DynamicInfo info{};
    info.sanResource.virtualDev = ptrs;
    info.sanResource.virtualDevCount = 5;
    ASSERT_EQ(0, tleUpdateTapeLocation(t.get(), &info, -1));
    // A slot gives the library 6, a drive its own VID 7, the vault the repository 5 with slot -1,
    // and the unknown location 0 and 0. The 13 characters of tape 24's barcode are cut to 12.
    struct Want {
        int loc, slot, status;
        const char *barcode;
    } want[] = {{6, 3, 0, "LIB21"}, {7, 4, 0, "DRV22"}, {5, -1, 6, "VAULT23"}, {5, -1, 7, "ABCDEFGHIJKL"}, {0, 0, 8, "ODD25"}};
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(21 + i);
        EXPECT_EQ(want[i].loc, d[i].tleStatus.locationVID);
        EXPECT_EQ(want[i].slot, d[i].tleStatus.slot);
        EXPECT_EQ(want[i].status, d[i].tleStatus.status);
        EXPECT_STREQ(want[i].barcode, d[i].tleStatus.barcode);
        free(d[i].tleStatus.barcode);
    }
    // Without a repository nothing is asked.
    journal();
    // The same entries are used with a configuration that has no repository, so the early return
    // is what is tested.
    auto bare = parse("<VirtualDevs>" + dev(6, 20) + "</VirtualDevs>");
    EXPECT_EQ(0, tleUpdateTapeLocation(bare.get(), &info, -1));
    EXPECT_TRUE(subs().empty());
}

// The result of the gathering is the number of insertions that failed, not the number of tapes
// found.
TEST_F(resgate_tleobj_loc, GatherCountsFailedInsertions) {
    auto t = parse(devs);
    lists(2, {vtape_hex(21, 1), vtape_hex(0, 2)}, 2, {vtape_hex(23, 0, 3), vtape_hex(24, 0, 3)});
    rbtree *tree = tleNewTapeVIDTree();
    // Exactly one insertion fails, the first. That it hits 23 shows that the vault is gathered
    // before the libraries; with the order reversed, 21 would be missing instead.
    qxRbFailNextInsertions(1);
    EXPECT_EQ(1, tleGatherTapeVIDList(t.get(), tree, -1));  // 23 failed; the library's VID 0 is skipped
    EXPECT_EQ(0, tleIsTapeVIDInList(tree, 23));
    EXPECT_EQ(1, tleIsTapeVIDInList(tree, 24));
    EXPECT_EQ(1, tleIsTapeVIDInList(tree, 21));
    EXPECT_EQ(0, tleIsTapeVIDInList(tree, 0));
    rbdestroy(tree);
    // A fresh tree, so the second part does not start with the VIDs of the first.
    tree = tleNewTapeVIDTree();
    auto bare = parse("<VirtualDevs>" + dev(6, 20) + "</VirtualDevs>");
    journal();
    EXPECT_EQ(0, tleGatherTapeVIDList(bare.get(), tree, -1));
    EXPECT_TRUE(subs().empty());
    rbdestroy(tree);
}

TEST_F(resgate_tleobj_loc, LocationOfATape) {
    auto t = parse(devs + "<TapeDevs>" + tape(21, "") + "</TapeDevs>");
    lists(1, {vtape_hex(21, 1)}, 0, {});
    // The library is not loaded: the repository, nothing asked.
    EXPECT_EQ(5, tleGetVTapeLocationVID(t.get(), t->tapeDevs[0], -1));
    EXPECT_TRUE(subs().empty());
    // From here the library counts as loaded, so the same call now asks it and finds the tape in
    // 6.
    load(6);
    EXPECT_EQ(6, tleGetVTapeLocationVID(t.get(), t->tapeDevs[0], -1));
    auto bare = parse("<TapeDevs>" + tape(21, "") + "</TapeDevs>");
    // Without a repository there is no fallback location, and the answer is 0.
    EXPECT_EQ(0, tleGetVTapeLocationVID(bare.get(), bare->tapeDevs[0], -1));
}

// The parent in the configuration is the target of a move, and the dynamic file tells where the
// tape is now. The cases combine the two.
TEST_F(resgate_tleobj_loc, MoveTape) {
    auto t = parse(devs_with(dev(8, 1)) + "<TapeDevs>" + tape(20, R"(parent="5")") +
                   tape(21, R"(parent="6")") + tape(22, R"(parent="7")") + tape(23, R"(parent="8")") + tape(24, "") +
                   "</TapeDevs>");
    // The dynamic configuration places 20 in the repository and 24 in library 6.
    char path[512];
    ASSERT_NE(0, XMLGetDynamicFilenameByTessel(t.get(), path, sizeof path));
    // The folder of the dynamic file has to exist before the file can be written.
    ASSERT_EQ(0, bv_mkparents(path));
    DIVirtualDev d[2]{};
    d[0].id = 20;
    d[0].tleStatus.locationVID = 5;
    d[1].id = 24;
    d[1].tleStatus.locationVID = 6;
    DIVirtualDev *ptrs[2] = {&d[0], &d[1]};
    DynamicInfo info{};
    char name[] = "srv";
    info.name = name;
    info.sanResource.virtualDev = ptrs;
    info.sanResource.virtualDevCount = 2;
    ASSERT_EQ(0, writeDynamicInfo(path, &info));
    // All three move commands are answered with 0, so a wrong choice shows up in the recorded
    // commands and not as an error result.
    for (int c : {32, 39, 40}) rule("tle " + std::to_string(c) + ": 0");
    // words are the leading 32-bit words of the command sent: for tape 21 library 6, tape 21 and
    // slot 3, the slot passed in the call below. Results are compared unsigned because the error
    // codes have the top bit set.
    struct Case {
        int vid;
        uint32_t result;
        std::vector<int> subs;
        std::vector<uint32_t> words;
    } cases[] = {
        {20, 0, {}, {}},                  // already in the repository
        {21, 0, {39}, {6, 21, 3}},        // into the library at the slot given
        {22, 0, {40}, {7, 22}},           // into the drive
        {23, 0x80001600u, {}, {}},        // a parent of another type
        {24, 0, {32}, {6, 24}},           // no parent: back to the vault from where it is
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vid);
        EXPECT_EQ(c.result, uint32_t(tleMoveTape(t.get(), getVirtualDev(t.get(), c.vid), 3, -1)));
        auto e = cmds(journal());
        EXPECT_EQ(c.subs, subs_of(e));
        // The emptiness test keeps e[0] from being read when no command was sent; the comparison
        // of subs above has already reported that.
        for (size_t i = 0; i < c.words.size() && !e.empty(); ++i) {
            EXPECT_EQ(c.words[i], word(e[0].sub_sent_bytes, 4 * i));
        }
    }
    // The dynamic file knows 20, so its location 5 comes back. Tape 21 is not in the file and
    // gives -1, while a null device gives 0.
    EXPECT_EQ(5, tleGetDXMLVTapeLocationVID(t.get(), getVirtualDev(t.get(), 20)));
    EXPECT_EQ(-1, tleGetDXMLVTapeLocationVID(t.get(), getVirtualDev(t.get(), 21)));
    EXPECT_EQ(0, tleGetDXMLVTapeLocationVID(t.get(), nullptr));
    auto bare = parse("<TapeDevs>" + tape(24, "") + "</TapeDevs>");
    // Tape 24 has no parent, so its target would be the vault, which needs a repository; the error
    // differs from the one for a wrong parent type.
    EXPECT_EQ(0x80001300u, uint32_t(tleMoveTape(bare.get(), bare->tapeDevs[0], 0, -1)));
}

TEST_F(resgate_tleobj_loc, DriveCompression) {
    auto t = parse(devs_with(dev(8, 21)));
    // Rules set whole words, so the offset is rounded down to a multiple of 4. 0x01000000 is
    // stored as the bytes 00 00 00 01, which sets only the last byte of that word.
    rule("tle 25:" + word_at(0x01000000u, offsetof(S_GET_VDRIVE_INFO, DriveInfo.bCompressionEnabled) & ~size_t(3)));
    DIVirtualDev d[2]{};
    d[0].id = 7;
    d[0].compression = 0;
    d[1].id = 6;  // a library keeps its word
    d[1].compression = 1;
    DIVirtualDev *ptrs[2] = {&d[0], &d[1]};
    DynamicInfo info{};
    info.sanResource.virtualDev = ptrs;
    info.sanResource.virtualDevCount = 2;
    EXPECT_EQ(0, tle_update_vdrive_compression(t.get(), &info, -1));
    EXPECT_EQ(1, d[1].compression);
    // Both devices of type 21, 7 and 8, are asked; the library is not.
    EXPECT_EQ((std::vector<int>{25, 25}), subs());
    // Device 8 was asked but has no dynamic entry. That is traced and does not fail the call.
    EXPECT_NE(std::string::npos, trace().find("MGT_ERROR: cannot find virtual device 8 in dxml"));
}

// --- Control commands ---------------------------------------------------------------------------------

class resgate_tlectl : public TleObjTest {};

TEST_F(resgate_tlectl, CachingPolicy) {
    auto t = parse("<VirtualDevs>" + dev(6, 20, "", R"(<LibraryProperties slotCount="4"><TapeCachingPolicy triggerOrAnd="1" )"
                                                    R"(dayOfWeek="3" runTime="0"/></LibraryProperties>)") +
                   dev(7, 21) + "</VirtualDevs>");
    // A reference into the parsed configuration, so the cases change the very policy that the call
    // reads.
    TapeCachingPolicy &p = *t->virtualDevs[0]->libraryProperties->tapeCachingPolicy;
    rule("tle 85: 0");
    // Each case changes the policy left by the one before, so their order matters. 0xC2 is 0x02 +
    // 0x40 + 0x80, 0x120 is 0x20 + 0x100, and 0x51 is 0x01 + 0x10 + 0x40. In the last case flag 2
    // is still set but adds nothing without flag 1, and no day is sent because the age replaces
    // the schedule.
    struct Case {
        const char *name;
        std::function<void()> set;
        int enable;
        uint32_t trigger, reclaim, day3, runtime;
    } cases[] = {
        {"schedule on day 3 at 0", [] {}, 1, 0xC2, 0, 1, 0},
        {"disabled", [] {}, 0, 0, 0, 1, 0},
        {"flag1 with flag2, reclaim flag 2", [&] { p.policyFlag1 = p.policyFlag2 = 1; p.reclaimFlag2 = 1; p.runTime = -1; },
         1, 0x120, 2, 0, 0},
        {"age 5 and flag3, retention wins", [&] { p.policyFlag1 = 0; p.policyFlag3 = 1; p.ageDays = 5; p.retentionPeriod = 9; p.reclaimFlag1 = 1; p.runTime = 7; },
         1, 0x51, 3, 0, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.set();
        EXPECT_EQ(0, tle_set_lib_tape_caching_policy(t->virtualDevs[0], 20, c.enable, -1));
        auto e = cmds(journal());
        ASSERT_EQ(1u, e.size());
        // Pins the size of the record as sent, so a change in the structure's layout is noticed
        // here.
        EXPECT_EQ(64u, e[0].sub_sent_bytes.size());
        auto r = rec_of<S_SET_LIB_TAPE_CACHING_POLICY>(e[0]);
        EXPECT_EQ(6u, r.VLibVID);
        EXPECT_EQ(0u, r.PLibVID);
        EXPECT_EQ(1u, r.uiTriggerOrAnd);
        EXPECT_EQ(20u, r.uiMinDiskSpaceReqInPercent);
        EXPECT_EQ(c.trigger, r.uiTriggerOption);
        EXPECT_EQ(c.reclaim, r.uiReclamationOption);
        // The disabled case still expects 1 here: switching off clears the option words but not
        // the day.
        EXPECT_EQ(c.day3, r.uiDayOfWeek[3]);
        EXPECT_EQ(c.runtime, r.ulPolicyRunTime);
    }
    // Neither a device without a library policy nor a null one is an error: both give 0 and send
    // nothing.
    EXPECT_EQ(0, tle_set_lib_tape_caching_policy(t->virtualDevs[1], 20, 1, -1));
    EXPECT_EQ(0, tle_set_lib_tape_caching_policy(nullptr, 20, 1, -1));
    EXPECT_TRUE(subs().empty());
    rule("tle 85: 103");
    EXPECT_EQ(-1, tle_set_lib_tape_caching_policy(t->virtualDevs[0], 20, 1, -1));
}

// Each command runs twice, once answered with 0 and once with error 103, to check the record sent
// and the way the result is passed on.
TEST_F(resgate_tlectl, OneShotCommands) {
    struct Case {
        const char *name;
        std::function<int()> call;
        int sub;
        std::vector<uint32_t> words;
    } cases[] = {
        {"reset", [] { return tle_reset_phy_lib(44, -1); }, 50, {44}},
        {"time zone", [] { return tle_set_time_zone(-300, -1); }, 90, {uint32_t(-300)}},
        {"reclaim", [] { return tle_reclaim_vtape(45, -1); }, 91, {45}},
        {"usage", [] { return tle_set_storage_usage(46, 1000, 300, -1); }, 108, {46, 1000, 300}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the rules of the previous case, so the one set next is the only answer.
        fake_emulation_reset();
        rule("tle " + std::to_string(c.sub) + ": 0");
        EXPECT_EQ(0, c.call());
        auto e = cmds(journal());
        ASSERT_EQ(1u, e.size());
        EXPECT_EQ(c.sub, e[0].sub);
        for (size_t i = 0; i < c.words.size(); ++i) EXPECT_EQ(c.words[i], word(e[0].sub_sent_bytes, 4 * i));
        fake_emulation_reset();
        rule("tle " + std::to_string(c.sub) + ": 103");
        // Reclaim returns the raw code, whose low byte 0x67 is the 103 of the rule; the other
        // three fold it into -1.
        EXPECT_EQ(c.sub == TLE_RECLAIM_VIRTUAL_TAPE ? int(0x80005B67u) : -1, c.call());
        // Discards the failing call's record, so the next case again finds exactly one command.
        journal();
    }
    EXPECT_NE(std::string::npos, trace().find("TLE_INFO: time zone = -300"));
    EXPECT_NE(std::string::npos, trace().find("MGT_ERROR: TLE_SET_TIMEZONE ioctl failed."));
}

// The VIDs of every window in order; each window's answer is its end (iEndTapeNo as the emulation sets
// it) and the list it hands back in the caller's window.
TEST_F(resgate_tlectl, ReclaimListWindows) {
    // n consecutive VIDs from first on, enough to fill a window of 4096 without writing them out.
    auto vids = [](uint32_t first, uint32_t n) {
        std::vector<uint32_t> v(n);
        for (uint32_t i = 0; i < n; ++i) v[i] = first + i;
        return v;
    };
    // One answer to command 94: end is put at offset 4, where iEndTapeNo lies, and the list goes
    // into the caller's buffer. The two are independent, so an end can claim more tapes than are
    // listed.
    auto window = [](uint32_t end, const std::vector<uint32_t> &list) {
        std::string words;
        for (uint32_t v : list)
            words += (words.empty() ? "" : ",") + bvtest_hex(reinterpret_cast<const uint8_t *>(&v), sizeof v);
        return "tle 94:" + word_at(end, 4) + " list - " + (words.empty() ? "-" : words);
    };
    auto cat = [](std::vector<uint32_t> a, const std::vector<uint32_t> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // End 4098 for the window begun at 4096 means two tapes. End -5 counts as none. End 5000 is
    // cut to 4096 tapes and, being a full window, is followed by another request, where 4097
    // yields one. In the failed case the 4096 tapes already collected are dropped.
    struct Case {
        const char *name;
        std::vector<std::string> rules;
        std::vector<uint32_t> vids;
        std::vector<uint32_t> ends;  // iEndTapeNo of each request as sent
        bool null;
    } cases[] = {
        {"a full window asks again",
         {window(4096, vids(100000, 4096)), window(4098, {7, 9})},
         cat(vids(100000, 4096), {7, 9}),
         {4096, 8192},
         false},
        {"a full window, then none", {window(4096, vids(500, 4096)), window(4096, {})}, vids(500, 4096), {4096, 8192}, false},
        {"three tapes", {window(3, {30, 10, 20})}, {30, 10, 20}, {4096}, false},
        {"nothing", {window(uint32_t(-5), {})}, {}, {4096}, true},
        {"more than asked is cut",
         {window(5000, vids(1, 4096)), window(4097, {4242})},
         cat(vids(1, 4096), {4242}),
         {4096, 8192},
         false},
        {"a failed window", {window(4096, vids(1, 4096)), "tle 94: 103"}, {}, {4096, 8192}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_emulation_reset();
        for (const std::string &r : c.rules) rule(r);
        // A value the function does not produce, so a count that was never written is noticed.
        int n = -7;
        uint32_t *v = tle_get_reclaim_tape_list(&n, -1);
        ASSERT_EQ(int(c.vids.size()), n);
        // Null is expected for the empty list as well as for the failed one.
        EXPECT_EQ(c.null, v == nullptr);
        if (v) {
            EXPECT_EQ(c.vids, std::vector<uint32_t>(v, v + n));
        }
        free(v);
        auto e = cmds(journal());
        ASSERT_EQ(c.ends.size(), e.size());
        for (size_t i = 0; i < e.size(); ++i) {
            // The starts are 0 and 4096: a request goes on from the window size, not from the end
            // that the emulation reported.
            EXPECT_EQ(uint32_t(i * 4096), word(e[i].sub_sent_bytes, 0));
            EXPECT_EQ(c.ends[i], word(e[i].sub_sent_bytes, 4));
        }
    }
    // Without a place for the count the function returns before it sends a command.
    EXPECT_EQ(nullptr, tle_get_reclaim_tape_list(nullptr, -1));
    EXPECT_TRUE(journal().empty());
}

TEST_F(resgate_tlectl, RefreshStatusIntoTheLiteTable) {
    auto bare = parse("<TapeDevs>" + tape(20, "") + "</TapeDevs>");
    // No repository in the configuration: the result is 0 and the core sees nothing.
    EXPECT_EQ(0, refresh_tle_status(bare.get(), -1));
    EXPECT_TRUE(journal().empty());

    auto t = parse("<TLERepository>" + dev(5, 15) + "</TLERepository><VirtualDevs>" + dev(6, 20) + dev(7, 21, R"(parent="6")") +
                   "</VirtualDevs><TapeDevs>" + tape(20, "") + tape(21, R"(parent="6")") + tape(22, R"(parent="6")") +
                   "</TapeDevs>");
    // The refresh walks the lite table, so the tapes have to be entered there first.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, ul_submit_add_tape_ex(t.get(), t->tapeDevs[i]));
    // Tape fields are addressed inside the reply, so each needs the start of TapeInfo added to its
    // own offset.
    const size_t info = offsetof(S_GET_VTAPE_INFO, TapeInfo);
    // 20 in the vault; 21 in drive 7 at slot 4; 22 unknown to the emulation.
    rule("tle 26: 0 status 0" + word_at(3, info + offsetof(VTAPE_INFO, uiTapeLocation)) +
         word_at(2, info + offsetof(VTAPE_INFO, uiTapeStatus)) + " bytes " + hex_of("VBARCODE20XYZ") + " at " +
         std::to_string(info + offsetof(VTAPE_INFO, sBarCode)));
    // Location 2 is a drive, so the drive's VID 7 and slot 4 are expected to be stored, while
    // ParentLibVID 6 is kept separately.
    rule("tle 26: 0 status 0" + word_at(2, info + offsetof(VTAPE_INFO, uiTapeLocation)) +
         word_at(7, info + offsetof(VTAPE_INFO, TapeDriveVID)) + word_at(4, info + offsetof(VTAPE_INFO, uiSlotNo)) +
         word_at(6, info + offsetof(VTAPE_INFO, ParentLibVID)));
    // The three rules for command 26 are meant for 20, 21 and 22 in turn. The error makes the
    // first pass skip 22.
    rule("tle 26: 0 status 106");
    // The library: 22 in slot 9.
    rule("tle 15:" + word_at(1, offsetof(S_GET_VIRTUALLIB_INFO, LibInfo.iNoTapes)));
    // Only the library's list knows 22, at location 1 and slot 9. The second pass therefore has to
    // supply its location 6, status 3 and barcode.
    rule(lib_tapes_rule({vtape_hex(22, 9, 1, 0, "LIB22", 3)}));
    // The message about a tape that cannot be located is a level 3 trace, so it would not be
    // written at a lower level.
    resgateDebugLevel = 3;
    EXPECT_EQ(0, refresh_tle_status(t.get(), -1));
    // Tape 20 is in the vault, hence location 5 and slot -1, and its 13-character barcode is cut
    // to 12. Tape 21 gets the drive's values and 22 those of the library pass.
    struct Want {
        int vid, loc, slot, status, parent;
        const char *barcode;
    } want[] = {{20, 5, -1, 2, 0, "VBARCODE20XY"}, {21, 7, 4, 0, 6, ""}, {22, 6, 9, 3, 0, "LIB22"}};
    for (const Want &w : want) {
        SCOPED_TRACE(w.vid);
        DITLEStatus st{};
        ASSERT_EQ(0, get_dxml_tape_lite("srv", w.vid, &st));
        EXPECT_EQ(w.loc, st.locationVID);
        EXPECT_EQ(w.slot, st.slot);
        EXPECT_EQ(w.status, st.status);
        EXPECT_EQ(w.parent, st.parentLibVID);
        EXPECT_STREQ(w.barcode, st.barcode);
        free(st.barcode);
    }
    // The refresh ends by resetting the server's counter.
    EXPECT_EQ(0, tape_lite_counter("srv"));
    EXPECT_NE(std::string::npos, trace().find("Cannot locate tape 22"));
    // The dynamic configuration file is not written.
    char path[512];
    ASSERT_NE(0, XMLGetDynamicFilenameByTessel(t.get(), path, sizeof path));
    EXPECT_NE(0, access(path, F_OK));
}

// --- Repository attach ----------------------------------------------------------------------------------

class resgate_tleobj_repo : public TleObjTest {
  protected:
    void TearDown() override {
        // The recovery switch outlives a test, so it is cleared here for the tests that do not
        // want it.
        setRecoverTLE(0);
        TleObjTest::TearDown();
    }
    // The attach on its own thread, the test clock moved a second for every poll until it ends.
    int attach(Tessel *t, int create_new, int *polls) {
        BvTestClock clock;
        // Set only after ret is written, and polled by the loop below while the attach is still
        // running.
        std::atomic<bool> done{false};
        int ret = 0;
        std::thread th([&] {
            ret = tleAddRepository(t, t->tleRepository, create_new, -1);
            done = true;
        });
        *polls = 0;
        while (!done) {
            // Time moves only once the attach is asleep, so each step ends one wait and the count
            // equals the number of polls. When nobody sleeps the loop just looks at done again.
            if (clock.wait_for_sleepers(1, 200)) {
                clock.advance_sec(1);
                ++*polls;
            }
        }
        // ret may be read only after the join.
        th.join();
        return ret;
    }
    // The attach, continue, vault add and time zone answered 0, the statuses in turn, and the vault's
    // tapes.
    void startup_rules(const std::vector<int> &statuses, const std::vector<std::string> &vault) {
        // Rules from an earlier case would otherwise answer before the new ones.
        fake_emulation_reset();
        media_rules();
        for (int c : {3, 121, 37, 90}) rule("tle " + std::to_string(c) + ": 0");
        status_rules(statuses);
        rule("tle 35:" + word_at(uint32_t(vault.size()), offsetof(S_GET_VAULT_INFO, VaultInfo.iNoTapesInVault)));
        rule(vault_tapes_rule(vault));
    }
    void status_rules(const std::vector<int> &statuses) {
        // One rule for each status check, used in turn: {5, 5, 0} answers three checks.
        for (int s : statuses) rule("tle 120: 0" + word_at(uint32_t(s), offsetof(S_CHECK_REPOSITORY, status)));
    }
    std::vector<QLNEventRecord> events() {
        std::vector<QLNEventRecord> recs;
        QLNReadEventLog(QLNEventLogPath(), &recs);
        return recs;
    }
    const std::string repo = "<TLERepository>" + dev(5, 15) + "</TLERepository>";
    // The name differs from the server's "srv" in case only, so finding this client shows that the
    // comparison ignores case.
    const std::string client = R"(<SANClient name="SRV-tle" id="9"><ResourceGroup/></SANClient>)";
};

TEST_F(resgate_tleobj_repo, NoClientRecordsTheEvent) {
    QLNReopenEventLog();
    // "srv-TLEX" has one letter too many: the whole name has to match, not just its beginning.
    auto t = parse(repo + R"(<SANClient name="srv-TLEX" id="9"><ResourceGroup/></SANClient>)");
    int polls = 0;
    EXPECT_EQ(0x80000313u, uint32_t(attach(t.get(), 0, &polls)));
    EXPECT_EQ(0, polls);
    // The missing client is noticed before the attach is sent, so neither a command nor a poll
    // takes place.
    EXPECT_TRUE(subs().empty());
    auto ev = events();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ("DIVOZA_ZAZE", ev[0].source);
    EXPECT_EQ('E', ev[0].type);
    EXPECT_EQ(0, ev[0].category);
    EXPECT_EQ(10496u, ev[0].id);
    EXPECT_EQ("Failed to attach tle repository", ev[0].text);
    EXPECT_TRUE(ev[0].params.empty());
    EXPECT_NE(std::string::npos, trace().find("MGT_ERROR: missing client information for TLE repository"));
}

// The tapes of class 0x20000 (type 17, as the mask table reads it) are the ones added back.
TEST_F(resgate_tleobj_repo, StartUpPollsAndAddsMissingTapes) {
    // Statuses 5 and 1 keep the attach polling. 0 ends it and starts the pass over the tapes, 6
    // ends it without that pass, and 2 ends it with -1.
    struct Case {
        const char *name;
        int create_new;
        std::vector<int> statuses;
        int result, polls;
        std::vector<int> added;  // tapes sent with 37
    } cases[] = {
        {"a new repository gets every tape", 1, {5, 5, 0}, 0, 3, {20, 21}},
        {"an old one only the missing", 0, {1, 0}, 0, 2, {21}},
        {"status 6 ends without the pass", 0, {6}, 0, 1, {}},
        {"status 2 fails", 0, {5, 2}, -1, 2, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The vault already holds 20, so an old repository lacks only 21, while a new one is sent
        // both.
        startup_rules(c.statuses, {vtape_hex(20, 0, 3)});
        // Tape 22 is made by another helper and is not of type 17, so it must not appear among the
        // added tapes in any case.
        auto t = parse(repo + "<TapeDevs>" + dev(20, 17, "", R"(<TapeProperties mediaType="LTO3"/>)") +
                       dev(21, 17, "", R"(<TapeProperties mediaType="LTO3"/>)") + tape(22, "") + "</TapeDevs>" + client);
        int polls = 0;
        EXPECT_EQ(c.result, attach(t.get(), c.create_new, &polls));
        EXPECT_EQ(c.polls, polls);
        auto j = journal();
        EXPECT_EQ(std::vector<int>{5}, client_adds(j));  // the client found by name, on the repository
        auto e = cmds(j);
        // The tapes added are read from the second word of each vault add, where the record holds
        // the tape's VID.
        std::vector<int> s = subs_of(e), added;
        for (auto &r : e)
            if (r.sub == TLE_ADD_TAPETO_VAULT) added.push_back(int(word(r.sub_sent_bytes, 4)));
        EXPECT_EQ(c.added, added);
        EXPECT_EQ(3, s.empty() ? 0 : s[0]);
        EXPECT_TRUE(in_order(s, {3, 121, 120})) << testing::PrintToString(s);
        // One check is sent for each status, so polling stops at the first final one.
        EXPECT_EQ(c.statuses.size(), size_t(std::count(s.begin(), s.end(), 120)));
        // The time zone is sent once after a successful attach, also for status 6, and not after a
        // failed one.
        EXPECT_EQ(c.result == 0, std::count(s.begin(), s.end(), 90) == 1);
        auto a = rec_of<S_ATTACH_REPOSITORY>(e[0]);
        EXPECT_EQ(c.create_new, a.bCreateNew);
        EXPECT_EQ(5u, a.RepID);
        EXPECT_EQ(9, a.iClientID);
    }
    EXPECT_NE(nullptr, tally_callback_init_obj_repository());
}

TEST_F(resgate_tleobj_repo, RecoveryModeReturnsAfterTheAttach) {
    setRecoverTLE(1);
    rule("tle 3: 0");
    rule("tle 90: 0");
    auto t = parse(repo + "<TapeDevs>" + dev(20, 17, "", R"(<TapeProperties mediaType="LTO3"/>)") + "</TapeDevs>" + client);
    int polls = 0;
    // Empties the journal, so the commands read later belong to the attach alone.
    auto before = journal();
    EXPECT_EQ(0, attach(t.get(), 0, &polls));
    EXPECT_EQ(0, polls);
    auto e = cmds(journal());
    // Neither the continue (121), nor a status check (120), nor a vault add (37) follows, although
    // tape 20 would qualify for an add.
    EXPECT_EQ((std::vector<int>{3, 90}), subs_of(e));
    EXPECT_EQ(1, rec_of<S_ATTACH_REPOSITORY>(e[0]).bRecoveryMode);
}

// The hardware address from the registered source's text: six values of a byte each, else zero.
TEST_F(resgate_tleobj_repo, HardwareAddressFromTheInterfaceText) {
    // Static because the source below captures nothing and still has to see the text of the
    // current case.
    static std::string text;
    tleSetMacTextSource([](char *out, size_t room) {
        snprintf(out, room, "%s", text.c_str());
        return 0;
    });
    // Recovery mode ends the attach early, so two rules are enough and no status has to be
    // supplied.
    setRecoverTLE(1);
    rule("tle 3: 0");
    rule("tle 90: 0");
    auto t = parse(repo + client);
    // Values are hexadecimal with one or two digits: "a" gives 0x0a. Five values, or one above a
    // byte such as 100, give six zeros and not a partly filled address.
    struct Case {
        const char *text;
        std::vector<uint8_t> mac;
    } cases[] = {
        {"0:1b:21:a:ff:3", {0x00, 0x1b, 0x21, 0x0a, 0xff, 0x03}},
        {"0:1b:21:a:ff", {0, 0, 0, 0, 0, 0}},
        {"0:1b:21:a:100:3", {0, 0, 0, 0, 0, 0}},
        {"", {0, 0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        text = c.text;
        int polls = 0;
        EXPECT_EQ(0, attach(t.get(), 0, &polls));
        auto e = cmds(journal());
        ASSERT_FALSE(e.empty());
        auto a = rec_of<S_ATTACH_REPOSITORY>(e[0]);
        EXPECT_EQ(c.mac, std::vector<uint8_t>(a.ucMACAddress, a.ucMACAddress + 6));
    }
    // Takes the source out again so that later tests do not get this one's text.
    tleSetMacTextSource(nullptr);
}

// A vault tape configured with the media type of code 1 takes the emulation's name; the changed tapes
// are submitted and the configuration written once, in this order of the stand-in's calls.
TEST_F(resgate_tleobj_repo, ImportedMediaTypesRepaired) {
    // Tapes 20 and 21 spell the same type in different case and both have to be recognised. Tape
    // 22 has another type and serves as the control.
    auto t = parse(repo + "<TapeDevs>" + dev(20, 17, "", R"(<TapeProperties mediaType="dltiv"/>)") +
                   dev(21, 17, "", R"(<TapeProperties mediaType="DLTIV"/>)") +
                   dev(22, 17, "", R"(<TapeProperties mediaType="LTO3"/>)") + "</TapeDevs>" + client);
    char path[512];
    ASSERT_NE(0, XMLGetConfFilenameByTessel(t.get(), path, sizeof path));
    // The repair writes the configuration back, which needs its folder to exist.
    ASSERT_EQ(0, bv_mkparents(path));
    // The emulation holds 20 and 21 as LTO4 and LTO3.
    auto vt = [](uint32_t vid, uint8_t media) {
        // Builds a vault entry with a media code: as the checks below show, 9 becomes LTO4 and 7
        // becomes LTO3. Tape 22 is also reported as 9 yet keeps LTO3.
        VTAPE_INFO v{};
        v.VID = vid;
        v.ucMediaType = media;
        v.uiTapeLocation = 3;
        return bvtest_hex(reinterpret_cast<const uint8_t *>(&v), sizeof v);
    };
    startup_rules({0}, {vt(20, 9), vt(21, 7), vt(22, 9)});
    int polls = 0;
    EXPECT_EQ(0, attach(t.get(), 1, &polls));
    EXPECT_STREQ("LTO4", getVirtualDev(t.get(), 20)->tapeProperties->mediaType);
    EXPECT_STREQ("LTO3", getVirtualDev(t.get(), 21)->tapeProperties->mediaType);
    EXPECT_STREQ("LTO3", getVirtualDev(t.get(), 22)->tapeProperties->mediaType);  // not a suspect
    EXPECT_EQ((std::vector<std::string>{"v_open_vdev_info", "v_reopen_vdev_info", "v_close",
                                        "v_copy_vdev_info_from_file", "tape_lite_init", "ul_submit_mod_tape_ex",
                                        "ul_submit_mod_tape_ex", "xml_write_tessel"}),
              journal_calls());
    // Reads the file again to show that the repaired type was stored and not just changed in
    // memory.
    Tessel *back = readTessel(path);
    ASSERT_NE(nullptr, back);
    EXPECT_STREQ("LTO4", getVirtualDev(back, 20)->tapeProperties->mediaType);
    freeTessel(back);
}

}  // namespace
