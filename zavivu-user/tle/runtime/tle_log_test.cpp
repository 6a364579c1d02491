// Trace messages, hex dumps (against a golden file typed from the dump's description), event records
// (read back with the event log's independent reader) and opcode names.
#include "tle_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnlog.h"

namespace {

// The trace's lines with their time, thread and severity prefix taken off.
std::vector<std::string> trace_texts() {
    // The file is read afresh on each call, so the result holds whatever has been traced up to
    // that moment.
    std::vector<std::string> out;
    std::string all = bvtest_read_file(tlog_path());
    size_t at = 0;
    while (at < all.size()) {
        size_t nl = all.find('\n', at);
        // A last line without a newline still counts: it runs to the end of the file, and the step
        // past it ends the loop.
        if (nl == std::string::npos) nl = all.size();
        std::string line = all.substr(at, nl - at);
        // The first "] " closes the prefix, so a dump's own "[BIG] " label later in the line stays
        // in the text. A line without one, such as a row inside a dump, is kept whole.
        size_t p = line.find("] ");
        out.push_back(p == std::string::npos ? line : line.substr(p + 2 + 4));  // "NTC " or "ERR "
        at = nl + 1;
    }
    return out;
}

// Matches a whole line, not a part of one, so a cut or extended message does not count as traced.
bool traced(const std::string &text) {
    for (const std::string &t : trace_texts())
        if (t == text) return true;
    return false;
}

// Turns debugging on for one scope. The destructor sets 0 rather than the earlier value, so these
// must not be nested; the reset keeps the global flag from leaking into the next test.
struct Debug {
    explicit Debug(uint8_t v) { gbEnableDebug = v; }
    ~Debug() { gbEnableDebug = 0; }
};

TEST(tle_log, FilterKeepsOnlyTleMessagesWhileDebuggingIsOff) {
    BvTestSysroot root;
    EXPECT_EQ(gbEnableDebug.load(), 0);
    int dev = 7;
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: x");
    // The filter looks at the format before expansion, and this one lacks the "TLE_" tag.
    TLEDebugMsg(__FILE__, __LINE__, "CmdQ %p for dev %d added successfully to Btree",
                static_cast<void *>(&dev), dev);
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: failed %d [%s]", 5, "why");
    uint8_t b[4] = {1, 2, 3, 4};
    TLEHexDump("OFF", b, 4);
    EXPECT_TRUE(traced("TLE_INFO: x"));
    EXPECT_TRUE(traced("TLE_ERROR: failed 5 [why]"));
    // Searches the raw file for fragments, because the dropped message holds an address and a dump
    // would span several lines.
    std::string all = bvtest_read_file(tlog_path());
    EXPECT_EQ(all.find("added successfully"), std::string::npos);
    EXPECT_EQ(all.find("hexdump"), std::string::npos);

    Debug on(1);
    TLEDebugMsg(__FILE__, __LINE__, "CmdQ for device %d added to btree", dev);
    EXPECT_TRUE(traced("CmdQ for device 7 added to btree"));
}

TEST(tle_log, LongMessageIsCutToTheBufferAndEndsWhereItWasCut) {
    BvTestSysroot root;
    std::string body(1000, 'a');
    // Expands to 10 + 1000 + 5 = 1015 characters; the 510 kept are the tag and 500 letters, so
    // "|tail" is lost.
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: %s|tail", body.c_str());
    TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: next");
    std::vector<std::string> t = trace_texts();
    // Exactly two lines show that the cut message kept its newline and did not run into the next
    // one.
    ASSERT_EQ(t.size(), 2u);
    // 512 bytes: 510 characters, the newline and the terminator.
    EXPECT_EQ(t[0], ("TLE_INFO: " + body).substr(0, 510));
    EXPECT_EQ(t[1], "TLE_INFO: next");
}

TEST(tle_log, HexDumpsMatchTheGoldenFile) {
    BvTestSysroot root;
    Debug on(1);
    // 17 bytes spill one byte into a second row at offset 0010; 5000 exceed the 1024-byte limit,
    // so 64 rows follow a header that still says 5000.
    std::vector<uint8_t> seq17(17), big(5000);
    for (int i = 0; i < 17; ++i) seq17[i] = uint8_t(i);
    for (int i = 0; i < 5000; ++i) big[i] = uint8_t(i);
    // Both edges of the range shown as characters: 0x1F and 0x80 become dots, while 0x20 and 0x7F
    // are written as they are.
    uint8_t chars[4] = {0x1F, 0x20, 0x7F, 0x80};
    TLEHexDump("ZERO", big.data(), 0);
    TLEHexDump(nullptr, seq17.data(), 17);
    TLEHexDump("BIG", big.data(), 5000);
    TLEHexDump("CHARS", chars, 4);

    std::string got;
    // The buffer address differs from run to run, so it is replaced before the comparison.
    std::regex addr("Buff - [^,]*,");
    for (const std::string &t : trace_texts()) got += std::regex_replace(t, addr, "Buff - <p>,") + "\n";
    std::string golden =
        bvtest_read_file(bvtest_source_dir() + "/zavivu-user/tle/runtime/testdata/hexdump.golden");
    // Without this, an empty golden text would match an empty trace.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(got, golden);
}

TEST(tle_log, EventsAreReadBackWithTheirParameters) {
    BvTestSysroot root;
    Debug on(1);
    // No "$" in the expanded format means no parameters.
    Log('I', 40000, "TLE Started", " ");
    Log('E', 40069, "cannot expand tape", "$%d$%d", 12, 7);
    Log('W', 40089, "Tape %1 full", "$%d$%s", 12, "A1");
    Log('I', 40001, "nine", "$1$2$3$4$5$6$7$8$9");
    Log('I', 40002, "lead", "x$a");

    std::string out =
        bvtest_run("python3 " + bvtest_source_dir() + "/tests/evlog/evlog_read.py " + QLNEventLogPath());
    std::string src = bvtest_hex(std::string("DIVOZA_ZAZE"));
    // Builds the line expected from the reader: process id, type, category 0, id, source, text,
    // parameter count, then the parameters. Texts are in hex, so their content cannot be mistaken
    // for a separator.
    auto rec = [&](const char *type, int id, const std::string &text, std::vector<std::string> params) {
        std::string s = std::to_string(getpid()) + "|" + type + "|0|" + std::to_string(id) + "|" + src + "|" +
                        bvtest_hex(text) + "|" + std::to_string(params.size());
        for (const std::string &p : params) s += "|" + bvtest_hex(p);
        return s + "\n";
    };
    // Comparing the whole output also checks the order of the events and that no others were
    // recorded.
    EXPECT_EQ(out, rec("I", 40000, "TLE Started", {}) + rec("E", 40069, "cannot expand tape", {"12", "7"}) +
                       rec("W", 40089, "Tape %1 full", {"12", "A1"}) +
                       rec("I", 40001, "nine", {"1", "2", "3", "4", "5", "6", "7", "8"}) +
                       rec("I", 40002, "lead", {"a"}));
    // The text goes to the trace as it stands, never read as a format.
    EXPECT_TRUE(traced("Tape %1 full"));
}

TEST(tle_log, EventTextIsFilteredAsTextNotAsAFormat) {
    BvTestSysroot root;
    // Used as a format, this text would fetch arguments that were never passed, and %n would write
    // through one of them.
    Log('E', 40003, "TLE_ERROR: %s%n stays %d", " ");
    Log('I', 40000, "TLE Started", " ");
    EXPECT_TRUE(traced("TLE_ERROR: %s%n stays %d"));
    // "TLE Started" has a space where the tag needs an underscore, so it is not traced while
    // debugging is off.
    EXPECT_EQ(bvtest_read_file(tlog_path()).find("TLE Started"), std::string::npos);
}

TEST(tle_log, OpcodeNames) {
    struct Case {
        uint8_t op;
        const char *name;
    } cases[] = {
        {0x00, "TESTUNITREADY"},
        {0x01, "REWIND/REZEROUNIT"},
        {0x03, "REQUESTSENSE"},
        {0x05, "READBLOCKLIMITS"},
        {0x07, "INITELESTATUS"},
        {0x08, "READ"},
        {0x0A, "WRITE"},
        {0x10, "WRITEFILEMARKS"},
        {0x11, "SPACE"},
        {0x12, "INQUIRY"},
        {0x13, "VERIFY"},
        {0x15, "MODESELECT6"},
        {0x16, "RESERVEUNIT6"},
        {0x17, "RELEASEUNIT6"},
        {0x19, "ERASE"},
        {0x1A, "MODESENSE6"},
        {0x1B, "LOADUNLOAD"},
        {0x1C, "RECEIVEDIAGRESULTS"},
        {0x1D, "SENDDIAGNOSTIC"},
        {0x1E, "PREVENTALLOWMEDREMOVAL"},
        {0x2B, "LOCATE/POSITIONTOELE"},
        {0x34, "READPOSITION"},
        {0x3B, "WRITEBUFFER"},
        {0x3C, "READBUFFER"},
        {0x44, "REPORTDENSITYSUPPORT"},
        {0x4C, "LOGSELECT"},
        {0x4D, "LOGSENSE"},
        {0x55, "MODESELECT10"},
        {0x56, "RESERVEUNIT10"},
        {0x57, "RELEASEUNIT10"},
        {0x5A, "MODESENSE10"},
        {0x5E, "RESERVE_IN_PER"},
        {0x5F, "RESERVE_OUT_PER"},
        {0xA0, "REPORTLUNS"},
        {0xA3, "REPORT_DEVICE_IDENTIFIER"},
        {0xA4, "SET_DEVICE_IDENTIFIER"},
        {0xA5, "MOVEMEDIUM"},
        {0xB5, "REQUESTVOLELEADDRESS"},
        {0xB6, "SENDVOLUMETAG"},
        {0xB8, "READELESTATUS"},
        {0xC0, "DISPLAYMESSAGE"},
        {0xE7, "INITELESTATUSWITHRANGE"},
        {0xFF, "Uknown-ffh"},
        {0x02, "Uknown-2h"},
        {0xC1, "Uknown-c1h"},
    };
    // The cast prints the code as a number; a uint8_t would be streamed as a character.
    for (const Case &c : cases) EXPECT_STREQ(GetSCSICmdText(c.op), c.name) << int(c.op);

    // Each thread's unknown name stays valid until that thread asks for another.
    const char *mine = GetSCSICmdText(0xFE);
    std::string other;
    // The name is copied into a string inside the thread, since its thread-local buffer ends with
    // the thread.
    std::thread t([&] { other = GetSCSICmdText(0xFD); });
    t.join();
    // With one buffer for all threads, this pointer would now read "Uknown-fdh".
    EXPECT_STREQ(mine, "Uknown-feh");
    EXPECT_EQ(other, "Uknown-fdh");
}

}  // namespace
