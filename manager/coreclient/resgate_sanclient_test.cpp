// SAN clients, Fibre Channel clients and the core's service requests against the recording core (codes
// 4, 5 and 11) and the configuration node's journal and models, on a private root.
#include <cerrno>
#include <cstdlib>
#include <atomic>
#include <sstream>
#include <thread>
#include <sys/stat.h>

#include "bv_byteorder.h"
#include "brevan_mgt_records.h"
#include "bvntrace.h"
#include "corelink.h"
#include "fake_core.h"
#include "fc_target.h"
#include "iostillpoint.h"
#include "kbv_conf.h"
#include "kbv_fcport.h"
#include "kbv_stillpoint.h"
#include "mgr_testroot.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"
#include "resgate_sanclient.h"
#include "resgate_util.h"

namespace {

struct TesselFree {
    void operator()(Tessel *t) const { freeTessel(t); }
};
using TesselPtr = std::unique_ptr<Tessel, TesselFree>;

const char kI1[] = "10000000c9000001", kI2[] = "10000000c9000002";

// Code 5 fails while this is above 0.
std::atomic<int> g_fail5{0};
// Each failure uses up one count, so setting g_fail5 to 1 fails just the next code 5 and lets the
// following ones through.
int code5_model(ioctllib_msg *) {
    if (g_fail5.load() > 0) {
        --g_fail5;
        return -EIO;
    }
    return 0;
}

std::string dev(int vid, int type, const std::string &attrs = "", const std::string &body = "") {
    return "<VirtualDev id=\"" + std::to_string(vid) + "\" type=\"" + std::to_string(type) + "\" " + attrs + ">" +
           body + "</VirtualDev>";
}
std::string assign(int vid, int access) {
    return "<ResourceAssignment vid=\"" + std::to_string(vid) + "\" access=\"" + std::to_string(access) + "\"/>";
}
// The pieces land in a fixed order: WWPNs before the ResourceGroup, assignments inside it, Fibre
// Channel entries after it. attrs goes into the SANClient tag itself.
std::string client(const char *name, int id, const std::string &groups, const std::string &wwpns = "",
                   const std::string &attrs = "", const std::string &fcdevs = "") {
    return std::string("<SANClient name=\"") + name + "\" id=\"" + std::to_string(id) + "\" " + attrs + ">" + wwpns +
           "<ResourceGroup>" + groups + "</ResourceGroup>" + fcdevs + "</SANClient>";
}
// Both WWPNs are wildcards, so one entry stands for every pairing of the client's initiators with
// the target ports; two initiators and one target port make two assign requests.
std::string fcdev(int vid, int access, int lun) {
    return "<FCDeviceInfo><FCDev vid=\"" + std::to_string(vid) + "\" access=\"" + std::to_string(access) +
           "\" lun=\"" + std::to_string(lun) + "\" initiatorWwpn=\"*\" targetWwpn=\"*\"/></FCDeviceInfo>";
}
// Numbers, WWPNs and modes match the ports in kSan below. Change both together, since the resource
// load test counts on the adapters being in their configured modes already.
const char kAdapters[] =
    R"(<PhysicalResource><PhysicalAdapter number="1" wwpn="210000e08b000001" mode="2" module="qla2300"/>)"
    R"(<PhysicalAdapter number="3" wwpn="210000e08b000003" mode="1" module="qla2300"/></PhysicalResource>)";

// Two target-mode ports and one in initiator mode, as the configuration's adapters say.
const char kSan[] = R"(<?xml version="1.0"?>
<san>
  <fcport host="1" state="0" wwpn="210000e08b000001" mode="2" module="qla2300"/>
  <fcport host="3" state="0" wwpn="210000e08b000003" mode="1"/>
</san>
)";

// Gives each test a private root, a recording core and empty journals. Tests act through the
// manager's functions and then compare what lists() and node_requests() drained, so a call that
// should send nothing is checked as strictly as one that should.
class resgate_sanclient : public MgrTest {
  protected:
    const char *san_xml() const override { return kSan; }
    void SetUp() override {
        // The base class sets up first and tears down last, so the recording core starts and stops
        // while the private root is in place.
        MgrTest::SetUp();
        ASSERT_EQ(0, fake_core_start());
        fake_core_register(5, code5_model);
        g_fail5 = 0;
        // Both journals start empty, so the first lists() or node_requests() of a test holds
        // nothing from the setup.
        ASSERT_EQ(0, kbvconf_journal_clear());
        ASSERT_EQ(0, fake_core_journal_clear());
    }
    void TearDown() override {
        g_fail5 = 0;
        fake_core_stop();
        MgrTest::TearDown();
    }
    // body becomes the content of the configuration and attrs its top-level attributes, such as
    // fcEnabled. A failed parse is reported with EXPECT, because gtest's ASSERT macros return
    // without a value and can't be used in a function that returns one.
    TesselPtr parse(const std::string &body, const std::string &attrs = "") {
        Tessel *t = qlnxml_test::parseTessel(body, attrs);
        EXPECT_NE(nullptr, t) << body;
        return TesselPtr(t);
    }
    // An empty file is enough to make a device count as loaded; the recording core isn't told of
    // it.
    void load(int vid) { bvtest_write_file(root.sub("/proc/brevan/" + std::to_string(vid)), ""); }
    void unload(int vid) { unlink(root.sub("/proc/brevan/" + std::to_string(vid)).c_str()); }
    // Reads little-endian words. n = 0 means no limit, and fewer than four bytes left at the end
    // are dropped.
    static std::vector<uint32_t> words(const std::vector<uint8_t> &b, size_t n = 0) {
        std::vector<uint32_t> w;
        for (size_t i = 0; i + 4 <= b.size() && (n == 0 || w.size() < n); i += 4) w.push_back(load_le32(&b[i]));
        return w;
    }
    // Code-4 and code-5 records since the last call: {code, vid, count, id, attribute}.
    std::vector<std::vector<uint32_t>> lists() {
        std::vector<fake_core_jrec> j;
        EXPECT_EQ(0, fake_core_journal_read(&j));
        EXPECT_EQ(0, fake_core_journal_clear());
        std::vector<std::vector<uint32_t>> out;
        for (auto &r : j) {
            if (r.code != 4 && r.code != 5) continue;
            std::vector<uint32_t> w = {uint32_t(r.code)};
            for (uint32_t x : words(r.sent_bytes)) w.push_back(x);
            out.push_back(w);
        }
        return out;
    }
    // The configuration node's request numbers since the last call.
    std::vector<unsigned> node_requests() {
        std::vector<kbvconf_jrec> j;
        EXPECT_EQ(0, kbvconf_journal_read(&j));
        EXPECT_EQ(0, kbvconf_journal_clear());
        std::vector<unsigned> v;
        // Opens and other entries that aren't ioctls are dropped, and so are the enumerate
        // requests, so the expected lists need not name them.
        for (auto &r : j)
            if (r.kind == "ioctl" && r.nr != SP_CODE_ENUMERATE) v.push_back(r.nr);
        return v;
    }
    // Writes the stillpoint store directly, which puts the device in rollback without a request
    // that would show up in the node's journal.
    void rollback_store(int vid) {
        bvtest_write_file(kbv_stillpoint_file(), "sp " + std::to_string(vid) + " 100 0 0 0 " + std::string(32, '0') +
                                                     " 0 1 " + std::string(64, '0') + " 0 0\n");
        chmod(kbv_stillpoint_file().c_str(), 0600);
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
};

using V = std::vector<std::vector<uint32_t>>;

// The Fibre Channel side of the same operations.
class resgate_fcclient : public resgate_sanclient {};

TEST_F(resgate_sanclient, AssignmentsOfLoadedDevicesWithTheirAccessAttribute) {
    // 10 is not in the configuration (an ordinary device); 9 is not loaded.
    auto t = parse("<VirtualDevs>" + dev(7, 1) + dev(8, 1) + dev(9, 1) + "</VirtualDevs>" +
                   client("host1", 3, assign(7, 1) + assign(8, 2) + assign(9, 3) + assign(10, 4) + assign(11, 9)));
    // Device 9 gets no file. Its assignment is passed over without an error, so the call still
    // answers 0.
    for (int v : {7, 8, 10, 11}) load(v);
    EXPECT_EQ(0, addSANClient(t.get(), getSANClient(t.get(), 3), -1));
    // Access 1 gives attribute 0, 2 gives 0x402 and 4 gives 2; the 9 of device 11 gives the same
    // 0x402 as access 2. Records follow the order of the assignments.
    EXPECT_EQ((V{{4, 7, 1, 3, 0}, {4, 8, 1, 3, 0x402}, {4, 10, 1, 3, 2}, {4, 11, 1, 3, 0x402}}), lists());
    EXPECT_TRUE(node_requests().empty());  // fcEnabled clear
    EXPECT_EQ(-1, addSANClient(nullptr, getSANClient(t.get(), 3), -1));
    EXPECT_EQ(-1, addLocalClient(t.get(), -1));  // no client named like the server

    ASSERT_EQ(0, fake_core_rule("code 4: -5"));
    // The answer is the negative command code, not the -5 that the core gave.
    EXPECT_EQ(-4, addSANClient(t.get(), getSANClient(t.get(), 3), -1));
    EXPECT_EQ(4u, lists().size());  // every assignment tried
}

TEST_F(resgate_sanclient, AReplicaGoesToItsSourceServersClientOnly) {
    // The replica names its source as SrvA and the client is called srva, so the match must ignore
    // case.
    auto t = parse("<ReplicaDevs>" + dev(5, 5, "", R"(<ReplicaInfo hostName="SrvA"/>)") + "</ReplicaDevs>" +
                   client("srva", 3, assign(5, 2)) + client("other", 4, assign(5, 2)));
    load(5);
    EXPECT_EQ(0, addSANClient(t.get(), getSANClient(t.get(), 3), -1));
    // The other client is assigned the same replica but gets no record, and that isn't an error:
    // the answer is 0.
    EXPECT_EQ(0, addSANClient(t.get(), getSANClient(t.get(), 4), -1));
    EXPECT_EQ((V{{4, 5, 1, 3, 0x402}}), lists());
    // Going by device instead of by client applies the same rule, so again srva alone is sent.
    EXPECT_EQ(0, _addSANClientByVID(t.get(), 5, -1));
    EXPECT_EQ((V{{4, 5, 1, 3, 0x402}}), lists());
}

TEST_F(resgate_sanclient, ADeviceInStillpointRollbackGetsNoClient) {
    auto t = parse("<VirtualDevs>" + dev(7, 1, R"(snapshotEnabled="1")", R"(<SnapshotResource vid="1000007"/>)") +
                   dev(8, 1) + "</VirtualDevs>" + client("host1", 3, assign(7, 2) + assign(8, 2)));
    load(7);
    load(8);
    rollback_store(7);
    // For a whole client, a device in rollback is skipped and traced, the remaining devices are
    // still added and the answer is 0.
    EXPECT_EQ(0, addSANClient(t.get(), getSANClient(t.get(), 3), -1));
    EXPECT_EQ((V{{4, 8, 1, 3, 0x402}}), lists());
    EXPECT_NE(std::string::npos, trace().find("Can't add client while vdev (id=7) is in stillpoint rollback"));
    // Asked for that one device there is nothing else to do, so the same condition answers -1.
    EXPECT_EQ(-1, _addSANClientByVID(t.get(), 7, -1));
    EXPECT_TRUE(lists().empty());
    EXPECT_EQ(0, _addSANClientByVID(t.get(), 8, -1));
    EXPECT_EQ((V{{4, 8, 1, 3, 0x402}}), lists());
    // Not in the configuration, or not loaded.
    EXPECT_EQ(-1, _addSANClientByVID(t.get(), 99, -1));
    // Device 8 is still in the configuration and worked a moment ago; the missing /proc entry
    // alone turns the answer into -1.
    unload(8);
    EXPECT_EQ(-1, addSANClientByVID(t.get(), 8));
    EXPECT_TRUE(lists().empty());
}

TEST_F(resgate_fcclient, TheFibreChannelSideFollowsFcEnabled) {
    std::string wwpns = std::string("<InitiatorWwpn wwpn=\"") + kI1 + "\"/><InitiatorWwpn wwpn=\"" + kI2 + "\"/>";
    std::string body = std::string(kAdapters) + "<VirtualDevs>" + dev(7, 1, R"(blockSize="512")") + "</VirtualDevs>" +
                       client("host1", 3, assign(7, 2), wwpns, R"(fcClient="1" authMode="1")", fcdev(7, 2, 0));
    load(7);
    {
        // This configuration has no fcEnabled, so the Fibre Channel call succeeds without sending
        // anything, although the client has WWPNs and an entry.
        auto t = parse(body);
        EXPECT_EQ(0, addFibreChannelSANClient(t.get(), getSANClient(t.get(), 3), -1));
        EXPECT_TRUE(node_requests().empty());
        // Nothing was added before this, yet code 5 is sent: removal follows the configuration and
        // doesn't ask whether the client is attached.
        EXPECT_EQ(0, removeSANClient(t.get(), getSANClient(t.get(), 3), -1));
        EXPECT_EQ((V{{5, 7, 1, 3, 0x402}}), lists());
        EXPECT_TRUE(node_requests().empty());
    }
    auto t = parse(body, R"(fcEnabled="1")");
    SANClient *c = getSANClient(t.get(), 3);
    EXPECT_EQ(0, addSANClient(t.get(), c, -1));
    // Two WWPNs, the options (block size, then mode), the entry's pairs (2 initiators x 1 target port).
    EXPECT_EQ((std::vector<unsigned>{109, 109, 139, 108, 102, 102}), node_requests());
    EXPECT_EQ((V{{4, 7, 1, 3, 0x402}, {4, 7, 1, 3, 0x402}}), lists());  // the entry attaches again
    // Removal mirrors the add: one 110 for each WWPN and one 103 for each pair that was assigned
    // with 102.
    EXPECT_EQ(0, removeSANClient(t.get(), c, -1));
    EXPECT_EQ((std::vector<unsigned>{110, 110, 103, 103}), node_requests());
    // The first code 5 fails: the rest is still removed, the answer is -5.
    ASSERT_EQ(0, addFibreChannelSANClient(t.get(), c, -1));
    EXPECT_EQ((std::vector<unsigned>{109, 109, 102, 102}), node_requests());
    // Called for its side effect: it drops the code 4 records of the add, so the count after the
    // removal covers code 5 alone.
    lists();
    g_fail5 = 1;
    EXPECT_EQ(-5, removeSANClient(t.get(), c, -1));
    EXPECT_EQ((std::vector<unsigned>{110, 110, 103, 103}), node_requests());
    // The refused code 5 is in the journal too: one record is for the assignment and one for the
    // Fibre Channel entry.
    EXPECT_EQ(2u, lists().size());
    // A WWPN the port model does not know: 110 fails, -110, the entry's unassignment still runs.
    EXPECT_EQ(-110, removeFibreChannelSANClient(t.get(), c, -1));
    EXPECT_EQ(-1, addFibreChannelSANClient(nullptr, c, -1));
}

// Which failure answers what: the device walk stops at a Fibre Channel failure, the client walk of
// addSANClient goes on and keeps the first.
TEST_F(resgate_fcclient, FailuresOfTheFibreChannelSteps) {
    std::string body = std::string(kAdapters) + "<VirtualDevs>" + dev(7, 1) + "</VirtualDevs>" +
                       client("host1", 3, assign(7, 2), std::string("<InitiatorWwpn wwpn=\"") + kI1 + "\"/>",
                              R"(fcClient="1")", fcdev(7, 2, 0));
    load(7);
    // byVid and byVidSent belong to _addSANClientByVID, add and addSent to addSANClient. With 109
    // failing, the first sends 109 and stops, while the second still sends 139, 108 and 102; both
    // answer -109, the number of the request that failed.
    struct {
        const char *rule;
        int byVid, add;
        std::vector<unsigned> byVidSent, addSent;
    } cases[] = {
        {"request 109 errno EIO", -109, -109, {109}, {109, 139, 108, 102}},
        {"request 108 errno EIO", -108, -108, {109, 139, 108}, {109, 139, 108, 102}},
        {"request 102 errno EIO", -102, -102, {109, 139, 108, 102}, {109, 139, 108, 102}},
        {"request 139 errno EIO", 0, 0, {109, 139, 108, 102}, {109, 139, 108, 102}},  // block size: passed by
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.rule);
        // Pairs left in the port file by the previous call would count as assigned already. The
        // file is removed before each of the two calls, so both start from the same state.
        unlink(kbv_fcport_file().c_str());  // no pair assigned yet
        auto t = parse(body, R"(fcEnabled="1")");
        ASSERT_EQ(0, kbvconf_rule_add(c.rule));
        EXPECT_EQ(c.byVid, _addSANClientByVID(t.get(), 7, -1));
        EXPECT_EQ(c.byVidSent, node_requests());
        unlink(kbv_fcport_file().c_str());
        ASSERT_EQ(0, kbvconf_rule_add(c.rule));
        EXPECT_EQ(c.add, addSANClient(t.get(), getSANClient(t.get(), 3), -1));
        EXPECT_EQ(c.addSent, node_requests());
        // Rules stay in force until cleared, and one left over would fail a request of the next
        // case as well.
        ASSERT_EQ(0, kbvconf_rules_clear());
        lists();
    }
}

TEST_F(resgate_fcclient, ResourceLoadSetsModesAndLeavesTheLocalClientOnRemoval) {
    std::string wwpns = std::string("<InitiatorWwpn wwpn=\"") + kI1 + "\"/>";
    // The client srv carries the server's own name, which makes it the local client; host2 is an
    // ordinary one. The removal below must tell them apart.
    std::string body = std::string(kAdapters) + "<VirtualDevs>" + dev(7, 1) + "</VirtualDevs>" +
                       client("srv", 3, "", wwpns, R"(fcClient="1")") +
                       client("host2", 4, "", std::string("<InitiatorWwpn wwpn=\"") + kI2 + "\"/>", R"(fcClient="1")");
    auto t = parse(body, R"(fcEnabled="1")");
    std::string file = root.sub("/tmp/brevan.conf");
    // The resource functions take a file name and read the configuration themselves, so the tree
    // is written out first.
    ASSERT_EQ(0, writeTessel(file.c_str(), t.get()));
    // Both adapters in their modes already (the port model's 2002 counts as done); mode 2 waits 3 s.
    BvTestClock clock;
    // Counts the entries without clearing them, so node_requests() still finds them after the
    // load.
    auto journaled = [] {
        std::vector<kbvconf_jrec> j;
        kbvconf_journal_read(&j);
        return j.size();
    };
    // The 3000000 is the 3 s wait in microseconds. It passes on the test clock, so the test
    // doesn't really sleep.
    EXPECT_EQ(0, run_on_test_clock(clock, 3000000, [&] { return addFibreChannelResource(file.c_str(), 0); },
                                   journaled));
    // One 101 for each of the two adapters, then one 109 for each client's WWPN.
    EXPECT_EQ((std::vector<unsigned>{101, 101, 109, 109}), node_requests());
    // With 1 as the second argument the adapter modes are left alone and the WWPNs alone are sent.
    EXPECT_EQ(0, addFibreChannelResource(file.c_str(), 1));
    EXPECT_EQ((std::vector<unsigned>{109, 109}), node_requests());
    EXPECT_EQ(0, removeFibreChannelResource(file.c_str()));
    // Read directly instead of through node_requests(), which would drop the open and the bytes
    // that were sent.
    std::vector<kbvconf_jrec> j;
    ASSERT_EQ(0, kbvconf_journal_read(&j));
    ASSERT_EQ(2u, j.size());  // the open and one 110, for host2
    EXPECT_EQ(110u, j.back().nr);
    // The WWPN travels as eight binary bytes, which give the sixteen hex digits of kI2 again. So
    // srv's own WWPN was kept.
    EXPECT_EQ(kI2, bvtest_hex(j.back().sent_bytes.data(), 8));
    EXPECT_EQ(-1, addFibreChannelResource(root.sub("/tmp/none.conf").c_str(), 0));
}

TEST_F(resgate_fcclient, GenericClientAndLocalClient) {
    std::string body = "<VirtualDevs>" + dev(7, 1) + "</VirtualDevs>" + client("SRV", 3, assign(7, 1)) +
                       client("any", 4, assign(7, 3), R"(<InitiatorWwpn wwpn="*"/>)", R"(fcClient="1")");
    auto t = parse(body);
    load(7);
    EXPECT_EQ(0, addLocalClient(t.get(), -1));  // named like the server without regard to case
    EXPECT_EQ((V{{4, 7, 1, 3, 0}}), lists());
    EXPECT_EQ(0, removeLocalClient(t.get(), -1));
    // Client 3 was added with attribute 0, but code 5 carries 0x402: the attribute of a removal
    // doesn't follow the access value.
    EXPECT_EQ((V{{5, 7, 1, 3, 0x402}}), lists());
    // The generic client is the one whose initiator WWPN is a bare asterisk, here id 4. Its access
    // 3 becomes attribute 2.
    EXPECT_EQ(0, addGenericFCClient(t.get(), -1));
    EXPECT_EQ((V{{4, 7, 1, 4, 2}}), lists());
    EXPECT_EQ(0, removeGenericFCClient(t.get(), -1));
    EXPECT_EQ((V{{5, 7, 1, 4, 0x402}}), lists());
    auto none = parse("<VirtualDevs>" + dev(7, 1) + "</VirtualDevs>");
    // A configuration without such a client is an error for both functions, unlike a client that
    // merely has nothing to send.
    EXPECT_EQ(-1, addGenericFCClient(none.get(), -1));
    EXPECT_EQ(-1, removeLocalClient(none.get(), -1));
}

TEST_F(resgate_sanclient, ClientConnectedReadsTheAttachedWords) {
    // Builds one client_info as hex text for the rule: the id at byte 0, the attached word at byte
    // 12, everything else zero.
    auto entry = [](uint32_t id, uint32_t attached) {
        std::vector<uint8_t> e(sizeof(client_info), 0);
        store_le32(&e[0], id);
        store_le32(&e[12], attached);
        return bvtest_hex(e);
    };
    auto count = [](uint32_t n) {
        uint8_t b[4];
        store_le32(b, n);
        return bvtest_hex(b, 4);
    };
    // The third case has an attached entry but a count of 0, so the entry must be ignored. The
    // last has a count far above the table, with no attached entry in it.
    struct {
        std::string bytes;  // from clntCount on
        int want;
    } cases[] = {
        {count(2) + entry(3, 0) + entry(4, 1), 1},
        {count(2) + entry(3, 0) + entry(4, 0), 0},
        {count(0) + entry(3, 1), 0},
        {count(1000) + entry(3, 0), 0},  // never past the 128 entries
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.bytes.substr(0, 8));
        // The core is restarted for each case so that the rule of the case before no longer
        // answers code 11.
        fake_core_stop();
        ASSERT_EQ(0, fake_core_start());
        // The rule lays the bytes over the answer from clntCount on, so the count and the entries
        // that follow it are read as one run.
        ASSERT_EQ(0, fake_core_rule("code 11: bytes " + c.bytes + " at " +
                                    std::to_string(offsetof(vdev_info, clntCount))));
        EXPECT_EQ(c.want, isClientConnected(7, -1));
    }
    std::vector<fake_core_jrec> j;
    ASSERT_EQ(0, fake_core_journal_read(&j));
    // The whole vdev_info is sent, with the device id in its first word.
    EXPECT_EQ(int(sizeof(vdev_info)), j.back().len);
    EXPECT_EQ(7u, load_le32(j.back().sent_bytes.data()));
    fake_core_stop();
    ASSERT_EQ(0, fake_core_start());
    ASSERT_EQ(0, fake_core_rule("code 11: -22"));
    // A core that refuses the query counts as no client connected, 0. Only when the node can't be
    // opened does the answer become -1, so a caller can tell these two apart.
    EXPECT_EQ(0, isClientConnected(7, -1));
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENOENT count 1"));
    EXPECT_EQ(-1, isClientConnected(7, -1));
}

TEST_F(resgate_sanclient, ObjectRepositoryIsReadOnceAndAnsweredOnlyWhileLoaded) {
    auto write_conf = [&](const std::string &host, int vid) {
        // The repository is the VirtualDev inside TLERepository; its id is what
        // init_obj_repository answers for that host.
        auto t = parse(R"(<TLERepository><VirtualDev id=")" + std::to_string(vid) + R"(" type="15"/></TLERepository>)");
        std::string dir = std::string(XML_BREVAN_HOME_DIR()) + "/etc/" + host;
        bvtest_write_file(dir + "/x", "");
        ASSERT_EQ(0, writeTessel((dir + "/brevan.conf").c_str(), t.get()));
    };
    write_conf("repo-host.a", 50);
    load(50);
    MgtCmdFn fn = nullptr;
    // The second argument, when given, receives the function to send commands with, here
    // exec_mgtcmd. The later calls pass null and still get the id.
    EXPECT_EQ(50, init_obj_repository("repo-host.a", &fn));
    EXPECT_EQ(reinterpret_cast<void *>(exec_mgtcmd), reinterpret_cast<void *>(fn));
    // Asked again: the cached entry, although the file now names another repository.
    write_conf("repo-host.a", 51);
    load(51);
    EXPECT_EQ(50, init_obj_repository("repo-host.a", nullptr));
    // Unloaded since: not handed out.
    unload(50);
    // The cached id is checked against /proc at each call. It isn't forgotten while the device is
    // away, so loading 50 again brings the same answer back without reading the file, which names
    // 51 by now.
    EXPECT_EQ(-1, init_obj_repository("repo-host.a", nullptr));
    load(50);
    EXPECT_EQ(50, init_obj_repository("repo-host.a", nullptr));

    // Names that are not one folder name read nothing.
    write_conf("x", 52);
    load(52);
    for (const char *bad : {"../x", "..", ".", "", "a/b", "x y", "x\n"})
        EXPECT_EQ(-1, init_obj_repository(bad, nullptr)) << bad;
    // A name of 256 characters is one more than the 255 bytes Linux file systems commonly allow
    // for a single folder name.
    EXPECT_EQ(-1, init_obj_repository(std::string(256, 'h').c_str(), nullptr));
    EXPECT_EQ(-1, init_obj_repository(nullptr, nullptr));
    EXPECT_EQ(-1, init_obj_repository("no-such-host", nullptr));
    EXPECT_EQ(52, init_obj_repository("x", nullptr));
}

// Two distinct functions are needed so that the setter thread really stores a different pointer
// each time round.
int busy_never(int, long) {
    return 0;
}
int busy_always(int, long) {
    return 1;
}

// Two hosts looked up at once while the busy callback changes: each host's configuration is cached
// once, and every lookup answers its own repository.
TEST_F(resgate_sanclient, RepositoryLookupsOfTwoHostsWhileTheBusyCallbackChanges) {
    // Both files are written and both devices loaded, as 60 and 61, before any thread starts, so a
    // wrong answer can only come from the lookups running together.
    for (int h = 0; h < 2; ++h) {
        auto t = parse(R"(<TLERepository><VirtualDev id=")" + std::to_string(60 + h) + R"(" type="15"/></TLERepository>)");
        std::string dir = std::string(XML_BREVAN_HOME_DIR()) + "/etc/race-host" + std::to_string(h);
        bvtest_write_file(dir + "/x", "");
        ASSERT_EQ(0, writeTessel((dir + "/brevan.conf").c_str(), t.get()));
        load(60 + h);
    }
    std::atomic<bool> stop{false};
    // The threads just count mismatches, and the total is checked once they are joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int h = 0; h < 2; ++h)
        threads.emplace_back([&, h] {
            // Of the 200 lookups the early ones may have to read the file while the other thread
            // does the same for its host; the rest go through the cache.
            std::string host = "race-host" + std::to_string(h);
            for (int i = 0; i < 200; ++i)
                if (init_obj_repository(host.c_str(), nullptr) != 60 + h) ++wrong;
        });
    std::thread setter([&] {
        for (int i = 0; !stop; ++i) setStillpointBusyCallback(i % 2 ? busy_always : busy_never);
    });
    // The lookups are joined first and the setter is stopped afterwards, so the callback keeps
    // changing for as long as they run. Joining the setter before its stop flag is set would wait
    // forever.
    for (auto &th : threads) th.join();
    stop = true;
    setter.join();
    // The callback is set for the whole process, so it is taken back to null before other tests
    // run.
    setStillpointBusyCallback(nullptr);
    EXPECT_EQ(0, wrong.load());
}

TEST_F(resgate_sanclient, FileSystemCheckLimit) {
    std::string nas = root.sub("/tmp/nas.conf");
    // {7, 12, 3} is refused under a limit of 1, while {7, 12} passes under 2, so reaching the
    // limit is still allowed. 6 and 13 pass under 1. A limit of 0 doesn't refuse even three
    // devices, and a missing file doesn't refuse one.
    struct {
        std::vector<uint8_t> states;
        const char *limit;  // the file's attribute, or null for no file
        int want;
    } cases[] = {
        {{7, 12, 3}, "1", -1}, {{7, 12}, "2", 0}, {{7, 8, 9}, "0", 0}, {{6, 13}, "1", 0},
        {{7}, nullptr, 0},     {{}, "1", 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.want);
        unlink(nas.c_str());
        if (c.limit) bvtest_write_file(nas, std::string("<NASConfig maxConcurrentFsck=\"") + c.limit + "\"/>\n");
        // Sized once and never grown, because ptrs keeps the addresses of its elements and a
        // reallocation would leave them dangling.
        std::vector<DIVirtualDev> devs(c.states.size());
        std::vector<DIVirtualDev *> ptrs;
        for (size_t i = 0; i < devs.size(); ++i) {
            devs[i] = DIVirtualDev{};
            devs[i].id = int(i);
            devs[i].nasStatus.state = c.states[i];
            ptrs.push_back(&devs[i]);
        }
        DynamicInfo info{};
        // info merely borrows the array of ptrs, so both vectors have to outlive the call. For the
        // empty case the count of 0 keeps the array from being read.
        info.sanResource.virtualDev = ptrs.data();
        info.sanResource.virtualDevCount = int(ptrs.size());
        EXPECT_EQ(c.want, checkMaxFscking(nullptr, &info, nas.c_str()));
    }
    EXPECT_EQ(-1, checkMaxFscking(nullptr, nullptr, nas.c_str()));
}

TEST_F(resgate_sanclient, ServiceRequestRecords) {
    // The 5 arrives in the record as 1: any non-zero value means enabled, as the sent words below
    // show.
    EXPECT_EQ(0, setWriteCacheEnabled(7, 5, -1));
    EXPECT_EQ(0, setWriteCacheEnabled(8, 0, -1));
    EXPECT_EQ(0, io_fc_reset_disk("210000e08b000001"));
    EXPECT_EQ(-1, io_fc_reset_disk(nullptr));
    EXPECT_EQ(-1, io_fc_reset_disk("21zz"));
    std::vector<kbvconf_jrec> j, rs;
    ASSERT_EQ(0, kbvconf_journal_read(&j));
    for (auto &r : j)
        if (r.kind == "ioctl") rs.push_back(r);
    // Five calls but three requests: the null WWPN and the one with letters that aren't hex are
    // turned down before anything is sent.
    ASSERT_EQ(3u, rs.size());
    // In Linux's ioctl encoding this is a write of 8 bytes with request number 0x3A, or 58; the 8
    // bytes are the two words checked next. The 0x7B below is request 123, also with 8 bytes.
    EXPECT_EQ(0x4008003AUL, rs[0].word);
    EXPECT_EQ((std::vector<uint32_t>{7, 1}), words(rs[0].sent_bytes));
    EXPECT_EQ((std::vector<uint32_t>{8, 0}), words(rs[1].sent_bytes));
    EXPECT_EQ(0x4008007BUL, rs[2].word);
    EXPECT_EQ("210000e08b000001", rs[2].sent);
    ASSERT_EQ(0, kbvconf_rule_add("request 58 errno EIO count 1"));
    // The failed request comes back as its negative number, -58, not as EIO.
    EXPECT_EQ(-58, setWriteCacheEnabled(7, 1, -1));
    uint8_t health[12];
    EXPECT_EQ(-1, io_dudizid_health_check(nullptr));
    // The pass-through node serves SCSI commands only: the module's health record is not modelled.
    EXPECT_EQ(-1, io_dudizid_health_check(health));
}

}  // namespace
