// Scenario runs of the heartbeat loop, the takeover and the failback in one process: every outside call
// answered by a script and logged with its virtual time, the quorum byte kept here (who wrote what and
// when), the events read back from the event log, and the monitor driven on the test clock (the clock
// moves one second whenever the monitor sleeps).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TesselRPC.h"
#include "bv_clock.h"
#include "fm_failover.h"
#include "fm_test_home.h"
#include "fm_partner.h"
#include "mgmtrpc_health.h"

using mgmtrpc::BREVAN_HEALTH_STATUS;

struct FmCall {
    double t;  // virtual seconds since the scenario started
    std::string what;
};

struct FmEv {
    double t;
    unsigned long id;
    char type;
    std::vector<std::string> params;
};

// A healthy primary's record with the status.
BREVAN_HEALTH_STATUS fm_healthy_record(int status);

// What the scripts answer; every scenario (and every row of a table) starts from these values.
struct FmScriptState {
    // The primary: the record it answers and how it answers (0, FM_NO_CLIENT, FM_CALL_FAILED), or a
    // function of the virtual time that fills the record and answers.
    BREVAN_HEALTH_STATUS primary = fm_healthy_record(1);
    int answer = 0;
    bool refuses_session = false;
    std::function<int(BREVAN_HEALTH_STATUS *, double t)> health;
    // Procedure 300 on a client of its own (retries, the resume test); unset: as `health`.
    std::function<int(BREVAN_HEALTH_STATUS *, double t)> direct;
    // What the primary does when a status reaches it (301) or the quorum byte is written by us.
    std::function<void(int state, double t)> on_request;
    int comm_ok = 1;
    BREVAN_HEALTH_STATUS last_sent{};  // the last record sent with a status of its own

    // The quorum disk.
    bool quorum_configured = true;
    bool quorum_readable = true;
    int quorum = 1;
    int quorum_write_rc = 0;
    std::vector<FmCall> quorum_writes;  // "<state>" with its time
    // What the primary has written on the quorum disk at a time, or -1 (the byte as last written).
    std::function<int(double t)> quorum_hook;
    // The quorum calls on the real disk of the test root (lay_out_quorum_disk), still logged; and what the
    // primary writes on it just before a read.
    bool real_quorum = false;
    std::function<void(double t)> before_quorum_read;

    // The neighbours.
    int secret_ok = 1;
    int phy_ok = 1;
    int net_rc = 0;
    int fc_standby = 0;
    std::deque<int> add_results;  // front first; when empty -38
    int quick_rc = 0;
    int ip_rc = 0;
    int prev_state = 0;
    int check_rc = 0;
    long package_size = 1000;
    int store_rc = 0;
    int send_status = 0;
    std::string fail_merge;  // the base name of a merge target that fails
    bool iscsi_on = false;
    bool fork_fails = false;
    bool updater_ignores_term = false;
    int sigterms = 0;
    bool attach_fails = false;

};

class FmScenario : public ::testing::Test, public FmScriptState {
  public:
    FmTestHome home;
    std::unique_ptr<BvTestClock> clock;
    uint64_t mono0 = 0;
    std::vector<FmCall> calls;
    unsigned char local[mgmtrpc::HEALTH_IMAGE_BYTES] = {};
    FmLoop loop{};
    bool quorum_laid_out = false;

    void SetUp() override;
    void TearDown() override;

    // Runs f on a worker under the test clock until it returns.
    void run(const std::function<void()> &f);
    // Heartbeats, on the clock.
    void heartbeats(int n);
    double now() const;
    void log(const std::string &what);
    // The events since the start, with their virtual times.
    std::vector<FmEv> events() const;
    std::vector<unsigned long> event_ids() const;
    // Calls whose text starts with the prefix, in order.
    std::vector<std::string> calls_of(const std::string &prefix) const;
    std::vector<double> times_of(const std::string &what) const;
    std::string primary_dir() const;
    // A simulated SAN with one labelled disk in the test root, named as this server's secondary-side
    // quorum disk by its stored configuration; the calls then go to the disk (real_quorum).
    void lay_out_quorum_disk();
    std::string quorum_image() const;

    // A configuration file of this server, with iSCSI on or off.
    std::string conf_text() const;
};

// Scripts of a primary's side of the hand-shake, installed as on_request and health.
// Answers 5 after `confirm_after` seconds past the request, then 3 after `release_after`
// (negative: never), through the heartbeat when `hb` and always through the quorum byte.
void fm_primary_releases(FmScenario *s, double confirm_after, double release_after, bool hb);
