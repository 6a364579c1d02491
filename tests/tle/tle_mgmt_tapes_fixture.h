// Tape management commands on an emulated library in an attached repository (tle_library_fixture.h),
// with stand-alone drives, the repository store's location notices and tape deletions going to the
// fake management daemon, and the independent readers of the repository device and of a tape's
// device queried by expression.
#pragma once

#include <map>
#include <string>

#include "tle_library_fixture.h"
#include "tle_mgmt_tapes.h"
#include "tle_replist.h"
#include "tle_repstore.h"
#include "tle_upcalls.h"
#include "tle_vault.h"

namespace tletapes {

using namespace tlelib;

inline constexpr uint32_t kSADrive = 300;
// Drive models the support file offers: stand-alone drives of this vendor and product take media 2.
inline const char kModels[] =
    "heading\n"
    "0[ACME] [CHANGER] [0100] 2 6 2 0 1000 500 10\n"
    "[DRIVES]\n"
    "0[ACME] [TAPE] [0001] 3 100\n"
    "[COMPATIBILITY]\n"
    "0 3";

inline bool in_vault(uint32_t vid) {
    return CheckIfTapeInVault(vid, nullptr, nullptr) == 0;
}

class TapesDisk : public LibraryDisk {
  protected:
    void SetUp() override {
        LibraryDisk::SetUp();
        static const tle_store_hooks hooks = {TapeLocUpCall, V_DeleteTape};
        TLESetStoreHooks(&hooks);
        tle_replist_reset();
        std::string text = kModels;
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        S_DEVSUPPORT_FILE f{int(text.size()), buf.data()};
        ASSERT_EQ(0, cmd(2, &f));
    }
    void TearDown() override {
        LibraryDisk::TearDown();
        TLESetStoreHooks(nullptr);
        tle_replist_reset();
    }

    // Host MOVE MEDIUM between element addresses, which must succeed.
    void host_move(int src, int dst) {
        Answer a = move(uint32_t(src), uint32_t(dst));
        ASSERT_EQ(0u, a.status) << src << " -> " << dst << ": " << a.kcq;
    }
    // A stand-alone drive of the supported model.
    void sa_drive(uint32_t vid) {
        S_ADD_STANDALONE_VIRTUALDRIVE d{};
        d.RepID = kRepVID;
        d.VID = vid;
        d.DriveInfo = drive_rec(0, vid, 3).DriveInfo;
        ASSERT_EQ(0, cmd(23, &d));
    }
    // Code 56 for a new tape device of the VID: the answer and, in *bc, the barcode it was given.
    int create_in_sa(uint32_t drive, uint32_t vid, uint8_t media = 2, std::string *bc = nullptr) {
        if (!dev_at_.count(vid)) add_tape_device(vid);
        S_CREAT_VTAPE_IN_SA_DRIVE c{};
        c.VID = drive;
        c.TapeVID = vid;
        strcpy(c.Tape.sBarCode, "GIVEN");
        c.Tape.ucMediaType = media;
        c.Tape.ullMaxCapacityB = kTapeBytes;
        c.Tape.ullAllocatedSizeB = kTapeBytes;
        int rc = cmd(56, &c);
        if (bc) *bc = c.Tape.sBarCode;
        return rc;
    }
    void reattach() {
        ASSERT_EQ(0, detach_cmd());
        attach_fully();
        lib = V_LocateLib(libvid_);
    }
    void fresh_daemon_log() { start_mgtd({"tle_vdevop result 0"}); }

    // The JSON of a Python expression over the repository reader's summary `s` (its output when it
    // found faults).
    std::string repo(const std::string &expr) const {
        int rc = -1;
        std::string got = over_repo("print(json.dumps(" + expr + ", sort_keys=True))", &rc);
        EXPECT_EQ(0, rc) << got;
        return got;
    }
    // The same of the tape reader on the tape's device.
    std::string tape_check(uint32_t vid, const std::string &expr) const {
        int rc = -1;
        std::string got = over_tape(vid, "print(json.dumps(" + expr + ", sort_keys=True))", &rc);
        EXPECT_EQ(0, rc) << got;
        return got;
    }
};

}  // namespace tletapes
