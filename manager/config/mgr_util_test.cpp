// Module and process control against the fake outside programs in a private home, and on fixture /proc
// trees of a private system root.
#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "fake_core.h"
#include "mgr_spawn.h"
#include "mgr_util.h"

namespace {

// Runs the module control calls, the process lookups and the trace level setter against links to
// one fake tool in a private home's bin. The fixture points BVHOME and MGR_FAKE_LOG into a private
// root, so a tool that a call starts leaves its arguments, folder and environment as one line in a
// log. A test makes its calls, takes the lines with runs(), which also empties the log, and
// compares; lines left untaken show up in the next runs(). Process and kernel module checks read
// files written under the root's /proc. The environment, fork hook and debug level belong to the
// whole process, so they are put back after each test.
const char *kFake = MGR_FAKE_TOOL;

// Sets an environment value for the life of the object, then puts the old one back.
class EnvValue {
  public:
    // The old value is copied because the setenv below may invalidate the pointer from getenv. A
    // null value removes the variable, which is not the same as setting it empty. Only the pointer
    // of name is kept, so the name must outlive the object.
    EnvValue(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Objects on one name must end in reverse order, as nested scopes do. A case that sets
    // BVPRODDIR inside a test thus falls back to the fixture's unset state, and the fixture's own
    // object then restores what the runner had.
    ~EnvValue() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char *name_;
    std::string old_;
    // Tells an unset variable from one set to the empty string, since old_ is empty for both.
    bool had_ = false;
};

class mgr_util : public ::testing::Test {
  protected:
    // Must stay the first member: home and log are built from it, and the environment values from
    // those. Destruction runs backwards, so the environment is restored before the root goes.
    BvTestSysroot root;
    std::string home = root.sub("/opt/home");
    std::string log = root.sub("/fake.log");
    EnvValue homeEnv{"BVHOME", home.c_str()};
    EnvValue logEnv{"MGR_FAKE_LOG", log.c_str()};
    // Unset, so that a setting of whoever runs the tests cannot change the program name, the
    // agent's answer or the community.
    EnvValue prodEnv{"BVPRODDIR", nullptr};
    EnvValue answerEnv{"MGR_FAKE_SNMP_ANSWER", nullptr};
    EnvValue communityEnv{"BVSNMPCOMMUNITY", nullptr};

    void SetUp() override {
        bv_mkdirs(home + "/bin");
        for (const char *name : {"brevan", "brevanio", "brevanoptions", "brevan_test", "snmpget"})
            install(name);
    }
    // Runs after a failed assertion too, so a failing fork or a raised level does not reach the
    // next test.
    void TearDown() override {
        mgr_spawn_set_fork(nullptr);
        bvnmgrDebugLevel = 0;
    }
    void install(const char *name) { ASSERT_EQ(0, symlink(kFake, (home + "/bin/" + name).c_str())); }
    void write(const std::string &rel, const std::string &text) { bvtest_write_file(root.sub(rel), text); }
    // The runs the fakes logged since the last call, one line each.
    std::vector<std::string> runs() {
        std::vector<std::string> out;
        std::istringstream in(bvtest_read_file(log));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        // Removing the log is what limits the next call to later runs.
        unlink(log.c_str());
        return out;
    }
    // The 6 skips "argv=[", and the text ends at the first closing bracket. The line must hold an
    // argv field, and the arguments compared must hold no such bracket.
    std::string argv_of(const std::string &run) {
        size_t a = run.find("argv=[") + 6;
        return run.substr(a, run.find(']', a) - a);
    }
    // The leading blank keeps a name from matching the tail of a longer one, and the 3 covers that
    // blank, the equals sign and the bracket. An absent field gives "?", which a caller can tell
    // from an empty value.
    std::string field(const std::string &run, const std::string &name) {
        size_t a = run.find(" " + name + "=[");
        if (a == std::string::npos) return "?";
        a += name.size() + 3;
        return run.substr(a, run.find(']', a) - a);
    }
    std::string trace() { return bvtest_read_file(tlog_path()); }
    // A process of the fixture /proc: its status names it, its command line is cmdline.
    void process(int pid, const std::string &name, const std::string &cmdline = "") {
        std::string dir = "/proc/" + std::to_string(pid);
        write(dir + "/status", "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\n");
        // In /proc each argument ends with a NUL, so the default command line is the name followed
        // by one NUL.
        write(dir + "/cmdline", cmdline.empty() ? name + std::string(1, '\0') : cmdline);
    }
};

// The order is the script's, not that of the bits: mask 0x7 gives auth, server and log, although
// tgt stands before log here.
const char *kAllWordsInScriptOrder =
    "auth server tgt log comm nas snmpd fm sm iscsi tle bvtop iptrunking bmr callhome rozadi ndmp tleupcall";

TEST_F(mgr_util, ControlScriptGetsTheWordsOfTheMaskInItsOrder) {
    // Each word is put in front of the earlier ones: "auth", then "server auth", then "tgt server
    // auth".
    std::string reversed;
    {
        std::istringstream in(kAllWordsInScriptOrder);
        for (std::string w; in >> w;) reversed = reversed.empty() ? w : w + " " + reversed;
    }
    // Stop takes the words backwards, while start and status keep the order, so TLE and FM
    // together come out as "fm tle". Bits without a word add no argument, which leaves the third
    // case with the bare action.
    struct {
        const char *action;
        int mask;
        std::string argv;
    } cases[] = {
        {"stop", 0x7, "brevan stop log server auth"},
        {"start", 0x7, "brevan start auth server log"},
        {"start", MGR_MODULE_QSHBA | MGR_MODULE_KQLNBASE | MGR_MODULE_IO_CORE, "brevan start"},
        {"stop", 0, "brevan stop"},
        {"start", -1, std::string("brevan start ") + kAllWordsInScriptOrder},
        {"stop", 0x1ffffff, "brevan stop " + reversed},
        {"status", MGR_MODULE_TLE | MGR_MODULE_FM, "brevan status fm tle"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.argv);
        // The two cases with mask 0x7 go through the wrappers start_modules and stop_modules; the
        // log shows that they build the same command line as exec_modules.
        if (strcmp(c.action, "start") == 0 && c.mask == 0x7)
            start_modules(c.mask);
        else if (strcmp(c.action, "stop") == 0 && c.mask == 0x7)
            stop_modules(c.mask);
        else
            EXPECT_EQ(0, exec_modules(c.action, c.mask));
        auto r = runs();
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ(c.argv, argv_of(r[0]));
        EXPECT_EQ(home + "/bin", field(r[0], "cwd"));
        EXPECT_EQ(root.path(), field(r[0], "BVROOT"));
    }
    EXPECT_STREQ("ndmp", mgr_module_word(MGR_MODULE_NDMP));
    EXPECT_EQ(nullptr, mgr_module_word(MGR_MODULE_IO_CORE));
    // Only a single bit has a word; two bits at once give null even though each has one.
    EXPECT_EQ(nullptr, mgr_module_word(0x3));
}

// Blocked signals and ignored dispositions survive an exec, so the caller's would reach the tool
// unless the child resets them first. With SIGCHLD ignored the kernel also reaps the child by
// itself, and a wait for it fails with ECHILD.
TEST_F(mgr_util, ChildStartsWithDefaultSigchldAndNothingBlocked) {
    // A caller that ignores SIGCHLD (its children reaped for it) and blocks signals of its own.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ASSERT_EQ(0, sigaction(SIGCHLD, &ign, &old));
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(0, pthread_sigmask(SIG_BLOCK, &block, &oldMask));
    int rc = exec_modules("start", MGR_MODULE_LOG);
    int opt = set_option("a", "b");
    // The caller's state is restored before the first check, so a failed assertion cannot leave
    // signals blocked for later tests.
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(0, rc);  // no child left to wait for counts as done
    EXPECT_EQ(0, opt);
    auto r = runs();
    ASSERT_EQ(2u, r.size());
    for (auto &run : r) {
        EXPECT_EQ("0000000000000000", field(run, "SigBlk")) << run;
        unsigned long long ignored = strtoull(field(run, "SigIgn").c_str(), nullptr, 16);
        // Signal n is bit n - 1 of the mask: where SIGCHLD is 17, the bit tested is 0x10000.
        EXPECT_EQ(0u, ignored & (1ull << (SIGCHLD - 1))) << run;
    }
}

TEST_F(mgr_util, ProductNameMustNameAProgramOfTheHomesBin) {
    // A copy of the fake outside the home, which a path in the setting could otherwise reach.
    ASSERT_EQ(0, symlink(kFake, root.sub("/opt/x").c_str()));
    // A second valid name in bin. Its case expects "brevan" as the first word all the same, so the
    // setting chooses the program file and not the name it is started under.
    ASSERT_EQ(0, symlink(kFake, (home + "/bin/other").c_str()));
    struct {
        const char *prod;
        int want;
        const char *argv;  // null: nothing started
    } cases[] = {
        {"../x", -1, nullptr},
        {"../../x", -1, nullptr},
        {"/opt/x", -1, nullptr},
        {".", -1, nullptr},
        {"..", -1, nullptr},
        {"missing", -1, nullptr},
        {"other", 0, "brevan start auth"},
        {"", 0, "brevan start auth"},  // empty: the default "brevan"
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.prod);
        // Lives for one pass, so a case does not inherit the name of the one before.
        EnvValue prod("BVPRODDIR", c.prod);
        EXPECT_EQ(c.want, exec_modules("start", MGR_MODULE_AUTH));
        auto r = runs();
        if (c.argv == nullptr) {
            EXPECT_TRUE(r.empty());
        } else {
            ASSERT_EQ(1u, r.size());
            EXPECT_EQ(c.argv, argv_of(r[0]));
        }
    }
    // Errno 2 is ENOENT.
    EXPECT_NE(std::string::npos, trace().find("stat errno = 2"));
}

// Takes the place of fork through the hook. It sets errno as fork does, because the callers trace
// that number.
pid_t failingFork() {
    errno = EAGAIN;
    return -1;
}
std::atomic<int> forksLeft{0};
// The test reads the value before the decrement: with forksLeft at 1 the first call sees 1 and
// forks, the second sees 0 and fails. Set the counter before installing the hook.
pid_t forkThenFail() {
    if (forksLeft-- > 0) return fork();
    errno = EAGAIN;
    return -1;
}

// Three situations are told apart by the log: both steps run, the stop cannot fork and so the
// start is not tried, and the stop runs but the start cannot fork.
TEST_F(mgr_util, RestartStartsOnlyAfterAStopThatRan) {
    EXPECT_EQ(0, restart_modules(MGR_MODULE_LOG | MGR_MODULE_COMM));
    auto r = runs();
    ASSERT_EQ(2u, r.size());
    EXPECT_EQ("brevan stop comm log", argv_of(r[0]));
    EXPECT_EQ("brevan start log comm", argv_of(r[1]));

    mgr_spawn_set_fork(failingFork);
    EXPECT_EQ(-1, restart_modules(MGR_MODULE_LOG));
    EXPECT_TRUE(runs().empty());
    // EAGAIN is 11 on Linux.
    EXPECT_NE(std::string::npos, trace().find("fork errno = 11"));

    // The stop runs, the start cannot be started: the start's answer.
    forksLeft = 1;
    mgr_spawn_set_fork(forkThenFail);
    EXPECT_EQ(-1, restart_modules(MGR_MODULE_LOG));
    r = runs();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("brevan stop log", argv_of(r[0]));
}

TEST_F(mgr_util, CoreRestartAndOptionToolRunWithTheirArguments) {
    EXPECT_EQ(0, restart_zavivu());
    EXPECT_EQ(0, set_option("tapeCompression", "on"));
    EXPECT_EQ(0, set_option(nullptr, "x y"));
    auto r = runs();
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ("brevanio restart -f", argv_of(r[0]));
    EXPECT_EQ("brevanoptions tapeCompression on", argv_of(r[1]));
    // The null name is passed as an empty argument rather than dropped, which shows as two blanks
    // in a row.
    EXPECT_EQ("brevanoptions  x y", argv_of(r[2]));
    for (auto &run : r) EXPECT_EQ(home + "/bin", field(run, "cwd"));

    // A child whose program cannot run exits 1, which is not the caller's failure.
    unlink((home + "/bin/brevanio").c_str());
    bvtest_write_file(home + "/bin/brevanio", "not a program\n");
    // The file exists but has no execute bit, so exec in the child fails with EACCES (13), even
    // for root.
    chmod((home + "/bin/brevanio").c_str(), 0644);
    EXPECT_EQ(0, restart_zavivu());
    EXPECT_NE(std::string::npos, trace().find("execl errno = 13"));

    mgr_spawn_set_fork(failingFork);
    EXPECT_EQ(-1, restart_zavivu());
    // set_option tells its failures apart, -2 for no child and -1 for a missing program, while
    // restart_zavivu answers -1 to both.
    EXPECT_EQ(-2, set_option("a", "b"));
    mgr_spawn_set_fork(nullptr);

    unlink((home + "/bin/brevanio").c_str());
    unlink((home + "/bin/brevanoptions").c_str());
    EXPECT_EQ(-1, restart_zavivu());
    EXPECT_EQ(-1, set_option("a", "b"));
    EXPECT_TRUE(runs().empty());
}

TEST_F(mgr_util, AQuietRunTellsHowTheToolEndedAndShowsNothing) {
    // Failed covers a nonzero exit and death by a signal alike. NotRun is kept for a tool that
    // never began: no execute bit, no file, or no child.
    struct {
        const char *name, *body;
        mode_t mode;
        MgrRun want;
    } cases[] = {
        {"ok", "#!/bin/sh\necho out\necho err >&2\nexit 0\n", 0755, MgrRun::Ok},
        {"exits3", "#!/bin/sh\necho out\nexit 3\n", 0755, MgrRun::Failed},
        {"killed", "#!/bin/sh\nkill -9 $$\n", 0755, MgrRun::Failed},
        {"notprogram", "#!/bin/sh\nexit 0\n", 0644, MgrRun::NotRun},
        {"missing", nullptr, 0, MgrRun::NotRun},
    };
    std::string shown = root.sub("/shown");
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = home + "/bin/" + c.name;
        if (c.body) {
            bvtest_write_file(path, c.body);
            ASSERT_EQ(0, chmod(path.c_str(), c.mode));
        }
        // The caller's standard output and error see nothing of the tool.
        fflush(stdout);
        // Text still buffered would otherwise be written to the file after the switch and break
        // the check that it is empty.
        fflush(stderr);
        int out = dup(STDOUT_FILENO), err = dup(STDERR_FILENO);
        int to = open(shown.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(to, STDOUT_FILENO);
        dup2(to, STDERR_FILENO);
        MgrRun got = mgr_run_quiet(path.c_str(), {c.name, "an argument"});
        // Put back before the checks, so that their messages reach the real output.
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        for (int fd : {out, err, to}) close(fd);
        EXPECT_EQ(int(c.want), int(got));
        EXPECT_EQ("", bvtest_read_file(shown));
    }
    mgr_spawn_set_fork(failingFork);
    // The script "ok" is still there from the first case, so only the fork can be the reason it
    // did not run.
    EXPECT_EQ(int(MgrRun::NotRun), int(mgr_run_quiet((home + "/bin/ok").c_str(), {"ok"})));
}

TEST_F(mgr_util, TheWaitLineAndTheEchoFollowTheLevel) {
    struct {
        int level;
        bool wait, echo;
    } cases[] = {{1, false, false}, {2, true, false}, {3, true, true}};
    for (auto &c : cases) {
        tlog_reopen();
        // Removed for each level, so that a line traced at one level cannot satisfy the check of
        // another.
        unlink(tlog_path().c_str());
        bvnmgrDebugLevel = c.level;
        EXPECT_EQ(0, exec_modules("start", MGR_MODULE_NAS));
        std::string t = trace();
        EXPECT_EQ(c.wait, t.find("waiting for SIGCHLD signal") != std::string::npos) << c.level;
        EXPECT_EQ(c.echo, t.find("brevan start nas") != std::string::npos) << c.level;
    }
}

// The module list stays the same throughout, so the change from 0 to 1 and back can only come from
// the fake core. The last check is the reverse: the kqlnbase bit holds from the list while the
// core is stopped.
TEST_F(mgr_util, IoCoreBitIsTrueWhileTheRecordingCoreServesTheRoot) {
    write("/proc/modules", "kqlnbase 16384 0 - Live 0x0\n");
    EXPECT_EQ(0, is_module_running(0x208000));
    ASSERT_EQ(0, fake_core_start());
    EXPECT_EQ(1, is_module_running(0x208000));
    fake_core_stop();
    EXPECT_EQ(0, is_module_running(0x208000));
    EXPECT_EQ(1, is_module_running(MGR_MODULE_KQLNBASE));
}

TEST_F(mgr_util, ProcessLookupWalksTheRootsProc) {
    process(1, "init");
    process(42, "brevanlog");
    process(43, "brevanlogx");
    // The length is given because a plain literal would end at its first NUL: 18 characters, a
    // NUL, 7 and a NUL make 27. For "-d" the sum is 18 + 1 + 2 + 1 = 22.
    process(100, "pairwatch", std::string("/usr/bin/pairwatch\0--check\0", 27));
    process(200, "pairwatch", std::string("/usr/bin/pairwatch\0-d\0", 22));
    write("/proc/7/cmdline", "no status here");  // a process gone meanwhile
    write("/proc/77", "a file, not a process");
    write("/proc/self/status", "Name:\tcallhome\n");  // not a number
    struct {
        const char *name;
        int want;
    } cases[] = {{"init", 1}, {"brevanlog", 42}, {"brevanlo", 0}, {"callhome", 0}, {"", 0}, {nullptr, 0}};
    // The whole name must match: "brevanlo" finds neither brevanlog nor brevanlogx. 0 means that
    // no process has the name, as it does for an empty or null one.
    for (auto &c : cases) EXPECT_EQ(c.want, pid_of(c.name)) << (c.name ? c.name : "null");

    // A process is passed over when its command line contains either text, anywhere: "/usr/bin"
    // rules out both. A null or empty text rules out nothing. The -2 is only this table's mark for
    // "either of the two".
    struct {
        const char *ex1, *ex2;
        int want;
    } excl[] = {{"--check", nullptr, 200}, {nullptr, "--check", 200}, {"-d", "--check", 0},
                {"/usr/bin", nullptr, 0},  {"absent", "", -2},        {nullptr, nullptr, -2}};
    for (auto &c : excl) {
        int got = pid_of2("pairwatch", c.ex1, c.ex2);
        if (c.want == -2)
            EXPECT_TRUE(got == 100 || got == 200) << got;  // either qualifies; the walk order decides
        else
            EXPECT_EQ(c.want, got) << (c.ex1 ? c.ex1 : "null") << " " << (c.ex2 ? c.ex2 : "null");
    }

    // A status without its name field ends the walk.
    write("/proc/300/status", "State:\tS\n");
    // A name that no process has makes the walk go as far as it can: 0 would mean it passed over
    // process 300, and -1 shows that it stopped there.
    EXPECT_EQ(-1, pid_of("nothing-by-this-name"));
    bvtest_run("rm -rf '" + root.sub("/proc") + "'");
    EXPECT_EQ(-1, pid_of("init"));
    EXPECT_NE(std::string::npos, trace().find("opendir errno = 2"));
}

TEST_F(mgr_util, RunningAndFailedMasksFromProcAndTheAgent) {
    write("/proc/modules", "kqlnbase 16384 0 - Live 0x0\n");
    process(10, "brevanlog");
    process(11, "brevancomm");
    process(12, "brevansnmpd");
    process(13, "pairwatch");
    // The bits that fail in the first fixture whatever the agent answers. 0x1 and 0x2 leave the
    // set further down, once pellwick and dudizid are present.
    const int always_failed = 0x1 | 0x2 | 0x20 | 0x800 | 0x80000 | 0x100000 | 0x400000 | 0x1000000;
    EXPECT_EQ(0x4 | 0x8 | 0x200 | 0x400, get_running_modules());
    EXPECT_EQ(always_failed, get_failed_modules());
    {
        // Another vendor's agent on the port: the product's agent counts as failed though its process runs.
        EnvValue answer("MGR_FAKE_SNMP_ANSWER", "system.sysObjectID.0 = OID: enterprises.8072.3.2.10");
        EXPECT_EQ(0x4 | 0x8 | 0x400, get_running_modules());
        EXPECT_EQ(always_failed | 0x200, get_failed_modules());
    }
    {
        EnvValue answer("MGR_FAKE_SNMP_ANSWER", "Timeout: No Response from 127.0.0.1.");
        // An agent that gives no identity is not the same as a foreign one: neither mask can be
        // told, so both calls answer -10.
        EXPECT_EQ(-10, get_running_modules());
        EXPECT_EQ(-10, get_failed_modules());
    }
    process(1, "pellwick");
    write("/proc/modules", "dudizid 16384 0 - Live 0x0\n");
    EXPECT_EQ(0x20 | 0x800 | 0x80000 | 0x100000 | 0x400000 | 0x1000000, get_failed_modules());
    // Drops the agent queries logged so far, so that the empty log below speaks for the last call
    // alone.
    runs();
    unlink(root.sub("/proc/12/status").c_str());  // the agent's process is gone: not asked
    EXPECT_EQ(0x20 | 0x200 | 0x800 | 0x80000 | 0x100000 | 0x400000 | 0x1000000, get_failed_modules());
    EXPECT_TRUE(runs().empty());

    unlink(root.sub("/proc/modules").c_str());
    EXPECT_EQ(-3, get_failed_modules());
    EXPECT_EQ(0x4 | 0x8 | 0x400, get_running_modules());  // the kernel module is not one of its checks
    bvtest_run("rm -rf '" + root.sub("/proc") + "'");
    write("/proc/5/status", "no name field\n");
    // The module list is missing as well, yet the answer is -1 and not the -3 above, so the failed
    // process walk takes precedence.
    EXPECT_EQ(-1, get_failed_modules());
    EXPECT_EQ(-4, get_running_modules());
}

TEST_F(mgr_util, AgentIdentityIsAskedWithTheCommunityInAPrivateFile) {
    // 1 is the product's identity, 0 another one in the same numeric form, and -1 a reply that
    // cannot be read as an identity, such as one with MIB names.
    struct {
        const char *answer;  // null: the fake's default, the product's identity
        int want;
        const char *text;  // the trace line of a failure
    } cases[] = {
        {nullptr, 1, nullptr},
        {"system.sysObjectID.0 = OID: enterprises.48213.5.10", 1, nullptr},
        {"system.sysObjectID.0 = OID: enterprises.8072.3.2.10", 0, nullptr},
        {"system.sysObjectID.0 = OID: enterprises.brevan.5.100", 0, nullptr},
        {"SNMPv2-MIB::sysObjectID.0 = OID: NET-SNMP-MIB::netSnmpAgentOIDs.10", -1,
         "ERROR: SNMPv2-MIB::sysObjectID.0 = OID: NET-SNMP-MIB::netSnmpAgentOIDs.10"},
        {"", -1, "cannot read result from "},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.answer ? c.answer : "default");
        EnvValue answer("MGR_FAKE_SNMP_ANSWER", c.answer);
        EXPECT_EQ(c.want, is_brevan_snmpd());
        auto r = runs();
        ASSERT_EQ(1u, r.size());
        EXPECT_EQ("snmpget 127.0.0.1 .1.3.6.1.2.1.1.2.0", argv_of(r[0]));
        EXPECT_EQ("public", field(r[0], "community"));
        EXPECT_EQ(home + "/bin", field(r[0], "cwd"));
        if (c.text) {
            EXPECT_NE(std::string::npos, trace().find(c.text));
        }
    }

    EnvValue community("BVSNMPCOMMUNITY", "n0t-public");
    // A search path set by the caller must not lead the tool away from the private file; the
    // community it reports below shows that the file was used.
    EnvValue outer("SNMPCONFPATH", "/somewhere/else");
    EXPECT_EQ(1, is_brevan_snmpd());
    auto r = runs();
    ASSERT_EQ(1u, r.size());
    EXPECT_EQ("n0t-public", field(r[0], "community"));
    // Other users can read a command line through /proc, so the community must not appear there.
    EXPECT_EQ(std::string::npos, argv_of(r[0]).find("n0t-public"));
    std::string conf = field(r[0], "conf");
    EXPECT_EQ(0u, conf.find(root.sub("/tmp/"))) << conf;
    struct stat st;
    EXPECT_NE(0, lstat(conf.c_str(), &st));  // the file is gone, and its folder
    EXPECT_NE(0, lstat(conf.substr(0, conf.rfind('/')).c_str(), &st));
    EXPECT_EQ("", bvtest_output("ls -A '" + root.sub("/tmp") + "' | grep snmp"));
    EXPECT_EQ(std::string::npos, trace().find("n0t-public"));

    {
        // A line break would let the value add a second directive to the configuration file, so
        // the call fails before the tool is started.
        EnvValue bad("BVSNMPCOMMUNITY", "x\ndefVersion 1");
        EXPECT_EQ(-1, is_brevan_snmpd());
        EXPECT_TRUE(runs().empty());
    }
    unlink((home + "/bin/snmpget").c_str());
    EXPECT_EQ(-1, is_brevan_snmpd());
    EXPECT_NE(std::string::npos, trace().find("cannot execute " + home + "/bin/snmpget"));
    // The path that fails early has to remove its temporary folder too.
    EXPECT_EQ("", bvtest_output("ls -A '" + root.sub("/tmp") + "' | grep snmp"));
}

class mgr_util_fifo : public mgr_util {
  protected:
    std::string fifo = root.sub("/tmp/.zavivucntl");
    // Everything the control FIFO holds now, read without waiting.
    std::string drain(int fd) {
        std::string got;
        char buf[256];
        // The descriptor must be non-blocking: an empty FIFO then gives 0 without a writer or -1
        // with one, and both end the loop.
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
        return got;
    }
};

TEST_F(mgr_util_fifo, TraceLevelsGoToTheCoreAndTheFibreChannelTool) {
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Opened before any writing, because a non-blocking open for writing fails with ENXIO while
    // nobody reads.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The values lie on both sides of each range: core takes 0 to 3, the Fibre Channel tool 1 to
    // 7, tle 0 and 1. Each is judged alone, so the last case drops tle 5 but still sends "debug=3"
    // and runs the tool.
    struct {
        int core, fc, tle;
        std::string lines, tool;  // tool: "" when brevan_test is not run
    } cases[] = {
        {2, 3, 1, "debug=2\ntledebug=1\n", "brevan_test fc-debug3"},
        {4, 0, 2, "", ""},
        {-1, 8, -1, "", ""},
        {0, 7, 0, "debug=0\ntledebug=0\n", "brevan_test fc-debug7"},
        {3, 1, 5, "debug=3\n", "brevan_test fc-debug1"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.core) + " " + std::to_string(c.fc) + " " + std::to_string(c.tle));
        MGR_UTIL_setDebugLevel(c.core, c.fc, c.tle);
        EXPECT_EQ(c.lines, drain(reader));
        auto r = runs();
        if (c.tool.empty()) {
            EXPECT_TRUE(r.empty());
        } else {
            ASSERT_EQ(1u, r.size());
            EXPECT_EQ(c.tool, argv_of(r[0]));
            EXPECT_EQ(home + "/bin", field(r[0], "cwd"));
        }
    }
    close(reader);
}

TEST_F(mgr_util_fifo, NoReaderOrAPlantedFileNeitherHangsNorIsWritten) {
    // A FIFO nobody reads: the lines are written without waiting and lost.
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // Coming back at all is the check here.
    MGR_UTIL_setDebugLevel(1, 0, 1);
    unlink(fifo.c_str());

    std::string target = root.sub("/var/victim");
    bvtest_write_file(target, "precious\n");
    struct {
        const char *what;
        // A lambda becomes a plain function pointer only when it captures nothing, so both paths
        // are passed in.
        void (*plant)(const std::string &fifo, const std::string &target);
    } plants[] = {
        {"regular file",
         [](const std::string &f, const std::string &) { bvtest_write_file(f, "precious\n"); }},
        {"link to a file",
         [](const std::string &f, const std::string &t) { ASSERT_EQ(0, symlink(t.c_str(), f.c_str())); }},
        {"FIFO others may write",
         [](const std::string &f, const std::string &) {
             ASSERT_EQ(0, mkfifo(f.c_str(), 0600));
             // mkfifo applies the umask, and 022 would turn 0622 into 0600; chmod sets the mode as
             // given.
             ASSERT_EQ(0, chmod(f.c_str(), 0622));
         }},
        {"nothing", [](const std::string &, const std::string &) {}},
    };
    for (auto &p : plants) {
        SCOPED_TRACE(p.what);
        p.plant(fifo, target);
        int reader = -1;
        struct stat st;
        // lstat does not follow a link, so only a real FIFO gets a reader. With one open, a
        // refused write cannot be mistaken for a lost one.
        if (lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
            reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        MGR_UTIL_setDebugLevel(2, 0, 1);
        EXPECT_EQ("precious\n", bvtest_read_file(target));
        // This also catches the case with nothing planted: a regular file made by the call would
        // not hold this text.
        if (lstat(fifo.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            EXPECT_EQ("precious\n", bvtest_read_file(fifo));
        }
        if (reader >= 0) {
            EXPECT_EQ("", drain(reader));
            close(reader);
        }
        unlink(fifo.c_str());
    }
}

}  // namespace
