// Several processes on one configuration folder: writers of the dynamic configuration under its lock
// lose no update while an unlocked reader always finds a whole file; unlocked writers of the stored
// configuration leave one of their versions whole.
#include <gtest/gtest.h>

#include <cerrno>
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
#include "qxutil.h"

namespace {

using qlnxml_test::exitStatus;

// A child that reads the file until the pipe closes; its exit status counts the refused reads.
template <class ReadFn>
pid_t startReader(const int stop[2], ReadFn readOnce) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    // The pipe reports its end only when no process holds the write end, so this child must drop
    // its own copy; the writers do the same.
    close(stop[1]);
    int stopFd = stop[0];
    // Without O_NONBLOCK the first read would wait for the close. Now it fails with EAGAIN while
    // the parent holds the pipe open, and answers 0 once it is closed.
    fcntl(stopFd, F_SETFL, O_NONBLOCK);
    int refused = 0, reads = 0;
    char c;
    while (read(stopFd, &c, 1) < 0 && errno == EAGAIN) {
        refused += readOnce() ? 0 : 1;
        ++reads;
    }
    // An exit status has eight bits, so 256 refusals would look like 0; hence the cap at 200. A
    // child that read nothing answers 250 and can't pass as a success.
    _exit(reads == 0 ? 250 : refused > 200 ? 200 : refused);
}

TEST(qlnxml_Processes, LockedIncrementsAreNeverLostAndUnlockedReadersNeverSeeAHalfFile) {
    qlnxml_test::MemoryRoot root;
    std::string path = root.sub("/brevan.dat");
    DynamicInfo start{};
    start.name = const_cast<char *>("srv");
    DIVirtualDev dev{};
    dev.id = 1;
    DIVirtualDev *devs[] = {&dev};
    start.sanResource.virtualDev = devs;
    start.sanResource.virtualDevCount = 1;
    ASSERT_EQ(cacheDynamicInfo(path.c_str(), &start), 0);

    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    // The reader takes no lock: a null answer at any moment means it met a missing or unreadable
    // file.
    pid_t reader = startReader(stop, [&] {
        DynamicInfo *info = readDynamicInfo(path.c_str());
        freeDynamicInfo(info);
        return info != nullptr;
    });
    std::vector<pid_t> writers;
    for (int w = 0; w < 4; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(stop[1]);
            int failures = 0;
            for (int i = 0; i < 200; ++i) {
                // The lock spans the read, the increment and the write. If it were released
                // between them, two writers could start from the same count and one increment
                // would vanish.
                QXLOCK *lock = qxLockDXML(path.c_str(), 15);
                DynamicInfo *info = readDynamicInfo(path.c_str());
                DIVirtualDev *d = getDIVirtualDev(info, 1);
                if (d) ++d->mirrorStatus.sectorsSynced;
                failures += lock == nullptr || d == nullptr || cacheDynamicInfo(path.c_str(), info) != 0;
                freeDynamicInfo(info);
                qxUnlockSem(lock, 0);
            }
            // _exit keeps the child from running the rest of the test program.
            _exit(failures > 200 ? 200 : failures);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) EXPECT_EQ(exitStatus(pid), 0);
    // Closed after the writers have ended, so the reader covers their whole run.
    close(stop[1]);
    EXPECT_EQ(exitStatus(reader), 0) << "refused reads";
    close(stop[0]);
    DynamicInfo *info = readDynamicInfo(path.c_str());
    ASSERT_NE(info, nullptr);
    // 4 writers times 200 increments; one lost update would leave 799 or less.
    EXPECT_EQ(getDIVirtualDev(info, 1)->mirrorStatus.sectorsSynced, 800u);
    freeDynamicInfo(info);
    EXPECT_EQ(bvtest_read_file(path), bvtest_read_file(path + ".cache"));
}

TEST(qlnxml_Processes, TwoUnlockedWritersLeaveOneWholeVersion) {
    qlnxml_test::MemoryRoot root;
    std::string dir = root.sub("/cfg");
    ASSERT_EQ(bv_mkdirs(dir), 0);
    std::string path = dir + "/brevan.conf";
    QlnxmlGenSize size;
    size.vdevs = 200, size.tapes = 20, size.clients = 10, size.assignments = 200;
    std::string version[2];
    for (int v = 0; v < 2; ++v) {
        Tessel *t = qlnxmlGenerate(size);
        // The two versions get the counts 10 and 11, so their texts differ and can be told apart.
        t->updateCount = v + 10;
        std::string why;
        ASSERT_TRUE(qlnxml::writeDocument(qlnxml::FileKind::Tessel, t, &version[v], &why));
        // The expected bytes of each version. The comparisons below hold only if writeTessel puts
        // exactly these bytes in the file.
        if (v == 0) {
            // Version 0 is in place before the reader starts, so its first read already has a
            // whole file to find.
            ASSERT_EQ(writeTessel(path.c_str(), t), 0);
        }
        freeTessel(t);
    }
    int stop[2];
    ASSERT_EQ(pipe(stop), 0);
    pid_t reader = startReader(stop, [&] {
        // A half-written file or a mix of both versions equals neither text and counts as refused.
        std::string now = bvtest_read_file(path);
        return now == version[0] || now == version[1];
    });
    std::vector<pid_t> writers;
    for (int v = 0; v < 2; ++v) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(stop[1]);
            // Each writer rebuilds its records from the text, so reading and writing again must
            // give back the same bytes, updateCount included.
            Tessel *t = readBufTessel(version[v].data(), long(version[v].size()));
            int failures = t == nullptr;
            for (int i = 0; t && i < 60; ++i) failures += writeTessel(path.c_str(), t) != 0;
            freeTessel(t);
            _exit(failures);
        }
        writers.push_back(pid);
    }
    for (pid_t pid : writers) EXPECT_EQ(exitStatus(pid), 0);
    close(stop[1]);
    EXPECT_EQ(exitStatus(reader), 0) << "reads that found neither version";
    close(stop[0]);
    std::string now = bvtest_read_file(path);
    // Either writer may come last; the test asks for one whole version, not for a certain one.
    EXPECT_TRUE(now == version[0] || now == version[1]);
    // Sixty replacements by each writer must leave no temporary file behind in the folder.
    EXPECT_EQ(qlnxml_test::temporaries(dir), "");
}

}  // namespace
