// The alias manager against the simulated SAN's array families (tests/alias/families.xml): family and
// family data, identities checked by an independent MD5 (tests/checkers/qsid.py), disk-label GUIDs of
// labels written by an independent writer (tests/checkers/disklabel.py), the fixtures' bytes decoded
// by sg3-utils, and the path-status lines at the fake management daemon and in the event file.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <sstream>
#include <sys/uio.h>

#include "bvntrace.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "ipc_testkit.h"
#include "qlnalias_fixture.h"
#include "vdisk_signature.h"

namespace {

std::string fixture_dir() {
    return bvtest_source_dir() + "/tests/alias";
}
std::string families() {
    return fixture_dir() + "/families.xml";
}
std::string checkers() {
    return bvtest_source_dir() + "/tests/checkers";
}

// Shared fixture for the suites below. Each test gets the base set-up first, then an alias manager
// started on the text of families.xml, so unit ids and LUNs in the tests refer to that file.
class AliasSan : public AliasFixture {
  protected:
    void SetUp() override {
        AliasFixture::SetUp();
        xml_ = bvtest_read_file(families());
        // The XML is passed as a bare pointer. Keeping the text in a member rather than a local
        // keeps that pointer valid for the whole test.
        start_alias(xml_.c_str());
    }
    std::string xml_;
};

// These classes add nothing to AliasSan. GoogleTest takes the suite name from the class, so each
// group of tests can be picked by its own name while sharing one set-up.
class alias_family : public AliasSan {};
class alias_label : public AliasSan {};
class alias_bytes : public AliasSan {};
class alias_messages : public AliasSan {};

// The NAA 6 designator of the fixture's unit at place n.
std::vector<uint8_t> naa(int n) {
    // The high nibble of the first byte, 6, marks the NAA format, and the last byte is the unit's
    // place. naa(4) is 600a0b80 0000a11a 50000000 00000004, the text alias_bytes looks for in the
    // sg_vpd output.
    std::vector<uint8_t> v = {0x60, 0x0a, 0x0b, 0x80, 0x00, 0x00, 0xa1, 0x1a,
                              0x50, 0,    0,    0,    0,    0,    0,    uint8_t(n)};
    return v;
}

using attr_fill = std::function<void(lun_attr_u &)>;

// Returns a filler for the expected attributes. It captures by value because it runs later, from
// the row table, when the arguments are gone. Bytes it does not set stay zero from the caller's
// initialisation.
attr_fill lsi(uint8_t qtimeout, uint8_t rdac) {
    return [=](lun_attr_u &a) {
        // The serials are exactly 16 characters, so the copy fills the field and takes no
        // terminator.
        memcpy(a.lsi.ctrl_serial, "CTRL-A-SN-000101", 16);
        memcpy(a.lsi.alt_ctrl_serial, "CTRL-B-SN-000102", 16);
        a.lsi.qtimeout = qtimeout;
        a.lsi.rdac_option = rdac;
        // Even entries expect 0x80 and odd ones 0x81, so the first eight read 80 81 80 81 and so
        // on.
        for (int k = 0; k < 8; ++k) a.lsi.lun_table[k] = k % 2 ? 0x81 : 0x80;
    };
}
// Writes through the vantrix member but also serves the HSG80 and MSA1000 rows. That works because
// the test compares the raw bytes of the union, so what counts is where the bytes lie, not which
// member set them.
attr_fill ieee(int n) {
    return [=](lun_attr_u &a) { memcpy(a.vantrix.ieee_ext_id, naa(n).data(), 16); };
}
// The designator is fixed to unit 4, the fixture's T300. The port differs by path: the rows expect
// 1 through adapter 1 and 2 through adapter 2, while the identity stays the same.
attr_fill t300(uint32_t port) {
    return [=](lun_attr_u &a) {
        memcpy(a.T300.ieee_ext_id, naa(4).data(), 16);
        a.T300.relative_port_id = port;
        a.T300.port_failover_mode = 1;
        a.T300.port_state = 0;
    };
}

// Runs qsid.py over the fixture for the rows "unit:source:method:lun"; unit -> qsid text.
std::map<std::string, std::string> python_qsids(const std::vector<std::string> &rows) {
    // All rows go into one command line, so the script runs once for the whole table.
    std::string cmd = "python3 " + checkers() + "/qsid.py " + families();
    for (auto &r : rows) cmd += " " + r;
    std::istringstream out(run_output(cmd));
    std::map<std::string, std::string> m;
    // Reads pairs split by white space until the output ends. A unit listed for two adapters lands
    // on one key, which is fine because both rows pass equal arguments. If the script prints
    // nothing the map stays empty, and the caller's lookup then gives an empty string that cannot
    // match 32 hex digits.
    for (std::string name, q; out >> name >> q;) m[name] = q;
    return m;
}

}  // namespace

// Identifies every unit in the table and compares type, attributes and identity with values worked
// out apart from the manager. lun_byte is the LUN value handed to qsid.py, which need not be the
// path's LUN: nec-w270 sits at LUN 3 but carries "0012" in its vendor field, so 12 is expected,
// and nec-w269 gives -12, which as a byte is 256 - 12 = 244.
TEST_F(alias_family, FamiliesYieldTheirTypeDataAndIdentity) {
    // Set before the first identification, since the trace lines checked at the end are written
    // while the units are being identified.
    set_tlog_level(1);
    struct Row {
        const char *unit;
        int h, c, i, l;
        int lun_type;
        const char *source;  // qsid.py's identifier
        int method, lun_byte;
        attr_fill attr;  // expected lun_attr, else all zero
    } rows[] = {
        {"lsi10", 1, 0, 0, 0, LUN_LSI, "naa", 3, 0, lsi(0x1e, 0x03)},
        {"lsi10", 2, 0, 0, 0, LUN_LSI, "naa", 3, 0, lsi(0x1e, 0x03)},
        {"lsi6", 1, 0, 1, 0, LUN_LSI, "naa", 3, 0, lsi(0x2d, 0x05)},
        {"vantrix", 1, 0, 2, 0, LUN_VANTRIX, "naa", 3, 0, ieee(2)},
        {"vantrix", 2, 0, 2, 0, LUN_VANTRIX, "naa", 3, 0, ieee(2)},
        {"vantrix-odd", 1, 0, 3, 0, LUN_NONE, "naa", 3, 0, nullptr},
        {"t300", 1, 0, 4, 0, LUN_T300, "naa", 3, 0, t300(1)},
        {"t300", 2, 0, 4, 0, LUN_T300, "naa", 3, 0, t300(2)},
        {"hsg80", 1, 0, 5, 0, LUN_HSG80, "naa", 3, 0, ieee(5)},
        {"msa1000", 1, 0, 6, 0, LUN_MSA1000, "naa", 3, 0, ieee(6)},
        {"mylex", 1, 0, 7, 0, LUN_MYLEX, "serial", 1, 0, nullptr},
        {"hitachi-0350", 1, 0, 8, 5, LUN_NONE, "hitachi", 1, 0, nullptr},
        {"hitachi-0400", 1, 0, 9, 5, LUN_NONE, "hitachi", 1, 0, nullptr},
        {"hitachi-0401", 1, 0, 10, 5, LUN_NONE, "hitachi", 1, 0, nullptr},
        {"hitachi-0450", 1, 0, 11, 5, LUN_NONE, "hitachi", 1, 0, nullptr},
        {"hitachi-d500", 1, 0, 12, 5, LUN_NONE, "hitachi", 1, 0, nullptr},
        {"hitachi-d50l", 1, 0, 13, 5, LUN_NONE, "hitachi", 1, 0, nullptr},
        {"hitachi-d600", 1, 0, 14, 5, LUN_NONE, "hitachi", 1, 0, nullptr},
        {"hitachi-d60j", 1, 0, 15, 5, LUN_NONE, "hitachi", 1, 0, nullptr},
        {"hitachi-0999", 1, 0, 16, 5, LUN_NONE, "naa", 3, 5, nullptr},  // no model: the ordinary road
        {"nec-w270", 1, 0, 17, 3, LUN_NONE, "naa", 3, 12, nullptr},
        {"nec-w268", 1, 0, 18, 3, LUN_NONE, "naa", 3, 3, nullptr},    // below W269: the path's LUN
        {"nec-w269", 1, 0, 19, 3, LUN_NONE, "naa", 3, 244, nullptr},  // "-012": -12, low byte
        {"nec-plus", 1, 0, 20, 3, LUN_NONE, "naa", 3, 23, nullptr},   // "1+23": '+' stops at 23
        {"vdisk", 1, 0, 21, 0, LUN_NONE, "naa", 5, 0, nullptr},
        {"vdisk-bare", 1, 0, 22, 0, LUN_NONE, "none", 5, 0, nullptr},
        {"naa5-eui", 1, 0, 23, 0, LUN_NONE, "naa", 3, 0, nullptr},
        {"eui-naa5", 1, 0, 24, 0, LUN_NONE, "naa", 3, 0, nullptr},
        {"serial-only", 1, 0, 25, 0, LUN_NONE, "serial", 1, 0, nullptr},
    };
    std::vector<std::string> args;
    for (const Row &r : rows)
        args.push_back(std::string(r.unit) + ":" + r.source + ":" + std::to_string(r.method) + ":" +
                       std::to_string(r.lun_byte));
    auto want = python_qsids(args);
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.unit) + " on adapter " + std::to_string(r.h));
        auto b = identify(r.h, r.c, r.i, r.l);
        storage_attr *a = attr(b);
        EXPECT_EQ(0, a->result);
        EXPECT_EQ(r.lun_type, a->lun_type);
        EXPECT_EQ(want[r.unit], bvtest_hex(a->qsid, 16));
        EXPECT_EQ(std::string(32, '0'), bvtest_hex(a->guid, 16));
        // Zeroed first, so a row without a filler demands that the whole union is zero. Comparing
        // all raw bytes also catches stray data outside the fields of the expected type.
        lun_attr_u expect{};
        if (r.attr) r.attr(expect);
        EXPECT_EQ(bvtest_hex(expect.raw, sizeof expect.raw),
                  bvtest_hex(a->lun_attr.raw, sizeof a->lun_attr.raw));
        EXPECT_EQ(2048u, a->totalsectors);
        EXPECT_EQ(512u, a->sector_size);
    }
    // The 6-byte form of page 2Ch was asked only after the 10-byte form failed.
    std::string t = bvtest_read_file(tlog_path());
    EXPECT_NE(std::string::npos, t.find("IsLSI(): 1:0:0:0 support mode page 2CH(1)"));
    EXPECT_NE(std::string::npos, t.find("IsLSI(): 1:0:1:0 support mode page 2CH (Dual Active Mode)"));
    // The unit does answer page 22h, but not in the form the type check accepts, which is why its
    // row expects LUN_NONE and still a normal NAA identity.
    EXPECT_NE(std::string::npos,
              t.find("IsVantrixType(): 1:0:3:0 support mode page 22H, but in unknown format (22 02 01 00)"));
    EXPECT_NE(std::string::npos, t.find("mp_get_path_attr() 1:0:21:0 is quelanix Disk"));
}

// Unit 26 reports peripheral device type 3, a processor, and must be turned down without leaving
// an identity behind.
TEST_F(alias_family, ProcessorIsNotSupported) {
    auto b = attr_req(1, 0, 26, 0);
    // Filled with a non-zero pattern so that the zeros expected below prove that the call cleared
    // the field. A field that was zero beforehand would show nothing.
    memset(attr(b)->qsid, 0xAB, 16);
    EXPECT_EQ(0, brevan_ioctl(15, b.data(), int(b.size())));  // the caller reads result
    EXPECT_EQ(-124, attr(b)->result);
    EXPECT_EQ(std::string(32, '0'), bvtest_hex(attr(b)->qsid, 16));
    EXPECT_NE(std::string::npos, bvtest_read_file(tlog_path()).find("Device type(3) not support"));
}

TEST_F(alias_family, BusyPathIsNotIdentifiedFromZeroedAnswers) {
    // Time-outs on all six tries of the INQUIRY: identification fails, it does not fake an identity.
    san_fault f{};
    // The fault must cover as many commands as the INQUIRY is tried. With a count of 5 the sixth
    // try would get through and the unit would be identified.
    f.kind = SAN_F_TIMEOUT, f.path = 0, f.count = 6;
    // Unit 25 is serial-only, which the family test identifies with result 0, so the failure below
    // comes from the injected time-outs and not from the unit.
    f.unit = san_find_path(kbv_test_san(), 1, 0, 25, 0, nullptr);
    ASSERT_GE(kbv_test_fault(f), 0);
    auto b = identify(1, 0, 25, 0);
    EXPECT_EQ(-5, attr(b)->result);
    EXPECT_EQ(std::string(32, '0'), bvtest_hex(attr(b)->qsid, 16));
}

// Puts good and malformed labels on units without a usable identifier and checks two things for
// each: the identity made up from the address, and the GUID read from the label. A malformed GUID
// still gives result 0, just with a zero GUID. In label-dashpair all 32 digits are present, but
// the last dash follows digit 29 and so splits the fifteenth pair, which is refused.
TEST_F(alias_label, GuidOfTheDiskLabelOnlyWhenWellFormed) {
    set_tlog_level(1);
    // Mixed case on purpose: the parsed bytes must equal those of the lower-case form expected
    // below.
    const std::string good = "6A0B1C2D-3e4f-5061-7283-940A1B2C3D4E";
    struct Row {
        const char *unit;
        int id;
        std::string args;  // disklabel.py's, none: no label
        bool has_guid;
    } rows[] = {
        {"label-valid", 30, "--guid " + good, true},
        {"label-31", 31, "--guid 6a0b1c2d-3e4f-5061-7283-940a1b2c3d4", false},
        {"label-33", 32, "--guid 6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e0", false},
        {"label-noquote", 33, "--unterminated --guid 6a0b1c2d3e4f50617283940a1b2c3d4e", false},
        {"label-stray", 34, "--guid 6a0b1c2d_3e4f-5061-7283-940a1b2c3d4e", false},
        {"label-dashpair", 35, "--guid 6a0b1c2d-3e4f-5061-7283-940a1b2c3-d4e", false},
        {"label-type2", 36, "--type 2 --guid " + good, true},  // data partition 89h: a label of type 2
        {"label-none", 37, "", false},
    };
    const std::string guid = "6a0b1c2d3e4f50617283940a1b2c3d4e";
    for (const Row &r : rows) {
        SCOPED_TRACE(r.unit);
        if (!r.args.empty()) {
            std::string img = backing(r.unit);
            // Writes the label into the unit's backing image, so it has to happen before the
            // identification that reads it.
            int rc = system(("python3 " + checkers() + "/disklabel.py " + img + " " + r.args).c_str());
            ASSERT_EQ(0, rc);
        }
        // With no_force set, even a well-formed label must yield a zero GUID, while the result and
        // the identity stay the same.
        for (int no_force : {0, 1}) {
            auto b = identify(1, 0, r.id, 0, no_force);
            storage_attr *a = attr(b);
            EXPECT_EQ(0, a->result);
            // The made-up identity starts with FA 1C FE and carries the target id in byte 13. Unit
            // 30 therefore gives fa1cfe00 00000001 0000001e 0000 with its last two bytes zero.
            uint8_t fake[16] = {0xFA, 0x1C, 0xFE, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, uint8_t(r.id), 0, 0};
            EXPECT_EQ(bvtest_hex(fake, 16), bvtest_hex(a->qsid, 16));
            EXPECT_EQ(r.has_guid && !no_force ? guid : std::string(32, '0'), bvtest_hex(a->guid, 16))
                << no_force;
        }
    }
    std::string t = bvtest_read_file(tlog_path());
    // Comes from label-noquote, whose GUID string is not closed. The spelling has to match the
    // trace text.
    EXPECT_NE(std::string::npos, t.find("retrieveBrevanGUID:no end quota"));
    EXPECT_NE(std::string::npos, t.find("mp_get_path_attr() 1:0:30:0 could not create QSID"));

    // The label's GUID is what tells a faked identity apart over time.
    auto b = identify(1, 0, 30, 0);
    // Stands for a path recorded earlier, with the same address, identity and GUID as the fresh
    // answer.
    storage_path p{};
    p.host = 1, p.id = 30;
    memcpy(p.qsid, attr(b)->qsid, 16);
    memcpy(p.guid, attr(b)->guid, 16);
    EXPECT_EQ(1, is_same_device(&p, attr(b)));
    // One changed bit in the GUID is enough to make it another device, although the made-up
    // identity still matches. Another disk at the same address would produce that same identity.
    p.guid[0] ^= 1;
    EXPECT_EQ(0, is_same_device(&p, attr(b)));
}

// Checks the manager's label reader against labels written by stordev, and against one whose
// partition table is out of range.
TEST_F(alias_label, GuidOfLabelsTheManagementLibraryWrites) {
    // The console reaches the units through the pass-through node, on the paths the SCSI layer shows.
    bvtest_write_file(root.sub("/dev/bvdev/kqscsi"), "");
    // Only the two units that stordev labels need an entry here. Unit 31 is labelled by the script
    // directly in its backing image.
    for (int id : {30, 37})
        bvtest_write_file(root.sub("/sys/class/scsi_device/1:0:" + std::to_string(id) + ":0/x"), "");
    struct Row {
        const char *unit;
        int id;
        const char *make;  // stordev's arguments, or disklabel.py's after "py:"
        const char *guid;  // expected, or null for none
    } rows[] = {
        {"label-valid", 30, "label create 1:0:30:0 --type 2 --guid 0123abcd-4567-89ab-cdef-0123456789ab",
         "0123abcd456789abcdef0123456789ab"},
        {"label-none", 37,
         "label create 1:0:37:0 --logvol 1 --lvtype 8e --guid 11112222-3333-4444-5555-666677778888",
         "11112222333344445555666677778888"},
        // A header partition that runs past the disk's end: no label, though its header holds a GUID.
        {"label-31", 31, "py:--guid 6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e --entries 77:1:40000,88:14336:5000",
         nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.unit);
        int rc = -1;
        std::string out;
        // The prefix picks the script as writer, and make + 3 skips it so that only the arguments
        // are passed on.
        if (strncmp(r.make, "py:", 3) == 0)
            out = bvtest_run(
                "python3 " + checkers() + "/disklabel.py " + backing(r.unit) + " " + (r.make + 3), &rc);
        else
            out = bvtest_run(std::string(STORDEV) + " " + r.make, &rc);
        ASSERT_EQ(0, rc) << out;
        auto b = identify(1, 0, r.id, 0);
        EXPECT_EQ(0, attr(b)->result);
        // The null check comes first because a std::string must not be built from a null pointer.
        EXPECT_EQ(r.guid ? r.guid : std::string(32, '0'), bvtest_hex(attr(b)->guid, 16));
    }
    // The logical volume's label has its header behind the volume.
    std::string lv = bvtest_run("python3 " + checkers() + "/label_decode.py " + backing("label-none") +
                                " --field layout --field header_lba");
    EXPECT_EQ("logical-volume\n2048\n", lv);
}

namespace {

// One command on a unit's path of the module's SAN; the data-in bytes.
std::vector<uint8_t> san_in(int h, int c, int i, int l, std::vector<uint8_t> cdb) {
    // Sends the command straight to the simulated SAN, past the alias manager, so the fixture's
    // answers are checked on their own. The lookup gives the unit as its result and the path
    // through the pointer.
    int path = 0;
    san_t *san = kbv_test_san();
    int unit = san_find_path(san, h, c, i, l, &path);
    // Larger than any allocation length asked for in this file, the largest being 0x0140 = 320
    // bytes.
    std::vector<uint8_t> d(1024);
    iovec v{d.data(), d.size()};
    san_io io;
    io.dir = SAN_DIR_IN, io.iov = &v, io.iovcnt = 1;
    san_status st;
    san_exec(san, unit, path, cdb.data(), uint32_t(cdb.size()), io, &st);
    // An EXPECT, since the ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(0, st.scsi_status);
    // Cut to the bytes transferred, so the size checks of the callers measure the unit's answer
    // and not the buffer.
    d.resize(st.xfer);
    return d;
}

// Decodes bytes with an sg3-utils tool reading --inhex.
std::string sg_decode(const BvTestSysroot &root, const std::string &tool, const std::vector<uint8_t> &d) {
    // Each call writes the same file under the test root again, so the output must be taken before
    // the next decode, as it is here by returning it.
    return bvtest_run(tool + " --inhex=" + bvtest_hexfile(root.sub("/tmp/bytes.hex"), d.data(), d.size()));
}

}  // namespace

TEST_F(alias_bytes, FixtureAnswersAreWellFormedScsiData) {
    // xmllint reports "validates" on standard error, hence the redirection into the captured
    // output.
    std::string lint = run_output("xmllint --noout --schema " + bvtest_source_dir() +
                                  "/platform/san/san.xsd " + families() + " 2>&1");
    EXPECT_NE(std::string::npos, lint.find("families.xml validates")) << lint;
    auto inquiry = [](int id, int lun) { return san_in(1, 0, id, lun, {0x12, 0, 0, 0, 255, 0}); };
    auto vpd = [](int a, int id, int page) {
        // Byte 1 set to 1 is the EVPD bit, which turns the INQUIRY into a request for the page in
        // byte 2. The first argument is the adapter, so a page can be read through either path.
        return san_in(a, 0, id, 0, {0x12, 1, uint8_t(page), 0, 255, 0});
    };

    std::string t = sg_decode(root, "sg_inq -s", inquiry(9, 5));
    EXPECT_NE(std::string::npos, t.find("Vendor identification: HITACHI")) << t;
    // The first four characters, 0400, are the model code this unit is named after in the family
    // table.
    EXPECT_NE(std::string::npos, t.find("Vendor specific: 040012345678")) << t;
    t = sg_decode(root, "sg_inq -s", inquiry(17, 3));
    EXPECT_NE(std::string::npos, t.find("Product identification: iStorage 2000")) << t;
    EXPECT_NE(std::string::npos, t.find("Product revision level: W270")) << t;
    // This is the field behind the LUN value 12 expected for nec-w270.
    EXPECT_NE(std::string::npos, t.find("Vendor specific: 0012")) << t;
    t = sg_decode(root, "sg_inq", inquiry(26, 0));
    EXPECT_NE(std::string::npos, t.find("Peripheral device type: processor")) << t;
    t = sg_decode(root, "sg_inq", inquiry(6, 0));
    EXPECT_NE(std::string::npos, t.find("Product identification: MSA1000 VOLUME")) << t;

    // Page 83h: the NAA 6 designator; the T300 adds a logical-unit relative port and port descriptor.
    t = sg_decode(root, "sg_vpd", vpd(2, 4, 0x83));
    EXPECT_NE(std::string::npos, t.find("0x600a0b800000a11a5000000000000004")) << t;
    // The unit is asked through adapter 2, so its port is 2, in line with t300(2) in the family
    // test.
    EXPECT_NE(std::string::npos, t.find("Relative target port: 0x2")) << t;
    // sg_vpd does not decode designator type 0Fh, so its content is checked on the raw bytes
    // below.
    EXPECT_NE(std::string::npos, t.find("reserved designator=0xf")) << t;
    std::vector<uint8_t> d = vpd(2, 4, 0x83);
    // Each descriptor is code set, association and type, a reserved byte and a length, then the
    // data. The first holds port 2 in four bytes. The second holds 1 and 0, the failover mode and
    // port state that t300() expects.
    std::vector<uint8_t> lu_port = {0x01, 0x04, 0, 4, 0, 0, 0, 2}, port_desc = {0x01, 0x0F, 0, 2, 1, 0};
    EXPECT_NE(d.end(), std::search(d.begin(), d.end(), lu_port.begin(), lu_port.end()));
    EXPECT_NE(d.end(), std::search(d.begin(), d.end(), port_desc.begin(), port_desc.end()));
    t = sg_decode(root, "sg_vpd", vpd(1, 7, 0x80));
    EXPECT_NE(std::string::npos, t.find("MX00000007")) << t;
    t = sg_decode(root, "sg_vpd", vpd(1, 30, 0x00));
    EXPECT_NE(std::string::npos, t.find("Supported VPD pages")) << t;
    // Unit 30 offers neither page 83h nor page 80h, which is why the label tests get a made-up
    // identity for it.
    EXPECT_EQ(std::string::npos, t.find("0x83")) << t;
    EXPECT_EQ(std::string::npos, t.find("0x80")) << t;

    // Mode pages: the own-disk marker is the one the disk emulation answers with.
    d = san_in(1, 0, 21, 0, {0x1A, 0x08, 0x20, 0, 255, 0});
    // The request disables block descriptors, so the answer is the 4-byte header and a 34-byte
    // page. The marker starts at 6, after that header and the page's own two bytes.
    ASSERT_EQ(4u + 34u, d.size());
    EXPECT_EQ(0, memcmp(d.data() + 6, brevan_disk_signature, BREVAN_DISK_SIGNATURE_LEN));
    d = san_in(1, 0, 0, 0, {0x5A, 0x00, 0x2C, 0x01, 0, 0, 0, 0x01, 0x40, 0});
    ASSERT_EQ(314u, d.size());
    // Here block descriptors are allowed: 8 header bytes and 8 descriptor bytes put the page at
    // 16. 0x6C is page code 2Ch plus 40h, the bit that says the page has a subpage.
    EXPECT_EQ(0x6C, d[16]);
    EXPECT_EQ((std::vector<uint8_t>{1, 2, 1, 2}), std::vector<uint8_t>(d.begin() + 52, d.begin() + 56));
}

// Follows path changes to both receivers, the daemon and the event file, first for direct calls
// and then for an assignment that raises them itself.
TEST_F(alias_messages, PathStatusReachesTheDaemonAndTheEventLog) {
    // The daemon has to be listening before the first status message is raised, hence the
    // assertion that it started.
    FakeMgtd mgtd(root.sub("/tmp/mgtd.log"), {});
    ASSERT_TRUE(mgtd.started());
    invoke_path_change_messages(1, 0, 2, 3, 1);
    // The same path again with state 0, which the daemon sees as a final 0 and the event file
    // words as "deactivated".
    invoke_path_change_messages(1, 0, 2, 3, 0);
    EXPECT_TRUE(mgtd.wait_log("path_status  1 0 2 3 1 \n"));
    EXPECT_TRUE(mgtd.wait_log("path_status  1 0 2 3 0 \n"));

    // A tape as first path: every listed path serves the GUID directly, with its path-status line.
    const uint8_t g[16] = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    // Two lists of one path each, reaching id 27 through adapters 1 and 2, so one status line is
    // expected for each adapter.
    auto r = assign(g, {{{1, 0, 27, 0}}, {{2, 0, 27, 0}}});
    ASSERT_EQ(0, brevan_ioctl(14, r.data(), int(r.size())));
    EXPECT_TRUE(mgtd.wait_log("path_status  1 0 27 0 1 \n"));
    EXPECT_TRUE(mgtd.wait_log("path_status  2 0 27 0 1 \n"));

    // The event file, read by the independent reader.
    for (const char *arg :
         {"lun 3 is activated on adapter 1 (1:0:2:3) ", "lun 3 is deactivated on adapter 1 (1:0:2:3) ",
          "lun 0 is activated on adapter 1 (1:0:27:0) ", "lun 0 is activated on adapter 2 (2:0:27:0) "})
        EXPECT_EQ(1, path_status_events(root.path(), arg)) << arg;
}
