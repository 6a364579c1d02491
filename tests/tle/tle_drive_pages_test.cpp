// The emulated drives' information and mode answers against the golden vectors of
// tests/tle/drive_pages (worked out from the documented layouts by gen_drive_pages.py), per drive
// type and identity, in each tape state that changes bytes; then the behaviour the vectors cannot
// show: settings taken by MODE SELECT and PREVENT/ALLOW, TEST UNIT READY, persistent reservations,
// the sense-key-specific refusal, power-on hours.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bv_clock.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "tle_cmdq.h"
#include "tle_devlist.h"
#include "tle_drive_info.h"
#include "tle_drive_models.h"
#include "tle_init.h"
#include "tle_log.h"
#include "ipc_testkit.h"
#include "scsi_check.h"
#include "tle_drive_vectors.h"
#include "tle_testkit.h"
#include "tle_upcalls.h"
#include "zavivuipc.h"

namespace {

using namespace tlevec;

// Sets up the thread master once for the whole program: gtest runs an environment's SetUp before
// the first test, so the fixtures below can start drives without doing it themselves.
class ThreadMasterEnv : public ::testing::Environment {
  public:
    void SetUp() override { InitThreadMaster(); }
};
// gtest takes ownership of the environment. The constant exists only so that the registration runs
// during static initialization, ahead of the test run.
const auto *const kEnv = ::testing::AddGlobalTestEnvironment(new ThreadMasterEnv);

// One request through the dispatcher to the drive thread, waited for.
struct Answer {
    // Holds the SCSI status, or 0xFFFF when the request was not accepted or did not complete. No
    // SCSI status has that value, since a status is one byte, so a comparison with an expected
    // status fails on it.
    uint32_t status = 0;
    std::vector<uint8_t> data, sense;
};
// With parameter bytes in out the request is built as one that sends data, and Answer::data stays
// empty. Without them the answer is whatever the drive reports as transferred. The call returns
// only after the wait, so a test may change the drive's fields between two calls.
Answer submit(VIRTUAL_ID vid, const std::vector<uint8_t> &cdb, uint32_t buflen,
              const std::vector<uint8_t> &out = {}) {
    // The buffer must hold the larger of both directions. A MODE SELECT passes buflen 0 with 12
    // parameter bytes and gets a buffer of 12.
    TestRequest r(vid, cdb, std::max<uint32_t>(buflen, uint32_t(out.size())), !out.empty());
    if (!out.empty()) memcpy(r.data.data(), out.data(), out.size());
    Answer a;
    // The short circuit matters: a request the dispatcher did not take is not waited for.
    if (TLECommandDispatcher(&r.rq) != 0 || !r.wait()) {
        a.status = 0xFFFF;
        return a;
    }
    a.status = r.rq.uiStatus;
    // The reported length is clamped to the buffer, so a drive that claims more than it was given
    // cannot make the copy run past the end. The sense length is clamped in the same way below.
    if (out.empty())
        a.data.assign(r.data.begin(), r.data.begin() + std::min<size_t>(r.rq.uiDataLen, r.data.size()));
    a.sense.assign(r.sense, r.sense + std::min<size_t>(r.rq.uiSenseDataLen, sizeof r.sense));
    return a;
}

// A directory that cannot be opened gives an empty list, which the caller's check of the file
// count turns into a failure.
std::vector<std::string> vector_files() {
    std::vector<std::string> out;
    if (DIR *dir = opendir(TLE_DRIVE_PAGES_DIR)) {
        while (dirent *e = readdir(dir)) {
            std::string n = e->d_name;
            // The size test keeps compare from starting before the string and drops a file named
            // just ".txt".
            if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) out.push_back(n);
        }
        closedir(dir);
    }
    // readdir gives no fixed order. Sorting makes the drive ids, handed out file by file, and the
    // failure output the same on each run.
    std::sort(out.begin(), out.end());
    return out;
}

// A drive of the type with the handler table of its personality.
struct ModelDrive {
    // Member order matters: tape is declared after td and so is destroyed first, while the drive
    // still exists. The destructor of ModelDrive therefore has to detach the tape from the drive.
    TestDrive td;
    VIRTUAL_TAPE tape{};
    ModelDrive(VIRTUAL_ID vid, int type) : td(vid, type) {
        EXPECT_EQ(0u, RegisterDriveSCSICmdHandlers(td.drive(), td.table()));
        // Cleared before the first command, so that the tests begin with no power-on reset marked
        // on the drive.
        td.drive()->bPowerOnReset = 0;
    }
    // Runs before either member is destroyed, so the drive does not keep a pointer to a tape that
    // is gone while td shuts down.
    ~ModelDrive() { td.drive()->pVirtualTape = nullptr; }
    // Lets a test write d->field for the drive itself, while d.tape and d.td reach the fixture's
    // own members.
    VIRTUAL_TAPE_DRIVE *operator->() { return td.drive(); }
};

// Each file yields one drive that serves all its cases in turn. The named state is applied afresh
// before each command, so a case does not depend on the tape state the previous one used.
TEST(tle_drive_pages, GoldenVectorsPerTypeIdentityAndState) {
    BvTestSysroot root;
    std::vector<std::string> files = vector_files();
    ASSERT_GE(files.size(), 23u) << "vectors of every registered drive type";
    int cases = 0, failures = 0;
    VIRTUAL_ID vid = 700;
    for (const std::string &name : files) {
        Vectors v = load(std::string(TLE_DRIVE_PAGES_DIR) + "/" + name);
        // The device line must be split into exactly eight fields, because field 1 is read as the
        // type number just below and set_identity gets the whole line.
        ASSERT_EQ(v.device.size(), 8u) << name;
        ModelDrive d(vid++, std::stoi(v.device[1]));
        ASSERT_TRUE(d.td.started());
        set_identity(d.td.drive(), v.device);
        for (const Case &c : v.cases) {
            // at() throws on a state name the file does not define, so a misspelt name fails the
            // test instead of running against a default state.
            apply(d.td.drive(), &d.tape, v.states.at(c.state));
            Answer a = submit(d->VID, c.cdb, c.buflen);
            ++cases;
            std::vector<uint8_t> want_data, want_sense;
            // A payload takes one of three forms: "sense:" and a file name below TLE_SENSE_DIR
            // (the 6 skipped is the length of that prefix), "-" for no data, or the data bytes in
            // hex.
            if (c.payload.rfind("sense:", 0) == 0)
                want_sense = unhex(read_text(std::string(TLE_SENSE_DIR) + "/" + c.payload.substr(6)));
            else if (c.payload != "-")
                want_data = unhex(c.payload);
            // Data is compared in every case, so a refused command that still returns bytes fails,
            // because want_data is then empty. Sense is compared only for status 2, CHECK
            // CONDITION.
            bool ok = a.status == c.status && a.data == want_data && (c.status != 2 || a.sense == want_sense);
            // The counter goes up for each mismatch, but only the first 25 are printed. The total
            // appears in the check after the loops.
            if (!ok && ++failures <= 25)
                ADD_FAILURE() << name << " " << c.name << " [" << c.state << "] cdb " << bvtest_hex(c.cdb)
                              << "\n status " << a.status << " want " << c.status << "\n got  "
                              << bvtest_hex(a.data) << "\n want " << bvtest_hex(want_data) << "\n sense "
                              << bvtest_hex(a.sense);
        }
    }
    EXPECT_EQ(0, failures) << "of " << cases << " vectors";
    // Guards against files that load but hold few or no cases, which would otherwise pass with
    // zero failures.
    EXPECT_GT(cases, 5000);
}

// ---- The edge cases, one table -----------------------------------------------------------------

struct Drive {
    int type;
    const char *vendor, *product, *serial;
};
// One row is one command to a fresh drive. The row gives the drive's identity and tape, the
// command, and what must come back.
struct Edge {
    const char *what;
    Drive drive;
    int status;  // drive status (2: the tape below is loaded)
    uint8_t media;
    // Capacity in bytes. The row with 400000000000 expects 00 06 1A 80 at offset 16, which is
    // 400000, so the density answer for a loaded tape counts units of 1000000 bytes.
    uint64_t cap;
    // For LOG SENSE, byte 2 carries the page control in its top two bits: 0x71 is 0x40 with page
    // 31h, and 0x6E is 0x40 with page 2Eh. In MODE SENSE, 8 in byte 1 is DBD, which leaves out the
    // block descriptor.
    std::vector<uint8_t> cdb;
    uint32_t buflen;
    // Sense key, additional code and qualifier in hex, as in "5/24/00" for an illegal request with
    // an invalid field in the command.
    std::string kcq;                                          // "" for GOOD
    // Counts the bytes after cutting to the allocation length. The length field inside the answer
    // is not cut with them: an INQUIRY for 36 bytes of 56 still carries 0x33, 51, which is 56 less
    // the 5 bytes up to and including that field.
    int length;                                               // the bytes sent, -1 not checked
    // Offsets count from the start of the whole answer, headers included. A density descriptor
    // starts after a 4-byte header, so its track count, at byte 10 of the descriptor, is expected
    // at offset 14.
    std::vector<std::pair<int, std::vector<uint8_t>>> bytes;  // offset, bytes expected there
};

// Leaves out the terminating NUL, because the fields in the answers are fixed-width and not
// NUL-terminated.
std::vector<uint8_t> text(const char *s) {
    return std::vector<uint8_t>(s, s + strlen(s));
}

TEST(tle_drive_pages, EdgeCasesOfTheHandlers) {
    BvTestSysroot root;
    const Drive gen{0, "ZVTEST", "TAPE T00", "SN00000001"};
    const uint64_t GiB = 1ull << 30;
    // The length bytes can be checked by hand. MODE SENSE(6) of page 3Fh sends 88 bytes, and byte
    // 0 is 0x57, 87, since it does not count itself. With DBD the 8-byte descriptor goes, leaving
    // 80 bytes and 0x4F. Log page 2Eh has 64 flags of 5 bytes, 320 or 0x0140, in its length field
    // whatever the allocation. The type 20 density row without a tape expects 0x0005D21D, 381469,
    // which is 400000000000 divided by 1048576 and rounded down.
    const Edge edges[] = {
        {"INQUIRY 36 of 56",
         gen,
         1,
         0,
         0,
         {0x12, 0, 0, 0, 36, 0},
         36,
         "",
         36,
         {{4, {0x33}}, {8, text("ZVTEST  ")}}},
        {"EVPD clear with page 80h", gen, 1, 0, 0, {0x12, 0, 0x80, 0, 255, 0}, 255, "5/24/00", 0, {}},
        {"page C0h listed, refused", gen, 1, 0, 0, {0x12, 1, 0xC0, 0, 255, 0}, 255, "5/24/00", 0, {}},
        // Only the pages answered: C0h is refused, so it is not listed.
        {"page 00h lists 00h, 80h and 83h", gen, 1, 0, 0, {0x12, 1, 0x00, 0, 255, 0}, 255, "", 7,
         {{3, {0x03, 0x00, 0x80, 0x83}}}},
        {"MODE SENSE(6) 3Fh 255",
         gen,
         1,
         0,
         0,
         {0x1A, 0, 0x3F, 0, 255, 0},
         255,
         "",
         88,
         {{0, {0x57}}, {3, {8}}}},
        {"MODE SENSE(6) 3Fh DBD",
         gen,
         1,
         0,
         0,
         {0x1A, 8, 0x3F, 0, 255, 0},
         255,
         "",
         80,
         {{0, {0x4F}}, {3, {0}}}},
        {"LOG SENSE 31h without tape",
         gen,
         1,
         0,
         0,
         {0x4D, 0, 0x71, 0, 0, 0, 0, 1, 0, 0},
         256,
         "5/24/00",
         0,
         {}},
        {"generic page 80h: 10 characters",
         gen,
         1,
         0,
         0,
         {0x12, 1, 0x80, 0, 255, 0},
         255,
         "",
         14,
         {{3, {10}}, {4, text("SN00000001")}}},
        {"K310 page 80h: 12 characters",
         {8, "ZVTEST", "K310", "SN0000000012"},
         1,
         0,
         0,
         {0x12, 1, 0x80, 0, 255, 0},
         255,
         "",
         16,
         {{3, {12}}, {4, text("SN0000000012")}}},
        {"K310 page 80h pads a short serial with blanks",
         {8, "ZVTEST", "K310", "SN01"},
         1,
         0,
         0,
         {0x12, 1, 0x80, 0, 255, 0},
         255,
         "",
         16,
         {{4, text("SN01        ")}}},
        {"K320 serial 1234",
         {14, "ZVTEST", "K320", "1234"},
         1,
         0,
         0,
         {0x12, 1, 0x80, 0, 255, 0},
         255,
         "",
         16,
         {{4, text("000000001234")}}},
        {"K320 serial 1234 in the standard data",
         {14, "ZVTEST", "K320", "1234"},
         1,
         0,
         0,
         {0x12, 0, 0, 0, 255, 0},
         255,
         "",
         56,
         {{38, text("000000001234")}}},
        {"K310 REQUEST SENSE 255",
         {8, "ZVTEST", "K310", "S"},
         1,
         0,
         0,
         {0x03, 0, 0, 0, 255, 0},
         255,
         "",
         96,
         {{7, {0x58}}, {23, {0x29}}}},
        {"K310 3Fh allocation 100",
         {8, "ZVTEST", "K310", "S"},
         2,
         12,
         20 * GiB,
         {0x1A, 0, 0x3F, 0, 100, 0},
         100,
         "",
         94,
         {{0, {0xED}}, {1, {0x81}}, {4, {0x2A}}, {12, {0x01, 0x0A}}, {84, {0x11, 0x08}}}},
        {"AIT-2 density 31h",
         {10, "ZVTEST", "AIT", "S"},
         1,
         0,
         0,
         {0x1A, 0, 0x00, 0, 255, 0},
         255,
         "",
         12,
         {{4, {0x31}}, {9, {0x00, 0x02, 0x00}}}},
        {"AIT-2 block limits",
         {10, "ZVTEST", "AIT", "S"},
         1,
         0,
         0,
         {0x05, 0, 0, 0, 0, 0},
         6,
         "",
         6,
         {{0, {0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x02}}}},
        {"K320 type 22 density with MEDIA, no tape",
         {22, "ZVTEST", "K320", "S"},
         1,
         0,
         0,
         {0x44, 1, 0, 0, 0, 0, 0, 0, 255, 0},
         255,
         "2/04/00",
         0,
         {}},
        {"K210 TD1 standard data",
         {16, "HARLAN", "ULTK210 TD1", "S"},
         1,
         0,
         0,
         {0x12, 0, 0, 0, 255, 0},
         255,
         "",
         38,
         {{4, {0x21}}, {6, {0x01, 0x30}}}},
        {"K210 TD3 standard data",
         {16, "HARLAN", "ULTK210 TD3", "S"},
         1,
         0,
         0,
         {0x12, 0, 0, 0, 255, 0},
         255,
         "",
         58,
         {{4, {0x35}}}},
        {"K210 TD3 generation 3",
         {16, "HARLAN", "ULTK210 TD3", "S"},
         1,
         0,
         0,
         {0x12, 1, 0xD0, 0, 255, 0},
         255,
         "",
         202,
         {{28, text("ULTRIUM3")}, {103, {3}}}},
        {"K210 type 23 medium 48h (6)",
         {23, "ZVTEST", "K210", "S"},
         2,
         0x13,
         800 * GiB,
         {0x1A, 0, 0x01, 0, 255, 0},
         255,
         "",
         24,
         {{1, {0x48}}}},
        {"K210 type 23 medium 48h (10)",
         {23, "ZVTEST", "K210", "S"},
         2,
         0x13,
         800 * GiB,
         {0x5A, 0, 0x01, 0, 0, 0, 0, 1, 0, 0},
         256,
         "",
         28,
         {{2, {0x48}}}},
        // Cut to the allocation, the length field whole (64 flags of 5 bytes).
        {"K210 page 2Eh allocation 100",
         {16, "ZVTEST", "K210", "S"},
         1,
         0,
         0,
         {0x4D, 0, 0x6E, 0, 0, 0, 0, 0, 100, 0},
         1024,
         "",
         100,
         {{0, {0x2E, 0x00, 0x01, 0x40}}}},
        {"K210 page 2Eh allocation 4",
         {16, "ZVTEST", "K210", "S"},
         1,
         0,
         0,
         {0x4D, 0, 0x6E, 0, 0, 0, 0, 0, 4, 0},
         4,
         "",
         4,
         {{0, {0x2E, 0x00, 0x01, 0x40}}}},
        {"density with MEDIA on a 400 GB tape",
         {20, "ZVTEST", "K210", "S"},
         2,
         0x10,
         400000000000ull,
         {0x44, 1, 0, 0, 0, 0, 0, 0, 255, 0},
         255,
         "",
         56,
         {{16, {0x00, 0x06, 0x1A, 0x80}}}},
        {"type 20 density row",
         {20, "ZVTEST", "K210", "S"},
         1,
         0,
         0,
         {0x44, 0, 0, 0, 0, 0, 0, 0, 255, 0},
         255,
         "",
         56,
         {{4, {0x44, 0x44, 0xA0}},
          {9, {0x00, 0x25, 0xA6}},
          {14, {0x02, 0xC0, 0x00, 0x05, 0xD2, 0x1D}},
          {28, text("U-316")}}},
    };
    // A new id for each row, so that no command can be answered by the drive of an earlier row.
    VIRTUAL_ID vid = 800;
    for (const Edge &e : edges) {
        SCOPED_TRACE(e.what);
        ModelDrive d(vid++, e.drive.type);
        strcpy(d->sVendorID, e.drive.vendor);
        strcpy(d->sProductID, e.drive.product);
        strcpy(d->sProductRevision, "1.23");
        strcpy(d->sSerialNumber, e.drive.serial);
        // Rows without a tape go through the same path, with status 1 and zero media and capacity,
        // so apply puts each drive into a defined state.
        State s;
        s.status = e.status;
        s.media = e.media;
        s.cap = e.cap;
        s.ew = e.cap;
        s.tcomp = 1;
        apply(d.td.drive(), &d.tape, s);
        Answer a = submit(d->VID, e.cdb, e.buflen);
        // The status checks are ASSERTs and end the whole test at the first wrong status, so later
        // rows do not run. A wrong length only records a failure and the loop goes on.
        if (e.kcq.empty()) {
            ASSERT_EQ(0u, a.status) << bvtest_hex(a.sense);
        } else {
            ASSERT_EQ(2u, a.status);
            EXPECT_EQ(e.kcq, bvtest_sense_kcq(a.sense.data()));
            // A refusal carries 30 bytes of sense on each drive type in the table.
            EXPECT_EQ(30u, a.sense.size());
        }
        if (e.length >= 0) {
            EXPECT_EQ(size_t(e.length), a.data.size()) << bvtest_hex(a.data);
        }
        for (const auto &[off, want] : e.bytes) {
            // Has to stop the test, since the comparison below reads straight from the answer's
            // memory at this offset.
            ASSERT_LE(off + want.size(), a.data.size());
            EXPECT_EQ(bvtest_hex(want), bvtest_hex(a.data.data() + off, want.size())) << "at " << off;
        }
    }
}

// The request is a valid INQUIRY that differs from an ordinary one only in its scatter-gather
// mark. It must be refused with a data length of zero, not answered into the buffer.
TEST(tle_drive_pages, AScatterGatherBufferGetsNoAnswerData) {
    BvTestSysroot root;
    for (int type : {0, 3}) {
        ModelDrive d(VIRTUAL_ID(820 + type), type);
        TestRequest r(VIRTUAL_ID(820 + type), {0x12, 0, 0, 0, 56, 0}, 56);
        // Set by hand after construction, which is why this test does not go through submit.
        r.rq.uiUseSG = 1;
        ASSERT_EQ(0, TLECommandDispatcher(&r.rq));
        ASSERT_TRUE(r.wait());
        EXPECT_EQ("5/24/00", r.kcq()) << type;
        EXPECT_EQ(0u, r.rq.uiDataLen);
    }
}

TEST(tle_drive_pages, ReservationTypesAcceptedAndTheSensekeySpecificRefusal) {
    // Type 0 is no SPC reservation type but is accepted as documented.
    const bool valid[] = {true, true, false, true, false, true, true, true, true, false, false};
    for (uint32_t t = 0; t < 11; ++t) EXPECT_EQ(valid[t], IsValidType(t)) << t;
    // The largest value shows that the check also holds far outside the range of a small table.
    EXPECT_FALSE(IsValidType(0xFFFFFFFFu));

    BvTestSysroot root;
    ModelDrive d(830, 16);
    // Page B0h is not supported here, so the byte at fault is the page code, byte 2 of the
    // command.
    Answer a = submit(830, {0x12, 1, 0xB0, 0, 255, 0}, 255);
    ASSERT_EQ(2u, a.status);
    ASSERT_EQ(30u, a.sense.size());
    // These are sense bytes 15 to 17. In 0xC7, bit 7 marks the field as valid and bit 6 says that
    // the error is in the command and not in the parameters. Bit 3 is clear, so the low bits name
    // no bit position. The following 0002 is the index of the byte at fault.
    EXPECT_EQ("c70002", bvtest_hex(a.sense.data() + 15, 3));
    std::string decoded = bvtest_sense_text(a.sense.data(), a.sense.size());
    EXPECT_NE(decoded.find("Illegal Request"), std::string::npos) << decoded;
    EXPECT_NE(decoded.find("Error in Command: byte 2"), std::string::npos) << decoded;
}

// ---- Settings --------------------------------------------------------------------------------

// A MODE SELECT(6) with PF of the parameter bytes.
Answer mode_select(VIRTUAL_ID vid, const std::vector<uint8_t> &list) {
    // The list length travels in one command byte, so a list must stay at or below 255 bytes. The
    // longest one built here has 36.
    return submit(vid, {0x15, 0x10, 0, 0, uint8_t(list.size()), 0}, 0, list);
}

// A 4-byte header, whose last byte announces 8 descriptor bytes, and then the descriptor with the
// block length in its last three bytes, high byte first. 32768 becomes 00 80 00, and 0 asks for
// variable blocks.
std::vector<uint8_t> with_descriptor(uint32_t bs) {
    return {0, 0, 0x10, 8, 0, 0, 0, 0, 0, uint8_t(bs >> 16), uint8_t(bs >> 8), uint8_t(bs)};
}

// Header without descriptor, page 02h (skipped), then page 0Fh (DCE) or 10h (select compression).
std::vector<uint8_t> compression(uint8_t page, bool on) {
    std::vector<uint8_t> l = {0, 0, 0x10, 0, 0x02, 0x0E};
    // Pads page 02h with zeros to its full size: 4 header bytes plus 16, of which the page's own
    // length byte, 0x0E, counts 14. The next page must begin exactly there, or the drive would
    // read its code from the wrong place.
    l.resize(4 + 16, 0);
    std::vector<uint8_t> p(16, 0);
    p[0] = page;
    p[1] = 0x0E;
    // The two pages keep the switch in different places: bit 7 of byte 2 in page 0Fh, and byte 14
    // in page 10h.
    if (page == 0x0F) p[2] = on ? 0x80 : 0x00;
    if (page == 0x10) p[14] = on ? 0x01 : 0x00;
    l.insert(l.end(), p.begin(), p.end());
    return l;
}

TEST(tle_drive_pages, ModeSelectTakesBlockSizeAndCompressionAndTellsTheManagementSide) {
    BvTestSysroot root;
    // Must come before the drive sends its first notice. The inner block ends the fake daemon and
    // the drive before the IPC is taken down at the end.
    ASSERT_EQ(init_zavivuipc(), 0);
    {
        FakeMgtd mgtd(root.sub("/tmp/mgtd.log"), {});
        ASSERT_TRUE(mgtd.started());
        ModelDrive d(840, 0);
        State s;
        s.status = 2;
        s.media = 1;
        s.cap = 1ull << 30;
        // Compression starts switched on, so the first step below, which turns it off, is a real
        // change and must give a notice.
        s.tcomp = s.dcomp = 1;
        apply(d.td.drive(), &d.tape, s);
        const std::vector<uint8_t> rbl = {0x05, 0, 0, 0, 0, 0};
        // Kept to be compared after the mode changes. The answer reads as a maximum of FFFFFF and
        // a minimum of 0001.
        const std::string limits = bvtest_hex(submit(840, rbl, 6).data);
        EXPECT_EQ("00ffffff0001", limits);

        EXPECT_EQ(0u, mode_select(840, with_descriptor(32768)).status);
        EXPECT_EQ(1, d->bFixedSizeBlock);
        EXPECT_EQ(32768u, d->ulBlockSizeB);
        EXPECT_EQ(0, d.tape.bTapeHasVarBlocks) << "fixed mode leaves the tape's flags";
        Answer ms = submit(840, {0x1A, 0, 0x00, 0, 255, 0}, 255);
        EXPECT_EQ("008000", bvtest_hex(ms.data.data() + 9, 3)) << "the descriptor's block length";

        // Going back to variable blocks does reach the tape: both of its block flags are set to
        // match, unlike in the fixed case above.
        EXPECT_EQ(0u, mode_select(840, with_descriptor(0)).status);
        EXPECT_EQ(0, d->bFixedSizeBlock);
        EXPECT_EQ(0u, d->ulBlockSizeB);
        EXPECT_EQ(0, d.tape.bFixedSizeBlock);
        EXPECT_EQ(1, d.tape.bTapeHasVarBlocks);
        EXPECT_EQ(limits, bvtest_hex(submit(840, rbl, 6).data)) << "block limits do not follow the mode";

        // The steps run off, off, on, on, off. The first and third change the setting and give a
        // notice, while the second and fourth repeat it and give none. The fifth changes it with
        // the repository switch set, so the setting follows but no notice is sent.
        struct Step {
            uint8_t page;
            bool on, repository_off;
        } steps[] = {{0x0F, false, false},
                     {0x0F, false, false},
                     {0x10, true, false},
                     {0x0F, true, false},
                     {0x0F, false, true}};
        for (const Step &st : steps) {
            // Set on the drive before each command, because it decides whether a change is
            // reported.
            d->bDisableCompression = st.repository_off;
            EXPECT_EQ(0u, mode_select(840, compression(st.page, st.on)).status);
            EXPECT_EQ(st.on, d->bCompressionEnabled != 0);
            EXPECT_EQ(st.on, d.tape.bCompressionEnabled != 0) << "the loaded tape follows";
            // DBD is set, so the answer is a 4-byte header and the 16-byte page. Byte 6 is then
            // byte 2 of the page: 0x40 says that the drive can compress, and 0x80 is added while
            // compression is on.
            Answer p0f = submit(840, {0x1A, 0x08, 0x0F, 0, 255, 0}, 255);
            ASSERT_EQ(20u, p0f.data.size());
            EXPECT_EQ(st.on ? 0xC0 : 0x40, p0f.data[6]);
        }
        // The absence of a notice cannot be waited for. Once this later message is in the log, a
        // compression notice sent before it would be there too, so the exact comparison below is
        // meaningful.
        ASSERT_EQ(0u, TapeDelUpCall(841));  // a marker behind the notices
        ASSERT_TRUE(mgtd.wait_log("deletetape 841\n"));
        EXPECT_EQ("compression 840 off\ncompression 840 on\ndeletetape 841\n", mgtd.log())
            << "one notice per change, none while the repository has compression disabled";

        // Refusals: a long list without PF, a list without its data; a zero length is GOOD.
        TestRequest no_pf(840, {0x15, 0x00, 0, 0, 20, 0}, 20, true);
        ASSERT_EQ(0, TLECommandDispatcher(&no_pf.rq));
        ASSERT_TRUE(no_pf.wait());
        EXPECT_EQ("5/24/00", no_pf.kcq());
        // The command announces 12 parameter bytes, but submit gets none, so the request has no
        // data to read.
        EXPECT_EQ("5/24/00", bvtest_sense_kcq(submit(840, {0x15, 0x10, 0, 0, 12, 0}, 0).sense.data()));
        EXPECT_EQ(0u, submit(840, {0x15, 0x10, 0, 0, 0, 0}, 0).status);
    }
    deinit_zavivuipc();
}

// The same drive status 3 gives a different qualifier by type: 02 for types 0 and 8, and 03 for
// types 14 and 22. "status 0" is the text kcq() gives for a command that succeeded.
TEST(tle_drive_pages, TestUnitReadyAndMediumRemoval) {
    BvTestSysroot root;
    struct Case {
        int type, status;
        std::string kcq;
    } cases[] = {{0, 1, "2/3a/00"},  {0, 3, "2/04/02"},  {8, 3, "2/04/02"},
                 {14, 3, "2/04/03"}, {22, 3, "2/04/03"}, {0, 2, "status 0"}};
    VIRTUAL_ID vid = 850;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.status));
        ModelDrive d(vid, c.type);
        // Only the status field is set and no tape state is applied, so these answers must follow
        // from the status and the drive type.
        d->iDriveStatus = c.status;
        // The id advances here and not at the drive's construction, because the drive and its
        // request must share it.
        TestRequest r(vid++, {0, 0, 0, 0, 0, 0});
        ASSERT_EQ(0, TLECommandDispatcher(&r.rq));
        ASSERT_TRUE(r.wait());
        std::string k = r.kcq();
        // Makes the comparison independent of the letter case of hex digits, which matters for 3a.
        std::transform(k.begin(), k.end(), k.begin(), ::tolower);
        EXPECT_EQ(c.kcq, k);
    }
    ModelDrive d(860, 0);
    // The setting is bit 0 of byte 4: 1 prevents removal and 0 allows it again.
    EXPECT_EQ(0u, submit(860, {0x1E, 0, 0, 0, 1, 0}, 0).status);
    EXPECT_EQ(1, d->bPreventMedRemoval);
    EXPECT_EQ(0u, submit(860, {0x1E, 0, 0, 0, 0, 0}, 0).status);
    EXPECT_EQ(0, d->bPreventMedRemoval);
}

TEST(tle_drive_pages, PowerOnHoursCountFromTheEmulationsStart) {
    BvTestSysroot root;
    // Created before the module starts, so that the start is taken with the test clock already in
    // place.
    BvTestClock clock;
    ASSERT_EQ(0, startTLEModule());
    {
        ModelDrive d(870, 0);
        const std::vector<uint8_t> rs = {0x03, 0, 0, 0, 30, 0};
        EXPECT_EQ("00000000", bvtest_hex(submit(870, rs, 30).data.data() + 21, 4));
        // 3 hours and 59 seconds must read as 3, since only whole hours count. The value is four
        // bytes at offset 21 of the sense data, high byte first.
        clock.advance_sec(3 * 3600 + 59);
        EXPECT_EQ("00000003", bvtest_hex(submit(870, rs, 30).data.data() + 21, 4));
    }
}

// ---- Persistent reservations ------------------------------------------------------------------

std::vector<uint8_t> prout(uint8_t action, uint8_t type) {
    return {0x5F, action, type, 0, 0, 0, 0, 0, 24, 0};
}
// Bytes 0 to 7 hold the reservation key and 8 to 15 the service action key, high byte first; the
// rest stays zero. For 0xA1 the shift reaches 0 at i = 7, so the key ends in A1 after seven zero
// bytes.
std::vector<uint8_t> keys(uint64_t res, uint64_t sa) {
    std::vector<uint8_t> p(24, 0);
    for (int i = 0; i < 8; ++i) {
        p[size_t(i)] = uint8_t(res >> (56 - 8 * i));
        p[size_t(8 + i)] = uint8_t(sa >> (56 - 8 * i));
    }
    return p;
}

// The steps build on one another: the key left by one command decides whether the next is
// accepted, so their order cannot be changed. The whole sequence runs on two drive types, each
// with a fresh drive.
TEST(tle_drive_pages, PersistentReservationSequences) {
    BvTestSysroot root;
    const std::vector<uint8_t> read_keys = {0x5E, 0, 0, 0, 0, 0, 0, 0, 64, 0},
                               read_resv = {0x5E, 1, 0, 0, 0, 0, 0, 0, 64, 0};
    auto decoded = [&](const std::string &kind, const Answer &a) {
        return scsi_decode(kind, a.data.data(), a.data.size(), root.sub("/tmp"));
    };
    for (int type : {8, 17}) {
        SCOPED_TRACE(type);
        VIRTUAL_ID vid = VIRTUAL_ID(880 + type);
        ModelDrive d(vid, type);
        // Eight zero bytes are the header alone: generation 0 and a key list of length 0.
        EXPECT_EQ("0000000000000000", bvtest_hex(submit(vid, read_keys, 64).data)) << "nothing registered";
        // Status 0x18 is RESERVATION CONFLICT. Key 0xA1 is the only one registered: the zero key
        // leaves the drive unregistered, and 0xB2 is turned away because 0xBAD is not the key on
        // file.
        struct Step {
            uint8_t action, type;
            uint64_t res, sa;
            uint32_t status;
        } steps[] = {
            {1, 3, 0, 0, 0x18},         // reserve with nothing registered
            {0, 0, 0, 0, 0},            // a zero key registers nothing
            {0, 0, 0, 0xA1, 0},         // register
            {0, 0, 0xBAD, 0xB2, 0x18},  // a second register with a wrong key
            {1, 3, 0xA1, 0, 0},         // reserve, exclusive access
        };
        for (const Step &st : steps)
            EXPECT_EQ(st.status, submit(vid, prout(st.action, st.type), 0, keys(st.res, st.sa)).status);
        std::map<std::string, std::string> k = decoded("prin-keys", submit(vid, read_keys, 64));
        // Only the one effective registration has counted. The zero key, the refused commands and
        // the reservation itself leave the generation alone.
        EXPECT_EQ("1", k["generation"]);
        EXPECT_EQ("00000000000000a1", k["keys"]);
        std::map<std::string, std::string> r = decoded("prin-resv", submit(vid, read_resv, 64));
        EXPECT_EQ("00000000000000a1", r["key"]);
        EXPECT_EQ("3", r["type"]);
        EXPECT_EQ("24", r["len"]);
        // The full answer is an 8-byte header and a 16-byte descriptor, 24 in all, so an
        // allocation of 8 leaves just the header.
        EXPECT_EQ(8u, submit(vid, {0x5E, 1, 0, 0, 0, 0, 0, 0, 8, 0}, 64).data.size())
            << "cut to the allocation";

        // The holder preempts with its own key, which turns its reservation from type 3 into type
        // 1 and raises the generation to 2.
        EXPECT_EQ(0u, submit(vid, prout(4, 1), 0, keys(0xA1, 0)).status);  // preempt: type 1
        EXPECT_EQ("1", decoded("prin-resv", submit(vid, read_resv, 64))["type"]);
        EXPECT_EQ("2", decoded("prin-keys", submit(vid, read_keys, 64))["generation"]);
        EXPECT_EQ(0u, submit(vid, prout(5, 1), 0, keys(0xFF, 0)).status);  // preempt and abort: no change
        EXPECT_EQ(0u, submit(vid, prout(3, 0), 0, keys(0xA1, 0)).status);  // clear
        // With no key left the answer is all zeros, but the counter behind it is not reset: the
        // next registration below reads 4, not 1.
        EXPECT_EQ("0000000000000000", bvtest_hex(submit(vid, read_keys, 64).data));
        EXPECT_EQ(0x18u, submit(vid, prout(2, 0), 0, keys(0xA1, 0)).status) << "release after clear";
        // 0x77 matches no key on the drive. This action does not compare it and registers 0xC3.
        EXPECT_EQ(0u, submit(vid, prout(6, 0), 0, keys(0x77, 0xC3)).status);  // register and ignore
        k = decoded("prin-keys", submit(vid, read_keys, 64));
        EXPECT_EQ("4", k["generation"]);
        EXPECT_EQ("00000000000000c3", k["keys"]);
        // Action 7 is refused although the key 0xC3 is the registered one, so the refusal comes
        // from the action and not from a key conflict, which would give status 0x18.
        EXPECT_EQ("5/24/00", bvtest_sense_kcq(submit(vid, prout(7, 0), 0, keys(0xC3, 0)).sense.data()));
        EXPECT_EQ("5/24/00", bvtest_sense_kcq(submit(vid, prout(1, 2), 0, keys(0xC3, 0)).sense.data()))
            << "type 2 is refused";
        EXPECT_EQ("5/24/00",
                  bvtest_sense_kcq(submit(vid, {0x5E, 2, 0, 0, 0, 0, 0, 0, 64, 0}, 64).sense.data()));
    }
    // A drive type without reservations does not implement the commands.
    ModelDrive none(890, 0);
    EXPECT_EQ("5/20/00", bvtest_sense_kcq(submit(890, read_keys, 64).sense.data()));
    EXPECT_EQ("5/20/00", bvtest_sense_kcq(submit(890, prout(0, 0), 0, keys(0, 1)).sense.data()));
}

}  // namespace
