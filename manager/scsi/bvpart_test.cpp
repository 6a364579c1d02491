// The disk label on the simulated SAN: sizing, creation in both layouts and both families, deletion,
// recognition of sector-0 fixtures, the header editors and the ownership and GUID operations, and
// what a failed write leaves. Every image a test makes is read back by `file`, `sfdisk --dump` and the
// independent decoder tests/checkers/label_decode.py (Python's uuid for GUID texts).
#include <algorithm>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "bvpart_attr.h"
#include "bvpart_create.h"
#include "bvpart_label.h"
#include "label_util.h"
#include "mgr_testroot.h"
#include "qlnxml.h"
#include "scsi_exec.h"
#include "scsi_ident.h"
#include "scsi_sector.h"

namespace {

// Capacities are in bytes: with 512-byte sectors d20k has 20000, d200k 200000 and chs255 40000.
// d14336 and d14337 stand on either side of the smallest usable size, at 14336 and 14337 sectors.
// The k1 geometry makes a cylinder one sector long, which switches rounding off. In hdsq the XML
// entity becomes a real double quote in the INQUIRY data.
const char *kLabelSan = R"(<?xml version="1.0"?>
<san>
  <disk name="d20k" backing="/var/san/d20k.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="L20K"
        capacity="10240000" guid="20202020202020202020202020202020">
    <designator type="naa" hex="600a0b80001122334455667788992020"/>
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d200k" backing="/var/san/d200k.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        capacity="102400000" guid="200a200a200a200a200a200a200a200a">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
  <disk name="chs255" backing="/var/san/chs255.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        capacity="20480000" heads="255" sectors="63">
    <path adapter="1" channel="0" id="2" lun="0"/>
  </disk>
  <disk name="k1" backing="/var/san/k1.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="10240000"
        heads="1" sectors="1">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </disk>
  <disk name="d14336" backing="/var/san/d14336.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        capacity="7340032" guid="14336143361433614336143361433600">
    <path adapter="1" channel="0" id="4" lun="0"/>
  </disk>
  <disk name="d14337" backing="/var/san/d14337.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        capacity="7340544" guid="14337143371433714337143371433700">
    <path adapter="1" channel="0" id="5" lun="0"/>
  </disk>
  <disk name="wide" backing="/var/san/wide.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        capacity="10240000" blocksize="4096" guid="40964096409640964096409640964096">
    <path adapter="1" channel="0" id="6" lun="0"/>
  </disk>
  <disk name="fix" backing="/var/san/fix.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="10240000"
        guid="f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1">
    <path adapter="1" channel="0" id="7" lun="0"/>
  </disk>
  <disk name="hdsq" backing="/var/san/hdsq.img" vendor="HITACHI" product="OPEN-V" revision="5009" capacity="10240000"
        family="hitachi">
    <inquiry offset="36" text="04001&quot; guid="/>
    <path adapter="1" channel="0" id="8" lun="0"/>
  </disk>
</san>
)";

// This is the unit's own GUID, as d20k carries it in the SAN description: 32 digits without
// dashes.
const char kD20k[] = "20202020202020202020202020202020";
// Each address must match the path element of its disk above; the third number is the id.
const SCSIAddress kA20k{1, 0, 0, 0}, kA200k{1, 0, 1, 0}, kA255{1, 0, 2, 0}, kAK1{1, 0, 3, 0},
    kAFix{1, 0, 7, 0};
// A label GUID in dashed UUID form. It is written into headers and is unrelated to the GUIDs that
// name the units.
const char kGuid[] = "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e";

std::string host_name() {
    char n[256];
    getNodeNameEx(n);
    return n;
}

// The header a creation writes, for the editors.
std::string created_header(const std::string &owner = "hostA") {
    std::string t = "<BrevanPartition version=\"3.0\" size=\"0\" owner=\"" + owner +
                    "\" signature=\"BrEvAnDyNaMiCdIsK\" dataStartAtSectorNo=\"14336\" logvol=\"0\" "
                    "category=\"virtualized\"/>\n<PhysicalDev guid=\"" +
                    kGuid + "\" Comment=\"\" WorldWideID=\"\"/>\n";
    // Zero padding to 512 bytes both terminates the text and leaves the last byte, the failover
    // state, at 0.
    t.resize(512, '\0');
    return t;
}

// The fixture for the label tests. It supplies the SAN above and helpers that read an image
// through outside tools, so that what the library wrote is not judged by the library alone.
class bvnmgr_part : public MgrTest {
  protected:
    const char *san_xml() const override { return kLabelSan; }
    void TearDown() override {
        // The debug level is a global that SizingRules raises; resetting it here keeps it from
        // carrying over into the next test.
        bvnmgrDebugLevel = 0;
        MgrTest::TearDown();
    }
    std::string journal() { return bvtest_read_file(root.sub("/var/san/requests")); }
    size_t rereads() {
        std::string j = journal();
        // Counts the occurrences of the word in the request journal. Nothing resets the journal
        // within a test, so expected counts are running totals: 1, then 2, then 3.
        size_t n = 0;
        for (size_t at = 0; (at = j.find("rrpart", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    // Runs an address-family call whose partition-table re-reads wait 2 s on the test clock.
    template <class Fn>
    int on_clock(Fn fn) {
        // Only the address family needs this, since the GUID family makes no re-read. The 2000000
        // is the 2 s wait in microseconds, and the lambda gives the helper the current length of
        // the journal.
        BvTestClock clock;
        return run_on_test_clock(clock, 2000000, fn, [&] { return journal().size(); });
    }
    std::string file_of(const char *unit) { return bvtest_run("file -b " + backing(unit)); }
    // Error output is merged in, so a failed expectation that prints this text also shows what
    // sfdisk complained about.
    std::string sfdisk_of(const char *unit) { return bvtest_run("sfdisk --dump " + backing(unit) + " 2>&1"); }
    // The sfdisk line of a partition: "start=..., size=..., type=...".
    static std::string part(uint32_t start, uint32_t size, const char *type) {
        // Numbers are right-aligned in 12 columns because sfdisk prints them so, and the result is
        // searched for as an exact substring.
        char b[96];
        snprintf(b, sizeof b, "start=%12u, size=%12u, type=%s", start, size, type);
        return b;
    }
    std::string sector(const char *unit, uint32_t lba) { return dd(unit, lba, 1); }
};

}  // namespace

// Default geometry is 64 heads of 32 sectors, so a cylinder has 2048. The header partition starts
// at 1 and needs at least 12288 sectors; its end is rounded up to 7 * 2048 = 14336, which gives it
// 14335. The data partition takes the remaining 20000 - 14336 = 5664.
TEST_F(bvnmgr_part, PlainLabelOnTheDefaultGeometry) {
    EXPECT_EQ(0, on_clock([] { return CreateBrevanPartitions(1, &kA20k, 0, nullptr); }));
    // One creation by address causes exactly one partition-table re-read.
    EXPECT_EQ(1u, rereads());
    EXPECT_EQ(
        "DOS/MBR boot sector; partition 1 : ID=0x77, start-CHS (0x0,0,2), end-CHS (0x6,63,32), "
        "startsector 1, 14335 sectors; partition 2 : ID=0x88, start-CHS (0x7,0,1), end-CHS (0x9,48,32), "
        "startsector 14336, 5664 sectors\n",
        file_of("d20k"));
    std::string sf = sfdisk_of("d20k");
    EXPECT_NE(std::string::npos, sf.find(part(1, 14335, "77"))) << sf;
    EXPECT_NE(std::string::npos, sf.find(part(14336, 5664, "88"))) << sf;
    char wwid[WWID_TEXT_LEN];
    // A positive answer is required, so that the WWID compared with the header below is a real
    // text.
    ASSERT_LT(0, getwwid(1, 0, 0, 0, wwid));
    auto v =
        decode("d20k", {"layout", "header_lba", "header.attributes.version", "header.attributes.size",
                        "header.attributes.owner", "header.attributes.dataStartAtSectorNo",
                        "header.attributes.logvol", "header.attributes.category", "header.guid_uuid",
                        "header.attributes.WorldWideID", "header.attributes.signature", "header.state_byte",
                        "areas.failover", "entries.2.type", "entries.3.size", "signature"});
    // The values are picked by index from here on, so a short answer from the decoder must end the
    // test first.
    ASSERT_EQ(16u, v.size());
    EXPECT_EQ("plain", v[0]);
    EXPECT_EQ("1", v[1]);
    EXPECT_EQ("3.0", v[2]);
    EXPECT_EQ("0", v[3]);
    EXPECT_EQ(host_name(), v[4]);
    EXPECT_EQ("14336", v[5]);
    EXPECT_EQ("0", v[6]);
    EXPECT_EQ(categoryString(1), v[7]);
    EXPECT_NE("null", v[8]);  // Python's uuid reads it
    EXPECT_EQ(wwid, v[9]);
    EXPECT_EQ("ARRAYCO RAID LUN        -L20K-600a0b8000112233-00", v[9]);
    EXPECT_EQ("BrEvAnDyNaMiCdIsK", v[10]);
    EXPECT_EQ("0", v[11]);
    // The header takes sector 1 and the table area the 10240 sectors from 2 to 10241. The failover
    // area is what remains before the data start at 14336.
    EXPECT_EQ("[10242, 14335]", v[12]);
    EXPECT_EQ("0", v[13]);
    EXPECT_EQ("0", v[14]);
    EXPECT_EQ("55aa", v[15]);
    // The header partition takes exactly what the layout gives it: the GUID read back is the decoder's.
    char g[BVPART_GUID_TEXT_LEN];
    EXPECT_EQ(0, GetBrevanPartitionGUID(1, &kA20k, g));
    EXPECT_EQ(v[8], g);
    // The answer is the LBA of the header, not a truth value; in the plain layout it happens to be
    // 1.
    EXPECT_EQ(1, IsBrevanPartition(scsi_pack_handle(1, 0, 0, 0)));
}

// Creates labels that differ in type, logical volume and disk geometry, and compares partition
// entries and header attributes with figures worked out by hand. The failover area ends one sector
// before the data start in all the rows.
TEST_F(bvnmgr_part, LayoutsOfTypeLogicalVolumeAndGeometry) {
    struct Row {
        const char *what, *unit;
        SCSIAddress addr;
        int type;
        // Requested sizes in sectors for the logical volume and the header partition; 0 asks for
        // no volume, or leaves the header size to the library. A volume of 100000 starting at 1
        // would end at 100001 and is rounded up to 49 * 2048 = 100352, so it gets 100351.
        uint32_t lv, hdr;
        int lv_type;
        // The plain layout answers 0. With a logical volume the answer is the size it really got,
        // 100351 for the 100000 asked, and the header stores the same figure as logvol.
        int answer;
        const char *file, *layout;
        std::vector<std::string> sfdisk;
        // Kept as texts because the decoder returns texts. With 255 heads of 63 sectors the data
        // partition starts at 16065, one cylinder in, but dataStartAtSectorNo is 16128: the two
        // need not be equal.
        const char *header_lba, *data_start, *logvol, *failover;
        // Type 1 labels carry category 1 and type 2 labels category 6; the header holds the text
        // that categoryString gives for it.
        int category;
    } rows[] = {
        {"type 2",
         "d20k",
         kA20k,
         2,
         0,
         0,
         0,
         0,
         "partition 1 : ID=0x77, start-CHS (0x0,0,2), end-CHS (0x6,63,32), startsector 1, 14335 sectors; "
         "partition 2 "
         ": ID=0x89, start-CHS (0x7,0,1), end-CHS (0x9,48,32), startsector 14336, 5664 sectors\n",
         "plain",
         {part(1, 14335, "77"), part(14336, 5664, "89")},
         "1",
         "14336",
         "0",
         "[10242, 14335]",
         6},
        {"logical volume of 100000 sectors",
         "d200k",
         kA200k,
         1,
         100000,
         0,
         0x8E,
         100351,
         "partition 1 : ID=0x8e, start-CHS (0x0,0,2), end-CHS (0x30,63,32), startsector 1, 100351 sectors; "
         "partition 2 : ID=0x77, start-CHS (0x31,0,1), end-CHS (0x36,63,32), startsector 100352, 12288 "
         "sectors; "
         "partition 3 : ID=0x88, start-CHS (0x37,0,1), end-CHS (0x61,41,32), startsector 112640, 87360 "
         "sectors\n",
         "logical-volume",
         {part(1, 100351, "8e"), part(100352, 12288, "77"), part(112640, 87360, "88")},
         "100352",
         "112640",
         "100351",
         "[110593, 112639]",
         1},
        {"255 heads, 63 sectors",
         "chs255",
         kA255,
         1,
         0,
         0,
         0,
         0,
         "partition 1 : ID=0x77, start-CHS (0x0,0,2), end-CHS (0x0,254,63), startsector 1, 16064 sectors; "
         "partition 2 : ID=0x88, start-CHS (0x1,0,1), end-CHS (0x2,124,58), startsector 16065, 23935 "
         "sectors\n",
         "plain",
         {part(1, 16064, "77"), part(16065, 23935, "88")},
         "1",
         "16128",
         "0",
         "[10242, 16127]",
         1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The arguments are ordered volume size, volume type, header size, which is not the order
        // of the fields in Row.
        EXPECT_EQ(r.answer, on_clock([&] {
                      return CreateBrevanPartitionsEx(r.type, &r.addr, r.lv, r.lv_type, r.hdr, kGuid);
                  }));
        std::string f = file_of(r.unit);
        EXPECT_NE(std::string::npos, f.find(r.file)) << f;
        std::string sf = sfdisk_of(r.unit);
        for (auto &line : r.sfdisk) EXPECT_NE(std::string::npos, sf.find(line)) << line << "\n" << sf;
        auto v = decode(r.unit, {"layout", "header_lba", "header.attributes.dataStartAtSectorNo",
                                 "header.attributes.logvol", "areas.failover", "header.attributes.category",
                                 "header.attributes.guid"});
        ASSERT_EQ(7u, v.size());
        EXPECT_EQ(r.layout, v[0]);
        EXPECT_EQ(r.header_lba, v[1]);
        EXPECT_EQ(r.data_start, v[2]);
        EXPECT_EQ(r.logvol, v[3]);
        EXPECT_EQ(r.failover, v[4]);
        EXPECT_EQ(categoryString(r.category), v[5]);
        EXPECT_EQ(kGuid, v[6]);
        // The handle is built from the id alone, as these disks all sit on adapter 1, channel 0,
        // LUN 0. The header LBA of the logical-volume row is 100352.
        EXPECT_EQ(int(std::stoul(r.header_lba)), IsBrevanPartition(scsi_pack_handle(1, 0, r.addr.id, 0)));
    }
}

TEST_F(bvnmgr_part, DeviceBytesThatCannotStandInTheHeaderAreLeftOut) {
    // An HDS array's INQUIRY bytes 36-47 go into the WWID as they are: here a quote and an attribute name.
    char w[WWID_TEXT_LEN];
    // Shows first that the device text really contains the quote and the attribute name; without
    // that, the empty value below would prove nothing.
    getwwid(1, 0, 8, 0, w);
    EXPECT_STREQ("HITACHI OPEN-V          -04001\" guid=-0-00", w);
    const SCSIAddress a{1, 0, 8, 0};
    // Written as it is, the quote would close WorldWideID early and the rest would read as a
    // second guid attribute. Creation still succeeds: the WWID is left out as a whole, and guid
    // keeps the value asked for.
    EXPECT_EQ(0, on_clock([&] { return CreateBrevanPartitions(1, &a, 0, kGuid); }));
    EXPECT_EQ((std::vector<std::string>{"", kGuid}),
              decode("hdsq", {"header.attributes.WorldWideID", "header.attributes.guid"}));
}

// Exercises the size computation alone, without writing a label. A header request is first raised
// to the minimum of 12288 and then rounded so that the partition ends on a cylinder, and the disk
// must still have a sector left for data after that.
TEST_F(bvnmgr_part, SizingRules) {
    struct Row {
        const char *what;
        const SCSIAddress *addr;  // else the GUID
        const char *guid;
        uint32_t lv, hdr;
        // By address, success answers the packed handle of the device; by GUID it answers 0.
        // Failures are negative codes.
        int answer;
        // P is the volume size, H the header size and N the disk's sector count. A volume of 4095
        // from sector 1 ends exactly at 4096 = 2 * 2048 and is kept; the header's 12288 sectors
        // are six whole cylinders and are kept too.
        uint32_t P, H, N;
    } rows[] = {
        {"default geometry, no requests", &kA20k, nullptr, 0, 0, int(scsi_pack_handle(1, 0, 0, 0)), 0, 14335,
         20000},
        {"cylinders of one sector: the minimum before rounding", &kAK1, nullptr, 0, 5000,
         int(scsi_pack_handle(1, 0, 3, 0)), 0, 12288, 20000},
        {"a header above the minimum is kept", &kAK1, nullptr, 0, 13000, int(scsi_pack_handle(1, 0, 3, 0)), 0,
         13000, 20000},
        {"the minimum, then the cylinder", &kA20k, nullptr, 0, 5000, int(scsi_pack_handle(1, 0, 0, 0)), 0,
         14335, 20000},
        {"logical volume ending on a cylinder", &kA200k, nullptr, 4095, 0, int(scsi_pack_handle(1, 0, 1, 0)),
         4095, 12288, 200000},
        {"GUID family: 0 and the default geometry", nullptr, "14337143371433714337143371433700", 0, 0, 0, 0,
         14335, 14337},
        {"14336 sectors: too small after the adjustment", nullptr, "14336143361433614336143361433600", 0, 0,
         BVPART_TOO_SMALL, 0, 0, 0},
        {"too small at once", &kA20k, nullptr, 0, 20000, BVPART_TOO_SMALL, 0, 0, 0},
        {"wrong type", &kA20k, nullptr, 0, 0, BVPART_NOT_FOUND, 0, 0, 0},
        {"no device", nullptr, "00000000000000000000000000000009", 0, 0, BVPART_NOT_FOUND, 0, 0, 0},
        {"4096-byte sectors", nullptr, "40964096409640964096409640964096", 0, 0, BVPART_IO_ERROR, 0, 0, 0},
    };
    // The trace message looked for at the end of this test is written only with debugging on.
    bvnmgrDebugLevel = 1;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The 7s make an output that was never set stand out from a computed 0. After a failure
        // the outputs are not compared.
        uint32_t P = 7, H = 7, size = 7, N = 7;
        // The type is chosen by the row's name, so renaming the row "wrong type" would quietly
        // turn it into an ordinary success case.
        int type = std::string(r.what) == "wrong type" ? 3 : 1;
        int got;
        if (r.addr) {
            char name[16] = "x";
            got = ComputeBrevanPartitionsSize(type, r.addr, name, r.lv, r.hdr, &P, &H, &size, &N);
            // With a valid type the device name is filled in even when the disk then proves too
            // small; with a wrong type it comes back empty.
            EXPECT_EQ(type == 1 ? 8u : 0u, strlen(name)) << name;  // "/dev/sdX"; emptied first
        } else {
            uint8_t g[16];
            ASSERT_TRUE(guid_text_to_bytes(r.guid, g));
            got = ComputeBrevanPartitionsSize_guid(type, g, r.lv, r.hdr, &P, &H, &size, &N);
        }
        EXPECT_EQ(uint32_t(r.answer), uint32_t(got));
        if (got >= 0) {
            EXPECT_EQ(r.P, P);
            EXPECT_EQ(r.H, H);
            EXPECT_EQ(r.N, N);
            EXPECT_EQ(512u, size);
        }
    }
    // Proves which check refused the 14336-sector disk. The raised minimum of 12288 would still
    // fit; only after rounding to 14335 do the header and sector 0 use up the whole disk.
    EXPECT_NE(std::string::npos, bvtest_read_file(tlog_path()).find("14336 < (0+14335+1) (after adjust)"));
}

// Tests both sides of the limit. Sector 0 and the header partition take 14336 sectors, so a disk
// of 14336 has none left for data, and one more sector gives a data partition of length 1.
TEST_F(bvnmgr_part, SmallestDisks) {
    uint8_t g36[16], g37[16];
    ASSERT_TRUE(guid_text_to_bytes("14336143361433614336143361433600", g36));
    ASSERT_TRUE(guid_text_to_bytes("14337143371433714337143371433700", g37));
    // A refused creation must not have written even the header, which would otherwise go out
    // first.
    std::string before = md5("d14336");
    EXPECT_EQ(BVPART_TOO_SMALL, CreateBrevanPartitions_guid(1, g36, 0, nullptr));
    EXPECT_EQ(before, md5("d14336"));
    EXPECT_EQ(0, CreateBrevanPartitions_guid(1, g37, 0, nullptr));
    EXPECT_NE(std::string::npos, file_of("d14337").find("partition 2 : ID=0x88, start-CHS (0x7,0,1), end-CHS "
                                                        "(0x7,0,1), startsector 14336, 1 sectors"));
    EXPECT_NE(std::string::npos, sfdisk_of("d14337").find(part(14336, 1, "88")));
    auto v = decode("d14337", {"header.attributes.dataStartAtSectorNo", "header.attributes.WorldWideID"});
    EXPECT_EQ((std::vector<std::string>{"14336", ""}), v);
}

// One disk goes through its whole life: created by GUID, refused a second label, deleted by
// address, refused a second deletion and created again. The re-read count is followed throughout,
// because it tells the address family from the GUID family.
TEST_F(bvnmgr_part, CreationDeletionAndReCreation) {
    uint8_t g20k[16];
    ASSERT_TRUE(guid_text_to_bytes(kD20k, g20k));
    // The GUID family: an empty WorldWideID, never a re-read.
    EXPECT_EQ(0, CreateBrevanPartitions_guid(1, g20k, 0, kGuid));
    EXPECT_EQ("", decode("d20k", {"header.attributes.WorldWideID"})[0]);
    EXPECT_EQ(0u, rereads());

    // A labelled disk is left as it is.
    std::string labelled = md5("d20k");
    EXPECT_EQ(BVPART_EXISTS, ConsoleCreateBrevanPartitionsGUID(1, kD20k, 0, nullptr));
    // The existing label has type 1, but a request for type 2 is refused the same way: any label
    // blocks creation.
    EXPECT_EQ(BVPART_EXISTS, on_clock([] { return CreateBrevanPartitions(2, &kA20k, 0, nullptr); }));
    EXPECT_EQ(labelled, md5("d20k"));
    EXPECT_EQ(1u, rereads());  // the refused address-family creation re-reads too

    // Deletion: types, starts and sizes of entries 1 to 3 go; CHS bytes, entry 4 and the header stay.
    std::string e4 = "\x80\x01\x02\x03\x0c\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f";
    std::string s0 = sector("d20k", 0);
    // The entries start at byte 446 and take 16 bytes each, so entry 4 is at 446 + 3 * 16 = 494.
    s0.replace(494, 16, e4);
    put("d20k", 0, s0);
    std::string header = sector("d20k", 1);
    EXPECT_EQ(0, on_clock([] { return DeleteBrevanPartitions(1, &kA20k); }));
    EXPECT_EQ(2u, rereads());
    std::string after = sector("d20k", 0);
    for (int k = 0; k < 3; ++k) {
        size_t at = 446 + 16 * size_t(k);
        std::string want = s0.substr(at, 16);
        // Byte 4 of an entry is the type; bytes 8 to 15 hold the start and the size, four bytes
        // each. The expected entry is the old one with just these nine bytes zeroed.
        want[4] = 0;
        want.replace(8, 8, 8, '\0');
        EXPECT_EQ(bvtest_hex(want), bvtest_hex(after.substr(at, 16))) << k;
    }
    EXPECT_EQ(bvtest_hex(e4), bvtest_hex(after.substr(494, 16)));
    EXPECT_EQ(s0.substr(0, 446), after.substr(0, 446));
    EXPECT_EQ(header, sector("d20k", 1));
    // The header sector is still on the disk at this point, so a label is recognised by its
    // partition entries and not by the header text.
    EXPECT_EQ("false", decode("d20k", {"label"})[0]);
    EXPECT_EQ(BVPART_NO_LABEL, ConsoleDeleteBrevanPartitionsGUID(kD20k));
    EXPECT_EQ(2u, rereads());

    // Re-created with the old GUID text: the same guid; the boot code of sector 0 is kept.
    put("d20k", 0, std::string("BOOTCODE") + after.substr(8));
    EXPECT_EQ(0, on_clock([] { return CreateBrevanPartitions(1, &kA20k, 0, kGuid); }));
    EXPECT_EQ(3u, rereads());
    EXPECT_EQ(kGuid, decode("d20k", {"header.attributes.guid"})[0]);
    EXPECT_EQ("BOOTCODE", sector("d20k", 0).substr(0, 8));
    // The same disk had an empty WorldWideID when it was created by GUID; creation by address
    // fills it in.
    EXPECT_NE("", decode("d20k", {"header.attributes.WorldWideID"})[0]);
}

// Label writers are serialised: of creations racing on one unlabelled disk, exactly one writes the
// label and the others find it.
TEST_F(bvnmgr_part, RacingCreationsWriteOneLabel) {
    uint8_t g20k[16];
    ASSERT_TRUE(guid_text_to_bytes(kD20k, g20k));
    constexpr int kWriters = 8;
    // Each thread waits here until all eight have arrived, so the calls start together and not one
    // after another.
    std::latch start(kWriters);
    // The preset -100 is no answer of the library, so a thread that never stored its result would
    // spoil the counts below. Each thread writes only its own element, which needs no lock.
    std::vector<int> rc(kWriters, -100);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            start.arrive_and_wait();
            rc[size_t(i)] = CreateBrevanPartitions_guid(1, g20k, 0, kGuid);
        });
    // The results may be read only after all the threads have ended.
    for (auto &t : writers) t.join();
    // The check for a label and the writing of one must be a single step under the lock. If two
    // threads both saw an empty disk, there would be two zeros here.
    EXPECT_EQ(1, std::count(rc.begin(), rc.end(), 0));
    EXPECT_EQ(kWriters - 1, std::count(rc.begin(), rc.end(), int(BVPART_EXISTS)));
}

// Builds sector 0 by hand with a separate script and asks the library what it sees. Label
// recognition and partition-table recognition are independent: the first goes by entry types and
// positions, the second depends on the 55AAh signature.
TEST_F(bvnmgr_part, RecognitionOfSectorZeroFixtures) {
    struct Row {
        const char *what;
        // Entries are separated by commas, each as type in hex, first sector and sector count.
        std::string entries;  // disklabel.py's --entries
        bool signature;
        // Either the header's LBA or an error code. The types must stand in entries 1 and 2, or 2
        // and 3; the row with 77h in entry 3 and 88h in entry 4 is no label. For 77:9760 the
        // header and 10240 table sectors would need 9760 + 1 + 10240 = 20001 sectors, one more
        // than the disk has.
        int is_label;           // IsBrevanPartition (and IsBrevanPartitionX)
        // A missing signature makes this 0 although the label is still recognised; a malformed
        // label still counts as a partition table.
        int is_table;           // IsPartitionTable
        const char *header_at;  // where the writer puts a header sector
    } rows[] = {
        {"77h/89h", "77:1:14335,89:14336:5664", true, 1, 1, "1"},
        {"other/77h/88h", "8e:1:2047,77:2048:12288,88:14336:5664", true, 2048, 1, "2048"},
        {"77h in entry 3, 88h in entry 4", "83:1:100,83:101:100,77:201:12288,88:12489:7000", true,
         BVPART_NO_LABEL, 1, "201"},
        {"no 55AAh", "77:1:14335,88:14336:5664", false, 1, 0, "1"},
        {"header partition at 0", "8e:1:10,77:0:12288,88:14336:5664", true, BVPART_MALFORMED, 1, "1"},
        {"header partition at N", "8e:1:10,77:20000:12288,88:14336:5664", true, BVPART_MALFORMED, 1, "1"},
        {"no room for the table area", "8e:1:10,77:9760:100,88:14336:5664", true, BVPART_MALFORMED, 1,
         "9760"},
    };
    const uint32_t h = scsi_pack_handle(1, 0, 7, 0);
    uint8_t gfix[16];
    ASSERT_TRUE(guid_text_to_bytes("f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1", gfix));
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Zeroes sectors 0 and 1, so that neither entries nor a header from the previous row can
        // influence this one.
        put("fix", 0, std::string(512 * 2, '\0'));
        std::string cmd = "python3 " + bvtest_source_dir() + "/tests/checkers/disklabel.py " +
                          backing("fix") + " --guid " + kGuid + " --entries " + r.entries + " --header-lba " +
                          r.header_at;
        int rc = -1;
        std::string out = bvtest_run(cmd, &rc);
        ASSERT_EQ(0, rc) << out;
        // Clears bytes 510 and 511, where the 55AAh signature stands, and leaves the entries
        // alone.
        if (!r.signature) put("fix", 0, sector("fix", 0).substr(0, 510) + std::string(2, '\0'));
        EXPECT_EQ(uint32_t(r.is_label), uint32_t(IsBrevanPartition(h)));
        EXPECT_EQ(uint32_t(r.is_label), uint32_t(IsBrevanPartitionX("", h, 0)));
        EXPECT_EQ(uint32_t(r.is_label), uint32_t(IsBrevanPartition_guid(gfix)));
        EXPECT_EQ(r.is_table, IsPartitionTable(1, &kAFix));
        EXPECT_EQ(r.is_table, ConsoleIsPartitionTableGUID(2, "f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1f1"));
        // A wrong type is answered with 0, the same as for a disk without a table, and not with an
        // error code.
        EXPECT_EQ(0, IsPartitionTable(3, &kAFix));
        // The remaining checks concern a label whose types are right but whose position is
        // impossible, so the other rows end here.
        if (uint32_t(r.is_label) != uint32_t(BVPART_MALFORMED)) continue;
        // No edit touches a table that does not fit; creation takes it for a label; deletion clears it.
        std::string before = md5("fix");
        char g[BVPART_GUID_TEXT_LEN];
        EXPECT_EQ(BVPART_MALFORMED, GetBrevanPartitionGUID(1, &kAFix, g));
        EXPECT_EQ(BVPART_MALFORMED, UpdateBrevanPartitionGUID(1, &kAFix, nullptr));
        EXPECT_EQ(BVPART_MALFORMED, UpdateBrevanPartitionsOwnership2(1, &kAFix, "hostB"));
        EXPECT_EQ(BVPART_MALFORMED, UpdateBrevanPartitionsOwnership_guid(1, gfix));
        EXPECT_EQ(BVPART_MALFORMED, ChecdUdizidPartitionsOwnership(1, &kAFix, "labeltest"));
        // Creation refuses here as well, so such a disk has to be deleted before it can be
        // labelled again.
        EXPECT_EQ(BVPART_EXISTS, CreateBrevanPartitions_guid(1, gfix, 0, nullptr));
        EXPECT_EQ(before, md5("fix"));
        EXPECT_EQ(BVPART_OK, DeleteBrevanPartitions_guid(1, gfix));
        EXPECT_EQ(BVPART_NO_LABEL, IsBrevanPartition(h));
    }
    // A 4096-byte-sector disk: never a label for the X form, never a partition table.
    uint8_t gw[16];
    ASSERT_TRUE(guid_text_to_bytes("40964096409640964096409640964096", gw));
    std::string s0(4096, '\0');
    // Bytes 450 and 466 are the type bytes of entries 1 and 2 (446 + 4 and 462 + 4). With 77h, 88h
    // and the signature in place, the sector shows the marks looked for on a 512-byte disk.
    s0[450] = 0x77, s0[466] = char(0x88), s0[510] = 0x55, s0[511] = char(0xAA);
    put("wide", 0, s0.substr(0, 512));
    EXPECT_EQ(BVPART_NO_LABEL, IsBrevanPartitionX_guid(gw));
    EXPECT_EQ(0, IsPartitionTable_guid(1, gw));
    EXPECT_EQ(BVPART_NO_LABEL, DeleteBrevanPartitions_guid(1, gw));
    EXPECT_EQ(BVPART_NO_LABEL, UpdateBrevanPartitionsOwnership_guid(1, gw));
}

// Tests the editing functions on headers in memory, with no device involved. They work on the text
// of a 512-byte buffer, and a refused edit must leave that buffer byte for byte as it was, so the
// callers never have half an edit to write.
TEST_F(bvnmgr_part, Editors) {
    auto buf = [](const std::string &s) {
        std::vector<char> b(s.begin(), s.end());
        // Every header is brought to a full sector, since the editors take a bare pointer and no
        // length.
        b.resize(512, '\0');
        return b;
    };
    auto text = [](const std::vector<char> &b) { return std::string(b.data()); };
    const std::string head = "<BrevanPartition version=\"3.0\"";

    // Insertions stand where the blank before the following attribute stood.
    auto b = buf(head + " size=\"0\" signature=\"S\"/>");
    // A missing owner goes in before size and a missing qguid before owner, wherever that stands.
    // The following attribute serves as the anchor.
    EXPECT_EQ(0, updateBrevanOwner2(b.data(), "host"));
    EXPECT_EQ(head + " owner=\"host\" size=\"0\" signature=\"S\"/>", text(b));
    EXPECT_EQ(0, updateBrevanQGuid(b.data(), kGuid));
    EXPECT_EQ(head + " qguid=\"" + kGuid + "\" owner=\"host\" size=\"0\" signature=\"S\"/>", text(b));
    b = buf(head + " size=\"0\" owner=\"hostA\" signature=\"S\"/>");
    EXPECT_EQ(0, updateBrevanQGuid(b.data(), kGuid));
    EXPECT_EQ(head + " size=\"0\" qguid=\"" + kGuid + "\" owner=\"hostA\" signature=\"S\"/>", text(b));
    char g[BVPART_GUID_TEXT_LEN];
    EXPECT_EQ(0, retrieveBrevanQGUID(b.data(), g));
    EXPECT_STREQ(kGuid, g);
    b = buf(head + " signature=\"S\"/>");
    // With neither owner nor size there is no anchor for an insertion, so both editors refuse the
    // header as malformed.
    EXPECT_EQ(BVPART_MALFORMED, updateBrevanOwner2(b.data(), "host"));
    EXPECT_EQ(BVPART_MALFORMED, updateBrevanQGuid(b.data(), kGuid));

    // The change token.
    struct Tok {
        const char *what, *header, *expected, *token;
        int answer;
        const char *after;  // the checksum attribute's value afterwards
    } toks[] = {
        {"equal", " checksum=\"Tok1\" signature=\"S\"", "Tok1", "Tok2", 0, "Tok2"},
        {"only the case differs", " checksum=\"Tok1\" signature=\"S\"", "tok1", "Tok2", BVPART_CHECKSUM,
         "Tok1"},
        {"a prefix", " checksum=\"Tok1\" signature=\"S\"", "Tok", "Tok2", BVPART_CHECKSUM, "Tok1"},
        {"bypass text, any case", " checksum=\"Tok1\" signature=\"S\"", "*ANY-token*", "Tok2", 0, "Tok2"},
        {"absent: inserted whatever is expected", " size=\"0\" signature=\"S\"", "zzz", "Tok2", 0, "Tok2"},
        {"absent, no signature", " size=\"0\"", "zzz", "Tok2", BVPART_MALFORMED, nullptr},
        {"stored value without its quotes", " checksum=Tok1 signature=S", "Tok1", "Tok2", BVPART_MALFORMED,
         nullptr},
        {"null tokens count as empty", " checksum=\"\" signature=\"S\"", nullptr, nullptr, 0, ""},
        {"a token of 33 characters", " checksum=\"\" signature=\"S\"", "",
         "123456789012345678901234567890123", BVPART_NOT_FOUND, ""},
    };
    for (const Tok &t : toks) {
        SCOPED_TRACE(t.what);
        b = buf(head + t.header + "/>");
        auto old = b;
        EXPECT_EQ(uint32_t(t.answer), uint32_t(updateBrevanChecksum(t.expected, t.token, b.data())));
        if (t.answer != 0) {
            EXPECT_EQ(old, b);  // a refused edit changes nothing
        }
        std::string s = text(b);
        // The searched text is 11 characters long, so the value starts at at + 11 and runs to the
        // next quote.
        size_t at = s.find(" checksum=\"");
        if (t.after) {
            ASSERT_NE(std::string::npos, at) << s;
            EXPECT_EQ(t.after, s.substr(at + 11, s.find('"', at + 11) - at - 11));
        }
    }
    b = buf(head + " size=\"0\" signature=\"S\"/>");
    EXPECT_EQ(0, updateBrevanChecksum(nullptr, "T", b.data()));
    EXPECT_EQ(head + " size=\"0\" checksum=\"T\" signature=\"S\"/>", text(b));

    // Owners compare without regard to case; sizes only as quoted plain decimals.
    std::string h = created_header("HostA");
    EXPECT_EQ(0, checdUdizidOwner(h.data(), "hosta"));
    EXPECT_EQ(BVPART_MISMATCH, checdUdizidOwner(h.data(), "hostB"));
    // The whole name must match: host does not pass for HostA.
    EXPECT_EQ(BVPART_MISMATCH, checdUdizidOwner(h.data(), "host"));
    // A header with no owner is malformed, which is a different answer from an owner that differs.
    EXPECT_EQ(BVPART_MALFORMED, checdUdizidOwner(buf(head + " size=\"0\"").data(), "hosta"));
    int size = 7;
    EXPECT_EQ(0, retrieveBrevanSize(h.data(), &size));
    EXPECT_EQ(0, size);
    // In turn: no quotes, a blank before the quote, a negative number, one above the limit of
    // 5242880, and a digit followed by a letter. The output starts at 7 and must be 0 after each
    // refusal, so a caller that ignores the answer sees an empty table.
    for (const char *bad : {" size=0", " size= \"0\"", " size=\"-1\"", " size=\"5242881\"", " size=\"1x\""}) {
        size = 7;
        EXPECT_EQ(BVPART_MALFORMED, retrieveBrevanSize(buf(head + bad).data(), &size)) << bad;
        EXPECT_EQ(0, size) << bad;
    }
    b = buf(head + " size=0 owner=\"a\"");
    EXPECT_EQ(BVPART_MALFORMED, updateBrevanSize(b.data(), 10));
    b = buf(h);
    EXPECT_EQ(0, updateBrevanSize(b.data(), 5242880));
    // The value grows from one digit to seven; finding owner right behind it shows that the rest
    // of the text moved along and was not overwritten.
    EXPECT_NE(std::string::npos, text(b).find(" size=\"5242880\" owner="));
    EXPECT_EQ(BVPART_TOO_SMALL, updateBrevanSize(b.data(), 5242881));

    // GUIDs read from a header are UUID texts.
    EXPECT_EQ(0, retrieveBrevanGUID(h.data(), g));
    EXPECT_STREQ(kGuid, g);
    // In turn: 32 digits without dashes, one character too many, and an empty value. The output is
    // set to x beforehand to show that a refusal empties it.
    for (const char *bad :
         {"6a0b1c2d3e4f50617283940a1b2c3d4e", "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e0", ""}) {
        std::string t = head + " guid=\"" + bad + "\"";
        strcpy(g, "x");
        EXPECT_EQ(BVPART_MALFORMED, retrieveBrevanGUID(buf(t).data(), g)) << bad;
        EXPECT_STREQ("", g);
    }
    EXPECT_EQ(BVPART_MALFORMED, retrieveBrevanQGUID(h.data(), g));

    // Values that would change the header's meaning are refused.
    b = buf(h);
    auto old = b;
    // A quote, a tag sign or a line break would alter the XML. A blank followed by guid= is
    // refused even without a quote, because values are found by a text search for the attribute
    // name and that search could stop inside the owner. 256 characters are one more than an owner
    // may have.
    for (std::string bad : {std::string("a\"b"), std::string("x\" guid=\"") + kGuid, std::string("a<b"),
                            std::string("a\nb"), std::string(256, 'o'), std::string("x guid=")}) {
        EXPECT_EQ(BVPART_NOT_FOUND, updateBrevanOwner2(b.data(), bad.c_str())) << bad;
        EXPECT_EQ(BVPART_NOT_FOUND, updateBrevanGUID(b.data(), bad.c_str())) << bad;
    }
    EXPECT_EQ(BVPART_NOT_FOUND, updateBrevanGUID(b.data(), "6A0B1C2D3E4F50617283940A1B2C3D4E"));
    EXPECT_EQ(old, b);
    EXPECT_EQ(0, updateBrevanOwner2(b.data(), std::string(255, 'o').c_str()));

    // An edit that would not fit in 511 bytes.
    std::string t = head + " owner=\"a\" size=\"0\" x=\"" + std::string(440, 'x') + "\"";
    b = buf(t);
    old = b;
    EXPECT_EQ(BVPART_TOO_SMALL, updateBrevanOwner2(b.data(), std::string(40, 'o').c_str()));
    EXPECT_EQ(old, b);
    // The owner gets 510 - 494 + 1 = 17 characters; taking the place of the single one there, it
    // brings the text to 510.
    EXPECT_EQ(0, updateBrevanOwner2(b.data(), std::string(510 - t.size() + 1, 'o').c_str()));
    EXPECT_EQ(510u, text(b).size());
    EXPECT_EQ(BVPART_NOT_FOUND, retrieveBrevanGUID(nullptr, g));
    EXPECT_EQ(BVPART_NOT_FOUND, updateBrevanOwner2(nullptr, "a"));
}

// Runs the same edits through the whole path of read, edit and write on a labelled disk, by
// address, by GUID and by console text. It ends with requests that must be refused before any
// command is sent and with an edit that does not fit.
TEST_F(bvnmgr_part, OwnershipAndGuidOperations) {
    uint8_t g20k[16];
    ASSERT_TRUE(guid_text_to_bytes(kD20k, g20k));
    ASSERT_EQ(0, CreateBrevanPartitions_guid(1, g20k, 0, kGuid));
    // A failover state byte that every edit rebuilds to 0.
    auto state = [&](char v) {
        // The label is plain, so its header is LBA 1; only the last byte of that sector changes.
        std::string s = sector("d20k", 1);
        s[511] = v;
        put("d20k", 1, s);
    };
    state(4);
    // Creation stored this host's name as owner, so the check passes without any update before it.
    EXPECT_EQ(0, ChecdUdizidPartitionsOwnership(1, &kA20k, host_name().c_str()));
    // The console form takes 9 as its type without complaint, while the address form further down
    // refuses type 0.
    EXPECT_EQ(0, ConsoleUpdateBrevanPartitionsOwnership2GUID(9, kD20k, "Host2"));
    EXPECT_EQ((std::vector<std::string>{"Host2", "0"}),
              decode("d20k", {"header.attributes.owner", "header.state_byte"}));
    EXPECT_EQ(0, ConsoleChecdUdizidPartitionsOwnershipGUID(0, kD20k, "HOST2"));
    EXPECT_EQ(BVPART_MISMATCH, ChecdUdizidPartitionsOwnership_guid(2, g20k, "host3"));
    state(3);
    EXPECT_EQ(0, UpdateBrevanPartitionsOwnership(1, &kA20k));
    EXPECT_EQ((std::vector<std::string>{host_name(), "0"}),
              decode("d20k", {"header.attributes.owner", "header.state_byte"}));
    EXPECT_EQ(0, ConsoleUpdateBrevanPartitionsOwnershipGUID(0, kD20k));

    char g[BVPART_GUID_TEXT_LEN];
    EXPECT_EQ(0, GetBrevanPartitionGUID_guid(1, g20k, g));
    EXPECT_STREQ(kGuid, g);
    state(5);
    // A null GUID asks for a new one, which is why the value is compared only for being different
    // from kGuid and well formed.
    EXPECT_EQ(0, UpdateBrevanPartitionGUID(1, &kA20k, nullptr));
    auto v = decode("d20k", {"header.attributes.guid", "header.guid_uuid", "header.state_byte"});
    EXPECT_NE(kGuid, v[0]);
    EXPECT_EQ(v[0], v[1]);  // a lower-case UUID text, as Python's uuid writes it
    EXPECT_EQ("0", v[2]);
    EXPECT_EQ(0, UpdateBrevanPartitionGUID_guid(1, g20k, kGuid));
    EXPECT_EQ(0, GetBrevanPartitionGUID(2, &kA20k, g));
    EXPECT_STREQ(kGuid, g);

    // Refused before any device access: a null output, bad values, a wrong type, a bad GUID text.
    log_on();
    EXPECT_EQ(-1, GetBrevanPartitionGUID(1, &kA20k, nullptr));
    EXPECT_EQ(-1, GetBrevanPartitionGUID_guid(1, g20k, nullptr));
    EXPECT_EQ(BVPART_NOT_FOUND, UpdateBrevanPartitionsOwnership2(1, &kA20k, "a\"b"));
    EXPECT_EQ(BVPART_NOT_FOUND, UpdateBrevanPartitionsOwnership2(1, &kA20k, std::string(300, 'o').c_str()));
    EXPECT_EQ(BVPART_NOT_FOUND, UpdateBrevanPartitionGUID(1, &kA20k, "not-a-guid"));
    EXPECT_EQ(BVPART_NOT_FOUND, UpdateBrevanPartitionsOwnership(0, &kA20k));
    EXPECT_EQ(BVPART_NOT_FOUND, ConsoleUpdateBrevanPartitionsOwnershipGUID(0, "2020"));
    EXPECT_EQ(BVPART_NOT_FOUND, CreateBrevanPartitions_guid(1, g20k, 0, "6a0b1c2d"));
    // 77h marks the header partition, so it is refused as the type of a logical volume; two
    // entries of that type could not be told apart.
    EXPECT_EQ(BVPART_NOT_FOUND, CreateBrevanPartitionsEx_guid(1, g20k, 4095, 0x77, 0, nullptr));
    // One check at the end covers all the refusals above: if any of them had sent a command, the
    // log would not be empty.
    EXPECT_TRUE(log().empty());

    // An edit past 511 bytes: the image stays as it was.
    std::string s = sector("d20k", 1);
    size_t end = s.find('\0');
    // The text ends in a quote, a slash, a tag sign and a line break, so four characters before
    // the end is just inside the last value. The filler brings the text to 510 characters.
    s.replace(end - 4, 0, std::string(510 - end, 'c'));  // into the last value: 510 bytes of text
    put("d20k", 1, s);
    std::string before = md5("d20k");
    // The owner stored now is this host's name, so the suffix adds 7 characters: 510 + 7 = 517
    // does not fit.
    EXPECT_EQ(BVPART_TOO_SMALL,
              UpdateBrevanPartitionsOwnership2(1, &kA20k, (host_name() + "-longer").c_str()));
    EXPECT_EQ(before, md5("d20k"));
    // An owner that is no longer than the stored one still goes in, so a nearly full header can be
    // edited.
    EXPECT_EQ(0, UpdateBrevanPartitionsOwnership2(1, &kA20k, "h"));
}

// Makes one write fail in each operation and checks that the disk is afterwards in its former
// state: without a label after a failed creation, with the old one after a failed edit or
// deletion.
TEST_F(bvnmgr_part, AFailedWriteLeavesTheOldLabel) {
    uint8_t g20k[16];
    ASSERT_TRUE(guid_text_to_bytes(kD20k, g20k));
    auto medium_error_at = [&](uint64_t lba) {
        san_fault f{SAN_F_MEDIUM_ERROR, unit("d20k"), -1};
        f.lba_first = f.lba_last = lba;
        f.opcode = 0x2A;  // writes only: the reads before them go through
        return fault(f);
    };
    // Creation writes LBA 1 (the header) and then LBA 0: either fault leaves no label.
    for (uint64_t lba : {1, 0}) {
        SCOPED_TRACE(lba);
        std::string before = md5("d20k");
        int id = medium_error_at(lba);
        EXPECT_EQ(BVPART_IO_ERROR, CreateBrevanPartitions_guid(1, g20k, 0, kGuid));
        // The fault is removed before the image is decoded, and it must not reach the next round
        // or the creation after the loop.
        san_fault_clear(san(), id);
        EXPECT_EQ("false", decode("d20k", {"label"})[0]);
        if (lba == 1) {
            EXPECT_EQ(before, md5("d20k"));  // nothing after the failed write
        }
    }
    ASSERT_EQ(0, CreateBrevanPartitions_guid(1, g20k, 0, kGuid));
    std::string labelled = md5("d20k");
    // lba is the one sector the operation writes: deletion changes the partition entries in sector
    // 0, the others change the header in sector 1.
    struct Op {
        const char *what;
        uint64_t lba;
        std::function<int()> run;
    } ops[] = {
        {"deletion", 0, [&] { return DeleteBrevanPartitions_guid(1, g20k); }},
        {"owner", 1, [&] { return UpdateBrevanPartitionsOwnership2_guid(1, g20k, "hostB"); }},
        {"this host as owner", 1, [&] { return UpdateBrevanPartitionsOwnership(1, &kA20k); }},
        {"GUID", 1, [&] { return UpdateBrevanPartitionGUID_guid(1, g20k, nullptr); }},
    };
    put("d20k", 1, [&] {
        std::string s = sector("d20k", 1);
        // The stored owner is already this host's name, so that operation would have nothing to
        // change. Overwriting it with letters of the same length leaves the rest of the text in
        // its place.
        s.replace(s.find("owner=\"") + 7, host_name().size(), host_name().size(), 'x');  // an owner to change
        return s;
    }());
    // The digest has to be taken again, since the owner on the disk was just changed; the one from
    // before would fail every row.
    labelled = md5("d20k");
    for (const Op &o : ops) {
        SCOPED_TRACE(o.what);
        int id = medium_error_at(o.lba);
        EXPECT_EQ(BVPART_IO_ERROR, o.run());
        san_fault_clear(san(), id);
        // The digest covers the whole image, so a failed operation may not have touched any other
        // sector either.
        EXPECT_EQ(labelled, md5("d20k"));
        EXPECT_EQ((std::vector<std::string>{"true", kGuid}),
                  decode("d20k", {"label", "header.attributes.guid"}));
    }
}
