// The inquiry lists: the list rules as one table of steps, the writer lock across processes (ipcs),
// removal by a replaced file that loses no concurrent addition, a refused removal (cmp), and the lock's
// budget on the test clock.
#include "qsid_list.h"

#include <atomic>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

#include "host_testroot.h"
#include "qxutil.h"

namespace {

// Raises or drops this thread's right to pass file permission bits (a root test otherwise writes into
// a read-only folder all the same).
bool dac_override(bool on) {
    __user_cap_header_struct h{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct d[2]{};
    if (syscall(SYS_capget, &h, d) != 0) return false;
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
        uint32_t bit = 1u << (cap % 32);
        if (on)
            d[cap / 32].effective |= d[cap / 32].permitted & bit;
        else
            d[cap / 32].effective &= ~bit;
    }
    return syscall(SYS_capset, &h, d) == 0;
}

// A set of its own for a key: a set another test left under the same key (keys come from 16 bits of
// an inode, so finished tests' files can share one) is removed first.
int fresh_set(key_t k) {
    int stale = semget(k, 0, 0);
    if (stale >= 0) semctl(stale, 0, IPC_RMID);
    return qxCreatSem(k, 1);
}

int sem_value(int set) {
    return semctl(set, 0, GETVAL);
}

class bvnmgr_qsid : public HostTest {
  protected:
    const char *san_xml() const override { return "<san/>"; }
    std::string unq() const { return root.sub("/usr/local/brevan/etc/unqsid.dat"); }
    std::string qs() const { return root.sub("/usr/local/brevan/etc/qsid.dat"); }
    void TearDown() override {
        // System V sets outlive the process: remove those the lists' files name now.
        for (const std::string &f : {unq(), qs()}) {
            key_t k = ftok(f.c_str(), 'R');
            int set = k == -1 ? -1 : semget(k, 0, 0);
            if (set >= 0) semctl(set, 0, IPC_RMID);
        }
        HostTest::TearDown();
    }
    std::string text(const std::string &f) const { return bvtest_read_file(f); }
};

TEST_F(bvnmgr_qsid, ListRulesAsOneTableOfSteps) {
    const std::string f = root.sub("/tmp/list.dat");
    std::string now = "# ARRAYCO RAID LUN 0100\nVENDORA PRODUCTA 0001\n\n# keep me\nvendorb productb 0002\n";
    write("/tmp/list.dat", now);
    enum Op { FIND, ADD, REMOVE };
    struct Step {
        Op op;
        const char *text;
        int unique, want;
        std::string after;  // "" : unchanged
    } steps[] = {
        {FIND, "ARRAYCO RAID LUN 0100", 0, 0, ""},  // commented out
        {FIND, "vendora producta 0001", 0, 1, ""},  // case does not count
        {FIND, "VENDORB PRODUCTB 0002", 0, 1, ""},
        {ADD, "VENDORA PRODUCTA 0001", 1, 0, ""},
        {ADD, "vendora producta 0001", 1, 0, ""},
        {ADD, "NEWCO DISK 1", 0, 0, now + "NEWCO DISK 1\n"},
        {ADD, "NEWCO DISK 1", 0, 0, now + "NEWCO DISK 1\nNEWCO DISK 1\n"},
        {ADD, "newco disk 1", 1, 0, ""},
        {REMOVE, "NOT LISTED", 0, 0, ""},
        {REMOVE, "newco DISK 1", 0, 0, now},  // every copy; comments and the empty line stay in order
        {REMOVE, "# ARRAYCO RAID LUN 0100", 0, 0,
         "VENDORA PRODUCTA 0001\n\n# keep me\nvendorb productb 0002\n"},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.text);
        std::string before = text(f);
        struct stat st0, st1;
        stat(f.c_str(), &st0);
        int r = s.op == FIND  ? UNQSIDIsFoundEx(f.c_str(), s.text)
                : s.op == ADD ? UNQSIDAddInquiryStr(f.c_str(), nullptr, s.text, s.unique)
                              : UNQSIDRemoveInquiryStr(f.c_str(), s.text);
        EXPECT_EQ(s.want, r);
        EXPECT_EQ(s.after.empty() ? before : s.after, text(f));
        stat(f.c_str(), &st1);
        if (s.after.empty()) {
            EXPECT_EQ(st0.st_ino, st1.st_ino) << "the file was rewritten";
        }
    }

    UNQSIDTable *t = UNQSIDGetTable(f.c_str());
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(2, t->count);
    EXPECT_STREQ("VENDORA PRODUCTA 0001", t->lines[0]);
    EXPECT_STREQ("vendorb productb 0002", t->lines[1]);
    EXPECT_EQ(0, UNQSIDAddInquiryStr(f.c_str(), t, "vendorb PRODUCTB 0002", 1));  // in the table already
    EXPECT_EQ(2, t->count);
    EXPECT_EQ(0, UNQSIDAddInquiryStr(f.c_str(), t, "ZED DISK 9", 1));
    ASSERT_EQ(3, t->count);
    EXPECT_STREQ("ZED DISK 9", t->lines[2]);
    EXPECT_EQ(1, UNQSIDIsFound(t, "zed disk 9"));
    EXPECT_EQ(0, UNQSIDIsFound(t, nullptr));
    EXPECT_EQ(0, UNQSIDIsFound(nullptr, "zed disk 9"));
    EXPECT_EQ(-1, UNQSIDAddInquiryStr(f.c_str(), t, nullptr, 0));
    UNQSIDFreeTable(t);
    UNQSIDFreeTable(nullptr);

    // A NUL reads as a blank; a line of 300 characters is two lines.
    write("/tmp/odd.dat", std::string("NUL") + '\0' + "CO X\n" + std::string(300, 'L') + "\n");
    EXPECT_EQ(1, UNQSIDIsFoundEx(root.sub("/tmp/odd.dat").c_str(), "nul co x"));
    t = UNQSIDGetTable(root.sub("/tmp/odd.dat").c_str());
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(3, t->count);
    EXPECT_EQ(std::string(256, 'L'), t->lines[1]);
    EXPECT_EQ(std::string(44, 'L'), t->lines[2]);
    UNQSIDFreeTable(t);

    const std::string missing = root.sub("/tmp/missing.dat");
    EXPECT_EQ(nullptr, UNQSIDGetTable(missing.c_str()));
    EXPECT_EQ(0, UNQSIDIsFoundEx(missing.c_str(), "X"));
    EXPECT_EQ(-1, UNQSIDRemoveInquiryStr(missing.c_str(), "X"));
    EXPECT_EQ(0, UNQSIDAddInquiryStr(missing.c_str(), nullptr, "X", 1));
    EXPECT_EQ("X\n", text(missing));
    EXPECT_EQ(nullptr, createUNQSIDTable(nullptr, 1));
}

TEST_F(bvnmgr_qsid, DefaultFilesAndTheirLocks) {
    char buf[512];
    EXPECT_EQ(unq(), getUNQSIDFilePath(buf));
    EXPECT_EQ(unq(), buf);
    EXPECT_EQ(qs(), getQSIDFilePath(nullptr));

    EXPECT_EQ(-1, QSIDAddInquiryStr(nullptr, nullptr, "QCO DISK 1", 0));  // the home has no etc folder
    ASSERT_EQ(0, mkdir(root.sub("/usr/local/brevan/etc").c_str(), 0755));
    EXPECT_EQ(0,
              QSIDAddInquiryStr(nullptr, nullptr, "QCO DISK 1", 0));  // made unlocked: no file to key on yet
    EXPECT_EQ(0, QSIDAddInquiryStr(nullptr, nullptr, "QCO DISK 2", 1));
    EXPECT_EQ("QCO DISK 1\nQCO DISK 2\n", text(qs()));
    EXPECT_EQ(1, QSIDIsFoundEx(nullptr, "qco disk 2"));
    EXPECT_EQ(0, UNQSIDIsFoundEx(nullptr, "qco disk 2"));  // the other list
    key_t k1 = ftok(qs().c_str(), 'R');
    int set = semget(k1, 0, 0);
    ASSERT_GE(set, 0) << "the second addition took the lock";
    EXPECT_EQ(1, sem_value(set));
    EXPECT_NE(std::string::npos, bvtest_output("ipcs -s").find([&] {
        char hex[16];
        snprintf(hex, sizeof hex, "0x%08x", unsigned(k1));
        return std::string(hex);
    }()));

    EXPECT_EQ(0, QSIDRemoveInquiryStr(nullptr, "QCO DISK 1"));
    EXPECT_EQ("QCO DISK 2\n", text(qs()));
    key_t k2 = ftok(qs().c_str(), 'R');
    if (k2 != k1) {
        EXPECT_LT(semget(k1, 0, 0), 0) << "the replaced file's set is gone";
    }
    EXPECT_EQ(0, QSIDAddInquiryStr(nullptr, nullptr, "QCO DISK 3", 0));
    EXPECT_EQ(1, sem_value(semget(k2, 0, 0)));

    // A lock is given back only by the thread that took it, and only once.
    write("/usr/local/brevan/etc/unqsid.dat", "");
    int s = lockUNQSIDFile();
    ASSERT_GE(s, 0);
    EXPECT_EQ(0, sem_value(s));
    unlockUNQSIDFile(s + 1);
    EXPECT_EQ(0, sem_value(s));
    unlockUNQSIDFile(s);
    EXPECT_EQ(1, sem_value(s));
    unlockUNQSIDFile(s);
    EXPECT_EQ(1, sem_value(s));
    int q = lockQSIDFile();
    ASSERT_GE(q, 0);
    unlockQSIDFile(q);
    EXPECT_EQ(1, sem_value(q));

    FILE *f = openUNQSIDfile(nullptr, "r");
    ASSERT_NE(nullptr, f);
    fclose(f);
    EXPECT_EQ(nullptr, openQSIDfile(root.sub("/tmp/none").c_str(), "r"));
}

TEST_F(bvnmgr_qsid, AppendsOfTwoProcessesStayWholeLines) {
    write("/usr/local/brevan/etc/unqsid.dat", "");
    pid_t kids[2];
    for (int c = 0; c < 2; ++c) {
        kids[c] = fork();
        if (kids[c] == 0) {
            for (int i = 0; i < 200; ++i) {
                std::string t = "CHILD" + std::to_string(c) + " DISK " + std::to_string(i);
                if (UNQSIDAddInquiryStr(nullptr, nullptr, t.c_str(), 0) != 0) _exit(1);
            }
            _exit(0);
        }
    }
    for (pid_t k : kids) {
        int st = -1;
        waitpid(k, &st, 0);
        EXPECT_EQ(0, st);
    }
    std::vector<std::string> got = lines_of(text(unq()));
    EXPECT_EQ(400u, got.size());
    std::set<std::string> want;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 200; ++i) want.insert("CHILD" + std::to_string(c) + " DISK " + std::to_string(i));
    EXPECT_EQ(want, std::set<std::string>(got.begin(), got.end()));
    char key[16];
    snprintf(key, sizeof key, "0x%08x", unsigned(ftok(unq().c_str(), 'R')));
    EXPECT_NE(std::string::npos, bvtest_output("ipcs -s").find(key)) << bvtest_output("ipcs -s");
    EXPECT_EQ(1, sem_value(semget(ftok(unq().c_str(), 'R'), 0, 0)));
}

// Two processes at once, for real: whatever their timing, no line is lost.
TEST_F(bvnmgr_qsid, RemovalsOfOneProcessLoseNoLineAnotherAdds) {
    write("/usr/local/brevan/etc/unqsid.dat", "FIRST DISK\n");
    int go[2];
    ASSERT_EQ(0, pipe(go));
    pid_t kid = fork();
    if (kid == 0) {
        char c;
        if (read(go[0], &c, 1) != 1) _exit(2);  // start together with the removals
        for (int i = 0; i < 300; ++i) {
            std::string t = "KEEP DISK " + std::to_string(i);
            if (UNQSIDAddInquiryStr(nullptr, nullptr, t.c_str(), 0) != 0) _exit(1);
        }
        _exit(0);
    }
    close(go[0]);
    int removals = 0, st = -1;
    for (bool done = false; !done || removals < 20;) {
        EXPECT_EQ(0, UNQSIDAddInquiryStr(nullptr, nullptr, "GONE DISK", 0));
        if (removals == 0) {
            EXPECT_EQ(1, ::write(go[1], "g", 1));
        }
        EXPECT_EQ(0, UNQSIDRemoveInquiryStr(nullptr, "GONE DISK"));
        ++removals;
        if (!done && waitpid(kid, &st, WNOHANG) == kid) done = true;
    }
    close(go[1]);
    EXPECT_EQ(0, st);
    std::vector<std::string> got = lines_of(text(unq()));
    ASSERT_EQ(301u, got.size()) << removals << " removals";
    EXPECT_EQ("FIRST DISK", got[0]);
    EXPECT_EQ(0, std::count(got.begin(), got.end(), "GONE DISK"));
    EXPECT_EQ(300u, std::set<std::string>(got.begin() + 1, got.end()).size());
}

// The same moments, made on the test clock: the removal has read the list and waits for the lock while
// its holder adds a line.
TEST_F(bvnmgr_qsid, RemovalReadsTheListAgainOnceItHoldsTheLock) {
    write("/usr/local/brevan/etc/unqsid.dat", "KEEP DISK\nGONE DISK\n");
    int set = fresh_set(ftok(unq().c_str(), 'R'));
    ASSERT_EQ(0, qxLockSem(set, 0));
    BvTestClock clock;
    int r = -9;
    std::thread t([&] { r = UNQSIDRemoveInquiryStr(nullptr, "GONE DISK"); });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    write("/usr/local/brevan/etc/unqsid.dat", "KEEP DISK\nGONE DISK\nADDED MEANWHILE\n");
    ASSERT_EQ(0, qxUnlockSem(set, 0));
    clock.advance_us(50000);
    t.join();
    EXPECT_EQ(0, r);
    EXPECT_EQ("KEEP DISK\nADDED MEANWHILE\n", text(unq()));
}

// A writer waits on the lock of a file that a removal then replaces and whose set it removes: the
// writer's next try takes the new file's lock.
TEST_F(bvnmgr_qsid, WaitingWriterMovesOnToTheReplacedFilesLock) {
    write("/usr/local/brevan/etc/unqsid.dat", "OLD DISK\n");
    key_t k1 = ftok(unq().c_str(), 'R');
    int old_set = fresh_set(k1);
    ASSERT_EQ(0, qxLockSem(old_set, 0));
    BvTestClock clock;
    std::atomic<bool> done{false};
    int r = -9;
    std::thread t([&] {
        r = UNQSIDAddInquiryStr(nullptr, nullptr, "WAITED DISK", 0);
        done = true;
    });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    write("/usr/local/brevan/etc/next.dat", "NEW DISK\n");  // made while the old file still exists
    ASSERT_EQ(0, rename(root.sub("/usr/local/brevan/etc/next.dat").c_str(), unq().c_str()));
    key_t k2 = ftok(unq().c_str(), 'R');
    ASSERT_NE(k1, k2);
    semctl(old_set, 0, IPC_RMID);
    uint64_t start = clock.now_us();
    ASSERT_TRUE(bvtest_eventually(
        [&] {
            if (clock.waiters() > 0) clock.advance_us(50000);
            return done.load();
        },
        20000, 1));
    t.join();
    EXPECT_EQ(0, r);
    EXPECT_LT(clock.now_us() - start, 1000000u) << "a try or two, not the whole budget";
    EXPECT_EQ("NEW DISK\nWAITED DISK\n", text(unq()));
    EXPECT_EQ(1, sem_value(semget(k2, 0, 0)));
}

TEST_F(bvnmgr_qsid, RefusedRemovalLeavesTheListByteForByte) {
    write("/usr/local/brevan/etc/unqsid.dat", "A DISK\nB DISK\n");
    bvtest_run("cp " + unq() + " " + root.sub("/tmp/before"));
    std::string etc = root.sub("/usr/local/brevan/etc");
    ASSERT_EQ(0, chmod(etc.c_str(), 0555));
    ASSERT_TRUE(dac_override(false));
    EXPECT_EQ(-1, UNQSIDRemoveInquiryStr(nullptr, "A DISK"));
    EXPECT_TRUE(dac_override(true));
    chmod(etc.c_str(), 0755);
    int rc = -1;
    std::string out = bvtest_run("cmp " + root.sub("/tmp/before") + " " + unq(), &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_EQ("unqsid.dat\n", bvtest_output("ls " + etc)) << "no temporary file is left";
    EXPECT_NE(std::string::npos, trace().find("cannot make a temporary file beside")) << trace();
}

TEST_F(bvnmgr_qsid, SpentBudgetLetsTheWriterGoOnAndTakesNothingBack) {
    write("/usr/local/brevan/etc/unqsid.dat", "");
    int set = fresh_set(ftok(unq().c_str(), 'R'));
    ASSERT_GE(set, 0);
    ASSERT_EQ(0, qxLockSem(set, 0));  // another writer holds it
    BvTestClock clock;
    uint64_t elapsed = 0;
    int r = run_on_test_clock(
        clock, 50000, [] { return UNQSIDAddInquiryStr(nullptr, nullptr, "LATE DISK", 0); },
        [&] { return clock.now_us(); }, &elapsed);
    EXPECT_EQ(0, r);
    EXPECT_EQ("LATE DISK\n", text(unq()));
    EXPECT_GE(elapsed, 30000000u);
    EXPECT_EQ(0, sem_value(set)) << "the writer gave back a lock it never had";
    EXPECT_NE(std::string::npos, trace().find("was not had in 30 seconds")) << trace();
    ASSERT_EQ(0, qxUnlockSem(set, 0));
    EXPECT_EQ(0, UNQSIDAddInquiryStr(nullptr, nullptr, "FREE DISK", 0));
    EXPECT_EQ(1, sem_value(set));
}

// A maker that died between making the set (value 0) and setting it free: after a few seconds a writer
// takes the set for an orphan, makes it anew and writes under it, instead of waiting out its budget on
// every write.
TEST_F(bvnmgr_qsid, SetWhoseMakerDiedBeforeSettingItFreeIsMadeAnew) {
    write("/usr/local/brevan/etc/unqsid.dat", "");
    key_t k = ftok(unq().c_str(), 'R');
    int orphan = semget(k, 1, IPC_CREAT | IPC_EXCL | 0600);
    ASSERT_GE(orphan, 0);
    ASSERT_EQ(0, sem_value(orphan));
    // The kernel dates the set in whole seconds of the real time: the test clock's wall time starts at
    // that second, so the set's age is the clock's advance whatever real time passed since.
    semid_ds ds{};
    union {
        int val;
        semid_ds *buf;
    } arg{};
    arg.buf = &ds;
    ASSERT_EQ(0, semctl(orphan, 0, IPC_STAT, arg));
    BvTestClock clock(1000000, int64_t(ds.sem_ctime) * 1000000);
    uint64_t elapsed = 0;
    int r = run_on_test_clock(
        clock, 50000, [] { return UNQSIDAddInquiryStr(nullptr, nullptr, "ORPHAN DISK", 0); },
        [&] { return clock.now_us(); }, &elapsed);
    EXPECT_EQ(0, r);
    EXPECT_EQ("ORPHAN DISK\n", text(unq()));
    EXPECT_GE(elapsed, 5000000u) << "a young set may still be set free by its maker";
    int now = semget(k, 0, 0);
    ASSERT_GE(now, 0);
    EXPECT_NE(orphan, now);
    EXPECT_EQ(1, sem_value(now)) << "made anew, taken and given back";
    EXPECT_NE(std::string::npos, trace().find("was made but never set free")) << trace();
    EXPECT_EQ(std::string::npos, trace().find("was not had in 30 seconds"))
        << "taken for an orphan, not waited out";
}

}  // namespace
