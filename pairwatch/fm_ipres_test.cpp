// Taking and releasing the partner's virtual addresses through the IPaddr fake: retries and pauses on
// the clock seam, the events of addresses that could not be handled, the marker file and the failover
// states both servers' dynamic files record.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "fm_fakes_test.h"
#include "fm_globals.h"
#include "fm_ipres.h"
#include "qlnlog.h"
#include "qlnxml.h"

namespace {

// A minimal dynamic file that records no state. Both states read back as 0 from it, which the last
// check of the state test relies on.
const char kDynamic[] = "<?xml version=\"1.0\"?>\n<DynamicInfo name=\"srv\"/>\n";

// One test's installation: the fakes, their rules and the globals that the code under test reads.
// The globals outlive a test, so each Home sets the addresses, their count and the primary's name
// anew.
struct Home {
    FmTestHome h;
    Home(std::vector<std::string> addresses, const std::string &rules = "") {
        EXPECT_TRUE(fm_install_fakes(h));
        if (!rules.empty()) FmTestHome::write(h.etc("fofakes.rules"), rules);
        ipCount = int(addresses.size());
        for (int i = 0; i < ipCount; i++) snprintf(aryIP[i], sizeof aryIP[i], "%s", addresses[i].c_str());
        // This name must match the folder in primary_dat(), because the code under test builds the
        // primary's folder from szPrimary.
        snprintf(szPrimary, sizeof szPrimary, "prim");
        // The tests compare the whole event log, so it is reopened once the home is in place.
        QLNReopenEventLog();
    }
    std::string marker() const { return h.etc("brevan.fo"); }
    std::string local_dat() const { return h.conf_dir() + "/brevan.dat"; }
    std::string primary_dat() const { return h.etc("prim/brevan.dat"); }
    void write_dynamics() const {
        FmTestHome::write(local_dat(), kDynamic);
        FmTestHome::write(primary_dat(), kDynamic);
    }
};

// An event reduced to what the tests compare. The equality and stream operators let EXPECT_EQ
// compare whole lists and print them when they differ.
struct Ev {
    unsigned long id;
    std::vector<std::string> params;
    bool operator==(const Ev &o) const { return id == o.id && params == o.params; }
};
std::ostream &operator<<(std::ostream &os, const Ev &e) {
    os << e.id;
    for (auto &p : e.params) os << " '" << p << "'";
    return os;
}

// Keeps the log's order, so an expected list must name the events in the order they were recorded.
std::vector<Ev> events() {
    std::vector<QLNEventRecord> recs;
    QLNReadEventLog(QLNEventLogPath(), &recs);
    std::vector<Ev> out;
    for (auto &r : recs) out.push_back({r.id, r.params});
    return out;
}

// The runs of IPaddr for one address, as "<address> <action>" each.
std::vector<std::string> ipaddr_runs(const FmTestHome &h, const std::string &address) {
    std::vector<std::string> out;
    // The recorded arguments leave out the program name, so a normal run has exactly two: the
    // address and the action.
    for (auto &argv : fm_fake_runs(h, "IPaddr"))
        if (argv.size() == 2 && argv[0] == address) out.push_back(argv[0] + " " + argv[1]);
    return out;
}

// lstat looks at the entry itself, so a symbolic link counts as existing even when its target does
// not.
bool exists(const std::string &p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
}

// Each case allows five retries, so an address that never succeeds has six runs and six pauses,
// because the last failure is followed by a pause as well. An address that fails twice and then
// succeeds has three runs and two pauses.
TEST(IpResources, RetriesPausesAndEvents) {
    struct Case {
        const char *what;
        int start;
        std::vector<std::string> addresses;
        std::string rules;
        int want_result;
        int want_pauses;
        // One entry for each address, in the same order. The {1, 6, 1} case shows that a failed
        // address does not stop the ones after it.
        std::vector<int> want_runs;  // per address
        std::vector<Ev> want_events;
    };
    const std::string a = "10.0.0.1", b = "10.0.0.2", c = "10.0.0.3";
    const Case cases[] = {
        {"failing twice, then taken", 1, {a}, "IPaddr 10.0.0.1*start 1 2\n", 0, 2, {3}, {}},
        {"the second of three never taken",
         1,
         {a, b, c},
         "IPaddr 10.0.0.2*start 4\n",
         1,
         6,
         {1, 6, 1},
         {{13316, {b}}}},
        {"released at once", 0, {a, b}, "", 0, 0, {1, 1}, {}},
        {"the first never released", 0, {a, b}, "IPaddr 10.0.0.1*stop 1\n", 1, 6, {6, 1}, {{13317, {a}}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Home home(k.addresses, k.rules);
        FmClockRun r = fm_run_on_clock([&] { return ManageIPResources(k.start, ipCount, 0, 5); });
        EXPECT_EQ(r.result, k.want_result);
        EXPECT_EQ(r.pauses, k.want_pauses);
        for (size_t i = 0; i < k.addresses.size(); i++) {
            // Builds as many copies of the same run as the case expects, so the comparison checks
            // the action as well as the number of runs.
            std::vector<std::string> want(k.want_runs[i], k.addresses[i] + (k.start ? " start" : " stop"));
            EXPECT_EQ(ipaddr_runs(home.h, k.addresses[i]), want) << k.addresses[i];
        }
        EXPECT_EQ(events(), k.want_events);
        // Taking leaves the marker; releasing, even without one, leaves none and records nothing for it.
        EXPECT_EQ(exists(home.marker()), k.start != 0);
    }
}

// Both ways of failing without an exit code from the program must end like an ordinary failure:
// counted in the result and recorded with the address.
TEST(IpResources, SignalledOrMissingProgramIsAFailedRun) {
    {
        Home home({"10.0.0.1"});
        fm_write_killed_program(home.h, "IPaddr");
        // Two retries give three runs, each followed by a pause.
        FmClockRun r = fm_run_on_clock([] { return ManageIPResources(1, 1, 0, 2); });
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.pauses, 3);
        // The replacement program keeps its own log, which shows that it was really started three
        // times before each run was ended.
        EXPECT_EQ(bvtest_read_file(home.h.root("/IPaddr.log")),
                  "10.0.0.1 start\n10.0.0.1 start\n10.0.0.1 start\n");
        EXPECT_EQ(events(), (std::vector<Ev>{{13316, {"10.0.0.1"}}}));
    }
    {
        Home home({"10.0.0.1"});
        ASSERT_EQ(unlink(home.h.bin("IPaddr").c_str()), 0);
        // No retries: one run, no pause.
        FmClockRun r = fm_run_on_clock([] { return ManageIPResources(0, 1, 0, 0); });
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.pauses, 0);
        EXPECT_EQ(events(), (std::vector<Ev>{{13317, {"10.0.0.1"}}}));
    }
}

// A marker error must be recorded once and must not stop the addresses: the result stays 0 and
// each address is run once.
TEST(IpResources, MarkerThatCannotBeMadeOrRemoved) {
    struct Case {
        const char *what;
        int start;
        bool symlink;  // else a folder stands at the marker's path
        unsigned long want_event;
    };
    const Case cases[] = {
        {"a folder where the marker goes", 1, false, 13306},
        {"a symbolic link where the marker goes", 1, true, 13306},
        {"a folder that cannot be removed as the marker", 0, false, 13305},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Home home({"10.0.0.1", "10.0.0.2"});
        // Nothing exists at this path, so its appearance after the call would prove that the link
        // was followed.
        std::string target = home.h.root("/elsewhere");
        if (k.symlink)
            ASSERT_EQ(symlink(target.c_str(), home.marker().c_str()), 0);
        else
            ASSERT_EQ(mkdir(home.marker().c_str(), 0755), 0);
        FmClockRun r = fm_run_on_clock([&] { return ManageIPResources(k.start, 2, 0, 5); });
        EXPECT_EQ(r.result, 0);  // the addresses are still handled
        EXPECT_EQ(ipaddr_runs(home.h, "10.0.0.1").size(), 1u);
        EXPECT_EQ(ipaddr_runs(home.h, "10.0.0.2").size(), 1u);
        std::vector<Ev> ev = events();
        // This must stop the test when the count differs, because the lines below index the first
        // event.
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].id, k.want_event);
        ASSERT_EQ(ev[0].params.size(), 1u);
        // On Linux both opening a folder for writing and unlinking one fail with EISDIR, so two
        // cases share that value. The link fails with ELOOP because the marker is opened with
        // O_NOFOLLOW.
        int want_errno = k.symlink ? ELOOP : EISDIR;
        EXPECT_EQ(ev[0].params[0], "brevan.fo " + std::to_string(want_errno));
        EXPECT_FALSE(exists(target)) << "the link was followed";
    }
}

// Answers xmllint's exit code, where 0 means that the file is valid against the schema. The state
// writers must keep it so.
int xmllint_dynamic(const std::string &file) {
    int rc = -1;
    bvtest_output("xmllint --noout --schema " + bvtest_source_dir() + "/platform/qlnxml/dynamic_info.xsd " +
                      file + " 2>&1",
                  &rc);
    return rc;
}

// {FM state of the local file, SM state of the primary's copy}
std::pair<int, int> states(const Home &home) {
    DynamicInfo *l = readDynamicInfo(home.local_dat().c_str());
    DynamicInfo *p = readDynamicInfo(home.primary_dat().c_str());
    // A file that cannot be read gives -100, which no expected state equals, so it cannot pass for
    // the normal state 0.
    std::pair<int, int> out{l ? l->failoverStateFM : -100, p ? p->failoverStateSM : -100};
    if (l) freeDynamicInfo(l);
    if (p) freeDynamicInfo(p);
    return out;
}

// The count passed in, not ipCount, decides how many addresses are run: two are configured in both
// rounds, yet count 0 runs none and still leaves the marker and both states.
TEST(IpResources, TakeRecordsBothStatesAndZeroCountOnlyMarkerAndStates) {
    for (int count : {2, 0}) {
        SCOPED_TRACE(count);
        Home home({"10.0.0.1", "10.0.0.2"});
        home.write_dynamics();
        FmClockRun r = fm_run_on_clock([&] { return ManageIPResources(1, count, 1, 5); });
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(fm_fake_runs(home.h, "IPaddr").size(), size_t(count));
        EXPECT_TRUE(exists(home.marker()));
        struct stat st;
        ASSERT_EQ(stat(home.marker().c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
        EXPECT_EQ(states(home), std::make_pair(FM_FO_STATE_HOLDS_PARTNER, FM_FO_STATE_TAKEN_OVER));
        EXPECT_EQ(xmllint_dynamic(home.local_dat()), 0);
        EXPECT_EQ(xmllint_dynamic(home.primary_dat()), 0);

        // Releasing does not reset the states, so the setters are called directly to bring both
        // back to normal.
        setSecondaryFOState(FM_FO_STATE_NORMAL);
        setPrimaryFOState(FM_FO_STATE_NORMAL);
        EXPECT_EQ(states(home), std::make_pair(0, 0));
    }
    // Without updateStates, or when releasing, the states stay.
    Home home({"10.0.0.1"});
    home.write_dynamics();
    // The take leaves updateStates off and the release turns it on. Had either written the states,
    // the pair would no longer be 0 and 0.
    fm_run_on_clock([] { return ManageIPResources(1, 1, 0, 5); });
    fm_run_on_clock([] { return ManageIPResources(0, 1, 1, 5); });
    EXPECT_EQ(states(home), std::make_pair(0, 0));
}

TEST(IpResources, StatusCheckAnswersTheFirstAddress) {
    // Only the first address is made to fail. The second would answer 0, so -1 proves that it does
    // not decide the result.
    Home home({"10.0.0.1", "10.0.0.2"}, "IPaddr 10.0.0.1*status 1\n");
    EXPECT_EQ(CheckIPResources(1), -1);
    Home other({"10.0.0.1", "10.0.0.2"});
    EXPECT_EQ(CheckIPResources(0), 0);
    ipCount = 0;
    EXPECT_EQ(CheckIPResources(1), -1);
}

}  // namespace
