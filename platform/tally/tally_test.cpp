// The list-library stand-in: its iterator against the configuration library's, the journal, the lite
// tape table and its rules, on a private system root.
#include "tally.h"
#include "tally_testkit.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bvtest_sysroot.h"
#include "qlnxml_fixture.h"
#include "qlnxml_lookup.h"
#include "qlnxml_masks.h"
#include "qxutil.h"
#include "bv_sysroot.h"

namespace {

// Lets unique_ptr release the tree through freeTessel. The tests also pass pointers into the tree,
// such as t->tapeDevs[0], and these are valid only while the TesselPtr lives.
struct TesselFree {
    void operator()(Tessel *t) const { freeTessel(t); }
};
using TesselPtr = std::unique_ptr<Tessel, TesselFree>;

// attrs lands inside the opening tag and body between the tags, both unescaped, so callers pass
// ready XML: dev(1, 1) gives <VirtualDev id="1" type="1" ></VirtualDev>.
std::string dev(int vid, int type, const std::string &attrs = "", const std::string &body = "") {
    return "<VirtualDev id=\"" + std::to_string(vid) + "\" type=\"" + std::to_string(type) + "\" " + attrs + ">" +
           body + "</VirtualDev>";
}

// Rows of a query on the store, each "a|b|c".
std::vector<std::string> rows(const std::string &sql) { return tally_store_rows(sql); }

// The test framework builds a new fixture object for each test, so each body runs with its own
// root. The exact journal and table rows expected below depend on the store starting empty.
class tally_stand_in : public ::testing::Test {
  protected:
    BvTestSysroot root;
    // Uses EXPECT because the ASSERT macros return without a value and cannot stand in a function
    // that returns one. A failed parse is reported with its XML and yields a null pointer.
    TesselPtr parse(const std::string &body) {
        Tessel *t = qlnxml_test::parseTessel(body);
        EXPECT_NE(nullptr, t) << body;
        return TesselPtr(t);
    }
    // Replaces the whole rule file. The directories are made first because fopen creates the file
    // but not its parents. A failing ASSERT leaves only this helper, not the test that called it.
    void rules(const std::string &text) {
        ASSERT_EQ(0, tally_startup_dirs());
        FILE *f = fopen(tally_rules_path(), "w");
        ASSERT_NE(nullptr, f);
        fputs(text.c_str(), f);
        fclose(f);
    }
    // Called for its side effect: initialising the table for a server named "dirs" has to leave
    // the directory of the rule file in place. RulesFailNamedCalls reads lite_tape without a
    // server filter and expects it empty, so this must add no tape rows.
    static int tally_startup_dirs() { return tape_lite_init("dirs") == 0 ? 0 : -1; }
};

// Every class of the mask table, alone and in the callers' masks, selects what the configuration
// library's iterator selects, in its order.
TEST_F(tally_stand_in, IteratorFollowsTheConfigurationIterator) {
    // Type 16 stands on both sides of the type 17 tape, so selecting 16 alone has to skip a record
    // in the middle and keep the order of the rest.
    auto t = parse("<VirtualDevs>" + dev(1, 1) + dev(2, 20) + dev(3, 21) + dev(4, 10) + dev(5, 15) + dev(6, 9) +
                   dev(7, 22) + dev(8, 25) + "</VirtualDevs><TapeDevs>" + dev(10, 16) + dev(11, 17) + dev(12, 16) +
                   "</TapeDevs>");
    // Besides the callers' masks, the list holds two raw bits and the empty mask; the loop below
    // adds the bit of each entry in the class table.
    std::vector<int> masks = {XML_MASK_ALL, XML_MASK_NOT_NAS, XML_MASK_IMPORT_FIRST, XML_MASK_IMPORT_REST,
                              XML_MASK_PARTNER, XML_MASK_PARTNER_NO_TAPES, 0x100, 0x40000, 0};
    for (const XMLDeviceClass &c : kXMLDeviceClasses) masks.push_back(int(c.bit));
    for (int mask : masks) {
        // The reference iterator takes no mode, so both modes have to give the same selection.
        for (int mode : {1, 2}) {
            XMLVDevIterator *want = XMLGetVDevIterator(t.get(), mask);
            TallyLwVDevIterator *it = Tally_newLwVDevIterator(t.get(), mask, mode);
            // The reference may answer null; that counts as an empty selection, and the iterator
            // under test must then count 0.
            ASSERT_EQ(want ? want->count : 0, Tally_LwVDevIteratorCount(it)) << std::hex << mask;
            // Compares addresses, so both iterators must hand out the same record object and not
            // an equal copy.
            for (int i = 0; want && i < want->count; ++i)
                EXPECT_EQ(want->entries[i], Tally_LwVDevIteratorGet(it, i)) << std::hex << mask << " " << i;
            // The index just past the end and the one just before the start both answer null.
            EXPECT_EQ(nullptr, Tally_LwVDevIteratorGet(it, Tally_LwVDevIteratorCount(it)));
            EXPECT_EQ(nullptr, Tally_LwVDevIteratorGet(it, -1));
            Tally_deleteLwVDevIterator(it);
            // The reference iterator is released with plain free; the records its entries point to
            // stay with the tree.
            free(want);
        }
    }
    // Without a tree there is no iterator at all, rather than an empty one.
    EXPECT_EQ(nullptr, Tally_newLwVDevIterator(nullptr, XML_MASK_ALL, 2));
}

// Submissions are journaled in call order; the tape calls store the tape whole in the server's table,
// where the enumeration gives it back as a configuration record.
TEST_F(tally_stand_in, SubmissionsJournalAndStoreTapes) {
    // VID 12 stands before 11, so the call order checked in the journal (12, 11) differs from the
    // VID order checked in the table and the enumeration (11, 12).
    auto t = parse("<TapeDevs>" +
                   dev(12, 16, R"(name="t12")", R"(<TapeProperties barcode="BC0012" mediaType="LTO3"/>)") +
                   dev(11, 17, R"(name="t11")") + "</TapeDevs>");
    // The record only borrows the local guid array, which therefore has to outlive the calls that
    // use pdev.
    PhysicalDev pdev{};
    char guid[] = "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e";
    pdev.guid = guid;
    EXPECT_EQ(0, pv_init_physical_devices(t.get()));
    EXPECT_EQ(0, ul_submit_add_pdev_ex(t.get(), &pdev));
    // Both sector numbers exceed 32 bits: cut to 32, 5000000000 would reach the journal as
    // 705032704.
    EXPECT_EQ(0, ul_submit_rm_seg(&pdev, 5000000000LL, 5000000009LL));
    EXPECT_EQ(0, ul_submit_add_tape_ex(t.get(), t->tapeDevs[0]));
    EXPECT_EQ(0, ul_submit_add_tape_ex(t.get(), t->tapeDevs[1]));
    // The string belongs to the tree and lives on the heap, so the old one is freed and the new
    // one comes from strdup.
    free(t->tapeDevs[0]->tapeProperties->barcode);
    t->tapeDevs[0]->tapeProperties->barcode = strdup("BC0099");
    EXPECT_EQ(0, ul_submit_mod_tape_ex(t.get(), t->tapeDevs[0]));
    EXPECT_EQ(0, p_space_set_status(guid, 0));
    // A call without a tree is refused and leaves no trace: eight calls are made here, but seven
    // journal rows are expected.
    EXPECT_EQ(-1, ul_submit_add_tape_ex(nullptr, t->tapeDevs[0]));
    // The server column is empty for ul_submit_rm_seg and p_space_set_status, the two calls that
    // are given no configuration tree.
    EXPECT_EQ((std::vector<std::string>{"pv_init_physical_devices|srv|",
                                        std::string("ul_submit_add_pdev_ex|srv|") + guid,
                                        std::string("ul_submit_rm_seg||") + guid + " 5000000000 5000000009",
                                        "ul_submit_add_tape_ex|srv|12", "ul_submit_add_tape_ex|srv|11",
                                        "ul_submit_mod_tape_ex|srv|12", std::string("p_space_set_status||") + guid + " 0"}),
              rows("SELECT call, server, arg FROM journal ORDER BY seq"));
    // Three tape submissions leave two rows, because the modification of VID 12 replaces its row
    // instead of adding one.
    EXPECT_EQ((std::vector<std::string>{"11|17", "12|16"}),
              rows("SELECT vid, type FROM lite_tape WHERE server = 'srv' ORDER BY vid"));

    int h = v_open_vdev_info("srv");
    ASSERT_GE(h, 0);
    // Reopening with the same server keeps the handle; the handle is bound to its server, so
    // another name is refused.
    EXPECT_EQ(h, v_reopen_vdev_info("srv", h));
    EXPECT_EQ(-1, v_reopen_vdev_info("other", h));
    TallyVDevList *list = nullptr;
    ASSERT_EQ(0, v_enum_vdevs(&list, h, 0));
    ASSERT_EQ(2, list->count);
    // Entries come by VID, although 12 was submitted before 11.
    EXPECT_EQ(11, list->vdevs[0]->id);
    EXPECT_EQ(12, list->vdevs[1]->id);
    ASSERT_NE(nullptr, list->vdevs[1]->tapeProperties);
    EXPECT_STREQ("BC0099", list->vdevs[1]->tapeProperties->barcode);  // the modified tape replaced the first
    EXPECT_STREQ("t12", list->vdevs[1]->name);
    v_free_vdevs(list);
    EXPECT_EQ(0, v_close(h));
    // A closed handle is dead for both calls: it neither enumerates nor closes a second time.
    EXPECT_EQ(-1, v_enum_vdevs(&list, h, 0));
    EXPECT_EQ(-1, v_close(h));

    struct stat st;
    ASSERT_EQ(0, stat(tally_store_path(), &st));
    // The mask drops the file-type bits: a regular file with these permissions has an st_mode of
    // 0100600. The comparison is exact, so extra group or other bits fail it.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(root.sub("/var/lib/tally").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
}

// An independent reader of the store (Python's sqlite3 and XML parser) sees the same journal and tapes.
TEST_F(tally_stand_in, StoreReadByAnIndependentReader) {
    // Only VID 12 carries a barcode; VID 13 has no tape properties, which the expected text below
    // writes as "-".
    auto t = parse("<TapeDevs>" + dev(12, 16, "", R"(<TapeProperties barcode="BC0012"/>)") + dev(13, 17) + "</TapeDevs>");
    PhysicalDev pdev{};
    char guid[] = "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e";
    pdev.guid = guid;
    ASSERT_EQ(0, ul_submit_mod_pdev_ex(t.get(), &pdev));
    ASSERT_EQ(0, ul_submit_add_tape_ex(t.get(), t->tapeDevs[0]));
    // VID 13 was never added: modifying an unknown tape stores it just as an add would.
    ASSERT_EQ(0, ul_submit_mod_tape_ex(t.get(), t->tapeDevs[1]));
    ASSERT_EQ(0, ul_submit_rm_pdev_ex(t.get(), guid));
    std::string expected = root.sub("/expected");
    FILE *f = fopen(expected.c_str(), "w");
    ASSERT_NE(nullptr, f);
    // Tab-separated: first the four journal rows in call order, then one "tape" line per stored
    // tape with server, VID, type and barcode.
    fprintf(f, "ul_submit_mod_pdev_ex\tsrv\t%s\nul_submit_add_tape_ex\tsrv\t12\nul_submit_mod_tape_ex\tsrv\t13\n"
               "ul_submit_rm_pdev_ex\tsrv\t%s\ntape\tsrv\t12\t16\tBC0012\ntape\tsrv\t13\t17\t-\n",
            guid, guid);
    // Closing writes out the buffered text; the checker is a separate process and would otherwise
    // find the file empty or cut short.
    fclose(f);
    std::string cmd = "python3 " + bvtest_source_dir() + "/tests/checkers/tally_store_check.py " + tally_store_path() +
                      " " + expected;
    EXPECT_EQ(0, qlnxml_test::shell(cmd)) << cmd;
}

// The next VID is above everything held or handed out, from 10,000,000 on, per server.
TEST_F(tally_stand_in, NextVidNeverRepeats) {
    // The held VID lies five above the first one handed out, so a counter that ignored held tapes
    // would run into it within a few draws.
    auto t = parse("<TapeDevs>" + dev(10000005, 16) + "</TapeDevs>");
    EXPECT_EQ(0, tape_lite_init("srv"));
    std::set<int> seen;
    int first = tape_lite_next_vid("srv");
    EXPECT_EQ(TAPE_LITE_FIRST_VID, first);
    seen.insert(first);
    // Added after the first draw, when a plain counter would go on with 10,000,001. The tape now
    // held at 10,000,005 has to push the next VID to 10,000,006 or above.
    ASSERT_EQ(0, ul_submit_add_tape_ex(t.get(), t->tapeDevs[0]));
    for (int i = 0; i < 20; ++i) {
        int v = tape_lite_next_vid("srv");
        EXPECT_GT(v, 10000005);
        // insert answers false in second when the VID was already in the set, so a repeat fails
        // here.
        EXPECT_TRUE(seen.insert(v).second) << v;
    }
    // Another server still starts at the first VID, although "srv" has moved on.
    EXPECT_EQ(TAPE_LITE_FIRST_VID, tape_lite_next_vid("other"));
    EXPECT_EQ(-1, tape_lite_next_vid(nullptr));
}

// Enumeration walks the server's tapes by VID and counts; the status round-trips; the counter resets.
TEST_F(tally_stand_in, EnumerationAndStatus) {
    // Submitted as 30, 20, so a walk by VID cannot be mistaken for one in submission order.
    auto t = parse("<TapeDevs>" + dev(30, 16) + dev(20, 17) + "</TapeDevs>");
    for (int i = 0; i < t->tapeDevCount; ++i) ASSERT_EQ(0, ul_submit_add_tape_ex(t.get(), t->tapeDevs[i]));
    int cursor = 0, vid = 0, type = 0;
    // Each step is packed into one number as VID times 100 plus type: 20 and 17 give 2017, 30 and
    // 16 give 3016. The walk goes on while the call answers 1.
    std::vector<int> walked;
    while (tape_lite_enum(&cursor, "srv", 5, &vid, &type) == 1) walked.push_back(vid * 100 + type);
    EXPECT_EQ((std::vector<int>{2017, 3016}), walked);
    EXPECT_EQ(2, tape_lite_counter("srv"));
    // Only the counter is cleared; the tapes stay, since setting the status of VID 30 still
    // succeeds below.
    EXPECT_EQ(0, reset_tape_counter("srv"));
    EXPECT_EQ(0, tape_lite_counter("srv"));

    char barcode[] = "BC1";
    // Every field gets a value of its own, so swapped columns would show, and the slot of -1
    // checks that a negative number survives the store.
    DITLEStatus st{5, -1, 3, barcode, 7, 100, 200};
    EXPECT_EQ(0, tape_lite_set_tle_status("srv", 30, &st));
    // A status cannot be set for a VID that has no stored tape.
    EXPECT_EQ(-1, tape_lite_set_tle_status("srv", 31, &st));
    DITLEStatus got{};
    ASSERT_EQ(0, get_dxml_tape_lite("srv", 30, &got));
    EXPECT_EQ(5, got.locationVID);
    EXPECT_EQ(-1, got.slot);
    EXPECT_EQ(3, got.status);
    EXPECT_STREQ("BC1", got.barcode);
    EXPECT_EQ(7, got.parentLibVID);
    EXPECT_EQ(100, got.modifiedTime);
    EXPECT_EQ(200, got.migratedTime);
    // The barcode comes back as a heap string owned by the caller.
    free(got.barcode);
    EXPECT_EQ(-1, get_dxml_tape_lite("srv", 31, &got));
    // Tapes are looked up by server and VID together: 30 exists, but not under "other".
    EXPECT_EQ(-1, get_dxml_tape_lite("other", 30, &got));
}

// A rule fails the named call its next N times and nothing else; a failed submission stores nothing.
TEST_F(tally_stand_in, RulesFailNamedCalls) {
    auto t = parse("<TapeDevs>" + dev(40, 16) + "</TapeDevs>");
    // Each line names a call and how many times it is to fail. The add therefore fails twice and
    // passes on its third try.
    rules("ul_submit_add_tape_ex 2\nxml_write_tessel 0\n");
    EXPECT_EQ(-1, ul_submit_add_tape_ex(t.get(), t->tapeDevs[0]));
    EXPECT_EQ(-1, ul_submit_add_tape_ex(t.get(), t->tapeDevs[0]));
    EXPECT_TRUE(rows("SELECT vid FROM lite_tape").empty());
    EXPECT_EQ(0, ul_submit_add_tape_ex(t.get(), t->tapeDevs[0]));
    EXPECT_EQ((std::vector<std::string>{"40"}), rows("SELECT vid FROM lite_tape"));
    // No rule names the modify call, so it passes.
    EXPECT_EQ(0, ul_submit_mod_tape_ex(t.get(), t->tapeDevs[0]));
}

TEST_F(tally_stand_in, OtherCalls) {
    // A start value that neither zone yields, so an output left unwritten cannot pass.
    int minutes = 12345;
    // POSIX zone strings count west of UTC as positive, the reverse of the minutes answered:
    // "UTC-5:30" lies east and gives 5 * 60 + 30 = 330, "UTC+3" gives -180. tzset makes the C
    // library take up the changed variable.
    setenv("TZ", "UTC-5:30", 1);
    tzset();
    EXPECT_EQ(0, get_time_zone(&minutes));
    EXPECT_EQ(330, minutes);
    setenv("TZ", "UTC+3", 1);
    tzset();
    EXPECT_EQ(0, get_time_zone(&minutes));
    EXPECT_EQ(-180, minutes);
    // The environment belongs to the whole process, so the zone set here would otherwise reach
    // later tests.
    unsetenv("TZ");
    tzset();
    EXPECT_EQ(-1, get_time_zone(nullptr));

    // Static because the lambda has to convert to a plain function pointer and so cannot capture a
    // local.
    static std::string called;
    set_callback_init_obj_repository([](const char *host, int (**)(int, void *, int)) {
        called = host;
        return 7;
    });
    ASSERT_NE(nullptr, tally_callback_init_obj_repository());
    EXPECT_EQ(7, tally_callback_init_obj_repository()("hostA", nullptr));
    EXPECT_EQ("hostA", called);

    auto t = parse("<VirtualDevs>" + dev(1, 1) + "</VirtualDevs>");
    char path[512];
    // Here zero means failure, unlike the calls around it that answer 0 for success.
    ASSERT_NE(0, XMLGetConfFilenameByTessel(t.get(), path, sizeof path));
    // The directories above the configuration file are made before xml_write_tessel writes it.
    ASSERT_EQ(0, bv_mkparents(path));
    EXPECT_EQ(0, xml_write_tessel(t.get()));
    // Reads the file back into a second tree, which has its own owner and is freed by hand.
    Tessel *back = readTessel(path);
    ASSERT_NE(nullptr, back);
    EXPECT_STREQ("srv", back->name);
    freeTessel(back);
    EXPECT_EQ(0, v_copy_vdev_info_from_file("srv"));
    EXPECT_EQ(0, tape_lite_startup(0, 0));
}

// Segments of the selected devices in device then segment order; the by-GUID cursor and the walk are
// independent, and a closed walk answers nothing more.
TEST_F(tally_stand_in, SegmentListAndCursors) {
    const std::string g1 = "11111111-0000-0000-0000-000000000001", g2 = "22222222-0000-0000-0000-000000000002";
    // Each segment covers ten sectors: first 100 gives last 109.
    auto seg = [](const std::string &guid, int first) {
        return R"(<DynamicDiskSegment guid=")" + guid + R"(" type="1" firstSector=")" + std::to_string(first) +
               R"(" lastSector=")" + std::to_string(first + 9) + R"("/>)";
    };
    // Segment GUID g1 occurs on all three devices, but the middle one has another category. A
    // lookup by GUID therefore has to keep to the selected devices: 100 and 400 are found, 300 is
    // not.
    auto t = parse("<PhysicalResource><PhysicalDevSection>"
                   R"(<PhysicalDev guid="aaaaaaaa-0000-0000-0000-00000000000a" category="1">)" +
                   seg(g1, 100) + seg(g2, 200) + "</PhysicalDev>" +
                   R"(<PhysicalDev guid="bbbbbbbb-0000-0000-0000-00000000000b" category="2">)" + seg(g1, 300) +
                   "</PhysicalDev>" + R"(<PhysicalDev guid="cccccccc-0000-0000-0000-00000000000c" category="1">)" +
                   seg(g1, 400) + "</PhysicalDev></PhysicalDevSection></PhysicalResource>");
    // Selects the category 1 devices: two segments on the first and one on the third make 3.
    TallyLwPDevSegmentList *list = Tally_newLwPDevSegmentList(t.get(), 1, 2);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(3, Tally_LwPDevSegmentCount(list));
    std::vector<std::string> walked;
    for (const TallyPDevSegment *r = Tally_LwPDevSegmentFirst(list); r; r = Tally_LwPDevSegmentNext(list)) {
        // Labels a step with the first character of its device GUID and its first sector, for
        // example "a100".
        walked.push_back(std::string(r->pdevGuid).substr(0, 1) + std::to_string(r->segment.firstSector));
        // The inner search runs to its end after the first step only. If the two cursors shared a
        // position, the outer walk would not go on with a200.
        if (walked.size() == 1) {
            // The by-GUID cursor in the middle of the walk, the GUID in another case.
            std::string upper = g1;
            for (char &c : upper) c = char(toupper(c));
            std::vector<int> firsts;
            for (const TallyPDevSegment *b = Tally_LwPDevSegmentFirstByGuid(list, upper.c_str()); b;
                 b = Tally_LwPDevSegmentNextByGuid(list))
                firsts.push_back(b->segment.firstSector);
            EXPECT_EQ((std::vector<int>{100, 400}), firsts);
        }
    }
    EXPECT_EQ((std::vector<std::string>{"a100", "a200", "c400"}), walked);
    // Restarts the finished walk, then closes it with two segments still ahead, so the null from
    // Next comes from the close and not from reaching the end.
    ASSERT_NE(nullptr, Tally_LwPDevSegmentFirst(list));
    Tally_closeLwPDevSegmentCursor(list);
    EXPECT_EQ(nullptr, Tally_LwPDevSegmentNext(list));
    Tally_deleteLwPDevSegmentList(list);
    // With the wider mask the category 2 device joins in, and its segment 300 makes the count 4.
    list = Tally_newLwPDevSegmentList(t.get(), 0x3f, 2);
    EXPECT_EQ(4, Tally_LwPDevSegmentCount(list));
    Tally_deleteLwPDevSegmentList(list);
}

// Needs no private root: the test works on a list object that it makes and deletes itself.
TEST(tally_umap_store, FindInsertUpdateDelete) {
    TallyLwUmapInfoList *list = Tally_newLwUmapInfoList();
    ASSERT_NE(nullptr, list);
    UmapInfo a{};
    strcpy(a.guid, "abcdef00-0000-0000-0000-000000000001");
    // Entry 1 is filled while entryCount stays 0, so finding it again below shows that the entire
    // record is stored, not just the counted entries.
    a.entries[1].dataSet = 1;
    UmapInfo scratch{};
    EXPECT_EQ(nullptr, Tally_findLwUmapInfo(list, a.guid, &scratch));
    EXPECT_EQ(0, Tally_insertLwUmapInfo(list, &a));
    // A GUID already held is refused, not overwritten.
    EXPECT_EQ(-1, Tally_insertLwUmapInfo(list, &a));
    a.entryCount = 2;  // the caller's record is not the stored one
    // The GUID matches regardless of case, and the answer is the caller's scratch buffer filled
    // with a copy.
    UmapInfo *f = Tally_findLwUmapInfo(list, "ABCDEF00-0000-0000-0000-000000000001", &scratch);
    ASSERT_EQ(&scratch, f);
    EXPECT_EQ(0, f->entryCount);
    EXPECT_EQ(1, f->entries[1].dataSet);
    // These edits touch only the scratch copy; the list changes when the update call hands them
    // back. The check reads into a fresh record so that the edited one cannot satisfy it.
    f->entryCount = 1;
    f->entries[0].timestamp = 77;
    EXPECT_EQ(0, Tally_updateLwUmapInfo(list, f));
    UmapInfo again{};
    ASSERT_NE(nullptr, Tally_findLwUmapInfo(list, a.guid, &again));
    EXPECT_EQ(1, again.entryCount);
    EXPECT_EQ(77, again.entries[0].timestamp);
    UmapInfo other{};
    strcpy(other.guid, "other");
    // An update never inserts: the unknown GUID is refused and the count stays 1.
    EXPECT_EQ(-1, Tally_updateLwUmapInfo(list, &other));
    EXPECT_EQ(1, Tally_LwUmapInfoCount(list));
    EXPECT_EQ(0, Tally_deleteLwUmapInfo(list, a.guid));
    EXPECT_EQ(-1, Tally_deleteLwUmapInfo(list, a.guid));
    EXPECT_EQ(0, Tally_LwUmapInfoCount(list));
    Tally_deleteLwUmapInfoList(list);
}

// The tree helpers: ordered by the caller's comparator, equal keys kept once, the insertion seam.
TEST(tally_qxutil_tree, InsertFindAndFailSeam) {
    // The tree holds pointers to these elements, not copies, so they must outlive it. The value 3
    // occurs at index 1 and 3 to tell a held key from an equal one.
    static const int vids[] = {5, 3, 9, 3};
    // Orders by difference, which is enough for small numbers like these; values far apart would
    // overflow the subtraction.
    rbtree *t = rbinit([](const void *a, const void *b) { return *static_cast<const int *>(a) - *static_cast<const int *>(b); });
    ASSERT_NE(nullptr, t);
    // rbsearch inserts a key that is absent and answers the pointer now held, here the one passed
    // in.
    EXPECT_EQ(&vids[0], rbsearch(&vids[0], t));
    EXPECT_EQ(&vids[1], rbsearch(&vids[1], t));
    EXPECT_EQ(&vids[1], rbsearch(&vids[3], t));  // the held equal key
    int nine = 9, four = 4;
    // rbfind only looks: 9 is not in the tree yet, and asking for it does not add it.
    EXPECT_EQ(nullptr, rbfind(&nine, t));
    // Makes one insertion fail. The search for 9 uses it up and answers null, so repeating that
    // search further down succeeds.
    qxRbFailNextInsertions(1);
    EXPECT_EQ(nullptr, rbsearch(&vids[2], t));
    EXPECT_EQ(&vids[1], rbsearch(&vids[1], t));  // a held key is still answered
    EXPECT_EQ(&vids[2], rbsearch(&vids[2], t));
    // Found through an equal key at another address, but the answer is the held pointer.
    EXPECT_EQ(&vids[2], rbfind(&nine, t));
    EXPECT_EQ(nullptr, rbfind(&four, t));
    rbdestroy(t);
    EXPECT_EQ(nullptr, rbinit(nullptr));
}

}  // namespace
