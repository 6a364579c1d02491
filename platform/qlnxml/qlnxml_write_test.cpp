// Crash safety of the writer: a failure at any step before the rename leaves the old file and no
// temporary file, a failed folder sync is reported with the new file in place, a writer killed at
// any step leaves the old or the new file whole, and the next write removes what it left.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml_fixture.h"
#include "qlnxml_gen.h"
#include "qlnxml_internal.h"

using namespace qlnxml;
using namespace qlnxml_test;

namespace {

class qlnxml_Write : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = root_.sub("/cfg");
        ASSERT_EQ(bv_mkdirs(dir_), 0);
        path_ = dir_ + "/brevan.conf";
        QlnxmlGenSize small;
        small.vdevs = 30, small.tapes = 5, small.clients = 4, small.assignments = 20;
        oldT_ = qlnxmlGenerate(small);
        newT_ = qlnxmlGenerate(small);
        free(newT_->ipAddress);
        newT_->ipAddress = strdup("203.0.113.7");
        newT_->updateCount = 2;
        ASSERT_EQ(writeTessel(path_.c_str(), oldT_), 0);
        old_ = bvtest_read_file(path_);
        std::string bytes, why;
        ASSERT_TRUE(writeDocument(FileKind::Tessel, newT_, &bytes, &why));
        new_ = bytes;
        ASSERT_NE(old_, new_);
    }
    void TearDown() override {
        clearWriteFault();
        freeTessel(oldT_);
        freeTessel(newT_);
    }
    // The file reads, and is byte for byte the old or the new version.
    std::string whichVersion() {
        std::string now = bvtest_read_file(path_);
        Tessel *t = readTessel(path_.c_str());
        bool reads = t != nullptr;
        freeTessel(t);
        if (!reads) return "unreadable";
        return now == old_ ? "old" : now == new_ ? "new" : "other";
    }
    BvTestSysroot root_;
    std::string dir_, path_, old_, new_;
    Tessel *oldT_ = nullptr, *newT_ = nullptr;
};

TEST_F(qlnxml_Write, FailureAtEachStepBeforeTheRenameKeepsTheOldFile) {
    const struct {
        WriteStep step;
        Fault fault;
        int rc;
    } cases[] = {
        {WriteStep::Create, Fault::Fail, -EACCES},   {WriteStep::Write, Fault::ShortWrite, -EIO},
        {WriteStep::Write, Fault::NoSpace, -ENOSPC}, {WriteStep::Fsync, Fault::Fail, -EIO},
        {WriteStep::Close, Fault::Fail, -EIO},       {WriteStep::Rename, Fault::Fail, -EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("step " + std::to_string(int(c.step)) + " fault " + std::to_string(int(c.fault)));
        injectWriteFault(c.step, c.fault);
        EXPECT_EQ(writeTessel(path_.c_str(), newT_), c.rc);
        EXPECT_EQ(whichVersion(), "old");
        EXPECT_EQ(temporaries(dir_), "");
    }
    // The seam arms one write only.
    EXPECT_EQ(writeTessel(path_.c_str(), newT_), 0);
    EXPECT_EQ(whichVersion(), "new");
}

// The fault of the k-th replacement from now: two run clean, the third fails at its step, the rest
// run clean; the counting mode fails none and counts them.
TEST_F(qlnxml_Write, CountedFaultHitsTheThirdReplacement) {
    std::vector<int> rcs;
    injectWriteFaultAfter(2, WriteStep::Fsync, Fault::Fail);
    for (int i = 0; i < 5; ++i) rcs.push_back(writeTessel(path_.c_str(), i % 2 ? oldT_ : newT_));
    EXPECT_EQ((std::vector<int>{0, 0, -EIO, 0, 0}), rcs);
    EXPECT_EQ(temporaries(dir_), "");
    countWriteFaults();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(writeTessel(path_.c_str(), newT_), 0);
    EXPECT_EQ(writeFaultSeen(), 4);
    clearWriteFault();
    EXPECT_EQ(writeFaultSeen(), 0);
}

TEST_F(qlnxml_Write, FailedFolderSyncIsReportedWithTheNewFileInPlace) {
    injectWriteFault(WriteStep::DirFsync, Fault::Fail);
    EXPECT_EQ(writeTessel(path_.c_str(), newT_), -EIO);
    EXPECT_EQ(whichVersion(), "new");
    EXPECT_EQ(temporaries(dir_), "");
}

TEST_F(qlnxml_Write, KilledAtAnyStepLeavesOneWholeVersionAndTheNextWriteCleansUp) {
    const struct {
        WriteStep step;
        const char *expect;
    } cases[] = {
        {WriteStep::Create, "old"}, {WriteStep::Write, "old"},  {WriteStep::Fsync, "old"},
        {WriteStep::Close, "old"},  {WriteStep::Rename, "old"}, {WriteStep::DirFsync, "new"},
        {WriteStep::Done, "new"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("killed at step " + std::to_string(int(c.step)));
        ASSERT_EQ(writeTessel(path_.c_str(), oldT_), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            injectWriteFault(c.step, Fault::Kill);
            writeTessel(path_.c_str(), newT_);
            _exit(0);  // not reached
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        EXPECT_EQ(whichVersion(), c.expect);
        bool leftOver = !temporaries(dir_).empty();
        EXPECT_EQ(leftOver,
                  int(c.step) >= int(WriteStep::Create) + 1 && int(c.step) <= int(WriteStep::Rename));
        // The next successful write removes the temporary file of the writer that died.
        ASSERT_EQ(writeTessel(path_.c_str(), oldT_), 0);
        EXPECT_EQ(temporaries(dir_), "");
    }
}

TEST_F(qlnxml_Write, ReplacedFileKeepsItsModeAndANewFileIs0644) {
    ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
    ASSERT_EQ(writeTessel(path_.c_str(), newT_), 0);
    EXPECT_EQ(bvtest_output("stat -c %a " + path_), "640\n");
    std::string fresh = dir_ + "/fresh.conf";
    mode_t old = umask(0077);
    ASSERT_EQ(writeTessel(fresh.c_str(), newT_), 0);
    umask(old);
    EXPECT_EQ(bvtest_output("stat -c %a " + fresh), "644\n");
    // A folder that cannot be written: the error, and nothing changes.
    EXPECT_EQ(writeTessel((dir_ + "/missing/brevan.conf").c_str(), newT_), -ENOENT);
}

// A writer at work holds its temporary file; another writer's clean-up leaves it alone.
TEST_F(qlnxml_Write, CleanUpLeavesALiveWritersTemporaryFile) {
    int pipeToChild[2], pipeFromChild[2];
    ASSERT_EQ(pipe(pipeToChild), 0);
    ASSERT_EQ(pipe(pipeFromChild), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds a locked temporary file the way a writer between creation and rename does.
        std::string tmp = dir_ + "/.brevan.conf.tmp.XXXXXX";
        int fd = mkostemp(tmp.data(), O_CLOEXEC);
        struct flock fl {};
        fl.l_type = F_WRLCK;
        if (fd < 0 || fcntl(fd, F_OFD_SETLKW, &fl) != 0) _exit(1);
        char go = 1;
        if (write(pipeFromChild[1], &go, 1) != 1 || read(pipeToChild[0], &go, 1) != 1) _exit(1);
        _exit(access(tmp.c_str(), F_OK) == 0 ? 0 : 2);
    }
    char ready = 0;
    ASSERT_EQ(read(pipeFromChild[0], &ready, 1), 1);
    ASSERT_EQ(writeTessel(path_.c_str(), newT_), 0);
    EXPECT_NE(temporaries(dir_), "");
    char go = 1;
    ASSERT_EQ(write(pipeToChild[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(writeTessel(path_.c_str(), oldT_), 0);  // its writer is gone now
    EXPECT_EQ(temporaries(dir_), "");
    for (int fd : {pipeToChild[0], pipeToChild[1], pipeFromChild[0], pipeFromChild[1]}) close(fd);
}

}  // namespace
