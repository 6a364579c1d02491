// The WWPN assignment model against a running tapecore: the client attachment (codes 4, 5) reaches
// the real server, the device assignments the configuration node's port model.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "corelink.h"
#include "fc_adapter.h"
#include "fc_wwpn.h"
#include "kbv_fcport.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"
#include "resgate.h"

namespace {

// The disk's GUID as 32 hex digits without dashes. san.xml, vdiskctl and the alias test share this
// form, and the dashed literal given to getActiveAliasPath has to spell the same value.
const char kGuid[] = "6a0b1c2d3e4f50617283940a1b2c3d4e";
constexpr int kVid = 7, kClient = 3;
constexpr int kCodeRemove = 3, kCodeInfo = 11;

// Runs a tapecore process per test on a SAN tree built in the test's own sysroot. SetUp goes in a
// fixed order: configuration, tree, server, then a wait for the trace line that ends its
// initialization, so a test body can send management commands at once.
class resgate_fc_e2e : public ::testing::Test {
  protected:
    BvTestSysroot root;
    pid_t pid = -1;

    void SetUp() override {
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // flushed and closed before san-tree reads it. The disk has a path through both adapters,
        // which gives the alias test its two hosts.
        std::ofstream(root.sub("/etc/san.xml"))
            << "<?xml version=\"1.0\"?>\n<san>\n<kernel timer_tick_ms=\"500\" fetch_wake_ms=\"1000\" workers=\"2\"/>\n"
               "<adapter host=\"1\" driver=\"fc\"><line>FC</line></adapter>\n"
               "<adapter host=\"2\" driver=\"fc\"><line>FC</line></adapter>\n"
               "<fcport host=\"1\" state=\"0\" wwpn=\"210000e08b000001\" mode=\"2\"/>\n"
               "<fcport host=\"2\" state=\"0\" wwpn=\"210000e08b000002\" mode=\"2\"/>\n"
               "<disk name=\"arr0\" backing=\"/var/san/arr0.img\" vendor=\"ARRAYCO\" product=\"LUN\" revision=\"0100\" "
               "serial=\"A1\" capacity=\"8M\" guid=\"" << kGuid << "\">\n"
               "<path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/>"
               "<path adapter=\"2\" channel=\"0\" id=\"0\" lun=\"0\"/></disk>\n</san>\n";
        ASSERT_EQ(0, run(bvtest_binary_dir() + "/tools/san-tree/san-tree --root " + root.path()));
        pid = fork();
        if (pid == 0) {
            std::string bin = bvtest_binary_dir() + "/zavivu-user/server/tapecore";
            // execl returns only on failure. _exit then ends the child without running the
            // destructors and exit handlers it copied from the test process.
            execl(bin.c_str(), "tapecore", nullptr);
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        // A real wait for another process, bounded.
        bool up = false;
        // At most 1000 rounds of 10 ms, so about ten seconds of sleep. The trace is read afresh in
        // each round, so a line caught half written is found in a later one.
        for (int i = 0; i < 1000 && !up; ++i) {
            up = bvtest_read_file(root.sub("/var/log/brevan/tapecore.trace"))
                     .find("Completed Initialize TLE, ZAVivu Modules") != std::string::npos;
            if (!up) usleep(10000);
        }
        ASSERT_TRUE(up);
    }
    void TearDown() override {
        // TearDown also runs when an ASSERT in SetUp fails, and pid may still be -1 then; kill(-1,
        // SIGKILL) would signal every process the user may signal. waitpid makes sure the server
        // is gone before the sysroot member is destroyed.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    static int run(const std::string &cmd) { return WEXITSTATUS(system((cmd + " >/dev/null").c_str())); }
    // The clients code 11 reports for the device: "id/attribute" each.
    std::vector<std::string> clients() {
        // The record is both request and answer: the device id goes into its first four bytes and
        // the reply is read from the same buffer. The zero fill makes an unanswered request read
        // as no clients.
        std::vector<uint8_t> rec(sizeof(vdev_info), 0);
        store_le32(rec.data(), kVid);
        EXPECT_EQ(0, exec_mgtcmd(kCodeInfo, rec.data(), int(rec.size())));
        std::vector<std::string> v;
        uint32_t n = load_le32(&rec[offsetof(vdev_info, clntCount)]);
        // The count comes from the server, so the loop is also capped at the entries the record
        // has room for.
        for (uint32_t i = 0; i < n && i < VDEV_INFO_MAX_ENTRIES; ++i) {
            const uint8_t *c = &rec[offsetof(vdev_info, clientList) + sizeof(client_info) * i];
            v.push_back(std::to_string(load_le32(c)) + "/" + std::to_string(load_le32(c + 4)));
        }
        return v;
    }
    size_t assignments() {
        // Counts the lines that start with "assign " in the port model's file; rfind with position
        // 0 is a prefix test. This side is read from the file and not asked of the server.
        std::istringstream in(bvtest_read_file(kbv_fcport_file()));
        size_t n = 0;
        for (std::string l; std::getline(in, l);) n += l.rfind("assign ", 0) == 0;
        return n;
    }
};

TEST_F(resgate_fc_e2e, WildcardEntryAttachesTheClientAndAssignsEveryPair) {
    ASSERT_EQ(0, run(bvtest_binary_dir() + "/tools/vdiskctl/vdiskctl add-vdisk " + std::to_string(kVid) + " " +
                     kGuid + " 2048 8191"));
    std::string proc = root.sub("/proc/brevan/" + std::to_string(kVid));
    struct stat st;
    // The page must exist now, or the check for its absence at the end would prove nothing.
    ASSERT_EQ(0, stat(proc.c_str(), &st));
    Tessel *t = qlnxml_test::parseTessel(
        R"(<PhysicalResource>
             <PhysicalAdapter number="1" wwpn="210000e08b000001" mode="2"/>
             <PhysicalAdapter number="2" wwpn="210000e08b000002" mode="2"/>
           </PhysicalResource>
           <VirtualDevs><VirtualDev id="7" name="arr0-vd" type="1"/></VirtualDevs>
           <SANClient name="host1" id="3" fcClient="1">
             <InitiatorWwpn wwpn="10000000c9000001"/><InitiatorWwpn wwpn="10000000c9000002"/>
             <InitiatorWwpn wwpn="10000000c9000003"/>
             <FCDeviceInfo><FCDev vid="7" access="2" lun="0" initiatorWwpn="*" targetWwpn="*"/></FCDeviceInfo>
           </SANClient>)");
    ASSERT_NE(nullptr, t);
    SANClient *cl = getSANClient(t, kClient);
    FCDev *dev = XMLGetFCDev(t, kClient, kVid);
    // The two wildcards stand for the client's three initiator ports and the two adapter ports, so
    // the one FCDev entry becomes 3 x 2 = 6 assignments, while the server gets a single client
    // entry.
    ASSERT_EQ(0, _fcAssignDeviceInfo(nullptr, t, cl, dev, -1));
    EXPECT_EQ(std::vector<std::string>{"3/1026"}, clients());  // 0x402: write exclusive
    EXPECT_EQ(6u, assignments());

    ASSERT_EQ(0, _fcUnassignDeviceInfo(t, cl, dev, -1));
    EXPECT_TRUE(clients().empty());
    EXPECT_EQ(0u, assignments());
    // cl and dev were looked up in this tree, so it is freed only after the last call that uses
    // them.
    freeTessel(t);

    uint8_t vid[4];
    store_le32(vid, kVid);
    EXPECT_EQ(0, exec_mgtcmd(kCodeRemove, vid, sizeof vid));
    EXPECT_NE(0, stat(proc.c_str(), &st)) << "the device page goes with the device";
}

TEST_F(resgate_fc_e2e, ActivePathsOfAnAliasGroup) {
    // Code 14: one group of the disk's two paths {host, channel, id, lun, 0}.
    uint8_t guid[16];
    // Two hex digits make one byte: for i = 0 the text "6a" becomes 0x6a.
    for (int i = 0; i < 16; ++i) guid[i] = uint8_t(std::stoi(std::string(kGuid + 2 * i, 2), nullptr, 16));
    // 28 header bytes, a 4-byte path count and two paths of five 32-bit fields: 72 bytes. The
    // paths therefore start at 32 and 52, and only their host is stored below because the other
    // fields are zero already.
    std::vector<uint8_t> rec(28 + 4 + 2 * 20, 0);
    rec[0] = 0xFA;
    memcpy(&rec[1], guid, 16);
    store_le32(&rec[24], 1);
    store_le32(&rec[28], 2);
    store_le32(&rec[32], 1);  // 1:0:0:0
    store_le32(&rec[52], 2);  // 2:0:0:0
    ASSERT_EQ(0, exec_mgtcmd(14, rec.data(), int(rec.size())));

    uint8_t *paths = getActiveAliasPath("6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e", -1);
    ASSERT_NE(nullptr, paths);
    ASSERT_EQ(2u, load_le32(paths + FC_ALIAS_COUNT_AT));
    std::vector<uint32_t> hosts;
    for (int i = 0; i < 2; ++i) hosts.push_back(load_le32(paths + FC_ALIAS_PATHS_AT + 20 * i));
    // Sorted because the test requires both hosts, not an order among them.
    std::sort(hosts.begin(), hosts.end());
    EXPECT_EQ((std::vector<uint32_t>{1, 2}), hosts);
    // The caller owns the returned buffer and releases it with free().
    free(paths);
    // A GUID the alias manager does not know: an answer without paths, not a failure.
    paths = getActiveAliasPath("00000000-0000-0000-0000-0000000000ff", -1);
    ASSERT_NE(nullptr, paths);
    EXPECT_EQ(0u, load_le32(paths + FC_ALIAS_COUNT_AT));
    free(paths);
    // The zero GUID is refused by the server: null.
    EXPECT_EQ(nullptr, getActiveAliasPath("00000000-0000-0000-0000-000000000000", -1));
}

}  // namespace
