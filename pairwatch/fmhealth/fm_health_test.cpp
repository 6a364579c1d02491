// The local health record between processes: creation, the list rules, the accessors with and without
// a record, the semaphore against a holder in another process, and the segments it must refuse. Run in
// a private IPC namespace.
#include <csignal>
#include <cstring>
#include <functional>
#include <pwd.h>
#include <vector>
#include <gtest/gtest.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bvtest_sysroot.h"
#include "fm_health.h"
#include "fm_test_home.h"

namespace {

// The key file is written first, because without it SMFreeHealthRec could not find a segment to
// remove. The home is a member, so it outlives TearDown and the key still resolves when the test's
// segment is removed.
class Health : public testing::Test {
  protected:
    void SetUp() override {
        FmTestHome::write(h.bin("brevansm"), "");
        SMFreeHealthRec();
    }
    void TearDown() override { SMFreeHealthRec(); }
    FmTestHome h;
};

// Stops at the first zero byte or after 984 bytes, so an unterminated list cannot run past its
// area.
std::string list_of(const unsigned char *r) {
    return std::string(reinterpret_cast<const char *>(r + FMH_FAILED_DEVS),
                       strnlen(reinterpret_cast<const char *>(r + FMH_FAILED_DEVS), FMH_FAILED_DEVS_BYTES));
}

// Runs fn in a child process; its exit status.
int in_child(const std::function<int()> &fn) {
    pid_t pid = fork();
    // _exit ends the child without running the exit handlers and stream flushes it inherited from
    // the test process.
    if (pid == 0) _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    // A child killed by a signal has no exit status and is reported as 255, which fails a
    // comparison with 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 255;
}

// The parent and a child write one byte each and must see the other's. The child attaches through
// the key instead of using the inherited pointer, so the lookup is tested along with the sharing.
TEST_F(Health, CreatedZeroFilledAndSharedWithAnotherProcess) {
    unsigned char *r = SMGetHealthRec();
    ASSERT_NE(r, nullptr);
    for (size_t i = 0; i < mgmtrpc::HEALTH_IMAGE_BYTES; i++) ASSERT_EQ(r[i], 0) << i;
    EXPECT_EQ(SMAllocHealthRec(), nullptr) << "exclusive creation of an existing segment";
    r[FMH_DEBUG_LEVEL] = 4;
    EXPECT_EQ(in_child([] {
                  unsigned char *c = SMGetHealthRec();
                  if (c == nullptr || c[FMH_DEBUG_LEVEL] != 4) return 1;
                  c[FMH_IP_REACQUIRE] = 1;
                  return 0;
              }),
              0);
    // r was attached before the fork and not refreshed since, so seeing the 1 proves that both
    // mappings show the same memory.
    EXPECT_EQ(r[FMH_IP_REACQUIRE], 1);
    SMReleaseHealthRec(r);

    struct shmid_ds ds;
    // Size 0 and no creation flag give the existing segment's id, so the size checked below is the
    // one chosen at creation.
    int id = shmget(key_t(SMGetKey()), 0, 0);
    ASSERT_GE(id, 0);
    ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.shm_segsz, 1036u);
    EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
}

// Each accessor's answer with no record, and its effect on a record.
struct Accessor {
    const char *name;
    std::function<int()> call;  // the answer (0 for those that answer nothing)
    // The expected answer when there is no key file and so no record.
    int none;
    size_t at;       // the byte it touches
    uint8_t before;  // the byte before the call
    uint8_t after;   // and after
    int answer;      // with a record
};

// Two tests run this table, one with a record and one without. Functions that return nothing are
// followed by a comma and 0 to fit the common signature. Many starting bytes hold neighbouring
// flags to show that they survive: setting FMH_NAS_MGTD in 1 must give 9, that is 0x1 | 0x8, and
// clearing FMH_FM_REBOOT in 0x31 must leave 0x11.
const std::vector<Accessor> &accessors() {
    static const std::vector<Accessor> table = {
        {"getFailoverStatus", [] { return getFailoverStatus(); }, -1, FMH_FAILOVER_STATUS, 3, 3, 3},
        {"ResetShmBMRStatus", [] { return ResetShmBMRStatus(); }, 1, FMH_BMR_STATUS, 9, 0, 0},
        {"GetShmBMRStatus", [] { return GetShmBMRStatus(); }, 1, FMH_BMR_STATUS, 9, 9, 9},
        {"SetShmBMRStatus", [] { return SetShmBMRStatus(5); }, 1, FMH_BMR_STATUS, 0, 5, 0},
        {"SetShmNasMgtdFailed", [] { return SetShmNasMgtdFailed(1), 0; }, 0, FMH_NAS_FAILED, 1, 9, 0},
        {"SetShmNasMgtdFailed(0)", [] { return SetShmNasMgtdFailed(0), 0; }, 0, FMH_NAS_FAILED, 1, 1, 0},
        {"SetShmNasLCFailed", [] { return SetShmNasLCFailed(1); }, 0, FMH_NAS_FAILED, 0, 4, 0},
        {"SetShmNasCifsFailed", [] { return SetShmNasCifsFailed(1), 0; }, 0, FMH_NAS_FAILED, 8, 9, 0},
        {"SetShmNasNfsdFailed", [] { return SetShmNasNfsdFailed(1), 0; }, 0, FMH_NAS_FAILED, 0, 2, 0},
        {"SetShmFmRebootInfo(1)", [] { return SetShmFmRebootInfo(1); }, 0, FMH_SM_FLAGS, 0x01, 0x21, 0},
        {"SetShmFmRebootInfo(0)", [] { return SetShmFmRebootInfo(0); }, 0, FMH_SM_FLAGS, 0x31, 0x11, 0},
        {"GetShmFmRebootInfo", [] { return GetShmFmRebootInfo(); }, 0, FMH_SM_FLAGS, 0x20, 0x20, 1},
        {"SetShmSmRebootInfo(1)", [] { return SetShmSmRebootInfo(1), 0; }, 0, FMH_SM_FLAGS, 0x20, 0x30, 0},
        {"SetShmSmRebootInfo(2)", [] { return SetShmSmRebootInfo(2), 0; }, 0, FMH_SM_FLAGS, 0x30, 0x20, 0},
        {"GetShmSmRebootInfo", [] { return GetShmSmRebootInfo(); }, 0, FMH_SM_FLAGS, 0x10, 0x10, 1},
        {"GetShmSmForceupStatus", [] { return GetShmSmForceupStatus(); }, -1, FMH_FORCEUP_STATUS, 0xFE, 0xFE,
         -2},
        {"SetShmSmForceupStatus", [] { return SetShmSmForceupStatus(-3); }, 1, FMH_FORCEUP_STATUS, 0, 0xFD,
         0},
        {"SetShmNasStartedInfo(1)", [] { return SetShmNasStartedInfo(1); }, -1, FMH_SM_FLAGS, 0x20, 0x21, 0},
        {"SetShmNasStartedInfo(0)", [] { return SetShmNasStartedInfo(0); }, -1, FMH_SM_FLAGS, 0x2F, 0x20, 0},
        {"GetShmNasStartedInfo", [] { return GetShmNasStartedInfo(); }, 0, FMH_SM_FLAGS, 0x21, 0x21, 1},
        {"GetShmNasStartedInfo(3)", [] { return GetShmNasStartedInfo(); }, 0, FMH_SM_FLAGS, 0x23, 0x20, 0},
        {"SetSmStatusFail", [] { return SetSmStatusFail(); }, 0, FMH_SELFMON_OK, 1, 0, 0},
    };
    return table;
}

TEST_F(Health, AccessorsOnARecord) {
    unsigned char *r = SMGetHealthRec();
    ASSERT_NE(r, nullptr);
    for (const Accessor &a : accessors()) {
        // Each row writes its own starting byte, so rows sharing a byte do not depend on their
        // order. The write goes through r while the accessor attaches a second mapping of its own.
        r[a.at] = a.before;
        EXPECT_EQ(a.call(), a.answer) << a.name;
        EXPECT_EQ(r[a.at], a.after) << a.name;
    }
    SMReleaseHealthRec(r);
}

TEST_F(Health, WithoutTheKeyFileEverythingFails) {
    // SetUp has already made the key file, so it is taken away again to make ftok fail.
    unlink(h.bin("brevansm").c_str());
    EXPECT_EQ(SMGetKey(), -1);
    EXPECT_EQ(SMGetHealthRec(), nullptr);
    EXPECT_EQ(SMAllocHealthRec(), nullptr);
    EXPECT_EQ(SMFreeHealthRec(), -1);
    EXPECT_EQ(SMSetOfflineList(1, 5, " abcd"), -1);
    EXPECT_EQ(sm_shmLockSem(), -1);
    EXPECT_EQ(sm_shmLockSemNoWait(), -1);
    EXPECT_EQ(sm_shmUnlockSem(-1), -1);
    // Running the setters here matters too: each must give its fallback without a record to write
    // to.
    for (const Accessor &a : accessors()) EXPECT_EQ(a.call(), a.none) << a.name;
    // Nothing was made on the way.
    FmTestHome::write(h.bin("brevansm"), "");
    // The file has to exist again for a key to be formed. This lookup has no IPC_CREAT, so it
    // cannot make the segment it looks for.
    EXPECT_LT(shmget(key_t(SMGetKey()), 0, 0), 0);
}

TEST_F(Health, OfflineListLimits) {
    unsigned char *r = SMGetHealthRec();
    ASSERT_NE(r, nullptr);
    std::string long_list(1000, 'g');
    // Both limits are passed at once: 300 becomes 255 and 1000 characters become 900, with one
    // overflow flag for the two.
    ASSERT_EQ(SMSetOfflineList(300, 1000, long_list.c_str()), 0);
    EXPECT_EQ(r[FMH_FAILED_DEV_COUNT], 255);
    EXPECT_EQ(r[FMH_FAILED_DEV_OVERFLOW], 1);
    EXPECT_EQ(list_of(r), std::string(900, 'g'));
    EXPECT_EQ(r[FMH_LIST_END], 0);

    // The stated length 10 is longer than the 6 characters given, so the copy must end at the
    // terminator. The new list also has to wipe the 900 characters of the old one and reset the
    // overflow flag.
    ASSERT_EQ(SMSetOfflineList(2, 10, " g1 g2"), 0);
    EXPECT_EQ(r[FMH_FAILED_DEV_COUNT], 2);
    EXPECT_EQ(r[FMH_FAILED_DEV_OVERFLOW], 0);
    EXPECT_EQ(list_of(r), " g1 g2");
    SMReleaseHealthRec(r);
}

// A configuration with one device at its own path 0:0:1:0 and an alias path 1:0:1:0.
const char kConf[] = R"(<?xml version="1.0"?>
<Tessel version="1" name="srv"><PhysicalResource><PhysicalDevSection>
<PhysicalDev guid="AbCd0001" category="1" adapter="0" channel="0" id="1" lun="0">
<DeviceAlias host="1" channel="0" id="1" lun="0"/></PhysicalDev>
</PhysicalDevSection></PhysicalResource></Tessel>
)";

TEST_F(Health, AppendOfflineDevice) {
    FmTestHome::write(h.conf_dir() + "/brevan.conf", kConf);
    // The record must exist before the first append, because SMAppendOfflineDevice attaches but
    // does not create.
    unsigned char *r = SMGetHealthRec();
    ASSERT_NE(r, nullptr);
    SMAppendOfflineDevice(0, 0, 1, 0);  // by its own path
    // The alias finds the same device, and the GUID is added a second time: entries are not
    // checked for duplicates, so the count reaches 2.
    SMAppendOfflineDevice(1, 0, 1, 0);  // by its alias path
    SMAppendOfflineDevice(5, 0, 0, 0);  // unknown: nothing
    EXPECT_EQ(list_of(r), " AbCd0001 AbCd0001");
    EXPECT_EQ(r[FMH_FAILED_DEV_COUNT], 2);
    EXPECT_EQ(r[FMH_FAILED_DEV_OVERFLOW], 0);

    // 895 characters and an entry of 9: no append, the list is marked overflowed.
    std::string full(895, 'x');
    // The length and the text agree, so nothing is cut here and the flag starts at 0. The overflow
    // seen afterwards comes from the append: 895 + 9 = 904, which is above 900.
    ASSERT_EQ(SMSetOfflineList(3, 895, full.c_str()), 0);
    SMAppendOfflineDevice(0, 0, 1, 0);
    EXPECT_EQ(list_of(r), full);
    EXPECT_EQ(r[FMH_FAILED_DEV_COUNT], 255);
    EXPECT_EQ(r[FMH_FAILED_DEV_OVERFLOW], 1);

    // 891 and 9: exactly 900 fits.
    std::string room(891, 'y');
    // Setting the list again also brings the count down from 255 to 3. Without that the append
    // would leave it at 255 instead of raising it to 4.
    ASSERT_EQ(SMSetOfflineList(3, 891, room.c_str()), 0);
    SMAppendOfflineDevice(0, 0, 1, 0);
    EXPECT_EQ(list_of(r), room + " AbCd0001");
    EXPECT_EQ(r[FMH_FAILED_DEV_COUNT], 4);
    SMReleaseHealthRec(r);
}

// No brevan.conf is written to this home, so the append gives up at the parsing step, before it
// attaches the record.
TEST_F(Health, AppendWithoutAConfigurationChangesNothing) {
    unsigned char *r = SMGetHealthRec();
    ASSERT_NE(r, nullptr);
    SMAppendOfflineDevice(0, 0, 1, 0);
    EXPECT_EQ(list_of(r), "");
    EXPECT_EQ(r[FMH_FAILED_DEV_COUNT], 0);
    SMReleaseHealthRec(r);
}

TEST_F(Health, SemaphoreHeldByAnotherProcess) {
    // ready carries the child's lock result to the parent. Nothing is written to done; it only
    // keeps the child blocked while it holds the lock.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = fork();
    if (holder == 0) {
        int id = sm_shmLockSem();
        char c = id >= 0 ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1) _exit(1);
        read(done[0], &c, 1);  // held until killed
        _exit(0);
    }
    char c = 0;
    // Waits until the child has reported, so the attempt below cannot run before the lock is
    // taken.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    EXPECT_EQ(sm_shmLockSemNoWait(), -1);
    // SIGKILL leaves the child no chance to unlock, so only the kernel's undo can free the
    // semaphore. waitpid makes sure the child has ended before the next attempt.
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    // The holder's undo released it.
    int id = sm_shmLockSemNoWait();
    EXPECT_GE(id, 0);
    // The same process is refused as well: the lock does not count repeated takes by its holder.
    EXPECT_EQ(sm_shmLockSemNoWait(), -1) << "a binary lock";
    EXPECT_EQ(sm_shmUnlockSem(id), 0);
    // Back at 1, not higher: the killed child's undo and this unlock each returned just what had
    // been taken.
    EXPECT_EQ(sm_getval(id), 1);
    struct semid_ds ds;
    union {
        int val;
        struct semid_ds *buf;
    } arg;
    arg.buf = &ds;
    ASSERT_EQ(semctl(id, 0, IPC_STAT, arg), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u);
    // A semaphore set outlives the processes that use it, and TearDown removes only the segment.
    semctl(id, 0, IPC_RMID);
}

// Segments that whoever is not the monitor's user could write, or that belong to someone else.
TEST_F(Health, RefusesForeignOrOpenSegments) {
    struct Case {
        const char *what;
        int mode;
        uid_t uid;
    };
    // Each case breaks one rule: write access for group and others, for group alone, and a foreign
    // owner with an otherwise correct mode.
    const Case cases[] = {
        {"mode 0666", 0666, geteuid()},
        {"mode 0620", 0620, geteuid()},
        {"another owner", 0600, geteuid() + 4242},
    };
    for (const Case &c : cases) {
        // The segment is made directly with shmget, because SMAllocHealthRec would give it mode
        // 0600. It has the full size, so the size check cannot be the reason for the refusal.
        int id = shmget(key_t(SMGetKey()), mgmtrpc::HEALTH_IMAGE_BYTES, IPC_CREAT | IPC_EXCL | c.mode);
        ASSERT_GE(id, 0) << c.what;
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0);
        ds.shm_perm.uid = c.uid;
        ds.shm_perm.mode = unsigned(c.mode);
        // The mode cases are complete once created; only the foreign owner needs IPC_SET. If that
        // fails, the segment is removed before the test is skipped.
        if (c.uid != geteuid() && shmctl(id, IPC_SET, &ds) != 0) {
            shmctl(id, IPC_RMID, nullptr);
            GTEST_SKIP() << "cannot give a segment away here (not root)";
        }
        // The refused segment still occupies the key, so the lookup does not end in ENOENT and no
        // replacement is created.
        EXPECT_EQ(SMGetHealthRec(), nullptr) << c.what;
        EXPECT_EQ(getFailoverStatus(), -1) << c.what;
        std::string trace = bvtest_read_file(h.etc("fmtrace.txt"));
        EXPECT_NE(trace.find("health record refused: owner "), std::string::npos) << c.what;
        // Removed by id, since the next case creates its segment exclusively under the same key.
        shmctl(id, IPC_RMID, nullptr);
    }
}

// The fields of the line of `ipcs` whose key is key, or none.
std::vector<std::string> ipcs_line(const std::string &text, key_t key) {
    char want[32];
    // ipcs prints keys as 0x and eight hexadecimal digits, so the key is put in that form and
    // compared as text with the first field.
    snprintf(want, sizeof want, "0x%08x", unsigned(key));
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        std::vector<std::string> f;
        // Runs of blanks count as one separator. At the last field e is npos, and the next search
        // from there finds nothing and ends the loop.
        for (size_t p = 0; (p = line.find_first_not_of(' ', p)) != std::string::npos;) {
            size_t e = line.find(' ', p);
            f.push_back(line.substr(p, e == std::string::npos ? std::string::npos : e - p));
            p = e;
        }
        if (!f.empty() && f[0] == want) return f;
    }
    return {};
}

TEST_F(Health, IpcsShowsKeySizeModeAndOwner) {
    unsigned char *r = SMGetHealthRec();
    ASSERT_NE(r, nullptr);
    // Taking the lock creates the semaphore set when it is absent. It can be released at once,
    // because the set stays for ipcs to list.
    int sem = sm_shmLockSem();
    ASSERT_GE(sem, 0);
    sm_shmUnlockSem(sem);
    std::string out = h.root("/ipcs.txt");
    ASSERT_EQ(system(("ipcs -m -s > '" + out + "'").c_str()), 0);
    std::string text = bvtest_read_file(out);
    struct passwd *pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    // key shmid owner perms bytes nattch ...; key semid owner perms nsems.
    std::vector<std::string> seg = ipcs_line(text, key_t(SMGetKey()));
    ASSERT_GE(seg.size(), 6u) << text;
    EXPECT_EQ(seg[2], pw->pw_name);
    EXPECT_EQ(seg[3], "600");
    EXPECT_EQ(seg[4], "1036");
    EXPECT_EQ(seg[5], "1") << "attached once, by this test";
    // The key is formed here with the project letter 'E', as SMGetKey answers only for the
    // segment.
    std::vector<std::string> set = ipcs_line(text, ftok(h.bin("brevansm").c_str(), 'E'));
    ASSERT_GE(set.size(), 5u) << text;
    EXPECT_EQ(set[2], pw->pw_name);
    EXPECT_EQ(set[3], "600");
    EXPECT_EQ(set[4], "1");
    SMReleaseHealthRec(r);
}

}  // namespace

namespace {

// Needs no segment, since the display functions take a decoded record. The home is there for the
// trace file that DisplayPriStatus writes.
TEST(HealthDisplay, StatusLinesInOrder) {
    FmTestHome h;
    BREVAN_HEALTH_STATUS rec{};
    rec.hb_update_time = 0;
    rec.rpc_access_time = 0;
    rec.failover_status = 3;
    rec.transport_ok = 1;
    rec.application_ok = 0;
    rec.auth_ok = 1;
    rec.logger_ok = 1;
    rec.comm_ok = 1;
    rec.xml_modified = 1;
    strcpy(rec.virtual_ip, "10.0.0.10");
    fmh_detail(rec, FMH_SELFMON_OK) = 1;
    fmh_detail(rec, FMH_FC_LINK_DOWN) = 2;
    // Only the iSCSI bit is set, so the two lines printed from this one byte must differ: QLNUPD 0
    // and Iscsi 1.
    fmh_detail(rec, FMH_MODULE_FLAGS) = FMH_MODULE_ISCSI;
    fmh_detail(rec, FMH_BROADCAST_ARP) = 1;
    fmh_detail(rec, FMH_FAILED_DEV_COUNT) = 1;
    strcpy(reinterpret_cast<char *>(&fmh_detail(rec, FMH_FAILED_DEVS)), " AbCd0001");
    // ctime_r prints local time, so the zone is fixed to make time 0 read Thu Jan 1 00:00:00 1970
    // on every machine.
    setenv("TZ", "UTC", 1);
    tzset();
    const std::string tail =
        "FailOverStatus: 3\n"
        "Status of Brevan Server (Transport) : 1\n"
        "Status of Brevan Server (Application) : 0\n"
        "Status of Brevan Authentication Module : 1\n"
        "Status of Brevan Logger Module : 1\n"
        "Status of Brevan Communication Module : 1\n"
        "Status of Brevan Self-Monitor Module : 1\n"
        "Status of FC Link Down : 2\n"
        "Status of Brevan QLNUPD Module: 0 \n"
        "Status of Brevan Iscsi Module: 1 \n"
        "Broadcast Arp : 1\n"
        "XML Modified : 1\n"
        "DynXML Modified : 0\n"
        "Share Secret Modified : 0\n"
        "Number of reported failed devices : 1\n"
        " AbCd0001\n";
    testing::internal::CaptureStdout();
    DisplayStatus(&rec);
    // The whole output is compared at once, so the order of the lines and the blank before some
    // newlines are part of what is checked.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Last Update by HB:  Thu Jan  1 00:00:00 1970\nLast Access by RPC: Thu Jan  1 00:00:00 1970\n"
              "Brevan Virtual IP: 10.0.0.10\n" +
                  tail);

    DisplayPriStatus(&rec);
    std::string trace = bvtest_read_file(h.etc("fmtrace.txt"));
    EXPECT_NE(trace.find(" PRIMARY HEALTH STATUS\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("Virtual IP"), std::string::npos);
    // The blank in front comes from the trace, which puts one between the time stamp and the
    // message. It shows that each status line became a trace line of its own.
    EXPECT_NE(trace.find(" Status of Brevan Iscsi Module: 1 \n"), std::string::npos);
    EXPECT_NE(trace.find(" Number of reported failed devices : 1\n"), std::string::npos);
}

}  // namespace
