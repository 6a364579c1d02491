// The Fibre Channel target commands and the WWPN assignment model against the configuration node's
// port model (every request read back from the node's journal, the client-list codes from the
// recording core's) on a private root.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <linux/ioctl.h>
#include <sstream>
#include <thread>

#include <fcntl.h>

#include "bv_byteorder.h"
#include "coreclient.h"
#include "kbv_node.h"
#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "mgr_trace.h"
#include "fake_core.h"
#include "fc_adapter.h"
#include "fc_lsi.h"
#include "fc_ports.h"
#include "fc_target.h"
#include "fc_wwpn.h"
#include "kbv_conf.h"
#include "kbv_fcport.h"
#include "kbvconf_fc.h"
#include "mgr_testroot.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"
#include "resgate.h"

namespace {

// Two target-mode ports (the first alias-capable, room 2), one initiator-mode port.
const char *kFcSan = R"(<?xml version="1.0"?>
<san>
  <adapter host="0" driver="qla2300"/>
  <adapter host="1" driver="qla2300"/>
  <fcport host="1" state="0" wwpn="210000e08b000001" mode="2" loop="e8" max_alias="2" module="qla2300">
    <initiator wwpn="10000000c9000001"/>
  </fcport>
  <fcport host="2" state="0" wwpn="210000e08b000002" mode="2" loop="01">
    <sns wwpn="20000000c9000002"/>
    <sns wwpn="20000000c9000003"/>
  </fcport>
  <fcport host="3" state="0" wwpn="210000e08b000003" mode="1"/>
</san>
)";

// Of the three initiators only kI1 is listed under a port in kFcSan, the first one.
// InitiatorQueries relies on that: kI1 has one entry and kI2 has none.
const char kI1[] = "10000000c9000001", kI2[] = "10000000c9000002", kI3[] = "10000000c9000003";
// These WWPNs are spelled exactly as in kFcSan and in lower case, because the tests compare them
// as text with the hex dumps of the bytes that were sent.
const char kP1[] = "210000e08b000001", kP2[] = "210000e08b000002", kP3[] = "210000e08b000003";

// Splits initiators at white space and writes one InitiatorWwpn element per word, so an empty text
// gives a client with no initiators. The id is fixed at 3, the number the tests pass to
// getSANClient and XMLGetFCDev. devs is pasted in as it stands; an empty text leaves an
// FCDeviceInfo without entries, which the tests use as the case of a client without the device.
std::string client_xml(const std::string &initiators, const std::string &devs) {
    std::string s = R"(<SANClient name="host1" id="3" fcClient="1">)";
    std::istringstream in(initiators);
    for (std::string w; in >> w;) s += "<InitiatorWwpn wwpn=\"" + w + "\"/>";
    return s + "<FCDeviceInfo>" + devs + "</FCDeviceInfo></SANClient>";
}
// The vid is fixed at 7 to match the one virtual device that config() writes. The default "*" on
// either side is a wildcard: fcdev(2, 4) with three initiators and two target adapters stands for
// six pairs, while fcdev(2, 9, "*", kP2) with one initiator stands for a single pair.
std::string fcdev(int access, int lun, const char *init = "*", const char *target = "*") {
    return "<FCDev vid=\"7\" access=\"" + std::to_string(access) + "\" lun=\"" + std::to_string(lun) +
           "\" initiatorWwpn=\"" + init + "\" targetWwpn=\"" + target + "\"/>";
}
// Adapters 1 and 2 in target mode (not alias-capable), the device, the client.
std::string config(const std::string &client, const std::string &adapters = "") {
    // An empty adapters text selects the two default adapters. They carry no maxAliasCount, so the
    // pairs built from them use the adapters' own WWPNs and not aliases.
    std::string a = adapters.empty()
                        ? std::string(R"(<PhysicalAdapter number="1" wwpn="210000e08b000001" mode="2" module="qla2300"/>)"
                                      R"(<PhysicalAdapter number="2" wwpn="210000e08b000002" mode="2" module="qla2300"/>)")
                        : adapters;
    // Block size 512, the name disk7 and the inquiry text come back in the 102 record, where
    // AssignRecordDecodesFieldByField compares them word for word. Changing one here means
    // changing that expected line too.
    return "<PhysicalResource>" + a + "</PhysicalResource>" +
           R"(<VirtualDevs><VirtualDev id="7" name="disk7" type="1" blockSize="512" inquiryString="ARRAYCO VDISK"/></VirtualDevs>)" +
           client;
}

// Lets a unique_ptr release a parsed configuration through freeTessel, also when an ASSERT leaves
// the test early. The tests look up their client and device pointers in such a configuration, so
// the owner stays in scope for as long as those pointers are used.
struct TesselFree {
    void operator()(Tessel *t) const { freeTessel(t); }
};
using TesselPtr = std::unique_ptr<Tessel, TesselFree>;

// Turns a WWPN text into its 8 wire-order bytes: "210000e08b000001" becomes 21 00 00 e0 8b 00 00
// 01. A bad text is reported but does not stop the test, and the result is then eight zero bytes,
// since fc_wwpn_from_text leaves its output untouched on failure.
std::vector<uint8_t> wb(const char *text) {
    std::vector<uint8_t> b(8);
    EXPECT_TRUE(fc_wwpn_from_text(text, b.data())) << text;
    return b;
}
// There is no bounds check: at + n must not exceed the size of b.
std::string hex(const std::vector<uint8_t> &b, size_t at, size_t n) {
    return bvtest_hex(b.data() + at, n);
}

// Sets a test up against two recorders, the configuration node with its port model and the fake
// core. requests() and commands() empty the journal they read, so a test sees just what happened
// since its last look, while assignments() and trace() read accumulated state and leave it in
// place.
class resgate_fc : public MgrTest {
  protected:
    const char *san_xml() const override { return kFcSan; }
    // The base comes first because it prepares the root that the rest works on. The node's journal
    // is cleared after the fake core has started, so that a test's first requests() holds its own
    // requests. The loading state is reset because it belongs to the process and not to a
    // configuration.
    void SetUp() override {
        MgrTest::SetUp();
        ASSERT_EQ(0, fake_core_start());
        ASSERT_EQ(0, kbvconf_journal_clear());
        setResLoading(0);
    }
    // The loading state and the debug level are put back here as well as at set-up, since an
    // ASSERT can leave a test before it restores them and the next test runs in the same process.
    void TearDown() override {
        fake_core_stop();
        setResLoading(0);
        resgateDebugLevel = 0;
        MgrTest::TearDown();
    }
    // attrs become attributes of the root element, for example fcEnabled="1". A body that does not
    // parse is reported without stopping the test, and the owner returned is then empty.
    TesselPtr parse(const std::string &body, const std::string &attrs = "") {
        Tessel *t = qlnxml_test::parseTessel(body, attrs);
        EXPECT_NE(nullptr, t) << body;
        return TesselPtr(t);
    }
    // The node's requests of a number since the last call (all numbers for nr 0).
    std::vector<kbvconf_jrec> requests(unsigned nr = 0) {
        // The whole journal is read and cleared before the filter runs. A call for one number
        // therefore discards the requests of the other numbers for good: to examine both 102 and
        // 103 from the same step, call once with 0 and sort the result, as UpdateByDifference
        // does.
        std::vector<kbvconf_jrec> j, out;
        EXPECT_EQ(0, kbvconf_journal_read(&j));
        EXPECT_EQ(0, kbvconf_journal_clear());
        for (auto &r : j)
            if (r.kind == "ioctl" && (nr == 0 || r.nr == nr)) out.push_back(r);
        return out;
    }
    // Reads and empties the fake core's journal in the same way. Several tests call it just for
    // the emptying, so that a later count does not include earlier commands.
    std::vector<fake_core_jrec> commands() {
        std::vector<fake_core_jrec> j;
        EXPECT_EQ(0, fake_core_journal_read(&j));
        EXPECT_EQ(0, fake_core_journal_clear());
        return j;
    }
    // The pairs the model holds: "initiator target vid lun attribute" lines.
    std::vector<std::string> assignments() {
        // Reads the port model's state file and not the journal, so it shows which pairs were
        // accepted and still stand, where requests() shows what was attempted. The prefix "assign
        // " is 7 characters long, hence substr(7).
        std::vector<std::string> v;
        std::istringstream in(bvtest_read_file(kbv_fcport_file()));
        for (std::string l; std::getline(in, l);)
            if (l.rfind("assign ", 0) == 0) v.push_back(l.substr(7));
        return v;
    }
    // Returns the whole trace file and clears nothing, so a search may also match a line written
    // by an earlier step of the same test.
    std::string trace() { return bvtest_read_file(tlog_path()); }
};

// "initiator>target" of each request, in order.
std::vector<std::string> pair_order(const std::vector<kbvconf_jrec> &rs) {
    // Works for assign (102) and unassign (103) records, since both begin with the initiator's 8
    // bytes followed by the target's 8. Records need at least 16 bytes.
    std::vector<std::string> v;
    for (auto &r : rs) v.push_back(hex(r.sent_bytes, 0, 8) + ">" + hex(r.sent_bytes, 8, 8));
    return v;
}

// Checks kbvconf_word against the kernel's own _IOC macro. The word holds the direction in the top
// two bits, the length from bit 16, a type byte of 0 and the number at the bottom: write, 102, 140
// bytes gives 0x408C0066. Number 136 is listed in both directions because the primitive sends the
// write-only word and the alias wrapper the other one.
TEST_F(resgate_fc, RequestWordsAreTheLinuxEncoding) {
    struct {
        unsigned dir, nr, len;
        unsigned long linux_word;
    } cases[] = {
        {KBV_DIR_WRITE, 101, 12, _IOC(_IOC_WRITE, 0, 101, 12)},
        {KBV_DIR_WRITE, 102, 140, _IOC(_IOC_WRITE, 0, 102, 140)},
        {KBV_DIR_WRITE, 103, 24, _IOC(_IOC_WRITE, 0, 103, 24)},
        {KBV_DIR_RW, 106, 12, _IOC(_IOC_READ | _IOC_WRITE, 0, 106, 12)},
        {KBV_DIR_WRITE, 108, 8, _IOC(_IOC_WRITE, 0, 108, 8)},
        {KBV_DIR_WRITE, 109, 288, _IOC(_IOC_WRITE, 0, 109, 288)},
        {KBV_DIR_WRITE, 110, 8, _IOC(_IOC_WRITE, 0, 110, 8)},
        {KBV_DIR_WRITE, 113, 16, _IOC(_IOC_WRITE, 0, 113, 16)},
        {KBV_DIR_WRITE, 114, 12, _IOC(_IOC_WRITE, 0, 114, 12)},
        {KBV_DIR_WRITE, 119, 140, _IOC(_IOC_WRITE, 0, 119, 140)},
        {KBV_DIR_RW, 126, 12, _IOC(_IOC_READ | _IOC_WRITE, 0, 126, 12)},
        {KBV_DIR_WRITE, 135, 8, _IOC(_IOC_WRITE, 0, 135, 8)},
        {KBV_DIR_WRITE, 136, 17, _IOC(_IOC_WRITE, 0, 136, 17)},
        {KBV_DIR_RW, 136, 17, _IOC(_IOC_READ | _IOC_WRITE, 0, 136, 17)},
        {KBV_DIR_RW, 138, 180, _IOC(_IOC_READ | _IOC_WRITE, 0, 138, 180)},
        {KBV_DIR_WRITE, 139, 8, _IOC(_IOC_WRITE, 0, 139, 8)},
        {KBV_DIR_WRITE, 140, 16, _IOC(_IOC_WRITE, 0, 140, 16)},
        {KBV_DIR_RW, 141, 16, _IOC(_IOC_READ | _IOC_WRITE, 0, 141, 16)},
        {KBV_DIR_WRITE, 142, 16, _IOC(_IOC_WRITE, 0, 142, 16)},
    };
    for (auto &c : cases) EXPECT_EQ(c.linux_word, kbvconf_word(c.dir, c.nr, c.len)) << c.nr << " dir " << c.dir;
}

TEST_F(resgate_fc, WildcardEntryGivesSixPairsInitiatorMajorWithTheAccessAttribute) {
    // Access 1 maps to attribute 0, access 2 to 0x402, and both 3 and 4 to 2.
    struct {
        int access, attribute;
    } cases[] = {{1, 0}, {2, 0x402}, {3, 2}, {4, 2}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.access);
        TesselPtr t = parse(config(client_xml(std::string(kI1) + " " + kI2 + " " + kI3, fcdev(c.access, 4))));
        SANClient *cl = getSANClient(t.get(), 3);
        FCDev *dev = XMLGetFCDev(t.get(), 3, 7);
        ASSERT_TRUE(cl && dev);
        // A null old configuration asks for a fresh assignment instead of an update by difference;
        // -1 means the caller has no open descriptor to lend.
        EXPECT_EQ(0, _fcAssignDeviceInfo(nullptr, t.get(), cl, dev, -1));
        auto rs = requests(KBVCONF_NR_FC_ASSIGN_DEVICE);
        std::vector<std::string> want;
        // The expected order is part of the check: both targets for the first initiator, then both
        // for the second, then both for the third. With the wildcard on both sides that makes 3 x
        // 2 = 6 pairs.
        for (const char *i : {kI1, kI2, kI3})
            for (const char *p : {kP1, kP2}) want.push_back(std::string(i) + ">" + p);
        EXPECT_EQ(want, pair_order(rs));
        for (auto &r : rs) {
            EXPECT_EQ(0, r.result);
            // The word breaks down as write (0x40...), length 0x8C = 140 and number 0x66 = 102.
            EXPECT_EQ(0x408C0066UL, r.word);
            EXPECT_EQ(uint32_t(c.attribute), load_le32(&r.sent_bytes[KBVCONF_FC_ASSIGN_ATTR_AT]));
            EXPECT_EQ(4u, load_le32(&r.sent_bytes[KBVCONF_FC_ASSIGN_LUN_AT]));
        }
        EXPECT_EQ(6u, assignments().size());
        auto cmds = commands();
        // The client is attached once for the whole entry, after any number of pairs, so six
        // accepted pairs still give one core command.
        ASSERT_EQ(1u, cmds.size());
        EXPECT_EQ(4, cmds[0].code);
        // Compares three little-endian words: 7 is the device, 3 the client. The last four bytes
        // of the expected text are copied from the command itself, so this line proves nothing
        // about them; the next one checks them as the attribute.
        EXPECT_EQ(hex({7, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}, 0, 12) + bvtest_hex(cmds[0].sent_bytes.data() + 12, 4),
                  bvtest_hex(cmds[0].sent_bytes.data(), 16));
        EXPECT_EQ(uint32_t(c.attribute), load_le32(&cmds[0].sent_bytes[12]));

        // The removal takes every pair and the client away again.
        EXPECT_EQ(0, _fcUnassignDeviceInfo(t.get(), cl, dev, -1));
        // Six unassign requests mirror the six assignments, and the empty model shows that each
        // named a pair that existed. It also leaves a clean start for the next access value.
        EXPECT_EQ(6u, requests(KBVCONF_NR_FC_UNASSIGN_DEVICE).size());
        EXPECT_TRUE(assignments().empty());
        cmds = commands();
        ASSERT_EQ(1u, cmds.size());
        EXPECT_EQ(5, cmds[0].code);
        EXPECT_EQ(uint32_t(FC_ATTR_REMOVE), load_le32(&cmds[0].sent_bytes[12]));
    }
}

// Has the raw journal decoded by a separate script, so a wrong offset shared by the record builder
// and the C++ constants would still show. The script reads the journal file directly, which is why
// requests() must not be called first: it would empty the file. One initiator and an explicit
// target give one pair, and access 2 appears as attribute 0x402.
TEST_F(resgate_fc, AssignRecordDecodesFieldByField) {
    TesselPtr t = parse(config(client_xml(kI1, fcdev(2, 9, "*", kP2))));
    EXPECT_EQ(0, _fcAssignDeviceInfo(nullptr, t.get(), getSANClient(t.get(), 3), XMLGetFCDev(t.get(), 3, 7), -1));
    int rc = -1;
    std::string out = bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/fc_assign_record.py " +
                                     kbvconf_dir() + "/journal",
                                 &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_EQ("result=0 init=10000000c9000001 target=210000e08b000002 vid=7 lun=9 attr=0x402 direct=0 "
              "inq=ARRAYCO VDISK name=disk7 word=512\n",
              out);
}

TEST_F(resgate_fc, TakeoverLoadUsesPassWwpnsAndStandbyAliases) {
    // Adapter 1 is not alias-capable because of its module; adapter 2 is, with room for two
    // aliases. The blank entry among the standby aliases must be passed over without a request.
    std::string adapters =
        R"(<PhysicalAdapter number="1" wwpn="210000e08b000001" mode="2" module="ofc" passWwpn="210000e08b0000a1"/>)"
        R"(<PhysicalAdapter number="2" wwpn="210000e08b000002" mode="2" module="qla2300" maxAliasCount="2"
              passWwpn="210000e08b0000a2">
             <AliasWWPNList><AliasWWPN wwpn="210000e08b0000b1" loopAddress="e1"/></AliasWWPNList>
             <StandbyAliasWWPNList><AliasWWPN wwpn="210000e08b0000c1" loopAddress="e2"/><AliasWWPN wwpn=""/>
               <AliasWWPN wwpn="210000e08b0000c2" loopAddress="e3"/></StandbyAliasWWPNList>
           </PhysicalAdapter>)";
    TesselPtr t = parse(config(client_xml(kI1, fcdev(2, 0)), adapters));
    SANClient *cl = getSANClient(t.get(), 3);
    FCDev *dev = XMLGetFCDev(t.get(), 3, 7);
    // While loading, the targets are each adapter's pass WWPN followed by its standby aliases.
    // Otherwise adapter 1 is represented by its own WWPN, and adapter 2 by its alias b1 in place
    // of its own.
    struct {
        int loading;
        std::vector<std::string> targets;
    } cases[] = {
        {1, {"210000e08b0000a1", "210000e08b0000a2", "210000e08b0000c1", "210000e08b0000c2"}},
        {0, {"210000e08b000001", "210000e08b0000b1"}},  // the normal rule: own WWPN, or the aliases
    };
    for (auto &c : cases) {
        setResLoading(c.loading);
        // The result is ignored on purpose: most of these targets are no port of the model, so
        // their pairs are refused. The test is about which pairs are attempted, and it shows that
        // a refused pair does not keep the later ones from being sent.
        _fcAssignDeviceInfo(nullptr, t.get(), cl, dev, -1);
        std::vector<std::string> want;
        for (auto &p : c.targets) want.push_back(std::string(kI1) + ">" + p);
        EXPECT_EQ(want, pair_order(requests(KBVCONF_NR_FC_ASSIGN_DEVICE))) << c.loading;
        commands();
    }
}

// Gives _fcAssignDeviceInfo an old and a new configuration and counts what it sends. A changed LUN
// affects each pair, so six are removed and six added. One replaced initiator affects its two
// targets, so 2 and 2. Equal configurations send nothing.
TEST_F(resgate_fc, UpdateByDifference) {
    std::string three = std::string(kI1) + " " + kI2 + " " + kI3;
    struct {
        const char *name;
        std::string oldInit, newInit;
        int oldLun, newLun;
        size_t deletes, adds;
    } cases[] = {
        {"lun changed", three, three, 4, 5, 6, 6},
        {"initiator list changed", three, std::string(kI1) + " " + kI2 + " 10000000c9000009", 4, 4, 2, 2},
        {"equal lists", three, three, 4, 4, 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        TesselPtr o = parse(config(client_xml(c.oldInit, fcdev(2, c.oldLun))));
        TesselPtr n = parse(config(client_xml(c.newInit, fcdev(2, c.newLun))));
        // The old state has to be in the model first, or the removals of the update would be
        // refused. The two calls after it drop the requests and the attach command of this
        // preparation, leaving the counts below to the update alone.
        ASSERT_EQ(0, _fcAssignDeviceInfo(nullptr, o.get(), getSANClient(o.get(), 3), XMLGetFCDev(o.get(), 3, 7), -1));
        requests();
        commands();
        EXPECT_EQ(0, _fcAssignDeviceInfo(o.get(), n.get(), getSANClient(n.get(), 3), XMLGetFCDev(n.get(), 3, 7), -1));
        auto rs = requests();
        size_t del = 0, add = 0;
        for (auto &r : rs) {
            EXPECT_EQ(0, r.result) << r.nr;
            // The comparisons add 0 or 1. Both kinds are counted from one unfiltered read, because
            // a filtered read would throw the other kind away.
            del += r.nr == KBVCONF_NR_FC_UNASSIGN_DEVICE;
            add += r.nr == KBVCONF_NR_FC_ASSIGN_DEVICE;
            if (r.nr == KBVCONF_NR_FC_ASSIGN_DEVICE) {
                EXPECT_EQ(uint32_t(c.newLun), load_le32(&r.sent_bytes[KBVCONF_FC_ASSIGN_LUN_AT]));
            }
        }
        EXPECT_EQ(c.deletes, del);
        EXPECT_EQ(c.adds, add);
        EXPECT_TRUE(commands().empty()) << "an update does not attach the client again";
        // The total is six after each case: 6 - 6 + 6, 6 - 2 + 2, and 6 left alone.
        EXPECT_EQ(6u, assignments().size());
        // Clear the model for the next case.
        _fcUnassignDeviceInfo(n.get(), getSANClient(n.get(), 3), XMLGetFCDev(n.get(), 3, 7), -1);
        ASSERT_TRUE(assignments().empty());
        requests();
        commands();
    }
    TesselPtr none = parse(config(client_xml(kI1, "")));
    // Neither configuration has an entry for device 7, so there is nothing to compare and the
    // update answers -1.
    EXPECT_EQ(-1, _fcUpdateAssginedWWPNs(none.get(), none.get(), 3, 7, -1));
}

TEST_F(resgate_fc, AllOrNothingAssignmentRollsBack) {
    // The third adapter's WWPN is no port's: the model refuses the third pair.
    std::string adapters =
        R"(<PhysicalAdapter number="1" wwpn="210000e08b000001" mode="2"/>)"
        R"(<PhysicalAdapter number="2" wwpn="210000e08b000002" mode="2"/>)"
        R"(<PhysicalAdapter number="4" wwpn="210000e08b00dead" mode="2"/>)";
    TesselPtr t = parse(config(client_xml(kI1, fcdev(3, 1)), adapters));
    SANClient *cl = getSANClient(t.get(), 3);
    FCDev *dev = XMLGetFCDev(t.get(), 3, 7);
    // io_assign_fc_wwpn stops at the first refused pair, takes back the ones already made and
    // answers the error of the refusal. This differs from _fcAssignDeviceInfo, which goes on to
    // the next pair.
    EXPECT_EQ(-EINVAL, io_assign_fc_wwpn(t.get(), cl, dev, -1));
    auto rs = requests();
    ASSERT_EQ(5u, rs.size());
    // Three assignments, the third refused, then two removals. The refused pair gets no removal,
    // because it was never made.
    unsigned want_nr[] = {102, 102, 102, 103, 103};
    long want_rc[] = {0, 0, -EINVAL, 0, 0};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(want_nr[i], rs[i].nr) << i;
        EXPECT_EQ(want_rc[i], rs[i].result) << i;
    }
    EXPECT_TRUE(assignments().empty());
    // The trace names the failing pair in upper-case digits, though the configuration spells it in
    // lower case.
    EXPECT_NE(std::string::npos,
              trace().find("io_assign_fc_wwpn: failed wwpn <I:10000000C9000001-T:210000E08B00DEAD> to vid 7"));

    EXPECT_EQ(-EINVAL, io_assign_fc_wwpn(nullptr, cl, dev, -1));
    TesselPtr novid = parse(config(client_xml(kI1, "")));
    // A copy is changed so that the entry inside t keeps its number. Device 99 is in no
    // configuration here, which answers -2; a missing configuration answers -EINVAL. Neither sends
    // a request.
    FCDev other = *dev;
    other.vid = 99;
    EXPECT_EQ(-2, io_assign_fc_wwpn(novid.get(), cl, &other, -1));
    EXPECT_TRUE(requests().empty());
}

TEST_F(resgate_fc, BadWwpnTextsAreNeverSent) {
    // The texts have 15 digits, 17 digits, a letter outside the hexadecimal range, and a leading
    // blank that brings 15 digits to a length of 16. The last shows that just a single "*" is the
    // wildcard: "**" is taken as a WWPN and refused.
    for (const char *bad : {"10000000c900000", "10000000c90000011", "10000000c900000g", " 10000000c900001", "**"}) {
        TesselPtr t = parse(config(client_xml(kI1, fcdev(2, 0, bad, kP1))));
        EXPECT_EQ(-EINVAL, io_assign_fc_wwpn(t.get(), getSANClient(t.get(), 3), XMLGetFCDev(t.get(), 3, 7), -1))
            << bad;
        // The same bad text gives different answers by layer: io_assign_fc_wwpn hands on -EINVAL,
        // while _fcAssignDeviceInfo reports its own -1.
        EXPECT_EQ(-1, _fcAssignDeviceInfo(nullptr, t.get(), getSANClient(t.get(), 3), XMLGetFCDev(t.get(), 3, 7), -1))
            << bad;
        EXPECT_TRUE(requests(KBVCONF_NR_FC_ASSIGN_DEVICE).empty()) << bad;
        EXPECT_NE(std::string::npos, trace().find(std::string("WWPN text [") + bad + "]"));
        commands();
    }
}

TEST_F(resgate_fc, PairTextAndLists) {
    BinWWPNNode head;
    // An initialised head points to itself, which is the empty state; the check after
    // free_bin_wwpn_list shows that freeing returns to it.
    init_bin_wwpn_list(&head);
    ASSERT_EQ(0, bin_wwpn_for_target(&head, "10000000c9abcdef", "210000E08Bfa0001"));
    char buf[64];
    // The buffer is filled with a visible letter so that a write beyond the terminating NUL would
    // show. The text is 3 + 16 + 3 + 16 + 1 = 39 characters, so the NUL is at index
    // BIN_WWPN_STR_LEN and the next byte must still be 'x'.
    memset(buf, 'x', sizeof buf);
    bin_wwpn2str(head.next, buf);
    EXPECT_EQ(std::string("<I:10000000C9ABCDEF-T:210000E08BFA0001>"), buf);
    EXPECT_EQ(size_t(BIN_WWPN_STR_LEN), strlen(buf));
    EXPECT_EQ('x', buf[BIN_WWPN_STR_LEN + 1]);
    // Binary pairs have no wildcard. A "*" has to be expanded into real WWPNs before this call, or
    // it is refused with -EINVAL.
    EXPECT_EQ(-EINVAL, bin_wwpn_for_target(&head, "*", kP1));
    free_bin_wwpn_list(&head);
    EXPECT_EQ(&head, head.next);

    // The list grows past its first room; a difference compares both texts exactly.
    WWPNPairList a{0, nullptr}, b{0, nullptr}, out{0, nullptr};
    for (int i = 0; i < 40; ++i) {
        WWPNPair *p = reallocWWPNPairList(&a);
        ASSERT_NE(nullptr, p);
        p->initiator = strdup(std::to_string(i).c_str());
        p->target = strdup("T");
        // List b receives the 20 even numbers, with the target of "10" in lower case. The
        // difference is then the 20 odd entries plus "10", which makes 21. This comparison is
        // exact, so two spellings of one WWPN would count as different pairs here.
        if (i % 2 == 0) {
            WWPNPair *q = reallocWWPNPairList(&b);
            q->initiator = strdup(std::to_string(i).c_str());
            q->target = strdup(i == 10 ? "t" : "T");
        }
    }
    EXPECT_EQ(-1, get_diff_wwpn_map(&a, &b, nullptr));
    ASSERT_EQ(0, get_diff_wwpn_map(&a, &b, &out));
    EXPECT_EQ(21, out.count);  // the odd ones and "10" (its target differs in case)
    // A null first list counts as empty and gives success, whereas a null output list is an error.
    EXPECT_EQ(0, get_diff_wwpn_map(nullptr, &b, &out));
    freeWWPNPairList(&a);
    freeWWPNPairList(&b);
    freeWWPNPairList(&out);

    struct {
        int access;
        const char *name;
    } names[] = {{1, "access_READONLY"}, {2, "access_WRITE"}, {3, "access_WRITEORREAD"},
                 {4, "access_WRITENONEXCL"}, {0, "access_Unknown"}, {9, "access_Unknown"}};
    for (auto &n : names) EXPECT_STREQ(n.name, access2str(n.access));
    // An unknown access value falls back to 0x402, the attribute of access 2, although its name is
    // access_Unknown.
    EXPECT_EQ(0x402, access2attrib(0));

    PhysicalAdapter ad{};
    // An adapter needs both a module on the supported list and a maxAliasCount of at least 1. The
    // module is compared with case, so "QLA2300" fails, and a null module is simply not capable.
    struct {
        const char *module;
        int max;
        int capable;
    } caps[] = {{"qla2300", 1, 1}, {"mptfc", 4, 1}, {"qla2300", 0, 0}, {"QLA2300", 4, 0}, {"ofc", 4, 0},
                {"ml", 4, 0}, {nullptr, 4, 0}};
    for (auto &c : caps) {
        ad.module = const_cast<char *>(c.module);
        ad.maxAliasCount = c.max;
        EXPECT_EQ(c.capable, isAliasCapable(&ad)) << (c.module ? c.module : "(null)") << " " << c.max;
    }
}

// Runs the call on a second thread while this one owns the clock, so the three-second wait can be
// measured exactly and without real delay. The cases build on each other: the third turns port 1
// into an initiator, which is what makes the fourth meet "already in that mode". Reordering them
// changes the expected results.
TEST_F(resgate_fc, TargetModeWaitsOnlyForTargetMode) {
    fake_core_stop();  // nothing else waits through the seam
    BvTestClock clock;
    auto p1 = wb(kP1), p3 = wb(kP3);
    struct {
        const char *name;
        std::vector<uint8_t> port;
        int mode;
        const char *rule;
        int result;
        uint64_t waited;
    } cases[] = {
        {"initiator to target", p3, 2, nullptr, 0, FC_TARGET_MODE_WAIT_US},
        {"already target (2002)", p1, 2, nullptr, 0, FC_TARGET_MODE_WAIT_US},
        {"target to initiator", p1, 1, nullptr, 0, 0},
        {"already initiator (2002)", p1, 1, nullptr, 0, 0},
        {"2027", p1, 2, "request 101 errno 2027 count 1", FC_MODE_LINK_BUSY, 0},
        {"other failure", p1, 2, "request 101 errno EIO count 1", FC_MODE_FAILED, 0},
    };
    ASSERT_EQ(0u, clock.waiters());
    for (auto &c : cases) {
        // The rule applies to one request, which this case's own call uses up, so the next case
        // meets the model's normal answer.
        if (c.rule) {
            ASSERT_EQ(0, kbvconf_rule_add(c.rule));
        }
        // The flag is atomic because this thread polls it while the other runs. rc is a plain int
        // and is read after join, which orders the two accesses.
        std::atomic<bool> done{false};
        int rc = 0;
        uint64_t start = clock.now_us();
        std::thread th([&] {
            rc = io_fc_set_target_mode(c.port.data(), c.mode);
            done = true;
        });
        if (c.waited) {
            // The clock may move only after the call has gone to sleep; moved earlier, the sleep
            // would start from the later time and not end here. Stopping one microsecond short
            // proves that the wait is not shorter than required, and the last microsecond ends it.
            ASSERT_TRUE(clock.wait_for_sleepers(1)) << c.name;
            clock.advance_us(c.waited - 1);
            EXPECT_FALSE(done) << c.name;
            clock.advance_us(1);
        } else {
            // Bounded: a call that sleeps by mistake is released and fails the case.
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!done && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
            EXPECT_TRUE(done) << c.name;
            if (!done) clock.advance_sec(10);
        }
        th.join();
        EXPECT_EQ(c.result, rc) << c.name;
        // Nothing but this test moves the clock, so the difference is exactly the time the call
        // had to wait.
        EXPECT_EQ(c.waited, clock.now_us() - start) << c.name;
    }
    auto rs = requests(KBVCONF_NR_FC_SET_TARGET_MODE);
    ASSERT_EQ(6u, rs.size());
    // The model did refuse the second and fourth requests, although the wrapper answered 0 for
    // both: the refusal is turned into success on the caller's side, and for target mode the wait
    // still follows.
    EXPECT_EQ(-KBVCONF_FC_EMODE_SAME, rs[1].result);
    EXPECT_EQ(-KBVCONF_FC_EMODE_SAME, rs[3].result);
    // The model reports the modes it holds in the port list.
    FCTargetPortList list{0, nullptr};
    ASSERT_EQ(0, io_fc_get_target_info(&list));
    ASSERT_EQ(3, list.count);
    // Port 1 ends as an initiator because the two rule-driven cases failed before changing it;
    // port 3 keeps the target mode of the first case.
    EXPECT_EQ(1u, load_le32(reinterpret_cast<uint8_t *>(&list.ports_val[0]) + KBVCONF_FC_PORT_MODE_AT));
    EXPECT_EQ(2u, load_le32(reinterpret_cast<uint8_t *>(&list.ports_val[2]) + KBVCONF_FC_PORT_MODE_AT));
    free(list.ports_val);
}

TEST_F(resgate_fc, NameServerEntries) {
    auto p1 = wb(kP1), p2 = wb(kP2);
    // The pointer starts as a non-null value that is not dereferenced, so the check below proves
    // that the call stored a null for a port without entries and did not just leave the variable
    // alone.
    uint8_t *entries = reinterpret_cast<uint8_t *>(1);
    int count = -1, total = -1;
    EXPECT_EQ(0, io_fc_get_sns_info(p1.data(), &entries, &count, &total));
    EXPECT_EQ(nullptr, entries);
    EXPECT_EQ(0, count);

    ASSERT_EQ(0, io_fc_get_sns_info(p2.data(), &entries, &count, &total));
    ASSERT_EQ(2, count);
    EXPECT_EQ(2, total);
    // Entries are 16 bytes apart and each begins with the 8-byte WWPN.
    EXPECT_EQ("20000000c9000002", bvtest_hex(entries, 8));
    EXPECT_EQ("20000000c9000003", bvtest_hex(entries + 16, 8));
    free(entries);

    // Each rule fails the list request (127) once while the count (126) still succeeds. The core's
    // 2004 keeps its own code; another errno becomes FC_SNS_SHORT, the same answer as for a list
    // that differs from the count.
    ASSERT_EQ(0, kbvconf_rule_add("request 127 errno 2004 count 1"));
    EXPECT_EQ(FC_SNS_FAILED, io_fc_get_sns_info(p2.data(), &entries, &count, &total));
    ASSERT_EQ(0, kbvconf_rule_add("request 127 errno EIO count 1"));
    EXPECT_EQ(FC_SNS_SHORT, io_fc_get_sns_info(p2.data(), &entries, &count, &total));
    EXPECT_EQ(FC_SNS_NULL_OUTPUT, io_fc_get_sns_info(p2.data(), nullptr, &count, &total));
    uint8_t buf[16];
    // Zero entries are answered before the descriptor is used, so -1 does no harm here.
    EXPECT_EQ(0, io_fc_get_sns(p2.data(), buf, 0, &total, -1));
    auto rs = requests();
    for (auto &r : rs) EXPECT_TRUE(r.nr == 126 || r.nr == 127) << r.nr;
    // The port without entries caused one count request and no list request, so the second port's
    // count is rs[1] and its list rs[2]. The list's length is a 16-byte head plus 16 bytes for
    // each of the two entries, 48 in all.
    EXPECT_EQ(0xC00C007EUL, rs[0].word);
    EXPECT_EQ(kbv_req(KBV_DIR_RW, 127, 16 + 16 * 2), rs[2].word);
}

TEST_F(resgate_fc, InitiatorQueries) {
    auto i1 = wb(kI1), i2 = wb(kI2);
    EXPECT_EQ(1, io_fc_get_initiator_num(i1.data()));
    // The count starts at -1 so that a call which leaves it alone cannot pass for one that found
    // no entries.
    FCInitiatorList list{-1, nullptr};
    ASSERT_EQ(0, io_fc_get_initiator_info(&list, i1.data()));
    ASSERT_EQ(1, list.count);
    // An entry is handed over as raw bytes; its first 8 are the WWPN of the port on which the
    // initiator was seen.
    EXPECT_EQ(kP1, bvtest_hex(list.entries_val, 8));
    free(list.entries_val);
    list = {-1, nullptr};
    EXPECT_EQ(0, io_fc_get_initiator_info(&list, i2.data()));
    EXPECT_EQ(0, list.count);
    EXPECT_EQ(nullptr, list.entries_val);
    auto rs = requests();
    // The sequence is 106 for the number query, 106 and 107 for the filled list, and a single 106
    // for the initiator without entries, which needs no list request. The list request is 12 bytes
    // of head plus one entry of 292.
    ASSERT_EQ(4u, rs.size());
    EXPECT_EQ(kbv_req(KBV_DIR_RW, 107, 12 + 292), rs[2].word);
}

// Walks through the port and client commands in one long sequence, where later steps need the
// state left by earlier ones: an alias has to be added before it can be activated, and the port
// answers to its new WWPN after the change. Journal positions are checked by index, so an inserted
// call shifts the expectations that follow.
TEST_F(resgate_fc, PortCommandsChangeTheModel) {
    auto p1 = wb(kP1), p2 = wb(kP2), a1 = wb("210000e08b0000b1"), a2 = wb("210000e08b0000b2"),
         a3 = wb("210000e08b0000b3"), n2 = wb("210000e08b0000f2"), i1 = wb(kI1);
    // Aliases: room 2 on the first port, none on the second.
    int fd = openRetry(KBVCONF_DEVICE, O_RDWR);
    // The primitive needs a descriptor from the caller, who also closes it; the wrappers below are
    // given -1 and open the node themselves.
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, _io_fc_add_alias(p1.data(), a1.data(), 0xe1, fd));
    bv_close(fd);
    EXPECT_EQ(0, addFCAlias(p1.data(), a2.data(), 0xe2, -1));
    EXPECT_EQ(-1, addFCAlias(p1.data(), a3.data(), 0xe3, -1));  // ENOSPC
    EXPECT_EQ(-1, addFCAlias(p2.data(), a3.data(), 0xe3, -1));
    EXPECT_EQ(0, activateFCAlias(p1.data(), a1.data(), -1));
    EXPECT_EQ(0, deactivateFCAlias(p1.data(), a1.data(), -1));
    EXPECT_EQ(0, removeFCAlias(p1.data(), a2.data(), -1));
    EXPECT_EQ(-1, removeFCAlias(p1.data(), a2.data(), -1));
    auto rs = requests();
    ASSERT_EQ(8u, rs.size());
    // The eight records follow the calls above. The primitive's word starts with 4 (write) and the
    // wrapper's with C (both directions), with length 0x11 = 17 and number 0x88 = 136 in both.
    // rs[4] is the activation, 141 = 0x8D with 16 bytes, and rs[7] the second removal of the same
    // alias.
    EXPECT_EQ(0x40110088UL, rs[0].word);
    EXPECT_EQ(0xC0110088UL, rs[1].word);
    EXPECT_EQ(-ENOSPC, rs[2].result);
    EXPECT_EQ(0xC010008DUL, rs[4].word);
    EXPECT_EQ(-ENOENT, rs[7].result);
    // The loop address is the single byte after the two WWPNs, at offset 16.
    EXPECT_EQ("e1", bvtest_hex(&rs[0].sent_bytes[16], 1));
    std::string state = bvtest_read_file(kbv_fcport_file());
    // The first alias is still there, and the closing 0 shows it inactive after the deactivation.
    // The removed one has left no trace in the file.
    EXPECT_NE(std::string::npos, state.find("alias 210000e08b000001 210000e08b0000b1 e1 0\n")) << state;
    EXPECT_EQ(std::string::npos, state.find("210000e08b0000b2"));

    // A new identity: the port list, 138 and the mode follow the current WWPN.
    EXPECT_EQ(0, io_fc_change_target_wwpn(p2.data(), n2.data()));
    // The same change fails the second time because no port answers to the old WWPN any more. For
    // the same reason the resync below succeeds with the new WWPN and fails with the old one.
    EXPECT_EQ(-2, io_fc_change_target_wwpn(p2.data(), n2.data()));
    FCTargetPortList list{0, nullptr};
    ASSERT_EQ(0, io_fc_get_target_info(&list));
    EXPECT_EQ("210000e08b0000f2", bvtest_hex(list.ports_val[1].wwpn, 8));
    free(list.ports_val);
    EXPECT_EQ(0, io_fc_resync(n2.data()));
    EXPECT_EQ(-2, io_fc_resync(p2.data()));

    // Clients, options, detaches.
    SANClient cl{};
    cl.name = const_cast<char *>("host1");
    cl.id = 3;
    int opts[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(0, io_fc_assign_client_wwpn(&cl, i1.data(), opts, "srv"));
    EXPECT_EQ(0, io_fc_unassign_client_wwpn(i1.data()));
    EXPECT_EQ(-2, io_fc_unassign_client_wwpn(i1.data()));
    EXPECT_EQ(0, io_fc_set_client_option(3, 1, 1, 1, 0));
    EXPECT_EQ(0, io_fc_set_client_auth_mode(3, 1, 0, 1));
    EXPECT_EQ(-1, io_fc_detach_device(i1.data(), 7));  // nothing assigned
    rs = requests();
    // Returns the first record of a number, by value. Number 108 was sent twice: the first comes
    // from io_fc_set_client_option, which sends it right after 139, and that is the one examined
    // below. A number that was not sent fails the test.
    auto find = [&](unsigned nr) {
        for (auto &r : rs)
            if (r.nr == nr) return r;
        ADD_FAILURE() << nr;
        return kbvconf_jrec{};
    };
    kbvconf_jrec c109 = find(109);
    EXPECT_EQ(0x4120006DUL, c109.word);
    // The record is laid out as the initiator (8 bytes), client name (128, at 8), server name
    // (128, at 136), client id (at 264) and five option words from 268. The last option is
    // therefore at 284, and the record ends at 288 = 0x120, the length in the word above.
    EXPECT_EQ("host1", std::string(reinterpret_cast<const char *>(&c109.sent_bytes[8])));
    EXPECT_EQ("srv", std::string(reinterpret_cast<const char *>(&c109.sent_bytes[136])));
    EXPECT_EQ(3u, load_le32(&c109.sent_bytes[264]));
    EXPECT_EQ(5u, load_le32(&c109.sent_bytes[284]));
    kbvconf_jrec c139 = find(139), c108 = find(108);
    // A set is520 argument becomes block size 520 in the 139 record. The flags of 108 hold the
    // authentication and vsa bits but not the third, since that argument was 0.
    EXPECT_EQ(520u, load_le32(&c139.sent_bytes[4]));
    EXPECT_EQ(uint32_t(KBVCONF_FC_OPT_AUTH | KBVCONF_FC_OPT_VSA), load_le32(&c108.sent_bytes[4]));
    EXPECT_EQ(-ENOENT, find(114).result);
}

TEST_F(resgate_fc, PortPropertiesResolveBeforeAnyRequest) {
    auto p1 = wb(kP1);
    std::string longName(200, 'n');
    // The name is 200 characters long and its field 128, so it is cut and fills the field with no
    // NUL at the end. That is why the check below builds its string with an explicit length.
    EXPECT_EQ(0, io_fc_set_port_properties(p1.data(), longName.c_str(), "127.0.0.2"));
    EXPECT_EQ(FC_PORT_PROPERTIES_FAILED, io_fc_set_port_properties(p1.data(), "srv", "no-such-host.invalid"));
    EXPECT_EQ(FC_PORT_PROPERTIES_FAILED, io_fc_set_port_properties(p1.data(), "srv", nullptr));
    auto rs = requests();
    // Just the first call reached the node; the host that does not resolve and the null host were
    // turned down before a request was made.
    ASSERT_EQ(1u, rs.size());
    EXPECT_EQ(0x408C0077UL, rs[0].word);
    EXPECT_EQ(std::string(128, 'n'), std::string(reinterpret_cast<const char *>(&rs[0].sent_bytes[8]), 128));
    // The IPv4 address is stored in network order, unlike the little-endian words of the other
    // records. It follows the name at 8 + 128 = 136 and ends the 140-byte record.
    EXPECT_EQ("7f000002", bvtest_hex(&rs[0].sent_bytes[136], 4));
}

TEST_F(resgate_fc, WrappersAnswerTheirOpenFailure) {
    // This rule has no count, so it holds for each of the five opens below.
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENODEV"));
    auto p1 = wb(kP1);
    EXPECT_EQ(FC_MODE_OPEN_FAILED, io_fc_set_target_mode(p1.data(), 1));
    EXPECT_EQ(FC_CLIENT_OPEN_FAILED, io_fc_set_client_auth_mode(3, 1, 0, 0));
    EXPECT_EQ(FC_CLIENT_OPEN_FAILED, io_fc_set_client_option(3, 1, 0, 0, 0));
    EXPECT_EQ(-1, io_fc_resync(p1.data()));
    EXPECT_EQ(-1, activateFCAlias(p1.data(), p1.data(), -1));
    EXPECT_TRUE(requests().empty());
}

TEST_F(resgate_fc, FollowingATargetAcrossClientsAndDetaching) {
    // Two entries for the same device: a wildcard one, and one that names port 1 explicitly. Only
    // the wildcard reaches port 2, so following port 2 gives one pair for each of the two
    // initiators and leaves the explicit entry's pair unsent.
    std::string devs = fcdev(2, 3) + R"(<FCDev vid="7" access="1" lun="5" initiatorWwpn="10000000c9000001" targetWwpn="210000e08b000001"/>)";
    TesselPtr t = parse(config(client_xml(std::string(kI1) + " " + kI2, devs)));
    auto p2 = wb(kP2);
    EXPECT_EQ(0, _fcAssignTargetToAllClients(t.get(), p2.data(), -1));
    auto rs = requests(KBVCONF_NR_FC_ASSIGN_DEVICE);
    EXPECT_EQ((std::vector<std::string>{std::string(kI1) + ">" + kP2, std::string(kI2) + ">" + kP2}), pair_order(rs));
    // The pairs are made with attribute 0, although the entry's access 2 would give 0x402 in a
    // normal assignment.
    for (auto &r : rs) EXPECT_EQ(0u, load_le32(&r.sent_bytes[KBVCONF_FC_ASSIGN_ATTR_AT]));
    t->fcEnabled = 1;
    // The first detach comes while the two pairs above are assigned and succeeds. Once the target
    // has been taken from all clients the same call answers -114, and with fcEnabled at 0 it
    // answers 0 whatever the model holds.
    EXPECT_EQ(0, _fcDetachClient(t.get(), getSANClient(t.get(), 3), -1));
    // The "*" entry's two initiators and the explicit one: the last is refused, nothing assigned to it.
    EXPECT_EQ(0, _fcUnassignTargetFromAllClients(t.get(), p2.data(), -1));
    EXPECT_TRUE(assignments().empty());
    EXPECT_EQ(-114, _fcDetachClient(t.get(), getSANClient(t.get(), 3), -1));
    t->fcEnabled = 0;
    EXPECT_EQ(0, _fcDetachClient(t.get(), getSANClient(t.get(), 3), -1));
    EXPECT_EQ(FC_NO_CONFIGURATION, _fcAssignTargetToAllClients(nullptr, p2.data(), -1));
}

TEST_F(resgate_fc, AdaptersFollowTheTargetPortList) {
    // Adapter 1 blank; 3 carries a remembered identity whose pass WWPN port 3 now has; 5 has no port.
    TesselPtr t = parse(R"(<PhysicalResource>
        <PhysicalAdapter number="1" wwpn="" mode="1" module="qla2300"/>
        <PhysicalAdapter number="5" wwpn="5555555555555555" standbyWwpn="5555555555555556"
                         passWwpn="5555555555555557" module="ofc" maxAliasCount="3"/>
        <PhysicalAdapter number="3" wwpn="1111111111111111" mode="1"/>
      </PhysicalResource>
      <AdapterWWPNList><AdapterWWPN number="9" wwpn="1111111111111111" mode="2" standbyWwpn="2222222222222222"
                                    passWwpn="210000e08b000003"/></AdapterWWPNList>)",
                        R"(fcEnabled="1")");
    // The result is the number of adapters changed: 1 gets its WWPN and mode, 2 is added, 3 gets
    // its remembered identity back, and 5 loses its WWPNs. The second call further down answers 0,
    // so the update is stable once applied.
    EXPECT_EQ(4, updateAdapterFCInfo(t.get()));
    PhysicalAdapter *a1 = XMLGetPhysicalAdapter(t.get(), 1), *a2 = XMLGetPhysicalAdapter(t.get(), 2),
                    *a3 = XMLGetPhysicalAdapter(t.get(), 3), *a5 = XMLGetPhysicalAdapter(t.get(), 5);
    ASSERT_TRUE(a1 && a2 && a3 && a5);
    EXPECT_STREQ(kP1, a1->wwpn);
    EXPECT_EQ(2, a1->mode);
    EXPECT_STREQ(kP2, a2->wwpn) << "a port of an adapter the configuration lacks adds a record";
    EXPECT_EQ(2, a2->mode);
    EXPECT_EQ(nullptr, a2->module);
    EXPECT_STREQ("1111111111111111", a3->wwpn) << "the remembered identity comes back whole";
    EXPECT_STREQ("2222222222222222", a3->standbyWwpn);
    EXPECT_STREQ(kP3, a3->passWwpn);
    EXPECT_EQ(2, a3->mode);
    // The remembered entry was stored under adapter 9. It was found through its pass WWPN, which
    // port 3 now has, and is renumbered to the adapter that carries the port today.
    EXPECT_EQ(3, t->AdapterWWPNList.entries[0]->number);
    // An adapter without a port loses its three WWPNs but keeps its module and alias room. The
    // blanked texts are empty strings and not null pointers.
    for (const char *s : {a5->wwpn, a5->standbyWwpn, a5->passWwpn}) EXPECT_STREQ("", s);
    EXPECT_STREQ("ofc", a5->module);
    EXPECT_EQ(3, a5->maxAliasCount);
    EXPECT_EQ(0, updateAdapterFCInfo(t.get())) << "nothing left to change";

    // The rebuilt list takes the adapters in configuration order and leaves out those without a
    // WWPN. Adapter 5 stands between 1 and 3 but is blank, and adapter 2 comes last because the
    // update appended it: 1, 3, 2.
    ASSERT_EQ(0, rebuildAdapterWWPNList(t.get()));
    const AdapterWWPNList &l = t->AdapterWWPNList;
    ASSERT_EQ(3, l.count);
    EXPECT_EQ(1, l.entries[0]->number);
    EXPECT_STREQ("", l.entries[0]->passWwpn);
    EXPECT_EQ(3, l.entries[1]->number);
    EXPECT_EQ(2, l.entries[2]->number);

    // Loop addresses from 138, one descriptor for all.
    requests();
    // Sends one 138 for each adapter that has a WWPN. The loop address is written as two digits
    // after a blank, and maxAliasCount is taken from the port: adapter 1 had none configured and
    // now shows the port's 2.
    ASSERT_EQ(0, fill_fc_alpa(t.get(), -1));
    EXPECT_STREQ(" e8", a1->alpa);
    EXPECT_EQ(2, a1->maxAliasCount);
    EXPECT_STREQ(" 01", a2->alpa);
    auto rs = requests();
    ASSERT_EQ(3u, rs.size());  // adapter 5 has no WWPN
    for (auto &r : rs) EXPECT_EQ(0xC0B4008AUL, r.word);

    TesselPtr off = parse("", R"(fcEnabled="0")");
    // With fcEnabled at 0, or with no configuration at all, the update has nothing to do and
    // answers 0, while the rebuild treats the disabled state as an error.
    EXPECT_EQ(0, updateAdapterFCInfo(off.get()));
    EXPECT_EQ(-1, rebuildAdapterWWPNList(off.get()));
    EXPECT_EQ(0, updateAdapterFCInfo(nullptr));
}

TEST_F(resgate_fc, ActiveAliasPath) {
    const char guid[] = "6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e";
    // Makes the core accept the request and write the little-endian value 2 at offset 612, where
    // the path count is kept.
    ASSERT_EQ(0, fake_core_rule("code 15: 0 bytes 02000000 at 612"));
    uint8_t *rec = getActiveAliasPath(guid, -1);
    ASSERT_NE(nullptr, rec);
    EXPECT_EQ(2u, load_le32(rec + FC_ALIAS_COUNT_AT));
    free(rec);
    auto cmds = commands();
    ASSERT_EQ(1u, cmds.size());
    ASSERT_EQ(size_t(FC_ALIAS_RECORD_LEN), cmds[0].sent_bytes.size());
    EXPECT_EQ(0xFB, cmds[0].sent_bytes[0]);
    // The GUID is sent as 16 bytes in the order of its text, with the hyphens dropped and no byte
    // swapping, from offset 5.
    EXPECT_EQ("6a0b1c2d3e4f50617283940a1b2c3d4e", bvtest_hex(&cmds[0].sent_bytes[5], 16));
    // On the way in, the count word carries the room for paths, 512. The next rule's bytes 01 02
    // 00 00 read as 513, one more than fits, and the whole answer is refused.
    EXPECT_EQ(512u, load_le32(&cmds[0].sent_bytes[612]));
    // Restarting the fake core drops the previous rule, so the next one is the only rule for code
    // 15.
    fake_core_stop();
    ASSERT_EQ(0, fake_core_start());
    ASSERT_EQ(0, fake_core_rule("code 15: 0 bytes 01020000 at 612"));  // 513 paths claimed
    EXPECT_EQ(nullptr, getActiveAliasPath(guid, -1));
    fake_core_stop();
    ASSERT_EQ(0, fake_core_start());
    ASSERT_EQ(0, fake_core_rule("code 15: -19"));
    EXPECT_EQ(nullptr, getActiveAliasPath(guid, -1));
    EXPECT_EQ(nullptr, getActiveAliasPath(nullptr, -1));
}

TEST_F(resgate_fc, QLogicPortsResyncWithOnePause) {
    fake_core_stop();  // nothing else waits through the seam
    TesselPtr t = parse(R"(<PhysicalResource>
        <PhysicalAdapter number="0" info="QLogic FC adapter" wwpn="210000e08b000001"/>
        <PhysicalAdapter number="1" info="QLogic FC adapter" wwpn="210000e08b000002"/>
        <PhysicalAdapter number="2" info="Other FC adapter" wwpn="210000e08b000003"/>
      </PhysicalResource>)",
                        R"(fcEnabled="1")");
    BvTestClock clock;
    ASSERT_EQ(0u, clock.waiters());
    // Each case is a range of adapter numbers and the number of ports resynchronised. Adapter 2 is
    // skipped because of its info text, so 2..2 sends nothing and 1..2 sends one. The reversed
    // range 3..1 is not swapped, which would give one port: it selects both. Ends outside the
    // existing numbers, as in -1..5, do no harm.
    struct {
        int first, last;
        size_t sent;
    } cases[] = {{3, 1, 2}, {-1, 5, 2}, {0, 0, 1}, {2, 2, 0}, {1, 2, 1}};
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << ".." << c.last);
        std::atomic<bool> done{false};
        int rc = -99;
        uint64_t start = clock.now_us();
        std::thread th([&] {
            rc = resyncFibreChannel(t.get(), c.first, c.last);
            done = true;
        });
        // One advance is enough whether one or two ports were sent, because the pause comes once
        // for the whole range. A range that sends nothing does not sleep, so the clock is left
        // alone.
        if (c.sent) {
            ASSERT_TRUE(clock.wait_for_sleepers(1));
            clock.advance_us(FC_RESYNC_WAIT_US);
        }
        th.join();
        EXPECT_EQ(0, rc);
        EXPECT_EQ(c.sent ? FC_RESYNC_WAIT_US : 0, clock.now_us() - start);
        auto rs = requests(KBVCONF_NR_FC_RESYNC);
        EXPECT_EQ(c.sent, rs.size());
        for (auto &r : rs) EXPECT_EQ(0x40080087UL, r.word);
    }
    EXPECT_EQ(-1, resyncFibreChannel(nullptr, 0, 1));
    t->fcEnabled = 0;
    // Called on the thread that owns the clock, so a pause here would have nobody to end it: a
    // disabled configuration has to return at once.
    EXPECT_EQ(0, resyncFibreChannel(t.get(), 0, 1));
}

// Puts a fake of the binding utility where the code under test looks for the real one. The fake
// keeps port 2's binding table and a log of its calls in files under the private root, so the
// tests prepare the table, run the code, and compare both files afterwards.
class resgate_fc_lsi : public resgate_fc {
  protected:
    std::string etc, table, log;
    void SetUp() override {
        resgate_fc::SetUp();
        char util[512], e[512];
        ASSERT_NE(nullptr, XML_BREVAN_SUBDIR_FILE("util", "lsiutil", util, sizeof util));
        ASSERT_NE(nullptr, XML_BREVAN_SUBDIR("etc", e, sizeof e));
        etc = e;
        // The directories have to exist before the link and the files are made. The link takes the
        // utility's place at the path the macro gives, so the production code runs the fake
        // without knowing it.
        ASSERT_EQ(0, bv_mkdirs(etc));
        ASSERT_EQ(0, bv_mkparents(util));
        ASSERT_EQ(0, symlink(LSIUTIL_FAKE, util));
        table = root.sub("/var/lib/lsiutil/port2.table");
        log = root.sub("/var/lib/lsiutil/log");
        ASSERT_EQ(0, bv_mkparents(table));
    }
    // The file named after port 2, through which bindings are exported from the utility and
    // imported again; the number matches the table above.
    std::string pbind() { return bvtest_read_file(etc + "/lsiport2.pbind"); }
};

TEST_F(resgate_fc_lsi, RebindBindsUniqueEntriesAndNumbersThem) {
    // Each row is a bus, a target id, two words of node name, two words of port name and a binding
    // word. ffff stands for unbound, and 8000 is a binding with the top bit set, which reads as
    // not persistent. Rows two and three are twins because they share a node name, although their
    // port names differ.
    bvtest_write_file(table,
                      "00,05,20000000,c9000001,21000000,c9000001,ffff\n"   // unique, unbound
                      "00,06,20000000,c9000002,21000000,c9000002,ffff\n"   // twin, unbound
                      "00,07,20000000,c9000002,21000000,c9000003,ffff\n"   // twin, unbound
                      "00,08,20000000,c9000004,21000000,c9000004,8000\n"   // bound, not persistent
                      "00,09,2000\n");                                     // too short: skipped
    LSIPortMapping *e = nullptr;
    int n = -1;
    ASSERT_EQ(0, getLSIPersistentBinding(2, &e, &n));
    // The short fifth row is dropped, so four mappings come back in the table's order, in an array
    // that the caller frees.
    ASSERT_EQ(4, n);
    EXPECT_EQ(5, e[0].targetId);
    EXPECT_EQ("20000000c9000001", bvtest_hex(e[0].nodeName, 8));
    EXPECT_EQ("21000000c9000001", bvtest_hex(e[0].portName, 8));
    EXPECT_EQ(0, e[0].bound);
    EXPECT_EQ(1, e[0].persistent);
    EXPECT_EQ(1, e[3].bound);
    EXPECT_EQ(0, e[3].persistent);
    free(e);

    ASSERT_EQ(0, rebindLSIPersistentBinding(2));
    // The unique unbound row receives number 0. The twins stay ffff, since neither can be
    // preferred. The bound row takes the next number, 1, and keeps its top bit, so 8000 becomes
    // 8001.
    const char want[] = "00,05,20000000,c9000001,21000000,c9000001,0000\n"
                        "00,06,20000000,c9000002,21000000,c9000002,ffff\n"
                        "00,07,20000000,c9000002,21000000,c9000003,ffff\n"
                        "00,08,20000000,c9000004,21000000,c9000004,8001\n";
    EXPECT_EQ(want, pbind());
    EXPECT_EQ(want, bvtest_read_file(table)) << "imported after the clear";
    EXPECT_EQ("600\n", bvtest_output("stat -c %a " + etc + "/lsiport2.pbind"));
    // Every line: seven groups holding 20 two-digit fields.
    int rc = -1;
    // Checks the shape of each line independently of the values: seven comma-separated groups with
    // 40 lower-case hex digits in total (2 + 2 + 4 x 8 + 4), which is 20 two-digit fields. The
    // output is the number of lines and the number of bad ones.
    std::string awk = bvtest_run("awk -F, '{ s = \"\"; for (i = 1; i <= NF; i++) s = s $i; "
                                 "if (NF != 7 || length(s) != 40 || s !~ /^[0-9a-f]+$/) bad++ } "
                                 "END { print NR, bad + 0 }' " + etc + "/lsiport2.pbind",
                                 &rc);
    EXPECT_EQ("4 0\n", awk);
    std::string file = etc + "/lsiport2.pbind";
    std::string lines = bvtest_read_file(log);
    // Each log line also records the signal mask the child started with. All zeros means no signal
    // was blocked in it, even if the calling process blocks some. The three calls are the export
    // (-X), the clear (-Z) and the import (-Y).
    EXPECT_NE(std::string::npos, lines.find("argv=[lsiutil -p 2 -X " + file + "] SigBlk=[0000000000000000]\n"))
        << lines;
    EXPECT_NE(std::string::npos, lines.find("argv=[lsiutil -p 2 -Z] SigBlk=[0000000000000000]\n"));
    EXPECT_NE(std::string::npos, lines.find("argv=[lsiutil -p 2 -Y " + file + "] SigBlk=[0000000000000000]\n"));
}

TEST_F(resgate_fc_lsi, EmptyExportAndFailures) {
    // A table without a usable row still goes through the clear and the import, with an empty
    // file, so the binding table ends up empty.
    bvtest_write_file(table, "garbage\n");
    ASSERT_EQ(0, rebindLSIPersistentBinding(2));
    EXPECT_EQ("", pbind());
    EXPECT_EQ("", bvtest_read_file(table));
    std::string lines = bvtest_read_file(log);
    // The clear has to come before the import; the other way round it would wipe what was just
    // imported.
    EXPECT_LT(lines.find("-Z]"), lines.find("-Y "));

    EXPECT_EQ(-1, getLSIPersistentBindingToFile(-1, "/tmp/x"));
    EXPECT_EQ(LSI_BINDING_FAILED, setLSIPersistentBinding(-3, nullptr, 0));
    char util[512];
    XML_BREVAN_SUBDIR_FILE("util", "lsiutil", util, sizeof util);
    // With the utility gone, the direct export reports LSI_EXEC_FAILED, while the rebind answers
    // with its general failure code.
    ASSERT_EQ(0, unlink(util));
    EXPECT_EQ(LSI_EXEC_FAILED, getLSIPersistentBindingToFile(2, (etc + "/x").c_str()));
    EXPECT_EQ(LSI_BINDING_FAILED, rebindLSIPersistentBinding(2)) << "no export, nothing written";
    // Removes the directory of the binding file, so that the failure comes from writing the file
    // before the utility is needed.
    ASSERT_EQ(0, system(("rm -rf " + etc).c_str()));
    EXPECT_EQ(LSI_BINDING_FAILED, setLSIPersistentBinding(2, nullptr, 0));
}

// One request of the port passes as a line: the number, the WWPN(s), and what else it carries.
std::string describe(const kbvconf_jrec &r) {
    // Turns a record into a line such as "101 210000e08b000002 mode 2", so that a whole pass can
    // be compared as a list of texts. The server name of a port properties record is read up to
    // its NUL, which needs a name shorter than its 128-byte field. The default branch takes bytes
    // 8 to 15 as a second WWPN and so needs records of at least 16 bytes, as 113, 141 and 142
    // have.
    const uint8_t *b = r.sent_bytes.data();
    std::string s = std::to_string(r.nr) + " " + bvtest_hex(b, 8);
    switch (r.nr) {
        case KBVCONF_NR_FC_SET_TARGET_MODE:
            return s + " mode " + std::to_string(load_le32(b + 8));
        case KBVCONF_NR_FC_PORT_PROPERTIES:
            return s + " " + std::string(reinterpret_cast<const char *>(b + 8)) + " " + bvtest_hex(b + 136, 4);
        case KBVCONF_NR_FC_ADD_ALIAS:
            return s + " " + bvtest_hex(b + 8, 8) + " " + bvtest_hex(b + 16, 1);
        default:
            return s + " " + bvtest_hex(b + 8, 8);
    }
}

// A1 alias-capable (one alias with a bad loop address), A2 with partner and standby identities, A3 an
// initiator, A4 in the third mode (outside every pass but the first).
std::string pass_config(const std::string &failover) {
    // failover is placed next to the adapters, not inside them: an empty text gives a server
    // without a partner, kPrimary or kSecondary one with a partner. The fourth adapter's WWPN is
    // missing from kFcSan, so the model refuses requests that name it, and a pass has to cope with
    // that.
    return std::string(R"(<PhysicalResource>
        <PhysicalAdapter number="1" wwpn="210000e08b000001" mode="2" module="qla2300" maxAliasCount="2">
          <AliasWWPNList><AliasWWPN wwpn="210000e08b0000b1" loopAddress="e1"/>
                         <AliasWWPN wwpn="210000e08b0000b2" loopAddress="zz"/></AliasWWPNList>
          <StandbyAliasWWPNList><AliasWWPN wwpn="210000e08b0000c1" loopAddress="e2"/></StandbyAliasWWPNList>
        </PhysicalAdapter>
        <PhysicalAdapter number="2" wwpn="210000e08b000002" mode="2" module="ofc" passWwpn="210000e08b0000a2"
                         standbyWwpn="210000e08b0000d2"/>
        <PhysicalAdapter number="3" wwpn="210000e08b000003" mode="1" module="ofc"/>
        <PhysicalAdapter number="4" wwpn="210000e08b000004" mode="55" module="ofc" passWwpn="217f7a4f5d9fca32"
                         standbyWwpn="210000e08b0000d4"/>
      </PhysicalResource>)") +
           failover;
}
// The two partners differ in name and address so that a transcript shows whose data went into a
// port properties record: an address ending in 03 belongs to this one, in 04 to the other.
const char kPrimary[] = R"(<FailoverPrimary name="peer"><FailoverAddress address="127.0.0.3"/></FailoverPrimary>)";
const char kSecondary[] =
    R"(<FailoverSecondary name="other"><FailoverAddress address="127.0.0.4"/></FailoverSecondary>)";

// Runs the load, takeover and failback passes in sequence and compares what each sent. run() keeps
// one configuration and one port model across its steps, so each pass starts from what the one
// before it left behind, and it holds on to the configuration for checks after the last step.
class resgate_fc_pass : public resgate_fc {
  protected:
    // Runs a pass on its own thread and moves the test clock 3 s on for each target-mode wait.
    uint64_t drive(BvTestClock &clock, const std::function<void()> &fn) {
        std::atomic<bool> done{false};
        uint64_t start = clock.now_us();
        std::thread th([&] {
            fn();
            done = true;
        });
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // Waits briefly for a sleeper and then looks at the flag again, because a pass may finish
        // without sleeping at all. Each wait of the pass moves the clock by exactly 3 s, so the
        // time returned is 3 s times the number of target-mode waits.
        while (!done && std::chrono::steady_clock::now() < limit)
            if (clock.wait_for_sleepers(1, 20)) clock.advance_us(FC_TARGET_MODE_WAIT_US);
        th.join();
        return clock.now_us() - start;
    }
    // One pass with the exact requests it must send, in order, and the clock time it must take.
    // Refused requests appear in the transcript too, because the journal records them with their
    // result.
    struct Step {
        void (*pass)(Tessel *, int, int);
        std::vector<std::string> transcript;
        uint64_t waited;
    };
    void run(const std::string &body, int local, const std::vector<Step> &steps) {
        fake_core_stop();  // nothing else waits through the seam
        // The root's own address is set here because passes over the server's own ports send it in
        // their port properties.
        TesselPtr t = parse(body, R"(ipAddress="127.0.0.1" fcEnabled="1")");
        BvTestClock clock;
        ASSERT_EQ(0u, clock.waiters());
        int n = 0;
        for (const Step &s : steps) {
            SCOPED_TRACE(++n);
            EXPECT_EQ(s.waited, drive(clock, [&] { s.pass(t.get(), local, -1); }));
            std::vector<std::string> got;
            // Reading the journal also empties it, so each step is compared with its own requests
            // alone.
            for (auto &r : requests()) got.push_back(describe(r));
            EXPECT_EQ(s.transcript, got);
        }
        // The passes change the configuration they are given; keeping it lets a test look at the
        // modes they left.
        last_ = std::move(t);
    }
    TesselPtr last_;
};

TEST_F(resgate_fc_pass, OwnConfiguration) {
    // The second port's switch answers 2027 once: not a failure.
    ASSERT_EQ(0, kbvconf_rule_add("request 101 errno 2027 count 1"));
    // Without a partner there are no port properties to send. The alias with loop address "zz" is
    // traced and skipped. On activation, the adapter with aliases has its alias activated and gets
    // no mode request, and the fourth adapter is left out for its mode 55. The time is 0 because
    // the one switch to target mode is answered with 2027, which returns before the wait.
    run(pass_config(""), FC_PASS_OWN,
        {{fc_load_port_properties, {}, 0},
         {fc_load_aliases, {"136 210000e08b000001 210000e08b0000b1 e1"}, 0},
         {fc_load_activate,
          {"141 210000e08b000001 210000e08b0000b1", "101 210000e08b000002 mode 2", "101 210000e08b000003 mode 1"},
          0}});
    std::string tr = trace();
    EXPECT_NE(std::string::npos, tr.find("alias 210000e08b0000b2: loop address [zz] is not a hexadecimal byte"));
    EXPECT_EQ(std::string::npos, tr.find(" fail")) << tr;

    // With a partner configured the aliases wait for the takeover.
    requests();
    TesselPtr t = parse(pass_config(kPrimary));
    fc_load_aliases(t.get(), FC_PASS_OWN, -1);
    EXPECT_TRUE(requests().empty());
}

TEST_F(resgate_fc_pass, TakeoverAndFailbackOfAPartner) {
    // The pass WWPNs play the main part here. Port properties carry the partner's address, the
    // standby alias is added, and adapter 2 changes from its own WWPN to its pass WWPN before
    // target mode is set on the new one. The failback runs in reverse: the alias is deactivated,
    // the old WWPN restored, and the mode then sent to that restored WWPN. The order matters
    // because the node finds a port by its current WWPN.
    run(pass_config(kPrimary), FC_PASS_NOT_LOCAL,
        {{fc_load_port_properties, {"119 210000e08b000002 srv 7f000003", "119 210000e08b000004 srv 7f000003"}, 0},
         {fc_load_aliases,
          {"136 210000e08b000001 210000e08b0000c1 e2", "119 210000e08b0000c1 srv 7f000003",
           "113 210000e08b000002 210000e08b0000a2"},
          0},
         {fc_takeover_activate, {"141 210000e08b000001 210000e08b0000c1", "101 210000e08b0000a2 mode 2"},
          FC_TARGET_MODE_WAIT_US},
         {fc_failback_ports,
          {"142 210000e08b000001 210000e08b0000c1", "113 210000e08b0000a2 210000e08b000002",
           "101 210000e08b000002 mode 1"},
          0}});
    EXPECT_EQ(2, XMLGetPhysicalAdapter(last_.get(), 2)->mode) << "the takeover's mode stays in the caller's copy";
    EXPECT_EQ(1, XMLGetPhysicalAdapter(last_.get(), 3)->mode);
    // The first pass takes every mode: the fourth port, which the driver does not have, is refused.
    std::string tr = trace();
    EXPECT_NE(std::string::npos, tr.find("addIOResource() _io_fc_set_port_properties(210000e08b000004) fail"));
    EXPECT_EQ(std::string::npos, tr.find("Set Target WWPN (210000e08b0000a2) fail"));
}

TEST_F(resgate_fc_pass, TakeoverAndFailbackOfTheOwnConfiguration) {
    // The local counterpart uses the ordinary alias and the standby WWPN. The takeover pays the 3
    // s wait although port 2 is already in target mode, since that answer counts as success. On
    // failback the port takes the standby WWPN first, so the mode request, now 55, has to name
    // that new identity.
    run(pass_config(kSecondary), FC_PASS_LOCAL,
        {{fc_load_port_properties,
          {"119 210000e08b000002 srv 7f000001", "119 210000e08b000002 other 7f000004",
           "119 210000e08b000004 other 7f000004"},
          0},
         {fc_load_aliases,
          {"136 210000e08b000001 210000e08b0000b1 e1", "119 210000e08b0000b1 srv 7f000001",
           "113 210000e08b0000d2 210000e08b000002"},
          0},
         {fc_takeover_activate, {"141 210000e08b000001 210000e08b0000b1", "101 210000e08b000002 mode 2"},
          FC_TARGET_MODE_WAIT_US},
         {fc_failback_ports,
          {"142 210000e08b000001 210000e08b0000b1", "113 210000e08b000002 210000e08b0000d2",
           "101 210000e08b0000d2 mode 55"},
          0}});
    // No port carried the standby identity: the model refused the change back, and the pass went on.
    EXPECT_NE(std::string::npos,
              trace().find("addIOResource() io_fc_change_target_wwpn(stdby 210000e08b0000d2 210000e08b000002) fail"));
}

TEST_F(resgate_fc, AnotherProcessSeesThePortModel) {
    // A second process gives the second port a new identity and switches the third to target mode.
    int rc = -1;
    // The first word is a write of 16 bytes to number 0x71 = 113, carrying the old and the new
    // WWPN. The second is 12 bytes to 0x65 = 101: the WWPN followed by mode 2 as a little-endian
    // word. The model lives in a file and not in this process, so the port list below must show
    // both changes.
    std::string out = bvtest_run(std::string(SAN_NODE_PEER) + " conf 0x40100071 210000e08b000002210000e08b0000f2", &rc);
    ASSERT_EQ(0, rc) << out;
    out = bvtest_run(std::string(SAN_NODE_PEER) + " conf 0x400C0065 210000e08b00000302000000", &rc);
    ASSERT_EQ(0, rc) << out;
    FCTargetPortList list{0, nullptr};
    ASSERT_EQ(0, io_fc_get_target_info(&list));
    ASSERT_EQ(3, list.count);
    EXPECT_EQ("210000e08b0000f2", bvtest_hex(list.ports_val[1].wwpn, 8));
    EXPECT_EQ(2u, load_le32(reinterpret_cast<uint8_t *>(&list.ports_val[2]) + KBVCONF_FC_PORT_MODE_AT));
    free(list.ports_val);
    EXPECT_EQ("600\n", bvtest_output("stat -c %a " + kbv_fcport_file()));
}

TEST_F(resgate_fc, PortDescriptionsAreChecked) {
    // The accepted case shows that loop is read as hexadecimal with an optional 0x and that an
    // upper-case digit is allowed. The refused ones mark the limits: loop has to fit one byte, so
    // 1ff is too large, and max_alias is decimal and ends at 255. An attribute the loader does not
    // know is an error, not something to skip.
    struct {
        const char *port;
        const char *error;  // null: accepted
    } cases[] = {
        {R"(<fcport host="1" state="0" wwpn="2100000000000001" mode="55" loop="0xEF" max_alias="4" module="mptfc">
              <initiator wwpn="1000000000000001"/><sns wwpn="1000000000000002"/></fcport>)",
         nullptr},
        {R"(<fcport host="1" state="0" wwpn="2100000000000001" mode="3"/>)", "a port's mode is 1, 2 or 55"},
        {R"(<fcport host="1" state="0" wwpn="2100000000000001" loop="1ff"/>)", "bad hex number in 'loop'"},
        {R"(<fcport host="1" state="0" wwpn="2100000000000001" max_alias="256"/>)", "bad number in 'max_alias'"},
        {R"(<fcport host="1" state="0" wwpn="2100000000000001"><initiator wwpn="10"/></fcport>)",
         "a WWPN is 16 hex digits"},
        {R"(<fcport host="1" state="0" wwpn="2100000000000001"><lun/></fcport>)", "unknown element <lun>"},
        {R"(<fcport host="1" state="0" wwpn="2100000000000001" speed="4"/>)", "speed"},
    };
    for (auto &c : cases) {
        std::string file = root.sub("/tmp/d.xml");
        bvtest_write_file(file, std::string("<san>") + c.port + "</san>");
        san_desc d;
        std::string err;
        int rc = san_desc_load(file, &d, &err);
        if (!c.error) {
            ASSERT_EQ(0, rc) << err;
            ASSERT_EQ(1u, d.fcports.size());
            const san_fcport &f = d.fcports[0];
            EXPECT_EQ(55, f.mode);
            EXPECT_EQ(0xEF, f.loop);
            EXPECT_EQ(4, f.max_alias);
            EXPECT_EQ("mptfc", f.module);
            ASSERT_EQ(1u, f.initiators.size());
            EXPECT_EQ("1000000000000002", bvtest_hex(f.sns.at(0).data(), 8));
        } else {
            EXPECT_NE(0, rc) << c.port;
            // The expected text is looked for inside the message, so a case may give just the part
            // that matters, as the last one does with the attribute's name.
            EXPECT_NE(std::string::npos, err.find(c.error)) << err;
        }
    }
}

TEST_F(resgate_fc, ClientRemovalFailureRules) {
    TesselPtr t = parse(config(client_xml(kI1, fcdev(2, 0, "*", kP1))));
    SANClient *cl = getSANClient(t.get(), 3);
    FCDev *dev = XMLGetFCDev(t.get(), 3, 7);
    // Code 5 is the core's command that removes the client, sent after the pairs were taken away.
    // The cases run in order on one model: in the second the core fails but the pair is gone all
    // the same, which is why the third and fourth find nothing to unassign and report that earlier
    // failure.
    struct {
        const char *rule;
        bool assigned;  // the pair is in the model before the removal
        int result;
    } cases[] = {
        {"code 5: -22", true, 0},    // EINVAL: the client was not attached, the result stands
        {"code 5: -5", true, -5},    // another failure
        {"code 5: -5", false, -1},   // an earlier failure wins (103 found nothing)
        {"code 5: -22", false, -1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.rule);
        if (c.assigned) {
            ASSERT_EQ(0, _fcAssignDeviceInfo(nullptr, t.get(), cl, dev, -1));
        }
        ASSERT_EQ(0, fake_core_rule(c.rule));
        EXPECT_EQ(c.result, _fcUnassignDeviceInfo(t.get(), cl, dev, -1));
        // A restart discards the rule, so the next case's assignment and removal are not answered
        // by an old one.
        fake_core_stop();
        ASSERT_EQ(0, fake_core_start());
    }
    EXPECT_NE(std::string::npos, trace().find("ioctl remove-clients errno = 5"));
}

TEST_F(resgate_fc, LongNameServerListsFoldTheirLengthIntoTheTypeByte) {
    std::string xml = R"(<?xml version="1.0"?><san><fcport host="1" state="0" wwpn="210000e08b000001" mode="2">)";
    char w[64];
    for (int i = 0; i < 1100; ++i) {
        // The index is written as six hex digits behind ten fixed ones to make 16. The last entry,
        // 1099, ends in 00044b, the text checked below.
        snprintf(w, sizeof w, "<sns wwpn=\"2000000000%06x\"/>", i);
        xml += w;
    }
    // Replaces the fixture's description with one whose single port has 1100 name-server entries.
    lay_out(xml + "</fcport></san>");
    auto p1 = wb(kP1);
    uint8_t *entries = nullptr;
    int count = 0, total = 0;
    ASSERT_EQ(0, io_fc_get_sns_info(p1.data(), &entries, &count, &total));
    ASSERT_EQ(1100, count);
    EXPECT_EQ("200000000000044b", bvtest_hex(entries + 16 * 1099, 8));
    free(entries);
    auto rs = requests(KBVCONF_NR_FC_SNS_LIST);
    ASSERT_EQ(1u, rs.size());
    // The request is 16 + 16 x 1100 = 17616 bytes, more than the 16383 that fit the 14-bit length
    // field of a request word. 17616 is 1 x 16384 + 1232, and the 1 goes into the type byte, which
    // is 0 in shorter requests. One request still fetches the whole list.
    EXPECT_EQ(16u + 16 * 1100, rs[0].len);
    EXPECT_EQ(1u, (rs[0].word >> 8) & 0xFF);
}

}  // namespace
