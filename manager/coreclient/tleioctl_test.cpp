// The emulation command client against the recording core's emulation model: the result word, the
// busy counter, the getters, local-use reservation, the one-shot requests and the notices. The core's
// journal holds every envelope and record as the command IPC carried it.
#include "tleioctl.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "fake_core.h"
#include "fake_emulation.h"
#include "coreclient.h"
#include "corelink_table.h"
#include "kbv_abi.h"
#include "kbv_node.h"
#include "tle_testcore.h"
#include "mgtnotice.h"
#include "mgtpipe.h"
#include "qlnxml.h"
#include "resgate_util.h"
#include "tle_ioctl_req.h"

namespace {

// --- The result word -------------------------------------------------------------------------------

class resgate_tle_ioctl : public TleClient {};

// A failure word is 0x80000000, the command number shifted left by 8 and the low byte of the
// error, so command 25 (0x19) with status 103 (0x67) gives 0x80001967. Each case checks the word
// together with errno, the busy counter and the journal, because a request can fail before or
// after it is sent.
TEST_F(resgate_tle_ioctl, ResultWords) {
    struct Case {
        const char *name;
        int sub;
        std::string rule;  // "" for none
        // Passes a null pointer instead of the buffer; the expected word then carries 0x0C as its
        // error and nothing reaches the journal.
        bool null_record;
        uint32_t want;
        int want_errno;  // -1: not checked
        // Whether exactly one envelope has to be in the journal afterwards; otherwise the journal
        // must be empty.
        bool sent;
    } cases[] = {
        {"success", TLE_GET_VDRIVE_INFO, "tle 25: 0", false, 0, -1, true},
        {"status", TLE_GET_VDRIVE_INFO, "tle 25: 103", false, 0x80001967u, 103, true},
        {"tape not found through uiStatus", TLE_GET_VTAPE_INFO, "tle 26: 0 status 106", false, 0x80001A6Au,
         106, true},
        {"tape found", TLE_GET_VTAPE_INFO, "tle 26: 0 status 0", false, 0, -1, true},
        {"status above 0xFF keeps its low byte", TLE_GET_VDRIVE_INFO, "tle 25: 487", false, 0x800019E7u, 487,
         true},
        {"a negative answer folds errno", TLE_GET_VDRIVE_INFO, "tle 25: -5", false, 0x80001905u, 5, true},
        {"unsupported", TLE_GET_VDRIVE_INFO, "", false, 0x8000198Au, 138, true},
        {"null record", TLE_GET_VTAPE_INFO, "", true, 0x80001A0Cu, -1, false},
        // No table entry: the command IPC refuses it (-EINVAL) before sending.
        {"command above 255", 0x1FF, "", false, 0x8000FF16u, EINVAL, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Rules from the case before must go, since the last rule for a command keeps answering.
        // The "unsupported" case relies on command 25 having no rule at all.
        fake_emulation_reset();
        if (!c.rule.empty()) rule(c.rule);
        // The same buffer serves commands 25 and 26, so it must be at least as large as the larger
        // of the two records.
        uint8_t rec[sizeof(S_GET_VTAPE_INFO)] = {};
        // Cleared so that an errno left by the previous case cannot pass for the one expected
        // here.
        errno = 0;
        int before = isTLEBusy();
        // A descriptor of -1 makes the client open the device itself.
        int rc = tleioctl(c.sub, c.null_record ? nullptr : rec, -1);
        EXPECT_EQ(c.want, uint32_t(rc));
        if (c.want_errno >= 0) {
            EXPECT_EQ(c.want_errno, errno);
        }
        // The counter has to return to its earlier value on failures too, or a later reader would
        // see a request that is long over.
        EXPECT_EQ(before, isTLEBusy());
        // sent() hands back only what was journalled since its previous call, so each case counts
        // its own envelope.
        auto j = sent();
        ASSERT_EQ(c.sent ? 1u : 0u, j.size());
        if (c.sent) {
            EXPECT_EQ(c.sub, j[0].sub);
        }
    }
}

TEST_F(resgate_tle_ioctl, TheRecordTravelsInTheEnvelopeBothWays) {
    // The rule fills one word of the answered record at the member's offset, so the value read
    // back below can only have come from the emulation's answer.
    rule("tle 25:" + word_at(0x01020304, offsetof(S_GET_VDRIVE_INFO, DriveInfo.TapeVID)));
    S_GET_VDRIVE_INFO rec{};
    rec.VID = 4242;
    int fd = openRetry(KBVCONF_DEVICE, O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(0, tleioctl(TLE_GET_VDRIVE_INFO, &rec, fd));
    EXPECT_EQ(0x01020304u, rec.DriveInfo.TapeVID);
    EXPECT_GE(fcntl(fd, F_GETFD), 0);  // the caller's descriptor is left open
    bv_close(fd);
    auto j = sent();
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ(TLE_GET_VDRIVE_INFO, j[0].sub);
    // The full record travels, not just its key; ASSERT is used because the next checks index into
    // these bytes.
    ASSERT_EQ(sizeof rec, j[0].sub_sent_bytes.size());
    // VID is the first word of the record, at offset 0.
    EXPECT_EQ(4242u, word(j[0].sub_sent_bytes, 0));
    EXPECT_EQ(0x01020304u, word(j[0].sub_answered_bytes, offsetof(S_GET_VDRIVE_INFO, DriveInfo.TapeVID)));
}

TEST_F(resgate_tle_ioctl, OpenAndServerFailures) {
    // No configuration node: the plain errno, nothing sent, the counter untouched.
    remove_conf_node();
    S_GET_VDRIVE_INFO rec{};
    // The open failure comes back as a small positive number, not as a folded word, so a caller
    // that tests only for negative results would miss it.
    EXPECT_EQ(ENOENT, tleioctl(TLE_GET_VDRIVE_INFO, &rec, -1));
    EXPECT_EQ(0, isTLEBusy());
    EXPECT_TRUE(sent().empty());
    // A descriptor given: no open; without a server the IPC's ECONNREFUSED is folded.
    fake_core_stop();
    // 99 only has to be non-negative to skip the open. The error byte 0x6F is 111, ECONNREFUSED on
    // Linux, and 0x19 is still the command.
    EXPECT_EQ(0x8000196Fu, uint32_t(tleioctl(TLE_GET_VDRIVE_INFO, &rec, 99)));
    EXPECT_EQ(ECONNREFUSED, errno);
    EXPECT_EQ(0, isTLEBusy());
}

TEST_F(resgate_tle_ioctl, QuietCommandsAreNotAnnounced) {
    // The debug level decides which lines are traced, so it is raised for the first two calls and
    // dropped to 0 before the failing ones. The trace is read once at the end, which lets the
    // pattern checks cover the four calls together.
    resgateDebugLevel = 3;
    rule("tle 15: 0");
    rule("tle 25: 0");
    rule("tle 26: 0 status 106");
    // Sized for command 15 and then reused for 25, 26 and 36, so the record of command 15 must be
    // the largest of these.
    uint8_t rec[sizeof(S_GET_VIRTUALLIB_INFO)] = {};
    EXPECT_EQ(0, tleioctl(TLE_GET_VIRTUALLIB_INFO, rec, -1));
    EXPECT_EQ(0, tleioctl(TLE_GET_VDRIVE_INFO, rec, -1));
    resgateDebugLevel = 0;
    EXPECT_LT(tleioctl(TLE_GET_VTAPE_INFO, rec, -1), 0);  // its failure only above level 2
    rule("tle 36: 9");
    // Command 36 serves as the contrast to 26: at the same level 0 its failure is traced, with
    // errno = 9 from the rule.
    EXPECT_LT(tleioctl(TLE_GET_TAPELIST_IN_VAULT, rec, -1), 0);
    std::string t = trace();
    // The newline in the pattern limits the match to the bare announcement and leaves out longer
    // lines that begin the same way.
    EXPECT_EQ(std::string::npos, t.find("Call TLE ioctl cmd=15\n"));
    EXPECT_NE(std::string::npos, t.find("Call TLE ioctl cmd=25"));
    EXPECT_NE(std::string::npos, t.find("TLE ioctl cmd=25 returns 0"));
    EXPECT_NE(std::string::npos, t.find("before setTLEBusy"));
    EXPECT_EQ(std::string::npos, t.find("Call TLE ioctl cmd=26 errno = 106"));
    EXPECT_NE(std::string::npos, t.find("Call TLE ioctl cmd=36 errno = 9"));
}

pid_t thread_id() {
    // The directories under /proc/self/task are named by kernel thread ids, which a
    // std::thread::id does not give.
    return pid_t(syscall(SYS_gettid));
}
// The state letter of a thread of this process.
char thread_state(pid_t tid) {
    std::string s = bvtest_read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
    // The stat line reads "id (name) state ...", and the name may itself contain spaces or
    // parentheses. Searching for the last ')' finds its true end, and the state letter stands two
    // characters further on.
    size_t p = s.rfind(')');
    // An unreadable or short file, for instance of a thread that has ended, gives '?', which
    // matches no state the caller waits for.
    return p == std::string::npos || p + 2 >= s.size() ? '?' : s[p + 2];
}

// Proves an order between two threads without timing. The main thread holds the busy lock, waits
// until the request is asleep, sends a marker by another route and only then unlocks. If the
// request had been sent before taking the lock, it would stand ahead of the marker in the journal.
TEST_F(resgate_tle_ioctl, HeldBusyLockHoldsRequestsBeforeTheySend) {
    rule("tle 25: 0");
    rule("tle 4: 0");
    ASSERT_EQ(0, lockTLEBusy());
    // Stays 0 until the thread has stored its id, so the wait below can tell "not started" from
    // "running".
    std::atomic<pid_t> tid{0};
    std::atomic<int> rc{-1};
    std::thread t([&] {
        tid = thread_id();
        S_GET_VDRIVE_INFO rec{};
        rc = tleioctl(TLE_GET_VDRIVE_INFO, &rec, 99);  // a descriptor: nothing else can block it
    });
    // The request sleeps on the mutex, before its increment.
    ASSERT_TRUE(bvtest_eventually([&] { return tid != 0 && thread_state(tid) == 'S'; }));
    // Called while this thread holds the lock, so reading the counter must not wait for that lock.
    EXPECT_EQ(0, isTLEBusy());
    S_DETACH_REPOSITORY marker{};
    // exec_tlecmd sends directly and does not wait on the busy lock; through tleioctl this call
    // would block against the lock held here.
    EXPECT_EQ(0, exec_tlecmd(TLE_DETACH_REPOSITORY, &marker, int(sizeof marker)));
    // Has to come before the join, because the request thread cannot finish while the lock is
    // held.
    ASSERT_EQ(0, unlockTLEBusy());
    t.join();
    EXPECT_EQ(0, rc);
    std::vector<fake_core_jrec> j;
    // Reads the journal directly, since the positions of the marker and the request relative to
    // each other are what is being checked.
    ASSERT_EQ(0, fake_core_journal_read(&j));
    ASSERT_EQ(2u, j.size());
    EXPECT_EQ("tle", j[0].kind);  // the marker went first
    EXPECT_EQ(TLE_GET_VDRIVE_INFO, j[1].sub);
}

// Three threads send 40 requests each, 120 in total, while a fourth keeps locking and reading the
// counter. With one request at a time per sender, any value outside 0 to 3 means a lost or doubled
// update.
TEST_F(resgate_tle_ioctl, ThreadsSendLockAndReadTheCounter) {
    rule("tle 25: 0");
    std::atomic<bool> stop{false};
    // The threads only count what went wrong; the verdict is given on the main thread after the
    // joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 40; ++k) {
                S_GET_VDRIVE_INFO rec{};
                if (tleioctl(TLE_GET_VDRIVE_INFO, &rec, 99) != 0) ++failures;
            }
        });
    threads.emplace_back([&] {
        // Runs until told to stop, so the counter is sampled for as long as the senders are
        // working.
        while (!stop) {
            lockTLEBusy();
            int n = isTLEBusy();
            unlockTLEBusy();
            if (n < 0 || n > 3) ++failures;
        }
    });
    // Only the three senders are joined here. The reader ends on the stop flag, so joining it
    // before the flag is set would wait forever.
    for (int i = 0; i < 3; ++i) threads[size_t(i)].join();
    stop = true;
    threads.back().join();
    EXPECT_EQ(0, failures);
    // Each increment must have been matched by a decrement, whatever the interleaving was.
    EXPECT_EQ(0, isTLEBusy());
}

TEST_F(resgate_tle_ioctl, TheModelsRulesFileIsReadAfreshAndCheckedLineByLine) {
    std::string file = fake_emulation_rules_path();
    // The fourth line lacks the colon after the command number, so it must be reported and skipped
    // while the lines before it still count.
    bvtest_write_file(file, "# a sequence for 25, then the last again\ntle 25: 7\ntle 25: 0\ntle 25 9\n");
    ASSERT_EQ(0, chmod(file.c_str(), 0600));
    rule("tle 25: 5");  // after the file's rules
    S_GET_VDRIVE_INFO rec{};
    // The answers are used up in order, 7 and 0 from the file and then 5 from the appended rule.
    // The fourth call finds no new rule and gets the last one, 5, again.
    const uint32_t want[] = {0x80001907u, 0, 0x80001905u, 0x80001905u};
    for (uint32_t w : want) EXPECT_EQ(w, uint32_t(tleioctl(TLE_GET_VDRIVE_INFO, &rec, -1)));
    EXPECT_NE(std::string::npos, trace().find(file + ":4: a rule begins with"));
    // Each text breaks one thing: the leading word, a list without offset, a list without entries,
    // a bad hex digit, a status without value, and a command number above 255.
    for (const char *bad : {"code 25: 0", "tle 25: list", "tle 25: list 4", "tle 25: list 4 0g",
                            "tle 25: status", "tle 300: 0"})
        EXPECT_EQ(-EINVAL, fake_emulation_rule(bad)) << bad;
}

TEST(resgate_tle_table, EveryRecordTheClientSendsIsCarried) {
    // The command IPC carries a command only by its table entry, of the record's own size (84 reads
    // none, 30 is three words); list fields come back into the caller's array.
    const std::pair<int, size_t> sent[] = {
        {2, sizeof(S_DEVSUPPORT_FILE)},
        {9, sizeof(S_GET_NOPRECONFIGURED_LIBS)},
        {10, sizeof(S_GET_NOPRECONFIGURED_DRIVES)},
        {11, sizeof(S_GETPRECONFIG_LIB_INFO)},
        {12, sizeof(S_GETPRECONFIG_DRIVE_INFO)},
        {15, sizeof(S_GET_VIRTUALLIB_INFO)},
        {16, sizeof(S_GET_TAPEINFO_IN_VLIB)},
        {25, sizeof(S_GET_VDRIVE_INFO)},
        {26, sizeof(S_GET_VTAPE_INFO)},
        {30, 12},
        {35, sizeof(S_GET_VAULT_INFO)},
        {36, sizeof(S_GET_TAPELIST_IN_VAULT)},
        {43, sizeof(S_GET_PHYS_LIB_INFO)},
        {44, sizeof(S_GET_PHYS_DRIVE_INFO)},
        {45, sizeof(S_GET_PTAPE_LIST)},
        {51, sizeof(S_GET_NO_JOBSINQ)},
        {52, sizeof(S_GET_JOB_INFO)},
        {63, sizeof(S_MODIFY_SERIAL_NUMBER)},
        {73, sizeof(S_EXECUTE_SCSI_CMD)},
        {74, sizeof(S_GET_USED_BLOCKS_LIST)},
        {75, sizeof(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM)},
        {76, sizeof(S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM)},
        {77, sizeof(S_UPDATE_REPLICATION_STATUS)},
        {79, sizeof(S_CHECK_IF_TAPE_EXISTS)},
        {84, 0},
        {97, sizeof(S_MIGRATE_TAPE)},
        {98, sizeof(S_DISABLE_LIB_TAPE_CACHING_POLICY)},
        {100, sizeof(S_GET_PTAPE_LIST)},
        {101, sizeof(S_STUB_HAS_PTAPE)},
        {109, sizeof(S_GET_PTAPE_LIST)},
        {110, sizeof(S_CHANGE_CATEGORY_OF_TAPE)},
        {111, sizeof(S_CHANGE_CATEGORY_OF_TAPE)},
        {119, sizeof(S_GET_NUMBER_OF_AVAILABLE_SLOTS)},
        {122, sizeof(S_SET_VIRTUALDRIVE_WWNN)},
        {123, sizeof(S_REMOVE_VIRTUALDRIVE_WWNN)},
    };
    // Commands whose record holds a pointer to the caller's array. The table offset must be
    // exactly that of the pointer member, or the IPC would take some other part of the record for
    // the address to fill.
    const std::pair<int, size_t> lists[] = {
        {11, offsetof(S_GETPRECONFIG_LIB_INFO, pLibInfo)},
        {12, offsetof(S_GETPRECONFIG_DRIVE_INFO, pDriveInfo)},
        {16, offsetof(S_GET_TAPEINFO_IN_VLIB, pTape)},
        {36, offsetof(S_GET_TAPELIST_IN_VAULT, pTapeList)},
        {45, offsetof(S_GET_PTAPE_LIST, pTapeList)},
        {100, offsetof(S_GET_PTAPE_LIST, pTapeList)},
        {109, offsetof(S_GET_PTAPE_LIST, pTapeList)},
    };
    for (const auto &c : sent) {
        const corelink_rec *e = corelink_find_cmd(c.first);
        // ASSERT rather than EXPECT, because the entry is dereferenced on the next line.
        ASSERT_NE(nullptr, e) << c.first;
        EXPECT_EQ(c.second, e->size) << c.first;
    }
    for (const auto &c : lists) {
        const corelink_rec *e = corelink_find_cmd(c.first);
        ASSERT_NE(nullptr, e);
        // Exactly one list field is allowed per record here; the checks below look only at the
        // first.
        ASSERT_EQ(1u, e->fields.size()) << c.first;
        EXPECT_EQ(CL_LIST, e->fields[0].kind) << c.first;
        EXPECT_EQ(c.second, e->fields[0].offset) << c.first;
    }
}

// --- Getters ----------------------------------------------------------------------------------------

class resgate_tle_getters : public TleClient {};

// Each rule plants a different number in a single field, so a getter that issued the wrong command
// or copied from the wrong place would show a wrong value. The getters return heap objects that
// the caller releases with free().
TEST_F(resgate_tle_getters, SingleObjects) {
    rule("tle 43:" + word_at(7, offsetof(S_GET_PHYS_LIB_INFO, LibInfo.iNoTapes)));
    rule("tle 44:" + word_at(5, offsetof(S_GET_PHYS_DRIVE_INFO, DriveInfo.iDeviceID)));
    rule("tle 25:" + word_at(1, offsetof(S_GET_VDRIVE_INFO, DriveInfo.iDriveStatus)));
    rule("tle 15:" + word_at(3, offsetof(S_GET_VIRTUALLIB_INFO, LibInfo.iNoTapes)));
    rule("tle 26: 0" + word_at(2, offsetof(S_GET_VTAPE_INFO, TapeInfo.uiSlotNo)));
    rule("tle 35:" + word_at(4, offsetof(S_GET_VAULT_INFO, VaultInfo.iNoTapesInVault)));
    // Starts at -1, so a status of 0 has to have been written by the getter.
    int st = -1;
    PHYS_LIB_INFO *pl = tleNewPhysicalLibInfo(11, &st, -1);
    ASSERT_NE(nullptr, pl);
    EXPECT_EQ(0, st);
    EXPECT_EQ(7, pl->iNoTapes);
    free(pl);
    PHYS_DRIVE_INFO *pd = tleNewPhysicalDriveInfo(12, &st, -1);
    ASSERT_NE(nullptr, pd);
    EXPECT_EQ(5, pd->iDeviceID);
    free(pd);
    VIRTUAL_DRIVE_INFO *vd = tleNewVirtualDriveInfo(13, &st, -1);
    ASSERT_NE(nullptr, vd);
    EXPECT_EQ(1, vd->iDriveStatus);
    free(vd);
    VIRTUAL_LIB_INFO *vl = tleNewVirtualLibInfo(14, 15, &st, -1);
    ASSERT_NE(nullptr, vl);
    EXPECT_EQ(3, vl->iNoTapes);
    free(vl);
    VTAPE_INFO *vt = tleNewVTapeInfo(16, &st, -1);
    ASSERT_NE(nullptr, vt);
    EXPECT_EQ(2u, vt->uiSlotNo);
    free(vt);
    VAULT_INFO *va = tleNewVaultInfo(17, &st, -1);
    ASSERT_NE(nullptr, va);
    EXPECT_EQ(4, va->iNoTapesInVault);
    free(va);
    // The keys as sent: the library's VID travels in iLibNo.
    auto j = sent();
    // Six getters, six commands: a single object costs one request. The loop below indexes up to 5
    // and depends on this check.
    ASSERT_EQ(6u, j.size());
    const std::pair<int, std::vector<uint32_t>> keys[] = {{43, {11}},     {44, {12}}, {25, {13}},
                                                          {15, {14, 15}}, {26, {16}}, {35, {17}}};
    // Compares the leading words of each sent record with the arguments given to the getters.
    // Command 15 has two keys, 14 at offset 0 and 15 at offset 4; the others have one.
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(keys[i].first, j[i].sub);
        for (size_t k = 0; k < keys[i].second.size(); ++k)
            EXPECT_EQ(keys[i].second[k], word(j[i].sub_sent_bytes, 4 * k)) << keys[i].first;
    }

    // Failures: null with the command's failure word.
    fake_emulation_reset();
    rule("tle 26: 0 status 106");
    rule("tle 15: 103");
    EXPECT_EQ(nullptr, tleNewVTapeInfo(16, &st, -1));
    // 0x1A is command 26 and 0x6A is 106. The command itself answered 0 here, so the failure comes
    // only from the status inside the record.
    EXPECT_EQ(0x80001A6Au, uint32_t(st));
    EXPECT_EQ(nullptr, tleNewVirtualLibInfo(14, 99, &st, -1));
    EXPECT_EQ(0x80000F67u, uint32_t(st));
}

TEST_F(resgate_tle_getters, EveryGetterWithoutTheDeviceAnswersTheOpenFailure) {
    remove_conf_node();
    // An open failure has no command byte: only the top bit and ENOENT, 2. This differs from
    // tleioctl, which returns the plain errno for the same failure.
    const uint32_t want = 0x80000002u;
    int st = 0, n = 0;
    S_GET_USED_BLOCKS_LIST used{};
    // The calls are wrapped as functions returning void * so that getters with different result
    // types and arguments can share one loop. They capture st and n by reference and so report
    // into the same variables.
    std::vector<std::pair<const char *, std::function<void *()>>> calls = {
        {"phys drive", [&] { return (void *)tleNewPhysicalDriveInfo(1, &st, -1); }},
        {"phys lib", [&] { return (void *)tleNewPhysicalLibInfo(1, &st, -1); }},
        {"vdrive", [&] { return (void *)tleNewVirtualDriveInfo(1, &st, -1); }},
        {"vlib", [&] { return (void *)tleNewVirtualLibInfo(1, 2, &st, -1); }},
        {"vtape", [&] { return (void *)tleNewVTapeInfo(1, &st, -1); }},
        {"vault", [&] { return (void *)tleNewVaultInfo(1, &st, -1); }},
        {"lib models", [&] { return (void *)tleNewPreconfiguredLibInfo(&n, &st, -1); }},
        {"drive models", [&] { return (void *)tleNewPreconfiguredDriveInfo(&n, &st, -1); }},
        {"jobs", [&] { return (void *)tleNewJobInfo(1, &n, &st, -1); }},
        {"pool", [&] { return (void *)tleNewTapeListInPool(1, &n, &st, -1); }},
        {"phys tapes", [&] { return (void *)tleNewPhysicalTapeInfoByLib(1, &n, &st, -1); }},
        {"lib tapes", [&] { return (void *)tleNewVirtualTapeInfoByLib(1, 2, &n, &st, -1); }},
        {"vault tapes", [&] { return (void *)tleNewVirtualTapeInfoByVault(1, &n, &st, -1); }},
        {"used blocks",
         [&] {
             // This one returns its status and fills a record given by the caller, so the status
             // is copied to st and a null pointer stands in for the object.
             st = tleGetUsedBlocks(&used, -1);
             return (void *)nullptr;
         }},
    };
    for (auto &c : calls) {
        SCOPED_TRACE(c.first);
        // Reset before each call, otherwise the failure word left by the previous getter would
        // satisfy the check.
        st = 0;
        EXPECT_EQ(nullptr, c.second());
        EXPECT_EQ(want, uint32_t(st));
    }
    EXPECT_TRUE(sent().empty());
    // Missing out-parameters: nothing sent, nothing to free.
    EXPECT_EQ(nullptr, tleNewJobInfo(1, nullptr, &st, -1));
    // 0x16 is 22, EINVAL, again without a command byte because no command was issued.
    EXPECT_EQ(0x80000016u, uint32_t(st));
    // With no place for the status, the getter can only answer null, and it must not write through
    // the missing pointer.
    EXPECT_EQ(nullptr, tleNewTapeListInPool(1, &n, nullptr, -1));
    EXPECT_EQ(nullptr, tleNewVTapeInfo(1, nullptr, -1));
    EXPECT_EQ(nullptr, tleNewDevSupportFile(nullptr));
}

// Both outcomes give a null pointer and a count of 0, so a caller can tell them apart only by the
// status. The last case gets a count of 2 and then fails on the list itself, and its word
// 0x80001067 names command 16 (0x10), not the count query 15.
TEST_F(resgate_tle_getters, EmptyListsAreToldFromFailedOnes) {
    struct Case {
        const char *name;
        std::vector<std::string> rules;
        bool vault;
        uint32_t want_status;
        std::vector<int> want_subs;
    } cases[] = {
        {"empty library", {"tle 15: 0"}, false, 0, {15}},
        {"unknown library", {"tle 15: 103"}, false, 0x80000F67u, {15}},
        {"empty vault", {"tle 35: 0"}, true, 0, {35}},
        {"unknown repository", {"tle 35: 108"}, true, 0x8000236Cu, {35}},
        {"list query fails",
         {"tle 15:" + word_at(2, offsetof(S_GET_VIRTUALLIB_INFO, LibInfo.iNoTapes)), "tle 16: 103"},
         false,
         0x80001067u,
         {15, 16}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_emulation_reset();
        for (const std::string &r : c.rules) rule(r);
        // Neither start value is a valid outcome here, so both out-parameters must be written even
        // when the result is null.
        int n = -1, st = -1;
        VTAPE_INFO *v = c.vault ? tleNewVirtualTapeInfoByVault(5, &n, &st, -1)
                                : tleNewVirtualTapeInfoByLib(5, 6, &n, &st, -1);
        EXPECT_EQ(nullptr, v);
        EXPECT_EQ(c.want_status, uint32_t(st));
        EXPECT_EQ(0, n);
        // An empty or unknown container must end after the count query; the list command is sent
        // only when the count is above zero.
        EXPECT_EQ(c.want_subs, subs());
    }
}

// Shows the two-step fetch: a count query first, then a list query with room for that many
// entries. Both containers get the same entries, so the same checks serve for the library and the
// vault.
TEST_F(resgate_tle_getters, TapeListsComeBackThroughTheListField) {
    // Two tapes whose VIDs are 0x31 and 0x32, in the library and in the vault.
    std::string entries = le(0x31) + "," + le(0x32);
    rule("tle 15:" + word_at(2, offsetof(S_GET_VIRTUALLIB_INFO, LibInfo.iNoTapes)));
    // The number after "list" is the offset at which the model writes how many entries it
    // returned; the entries themselves go to the caller's array.
    rule("tle 16: list " + std::to_string(offsetof(S_GET_TAPEINFO_IN_VLIB, iReturned)) + " " + entries);
    rule("tle 35:" + word_at(2, offsetof(S_GET_VAULT_INFO, VaultInfo.iNoTapesInVault)));
    rule("tle 36: list " + std::to_string(offsetof(S_GET_TAPELIST_IN_VAULT, iReturned)) + " " + entries);
    int n = 0, st = -1;
    for (bool vault : {false, true}) {
        SCOPED_TRACE(vault);
        VTAPE_INFO *v = vault ? tleNewVirtualTapeInfoByVault(5, &n, &st, -1)
                              : tleNewVirtualTapeInfoByLib(5, 6, &n, &st, -1);
        ASSERT_NE(nullptr, v);
        EXPECT_EQ(0, st);
        ASSERT_EQ(2, n);
        EXPECT_EQ(0x31u, v[0].VID);
        EXPECT_EQ(0x32u, v[1].VID);
        free(v);
        auto j = sent();
        ASSERT_EQ(2u, j.size());
        // The room offered is the count the first query gave.
        EXPECT_EQ(2u, word(j[1].sub_sent_bytes, 4));
    }
}

// A job that cannot be read is left out and the rest move up, so the result has no gap: five
// queued, the third refused with 103, four returned with status 0.
TEST_F(resgate_tle_getters, OneJobOfFiveFailing) {
    rule("tle 51:" + word_at(5, offsetof(S_GET_NO_JOBSINQ, iJobsInQueue)));
    // The rules are used in the order of the queries, and the id 0 marks the place of the one that
    // fails.
    for (uint32_t id : {100u, 101u, 0u, 103u, 104u})
        rule(id ? "tle 52:" + word_at(id, offsetof(S_GET_JOB_INFO, Job.ulJobID)) : "tle 52: 103");
    int n = -1, st = -1;
    JOB_INFO *jobs = tleNewJobInfo(9, &n, &st, -1);
    ASSERT_NE(nullptr, jobs);
    EXPECT_EQ(0, st);
    ASSERT_EQ(4, n);
    const uint32_t want[] = {100, 101, 103, 104};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(want[i], jobs[i].ulJobID);
    free(jobs);
    auto j = sent();
    ASSERT_EQ(6u, j.size());
    // Envelope 0 is the count query, hence the + 1. Each job query carries the key 9 and then a
    // running index from 0 to 4, so the failure at index 2 does not stop the later ones.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(9u, word(j[size_t(i) + 1].sub_sent_bytes, 0));
        EXPECT_EQ(uint32_t(i), word(j[size_t(i) + 1].sub_sent_bytes, 4));
    }
    // No jobs: null, count 0, status 0, and no job query.
    fake_emulation_reset();
    rule("tle 51: 0");
    EXPECT_EQ(nullptr, tleNewJobInfo(9, &n, &st, -1));
    EXPECT_EQ(0, n);
    EXPECT_EQ(0, st);
    EXPECT_EQ(std::vector<int>{51}, subs());
}

TEST_F(resgate_tle_getters, PoolAndPhysicalTapeLists) {
    // Only the first word of each entry is given, and it lands in uiTapeLocation: the third entry
    // reads back as 2.
    std::string three = le(1) + "," + le(1) + "," + le(2);
    rule("tle 109: list " + std::to_string(offsetof(S_GET_PTAPE_LIST, iReturned)) + " " + three);
    int n = 0, st = -1;
    PTAPE_INFO *p = tleNewTapeListInPool(4, &n, &st, -1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(3, n);
    EXPECT_EQ(2u, p[2].uiTapeLocation);
    free(p);
    auto j = sent();
    // A pool has no count query before it; the single list command offers a fixed room, and the
    // answer says how many entries came.
    ASSERT_EQ(1u, j.size());
    EXPECT_EQ(4u, word(j[0].sub_sent_bytes, 0));
    EXPECT_EQ(uint32_t(TLE_POOL_LIST_ROOM), word(j[0].sub_sent_bytes, 4));  // never more than 1000

    // The physical library's tapes: room for its iNoTapes; none gives null with status 0.
    rule("tle 43:" + word_at(5000, offsetof(S_GET_PHYS_LIB_INFO, LibInfo.iNoTapes)));
    rule("tle 43:" + word_at(0, offsetof(S_GET_PHYS_LIB_INFO, LibInfo.iNoTapes)));
    rule("tle 45: list " + std::to_string(offsetof(S_GET_PTAPE_LIST, iReturned)) + " " + three);
    p = tleNewPhysicalTapeInfoByLib(4, &n, &st, -1);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(3, n);
    free(p);
    j = sent();
    ASSERT_EQ(2u, j.size());
    // The room offered is 5000, yet n above was 3: the count handed to the caller is what the
    // answer returned, not what was asked for.
    EXPECT_EQ(5000u, word(j[1].sub_sent_bytes, 4));
    EXPECT_EQ(nullptr, tleNewPhysicalTapeInfoByLib(4, &n, &st, -1));
    EXPECT_EQ(0, st);
    // A count of 0 ends the call after command 43, with no list query.
    EXPECT_EQ(std::vector<int>{43}, subs());
}

TEST_F(resgate_tle_getters, DeviceModels) {
    // No library models: the range 0 to -1, refused by the emulation with 103.
    rule("tle 9: 0");
    rule("tle 11: 103");
    int n = -1, st = -1;
    EXPECT_EQ(nullptr, tleNewPreconfiguredLibInfo(&n, &st, -1));
    EXPECT_EQ(0x80000B67u, uint32_t(st));
    auto j = sent();
    ASSERT_EQ(2u, j.size());
    EXPECT_EQ(0u, word(j[1].sub_sent_bytes, 0));
    // The last index is the count minus one, and 0 - 1 seen as an unsigned word is 0xFFFFFFFF.
    // Library models therefore differ from the tape lists: with a count of 0 the second query is
    // still sent, and its refusal becomes the result.
    EXPECT_EQ(0xFFFFFFFFu, word(j[1].sub_sent_bytes, 4));

    // Two library models.
    fake_emulation_reset();
    // With two models the range is 0 to 1. The "-" in the next rule stands where the other lists
    // name an offset, so this answer reports no count of its own.
    rule("tle 9:" + word_at(2, 0));
    rule("tle 11: list - " + le(6) + "," + le(7));  // the range is the count
    PRECONFIG_LIB_INFO *libs = tleNewPreconfiguredLibInfo(&n, &st, -1);
    ASSERT_NE(nullptr, libs);
    EXPECT_EQ(0, st);
    EXPECT_EQ(2, n);
    EXPECT_EQ(6, libs[0].iLibType);
    EXPECT_EQ(7, libs[1].iLibType);
    free(libs);
    // Drops the two envelopes of the library part, so that the count check after the drive part
    // starts from nothing.
    sent();

    // Forty drive models: at most 32 are asked for, the count never above them.
    resgateDebugLevel = 3;
    rule("tle 10:" + word_at(40, 0));
    rule("tle 12: list " + std::to_string(offsetof(S_GETPRECONFIG_DRIVE_INFO, iReturned)) + " " + le(3) +
         "," + le(4));
    PRECONFIG_DRIVE_INFO *drives = tleNewPreconfiguredDriveInfo(&n, &st, -1);
    ASSERT_NE(nullptr, drives);
    // 40 models exist, 32 are asked for and the model answers with 2; the caller must be given the
    // number that came back.
    EXPECT_EQ(2, n);
    EXPECT_EQ(4, drives[1].iDriveType);
    free(drives);
    j = sent();
    ASSERT_EQ(2u, j.size());
    EXPECT_EQ(32u, word(j[1].sub_sent_bytes, 0));
    // The request names the wanted models one by one in an index list, filled with 0 to 31.
    for (uint32_t i = 0; i < 32; ++i)
        EXPECT_EQ(i, word(j[1].sub_sent_bytes, offsetof(S_GETPRECONFIG_DRIVE_INFO, iDriveList) + 4 * i));
    EXPECT_NE(std::string::npos, trace().find("Number of drive models 40, asking for 32"));
}

// The caller supplies the record here, so there is nothing to free. A null record gives
// 0x80004A0C, where 0x4A is command 74 and the error byte is the same 0x0C that tleioctl gives for
// a null record.
TEST_F(resgate_tle_getters, UsedBlocks) {
    rule("tle 74:" + word_at(1, offsetof(S_GET_USED_BLOCKS_LIST, uiNoExtents)) +
         word_at(77, offsetof(S_GET_USED_BLOCKS_LIST, Extents[0].uiNoBlocks)));
    S_GET_USED_BLOCKS_LIST rec{};
    rec.TapeVID = 21;
    EXPECT_EQ(0, tleGetUsedBlocks(&rec, -1));
    EXPECT_EQ(1u, rec.uiNoExtents);
    EXPECT_EQ(77u, rec.Extents[0].uiNoBlocks);
    EXPECT_EQ(0x80004A0Cu, uint32_t(tleGetUsedBlocks(nullptr, -1)));
    // One entry for two calls: the one with the null record was refused before sending.
    EXPECT_EQ(std::vector<int>{74}, subs());
}

// Regular files of the kernel's attribute tree: their size says 4096, a read gives a few bytes.
std::string shrinking_file() {
    for (const char *p : {"/sys/devices/system/cpu/online", "/sys/kernel/mm/transparent_hugepage/enabled",
                          "/sys/kernel/uevent_seqnum"}) {
        struct stat st;
        // The size must be well above what a read yields, so a candidate counts only if it is a
        // regular file of more than 64 bytes by its size and reading it gives fewer.
        if (stat(p, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 64 &&
            bvtest_read_file(p).size() < size_t(st.st_size))
            return p;
    }
    // An empty path means that no candidate fits; the caller checks for it and fails with a
    // message.
    return "";
}

TEST_F(resgate_tle_getters, DeviceSupportFile) {
    std::string file = std::string(XML_BREVAN_HOME_DIR()) + "/etc/tledev.txt";
    int st = -1;
    // A file that already exists would hide the first case, where the failure has to be ENOENT.
    unlink(file.c_str());
    EXPECT_EQ(nullptr, tleNewDevSupportFile(&st));
    EXPECT_EQ(0x80000002u, uint32_t(st));

    std::string text = "LIBRARY\tVENDOR\tPRODUCT\n0\tACME\tLIB1\n";
    bvtest_write_file(file, text);
    S_DEVSUPPORT_FILE *f = tleNewDevSupportFile(&st);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, st);
    EXPECT_EQ(int(text.size()), f->iFileSize);
    // The length comes from iFileSize, so the check does not depend on a terminating NUL in the
    // buffer.
    EXPECT_EQ(text, std::string(f->Buff, size_t(f->iFileSize)));
    // The buffer is a separate allocation, so it is released before the structure that holds its
    // address.
    free(f->Buff);
    free(f);

    // Larger than the command IPC carries: refused before reading.
    bvtest_write_file(file, std::string(size_t(TLE_MGT_MAX_SUPPORT_FILE) + 1, 'x'));
    EXPECT_EQ(nullptr, tleNewDevSupportFile(&st));
    EXPECT_EQ(0x80000000u | EFBIG, uint32_t(st));

    // A file that yields fewer bytes than its size.
    std::string shrinking = shrinking_file();
    ASSERT_FALSE(shrinking.empty()) << "no attribute file of /sys to stand for a shrinking file";
    // symlink() fails with EEXIST when the name is taken, so the oversized file has to go first.
    unlink(file.c_str());
    ASSERT_EQ(0, symlink(shrinking.c_str(), file.c_str()));
    EXPECT_EQ(nullptr, tleNewDevSupportFile(&st));
    // 5 is EIO: a short read is reported as a failure and no partly filled buffer is handed out.
    EXPECT_EQ(0x80000005u, uint32_t(st));
}

// --- Local use ---------------------------------------------------------------------------------------

class resgate_tle_local : public TleClient {
  protected:
    static constexpr uint8_t kLibrary = 20, kDrive = 21, kTape = 16;
    // Keeps a device and its properties in one block. The device holds pointers to the members
    // beside it, so a Dev must stay at its address after it has been set up.
    struct Dev {
        VirtualDev v{};
        DriveProperties dp{};
        LibraryProperties lp{};
    };
    // Owns the devices through pointers, so that growth of the vector moves the pointers and not
    // the devices themselves.
    std::vector<std::unique_ptr<Dev>> devs;
    std::vector<VirtualDev *> list;
    // Only borrows the array of list; it is valid as long as the fixture's vectors are.
    Tessel tessel{};

    // A device: type, VID, marked for local use, its local address (props false: none).
    VirtualDev *add(uint8_t type, int vid, bool marked, int id, int lun, bool props = true) {
        auto d = std::make_unique<Dev>();
        d->v.id = vid;
        d->v.type = type;
        // Properties are attached only when they match the type, so a tape has none whatever props
        // says. A device without them has nowhere to keep the mark or the address.
        if (props && type == kDrive) d->v.driveProperties = &d->dp;
        if (props && type == kLibrary) d->v.libraryProperties = &d->lp;
        d->dp = {id, lun, uint8_t(marked)};
        d->lp.localScsiId = id;
        d->lp.localLun = lun;
        d->lp.reservedForLocalUse = uint8_t(marked);
        list.push_back(&d->v);
        devs.push_back(std::move(d));
        // push_back may move the vector's storage, so the pointer and the count are taken again
        // after each device.
        tessel.systemResources = list.data();
        tessel.systemResourceCount = int(list.size());
        return &devs.back()->v;
    }
    // Turns each sent record into a row of words with the command number in front, so row[0] is
    // the command and row[1] the VID. It reads through sent() and so uses up the journal.
    std::vector<std::vector<uint32_t>> records() {
        std::vector<std::vector<uint32_t>> out;
        for (const fake_core_jrec &r : sent()) {
            std::vector<uint32_t> w{uint32_t(r.sub)};
            for (size_t o = 0; o + 4 <= r.sub_sent_bytes.size(); o += 4)
                w.push_back(word(r.sub_sent_bytes, o));
            out.push_back(w);
        }
        return out;
    }
};

TEST_F(resgate_tle_local, FlagsAndAddresses) {
    VirtualDev *drive = add(kDrive, 1, true, 3, 1);
    VirtualDev *lib = add(kLibrary, 2, true, 4, 0);
    // Asked to be marked, but without properties the mark is stored nowhere, and the check below
    // expects 0.
    VirtualDev *bare = add(kDrive, 3, true, 0, 0, false);
    VirtualDev *tape = add(kTape, 4, true, 0, 0, false);
    VirtualDev *unmarked = add(kLibrary, 5, false, 6, 2);
    EXPECT_EQ(1, isReservedForLocalUse(drive));
    EXPECT_EQ(1, isReservedForLocalUse(lib));
    EXPECT_EQ(0, isReservedForLocalUse(bare));
    EXPECT_EQ(0, isReservedForLocalUse(tape));
    EXPECT_EQ(0, isReservedForLocalUse(unmarked));
    EXPECT_EQ(0, isReservedForLocalUse(nullptr));
    // 9 is neither an address used here nor the -1 that stands for "no address", so it shows
    // whether the function wrote anything.
    int id = 9, lun = 9;
    getSCSIAndLunForReserveRelease(lib, &id, &lun);
    EXPECT_EQ(4, id);
    EXPECT_EQ(0, lun);
    getSCSIAndLunForReserveRelease(tape, &id, &lun);
    EXPECT_EQ(-1, id);
    EXPECT_EQ(-1, lun);
    id = lun = 9;
    // With one out-pointer missing, the other is not written either: id keeps its 9.
    getSCSIAndLunForReserveRelease(drive, &id, nullptr);
    EXPECT_EQ(9, id);

    // A device without properties is reserved at -1, -1; the answer's address is handed back.
    rule("tle 75:" + word_at(5, offsetof(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM, iLUN)));
    // Both values are sent as -1. The answer changes only the LUN, to 5, so the id comes back as
    // -1.
    EXPECT_EQ(0, tleReserveForLocalUse(bare, &id, &lun, -1));
    EXPECT_EQ(-1, id);
    EXPECT_EQ(5, lun);
    rule("tle 76: 0");
    EXPECT_EQ(0, tleReleaseFromLocalUse(3, -1));
    auto r = records();
    ASSERT_EQ(2u, r.size());
    // The -1 for id and LUN shows as 0xFFFFFFFF, since the rows hold unsigned words.
    EXPECT_EQ((std::vector<uint32_t>{75, 3, 0xFFFFFFFFu, 0xFFFFFFFFu}), r[0]);
    EXPECT_EQ((std::vector<uint32_t>{76, 3}), r[1]);
}

// The five devices cover the selection rule: 11, 13 and 15 are marked drives or libraries, 12 is a
// tape and 14 is not marked. Their ids 1, 2 and 3 differ from the VIDs, so the lists can be seen
// to hold addresses.
TEST_F(resgate_tle_local, ListsOfReservations) {
    add(kDrive, 11, true, 1, 0);
    add(kTape, 12, true, 0, 0, false);
    add(kLibrary, 13, true, 2, 0);
    add(kDrive, 14, false, 5, 5);
    add(kDrive, 15, true, 3, 1);
    // The pointers hold a dummy address that is only compared, never followed; finding it again
    // proves that the call left the outputs alone.
    int *ids = reinterpret_cast<int *>(0x1), *luns = reinterpret_cast<int *>(0x1), n = 77;

    // Without the configuration's flag: reserving does nothing and answers 0, releasing answers -1.
    EXPECT_EQ(0, tleGetVTLListReservedForLocalUse(&tessel, -1, &ids, &luns, &n));
    EXPECT_EQ(reinterpret_cast<int *>(0x1), ids);
    EXPECT_EQ(77, n);
    EXPECT_EQ(-1, tleGetVTLListUNReservedForLocalUse(&tessel, -1, &ids, &luns, &n));
    EXPECT_TRUE(sent().empty());
    tessel.vtlLocalUse = 1;

    struct Case {
        const char *name;
        std::vector<int> answers;  // of the three reservations
        // The result is that of the last reservation. With answers 0, 5, 0 the failed device is
        // left out and the call gives 0, whereas 0, 0, 5 gives 0x80004B05 (command 75 is 0x4B)
        // with no lists and a count of 0.
        uint32_t want;
        std::vector<int> ids;
    } cases[] = {
        {"all reserved", {0, 0, 0}, 0, {1, 2, 3}},
        {"the second fails", {0, 5, 0}, 0, {1, 3}},
        {"the third fails", {0, 0, 5}, 0x80004B05u, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake_emulation_reset();
        for (int a : c.answers) rule("tle 75: " + std::to_string(a));
        // The earlier pointers are dummies or already freed, so they are cleared before the check
        // on null.
        ids = luns = nullptr;
        n = -1;
        EXPECT_EQ(c.want, uint32_t(tleGetVTLListReservedForLocalUse(&tessel, -1, &ids, &luns, &n)));
        ASSERT_EQ(int(c.ids.size()), n);
        EXPECT_EQ(c.ids.empty(), ids == nullptr);
        for (int i = 0; i < n; ++i) EXPECT_EQ(c.ids[size_t(i)], ids[i]);
        free(ids);
        free(luns);
        // The marked drives and the library, in configuration order, each tried once.
        std::vector<uint32_t> vids;
        for (const auto &r : records()) vids.push_back(r[1]);
        // A failure does not end the walk: the same three VIDs are tried in each case, also after
        // the second was refused.
        EXPECT_EQ((std::vector<uint32_t>{11, 13, 15}), vids);
    }

    // Releasing: every marked device's configured address, a failing release included.
    fake_emulation_reset();
    rule("tle 76: 0");
    // The middle release fails, yet its device still appears in the lists and the call answers 0,
    // unlike reserving, where a refused device is left out.
    rule("tle 76: 9");
    rule("tle 76: 0");
    EXPECT_EQ(0, tleGetVTLListUNReservedForLocalUse(&tessel, -1, &ids, &luns, &n));
    ASSERT_EQ(3, n);
    EXPECT_EQ((std::vector<int>{1, 2, 3}), std::vector<int>(ids, ids + 3));
    // The LUNs run parallel to the ids, so the device at index 2 has id 3 and LUN 1.
    EXPECT_EQ((std::vector<int>{0, 0, 1}), std::vector<int>(luns, luns + 3));
    free(ids);
    free(luns);
    EXPECT_EQ(3u, records().size());

    // No device to open: -1 for both.
    remove_conf_node();
    EXPECT_EQ(-1, tleGetVTLListReservedForLocalUse(&tessel, -1, &ids, &luns, &n));
    EXPECT_EQ(-1, tleGetVTLListUNReservedForLocalUse(&tessel, -1, &ids, &luns, &n));
}

// --- One-shot requests ----------------------------------------------------------------------------

class resgate_tle_requests : public TleClient {};

// The calls are made while the table is being built, and the loop afterwards only compares. One
// look at the journal therefore covers the whole table.
TEST_F(resgate_tle_requests, ArgumentChecksSendNothing) {
    int st = 0, exists = 0;
    // The name has a valid content, so the refusal for VID 0 can be caused only by the VID.
    uint8_t wwnn[8] = {1, 2, 3, 4, 5, 6, 7, 8}, inq[36];
    struct Case {
        const char *name;
        int got;
        int want;
    } cases[] = {
        {"assign: no barcode", tleAssignPTapeToVTLCategory(nullptr, 3, &st, -1), int(0x80004F67u)},
        {"assign: empty barcode", tleAssignPTapeToVTLCategory("", 3, &st, -1), int(0x80004F67u)},
        {"assign: no status", tleAssignPTapeToVTLCategory("A1", 3, nullptr, -1), int(0x80004F67u)},
        {"assign: no library", tleAssignPTapeToVTLCategory("A1", 0, &st, -1), int(0x80004F67u)},
        {"unassign: no barcode", tleUnAssignPTapeFromVTLCategory(nullptr, 3, &st, -1), int(0x80004F67u)},
        {"check: no barcode", tleCheckIfBarcodeExist("", &exists, -1), int(0x80004F67u)},
        {"check: no answer", tleCheckIfBarcodeExist("A1", nullptr, -1), int(0x80004F67u)},
        {"wwnn: zero vid", tle_set_virtualdrive_wwnn(0, wwnn, -1), -1},
        {"wwnn: no name", tle_set_virtualdrive_wwnn(4, nullptr, -1), -1},
        {"remove wwnn: zero vid", tle_remove_virtualdrive_wwnn(0, -1), -1},
        {"serial: zero vid", tle_set_serial_number(0, "S1", -1), -1},
        {"serial: no text", tle_set_serial_number(4, nullptr, -1), -1},
        {"inquiry: no buffer", tleGetInquiry(4, nullptr, -1), -1},
        {"empty: slot to ie", tle_move_tape_from_slot_to_ie(), 0},
        {"empty: stub to ie", tle_move_stub_tape_to_ie(), 0},
        {"empty: shred", tle_shred_tape(), 0},
        {"empty: cancel shred", tle_cancel_shred_job(), 0},
    };
    // Two styles of refusal occur: the barcode functions give 0x80004F67, which is command 79
    // (0x4F) with 103, and the other checked ones a plain -1. Assigning and unassigning use the
    // word of command 79 as well, though they send 110 and 111.
    for (const Case &c : cases) EXPECT_EQ(c.want, c.got) << c.name;
    (void)inq;
    int n = 0;
    EXPECT_EQ(nullptr, tle_enum_plib_tapes_in_ieslot(3, -1, nullptr));
    EXPECT_TRUE(sent().empty());
    // The wrappers that open the device answer -1 without it.
    remove_conf_node();
    // These wrappers hide the reason: the caller gets -1 and no errno folded into a word.
    EXPECT_EQ(-1, tle_get_available_slots(1, -1));
    EXPECT_EQ(-1, tle_stub_has_ptape(1, -1));
    EXPECT_EQ(-1, tle_set_serial_number(1, "S", -1));
    EXPECT_EQ(-1, tleGetInquiry(1, inq, -1));
    EXPECT_EQ(nullptr, tle_enum_plib_tapes_in_ieslot(3, -1, &n));
    EXPECT_TRUE(sent().empty());
}

// Queues the answers first and then makes the calls, so rules for the same command must stand in
// the order of their calls. The journal is checked at the end by position, which ties the call
// order to the index numbers used there.
TEST_F(resgate_tle_requests, RecordsAndResults) {
    rule("tle 119:" + word_at(131062, offsetof(S_GET_NUMBER_OF_AVAILABLE_SLOTS, ulNoSlots)));
    rule("tle 119: 103");
    rule("tle 101: 103");
    rule("tle 101:" + word_at(88, offsetof(S_STUB_HAS_PTAPE, PLibVID)));
    rule("tle 30: 0");
    rule("tle 63: 0");
    rule("tle 122: 0");
    rule("tle 123: 7");
    rule("tle 98: 0");
    rule("tle 97: 0");
    rule("tle 84: 0");
    rule("tle 77: 0");
    rule("tle 110: 0");
    rule("tle 111: 33");
    // Sets byte 13 of the answered record, which the client reports as "exists". The barcode sits
    // before it: twelve characters and a NUL in bytes 0 to 12.
    rule("tle 79: bytes 01 at 13");
    rule("tle 79: 0");
    // Success returns the count itself, so only the sign separates it from a failure word; the
    // same holds for the VID returned by tle_stub_has_ptape.
    EXPECT_EQ(131062, tle_get_available_slots(5, -1));
    EXPECT_EQ(0x80007767u, uint32_t(tle_get_available_slots(5, -1)));  // negative, not a count
    EXPECT_EQ(0x80006567u, uint32_t(tle_stub_has_ptape(6, -1)));       // not a stub
    EXPECT_EQ(88, tle_stub_has_ptape(6, -1));
    EXPECT_EQ(0, tle_move_tape_from_ie_to_slot(1, 2, 3, -1));
    EXPECT_EQ(0, tle_set_serial_number(7, "ABCDEFGHIJKLMNOP", -1));
    uint8_t wwnn[8] = {0x20, 0, 0, 0x0c, 0x29, 1, 2, 3};
    EXPECT_EQ(0, tle_set_virtualdrive_wwnn(8, wwnn, -1));
    EXPECT_EQ(0x80007B07u, uint32_t(tle_remove_virtualdrive_wwnn(8, -1)));
    EXPECT_EQ(0, tle_disable_tape_caching(9, -1));
    EXPECT_EQ(0, tle_manual_migrate_tape(10, -1));
    EXPECT_EQ(0, tleReinitPhysicalDevices(-1));
    EXPECT_EQ(0, tleUpdateReplicationStatus(11, 2, -1));
    int st = -1;
    EXPECT_EQ(0, tleAssignPTapeToVTLCategory("BARCODE123456X", 12, &st, -1));
    EXPECT_EQ(0, st);
    // The failure is both returned and stored through the status pointer, so the two must agree.
    // 0x6F is command 111 and 0x21 is 33.
    EXPECT_EQ(0x80006F21u, uint32_t(tleUnAssignPTapeFromVTLCategory("B2", 12, &st, -1)));
    EXPECT_EQ(0x80006F21u, uint32_t(st));
    int exists = -1;
    EXPECT_EQ(0, tleCheckIfBarcodeExist("B3", &exists, -1));
    EXPECT_EQ(1, exists);
    EXPECT_EQ(0, tleCheckIfBarcodeExist("B4", &exists, -1));
    EXPECT_EQ(0, exists);

    auto j = sent();
    std::vector<int> want = {119, 119, 101, 101, 30, 63, 122, 123, 98, 97, 84, 77, 110, 111, 79, 79};
    std::vector<int> got;
    for (auto &r : j) got.push_back(r.sub);
    // The checks below pick records by index, so a missing or extra command has to stop the test
    // here.
    ASSERT_EQ(want, got);
    // Returns a copy. A pointer taken from it is good only until the end of the full expression,
    // which is long enough for the calls below.
    auto bytes = [&](int i) { return j[size_t(i)].sub_sent_bytes; };
    EXPECT_EQ(5u, word(bytes(0), 0));
    // The length is given explicitly because the bytes contain zeros, at which a string built from
    // the literal alone would end.
    EXPECT_EQ(hex_of(std::string("\x01\0\0\0\x02\0\0\0\x03\0\0\0", 12)), bvtest_hex(bytes(4)));
    EXPECT_EQ(7u, word(bytes(5), 0));
    // Sixteen characters were passed; the field starts after the VID at offset 4, and the
    // thirteenth byte must be the NUL.
    EXPECT_EQ(hex_of(std::string("ABCDEFGHIJKL\0", 13)), bvtest_hex(bytes(5).data() + 4, 13));  // 12 kept
    EXPECT_EQ(bvtest_hex(wwnn, 8), bvtest_hex(bytes(6).data() + 4, 8));
    EXPECT_EQ(9u, word(bytes(8), 0));
    EXPECT_EQ(10u, word(bytes(9), 0));
    EXPECT_EQ("-", j[10].sub_sent);  // command 84 travels without a record
    EXPECT_EQ(11u, word(bytes(11), 0));
    EXPECT_EQ(2u, word(bytes(11), 4));
    EXPECT_EQ(12u, word(bytes(12), 0));
    EXPECT_EQ(hex_of(std::string("BARCODE12345\0", 13)), bvtest_hex(bytes(12).data() + 4, 13));
    EXPECT_EQ(0u, word(bytes(12), 20));  // both categories 0
    EXPECT_EQ(hex_of(std::string("B3\0", 3)), bvtest_hex(bytes(14).data(), 3));
}

TEST_F(resgate_tle_requests, InquiryAndImportExportSlots) {
    rule("tle 73: 0");
    uint8_t inq[36];
    // Filled with a value the answer does not contain, so the zeros expected below must have been
    // copied in.
    memset(inq, 0xEE, sizeof inq);
    EXPECT_EQ(0, tleGetInquiry(21, inq, -1));
    auto j = sent();
    ASSERT_EQ(1u, j.size());
    const std::vector<uint8_t> &r = j[0].sub_sent_bytes;
    EXPECT_EQ(21u, word(r, 0));
    // A six-byte SCSI INQUIRY: operation code 0x12, then the allocation length 0x0080 in bytes 3
    // and 4, high byte first. That is 128 and has to match uiDataLen.
    EXPECT_EQ("120000008000", bvtest_hex(r.data() + 4, 6));
    EXPECT_EQ(6u, word(r, offsetof(S_EXECUTE_SCSI_CMD, uiCDBLen)));
    EXPECT_EQ(128u, word(r, offsetof(S_EXECUTE_SCSI_CMD, uiDataLen)));
    EXPECT_EQ(0u, word(r, offsetof(S_EXECUTE_SCSI_CMD, isDataOut)));
    // The command asks for 128 bytes, but the caller's buffer has room for 36, so only that much
    // may be copied.
    EXPECT_EQ(std::vector<uint8_t>(36, 0), std::vector<uint8_t>(inq, inq + 36));  // the data as answered

    // Command 100 has no handler in the emulation: 138, null.
    rule("tle 43:" + word_at(4, offsetof(S_GET_PHYS_LIB_INFO, LibInfo.iNoIESlots)));
    int n = -1;
    EXPECT_EQ(nullptr, tle_enum_plib_tapes_in_ieslot(3, -1, &n));
    EXPECT_EQ(0, n);
    j = sent();
    ASSERT_EQ(2u, j.size());
    EXPECT_EQ(TLE_GET_PIESLOT_LIST, j[1].sub);
    // The room offered is the number of import/export slots that command 43 reported.
    EXPECT_EQ(4u, word(j[1].sub_sent_bytes, 4));
    EXPECT_EQ(138, j[1].result);
    // A model that answers it: the entries, the count within the room.
    rule("tle 100: list 8 " + le(1) + "," + le(1));
    PTAPE_INFO *p = tle_enum_plib_tapes_in_ieslot(3, -1, &n);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(2, n);
    free(p);
}

TEST(resgate_tle_compare, TapeIDsByTheirFirstMember) {
    // The second members are ordered the other way round, 99 against 1, so a comparison that used
    // them would give the wrong sign.
    uint32_t a[2] = {5, 99}, b[2] = {7, 1};
    EXPECT_LT(compareTapeID(a, b), 0);
    EXPECT_GT(compareTapeID(b, a), 0);
    EXPECT_EQ(0, compareTapeID(a, a));
}

// --- Notices ---------------------------------------------------------------------------------------

class resgate_tle_notices : public ::testing::Test {
  protected:
    BvTestSysroot root;
    // Runs even when an ASSERT ends the test early, so the consumer does not stay open for the
    // tests after it.
    void TearDown() override { deinit_mgtpipe_consumer(); }
};

TEST_F(resgate_tle_notices, LinesReachTheFifoWithTheirNul) {
    // Without a FIFO the writer fails; the notice still answers 0.
    EXPECT_EQ(0, notifyInvalidTape(1));
    // The consumer has to exist before the notices are sent, since without it they are dropped and
    // still answer 0, as the call above shows.
    ASSERT_EQ(0, init_mgtpipe_consumer());
    // The NUL is added as a character of its own; inside a literal it would end the text when
    // converted to std::string. The expected stream leaves out the two notices that are too long.
    std::string want = std::string("deletetape 7") + '\0' + "invalidateStillpoint 3 1700000000" + '\0' +
                       "invalidateStillglass 4 -2" + '\0' + "addPrimary /x/brevan.conf 480" + '\0' +
                       "removePrimary /x/brevan.conf 524287" + '\0' + "END" + '\0';
    std::string got;
    // Reads concurrently with the writes and stops once the expected number of bytes has arrived,
    // or on an error. Until the join, got belongs to this thread alone.
    std::thread reader([&] {
        while (got.size() < want.size()) {
            int c = mgtpipe_getchar();
            if (c < 0) break;
            got.push_back(char(c));
        }
    });
    EXPECT_EQ(0, notifyInvalidTape(7));
    EXPECT_EQ(0, notifyInvalidStillpoint(3, 1700000000L));
    EXPECT_EQ(0, notifyInvalidStillglass(4, -2));
    EXPECT_EQ(0, notifyAddPrimary("/x/brevan.conf", 480));
    // A name that cannot fit: nothing sent, 0 answered.
    std::string long_name = "/" + std::string(600, 'n');
    EXPECT_EQ(0, notifyAddPrimary(long_name.c_str(), 0));
    // The text around the name, with "removePrimary", two spaces and "0", takes 16 characters. The
    // name is 1 + 494 = 495 long, which makes 511 in total, just past what is accepted.
    std::string just_over = "/" + std::string(511 - strlen("removePrimary  0") - 1, 'm');
    EXPECT_EQ(0, notifyRemovePrimary(just_over.c_str(), 0));  // 511 characters and the newline
    EXPECT_EQ(0, notifyRemovePrimary("/x/brevan.conf", 524287));
    // Three characters and the NUL make 4 bytes written. This marker goes last, so anything sent
    // by the oversized notices would stand before it and spoil the comparison.
    ASSERT_EQ(4, write_mgtpipe_cmd("END", 3));
    reader.join();
    // Compared as hex so that the NULs between the lines are visible when the test fails.
    EXPECT_EQ(hex_of(want), hex_of(got));
}

}  // namespace
