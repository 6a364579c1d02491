/*
 * Writes events through the public calls and reads the file back with QLNReadEventLog, comparing
 * fields, return codes and record counts. The fixture holds a BvTestSysroot for each test, and the
 * expected counts rest on the log being empty when the test begins. The last test adds two writing
 * processes and compares the library's reader with a separate Python one.
 */
#include "qlnlog.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"

namespace {

class EventLog : public ::testing::Test {
  protected:
    BvTestSysroot root;

    // A failed read marks the test as failed but does not stop it; the caller gets the records
    // read before the bad line.
    std::vector<QLNEventRecord> read_all() {
        std::vector<QLNEventRecord> recs;
        int bad = 0;
        int n = QLNReadEventLog(QLNEventLogPath(), &recs, &bad);
        EXPECT_GE(n, 0) << "malformed line " << bad;
        return recs;
    }
};

// Covers the three ways a record gets its source: the initialised one, none at all, and one named
// in the call.
TEST_F(EventLog, RecordsRoundTripWithSourceAndParameters) {
    QLNLogLock();
    ASSERT_EQ(QLNInitEventLog("DIVOZA_ZAZE", 2), 0);
    ASSERT_EQ(QLNRecordEventText(nullptr, 'E', 0, 1008, "Cannot Listen SANRPC %1", 1, "-98"), 0);
    QLNReleaseEventLog();
    QLNLogUnlock();
    // No source initialised and none given: the field stays empty.
    ASSERT_EQ(QLNRecordEventText(nullptr, 'C', 0, 11787, "RA9000 Alert", 1, "disk\tfailed\nslot 3 \\ a|b"),
              0);
    ASSERT_EQ(QLNRecordEventText("libbvnmgr", 'I', 2, 10204, "no params", 0), 0);

    auto recs = read_all();
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].source, "DIVOZA_ZAZE");
    EXPECT_EQ(recs[0].type, 'E');
    EXPECT_EQ(recs[0].id, 1008u);
    EXPECT_EQ(recs[0].pid, long(getpid()));
    EXPECT_EQ(QLNExpandEventText(recs[0]), "Cannot Listen SANRPC -98");
    EXPECT_EQ(recs[1].source, "");
    ASSERT_EQ(recs[1].params.size(), 1u);
    // The tab, line feed and backslash must survive escaping and unescaping; the bar is written
    // unchanged.
    EXPECT_EQ(recs[1].params[0], "disk\tfailed\nslot 3 \\ a|b");
    EXPECT_EQ(recs[2].source, "libbvnmgr");
    EXPECT_EQ(recs[2].category, 2);
    EXPECT_TRUE(recs[2].params.empty());
}

TEST_F(EventLog, BadCallsAreRefusedAndWriteNothing) {
    const char *nine[9] = {"1", "2", "3", "4", "5", "6", "7", "8", "9"};
    // The same array is refused with a count of 9 and accepted with 8, which fixes the limit as
    // inclusive.
    EXPECT_EQ(QLNRecordEventTextArr("s", 'E', 0, 1, "t", 9, nine), -22);
    EXPECT_EQ(QLNRecordEventTextArr("s", 'E', 0, 1, "t", 8, nine), 0);
    EXPECT_EQ(QLNRecordEventText("s", 'E', 0, 1, nullptr, 0), -22);
    EXPECT_EQ(QLNRecordEventText("s", 'X', 0, 1, "t", 0), -22);
    EXPECT_EQ(QLNRecordEventText("s", 'e', 0, 1, "t", 0), -22);
    EXPECT_EQ(QLNRecordEventText("s", 'W', 0, 1, "t", -1), -22);
    EXPECT_EQ(QLNInitEventLog(nullptr, 2), -22);
    EXPECT_EQ(QLNInitSNMP(-1), -22);
    EXPECT_EQ(QLNInitSNMP(3), 0);
    EXPECT_EQ(QLNGetSNMPLevel(), 3);
    // The single record is the one with eight parameters; the refused calls left no line.
    EXPECT_EQ(read_all().size(), 1u);
}

TEST_F(EventLog, WriteFailureIsReportedAndCounted) {
    // The counter belongs to the process and is not reset between tests, so only its increase is
    // checked.
    unsigned long before = QLNEventWriteFailures();
    // A folder where the file should be makes every append fail.
    ASSERT_EQ(mkdir(QLNEventLogPath().c_str(), 0755), 0);
    // Opening a directory for writing fails, so append_record returns the error before it locks or
    // writes.
    EXPECT_LT(QLNRecordEventText("s", 'E', 0, 1, "lost?", 0), 0);
    EXPECT_EQ(QLNEventWriteFailures(), before + 1);
}

// The first line is valid, so the test also shows that the reported number is that of the bad line
// and not simply 1.
TEST_F(EventLog, MalformedFileIsReportedWithItsLine) {
    FILE *f = fopen(QLNEventLogPath().c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("EV1\t1.000001\t7\ts\tE\t0\t1\tok\t0\n", f);
    // The file holds a backslash and a q here. Everything else in the line is valid, so the
    // unknown escape alone causes the -74 (EBADMSG).
    fputs("EV1\t1.000001\t7\ts\tE\t0\t1\tbad \\q escape\t0\n", f);
    fclose(f);
    std::vector<QLNEventRecord> recs;
    int bad = 0;
    EXPECT_EQ(QLNReadEventLog(QLNEventLogPath(), &recs, &bad), -74);
    EXPECT_EQ(bad, 2);
}

// Two processes append thousands of records at once, with texts full of separators and line feeds;
// every record must come back whole, and the independent reader must agree.
TEST_F(EventLog, ConcurrentProcessesNeverInterleaveAndPythonReaderAgrees) {
    const int kPerProc = 3000;
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            for (int i = 0; i < kPerProc; ++i) {
                std::string text = "proc " + std::to_string(k) + "\tline\n" + std::to_string(i) + " %1 \\";
                // The length runs from 0 to 699 and starts again, so empty parameters (i = 0, 700,
                // ...) are covered as well as long ones.
                std::string p1(size_t(i % 700), char('a' + k)), p2 = "x\ty\nz" + std::to_string(i);
                if (QLNRecordEventText("DIVOZA_ZAZE", k ? 'W' : 'I', k, 40000UL + i, text.c_str(), 2,
                                       p1.c_str(), p2.c_str()) != 0)
                    _exit(1);
            }
            // _exit ends the child without running destructors or the rest of the test program,
            // which belong to the parent.
            _exit(0);
        }
    }
    // Both children must have ended well before the log is read, or the record count would mean
    // nothing.
    for (pid_t kid : kids) {
        int st = 0;
        ASSERT_EQ(waitpid(kid, &st, 0), kid);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }

    auto recs = read_all();
    ASSERT_EQ(recs.size(), size_t(2 * kPerProc));
    int next[2] = {0, 0};
    std::string mine;
    for (const auto &r : recs) {
        int k = r.type == 'W' ? 1 : 0;
        int i = next[k]++;  // each process's records keep their order
        EXPECT_EQ(r.id, 40000UL + i);
        EXPECT_EQ(r.text, "proc " + std::to_string(k) + "\tline\n" + std::to_string(i) + " %1 \\");
        ASSERT_EQ(r.params.size(), 2u);
        EXPECT_EQ(r.params[0], std::string(size_t(i % 700), char('a' + k)));
        EXPECT_EQ(r.params[1], "x\ty\nz" + std::to_string(i));
        // One line per record, with source, text and parameters in hex so that their tabs and line
        // feeds cannot break it. The fixed 2 is the parameter count asserted above.
        mine += std::to_string(r.pid) + "|" + r.type + "|" + std::to_string(r.category) + "|" +
                std::to_string(r.id) + "|" + bvtest_hex(r.source) + "|" + bvtest_hex(r.text) + "|2|" +
                bvtest_hex(r.params[0]) + "|" + bvtest_hex(r.params[1]) + "\n";
    }

    std::string cmd = "python3 " + bvtest_source_dir() + "/tests/evlog/evlog_read.py " + QLNEventLogPath();
    int rc = -1;
    std::string theirs = bvtest_output(cmd, &rc);
    ASSERT_EQ(rc, 0);
    // Compared as whole strings, so the order of the records and the final line feed must match
    // too.
    EXPECT_EQ(theirs, mine);
}

}  // namespace
