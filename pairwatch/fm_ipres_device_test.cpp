// Taking and releasing the partner's addresses on a real device of a private network namespace, through
// the IPaddr fake's device rule, read back with `ip -brief addr`.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "bvtest_util.h"
#include "fm_fakes_test.h"
#include "fm_globals.h"
#include "fm_ipres.h"
#include "qlnlog.h"

namespace {

const char kDevice[] = "fo0";

// A virtual device that is up: a dummy one, or one end of a veth pair where the kernel has no dummy
// driver.
bool make_device() {
    int rc = -1;
    std::string d = kDevice;
    bvtest_run("ip link add " + d + " type dummy 2>/dev/null || ip link add " + d + " type veth peer name " +
                   d + "p && ip link set " + d + " up",
               &rc);
    return rc == 0;
}

std::string addresses() {
    return bvtest_output(std::string("ip -brief addr show dev ") + kDevice);
}

TEST(IpResourcesOnADevice, TakenAndReleased) {
    FmTestHome h;
    ASSERT_TRUE(fm_install_fakes(h));
    ASSERT_TRUE(make_device()) << bvtest_output("ip -brief link");
    FmTestHome::write(h.etc("fofakes.rules"), std::string("device ") + kDevice + " prefix 24\n");
    const char *vips[] = {"10.77.0.10", "10.77.0.11"};
    ipCount = 2;
    for (int i = 0; i < ipCount; i++) snprintf(aryIP[i], sizeof aryIP[i], "%s", vips[i]);
    snprintf(szPrimary, sizeof szPrimary, "prim");
    QLNReopenEventLog();
    struct stat st;

    EXPECT_EQ(0, fm_run_on_clock([] { return ManageIPResources(1, 2, 1, 5); }).result);
    std::string up = addresses();
    EXPECT_NE(std::string::npos, up.find("10.77.0.10/24")) << up;
    EXPECT_NE(std::string::npos, up.find("10.77.0.11/24")) << up;
    EXPECT_EQ(0, stat(h.etc("brevan.fo").c_str(), &st));

    EXPECT_EQ(0, fm_run_on_clock([] { return ManageIPResources(0, 2, 1, 5); }).result);
    std::string down = addresses();
    EXPECT_EQ(std::string::npos, down.find("10.77.0.1")) << down;
    EXPECT_NE(0, stat(h.etc("brevan.fo").c_str(), &st));
}

}  // namespace
