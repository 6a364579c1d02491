#include "bvntrace.h"

#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "bvtest_sysroot.h"

namespace {

struct Line {
    std::string thread, text;
};

std::vector<Line> read_trace() {
    std::vector<Line> out;
    std::istringstream in(bvtest_read_file(tlog_path()));
    static const std::regex re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} \[([^\]]*)\] (.*)$)");
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_match(line, m, re)) << "malformed line: " << line;
        if (!m.empty()) out.push_back({m[1], m[2]});
    }
    return out;
}

class Trace : public ::testing::Test {
protected:
    BvTestSysroot root;
    void TearDown() override {
        set_tlog_level(0);
        set_tlog_mask(~0u);
    }
};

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
        ASSERT_EQ(sscanf(l.text.c_str() + kind.size(), " t=%d", &t), 1) << l.text;
        EXPECT_EQ(l.thread, "tde_" + std::to_string(t)) << l.text;
        if (kind == "info") {
            EXPECT_EQ(l.text.size(), l.text.find('x') + 300) << "line cut: " << l.text;
        }
        counts[kind]++;
    }
    EXPECT_EQ(counts["err"], kThreads * kRounds);
    EXPECT_EQ(counts["info"], kThreads * kRounds);
    EXPECT_EQ(counts["class2"], kThreads * kRounds);
    EXPECT_EQ(counts["errmask"], kThreads * kRounds);
    EXPECT_EQ(counts.count("detail"), 0u);
    EXPECT_EQ(counts.count("masked"), 0u);
}

TEST_F(Trace, UnnamedThreadLongAndMultiLineMessages) {
    std::thread([] { tlog_msg(0, "anonymous"); }).join();
    init_tlog("main");
    std::string big(5000, 'b');
    tlog_msg(0, "%s", big.c_str());
    tlog_msg(0, "first\nsecond\n");
    auto lines = read_trace();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].thread.rfind("tid", 0), 0u);
    EXPECT_EQ(lines[1].text, big);
    EXPECT_EQ(lines[2].text, "first");
    EXPECT_EQ(lines[3].text, "second");
    EXPECT_EQ(lines[3].thread, "main");
}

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
        EXPECT_EQ(l.text, "resgate resgate:setResBusy:42 part one " + std::to_string(seen) + ", part two");
        ++seen;
    }
    EXPECT_EQ(seen, 100);
}

}  // namespace
