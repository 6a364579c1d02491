// The library thread, its dispatch and unit attentions, and MOVE MEDIUM between slots, drives and
// import/export slots, checked through READ ELEMENT STATUS (decoded by the independent SMC-3
// decoder), the slot and drive records of the repository image and the location notices.
#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "bvtest_scsi.h"
#include "tle_drive_client.h"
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
            contents += (k ? ", " : "") + (it == want.end() ? std::string("null") : std::to_string(it->second));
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
        std::string notice;  // the last location notice expected, "" for none new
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
        {11, 1004, "lib_destination_full", nullptr, {{501, "TAPEA"}, {502, "TAPEE"}, {1004, "TAPED"}, {11, "IE"}},
         R21, ""},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        std::string where = "row " + std::to_string(i) + ": " + std::to_string(r.src) + " -> " + std::to_string(r.dst);
        SCOPED_TRACE(where);
        if (r.pre) r.pre();
        size_t notices = locations().size();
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
        std::vector<std::string> now = locations();
        if (r.notice.empty()) {
            EXPECT_EQ(notices, now.size());
        } else {
            ASSERT_EQ(notices + 1, now.size());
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

}  // namespace
