/*
 * Builds version-1 and version-2 PDUs by hand, passes them through do_internal or straight to a
 * processor, and compares what the classifier leaves behind with exact texts. The fixture's base
 * supplies the surroundings: records(), event_files(), syslog, calls and out() show the results,
 * while run_output and run_status set beforehand what a started program answers and how it ends.
 * Results pile up within one case, so loops compare sizes before and after or clear a list between
 * steps. The last cases need no daemon surroundings and call the value readers and description
 * tables directly.
 */
#include "ts_classify.h"

#include <algorithm>
#include <sys/stat.h>
#include <syslog.h>

#include "ts_alert.h"
#include "ts_testutil.h"

namespace {

const char kArrayEnt[] = "1.3.6.1.4.1.1123.4.300";
// Ends in a dot so that a number from 1 to 8 can be appended to give the name of a variable.
const char kArrayVar[] = "1.3.6.1.4.1.1123.4.300.1.1.";

// Shared set-up and PDU builders for the three kinds of trap. The builders append to a PDU in the
// order the processors read, because a processor goes by position in the list.
class Classify : public TsTest {
  protected:
    // The base goes first because home() is used right after it. The table knows two codes, 6200
    // at level 1 and 7100 at level 2; other codes stand for events the table does not list.
    void SetUp() override {
        TsTest::SetUp();
        bvtest_write_file(home() + "/etc/critevnt.xml",
                          "<e code=\"6200\" level=\"1\"/>\n<e code=\"7100\" level=\"2\"/>\n");
    }
    // The array's eight variables; `integer_at` (1-based) is sent as an INTEGER instead.
    void add_array_vars(netsnmp_pdu *pdu, const char *code = "6200", int count = 8, int integer_at = 0) {
        // The first entry is an unused placeholder, since variable 1 is sent as an IpAddress. The
        // trailing blanks of the host, label and subsystem are deliberate: the expected texts show
        // them trimmed.
        const char *values[] = {"", "host-1  ", "label-1 ", code, "t0", "Disk failed", "disk", "sub  "};
        for (int i = 1; i <= count; ++i) {
            std::string name = kArrayVar + std::to_string(i);
            // Tested before the address case, so integer_at = 1 would replace the address as well.
            // The default 0 matches no variable, as i starts at 1.
            if (i == integer_at)
                ts_add_int(pdu, name.c_str(), 6200);
            else if (i == 1)
                ts_add_ip(pdu, name.c_str(), "10.0.0.5");
            else
                ts_add_str(pdu, name.c_str(), values[i - 1]);
        }
    }
    // The expected message takes these as part code, position, switch name and WWPN: code 3
    // appears as "Serial Crossbar" and the 4 as "position [4]".
    void add_fru_vars(netsnmp_pdu *pdu, long code = 3) {
        ts_add_int(pdu, "1.3.6.1.4.1.289.2.1", code);
        ts_add_int(pdu, "1.3.6.1.4.1.289.2.2", 4);
        ts_add_str(pdu, "1.3.6.1.4.1.289.2.3", "sw-9 ");
        // The explicit length 8 is needed because the name contains zero bytes; built from a plain
        // C string it would end after the first byte.
        ts_add_str(pdu, "1.3.6.1.4.1.289.2.4", std::string("\x10\x00\x08\x00\x88\xa0\x0c\x11", 8));
    }
    // Without ssn the list stops after five variables, which makes the processor ask the switch
    // for its serial number.
    void add_brocade_vars(netsnmp_pdu *pdu, const char *ssn = nullptr) {
        ts_add_int(pdu, "1.3.6.1.4.1.1588.2.1.1.1.3.1.1", 17);
        ts_add_str(pdu, "1.3.6.1.4.1.1588.2.1.1.1.3.1.2", "Jan 02 ");
        ts_add_int(pdu, "1.3.6.1.4.1.1588.2.1.1.1.3.1.3", 2);
        ts_add_int(pdu, "1.3.6.1.4.1.1588.2.1.1.1.3.1.4", 1);
        ts_add_str(pdu, "1.3.6.1.4.1.1588.2.1.1.1.3.1.5", "Port 3 offline");
        if (ssn) ts_add_str(pdu, "1.3.6.1.4.1.1588.2.1.1.2.1", ssn);
    }
    // Takes over the PDU and frees it, so a caller must not touch pdu afterwards. Cases that call
    // a processor directly free their PDU themselves.
    void run(netsnmp_pdu *pdu) {
        do_internal(nullptr, pdu);
        snmp_free_pdu(pdu);
    }
    // Counts from 1, and n = 0 also answers the first variable. The list must hold at least n
    // variables, since the walk does not look for its end.
    static netsnmp_variable_list *nth_var(netsnmp_pdu *pdu, int n) {
        netsnmp_variable_list *v = pdu->variables;
        for (int i = 1; i < n; ++i) v = v->next_variable;
        return v;
    }
    // Leaves out other programs such as snmpget, so a case can count deliveries whatever queries
    // came before them.
    std::vector<TsRunCall> receiver_calls() {
        std::vector<TsRunCall> r;
        for (const TsRunCall &c : calls)
            if (c.argv[0] == "eventreceiver") r.push_back(c);
        return r;
    }
};

// The full path of one level-1 alert: a record, the report file, a log line, an event file and a
// receiver call, each built from the same eight variables.
TEST_F(Classify, ArrayAlertOfLevelOneGivesEveryOutput) {
    // Generic type 6 with specific number 1 is printed as the identifier
    // 1.3.6.1.4.1.1123.4.300.0.1: the enterprise, a zero, then the specific number.
    netsnmp_pdu *pdu = ts_v1(kArrayEnt, 6, 1);
    add_array_vars(pdu);
    run(pdu);

    std::vector<QLNEventRecord> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].source, "");
    EXPECT_EQ(recs[0].type, 'C');
    EXPECT_EQ(recs[0].category, 0);
    EXPECT_EQ(recs[0].id, 11787u);
    EXPECT_EQ(recs[0].text, "RA9000 Alert");
    EXPECT_EQ(recs[0].params,
              (std::vector<std::string>{"[RA9000 Event: 6200] [label-1] reported [Disk failed] "
                                        "for subsystem [sub], component type [disk]"}));
    // One text serves two outputs: the report file puts a warning line before it, the system log
    // the word RA9000.
    const std::string report_text =
        "Event occurred on: November 14, 2023 22:13:20\n Address: 10.1.2.3\n Host: host-1\n Device Label: "
        "label-1\n Event code: 6200\n Alert text: Disk failed\n Component type: disk\n Storage subsystem: "
        "sub\n";
    EXPECT_EQ(bvtest_read_file(ts_report_path()),
              "**** WARNING: label-1 reported a critical error. ****\n\n" + report_text + "\n");
    ASSERT_FALSE(syslog.empty());
    // LOG_PRIMASK keeps the severity bits alone, so a facility in the priority would not disturb
    // the comparison.
    EXPECT_EQ(syslog[0].priority & LOG_PRIMASK, LOG_ERR);
    EXPECT_EQ(syslog[0].text, "RA9000 " + report_text + "\n");

    std::vector<std::string> files = event_files();
    ASSERT_EQ(files.size(), 1u);
    std::vector<TsRunCall> rc = receiver_calls();
    ASSERT_EQ(rc.size(), 1u);
    // The receiver gets the path of the event file as an argument, so the path must be the one
    // found in the event directory. The content is compared through the copy kept with the call.
    EXPECT_EQ(rc[0].argv, (std::vector<std::string>{"eventreceiver", files[0], "--no_event"}));
    EXPECT_NE(
        rc[0].event_file.find("\nDescription=deviceHostIP=10.0.0.5; deviceHostName=host-1; deviceUserLabel="
                              "label-1; deviceErrorCode=6200; eventTime=t0; trapDescription=Disk failed; "
                              "componentType=disk; componentLocation=sub;\n\n"),
        std::string::npos);
    EXPECT_NE(rc[0].event_file.find("harlansd:HARLANVarnel_event.DeviceID=\"label-1\"\n"), std::string::npos);
    // Every variable read was printed first.
    EXPECT_EQ(out().rfind("iso.3.6.1.2.1.1.3.0 = Timeticks: (12345) 0:02:03.45\n"
                          "iso.3.6.1.6.3.1.1.4.1.0 = OID: iso.3.6.1.4.1.1123.4.300.0.1\n"
                          "iso.3.6.1.4.1.1123.4.300.1.1.1 = IpAddress: 10.0.0.5\n",
                          0),
              0u);
}

// Text from the network goes into line-based outputs, where a raw newline would start a line of
// its own. Each output is compared in full, so one unescaped character anywhere in the report, log
// or record fails the case.
TEST_F(Classify, TrapTextCannotAddLinesToAnyOutput) {
    const std::string forged = "\n**** WARNING: forged\r\x01\x7f";
    // The same characters as they must appear: newline and carriage return as two-character
    // escapes, the bytes 01 and 7f as hexadecimal escapes, printable text unchanged.
    const std::string shown = "\\n**** WARNING: forged\\r\\x01\\x7f";
    netsnmp_pdu *pdu = ts_v1(kArrayEnt, 6, 1);
    ts_add_ip(pdu, (std::string(kArrayVar) + "1").c_str(), "10.0.0.5");
    // These are variables 2 to 8, as the address was added above: entry 0 becomes variable 2 and
    // entry 6 becomes variable 8. The component type has an explicit length because of its zero
    // byte.
    const std::string values[] = {"h" + forged,
                                  "L" + forged,
                                  "6200",
                                  "t\tt",
                                  "A" + forged,
                                  std::string("c\0d", 3),
                                  "s\nStorage subsystem: x"};
    for (int i = 0; i < 7; ++i) ts_add_str(pdu, (kArrayVar + std::to_string(i + 2)).c_str(), values[i]);
    run(pdu);

    const std::string text = "Event occurred on: November 14, 2023 22:13:20\n Address: 10.1.2.3\n Host: h" +
                             shown + "\n Device Label: L" + shown + "\n Event code: 6200\n Alert text: A" +
                             shown +
                             "\n Component type: c\\x00d\n Storage subsystem: s\\nStorage subsystem: x\n";
    EXPECT_EQ(bvtest_read_file(ts_report_path()),
              "**** WARNING: L" + shown + " reported a critical error. ****\n\n" + text + "\n");
    EXPECT_TRUE(logged("RA9000 " + text + "\n"));
    std::vector<QLNEventRecord> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].params,
              std::vector<std::string>{"[RA9000 Event: 6200] [L" + shown + "] reported [A" + shown +
                                       "] for subsystem [s\\nStorage subsystem: x], "
                                       "component type [c\\x00d]"});
    std::vector<TsRunCall> rc = receiver_calls();
    ASSERT_EQ(rc.size(), 1u);
    const std::string &file = rc[0].event_file;
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), 10);  // nine lines and the empty one
    std::string quoted;  // inside the EventID's quotes a backslash is doubled
    // Each of the four backslashes in shown becomes two here. The Description line below is not
    // quoted and keeps single backslashes.
    for (char ch : shown) quoted += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
    EXPECT_NE(file.find(".DeviceID=\"L" + quoted + "\"\n"), std::string::npos);
    EXPECT_NE(file.find("\nDescription=deviceHostIP=10.0.0.5; deviceHostName=h" + shown +
                        "; deviceUserLabel=L" + shown +
                        "; deviceErrorCode=6200; eventTime=t\\tt; "
                        "trapDescription=A" +
                        shown +
                        "; componentType=c\\x00d; componentLocation="
                        "s\\nStorage subsystem: x;\n\n"),
              std::string::npos);
}

// Level 1 gives a 'C' record and a report, level 2 a 'W' record without a report. A code the table
// does not list counts like level 1, while an empty code or an absent table gives no record.
TEST_F(Classify, ArrayLevelDecidesRecordAndReport) {
    struct Case {
        const char *code;
        bool table;
        int records;
        char type;
        bool report;
    } cases[] = {{"7100", true, 1, 'W', false},
                 {"9999", true, 1, 'C', true},
                 {"", true, 0, 0, false},
                 {"6200", false, 0, 0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        // Nothing puts the table back within the loop, so a row without a table has to stay last.
        if (!c.table) unlink((home() + "/etc/critevnt.xml").c_str());
        // Removes the report of the previous row; otherwise the check for a missing report would
        // find the old one.
        unlink(ts_report_path().c_str());
        // Records and event files of earlier rows remain, hence the counts taken before the trap
        // and the differences checked after it.
        size_t before = records().size(), files = event_files().size();
        netsnmp_pdu *pdu = ts_v1(kArrayEnt, 6, 1);
        add_array_vars(pdu, c.code);
        run(pdu);
        std::vector<QLNEventRecord> recs = records();
        ASSERT_EQ(recs.size() - before, size_t(c.records));
        // With no new record, back() would show that of an earlier row or, in an empty list,
        // nothing valid.
        if (c.records) {
            EXPECT_EQ(recs.back().type, c.type);
        }
        EXPECT_EQ(access(ts_report_path().c_str(), F_OK) == 0, c.report);
        EXPECT_EQ(event_files().size(), files + 1);  // the event file and receiver come whatever the level
    }
}

// A wrong type is logged and ends the processing; a list that is merely too short ends it without
// a log line.
TEST_F(Classify, ArrayStopsAtAMistypedOrMissingVariable) {
    netsnmp_pdu *pdu = ts_v1(kArrayEnt, 6, 1);
    add_array_vars(pdu, "6200", 8, 4);
    run(pdu);
    ASSERT_EQ(syslog.size(), 2u);
    // The numbers are the ASN.1 types found and wanted: 2 is INTEGER, 4 is OCTET STRING. The
    // second line tells which value was being read, here the fourth variable.
    EXPECT_EQ(syslog[0].text, "TYPE mismatch 2 4 compare failed\n");
    EXPECT_EQ(syslog[1].text, "processRA9000Events getValStr eventID failed\n");

    // Cleared so that the check below speaks for the second trap alone. The records, event files
    // and calls are not cleared, so their emptiness at the end covers both traps.
    syslog.clear();
    pdu = ts_v1(kArrayEnt, 6, 1);
    add_array_vars(pdu, "6200", 7);
    run(pdu);
    EXPECT_TRUE(syslog.empty());
    EXPECT_NE(out().find("iso.3.6.1.4.1.1123.4.300.1.1.7 = STRING: \"disk\"\n"), std::string::npos);
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(event_files().empty());
    EXPECT_TRUE(calls.empty());
}

// Number 9 gives a 'C' record and an event file, 5 and the link events 10, 11 and 13 give a 'W'
// record without a file, and 3 gives one informational log line and no record.
TEST_F(Classify, McDataTrapsBySpecificNumber) {
    struct Case {
        long specific;
        char type;  // 0: no record
        unsigned long id;
        bool file;
        const char *log;
    } cases[] = {
        {9, 'C', 70003, true, nullptr},
        {5, 'W', 70001, false, nullptr},
        {10, 'W', 70001, false, nullptr},
        {11, 'W', 70001, false, nullptr},
        {13, 'W', 70001, false, nullptr},
        {3, 0, 0, false, "   Got 7311-902 FC Switch Trap [Port Bind Violation(3)]\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.specific);
        size_t before = records().size(), files = event_files().size();
        syslog.clear();
        netsnmp_pdu *pdu = ts_v1("1.3.6.1.4.1.289", 6, c.specific);
        // Link events carry five variables in another order than the part failures, so the list
        // has to fit the number. The rows 9, 5 and 3 get the part variables.
        if (c.specific >= 10) {  // link events: port index, name, WWN, switch name, switch id
            ts_add_int(pdu, "1.3.6.1.4.1.289.3.1", 12);
            ts_add_str(pdu, "1.3.6.1.4.1.289.3.2", "p12");
            ts_add_str(pdu, "1.3.6.1.4.1.289.3.3", std::string("\x20\x00\x00\x05", 4));
            ts_add_str(pdu, "1.3.6.1.4.1.289.3.4", "sw");
            ts_add_str(pdu, "1.3.6.1.4.1.289.3.5", std::string("\x10\x00", 2));
        } else {
            add_fru_vars(pdu);
        }
        run(pdu);
        std::vector<QLNEventRecord> recs = records();
        ASSERT_EQ(recs.size() - before, c.type ? 1u : 0u);
        if (c.type) {
            EXPECT_EQ(recs.back().type, c.type);
            EXPECT_EQ(recs.back().id, c.id);
            EXPECT_EQ(recs.back().text, "Switch Alert");
        }
        EXPECT_EQ(event_files().size(), files + (c.file ? 1 : 0));
        if (c.log) {
            ASSERT_EQ(syslog.size(), 1u);
            EXPECT_EQ(syslog[0].text, c.log);
            EXPECT_EQ(syslog[0].priority & LOG_PRIMASK, LOG_INFO);
        }
    }
    std::vector<QLNEventRecord> recs = records();
    // recs[0] belongs to trap 9, the first row, and recs[2] to trap 10, the third. The two dumps
    // differ in layout: a zero byte is "00" in the eight-byte name and "0" in the four-byte one.
    EXPECT_EQ(recs[0].params[0],
              "[7311-902 Event 9 ] [Serial Crossbar] on Switch [sw-9] WWPN [10 00 08 00 88 a0  c 11] in "
              "position [4]");
    EXPECT_EQ(recs[2].params[0],
              "[7311-902 Event: 10 ] Port - Index [12] Name [p12] WWN [20 0 0 5] on Switch - "
              "Name [sw] Id [10 0]");
}

// In a version-2 PDU the uptime and the trap identifier take the first two places, so the trap's
// own values start at the third. The message shows event 0 because the specific number is a field
// of version-1 PDUs.
TEST_F(Classify, McDataVersion2ReadsFromTheThirdVariable) {
    netsnmp_pdu *pdu = ts_v2("1.3.6.1.4.1.289.0.9");
    add_fru_vars(pdu, 17);
    // A wait status holds the exit code in its second byte, so 1 << 8 means the program ended with
    // code 1. The record is still expected.
    run_status = 1 << 8;  // the receiver fails: logged with the trap information
    run(pdu);
    std::vector<QLNEventRecord> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(
        recs[0].params[0],
        "[7311-902 Event 0 ] [fru-unknown] on Switch [sw-9] WWPN [10 00 08 00 88 a0  c 11] in position [4]");
    EXPECT_TRUE(
        logged("Failed to call event receiver, the following trap was not sent as event log: mcData "
               "Switch FRU failed\n"));
    ASSERT_EQ(receiver_calls().size(), 1u);
    EXPECT_NE(
        receiver_calls()[0].event_file.find("harlansd:HARLANSANSwitch_FRUFAIL.DeviceID=\"7311-902-sw-9\"\n"),
        std::string::npos);

    syslog.clear();
    pdu = ts_v2("1.3.6.1.4.1.289.0.5");
    // Trap 5 takes another branch: it is noted in the log as not being a part failure and ends as
    // a 'W' record.
    add_fru_vars(pdu);
    run(pdu);
    ASSERT_FALSE(syslog.empty());
    EXPECT_EQ(syslog[0].text, "Switch Trap 0 v2 - Not fcEosFruFailed \n");
    EXPECT_EQ(records().back().type, 'W');
}

// Without a sixth variable the serial number comes from an snmpget to the sender, run before the
// receiver so that its answer can go into the record and the event file.
TEST_F(Classify, BrocadeAsksTheSwitchForAMissingSerialNumber) {
    ts_set_switch_community("s3cret");
    // The line end of the program's output must not reach the texts: the record shows [SN123].
    run_output = "SN123\n";
    netsnmp_pdu *pdu = ts_v2("1.3.6.1.4.1.1588.2.1.1.1.0.4");
    add_brocade_vars(pdu);
    run(pdu);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"snmpget", "-v", "1", "10.1.2.3", "-Ovq",
                                                       ".1.3.6.1.4.1.1588.2.1.1.1.1.10.0"}));
    // The community travels in a configuration file readable by its owner, and appears neither in
    // the argument list above nor in the logged command below.
    EXPECT_EQ(calls[0].conf, "defCommunity s3cret\n");
    EXPECT_EQ(calls[0].conf_mode, 0600);
    EXPECT_TRUE(logged("processBrocadeEvents - swSsn failed - trying snmpget\n"));
    EXPECT_TRUE(logged("get swSsn : snmpget -v 1 10.1.2.3 -Ovq .1.3.6.1.4.1.1588.2.1.1.1.1.10.0\n"));
    std::vector<QLNEventRecord> recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].type, 'C');
    EXPECT_EQ(recs[0].id, 70003u);
    EXPECT_EQ(recs[0].params[0],
              "[7318-C4M Event 0 ] at Jan 02 for Index [17] Level [2] RepeatCnt [1] Desc [Port 3 offline] "
              "Ssn [SN123]");
    EXPECT_NE(calls[1].event_file.find("DeviceID=\"7318-C4M-SN123\"\n"), std::string::npos);
    EXPECT_NE(
        calls[1].event_file.find("\nDescription=swEventIndex=17; swEventTimeInfo=Jan 02; swEventLevel=2; "
                                 "swEventRepeatCount=1; swEventDescr=Port 3 offline; swSsn=SN123;\n\n"),
        std::string::npos);
    // The private configuration is gone once the query has ended.
    for (const std::string &e : calls[0].env) {
        // The prefix is 13 characters long, so substr(13) is the directory the query was pointed
        // to.
        ASSERT_EQ(e.rfind("SNMPCONFPATH=", 0), 0u);
        EXPECT_NE(access(e.substr(13).c_str(), F_OK), 0);
    }
}

// Three sources in turn: the trap itself with trailing blanks removed, a failed query that leaves
// the number empty, and a query whose answer needs escaping.
TEST_F(Classify, BrocadeSerialNumberFromTheTrapOrNone) {
    netsnmp_pdu *pdu = ts_v2("1.3.6.1.4.1.1588.2.1.1.1.0.4");
    add_brocade_vars(pdu, "SW77  ");
    run(pdu);
    ASSERT_EQ(calls.size(), 1u);  // only the receiver
    EXPECT_NE(records().back().params[0].find("Ssn [SW77]"), std::string::npos);

    calls.clear();
    // Exit code 2 makes the wait status 2 << 8 = 512, the number in the log line. The alert is
    // still recorded, with an empty serial number.
    run_status = 2 << 8;
    pdu = ts_v1("1.3.6.1.4.1.1588", 6, 4);
    add_brocade_vars(pdu);
    run(pdu);
    EXPECT_TRUE(logged("Failed to get snmp value for Switch swSsn 512\n"));
    EXPECT_NE(records().back().params[0].find("Ssn []"), std::string::npos);

    // The switch's answer is outside text as much as the trap's.
    run_status = 0;
    run_output = "SN\x1b[31m9\n";
    pdu = ts_v2("1.3.6.1.4.1.1588.2.1.1.1.0.4");
    add_brocade_vars(pdu);
    run(pdu);
    EXPECT_NE(records().back().params[0].find("Ssn [SN\\x1b[31m9]"), std::string::npos);
}

// The position in messages is the number of variables kept: 0 passes a null list, 1 keeps the
// index and lacks the time text, and 4 lacks the description.
TEST_F(Classify, BrocadeMessagesOfMissingValues) {
    const char *messages[] = {
        "processBrocadeEvents - vars is NULL!!\n", "processBrocadeEvents - swEventTimeInfo failed\n",
        "processBrocadeEvents - swEventLevel failed\n", "processBrocadeEvents - swEventRepeatCount failed\n",
        "processBrocadeEvents -  swEventDescr failed\n"};
    for (int n = 0; n < 5; ++n) {
        syslog.clear();
        netsnmp_pdu *pdu = ts_v1("1.3.6.1.4.1.1588", 6, 4);
        add_brocade_vars(pdu);
        netsnmp_variable_list *cut = nth_var(pdu, n);  // keep the first n variables
        if (n > 0) {
            // Frees the tail first and then ends the list at cut, so the later snmp_free_pdu does
            // not free the same variables again.
            snmp_free_varbind(cut->next_variable);
            cut->next_variable = nullptr;
        }
        // Called directly, without do_internal, so that the list starts at the first of the
        // switch's own values.
        processBrocadeEvents(pdu, out_, n ? pdu->variables : nullptr, 1);
        ASSERT_EQ(syslog.size(), 1u) << n;
        EXPECT_EQ(syslog[0].text, messages[n]);
        snmp_free_pdu(pdu);
    }
    EXPECT_TRUE(records().empty());
}

TEST_F(Classify, ShortAndOddlyTypedPdusAreBoundsChecked) {
    std::vector<netsnmp_pdu *> pdus;
    pdus.push_back(ts_v1(kArrayEnt, 6, 1));  // no variables
    netsnmp_pdu *p = ts_v1("1.3", 6, 1);     // a short enterprise
    add_array_vars(p);
    pdus.push_back(p);
    p = ts_v1("", 6, 9);
    add_fru_vars(p);
    pdus.push_back(p);
    pdus.push_back(ts_v2(nullptr));  // no second variable
    p = ts_v2("1.3");
    add_fru_vars(p);
    pdus.push_back(p);
    p = ts_v2(nullptr);
    ts_add_str(p, "1.3.6.1.6.3.1.1.4.1.0", "1.3.6.1.4.1.289.0.9");  // snmpTrapOID.0 of another type
    add_fru_vars(p);
    pdus.push_back(p);
    pdus.push_back(ts_v2("1.3.6.1.4.1.289.0.9"));  // nothing after the identifier
    // run frees each PDU, so the pointers left in the vector are not used again.
    for (netsnmp_pdu *pdu : pdus) run(pdu);
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(syslog.empty());

    // A 2-byte IpAddress and an INTEGER without a value are mismatches, not reads past the end.
    netsnmp_variable_list var{};
    u_char two[2] = {10, 1};
    var.type = ASN_IPADDRESS;
    var.val.string = two;
    var.val_len = 2;
    char field[TS_FIELD];
    EXPECT_EQ(getValIpAddress(field, &var), -1);
    var.type = ASN_INTEGER;
    var.val.integer = nullptr;
    EXPECT_EQ(getValInteger(field, &var), -1);
    // The two numbers are equal because the type was right: the length of 2 instead of 4 caused
    // the refusal. In the next line it was the missing value.
    EXPECT_TRUE(logged("Wrong vars->type 64 ASN_IPADDRESS 64\n"));
    EXPECT_TRUE(logged("Wrong vars->type 2 ASN_INTEGER 2\n"));
}

// A field holds 255 characters and the terminating zero. An escape that does not fit whole is
// dropped whole, so a field does not end in half an escape.
TEST(ValueReaders, StringsAreEscapedAndCutAtAWholeCharacter) {
    netsnmp_variable_list var{};
    var.type = ASN_OCTET_STR;
    // 253 letters and the two characters of the escaped newline make 255, the most that fits.
    std::string bytes = std::string(253, 'a') + "\n";
    var.val.string = reinterpret_cast<u_char *>(bytes.data());
    var.val_len = bytes.size();
    char field[TS_FIELD];
    ASSERT_EQ(getValStr(field, &var), 0);
    EXPECT_EQ(std::string(field), std::string(253, 'a') + "\\n");  // 255 characters: it fits
    // One letter more: 254 + 2 = 256 would leave no room for the terminator, so the escape goes
    // and the 254 letters stay.
    bytes = std::string(254, 'a') + "\n";
    // Set again after each assignment, because the string may have moved its buffer.
    var.val.string = reinterpret_cast<u_char *>(bytes.data());
    var.val_len = bytes.size();
    ASSERT_EQ(getValStr(field, &var), 0);
    EXPECT_EQ(std::string(field), std::string(254, 'a'));  // no lone backslash at the end
    bytes = std::string(300, 'b');
    var.val.string = reinterpret_cast<u_char *>(bytes.data());
    var.val_len = bytes.size();
    ASSERT_EQ(getValStr(field, &var), 0);
    EXPECT_EQ(std::string(field), std::string(255, 'b'));
    // An empty string without a buffer is a valid value: the answer is 0 and the field is empty,
    // not -1.
    var.val.string = nullptr;
    var.val_len = 0;
    ASSERT_EQ(getValStr(field, &var), 0);
    EXPECT_STREQ(field, "");
}

// Each byte is followed by a blank, so a dump ends in one until it is trimmed. Bytes after the
// eighth are printed without padding: 0a 00 ff gives "a 0 ff ".
TEST(ValueReaders, HexDumpAndTrailingBlanks) {
    netsnmp_variable_list var{};
    std::string bytes("\x10\x00\x08\x00\x88\xa0\x0c\x11\x0a\x00\xff", 11);
    var.type = ASN_OCTET_STR;
    var.val.string = reinterpret_cast<u_char *>(bytes.data());
    var.val_len = 8;
    char field[TS_FIELD];
    ASSERT_EQ(getValOctetStr(field, &var), 0);
    EXPECT_STREQ(field, "10 00 08 00 88 a0  c 11 ");
    eliminate_multiple_spaces_from_eos(field);
    EXPECT_STREQ(field, "10 00 08 00 88 a0  c 11");
    var.val_len = 11;
    getValOctetStr(field, &var);
    EXPECT_STREQ(field, "10 00 08 00 88 a0  c 11 a 0 ff ");
    // 300 bytes need at least two characters each, 600 in all, so the dump must stop at the 255
    // characters a field can hold.
    std::string big(300, '\x01');
    var.val.string = reinterpret_cast<u_char *>(big.data());
    var.val_len = big.size();
    getValOctetStr(field, &var);
    EXPECT_EQ(strlen(field), 255u);
    var.type = ASN_INTEGER;
    EXPECT_EQ(getValOctetStr(field, &var), -1);

    // An empty text must not be read before its start, and a blank between words stays: "a b   "
    // becomes "a b".
    char empty[4] = "", blanks[8] = "a b   ";
    eliminate_multiple_spaces_from_eos(empty);
    eliminate_multiple_spaces_from_eos(blanks);
    EXPECT_STREQ(empty, "");
    EXPECT_STREQ(blanks, "a b");
}

// Looks up the first and last entry of each table and the numbers just outside them. Codes come
// from the network, so a value outside must give the fallback text and not index past the table.
TEST(DescriptionTables, EdgesOfEachTable) {
    EXPECT_STREQ(trap_description(0), "Cold Start");
    EXPECT_STREQ(trap_description(6), "Enterprise Specific");
    EXPECT_STREQ(trap_description(7), "Unknown Type");
    EXPECT_STREQ(trap_description(-1), "Unknown Type");
    EXPECT_STREQ(mcData_trap_descr(0), "Unknown Type");
    EXPECT_STREQ(mcData_trap_descr(1), "Port Op State Change");
    EXPECT_STREQ(mcData_trap_descr(15), "Link Added");
    EXPECT_STREQ(mcData_trap_descr(16), "Unknown Type");
    EXPECT_STREQ(fcEosFruCode2Str(0), "fru-unknown");
    EXPECT_STREQ(fcEosFruCode2Str(1), "Backplane");
    EXPECT_STREQ(fcEosFruCode2Str(16), "F-Port, internal, 1 Gig");
    EXPECT_STREQ(fcEosFruCode2Str(17), "fru-unknown");
}

}  // namespace
