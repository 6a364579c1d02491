// A disk on a tgtd LUN reached through two portals, one path each, under the kernel stand-in: when one
// portal goes away its segment I/O fails with the path-down host status, and once the path map takes
// the failed path out of the GUID (what the alias manager does on that error) the I/O goes on through
// the other portal.
#include "kbv_fixture.h"
#include "san_rig.h"

namespace {

using SanIscsiPaths = KbvFixture;

const kbv_up_rdev_io &rdev_up(const KbvRec &r) {
    return *reinterpret_cast<const kbv_up_rdev_io *>(r.b.data());
}

// A command on one path through the process's SAN (the one the kernel stand-in runs on).
san_status on_path(int path, std::vector<uint8_t> cdb) {
    san_status st;
    san_io io;
    san_exec(san_process().get(), 0, path, cdb.data(), uint32_t(cdb.size()), io, &st);
    return st;
}

TEST_F(SanIscsiPaths, SegmentIoFailsOverBetweenTheArraysTwoPortals) {
    std::string why;
    if (!san_rig_privileged(&why)) GTEST_SKIP() << why;
    bv_mkdirs(root.sub("/var/img"));
    SanRigTgtd tgt(root.sub("/var/img/lun.img"), 1 << 20);
    ASSERT_TRUE(tgt.ok()) << tgt.why();
    SanRigPortal a(tgt.port()), b(tgt.port());
    ASSERT_TRUE(a.ok() && b.ok());
    std::string xml = "<san><kernel fetch_wake_ms=\"1000\"/><disk name=\"d0\" guid=\"6a0b1c2d3e4f50617283940a1b2c3d4e\">"
                      "<iscsi portal=\"" + a.portal() + "\" target=\"" + tgt.iqn() +
                      "\" lun=\"1\" initiator=\"iqn.2026-01.test.san:core\"/>"
                      "<path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/>"
                      "<path adapter=\"2\" channel=\"0\" id=\"0\" lun=\"0\" portal=\"" + b.portal() + "\"/>"
                      "</disk></san>";
    start(xml.c_str());
    // Each path's first command meets the array's power-on unit attention.
    for (int p : {0, 1}) {
        for (int i = 0; i < 3 && on_path(p, {0, 0, 0, 0, 0, 0}).scsi_status != 0; ++i) {
        }
        EXPECT_EQ(0, on_path(p, {0, 0, 0, 0, 0, 0}).scsi_status) << p;
    }
    brevan_rDevice seg = new_srdp(kGuid0, 0, 2047);
    std::vector<uint8_t> out(4096), in(4096);
    for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(i * 13 + 5);
    ASSERT_EQ(0, rdev(seg, BV_OP_WRITE, 8, 8, flat(out.data(), 4096, false)));
    EXPECT_EQ(0u, rdev_up(fetch_one()).cres.status);

    a.cut();
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 8, 8, flat(in.data(), 4096, true)));
    KbvRec down = fetch_one();
    EXPECT_EQ(UP_RDEV_IO_ERROR, down.type());
    EXPECT_EQ(1, rdev_up(down).cres.host_status);

    // Taking the failed path out of the GUID leaves the other one serving it.
    modify_pdev_guid mg{1, 0, 0, 0, {}};
    memset(mg.pdev_guid, 0xFF, 16);
    ASSERT_EQ(0, io(KBV_ALIAS_REQ(KBV_NR_MODIFY_PDEV_GUID, sizeof mg), &mg));
    ASSERT_EQ(0, rdev(seg, BV_OP_READ, 8, 8, flat(in.data(), 4096, true)));
    EXPECT_EQ(0u, rdev_up(fetch_one()).cres.status);
    EXPECT_EQ(out, in);
    brevan_srdp_acsl_req acsl{seg.kern_srdp_ptr, 0, 0, 0, 0};
    ASSERT_EQ(0, io(KBV_GET_SRDP_ACSL, &acsl));
    EXPECT_EQ(2, acsl.a);
    // The blocks are on the array's file.
    EXPECT_EQ(std::string(out.begin(), out.end()), bvtest_read_file(tgt.image()).substr(8 * 512, 4096));
}

}  // namespace
