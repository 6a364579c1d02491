/*
 * Exercises what happens after a trap becomes an alert: event-log records, the level table, the
 * call-home report, the event file and the eventreceiver run on it. The fixture supplies a scratch
 * root, a clock the tests can move, captured syslog lines and captured receiver runs in calls.
 * Tests steer those runs through run_status, the status a started run reports, and
 * run_fail_starts, the number of starts that fail first. Expected strings are compared whole, so a
 * change to any wording, field order or size limit shows up here.
 */
#include "ts_alert.h"

#include <sys/stat.h>
#include <syslog.h>
#include <thread>

#include "bv_sysroot.h"
#include "ts_testutil.h"

namespace {

class Alert : public TsTest {};

TEST_F(Alert, LevelGivesTypeAndId) {
    // A type of 0 marks the cases that must leave no record: levels outside 1 to 3, and a kind
    // that is neither the array nor the switch one.
    struct Case {
        const char *kind;
        int level;
        char type;
        unsigned long id;
    } cases[] = {
        {TS_KIND_ARRAY, 1, 'C', 11787},  {TS_KIND_ARRAY, 2, 'W', 11785},  {TS_KIND_ARRAY, 3, 'I', 11784},
        {TS_KIND_SWITCH, 1, 'C', 70003}, {TS_KIND_SWITCH, 2, 'W', 70001}, {TS_KIND_SWITCH, 3, 'I', 70000},
        {TS_KIND_ARRAY, 0, 0, 0},        {TS_KIND_ARRAY, -1, 0, 0},       {TS_KIND_SWITCH, 4, 0, 0},
        {"Other Alert", 1, 0, 0},
    };
    for (const Case &c : cases) {
        // Records pile up over the cases, so each case is judged by the growth and not by the
        // total.
        size_t before = records().size();
        sendQLNEvent("the text", c.level, c.kind);
        std::vector<QLNEventRecord> recs = records();
        ASSERT_EQ(recs.size() - before, c.type ? 1u : 0u) << c.kind << " " << c.level;
        if (!c.type) continue;
        EXPECT_EQ(recs.back().type, c.type);
        EXPECT_EQ(recs.back().id, c.id);
        EXPECT_EQ(recs.back().source, "");
        EXPECT_EQ(recs.back().category, 0);
        // The kind becomes the record's text, while the alert sentence travels as its single
        // parameter.
        EXPECT_EQ(recs.back().text, c.kind);
        EXPECT_EQ(recs.back().params, std::vector<std::string>{"the text"});
    }
}

TEST_F(Alert, LevelTableIsASubstringMatchOnPieces) {
    std::string table = home() + "/etc/critevnt.xml";
    // The third entry is indented by 100 spaces and has its code before its level, so the lookup
    // may rely neither on short lines nor on attribute order.
    bvtest_write_file(
        table, "<events>\n  <event level=\"2\" code=\"6200\"/>\n  <event code=\"7300\" level=\"x\"/>\n" +
                   std::string(100, ' ') + "8800 level=\"3\"\n</events>\n");
    struct Case {
        const char *code;
        int level;
    } cases[] = {{"6200", 2}, {"620", 2}, {"20", 2}, {"7300", 0}, {"4711", 1}, {"", 0}, {"8800", 3}};
    // Pieces match too: "620" and "20" both occur in 6200 and give its level 2. A level that is no
    // number gives 0, an absent code such as 4711 gives 1, and an empty code gives 0.
    for (const Case &c : cases)
        EXPECT_EQ(simple_event_parse_for_level(table.c_str(), c.code), c.level) << c.code;
    // A table that cannot be opened gives -1, distinct from the 1 for a code that is not listed.
    EXPECT_EQ(simple_event_parse_for_level((table + ".missing").c_str(), "6200"), -1);
    EXPECT_EQ(ts_alert_level_path(), table);
}

TEST_F(Alert, ReportIsPrivateAndRestartsOnlyAbove102400Bytes) {
    std::string path = ts_report_path();
    // The 300-character label is cut to 206: 14 characters before it, 206 of label and 34 after
    // it, counting both line ends, make the 254.
    ASSERT_EQ(create_report_for_call_home("t", std::string(300, 'L').c_str()), 0);
    std::string got = bvtest_read_file(path);
    // The header is cut at 254 characters in its label, never in its own line ends.
    EXPECT_EQ(got, "**** WARNING: " + std::string(206, 'L') + " reported a critical error. ****\n\nt\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(path.substr(0, path.rfind('/')).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // One size on each side of the limit: at 102400 bytes the entry is appended to the old
    // content, at 102401 the old content is dropped and the entry stands alone.
    for (size_t size : {size_t(102400), size_t(102401)}) {
        SCOPED_TRACE(size);
        bvtest_write_file(path, std::string(size, 'o'));
        ASSERT_EQ(create_report_for_call_home("text\n", "lbl"), 0);
        std::string entry = "**** WARNING: lbl reported a critical error. ****\n\ntext\n\n";
        EXPECT_EQ(bvtest_read_file(path), size == 102400 ? std::string(size, 'o') + entry : entry);
    }
}

TEST_F(Alert, ReportRetriesOnceTwoSecondsLater) {
    std::string path = ts_report_path();
    bv_mkparents(path);
    symlink("/nonexistent-target", path.c_str());  // never followed
    int rc = 1;
    // The call sleeps on the test clock between its two tries, so it needs its own thread while
    // this one moves the time.
    std::thread t([&] { rc = create_report_for_call_home("t", "l"); });
    // The clock may move only once the thread is waiting on it; advanced earlier, the two seconds
    // would be counted from a later start and the join would hang.
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    // One microsecond short of two seconds must leave the sleeper waiting; the next microsecond
    // releases it.
    clock_.advance_us(1999999);
    EXPECT_EQ(clock_.waiters(), 1u);
    clock_.advance_us(1);
    t.join();
    // The thread writes rc, so it is read only after the join.
    EXPECT_EQ(rc, -1);
    EXPECT_NE(access("/nonexistent-target", F_OK), 0);
}

TEST_F(Alert, EventFileNamesSkipTakenOnesAndNeverFollowLinks) {
    // The name holds the test clock's second, 1700000000, and a counter from 0 that moves on when
    // a name is taken.
    std::string first = root_.sub("/tmp/marlow-eventlog-1700000000-0");
    bvtest_write_file(first, "taken");
    char name[512];
    FILE *f = openUniqueTovarEventFile(name, sizeof name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::string(name), root_.sub("/tmp/marlow-eventlog-1700000000-1"));
    closeTovarEventFile(&f);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(bvtest_read_file(first), "taken");

    // Both names are freed so that the second round starts at 0 again, this time with a link in
    // that place.
    unlink(first.c_str());
    unlink(name);
    std::string target = root_.sub("/victim");
    bvtest_write_file(target, "keep");
    symlink(target.c_str(), first.c_str());
    f = openUniqueTovarEventFile(name, sizeof name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(writeTovarEventEntry(f, "Key", "value"), 0);
    closeTovarEventFile(&f);
    EXPECT_EQ(std::string(name), root_.sub("/tmp/marlow-eventlog-1700000000-1"));
    EXPECT_EQ(bvtest_read_file(target), "keep");
    struct stat st;
    // lstat looks at the entry itself, so a link could not pass here with the mode of its target.
    ASSERT_EQ(lstat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(closeTovarEventFile(nullptr), -1);
}

TEST_F(Alert, MissingTmpIsMadeForEveryone) {
    // rmdir removes only empty directories, so the inner one has to go before /tmp.
    rmdir(root_.sub("/tmp/.bv").c_str());
    ASSERT_EQ(rmdir(root_.sub("/tmp").c_str()), 0);
    char name[512];
    FILE *f = openUniqueTovarEventFile(name, sizeof name);
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct stat st;
    ASSERT_EQ(stat(root_.sub("/tmp").c_str(), &st), 0);
    // The mask takes in the sticky bit: anyone may create files there, but not delete those of
    // others.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST_F(Alert, EntryLinesStayWhole) {
    FILE *f = tmpfile();
    // Line ends inside the value become the two characters \n or \r, so no forged SystemName line
    // appears. The one at the very end is kept and, with the writer's own, leaves an empty line.
    EXPECT_EQ(writeTovarEventEntry(f, "Description", "a\nSystemName=forged\r; end;\n"), 0);
    // The long entry is cut to 1023 characters: 5 for "Long=", 1017 of value and the line end,
    // which survives the cut.
    EXPECT_EQ(writeTovarEventEntry(f, "Long", std::string(2000, 'x').c_str()), 0);
    rewind(f);
    char buf[4096] = "";
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buf, n),
              "Description=a\\nSystemName=forged\\r; end;\n\nLong=" + std::string(1017, 'x') + "\n");
    EXPECT_EQ(writeTovarEventEntry(nullptr, "K", "v"), -1);
    EXPECT_TRUE(logged("writeTovarEventEntry invalid fd (nil) var K=v\n"));
}

TEST(EscapeText, ControlAndHighBytesAndNeverHalfAnEscape) {
    // The input is a std::string because one case holds a zero byte, which would end a plain C
    // string.
    struct Case {
        std::string in;
        size_t size;
        const char *out;
    } cases[] = {
        {"plain text and a \\ stay", 256, "plain text and a \\ stay"},
        {"\xc3\xa9 \x80\xff", 256, "\\xc3\\xa9 \\x80\\xff"},  // bytes from 80h up, whatever they encode
        {"a\nb\rc\td", 256, "a\\nb\\rc\\td"},
        {std::string("\x00\x01\x1b\x1f \x7f~", 7), 256, "\\x00\\x01\\x1b\\x1f \\x7f~"},
        {"\n**** WARNING: forged", 256, "\\n**** WARNING: forged"},
        {"ab\x01", 6, "ab"},       // "\x01" does not fit in the three characters left
        {"ab\x01", 7, "ab\\x01"},  // it does now
        {"abc\n", 5, "abc"},
        {"abc", 1, ""},
    };
    for (const Case &c : cases) {
        char out[256];
        // The size counts the terminator. "ab" and a four-character escape need 2 + 4 + 1 = 7, so
        // at 6 the escape is left out whole; "abc" with \n needs 6, so at 5 it ends after "abc".
        size_t n = ts_escape_text(c.in.data(), c.in.size(), out, c.size);
        EXPECT_STREQ(out, c.out) << c.in;
        EXPECT_EQ(n, strlen(c.out));
    }
    char out[4] = "xyz";
    // A null source gives an empty, terminated result even with a length of 5, so the old "xyz"
    // must be gone.
    EXPECT_EQ(ts_escape_text(nullptr, 5, out, sizeof out), 0u);
    EXPECT_STREQ(out, "");
}

TEST_F(Alert, EventTimeIsUtcWhateverTheZone) {
    // In Paris the test clock's time is 23:13:20, one hour ahead of the expected 22:13:20, so a
    // local conversion would be noticed.
    setenv("TZ", "Europe/Paris", 1);
    tzset();
    char buf[64];
    EXPECT_EQ(getEventTime(buf, sizeof buf), 0);
    // The zone belongs to the whole process, so it is put back before anything else is checked.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_STREQ(buf, "20231114221320000000+0");
    EXPECT_EQ(getEventTime(buf, 0), -1);
    EXPECT_TRUE(logged("Invalid args txTime = NULL or size 0\n"));
    // Nine bytes hold the eight digits of the date and the terminator; the cut result still counts
    // as a success.
    EXPECT_EQ(getEventTime(buf, 9), 0);
    EXPECT_STREQ(buf, "20231114");
}

TEST_F(Alert, UserWithoutPasswordEntryStopsTheFileAfterFiveLines) {
    // The user id is meant to have no password entry, which makes the user lookup answer -2 and
    // ends the entries where the user would come.
    ts_set_uid_source([]() -> uid_t { return 4000000; });
    char user[16];
    EXPECT_EQ(getloggedonUser(user, sizeof user), -2);
    EXPECT_EQ(getloggedonUser(nullptr, 8), -1);
    ts_forward_alert("harlansd:HARLANVarnel_event", "lbl", "d;\n", "info");
    std::vector<std::string> files = event_files();
    ASSERT_EQ(files.size(), 1u);
    char host[256];
    gethostname(host, sizeof host);
    EXPECT_EQ(bvtest_read_file(files[0]),
              "IndicationIdentifier=MarlowTape_Alert\nSystemName=" + std::string(host) +
                  "\nAlertType=5\nPerceivedSeverity=5\nTrending=1\n");
    EXPECT_TRUE(
        logged("Failed to  write event log entry, trap conversion to event log file was aborted (io error = "
               "-2\n)"));
    // The cut-off file stays on disk, but the receiver is not started for it.
    EXPECT_TRUE(calls.empty());
}

// The label sits between double quotes in the event file's EventID: a quote or a backslash in it is
// escaped, so the field ends where the writer ended it.
TEST_F(Alert, QuotesAndBackslashesOfTheLabelAreEscapedInTheEventId) {
    struct Case {
        const char *label, *shown;
    } cases[] = {
        {"plain", "plain"},
        {"a\"b", "a\\\"b"},
        {"tail\\", "tail\\\\"},
        {"x\\\"; DeviceID=\"y", "x\\\\\\\"; DeviceID=\\\"y"},
    };
    for (const Case &c : cases) {
        // Files of earlier cases are removed first, so the single file found belongs to this
        // label.
        for (const std::string &f : event_files()) unlink(f.c_str());
        ts_forward_alert("harlansd:HARLANVarnel_event", c.label, "d", "info");
        std::vector<std::string> files = event_files();
        ASSERT_EQ(files.size(), 1u) << c.label;
        // The pattern includes the closing quote and the line end, so it matches only if the field
        // stops right after the escaped label.
        EXPECT_NE(bvtest_read_file(files[0]).find(".DeviceID=\"" + std::string(c.shown) + "\"\n"),
                  std::string::npos)
            << c.label << "\n"
            << bvtest_read_file(files[0]);
    }
}

TEST_F(Alert, ReceiverGetsTheFileAndTheProductHome) {
    ts_forward_alert("harlansd:HARLANVarnel_event", "lbl", "d;\n", "info");
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> files = event_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"eventreceiver", files[0], "--no_event"}));
    EXPECT_TRUE(calls[0].env.empty());  // BVHOME is set already and passes on

    unsetenv("BVHOME");
    EXPECT_EQ(callEventReceiver(files[0].c_str(), nullptr), 0);
    EXPECT_EQ(calls[1].env, std::vector<std::string>{"BVHOME=" + root_.sub("/usr/local/brevan")});
    // 1 << 8 is the wait status of a child that exited with code 1; it comes back unchanged.
    run_status = 1 << 8;
    EXPECT_EQ(callEventReceiver(files[0].c_str(), nullptr), 1 << 8);
    // The call gave no trap text, so the message carries a fixed phrase in its place.
    EXPECT_TRUE(
        logged("Failed to call event receiver, the following trap was not sent as event log: trap "
               "information is not available\n"));
    EXPECT_EQ(callEventReceiver(nullptr, "x"), -1);
}

TEST_F(Alert, ReceiverThatCannotStartNowWaitsItsTurn) {
    const std::string later =
        "Cannot start eventreceiver now (fork: Resource temporarily unavailable); it is started again "
        "later\n";
    run_fail_starts = 1;
    EXPECT_EQ(callEventReceiver("/f1", "one"), TS_RUN_QUEUED);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(logged(later));
    run_fail_starts = 1;  // the waiting one still cannot start, so the next goes behind it
    EXPECT_EQ(callEventReceiver("/f2", "two"), TS_RUN_QUEUED);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(ts_deferred_count(), 2u);
    // One pass starts both, oldest first, and leaves none waiting.
    EXPECT_EQ(ts_run_deferred(), 0u);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argv, (std::vector<std::string>{"eventreceiver", "/f1", "--no_event"}));
    EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"eventreceiver", "/f2", "--no_event"}));
    // Being queued is not yet a failure, so neither call may have been logged as one.
    for (const TsSyslogLine &l : syslog)
        EXPECT_EQ(l.text.find("Failed to call event receiver"), std::string::npos);

    // A receiver that started and failed is not run again; one still waiting at the stop is given up.
    // Both are logged as the failure they are.
    run_status = 1 << 8;
    EXPECT_EQ(callEventReceiver("/f3", "three"), 1 << 8);
    EXPECT_TRUE(
        logged("Failed to call event receiver, the following trap was not sent as event log: three\n"));
    run_status = 0;
    run_fail_starts = 1;
    EXPECT_EQ(callEventReceiver("/f4", "four"), TS_RUN_QUEUED);
    ts_give_up_deferred();
    EXPECT_EQ(ts_deferred_count(), 0u);
    EXPECT_TRUE(
        logged("Failed to call event receiver, the following trap was not sent as event log: four\n"));
    // Three runs in all, /f1, /f2 and /f3: giving up /f4 must not start it.
    EXPECT_EQ(calls.size(), 3u);

    // The queue is bounded: past it a call is given up at once.
    run_fail_starts = TS_DEFERRED_MAX * 2 + 10;
    // The count set above outlasts the loop and the call after it, even if each call used up two
    // failing starts.
    for (int i = 0; i < TS_DEFERRED_MAX; ++i) ASSERT_EQ(callEventReceiver("/f", "queued"), TS_RUN_QUEUED);
    EXPECT_EQ(callEventReceiver("/f", "overflow"), -1);
    EXPECT_TRUE(
        logged("Failed to call event receiver, the following trap was not sent as event log: overflow\n"));
    // The refused call has not pushed out one that was already waiting.
    EXPECT_EQ(ts_deferred_count(), size_t(TS_DEFERRED_MAX));
}

}  // namespace
