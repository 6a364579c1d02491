// The management library's start-up makes the repository attach send the host's first interface
// address: in a network namespace of the test's own, first with loopback alone, then with one
// interface of a known address, against the recording core's emulation model.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sched.h>

#include "hostfacts.h"
#include "resgate.h"
#include "tleobj_fixture.h"

namespace {

using namespace tleobj_test;

class resgate_tleobj_mac : public TleObjTest {
  protected:
    void TearDown() override {
        setRecoverTLE(0);
        TleObjTest::TearDown();
    }
};

TEST_F(resgate_tleobj_mac, AttachSendsTheFirstInterfaceAddress) {
    // Only this thread moves; the recording core's socket is a path, which the namespace leaves alone.
    if (unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no private network namespace: " << strerror(errno);
    struct Case {
        const char *name;
        const char *setup;
        const char *text;  // get_first_interface_mac's, null for none
        std::vector<uint8_t> mac;
    } cases[] = {
        {"loopback only", "ip link set lo up", nullptr, {0, 0, 0, 0, 0, 0}},
        {"one interface",
         "ip link add bvmac0 type veth peer name bvmac1 && ip link set bvmac0 address 00:1b:21:0a:ff:03 && "
         "ip addr add 198.51.100.7/24 dev bvmac0 && ip link set bvmac0 up",
         "0:1b:21:a:ff:3",
         {0x00, 0x1b, 0x21, 0x0a, 0xff, 0x03}},
    };
    // Recovery mode: the attach answers right after command 3 and the time zone.
    setRecoverTLE(1);
    rule("tle 3: 0");
    rule("tle 90: 0");
    auto t = parse("<TLERepository>" + dev(5, 15) + "</TLERepository>" +
                   R"(<SANClient name="srv-TLE" id="9"><ResourceGroup/></SANClient>)");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, system(c.setup));
        char text[256] = "untouched";
        EXPECT_EQ(c.text ? 0 : -1, get_first_interface_mac(text, sizeof text));
        if (c.text) {
            EXPECT_STREQ(c.text, text);
        }
        journal();
        EXPECT_EQ(0, tleAddRepository(t.get(), t->tleRepository, 0, -1));
        auto e = cmds(journal());
        ASSERT_FALSE(e.empty());
        ASSERT_EQ(TLE_ATTACH_REPOSITORY, e[0].sub);
        auto a = rec_of<S_ATTACH_REPOSITORY>(e[0]);
        EXPECT_EQ(c.mac, std::vector<uint8_t>(a.ucMACAddress, a.ucMACAddress + 6));
    }
}

}  // namespace
