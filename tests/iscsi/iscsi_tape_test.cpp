// An emulated drive holding a tape, served by the iSCSI target in this process, and libiscsi
// initiators: the drive's identity as libiscsi's tools decode it, a READ POSITION queued behind a
// write still waiting for its data, a short read's data, sense and residual, and the largest
// variable block WRITE(6) can ask for.
#include "tle_drive_host_fixture.h"

#include "kbv_iscsi.h"

namespace {

using namespace tletape;

constexpr uint32_t kDriveVID = 72;
constexpr uint32_t kTapeVID = 31;
const std::string kTarget = "iqn.2024-01.test.tapecore:tape", kInitiator = "iqn.1994-05.test.host:tape";

class iscsi_tape : public DriveHost {
  protected:
    std::string portal;

    void SetUp() override {
        DriveHost::SetUp();
        make_drive(kDriveVID, 0x7C, KBV_TRANSPORT_FC);
        load_new(kTapeVID, 256 * MiB, "ORD001");
        int port = bvtest_free_tcp_port();
        ASSERT_GT(port, 0);
        portal = "127.0.0.1:" + std::to_string(port);
        // The drive as LUN 0 of a target for one stationary initiator of the drive's host client.
        bvtest_write_file(root_.sub("/dev/bvdev/kbvconf"), "");
        std::string conf = bvtest_binary_dir() + "/tools/iscsi-conf/iscsi-conf ";
        for (std::string args : {"portal 127.0.0.1 " + std::to_string(port), "target " + kTarget + " 7",
                                 "initiator 7 2 " + kInitiator + " -", "assign-dev " + kTarget + " 72 0 2",
                                 "allow " + kInitiator + " " + kTarget + " 2"}) {
            int rc = -1;
            std::string out = bvtest_run(conf + args, &rc);
            ASSERT_EQ(0, rc) << args << ": " << out;
        }
        ASSERT_EQ(0, kiscsi_target_start());
        ASSERT_TRUE(bvtest_eventually([&] { return kiscsi_target_counters().listening_port == port; }));
    }
    void TearDown() override {
        kiscsi_target_stop();
        DriveHost::TearDown();
    }
    std::string client(const std::string &mode, int *rc) {
        return bvtest_run("timeout 60 " + bvtest_binary_dir() + "/tests/iscsi/iscsi_tape " + portal + " " +
                              kTarget + " " + kInitiator + " 0 " + mode,
                          rc);
    }
};

TEST_F(iscsi_tape, ADriveOverIscsiKeepsItsCommandsInOrderAndItsAnswersWhole) {
    int rc = -1;
    std::string url = "iscsi://" + portal;
    std::string out = bvtest_run("timeout 30 iscsi-ls -s -i " + kInitiator + " " + url, &rc);
    ASSERT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("Type:SEQUENTIAL_ACCESS")) << out;
    out = bvtest_run("timeout 30 iscsi-inq -i " + kInitiator + " " + url + "/" + kTarget + "/0", &rc);
    ASSERT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("Peripheral Device Type:SEQUENTIAL_ACCESS")) << out;

    // Each run logs in anew; the first one finds the tape at its beginning.
    struct {
        const char *mode;
        const char *want;
    } runs[] = {
        {"order", "position 0, after the write 1\n"},
        {"short-read", "ili 1000 3096\n"},
        {"largest", "16777215 bytes read back\n"},
    };
    for (auto &r : runs) {
        out = client(r.mode, &rc);
        EXPECT_EQ(0, rc) << r.mode << ": " << out;
        EXPECT_EQ(r.want, out) << r.mode;
    }
}

}  // namespace
