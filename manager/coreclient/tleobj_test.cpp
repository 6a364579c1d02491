// Emulation objects, tape locations, the repository attach and the control commands against the
// recording core's emulation model: what each call sends, in which order, with which record words.
#include "tleobj.h"

#include "tleobj_fixture.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "bv_clock.h"
#include "qlnlog.h"
#include "qlnxml_fixture.h"
#include "qlnxml_lookup.h"
#include "resgate.h"
#include "resgate_util.h"
#include "tally.h"
#include "tle_testcore.h"
#include "tlectl.h"
#include "tleioctl.h"
#include "tleloc.h"

namespace {

using namespace tleobj_test;

class resgate_tleobj : public TleObjTest {};

// --- Load and unload -----------------------------------------------------------------------------------

TEST_F(resgate_tleobj, UnloadByType) {
    // One device of each kind: repository 5, library 6 with drive 7 inside it, standalone drive 8,
    // types 18 and 19, and tapes of types 16 and 17.
    auto t = parse("<TLERepository>" + dev(5, 15) + "</TLERepository><VirtualDevs>" + dev(6, 20) +
                   dev(7, 21, R"(parent="6")") + dev(8, 21) + dev(9, 18) + dev(10, 19) + "</VirtualDevs><TapeDevs>" +
                   tape(11, "") + dev(12, 17) + "</TapeDevs>");
    // The words are compared with the start of the first command's record, four bytes apart: drive
    // 7 in library 6 must send 6, then 7.
    struct Case {
        int vid;
        std::vector<int> subs;
        std::vector<uint32_t> words;
    } cases[] = {
        {5, {4}, {5}}, {6, {18}, {6}}, {7, {20}, {6, 7}}, {8, {24}, {8}}, {11, {22}, {11}}, {12, {22}, {12}},
        {9, {}, {}},   {10, {}, {}},
    };
    rule("tle 4: 0");
    rule("tle 18: 0");
    rule("tle 20: 0");
    rule("tle 22: 0");
    rule("tle 24: 0");
    // Reading the journal also clears it, so each round sees only the commands of its own unload.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vid);
        EXPECT_EQ(0, tleUnloadVDev(t.get(), getVirtualDev(t.get(), c.vid), -1));
        auto j = cmds(journal());
        EXPECT_EQ(c.subs, subs_of(j));
        // A mismatch in the command list does not stop the test, so the empty check keeps j[0]
        // from being read when nothing was sent.
        for (size_t i = 0; i < c.words.size() && !j.empty(); ++i) EXPECT_EQ(c.words[i], word(j[0].sub_sent_bytes, 4 * i));
    }
    // Loading types the emulation does not own sends nothing either.
    for (int vid : {9, 10}) EXPECT_EQ(0, tleLoadVDev(t.get(), getVirtualDev(t.get(), vid), 0, -1));
    // The whole journal is checked here, not the filtered commands, so even a media-type question
    // would fail the test.
    EXPECT_TRUE(journal().empty());
    // A tape without a repository is not deleted.
    auto bare = parse("<TapeDevs>" + tape(11, "") + "</TapeDevs>");
    // Error results have the top bit set and come back as a negative int; the cast lets them be
    // compared with the hexadecimal constant.
    EXPECT_EQ(0x80000013u, uint32_t(tleUnloadVDev(bare.get(), bare->tapeDevs[0], -1)));
    EXPECT_TRUE(journal().empty());
    EXPECT_NE(std::string::npos, trace().find("No TLE repository found"));
    EXPECT_EQ(-1, tleLoadVDev(nullptr, bare->tapeDevs[0], 0, -1));
    EXPECT_EQ(-1, tleUnloadVDev(bare.get(), nullptr, -1));
}

// --- Tapes ----------------------------------------------------------------------------------------------

TEST_F(resgate_tleobj, TapePaths) {
    const std::string devs = "<TLERepository>" + dev(5, 15) + "</TLERepository><VirtualDevs>" + dev(6, 20) +
                             dev(7, 21, R"(parent="6")") + dev(8, 21) + "</VirtualDevs>";
    // The client is assigned vid 20, the tape under test, which is what makes a client add for 20
    // expected in every case.
    const std::string client = R"(<SANClient name="host1" id="3"><ResourceGroup>)"
                               R"(<ResourceAssignment vid="20" access="2"/></ResourceGroup></SANClient>)";
    // The parent attribute alone selects the path while a repository exists. For each path the
    // case gives the expected commands, the result and the VID that opens the first record: the
    // repository, the library or the drive.
    struct Case {
        const char *name;
        std::string parent;  // the parent attribute
        bool repository;
        std::vector<int> subs;
        uint32_t result;
        uint32_t first_word;  // of the first command's record
    } cases[] = {
        {"phantom parent: its SAN clients only", R"(parent="phantom")", true, {}, 0, 0},
        {"no parent: the vault", "", true, {37}, 0, 5},
        {"the repository as parent: the vault", R"(parent="5")", true, {37}, 0, 5},
        {"a library", R"(parent="6")", true, {21}, 0, 6},
        {"a drive in a library: made in the library, moved into the drive", R"(parent="7")", true, {21, 15, 16, 27}, 0, 6},
        {"a standalone drive", R"(parent="8")", true, {56}, 0, 8},
        {"no parent, no repository", "", false, {}, 0x80002513u, 0},
    };
    rule("tle 37: 0");
    rule("tle 21: 0");
    rule("tle 56: 0");
    rule("tle 27: 0");
    // The count of two tapes matches the two entries listed by the next rule. Tape 20 is the
    // second, in slot 4, so taking the first entry's slot 1 would show in the move.
    rule("tle 15:" + word_at(2, offsetof(S_GET_VIRTUALLIB_INFO, LibInfo.iNoTapes)));
    rule("tle 16: list " + std::to_string(offsetof(S_GET_TAPEINFO_IN_VLIB, iReturned)) + " " + vtape_hex(19, 1) +
         "," + vtape_hex(20, 4));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string body = (c.repository ? devs : std::string("<VirtualDevs>") + dev(6, 20) + "</VirtualDevs>") +
                           "<TapeDevs>" + tape(20, c.parent) + "</TapeDevs>" + client;
        if (!c.repository && !c.parent.empty()) continue;
        auto t = parse(body);
        // Puts an entry for vid 20 under the test's /proc/brevan before the tape is loaded.
        load(20);
        EXPECT_EQ(c.result, uint32_t(tleLoadVDev(t.get(), getVirtualDev(t.get(), 20), 0, -1)));
        // Kept in a variable because both the client adds and the commands are checked from it,
        // and a second read would find the journal empty.
        auto j = journal();
        // This holds even for the case without a repository, where the load itself returns an
        // error.
        EXPECT_EQ(std::vector<int>{20}, client_adds(j));  // the tape's SAN client on every path
        auto e = cmds(j);
        EXPECT_EQ(c.subs, subs_of(e));
        if (!e.empty()) {
            SCOPED_TRACE(e[0].sub);
            EXPECT_EQ(c.first_word, word(e[0].sub_sent_bytes, 0));
            // The second word is the tape's own VID in each of the three creation records, 37, 21
            // and 56.
            EXPECT_EQ(20u, word(e[0].sub_sent_bytes, 4));
        }
    }
    // The move: the library, the drive and the tape's slot from the library's list (its second entry).
    auto t = parse(devs + "<TapeDevs>" + tape(20, R"(parent="7")") + "</TapeDevs>");
    EXPECT_EQ(0, tleAddTape(t.get(), getVirtualDev(t.get(), 20), -1));
    auto e = cmds(journal());
    ASSERT_EQ((std::vector<int>{21, 15, 16, 27}), subs_of(e));
    auto mv = rec_of<S_MOVE_TAPEFROMSLOTTODRIVE>(e[3]);
    EXPECT_EQ(6u, mv.LibVID);
    EXPECT_EQ(7u, mv.DriveVID);
    // The slot is the one reported for tape 20 in the library's list, not its position there,
    // which would be 1 or 2.
    EXPECT_EQ(4, mv.iSlotNo);
    // A failed creation is returned and nothing is moved.
    rule("tle 21: 103");
    // Command 21 is 0x15 and the answer 103 is 0x67; both can be seen in the expected 0x80001567.
    EXPECT_EQ(0x80001567u, uint32_t(tleAddTape(t.get(), getVirtualDev(t.get(), 20), -1)));
    EXPECT_EQ(std::vector<int>{21}, subs());
    // No properties.
    auto np = parse(devs + "<TapeDevs>" + dev(21, 16) + "</TapeDevs>");
    // A tape without properties is refused before the first command, so not even the media-type
    // table is asked for.
    EXPECT_EQ(0x80001516u, uint32_t(tleAddTape(np.get(), np->tapeDevs[0], -1)));
    EXPECT_TRUE(journal().empty());
}

// The property block: sizes in 64 bits, the media code by name without regard to case, the barcode and
// key name within their bounds, the key handed over while the configuration keeps it.
TEST_F(resgate_tleobj, TapePropertyBlock) {
    const std::string repo = "<TLERepository>" + dev(5, 15) + "</TLERepository><VirtualDevs>" + dev(6, 20) + "</VirtualDevs>";
    // The expected init, alloc and max are in bytes. Sectors count both ends: 0 to 2047 is 2048 x
    // 512 = 1048576, and 8 to 15 is 8 x 512 = 4096. Megabytes are shifted by 20, and 5000000 MB no
    // longer fits in 32 bits.
    struct Case {
        const char *name;
        std::string attrs, props;
        uint64_t init, alloc, max;
        uint8_t media, wp;
    } cases[] = {
        {"fixed size 0..2047 x 512 in the vault", R"(firstSector="0" lastSector="2047" blockSize="512")",
         R"(mediaType="lto3" barcode="ABCDEFGHIJKL" maxCapacityMB="5000000" writeProtected="1")", 1048576, 1048576,
         5000000ull << 20, 7, 1},
        {"on demand in the vault with sectors", R"(firstSector="8" lastSector="15" blockSize="512" )",
         R"(mediaType="LTO4" tapeOnDemand="1" initialAllocMB="3000" incrementMB="5")", 3000ull << 20, 4096, 0, 9, 0},
        {"on demand in the vault without sectors", "", R"(mediaType="nope" tapeOnDemand="1" initialAllocMB="1")",
         1ull << 20, 0, 0, 0, 0},
        {"on demand in a library", R"(parent="6" firstSector="8" lastSector="15" blockSize="512")",
         R"(mediaType="dltiv" tapeOnDemand="1" initialAllocMB="2" writeProtected="1")", 2ull << 20, 0, 0, 1, 0},
    };
    // One rule for the vault and one for a library, the two creation commands that these cases
    // lead to.
    rule("tle 37: 0");
    rule("tle 21: 0");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto t = parse(repo + "<TapeDevs>" + dev(20, 16, c.attrs, "<TapeProperties " + c.props + "/>") + "</TapeDevs>");
        ASSERT_EQ(0, tleAddTape(t.get(), t->tapeDevs[0], -1));
        auto e = cmds(journal());
        // Stops the test unless exactly one command was sent, since e[0] is read right after.
        ASSERT_EQ(1u, e.size());
        // The same property block sits in two different records, so the command number decides
        // which layout the bytes are read as.
        TAPE_PROPERTY p = e[0].sub == TLE_ADD_TAPETO_VAULT ? rec_of<S_ADD_TAPETO_VAULT>(e[0]).TapeProp
                                                            : rec_of<S_ADD_VIRTUAL_TAPE>(e[0]).Tape;
        // The checks take their arguments by reference, which a packed 64-bit field cannot give,
        // so the three sizes are copied out first.
        const uint64_t init = p.ullInitAllocB, alloc = p.ullAllocatedSizeB, max = p.ullMaxCapacityB;  // packed
        EXPECT_EQ(c.init, init);
        EXPECT_EQ(c.alloc, alloc);
        EXPECT_EQ(c.max, max);
        EXPECT_EQ(c.media, p.ucMediaType);
        // The library case sets writeProtected="1" and still expects 0, while the vault case with
        // the same attribute expects 1.
        EXPECT_EQ(c.wp, p.bWriteProtected);
        EXPECT_EQ(0u, p.bKeySet);
    }
    // The key, its name cut at 31 characters, the caching flag; the configuration keeps all three.
    const std::string key = "00112233445566778899aabbccddeeff";
    // Forty characters, more than the field takes, so the cut at 31 is exercised.
    const std::string long_name(40, 'k');
    auto t = parse(repo + "<TapeDevs>" +
                   tape(20, R"(tapeCaching="1" tapeKey=")" + key + R"(" tapeKeyName=")" + long_name + "\"",
                        R"(mediaType="LTO3" barcode="BC13")") +
                   "</TapeDevs>");
    resgateDebugLevel = 0;
    ASSERT_EQ(0, tleAddTape(t.get(), t->tapeDevs[0], -1));
    auto e = cmds(journal());
    ASSERT_EQ(1u, e.size());
    TAPE_PROPERTY p = rec_of<S_ADD_TAPETO_VAULT>(e[0]).TapeProp;
    EXPECT_EQ(1u, p.bKeySet);
    EXPECT_EQ(1, p.bTapeCachingPolicy);
    EXPECT_EQ(0x00, p.ucKeyBuf[0]);
    // The 32 hexadecimal digits make 16 bytes; checking the first and the last shows that the
    // whole key was carried over.
    EXPECT_EQ(0xff, p.ucKeyBuf[15]);
    // Built as a C string, so this also requires a terminator right after the 31 characters.
    EXPECT_EQ(std::string(31, 'k'), std::string(reinterpret_cast<const char *>(p.ucKeyName)));
    EXPECT_STREQ("BC13", p.sBarCode);
    // Checked after the add: a call that took the key away from the configuration, or wiped it
    // there, would fail here.
    ASSERT_NE(nullptr, t->tapeDevs[0]->tapeKey);
    EXPECT_EQ(0xff, t->tapeDevs[0]->tapeKey[15]);
    EXPECT_STREQ(long_name.c_str(), t->tapeDevs[0]->tapeKeyName);
    EXPECT_EQ(1, t->tapeDevs[0]->tapeCaching);
    EXPECT_NE(std::string::npos, trace().find("Keyname: set"));
    // The trace may say that a key name is set but must not contain the name itself.
    EXPECT_EQ(std::string::npos, trace().find(long_name));
}

// Command 26 asks about the tape first. Status 0 means that it is known and nothing more is sent;
// status 106 leads to the add to the vault.
TEST_F(resgate_tleobj, MgtLoadTapeAddsOnlyAnUnknownTape) {
    auto t = parse("<TLERepository>" + dev(5, 15) + "</TLERepository><TapeDevs>" + tape(20, "") + "</TapeDevs>");
    rule("tle 26: 0 status 0");
    EXPECT_EQ(0, mgtLoadTape(t.get(), t->tapeDevs[0], -1));
    EXPECT_EQ(std::vector<int>{26}, subs());
    // The reset drops the earlier rules, so the media-type answers have to be given again before
    // the second half.
    fake_emulation_reset();
    media_rules();
    rule("tle 26: 0 status 106");
    rule("tle 37: 103");
    // The add's answer of 103 is not passed on: the caller gets a plain -1, and the tape's VID is
    // found in the trace.
    EXPECT_EQ(-1, mgtLoadTape(t.get(), t->tapeDevs[0], -1));
    EXPECT_EQ((std::vector<int>{26, 37}), subs());
    EXPECT_NE(std::string::npos, trace().find("cannot load tape to tle. vid=20"));
}

// --- Libraries and drives -------------------------------------------------------------------------------

TEST_F(resgate_tleobj, LibraryAndItsArchivePolicy) {
    // The library's identity is looked up among the emulation's models before it is created, so
    // the model lists must be answered.
    model_rules();
    rule("tle 17: 0");
    rule("tle 59: 0");
    auto t = parse("<TLERepository>" + dev(5, 15) + "</TLERepository><VirtualDevs>" +
                   dev(6, 20, std::string("inquiryString=\"") + kLibInquiry + "\"",
                       R"(<TapeProperties mediaType="Lto4" tapeOnDemand="1" maxCapacityMB="4096" initialAllocMB="8192" incrementMB="3"/>)"
                       R"(<LibraryProperties slotCount="40" firstBarcode="AAA000000001" lastBarcode="AAA000000099" )"
                       R"(exportRequired="1" deletionDelay="2879" exportKeyName="k" )"
                       R"(exportKey="000102030405060708090a0b0c0d0e0f" autoArchivePolicy="2"/>)") +
                   "</VirtualDevs>");
    ASSERT_NE(nullptr, t);
    // A text longer than the field, as a caller may have set it: cut, never read past its end.
    free(t->virtualDevs[0]->libraryProperties->firstBarcode);
    // One character longer than the twelve expected in the record below. It is allocated with
    // strdup because the text it replaces was released with free.
    t->virtualDevs[0]->libraryProperties->firstBarcode = strdup("AAA000000001X");
    EXPECT_EQ(0, tleLoadVDev(t.get(), t->virtualDevs[0], 0, -1));
    auto e = cmds(journal());
    ASSERT_EQ((std::vector<int>{17, 59}), subs_of(e));
    auto add = rec_of<S_ADD_VIRTUAL_LIB>(e[0]);
    EXPECT_EQ(5u, add.RepID);
    EXPECT_EQ(6u, add.VLibVID);
    // The type comes from the matching model in the emulation's list; the configuration gives only
    // the inquiry string.
    EXPECT_EQ(6, add.LibInfo.iLibType);
    // The configured 40 wins over the model's own 10 slots.
    EXPECT_EQ(40, add.LibInfo.iNoSlots);
    EXPECT_STREQ("AAA000000001", add.BarcodeRange.sStartBarCode);
    EXPECT_STREQ("AAA000000099", add.BarcodeRange.sEndBarCode);
    EXPECT_EQ(1, add.bExportToPhysReqd);
    EXPECT_EQ(9, add.ucMediaType);
    EXPECT_EQ(1, add.bTapeOnDemand);
    uint64_t max = add.ullMaxCapacityB, init = add.ullInitAllocB;
    // 4096 MB is exactly 2^32 bytes, which would become 0 in a 32-bit product.
    EXPECT_EQ(4096ull << 20, max);
    // The initial size is larger than the maximum and is sent as configured, without being limited
    // to it.
    EXPECT_EQ(8192ull << 20, init);
    EXPECT_EQ(3u, add.ulIncrementsMB);
    auto pol = rec_of<S_SET_LIB_ARCH_POLICY>(e[1]);
    EXPECT_EQ(6u, pol.VLibVID);
    EXPECT_EQ(2u, pol.uiAutoArchPolicy);
    // A day is 1440 minutes, so 2879 is one minute short of two days and is rounded down to 1.
    EXPECT_EQ(1u, pol.uiDeleteDelayInDays);  // 2879 minutes
    EXPECT_EQ(1u, pol.bSetExportKey);
    EXPECT_EQ(0x0f, pol.ucExportKey[15]);
    EXPECT_NE(std::string::npos, trace().find("inputs: repository vid=5 virtual lib vid=6 slots=40"));

    // A failed creation still sends the policy; its result is 17's.
    rule("tle 17: 103");
    rule("tle 59: 104");
    // The low byte 0x67 is 103, the answer to command 17; the policy's 104 would be 0x68.
    EXPECT_EQ(0x80001167u, uint32_t(tleAddLibrary(t.get(), t->virtualDevs[0], -1)));
    EXPECT_EQ((std::vector<int>{17, 59}), subs());
}

TEST_F(resgate_tleobj, ModelMatchAndMissingRepository) {
    model_rules();
    rule("tle 19: 0");
    rule("tle 23: 0");
    // The inquiry string is sixteen leading characters followed by vendor, product and revision
    // run together: "ACME", "LIB-100" and "0100" give "ACMELIB-1000100". It matches only if that
    // remainder is equal, including case and length.
    const std::string lib = std::string("inquiryString=\"") + kLibInquiry + "\"";
    const std::string drv = std::string("inquiryString=\"") + kDrvInquiry + "\"";
    struct Case {
        const char *name;
        std::string body;
        int vid;
        uint32_t result;
        std::vector<int> subs;
    } cases[] = {
        {"drive in its library", dev(6, 20, lib) + dev(7, 21, drv + R"( parent="6")"), 7, 0, {19}},
        {"standalone drive", dev(7, 21, drv), 7, 0, {23}},
        {"library model differs in case", dev(6, 20, "inquiryString=\"0123456789abcdefacmeLIB-1000100\""), 6,
         0x80000B13u, {}},
        {"library identity shorter than 16", dev(6, 20, "inquiryString=\"ACMELIB\""), 6, 0x80000B13u, {}},
        {"drive without an identity", dev(7, 21), 7, 0x80000C13u, {}},
        {"drive model with a longer text", dev(7, 21, std::string("inquiryString=\"") + kDrvInquiry + "X\""), 7,
         0x80000C13u, {}},
    };
    // Each case runs with and without a repository. A refused model gives the same error both
    // times, so that error comes ahead of the missing repository.
    for (bool repository : {true, false}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (repository ? "" : " without repository"));
            auto t = parse((repository ? "<TLERepository>" + dev(5, 15) + "</TLERepository>" : std::string()) +
                           "<VirtualDevs>" + c.body + "</VirtualDevs>");
            uint32_t want = c.result;
            std::vector<int> subs_want = c.subs;
            // Only the standalone drive changes its result without a repository; the drive in a
            // library is still added with command 19.
            if (!repository && c.result == 0 && c.subs == std::vector<int>{23}) {
                want = 0x80001713u;
                subs_want.clear();
            }
            EXPECT_EQ(want, uint32_t(tleLoadVDev(t.get(), getVirtualDev(t.get(), c.vid), 0, -1)));
            // The questions for the model lists are filtered out, so an empty list means that no
            // add command was sent.
            EXPECT_EQ(subs_want, subs());
        }
    }
    // A library without a repository.
    auto t = parse("<VirtualDevs>" + dev(6, 20, lib) + "</VirtualDevs>");
    // The model matches here, so the missing repository is what stops the library.
    EXPECT_EQ(0x80001713u, uint32_t(tleAddLibrary(t.get(), t->virtualDevs[0], -1)));
    EXPECT_TRUE(subs().empty());
    EXPECT_NE(std::string::npos, trace().find("Preconfigured drive info not found for inquiry"));
}

// --- Media types and properties back ---------------------------------------------------------------------

TEST_F(resgate_tleobj, MediaTypeTable) {
    // Case does not matter but the whole name must match: "LTO" is only the beginning of two
    // entries and gives 0, the code for unknown.
    EXPECT_EQ(7, tleMapMediaTypeCode("lTo3", -1));
    EXPECT_EQ(0, tleMapMediaTypeCode("LTO", -1));
    EXPECT_EQ(0, tleMapMediaTypeCode(nullptr, -1));
    EXPECT_STREQ("LTO4", tleGetMediaTypeString(9, -1));
    EXPECT_EQ(nullptr, tleGetMediaTypeString(8, -1));
    // The journal is walked directly because cmds() leaves out 57 and 58, the very questions
    // counted here.
    std::vector<int> asked;
    for (auto &r : journal())
        if (r.code == 100) asked.push_back(r.sub);
    // The five lookups above share one fill: the count is asked with 57, then the list with 58.
    EXPECT_EQ((std::vector<int>{57, 58}), asked);  // asked once

    // A failed fill keeps nothing: the next call asks again.
    tleResetMediaTypeList();
    fake_emulation_reset();
    rule("tle 57:" + word_at(3, 0));
    rule("tle 58: 103");
    // Set to -1 so that the 0 checked below must have been written by the failing call.
    int n = -1;
    EXPECT_EQ(nullptr, tleGetMediaTypeList(&n, -1));
    EXPECT_EQ(0, n);
    media_rules();
    fake_emulation_reset();
    media_rules();
    EXPECT_NE(nullptr, tleGetMediaTypeList(&n, -1));
    EXPECT_EQ(3, n);
    asked.clear();
    for (auto &r : journal())
        if (r.code == 100) asked.push_back(r.sub);
    // The emulation reset keeps the journal, so both attempts show: the pair of the failed fill
    // and the pair of the good one.
    EXPECT_EQ((std::vector<int>{57, 58, 57, 58}), asked);

    // Two threads filling at once get one table.
    tleResetMediaTypeList();
    // Only the first thread writes n and the second passes null, so the threads share no variable
    // of the test. Had each filled a table of its own, the two pointers would differ.
    const MED_TYPE_STRINGS *a = nullptr, *b = nullptr;
    std::thread t1([&] { a = tleGetMediaTypeList(&n, -1); });
    std::thread t2([&] { b = tleGetMediaTypeList(nullptr, -1); });
    t1.join();
    t2.join();
    EXPECT_EQ(a, b);
}

TEST_F(resgate_tleobj, PropertiesFromTheEmulation) {
    // The top bit of the policy is reported apart from the code: 0x80000002 gives code 2 with the
    // high flag. A remaining 0 becomes code 5, with or without the top bit, and 3 is not valid and
    // gives code 0.
    struct Case {
        uint32_t policy;
        int code, valid, high;
    } cases[] = {{0x80000002u, 2, 1, 1}, {1, 1, 1, 0}, {0, 5, 1, 0}, {0x80000000u, 5, 1, 1}, {3, 0, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.policy);
        TapeProperties p{};
        VTAPE_INFO v{};
        v.ucMediaType = 9;
        strcpy(v.sBarCode, "BC77");
        v.ullMaxCapacityB = 3ull << 30;
        v.ulIncrementsMB = 4;
        v.bCompressionEnabled = 1;
        v.uiAutoArchPolicy = c.policy;
        v.uiDeleteDelayInDays = 2;
        int changed = upd_info_to_tape_prop(&p, &v, -1);
        // The return value counts the changes; the repeated call with the same record further down
        // must therefore return 0.
        EXPECT_GE(changed, 7);
        EXPECT_EQ(9, p.mediaTypeCode);
        EXPECT_STREQ("LTO4", p.mediaType);
        EXPECT_STREQ("BC77", p.barcode);
        // 3 << 30 bytes are 3 GB, which is 3072 MB.
        EXPECT_EQ(3072u, p.maxCapacityMB);
        EXPECT_EQ(4, p.incrementMB);
        EXPECT_EQ(1, p.compression);
        EXPECT_EQ(c.code, p.autoArchiveCode);
        EXPECT_EQ(c.valid, p.autoArchiveValid);
        EXPECT_EQ(c.high, p.autoArchiveHighBit);
        // Two days times 1440 minutes, the reverse of the conversion made for a library's archive
        // policy.
        EXPECT_EQ(2880, p.deletionDelay);
        EXPECT_EQ(0, upd_info_to_tape_prop(&p, &v, -1));  // nothing left to change
        // Both texts were allocated by the call, and the properties are a local variable here, so
        // the test releases them itself.
        free(p.mediaType);
        free(p.barcode);
    }
    TapeProperties p{};
    VTAPE_INFO v{};
    v.ucMediaType = 8;  // unknown: the empty name
    EXPECT_GE(upd_info_to_tape_prop(&p, &v, -1), 1);
    // The lookup by code returns null for 8, but the properties get an empty text, so the field
    // can be compared as a string.
    EXPECT_STREQ("", p.mediaType);
    free(p.mediaType);
    free(p.barcode);
    EXPECT_EQ(-1, upd_info_to_tape_prop(nullptr, &v, -1));
    EXPECT_EQ(-1, upd_info_to_tape_prop(&p, nullptr, -1));
}

}  // namespace
