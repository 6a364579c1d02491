#include "ts_sys.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

TEST(Runner, AChildThatStopsReadingCannotHangTheDaemon) {
    signal(SIGPIPE, SIG_IGN);  // as the daemon runs
    std::string big(4 << 20, 'x');
    TsRun run;
    run.argv = {"/bin/sh", "-c", "head -c 10 >/dev/null"};
    run.input = &big;
    int status = ts_run(run, nullptr);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Runner, FirstLineOfAChattyChildAndItsOwnEnvironment) {
    TsRun run;
    std::string line;
    run.argv = {"/bin/sh", "-c", "echo \"$TS_PROBE\"; yes | head -c 300000; exit 3"};
    run.env = {"TS_PROBE=" + std::string(300, 'p')};
    run.first_line = &line;
    int status = ts_run(run, nullptr);
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(line, std::string(255, 'p'));  // cut at 255, line end dropped
    EXPECT_EQ(getenv("TS_PROBE"), nullptr);

    run.argv = {"no-such-program-here"};
    status = ts_run(run, nullptr);
    EXPECT_EQ(WEXITSTATUS(status), 127);
}

}  // namespace
