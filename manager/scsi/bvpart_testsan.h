// Test fixture of the label records: a small SAN of labelled and blank disks, a multipath disk, a
// Vantrix array; the independent decoder tests/checkers/label_decode.py on the backing files; this
// server's stored configuration written under the test root.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "bv_crc32.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvpart_create.h"
#include "label_util.h"
#include "mgr_testroot.h"
#include "qlnxml.h"
#include "scsi_exec.h"

// "t": 20000 sectors on one path, labelled by the fixture with the GUID kT (its SAN GUID as UUID text).
// "q": 20000 sectors on four paths (adapters 1 to 4), labelled with kQ. "blank": no label. "vx" and
// "vx1": LUN 0 and 1 of a Vantrix target on two controllers (paths 5:0:0 and 6:0:0). Target 1:0:9 has
// no LUN 0 at all.
inline const char *kRecordsSan = R"(<?xml version="1.0"?>
<san>
  <disk name="t" backing="/var/san/t.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="10240000"
        guid="7a7a7a7a000040008000000000000001">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
  <disk name="q" backing="/var/san/q.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="10240000"
        guid="9a9a9a9a000040008000000000000002">
    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
    <path adapter="3" channel="0" id="0" lun="0"/>
    <path adapter="4" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="blank" backing="/var/san/blank.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        capacity="10240000" guid="b1a4b1a4000040008000000000000003">
    <path adapter="1" channel="0" id="2" lun="0"/>
  </disk>
  <disk name="vx" backing="/var/san/vx.img" vendor="VANTRIX" product="VX LUN" revision="0100" capacity="1M"
        family="vantrix" guid="56785678000040008000000000000004">
    <path adapter="5" channel="0" id="0" lun="0" controller="0"/>
    <path adapter="6" channel="0" id="0" lun="0" controller="1"/>
  </disk>
  <disk name="vx1" backing="/var/san/vx1.img" vendor="VANTRIX" product="VX LUN" revision="0100" capacity="1M"
        family="vantrix" guid="56785678000040008000000000000005">
    <vpd page="c0" hex="00 c0 00 04 02 00 00 00"/>
    <path adapter="5" channel="0" id="0" lun="1" controller="0"/>
    <path adapter="6" channel="0" id="0" lun="1" controller="1"/>
  </disk>
  <disk name="lone" backing="/var/san/lone.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="1M">
    <path adapter="1" channel="0" id="9" lun="3"/>
  </disk>
</san>
)";

inline const char kT[] = "7a7a7a7a-0000-4000-8000-000000000001";
inline const char kQ[] = "9a9a9a9a-0000-4000-8000-000000000002";
inline const char kBlank[] = "b1a4b1a4-0000-4000-8000-000000000003";
inline const SCSIAddress kAT{1, 0, 1, 0}, kAQ{1, 0, 0, 0}, kABlank{1, 0, 2, 0};

// zlib's CRC-32 of a segment table's text before its end line, as the decoder prints it.
inline std::string table_body_crc(const std::string &t) {
    size_t end = t.rfind('\n', t.size() - 2) + 1;
    char b[16];
    snprintf(b, sizeof b, "%08x", bv_crc32_update(0xFFFFFFFFu, t.data(), end) ^ 0xFFFFFFFFu);
    return b;
}

class bvnmgr_records : public MgrTest {
  protected:
    uint8_t gT[16], gQ[16], gBlank[16];

    const char *san_xml() const override { return kRecordsSan; }
    void SetUp() override {
        MgrTest::SetUp();
        ASSERT_TRUE(guid_text_to_bytes(kT, gT));
        ASSERT_TRUE(guid_text_to_bytes(kQ, gQ));
        ASSERT_TRUE(guid_text_to_bytes(kBlank, gBlank));
        // The GUID family: no partition-table re-read to wait for.
        ASSERT_EQ(0, CreateBrevanPartitions_guid(1, gT, 0, kT));
        ASSERT_EQ(0, CreateBrevanPartitions_guid(1, gQ, 0, kQ));
    }
    void TearDown() override {
        bvnmgrDebugLevel = 0;
        MgrTest::TearDown();
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
    // Writes this server's stored configuration ("brevan.conf" of its folder under the product home).
    void write_conf(const std::string &xml) {
        char path[512];
        ASSERT_NE(0, XMLGetConfFilename(path, sizeof path));
        ASSERT_EQ(0, bv_mkparents(path));
        bvtest_write_file(path, xml);
    }
    // Commands of the log sent on a unit's path (any path: -1).
    static size_t sent(const std::vector<san_log_entry> &log, int unit, int path = -1) {
        size_t n = 0;
        for (const san_log_entry &e : log) n += e.unit == unit && (path < 0 || e.path == path);
        return n;
    }
};
