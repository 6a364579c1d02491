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
    std::map<uint32_t, uint64_t> dev_at_;  // byte offset of each tape's device on the unit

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

    VIRTUAL_TAPE *tape(int slot, uint32_t vid, const char *bc, uint64_t bytes = kTapeBytes) {
        dev_at_[vid] = next_block_ * 512;
        return add_tape(slot, vid, bc, 2, bytes);
    }
    void device(uint32_t vid, uint64_t bytes = kTapeBytes) {
        dev_at_[vid] = next_block_ * 512;
        add_tape_device(vid, bytes);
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
        d.DriveInfo.iDriveType = 3;
        strcpy(d.DriveInfo.sVendorID, "ACME");
        strcpy(d.DriveInfo.sProductID, "TAPE");
        strcpy(d.DriveInfo.sProductRevision, "0001");
        d.DriveInfo.ucMediaType = 2;
        ASSERT_EQ(0, cmd(23, &d));
    }
    // Code 56 for a new tape device of the VID: the answer and, in *bc, the barcode it was given.
    int create_in_sa(uint32_t drive, uint32_t vid, uint8_t media = 2, std::string *bc = nullptr) {
        if (!dev_at_.count(vid)) device(vid);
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

    // The daemon's lines that begin with the text, once it has logged at least n of them.
    std::vector<std::string> notices(const std::string &prefix, size_t n = 0) const {
        auto now = [&] {
            std::vector<std::string> out;
            std::istringstream in(mgtd->log());
            std::string line;
            while (std::getline(in, line))
                if (line.rfind(prefix, 0) == 0) out.push_back(line);
            return out;
        };
        std::vector<std::string> got = now();
        for (int i = 0; i < 2000 && got.size() < n; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            got = now();
        }
        return got;
    }

    // The JSON of a Python expression over the reader's summary `s`; *rc the reader's exit status.
    std::string query(const std::string &reader_args, const std::string &expr, int *rc) const {
        std::string out = bvtest_output("python3 " + reader_args + " 2>&1", rc);
        size_t nl = out.rfind('\n', out.size() > 1 ? out.size() - 2 : 0);
        std::string summary = nl == std::string::npos ? out : out.substr(nl + 1);
        bvtest_write_file(root_.sub("/tmp/summary.json"), summary);
        bvtest_write_file(root_.sub("/tmp/query.py"),
                          "import json,sys\ns=json.load(open(sys.argv[1]))\nprint(json.dumps(" + expr +
                              ", sort_keys=True))\n");
        std::string got =
            bvtest_output("python3 " + root_.sub("/tmp/query.py") + " " + root_.sub("/tmp/summary.json"));
        while (!got.empty() && got.back() == '\n') got.pop_back();
        return *rc == 0 ? got : out;
    }
    // The repository reader; an expression over its summary (its output when it found faults).
    std::string repo(const std::string &expr) const {
        int rc = -1;
        std::string got =
            query(bvtest_source_dir() + "/tests/checkers/tle_repo_check.py " + backing(), expr, &rc);
        EXPECT_EQ(0, rc) << got;
        return got;
    }
    // The tape reader on the tape's device.
    std::string tape_check(uint32_t vid, const std::string &expr) const {
        int rc = -1;
        std::string got = query(bvtest_source_dir() + "/tests/checkers/tle_tape_check.py " + backing() +
                                    " --offset " + std::to_string(dev_at_.at(vid)),
                                expr, &rc);
        EXPECT_EQ(0, rc) << got;
        return got;
    }
};

}  // namespace tletapes
