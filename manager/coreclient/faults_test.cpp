// The fault files: numbering, texts read back by Python's line reader, the companion lock seen by
// lslocks and held by another process, and saves that fail or die halfway.
#include "faults.h"

#include <csignal>
#include <gtest/gtest.h>
#include <cstdio>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml.h"

namespace {

class resgate_faults : public ::testing::Test {
  protected:
    BvTestSysroot root;
    std::string dir;
    void SetUp() override {
        char buf[512];
        ASSERT_NE(0, XMLGetConfPathByHost(buf, sizeof buf));
        dir = buf;
        bvtest_output("mkdir -p '" + dir + "'");
    }
    void TearDown() override { fault_save_hook = nullptr; }
    std::string file(const char *name = "replication_fault") const { return dir + "/" + name; }
    // Python's reading of the file: "<number> <time> <repr of the text>" a line.
    std::vector<std::string> lines(const char *name = "replication_fault") const {
        std::string script =
            "import sys\n"
            "for l in open(sys.argv[1], newline=''):\n"
            "    assert l.endswith('\\n'), repr(l)\n"
            "    n, t, text = l[:-1].split(' ', 2)\n"
            "    print(int(n), int(t), repr(text))\n";
        std::string py = root.sub("/tmp/read_faults.py");
        bvtest_write_file(py, script);
        int rc = -1;
        std::string out = bvtest_run("python3 " + py + " '" + file(name) + "'", &rc);
        EXPECT_EQ(0, rc) << out;
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string l; std::getline(in, l);) v.push_back(l);
        return v;
    }
    // The numbers and texts (times checked apart).
    std::vector<std::string> faults(const char *name = "replication_fault") const {
        std::vector<std::string> v;
        for (const std::string &l : lines(name)) {
            size_t a = l.find(' '), b = l.find(' ', a + 1);
            v.push_back(l.substr(0, a) + l.substr(b));
        }
        return v;
    }
    std::string trace() const { return bvtest_read_file(tlog_path()); }
};

TEST_F(resgate_faults, NumbersTimesAndTexts) {
    time_t before = time(nullptr);
    EXPECT_EQ(0, add_fault_to_log("replication", "first fault of the pair"));
    struct stat st;
    ASSERT_EQ(0, stat(file().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    auto l = lines();
    ASSERT_EQ(1u, l.size());
    long t = strtol(l[0].c_str() + 2, nullptr, 10);
    EXPECT_GE(t, before);
    EXPECT_LE(t, time(nullptr));
    EXPECT_EQ((std::vector<std::string>{"1 'first fault of the pair'"}), faults());

    EXPECT_EQ(0, add_fault_to_log("replication", "second"));
    EXPECT_EQ(0, add_fault_to_log("replication", "third"));
    EXPECT_EQ(0, delete_fault_from_log("replication", 3));
    EXPECT_EQ(0, add_fault_to_log("replication", "third again"));  // the last line's number plus one
    EXPECT_EQ(0, delete_fault_from_log("replication", 1));
    EXPECT_EQ((std::vector<std::string>{"2 'second'", "3 'third again'"}), faults());
    EXPECT_NE(std::string::npos, trace().find("MGT_INFO: remove fault: first fault of the pair"));
    std::string bytes = bvtest_read_file(file());
    EXPECT_EQ(0, delete_fault_from_log("replication", 42));  // not there: the same file
    EXPECT_EQ(bytes, bvtest_read_file(file()));

    // Read back through a manager: the texts whole, blanks and all.
    fault_manager *m = open_fault_manager("replication", 1);
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(2u, m->faults.size());
    EXPECT_EQ("third again", m->faults.back().text);
    EXPECT_EQ(3u, m->faults.back().number);
    close_fault_manager(m, 0);

    // Each category its own file.
    const std::pair<const char *, const char *> cats[] = {{"export/import", "export_fault"},
                                                          {"trespass", "trespass_fault"},
                                                          {"tape library", "tapelibrary_fault"},
                                                          {"server hardware", "hardware_fault"}};
    for (const auto &c : cats) {
        EXPECT_EQ(0, add_fault_to_log(c.first, c.first));
        EXPECT_EQ(std::vector<std::string>{"1 '" + std::string(c.first) + "'"}, faults(c.second));
    }
}

TEST_F(resgate_faults, RefusedArguments) {
    EXPECT_EQ(-1, add_fault_to_log("Replication", "x"));
    EXPECT_EQ(-1, add_fault_to_log("tape  library", "x"));
    EXPECT_EQ(-1, add_fault_to_log(nullptr, "x"));
    EXPECT_EQ(-1, add_fault_to_log("replication", nullptr));
    EXPECT_EQ(-1, delete_fault_from_log(nullptr, 1));
    EXPECT_EQ(-1, delete_fault_from_log("REPLICATION", 1));
    EXPECT_EQ(-1, add_a_fault(nullptr, "x"));
    EXPECT_EQ(-1, remove_a_fault(nullptr, 1));
    close_fault_manager(nullptr, 1);
    EXPECT_NE(std::string::npos, trace().find("MGT_ERROR: cannot open fault log Replication"));
    EXPECT_NE(0, access(file().c_str(), F_OK));
    // No configuration folder: the open fails.
    bvtest_output("rm -rf '" + dir + "'");
    EXPECT_EQ(-1, add_fault_to_log("replication", "x"));
}

TEST_F(resgate_faults, LongAndMultiLineTexts) {
    std::string long_text(700, 'L');
    EXPECT_EQ(0, add_fault_to_log("trespass", long_text.c_str()));
    EXPECT_EQ(0, add_fault_to_log("trespass", "two\nlines\r\nhere"));
    EXPECT_EQ(0, add_fault_to_log("trespass", "after"));
    std::string text = bvtest_read_file(file("trespass_fault"));
    size_t nl = text.find('\n');
    EXPECT_EQ(510u, nl);  // the line with its newline fills 511 bytes
    auto f = faults("trespass_fault");
    ASSERT_EQ(3u, f.size());
    EXPECT_EQ("2 'two lines  here'", f[1]);
    EXPECT_EQ("3 'after'", f[2]);

    // A line written by hand longer than the reader takes is skipped; the others are read.
    std::string hand = "1 5 short\n2 5 " + std::string(FAULT_READ_LINE_MAX + 10, 'x') + "\n3 5 last\n";
    bvtest_write_file(file("trespass_fault"), hand);
    fault_manager *m = open_fault_manager("trespass", 1);
    ASSERT_NE(nullptr, m);
    ASSERT_EQ(2u, m->faults.size());
    EXPECT_EQ("short", m->faults.front().text);
    EXPECT_EQ(3u, m->faults.back().number);
    close_fault_manager(m, 0);
    EXPECT_NE(std::string::npos, trace().find("skipped in " + file("trespass_fault")));
}

TEST_F(resgate_faults, LocksAreNeverWaitedFor) {
    fault_manager *w = open_fault_manager("replication", 0);
    ASSERT_NE(nullptr, w);
    // lslocks shows the companion lock file's lock while the manager is open (an open file
    // description's lock has no owner process, so lslocks names it by its inode).
    struct stat lk;
    ASSERT_EQ(0, stat((dir + "/.replication_fault.lock").c_str(), &lk));
    std::string mine = "OFDLCK WRITE " + std::to_string(lk.st_ino) + "\n";
    std::string locks = bvtest_output("lslocks -n -r -o TYPE,MODE,INODE");
    EXPECT_NE(std::string::npos, ("\n" + locks).find("\n" + mine)) << locks;
    EXPECT_EQ(-1, add_fault_to_log("replication", "while held"));
    EXPECT_EQ(nullptr, open_fault_manager("replication", 1));  // a reader fails too
    EXPECT_EQ(0, add_fault_to_log("trespass", "another category"));
    EXPECT_EQ(0, add_a_fault(w, "by the holder"));
    close_fault_manager(w, 1);
    EXPECT_EQ(std::vector<std::string>{"1 'by the holder'"}, faults());

    // Two readers at once; a writer fails while they read.
    fault_manager *r1 = open_fault_manager("replication", 1);
    fault_manager *r2 = open_fault_manager("replication", 2);
    EXPECT_NE(nullptr, r1);
    EXPECT_NE(nullptr, r2);
    EXPECT_EQ(-1, add_fault_to_log("replication", "x"));
    close_fault_manager(r1, 0);
    close_fault_manager(r2, 0);

    // Another process holding the lock file's lock.
    std::string marker = root.sub("/tmp/python.locked");
    std::string cmd =
        "python3 -c \"import fcntl,sys; f=open(sys.argv[1],'a'); fcntl.lockf(f, fcntl.LOCK_EX); "
        "open(sys.argv[2],'w').close(); sys.stdin.read()\" '" +
        dir + "/.replication_fault.lock' '" + marker + "'";
    FILE *py = popen(cmd.c_str(), "w");
    ASSERT_NE(nullptr, py);
    ASSERT_TRUE(bvtest_eventually([&] { return access(marker.c_str(), F_OK) == 0; }));
    time_t start = time(nullptr);
    EXPECT_EQ(-1, add_fault_to_log("replication", "x"));
    EXPECT_LE(time(nullptr) - start, 1);
    pclose(py);
    EXPECT_EQ(0, add_fault_to_log("replication", "after the other"));
}

TEST_F(resgate_faults, FailedSavesKeepTheOldFile) {
    ASSERT_EQ(0, add_fault_to_log("replication", "kept one"));
    ASSERT_EQ(0, add_fault_to_log("replication", "kept two"));
    const std::string old = bvtest_read_file(file());
    static int failing;
    fault_save_hook = [](int step) { return step == failing ? 1 : 0; };
    for (failing = FAULT_SAVE_CREATE; failing <= FAULT_SAVE_RENAME; ++failing) {
        SCOPED_TRACE(failing);
        EXPECT_EQ(0, add_fault_to_log("replication", "lost"));  // the save is not the call's result
        EXPECT_EQ(old, bvtest_read_file(file()));
    }
    fault_save_hook = nullptr;
    EXPECT_NE(std::string::npos, trace().find("MGT_ERROR: failed to write to " + file()));
    // No temporary file left behind.
    EXPECT_EQ("replication_fault\n", bvtest_output("ls -A '" + dir + "' | grep -v '^\\..*lock$'"));

    // A writer killed between writing the new list and renaming it.
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        fault_save_hook = [](int step) {
            if (step == FAULT_SAVE_RENAME) kill(getpid(), SIGKILL);
            return 0;
        };
        add_fault_to_log("replication", "dies");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(kid, waitpid(kid, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(old, bvtest_read_file(file()));
    // Its lock went with it.
    EXPECT_EQ(0, add_fault_to_log("replication", "next"));
    EXPECT_EQ((std::vector<std::string>{"1 'kept one'", "2 'kept two'", "3 'next'"}), faults());
}

}  // namespace
