#include "ts_daemon.h"

#include <syslog.h>

#include <algorithm>

#include "ts_testutil.h"

namespace {

// Fixture that gives each test default settings and a fixed arrival time, so the expected texts
// can be written out in full.
class Daemon : public TsTest {
  protected:
    // tsd is global: a format or community left behind would change the plain layouts and the
    // acceptance that other tests expect. Library flags and the answer sender are not part of tsd,
    // so tests that change those put them back themselves.
    void TearDown() override {
        tsd = TsdSettings();
        TsTest::TearDown();
    }
    TsTrapInfo info(const netsnmp_pdu *pdu) {
        TsTrapInfo i;
        i.arrival = 1700000000;
        i.sender = ts_pdu_sender(pdu);
        i.agent = pdu->command == SNMP_MSG_TRAP ? ts_pdu_agent(pdu) : i.sender;
        return i;
    }
};

TEST_F(Daemon, SyslogTextsOfBothVersions) {
    netsnmp_pdu *v1 = ts_v1("1.3.6.1.4.1.1123.4.300", 6, 1);
    ts_add_str(v1, "1.3.6.1.4.1.1123.4.300.1.1.2", "h");
    ts_add_int(v1, "1.3.6.1.4.1.1123.4.300.1.1.3", 5);
    EXPECT_EQ(tsd_syslog_text(v1, info(v1)),
              "127.0.0.7: Enterprise Specific Trap (1) Uptime: 0:02:03.45, iso.3.6.1.4.1.1123.4.300.1.1.2 = "
              "STRING: \"h\", iso.3.6.1.4.1.1123.4.300.1.1.3 = INTEGER: 5");
    // Generic type 2 picks the words "Link Down Trap", while the number in parentheses is still
    // the specific type, 4. With no variables the text ends after the uptime, without a trailing
    // comma.
    netsnmp_pdu *generic = ts_v1("1.3.6.1.4.1.9", 2, 4);
    EXPECT_EQ(tsd_syslog_text(generic, info(generic)), "127.0.0.7: Link Down Trap (4) Uptime: 0:02:03.45");
    netsnmp_pdu *v2 = ts_v2("1.3.6.1.4.1.9.1");
    EXPECT_EQ(tsd_syslog_text(v2, info(v2)),
              "10.1.2.3 [10.1.2.3]: Trap iso.3.6.1.2.1.1.3.0 = Timeticks: (500) 0:00:05.00, "
              "iso.3.6.1.6.3.1.1.4.1.0 = OID: iso.3.6.1.4.1.9.1\n");
    for (netsnmp_pdu *p : {v1, generic, v2}) snmp_free_pdu(p);
}

TEST_F(Daemon, TruncationMarks) {
    netsnmp_pdu *v1 = ts_v1("1.3.6.1.4.1.1123.4.300", 6, 1);
    ts_add_str(v1, "1.3.6.1.4.1.1123.4.300.1.1.2", std::string(60, 'x'));
    netsnmp_pdu *v2 = ts_v2("1.3.6.1.4.1.9.1");

    std::string p1 = tsd_print_text(v1, info(v1), 30), p2 = tsd_print_text(v2, info(v2), 30);
    EXPECT_EQ(p1, "2023-11-14 22:13:20 127.0.0.7 " + std::string(" [TRUNCATED]\n"));
    EXPECT_EQ(p2, "2023-11-14 22:13:20 10.1.2.3 [ [TRUNCATED]");
    EXPECT_EQ(tsd_print_text(v2, info(v2)).find("TRUNCATED"), std::string::npos);

    // Variables cut: the mark ends the line. An identifier cut as well: it is shown whole and marked.
    std::string s1 = tsd_syslog_text(v1, info(v1), 40);
    // The limit applies to the variable part, not to the whole line: ", " (2), the name (30), " =
    // " (3) and "STRIN" (5) make 40.
    EXPECT_EQ(s1,
              "127.0.0.7: Enterprise Specific Trap (1) Uptime: 0:02:03.45, iso.3.6.1.4.1.1123.4.300.1.1.2 "
              "= STRIN [TRUNCATED]\n");
    // With 10 characters the enterprise identifier no longer fits, so "iso.3.6.1." and the mark
    // stand where the specific number would be. The variable part is bounded separately: ",
    // iso.3.6." is again 10.
    std::string s2 = tsd_syslog_text(v1, info(v1), 10);
    EXPECT_EQ(s2,
              "127.0.0.7: Enterprise Specific Trap (iso.3.6.1. [TRUNCATED]) Uptime: 0:02:03.45, iso.3.6. "
              "[TRUNCATED]\n");
    // The sender prefix is not counted here either. The first name is 19 characters long, so the
    // text stops right after it, before its " = ".
    EXPECT_EQ(tsd_syslog_text(v2, info(v2), 20),
              "10.1.2.3 [10.1.2.3]: Trap iso.3.6.1.2.1.1.3.0 [TRUNCATED]\n");

    // A configured format replaces the plain layout for its own version only, and no line end is
    // added to it.
    tsd.format1 = "F1 %N";
    tsd.format2 = "F2 %b";
    EXPECT_EQ(tsd_print_text(v1, info(v1)), "F1 iso.3.6.1.4.1.1123.4.300");
    EXPECT_EQ(tsd_print_text(v2, info(v2)), "F2 10.1.2.3");
    snmp_free_pdu(v1);
    snmp_free_pdu(v2);
}

TEST_F(Daemon, HandlerTextOfAVersion1TrapIsItsVersion2Form) {
    netsnmp_pdu *v1 = ts_v1("1.3.6.1.4.1.1123.4.300", 6, 1);
    ts_add_str(v1, "1.3.6.1.4.1.1123.4.300.1.1.2", "h");
    std::string text;
    // The two leading lines name the sender, not the agent. The agent address, community and
    // enterprise of a version-1 trap follow its own variables, so nothing is lost in the
    // conversion. For an enterprise-specific trap the identifier is the enterprise, a 0 and the
    // specific type: 1.3.6.1.4.1.1123.4.300 with type 1 gives ...300.0.1.
    send_handler_data(&text, info(v1), v1);
    EXPECT_EQ(text,
              "10.1.2.3\n10.1.2.3\n"
              "iso.3.6.1.2.1.1.3.0 = Timeticks: (12345) 0:02:03.45\n"
              "iso.3.6.1.6.3.1.1.4.1.0 = OID: iso.3.6.1.4.1.1123.4.300.0.1\n"
              "iso.3.6.1.4.1.1123.4.300.1.1.2 = STRING: \"h\"\n"
              "iso.3.6.1.6.3.18.1.3.0 = IpAddress: 127.0.0.7\n"
              "iso.3.6.1.6.3.18.1.4.0 = STRING: \"public\"\n"
              "iso.3.6.1.6.3.1.1.4.3.0 = OID: iso.3.6.1.4.1.1123.4.300\n");
    snmp_free_pdu(v1);
}

// Text the library prints as a STRING (its bytes all printable or white space) reaches the print
// channel, the per-trap system-log line and a handler's input escaped: each keeps the line ends of its
// layout only.
TEST_F(Daemon, SenderLineEndsAreEscapedInEveryPrintedText) {
    // The library itself writes \" for the quote.
    const std::string forged = "v\n**** forged\r\t\"", shown = "v\\n**** forged\\r\\t\\\"";
    // Builds one trap with the given value and answers its texts in the order of the names in
    // what, which the loop below indexes in step.
    auto texts = [this](bool v1, const std::string &value) {
        netsnmp_pdu *pdu = v1 ? ts_v1("1.3.6.1.4.1.1123.4.300", 6, 1) : ts_v2("1.3.6.1.4.1.9.1");
        ts_add_str(pdu, v1 ? "1.3.6.1.4.1.1123.4.300.1.1.2" : "1.3.6.1.4.1.9.2", value);
        std::string handler;
        send_handler_data(&handler, info(pdu), pdu);
        std::vector<std::string> out{tsd_print_text(pdu, info(pdu)), tsd_syslog_text(pdu, info(pdu)),
                                     handler};
        snmp_free_pdu(pdu);
        return out;
    };
    const char *what[] = {"print channel", "system-log line", "handler input"};
    for (bool v1 : {true, false}) {
        // The same trap with a harmless value is the yardstick: each layout has its own number of
        // line ends, and the forged value must not add to it.
        const std::vector<std::string> got = texts(v1, forged), plain = texts(v1, "v");
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(std::string(what[i]) + (v1 ? " of a version-1 trap" : " of a version-2 trap"));
            EXPECT_NE(got[i].find("STRING: \"" + shown + "\""), std::string::npos) << got[i];
            EXPECT_EQ(std::count(got[i].begin(), got[i].end(), '\n'),
                      std::count(plain[i].begin(), plain[i].end(), '\n'))
                << got[i];
            EXPECT_EQ(got[i].find('\r'), std::string::npos);
        }
    }
}

// Quick print drops the type words, so 500 hundredths of a second appear as 0:0:00:05.00 instead
// of "Timeticks: (500) 0:00:05.00".
TEST_F(Daemon, ExternalHandlerGetsTheTextThroughTheShellInQuickPrint) {
    netsnmp_pdu *v2 = ts_v2("1.3.6.1.4.1.9.1");
    do_external("/usr/bin/handler --x", info(v2), v2);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/bin/sh", "-c", "/usr/bin/handler --x"}));
    EXPECT_EQ(
        calls[0].input,
        "10.1.2.3\n10.1.2.3\niso.3.6.1.2.1.1.3.0 0:0:00:05.00\niso.3.6.1.6.3.1.1.4.1.0 iso.3.6.1.4.1.9.1\n");
    // Quick print is a library-wide flag. Left on, it would also change the layout of the print
    // and system-log texts.
    EXPECT_FALSE(netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_QUICK_PRINT));
    snmp_free_pdu(v2);
}

TEST_F(Daemon, ExternalHandlerThatCannotStartNowGetsItsTextLater) {
    netsnmp_pdu *v2 = ts_v2("1.3.6.1.4.1.9.1");
    run_fail_starts = 1;
    do_external("/usr/bin/handler", info(v2), v2);
    // The PDU is gone before the deferred run, so the text kept for the program must not depend on
    // it.
    snmp_free_pdu(v2);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(ts_run_deferred(), 0u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"/bin/sh", "-c", "/usr/bin/handler"}));
    EXPECT_EQ(
        calls[0].input,
        "10.1.2.3\n10.1.2.3\niso.3.6.1.2.1.1.3.0 0:0:00:05.00\niso.3.6.1.6.3.1.1.4.1.0 iso.3.6.1.4.1.9.1\n");
}

// An array alert whose receiver call lets a second trap arrive, as the wait for a program does.
netsnmp_pdu *g_arriving = nullptr;
// Snapshots taken inside the runner, while the first trap is still being handled; afterwards the
// difference between waiting and nested handling could no longer be seen.
size_t g_records_then = 0, g_pending_then = 0;

// Variables .2 to .8 take the values in order, so the label lands in .3 and the code 6200, the one
// listed in the tests' critevnt.xml, in .4. The caller frees the PDU.
netsnmp_pdu *array_alert(const char *label) {
    netsnmp_pdu *pdu = ts_v1("1.3.6.1.4.1.1123.4.300", 6, 2);
    const std::string var = "1.3.6.1.4.1.1123.4.300.1.1.";
    ts_add_ip(pdu, (var + "1").c_str(), "10.0.0.5");
    const char *values[] = {"h", label, "6200", "t", "a", "c", "s"};
    for (int i = 0; i < 7; ++i) ts_add_str(pdu, (var + std::to_string(i + 2)).c_str(), values[i]);
    return pdu;
}

// Notes the call, then feeds g_arriving through snmp_input as if it had just been received. The
// PDU is freed straight afterwards, so a trap that waits must be held as a copy. Clearing
// g_arriving makes later runs, such as the one for the waiting trap, only note their call.
int arriving_run(const TsRun &run, const char **) {
    TsTest::calls.push_back({run.argv, run.env, "", "", 0, ""});
    if (g_arriving) {
        snmp_input(NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE, nullptr, 0, g_arriving, nullptr);
        snmp_free_pdu(g_arriving);  // as the library frees what it read
        g_arriving = nullptr;
        std::vector<QLNEventRecord> r;
        QLNReadEventLog(QLNEventLogPath(), &r);
        g_records_then = r.size();
        g_pending_then = tsd_pending_count();
    }
    return 0;
}

TEST_F(Daemon, TrapsArrivingWhileOneIsHandledWaitTheirTurn) {
    bvtest_write_file(home() + "/etc/critevnt.xml", "<e code=\"6200\" level=\"1\"/>\n");
    // Without an accepted community both version-1 traps would be dropped before any handling.
    tsd.communities = {"public"};
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, 0, 1);  // -n: no host look-ups
    ts_set_runner(arriving_run);
    g_arriving = array_alert("second");
    netsnmp_pdu *first = array_alert("first");
    snmp_input(NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE, nullptr, 0, first, nullptr);
    snmp_free_pdu(first);
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, 0, 0);
    // The one record is the first trap's own: it is logged before its receiver runs.
    EXPECT_EQ(g_records_then, 1u);  // the second was not handled inside the first
    EXPECT_EQ(g_pending_then, 1u);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(tsd_handle_pending(), 0u);
    std::vector<QLNEventRecord> recs = records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_NE(recs[0].params[0].find("[first]"), std::string::npos);
    EXPECT_NE(recs[1].params[0].find("[second]"), std::string::npos);
    EXPECT_EQ(calls.size(), 2u);
}

// Informs: answered as they arrive, also one that must wait behind a trap being handled; the same
// inform sent again (its sender had no answer in time) is answered again and handled once.
std::vector<long> g_answers;
size_t g_answers_then = 0;
// Answering 1 says the PDU was taken, so it has to be freed here.
int record_answer(netsnmp_session *, netsnmp_pdu *reply) {
    EXPECT_EQ(reply->command, SNMP_MSG_RESPONSE);
    g_answers.push_back(reply->reqid);
    snmp_free_pdu(reply);
    return 1;
}
// The nested input has returned by the time the answers are counted, so a count of 1 proves the
// answer did not wait for the first trap to finish.
int arriving_inform_run(const TsRun &run, const char **names) {
    arriving_run(run, names);
    g_answers_then = g_answers.size();
    return 0;
}
// The version-2 counterpart of array_alert, with the same variables. reqid and from can be chosen
// because together they decide whether an inform is a repeat.
netsnmp_pdu *array_inform(const char *label, long reqid, const char *from = "10.1.2.3") {
    netsnmp_pdu *pdu = ts_v2("1.3.6.1.4.1.1123.4.300.0.2");
    pdu->command = SNMP_MSG_INFORM;
    pdu->reqid = reqid;
    ts_set_sender(pdu, from);
    const std::string var = "1.3.6.1.4.1.1123.4.300.1.1.";
    ts_add_ip(pdu, (var + "1").c_str(), "10.0.0.5");
    const char *values[] = {"h", label, "6200", "t", "a", "c", "s"};
    for (int i = 0; i < 7; ++i) ts_add_str(pdu, (var + std::to_string(i + 2)).c_str(), values[i]);
    return pdu;
}

TEST_F(Daemon, AnInformIsAnsweredOnArrivalAndHandledOnce) {
    bvtest_write_file(home() + "/etc/critevnt.xml", "<e code=\"6200\" level=\"1\"/>\n");
    tsd.communities = {"public"};
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, 0, 1);  // -n: no host look-ups
    tsd_set_answer_sender(record_answer);
    g_answers.clear();
    auto input = [](netsnmp_pdu *pdu) {
        snmp_input(NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE, nullptr, 0, pdu, nullptr);
        snmp_free_pdu(pdu);
    };
    // Late: it arrives while the first trap's receiver runs, and is answered there and then.
    ts_set_runner(arriving_inform_run);
    g_arriving = array_inform("late", 501);
    input(array_alert("first"));
    EXPECT_EQ(g_answers_then, 1u);
    EXPECT_EQ(g_pending_then, 1u);
    EXPECT_EQ(tsd_handle_pending(), 0u);
    // Sent again after its answer, again while it waits, and once more from another sender.
    input(array_inform("late", 501));
    // No trap is being handled now, so snmp_input handles this one directly; no tsd_handle_pending
    // call follows before the records are read.
    input(array_inform("plain", 502));
    input(array_inform("plain", 502));
    input(array_inform("plain", 502, "10.9.9.9"));
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, 0, 0);
    // The sender outlives the test unless null brings back snmp_send.
    tsd_set_answer_sender(nullptr);
    // Each of the five arrivals is answered, but only three are handled: 501 once, and 502 once
    // for each of its two senders. With the first trap that makes four labels.
    EXPECT_EQ(g_answers, (std::vector<long>{501, 501, 502, 502, 502}));
    std::vector<QLNEventRecord> recs = records();
    std::vector<std::string> labels;
    for (const QLNEventRecord &r : recs)
        for (const char *l : {"[first]", "[late]", "[plain]"})
            if (!r.params.empty() && r.params[0].find(l) != std::string::npos) labels.push_back(l);
    EXPECT_EQ(labels, (std::vector<std::string>{"[first]", "[late]", "[plain]", "[plain]"}));
}

TEST_F(Daemon, EventLineNeedsSixVariablesALongThirdNameAndIntegers) {
    const char *rising = "1.3.6.1.6.3.2.1.1.3.1";
    // 26 sub-identifiers, the last four an address; each gives its low byte.
    const char *dest = "1.3.6.1.2.1.16.3.1.1.3.1.2.3.4.5.6.7.8.9.10.11.127.0.0.257";
    // ts_v2 already supplies the uptime and the trap identifier, so nvars counts those two and
    // third names variable three. type4 varies only the type of the fourth variable.
    auto make = [&](const char *second, const char *third, u_char type4, int nvars) {
        netsnmp_pdu *pdu = ts_v2(second);
        if (nvars < 3) return pdu;
        ts_add_int(pdu, third, 1);
        long v = 7;
        if (nvars >= 4) ts_add(pdu, "1.3.6.1.4.1.9.4", type4, &v, sizeof v);
        if (nvars >= 5) ts_add_int(pdu, "1.3.6.1.4.1.9.5", 80);
        if (nvars >= 6) ts_add(pdu, "1.3.6.1.4.1.9.6", ASN_GAUGE, &v, sizeof v);
        return pdu;
    };
    struct Case {
        const char *second, *third;
        u_char type4;
        int nvars, event;
        const char *line;
    } cases[] = {
        {rising, dest, ASN_INTEGER, 6, 1, "1: 0x7F000001 7 80 7\n"},
        {"1.3.6.1.6.3.2.1.1.3.2", dest, ASN_COUNTER, 6, 2, "2: 0x7F000001 7 80 7\n"},
        {"1.3.6.1.6.3.2.1.1.3.3", dest, ASN_TIMETICKS, 6, 3, "3: 0x7F000001 7 80 7\n"},
        {"1.3.6.1.4.1.9.9", dest, ASN_UINTEGER, 6, 0, "0: 0x7F000001 7 80 7\n"},
        {rising, dest, ASN_INTEGER, 5, -1, ""},
        {rising, "1.3.6.1.2.1.16.3.1.1.3.1.2.3.4.5.6.7.8.9.10.11.127.0.1", ASN_INTEGER, 6, -1, ""},
        {rising, dest, ASN_OCTET_STR, 6, -1, ""},
        {nullptr, dest, ASN_INTEGER, 6, -1, ""},
    };
    // The address comes from the last four sub-identifiers of the third name: 127, 0, 0 and 257,
    // whose low byte is 1, give 0x7F000001. The fourth to sixth values follow as 7 80 7. An
    // unknown notification still gets a line, under number 0, while five variables, a 25-part name
    // or a string as fourth value give -1.
    for (const Case &c : cases) {
        netsnmp_pdu *pdu = make(c.second, c.third, c.type4, c.nvars);
        std::string line;
        EXPECT_EQ(tsd_event_line(pdu, &line), c.event) << c.second << " " << c.nvars;
        if (c.event >= 0) {
            EXPECT_EQ(line, c.line);
        }
        snmp_free_pdu(pdu);
    }
}

TEST_F(Daemon, SendersAreChecked) {
    netsnmp_pdu *pdu = ts_v2("1.3.6.1.4.1.9.1");
    EXPECT_FALSE(tsd_accept(pdu));  // no trapCommunity: every v1 and v2c PDU is dropped
    tsd.communities = {"other", "public"};
    EXPECT_TRUE(tsd_accept(pdu));
    // Near misses of "public": a prefix, an extra space, another case and nothing at all. The
    // match must be exact over the full length.
    for (const char *c : {"publi", "public ", "Public", ""}) {
        // The PDU owns its community and snmp_free_pdu releases it, so the old one is freed and
        // the new one allocated; the length has to be kept in step.
        free(pdu->community);
        pdu->community = reinterpret_cast<u_char *>(strdup(c));
        pdu->community_len = strlen(c);
        EXPECT_FALSE(tsd_accept(pdu)) << c;
    }
    // The community left by the loop was just refused, so from here on the security level alone
    // decides.
    pdu->version = SNMP_VERSION_3;
    pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
    EXPECT_FALSE(tsd_accept(pdu));
    pdu->securityLevel = SNMP_SEC_LEVEL_AUTHNOPRIV;
    EXPECT_TRUE(tsd_accept(pdu));
    snmp_free_pdu(pdu);
}

}  // namespace
