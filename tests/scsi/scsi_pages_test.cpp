// The virtual disk's CDB-and-geometry answers, checked by independent readers.
#include <gtest/gtest.h>

#include <cstring>

#include "bv_byteorder.h"
#include "scsi_check.h"
#include "vdisk_data.h"
#include "vdisk_signature.h"

namespace {

// Checks the byte-level answers the virtual disk gives to INQUIRY, READ CAPACITY(10), MODE SENSE
// and MODE SELECT, along with its range check and sense data. Several answers are built in a local
// buffer and decoded by sg3_utils or scsi_decode, so a wrong offset can't be hidden by the test
// repeating it. Refusals are compared by return code: the fill functions give a byte count or -1,
// while the MODE SELECT checks give 0 or an additional sense code. No test leaves state for
// another, and the INQUIRY tests each build their own stored pages.
constexpr uint32_t k1GiBBlocks = 2097152;  // 1 GiB of 512-byte blocks

// lookup hands out pointers into these vectors, so the object must outlive the call it is passed
// to and its vectors must not be resized meanwhile.
struct Pages {
    std::vector<uint8_t> std_inq, p00, p80, p83;
};

// Code -1 selects the standard INQUIRY data, the other codes are VPD page codes. Only a pointer
// goes back, without a size, so each stored answer has to carry a correct length in its own
// header. A page that isn't stored gives nullptr, which has to end as -1 in the 0xB0 row of
// RefusalsAndCaps.
const uint8_t *lookup(void *ctx, int code) {
    auto *p = static_cast<Pages *>(ctx);
    switch (code) {
        case -1:
            return p->std_inq.data();
        case 0x00:
            return p->p00.data();
        case 0x80:
            return p->p80.data();
        case 0x83:
            return p->p83.data();
    }
    return nullptr;
}

Pages test_pages() {
    Pages p;
    p.std_inq.assign(36, 0);
    // Byte 4 counts the bytes that follow it: 36 - 5 = 31.
    p.std_inq[2] = 5, p.std_inq[3] = 2, p.std_inq[4] = 31;
    // The 28 characters are vendor (8), product (16) and revision (4), padded with blanks. They
    // fill bytes 8 to 35 exactly, without the terminating zero.
    memcpy(&p.std_inq[8], "QUELAN  VIRTUAL-DISK    0001", 28);
    // Length 3, then the supported pages, which have to match the VPD cases in lookup.
    p.p00 = {0, 0x00, 0, 3, 0x00, 0x80, 0x83};
    // 12 is the number of serial characters appended next, so the page has 4 + 12 = 16 bytes, the
    // count RefusalsAndCaps expects.
    p.p80 = {0, 0x80, 0, 12};
    for (char c : std::string("0A1B2C3D4E5F")) p.p80.push_back(uint8_t(c));
    std::string desig = std::string("QUELAN  ") + "6A0B1C2D3E4F50617283940A1B2C3D4E";
    // The designator has 8 + 32 = 40 characters behind a 4-byte descriptor header, so the page
    // length is 44 and the whole page 48 bytes. 0x02 marks ASCII, 0x01 a designator that starts
    // with the T10 vendor ID.
    p.p83 = {0, 0x83, 0, uint8_t(4 + desig.size()), 0x02, 0x01, 0x00, uint8_t(desig.size())};
    for (char c : desig) p.p83.push_back(uint8_t(c));
    return p;
}

TEST(scsi_inquiry, StoredPagesDecodeWithSg3Utils) {
    BvTestSysroot root;
    Pages pages = test_pages();
    uint8_t buf[VDISK_SCRATCH];
    uint8_t std_cdb[6] = {0x12, 0, 0, 0, 255, 0};
    int n = brevan_fill_inquiry_select(buf, VDISK_SCRATCH, std_cdb, lookup, &pages, 1);
    ASSERT_EQ(36, n);
    std::string out =
        bvtest_run("sg_inq --inhex=" + bvtest_hexfile(root.sub("/tmp/std.hex"), buf, size_t(n)));
    EXPECT_NE(std::string::npos, out.find("QUELAN")) << out;
    EXPECT_NE(std::string::npos, out.find("VIRTUAL-DISK")) << out;
    EXPECT_NE(std::string::npos, out.find("0001")) << out;

    struct {
        uint8_t page;
        const char *expect;
    } vpd[] = {
        {0x00, "Unit serial number"}, {0x80, "0A1B2C3D4E5F"}, {0x83, "6A0B1C2D3E4F50617283940A1B2C3D4E"}};
    for (auto &v : vpd) {
        uint8_t cdb[6] = {0x12, 1, v.page, 0, 255, 0};
        n = brevan_fill_inquiry_select(buf, VDISK_SCRATCH, cdb, lookup, &pages, 1);
        // A count of 4 would be a page header without contents. Stopping here also keeps a -1 from
        // being converted to size_t below.
        ASSERT_GT(n, 4) << int(v.page);
        out = bvtest_run("sg_vpd --inhex=" + bvtest_hexfile(root.sub("/tmp/vpd.hex"), buf, size_t(n)));
        EXPECT_NE(std::string::npos, out.find(v.expect)) << out;
    }
}

TEST(scsi_inquiry, RefusalsAndCaps) {
    Pages pages = test_pages();
    uint8_t buf[VDISK_SCRATCH];
    struct {
        uint8_t cdb[6];
        // len is the buffer size told to the function, separate from the allocation length in CDB
        // bytes 3 and 4.
        int len, expect;
    } cases[] = {
        {{0x12, 0, 0, 0, 255, 0}, 384, 36},
        {{0x12, 0, 0, 0, 10, 0}, 384, 10},      // capped at the allocation length
        {{0x12, 0, 0, 1, 0, 0}, 384, -1},       // high byte of the allocation length
        {{0x12, 0, 0, 0, 255, 1}, 384, -1},     // control byte
        {{0x12, 0, 0x80, 0, 255, 0}, 384, -1},  // page code without EVPD
        {{0x12, 1, 0xB0, 0, 255, 0}, 384, -1},  // page not stored
        {{0x12, 2, 0, 0, 255, 0}, 384, -1},     // CmdDt
        {{0x12, 0, 0, 0, 255, 0}, 63, -1},      // response buffer under 64 bytes
        {{0x12, 1, 0x80, 0, 255, 0}, 384, 16},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.expect, brevan_fill_inquiry_select(buf, c.len, c.cdb, lookup, &pages, 1))
            << int(c.cdb[1]) << " " << int(c.cdb[2]);
}

TEST(scsi_readcap, WithAndWithoutPmi) {
    BvTestSysroot root;
    uint8_t buf[8];
    uint8_t plain[10] = {0x25};
    ASSERT_EQ(8, brevan_fill_rc_data(buf, plain, k1GiBBlocks, 512));
    auto m = scsi_decode("rc10", buf, 8, root.sub("/tmp"));
    // READ CAPACITY reports the address of the last block, not the number of blocks: 2097152 - 1.
    EXPECT_EQ("2097151", m["last"]);
    EXPECT_EQ("512", m["blksize"]);

    struct {
        uint32_t lba;
        uint8_t b8, b1;
        int expect;
    } cases[] = {
        {0, 1, 0, 8},  {2097151, 1, 0, 8}, {2097152, 1, 0, -1},  // PMI: address up to the last block
        {5, 0, 0, -1},                                           // no PMI: address must be 0
        {0, 2, 0, -1},                                           // other bits of bytes 6 to 9
        {0, 0, 1, -1},                                           // byte 1
    };
    for (auto &c : cases) {
        uint8_t cdb[10] = {0x25, c.b1};
        store_be32(cdb + 2, c.lba);
        cdb[8] = c.b8;
        // Without this, the previous row's answer could satisfy the check below even if nothing
        // were written.
        memset(buf, 0, 8);
        EXPECT_EQ(c.expect, brevan_fill_rc_data(buf, cdb, k1GiBBlocks, 512)) << c.lba;
        if (c.expect == 8) {
            EXPECT_EQ(2097151u, load_be32(buf));  // same data whatever the address
        }
    }
}

TEST(scsi_modesense, AllPagesOfOneGiBDisk) {
    BvTestSysroot root;
    uint8_t ms[VDISK_SCRATCH];
    uint8_t cdb6[6] = {0x1A, 0, 0x3F, 0, 255, 0};
    int n = fill_mode_sense_data(ms, cdb6, k1GiBBlocks, 512, 0, 0);
    // Header, block descriptor, then pages 03h, 04h, 08h, 1Ch and 20h: 128 bytes. The length field
    // doesn't count its own byte, hence mdl 127.
    ASSERT_EQ(4 + 8 + 24 + 24 + 20 + 12 + 36, n);
    auto m = scsi_decode("ms6", ms, size_t(n), root.sub("/tmp"));
    EXPECT_EQ("127", m["mdl"]);
    EXPECT_EQ("0", m["wp"]);
    EXPECT_EQ("1", m["dpofua"]);
    EXPECT_EQ("2097152", m["blocks"]);
    EXPECT_EQ("512", m["blksize"]);
    EXPECT_EQ("03,04,08,1c,20", m["pages"]);
    EXPECT_EQ("32", m["sectors_per_track"]);
    EXPECT_EQ("2", m["heads"]);
    // 2097152 blocks / (32 sectors * 2 heads) = 32768 cylinders.
    EXPECT_EQ("32768", m["cylinders"]);
    EXPECT_EQ("32768", m["landing"]);
    EXPECT_EQ("7200", m["rpm"]);
    EXPECT_EQ("0", m["wce"]);
    EXPECT_EQ("12", m["cache_b13"]);
    EXPECT_EQ("0x88", m["iec_b2"]);
    EXPECT_EQ(brevan_disk_signature, m["signature"]);
    EXPECT_EQ("2", m["pad"]);

    // MODE SENSE(10), DBD, read-only, changeable values of the caching page.
    uint8_t cdb10[10] = {0x5A, 0x08, 0x48, 0, 0, 0, 0, 0x01, 0x00, 0};
    // Byte 2 is 0x48: page control 1 (changeable values) and page 08h. The last argument is now 1,
    // which goes with wp turning from 0 to 1.
    n = fill_mode_sense_data(ms, cdb10, k1GiBBlocks, 512, 0, 1);
    ASSERT_EQ(8 + 20, n);
    m = scsi_decode("ms10", ms, size_t(n), root.sub("/tmp"));
    // The length field of the 10-byte form is two bytes wide and leaves itself out: 28 - 2 = 26.
    EXPECT_EQ("26", m["mdl"]);
    EXPECT_EQ("1", m["wp"]);
    EXPECT_EQ("0", m["bdl"]);
    EXPECT_EQ("1", m["wce"]);  // WCE reported changeable
    EXPECT_EQ("0", m["cache_b13"]);
}

TEST(scsi_modesense, GeometryAndRefusals) {
    uint32_t heads, cyl;
    vdisk_geometry(0xFFFFFFFFu, &heads, &cyl);  // the largest disk still fits 24-bit cylinders
    // With 32 sectors per track, 4 heads would need about 33.5 million cylinders, too many for 24
    // bits. With 8 heads, 0xFFFFFFFF / 256 rounds down to 0xFFFFFF, just within the limit;
    // rounding up would exceed it.
    EXPECT_EQ(8u, heads);
    EXPECT_LE(cyl, 0xFFFFFFu);

    uint8_t ms[VDISK_SCRATCH];
    struct {
        // Six-byte CDBs are padded with zeros. The top two bits of byte 2 are the page control and
        // the low six the page code, so 0xC8 is PC 3 with page 08h.
        uint8_t cdb[10];
        int expect;
    } cases[] = {
        {{0x1A, 0, 0xC8, 0, 255, 0}, -1},     // PC 3 (saved)
        {{0x1A, 0, 0xFF, 0, 255, 0}, -1},     // PC 3 on all pages
        {{0x1A, 0, 0x40, 0, 255, 0}, -1},     // page 0 only with PC 0
        {{0x1A, 0, 0x00, 0, 255, 0}, 12},     // page 0: header and descriptor
        {{0x1A, 0, 0x0A, 0, 255, 0}, -1},     // unsupported page
        {{0x1A, 0x10, 0x3F, 0, 255, 0}, -1},  // reserved bit of byte 1
        {{0x1A, 0, 0x3F, 1, 255, 0}, -1},     // subpage
        {{0x1A, 0, 0x3F, 0, 10, 0}, 10},      // allocation length caps the answer
        {{0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 20, 0}, 20},
        {{0x5A, 0, 0x3F, 0, 0, 0, 1, 0, 255, 0}, -1},  // byte 6
    };
    for (auto &c : cases)
        EXPECT_EQ(c.expect, fill_mode_sense_data(ms, c.cdb, k1GiBBlocks, 512, 0, 0))
            << std::hex << int(c.cdb[0]) << " " << int(c.cdb[2]);
}

TEST(scsi_modeselect, CdbAndParameterChecks) {
    // Byte 1 has to carry PF (0x10). The variants below show that leaving it out, or adding SP
    // (0x01), is refused.
    uint8_t sel6[6] = {0x15, 0x10, 0, 0, 12, 0};
    uint32_t plen = 0;
    EXPECT_EQ(0, vdisk_check_mode_select_cdb(sel6, &plen));
    EXPECT_EQ(12u, plen);
    uint8_t nopf[6] = {0x15, 0x00, 0, 0, 12, 0};
    EXPECT_EQ(ASC_INVALID_FIELD, vdisk_check_mode_select_cdb(nopf, &plen));
    uint8_t sp[6] = {0x15, 0x11, 0, 0, 12, 0};
    EXPECT_EQ(ASC_INVALID_FIELD, vdisk_check_mode_select_cdb(sp, &plen));

    uint8_t hdr_bd[12] = {0, 0, 0, 8};
    // A 4-byte header without block descriptor, then the caching page: code 08h and length 0x12,
    // so 2 + 18 = 20 bytes.
    uint8_t caching[4 + 20] = {0, 0, 0, 0, 0x08, 0x12};
    uint8_t bad_page[4 + 20] = {0, 0, 0, 0, 0x0A, 0x12};
    uint8_t odd_bd[4 + 4] = {0, 0, 0, 4};
    uint8_t mdl_set[4] = {3, 0, 0, 0};
    // Announces an 8-byte block descriptor, but only the 4 header bytes are passed.
    uint8_t bd_long[4] = {0, 0, 0, 8};
    int cache = 0;
    EXPECT_EQ(0, vdisk_check_mode_select_data(sel6, hdr_bd, 12, &cache));
    EXPECT_EQ(0, cache);
    EXPECT_EQ(0, vdisk_check_mode_select_data(sel6, caching, 24, &cache));
    // The page body is all zeros, WCE included, so the flag reports that a caching page was sent,
    // not that caching is on.
    EXPECT_EQ(1, cache);
    EXPECT_EQ(0, vdisk_check_mode_select_data(sel6, nullptr, 0, &cache));
    EXPECT_EQ(ASC_INVALID_PARAM, vdisk_check_mode_select_data(sel6, bad_page, 24, &cache));
    EXPECT_EQ(ASC_INVALID_PARAM, vdisk_check_mode_select_data(sel6, odd_bd, 8, &cache));
    EXPECT_EQ(ASC_INVALID_PARAM, vdisk_check_mode_select_data(sel6, mdl_set, 4, &cache));
    EXPECT_EQ(ASC_INVALID_PARAM, vdisk_check_mode_select_data(sel6, bd_long, 4, &cache));
    EXPECT_EQ(ASC_INVALID_PARAM, vdisk_check_mode_select_data(sel6, hdr_bd, 3, &cache));

    uint8_t sel10[10] = {0x55, 0x10, 0, 0, 0, 0, 0, 0, 16, 0};
    EXPECT_EQ(0, vdisk_check_mode_select_cdb(sel10, &plen));
    EXPECT_EQ(16u, plen);
    // The 10-byte form has an 8-byte header with the descriptor length in bytes 6 and 7, so 8 + 8
    // = 16.
    uint8_t hdr10[16] = {0, 0, 0, 0, 0, 0, 0, 8};
    EXPECT_EQ(0, vdisk_check_mode_select_data(sel10, hdr10, 16, &cache));
    // Low byte of the mode data length, which has to be zero in MODE SELECT, as with mdl_set
    // above.
    hdr10[1] = 1;
    EXPECT_EQ(ASC_INVALID_PARAM, vdisk_check_mode_select_data(sel10, hdr10, 16, &cache));
}

TEST(scsi_range, SixtyFourBitRangeCheck) {
    // A range passes when start + count doesn't exceed size: 2047 + 1 = 2048 is accepted, 2048 + 1
    // is not.
    struct {
        uint64_t start, count, size;
        bool ok;
    } cases[] = {
        {2047, 1, 2048, true},   // last block
        {2048, 1, 2048, false},  // the block after it
        {0, 2048, 2048, true},
        {0, 2049, 2048, false},
        {0xFFFFFF00u, 0x200, 0xFFFFFFF0u, false},  // the 32-bit sum wraps to 0x100 and would pass
        {0xFFFFFFEFu, 1, 0xFFFFFFF0u, true},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.ok, vdisk_range_ok(c.start, c.count, c.size)) << c.start << "+" << c.count;
}

TEST(scsi_sense, FixedSenseDecodes) {
    // The first and last rows look for the name of the sense key, the others for the text of the
    // additional sense.
    struct {
        int key, asc, ascq;
        const char *expect;
    } cases[] = {
        {SK_DATA_PROTECT, 0x27, 0x82, "Data Protect"},
        {SK_ILLEGAL_REQUEST, ASC_OUT_OF_RANGE, 0, "Logical block address out of range"},
        {SK_ILLEGAL_REQUEST, ASC_INVALID_FIELD, 0, "Invalid field in cdb"},
        {SK_UNIT_ATTENTION, 0x2A, 0x00, "Parameters changed"},
        {SK_MEDIUM_ERROR, 0, 0, "Medium Error"},
    };
    for (auto &c : cases) {
        uint8_t s[VDISK_SENSE_LEN];
        vdisk_build_sense(s, c.key, c.asc, c.ascq);
        std::string out = bvtest_sense_text(s, sizeof s);
        EXPECT_NE(std::string::npos, out.find(c.expect)) << out;
    }
}

TEST(scsi_getparam, ParameterAnswers) {
    uint8_t buf[64];
    uint8_t cdb[6] = {0x05, 0, 0, 0x0C, 3, 0};
    ASSERT_EQ(28, fill_getparam_data(buf, 64, cdb, 4096, 512, 1));
    // The first word has 0x05 in its top byte and the returned length, 28, below it.
    EXPECT_EQ(0x05000000u + 28, load_be32(buf));
    EXPECT_EQ(4096u, load_be32(buf + 12));
    EXPECT_EQ(1u, load_be32(buf + 20));
    // One byte less than the 64 accepted above is refused, although the answer needs only 28.
    EXPECT_EQ(-1, fill_getparam_data(buf, 63, cdb, 4096, 512, 1));
    cdb[4] = 4;
    EXPECT_EQ(-1, fill_getparam_data(buf, 64, cdb, 4096, 512, 1));
}

}  // namespace
