// The emulation job log: records filled from the emulation's job list (the recording core's model),
// read back by the independent decoder, and two processes adding at once.
#include "tlelog.h"

#include <cstdlib>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bv_clock.h"
#include "qlnxml.h"
#include "tle_testcore.h"
#include "tleioctl.h"

namespace {

std::string log_path() {
    return std::string(XML_BREVAN_HOME_DIR()) + "/log/tle/tlejob.log";
}

// The decoder's lines, one a record.
std::vector<std::string> decoded() {
    int rc = -1;
    std::string out =
        bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/tle_joblog.py " + log_path(), &rc);
    EXPECT_EQ(0, rc) << out;
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}
// One "key=value" of a decoded line.
std::string field(const std::string &line, const std::string &key) {
    std::istringstream in(line);
    for (std::string w; in >> w;)
        if (w.compare(0, key.size() + 1, key + "=") == 0) return w.substr(key.size() + 1);
    return "?";
}
long num(const std::string &line, const std::string &key) {
    return strtol(field(line, key).c_str(), nullptr, 10);
}

JOB_INFO job(uint32_t id, uint32_t status, uint32_t start) {
    JOB_INFO j{};
    j.ulJobID = id;
    j.ulJobType = 2;
    j.ulJobStatus = status;
    j.ulMBXfered = 10;
    j.ulElapsedTimeSec = 3;
    j.ulStartTime = start;
    memcpy(j.sVBarCode, "ABCDEFGHIJKLM", 13);  // 13 characters, no room for a terminator
    strcpy(j.sPBarCode, "P0001");
    j.TapeVID = 31;
    j.PLibVID = 41;
    j.PDriveVID = 42;
    j.VLibVID = 43;
    j.uiVSlot = 5;
    j.uiPSlot = 6;
    strcpy(j.sJobDesc, "export of ABC");
    return j;
}

class resgate_joblog : public TleClient {
  protected:
    std::vector<JOB_INFO> listed;
    // The emulation lists exactly these jobs for the next queries.
    void jobs(const std::vector<JOB_INFO> &list) {
        listed = list;
        fake_emulation_reset();
        rule("tle 51:" + word_at(uint32_t(list.size()), offsetof(S_GET_NO_JOBSINQ, iJobsInQueue)));
        for (const JOB_INFO &j : list)
            rule("tle 52: bytes " + bvtest_hex(&j, sizeof j) + " at " +
                 std::to_string(offsetof(S_GET_JOB_INFO, Job)));
    }
    // Each add asks for the whole list afresh: the model's answers start again.
    int add(int id, int rep) {
        jobs(listed);
        return tleLogAddJob(id, rep);
    }
    off_t size() {
        struct stat st;
        return stat(log_path().c_str(), &st) == 0 ? st.st_size : -1;
    }
};

TEST_F(resgate_joblog, AddRewriteAndComplete) {
    std::string dir = std::string(XML_BREVAN_HOME_DIR()) + "/log/tle";
    ASSERT_NE(0, access(dir.c_str(), F_OK));
    jobs({job(501, 1, 0)});
    int64_t before = bv_wall_sec();
    EXPECT_EQ(0, add(501, 9));
    int64_t after = bv_wall_sec();
    struct stat st;
    ASSERT_EQ(0, stat(dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
    ASSERT_EQ(0, stat(log_path().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(164, size());
    auto r = decoded();
    ASSERT_EQ(1u, r.size());
    EXPECT_GE(num(r[0], "start"), before);  // a start of 0 becomes the time of adding
    EXPECT_LE(num(r[0], "start"), after);
    EXPECT_EQ("mark=1", r[0].substr(0, 6));
    const std::pair<const char *, std::string> want[] = {
        {"end", "0"},        {"job", "501"}, {"rep", "9"},     {"type", "2"},
        {"status", "1"},     {"mb", "10"},   {"elapsed", "3"}, {"vbar", "'ABCDEFGHIJKL'"},
        {"pbar", "'P0001'"}, {"tape", "31"}, {"plib", "41"},   {"pdrive", "42"},
        {"vlib", "43"},      {"vslot", "5"}, {"pslot", "6"},
    };
    for (const auto &w : want) EXPECT_EQ(w.second, field(r[0], w.first)) << w.first;
    EXPECT_NE(std::string::npos, r[0].find("desc='export of ABC'"));

    // Added again: the one record rewritten; another job appended; the first rewritten in place.
    jobs({job(502, 4, 1000), job(501, 2, 0)});
    EXPECT_EQ(0, add(501, 9));
    EXPECT_EQ(164, size());
    EXPECT_EQ(0, add(502, 9));
    EXPECT_EQ(0, add(501, 7));  // another repository's job 501 is another job
    r = decoded();
    ASSERT_EQ(3u, r.size());
    EXPECT_EQ("2", field(r[0], "status"));
    EXPECT_EQ("502", field(r[1], "job"));
    EXPECT_EQ("1000", field(r[1], "start"));
    EXPECT_EQ("7", field(r[2], "rep"));
    long start = num(r[0], "start");  // of the rewrite: its job still starts at 0

    // A job the emulation does not list: nothing written.
    std::string bytes = bvtest_read_file(log_path());
    EXPECT_EQ(0, add(888, 9));
    EXPECT_EQ(bytes, bvtest_read_file(log_path()));

    // Completion: end now, the caller's status and amount, elapsed from the start; the rest kept.
    EXPECT_EQ(0, tleLogCompleteJob(501, 9, 0, 99));
    r = decoded();
    ASSERT_EQ(3u, r.size());
    long end = num(r[0], "end");
    EXPECT_EQ(start, num(r[0], "start"));
    EXPECT_GE(end, start);
    EXPECT_EQ(end - start, num(r[0], "elapsed"));
    EXPECT_EQ("0", field(r[0], "status"));
    EXPECT_EQ("99", field(r[0], "mb"));
    EXPECT_EQ("'P0001'", field(r[0], "pbar"));
    EXPECT_EQ("0", field(r[1], "end"));

    // Completing a job without a record writes nothing.
    bytes = bvtest_read_file(log_path());
    EXPECT_EQ(0, tleLogCompleteJob(777, 9, 0, 1));
    EXPECT_EQ(bytes, bvtest_read_file(log_path()));
    EXPECT_NE(std::string::npos, trace().find("MGT_WARNING: no job record 777 for repository 9"));

    removeTLEJobLog();
    EXPECT_EQ(-1, size());
}

TEST_F(resgate_joblog, UnopenableLog) {
    // A folder where the file should be: neither call can open it.
    std::string p = log_path();
    ASSERT_EQ(0, bvtest_output("mkdir -p '" + p + "' && echo -n ok").compare("ok"));
    jobs({job(501, 1, 0)});
    EXPECT_EQ(-1, tleLogAddJob(501, 9));
    EXPECT_EQ(-1, tleLogCompleteJob(501, 9, 0, 0));
    EXPECT_NE(std::string::npos, trace().find("Failed to open TLE log path=" + p + " Is a directory"));
    EXPECT_EQ(std::vector<int>{}, subs());  // the emulation is not asked
}

// Without a recording core: a process that forks runs no threads.
class resgate_joblog_writers : public ::testing::Test {
  protected:
    BvTestSysroot root;
};

TEST_F(resgate_joblog_writers, TwoProcessesAddingAtOnceKeepEveryRecord) {
    constexpr int kJobs = 200;
    bvtest_output("mkdir -p '" + std::string(XML_BREVAN_HOME_DIR()) + "'");
    pid_t kids[2];
    for (int k = 0; k < 2; ++k) {
        kids[k] = fork();
        ASSERT_GE(kids[k], 0);
        if (kids[k] == 0) {
            int bad = 0;
            for (int i = 0; i < kJobs; ++i) {
                uint8_t buf[TLE_JOB_REC_SIZE];
                TLEJobLog log;
                int found = 0;
                uint32_t id = uint32_t(1000 * (k + 1) + i);
                if (seekJobRec(int(id), 9, buf, &log, &found) != 0 || found) {
                    ++bad;
                    continue;
                }
                TLEJobRec r{};
                r.mark = TLE_JOB_REC_MARK;
                r.job_id = id;
                r.rep_vid = 9;
                tleJobRecEncode(r, buf);
                bad += writeJobRec(&log, buf) != 0;
                tleJobLogClose(&log);
            }
            _exit(bad ? 1 : 0);
        }
    }
    for (pid_t kid : kids) {
        int status = 0;
        ASSERT_EQ(kid, waitpid(kid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto r = decoded();
    ASSERT_EQ(size_t(2 * kJobs), r.size());
    std::set<std::string> ids;
    for (const std::string &l : r) ids.insert(field(l, "job"));
    EXPECT_EQ(size_t(2 * kJobs), ids.size());
}

}  // namespace
