// The library thread, its dispatch and unit attentions, and MOVE MEDIUM between slots, drives and
// import/export slots, checked through READ ELEMENT STATUS (decoded by the independent SMC-3
// decoder), the slot and drive records of the repository image and the location notices.
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "bvtest_scsi.h"
#include "kbv_host.h"
#include "kbv_hostsock.h"
#include "vdev_exec_tle.h"
#include "tle_drive_client.h"
#include "tle_lib_move.h"
#include "tle_mgmt_moves.h"
#include "tle_mgmt_tapes.h"
#include "tle_library_fixture.h"
#include "tle_phys.h"
#include "tle_repstore.h"
#include "tle_vault.h"

using namespace tlelib;

namespace {

// The library sense of a refusal as stored under tests/tle/sense, read back as bytes.
std::vector<uint8_t> sense_file(const std::string &name) {
    std::istringstream in(bvtest_read_file(bvtest_source_dir() + "/tests/tle/sense/" + name + ".hex"));
    std::vector<uint8_t> out;
    std::string byte;
    while (in >> byte) out.push_back(uint8_t(std::stoul(byte, nullptr, 16)));
    return out;
}

// What an element holds in a test's own terms: a barcode, or "" when empty.
using Layout = std::map<int, std::string>;

bool in_vault(uint32_t vid) {
    REP_CONTROL_BLOCK *rep = nullptr;
    VAULT_ENTRY *ve = nullptr;
    return CheckIfTapeInVault(vid, &rep, &ve) == 0;
}

class tle_library_move : public LibraryDisk {
  protected:
    // The drive at element address a.
    VIRTUAL_TAPE_DRIVE *drive_at(int a) { return lib->pDrives[a - kFirstDrive]; }

    // Every slot, IE slot and drive of the report against the expected layout (absent = empty).
    void expect_layout(const Layout &want, const char *where) {
        SCOPED_TRACE(where);
        Decoded d = status_all();
        ASSERT_EQ(0, d.rc) << d.out;
        auto check = [&](int first, int n) {
            for (int a = first; a < first + n; ++a) {
                auto it = want.find(a);
                std::string bc = it == want.end() ? "" : it->second;
                ASSERT_TRUE(d.e.count(a)) << "element " << a << " missing\n" << d.out;
                EXPECT_EQ(!bc.empty(), d.e[a].full) << "element " << a;
                if (a < kFirstIE || a >= kFirstIE + lib->iNoIESlots) {
                    EXPECT_EQ(bc, d.e[a].pvol) << "element " << a;
                }
            }
        };
        check(kFirstSlot, lib->iNoSlots);
        check(kFirstDrive, lib->iDrivesInLib);
        check(kFirstIE, lib->iNoIESlots);
    }
    // The slot and drive records on the repository device against the expected VIDs.
    void expect_records(const std::map<int, uint32_t> &want, const char *where) {
        SCOPED_TRACE(where);
        int rc = -1;
        std::string out = check(&rc);
        ASSERT_EQ(0, rc) << out;
        std::string contents = "\"contents\": [";
        for (int k = 0; k < lib->iNoSlots; ++k) {
            auto it = want.find(kFirstSlot + k);
            contents +=
                (k ? ", " : "") + (it == want.end() ? std::string("null") : std::to_string(it->second));
        }
        EXPECT_NE(std::string::npos, out.find(contents + "]")) << contents << "\n" << out;
        for (int j = 0; j < lib->iDrivesInLib; ++j) {
            auto it = want.find(kFirstDrive + j);
            size_t p = out.find("\"vid\": " + std::to_string(kLib + 1 + uint32_t(j)) + "}");
            ASSERT_NE(std::string::npos, p) << out;
            size_t b = out.rfind("{\"src\"", p);
            std::string drv = out.substr(b, p - b);
            EXPECT_NE(std::string::npos, drv.find(it == want.end() ? "\"status\": 1" : "\"status\": 2"))
                << "drive " << kFirstDrive + j << ": " << drv;
            if (it != want.end()) {
                EXPECT_NE(std::string::npos, drv.find("\"tape\": " + std::to_string(it->second))) << drv;
            }
        }
    }
};

// One library, one walk through the kinds of source and destination: each row is a move and its
// answer, then the state read back three ways (element status, records on the device, location
// notices). A refused move must change nothing.
TEST_F(tle_library_move, MoveMatrix) {
    make_lib(0, 6, 2, 3);
    add_tape(0, 2001, "TAPEA");
    add_tape(1, 2002, "TAPEB");
    add_tape(2, 2003, "TAPEC");
    add_tape_device(2004);  // enters through an IE slot
    add_tape_device(2005);
    {
        VIRTUAL_TAPE *t = nullptr;
        ASSERT_EQ(0u, AllocVirtualTapeStruct(&t));
        TAPE_PROPERTY p{};
        p.ucMediaType = 2;
        p.ullMaxCapacityB = p.ullAllocatedSizeB = kTapeBytes;
        ASSERT_EQ(0u, V_PrepNewTape(kClient, 2004, "TAPED", t, &p));
        ASSERT_EQ(0u, V_PrepNewTape(kClient, 2005, "TAPEE", t, &p));
        free(t);
    }
    // IE slots are filled by no path: by hand here (IE 10 holds tape D).
    auto fill_ie = [&](int a, uint32_t vid) {
        lib->pIESlots[a - kFirstIE].iIESlotStatus = 1;
        lib->pIESlots[a - kFirstIE].VID = vid;
    };
    fill_ie(10, 2004);

    struct Row {
        int src, dst;
        std::string answer;         // "good" or the sense file's name
        std::function<void()> pre;  // state set up by hand first
        Layout after;               // barcodes by element
        std::map<int, uint32_t> recs;
        std::string notice;      // the last location notice expected, "" for none new
        bool attention = false;  // the move set the IE-accessed attention
        uint32_t vault_vid = 0;  // a tape that is in the vault afterwards
    };
    const Layout L0 = {{1000, "TAPEA"}, {1001, "TAPEB"}, {1002, "TAPEC"}, {10, "TAPED"}};
    const std::map<int, uint32_t> R0 = {{1000, 2001}, {1001, 2002}, {1002, 2003}};
    Layout L7 = {{1003, "TAPEA"}, {1001, "TAPEB"}, {1002, "TAPEC"}, {10, "TAPED"}};
    std::map<int, uint32_t> R7 = {{1003, 2001}, {1001, 2002}, {1002, 2003}};
    Layout L8 = {{500, "TAPEA"}, {1001, "TAPEB"}, {1002, "TAPEC"}, {10, "TAPED"}};
    std::map<int, uint32_t> R8 = {{500, 2001}, {1001, 2002}, {1002, 2003}};
    Layout L14 = {{501, "TAPEA"}, {1001, "TAPEB"}, {1002, "TAPEC"}, {10, "TAPED"}};
    std::map<int, uint32_t> R14 = {{501, 2001}, {1001, 2002}, {1002, 2003}};
    Layout L15 = {{501, "TAPEA"}, {500, "TAPEB"}, {1002, "TAPEC"}, {10, "TAPED"}};
    std::map<int, uint32_t> R15 = {{501, 2001}, {500, 2002}, {1002, 2003}};
    Layout L17 = {{501, "TAPEA"}, {1002, "TAPEC"}, {10, "TAPED"}};
    std::map<int, uint32_t> R17 = {{501, 2001}, {1002, 2003}};
    Layout L18 = {{501, "TAPEA"}, {1002, "TAPEC"}, {1004, "TAPED"}};
    std::map<int, uint32_t> R18 = {{501, 2001}, {1002, 2003}, {1004, 2004}};
    Layout L20 = {{501, "TAPEA"}, {1004, "TAPED"}};
    std::map<int, uint32_t> R20 = {{501, 2001}, {1004, 2004}};
    Layout L21 = {{501, "TAPEA"}, {502, "TAPEE"}, {1004, "TAPED"}};
    std::map<int, uint32_t> R21 = {{501, 2001}, {502, 2005}, {1004, 2004}};
    Layout L22 = {{501, "TAPEA"}, {502, "TAPEE"}, {1004, "TAPED"}, {10, "IE"}};

    std::vector<Row> rows = {
        {1000, 1000, "lib_destination_full", nullptr, L0, R0, ""},  // onto itself
        {1003, 1004, "lib_source_empty", nullptr, L0, R0, ""},
        {1000, 1001, "lib_destination_full", nullptr, L0, R0, ""},
        {0, 1003, "lib_invalid_element", nullptr, L0, R0, ""},  // the transport
        {1000, 0, "lib_invalid_element", nullptr, L0, R0, ""},
        {9999, 1003, "lib_invalid_element", nullptr, L0, R0, ""},
        {1000, 1006, "lib_invalid_element", nullptr, L0, R0, ""},  // one past the slots
        {1000, 1003, "good", nullptr, L7, R7, "tapelocation 2001 [TAPEA] 1 100 3 -1"},
        {1003, 500, "good", nullptr, L8, R8, "tapelocation 2001 [TAPEA] 2 100 3 101"},
        {1004, 501, "lib_source_empty", nullptr, L8, R8, ""},
        {1001, 500, "lib_destination_full", nullptr, L8, R8, ""},
        {500, 500, "lib_destination_full", nullptr, L8, R8, ""},
        {501, 1004, "lib_source_empty", nullptr, L8, R8, ""},
        {500, 1001, "lib_destination_full", nullptr, L8, R8, ""},
        {500, 503, "lib_invalid_element", nullptr, L8, R8, ""},
        {500, 501, "good", nullptr, L14, R14, "tapelocation 2001 [TAPEA] 2 100 3 102"},
        {1001, 500, "good", nullptr, L15, R15, "tapelocation 2002 [TAPEB] 2 100 1 101"},
        {501, 500, "lib_destination_full", nullptr, L15, R15, ""},
        {500, 11, "good", nullptr, L17, R17, "", true, 2002},  // to the vault
        {10, 1004, "good", nullptr, L18, R18, "tapelocation 2004 [TAPED] 1 100 4 -1"},
        {10, 1005, "lib_source_empty", nullptr, L18, R18, ""},
        {10, 500, "lib_source_empty", nullptr, L18, R18, ""},
        {1002, 11, "good", nullptr, L20, R20, "", true, 2003},
        {10, 502, "good", [&] { fill_ie(10, 2005); }, L21, R21, "tapelocation 2005 [TAPEE] 2 100 -990 103"},
        {11, 10, "good", [&] { fill_ie(11, 2006); }, L22, R21, ""},
        {10, 10, "lib_destination_full", nullptr, L22, R21, ""},
        {10, 11, "good", nullptr, {{501, "TAPEA"}, {502, "TAPEE"}, {1004, "TAPED"}, {11, "IE"}}, R21, ""},
        {11,
         1004,
         "lib_destination_full",
         nullptr,
         {{501, "TAPEA"}, {502, "TAPEE"}, {1004, "TAPED"}, {11, "IE"}},
         R21,
         ""},
    };
    size_t notices = locations().size();
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        std::string where =
            "row " + std::to_string(i) + ": " + std::to_string(r.src) + " -> " + std::to_string(r.dst);
        SCOPED_TRACE(where);
        if (r.pre) r.pre();
        Answer a = move(uint32_t(r.src), uint32_t(r.dst));
        if (r.answer == "good") {
            EXPECT_EQ(0u, a.status) << a.kcq << "\n" << errors();
            EXPECT_EQ(0u, a.len);
        } else {
            EXPECT_EQ(2u, a.status);
            EXPECT_EQ(sense_file(r.answer), a.sense);
        }
        if (r.attention) {
            EXPECT_EQ("6/28/01", host({0, 0, 0, 0, 0, 0}).kcq);
        }
        EXPECT_EQ("status 0", host({0, 0, 0, 0, 0, 0}).kcq) << "no attention left";
        expect_layout(r.after, where.c_str());
        // A notice nobody expected shows as a count off by one at the latest with the next notice.
        if (!r.notice.empty()) ++notices;
        std::vector<std::string> now = locations_once(notices);
        ASSERT_EQ(notices, now.size());
        if (!r.notice.empty()) {
            EXPECT_EQ(r.notice, now.back());
        }
        if (r.answer == "good" || i + 1 == rows.size()) expect_records(r.recs, where.c_str());
        if (r.vault_vid) {
            EXPECT_TRUE(in_vault(r.vault_vid)) << r.vault_vid;
        }
    }
    EXPECT_TRUE(tle_test_events_of(40009).empty()) << "no hardware error on the way";
    // Each refusal's sense as sg3-utils reads it.
    struct Text {
        const char *file, *text;
    } texts[] = {{"lib_source_empty", "Medium source element empty"},
                 {"lib_destination_full", "Medium destination element full"},
                 {"lib_invalid_element", "Invalid element address"},
                 {"lib_illegal_request", "Invalid field in cdb"},
                 {"lib_hardware_error", "Internal target failure"},
                 {"lib_no_memory", "Ram failure"},
                 {"lib_ie_accessed", "Import or export element accessed"},
                 {"lib_door_opened", "Not ready to ready change, medium may have changed"},
                 {"lib_manual_intervention", "manual intervention required"}};
    for (const Text &t : texts) {
        std::vector<uint8_t> s = sense_file(t.file);
        ASSERT_EQ(20u, s.size()) << t.file;
        EXPECT_NE(std::string::npos, bvtest_sense_text(s.data(), s.size()).find(t.text))
            << t.file << ": " << bvtest_sense_text(s.data(), s.size());
    }
}

TEST_F(tle_library_move, DispatchTable) {
    make_lib(0, 4, 1, 1);
    struct Case {
        uint8_t op;
        std::string answer;  // "status 0" or key/asc/ascq
        const char *trace;   // a line the handler traces, or null
    } cases[] = {
        {0x00, "status 0", nullptr},
        {0x01, "status 0", nullptr},
        {0x07, "status 0", nullptr},
        {0xE7, "status 0", nullptr},
        {0x15, "status 0", nullptr},
        {0x55, "status 0", nullptr},
        {0x16, "status 0", nullptr},
        {0x17, "status 0", nullptr},
        {0x1E, "status 0", nullptr},
        {0x2B, "status 0", nullptr},
        // Codes the changer does not implement, or serves no page of.
        {0x02, "5/20/00", nullptr},
        {0xA0, "5/20/00", nullptr},
        {0x08, "5/20/00", nullptr},
        {0x4D, "5/20/00", nullptr},
        {0x5E, "5/20/00", "PER RESERVE IN - Not supported"},
        {0x5F, "5/20/00", "PER RESERVE OUT - Not supported"},
        {0xB5, "5/20/00", "TLE_ERROR: REQ VOL ELE ADDRESS - Not supported"},
        {0x1D, "5/20/00", "SEND DIAGNOSTIC - Not supported"},
        {0xB6, "5/20/00", "SEND VOLUME TAG - Not supported"},
        // INQUIRY and REQUEST SENSE with allocation 0, MODE SENSE of page 00h, WRITE BUFFER without
        // a command text.
        {0x12, "status 0", nullptr},
        {0x1A, "5/24/00", "LIBMODE_SENSE: Invalid CDB"},
        {0x5A, "5/24/00", nullptr},
        {0x03, "status 0", nullptr},
        {0x3B, "5/00/00", "Direct Access Tape: Invalid command buffer []"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.op));
        Answer a = host({c.op, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64);
        EXPECT_EQ(c.answer, a.kcq);
        EXPECT_EQ(0u, a.len);
        if (c.answer != "status 0") {
            EXPECT_EQ(sense_file(c.answer == "5/00/00"   ? "lib_wb_refused"
                                 : c.answer == "5/20/00" ? "lib_invalid_opcode"
                                                         : "lib_illegal_request"),
                      a.sense);
        }
        if (c.trace) {
            EXPECT_EQ(1, traced(c.trace));
        }
    }
    // INQUIRY's page EFh goes to its own handler.
    Answer ef = host({0x12, 0x01, 0xEF, 0, 64, 0}, 64);
    EXPECT_EQ("status 0", ef.kcq);
    EXPECT_EQ(29u, ef.len);
    EXPECT_EQ(1, traced("VID: 100, INQUIRY, PageCode efh"));
    EXPECT_LT(0, traced("[rae_100]")) << "the library thread names itself";
}

TEST_F(tle_library_move, UnitAttentions) {
    make_lib(0, 4, 2, 1);
    add_record(0, 3001, "ATT001");
    add_record(1, 3002, "ATT002");
    const std::vector<uint8_t> tur = {0, 0, 0, 0, 0, 0}, inquiry = {0x12, 0, 0, 0, 36, 0};

    // A slot to IE move: the tape goes to the vault, slot and IE slot are empty.
    ASSERT_EQ(0u, move(kFirstSlot, kFirstIE).status) << errors();
    EXPECT_TRUE(in_vault(3001));
    EXPECT_EQ(1, lib->iNoTapes);
    EXPECT_EQ("status 0", host(inquiry, 36).kcq) << "INQUIRY is answered and reports no attention";
    Answer a = host(tur);
    EXPECT_EQ("6/28/01", a.kcq);
    EXPECT_EQ(sense_file("lib_ie_accessed"), a.sense);
    EXPECT_EQ("status 0", host(tur).kcq);
    Decoded d = status_all();
    EXPECT_FALSE(d.e[kFirstSlot].full);
    EXPECT_FALSE(d.e[kFirstIE].full);
    EXPECT_EQ(1, traced("The Library unit VID=100 IE slot was accessed"));

    struct Flags {
        uint8_t ie, door;
        std::string first;
    } flags[] = {{1, 1, "6/28/01"}, {0, 1, "6/28/00"}, {1, 0, "6/28/01"}};
    for (const Flags &f : flags) {
        SCOPED_TRACE(f.first + (f.door ? " door" : ""));
        TLELockCmdActive(lib);
        lib->bIEAccessed = f.ie;
        lib->bDoorOpened = f.door;
        TLEUnlockCmdActive(lib);
        // The attention stops the command itself: this move does not run.
        a = move(kFirstSlot + 1, kFirstSlot + 2);
        EXPECT_EQ(f.first, a.kcq);
        EXPECT_EQ(0, lib->bIEAccessed);
        EXPECT_EQ(0, lib->bDoorOpened);
        EXPECT_EQ("status 0", host(tur).kcq);
        EXPECT_EQ(1, lib->pSlots[1].iSlotStatus);
    }
    EXPECT_EQ(sense_file("lib_door_opened"), [&] {
        TLELockCmdActive(lib);
        lib->bDoorOpened = 1;
        TLEUnlockCmdActive(lib);
        return host(tur).sense;
    }());
}

TEST_F(tle_library_move, AutoArchiveOnTheWayOut) {
    make_lib(0, 6, 1, 1);
    struct Case {
        uint32_t lib_policy, tape_policy;
        bool direct;
        uint32_t job_result;
        int jobs;  // calls of the job creation
        const char *trace;
    } cases[] = {
        {0, 0, false, 0, 0, nullptr},
        {1, 0, false, 0, 1, "TLE_INFO: AutoArchive Job created for Tape 3101 in Lib 100"},
        {0, 2, false, 0, 1, "TLE_INFO: AutoArchive Job created for Tape 3102 in Lib 100"},
        {1, 0, false, 131, 1, "TLE_ERROR: AutoArchive Job creation failed for Tape 3103 in Lib 100, EC 131"},
        {1, 1, true, 0, 0, nullptr},
    };
    uint32_t vid = 3100;
    for (const Case &c : cases) {
        SCOPED_TRACE(vid);
        tle_phys_placeholder_reset();
        tle_phys_placeholder_set("CreateAutoArchiveJob", c.job_result);
        VIRTUAL_TAPE *t = add_record(0, vid, ("ARCH" + std::to_string(vid)).c_str());
        t->uiAutoArchPolicy = c.tape_policy;
        t->bDirectAccess = c.direct;
        lib->uiAutoArchPolicy = c.lib_policy;
        EXPECT_EQ("status 0", move(kFirstSlot, kFirstIE).kcq) << errors();
        EXPECT_EQ(c.jobs, tle_phys_placeholder_calls("CreateAutoArchiveJob"));
        if (c.trace) {
            EXPECT_EQ(1, traced(c.trace));
        }
        EXPECT_EQ(!c.direct, in_vault(vid)) << "a direct-access tape is deleted instead";
        EXPECT_EQ("6/28/01", host({0, 0, 0, 0, 0, 0}).kcq);
        ++vid;
    }
}

// Failing steps of a move: a hardware error with the step's event, and every element as it was.
TEST_F(tle_library_move, FailingStepsRecordTheirEvents) {
    make_lib(0, 4, 2, 2);
    add_tape(0, 2901, "EVNT01");
    add_tape(1, 2902, "EVNT02");
    ASSERT_EQ("status 0", move(kFirstSlot + 1, kFirstDrive + 1).kcq) << errors();
    // A drive whose thread cannot be reached: its record names a VID without a ring for the move.
    auto unreachable = [&](int j) { lib->pDrives[j]->VID = 999; };
    struct Case {
        const char *what;
        std::function<void()> pre;
        int src, dst, event;
        std::vector<std::string> params;
    } cases[] = {
        {"IE tape without a device",
         [&] {
             lib->pIESlots[0].iIESlotStatus = 1;
             lib->pIESlots[0].VID = 7777;
         },
         10,
         1002,
         40008,
         {"100"}},
        {"load", [&] { unreachable(0); }, 1000, 500, 40005, {"100", "999"}},
        {"drive information of the source", [&] { unreachable(1); }, 501, 1002, 40006, {"999", "102"}},
        {"drive information of the destination", [&] { unreachable(0); }, 501, 500, 40006, {"999", "102"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        size_t ev = tle_test_events_of(c.event).size(), hw = tle_test_events_of(40009).size();
        TLELockCmdActive(lib);
        c.pre();
        TLEUnlockCmdActive(lib);
        Answer a = move(uint32_t(c.src), uint32_t(c.dst));
        TLELockCmdActive(lib);
        lib->pDrives[0]->VID = kLib + 1;
        lib->pDrives[1]->VID = kLib + 2;
        TLEUnlockCmdActive(lib);
        EXPECT_EQ("4/44/00", a.kcq);
        std::vector<TleEvent> e = tle_test_events_of(c.event);
        ASSERT_EQ(ev + 1, e.size());
        EXPECT_EQ(c.params, e.back().params);
        ASSERT_EQ(hw + 1, tle_test_events_of(40009).size());
        EXPECT_EQ((std::vector<std::string>{"100", std::to_string(c.src), std::to_string(c.dst)}),
                  tle_test_events_of(40009).back().params);
        expect_layout({{1000, "EVNT01"}, {501, "EVNT02"}, {10, "IE"}}, c.what);
    }
    EXPECT_EQ(2, lib->iNoTapes) << "the IE tape that could not enter is not counted";
}

// A move that fails after its source drive was unloaded puts the cartridge back: into that drive,
// else its home slot, else the first empty slot.
TEST_F(tle_library_move, FailedMovePutsTheTapeBack) {
    make_lib(0, 4, 1, 2);
    add_tape(0, 2101, "BACK01");
    add_tape(1, 2102, "BACK02");
    struct Case {
        const char *what;
        int refusals;                              // activations the daemon refuses
        bool home_taken;                           // another tape sits in the home slot
        int where;                                 // element holding the tape afterwards
        const char *trace;                         // the recovery taken
        std::vector<std::pair<int, int>> restore;  // moves that restore the start
    } cases[] = {
        {"back into the drive",
         1,
         false,
         500,
         "TLE_INFO: MM: Tape 2101 put back into drive 101",
         {{500, 1000}}},
        {"home slot", 2, false, 1000, "TLE_INFO: MM: Tape 2101 put back into slot 0", {}},
        {"first empty slot",
         2,
         true,
         1001,
         "TLE_INFO: MM: Tape 2101 put back into slot 1",
         {{1000, 1002}, {1001, 1000}, {1002, 1001}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        start_mgtd({"tle_vdevop result 0"});
        ASSERT_EQ("status 0", move(kFirstSlot, kFirstDrive).kcq) << errors();
        if (c.home_taken) {
            ASSERT_EQ("status 0", move(kFirstSlot + 1, kFirstSlot).kcq);
        }
        size_t e5 = tle_test_events_of(40005).size(), e9 = tle_test_events_of(40009).size();
        std::string rules = "tle_vdevop result 0,result 5";
        if (c.refusals > 1) rules += "*" + std::to_string(c.refusals);
        start_mgtd({rules + ",result 0"});
        Answer a = move(kFirstDrive, kFirstDrive + 1);
        EXPECT_EQ("4/44/00", a.kcq);
        EXPECT_EQ(sense_file("lib_hardware_error"), a.sense);
        EXPECT_EQ(e5 + 1, tle_test_events_of(40005).size());
        std::vector<TleEvent> hw = tle_test_events_of(40009);
        ASSERT_EQ(e9 + 1, hw.size());
        EXPECT_EQ((std::vector<std::string>{"100", "500", "501"}), hw.back().params);
        EXPECT_EQ(1, traced(c.trace));
        Decoded d = status_all();
        EXPECT_TRUE(d.e[c.where].full) << d.out;
        EXPECT_EQ("BACK01", d.e[c.where].pvol);
        EXPECT_FALSE(d.e[kFirstDrive + 1].full);
        int full = 0;
        for (auto &[addr, e] : d.e) full += e.full;
        EXPECT_EQ(2, full) << "both tapes in an element\n" << d.out;
        // Put things back as they were for the next case.
        start_mgtd({"tle_vdevop result 0"});
        for (auto [from, to] : c.restore)
            ASSERT_EQ("status 0", move(uint32_t(from), uint32_t(to)).kcq) << errors();
    }
    int rc = -1;
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("\"contents\": [2101, 2102, null, null]")) << out;

    // Drive to IE whose vault step fails (the vault already lists the VID): back into the drive.
    ASSERT_EQ("status 0", move(kFirstSlot, kFirstDrive).kcq);
    VIRTUAL_TAPE *twin = nullptr;
    ASSERT_EQ(0u, AllocVirtualTapeStruct(&twin));
    memcpy(twin, lib->pDrives[0]->pVirtualTape, sizeof *twin);
    twin->List.next = nullptr;
    ASSERT_EQ(0u, _AddTapeToVault(LocRepositoryFromRepID(kRepVID), twin));
    free(twin);
    const int put_back = traced("TLE_INFO: MM: Tape 2101 put back into drive 101");
    Answer a = move(kFirstDrive, kFirstIE);
    EXPECT_EQ("4/44/00", a.kcq);
    EXPECT_EQ(put_back + 1, traced("TLE_INFO: MM: Tape 2101 put back into drive 101"));
    EXPECT_EQ("status 0", host({0, 0, 0, 0, 0, 0}).kcq) << "no IE attention for a failed move";
    Decoded d = status_all();
    EXPECT_TRUE(d.e[kFirstDrive].full);
    EXPECT_EQ(kFirstSlot, d.e[kFirstDrive].src);
}

// A MOVE MEDIUM handler that answers a unit attention a given number of times before it moves.
std::atomic<int> g_attentions{0};
uint32_t attention_then_move(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    if (g_attentions.fetch_sub(1) > 0) {
        TLECompleteLibCheckCondition(req, 6, 0x29, 0);
        return 0;
    }
    return LibMoveMedium(lib, req);
}

TEST_F(tle_library_move, InternalMoveResults) {
    make_lib(0, 4, 1, 1);
    add_record(0, 3201, "VMM001");
    add_record(1, 3202, "VMM002");
    TLELockCmdActive(lib);
    lib->pSCSICmdHandler->MoveMedium = attention_then_move;
    TLEUnlockCmdActive(lib);
    struct Case {
        int attentions;
        uint32_t src, dst, want;
    } cases[] = {
        {2, 1000, 1002, 0},       // two attentions, then the move
        {3, 1002, 1000, 134},     // the third attention gives up
        {0, 1002, 1001, 133},     // destination full
        {0, 1003, 1000, 0x3B0E},  // source empty
        {0, 0, 1000, 134},        // the transport: any other check condition
        {0, 1002, 1003, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.src) + " -> " + std::to_string(c.dst));
        g_attentions = c.attentions;
        const int done = traced("Move Command completed.. Status");
        EXPECT_EQ(c.want, V_MoveMedium(lib, c.src, c.dst));
        EXPECT_EQ(done + std::min(c.attentions, 2) + 1, traced("Move Command completed.. Status"));
    }
    EXPECT_EQ(1, lib->pSlots[3].iSlotStatus);
    EXPECT_EQ(3201u, lib->pSlots[3].VID);

    // A library without a ring: the dispatcher's refusal, unchanged.
    VIRTUAL_LIBRARY none{};
    none.VID = 999;
    EXPECT_EQ(102u, V_MoveMedium(&none, 1000, 1001));
    EXPECT_EQ(1, traced("TLE_ERROR: TLE Dispatch failed 102"));

    // The caller holds CmdActive: refused at once, nothing queued.
    TLELockCmdActive(lib);
    EXPECT_EQ(103u, V_MoveMedium(lib, 1003, 1002));
    TLEUnlockCmdActive(lib);
    EXPECT_EQ(1, traced("TLE_ERROR: V_MoveMedium called with CmdActive held, Lib 100"));
    EXPECT_EQ(1, lib->pSlots[3].iSlotStatus);
}

TEST_F(tle_library_move, ResetReturnsTapesHomeAndSkipsPassThrough) {
    make_lib(0, 8, 1, 3);
    add_tape(5, 2301, "RESET5");
    VIRTUAL_TAPE *da = add_record(6, 3301, "DIRECT");
    da->bDirectAccess = 1;
    ASSERT_EQ("status 0", move(kFirstSlot + 5, kFirstDrive + 1).kcq) << errors();
    ASSERT_EQ("status 0", move(kFirstSlot + 6, kFirstDrive + 2).kcq) << errors();
    ASSERT_EQ(5, lib->pDrives[2]->iDriveStatus) << "a direct-access tape is served in pass-through";
    EXPECT_EQ(0u, V_ResetLib(lib));
    Decoded d = status_all();
    EXPECT_TRUE(d.e[kFirstSlot + 5].full);
    EXPECT_EQ("RESET5", d.e[kFirstSlot + 5].pvol);
    EXPECT_EQ(kFirstDrive + 1, d.e[kFirstSlot + 5].src);
    EXPECT_FALSE(d.e[kFirstDrive + 1].full);
    EXPECT_TRUE(d.e[kFirstDrive + 2].full) << "pass-through drive left alone";
    EXPECT_EQ(1, traced("Reset Library: Move medium success. Lib 100, Drive 102"));

    // The direct-access tape's removal: out of its drive, into the vault step (which deletes it),
    // its slot empty, both attentions set.
    EXPECT_EQ(0u, V_DeleteDATapeInLib(3301));
    EXPECT_EQ(1, traced("Tape Loaded in drive EleAddr 502 Unloading..."));
    EXPECT_EQ(1, traced("TLE_INFO: Direct accsess tape 3301 deleted successfully"));
    EXPECT_EQ(1, lib->bIEAccessed);
    EXPECT_EQ(1, lib->bDoorOpened);
    EXPECT_EQ("6/28/01", host({0, 0, 0, 0, 0, 0}).kcq);
    EXPECT_EQ("status 0", host({0, 0, 0, 0, 0, 0}).kcq) << "both attentions reported as one";
    d = status_all();
    EXPECT_FALSE(d.e[kFirstDrive + 2].full);
    EXPECT_FALSE(d.e[kFirstSlot + 6].full);
    PVIRTUAL_LIBRARY owner = nullptr;
    EXPECT_EQ(nullptr, V_LocateTape(&owner, 3301));
    EXPECT_FALSE(in_vault(3301));
    // Not a library tape, and not a direct-access tape: nothing to do.
    EXPECT_EQ(0u, V_DeleteDATapeInLib(4444));
    EXPECT_EQ(0u, V_DeleteDATapeInLib(2301));
    EXPECT_EQ(1, lib->pSlots[5].iSlotStatus);
    int rc = -1;
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("\"contents\": [null, null, null, null, null, 2301, null, null]"))
        << out;
}

TEST_F(tle_library_move, SlotHelpers) {
    make_lib(0, 4, 1, 1);
    add_tape(0, 2401, "HELP01");
    add_record(2, 3402, "HELP0200000099");  // 14 characters: 12 compared
    EXPECT_EQ(0u, V_CheckIfSlotEmpty(lib, 1));
    EXPECT_EQ(0xFFFFFFFFu, V_CheckIfSlotEmpty(lib, 0));
    EXPECT_EQ(0xFFFFFFFFu, V_CheckIfSlotEmpty(lib, 4)) << "beyond the slots";
    EXPECT_EQ(1u, V_GetEmptySlotInLib(lib));
    ASSERT_EQ("status 0", move(kFirstSlot, kFirstDrive).kcq);
    // Slot 0 is empty, but the drive's tape came from it.
    EXPECT_EQ(0xFFFFFFFFu, V_CheckIfSlotEmpty(lib, 0));
    lib->pSlots[1].iSlotStatus = 2;  // occupied, though no path sets it
    EXPECT_EQ(3u, V_GetEmptySlotInLib(lib));
    lib->pSlots[3].iSlotStatus = 1;
    EXPECT_EQ(0xFFFFFFFFu, V_GetEmptySlotInLib(lib));
    lib->pSlots[1].iSlotStatus = 0;
    lib->pSlots[3].iSlotStatus = 0;
    EXPECT_TRUE(V_CheckIfDuplicateBarcodeInLib(lib, "HELP01"));
    EXPECT_TRUE(V_CheckIfDuplicateBarcodeInLib(lib, "HELP02000000"));
    EXPECT_TRUE(V_CheckIfDuplicateBarcodeInLib(lib, "HELP02000000XY"));
    EXPECT_FALSE(V_CheckIfDuplicateBarcodeInLib(lib, "HELP0200000"));
    EXPECT_FALSE(V_CheckIfDuplicateBarcodeInLib(lib, "HELP03"));
}

// Writes to one handle (the repository's) refused from a point on: armed for the next write, or by
// the move's seam between its first and second record write. "Stopped" stands for a process killed
// there: nothing written after that point reaches the device.
std::atomic<int> g_rep_handle{-1};
std::atomic<bool> g_fail_next{false}, g_arm_at_seam{false}, g_stopped{false};
std::atomic<int> g_refused{0};
tle_scsiexec_fn g_real_exec = nullptr;
int faulty_exec(int h, uint32_t len, const uint8_t *cdb, const brevan_bufferdesc *d, vdev_user_post_fn post,
                void *param, const uint8_t *key, uint32_t keylen) {
    if (h == g_rep_handle && cdb[0] == 0x2A && (g_stopped || g_fail_next.exchange(false))) {
        ++g_refused;
        return -5;
    }
    return g_real_exec(h, len, cdb, d, post, param, key, keylen);
}
void arm_at_seam(VIRTUAL_ID) {
    if (g_arm_at_seam.exchange(false)) g_fail_next = true;
}
void stop_at_seam(VIRTUAL_ID) {
    if (g_arm_at_seam.exchange(false)) g_stopped = true;
}

class tle_library_move_faults : public tle_library_move {
  protected:
    void SetUp() override {
        tle_library_move::SetUp();
        g_real_exec = TLEGetScsiExec();
        TLESetScsiExec(faulty_exec);
        g_rep_handle = LocRepositoryFromRepID(kRepVID)->hAttach;
    }
    void TearDown() override {
        TLESetScsiExec(g_real_exec);
        TLESetMoveWriteHook(nullptr);
        g_fail_next = g_arm_at_seam = g_stopped = false;
        tle_library_move::TearDown();
    }
    // Each barcode's places on the device as the independent reader finds them, and whether the
    // library record counts what its elements hold.
    std::string placement() const {
        return over_repo(
            "print(sorted((k, len(v)) for k, v in s['named'].items()), "
            "[(l['tapes'], l['held']) for l in s['libraries']])");
    }
};

// A PREVENT MEDIUM REMOVAL on a drive stops the library from taking its cartridge: to a slot, to
// another drive and to an IE slot, the move is refused as the drive's own UNLOAD is, and nothing
// moves; after ALLOW each of those moves works.
TEST_F(tle_library_move, PreventOnTheDriveRefusesMovesFromIt) {
    make_lib(0, 4, 1, 2);
    add_tape(0, 2951, "PREV01");
    ASSERT_EQ("status 0", move(kFirstSlot, kFirstDrive).kcq) << errors();
    const VIRTUAL_ID drive = kLib + 1;
    auto prevent = [&](uint8_t on) { return host({0x1E, 0, 0, 0, on, 0}, 0, drive).kcq; };
    // The unit attentions of the load, then PREVENT.
    host({0, 0, 0, 0, 0, 0}, 0, drive);
    host({0, 0, 0, 0, 0, 0}, 0, drive);
    ASSERT_EQ("status 0", prevent(1));
    for (int dst : {kFirstSlot + 2, kFirstDrive + 1, kFirstIE}) {
        SCOPED_TRACE(dst);
        EXPECT_EQ("5/53/02", move(kFirstDrive, uint32_t(dst)).kcq);
        expect_layout({{kFirstDrive, "PREV01"}}, "refused");
        EXPECT_EQ(2, lib->pDrives[0]->iDriveStatus);
        EXPECT_EQ("status 0", host({0, 0, 0, 0, 0, 0}, 0, drive).kcq) << "the drive still serves its tape";
    }
    EXPECT_EQ(0x5302u, TDEUnloadTape_Clnt(lib->pDrives[0], TLE_UNLOAD_HONOUR_PREVENT))
        << "the drive's thread refuses too";
    EXPECT_EQ(134u, V_MoveMedium(lib, kFirstDrive, kFirstSlot)) << "a management move: move failed";
    EXPECT_TRUE(tle_test_events_of(40009).empty()) << "a refusal, no hardware error";

    ASSERT_EQ("status 0", prevent(0));
    EXPECT_EQ("status 0", move(kFirstDrive, kFirstDrive + 1).kcq) << errors();
    EXPECT_EQ("status 0", move(kFirstDrive + 1, kFirstSlot + 2).kcq) << errors();
    EXPECT_EQ("status 0", move(kFirstSlot + 2, kFirstDrive).kcq) << errors();
    EXPECT_EQ("status 0", move(kFirstDrive, kFirstIE).kcq) << errors();
    EXPECT_TRUE(in_vault(2951));
}

// A record write that fails makes the move a hardware error with every element as before, in
// memory and on the device: the destination's record (the first written) and the source's (the
// second, refused at the seam between them).
TEST_F(tle_library_move_faults, RecordWriteFailuresUndoTheMove) {
    make_lib(0, 4, 1, 2);
    add_tape(0, 2961, "FAIL01");
    add_tape(1, 2962, "FAIL02");
    ASSERT_EQ("status 0", move(kFirstSlot + 1, kFirstDrive + 1).kcq) << errors();
    ASSERT_EQ(0u, Rep_UpdateLibInfo(lib));
    TLESetMoveWriteHook(arm_at_seam);
    const std::string placed = placement();
    struct Case {
        int src, dst;
    } cases[] = {{kFirstSlot, kFirstSlot + 2},  {kFirstSlot, kFirstDrive}, {kFirstDrive + 1, kFirstSlot + 3},
                 {kFirstDrive + 1, kFirstDrive}, {kFirstSlot, kFirstIE},   {kFirstDrive + 1, kFirstIE}};
    for (const Case &c : cases) {
        for (bool second : {false, true}) {
            std::string what = std::to_string(c.src) + " -> " + std::to_string(c.dst) +
                               (second ? ", second write" : ", first write");
            SCOPED_TRACE(what);
            int refused = g_refused;
            (second ? g_arm_at_seam : g_fail_next) = true;
            Answer a = move(uint32_t(c.src), uint32_t(c.dst));
            EXPECT_EQ("4/44/00", a.kcq);
            EXPECT_EQ(refused + 1, g_refused.load()) << "one write refused";
            g_fail_next = g_arm_at_seam = false;
            expect_layout({{kFirstSlot, "FAIL01"}, {kFirstDrive + 1, "FAIL02"}}, what.c_str());
            EXPECT_EQ(2, lib->iNoTapes);
            EXPECT_FALSE(in_vault(2961));
            EXPECT_FALSE(in_vault(2962));
            EXPECT_EQ(placed, placement());
        }
    }
    // And the moves still work.
    EXPECT_EQ("status 0", move(kFirstSlot, kFirstSlot + 2).kcq) << errors();
    EXPECT_EQ("status 0", move(kFirstDrive + 1, kFirstIE).kcq) << errors();
    EXPECT_EQ("[('2961', 1), ('2962', 1)] [(1, 1)]", placement());
}

// The process stopped between a move's two record writes (no write after that point reaches the
// device), then a new attach: the tape is in exactly one element and the library record counts
// the tapes it holds.
TEST_F(tle_library_move_faults, StopBetweenTheRecordWritesLosesNoTape) {
    make_lib(0, 4, 1, 2);
    add_tape(0, 2971, "STOP01");
    add_tape(1, 2972, "STOP02");
    ASSERT_EQ(0u, Rep_UpdateLibInfo(lib));
    TLESetMoveWriteHook(stop_at_seam);
    struct Case {
        int src, dst;
    } cases[] = {{kFirstSlot, kFirstDrive},        {kFirstDrive, kFirstSlot + 2}, {kFirstSlot + 2, kFirstSlot + 3},
                 {kFirstSlot + 1, kFirstDrive + 1}, {kFirstDrive + 1, kFirstDrive}, {kFirstDrive, kFirstIE},
                 {kFirstSlot + 3, kFirstIE}};
    for (const Case &c : cases) {
        std::string what = std::to_string(c.src) + " -> " + std::to_string(c.dst);
        SCOPED_TRACE(what);
        g_arm_at_seam = true;
        move(uint32_t(c.src), uint32_t(c.dst));
        ASSERT_TRUE(g_stopped) << "the move reached its seam";
        ASSERT_EQ(0, detach_cmd());
        g_stopped = false;
        attach_fully();
        lib = V_LocateLib(kLib);
        ASSERT_NE(nullptr, lib);
        g_rep_handle = LocRepositoryFromRepID(kRepVID)->hAttach;
        Decoded d = status_all();
        int named = 0;
        for (const char *bc : {"STOP01", "STOP02"}) {
            int n = 0;
            for (auto &[addr, e] : d.e) n += e.full && e.pvol == bc;
            named += n;
            EXPECT_LE(n, 1) << bc << "\n" << d.out;
        }
        named += in_vault(2971) + in_vault(2972);
        EXPECT_EQ(2, named) << d.out;
        int held = 0;
        for (auto &[addr, e] : d.e) held += e.full && e.type != "ie";
        EXPECT_EQ(held, lib->iNoTapes);
        EXPECT_EQ("[]", over_repo("print(s['twice'])")) << "named twice on the device\n" << errors();
        EXPECT_EQ("[(" + std::to_string(held) + ", " + std::to_string(held) + ")]",
                  over_repo("print([(l['tapes'], l['held']) for l in s['libraries']])"));
    }
}

// Tape-caching steps of a move: the stub tape's physical cartridge is loaded before the virtual
// load and unloaded before the virtual unload; their results decide the answer.
TEST_F(tle_library_move, StubTapeSteps) {
    make_lib(0, 4, 1, 1);
    VIRTUAL_TAPE *stub = add_tape(0, 2601, "STUB01");
    stub->bStubTape = 1;
    stub->AutoArchPLibVID = 77;
    gbEnableTapeCaching = 1;
    struct Case {
        uint32_t physical;  // LoadPhysicalTapeFromStubTape's result
        std::string host;   // the host's answer
        uint32_t internal;  // V_MoveMedium's result for the same
    } cases[] = {
        {2, "status 8", 8},
        {113, "status 8", 8},
        {7, "2/04/03", 0x403},
        {106, "5/3b/0e", 0x3B0E},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.physical);
        tle_phys_placeholder_set("LoadPhysicalTapeFromStubTape", c.physical);
        Answer a = move(kFirstSlot, kFirstDrive);
        EXPECT_EQ(c.host, a.kcq);
        EXPECT_EQ(c.internal, V_MoveMedium(lib, kFirstSlot, kFirstDrive));
        EXPECT_EQ(1, lib->pSlots[0].iSlotStatus) << "the tape stays in its slot";
    }
    EXPECT_EQ(4, traced("Logical Unit Not Ready, Returning BUSY Error"));
    EXPECT_EQ(2, traced("Logical Unit Not Ready, Manual Intervention Required 7"));
    std::vector<TleEvent> ev = tle_test_events_of(40005);
    ASSERT_EQ(4u, ev.size());
    EXPECT_EQ("TDELoad failed: Cannot locate tape", ev.back().text);
    EXPECT_EQ((std::vector<std::string>{"100", "101"}), ev.back().params);
    // The deletion threads run on the thread master.
    for (int i = 0; i < 500 && tle_phys_placeholder_calls("TC_DeleteStubTape") < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(2, tle_phys_placeholder_calls("TC_DeleteStubTape"));

    // Loaded: the library takes the stub's physical library; the drive records the stub.
    tle_phys_placeholder_set("LoadPhysicalTapeFromStubTape", 0);
    ASSERT_EQ("status 0", move(kFirstSlot, kFirstDrive).kcq) << errors();
    VIRTUAL_TAPE_DRIVE *d = lib->pDrives[0];
    EXPECT_EQ(77u, lib->AutoArchPLibVID);
    EXPECT_EQ(1, d->bStubTapeInDrive);
    EXPECT_EQ(std::string("STUB01"), std::string(d->sBarCode));
    EXPECT_EQ(2601u, d->TapeVID);
    EXPECT_EQ(0, tle_phys_placeholder_calls("TC_CancelJobIfTapeInJobQueue")) << "only for other tapes";

    // Unloaded while its cartridge cannot be found: the tape reaches its slot, the stub is deleted
    // and the host hears source empty.
    tle_phys_placeholder_set("UnloadPhysicalTapeFromStubTape", 106);
    size_t notices = locations_once(1).size();
    ASSERT_EQ(1u, notices) << "the load's";
    EXPECT_EQ("5/3b/0e", move(kFirstDrive, kFirstSlot + 2).kcq);
    EXPECT_EQ(1, lib->pSlots[2].iSlotStatus);
    EXPECT_EQ(1, lib->pDrives[0]->iDriveStatus);
    EXPECT_EQ(0, stub->bStubTape);
    for (int i = 0; i < 500 && tle_phys_placeholder_calls("TC_DeleteStubTape") < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(3, tle_phys_placeholder_calls("TC_DeleteStubTape"));
    // A tape that is no stub has its queued jobs cancelled before the load.
    ASSERT_EQ("status 0", move(kFirstSlot + 2, kFirstDrive).kcq) << errors();
    EXPECT_EQ(1, tle_phys_placeholder_calls("TC_CancelJobIfTapeInJobQueue"));
    std::vector<std::string> now = locations_once(notices + 1);
    ASSERT_EQ(notices + 1, now.size()) << "none for the move answered source empty";
    EXPECT_EQ("tapelocation 2601 [STUB01] 2 100 2 101", now.back());
    ASSERT_EQ("status 0", move(kFirstDrive, kFirstSlot).kcq) << errors();
}

// Host commands to a drive while a management move loads a tape into it and takes it out again; the
// library thread waits on the drive thread, never the reverse.
TEST_F(tle_library_move, ManagementMovesBesideHostCommands) {
    make_lib(0, 4, 1, 2);
    add_tape(0, 2701, "CONC01");
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread hosts([&] {
        while (!stop) {
            TestRequest r(kLib + 1, {0, 0, 0, 0, 0, 0});
            if (TLECommandDispatcher(&r.rq) != 0 || !r.wait(1, 20000)) break;
            ++answered;
            TestRequest l(kLib, {0, 0, 0, 0, 0, 0});
            if (TLECommandDispatcher(&l.rq) != 0 || !l.wait(1, 20000)) break;
        }
    });
    for (int i = 0; i < 5; ++i) {
        auto in = std::async(std::launch::async, [&] { return V_MoveMedium(lib, kFirstSlot, kFirstDrive); });
        ASSERT_EQ(std::future_status::ready, in.wait_for(std::chrono::seconds(60)));
        EXPECT_EQ(0u, in.get()) << errors();
        auto out = std::async(std::launch::async, [&] { return V_MoveMedium(lib, kFirstDrive, kFirstSlot); });
        ASSERT_EQ(std::future_status::ready, out.wait_for(std::chrono::seconds(60)));
        EXPECT_EQ(0u, out.get()) << errors();
    }
    stop = true;
    hosts.join();
    EXPECT_LT(0, answered.load());
    EXPECT_EQ(1, lib->pSlots[0].iSlotStatus);
}

// The host unloads and loads the cartridge in a drive (LOAD UNLOAD) over and over while the library
// moves another tape into the drive's home slot (the drive gets a new home) and back, and takes the
// drive's tape out and puts it back: every move succeeds, whether the drive was left loaded or
// unloaded, and the tapes end where the last moves put them.
TEST_F(tle_library_move, HostLoadUnloadBesideLibraryMoves) {
    make_lib(0, 4, 1, 2);
    add_tape(3, 2721, "FLIP01");
    add_tape(1, 2722, "FLIP02");
    ASSERT_EQ(0u, V_MoveMedium(lib, kFirstSlot + 3, kFirstDrive)) << errors();
    std::atomic<bool> stop{false};
    std::atomic<int> flips{0};
    std::thread host([&] {
        for (uint8_t load = 0; !stop; load ^= 1) {
            TestRequest r(kLib + 1, {0x1B, 0, 0, 0, load, 0});
            if (TLECommandDispatcher(&r.rq) != 0 || !r.wait(1, 20000)) break;
            ++flips;
        }
    });
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(0u, V_MoveMedium(lib, kFirstSlot + 1, kFirstSlot + 3)) << errors();
        EXPECT_EQ(kFirstSlot, lib->pDrives[0]->iSrcEleAddr) << "the first free slot";
        EXPECT_EQ(0u, V_MoveMedium(lib, kFirstSlot + 3, kFirstSlot + 1)) << errors();
        EXPECT_EQ(0u, V_MoveMedium(lib, kFirstDrive, kFirstSlot + 3)) << errors();
        EXPECT_EQ(0u, V_MoveMedium(lib, kFirstSlot + 3, kFirstDrive)) << errors();
    }
    stop = true;
    host.join();
    EXPECT_LT(0, flips.load());
    EXPECT_EQ(1, lib->pSlots[1].iSlotStatus);
    ASSERT_NE(nullptr, lib->pDrives[0]->pVirtualTape);
    EXPECT_EQ(2721u, lib->pDrives[0]->pVirtualTape->VID);
}

// A drive whose tape cannot be attached at the repository's attach (another attachment holds its
// device): the drive is empty in memory,
// but its record keeps naming the tape through a settings write, and no move loads another tape
// into it; once the tape can be attached again, the next attach puts it back in the drive.
TEST_F(tle_library_move, DriveTapeThatCannotBeReadAtAttachIsNotDropped) {
    make_lib(0, 4, 1, 2);
    add_tape(0, 2981, "HOLD01");
    ASSERT_EQ("status 0", move(kFirstSlot, kFirstDrive).kcq) << errors();
    ASSERT_EQ(0, detach_cmd());
    int held = -1;  // another attachment holds the tape's device
    ASSERT_EQ(0u, V_AttachTape(2981, kClient, &held));
    attach_fully();
    lib = V_LocateLib(kLib);
    ASSERT_NE(nullptr, lib);
    PVIRTUAL_TAPE_DRIVE d = lib->pDrives[0];
    EXPECT_EQ(1, d->iDriveStatus) << "not loaded";
    std::vector<TleEvent> ev = tle_test_events_of(40117);
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ((std::vector<std::string>{"2981", "", "unreadable, left in drive"}), ev[0].params);
    const std::string named = "print([(r['vid'], r['status'], r['tape']) for r in s['drive_records']])";
    const std::string in_drive = "[(" + std::to_string(kLib + 1) + ", 2, 2981), (" + std::to_string(kLib + 2) +
                                 ", 1, 0)]";
    EXPECT_EQ(in_drive, over_repo(named));
    ASSERT_EQ(0u, Rep_UpdateDriveInfo(d)) << "a settings write";
    EXPECT_EQ(in_drive, over_repo(named)) << "the record still names the tape";
    add_tape(1, 2982, "HOLD02");
    EXPECT_EQ("5/3b/0d", move(kFirstSlot + 1, kFirstDrive).kcq) << "the drive is not free";
    EXPECT_EQ("status 0", move(kFirstSlot + 1, kFirstDrive + 1).kcq) << errors();
    EXPECT_EQ("5/3b/0d", move(kFirstDrive + 1, kFirstDrive).kcq);

    ASSERT_EQ(0, detach_cmd());
    V_DetachTape(2981, held);
    attach_fully();
    lib = V_LocateLib(kLib);
    ASSERT_NE(nullptr, lib);
    ASSERT_EQ(2, lib->pDrives[0]->iDriveStatus);
    ASSERT_NE(nullptr, lib->pDrives[0]->pVirtualTape);
    EXPECT_EQ(2981u, lib->pDrives[0]->pVirtualTape->VID);
    EXPECT_EQ("[]", over_repo("print(s['twice'])"));
    EXPECT_EQ("[(2, 2)]", over_repo("print([(l['tapes'], l['held']) for l in s['libraries']])"));
}

// Management look-ups while the host exports a tape to the vault and it is imported back, over and
// over: each answer names the tape by its barcode or says it is not there, never anything else; the
// direct-access question and the stub mark of another tape walk the same lists beside the moves.
TEST_F(tle_library_move, LookupsBesideExportsAndImports) {
    make_lib(0, 4, 1, 2);
    add_tape(0, 2711, "LOOK01");
    add_tape(1, 2712, "LOOK02");
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::string failed;
    std::thread mover([&] {
        for (int i = 0; i < 20 && failed.empty(); ++i) {
            std::string kcq = move(kFirstSlot, kFirstIE).kcq;
            for (int ua = 0; ua < 3 && kcq.rfind("6/", 0) == 0; ++ua)  // the import's unit attention
                kcq = move(kFirstSlot, kFirstIE).kcq;
            if (kcq != "status 0") failed = "export: " + kcq;
            S_VIMPORT_TAPETO_LIB imp{};
            imp.VLibVID = kLib;
            imp.TapeVID = 2711;
            imp.iSlotNo = 0;
            if (failed.empty() && M_VImportTapeToLib(&imp) != 0) failed = "import";
            ++rounds;
        }
        stop = true;
    });
    int seen_vault = 0, seen_lib = 0;
    while (!stop) {
        VAULT_ENTRY ve{};
        if (CopyVaultEntry(2711, nullptr, &ve) == 0) {
            EXPECT_STREQ("LOOK01", ve.sBarCode);
            ++seen_vault;
        }
        char bc[TLE_BARCODE_LEN] = {};
        uint32_t st = GetVirtualTapeBarCode(2711, bc);
        EXPECT_TRUE(st == 103 || (st == 0 && std::string(bc) == "LOOK01")) << st << " " << bc;
        if (V_CheckIfDuplicateBarcodeInLib(lib, "LOOK01")) ++seen_lib;
        EXPECT_FALSE(V_CheckIfDuplicateBarcodeInLib(lib, "NONE01"));
        S_DEL_VIRTUAL_TAPE del{};
        del.TapeVID = 2799;
        EXPECT_NE(0u, M_DeleteVirtualTape(&del)) << "an unknown tape";
        EXPECT_FALSE(IsDATape(2711));
        EXPECT_EQ(0u, MarkTapeAsStubTape(2712));
    }
    mover.join();
    EXPECT_EQ("", failed) << errors();
    EXPECT_EQ(20, rounds.load());
    EXPECT_LT(0, seen_vault + seen_lib);
    EXPECT_EQ(1, lib->pSlots[0].iSlotStatus);
    ASSERT_NE(nullptr, lib->pSlots[1].pVirtualTape);
    EXPECT_EQ(1, lib->pSlots[1].pVirtualTape->bStubTape);
    int rc = -1;
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
}

// The whole road: a host of the kernel stand-in reads the library's elements and moves a cartridge
// into a drive and back (the drive's thread answers it), a second process does the same over the
// host channel, and a detach and attach of the repository keeps every move.
TEST_F(tle_library_move, HostsReachTheLibraryOverTheRoad) {
    make_lib(0, 6, 1, 1);
    add_tape(0, 2801, "HOST01", 2, kDataTapeBytes);
    const uint8_t libguid[16] = {0x7B, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const uint8_t drvguid[16] = {0x7C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const char linq[] = "080080021F000000ACMEVTL CHANGER         0100";
    const char dinq[] = "010080021F000000ACMEVTL TAPEDRIVE       0100";
    for (auto [vid, guid, inq] : {std::tuple{kLib, libguid, linq}, std::tuple{kLib + 1, drvguid, dinq}}) {
        std::vector<uint8_t> add = mgt_add_vdev_rec(int32_t(vid), 9, 0, guid, inq, {});
        ASSERT_EQ(0, ioctl_callback(2, add.data(), int(add.size())));
        std::vector<uint8_t> clients = mgt_clients_rec(int32_t(vid), {{7, 3}});
        ASSERT_EQ(0, ioctl_callback(4, clients.data(), int(clients.size())));
    }
    ASSERT_EQ(0, RegisterTLEDispatcher(TLECommandDispatcher));
    kbv_initiator *lhost = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
    kbv_initiator *dhost = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
    ASSERT_GT(kbv_host_attach(lhost, kLib, 7, 3, 0, 0, 1, 0), 0);
    ASSERT_GT(kbv_host_attach(dhost, kLib + 1, 7, 3, 0, 0, 2, 0), 0);
    auto exec = [](kbv_initiator *h, const std::vector<uint8_t> &cdb, std::vector<uint8_t> *in = nullptr) {
        kbv_host_result r{};
        EXPECT_EQ(0, kbv_host_exec_sync(h, cdb.data(), uint32_t(cdb.size()), nullptr, 0,
                                        in ? in->data() : nullptr, in ? uint32_t(in->size()) : 0, &r));
        if (in) in->resize(r.data_in_len);
        return r.scsi_status == 2 ? bvtest_sense_kcq(r.sense) : "status " + std::to_string(r.scsi_status);
    };
    auto report = [&] {
        std::vector<uint8_t> in(4096);
        EXPECT_EQ("status 0", exec(lhost, res_cdb(0, true, 0, 0xFFFF, 4096), &in));
        Decoded d = decode(in, 4096);
        EXPECT_EQ(0, d.rc) << d.out;
        return d;
    };
    Decoded d = report();
    EXPECT_TRUE(d.e[kFirstSlot].full);
    EXPECT_EQ("HOST01", d.e[kFirstSlot].pvol);

    EXPECT_EQ("status 0", exec(lhost, move_cdb(kFirstSlot, kFirstDrive)));
    EXPECT_EQ("6/29/00", exec(dhost, {0, 0, 0, 0, 0, 0}));
    EXPECT_EQ("6/28/00", exec(dhost, {0, 0, 0, 0, 0, 0}));
    // The drive serves the cartridge the library put there: a block and a mark, read back after REWIND.
    std::vector<uint8_t> block(4096);
    for (size_t i = 0; i < block.size(); ++i) block[i] = uint8_t(i * 7 + 3);
    const std::vector<uint8_t> write6 = {0x0A, 0, 0, 0x10, 0x00, 0};
    kbv_host_result wr{};
    EXPECT_EQ(0, kbv_host_exec_sync(dhost, write6.data(), 6, block.data(), uint32_t(block.size()), nullptr, 0,
                                    &wr));
    EXPECT_EQ(0, wr.scsi_status);
    EXPECT_EQ("status 0", exec(dhost, {0x10, 0, 0, 0, 1, 0}));
    EXPECT_EQ("status 0", exec(dhost, {0x01, 0, 0, 0, 0, 0}));
    std::vector<uint8_t> back(4096);
    EXPECT_EQ("status 0", exec(dhost, {0x08, 0, 0, 0x10, 0x00, 0}, &back));
    EXPECT_EQ(block, back);
    EXPECT_EQ("status 0", exec(lhost, move_cdb(kFirstDrive, kFirstSlot + 3)));
    d = report();
    EXPECT_FALSE(d.e[kFirstSlot].full);
    EXPECT_TRUE(d.e[kFirstSlot + 3].full);
    EXPECT_EQ(kFirstDrive, d.e[kFirstSlot + 3].src);

    // A second process over the host channel: element status, then a move to a drive and back.
    ASSERT_EQ(0, kbv_hostsock_start());
    auto hex = [](const std::vector<uint8_t> &b) { return bvtest_hex(b.data(), b.size()); };
    std::string out = bvtest_run(
        std::string(TLE_HOST_CLIENT) + " " + kbv_hostsock_path() + " " + std::to_string(kLib) + " 7 " +
        hex(res_cdb(2, true, 0, 6, 1024)) + ":1024 " + hex(move_cdb(kFirstSlot + 3, kFirstDrive)) + ":0 " +
        hex(move_cdb(kFirstDrive, kFirstSlot + 4)) + ":0 " + hex(res_cdb(2, true, 0, 6, 1024)) + ":1024");
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(4u, lines.size()) << out;
    for (const std::string &l : lines) EXPECT_EQ(0u, l.rfind("status 0 ", 0)) << l;
    auto data_of = [](const std::string &l) {
        std::string h = l.substr(l.find(" data ") + 6);
        std::vector<uint8_t> b;
        for (size_t k = 0; k + 1 < h.size(); k += 2)
            b.push_back(uint8_t(std::stoul(h.substr(k, 2), nullptr, 16)));
        return b;
    };
    Decoded first = decode(data_of(lines[0]), 1024), last = decode(data_of(lines[3]), 1024);
    ASSERT_EQ(0, first.rc) << first.out;
    ASSERT_EQ(0, last.rc) << last.out;
    EXPECT_TRUE(first.e[kFirstSlot + 3].full);
    EXPECT_FALSE(last.e[kFirstSlot + 3].full);
    EXPECT_TRUE(last.e[kFirstSlot + 4].full);
    EXPECT_EQ("HOST01", last.e[kFirstSlot + 4].pvol);
    EXPECT_EQ(kFirstDrive, last.e[kFirstSlot + 4].src);
    kbv_hostsock_stop();
    for (int i = 0; i < 500 && kbv_hostsock_connections() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Detach and attach: the report is the same.
    std::string before = report().out;
    kbv_host_detach(lhost, true);
    kbv_host_detach(dhost, true);
    ASSERT_EQ(0, detach_cmd());
    attach_fully();
    lib = V_LocateLib(kLib);
    ASSERT_NE(nullptr, lib);
    ASSERT_GT(kbv_host_attach(lhost, kLib, 7, 3, 0, 0, 1, 0), 0);
    EXPECT_EQ(before, report().out);
    kbv_host_detach(lhost, true);
    kbv_host_free(lhost);
    kbv_host_free(dhost);
    UnRegisterTLEDispatcher();
}

}  // namespace
