// Every distinct sense the bridge logged while the host tools ran (the sgbridge_tools runs) and every
// expected sense the emulation's tests keep under tests/tle/sense/ decode with sg_decode_sense to their
// key and a named additional sense; every logged CDB decodes to a named command.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>

#include "bv_hex.h"
#include "bvtest_scsi.h"
#include "bvtest_util.h"

namespace {

const char *const kKeys[16] = {"No Sense",       "Recovered Error", "Not Ready",      "Medium Error",
                               "Hardware Error", "Illegal Request", "Unit Attention", "Data Protect",
                               "Blank Check",    "Vendor specific", "Copy Aborted",   "Aborted Command",
                               "Equal",          "Volume overflow", "Miscompare",     "Completed"};

// The bytes of hex text with blanks and line feeds between the digits; empty when it is not hex.
std::vector<uint8_t> unhex(const std::string &text) {
    std::string digits;
    for (char c : text)
        if (!isspace((unsigned char)c)) digits += c;
    std::vector<uint8_t> b(digits.size() / 2);
    if (!bv_hex_decode(digits, b.data(), b.size())) b.clear();
    return b;
}

// "key=value" of one log line.
std::string field(const std::string &line, const std::string &key) {
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

bool bad_words(const std::string &text) {
    std::string t;
    for (char c : text) t += char(tolower((unsigned char)c));
    return t.find("unknown") != std::string::npos || t.find("reserved") != std::string::npos ||
           t.find("short") != std::string::npos || t.find("vendor specific") != std::string::npos ||
           t.find("truncated") != std::string::npos;
}

// Two answers carry codes without a name of their own: SCSI execution refuses a write-class command
// of a client without write access with 7/27h/82h (write protected, a vendor qualifier), and the
// library's failed direct-access import gives the import's own result as ASC and ASCQ under HARDWARE
// ERROR.
bool named_or_expected(const std::string &text, const std::vector<uint8_t> &s) {
    if (text.find("Additional sense: ") != std::string::npos && !bad_words(text)) return true;
    uint8_t key = s[2] & 0x0F;
    if (key == 7 && s[12] == 0x27 && s[13] == 0x82) return true;
    return key == 4 && s[12] == 0x00 && (s[13] == 0x6A || s[13] == 0x77);
}

void check_sense(const std::string &where, const std::vector<uint8_t> &s) {
    ASSERT_GE(s.size(), 14u) << where;
    std::string text = bvtest_sense_text(s.data(), s.size());
    EXPECT_NE(std::string::npos, text.find(std::string("Sense key: ") + kKeys[s[2] & 0x0F])) << where << "\n"
                                                                                             << text;
    EXPECT_TRUE(named_or_expected(text, s)) << where << "\n" << text;
}

TEST(SenseCorpus, EverySenseAndCdbOfTheToolRunsDecodes) {
    std::set<std::string> senses, cdbs;
    size_t lines = 0;
    for (const char *log : {SGB_LOG_CHANNEL, SGB_LOG_ISCSI}) {
        std::ifstream in(log);
        ASSERT_TRUE(in.good()) << log << " (written by the sgbridge_tools runs)";
        std::string line;
        while (std::getline(in, line)) {
            ++lines;
            std::string s = field(line, "sense"), c = field(line, "cdb");
            if (!s.empty()) senses.insert(s);
            if (!c.empty()) cdbs.insert(c);
        }
    }
    EXPECT_GT(lines, 100u);
    EXPECT_GT(senses.size(), 5u);
    for (const std::string &s : senses) check_sense("logged " + s, unhex(s));
    for (const std::string &c : cdbs) {
        std::vector<uint8_t> b = unhex(c);
        EXPECT_FALSE(b.empty()) << c;
        std::string cmd = "sg_decode_sense --cdb";
        for (uint8_t x : b) cmd += " " + bvtest_hex(&x, 1);
        int rc = 0;
        std::string text = bvtest_run(cmd, &rc);
        EXPECT_EQ(0, rc) << c << "\n" << text;
        EXPECT_FALSE(text.empty() || bad_words(text)) << c << "\n" << text;
    }
}

TEST(SenseCorpus, EveryKeptSenseOfTheEmulationDecodes) {
    DIR *d = opendir(SGB_SENSE_DIR);
    ASSERT_NE(nullptr, d);
    int files = 0;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.size() < 5 || name.substr(name.size() - 4) != ".hex") continue;
        std::ifstream in(std::string(SGB_SENSE_DIR) + "/" + name);
        std::stringstream ss;
        ss << in.rdbuf();
        check_sense(name, unhex(ss.str()));
        ++files;
    }
    closedir(d);
    EXPECT_GT(files, 10);
}

}  // namespace
