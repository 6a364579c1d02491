// Running programs and scripts: results, paths that are never shell syntax, and the parent's signal
// state while a child runs.
#include <csignal>
#include <sched.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bvtest_sysroot.h"
#include "bvntrace.h"
#include "fm_child.h"
#include "fm_test_home.h"
#include "mgr_spawn.h"

namespace {

int lines_of(const std::string &text) {
    int n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// A script that appends its name and arguments to the log, one line a run.
std::string logging_script(const std::string &log) {
    return "#!/bin/sh\necho \"run $0 $*\" >> '" + log + "'\n";
}

TEST(Scripts, MissingNullAndPresent) {
    FmTestHome h;
    std::string log = h.root("/scripts.log");
    EXPECT_EQ(CallShellScript(nullptr), 1);
    EXPECT_EQ(CallShellScript(h.bin("preTakeOver").c_str()), 0);
    EXPECT_EQ(execShellScript("preTakeOver"), 0);
    EXPECT_EQ(bvtest_read_file(log), "");

    FmTestHome::write(h.bin("preTakeOver"), logging_script(log), 0755);
    int st = execShellScript("preTakeOver");
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(bvtest_read_file(log), "run " + h.bin("preTakeOver") + " \n");

    // A script without an interpreter line runs as a shell script; its exit status comes back raw.
    FmTestHome::write(h.bin("postTakeOver"), "exit 7\n", 0755);
    st = execShellScript("postTakeOver");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 7) << st;
    // An interpreter that does not exist: the shell's "not found".
    FmTestHome::write(h.bin("postReturnBack"), "#!/nonexistent/interp\n", 0755);
    st = execShellScript("postReturnBack");
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == FM_SCRIPT_EXEC_FAILED) << st;
}

TEST(Scripts, PathIsNeverShellSyntax) {
    FmTestHome h;
    std::string log = h.root("/scripts.log");
    // Every character here means something to a shell; a shell that parsed the path would make the
    // canary in the working directory.
    ASSERT_EQ(chdir(h.root("/").c_str()), 0);
    std::string canary = h.root("/canary");
    std::string dir = h.root("/odd dir;touch canary;$(touch canary)'q\"`touch canary`");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string script = dir + "/site script";
    FmTestHome::write(script, logging_script(log), 0755);
    int st = CallShellScript(script.c_str());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(lines_of(bvtest_read_file(log)), 1);
    struct stat sb;
    EXPECT_NE(stat(canary.c_str(), &sb), 0) << "the path was parsed by the shell";
    ASSERT_EQ(chdir("/"), 0);
}

TEST(Programs, ExitCodesSignalsAndFailures) {
    FmTestHome h;
    struct Case {
        const char *what;
        std::string path;
        std::vector<const char *> argv;
        int want;
    };
    const Case cases[] = {
        {"exit code", "/bin/sh", {"sh", "-c", "exit 3"}, 3},
        {"success", "/bin/sh", {"sh", "-c", "exit 0"}, 0},
        {"killed", "/bin/sh", {"sh", "-c", "kill -KILL $$"}, FM_CHILD_SIGNALLED},
        {"terminated", "/bin/sh", {"sh", "-c", "kill -TERM $$"}, FM_CHILD_SIGNALLED},
        {"missing program", h.bin("IPaddr"), {"IPaddr", "10.0.0.1", "status"}, FM_EXEC_FAILED},
    };
    for (const Case &c : cases) {
        std::vector<const char *> argv = c.argv;
        argv.push_back(nullptr);
        EXPECT_EQ(fm_run_program(c.path.c_str(), argv.data()), c.want) << c.what;
    }
}

TEST(Programs, NoProcessLeavesTheSignalStateAlone) {
    mgr_spawn_set_fork([]() -> pid_t {
        errno = EAGAIN;
        return -1;
    });
    const char *argv[] = {"sh", "-c", "true", nullptr};
    EXPECT_EQ(fm_run_program("/bin/sh", argv), -1);
    mgr_spawn_set_fork(nullptr);
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGCHLD));
    struct sigaction sa;
    sigaction(SIGINT, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

// A field of a /proc status file as a mask.
unsigned long long mask_of(const std::string &status, const char *key) {
    size_t at = status.find(std::string(key) + ":");
    if (at == std::string::npos) return ~0ull;
    return std::stoull(status.substr(at + strlen(key) + 1), nullptr, 16);
}

TEST(Programs, SignalsProtectedOnlyWhileAChildRuns) {
    FmTestHome h;
    std::string self = h.root("/child.status"), parent = h.root("/parent.status");
    std::string cmd = "cat /proc/self/status > '" + self + "'; cat /proc/$PPID/status > '" + parent + "'";
    const char *argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    ASSERT_EQ(fm_run_program("/bin/sh", argv), 0);

    const unsigned long long intr = 1ull << (SIGINT - 1), quit = 1ull << (SIGQUIT - 1),
                             chld = 1ull << (SIGCHLD - 1);
    std::string p = bvtest_read_file(parent), c = bvtest_read_file(self);
    ASSERT_FALSE(p.empty());
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(mask_of(p, "SigIgn") & (intr | quit), intr | quit) << "parent ignores SIGINT, SIGQUIT";
    EXPECT_EQ(mask_of(p, "SigBlk") & chld, chld) << "parent blocks SIGCHLD";
    EXPECT_EQ(mask_of(c, "SigIgn") & (intr | quit), 0u) << "child has them back";
    EXPECT_EQ(mask_of(c, "SigBlk") & chld, 0u);

    // Afterwards the parent is as it was.
    sigset_t now;
    sigprocmask(SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE(sigismember(&now, SIGCHLD));
    struct sigaction sa;
    sigaction(SIGQUIT, nullptr, &sa);
    EXPECT_EQ(sa.sa_handler, SIG_DFL);
}

}  // namespace

namespace {

// The priority is held to the round-robin policy's range; whether the system grants it is only traced.
TEST(Priority, ClampedAndTraced) {
    FmTestHome h;
    struct Case {
        const char *env;
        int want;
    };
    const Case cases[] = {
        {"1000", sched_get_priority_max(SCHED_RR)},
        {"-5", sched_get_priority_min(SCHED_RR)},
        {nullptr, FM_PRIORITY_DEFAULT},
        {"junk", FM_PRIORITY_DEFAULT},
    };
    set_tlog_level(1);
    for (const Case &c : cases) {
        if (c.env)
            setenv("FM_PROCESS_PRIORITY", c.env, 1);
        else
            unsetenv("FM_PROCESS_PRIORITY");
        tlog_reopen();
        increase_process_priority();
        struct sched_param normal {};
        sched_setscheduler(0, SCHED_OTHER, &normal);  // the test goes on as an ordinary process
        std::string trace = bvtest_read_file(tlog_path());
        std::string want = "SCHED_RR priority " + std::to_string(c.want);
        EXPECT_NE(trace.find(want + "\n"), std::string::npos) << (c.env ? c.env : "unset") << ": " << trace;
        unlink(tlog_path().c_str());
    }
    unsetenv("FM_PROCESS_PRIORITY");
    set_tlog_level(0);
}

}  // namespace
