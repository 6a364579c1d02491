// Label helpers: the arithmetic and text tables, GUID texts, the CRC against zlib, and the block-device
// helpers on the SCSI layer stand-in's disk nodes (geometry, address, the partition-table re-read on
// the test clock).
#include "label_util.h"

#include <fcntl.h>
#include <unistd.h>

#include "bvntrace.h"
#include "kbv_node.h"
#include "mgr_testroot.h"

namespace {

// Checks the label helpers in two groups. The plain tests hand fixed values to the arithmetic,
// retry, GUID, text and CRC functions and compare the answers with tables written out by hand or,
// for the CRC, with Python's zlib run on the same bytes. The fixture tests run the block-device
// helpers on simulated disk nodes and read the effects back from output variables, the trace log
// and the request journal. Several output buffers are filled with a marker value first, so that
// bytes a helper leaves alone can be told from bytes it sets.
TEST(bvnmgr_label, ArithmeticEdges) {
    struct {
        uint32_t in, out;
    } rounds[] = {{0, 0}, {1, 128}, {128, 128}, {129, 256}, {12289, 12416}};
    // 128 sectors of 512 bytes make 64 KB. 12289 is one past 96 x 128 = 12288, so it goes up to 97
    // x 128 = 12416, while an exact multiple stays as it is.
    for (auto &r : rounds) EXPECT_EQ(r.out, roundSectorsTo64KBoundary(r.in)) << r.in;

    // 64 heads x 32 sectors give the 2048 sectors of a cylinder. The cylinder count of 100 does
    // not limit the conversions: the table expects cylinders 300 and 1023 to be packed as they
    // are.
    const DiskGeometry g{2048, 64, 32, 100};
    struct {
        uint32_t lba;
        CHS chs;
    } chs[] = {
        {0, {0, 1, 0}},
        {1, {0, 2, 0}},
        {31, {0, 32, 0}},
        {32, {1, 1, 0}},
        {2048 + 33, {1, 2, 1}},
        {300 * 2048, {0, 1 | ((300 >> 2) & 0xC0), 300 & 0xFF}},
        {1023 * 2048 + 2047, {63, 32 | 0xC0, 0xFF}},  // the last sector CHS can name
        {1024 * 2048, {63, 0xE0, 0xFF}},              // cylinder 1024: the "too far" triple
        {4000000, {63, 0xE0, 0xFF}},
    };
    for (auto &c : chs) {
        SCOPED_TRACE(c.lba);
        // 2048 + 33 is cylinder 1 with 33 sectors left: 33 = 1 x 32 + 1 gives head 1 and, as
        // sectors count from 1, sector 2. Cylinder 300 needs more than a byte: its low byte is 44
        // and its upper bits become 0x40 in the sector byte, which ends up as 0x41.
        CHS got = ulong_to_chs(c.lba, &g);
        EXPECT_TRUE(is_equal_chs(c.chs, got))
            << int(got.head) << " " << int(got.sector) << " " << int(got.cylinder);
        // Only cylinders 0 to 1023 convert back. Beyond them the triple is that of the last sector
        // CHS can name, so 4000000 would come back as 2097151.
        if (c.lba < 1024u * 2048) {
            EXPECT_EQ(c.lba, chs_to_ulong(got, &g));
        }
    }
    EXPECT_FALSE(is_equal_chs(CHS{0, 1, 0}, CHS{0, 1, 1}));
    // Without a geometry nothing can be said.
    const DiskGeometry none{0, 0, 0, 0};
    LongCHS l = ulong_to_longchs(5000, &none);
    EXPECT_EQ(0u, l.head + l.sector + l.cylinder);
    CHS z = longchs_to_chs({0, 1, 5000}, &none);
    EXPECT_EQ(0, z.head + z.sector + z.cylinder);

    uint8_t b[4];
    store4_little_endian(b, 0x11223344);
    EXPECT_EQ(0x44, b[0]);
    EXPECT_EQ(0x11, b[3]);
    EXPECT_EQ(0x11223344u, get_little_endian(b));
}

TEST(bvnmgr_label, RetryDecision) {
    struct {
        uint32_t code;
        int want;
    } cases[] = {{0x80000000, 1}, {0x80000001, 1}, {0x80000004, 1}, {0x80000005, 1}, {0x80000006, 0},
                 {0x8000000A, 0}, {0x8000000B, 0}, {0xFFFFFFFF, 0}, {0, 0},          {0x7FFFFFFF, 0}};
    // The codes are written as unsigned and cast, because the helper takes an int, in which
    // 0x80000000 and up are negative. 0x7FFFFFFF and 0x80000006 lie just outside the two ends of
    // the range.
    for (auto &c : cases) EXPECT_EQ(c.want, IsSCSIRetryNeed(int(c.code))) << std::hex << c.code;
}

TEST(bvnmgr_label, GuidTexts) {
    const uint8_t want[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                              0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
    for (const char *t : {"6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e", "6A0B1C2D-3E4F-5061-7283-940A1B2C3D4E",
                          "6a0b1c2d3e4f50617283940a1b2c3d4e"}) {
        uint8_t out[16];
        memset(out, 0xEE, sizeof out);
        EXPECT_EQ(out, GUIDmemcpyHex(out, t, 16));
        EXPECT_EQ(0, memcmp(want, out, 16)) << t;
        memset(out, 0xEE, sizeof out);
        EXPECT_TRUE(guid_text_to_bytes(t, out)) << t;
        EXPECT_EQ(0, memcmp(want, out, 16)) << t;
    }
    // A short text stops at its end; the rest of the bytes are zero.
    uint8_t out[16];
    memset(out, 0xEE, sizeof out);
    GUIDmemcpyHex(out, "6a0b1", 16);
    // Five digits make two whole bytes. The lone '1' has no partner and yields neither 0x01 nor
    // 0x10, so 14 zero bytes follow.
    EXPECT_EQ(0x6a, out[0]);
    EXPECT_EQ(0x0b, out[1]);
    EXPECT_EQ(std::vector<uint8_t>(14, 0), std::vector<uint8_t>(out + 2, out + 16));
    GUIDmemcpyHex(out, nullptr, 16);
    EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(out, out + 16));
    // The console entry points take exactly 16 bytes' worth, dashes only between pairs.
    for (const char *bad : {"6a0b1c2d-3e4f-5061-7283-940a1b2c3d4", "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e00",
                            "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4-e", "6a0b1c2d 3e4f 5061 7283 940a1b2c3d4e",
                            "", "g0b1c2d-3e4f-5061-7283-940a1b2c3d4e"}) {
        // Refilled for each text, since a refused text must leave out as it was. The rows fail for
        // 31 digits, 34 digits, a dash that splits a pair, blanks, no digits at all and a letter
        // that is not hex.
        memset(out, 0xEE, sizeof out);
        EXPECT_FALSE(guid_text_to_bytes(bad, out)) << bad;
        EXPECT_EQ(0xEE, out[0]) << bad;
    }
    EXPECT_FALSE(guid_text_to_bytes(nullptr, out));
}

TEST(bvnmgr_label, IdentifierTexts) {
    const uint8_t abc[3] = {0x41, 0x2D, 0x42};
    std::vector<uint8_t> long70(70, 0x7F);
    struct {
        int kind;
        const char *prefix;
        int len;
        const uint8_t *bytes;
        const char *want;
    } cases[] = {
        {'S', "AB", 3, abc, "SABA2dB"}, {'V', "", 3, abc, "VA2dB"},
        {0, "P-", 3, abc, "P-A2dB"},    {'W', "ignored", 3, abc, "W412d42"},
        {'X', "AB", 3, abc, ""},        {'S', "AB", 0, abc, ""},
        {'S', "AB", -1, abc, ""},       {'S', nullptr, 3, abc, "SA2dB"},
    };
    for (auto &c : cases) {
        char out[64];
        memset(out, '#', sizeof out);
        // 0x2D is '-', neither letter nor digit, so kind 'S' with the prefix AB gives S, AB, A,
        // 2d, B. Kind 'W' drops the prefix and writes even the letters in hex.
        EXPECT_EQ(int(strlen(c.want)), convertID(c.kind, c.prefix, c.len, c.bytes, out)) << c.want;
        EXPECT_STREQ(c.want, out);
    }
    char out[64];
    // Each 0x7F byte takes two characters: the letter and 31 pairs make 1 + 62 = 63, which with
    // the NUL fills the 64-byte buffer exactly.
    EXPECT_EQ(63, convertID('S', "", 70, long70.data(), out));
    std::string sevens;
    for (int k = 0; k < 31; ++k) sevens += "7f";
    EXPECT_EQ("S" + sevens, std::string(out));  // cut to 63 characters
    EXPECT_EQ(63, convertID('W', "", 40, long70.data(), out));

    struct {
        const char *in;
        const char *adj, *adj2;
    } texts[] = {
        {"a<b>\"&'z", "a_b____z", "a3cb3e222627z"},
        {"ok text", "ok text", "ok text"},
        {"\x01\x7f~", "__~", "017f~"},
    };
    for (auto &t : texts) {
        // AdjStr writes in place, so it gets a copy, and the literal stays intact for AdjStr2
        // below.
        std::string s = t.in;
        AdjStr(s.data(), int(s.size()));
        EXPECT_EQ(t.adj, s);
        char d[64];
        AdjStr2(t.in, d, int(strlen(t.in)));
        EXPECT_STREQ(t.adj2, d);
    }
    char d[16];
    // The leading zero byte shows that the length, not a NUL, decides where the input ends.
    const uint8_t raw[3] = {0x00, 0xAB, 0x7F};
    AdjStr3(raw, d, 3);
    EXPECT_STREQ("00ab7f", d);
}

TEST(bvnmgr_label, Crc32MatchesZlib) {
    BvTestSysroot root;
    std::string data = mgr_pattern(100003, 9);
    bvtest_write_file(root.sub("/tmp/crc.bin"), data);
    uint32_t out = 0, crc = Crc32(0xFFFFFFFF, 1000, data.data(), &out);
    EXPECT_EQ(crc, out);
    crc = Crc32(crc, uint32_t(data.size() - 1000), data.data() + 1000, &out);  // the running value carries on
    std::string z =
        bvtest_output("python3 -c \"import zlib,sys; print(zlib.crc32(open(sys.argv[1],'rb').read()))\" " +
                      root.sub("/tmp/crc.bin"));
    // zlib inverts the finished value and Crc32 does not, so the XOR supplies that last step. The
    // line feed is the one Python's print adds.
    EXPECT_EQ(z, std::to_string(crc ^ 0xFFFFFFFFu) + "\n");
    // Zero bytes leave the start value unchanged, and a null out is accepted.
    EXPECT_EQ(0x1234u, Crc32(0x1234, 0, data.data(), nullptr));
}

// GoogleTest does not let TEST and TEST_F share a suite name, so the tests that need the MgrTest
// fixture have a suite of their own.
class bvnmgr_label_dev : public MgrTest {};

TEST_F(bvnmgr_label_dev, GeometryAddressAndNodeName) {
    DiskGeometry g{};
    EXPECT_EQ(0, get_cylindersize("", &g, 2097152));
    EXPECT_EQ((std::vector<uint32_t>{2048, 64, 32, 1024}),
              (std::vector<uint32_t>{g.cylinderSize, g.heads, g.sectors, g.cylinders}));
    // 255 x 63 = 16065 sectors a cylinder, and 2097152 / 16065 gives 130 whole cylinders.
    EXPECT_EQ(0, get_cylindersize("/dev/sde", &g, 2097152));  // big: 255 heads, 63 sectors
    EXPECT_EQ((std::vector<uint32_t>{16065, 255, 63, 130}),
              (std::vector<uint32_t>{g.cylinderSize, g.heads, g.sectors, g.cylinders}));
    bvnmgrDebugLevel = 2;
    // A device that cannot be opened still answers 0. g holds the values of /dev/sde until here,
    // so 2048 and 4096 / 2048 = 2 prove that the defaults were written again. The failure shows
    // only in the trace, hence the raised debug level around this one call.
    EXPECT_EQ(0, get_cylindersize("/dev/sdz", &g, 4096));
    bvnmgrDebugLevel = 0;
    EXPECT_EQ(2048u, g.cylinderSize);
    EXPECT_EQ(2u, g.cylinders);
    EXPECT_NE(std::string::npos,
              bvtest_read_file(tlog_path()).find("get_cylindersize() fail open (/dev/sdz) (errno 2)"));

    int fd = bv_open("/dev/sdc", O_RDWR);  // d0's second path
    ASSERT_GE(fd, 0);
    // Starting at 9, the outputs show that the zeros in the answers were written by the call.
    int h = 9, c = 9, i = 9, l = 9;
    EXPECT_EQ(0, retrieve_ACSL(fd, 0, &h, &c, &i, &l));
    EXPECT_EQ((std::vector<int>{2, 0, 0, 0}), (std::vector<int>{h, c, i, l}));
    bv_close(fd);
    // An ordinary file opens but does not answer SCSI requests, which leads to the answer 1. The
    // outputs are zeroed all the same, including the host number 2 from the call before.
    fd = open(root.sub("/etc/san.xml").c_str(), O_RDONLY);
    EXPECT_EQ(1, retrieve_ACSL(fd, 0, &h, &c, &i, &l));
    EXPECT_EQ(0, h + c + i + l);
    close(fd);
    EXPECT_EQ(0, Reserved_Disk(0x01000000));

    char host[256] = {}, name[256];
    // The array starts zeroed and one byte is held back, so the name ends in a NUL even if
    // gethostname has to cut it.
    gethostname(host, sizeof host - 1);
    host[strcspn(host, ".")] = '\0';
    getNodeNameEx(name);
    EXPECT_STREQ(host, name);
}

TEST_F(bvnmgr_label_dev, PartitionTableReReadWaitsTwoSeconds) {
    BvTestClock clock;
    // Reads the journal afresh at each call. It is not cleared between the two runs, so the last
    // comparison shows that the second run added no request.
    auto journal = [&] { return bvtest_read_file(root.sub("/var/san/requests")); };
    uint64_t elapsed = 0;
    run_on_test_clock(
        clock, 2000000,
        [] {
            re_read_partition("/dev/sdb");
            return 0;
        },
        [&] { return journal().size(); }, &elapsed);
    // The two-second wait is 2000000 microseconds. One wait and one journal line mean that the
    // first request succeeded and no second try was made.
    EXPECT_EQ(2000000u, elapsed);
    EXPECT_EQ("rrpart /dev/sdb\n", journal());
    // No name, or no such device: nothing happens, at once.
    run_on_test_clock(
        clock, 2000000,
        [] {
            re_read_partition("");
            re_read_partition(nullptr);
            // This call does have a name, so the missing device itself has to be noticed before
            // the wait starts.
            re_read_partition("/dev/sdz");
            return 0;
        },
        [] { return 0; }, &elapsed);
    EXPECT_EQ(0u, elapsed);
    EXPECT_EQ("rrpart /dev/sdb\n", journal());
}

}  // namespace
