// The simulated tape hardware: SSC drive answers and media files, SMC element status and moves, state
// shared between processes, and kills at any moment.
#include "san_tape.h"

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"

namespace {

// Units in order: d0 d1 d2 (the library's drives), lib, solo (a stand-alone drive with a 4 MiB
// cartridge loaded).
enum { D0 = 0, D1 = 1, D2 = 2, LIB = 3, SOLO = 4 };
// These must equal first-slot, first-ie and first-drive in the description below, since tests pass
// them straight into CDBs. With 10 slots, 2 IE elements and 3 drives the ranges are 4096 to 4105,
// 16 and 17, and 256 to 258; the transport is element 0.
enum { SLOT0 = 4096, IE0 = 16, DRV0 = 256 };

// Ten cartridges fill slots 4096 to 4104 and IE element 16, so slot 4105 and IE element 17 start
// empty and serve as free destinations for moves. Changing that breaks the move tests and the full
// counts of 10.
std::string fixture(const std::string &layout = "smc3") {
    // The raw string is closed in the middle of the layout attribute so that the argument can be
    // spliced in between its quotes.
    return R"(<?xml version="1.0"?>
<san>
  <tape name="d0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRV0000001"
        guid="00112233445566778899aabbccdd0001">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </tape>
  <tape name="d1" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRV0000002">
    <path adapter="1" channel="0" id="4" lun="0"/>
  </tape>
  <tape name="d2" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRV0000003">
    <path adapter="1" channel="0" id="5" lun="0"/>
  </tape>
  <changer name="lib" vendor="ADICORP" product="LIBRARY" revision="0100" serial="LIB0000001" transport="0"
           first-slot="4096" slots="10" first-ie="16" ie="2" first-drive="256" layout=")" +
           layout + R"(">
    <path adapter="1" channel="0" id="2" lun="0"/>
    <drive unit="d0"/>
    <drive unit="d1"/>
    <drive unit="d2"/>
    <cartridge barcode="A00001" slot="0"/>
    <cartridge barcode="A00002" slot="1"/>
    <cartridge barcode="A00003" slot="2"/>
    <cartridge barcode="A00004" slot="3"/>
    <cartridge barcode="A00005" slot="4"/>
    <cartridge barcode="A00006" slot="5"/>
    <cartridge barcode="A00007" slot="6"/>
    <cartridge barcode="A00008" slot="7"/>
    <cartridge barcode="CLN001" slot="8" cleaning="true"/>
    <cartridge barcode="E00001" ie="0"/>
  </changer>
  <tape name="solo" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="SOLO000001" max-block="524288">
    <path adapter="1" channel="0" id="6" lun="0"/>
    <cartridge barcode="S00001" capacity="4M" loaded="true"/>
  </tape>
</san>
)";
}

// Outcome of one command: the status with its sense, and the data-in cut to what was transferred.
struct Result {
    san_status st;
    std::vector<uint8_t> in;
    // Folds the outcome into one string the tables compare: "good" for status 0, key/asc/ascq in
    // hex for status 2, and the bare number for others, so a busy answer reads "status 8".
    std::string kcq() const {
        if (st.scsi_status == 0) return "good";
        if (st.scsi_status != 2) return "status " + std::to_string(st.scsi_status);
        return bvtest_sense_kcq(st.sense);
    }
    // The top three bits of sense byte 2: filemark 80h, end of medium 40h, incorrect length 20h.
    // The sense key in the low bits is masked off because kcq already covers it.
    uint8_t flags() const { return st.sense_len ? st.sense[2] & 0xE0 : 0; }
    // Bit 7 of sense byte 0 says whether the information field means anything; a test should look
    // at info() as a residue only when this holds.
    bool info_valid() const { return st.sense_len && (st.sense[0] & 0x80); }
    // Signed, because the residue of a read shorter than the block is negative: asking 999 bytes
    // of a 1000-byte block gives -1.
    int32_t info() const { return int32_t(load_be32(st.sense + 3)); }
};

// Each test gets its own root directory with a description and an open SAN. The destructor body
// closes the SAN before the members are destroyed, so root is still there while it closes.
struct TapeTest : ::testing::Test {
    BvTestSysroot root;
    san_desc desc;
    san_t *san = nullptr;
    void SetUp() override { load(fixture()); }
    // May be called again inside a test to switch to another description under the same root. The
    // old SAN is closed first, and san is set to null so that a failed assertion before the reopen
    // does not leave the destructor a stale pointer.
    void load(const std::string &xml) {
        san_close(san);
        san = nullptr;
        bvtest_write_file(root.sub("/etc/san.xml"), xml);
        std::string err;
        ASSERT_EQ(0, san_desc_load(san_desc_path(), &desc, &err)) << err;
        san = san_open(desc, &err);
        ASSERT_NE(nullptr, san) << err;
    }
    ~TapeTest() override { san_close(san); }

    // Sends one command through this process's SAN. The direction follows from the arguments: room
    // for data-in wins, else a non-empty out makes it data-out, else there is no data phase. out
    // is taken by value so that the buffer lives until san_exec returns.
    Result exec(int unit, const std::vector<uint8_t> &cdb, size_t in_len = 0, std::vector<uint8_t> out = {}) {
        Result r;
        r.in.assign(in_len, 0);
        struct iovec v {};
        san_io io;
        if (in_len) {
            v = {r.in.data(), r.in.size()};
            io.dir = SAN_DIR_IN;
        } else if (!out.empty()) {
            v = {out.data(), out.size()};
            io.dir = SAN_DIR_OUT;
        }
        if (io.dir != SAN_DIR_NONE) io.iov = &v, io.iovcnt = 1;
        san_exec(san, unit, 0, cdb.data(), uint32_t(cdb.size()), io, &r.st);
        // Cut to the transferred length, so tests can compare in.size() and whole vectors. For
        // data-out commands in becomes as long as xfer says, which the step tables expect to be 0.
        r.in.resize(r.st.xfer);
        return r;
    }
    // READ POSITION in its 20-byte short form; the object number is big-endian at byte 4. It does
    // not move the tape, so it can follow any step. A short answer gives UINT32_MAX, which no
    // expected position equals.
    uint32_t position(int unit) {
        Result r = exec(unit, {0x34, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 20);
        EXPECT_EQ("good", r.kcq());
        return r.in.size() == 20 ? load_be32(&r.in[4]) : UINT32_MAX;
    }
    // Decodes the cartridge's media file with a separate Python program, so what the drive stored
    // is judged without the simulator's own read path. The text is returned and the exit status
    // goes to rc when given.
    std::string checker(const std::string &barcode, const std::string &extra = "", int *rc = nullptr) {
        return bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/tape_media.py " +
                              san_tape_media_path(barcode) + " " + extra,
                          rc);
    }
    // Moves a cartridge into a drive and runs TEST UNIT READY until it is ready.
    void load_drive(int src, int drive) {
        // The move only puts the cartridge into the element; the drive then answers 2/04/01 and
        // 6/28/00 to the next two TEST UNIT READYs before it is good. The loop uses these up so
        // that they do not land on the test's own first command.
        Result m = exec(LIB, move(src, DRV0 + drive));
        ASSERT_EQ("good", m.kcq());
        for (int i = 0; i < 5 && exec(drive, {0, 0, 0, 0, 0, 0}).kcq() != "good"; ++i) {
        }
        ASSERT_EQ("good", exec(drive, {0, 0, 0, 0, 0, 0}).kcq());
    }

    // n counts bytes in variable mode and blocks in fixed mode, where the configured block length
    // gives the bytes: read6(3, true) with 512-byte blocks moves 1536. Bit 0 of byte 1 is FIXED
    // and bit 1 is SILI, which silences the report of a length mismatch.
    static std::vector<uint8_t> read6(uint32_t n, bool fixed = false, bool sili = false) {
        return {0x08, uint8_t((fixed ? 1 : 0) | (sili ? 2 : 0)), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0};
    }
    static std::vector<uint8_t> write6(uint32_t n, bool fixed = false) {
        return {0x0A, uint8_t(fixed ? 1 : 0), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0};
    }
    // Writes n filemarks. imm sets the immediate bit; the tests use both forms and expect the same
    // objects on the tape.
    static std::vector<uint8_t> wfm(uint32_t n, bool imm = true) {
        return {0x10, uint8_t(imm ? 1 : 0), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n), 0};
    }
    // Code 0 spaces over blocks and 1 over filemarks. The count is 24-bit two's complement, so -1
    // goes out as FF FF FF and spaces backward.
    static std::vector<uint8_t> space(int code, int32_t n) {
        uint32_t u = uint32_t(n) & 0xFFFFFF;
        return {0x11, uint8_t(code), uint8_t(u >> 16), uint8_t(u >> 8), uint8_t(u), 0};
    }
    // The object number sits at bytes 3 to 6. len lets a test send the same command in a longer
    // CDB, which the drive has to accept.
    static std::vector<uint8_t> locate(uint32_t obj, size_t len = 10) {
        std::vector<uint8_t> c(len, 0);
        c[0] = 0x2B;
        store_be32(&c[3], obj);
        return c;
    }
    // Bytes 2 and 3, the transport address, stay 0, which is the transport="0" of the description.
    // Addresses outside 16 bits would be cut by the casts.
    static std::vector<uint8_t> move(int src, int dst) {
        std::vector<uint8_t> c(12, 0);
        c[0] = 0xA5;
        store_be16(&c[4], uint16_t(src));
        store_be16(&c[6], uint16_t(dst));
        return c;
    }
    // READ ELEMENT STATUS. type 0 asks for all element types, voltag adds the barcode field to
    // each descriptor and dvcid asks for drive identifiers. The allocation length is 24 bits wide
    // at bytes 7 to 9.
    static std::vector<uint8_t> res(int type, bool voltag, int start, int count, uint32_t alloc, bool dvcid) {
        std::vector<uint8_t> c(12, 0);
        c[0] = 0xB8;
        c[1] = uint8_t(type | (voltag ? 0x10 : 0));
        store_be16(&c[2], uint16_t(start));
        store_be16(&c[4], uint16_t(count));
        c[6] = dvcid ? 1 : 0;
        c[7] = uint8_t(alloc >> 16);
        c[8] = uint8_t(alloc >> 8);
        c[9] = uint8_t(alloc);
        return c;
    }
};

// Repeatable bytes: the same length and seed give the same block, so a reader can rebuild what a
// writer in another process or thread stored. Bytes come from bits 16 to 23 because the low bits
// of such a generator repeat after short periods.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &c : b) {
        x = x * 1103515245u + 12345u;
        c = uint8_t(x >> 16);
    }
    return b;
}

// --- SSC --------------------------------------------------------------------------------------------

struct Step {
    std::vector<uint8_t> cdb;
    size_t in;             // data-in room
    size_t out;            // data-out bytes (a pattern seeded by the length)
    const char *kcq;       // "good" or key/asc/ascq
    uint8_t flags;         // FM 80h, EOM 40h, ILI 20h
    bool info_valid;
    int32_t info;
    // Data-in bytes only: the rows for writes expect 0 here even though out is not 0.
    size_t xfer;
    uint32_t pos;          // READ POSITION after the step
};

// Runs the steps as one script: each begins at the position and mode the one before left, so a row
// can't be moved or dropped without recomputing those after it. The trace names the step, since a
// failure early on usually drags later ones with it.
void run_steps(TapeTest &t, int unit, const std::vector<Step> &steps) {
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step &s = steps[i];
        Result r = t.exec(unit, s.cdb, s.in, s.out ? pattern(s.out, uint32_t(s.out)) : std::vector<uint8_t>{});
        SCOPED_TRACE("step " + std::to_string(i) + " cdb " + bvtest_hex(s.cdb));
        EXPECT_EQ(s.kcq, r.kcq());
        EXPECT_EQ(s.flags, r.flags());
        EXPECT_EQ(s.info_valid, r.info_valid());
        // Without the valid bit the field is not compared, so the 0 in such rows is only a filler.
        if (s.info_valid) {
            EXPECT_EQ(s.info, r.info());
        }
        EXPECT_EQ(s.xfer, size_t(r.st.xfer));
        EXPECT_EQ(s.pos, t.position(unit));
    }
}

}  // namespace

// Suites are named for ctest -R '^san_tape'.
class san_tape_desc : public TapeTest {};
class san_tape_ssc : public TapeTest {};
class san_tape_smc : public TapeTest {};
class san_tape_share : public TapeTest {};
class san_tape_crash : public TapeTest {};

// --- description ------------------------------------------------------------------------------------

TEST_F(san_tape_desc, RefusesBadDescriptionsWithTheirLine) {
    struct Case {
        const char *body;
        const char *why;
        int line;
    } cases[] = {
        {"<changer name='l' slots='2'>\n<path adapter='0' channel='0' id='0' lun='0'/>\n"
         "<cartridge barcode='ab1' slot='0'/></changer>",
         "barcode is 1 to 12", 3},
        {"<changer name='l' slots='2'>\n<path adapter='0' channel='0' id='0' lun='0'/>\n"
         "<cartridge barcode='A1234567890123' slot='0'/></changer>",
         "barcode is 1 to 12", 3},
        {"<changer name='l' slots='2'>\n<path adapter='0' channel='0' id='0' lun='0'/>\n"
         "<cartridge barcode='A1' slot='0'/>\n<cartridge barcode='A1' slot='1'/></changer>",
         "used twice", 4},
        {"<changer name='l' slots='2' first-slot='65535'>\n<path adapter='0' channel='0' id='0' lun='0'/></changer>",
         "pass 65535", 1},
        {"<changer name='l' slots='2' first-slot='70000'>\n<path adapter='0' channel='0' id='0' lun='0'/></changer>",
         "bad number", 1},
        {"<changer name='l' slots='4' first-slot='10' ie='2' first-ie='12'>\n"
         "<path adapter='0' channel='0' id='0' lun='0'/></changer>",
         "overlap", 1},
        {"<changer name='l' slots='2'>\n<path adapter='0' channel='0' id='0' lun='0'/>\n<drive unit='nope'/></changer>",
         "names no tape unit", 3},
        {"<changer name='l' slots='2'>\n<path adapter='0' channel='0' id='0' lun='0'/>\n"
         "<cartridge barcode='A1' slot='2'/></changer>",
         "lacks", 3},
        {"<changer name='l' slots='2'>\n<path adapter='0' channel='0' id='0' lun='0'/>\n"
         "<cartridge barcode='A1' slot='1'/>\n<cartridge barcode='A2' slot='1'/></changer>",
         "shares its element", 4},
        {"<tape name='t'>\n<path adapter='0' channel='0' id='0' lun='0'/>\n<cartridge barcode='A1'/></tape>",
         "loaded", 3},
        {"<tape name='../t'>\n<path adapter='0' channel='0' id='0' lun='0'/></tape>", "name is 1 to 64", 1},
        {"<changer name='l' layout='odd'>\n<path adapter='0' channel='0' id='0' lun='0'/></changer>",
         "unknown layout", 1},
    };
    for (auto &c : cases) {
        std::string xml = std::string("<san>") + c.body + "</san>";
        bvtest_write_file(root.sub("/etc/san.xml"), xml);
        // A separate description, so the one that SetUp loaded, with its open SAN, is left alone.
        san_desc d;
        std::string err;
        EXPECT_NE(0, san_desc_load(san_desc_path(), &d, &err)) << c.body;
        EXPECT_NE(std::string::npos, err.find(c.why)) << err;
        EXPECT_NE(std::string::npos, err.find("san.xml:" + std::to_string(c.line) + ":")) << err;
    }
    // Nothing was made for a refused description.
    EXPECT_NE(0, access(root.sub("/var/san/tape").c_str(), F_OK));
}

TEST_F(san_tape_desc, DescriptionMapAndSchema) {
    // Units are numbered in document order, with tape units and changers in one sequence, which is
    // what the D0 to SOLO constants rely on.
    const san_unit &l = desc.units[LIB];
    EXPECT_EQ(3u, l.drives.size());
    EXPECT_EQ(2, desc.units[D2].drive_index);
    EXPECT_EQ(LIB, desc.units[D1].changer);
    EXPECT_EQ(1u, desc.units[D0].blocks);  // a GUID gives the unit one nominal block
    EXPECT_EQ(4ULL << 20, desc.units[SOLO].cartridges[0].capacity);
    // The default early warning lies 256 KiB before the end: 4194304 - 262144 = 3932160. The
    // overflow test computes its record counts from this value.
    EXPECT_EQ((4ULL << 20) - (256ULL << 10), desc.units[SOLO].cartridges[0].early_warning);
    int rc = -1;
    std::string out = bvtest_run("xmllint --noout --schema " + bvtest_source_dir() + "/platform/san/san.xsd " +
                                     root.sub("/etc/san.xml"),
                                 &rc);
    EXPECT_EQ(0, rc) << out;
}


TEST_F(san_tape_ssc, VariableBlocksFilemarksAndPositions) {
    const uint8_t FM = 0x80, ILI = 0x20, EOM = 0x40;
    // The writes leave blocks of 1000, 65536 and 262144 bytes as objects 0, 2 and 4, filemarks as
    // 1, 3 and 5, and the end of data at 6. A read with ILI reports requested minus actual: 2000 -
    // 1000 = 1000, or 500 - 65536 = -65036. A read that meets a filemark transfers nothing,
    // reports the whole request and ends up behind the mark.
    std::vector<Step> steps = {
        {write6(1000), 0, 1000, "good", 0, false, 0, 0, 1},
        {wfm(1), 0, 0, "good", 0, false, 0, 0, 2},
        {write6(65536), 0, 65536, "good", 0, false, 0, 0, 3},
        {wfm(1, false), 0, 0, "good", 0, false, 0, 0, 4},
        {write6(262144), 0, 262144, "good", 0, false, 0, 0, 5},
        {wfm(1), 0, 0, "good", 0, false, 0, 0, 6},
        {{0x01, 0, 0, 0, 0, 0}, 0, 0, "good", 0, false, 0, 0, 0},  // REWIND
        // Below, at and above each block.
        {read6(999), 999, 0, "0/00/00", ILI, true, -1, 999, 1},
        {read6(1000), 1000, 0, "0/00/01", FM, true, 1000, 0, 2},
        {read6(65536), 65536, 0, "good", 0, false, 0, 65536, 3},
        {read6(100), 100, 0, "0/00/01", FM, true, 100, 0, 4},
        {read6(300000, false, true), 300000, 0, "good", 0, false, 0, 262144, 5},
        {read6(10), 10, 0, "0/00/01", FM, true, 10, 0, 6},
        {read6(10), 10, 0, "8/00/05", 0, true, 10, 0, 6},  // EOD
        {space(0, 1), 0, 0, "8/00/05", 0, true, 1, 0, 6},
        {space(0, -1), 0, 0, "0/00/01", FM, true, 1, 0, 5},  // stops before the filemark
        {locate(0), 0, 0, "good", 0, false, 0, 0, 0},
        {read6(2000), 2000, 0, "0/00/00", ILI, true, 1000, 1000, 1},
        {space(1, 1), 0, 0, "good", 0, false, 0, 0, 2},
        {read6(500), 500, 0, "0/00/00", ILI, true, 500 - 65536, 500, 3},
        {space(0, -1), 0, 0, "good", 0, false, 0, 0, 2},
        {space(0, -1), 0, 0, "0/00/01", FM, true, 1, 0, 1},
        {locate(3, 12), 0, 0, "good", 0, false, 0, 0, 3},  // a filemark, CDB of 12 bytes
        {read6(10), 10, 0, "0/00/01", FM, true, 10, 0, 4},
        {space(1, -2), 0, 0, "good", 0, false, 0, 0, 1},   // before the second filemark back
        {space(1, 2), 0, 0, "good", 0, false, 0, 0, 4},
        {space(1, 5), 0, 0, "8/00/05", 0, true, 4, 0, 6},
        {locate(6), 0, 0, "good", 0, false, 0, 0, 6},     // EOD
        {locate(7), 0, 0, "8/00/05", 0, false, 0, 0, 6},  // EOD + 1
        {locate(0), 0, 0, "good", 0, false, 0, 0, 0},
        {space(0, -1), 0, 0, "0/00/04", EOM, true, 1, 0, 0},  // into the beginning
        {write6(0), 0, 0, "5/24/00", 0, false, 0, 0, 0},
        {write6(600000), 0, 600000, "5/24/00", 0, false, 0, 0, 0},  // above max-block
        {read6(4, true), 2048, 0, "5/24/00", 0, false, 0, 0, 0},    // fixed while variable
    };
    // SPACE reports what it could not do: five filemarks from object 4 find only the one at 5, so
    // 4 remain and the tape stands at 6. Backward spacing stops in front of the mark: two back
    // from 4 pass 3 and 1 and end at 1. A LOCATE past the end of data leaves the tape at that end,
    // and refused commands leave it where it was.
    run_steps(*this, SOLO, steps);
    std::string out = checker("S00001");
    // The decoder numbers blocks and filemarks together, as READ POSITION does, so block 2 here is
    // the second block on the tape.
    EXPECT_NE(std::string::npos, out.find("objects 6 filemarks 3 blocks 3")) << out;
    EXPECT_NE(std::string::npos, out.find("block 0 1000 ")) << out;
    EXPECT_NE(std::string::npos, out.find("filemark 1\nblock 2 65536 ")) << out;
    EXPECT_NE(std::string::npos, out.find("filemark 3\nblock 4 262144 ")) << out;
    EXPECT_NE(std::string::npos, out.find("filemark 5\neod ")) << out;
}

TEST_F(san_tape_ssc, ReadBackDeliversTheWrittenBytes) {
    auto a = pattern(70000, 7);
    ASSERT_EQ("good", exec(SOLO, write6(70000), 0, a).kcq());
    ASSERT_EQ("good", exec(SOLO, {0x01, 0, 0, 0, 0, 0}).kcq());
    Result r = exec(SOLO, read6(70000), 70000);
    ASSERT_EQ("good", r.kcq());
    EXPECT_EQ(a, r.in);
    // The decoder's bytes of block 0 are the same.
    std::string dir = root.sub("/files");
    bvtest_run("mkdir -p " + dir);
    int rc = -1;
    // With --files the decoder also writes the block data into the directory, which must exist
    // beforehand; file0 receives the only block of this tape.
    checker("S00001", "--files " + dir, &rc);
    EXPECT_EQ(0, rc);
    std::string f = bvtest_read_file(dir + "/file0");
    EXPECT_EQ(std::string(a.begin(), a.end()), f);
}

TEST_F(san_tape_ssc, FixedModeAfterModeSelect) {
    // MODE SELECT list: a 4-byte header whose byte 3 gives the descriptor length 8, then the block
    // descriptor with the block length big-endian at bytes 9 to 11. 02h in byte 10 makes 000200h,
    // or 512; all zero means variable blocks.
    std::vector<uint8_t> list(12, 0);
    list[3] = 8;
    list[10] = 0x02;  // 512 bytes
    ASSERT_EQ("good", exec(SOLO, {0x15, 0x10, 0, 0, 12, 0}, 0, list).kcq());
    Result ms = exec(SOLO, {0x1A, 0, 0x00, 0, 12, 0}, 12);
    ASSERT_EQ(12u, ms.in.size());
    // The mode sense data has the same shape as the list sent, so the block length is read back
    // from the same three bytes.
    EXPECT_EQ(0x000200u, uint32_t(ms.in[9]) << 16 | uint32_t(ms.in[10]) << 8 | ms.in[11]);
    const uint8_t ILI = 0x20, FM = 0x80;
    // A fixed write of 4 stores four separate objects, hence position 4. The second read starts at
    // object 3 and asks for 3 blocks: one is delivered, the filemark at object 4 ends it, the
    // residue is 3 - 1 = 2 and the tape stands behind the mark at 5.
    std::vector<Step> steps = {
        {write6(4, true), 0, 2048, "good", 0, false, 0, 0, 4},  // four records
        {wfm(1), 0, 0, "good", 0, false, 0, 0, 5},
        {{0x01, 0, 0, 0, 0, 0}, 0, 0, "good", 0, false, 0, 0, 0},
        {read6(3, true), 1536, 0, "good", 0, false, 0, 1536, 3},
        {read6(3, true), 1536, 0, "0/00/01", FM, true, 2, 512, 5},  // one read, then the filemark
        {read6(1, true, true), 512, 0, "5/24/00", 0, false, 0, 0, 5},  // SILI with fixed
    };
    run_steps(*this, SOLO, steps);
    // A block of another length in fixed mode: ILI, information = blocks not read.
    list[10] = 0;
    list[9] = 0;  // back to variable
    ASSERT_EQ("good", exec(SOLO, {0x15, 0x10, 0, 0, 12, 0}, 0, list).kcq());
    // Written in variable mode so that object 5 has a length that fixed 512-byte reads can't
    // match; the mode is switched back before the read.
    ASSERT_EQ("good", exec(SOLO, write6(1000), 0, pattern(1000, 1)).kcq());
    list[10] = 0x02;
    ASSERT_EQ("good", exec(SOLO, {0x15, 0x10, 0, 0, 12, 0}, 0, list).kcq());
    ASSERT_EQ("good", exec(SOLO, locate(5)).kcq());
    Result r = exec(SOLO, read6(2, true), 1024);
    EXPECT_EQ("0/00/00", r.kcq());
    EXPECT_EQ(ILI, r.flags());
    EXPECT_EQ(2, r.info());
    // The residue counts both requested blocks, as the first one already mismatches, yet the tape
    // has moved past that block.
    EXPECT_EQ(6u, position(SOLO));
    int rc = -1;
    std::string out = checker("S00001", "", &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("block 3 512 ")) << out;
    EXPECT_NE(std::string::npos, out.find("filemark 4\nblock 5 1000 ")) << out;
}

TEST_F(san_tape_ssc, EarlyWarningKeepsDataAndOverflowWritesNothing) {
    // 4 MiB cartridge, early warning at 3.75 MiB: records of 256 KiB + 16.
    const uint32_t bs = 262144;
    int warned_at = -1, overflow_at = -1;
    // The bound of 20 only ends the loop when no overflow is ever reported; the checks on the two
    // indexes then fail.
    for (int i = 0; i < 20 && overflow_at < 0; ++i) {
        Result r = exec(SOLO, write6(bs), 0, pattern(bs, uint32_t(i)));
        // Past the early warning a write is still carried out in full: the answer has EOM set and
        // an information field of 0, meaning nothing was left unwritten. Contrast the volume
        // overflow below, whose residue is the whole block.
        if (r.kcq() == "0/00/02") {
            EXPECT_EQ(0x40, r.flags());
            EXPECT_TRUE(r.info_valid());
            EXPECT_EQ(0, r.info());
            if (warned_at < 0) warned_at = i;
        } else if (r.kcq() == "d/00/02") {
            EXPECT_EQ(0x40, r.flags());
            EXPECT_EQ(int32_t(bs), r.info());
            overflow_at = i;
        } else {
            EXPECT_EQ("good", r.kcq()) << i;
        }
    }
    // (16 + 262144) x 15 = 3932400 passes 3932160; 16 records do not fit in 4194304.
    EXPECT_EQ(14, warned_at);
    // The indexes count from 0, so 14 is the fifteenth write. A sixteenth would need 16 x 262160 =
    // 4194560 bytes, and so is refused whole, leaving 15 objects and the position at 15.
    EXPECT_EQ(15, overflow_at);
    int rc = -1;
    std::string out = checker("S00001", "", &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("objects 15 filemarks 0 blocks 15")) << out;
    EXPECT_NE(std::string::npos, out.find("early-warning passed")) << out;
    EXPECT_EQ(15u, position(SOLO));
    // A filemark still fits after the refused block.
    EXPECT_EQ("0/00/02", exec(SOLO, wfm(1)).kcq());
}

TEST_F(san_tape_ssc, WriteInTheMiddleTruncates) {
    // Builds objects 0 to 2 as blocks and, with the next line, object 3 as a filemark.
    for (int i = 0; i < 3; ++i) ASSERT_EQ("good", exec(SOLO, write6(4000), 0, pattern(4000, 9)).kcq());
    ASSERT_EQ("good", exec(SOLO, wfm(1)).kcq());
    ASSERT_EQ("good", exec(SOLO, locate(1)).kcq());
    // Writing object 1 drops everything behind it: old objects 2 and 3 are gone, two objects
    // remain and the next read meets the end of data at 2.
    ASSERT_EQ("good", exec(SOLO, write6(100), 0, pattern(100, 1)).kcq());
    EXPECT_EQ(2u, position(SOLO));
    EXPECT_EQ("8/00/05", exec(SOLO, read6(100), 100).kcq());
    std::string out = checker("S00001");
    EXPECT_NE(std::string::npos, out.find("objects 2 filemarks 0 blocks 2")) << out;
    EXPECT_NE(std::string::npos, out.find("block 1 100 ")) << out;
    // ERASE puts the end of data at the position.
    ASSERT_EQ("good", exec(SOLO, locate(1)).kcq());
    // The erase happens at object 1, so only object 0 survives.
    ASSERT_EQ("good", exec(SOLO, {0x19, 1, 0, 0, 0, 0}).kcq());
    out = checker("S00001");
    EXPECT_NE(std::string::npos, out.find("objects 1 filemarks 0 blocks 1")) << out;
}

TEST_F(san_tape_ssc, IdentityLimitsPagesAndBadCdbs) {
    // The unit serial number page: a 4-byte header, then the serial as text. The room of 64 is
    // more than needed, so the trimmed buffer ends exactly with the serial.
    Result inq = exec(SOLO, {0x12, 1, 0x80, 0, 64, 0}, 64);
    ASSERT_EQ("good", inq.kcq());
    EXPECT_EQ("SOLO000001", std::string(inq.in.begin() + 4, inq.in.end()));
    Result rbl = exec(SOLO, {0x05, 0, 0, 0, 0, 0}, 6);
    ASSERT_EQ(6u, rbl.in.size());
    // The maximum block length is the 24-bit number at bytes 1 to 3 and has to repeat
    // max-block="524288" from the description.
    EXPECT_EQ(524288u, uint32_t(rbl.in[1]) << 16 | uint32_t(rbl.in[2]) << 8 | rbl.in[3]);
    Result all = exec(SOLO, {0x1A, 0, 0x3F, 0, 255, 0}, 255);
    ASSERT_EQ("good", all.kcq());
    bvtest_write_file(root.sub("/ms.bin"), std::string(all.in.begin(), all.in.end()));
    int rc = -1;
    std::string dec =
        bvtest_run("python3 " + bvtest_source_dir() + "/tests/scsi/scsi_decode.py ms6-tape " + root.sub("/ms.bin"), &rc);
    EXPECT_EQ(0, rc) << dec;
    struct Bad {
        std::vector<uint8_t> cdb;
        const char *kcq;
    } bad[] = {
        {{0xC5, 0, 0, 0, 0, 0}, "5/20/00"},
        {{0x34, 0x06, 0, 0, 0, 0, 0, 0, 0, 0}, "5/24/00"},  // long form
        {{0x11, 0x05, 0, 0, 1, 0}, "5/24/00"},              // SPACE setmarks
        {{0x1A, 0, 0x25, 0, 255, 0}, "5/24/00"},            // unknown page
        {{0x2B, 0, 0}, "5/24/00"},                          // short CDB
    };
    // Each CDB is passed with its true length. LOCATE keeps its object number at bytes 3 to 6, so
    // the 3-byte one has to be refused on length before those bytes are looked at.
    for (auto &b : bad) EXPECT_EQ(b.kcq, exec(SOLO, b.cdb, 255).kcq()) << bvtest_hex(b.cdb);
}

TEST_F(san_tape_ssc, UnloadLoadAndOperatorRemove) {
    // The rows run in order on one drive. An unload of an already unloaded drive is good, and a
    // prevent turns the next unload into 5/53/02 until the allow in the last row.
    struct Row {
        std::vector<uint8_t> cdb;
        const char *kcq;
    } rows[] = {
        {{0x1B, 0, 0, 0, 0, 0}, "good"},        // UNLOAD
        {{0x00, 0, 0, 0, 0, 0}, "2/3a/00"},     // ejected
        {{0x1B, 0, 0, 0, 0, 0}, "good"},        // again
        {{0x1B, 0, 0, 0, 1, 0}, "good"},        // LOAD brings it back
        {{0x00, 0, 0, 0, 0, 0}, "good"},
        {{0x1E, 0, 0, 0, 1, 0}, "good"},        // prevent
        {{0x1B, 0, 0, 0, 0, 0}, "5/53/02"},
        {{0x1E, 0, 0, 0, 0, 0}, "good"},
    };
    for (auto &r : rows) EXPECT_EQ(r.kcq, exec(SOLO, r.cdb).kcq()) << bvtest_hex(r.cdb);
    ASSERT_EQ("good", exec(SOLO, write6(10), 0, pattern(10, 3)).kcq());
    std::string err;
    // Works from the description and not from the open SAN, the way an outside tool would; the
    // open SAN has to notice the change at its next command.
    ASSERT_EQ(0, san_tape_remove(desc, SOLO, 0, &err)) << err;
    EXPECT_EQ("2/3a/00", exec(SOLO, {0, 0, 0, 0, 0, 0}).kcq());
    // The same barcode brings its data back, through a load.
    ASSERT_EQ(0, san_tape_insert(desc, SOLO, 0, "S00001", 1 << 20, &err)) << err;
    // An inserted cartridge goes through the same two answers as one moved in by a changer, and is
    // then at the beginning, so the read gets object 0.
    EXPECT_EQ("2/04/01", exec(SOLO, {0, 0, 0, 0, 0, 0}).kcq());
    EXPECT_EQ("6/28/00", exec(SOLO, {0, 0, 0, 0, 0, 0}).kcq());
    Result r = exec(SOLO, read6(10), 10);
    EXPECT_EQ("good", r.kcq());
    EXPECT_EQ(pattern(10, 3), r.in);
}

// --- SMC --------------------------------------------------------------------------------------------

TEST_F(san_tape_smc, ElementStatusParsedBySmcDecoder) {
    // Leaves slot 4096 empty and drive 256 full with source 4096; the expected lines below depend
    // on it.
    ASSERT_EQ("good", exec(LIB, move(SLOT0, DRV0)).kcq());  // A00001 into d0
    struct Row {
        int type;
        bool voltag, dvcid;
        int start, count;
        uint32_t alloc;
        const char *kcq;
        int descriptors;
        // A descriptor is 16 bytes, plus 36 for the voltag field and 34 for a drive identifier. So
        // a slot with voltag has 52 and ten have 520, and a drive with both has 86 and three have
        // 258. The pages come in the order transport, IE, drive, storage.
        const char *pages;        // code:voltag bits:descriptor length:bytes
        const char *line;         // a descriptor line the decoder prints
    } rows[] = {
        {0, true, true, 0, 100, 65535, "good", 16, "1:2:52:52,3:2:52:104,4:2:86:258,2:2:52:520",
         "e 256 type=drive full=1 impexp=0 except=0 access=1 exenab=0 inenab=0 asc=00 ascq=00 svalid=1 src=4096 "
         "pvol=[A00001] avol=[] codeset=2 id=[TAPECO  LTO-4 DRIVE     DRV0000001]"},
        {2, true, false, SLOT0, 10, 65535, "good", 10, "2:2:52:520",
         "e 4097 type=storage full=1 impexp=0 except=0 access=1 exenab=0 inenab=0 asc=00 ascq=00 svalid=0 src=- "
         "pvol=[A00002]"},
        {2, false, false, SLOT0 + 4, 3, 65535, "good", 3, "2:0:16:48", "e 4100 type=storage full=1"},
        {3, true, false, IE0, 2, 65535, "good", 2, "3:2:52:104",
         "e 16 type=ie full=1 impexp=0 except=0 access=1 exenab=1 inenab=1 asc=00 ascq=00 svalid=0 src=- "
         "pvol=[E00001]"},
        {4, false, true, DRV0, 3, 65535, "good", 3, "4:0:50:150", "e 257 type=drive full=0"},
        {1, true, false, 0, 1, 65535, "good", 1, "1:2:52:52", "e 0 type=transport full=0"},
        {2, true, false, 0, 2, 65535, "good", 2, "2:2:52:104", "e 4096 type=storage full=0"},  // from the transport
        {2, true, false, 20, 2, 65535, "5/21/01", 0, "", ""},  // between ranges
        {5, true, false, 0, 2, 65535, "5/24/00", 0, "", ""},
    };
    for (auto &r : rows) {
        Result x = exec(LIB, res(r.type, r.voltag, r.start, r.count, r.alloc, r.dvcid), r.alloc);
        SCOPED_TRACE("type " + std::to_string(r.type) + " start " + std::to_string(r.start));
        ASSERT_EQ(r.kcq, x.kcq());
        // Refused rows return no report, so their pages and line are empty and there is nothing to
        // decode.
        if (x.kcq() != "good") continue;
        bvtest_write_file(root.sub("/res.bin"), std::string(x.in.begin(), x.in.end()));
        int rc = -1;
        // The decoder is told the ranges as type:first:count so it can check addresses against
        // them. They repeat the description and must change with it.
        std::string dec = bvtest_run("python3 " + bvtest_source_dir() + "/tests/scsi/scsi_decode.py res " +
                                         root.sub("/res.bin") + " ranges=1:0:1,2:4096:10,3:16:2,4:256:3" +
                                         (r.dvcid ? " dvcid=1" : ""),
                                     &rc);
        ASSERT_EQ(0, rc) << dec;
        EXPECT_NE(std::string::npos, dec.find("descriptors=" + std::to_string(r.descriptors))) << dec;
        EXPECT_NE(std::string::npos, dec.find(std::string("pages=") + r.pages + "\n")) << dec;
        EXPECT_NE(std::string::npos, dec.find(r.line)) << dec;
    }
}

TEST_F(san_tape_smc, AllocationCutsAtDescriptorBoundaries) {
    // The complete report as reference: 8 bytes of header, 4 page headers of 8 and 16 descriptors
    // of 52 make 872.
    Result full = exec(LIB, res(0, true, 0, 100, 65535, false), 65535);
    ASSERT_EQ("good", full.kcq());
    struct Row {
        uint32_t alloc;
        // Only whole descriptors are returned, and a page header only together with its first
        // descriptor. With 100 bytes, 68 are used by the transport page; the 32 left would hold
        // the next page header but not a descriptor. With 200 the two IE descriptors bring it to
        // 180 and the drive page no longer fits.
        size_t len;
    } rows[] = {{8, 8}, {100, 8 + 8 + 52}, {200, 8 + 8 + 52 + 8 + 104}, {uint32_t(full.in.size()), full.in.size()}};
    for (auto &r : rows) {
        Result x = exec(LIB, res(0, true, 0, 100, r.alloc, false), r.alloc);
        ASSERT_EQ("good", x.kcq());
        EXPECT_EQ(r.len, x.in.size()) << r.alloc;
        // The header counts the whole report.
        EXPECT_EQ(16, load_be16(&x.in[2]));
        // Bytes 5 to 7 count what follows the 8-byte header, and keep the full value when the data
        // is cut, so a caller can learn the size it needs from an 8-byte read.
        EXPECT_EQ(full.in.size() - 8, size_t(x.in[5]) << 16 | size_t(x.in[6]) << 8 | x.in[7]);
        EXPECT_TRUE(std::equal(x.in.begin(), x.in.end(), full.in.begin()));
    }
    // The one-element read of an IE element: full flag at 18, barcode at 28.
    Result one = exec(LIB, res(3, true, IE0, 1, 128, false), 128);
    ASSERT_GE(one.in.size(), 40u);
    // The first descriptor starts at 16, after the report and page headers. Its flags are at 16 +
    // 2 and the barcode at 16 + 12, padded with blanks to 12 characters.
    EXPECT_EQ(1, one.in[18] & 1);
    EXPECT_EQ("E00001      ", std::string(one.in.begin() + 28, one.in.begin() + 40));
}

TEST_F(san_tape_smc, DriveIdentifierLayouts) {
    // smc3 gives the identifier only when DVCID is set, the vendor layouts give it without being
    // asked, and none leaves it out even when asked. Without voltag the text moves 36 bytes
    // forward, from 52 to 16; vendor56 puts 4 more bytes before it, hence 56, 20 and a length of
    // 90.
    struct Row {
        const char *layout;
        bool voltag, dvcid;
        size_t len;
        int text_at;  // -1: no identifier
    } rows[] = {
        {"smc3", true, true, 86, 52},     {"smc3", false, true, 50, 16},    {"smc3", true, false, 52, -1},
        {"vendor52", true, false, 86, 52}, {"vendor52", false, false, 50, 16},
        {"vendor56", true, false, 90, 56}, {"vendor56", false, false, 54, 20}, {"none", true, true, 52, -1},
    };
    for (auto &r : rows) {
        // Reopens the SAN with the layout under test; the drives stay empty, as only the
        // descriptor format matters here.
        load(fixture(r.layout));
        Result x = exec(LIB, res(4, r.voltag, DRV0, 3, 4096, r.dvcid), 4096);
        SCOPED_TRACE(std::string(r.layout) + (r.voltag ? " voltag" : "") + (r.dvcid ? " dvcid" : ""));
        ASSERT_EQ("good", x.kcq());
        ASSERT_EQ(16 + 3 * r.len, x.in.size());
        EXPECT_EQ(r.len, load_be16(&x.in[10]));
        for (int i = 0; i < 3; ++i) {
            const uint8_t *d = &x.in[16 + size_t(i) * r.len];
            EXPECT_EQ(DRV0 + i, load_be16(d));
            EXPECT_EQ(0x30, d[6] & 0x30);  // id and LUN valid
            // Ids 3, 4 and 5 are the ones in the path elements of d0, d1 and d2. A host uses this
            // byte to match a drive element with the tape device it sees on the bus.
            EXPECT_EQ(3 + i, d[7]);        // the drive's target id
            if (r.text_at < 0) continue;
            // The drive's 10-character serial whole, after vendor and product.
            std::string text(reinterpret_cast<const char *>(d) + r.text_at, 34);
            // The text is 8 characters of vendor, 16 of product and 10 of serial, 34 in all, with
            // the first two padded by blanks.
            EXPECT_EQ("TAPECO  LTO-4 DRIVE     DRV000000" + std::to_string(i + 1), text);
        }
    }
}

TEST_F(san_tape_smc, MoveMediumMatrix) {
    std::string err;
    // The rows form one script, as each good move changes what the next finds. A00001 goes to d0
    // and home again, E00001 travels through slot 4105, IE 17 and d2 and ends in IE 17, and A00002
    // passes through d1 to IE 16. Refused rows must change nothing, which the final map checks.
    struct Row {
        int src, dst;
        const char *kcq;
    } rows[] = {
        {SLOT0, DRV0, "good"},         // slot -> drive
        {SLOT0, DRV0 + 1, "5/3b/0e"},  // empty source
        {SLOT0 + 1, DRV0, "5/3b/0d"},  // full destination
        {DRV0, DRV0, "5/3b/0d"},       // onto itself
        {SLOT0 + 1, SLOT0 + 1, "5/3b/0d"},
        {9999, DRV0 + 1, "5/21/01"},   // outside every range
        {SLOT0 + 1, 300, "5/21/01"},
        {20, SLOT0, "5/21/01"},        // between ranges
        {0, SLOT0, "5/3b/0e"},         // the transport holds nothing
        {IE0, SLOT0 + 9, "good"},      // IE -> slot
        {SLOT0 + 9, IE0 + 1, "good"},  // slot -> IE
        {DRV0, SLOT0, "good"},         // drive -> slot, unloaded first
        {SLOT0 + 1, DRV0 + 1, "good"},
        {DRV0 + 1, IE0, "good"},       // drive -> IE
        {IE0 + 1, DRV0 + 2, "good"},   // IE -> drive
        {DRV0 + 2, IE0 + 1, "good"},
    };
    for (auto &r : rows)
        EXPECT_EQ(r.kcq, exec(LIB, move(r.src, r.dst)).kcq()) << r.src << " -> " << r.dst;
    san_tape_status_info s;
    ASSERT_EQ(0, san_tape_status(desc, LIB, &s, &err)) << err;
    // Holds only the full elements, so the comparison with want catches a lost cartridge, a copy
    // and a wrong address alike.
    std::map<int, std::string> where;
    for (auto &e : s.elements)
        if (e.full) where[e.addr] = e.barcode;
    std::map<int, std::string> want = {{SLOT0, "A00001"}, {SLOT0 + 2, "A00003"}, {SLOT0 + 3, "A00004"},
                                       {SLOT0 + 4, "A00005"}, {SLOT0 + 5, "A00006"}, {SLOT0 + 6, "A00007"},
                                       {SLOT0 + 7, "A00008"}, {SLOT0 + 8, "CLN001"}, {IE0, "A00002"},
                                       {IE0 + 1, "E00001"}};
    EXPECT_EQ(want, where);
    // A drive with medium removal prevented keeps its cartridge.
    ASSERT_EQ("good", exec(LIB, move(SLOT0, DRV0 + 2)).kcq());
    // Removal is prevented by a command to the drive itself, while the refusal comes from the
    // changer, so the two units have to share this state.
    ASSERT_EQ("good", exec(D2, {0x1E, 0, 0, 0, 1, 0}).kcq());
    EXPECT_EQ("5/53/02", exec(LIB, move(DRV0 + 2, SLOT0)).kcq());
    ASSERT_EQ("good", exec(D2, {0x1E, 0, 0, 0, 0, 0}).kcq());
    EXPECT_EQ("good", exec(LIB, move(DRV0 + 2, SLOT0)).kcq());
    // The IE station's door open: moves through it wait.
    ASSERT_EQ(0, san_tape_door(desc, LIB, true, &err));
    EXPECT_EQ("2/53/81", exec(LIB, move(IE0, SLOT0 + 1)).kcq());
    // The open door blocks only moves that touch the IE station. Slot 4097 is free because A00002
    // ended in IE 16, and this move in turn frees slot 4096 for the last one.
    EXPECT_EQ("good", exec(LIB, move(SLOT0, SLOT0 + 1)).kcq());
    ASSERT_EQ(0, san_tape_door(desc, LIB, false, &err));
    EXPECT_EQ("good", exec(LIB, move(IE0, SLOT0)).kcq());
}

TEST_F(san_tape_smc, LoadAndCleaningSequences) {
    ASSERT_EQ("good", exec(LIB, move(SLOT0, DRV0)).kcq());
    // Each TEST UNIT READY advances the load by one answer: becoming ready, then the unit
    // attention for a changed medium once, then good from there on.
    const char *load[] = {"2/04/01", "6/28/00", "good", "good"};
    for (const char *k : load) EXPECT_EQ(k, exec(D0, {0, 0, 0, 0, 0, 0}).kcq());
    // The drive shows a valid source whose slot reads empty ("another host" holds it).
    Result x = exec(LIB, res(4, true, DRV0, 1, 1024, false), 1024);
    ASSERT_GE(x.in.size(), 16u + 52u);
    EXPECT_EQ(0x80, x.in[16 + 9] & 0x80);
    // The source address is kept with the drive so that a host can return the cartridge to its
    // slot, even though that slot now reads empty.
    EXPECT_EQ(SLOT0, load_be16(&x.in[16 + 10]));
    ASSERT_EQ("good", exec(LIB, move(SLOT0 + 8, DRV0 + 1)).kcq());  // the cleaning cartridge
    // Two commands answer that a cleaning cartridge is installed, then the drive reports no
    // medium. The cartridge is still in the drive element, so the changer can carry it back below.
    const char *clean[] = {"2/30/03", "2/30/03", "2/3a/00", "2/3a/00"};
    for (const char *k : clean) EXPECT_EQ(k, exec(D1, {0, 0, 0, 0, 0, 0}).kcq());
    ASSERT_EQ("good", exec(LIB, move(DRV0 + 1, SLOT0 + 8)).kcq());
    EXPECT_EQ("2/3a/00", exec(D1, {0, 0, 0, 0, 0, 0}).kcq());
    // UNLOAD: the cartridge stays in the element until a move takes it.
    ASSERT_EQ("good", exec(D0, {0x1B, 0, 0, 0, 0, 0}).kcq());
    EXPECT_EQ("2/3a/00", exec(D0, {0, 0, 0, 0, 0, 0}).kcq());
    Result y = exec(LIB, res(4, true, DRV0, 1, 1024, false), 1024);
    // The full bit describes the element and not the tape path, so it stays 1 although the drive
    // itself has just reported no medium.
    EXPECT_EQ(1, y.in[16 + 2] & 1);
}

TEST_F(san_tape_smc, OfflineAndModePages) {
    std::string err;
    ASSERT_EQ(0, san_tape_offline(desc, LIB, true, &err));
    EXPECT_EQ("2/04/8d", exec(LIB, {0, 0, 0, 0, 0, 0}).kcq());
    EXPECT_EQ("2/04/8d", exec(LIB, res(2, true, SLOT0, 1, 100, false), 100).kcq());
    // INQUIRY is answered even while the library is offline, so a host can still identify the
    // unit.
    EXPECT_EQ("good", exec(LIB, {0x12, 0, 0, 0, 96, 0}, 96).kcq());
    ASSERT_EQ(0, san_tape_offline(desc, LIB, false, &err));
    // The element address page alone, without block descriptors; the decoder checks it against the
    // same ranges the description gives.
    Result ms = exec(LIB, {0x1A, 0x08, 0x1D, 0, 64, 0}, 64);
    ASSERT_EQ("good", ms.kcq());
    bvtest_write_file(root.sub("/ms.bin"), std::string(ms.in.begin(), ms.in.end()));
    int rc = -1;
    std::string dec = bvtest_run("python3 " + bvtest_source_dir() + "/tests/scsi/scsi_decode.py ms6-changer " +
                                     root.sub("/ms.bin") + " ranges=1:0:1,2:4096:10,3:16:2,4:256:3",
                                 &rc);
    EXPECT_EQ(0, rc) << dec;
    // The 10-byte form has its allocation length at bytes 7 and 8, 01 00 for 256, and a longer
    // header than the 6-byte form, so the decoder needs its own mode for it.
    Result all = exec(LIB, {0x5A, 0x08, 0x3F, 0, 0, 0, 0, 1, 0, 0}, 256);
    ASSERT_EQ("good", all.kcq());
    bvtest_write_file(root.sub("/ms10.bin"), std::string(all.in.begin(), all.in.end()));
    dec = bvtest_run("python3 " + bvtest_source_dir() + "/tests/scsi/scsi_decode.py ms10-changer " +
                         root.sub("/ms10.bin") + " ranges=1:0:1,2:4096:10,3:16:2,4:256:3",
                     &rc);
    EXPECT_EQ(0, rc) << dec;
    EXPECT_NE(std::string::npos, dec.find("pages=1d,1e,1f")) << dec;
}

TEST_F(san_tape_smc, BadStateFileAnswersManualIntervention) {
    ASSERT_EQ("good", exec(LIB, {0, 0, 0, 0, 0, 0}).kcq());
    std::string path = san_tape_state_path(desc, LIB);
    // Zeroes 256 KiB from byte 4096 on and leaves the first 4096 bytes alone. notrunc keeps
    // whatever lies behind the damaged part, so the contents are bad but the file is not cut
    // short.
    bvtest_run("dd if=/dev/zero of=" + path + " bs=4096 seek=1 count=64 conv=notrunc 2>/dev/null");
    EXPECT_EQ("2/04/03", exec(LIB, {0, 0, 0, 0, 0, 0}).kcq());
    EXPECT_EQ("good", exec(LIB, {0x12, 0, 0, 0, 96, 0}, 96).kcq());
    san_tape_status_info s;
    std::string err;
    EXPECT_NE(0, san_tape_status(desc, LIB, &s, &err));
    EXPECT_EQ(path, s.bad_file);
    ASSERT_EQ(0, san_tape_reset(desc, &err)) << err;
    // The SAN opened before the damage has to work again after the reset, without being closed and
    // reopened.
    EXPECT_EQ("good", exec(LIB, {0, 0, 0, 0, 0, 0}).kcq());
}

// --- sharing between processes ----------------------------------------------------------------------

// Runs fn in a forked child with its own SAN of the same description; answers its exit status.
template <class Fn>
int in_child(const san_desc &d, Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string err;
        san_t *s = san_open(d, &err);
        // fn's result becomes an exit status, so it has to fit in 8 bits and stay below 99, which
        // stands for a SAN that failed to open.
        int rc = s ? fn(s) : 99;
        // _exit and not exit or return: the child is a copy of the test process, and must neither
        // go on with the remaining tests nor run the parent's cleanup or flush its buffered output
        // a second time.
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal answers 100 plus the signal number, so a segmentation fault (11)
    // shows up as 111.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Like TapeTest::exec, but on a SAN passed in, because a forked child must use the one it opened
// itself and not the parent's. buf is read or filled in place and is not cut to the transferred
// length.
san_status run(san_t *s, int unit, std::vector<uint8_t> cdb, std::vector<uint8_t> *buf = nullptr, bool out = false) {
    san_status st;
    struct iovec v {};
    san_io io;
    if (buf) {
        v = {buf->data(), buf->size()};
        io.dir = out ? SAN_DIR_OUT : SAN_DIR_IN;
        io.iov = &v;
        io.iovcnt = 1;
    }
    san_exec(s, unit, 0, cdb.data(), uint32_t(cdb.size()), io, &st);
    return st;
}

TEST_F(san_tape_share, ChildSeesMovesBlocksAndOneShotFaults) {
    load_drive(SLOT0, 0);
    auto a = pattern(5000, 11);
    ASSERT_EQ("good", exec(D0, write6(5000), 0, a).kcq());
    ASSERT_EQ("good", exec(D0, wfm(1, false)).kcq());
    // The position belongs to the drive and is shared, so after this rewind the child's first read
    // gets object 0.
    ASSERT_EQ("good", exec(D0, {0x01, 0, 0, 0, 0, 0}).kcq());
    // One hit on opcode 00h only. The element status and the read that the child sends first must
    // pass without using it up.
    san_fault f{};
    f.kind = SAN_F_SENSE;
    f.key = 3;
    f.asc = 0x11;
    f.ascq = 0;
    f.count = 1;
    f.opcode = 0x00;
    std::string err;
    ASSERT_GT(san_tape_fault_add(desc, D0, f, &err), 0) << err;
    int rc = in_child(desc, [&](san_t *s) {
        // The element change, the data, and the fault exactly once in five commands.
        std::vector<uint8_t> b(1024);
        san_status st = run(s, LIB, res(4, true, DRV0, 1, 1024, false), &b);
        // At 16 the one drive descriptor begins; bit 0 of its byte 2 is the full flag and the
        // barcode starts at its byte 12. Each check returns its own number so that the parent's
        // failure message tells which one it was.
        if (st.scsi_status || !(b[16 + 2] & 1) || memcmp(&b[16 + 12], "A00001", 6) != 0) return 1;
        std::vector<uint8_t> r(5000);
        st = run(s, D0, read6(5000), &r);
        if (st.scsi_status || r != a) return 2;
        int hits = 0;
        for (int i = 0; i < 5; ++i)
            if (run(s, D0, {0, 0, 0, 0, 0, 0}).scsi_status == 2) ++hits;
        return hits == 1 ? 0 : 3;
    });
    EXPECT_EQ(0, rc);
    std::vector<san_fault> left;
    ASSERT_EQ(0, san_tape_fault_list(desc, D0, &left, &err));
    // The fault was added here and used up in the child, so an empty list shows that the count is
    // kept in the shared state.
    EXPECT_TRUE(left.empty());
    // The child's read moved the shared position.
    EXPECT_EQ(1u, position(D0));
}

TEST_F(san_tape_share, TwoDrivesWrittenByTwoProcessesAtOnce) {
    load_drive(SLOT0, 0);
    load_drive(SLOT0 + 1, 1);
    pid_t pids[2];
    // Both children are started before either is waited for, so their writes overlap. k is at once
    // the unit number and part of the pattern seed, so blocks that ended up on the wrong tape
    // would not compare equal.
    for (int k = 0; k < 2; ++k) {
        pids[k] = fork();
        if (pids[k] == 0) {
            std::string err;
            san_t *s = san_open(desc, &err);
            for (int i = 0; i < 200 && s; ++i) {
                auto b = pattern(3000 + size_t(i), uint32_t(k * 1000 + i));
                if (run(s, k, write6(uint32_t(b.size())), &b, true).scsi_status) _exit(1);
                // A filemark follows blocks 49, 99, 149 and 199, which makes 4 marks and 204
                // objects per tape.
                if (i % 50 == 49 && run(s, k, wfm(1)).scsi_status) _exit(2);
            }
            // A SAN that did not open skips the loop by its condition and arrives here with 3.
            _exit(s ? 0 : 3);
        }
    }
    for (pid_t p : pids) {
        int status = 0;
        waitpid(p, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int k = 0; k < 2; ++k) {
        int rc = -1;
        std::string out = checker(k ? "A00002" : "A00001", "", &rc);
        EXPECT_EQ(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find("objects 204 filemarks 4 blocks 200")) << out;
        ASSERT_EQ("good", exec(k, {0x01, 0, 0, 0, 0, 0}).kcq());
        for (int i = 0; i < 200; ++i) {
            Result r = exec(k, read6(3000 + uint32_t(i)), 3000 + size_t(i));
            ASSERT_EQ("good", r.kcq()) << i;
            ASSERT_EQ(pattern(3000 + size_t(i), uint32_t(k * 1000 + i)), r.in) << i;
            if (i % 50 == 49) {
                // Reading into the filemark also steps over it, so the next pass starts at the
                // following block.
                ASSERT_EQ("0/00/01", exec(k, read6(10), 10).kcq());
            }
        }
    }
}

// --- kills at any moment ----------------------------------------------------------------------------

TEST_F(san_tape_crash, KilledChildLeavesWholeState) {
    // The fixed seed makes the numbers of reports waited for the same on every run; the exact
    // instant of the kill still varies with scheduling.
    std::mt19937 rng(7);
    std::string err;
    for (int run_no = 0; run_no < 20; ++run_no) {
        SCOPED_TRACE("run " + std::to_string(run_no));
        // Every run needs A00001 back in its slot and empty, since the object count is later
        // compared with the child's own numbering from 0.
        ASSERT_EQ(0, san_tape_reset(desc, &err)) << err;
        load_drive(SLOT0, 0);
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            san_t *s = san_open(desc, &err);
            if (!s) _exit(3);
            // Object i: a filemark every 7th, else a block of a length and bytes of its number.
            for (uint32_t i = 0;; ++i) {
                san_status st;
                // Objects 6, 13, 20 and so on are filemarks. The parent applies the same rule,
                // with the same lengths and seeds, when it reads the tape back, so the two places
                // must stay in step.
                if (i % 7 == 6) {
                    st = run(s, D0, wfm(1, i % 2 == 0));
                } else {
                    auto b = pattern(500 + (i * 37) % 9000, i);
                    st = run(s, D0, write6(uint32_t(b.size())), &b, true);
                }
                if (st.scsi_status) _exit(4);
                if (i % 3 == 0) {
                    // A cartridge moved between two slots and through drive d1.
                    static const int hops[][2] = {{SLOT0 + 1, SLOT0 + 9}, {SLOT0 + 9, DRV0 + 1}, {DRV0 + 1, SLOT0 + 1}};
                    // The three hops form a circle: objects 0, 3 and 6 take A00002 from its slot
                    // to the free slot, on to d1 and home, and object 9 begins again. Each move
                    // therefore finds its source full and its destination empty.
                    const int *h = hops[(i / 3) % 3];
                    if (run(s, LIB, move(h[0], h[1])).scsi_status) _exit(5);
                }
                // The report goes out only after the object and the move have been answered, so a
                // reported number is a promise that the object is on the tape.
                if (write(fds[1], &i, sizeof i) != sizeof i) _exit(6);
            }
        }
        // The parent must drop its copy of the write end. Otherwise the loop that drains the pipe
        // after the kill would wait forever, as end of file comes only when no writer is left.
        close(fds[1]);
        // The kill comes after 10 to 209 reports, while the child keeps writing; it is not told to
        // stop.
        uint32_t reports = 10 + rng() % 200, last = UINT32_MAX, got = 0;
        for (uint32_t k = 0; k < reports; ++k) {
            uint32_t v;
            if (read(fds[0], &v, sizeof v) != sizeof v) break;
            last = v;
            ++got;
        }
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        // What the child reported before it died, also after the reads above.
        for (uint32_t v; read(fds[0], &v, sizeof v) == sizeof v;) last = v;
        close(fds[0]);
        // An exit code instead of a signal means that a command failed in the child (3 to 6), and
        // the checks below would then judge the wrong thing.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
        ASSERT_EQ(reports, got);
        // Every cartridge in exactly one element.
        san_tape_status_info s;
        ASSERT_EQ(0, san_tape_status(desc, LIB, &s, &err)) << err;
        // Counts each barcode over all elements. A move cut in half would show as a barcode seen
        // twice or as fewer than 10 barcodes.
        std::map<std::string, int> seen;
        for (auto &e : s.elements)
            if (e.full) seen[e.barcode]++;
        EXPECT_EQ(10u, seen.size());
        for (auto &e : seen) {
            EXPECT_EQ(1, e.second) << e.first;
        }
        // The cartridge holds every reported object and at most one more.
        int rc = -1;
        std::string out = checker("A00001", "", &rc);
        ASSERT_EQ(0, rc) << out;
        size_t at = out.find(" objects ");
        ASSERT_NE(std::string::npos, at);
        // The search text " objects " is 9 characters long, so the number starts at at + 9.
        uint64_t objects = strtoull(out.c_str() + at + 9, nullptr, 10);
        // Objects count from 0, so a last report of 41 means at least 42 objects. One more is
        // allowed because the child can die after object 42 was stored and before it was reported.
        EXPECT_GE(objects, uint64_t(last) + 1);
        EXPECT_LE(objects, uint64_t(last) + 2);
        // The data reads back through the drive in this process.
        ASSERT_EQ("good", exec(D0, {0x01, 0, 0, 0, 0, 0}).kcq());
        for (uint32_t i = 0; i < objects; ++i) {
            if (i % 7 == 6) {
                ASSERT_EQ("0/00/01", exec(D0, read6(16), 16).kcq()) << i;
                continue;
            }
            size_t n = 500 + (i * 37) % 9000;
            Result r = exec(D0, read6(uint32_t(n)), n);
            ASSERT_EQ("good", r.kcq()) << i;
            ASSERT_EQ(pattern(n, i), r.in) << i;
        }
    }
}

TEST_F(san_tape_share, CommandLogOfEveryProcess) {
    std::string err;
    ASSERT_EQ(0, san_tape_log(desc, D0, true, &err)) << err;
    ASSERT_EQ("2/3a/00", exec(D0, {0, 0, 0, 0, 0, 0}).kcq());
    pid_t child = -1;
    int fds[2];
    // Made before the fork so the child inherits it: in_child returns only the exit status, and
    // the child's pid is needed to find its line in the log.
    ASSERT_EQ(0, pipe(fds));
    int rc = in_child(desc, [&](san_t *s) {
        pid_t me = getpid();
        if (write(fds[1], &me, sizeof me) != sizeof me) return 1;
        std::vector<uint8_t> b(96);
        return int(run(s, D0, {0x12, 0, 0, 0, 96, 0}, &b).scsi_status);
    });
    ASSERT_EQ(0, rc);
    ASSERT_EQ(ssize_t(sizeof child), read(fds[0], &child, sizeof child));
    close(fds[0]);
    close(fds[1]);
    std::string log = bvtest_read_file(san_tape_log_path(desc, D0));
    // The expected text is the log's exact format: pid, CDB in hex, room or bytes in each
    // direction, bytes transferred, status and sense, with "-" when there is none.
    EXPECT_NE(std::string::npos,
              log.find("pid " + std::to_string(getpid()) + " cdb 000000000000 out 0 in 0 xfer 0 status 02 sense 70"))
        << log;
    EXPECT_NE(std::string::npos, log.find("pid " + std::to_string(child) + " cdb 120000006000 out 0 in 96 xfer 96 "
                                                                        "status 00 sense -"))
        << log;
    ASSERT_EQ(0, san_tape_log(desc, D0, false, &err));
    exec(D0, {0, 0, 0, 0, 0, 0});
    // With logging off, one more command must leave the file byte for byte as it was.
    EXPECT_EQ(log, bvtest_read_file(san_tape_log_path(desc, D0)));
}

// Threads of one process: two drives of the changer streamed while a third thread moves cartridges.
TEST_F(san_tape_share, ThreadsStreamTwoDrivesWhileTheChangerMoves) {
    load_drive(SLOT0, 0);
    load_drive(SLOT0 + 1, 1);
    // Counted in an atomic and checked after the joins, so the threads themselves make no test
    // assertions.
    std::atomic<int> bad{0};
    // All three threads send through the one SAN of the test object. exec keeps its buffers and
    // result in locals, so san is the only thing they share.
    auto writer = [&](int k) {
        for (int i = 0; i < 100; ++i) {
            auto b = pattern(2000 + size_t(i), uint32_t(k * 1000 + i));
            if (exec(k, write6(uint32_t(b.size())), 0, b).kcq() != "good") bad++;
        }
    };
    auto mover = [&] {
        // The cartridge of slot 4098 goes to the free slot 4105 and back; an even number of rounds
        // leaves it where it began. Each move depends on the one before, so this works from a
        // single thread only.
        for (int i = 0; i < 60; ++i)
            if (exec(LIB, move(i % 2 ? SLOT0 + 9 : SLOT0 + 2, i % 2 ? SLOT0 + 2 : SLOT0 + 9)).kcq() != "good") bad++;
    };
    std::thread a(writer, 0), b(writer, 1), c(mover);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(0, bad.load());
    for (int k = 0; k < 2; ++k) {
        int rc = -1;
        std::string out = checker(k ? "A00002" : "A00001", "", &rc);
        EXPECT_EQ(0, rc) << out;
        EXPECT_NE(std::string::npos, out.find("objects 100 filemarks 0 blocks 100")) << out;
    }
}

// Random CDBs, lengths and buffers on every kind of unit: answers, never a crash (run under the
// sanitizers this also shows nothing is copied past a buffer).
TEST_F(san_tape_smc, RandomCommandsNeverCrash) {
    // One library drive gets a cartridge so that the random tape commands also reach loaded media
    // there; solo has its own.
    load_drive(SLOT0, 0);
    std::mt19937 rng(42);
    static const uint8_t ops[] = {0x00, 0x01, 0x03, 0x05, 0x07, 0x08, 0x0A, 0x10, 0x11, 0x12, 0x15, 0x19, 0x1A,
                                  0x1B, 0x1E, 0x2B, 0x34, 0x55, 0x5A, 0xA0, 0xA5, 0xB8, 0xE7, 0x4D, 0xFF};
    for (int i = 0; i < 4000; ++i) {
        int unit = int(rng() % 5);
        // 1 to 16 bytes, so many CDBs are shorter than their opcode requires and the length check
        // is exercised along with the fields.
        std::vector<uint8_t> cdb(1 + rng() % 16);
        for (auto &b : cdb) b = uint8_t(rng());
        cdb[0] = ops[rng() % sizeof ops];
        if (cdb[0] == 0x11 || cdb[0] == 0x2B || cdb[0] == 0x19) {
            // Keep positioning on the small tapes quick.
            for (size_t k = 2; k < cdb.size(); ++k) cdb[k] &= 0x03;
        }
        // Random unloads would otherwise leave the drives empty for much of the run and most
        // commands would end at the medium check.
        if (cdb[0] == 0x1B && cdb.size() > 4 && (rng() % 4) == 0) cdb[4] |= 1;  // loads again after unloads
        size_t n = rng() % 600;
        // Half of the commands offer room for data and half bring data, whatever the opcode wants,
        // so wrong directions are covered too. n can be 0, which makes exec send no data phase at
        // all.
        Result r = rng() % 2 ? exec(unit, cdb, n) : exec(unit, cdb, 0, std::vector<uint8_t>(n, uint8_t(rng())));
        ASSERT_TRUE(r.st.scsi_status == 0 || r.st.scsi_status == 2) << bvtest_hex(cdb);
        ASSERT_LE(r.st.xfer, n);
        if (r.st.scsi_status == 2) {
            // Every check condition has to bring the full 18 bytes of sense.
            ASSERT_EQ(18u, r.st.sense_len);
        }
    }
    std::string err;
    san_tape_status_info s;
    ASSERT_EQ(0, san_tape_status(desc, LIB, &s, &err)) << err;
    int full = 0;
    for (auto &e : s.elements) full += e.full;
    // Random moves may shuffle the cartridges but must not lose or copy one, so the library's full
    // elements still number 10.
    EXPECT_EQ(10, full);
    for (const char *b : {"A00001", "S00001"}) {
        int rc = -1;
        std::string out = checker(b, "", &rc);
        EXPECT_EQ(0, rc) << out;
    }
}

// The media decoder refuses what a sound simulator never writes (fixtures patched from a real file).
TEST_F(san_tape_ssc, MediaDecoderRefusesDamagedFiles) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ("good", exec(SOLO, write6(100), 0, pattern(100, uint32_t(i))).kcq());
    ASSERT_EQ("good", exec(SOLO, wfm(1, false)).kcq());
    std::string good = bvtest_read_file(san_tape_media_path("S00001"));
    // The file starts with 4096 bytes for the two header copies. Then come three records of 16 +
    // 100 bytes and a bare 16-byte record for the filemark, so the data ends at 4460, and the
    // offsets patched below lie inside the file.
    ASSERT_GT(good.size(), 4096u + 3 * 116 + 16);
    // A header holding these counts, encoded into both copies.
    auto with_header = [&](std::string f, uint64_t eod, uint64_t objects, uint64_t fms) {
        san_media_header h;
        h.barcode = "S00001";
        h.capacity = 4ULL << 20;
        h.early_warning = h.capacity - (256ULL << 10);
        h.eod = eod;
        h.objects = objects;
        h.filemarks = fms;
        // Derived from the other two, so the cases with wrong counts are wrong only against the
        // records and not within the header itself.
        h.blocks = objects - fms;
        uint8_t c[SAN_MEDIA_HDR_COPY];
        for (int copy = 0; copy < 2; ++copy) {
            // Both copies are replaced, with differing sequence numbers but equal counts, so the
            // result is the same whichever copy a reader picks.
            h.seq = 100 + uint64_t(copy);
            san_media_header_encode(h, c);
            f.replace(size_t(copy) * SAN_MEDIA_HDR_COPY, SAN_MEDIA_HDR_COPY, reinterpret_cast<char *>(c), sizeof c);
        }
        return f;
    };
    const uint64_t eod = 4096 + 3 * 116 + 16;
    std::string bad_magic = good, bad_obj = good;
    // The magic is spoiled in both copies, at 0 and at 2048, since one good copy would be enough
    // to open the file.
    bad_magic[0] = 'X';
    bad_magic[2048] = 'X';
    // The second record begins at 4096 + 116, and its object number at byte 8 of the record
    // header; it reads 7 where 1 is expected.
    bad_obj[4096 + 116 + 8] = 7;  // object number of the second record
    // An end of data 8 bytes early falls into the middle of the filemark's 16-byte record. The
    // last two cases disagree with the 4 objects and 1 filemark that are really there.
    struct Case {
        std::string bytes;
        const char *error;
    } cases[] = {
        {with_header(good, eod, 4, 1), ""},  // the fixture itself is sound
        {bad_magic, "no valid header"},
        {bad_obj, "object number 7"},
        {with_header(good, eod - 8, 4, 1), "crosses EOD"},
        {with_header(good, eod, 5, 1), "header counts"},
        {with_header(good, eod, 4, 0), "header counts"},
    };
    for (auto &c : cases) {
        std::string path = root.sub("/damaged.media");
        bvtest_write_file(path, c.bytes);
        int rc = -1;
        std::string out = bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/tape_media.py " + path, &rc);
        // An empty text marks the case that must be accepted. It proves that with_header itself
        // builds a valid file, without which the refusals after it would say little.
        if (!*c.error) {
            EXPECT_EQ(0, rc) << out;
            continue;
        }
        EXPECT_EQ(1, rc) << out;
        EXPECT_NE(std::string::npos, out.find(c.error)) << out;
    }
    // The drive itself takes a file with no valid header copy as needing an operator.
    bvtest_write_file(san_tape_media_path("S00001"), bad_magic);
    // The file was replaced under a loaded drive with the SAN still open, so the drive has to look
    // at the header again and not rely on what it knew.
    EXPECT_EQ("2/04/03", exec(SOLO, read6(100), 100).kcq());
}

// The SAN's per-process faults reach tape units as they reach disks, before the shared state.
TEST_F(san_tape_ssc, PerProcessFaultsApplyToTapeUnits) {
    struct Row {
        san_fault_kind kind;
        const char *kcq;
    } rows[] = {{SAN_F_UNIT_ATTENTION, "6/29/00"}, {SAN_F_BUSY, "status 8"}, {SAN_F_NOT_READY, "2/04/01"}};
    for (auto &r : rows) {
        // Added to this SAN object with san_fault_add, unlike san_tape_fault_add, which goes by
        // the description and is seen by every process.
        san_fault f{};
        f.kind = r.kind;
        f.unit = SOLO;
        f.path = -1;
        f.count = 1;
        ASSERT_GT(san_fault_add(san, f), 0);
        EXPECT_EQ(r.kcq, exec(SOLO, {0, 0, 0, 0, 0, 0}).kcq());
        // A count of 1 is used up by the command above, so the drive is good again at once and the
        // next row starts from a ready drive.
        EXPECT_EQ("good", exec(SOLO, {0, 0, 0, 0, 0, 0}).kcq());
    }
    // Switched on after the fault rows, so the log holds just the one changer command that
    // follows.
    san_log_enable(san, true);
    exec(LIB, {0, 0, 0, 0, 0, 0});
    auto log = san_log_take(san);
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(LIB, log[0].unit);
}
