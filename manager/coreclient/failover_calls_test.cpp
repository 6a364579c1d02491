// The management library's calls of a takeover and a failback: the two failover-state writers (their
// lock against the dynamic file's other writers), the schedules' notice, the iSCSI status request and
// the failback's notices, read back from the fake management daemon's log, the configuration node's
// journal and the trace.
#include <dirent.h>
#include <functional>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bvntrace.h"
#include "ipc_testkit.h"
#include "failover_calls.h"
#include "fo_state.h"
#include "kbv_conf.h"
#include "mgr_testroot.h"
#include "mgr_trace.h"
#include "primary_loader.h"
#include "qlnxml.h"
#include "qxutil.h"

namespace {

// Device 3 is the one the concurrent counters increment. No failover attribute is present, so the
// first state write has to add it.
const char kDynamic[] =
    "<?xml version=\"1.0\"?>\n<DynamicInfo name=\"srv\"><SANResources><VirtualDev id=\"3\"/></SANResources>"
    "</DynamicInfo>\n";
const char kTessel[] = "<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"prim\"/>\n";

// The names include "." and "..", which does no harm because sets are only compared with each
// other. A directory that cannot be opened gives an empty set.
std::set<std::string> entries(const std::string &dir) {
    std::set<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

// The search resumes one byte after each hit, so overlapping matches count too.
size_t occurrences(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class bvnmgr_failover_calls : public MgrTest {
  protected:
    std::string dir;
    void SetUp() override {
        MgrTest::SetUp();
        dir = root.sub("/conf");
        bvtest_write_file(dir + "/keep", "");
        // Requests journalled before the test body would otherwise be counted by ioctls().
        ASSERT_EQ(0, kbvconf_journal_clear());
    }
    std::string dat() const { return dir + "/brevan.dat"; }
    std::string trace() const { return bvtest_read_file(tlog_path()); }

    // The lines the fake management daemon logged while fn ran (a closing "END" marks the end).
    std::vector<std::string> mgtd_lines(const std::function<void()> &fn) {
        bool ok = false;
        std::vector<std::string> lines = fake_mgtd_lines(root.sub("/tmp/mgtd.log"), fn, &ok);
        EXPECT_TRUE(ok) << "the fake management daemon did not start or did not log the end";
        return lines;
    }
    std::vector<kbvconf_jrec> ioctls() {
        std::vector<kbvconf_jrec> j, out;
        EXPECT_EQ(0, kbvconf_journal_read(&j));
        for (auto &r : j)
            if (r.kind == "ioctl") out.push_back(r);
        return out;
    }
};

// Runs both state writers first without a dynamic file, where they must fail and create nothing,
// and then twice with the same values, where the second round must replace the attribute and not
// add another.
TEST_F(bvnmgr_failover_calls, StateWritersOnMissingAndRepeatedStates) {
    // Taking the whole listing catches whatever a failing writer might leave behind, whatever its
    // name.
    std::set<std::string> before = entries(dir);
    EXPECT_EQ(-1, dupdate_fo_stateSM(2, dir.c_str()));
    EXPECT_EQ(-1, dupdate_fo_stateFM(1, dir.c_str()));
    EXPECT_EQ(before, entries(dir)) << "no file, no lock file";
    EXPECT_EQ(2u, occurrences(trace(), "MGT_ERROR: cannot parse dynamic configuration " + dat()));

    bvtest_write_file(dat(), kDynamic);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(0, dupdate_fo_stateFM(1, dir.c_str()));
        EXPECT_EQ(0, dupdate_fo_stateSM(2, dir.c_str()));
    }
    EXPECT_EQ(2u, occurrences(trace(), "Update dynamic configuration " + dat() + "(FM) failoverState 1 \n"));
    EXPECT_EQ(2u, occurrences(trace(), "Update dynamic configuration " + dat() + "(SM) failoverState 2 \n"));
    DynamicInfo *info = readDynamicInfo(dat().c_str());
    ASSERT_NE(nullptr, info);
    EXPECT_EQ(1, info->failoverStateFM);
    EXPECT_EQ(2, info->failoverStateSM);
    // Each writer changes its own attribute only; the plain failoverState, absent from the file,
    // still reads as 0.
    EXPECT_EQ(0, info->failoverState);
    freeDynamicInfo(info);
    // The cache carries the same bytes.
    EXPECT_EQ(bvtest_read_file(dat()), bvtest_read_file(dat() + ".cache"));
    // Two rounds wrote FM state 1, yet the attribute may stand in the file once only.
    EXPECT_EQ(1u, occurrences(bvtest_read_file(dat()), "failoverStateFM=\"1\""));
}

// Four processes each add 1 to a sector counter 200 times while a fifth rewrites the failover
// states. Every change reads the whole file and writes it back, so a state writer working outside
// the lock would overwrite a count with an older one and the total would fall short of 800.
TEST_F(bvnmgr_failover_calls, StateWritersLoseNoChangeOfTheLockedWriters) {
    constexpr int kRounds = 200, kCounters = 4;
    bvtest_write_file(dat(), kDynamic);
    std::vector<pid_t> kids;
    for (int k = 0; k < kCounters; k++) {
        // Separate processes share no memory, so the lock has to work between processes to pass
        // this test.
        pid_t p = fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            for (int i = 0; i < kRounds; i++) {
                // The lock spans the read, the increment and the write. Releasing it any earlier
                // would let another process start from the same old count.
                QXLOCK *l = qxLockDXML(dat().c_str(), 15);
                DynamicInfo *info = l ? readDynamicInfo(dat().c_str()) : nullptr;
                // Children leave with _exit so that they don't run the parent's test teardown. The
                // code names the failed step: 2 for the lock or the read, 3 for the counter's
                // write, 4 for a state write.
                if (info == nullptr) _exit(2);
                getDIVirtualDev(info, 3)->mirrorStatus.sectorsSynced++;
                if (cacheDynamicInfo(dat().c_str(), info) != 0) _exit(3);
                freeDynamicInfo(info);
                qxUnlockSem(l, 0);
            }
            _exit(0);
        }
        kids.push_back(p);
    }
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
        // Both states climb from 1 to 200, so the last values written are known whatever the
        // interleaving with the counters.
        for (int i = 1; i <= kRounds; i++)
            if (dupdate_fo_stateSM(i, dir.c_str()) != 0 || dupdate_fo_stateFM(i, dir.c_str()) != 0) _exit(4);
        _exit(0);
    }
    kids.push_back(p);
    for (pid_t k : kids) {
        int st = 0;
        ASSERT_EQ(k, waitpid(k, &st, 0));
        // On failure the raw wait status is printed: exit code 2 shows as 512.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    }
    DynamicInfo *info = readDynamicInfo(dat().c_str());
    ASSERT_NE(nullptr, info);
    // 4 counters x 200 rounds = 800; a smaller number means that an increment was lost.
    EXPECT_EQ(uint32_t(kCounters * kRounds), getDIVirtualDev(info, 3)->mirrorStatus.sectorsSynced);
    EXPECT_EQ(kRounds, info->failoverStateSM);
    EXPECT_EQ(kRounds, info->failoverStateFM);
    freeDynamicInfo(info);
}

// Checks the notice as the daemon received it, then the status request on three paths: accepted,
// refused by the node, and with no node to open.
TEST_F(bvnmgr_failover_calls, SchedulesNoticeAndIscsiStatus) {
    auto lines = mgtd_lines([] { EXPECT_EQ(0, removePrimarySchedules("/h/etc/prim/brevan.conf.FCconf")); });
    // 524287 is REMOVE_PRIMARY_SCHEDULES (0x7FFFF) in decimal.
    EXPECT_EQ(std::vector<std::string>{"removePrimary /h/etc/prim/brevan.conf.FCconf 524287"}, lines);
    EXPECT_EQ(1u, occurrences(trace(),
                              "Remove old replication/stillpoint schedule for xml file "
                              "/h/etc/prim/brevan.conf.FCconf\n"));

    EXPECT_EQ(0, io_iscsi_set_status(1));
    EXPECT_EQ(0, io_iscsi_set_status(0));
    auto j = ioctls();
    ASSERT_EQ(2u, j.size());  // the journal holds the opens too; these are the requests
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(0x400400a2ul, j[i].word);
        // The calls sent 1 and then 0, so 1 - i is the expected low byte: 1 for the first request,
        // 0 for the second.
        EXPECT_EQ((std::vector<uint8_t>{uint8_t(1 - i), 0, 0, 0}), j[i].sent_bytes);
        EXPECT_EQ(0, j[i].result);
    }

    // The node refusing the request, then the node gone.
    ASSERT_EQ(0, kbvconf_rule_add("request 162 errno EIO count 1"));
    EXPECT_EQ(-1, io_iscsi_set_status(1));
    EXPECT_EQ(1u, occurrences(trace(), "ISCSI_TARGET_SET_STATUS ioctl error errno = 5"));
    ASSERT_EQ(0, unlink(root.sub("/dev/bvdev/kbvconf").c_str()));
    EXPECT_EQ(-1, io_iscsi_set_status(1));
    EXPECT_EQ(1u, occurrences(trace(), "iscsi_set_status open error errno = 2"));
}

// The failback's notices around the unload, whatever the configuration (the load is resgate_load's).
TEST_F(bvnmgr_failover_calls, FailbackNoticesAroundTheUnload) {
    std::string conf = dir + "/brevan.conf.FCconf";
    bvtest_write_file(conf, kTessel);
    bvtest_write_file(dat(), kDynamic);

    // One call of quickRemovePrimary: the file it is given, the answer wanted and the daemon's
    // lines in the order they must arrive.
    struct Case {
        const char *what;
        const char *file;
        int want;
        std::vector<std::string> lines;
    };
    // The missing file lies in the same folder as the dynamic file, so the cache sync can be
    // observed in the unreadable case as well.
    std::string missing = dir + "/brevan.conf.none";
    // A named file gets both notices even when it cannot be read, so the closing one with 0 must
    // follow despite the -1. A null file sends none.
    const Case cases[] = {
        {"null file", nullptr, -1, {}},
        {"readable", conf.c_str(), 0, {"removePrimary " + conf + " 507935", "removePrimary " + conf + " 0"}},
        {"unreadable",
         missing.c_str(),
         -1,
         {"removePrimary " + missing + " 507935", "removePrimary " + missing + " 0"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // A cache left by the case before would satisfy the check below without any sync having
        // taken place.
        unlink((dat() + ".cache").c_str());
        int rc = 0;
        // The answer is stored and checked after the capture, together with the lines it belongs
        // to.
        auto lines = mgtd_lines([&] { rc = quickRemovePrimary(k.file, 1); });
        EXPECT_EQ(k.want, rc);
        EXPECT_EQ(k.lines, lines);
        // The dynamic cache beside the file is synced whenever a file was named.
        EXPECT_EQ(k.file != nullptr, bvtest_read_file(dat() + ".cache") == kDynamic);
    }
}

}  // namespace
