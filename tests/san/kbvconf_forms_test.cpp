// The configuration node against the documented requests: every request word the management library
// sends, written out here by hand, is accepted as a loaded module accepts it; requests off
// their documented form are refused before anything runs; the journal keeps what was sent and
// answered, the replication secret withheld, in files only this user may use.
#include <sys/stat.h>
#include <unistd.h>

#include "bv_journal.h"
#include "bvntrace.h"
#include "kbv_conf.h"
#include "kbvconf_abi.h"
#include "san_nodes.h"

namespace {

struct Doc {
    unsigned long word;
    bool modelled;  // a built-in or registered model may answer it (the Stillpoint model serves 46 to
                    // 57, 59 and 63, the cache model 16, 17 and 66 to 68, the Fibre Channel driver's
                    // 101 to 142; the tests below register one on 123)
};
// Every documented fixed request word (direction, length and number folded as documented).
const Doc kDocumented[] = {
    {0x40040003, false}, {0x400C0010, true}, {0xC0380011, true}, {0x40900027, false}, {0x4004002D, false},
    {0x400C002E, true},  {0xC030002F, true},  {0x401C0030, true},  {0x402C0031, true},  {0xC0540032, true},
    {0xD4000132, true},  {0x400C0033, true},  {0x40100034, true},  {0xC0140035, true},  {0x40180036, true},
    {0x40180037, true},  {0x40100038, true},  {0x40340039, true},  {0x4008003A, false}, {0x400C003B, true},
    {0xC004003F, true},  {0x400C0042, true},
    {0xC0400043, true}, {0xE0100144, true}, {0x400C0065, true}, {0x408C0066, true},  {0x40180067, true},
    {0x80040068, true},  {0xC00C006A, true}, {0x4008006C, true}, {0x4120006D, true}, {0x4008006E, true},
    {0x40100071, true}, {0x400C0072, true}, {0x408C0077, true}, {0x4008007B, true}, {0xC00C007E, true},
    {0x40080087, true}, {0x40110088, true}, {0xC0110088, true}, {0xC0B4008A, true}, {0x4008008B, true},
    {0x4010008C, true}, {0xC010008C, true}, {0x4010008D, true}, {0xC010008D, true}, {0x4010008E, true},
    {0xC010008E, true}, {0x40080096, true},  {0x40E40097, true},  {0x41D00098, true},  {0x40EC0099, true},
    {0x40E4009A, true},  {0x41C4009B, true},  {0x41C4009C, true},  {0x40E4009D, true},  {0x40E0009E, true},
    {0x400400A2, true},
};

int g_model_calls = 0;
int counting_model(unsigned, uint8_t *, uint32_t) {
    ++g_model_calls;
    return 0;
}

class kbvconfForms : public SanNodesTest {
  protected:
    void SetUp() override {
        SanNodesTest::SetUp();
        tlog_reopen();
    }
    static unsigned long len_of(unsigned long w) { return ((w >> 16) & 0x3FFF) | ((w >> 8) & 0xFF) << 14; }
    static kbvconf_jrec last() {
        std::vector<kbvconf_jrec> j;
        EXPECT_EQ(0, kbvconf_journal_read(&j));
        return j.empty() ? kbvconf_jrec{} : j.back();
    }
    std::string journal_text() const { return bvtest_read_file(root.sub("/var/lib/kbv/conf/journal")); }
    std::string trace() const { return bvtest_read_file(tlog_path()); }
};

TEST_F(kbvconfForms, EveryDocumentedRequestIsAcceptedAndJournaled) {
    for (const Doc &d : kDocumented) {
        SCOPED_TRACE(testing::Message() << std::hex << d.word);
        unsigned nr = d.word & 0xFF, dir = unsigned(d.word >> 30);
        std::vector<uint8_t> rec(len_of(d.word));
        for (size_t i = 0; i < rec.size(); ++i) rec[i] = uint8_t(i * 7 + nr);
        const std::vector<uint8_t> sent = rec;
        int rc = conf_send(d.word, rec.data());
        kbvconf_jrec j = last();
        EXPECT_EQ(d.word, j.word);
        EXPECT_EQ(nr, j.nr);
        EXPECT_EQ(dir, j.dir);
        EXPECT_EQ(rec.size(), j.len);
        EXPECT_EQ(getpid(), j.pid);
        if (d.modelled) continue;
        // No model: the module accepts it and leaves the record as sent.
        EXPECT_EQ(0, rc);
        EXPECT_EQ(sent, rec);
        EXPECT_EQ(0, j.result);
        if (nr != KBVCONF_NR_SYNC_REP_UMAP) {
            EXPECT_EQ(bvtest_hex(sent), j.sent);
        }
        EXPECT_EQ((dir & 2) ? bvtest_hex(sent) : "-", j.answered);
    }
    // The table holds these fixed forms and no other.
    size_t fixed = 0;
    for (const kbvconf_form &f : kKbvconfForms)
        if (f.kind == KBVCONF_FIXED) fixed += size_t(__builtin_popcount(f.dirs)) * (f.len2 ? 2 : 1);
    EXPECT_EQ(std::size(kDocumented), fixed);

    // Lists and texts: their length follows the count or the text.
    struct Var {
        unsigned long word;
        size_t count_at;
        uint32_t n;
    };
    for (const Var &v : {Var{kbv_req(3, 107, 12), 8, 0}, Var{kbv_req(3, 107, 12 + 292 * 3), 8, 3},
                         Var{kbv_req(3, 127, 16 + 16 * 2), 12, 2}, Var{kbv_req(1, 44, 8), 4, 0},
                         Var{kbv_req(1, 44, 8 + 4 * 5), 4, 5}}) {
        SCOPED_TRACE(testing::Message() << std::hex << v.word);
        std::vector<uint8_t> rec(len_of(v.word), 0x5A);
        store_le32(&rec[v.count_at], v.n);
        const std::vector<uint8_t> sent = rec;
        // The port model answers 127 for a WWPN no port carries with EINVAL; the form was accepted.
        EXPECT_EQ((v.word & 0xFF) == 127 ? -EINVAL : 0, conf_send(v.word, rec.data()));
        EXPECT_EQ(bvtest_hex(sent), last().sent);
    }
    const char line[] = "inqdata 5 -1 ab";  // 15 characters, sent without the NUL
    ASSERT_EQ(0x400F001FUL, kbv_req(1, 31, strlen(line)));
    EXPECT_EQ(0, conf_send(0x400F001F, const_cast<char *>(line)));
    kbvconf_jrec j = last();
    EXPECT_EQ(31u, j.nr);
    EXPECT_EQ(15u, j.len);
    EXPECT_EQ(bvtest_hex(line, 15), j.sent);
    EXPECT_EQ("-", j.answered);
}

TEST_F(kbvconfForms, RequestsOffTheirFormAreRefusedBeforeAnythingRuns) {
    ASSERT_EQ(0, kbv_conf_register(123, KBV_DIR_WRITE, counting_model));
    g_model_calls = 0;
    std::vector<uint8_t> rec(24592 + 16, 0);
    struct Case {
        const char *what;
        unsigned long word;
        std::function<void(uint8_t *)> fill;
        int rc;
    };
    auto count = [](size_t at, uint32_t n) { return [=](uint8_t *p) { store_le32(p + at, n); }; };
    const Case cases[] = {
        {"102 with a folded length of 136", 0x40880066, nullptr, -EINVAL},
        {"102 in both directions", 0xC08C0066, nullptr, -EINVAL},
        {"104 written", 0x40040068, nullptr, -EINVAL},
        {"68 a byte short", kbv_req(3, 68, 24591), nullptr, -EINVAL},
        {"50 between its two lengths", kbv_req(3, 50, 168), nullptr, -EINVAL},
        {"44 whose count says 3 for 2 entries", kbv_req(1, 44, 16), count(4, 3), -EINVAL},
        {"107 whose count says 2 for 1 entry", kbv_req(3, 107, 12 + 292), count(8, 2), -EINVAL},
        {"127 a part entry long", kbv_req(3, 127, 16 + 8), count(12, 0), -EINVAL},
        {"31 with a NUL inside", kbv_req(1, 31, 5), [](uint8_t *p) { memcpy(p, "ab\0cd", 5); }, -EINVAL},
        {"31 of no text", kbv_req(1, 31, 0), nullptr, -EINVAL},
        {"an undocumented number", 0xC0040063, nullptr, -ENOTTY},
        {"number 0", 0x40040000, nullptr, -ENOTTY},
        {"number 200", 0x400400C8, nullptr, -ENOTTY},
        {"bits above the word", (1ul << 32) | 0x408C0066, nullptr, -ENOTTY},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::fill(rec.begin(), rec.end(), 0);
        if (c.fill) c.fill(rec.data());
        EXPECT_EQ(c.rc, conf_send(c.word, rec.data()));
        kbvconf_jrec j = last();
        EXPECT_EQ(c.word, j.word) << "journaled as sent";
        EXPECT_EQ(c.rc, j.result);
        EXPECT_EQ("-", j.sent) << "a refused record is not read";
        EXPECT_EQ("-", j.answered);
    }
    EXPECT_EQ(-EFAULT, conf_send(0x4008007B, nullptr));
    EXPECT_EQ(0, g_model_calls);
    EXPECT_EQ(0, conf_send(0x4008007B, rec.data()));
    EXPECT_EQ(1, g_model_calls);

    // Models serve documented numbers only, in a documented direction, one function a number.
    EXPECT_EQ(-1, kbv_conf_register(99, KBV_DIR_WRITE, counting_model));
    EXPECT_EQ(-1, kbv_conf_register(101, KBV_DIR_RW, counting_model));
    EXPECT_EQ(-1, kbv_conf_register(104, KBV_DIR_READ, counting_model));
    EXPECT_EQ(0, kbv_conf_register(123, KBV_DIR_WRITE, counting_model));
}

TEST_F(kbvconfForms, TheReplicationSecretNeverReachesTheJournal) {
    // ioctl_replication_info: VID, address[16], port, name[65], secret[48] at 89, 3 bytes, trigger.
    std::vector<uint8_t> rec(144, 0);
    store_le32(&rec[0], 4711);
    memcpy(&rec[4], "10.1.2.3", 8);
    store_le32(&rec[20], 11577);
    memcpy(&rec[24], "node-a", 6);
    const char secret[] = "0123456789abcdef-the-replication-secret-of-a-b!";
    ASSERT_EQ(48u, strlen(secret) + 1);
    memcpy(&rec[89], secret, 48);
    store_le32(&rec[140], 4);
    ASSERT_EQ(0, conf_send(0x40900027, rec.data()));
    kbvconf_jrec j = last();
    EXPECT_EQ(48u, j.withheld);
    EXPECT_EQ(bvtest_hex(&rec[0], 89) + "[withheld 48]" + bvtest_hex(&rec[137], 7), j.sent);
    std::vector<uint8_t> expect = rec;
    memset(&expect[89], 0, 48);
    EXPECT_EQ(expect, j.sent_bytes);
    std::string text = journal_text();
    EXPECT_EQ(std::string::npos, text.find(bvtest_hex(secret, 16)));
    EXPECT_EQ(std::string::npos, text.find("replication-secret"));
}

TEST_F(kbvconfForms, StateFilesAreTheUsersAlone) {
    uint32_t n = 0;
    ASSERT_EQ(0, conf_send(0x80040068, &n));
    ASSERT_EQ(0, kbvconf_rule_add("request 123 errno EIO count 1"));
    std::string dir = root.sub("/var/lib/kbv/conf");
    std::string user = bvtest_output("id -un");
    user.erase(user.find_last_not_of("\n") + 1);
    EXPECT_EQ("700 " + user + "\n", bvtest_output("stat -c '%a %U' " + dir));
    for (const char *f : {"/journal", "/rules"})
        EXPECT_EQ("600 " + user + "\n", bvtest_output("stat -c '%a %U' " + dir + f)) << f;

    // A rules file group or others may write scripts nothing, and says so.
    ASSERT_EQ(0, chmod((dir + "/rules").c_str(), 0620));
    std::vector<uint8_t> rec(8, 0);
    EXPECT_EQ(0, conf_send(0x4008007B, rec.data()));
    EXPECT_NE(std::string::npos,
              trace().find("rules file " + dir + "/rules ignored: group or others may write it"))
        << trace();
    if (geteuid() == 0) {  // as root a file can be handed to another user
        ASSERT_EQ(0, chmod((dir + "/rules").c_str(), 0600));
        ASSERT_EQ(0, chown((dir + "/rules").c_str(), 65534, 65534));
        EXPECT_EQ(0, conf_send(0x4008007B, rec.data()));
        EXPECT_NE(std::string::npos, trace().find("ignored: owned by uid 65534"));
    }

    // A journal another may write, or a link in its place, is neither written nor read.
    std::vector<kbvconf_jrec> j;
    ASSERT_EQ(0, chmod((dir + "/journal").c_str(), 0602));
    std::string before = journal_text();
    EXPECT_EQ(0, conf_send(0x80040068, &n));
    EXPECT_EQ(before, journal_text());
    EXPECT_EQ(-EPERM, kbvconf_journal_read(&j));
    ASSERT_EQ(0, unlink((dir + "/journal").c_str()));
    std::string elsewhere = root.sub("/tmp/elsewhere");
    bvtest_write_file(elsewhere, "");
    ASSERT_EQ(0, symlink(elsewhere.c_str(), (dir + "/journal").c_str()));
    EXPECT_EQ(0, conf_send(0x80040068, &n));
    EXPECT_EQ("", bvtest_read_file(elsewhere));
    EXPECT_EQ(-EPERM, kbvconf_journal_read(&j));
    EXPECT_NE(std::string::npos, trace().find("kbvconf: journal " + dir + "/journal not written"));
}

}  // namespace
