/*
 * Exercises the locks, semaphores, pointer arrays and instance numbers against real kernel objects
 * and a real database. Tests built on QxUtil hold a BvTestSysroot of their own and derive their
 * paths from it. The lock tests create contention between a forked process, threads and separate
 * descriptors and check who is let in. The remaining tests run sequences in which expected values
 * depend on earlier calls, so their steps cannot be freely reordered.
 */
#include "qxutil.h"

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bvtest_sysroot.h"

namespace {

class QxUtil : public ::testing::Test {
protected:
    BvTestSysroot root;
};

// The holder is another process: the second locker must block until it lets go.
TEST_F(QxUtil, DxmlLockSerialisesTwoProcesses) {
    std::string path = root.sub("/etc/brevan.dat");
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        // The child locks after the fork, so it has its own open description. It leaves through
        // _exit, which skips the exit handlers and buffers inherited from the parent, and its exit
        // code tells which step failed.
        QXLOCK *l = qxLockDXML(path.c_str(), 15);
        char c = l ? 'L' : 'F';
        if (write(to_parent[1], &c, 1) != 1) _exit(2);
        if (read(to_child[0], &c, 1) != 1) _exit(3);
        _exit(qxUnlockSem(l, 0) == 0 ? 0 : 4);
    }
    char c = 0;
    // Waiting for the byte proves that the child holds the lock before the second locker starts;
    // without it the thread might win the race.
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    ASSERT_EQ(c, 'L');

    std::atomic<bool> granted{false};
    std::thread second([&] {
        QXLOCK *l = qxLockDXML(path.c_str(), 15);
        granted = l != nullptr;
        qxUnlockSem(l, 0);
    });
    // The pause gives the thread time to reach the lock. A slow thread cannot make the check fail
    // wrongly, because the child keeps the lock until it reads the byte sent below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(granted) << "lock granted while another process held it";
    ASSERT_EQ(write(to_child[1], "u", 1), 1);
    second.join();
    EXPECT_TRUE(granted);
    int st = 0;
    ASSERT_EQ(waitpid(kid, &st, 0), kid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(QxUtil, DxmlLockSerialisesThreadsOfOneProcess) {
    std::string path = root.sub("/etc/brevan.dat");
    // Atomics: the race checker cannot see that the file lock orders these threads.
    std::atomic<int> inside{0}, worst{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                // Each round opens the lock file anew, so the threads hold separate descriptions
                // and really contend.
                QXLOCK *l = qxLockDXML(path.c_str(), 15);
                ASSERT_NE(l, nullptr);
                // The count is raised and lowered inside the lock, so a working lock never lets it
                // pass 1.
                int now = ++inside;
                if (now > worst) worst = now;
                --inside;
                qxUnlockSem(l, 0);
            }
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(worst, 1);
    EXPECT_EQ(qxUnlockSem(static_cast<QXLOCK *>(nullptr), 0), -1);
}

TEST_F(QxUtil, CounterLockFileNameAndTryLock) {
    char buf[256];
    // The base name already starts with a dot and the lock name adds another, hence the two dots.
    EXPECT_STREQ(qxLockFileName("/a/completed/.counter", buf, sizeof buf), "/a/completed/..counter.lock");
    EXPECT_STREQ(qxLockFileName("plain", buf, sizeof buf), ".plain.lock");
    EXPECT_EQ(qxLockFileName("", buf, sizeof buf), nullptr);

    std::string counter = root.sub("/tmp/.counter");
    int fd = qxLock(counter.c_str(), 1);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(access(root.sub("/tmp/..counter.lock").c_str(), F_OK), 0);
    int other = qxLock(root.sub("/tmp/other").c_str(), 1);  // another file: no contention
    ASSERT_GE(other, 0);
    close(other);
    // A second description of the same lock file cannot take it without waiting.
    int fd2 = open(root.sub("/tmp/..counter.lock").c_str(), O_RDWR);
    ASSERT_GE(fd2, 0);
    // Both descriptors belong to this process, yet they conflict, because the lock belongs to the
    // open description. Command 6 reports that at once instead of waiting.
    EXPECT_EQ(qxLockfd(fd2, 6, 1), -1);
    EXPECT_EQ(qxLockfd(fd, 6, 2), 0);
    EXPECT_EQ(qxLockfd(fd2, 6, 1), 0);
    // Type 3 lies just past the last valid type, and 99 below is no known command; both are
    // refused before fcntl is called.
    EXPECT_EQ(qxLockfd(fd2, 6, 3), -1);
    EXPECT_EQ(qxLockfd(fd2, 99, 1), -1);
    close(fd);
    close(fd2);
}

TEST_F(QxUtil, SemaphoreSetLocksWithoutWaiting) {
    // ftok builds the key from an existing file's identity, so the root directory must be there
    // already.
    key_t key = ftok(root.path().c_str(), 'R');
    ASSERT_NE(key, -1);
    int set = qxCreatSem(key, 1);
    ASSERT_GE(set, 0);
    // The second call must open the set without raising the semaphore again: at 2, the second
    // qxLockSem below would succeed.
    EXPECT_EQ(qxCreatSem(key, 1), set);
    EXPECT_EQ(qxOpenSem(key), set);
    EXPECT_EQ(qxLockSem(set, 0), 0);
    EXPECT_EQ(qxLockSem(set, 0), -1);
    EXPECT_EQ(qxUnlockSem(set, 0), 0);
    EXPECT_EQ(qxLockSem(set, 0), 0);
    EXPECT_EQ(qxUnlockSem(set, 0), 0);
    // Given its value by an operation: a set still unstamped is one whose maker died half way.
    semid_ds ds{};
    // On Linux the caller has to define this union for semctl itself.
    union {
        int val;
        semid_ds *buf;
    } arg{};
    arg.buf = &ds;
    ASSERT_EQ(0, semctl(set, 0, IPC_STAT, arg));
    EXPECT_NE(0, ds.sem_otime);
    // An existing set with fewer semaphores than asked for is not taken for one that has them.
    EXPECT_EQ(-1, qxCreatSem(key, 2));
    // A System V set outlives the process, so the test removes it. The open that follows also
    // shows that qxOpenSem does not create a set.
    semctl(set, 0, IPC_RMID);
    EXPECT_EQ(qxOpenSem(key), -1);
}

TEST(PtrArray, GrowsByStepAndCompactsInOrder) {
    void **a = allocPtrArray(2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ptrArrayCapacity(a), 2);
    static int v[10];
    int count = 0;
    for (int i = 0; i < 10; ++i) {
        a = reallocPtrArray(a, count, 4);
        ASSERT_NE(a, nullptr);
        a[count++] = &v[i];
    }
    EXPECT_EQ(ptrArrayCapacity(a), 10);  // 2, then +4 twice
    // The array is exactly full at 10 entries, so asking for room for one more grows it by 4.
    a = reallocPtrArray(a, count, 4);
    EXPECT_EQ(ptrArrayCapacity(a), 14);
    EXPECT_EQ(a[10], nullptr);
    // Holes at the front, middle and very end leave 7 of the 10 entries.
    a[1] = a[4] = a[9] = nullptr;
    int n = -1;
    compactPtrArray(a, count, &n);
    ASSERT_EQ(n, 7);
    const int expect[] = {0, 2, 3, 5, 6, 7, 8};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(a[i], &v[expect[i]]);
    for (int i = 7; i < 10; ++i) EXPECT_EQ(a[i], nullptr);
    freePtrArray(a);
}

TEST_F(QxUtil, InstanceNumbersAreStablePerNodeAndKind) {
    QXDB *db = qxGetDB();
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(qxGetInstance(db, "nodeA", 1), 1);
    EXPECT_EQ(qxGetInstance(db, "nodeB", 1), 2);
    // Numbers are counted per kind, so kind 2 starts at 1 again although kind 1 has reached 2.
    EXPECT_EQ(qxGetInstance(db, "nodeA", 2), 1);
    EXPECT_EQ(qxGetInstance(db, "nodeA", 1), 1);
    // The name is bound as a parameter, so its quote stays plain text and it becomes the third
    // node of kind 1.
    EXPECT_EQ(qxGetInstance(db, "it's; DROP TABLE instance", 1), 3);
    EXPECT_EQ(qxGetInstance(db, nullptr, 1), -1);
    qxCloseDB(db);
    db = qxGetDB();  // persisted
    EXPECT_EQ(qxGetInstance(db, "nodeB", 1), 2);
    qxCloseDB(db);
    EXPECT_EQ(qxGetInstance(nullptr, "x", 1), -1);
}

}  // namespace
