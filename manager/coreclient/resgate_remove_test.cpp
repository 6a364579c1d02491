// Removing devices, clients and whole configurations against the recording core and the
// configuration node's journal and port model, on a private root.
#include <cerrno>

#include "ipc_testkit.h"
#include "mgtpipe.h"
#include "resgate.h"
#include "resgate_testkit.h"
#include "resgate_remove.h"
#include "resgate_remove_conf.h"
#include "resgate_sanclient.h"

namespace {

// Drives the removals against a fake core that journals every command and a configuration node
// that journals its requests. Tests build a configuration from XML pieces, mark VIDs as loaded,
// call one removal and compare the journaled codes and words with the expected ones. Scripted
// rules make a chosen command or the open fail. Reading a journal also empties it, so each
// expectation sees only what happened since the previous read.
const char kPdevs[] =
    R"(<PhysicalResource>)"
    R"(<PhysicalAdapter number="1" wwpn="210000e08b000001" mode="2" module="qla2300"/>)"
    R"(<PhysicalAdapter number="3" wwpn="210000e08b000003" mode="1" module="qla2300"/>)"
    R"(<PhysicalDevSection>)"
    R"(<PhysicalDev guid="aaaa0001" category="1" adapter="1" channel="0" id="0" lun="0"/>)"
    R"(<PhysicalDev guid="bbbb0002" category="1" adapter="1" channel="0" id="1" lun="0"/>)"
    R"(</PhysicalDevSection></PhysicalResource>)";

// The modes match the adapters above: port 1 is a target (2), port 3 an initiator (1), so a mode
// change is expected only for port 1.
const char kSan[] = R"(<?xml version="1.0"?>
<san>
  <fcport host="1" state="0" wwpn="210000e08b000001" mode="2" module="qla2300"/>
  <fcport host="3" state="0" wwpn="210000e08b000003" mode="1"/>
</san>
)";

// The section covers sectors 0 to 99 and is marked as the last, so the data set has one segment.
std::string sections(const char *guid, int kind) {
    return "<LocalDataSet kind=\"" + std::to_string(kind) + "\"><PDevSection guid=\"" + guid +
           "\" firstSector=\"0\" lastSector=\"99\" seqNo=\"1\" isLast=\"1\"/></LocalDataSet>";
}
// A complete device on disk A, with a mirror on disk B when asked.
std::string dev(int vid, int type, bool mirror = false, const std::string &attrs = "", const std::string &body = "") {
    return "<VirtualDev id=\"" + std::to_string(vid) + "\" type=\"" + std::to_string(type) + "\" " + attrs + ">" +
           sections("aaaa0001", 1) + (mirror ? sections("bbbb0002", 2) : "") + body + "</VirtualDev>";
}
// One client with a single assignment in one resource group, which yields exactly one code 5 when
// it is removed.
std::string client(const char *name, int id, int vid) {
    return std::string("<SANClient name=\"") + name + "\" id=\"" + std::to_string(id) +
           "\"><ResourceGroup><ResourceAssignment vid=\"" + std::to_string(vid) +
           "\" access=\"2\"/></ResourceGroup></SANClient>";
}

class resgate_remove : public ResgateCoreTest {
  protected:
    const char *san_xml() const override { return kSan; }
    void TearDown() override {
        // The loading flag is library state that outlives a test, so it is lowered even after a
        // test that stopped halfway.
        setResLoading(0);
        ResgateCoreTest::TearDown();
    }
    // The configuration written as a file, for the operations that read one.
    std::string conf_file(const std::string &body, const std::string &attrs = "") {
        // The body is parsed and written back, so the file read by removeIOResource has gone
        // through the library's own writer.
        auto t = parse(body, attrs);
        std::string p = root.sub("/tmp/srv.conf");
        EXPECT_EQ(0, writeTessel(p.c_str(), t.get()));
        return p;
    }
    std::string dyn_path() { return root.sub("/usr/local/brevan/etc/srv/brevan.dat"); }
    void dyn(const std::vector<int> &vids) {
        std::string body;
        for (int v : vids) body += "<VirtualDev id=\"" + std::to_string(v) + "\"/>";
        // The devices are listed without any access attribute, so their masks start at 0 and a 1
        // later shows that the removal marked them.
        bvtest_write_file(dyn_path(), "<DynamicInfo name=\"srv\"><SANResources>" + body + "</SANResources></DynamicInfo>");
    }
    uint32_t mask_of(int vid) { return accessible_mask(dyn_path(), vid); }
    // Every management command since the last call: {code, words of the record...}.
    std::vector<W> cmds() {
        std::vector<W> out;
        for (auto &r : journal()) {
            W w = {uint32_t(r.code)};
            // The code comes first and the record's words follow: {44, 5, 3, 3, 7, 9} is code 44,
            // command 5, three VIDs, then the VIDs.
            for (uint32_t x : le_words(r.sent_bytes)) w.push_back(x);
            out.push_back(w);
        }
        return out;
    }
};

TEST_F(resgate_remove, OneDeviceInTheCoresOrderAndMarkedNotAccessible) {
    // A mirrored replica with a replica of its own: 23, then 13 before 21, then 3.
    auto t = parse(std::string(kPdevs) + "<ReplicaDevs>" +
                   dev(5, 5, true, "", R"(<Replica hostName="a-replica-server-with-a-long-name.example.com-and-more-text-past-65"/>)") +
                   "</ReplicaDevs><VirtualDevs>" + dev(8, 1) + "</VirtualDevs>");
    dyn({5, 8});
    load(5);
    EXPECT_EQ(0, removeVirtualDev(t.get(), getVirtualDev(t.get(), 5), -1));
    auto c = cmds();
    ASSERT_EQ(4u, c.size());
    EXPECT_EQ((W{23, 13, 21, 3}), (W{c[0][0], c[1][0], c[2][0], c[3][0]}));
    EXPECT_EQ((W{3, 5}), c[3]);
    // Code 23: 72 bytes, the host cut at 65 characters and zero-filled to 68.
    ASSERT_EQ(1u + 18u, c[0].size());
    // Index 0 is the code and index 1 the VID, so the host field begins at index 2, four bytes
    // into the record.
    std::string host(reinterpret_cast<const char *>(&c[0][2]), 68);
    EXPECT_EQ(std::string("a-replica-server-with-a-long-name.example.com-and-more-text-past-65").substr(0, 65),
              host.substr(0, 65));
    EXPECT_EQ(std::string(3, '\0'), host.substr(65));
    // The removed device is marked and the other one in the same file is not.
    EXPECT_EQ(1u, mask_of(5));
    EXPECT_EQ(0u, mask_of(8));

    // Not loaded: nothing at all.
    EXPECT_EQ(0, removeVirtualDev(t.get(), getVirtualDev(t.get(), 8), -1));
    EXPECT_TRUE(cmds().empty());
    EXPECT_EQ(-1, removeVirtualDev(nullptr, getVirtualDev(t.get(), 8), -1));
    EXPECT_EQ(-1, removeVirtualDev(t.get(), nullptr, -1));
}

TEST_F(resgate_remove, CodeThreesFailureEndsTheRemovalButEinvalCountsAsRemoved) {
    auto t = parse(std::string(kPdevs) + "<VirtualDevs>" + dev(8, 1) + "</VirtualDevs>");
    dyn({8});
    load(8);
    struct Case {
        const char *rule;
        int result;
        uint32_t mask;
    } cases[] = {{"code 3: -22", 0, 0}, {"code 3: -5", -3, 0}};
    for (auto &k : cases) {
        restart_core();
        ASSERT_EQ(0, fake_core_rule(k.rule));
        EXPECT_EQ(k.result, removeVirtualDev(t.get(), getVirtualDev(t.get(), 8), -1)) << k.rule;
        EXPECT_EQ((W{3}), codes()) << k.rule;
        EXPECT_EQ(k.mask, mask_of(8)) << k.rule;  // the later steps skipped
    }
}

TEST_F(resgate_remove, QuickRemovalsSendOneSortedBatch) {
    auto t = parse(std::string(kPdevs) + "<VirtualDevs>" +
                   dev(9, 1) + dev(3, 1) + dev(7, 1, false, R"(cacheEnabled="1" emberfieldEnabled="1")",
                                                R"(<CacheResource vid="2000007"/><EmberfieldResource vid="3000007"/>)") +
                   "</VirtualDevs><CacheDevs><VirtualDev id=\"2000007\" type=\"12\"/></CacheDevs>"
                   "<EmberfieldDevs><VirtualDev id=\"3000007\" type=\"13\"/></EmberfieldDevs>");
    // With none of the three loaded, the call succeeds without sending a batch.
    const int none[] = {9, 3, 7};
    EXPECT_EQ(0, quickRemoveVIDList(t.get(), none, 3, 0, -1));
    EXPECT_TRUE(cmds().empty());
    for (int v : {9, 3, 7}) load(v);
    int list[] = {9, 3, 7};
    EXPECT_EQ(0, quickRemoveVIDList(t.get(), list, 3, 5, -1));
    // The list 9, 3, 7 arrives sorted as 3, 7, 9, and the command value 5 is passed through
    // unchanged.
    EXPECT_EQ((std::vector<W>{{44, 5, 3, 3, 7, 9}}), cmds());
    EXPECT_EQ((std::vector<int>{9, 3, 7}), std::vector<int>(list, list + 3));  // the caller's order stays

    // A cache and an Emberfield resource, no Stillpoint: count 3.
    EXPECT_EQ(0, quickRemoveVirtualDevSetup(t.get(), getVirtualDev(t.get(), 7), 0, -1));
    EXPECT_EQ((std::vector<W>{{44, 0, 3, 7, 2000007, 3000007}}), cmds());
    EXPECT_EQ(0, quickRemoveVirtualDev(t.get(), getVirtualDev(t.get(), 9), 2, -1));
    // A batch of one: command 2, count 1, VID 9.
    EXPECT_EQ((std::vector<W>{{44, 2, 1, 9}}), cmds());

    // EINVAL turns into success for the batch, while the second rule's error 5 turns into -44 for
    // both the list and the single removal.
    ASSERT_EQ(0, fake_core_rule("code 44: -22"));
    EXPECT_EQ(0, quickRemoveVIDList(t.get(), list, 3, 0, -1));
    restart_core();
    ASSERT_EQ(0, fake_core_rule("code 44: -5"));
    EXPECT_EQ(-44, quickRemoveVIDList(t.get(), list, 3, 0, -1));
    EXPECT_EQ(-44, quickRemoveVirtualDev(t.get(), getVirtualDev(t.get(), 9), 0, -1));
    // The batch refused with EINVAL and the two refused with error 5 were all sent, which makes
    // three.
    EXPECT_EQ(3u, cmds().size());

    EXPECT_EQ(-1, quickRemoveVIDList(nullptr, list, 3, 0, -1));
    EXPECT_EQ(-1, quickRemoveVIDList(t.get(), nullptr, 3, 0, -1));
    EXPECT_EQ(-1, quickRemoveVirtualDevSetup(t.get(), nullptr, 0, -1));
    // Invalid arguments are turned away before the core is contacted.
    EXPECT_TRUE(cmds().empty());
}

// The client is called SRV in capitals, so the name check also has to ignore case. Of the three
// cases only the server's own configuration with NAS on may send a client removal.
TEST_F(resgate_remove, TheServersOwnClientStaysUnlessNasIsOn) {
    std::string body = std::string(kPdevs) + "<VirtualDevs>" + dev(8, 1) + "</VirtualDevs>" + client("SRV", 4, 8);
    load(8);
    dyn({8});
    struct Case {
        const char *attrs;
        int partner;
        bool removed;
    } cases[] = {{"", 0, false}, {R"(nasEnabled="1")", 0, true}, {R"(nasEnabled="1")", 1, false}};
    for (auto &k : cases) {
        // Each pass takes device 8 out, so it is marked as loaded again before the next one.
        load(8);
        std::string f = conf_file(body, k.attrs);
        EXPECT_EQ(0, removeIOResource(f.c_str(), k.partner)) << k.attrs << k.partner;
        auto c = cmds();
        bool fives = false;
        // Code 5 is the client removal; finding one anywhere in the journal is enough.
        for (auto &w : c) fives |= w[0] == 5;
        EXPECT_EQ(k.removed, fives) << k.attrs << " partner " << k.partner;
        EXPECT_EQ(0, isResBusy());
    }
}

TEST_F(resgate_remove, OwnConfigurationPortsBackToInitiatorPartnersIdRangeBack) {
    // The owner attribute makes device 9 foreign, so it has to survive both removals although it
    // is loaded.
    std::string body = std::string(kPdevs) + "<VirtualDevs>" + dev(8, 1) + dev(9, 1, false, R"(owner="other")") +
                       "</VirtualDevs>" + client("host1", 4, 8);
    std::string f = conf_file(body, R"(fcEnabled="1" nextVirtualDevId="12" nextClientId="5")");
    load(8);
    load(9);
    dyn({8, 9});
    EXPECT_EQ(0, removeIOResource(f.c_str(), 0));
    auto c = cmds();
    // The client, then the own device (the foreign one stays); no id range.
    ASSERT_GE(c.size(), 2u);
    // The words after the code are the VID, 1, the client's id and the access value 0x402.
    EXPECT_EQ((W{5, 8, 1, 4, 0x402}), c[0]);
    // The client is removed first and device 8 last. A code 3 for device 9 would follow it and
    // break this check.
    EXPECT_EQ((W{3, 8}), c.back());
    std::vector<unsigned> modes;
    for (auto &r : node())
        if (r.nr == 101) modes.push_back(r.sent_bytes[8]);
    EXPECT_EQ((std::vector<unsigned>{1}), modes);  // only the target-mode port

    load(8);
    EXPECT_EQ(0, removeIOResource(f.c_str(), 1));
    c = cmds();
    // A partner's configuration leaves the port modes alone, so request 101 must not appear this
    // time.
    for (auto &r : node()) EXPECT_NE(101u, r.nr);
    ASSERT_GE(c.size(), 2u);
    // The id range is handled after the clients and devices, hence the look at the last two
    // commands. They differ only in their fourth entry, 0 and then 1.
    EXPECT_EQ((W{36, 1, 10000, 0, 1}), c[c.size() - 2]);
    EXPECT_EQ((W{36, 1, 10000, 1, 1}), c.back());
    // The foreign device was never removed, so it was never marked either.
    EXPECT_EQ(0u, mask_of(9));

    EXPECT_EQ(-1, removeIOResource(root.sub("/tmp/none.conf").c_str(), 0));
}

TEST_F(resgate_remove, AFailedOpenLowersTheBusyFlag) {
    std::string f = conf_file("<VirtualDevs>" + dev(8, 1) + "</VirtualDevs>");
    // The rule makes the open fail after the file has been read and the busy flag raised, which is
    // the path that has to lower the flag itself.
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENODEV"));
    EXPECT_EQ(-1, removeIOResource(f.c_str(), 0));
    EXPECT_EQ(0, isResBusy());
    EXPECT_TRUE(cmds().empty());
    EXPECT_NE(std::string::npos, trace().find("removeIOResource() cannot open /dev/bvdev/kbvconf"));
    ASSERT_EQ(0, kbvconf_rules_clear());
}

TEST_F(resgate_remove, ClientAssignmentsOfOneDevice) {
    // The entry names VID 8, so client h1 is reached twice: through its resource group and through
    // Fibre Channel.
    std::string fc = R"(<FCDeviceInfo><FCDev vid="8" access="2" lun="0" initiatorWwpn="*" targetWwpn="*"/></FCDeviceInfo>)";
    auto t = parse(std::string(kPdevs) + "<VirtualDevs>" + dev(8, 1) + dev(9, 1) + "</VirtualDevs>" +
                       "<SANClient name=\"h1\" id=\"3\"><InitiatorWwpn wwpn=\"10000000c9000001\"/>"
                       "<ResourceGroup><ResourceAssignment vid=\"8\" access=\"1\"/>"
                       "<ResourceAssignment vid=\"9\" access=\"1\"/></ResourceGroup>" + fc + "</SANClient>" +
                       client("h2", 4, 8),
                   R"(fcEnabled="1")");
    // The pair is assigned first, so that its unassignment finds it.
    load(8);
    ASSERT_EQ(0, addSANClient(t.get(), getSANClient(t.get(), 3), -1));
    // These two reads throw away what the assignment sent, so that the checks below see only the
    // removal.
    cmds();
    node();
    EXPECT_EQ(0, removeSANClientByVID(t.get(), 8));
    // The assignment, the Fibre Channel entry (its pair unassigned, then the client), the second client.
    EXPECT_EQ((std::vector<W>{{5, 8, 1, 3, 0x402}, {5, 8, 1, 3, 0x402}, {5, 8, 1, 4, 0x402}}), cmds());
    std::vector<unsigned> nrs;
    for (auto &r : node()) nrs.push_back(r.nr);
    EXPECT_EQ((std::vector<unsigned>{103}), nrs);
    // The code 5 commands still succeed here, so the Fibre Channel failure is what remains as the
    // result.
    EXPECT_EQ(-103, removeSANClientByVID(t.get(), 8));  // only the Fibre Channel side failed: no pair now
    cmds();
    ASSERT_EQ(0, fake_core_rule("code 5: -5"));
    // Now the assignment removals fail as well, and -5 takes precedence over -103.
    EXPECT_EQ(-5, removeSANClientByVID(t.get(), 8));
    EXPECT_EQ(3u, cmds().size());  // every client visited
    EXPECT_EQ(-1, removeSANClientByVID(nullptr, 8));
}

TEST_F(resgate_remove, SmallRequestsAndTheCoresLimits) {
    // The twelve bytes are three little-endian words, 0x400, 3 and 0x100, which the calls below
    // return as 1024, 3 and 256.
    ASSERT_EQ(0, fake_core_rule("code 43: 0 bytes 000400000300000000010000"));
    EXPECT_EQ(1024, getZAVivuMaxVDev(-1));
    EXPECT_EQ(3, getNumSCSIDisk(-1));
    EXPECT_EQ(256, getMaxSCSIDisk(-1));
    EXPECT_EQ(0, getVDevIdlePeriod(8, -1));  // the core leaves the word as sent
    EXPECT_EQ(0, stopReplicatingDev(8, -1));
    auto c = cmds();
    // Each limit query sends its own code 43, so three of them come before the activity query at
    // index 3 and the replication stop at index 4.
    ASSERT_EQ(5u, c.size());
    EXPECT_EQ((W{62, 8, 0}), c[3]);
    EXPECT_EQ((W{27, 8}), c[4]);

    // Code 45 goes to the configuration node as a 4-byte write.
    EXPECT_EQ(0, stopCharDev(8, -1));
    auto n = node();
    ASSERT_EQ(1u, n.size());
    EXPECT_EQ(45u, n[0].nr);
    EXPECT_EQ(4u, n[0].len);
    EXPECT_EQ(8u, load_le32(n[0].sent_bytes.data()));
    // The character device stop appears in the node's journal only, not among the management
    // commands.
    EXPECT_TRUE(cmds().empty());

    restart_core();
    ASSERT_EQ(0, fake_core_rule("code 43: -5"));
    ASSERT_EQ(0, fake_core_rule("code 62: -5"));
    ASSERT_EQ(0, fake_core_rule("code 27: -5"));
    EXPECT_EQ(-1, getMaxSCSIDisk(-1));
    // A refused command gives 0, while the failed open further down gives -1, so the two failures
    // can be told apart.
    EXPECT_EQ(0, getVDevIdlePeriod(8, -1));
    EXPECT_EQ(-1, stopReplicatingDev(8, -1));
    ASSERT_EQ(0, kbvconf_rule_add("request 45 errno EIO"));
    EXPECT_EQ(-1, stopCharDev(8, -1));
    std::string tr = trace();
    EXPECT_NE(std::string::npos, tr.find("stopReplicatingDev(vid=8): "));
    EXPECT_NE(std::string::npos, tr.find("stopCharDev(vid=8): "));
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENODEV"));
    EXPECT_EQ(-1, getVDevIdlePeriod(8, -1));
    ASSERT_EQ(0, kbvconf_rules_clear());
}

}  // namespace

namespace {

TEST_F(resgate_remove, RemovePrimaryNoticesThenRemovesThePartnersConfiguration) {
    std::string f = conf_file(std::string(kPdevs) + "<VirtualDevs>" + dev(8, 1) + "</VirtualDevs>",
                              R"(nextVirtualDevId="12" nextClientId="5")");
    load(8);
    std::string log = root.sub("/tmp/mgtd.log");
    FakeMgtd mgtd(log, {});
    ASSERT_TRUE(mgtd.started());
    removePrimary(f.c_str());
    // The marker is written after the notice and the FIFO keeps order, so once END is logged the
    // notice must be there too. The result 4 counts the three characters and the newline.
    EXPECT_EQ(4, write_mgtpipe_cmd("END", 3));
    ASSERT_TRUE(mgtd.wait_log("END\n"));
    EXPECT_EQ("removePrimary " + f + " 507935\nEND\n", mgtd.log());
    EXPECT_EQ((W{3, 36, 36}), codes());  // the device, then the partner's id ranges
}

}  // namespace
