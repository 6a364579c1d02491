#include "ts_sys.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The hook's descriptor is ready before the child starts; the child ends only once the hook has
// been served, by reading the word the hook writes into a FIFO (or giving up after 20 s).
int g_ready_fd = -1, g_fifo_fd = -1, g_served = 0;

int watch_ready() {
    return g_ready_fd;
}
void serve_ready() {
    char c;
    if (read(g_ready_fd, &c, 1) == 1) ++g_served;
    g_ready_fd = -1;  // nothing more to watch
    if (write(g_fifo_fd, "go\n", 3) != 3) ADD_FAILURE() << "fifo write";
}

TEST(Runner, TheWaitHookIsServedWhileTheProgramRuns) {
    char dir[] = "/tmp/ts-wait-hook.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    g_fifo_fd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // a reader and a writer from the start
    ASSERT_GE(g_fifo_fd, 0);
    const TsWaitHook hook = {watch_ready, serve_ready};
    ts_set_wait_hook(&hook);
    for (bool with_output : {true, false}) {
        SCOPED_TRACE(with_output);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        ASSERT_EQ(write(p[1], "x", 1), 1);
        g_ready_fd = p[0];
        g_served = 0;
        TsRun run;
        run.argv = {"bash", "-c", "read -t 20 line < \"$1\"; echo \"$line\"; [ \"$line\" = go ]", "bash",
                    fifo};
        std::string line;
        if (with_output) run.first_line = &line;
        int status = ts_run(run, nullptr);
        EXPECT_EQ(g_served, 1);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        if (with_output) {
            EXPECT_EQ(line, "go");
        }
        close(p[0]);
        close(p[1]);
    }
    ts_set_wait_hook(nullptr);
    close(g_fifo_fd);
    unlink(fifo.c_str());
    rmdir(dir);
}

}  // namespace
