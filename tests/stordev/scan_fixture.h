// Test fixture of the discovery scan: a private root with a small SAN of system disks, a labelled
// disk on two paths, an MSA1000 pair, a tape, a processor, disks without identity and a T300 path,
// and the code-15 responder (attr_core.h) on the recording core in this process.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "attr_core.h"
#include "bvntrace.h"
#include "bvpart_create.h"
#include "bvpart_table.h"
#include "fake_core.h"
#include "label_util.h"
#include "mgr_testroot.h"
#include "qlnlog.h"
#include "qlnxml.h"
#include "qsid_list.h"
#include "scsi_exec.h"
#include "scsi_scan.h"

// sys0 (0:0:0:0, 3:0:0:0) and sysn (0:0:1:0, no identity) are mounted; d0 (1:0:0:0, 2:0:0:0) and msa
// (4:0:0:0 owner, 4:0:1:0 other controller) are labelled by the fixture; noid1 (1:0:6:0) and noid2
// (1:0:7:1) have no identity; t3 (5:0:0:0) is a T300 path.
inline const char *kScanSan = R"(<?xml version="1.0"?>
<san>
  <kernel queue_depth="16"/>
  <fcport host="1" state="0" wwpn="210000e08b123456"/>
  <fcport host="2" state="3" wwpn="210100e08b654321"/>
  <disk name="sys0" backing="/var/san/sys0.img" vendor="ATA" product="SYSDISK" revision="1.0" serial="SYS1"
        capacity="1M" system="true" mount="/">
    <path adapter="0" channel="0" id="0" lun="0"/>
    <path adapter="3" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="sysn" backing="/var/san/sysn.img" vendor="ATA" product="NOIDSYS" revision="1.0" page83="false"
        capacity="1M" system="true" mount="/boot">
    <path adapter="0" channel="0" id="1" lun="0"/>
  </disk>
  <disk name="d0" backing="/var/san/d0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S0"
        capacity="10240000" guid="6a0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="0" lun="0" queue_depth="64"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="blank" backing="/var/san/blank.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S1"
        capacity="10240000" guid="b1a4b1a4000040008000000000000003">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
  <tape name="drv0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="TD1">
    <path adapter="1" channel="0" id="2" lun="0"/>
  </tape>
  <processor name="cpu" vendor="PROCCO" product="ENCL CPU" revision="0001" serial="P1">
    <path adapter="1" channel="0" id="5" lun="0"/>
  </processor>
  <disk name="noid1" backing="/var/san/noid1.img" vendor="NOIDCO" product="LISTED LUN" revision="0001"
        page83="false" capacity="1M">
    <path adapter="1" channel="0" id="6" lun="0"/>
  </disk>
  <disk name="noid2" backing="/var/san/noid2.img" vendor="NOIDCO" product="OTHER LUN" revision="0001"
        page83="false" capacity="1M">
    <path adapter="1" channel="0" id="7" lun="1"/>
  </disk>
  <disk name="msa" backing="/var/san/msa.img" vendor="COMPAQ" product="MSA1000 VOLUME" revision="0001" serial="M1"
        capacity="10240000" family="msa1000" guid="4d5a4d5a000040008000000000000001">
    <path adapter="4" channel="0" id="0" lun="0" controller="0"/>
    <path adapter="4" channel="0" id="1" lun="0" controller="1"/>
  </disk>
  <disk name="t3" backing="/var/san/t3.img" vendor="SUN" product="T300" revision="0301" serial="T1"
        capacity="1M" family="t300">
    <path adapter="5" channel="0" id="0" lun="0"/>
  </disk>
</san>
)";

inline const uint8_t kD0San[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                                   0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
inline const uint8_t kBlankSan[16] = {0xb1, 0xa4, 0xb1, 0xa4, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 3};
inline const uint8_t kMsaSan[16] = {0x4d, 0x5a, 0x4d, 0x5a, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, 1};
inline const char kD0Label[] = "d0d0d0d0-0000-4000-8000-0000000000d0";
inline const char kMsaLabel[] = "5a5a5a5a-0000-4000-8000-0000000000ab";
inline const char kD0Table[] = "segment table of d0\n";

class stordev_scan : public MgrTest {
  protected:
    SCSI_DEV *devs[SCSI_MAX_DEVICES] = {};
    int n = 0;

    const char *san_xml() const override { return kScanSan; }
    void SetUp() override {
        MgrTest::SetUp();
        QLNReopenEventLog();
        bvnmgrDebugLevel = 3;
        ASSERT_EQ(0, CreateBrevanPartitions_guid(1, kD0San, 0, kD0Label));
        ASSERT_EQ(0, WriteBrevanSegmentTable_guid(1, kD0San, kD0Table, sizeof kD0Table - 1));
        // A logical volume in front of the header: its size is the label's logvol text.
        ASSERT_LT(0, CreateBrevanPartitionsEx_guid(1, kMsaSan, 2047, 0x83, 0, kMsaLabel));
        ASSERT_EQ(0, attr_core_start());
    }
    void TearDown() override {
        attr_core_stop();
        emptySCSI_DEV(devs, n);
        n = 0;
        bvnmgrDebugLevel = 0;
        MgrTest::TearDown();
    }
    // Relays the SAN and refills the responder's table.
    void relay(const std::string &xml) {
        lay_out(xml);
        attr_core_reload();
    }
    int scan() {
        emptySCSI_DEV(devs, n);
        n = read_scsi(devs);
        return n;
    }
    SCSI_DEV *at(int a, int c, int i, int l) const {
        int k = get_scsi_by_acsl(devs, n, a, c, i, l);
        return k < 0 ? nullptr : devs[k];
    }
    int index_of(int a, int c, int i, int l) const { return get_scsi_by_acsl(devs, n, a, c, i, l); }
    std::string trace() const { return bvtest_read_file(tlog_path()); }
    // Events of an id, read back by the independent reader: "param|param..." per record.
    std::vector<std::string> events(unsigned long id) const {
        std::vector<QLNEventRecord> recs;
        QLNReadEventLog(QLNEventLogPath(), &recs);
        std::vector<std::string> out;
        for (const QLNEventRecord &r : recs) {
            if (r.id != id) continue;
            std::string s = r.source + "|" + r.type + "|" + r.text;
            for (auto &p : r.params) s += "|" + p;
            out.push_back(s);
        }
        return out;
    }
    // Opcodes sent on a unit (any path: -1) in a command log.
    static std::vector<int> opcodes(const std::vector<san_log_entry> &log, int unit, int path = -1) {
        std::vector<int> v;
        for (const san_log_entry &e : log)
            if (e.unit == unit && (path < 0 || e.path == path)) v.push_back(e.cdb[0]);
        return v;
    }
    static bool has(const std::vector<int> &v, int op) { return std::find(v.begin(), v.end(), op) != v.end(); }
    static bool any_read(const std::vector<int> &v) { return has(v, 0x28) || has(v, 0x08) || has(v, 0x88); }
};
