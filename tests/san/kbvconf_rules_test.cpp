// Scripted answers of the configuration node: a test scripts the node that another process opens, the
// journal shows what that process saw, and the independent Python reader of the journal agrees.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bv_clock.h"
#include "bvntrace.h"
#include "kbv_conf.h"
#include "san_nodes.h"

namespace {

// Scripts the configuration node through its rules file, sends it requests from this process or
// from a helper process, and checks the results against the rules left over and the journal. Both
// files lie under the test root's /var/lib/kbv/conf, which is how a script reaches another process
// and its record comes back. A rule has to be in place before the open or request it answers.
// Reading the journal checks for success without stopping the test, so callers check the size
// before they index the records.
class kbvconfRules : public SanNodesTest {
  protected:
    void SetUp() override {
        SanNodesTest::SetUp();
        tlog_reopen();
    }
    std::string rules() const { return bvtest_read_file(root.sub("/var/lib/kbv/conf/rules")); }
    std::vector<kbvconf_jrec> journal() const {
        std::vector<kbvconf_jrec> j;
        EXPECT_EQ(0, kbvconf_journal_read(&j));
        return j;
    }
};

TEST_F(kbvconfRules, AnotherProcessSeesTheScriptAndTheJournalShowsIt) {
    ASSERT_EQ(0, kbvconf_rule_add("open errno EBUSY count 3"));
    ASSERT_EQ(0, kbvconf_rule_add("request 101 errno 2002 count 1"));
    // 24 hex digits make the 12 bytes that 0x400C0065 announces: 8 for the WWPN, then the mode as
    // a little-endian 32-bit 2.
    const std::string rec = "210000e08b12345602000000";  // port WWPN, mode 2
    int rc = 0;
    std::string out = bvtest_run(std::string(SAN_NODE_PEER) + " conf 0x400C0065 " + rec, &rc);
    ASSERT_EQ(0, rc) << out;
    // EBUSY is 16, so count 3 turns away three opens and the fourth succeeds. The caller sees -1
    // with errno 2002, while the journal below holds the same answer as -2002.
    EXPECT_EQ("open -16\nopen -16\nopen -16\nioctl -1 2002 " + rec + "\n", out);
    EXPECT_EQ("", rules()) << "both rules are used up";

    std::vector<kbvconf_jrec> j = journal();
    // Four opens and one ioctl. This must stop the test on a mismatch, as the records are indexed
    // up to 4 below.
    ASSERT_EQ(5u, j.size());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ("open", j[i].kind);
        EXPECT_EQ(O_RDWR, j[i].flags);
        EXPECT_EQ(i < 3 ? -EBUSY : 0, j[i].result) << i;
    }
    EXPECT_EQ("ioctl", j[4].kind);
    EXPECT_EQ(0x400C0065UL, j[4].word);
    EXPECT_EQ(101u, j[4].nr);
    EXPECT_EQ(1u, j[4].dir);
    EXPECT_EQ(12u, j[4].len);
    EXPECT_EQ(-2002, j[4].result);
    EXPECT_EQ(rec, j[4].sent);
    // Direction 1 only carries data to the node, so there is no answer to record.
    EXPECT_EQ("-", j[4].answered);
    for (const kbvconf_jrec &r : j) EXPECT_NE(getpid(), r.pid) << "journaled by the other process";
    EXPECT_EQ(j[0].pid, j[4].pid);

    // The Python reader, written from the documented format, reads the same records.
    std::string tool = bvtest_binary_dir() + "/tools/kbvconf-journal/kbvconf-journal";
    std::string ours = bvtest_run(tool + " print", &rc);
    ASSERT_EQ(0, rc) << ours;
    std::string theirs = bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/kbv_journal.py " +
                                        root.sub("/var/lib/kbv/conf/journal"),
                                    &rc);
    ASSERT_EQ(0, rc) << theirs;
    EXPECT_EQ(theirs, ours);
    EXPECT_NE(std::string::npos, ours.find("word=0x400c0065 nr=101 dir=1 len=12 result=-2002 sent=" + rec));

    ASSERT_EQ(0, rc = system((tool + " clear").c_str()));
    EXPECT_TRUE(journal().empty());
}

TEST_F(kbvconfRules, RulesAnswerBeforeModelsAndAreUsedUpInOrder) {
    uint32_t count = 0;
    std::vector<uint8_t> w8(8, 0x11);
    // A reply fills a read-direction record in place of the model; write-only requests pass it by.
    ASSERT_EQ(0, kbvconf_rule_add("request 104 reply 07000000 count 2"));
    ASSERT_EQ(0, kbvconf_rule_add("request 123 reply ffff"));
    ASSERT_EQ(0, kbvconf_rule_add("request 104 errno ENODEV"));
    EXPECT_EQ(0, conf_send(0x80040068, &count));
    EXPECT_EQ(7u, count);
    // 123 is sent write-only here, so its reply rule neither changes the record nor is used up; it
    // is still listed below.
    EXPECT_EQ(0, conf_send(0x4008007B, w8.data()));
    EXPECT_EQ(std::vector<uint8_t>(8, 0x11), w8);
    EXPECT_EQ(0, conf_send(0x80040068, &count));
    EXPECT_EQ(-ENODEV, conf_send(0x80040068, &count)) << "the reply is used up; the next rule applies";
    EXPECT_EQ(-ENODEV, conf_send(0x80040068, &count)) << "a rule without a limit stays";
    // The file keeps the errno as a number, ENODEV becoming 19, and the rule with count 2 is gone
    // after its second answer.
    EXPECT_EQ("request 123 reply ffff\nrequest 104 errno 19\n", rules());
    ASSERT_EQ(0, kbvconf_rules_clear());
    EXPECT_EQ(0, conf_send(0x80040068, &count));
    EXPECT_EQ(2u, count) << "the model answers again";

    // A reply longer than the record is cut to it.
    ASSERT_EQ(0, kbvconf_rule_add("request 104 reply 0900000000000000 count 1"));
    // Eight reply bytes meet a 4-byte record: only 09000000 may land, since count has no room for
    // more.
    EXPECT_EQ(0, conf_send(0x80040068, &count));
    EXPECT_EQ(9u, count);

    // The in-process busy surface answers on the same road, journaled like the rules' answers.
    kbv_conf_test_busy(104, 1);
    EXPECT_EQ(-EBUSY, conf_send(0x80040068, &count));
    std::vector<kbvconf_jrec> j = journal();
    ASSERT_FALSE(j.empty());
    EXPECT_EQ(-EBUSY, j.back().result);
    EXPECT_EQ(0, conf_send(0x80040068, &count));
}

TEST_F(kbvconfRules, TimedRulesEndOnTheClockSeam) {
    BvTestClock clock;
    uint32_t count = 0;
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENOENT for 500"));
    ASSERT_EQ(0, kbvconf_rule_add("request 104 errno 2049 for 2000"));
    // The relative limit is stored as an absolute end in microseconds: 500 ms becomes now plus
    // 500000.
    EXPECT_NE(std::string::npos,
              rules().find("open errno 2 until " + std::to_string(clock.now_us() + 500000)));
    // Both rules are live, but the open comes first and fails, so the request rule isn't reached.
    EXPECT_EQ(-ENOENT, conf_send(0x80040068, &count));
    clock.advance_us(499999);
    EXPECT_EQ(-ENOENT, conf_send(0x80040068, &count));
    // Exactly 500000 us have now passed: the end itself no longer belongs to the rule. The request
    // rule still has 1.5 s to run.
    clock.advance_us(1);
    EXPECT_EQ(-2049, conf_send(0x80040068, &count));
    clock.advance_sec(2);
    EXPECT_EQ(0, conf_send(0x80040068, &count));
    EXPECT_EQ("", rules()) << "expired rules are removed";

    // A "for" written by hand starts when the node first reads it.
    bvtest_write_file(root.sub("/var/lib/kbv/conf/rules"), "request 104 errno EBUSY for 1000\n");
    chmod(root.sub("/var/lib/kbv/conf/rules").c_str(), 0600);
    // Ten seconds pass before the first read; a limit counted from the writing of the file would
    // already be over.
    clock.advance_sec(10);
    EXPECT_EQ(-EBUSY, conf_send(0x80040068, &count));
    clock.advance_us(999999);
    EXPECT_EQ(-EBUSY, conf_send(0x80040068, &count));
    clock.advance_us(1);
    EXPECT_EQ(0, conf_send(0x80040068, &count));
}

TEST_F(kbvconfRules, MalformedLinesAreReportedWithTheirPlaceAndIgnored) {
    std::string path = root.sub("/var/lib/kbv/conf/rules");
    const std::string text =
        "# scripted by hand\n"
        "request 104 errno\n"
        "request 99 errno EIO\n"
        "close errno EIO\n"
        "request 104 errno EWHAT\n"
        "request 104 reply abc\n"
        "request 104 errno EIO count 0\n"
        "request 104 errno EIO twice\n"
        "\n"
        "request 104 errno EIO count 1\n";
    bvtest_write_file(path, text);
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
    uint32_t count = 0;
    // The seven bad lines before it do not keep the valid last line from answering.
    EXPECT_EQ(-EIO, conf_send(0x80040068, &count));
    std::string trace = bvtest_read_file(tlog_path());
    const char *why[] = {"missing answer",         "request 99 is not a documented command",
                         "a rule begins with",     "bad errno 'EWHAT'",
                         "reply needs hex",        "a limit is \"count N\" (N > 0)",
                         "a limit is \"count N\","};
    for (int line = 2; line <= 8; ++line) {
        std::string at = path + ":" + std::to_string(line) + ": " + why[line - 2];
        EXPECT_NE(std::string::npos, trace.find(at)) << at << "\n" << trace;
    }
    // Only the used-up rule left the file; the rest stays as written.
    EXPECT_EQ(text.substr(0, text.rfind("request 104 errno EIO count 1\n")), bvtest_read_file(path));
    EXPECT_EQ(0, conf_send(0x80040068, &count));

    // Adding is stricter than reading the file: an empty line or a comment is refused as a rule.
    for (const char *bad : {"request 300 errno EIO", "open reply 00", "request 104 errno 0", "", "# note"})
        EXPECT_EQ(-EINVAL, kbvconf_rule_add(bad)) << bad;
}

}  // namespace
