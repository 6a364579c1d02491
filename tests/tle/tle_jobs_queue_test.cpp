// The job queue on a repository device: its load from job areas written by an independent generator,
// identifiers, hold, resume and cancellation, the queries, deletion persisted at once, and the
// clean-up's wait for the job threads. The job area is read back by tests/checkers/tle_repo_check.py.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bv_sysroot.h"
#include "tle_keywrap.h"
#include "tle_phys_cmds.h"
#include "tle_phys_jobs.h"
#include "tle_repimage.h"
#include "tle_repo_fixture.h"
#include "tle_repository.h"

using namespace tlerepo;

namespace {

const char *kKey = "00112233445566778899aabbccddeeff";

std::vector<std::string> g_notices;
std::vector<std::string> g_deleted;
uint32_t note_job(uint32_t id, uint32_t rep, bool added) {
    g_notices.push_back(std::string(added ? "jobadded " : "jobdeleted ") + std::to_string(id) + " " +
                        std::to_string(rep));
    return 0;
}
uint32_t note_delete(uint32_t vid) {
    g_deleted.push_back("deletetape " + std::to_string(vid));
    return 0;
}

class tle_jobs_queue : public RepoDisk {
  protected:
    void SetUp() override {
        RepoDisk::SetUp();
        gbEnableDebug = 1;
        g_notices.clear();
        g_deleted.clear();
        static const tle_job_hooks jobs{nullptr, note_job, nullptr};
        static const tle_store_hooks store{nullptr, note_delete};
        TLESetJobHooks(&jobs);
        TLESetStoreHooks(&store);
    }
    void TearDown() override {
        if (rep) CleanupJobQ(rep);
        TLESetJobHooks(nullptr);
        RepoDisk::TearDown();
    }
    // The job area from a JSON list of jobs (tests/tle/fixtures/tle_job_area.py).
    void write_area(const std::string &json) {
        const std::string jobs = root_.sub("/tmp/jobs.json");
        bvtest_write_file(jobs, json);
        int rc = -1;
        std::string out = bvtest_output("python3 " + bvtest_source_dir() + "/tests/tle/fixtures/tle_job_area.py " +
                                            backing() + " " + jobs,
                                        &rc);
        ASSERT_EQ(0, rc) << out;
    }
    // The checker's view of the stored jobs: "slot:id:status" for each used slot, or its errors.
    std::string stored_jobs() const {
        int rc = -1;
        std::string out = bvtest_output(
            "python3 " + bvtest_source_dir() + "/tests/checkers/tle_repo_check.py --jobs " + backing() +
                " | python3 -c \"import json,sys; l=sys.stdin.read().splitlines(); s=json.loads(l[-1]); "
                "print(' '.join(l[:-1]) + ' '.join('%d:%d:%d' % (j['slot'], j['id'], j['status']) "
                "for j in s.get('job_records', [])))\"",
            &rc);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string stored_field(const std::string &field) const {
        std::string out = bvtest_output(
            "python3 " + bvtest_source_dir() + "/tests/checkers/tle_repo_check.py --jobs " + backing() +
            " | python3 -c \"import json,sys; s=json.loads(sys.stdin.read().splitlines()[-1]); "
            "print(' '.join(str(j['" +
            field + "']) for j in s.get('job_records', [])))\"");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::vector<PJOB> queue() {
        std::vector<PJOB> out;
        LockJobQueueAccess(rep);
        for (PJOB j = rep->JobList.pJobList; j; j = reinterpret_cast<PJOB>(j->List.next)) out.push_back(j);
        UnlockJobQueueAccess(rep);
        return out;
    }
    PJOB find(uint32_t id) {
        for (PJOB j : queue())
            if (j->ulJobID == id) return j;
        return nullptr;
    }
    // A job stored and queued as the creation steps leave it.
    PJOB add(uint32_t status, uint32_t type, uint32_t tape, uint32_t plib = 40) {
        auto *j = static_cast<PJOB>(tle_kmalloc(sizeof(JOB), 0));
        j->ulJobID = GetNewJobID(rep);
        j->ulJobStatus = status;
        j->ulJobType = type;
        j->TapeVID = tape;
        j->PLibVID = plib;
        EXPECT_EQ(0u, Rep_AddUpdateJob(rep, j, true));
        TLEQueueJob(rep, j);
        return j;
    }
    // A restart of the queue: what is in memory goes, the job area is loaded again.
    uint32_t reload() {
        CleanupJobQ(rep);
        return InitJobQ(h, rep);
    }
};

TEST_F(tle_jobs_queue, LoadKeepsQueuedJobsInSlotOrderAndDropsTheRest) {
    // States 1 to 9 in slots 8 down to 0 (slot order is not state order), odd states with a key.
    std::string json = "[";
    for (int s = 1; s <= 9; ++s) {
        json += std::string(s > 1 ? "," : "") + "{\"slot\":" + std::to_string(9 - s) + ",\"id\":" +
                std::to_string(100 + s) + ",\"status\":" + std::to_string(s) +
                ",\"type\":3,\"percent\":40,\"pre\":7,\"tape\":" + std::to_string(700 + s) +
                ",\"desc\":\"Job " + std::to_string(s) + "\"" + (s % 2 ? std::string(",\"key\":\"") + kKey + "\"" : "") +
                "}";
    }
    write_area(json + "]");
    ASSERT_EQ("0:109:9 1:108:8 2:107:7 3:106:6 4:105:5 5:104:4 6:103:3 7:102:2 8:101:1", stored_jobs());
    ASSERT_EQ(0u, reload());

    std::vector<uint32_t> ids, states, pcts;
    for (PJOB j : queue()) {
        ids.push_back(j->ulJobID);
        states.push_back(j->ulJobStatus);
        pcts.push_back(j->ulPntgCompleted);
    }
    EXPECT_EQ((std::vector<uint32_t>{109, 107, 101}), ids);
    EXPECT_EQ((std::vector<uint32_t>{9, 7, 1}), states);
    EXPECT_EQ((std::vector<uint32_t>{0, 40, 0}), pcts);  // only a job waiting for a mail slot keeps it
    EXPECT_EQ(7u, find(109)->ulPreJobStatus);
    // Keys come back clear.
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = uint8_t(std::stoi(std::string(kKey + 2 * i, 2), nullptr, 16));
    EXPECT_EQ(0, memcmp(key, find(101)->ucKeyBuf, 16));
    EXPECT_EQ(0, memcmp(key, find(107)->ucKeyBuf, 16));
    EXPECT_EQ(0, memcmp(key, find(109)->ucKeyBuf, 16));
    EXPECT_EQ((std::vector<std::string>{"jobdeleted 108 12", "jobdeleted 106 12", "jobdeleted 105 12",
                                        "jobdeleted 104 12", "jobdeleted 103 12", "jobdeleted 102 12"}),
              g_notices);
    EXPECT_TRUE(traced("TLE_INFO: JobQ Init: Dead job 102 found, stat 2. Deleting Rep_DeleteJob"));
    EXPECT_EQ("0:109:9 2:107:7 8:101:1", stored_jobs());
    // A rewrite of a loaded job wraps its key again.
    ASSERT_EQ(0u, UpdateJobInRepository(find(107)));
    EXPECT_EQ(std::string(kKey) + " " + kKey + " " + kKey, stored_field("key"));
    EXPECT_EQ("1 1 1", stored_field("keyflag"));
}

TEST_F(tle_jobs_queue, AKeyThatCannotBeUnwrappedEndsTheLoad) {
    write_area(std::string("[{\"slot\":0,\"id\":5,\"status\":1},{\"slot\":1,\"id\":6,\"status\":1,\"key\":\"") +
               kKey + "\"}]");
    const std::string seed = bv_home() + "/etc/tlewrapseed";
    bvtest_write_file(seed, "not a seed\n");
    tle_keywrap_reload_seed();
    uint32_t st = reload();
    remove(seed.c_str());
    tle_keywrap_reload_seed();
    EXPECT_NE(0u, st);
    EXPECT_TRUE(queue().empty());
    EXPECT_TRUE(traced("TLE_ERROR: Error in decrypting job key from repo. ret="));
    EXPECT_NE(std::string::npos, events().find(event('E', 40030, "decrypting job key failed")));
    // Nothing was dropped from the area.
    EXPECT_EQ("0:5:1 1:6:1", stored_jobs());
}

TEST_F(tle_jobs_queue, IdentifiersStartAtOneAndSurviveARestart) {
    ASSERT_EQ(0u, reload());
    rep->ulCurJobID = 0;
    EXPECT_EQ(1u, GetNewJobID(rep));
    EXPECT_EQ(2u, GetNewJobID(rep));
    EXPECT_EQ(3u, GetNewJobID(rep));
    // The next identifier is on disk after each one.
    EXPECT_EQ(4u, load_le32(reinterpret_cast<const uint8_t *>(file_bytes(64, 4).data())));
}

// Hold, resume and cancellation, each with what it answers, the state it leaves and what is stored.
TEST_F(tle_jobs_queue, StatusChangesAsRows) {
    ASSERT_EQ(0u, reload());
    rep->ulCurJobID = 0;
    PJOB ready = add(TLE_JOB_READY, TLE_JOBT_LIB_EXPORT_COPY, 801);        // 1
    PJOB active = add(TLE_JOB_ACTIVE, TLE_JOBT_LIB_EXPORT_MOVE, 802);      // 2
    PJOB waiting = add(TLE_JOB_WAIT_IE_SLOT, TLE_JOBT_MOVE_TO_IE_SLOT, 803);  // 3
    PJOB import7 = add(TLE_JOB_READY, TLE_JOBT_LIB_IMPORT_COPY, 804);      // 4
    PJOB export3 = add(TLE_JOB_READY, TLE_JOBT_LIB_EXPORT_COPY, 805);      // 5
    PJOB cancelled = add(TLE_JOB_CANCELLED, TLE_JOBT_LIB_EXPORT_COPY, 806);  // 6
    PJOB odd = add(42, TLE_JOBT_LIB_EXPORT_COPY, 807);                     // 7
    struct Row {
        const char *what;
        uint32_t (*op)(uint32_t, int, int);
        uint32_t rep;
        PJOB job;
        int status;
        uint32_t want;
        uint32_t state;  // afterwards
    };
    auto change = [](uint32_t r, int id, int s) { return ChangeJob(r, id, s); };
    auto cancel = [](uint32_t r, int id, int) { return CancelJob(r, id); };
    const Row rows[] = {
        {"change to failed", change, kRepVID, ready, 5, 103, TLE_JOB_READY},
        {"change, unknown repository", change, 99, ready, 9, 103, TLE_JOB_READY},
        {"hold of an active job", change, kRepVID, active, 9, 184, TLE_JOB_ACTIVE},
        {"hold from waiting", change, kRepVID, waiting, 9, 0, TLE_JOB_ON_HOLD},
        {"hold of a held job", change, kRepVID, waiting, 9, 0, TLE_JOB_ON_HOLD},
        {"resume", change, kRepVID, waiting, 10, 0, TLE_JOB_WAIT_IE_SLOT},
        {"resume of a job not held", change, kRepVID, ready, 10, 0, TLE_JOB_READY},
        {"change of a cancelled job", change, kRepVID, cancelled, 9, 103, TLE_JOB_CANCELLED},
        {"cancel, unknown repository", cancel, 99, ready, 0, 103, TLE_JOB_READY},
        {"cancel of an active job", cancel, kRepVID, active, 0, 0, TLE_JOB_CANCEL_REQUESTED},
        {"cancel of a cancelled job", cancel, kRepVID, cancelled, 0, 0, TLE_JOB_CANCELLED},
        {"cancel, unknown state", cancel, kRepVID, odd, 0, 122, 42},
        {"cancel of a queued library import", cancel, kRepVID, import7, 0, 0, TLE_JOB_DELETED},
        {"cancel of a queued export", cancel, kRepVID, export3, 0, 0, TLE_JOB_DELETED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.want, r.op(r.rep, int(r.job->ulJobID), r.status));
        EXPECT_EQ(r.state, r.job->ulJobStatus);
    }
    EXPECT_EQ(103u, CancelJob(kRepVID, 999));
    EXPECT_EQ(103u, ChangeJob(kRepVID, 999, 9));
    EXPECT_EQ((std::vector<std::string>{"deletetape 804"}), g_deleted);
    EXPECT_TRUE(traced("TLE_INFO: Job 2 is ACTIVE. Cannot change status"));
    EXPECT_TRUE(traced("TLE_ERROR: Job 7 in unknown state 42"));
    const std::string ev = events();
    EXPECT_NE(std::string::npos, ev.find(event('I', 40020, "Job cancelled")));
    // Cancelled queued jobs are off the disk at once; the hold and resume were written.
    EXPECT_EQ("0:1:1 1:2:2 2:3:7 5:6:4 6:7:42", stored_jobs());
    EXPECT_EQ("0 0 7 0 0", stored_field("pre"));
    // A restart brings back neither cancelled job, and brings a held job back held.
    ASSERT_EQ(0u, ChangeJob(kRepVID, 1, 9));
    ASSERT_EQ(0u, reload());
    std::vector<uint32_t> ids;
    for (PJOB j : queue()) ids.push_back(j->ulJobID * 10 + j->ulJobStatus);
    EXPECT_EQ((std::vector<uint32_t>{19, 37, 7 * 10 + 42}), ids);  // 42 is kept as stored: no rule drops it
}

TEST_F(tle_jobs_queue, QueriesSeeOnlyTheJobsThatHoldATape) {
    ASSERT_EQ(0u, reload());
    add(TLE_JOB_COMPLETED, TLE_JOBT_LIB_EXPORT_COPY, 901);
    add(TLE_JOB_READY, TLE_JOBT_LIB_EXPORT_COPY, 902);
    PJOB wait = add(TLE_JOB_WAIT_IE_SLOT, TLE_JOBT_LIB_EXPORT_COPY, 903);
    EXPECT_EQ(0u, CheckIfAnyJobsRunningOnVTape(901));  // only a completed job
    EXPECT_EQ(1u, CheckIfAnyJobsRunningOnVTape(902));
    EXPECT_EQ(0u, CheckIfAnyJobsRunningOnVTape(903));  // waiting for a mail slot holds no virtual tape
    PJOB later = add(TLE_JOB_ACTIVE, TLE_JOBT_LIB_EXPORT_MOVE, 903);
    EXPECT_EQ(1u, CheckIfAnyJobsRunningOnVTape(903));  // the later active job is not hidden
    EXPECT_EQ(0u, CheckIfAnyJobsRunningOnVTape(904));
    (void)wait;

    later->VLibVID = 61;
    EXPECT_EQ(1u, CheckIfAnyJobsRunningOnVLib(61));
    later->ulJobStatus = TLE_JOB_READY;
    EXPECT_EQ(0u, CheckIfAnyJobsRunningOnVLib(61));
    later->ulJobStatus = TLE_JOB_ACTIVE;

    // 65 active exports (memory only) of the listed types, and jobs of other types or states.
    std::vector<JOB> many(70);
    for (size_t i = 0; i < many.size(); ++i) {
        many[i] = JOB{};
        many[i].TapeVID = 2000 + uint32_t(i);
        many[i].ulJobStatus = i == 0 ? TLE_JOB_READY : TLE_JOB_ACTIVE;
        many[i].ulJobType = i == 1 ? TLE_JOBT_LIB_IMPORT_COPY : uint32_t(2 + i % 3);
        many[i].ulJobIndex = TLE_JOB_NO_SLOT;
        TLEQueueJob(rep, &many[i]);
    }
    S_GET_LIST_OF_TAPES_BEING_EXPORTED list;
    memset(&list, 0xAB, sizeof list);
    GetListOfTapesBeingExported(&list);
    EXPECT_EQ(64, list.iTapesReturned);
    EXPECT_EQ(903u, list.TapeVIDList[0]);  // queue order
    EXPECT_EQ(2002u, list.TapeVIDList[1]);
    EXPECT_EQ(2064u, list.TapeVIDList[63]);
    // Every mutex is free again.
    ASSERT_EQ(0, pthread_mutex_trylock(&rep->JobList.Access));
    pthread_mutex_unlock(&rep->JobList.Access);
    // The memory-only jobs leave the queue before the clean-up frees it.
    LockJobQueueAccess(rep);
    PJOB *link = &rep->JobList.pJobList;
    while (*link) {
        if ((*link)->ulJobIndex == TLE_JOB_NO_SLOT && (*link)->TapeVID >= 2000)
            *link = reinterpret_cast<PJOB>((*link)->List.next);
        else
            link = reinterpret_cast<PJOB *>(&(*link)->List.next);
    }
    UnlockJobQueueAccess(rep);
}

// A repository in memory only (no device, no thread of the kernel stand-in on the clock), so that the
// test clock's sleepers are the code's own.
class tle_jobs_clock : public ::testing::Test {
  protected:
    BvTestSysroot root_;  // a trace log of this test's own
    BvTestClock clock;
    REP_CONTROL_BLOCK *rep = new REP_CONTROL_BLOCK();

    void SetUp() override {
        gbEnableDebug = 1;
        tlog_reopen();
        rep->RepVID = kRepVID;
        ListAddToTail(reinterpret_cast<LIST **>(&gpRepository), &rep->List);
    }
    void TearDown() override {
        CleanupJobQ(rep);
        ListRemove(reinterpret_cast<LIST **>(&gpRepository), &rep->List);
        delete rep;
        gbEnableDebug = 0;
    }
    bool traced(const std::string &s) const { return bvtest_read_file(tlog_path()).find(s) != std::string::npos; }
    std::vector<PJOB> queue() {
        std::vector<PJOB> out;
        LockJobQueueAccess(rep);
        for (PJOB j = rep->JobList.pJobList; j; j = reinterpret_cast<PJOB>(j->List.next)) out.push_back(j);
        UnlockJobQueueAccess(rep);
        return out;
    }
    // A job queued in memory only (no slot of a job area).
    PJOB add(uint32_t status, uint32_t type, uint32_t tape, uint32_t plib = 40) {
        auto *j = static_cast<PJOB>(tle_kmalloc(sizeof(JOB), 0));
        memset(j, 0, sizeof *j);
        j->ulJobID = ++next_id_;
        j->ulJobStatus = status;
        j->ulJobType = type;
        j->TapeVID = tape;
        j->PLibVID = plib;
        j->ulJobIndex = TLE_JOB_NO_SLOT;
        TLEQueueJob(rep, j);
        return j;
    }

  private:
    uint32_t next_id_ = 0;
};

// The reset's cancellation waits, 4 s of clock at a time, until the cancelled jobs are gone.
TEST_F(tle_jobs_clock, CancelAllJobsWaitsForTheJobsToLeave) {
    PJOB a = add(TLE_JOB_ACTIVE, TLE_JOBT_LIB_EXPORT_COPY, 951, 40);
    PJOB b = add(TLE_JOB_WAIT_IE_SLOT, TLE_JOBT_MOVE_TO_IE_SLOT, 952, 40);
    PJOB other = add(TLE_JOB_ACTIVE, TLE_JOBT_LIB_EXPORT_COPY, 953, 41);
    uint64_t start = clock.now_us();
    std::thread t([&] { EXPECT_EQ(0u, CancelAllJobs(kRepVID, 40)); });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(TLE_JOB_CANCEL_REQUESTED, a->ulJobStatus);
    EXPECT_EQ(TLE_JOB_DELETED, b->ulJobStatus);
    EXPECT_EQ(TLE_JOB_ACTIVE, other->ulJobStatus);
    clock.advance_sec(4);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    clock.advance_sec(4);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // The active one ends at 9 s: its thread deletes it (the daemon frees the node later).
    EXPECT_EQ(0u, DeleteJob(a));
    clock.advance_sec(4);
    t.join();
    EXPECT_EQ(12000000u, clock.now_us() - start);
    EXPECT_EQ(0u, CancelAllJobs(0, 40));
    EXPECT_EQ(103u, CancelAllJobs(99, 40));
}

// The detach waits for a job thread however long it runs, and frees the queue only after it.
TEST_F(tle_jobs_clock, CleanupWaitsForTheJobThreads) {
    PJOB running = add(TLE_JOB_ACTIVE, TLE_JOBT_LIB_EXPORT_COPY, 961);
    add(TLE_JOB_READY, TLE_JOBT_LIB_EXPORT_COPY, 962);
    TLEJobThreadEnter(rep);
    std::atomic<bool> done{false};
    std::thread t([&] {
        CleanupJobQ(rep);
        done = true;
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_TRUE(TLEJobQueueStopping(rep));
    EXPECT_EQ(TLE_JOB_CANCEL_REQUESTED, running->ulJobStatus);  // the thread reads it and stops
    EXPECT_EQ(2u, queue().size());                             // nothing freed under a thread
    // Past the 600 polls of 500 ms: still waiting, saying so once a minute. (Other threads of the
    // process may sleep on the clock too, so the polls are not counted one by one.)
    const std::string stuck = "TLE_ERROR: CleanupJobQ: repository 12 still has 1 running jobs";
    for (int i = 0; i < 4000 && !(i % 100 == 0 && traced(stuck)); ++i) {
        clock.advance_us(500000);
        ASSERT_TRUE(clock.wait_for_sleepers(1));
    }
    EXPECT_FALSE(done);
    EXPECT_TRUE(traced(stuck));
    EXPECT_GE(clock.now_us(), uint64_t(1000000) + 600ull * 500000);
    EXPECT_EQ(TLE_JOB_CANCEL_REQUESTED, running->ulJobStatus);  // not freed under the thread
    TLEJobThreadLeave(rep);
    clock.advance_us(500000);
    t.join();
    EXPECT_TRUE(done);
    EXPECT_TRUE(queue().empty());
    EXPECT_TRUE(traced("Waiting for active jobs to complete.."));
}


// A server killed with SIGKILL right after a cancel of a queued export: the cancelled job is off the
// disk, so the next load cannot bring it back, and the held job stays held with the state it came
// from (the stored area read by the independent checker).
TEST(tle_jobs_kill, ACancelledJobStaysGoneAfterASigkill) {
    int out[2];
    ASSERT_EQ(0, pipe(out));
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const std::string child = bvtest_binary_dir() + "/tests/tle/tle_jobs_kill_child";
    char *argv[] = {const_cast<char *>(child.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(0, posix_spawn(&pid, child.c_str(), &fa, nullptr, argv, environ));
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE *in = fdopen(out[0], "r");
    std::string root, backing;
    bool cancelled = false;
    char line[4096];
    while (!cancelled && fgets(line, sizeof line, in)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        if (l.rfind("root ", 0) == 0) root = l.substr(5);
        if (l.rfind("backing ", 0) == 0) backing = l.substr(8);
        cancelled = l == "cancelled";
    }
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    fclose(in);
    ASSERT_TRUE(cancelled) << "the child did not get to its cancel";
    EXPECT_TRUE(WIFSIGNALED(status));
    std::string stored = bvtest_output(
        "python3 " + bvtest_source_dir() + "/tests/checkers/tle_repo_check.py --jobs " + backing +
        " | python3 -c \"import json,sys; s=json.loads(sys.stdin.read().splitlines()[-1]); "
        "print(' '.join('%d:%d:%d:%d' % (j['slot'], j['id'], j['status'], j['pre']) for j in s.get('job_records', [])))\"");
    while (!stored.empty() && stored.back() == '\n') stored.pop_back();
    EXPECT_EQ("1:2:9:1", stored);  // slot 0, job 1, cancelled: gone
    std::error_code ec;
    if (!root.empty()) std::filesystem::remove_all(root, ec);
}

}  // namespace
