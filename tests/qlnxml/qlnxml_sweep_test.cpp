// Fault sweep of the configuration files: a save of every file kind (one replacement each, the stored
// configuration from an old version to a new one, the others from absent to new) with the k-th
// replacement failed at each step in each kind of fault, or the writer killed there. After each case
// every file is absent, its old bytes or its new ones, read by Python's ElementTree against the dump
// of that version (tests/checkers/confxml_etree_check.py); no temporary file is left except by a
// killed writer, and the next save succeeds and cleans up.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bv_sysroot.h"
#include "bvtest_sweep.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml_fixture.h"

using namespace qlnxml;
using namespace qlnxml_test;

namespace {

struct FileOf {
    FileKind kind;
    const char *name;
};
const FileOf kFiles[] = {{FileKind::Tessel, "brevan.conf"},
                         {FileKind::Dynamic, "brevan.dat"},
                         {FileKind::NASConfig, "nas.conf"},
                         {FileKind::WindowsClientList, "nasuser.conf"}};

struct SweepKind {
    const char *name;
    WriteStep step;
    Fault fault;
};
const SweepKind kKinds[] = {
    {"create", WriteStep::Create, Fault::Fail},          {"write-short", WriteStep::Write, Fault::ShortWrite},
    {"write-nospace", WriteStep::Write, Fault::NoSpace}, {"write", WriteStep::Write, Fault::Fail},
    {"fsync", WriteStep::Fsync, Fault::Fail},            {"close", WriteStep::Close, Fault::Fail},
    {"rename", WriteStep::Rename, Fault::Fail},          {"dirfsync", WriteStep::DirFsync, Fault::Fail},
    {"kill-create", WriteStep::Create, Fault::Kill},     {"kill-write", WriteStep::Write, Fault::Kill},
    {"kill-fsync", WriteStep::Fsync, Fault::Kill},       {"kill-close", WriteStep::Close, Fault::Kill},
    {"kill-rename", WriteStep::Rename, Fault::Kill},     {"kill-dirfsync", WriteStep::DirFsync, Fault::Kill},
    {"kill-done", WriteStep::Done, Fault::Kill},
};

class qlnxml_Sweep : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = root_.sub("/cfg");
        ref_ = root_.sub("/ref");
        ASSERT_EQ(bv_mkdirs(dir_), 0);
        ASSERT_EQ(bv_mkdirs(ref_), 0);
        // The versions each file may hold, with the dumps the configuration library read from them.
        for (const FileOf &f : kFiles) {
            std::string n = ref_ + "/" + f.name;
            void *doc = fullDocument(f.kind);
            ASSERT_EQ(writeDocumentFile(f.kind, doc, "test", n.c_str()), 0);
            freeDoc(f.kind, doc);
            dump(n);
            newBytes_.push_back(bvtest_read_file(n));
            oldBytes_.push_back("");
        }
        std::string old = ref_ + "/old-brevan.conf";
        void *doc = fullDocument(FileKind::Tessel, true);
        ASSERT_EQ(writeDocumentFile(FileKind::Tessel, doc, "test", old.c_str()), 0);
        freeDoc(FileKind::Tessel, doc);
        dump(old);
        oldBytes_[0] = bvtest_read_file(old);
        ASSERT_NE(oldBytes_[0], newBytes_[0]);
    }
    void TearDown() override { clearWriteFault(); }

    void dump(const std::string &file) {
        int rc = -1;
        std::string out = bvtest_run(bvtest_binary_dir() + "/tools/confxml/confxml dump " + file + " > " + file +
                                         ".json",
                                     &rc);
        ASSERT_EQ(rc, 0) << out;
    }
    // The starting state: the stored configuration's old version, no other file.
    void start() {
        bvtest_run("rm -rf " + dir_ + " && mkdir -p " + dir_);
        bvtest_write_file(dir_ + "/brevan.conf", oldBytes_[0]);
    }
    // The scenario: every kind saved in turn, stopping at the first failure.
    int save() {
        for (const FileOf &f : kFiles) {
            void *doc = fullDocument(f.kind);
            int rc = writeDocumentFile(f.kind, doc, "test", (dir_ + "/" + f.name).c_str());
            freeDoc(f.kind, doc);
            if (rc != 0) return rc;
        }
        return 0;
    }
    // Which version the file holds: "absent", "old", "new" or "other"; with `read`, also read by the
    // independent reader against that version's dump.
    std::string version(size_t i, bool read) {
        std::string path = dir_ + "/" + kFiles[i].name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) return "absent";
        std::string bytes = bvtest_read_file(path);
        std::string v = bytes == newBytes_[i] ? "new" : i == 0 && bytes == oldBytes_[0] ? "old" : "other";
        if (!read || v == "other") return v;
        std::string dump = v == "new" ? ref_ + "/" + kFiles[i].name + ".json" : ref_ + "/old-brevan.conf.json";
        int rc = -1;
        std::string out = bvtest_run(
            "python3 " + bvtest_source_dir() + "/tests/checkers/confxml_etree_check.py " + path + " " + dump, &rc);
        return rc == 0 ? v : "unreadable: " + out;
    }

    BvTestSysroot root_;
    std::string dir_, ref_;
    std::vector<std::string> oldBytes_, newBytes_;
};

TEST_F(qlnxml_Sweep, EveryFailedReplacementLeavesEachFileOldOrNew) {
    start();
    countWriteFaults();
    ASSERT_EQ(save(), 0);
    const int n = writeFaultSeen();
    clearWriteFault();
    ASSERT_EQ(n, 4);
    printf("configuration save: each of %zu kinds N=%d\n", std::size(kKinds), n);
    for (const SweepKind &kind : kKinds) {
        bool kill = kind.fault == Fault::Kill;
        for (int k : bvtest_sweep_ks(kind.name, n)) {
            std::string name = bvtest_sweep_name("configuration save", kind.name, k);
            start();
            int rc = 0;
            if (kill) {
                pid_t child = fork();
                ASSERT_GE(child, 0);
                if (child == 0) {
                    injectWriteFaultAfter(k - 1, kind.step, kind.fault);
                    save();
                    _exit(0);
                }
                int status = 0;
                ASSERT_EQ(waitpid(child, &status, 0), child);
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << name << ": not killed";
            } else {
                injectWriteFaultAfter(k - 1, kind.step, kind.fault);
                rc = save();
                clearWriteFault();
                EXPECT_NE(rc, 0) << name << ": the failure was not answered";
            }
            // Before the k-th file: new; after it: as they started; the k-th: old (or absent) or new.
            for (size_t i = 0; i < std::size(kFiles); ++i) {
                std::string was = i == 0 ? "old" : "absent";
                std::string v = version(i, int(i) == k - 1);
                if (int(i) < k - 1)
                    EXPECT_EQ("new", v) << name << ": " << kFiles[i].name;
                else if (int(i) > k - 1)
                    EXPECT_EQ(was, v) << name << ": " << kFiles[i].name;
                else
                    EXPECT_TRUE(v == was || v == "new") << name << ": " << kFiles[i].name << " is " << v;
            }
            if (!kill) {
                EXPECT_EQ(temporaries(dir_), "") << name;
            }
            EXPECT_EQ(save(), 0) << name << ": the next save";
            for (size_t i = 0; i < std::size(kFiles); ++i)
                EXPECT_EQ(newBytes_[i], bvtest_read_file(dir_ + "/" + kFiles[i].name)) << name;
            EXPECT_EQ(temporaries(dir_), "") << name << ": left after the next save";
        }
    }
}

}  // namespace
