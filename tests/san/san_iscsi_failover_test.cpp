// The I/O core's path failover across two portals of one array: a disk on a tgtd LUN with one path per
// portal, in one group under the alias manager. When one portal goes away, the segment read that meets
// it fails over to the path of the other portal and completes; the dead path leaves the GUID.
#include <condition_variable>
#include <memory>

#include "bv_clock.h"
#include "ipc_testkit.h"
#include "qlnalias_fixture.h"
#include "san_rig.h"

namespace {

const uint8_t kGuid[16] = {0x51, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                           0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

struct ReadDone {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    uint32_t status = 0;
    uint8_t buf[512] = {};
};
void read_done(brevan_command_result *r) {
    auto *d = static_cast<ReadDone *>(r->user_param);
    uint32_t status = r->status;
    free(r);
    std::lock_guard<std::mutex> g(d->m);  // notified under the lock: the waiter may end d at once
    d->status = status;
    d->done = true;
    d->cv.notify_all();
}

class SanIscsiFailover : public AliasFixture {
  protected:
    BvTestClock clock;
    std::unique_ptr<FakeMgtd> mgtd;
    std::unique_ptr<SanRigTgtd> tgt;
    std::unique_ptr<SanRigPortal> a, b;

    void SetUp() override {
        AliasFixture::SetUp();
        std::string why;
        if (!san_rig_privileged(&why)) GTEST_SKIP() << why;
        bv_mkdirs(root.sub("/var/img"));
        tgt = std::make_unique<SanRigTgtd>(root.sub("/var/img/lun.img"), 1 << 20);
        ASSERT_TRUE(tgt->ok()) << tgt->why();
        a = std::make_unique<SanRigPortal>(tgt->port());
        b = std::make_unique<SanRigPortal>(tgt->port());
        ASSERT_TRUE(a->ok() && b->ok());
        mgtd = std::make_unique<FakeMgtd>(root.sub("/tmp/mgtd.log"), std::vector<std::string>{});
        ASSERT_TRUE(mgtd->started());
        std::string xml = "<san><disk name=\"arr\" guid=\"" + bvtest_hex(kGuid, 16) + "\"><iscsi portal=\"" +
                          a->portal() + "\" target=\"" + tgt->iqn() +
                          "\" lun=\"1\" initiator=\"iqn.2026-01.test.san:core\"/>"
                          "<path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/>"
                          "<path adapter=\"2\" channel=\"0\" id=\"0\" lun=\"0\" portal=\"" + b->portal() + "\"/>"
                          "</disk></san>";
        start_alias(xml.c_str(), true);
    }
    void TearDown() override {
        AliasFixture::TearDown();
        mgtd.reset();
    }
    void pump() override { clock.advance_us(1000); }

    uint32_t read(const brevan_rDevice &seg) {
        ReadDone d;
        brevan_rdev_io_req r;
        memset(&r, 0, sizeof r);
        r.usermode_post = read_done;
        r.usermode_param = &d;
        r.sSrdpDev = seg;
        r.operation = BV_OP_READ;
        r.num_sectors = 1;
        r.bufdescr = flat(d.buf, 512, true);
        r.pSrdpPtr = const_cast<brevan_rDevice *>(&seg);
        r.buffer_num = -1;
        EXPECT_EQ(0, io(RDEV_IO, &r));
        std::unique_lock<std::mutex> g(d.m);
        // The alias manager's waits run on the test clock: move it while the read is under way.
        for (int i = 0; i < 20000 && !d.done; ++i) {
            g.unlock();
            clock.advance_us(1000);
            g.lock();
            d.cv.wait_for(g, std::chrono::milliseconds(1), [&] { return d.done; });
        }
        return d.done ? d.status : ~0u;
    }
};

TEST_F(SanIscsiFailover, AReadFailsOverToThePathOfTheOtherPortal) {
    auto rec = assign(kGuid, {{{1, 0, 0, 0}, {2, 0, 0, 0}}});
    ASSERT_EQ(0, brevan_ioctl(14, rec.data(), int(rec.size())));
    brevan_rDevice seg = new_srdp(kGuid, 0, 2047);
    EXPECT_EQ(0u, read(seg));
    a->cut();
    EXPECT_EQ(0u, read(seg));  // failed on portal a, retried on portal b
    EXPECT_EQ("none", kernel_serves(1, 0, 0, 0));
    EXPECT_EQ(bvtest_hex(kGuid, 16), kernel_serves(2, 0, 0, 0));
    EXPECT_EQ(0u, read(seg));
}

}  // namespace
