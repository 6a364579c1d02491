// The network check: the six gping slots from the monitor addresses and the primary's clients (only
// dotted addresses), NONETWORKCHECK, and gping's answers.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "bvtest_sysroot.h"
#include "fm_child.h"
#include "fm_fakes_test.h"
#include "fm_globals.h"
#include "fm_netcheck.h"

namespace {

using Argv = std::vector<std::string>;

// Prepares one test: fakes in a fresh home, the monitor table, the primary's name and its
// brevan.conf. These globals outlive a test, so each Home sets mipCount, szPrimary and
// nonetworkcheck again; entries of aryMIP beyond mipCount may be left from an earlier case. The
// monitors must not outnumber the entries of aryMIP.
struct Home {
    FmTestHome h;
    explicit Home(const std::vector<std::string> &monitors, const std::vector<std::string> &clients = {}) {
        EXPECT_TRUE(fm_install_fakes(h));
        mipCount = int(monitors.size());
        for (int i = 0; i < mipCount; i++) snprintf(aryMIP[i], sizeof aryMIP[i], "%s", monitors[i].c_str());
        snprintf(szPrimary, sizeof szPrimary, "prim");
        std::string body;
        // Client texts go in unescaped. That is how the case with a quote inside the address makes
        // the whole file malformed.
        for (size_t i = 0; i < clients.size(); i++)
            body += "<SANClient id=\"" + std::to_string(i + 1) + "\" name=\"c" + std::to_string(i + 1) +
                    "\" ipAddress=\"" + clients[i] + "\"/>";
        FmTestHome::write(
            h.etc("prim/brevan.conf"),
            "<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"prim\">" + body + "</Tessel>\n");
        nonetworkcheck = 0;
    }
};

TEST(NetworkCheck, GpingArgumentsFromMonitorsAndClients) {
    struct Case {
        const char *what;
        std::vector<std::string> monitors, clients;
        Argv want;
    };
    // Two monitors take slots 0 to 3 (h, h, g, g), which leaves 4 and 5 for clients; a third
    // client is dropped. A refused text uses up no slot, so with one good client among three, slot
    // 5 keeps its prefilled h10.0.0.1.
    const Case cases[] = {
        {"one monitor address, no clients",
         {"10.1.1.1"},
         {},
         {"h10.1.1.1", "g10.1.1.1", "h10.1.1.1", "h10.1.1.1", "h10.1.1.1", "h10.1.1.1"}},
        {"seven monitor addresses: the first six, all h",
         {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"},
         {"10.9.9.9"},
         {"h10.0.0.1", "h10.0.0.2", "h10.0.0.3", "h10.0.0.4", "h10.0.0.5", "h10.0.0.6"}},
        {"two monitor addresses and three clients",
         {"10.0.0.1", "10.0.0.2"},
         {"10.5.0.1", "10.5.0.2", "10.5.0.3"},
         {"h10.0.0.1", "h10.0.0.2", "g10.0.0.1", "g10.0.0.2", "10.5.0.1", "10.5.0.2"}},
        {"client texts that are not addresses are skipped",
         {"10.0.0.1", "10.0.0.2"},
         {"-x", "1.2.3.4x", "10.5.0.7"},
         {"h10.0.0.1", "h10.0.0.2", "g10.0.0.1", "g10.0.0.2", "10.5.0.7", "h10.0.0.1"}},
        {"the primary's file unreadable: no clients",
         {"10.0.0.1", "10.0.0.2"},
         {"not\"xml"},
         {"h10.0.0.1", "h10.0.0.2", "g10.0.0.1", "g10.0.0.2", "h10.0.0.1", "h10.0.0.1"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Home home(k.monitors, k.clients);
        // Every gping run fails here (the addresses are nobody's), which is the fake's business.
        FmTestHome::write(home.h.etc("fofakes.rules"), "gping * 0\n");
        EXPECT_EQ(CheckNetworkConnection(), 0);
        auto runs = fm_fake_runs(home.h, "gping");
        // One run per check: a failed or repeated start would show here before the arguments are
        // compared.
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0], k.want);
    }
}

TEST(NetworkCheck, SkippedUnlessEnabledAndGpingAnswers) {
    Home home({"127.0.0.1"});
    // With the flag set the answer is 0 without a gping run, and the trace shows the flag's value,
    // 1.
    nonetworkcheck = 1;
    EXPECT_EQ(CheckNetworkConnection(), 0);
    EXPECT_TRUE(fm_fake_runs(home.h, "gping").empty());
    EXPECT_NE(bvtest_read_file(home.h.etc("fmtrace.txt")).find("user set no network check 1"),
              std::string::npos);

    nonetworkcheck = 0;
    EXPECT_EQ(CheckNetworkConnection(), 0);  // loopback answers the fake's ping
    EXPECT_EQ(fm_fake_runs(home.h, "gping").size(), 1u);

    // The rule makes the fake exit with 3, which must come back unchanged rather than folded into
    // a general failure.
    FmTestHome::write(home.h.etc("fofakes.rules"), "gping * 3\n");
    EXPECT_EQ(CheckNetworkConnection(), 3);
    EXPECT_NE(bvtest_read_file(home.h.etc("fmtrace.txt")).find("(exit with 3)"), std::string::npos);

    // The log proves that the program was started with its full argument list, although its end is
    // reported as a signal and not as an exit code.
    fm_write_killed_program(home.h, "gping");
    EXPECT_EQ(CheckNetworkConnection(), FM_CHILD_SIGNALLED);
    EXPECT_EQ(bvtest_read_file(home.h.root("/gping.log")),
              "h127.0.0.1 g127.0.0.1 h127.0.0.1 h127.0.0.1 h127.0.0.1 h127.0.0.1\n");

    // A gping that cannot be started answers the child's exec failure: a failed network.
    ASSERT_EQ(unlink(home.h.bin("gping").c_str()), 0);
    // The process was made and only its exec failed, so the answer differs from the -1 for no
    // process.
    EXPECT_EQ(CheckNetworkConnection(), FM_EXEC_FAILED);
}

TEST(NetworkCheck, PingRefusesWhatIsNotAnAddress) {
    // Passed on, "-f" would be read by ping as an option; the address check answers -1 before any
    // process is made.
    EXPECT_EQ(CallPing("-f"), -1);
    EXPECT_EQ(CallPing(nullptr), -1);
}

}  // namespace
