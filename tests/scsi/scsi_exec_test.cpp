// SCSI commands of host initiators on virtual disks, through the kernel stand-in's host side: attach,
// commands with data in and out, and what the backing file holds afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "blockdev.h"
#include "brevan_ioctl.h"
#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvtest_sysroot.h"
#include "evt_testutil.h"
#include "kbv_host.h"
#include "kbv_test.h"
#include "memmgr.h"
#include "san.h"
#include "scsi_check.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vdev_exec_tle.h"
#include "vtl_upcall.h"

namespace {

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
constexpr uint32_t kFirst = 8, kBlocks = 4096, kDev = 21;

std::vector<uint8_t> g_std_inq;
const uint8_t *test_inq_source(brevan_vDevice *, int code) { return code == -1 ? g_std_inq.data() : nullptr; }

struct Cmd {
    std::vector<uint8_t> cdb;
};

class scsi_exec : public ::testing::Test {
  protected:
    BvTestSysroot root;
    brevan_vDevice *v = nullptr;
    brevan_rDevice *seg = nullptr;
    kbv_initiator *host = nullptr, *reader = nullptr;
    int h = -1, hr = -1;

    void SetUp() override {
        kbv_test_reset();
        write(root.sub("/etc/san.xml"), kSan);
        san_desc d;
        std::string err;
        ASSERT_EQ(0, san_desc_load(san_desc_path(), &d, &err, true)) << err;
        std::vector<char> img(4 << 20);
        for (size_t i = 0; i < img.size(); ++i) img[i] = char((i * 13 + i / 512) & 0xFF);
        write(backing(), std::string(img.begin(), img.end()));
        write(root.sub("/dev/kbvioctl"), "");
        write(root.sub("/dev/kbvupcall"), "");
        qln_memmgr_init();
        ASSERT_EQ(0, brevan_rdev_startup());
        ASSERT_EQ(0, brevan_init_table());
        ASSERT_EQ(0, init_attachments());
        ASSERT_EQ(0, qln_startup_evtmgr());
        get_callback_pid();
        ASSERT_EQ(0, brevan_vdevexec_startup());
        ASSERT_EQ(0, brevan_ctl_open());
        ASSERT_EQ(0, init_vtl_upcallcall());

        g_std_inq.assign(36, 0);
        g_std_inq[2] = 5, g_std_inq[3] = 2, g_std_inq[4] = 31;
        memcpy(&g_std_inq[8], "QUELAN  VIRTUAL-DISK    0001", 28);
        vdisk_set_inquiry_source(test_inq_source);

        seg = brevan_new_srdp(kGuid, kFirst, kFirst + kBlocks - 1, 512, 1);
        ASSERT_NE(nullptr, seg);
        v = new_vdev(kDev);
        ASSERT_NE(nullptr, v);
        v->devType = VDEV_TYPE_VDISK;
        v->dev.dev.blksize = 512;
        v->entry_dev = &v->dev.dev;
        v->persistent_resv_by_dev = 1;
        ASSERT_EQ(0, link_brevan_compound_dev(&v->dev, seg));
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
    void TearDown() override {
        if (host) kbv_host_detach(host, true), kbv_host_free(host);
        if (reader) kbv_host_detach(reader, true), kbv_host_free(reader);
        if (seg) {
            EXPECT_EQ(0, brevan_remove_srdp(seg));
        }
        if (v) free_vdev(kDev);
        vdisk_set_inquiry_source(nullptr);
        vtl_upcall_shutdown(nullptr);
        kbv_test_reset();
        int st = -1;
        EXPECT_TRUE(vtl_upcall_wait_end(10000, &st));
        brevan_ctl_close();
        qln_shutdown_evtmgr();
        brevan_vdevexec_shutdown();
        shutdown_attachments();
        brevan_rdev_cleanup();
    }

    static void write(const std::string &p, const std::string &text) {
        bv_mkparents(p);
        std::ofstream(p, std::ios::binary) << text;
    }
    std::string backing() const { return root.sub("/var/san/da.img"); }
    // The device's blocks as the backing file holds them.
    std::string disk(uint32_t skip, uint32_t count) const {
        return bvtest_read_file(backing()).substr((kFirst + skip) * 512, count * 512);
    }
    // md5sum of the same blocks, read by dd.
    std::string dd_md5(uint32_t skip, uint32_t count) const {
        std::string out = scsi_run("dd if=" + backing() + " bs=512 skip=" + std::to_string(kFirst + skip) +
                                   " count=" + std::to_string(count) + " status=none | md5sum");
        return out.substr(0, 32);
    }

    kbv_host_result exec(kbv_initiator *ini, std::vector<uint8_t> cdb, const void *out = nullptr,
                         uint32_t out_len = 0, void *in = nullptr, uint32_t in_len = 0) {
        kbv_host_result r{};
        EXPECT_EQ(0, kbv_host_exec_sync(ini, cdb.data(), uint32_t(cdb.size()), out, out_len, in, in_len, &r));
        return r;
    }
    static std::vector<uint8_t> rw10(uint8_t op, uint32_t lba, uint16_t count) {
        std::vector<uint8_t> c(10, 0);
        c[0] = op;
        store_be32(c.data() + 2, lba);
        store_be16(c.data() + 7, count);
        return c;
    }
};

// Sense key, ASC and ASCQ of a CHECK CONDITION.
std::string sense_of(const kbv_host_result &r) {
    if (r.scsi_status != 2 || r.sense_len < 14) return "status " + std::to_string(r.scsi_status);
    char b[32];
    snprintf(b, sizeof b, "%x/%02x/%02x", r.sense[2] & 0xF, r.sense[12], r.sense[13]);
    return b;
}

TEST_F(scsi_exec, IdentifyAndCapacity) {
    uint8_t inq[96] = {};
    kbv_host_result r = exec(host, {0x12, 0, 0, 0, 96, 0}, nullptr, 0, inq, sizeof inq);
    ASSERT_EQ(0, r.scsi_status) << sense_of(r);
    EXPECT_EQ(36u, r.data_in_len);
    std::string out = scsi_run("sg_inq --inhex=" + scsi_hexfile(root.sub("/tmp/inq.hex"), inq, r.data_in_len));
    EXPECT_NE(std::string::npos, out.find("VIRTUAL-DISK")) << out;

    uint8_t cap[8] = {};
    r = exec(host, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, nullptr, 0, cap, sizeof cap);
    ASSERT_EQ(0, r.scsi_status) << sense_of(r);
    EXPECT_EQ(kBlocks - 1, load_be32(cap));
    EXPECT_EQ(512u, load_be32(cap + 4));

    r = exec(host, {0x00, 0, 0, 0, 0, 0});
    EXPECT_EQ(0, r.scsi_status);
}

TEST_F(scsi_exec, WriteThenReadReachesTheBackingFile) {
    for (uint32_t blocks : {8u, 2048u}) {  // 2048 blocks: a record above the standing fetch buffer
        std::vector<uint8_t> pat(blocks * 512), back(pat.size());
        for (size_t i = 0; i < pat.size(); ++i) pat[i] = uint8_t(i * 7 + blocks);
        kbv_host_result r = exec(host, rw10(0x2A, 100, uint16_t(blocks)), pat.data(), uint32_t(pat.size()));
        ASSERT_EQ(0, r.scsi_status) << blocks << " " << sense_of(r);
        r = exec(host, rw10(0x28, 100, uint16_t(blocks)), nullptr, 0, back.data(), uint32_t(back.size()));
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

    r = exec(host, rw10(0x28, kBlocks - 1, 1), nullptr, 0, buf.data(), 512);
    EXPECT_EQ(0, r.scsi_status) << sense_of(r);
    r = exec(host, rw10(0x28, kBlocks, 1), nullptr, 0, buf.data(), 512);
    EXPECT_EQ("5/21/00", sense_of(r));
    r = exec(host, rw10(0x28, 0, 2), nullptr, 0, buf.data(), 512);
    EXPECT_EQ(-14, r.raw_status) << "buffer shorter than the blocks";
}

TEST_F(scsi_exec, WriteWithoutWriteAccessIsDataProtect) {
    std::string before = disk(0, 8);
    std::vector<uint8_t> pat(8 * 512, 0x5A);
    kbv_host_result r = exec(reader, rw10(0x2A, 0, 8), pat.data(), uint32_t(pat.size()));
    EXPECT_EQ("7/27/82", sense_of(r));
    EXPECT_NE(std::string::npos, scsi_sense_text(r.sense, r.sense_len).find("Data Protect"))
        << scsi_sense_text(r.sense, r.sense_len);
    EXPECT_EQ(before, disk(0, 8));
}

TEST_F(scsi_exec, KernelRefusalsCompleteThroughTheErrorRecord) {
    std::vector<uint8_t> cdb17(17, 0);
    kbv_host_result r = exec(host, cdb17);
    EXPECT_EQ(-22, r.raw_status);
    EXPECT_EQ(0, v->exec_cmdsout.load());
}

}  // namespace
