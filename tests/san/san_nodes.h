// Fixture of the node stand-in tests: a private system root with a small SAN and its trees written,
// and helpers that speak the nodes' records as a caller lays them out (field by field at the documented
// offsets, not through the stand-in's own structs).
#pragma once

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "kbv_abi.h"
#include "kbv_node.h"
#include "kbv_qscsi.h"
#include "kbv_test.h"
#include "san.h"
#include "san_tree.h"

inline const uint8_t kNodeGuid0[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                                       0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
inline const uint8_t kNodeGuid1[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                       0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};

// Names in description order: sys0 sg0 sda (sda1 mounted); d0 sg1 sdb, sg2 sdc; d1 sg3 sdd; late0 sg4
// sde and late1 sg5 sdf (detached); drv0 sg6 st0 nst0.
inline const char *kNodesSan = R"(<?xml version="1.0"?>
<san>
  <kernel queue_depth="16" modules="sg qla2300" release="2.4.21-4.ELsmp"/>
  <adapter host="1" driver="qla2300">
    <line>QLogic PCI to Fibre Channel Host Adapter for QLA2340:</line>
  </adapter>
  <fcport host="1" state="0" wwpn="210000e08b123456"/>
  <fcport host="2" state="3" wwpn="210100e08b654321"/>
  <disk name="sys0" backing="/var/san/sys0.img" vendor="ATA" product="SYSDISK" revision="1.0" serial="SYS1"
        capacity="1M" system="true">
    <path adapter="0" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d0" backing="/var/san/d0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S0"
        capacity="16M" guid="6a0b1c2d3e4f50617283940a1b2c3d4e" heads="255" sectors="63">
    <designator type="naa" hex="600a0b8000112233445566778899aabb"/>
    <path adapter="1" channel="0" id="0" lun="0" queue_depth="64"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d1" backing="/var/san/d1.img" vendor="ARRAYCO" product="SPARE LUN" revision="0100" serial="S1"
        capacity="512K" guid="112233445566778899aabbccddeeff01">
    <path adapter="1" channel="0" id="0" lun="1"/>
  </disk>
  <disk name="late0" backing="/var/san/late0.img" vendor="ARRAYCO" product="LATE LUN" serial="L0" capacity="512K">
    <path adapter="1" channel="0" id="5" lun="0" attached="false"/>
  </disk>
  <disk name="late1" backing="/var/san/late1.img" vendor="ARRAYCO" product="LATE LUN" serial="L1" capacity="512K">
    <path adapter="1" channel="0" id="5" lun="1" attached="false"/>
  </disk>
  <tape name="drv0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="TD1">
    <path adapter="1" channel="0" id="2" lun="0"/>
  </tape>
</san>
)";

// One pass-through command's outputs, read at the record's documented offsets.
struct PtResult {
    int rc = 0;        // the ioctl's answer, -errno on failure
    int32_t error = 0;
    uint32_t sense_count = 0;
    uint8_t driver = 0, host = 0, target = 0;
    std::vector<uint8_t> sense, data;
};

class SanNodesTest : public ::testing::Test {
  protected:
    BvTestSysroot root;
    san_desc desc;

    void SetUp() override {
        kbv_test_reset();
        kbv_qscsi_test_reset();
        lay_out(kNodesSan);
    }
    void TearDown() override {
        kbv_test_reset();
        kbv_qscsi_test_reset();
    }

    // Writes the description, its backing files and its trees.
    void lay_out(const std::string &xml) {
        bvtest_write_file(root.sub("/etc/san.xml"), xml);
        std::string err;
        ASSERT_EQ(0, san_desc_load(san_desc_path(), &desc, &err, true)) << err;
        ASSERT_EQ(0, san_tree_write(desc, root.path(), &err)) << err;
        kbv_test_reset();   // the process's SAN follows the new description
    }
    san_t *san() { return san_process().get(); }
    int unit(const char *name) const {
        for (size_t i = 0; i < desc.units.size(); ++i)
            if (desc.units[i].name == name) return int(i);
        return -1;
    }
    int fault(san_fault f) { return san_fault_add(san(), f); }
    std::string backing(const char *name) const { return root.sub(std::string("/var/san/") + name + ".img"); }
    // Bytes of a backing file, as dd reads them.
    std::string dd(const char *name, uint64_t lba, uint64_t blocks) const {
        return bvtest_output("dd if=" + backing(name) + " bs=512 skip=" + std::to_string(lba) +
                             " count=" + std::to_string(blocks) + " status=none");
    }

    // Records laid out by hand at the documented offsets.
    static std::vector<uint8_t> addr_record(int h, int c, int t, int l, const std::vector<uint8_t> &cdb,
                                            const std::vector<uint8_t> &out, uint32_t in_len) {
        std::vector<uint8_t> r(100 + std::max<size_t>(out.size(), in_len), 0);
        store_le32(&r[0], 0xA38E292C);
        store_le32(&r[4], 100);
        r[12] = uint8_t(h), r[13] = uint8_t(c), r[14] = uint8_t(t), r[15] = uint8_t(l);
        store_le32(&r[16], uint32_t(out.size()));
        store_le32(&r[20], in_len);
        store_le32(&r[28], uint32_t(cdb.size()));
        memcpy(&r[48], cdb.data(), std::min<size_t>(cdb.size(), 16));
        if (!out.empty()) memcpy(&r[100], out.data(), out.size());
        return r;
    }
    static std::vector<uint8_t> guid_record(const uint8_t *guid, const std::vector<uint8_t> &cdb,
                                            const std::vector<uint8_t> &out, uint32_t in_len) {
        std::vector<uint8_t> r(104 + std::max<size_t>(out.size(), in_len), 0);
        store_le32(&r[0], 0xA38E292D);
        store_le32(&r[4], 104);
        memcpy(&r[12], guid, 16);
        store_le32(&r[28], uint32_t(out.size()));
        store_le32(&r[32], in_len);
        store_le32(&r[36], uint32_t(cdb.size()));
        memcpy(&r[56], cdb.data(), std::min<size_t>(cdb.size(), 16));
        if (!out.empty()) memcpy(&r[104], out.data(), out.size());
        return r;
    }
    // The documented request number of a record of total size s.
    static unsigned long pt_request(size_t s) {
        return 0xC000002AUL | (s & 0x3FFF) << 16 | ((s >> 14) & 0xFF) << 8;
    }

    // One configuration-node request, an open of its own: the answer or -errno.
    static int conf_send(unsigned long req, void *rec) {
        int fd = bv_open("/dev/bvdev/kbvconf", O_RDWR);
        if (fd < 0) return -errno;
        int r = bv_ioctl(fd, req, rec);
        int err = errno;
        bv_close(fd);
        return r < 0 ? -err : r;
    }

    // One command through the node: an open per command, as the library does.
    static PtResult pt_send(std::vector<uint8_t> rec, unsigned long req = 0) {
        PtResult r;
        int fd = bv_open("/dev/bvdev/kqscsi", O_RDWR);
        if (fd < 0) {
            r.rc = -errno;
            return r;
        }
        r.rc = bv_ioctl(fd, req ? req : pt_request(rec.size()), rec.data());
        if (r.rc < 0) r.rc = -errno;
        bv_close(fd);
        bool guid = load_le32(&rec[0]) == 0xA38E292D;
        size_t o = guid ? 8 : 0, hdr = guid ? 104 : 100;
        r.error = int32_t(load_le32(&rec[36 + o]));
        r.sense_count = load_le32(&rec[40 + o]);
        r.driver = rec[44 + o], r.host = rec[45 + o], r.target = rec[46 + o];
        r.sense.assign(rec.begin() + long(64 + o), rec.begin() + long(64 + o + (guid ? 32 : 36)));
        r.data.assign(rec.begin() + long(hdr), rec.end());
        return r;
    }
    static PtResult pt_addr(int h, int c, int t, int l, const std::vector<uint8_t> &cdb, uint32_t in_len,
                            const std::vector<uint8_t> &out = {}) {
        return pt_send(addr_record(h, c, t, l, cdb, out, in_len));
    }
    static PtResult pt_guid(const uint8_t *g, const std::vector<uint8_t> &cdb, uint32_t in_len,
                            const std::vector<uint8_t> &out = {}) {
        return pt_send(guid_record(g, cdb, out, in_len));
    }
};
