// The physical-device primitives on the simulated tape drive and changer through the real road: type-0
// devices over the units (management code 2), attached with mode 1026, SCSI execution, the kernel
// stand-in and the simulator. Faults are scripted in the simulator; what reached the cartridge is
// read back by the independent media decoder and the openssl tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "ipc_testkit.h"
#include "kbv_test.h"
#include "kbv_testroot.h"
#include "mgt_ioctl.h"
#include "mgt_recbuild.h"
#include "mgt_vdev.h"
#include "san_tape.h"
#include "siodatalist.h"
#include "tle_blockio.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_records.h"
#include "tle_phys_scsi.h"
#include "tle_phys_sense.h"
#include "tle_testkit.h"
#include "tle_upcalls.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vdev_teardown.h"
#include "zavivuipc.h"
#include "zv_kernel_testutil.h"

namespace {

// The SAN behind these tests: a changer with slots from element 4096, an import/export element at
// 16 and a drive element at 256 that holds d1, plus d0 as a stand-alone drive. The last byte of
// each guid (01, 02, 03) is what guid_of() takes, so the two change together.
const char *kSan = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50"/>
  <changer name="lib" vendor="ACME" product="SIMLIB" revision="0100" serial="LIB0000001" first-slot="4096"
           slots="4" first-ie="16" ie="1" first-drive="256" guid="00112233445566778899aabbccdd0001">
    <path adapter="1" channel="0" id="2" lun="0"/>
    <drive unit="d1"/>
    <cartridge barcode="L00001" slot="0"/>
  </changer>
  <tape name="d0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRV0000001"
        guid="00112233445566778899aabbccdd0002">
    <path adapter="1" channel="0" id="3" lun="0"/>
  </tape>
  <tape name="d1" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="DRV0000002"
        guid="00112233445566778899aabbccdd0003">
    <path adapter="1" channel="0" id="4" lun="0"/>
  </tape>
</san>
)";
const char kInq[] = "000001021F000000TAPECO  LTO-4 DRIVE     B63Z";
constexpr int kClient = 1;
// The status of a command that ended with sense, as SCSI execution reports it: 600h + the sense key.
constexpr uint32_t check_status(uint32_t key) { return 0x600 + key; }
// The virtual device ids. 40 and 41 also stand as text in the expected events and in the library
// failure notice, so a change here has to be made there too.
constexpr uint32_t kLibVID = 40, kDriveVID = 41, kLibDriveVID = 42;
// The simulator's unit numbers, in the order in which kSan lists the devices: the changer, d0, d1.
constexpr int kUnitLib = 0, kUnitDrive = 1, kUnitLibDrive = 2;
const char *kBarcode = "E2E001";
// The first four bytes are written out again as text in KeyedBlocksReachTheCartridgeEncrypted,
// which searches the root for them. A new key needs new search strings there, or the search finds
// nothing and proves nothing.
const uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                          0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const uint8_t kZeroKey[16] = {};

// Builds the guid of a kSan device from its last byte: 2 gives 00112233445566778899aabbccdd0002,
// which is d0. g must have room for 16 bytes.
void guid_of(int n, uint8_t *g) {
    const uint8_t base[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                              0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0x00, 0x00};
    memcpy(g, base, 16);
    g[15] = uint8_t(n);
}

class PhysRoad : public ::testing::Test {
  protected:
    BvTestSysroot root;
    // Zeroed, so that hAttach is 0 until an attach succeeds. TearDown relies on this when SetUp
    // stops half way.
    _LCB lib{};
    _DCB drv{}, ldrv{};

    void SetUp() override {
        kbv_test_reset();
        gbEnableDebug = 1;
        ASSERT_TRUE(kbv_test_lay_out(root, kSan));
        ASSERT_TRUE(zv_test_start_on_kernel());
        ASSERT_EQ(0, brevan_vdevexec_startup());
        TLESetScsiExec(nullptr);
        struct Dev {
            uint32_t vid;
            int guid;
        } devs[] = {{kLibVID, 1}, {kDriveVID, 2}, {kLibDriveVID, 3}};
        for (const Dev &d : devs) {
            uint8_t g[16], vg[16];
            guid_of(d.guid, g);
            memcpy(vg, g, 16);
            // Gives the virtual device a guid apart from the physical one it sits on: VID 40
            // starts with C8h, 41 with C9h and 42 with CAh, where the physical guids start with
            // 00h.
            vg[0] = uint8_t(0xA0 + d.vid);
            std::vector<uint8_t> r = mgt_add_vdev_rec(int32_t(d.vid), 0, 1, vg, kInq, {{g, 0, 0}});
            ASSERT_EQ(0, ioctl_callback(2, r.data(), int(r.size()))) << d.vid;
            // Enters kClient for the device, the same client that the attach calls below name.
            std::vector<uint8_t> c = mgt_clients_rec(int32_t(d.vid), {{kClient, 3}});
            ASSERT_EQ(0, ioctl_callback(4, c.data(), int(c.size())));
        }
        // Filled in by hand because the library failure notice prints them:
        // ElementStatusFailureNotice expects "[ACME][SIMLIB]".
        strcpy(lib.sVendorID, "ACME");
        strcpy(lib.sProductID, "SIMLIB");
        lib.VID = kLibVID;
        lib.hAttach = brevan_vdev_attach(kLibVID, kClient, 1026, nullptr, -1, -1, -1, -1);
        drv.VID = kDriveVID;
        drv.hAttach = brevan_vdev_attach(kDriveVID, kClient, 1026, nullptr, -1, -1, -1, -1);
        ldrv.VID = kLibDriveVID;
        // This link is what makes ldrv a library drive. It points to the fixture's own lib, so a
        // test that sets lib.bIgnoreError changes how errors of ldrv are treated; drv has no
        // library.
        ldrv.hLib = &lib;
        ldrv.hAttach = brevan_vdev_attach(kLibDriveVID, kClient, 1026, nullptr, -1, -1, -1, -1);
        // Checked after all three attaches, so that when one fails the others already have their
        // handles stored for TearDown to detach.
        ASSERT_GT(lib.hAttach, 0);
        ASSERT_GT(drv.hAttach, 0);
        ASSERT_GT(ldrv.hAttach, 0);
        std::string err;
        ASSERT_EQ(0, san_tape_insert(desc(), kUnitDrive, 0, kBarcode, 64ull << 20, &err)) << err;
        // The insertion leaves a unit attention pending, which would otherwise answer the first
        // command of a test.
        settle(&drv);
    }
    void TearDown() override {
        kbv_test_fault_clear(-1);
        std::string err;
        san_tape_fault_clear(desc(), kUnitDrive, &err);
        san_tape_fault_clear(desc(), kUnitLib, &err);
        for (int h : {lib.hAttach, drv.hAttach, ldrv.hAttach})
            if (h > 0) brevan_vdev_detach(h);
        // Asks for the first device again on each turn, since the one just returned has been
        // cleaned up and can't serve as the place to go on from. The count of active devices is
        // lowered by hand before each cleanup.
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        zv_test_stop_closing_upcall();
        brevan_vdevexec_shutdown();
        gbEnableDebug = 0;
        TLESetLibFailureNotice(nullptr);
    }
    const san_desc &desc() { return san_description(kbv_test_san()); }
    // Takes the attention a new cartridge raises.
    void settle(_DCB *d) {
        // Stops at the first good answer, after four tries at most. It reports nothing if the
        // drive is still not ready; the test's next command shows that.
        for (int i = 0; i < 4 && P_TestUnitReady(d) != 0; ++i) {
        }
    }
    void fault(int unit, int key, int asc, int ascq, int opcode, int count = 1, int32_t info = 0,
               bool info_valid = false) {
        san_fault f{};
        f.kind = SAN_F_SENSE;
        f.unit = unit;
        f.path = -1;
        f.key = key;
        f.asc = asc;
        f.ascq = ascq;
        f.opcode = opcode;
        f.count = count;
        f.info_valid = info_valid;
        f.info = uint32_t(info);
        std::string err;
        ASSERT_GE(san_tape_fault_add(desc(), unit, f, &err), 0) << err;
    }
    std::string media() { return san_tape_media_path(kBarcode); }
};

// Adds nothing to the fixture; it gives the encryption tests a suite name of their own.
class tle_phys_crypt_road : public PhysRoad {};

// The expected cartridge bytes of one block: openssl on the whole blocks, the digest tail.
std::string reference(const BvTestSysroot &root, const std::string &plain, const uint8_t *key) {
    // w is the part in whole 16-byte cipher blocks and r the rest: 1000 bytes give 992 and 8, 35
    // give 32 and 3, and 65536 leaves no rest.
    size_t w = plain.size() / 16 * 16, r = plain.size() - w;
    std::string in = root.sub("/tmp/ref.in"), out = root.sub("/tmp/ref.out");
    bvtest_write_file(in, plain.substr(0, w));
    std::string c;
    if (w) {
        // With -nopad the output is as long as the input, so the tail follows directly at offset
        // w.
        bvtest_output("openssl enc -aes-128-ecb -nopad -K " + bvtest_hex(key, 16) + " -in " + in + " -out " + out);
        c = bvtest_read_file(out);
    }
    if (r) {
        std::string v(reinterpret_cast<const char *>(key), 16);
        // The digest input is the key followed by two bytes for the tail length in decimal: 8
        // gives "8" and a zero byte, 12 gives "12". As r is at most 15, two characters hold it.
        v += r < 10 ? std::to_string(r) + std::string(1, '\0') : std::to_string(r).substr(0, 2);
        bvtest_write_file(in, v);
        std::string d = bvtest_output("openssl dgst -md5 -binary " + in);
        // The tail is XORed with the first r bytes of the 16-byte MD5 digest, so the block keeps
        // its length.
        for (size_t i = 0; i < r; ++i) c += char(plain[w + i] ^ d[i]);
    }
    // These files lie under the root that file_holding() searches. Left behind, one of them would
    // be reported as a leak of the key.
    std::remove(in.c_str());  // the test's own copy of the key
    std::remove(out.c_str());
    return c;
}

// The first file under the root, but the simulator's cartridges and state, that holds the bytes; empty
// when none.
std::string file_holding(const std::string &root, const std::string &needle) {
    for (const auto &e : std::filesystem::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        if (e.path().string().find("/var/san/") != std::string::npos) continue;
        // Returns the path rather than a flag, so that a failed comparison with "" names the file.
        if (bvtest_read_file(e.path().string()).find(needle) != std::string::npos) return e.path().string();
    }
    return "";
}

// Reads one block of at most ask bytes into buf and returns the primitive's status, with the byte
// count in got. For a read without decryption key is null, though the key length passed is still
// 16.
uint32_t read_block(_DCB *d, std::vector<uint8_t> &buf, uint32_t ask, uint32_t *got, const uint8_t *key) {
    SIODATALIST list;
    SIODATALIST_Initialize(&list);
    // Must come before the segment is appended: assign may move the buffer, and the list is given
    // its address.
    buf.assign(ask, 0);
    SIODATALIST_AppendSegment(&list, buf.data(), ask, 0);
    uint32_t st = P_ReadData(d, nullptr, &list, ask, 1, got, key, 16, nullptr);
    SIODATALIST_Destroy(&list);
    return st;
}

TEST_F(tle_phys_crypt_road, KeyedBlocksReachTheCartridgeEncrypted) {
    // A fixed seed, so each run writes the same blocks.
    std::mt19937 g(13);
    std::vector<std::string> blocks;
    // One length that is a multiple of 16 and two that leave a tail, of 8 and 3 bytes, so both
    // halves of reference() are exercised.
    for (uint32_t n : {65536u, 1000u, 35u}) {
        std::string b(n, '\0');
        for (char &c : b) c = char(g());
        blocks.push_back(b);
    }
    ASSERT_EQ(0u, P_RewindTape(&drv));
    for (std::string &b : blocks) {
        // The primitive gets a copy, so that encryption done in place would show as a difference
        // from b.
        std::string copy = b;
        ASSERT_EQ(0u, P_WriteData(&drv, 0, copy.data(), 0, uint32_t(copy.size()), kKey, 16));
        EXPECT_TRUE(copy == b) << "the caller's buffer is left as it was";
    }
    ASSERT_EQ(0u, P_WriteFM(&drv));
    for (size_t i = 0; i < blocks.size(); ++i) {
        // The checker reads the cartridge file itself, not through the drive, so a fault shared by
        // the write and read paths can't hide here.
        std::string on_tape = bvtest_output("python3 " + bvtest_source_dir() + "/tests/checkers/tape_media.py " +
                                            media() + " --block " + std::to_string(i));
        EXPECT_TRUE(on_tape == reference(root, blocks[i], kKey)) << "block " << i << " of " << blocks[i].size();
    }
    // Read back with the key: the plaintext; the short blocks as incorrect-length reads.
    ASSERT_EQ(0u, P_RewindTape(&drv));
    std::vector<uint8_t> buf;
    uint32_t got = 0;
    EXPECT_EQ(0u, read_block(&drv, buf, 65536, &got, kKey));
    EXPECT_EQ(65536u, got);
    EXPECT_TRUE(std::string(buf.begin(), buf.end()) == blocks[0]);
    // 65536 asked for a block of 1000 leaves a residue of 64536. Decryption has to go by the 1000
    // bytes that came, since the tail's digest depends on the block's true length.
    EXPECT_EQ(TLE_PHYS_READ_SHORT, read_block(&drv, buf, 65536, &got, kKey));
    EXPECT_EQ(1000u, got);
    EXPECT_TRUE(std::string(buf.begin(), buf.begin() + 1000) == blocks[1]);
    EXPECT_EQ(TLE_PHYS_READ_SHORT, read_block(&drv, buf, 65536, &got, kKey));
    EXPECT_EQ(35u, got);
    EXPECT_TRUE(std::string(buf.begin(), buf.begin() + 35) == blocks[2]);

    // No trace, event or daemon file under the root holds the key, raw or as text.
    std::string raw(reinterpret_cast<const char *>(kKey), 16);
    // The key as raw bytes, as one hex string, and its first four bytes as dumps print them, byte
    // by byte or in pairs. Those four bytes have no hex letters, so upper or lower case makes no
    // difference.
    for (const std::string &k : {raw, bvtest_hex(kKey, 16), std::string("10 32 54 76"), std::string("1032 5476")})
        EXPECT_EQ("", file_holding(root.path(), k)) << bvtest_hex(k);
}

TEST_F(tle_phys_crypt_road, AZeroKeyLeavesThePlaintext) {
    std::string b(1000, 'z');
    for (size_t i = 0; i < b.size(); ++i) b[i] = char(i * 7);
    ASSERT_EQ(0u, P_RewindTape(&drv));
    ASSERT_EQ(0u, P_WriteData(&drv, 0, b.data(), 0, uint32_t(b.size()), kZeroKey, 16));
    // A key length of 0 means no encryption, whatever the key bytes are: this second block must be
    // plain as well.
    ASSERT_EQ(0u, P_WriteData(&drv, 0, b.data(), 0, uint32_t(b.size()), kKey, 0));
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(b == bvtest_output("python3 " + bvtest_source_dir() + "/tests/checkers/tape_media.py " + media() +
                                       " --block " + std::to_string(i)))
            << i;
}


// Adds faults made from kept sense data, and a count of recorded events, to the fixture.
class tle_phys_sense_road : public PhysRoad {
  protected:
    // A fault from an expected sense kept under tests/tle/sense/: its key, codes and flags.
    std::vector<uint8_t> sense_file(const std::string &name) {
        std::string text = bvtest_read_file(bvtest_source_dir() + "/tests/tle/sense/" + name);
        std::vector<uint8_t> b;
        // Takes each pair of adjacent hex digits as a byte and skips other characters one at a
        // time. Words in a sense file count too: "added" would give ADh and DEh, so the files must
        // hold no such text ahead of the data.
        for (size_t i = 0; i + 1 < text.size();) {
            if (isxdigit(uint8_t(text[i])) && isxdigit(uint8_t(text[i + 1]))) {
                b.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
                i += 2;
            } else {
                ++i;
            }
        }
        // fault_of() reads up to byte 13. EXPECT is used because ASSERT can't stand in a function
        // that returns a value.
        EXPECT_GE(b.size(), 14u) << name;
        return b;
    }
    void fault_of(int unit, const std::string &name, int opcode, int count, int32_t info = 0, bool info_valid = false) {
        std::vector<uint8_t> b = sense_file(name);
        san_fault f{};
        f.kind = SAN_F_SENSE;
        f.unit = unit;
        f.path = -1;
        // Fixed-format sense: byte 2 holds the key in its low four bits and the filemark,
        // end-of-medium and incorrect-length flags in its top three; bytes 12 and 13 are the
        // additional code and its qualifier.
        f.key = b[2] & 0x0F;
        f.asc = b[12];
        f.ascq = b[13];
        // Drops the top bit, which says whether the information field is valid: F0h becomes 70h.
        // That flag and the field itself come from the arguments, not from the file.
        f.response = b[0] & 0x7F;
        f.ili = b[2] & 0x20;
        f.fm = b[2] & 0x80;
        f.eom = b[2] & 0x40;
        f.opcode = opcode;
        f.count = count;
        f.info_valid = info_valid;
        f.info = uint32_t(info);
        std::string err;
        ASSERT_GE(san_tape_fault_add(desc(), unit, f, &err), 0) << err;
    }
    // Counts what has been recorded so far, so a test that looks for a new event compares with a
    // count taken before the call.
    size_t events(int id) { return tle_test_events_of(id).size(); }
};

std::string block_of(uint32_t n, char c) { return std::string(n, c); }

// Each row: the primitive's answer on the simulated drive, with the fault it meets (a kept sense)
// or the drive's own state, and whether its event was recorded.
TEST_F(tle_phys_sense_road, DriveSenseRules) {
    ASSERT_EQ(0u, P_RewindTape(&drv));
    std::string b1000 = block_of(1000, 'a'), b100 = block_of(100, 'b');
    // The layout the reads below step through: 1000 bytes, 100 bytes, a filemark, end of data.
    ASSERT_EQ(0u, P_WriteData(&drv, 0, b1000.data(), 0, 1000, nullptr, 0));
    ASSERT_EQ(0u, P_WriteData(&drv, 0, b100.data(), 0, 100, nullptr, 0));
    ASSERT_EQ(0u, P_WriteFM(&drv));
    ASSERT_EQ(0u, P_RewindTape(&drv));

    // Reads of what is on the cartridge: a shorter block, a longer one, the filemark, end of data.
    std::vector<uint8_t> buf;
    uint32_t got = 99;
    EXPECT_EQ(TLE_PHYS_READ_SHORT, read_block(&drv, buf, 2000, &got, nullptr));
    EXPECT_EQ(1000u, got) << "2000 asked less the residue";
    // The block of 100 is 50 longer than asked, so the residue is -50 and its size is taken off
    // the 50 asked. The tape has still passed the block, and the next read meets the filemark.
    EXPECT_EQ(TLE_PHYS_READ_LONG, read_block(&drv, buf, 50, &got, nullptr));
    EXPECT_EQ(0u, got) << "50 asked less |-50|";
    // Such answers are the additional code and qualifier in one number: 00h/01h is a filemark,
    // 00h/05h end of data.
    EXPECT_EQ(0x0001u, read_block(&drv, buf, 100, &got, nullptr));
    EXPECT_EQ(0x0005u, read_block(&drv, buf, 100, &got, nullptr));
    EXPECT_EQ(0u, got);
    // SPACE into end of data is success; a block space over the filemark answers without event.
    ASSERT_EQ(0u, P_RewindTape(&drv));
    // There is one filemark, so asking for five runs into end of data.
    EXPECT_EQ(0u, P_SpaceFileMark(&drv, 5));
    ASSERT_EQ(0u, P_RewindTape(&drv));
    // Two blocks on, the tape stands just before the filemark, which the next space by one block
    // then meets.
    EXPECT_EQ(0u, P_SpaceBlock(&drv, 2));
    EXPECT_NE(0u, P_SpaceBlock(&drv, 1)) << "the filemark";
    // An absolute count, so it has to stay ahead of the "space refused" row, which does record
    // 40120.
    EXPECT_EQ(0u, events(40120));

    struct Row {
        const char *what;
        const char *sense;  // the fault's sense, kept under tests/tle/sense/
        int opcode, count;
        int32_t info;
        std::function<uint32_t()> call;
        uint32_t want;
        int event;  // id that must not be recorded (negative) or must be (positive), 0 none checked
    };
    // Starts at a value other than 0, so that the first row that reads shows the primitive itself
    // cleared the count. The calls hold this and data by reference, so both must outlive the rows.
    uint32_t blocks = 7;
    std::string data = block_of(512, 'w');
    const std::vector<Row> rows = {
        {"write at early warning", "phys_early_warning.hex", 0x0A, 1, 0,
         [&] { return P_WriteData(&drv, 0, data.data(), 0, 512, nullptr, 0); }, 0x0002, -40046},
        {"write filemarks at early warning", "phys_early_warning.hex", 0x10, 1, 0, [&] { return P_WriteFM(&drv); },
         0x0002, -40047},
        {"a failed write", "phys_write_error.hex", 0x0A, 1, 0,
         [&] { return P_WriteData(&drv, 0, data.data(), 0, 512, nullptr, 0); }, 0x0C00, 40046},
        {"a medium error without codes", "phys_medium_no_codes.hex", 0x08, 1, 0,
         [&] {
             // Folds two checks into one answer: a count other than 0 turns the status into 1,
             // which the row doesn't want.
             std::vector<uint8_t> b;
             uint32_t st = read_block(&drv, b, 512, &blocks, nullptr);
             return blocks == 0 ? st : 1;
         },
         TLE_PHYS_NO_ASCQ, 0},
        {"a residue larger than the count", "phys_no_sense.hex", 0x08, 1, 5000,
         [&] {
             // 512 asked less a residue of 5000 would be negative; the count must come out as 0,
             // not wrap round to a huge number.
             std::vector<uint8_t> b;
             uint32_t st = read_block(&drv, b, 512, &blocks, nullptr);
             return blocks == 0 ? st : 1;
         },
         0, 0},
        {"load after a medium change", "phys_medium_changed.hex", 0x1B, 1, 0, [&] { return P_SCSILoad(&drv); },
         check_status(6), -40018},
        {"unload needing an initialising command", "phys_init_required.hex", 0x1B, 1, 0,
         [&] { return P_SCSIUnload(&drv); }, 0, -40044},
        {"unload needing cleaning", "phys_needs_cleaning.hex", 0x1B, 1, 0, [&] { return P_SCSIUnload(&drv); }, 0,
         -40044},
        {"allow removal refused", "phys_removal_refused.hex", 0x1E, 1, 0, [&] { return P_AllowMediumRemoval(&drv); },
         0x5302, 40123},
        {"rewind refused", "phys_removal_refused.hex", 0x01, 1, 0, [&] { return P_RewindTape(&drv); }, 0x5302,
         40050},
        {"space refused", "phys_removal_refused.hex", 0x11, 1, 0, [&] { return P_SpaceBlock(&drv, 1); }, 0x5302,
         40120},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A row may leave an attention pending or the tape moved, so each starts with a settled
        // drive at the beginning of the tape.
        settle(&drv);
        ASSERT_EQ(0u, P_RewindTape(&drv));
        // Taken for each row, because rows share event ids: 40046 must be absent for the early
        // warning and present for the failed write.
        size_t before = r.event ? events(std::abs(r.event)) : 0;
        // Scripted after the rewind above: the "rewind refused" fault waits for opcode 01h and
        // would otherwise be used up there.
        fault_of(kUnitDrive, r.sense, r.opcode, r.count, r.info, r.info != 0);
        EXPECT_EQ(r.want, r.call());
        std::vector<uint8_t> want = sense_file(r.sense);
        // The sense stays in the device block even where the answer is 0, as in the unload rows.
        EXPECT_EQ(want[2] & 0x0F, drv.SenseInfo[2] & 0x0F);
        EXPECT_EQ(bvtest_hex(&want[12], 2), bvtest_hex(&drv.SenseInfo[12], 2));
        if (r.event) {
            EXPECT_EQ(before + (r.event > 0 ? 1 : 0), events(std::abs(r.event)));
        }
        std::string err;
        // Takes away a fault the call didn't use up, so that it can't reach the next row.
        san_tape_fault_clear(desc(), kUnitDrive, &err);
    }
    // The event carries the VID and the sense text.
    std::vector<TleEvent> ev = tle_test_events_of(40123);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ("Phys allow medium removal failed", ev.back().text);
    EXPECT_EQ((std::vector<std::string>{"41", "05:0x5302 Medium removal prevented"}), ev.back().params);
}

// A deferred 8383h is sent again: five times then good is success after six commands; six times is the
// failure after six, with event 40044 only for a library drive whose errors are not ignored.
TEST_F(tle_phys_sense_road, DeferredUnloadRetries) {
    struct Row {
        int failures;
        _DCB *d;
        bool ignore;
        uint32_t want;
        size_t events;
    } rows[] = {
        {5, &drv, false, 0, 0},
        {6, &drv, false, check_status(1), 0},
        {6, &ldrv, true, check_status(1), 0},
        {6, &ldrv, false, check_status(1), 1},
    };
    std::string err;
    // Puts a cartridge in the library drive: in at import/export element 16, then by the changer
    // to drive element 256, which is d1.
    ASSERT_EQ(0, san_tape_insert(desc(), kUnitLib, 16, "L00002", 64ull << 20, &err)) << err;
    ASSERT_EQ(0, san_tape_move(desc(), kUnitLib, 16, 256, &err)) << err;
    settle(&ldrv);
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.failures) + (r.d == &drv ? " stand-alone" : " library drive"));
        lib.bIgnoreError = r.ignore ? 1 : 0;
        int unit = r.d == &drv ? kUnitDrive : kUnitLibDrive;
        settle(r.d);
        size_t before = tle_test_events_of(40044).size();
        // Read after settle(), whose Test Unit Ready commands are requests too and would spoil the
        // count of six.
        uint64_t sent = kbv_test_requests(DIR_DEV_IO_CMD);
        // Deferred 1/83h/83h (a vendor's code, so not among the kept senses, which must decode by name).
        san_fault f{};
        f.kind = SAN_F_SENSE;
        f.unit = unit;
        f.path = -1;
        f.key = 1;
        f.asc = f.ascq = 0x83;
        // 71h marks the sense as deferred, that is, about an earlier command.
        f.response = 0x71;
        f.opcode = 0x1B;
        f.count = r.failures;
        ASSERT_GE(san_tape_fault_add(desc(), unit, f, &err), 0) << err;
        EXPECT_EQ(r.want, P_SCSIUnload(r.d));
        // Holds for each row: five failures and a good sixth, or six failures, are six commands
        // either way.
        EXPECT_EQ(sent + 6, kbv_test_requests(DIR_DEV_IO_CMD)) << "six commands";
        EXPECT_EQ(before + r.events, tle_test_events_of(40044).size());
        // Needed here because TearDown clears faults on the changer and the stand-alone drive, not
        // on the library drive.
        san_tape_fault_clear(desc(), unit, &err);
    }
}

// A failed READ ELEMENT STATUS with an additional code records its event and sends the library failure
// notice, which reaches the management daemon; without one, or in the form without device
// identifiers, no notice goes.
TEST_F(tle_phys_sense_road, ElementStatusFailureNotice) {
    ASSERT_EQ(0, init_zavivuipc());
    {
        FakeMgtd mgtd(root.sub("/tmp/mgtd.log"), {});
        ASSERT_TRUE(mgtd.started());
        TLESetLibFailureNotice(TapeLibraryFailureUpCall);
        std::vector<uint8_t> buf(4096);
        size_t before = tle_test_events_of(40039).size();
        // A good call first: it must record nothing, or the count of three events at the end would
        // not fit.
        EXPECT_EQ(0u, P_ReadEleStatus(&lib, TLE_ELE_ALL, 0, 16, buf.data(), uint32_t(buf.size())));
        fault_of(kUnitLib, "lib_hardware_error.hex", 0xB8, 1);
        EXPECT_EQ(0x4400u, P_ReadEleStatus(&lib, TLE_ELE_ALL, 0, 16, buf.data(), uint32_t(buf.size())));
        // This failure has no additional code, so it adds an event but no line in the daemon's
        // log.
        fault_of(kUnitLib, "phys_medium_no_codes.hex", 0xB8, 1);
        EXPECT_EQ(TLE_PHYS_NO_ASCQ, P_ReadEleStatus(&lib, TLE_ELE_ALL, 0, 16, buf.data(), uint32_t(buf.size())));
        fault_of(kUnitLib, "lib_hardware_error.hex", 0xB8, 1);
        EXPECT_EQ(0x4400u, P_ReadEleStatusWithoutDVCID(&lib, TLE_ELE_ALL, 0, 16, buf.data(), uint32_t(buf.size())));
        // A marker sent by the test itself. Once it is in the log, the whole log can be compared,
        // and a notice wrongly sent by the two later failures would show as an extra line without
        // any fixed wait.
        TapeLibraryFailureUpCall("end of test");
        ASSERT_TRUE(mgtd.wait_log("tapelibraryfailure end of test\n"));
        EXPECT_EQ("tapelibraryfailure Library [ACME][SIMLIB][VID-40]: The library [SIMLIB] has reported a hardware "
                  "error. Please check the device. - Error: 04:0x4400 Internal target failure\n"
                  "tapelibraryfailure end of test\n",
                  mgtd.log());
        std::vector<TleEvent> ev = tle_test_events_of(40039);
        // Each of the three failures recorded its event, though just the first sent a notice.
        ASSERT_EQ(before + 3, ev.size());
        EXPECT_EQ("Phys ReadEle failed", ev.back().text);
        EXPECT_EQ((std::vector<std::string>{"40", "04:0x4400 Internal target failure"}), ev.back().params);
    }
    deinit_zavivuipc();
}

}  // namespace
