// An emulated library in an attached repository (the repository device of tle_attach_fixture.h): the
// library and its drives made by the management commands, tapes on their own small devices on the
// same unit behind the repository, and the fake management daemon answering the tape-device
// requests and logging the location notices. Host commands go through the emulation's dispatcher
// to the library's own thread. READ ELEMENT STATUS data is read back by the independent SMC-3
// decoder (tests/scsi/scsi_decode.py res), the slot and drive records by tle_repo_check.py.
#pragma once

#include <map>
#include <sstream>

#include "ipc_testkit.h"
#include "tle_attach_fixture.h"
#include "tle_init.h"
#include "tle_lib.h"
#include "tle_locate.h"
#include "tle_testkit.h"
#include "tle_vtape.h"
#include "zavivuipc.h"

namespace tlelib {

using namespace tleattach;

inline constexpr uint32_t kLib = 100;
inline constexpr uint64_t kTapeBytes = 2 * 1048576;
// A tape whose data (160 MiB into its device) stays clear of early warning for a few blocks.
inline constexpr uint64_t kDataTapeBytes = 400 * 1048576;

// One command's answer as the host sees it.
struct Answer {
    uint32_t status = 0;
    uint32_t len = 0;
    std::string kcq;  // "key/asc/ascq" of a check condition, "status N" otherwise
    std::vector<uint8_t> sense;
    std::vector<uint8_t> data;
};

// One element of a decoded report.
struct Elem {
    std::string type;
    bool full = false;
    int src = -1;  // -1 without a valid source
    std::string pvol, id;
    int access = 0, impexp = 0;
};

// The decoder's view of a report: the header, the elements by address, the raw output.
struct Decoded {
    int rc = -1;
    std::string out;
    std::map<std::string, std::string> head;  // first, count, available, descriptors, pages
    std::map<int, Elem> e;
    std::vector<int> order;  // addresses in report order
};

// The decoder's reading of a report written to file: the header, the elements, the raw output.
inline Decoded decode_report(const std::string &file, const std::vector<uint8_t> &data,
                             const std::string &ranges, uint32_t alloc, bool dvcid) {
    Decoded d;
    bvtest_write_file(file, std::string(data.begin(), data.end()));
    d.out =
        bvtest_output("python3 " + bvtest_source_dir() + "/tests/scsi/scsi_decode.py res " + file +
                          " ranges=" + ranges + " alloc=" + std::to_string(alloc) + (dvcid ? " dvcid=1" : ""),
                      &d.rc);
    std::istringstream in(d.out);
    std::string line;
    while (std::getline(in, line)) {
        auto field = [&](const std::string &k) {
            size_t p = line.find(" " + k + "=");
            if (p == std::string::npos) return std::string();
            p += k.size() + 2;
            if (line[p] == '[') return line.substr(p + 1, line.find(']', p) - p - 1);
            return line.substr(p, line.find(' ', p) - p);
        };
        if (line.rfind("e ", 0) == 0) {
            int addr = atoi(line.c_str() + 2);
            Elem e;
            e.type = field("type");
            e.full = field("full") == "1";
            std::string src = field("src");
            e.src = src == "-" ? -1 : atoi(src.c_str());
            e.pvol = field("pvol");
            e.id = field("id");
            e.access = atoi(field("access").c_str());
            e.impexp = atoi(field("impexp").c_str());
            d.e[addr] = e;
            d.order.push_back(addr);
        } else if (size_t eq = line.find('='); eq != std::string::npos) {
            d.head[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return d;
}

// The CDBs of MOVE MEDIUM and READ ELEMENT STATUS.
inline std::vector<uint8_t> move_cdb(uint32_t src, uint32_t dst) {
    return {0xA5, 0, 0, 0, uint8_t(src >> 8), uint8_t(src), uint8_t(dst >> 8), uint8_t(dst), 0, 0, 0, 0};
}
inline std::vector<uint8_t> res_cdb(uint8_t type, bool voltag, uint32_t start, uint32_t num, uint32_t alloc,
                                    bool dvcid = false) {
    return {0xB8,
            uint8_t((voltag ? 0x10 : 0) | type),
            uint8_t(start >> 8),
            uint8_t(start),
            uint8_t(num >> 8),
            uint8_t(num),
            uint8_t(dvcid ? 1 : 0),
            uint8_t(alloc >> 16),
            uint8_t(alloc >> 8),
            uint8_t(alloc),
            0,
            0};
}

class LibraryDisk : public AttachDisk {
  protected:
    std::unique_ptr<FakeMgtd> mgtd;
    VIRTUAL_LIBRARY *lib = nullptr;
    uint64_t next_block_ = kRepBlocks;
    std::map<uint32_t, uint64_t> dev_at_;  // a tape's device: its byte offset on the unit
    uint32_t libvid_ = kLib;

    void SetUp() override {
        AttachDisk::SetUp();
        ASSERT_EQ(0, init_zavivuipc());
        start_mgtd({"tle_vdevop result 0"});
        attach_fully();
    }
    void TearDown() override {
        gbEnableTapeCaching = 0;
        TLEFailNextReportBuffers(0);
        if (LocRepositoryFromRepID(kRepVID)) detach_cmd();
        mgtd.reset();
        deinit_zavivuipc();
        AttachDisk::TearDown();
    }

    void start_mgtd(const std::vector<std::string> &rules) {
        mgtd.reset();
        std::string log = root_.sub("/tmp/mgtd.log");
        unlink(log.c_str());
        mgtd = std::make_unique<FakeMgtd>(log, rules);
        ASSERT_TRUE(mgtd->started());
    }

    // The library (type, counts, vendor and product) with its drives (VIDs kLib + 1 ...).
    void make_lib(int type, int slots, int ies, int drives, const char *vendor = "ACME",
                  const char *product = "CHANGER", int drive_type = 0, uint32_t vid = kLib) {
        libvid_ = vid;
        S_ADD_VIRTUAL_LIB r = lib_rec(vid, type, slots, ies);
        memset(r.LibInfo.sVendorID, 0, sizeof r.LibInfo.sVendorID);
        memset(r.LibInfo.sProductID, 0, sizeof r.LibInfo.sProductID);
        snprintf(r.LibInfo.sVendorID, sizeof r.LibInfo.sVendorID, "%s", vendor);
        snprintf(r.LibInfo.sProductID, sizeof r.LibInfo.sProductID, "%s", product);
        ASSERT_EQ(0, cmd(17, &r));
        for (int i = 0; i < drives; ++i) {
            S_ADD_VIRTUAL_DRIVE d = drive_rec(vid, vid + 1 + uint32_t(i), drive_type);
            ASSERT_EQ(0, cmd(19, &d));
        }
        lib = V_LocateLib(vid);
        ASSERT_NE(nullptr, lib);
    }

    // A tape device of `bytes` on the unit behind the repository, with its clients.
    void add_tape_device(uint32_t vid, uint64_t bytes = kTapeBytes) {
        uint64_t blocks = bytes / 512, start = next_block_;
        dev_at_[vid] = start * 512;
        next_block_ += blocks;
        uint8_t guid[16];
        memcpy(guid, kDisk, 16);
        guid[0] = uint8_t(vid);
        guid[1] = uint8_t(vid >> 8);
        std::vector<uint8_t> r = mgt_add_vdev_rec(int32_t(vid), 1, blocks, guid, kInq,
                                                  {{kDisk, uint32_t(start), uint32_t(start + blocks - 1)}});
        ASSERT_EQ(0, ioctl_callback(2, r.data(), int(r.size())));
        std::vector<uint8_t> c = mgt_clients_rec(int32_t(vid), {{-1, 3}, {kClient, 3}});
        ASSERT_EQ(0, ioctl_callback(4, c.data(), int(c.size())));
    }

    // A new tape on its own device in a slot of the library, its slot record written.
    // The default size holds the tape's header area only; kDataTapeBytes leaves room for data.
    VIRTUAL_TAPE *add_tape(int slot, uint32_t vid, const char *bc, uint8_t media = 2,
                           uint64_t bytes = kTapeBytes) {
        add_tape_device(vid, bytes);
        VIRTUAL_TAPE *t = nullptr;
        EXPECT_EQ(0u, AllocVirtualTapeStruct(&t));
        if (!t) return nullptr;
        TAPE_PROPERTY p{};
        p.ucMediaType = media;
        p.ullMaxCapacityB = bytes;
        p.ullAllocatedSizeB = bytes;
        EXPECT_EQ(0u, V_PrepNewTape(kClient, vid, bc, t, &p));
        put_record(slot, t);
        return t;
    }
    // A new tape of media 2 on its own device in a slot.
    VIRTUAL_TAPE *tape(int slot, uint32_t vid, const char *bc, uint64_t bytes = kTapeBytes) {
        return add_tape(slot, vid, bc, 2, bytes);
    }
    // The independent tape reader on the tape's device: a Python statement over its summary `s`, as
    // over_summary runs it.
    std::string over_tape(uint32_t vid, const std::string &stmt, int *rc = nullptr) const {
        return over_summary("tle_tape_check.py " + backing() + " --offset " + std::to_string(dev_at_.at(vid)),
                            stmt, rc);
    }
    // The repository reader's summary `s` under a Python statement.
    std::string over_repo(const std::string &stmt, int *rc = nullptr) const {
        return over_summary("tle_repo_check.py " + backing(), stmt, rc);
    }
    // A tape record without a device (enough for element status and slot moves).
    VIRTUAL_TAPE *add_record(int slot, uint32_t vid, const char *bc, uint8_t media = 2) {
        VIRTUAL_TAPE *t = nullptr;
        EXPECT_EQ(0u, AllocVirtualTapeStruct(&t));
        if (!t) return nullptr;
        memcpy(t->ucSig, kTLETapeSig, TLE_TAPE_SIG_LEN);
        t->VID = vid;
        snprintf(t->sBarCode, sizeof t->sBarCode, "%s", bc);
        t->ucMediaType = media;
        t->ulTapeHdrSize512B = 128;
        t->ullMaxCapacityB = kTapeBytes;
        put_record(slot, t);
        return t;
    }
    void put_record(int slot, VIRTUAL_TAPE *t) {
        t->ParentLibVID = libvid_;
        TLELockCmdActive(lib);
        ListAddToTail(reinterpret_cast<LIST **>(&lib->pTapes), &t->List);
        lib->iNoTapes++;
        SLOT &s = lib->pSlots[slot];
        s.iSlotStatus = 1;
        s.pVirtualTape = t;
        s.VID = t->VID;
        s.iSrcEleAddr = kFirstSlot + slot;
        EXPECT_EQ(0u, Rep_UpdateSlotInfo(lib, &s));
        TLEUnlockCmdActive(lib);
    }

    // A host command to the library (or another device), answered through the callback.
    Answer host(const std::vector<uint8_t> &cdb, uint32_t data_len = 0, VIRTUAL_ID vid = 0) {
        Answer a;
        if (vid == 0) vid = libvid_;
        TestRequest r(vid, cdb, data_len);
        int rc = TLECommandDispatcher(&r.rq);
        EXPECT_EQ(0, rc);
        if (rc != 0) return a;
        EXPECT_TRUE(r.wait());
        a.status = r.rq.uiStatus;
        a.len = r.rq.uiDataLen;
        a.kcq = r.kcq();
        a.sense.assign(r.sense, r.sense + std::min<uint32_t>(r.rq.uiSenseDataLen, sizeof r.sense));
        a.data.assign(r.data.begin(), r.data.begin() + std::min<size_t>(r.data.size(), r.rq.uiDataLen));
        return a;
    }
    Answer move(uint32_t src, uint32_t dst) { return host(move_cdb(src, dst)); }
    Answer res(uint8_t type, bool voltag, uint32_t start, uint32_t num, uint32_t alloc, bool dvcid = false) {
        return host(res_cdb(type, voltag, start, num, alloc, dvcid), alloc);
    }

    // The element ranges of the library in the decoder's form.
    std::string ranges(int transports = 1) const {
        std::ostringstream o;
        o << "1:" << lib->iLibEleAddress << ":" << transports << ",2:" << lib->iFirstSlotEleAddr << ":"
          << lib->iNoSlots << ",3:" << lib->iFirstIEEleAddr << ":" << lib->iNoIESlots
          << ",4:" << lib->iFirstDriveEleAddr << ":" << lib->iDrivesInLib;
        return o.str();
    }
    Decoded decode(const std::vector<uint8_t> &data, uint32_t alloc, bool dvcid = false,
                   int transports = 1) const {
        return decode_report(root_.sub("/tmp/res.bin"), data, ranges(transports), alloc, dvcid);
    }
    // The whole library's element status with volume tags, decoded.
    Decoded status_all(bool voltag = true) {
        Answer a = res(0, voltag, 0, 0xFFFF, 0xFFFFFF >> 8);
        EXPECT_EQ(0u, a.status) << a.kcq;
        Decoded d = decode(a.data, 0xFFFF);
        EXPECT_EQ(0, d.rc) << d.out;
        return d;
    }

    // The daemon's lines that begin with the text, once it has logged at least n of them (real time,
    // bounded: it logs what the emulation sent a moment later).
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
    // The daemon's "tapelocation" lines, once there are n.
    std::vector<std::string> locations_once(size_t n) const { return notices("tapelocation ", n); }
    std::vector<std::string> locations() const { return notices("tapelocation "); }
};

}  // namespace tlelib
