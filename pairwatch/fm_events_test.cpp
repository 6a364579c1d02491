// Event records: the table, the type a caller may impose, the parameters and the trace line.
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "bv_sysroot.h"
#include "bvtest_sysroot.h"
#include "fm_events.h"
#include "fm_test_home.h"
#include "qlnlog.h"

namespace {

// Guards the table against slips made when an entry is added: a repeated id, a type letter outside
// the four, or an id outside 13000 to 13850.
TEST(Events, TableIdsAreUniqueAndTyped) {
    int n = 0;
    const FmEventDef *t = fm_event_table(&n);
    ASSERT_EQ(n, 44);
    std::set<unsigned long> ids;
    for (int i = 0; i < n; i++) {
        EXPECT_TRUE(ids.insert(t[i].id).second) << t[i].id;
        EXPECT_NE(std::string("IWEC").find(t[i].type), std::string::npos) << t[i].id;
        EXPECT_GE(t[i].id, 13000u);
        EXPECT_LE(t[i].id, 13850u);
        // Comparing addresses rather than contents proves that the lookup reaches this very entry
        // and not an earlier one with the same id.
        EXPECT_EQ(fm_event_def(t[i].id), &t[i]);
    }
    // 13001 lies inside the range but in a gap of the table, so a lookup by range alone would fail
    // here.
    EXPECT_EQ(fm_event_def(13001), nullptr);
}

// Writes through fm_event and reads back both outputs, the event log and the trace file under the
// test home.
TEST(Events, RecordedWithSourceTypeAndParameters) {
    FmTestHome h;
    bv_mkdirs(h.home() + "/etc");
    QLNReopenEventLog();
    EXPECT_EQ(fm_event(FM_EV_WRITE_FAILED, {"/x/brevan.conf"}), 0);
    EXPECT_EQ(fm_event(FM_EV_WRITE_FAILED, {"/x/brevan.dat"}, 'C'), 0);
    EXPECT_EQ(fm_event(FM_EV_HEARTBEAT_LOST, {}, 'C'), 0);
    EXPECT_EQ(fm_event(FM_EV_STARTED, {"prim", "sec", "10.0.0.1", "10.0.0.10", "5", "60"}), 0);
    // The refused id must leave no record: five calls are made, and exactly four records are
    // expected below.
    EXPECT_EQ(fm_event(13001), -22);

    std::vector<QLNEventRecord> recs;
    ASSERT_EQ(QLNReadEventLog(QLNEventLogPath(), &recs), 4);
    struct Want {
        unsigned long id;
        char type;
        std::string expanded;
    };
    // The wanted records follow the order of the calls. The start event also proves the numbering,
    // since the secondary's name is the second argument but is printed last of the names and
    // addresses.
    const Want want[] = {
        {13305, 'E', "fail to write file (/x/brevan.conf)"},
        {13305, 'C', "fail to write file (/x/brevan.dat)"},
        {13820, 'C', "Primary server heartbeat not detected. Testing network connectivity"},
        {13000, 'I',
         "Brevan Failover Module Started [Primary: prim, IP 10.0.0.1, Service IP 10.0.0.10] [Secondary: sec] "
         "(HbInterval:5) (AutoRecovery:60)"},
    };
    // The assertion above has fixed the size at four, so the index stays inside want.
    for (size_t i = 0; i < recs.size(); i++) {
        EXPECT_EQ(recs[i].id, want[i].id);
        EXPECT_EQ(recs[i].type, want[i].type) << recs[i].id;
        EXPECT_EQ(recs[i].source, "DIVOZA_ZAZE");
        EXPECT_EQ(QLNExpandEventText(recs[i]), want[i].expanded);
    }
    std::string trace = bvtest_read_file(h.etc("fmtrace.txt"));
    // The leading blank and the closing newline pin the whole message: the raw text, two bars, the
    // arguments and nothing after them.
    EXPECT_NE(trace.find(" fail to write file (%1)||/x/brevan.conf\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("(AutoRecovery:%6)||prim sec 10.0.0.1 10.0.0.10 5 60\n"), std::string::npos)
        << trace;
}

}  // namespace
