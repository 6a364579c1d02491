// The heartbeat loop on the test clock: the failure decision and its back-offs, the reports that are
// made once, the failback conditions while the role is held, the start's resume decision, and the
// virtual time a silent primary's takeover takes.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "fm_events.h"
#include "fm_globals.h"
#include "fm_health.h"
#include "fm_ipres.h"
#include "fm_main.h"
#include "fm_scenario_test.h"
#include "san.h"

namespace {

class Loop : public FmScenario {
  public:
    std::vector<double> times(unsigned long id) const {
        std::vector<double> t;
        for (auto &e : events())
            if (e.id == id) t.push_back(e.t);
        return t;
    }
    int count(unsigned long id) const { return int(times(id).size()); }
    void hold_role() { stateFailover = FM_STATE_TAKEOVER; }
    // A primary whose server process died.
    void failing_primary() { primary.application_ok = 0; }
};

// A record with status 0 goes back as 1 while monitoring; a record that needs nothing is not sent.
TEST_F(Loop, StatusZeroGoesBackAsNormal) {
    primary = fm_healthy_record(0);
    heartbeats(1);
    EXPECT_EQ((std::vector<std::string>{"301 1"}), calls_of("301"));
    primary = fm_healthy_record(1);
    heartbeats(2);
    EXPECT_EQ(1u, calls_of("301").size());
    EXPECT_EQ(0, count(FM_EV_TAKING_OVER));
    EXPECT_EQ(30.0, now());  // three heartbeats, each followed by the interval
}

struct CheckRow {
    const char *name;
    std::function<void(Loop *)> setup;
    int heartbeats;
    std::vector<double> takeoverAt;  // 13801 times
};

// When the takeover check runs, and when it never does.
TEST_F(Loop, TakeoverCheck) {
    const CheckRow rows[] = {
        {"bFailAny with a refusing address",
         [](Loop *s) {
             bFailAny = 1;
             s->comm_ok = 0;
         },
         1, {0}},
        {"forceStart with a healthy primary", [](Loop *) { forceStart = 1; }, 1, {0}},
        {"no quorum disk configured",
         [](Loop *s) {
             s->failing_primary();
             s->quorum_configured = false;
         },
         3, {}},
        {"no quorum disk, forceStart cleared",
         [](Loop *s) {
             forceStart = 1;
             s->quorum_configured = false;
         },
         2, {}},
        {"silent primary, good network",
         [](Loop *s) {
             s->answer = FM_NO_CLIENT;
             s->health = nullptr;  // silent on the heartbeat; the disk answers
             nHbInterval = 2;
         },
         1, {3}},
    };
    for (const CheckRow &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        fm_primary_releases(this, 0, 0, true);
        r.setup(this);
        heartbeats(r.heartbeats);
        EXPECT_EQ(r.takeoverAt, times(FM_EV_TAKING_OVER));
        EXPECT_EQ(0, forceStart);
    }
}

// A failed test while the primary reports that it is loading: no takeover before 180 seconds after the
// first such heartbeat, the takeover at the first heartbeat at or after it.
TEST_F(Loop, PrimaryLoading) {
    failing_primary();
    fmh_detail(primary, FMH_PRIMARY_LOADING) = 1;
    fm_primary_releases(this, 0, 0, true);
    nHbInterval = 179;
    heartbeats(1);
    nHbInterval = 1;
    heartbeats(1);
    EXPECT_EQ(180.0, now());
    EXPECT_EQ(0, count(FM_EV_TAKING_OVER));
    heartbeats(1);
    EXPECT_EQ((std::vector<double>{180}), times(FM_EV_TAKING_OVER));
}

struct FailbackRow {
    const char *name;
    int delay;
    std::function<void(Loop *)> setup;
    int heartbeats;
    std::vector<double> failbackAt;  // 13811 times
};

// Failback conditions while the role is held and the primary reports ready (interval 10).
TEST_F(Loop, FailbackConditions) {
    const FailbackRow rows[] = {
        {"delay 30: fourth ready heartbeat", 30, [](Loop *) {}, 5, {30}},
        {"delay -1: never by time", -1, [](Loop *) {}, 6, {}},
        {"delay -1 with setRecover", -1, [](Loop *) { setRecover = 1; }, 2, {0}},
        {"delay -1 with a local device failure", -1,
         [](Loop *s) { s->local[FMH_FAILED_DEV_COUNT] = 1; }, 1, {0}},
        {"delay -1 with a local module down", -1,
         [](Loop *s) { s->local[FMH_MODULE_FLAGS] = FMH_MODULE_QLNUPD; }, 1, {0}},
        {"ready but a monitor address refuses", 0, [](Loop *s) { s->comm_ok = 0; }, 3, {}},
    };
    for (const FailbackRow &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        hold_role();
        primary = fm_healthy_record(FM_FO_READY);
        nAutoRecoveryDelay = r.delay;
        r.setup(this);
        heartbeats(r.heartbeats);
        EXPECT_EQ(r.failbackAt, times(FM_EV_FAILBACK_STARTED));
        EXPECT_EQ(r.failbackAt.size(), size_t(count(FM_EV_PRIMARY_RESTORED)));
        if (!r.failbackAt.empty()) {
            EXPECT_EQ(FM_STATE_MONITORING, stateFailover);
            EXPECT_EQ(0, setRecover);
        }
    }
}

// Holding the role: a primary that says 1 (or anything but 2 and 3) is told 3 again, every heartbeat
// re-asserts 3 on the quorum disk, and a 3 from the primary is left alone.
TEST_F(Loop, HoldingTheRole) {
    struct Row {
        int status;
        std::vector<std::string> sent;
    } rows[] = {
        {1, {"301 3"}},
        {4, {"301 3"}},
        {0, {"301 3"}},
        {3, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.status);
        TearDown();
        SetUp();
        hold_role();
        primary = fm_healthy_record(r.status);
        heartbeats(1);
        EXPECT_EQ(r.sent, calls_of("301"));
        ASSERT_EQ(1u, quorum_writes.size());
        EXPECT_EQ("3", quorum_writes[0].what);
        EXPECT_EQ(10.0, quorum_writes[0].t);  // after the heartbeat's pause
    }
    // A quorum write that fails while the role is held.
    TearDown();
    SetUp();
    hold_role();
    primary = fm_healthy_record(FM_FO_DOWN);
    quorum_write_rc = -1;
    heartbeats(2);
    EXPECT_EQ((std::vector<double>{10, 20}), times(FM_EV_QUORUM_FAILED));
}

// The secondary's own server stops while it holds the role: the failback at once, then the heartbeats
// pause without a call to the primary until the server runs again.
TEST_F(Loop, OwnServerStops) {
    hold_role();
    primary = fm_healthy_record(FM_FO_DOWN);
    local[FMH_APPLICATION_OK] = 0;
    heartbeats(3);
    // The failback ends after its updater's one-second stop.
    EXPECT_EQ((std::vector<double>{1}), times(FM_EV_PRIMARY_RESTORED));
    EXPECT_EQ(FM_STATE_MONITORING, stateFailover);
    EXPECT_EQ((std::vector<std::string>{"300 budget 0 -> 0"}), calls_of("300"));  // the failback's fetch
    EXPECT_EQ(31.0, now());
    local[FMH_APPLICATION_OK] = 1;
    heartbeats(1);
    EXPECT_EQ(2u, calls_of("300").size());
}

// A silent primary while the secondary's own network fails: 13821 once until the network is good
// again; no takeover while it fails.
TEST_F(Loop, OwnNetworkFails) {
    answer = FM_NO_CLIENT;
    quorum_configured = false;
    net_rc = 1;
    heartbeats(3);
    net_rc = 0;
    heartbeats(1);
    net_rc = 1;
    heartbeats(2);
    // The good-network heartbeat at 30 retries for its interval (to 41) before its pause.
    EXPECT_EQ((std::vector<double>{0, 51}), times(FM_EV_NETWORK_UNREACHABLE));
    EXPECT_EQ(6, count(FM_EV_HEARTBEAT_LOST) - 1);  // six 'W', one 'C' from the good-network heartbeat
    EXPECT_EQ(0, count(FM_EV_TAKING_OVER));
}

// An unusable quorum disk: 13822 once and no takeover until it can be read.
TEST_F(Loop, UnusableQuorumDisk) {
    failing_primary();
    fm_primary_releases(this, 0, 0, true);
    quorum_readable = false;
    heartbeats(3);
    EXPECT_EQ((std::vector<double>{0}), times(FM_EV_STORAGE_INCOMPLETE));
    EXPECT_EQ(0, count(FM_EV_TAKING_OVER));
    quorum_readable = true;
    heartbeats(1);
    EXPECT_EQ((std::vector<double>{30}), times(FM_EV_TAKING_OVER));
}

// The quorum disk on the simulated SAN: unreachable on every path, 13822 once and no takeover; reachable
// again, the takeover writes 4 and then 3 on it, which the label decoder reads back.
TEST_F(Loop, QuorumDiskOnTheSan) {
    lay_out_quorum_disk();
    failing_primary();
    fm_primary_releases(this, 0, 0, true);
    int id = san_fault_add(san_process().get(), san_fault{SAN_F_PATH_DOWN, 0, -1});
    heartbeats(2);
    EXPECT_EQ((std::vector<double>{0}), times(FM_EV_STORAGE_INCOMPLETE));
    EXPECT_EQ(0, count(FM_EV_TAKING_OVER));
    san_fault_clear(san_process().get(), id);
    heartbeats(1);
    EXPECT_EQ((std::vector<double>{20}), times(FM_EV_TAKING_OVER));
    ASSERT_GE(quorum_writes.size(), 2u);
    EXPECT_EQ("4", quorum_writes[0].what);
    EXPECT_EQ("3", quorum_writes[1].what);
    EXPECT_EQ("3\n", bvtest_output("python3 " + bvtest_source_dir() +
                                   "/tests/checkers/label_decode.py --field header.state_byte " + quorum_image()));
}

// A primary that refuses the secure session is alive: 13309 once until it answers again, no network
// test and no takeover; with forceStart it is taken over.
TEST_F(Loop, RefusedSessionIsNotSilence) {
    answer = FM_NO_CLIENT;
    refuses_session = true;
    heartbeats(3);
    auto ev = events();
    std::vector<std::vector<std::string>> refused;
    for (auto &e : ev)
        if (e.id == FM_EV_COMM_FAILED) refused.push_back(e.params);
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"secure session 7"}}), refused);
    EXPECT_TRUE(calls_of("netcheck").empty());
    EXPECT_EQ(0, count(FM_EV_TAKING_OVER));
    answer = 0;
    heartbeats(1);
    answer = FM_NO_CLIENT;
    heartbeats(1);
    EXPECT_EQ(2, count(FM_EV_COMM_FAILED));

    TearDown();
    SetUp();
    answer = FM_NO_CLIENT;
    refuses_session = true;
    forceStart = 1;
    heartbeats(1);
    EXPECT_EQ((std::vector<double>{0}), times(FM_EV_TAKING_OVER));
}

// The secondary's own storage fails (13822) and recovers: the primary's failed devices count only
// from the third heartbeat after.
TEST_F(Loop, OwnStorageBackOff) {
    fmh_detail(primary, FMH_FAILED_DEV_COUNT) = 1;
    fm_primary_releases(this, 0, 0, true);
    phy_ok = 0;
    heartbeats(1);
    EXPECT_EQ((std::vector<double>{0}), times(FM_EV_STORAGE_INCOMPLETE));
    phy_ok = 1;
    heartbeats(2);
    EXPECT_EQ(0, count(FM_EV_TAKING_OVER));
    heartbeats(1);
    EXPECT_EQ((std::vector<double>{30}), times(FM_EV_TAKING_OVER));
    bool reported = false;
    for (auto &e : events())
        reported |= e.id == FM_EV_PRIMARY_FAILURE && e.params == std::vector<std::string>{"storage connectivity failure."};
    EXPECT_TRUE(reported);
}

// ip_reacquire in the local record while the role is held: two more takes of the addresses without the
// states, and the byte cleared.
TEST_F(Loop, IpReacquire) {
    hold_role();
    primary = fm_healthy_record(FM_FO_DOWN);
    local[FMH_IP_REACQUIRE] = 1;
    heartbeats(4);
    EXPECT_EQ((std::vector<std::string>{"ip 1 1 0 5", "ip 1 1 0 5"}), calls_of("ip "));
    EXPECT_EQ(0, local[FMH_IP_REACQUIRE]);
    EXPECT_TRUE(calls_of("secondary state").empty());
    EXPECT_TRUE(calls_of("primary state").empty());
}

// The failure report: every test in order, and a silent primary's zeroed record fails seven.
TEST_F(Loop, FailureReport) {
    BREVAN_HEALTH_STATUS r{};
    ReportFailure(&r);
    std::vector<std::string> args;
    for (auto &e : events()) args.push_back(e.params.at(0));
    EXPECT_EQ((std::vector<std::string>{"Server process terminated abnormally(krudp?)",
                                        "Server process terminated abnormally(serverApp?)",
                                        "Server process terminated abnormally(auth?)",
                                        "Server process terminated abnormally(log?)",
                                        "Server process terminated abnormally(comm?)",
                                        "Server process terminated abnormally(qlnupd?)",
                                        "Server process terminated abnormally(iscsi?)"}),
              args);
    BREVAN_HEALTH_STATUS h = fm_healthy_record(1);
    EXPECT_EQ(0, NeedFailover(&h));
    fmh_detail(h, FMH_FC_LINK_DOWN) = 1;
    fc_standby = 1;  // a standby port of ours is down too
    EXPECT_EQ(0, NeedFailover(&h));
    fc_standby = 0;
    EXPECT_EQ(1, NeedFailover(&h));
    h = fm_healthy_record(1);
    fmh_detail(h, FMH_SELFMON_OK) = 0;
    EXPECT_EQ(1, NeedFailover(&h));
}

struct StartRow {
    const char *name;
    int prev;
    int primaryStatus;  // what the resume test's 300 answers
    bool marker;
    int state;          // stateFailover after the start
    bool tookOver, gaveBack, statesReset;
};

// The resume decision at start, both ways, and the failback of a recorded takeover that is not resumed
// while the addresses are still held.
TEST_F(Loop, ResumeAtStart) {
    const StartRow rows[] = {
        {"nothing recorded", 0, 1, false, FM_STATE_MONITORING, false, false, true},
        {"recorded, primary down", 2, FM_FO_DOWN, true, FM_STATE_TAKEOVER, true, false, false},
        {"recorded, primary normal, marker", 2, 1, true, FM_STATE_MONITORING, false, true, true},
        {"recorded, primary normal, no marker", 2, 1, false, FM_STATE_MONITORING, false, false, true},
    };
    for (const StartRow &r : rows) {
        SCOPED_TRACE(r.name);
        TearDown();
        SetUp();
        prev_state = r.prev;
        primary = fm_healthy_record(r.primaryStatus);
        add_results = {0};
        std::string marker = home.etc(FM_MARKER_FILE);
        unlink(marker.c_str());
        if (r.marker) FmTestHome::write(marker, "");
        int rc = -100;
        run([&] { rc = fm_loop_start(&loop); });
        EXPECT_EQ(0, rc);
        EXPECT_EQ(r.state, stateFailover);
        EXPECT_EQ(r.tookOver ? 1 : 0, count(FM_EV_FAILOVER_DONE));
        EXPECT_EQ(r.gaveBack ? 1 : 0, count(FM_EV_PRIMARY_RESTORED));
        EXPECT_EQ(r.statesReset, calls_of("secondary state") == std::vector<std::string>{"secondary state 0"});
        EXPECT_EQ(FM_EV_STARTED, event_ids().at(0));
    }
    // No secret: 13300 and the loop does not start.
    TearDown();
    SetUp();
    secret_ok = 0;
    int rc = 0;
    run([&] { rc = fm_loop_start(&loop); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ((std::vector<unsigned long>{FM_EV_STARTED, FM_EV_AUTH_FAILED}), event_ids());
}

// The start's announcement and the wait for the local health record: 13102 once.
TEST_F(Loop, StartWaitsForTheHealthRecord) {
    pLocalHealth = nullptr;
    attach_fails = true;
    nHbInterval = 4;
    int rc = -100;
    std::thread t([&] { rc = fm_loop_start(&loop); });
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(clock->wait_for_sleepers(1));
        if (i == 2) attach_fails = false;  // while the start sleeps
        clock->advance_sec(4);
    }
    t.join();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(local, pLocalHealth);
    std::vector<FmEv> ev = events();
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ((std::vector<std::string>{"prim", "sec", "10.9.0.50 ", "10.9.0.1 (0)", "4", "30"}), ev[0].params);
    EXPECT_EQ(FM_EV_RUN_ERROR, ev[1].id);
    EXPECT_EQ((std::vector<std::string>{"self-monitor"}), ev[1].params);
}

// A primary that goes silent right after an answered heartbeat, with nobody confirming on the disk:
// every wait of the way adds up on the clock (interval 10, default counts).
TEST_F(Loop, SilentPrimaryTimeline) {
    health = [this](BREVAN_HEALTH_STATUS *rec, double t) {
        if (t >= 1) return FM_NO_CLIENT;
        *rec = primary;
        return 0;
    };
    heartbeats(2);
    // Heartbeat 2 at 10: the retries of the interval (11 one-second waits), then the takeover at 21.
    EXPECT_EQ((std::vector<double>{10, 21}), times(FM_EV_HEARTBEAT_LOST));
    EXPECT_EQ(11u, calls_of("300 direct").size());
    EXPECT_EQ((std::vector<double>{21}), times(FM_EV_TAKING_OVER));
    EXPECT_EQ(7, count(FM_EV_PRIMARY_FAILURE));
    ASSERT_GE(quorum_writes.size(), 2u);
    EXPECT_EQ("4", quorum_writes[0].what);
    EXPECT_EQ(21.0, quorum_writes[0].t);
    EXPECT_EQ("3", quorum_writes[1].what);
    EXPECT_EQ(41.0, quorum_writes[1].t);  // ten request polls of 2 seconds
    EXPECT_EQ((std::vector<double>{41}), times(FM_EV_FORCED_TAKEOVER));
    // "sleep 3", six device attempts of 1 second, one updater stop.
    EXPECT_EQ((std::vector<double>{51}), times(FM_EV_FAILOVER_DONE));
    EXPECT_EQ((std::vector<double>{51}), times(FM_EV_IP_ADDED));
    // The heartbeat's pause follows, then state 3 is written again.
    EXPECT_EQ(61.0, quorum_writes.back().t);
    EXPECT_EQ(FM_STATE_TAKEOVER, stateFailover);
}

}  // namespace
