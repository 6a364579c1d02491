/*
 * Checks a simulated SAN by feeding it XML descriptions and raw SCSI commands, then comparing
 * status, sense bytes, returned data and the backing file. A test writes its description into a
 * temporary sysroot, loads it into a san_desc, opens a san_t from that and sends commands that
 * carry a unit index, a path index and a CDB. State lives in the opened san_t: medium, buffers,
 * reservations, faults and controller ownership persist between the steps of one test, so the
 * order of steps matters. Several replies are also decoded by external tools, which gives a second
 * opinion on the byte layouts.
 */
#include "san.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <thread>

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"

namespace {

// One disk of 1 MiB, which is 2048 blocks of 512 bytes, so the last LBA is 2047. The tests address
// its paths by position: path 0 is adapter 1, and path 1 is adapter 2 with target port 7. The hex
// of a vpd or mode element includes the page's own header.
const char *kDisk = R"(<?xml version="1.0"?>
<san>
  <disk name="d0" backing="/var/san/d0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100"
        serial="SER0001" capacity="1M" guid="00112233445566778899aabbccddeeff">
    <designator type="naa" hex="600a0b8000112233445566778899aabb"/>
    <designator type="eui64" hex="0011223344556677"/>
    <vpd page="c0" hex="00c0000401020304"/>
    <mode page="20" hex="2006 010203040506"/>
    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0" port="7"/>
  </disk>
</san>
)";

// Fixture that gives each test its own sysroot, description and opened SAN. The destructor body
// closes the SAN before the members go, so the sysroot outlives it. In a test that loads nothing,
// san is still null when it reaches san_close.
struct SanUnitTest : ::testing::Test {
    BvTestSysroot root;
    // Kept as a member because tests read the parsed units, paths and faults from it after load
    // has returned.
    san_desc desc;
    san_t *san = nullptr;
    // Writes through root.sub but reads through san_desc_path(), so both must resolve to the same
    // file in the sysroot. An ASSERT here leaves load alone, not the calling test; san then stays
    // null and exec returns an untouched status. The last argument of san_desc_load is true
    // because the tests write no backing file first; RefusesEntitiesAndMissingBacking shows the
    // refusal without it.
    void load(const char *xml) {
        bvtest_write_file(root.sub("/etc/san.xml"), xml);
        std::string err;
        ASSERT_EQ(0, san_desc_load(san_desc_path(), &desc, &err, true)) << err;
        san = san_open(desc, &err);
        ASSERT_NE(nullptr, san) << err;
    }
    ~SanUnitTest() override { san_close(san); }

    // Sends one command to unit 0 and blocks until it is done. The size of the vector passed in is
    // the room offered for the transfer, and in takes precedence if both buffers are given. A
    // command without data leaves the iovec out.
    san_status exec(int path, std::vector<uint8_t> cdb, std::vector<uint8_t> *in = nullptr,
                    std::vector<uint8_t> *out = nullptr) {
        san_status st;
        // Keeps a test whose load failed from sending commands to a null SAN; its own checks then
        // run on a default status.
        if (!san) return st;
        struct iovec v {};
        san_io io;
        if (in) {
            v = {in->data(), in->size()};
            io.dir = SAN_DIR_IN;
        } else if (out) {
            v = {out->data(), out->size()};
            io.dir = SAN_DIR_OUT;
        }
        if (in || out) io.iov = &v, io.iovcnt = 1;
        san_exec(san, 0, path, cdb.data(), uint32_t(cdb.size()), io, &st);
        // Shrinks the caller's vector to what was delivered, so its size can be checked. It also
        // shrinks the room for the next command: after a 96-byte INQUIRY the vector holds 96
        // bytes, which is why tests call assign before they reuse it.
        if (in) in->resize(st.xfer);
        return st;
    }
};

// Runs a table of descriptions through the loader, each with one defect, and matches the message
// it gives. Cases that expect ":3:" have a line break in front of the faulty element, which proves
// that the reported line is the element's own and not the start of the document.
TEST(SanDescTest, RefusesBadDescriptionsWithFileAndLine) {
    BvTestSysroot root;
    struct Case {
        const char *body;  // placed after a first line, so line numbers start at 2
        // Text that must occur somewhere in the error message; a case without such text has to
        // load.
        const char *want;
    } cases[] = {
        {"<san><bogus/></san>", ":2: unknown element <bogus>"},
        {"<san>\n<disk name='a' backing='/var/a' capacity='1M' colour='red'><path adapter='0' channel='0' "
         "id='0' "
         "lun='0'/></disk></san>",
         ":3: unknown attribute 'colour'"},
        {"<san><disk name='a' backing='/var/a' capacity='1M'><path adapter='0' channel='0' id='0' "
         "lun='0'/></disk>\n"
         "<disk name='b' backing='/var/b' capacity='1M'><path adapter='0' channel='0' id='0' "
         "lun='0'/></disk></san>",
         ":3: path 0:0:0:0 already belongs to a"},
        {"<san><disk name='a' backing='/var/a' capacity='1M' guid='00112233445566778899aabbccddeeff'><path "
         "adapter='0' channel='0' id='0' lun='0'/></disk>\n<disk name='b' backing='/var/b' capacity='1M' "
         "guid='00112233-4455-6677-8899-aabbccddeeff'><path adapter='0' channel='0' id='1' "
         "lun='0'/></disk></san>",
         ":3: GUID of 'b' used twice"},
        {"<san><disk name='a' backing='/var/a' capacity='1M'>\n<vpd page='c0' hex='00c0 0x01'/><path "
         "adapter='0' "
         "channel='0' id='0' lun='0'/></disk></san>",
         ":3: bad hex in 'hex'"},
        {"<san><disk name='a' backing='/var/small' capacity='1M'><path adapter='0' channel='0' id='0' "
         "lun='0'/></disk></san>",
         "holds 4096 bytes, the unit needs 1048576"},
        {"<san><disk name='a' backing='/var/a' capacity='1M' family='nosuch'><path adapter='0' channel='0' "
         "id='0' "
         "lun='0'/></disk></san>",
         "unknown family 'nosuch'"},
        {"<san><disk name='a' backing='/var/a' capacity='1000'><path adapter='0' channel='0' id='0' "
         "lun='0'/></disk></san>",
         "capacity must be a positive multiple"},
        {"<san><tape name='t'>\n<inquiry offset='32' text='ABCD'/><path adapter='0' channel='0' id='0' "
         "lun='0'/></tape></san>",
         ":3: INQUIRY bytes below 36 come from the unit's attributes"},
        {"<san><tape name='t'><inquiry offset='36' text='ABCD'/><inquiry offset='39' hex='00'/><path "
         "adapter='0' channel='0' id='0' lun='0'/></tape></san>",
         "<inquiry> bytes overlap"},
        {"<san><tape name='t'><inquiry offset='250' text='ABCDEF'/><path adapter='0' channel='0' id='0' "
         "lun='0'/></tape></san>",
         "INQUIRY data ends past byte 254"},
        {"<san><tape name='t'><path adapter='0' channel='0' id='0' lun='0'/><fault kind='busy' key='5'/>"
         "</tape></san>",
         "'key' applies to sense faults only"},
        {"<san><tape name='t'><path adapter='0' channel='0' id='0' lun='0'/><fault kind='busy' info='5'/>"
         "</tape></san>",
         "'info' applies to sense faults only"},
        {"<san><tape name='t'><path adapter='0' channel='0' id='0' lun='0'/><fault kind='host-status'/>"
         "</tape></san>",
         "missing attribute 'status'"},
        {"<san><tape name='t'><path adapter='0' channel='0' id='0' lun='0'/><fault kind='busy' status='2'/>"
         "</tape></san>",
         "'status' applies to host-status faults only"},
        {"<san><tape name='t'><path adapter='0' channel='0' id='0' lun='0'/><fault kind='busy' torn='true'/>"
         "</tape></san>",
         "'torn' applies to medium errors only"},
        {"<san><tape name='t'><path adapter='0' channel='0' id='0' lun='0'/><fault kind='busy' opcode='1FF'/>"
         "</tape></san>",
         "bad hex number in 'opcode'"},
        {"<san><tape name='t'><path adapter='0' channel='0' id='0' lun='16384'/></tape></san>",
         "bad number in 'lun'"},
        {"<san><tape name='t'><path adapter='0' channel='0' id='0' lun='1' attached='maybe'/></tape></san>",
         "bad 'attached' maybe"},
        {"<san><tape name='t'><path adapter='0' channel='0' id='0' lun='1' queue_depth='0'/></tape></san>",
         "'queue_depth' starts at 1"},
        {"<san><disk name='a' backing='/var/a' capacity='1M' heads='0'><path adapter='0' channel='0' id='0' "
         "lun='0'/></disk></san>",
         "'heads' and 'sectors' start at 1"},
        {"<san><kernel qscsi_max_sectors='8192'/></san>", "bad number in 'qscsi_max_sectors'"},
        {"<san><kernel release='2.4 x'/></san>", "'release' must be printable ASCII without blanks"},
        {"<san><kernel modules='sg;rm'/></san>", "'modules' holds blank-separated module names"},
        {"<san><fcport host='1' state='0' wwpn='2100'/></san>", "a WWPN is 16 hex digits"},
        {"<san><fcport host='1' state='0' wwpn='2100000000000001'/>\n<fcport host='2' state='0' "
         "wwpn='2100000000000001'/></san>",
         ":3: WWPN given twice"},
        {"<san><tape name='t'><path adapter='0' channel='0' id='0' lun='256'/></tape>\n<tape name='u'><path "
         "adapter='0' channel='0' id='0' lun='0'/></tape></san>",
         ""},   // LUN 256 and LUN 0 are two paths: this one loads (checked below)
    };
    // The case with capacity 1M points at this file: 4096 bytes are there and 1024 * 1024 =
    // 1048576 are needed, the two figures its message must quote.
    bvtest_write_file(root.sub("/var/small"), std::string(4096, 'x'));
    for (auto &c : cases) {
        std::string p = root.sub("/etc/san.xml");
        bvtest_write_file(p, std::string("<?xml version='1.0'?>\n") + c.body);
        // A fresh description for each case, so nothing parsed from an earlier one can cause or
        // hide an error.
        san_desc d;
        std::string err;
        if (!*c.want) {
            EXPECT_EQ(0, san_desc_load(p, &d, &err, true)) << err;
            continue;
        }
        EXPECT_EQ(-1, san_desc_load(p, &d, &err, true)) << c.body;
        // The path and the expected text are searched for separately, so their order in the
        // message is left open.
        EXPECT_NE(std::string::npos, err.find(p)) << err;
        EXPECT_NE(std::string::npos, err.find(c.want)) << err;
    }
    // The small file was neither grown nor truncated.
    struct stat st;
    ASSERT_EQ(0, stat(root.sub("/var/small").c_str(), &st));
    EXPECT_EQ(4096, st.st_size);
}

// Checks two refusals with the last argument of san_desc_load left at its default: a document that
// declares an external entity, and a disk whose backing file does not exist.
TEST(SanDescTest, RefusesEntitiesAndMissingBacking) {
    BvTestSysroot root;
    std::string p = root.sub("/etc/san.xml");
    bvtest_write_file(
        p, "<?xml version='1.0'?>\n<!DOCTYPE san [<!ENTITY x SYSTEM 'file:///etc/passwd'>]>\n<san>&x;</san>");
    san_desc d;
    std::string err;
    EXPECT_EQ(-1, san_desc_load(p, &d, &err));
    // Replaces the first document at the same path. Nothing has created /var/none in this sysroot,
    // so the message must say that the file is missing.
    bvtest_write_file(
        p,
        "<san><disk name='a' backing='/var/none' capacity='1M'><path adapter='0' channel='0' id='0' "
        "lun='0'/></disk></san>");
    EXPECT_EQ(-1, san_desc_load(p, &d, &err));
    EXPECT_NE(std::string::npos, err.find("missing")) << err;
}

// Reads the INQUIRY data and the vital product data pages and has sg_inq and sg_vpd decode them,
// so that the layout is judged by a decoder other than the test's own byte offsets.
TEST_F(SanUnitTest, IdentityPagesDecodeWithSgUtils) {
    load(kDisk);
    std::vector<uint8_t> d(255);
    ASSERT_EQ(0, exec(0, {0x12, 0, 0, 0, 255, 0}, &d).scsi_status);
    ASSERT_EQ(96u, d.size());
    // The tool reads a text dump, so the reply is written out as hex first. The same file name
    // serves each decode in turn, and each run finishes before the next dump replaces it.
    std::string t =
        bvtest_run("sg_inq --inhex=" + bvtest_hexfile(root.sub("/tmp/data.hex"), d.data(), d.size()));
    EXPECT_NE(std::string::npos, t.find("Vendor identification: ARRAYCO")) << t;
    EXPECT_NE(std::string::npos, t.find("Product identification: RAID LUN")) << t;
    EXPECT_NE(std::string::npos, t.find("Product revision level: 0100")) << t;
    EXPECT_NE(std::string::npos, t.find("MultiP=1")) << t;

    d.assign(255, 0);
    ASSERT_EQ(0, exec(0, {0x12, 1, 0x00, 0, 255, 0}, &d).scsi_status);
    // Four header bytes, the last of which counts the pages, then the page codes in ascending
    // order. C0h is listed because the description has a vpd element for it.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 4, 0x00, 0x80, 0x83, 0xC0}), d);

    d.assign(255, 0);
    ASSERT_EQ(0, exec(0, {0x12, 1, 0x80, 0, 255, 0}, &d).scsi_status);
    t = bvtest_run("sg_vpd --inhex=" + bvtest_hexfile(root.sub("/tmp/data.hex"), d.data(), d.size()));
    EXPECT_NE(std::string::npos, t.find("SER0001")) << t;

    d.assign(255, 0);
    // Sent on path 1 because that is the path with port="7" in the description; the relative
    // target port in page 83h depends on the path that asks.
    ASSERT_EQ(0, exec(1, {0x12, 1, 0x83, 0, 255, 0}, &d).scsi_status);
    t = bvtest_run("sg_vpd --inhex=" + bvtest_hexfile(root.sub("/tmp/data.hex"), d.data(), d.size()));
    EXPECT_NE(std::string::npos, t.find("0x600a0b8000112233445566778899aabb")) << t;
    EXPECT_NE(std::string::npos, t.find("0x0011223344556677")) << t;
    EXPECT_NE(std::string::npos, t.find("Relative target port: 0x7")) << t;

    d.assign(255, 0);
    ASSERT_EQ(0, exec(0, {0x12, 1, 0xC0, 0, 255, 0}, &d).scsi_status);
    // The description's hex 00c0000401020304 comes back byte for byte; its own header already
    // states a length of 4 for the bytes 01 to 04.
    EXPECT_EQ((std::vector<uint8_t>{0, 0xC0, 0, 4, 1, 2, 3, 4}), d);

    // Allocation length cuts; an unknown page and a page code without EVPD are refused.
    d.assign(255, 0);
    ASSERT_EQ(0, exec(0, {0x12, 0, 0, 0, 36, 0}, &d).scsi_status);
    EXPECT_EQ(36u, d.size());
    d.assign(255, 0);
    san_status st = exec(0, {0x12, 1, 0xC1, 0, 255, 0}, &d);
    EXPECT_EQ(2, st.scsi_status);
    // In fixed-format sense data byte 12 is the additional sense code; 24h means an invalid field
    // in the CDB.
    EXPECT_EQ(0x24, st.sense[12]);
    st = exec(0, {0x12, 0, 0x80, 0, 255, 0}, &d);
    EXPECT_EQ(0x24, st.sense[12]);
}

// Follows data from a write to a read and into the backing file, then covers command errors, mode
// pages and the unit's data buffer.
TEST_F(SanUnitTest, MediumAccessAndCommandErrors) {
    load(kDisk);
    std::vector<uint8_t> out(1024), in(1024);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7);
    // WRITE(10) of two blocks at LBA 10 on path 0. The READ(16) after it uses path 1, so equal
    // data also proves that both paths reach one medium.
    ASSERT_EQ(0, exec(0, {0x2A, 0, 0, 0, 0, 10, 0, 0, 2, 0}, nullptr, &out).scsi_status);
    ASSERT_EQ(0, exec(1, {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 2, 0, 0}, &in).scsi_status);
    EXPECT_EQ(out, in);
    std::ifstream f(root.sub("/var/san/d0.img"), std::ios::binary);
    // Block n stands at byte n * 512 of the backing file with no header before it, so LBA 10
    // starts at byte 5120.
    f.seekg(10 * 512);
    std::vector<uint8_t> file(1024);
    f.read(reinterpret_cast<char *>(file.data()), 1024);
    EXPECT_EQ(out, file);

    std::vector<uint8_t> cap(8);
    ASSERT_EQ(0, exec(0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &cap).scsi_status);
    // READ CAPACITY(10) returns the last block address and not the count: 1048576 / 512 - 1 =
    // 2047.
    EXPECT_EQ(2047u, load_be32(&cap[0]));
    EXPECT_EQ(512u, load_be32(&cap[4]));

    // Commands that must end in CHECK CONDITION with this sense key and additional sense code. The
    // first starts at 07FFh = 2047, the last block, and asks for two blocks. The fourth reads the
    // buffer at offset 010000h = 65536, the first byte past its end.
    struct Case {
        std::vector<uint8_t> cdb;
        uint8_t key, asc;
    } cases[] = {
        {{0x28, 0, 0, 0, 0x07, 0xFF, 0, 0, 2, 0}, 5, 0x21},  // runs past the last block
        {{0xE7, 0, 0, 0, 0, 0}, 5, 0x20},                    // unknown opcode
        {{0x1A, 0, 0x15, 0, 255, 0}, 5, 0x24},               // mode page not there
        {{0x3C, 2, 0, 0x01, 0, 0, 0, 0, 1, 0}, 5, 0x24},     // past the 64 KiB buffer
    };
    for (auto &c : cases) {
        in.assign(1024, 0);
        san_status st = exec(0, c.cdb, &in);
        EXPECT_EQ(2, st.scsi_status);
        // Compares the whole of sense byte 2, so the flag bits above the key must be clear too.
        EXPECT_EQ(c.key, st.sense[2]);
        EXPECT_EQ(c.asc, st.sense[12]);
    }

    // Mode pages: all pages carry caching, control and the described page 20h.
    in.assign(255, 0);
    // MODE SENSE(6) with the bit set that leaves out block descriptors and page code 3Fh, which
    // asks for all pages.
    ASSERT_EQ(0, exec(0, {0x1A, 0x08, 0x3F, 0, 255, 0}, &in).scsi_status);
    ASSERT_GE(in.size(), 4u);
    // The first byte of the mode data counts the bytes that follow it, so it is one less than the
    // size.
    EXPECT_EQ(in.size() - 1, in[0]);
    // The caching page 08h, 18 bytes long, with its write cache bit (04h) set. The search ignores
    // where the page stands, so the order of pages is not fixed by this test.
    std::vector<uint8_t> want = {0x08, 18, 0x04};
    EXPECT_NE(in.end(), std::search(in.begin(), in.end(), want.begin(), want.end()));
    want = {0x20, 6, 1, 2, 3, 4, 5, 6};
    EXPECT_NE(in.end(), std::search(in.begin(), in.end(), want.begin(), want.end()));

    // WRITE BUFFER and READ BUFFER mode 2 share the unit's buffer.
    std::vector<uint8_t> wb = {9, 8, 7, 6};
    // Four bytes at buffer offset 16: the CDB holds the offset in bytes 3 to 5 and the length in
    // bytes 6 to 8. They are read back on path 1, so the buffer belongs to the unit and not to a
    // path.
    ASSERT_EQ(0, exec(0, {0x3B, 2, 0, 0, 0, 16, 0, 0, 4, 0}, nullptr, &wb).scsi_status);
    in.assign(4, 0);
    ASSERT_EQ(0, exec(1, {0x3C, 2, 0, 0, 0, 16, 0, 0, 4, 0}, &in).scsi_status);
    EXPECT_EQ(wb, in);
}

// Arms faults one after another and checks whom they hit. A san_fault starts with its kind, unit
// and path, where path -1 matches whichever path is used. Faults that are neither cleared nor
// spent stay armed, so later steps have to work around the earlier ones.
TEST_F(SanUnitTest, FaultsPerPathAndCount) {
    load(kDisk);
    std::vector<uint8_t> in(8 * 512);
    san_fault mf{SAN_F_MEDIUM_ERROR, 0, -1};
    // Both ends of the range belong to it, so first = last = 103 is a single bad block. The read
    // of LBA 100 to 107 below covers it.
    mf.lba_first = mf.lba_last = 103;
    int id = san_fault_add(san, mf);
    san_status st = exec(0, {0x28, 0, 0, 0, 0, 100, 0, 0, 8, 0}, &in);
    ASSERT_EQ(2, st.scsi_status);
    std::string t = bvtest_sense_text(st.sense, st.sense_len);
    EXPECT_NE(std::string::npos, t.find("Unrecovered read error")) << t;
    // The information field names the block that failed, 103 = 67h, and not the start of the
    // transfer at 100.
    EXPECT_NE(std::string::npos, t.find("Info fld=0x67 [103]")) << t;
    // Writing over it reports a write error; reads outside the range pass.
    std::vector<uint8_t> out(512);
    st = exec(0, {0x2A, 0, 0, 0, 0, 103, 0, 0, 1, 0}, nullptr, &out);
    // The same fault gives additional sense code 0Ch, write error, when a write meets it.
    EXPECT_EQ(0x0C, st.sense[12]);
    in.assign(512, 0);
    EXPECT_EQ(0, exec(0, {0x28, 0, 0, 0, 0, 104, 0, 0, 1, 0}, &in).scsi_status);
    san_fault_clear(san, id);
    // The one-block read above left the vector at 512 bytes, so it needs its room for eight blocks
    // back.
    in.assign(8 * 512, 0);
    EXPECT_EQ(0, exec(0, {0x28, 0, 0, 0, 0, 100, 0, 0, 8, 0}, &in).scsi_status);

    // A path-down fault on the second path leaves the first one working; a unit attention hits twice.
    san_fault pd{SAN_F_PATH_DOWN, 0, 1};
    san_fault_add(san, pd);
    // A path that is down shows as host status 1. This fault has no count and is not cleared, so
    // the rest of the test keeps to path 0.
    EXPECT_EQ(1, exec(1, {0, 0, 0, 0, 0, 0}).host_status);
    EXPECT_EQ(0, exec(0, {0, 0, 0, 0, 0, 0}).host_status);
    san_fault ua{SAN_F_UNIT_ATTENTION, 0, 0};
    // With a count of 2 the fault fails two commands and is then spent. The INQUIRY in between
    // must not use up one of them, or the second round of the loop would already pass.
    ua.count = 2;
    san_fault_add(san, ua);
    in.assign(36, 0);
    EXPECT_EQ(0, exec(0, {0x12, 0, 0, 0, 36, 0}, &in).scsi_status);  // INQUIRY is not hit
    for (int i = 0; i < 2; ++i) {
        st = exec(0, {0, 0, 0, 0, 0, 0});
        EXPECT_EQ(6, st.sense[2]);
        // Sense key 6 with 29h is the unit attention for a power-on or reset.
        EXPECT_EQ(0x29, st.sense[12]);
    }
    EXPECT_EQ(0, exec(0, {0, 0, 0, 0, 0, 0}).scsi_status);
    san_fault nr{SAN_F_NOT_READY, 0, -1};
    nr.count = 1;
    san_fault_add(san, nr);
    st = exec(0, {0, 0, 0, 0, 0, 0});
    t = bvtest_sense_text(st.sense, st.sense_len);
    EXPECT_NE(std::string::npos, t.find("becoming ready")) << t;
}

// A counted fault: writes of the range let two through, fail the third and pass after; reads of the
// range and writes elsewhere are not its events. The counting mode fails none and counts them.
TEST_F(SanUnitTest, CountedFaultSkipsCountsAndKeepsItsFigure) {
    load(kDisk);
    std::vector<uint8_t> out(512), in(512);
    // One-block WRITE(10). The LBA parameter is a single byte, which is enough for the blocks this
    // test uses.
    auto write_at = [&](uint8_t lba) { return exec(0, {0x2A, 0, 0, 0, 0, lba, 0, 0, 1, 0}, nullptr, &out); };
    san_fault f{SAN_F_MEDIUM_ERROR, 0, -1};
    f.lba_first = 10;
    f.lba_last = 19;
    f.opcode = 0x2A;
    // The first two matching commands pass and the third fails. Only writes count because of the
    // opcode 2Ah, and only blocks 10 to 19 because of the range.
    f.skip = 2;
    f.count = 1;
    int id = san_fault_add(san, f);
    EXPECT_EQ(0, exec(0, {0x28, 0, 0, 0, 0, 10, 0, 0, 1, 0}, &in).scsi_status);
    EXPECT_EQ(0, write_at(30).scsi_status);
    std::vector<int> status;
    // Writes LBA 10, 11, 12, 13 and 14, all in the range: two are skipped, the write of 12 fails
    // and the last two find the fault spent.
    for (int i = 0; i < 5; ++i) status.push_back(write_at(uint8_t(10 + i)).scsi_status);
    EXPECT_EQ((std::vector<int>{0, 0, 2, 0, 0}), status);
    EXPECT_EQ(0, san_fault_left(san, id));
    // The figure includes the two skipped commands and the failed one, but not the two writes that
    // came after the fault was spent.
    EXPECT_EQ(3, san_fault_seen(san, id));   // spent at the third
    san_fault_clear(san, id);
    // Clearing a fault drops its figure as well, so it has to be read before the clear.
    EXPECT_EQ(0, san_fault_seen(san, id));

    san_fault c{SAN_F_NOT_READY, 0, -1};
    // A counting fault observes its events without failing them; the four writes below return good
    // status although the kind is not ready.
    c.counting = true;
    id = san_fault_add(san, c);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0, write_at(uint8_t(40 + i)).scsi_status);
    EXPECT_EQ(0, exec(0, {0x12, 0, 0, 0, 36, 0}, &in).scsi_status);   // identity commands are exempt
    EXPECT_EQ(4, san_fault_seen(san, id));
    // No count was set on this fault, and -1 is what san_fault_left gives then, as opposed to 0
    // for a spent one.
    EXPECT_EQ(-1, san_fault_left(san, id));
    // With -1 in place of the id the fault is removed without being named.
    san_fault_clear(san, -1, 0);
    EXPECT_EQ(0, san_fault_seen(san, id));
}

// Parks a read in a second thread and checks what the SAN still does meanwhile, then what the
// parked read meets on release.
TEST_F(SanUnitTest, HoldKeepsItsCommandsUntilClearedAndOpcodesFilter) {
    load(kDisk);
    // A hold of one command of one opcode on one path: that command waits until the hold is cleared,
    // then meets the faults standing by then; other opcodes, paths and later commands pass.
    san_fault hold{SAN_F_HOLD, 0, 0};
    hold.opcode = 0x28, hold.count = 1;
    int id = san_fault_add(san, hold);
    // Atomic because the main thread looks at it while the other one may be writing it. The plain
    // status held needs no such care, as it is read only after the join.
    std::atomic<bool> done{false};
    san_status held;
    std::thread t([&] {
        std::vector<uint8_t> in(512);
        held = exec(0, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, &in);
        done = true;
    });
    // Waits, up to about two seconds, until the hold has taken the thread's read. Without this
    // wait the main thread's own read on path 0 could arrive first, be held itself and leave
    // nobody to clear the hold.
    for (int i = 0; i < 2000 && san_fault_left(san, id) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(0, san_fault_left(san, id));
    std::vector<uint8_t> in(512);
    EXPECT_EQ(0, exec(0, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, &in).scsi_status);  // the hold has its one
    EXPECT_EQ(0, exec(1, {0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, &in).scsi_status);
    EXPECT_EQ(0, exec(0, {0, 0, 0, 0, 0, 0}).scsi_status);
    EXPECT_FALSE(done);
    // Armed after the read was parked, and cut to reads on path 0 with a count of 1, so the parked
    // read is the one that should use it up.
    san_fault down{SAN_F_PATH_DOWN, 0, 0};
    down.opcode = 0x28, down.count = 1;
    san_fault_add(san, down);
    EXPECT_EQ(0, exec(0, {0, 0, 0, 0, 0, 0}).host_status);  // TEST UNIT READY is not its opcode
    san_fault_clear(san, id);
    t.join();
    // Host status 1 shows that faults are judged at release: the path-down fault did not exist yet
    // when this read was sent.
    EXPECT_EQ(1, held.host_status);
    in.assign(512, 0);
    EXPECT_EQ(0, exec(0, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, &in).host_status);  // spent
}

// A nowait command runs only as plain medium access of a file-backed disk that nothing holds or
// fails; anything else is left undone for a thread that may wait, with would_block.
TEST_F(SanUnitTest, NowaitRunsOnlyPlainMediumAccessOfAFileDisk) {
    load(kDisk);
    // Sends to unit 0 on path 0 with nowait set. Unlike exec it leaves the buffer at its size, so
    // a refused command does not take away the room for the next one.
    auto run = [&](std::vector<uint8_t> cdb, std::vector<uint8_t> *buf, bool in) {
        san_status st;
        struct iovec v {};
        san_io io;
        io.nowait = true;
        if (buf) {
            v = {buf->data(), buf->size()};
            io.dir = in ? SAN_DIR_IN : SAN_DIR_OUT;
            io.iov = &v, io.iovcnt = 1;
        }
        san_exec(san, 0, 0, cdb.data(), uint32_t(cdb.size()), io, &st);
        return st;
    };
    std::vector<uint8_t> out(1024), in(1024);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 5 + 1);
    san_status st = run({0x2A, 0, 0, 0, 0, 20, 0, 0, 2, 0}, &out, false);
    ASSERT_FALSE(st.would_block);
    ASSERT_EQ(0, st.scsi_status);
    st = run({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0, 2, 0, 0}, &in, true);  // in the page cache now
    ASSERT_FALSE(st.would_block);
    EXPECT_EQ(1024u, st.xfer);
    EXPECT_EQ(out, in);

    // Blocks the page cache lacks: not read, nothing delivered; a command that may wait reads them.
    std::string file = root.sub("/var/san/d0.img");
    // Copies nothing. The nocache flag asks the kernel to drop the file's cached pages, fdatasync
    // first writes dirty ones out since these could not be dropped, and notrunc keeps dd from
    // emptying the file.
    bvtest_run("dd if=/dev/null of=" + file + " oflag=nocache conv=notrunc,fdatasync count=0 status=none");
    st = run({0x28, 0, 0, 0, 0, 20, 0, 0, 2, 0}, &in, true);
    EXPECT_TRUE(st.would_block);
    EXPECT_EQ(0u, st.xfer);
    in.assign(1024, 0);
    // This read may wait, so it fetches the blocks from the file. It also brings them back into
    // the page cache, which the last check of this test relies on.
    EXPECT_EQ(0, exec(0, {0x28, 0, 0, 0, 0, 20, 0, 0, 2, 0}, &in).scsi_status);
    EXPECT_EQ(out, in);

    // Not medium access, or with a fault or a hold armed (even for another opcode or path): not run.
    std::vector<uint8_t> cap(8);
    // READ CAPACITY, SYNCHRONIZE CACHE and VERIFY in turn. VERIFY names the same blocks as the
    // reads but transfers no data to the host, and it is still left undone.
    EXPECT_TRUE(run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, &cap, true).would_block);
    EXPECT_TRUE(run({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, false).would_block);
    EXPECT_TRUE(run({0x2F, 0, 0, 0, 0, 20, 0, 0, 2, 0}, nullptr, false).would_block);
    for (san_fault_kind kind : {SAN_F_HOLD, SAN_F_MEDIUM_ERROR}) {
        san_fault f{kind, 0, 1};
        // Opcode 00h on path 1 matches neither the command nor the path that run uses, so the
        // refusal comes from a fault being armed at all.
        f.opcode = 0x00;
        int id = san_fault_add(san, f);
        in.assign(1024, 0);
        st = run({0x28, 0, 0, 0, 0, 20, 0, 0, 2, 0}, &in, true);
        EXPECT_TRUE(st.would_block) << kind;
        EXPECT_TRUE(run({0x2A, 0, 0, 0, 0, 20, 0, 0, 2, 0}, &out, false).would_block) << kind;
        san_fault_clear(san, id);
    }
    // The same read runs once the faults are gone. That shows that the refusals in the loop came
    // from the faults and not from missing cache pages.
    EXPECT_FALSE(run({0x28, 0, 0, 0, 0, 20, 0, 0, 2, 0}, &in, true).would_block);
}

// Treats each path as a separate initiator: registrations, persistent reservations and RESERVE(6)
// all belong to the path that sent them. The steps build on each other, from two registrations
// through a reservation and a preempt to a clear.
TEST_F(SanUnitTest, ReservationsUsePathAsNexus) {
    load(kDisk);
    // PERSISTENT RESERVE OUT with its 24-byte parameter list: the sender's present key stands at
    // byte 0 and the service action's key at byte 8, both big-endian. The service actions used are
    // 0 register, 1 reserve, 3 clear and 4 preempt.
    auto pr_out = [&](int path, int sa, int type, uint64_t key, uint64_t sakey) {
        std::vector<uint8_t> p(24, 0);
        store_be64(&p[0], key);
        store_be64(&p[8], sakey);
        return exec(path, {0x5F, uint8_t(sa), uint8_t(type), 0, 0, 0, 0, 0, 24, 0}, nullptr, &p);
    };
    std::vector<uint8_t> blk(512);
    // A path without a registration gives 0 as its present key; the new key goes into the second
    // field.
    ASSERT_EQ(0, pr_out(0, 0, 0, 0, 0xAA).scsi_status);
    ASSERT_EQ(0, pr_out(1, 0, 0, 0, 0xBB).scsi_status);
    EXPECT_EQ(0x18, pr_out(1, 0, 0, 0x11, 0xCC).scsi_status);  // wrong key
    ASSERT_EQ(0, pr_out(0, 1, 1, 0xAA, 0).scsi_status);        // write exclusive
    // Status 18h is RESERVATION CONFLICT. Path 1 is registered, but write exclusive of type 1 lets
    // just the holder write; reading stays open to others, as the next line shows.
    EXPECT_EQ(0x18, exec(1, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, nullptr, &blk).scsi_status);
    EXPECT_EQ(0, exec(1, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, &blk).scsi_status);
    EXPECT_EQ(0, exec(0, {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, nullptr, &blk).scsi_status);

    std::vector<uint8_t> in(64);
    ASSERT_EQ(0, exec(1, {0x5E, 0, 0, 0, 0, 0, 0, 0, 64, 0}, &in).scsi_status);
    // READ KEYS returns an 8-byte header and 8 bytes for each key: 8 + 2 * 8 = 24. The length
    // field counts the keys alone, hence 16.
    ASSERT_EQ(24u, in.size());
    EXPECT_EQ(16u, load_be32(&in[4]));
    EXPECT_EQ(0xAAu, load_be64(&in[8]));
    in.assign(64, 0);
    ASSERT_EQ(0, exec(1, {0x5E, 1, 0, 0, 0, 0, 0, 0, 64, 0}, &in).scsi_status);
    EXPECT_EQ(0xAAu, load_be64(&in[8]));
    // READ RESERVATION gives the holder's key at byte 8, and scope and type in byte 21; 1 is write
    // exclusive.
    EXPECT_EQ(1, in[21]);
    // Preempting moves the reservation to path 1.
    ASSERT_EQ(0, pr_out(1, 4, 3, 0xBB, 0xAA).scsi_status);
    // The preempt also changed the type to 3, exclusive access, so now even a read from path 0
    // conflicts, where reads passed before.
    EXPECT_EQ(0x18, exec(0, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, &blk).scsi_status);
    ASSERT_EQ(0, pr_out(1, 3, 0, 0xBB, 0).scsi_status);  // clear
    EXPECT_EQ(0, exec(0, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, &blk).scsi_status);

    // RESERVE(6) is per path; RELEASE from another path leaves it.
    ASSERT_EQ(0, exec(0, {0x16, 0, 0, 0, 0, 0}).scsi_status);
    EXPECT_EQ(0x18, exec(1, {0x00, 0, 0, 0, 0, 0}).scsi_status);
    // Releasing a reservation one does not hold returns good status, so the status alone does not
    // tell whether it was freed; the TEST UNIT READY after it does.
    EXPECT_EQ(0, exec(1, {0x17, 0, 0, 0, 0, 0}).scsi_status);
    EXPECT_EQ(0x18, exec(1, {0x00, 0, 0, 0, 0, 0}).scsi_status);
    EXPECT_EQ(0, exec(0, {0x17, 0, 0, 0, 0, 0}).scsi_status);
    EXPECT_EQ(0, exec(1, {0x00, 0, 0, 0, 0, 0}).scsi_status);
}

// Registers a family with its own command hook, INQUIRY hook and per-unit state, and checks that
// the hooks come first while unclaimed commands still reach the generic code.
TEST_F(SanUnitTest, FamilyHookRunsBeforeTheGenericResponder) {
    // Static, so the registered pointer stays valid after the test returns.
    static const san_family_ops fam = {
        "test-family",
        [](san_t *, int, int path, const uint8_t *cdb, uint32_t, const san_io &, san_status *st,
           void *state) {
            ++*static_cast<int *>(state);
            // Returning false passes the command on to the generic responder; returning true means
            // that the status filled in here is the answer. The INQUIRY below depends on the
            // first, the opcode D0h on the second.
            if (cdb[0] != 0xD0) return false;
            // Gives the two paths different results, so the test can tell that the hook receives
            // the path the command came in on.
            st->scsi_status = path == 0 ? 0 : 2;
            return true;
        },
        [](const san_unit &, int, int page, std::vector<uint8_t> &d, void *) {
            // Page -1 stands for the standard INQUIRY data. The write covers bytes 36 to 40
            // without growing the vector, so the data must already reach that far.
            if (page == -1) memcpy(&d[36], "OWNED", 5);
        },
        [](const san_unit &) -> void * { return new int(0); },
        [](void *s) { delete static_cast<int *>(s); },
    };
    // Has to come before load, because the loader refuses a description whose family is unknown.
    // Registering it a second time is an error.
    san_family_register(&fam);
    EXPECT_EQ(-1, san_family_register(&fam));
    std::string xml = kDisk;
    // Replacing zero characters inserts the text, so the disk element gains a family attribute in
    // front of guid.
    xml.replace(xml.find("guid="), 0, "family=\"test-family\" ");
    load(xml.c_str());
    EXPECT_EQ(0, exec(0, {0xD0, 0, 0, 0, 0, 0}).scsi_status);
    EXPECT_EQ(2, exec(1, {0xD0, 0, 0, 0, 0, 0}).scsi_status);
    std::vector<uint8_t> in(96);
    ASSERT_EQ(0, exec(0, {0x12, 0, 0, 0, 96, 0}, &in).scsi_status);
    EXPECT_EQ(0, memcmp(&in[36], "OWNED", 5));
}

}  // namespace

namespace {

// Three units, addressed by their order: 0 is the T300 disk, 1 a disk without page 83h, 2 a
// processor. The processor's fault is part of the description, so it is armed from the start and
// hits a single command.
const char *kFamilies = R"(<?xml version="1.0"?>
<san>
  <disk name="t3" backing="/var/san/t3.img" vendor="SUN" product="T300" capacity="1M" family="t300" page83="true">
    <inquiry offset="36" text="VENDOR-BYTES"/>
    <designator type="naa" hex="5000c50012345678"/>
    <path adapter="1" channel="0" id="0" lun="0" port="3"/>
  </disk>
  <disk name="old" backing="/var/san/old.img" vendor="OLDCO" capacity="1M" serial="S1" page83="false">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
  <processor name="ses" vendor="ENCLCO" product="SES">
    <inquiry offset="96" hex="01 02"/>
    <path adapter="1" channel="0" id="2" lun="0"/>
    <fault kind="sense" key="5" asc="37" ascq="0" count="1"/>
  </processor>
</san>
)";

}  // namespace

TEST_F(SanUnitTest, DescribedInquiryBytesPagesAndFamilies) {
    load(kFamilies);
    // Reads from a chosen unit, which exec cannot do as it is tied to unit 0. Returns the bytes
    // delivered and stores the status if the caller wants it.
    auto in = [&](int unit, std::vector<uint8_t> cdb, san_status *st = nullptr) {
        std::vector<uint8_t> d(255);
        struct iovec v {
            d.data(), d.size()
        };
        san_io io;
        io.dir = SAN_DIR_IN, io.iov = &v, io.iovcnt = 1;
        san_status s;
        san_exec(san, unit, 0, cdb.data(), uint32_t(cdb.size()), io, &s);
        if (st) *st = s;
        d.resize(s.xfer);
        return d;
    };
    // The vendor-specific bytes stand at 36; the T300 adds its per-path port descriptors to page 83h.
    std::vector<uint8_t> d = in(0, {0x12, 0, 0, 0, 255, 0});
    ASSERT_EQ(96u, d.size());
    EXPECT_EQ(0, memcmp(&d[36], "VENDOR-BYTES", 12));
    d = in(0, {0x12, 1, 0x83, 0, 255, 0});
    // Two designators of 8 and 6 bytes. The first is a relative target port of length 4 and value
    // 3, from port="3" in the description; the second has type 0Fh and 2 bytes of data.
    std::vector<uint8_t> want = {0x01, 0x04, 0, 4, 0, 0, 0, 3, 0x01, 0x0F, 0, 2, 1, 0};
    ASSERT_GE(d.size(), want.size());
    // Compares the end of the page, so the designators in front, such as the described NAA one, do
    // not matter here.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), d.end() - long(want.size())));
    EXPECT_EQ(d.size() - 4, load_be16(&d[2]));
    // A unit without page 83h neither lists nor answers it.
    EXPECT_EQ((std::vector<uint8_t>{0, 0, 0, 2, 0x00, 0x80}), in(1, {0x12, 1, 0x00, 0, 255, 0}));
    san_status st;
    in(1, {0x12, 1, 0x83, 0, 255, 0}, &st);
    EXPECT_EQ(0x24, st.sense[12]);
    // A processor with INQUIRY data grown to hold its bytes; a sense fault spares INQUIRY.
    d = in(2, {0x12, 0, 0, 0, 255, 0});
    // The described bytes stand at offsets 96 and 97, which grows the usual 96 bytes to 98.
    ASSERT_EQ(98u, d.size());
    EXPECT_EQ(3, d[0]);
    // The additional length leaves out the first five bytes: 98 - 5 = 93. It has to follow the
    // growth, or a reader would stop before the added bytes.
    EXPECT_EQ(93, d[4]);
    EXPECT_EQ(2, d[97]);
    std::string t =
        bvtest_run("sg_inq --inhex=" + bvtest_hexfile(root.sub("/tmp/data.hex"), d.data(), d.size()));
    EXPECT_NE(std::string::npos, t.find("Peripheral device type: processor")) << t;
    in(2, {0, 0, 0, 0, 0, 0}, &st);
    EXPECT_EQ(2, st.scsi_status);
    t = bvtest_sense_text(st.sense, st.sense_len);
    EXPECT_NE(std::string::npos, t.find("Sense key: Illegal Request")) << t;
    // The description writes asc="37" in decimal, which is 25h, the code for this text. An opcode
    // attribute is read as hex instead.
    EXPECT_NE(std::string::npos, t.find("Logical unit not supported")) << t;
    // The count of 1 is used up by the command before, so the same one now succeeds.
    in(2, {0, 0, 0, 0, 0, 0}, &st);
    EXPECT_EQ(0, st.scsi_status);
}

namespace {

// Units 0 to 3 are the Vantrix disk, the T300 and two MSA1000 volumes. In each, path 0 leads to
// controller 0 and path 1 to controller 1. The two volumes share their targets and differ in LUN,
// which the target-wide move needs.
const char *kControllers = R"(<?xml version="1.0"?>
<san>
  <disk name="vtx" backing="/var/san/vtx.img" vendor="VTX" capacity="1M" family="vantrix" serial="V1">
    <designator type="naa" hex="600a0b80001122330000000000000001"/>
    <vpd page="c0" hex="00 c0 00 04 02 00 00 00"/>
    <mode page="22" hex="22 02 ff ff"/>
    <path adapter="1" channel="0" id="0" lun="3" controller="0"/>
    <path adapter="1" channel="0" id="1" lun="3" controller="1"/>
  </disk>
  <disk name="t3" backing="/var/san/t3.img" vendor="SUN" product="T300" capacity="1M" family="t300">
    <path adapter="1" channel="0" id="2" lun="0" controller="0"/>
    <path adapter="1" channel="0" id="3" lun="0" controller="1"/>
  </disk>
  <disk name="msa0" backing="/var/san/msa0.img" vendor="COMPAQ" product="MSA1000 VOLUME" capacity="1M" family="msa1000">
    <path adapter="1" channel="0" id="4" lun="0" controller="0"/>
    <path adapter="1" channel="0" id="5" lun="0" controller="1"/>
  </disk>
  <disk name="msa1" backing="/var/san/msa1.img" vendor="COMPAQ" product="MSA1000 VOLUME" capacity="1M" family="msa1000">
    <path adapter="1" channel="0" id="4" lun="1" controller="0"/>
    <path adapter="1" channel="0" id="5" lun="1" controller="1"/>
  </disk>
</san>
)";

}  // namespace

// Walks three families through the same story: the unit starts on controller 0, a family-specific
// command sent on path 1 moves it, and the replies of both paths change sides. The last part gives
// a unit a new identity.
TEST_F(SanUnitTest, ControllersServeUnitsAndTheFamilysCommandMovesThem) {
    load(kControllers);
    // Sends to a chosen unit and path, with a scratch buffer if the caller gives none. Outgoing
    // data keeps its size, so one parameter list can be sent again.
    auto run_cmd = [&](int unit, int path, std::vector<uint8_t> cdb, std::vector<uint8_t> *data = nullptr,
                       bool out = false) {
        std::vector<uint8_t> room(255);
        std::vector<uint8_t> &d = data ? *data : room;
        struct iovec v {
            d.data(), d.size()
        };
        san_io io;
        io.dir = out ? SAN_DIR_OUT : SAN_DIR_IN, io.iov = &v, io.iovcnt = 1;
        san_status st;
        san_exec(san, unit, path, cdb.data(), uint32_t(cdb.size()), io, &st);
        if (!out) d.resize(st.xfer);
        return st;
    };
    // Reduces a status to SCSI status, sense key, additional code and qualifier. The mask drops
    // the flag bits that share a byte with the key.
    auto sense = [](const san_status &st) {
        return std::vector<int>{st.scsi_status, st.sense[2] & 0x0F, st.sense[12], st.sense[13]};
    };
    const std::vector<uint8_t> read10 = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, tur = {0, 0, 0, 0, 0, 0};
    // Byte 4 of page C0h as seen on the given path: 2 on the controller that owns the unit and 1
    // on the other. A reply too short to hold it gives -1, which equals neither.
    auto c0_byte4 = [&](int path) {
        std::vector<uint8_t> d(255);
        run_cmd(0, path, {0x12, 1, 0xC0, 0, 255, 0}, &d);
        return d.size() > 4 ? d[4] : -1;
    };
    // The last byte of the T300's page 83h, 0 on the owning controller's path and 1 on the other.
    auto port_state = [&](int path) {
        std::vector<uint8_t> d(255);
        run_cmd(1, path, {0x12, 1, 0x83, 0, 255, 0}, &d);
        return d.back();
    };

    // Vantrix: controller 0 serves; the other refuses medium access, answers identity and TEST UNIT READY.
    EXPECT_EQ(0, san_unit_owner(san, 0));
    EXPECT_EQ(2, c0_byte4(0));
    EXPECT_EQ(1, c0_byte4(1));
    EXPECT_EQ((std::vector<int>{2, 5, 0x04, 0x00}), sense(run_cmd(0, 1, read10)));
    EXPECT_EQ(0, run_cmd(0, 1, tur).scsi_status);
    // The move names the LUN of the path; another LUN is refused and moves nothing.
    std::vector<uint8_t> sel = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 2, 0, 0x22, 0x02, 0x01, 0x04};
    // A MODE SELECT(6) list of 16 bytes: a 4-byte header announcing an 8-byte block descriptor,
    // that descriptor, then page 22h with 2 bytes of data. The last byte is the LUN; 4 does not
    // match this path's lun="3".
    EXPECT_EQ((std::vector<int>{2, 5, 0x26, 0}), sense(run_cmd(0, 1, {0x15, 0, 0, 0, 16, 0}, &sel, true)));
    EXPECT_EQ(0, san_unit_owner(san, 0));
    sel[15] = 3;
    EXPECT_EQ(0, run_cmd(0, 1, {0x15, 0, 0, 0, 16, 0}, &sel, true).scsi_status);
    EXPECT_EQ(1, san_unit_owner(san, 0));
    EXPECT_EQ(1, c0_byte4(0));
    EXPECT_EQ(2, c0_byte4(1));
    EXPECT_EQ(0, run_cmd(0, 1, read10).scsi_status);
    // Ownership is exclusive: the path that served before is refused after the move.
    EXPECT_EQ(2, run_cmd(0, 0, read10).scsi_status);

    // T300: TEST UNIT READY is refused too; the port state follows the owner.
    EXPECT_EQ((std::vector<int>{2, 2, 0x04, 0x88}), sense(run_cmd(1, 1, tur)));
    EXPECT_EQ(0, port_state(0));
    EXPECT_EQ(1, port_state(1));
    // The T300's own opcode D0h moves the unit to the controller of the path that carried it, here
    // controller 1.
    EXPECT_EQ(0, run_cmd(1, 1, {0xD0, 0x03, 0, 0, 0, 0, 0, 0, 0, 0}).scsi_status);
    EXPECT_EQ(1, san_unit_owner(san, 1));
    EXPECT_EQ(1, port_state(0));
    EXPECT_EQ(0, port_state(1));
    EXPECT_EQ(0, run_cmd(1, 1, tur).scsi_status);

    // MSA1000: the move is taken only at LUN 0 of a target and moves every unit behind it.
    const std::vector<uint8_t> move = {0x27, 0, 0, 0, 0, 0, 0x83, 0, 0, 0};
    // Unit 3 is LUN 1 of its target, so it refuses the move with an invalid field and keeps its
    // owner.
    EXPECT_EQ((std::vector<int>{2, 5, 0x24, 0}), sense(run_cmd(3, 1, move)));
    EXPECT_EQ(0, san_unit_owner(san, 3));
    EXPECT_EQ((std::vector<int>{2, 5, 0x20, 0}), sense(run_cmd(3, 1, read10)));
    EXPECT_EQ(0, run_cmd(2, 1, move).scsi_status);
    EXPECT_EQ(1, san_unit_owner(san, 2));
    // The command went to unit 2, yet unit 3 moved with it because both sit behind the same
    // targets.
    EXPECT_EQ(1, san_unit_owner(san, 3));
    EXPECT_EQ(0, run_cmd(3, 1, read10).scsi_status);

    // A new identity behind the same paths: other identifiers, the same on both paths.
    std::vector<uint8_t> s0(255), n0(255), s1(255), n1(255), n2(255);
    run_cmd(0, 0, {0x12, 1, 0x80, 0, 255, 0}, &s0);
    run_cmd(0, 0, {0x12, 1, 0x83, 0, 255, 0}, &n0);
    ASSERT_EQ(0, san_change_identity(san, 0));
    // The description has four units, so index 9 does not exist and the call reports failure.
    EXPECT_EQ(-1, san_change_identity(san, 9));
    run_cmd(0, 0, {0x12, 1, 0x80, 0, 255, 0}, &s1);
    run_cmd(0, 0, {0x12, 1, 0x83, 0, 255, 0}, &n1);
    run_cmd(0, 1, {0x12, 1, 0x83, 0, 255, 0}, &n2);
    EXPECT_EQ("V1", std::string(s0.begin() + 4, s0.end()));
    // The serial number starts after the 4-byte page header. The new identity appends a suffix to
    // the described serial.
    EXPECT_EQ("V1.1", std::string(s1.begin() + 4, s1.end()));
    ASSERT_EQ(n0.size(), n1.size());
    EXPECT_NE(n0, n1);
    // 24 bytes are the page header (4), a designator header (4) and a 16-byte identifier as long
    // as the described NAA one. What follows is left out of the comparison.
    EXPECT_EQ(std::vector<uint8_t>(n1.begin(), n1.begin() + 24),
              std::vector<uint8_t>(n2.begin(), n2.begin() + 24));
}

namespace {

// One of each newer attribute. LUN 300 does not fit in one byte, and 300 - 256 = 44 is the second
// path's LUN, so a LUN cut to 8 bits would collide with it. The second path has no queue_depth and
// takes the kernel's.
const char *kNewAttributes = R"(<?xml version="1.0"?>
<san>
  <kernel queue_depth="20" qscsi_max_sectors="2048" sg_version="30527" modules="sg st" release="2.6.9-x"/>
  <fcport host="3" state="3" wwpn="21000024ff000001"/>
  <disk name="d0" backing="/var/san/d0.img" capacity="1M" heads="255" sectors="63">
    <path adapter="1" channel="0" id="0" lun="300" queue_depth="7" attached="false"/>
    <path adapter="1" channel="0" id="0" lun="44"/>
    <fault kind="sense" key="0" info="4660" opcode="3b"/>
    <fault kind="host-status" status="8" count="1"/>
    <fault kind="medium-error" lba="10" torn="true"/>
  </disk>
</san>
)";

}  // namespace

// Checks that attributes arrive in the parsed description, then that the XML schema and the loader
// agree on what they accept and refuse.
TEST_F(SanUnitTest, NewDescriptionAttributesAndSchema) {
    load(kNewAttributes);
    const san_unit &u = desc.units[0];
    EXPECT_EQ(255, u.heads);
    EXPECT_EQ(63, u.sectors);
    EXPECT_EQ(300, u.paths[0].lun);
    EXPECT_FALSE(u.paths[0].attached);
    EXPECT_TRUE(u.paths[1].attached);
    EXPECT_EQ(7u, san_queue_depth(desc, u.paths[0]));
    EXPECT_EQ(20u, san_queue_depth(desc, u.paths[1]));
    EXPECT_EQ(2048u, san_kernel_setting(desc, "qscsi_max_sectors", 1024));
    // A description without kernel settings gives back the fallback passed by the caller.
    EXPECT_EQ(1024u, san_kernel_setting(san_desc{}, "qscsi_max_sectors", 1024));
    ASSERT_EQ(1u, desc.fcports.size());
    EXPECT_EQ(3, desc.fcports[0].host);
    EXPECT_EQ("21000024ff000001", bvtest_hex(desc.fcports[0].wwpn, 8));
    ASSERT_EQ(3u, u.faults.size());
    EXPECT_EQ(0x3B, u.faults[0].opcode);
    EXPECT_TRUE(u.faults[0].info_valid);
    // info is read as decimal, while opcode="3b" next to it is read as hex.
    EXPECT_EQ(4660u, u.faults[0].info);
    EXPECT_EQ(8, u.faults[1].status);
    EXPECT_TRUE(u.faults[2].torn);
    // The schema takes the fixture too, and refuses what the loader refuses.
    int rc = 0;
    std::string xsd = bvtest_source_dir() + "/platform/san/san.xsd";
    std::string out = bvtest_run("xmllint --noout --schema " + xsd + " " + san_desc_path(), &rc);
    EXPECT_EQ(0, rc) << out;
    std::string xml = kNewAttributes;
    // Each pair turns a valid attribute into an invalid one: a LUN one past 16383, zero heads, a
    // WWPN of 15 digits, host status 0 and an oversized sector limit. The first text must occur in
    // the fixture exactly as written, or replace throws.
    for (auto [from, to] : {std::pair<const char *, const char *>{"lun=\"300\"", "lun=\"16384\""},
                            {"heads=\"255\"", "heads=\"0\""},
                            {"wwpn=\"21000024ff000001\"", "wwpn=\"21000024ff00001\""},
                            {"status=\"8\"", "status=\"0\""},
                            {"qscsi_max_sectors=\"2048\"", "qscsi_max_sectors=\"8192\""}}) {
        // Starts from the intact fixture each time, so a refusal can come from that one change
        // alone.
        std::string b = xml;
        b.replace(b.find(from), strlen(from), to);
        bvtest_write_file(root.sub("/tmp/broken.xml"), b);
        bvtest_run("xmllint --noout --schema " + xsd + " " + root.sub("/tmp/broken.xml"), &rc);
        EXPECT_NE(0, rc) << to;
        san_desc d;
        std::string err;
        EXPECT_EQ(-1, san_desc_load(root.sub("/tmp/broken.xml"), &d, &err)) << to;
    }
}

// Covers the finer fault settings: a host status beside a good result, sense data with an
// information field, a filter on the opcode, and writes that stop halfway.
TEST_F(SanUnitTest, HostStatusInformationOpcodeAndTornFaults) {
    load(kDisk);
    std::vector<uint8_t> in(96);
    // A host status on a command that completes: the data comes, the host status with it.
    san_fault hs{SAN_F_HOST_STATUS, 0, -1};
    hs.status = 8;
    hs.count = 1;
    san_fault_add(san, hs);
    san_status st = exec(0, {0x12, 0, 0, 0, 96, 0}, &in);
    EXPECT_EQ(8, st.host_status);
    // Tells a host status that comes with a completed command from one that replaces its result.
    EXPECT_FALSE(st.no_result);
    EXPECT_EQ(0, st.scsi_status);
    EXPECT_EQ(96u, in.size());
    EXPECT_EQ(0, exec(0, {0, 0, 0, 0, 0, 0}).host_status);   // spent

    // Sense key 0 with an information field, on WRITE BUFFER alone.
    san_fault sk{SAN_F_SENSE, 0, -1};
    sk.key = 0;
    sk.info_valid = true;
    sk.info = 0x01020304;
    sk.opcode = 0x3B;
    int id = san_fault_add(san, sk);
    std::vector<uint8_t> buf(16, 1);
    st = exec(0, {0x3B, 2, 0, 0, 0, 0, 0, 0, 16, 0}, nullptr, &buf);
    EXPECT_EQ(2, st.scsi_status);
    // Byte 0 is 70h plus the valid bit 80h, giving F0h; byte 2 is the sense key 0, and bytes 3 to
    // 6 hold the information field big-endian, 01020304h.
    EXPECT_EQ(std::vector<uint8_t>({0xF0, 0, 0, 1, 2, 3, 4}), std::vector<uint8_t>(st.sense, st.sense + 7));
    in.assign(16, 0);
    EXPECT_EQ(0, exec(0, {0x3C, 2, 0, 0, 0, 0, 0, 0, 16, 0}, &in).scsi_status);
    san_fault_clear(san, id);
    // Naming an identity opcode hits it too.
    san_fault ni{SAN_F_NOT_READY, 0, -1};
    // Without an opcode this kind of fault passes over INQUIRY, as
    // CountedFaultSkipsCountsAndKeepsItsFigure shows; naming 12h lifts that exemption.
    ni.opcode = 0x12;
    ni.count = 1;
    san_fault_add(san, ni);
    in.assign(36, 0);
    EXPECT_EQ(2, exec(0, {0x12, 0, 0, 0, 36, 0}, &in).scsi_status);

    // A torn medium error hits reads as an ordinary one; a write stops at the faulty block.
    san_fault torn{SAN_F_MEDIUM_ERROR, 0, -1};
    torn.lba_first = torn.lba_last = 12;
    torn.torn = true;
    id = san_fault_add(san, torn);
    in.assign(8 * 512, 0);
    // Eight blocks from LBA 10 cover 10 to 17, so the bad block 12 is the third of them.
    st = exec(0, bvtest_rw10(0x28, 10, 8), &in);
    EXPECT_EQ("3/11/00", bvtest_sense_kcq(st.sense));
    std::vector<uint8_t> out(8 * 512, 0xAB);
    st = exec(1, bvtest_rw10(0x2A, 10, 8), nullptr, &out);
    EXPECT_EQ("3/0c/00", bvtest_sense_kcq(st.sense));
    EXPECT_EQ(12u, load_be32(st.sense + 3));
    san_fault_clear(san, id);
    in.assign(8 * 512, 0);
    ASSERT_EQ(0, exec(0, bvtest_rw10(0x28, 10, 8), &in).scsi_status);
    // The torn write left blocks 10 and 11 on the medium. Block 12 itself and those after it still
    // read as zeros, as no earlier step wrote to the medium.
    EXPECT_EQ(std::vector<uint8_t>(2 * 512, 0xAB), std::vector<uint8_t>(in.begin(), in.begin() + 2 * 512));
    EXPECT_EQ(std::vector<uint8_t>(6 * 512, 0), std::vector<uint8_t>(in.begin() + 2 * 512, in.end()));
}

// Checks how a san_status maps to the fields Linux reports. The result word packs the driver
// status from bit 24, the host status from bit 16 and the SCSI status in the low byte, so a check
// condition with sense is 08000002h.
TEST_F(SanUnitTest, LinuxStatusOfEveryOutcome) {
    struct Case {
        const char *what;
        uint8_t scsi, host;
        bool no_result;
        uint32_t sense_len;
        // The target field is the SCSI status shifted right by one: 2 gives 1, 8 gives 4 and 18h
        // gives 0Ch. The driver field is 8 in the cases that carry sense data. For the completed
        // reset the host field keeps 8 while the result stays 0.
        uint8_t target, driver;
        int32_t result;
    } cases[] = {
        {"good", 0, 0, false, 0, 0, 0, 0},
        {"check condition", 2, 0, false, 18, 1, 8, 0x08000002},
        {"busy", 8, 0, false, 0, 4, 0, 8},
        {"reservation conflict", 0x18, 0, false, 0, 0x0C, 0, 0x18},
        {"path down", 0, 1, true, 0, 0, 0, 0x00010000},
        {"time-out", 0, 3, true, 0, 0, 0, 0x00030000},
        {"reset, completed", 0, 8, false, 0, 0, 0, 0},
        {"bus busy with check", 2, 2, false, 18, 1, 8, 0x08020002},
    };
    for (auto &c : cases) {
        san_status st;
        st.scsi_status = c.scsi;
        st.host_status = c.host;
        st.no_result = c.no_result;
        st.sense_len = c.sense_len;
        san_linux_status l = san_linux_status_of(st);
        EXPECT_EQ(std::vector<int>({c.target, c.host, c.driver, c.result}),
                  std::vector<int>({l.target, l.host, l.driver, l.result}))
            << c.what;
    }
    san_status st;
    st.sense_len = 18;
    memset(st.sense, 0x77, sizeof st.sense);
    uint8_t dst[36];
    // Fills the target with a value that is neither sense data nor zero, so the zeros found after
    // byte 18 must have been written by san_sense_copy.
    memset(dst, 0xEE, sizeof dst);
    EXPECT_EQ(18u, san_sense_copy(st, dst, sizeof dst));
    EXPECT_EQ(std::vector<uint8_t>(18, 0), std::vector<uint8_t>(dst + 18, dst + 36));
    // A smaller target cuts the copy, and the return value is the number of bytes copied rather
    // than the length of the sense data.
    EXPECT_EQ(16u, san_sense_copy(st, dst, 16));
}

// Checks that logging is off until enabled, records unit, path, CDB and transfer lengths in the
// order of execution, and stops again when disabled.
TEST_F(SanUnitTest, CommandLogRecordsWhatRuns) {
    load(kDisk);
    std::vector<uint8_t> in(36), out(512);
    exec(0, {0x12, 0, 0, 0, 36, 0}, &in);
    EXPECT_TRUE(san_log_take(san).empty());   // off by default
    san_log_enable(san, true);
    exec(0, {0x12, 0, 0, 0, 36, 0}, &in);
    exec(1, bvtest_rw10(0x2A, 0, 1), nullptr, &out);
    // Taking the log empties it, which the second take further down confirms.
    auto log = san_log_take(san);
    ASSERT_EQ(2u, log.size());
    // Compares unit, path, bytes sent and bytes received. The INQUIRY delivered 36 bytes and sent
    // none; the one-block write below is the reverse with 512.
    EXPECT_EQ(std::vector<int>({0, 0, 0, 36}), std::vector<int>({log[0].unit, log[0].path, int(log[0].dataout_len),
                                                                 int(log[0].datain_len)}));
    EXPECT_EQ(std::vector<int>({0, 1, 512, 0}), std::vector<int>({log[1].unit, log[1].path, int(log[1].dataout_len),
                                                                  int(log[1].datain_len)}));
    EXPECT_EQ(bvtest_rw10(0x2A, 0, 1), log[1].cdb);
    EXPECT_TRUE(san_log_take(san).empty());
    san_log_enable(san, false);
    exec(0, {0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(san_log_take(san).empty());
}

namespace {

// Two Vantrix units behind target 1:0:0 (LUNs 0 and 1) and its partner port 1:0:1 on controller 1.
const char *kVantrixPair = R"(<?xml version="1.0"?>
<san>
  <disk name="v0" backing="/var/san/v0.img" vendor="VTX" capacity="1M" family="vantrix">
    <path adapter="1" channel="0" id="0" lun="0" controller="0"/>
    <path adapter="1" channel="0" id="1" lun="0" controller="1"/>
  </disk>
  <disk name="v1" backing="/var/san/v1.img" vendor="VTX" capacity="1M" family="vantrix">
    <path adapter="1" channel="0" id="0" lun="1" controller="0"/>
    <path adapter="1" channel="0" id="1" lun="1" controller="1"/>
  </disk>
</san>
)";

}  // namespace

// Covers the relay rule: LUN 0 may pass on a move for another LUN behind the same target port,
// while other LUNs may move just themselves.
TEST_F(SanUnitTest, VantrixOwnershipMoveSentToLunZeroMovesThePagesLun) {
    load(kVantrixPair);
    // Sends the page 22h mode select to the given unit and path with the LUN to move in its last
    // byte. Returns "good" or the sense as key/code/qualifier, so each step reads as one
    // comparison.
    auto select = [&](int unit, int path, uint8_t lun) {
        std::vector<uint8_t> p = {0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 2, 0, 0x22, 0x02, 0x01, lun};
        struct iovec v{p.data(), p.size()};
        san_io io;
        io.dir = SAN_DIR_OUT, io.iov = &v, io.iovcnt = 1;
        uint8_t cdb[6] = {0x15, 0, 0, 0, 16, 0};
        san_status st;
        san_exec(san, unit, path, cdb, 6, io, &st);
        return st.scsi_status == 0 ? std::string("good") : bvtest_sense_kcq(st.sense);
    };
    // LUN 0 through the controller-1 port names LUN 1: v1 moves, v0 stays.
    EXPECT_EQ("good", select(0, 1, 1));
    EXPECT_EQ(1, san_unit_owner(san, 1));
    EXPECT_EQ(0, san_unit_owner(san, 0));
    // Its own LUN still moves it; a LUN nobody has, or a relay from a LUN other than 0, is refused.
    EXPECT_EQ("good", select(0, 1, 0));
    EXPECT_EQ(1, san_unit_owner(san, 0));
    // Both refusals are sent on path 0, which leads to controller 0. Had either been carried out,
    // v0 would have gone back there, so the owner check after them can notice it.
    EXPECT_EQ("5/26/00", select(0, 0, 7));
    EXPECT_EQ("5/26/00", select(1, 0, 0));
    EXPECT_EQ(1, san_unit_owner(san, 0));
    // The relay works in the other direction too: sent on path 0, it brings v1 back to controller
    // 0.
    EXPECT_EQ("good", select(0, 0, 1));
    EXPECT_EQ(0, san_unit_owner(san, 1));
}
