// Virtual tapes on the kernel stand-in's SAN: one sparse unit whose type-1 virtual disks are the tape
// devices (made with management code 2, each given clients -1 and the repository's client with code
// 4), attached through the real SCSI execution, and the fake management daemon answering the
// emulation's tape-device requests. A repository record (not formatted: the tapes are on their own
// devices) lists one library of type 3 whose first drive has type 14. Every SCSI command the
// emulation sends goes through a recording seam that keeps its CDB and the sense it came back with.
// Tests call the tape layer from their own thread, never the event thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bv_clock.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "ipc_testkit.h"
#include "kbv_test.h"
#include "kbv_testroot.h"
#include "mgt_ioctl.h"
#include "mgt_recbuild.h"
#include "mgt_vdev.h"
#include "qlnlog.h"
#include "tle_blocklist.h"
#include "tle_fmindex.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_replist.h"
#include "tle_repstore.h"
#include "tle_testkit.h"
#include "tle_vtape.h"
#include "vdev_exec.h"
#include "vdev_teardown.h"
#include "zavivuipc.h"
#include "zv_kernel_testutil.h"

namespace tletape {

inline const uint8_t kUnit[16] = {0x5b, 0x0c, 0x1d, 0x2e, 0x3f, 0x40, 0x51, 0x62,
                                  0x73, 0x84, 0x95, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f};
inline const char kInq[] = "000005021F000000ACMEVTL VTAPE           0100";
inline const char *kSan = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50" honour_write_through="false"/>
  <disk name="t0" backing="/var/san/t0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="T0"
        capacity="16G" guid="5b0c1d2e3f4051627384950b1c2d3e4f">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
</san>
)";
inline constexpr int kClient = 1;
inline constexpr uint32_t kRepVID = 12;
inline constexpr uint32_t kLibVID = 100;
inline constexpr uint64_t MiB = 1048576;
inline constexpr uint64_t kNone = ~uint64_t(0);

// One recorded command: its CDB and the sense it came back with.
struct Cmd {
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> sense;
    uint32_t status = 0;
};

class Recorder {
  public:
    static Recorder &get() {
        static Recorder r;
        return r;
    }
    std::vector<Cmd> take() {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<Cmd> out;
        out.swap(cmds_);
        return out;
    }
    static int exec(int h, uint32_t len, const uint8_t *cdb, const brevan_bufferdesc *d, vdev_user_post_fn post,
                    void *param, const uint8_t *key, uint32_t keylen) {
        auto *c = new Ctx{post, param, {}};
        c->cmd.cdb.assign(cdb, cdb + len);
        if (Recorder::get().hook) Recorder::get().hook();
        int st = brevan_vdev_scsiexec_key(h, len, cdb, d, done, c, key, keylen);
        if (st) delete c;
        return st;
    }
    std::function<void()> hook;  // runs on the submitting thread before each command

  private:
    struct Ctx {
        vdev_user_post_fn post;
        void *param;
        Cmd cmd;
    };
    static void done(vdev_result *r) {
        auto *c = static_cast<Ctx *>(r->user_param);
        c->cmd.status = r->status;
        if (r->sense_data && r->sense_data_length)
            c->cmd.sense.assign(r->sense_data, r->sense_data + r->sense_data_length);
        {
            std::lock_guard<std::mutex> g(get().mu_);
            get().cmds_.push_back(c->cmd);
        }
        r->user_param = c->param;
        vdev_user_post_fn post = c->post;
        delete c;
        post(r);
    }
    std::mutex mu_;
    std::vector<Cmd> cmds_;
};

// A drive's buffers as the load sets them up: a zeroed 53248-byte file-mark buffer, 64 KB table and
// list buffers.
struct Drive {
    VIRTUAL_TAPE_DRIVE *d = static_cast<VIRTUAL_TAPE_DRIVE *>(calloc(1, sizeof(VIRTUAL_TAPE_DRIVE)));
    Drive() {
        d->pullFMTable = static_cast<uint64_t *>(calloc(1, TLE_DRIVE_FMT_BUF));
        d->pBlockListTable = static_cast<BLOCK_LIST_TABLE *>(calloc(1, TLE_TAPE_BLT_BYTES));
        d->pCurBlockList = static_cast<BLOCK_LIST *>(calloc(1, TLE_TAPE_LIST_BYTES));
        d->hAttach = -1;
        d->VID = 300;
        d->ullPrevFileMarkLoc = d->ullNextFileMarkLoc = kNone;
    }
    ~Drive() {
        free(d->pullFMTable);
        free(d->pBlockListTable);
        free(d->pCurBlockList);
        free(d);
    }
    Drive(const Drive &) = delete;
    Drive &operator=(const Drive &) = delete;
    VIRTUAL_TAPE_DRIVE *operator->() { return d; }
};

struct TapeRec {
    VIRTUAL_TAPE *t = nullptr;
    TapeRec() { AllocVirtualTapeStruct(&t); }
    ~TapeRec() { free(t); }
    TapeRec(const TapeRec &) = delete;
    TapeRec &operator=(const TapeRec &) = delete;
    VIRTUAL_TAPE *operator->() { return t; }
};

class TapeDisk : public ::testing::Test {
  protected:
    BvTestSysroot root_;
    REP_CONTROL_BLOCK *rep = nullptr;
    VIRTUAL_LIBRARY *lib = nullptr;
    VIRTUAL_TAPE_DRIVE *libDrive = nullptr;
    std::unique_ptr<FakeMgtd> mgtd;
    // Kernel stand-in, event and request-channel threads wait on it once installed: it is destroyed
    // only after they have ended.
    std::unique_ptr<BvTestClock> clock_;
    std::map<uint32_t, uint64_t> starts_;  // tape VID -> first block on the unit
    uint64_t next_block_ = 0;

    void SetUp() override {
        kbv_test_reset();
        tlog_reopen();
        set_tlog_level(3);
        tle_phys_placeholder_reset();
        ASSERT_TRUE(kbv_test_lay_out(root_, kSan));
        ASSERT_TRUE(zv_test_start_on_kernel());
        ASSERT_EQ(0, brevan_vdevexec_startup());
        ASSERT_EQ(0, init_zavivuipc());
        start_mgtd({"tle_vdevop result 0"});
        TLESetScsiExec(Recorder::exec);
        guiCurClientID = kClient;

        rep = new REP_CONTROL_BLOCK();
        TLEInitRepControlBlock(rep);
        rep->RepVID = kRepVID;
        rep->iClientID = kClient;
        rep->DevLoc[0].uiDevType = 1;
        rep->DevLoc[0].VID = kLibVID;
        rep->ulTotalDevices = 1;
        ListAddToTail(reinterpret_cast<LIST **>(&gpRepository), &rep->List);

        lib = static_cast<VIRTUAL_LIBRARY *>(tle_kmalloc(sizeof(VIRTUAL_LIBRARY), 0));
        lib->VID = kLibVID;
        lib->iLibType = 3;
        lib->iNoSlots = 4;
        lib->pSlots = static_cast<SLOT *>(tle_kmalloc(sizeof(SLOT) * 4, 0));
        lib->pDrives = static_cast<VIRTUAL_TAPE_DRIVE **>(tle_kmalloc(sizeof(void *) * TLE_LIB_MAX_DRIVES, 0));
        libDrive = static_cast<VIRTUAL_TAPE_DRIVE *>(tle_kmalloc(sizeof(VIRTUAL_TAPE_DRIVE), 0));
        libDrive->iDriveType = 14;
        lib->pDrives[0] = libDrive;
        lib->iDrivesInLib = 1;
        ListAddToTail(reinterpret_cast<LIST **>(&rep->pVLibs), &lib->List);
    }

    void TearDown() override {
        TLESetScsiExec(nullptr);
        Recorder::get().hook = nullptr;
        Recorder::get().take();
        kbv_test_fault_clear(-1);
        if (rep) {
            while (lib->pTapes) {
                VIRTUAL_TAPE *t = lib->pTapes;
                ListRemove(reinterpret_cast<LIST **>(&lib->pTapes), &t->List);
                free(t);
            }
            free(lib->pSlots);
            free(lib->pDrives);
            free(libDrive);
            free(lib);
            ListRemove(reinterpret_cast<LIST **>(&gpRepository), &rep->List);
            delete rep;
        }
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        mgtd.reset();
        deinit_zavivuipc();
        zv_test_stop_closing_upcall();
        brevan_vdevexec_shutdown();
        clock_.reset();  // after every thread that may wait on it has ended
        gbEnableDebug = 0;
        gbDisableShrinkTape = 0;
        giDisplayFMData = 0;
        tle_replist_reset();
    }

    BvTestClock &test_clock() {
        clock_ = std::make_unique<BvTestClock>();
        return *clock_;
    }
    void start_mgtd(const std::vector<std::string> &rules) {
        mgtd.reset();
        unlink(mgtd_log().c_str());
        mgtd = std::make_unique<FakeMgtd>(mgtd_log(), rules);
        ASSERT_TRUE(mgtd->started());
    }
    std::string mgtd_log() const { return root_.sub("/tmp/mgtd.log"); }
    // The daemon's lines of one command with the request numbers replaced by "N".
    std::string lines_of(const std::string &cmd) const {
        std::string out, log = mgtd->log();
        for (size_t p = 0; p < log.size();) {
            size_t e = log.find('\n', p);
            std::string line = log.substr(p, e - p);
            p = e == std::string::npos ? log.size() : e + 1;
            if (line.rfind(cmd + " ", 0) != 0) continue;
            size_t num = cmd.size() + 1, end = line.find(' ', num);
            out += cmd + " N" + (end == std::string::npos ? "" : line.substr(end)) + "\n";
        }
        return out;
    }

    // A tape device of the given bytes (a multiple of 512) on the unit, with its clients.
    void add_tape(uint32_t vid, uint64_t bytes) {
        uint64_t blocks = bytes / 512, start = next_block_;
        next_block_ += blocks;
        starts_[vid] = start;
        uint8_t guid[16];
        memcpy(guid, kUnit, 16);
        guid[0] = uint8_t(vid);
        std::vector<uint8_t> r = mgt_add_vdev_rec(int32_t(vid), 1, blocks, guid, kInq,
                                                  {{kUnit, uint32_t(start), uint32_t(start + blocks - 1)}});
        ASSERT_EQ(0, ioctl_callback(2, r.data(), int(r.size())));
        std::vector<uint8_t> c = mgt_clients_rec(int32_t(vid), {{-1, 3}, {kClient, 3}});
        ASSERT_EQ(0, ioctl_callback(4, c.data(), int(c.size())));
    }
    // Loads a tape record into the drive, attached, with the tape's file-mark table, as the drive's
    // load does.
    void load(Drive &drv, VIRTUAL_TAPE *t) {
        drv->pVirtualTape = t;
        drv->iDriveStatus = 2;
        ASSERT_EQ(0u, V_AttachTape(t->VID, -1, &drv->hAttach));
        ASSERT_GT(drv->hAttach, 0);
        std::vector<uint8_t> fmt(TLE_TAPE_FMT_BYTES);
        uint32_t got = 0;
        ASSERT_EQ(0u, V_ReadBlock(drv->hAttach, TLE_TAPE_FMT_LOC, 0, fmt.data(), TLE_TAPE_FMT_BYTES, &got));
        TLEDecodeFMTable(fmt.data(), drv->pullFMTable);
    }
    void unload(Drive &drv) {
        if (drv->hAttach > 0) V_DetachTape(drv->pVirtualTape->VID, drv->hAttach);
        drv->hAttach = -1;
    }

    std::string backing() const { return root_.sub("/var/san/t0.img"); }
    uint64_t dev_offset(uint32_t vid) const { return starts_.at(vid) * 512; }
    std::string dev_bytes(uint32_t vid, uint64_t at, size_t n) const {
        std::string all(n, '\0');
        FILE *f = fopen(backing().c_str(), "rb");
        if (!f) return "";
        fseeko(f, off_t(dev_offset(vid) + at), SEEK_SET);
        size_t got = fread(&all[0], 1, n, f);
        fclose(f);
        for (size_t i = got; i < n; ++i) all[i] = '\0';
        return all;
    }
    void dev_patch(uint32_t vid, uint64_t at, const std::string &bytes) const {
        FILE *f = fopen(backing().c_str(), "r+b");
        ASSERT_NE(nullptr, f);
        fseeko(f, off_t(dev_offset(vid) + at), SEEK_SET);
        ASSERT_EQ(bytes.size(), fwrite(bytes.data(), 1, bytes.size(), f));
        fclose(f);
    }
    uint64_t dev_u64(uint32_t vid, uint64_t at) const {
        std::string b = dev_bytes(vid, at, 8);
        uint64_t v = 0;
        for (int i = 7; i >= 0; --i) v = v << 8 | uint8_t(b[size_t(i)]);
        return v;
    }
    uint32_t dev_u32(uint32_t vid, uint64_t at) const { return uint32_t(dev_u64(vid, at)); }

    // The independent reader on a tape's device: its error lines, and its summary's top-level fields
    // (each as JSON text).
    struct Check {
        int rc = -1;
        std::string errors;
        std::map<std::string, std::string> f;
        std::string operator[](const std::string &k) const {
            auto it = f.find(k);
            return it == f.end() ? "<missing " + k + ">" : it->second;
        }
    };
    Check check(uint32_t vid) const {
        Check c;
        std::string out = bvtest_output("python3 " + bvtest_source_dir() + "/tests/checkers/tle_tape_check.py " +
                                            backing() + " --offset " + std::to_string(dev_offset(vid)) + " 2>&1",
                                        &c.rc);
        size_t nl = out.rfind('\n', out.size() > 1 ? out.size() - 2 : 0);
        std::string json = nl == std::string::npos ? out : out.substr(nl + 1);
        c.errors = nl == std::string::npos ? "" : out.substr(0, nl + 1);
        std::string tmp = root_.sub("/tmp/check.json");
        bvtest_write_file(tmp, json);
        std::string kv = bvtest_output(
            "python3 -c 'import json,sys\nfor k,v in json.load(open(sys.argv[1])).items(): "
            "print(k+\"=\"+json.dumps(v))' " +
            tmp);
        std::istringstream in(kv);
        std::string line;
        while (std::getline(in, line)) {
            size_t eq = line.find('=');
            if (eq != std::string::npos) c.f[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return c;
    }
};

// A property record for a tape.
inline TAPE_PROPERTY property(uint64_t max, uint64_t alloc, bool tod = false, uint64_t init = 0,
                              uint32_t incMB = 0) {
    TAPE_PROPERTY p{};
    p.ucMediaType = 5;
    p.bTapeOnDemand = tod;
    p.ullMaxCapacityB = max;
    p.ullAllocatedSizeB = alloc;
    p.ullInitAllocB = init;
    p.ulIncrementsMB = incMB;
    return p;
}

inline std::string cdb_hex(const Cmd &c) {
    return bvtest_hex(c.cdb);
}

// The WRITE(10)s recorded since the last take at or after sector from, sorted, as
// "sectors past from+sectors written".
inline std::vector<std::string> recorded_writes(uint64_t from) {
    std::vector<std::string> out;
    for (const Cmd &c : Recorder::get().take()) {
        if (c.cdb[0] != 0x2A) continue;
        uint64_t lba = uint32_t(c.cdb[2]) << 24 | uint32_t(c.cdb[3]) << 16 | uint32_t(c.cdb[4]) << 8 | c.cdb[5];
        if (lba < from) continue;
        out.push_back(std::to_string(lba - from) + "+" + std::to_string(uint32_t(c.cdb[7]) << 8 | c.cdb[8]));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace tletape
