#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockdev.h"
#include "brevan_ioctl.h"
#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "evtmgr.h"
#include "ipc_testkit.h"
#include "kbv_host.h"
#include "kbv_test.h"
#include "kbv_testroot.h"
#include "memmgr.h"
#include "mgt_ioctl.h"
#include "mgt_recbuild.h"
#include "brevan_mirror.h"
#include "mgt_mirror_hooks.h"
#include "qlnlog.h"
#include "san.h"
#include "vdev_exec.h"
#include "vdev_teardown.h"
#include "vdev_umap.h"
#include "vtl_upcall.h"
#include "mgt_vdev.h"
#include "zavivuipc.h"
#include "zv_kernel_testutil.h"
#include "zv_util.h"

namespace {

// These bytes equal the guid attribute of disk d0 in kSan, which is how a segment record finds its
// backing file. kBigDisk differs in the first byte alone and selects d1. Changing one side without
// the other leaves the segments without a disk.
const uint8_t kDisk[16] = {0x6a, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                           0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
const uint8_t kBigDisk[16] = {0x7b, 0x0b, 0x1c, 0x2d, 0x3e, 0x4f, 0x50, 0x61,
                              0x72, 0x83, 0x94, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e};
const uint8_t kVdevGuid[16] = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18,
                               0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};
const char kInq[] = "000005021F000000ACMEVTL VDISK           0100";

// Two backing disks: d0 holds the small devices and the control segments, d1 is large enough for
// the 2^26-block segments of the growing test. The tests open the backing files directly, so the
// paths here must agree with backing() and with the d1.img path used further down.
const char *kSan = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50"/>
  <disk name="d0" backing="/var/san/d0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S0"
        capacity="1G" guid="6a0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d1" backing="/var/san/d1.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S1"
        capacity="100G" guid="7b0b1c2d3e4f50617283940a1b2c3d4e">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
</san>
)";

// Lies past the largest data segment placed at the start of d0: 2^20 + 100 blocks end at 1048675,
// below 1200000. A larger device on d0 would run into the control segment and overwrite its own
// maps.
constexpr uint32_t kCtlStart = 1200000;  // control segment, blocks
constexpr int kRealWaitMs = 20000;       // bound of the real-time polls

// Owns the private root directory, the optional test clock and the started system. Tests that need
// controlled time create clock_ themselves; the others run on real time.
class umap_area : public ::testing::Test {
  protected:
    BvTestSysroot root_;
    std::unique_ptr<BvTestClock> clock_;  // outlives the threads that may wait on it

    // The order matters: old state is reset first, the root and its disk description are laid out
    // next, the kernel side starts on them, and the map and mirror hooks go in before a test can
    // add a device. The trace is reopened here because many tests search it for exact text and
    // must not find lines of an earlier test.
    void SetUp() override {
        kbv_test_reset();
        tlog_reopen();
        set_tlog_level(2);
        ASSERT_TRUE(kbv_test_lay_out(root_, kSan));
        ASSERT_TRUE(zv_test_start_on_kernel());
        ASSERT_EQ(0, brevan_init_mirror());
        umap_install_hooks();
        mirror_install_hooks();
    }
    void TearDown() override {
        // Asks for the first device again after each removal, since brevan_cleanup_vdev frees the
        // one just returned and a saved position in the list would dangle. Devices go before the
        // mirror layer and its hooks, because a device may still own a mirror.
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        brevan_deinit_mirror();
        mgt_set_mirror_hooks(nullptr);
        deinit_zavivuipc();  // drops the mirrors' status lines, which nothing answers here
        zv_test_stop_closing_upcall();
        set_tlog_level(0);
    }

    // Takes the record by value, so whatever the callback writes into it is lost; use call_rec
    // when the answer comes back inside the record. Results are 0 or a negative Linux errno: -5
    // EIO, -16 EBUSY, -17 EEXIST, -19 ENODEV, -22 EINVAL, -38 ENOSYS, -110 ETIMEDOUT, -115
    // EINPROGRESS.
    int call(int code, std::vector<uint8_t> rec) { return ioctl_callback(code, rec.data(), int(rec.size())); }
    int call_rec(int code, std::vector<uint8_t> &rec) {
        return ioctl_callback(code, rec.data(), int(rec.size()));
    }

    // Sends code 2. The size is passed apart from the segments, whose end blocks are inclusive, so
    // a caller has to keep the two in step: segments 0..4999 and 10000..12999 go with a size of
    // 8000.
    int add_vdev_segs(int id, uint64_t size, const std::vector<MgtSeg> &segs) {
        return call(2, mgt_add_vdev_rec(id, 1, size, kVdevGuid, kInq, segs));
    }
    // A virtual disk of size blocks on one segment from block 0.
    int add_vdev(int id, uint64_t size) { return add_vdev_segs(id, size, {{kDisk, 0, size - 1}}); }
    // Builds the code 28 record: a fixed header with both counts, then the device's segments, then
    // the mirror's. The list is the complete new layout and not just the addition, so it must
    // begin with the segments the device already has.
    int expand(int id, uint64_t size, const std::vector<MgtSeg> &segs,
               const std::vector<MgtSeg> &msegs = {}) {
        std::vector<uint8_t> b =
            bvtest_bytes_of(ioctl_expand_vdev{id, size, int32_t(segs.size()), int32_t(msegs.size())});
        mgt_append_segs(b, segs);
        mgt_append_segs(b, msegs);
        return call(28, b);
    }
    // Code 72 record: a header with mode and extent count, followed by pairs of 32-bit words,
    // first sector and sector count. In mode 1 the maps are cleared before the extents are marked,
    // so the extents become the whole content; mode 2 keeps the listed regions and clears around
    // them.
    int set_data(int id, int mode, const std::vector<std::pair<uint32_t, uint32_t>> &ext) {
        std::vector<uint8_t> b = bvtest_bytes_of(set_umap_data{id, mode, int32_t(ext.size())});
        for (auto [s, n] : ext)
            for (uint32_t w : {s, n}) b.insert(b.end(), (uint8_t *)&w, (uint8_t *)&w + 4);
        return call(72, b);
    }
    // Hooks a control segment of the given length on d0 with code 19. The end block is inclusive,
    // hence the -1: 4096 blocks give 1200000..1204095. Every device uses the same start, so two
    // devices in one test must not both get an area this way.
    int add_umap(int id, uint32_t blocks) {
        ioctl_umap_info u{};
        u.vdev_id = id;
        memcpy(u.rdevUmap.pdev_guid, kDisk, 16);
        u.rdevUmap.startblk = kCtlStart;
        u.rdevUmap.endblk = kCtlStart + blocks - 1;
        return call(19, bvtest_bytes_of(u));
    }
    int add_clients(int id) { return call(4, mgt_clients_rec(id, {{1, 3}})); }
    // No map write under way and no write waiting for one.
    bool quiet(int id) {
        // Both conditions are read in one step on the event thread. Read separately from the test
        // thread, a flush could finish and the next one start in between, and the answer would
        // describe no single moment.
        bool q = false;
        brevan_vDevice *v = get_vdev(uint32_t(id));
        run_on_event_thread([&] { q = !v->rep_umap->pending_umap_lores && !v->umap_head; });
        return q;
    }
    std::string backing() { return root_.sub("/var/san/d0.img"); }
    // Runs the checker on the backing file itself, so its output shows what really reached the
    // disk and not what memory holds. A failing script is reported with its command line, and the
    // output is returned even then.
    std::string py(const std::string &cmd) {
        std::string line = std::string("python3 ") + UMAP_PY_DIR + "/umap_check.py " + cmd + " " + backing() +
                           " " + std::to_string(kCtlStart);
        int rc = -1;
        std::string out = bvtest_output(line, &rc);
        EXPECT_EQ(0, rc) << line;
        return out;
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
};

bool has(const std::string &s, const std::string &sub) {
    return s.find(sub) != std::string::npos;
}
// The primary map's part of the checker's dump.
std::string primary_of(const std::string &dump) {
    return dump.substr(0, dump.find("\"secondary\""));
}

// One block below 4096 is refused and must leave rep_umap null, so that the correct request after
// it still succeeds. A second area on the same device is refused as well. Code 4 is what then
// causes the maps to be built on the blank segment.
TEST_F(umap_area, AreaSetUpThenLoadedWritesHeaderAndWholeDeviceChanged) {
    ASSERT_EQ(0, add_vdev(1, 1u << 20));
    EXPECT_EQ(-22, add_umap(1, 4095));
    EXPECT_EQ(nullptr, get_vdev(1)->rep_umap);
    ASSERT_EQ(0, add_umap(1, 4096));
    EXPECT_EQ(-22, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    std::string j = py("dump");
    // Mirror header: 85 F0 10 60, then big-endian time and 1.
    EXPECT_TRUE(has(j, "\"sig\": \"85f01060\"")) << j;
    EXPECT_TRUE(has(j, "\"is_primary\": 1, \"rest_zero\": true")) << j;
    // Primary: little-endian low-resolution image with every bit of the device (2^20 >> 18 = 4 bits).
    EXPECT_TRUE(has(j, "\"primary\": {\"signature\": 2247102557, \"unused\": 0, \"num_sectors\": 1048576"))
        << j;
    // On disk the running map is the low-resolution one, a 4096-byte image with 4 bits for 2^20
    // sectors. Its full bit count says that the whole device counts as changed, the cautious start
    // when no earlier map exists.
    EXPECT_TRUE(has(j, "\"resolution\": 18, \"bits_set\": 4")) << j;
    EXPECT_TRUE(has(j, "\"order\": \"little\", \"size\": 4096, \"crc_ok\": true, \"bitcount\": 4")) << j;
    // Secondary: a cleared image.
    EXPECT_TRUE(has(j, "\"secondary\": {\"signature\": 0, \"unused\": 0, \"num_sectors\": 0")) << j;
    EXPECT_TRUE(has(trace(), "need to initialize umap for vdev 1"));
    // The high-resolution map in memory: resolution 8 (bitmap 512 bytes), all 4096 bits set.
    brevan_umap_area *a = get_vdev(1)->rep_umap;
    EXPECT_EQ(1, a->initialized);
    EXPECT_EQ(8u, a->primary_umap_hires->hdr.resolution);
    EXPECT_EQ(4096u, a->primary_umap_hires->hdr.bits_set);
}

// A saved map has to come back bit for bit, without being widened to the low resolution. The saved
// image is the 65536-byte high-resolution one, where a running device keeps the 4096-byte low one
// in the same place.
TEST_F(umap_area, CleanSaveThenRebuildKeepsExactlyTheBits) {
    ASSERT_EQ(0, add_vdev(1, 1u << 20));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    std::vector<uint8_t> sud = bvtest_bytes_of(set_umap_data{1, 1, 2});
    // Two extents: sector 0 with length 1, and sectors 5000 to 5599. The second starts in bit 5000
    // >> 8 = 19 and ends in bit 5599 >> 8 = 21, so it takes three bits and the total is four. Mode
    // 1 has cleared the full map first.
    for (uint32_t v : {0u, 1u, 5000u, 600u}) sud.insert(sud.end(), (uint8_t *)&v, (uint8_t *)&v + 4);
    ASSERT_EQ(0, call(72, sud));
    brevan_vDevice *v = get_vdev(1);
    EXPECT_EQ(4u, v->rep_umap->primary_umap_hires->hdr.bits_set);  // bit 0, bits 19 to 21
    uint32_t bits = v->rep_umap->primary_umap_hires->hdr.bits_set;
    ASSERT_EQ(0, brevan_save_vdev_umap(v));
    std::string j = py("dump");
    EXPECT_TRUE(has(j, "\"resolution\": 8, \"bits_set\": " + std::to_string(bits))) << j;
    EXPECT_TRUE(has(j, "\"order\": \"little\", \"size\": 65536, \"crc_ok\": true")) << j;
    EXPECT_TRUE(has(j, "\"first_bits\": [0, 19, 20, 21]")) << j;
    // Rebuild on the same segments.
    num_active_vdev--;
    brevan_cleanup_vdev(v);
    ASSERT_EQ(0, add_vdev(1, 1u << 20));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    EXPECT_TRUE(has(trace(), "high resolution umap found on disk"));
    rep_umap *hi = get_vdev(1)->rep_umap->primary_umap_hires;
    EXPECT_EQ(bits, hi->hdr.bits_set);
    for (uint32_t b : {0u, 19u, 20u, 21u}) EXPECT_EQ(1, umap_test_bit(hi, b)) << b;
    // Bit 1 was clear in the saved map. If the rebuild had fallen back to the low-resolution map,
    // the whole first run, bits 0 to 1023, would be set.
    EXPECT_EQ(0, umap_test_bit(hi, 1));
}

TEST_F(umap_area, BigEndianImageIsReadUsedAndWrittenBack) {
    ASSERT_EQ(0, add_vdev(1, 1u << 20));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    brevan_vDevice *v = get_vdev(1);
    ASSERT_EQ(0, brevan_save_vdev_umap(v));
    num_active_vdev--;
    brevan_cleanup_vdev(v);
    // The checker's bigendian command works on the file between two lives of the device, so the
    // next load meets an image in the other byte order. It must run while no device has the area
    // open, or the map in memory would overwrite it.
    py("bigendian");
    ASSERT_EQ(0, add_vdev(1, 1u << 20));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    EXPECT_TRUE(has(trace(), "high resolution umap found on disk"));
    std::string j = py("dump");
    // The size of 4096 tells that this is the low-resolution image written after the load, not the
    // 65536-byte one that was read. The byte order found on disk is kept for writing too.
    EXPECT_TRUE(has(j, "\"order\": \"big\", \"size\": 4096, \"crc_ok\": true")) << j;
}

TEST_F(umap_area, SizeOffByOneMarksWholeDeviceChanged) {
    ASSERT_EQ(0, add_vdev(1, 1u << 20));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    // Mode 1 without extents leaves the saved map empty. That makes the later check sharp: had the
    // saved map been accepted for the changed size, the count would be 0.
    std::vector<uint8_t> sud = bvtest_bytes_of(set_umap_data{1, 1, 0});
    ASSERT_EQ(0, call(72, sud));
    brevan_vDevice *v = get_vdev(1);
    EXPECT_EQ(0u, v->rep_umap->primary_umap_hires->hdr.bits_set);
    ASSERT_EQ(0, brevan_save_vdev_umap(v));
    num_active_vdev--;
    brevan_cleanup_vdev(v);
    ASSERT_EQ(0, add_vdev(1, (1u << 20) - 1));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    // 2^20 - 1 sectors still need 4096 bits, as the last bit covers 255 sectors instead of 256.
    // The saved map is dropped for a size difference of one sector, since its bits describe
    // another device, and everything counts as changed.
    EXPECT_EQ(umap_bits_for((1u << 20) - 1, 8), get_vdev(1)->rep_umap->primary_umap_hires->hdr.bits_set);
}

TEST_F(umap_area, ResolutionsReduceAndEnlarge) {
    EXPECT_EQ(8, umap_hires_resolution(1u << 20));
    // The image size sets the limit. At resolution 13 a device of 2^32 - 1 sectors would need 2^19
    // bits, which is 65536 bytes and leaves no room for the header in a 65536-byte image. At 14
    // the bitmap takes 32768 bytes.
    EXPECT_EQ(14, umap_hires_resolution(0xFFFFFFFFu));
    rep_umap *hi = brevan_allocate_umap(UMAP_HIRES_SIZE), *lo = brevan_allocate_umap(UMAP_LORES_SIZE);
    ASSERT_TRUE(hi && lo);
    // Reducing and enlarging go by the sector count and resolution in the headers, so both must be
    // filled in before a bit is marked. 3 << 18 sectors give 3 low bits or 3072 high ones.
    hi->hdr.num_sectors = lo->hdr.num_sectors = 3u << 18;
    hi->hdr.resolution = 8;
    lo->hdr.resolution = 18;
    // The sector falls in high bit (2 << 18) >> 8 = 2048, the first bit of the third run, and in
    // low bit 2. Enlarging then sets the full run 2048 to 3071: detail lost in the low map cannot
    // return, so the result covers more than was marked.
    umap_mark_range(hi, (2u << 18) + 5, 1);  // one sector in the third run
    brevan_reduce_umap(hi, lo);
    EXPECT_EQ(1u, lo->hdr.bits_set);
    EXPECT_EQ(1, umap_test_bit(lo, 2));
    brevan_enlarge_umap(lo, hi);
    EXPECT_EQ(1024u, hi->hdr.bits_set);  // 2^18 / 2^8 bits of the third run
    EXPECT_EQ(1, umap_test_bit(hi, 2048));
    EXPECT_EQ(0, umap_test_bit(hi, 2047));
    // 17 pages are 69632 bytes, one page more than the high-resolution image. The request is
    // refused with a null pointer, so there is nothing to free.
    EXPECT_EQ(nullptr, brevan_allocate_umap(17 * 4096));
    brevan_free_umap(hi);
    brevan_free_umap(lo);
}

TEST_F(umap_area, ReplicationSettingsAndTheirRefusals) {
    ASSERT_EQ(0, add_vdev(1, 1u << 20));
    ASSERT_EQ(0, add_vdev(2, 1u << 16));
    ASSERT_EQ(0, add_umap(1, 4096));
    brevan_vDevice *v = get_vdev(1);
    // Code 24 with cipher 2 changes neither flag.
    EXPECT_EQ(-22, call(24, bvtest_bytes_of(ioctl_compress_deltas{1, 1, 2})));
    EXPECT_EQ(0, v->compressDeltas);
    EXPECT_EQ(0, v->encryptDeltas);
    EXPECT_EQ(0, call(24, bvtest_bytes_of(ioctl_compress_deltas{1, 1, 1})));
    EXPECT_EQ(1, v->compressDeltas);
    EXPECT_EQ(1, v->encryptDeltas);
    // Code 25: 71582 minutes stores 0xFFFFFFFF (and loads the maps first).
    EXPECT_EQ(0, call(25, bvtest_bytes_of(ioctl_set_watermark{1, 0, 71582})));
    EXPECT_EQ(0xFFFFFFFFu, uint32_t(v->retry_delay));
    EXPECT_EQ(0, call(25, bvtest_bytes_of(ioctl_set_watermark{1, 0, 2})));
    EXPECT_EQ(120000, v->retry_delay);
    // Code 22 then 23 with another host name keeps the replica.
    ioctl_add_replica ar{1, 7, {}};
    // The whole field is filled without a terminating zero, so the receiver must cut it itself.
    // Without the cut, strlen on the stored name would run on into the fields behind it.
    memset(ar.szHostName, 'h', sizeof ar.szHostName);  // unterminated: cut at 65
    EXPECT_EQ(0, call(22, bvtest_bytes_of(ar)));
    EXPECT_EQ(65u, strlen(v->replicaDev.szHostname));
    ioctl_remove_replica rr{1, "other"};
    EXPECT_EQ(-19, call(23, bvtest_bytes_of(rr)));
    EXPECT_EQ(7, v->replicaDev.replicaID);
    // Now the name matches the stored one, although it too arrives without a terminator. A
    // replicaID of -1 means that the device has no replica.
    memcpy(rr.szHostName, ar.szHostName, sizeof rr.szHostName);
    EXPECT_EQ(0, call(23, bvtest_bytes_of(rr)));
    EXPECT_EQ(-1, v->replicaDev.replicaID);
    // Code 33 returns vdev_dirty; a device without area answers -22.
    std::vector<uint8_t> w = bvtest_bytes_of(int32_t(1));
    EXPECT_EQ(0, call_rec(33, w));
    // The answer replaces the device id in the record. w is a byte vector, so this reads the
    // lowest byte alone, which is enough for a flag of 0 or 1 in little-endian order.
    EXPECT_EQ(0, int32_t(w[0]));
    EXPECT_EQ(-22, call(33, bvtest_bytes_of(int32_t(2))));
    EXPECT_TRUE(has(trace(), "vdev 2, has no umap area"));
    EXPECT_EQ(-19, call(33, bvtest_bytes_of(int32_t(9))));
}

// The 100 extra sectors make the device end inside a bit: 2^20 + 100 sectors need 4097 bits, and
// bit 4096 stands for just 100 real sectors. The time stamps in the headers decide which map a
// replica's last state belongs to.
TEST_F(umap_area, QueryNewPrimaryAndSetData) {
    ASSERT_EQ(0, add_vdev(1, (1u << 20) + 100));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    brevan_vDevice *v = get_vdev(1);
    brevan_umap_area *a = v->rep_umap;
    // Code 72: an extent past the device answers -22 with the earlier ones applied; mode 3 -22.
    std::vector<uint8_t> sud = bvtest_bytes_of(set_umap_data{1, 1, 2});
    uint32_t ext[4] = {(1u << 20) + 50, 10, (1u << 20) + 100, 1};  // last bit partial; then past the end
    sud.insert(sud.end(), (uint8_t *)ext, (uint8_t *)ext + 16);
    // The first extent, sectors 2^20 + 50 to 2^20 + 59, marks bit 4096. The second begins right
    // behind the last sector and is refused. Extents are applied one by one without being undone,
    // so a caller that gets -22 has a changed map.
    EXPECT_EQ(-22, call(72, sud));
    rep_umap *pri = a->primary_umap_hires;
    EXPECT_EQ(1u, pri->hdr.bits_set);
    EXPECT_EQ(-22, call(72, bvtest_bytes_of(set_umap_data{1, 3, 0})));
    // Code 60 matching the primary: the partial last bit counts only its 100 sectors.
    query_umap_info q{};
    q.vdev_id = 1;
    // Using the primary map's own start time says that the replica is up to date as of that
    // moment, so the primary's bits alone are counted.
    q.rep_time = {int32_t(pri->hdr.from_tv_sec), int32_t(pri->hdr.from_tv_usec)};
    std::vector<uint8_t> qb = bvtest_bytes_of(q);
    ASSERT_EQ(0, call_rec(60, qb));
    memcpy(&q, qb.data(), sizeof q);
    // The answer comes back in the record and is copied out before this check. One set bit would
    // be 256 sectors at resolution 8, but counting past the device end would report sectors that
    // do not exist.
    EXPECT_EQ(100, q.dirty_sectors);
    q.rep_time = {1, 2};
    qb = bvtest_bytes_of(q);
    ASSERT_EQ(0, call_rec(60, qb));
    memcpy(&q, qb.data(), sizeof q);
    // A time that matches neither map says nothing about what the replica holds, so the full
    // device size is the answer.
    EXPECT_EQ(int32_t((1u << 20) + 100), q.dirty_sectors);
    // Code 61, action 26 with last_rep 0 (a new replica): answers 0, and the secondary holds every
    // bit from a time of 0, so the replica's own stamp of 0 matches it and the whole device goes.
    new_primary_umap np{26, 1, {1000, 1}, {0, 0}};
    std::vector<uint8_t> nb = bvtest_bytes_of(np);
    ASSERT_EQ(0, call_rec(61, nb));
    memcpy(&np, nb.data(), sizeof np);
    EXPECT_EQ(0, np.action);
    EXPECT_EQ(0u, a->secondary_umap_hires->hdr.from_tv_sec);
    EXPECT_EQ(0u, a->secondary_umap_hires->hdr.from_tv_usec);
    EXPECT_EQ(
        umap_bits_for(a->secondary_umap_hires->hdr.num_sectors, int(a->secondary_umap_hires->hdr.resolution)),
        a->secondary_umap_hires->hdr.bits_set);
    EXPECT_TRUE(umap_test_bit(a->secondary_umap_hires, 4096));  // the last bit the size needs
    EXPECT_EQ(1000u, a->primary_umap_hires->hdr.from_tv_sec);
    // Matching the primary: a plain switch, the old primary's bits and from time go to the secondary.
    ASSERT_EQ(1, umap_set_bit(a->primary_umap_hires, 4096));
    a->primary_umap_hires->hdr.bits_set = 1;
    np = new_primary_umap{26, 1, {1500, 0}, {1000, 1}};
    nb = bvtest_bytes_of(np);
    ASSERT_EQ(0, call_rec(61, nb));
    memcpy(&np, nb.data(), sizeof np);
    EXPECT_EQ(0, np.action);
    uint32_t first_from = a->secondary_umap_hires->hdr.from_tv_sec;
    EXPECT_EQ(1000u, first_from);
    EXPECT_EQ(1u, a->secondary_umap_hires->hdr.bits_set);
    // Matching the secondary's from time merges and answers 1.
    umap_mark_range(a->primary_umap_hires, 0, 1);
    a->primary_umap_hires->hdr.bits_set = 1;
    np = new_primary_umap{
        26, 1, {2000, 0}, {int32_t(first_from), int32_t(a->secondary_umap_hires->hdr.from_tv_usec)}};
    nb = bvtest_bytes_of(np);
    ASSERT_EQ(0, call_rec(61, nb));
    memcpy(&np, nb.data(), sizeof np);
    // The answer in action tells the cases apart: 0 for a plain switch or a new replica, 1 when
    // the two maps were merged.
    EXPECT_EQ(1, np.action);
    std::string j = py("dump");
    EXPECT_TRUE(has(j, "\"secondary\": {\"signature\": 2247102558")) << j;
    EXPECT_TRUE(has(j, "\"bitcount\": 2, \"first_bits\": [0, 4096]")) << j;  // union of both maps
    // Action 38 sets rescan in both primary maps; a running replication -115; a failed map -5.
    np = new_primary_umap{38, 1, {3000, 0}, {0, 0}};
    EXPECT_EQ(0, call(61, bvtest_bytes_of(np)));
    EXPECT_EQ(1u, a->primary_umap_lores->hdr.rescan_umap);
    EXPECT_EQ(1, v->need_rescan);
    // The step is set by hand to act as a running replication. The same action 38 that succeeded
    // above is now refused with -115, as switching maps under a run would take away the map it is
    // working from.
    a->replication_in_progress = 2;
    EXPECT_EQ(-115, call(61, bvtest_bytes_of(np)));
    a->replication_in_progress = 0;
    a->umap_failed = 1;
    // The failure needs an end time in the future; a failed map whose time has passed may recover.
    // With 60 seconds ahead, codes 61 and 60 both answer -5.
    a->failed_until = get_sec_jiffy() + 60;
    EXPECT_EQ(-5, call(61, bvtest_bytes_of(np)));
    EXPECT_EQ(-5, call(60, bvtest_bytes_of(q)));
}

}  // namespace

// The mirror codes' own checks and refusals, segment building, and code 29 taking the mirror's control
// area down again when the mirror cannot start.
TEST_F(umap_area, MirrorCodesCheckTheirDevices) {
    ASSERT_EQ(0, add_vdev(1, 1u << 16));
    ASSERT_EQ(0, add_vdev(2, 1u << 16));
    // Builds the code 6 record: device id and segment count, then one ioctl_rdev for each pair of
    // first and last block. The mirror legs sit on d0 as well, starting at block 600000, clear of
    // the devices' data.
    auto add_mirror = [&](int id, std::vector<std::pair<uint64_t, uint64_t>> segs) {
        std::vector<uint8_t> b = bvtest_bytes_of(ioctl_add_mirror{id, int32_t(segs.size())});
        for (auto [s, e] : segs) {
            ioctl_rdev r{};
            memcpy(r.pdev_guid, kDisk, 16);
            r.startblk = s;
            r.endblk = e;
            std::vector<uint8_t> rb = bvtest_bytes_of(r);
            b.insert(b.end(), rb.begin(), rb.end());
        }
        return call(6, b);
    };
    const uint64_t m0 = 600000;
    // The first segment has 1000 blocks and the second 64536, together the 65536 of the device.
    // The gap between them on disk keeps them from being joined, so the mirror device has two
    // children.
    EXPECT_EQ(0, add_mirror(1, {{m0, m0 + 999}, {m0 + 5000, m0 + 5000 + (1u << 16) - 1001}}));
    brevan_mirror *m = get_vdev(1)->mirrorDev;
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(2, m->mdev.childCount);
    EXPECT_EQ(1u << 16, m->mdev.dev.nblk);
    EXPECT_EQ(&get_vdev(1)->dev.dev, m->primary);
    EXPECT_EQ(&m->mdev.dev, m->secondary);
    EXPECT_EQ(-17, add_mirror(1, {{m0 + 200000, m0 + 200000 + (1u << 16) - 1}}));
    // One block short: the mirror is taken down again.
    EXPECT_EQ(-19, add_mirror(2, {{m0 + 300000, m0 + 300000 + (1u << 16) - 2}}));
    EXPECT_EQ(nullptr, get_vdev(2)->mirrorDev);
    EXPECT_EQ(-19, add_mirror(9, {{m0, m0 + 1}}));

    EXPECT_EQ(-22, call(7, bvtest_bytes_of(int32_t(2))));
    EXPECT_EQ(-5, call(8, bvtest_bytes_of(int32_t(1))));  // never reached sync
    EXPECT_EQ(-19, call(8, bvtest_bytes_of(int32_t(2))));
    EXPECT_EQ(-19, call(13, bvtest_bytes_of(int32_t(2))));
    EXPECT_EQ(-19, call(12, bvtest_bytes_of(int32_t(2))));
    EXPECT_EQ(-22, call(13, bvtest_bytes_of(int32_t(1))));  // never started: nothing to stop
    // Code 29: a mirror map needs a mirror, then the device's primary maps.
    ioctl_umap_info u{};
    memcpy(u.rdevUmap.pdev_guid, kDisk, 16);
    // The mirror's control area begins 8192 blocks after the device's own, which takes 4096, so
    // the two cannot overlap.
    u.rdevUmap.startblk = kCtlStart + 8192;
    u.rdevUmap.endblk = kCtlStart + 8192 + 4095;
    u.vdev_id = 2;
    EXPECT_EQ(-22, call(29, bvtest_bytes_of(u)));
    u.vdev_id = 1;
    EXPECT_EQ(-22, call(29, bvtest_bytes_of(u)));
    EXPECT_TRUE(has(trace(), "add mirror umap but primary umap is invalid"));
    // The device's area is hooked now, so the next code 29 gets past the check that failed a
    // moment ago and reaches the start of the mirror.
    ASSERT_EQ(0, add_umap(1, 4096));
    // Neither leg's header can be read: the mirror cannot start and its control area goes again.
    std::vector<int> faults;
    // One faulty block for each leg, placed on the first block of its control area, where the
    // header is read. The fault handles are kept so that the same request can be repeated on a
    // readable disk.
    for (uint32_t at : {kCtlStart, kCtlStart + 8192}) {
        san_fault f{};
        f.kind = SAN_F_MEDIUM_ERROR;
        f.unit = 0;
        f.path = -1;
        f.lba_first = f.lba_last = at;
        faults.push_back(kbv_test_fault(f));
    }
    EXPECT_EQ(-5, call(29, bvtest_bytes_of(u)));
    EXPECT_TRUE(
        has(trace(), "brevan_mirror_startup, couldn't read primary or secondary headers, return -EIO"));
    // All three pointers must be back as before: a control device left in either place would refer
    // to something already taken down, and an entry_dev on the mirror would send the device's I/O
    // into a mirror that is not running.
    EXPECT_EQ(nullptr, m->control_dev);
    EXPECT_EQ(nullptr, m->mdev.control_dev);
    EXPECT_EQ(&get_vdev(1)->dev.dev, get_vdev(1)->entry_dev);
    for (int f : faults) kbv_test_fault_clear(f);
    // Blank headers: the mirror comes up to be resynchronised in full and takes the device's I/O.
    EXPECT_EQ(0, call(29, bvtest_bytes_of(u)));
    EXPECT_NE(nullptr, m->control_dev);
    // entry_dev is where the device's I/O enters. Once the mirror has started it points to the
    // mirror, which passes writes to both legs. A repeated code 29 finds a control area in place
    // and is refused.
    EXPECT_EQ(&m->dev, get_vdev(1)->entry_dev);
    EXPECT_TRUE(has(trace(), "brevan_mirror_startup(1), entire mirror will be resynchronized"));
    EXPECT_EQ(-22, call(29, bvtest_bytes_of(u)));

    // The code answers 0 although the mirror has nothing to recover from, so the trace line is
    // what shows which path was taken.
    EXPECT_EQ(0, call(7, bvtest_bytes_of(int32_t(1))));
    EXPECT_TRUE(has(trace(), "mirror must first be out of sync"));
}

TEST_F(umap_area, ReplicationRunsCheckTheirRecordsAndKeepTheSecretOutOfTheTrace) {
    ASSERT_EQ(0, add_vdev(1, 1u << 16));
    ASSERT_EQ(0, add_vdev(2, 1u << 16));
    ASSERT_EQ(0, add_umap(1, 4096));
    brevan_vDevice *v = get_vdev(1);
    // Fills a complete replication record. The address has no terminator, to be cut at 15
    // characters, while the secret is copied into a zeroed field without its own terminator. The
    // trigger type is a parameter because code 26 refuses 0 and code 38 accepts it.
    auto rec = [](int id, const char *secret, int trigger) {
        ioctl_replication_info r{};
        r.vdev_id = id;
        memset(r.szIPAddress, '7', sizeof r.szIPAddress);  // unterminated: cut at 15
        r.port_number = 11762;
        snprintf(r.szClientName, sizeof r.szClientName, "server-a");
        memcpy(r.szShareSecret, secret, strlen(secret));
        r.trigger_type = trigger;
        return bvtest_bytes_of(r);
    };
    // The four rows of code 26 differ from the good one in a single point: an unknown device, a
    // device without change-map area, and a trigger type of 0. The -38 of codes 34 and 39 comes
    // from the run itself, after the record was accepted.
    struct Case {
        int code, id, trigger, rc;
    } cases[] = {
        {26, 9, 1, -22}, {26, 2, 1, -22}, {26, 1, 0, -22}, {26, 1, 1, 0},
        {38, 1, 0, 0},   {34, 1, 0, -38}, {39, 1, 0, -38},  // the runs' own answers come back
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.rc, call(c.code, rec(c.id, "SEKRITSEKRIT-one", c.trigger))) << c.code << " " << c.id;
    EXPECT_EQ(15u, strlen(v->replicaDev.szIPAddress));
    EXPECT_EQ(11762, v->replicaDev.port);
    EXPECT_STREQ("server-a", v->replicaDev.my_name);
    EXPECT_EQ(0, call(26, rec(1, "SEKRIT-two", 1)));
    EXPECT_EQ(0, memcmp(v->replicaDev.secret, "SEKRIT-two\0\0", 12));  // replaced whole, no tail left
    EXPECT_FALSE(has(trace(), "SEKRIT"));

    EXPECT_EQ(-22, call(27, bvtest_bytes_of(int32_t(9))));
    EXPECT_EQ(0, call(27, bvtest_bytes_of(int32_t(1))));  // nothing running
    EXPECT_TRUE(has(trace(), "replication stopped on vdev (1)"));
    EXPECT_EQ(-22, call(21, bvtest_bytes_of(int32_t(1)))) << "not a replica yet";
    EXPECT_EQ(-19, call(20, bvtest_bytes_of(ioctl_resource_to_replica{9, 1})));
    {
        // A new replica takes its status from the management side and keeps it there.
        ASSERT_EQ(0, init_zavivuipc());
        // The table file is written by the management side, so reading it proves that the new
        // status arrived there. The connection is closed inside the block, while mgtd still exists
        // to see it end.
        FakeMgtd mgtd(root_.sub("/tmp/mgtd.log"), {}, {"--rep-table", root_.sub("/tmp/rep.table")});
        ASSERT_TRUE(mgtd.started());
        EXPECT_EQ(0, call(20, bvtest_bytes_of(ioctl_resource_to_replica{1, 1})));
        EXPECT_EQ(1, v->isReplica);
        EXPECT_EQ("1 -1 0 0 0 0 0 0\n", bvtest_read_file(root_.sub("/tmp/rep.table")));
        deinit_zavivuipc();
    }
    // Set by hand so that code 21 has something to reset: ending the replica role clears the
    // replication settings, not just isReplica.
    v->compressDeltas = 1;
    EXPECT_EQ(0, call(21, bvtest_bytes_of(int32_t(1))));
    EXPECT_EQ(0, v->isReplica);
    EXPECT_EQ(0, v->compressDeltas);
    EXPECT_EQ(-1, v->replicaDev.replicaID);
    std::vector<uint8_t> bc = bvtest_bytes_of(ioctl_umap_bitcount{1, 5, 6, 77});
    EXPECT_EQ(-38, call_rec(40, bc));
    // Byte 12 is the low byte of the fourth 32-bit field, after the id and the two values 5 and 6.
    // It still holds 77, so a refused count leaves the caller's field alone.
    EXPECT_EQ(77, int32_t(bc[12]));
    EXPECT_EQ(-22, call(40, bvtest_bytes_of(ioctl_umap_bitcount{9, 5, 6, 0})));
    EXPECT_EQ(-22, call(65, bvtest_bytes_of(ioctl_mirumap_parameters{1, 1, 10, 0, 0, 0})));  // no mirror
}

// Code 28 on a device of two segments whose third segment raises the high resolution from 8 to 9.
TEST_F(umap_area, GrowingKeepsEverySetBitAndMarksTheAddedSectors) {
    // At resolution 8 the first two segments need 266240 bits, or 33280 bytes, which fits the
    // 65536-byte image. With the third it would be 528384 bits, or 66048 bytes, which does not. At
    // 9 the grown device needs 264192 bits, or 33024 bytes.
    const uint64_t a = 1u << 26, b = 1u << 20, c = 1u << 26;  // blocks of the three segments
    const std::vector<MgtSeg> two = {{kBigDisk, 0, a - 1}, {kDisk, 0, b - 1}};
    ASSERT_EQ(0, add_vdev_segs(1, a + b, two));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    brevan_vDevice *v = get_vdev(1);
    brevan_umap_area *area = v->rep_umap;
    ASSERT_EQ(8u, area->primary_umap_hires->hdr.resolution);
    // A valid secondary (the primary becomes it), then three marked sectors in all maps.
    ASSERT_EQ(0, call(61, bvtest_bytes_of(new_primary_umap{26, 1, {1000, 0}, {0, 0}})));
    // One sector in the first segment, one inside the second, and the last sector of the old
    // device. At resolution 9 they fall in bits 0, 131072 and 133119, so none of them shares a bit
    // with another and the count stays 3.
    const uint32_t marked[3] = {0, uint32_t(a) + 300, uint32_t(a + b) - 1};
    ASSERT_EQ(0, set_data(1, 1, {{marked[0], 1}, {marked[1], 1}, {marked[2], 1}}));
    int segments = kbv_test_counters().segments;

    const uint64_t grown = a + b + c;
    // The third segment begins at a + 1000 on the big disk, so it cannot be joined to an existing
    // one. The segment counter must rise by exactly one: the two old segments are kept and not
    // opened again.
    ASSERT_EQ(0, expand(1, grown,
                        {{kBigDisk, 0, a - 1}, {kDisk, 0, b - 1}, {kBigDisk, a + 1000, a + 1000 + c - 1}}));
    EXPECT_EQ(uint32_t(grown), v->dev.dev.nblk);
    EXPECT_EQ(3, v->dev.childCount);
    EXPECT_EQ(segments + 1, kbv_test_counters().segments);
    EXPECT_TRUE(has(trace(), "resize high resolution umaps, from 8 to 9"));
    rep_umap *hi = area->primary_umap_hires, *lo = area->primary_umap_lores,
             *sec = area->secondary_umap_hires;
    EXPECT_EQ(9u, hi->hdr.resolution);
    EXPECT_EQ(9u, sec->hdr.resolution);
    for (rep_umap *m : {hi, lo, sec}) EXPECT_EQ(uint32_t(grown), m->hdr.num_sectors);
    // Every bit that was set is kept at the new resolution; the added sectors count as changed.
    const uint32_t added_from = uint32_t(a + b) >> 9, added_bits = uint32_t(c >> 9);
    for (uint32_t s : marked) {
        EXPECT_EQ(1, umap_test_bit(hi, s >> 9)) << s;
        EXPECT_EQ(1, umap_test_bit(sec, s >> 9)) << s;
    }
    EXPECT_EQ(0, umap_test_bit(hi, 1));
    // Bit added_from - 1 is one of the marked ones, the device's former last sector, so the
    // nearest bit that has to be clear is one further down.
    EXPECT_EQ(0, umap_test_bit(hi, added_from - 2));
    EXPECT_EQ(1, umap_test_bit(hi, added_from));
    EXPECT_EQ(1, umap_test_bit(hi, added_from + added_bits - 1));
    EXPECT_EQ(0, umap_test_bit(hi, added_from + added_bits));
    EXPECT_EQ(3 + added_bits, hi->hdr.bits_set);
    // Counting the bitmap itself beside the header's count catches a conversion that sets the
    // right bits and forgets the count, or the reverse. The sum is 3 + 131072 = 131075.
    EXPECT_EQ(3 + added_bits, umap_count_bits(hi));
    // The secondary grows in size and resolution, but its added part stays clear; the new sectors
    // are recorded as changed in the primary. The low map gets 2^26 >> 18 = 256 added bits, 259 in
    // all.
    EXPECT_EQ(3u, sec->hdr.bits_set);
    EXPECT_EQ(3u + uint32_t(c >> 18), lo->hdr.bits_set);
    // On disk: the low-resolution primary and the secondary at the new size.
    std::string j = py("dump");
    EXPECT_TRUE(has(j, "\"primary\": {\"signature\": 2247102557, \"unused\": 0, \"num_sectors\": " +
                           std::to_string(grown)))
        << j;
    EXPECT_TRUE(has(j, "\"bits_set\": " + std::to_string(3 + (c >> 18)))) << j;
    EXPECT_TRUE(has(j, "\"secondary\": {\"signature\": 2247102558, \"unused\": 0, \"num_sectors\": " +
                           std::to_string(grown)))
        << j;
    EXPECT_TRUE(has(j, "\"resolution\": 9, \"bits_set\": 3")) << j;
    EXPECT_EQ(2, count_of(j, "\"crc_ok\": true")) << j;
    EXPECT_EQ(0, v->exec_paused.load()) << "resumed";
    // The added blocks are the third segment's.
    std::vector<char> blk(512, 'G');
    uint8_t sense[16] = {};
    // Block 5 of the added part must land on d1 at block a + 1000 + 5. Reading the file directly
    // at that offset checks the mapping without going through the device's own translation.
    ASSERT_EQ(0, brevan_write_blockdev(&v->dev.dev, uint32_t(a + b) + 5, 1, blk.data(), sense));
    std::ifstream d1(root_.sub("/var/san/d1.img"), std::ios::binary);
    d1.seekg(std::streamoff((a + 1000 + 5) * 512));
    std::string got(512, 0);
    d1.read(got.data(), 512);
    EXPECT_EQ(std::string(512, 'G'), got);
}

// Every refusal must leave five things untouched: size, child count, open segments, the map's size
// and its one set bit. Device 2 has no change-map area and cannot grow at all.
TEST_F(umap_area, GrowingRefusesBadSizesAndListsAndLeavesTheDeviceAsItWas) {
    const uint64_t a = 5000, b = 3000;
    ASSERT_EQ(0, add_vdev_segs(1, a + b, {{kDisk, 0, a - 1}, {kDisk, 10000, 10000 + b - 1}}));
    ASSERT_EQ(0, add_vdev(2, 4096));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    brevan_vDevice *v = get_vdev(1);
    EXPECT_EQ(-19, expand(9, a + b + 10, {}));
    EXPECT_EQ(-19, expand(2, 5000, {{kDisk, 0, 4999}}));  // no change-map area
    EXPECT_TRUE(has(trace(), "brevan_expand_vdev(2), check_vdev_complete() failed(-22)"));
    ASSERT_EQ(0, set_data(1, 1, {{7, 1}}));
    const MgtSeg first = {kDisk, 0, a - 1}, second = {kDisk, 10000, 10000 + b - 1},
                 more = {kDisk, 20000, 20099};
    // One row for each way a request can be wrong, each with the trace text that names its reason.
    // The return value is -22 throughout, so without the text a row could pass for the wrong
    // reason.
    struct Case {
        uint64_t size;
        std::vector<MgtSeg> segs, msegs;
        const char *why;
    } cases[] = {
        {a + b, {first, second}, {}, "current_size(8000) new_size(8000)"},
        {a + b - 1, {first, second}, {}, "current_size(8000) new_size(7999)"},
        {a + b + 100, {{kDisk, 1, a}, second, more}, {}, "segment doesn't match the existing one"},
        {a + b + 100, {{kBigDisk, 0, a - 1}, second, more}, {}, "segment doesn't match the existing one"},
        {a + b + 100,
         {first, {kDisk, 10000, 10000 + b - 2}, more},
         {},
         "segment doesn't match the existing one"},
        {a + b + 100, {first}, {}, "error advancing new segments"},
        {a + b + 100, {first, second, {kDisk, 20099, 20000}}, {}, "error advancing new segments"},
        {a + b + 101, {first, second, more}, {}, "the total segment size differs by 1"},
        {a + b + 100, {first, second, more}, {more}, "mirrorCount is 1 but no mirror exists"},
    };
    int segments = kbv_test_counters().segments;
    for (const Case &c : cases) {
        EXPECT_EQ(-22, expand(1, c.size, c.segs, c.msegs)) << c.why;
        // The current size is 8000: equal and smaller sizes are refused, then a first segment
        // moved by one block, one on the wrong disk, a second one shortened by a block, a missing
        // segment, a reversed one, a sum of 8100 against a stated 8101, and a mirror segment
        // without a mirror.
        EXPECT_TRUE(has(trace(), c.why)) << c.why;
        EXPECT_EQ(a + b, v->dev.dev.nblk) << c.why;
        EXPECT_EQ(2, v->dev.childCount) << c.why;
        EXPECT_EQ(segments, kbv_test_counters().segments) << c.why;
        EXPECT_EQ(uint32_t(a + b), v->rep_umap->primary_umap_hires->hdr.num_sectors) << c.why;
        EXPECT_EQ(1u, v->rep_umap->primary_umap_hires->hdr.bits_set) << c.why;
    }
    // The text gives the requested segment first and the existing one second, each as disk and
    // start block: start 1 was asked for where the device has start 0.
    EXPECT_TRUE(has(trace(),
                    "segment doesn't match the existing one, (6A0B1C2D-3E4F-5061-7283-940A1B2C3D4E:1), "
                    "(6A0B1C2D-3E4F-5061-7283-940A1B2C3D4E:0)"));
    // A segment that continues the last one is merged into it; the size follows.
    ASSERT_EQ(0, expand(1, a + b + 100, {first, {kDisk, 10000, 10000 + b + 99}}));
    EXPECT_EQ(a + b + 100, v->dev.dev.nblk);
    EXPECT_EQ(2, v->dev.childCount);
    EXPECT_EQ(segments, kbv_test_counters().segments);
    EXPECT_EQ(uint32_t(a + b + 100), v->rep_umap->primary_umap_hires->hdr.num_sectors);
}

// A pause that times out and a mirror that cannot grow both leave the device as it was, its maps on
// disk included.
TEST_F(umap_area, GrowingUndoesEverythingWhenAStepFails) {
    ASSERT_EQ(0, add_vdev(1, 1u << 16));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    brevan_vDevice *v = get_vdev(1);
    int segments = kbv_test_counters().segments;
    const std::vector<MgtSeg> grown = {{kDisk, 0, (1u << 16) - 1}, {kDisk, 900000, 900999}};
    int timeout = IO_CMD_PAUSE_TIMEOUT_IN_MS;
    // Both settings are global and outlive this test, so they are put back right after the one
    // call. The short limit of 2 ms keeps the simulated timeout from costing real waiting time.
    simulate_pause_timeout = 1;
    IO_CMD_PAUSE_TIMEOUT_IN_MS = 2;
    EXPECT_EQ(-110, expand(1, (1u << 16) + 1000, grown));
    simulate_pause_timeout = 0;
    IO_CMD_PAUSE_TIMEOUT_IN_MS = timeout;
    EXPECT_EQ(0, v->exec_paused.load());
    EXPECT_TRUE(has(trace(), "brevan_expand_vdev(1) FAILED, removing srdp ="));
    // The counter being back at its former value shows that the segment opened for the growth was
    // closed again when the pause failed.
    EXPECT_EQ(segments, kbv_test_counters().segments);

    ioctl_add_mirror am{1, 1};
    std::vector<uint8_t> b = bvtest_bytes_of(am);
    // The mirror is added without a control area, so it exists but has not been started. That is
    // the state the next expansion trips over.
    mgt_append_segs(b, {{kBigDisk, 0, (1u << 16) - 1}});
    ASSERT_EQ(0, call(6, b));
    segments = kbv_test_counters().segments;
    // A mirror that never started cannot be stopped: the stop answers -22 and nothing changes.
    EXPECT_EQ(-22, expand(1, (1u << 16) + 1000, grown, {{kBigDisk, 0, (1u << 16) + 999}}));
    EXPECT_EQ(segments, kbv_test_counters().segments);
    EXPECT_EQ(1u << 16, v->dev.dev.nblk);
    EXPECT_EQ(1u << 16, v->mirrorDev->mdev.dev.nblk);
    // The device, the mirror and the map are checked one by one, because they are resized in
    // separate steps and a partial undo would leave them with different sizes.
    EXPECT_EQ(1u << 16, v->rep_umap->primary_umap_lores->hdr.num_sectors);
    EXPECT_EQ(0, v->exec_paused.load());
    std::string after = py("dump");
    EXPECT_TRUE(has(after, "\"num_sectors\": 65536, \"from_tv_sec\"")) << after;
    // 66536 is 65536 + 1000, the size the maps would have on disk if they had been written before
    // the failing step and not put back.
    EXPECT_FALSE(has(after, "\"num_sectors\": 66536")) << after;
    // A mirror entry list that does not repeat the mirror's segments is refused first.
    EXPECT_EQ(-22, expand(1, (1u << 16) + 1000, grown, {{kDisk, 0, (1u << 16) + 999}}));
    EXPECT_EQ(segments, kbv_test_counters().segments);
}

namespace {

// Block operations on the control segment (event thread only): map writes are counted and, while
// held, kept back until the test lets them go; with late completions they reach the disk at once
// but their completions wait.
struct control_gate {
    int writes = 0;
    bool hold = false;
    bool hold_completions = false;
    struct late {
        brevan_command_result *res;
        brevan_post_fn post;
        void *param;
    };
    std::vector<late> late_done;
    // A held write is kept with its arguments as they came. The buffer is not copied, so it stays
    // with the caller, which has to keep it until post is called; the released write therefore
    // stores what the buffer holds at that time.
    struct op {
        brevan_blockdev *dev;
        uint32_t start, count;
        brevan_bufferdesc *bd;
        brevan_post_fn post;
        void *param;
    };
    std::vector<op> kept;
} g_gate;

// Stands in for the caller's completion routine. The result is kept as it is, together with the
// real routine and its parameter, and release_late delivers it later. The small record from
// gated_control_io has done its work here and is freed.
void late_post(brevan_command_result *res) {
    auto *l = static_cast<control_gate::late *>(res->user_param);
    g_gate.late_done.push_back({res, l->post, l->param});
    delete l;
}

// Installed as the I/O function of the device's control segment. Returning 0 for a held write
// tells the caller that it was accepted and that a completion will follow, so the flush stays
// pending. Reads and other operations go straight through. A write is counted when it arrives,
// held or not.
int gated_control_io(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, brevan_bufferdesc *bd,
                     brevan_post_fn post, void *param) {
    if (code == BV_OP_WRITE_THROUGH) {
        ++g_gate.writes;
        if (g_gate.hold) {
            g_gate.kept.push_back({dev, start, count, bd, post, param});
            return 0;
        }
        if (g_gate.hold_completions) {
            auto *l = new control_gate::late{nullptr, post, param};
            int rc = rdev_io(dev, code, start, count, bd, late_post, l);
            // A refused request brings no completion, so late_post would not free the record and
            // it has to be freed here.
            if (rc != 0) delete l;
            return rc;
        }
    }
    return rdev_io(dev, code, start, count, bd, post, param);
}

// A host command whose completion the test waits for.
struct host_cmd {
    std::vector<uint8_t> cdb, data;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    kbv_host_result res{};
    static void on_done(void *user, const kbv_host_result *r) {
        auto *c = static_cast<host_cmd *>(user);
        std::lock_guard<std::mutex> g(c->m);
        c->res = *r;
        c->done = true;
        // Notifies while the lock is still held. A waiter cannot return from wait before the lock
        // is free, so it cannot destroy the object while notify_all is still using the condition
        // variable.
        c->cv.notify_all();
    }
    bool finished() {
        std::lock_guard<std::mutex> g(m);
        return done;
    }
    // Real time, bounded: the command's road has no long wait of its own.
    bool wait() {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::seconds(20), [&] { return done; });
    }
};

}  // namespace

// Device 1 (2^20 blocks, high resolution 8) with its maps built, written by a host through the kernel
// stand-in's host side.
class umap_host : public umap_area {
  protected:
    kbv_initiator *host_ = nullptr;
    brevan_vDevice *v_ = nullptr;

    // The maps are built before attach installs the gate, so the flushes of the setup are not
    // counted and control_writes() starts from 0 in every test.
    void SetUp() override {
        umap_area::SetUp();
        ASSERT_EQ(0, brevan_vdevexec_startup());
        ASSERT_EQ(0, add_vdev(1, 1u << 20));
        ASSERT_EQ(0, add_umap(1, 4096));
        ASSERT_EQ(0, add_clients(1));
        v_ = get_vdev(1);
        attach();
    }
    // Kept writes and late completions are let go first. Host commands may be waiting for them,
    // and removing the device waits for a map write that is still out, so a test that failed
    // halfway would otherwise hang here.
    void TearDown() override {
        run_on_event_thread([] { release_kept(), release_late(); });
        if (host_) kbv_host_detach(host_, true), kbv_host_free(host_);
        umap_area::TearDown();
        brevan_vdevexec_shutdown();
        g_gate = control_gate{};
    }
    void attach() {
        g_gate = control_gate{};
        // Replaces the I/O function of the control segment alone; the data segments keep theirs,
        // so host data is neither counted nor held.
        v_->control_dev->dev.user_io_func = gated_control_io;
        host_ = kbv_host_new(KBV_TRANSPORT_ISCSI, nullptr, nullptr);
        ASSERT_NE(nullptr, host_);
        ASSERT_GT(kbv_host_attach(host_, 1, 1, 3, 0, 0, 1, 0), 0);
        // A newly attached initiator gets a unit attention on its first command. A TEST UNIT READY
        // takes it, so the tests' first write is not the one to fail.
        std::unique_ptr<host_cmd> tur = start({0, 0, 0, 0, 0, 0}, {});  // the attach's unit attention
        ASSERT_TRUE(tur->wait());
    }
    static void release_late() {
        // The list is moved out before the loop, since a completion may start the next flush and
        // add to late_done. user_param held the gate's own record and gets the caller's value back
        // first, as the caller's routine reads its parameter from there.
        std::vector<control_gate::late> d = std::move(g_gate.late_done);
        g_gate.late_done.clear();
        for (const control_gate::late &l : d) {
            l.res->user_param = l.param;
            l.post(l.res);
        }
    }
    // Calls rdev_io directly and not through the gate, so a released write is neither counted
    // twice nor held again. Taking the list first lets a completion start another flush, which
    // lands in the new list if hold is still on.
    static void release_kept() {
        std::vector<control_gate::op> k = std::move(g_gate.kept);
        g_gate.kept.clear();
        for (const control_gate::op &o : k)
            rdev_io(o.dev, BV_OP_WRITE_THROUGH, o.start, o.count, o.bd, o.post, o.param);
    }
    // Starts a command without waiting. The data vector serves as the output buffer when out is
    // filled and otherwise as an input buffer of in_len bytes. Pointers into it go to the host
    // side, so cdb and data must not be resized before completion.
    std::unique_ptr<host_cmd> start(std::vector<uint8_t> cdb, std::vector<uint8_t> out, uint32_t in_len = 0) {
        auto c = std::make_unique<host_cmd>();
        bool sends = !out.empty();
        c->cdb = std::move(cdb);
        c->data = sends ? std::move(out) : std::vector<uint8_t>(in_len);
        EXPECT_EQ(0, kbv_host_exec(host_, c->cdb.data(), uint32_t(c->cdb.size()),
                                   sends ? c->data.data() : nullptr, sends ? uint32_t(c->data.size()) : 0,
                                   in_len ? c->data.data() : nullptr, in_len, host_cmd::on_done, c.get()));
        return c;
    }
    // WRITE(10) with the low byte of the block address as fill pattern. Keeping the start apart
    // from the wait lets a test hold several writes in flight at once.
    std::unique_ptr<host_cmd> start_write(uint32_t lba, uint16_t count = 8) {
        return start(bvtest_rw10(0x2A, lba, count), std::vector<uint8_t>(count * 512u, uint8_t(lba)));
    }
    // GOOD, or "key/asc/ascq" of a CHECK CONDITION.
    static std::string outcome(host_cmd &c) {
        if (!c.wait()) return "no completion";
        if (c.res.scsi_status == 0) return "good";
        return bvtest_sense_kcq(c.res.sense);
    }
    std::string write(uint32_t lba, uint16_t count = 8) { return outcome(*start_write(lba, count)); }
    std::string read(uint32_t lba) { return outcome(*start(bvtest_rw10(0x28, lba, 8), {}, 8 * 512)); }
    int control_writes() {
        int n = 0;
        run_on_event_thread([&] { n = g_gate.writes; });
        return n;
    }
    size_t kept() {
        size_t n = 0;
        run_on_event_thread([&] { n = g_gate.kept.size(); });
        return n;
    }
    void hold(bool on) {
        run_on_event_thread([on] { g_gate.hold = on; });
    }
    // Counts the writes that wait for a map flush. The list changes on the event thread, so it is
    // walked there too; from the test thread an entry could be freed under the walk.
    int queued() {
        int n = 0;
        run_on_event_thread([&] {
            for (umap_queue *q = v_->umap_head; q; q = q->next) ++n;
        });
        return n;
    }
    // Code 72 mode 1 without extents: every map cleared, then flushed.
    void clear_maps() {
        ASSERT_EQ(0, set_data(1, 1, {}));
        ASSERT_TRUE(bvtest_eventually([&] { return quiet(1); }, kRealWaitMs));
    }
};

// Bits alone are not enough: a freshly built map has every bit set but also says that the device
// was not written. The first write has to get vdev_dirty to the disk before it may complete, and
// the later ones find everything they need already stored.
TEST_F(umap_host, FirstWriteWaitsForOneFlushLaterWritesInTheRunForNone) {
    EXPECT_TRUE(has(primary_of(py("dump")), "\"vdev_dirty\": 0"))
        << "the built map has no write under it yet";
    hold(true);
    std::unique_ptr<host_cmd> first = start_write(0);
    ASSERT_TRUE(bvtest_eventually([&] { return kept() == 1; }, kRealWaitMs));
    EXPECT_EQ(1, queued()) << "every bit is set, but the map on disk does not say the device was written";
    EXPECT_FALSE(first->finished());
    // New map writes must pass before the kept one is released; otherwise a flush started by its
    // completion would be held again.
    hold(false);
    run_on_event_thread([] { release_kept(); });
    EXPECT_EQ("good", outcome(*first));
    EXPECT_EQ(1, control_writes());
    std::string j = primary_of(py("dump"));
    EXPECT_TRUE(has(j, "\"vdev_dirty\": 1")) << j;
    EXPECT_TRUE(has(j, "\"order\": \"little\", \"size\": 4096, \"crc_ok\": true")) << j;
    // Blocks in run 0, including its last eight, and the start of run 3. Their low bits were set
    // when the map was built and vdev_dirty is stored by now, so the count stays at 1.
    for (uint32_t lba : {8u, 1000u, (1u << 18) - 8, 3u << 18}) EXPECT_EQ("good", write(lba)) << lba;
    EXPECT_EQ(1, control_writes()) << "runs already marked on disk need no map write";
    std::vector<uint8_t> w = bvtest_bytes_of(int32_t(1));
    EXPECT_EQ(0, call_rec(33, w));
    EXPECT_EQ(1, int32_t(w[0]));
}

TEST_F(umap_host, WritesArrivingDuringAFlushShareTheNextOne) {
    // The built map has every bit set, in which case the writes would need no new bit. Clearing
    // gives each of the three its own run to mark.
    clear_maps();
    int before = control_writes();
    hold(true);
    std::unique_ptr<host_cmd> a = start_write(1u << 18);
    ASSERT_TRUE(bvtest_eventually([&] { return kept() == 1; }, kRealWaitMs));
    std::unique_ptr<host_cmd> b = start_write(2u << 18), c = start_write((3u << 18) + 100);
    // The first write is still in the queue along with the two new ones, which makes three. It
    // leaves when its flush completes, not when the flush starts.
    ASSERT_TRUE(bvtest_eventually([&] { return queued() == 3; }, kRealWaitMs));
    EXPECT_EQ(before + 1, control_writes()) << "a flush in progress starts no other";
    // hold stays on, so the first flush completes and the one that follows is kept again. This is
    // what allows a look at the disk between the two.
    run_on_event_thread([] { release_kept(); });
    EXPECT_EQ("good", outcome(*a));
    ASSERT_TRUE(bvtest_eventually([&] { return kept() == 1; }, kRealWaitMs)) << "the next flush covers both";
    EXPECT_TRUE(has(primary_of(py("dump")), "\"bits_set\": 1, \"checksum\""))
        << "the first flush held run 1 only";
    EXPECT_FALSE(b->finished());
    EXPECT_FALSE(c->finished());
    hold(false);
    run_on_event_thread([] { release_kept(); });
    EXPECT_EQ("good", outcome(*b));
    EXPECT_EQ("good", outcome(*c));
    // Three writes took two map writes. The second carried runs 2 and 3 together, and the final
    // map has bits 1, 2 and 3.
    EXPECT_EQ(before + 2, control_writes());
    std::string j = py("dump");
    EXPECT_TRUE(has(j, "\"resolution\": 18, \"bits_set\": 3")) << j;
    EXPECT_TRUE(has(j, "\"first_bits\": [1, 2, 3]")) << j;
}

TEST_F(umap_host, UncleanStopThenRebuildMarksEveryWrittenRun) {
    clear_maps();
    // Blocks 5 to 12 lie in run 0, and the two blocks from 3 * 2^18 + 7 in run 3. Two low bits are
    // set on disk as a result.
    EXPECT_EQ("good", write(5));
    EXPECT_EQ("good", write((3u << 18) + 7, 2));
    // Code 44 with cmd 0: removed without a save, so the primary location keeps the running map.
    std::vector<uint8_t> rec = bvtest_bytes_of(ioctl_n_resource{0, 1});
    std::vector<uint8_t> id = bvtest_bytes_of(int32_t(1));
    rec.insert(rec.end(), id.begin(), id.end());
    ASSERT_EQ(0, call(44, rec));
    ASSERT_EQ(nullptr, get_vdev(1));
    std::string j = py("dump");
    EXPECT_TRUE(has(j, "\"resolution\": 18, \"bits_set\": 2")) << j;
    ASSERT_EQ(0, add_vdev(1, 1u << 20));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    EXPECT_TRUE(has(trace(), "recovered from low resolution map"));
    // Without a save the fine detail is lost. Low bits 0 and 3 are enlarged to high bits 0 to 1023
    // and 3072 to 4095, so the map covers more than was written but misses nothing. The checked
    // bits are the edges of both runs.
    rep_umap *hi = get_vdev(1)->rep_umap->primary_umap_hires;
    EXPECT_EQ(8u, hi->hdr.resolution);
    EXPECT_EQ(2048u, hi->hdr.bits_set);  // two runs of 2^18 sectors, 1024 bits each
    for (uint32_t b : {0u, 1023u, 3072u, 4095u}) EXPECT_EQ(1, umap_test_bit(hi, b)) << b;
    for (uint32_t b : {1024u, 3071u}) EXPECT_EQ(0, umap_test_bit(hi, b)) << b;
}

// A device removed while its map write is out is freed only after that write's completion.
TEST_F(umap_host, RemovalWaitsForAMapWriteStillOut) {
    run_on_event_thread([] { g_gate.hold_completions = true; });
    ASSERT_EQ(0, set_data(1, 1, {}));  // clears the maps and starts a flush
    size_t late = 0;
    ASSERT_TRUE(bvtest_eventually(
        [&] {
            run_on_event_thread([&] { late = g_gate.late_done.size(); });
            return late == 1;
        },
        kRealWaitMs));
    std::vector<uint8_t> rec = bvtest_bytes_of(ioctl_n_resource{0, 1});
    std::vector<uint8_t> id = bvtest_bytes_of(int32_t(1));
    rec.insert(rec.end(), id.begin(), id.end());
    // Starts at 1, a value the call does not return, so reading 1 later means that the removal has
    // not come back yet.
    std::atomic<int> rc{1};
    // The removal blocks until the map write has ended, so it needs a thread of its own: the test
    // thread is the one that has to release the completion.
    std::thread removal([&] { rc = call(44, rec); });
    EXPECT_TRUE(bvtest_eventually(
        [&] { return has(trace(), "vdev 1, a map write is still out, waiting for it"); }, kRealWaitMs));
    EXPECT_EQ(1, rc.load());
    run_on_event_thread([] {
        // Completions must flow normally before the late one is delivered. If its routine starts
        // another map write, that one would otherwise be held and the removal would go on waiting.
        g_gate.hold_completions = false;
        release_late();
    });
    removal.join();
    EXPECT_EQ(0, rc.load());
    EXPECT_EQ(nullptr, get_vdev(1));
    EXPECT_TRUE(has(trace(), "vdev 1, the map write has ended"));
}

TEST_F(umap_host, FailedFlushFailsWritesForSixtySecondsThenTheMapRecovers) {
    clock_ = std::make_unique<BvTestClock>();
    san_fault f{};
    f.kind = SAN_F_MEDIUM_ERROR;
    f.unit = 0;
    f.path = -1;
    // Just the eight blocks of this 4096-byte image fail. The header in the first block of the
    // area and the data blocks stay good, which is why reads succeed and the write fails for its
    // map alone.
    f.lba_first = kCtlStart + 8;  // the primary location
    f.lba_last = kCtlStart + 15;
    int fault = kbv_test_fault(f);
    ASSERT_GE(fault, 0);
    EXPECT_EQ("3/00/00", write(0)) << "its flush failed";
    EXPECT_TRUE(has(trace(), "write_umap_post, write has failed for vdev 1"));
    EXPECT_TRUE(has(trace(), "fail_umap, failing vdev 1"));
    EXPECT_EQ(1, control_writes());
    kbv_test_fault_clear(fault);
    EXPECT_EQ("good", read(0)) << "reads go on";
    // The failed state lasts 60 seconds of the test clock. At 59 a write is refused at once
    // although the disk is good again, and the unchanged write count shows that no flush was
    // tried.
    clock_->advance_sec(59);
    EXPECT_EQ("3/00/00", write(4096));
    EXPECT_EQ(1, control_writes()) << "a failed map tries no flush";
    clock_->advance_sec(1);
    hold(true);
    // At 60 seconds the write is not refused but waits for a new flush. It may not complete
    // earlier, because the disk still lacks the mark that the failed flush should have stored.
    std::unique_ptr<host_cmd> w = start_write(4096);
    ASSERT_TRUE(bvtest_eventually([&] { return kept() == 1; }, kRealWaitMs))
        << "the map recovers with a flush";
    EXPECT_FALSE(w->finished());
    hold(false);
    run_on_event_thread([] { release_kept(); });
    EXPECT_EQ("good", outcome(*w));
    EXPECT_TRUE(has(trace(), "need_to_recover_umap, recovering vdev 1"));
    EXPECT_EQ(2, control_writes());
    EXPECT_TRUE(has(primary_of(py("dump")), "\"vdev_dirty\": 1")) << "the new flush reached the disk";
    EXPECT_EQ("good", write(8192));
}

// Watermark 100 at 512-byte blocks and resolution 8: 800 bits.
TEST_F(umap_host, WatermarkNoticeReachesTheManagementDaemonOncePerTenSeconds) {
    ASSERT_EQ(0, init_zavivuipc());
    FakeMgtd mgtd(root_.sub("/tmp/mgtd.log"), {});
    ASSERT_TRUE(mgtd.started());
    clock_ = std::make_unique<BvTestClock>();
    // The watermark is in units of 2^20 bytes: 100 of them, divided by 256 * 512 bytes for one
    // bit, make 800 bits. Setting bits 0 to 797 leaves the map two bits short, so the second
    // single-block write reaches the mark exactly.
    ASSERT_EQ(0, set_data(1, 1, {{0, 798u << 8}}));
    ASSERT_TRUE(bvtest_eventually([&] { return quiet(1); }, kRealWaitMs));
    ASSERT_EQ(0, call(25, bvtest_bytes_of(ioctl_set_watermark{1, 100, 0})));
    EXPECT_EQ("good", write(798u << 8, 1));  // 799 bits
    EXPECT_EQ("good", write(799u << 8, 1));  // 800: the notice
    EXPECT_EQ("good", write(800u << 8, 1));  // 801, within 10 s: none
    EXPECT_TRUE(mgtd.wait_log("watermark 1"));
    brevan_umap_area *a = v_->rep_umap;
    int hit_hi = 0, hit_lo = 0;
    run_on_event_thread([&] {
        hit_hi = int(a->primary_umap_hires->hdr.watermark_hit);
        hit_lo = int(a->primary_umap_lores->hdr.watermark_hit);
    });
    // Crossing the mark is noted in both primary maps. The fields are copied on the event thread,
    // since the writes that set them are handled there.
    EXPECT_EQ(1, hit_hi);
    EXPECT_EQ(1, hit_lo);
    clock_->advance_sec(10);
    EXPECT_EQ("good", write(801u << 8, 1));  // ten seconds on: reported again
    // A last message through the same pipe marks the end of the log. Once it has appeared, the
    // notices are counted, and a surplus one is not missed for being slow.
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MGTPIPE, 0, "end of test", 12, nullptr, nullptr, 0, 30);
    EXPECT_TRUE(mgtd.wait_log("end of test"));
    EXPECT_EQ(2, count_of(mgtd.log(), "watermark 1")) << mgtd.log();
    deinit_zavivuipc();
}

// Code 72 mode 2 keeps the listed regions and clears every bit whose whole run lies outside them.
TEST_F(umap_area, SetDataModeTwoClearsOnlyWholeRunsInTheGaps) {
    ASSERT_EQ(0, add_vdev(1, 1u << 20));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    brevan_umap_area *a = get_vdev(1)->rep_umap;
    // Takes both counts in one step on the event thread, so a pair describes the same moment. The
    // pair is high resolution first, low second.
    auto counts = [&] {
        uint32_t hi = 0, lo = 0;
        run_on_event_thread([&] {
            hi = a->primary_umap_hires->hdr.bits_set;
            lo = a->primary_umap_lores->hdr.bits_set;
        });
        return std::make_pair(hi, lo);
    };
    ASSERT_EQ(std::make_pair(4096u, 4u), counts());  // every bit set when the maps were built
    EXPECT_EQ(0, set_data(1, 2, {{0, 1u << 20}}));
    EXPECT_EQ(std::make_pair(4096u, 4u), counts()) << "one extent over the whole device clears nothing";
    ASSERT_TRUE(bvtest_eventually([&] { return quiet(1); }, kRealWaitMs));
    // Kept: sectors 0..255 (bit 0) and 256005..256014 (inside bit 1000); everything else is a gap.
    EXPECT_EQ(0, set_data(1, 2, {{0, 256}, {256005, 10}}));
    EXPECT_EQ(std::make_pair(2u, 1u), counts());
    rep_umap *hi = a->primary_umap_hires;
    EXPECT_EQ(1, umap_test_bit(hi, 0));
    EXPECT_EQ(1, umap_test_bit(hi, 1000));
    EXPECT_EQ(2u, umap_count_bits(hi));
}

// Code 27 when the replication will not stop: -16 and event 1091 in the event log.
TEST_F(umap_area, StopReplicationThatWillNotStopRecordsEvent1091) {
    ASSERT_EQ(0, add_vdev(1, 1u << 16));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_EQ(0, add_clients(1));
    brevan_umap_area *a = get_vdev(1)->rep_umap;
    a->replication_in_progress = 8;  // a run that never ends: the stand-in has no copy to stop
    std::atomic<int> rc{1};
    // The test clock is in place before the thread starts, so the six-second limit is measured on
    // it from the beginning and the test need not last that long.
    clock_ = std::make_unique<BvTestClock>();
    std::thread t([&] { rc = call(27, bvtest_bytes_of(int32_t(1))); });
    // The stop polls every 5 ms for six seconds of the test clock. Keep the clock moving until it has
    // answered: a starved stop thread would otherwise sleep on a clock nobody advances any more.
    while (rc.load() == 1) {
        clock_->advance_us(5000);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    t.join();
    // Cleared before the checks, so that a failing one does not leave a pretended run behind for
    // TearDown.
    a->replication_in_progress = 0;
    EXPECT_EQ(-16, rc);
    EXPECT_TRUE(has(trace(), "could not gracefully stop replication for vdev 1"));
    EXPECT_TRUE(has(trace(), "ioctl_callback, failed to stop replication for vdev (1), rc: -16"));
    int reader_rc = -1;
    // Reads the log through a separate script, which checks the stored format and not just that a
    // call was made. The expected line carries the source, the text and the single insert, device
    // number 1, in hexadecimal.
    std::string out = bvtest_output(
        "python3 " + bvtest_source_dir() + "/tests/evlog/evlog_read.py " + QLNEventLogPath(), &reader_rc);
    EXPECT_EQ(0, reader_rc) << out;
    EXPECT_TRUE(has(out, "|I|0|1091|" + bvtest_hex("DIVOZA_ZAZE") + "|" +
                             bvtest_hex("Failed to stop Replication on virtual device %1") + "|1|" +
                             bvtest_hex("1") + "\n"))
        << out;
}

namespace {

// Device 1 (2^16 blocks) without a change-map area yet, and a host writing to it on a thread of its
// own for as long as the test runs: the management codes meet the write path at work.
class umap_race : public umap_area {
  protected:
    kbv_initiator *host_ = nullptr;
    std::thread writer_;
    std::atomic<bool> stop_{false};
    std::atomic<int> writes_{0}, good_{0};

    void SetUp() override {
        umap_area::SetUp();
        ASSERT_EQ(0, brevan_vdevexec_startup());
        ASSERT_EQ(0, add_vdev(1, 1u << 16));
        ASSERT_EQ(0, add_clients(1));
        host_ = kbv_host_new(KBV_TRANSPORT_ISCSI, nullptr, nullptr);
        ASSERT_NE(nullptr, host_);
        ASSERT_GT(kbv_host_attach(host_, 1, 1, 3, 0, 0, 1, 0), 0);
        kbv_host_result r{};
        const uint8_t tur[6] = {};
        kbv_host_exec_sync(host_, tur, 6, nullptr, 0, nullptr, 0, &r);  // the attach's unit attention
        writer_ = std::thread([this] {
            std::vector<uint8_t> data(8 * 512, 0x5A);
            // Walks through blocks 0 to 4095 in steps of 8, 512 different places, and begins
            // again. The loop checks stop_ between commands, so it ends after the command under
            // way.
            for (uint32_t lba = 0; !stop_; lba = (lba + 8) % 4096) {
                std::vector<uint8_t> cdb = bvtest_rw10(0x2A, lba, 8);
                kbv_host_result res{};
                if (kbv_host_exec_sync(host_, cdb.data(), 10, data.data(), uint32_t(data.size()), nullptr, 0,
                                       &res) == 0 &&
                    res.scsi_status == 0)
                    ++good_;
                // Counts every attempt, failed ones included, so more_writes shows that the host
                // is still moving; good_ tells whether the writes succeed.
                ++writes_;
            }
        });
    }
    void TearDown() override {
        // The writer uses host_ without a lock, so it is stopped and joined before the host is
        // detached and freed, and the devices go after that. joinable() covers a SetUp that ended
        // before the thread was started.
        stop_ = true;
        if (writer_.joinable()) writer_.join();
        if (host_) kbv_host_detach(host_, true), kbv_host_free(host_);
        umap_area::TearDown();
        brevan_vdevexec_shutdown();
    }
    // Waits (real time, bounded) until the host has written n more times.
    bool more_writes(int n) {
        // Takes the present count first and waits for it to rise by n. A command already under way
        // counts when it completes, so with n = 3 two of the writes are sure to have started after
        // the call.
        int from = writes_;
        return bvtest_eventually([&] { return writes_ >= from + n; }, kRealWaitMs);
    }
};

}  // namespace

// Hooks the area between two commands of a host that does not pause. The write path must cope with
// rep_umap appearing, and then with the maps being built.
TEST_F(umap_race, Code19HooksTheAreaWhileTheHostWrites) {
    ASSERT_TRUE(more_writes(5));
    ASSERT_EQ(0, add_umap(1, 4096));
    ASSERT_TRUE(more_writes(5));
    // The maps are built by the first code that needs them; writes are marked from then on.
    std::vector<uint8_t> w = bvtest_bytes_of(int32_t(1));
    ASSERT_EQ(0, call_rec(33, w));
    // more_writes counts failed writes as well, so the number of good ones is compared too: at
    // least one must have succeeded after the maps were built.
    int good = good_;
    ASSERT_TRUE(more_writes(5));
    EXPECT_GT(good_.load(), good);
}

TEST_F(umap_race, ReplicaAndWatermarkCodesWhileTheHostWrites) {
    ASSERT_EQ(0, add_umap(1, 4096));
    ioctl_add_replica ar{1, 7, {}};
    snprintf(ar.szHostName, sizeof ar.szHostName, "replica-host");
    ioctl_remove_replica rr{1, "replica-host"};
    ioctl_replication_info ri{};
    ri.vdev_id = 1;
    snprintf(ri.szIPAddress, sizeof ri.szIPAddress, "127.0.0.1");
    ri.port_number = 11577;
    snprintf(ri.szClientName, sizeof ri.szClientName, "server-a");
    ri.trigger_type = 1;
    brevan_vDevice *v = get_vdev(1);
    // Three rounds, so that a replica is also added after an earlier one was removed, with host
    // writes in progress at each change.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, call(22, bvtest_bytes_of(ar)));
        // A watermark the writes never reach: the check reads it at every newly marked range.
        ASSERT_EQ(0, call(25, bvtest_bytes_of(ioctl_set_watermark{1, 1 << 20, 1})));
        ASSERT_EQ(0, call(26, bvtest_bytes_of(ri)));
        ASSERT_TRUE(more_writes(3));
        ASSERT_EQ(0, call(23, bvtest_bytes_of(rr)));
        ASSERT_TRUE(more_writes(3));
    }
    // -2 is neither of the expected results, so a value left unread would show. Removing the
    // replica leaves the watermark at 0 and the id at -1, although each round had set both.
    int watermark = -2, replica = -2;
    run_on_event_thread([&] { watermark = v->watermark, replica = v->replicaDev.replicaID; });
    EXPECT_EQ(0, watermark);
    EXPECT_EQ(-1, replica);
    EXPECT_GT(good_.load(), 0);
}

TEST_F(umap_race, StopReplicationWhileTheRunEnds) {
    ASSERT_EQ(0, add_umap(1, 4096));
    std::vector<uint8_t> w = bvtest_bytes_of(int32_t(1));
    ASSERT_EQ(0, call_rec(33, w));
    brevan_umap_area *a = get_vdev(1)->rep_umap;
    // The run's step is the event thread's, where a replication copy runs; the stop polls it.
    run_on_event_thread([a] { a->replication_in_progress = 8; });
    std::atomic<int> rc{1};
    std::thread stop([&] { rc = call(27, bvtest_bytes_of(int32_t(1))); });
    // Waits until the stop has really begun before the run is ended. Otherwise the step could be 0
    // when code 27 arrives, and the polling would not be exercised.
    ASSERT_TRUE(
        bvtest_eventually([&] { return has(trace(), "stop_replication, stopping vdev 1"); }, kRealWaitMs));
    ASSERT_TRUE(more_writes(3));
    run_on_event_thread([a] { a->replication_in_progress = 0; });
    stop.join();
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(has(trace(), "ioctl_callback, replication stopped on vdev (1)"));
}
