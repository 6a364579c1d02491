// The pass-through node through the node wrappers only, checked with sg3-utils' decoders, dd and cmp,
// the kernel headers' _IOC and a second process.
#include <linux/ioctl.h>
#include <thread>

#include "kbv_conf.h"
#include "san_nodes.h"

namespace {

std::string peer() {
    return SAN_NODE_PEER;
}

const std::vector<uint8_t> kInq = {0x12, 0, 0, 0, 96, 0};
const std::vector<uint8_t> kVpd83 = {0x12, 1, 0x83, 0, 255, 0};

class qscsi : public SanNodesTest {};

TEST_F(qscsi, IdentityByAddressAndByGuidDecodesWithSgUtils) {
    for (int form = 0; form < 2; ++form) {
        SCOPED_TRACE(form ? "GUID form" : "address form");
        PtResult r = form ? pt_guid(kNodeGuid0, kInq, 96) : pt_addr(1, 0, 0, 0, kInq, 96);
        ASSERT_EQ(0, r.rc);
        EXPECT_EQ(0, r.error);
        EXPECT_EQ(0u, r.sense_count);
        std::string t = bvtest_run("sg_inq --inhex=" + bvtest_hexfile(root.sub("/tmp/inq.hex"), r.data.data(), 96));
        EXPECT_NE(std::string::npos, t.find("Vendor identification: ARRAYCO")) << t;
        EXPECT_NE(std::string::npos, t.find("Product identification: RAID LUN")) << t;
        r = form ? pt_guid(kNodeGuid0, kVpd83, 255) : pt_addr(1, 0, 0, 0, kVpd83, 255);
        ASSERT_EQ(0, r.rc);
        size_t n = 4 + (r.data[2] << 8 | r.data[3]);
        ASSERT_LT(n, 255u);
        // The rest of the data-in area stays zero.
        EXPECT_EQ(std::vector<uint8_t>(255 - n, 0), std::vector<uint8_t>(r.data.begin() + long(n), r.data.end()));
        t = bvtest_run("sg_vpd --inhex=" + bvtest_hexfile(root.sub("/tmp/vpd.hex"), r.data.data(), n));
        EXPECT_NE(std::string::npos, t.find("0x600a0b8000112233445566778899aabb")) << t;
        EXPECT_NE(std::string::npos, t.find("Relative target port: 0x1")) << t;
    }
}

TEST_F(qscsi, ReadAndWriteMatchTheBackingFile) {
    // WRITE(10) through the node lands where dd finds it; READ(10) brings back what dd put there.
    std::vector<uint8_t> out(4 * 512);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 7 + 3);
    PtResult w = pt_addr(1, 0, 0, 0, bvtest_rw10(0x2A, 100, 4), 0, out);
    ASSERT_EQ(0, w.rc);
    EXPECT_EQ(0, w.error);
    EXPECT_EQ(std::string(out.begin(), out.end()), dd("d0", 100, 4));

    std::string mark(512, 'M');
    bvtest_write_file(root.sub("/tmp/mark.bin"), mark);
    bvtest_run("dd if=" + root.sub("/tmp/mark.bin") + " of=" + backing("d1") + " bs=512 seek=9 conv=notrunc status=none");
    PtResult r = pt_guid(kNodeGuid1, bvtest_rw10(0x28, 9, 1), 512);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(mark, std::string(r.data.begin(), r.data.end()));

    // A second process writes through its own node; this one reads it back, and so does dd.
    int rc = 0;
    std::string o = bvtest_run(peer() + " write 1 0 0 1 20 a5 3", &rc);
    ASSERT_EQ(0, rc) << o;
    r = pt_addr(1, 0, 0, 1, bvtest_rw10(0x28, 20, 3), 3 * 512);
    EXPECT_EQ(std::string(3 * 512, '\xa5'), std::string(r.data.begin(), r.data.end()));
    EXPECT_EQ(std::string(3 * 512, '\xa5'), dd("d1", 20, 3));
}

TEST_F(qscsi, SenseStatusAndMissingDevices) {
    int ua = fault({SAN_F_UNIT_ATTENTION, unit("d0"), -1, 0, UINT64_MAX, 1});
    ASSERT_GT(ua, 0);
    PtResult r = pt_addr(1, 0, 0, 0, {0, 0, 0, 0, 0, 0}, 0);
    ASSERT_EQ(0, r.rc);   // carried out, whatever its SCSI outcome
    EXPECT_EQ(18u, r.sense_count);
    EXPECT_EQ(8, r.driver);
    EXPECT_EQ(1, r.target);
    EXPECT_EQ(0, r.host);
    EXPECT_EQ(int32_t(8 << 24 | 2), r.error);
    std::string t = bvtest_sense_text(r.sense.data(), r.sense_count);
    EXPECT_NE(std::string::npos, t.find("Unit Attention")) << t;
    EXPECT_NE(std::string::npos, t.find("Power on, reset, or bus device reset occurred")) << t;

    // Path down: host status 1 and no sense, which is not "no such device".
    fault({SAN_F_PATH_DOWN, unit("d0"), 0, 0, UINT64_MAX, 1});
    r = pt_addr(1, 0, 0, 0, kInq, 96);
    EXPECT_EQ(0, r.rc);
    EXPECT_EQ(1, r.host);
    EXPECT_EQ(0u, r.sense_count);
    EXPECT_EQ(int32_t(1 << 16), r.error);

    // A bus reset on a command that completed: the host status comes with GOOD and error word 0.
    san_fault reset{SAN_F_HOST_STATUS, unit("d0"), -1, 0, UINT64_MAX, 1};
    reset.status = 8;
    fault(reset);
    r = pt_addr(1, 0, 0, 0, kInq, 96);
    EXPECT_EQ(0, r.error);
    EXPECT_EQ(8, r.host);
    EXPECT_EQ('A', r.data[8]);

    // Unknown GUID, unknown address, a detached path: error word -6, no sense, ioctl 0.
    const uint8_t unknown[16] = {0xde, 0xad};
    struct {
        const char *what;
        PtResult r;
    } none[] = {
        {"unknown GUID", pt_guid(unknown, kInq, 96)},
        {"unknown address", pt_addr(3, 0, 0, 0, kInq, 96)},
        {"detached path", pt_addr(1, 0, 5, 0, kInq, 96)},
    };
    for (auto &n : none) {
        EXPECT_EQ(0, n.r.rc) << n.what;
        EXPECT_EQ(-6, n.r.error) << n.what;
        EXPECT_EQ(0u, n.r.sense_count) << n.what;
        EXPECT_EQ(0, n.r.host | n.r.target | n.r.driver) << n.what;
    }
}

TEST_F(qscsi, RequestNumbersAndBadRecords) {
    // The request number is the kernel headers' _IOC for sizes that fit its size field.
    for (size_t s : {100u, 104u, 612u, 16383u}) EXPECT_EQ(_IOC(_IOC_READ | _IOC_WRITE, 0, 42, s), pt_request(s)) << s;
    EXPECT_EQ(pt_request(612), kqscsi_request(612));

    // 100 + 1 MiB: the size spills into the type byte and the command runs.
    std::vector<uint8_t> out(1 << 20, 0x5C);
    std::vector<uint8_t> rec = addr_record(1, 0, 0, 0, bvtest_rw10(0x2A, 2048, 2048), out, 0);
    ASSERT_EQ(0x40u, (pt_request(rec.size()) >> 8) & 0xFF);
    PtResult r = pt_send(rec);
    ASSERT_EQ(0, r.rc);
    EXPECT_EQ(0, r.error);
    EXPECT_EQ(std::string(out.begin(), out.end()), dd("d0", 2048, 2048));

    // Records that fail a check run nothing: the command log stays empty.
    san_log_enable(san(), true);
    std::vector<uint8_t> inq = addr_record(1, 0, 0, 0, kInq, {}, 96);
    std::vector<uint8_t> bad_sig = inq, bad_hdr = inq, long_cdb = inq, no_cdb = inq, both = addr_record(1, 0, 0, 0, kInq, std::vector<uint8_t>(96), 0);
    store_le32(&bad_sig[0], 0xA38E2920);
    store_le32(&bad_hdr[4], 104);
    store_le32(&long_cdb[28], 17);
    store_le32(&no_cdb[28], 0);
    store_le32(&both[20], 96);
    std::vector<uint8_t> short_guid = guid_record(kNodeGuid0, kInq, {}, 96);
    store_le32(&short_guid[32], 200);
    struct {
        const char *what;
        std::vector<uint8_t> rec;
        unsigned long req;
        int want;
    } bad[] = {
        {"size larger than the record needs", inq, pt_request(inq.size() + 4), -EINVAL},
        {"size smaller than the record needs", inq, pt_request(inq.size() - 4), -EINVAL},
        {"signature", bad_sig, 0, -EINVAL},
        {"header size of the other form", bad_hdr, 0, -EINVAL},
        {"17-byte CDB", long_cdb, 0, -EINVAL},
        {"no CDB", no_cdb, 0, -EINVAL},
        {"data both ways", both, 0, -EINVAL},
        {"data-in beyond the record", short_guid, 0, -EINVAL},
        {"write-only direction", inq, pt_request(inq.size()) & ~0x80000000UL, -EINVAL},
        {"other command number", inq, pt_request(inq.size()) + 1, -ENOTTY},
    };
    for (auto &b : bad) EXPECT_EQ(b.want, pt_send(b.rec, b.req).rc) << b.what;
    EXPECT_TRUE(san_log_take(san()).empty());
    // A good record is logged with its unit, path, CDB and lengths.
    ASSERT_EQ(0, pt_send(inq).rc);
    auto log = san_log_take(san());
    ASSERT_EQ(1u, log.size());
    EXPECT_EQ(unit("d0"), log[0].unit);
    EXPECT_EQ(0, log[0].path);
    EXPECT_EQ(kInq, log[0].cdb);
    EXPECT_EQ(0u, log[0].dataout_len);
    EXPECT_EQ(96u, log[0].datain_len);
}

TEST_F(qscsi, MaximumTransferFollowsTheSetting) {
    std::string xml = kNodesSan;
    struct {
        const char *setting;
        uint32_t answer;
    } cases[] = {{"qscsi_max_sectors=\"100\" ", 51304}, {"", 524392}, {"qscsi_max_sectors=\"4096\" ", 2097256}};
    for (auto &c : cases) {
        std::string x = xml;
        x.replace(x.find("<kernel ") + 8, 0, c.setting);
        lay_out(x);
        uint8_t q[12];
        store_le32(q, 0xA38E292E);
        store_le32(q + 4, 12);
        store_le32(q + 8, 0);
        int fd = bv_open("/dev/bvdev/kqscsi", O_RDWR);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(0, bv_ioctl(fd, 0xC00C002AUL, q)) << strerror(errno);
        EXPECT_EQ(c.answer, load_le32(q + 8)) << c.setting;
        store_le32(q + 4, 16);
        EXPECT_EQ(-1, bv_ioctl(fd, 0xC00C002AUL, q));
        EXPECT_EQ(EINVAL, errno);
        store_le32(q, 0xA38E292C);
        store_le32(q + 4, 12);
        EXPECT_EQ(-1, bv_ioctl(fd, 0xC00C002AUL, q));
        bv_close(fd);
    }
}

TEST_F(qscsi, GuidFormFollowsThePathMapOfAnotherProcess) {
    auto serial = [](PtResult r) {
        return r.error ? std::to_string(r.error) : std::string(r.data.begin() + 4, r.data.begin() + 4 + r.data[3]);
    };
    const std::vector<uint8_t> vpd80 = {0x12, 1, 0x80, 0, 64, 0};
    const uint8_t fresh[16] = {0xF0, 0xF1, 0xF2, 0xF3};
    // No store: the description's GUIDs.
    EXPECT_EQ("S1", serial(pt_guid(kNodeGuid1, vpd80, 64)));
    EXPECT_EQ("-6", serial(pt_guid(fresh, vpd80, 64)));

    // Another process loads the kernel module and remaps d1's path and d0's first path.
    int rc = 0;
    std::string o = bvtest_run(peer() + " remap 1 0 0 1 " + bvtest_hex(fresh, 16) + " remap 1 0 0 0 none", &rc);
    ASSERT_EQ(0, rc) << o;
    EXPECT_NE(std::string::npos, bvtest_read_file(root.sub("/var/lib/kbv/pathmap")).find("1:0:0:1 f0f1f2f3")) << o;
    EXPECT_EQ("S1", serial(pt_guid(fresh, vpd80, 64)));
    EXPECT_EQ("-6", serial(pt_guid(kNodeGuid1, vpd80, 64)));
    // d0 is now served by its second path only (relative port 2).
    PtResult r = pt_guid(kNodeGuid0, kVpd83, 255);
    ASSERT_EQ(0, r.error);
    std::string t = bvtest_run("sg_vpd --inhex=" + bvtest_hexfile(root.sub("/tmp/vpd.hex"), r.data.data(),
                                                                  4 + (r.data[2] << 8 | r.data[3])));
    EXPECT_NE(std::string::npos, t.find("Relative target port: 0x2")) << t;
}

TEST_F(qscsi, OneSanForEveryFrontEndOfTheProcess) {
    // A reservation taken through the node holds against request 36 of the kernel stand-in, and a fault
    // injected through the module's surface is seen by the node.
    ASSERT_EQ(0, pt_addr(1, 0, 0, 0, {0x16, 0, 0, 0, 0, 0}, 0).error);
    int ctl = bv_open("/dev/kbvioctl", O_RDWR);
    ASSERT_GE(ctl, 0) << strerror(errno);
    std::vector<uint8_t> buf(sizeof(ioctl_exec_scsi) + 96, 0);
    auto *x = reinterpret_cast<ioctl_exec_scsi *>(buf.data());
    x->signature = KBV_EXEC_SCSI_SIGNATURE;
    x->struct_size = sizeof *x;
    x->adapter = 2;
    x->cmdlen = 10;
    memcpy(x->command, bvtest_rw10(0x28, 0, 1).data(), 10);
    x->buflen_recv = 96;
    x->buflen_alloc = uint32_t(buf.size());
    ASSERT_EQ(0, bv_ioctl(ctl, KBV_ALIAS_REQ(KBV_NR_EXEC_SCSI, buf.size()), buf.data()));
    EXPECT_EQ(0x18 >> 1, x->target_status);
    san_fault nr{SAN_F_NOT_READY, unit("d1"), -1, 0, UINT64_MAX, 1};
    ASSERT_GT(kbv_test_fault(nr), 0);
    PtResult r = pt_addr(1, 0, 0, 1, {0, 0, 0, 0, 0, 0}, 0);
    EXPECT_EQ("2/04/01", bvtest_sense_kcq(r.sense.data()));
    bv_close(ctl);
}

TEST_F(qscsi, OpensFailOnDemandAndAreCounted) {
    kbv_qscsi_test_fail_opens(2, EBUSY);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(-1, bv_open("/dev/bvdev/kqscsi", O_RDWR));
        EXPECT_EQ(EBUSY, errno);
    }
    EXPECT_EQ(0, pt_addr(1, 0, 0, 0, kInq, 96).rc);
    EXPECT_EQ(3u, kbv_qscsi_test_opens());
    // Without its node file (the module not loaded) the node does not open.
    unlink(root.sub("/dev/bvdev/kqscsi").c_str());
    EXPECT_EQ(-ENOENT, pt_addr(1, 0, 0, 0, kInq, 96).rc);
}

TEST_F(qscsi, ParallelCommandsOfThreadsAndAnotherProcess) {
    // Threads write and read back their own blocks through the node by address and by GUID while another
    // process writes through its own; nobody's data is mixed with anybody else's.
    const int kThreads = 4, kRounds = 25;
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                uint32_t lba = uint32_t(1000 + t * 100 + i);
                std::vector<uint8_t> out(512, uint8_t(t * 16 + i));
                PtResult w = t % 2 ? pt_guid(kNodeGuid0, bvtest_rw10(0x2A, lba, 1), 0, out)
                                   : pt_addr(2, 0, 0, 0, bvtest_rw10(0x2A, lba, 1), 0, out);
                PtResult r = pt_addr(1, 0, 0, 0, bvtest_rw10(0x28, lba, 1), 512);
                bad[size_t(t)] += w.rc || w.error || r.rc || r.error || r.data != out;
            }
        });
    }
    int rc = 0;
    std::string o = bvtest_run(peer() + " write 1 0 0 0 3000 5a 64", &rc);
    for (auto &t : ts) t.join();
    EXPECT_EQ(0, rc) << o;
    EXPECT_EQ(std::vector<int>(kThreads, 0), bad);
    EXPECT_EQ(std::string(64 * 512, 'Z'), dd("d0", 3000, 64));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(std::string(512, char(t * 16 + kRounds - 1)), dd("d0", 1000 + t * 100 + kRounds - 1, 1));
}

TEST_F(qscsi, TornWriteLeavesTheBlocksBeforeTheFault) {
    const uint32_t L = 40;
    std::string before(8 * 512, 'o'), after(8 * 512, 'n');
    bvtest_write_file(root.sub("/tmp/before.bin"), before);
    bvtest_run("dd if=" + root.sub("/tmp/before.bin") + " of=" + backing("d0") + " bs=512 seek=" + std::to_string(L) +
               " conv=notrunc status=none");
    san_fault torn{SAN_F_MEDIUM_ERROR, unit("d0"), -1, L + 3, L + 3, 1};
    torn.torn = true;
    fault(torn);
    PtResult r = pt_addr(1, 0, 0, 0, bvtest_rw10(0x2A, L, 8), 0, std::vector<uint8_t>(after.begin(), after.end()));
    ASSERT_EQ(0, r.rc);
    EXPECT_NE(0, r.error);
    EXPECT_EQ("3/0c/00", bvtest_sense_kcq(r.sense.data()));
    EXPECT_EQ(L + 3, load_be32(&r.sense[3]));
    EXPECT_EQ(0xF0, r.sense[0]);   // information field valid
    bvtest_write_file(root.sub("/tmp/want.bin"), after.substr(0, 3 * 512) + before.substr(3 * 512));
    int rc = 0;
    std::string o = bvtest_run("cmp -n 4096 " + root.sub("/tmp/want.bin") + " " + backing("d0") + " 0 " +
                                   std::to_string(L * 512),
                               &rc);
    EXPECT_EQ(0, rc) << o;
}

}  // namespace
