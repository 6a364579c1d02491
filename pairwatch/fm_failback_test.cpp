// The failback on the test clock: the staged package's limit, the configuration sent back, the iSCSI
// status around the removal, the reboot after a failed removal, and the failures that keep the role.
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "fm_events.h"
#include "fm_globals.h"
#include "fm_health.h"
#include "fm_scenario_test.h"

namespace {

class Failback : public FmScenario {
  public:
    BREVAN_HEALTH_STATUS rec = fm_healthy_record(FM_FO_READY);
    int result = -100;
    void SetUp() override {
        FmScenario::SetUp();
        stateFailover = FM_STATE_TAKEOVER;
    }
    void give_back(bool withRecord = true, bool withSecret = true) {
        run([&] { result = CancelFailover(withRecord ? &rec : nullptr, withSecret ? loop.secret : nullptr, 1); });
    }
    // The calls without the heartbeat's.
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (auto &c : calls)
            if (c.what.rfind("300", 0) != 0) out.push_back(c.what);
        return out;
    }
};

// The whole failback with a record: every step in order, the record sent back, the events.
TEST_F(Failback, GivesTheRoleBack) {
    give_back();
    EXPECT_EQ(0, result);
    EXPECT_EQ(FM_STATE_MONITORING, stateFailover);
    EXPECT_EQ((std::vector<std::string>{"merge brevan.conf.stg 0", "fopkg packfo", "store 1004 word 1004 side 1",
                                        "merge brevan.conf.mrg", "merge brevan.conf.rcv 0", "fopkg check",
                                        "fopkg pack", "307 2", "script preReturnBack", "ip 0 1 1 5",
                                        "removeSchedules brevan.conf.mrg", "secondary state 0", "primary state 0",
                                        "updater 1", "quickRemove brevan.conf.mrg 1", "updater stopped", "301 1",
                                        "quorum 1", "script postReturnBack"}),
              steps());
    EXPECT_EQ(FM_FO_NORMAL, last_sent.failover_status);
    EXPECT_EQ(1, fmh_detail(last_sent, FMH_BROADCAST_ARP));
    EXPECT_EQ(1, fmh_detail(last_sent, FMH_IP_REACQUIRE));
    EXPECT_EQ(0, last_sent.xml_modified);
    std::vector<FmEv> ev = events();
    std::vector<unsigned long> ids;
    for (auto &e : ev) ids.push_back(e.id);
    EXPECT_EQ((std::vector<unsigned long>{FM_EV_IP_RELEASED, FM_EV_VDEV_RELEASED, FM_EV_QUORUM_RETURNED,
                                          FM_EV_SYNC_CONFIG, FM_EV_PRIMARY_RESTORED}),
              ids);
    EXPECT_EQ((std::vector<std::string>{"stand-alone"}), ev[3].params);
    EXPECT_EQ(1.0, ev.back().t);  // the updater's one stop
    ASSERT_EQ(1u, quorum_writes.size());
    EXPECT_EQ(1.0, quorum_writes[0].t);
}

// The staged package's limit: the length word counts itself and the whole may be 2 MiB.
TEST_F(Failback, PackageLimit) {
    struct Row {
        long size;
        int result;
        std::vector<std::string> stored;
    } rows[] = {
        {2097149, -1, {}},
        {2097148, 0, {"store 2097152 word 2097152 side 1"}},
        {0, 0, {"store 4 word 4 side 1"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.size);
        TearDown();
        SetUp();
        package_size = r.size;
        run([&] { result = StoreFoPkToStorage(1, nullptr); });
        EXPECT_EQ(r.result, result);
        EXPECT_EQ(r.stored, calls_of("store"));
    }
    // A refused store (the disk's area is smaller) is a failure; so is a missing package.
    TearDown();
    SetUp();
    store_rc = int(0x80000003u);
    run([&] { result = StoreFoPkToStorage(1, nullptr); });
    EXPECT_EQ(-1, result);
    fail_merge = "brevan.conf.stg";
    run([&] { result = StoreFoPkToStorage(1, nullptr); });
    EXPECT_EQ(1, result);
}

// The staged package on the quorum disk of the simulated SAN: a small one is stored behind its length
// word (read back by the label decoder); one the disk's area cannot hold is refused there (-1).
TEST_F(Failback, PackageOnTheDisk) {
    lay_out_quorum_disk();
    package_size = 1000;
    run([&] { result = StoreFoPkToStorage(1, nullptr); });
    EXPECT_EQ(0, result);
    std::string cmd = "python3 " + bvtest_source_dir() + "/tests/checkers/label_decode.py --field package.length " +
                      quorum_image();
    EXPECT_EQ("1004\n", bvtest_output(cmd));
    package_size = 2097148;
    run([&] { result = StoreFoPkToStorage(1, nullptr); });
    EXPECT_EQ(-1, result);
    EXPECT_EQ("1004\n", bvtest_output(cmd));  // the old package stays
}

// The package check's answers: 0 to 2 pack and send, anything else records 13102 and skips the send; the
// failback completes either way.
TEST_F(Failback, PackageCheck) {
    for (int check : {2, 3, -888}) {
        SCOPED_TRACE(check);
        TearDown();
        SetUp();
        check_rc = check;
        give_back();
        EXPECT_EQ(0, result);
        bool sends = check == 2;
        EXPECT_EQ(sends ? 1u : 0u, times_of("fopkg pack").size());
        EXPECT_EQ(sends ? 1u : 0u, calls_of("307").size());
        std::vector<FmEv> ev = events();
        if (!sends) {
            ASSERT_EQ(FM_EV_RUN_ERROR, ev.at(0).id);
            EXPECT_EQ((std::vector<std::string>{"./fopkg " + primary_dir() + " check (" + std::to_string(check) + ")"}),
                      ev[0].params);
        }
        EXPECT_EQ(FM_EV_PRIMARY_RESTORED, ev.back().id);
    }
}

// No record and an unreachable primary: nothing is sent, the quorum disk still gets 1.
TEST_F(Failback, UnreachablePrimary) {
    answer = FM_NO_CLIENT;
    give_back(false);
    EXPECT_EQ(0, result);
    EXPECT_TRUE(calls_of("301").empty());
    EXPECT_EQ((std::vector<std::string>{"quorum 1"}), calls_of("quorum"));
    EXPECT_EQ(FM_EV_PRIMARY_RESTORED, event_ids().back());
}

// The iSCSI status around the removal: none with the option off; 1 before and 0 after with it on.
TEST_F(Failback, IscsiStatus) {
    give_back();
    EXPECT_TRUE(calls_of("iscsi").empty());
    TearDown();
    SetUp();
    iscsi_on = true;
    give_back();
    std::vector<std::string> around;
    for (auto &c : calls)
        if (c.what.rfind("iscsi", 0) == 0 || c.what.rfind("quickRemove", 0) == 0) around.push_back(c.what);
    EXPECT_EQ((std::vector<std::string>{"iscsi 1", "quickRemove brevan.conf.mrg 1", "iscsi 0"}), around);
}

// A failed removal: the warning to the system log, then rebootf, then the updater's stop.
TEST_F(Failback, FailedRemovalReboots) {
    quick_rc = -1;
    give_back();
    std::vector<std::string> tail;
    bool after = false;
    for (auto &c : calls) {
        after |= c.what.rfind("quickRemove", 0) == 0;
        if (after && tail.size() < 4) tail.push_back(c.what);
    }
    EXPECT_EQ((std::vector<std::string>{"quickRemove brevan.conf.mrg 1",
                                        "logger WARNING:Due to quickremove failed  fm reboot machine now", "rebootf",
                                        "updater stopped"}),
              tail);
}

// What keeps the role: a failed failback merge (13305 'C', 13817), a missing secret (13300, 13817).
TEST_F(Failback, KeepsTheRole) {
    fail_merge = "brevan.conf.mrg";
    give_back();
    EXPECT_EQ(-1, result);
    EXPECT_EQ(FM_STATE_TAKEOVER, stateFailover);
    std::vector<FmEv> ev = events();
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ(FM_EV_WRITE_FAILED, ev[0].id);
    EXPECT_EQ('C', ev[0].type);
    EXPECT_EQ((std::vector<std::string>{primary_dir() + "/brevan.conf.mrg"}), ev[0].params);
    EXPECT_EQ(FM_EV_FAILBACK_FAILED, ev[1].id);
    EXPECT_TRUE(calls_of("ip").empty());
    EXPECT_TRUE(calls_of("quorum").empty());
    // Only the staged package was stored.
    EXPECT_EQ(1u, calls_of("store").size());

    TearDown();
    SetUp();
    secret_ok = 0;
    give_back(true, false);
    EXPECT_EQ(-1, result);
    EXPECT_EQ((std::vector<unsigned long>{FM_EV_AUTH_FAILED, FM_EV_FAILBACK_FAILED}), event_ids());
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(FM_STATE_TAKEOVER, stateFailover);
}

// A send-back refused by the primary or without a connection records 13320 with both numbers.
TEST_F(Failback, SendBackFailure) {
    send_status = FM_NO_CLIENT;
    give_back();
    EXPECT_EQ(0, result);
    std::vector<std::string> params;
    for (auto &e : events())
        if (e.id == FM_EV_UPDATE_CONFIG_FAILED) params = e.params;
    EXPECT_EQ((std::vector<std::string>{"connection status(-1000) rpc result(0)"}), params);
}

}  // namespace
