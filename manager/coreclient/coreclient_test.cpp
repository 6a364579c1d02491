// The I/O-core management client's node calls on a test root: busy opens on the test clock, the
// failure-count texts, the statistics and target-port requests of the configuration node.
#include "coreclient.h"

#include <fcntl.h>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "kbv_abi.h"
#include "kbv_conf.h"
#include "kbv_node.h"
#include "mgr_testroot.h"

namespace {

class bvnmgr_core : public MgrTest {
  protected:
    int count_in_trace(const std::string &text) {
        std::string t = bvtest_read_file(tlog_path());
        int n = 0;
        for (size_t p = t.find(text); p != std::string::npos; p = t.find(text, p + 1)) ++n;
        return n;
    }
};

TEST_F(bvnmgr_core, OpenRetryWaitsWhileBusyOnTheTestClock) {
    BvTestClock clock;
    // Busy for 100 opens: the 101st succeeds, 100 sleeps of 10 ms later, close-on-exec.
    kbv_qscsi_test_fail_opens(100, EBUSY);
    uint64_t elapsed = 0;
    int fd = run_on_test_clock(
        clock, 10000, [] { return openRetry(KQSCSI_DEVICE, O_RDWR); }, [] { return kbv_qscsi_test_opens(); },
        &elapsed);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(101u, kbv_qscsi_test_opens());
    EXPECT_EQ(100u * 10000, elapsed);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    bv_close(fd);

    // Busy longer than 30 s: -1 once 30 s have passed, every attempt 10 ms apart.
    kbv_qscsi_test_reset();
    kbv_qscsi_test_fail_opens(1000000, EBUSY);
    fd = run_on_test_clock(
        clock, 10000, [] { return openRetry(KQSCSI_DEVICE, O_RDWR); }, [] { return kbv_qscsi_test_opens(); },
        &elapsed);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(30000000u, elapsed);
    EXPECT_EQ(3001u, kbv_qscsi_test_opens());

    // The short wait: 15 s of 50 ms retries, errno of the last open kept.
    kbv_qscsi_test_reset();
    kbv_qscsi_test_fail_opens(1000000, EBUSY);
    int err = 0;
    fd = run_on_test_clock(
        clock, 50000,
        [&] {
            int r = sm_openRetry(KQSCSI_DEVICE, O_RDWR);
            err = errno;
            return r;
        },
        [] { return kbv_qscsi_test_opens(); }, &elapsed);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(EBUSY, err);
    EXPECT_EQ(15000000u, elapsed);
    kbv_qscsi_test_reset();

    // A missing node or a null path: -1 at once.
    unlink(root.sub("/dev/bvdev/kbvconf").c_str());
    fd = run_on_test_clock(
        clock, 10000, [] { return openRetry(KBVCONF_DEVICE, O_RDWR); }, [] { return 0; }, &elapsed);
    EXPECT_EQ(-1, fd);
    EXPECT_EQ(0u, elapsed);
    EXPECT_EQ(-1, openRetry(nullptr, O_RDWR));
    EXPECT_EQ(-1, sm_openRetry(nullptr, O_RDWR));
}

TEST_F(bvnmgr_core, FailedOpensStopBeingTracedAfterAThousand) {
    int fd = openRetry(KBVCONF_DEVICE, O_RDWR);  // a success starts the count afresh
    ASSERT_GE(fd, 0);
    bv_close(fd);
    std::string missing = "/dev/bvdev/kbvconf.absent";
    for (int i = 0; i < 1001; ++i) ASSERT_EQ(-1, openRetry(missing.c_str(), O_RDWR));
    // 999 short texts and the one that says printing stops, then nothing.
    EXPECT_EQ(1000, count_in_trace("resgate resgate:openRetry:"));
    EXPECT_EQ(1000, count_in_trace(
                        "Failed to open device file /dev/bvdev/kbvconf.absent: No such file or directory"));
    EXPECT_EQ(1, count_in_trace("Stop printing this message after 1000 times: Failed to open device file "
                                "/dev/bvdev/kbvconf.absent: No such file or directory"));
    // One success re-enables the texts.
    fd = openRetry(KBVCONF_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    bv_close(fd);
    EXPECT_EQ(-1, openRetry(missing.c_str(), O_RDWR));
    EXPECT_EQ(1001, count_in_trace("resgate resgate:openRetry:"));
}

TEST_F(bvnmgr_core, ErrorTexts) {
    char buf[STRERROR_MT_LEN];
    EXPECT_STREQ("No such file or directory", strerror_mt(ENOENT, buf));
    EXPECT_EQ(buf, strerror_mt(EBUSY, buf));
    EXPECT_STREQ("Device or resource busy", buf);
    EXPECT_STREQ("bad errno", strerror_mt(99999, buf));
    EXPECT_STREQ("bad errno", strerror_mt(-3, buf));
    EXPECT_EQ(nullptr, strerror_mt(ENOENT, nullptr));
}

TEST_F(bvnmgr_core, PhysicalDeviceStatistics) {
    struct Entry {
        int h, c, t, l;
        uint32_t depth;
    };
    auto stats = [](uint32_t room, int fd, int *rc) {
        std::vector<uint8_t> b(8 + 8 * room, 0xEE);
        store_le32(b.data(), room);
        *rc = get_physdev_stats(b.data(), uint32_t(b.size()), fd);
        std::vector<Entry> out;
        if (*rc == 0)
            for (uint32_t i = 0; i < load_le32(b.data()); ++i) {
                const uint8_t *e = &b[8 + 8 * i];
                out.push_back({e[0], e[1], e[2], e[3], load_le32(e + 4)});
            }
        return out;
    };
    int rc = 0;
    auto all = stats(8, -1, &rc);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(5u, all.size());  // the disks' paths in description order, not the tape
    EXPECT_EQ(0, all[0].h);
    EXPECT_EQ(1, all[1].h);
    EXPECT_EQ(64u, all[1].depth);
    EXPECT_EQ(2, all[2].h);
    EXPECT_EQ(16u, all[2].depth);
    EXPECT_EQ(3, all[4].t);

    // On the caller's descriptor, which stays open.
    int fd = bv_open(KBVCONF_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(2u, stats(2, fd, &rc).size());
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1u, stats(1, fd, &rc).size());
    bv_close(fd);

    EXPECT_EQ(-1, get_physdev_stats(nullptr, 16, -1));
    kbv_conf_test_busy(KBVCONF_NR_PHYSDEV_STATS, 1);
    stats(8, -1, &rc);
    EXPECT_EQ(-70, rc);
    uint8_t small[4] = {};
    EXPECT_EQ(-70, get_physdev_stats(small, sizeof small, -1));
    unlink(root.sub("/dev/bvdev/kbvconf").c_str());
    stats(8, -1, &rc);
    EXPECT_EQ(-1, rc);
}

TEST_F(bvnmgr_core, MonitorTargetPortList) {
    EXPECT_EQ(2, sm_io_fc_get_target_num());
    FCTargetPortList list{};
    ASSERT_EQ(2, _sm_io_fc_get_target_info(&list, -1));
    ASSERT_EQ(2, list.count);
    EXPECT_EQ(1, list.ports_val[0].host);
    EXPECT_EQ(0, list.ports_val[0].state);
    EXPECT_EQ(2, list.ports_val[1].host);
    EXPECT_EQ(3, list.ports_val[1].state);
    EXPECT_EQ("210000e08b123456", bvtest_hex(list.ports_val[0].wwpn, 8));
    free(list.ports_val);

    // Busy count or list request: 1, and the caller's descriptor stays open.
    int fd = bv_open(KBVCONF_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    for (unsigned nr : {unsigned(KBVCONF_NR_FC_PORT_COUNT), unsigned(KBVCONF_NR_FC_PORT_LIST)}) {
        SCOPED_TRACE(nr);
        FCTargetPortList l{};
        kbv_conf_test_busy(nr, 1);
        EXPECT_EQ(1, _sm_io_fc_get_target_info(&l, fd));
        EXPECT_EQ(0, l.count);
        EXPECT_EQ(nullptr, l.ports_val);
    }
    FCTargetPortList l{};
    EXPECT_EQ(2, _sm_io_fc_get_target_info(&l, fd));
    free(l.ports_val);
    bv_close(fd);
    EXPECT_EQ(-1, _sm_io_fc_get_target_info(nullptr, -1));

    // No target ports: 0, the list untouched.
    std::string xml = kMgrSan;
    for (size_t p; (p = xml.find("<fcport")) != std::string::npos;) xml.erase(p, xml.find("/>", p) + 2 - p);
    lay_out(xml);
    FCTargetPortList keep{7, nullptr};
    EXPECT_EQ(0, _sm_io_fc_get_target_info(&keep, -1));
    EXPECT_EQ(7, keep.count);
    EXPECT_EQ(0, sm_io_fc_get_target_num());

    // The node unloaded.
    unlink(root.sub("/dev/bvdev/kbvconf").c_str());
    EXPECT_EQ(int(0x80310202u), _sm_io_fc_get_target_info(&keep, -1));
    EXPECT_EQ(-1, sm_io_fc_get_target_num());
}

}  // namespace
