// A blank repository device on the kernel stand-in's SAN (a type-1 virtual disk of 2048001+ blocks
// on one sparse unit, file offsets are device offsets) with the emulation's command switch, thread
// master and personalities installed, attached through the management commands as the management
// side does: code 3, code 121, then code 120 until the status settles.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bv_clock.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "kbv_test.h"
#include "kbv_testroot.h"
#include "mgt_ioctl.h"
#include "mgt_recbuild.h"
#include "mgt_vdev.h"
#include "qlnlog.h"
#include "tle_cmdq.h"
#include "tle_create.h"
#include "tle_drive.h"
#include "tle_log.h"
#include "tle_mgmt.h"
#include "tle_mgmt_cmds.h"
#include "tle_phys.h"
#include "tle_repattach.h"
#include "tle_repstore.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vdev_teardown.h"
#include "zavivuipc.h"
#include "zv_kernel_testutil.h"

namespace tleattach {

inline const uint8_t kDisk[16] = {0x5a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                                  0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
inline const uint8_t kRepGuid[16] = {0xb1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18,
                                     0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};
inline const char kInq[] = "000005021F000000ACMEVTL VDISK           0100";
inline const char *kSan = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50" honour_write_through="false"/>
  <disk name="r0" backing="/var/san/r0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="R0"
        capacity="2G" guid="5a0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
</san>
)";
inline constexpr uint32_t kRepVID = 5;
inline constexpr uint32_t kRepBlocks = 2048001;
inline constexpr int kClient = 1;
inline const uint8_t kMac[6] = {0x00, 0x1b, 0x21, 0x00, 0x01, 0x02};
// Element addresses of the libraries the tests make.
inline constexpr int kFirstSlot = 1000, kFirstDrive = 500, kFirstIE = 10;

// Code 17's record for a library of the repository: ACME CHANGER 0100 at the element addresses above.
inline S_ADD_VIRTUAL_LIB lib_rec(uint32_t vid, int type, int slots, int ies = 2) {
    S_ADD_VIRTUAL_LIB r{};
    r.RepID = kRepVID;
    r.VLibVID = vid;
    r.LibInfo.iLibType = type;
    strcpy(r.LibInfo.sVendorID, "ACME");
    strcpy(r.LibInfo.sProductID, "CHANGER");
    strcpy(r.LibInfo.sProductRevision, "0100");
    r.LibInfo.iNoSlots = slots;
    r.LibInfo.iNoIESlots = ies;
    r.LibInfo.iFirstSlotEleAddr = kFirstSlot;
    r.LibInfo.iFirstDriveEleAddr = kFirstDrive;
    r.LibInfo.iFirstIEEleAddr = kFirstIE;
    return r;
}

// Code 19's record for a drive of the library: ACME TAPE 0001 of the type, taking the media.
inline S_ADD_VIRTUAL_DRIVE drive_rec(uint32_t lib, uint32_t vid, int type = 0, uint8_t media = 2) {
    S_ADD_VIRTUAL_DRIVE r{};
    r.VLibVID = lib;
    r.VDriveVID = vid;
    r.DriveInfo.iDriveType = type;
    strcpy(r.DriveInfo.sVendorID, "ACME");
    strcpy(r.DriveInfo.sProductID, "TAPE");
    strcpy(r.DriveInfo.sProductRevision, "0001");
    r.DriveInfo.ucMediaType = media;
    return r;
}

class AttachDisk : public ::testing::Test {
  protected:
    BvTestSysroot root_;
    std::unique_ptr<BvTestClock> clock_;

    void SetUp() override {
        kbv_test_reset();
        tlog_reopen();
        tle_phys_placeholder_reset();
        gbEnableDebug = 1;  // the trace holds the messages without "TLE_" too
        ASSERT_TRUE(kbv_test_lay_out(root_, kSan));
        ASSERT_TRUE(zv_test_start_on_kernel());
        ASSERT_EQ(0, brevan_vdevexec_startup());
        InitThreadMaster();
        TLEInstallDriveEmulation();
        ASSERT_EQ(0, add_disk(kRepVID, kRepBlocks, 0, kRepGuid));
    }

    void TearDown() override {
        kbv_test_fault_clear(-1);
        TLEAbortWaitingAttaches();
        while (gpRepository) {
            REP_CONTROL_BLOCK *r = gpRepository;
            DetachRepository(r->RepVID);
            if (gpRepository == r) break;
        }
        TLESetSerialTakenTest(nullptr);
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        zv_test_stop_closing_upcall();
        brevan_vdevexec_shutdown();
        clock_.reset();
        gbEnableDebug = 0;
        gbForceReadAllTapesDuringInit = 0;
        // Notices sent while no management daemon listened are still queued: drop them with the test.
        deinit_zavivuipc();
    }

    BvTestClock &test_clock() {
        clock_ = std::make_unique<BvTestClock>();
        return *clock_;
    }

    int add_disk(uint32_t vid, uint32_t blocks, uint32_t start, const uint8_t *guid) {
        std::vector<uint8_t> r =
            mgt_add_vdev_rec(int32_t(vid), 1, blocks, guid, kInq, {{kDisk, start, start + blocks - 1}});
        if (int rc = ioctl_callback(2, r.data(), int(r.size()))) return rc;
        std::vector<uint8_t> c = mgt_clients_rec(int32_t(vid), {{kClient, 3}});
        return ioctl_callback(4, c.data(), int(c.size()));
    }

    static int cmd(int code, void *rec) { return TLEMgmtCmdHandler(rec, code); }

    int attach_cmd(uint8_t bCreateNew = 0, uint32_t vid = kRepVID) {
        S_ATTACH_REPOSITORY a{};
        a.bCreateNew = bCreateNew;
        a.RepID = vid;
        a.iClientID = kClient;
        memcpy(a.ucMACAddress, kMac, 6);
        return cmd(3, &a);
    }
    int continue_cmd(uint32_t vid = kRepVID) {
        S_CONTINUE_REPOSITORY_INIT c{vid};
        return cmd(121, &c);
    }
    // Code 120: the status value; *err the command's answer.
    int32_t status(uint32_t vid = kRepVID, int *err = nullptr) {
        S_CHECK_REPOSITORY c{vid, -1};
        int rc = cmd(120, &c);
        if (err) *err = rc;
        return c.status;
    }
    // Polls code 120 (real time, bounded) until the status is want.
    bool wait_status(int32_t want, uint32_t vid = kRepVID) {
        for (int i = 0; i < 2000; ++i) {
            if (status(vid) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Attach, let it continue, wait until it is complete.
    void attach_fully(uint8_t bCreateNew = 0) {
        ASSERT_EQ(0, attach_cmd(bCreateNew));
        ASSERT_TRUE(wait_status(5));
        ASSERT_EQ(0, continue_cmd());
        ASSERT_TRUE(wait_status(0)) << "status " << status() << "\n" << errors();
        ASSERT_NE(nullptr, LocRepositoryFromRepID(kRepVID));
    }
    int detach_cmd(uint32_t vid = kRepVID) {
        S_DETACH_REPOSITORY d{vid};
        return cmd(4, &d);
    }

    std::string backing() const { return root_.sub("/var/san/r0.img"); }
    std::string file_bytes(uint64_t at, size_t n) const {
        std::string all;
        FILE *f = fopen(backing().c_str(), "rb");
        if (!f) return all;
        all.resize(n);
        fseeko(f, off_t(at), SEEK_SET);
        all.resize(fread(&all[0], 1, n, f));
        fclose(f);
        return all;
    }
    void patch(uint64_t at, const std::string &bytes) const {
        FILE *f = fopen(backing().c_str(), "r+b");
        ASSERT_NE(nullptr, f);
        fseeko(f, off_t(at), SEEK_SET);
        ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
        fclose(f);
    }
    std::string check(int *rc = nullptr) const {
        return bvtest_output(
            "python3 " + bvtest_source_dir() + "/tests/checkers/tle_repo_check.py " + backing(), rc);
    }
    // A Python statement run over `s`, the summary (JSON, the last line) of an independent reader
    // (tests/checkers/ and the reader's name and arguments): what it prints, without its last newline.
    // A reader that finds faults gives its own output instead; *rc its exit status.
    std::string over_summary(const std::string &reader, const std::string &stmt, int *rc = nullptr) const {
        int st = -1;
        std::string out =
            bvtest_output("python3 " + bvtest_source_dir() + "/tests/checkers/" + reader + " 2>&1", &st);
        if (rc) *rc = st;
        if (st != 0) return out;
        const std::string summary = root_.sub("/tmp/summary.json"), script = root_.sub("/tmp/over_summary.py");
        bvtest_write_file(summary, out);
        bvtest_write_file(script,
                          "import json, sys\ns = json.loads(open(sys.argv[1]).read().splitlines()[-1])\n" + stmt +
                              "\n");
        std::string got = bvtest_output("python3 " + script + " " + summary);
        while (!got.empty() && got.back() == '\n') got.pop_back();
        return got;
    }
    std::string trace() const { return bvtest_read_file(tlog_path()); }
    int traced(const std::string &s) const {
        std::string t = trace();
        int n = 0;
        for (size_t p = t.find(s); p != std::string::npos; p = t.find(s, p + 1)) ++n;
        return n;
    }
    // The trace's error lines, for failure messages.
    std::string errors() const {
        std::string t = trace(), out;
        for (size_t p = 0, q; (q = t.find('\n', p)) != std::string::npos; p = q + 1)
            if (t.compare(p, q - p, "") != 0 && t.substr(p, q - p).find("TLE_ERROR") != std::string::npos)
                out += t.substr(p, q - p + 1);
        return out;
    }
    static int attachments() {
        int n = 0;
        for (brevan_t *a = enumerate_attachment(nullptr); a; a = enumerate_attachment(a)) ++n;
        return n;
    }
};

inline uint32_t le32(const std::string &s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

}  // namespace tleattach
