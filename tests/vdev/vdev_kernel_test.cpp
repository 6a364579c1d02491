// The device layer on the kernel stand-in: segments registered with it, block I/O through segment
// requests whose completions come back through the upcall thread, and attachments of host initiators.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "blockdev.h"
#include "brevan_ioctl.h"
#include "bv_byteorder.h"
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
#include "vdev.h"
#include "vtl_upcall.h"
#include "zv_kernel_testutil.h"

namespace {

// These bytes must equal the guid attribute of disk da in kSan, just as kGuidB must equal that of
// db. The GUID is what ties a new segment to its disk, so a change on one side needs the same
// change on the other.
const uint8_t kGuidA[16] = {0xA0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const uint8_t kGuidB[16] = {0xB0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Two file-backed disks; every segment request carries at most 8 blocks.
const char *kSan = R"(<?xml version="1.0"?>
<san>
  <kernel max_sectors="8" fetch_wake_ms="50"/>
  <disk name="da" backing="/var/san/da.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="SA"
        capacity="512K" guid="a00102030405060708090a0b0c0d0e0f">
    <path adapter="3" channel="1" id="4" lun="2"/>
  </disk>
  <disk name="db" backing="/var/san/db.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="SB"
        capacity="512K" guid="b00102030405060708090a0b0c0d0e0f">
    <path adapter="3" channel="1" id="5" lun="0"/>
  </disk>
</san>
)";

// Segment requests as the device layer issues them, by segment.
struct Issued {
    // Index into g_segs, or -1 for a device that is neither of them. The start block counts from
    // the beginning of the segment, not of the disk.
    int seg;
    uint32_t start, count;
    bool operator==(const Issued &o) const { return seg == o.seg && start == o.start && count == o.count; }
};
std::ostream &operator<<(std::ostream &os, const Issued &i) {
    return os << "{" << i.seg << "," << i.start << "," << i.count << "}";
}
std::vector<Issued> g_issued;  // event thread only
// Filled by make_device() before the hook below is installed, so the hook can tell which segment a
// request is for by comparing addresses.
brevan_rDevice *g_segs[2];

// Stands in for a segment's I/O function: it notes the request, then passes it to rdev_io()
// unchanged, so the data still moves. Noting comes first, so a request that fails is listed as
// well.
int counting_rdev_io(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, brevan_bufferdesc *bd,
                     brevan_post_fn post, void *param) {
    int seg = dev == &g_segs[0]->dev ? 0 : dev == &g_segs[1]->dev ? 1 : -1;
    g_issued.push_back({seg, start, count});
    return rdev_io(dev, code, start, count, bd, post, param);
}

class vdev_kernel : public ::testing::Test {
  protected:
    BvTestSysroot root;
    brevan_vDevice *v = nullptr;

    void SetUp() override {
        kbv_test_reset();
        ASSERT_TRUE(kbv_test_lay_out(root, kSan));
        for (const char *u : {"da", "db"}) {
            std::vector<char> img(512 * 1024);
            // The i * 31 part repeats within a block, so the block number is added to tell
            // neighbouring blocks apart, and the second letter of the name to tell the same block
            // of the two disks apart. Block 100 of da starts with 100 + 97 = 197, block 50 of db
            // with 50 + 98 = 148.
            for (size_t i = 0; i < img.size(); ++i) img[i] = char((i * 31 + i / 512 + u[1]) & 0xFF);
            bvtest_write_file(backing(u), std::string(img.begin(), img.end()));
        }
        ASSERT_TRUE(zv_test_start_on_kernel());
        g_issued.clear();
    }
    // Segments go first, then the virtual device, then the module. Only segments on the chain of v
    // are removed here; a test that creates others, such as a control segment, has to remove them
    // itself.
    void TearDown() override {
        if (v) {
            for (brevan_rDevice *s = v->dev.first; s;) {
                // The link is read before the removal, because s must not be touched once it has
                // been removed.
                brevan_rDevice *next = s->next_rdev;
                EXPECT_EQ(0, brevan_remove_srdp(s));
                s = next;
            }
            free_vdev(uint32_t(v->vdev));
        }
        zv_test_stop_ending_module();
    }

    std::string backing(const char *u) const { return root.sub(std::string("/var/san/") + u + ".img"); }
    // Reads the backing file with a separate dd process, so the expected data does not pass
    // through the device layer under test. Both skip and count are in 512-byte blocks of the disk.
    std::string dd(const char *u, uint32_t skip, uint32_t count) const {
        return bvtest_run("dd if=" + backing(u) + " bs=512 skip=" + std::to_string(skip) +
                          " count=" + std::to_string(count) + " status=none");
    }
    std::string file(const char *u) const { return bvtest_read_file(backing(u)); }

    // Device 12: blocks 100..115 of da, then blocks 50..65 of db.
    void make_device() {
        // Both ends are inclusive: 100 to 115 is 16 blocks.
        g_segs[0] = brevan_new_srdp(kGuidA, 100, 115, 512, 1);
        g_segs[1] = brevan_new_srdp(kGuidB, 50, 65, 512, 1);
        ASSERT_TRUE(g_segs[0] && g_segs[1]);
        EXPECT_EQ(8u, g_segs[0]->max_sectors);
        v = new_vdev(12);
        ASSERT_NE(nullptr, v);
        v->devType = VDEV_TYPE_VDISK;
        v->dev.dev.blksize = 512;
        v->entry_dev = &v->dev.dev;
        for (brevan_rDevice *s : g_segs) {
            // Link order sets the address order: virtual blocks 0..15 are da 100..115, and 16..31
            // are db 50..65.
            ASSERT_EQ(0, link_brevan_compound_dev(&v->dev, s));
            s->dev.user_io_func = counting_rdev_io;
        }
        ASSERT_EQ(32u, v->dev.dev.nblk);
        ASSERT_EQ(2, v->dev.childCount);
    }
    std::vector<Issued> issued() {
        std::vector<Issued> r;
        // The copy is made on the event thread, which owns the list, so it cannot overlap with a
        // request being added.
        run_on_event_thread([&] { r = g_issued; });
        return r;
    }
};

TEST_F(vdev_kernel, ReadAndWriteAcrossTheSegmentBoundary) {
    make_device();
    std::vector<char> buf(20 * 512);
    uint8_t sense[16] = {};
    ASSERT_EQ(0, brevan_read_blockdev(&v->dev.dev, 10, 20, buf.data(), sense));
    // Virtual blocks 10..29: six are left in the first segment, and the other 14 start at block 0
    // of the second, where the limit of 8 blocks splits them into 8 and 6.
    EXPECT_EQ(std::vector<Issued>({{0, 10, 6}, {1, 0, 8}, {1, 8, 6}}), issued());
    EXPECT_EQ(dd("da", 110, 6) + dd("db", 50, 14), std::string(buf.begin(), buf.end()));

    std::string da = file("da"), db = file("db");
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = char(i * 7 + 3);
    ASSERT_EQ(0, brevan_write_blockdev(&v->dev.dev, 10, 20, buf.data(), sense));
    // The list is not cleared after the read, so this is three requests for the read and three for
    // the write.
    EXPECT_EQ(6u, issued().size());
    std::string pat(buf.begin(), buf.end());
    da.replace(110 * 512, 6 * 512, pat.substr(0, 6 * 512));
    db.replace(50 * 512, 14 * 512, pat.substr(6 * 512));
    // The whole image is compared, so a stray write outside the range would show too. Comparing
    // inside EXPECT_TRUE keeps a failure from printing both images.
    EXPECT_TRUE(da == file("da")) << "exactly those bytes of da changed";
    EXPECT_TRUE(db == file("db")) << "exactly those bytes of db changed";
    EXPECT_EQ(pat.substr(6 * 512), dd("db", 50, 14));
    // Despite its name the counter holds bytes: 20 blocks give 10240.
    EXPECT_EQ(uint64_t(20 * 512), v->dev.dev.kbWritten);
}

TEST_F(vdev_kernel, MediumErrorNamesTheVirtualDeviceBlock) {
    make_device();
    san_fault f{};
    f.kind = SAN_F_MEDIUM_ERROR;
    f.unit = 1;
    f.path = -1;
    f.lba_first = f.lba_last = 55;  // block 5 of the second segment
    ASSERT_GE(kbv_test_fault(f), 0);
    std::vector<char> buf(20 * 512);
    uint8_t sense[16] = {};
    EXPECT_EQ(0x603, brevan_read_blockdev(&v->dev.dev, 10, 20, buf.data(), sense));
    EXPECT_EQ(3, sense[2]);
    // The information field of the sense data must be in the caller's block numbers: disk block 55
    // is block 5 of the second segment, and the first segment's 16 blocks bring it to 21.
    EXPECT_EQ(21u, load_be32(sense + 3));
    std::string decoded = bvtest_sense_text(sense, sizeof sense);
    EXPECT_NE(std::string::npos, decoded.find("Medium Error")) << decoded;
    EXPECT_NE(std::string::npos, decoded.find("Info fld=0x15 [21]")) << decoded;
}

TEST_F(vdev_kernel, EmptyAndBadRequestsReachNoSegment) {
    make_device();
    std::vector<char> buf(20 * 512);
    brevan_bufferdesc bd{};
    bd.buftype = BV_BUF_FLAT;
    bd.bufptr = buf.data();
    bd.buflen = uint32_t(buf.size());
    brevan_bufferdesc one_short = bd;
    one_short.buflen = 19 * 512;
    // Compared as a difference, since setting up the device may already have caused requests.
    uint64_t before = kbv_test_requests(RDEV_IO);
    uint8_t sense[16];
    EXPECT_EQ(0, brevan_read_blockdev(&v->dev.dev, 0, 0, buf.data(), sense));
    int wrap = 0, short_buf = 0;
    run_on_event_thread([&] {
        // In 32 bits 10 + 0xFFFFFFFF wraps to 9, which would pass a plain check against the 32
        // blocks of the device.
        wrap = READ_BLOCKDEV(&v->dev.dev, 10, 0xFFFFFFFF, &bd, nullptr, nullptr);
        short_buf = READ_BLOCKDEV(&v->dev.dev, 0, 20, &one_short, nullptr, nullptr);
    });
    EXPECT_EQ(-22, wrap);
    EXPECT_EQ(-14, short_buf);
    EXPECT_EQ(before, kbv_test_requests(RDEV_IO));
    EXPECT_TRUE(issued().empty());

    // Virtual block 0 lies in this segment, so the refusal has to show both on the segment itself
    // and through the virtual device.
    srdp_set_disabled(g_segs[0], 1);
    EXPECT_EQ(-6, brevan_read_blockdev(&g_segs[0]->dev, 0, 1, buf.data(), sense));
    EXPECT_EQ(-6, brevan_read_blockdev(&v->dev.dev, 0, 1, buf.data(), sense));
    srdp_set_disabled(g_segs[0], 0);
}

TEST_F(vdev_kernel, ControlSegmentRoundTrip) {
    make_device();
    brevan_rDevice *ctl = brevan_new_srdp(kGuidA, 300, 315, 512, 1);
    ASSERT_NE(nullptr, ctl);
    v->dev.control_dev = v->control_dev = ctl;
    std::vector<char> out(8 * 512), in(8 * 512);
    for (size_t i = 0; i < out.size(); ++i) out[i] = char(i * 11 + 1);
    uint8_t sense[16];
    ASSERT_EQ(0, brevan_write_control(&v->dev.dev, 2, 8, out.data(), sense));
    ASSERT_EQ(0, brevan_read_control(&v->dev.dev, 2, 8, in.data(), sense));
    EXPECT_EQ(out, in);
    // Block 2 of a segment starting at 300 is disk block 302. Checking the file as well catches an
    // offset error that write and read share, which the round trip alone would miss.
    EXPECT_EQ(std::string(out.begin(), out.end()), dd("da", 302, 8));
    // The control segment is not on the chain that TearDown walks, so it is removed here.
    EXPECT_EQ(0, brevan_remove_srdp(ctl));
}

TEST_F(vdev_kernel, SegmentsCombineOnlyWhenTheyJoin) {
    brevan_rDevice *a = brevan_new_srdp(kGuidA, 0, 9, 512, 1), *b = brevan_new_srdp(kGuidB, 10, 19, 512, 1),
                   *gap = brevan_new_srdp(kGuidA, 11, 19, 512, 1),
                   *next = brevan_new_srdp(kGuidA, 10, 19, 512, 1);
    ASSERT_TRUE(a && b && gap && next);
    EXPECT_EQ(-22, brevan_combine_srdp(a, b));    // other disk
    EXPECT_EQ(-22, brevan_combine_srdp(a, gap));  // a block between them
    // A refused merge must leave the first segment as it was, with blocks 0..9.
    EXPECT_EQ(9u, a->endblk);
    EXPECT_EQ(10u, a->dev.nblk);

    brevan_compound_dev cd{};
    ASSERT_EQ(0, link_brevan_compound_dev(&cd, a));
    // Nonzero statistics make it visible that the merge carries them over to the surviving
    // segment.
    next->dev.kbRead = 4096;
    next->dev.readCmd = 3;
    ASSERT_EQ(0, link_brevan_compound_dev(&cd, next));  // merged, and freed
    EXPECT_EQ(1, cd.childCount);
    EXPECT_EQ(20u, cd.dev.nblk);
    EXPECT_EQ(19u, a->endblk);
    EXPECT_EQ(20u, a->dev.nblk);
    EXPECT_EQ(4096u, a->dev.kbRead);
    EXPECT_EQ(3u, a->dev.readCmd);
    // Since b is on another disk it cannot be merged and becomes a second child, although its
    // block numbers follow on.
    ASSERT_EQ(0, link_brevan_compound_dev(&cd, b));
    EXPECT_EQ(2, cd.childCount);
    EXPECT_EQ(b, a->next_rdev);

    int ad = -1, c = -1, s = -1, l = -1;
    // The expected values are the adapter, channel, id and lun of da's path in kSan.
    EXPECT_EQ(0, srdp_get_acsl(a, &ad, &c, &s, &l));
    EXPECT_EQ(3, ad);
    EXPECT_EQ(1, c);
    EXPECT_EQ(4, s);
    EXPECT_EQ(2, l);
    // The merged segment is left out because linking freed it; the count of zero below shows that
    // the kernel side let go of it too.
    for (brevan_rDevice *x : {a, b, gap}) EXPECT_EQ(0, brevan_remove_srdp(x));
    EXPECT_EQ(0, kbv_test_counters().segments);
    int ad2 = 9;
    EXPECT_EQ(-1, srdp_get_acsl(a, &ad2, &c, &s, &l));  // the kernel no longer knows it
    EXPECT_EQ(9, ad2);
}

TEST_F(vdev_kernel, ProcEntryAndFailoverState) {
    make_device();
    build_brevan_proc_dir_device(v, 12);
    EXPECT_NE(nullptr, v->proc_dir.entry);
    EXPECT_EQ(0, access(bv_path("/proc/brevan/12").c_str(), F_OK));
    remove_brevan_proc_dir_device(v);
    EXPECT_NE(0, access(bv_path("/proc/brevan/12").c_str(), F_OK));
    EXPECT_EQ(0, brevan_kernel_is_failover(1));
    EXPECT_EQ(1, kbv_test_failover_state());
}

struct DetachSeen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<int> handles;
    // Waits at most 10 seconds and returns false on timeout. The predicate looks at the stored
    // handles, so a callback that ran before the wait began still counts.
    bool wait_for(size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(10), [&] { return handles.size() >= n; });
    }
};

void on_detach(void *user, kbv_initiator *, int handle) {
    auto *d = static_cast<DetachSeen *>(user);
    std::lock_guard<std::mutex> g(d->mu);
    d->handles.push_back(handle);
    d->cv.notify_all();
}

TEST_F(vdev_kernel, HostAttachmentsAndKernelCallbacks) {
    make_device();
    ASSERT_NE(nullptr, brevan_new_client(v, 7, 3));
    // The initiator keeps a pointer to this object for its callback, so the object has to stay
    // alive until kbv_host_free().
    DetachSeen seen;
    kbv_initiator *ini = kbv_host_new(KBV_TRANSPORT_ISCSI, on_detach, &seen);
    ASSERT_NE(nullptr, ini);
    // Only client 7 was registered on device 12, so client 8 is refused with -13, while a device
    // number that does not exist gives -6.
    EXPECT_EQ(-13, kbv_host_attach(ini, 12, 8, 1, 0, 0, 0, 0));
    EXPECT_EQ(-6, kbv_host_attach(ini, 99, 7, 1, 0, 0, 0, 0));
    int h = kbv_host_attach(ini, 12, 7, 1, 0, 0, 0, 0);
    ASSERT_GT(h, 0);
    brevan_t *a = get_attachment_from_handle(h);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(kbv_host_token(ini), a->attach.detach_callback);
    EXPECT_EQ(1, v->attached);

    // The kernel's callback token goes back to the kernel, which tells its initiator.
    EXPECT_EQ(0, brevan_vdev_detach(h));
    ASSERT_TRUE(seen.wait_for(1));
    EXPECT_EQ(h, seen.handles[0]);
    EXPECT_EQ(1u, kbv_test_requests(KBV_DETACH_CALLBACK));
    EXPECT_EQ(0, v->attached);

    ASSERT_GT(kbv_host_attach(ini, 12, 7, 1, 0, 0, 0, 0), 0);
    // The result is the number of attachments released, here the single one made just above.
    EXPECT_EQ(1, kbv_host_detach_all(ini));
    EXPECT_EQ(0, v->attached);
    ASSERT_GT(kbv_host_attach(ini, 12, 7, 1, 0, 0, 0, 0), 0);
    EXPECT_EQ(0, kbv_host_detach(ini, true));
    EXPECT_EQ(0, v->attached);
    EXPECT_EQ(1u, seen.handles.size());  // quiet releases tell nobody
    kbv_host_free(ini);
}

}  // namespace
