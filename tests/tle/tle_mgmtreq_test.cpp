// The emulation's notices and tape-device requests against the fake management daemon: the lines
// it logs, the answers it gives in sequence, and the retry schedules on the test clock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bv_clock.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "ipc_testkit.h"
#include "tle_log.h"
#include "tle_replist.h"
#include "tle_testkit.h"
#include "tle_upcalls.h"
#include "zavivuipc.h"

namespace {

// Checks what the emulation sends to a management daemon and how it acts on the answers. A test
// starts a FakeMgtd with scripted answers, makes the calls, and compares the daemon's log, the
// return codes, the traces and the events. Calls that wait or sleep run on a second thread, while
// the test thread moves the fixture's clock forward. It must first see that the call is waiting,
// because time advanced earlier would not count towards that wait. Sequences of answers are used
// up in order, so an unexpected extra request would shift the later results.
class tle_mgmtreq : public ::testing::Test {
  protected:
    void SetUp() override {
        set_tlog_level(3);
        ASSERT_EQ(init_zavivuipc(), 0);
    }
    void TearDown() override {
        deinit_zavivuipc();
        clock_.reset();  // the reply thread reads the clock for its trace lines until it has ended
        // The debug flag and the replication list outlive a test, so they are cleared here; one
        // test sets the flag and lists tape 50.
        gbEnableDebug = 0;
        tle_replist_reset();
    }
    // The fixture owns the clock so that it outlives the test body, where the reply thread may
    // still be using it. TearDown releases it once that thread has ended.
    BvTestClock &test_clock() {
        clock_ = std::make_unique<BvTestClock>();
        return *clock_;
    }
    std::string log_path() const { return root.sub("/tmp/mgtd.log"); }
    // Lines of one command in the daemon's log, request numbers replaced by "N".
    std::string lines_of(const FakeMgtd &m, const std::string &cmd) const {
        // Request numbers depend on what was sent before, so they are masked to make lines
        // comparable. "tle_expand 17 33 100 50" becomes "tle_expand N 33 100 50".
        std::string out, log = m.log();
        for (size_t p = 0; p < log.size();) {
            size_t e = log.find('\n', p);
            std::string line = log.substr(p, e - p);
            // A last line without a newline is still taken, and moving to the end of the log then
            // stops the loop.
            p = e == std::string::npos ? log.size() : e + 1;
            // The space after the command keeps a longer command with the same beginning from
            // matching, and rfind with position 0 looks at the start of the line only.
            if (line.rfind(cmd + " ", 0) != 0) continue;
            size_t num = cmd.size() + 1, end = line.find(' ', num);
            // A request without arguments, such as "tle_disk_usage 4", has no second space and
            // becomes just the command and "N".
            out += cmd + " N" + (end == std::string::npos ? "" : line.substr(end)) + "\n";
        }
        return out;
    }
    BvTestSysroot root;
    std::unique_ptr<BvTestClock> clock_;
};

TEST_F(tle_mgmtreq, NoticesAreTheDocumentedLines) {
    FakeMgtd mgtd(log_path(), {});
    ASSERT_TRUE(mgtd.started());
    // A notice is cut to 511 characters in total. "importexportfailure " takes 20 of them, so 491
    // of the 600 characters remain.
    std::string long_text(600, 'x');
    // IDs of 4294967295 are sent as -1 in most of these lines, but jobcompleted prints the number
    // unsigned. Its third argument is sent as a code: 0 becomes 3, 120 becomes 4 and 7 becomes 5.
    // A barcode of 12 characters passes, while one of 13 or a null one is refused with 103.
    struct Case {
        std::function<uint32_t()> send;
        std::string line;  // "" when nothing is sent
    } cases[] = {
        {[] { return TapeLocUpCall(12, "ABCDEFGHIJKL", 1, 100, 3, TLE_NO_VID); },
         "tapelocation 12 [ABCDEFGHIJKL] 1 100 3 -1"},
        {[] { return TapeLocUpCall(4294967295u, "ABCDEFGHIJKL", 2, 4294967295u, -1, 4294967295u); },
         "tapelocation -1 [ABCDEFGHIJKL] 2 -1 -1 -1"},
        {[] { return TapeLocUpCall(12, "ABCDEFGHIJKLM", 1, 100, 3, TLE_NO_VID); }, ""},
        {[] { return TapeLocUpCall(12, nullptr, 1, 100, 3, TLE_NO_VID); }, ""},
        {[] { return TapeDelUpCall(13); }, "deletetape 13"},
        {[] { return TapeDelayedDeleteUpCall(14, "BC0000000014", 30); }, "delayeddelete 14 BC0000000014 30"},
        {[] { return TC_SendTapeMigratedUpcall(15, 1700000000); }, "tapemigrated 15 1700000000"},
        {[] { return TC_SendTapeDataModifiedUpcall(16, 0xFFFFFFFFu); }, "tapedatamodified 16 -1"},
        {[] { return TapeLibraryFailureUpCall("door open"); }, "tapelibraryfailure door open"},
        {[&] { return ImportExportFailureUpCall(long_text.c_str()); },
         "importexportfailure " + std::string(511 - 20, 'x')},
        {[] { return TapeDriveCompressionUpCall(20, true); }, "compression 20 on"},
        {[] { return TapeDriveCompressionUpCall(20, false); }, "compression 20 off"},
        {[] { return SaveConfigFileUpCall(true); }, "tle_save_config enable"},
        {[] { return SaveConfigFileUpCall(false); }, "tle_save_config disable"},
        {[] { return JobUpCall(5, 1, true); }, "jobadded 5 1"},
        {[] { return JobUpCall(0xFFFFFFFFu, 1, false); }, "jobdeleted -1 1"},
        {[] { return JobCompleteUpCall(7, 1, 0, 100, 60, 2); }, "jobcompleted 7 1 3 100 60 2"},
        {[] { return JobCompleteUpCall(8, 1, 120, 0, 5, 2); }, "jobcompleted 8 1 4 0 5 2"},
        {[] { return JobCompleteUpCall(0xFFFFFFFFu, 1, 7, 1, 1, 3); }, "jobcompleted 4294967295 1 5 1 1 3"},
        {[] { return CancelReplicationUpcall(21); }, "cancelreplication 21"},
    };
    std::string want;
    for (const Case &c : cases) {
        uint32_t rc = c.send();
        if (c.line.empty()) {
            EXPECT_EQ(rc, 103u);
        } else {
            want += c.line + "\n";
            // A sent tapelocation returns its request number, which is never 0 here; the other
            // notices return 0 for success.
            if (c.line.rfind("tapelocation", 0) == 0) {
                EXPECT_GT(rc, 0u) << "the request number";
            } else {
                EXPECT_EQ(rc, 0u);
            }
        }
    }
    // The calls return before the daemon has logged their lines, so the test waits for the last
    // one. The whole log is then compared, which also proves the order and that refused calls sent
    // nothing.
    ASSERT_TRUE(mgtd.wait_log("cancelreplication 21\n"));
    EXPECT_EQ(mgtd.log(), want);
    EXPECT_EQ(2, tle_test_traced("TLE_ERROR: TapeLocUpCall: Tape 12 Invalid BarCode"));
}

// The expansion's busy answer eleven times: ten retries 30 s apart, then the failure event.
TEST_F(tle_mgmtreq, ExpansionBusyElevenTimesFailsAfterThreeHundredSeconds) {
    BvTestClock &clock = test_clock();
    // The single scripted answer serves all eleven sends. As a signed number 0x80010201 is
    // -2147417599, the form seen in the traces and the event.
    FakeMgtd mgtd(log_path(), {"tle_expand result 0x80010201"});
    ASSERT_TRUE(mgtd.started());
    // The start value 1 is neither success nor the expected 127, so the result must come from the
    // call. It is atomic because the other thread writes it.
    std::atomic<uint32_t> rc{1};
    std::thread t([&] { rc = TapeExpandUpCallWithRetry(33, 100, 50); });
    uint64_t start = clock.now_us();
    for (int i = 0; i < 10; ++i) {
        std::string retry = "TLE_INFO: Expand Virtual Tape 33 failed, Error -2147417599, Retrying " +
                            std::to_string(i) + " with 30sec wait";
        // The trace shows which retry has been reached, and the waiter shows that its sleep has
        // begun. Advancing before that would leave the thread asleep with the 30 seconds already
        // spent.
        ASSERT_TRUE(bvtest_eventually([&] { return tle_test_traced(retry) == 1; })) << retry;
        ASSERT_TRUE(clock.wait_for_waiters(1));  // the retry's sleep
        clock.advance_sec(30);
    }
    // The eleventh busy answer ends the call without another sleep, so ten steps of 30 seconds
    // give exactly 300.
    t.join();
    EXPECT_EQ(rc.load(), 127u);
    EXPECT_EQ(clock.now_us() - start, 300u * 1000000);
    std::string sent;
    for (int i = 0; i < 11; ++i) sent += "tle_expand N 33 100 50\n";
    EXPECT_EQ(lines_of(mgtd, "tle_expand"), sent);
    // The failure event is raised once at the end, not for each busy answer.
    std::vector<TleEvent> ev = tle_test_events_of(40069);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].type, "E");
    EXPECT_EQ(ev[0].text, "cannot expand tape");
    EXPECT_EQ(ev[0].params, (std::vector<std::string>{"33", "-2147417599"}));
}

TEST_F(tle_mgmtreq, ExpansionRetriesOneTimeOut) {
    struct Case {
        const char *rule;
        uint32_t want;
        int events;
    } cases[] = {
        {"tle_expand none,result 0", 0, 0},
        {"tle_expand none", 127, 1},
    };
    BvTestClock &clock = test_clock();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rule);
        // Both cases use the same log path, so the old log is removed to keep the first case's
        // sends out of the second case's count.
        unlink(log_path().c_str());
        FakeMgtd mgtd(log_path(), {c.rule});
        ASSERT_TRUE(mgtd.started());
        std::atomic<uint32_t> rc{1};
        std::thread t([&] { rc = TapeExpandUpCallWithRetry(34, 10, 5); });
        // The request must be in the log and the call waiting for its answer before the clock
        // moves by the 120 seconds of the time-out.
        ASSERT_TRUE(mgtd.wait_log("tle_expand", 1));
        ASSERT_TRUE(clock.wait_for_waiters(1));
        clock.advance_sec(120);  // the first send times out and is sent again at once
        ASSERT_TRUE(mgtd.wait_log("tle_expand", 2));
        // In the second case the repeated send gets no answer either, so a second time-out has to
        // pass before the call can end.
        if (c.want != 0) {
            ASSERT_TRUE(clock.wait_for_waiters(1));
            clock.advance_sec(120);
        }
        t.join();
        EXPECT_EQ(rc.load(), c.want);
        // A time-out allows one resend, so both cases show two requests, whereas busy answers
        // allow ten retries.
        EXPECT_EQ(lines_of(mgtd, "tle_expand"), "tle_expand N 34 10 5\ntle_expand N 34 10 5\n");
        std::vector<TleEvent> ev = tle_test_events_of(40069);
        ASSERT_EQ(int(ev.size()), c.events);
        if (c.events) {
            EXPECT_EQ(ev[0].params, (std::vector<std::string>{"34", "-2"}));
        }
    }
    // Three sends time out over the two cases, but this line is traced once.
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: Expand Virtual Tape 34 failed due to time out, Error -2"));
}

TEST_F(tle_mgmtreq, ShrinkStubAndDiskUsageRequests) {
    FakeMgtd mgtd(log_path(), {"tle_shrink_tape result 5", "tle_stub_tape result 0",
                               "tle_disk_usage bytes 00000000 00100000 00080000,result 7"});
    ASSERT_TRUE(mgtd.started());
    // The used size goes in MB, rounded up.
    EXPECT_EQ(TapeShrinkUpCall(40, 1048577), 5u);
    EXPECT_EQ(TapeShrinkUpCall(40, 1048576), 5u);
    EXPECT_EQ(TapeShrinkUpCall(40, 0), 5u);
    // 1048577 bytes are one byte over 1 MB and go as 2, 1048576 go as 1, and 0 stays 0.
    EXPECT_EQ(lines_of(mgtd, "tle_shrink_tape"),
              "tle_shrink_tape N 40 2\ntle_shrink_tape N 40 1\ntle_shrink_tape N 40 0\n");
    EXPECT_EQ(TC_RequestToCreateStubTapeUpcall(41), 0u);
    EXPECT_EQ(lines_of(mgtd, "tle_stub_tape"), "tle_stub_tape N 41\n");

    // A 12-byte answer fills both figures; a 4-byte one only the status.
    uint32_t total = 1, avail = 1;
    // The answer's three words are the status and two hexadecimal figures. The figures are divided
    // by 256: 0x00100000 is 1048576 and gives 4096, 0x00080000 gives 2048.
    EXPECT_EQ(TC_RequestToGetCapacityUsageUpCall(&total, &avail), 0u);
    EXPECT_EQ(total, 4096u);
    EXPECT_EQ(avail, 2048u);
    // After a status-only answer both figures are set to 0, so the values of the previous call do
    // not remain.
    EXPECT_EQ(TC_RequestToGetCapacityUsageUpCall(&total, &avail), 7u);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(avail, 0u);
    // A null output pointer is refused before anything is sent, which is why the log below holds
    // two requests for three calls.
    EXPECT_EQ(TC_RequestToGetCapacityUsageUpCall(nullptr, &avail), 0xFFFFFFFFu);
    EXPECT_EQ(lines_of(mgtd, "tle_disk_usage"), "tle_disk_usage N\ntle_disk_usage N\n");
}

TEST_F(tle_mgmtreq, ActivationSkipsReplicatedTapesAndRetriesBusy) {
    gbEnableDebug = 1;  // the completion traces are untagged
    BvTestClock &clock = test_clock();
    // The three answers are meant for tape 51: busy, then success for the resend, then 9 for the
    // deactivation. If tape 50 sent a request, it would use up the first one.
    FakeMgtd mgtd(log_path(), {"tle_vdevop result 0x80010202,result 0,result 9"});
    ASSERT_TRUE(mgtd.started());
    ASSERT_EQ(AddToReplicationList(50), 0u);
    // Both calls for a listed tape leave the same trace, which says "Deactivate" even for the
    // activation, hence the count of 2.
    EXPECT_EQ(TapeActivateUpCall(50, true), 0u);
    EXPECT_EQ(TapeActivateUpCall(50, false), 0u);
    EXPECT_EQ(2, tle_test_traced("Deactivate Tape 50: Tape is being replicated, return OK"));

    // The second busy answer sleeps first, then sends again.
    std::atomic<uint32_t> rc{1};
    std::thread t([&] { rc = TapeActivateUpCall(51, true); });
    // Waiting for this trace first makes sure that the waiter seen next is the retry's sleep and
    // not the wait for the daemon's answer.
    ASSERT_TRUE(bvtest_eventually([] {
        return tle_test_traced("TapeActivateUpCall for Tape 51 Completed, ACTIVATE Status -2147417598") == 1;
    }));
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance_sec(30);
    t.join();
    EXPECT_EQ(rc.load(), 0u);
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: TapeActivateUpCall Timed out. Retry 1 with wait.. Tape 51"));
    // A status other than busy is handed back as it is, without a retry, so the log holds a single
    // "51 0" line.
    EXPECT_EQ(TapeActivateUpCall(51, false), 9u);
    EXPECT_EQ(lines_of(mgtd, "tle_vdevop"), "tle_vdevop N 51 1\ntle_vdevop N 51 1\ntle_vdevop N 51 0\n");
}

}  // namespace
