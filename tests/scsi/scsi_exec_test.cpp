// SCSI commands of host initiators on virtual disks, through the kernel stand-in's host side: attach,
// commands with data in and out, and what the backing file holds afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "blockdev.h"
#include "brevan_ioctl.h"
#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "evtmgr.h"
#include "kbv_host.h"
#include "kbv_test.h"
#include "kbv_testroot.h"
#include "memmgr.h"
#include "san.h"
#include "scsi_check.h"
#include "tle_test_dispatcher.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vdev_exec_tle.h"
#include "vtl_upcall.h"
#include "zv_kernel_testutil.h"

namespace {

// The same sixteen bytes as the guid attribute in kSan, which ties the segments made below to that
// one backing disk.
const uint8_t kGuid[16] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// One 4 MiB disk; the virtual disk is its blocks 8 to 4103 (2 MiB).
const char *kSan = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50"/>
  <disk name="da" backing="/var/san/da.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="SA"
        capacity="4M" guid="a00102030405060708090a0b0c0d0e0f">
    <path adapter="3" channel="1" id="4" lun="2"/>
  </disk>
</san>
)";
// The backing disk has 4 MiB / 512 = 8192 blocks, so blocks exist behind the virtual disk's end. A
// refusal of virtual block 4096 therefore comes from the virtual disk's own size, not from the end
// of the file.
constexpr uint32_t kFirst = 8, kBlocks = 4096, kDev = 21;

// The virtual disk's own GUID; its serial in base 36 and its hexadecimal text, worked out by hand.
const uint8_t kVdevGuid[16] = {0x6C, 0x1E, 0x3D, 0x5A, 0x11, 0x22, 0x33, 0x44,
                               0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC};
const char *kVdevSerial = "0MC1ORSYGGY4";
const char *kVdevGuidText = "6C1E3D5A112233445566778899AABBCC";

// Stored INQUIRY data: -1 the standard data, else vital product pages.
std::map<int, std::vector<uint8_t>> g_inq;
// Ignores the device, so each one gets the same pages. The pointer leads into g_inq and holds only
// until that entry is changed or erased; a code that is not stored gives null, which the host sees
// as a refused page.
const uint8_t *test_inq_source(brevan_vDevice *, int code) {
    auto it = g_inq.find(code);
    return it == g_inq.end() ? nullptr : it->second.data();
}

// Standard data and the pages 00h, 80h and 83h as the management side stores them for a disk.
void install_inquiry(const uint8_t *guid) {
    // This reference is used again for page 83h after more entries were added; that works because
    // inserting into a std::map leaves references to its elements valid.
    std::vector<uint8_t> &std_inq = g_inq[-1];
    std_inq.assign(36, 0);
    // Byte 4 counts the bytes after itself and its four predecessors: 31 + 5 = 36, the size
    // assigned above. The 28 characters at offset 8 are 8 of vendor, 16 of product and 4 of
    // revision, which fill the rest exactly.
    std_inq[2] = 5, std_inq[3] = 2, std_inq[4] = 31;
    memcpy(&std_inq[8], "QUELAN  VIRTUAL-DISK    0001", 28);
    g_inq[0x00] = {0, 0x00, 0, 3, 0x00, 0x80, 0x83};
    // Twelve and thirty-two characters, each with one more byte for the terminator, which is not
    // copied into the pages.
    char serial[13], text[33];
    brevan_guid_to_serial(guid, serial);
    brevan_guid_to_ascii(guid, text);
    g_inq[0x80] = {0, 0x80, 0, 12};
    g_inq[0x80].insert(g_inq[0x80].end(), serial, serial + 12);
    std::vector<uint8_t> &p83 = g_inq[0x83];
    // The lengths nest: the designator holds 8 vendor characters and 32 of GUID text, so 40; its
    // own 4-byte header makes the page length 44, and the 4-byte page header makes 48 in all. Code
    // set 2 marks it as ASCII.
    p83 = {0, 0x83, 0, 44, 2, 0, 0, 40};
    p83.insert(p83.end(), &std_inq[8], &std_inq[16]);
    p83.insert(p83.end(), text, text + 32);
}

// Builds one virtual disk over a segment of the backing file and attaches two initiators to it:
// host, which may write, and reader, which may not. Tests send commands through exec and compare
// the result with the backing file, read directly. Several tests change devType on the live device
// to send the same commands down another path.
class scsi_exec : public ::testing::Test {
  protected:
    BvTestSysroot root;
    brevan_vDevice *v = nullptr;
    brevan_rDevice *seg = nullptr;
    kbv_initiator *host = nullptr, *reader = nullptr;
    int h = -1, hr = -1;

    void SetUp() override {
        kbv_test_reset();
        ASSERT_TRUE(kbv_test_lay_out(root, kSan));
        std::vector<char> img(4 << 20);
        // The term i * 13 repeats every 256 bytes, so alone it would make all blocks equal. Adding
        // i / 512 shifts each block by one, so neighbouring blocks differ and a read from a wrong
        // offset shows up.
        for (size_t i = 0; i < img.size(); ++i) img[i] = char((i * 13 + i / 512) & 0xFF);
        bvtest_write_file(backing(), std::string(img.begin(), img.end()));
        ASSERT_TRUE(zv_test_start_on_kernel());
        ASSERT_EQ(0, brevan_vdevexec_startup());

        install_inquiry(kVdevGuid);
        vdisk_set_inquiry_source(test_inq_source);

        // The last block is inclusive: 8 + 4096 - 1 = 4103.
        seg = brevan_new_srdp(kGuid, kFirst, kFirst + kBlocks - 1, 512, 1);
        ASSERT_NE(nullptr, seg);
        v = new_vdev(kDev);
        ASSERT_NE(nullptr, v);
        v->devType = VDEV_TYPE_VDISK;
        memcpy(v->guid, kVdevGuid, 16);
        v->dev.dev.blksize = 512;
        v->entry_dev = &v->dev.dev;
        // The flag alone does not send reservations to the back-end unit. This disk starts at
        // block 8 and is still answered by the emulation, as the persistent reservation test below
        // shows.
        v->persistent_resv_by_dev = 1;
        ASSERT_EQ(0, link_brevan_compound_dev(&v->dev, seg));
        // The last argument is the client's access: 3 lets initiator 7 write, 0 leaves initiator 8
        // read-only. The attach calls below repeat the same pairs.
        ASSERT_NE(nullptr, brevan_new_client(v, 7, 3));
        ASSERT_NE(nullptr, brevan_new_client(v, 8, 0));
        host = kbv_host_new(KBV_TRANSPORT_ISCSI, nullptr, nullptr);
        reader = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
        h = kbv_host_attach(host, kDev, 7, 3, 0, 0, 1, 0);
        hr = kbv_host_attach(reader, kDev, 8, 0, 0, 0, 2, 0);
        ASSERT_GT(h, 0);
        ASSERT_GT(hr, 0);
        // Clear the attach-time unit attention of both.
        exec(host, {0x00, 0, 0, 0, 0, 0});
        exec(reader, {0x00, 0, 0, 0, 0, 0});
    }
    // Runs even when an ASSERT in SetUp stopped halfway, hence the null checks. Initiators leave
    // first, then the segment is removed, then the device is freed. The INQUIRY source is unset
    // before the map it points into is cleared.
    void TearDown() override {
        if (host) kbv_host_detach(host, true), kbv_host_free(host);
        if (reader) kbv_host_detach(reader, true), kbv_host_free(reader);
        if (seg) {
            EXPECT_EQ(0, brevan_remove_srdp(seg));
        }
        if (v) free_vdev(kDev);
        vdisk_set_inquiry_source(nullptr);
        g_inq.clear();
        zv_test_stop_ending_module();
        brevan_vdevexec_shutdown();
    }

    std::string backing() const { return root.sub("/var/san/da.img"); }
    // The device's blocks as the backing file holds them.
    std::string disk(uint32_t skip, uint32_t count) const {
        // Reads the file anew on each call, so it shows what has reached the file by now. Virtual
        // block 100 starts at byte (8 + 100) * 512 = 55296.
        return bvtest_read_file(backing()).substr((kFirst + skip) * 512, count * 512);
    }
    // md5sum of the same blocks, read by dd.
    std::string dd_md5(uint32_t skip, uint32_t count) const {
        // Goes through outside tools, so the digest does not depend on the code under test. The
        // first 32 characters of the md5sum line are the digest.
        std::string out = bvtest_run("dd if=" + backing() + " bs=512 skip=" + std::to_string(kFirst + skip) +
                                     " count=" + std::to_string(count) + " status=none | md5sum");
        return out.substr(0, 32);
    }

    kbv_host_result exec(kbv_initiator *ini, std::vector<uint8_t> cdb, const void *out = nullptr,
                         uint32_t out_len = 0, void *in = nullptr, uint32_t in_len = 0) {
        kbv_host_result r{};
        // Zero here means only that the command was submitted and ended. Its outcome is in the
        // result: scsi_status and sense for SCSI answers, raw_status for errors such as -14 or
        // -22.
        EXPECT_EQ(0, kbv_host_exec_sync(ini, cdb.data(), uint32_t(cdb.size()), out, out_len, in, in_len, &r));
        return r;
    }
};

// Drains the event thread until f holds (at most 2000 passes).
// Lets the event thread run its queued work until f holds. Bounded by real time, not by a count of
// passes: the kernel stand-in's threads, not the event thread, move some of these conditions, and a
// loaded machine may not run them for a while.
bool eventually(const std::function<bool()> &f) {
    // The condition is evaluated on the calling thread while other threads work, so it should read
    // atomics or locked counters. It is tested before the clock, so it is evaluated at least once.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!f()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        run_on_event_thread([] {});
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// Sense key, ASC and ASCQ of a CHECK CONDITION.
std::string sense_of(const kbv_host_result &r) {
    // Any other status, or sense too short to hold the ASCQ at offset 13, gives text such as
    // "status 0". A comparison with "5/24/00" then fails with a message that shows what came
    // instead.
    if (r.scsi_status != 2 || r.sense_len < 14) return "status " + std::to_string(r.scsi_status);
    return bvtest_sense_kcq(r.sense);
}

// The host offers 96 bytes but only 36 are stored, so the transferred length must be 36 and not
// the allocation length.
TEST_F(scsi_exec, IdentifyAndCapacity) {
    uint8_t inq[96] = {};
    kbv_host_result r = exec(host, {0x12, 0, 0, 0, 96, 0}, nullptr, 0, inq, sizeof inq);
    ASSERT_EQ(0, r.scsi_status) << sense_of(r);
    EXPECT_EQ(36u, r.data_in_len);
    std::string out =
        bvtest_run("sg_inq --inhex=" + bvtest_hexfile(root.sub("/tmp/inq.hex"), inq, r.data_in_len));
    EXPECT_NE(std::string::npos, out.find("VIRTUAL-DISK")) << out;

    uint8_t cap[8] = {};
    r = exec(host, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, cap, sizeof cap);
    ASSERT_EQ(0, r.scsi_status) << sense_of(r);
    // READ CAPACITY reports the address of the last block, not the number of blocks: 4095 for
    // 4096.
    EXPECT_EQ(kBlocks - 1, load_be32(cap));
    EXPECT_EQ(512u, load_be32(cap + 4));

    r = exec(host, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(0, r.scsi_status);
}

// A length of 0 in the table marks a page that must be refused, and shown then holds the sense
// instead of decoder text. The 8-byte row has nothing to decode, as its page is cut in the middle.
TEST_F(scsi_exec, VitalProductPagesDecode) {
    struct {
        uint8_t page, alloc;
        uint32_t len;
        std::vector<std::string> shown;  // what sg_vpd prints, or the sense
    } cases[] = {
        {0x00, 255, 7, {"Supported VPD pages", "Unit serial number", "Device identification"}},
        {0x80, 255, 16, {std::string("Unit serial number: ") + kVdevSerial}},
        {0x83, 255, 48, {"code set: ASCII", std::string("vendor specific: QUELAN  ") + kVdevGuidText}},
        {0x83, 8, 8, {}},             // cut at the allocation length
        {0xB0, 255, 0, {"5/24/00"}},  // not stored
    };
    for (auto &c : cases) {
        uint8_t in[255] = {};
        kbv_host_result r = exec(host, {0x12, 0x01, c.page, 0, c.alloc, 0}, nullptr, 0, in, c.alloc);
        SCOPED_TRACE(int(c.page));
        // This must come before the status checks, as a refused page ends with CHECK CONDITION and
        // has no data to look at.
        if (!c.len) {
            EXPECT_EQ(c.shown[0], sense_of(r));
            continue;
        }
        ASSERT_EQ(0, r.scsi_status) << sense_of(r);
        ASSERT_EQ(c.len, r.data_in_len);
        EXPECT_EQ(c.page, in[1]);
        if (c.page == 0x83 && c.len == 48) {
            EXPECT_EQ(40, in[7]) << "one 40-byte designator";
        }
        if (c.shown.empty()) continue;
        std::string out =
            bvtest_run("sg_vpd --inhex=" + bvtest_hexfile(root.sub("/tmp/vpd.hex"), in, r.data_in_len));
        for (auto &t : c.shown) EXPECT_NE(std::string::npos, out.find(t)) << out;
    }
}

TEST_F(scsi_exec, ReadCapacityAddressAndPmi) {
    struct {
        uint8_t byte1;
        uint32_t lba;
        bool pmi;
        const char *sense;  // null: good
    } cases[] = {
        {0, 0, false, nullptr},           // the plain form
        {0, 5, false, "5/24/00"},         // an address needs PMI
        {0, 5, true, nullptr},            // PMI: any block up to the last
        {0, kBlocks - 1, true, nullptr},  // the last block
        {0, kBlocks, true, "5/24/00"},    // beyond the last block
        {1, 0, false, "5/24/00"},         // RelAdr
    };
    for (auto &c : cases) {
        std::vector<uint8_t> cdb(10, 0);
        // Byte 1 bit 0 is RelAdr, bytes 2 to 5 hold the address and byte 8 bit 0 is PMI. The
        // address is only allowed together with PMI, and then up to block 4095.
        cdb[0] = 0x25, cdb[1] = c.byte1, cdb[8] = c.pmi ? 1 : 0;
        store_be32(cdb.data() + 2, c.lba);
        uint8_t cap[8] = {};
        kbv_host_result r = exec(host, cdb, nullptr, 0, cap, sizeof cap);
        SCOPED_TRACE(std::to_string(c.lba) + (c.pmi ? " pmi" : ""));
        if (c.sense) {
            EXPECT_EQ(c.sense, sense_of(r));
            continue;
        }
        ASSERT_EQ(0, r.scsi_status) << sense_of(r);
        ASSERT_EQ(8u, r.data_in_len);
        auto d = scsi_decode("rc10", cap, sizeof cap, root.sub("/tmp"));
        EXPECT_EQ(std::to_string(kBlocks - 1), d["last"]) << "the same whatever the address";
        EXPECT_EQ("512", d["blksize"]);
    }
}

// Sets up a second disk that differs in its start block, 0 instead of 8, and sends persistent
// reservation commands to both. The count of direct requests tells which path answered: it rises
// for the new disk and stands still for the fixture's.
TEST_F(scsi_exec, PersistentReservationsOfADiskFromBlockZeroGoToTheUnit) {
    constexpr uint32_t kDev0 = 22;
    // Lies on the same unit as the fixture's segment and shares blocks 8 to 1023 with it. The test
    // writes no data, so the overlap does not matter.
    brevan_rDevice *seg0 = brevan_new_srdp(kGuid, 0, 1023, 512, 1);
    ASSERT_NE(nullptr, seg0);
    brevan_vDevice *v0 = new_vdev(kDev0);
    ASSERT_NE(nullptr, v0);
    v0->devType = VDEV_TYPE_VDISK;
    v0->dev.dev.blksize = 512;
    v0->entry_dev = &v0->dev.dev;
    v0->persistent_resv_by_dev = 1;
    ASSERT_EQ(0, link_brevan_compound_dev(&v0->dev, seg0));
    ASSERT_NE(nullptr, brevan_new_client(v0, 7, 3));
    kbv_initiator *h0 = kbv_host_new(KBV_TRANSPORT_ISCSI, nullptr, nullptr);
    ASSERT_GT(kbv_host_attach(h0, kDev0, 7, 3, 0, 0, 3, 0), 0);
    // Takes the unit attention left by the attach, which would otherwise be the answer to the
    // registration below.
    exec(h0, {0x00, 0, 0, 0, 0, 0});

    const uint8_t kKey[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    uint8_t reg[24] = {};
    memcpy(reg + 8, kKey, 8);  // REGISTER: reservation key 0, service action key kKey
    const std::vector<uint8_t> read_keys = {0x5E, 0x00, 0, 0, 0, 0, 0, 0x01, 0x00, 0};
    // Only the difference counts: REGISTER and READ KEYS are one direct request each, so two more
    // are expected.
    uint64_t direct = kbv_test_requests(DIR_DEV_IO_CMD);
    kbv_host_result r = exec(h0, {0x5F, 0x00, 0, 0, 0, 0, 0, 0, 24, 0}, reg, sizeof reg);
    EXPECT_EQ(0, r.scsi_status) << sense_of(r);
    uint8_t in[256] = {};
    r = exec(h0, read_keys, nullptr, 0, in, sizeof in);
    ASSERT_EQ(0, r.scsi_status) << sense_of(r);
    // The unit's answer: a header and one key, which is what the host is told it got.
    EXPECT_EQ(16u, r.data_in_len);
    // Bytes 4 to 7 give the length of the key list, 8 for one key; with the 8-byte header that
    // makes the 16 bytes checked above.
    auto d = scsi_decode("prin-keys", in, 8 + load_be32(in + 4), root.sub("/tmp"));
    EXPECT_EQ("1122334455667788", d["keys"]) << "the unit's own registration";
    EXPECT_EQ(direct + 2, kbv_test_requests(DIR_DEV_IO_CMD));
    EXPECT_EQ(0u, v0->num_persistent_registrations) << "the emulation kept out of it";

    // The fixture's disk starts at block 8: answered by the emulation, which knows no key.
    r = exec(host, read_keys, nullptr, 0, in, sizeof in);
    ASSERT_EQ(0, r.scsi_status) << sense_of(r);
    d = scsi_decode("prin-keys", in, r.data_in_len, root.sub("/tmp"));
    EXPECT_EQ("", d["keys"]);
    EXPECT_EQ(direct + 2, kbv_test_requests(DIR_DEV_IO_CMD));

    // The fixture knows nothing of this second disk, so the test takes it down itself, initiator
    // first, then segment, then device.
    kbv_host_detach(h0, true);
    kbv_host_free(h0);
    EXPECT_EQ(0, brevan_remove_srdp(seg0));
    free_vdev(kDev0);
}

// Checks each write twice, through a READ(10) and in the backing file, so an error that cancels
// out between write and read is still found. The sizes are 4 KiB and 1 MiB.
TEST_F(scsi_exec, WriteThenReadReachesTheBackingFile) {
    for (uint32_t blocks : {8u, 2048u}) {  // 2048 blocks: a record above the standing fetch buffer
        std::vector<uint8_t> pat(blocks * 512), back(pat.size());
        // Adding the block count makes the patterns of the two rounds differ, 8 against 0 at the
        // first byte, so data left from the first round cannot pass for the second.
        for (size_t i = 0; i < pat.size(); ++i) pat[i] = uint8_t(i * 7 + blocks);
        kbv_host_result r =
            exec(host, bvtest_rw10(0x2A, 100, uint16_t(blocks)), pat.data(), uint32_t(pat.size()));
        ASSERT_EQ(0, r.scsi_status) << blocks << " " << sense_of(r);
        r = exec(host, bvtest_rw10(0x28, 100, uint16_t(blocks)), nullptr, 0, back.data(),
                 uint32_t(back.size()));
        ASSERT_EQ(0, r.scsi_status) << sense_of(r);
        EXPECT_EQ(pat.size(), r.data_in_len);
        EXPECT_TRUE(pat == back) << blocks;
        EXPECT_TRUE(std::string(pat.begin(), pat.end()) == disk(100, blocks)) << blocks;
    }
}

TEST_F(scsi_exec, RangesOfReads) {
    std::vector<uint8_t> buf(256 * 512);
    kbv_host_result r = exec(host, {0x08, 0, 0, 0, 0, 0}, nullptr, 0, buf.data(), uint32_t(buf.size()));
    ASSERT_EQ(0, r.scsi_status) << sense_of(r);
    EXPECT_EQ(256u * 512, r.data_in_len) << "count 0 of READ(6) reads 256 blocks";
    EXPECT_TRUE(std::string(buf.begin(), buf.end()) == disk(0, 256));

    // Block 4095 is the last one and must be readable; block 4096 is the first beyond it and must
    // give "5/21/00".
    r = exec(host, bvtest_rw10(0x28, kBlocks - 1, 1), nullptr, 0, buf.data(), 512);
    EXPECT_EQ(0, r.scsi_status) << sense_of(r);
    r = exec(host, bvtest_rw10(0x28, kBlocks, 1), nullptr, 0, buf.data(), 512);
    EXPECT_EQ("5/21/00", sense_of(r));
    // Two blocks are 1024 bytes and the host offers 512. This is reported as a transport error in
    // raw_status, not as sense.
    r = exec(host, bvtest_rw10(0x28, 0, 2), nullptr, 0, buf.data(), 512);
    EXPECT_EQ(-14, r.raw_status) << "buffer shorter than the blocks";
}

// Compares the file before and after, as a refusal in the sense data alone would not prove that
// nothing was written.
TEST_F(scsi_exec, WriteWithoutWriteAccessIsDataProtect) {
    std::string before = disk(0, 8);
    std::vector<uint8_t> pat(8 * 512, 0x5A);
    kbv_host_result r = exec(reader, bvtest_rw10(0x2A, 0, 8), pat.data(), uint32_t(pat.size()));
    EXPECT_EQ("7/27/82", sense_of(r));
    EXPECT_NE(std::string::npos, bvtest_sense_text(r.sense, r.sense_len).find("Data Protect"))
        << bvtest_sense_text(r.sense, r.sense_len);
    EXPECT_EQ(before, disk(0, 8));
}

// A 17-byte command block is refused with -22. The outstanding count must be back at 0, for a
// record left behind would keep a later pause waiting.
TEST_F(scsi_exec, KernelRefusalsCompleteThroughTheErrorRecord) {
    std::vector<uint8_t> cdb17(17, 0);
    kbv_host_result r = exec(host, cdb17);
    EXPECT_EQ(-22, r.raw_status);
    EXPECT_EQ(0, v->exec_cmdsout.load());
}

}  // namespace

namespace {

// READ BUFFER in mode 1 is used here to return the MD5 of a block range: address 10 in bytes 2 to
// 5, count 40 in bytes 7 and 8. VERIFY(10) takes the same range without returning data. Both must
// fail once a block inside it cannot be read.
TEST_F(scsi_exec, DigestsMatchMd5sumAndFailOnMediumError) {
    uint8_t md5[16] = {};
    kbv_host_result r = exec(host, {0x3C, 1, 0, 0, 0, 10, 0, 0, 40, 0}, nullptr, 0, md5, sizeof md5);
    ASSERT_EQ(0, r.scsi_status) << sense_of(r);
    ASSERT_EQ(16u, r.data_in_len);
    EXPECT_EQ(dd_md5(10, 40), bvtest_hex(md5, 16));

    r = exec(host, bvtest_rw10(0x2F, 10, 40));
    EXPECT_EQ(0, r.scsi_status) << sense_of(r);
    // The digest needs 16 bytes and the host offers 8, so the command ends with -14 rather than
    // with a cut digest.
    r = exec(host, {0x3C, 1, 0, 0, 0, 10, 0, 0, 40, 0}, nullptr, 0, md5, 8);
    EXPECT_EQ(-14, r.raw_status);

    san_fault f{};
    f.kind = SAN_F_MEDIUM_ERROR;
    f.unit = 0;
    f.path = -1;
    // Unit block 38 is virtual block 30, which lies within the range 10 to 49 that both commands
    // read.
    f.lba_first = f.lba_last = kFirst + 30;
    ASSERT_GE(kbv_test_fault(f), 0);
    for (uint8_t op : {0x3C, 0x2F}) {
        // Both commands keep address and count at the same offsets, so one builder serves; only
        // READ BUFFER needs its mode in byte 1.
        std::vector<uint8_t> cdb = bvtest_rw10(op, 10, 40);
        if (op == 0x3C) cdb[1] = 1;
        r = exec(host, cdb, nullptr, 0, md5, sizeof md5);
        EXPECT_EQ(2, r.scsi_status) << int(op);
        EXPECT_EQ(3, r.sense[2] & 0xF) << int(op);
        // No digest may be delivered for a range that was not read in full.
        EXPECT_EQ(0u, r.data_in_len);
        EXPECT_NE(std::string::npos, bvtest_sense_text(r.sense, r.sense_len).find("Medium Error"));
    }
    // Takes the injected medium error out again before the fixture is torn down.
    kbv_test_fault_clear(-1);
}

// First MODE SENSE as seen by both initiators, then a MODE SELECT and whom it notifies, then
// commands that must be refused with a certain sense.
TEST_F(scsi_exec, ModeCommandsAndRefusals) {
    uint8_t ms[255] = {};
    kbv_host_result r = exec(host, {0x1A, 0, 0x3F, 0, 255, 0}, nullptr, 0, ms, sizeof ms);
    ASSERT_EQ(0, r.scsi_status) << sense_of(r);
    auto d = scsi_decode("ms6", ms, r.data_in_len, root.sub("/tmp"));
    EXPECT_EQ("4096", d["blocks"]);
    EXPECT_EQ("03,04,08,1c,20", d["pages"]);
    EXPECT_EQ("0", d["wp"]);
    // Bit 3 of byte 1 is DBD, which asks for no block descriptors; the decoder's bdl must
    // therefore be 0.
    r = exec(reader, {0x1A, 0x08, 0x3F, 0, 255, 0}, nullptr, 0, ms, sizeof ms);
    d = scsi_decode("ms6", ms, r.data_in_len, root.sub("/tmp"));
    EXPECT_EQ("1", d["wp"]) << "the reader may not write";
    EXPECT_EQ("0", d["bdl"]) << "DBD honoured";

    // MODE SELECT(6): header and one block descriptor.
    uint8_t list[12] = {0, 0, 0, 8, 0, 0, 0x10, 0, 0, 0, 2, 0};
    // Byte 1 bit 4 is PF, without which the command is refused further down. The descriptor gives
    // 001000h = 4096 blocks of 000200h = 512 bytes, the values the disk already has; the other
    // initiator gets its unit attention all the same.
    r = exec(host, {0x15, 0x10, 0, 0, 12, 0}, list, sizeof list);
    EXPECT_EQ(0, r.scsi_status) << sense_of(r);
    r = exec(reader, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ("6/2a/00", sense_of(r)) << "the other attachment hears of it";
    // Asked a second time, the reader must get good status: a unit attention is reported once and
    // then gone.
    r = exec(reader, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(0, r.scsi_status);
    r = exec(host, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(0, r.scsi_status) << "not the one that changed them";

    struct {
        std::vector<uint8_t> cdb;
        const char *sense;
    } refusals[] = {
        {{0x15, 0x00, 0, 0, 12, 0}, "5/24/00"},              // PF clear
        {{0x3B, 0x01, 0, 0, 0, 0, 0, 0, 12, 0}, "5/26/01"},  // WRITE BUFFER mode 1
        {{0xFF, 0x01, 0, 0, 0, 0}, "5/21/00"},               // vendor reset, byte 1 not 2
        {{0xEC, 0, 0, 0, 0, 0}, "5/24/00"},
        {{0x1A, 0, 0xFF, 0, 255, 0}, "5/24/00"},  // PC 3
        {{0xC7, 0, 0, 0, 0, 0}, "5/20/00"},
    };
    for (auto &c : refusals) {
        // Each command gets the same 12 bytes of data out, so the sense depends on the command
        // block alone.
        r = exec(host, c.cdb, list, sizeof list);
        EXPECT_EQ(c.sense, sense_of(r)) << int(c.cdb[0]);
    }
}

// Follows one device through the whole life of a dispatcher: none registered, registered, its
// answers passed on, removed. The size of seen tells which commands reached it and which were
// answered before.
TEST_F(scsi_exec, EmulationDevicesGoToTheDispatcher) {
    v->devType = VDEV_TYPE_TLE;
    kbv_host_result r = exec(host, bvtest_rw10(0x28, 0, 1), nullptr, 0, nullptr, 0);
    EXPECT_EQ(-6, r.raw_status) << "no dispatcher";

    ASSERT_EQ(0, tle_test_dispatcher::install());
    // Only one dispatcher can be registered, so the second call is refused even with the same
    // function.
    EXPECT_EQ(-22, RegisterTLEDispatcher(tle_test_dispatcher::dispatch));
    tle_test_dispatcher::data.assign(512, 0x77);
    std::vector<uint8_t> in(512);
    r = exec(host, bvtest_rw10(0x28, 0, 1), nullptr, 0, in.data(), 512);
    EXPECT_EQ(0, r.scsi_status);
    EXPECT_EQ(std::vector<uint8_t>(512, 0x77), in);
    {
        // The dispatcher fills seen from another thread, so the list is read under its lock.
        std::lock_guard<std::mutex> g(tle_test_dispatcher::mu);
        ASSERT_EQ(1u, tle_test_dispatcher::seen.size());
        const tle_seen &s = tle_test_dispatcher::seen[0];
        EXPECT_EQ(kDev, s.vid);
        EXPECT_EQ(bvtest_rw10(0x28, 0, 1), s.cdb);
        EXPECT_EQ(0, s.is_data_out);
        EXPECT_EQ(64u, s.sense_room);
        EXPECT_EQ(uint32_t(KBV_TRANSPORT_ISCSI), s.buf_src);
    }

    tle_test_dispatcher::status = 2;
    tle_test_dispatcher::sense = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00, 0, 0, 0, 0};
    r = exec(host, bvtest_rw10(0x28, 0, 1), nullptr, 0, in.data(), 512);
    EXPECT_EQ("5/24/00", sense_of(r));
    EXPECT_EQ(18u, r.sense_len);
    // The command still reaches the dispatcher and is counted; only its result is turned into -22.
    tle_test_dispatcher::status = 7;
    r = exec(host, bvtest_rw10(0x28, 0, 1), nullptr, 0, in.data(), 512);
    EXPECT_EQ(-22, r.raw_status) << "status other than 0, 2 and 80000000h";

    r = exec(host, {0x16, 0, 0, 0, 0, 0});
    EXPECT_EQ(0, r.scsi_status) << "RESERVE(6) answered by the core";
    // Three reads got through so far: the good one, the one with sense and the one with status 7.
    // Neither RESERVE(6) nor the reader's conflicting read may raise the count.
    EXPECT_EQ(3u, tle_test_dispatcher::seen.size());
    r = exec(reader, bvtest_rw10(0x28, 0, 1), nullptr, 0, in.data(), 512);
    EXPECT_EQ(0x18, r.scsi_status) << "the holder's reservation is tested first";
    EXPECT_EQ(3u, tle_test_dispatcher::seen.size());
    // BUSY and RESERVATION CONFLICT from the emulation reach the host as they are, without sense.
    struct Passed {
        uint32_t status;
        int host_status;
    } passed[] = {{8, 0x08}, {0x18, 0x18}};
    // The commands come from the initiator that holds the reservation, so they pass the
    // reservation test and the status really is the dispatcher's.
    for (const Passed &p : passed) {
        tle_test_dispatcher::status = p.status;
        r = exec(host, bvtest_rw10(0x28, 0, 1), nullptr, 0, in.data(), 512);
        EXPECT_EQ(p.host_status, r.scsi_status) << p.status;
        EXPECT_EQ(0u, r.sense_len) << p.status;
    }
    EXPECT_EQ(0, UnRegisterTLEDispatcher());
    // Each request handed to the dispatcher has been given back; one still out would make the
    // removal wait.
    EXPECT_EQ(0u, tle_cmdsout);
}

// The vendor must be the one configured for the backing disk in kSan, not the one in the stored
// INQUIRY data. Exactly one direct request is expected, as SetUp has reset the kernel side's
// counters.
TEST_F(scsi_exec, DirectDeviceAnswersFromTheBackEndUnit) {
    v->devType = VDEV_TYPE_DIRECT;
    uint8_t inq[96] = {};
    kbv_host_result r = exec(host, {0x12, 0, 0, 0, 96, 0}, nullptr, 0, inq, sizeof inq);
    ASSERT_EQ(0, r.scsi_status) << sense_of(r);
    EXPECT_EQ("ARRAYCO ", std::string(reinterpret_cast<char *>(inq + 8), 8));
    EXPECT_EQ(1u, kbv_test_requests(DIR_DEV_IO_CMD));
    // The host may see the answer before the event thread has taken the command's record back.
    EXPECT_TRUE(eventually([&] { return v->exec_cmdsout.load() == 0; }));
}

// Adds nothing to the fixture; it only gives the test below a suite name of its own with the same
// SetUp and TearDown.
class direct_device : public scsi_exec {};

TEST_F(direct_device, ResidualIsWhatTheBackEndTransferred) {
    // Commands passed to the back-end unit report the bytes the unit sent, which the answers' own
    // length fields confirm; a failed command transfers nothing.
    v->devType = VDEV_TYPE_DIRECT;
    // Hides the fixture's disk() within this test. It holds the whole file from block 0, which
    // fits because a direct device uses the unit's own addresses without adding kFirst.
    const std::string disk = bvtest_read_file(backing());
    struct Case {
        const char *what;
        std::vector<uint8_t> cdb;
        uint32_t room;
        // Computes the expected length from the answer itself. INQUIRY byte 4 counts what follows
        // it, so 31 there means 31 + 5 = 36 bytes. REQUEST SENSE adds 8 to byte 7, and MODE
        // SENSE(6) adds 1 to byte 0. The last READ starts at 2000h = 8192, the first block beyond
        // the 4 MiB unit.
        std::function<uint32_t(const uint8_t *)> expect;  // from the answer's bytes
        int status;
    } cases[] = {
        {"INQUIRY", {0x12, 0, 0, 0, 255, 0}, 255, [](const uint8_t *d) { return uint32_t(d[4]) + 5; }, 0},
        {"REQUEST SENSE", {0x03, 0, 0, 0, 252, 0}, 252, [](const uint8_t *d) { return uint32_t(d[7]) + 8; }, 0},
        {"MODE SENSE(6)", {0x1A, 0, 0x3F, 0, 255, 0}, 255, [](const uint8_t *d) { return uint32_t(d[0]) + 1; }, 0},
        {"READ CAPACITY(10) into a larger buffer", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 64,
         [](const uint8_t *) { return 8u; }, 0},
        {"READ(10) of two blocks", {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0}, 1024, [](const uint8_t *) { return 1024u; },
         0},
        {"READ(10) past the end", {0x28, 0, 0, 0, 0x20, 0, 0, 0, 1, 0}, 512, [](const uint8_t *) { return 0u; },
         2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Filled with EEh, so a length field the unit did not write would give a wrong expectation
        // instead of a plausible 0.
        std::vector<uint8_t> in(c.room, 0xEE);
        kbv_host_result r = exec(host, c.cdb, nullptr, 0, in.data(), c.room);
        ASSERT_EQ(c.status, r.scsi_status) << sense_of(r);
        EXPECT_EQ(c.expect(in.data()), r.data_in_len);
    }
    // The read's bytes are the unit's own (blocks 3 and 4 of the backing file).
    std::vector<uint8_t> in(1024);
    ASSERT_EQ(1024u, exec(host, {0x28, 0, 0, 0, 0, 3, 0, 0, 2, 0}, nullptr, 0, in.data(), 1024).data_in_len);
    EXPECT_EQ(disk.substr(3 * 512, 1024), std::string(in.begin(), in.end()));
    EXPECT_TRUE(eventually([&] { return v->exec_cmdsout.load() == 0; }));
}

// Carries the end of a reset from the callback to the waiting test. Status 1 stands for not
// finished; the wait ends when the callback replaces it.
struct ResetDone {
    std::mutex mu;
    std::condition_variable cv;
    int status = 1;
};
void on_reset(void *u, int st) {
    auto *d = static_cast<ResetDone *>(u);
    std::lock_guard<std::mutex> g(d->mu);
    d->status = st;
    // Notifies with the lock still held. The woken test has to take the lock first, so it cannot
    // go on and destroy this object, which is on its stack, while notify_all still uses it.
    d->cv.notify_all();
}

// The reservation must be in place before the reset, or the reader's successful read at the end
// would prove nothing.
TEST_F(scsi_exec, HostResetSetsUnitAttentionAndClearsTheReservation) {
    kbv_host_result r = exec(host, {0x16, 0, 0, 0, 0, 0});
    ASSERT_EQ(0, r.scsi_status);
    ResetDone done;
    uint32_t item = kDev;
    ASSERT_EQ(0, kbv_host_reset(0, &item, 1, on_reset, &done));
    {
        std::unique_lock<std::mutex> lk(done.mu);
        ASSERT_TRUE(done.cv.wait_for(lk, std::chrono::seconds(10), [&] { return done.status != 1; }));
    }
    EXPECT_EQ(0, done.status);
    EXPECT_EQ(1u, kbv_test_requests(KBV_VDEV_RESET_DONE));
    // Both initiators are told of the reset, also the one that did not hold the reservation.
    // Asking here uses up the unit attention, so the read afterwards can only fail on a
    // reservation.
    for (kbv_initiator *ini : {host, reader}) {
        r = exec(ini, {0x00, 0, 0, 0, 0, 0});
        EXPECT_EQ("6/29/00", sense_of(r));
    }
    std::vector<uint8_t> in(512);
    r = exec(reader, bvtest_rw10(0x28, 0, 1), nullptr, 0, in.data(), 512);
    EXPECT_EQ(0, r.scsi_status) << "the SCSI-2 reservation is gone";
}

// Collects completions in the order they arrive, which lets a test check order as well as number.
// It must outlive the commands, as the callbacks write into it.
struct Done {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<int, int32_t>> order;  // tag, status
    // Waits for at least n completions and returns false after ten seconds. Surplus completions do
    // not fail the wait, so a test that expects exactly n checks the size itself.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return order.size() >= n; });
    }
};
// The user pointer of one command: it ties the shared record to a tag, so completions of several
// commands can be told apart.
struct Tagged {
    Done *d;
    int tag;
};
void on_done(void *u, const kbv_host_result *res) {
    auto *t = static_cast<Tagged *>(u);
    std::lock_guard<std::mutex> g(t->d->mu);
    t->d->order.push_back({t->tag, res->raw_status});
    t->d->cv.notify_all();
}
// Pauses are counted: after two of them, one resume must leave the commands held. Only the second
// lets them run, in the order in which they were sent.
TEST_F(scsi_exec, PausedDeviceHoldsCommandsUntilTheLastResume) {
    // The dispatcher of an emulation device sees the commands in the order they were run.
    v->devType = VDEV_TYPE_TLE;
    ASSERT_EQ(0, tle_test_dispatcher::install());
    ASSERT_EQ(0, brevan_vdev_pause(v));
    Done d;
    Tagged t1{&d, 1}, t2{&d, 2};
    std::vector<uint8_t> in1(512), in2(512);
    std::vector<uint8_t> c1 = bvtest_rw10(0x28, 0, 1), c2 = bvtest_rw10(0x28, 1, 1);
    ASSERT_EQ(0, kbv_host_exec(host, c1.data(), 10, nullptr, 0, in1.data(), 512, on_done, &t1));
    // Waits until the first command is held before sending the second; otherwise their order in
    // the queue would be left to chance.
    ASSERT_TRUE(eventually([&] { return v->exec_cmdsqueued.load() == 1; }));
    ASSERT_EQ(0, kbv_host_exec(host, c2.data(), 10, nullptr, 0, in2.data(), 512, on_done, &t2));
    ASSERT_TRUE(eventually([&] { return v->exec_cmdsqueued.load() == 2; }));
    ASSERT_EQ(0, brevan_vdev_pause(v)) << "every outstanding record is a held one";
    EXPECT_EQ(0, brevan_vdev_resume(v));
    // Gives commands released too early a chance to run, so the empty list below means that they
    // are still held.
    run_on_event_thread([] {});
    EXPECT_TRUE(d.order.empty()) << "two pauses, one resume";
    EXPECT_EQ(0, brevan_vdev_resume(v));
    ASSERT_TRUE(d.wait_for(2));
    EXPECT_EQ(1, d.order[0].first);
    EXPECT_EQ(2, d.order[1].first);
    EXPECT_EQ(0, d.order[0].second);
    ASSERT_EQ(2u, tle_test_dispatcher::seen.size());
    EXPECT_EQ(c1, tle_test_dispatcher::seen[0].cdb);
    EXPECT_EQ(c2, tle_test_dispatcher::seen[1].cdb);
    // A resume without a pause in force is accepted and returns 0.
    EXPECT_EQ(0, brevan_vdev_resume(v)) << "not paused";
    EXPECT_EQ(0, UnRegisterTLEDispatcher());
}

// Detaches the initiator while its read is held below at the paused physical disk, then resumes
// the disk. The read must end with -6, exactly once, although both the detach and the late
// completion could end it.
TEST_F(scsi_exec, ReleasedAttachmentEndsTheHeldReadOnce) {
    pdev_guid_req g{};
    memcpy(g.pdev_guid, kGuid, 16);
    ASSERT_EQ(0, brevan_ctl_alias_request(KBV_NR_PAUSE_PDEV_GUID, &g, sizeof g, "PAUSE_PDEV_GUID"));
    Done d;
    Tagged t{&d, 1};
    std::vector<uint8_t> in(512);
    std::vector<uint8_t> c = bvtest_rw10(0x28, 0, 1);
    uint64_t before = kbv_test_requests(RDEV_IO);
    ASSERT_EQ(0, kbv_host_exec(host, c.data(), 10, nullptr, 0, in.data(), 512, on_done, &t));
    // The counter shows that the read has been issued to the back end; detaching sooner would test
    // a command still on its way there.
    ASSERT_TRUE(eventually([&] { return kbv_test_requests(RDEV_IO) > before; }));
    ASSERT_EQ(0, brevan_vdev_detach_quiet(h));
    ASSERT_EQ(0, brevan_ctl_alias_request(KBV_NR_RESUME_PDEV_GUID, &g, sizeof g, "RESUME_PDEV_GUID"));
    ASSERT_TRUE(d.wait_for(1));
    EXPECT_EQ(-6, d.order[0].second);
    // The host sees its error independently of the device's own record, so the record's return is
    // awaited separately before looking for a second completion.
    EXPECT_TRUE(eventually([&] { return v->exec_cmdsout.load() == 0; }));
    run_on_event_thread([] {});
    EXPECT_EQ(1u, d.order.size());
}

}  // namespace

// Waits of the execution layer on the test clock, without the event thread.
TEST(scsi_exec_clock, PauseTimeOutAndDispatcherQuiesce) {
    BvTestSysroot root;
    qln_memmgr_init();
    ASSERT_EQ(0, brevan_rdev_startup());
    brevan_vDevice *v = new_vdev(5);
    ASSERT_NE(nullptr, v);
    {
        BvTestClock clock;
        // Makes the pause find one outstanding record that will not complete, so it can only end
        // by its timeout, shortened here to 20 ms.
        simulate_pause_timeout = 1;
        IO_CMD_PAUSE_TIMEOUT_IN_MS = 20;
        // Starts at 1, which neither call returns here, so a value of 1 means that the thread is
        // still waiting.
        std::atomic<int> rc{1};
        std::thread t([&] { rc = brevan_vdev_pause(v); });
        while (rc.load() == 1) {
            // Time moves only once the thread sits in a wait, or the step could pass before it.
            // The result is ignored because the thread may already have finished. Steps of 10 ms
            // reach the 20 ms limit whatever the number of waits.
            clock.wait_for_waiters(1, 1000);
            clock.advance_us(10000);
        }
        t.join();
        EXPECT_EQ(-110, rc.load());
        EXPECT_EQ(1, v->exec_paused.load()) << "the pause stays in force";
        EXPECT_EQ(0, v->exec_cmdsout.load()) << "the phantom record is taken back";
        // Both settings are globals shared by the whole test program, so they are put back for the
        // tests that follow.
        simulate_pause_timeout = 0;
        IO_CMD_PAUSE_TIMEOUT_IN_MS = 6000;

        // The dispatcher goes, but one request stays out for the whole 5 s.
        ASSERT_EQ(0, RegisterTLEDispatcher(tle_test_dispatcher::dispatch));
        {
            std::lock_guard<std::mutex> g(tle_lock);
            // Stands in for a request the dispatcher has not given back; nothing lowers the count,
            // so the removal has to wait out its limit.
            tle_cmdsout = 1;
        }
        rc = 1;
        std::thread u([&] { rc = UnRegisterTLEDispatcher(); });
        ASSERT_TRUE(clock.wait_for_waiters(1));
        // 4.9 s leave the removal waiting; the further 0.1 s reach the 5 s limit and end it with
        // -16.
        clock.advance_us(4900000);
        ASSERT_TRUE(clock.wait_for_waiters(1));
        EXPECT_EQ(1, rc.load()) << "still waiting before 5 s";
        clock.advance_us(100000);
        u.join();
        EXPECT_EQ(-16, rc.load());
        {
            std::lock_guard<std::mutex> g(tle_lock);
            // Takes the made-up request back. The dispatcher was removed in spite of -16, which
            // the next call shows by finding nothing to remove.
            tle_cmdsout = 0;
        }
        EXPECT_EQ(-22, UnRegisterTLEDispatcher()) << "no hook left";
    }
    free_vdev(5);
    brevan_rdev_cleanup();
}

// The vendor parameter setter and identify responders, called directly.
TEST(scsi_vendor, SetParamAndIdentify) {
    BvTestSysroot root;
    qln_memmgr_init();
    ASSERT_EQ(0, brevan_rdev_startup());
    brevan_vDevice *v = new_vdev(6);
    ASSERT_NE(nullptr, v);
    memcpy(v->guid, kVdevGuid, 16);
    install_inquiry(kVdevGuid);
    vdisk_set_inquiry_source(test_inq_source);

    const uint8_t set_cdb[6] = {0x06, 0, 0, 0x0C, 0, 0};
    // Builds a 28-byte record of big-endian words. The code has 06h in its top byte and the record
    // length below, and the parameter size is that length less 12: 0600001Ch is 28 bytes with a
    // size of 16, 06000010h is 16 bytes with 4.
    auto record = [](uint32_t code, uint32_t param, uint32_t psize, uint32_t ro) {
        std::vector<uint8_t> d(28, 0);
        store_be32(&d[0], code), store_be32(&d[4], param), store_be32(&d[8], psize);
        store_be32(&d[12], 4096), store_be32(&d[16], 512), store_be32(&d[20], ro);
        return d;
    };
    struct {
        std::vector<uint8_t> data;
        int len, rc, read_only;
        const char *what;
    } sets[] = {
        {record(0x0600001C, 3, 16, 1), 28, 0, 1, "configuration: read-only"},
        {record(0x06000010, 1, 4, 0), 16, 0, 1, "cache: a flush, read_only untouched"},
        {record(0x0600001C, 3, 16, 0), 28, 0, 0, "configuration: writable"},
        {record(0x0500001C, 3, 16, 1), 28, 3, 0, "the query's code"},
        {record(0x0600001C, 3, 12, 1), 28, 3, 0, "parameter size not 12 less"},
        {record(0x0600001C, 3, 16, 1), 27, 3, 0, "record longer than the data"},
        {record(0x06000014, 2, 8, 1), 20, 3, 0, "geometry is not settable"},
        {record(0x0600001C, 1, 16, 1), 28, 3, 0, "cache parameter of the wrong size"},
        {record(0x0600001C, 3, 16, 1), 11, 3, 0, "shorter than the header"},
    };
    for (auto &c : sets) {
        EXPECT_EQ(c.rc, process_setparam(set_cdb, c.data.data(), c.len, v)) << c.what;
        // The first row sets read_only, the second must leave it at 1, the third clears it. The
        // refused rows nearly all ask for 1 again, so a record applied in spite of its refusal
        // would show.
        EXPECT_EQ(c.read_only, v->read_only) << c.what;
    }
    const uint8_t wrong_cdb[6] = {0x05, 0, 0, 0x0C, 0, 0};
    // Reuses the good first record, so only the command block's first byte can cause the refusal.
    EXPECT_EQ(3, process_setparam(wrong_cdb, sets[0].data.data(), 28, v));
    EXPECT_EQ(0, v->read_only);

    const std::string ident = "QUELAN  VIRTUAL-DISK    0001";
    const std::string zero4(4, '\0');
    // Each length is a 4-byte header plus the payload: 4 + 32, 4 + 12, 4 + 32, and for all three
    // together 4 + 32 + 12 + 32 = 80.
    struct {
        uint8_t sub;
        int len;
        std::string payload;
    } ids[] = {
        {0, 36, ident + zero4},
        {1, 16, kVdevSerial},
        {2, 36, kVdevGuidText},
        {3, 80, ident + zero4 + kVdevSerial + kVdevGuidText},
    };
    for (auto &c : ids) {
        uint8_t cdb[6] = {0x02, 0, 0, 0x0C, c.sub, 0}, buf[128];
        memset(buf, 0xEE, sizeof buf);
        ASSERT_EQ(c.len, brevan_fill_identify_data(buf, sizeof buf, cdb, v)) << int(c.sub);
        // The header word holds 02h, the sub-code and the total length; sub-code 3 with 80 bytes
        // gives 02030050h.
        EXPECT_EQ(0x02000000u + c.sub * 65536u + uint32_t(c.len), load_be32(buf));
        EXPECT_EQ(c.payload, std::string(reinterpret_cast<char *>(buf + 4), size_t(c.len - 4))) << int(c.sub);
        // One byte less than needed must be refused as a whole; the answer is not cut to fit.
        EXPECT_EQ(-1, brevan_fill_identify_data(buf, c.len - 1, cdb, v)) << "buffer too short";
    }
    uint8_t buf[128];
    uint8_t sub4[6] = {0x02, 0, 0, 0x0C, 4, 0}, bad[6] = {0x02, 0, 0, 0x0B, 0, 0};
    EXPECT_EQ(-1, brevan_fill_identify_data(buf, sizeof buf, sub4, v));
    EXPECT_EQ(-1, brevan_fill_identify_data(buf, sizeof buf, bad, v));
    // Removes just the standard data. Sub-code 0 depends on it and fails, while the serial still
    // comes out, being made from the device's GUID.
    g_inq.erase(-1);
    uint8_t sub0[6] = {0x02, 0, 0, 0x0C, 0, 0}, sub1[6] = {0x02, 0, 0, 0x0C, 1, 0};
    EXPECT_EQ(-1, brevan_fill_identify_data(buf, sizeof buf, sub0, v)) << "no stored standard data";
    EXPECT_EQ(16, brevan_fill_identify_data(buf, sizeof buf, sub1, v)) << "the serial needs none";

    // Unset before the map is cleared, so the source is no longer in use when its data goes.
    vdisk_set_inquiry_source(nullptr);
    g_inq.clear();
    free_vdev(6);
    brevan_rdev_cleanup();
}
