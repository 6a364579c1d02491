// The standby-port check over the core's target ports (the simulated SAN's <fcport> descriptions, read
// through the core client) and configuration fixtures: the table built from a configuration, and one
// table of link-down cases.
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "bvtest_util.h"
#include "fm_fccheck.h"
#include "fm_globals.h"
#include "fm_test_home.h"
#include "kbv_test.h"
#include "qlnlog.h"
#include "san.h"
#include "san_tree.h"

namespace {

// Each target T pairs with the standby S of the same number, and kOther stands for a port outside
// those pairs. All begin with a non-zero byte, which the table needs to take a WWPN as present.
const char kT0[] = "5000000000000a00", kS0[] = "5000000000000b00";
const char kT1[] = "5000000000000a01", kS1[] = "5000000000000b01";
const char kOther[] = "5000000000000c00";

// One port as the simulated SAN reports it. Only state 3 counts as link down; the cases also use 0
// and 2 to show that other states are passed over.
struct Port {
    const char *wwpn;
    int state;
};

// Builds one adapter element. A null WWPN leaves its attribute out altogether, and attrs is
// appended as it is, so it must begin with a space. The default mode 2 is one of the accepted
// target modes.
std::string adapter(int number, const char *wwpn, const char *standby, int mode = 2,
                    const std::string &attrs = "", const std::string &children = "") {
    std::string s =
        "<PhysicalAdapter number=\"" + std::to_string(number) + "\" mode=\"" + std::to_string(mode) + "\"";
    if (wwpn) s += std::string(" wwpn=\"") + wwpn + "\"";
    if (standby) s += std::string(" standbyWwpn=\"") + standby + "\"";
    s += attrs;
    return children.empty() ? s + "/>" : s + ">" + children + "</PhysicalAdapter>";
}

std::string tessel(const std::string &name, const std::string &adapters, int fc = 1) {
    return "<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"" + name + "\" fcEnabled=\"" +
           std::to_string(fc) + "\"><PhysicalResource>" + adapters + "</PhysicalResource></Tessel>\n";
}

// Sets up everything one check reads: the simulated ports, the local configuration, the primary's
// copy and the event log. It writes to process-wide state such as szPrimary, so the tests keep one
// alive at a time.
class FcHome {
  public:
    FcHome(const std::vector<Port> &ports, const std::string &local_adapters,
           const std::string &primary_adapters = "") {
        std::string xml = "<?xml version=\"1.0\"?>\n<san>\n";
        for (size_t i = 0; i < ports.size(); i++)
            xml += "  <fcport host=\"" + std::to_string(i + 1) + "\" state=\"" +
                   std::to_string(ports[i].state) + "\" wwpn=\"" + ports[i].wwpn + "\"/>\n";
        xml += "</san>\n";
        bvtest_write_file(h.root("/etc/san.xml"), xml);
        // The description is loaded back from the file and then written out as a device tree under
        // the home's root, which is where the core client finds its ports. The reset after it
        // comes once the tree is in place.
        san_desc desc;
        std::string err;
        EXPECT_EQ(0, san_desc_load(san_desc_path(), &desc, &err, true)) << err;
        EXPECT_EQ(0, san_tree_write(desc, h.root(""), &err)) << err;
        kbv_test_reset();
        FmTestHome::write(h.conf_dir() + "/brevan.conf", tessel("local", local_adapters));
        FmTestHome::write(h.etc("prim/brevan.conf"), tessel("prim", primary_adapters));
        // Must equal the directory name used for the primary's copy just above, because
        // isStandybyBeingUsed builds its path from szPrimary.
        snprintf(szPrimary, sizeof szPrimary, "prim");
        QLNReopenEventLog();
    }
    // The destructor's body runs before the member h is destroyed, so the reset happens while the
    // home still exists.
    ~FcHome() { kbv_test_reset(); }
    std::string trace() const { return bvtest_read_file(h.etc("fmtrace.txt")); }
    FmTestHome h;
};

// Returns the first parameter of each standby event, which is the table index as text. An event
// without parameters gives an empty string, so it still shows up in a comparison.
std::vector<std::string> standby_events() {
    std::vector<QLNEventRecord> recs;
    QLNReadEventLog(QLNEventLogPath(), &recs);
    std::vector<std::string> out;
    for (auto &r : recs)
        if (r.id == 13850) out.push_back(r.params.empty() ? "" : r.params[0]);
    return out;
}

std::string hex(const uint8_t *w) {
    char t[FM_WWPN_TEXT_CHARS];
    printwwpn(w, t);
    return t;
}

// Six adapters go in and four come out: numbers 2 and 3 are skipped, and the rest move up to
// indexes 0 to 3. Number 4 has no standby, which leaves a standby count of 3.
TEST(FcTable, BuiltFromTheConfiguration) {
    const std::string qla_list =
        "<StandbyAliasWWPNList><AliasWWPN wwpn=\"\"/><AliasWWPN "
        "wwpn=\"5000000000000b02\"/></StandbyAliasWWPNList>";
    FcHome home({},
                adapter(1, kT0, kS0, 2, " passWwpn=\"5000000000000d00\"") +  // target, second and standby
                    adapter(2, nullptr, kS1) +                               // no target WWPN: skipped
                    adapter(3, kT1, nullptr, 0) +                            // not a target mode: skipped
                    adapter(4, kT1, nullptr, 3) +                            // no standby
                    // A standby-capable driver takes its list's first non-empty entry; others their field.
                    adapter(5, "5000000000000a02", "5000000000000fff", 1, " module=\"qla2xxx\"", qla_list) +
                    adapter(6, "5000000000000a03", "5000000000000b03", 1, " module=\"lpfc\""));
    RefreshFCOptionConfigFM((home.h.conf_dir() + "/brevan.conf").c_str());
    EXPECT_EQ(bFCEnabled, 1);
    ASSERT_EQ(numFCA, 4);
    EXPECT_EQ(numPassive, 3);
    struct Want {
        const char *target, *second, *standby;
    };
    // Absent WWPNs are expected as sixteen zeros, since the table is cleared before it is filled.
    // The third row shows the list entry b02 winning over the adapter's own field fff.
    const Want want[] = {{"5000000000000a00", "5000000000000d00", "5000000000000b00"},
                         {"5000000000000a01", "0000000000000000", "0000000000000000"},
                         {"5000000000000a02", "0000000000000000", "5000000000000b02"},
                         {"5000000000000a03", "0000000000000000", "5000000000000b03"}};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(hex(aryFCA[i].target), std::string("WWPN ") + want[i].target) << i;
        EXPECT_EQ(hex(aryFCA[i].second), std::string("WWPN ") + want[i].second) << i;
        EXPECT_EQ(hex(aryFCA[i].standby), std::string("WWPN ") + want[i].standby) << i;
    }
    // An unreadable file changes nothing; the option off clears the standby count.
    RefreshFCOptionConfigFM(home.h.etc("missing").c_str());
    // The count from the previous good read must survive, because the function returns before it
    // touches any of the table.
    EXPECT_EQ(numFCA, 4);
    // This adapter would have made a complete entry, so the zero standby count can only come from
    // the option being off.
    FmTestHome::write(home.h.etc("off.conf"), tessel("local", adapter(1, kT0, kS0), 0));
    RefreshFCOptionConfigFM(home.h.etc("off.conf").c_str());
    EXPECT_EQ(bFCEnabled, 0);
    EXPECT_EQ(numPassive, 0);
}

// Each case states the ports, both configurations, the two option flags and the primary's
// link-down byte, then the answer, the events and a trace line. The trace line shows which branch
// gave the answer, since several branches return the same number.
TEST(FcCheck, StandbyLinkDown) {
    struct Case {
        const char *what;
        std::vector<Port> ports;
        std::string local, primary;
        // The values for bFCFO_ALL, bIsOstrin and the linkDownBits argument, in that order.
        int all, ostrin, bits;
        int want;
        std::vector<std::string> events;
        const char *trace;  // a line the trace must hold, or null
    };
    const std::string both = adapter(1, kT0, kS0) + adapter(2, kT1, kS1);
    // In the Ostrin cases kT1 is table entry 1, whose mapping is 0, so only bit value 1 speaks for
    // it. The bytes 0x80 and 0x02 leave that bit clear, and the primary's configuration then
    // decides. In the first STANDBY_ALL case both ports match but only kT0 has a standby, so 1 of
    // 2 is covered and the answer is 0.
    const Case cases[] = {
        {"a down port that is a target with a standby",
         {{kT0, 3}},
         both,
         "",
         0,
         0,
         0,
         1,
         {},
         "Coresponding target port 0  also LOOP DOWN"},
        {"STANDBY_ALL, one of two matched down ports without a standby",
         {{kT0, 3}, {kT1, 3}},
         adapter(1, kT0, kS0) + adapter(2, kT1, nullptr) + adapter(3, kOther, kS1),
         "",
         1,
         0,
         0,
         0,
         {},
         "Total of 1 target LOOP DOWN(2)"},
        {"no down port", {{kT0, 0}, {kT1, 2}}, both, "", 0, 0, 0, 0, {}, nullptr},
        {"no entry with a standby WWPN", {{kT0, 3}}, adapter(1, kT0, nullptr), "", 0, 0, 0, 1, {}, nullptr},
        {"a down port that is an entry's standby",
         {{kOther, 0}, {kS1, 3}},
         both,
         "",
         0,
         0,
         0,
         1,
         {},
         "Coresponding target port 1  also LOOP DOWN"},
        {"a down port nobody names", {{kOther, 3}}, both, "", 0, 0, 0, 0, {}, nullptr},
        {"Ostrin, the port's bit set in the link-down byte",
         {{kT1, 3}},
         both,
         "",
         0,
         1,
         1 << 0,
         1,
         {"1"},
         "target port 1  1 1 also LOOP DOWN"},
        {"Ostrin, the standby used by the primary",
         {{kT1, 3}},
         both,
         adapter(7, kS1, nullptr),
         0,
         1,
         0x80,
         1,
         {"1"},
         "also LOOP DOWN, failover will not happened"},
        {"Ostrin, neither",
         {{kT1, 3}},
         both,
         adapter(7, kOther, nullptr),
         0,
         1,
         0x02,
         0,
         {},
         "stand by port down but target still on , ignore it"},
        {"STANDBY_ALL, two down ports both covered",
         {{kT0, 3}, {kS1, 3}},
         both,
         "",
         1,
         0,
         0,
         1,
         {},
         "Total of 2 target LOOP DOWN(2)"},
        {"STANDBY_ALL, many standby entries do not inflate the matched count",
         {{kT0, 3}},
         both + adapter(3, kOther, "5000000000000b09"),
         "",
         1,
         0,
         0,
         1,
         {},
         "Total of 1 target LOOP DOWN(1)"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // A new home for each case gives it its own configuration files, and its destructor resets
        // the core client before the next case starts.
        FcHome home(k.ports, k.local, k.primary);
        // The check reads both flags as globals, so they are set for each case, including back to
        // 0.
        bFCFO_ALL = k.all;
        bIsOstrin = k.ostrin;
        EXPECT_EQ(fc_standby_link_down(k.bits), k.want);
        EXPECT_EQ(standby_events(), k.events);
        if (k.trace) {
            EXPECT_NE(home.trace().find(k.trace), std::string::npos) << home.trace();
        }
    }
    // The flags outlive this test, so they are cleared for what follows.
    bFCFO_ALL = bIsOstrin = 0;

    FcHome home({{kT0, 3}}, both);
    // The same ports and adapters gave 1 in the first case, so the negative answer here comes from
    // the port list that can no longer be read.
    ASSERT_EQ(0, unlink(home.h.root("/dev/bvdev/kbvconf").c_str()));
    EXPECT_LT(fc_standby_link_down(0), 0);
}

TEST(FcCheck, OstrinBitsAndWwpnText) {
    bIsOstrin = 1;
    std::vector<int> got;
    // Fifteen values from -1 to 13: the first and the last two lie outside the mapping and must
    // give 0 without reading past the table.
    for (int p = -1; p <= 13; p++) got.push_back(shift_fc(p));
    EXPECT_EQ(got, (std::vector<int>{0, 0, 0, 0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 0, 0}));
    bIsOstrin = 0;
    // Port 3 maps to 1 on an Ostrin array, so a 0 here shows that the flag is honoured.
    EXPECT_EQ(shift_fc(3), 0);
    // Bytes such as 0x00 and 0xab check that leading zeros are kept and letters are lower-case.
    const uint8_t w[8] = {0x21, 0x00, 0x00, 0xe0, 0x8b, 0x12, 0x34, 0xab};
    EXPECT_EQ(hex(w), "WWPN 210000e08b1234ab");
}

}  // namespace
