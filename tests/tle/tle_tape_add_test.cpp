// Command 21 on an attached repository: the tape lands in the library's first empty slot and is found
// there after a re-attach and by the independent reader; each refusal leaves the library as it was.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "tle_attach_fixture.h"
#include "tle_dev_cmds.h"
#include "tle_locate.h"

using namespace tleattach;

namespace {

constexpr uint32_t kLib0 = 100, kLib3 = 110, kLib3Drive = 111;
constexpr uint64_t kSmallest = 185489408;

std::atomic<uint32_t> g_count{0};
uint32_t fake_count() { return g_count.load(); }

S_ADD_VIRTUAL_TAPE tape_rec(uint32_t lib, uint32_t vid, const char *bc, uint64_t cap, bool caching = false) {
    S_ADD_VIRTUAL_TAPE r{};
    r.VLibVID = lib;
    r.TapeVID = vid;
    memcpy(r.Tape.sBarCode, bc, std::min(strlen(bc), sizeof r.Tape.sBarCode));
    r.Tape.ucMediaType = 2;
    r.Tape.bTapeOnDemand = 1;  // no segment yet: nothing to write on a tape device
    r.Tape.ullMaxCapacityB = cap;
    r.Tape.bTapeCachingPolicy = caching;
    return r;
}

class tle_devices_add_tape : public AttachDisk {
  protected:
    void SetUp() override {
        AttachDisk::SetUp();
        attach_fully();
        S_ADD_VIRTUAL_LIB l0 = lib_rec(kLib0, 0, 3), l3 = lib_rec(kLib3, 3, 4);
        ASSERT_EQ(0, cmd(17, &l0));
        ASSERT_EQ(0, cmd(17, &l3));
        S_ADD_VIRTUAL_DRIVE d{};
        d.VLibVID = kLib3;
        d.VDriveVID = kLib3Drive;
        d.DriveInfo.iDriveType = 16;  // its media suffix is "L1"
        strcpy(d.DriveInfo.sVendorID, "ACME");
        strcpy(d.DriveInfo.sProductID, "TAPE");
        strcpy(d.DriveInfo.sProductRevision, "0001");
        d.DriveInfo.ucMediaType = 2;
        ASSERT_EQ(0, cmd(19, &d));
        g_count = 0;
        TLESetTapeCountFn(fake_count);
    }
    void TearDown() override {
        TLESetTapeCountFn(nullptr);
        AttachDisk::TearDown();
    }
    // "barcode@slot" for each full slot of the library, in slot order.
    static std::string slots(uint32_t lib) {
        PVIRTUAL_LIBRARY l = V_LocateLib(lib);
        if (!l) return "<no library>";
        std::string out;
        for (int i = 0; i < l->iNoSlots; ++i)
            if (l->pSlots[i].iSlotStatus == 1)
                out += std::string(l->pSlots[i].pVirtualTape->sBarCode) + "@" + std::to_string(i) + " ";
        return out + "n=" + std::to_string(l->iNoTapes);
    }
};

TEST_F(tle_devices_add_tape, EdgeCasesAsRows) {
    struct Row {
        const char *what;
        S_ADD_VIRTUAL_TAPE rec;
        uint32_t tapes_in_system;
        uint32_t want;
        const char *trace;  // for a refusal
        std::string lib0, lib3;  // the libraries' slots afterwards
    };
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
        S_ADD_VIRTUAL_TAPE rec = r.rec;
        EXPECT_EQ(r.want, M_AddVirtualTape(&rec));
        if (r.trace) {
            EXPECT_EQ(1, traced(r.trace));
        }
        EXPECT_EQ(r.lib0, slots(kLib0));
        EXPECT_EQ(r.lib3, slots(kLib3));
    }
    PVIRTUAL_LIBRARY l = V_LocateLib(kLib0);
    EXPECT_EQ(1u, l->bDoorOpened) << "the host sees the change";
    EXPECT_EQ(kLib0, l->pSlots[0].pVirtualTape->ParentLibVID);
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
    for (uint32_t round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string bc = "RACE" + std::to_string(round);
        S_ADD_VIRTUAL_TAPE a = tape_rec(kLib0, 300 + 2 * round, bc.c_str(), kSmallest);
        S_ADD_VIRTUAL_TAPE b = tape_rec(kLib3, 301 + 2 * round, bc.c_str(), kSmallest, true);
        std::atomic<int> ready{0};
        uint32_t sa = 1, sb = 1;
        auto go = [&ready](S_ADD_VIRTUAL_TAPE *r, uint32_t *st) {
            ready++;
            while (ready.load() < 2) {
            }
            *st = M_AddVirtualTape(r);
        };
        std::thread ta(go, &a, &sa), tb(go, &b, &sb);
        ta.join();
        tb.join();
        EXPECT_EQ((std::vector<uint32_t>{0, 148}), (std::vector<uint32_t>{std::min(sa, sb), std::max(sa, sb)}));
        int found = 0;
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

}  // namespace
