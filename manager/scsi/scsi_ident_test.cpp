// Device identity on the simulated SAN: QSIDs against the independent digest of tests/checkers/qsid.py
// (and one against openssl md5), WWID texts, the listed pages, the LUN map and its system-log lines;
// the fixtures' bytes read by sg_inq, sg_vpd and sg_luns, so they are well-formed SCSI data.
#include "scsi_ident.h"

#include <sstream>

#include "bv_byteorder.h"
#include "bv_hex.h"
#include "bvntrace.h"
#include "bvtest_scsi.h"
#include "label_util.h"
#include "mgr_testroot.h"
#include "scsi_exec.h"

namespace {

// Units of every identity source. The NEC units carry a logical-disk number at bytes 36-39 (which the
// server reads) and another at bytes 113-116 (which this library reads).
const char *kIdentSan = R"(<?xml version="1.0"?>
<san>
  <disk name="naa-eui" backing="/var/san/naa-eui.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="64K">
    <designator type="naa" hex="5000c50012345678"/>
    <designator type="eui64" hex="0011223344556677"/>
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="eui-naa" backing="/var/san/eui-naa.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="64K">
    <designator type="eui64" hex="8899aabbccddeeff"/>
    <designator type="naa" hex="5000c5009abcdef0"/>
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
  <disk name="naa16" backing="/var/san/naa16.img" vendor="ARRAYCO" product="WIDE LUN" revision="0100" capacity="64K"
        guid="11111111222233334444555555555555">
    <designator type="naa" hex="600a0b80001122334455667788990011"/>
    <path adapter="1" channel="0" id="2" lun="2"/>
  </disk>
  <disk name="serial" backing="/var/san/serial.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="64K"
        serial="SN-0123456789ABCDEF." page83="false">
    <vpd page="b0" hex="00 b0 00 04 00 00 00 00"/>
    <vpd page="b1" hex="00 b1 00 04 00 00 00 00"/>
    <vpd page="c0" hex="00 c0 00 04 02 00 00 00"/>
    <path adapter="1" channel="0" id="3" lun="0"/>
  </disk>
  <disk name="hds-a" backing="/var/san/hds-a.img" vendor="HITACHI" product="OPEN-V" revision="5009" capacity="64K" family="hitachi">
    <inquiry offset="36" text="04001234A567"/>
    <path adapter="1" channel="0" id="4" lun="5"/>
  </disk>
  <disk name="hds-b" backing="/var/san/hds-b.img" vendor="HITACHI" product="OPEN-V" revision="5009" capacity="64K" family="hitachi">
    <inquiry offset="36" text="04001234B567"/>
    <path adapter="2" channel="0" id="4" lun="5"/>
  </disk>
  <disk name="hds-d600" backing="/var/san/hds-d600.img" vendor="HITACHI" product="DF600F" revision="0000" capacity="64K" family="hitachi">
    <inquiry offset="36" text="D6001234X567"/>
    <designator type="naa" hex="5000c500d6000001"/>
    <path adapter="1" channel="0" id="5" lun="5"/>
  </disk>
  <disk name="nec-w268" backing="/var/san/nec-w268.img" vendor="NEC" product="iStorage 2000" revision="W268" capacity="64K" family="nec"
        guid="26826826826826826826826826826801">
    <inquiry offset="36" text="0034"/>
    <inquiry offset="113" text="0012"/>
    <designator type="naa" hex="5000c500aaaa0001"/>
    <path adapter="1" channel="0" id="6" lun="3"/>
  </disk>
  <disk name="nec-w269" backing="/var/san/nec-w269.img" vendor="NEC" product="iStorage 2000" revision="W269" capacity="64K" family="nec"
        guid="26926926926926926926926926926901">
    <inquiry offset="36" text="0034"/>
    <inquiry offset="113" text="0012"/>
    <designator type="naa" hex="5000c500aaaa0002"/>
    <path adapter="1" channel="0" id="7" lun="3"/>
  </disk>
  <disk name="bare" backing="/var/san/bare.img" vendor="ARRAYCO" product="BARE LUN" revision="0100" capacity="64K" page83="false"
        guid="bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb01">
    <path adapter="1" channel="0" id="8" lun="0"/>
  </disk>
  <disk name="handmade" backing="/var/san/handmade.img" vendor="HANDCO" product="ONE OFF" revision="0001" capacity="64K"
        serial="HANDMADE-SERIAL-0001" page83="false">
    <path adapter="1" channel="0" id="9" lun="0"/>
  </disk>
  <tape name="drv0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="TD1">
    <path adapter="1" channel="0" id="10" lun="0"/>
  </tape>
  <disk name="odd83" backing="/var/san/odd83.img" vendor="ARRAYCO" product="ODD LUN" revision="0100" capacity="64K"
        family="raw83">
    <path adapter="1" channel="0" id="11" lun="0"/>
  </disk>
  <disk name="port83" backing="/var/san/port83.img" vendor="ARRAYCO" product="ODD LUN" revision="0100" capacity="64K"
        family="raw83">
    <path adapter="1" channel="0" id="12" lun="0"/>
  </disk>
</san>
)";

// Pages 83h the SAN does not build, by unit ("raw83" family): an NAA of the port (association 1), a
// 16-byte NAA, an 8-byte NAA and two bytes left over; and only the port's NAA with one byte left over.
const char kOdd83[] =
    "0083002e"
    "01130008"
    "5000c500ee000001"
    "01030010"
    "600a0b80000000000000000000000001"
    "01030008"
    "5000c500ee000002"
    "0000";
// The body length 0dh is 13: the port's descriptor takes 12 bytes and one is left over, too few
// for another header.
const char kPort83[] =
    "0083000d"
    "01130008"
    "5000c500ee000003"
    "00";

// Replaces page 83h alone and leaves other pages as the SAN built them. The unit name picks the
// bytes: odd83 has its own, and any other unit of the family gets kPort83.
void raw83(const san_unit &u, int, int page, std::vector<uint8_t> &data, void *) {
    if (page != 0x83) return;
    std::string hex = u.name == "odd83" ? kOdd83 : kPort83;
    // Two hex digits make one byte, so the vector is sized to half the text before decoding into
    // it.
    data.assign(hex.size() / 2, 0);
    bv_hex_decode(hex, data.data(), data.size());
}
// The name must equal the family attribute of the units in the XML, or the hook would not belong
// to them.
const san_family_ops kRaw83 = {"raw83", nullptr, raw83, nullptr, nullptr};
// The initialiser is there for its side effect: it registers the family before the tests of this
// file run.
const int kRaw83Registered = san_family_register(&kRaw83);

class bvnmgr_ident : public MgrTest {
  protected:
    const char *san_xml() const override { return kIdentSan; }
    // qsid.py's answers for its rows, in order.
    std::vector<std::string> independent_qsids(const std::vector<std::string> &rows) {
        // Each row reads unit:source:-:byte 3, with byte 3 in decimal. The script gets the same
        // san.xml the simulated devices are built from, so both sides start from one description.
        std::string cmd =
            "python3 " + bvtest_source_dir() + "/tests/checkers/qsid.py " + root.sub("/etc/san.xml");
        for (auto &r : rows) cmd += " " + r;
        int rc = -1;
        std::istringstream out(bvtest_run(cmd, &rc));
        EXPECT_EQ(0, rc);
        std::vector<std::string> q;
        // The output is read as pairs of name and QSID, and the name is dropped. Callers rely on
        // the order and check the count, as a missing line would shift the rest.
        for (std::string name, hex; out >> name >> hex;) q.push_back(hex);
        return q;
    }
    // The debug level is a global, so it is put back here, where it also happens after an ASSERT
    // has left the test body early.
    void TearDown() override {
        bvnmgrDebugLevel = 0;
        MgrTest::TearDown();
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
};

}  // namespace

// Runs each row through the public calls and compares the QSID with the script's answer and the
// WWID with a literal text. Expected QSIDs are not written out, so a change to the fixture XML
// needs changes to the WWID texts only.
TEST_F(bvnmgr_ident, QsidAndWwidOfEverySource) {
    bvnmgrDebugLevel = 1;
    // A row is addressed by a, c, i and l unless guid is set; the two families differ in byte 3
    // and in the last WWID field. For LUN 2 of naa16 the address form expects 2, and the GUID form
    // expects 0.
    struct Row {
        const char *what;
        int a, c, i, l;
        const char *guid;  // the GUID family when set
        // The last part is the expected byte 3. For nec-w269 it is 18 by address, since "0012" is
        // read there as 12h, and 12 by GUID. For nec-w268 it is the LUN, 3, or 0 by GUID.
        std::string qsid_row;
        const char *wwid;
    } rows[] = {
        {"NAA-8 before EUI-64", 1, 0, 0, 0, nullptr, "naa-eui:choose:-:0",
         "ARRAYCO RAID LUN        -0-0011223344556677-00"},
        {"EUI-64 before NAA-8", 1, 0, 1, 0, nullptr, "eui-naa:choose:-:0",
         "ARRAYCO RAID LUN        -0-8899aabbccddeeff-00"},
        {"one 16-byte NAA, LUN 2", 1, 0, 2, 2, nullptr, "naa16:choose:-:2",
         "ARRAYCO WIDE LUN        -0-600a0b8000112233-02"},
        {"16-byte NAA by GUID", 0, 0, 0, 0, "11111111222233334444555555555555", "naa16:choose:-:0",
         "ARRAYCO WIDE LUN        -0-600a0b8000112233-00"},
        {"serial only", 1, 0, 3, 0, nullptr, "serial:choose:-:0",
         "ARRAYCO RAID LUN        -SN-0123456789ABCDEF.-0-00"},
        {"HDS 9900, port A", 1, 0, 4, 5, nullptr, "hds-a:choose:-:0",
         "HITACHI OPEN-V          -04001234A567-0-05"},
        {"HDS 9900, port B", 2, 0, 4, 5, nullptr, "hds-b:choose:-:0",
         "HITACHI OPEN-V          -04001234B567-0-05"},
        {"HDS DF600: the WWID's model only", 1, 0, 5, 5, nullptr, "hds-d600:choose:-:5",
         "HITACHI DF600F          -D6001234X567-5000c500d6000001-05"},
        // The logical-disk number "0012": hexadecimal for the address QSID and the GUID WWID.
        {"NEC W268: the LUN", 1, 0, 6, 3, nullptr, "nec-w268:choose:-:3",
         "NEC     iStorage 2000   -0-5000c500aaaa0001-0c"},
        {"NEC W268 by GUID", 0, 0, 0, 0, "26826826826826826826826826826801", "nec-w268:choose:-:0",
         "NEC     iStorage 2000   -0-5000c500aaaa0001-12"},
        {"NEC W269: bytes 113-116", 1, 0, 7, 3, nullptr, "nec-w269:choose:-:18",
         "NEC     iStorage 2000   -0-5000c500aaaa0002-0c"},
        {"NEC W269 by GUID", 0, 0, 0, 0, "26926926926926926926926926926901", "nec-w269:choose:-:12",
         "NEC     iStorage 2000   -0-5000c500aaaa0002-12"},
        // Only the logical unit's descriptors count; the 8-byte NAA replaces the 16-byte one for the
        // QSID, the WWID keeps the first NAA's first 8 bytes.
        {"a page 83h of its own", 1, 0, 11, 0, nullptr, std::string("odd83:page83/") + kOdd83 + ":-:0",
         "ARRAYCO ODD LUN         -0-600a0b8000000000-00"},
    };
    // All rows go to the script in one run, so the answers line up with rows by index.
    std::vector<std::string> args;
    for (const Row &r : rows) args.push_back(r.qsid_row);
    auto want = independent_qsids(args);
    // An ASSERT, because the loop below indexes want by row and must not run on a short list.
    ASSERT_EQ(std::size(rows), want.size());
    for (size_t k = 0; k < std::size(rows); ++k) {
        const Row &r = rows[k];
        SCOPED_TRACE(r.what);
        // Both outputs are set anew for each row, so a call that writes nothing cannot pass on the
        // values of the row before.
        uint8_t q[QSID_LEN] = {};
        char w[WWID_TEXT_LEN] = "x";
        if (r.guid) {
            EXPECT_EQ(16, getqsid_guid(r.guid, q));
            uint8_t g[16];
            // The WWID has no call that takes GUID text, so the text is turned into bytes here.
            // The device was opened by getqsid_guid just above.
            ASSERT_TRUE(guid_text_to_bytes(r.guid, g));
            EXPECT_EQ(int(strlen(r.wwid)), getwwid_hd_guid(g, "", w));
        } else {
            EXPECT_EQ(16, getqsid(r.a, r.c, r.i, r.l, q));
            EXPECT_EQ(int(strlen(r.wwid)), getwwid(r.a, r.c, r.i, r.l, w));
        }
        EXPECT_EQ(want[k], bvtest_hex(q, 16));
        EXPECT_STREQ(r.wwid, w);
    }
    // The two ports of one HDS array are one identity.
    EXPECT_EQ(want[5], want[6]);
    // Read once the loop is over, so the lines of all rows are in it.
    std::string t = trace();
    EXPECT_NE(std::string::npos,
              t.find("getqsid_hd() 1-0-4-5 HDS 9900 model array#1234 port_id#A dev_id#567"));
    // The revision W269 passes the text comparison, so the line with the logical-disk digits must
    // be there. The digits are traced as text, "0012", not as the number made from them.
    EXPECT_NE(std::string::npos,
              t.find("getqsid_hd() found iStorage on 1-0-7-3 Revision Level W269 LD 0012"));
    // The counterpart for W268: the second INQUIRY is not made for the QSID, so no line may carry
    // an LD.
    EXPECT_EQ(std::string::npos, t.find("getqsid_hd() found iStorage on 1-0-6-3 Revision Level W268 LD"));
    // DF600 is traced by the WWID code, as the QSID code does not know the model. It has no port
    // field, so the device shows four characters.
    EXPECT_NE(std::string::npos, t.find("getwwid_hd() 1-0-5-5 HDS DF600 model array#1234 dev_id#X567"));
    // The body of 46 bytes holds descriptors of 12, 20 and 12 bytes, which leaves 2.
    EXPECT_NE(std::string::npos, t.find("getqsid_hd():  extra left-over(2) in page 83h"));
    // The newline at the end matters: it tells this line from the variant ending in "(2)", which
    // is written when no identifier was found.
    EXPECT_NE(std::string::npos, t.find("getwwid_hd():  extra left-over(2) in page 83h\n"));

    // Nothing of the logical unit in page 83h: a random QSID, "0" for the identifier.
    EXPECT_EQ("none", independent_qsids({std::string("port83:page83/") + kPort83 + ":-:0"})[0]);
    uint8_t q[16];
    char w[WWID_TEXT_LEN];
    EXPECT_EQ(16, getqsid(1, 0, 12, 0, q));
    // Only the first four bytes can be compared: the mark, kind FFh and LUN 0. The other twelve
    // come from a fresh UUID.
    EXPECT_EQ("fa1cff00", bvtest_hex(q, 4));
    getwwid(1, 0, 12, 0, w);
    EXPECT_STREQ("ARRAYCO ODD LUN         -0-0-00", w);
    // The port's descriptor was skipped, so neither an EUI-64 nor an NAA was found, and the "(2)"
    // variant reports the one byte left.
    EXPECT_NE(std::string::npos, trace().find("getwwid_hd():  extra left-over(1) in page 83h(2)"));
}

// Separates two cases that are easy to mix up: a device that answers but offers no identity still
// gets a QSID, while one that cannot be opened gets 0 and no output.
TEST_F(bvnmgr_ident, NoIdentityGivesARandomQsidAndAbsentDevicesNone) {
    // "none" is the script's word for a unit without a source; a random QSID has no expected value
    // to compare.
    auto want = independent_qsids({"bare:choose:-:0"});
    ASSERT_EQ(1u, want.size());
    EXPECT_EQ("none", want[0]);
    uint8_t a[16], b[16];
    // Two calls for one device, so that the comparison below can show the UUID is drawn anew each
    // time.
    EXPECT_EQ(16, getqsid(1, 0, 8, 0, a));
    EXPECT_EQ(16, getqsid(1, 0, 8, 0, b));
    EXPECT_EQ("fa1cff00", bvtest_hex(a, 4));
    EXPECT_EQ("fa1cff00", bvtest_hex(b, 4));
    EXPECT_NE(bvtest_hex(a, 16), bvtest_hex(b, 16));
    EXPECT_EQ(16, getqsid_guid("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb01", a));
    EXPECT_EQ("fa1cff00", bvtest_hex(a, 4));
    char w[WWID_TEXT_LEN];
    // 28 characters of vendor, product and revision and the 7 of "-0-0-00" make 35.
    EXPECT_EQ(35, getwwid(1, 0, 8, 0, w));
    EXPECT_STREQ("ARRAYCO BARE LUN        0100-0-0-00", w);  // neither page: the revision stays

    // The fill pattern shows that the three failing calls below, an absent address, an unknown
    // GUID and malformed text, leave the buffer as it was.
    memset(a, 0xEE, 16);
    EXPECT_EQ(0, getqsid(1, 0, 40, 0, a));
    EXPECT_EQ(0, getqsid_guid("00000000000000000000000000000009", a));
    EXPECT_EQ(0, getqsid_guid("not a guid", a));
    EXPECT_EQ(std::string(32, 'e'), bvtest_hex(a, 16));
    // A non-empty start shows that the call itself empties the text when the device is absent.
    strcpy(w, "x");
    EXPECT_EQ(0, getwwid(1, 0, 40, 0, w));
    EXPECT_STREQ("", w);

    // A value no device type can have, as types run from 0 to 31; it cannot be mistaken for an
    // answer.
    int type = -7;
    EXPECT_EQ(0, get_scsi_type(1, 0, 10, 0, &type));
    // 1 is the SCSI type of a tape drive. The disk at the end of the test gives 0.
    EXPECT_EQ(1, type);
    EXPECT_EQ(-1, get_scsi_type_guid(kMgrGuid0, &type));  // not in this SAN
    EXPECT_EQ(-1, get_scsi_type(1, 0, 40, 0, &type));
    // A handle keeps eight bits for the adapter, so 256 has no handle and must be refused, not
    // wrapped round to adapter 0.
    EXPECT_EQ(-1, get_scsi_type(256, 0, 0, 0, &type));
    uint8_t g[16];
    ASSERT_TRUE(guid_text_to_bytes("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb01", g));
    EXPECT_EQ(0, get_scsi_type_guid(g, &type));
    EXPECT_EQ(0, type);
}

// A second check that does not rest on the Python script: the digest comes from the openssl
// command, and the fold is repeated here step by step.
TEST_F(bvnmgr_ident, DigestIsMd5AsOpensslComputesIt) {
    // MD5 over vendor and product (24 bytes) and the serial, folded by hand.
    std::string input = std::string("HANDCO  ONE OFF         ") + "HANDMADE-SERIAL-0001";
    // 8 bytes of vendor, 16 of product and 20 of serial. A lost padding blank would show here and
    // not as a puzzling digest mismatch.
    ASSERT_EQ(44u, input.size());
    bvtest_write_file(root.sub("/tmp/md5.in"), input);
    int rc = -1;
    // With -r the digest is printed first, so the first 32 characters of the output are its hex
    // digits.
    std::string out = bvtest_run("openssl md5 -r " + root.sub("/tmp/md5.in"), &rc);
    ASSERT_EQ(0, rc) << out;
    uint8_t d[16];
    ASSERT_TRUE(bv_hex_decode(out.substr(0, 32), d, 16)) << out;
    // The head of the expected QSID: kind 1 for a serial, and byte 3 is 0, the LUN of the address
    // used.
    uint8_t want[16] = {0xFA, 0x1C, 1, 0};
    memcpy(want + 4, d, 12);
    // The XORs follow the copy, since they change the bytes it placed: want[15] ends as d[11] ^
    // d[12].
    want[15] ^= d[12], want[14] ^= d[13], want[13] ^= d[14], want[12] ^= d[15];
    uint8_t q[16];
    EXPECT_EQ(16, getqsid(1, 0, 9, 0, q));
    EXPECT_EQ(bvtest_hex(want, 16), bvtest_hex(q, 16));
}

// Covers each result of the page list read: one page listed, the other listed, neither listed, and
// no list at all, where both flags stay at 1.
TEST_F(bvnmgr_ident, ListedPages) {
    bvnmgrDebugLevel = 1;
    struct Row {
        const char *what;
        uint32_t handle;
        int serial, ident;
    } rows[] = {
        {"serial only, six pages (a second read)", scsi_pack_handle(1, 0, 3, 0), 1, 0},
        {"identification only", scsi_pack_handle(1, 0, 0, 0), 0, 1},
        {"neither", scsi_pack_handle(1, 0, 8, 0), 0, 0},
        {"no device: both count as listed", scsi_pack_handle(1, 0, 40, 0), 1, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // -1 is neither answer, so a pass shows that the function wrote both outputs.
        int s = -1, d = -1;
        IsVitalPageSupported(r.handle, 0, &s, &d);
        EXPECT_EQ(r.serial, s);
        EXPECT_EQ(r.ident, d);
    }
    // This list holds five codes, and the first read of 8 bytes has room for four. Seeing c0 at
    // the end proves that the second, longer read took place.
    EXPECT_NE(std::string::npos,
              trace().find("IsVitalPageSupported():  supported vital product data page - 00 80 b0 b1 c0\n"));

    // Page 00h refused (an INQUIRY fault): both pages count as listed.
    sense_fault("bare", 5, 0x24, 0, 0x12);
    int s = -1, d = -1;
    uint8_t g[16];
    ASSERT_TRUE(guid_text_to_bytes("bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb01", g));
    IsVitalPageSupported_guid(g, 0, &s, &d);
    EXPECT_EQ(1, s);
    EXPECT_EQ(1, d);
    // The text names the GUID form, which tells it from the lines that the address calls above
    // left in the same trace.
    EXPECT_NE(std::string::npos,
              trace().find("IsVitalPageSupported_guid():  failed - supported vital product data page"));
}

// Guards the fixtures, not the library: external SCSI tools decode the same bytes, so a badly
// built page is caught here and not taken for a fault in the identity code.
TEST_F(bvnmgr_ident, FixturesReadAsScsiData) {
    struct Page {
        uint32_t handle;
        int evpd, page;
        const char *tool;
        // Each string must occur somewhere in the output of the tool; they depend on its wording
        // and indentation.
        std::vector<const char *> shows;
    } pages[] = {
        {scsi_pack_handle(1, 0, 7, 3),
         0,
         0,
         "sg_inq",
         {"Vendor identification: NEC", "Product revision level: W269"}},
        {scsi_pack_handle(1, 0, 4, 5),
         0,
         0,
         "sg_inq",
         {"Vendor identification: HITACHI", "Product identification: OPEN-V"}},
        {scsi_pack_handle(1, 0, 3, 0), 1, 0x80, "sg_vpd", {"Unit serial number: SN-0123456789ABCDEF."}},
        {scsi_pack_handle(1, 0, 0, 0),
         1,
         0x83,
         "sg_vpd",
         {"Addressed logical unit:\n    designator type: NAA,  code set: Binary\n      0x5000c50012345678\n"
          "    designator type: EUI-64 based,  code set: Binary\n      0x0011223344556677"}},
        {scsi_pack_handle(1, 0, 2, 2), 1, 0x83, "sg_vpd", {"0x600a0b80001122334455667788990011"}},
        {scsi_pack_handle(1, 0, 11, 0),
         1,
         0x83,
         "sg_vpd",
         {"Target port:\n    designator type: NAA,  code set: Binary\n      0x5000c500ee000001",
          "0x600a0b80000000000000000000000001", "0x5000c500ee000002"}},
    };
    for (const Page &p : pages) {
        uint8_t buf[240];
        // The count must equal the full buffer even where the page is shorter, so the real length
        // is worked out from the data on the next line.
        ASSERT_EQ(int(sizeof buf), perform_inquiry(p.handle, 0, p.evpd, p.page, buf, sizeof buf));
        // Vital pages carry a 16-bit length at bytes 2-3 that excludes the 4-byte header. Standard
        // INQUIRY data has its length in byte 4, counting from byte 5.
        size_t n = p.evpd ? 4 + load_be16(buf + 2) : 5 + size_t(buf[4]);
        // The length comes from the data under test, so it is held to the buffer.
        std::string f = bvtest_hexfile(root.sub("/tmp/page.hex"), buf, std::min(n, sizeof buf));
        std::string t = bvtest_run(std::string(p.tool) + " --inhex=" + f);
        for (const char *want : p.shows) EXPECT_NE(std::string::npos, t.find(want)) << want << "\n" << t;
    }
}

namespace {

// REPORT LUNS of a unit in the "flatluns" family: the entries of g_luns, flat addressing, with a list
// length of g_list_len (0: the entries' bytes).
std::vector<uint16_t> g_luns;
// Lets a test announce a longer list than it sends, which is how the limit of 4088 bytes is
// reached with two entries.
uint32_t g_list_len = 0;

// Answers REPORT LUNS alone; false for any other command hands it back to the caller. Being
// globals, g_luns and g_list_len can be changed between calls without laying out the SAN again.
bool flat_luns(san_t *, int, int, const uint8_t *cdb, uint32_t, const san_io &io, san_status *st, void *) {
    if (cdb[0] != 0xA0) return false;
    std::vector<uint8_t> d(8 + 8 * g_luns.size(), 0);
    store_be32(d.data(), g_list_len ? g_list_len : uint32_t(8 * g_luns.size()));
    // 4000h is the address method for flat addressing: LUN 3 is stored as 40 03 and LUN 300, which
    // is 12Ch, as 41 2C.
    for (size_t k = 0; k < g_luns.size(); ++k) store_be16(&d[8 + 8 * k], uint16_t(0x4000 | g_luns[k]));
    // Sends no more than the allocation length in bytes 6-9 of the command, and reports the count
    // really copied as the transfer size.
    st->xfer = uint32_t(san_iov_copy_out(io, d.data(), std::min<size_t>(d.size(), load_be32(cdb + 6))));
    return true;
}
const san_family_ops kFlatLuns = {"flatluns", flat_luns, nullptr, nullptr, nullptr};

}  // namespace

// The same entries are read through both address families, since they differ in which first bytes
// count as beyond LUN 255.
TEST_F(bvnmgr_ident, LunMapAndItsSystemLogLines) {
    // Registered before lay_out, so that the family is known when the XML naming it is read.
    san_family_register(&kFlatLuns);
    std::string xml = kIdentSan;
    // The extra unit goes in just before the closing tag, so the shared fixture text stays as it
    // is for the other tests.
    xml.insert(
        xml.find("</san>"),
        R"(  <disk name="luns" backing="/var/san/luns.img" vendor="ARRAYCO" product="RAID LUN" capacity="64K"
        family="flatluns" guid="1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a">
    <path adapter="3" channel="0" id="0" lun="0"/>
  </disk>
)");
    lay_out(xml);
    // The log socket is bound before the first getluns call, so that its lines have somewhere to
    // arrive.
    int logfd = bind_log(root.sub("/dev/log"));
    g_luns = {0, 3, 300};
    g_list_len = 0;

    // The entries as the fixture writes them, decoded by sg_luns.
    const char *decoded[] = {"Flat space addressing: lun=0", "Flat space addressing: lun=3",
                             "Flat space addressing: lun=300"};
    for (size_t k = 0; k < g_luns.size(); ++k) {
        // An entry is 8 bytes: 16 hex digits and the NUL.
        char hex[17];
        snprintf(hex, sizeof hex, "%04x000000000000", 0x4000 | g_luns[k]);
        std::string t = bvtest_run(std::string("sg_luns --test=") + hex);
        EXPECT_NE(std::string::npos, t.find(decoded[k])) << t;
    }

    auto marked = [](const uint8_t *map) {
        std::vector<int> v;
        for (int k = 0; k < LUN_MAP_LEN; ++k)
            if (map[k]) v.push_back(k);
        return v;
    };
    // Counts the lines with the tag and also checks the priority of every line: 13 is facility
    // user (1) times 8 plus severity notice (5).
    auto over = [](const std::vector<std::string> &lines, const char *tag) {
        size_t n = 0;
        for (auto &l : lines) {
            EXPECT_EQ(0u, l.find("<13>")) << l;  // user.notice, as logger writes it
            if (l.find(std::string(": ") + tag) != std::string::npos) ++n;
        }
        return n;
    };
    uint8_t map[LUN_MAP_LEN];
    EXPECT_EQ(0, getluns(3, 0, 0, 0, map));
    // LUN 300 must leave no mark at all. Taken by its second byte, 2Ch, it would show up as LUN
    // 44.
    EXPECT_EQ((std::vector<int>{0, 3}), marked(map));
    // Each call gives the lines since the one before: the next count is 3, not 4.
    auto lines = datagrams(logfd);
    EXPECT_EQ(1u, lines.size());
    EXPECT_EQ(1u, over(lines, "report-luns-lun-over-255"));

    // All three first bytes (40h, 40h, 41h) are non-zero, so each entry is logged and none is
    // marked. LUN 0 is in the map because it is preset, not because it is listed.
    EXPECT_EQ(0, getluns_guid("1a1a1a1a-1a1a-1a1a-1a1a-1a1a1a1a1a1a", map));
    EXPECT_EQ((std::vector<int>{0}), marked(map));
    lines = datagrams(logfd);
    EXPECT_EQ(3u, lines.size());
    EXPECT_EQ(3u, over(lines, "report-luns-lun-over-255"));

    // A list that says more than 4088 bytes: one line for that, and the entries of the bytes there are.
    g_luns = {1, 2};
    // 8000 is cut to 4088 and then to the 16 bytes of entries that arrived, so exactly LUNs 1 and
    // 2 are read. LUN 0 is marked though the list lacks it.
    g_list_len = 8000;
    EXPECT_EQ(0, getluns(3, 0, 0, 0, map));
    EXPECT_EQ((std::vector<int>{0, 1, 2}), marked(map));
    lines = datagrams(logfd);
    EXPECT_EQ(1u, lines.size());
    EXPECT_EQ(1u, over(lines, "report-luns-over-4k"));

    // REPORT LUNS refused, and no device.
    sense_fault("luns", 5, 0x20, 0, 0xA0);
    // The refused command and the missing device must stay apart: -1 comes from REPORT LUNS, -2
    // from the open before it.
    EXPECT_EQ(-1, getluns(3, 0, 0, 0, map));
    EXPECT_EQ(-2, getluns(3, 0, 9, 0, map));
    EXPECT_EQ(-2, getluns_guid("00000000000000000000000000000009", map));
    close(logfd);
}
