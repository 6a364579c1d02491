// The failover merges on a secondary's and a primary's configuration that share two of three disks by
// GUID (in another case) on other paths, with other adapters and a failover section on each side: which
// file each member of the result comes from, for each file the monitor makes; refused inputs; and the
// old target kept whole when the write fails at any step.
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml.h"
#include "qlnxml_failover.h"
#include "qlnxml_model.h"

namespace {

// AAAA-0001 and bbbb-0002 occur in the primary's text in the opposite case, so a merge that
// compared case would leave their paths unchanged. eeee-0005 is only here and shows what becomes
// of an unmatched device.
const char kSecondary[] = R"(<?xml version="1.0"?>
<Tessel version="1" name="sec" primaryQuorumGuid="q-sec-p" secondaryQuorumGuid="q-sec-s">
  <PhysicalResource>
    <PhysicalAdapter number="1" wwpn="5000000000000a01" mode="2"/>
    <PhysicalDevSection>
      <PhysicalDev guid="AAAA-0001" deviceName="/dev/sec-a" adapter="1" channel="0" id="1" lun="0"/>
      <PhysicalDev guid="bbbb-0002" deviceName="/dev/sec-b" adapter="1" channel="0" id="2" lun="0"/>
      <PhysicalDev guid="eeee-0005" deviceName="/dev/sec-e" adapter="1" channel="0" id="5" lun="0"/>
    </PhysicalDevSection>
  </PhysicalResource>
  <FailoverSecondary name="prim" heartbeatInterval="5"/>
</Tessel>
)";

// Two adapters against the secondary's one, so a swap that moved the array without its count would
// show up. dddd-0004 has no partner in the other text.
const char kPrimary[] = R"(<?xml version="1.0"?>
<Tessel version="1" name="prim" primaryQuorumGuid="q-prim-p" secondaryQuorumGuid="q-prim-s">
  <PhysicalResource>
    <PhysicalAdapter number="3" wwpn="5000000000000c03" mode="2"/>
    <PhysicalAdapter number="4" wwpn="5000000000000c04" mode="1"/>
    <PhysicalDevSection>
      <PhysicalDev guid="aaaa-0001" deviceName="/dev/prim-a" adapter="3" channel="0" id="7" lun="1"/>
      <PhysicalDev guid="BBBB-0002" deviceName="/dev/prim-b" adapter="4" channel="0" id="8" lun="2"/>
      <PhysicalDev guid="dddd-0004" deviceName="/dev/prim-d" adapter="3" channel="0" id="9" lun="3"/>
    </PhysicalDevSection>
  </PhysicalResource>
  <SANClient id="1" name="host1" ipAddress="10.5.0.1"/>
  <FailoverPrimary name="sec" heartbeatInterval="5"/>
</Tessel>
)";

// The members the merge rules speak of, as one text each.
struct Members {
    // A missing text or section is held as a dash, while an empty client, adapter or device list
    // is an empty string.
    std::string name, clients, failoverPrimary, failoverSecondary, quorum, adapters, devices;
    bool operator==(const Members &) const = default;
};
// Lets gtest print both values in words when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Members &m) {
    return os << "name=" << m.name << " clients=" << m.clients << " fp=" << m.failoverPrimary
              << " fs=" << m.failoverSecondary << " quorum=" << m.quorum << " adapters=" << m.adapters
              << " devices=" << m.devices;
}

std::string text(const char *t) {
    return t ? t : "-";
}

// Flattens a parsed configuration into strings in list order, skipping null entries. A device
// becomes guid@deviceName:adapter:id:lun, so the secondary's first one reads
// AAAA-0001@/dev/sec-a:1:1:0; the channel is left out.
Members members(const Tessel *t) {
    Members m;
    m.name = text(t->name);
    for (int i = 0; i < t->sanClientCount; i++)
        if (t->sanClients[i]) m.clients += text(t->sanClients[i]->name) + " ";
    m.failoverPrimary = t->failoverPrimary ? text(t->failoverPrimary->name) : "-";
    m.failoverSecondary = t->failoverSecondary ? text(t->failoverSecondary->name) : "-";
    m.quorum = text(t->primaryQuorumGuid) + "/" + text(t->secondaryQuorumGuid);
    for (int i = 0; i < t->physicalResource.adapterCount; i++)
        if (auto *a = t->physicalResource.adapters[i]) m.adapters += std::to_string(a->number) + " ";
    const PhysicalDevSection &s = t->physicalResource.devSection;
    for (int i = 0; i < s.devCount; i++)
        if (auto *d = s.devices[i])
            m.devices += text(d->guid) + "@" + text(d->deviceName) + ":" + std::to_string(d->adapter) + ":" +
                         std::to_string(d->id) + ":" + std::to_string(d->lun) + " ";
    return m;
}

class qlnxml_failover_merge : public ::testing::Test {
  protected:
    // Declared before dir and the paths, whose initialisers depend on it; members are built in
    // declaration order.
    BvTestSysroot root;
    std::string dir = root.sub("/etc/prim");
    std::string sec = dir + "/brevan.conf.sec", prim = dir + "/brevan.conf.org";
    void SetUp() override {
        bvtest_write_file(sec, kSecondary);
        bvtest_write_file(prim, kPrimary);
    }
    int xmllint(const std::string &file) {
        int rc = -1;
        bvtest_output("xmllint --noout --schema " + bvtest_source_dir() + "/platform/qlnxml/tessel.xsd " +
                          file + " 2>&1",
                      &rc);
        return rc;
    }
    static bool exists(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }
};

// Runs each merge, checks the output against the schema and then through the library's own reader,
// and compares the flattened result as a whole. Devices follow the second file's order, since the
// merge swaps within its list.
TEST_F(qlnxml_failover_merge, EachMemberFromTheFileTheRulesName) {
    // Logical members of the primary's file on the secondary's disks and adapters...
    const Members primaryOnSecondary{
        "prim",
        "host1 ",
        "sec",
        "-",
        "q-prim-p/q-prim-s",
        "1 ",
        "AAAA-0001@/dev/sec-a:1:1:0 bbbb-0002@/dev/sec-b:1:2:0 dddd-0004@/dev/prim-d:3:9:3 "};
    // ... the same on the primary's own adapters...
    Members primaryOwnAdapters = primaryOnSecondary;
    // Variant 1 changes nothing but the adapter list: the matched devices still come from the
    // secondary and keep its adapter number 1.
    primaryOwnAdapters.adapters = "3 4 ";
    // ... and the secondary's file put back on the primary's disks and adapters.
    const Members secondaryOnPrimary{
        "sec",
        "",
        "-",
        "prim",
        "q-sec-p/q-sec-s",
        "3 4 ",
        "aaaa-0001@/dev/prim-a:3:7:1 BBBB-0002@/dev/prim-b:4:8:2 eeee-0005@/dev/sec-e:1:5:0 "};
    struct Case {
        const char *out;
        // Both lambdas below capture nothing, so they convert to this plain function pointer and
        // one loop can drive either entry point.
        int (*call)(const char *, const std::string &, const std::string &, int);
        bool secondFirst;  // first file the secondary's
        int variant;
        const Members *want;
    };
    auto ex = [](const char *o, const std::string &a, const std::string &b, int v) {
        return mergeFailoverTemplateEx(o, a.c_str(), b.c_str(), v);
    };
    auto fb = [](const char *o, const std::string &a, const std::string &b, int) {
        return mergeFailbackTemplate(o, a.c_str(), b.c_str());
    };
    // The rcv and stg rows pass the same arguments and differ only in the output name.
    const Case cases[] = {
        {"brevan.conf.FCconf", ex, true, 0, &primaryOnSecondary},
        {"brevan.conf.tmp", ex, true, 1, &primaryOwnAdapters},
        {"brevan.conf.mrg", fb, true, 0, &primaryOnSecondary},
        {"brevan.conf.rcv", ex, false, 0, &secondaryOnPrimary},
        {"brevan.conf.stg", ex, false, 0, &secondaryOnPrimary},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.out);
        std::string out = dir + "/" + k.out;
        ASSERT_EQ(0, k.call(out.c_str(), k.secondFirst ? sec : prim, k.secondFirst ? prim : sec, k.variant));
        EXPECT_EQ(0, xmllint(out));
        Tessel *t = readTessel(out.c_str());
        // Stops the test here, because members would dereference a null result.
        ASSERT_NE(nullptr, t);
        EXPECT_EQ(*k.want, members(t));
        freeTessel(t);
    }
    // The inputs stay as they were.
    EXPECT_EQ(kSecondary, bvtest_read_file(sec));
    EXPECT_EQ(kPrimary, bvtest_read_file(prim));
}

TEST_F(qlnxml_failover_merge, RefusedInputsWriteNothing) {
    std::string bad = dir + "/bad.conf";
    bvtest_write_file(bad, "<?xml version=\"1.0\"?>\n<Tessel version=\"1\"><Unknown/></Tessel>\n");
    std::string missing = dir + "/missing.conf", out = dir + "/brevan.conf.FCconf";
    const struct {
        // In turn: first file missing, second missing, first malformed, second malformed, and two
        // good files with a variant outside 0 and 1. The target does not exist beforehand, so a
        // refused call must not leave one.
        std::string first, second;
        int variant;
    } cases[] = {{missing, prim, 0}, {sec, missing, 0}, {bad, prim, 1}, {sec, bad, 0}, {sec, prim, 2}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.first + " " + k.second);
        EXPECT_EQ(-1, mergeFailoverTemplateEx(out.c_str(), k.first.c_str(), k.second.c_str(), k.variant));
        EXPECT_FALSE(exists(out));
    }
    EXPECT_EQ(-1, mergeFailbackTemplate(out.c_str(), missing.c_str(), prim.c_str()));
    EXPECT_EQ(-1, mergeFailoverTemplateEx(nullptr, sec.c_str(), prim.c_str(), 0));
    EXPECT_FALSE(exists(out));
    // The -A is needed because temporary files start with a dot, which a plain ls hides.
    EXPECT_EQ("", bvtest_output("ls -A " + dir + " | grep tmp"));
}

TEST_F(qlnxml_failover_merge, FailedWriteLeavesTheOldTargetWhole) {
    using qlnxml::Fault;
    using qlnxml::WriteStep;
    std::string out = dir + "/brevan.conf.FCconf";
    // The old target is made with the roles reversed, so its content differs from what the failing
    // merges would write and a partial or complete replacement would be noticed.
    ASSERT_EQ(0, mergeFailoverTemplateEx(out.c_str(), prim.c_str(), sec.c_str(), 0));
    const std::string old = bvtest_read_file(out);
    // These are the steps up to and including the rename. A failed folder sync is absent because
    // by then the new file is already in place.
    for (WriteStep step :
         {WriteStep::Create, WriteStep::Write, WriteStep::Fsync, WriteStep::Close, WriteStep::Rename}) {
        SCOPED_TRACE(int(step));
        // An armed fault is used up by one replacement, so it is set again for each step.
        qlnxml::injectWriteFault(step, Fault::Fail);
        EXPECT_EQ(-1, mergeFailoverTemplateEx(out.c_str(), sec.c_str(), prim.c_str(), 0));
        EXPECT_EQ(old, bvtest_read_file(out));
    }
    qlnxml::clearWriteFault();
    // A failed replacement must also have unlinked its temporary file.
    EXPECT_EQ("", bvtest_output("ls -A " + dir + " | grep tmp"));
}

}  // namespace
