// The configuration saver as a program on a private system root, and the transfer's decisions in
// process.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "fake_core.h"
#include "qlnxml.h"
#include "tle_slot_model.h"
#include "tle_xfer.h"

namespace {

// Path of the program under test, supplied by the build as a macro.
const char *kRepostash = REPOSTASH_TOOL;

// The name a configuration must carry to count as this server's own; the tests use "partner" for
// one that does not.
std::string node_name() {
    char node[256];
    EXPECT_EQ(0, getNodeName(node, sizeof node));
    return node;
}

// A stored configuration: this server's (or another's) name, and a repository of the VID when vid > 0.
std::string conf_text(const std::string &name, int vid) {
    std::string t = "<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"" + name + "\">\n";
    if (vid > 0)
        t += "  <TLERepository><VirtualDev id=\"" + std::to_string(vid) +
             "\" name=\"repo\" type=\"15\" firstSector=\"0\" lastSector=\"2047\"/></TLERepository>\n";
    return t + "</Tessel>\n";
}

// What one run of the program left behind. A main that returns -1 shows up as 255, because only
// the low eight bits of an exit status survive.
struct Outcome {
    int status = -1;  // exit status, or -1
    std::string out;
};

// Runs the saver as a child process and compares its exit status, standard output, trace file and
// leftovers in /tmp/.bv. start and finish are separate so that a test can learn the process id,
// which is part of the FIFO name and the expected output; run joins them when the id is not
// needed.
class repostash : public ::testing::Test {
  protected:
    BvTestSysroot root;
    std::string conf;
    // The path is asked for only here, after the root member has been constructed. A zero return
    // means no path was given.
    void SetUp() override {
        char path[512];
        ASSERT_NE(0, XMLGetConfFilename(path, sizeof path));
        conf = path;
    }
    void write_conf(const std::string &text) { bvtest_write_file(conf, text); }
    // Starts the program; before it runs, plant(pid) may prepare the root for that process id.
    pid_t start(std::vector<std::string> args, int *out_fd,
                void (*plant)(const std::string &, pid_t) = nullptr) {
        // out carries the child's standard output. gate holds the child back before exec: the FIFO
        // name contains its process id, known only after fork, so plant needs a moment when the id
        // exists but the program has not started.
        int out[2], gate[2];
        EXPECT_EQ(0, pipe(out));
        EXPECT_EQ(0, pipe(gate));
        // The vector is built before fork and points into args, this function's own copy, so the
        // strings remain valid in the child until execv.
        std::vector<char *> argv{const_cast<char *>(kRepostash)};
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(gate[1]);
            char c;
            // Blocks until the parent writes its byte; a read interrupted by a signal is tried
            // again.
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            execv(argv[0], argv.data());
            // Reached only if exec failed. 127 differs from the 255 the tests expect of the
            // program, and _exit skips the exit handlers and buffered output inherited from the
            // test process.
            _exit(127);
        }
        // The parent must drop its own write end, or the read loop in finish would never see end
        // of file.
        close(out[1]);
        close(gate[0]);
        if (plant) plant(root.path(), pid);
        EXPECT_EQ(1, ::write(gate[1], "g", 1));
        close(gate[1]);
        *out_fd = out[0];
        return pid;
    }
    // Output is drained before waiting, so a child that fills the pipe cannot block for ever while
    // the parent waits for it to exit.
    Outcome finish(pid_t pid, int fd) {
        Outcome r;
        char buf[512];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
        close(fd);
        int st;
        // A child ended by a signal has no exit status and leaves the initial -1.
        if (waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
        return r;
    }
    // plant is a plain function pointer, so only a lambda without captures fits; it is given the
    // root and process id as arguments instead.
    Outcome run(std::vector<std::string> args = {}, void (*plant)(const std::string &, pid_t) = nullptr) {
        int fd;
        pid_t pid = start(args, &fd, plant);
        return finish(pid, fd);
    }
    // Path as the program prints it, without the test root in front. execv keeps the process id,
    // so the id from fork is the one the program sees.
    static std::string fifo_of(pid_t pid) { return "/tmp/.bv/.qsresgate" + std::to_string(pid); }
    // The two messages run together because the program prints no line end after either.
    std::string progress(pid_t pid) {
        return "New IOCTLLib Status thread pipe " + fifo_of(pid) +
               " for save repoBACK from IOCTLLib Status thread";
    }
    // Gives an empty string for an empty folder and for a missing one alike.
    std::string bv_dir_entries() { return bvtest_output("ls -A '" + root.sub("/tmp/.bv") + "' 2>/dev/null"); }
    std::string program_trace() { return bvtest_read_file(root.sub("/var/log/brevan/repostash.trace")); }
};

TEST_F(repostash, AnyArgumentGivesTheUsageAndTouchesNothing) {
    // Removing the folder first lets its absence at the end show that the usage path returns
    // before any FIFO work.
    rmdir(root.sub("/tmp/.bv").c_str());
    write_conf(conf_text("partner", 0));
    for (auto args : std::vector<std::vector<std::string>>{{"x"}, {"x", "y"}, {""}}) {
        Outcome r = run(args);
        EXPECT_EQ(255, r.status);
        EXPECT_EQ("Usage: repostash\n", r.out);
    }
    struct stat st;
    EXPECT_NE(0, lstat(root.sub("/tmp/.bv").c_str(), &st));
}

// Parsing comes before the FIFO is opened, so a failure here must leave the folder empty.
TEST_F(repostash, AConfigurationThatDoesNotParseMakesNoFifo) {
    for (const char *text : {"<Tessel", "not xml at all", ""}) {
        write_conf(text);
        Outcome r = run();
        EXPECT_EQ(255, r.status) << text;
        EXPECT_EQ("Cannot parse " + conf + "\n", r.out);
        EXPECT_EQ("", bv_dir_entries());
    }
    // A missing file gives the same message and status as one that does not parse.
    unlink(conf.c_str());
    Outcome r = run();
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("Cannot parse " + conf + "\n", r.out);
}

TEST_F(repostash, NothingToSaveEndsWellAndSendsNothing) {
    // A core is running and the device node exists, so an empty journal means the program chose to
    // send nothing, not that nobody was there to record it.
    ASSERT_EQ(0, fake_core_start());
    bvtest_write_file(root.sub("/dev/bvdev/kbvconf"), "");
    struct {
        const char *what;
        std::string text;
    } cases[] = {
        {"partner's configuration", conf_text("partner", 7)},
        {"no repository", conf_text(node_name(), 0)},
        {"repository not loaded", conf_text(node_name(), 7)},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_conf(c.text);
        int fd;
        pid_t pid = start({}, &fd);
        Outcome r = finish(pid, fd);
        EXPECT_EQ(0, r.status);
        EXPECT_EQ(progress(pid), r.out);
        EXPECT_EQ("", bv_dir_entries());
    }
    std::vector<fake_core_jrec> j;
    EXPECT_EQ(0, fake_core_journal_read(&j));
    EXPECT_TRUE(j.empty());
    fake_core_stop();
    EXPECT_EQ(std::string::npos, program_trace().find("MGT_ERROR"));
}

// Walks the save one obstacle at a time: no device node, then a node without a core, then a core
// that accepts the set.
TEST_F(repostash, ALoadedRepositoryIsSavedAndARefusedSaveExits255) {
    write_conf(conf_text(node_name(), 9));
    // An empty file named after the VID is enough for the repository to count as loaded; the
    // "repository not loaded" case above lacks it.
    bvtest_write_file(root.sub("/proc/brevan/9"), "");
    Outcome r = run();
    EXPECT_EQ(255, r.status);  // no configuration device
    // Without this text the failure is known to have come before the save command.
    EXPECT_EQ(std::string::npos, program_trace().find("TLE_SAVE_FILE"));
    bvtest_write_file(root.sub("/dev/bvdev/kbvconf"), "");
    // No core to take the save.
    int fd;
    pid_t pid = start({}, &fd);
    r = finish(pid, fd);
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(progress(pid), r.out);
    // The text stops at the minus sign, so any negative result matches.
    EXPECT_NE(std::string::npos, program_trace().find("MGT_ERROR: TLE_SAVE_FILE tleioctl failed, ret = -"));
    EXPECT_EQ("", bv_dir_entries());

    // A core whose emulation keeps the slot: the set is stored with the configuration's instance.
    ASSERT_EQ(0, fake_core_register(100, TleSlotModel::serve));
    // The slot model is given repository 9, the VID written in the configuration.
    TleSlotModel::get().reset({9});
    ASSERT_EQ(0, fake_core_start());
    pid = start({}, &fd);
    r = finish(pid, fd);
    fake_core_stop();
    EXPECT_EQ(0, r.status);
    TleSlot slot = TleSlotModel::get().slot(9);
    ASSERT_TRUE(slot.written);
    EXPECT_STREQ("brevan.conf", slot.name);
    std::string conf_bytes = bvtest_read_file(conf);
    // The set holds one entry here: a 12-byte header, two 4-byte lengths, the 11 characters of
    // "brevan.conf" and the file's bytes. A 300-byte configuration gives 331.
    EXPECT_EQ(12 + 8 + 11 + conf_bytes.size(), slot.data.size());
    // The file's bytes come last in the entry, so the tail of the slot must equal the
    // configuration.
    EXPECT_EQ(conf_bytes, std::string(slot.data.end() - long(conf_bytes.size()), slot.data.end()));
    EXPECT_EQ("", bv_dir_entries());
}

// Both children are started before either is waited for, so their process ids, and hence their
// FIFO names, must differ.
TEST_F(repostash, RunsStartedTogetherUseTheirOwnFifos) {
    write_conf(conf_text("partner", 0));
    int fd1, fd2;
    pid_t p1 = start({}, &fd1), p2 = start({}, &fd2);
    Outcome r1 = finish(p1, fd1), r2 = finish(p2, fd2);
    EXPECT_EQ(0, r1.status);
    EXPECT_EQ(0, r2.status);
    EXPECT_EQ(progress(p1), r1.out);
    EXPECT_EQ(progress(p2), r2.out);
    EXPECT_NE(r1.out, r2.out);
    EXPECT_EQ("", bv_dir_entries());
}

TEST_F(repostash, APlantedLinkOrAForeignFolderIsNotUsed) {
    write_conf(conf_text("partner", 0));
    // A link at the FIFO's own name, to a file that must stay as it is.
    Outcome r = run({}, [](const std::string &root, pid_t pid) {
        bvtest_write_file(root + "/var/victim", "precious\n");
        ASSERT_EQ(0, symlink((root + "/var/victim").c_str(), (root + fifo_of(pid)).c_str()));
    });
    // The refused FIFO does not change the result, which for a partner's configuration is 0.
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("precious\n", bvtest_read_file(root.sub("/var/victim")));
    struct stat st;
    // The planting lambda cannot hand the process id back, so the link's name is recovered from
    // the folder listing.
    std::string left = bv_dir_entries();
    ASSERT_EQ(0u, left.find(".qsresgate")) << left;
    std::string link = root.sub("/tmp/.bv/" + left.substr(0, left.find('\n')));
    // lstat examines the link itself; stat would follow it to the victim file.
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // left where it was: not ours to remove
    unlink(link.c_str());

    // "/tmp/.bv" a link to a folder elsewhere: nothing is made there.
    std::string elsewhere = root.sub("/var/elsewhere");
    bv_mkdirs(elsewhere);
    // rmdir succeeds only on an empty folder, which is why the planted link was removed just
    // before.
    ASSERT_EQ(0, rmdir(root.sub("/tmp/.bv").c_str()));
    ASSERT_EQ(0, symlink(elsewhere.c_str(), root.sub("/tmp/.bv").c_str()));
    r = run();
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", bvtest_output("ls -A '" + elsewhere + "'"));
    unlink(root.sub("/tmp/.bv").c_str());

    // Changing the owner needs root, so for another user this part is skipped and the test can
    // still pass.
    if (geteuid() == 0) {  // as root the folder can be handed to another user
        ASSERT_EQ(0, mkdir(root.sub("/tmp/.bv").c_str(), 0700));
        ASSERT_EQ(0, chown(root.sub("/tmp/.bv").c_str(), 65534, 65534));
        r = run();
        EXPECT_EQ(0, r.status);
        EXPECT_EQ("", bv_dir_entries());
    }
}

// The transfer's decisions, in process.
class repostash_xfer : public ::testing::Test {
  protected:
    BvTestSysroot root;
    // The debug level is a global, so it is put back to keep one test's setting from reaching the
    // next.
    void TearDown() override { resgateDebugLevel = 0; }
    std::string trace() { return bvtest_read_file(tlog_path()); }
    // The caller must release the result with freeTessel. Each call rewrites the same file, but it
    // is parsed at once, so several trees can exist side by side.
    Tessel *tessel(const std::string &name, int vid) {
        std::string path = root.sub("/var/conf.xml");
        bvtest_write_file(path, conf_text(name, vid));
        Tessel *t = readTessel(path.c_str());
        EXPECT_NE(nullptr, t);
        return t;
    }
};

// Repository 5 is marked as loaded and 6 is not. The device node exists, so the results come from
// the path, the tree and the repository rather than from a failed open.
TEST_F(repostash_xfer, SaveDecisionsBeforeAnythingIsPacked) {
    resgateDebugLevel = 3;
    bvtest_write_file(root.sub("/proc/brevan/5"), "");
    bvtest_write_file(root.sub("/dev/bvdev/kbvconf"), "");
    std::string longPath(600, 'p');
    struct {
        const char *what;
        const char *path;
        Tessel *t;
        int want;
        const char *text;
    } cases[] = {
        {"null path", nullptr, tessel(node_name(), 5), -1, nullptr},
        {"path too long", longPath.c_str(), tessel(node_name(), 5), -1, nullptr},
        {"no configuration", "/c", nullptr, -1,
         "Tessel shouldn't be NULL when being saved to the repository"},
        {"partner", "/c", tessel("partner", 5), 0, "Tessel is not local, save nothing to repository"},
        {"no repository", "/c", tessel(node_name(), 0), 0, nullptr},
        {"not loaded", "/c", tessel(node_name(), 6), 0, nullptr},
        {"loaded, nothing to save", "/c", tessel(node_name(), 5), -1, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        tlog_reopen();
        // Each case starts without the previous trace, so a text that is found belongs to that
        // case.
        unlink(tlog_path().c_str());
        EXPECT_EQ(c.want, tleXferFiles(c.path, TLE_XFER_SAVE, c.t, -1));
        if (c.text) {
            EXPECT_NE(std::string::npos, trace().find(c.text));
        }
        freeTessel(c.t);
    }
    // The partner's line is a detail: not written below level 3.
    resgateDebugLevel = 2;
    tlog_reopen();
    unlink(tlog_path().c_str());
    Tessel *p = tessel("partner", 5);
    EXPECT_EQ(0, tleXferFiles("/c", TLE_XFER_SAVE, p, -1));
    EXPECT_EQ(std::string::npos, trace().find("Tessel is not local"));
    freeTessel(p);
}

TEST_F(repostash_xfer, TheDeviceIsOpenedOnlyWhenGivenMinusOne) {
    bvtest_write_file(root.sub("/proc/brevan/5"), "");
    Tessel *t = tessel(node_name(), 5);
    EXPECT_EQ(-1, tleXferFiles("/c", TLE_XFER_SAVE, t, -1));  // no node to open
    // This message serves as a marker for work done after the device step: its absence shows that
    // the transfer stopped at the device, its presence further down that it went on.
    EXPECT_EQ(std::string::npos, trace().find(".sshd doesn't exist."));
    EXPECT_EQ(-1, tleXferFiles("/c", TLE_XFER_RESTORE, nullptr, -1));
    EXPECT_EQ(std::string::npos, trace().find(".sshd doesn't exist."));
    // Any open descriptor will do, since the point is only that the transfer does not try to open
    // the missing node.
    int fd = open("/dev/null", O_RDWR);
    EXPECT_EQ(-1, tleXferFiles("/c", TLE_XFER_RESTORE, nullptr, fd));  // the caller's descriptor
    EXPECT_NE(std::string::npos, trace().find(".sshd doesn't exist."));  // got past the device
    // F_GETFD fails on a closed descriptor, so a 0 here shows that the transfer did not close what
    // it was lent.
    EXPECT_EQ(0, fcntl(fd, F_GETFD) < 0 ? 1 : 0);  // and left open
    close(fd);
    freeTessel(t);
}

}  // namespace
