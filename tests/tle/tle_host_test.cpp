// An emulated drive reached the whole road: a host of the kernel stand-in's host side, the upcall
// receiver, SCSI execution on a type-9 device made with management codes 2 and 4, the emulation's
// dispatcher, the drive's ring and thread, and back; and hosted-backup requests that the kernel
// raises itself, completed through the control device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "brevan_ioctl.h"
#include "bvntrace.h"
#include "bvtest_scsi.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "ioctl_registry.h"
#include "kbv_host.h"
#include "kbv_test.h"
#include "kbv_testroot.h"
#include "mgt_ioctl.h"
#include "mgt_vdev.h"
#include "mgt_recbuild.h"
#include "tle_devlist.h"
#include "tle_drive_vectors.h"
#include "tle_init.h"
#include "tle_testkit.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vdev_exec_tle.h"
#include "vdev_teardown.h"
#include "zv_kernel_testutil.h"

namespace {

const char *kSan = R"(<?xml version="1.0"?>
<san><kernel fetch_wake_ms="50"/></san>
)";
const uint8_t kDriveGuid[16] = {0x7A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint32_t kDrive = 71;
// 8 header bytes of sequential-access standard data, then vendor, product and revision.
const char kInq[] = "010080021F000000ACMEVTL TAPEDRIVE       0100";

// The server's pieces in process, the emulation started, and device 71: a type-9 device with client 7
// (write access) whose VID has a type-0 drive with its ring and thread.
class TleRoad : public ::testing::Test {
  protected:
    BvTestSysroot root;
    std::unique_ptr<TestDrive> drive;

    void SetUp() override {
        kbv_test_reset();
        ASSERT_TRUE(kbv_test_lay_out(root, kSan));
        ASSERT_TRUE(zv_test_start_on_kernel());
        ASSERT_EQ(0, brevan_vdevexec_startup());
        ASSERT_EQ(0, register_all_ioctl_callback());
        ASSERT_EQ(0, startTLEModule());
        std::vector<uint8_t> add = mgt_add_vdev_rec(int32_t(kDrive), 9, 0, kDriveGuid, kInq, {});
        ASSERT_EQ(0, brevan_ioctl(2, add.data(), int(add.size())));
        std::vector<uint8_t> clients = mgt_clients_rec(int32_t(kDrive), {{7, 3}});
        ASSERT_EQ(0, brevan_ioctl(4, clients.data(), int(clients.size())));
        drive = std::make_unique<TestDrive>(kDrive, 0);
        ASSERT_TRUE(drive->started());
    }
    void TearDown() override {
        drive.reset();
        UnRegisterTLEDispatcher();
        qln_deregister_ioctl(100);
        deregister_all_ioctl_callback();
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        zv_test_stop_closing_upcall();
        brevan_vdevexec_shutdown();
    }
};

class tle_drive_host : public TleRoad {
  protected:
    kbv_initiator *host = nullptr;
    void SetUp() override {
        TleRoad::SetUp();
        host = kbv_host_new(KBV_TRANSPORT_FC, nullptr, nullptr);
        ASSERT_NE(host, nullptr);
        ASSERT_GT(kbv_host_attach(host, kDrive, 7, 3, 0, 0, 1, 0), 0);
    }
    void TearDown() override {
        if (host) {
            kbv_host_detach(host, true);
            kbv_host_free(host);
        }
        TleRoad::TearDown();
    }
    kbv_host_result exec(std::vector<uint8_t> cdb, void *in = nullptr, uint32_t in_len = 0) {
        kbv_host_result r{};
        EXPECT_EQ(0, kbv_host_exec_sync(host, cdb.data(), uint32_t(cdb.size()), nullptr, 0, in, in_len, &r));
        return r;
    }
    // The check condition as sg_decode_sense reads it, and its key/ASC/ASCQ.
    std::string check(const kbv_host_result &r) {
        if (r.scsi_status != 2) return "status " + std::to_string(r.scsi_status);
        EXPECT_EQ(r.sense_len, 30u);
        std::string text = bvtest_sense_text(r.sense, r.sense_len);
        EXPECT_NE(text.find("Fixed format, current"), std::string::npos) << text;
        return bvtest_sense_kcq(r.sense);
    }
};

TEST_F(tle_drive_host, UnitAttentionsUnsupportedCommandsAndDisplayMessage) {
    drive->drive()->bMediumChanged = 1;  // a load's attention pending beside the power-on one
    std::vector<uint8_t> tur = {0x00, 0, 0, 0, 0, 0}, inq = {0x12, 0, 0, 0, 36, 0};
    uint8_t buf[64];
    EXPECT_EQ(check(exec(inq, buf, 36)), "status 0");  // INQUIRY reports no attention
    kbv_host_result first = exec(tur);
    EXPECT_EQ(check(first), "6/29/00");
    std::string text = bvtest_sense_text(first.sense, first.sense_len);
    EXPECT_NE(text.find("Sense key: Unit Attention"), std::string::npos) << text;
    EXPECT_NE(text.find("Power on, reset, or bus device reset occurred"), std::string::npos) << text;
    EXPECT_EQ(check(exec(inq, buf, 36)), "status 0");
    kbv_host_result second = exec(tur);
    EXPECT_EQ(check(second), "6/28/00");
    text = bvtest_sense_text(second.sense, second.sense_len);
    EXPECT_NE(text.find("Not ready to ready change, medium may have changed"), std::string::npos) << text;

    struct Case {
        std::vector<uint8_t> cdb;
        const char *sense;
    } cases[] = {
        {{0xC1, 0, 0, 0, 0, 0}, "Invalid command operation code"},
        {{0x02, 0, 0, 0, 0, 0}, "Invalid command operation code"},
        {{0x3C, 0x02, 0, 0, 0, 0, 0, 0, 64, 0}, "Invalid command operation code"},  // READ BUFFER
    };
    // Commands the drive does not implement: the opcode answer hosts probe for.
    for (const Case &c : cases) {
        kbv_host_result r = exec(c.cdb, buf, c.cdb[0] == 0x3C ? 64 : 0);
        EXPECT_EQ(check(r), "5/20/00") << std::hex << int(c.cdb[0]);
        text = bvtest_sense_text(r.sense, r.sense_len);
        EXPECT_NE(text.find("Sense key: Illegal Request"), std::string::npos) << text;
        EXPECT_NE(text.find(c.sense), std::string::npos) << text;
    }

    memset(buf, 0xEE, sizeof buf);
    kbv_host_result dm = exec({0xC0, 0, 0, 0, 12, 0}, buf, 12);
    EXPECT_EQ(dm.scsi_status, 0);
    ASSERT_EQ(dm.data_in_len, 12u);
    EXPECT_EQ(bvtest_hex(buf, 12),
              "00000000000000"
              "10"
              "20202020");
    EXPECT_EQ(buf[12], 0xEE);
}

// A K310-type drive with a tape answers the host byte for byte as its golden vectors, refusals with
// the whole 30-byte sense.
TEST_F(tle_drive_host, K310AnswersArriveAsTheirGoldenVectors) {
    tlevec::Vectors v = tlevec::load(std::string(TLE_DRIVE_PAGES_DIR) + "/drive_t08.txt");
    ASSERT_FALSE(v.cases.empty());
    VIRTUAL_TAPE_DRIVE *d = drive->drive();
    d->iDriveType = 8;
    ASSERT_EQ(0u, RegisterDriveSCSICmdHandlers(d, drive->table()));
    tlevec::set_identity(d, v.device);
    VIRTUAL_TAPE tape{};
    tlevec::apply(d, &tape, v.states.at("mid"));
    d->bPowerOnReset = 0;
    for (const char *name : {"inq_std_255", "vpd_80", "vpd_83", "ms6_3f", "log_31", "vpd_refused_b1"}) {
        SCOPED_TRACE(name);
        const tlevec::Case *c = v.find(name, "mid");
        ASSERT_NE(c, nullptr);
        std::vector<uint8_t> buf(c->buflen + 16, 0xEE);
        kbv_host_result r = exec(c->cdb, buf.data(), c->buflen);
        ASSERT_EQ(r.scsi_status, c->status);
        if (c->status == 2) {
            std::vector<uint8_t> want = tlevec::unhex(
                tlevec::read_text(std::string(TLE_SENSE_DIR) + "/" + c->payload.substr(c->payload.find(':') + 1)));
            ASSERT_EQ(r.sense_len, 30u);
            EXPECT_EQ(bvtest_hex(r.sense, r.sense_len), bvtest_hex(want));
            continue;
        }
        std::vector<uint8_t> want = tlevec::unhex(c->payload);
        ASSERT_EQ(r.data_in_len, want.size());
        EXPECT_EQ(bvtest_hex(buf.data(), r.data_in_len), bvtest_hex(want));
    }
    d->pVirtualTape = nullptr;
}

class tle_hostbackup : public TleRoad {};

TEST_F(tle_hostbackup, KernelRequestsAreCompletedThroughTheControlDevice) {
    drive->drive()->bPowerOnReset = 0;
    std::vector<uint8_t> data(1024, 0x5A);
    const uint8_t write10[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 2, 0};
    void *w = kbv_test_queue_hosted(kDrive, write10, 10, data.data(), uint32_t(data.size()), 0);
    ASSERT_NE(w, nullptr);
    const uint8_t read6[6] = {0x08, 0, 0, 2, 0, 0};  // its data stays in kernel memory
    void *r6 = kbv_test_queue_hosted(kDrive, read6, 6, nullptr, 0, 512);
    ASSERT_NE(r6, nullptr);
    const uint8_t display[6] = {0xC0, 0, 0, 0, 24, 0};
    void *dm = kbv_test_queue_hosted(kDrive, display, 6, nullptr, 0, 24);
    ASSERT_NE(dm, nullptr);

    kbv_hosted_result res;
    ASSERT_TRUE(bvtest_eventually([&] { return kbv_test_hosted_result(w, &res); }));
    EXPECT_EQ(res.status, 2u);
    EXPECT_EQ(res.data_len, 0u);
    ASSERT_EQ(res.sense.size(), 30u);
    EXPECT_EQ(bvtest_sense_kcq(res.sense.data()), "5/20/00");  // WRITE(10): no such command on a tape drive
    std::string text = bvtest_sense_text(res.sense.data(), res.sense.size());
    EXPECT_NE(text.find("Illegal Request"), std::string::npos) << text;
    EXPECT_NE(text.find("Invalid command operation code"), std::string::npos) << text;

    ASSERT_TRUE(bvtest_eventually([&] { return kbv_test_hosted_result(r6, &res); }));
    EXPECT_EQ(res.status, 2u);
    EXPECT_EQ(bvtest_sense_kcq(res.sense.data()), "2/3a/00");  // the drive holds no tape
    text = bvtest_sense_text(res.sense.data(), res.sense.size());
    EXPECT_NE(text.find("Medium not present"), std::string::npos) << text;

    ASSERT_TRUE(bvtest_eventually([&] { return kbv_test_hosted_result(dm, &res); }));
    EXPECT_EQ(res.status, 0u);
    EXPECT_EQ(res.data_len, 24u);
    EXPECT_EQ(bvtest_hex(res.data_in),
              "00000000000000"
              "10"
              "20202020202020202020202020202020");
    EXPECT_TRUE(res.sense.empty());

    // A second completion of a request already completed is refused.
    HOST_BACKUP_UPCALL_STRUCT again{};
    again.kern_tlereq = w;
    EXPECT_EQ(ioctl_hosted_complete(&again), -EINVAL);
    EXPECT_EQ(0, tle_test_traced("TLE_ERROR: Failed to Assign Vid to Hosted backup"));
}

}  // namespace
