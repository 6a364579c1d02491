// The iSCSI client against the configuration node (the target module's store behind a fault-injecting
// wrapper) and the recording core: every test reads back the exact transcript of module commands and
// client-access codes, decoded from the two journals at the records' documented offsets.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "fake_core.h"
#include "ioiscsi.h"
#include "kbv_conf.h"
#include "kbv_iscsi.h"
#include "kbvconf_abi.h"
#include "mgr_testroot.h"
#include "mgr_trace.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"

namespace {

// --- Decoding, from the record table (offsets written out here, not taken from the code) -----------
std::string text_at(const std::vector<uint8_t> &b, size_t at) {
    // Reading stops at a zero byte, at the 224-byte field length or at the end of the record, so a
    // field that lost its terminator does not run into the next one.
    size_t n = 0;
    while (n < 224 && at + n < b.size() && b[at + n]) ++n;
    std::string s(reinterpret_cast<const char *>(b.data() + at), n);
    // An empty field prints as "-", which keeps the position of the words in a decoded line the
    // same whether or not the name is there.
    return s.empty() ? "-" : s;
}
int32_t word_at(const std::vector<uint8_t> &b, size_t at) {
    // A record too short for the word reads as 0 instead of running past the buffer; a word at 224
    // needs at least 228 bytes.
    return b.size() >= at + 4 ? int32_t(load_le32(b.data() + at)) : 0;
}
std::string hexw(int32_t v) {
    char t[16];
    snprintf(t, sizeof t, "0x%x", unsigned(v));
    return t;
}

// The line made here serves twice: transcript() compares it with the expected text, and
// fault_for() searches it for patterns. Changing the format of a line therefore also changes which
// commands a fault pattern hits.
std::string module_line(unsigned nr, const std::vector<uint8_t> &b) {
    std::ostringstream o;
    o << nr;
    switch (nr) {
        case 150: o << " " << word_at(b, 0) << " " << word_at(b, 4); break;
        case 151: o << " " << text_at(b, 0) << " cid=" << word_at(b, 224); break;
        case 152:
            // The client and type words come first in this record, so the texts start at 8 and 232
            // (8 + 224) and the option word follows at 456 (232 + 224).
            o << " cid=" << word_at(b, 0) << " type=" << word_at(b, 4) << " " << text_at(b, 8)
              << " users=" << text_at(b, 232) << " opt=" << word_at(b, 456);
            break;
        case 153:
            o << " " << text_at(b, 0) << " vid=" << word_at(b, 224) << " lun=" << word_at(b, 228)
              << " attr=" << hexw(word_at(b, 232));
            break;
        case 154: o << " " << text_at(b, 0) << " vid=" << word_at(b, 224); break;
        case 155:
        case 156: o << " " << text_at(b, 0) << " " << text_at(b, 224) << " type=" << word_at(b, 448); break;
        case 157: o << " " << text_at(b, 0) << " type=" << word_at(b, 224); break;
        case 158: o << " " << text_at(b, 0); break;
    }
    return o.str();
}
// Any code other than 4 prints as "del"; the fixture registers just 4 and 5, so that means the
// removal here. The words sit at 0, 4, 8 and 12, which fills the 16-byte record.
std::string access_line(int code, const std::vector<uint8_t> &b) {
    std::ostringstream o;
    o << (code == 4 ? "add" : "del") << " vid=" << word_at(b, 0) << " n=" << word_at(b, 4)
      << " cid=" << word_at(b, 8) << " attr=" << hexw(word_at(b, 12));
    return o.str();
}

// --- Faults: a line pattern (a substring of the decoded command) and the errno it answers ----------
struct Fault {
    std::string pattern;
    int err;
    int count;  // -1: always
};
// The recording core answers on its own thread: the list is shared with it.
std::mutex g_fault_mu;
// Read and changed under g_fault_mu, because a handler may count a fault down while the test
// thread adds another.
std::vector<Fault> g_faults;
std::atomic<bool> g_apply{true};  // false: the module takes every command and keeps nothing

// Replaces the whole list, where IscsiTest::fail appends to it. A test that wants a new fault on a
// pattern already listed has to use this one, since the earlier entry would win.
void set_faults(std::vector<Fault> f) {
    std::lock_guard<std::mutex> l(g_fault_mu);
    g_faults = std::move(f);
}
// The first entry that still has a count and whose pattern occurs in the line answers. A count of
// 2 fails two matching commands and is then passed over; -1 is never counted down, so it lasts
// until the list is replaced.
int fault_for(const std::string &line) {
    std::lock_guard<std::mutex> l(g_fault_mu);
    for (auto &f : g_faults)
        if (f.count != 0 && line.find(f.pattern) != std::string::npos) {
            if (f.count > 0) --f.count;
            return f.err;
        }
    return 0;
}
int module(unsigned nr, uint8_t *rec, uint32_t len) {
    // The fault is looked up before the store is touched, so a refused command leaves no row
    // behind. Handlers answer a negative errno, which transcript() later prints as " !5" for EIO.
    if (int err = fault_for(module_line(nr, std::vector<uint8_t>(rec, rec + len)))) return -err;
    return g_apply ? kiscsi_apply(nr, rec, len) : 0;
}
// Client access has no store behind it: without a fault the code succeeds whatever was sent
// before. Removing a client that was never added thus fails in a test only when a fault says so.
int core_access(ioctllib_msg *m) {
    auto *p = static_cast<uint8_t *>(m->buffer);
    int err = fault_for(access_line(m->function_code, std::vector<uint8_t>(p, p + m->buffer_length)));
    return err ? -err : 0;
}

// The names differ in their last character alone, so a pattern such as "155 " plus IB picks one
// initiator out of a client's list and leaves the commands of the other untouched.
const char T1[] = "iqn.2024-01.test.srv:t1", T2[] = "iqn.2024-01.test.srv:t2", T3[] = "iqn.2024-01.test.srv:t3";
const char IA[] = "iqn.1994-05.test.host:a", IB[] = "iqn.1994-05.test.host:b";

// --- Configuration fixtures ------------------------------------------------------------------------
std::string target(int id, const char *name, const std::vector<std::pair<int, int>> &devs, int access = 2,
                   const char *ip = "127.0.0.1", const char *fullName = nullptr) {
    std::string s = "<ISCSITarget id=\"" + std::to_string(id) + "\" name=\"" + name + "\"";
    // A null fullName leaves the attribute out, while an empty one writes fullName="". The two are
    // different inputs, and EmptyFullNameAddressesTheTargetByName depends on the second.
    if (fullName) s += std::string(" fullName=\"") + fullName + "\"";
    s += " ipAddress=\"" + std::string(ip) + "\" access=\"" + std::to_string(access) + "\">";
    for (auto &d : devs)
        s += "<ISCSIVirtualDevice vid=\"" + std::to_string(d.first) + "\" lun=\"" + std::to_string(d.second) + "\"/>";
    return s + "</ISCSITarget>";
}
std::string client(int id, int type, const std::vector<std::string> &initiators, const std::vector<int> &targets,
                   const char *users = nullptr, int option = 0) {
    std::string s = "<SANClient name=\"host" + std::to_string(id) + "\" id=\"" + std::to_string(id) + "\">";
    // Type 0 leaves out the whole ISCSIProperties element, along with the users, option and
    // initiators passed in. This is how tests build a client whose iSCSI properties are missing.
    if (type) {
        s += "<ISCSIProperties initiatorType=\"" + std::to_string(type) + "\" initiatorOption=\"" +
             std::to_string(option) + "\"";
        if (users) s += std::string(" users=\"") + users + "\"";
        s += ">";
        for (auto &n : initiators) s += "<ISCSIInitiator name=\"" + n + "\"/>";
        s += "</ISCSIProperties>";
    }
    // With no targets the list element itself is absent, not merely empty.
    if (!targets.empty()) {
        s += "<ISCSITargetIDList>";
        for (int t : targets) s += "<ISCSITargetID id=\"" + std::to_string(t) + "\"/>";
        s += "</ISCSITargetIDList>";
    }
    return s + "</SANClient>";
}
std::string config(const std::string &clients, const std::string &targets) {
    return clients + "<ISCSITargetList>" + targets + "</ISCSITargetList>";
}

struct TesselFree {
    // The configuration is one tree released by freeTessel, so an entry a test has set to null
    // must be back in place before this runs; Unhook takes care of that.
    void operator()(Tessel *t) const { freeTessel(t); }
};
using TesselPtr = std::unique_ptr<Tessel, TesselFree>;

using Lines = std::vector<std::string>;

class IscsiTest : public MgrTest {
  protected:
    void SetUp() override {
        MgrTest::SetUp();
        // A static local is set up once per process, so the nine handlers are registered for the
        // first test and reused afterwards. The result is kept, so if registration failed, each
        // later test stops at the ASSERT as well.
        static const bool registered = [] {
            for (unsigned nr = 150; nr <= 158; ++nr)
                if (kbv_conf_register(nr, KBV_DIR_WRITE, module) != 0) return false;
            return true;
        }();
        ASSERT_TRUE(registered);
        // TearDown stops the core, so each test starts it again and registers both access codes
        // anew.
        ASSERT_EQ(0, fake_core_start());
        ASSERT_EQ(0, fake_core_register(4, core_access));
        ASSERT_EQ(0, fake_core_register(5, core_access));
        // Faults and g_apply are globals that outlive a test. Setting them here keeps one test's
        // faults, or its store switched off, from reaching the next.
        set_faults({});
        g_apply = true;
        // At level 3 the traces of single failures that do not stop an operation are written too,
        // and several tests search for such texts.
        resgateDebugLevel = 3;
        clear();
    }
    void TearDown() override {
        fake_core_stop();
        set_faults({});
        resgateDebugLevel = 0;
        MgrTest::TearDown();
    }
    // An ASSERT in a helper leaves just the helper, so a failure here marks the test as failed but
    // does not end it.
    void clear() {
        ASSERT_EQ(0, kbvconf_journal_clear());
        ASSERT_EQ(0, fake_core_journal_clear());
    }
    TesselPtr parse(const std::string &body) {
        Tessel *t = qlnxml_test::parseTessel(body, "iscsiEnabled=\"1\" iscsiPort=\"3260\"");
        // EXPECT is used because ASSERT needs a function returning void. The body is printed on
        // failure, and the caller then holds a null configuration.
        EXPECT_NE(nullptr, t) << body;
        return TesselPtr(t);
    }
    // Adds one fault and keeps the earlier ones, so several patterns can be active at once. By
    // default it lasts for the rest of the test and answers EIO, shown as " !5".
    void fail(const std::string &pattern, int err = EIO, int count = -1) {
        std::lock_guard<std::mutex> l(g_fault_mu);
        g_faults.push_back({pattern, err, count});
    }

    // Module commands and client-access codes since the last call, in the order they were sent; a
    // refused one ends in " !<errno>".
    Lines transcript() {
        std::vector<kbvconf_jrec> k;
        std::vector<fake_core_jrec> c;
        EXPECT_EQ(0, kbvconf_journal_read(&k));
        EXPECT_EQ(0, fake_core_journal_read(&c));
        std::vector<std::pair<int64_t, std::string>> all;
        auto mark = [](long result) { return result < 0 ? " !" + std::to_string(-result) : std::string(); };
        // Rows of other kinds are left out. An open that was refused therefore does not show up in
        // a transcript.
        for (auto &r : k)
            if (r.kind == "ioctl") all.push_back({r.time_us, module_line(r.nr, r.sent_bytes) + mark(r.result)});
        for (auto &r : c)
            if (r.kind == "cmd") all.push_back({r.time_us, access_line(r.code, r.sent_bytes) + mark(r.result)});
        // A stable sort keeps the order within each journal when two rows carry the same time.
        // Between the journals, a tie puts the module command before the access code.
        std::stable_sort(all.begin(), all.end(), [](auto &a, auto &b) { return a.first < b.first; });
        Lines out;
        for (auto &e : all) out.push_back(e.second);
        clear();
        return out;
    }
    // Returns the trace file as it stands. clear() and transcript() empty the journals but not
    // this file, so a text found here may stem from any earlier step of the same test.
    std::string trace() { return bvtest_read_file(tlog_path()); }
    // The module's rows as its own reader gives them.
    Lines store() {
        // Rows come grouped as targets, initiators, devices and access, not in the order the
        // commands were sent. A comparison with a whole list has to follow that grouping.
        kiscsi_config c;
        EXPECT_EQ(0, kiscsi_load(&c));
        Lines v;
        for (auto &t : c.targets) v.push_back("target " + t.name + " cid=" + std::to_string(t.client_id));
        for (auto &i : c.initiators)
            v.push_back("initiator cid=" + std::to_string(i.client_id) + " type=" + std::to_string(i.type) + " " +
                        (i.name.empty() ? "-" : i.name) + " users=" + (i.users.empty() ? "-" : i.users));
        for (auto &d : c.luns)
            v.push_back("lun " + d.target + " vid=" + std::to_string(d.vid) + " lun=" + std::to_string(d.lun) +
                        " attr=" + hexw(d.attribute));
        for (auto &a : c.access)
            v.push_back("access " + (a.initiator.empty() ? std::string("-") : a.initiator) + " " + a.target +
                        " type=" + std::to_string(a.type));
        return v;
    }
};

// Two character arrays cannot be joined with +, so a literal followed by T1 or IA needs one side
// turned into a std::string.
std::string s(const char *a, const std::string &b) {
    return std::string(a) + b;
}

// ================================ Target-module commands ===========================================
using resgate_iscsi_cmd = IscsiTest;

// The request words are written as constants and checked against two builders and against what was
// really sent. A word is the write direction, the length shifted by 16 and the number: for 151,
// 0x40000000 + (228 << 16) + 0x97 gives 0x40E40097.
TEST_F(resgate_iscsi_cmd, RequestWordsAreTheTableAndTheModuleAgrees) {
    struct {
        unsigned nr, len;
        unsigned long word;
    } cases[] = {{150, 8, 0x40080096},   {151, 228, 0x40E40097}, {152, 464, 0x41D00098},
                 {153, 236, 0x40EC0099}, {154, 228, 0x40E4009A}, {155, 452, 0x41C4009B},
                 {156, 452, 0x41C4009C}, {157, 228, 0x40E4009D}, {158, 224, 0x40E0009E}};
    for (auto &c : cases) {
        EXPECT_EQ(c.word, kiscsi_request(c.nr, c.len)) << c.nr;
        EXPECT_EQ(c.word, kbvconf_word(KBV_DIR_WRITE, c.nr, c.len)) << c.nr;
    }
    // With the store off, each command succeeds whatever rows exist, so the nine calls can go out
    // in any order the table needs.
    g_apply = false;
    EXPECT_EQ(0, iscsiSetServerParameters(3260));
    EXPECT_EQ(0, iscsiSetTarget(1, T1, "10.0.0.1"));
    EXPECT_EQ(0, iscsiSetInitiator(1, IA, 2, 0, "u"));
    EXPECT_EQ(0, iscsiAssignDevToTarget(5, T1, 0, 2));
    EXPECT_EQ(0, iscsiUnassignDevFromTarget(5, T1));
    EXPECT_EQ(0, iscsiAssignTargetToInitiator(IA, T1, 2));
    EXPECT_EQ(0, iscsiUnassignTargetFromInitiator(IA, T1, 2));
    EXPECT_EQ(0, iscsiRemoveInitiator(IA, 2));
    EXPECT_EQ(0, iscsiRemoveTarget(T1));
    std::vector<kbvconf_jrec> j;
    // The journal is read directly because the raw words are wanted, and this must come before
    // transcript(), which clears it.
    ASSERT_EQ(0, kbvconf_journal_read(&j));
    std::vector<unsigned long> words;
    for (auto &r : j)
        if (r.kind == "ioctl") words.push_back(r.word);
    ASSERT_EQ(9u, words.size());
    // Matching by index works because the calls above are made in the order of the table.
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(cases[i].word, words[i]) << cases[i].nr;
    // The first line shows two zero words although 3260 was passed: the port is not part of the
    // record.
    EXPECT_EQ((Lines{"150 0 0", s("151 ", T1) + " cid=1", s("152 cid=1 type=2 ", IA) + " users=u opt=0",
                     s("153 ", T1) + " vid=5 lun=0 attr=0x402", s("154 ", T1) + " vid=5",
                     s("155 ", IA) + " " + T1 + " type=2", s("156 ", IA) + " " + T1 + " type=2",
                     s("157 ", IA) + " type=2", s("158 ", T1)}),
              transcript());
}

TEST_F(resgate_iscsi_cmd, TextsAreCutTo223CharactersAndAbsentOnesAreZero) {
    g_apply = false;
    std::string longName(300, 'n');
    // A name of 300 characters must keep 223 of them, a zero byte at 223, and the client number
    // intact at 224. The last check would fail if the text ran over its field.
    EXPECT_EQ(0, iscsiSetTarget(7, longName.c_str(), "10.0.0.1"));
    EXPECT_EQ(0, iscsiAssignTargetToInitiator(nullptr, T1, 3));
    EXPECT_EQ(0, iscsiSetInitiator(9, nullptr, 1, int8_t(-1), "alice,bob"));
    std::vector<kbvconf_jrec> j;
    ASSERT_EQ(0, kbvconf_journal_read(&j));
    std::vector<std::vector<uint8_t>> recs;
    // The raw bytes are kept because text_at stops by itself at 224 bytes and at the first zero,
    // and so could not show a missing terminator or stray bytes behind it.
    for (auto &r : j)
        if (r.kind == "ioctl") recs.push_back(r.sent_bytes);
    ASSERT_EQ(3u, recs.size());
    ASSERT_EQ(228u, recs[0].size());
    EXPECT_EQ(std::string(223, 'n'), std::string(recs[0].begin(), recs[0].begin() + 223));
    EXPECT_EQ(0, recs[0][223]);
    EXPECT_EQ(7, word_at(recs[0], 224));
    EXPECT_TRUE(std::all_of(recs[1].begin(), recs[1].begin() + 224, [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(-1, word_at(recs[2], 456));  // the option byte sign-extended
    // The word after the option, the last four bytes of the 464-byte record, must stay zero. Sign
    // extension of -1 has to end at four bytes.
    EXPECT_EQ(0, word_at(recs[2], 460));
    EXPECT_EQ("-", text_at(recs[2], 8));
}

// The same journal is decoded by a separate script. A mistake in an offset that the helpers above
// share with the expectations would show up as a difference here.
TEST_F(resgate_iscsi_cmd, IndependentReaderDecodesTheRecords) {
    g_apply = false;
    std::string longName(300, 'n');
    EXPECT_EQ(0, iscsiSetServerParameters(3260));
    EXPECT_EQ(0, iscsiSetTarget(7, longName.c_str(), "10.0.0.1"));
    EXPECT_EQ(0, iscsiSetInitiator(3, IA, 2, int8_t(-2), "u1,u2"));
    EXPECT_EQ(0, iscsiSetInitiator(4, nullptr, 3, 0, nullptr));
    EXPECT_EQ(0, iscsiAssignDevToTarget(10, T1, 4, 3));
    EXPECT_EQ(0, iscsiUnassignDevFromTarget(10, T1));
    EXPECT_EQ(0, iscsiAssignTargetToInitiator(nullptr, T1, 3));
    EXPECT_EQ(0, iscsiUnassignTargetFromInitiator("alice,bob", T1, 1));
    EXPECT_EQ(0, iscsiRemoveInitiator(IA, 2));
    EXPECT_EQ(0, iscsiRemoveTarget(T1));
    // Starting at -1 means that a run which never sets the result counts as a failure.
    int rc = -1;
    std::string out = bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/iscsi_records.py " +
                                     kbvconf_dir() + "/journal",
                                 &rc);
    ASSERT_EQ(0, rc) << out;
    // Access 3 on the device comes out as attribute 0x2, option -2 survives as a negative number,
    // and the null texts of client 4 read back as "-".
    EXPECT_EQ("150 result=0 a=0 b=0\n"
              "151 result=0 target=" + std::string(223, 'n') + " cid=7\n"
              "152 result=0 cid=3 type=2 initiator=" + IA + " users=u1,u2 option=-2\n"
              "152 result=0 cid=4 type=3 initiator=- users=- option=0\n"
              "153 result=0 target=" + T1 + " vid=10 lun=4 attr=0x2\n"
              "154 result=0 target=" + T1 + " vid=10\n"
              "155 result=0 initiator=- target=" + T1 + " type=3\n"
              "156 result=0 initiator=alice,bob target=" + T1 + " type=1\n"
              "157 result=0 initiator=" + IA + " type=2\n"
              "158 result=0 target=" + T1 + "\n",
              out);
}

TEST_F(resgate_iscsi_cmd, MissingTextsAreRefusedBeforeTheNode) {
    // The refusals answer the same negative number as a failed command would. iscsiRemoveInitiator
    // is absent from the table because it takes a null name, and so are the initiator arguments of
    // the two assignment calls.
    struct {
        // Lambdas without captures convert to plain function pointers, so the calls can sit in a
        // table together with their expected results.
        int (*call)();
        int want;
    } cases[] = {
        {[] { return iscsiSetTarget(3, nullptr, "10.0.0.1"); }, -151},
        {[] { return iscsiSetTarget(3, T1, nullptr); }, -151},
        {[] { return iscsiAssignDevToTarget(5, nullptr, 0, 2); }, -153},
        {[] { return iscsiUnassignDevFromTarget(5, nullptr); }, -154},
        {[] { return iscsiAssignTargetToInitiator(IA, nullptr, 2); }, -155},
        {[] { return iscsiUnassignTargetFromInitiator(IA, nullptr, 2); }, -156},
        {[] { return iscsiRemoveTarget(nullptr); }, -158},
    };
    for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(cases[i].want, cases[i].call()) << i;
    EXPECT_EQ(Lines{}, transcript());
    EXPECT_NE(std::string::npos, trace().find("Set iSCSI target error: cid 3, target IP address cannot be NULL"));
}

TEST_F(resgate_iscsi_cmd, FailuresAnswerMinusTheNumberAndAnUnopenedNodeMinusOne) {
    // Each decoded line starts with its number, and 150 to 158 all begin with "15", so one pattern
    // covers the table.
    fail("15", EIO);  // every command of the table fails
    EXPECT_EQ(-150, iscsiSetServerParameters(1));
    EXPECT_EQ(-151, iscsiSetTarget(1, T1, "ip"));
    EXPECT_EQ(-152, iscsiSetInitiator(1, IA, 2, 0, nullptr));
    EXPECT_EQ(-153, iscsiAssignDevToTarget(1, T1, 0, 1));
    EXPECT_EQ(-154, iscsiUnassignDevFromTarget(1, T1));
    EXPECT_EQ(-155, iscsiAssignTargetToInitiator(IA, T1, 2));
    EXPECT_EQ(-156, iscsiUnassignTargetFromInitiator(IA, T1, 2));
    EXPECT_EQ(-157, iscsiRemoveInitiator(IA, 2));
    EXPECT_EQ(-158, iscsiRemoveTarget(T1));
    EXPECT_NE(std::string::npos, trace().find("ioctl ISCSI_ASSIGN_TARGET_TO_INITIATOR errno = 5"));
    set_faults({});
    // This rule makes the open itself fail, which is a different path from a refused command.
    // Commands then answer -1 whatever their number, adding a client also gives -1, and removing
    // one gives -2.
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENODEV"));
    EXPECT_EQ(-1, iscsiSetTarget(1, T1, "ip"));
    EXPECT_EQ(-1, iscsiRemoveTarget(T1));
    EXPECT_EQ(-1, iscsiAddClientToVdev(1, 2, 3));
    EXPECT_EQ(-2, iscsiDeleteClientFromVdev(1, 2, 3));
    // The rule belongs to the node and not to the fault list, so neither set_faults nor clear()
    // would take it away.
    ASSERT_EQ(0, kbvconf_rules_clear());
    transcript();  // the refused opens were journaled; no command was
    EXPECT_EQ(Lines{}, transcript());
}

TEST_F(resgate_iscsi_cmd, TypeAndAccessWords) {
    struct {
        int in, type, attr;
    } cases[] = {{0, 2, 0x402}, {1, 1, 0}, {2, 2, 0x402}, {3, 3, 2}, {4, 2, 2}, {9, 2, 0x402}, {-1, 2, 0x402}};
    for (auto &c : cases) {
        EXPECT_EQ(c.type, _getInitiatorType(c.in)) << c.in;
        EXPECT_EQ(c.attr, _getDevAccessAttr(c.in)) << c.in;
    }
    g_apply = false;
    // Access 9 shows that the mapping is applied on the way into the record: the word sent is
    // 0x402 and not 9.
    EXPECT_EQ(0, iscsiAssignDevToTarget(5, T1, 3, 9));
    EXPECT_EQ(0, iscsiAssignDevToTarget(5, T1, 3, 1));
    EXPECT_EQ((Lines{s("153 ", T1) + " vid=5 lun=3 attr=0x402", s("153 ", T1) + " vid=5 lun=3 attr=0x0"}),
              transcript());
}

TEST_F(resgate_iscsi_cmd, ClientAccessCodesAndTheirResults) {
    EXPECT_EQ(0, iscsiAddClientToVdev(12, 3, 7));
    EXPECT_EQ(0, iscsiDeleteClientFromVdev(12, 1, 7));
    EXPECT_EQ((Lines{"add vid=12 n=1 cid=7 attr=0x2", "del vid=12 n=1 cid=7 attr=0x0"}), transcript());
    struct {
        const char *pattern;
        int err, add, del;
    } cases[] = {{"vid=12", EINVAL, -1, 0}, {"vid=12", EBUSY, -1, -3}, {"vid=12", EIO, -1, -3}};
    for (auto &c : cases) {
        // The list is replaced on each round because the pattern stays the same: with appended
        // faults the first one, EINVAL, would answer in all three rounds.
        set_faults({{c.pattern, c.err, -1}});
        EXPECT_EQ(c.add, iscsiAddClientToVdev(12, 2, 7)) << c.err;
        EXPECT_EQ(c.del, iscsiDeleteClientFromVdev(12, 2, 7)) << c.err;
    }
    EXPECT_NE(std::string::npos, trace().find("ioctl remove-clients errno = 16"));
}

// ================================ Client access, unloading, target updates ==========================
using resgate_iscsi_client = IscsiTest;

TEST_F(resgate_iscsi_client, StationaryClientGetsItsDevicesThenEachInitiatorItsTargets) {
    // The three targets use access 2, 3 and 1, which show up as 0x402, 0x2 and 0x0 both on the
    // device lines and on the client lines.
    auto t = parse(config(client(3, 2, {IA, IB}, {1, 2, 3}, "u1", 5),
                          target(1, T1, {{10, 0}, {11, 1}}) + target(2, T2, {{12, 0}}, 3) + target(3, T3, {{13, 0}}, 1)));
    ASSERT_EQ(0, iscsiInitModule(t.get()));
    // The load sets up all targets with client number 0 before it turns to the client. Device
    // access comes next, and then each initiator is set before its own targets are assigned to it.
    Lines want = {s("151 ", T1) + " cid=0",
                  s("153 ", T1) + " vid=10 lun=0 attr=0x402",
                  s("153 ", T1) + " vid=11 lun=1 attr=0x402",
                  s("151 ", T2) + " cid=0",
                  s("153 ", T2) + " vid=12 lun=0 attr=0x2",
                  s("151 ", T3) + " cid=0",
                  s("153 ", T3) + " vid=13 lun=0 attr=0x0",
                  "add vid=10 n=1 cid=3 attr=0x402",
                  "add vid=11 n=1 cid=3 attr=0x402",
                  "add vid=12 n=1 cid=3 attr=0x2",
                  "add vid=13 n=1 cid=3 attr=0x0",
                  s("152 cid=3 type=2 ", IA) + " users=u1 opt=5",
                  s("155 ", IA) + " " + T1 + " type=2",
                  s("155 ", IA) + " " + T2 + " type=2",
                  s("155 ", IA) + " " + T3 + " type=2",
                  s("152 cid=3 type=2 ", IB) + " users=u1 opt=5",
                  s("155 ", IB) + " " + T1 + " type=2",
                  s("155 ", IB) + " " + T2 + " type=2",
                  s("155 ", IB) + " " + T3 + " type=2"};
    EXPECT_EQ(want, transcript());
    Lines rows = store();
    // Counting a single row, instead of comparing the whole store, also shows that no duplicate
    // was kept.
    EXPECT_EQ(1, std::count(rows.begin(), rows.end(), s("access ", IB) + " " + T3 + " type=2"));
    EXPECT_EQ(1, std::count(rows.begin(), rows.end(), s("lun ", T1) + " vid=11 lun=1 attr=0x402"));

    // Unloading takes the initiators out first, then the targets; the module ends empty.
    ASSERT_EQ(0, iscsiRemoveFromModule(t.get()));
    Lines gone = transcript();
    // Two initiators with three unassignments and one removal each make 8 commands, and four
    // devices plus three targets make 7. The sum of 15 leaves no room for a client-access removal.
    ASSERT_EQ(15u, gone.size());
    EXPECT_EQ(s("156 ", IA) + " " + T1 + " type=2", gone[0]);
    EXPECT_EQ(s("157 ", IA) + " type=2", gone[3]);
    EXPECT_EQ(s("157 ", IB) + " type=2", gone[7]);
    EXPECT_EQ(s("158 ", T3), gone[14]);
    EXPECT_EQ(Lines{}, store());

    // Unloading goes on past failed commands.
    g_apply = false;
    fail("15");
    ASSERT_EQ(0, iscsiRemoveFromModule(t.get()));
    // The same 15 commands are attempted although each one is refused, and the call still answers
    // 0.
    EXPECT_EQ(15u, transcript().size());
}

TEST_F(resgate_iscsi_client, MobileAndPublicClientsAreAddressedWithoutAName) {
    // A mobile client is addressed by its user list, which goes into the initiator field of the
    // 155 record. A public client has neither name nor users, so that field stays zero and prints
    // as "-".
    struct {
        int type;
        const char *users;
        Lines want;
    } cases[] = {
        {1, "alice,bob",
         {"add vid=10 n=1 cid=4 attr=0x402", "152 cid=4 type=1 - users=alice,bob opt=0",
          s("155 alice,bob ", T1) + " type=1"}},
        {3, nullptr, {"add vid=10 n=1 cid=4 attr=0x402", "152 cid=4 type=3 - users=- opt=0", s("155 - ", T1) + " type=3"}},
    };
    for (auto &c : cases) {
        auto t = parse(config(client(4, c.type, {}, {1}, c.users), target(1, T1, {{10, 0}})));
        // The call under test assigns the target but does not create it, so its row is put into
        // the store first. The transcript() that follows drops this preparation from the
        // comparison.
        ASSERT_EQ(0, iscsiSetTarget(0, T1, "127.0.0.1"));
        transcript();
        EXPECT_EQ(0, iscsiSetModuleByISCSIProperties(t.get(), 4)) << c.type;
        EXPECT_EQ(c.want, transcript()) << c.type;
        EXPECT_EQ(0, iscsiRemoveByISCSIProperties(t.get(), 4));
        Lines out = transcript();
        ASSERT_EQ(2u, out.size());
        // The expected line is the 155 line with its number swapped: substr(3) cuts off "155" and
        // keeps the space and the rest.
        EXPECT_EQ("156" + c.want[2].substr(3), out[0]);
        // rfind with position 0 can match at the start only, so this tests for a prefix.
        EXPECT_EQ(0u, out[1].rfind("157 ", 0)) << out[1];
        // The target set up by the test is the one row left, which shows that both the initiator
        // and its access row were taken out.
        EXPECT_EQ(Lines{s("target ", T1) + " cid=0"}, store()) << c.type;
    }
}

TEST_F(resgate_iscsi_client, ClientAccessTakesTheAccessModesLowByte) {
    // 257: the module's attribute of the mode itself (0x402), the client's of its low byte 1 (0).
    g_apply = false;
    auto t = parse(config(client(3, 3, {}, {1}), target(1, T1, {{10, 0}}, 257)));
    ASSERT_EQ(0, iscsiInitModule(t.get()));
    Lines got = transcript();
    // The five lines are 151, 153, the access code, 152 and 155, so index 1 is the device on the
    // target and index 2 the client's access to it.
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ(s("153 ", T1) + " vid=10 lun=0 attr=0x402", got[1]);
    EXPECT_EQ("add vid=10 n=1 cid=3 attr=0x0", got[2]);
}

TEST_F(resgate_iscsi_client, EmptyFullNameAddressesTheTargetByName) {
    // The target has no devices, so neither a 153 nor an access line is expected, and the
    // remaining lines all show the name used for the target.
    auto t = parse(config(client(3, 3, {}, {1}), target(1, T1, {}, 2, "127.0.0.1", "")));
    ASSERT_EQ(0, iscsiInitModule(t.get()));
    EXPECT_EQ((Lines{s("151 ", T1) + " cid=0", "152 cid=3 type=3 - users=- opt=0", s("155 - ", T1) + " type=3"}),
              transcript());
}

TEST_F(resgate_iscsi_client, FailedAssignmentToTheSecondInitiatorIsUndoneForTheFirst) {
    auto t = parse(config(client(3, 2, {IA, IB}, {1}), target(1, T1, {})));
    ASSERT_EQ(0, iscsiSetTarget(0, T1, "ip"));
    transcript();
    // The pattern contains the initiator, so the assignment for IA succeeds first. The undo then
    // covers IA and leaves out IB, whose assignment was never made.
    fail(s("155 ", IB));
    EXPECT_EQ(ISCSI_ERR_TARGET_INIT, assignTargetToClient(t.get(), getSANClient(t.get(), 3), 1));
    EXPECT_EQ((Lines{s("155 ", IA) + " " + T1 + " type=2", s("155 ", IB) + " " + T1 + " type=2 !5",
                     s("156 ", IA) + " " + T1 + " type=2"}),
              transcript());
    EXPECT_EQ(-1, assignTargetToClient(t.get(), getSANClient(t.get(), 3), 99));  // no such target
    EXPECT_EQ(Lines{}, transcript());
}

TEST_F(resgate_iscsi_client, GuardsSendNothing) {
    // Client 3 has no iSCSI properties and client 4 has the unknown type 9, so the calls below
    // meet both a missing element and a value outside the known types.
    auto t = parse(config(client(3, 0, {}, {1}) + client(4, 9, {}, {1}), target(1, T1, {{10, 0}})));
    EXPECT_EQ(-1, iscsiSetModuleByISCSIProperties(nullptr, 3));
    EXPECT_EQ(-1, iscsiSetModuleByISCSIProperties(t.get(), 77));
    EXPECT_EQ(-1, iscsiRemoveByISCSIProperties(t.get(), 77));
    EXPECT_EQ(-1, iscsiRemoveFromModule(nullptr));
    EXPECT_EQ(-1, iscsiUpdateTargetProperties(t.get(), nullptr, 1));
    EXPECT_EQ(-1, iscsiUpdateTargetProperties(t.get(), t.get(), 5));
    EXPECT_EQ(-1, assignTargetToClient(t.get(), getSANClient(t.get(), 4), 1));  // unknown type 9
    EXPECT_EQ(-1, unassignTargetFromClient(t.get(), getSANClient(t.get(), 3), 1));
    EXPECT_EQ(-1, unassignTargetsFromInitiator(t.get(), getSANClient(t.get(), 4), IA));  // not stationary
    EXPECT_EQ(Lines{}, transcript());
    // A client without properties still gets its device access before the abort.
    EXPECT_EQ(ISCSI_ERR_PROPERTIES, iscsiSetModuleByISCSIProperties(t.get(), 3));
    EXPECT_EQ(Lines{"add vid=10 n=1 cid=3 attr=0x402"}, transcript());
    // An empty configuration is valid input: loading and unloading it both answer 0 and send
    // nothing, unlike the null configuration above, which gives -1.
    auto empty = parse("");
    EXPECT_EQ(0, iscsiRemoveFromModule(empty.get()));
    EXPECT_EQ(0, iscsiInitModule(empty.get()));
    EXPECT_EQ(Lines{}, transcript());
}

// A stationary client 3 of initiator IA on target 1 (vids 10 and 11), and client 4 (IB) on it too.
class resgate_iscsi_target : public IscsiTest {
  protected:
    // Both clients stay the same and just the target's text varies, so any command in these tests
    // comes from the change to the target.
    std::string two(const std::string &t1) { return config(client(3, 2, {IA}, {1}) + client(4, 2, {IB}, {1}), t1); }
};

TEST_F(resgate_iscsi_target, CaseOnlyNameChangeKeepsTheTargetAndResetsItOnANewAddress) {
    g_apply = false;
    auto old = parse(two(target(1, "x", {{10, 0}}, 2, "10.0.0.1", T1)));
    // Names are compared without regard to case. With the same address nothing is sent; with a new
    // one a single 151 goes out, and it carries the new spelling.
    auto same = parse(two(target(1, "x", {{10, 0}}, 2, "10.0.0.1", "IQN.2024-01.TEST.SRV:T1")));
    auto moved = parse(two(target(1, "x", {{10, 0}}, 2, "10.0.0.2", "IQN.2024-01.TEST.SRV:T1")));
    EXPECT_EQ(0, iscsiUpdateTargetProperties(same.get(), old.get(), 1));
    EXPECT_EQ(Lines{}, transcript());
    EXPECT_EQ(0, iscsiUpdateTargetProperties(moved.get(), old.get(), 1));
    // The number in the record is the target id passed to the update, 1, and not one of the
    // clients 3 and 4.
    EXPECT_EQ(Lines{"151 IQN.2024-01.TEST.SRV:T1 cid=1"}, transcript());
}

TEST_F(resgate_iscsi_target, LunMovesAndNewDevicesUnderTheSameName) {
    g_apply = false;
    auto old = parse(two(target(1, T1, {{10, 0}, {11, 1}})));
    // Device 10 is unchanged and gives no command. Device 11 moves from LUN 1 to 2, which takes an
    // unassignment followed by an assignment, and device 12 is new and needs the assignment alone.
    auto now = parse(two(target(1, T1, {{10, 0}, {11, 2}, {12, 3}})));
    EXPECT_EQ(0, iscsiUpdateTargetProperties(now.get(), old.get(), 1));
    EXPECT_EQ((Lines{s("154 ", T1) + " vid=11", s("153 ", T1) + " vid=11 lun=2 attr=0x402",
                     s("153 ", T1) + " vid=12 lun=3 attr=0x402"}),
              transcript());
    fail("vid=12");
    EXPECT_EQ(ISCSI_ERR_DEV_ASSIGN, iscsiUpdateTargetProperties(now.get(), old.get(), 1));
}

TEST_F(resgate_iscsi_target, AccessChangeTakesTheClientsOffAndBringsThemBack) {
    g_apply = false;
    // The clients are taken off with the old attribute 0x402 before any device is touched. The
    // devices are then unassigned and assigned again with the new access, here 1, which gives 0x0.
    Lines access = {"del vid=10 n=1 cid=3 attr=0x402", "del vid=11 n=1 cid=3 attr=0x402",
                    "del vid=10 n=1 cid=4 attr=0x402", "del vid=11 n=1 cid=4 attr=0x402",
                    s("154 ", T1) + " vid=10",         s("154 ", T1) + " vid=11",
                    s("153 ", T1) + " vid=10 lun=0 attr=0x0", s("153 ", T1) + " vid=11 lun=1 attr=0x0"};
    // The clients come back with the new attribute, after the devices have been assigned again.
    Lines back = {"add vid=10 n=1 cid=3 attr=0x0", "add vid=11 n=1 cid=3 attr=0x0",
                  "add vid=10 n=1 cid=4 attr=0x0", "add vid=11 n=1 cid=4 attr=0x0"};
    auto old = parse(two(target(1, T1, {{10, 0}, {11, 1}}, 2)));
    auto ro = parse(two(target(1, T1, {{10, 0}, {11, 1}}, 1)));
    Lines want = access;
    want.insert(want.end(), back.begin(), back.end());
    EXPECT_EQ(0, iscsiUpdateTargetProperties(ro.get(), old.get(), 1));
    EXPECT_EQ(want, transcript());

    // A new address as well: the target is set again and the clients still come back.
    auto moved = parse(two(target(1, T1, {{10, 0}, {11, 1}}, 1, "10.9.9.9")));
    // With a new address as well, the 151 goes between the device assignments and the return of
    // the clients, so the expected list is built up in that order.
    want = access;
    want.push_back(s("151 ", T1) + " cid=1");
    want.insert(want.end(), back.begin(), back.end());
    EXPECT_EQ(0, iscsiUpdateTargetProperties(moved.get(), old.get(), 1));
    EXPECT_EQ(want, transcript());
    fail("151 ");
    // The update answers the code of the failed 151, yet its last command is still an add.
    // Returning early on the failure would leave both clients without their devices.
    EXPECT_EQ(-151, iscsiUpdateTargetProperties(moved.get(), old.get(), 1));
    Lines failed = transcript();
    EXPECT_EQ(back.back(), failed.back());  // the clients came back all the same
}

TEST_F(resgate_iscsi_target, RenamedTargetIsRebuiltForItsClients) {
    g_apply = false;
    auto old = parse(two(target(1, T1, {{10, 0}})));
    // The name attribute stays T1 and fullName becomes T2; since the module knows a target by
    // fullName when there is one, this counts as a rename.
    auto now = parse(two(target(1, T1, {{10, 0}}, 2, "127.0.0.1", T2)));
    EXPECT_EQ(0, iscsiUpdateTargetProperties(now.get(), old.get(), 1));
    // The old target is cleared from the outside in: initiators, devices, then the target. The new
    // one is built the other way round, so no command refers to a target that is already gone or
    // not there yet.
    EXPECT_EQ((Lines{s("156 ", IA) + " " + T1 + " type=2", s("156 ", IB) + " " + T1 + " type=2",
                     s("154 ", T1) + " vid=10", s("158 ", T1), s("151 ", T2) + " cid=0",
                     s("153 ", T2) + " vid=10 lun=0 attr=0x402", s("155 ", IA) + " " + T2 + " type=2",
                     s("155 ", IB) + " " + T2 + " type=2"}),
              transcript());
    auto fresh = parse(two(target(1, T1, {{10, 0}})) );
    auto none = parse(config(client(3, 2, {IA}, {}), ""));
    // The old configuration lacks target 1, so there is nothing to compare or take down, and one
    // 151 is all that is sent.
    EXPECT_EQ(0, iscsiUpdateTargetProperties(fresh.get(), none.get(), 1));  // a target new to the server
    EXPECT_EQ(Lines{s("151 ", T1) + " cid=1"}, transcript());
}

// ================================ Load and update of one client =====================================
using resgate_iscsi_update = IscsiTest;

TEST_F(resgate_iscsi_update, LoadStopsAtTheFirstTargetOrDeviceThatCannotBeSet) {
    auto t = parse(config(client(3, 2, {IA}, {1, 2}), target(1, T1, {{10, 0}}) + target(2, T2, {{11, 0}, {12, 1}})));
    // Target 1 loads completely and the first device of target 2 is refused. The load stops there:
    // device 12 is not tried, no client command follows, and what was set for target 1 stays.
    fail("vid=11");
    EXPECT_EQ(ISCSI_ERR_DEV_ASSIGN, iscsiInitModule(t.get()));
    EXPECT_EQ((Lines{s("151 ", T1) + " cid=0", s("153 ", T1) + " vid=10 lun=0 attr=0x402", s("151 ", T2) + " cid=0",
                     s("153 ", T2) + " vid=11 lun=0 attr=0x402 !5"}),
              transcript());
    // Replacing the list moves the failure one step earlier, to creating the target, which has its
    // own return code.
    set_faults({{s("151 ", T2), EIO, -1}});
    EXPECT_EQ(ISCSI_ERR_TARGET, iscsiInitModule(t.get()));
    // A client that cannot be set only traces: the load answers 0.
    set_faults({{"152 ", EIO, -1}});
    EXPECT_EQ(0, iscsiInitModule(t.get()));
    EXPECT_NE(std::string::npos, trace().find("ERROR - iSCSI properties could not be set for client 3."));
}

TEST_F(resgate_iscsi_update, NewStationaryClientGoesThroughThePhases) {
    auto old = parse(config("", ""));
    auto now = parse(config(client(3, 2, {IA}, {1}), target(1, T1, {{10, 0}, {11, 1}})));
    EXPECT_EQ(0, iscsiUpdateModuleBySANClientID(now.get(), old.get(), 3));
    // The 155 line appears twice. Phase 2 sets the new initiator and assigns it its targets, and
    // phase 3 assigns each target new to the client to its initiators. The store accepts the
    // repeat, as neither line ends in an errno.
    EXPECT_EQ((Lines{s("151 ", T1) + " cid=3", s("153 ", T1) + " vid=10 lun=0 attr=0x402",
                     s("153 ", T1) + " vid=11 lun=1 attr=0x402", s("152 cid=3 type=2 ", IA) + " users=- opt=0",
                     s("155 ", IA) + " " + T1 + " type=2", s("155 ", IA) + " " + T1 + " type=2",
                     "add vid=10 n=1 cid=3 attr=0x402", "add vid=11 n=1 cid=3 attr=0x402"}),
              transcript());
}

TEST_F(resgate_iscsi_update, TargetAnotherClientUsesIsOnlyAssigned) {
    g_apply = false;
    // Target 2 is already used by client 4, so for client 3 it is new to the client but not to the
    // server. No 151 or 153 may go out, as the target and its device are set already.
    std::string targets = target(1, T1, {{10, 0}}) + target(2, T2, {{11, 0}});
    auto old = parse(config(client(3, 2, {IA}, {1}) + client(4, 2, {IB}, {2}), targets));
    auto now = parse(config(client(3, 2, {IA}, {1, 2}) + client(4, 2, {IB}, {2}), targets));
    EXPECT_EQ(0, iscsiUpdateModuleBySANClientID(now.get(), old.get(), 3));
    EXPECT_EQ((Lines{s("155 ", IA) + " " + T2 + " type=2", "add vid=11 n=1 cid=3 attr=0x402"}), transcript());
}

TEST_F(resgate_iscsi_update, LostTargetKeepsADeviceTheClientStillReaches) {
    g_apply = false;
    // Device 10 is reached through both targets and device 11 through target 1 alone. Losing
    // target 1 may therefore take away 11 but not 10. The target itself stays in the module, so no
    // 158 is expected.
    std::string targets = target(1, T1, {{10, 0}, {11, 1}}) + target(2, T2, {{10, 0}});
    auto old = parse(config(client(3, 2, {IA}, {1, 2}), targets));
    auto now = parse(config(client(3, 2, {IA}, {2}), targets));
    EXPECT_EQ(0, iscsiUpdateModuleBySANClientID(now.get(), old.get(), 3));
    EXPECT_EQ((Lines{"del vid=11 n=1 cid=3 attr=0x402", s("156 ", IA) + " " + T1 + " type=2"}), transcript());
    EXPECT_NE(std::string::npos, trace().find("client 3 is still assigned to vid 10 through target id 2"));
    // Failures of the lost-target phase are traced and the phase goes on.
    fail("del vid=11");
    fail("156 ");
    // Both the access removal and the unassignment are refused, yet both are attempted and the
    // update answers 0.
    EXPECT_EQ(0, iscsiUpdateModuleBySANClientID(now.get(), old.get(), 3));
    EXPECT_EQ((Lines{"del vid=11 n=1 cid=3 attr=0x402 !5", s("156 ", IA) + " " + T1 + " type=2 !5"}), transcript());
}

TEST_F(resgate_iscsi_update, DeviceReachedThroughATargetNewToTheServerStaysAccessible) {
    g_apply = false;
    auto old = parse(config(client(3, 2, {IA}, {1}), target(1, T1, {{10, 0}, {11, 1}})));
    // Device 10 moves from the lost target to one that is new to the server. The client already
    // has access to it, so no add is sent, and it is still reached through target 2, so no removal
    // is sent either. Device 11 loses its access.
    auto now = parse(config(client(3, 2, {IA}, {2}), target(1, T1, {{10, 0}, {11, 1}}) + target(2, T2, {{10, 0}})));
    EXPECT_EQ(0, iscsiUpdateModuleBySANClientID(now.get(), old.get(), 3));
    EXPECT_EQ((Lines{s("151 ", T2) + " cid=3", s("153 ", T2) + " vid=10 lun=0 attr=0x402",
                     s("155 ", IA) + " " + T2 + " type=2", "del vid=11 n=1 cid=3 attr=0x402",
                     s("156 ", IA) + " " + T1 + " type=2"}),
              transcript());
    EXPECT_NE(std::string::npos, trace().find("client 3 is still assigned to vid 10 through target id 2"));
    EXPECT_NE(std::string::npos, trace().find("client 3 was already added to vid 10, by target id 1"));
}

TEST_F(resgate_iscsi_update, UserListChangesSetKnownInitiatorsAgain) {
    std::string targets = target(1, T1, {{10, 0}});
    auto old = parse(config(client(3, 2, {IA, IB}, {1}, "u1,u2"), targets));
    // The list "u2,,u1" has another order and an empty entry but the same two users, so it counts
    // as unchanged and sends nothing.
    auto reordered = parse(config(client(3, 2, {IA, IB}, {1}, "u2,,u1"), targets));
    auto added = parse(config(client(3, 2, {IA, IB}, {1}, "u1,u2,u3"), targets));
    EXPECT_EQ(0, iscsiUpdateModuleBySANClientID(reordered.get(), old.get(), 3));
    EXPECT_EQ(Lines{}, transcript());
    EXPECT_EQ(0, iscsiUpdateModuleBySANClientID(added.get(), old.get(), 3));
    // A third user is a real change, and the user list is part of each initiator's record, so both
    // are set again. Their targets did not change, so no 155 follows.
    EXPECT_EQ((Lines{s("152 cid=3 type=2 ", IA) + " users=u1,u2,u3 opt=0",
                     s("152 cid=3 type=2 ", IB) + " users=u1,u2,u3 opt=0"}),
              transcript());
}

TEST_F(resgate_iscsi_update, FailureOnTheThirdNewTargetUndoesEverythingInOrder) {
    // Old: client 3 (IA) on nothing. New: IA and new IB on three new targets; adding the client to
    // the second device of the third fails.
    std::string targets = target(1, T1, {{10, 0}}) + target(2, T2, {{11, 0}}) + target(3, T3, {{12, 0}, {13, 1}});
    auto old = parse(config(client(3, 2, {IA}, {}, "u"), ""));
    auto now = parse(config(client(3, 2, {IA, IB}, {1, 2, 3}, "u"), targets));
    // The module has to hold the old configuration before the update. Without this row, the final
    // check that IA is left as it was could not succeed.
    ASSERT_EQ(0, iscsiSetInitiator(3, IA, 2, 0, "u"));
    transcript();
    // The word "add" limits the fault to the client's access. The 153 line for device 13 and any
    // removal of it do not contain this text and go through.
    fail("add vid=13");
    EXPECT_EQ(ISCSI_ERR_CLIENT_VDEV, iscsiUpdateModuleBySANClientID(now.get(), old.get(), 3));
    auto a = [](const char *i, const char *t) { return s("155 ", i) + " " + t + " type=2"; };
    auto u = [](const char *i, const char *t) { return s("156 ", i) + " " + t + " type=2"; };
    Lines want = {
        // phase 1
        s("151 ", T1) + " cid=3", s("153 ", T1) + " vid=10 lun=0 attr=0x402",
        s("151 ", T2) + " cid=3", s("153 ", T2) + " vid=11 lun=0 attr=0x402",
        s("151 ", T3) + " cid=3", s("153 ", T3) + " vid=12 lun=0 attr=0x402", s("153 ", T3) + " vid=13 lun=1 attr=0x402",
        // phase 2: IA is known with the same settings; IB is new
        s("152 cid=3 type=2 ", IB) + " users=u opt=0", a(IB, T1), a(IB, T2), a(IB, T3),
        // phase 3
        a(IA, T1), a(IB, T1), "add vid=10 n=1 cid=3 attr=0x402",
        a(IA, T2), a(IB, T2), "add vid=11 n=1 cid=3 attr=0x402",
        a(IA, T3), a(IB, T3), "add vid=12 n=1 cid=3 attr=0x402", "add vid=13 n=1 cid=3 attr=0x402 !5",
        "del vid=12 n=1 cid=3 attr=0x402", u(IA, T3), u(IB, T3),
        // U1 over targets 1 and 2
        u(IA, T1), u(IB, T1), "del vid=10 n=1 cid=3 attr=0x402",
        u(IA, T2), u(IB, T2), "del vid=11 n=1 cid=3 attr=0x402",
        // U2: IB removed (its assignments first), IA left as it was
        u(IB, T1) + " !2", u(IB, T2) + " !2", u(IB, T3) + " !2", s("157 ", IB) + " type=2",
        // U3: the three targets
        s("154 ", T1) + " vid=10", s("158 ", T1), s("154 ", T2) + " vid=11", s("158 ", T2),
        s("154 ", T3) + " vid=12", s("154 ", T3) + " vid=13", s("158 ", T3)};
    // The undo of target 3 drops access before the assignments, while U1 drops the assignments
    // first. In U2 the lines for IB end in " !2", ENOENT, because those assignments are already
    // gone. These refusals are expected and do not stop the undo.
    EXPECT_EQ(want, transcript());
    // The module holds what the old configuration gave.
    EXPECT_EQ(Lines{s("initiator cid=3 type=2 ", IA) + " users=u"}, store());
}

TEST_F(resgate_iscsi_update, FailureOfTheFirstNewInitiatorRemovesTheNewTargets) {
    auto old = parse(config("", ""));
    auto now = parse(config(client(3, 2, {IA}, {1, 2}), target(1, T1, {{10, 0}}) + target(2, T2, {})));
    // Both targets exist by the time the initiator is refused. Nothing was set for IA, so the undo
    // sends no 156 or 157 and goes straight to the targets; target 2 has no device and needs just
    // its 158.
    fail("152 ");
    EXPECT_EQ(ISCSI_ERR_INITIATOR, iscsiUpdateModuleBySANClientID(now.get(), old.get(), 3));
    EXPECT_EQ((Lines{s("151 ", T1) + " cid=3", s("153 ", T1) + " vid=10 lun=0 attr=0x402", s("151 ", T2) + " cid=3",
                     s("152 cid=3 type=2 ", IA) + " users=- opt=0 !5", s("154 ", T1) + " vid=10", s("158 ", T1),
                     s("158 ", T2)}),
              transcript());
    EXPECT_EQ(Lines{}, store());
}

TEST_F(resgate_iscsi_update, SecondNewDeviceFailingUndoesThatTargetInPhaseOne) {
    auto old = parse(config("", ""));
    auto now = parse(config(client(3, 2, {IA}, {1}), target(1, T1, {{10, 0}, {11, 1}})));
    // The LUN in the pattern limits the fault to the assignment, as a 154 line carries no LUN. The
    // removals of device 11 therefore reach the store, which is what answers them.
    fail("vid=11 lun=1");
    EXPECT_EQ(ISCSI_ERR_DEV_ASSIGN, iscsiUpdateModuleBySANClientID(now.get(), old.get(), 3));
    // Device 10 is taken back first, and removing the target then walks all its devices once more.
    // Neither is assigned at that point, so both lines end in " !2" before the 158 removes the
    // target.
    EXPECT_EQ((Lines{s("151 ", T1) + " cid=3", s("153 ", T1) + " vid=10 lun=0 attr=0x402",
                     s("153 ", T1) + " vid=11 lun=1 attr=0x402 !5", s("154 ", T1) + " vid=10",
                     s("154 ", T1) + " vid=10 !2", s("154 ", T1) + " vid=11 !2", s("158 ", T1)}),
              transcript());
}

TEST_F(resgate_iscsi_update, DispatchHandsMobileAndRemovedClientsOver) {
    std::string targets = target(1, T1, {{10, 0}});
    auto none = parse(config(client(4, 0, {}, {}), targets));
    auto mobile = parse(config(client(4, 1, {}, {1}, "alice"), targets));
    // With no iSCSI properties on either side there is nothing to set or remove, so the call
    // answers -1. A missing old configuration is refused in the same way.
    EXPECT_EQ(-1, iscsiUpdateModuleBySANClientID(none.get(), none.get(), 4));
    EXPECT_EQ(-1, iscsiUpdateModuleBySANClientID(mobile.get(), nullptr, 4));
    EXPECT_EQ(Lines{}, transcript());
    ASSERT_EQ(0, iscsiSetTarget(0, T1, "ip"));
    transcript();
    EXPECT_EQ(0, iscsiUpdateModuleBySANClientID(mobile.get(), none.get(), 4));
    EXPECT_EQ((Lines{"add vid=10 n=1 cid=4 attr=0x402", "152 cid=4 type=1 - users=alice opt=0",
                     s("155 alice ", T1) + " type=1"}),
              transcript());
    EXPECT_NE(std::string::npos,
              trace().find("Non-stationary client 4 iSCSI properties was not set before, going to call "
                           "iscsiSetModuleByISCSIProperties"));
    EXPECT_EQ(0, iscsiUpdateModuleBySANClientID(none.get(), mobile.get(), 4));
    // The new configuration has no properties for the client, so the user list in both commands
    // can come from the old one alone.
    EXPECT_EQ((Lines{s("156 alice ", T1) + " type=1", "157 alice type=1"}), transcript());
}

TEST_F(resgate_iscsi_update, FailedMobileUpdateUndoesNoInitiator) {
    // A mobile client that lists an initiator entry all the same: its undo sends no initiator command.
    g_apply = false;
    std::string targets = target(1, T1, {{10, 0}}) + target(2, T2, {{11, 0}});
    auto old = parse(config(client(4, 1, {}, {1}, "alice"), targets));
    auto now = parse(config(client(4, 1, {IA}, {1, 2}, "alice"), targets));
    // Target 2 is already known to the server, so phase 1 has nothing to do. The access to device
    // 11 fails after the assignment, which makes that assignment the one thing to undo.
    fail("add vid=11");
    EXPECT_EQ(ISCSI_ERR_CLIENT_VDEV, iscsiUpdateModuleBySANClientID(now.get(), old.get(), 4));
    EXPECT_EQ((Lines{s("155 alice ", T2) + " type=1", "add vid=11 n=1 cid=4 attr=0x402 !5",
                     s("156 alice ", T2) + " type=1"}),
              transcript());
}

TEST_F(resgate_iscsi_update, LostInitiatorIsRemoved) {
    std::string targets = target(1, T1, {{10, 0}});
    auto old = parse(config(client(3, 2, {IA, IB}, {1}), targets));
    auto now = parse(config(client(3, 2, {IA}, {1}), targets));
    g_apply = false;
    // The lost initiator gives up its target before it is removed, and IA, present on both sides,
    // gets no command.
    EXPECT_EQ(0, iscsiUpdateModuleBySANClientID(now.get(), old.get(), 3));
    EXPECT_EQ((Lines{s("156 ", IB) + " " + T1 + " type=2", s("157 ", IB) + " type=2"}), transcript());
}

// Sets one list entry to null for a test and puts it back before the configuration is freed.
template <class T>
struct Unhook {
    T **slot;
    T *kept;
    // The destructor writes the entry back through slot, so an Unhook has to end before the
    // configuration it points into. The tests ensure this by placing it in an inner block.
    explicit Unhook(T **at) : slot(at), kept(*at) { *at = nullptr; }
    ~Unhook() { *slot = kept; }
};

TEST_F(resgate_iscsi_update, NullEntriesAbortWithTheirCodes) {
    // With the store off, a repeated removal succeeds and its line ends without an errno, unlike
    // the same sequence in SecondNewDeviceFailingUndoesThatTargetInPhaseOne.
    g_apply = false;
    std::string targets = target(1, T1, {{10, 0}, {11, 1}});
    auto old = parse(config("", ""));
    auto t = parse(config(client(3, 2, {IA, IB}, {1}), targets));
    ISCSITarget *t1 = XMLGetISCSITargetByID(t.get(), 1);
    ISCSIProperties *p = getSANClient(t.get(), 3)->ISCSIProperties;
    {
        Unhook<ISCSIVirtualDevice> dev(&t1->devices[1]);
        EXPECT_EQ(ISCSI_ERR_VDEV_ENTRY, iscsiSetModuleByISCSIProperties(t.get(), 3));
        // This call does not undo its work: the access to device 10, given before the null entry
        // was met, stays.
        EXPECT_EQ(Lines{"add vid=10 n=1 cid=3 attr=0x402"}, transcript());
        // Phase 1: the device assigned before the null entry is taken back, then the target removed.
        EXPECT_EQ(ISCSI_ERR_VDEV_ENTRY, iscsiUpdateModuleBySANClientID(t.get(), old.get(), 3));
        EXPECT_EQ((Lines{s("151 ", T1) + " cid=3", s("153 ", T1) + " vid=10 lun=0 attr=0x402",
                         s("154 ", T1) + " vid=10", s("154 ", T1) + " vid=10", s("158 ", T1)}),
                  transcript());
    }
    {
        Unhook<ISCSIInitiator> in(&p->initiators[1]);
        // The same null initiator gives different codes by route: ISCSI_ERR_PROPERTIES when the
        // client is set directly, ISCSI_ERR_INITIATOR when it goes through the update.
        EXPECT_EQ(ISCSI_ERR_PROPERTIES, iscsiSetModuleByISCSIProperties(t.get(), 3));
        transcript();
        // Phase 2: IA (new) is undone, then the target of phase 1.
        EXPECT_EQ(ISCSI_ERR_INITIATOR, iscsiUpdateModuleBySANClientID(t.get(), old.get(), 3));
        Lines got = transcript();
        ASSERT_GE(got.size(), 5u);
        // Indexes 0 to 2 hold the 151 and the two 153 lines of phase 1, so IA's commands start at
        // 3.
        EXPECT_EQ(s("152 cid=3 type=2 ", IA) + " users=- opt=0", got[3]);
        EXPECT_EQ(s("155 ", IA) + " " + T1 + " type=2", got[4]);
        EXPECT_EQ(s("158 ", T1), got.back());
        EXPECT_NE(std::string::npos, trace().find("Abort because iSCSI initiator index at 1 could not be set for client 3."));
    }
    {
        Unhook<ISCSITargetID> id(&getSANClient(t.get(), 3)->targetIDList->ids[0]);
        // A null target id ends the update before phase 1, so nothing is sent and nothing needs to
        // be undone.
        EXPECT_EQ(-1, iscsiUpdateModuleBySANClientID(t.get(), old.get(), 3));
        EXPECT_EQ(Lines{}, transcript());
    }
}

TEST(resgate_iscsi_users, ListsCompareAsSetsOfExactNames) {
    struct {
        const char *a, *b;
        // Entries are compared exactly: " a" and "a" differ because spaces are not trimmed, and so
        // do "b" and "B". The pair "a,a" and "a,b" has equal counts, so comparing counts, or
        // looking up just the first list's names in the second, would miss the difference.
        int differ;
    } cases[] = {{nullptr, nullptr, 0}, {"", ",,", 0},   {"a,b", "b,a", 0},  {"a,b", "a,B", 1},
                 {"a", nullptr, 1},     {"a,b", "a", 1}, {" a", "a", 1},     {"a,a", "a,b", 1}};
    for (auto &c : cases) {
        ISCSIProperties pa{}, pb{};
        pa.users = const_cast<char *>(c.a);
        pb.users = const_cast<char *>(c.b);
        // A null text in the table becomes a null properties pointer, so those rows test a client
        // without properties and not one whose users field is null.
        EXPECT_EQ(c.differ, doesUsersNeedUpdate(c.a ? &pa : nullptr, c.b ? &pb : nullptr))
            << (c.a ? c.a : "null") << " / " << (c.b ? c.b : "null");
    }
}

}  // namespace
