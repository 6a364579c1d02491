// Alias groups against the recording core with a small alias manager of its own (codes 14 and 15),
// the code-14 records read back by the independent decoder, and a device path's status in the
// dynamic configuration, also against a second process.
#include <array>
#include <atomic>
#include <fcntl.h>
#include <cerrno>
#include <map>
#include <sstream>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

#include "resgate_alias.h"
#include "resgate_testkit.h"
#include "resgate_util.h"

namespace {

using Guid = std::array<uint8_t, 16>;
using Paths = std::vector<std::array<int, 4>>;

// The alias manager of the recording core: groups by GUID, enumerated in GUID byte order.
std::mutex g_mu;
// Every access below takes g_mu first. The map's ordering by key bytes is what lets
// enumerate_model find a group's successor with one lookup.
std::map<Guid, Paths> g_groups;

// Turns the text into 16 raw bytes, so the letter case of the digits is lost: a group stored under
// "B2..." and one looked up as "b2..." share one key.
Guid guid_of(const char *text) {
    Guid g{};
    memcpyHex(g.data(), text, 16);
    return g;
}

// Set by the status test: whether the dynamic file's lock was held by anyone when code 14 arrived
// (-1: not asked, 2: no lock file).
std::string g_lockFile;
std::atomic<int> g_lockHeld{-1};

// Probes the lock by trying to take it without waiting. An open-file-description lock conflicts
// with one held through another descriptor of this same process, which an ordinary POSIX record
// lock would not show. Does nothing while g_lockFile is empty, so the other tests are unaffected.
void note_lock() {
    if (g_lockFile.empty()) return;
    int fd = open(g_lockFile.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        g_lockHeld = 2;  // no lock file: nothing shown
        return;
    }
    // Zeroed on purpose: start 0 and length 0 cover the whole file, and open-file-description
    // locks require l_pid to be 0.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    bool held = fcntl(fd, F_OFD_SETLK, &fl) != 0;
    close(fd);  // releases what it took
    g_lockHeld = held ? 1 : 0;
}

// Plays the core's side of code 14: a record replaces whatever the GUID had, and a group count of
// 0 erases the entry. The GUID is read at byte 1, the group count at 24, and the first group
// starts at 28.
int assign_model(ioctllib_msg *m) {
    note_lock();
    auto *r = static_cast<uint8_t *>(m->buffer);
    if (m->buffer_length < 52 || r[0] != 0xFA) return -EINVAL;
    Guid g;
    memcpy(g.data(), r + 1, 16);
    uint32_t nGroup = load_le32(r + 24);
    std::lock_guard<std::mutex> lk(g_mu);
    if (nGroup == 0) {
        g_groups.erase(g);
        return 0;
    }
    // Paths of all groups go into one flat list, so the model forgets group boundaries. For groups
    // of one and two paths the counts sit at 28 and 52, the paths at 32, 56 and 76, and the walk
    // ends at 96. Each path takes 20 bytes, of which the first four words are kept.
    Paths p;
    size_t at = 28;
    for (uint32_t i = 0; i < nGroup; ++i) {
        uint32_t n = load_le32(r + at);
        at += 4;
        for (uint32_t k = 0; k < n; ++k, at += 20)
            p.push_back({int(load_le32(r + at)), int(load_le32(r + at + 4)), int(load_le32(r + at + 8)),
                         int(load_le32(r + at + 12))});
    }
    g_groups[g] = p;
    return 0;
}

// Plays the core's side of code 15. The GUID field at byte 5 is both input and output: it arrives
// holding the cursor and leaves holding the GUID of the group found.
int enumerate_model(ioctllib_msg *m) {
    auto *r = static_cast<uint8_t *>(m->buffer);
    if (m->buffer_length != 10856 || r[0] != 0xFD) return -EINVAL;
    Guid cur;
    memcpy(cur.data(), r + 5, 16);
    Guid ff;
    ff.fill(0xFF);
    std::lock_guard<std::mutex> lk(g_mu);
    // An all-FF cursor means the start. Otherwise the first key strictly above the cursor is
    // taken, so the walk goes on correctly even when the cursor's own group was removed or
    // reassigned between two calls.
    auto it = cur == ff ? g_groups.begin() : g_groups.upper_bound(cur);
    if (it == g_groups.end()) {
        // The end is reported inside the record, while the call itself still returns 0; a caller
        // has to look at this field to tell the end from a group.
        store_le32(r + 304, uint32_t(-19));
        return 0;
    }
    memcpy(r + 5, it->first.data(), 16);
    // The count is at 612 and the paths follow from 616 at 20 bytes each, so 512 paths end exactly
    // at 616 + 10240 = 10856. The fifth word of each path is not written.
    store_le32(r + 612, uint32_t(it->second.size()));
    for (size_t i = 0; i < it->second.size(); ++i)
        for (int w = 0; w < 4; ++w) store_le32(r + 616 + 20 * i + 4 * w, uint32_t(it->second[i][w]));
    return 0;
}

// The three GUIDs ascend in byte order, so the walk meets kG1, kG2 and kG3 in that order; the
// expected record sequences below depend on it.
const char kG1[] = "a1000000-0000-4000-8000-000000000001", kG2[] = "b2000000-0000-4000-8000-000000000002",
           kG3[] = "c3000000-0000-4000-8000-000000000003";

std::string alias(int h, int c, int i, int l, int g) {
    return "<DeviceAlias host=\"" + std::to_string(h) + "\" channel=\"" + std::to_string(c) + "\" id=\"" +
           std::to_string(i) + "\" lun=\"" + std::to_string(l) + "\" group_num=\"" + std::to_string(g) + "\"/>";
}
// Channel and lun are fixed at 0, so a device's own address is a:0:id:0. The type matters as well,
// since it decides the policy in the code-14 record.
std::string pdev(const char *guid, int a, int id, const std::string &aliases = "", const char *type = "Direct-Access") {
    return std::string("<PhysicalDev guid=\"") + guid + "\" deviceType=\"" + type + "\" category=\"1\" adapter=\"" +
           std::to_string(a) + "\" channel=\"0\" id=\"" + std::to_string(id) + "\" lun=\"0\">" + aliases +
           "</PhysicalDev>";
}
std::string conf(const std::string &devs) {
    return "<PhysicalResource><PhysicalDevSection>" + devs + "</PhysicalDevSection></PhysicalResource>";
}

// Fixture that starts each test with no groups and with codes 14 and 15 answered by the models
// above. Tests seed the core's state with core(), run a function, then compare the records sent
// (assigned) or the resulting state (groups).
class resgate_alias : public ResgateCoreTest {
  protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lk(g_mu);
            g_groups.clear();
        }
        ResgateCoreTest::SetUp();
        fake_core_register(14, assign_model);
        fake_core_register(15, enumerate_model);
    }
    // Writes the model's map directly, without a code-14 call, so seeded groups do not turn up in
    // assigned().
    void core(const char *guid, const Paths &p) {
        std::lock_guard<std::mutex> lk(g_mu);
        g_groups[guid_of(guid)] = p;
    }
    // Returns a copy taken under the mutex, so the caller can inspect it, or index it with missing
    // keys, without touching the model.
    std::map<Guid, Paths> groups() {
        std::lock_guard<std::mutex> lk(g_mu);
        return g_groups;
    }
    // The code-14 records since the last call, as the independent decoder reads them.
    std::vector<std::string> assigned() {
        std::string j = fake_core_dir() + "/journal";
        if (access(j.c_str(), F_OK) != 0) return {};  // nothing sent yet
        int rc = -1;
        std::string out =
            bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/alias_assign_record.py " + j, &rc);
        EXPECT_EQ(0, rc) << out;
        // Clearing here is what makes each call report just the records sent since the previous
        // one.
        EXPECT_EQ(0, fake_core_journal_clear());
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    // Reads the journal without clearing it, so it has to be called before assigned() when a test
    // wants both views of the same records.
    std::vector<int> lengths14() {
        std::vector<fake_core_jrec> j;
        EXPECT_EQ(0, fake_core_journal_read(&j));
        std::vector<int> v;
        for (auto &r : j)
            if (r.code == 14) v.push_back(r.len);
        return v;
    }
};

TEST_F(resgate_alias, GroupsByGroupNumberKeepingTheConfigurationsOrder) {
    auto t = parse(conf(pdev(kG1, 1, 0, alias(1, 0, 0, 0, 2) + alias(2, 0, 0, 0, 1) + alias(3, 0, 0, 0, 2)) +
                        pdev(kG2, 1, 5, "", "Sequential-Access")));
    PhysicalDev *a = getPhysicalDevByGuid(t.get(), kG1);
    EXPECT_EQ(0, _addSCSIAliasing(a, -1));
    // 28 bytes of head, 4 + 20 for the group of one path and 4 + 40 for the group of two: 96.
    EXPECT_EQ((std::vector<int>{96}), lengths14());
    // Semicolons separate groups and commas separate paths. Group number 1 (host 2) comes first,
    // then number 2 with hosts 1 and 3 in their configured order.
    EXPECT_EQ((std::vector<std::string>{std::string("result=0 guid=") + kG1 +
                                        " policy=0 groups=2:0:0:0;1:0:0:0,3:0:0:0"}),
              assigned());
    ASSERT_EQ(3, a->aliasCount);  // the configuration's order stays
    EXPECT_EQ((std::vector<int>{1, 2, 3}), (std::vector<int>{a->aliases[0]->host, a->aliases[1]->host, a->aliases[2]->host}));
    EXPECT_EQ(2, a->aliases[0]->group_num);

    // No alias paths: one group of the device's own address; a removal: no group, policy 1. 52 bytes
    // each.
    PhysicalDev *b = getPhysicalDevByGuid(t.get(), kG2);
    EXPECT_EQ(0, _addSCSIAliasing(b, -1));
    EXPECT_EQ(0, removeSCSIAliasing(a, -1));
    // The assignment needs 28 + 4 + 20 bytes. The removal carries no group but is still sent at
    // that minimum, and assign_model refuses anything shorter.
    EXPECT_EQ((std::vector<int>{52, 52}), lengths14());
    EXPECT_EQ((std::vector<std::string>{std::string("result=0 guid=") + kG2 + " policy=1 groups=1:0:5:0",
                                        std::string("result=0 guid=") + kG1 + " policy=1 remove"}),
              assigned());
    ASSERT_EQ(0, fake_core_rule("code 14: -5"));
    // A failed code 14 is reported as -14 whatever the core's own error was, here -5; a node that
    // does not open gives -1 instead, as checked next.
    EXPECT_EQ(-14, _addSCSIAliasing(b, -1));
    EXPECT_EQ(-14, _removeSCSIAliasing(kG2, -1));
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENODEV"));
    EXPECT_EQ(-1, _addSCSIAliasing(b, -1));
    ASSERT_EQ(0, kbvconf_rules_clear());
}

TEST_F(resgate_alias, TheWalkAnswersLowerCaseGuidsAndStopsAtTheEnd) {
    core("B2000000-0000-4000-8000-000000000002", {{1, 0, 5, 0}, {2, 0, 5, 0}});
    core(kG1, {{1, 0, 0, 0}});
    std::vector<uint8_t> buf(ALIAS_ENUM_LEN);
    char cursor[ALIAS_GUID_TEXT] = "ffffffff-ffff-ffff-ffff-ffffffffffff", out[ALIAS_GUID_TEXT];
    std::vector<std::string> seen;
    std::vector<int> counts;
    while (SCSIAliasing *g = getNextSCSIAliasing(cursor, buf.data(), out, -1)) {
        seen.push_back(out);
        counts.push_back(g->aliasCount);
        // Feeds the GUID just returned back as the next cursor; without this the walk would return
        // the first group forever. Both arrays are ALIAS_GUID_TEXT long, so the terminator is
        // copied too.
        memcpy(cursor, out, sizeof cursor);
        freeSCSIAliasing(g);
    }
    EXPECT_EQ((std::vector<std::string>{kG1, kG2}), seen);
    EXPECT_EQ((std::vector<int>{1, 2}), counts);

    // A count above the buffer's room ends the walk with the failure's trace.
    ASSERT_EQ(0, fake_core_rule("code 15: 0 bytes 01020000 at 612"));
    // The bytes 01 02 00 00 are little-endian 513, one more than ALIAS_ENUM_MAX_PATHS. The call
    // itself succeeds, hence "ret=0" in the trace.
    EXPECT_EQ(nullptr, getNextSCSIAliasing(ALIAS_FIRST_CURSOR, buf.data(), out, -1));
    EXPECT_NE(std::string::npos, trace().find("get scsi scsiAliasing failed ret=0"));
}

TEST_F(resgate_alias, AClaimedPathLeavesTheOtherGroupFirst) {
    // G1's own path 1:0:0:0 is claimed by G2's group (G2 keeps 1:0:7:0) and by a group the
    // configuration does not know, which is left with nothing of its own and removed.
    auto t = parse(conf(pdev(kG1, 1, 0) + pdev(kG2, 1, 7, "", "Sequential-Access")));
    core(kG2, {{1, 0, 0, 0}, {1, 0, 7, 0}});
    core(kG3, {{1, 0, 0, 0}});
    EXPECT_EQ(0, addSCSIAliasing(t.get(), getPhysicalDevByGuid(t.get(), kG1), -1));
    // The order matters: other groups give the path up before G1 claims it. G2's record keeps
    // policy 1 from its Sequential-Access type, and G1's own record comes last.
    EXPECT_EQ((std::vector<std::string>{std::string("result=0 guid=") + kG2 + " policy=1 groups=1:0:7:0",
                                        std::string("result=0 guid=") + kG3 + " policy=1 remove",
                                        std::string("result=0 guid=") + kG1 + " policy=0 groups=1:0:0:0"}),
              assigned());
    auto g = groups();
    EXPECT_EQ(2u, g.size());
    EXPECT_EQ((Paths{{1, 0, 7, 0}}), g[guid_of(kG2)]);
    // The outcome of the assignment is only traced.
    ASSERT_EQ(0, fake_core_rule("code 14: -5"));
    EXPECT_EQ(0, addSCSIAliasing(t.get(), getPhysicalDevByGuid(t.get(), kG1), -1));
    EXPECT_EQ(-1, addSCSIAliasing(nullptr, getPhysicalDevByGuid(t.get(), kG1), -1));
}

TEST_F(resgate_alias, TheWholeConfigurationSendsOnlyWhatDiffers) {
    auto t = parse(conf(pdev(kG1, 1, 0, alias(1, 0, 0, 0, 0) + alias(2, 0, 0, 0, 0)) + pdev(kG2, 1, 7)));
    core(kG1, {{1, 0, 0, 0}, {2, 0, 0, 0}});
    core(kG2, {{1, 0, 7, 0}});
    EXPECT_EQ(0, addAllSCSIAliasing(t.get(), -1));
    EXPECT_TRUE(assigned().empty());

    // A group the configuration lacks goes; a path the owner lacks is dropped (the group reassigned
    // with the rest, which then has the expected count); a device the core lacks is added.
    core(kG3, {{4, 0, 0, 0}});
    // G1 now has three paths in the core against two configured. Dropping 5:0:0:0 brings it to
    // two, the expected count, so one record for G1 is enough.
    core(kG1, {{1, 0, 0, 0}, {2, 0, 0, 0}, {5, 0, 0, 0}});
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_groups.erase(guid_of(kG2));
    }
    EXPECT_EQ(0, addAllSCSIAliasing(t.get(), -1));
    // Corrections come first, in the walk's GUID order (G1, then G3); G2, which the core lacks, is
    // assigned after them.
    EXPECT_EQ((std::vector<std::string>{std::string("result=0 guid=") + kG1 + " policy=0 groups=1:0:0:0,2:0:0:0",
                                        std::string("result=0 guid=") + kG3 + " policy=1 remove",
                                        std::string("result=0 guid=") + kG2 + " policy=0 groups=1:0:7:0"}),
              assigned());
    auto g = groups();
    EXPECT_EQ(2u, g.size());
    EXPECT_EQ((Paths{{1, 0, 7, 0}}), g[guid_of(kG2)]);
    // A second run must send nothing, which shows that the first one left the core in the state
    // the configuration asks for.
    EXPECT_EQ(0, addAllSCSIAliasing(t.get(), -1));
    EXPECT_TRUE(assigned().empty());
}

TEST_F(resgate_alias, ReassignmentAndConflicts) {
    auto t = parse(conf(pdev(kG1, 1, 0, alias(1, 0, 0, 0, 0) + alias(2, 0, 0, 0, 0)) + pdev(kG2, 1, 7)));
    auto t2 = parse(conf(pdev(kG1, 1, 0, alias(1, 0, 0, 0, 0) + alias(3, 0, 0, 0, 0))));
    PhysicalDev *a = getPhysicalDevByGuid(t.get(), kG1);
    EXPECT_EQ(0, updateSCSIAliasing(t.get(), a, a));
    EXPECT_TRUE(assigned().empty());
    // The alias lists differ in one path, host 2 against host 3, which is enough to remove the
    // whole group and assign it anew.
    EXPECT_EQ(0, updateSCSIAliasing(t2.get(), a, getPhysicalDevByGuid(t2.get(), kG1)));
    EXPECT_EQ((std::vector<std::string>{std::string("result=0 guid=") + kG1 + " policy=1 remove",
                                        std::string("result=0 guid=") + kG1 + " policy=0 groups=1:0:0:0,3:0:0:0"}),
              assigned());
    EXPECT_EQ(-1, updateSCSIAliasing(t.get(), nullptr, a));

    // The own group is right: nothing. Another group holding the own address: removed and its
    // device assigned again.
    {
        std::lock_guard<std::mutex> lk(g_mu);
        g_groups.clear();
    }
    core(kG1, {{1, 0, 0, 0}, {2, 0, 0, 0}});
    // 2:0:0:0 is one of G1's alias paths, so G2's group is in conflict although 1:0:7:0 rightly
    // belongs to it.
    core(kG2, {{2, 0, 0, 0}, {1, 0, 7, 0}});
    int conflict = 1;
    EXPECT_EQ(0, resolveAliasConflict(t.get(), a, &conflict, -1));
    EXPECT_EQ(0, conflict);
    auto v = assigned();
    // The first and last records are checked and others may lie between them: the removal has to
    // come before the reassignment.
    ASSERT_GE(v.size(), 2u);
    EXPECT_EQ(std::string("result=0 guid=") + kG2 + " policy=1 remove", v[0]);
    EXPECT_EQ(std::string("result=0 guid=") + kG2 + " policy=0 groups=1:0:7:0", v.back());
    // A wrong own group is removed.
    core(kG1, {{1, 0, 0, 0}});
    EXPECT_EQ(0, resolveAliasConflict(t.get(), a, &conflict, -1));
    v = assigned();
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(std::string("result=0 guid=") + kG1 + " policy=1 remove", v[0]);
}

// A path's status and the dynamic configuration.
class resgate_alias_status : public resgate_alias {
  protected:
    std::string dir() { return root.sub("/usr/local/brevan/etc/srv"); }
    // Writes both files into the server folder, where null file names passed to XMLSetDeviceStatus
    // are expected to lead. The dynamic part is given as raw text, so a test chooses the starting
    // statuses itself.
    void files(const std::string &devs, const std::string &dynPaths, const std::string &vdevs = "") {
        auto t = parse(conf(devs));
        bvtest_write_file(dir() + "/brevan.dat", "<DynamicInfo name=\"srv\"><SANResources>" + vdevs +
                                                     "</SANResources><PhysicalResource>" + dynPaths +
                                                     "</PhysicalResource></DynamicInfo>");
        ASSERT_EQ(0, writeTessel((dir() + "/brevan.conf").c_str(), t.get()));
    }
    // Reads the file afresh, so it sees what was stored rather than anything held in memory. Gives
    // -1 when no record on the adapter has both the GUID and the id.
    int status(const char *guid, int adapter, int id) {
        DynamicInfo *d = readDynamicInfo((dir() + "/brevan.dat").c_str());
        EXPECT_NE(nullptr, d);
        int s = -1;
        DIPhysicalAdapter *a = d ? DIXMLGetPhysicalAdapter(d, adapter) : nullptr;
        for (int i = 0; a && i < a->devCount; ++i)
            if (strcasecmp(a->physicalDev[i]->guid, guid) == 0 && a->physicalDev[i]->id == id)
                s = a->physicalDev[i]->status;
        freeDynamicInfo(d);
        return s;
    }
    static std::string dynPath(const char *guid, int id, int st) {
        return std::string("<PhysicalDev guid=\"") + guid + "\" adapter=\"1\" channel=\"0\" id=\"" + std::to_string(id) +
               "\" lun=\"0\" status=\"" + std::to_string(st) + "\"/>";
    }
};

TEST_F(resgate_alias_status, StatusZeroChangesOnlyTheDynamicFileStatusOneAssigns) {
    files(pdev(kG1, 1, 0) + pdev(kG2, 1, 7),
          "<PhysicalAdapter number=\"1\">" + dynPath(kG1, 0, 1) + dynPath(kG2, 7, 1) + "</PhysicalAdapter>");
    std::string conf = dir() + "/brevan.conf", dyn = dir() + "/brevan.dat";
    std::string before = bvtest_read_file(conf);
    // Status 2 differs from the initial 1, so the change is visible. The checks after it show that
    // the other device, the stored configuration and the core were left alone.
    EXPECT_EQ(0, XMLSetDeviceStatus(conf.c_str(), dyn.c_str(), 1, 0, 0, 0, 2));
    EXPECT_EQ(2, status(kG1, 1, 0));
    EXPECT_EQ(1, status(kG2, 1, 7));
    EXPECT_EQ(before, bvtest_read_file(conf));
    EXPECT_TRUE(lengths14().empty());
    std::vector<fake_core_jrec> j;
    ASSERT_EQ(0, fake_core_journal_read(&j));
    EXPECT_TRUE(j.empty());

    // Status 1 through the names derived from the address; the group is sent after the dynamic
    // file's lock was given back.
    g_lockFile = dir() + "/.brevan.dat.lock";
    // Reset so that the 0 expected below proves three things: code 14 arrived (not -1), the lock
    // file existed (not 2) and nobody held its lock (not 1).
    g_lockHeld = -1;
    EXPECT_EQ(0, XMLSetDeviceStatus(nullptr, nullptr, 1, 0, 0, 0, 1));
    g_lockFile.clear();
    EXPECT_EQ(0, g_lockHeld.load());
    EXPECT_EQ(1, status(kG1, 1, 0));
    EXPECT_EQ((std::vector<std::string>{std::string("result=0 guid=") + kG1 + " policy=0 groups=1:0:0:0"}), assigned());

    EXPECT_EQ(0, XMLSetDeviceStatus(conf.c_str(), dyn.c_str(), 9, 0, 0, 0, 2));  // no device there
    EXPECT_EQ(-2, XMLSetDeviceStatus(root.sub("/none.conf").c_str(), dyn.c_str(), 1, 0, 0, 0, 2));
    EXPECT_EQ(-3, XMLSetDeviceStatus(conf.c_str(), root.sub("/none.dat").c_str(), 1, 0, 0, 0, 2));
}

// Two processes update different parts of the same dynamic file at once. If one wrote back a copy
// read before the other's change, that change would vanish and one of the final counts would fall
// below 100.
TEST_F(resgate_alias_status, TwoProcessesLoseNoUpdate) {
    constexpr int kN = 100;
    std::string devs, paths, vdevs;
    std::vector<std::string> guids;
    for (int i = 0; i < kN; ++i) {
        char g[40];
        // "d0" and six digits make up the first eight characters, so i = 7 gives d0000007-... and
        // each device has its own GUID.
        snprintf(g, sizeof g, "d0%06d-0000-4000-8000-000000000000", i);
        guids.push_back(g);
        devs += pdev(g, 1, i);
        paths += dynPath(g, i, 1);
        vdevs += "<VirtualDev id=\"" + std::to_string(i + 1) + "\"/>";
    }
    files(devs, "<PhysicalAdapter number=\"1\">" + paths + "</PhysicalAdapter>", vdevs);
    std::string conf = dir() + "/brevan.conf", dyn = dir() + "/brevan.dat";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int bad = 0;
        for (int i = 0; i < kN; ++i) bad += DIXMLSetVDevAccessible(dyn.c_str(), i + 1, 1, 1) != 0;
        // Leaves without running the exit handlers or flushing the buffers inherited from the test
        // process. The exit code carries the result, since a failed expectation in the child would
        // not reach the parent.
        _exit(bad ? 1 : 0);
    }
    int bad = 0;
    for (int i = 0; i < kN; ++i) bad += XMLSetDeviceStatus(conf.c_str(), dyn.c_str(), 1, 0, i, 0, 2) != 0;
    EXPECT_EQ(0, bad);
    // The child's exit status is collected before the file is read, so both writers have finished
    // when the counting starts.
    EXPECT_EQ(0, qlnxml_test::exitStatus(child));
    DynamicInfo *d = readDynamicInfo(dyn.c_str());
    ASSERT_NE(nullptr, d);
    int masks = 0, statuses = 0;
    for (int i = 0; i < kN; ++i) masks += getDIVirtualDev(d, i + 1)->accessibleMask == 1;
    DIPhysicalAdapter *a = DIXMLGetPhysicalAdapter(d, 1);
    for (int i = 0; a && i < a->devCount; ++i) statuses += a->physicalDev[i]->status == 2;
    freeDynamicInfo(d);
    EXPECT_EQ(kN, masks);
    EXPECT_EQ(kN, statuses);
}

// Checks that the setting reaches the core as a single code-37 record, and that a node which does
// not open gives -1.
TEST_F(resgate_alias, FailoverSettingOpensTheNode) {
    EXPECT_EQ(0, setIOFailoverConfig(1));
    std::vector<fake_core_jrec> j;
    ASSERT_EQ(0, fake_core_journal_read(&j));
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ(37, j[0].code);
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENODEV"));
    EXPECT_EQ(-1, setIOFailoverConfig(1));
    ASSERT_EQ(0, kbvconf_rules_clear());
}

}  // namespace
