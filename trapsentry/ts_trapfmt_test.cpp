/*
 * Checks the trap formatter, the version-1 trap identifier and the traphandle registry. The Format
 * tests build a PDU, derive a TsTrapInfo from it with a fixed arrival time, and compare whole
 * texts; the identifier test runs a table of enterprises. The handler test feeds directive lines
 * in order and looks OIDs up between them, since the registry is shared state that lasts until
 * free_config.
 */
#include "ts_trapfmt.h"

#include "ts_testutil.h"
#include "ts_traphandle.h"

namespace {

class Format : public TsTest {
  protected:
    TsTrapInfo info(const netsnmp_pdu *pdu, const char *host = "") {
        TsTrapInfo i;
        i.arrival = 1700000000;  // 2023-11-14 22:13:20 in UTC, the tests' zone
        i.host = host;
        i.sender = ts_pdu_sender(pdu);
        i.agent = pdu->command == SNMP_MSG_TRAP ? ts_pdu_agent(pdu) : i.sender;
        return i;
    }
    // With no limit the formatter must answer 0, so each use also checks that nothing was reported
    // as cut.
    std::string fmt(const char *f, const netsnmp_pdu *pdu, const char *host = "") {
        std::string s;
        EXPECT_EQ(tsf_format(&s, f, pdu, info(pdu, host)), 0);
        return s;
    }
};

TEST_F(Format, StandardV2LayoutNamesHostOrAddressAndTabsTheVariables) {
    netsnmp_pdu *pdu = ts_v2("1.3.6.1.4.1.9.1");
    ts_add_str(pdu, "1.3.6.1.4.1.9.2", "x y");
    // The helper's PDU begins with the time stamp and the trap OID, so %v lists them ahead of the
    // added string.
    const std::string vars =
        "iso.3.6.1.2.1.1.3.0 = Timeticks: (500) 0:00:05.00\tiso.3.6.1.6.3.1.1.4.1.0 = OID: "
        "iso.3.6.1.4.1.9.1\t"
        "iso.3.6.1.4.1.9.2 = STRING: \"x y\"\n";
    EXPECT_EQ(fmt(TSF_V2_STANDARD, pdu, "array7"), "2023-11-14 22:13:20 array7 [10.1.2.3]:\n" + vars);
    EXPECT_EQ(fmt(TSF_V2_STANDARD, pdu), "2023-11-14 22:13:20 10.1.2.3 [10.1.2.3]:\n" + vars);
    // %q is 0 because a version-2 PDU has no specific number.
    EXPECT_EQ(fmt("%N|%T|%q", pdu), "iso.3.6.1.4.1.9.1|0:00:05.00|0");
    snmp_free_pdu(pdu);
}

TEST_F(Format, V1PlainLayout) {
    netsnmp_pdu *pdu = ts_v1("1.3.6.1.4.1.1123.4.300", 6, 1);
    ts_add_str(pdu, "1.3.6.1.4.1.1123.4.300.1.1.2", "h");
    ts_add_int(pdu, "1.3.6.1.4.1.1123.4.300.1.1.9", 4);
    // With no host name %B falls back to the agent address. The uptime 0:02:03.45 stands for 12345
    // hundredths of a second.
    EXPECT_EQ(
        fmt(TSF_V1_PLAIN, pdu),
        "2023-11-14 22:13:20 127.0.0.7 [127.0.0.7]: iso.3.6.1.4.1.1123.4.300\n"
        "\tEnterprise Specific Trap (1) Uptime: 0:02:03.45\n"
        "iso.3.6.1.4.1.1123.4.300.1.1.2 = STRING: \"h\"\tiso.3.6.1.4.1.1123.4.300.1.1.9 = INTEGER: 4\n");
    snmp_free_pdu(pdu);
}

TEST_F(Format, WidthPrecisionAndOddDirectives) {
    netsnmp_pdu *pdu = ts_v1("1.3.6.1.4.1.5", 2, 7);
    struct Case {
        const char *fmt, *want;
    } cases[] = {
        {"%.2m", "11"},
        {"%.3m", "011"},
        {"%5m|", "   11|"},
        {"%-5m|", "11   |"},
        {"%05l", "00014"},
        {"%.4y", "2023"},
        {"%.2h%.2j%.2k", "221320"},
        {"%.3B", "hos"},
        {"%8B|", "   host1|"},
        {"%-8B|", "host1   |"},
        {"%.4a", "127."},
        {"%w %W %q", "2 Link Down 7"},
        {"%%", "%"},
        {"%Z", "%Z"},
        {"%-3.2Z", "%-3.2Z"},
        {"50%", "50%"},
        {"%b", "10.1.2.3"},
    };
    for (const Case &c : cases) EXPECT_EQ(fmt(c.fmt, pdu, "host1"), c.want) << c.fmt;
    snmp_free_pdu(pdu);
}

TEST_F(Format, EscapesOfConfiguredFormats) {
    // The C++ literal doubles each backslash: the input holds a single one before x and a single
    // one at the end, and both stay.
    EXPECT_EQ(tsf_unescape("a\\nb\\tc\\\\d\\x\\"), "a\nb\tc\\d\\x\\");
}

TEST_F(Format, LimitCutsTheTextAndSaysSo) {
    netsnmp_pdu *pdu = ts_v2("1.3.6.1.4.1.9.1");
    std::string s;
    // "2023-" takes five bytes, leaving five for the variable text. The later call produces
    // exactly limit bytes and is not cut.
    EXPECT_EQ(tsf_format(&s, "%.4y-%v", pdu, info(pdu), 10), 1);
    EXPECT_EQ(s, "2023-iso.3");
    EXPECT_EQ(tsf_format(&s, "%.4y", pdu, info(pdu), 4), 0);
    snmp_free_pdu(pdu);
}

// The specific number counts only for generic 6: generic 5 with specific 3 ends in 6, which is 5 +
// 1.
TEST(TrapIdentifier, Version1Rules) {
    struct Case {
        const char *enterprise;
        int generic;
        long specific;
        const char *want;
    } cases[] = {
        {"1.3.6.1.4.1.1123.4.300", 6, 1, "1.3.6.1.4.1.1123.4.300.0.1"},
        {"1.3.6.1.4.1.289.0", 6, 9, "1.3.6.1.4.1.289.0.9"},
        {"", 6, 5, "0.5"},
        {"1.3.6.1.4.1.9", 0, 0, "1.3.6.1.6.3.1.1.5.1"},
        {"1.3.6.1.4.1.9", 1, 0, "1.3.6.1.6.3.1.1.5.2"},
        {"1.3.6.1.4.1.9", 2, 0, "1.3.6.1.6.3.1.1.5.3"},
        {"1.3.6.1.4.1.9", 3, 0, "1.3.6.1.6.3.1.1.5.4"},
        {"1.3.6.1.4.1.9", 4, 0, "1.3.6.1.6.3.1.1.5.5"},
        {"1.3.6.1.4.1.9", 5, 3, "1.3.6.1.6.3.1.1.5.6"},
    };
    for (const Case &c : cases) {
        netsnmp_pdu *pdu = ts_v1(c.enterprise, c.generic, c.specific);
        EXPECT_EQ(ts_v1_trap_oid(pdu), O(c.want)) << c.enterprise << " " << c.generic;
        snmp_free_pdu(pdu);
    }
}

TEST(TrapHandlers, ExactThenDefaultAndLaterLinesReplace) {
    tsh_register_directive("trapsentry_unit");
    char l1[] = "1.3.6.1.4.1.9.0.1 /bin/a one", l2[] = "1.3.6.1.4.1.9.0.1 /bin/b", l3[] = "default /bin/d",
         l4[] = "not-an-oid /bin/x", l5[] = ".1.3.6.1.4.1.9.0.2 /bin/c \"two words\"";
    std::vector<oid> a = O("1.3.6.1.4.1.9.0.1"), c = O("1.3.6.1.4.1.9.0.2"), other = O("1.3.6.1.4.1.9.0.3");
    tsh_parse_traphandle("traphandle", l1);
    EXPECT_STREQ(tsh_lookup(a.data(), a.size()), "/bin/a one");
    // No default line has been read yet, so an unknown OID has no command.
    EXPECT_EQ(tsh_lookup(other.data(), other.size()), nullptr);
    tsh_parse_traphandle("traphandle", l2);
    tsh_parse_traphandle("traphandle", l3);
    tsh_parse_traphandle("traphandle", l4);
    tsh_parse_traphandle("traphandle", l5);
    EXPECT_STREQ(tsh_lookup(a.data(), a.size()), "/bin/b");
    EXPECT_STREQ(tsh_lookup(c.data(), c.size()), "/bin/c \"two words\"");
    EXPECT_STREQ(tsh_lookup(other.data(), other.size()), "/bin/d");
    EXPECT_STREQ(tsh_lookup(a.data(), a.size() - 1), "/bin/d");  // a prefix is not a match

    free_config();  // what a reconfiguration runs first
    // free_config runs the registered releaser, which must clear the default as well as the exact
    // entries.
    EXPECT_EQ(tsh_lookup(a.data(), a.size()), nullptr);
    EXPECT_EQ(tsh_lookup(other.data(), other.size()), nullptr);
}

}  // namespace
