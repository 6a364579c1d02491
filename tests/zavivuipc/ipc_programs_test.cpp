// The program handlers: the lines they send, the sizes they check and the answers they give.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "ipc_testkit.h"
#include "qlnlog.h"
#include "qlnxml.h"
#include "qxutil.h"
#include "zavivuipc.h"

namespace {

class IpcPrograms : public ::testing::Test {
  protected:
    void SetUp() override {
        set_tlog_level(3);
        ASSERT_EQ(init_zavivuipc(), 0);
    }
    // The engine stops before the descriptor is closed, so the held FIFO keeps a reader for as
    // long as the engine may write.
    void TearDown() override {
        deinit_zavivuipc();
        if (mgt_fd_ >= 0) close(mgt_fd_);
    }
    // The management FIFO held open by the test itself, so what the server writes stays readable.
    void hold_mgt_fifo() {
        ASSERT_EQ(mkfifo(mgt_fifo().c_str(), 0600), 0);
        // On Linux, opening a FIFO for reading and writing succeeds without a peer and keeps a
        // reader present, so the server's writes do not depend on a daemon.
        mgt_fd_ = open(mgt_fifo().c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(mgt_fd_, 0);
    }
    // Asks without waiting. With mgt_fd_ at -1 poll ignores the entry and the result is true, so
    // hold_mgt_fifo must have been called first.
    bool mgt_fifo_empty() const {
        pollfd p{mgt_fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    std::string mgt_fifo() const { return root.sub("/tmp/.quelanix"); }
    BvTestSysroot root;
    // -1 means not held; a test that closes the descriptor itself sets this back so that TearDown
    // does not close it twice.
    int mgt_fd_ = -1;
};

class ipc_MgtLine : public IpcPrograms {};
class ipc_Vtl : public IpcPrograms {};
class ipc_Replication : public IpcPrograms {};
class ipc_Misc : public IpcPrograms {};

TEST_F(ipc_MgtLine, ServerAnswersWithTheWritersResult) {
    hold_mgt_fifo();
    CallbackRecord rec;
    std::string line = "vdev_mirror_primary 4 01234567-89ab-cdef-0123-456789abcdef 2";
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MGTPIPE, 0, line.data(), int(line.size()),
                              CallbackRecord::callback, &rec, 0, 30);
    EXPECT_EQ(rec.calls, 1);
    EXPECT_EQ(rec.size, 4);
    // The answer is the number of bytes written, which is the line plus its terminating NUL.
    EXPECT_EQ(rec.word(0), int(line.size()) + 1);
    // Without a callback the request is answered (and so removed) all the same.
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MGTPIPE, 0, "watermark 9\n", 12, nullptr, nullptr, 0, 30);
    // Reads both lines back as raw bytes. The newline passed with the second one is gone and a NUL
    // ends each.
    EXPECT_EQ(run_output(records_tool() + " read " + mgt_fifo() + " 2"),
              "b'" + line + "\\x00'\nb'watermark 9\\x00'\n");
    // Nothing waits for a request without a callback, so its removal is polled for, up to 500
    // times 2 ms, about one second.
    for (int i = 0; i < 500 && zavivuipc_pending_count() != 0; ++i) usleep(2000);
    EXPECT_EQ(zavivuipc_pending_count(), 0);

    // No management FIFO at all: the writer's error is the answer.
    close(mgt_fd_);
    mgt_fd_ = -1;
    unlink(mgt_fifo().c_str());
    CallbackRecord missing;
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MGTPIPE, 0, "watermark 1", 11, CallbackRecord::callback, &missing,
                              0, 30);
    // Here -2 is the answer's value, -ENOENT on Linux for the absent FIFO, not the size -2 that
    // marks a time-out.
    EXPECT_EQ(missing.word(0), -2);
}

TEST_F(ipc_Vtl, LinesOfEachFunction) {
    FakeMgtd mgtd(root.sub("/tmp/mgtd.log"), {});
    ASSERT_TRUE(mgtd.started());
    // The %u in each line stands for the request number, known only once the call has returned.
    struct Case {
        int fn;
        std::vector<uint32_t> args;
        std::string line;  // after "<name> <reqnum> "
    } cases[] = {
        {TLE_EXPAND_TAPE, {21, 100, 50}, "tle_expand %u 21 100 50"},
        {TLE_VDEV_CONTROL, {22, 1}, "tle_vdevop %u 22 1"},
        {TLE_SHRINK_TAPE, {23, 7}, "tle_shrink_tape %u 23 7"},
        {TLE_STUB_TAPE, {24}, "tle_stub_tape %u 24"},
    };
    for (const Case &c : cases) {
        // Sizes follow from the argument lists: three words make 12 bytes, two make 8 and one
        // makes 4, as the handler checks.
        auto a = words(c.args);
        uint32_t n = zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_VTL, c.fn, a.data(), int(a.size()), nullptr,
                                               nullptr, 0, ZAVIVUIPC_TAPE_TIMEOUT);
        char want[128];
        snprintf(want, sizeof want, c.line.c_str(), n);
        // The newline pins the end of the line, so an expected argument 24 cannot match a logged
        // 240.
        EXPECT_TRUE(mgtd.wait_log(std::string(want) + "\n")) << want;
    }
    // The third word, 50, is the growth in MB; the second, 100, appears in the line but not in
    // this message.
    EXPECT_TRUE(wait_trace("pgm_vtl: post request to expand vid 21 by 50 MB"));
    auto a = words({1, 2});
    // An unknown function number is only traced, whatever the size of its data.
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_VTL, 9, a.data(), 8, nullptr, nullptr, 0, 120);
    EXPECT_TRUE(wait_trace("pgm_vtl: unknown function 9 ignored"));
}

TEST_F(ipc_Vtl, WrongSizeSendsNothingAndTheCallerTimesOut) {
    BvTestClock clock;
    // Holding the FIFO here, with no daemon reading it, lets the test prove that nothing was
    // written.
    hold_mgt_fifo();
    CallbackRecord rec;
    std::thread req([&] {
        // Two words, 8 bytes, where this function needs three, 12 bytes.
        auto a = words({21, 100});
        zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_VTL, TLE_EXPAND_TAPE, a.data(), 8, CallbackRecord::callback,
                                  &rec, 0, ZAVIVUIPC_TAPE_TIMEOUT);
    });
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // Read without polling: the test counts on the mismatch being traced before the caller starts
    // to wait.
    EXPECT_NE(trace_text().find("pgm_vtl: record size mismatch for TLE_EXPAND_TAPE; given 8, should be 12"),
              std::string::npos);
    // A refused size gives the caller no early answer, so the full time-out has to run: nothing at
    // 119 s, size -2 at 120 s.
    clock.advance_sec(119);
    EXPECT_EQ(rec.calls, 0);
    clock.advance_sec(1);
    req.join();
    EXPECT_EQ(rec.size, -2);
    EXPECT_TRUE(mgt_fifo_empty());
    auto v = words({5});
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_VTL, TLE_VDEV_CONTROL, v.data(), 4, nullptr, nullptr, 0, 120);
    // Waiting for the message first makes the following look at the FIFO meaningful, as the
    // request has been handled by then.
    EXPECT_TRUE(wait_trace("pgm_vtl: record size mismatch for TLE_VDEV_CONTROL; given 4, should be 8"));
    EXPECT_TRUE(mgt_fifo_empty());
}

TEST_F(ipc_Replication, LinesAndAnswers) {
    FakeMgtd mgtd(root.sub("/tmp/mgtd.log"), {"rep_set_status result 0"});
    ASSERT_TRUE(mgtd.started());
    // mask, id, state, delta, sent, mode, start, tv_sec, tv_usec
    auto set = words({0x1F, 11, 2, 300, 200, 1, 1700, 1699999, 123456});
    CallbackRecord s;
    uint32_t n = zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_REPLICATION, REPL_SET_STATUS, set.data(), 36,
                                           CallbackRecord::callback, &s, 0, 30);
    EXPECT_EQ(s.word(0), 0);
    // The line orders the fields differently from the record: id, mask, state, the two timestamp
    // words, start, delta, sent, mode. The mask 0x1F is printed in decimal as 31, while the trace
    // shows it in hexadecimal.
    EXPECT_NE(
        mgtd.log().find("rep_set_status " + std::to_string(n) + " 11 31 2 1699999 123456 1700 300 200 1\n"),
        std::string::npos);
    EXPECT_TRUE(
        wait_trace("SANREPLICATION_SetStatus, id = 11 setbits 0000001F state 2 timestamp 1699999 123456 "
                   "delta 300 delta sent 200 start time 1700 mode 1 "));

    // Status 0 with mode 1 is ignored; status 3 with mode 0 goes out as vid and status,
    // "replica_fin 13 3". The caller is answered 0 in both cases.
    struct Done {
        uint32_t status, mode, vid;
        bool line;
    } dones[] = {{0, 1, 12, false}, {3, 0, 13, true}};
    for (const Done &d : dones) {
        auto a = words({d.status, d.mode, d.vid});
        CallbackRecord r;
        zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_REPLICATION, REPL_DONE, a.data(), 12,
                                  CallbackRecord::callback, &r, 0, 30);
        EXPECT_EQ(r.size, 4);
        EXPECT_EQ(r.word(0), 0);
        if (d.line) {
            EXPECT_TRUE(mgtd.wait_log("replica_fin 13 3\n"));
        }
    }
    // The line for 13 was requested later and has already been seen, so a line for 12 would be in
    // the log by now.
    EXPECT_EQ(mgtd.log().find("replica_fin 12"), std::string::npos);
    EXPECT_TRUE(wait_trace("Ignoring replication done: vid:12, mode:1, status:0"));

    auto log = words({1, 2, 3, 4, 5, 6});
    CallbackRecord l;
    // The line for this function carries no request number for the daemon to answer by, so the 0
    // comes from the server itself. Six words give the 24 bytes.
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_REPLICATION, REPL_LOG_SETSTATUS, log.data(), 24,
                              CallbackRecord::callback, &l, 0, 30);
    EXPECT_EQ(l.word(0), 0);
    EXPECT_TRUE(mgtd.wait_log("log_rep_set_status 1 2 3 4 5 6 \n"));

    // Too short for what the function reads: nothing is sent.
    auto shortset = words({1, 2, 3});
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_REPLICATION, REPL_SET_STATUS, shortset.data(), 12, nullptr,
                              nullptr, 0, 30);
    EXPECT_TRUE(wait_trace("record size mismatch for function 1; given 12, should be 36"));
    // The newline before the name keeps "log_rep_set_status" from being counted; the one put in
    // front of the log lets its first line match too.
    EXPECT_EQ(count_of("\n" + mgtd.log(), "\nrep_set_status "), 1);
}

// Adds a stored configuration that lists devices 5 and 6 and a dynamic file with their mirror
// status. The two start with different values, so a test can tell a changed entry from an
// untouched one.
class ipc_MirStatusFile : public IpcPrograms {
  protected:
    void SetUp() override {
        IpcPrograms::SetUp();
        char dir[512];
        ASSERT_TRUE(XMLGetConfPathByIP(nullptr, dir, sizeof dir));
        ASSERT_EQ(bv_mkdirs(dir), 0);
        // The devices' folder is the one whose stored configuration holds them.
        bvtest_write_file(std::string(dir) + "/brevan.conf",
                          "<?xml version=\"1.0\"?>\n<Tessel name=\"srv\"><VirtualDevs>"
                          "<VirtualDev id=\"5\" type=\"1\"/><VirtualDev id=\"6\" type=\"1\"/>"
                          "</VirtualDevs></Tessel>\n");
        // This lookup goes by device id and overwrites dir, so brevan.conf has to be in place
        // before it.
        ASSERT_TRUE(XMLGetConfPathByVID(5, dir, sizeof dir));
        file_ = std::string(dir) + "/brevan.dat";
        FILE *f = fopen(file_.c_str(), "w");
        fputs(
            "<?xml version=\"1.0\"?>\n<DynamicInfo name=\"srv\"><SANResources>"
            "<VirtualDev id=\"5\"><MirrorStatus state=\"1\" sectorsSynced=\"0\"/></VirtualDev>"
            "<VirtualDev id=\"6\"><MirrorStatus state=\"0\" sectorsSynced=\"77\"/></VirtualDev>"
            "</SANResources></DynamicInfo>\n",
            f);
        fclose(f);
    }
    // The expression is passed to the shell in single quotes and therefore cannot contain one
    // itself. A single trailing newline is cut off, so results compare as plain text.
    std::string xpath(const std::string &expr) {
        std::string out = run_output("xmllint --xpath '" + expr + "' " + file_);
        if (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string file_;
};

TEST_F(ipc_MirStatusFile, SetThenGetThroughTheDynamicConfiguration) {
    FakeMgtd mgtd(root.sub("/tmp/mgtd.log"), {});
    ASSERT_TRUE(mgtd.started());
    // The low byte of 0x100 is 0, so the stored state goes from 1 to 0; 4096 becomes the synced
    // sector count.
    auto set = words({0, 5, 0x100, 4096});  // state in the low byte only
    CallbackRecord s;
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MIRSTATUS, MIRSTAT_SET, set.data(), 16, CallbackRecord::callback,
                              &s, 0, 30);
    EXPECT_EQ(s.size, 4);
    EXPECT_EQ(s.word(0), 0);
    EXPECT_EQ(system(("xmllint --noout " + file_).c_str()), 0);
    EXPECT_EQ(xpath("string(//VirtualDev[@id=5]/MirrorStatus/@state)"), "0");
    EXPECT_EQ(xpath("string(//VirtualDev[@id=5]/MirrorStatus/@sectorsSynced)"), "4096");
    // Device 6 shares the file, and its 77 must survive the rewrite.
    EXPECT_EQ(xpath("string(//VirtualDev[@id=6]/MirrorStatus/@sectorsSynced)"), "77");
    EXPECT_TRUE(mgtd.wait_log("dxml updated\n"));

    CallbackRecord g;
    auto get = words({5});
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MIRSTATUS, MIRSTAT_GET, get.data(), 4, CallbackRecord::callback,
                              &g, 0, 30);
    // Four words come back: result, device, state and synced sectors. The size is asserted first
    // because the words are read by position.
    ASSERT_EQ(g.size, 16);
    EXPECT_EQ(g.word(0), 0);
    EXPECT_EQ(g.word(1), 5);
    EXPECT_EQ(g.word(2), 0);
    EXPECT_EQ(g.word(3), 4096);
    EXPECT_TRUE(wait_trace("Mirror status for vid:5 is state:<in-sync> sync'd:4096"));

    CallbackRecord none, noget;
    // Device 9 is in neither file, so both the set and the get answer -19, which is -ENODEV on
    // Linux.
    auto set9 = words({0, 9, 1, 1});
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MIRSTATUS, MIRSTAT_SET, set9.data(), 16, CallbackRecord::callback,
                              &none, 0, 30);
    EXPECT_EQ(none.word(0), -19);
    EXPECT_TRUE(wait_trace("mirror-set-status: no vid 9 in dxml"));
    auto get9 = words({9});
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MIRSTATUS, MIRSTAT_GET, get9.data(), 4, CallbackRecord::callback,
                              &noget, 0, 30);
    EXPECT_EQ(noget.word(0), -19);
    // The one message belongs to the first set; the gets and the failed set must not add another.
    EXPECT_EQ(count_of(mgtd.log(), "dxml updated"), 1);  // nothing changed since
}

// Requests queued while a batch runs form the next batch: one write-back, one "dxml updated".
TEST_F(ipc_MirStatusFile, OneWriteBackPerBatch) {
    FakeMgtd mgtd(root.sub("/tmp/mgtd.log"), {});
    ASSERT_TRUE(mgtd.started());
    QXLOCK *held = qxLockDXML(file_.c_str(), 15);  // stalls the first batch inside its lookup
    ASSERT_NE(held, nullptr);
    auto first = words({0, 6, 1, 1});
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MIRSTATUS, MIRSTAT_SET, first.data(), 16, nullptr, nullptr, 0,
                              30);
    // The first batch must be under way before more is queued, or the requests below could join it
    // and the count of two batches would not hold.
    ASSERT_TRUE(wait_trace("Mirror set status vid:6"));
    // No callbacks here: a waited request could not finish while this thread holds the lock that
    // it needs.
    for (uint32_t synced : {10u, 20u, 30u}) {
        auto a = words({0, 5, 1, synced});
        zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_MIRSTATUS, MIRSTAT_SET, a.data(), 16, nullptr, nullptr, 0,
                                  30);
    }
    qxUnlockSem(held, 0);
    ASSERT_TRUE(wait_trace("mirstat_listexec processed requests 2..4"));
    EXPECT_TRUE(mgtd.wait_log("dxml updated\n", 2));
    // Four requests in two batches: number 1 alone, then 2 to 4 together.
    EXPECT_EQ(count_of(trace_text(), "mirstat_listexec processed requests"), 2);
    // The requests of a batch are applied in order, so the last of 10, 20 and 30 is what remains.
    // The first batch's change to device 6 must still be there as well.
    EXPECT_EQ(xpath("string(//VirtualDev[@id=5]/MirrorStatus/@sectorsSynced)"), "30");
    EXPECT_EQ(xpath("string(//VirtualDev[@id=6]/MirrorStatus/@state)"), "1");
    // An extra message cannot be waited for, so it gets 50 ms to show up before the exact count is
    // checked.
    usleep(50000);
    EXPECT_EQ(count_of(mgtd.log(), "dxml updated"), 2);
}

TEST_F(ipc_Misc, HealthChecksUnknownProgramsAndIdentityRecords) {
    // 2048 requests are two full rounds of 1024; only the last request of each round, 1024 and
    // 2048, leaves the execution message, which keeps frequent checks from filling the trace.
    for (int i = 0; i < 2048; ++i)
        zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_CHECKHEALTH, 0, nullptr, 0, nullptr, nullptr, 0, 30);
    EXPECT_TRUE(wait_trace("Health Check cmd. Ignoring...", 2048));
    EXPECT_TRUE(wait_trace("Alt-context executing req #1024 [5/0]"));
    EXPECT_TRUE(wait_trace("Alt-context executing req #2048 [5/0]"));
    EXPECT_EQ(count_of(trace_text(), "Alt-context executing req"), 2);

    zavivuipc__invoke_ex_user(12, 0, nullptr, 0, nullptr, nullptr, 0, 30);
    EXPECT_TRUE(wait_trace("Unknown/invalid command request: 12"));

    CallbackRecord rec;
    // sizeof counts 37 bytes: 27 of text, the inner NUL, the 8 of "trailing" and the final NUL.
    // The event must stop at the inner NUL.
    const char text[] = "peer 10.0.0.1 authenticated\0trailing";
    zavivuipc__invoke_ex_user(ZAVIVUIPC_PGM_PELLWICK, 0, text, int(sizeof text), CallbackRecord::callback,
                              &rec, 0, 30);
    EXPECT_EQ(rec.size, 4);
    EXPECT_EQ(rec.word(0), 0);
    std::vector<QLNEventRecord> evs;
    // Asserted rather than expected, because back() on an empty vector is undefined.
    ASSERT_GE(QLNReadEventLog(QLNEventLogPath(), &evs), 1);
    EXPECT_EQ(evs.back().source, "ZAVIVU");
    EXPECT_EQ(evs.back().type, 'I');
    EXPECT_EQ(evs.back().text, "peer 10.0.0.1 authenticated");
}

}  // namespace
