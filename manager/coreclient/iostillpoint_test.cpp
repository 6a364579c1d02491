// The Stillpoint client against the configuration node's snapshot model on a private root: requests
// read back from the node's journal, the model's store and the event log, each through a reader of
// its own (tests/checkers/stillpoint_check.py, tests/evlog/evlog_read.py).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "iostillpoint.h"
#include "kbv_conf.h"
#include "kbv_node.h"
#include "kbv_stillpoint.h"
#include "mgr_testroot.h"
#include "qlnlog.h"
#include "resgate_chardev.h"
#include "resgate_util.h"

namespace {

// With kbvdev naming aside, the tests use kVid + 1 as the VID that has no Stillpoints, so a walk
// that ignored the VID would be noticed.
constexpr int kVid = 7;
// Written by seed for a line whose glass is set and expected back unchanged, so it has to stay in
// the 32-digit lower-case form the client produces.
const char kGlass[] = "00112233445566778899aabbccddeeff";

// One seeded Stillpoint. The members are in the order the brace lists below rely on: time stamp,
// glass, priority, rollback, locks, text, usage. Trailing ones may be left out, so {100} is a
// plain Stillpoint and {300, 0, 2, 0, 0, "", 42} sets priority 2 and usage 42.
struct SpLine {
    long ts;
    int glass = 0, priority = 0, rollback = 0, locks = 0;
    std::string text = "";
    int usage = 0;
};

// Text in the form the store and the checker use: exactly 32 bytes, zero-padded or cut, before the
// hex conversion. "first" becomes its 5 bytes followed by 27 zero bytes.
std::string text_hex(const std::string &t) {
    std::string b(32, '\0');
    memcpy(&b[0], t.data(), std::min<size_t>(32, t.size()));
    return bvtest_hex(b);
}

// Base fixture. A test seeds the store or creates through the client, calls the client, then
// compares three views: the requests in the journal, the time stamps left in the store and the
// event records. Expectations on request counts cover everything since the journal was last
// cleared.
class resgate_stillpoint : public MgrTest {
  protected:
    // The environment variable and the busy callback belong to the process and outlive a test, so
    // both are reset here as well as in TearDown. The base set-up runs first because the later
    // steps work on the root it prepares.
    void SetUp() override {
        MgrTest::SetUp();
        unsetenv("BVRESETSP");
        setStillpointBusyCallback(nullptr);
        QLNReopenEventLog();
        ASSERT_EQ(0, kbvconf_journal_clear());
    }
    void TearDown() override {
        unsetenv("BVRESETSP");
        setStillpointBusyCallback(nullptr);
        MgrTest::TearDown();
    }
    // Writes the model's store: the Stillpoints of kVid (or of vid).
    void seed(const std::vector<SpLine> &sps, int vid = kVid, const std::string &extra = "") {
        // The whole file is replaced, so seeding again within a test discards the previous
        // Stillpoints. The fixed 16 and 80 on each line are the numbers that come back as value16
        // and value80.
        std::string t = extra;
        for (auto &s : sps)
            t += "sp " + std::to_string(vid) + " " + std::to_string(s.ts) + " " + std::to_string(s.usage) + " 16 " +
                 std::to_string(s.glass) + " " + (s.glass ? kGlass : std::string(32, '0')) + " " +
                 std::to_string(s.priority) + " " + std::to_string(s.rollback) + " " + text_hex(s.text) + " 80 " +
                 std::to_string(s.locks) + "\n";
        bvtest_write_file(kbv_stillpoint_file(), t);
        chmod(kbv_stillpoint_file().c_str(), 0600);
    }
    // The time stamps the store holds for a source, oldest first.
    std::vector<long> stored(int vid = kVid) {
        // Nothing is sorted here: the vector has the order of the file, so comparing it with an
        // ascending list also checks that the store itself is kept in order.
        std::vector<long> v;
        std::istringstream in(bvtest_read_file(kbv_stillpoint_file()));
        for (std::string l; std::getline(in, l);) {
            std::istringstream w(l);
            std::string kind;
            long src = 0, ts = 0;
            if (w >> kind >> src >> ts && kind == "sp" && src == vid) v.push_back(ts);
        }
        return v;
    }
    // The ioctl requests in the order they were sent; nr picks one management code and 0 takes
    // them all. Journal entries of other kinds are left out, so the indexes used by the tests
    // count commands alone.
    std::vector<kbvconf_jrec> requests(unsigned nr = 0) {
        std::vector<kbvconf_jrec> j, out;
        EXPECT_EQ(0, kbvconf_journal_read(&j));
        for (auto &r : j)
            if (r.kind == "ioctl" && (nr == 0 || r.nr == nr)) out.push_back(r);
        return out;
    }
    // Splits a record into little-endian words. One to three bytes left at the end are dropped, so
    // this does not prove the record's length; the size inside the request word does.
    static std::vector<uint32_t> words(const std::vector<uint8_t> &b) {
        std::vector<uint32_t> w;
        for (size_t i = 0; i + 4 <= b.size(); i += 4) w.push_back(load_le32(&b[i]));
        return w;
    }
    // The independent reader's lines over the journal and the store.
    std::vector<std::string> checked() {
        // The reader gets the store as it is now together with the whole journal, so this has to
        // run before a test seeds again. A non-zero exit fails the test with the reader's output
        // as the message.
        int rc = -1;
        std::string out = bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/stillpoint_check.py " +
                                         kbv_stillpoint_file() + " " + kbvconf_dir() + "/journal",
                                     &rc);
        EXPECT_EQ(0, rc) << out;
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) v.push_back(l);
        return v;
    }
    // Event records as the event-log reader prints them: id|source|text|params...
    std::vector<std::string> events() {
        // A log that does not exist yet counts as no events, which lets a test take the count
        // before the first failure.
        if (access(QLNEventLogPath().c_str(), F_OK) != 0) return {};
        int rc = -1;
        std::string out = bvtest_run("python3 " + bvtest_source_dir() + "/tests/evlog/evlog_read.py " +
                                         QLNEventLogPath(),
                                     &rc);
        EXPECT_EQ(0, rc) << out;
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) {
            std::vector<std::string> f;
            std::istringstream fs(l);
            for (std::string x; std::getline(fs, x, '|');) f.push_back(x);
            if (f.size() < 7) continue;
            // Rearranged to id|type|category|source|text, then the parameters. Fields 4, 5 and
            // those from 7 on arrive in hex, so a '|' inside a text cannot break the split; field
            // 6 is left out.
            std::string e = f[3] + "|" + f[1] + "|" + f[2] + "|" + unhex(f[4]) + "|" + unhex(f[5]);
            for (size_t i = 7; i < f.size(); ++i) e += "|" + unhex(f[i]);
            v.push_back(e);
        }
        return v;
    }
    // Two digits make one byte, "41" giving 'A'; a single digit left at the end is ignored.
    static std::string unhex(const std::string &h) {
        std::string s;
        for (size_t i = 0; i + 1 < h.size(); i += 2) s += char(strtol(h.substr(i, 2).c_str(), nullptr, 16));
        return s;
    }
};

TEST_F(resgate_stillpoint, FailedCommandsRecordTheTableEventAndNothingElse) {
    // The first six rows take each errno of the table once, with a different command for each. The
    // texts are the table's own wording, such as "Invalid Argument", and not those of strerror.
    // The last four must stay silent: two errors outside the table, then codes 63 and 45, which
    // lie just outside 46 to 57 or beyond it although their errors are in the table.
    struct {
        int code, vid, err;
        const char *want;  // id|type|category|source|text|params, or "" for no record
    } cases[] = {
        {49, 7, ENOSPC,
         "15053|E|2|brevancomm|server ioctl function 49 (CREATE_STILLPOINT) failed on vdev id 7: No space left on "
         "device|CREATE_STILLPOINT|7"},
        {46, 3, EINVAL,
         "15050|E|2|brevancomm|server ioctl function 46 (RESOURCE_TO_STILLPOINT) failed on vdev id 3: Invalid "
         "Argument|RESOURCE_TO_STILLPOINT|3"},
        {57, 9, EBUSY,
         "15055|E|2|brevancomm|server ioctl function 57 (UPDATE_STILLPOINT) failed on vdev id 9: Device or resource "
         "is busy|UPDATE_STILLPOINT|9"},
        {52, 4, EEXIST,
         "15054|E|2|brevancomm|server ioctl function 52 (MAP_STILLPOINTS) failed on vdev id 4: Already "
         "existed|MAP_STILLPOINTS|4"},
        {50, 5, EIO,
         "15051|E|2|brevancomm|server ioctl function 50 (ENUMERATE_STILLPOINTS) failed on vdev id 5: I/O "
         "error|ENUMERATE_STILLPOINTS|5"},
        {55, 6, ENOMEM,
         "15052|E|2|brevancomm|server ioctl function 55 (DELETE_STILLGLASS) failed on vdev id 6: Not enough memory "
         "space|DELETE_STILLGLASS|6"},
        {49, 7, ENOENT, ""},
        {49, 7, 0, ""},
        {63, 7, ENOSPC, ""},
        {45, 7, EIO, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " " << c.err);
        // The log keeps growing through the loop, so each row is judged by the difference in count
        // and by the newest record.
        size_t before = events().size();
        logSPIoctlError(c.code, c.vid, c.err);
        auto ev = events();
        if (!*c.want) {
            EXPECT_EQ(before, ev.size());
            continue;
        }
        ASSERT_EQ(before + 1, ev.size());
        EXPECT_EQ(c.want, ev.back());
    }
}

TEST_F(resgate_stillpoint, CreateEnumerateAndTheCoresRefusals) {
    // Created out of order on purpose; the store is expected to hold 100, 200, 300 afterwards,
    // while the journal keeps the order of the calls.
    ASSERT_EQ(0, spioNewStillpoint(kVid, 300, "third", -1));
    ASSERT_EQ(0, spioNewStillpoint(kVid, 100, "a text longer than thirty-two characters", -1));
    ASSERT_EQ(0, spioNewStillpoint(kVid, 200, nullptr, -1));
    // The record: zero-filled, the text cut to 32 bytes, the last word 0.
    auto cr = requests(SP_CODE_CREATE);
    ASSERT_EQ(3u, cr.size());
    // In the Linux ioctl encoding this is direction write, size 0x2C and number 0x31, that is 44
    // bytes and code 49. The 44 bytes are VID, time stamp, 32 bytes of text and one last word.
    // Index 1 is the second call, the one for time stamp 100.
    EXPECT_EQ(0x402C0031UL, cr[1].word);
    EXPECT_EQ("a text longer than thirty-two ch", std::string(cr[1].sent_bytes.begin() + 8, cr[1].sent_bytes.begin() + 40));
    EXPECT_EQ(0u, load_le32(&cr[1].sent_bytes[40]));
    EXPECT_EQ((std::vector<long>{100, 200, 300}), stored());

    // A time stamp identifies a Stillpoint within its source, so a second one at 200 is refused
    // with EEXIST. The three successes before it left no event, hence the single record below.
    EXPECT_EQ(-SP_CODE_CREATE, spioNewStillpoint(kVid, 200, "again", -1));
    EXPECT_EQ(EEXIST, errno);  // kept through the event record
    auto ev = events();
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ(0u, ev[0].rfind("15054|", 0));

    long ts = -1;
    int usage = -1, v16 = -1, v80 = -1;
    char text[SP_TEXT_LEN], guid[SP_TEXT_LEN];
    ASSERT_EQ(0, spioNextStillpoint(kVid, 0, &ts, &usage, &v16, text, guid, &v80, -1));
    EXPECT_EQ(100, ts);
    EXPECT_STREQ("a text longer than thirty-two ch", text);
    EXPECT_STREQ("", guid);
    // Asking for what follows the newest one is no error: the call answers 0 and the end of the
    // list shows as time stamp 0. A caller's loop has to test both.
    ASSERT_EQ(0, spioNextStillpoint(kVid, 300, &ts, &usage, &v16, text, guid, &v80, -1));
    EXPECT_EQ(0, ts);
    EXPECT_EQ(3, spioGetCount(kVid));
    EXPECT_EQ(3, spioGetStillpointCount(kVid, -1));
    EXPECT_EQ(1, spioStillpointExisted(kVid, 200, -1));
    EXPECT_EQ(0, spioStillpointExisted(kVid, 250, -1));
    EXPECT_EQ(0, spioStillpointExisted(kVid + 1, 200, -1));
    checked();  // every enumeration answer agrees with the store

    // 256 at most.
    std::vector<SpLine> full;
    // Fills the source to SP_MAX_STILLPOINTS, so the next create is the 257th and fails with
    // ENOSPC even though its time stamp is free.
    for (long t = 1; t <= 256; ++t) full.push_back({t});
    seed(full);
    EXPECT_EQ(-SP_CODE_CREATE, spioNewStillpoint(kVid, 1000, "x", -1));
    EXPECT_EQ(ENOSPC, errno);
}

TEST_F(resgate_stillpoint, EnumerationRecordsAndMinorMapsReadBackFieldByField) {
    // Three records that differ where it matters: a Stillglass with priority 3, a rollback flag
    // with a text beginning with a blank, and a lock.
    seed({{100, 1, 3, 0, 0, "first"}, {200, 0, 0, 1, 0, " tmp"}, {300, 0, 0, 0, 1, "locked"}});
    uint8_t *it = spioGetIterator(kVid, -1);
    ASSERT_NE(nullptr, it);
    long ts = 0;
    char guid[SP_TEXT_LEN];
    ASSERT_EQ(0, spioIterateNext(it, 0, &ts, nullptr, nullptr, nullptr, guid, nullptr));
    EXPECT_EQ(100, ts);
    EXPECT_STREQ(kGlass, guid);
    // Three records are in use, so index 3 is the first empty one. It reads as time stamp 0 with
    // result 0; -1 is kept for an index outside the buffer, as 256 and -1 show, and for a null
    // buffer.
    ASSERT_EQ(0, spioIterateNext(it, 3, &ts, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0, ts);
    EXPECT_EQ(-1, spioIterateNext(it, 256, &ts, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, spioIterateNext(it, -1, &ts, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(-1, spioIterateNext(nullptr, 0, &ts, nullptr, nullptr, nullptr, nullptr, nullptr));
    free(it);
    // The buffer form has type byte 1 and number 0x32. Its 21504 bytes are 0x5400, one bit more
    // than the 14-bit size field holds; the top bit falls on a direction bit that is set anyway,
    // so the field by itself reads 0x1400. The whole word has to be compared, not a size taken
    // from it.
    EXPECT_EQ(0xD4000132UL, requests(SP_CODE_ENUMERATE).back().word);
    long t = 0;
    int prio = -1, rb = -1;
    // The search is for the first time stamp greater than the one given, so 100 yields 200 and not
    // 100 itself.
    ASSERT_EQ(0, _spioNextStillpoint(kVid, 100, &t, nullptr, nullptr, nullptr, nullptr, nullptr, &prio, &rb, -1));
    EXPECT_EQ(200, t);
    EXPECT_EQ(0, prio);
    EXPECT_EQ(1, rb);
    EXPECT_EQ(0, spioMapCharDev(kVid, 300, 5, -1));
    EXPECT_EQ(0, spioUnmapCharDev(kVid, 300, 5, -1));
    // An enum line is VID, the time stamp asked after, then the record: time stamp, usage, 16,
    // glass, priority, rollback, text, GUID or "-", 80. The single buffer request accounts for the
    // first three lines, each continuing from the one before; the fourth is the single
    // enumeration. A map line is VID, map or unmap, minor, time stamp.
    EXPECT_EQ((std::vector<std::string>{
                  "enum 7 0 100 0 16 1 3 0 " + text_hex("first") + " " + kGlass + " 80",
                  "enum 7 100 200 0 16 0 0 1 " + text_hex(" tmp") + " - 80",
                  "enum 7 200 300 0 16 0 0 0 " + text_hex("locked") + " - 80",
                  "enum 7 100 200 0 16 0 0 1 " + text_hex(" tmp") + " - 80",
                  "map 7 1 5 300",
                  "map 7 0 5 300",
              }),
              checked());
}

TEST_F(resgate_stillpoint, WalksAnswerFromTheRecordOfTheirTimeStamp) {
    // 100 has a Stillglass and priority 5, 200 the rollback flag, 300 priority 2 and usage 42, so
    // an answer taken from a neighbouring record would differ.
    seed({{100, 1, 5, 0}, {200, 0, 0, 1}, {300, 0, 2, 0, 0, "", 42}});
    // 250 lies between two Stillpoints and must match neither. Priority 0 at 200 and -1 at 250
    // show that "no priority" and "no such Stillpoint" stay distinct.
    struct {
        long ts;
        int existed, glass, rollback, priority;
    } cases[] = {{100, 1, 1, 0, 5}, {200, 1, 0, 1, 0}, {300, 1, 0, 0, 2}, {250, 0, 0, 0, -1}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.ts);
        EXPECT_EQ(c.existed, spioStillpointExisted(kVid, c.ts, -1));
        EXPECT_EQ(c.glass, spioStillglassExisted(kVid, c.ts, -1));
        EXPECT_EQ(c.rollback, isRollbackStillpoint(kVid, c.ts, -1));
        EXPECT_EQ(c.priority, spioGetPriority(kVid, c.ts, -1));
    }
    EXPECT_EQ(1, spioInRollback(kVid, -1));
    EXPECT_EQ(0, spioInRollback(kVid + 1, -1));
    EXPECT_EQ(1, spioGetStillglassCount(kVid, -1));
    EXPECT_EQ(42, spioGetLastStillpointUsage(kVid, -1));
    EXPECT_EQ(-1, spioGetLastStillpointUsage(kVid + 1, -1));
    // A failed command ends the walk as an end of list, with its trace; the count says -50.
    ASSERT_EQ(0, kbvconf_rule_add("request 50 errno EIO count 1"));
    // The answer was 1 a few lines above because 200 has its flag set; it is 0 here because the
    // first request already fails. A caller cannot tell this from a device without rollback. The
    // rule is spent by that one request, so the next check needs its own.
    EXPECT_EQ(0, spioInRollback(kVid, -1));
    ASSERT_EQ(0, kbvconf_rule_add("request 50 errno EIO count 1"));
    EXPECT_EQ(-SP_CODE_ENUMERATE, spioGetCount(kVid));
    // Without the node every walk says no.
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENOENT count 1"));
    EXPECT_EQ(0, spioInRollback(kVid, -1));
}

TEST_F(resgate_stillpoint, PreviousStillpointAndSingleDeletes) {
    seed({{100, 0, 0, 0, 0, "one", 11}, {200, 0, 0, 0, 0, "two", 22}, {300, 0, 0, 0, 0, "three", 33}});
    // For 0 the newest is handed out, for 200 the one before it. 100 has none before it and 250 is
    // not in the list: both give time stamp 0, and just the result, 0 or -1, tells them apart.
    struct {
        long ts;
        int rc;
        long prev;
        int usage;
        const char *text;
    } cases[] = {{0, 0, 300, 33, "three"}, {200, 0, 100, 11, "one"}, {100, 0, 0, -1, "untouched"},
                 {250, -1, 0, -1, "untouched"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.ts);
        // Values no Stillpoint here has. The time stamp is written in each row, also with result
        // -1, while usage and text keep these values when there is nothing to hand out.
        long prev = -5;
        int usage = -1;
        char text[SP_TEXT_LEN] = "untouched";
        EXPECT_EQ(c.rc, spioPrevStillpoint(kVid, c.ts, &prev, &usage, nullptr, text, -1));
        EXPECT_EQ(c.prev, prev);
        EXPECT_EQ(c.usage, usage);
        EXPECT_STREQ(c.text, text);
    }
    long prev = -5;
    EXPECT_EQ(0, spioPrevStillpoint(kVid + 1, 0, &prev, nullptr, nullptr, nullptr, -1));
    EXPECT_EQ(0, prev);

    // Equal bounds delete that one Stillpoint: the oldest is sent {VID, t, 0}, another {VID, t, prev}.
    ASSERT_EQ(0, kbvconf_journal_clear());
    EXPECT_EQ(0, spioDelStillpoint(kVid, 100, 100, -1));
    // The lower bound of a delete is exclusive, so removing one Stillpoint takes its predecessor's
    // time stamp. With 100 already gone, the one before 300 is 200: the range covers 300 and
    // leaves 200 in the store.
    EXPECT_EQ(0, spioDelStillpoint(kVid, 300, 300, -1));
    auto del = requests(SP_CODE_DELETE);
    ASSERT_EQ(2u, del.size());
    // Direction write, 0x0C or 12 bytes, number 0x33: three words for code 51.
    EXPECT_EQ(0x400C0033UL, del[0].word);
    EXPECT_EQ((std::vector<uint32_t>{kVid, 100, 0}), words(del[0].sent_bytes));
    EXPECT_EQ((std::vector<uint32_t>{kVid, 300, 200}), words(del[1].sent_bytes));
    EXPECT_EQ((std::vector<long>{200}), stored());
}

TEST_F(resgate_stillpoint, LocksProtectFromDeletionAndUpdatesReachTheRecord) {
    seed({{100}, {200}});
    EXPECT_EQ(0, spioLockNormal(kVid, 200, -1));
    // The refusal comes from the node, since the request is sent and answered with EBUSY. The same
    // delete succeeds further down once the lock is released.
    EXPECT_EQ(-SP_CODE_DELETE, spioDelStillpoint(kVid, 200, 200, -1));
    EXPECT_EQ(EBUSY, errno);
    EXPECT_EQ(0, spioUnlockNormal(kVid, 200, -1));
    EXPECT_EQ(0, spioLockRollback(kVid, 100, -1));
    EXPECT_EQ(0, spioUnlockRollback(kVid, 100, -1));
    auto locks = requests(SP_CODE_LOCK);
    // Four calls in order: lock and unlock normal on 200, lock and unlock rollback on 100.
    // Comparing the first and the last covers both values of the lock word and both kinds.
    ASSERT_EQ(4u, locks.size());
    EXPECT_EQ(0x40100038UL, locks[0].word);
    EXPECT_EQ((std::vector<uint32_t>{kVid, 1, 0, 200}), words(locks[0].sent_bytes));
    EXPECT_EQ((std::vector<uint32_t>{kVid, 0, 1, 100}), words(locks[3].sent_bytes));
    EXPECT_EQ(0, spioDelStillpoint(kVid, 200, 200, -1));

    EXPECT_EQ(0, spioSetPriority(kVid, 100, 9, -1));
    EXPECT_EQ(0, spioSetRollback(kVid, 100, 1, -1));
    EXPECT_EQ(9, spioGetPriority(kVid, 100, -1));
    EXPECT_EQ(1, isRollbackStillpoint(kVid, 100, -1));
    auto up = requests(SP_CODE_UPDATE);
    ASSERT_EQ(2u, up.size());
    std::vector<uint32_t> want = {kVid, 100, 1, 9, 0};
    // The update record is 13 words whatever the kind. Kind 1 puts the priority 9 in the fourth
    // word, and all the words after it must be zero.
    want.resize(13, 0);
    EXPECT_EQ(want, words(up[0].sent_bytes));
    // ENOENT is not in the event table, so this failure reaches the caller through the result and
    // errno but leaves no event record.
    EXPECT_EQ(-SP_CODE_UPDATE, spioSetPriority(kVid, 555, 1, -1));  // no such Stillpoint
    EXPECT_EQ(ENOENT, errno);
}

// The callback is a plain function pointer without a context argument, so the time stamp it
// reports as busy has to be a global, set before the purge runs.
int g_busy_ts = 0;
// The VID is ignored, which is enough while a test purges a single source.
int busy_one(int, long ts) {
    return ts == g_busy_ts;
}

TEST_F(resgate_stillpoint, PurgeOldKeepsProtectedAndStillglassStillpoints) {
    // 256 Stillpoints of which 250 carry a Stillglass: one plain one goes although 6 < 10 remain.
    std::vector<SpLine> many;
    // Time stamps 10 to 60 are plain and 70 to 2560 carry a Stillglass; 10 also has priority 4.
    // The full device must lose one, and the oldest unprotected is 20, so the list then begins 10,
    // 30.
    for (long t = 1; t <= 256; ++t) many.push_back({t * 10, t > 6 ? 1 : 0, t == 1 ? 4 : 0});
    seed(many);
    EXPECT_EQ(0, purgeOldStillpoint(kVid, 10, -1));
    auto left = stored();
    EXPECT_EQ(255u, left.size());
    EXPECT_EQ(10, left[0]);  // priority protects the oldest
    EXPECT_EQ(30, left[1]);  // the next plain one went

    // 30 plain ones: the 20 oldest unprotected go; priority, rollback and a busy one stay.
    std::vector<SpLine> plain;
    // 2 is protected by its priority, 3 by its rollback flag and 5 by the callback below.
    for (long t = 1; t <= 30; ++t) plain.push_back({t, 0, t == 2 ? 1 : 0, t == 3 ? 1 : 0});
    seed(plain);
    g_busy_ts = 5;
    setStillpointBusyCallback(busy_one);
    EXPECT_EQ(0, purgeOldStillpoint(kVid, 10, -1));
    // 30 less 10 means 20 deletions. Passing over 2, 3 and 5, they are 1, 4 and 6 to 23. The
    // protected ones count towards the 10 that stay, so seven of the newest, 24 to 30, remain
    // beside them.
    std::vector<long> want = {2, 3, 5};
    for (long t = 24; t <= 30; ++t) want.push_back(t);
    EXPECT_EQ(want, stored());

    // Fewer than keep: nothing is sent.
    ASSERT_EQ(0, kbvconf_journal_clear());
    EXPECT_EQ(0, purgeOldStillpoint(kVid, 50, -1));
    EXPECT_TRUE(requests(SP_CODE_DELETE).empty());
}

TEST_F(resgate_stillpoint, PurgeTemporaryAndMergeNewer) {
    // 100 and 500 meet all three conditions of a temporary Stillpoint. Each of the others misses
    // one: 200 has a Stillglass, 300 its rollback flag, and the text of 400 does not begin with a
    // blank.
    seed({{100, 0, 0, 0, 0, " tmp"}, {200, 1, 0, 0, 0, " tmp glass"}, {300, 0, 0, 1, 0, " tmp rollback"},
          {400, 0, 0, 0, 0, "kept"}, {500, 0, 0, 0, 0, " tmp"}});
    EXPECT_EQ(0, purgeTmpStillpoint(kVid, -1));
    EXPECT_EQ((std::vector<long>{200, 300, 400}), stored());

    // Newer ones with a Stillglass among them: -1, nothing deleted.
    ASSERT_EQ(0, kbvconf_journal_clear());
    // 200 is among the newer ones and has a Stillglass. The list is examined before a delete is
    // sent, so the refusal leaves 300 and 400 in place as well.
    EXPECT_EQ(-1, mergeNewerStillpoint(kVid, 100, -1));
    EXPECT_TRUE(requests(SP_CODE_DELETE).empty());
    // None newer: nothing sent.
    EXPECT_EQ(0, mergeNewerStillpoint(kVid, 400, -1));
    EXPECT_TRUE(requests(SP_CODE_DELETE).empty());
    // Plain newer ones: one request (newest, T).
    EXPECT_EQ(0, mergeNewerStillpoint(kVid, 200, -1));
    auto del = requests(SP_CODE_DELETE);
    ASSERT_EQ(1u, del.size());
    EXPECT_EQ((std::vector<uint32_t>{kVid, 400, 200}), words(del[0].sent_bytes));
    EXPECT_EQ((std::vector<long>{200}), stored());
}

TEST_F(resgate_stillpoint, SetUpFailureResetsOnlyWhenAskedAndNotForMissingDevices) {
    // Just the first row meets all the conditions for a reset. Each other row changes one: the
    // error is ENODEV, the setting is unset or "0", or the flag is already 1. The last shows that
    // a set-up sent with flag 1 is not retried, which keeps the recovery to one round.
    struct {
        const char *reset;  // BVRESETSP, or null for unset
        const char *err;
        int flag, rc;
        std::vector<std::vector<uint32_t>> sent46;  // every code-46 record, in order
        bool undo;
    } cases[] = {
        {"1", "EIO", 0, 0, {{1000007, kVid, 0}, {1000007, kVid, 1}}, true},
        {"1", "ENODEV", 0, -46, {{1000007, kVid, 0}}, false},
        {nullptr, "EIO", 0, -46, {{1000007, kVid, 0}}, false},
        {"0", "EIO", 0, -46, {{1000007, kVid, 0}}, false},
        {"1", "EIO", 1, -46, {{1000007, kVid, 1}}, false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.reset ? c.reset : "unset") << " " << c.err << " " << c.flag);
        if (c.reset)
            setenv("BVRESETSP", c.reset, 1);
        else
            unsetenv("BVRESETSP");
        ASSERT_EQ(0, kbvconf_journal_clear());
        // The count of 1 lets the first set-up fail and the second succeed; otherwise the first
        // row could not end in 0.
        ASSERT_EQ(0, kbvconf_rule_add(std::string("request 46 errno ") + c.err + " count 1"));
        EXPECT_EQ(c.rc, spioSetupResource(kVid, 1000007, c.flag, -1));
        std::vector<std::vector<uint32_t>> sent;
        for (auto &r : requests(SP_CODE_RESOURCE_TO_STILLPOINT)) sent.push_back(words(r.sent_bytes));
        EXPECT_EQ(c.sent46, sent);
        auto undo = requests(SP_CODE_STILLPOINT_TO_RESOURCE);
        EXPECT_EQ(c.undo ? 1u : 0u, undo.size());
        if (c.undo) {
            EXPECT_EQ((std::vector<uint32_t>{1000007}), words(undo[0].sent_bytes));
        }
        // Keeps a rule from reaching the next row, whose requests are compared exactly.
        ASSERT_EQ(0, kbvconf_rules_clear());
    }
    // Success purges the temporary Stillpoints.
    seed({{100, 0, 0, 0, 0, " tmp"}, {200}});
    EXPECT_EQ(0, spioSetupResource(kVid, 1000007, 1, -1));
    EXPECT_EQ((std::vector<long>{200}), stored());
}

TEST_F(resgate_stillpoint, SettingsUsageAndExtentRecords) {
    setenv("BVRESETSP", "1", 1);
    EXPECT_EQ(0, spioSetPolicy(kVid, 5, 0, 1, -2, -1));
    auto pol = requests(SP_CODE_SET_SETTINGS);
    ASSERT_EQ(1u, pol.size());
    EXPECT_EQ(0x401C0030UL, pol[0].word);
    // Flags are reduced to 0 or 1, so 5 is sent as 1. The value -2 takes two words, low word
    // first, with the sign carried into the second. The last word is 1 because BVRESETSP is set
    // above.
    EXPECT_EQ((std::vector<uint32_t>{kVid, 1, 0, 1, 0xFFFFFFFE, 0xFFFFFFFF, 1}), words(pol[0].sent_bytes));

    seed({{100}, {200}});
    uint8_t usage[SP_USAGE_LEN];
    // Filled with a value that is neither zero nor an expected one, so the words checked below
    // must have been written by the call, including the zero in the last word.
    memset(usage, 0xAA, sizeof usage);
    EXPECT_EQ(0, spioGetUsage(kVid, usage, -1));
    EXPECT_EQ(uint32_t(kVid), load_le32(usage));
    EXPECT_EQ(2u, load_le32(usage + 4));
    EXPECT_EQ(0u, load_le32(usage + 44));
    // The cursor goes both ways: 9 is sent as the third word of the request and replaced by 0 from
    // the answer. The -1 in value shows that its 0 was written too.
    int cursor = 9, value = -1;
    EXPECT_EQ(0, spioGetExtent(kVid, 100, &cursor, &value, -1));
    EXPECT_EQ(0, cursor);
    EXPECT_EQ(0, value);
    EXPECT_EQ((std::vector<uint32_t>{kVid, 0, 9, 0, 100}), words(requests(SP_CODE_EXTENT)[0].sent_bytes));
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENOENT count 1"));
    // -1 and not -53: the command was never sent because the node did not open.
    EXPECT_EQ(-1, spioGetExtent(kVid, 100, &cursor, &value, -1));
}

// --- Nodes -------------------------------------------------------------------------------------------

class resgate_stillpoint_nodes : public resgate_stillpoint {
  protected:
    std::string old_tz;
    // Kept apart from the text because an unset TZ and an empty one are different settings, and
    // TearDown has to restore the right one.
    bool had_tz = false;
    void SetUp() override {
        resgate_stillpoint::SetUp();
        if (const char *tz = getenv("TZ")) old_tz = tz, had_tz = true;
    }
    void TearDown() override {
        if (had_tz)
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        // Changing the variable is not enough, as the C library keeps the zone it last read;
        // without this call the tests that follow could still run in this one's zone.
        tzset();
        resgate_stillpoint::TearDown();
    }
    static void zone(const char *tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    // The placeholder's stat through the node wrappers.
    bool node(const std::string &path, unsigned *maj, unsigned *min, unsigned *mode, long *gid = nullptr) {
        struct stat st;
        if (bv_node_stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
        *maj = major(st.st_rdev);
        *min = minor(st.st_rdev);
        *mode = st.st_mode & 07777;
        if (gid) *gid = long(st.st_gid);
        return true;
    }
};

// Names and read-back of node paths, in two zones (one with daylight saving), against date(1).
TEST_F(resgate_stillpoint_nodes, NodeNamesCarryTheLocalTimeAndReadBack) {
    for (const char *tz : {"UTC", "America/New_York"}) {
        zone(tz);
        SCOPED_TRACE(tz);
        // The last second of 2025 in the current zone, so the time stamp differs from zone to zone
        // while the node name is the same in both. The -1 in tm_isdst lets mktime work out whether
        // daylight saving applies.
        struct tm eve{};
        eve.tm_year = 2025 - 1900;
        eve.tm_mon = 11;
        eve.tm_mday = 31;
        eve.tm_hour = 23;
        eve.tm_min = 59;
        eve.tm_sec = 59;
        eve.tm_isdst = -1;
        long newyear = long(mktime(&eve));
        // 1720000000 falls in July: 09:46:40 in UTC and 05:46:40 in New York, where the clock is
        // an hour ahead of winter time. It reads back correctly only if daylight saving is applied
        // in both directions.
        for (long t : {newyear, 1720000000L /* summer */, 86399L}) {
            SCOPED_TRACE(t);
            char path[PATH_MAX];
            ASSERT_NE(nullptr, getStillpointDevPath(12, t, path));
            std::string want = "/dev/bvdev/kbvdev12@" +
                               bvtest_output("TZ=" + std::string(tz) + " date -d @" + std::to_string(t) +
                                             " '+%Y%m%d-%H%M%S' | tr -d '\\n'");
            EXPECT_EQ(want, path);
            EXPECT_EQ(t, getCharDevStillpoint(path));
        }
        char path[PATH_MAX];
        getStillpointDevPath(12, newyear, path);
        EXPECT_STREQ("/dev/bvdev/kbvdev12@20251231-235959", path);
    }
    // No '@', month 13, second 61, a time cut short and null. mktime would carry an excess month
    // or second over into a valid later time, so these must be refused rather than normalised.
    for (const char *p : std::initializer_list<const char *>{"/dev/bvdev/kbvdev12", "/dev/bvdev/kbvdev12@20251331-000000",
                          "/dev/bvdev/kbvdev12@20251231-235961", "/dev/bvdev/kbvdev12@2025", nullptr})
        EXPECT_EQ(0, getCharDevStillpoint(p)) << (p ? p : "null");
    EXPECT_EQ(nullptr, getStillpointDevPath(12, 1, nullptr));

    zone("UTC");
    char buf[64];
    EXPECT_STREQ("86399 (1970-01-01 23:59:59)", logSPString(buf, sizeof buf, 86399));
    // Six bytes hold the five digits and the terminator, which leaves no room for the date.
    EXPECT_STREQ("86399", logSPString(buf, 6, 86399));
    EXPECT_EQ(nullptr, logSPString(nullptr, 64, 86399));
}

TEST_F(resgate_stillpoint_nodes, NodesAreMadeReusedReplacedAndRemoved) {
    zone("UTC");
    int major_nr = getBrevanCharDevMajor();
    ASSERT_GT(major_nr, 0);
    char path[PATH_MAX];
    ASSERT_EQ(0, addStillpointCharDev(12, 1000, path));
    EXPECT_STREQ("/dev/bvdev/kbvdev12@19700101-001640", path);
    unsigned ma = 0, mi = 0, mode = 0;
    long gid = -1;
    ASSERT_TRUE(node(path, &ma, &mi, &mode, &gid));
    EXPECT_EQ(unsigned(major_nr), ma);
    EXPECT_EQ(0u, mi);
    EXPECT_EQ(0660u, mode);
    EXPECT_EQ(0, gid);
    EXPECT_EQ(0, addStillpointCharDev(12, 1000, path));  // twice: the same minor
    // VID 1 is chosen because its number is also the beginning of 12. Removing the nodes of 1
    // further down must not match "kbvdev12@", so the comparison has to include the '@'.
    EXPECT_EQ(1, addStillpointCharDev(1, 1000, path));
    EXPECT_EQ(0, getStillpointCharDevMinor(12, 1000, path));
    EXPECT_EQ(-1, getStillpointCharDevMinor(12, 2000, path));

    // A node with a foreign major at the path is replaced.
    char foreign[PATH_MAX];
    getStillpointDevPath(12, 3000, foreign);
    ASSERT_EQ(0, bv_mknod(foreign, S_IFCHR | 0600, makedev(21, 9)));
    // Minors 0 and 1 are in use, so the replacement gets 2, the lowest free one, and not the 9 of
    // the node it replaces.
    EXPECT_EQ(2, addStillpointCharDev(12, 3000, path));
    ASSERT_TRUE(node(foreign, &ma, &mi, &mode));
    EXPECT_EQ(unsigned(major_nr), ma);
    EXPECT_EQ(2u, mi);

    // All nodes of VID 1 go; those of VID 12 stay. Each is unmapped with its own time stamp.
    ASSERT_EQ(0, kbvconf_journal_clear());
    EXPECT_EQ(0, delAllStillpointCharDev(1));
    EXPECT_EQ(-1, getStillpointCharDevMinor(1, 1000, path));
    EXPECT_EQ(0, getStillpointCharDevMinor(12, 1000, path));
    auto maps = requests(SP_CODE_MAP);
    ASSERT_EQ(1u, maps.size());
    EXPECT_EQ((std::vector<uint32_t>{1, 0, 1, 1000}), words(maps[0].sent_bytes));

    // One node: unmapped (a failure only recorded) and removed.
    ASSERT_EQ(0, kbvconf_rule_add("request 52 errno EINVAL count 1"));
    // The unmap fails here, yet the answer is 0: it reports the removal alone, so the node does
    // not stay behind when the core refuses the unmap.
    EXPECT_EQ(0, delStillpointCharDev(12, 1000));
    EXPECT_EQ(-1, getStillpointCharDevMinor(12, 1000, path));
    EXPECT_EQ(-1, delStillpointCharDev(12, 1000));
    // The journal lists only the node that is left.
    EXPECT_EQ("/dev/bvdev/kbvdev12@19700101-005000 c " + std::to_string(major_nr) + ":2 660 -1:0\n",
              bvtest_read_file(root.sub("/var/san/mknod")));
}

TEST_F(resgate_stillpoint_nodes, NodeCreationFailures) {
    char path[PATH_MAX];
    // Takes minors 0 to 255 under names that are not Stillpoint nodes, which shows that a minor
    // counts as used by its device number and not by the node's name.
    for (int m = 0; m < 256; ++m) {
        std::string p = "/dev/bvdev/n" + std::to_string(m);
        ASSERT_EQ(0, bv_mknod(p.c_str(), S_IFCHR | 0660, makedev(unsigned(getBrevanCharDevMajor()), unsigned(m))));
    }
    EXPECT_EQ(SP_NODE_NO_MINOR, addStillpointCharDev(12, 1000, path));
    // Moves the directory away inside the private root, so opening it fails; an existing directory
    // without matching nodes would not give -1.
    rename(root.sub("/dev/bvdev").c_str(), root.sub("/dev/bvdev.gone").c_str());
    EXPECT_EQ(-1, delAllStillpointCharDev(12));
}

}  // namespace
