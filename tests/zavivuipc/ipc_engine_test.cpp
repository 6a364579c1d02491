// The request engine: numbering, waiting, time-outs, answers, flush and extend, framing of the
// response FIFO and the safety of its creation.
#include <gtest/gtest.h>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "bv_clock.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "ipc_testkit.h"
#include "zavivuipc.h"

namespace {

// Each test gets an engine started in SetUp and stopped in TearDown. As a fixture member, root is
// constructed before SetUp and destroyed after TearDown, so the engine always stops while root is
// still alive.
class IpcEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        // Many checks look for trace text, so the level is set before the engine starts.
        set_tlog_level(3);
        ASSERT_EQ(init_zavivuipc(), 0);
    }
    void TearDown() override { deinit_zavivuipc(); }
    std::string resp_fifo() const { return root.sub("/tmp/.zavivuipc"); }
    // Folds the tool's stderr into its output, so an empty string means that the tool had nothing
    // to report; the tests compare with "" for that reason.
    std::string write_record(const std::string &args) {
        return run_output(records_tool() + " write " + resp_fifo() + " " + args + " 2>&1");
    }
    BvTestSysroot root;
};

class ipc_Numbering : public IpcEngine {};
class ipc_Answers : public IpcEngine {};
class ipc_Framing : public IpcEngine {};

// Program 1 sends nothing and is never answered: the numbering alone is under test.
TEST_F(ipc_Numbering, ConcurrentSendersGetConsecutiveNumbersAndZeroIsSkipped) {
    // Each thread fills a vector of its own and the test reads them only after both joins, so no
    // lock is needed.
    std::vector<uint32_t> a, b;
    auto send = [](std::vector<uint32_t> *out) {
        for (int i = 0; i < 200; ++i)
            out->push_back(
                zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_SHELL, 0, nullptr, 0, nullptr, nullptr, 0, 30));
    };
    std::thread t1(send, &a), t2(send, &b);
    t1.join();
    t2.join();
    std::set<uint32_t> all(a.begin(), a.end());
    all.insert(b.begin(), b.end());
    // 400 distinct numbers with a lowest of 1 and a highest of 400 leave no room for a gap or a
    // duplicate.
    ASSERT_EQ(all.size(), 400u);
    EXPECT_EQ(*all.begin(), 1u);
    EXPECT_EQ(*all.rbegin(), 400u);

    // Sets the last number given out, not the next one: from 0xFFFFFFFE the next request gets
    // 0xFFFFFFFF. The one after would wrap to 0, which is passed over for 1, because 0 is what a
    // refused request returns.
    zavivuipc_set_request_num(0xFFFFFFFEu);
    EXPECT_EQ(zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_SHELL, 0, nullptr, 0, nullptr, nullptr, 0, 30),
              0xFFFFFFFFu);
    EXPECT_EQ(zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_SHELL, 0, nullptr, 0, nullptr, nullptr, 0, 30), 1u);
    // 400 requests from the threads and two around the wrap make 402, one message for each
    // request.
    EXPECT_TRUE(wait_trace("ZAVIVUIPC_PGM_SHELL is no longer supported", 402));
}

TEST_F(ipc_Answers, WaitedRequestsGetTheDaemonsAnswerOnce) {
    // 36-byte status reply of the replication program: retcode, vdev, state, delta, sent, mode, start, sec,
    // usec.
    std::vector<unsigned char> status = words({0, 5, 2, 100, 40, 1, 1700000000, 1700000001, 999});
    FakeMgtd mgtd(root.sub("/tmp/mgtd.log"),
                  {"snapopen result 0", "rep_get_status bytes " + bvtest_hex(status)});
    ASSERT_TRUE(mgtd.started());

    CallbackRecord open;
    auto args = words({7, 4321});
    uint32_t n = zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_SNAPSHOT, SNAPSHOT_OPEN, args.data(), 8,
                                           CallbackRecord::callback, &open, 0, 30);
    // A call with a callback returns only after the callback has run, so the record is read
    // without polling.
    EXPECT_EQ(open.calls, 1);
    EXPECT_EQ(open.size, 4);
    EXPECT_EQ(open.word(0), 0);
    // The request number stands between the command name and the arguments: request 1 would read
    // "snapopen 1 7 4321".
    EXPECT_NE(mgtd.log().find("snapopen " + std::to_string(n) + " 7 4321\n"), std::string::npos);

    CallbackRecord rep;
    auto vid = words({5});
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_REPLICATION, REPL_GET_STATUS, vid.data(), 4,
                              CallbackRecord::callback, &rep, 0, 30);
    EXPECT_EQ(rep.calls, 1);
    EXPECT_EQ(rep.bytes, status);
    // An answer also takes its request off the pending list, so none of the two may remain.
    EXPECT_EQ(zavivuipc_pending_count(), 0);
    EXPECT_NE(trace_text().find("Unblocking req"), std::string::npos);
}

TEST_F(ipc_Answers, UnansweredRequestTimesOutAndALateAnswerFindsNothing) {
    BvTestClock clock;
    FakeMgtd mgtd(root.sub("/tmp/mgtd.log"), {"tle_stub_tape none"});
    ASSERT_TRUE(mgtd.started());
    CallbackRecord rec;
    // Written by the request thread and read only after its join.
    uint32_t n = 0;
    std::thread req([&] {
        auto args = words({33});
        n = zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_VTL, TLE_STUB_TAPE, args.data(), 4,
                                      CallbackRecord::callback, &rec, 0, ZAVIVUIPC_TAPE_TIMEOUT);
    });
    // The clock may move only once the request is waiting. Advanced earlier, the 120 s would be
    // counted from the later time and the steps below would miss the deadline.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // Makes sure the line has reached the daemon, so the time-out comes from the absent answer and
    // not from an unsent command.
    ASSERT_TRUE(mgtd.wait_log("tle_stub_tape "));
    clock.advance_sec(119);
    EXPECT_EQ(rec.calls, 0);
    clock.advance_sec(1);
    req.join();
    EXPECT_EQ(rec.calls, 1);
    EXPECT_FALSE(rec.had_result);
    // With no result to hand over, the size carries the reason: -2 for a time-out, -3 for a flush.
    EXPECT_EQ(rec.size, -2);
    std::string t = trace_text();
    EXPECT_NE(t.find("PIPE_ERR: timeout (120s) occured for req " + std::to_string(n)), std::string::npos);
    EXPECT_NE(t.find("has timed out due to no response from execution"), std::string::npos);

    // The record itself is well formed, so the tool succeeds; the engine finds no request under
    // that number any more and must not run the callback a second time.
    EXPECT_EQ(write_record("result3 " + std::to_string(n) + " 0"), "");
    EXPECT_TRUE(wait_trace("USER: No match found for request " + std::to_string(n)));
    EXPECT_EQ(rec.calls, 1);
}

// A default time-out of 0 (the control FIFO can set one) still gives a waited request its 5 s.
TEST_F(ipc_Answers, ZeroDefaultTimeoutFallsBackToFiveSeconds) {
    BvTestClock clock;
    // A process-wide setting, which is why the test puts 180 back once the request has ended.
    giMgtPipeTimeout = 0;
    CallbackRecord rec;
    std::thread req([&] {
        // The last argument, 0, selects the default; that is 0 here as well, which leaves the 5 s
        // fallback.
        zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_SHELL, 0, nullptr, 0, CallbackRecord::callback, &rec, 0, 0);
    });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance_sec(4);
    EXPECT_EQ(rec.calls, 0);
    clock.advance_sec(1);
    req.join();
    giMgtPipeTimeout = 180;
    EXPECT_EQ(rec.size, -2);
    EXPECT_TRUE(wait_trace("PIPE_ERR: timeout (5s) occured"));
    EXPECT_TRUE(wait_trace("Request id #1 not found issuing ZAVIVUIPC_IOCTL_BADFUNC"));
}

TEST_F(ipc_Answers, FlushCompletesEveryWaiterAndExtendKeepsTheDeadline) {
    BvTestClock clock;
    FakeMgtd mgtd(root.sub("/tmp/mgtd.log"), {});
    ASSERT_TRUE(mgtd.started());
    CallbackRecord a, b, c;
    auto args = words({1, 2});
    // The threads outlive this lambda's call, so r and timeout are captured by value; args belongs
    // to the test, which joins the threads before it ends, and can go by reference.
    auto waited = [&](CallbackRecord *r, int timeout) {
        return std::thread([&args, r, timeout] {
            zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_SNAPSHOT, SNAPSHOT_CLOSE, args.data(), 8,
                                      CallbackRecord::callback, r, 0, timeout);
        });
    };
    // Extend does not move a waiter's deadline: the request still times out after its own 30 s.
    std::thread ta = waited(&a, 30);
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // Request 1 is the waiter started above. Asking for 600 s is traced, yet advancing by 30 s
    // still ends it.
    mgtd.command("extend 1 600");
    ASSERT_TRUE(wait_trace("Requesting to extend the execution of request #1 to 600 seconds"));
    mgtd.command("extend 99999 5");
    ASSERT_TRUE(wait_trace("USER: Attempt to extend execution timeout on non-existent request 99999"));
    clock.advance_sec(30);
    ta.join();
    EXPECT_EQ(a.size, -2);

    // The deadlines differ, 30 s and 120 s, and the clock stands still from here on, so only the
    // flush can complete both.
    std::thread tb = waited(&b, 30), tc = waited(&c, 120);
    ASSERT_TRUE(clock.wait_for_waiters(2));
    EXPECT_EQ(zavivuipc_pending_count(), 2);
    mgtd.command("flush");
    tb.join();
    tc.join();
    for (CallbackRecord *r : {&b, &c}) {
        EXPECT_EQ(r->calls, 1);
        EXPECT_EQ(r->size, -3);
        EXPECT_FALSE(r->had_result);
    }
    EXPECT_EQ(zavivuipc_pending_count(), 0);
}

// Requests nobody waits for are dropped once their time-out has passed, without a timer thread.
TEST_F(ipc_Answers, UnansweredRequestsWithoutCallbackDoNotPileUp) {
    BvTestClock clock;
    auto args = words({3, 4});
    // These fall due together 30 s from now, as the steps below show: all are still pending at 29
    // s and gone at 30 s.
    for (int i = 0; i < 1000; ++i)
        zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_SNAPSHOT, SNAPSHOT_DELETE, args.data(), 8, nullptr, nullptr,
                                  0, ZAVIVUIPC_NOTICE_TIMEOUT);
    EXPECT_EQ(zavivuipc_pending_count(), 1000);
    // The request added at 29 s is number 1001 and falls due at 59 s, so it has to survive the
    // sweep at 30 s.
    clock.advance_sec(29);
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_SNAPSHOT, SNAPSHOT_DELETE, args.data(), 8, nullptr, nullptr, 0,
                              30);
    EXPECT_EQ(zavivuipc_pending_count(), 1001);
    clock.advance_sec(1);
    // Sending is what triggers the sweep. At 30 s it drops numbers 1 to 1000, leaving 1001 and
    // this new request, 1002.
    uint32_t last = zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_SNAPSHOT, SNAPSHOT_DELETE, args.data(), 8,
                                              nullptr, nullptr, 0, 30);
    EXPECT_EQ(zavivuipc_pending_count(), 2);
    EXPECT_EQ(last, 1002u);
    EXPECT_NE(trace_text().find("Request 1000 timed out"), std::string::npos);
}

// An answered notice leaves the queue by number and by expiry alike: the later sweep must neither
// see it again nor drop the notices that are still due; a number given twice answers the older first.
TEST_F(ipc_Answers, AnsweredNoticesLeaveTheExpirySweepConsistent) {
    BvTestClock clock;
    auto args = words({3, 4});
    // Without a callback the call returns its number at once and the record stays pending until it
    // is answered or expires.
    auto notice = [&](int timeout) {
        return zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_SNAPSHOT, SNAPSHOT_DELETE, args.data(), 8, nullptr,
                                         nullptr, 0, timeout);
    };
    uint32_t a = notice(30), b = notice(60), c = notice(30);
    // The engine handles the record after the tool has returned, so the helper waits for the
    // removal to be traced before the caller counts pending requests.
    auto answer = [&](uint32_t n) {
        EXPECT_EQ(write_record("result3 " + std::to_string(n) + " 0"), "");
        EXPECT_TRUE(wait_trace("USER: Delete reqnum " + std::to_string(n) + " from exec queue."));
    };
    // Answering the last one first takes a record from the middle of the expiry order, between a
    // (30 s) and b (60 s).
    answer(c);
    EXPECT_EQ(zavivuipc_pending_count(), 2);
    // With a - 1 as the last number given out, the next notice is numbered a again while the first
    // a is still pending, with expiries at 30 s and 90 s.
    zavivuipc_set_request_num(a - 1);
    uint32_t again = notice(90);
    ASSERT_EQ(again, a);
    answer(a);  // the older of the two records numbered a: its 30 s expiry goes with it
    EXPECT_EQ(zavivuipc_pending_count(), 2);
    clock.advance_sec(61);
    // The next number would otherwise be 2, which b still holds; starting from 100 keeps the new
    // notice apart in the trace.
    zavivuipc_set_request_num(100);
    notice(30);
    EXPECT_EQ(zavivuipc_pending_count(), 2);  // b dropped; the second a (90 s) and the new one stay
    std::string t = trace_text();
    EXPECT_NE(t.find("Request " + std::to_string(b) + " timed out"), std::string::npos);
    // Had the answered a left its 30 s expiry behind, the sweep at 61 s would have reported it
    // here.
    EXPECT_EQ(t.find("Request " + std::to_string(a) + " timed out"), std::string::npos);
    EXPECT_EQ(t.find("Request " + std::to_string(c) + " timed out"), std::string::npos);
}

// Records are written by an independent writer, built from the documented layout.
TEST_F(ipc_Framing, BadRecordsAreRefusedAndTheReaderKeepsItsPlace) {
    CallbackRecord rec;
    uint32_t n = 0;
    std::thread req([&] {
        auto args = words({9, 10});
        n = zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_SNAPSHOT, SNAPSHOT_OPEN, args.data(), 8,
                                      CallbackRecord::callback, &rec, 0, 30);
    });
    // The records below name request 1 literally, so it must be waiting before the first of them
    // is written.
    ASSERT_TRUE(wait_trace("blocking req 1 with timeout 30"));
    // The trace quotes the size word as its little-endian bytes: 3 gives 03000000, and 600, which
    // is 0x258, gives 58020000.
    struct Case {
        std::string record, message;
    } cases[] = {
        {"sizeword 3 12", "Invalid/overflow command ignored: '03000000'..."},
        {"sizeword 600 600", "Invalid/overflow command ignored: '58020000'..."},
        {"result6 1 81", "USER: Bad header provided to zavivuipc__ioctl_putresult_ex"},
        {"short3 1", "Invalid command received: type 3. size 12"},
    };
    // Each refusal is awaited before the next record goes out, so recognising the next one shows
    // that the reader resumed at a record boundary.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(write_record(c.record), "");
        EXPECT_TRUE(wait_trace(c.message));
    }
    EXPECT_EQ(rec.calls, 0);
    // The good record comes last: the refused ones must neither have completed request 1 nor
    // removed it, and a negative result must arrive with its sign.
    EXPECT_EQ(write_record("result3 1 -5"), "");
    req.join();
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.size, 4);
    EXPECT_EQ(rec.word(0), -5);
}

// Without the engine's reader no answer can come in: a waited request (program 6's status call here)
// is refused at once instead of waiting out its time; one not waited for still goes.
TEST_F(ipc_Answers, WithoutTheEngineAWaitedRequestIsRefusedAtOnce) {
    deinit_zavivuipc();
    ASSERT_FALSE(zavivuipc_engine_running());
    CallbackRecord rec;
    const auto vid = words({7});
    // 0 is never given out as a number, so the caller can tell a refusal from a sent request. The
    // callback is not run either.
    EXPECT_EQ(zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_REPLICATION, REPL_GET_STATUS, vid.data(), 4,
                                        CallbackRecord::callback, &rec, 0, 30),
              0u);
    EXPECT_EQ(rec.calls.load(), 0);
    EXPECT_TRUE(wait_trace("request engine not started, request [pgm: 6, func 0] not sent"));
    EXPECT_EQ(count_of(trace_text(), "rep_get_status"), 0);
    // Getting number 1 shows that the refused request used up no number.
    EXPECT_EQ(zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_SHELL, 0, nullptr, 0, nullptr, nullptr, 0, 30), 1u);
    ASSERT_EQ(init_zavivuipc(), 0);
    EXPECT_TRUE(zavivuipc_engine_running());
}

// Whatever stood at the response FIFO's name, the server reads only a private FIFO of its own.
TEST_F(ipc_Framing, ResponseFifoIsMadePrivateWhateverStoodThere) {
    deinit_zavivuipc();
    std::string target = root.sub("/tmp/victim");
    FILE *f = fopen(target.c_str(), "w");
    fputs("precious\n", f);
    fclose(f);
    // The engine's own FIFO name has to go first, since symlink fails on an existing path.
    unlink(resp_fifo().c_str());
    ASSERT_EQ(symlink(target.c_str(), resp_fifo().c_str()), 0);
    // The long listing covers mode, owner, size and time, so comparing it afterwards reveals more
    // than the content check alone.
    std::string before = run_output("ls -l " + target);
    ASSERT_EQ(init_zavivuipc(), 0);
    EXPECT_EQ(run_output("ls -l " + target), before);
    EXPECT_EQ(bvtest_read_file(target), "precious\n");
    std::string user = run_output("id -un");
    user.pop_back();
    EXPECT_EQ(run_output("stat -c '%a %U %F' " + resp_fifo()), "600 " + user + " fifo\n");

    deinit_zavivuipc();
    unlink(resp_fifo().c_str());
    ASSERT_EQ(mkfifo(resp_fifo().c_str(), 0600), 0);
    // mkfifo's mode is cut down by the umask (0666 becomes 0644 under 022); chmod sets the wide
    // mode exactly.
    ASSERT_EQ(chmod(resp_fifo().c_str(), 0666), 0);
    ASSERT_EQ(init_zavivuipc(), 0);
    EXPECT_EQ(run_output("stat -c '%a %F' " + resp_fifo()), "600 fifo\n");
    // And it still works.
    CallbackRecord rec;
    std::thread req([&] {
        zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_SHELL, 0, nullptr, 0, CallbackRecord::callback, &rec, 0, 30);
    });
    ASSERT_TRUE(wait_trace("blocking req 1 with timeout 30"));
    // The payload is four little-endian bytes, so 07000000 reads back as 7.
    EXPECT_EQ(write_record("result6 1 4 07000000"), "");
    req.join();
    EXPECT_EQ(rec.word(0), 7);
}

}  // namespace
