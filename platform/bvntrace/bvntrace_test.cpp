/*
 * Drives the trace functions and checks the resulting files. Most checks go through read_trace,
 * which splits the current file into thread name, tag and text and reports lines of the wrong
 * shape, so mixed or cut output shows up there. Level, mask, cap and open file are shared by the
 * whole process, which is why tests put them back, and threads are joined before the file is read.
 */
#include "bvntrace.h"

#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "bvtest_sysroot.h"

namespace {

struct Line {
    std::string thread, tag, text;
};

std::vector<Line> read_trace() {
    std::vector<Line> out;
    std::istringstream in(bvtest_read_file(tlog_path()));
    // The time must have six decimals and the tag must be one of the four known ones; the groups
    // become the fields of Line.
    static const std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[([^\]]*)\] (ERR|NTC|INF|DBG) (.*)$)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, re)) << "malformed line: " << line;
        // A failed match leaves m empty. The line has then been reported and is skipped, so the
        // remaining lines are still checked.
        if (!m.empty()) out.push_back({m[1], m[2], m[3]});
    }
    return out;
}

class Trace : public ::testing::Test {
protected:
    BvTestSysroot root;
    // Level and mask would otherwise carry over into the next test.
    void TearDown() override {
        set_tlog_level(0);
        set_tlog_mask(~0u);
    }
};

// Six threads write at once, 200 rounds each, so every kind that passes the filters must appear
// 1200 times, under the name of the thread that wrote it.
TEST_F(Trace, LevelAndMaskFilterAndThreadsKeepTheirNames) {
    set_tlog_level(2);
    set_tlog_mask(0x2);
    const int kThreads = 6, kRounds = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            init_tlog_ex("tde_%d", t);
            for (int i = 0; i < kRounds; ++i) {
                tlog_msg(0, "err t=%d i=%d", t, i);
                tlog_msg(1, "info t=%d i=%d %s", t, i, std::string(300, 'x').c_str());
                tlog_msg(3, "detail t=%d i=%d", t, i);          // above level: dropped
                tlog_cmsg(0x1, 1, "masked t=%d i=%d", t, i);    // class off: dropped
                tlog_cmsg(0x2, 2, "class2 t=%d i=%d", t, i);    // class on: kept
                tlog_cmsg(0x1, 0, "errmask t=%d i=%d", t, i);   // errors ignore the mask
            }
        });
    }
    for (auto &th : threads) th.join();

    std::map<std::string, int> counts;
    for (const Line &l : read_trace()) {
        std::string kind = l.text.substr(0, l.text.find(' '));
        int t = -1;
        // The thread number inside the text is compared with the name in the prefix, which shows
        // that names do not leak between threads.
        ASSERT_EQ(sscanf(l.text.c_str() + kind.size(), " t=%d", &t), 1) << l.text;
        EXPECT_EQ(l.thread, "tde_" + std::to_string(t)) << l.text;
        if (kind == "info") {
            // The first 'x' starts the padding, so exactly 300 characters must follow up to the
            // end of the line.
            EXPECT_EQ(l.text.size(), l.text.find('x') + 300) << "line cut: " << l.text;
        }
        EXPECT_EQ(l.tag, kind == "err" || kind == "errmask" ? "NTC" : "INF") << l.text;
        counts[kind]++;
    }
    EXPECT_EQ(counts["err"], kThreads * kRounds);
    EXPECT_EQ(counts["info"], kThreads * kRounds);
    EXPECT_EQ(counts["class2"], kThreads * kRounds);
    EXPECT_EQ(counts["errmask"], kThreads * kRounds);
    // count is used because indexing with [] would add the missing key.
    EXPECT_EQ(counts.count("detail"), 0u);
    EXPECT_EQ(counts.count("masked"), 0u);
}

TEST_F(Trace, UnnamedThreadLongAndMultiLineMessages) {
    // A new thread has no name of its own, so its line falls back to "tid" and a number. Joining
    // it at once makes its line the first in the file.
    std::thread([] { tlog_msg(0, "anonymous"); }).join();
    init_tlog("main");
    // Longer than the 1024-byte buffer of the formatter, so this takes the path with the second
    // formatting pass.
    std::string big(5000, 'b');
    tlog_msg(0, "%s", big.c_str());
    tlog_msg(0, "first\nsecond\n");
    auto lines = read_trace();
    // The last message counts twice: its inner newline splits it, while its final newline adds
    // nothing.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].thread.rfind("tid", 0), 0u);
    EXPECT_EQ(lines[1].text, big);
    EXPECT_EQ(lines[2].text, "first");
    EXPECT_EQ(lines[3].text, "second");
    EXPECT_EQ(lines[3].thread, "main");
}

// Another thread writes ordinary messages meanwhile; they may fall between debug entries but not
// inside one, although each entry is built by three calls.
TEST_F(Trace, DebugCallsWriteOneEntryAtUnlock) {
    init_tlog("mgr");
    std::thread other([] {
        init_tlog("other");
        for (int i = 0; i < 100; ++i) tlog_msg(0, "noise %d", i);
    });
    for (int i = 0; i < 100; ++i) {
        _bvn_dbglock();
        _bvn_dbghdr(resgateIdent, "resgate", "setResBusy", 42);
        _bvn_dbgtxt("part one %d, ", i);
        _bvn_dbgtxt("part two\n");
        _bvn_dbgunlock();
    }
    other.join();
    int seen = 0;
    for (const Line &l : read_trace()) {
        if (l.thread != "mgr") continue;
        // seen doubles as the expected number, so a lost, repeated or reordered entry fails here.
        // The newline after "part two" is trimmed when the entry is written.
        EXPECT_EQ(l.text, "resgate resgate:setResBusy:42 part one " + std::to_string(seen) + ", part two");
        ++seen;
    }
    EXPECT_EQ(seen, 100);
}

// Lines "line <n>" read from one trace file, in order.
std::vector<int> numbers_in(const std::string &path) {
    std::vector<int> out;
    std::istringstream in(bvtest_read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("] NTC line ");
        // The searched text is 11 characters long, so the number starts right after it. Lines
        // without it, such as the raw one, are passed over.
        if (at != std::string::npos) out.push_back(std::stoi(line.substr(at + 11)));
    }
    return out;
}

TEST_F(Trace, FullFileIsRotatedOnceAndTheNewestLinesStay) {
    tlog_set_max_bytes(4096);
    const std::string pad(70, 'p');
    const int kLines = 200;  // about 20 KB: several rotations
    // A line takes somewhat under 120 bytes, so a file holds about 34 of them before the next one
    // rotates it.
    for (int i = 0; i < kLines; ++i) tlog_msg(0, "line %d %s", i, pad.c_str());
    // A signal handler's write lands in the current file, not the rotated one.
    tlog_write_signal_safe("raw line\n", 9);
    const std::string cur = tlog_path(), old = cur + ".1";
    struct stat st_cur, st_old;
    ASSERT_EQ(stat(cur.c_str(), &st_cur), 0);
    ASSERT_EQ(stat(old.c_str(), &st_old), 0);
    // The nine raw bytes are written without a cap check, so the current file may exceed the cap
    // by that much.
    EXPECT_LE(st_cur.st_size, 4096 + 9);
    EXPECT_LE(st_old.st_size, 4096);
    EXPECT_EQ(stat((cur + ".2").c_str(), &st_old), -1) << "one rotated file only";
    // The two files together end with the newest lines, none missing in between.
    std::vector<int> seq = numbers_in(old), tail = numbers_in(cur);
    // The rotated file holds the older lines, so it goes first. Consecutive numbers across the
    // join show that rotation dropped nothing between the files.
    seq.insert(seq.end(), tail.begin(), tail.end());
    ASSERT_GT(seq.size(), 20u);
    EXPECT_EQ(seq.back(), kLines - 1);
    for (size_t i = 0; i < seq.size(); ++i) EXPECT_EQ(seq[i], seq[0] + int(i)) << i;
    EXPECT_NE(bvtest_read_file(cur).find("raw line\n"), std::string::npos);

    // An entry larger than the cap starts a file of its own and is kept whole.
    std::string big(6000, 'b');
    // The current file is not empty, so it is rotated first and the big entry gets a new file.
    // That file is then over the cap, so "after" rotates again, which is why the big entry is
    // looked for in the old file.
    tlog_msg(0, "%s", big.c_str());
    tlog_msg(0, "after");
    EXPECT_NE(bvtest_read_file(old).find(big), std::string::npos);
    EXPECT_NE(bvtest_read_file(cur).find("after"), std::string::npos);
    tlog_set_max_bytes(0);
}

TEST_F(Trace, EveryLevelCarriesItsTag) {
    // Above the highest level used here, so nothing is filtered and only the tags are tested.
    set_tlog_level(5);
    tlog_msg(TLOG_ERROR, "e");
    tlog_msg(TLOG_NOTICE, "n");
    tlog_msg(2, "i");
    tlog_msg(TLOG_DETAIL, "d");
    // A debug entry without a header is allowed; it is written at notice level and so carries NTC.
    _bvn_dbglock();
    _bvn_dbgtxt("m");
    _bvn_dbgunlock();
    std::string tags;
    for (const Line &l : read_trace()) tags += l.tag + "=" + l.text + " ";
    EXPECT_EQ(tags, "ERR=e NTC=n INF=i DBG=d NTC=m ");
}

// The cases sit on both edges of the range, one step outside them, and on text that is not a plain
// number.
TEST_F(Trace, CapFromTheEnvironment) {
    // A refused value is named, with its range and the cap kept, at error level in the trace.
    struct {
        const char *value;
        uint64_t cap;
        bool refused;
    } cases[] = {{"8192", 8192, false},
                 {"4096", 4096, false},
                 {"1099511627776", 1ull << 40, false},
                 {"4095", TLOG_DEFAULT_MAX_BYTES, true},
                 {"1099511627777", TLOG_DEFAULT_MAX_BYTES, true},
                 {"100", TLOG_DEFAULT_MAX_BYTES, true},
                 {"12x", TLOG_DEFAULT_MAX_BYTES, true},
                 {"-5000", TLOG_DEFAULT_MAX_BYTES, true},
                 {"99999999999999999999999", TLOG_DEFAULT_MAX_BYTES, true},
                 {"", TLOG_DEFAULT_MAX_BYTES, true}};
    for (auto &c : cases) {
        setenv("BVTRACE_MAX_BYTES", c.value, 1);
        unlink(tlog_path().c_str());
        // The variable is read only when the file is opened. Removing the file and closing it
        // gives each case a fresh read and a trace holding nothing but its own refusal.
        tlog_reopen();
        testing::internal::CaptureStderr();
        // Asking for the cap opens the file, so the refusal is printed here, while stderr is being
        // captured.
        EXPECT_EQ(tlog_max_bytes(), c.cap) << c.value;
        std::string err = testing::internal::GetCapturedStderr();
        std::string want = std::string("BVTRACE_MAX_BYTES=") + c.value +
                           " is not a number from 4096 to 1099511627776; 67108864 is used";
        auto lines = read_trace();
        if (c.refused) {
            EXPECT_NE(err.find(want), std::string::npos) << err;
            ASSERT_EQ(lines.size(), 1u) << c.value;
            EXPECT_EQ(lines[0].tag, "ERR");
            EXPECT_EQ(lines[0].text, want);
        } else {
            EXPECT_EQ(err, "");
            EXPECT_TRUE(lines.empty()) << c.value;
        }
    }
    unsetenv("BVTRACE_MAX_BYTES");
    tlog_reopen();
    // 10 is below the minimum and is raised to 4096 without a report, unlike a bad value from the
    // environment.
    tlog_set_max_bytes(10);
    EXPECT_EQ(tlog_max_bytes(), TLOG_MIN_MAX_BYTES);
    tlog_set_max_bytes(0);
    EXPECT_EQ(tlog_max_bytes(), TLOG_DEFAULT_MAX_BYTES);
}

}  // namespace
