// SAN clients and character nodes against a real tapecore (started by tests/tle/tle_server.py on a
// private root, which runs this program): two virtual disks made with tools/vdiskctl, a configuration
// with two clients attached with addSANClient and read back from the server's own client lists (code
// 11), a host attaching through the host channel, a character node, and everything removed again.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bv_sysroot.h"
#include "brevan_mgt_records.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "corelink.h"
#include "kbv_conf.h"
#include "kbv_hostclient.h"
#include "kbv_hostsock.h"
#include "kbv_node.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"
#include "resgate_chardev.h"
#include "resgate_sanclient.h"
#include "resgate_util.h"

namespace {

constexpr int kDiskA = 101, kDiskB = 102;
// Code 3 takes a bare device id and code 11 a whole vdev_info record. Both go straight to the core
// through exec_mgtcmd, so the checks don't depend on the client functions under test.
constexpr int kMgtRemoveResource = 3, kMgtVdevInfo = 11;

struct TesselFree {
    void operator()(Tessel *t) const { freeTessel(t); }
};

// The server's client list of a device: {id, attribute} pairs, or {-1, rc} when code 11 fails.
std::vector<std::pair<int, int>> clients_of(int vid) {
    // The same buffer carries the question and the answer: just the device id in the first word is
    // filled in, the rest starts as zero, and the core's reply is read back from it.
    std::vector<uint8_t> info(sizeof(vdev_info), 0);
    store_le32(info.data(), uint32_t(vid));
    int rc = exec_mgtcmd(kMgtVdevInfo, info.data(), int(info.size()));
    // A failed query gives one odd pair instead of an empty list, so comparing with Clients{}
    // after the removals can't pass because the command failed.
    if (rc < 0) return {{-1, rc}};
    std::vector<std::pair<int, int>> v;
    uint32_t n = load_le32(&info[offsetof(vdev_info, clntCount)]);
    // The count comes from the answer, so it is also held to the size of clientList; a larger
    // count would read past the record.
    for (uint32_t i = 0; i < n && i < uint32_t(VDEV_INFO_MAX_ENTRIES); ++i) {
        const uint8_t *c = &info[offsetof(vdev_info, clientList) + i * sizeof(client_info)];
        v.push_back({int(load_le32(c)), int(load_le32(c + offsetof(client_info, attribute)))});
    }
    return v;
}

// A device counts as loaded when its entry exists under /proc/brevan, looked up below the private
// root.
bool loaded(int vid) {
    return access(bv_path("/proc/brevan/" + std::to_string(vid)).c_str(), F_OK) == 0;
}

using Clients = std::vector<std::pair<int, int>>;

TEST(resgate_sanclient_e2e, ClientsAttachAndANodeIsMadeThenAllIsRemoved) {
    const char *guid = getenv("TLE_DISK");
    ASSERT_NE(nullptr, guid);
    int rc = -1;
    std::string vdiskctl = bvtest_binary_dir() + "/tools/vdiskctl/vdiskctl";
    // The two disks take neighbouring ranges of the same physical disk, 2048 to 4095 and 4096 to
    // 6143, so each has 2048 and they don't overlap.
    std::string out = bvtest_output(vdiskctl + " add-vdisk " + std::to_string(kDiskA) + " " + guid + " 2048 4095", &rc);
    ASSERT_EQ(0, rc) << out;
    out = bvtest_output(vdiskctl + " add-vdisk " + std::to_string(kDiskB) + " " + guid + " 4096 6143", &rc);
    ASSERT_EQ(0, rc) << out;
    ASSERT_TRUE(loaded(kDiskA) && loaded(kDiskB));

    // Disk 101 is shared by both clients with different access values and 102 belongs to hostB
    // alone, so a mix-up of device, client or access shows in the lists. Just 101 names a
    // character device.
    std::unique_ptr<Tessel, TesselFree> t(qlnxml_test::parseTessel(
        R"(<VirtualDevs><VirtualDev id="101" type="1" charDevName="vd101"/><VirtualDev id="102" type="1"/></VirtualDevs>)"
        R"(<SANClient name="hostA" id="3"><ResourceGroup><ResourceAssignment vid="101" access="1"/></ResourceGroup></SANClient>)"
        R"(<SANClient name="hostB" id="4"><ResourceGroup><ResourceAssignment vid="101" access="2"/>)"
        R"(<ResourceAssignment vid="102" access="2"/></ResourceGroup></SANClient>)"));
    ASSERT_TRUE(t);
    SANClient *a = getSANClient(t.get(), 3), *b = getSANClient(t.get(), 4);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(0, addSANClient(t.get(), a, -1));
    EXPECT_EQ(0, addSANClient(t.get(), b, -1));
    // Access 1 reads back as attribute 0 and access 2 as 0x402, in the order in which the clients
    // were added.
    EXPECT_EQ((Clients{{3, 0}, {4, 0x402}}), clients_of(kDiskA));
    EXPECT_EQ((Clients{{4, 0x402}}), clients_of(kDiskB));

    // No host yet; then one attaches as client 4.
    EXPECT_EQ(0, isClientConnected(kDiskA, -1));
    kbvh_conn host;
    ASSERT_EQ(0, kbvh_connect(&host, kbv_hostsock_path()));
    int handle = 0;
    // The host attaches under client id 4, which addSANClient has already put on this disk's list.
    ASSERT_EQ(0, kbvh_attach(&host, kDiskA, 4, 1, &handle));
    ASSERT_GT(handle, 0);
    EXPECT_EQ(1, isClientConnected(kDiskA, -1));
    // Client 4 is on the list of disk B too, yet the answer is 0: being listed isn't enough, a
    // host has to be attached to that very device.
    EXPECT_EQ(0, isClientConnected(kDiskB, -1));
    int detached = 0;
    // The host lets go before the clients and disks are removed, so the removals below meet no
    // attached host.
    EXPECT_EQ(0, kbvh_detach(&host, true, &detached));
    kbvh_close(&host);

    // The character node: the core's major from /proc/devices, minor 0, mode 660, request 59.
    ASSERT_EQ(0, kbvconf_journal_clear());
    VirtualDev *v = getVirtualDev(t.get(), kDiskA);
    ASSERT_EQ(0, addCharDev(v, -1));
    std::string devices = bvtest_read_file(bv_path("/proc/devices"));
    size_t at = devices.find(" dudizid");
    ASSERT_NE(std::string::npos, at);
    // Goes back from the name to the start of its line, where the major number stands; on the
    // first line rfind gives npos, and npos + 1 wraps to 0. atoi stops at the space after the
    // number.
    int major_nr = atoi(devices.substr(devices.rfind('\n', at) + 1).c_str());
    EXPECT_NE(std::string::npos, bvtest_read_file(bv_path("/var/san/mknod"))
                                     .find("/dev/bvdev/vd101 c " + std::to_string(major_nr) + ":0 660"));
    std::vector<kbvconf_jrec> j;
    ASSERT_EQ(0, kbvconf_journal_read(&j));
    bool mapped = false;
    // The expected bytes are three little-endian words: 1, then 0x65, which is 101 or kDiskA, then
    // 0.
    for (auto &r : j)
        mapped |= r.kind == "ioctl" && r.nr == CODE_RAW_VDEV_MAP && r.result == 0 &&
                  r.sent == "0100000065000000" "00000000";
    EXPECT_TRUE(mapped);

    EXPECT_EQ(0, removeSANClient(t.get(), a, -1));
    EXPECT_EQ(0, removeSANClient(t.get(), b, -1));
    EXPECT_EQ(Clients{}, clients_of(kDiskA));
    EXPECT_EQ(Clients{}, clients_of(kDiskB));
    EXPECT_EQ(0, removeCharDev(v, -1));
    struct stat st;
    // Removal has to take away both the node itself and its line in the mknod record.
    EXPECT_NE(0, bv_node_stat("/dev/bvdev/vd101", &st));
    EXPECT_EQ(std::string::npos, bvtest_read_file(bv_path("/var/san/mknod")).find("vd101"));

    // The disks go last, after their clients and the node. Each removal sends four bytes holding
    // the id, and the /proc entry must be gone afterwards.
    for (int vid : {kDiskA, kDiskB}) {
        uint8_t rec[4];
        store_le32(rec, uint32_t(vid));
        EXPECT_EQ(0, exec_mgtcmd(kMgtRemoveResource, rec, sizeof rec)) << vid;
        EXPECT_FALSE(loaded(vid)) << vid;
    }
}

}  // namespace
