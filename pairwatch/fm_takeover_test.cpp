// The takeover on the test clock: the hand-shake's answers, the forced path, the device attempts, the
// updater's stop, and the failures that stop a takeover before the quorum disk is touched.
#include <cstdlib>
#include <sys/stat.h>

#include "bvpart_failover.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "fm_events.h"
#include "fm_globals.h"
#include "fm_scenario_test.h"

namespace {

class Takeover : public FmScenario {
  public:
    BREVAN_HEALTH_STATUS rec = fm_healthy_record(1);
    int result = -100;
    void take(int afterSilence = 0, bool withRecord = true) {
        run([&] { result = PerformTakeOver(withRecord ? &rec : nullptr, loop.secret, afterSilence); });
    }
    double event_time(unsigned long id) const {
        for (auto &e : events())
            if (e.id == id) return e.t;
        return -1;
    }
    int count(unsigned long id) const {
        int n = 0;
        for (auto id2 : event_ids()) n += id2 == id;
        return n;
    }
};

// The primary answers status 3 at once: no request, 13848 after the 5-second pause, devices at once.
TEST_F(Takeover, PrimaryAlreadyDown) {
    primary = fm_healthy_record(FM_FO_DOWN);
    add_results = {0};
    take();
    EXPECT_EQ(0, result);
    ASSERT_EQ(1u, quorum_writes.size());
    EXPECT_EQ("3", quorum_writes[0].what);
    EXPECT_EQ(5.0, quorum_writes[0].t);
    EXPECT_EQ(5.0, event_time(FM_EV_PRIMARY_SHUT_DOWN));
    // "sleep 3" after state 3, then the devices without a pause.
    EXPECT_EQ((std::vector<double>{8.0}), times_of("addPrimary brevan.conf.FCconf -> 0"));
    EXPECT_EQ((std::vector<unsigned long>{FM_EV_PRIMARY_SHUT_DOWN, FM_EV_VDEV_ADDED, FM_EV_SYNC_CONFIG,
                                          FM_EV_IP_ADDED, FM_EV_FAILOVER_DONE}),
              event_ids());
    EXPECT_EQ(FM_STATE_TAKEOVER, stateFailover);
}

// Confirm and then release within the polls, over the heartbeat: one 13803, no forced takeover, and the
// loop's record (status 1) ends at 3. The calls come in the order of the takeover's steps.
TEST_F(Takeover, ConfirmThenRelease) {
    fm_primary_releases(this, 2, 6, true);
    take();
    EXPECT_EQ(0, result);
    EXPECT_EQ(FM_FO_DOWN, rec.failover_status);
    EXPECT_EQ(1, count(FM_EV_QUORUM_CONFIRMED));
    EXPECT_EQ(6.0, event_time(FM_EV_QUORUM_CONFIRMED));
    EXPECT_EQ(0, count(FM_EV_FORCED_TAKEOVER));
    EXPECT_EQ((std::vector<std::string>{"301 4", "301 3"}), calls_of("301"));
    ASSERT_EQ(2u, quorum_writes.size());
    EXPECT_EQ(0.0, quorum_writes[0].t);
    EXPECT_EQ("4", quorum_writes[0].what);
    EXPECT_EQ(6.0, quorum_writes[1].t);
    EXPECT_EQ("3", quorum_writes[1].what);
    std::vector<std::string> order;
    for (auto &c : calls)
        if (c.what.rfind("300", 0) != 0 && c.what.rfind("301", 0) != 0 && c.what.rfind("quorum", 0) != 0)
            order.push_back(c.what);
    EXPECT_EQ((std::vector<std::string>{"302", "merge brevan.conf.FCconf 0", "merge brevan.conf.tmp 1",
                                        "removeSchedules brevan.conf.FCconf", "script preTakeOver", "updater 0",
                                        "addPrimary brevan.conf.FCconf -> -38", "addPrimary brevan.conf.FCconf -> -38",
                                        "addPrimary brevan.conf.FCconf -> -38", "addPrimary brevan.conf.FCconf -> -38",
                                        "addPrimary brevan.conf.FCconf -> -38", "addPrimary brevan.conf.FCconf -> -38",
                                        "updater stopped", "ip 1 1 1 5", "script postTakeOver"}),
              order);
    // The stand-in's six failures: six one-second pauses, no 13815, the takeover completes.
    EXPECT_EQ(0, count(FM_EV_VDEV_ADDED));
    EXPECT_EQ(9.0 + 6 + 1, event_time(FM_EV_FAILOVER_DONE));
}

struct SilentRow {
    const char *name;
    const char *req, *con;  // environment, or null
    int reqValue, conValue;  // what the start read
    bool quorumReadable;
    double forcedAt;
};

// A primary that answers neither channel: the request stays on the disk for the request polls, then the
// forced path. An unreadable quorum disk (255) reads as any other state.
TEST_F(Takeover, SilentPrimaryIsTakenForcefully) {
    const SilentRow rows[] = {
        {"default counts", nullptr, nullptr, 10, 90, true, 20},
        {"counts below 1", "0", "-5", 0, -5, true, 2},
        {"quorum read error", nullptr, nullptr, 10, 90, false, 20},
    };
    for (const SilentRow &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        if (r.req) setenv("BVFOQUORUMREQ", r.req, 1);
        if (r.con) setenv("BVFOQUORUMCON", r.con, 1);
        nQuorumReq = r.reqValue;
        nQuorumCon = r.conValue;
        answer = FM_NO_CLIENT;
        quorum_readable = r.quorumReadable;
        take(1);
        EXPECT_EQ(0, result);
        ASSERT_EQ(2u, quorum_writes.size());
        EXPECT_EQ("4", quorum_writes[0].what);
        EXPECT_EQ(0.0, quorum_writes[0].t);
        EXPECT_EQ("3", quorum_writes[1].what);
        EXPECT_EQ(r.forcedAt, quorum_writes[1].t);
        EXPECT_EQ(r.forcedAt, event_time(FM_EV_FORCED_TAKEOVER));
        EXPECT_EQ((std::vector<std::string>{"script forceTakeOver", "script preTakeOver", "script postTakeOver"}),
                  calls_of("script"));
        EXPECT_EQ(0u, calls_of("301").size());
        EXPECT_EQ(0u, calls_of("302").size());  // no copy after silence
        std::vector<std::vector<std::string>> announced;
        for (auto &e : events())
            if (e.id == FM_EV_ENV_QUORUM_REQ || e.id == FM_EV_ENV_QUORUM_CON) announced.push_back(e.params);
        if (r.req)
            EXPECT_EQ((std::vector<std::vector<std::string>>{{"1"}, {"1"}}), announced);
        else
            EXPECT_TRUE(announced.empty());
    }
}

struct AddRow {
    const char *name;
    std::deque<int> results;
    bool forkFails;
    size_t attempts;
    bool added;
    double doneAt;  // from the already-down start: devices at 8
};

TEST_F(Takeover, DeviceAttempts) {
    const AddRow rows[] = {
        {"third attempt", {-1, -1, 0}, false, 3, true, 8 + 2 + 1},
        {"first attempt", {0}, false, 1, true, 8 + 1},
        {"six failures", {}, false, 6, false, 8 + 6 + 1},
        {"no updater", {0}, true, 1, true, 8},
    };
    for (const AddRow &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        primary = fm_healthy_record(FM_FO_DOWN);
        add_results = r.results;
        fork_fails = r.forkFails;
        take();
        EXPECT_EQ(0, result);
        EXPECT_EQ(r.attempts, calls_of("addPrimary").size());
        EXPECT_EQ(r.added ? 1 : 0, count(FM_EV_VDEV_ADDED));
        EXPECT_EQ(r.doneAt, event_time(FM_EV_FAILOVER_DONE));
        EXPECT_EQ(r.forkFails ? 0 : 1, sigterms);
    }
}

// An updater that ignores SIGTERM gets 180 of them, one second apart, then 13827 with its pid.
TEST_F(Takeover, StuckUpdater) {
    primary = fm_healthy_record(FM_FO_DOWN);
    add_results = {0};
    updater_ignores_term = true;
    take();
    EXPECT_EQ(0, result);
    EXPECT_EQ(180, sigterms);
    for (auto &e : events())
        if (e.id == FM_EV_QUORUM_CHILD_STUCK) {
            EXPECT_EQ(8.0 + 180, e.t);
            EXPECT_EQ((std::vector<std::string>{"4242"}), e.params);
        }
    EXPECT_EQ(1, count(FM_EV_QUORUM_CHILD_STUCK));
    EXPECT_EQ(1, count(FM_EV_FAILOVER_DONE));
}

// What stops a takeover before the quorum disk: a merge, the rename, a missing critical copy, no secret.
TEST_F(Takeover, StopsBeforeTheHandshake) {
    struct Row {
        const char *name;
        std::string failMerge;
        const char *removeFile;
        bool secret;
        int result;
        unsigned long event;
    } rows[] = {
        {"devices merge", "brevan.conf.FCconf", nullptr, true, 1, FM_EV_WRITE_FAILED},
        {"copy merge", "brevan.conf.tmp", nullptr, true, 1, FM_EV_WRITE_FAILED},
        {"missing dat", "", "brevan.dat", true, -1, FM_EV_MISSING_PRIMARY_INFO},
        {"missing ssv", "", "brevan.ssv", true, -1, FM_EV_MISSING_PRIMARY_INFO},
        {"no secret", "", nullptr, false, -1, FM_EV_AUTH_FAILED},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        fail_merge = r.failMerge;
        FmTestHome::write(primary_dir() + "/brevan.conf", "old", 0600);
        if (r.removeFile) unlink((primary_dir() + "/" + r.removeFile).c_str());
        secret_ok = r.secret;
        run([&] { result = PerformTakeOver(&rec, r.secret ? loop.secret : nullptr, 0); });
        EXPECT_EQ(r.result, result);
        EXPECT_EQ((std::vector<unsigned long>{r.event}), event_ids());
        EXPECT_TRUE(quorum_writes.empty());
        EXPECT_EQ(0u, calls_of("addPrimary").size());
        EXPECT_EQ(FM_STATE_MONITORING, stateFailover);
        if (r.event == FM_EV_WRITE_FAILED) {
            std::string target = primary_dir() + "/" + r.failMerge;
            EXPECT_EQ((std::vector<std::string>{target}), events()[0].params);
            EXPECT_EQ("old", bvtest_read_file(primary_dir() + "/brevan.conf"));
        }
        if (r.removeFile) {
            // The copy was already replaced when the missing file was found.
            EXPECT_EQ(conf_text(), bvtest_read_file(primary_dir() + "/brevan.conf"));
            struct stat st;
            EXPECT_NE(0, stat((primary_dir() + "/brevan.conf.tmp").c_str(), &st));
        }
    }
}

// A first takeover after the first copy: brevan.conf as copied becomes brevan.conf.org before the
// merges read it; an existing one is kept.
TEST_F(Takeover, FirstCopyKeptAsOriginal) {
    for (bool hadOrg : {false, true}) {
        SCOPED_TRACE(hadOrg);
        TearDown();
        SetUp();
        primary = fm_healthy_record(FM_FO_DOWN);
        FmTestHome::write(primary_dir() + "/brevan.conf", "as copied", 0600);
        if (hadOrg)
            FmTestHome::write(primary_dir() + "/brevan.conf.org", "older", 0600);
        else
            unlink((primary_dir() + "/brevan.conf.org").c_str());
        take();
        EXPECT_EQ(0, result);
        EXPECT_EQ(hadOrg ? "older" : "as copied", bvtest_read_file(primary_dir() + "/brevan.conf.org"));
    }
}

// The quorum byte on a labelled disk of the test root, through the disk-label calls: the request stays on
// the disk until the forced path, or the primary answers on the disk itself (5, then 3); the byte is read
// back by the independent label decoder.
TEST_F(Takeover, QuorumByteOnTheDisk) {
    struct Row {
        const char *name;
        bool primaryAnswers;
        double downAt;
        int confirmed, forced;
    } rows[] = {
        {"silent primary", false, 20, 0, 1},
        {"primary releases on the disk", true, 6, 1, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        lay_out_quorum_disk();
        answer = FM_NO_CLIENT;
        if (r.primaryAnswers) {
            before_quorum_read = [](double t) {
                const char *q = "9a9a9a9a-0000-4000-8000-000000000002";
                int cur = GetFailOverStateFromBrevanPartitionHdr_guid(1, q);
                if (cur == FM_FO_REQUEST && t >= 2) SetFailOverStateFromBrevanPartitionHdr_guid(1, q, FM_FO_CONFIRM);
                if (cur == FM_FO_CONFIRM && t >= 6) SetFailOverStateFromBrevanPartitionHdr_guid(1, q, FM_FO_DOWN);
            };
        }
        take(1);
        EXPECT_EQ(0, result);
        ASSERT_EQ(2u, quorum_writes.size());
        EXPECT_EQ("4", quorum_writes[0].what);
        EXPECT_EQ(0.0, quorum_writes[0].t);
        EXPECT_EQ("3", quorum_writes[1].what);
        EXPECT_EQ(r.downAt, quorum_writes[1].t);
        EXPECT_EQ(r.confirmed, count(FM_EV_QUORUM_CONFIRMED));
        EXPECT_EQ(r.forced, count(FM_EV_FORCED_TAKEOVER));
        std::string decoded = bvtest_output("python3 " + bvtest_source_dir() +
                                            "/tests/checkers/label_decode.py --field header.state_byte " +
                                            quorum_image());
        EXPECT_EQ("3\n", decoded);
    }
}

// No record passed: one is fetched, and the hand-shake uses the heartbeat exactly when that worked.
TEST_F(Takeover, WithoutARecord) {
    fm_primary_releases(this, 0, 2, true);
    take(0, false);
    EXPECT_EQ(0, result);
    EXPECT_EQ((std::vector<std::string>{"301 4", "301 3"}), calls_of("301"));
    EXPECT_EQ(1, count(FM_EV_QUORUM_CONFIRMED));
    EXPECT_EQ(2.0, event_time(FM_EV_QUORUM_CONFIRMED));
}

}  // namespace
