// Hostile and malformed documents are refused with one trace line naming the source, the line and the
// reason, without writing anything; configurations that would not read back are refused by the
// writer, which leaves the old file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml_fixture.h"
#include "qlnxml_internal.h"
#include "qxutil.h"

using namespace qlnxml;
using namespace qlnxml_test;

namespace {

// A count of zero or less gives an empty string. The depth row calls it with 39 twice, once for
// the opening tags and once for the closing ones, so the tags balance and only the depth is at
// fault.
std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The attrs text is pasted straight after the name attribute, so it must bring its own leading
// space, as in " port=\"0x10\"". It must not repeat version or name, since a doubled attribute is
// not well-formed XML and would be refused for that instead of the fault under test.
std::string tessel(const std::string &inner, const std::string &attrs = "") {
    return "<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"srv\"" + attrs + ">\n" + inner +
           "</Tessel>\n";
}

// The extra text again needs a leading space: vdev(1, " parent=\"9\"") gives <VirtualDev id="1"
// type="1" parent="9"/>.
std::string vdev(int id, const std::string &more = "") {
    return "<VirtualDev id=\"" + std::to_string(id) + "\" type=\"1\"" + more + "/>";
}

// One row of the refusal table. The text is a std::string because many rows are assembled at run
// time, while the two labels are literals.
struct BadDoc {
    const char *what;
    std::string text;
    const char *reason;  // in the trace line
    bool schemaRefuses;  // xmllint with the schema refuses it as well
};

// Builds the table afresh on each call. Rows marked false for the schema have a fault that the
// test does not ask xmllint to find, such as a reference to a device that is not listed or a text
// given in both forms.
std::vector<BadDoc> badDocuments() {
    // Used only for the truncated row. The text is 150 bytes long, so the cut at 75 falls inside
    // the first VirtualDev tag, after "<Virtual".
    std::string valid = tessel("<VirtualDevs>" + vdev(1) + vdev(2) + "</VirtualDevs>\n");
    // Most numeric rows sit just past a limit: 2147483648 is one above the largest signed 32-bit
    // value, 256 one above the largest byte, 37 one above the GUID room of 36. The depth row has
    // 39 Deep elements inside Tessel, which makes 40. In the nested entity row d stands for 10,000
    // characters and the name uses it ten times, so expansion would yield 100,000. The hexadecimal
    // 6100 is the letter a followed by a zero byte.
    return {
        {"external entity",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE Tessel [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<Tessel "
         "name=\"&x;\"/>\n",
         "document type declarations are refused", false},
        {"external DTD",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE Tessel SYSTEM \"http://192.0.2.1/t.dtd\">\n<Tessel "
         "name=\"a\"/>\n",
         "document type declarations are refused", false},
        {"nested internal entities",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE Tessel [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
         "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">]>\n"
         "<Tessel name=\"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"/>\n",
         "document type declarations are refused", false},
        {"attribute of 65 KiB", tessel("", " inquiryString=\"" + std::string(65 * 1024, 'q') + "\""),
         "more than 64 KiB", true},
        {"truncated file", valid.substr(0, valid.size() / 2), "", true},
        {"wrong root", "<?xml version=\"1.0\"?>\n<DynamicInfo name=\"srv\"/>\n", "is not <Tessel>", true},
        {"newer version", "<?xml version=\"1.0\"?>\n<Tessel version=\"2\" name=\"srv\"/>\n",
         "written by a newer version", true},
        {"unknown element", tessel("<VirtualDevs>" + vdev(1) + "</VirtualDevs>\n<Gadget/>\n"),
         "unknown element <Gadget>", true},
        {"unknown attribute", tessel("<VirtualDevs>" + vdev(1, " colour=\"red\"") + "</VirtualDevs>\n"),
         "unknown attribute \"colour\"", true},
        {"missing VirtualDev@id", tessel("<VirtualDevs>\n<VirtualDev type=\"1\"/>\n</VirtualDevs>\n"),
         "VirtualDev@id: required member is missing", true},
        {"duplicate VID in two lists",
         tessel("<VirtualDevs>" + vdev(5) +
                "</VirtualDevs>\n<TapeDevs>\n<VirtualDev id=\"5\" type=\"16\"/>\n</TapeDevs>\n"),
         "duplicate identity key id=5", true},
        {"duplicate client id",
         tessel("<SANClient name=\"a\" id=\"3\"/>\n<SANClient name=\"b\" id=\"3\"/>\n"),
         "SANClient: duplicate identity key", true},
        {"number out of range", tessel("", " port=\"2147483648\""), "2147483648 is out of range", true},
        {"byte out of range",
         tessel("<VirtualDevs>" + vdev(1, " charDevEnabled=\"256\"") + "</VirtualDevs>\n"),
         "256 is out of range", true},
        {"not a decimal number", tessel("", " port=\"0x10\""), "is not a decimal number", true},
        {"GUID longer than 36",
         tessel("<VirtualDevs>" + vdev(1, " guid=\"" + std::string(37, 'a') + "\"") + "</VirtualDevs>\n"),
         "more than its room of 36", true},
        {"plain and hexadecimal text", tessel("", " ipAddress=\"a\" ipAddress.hex=\"61\""), "given twice",
         false},
        {"hexadecimal NUL", tessel("", " ipAddress.hex=\"6100\""), "holds a NUL byte", false},
        {"parent not in the configuration",
         tessel("<VirtualDevs>" + vdev(1, " parent=\"9\"") + "</VirtualDevs>\n"),
         "virtual device 9 is referred to but not in the configuration", false},
        {"repository reference to nothing", tessel("<TLERepository vid=\"4\"/>\n"),
         "virtual device 4 is referred to", false},
        {"text between elements", tessel("stray words\n"), "unexpected text", true},
        {"depth 40", tessel(repeat("<Deep>", 39) + repeat("</Deep>", 39)), "nested deeper than 32", true},
    };
}

class qlnxml_Refuse : public ::testing::Test {
  protected:
    // The assertion ends the test here if the directory cannot be made, so no test body runs
    // without it.
    void SetUp() override {
        dir_ = root_.sub("/cfg");
        ASSERT_EQ(bv_mkdirs(dir_), 0);
    }
    // The -A option also lists names that begin with a dot, so a hidden leftover would show up.
    // Only names are compared, not contents.
    std::string listing() { return bvtest_output("ls -A " + dir_); }
    BvTestSysroot root_;
    std::string dir_;
};

// Each document goes through both entrances, first as a file and then as a buffer, and must be
// refused for the same reason. The schema check then confirms the verdict independently for the
// rows that allow it.
TEST_F(qlnxml_Refuse, BadDocumentsAnswerNullWithTheReasonAndWriteNothing) {
    int n = 0;
    for (const BadDoc &d : badDocuments()) {
        SCOPED_TRACE(d.what);
        // The counter gives each row its own file name, so the trace line of one row cannot be
        // mistaken for that of another.
        std::string path = dir_ + "/bad" + std::to_string(++n) + ".conf";
        bvtest_write_file(path, d.text);
        // Taken after the input file is written, so that file is in both listings and a difference
        // can only come from the reader.
        std::string before = listing();
        EXPECT_EQ(readTessel(path.c_str()), nullptr);
        // The colon after the path is part of the search key. The text that follows it in the
        // trace line holds the position and the reason.
        std::string line = "readTessel: " + path + ":";
        std::string trace = bvtest_read_file(tlog_path());
        // The trace is read before the buffer is tried. Searching from the end then finds the
        // latest line for this path.
        size_t at = trace.rfind(line);
        ASSERT_NE(at, std::string::npos);
        // If the line has no newline after it, find answers npos and the huge count makes substr
        // run to the end of the text.
        std::string traced = trace.substr(at, trace.find('\n', at) - at);
        // The truncated row has an empty reason, which is found in every string. For that row only
        // the refusal and the trace line are demanded, not a wording.
        EXPECT_NE(traced.find(d.reason), std::string::npos) << traced;
        // The prefix is cut off first, because the file name itself holds the row number and would
        // satisfy the search for a digit.
        EXPECT_NE(traced.substr(line.size()).find_first_of("0123456789"), std::string::npos)
            << "a line number";
        EXPECT_EQ(listing(), before);
        // The same bytes from memory are refused with the source named "buffer".
        EXPECT_EQ(readBufTessel(d.text.data(), long(d.text.size())), nullptr);
        EXPECT_NE(lastRefusal().find("buffer:"), std::string::npos);
        EXPECT_NE(lastRefusal().find(d.reason), std::string::npos) << lastRefusal();
        // The independent reader agrees where the schema can say so.
        if (d.schemaRefuses) {
            // A nonzero exit status is what counts here. The --nonet option keeps xmllint from
            // fetching anything over the network, and its messages are discarded.
            EXPECT_NE(shell("xmllint --noout --nonet --schema " + schemaPath(FileKind::Tessel) + " " + path +
                            " 2>/dev/null"),
                      0);
        }
    }
    // What the table refuses is refused for what it is: the valid document reads.
    std::string good = tessel("<VirtualDevs>" + vdev(1) + vdev(2, " parent=\"1\"") + "</VirtualDevs>\n");
    // The counterpart of the table: the same helpers build a document that must be accepted, so a
    // reader that refused everything would fail here.
    Tessel *t = readBufTessel(good.data(), long(good.size()));
    ASSERT_NE(t, nullptr) << lastRefusal();
    // The parent is written as a number but read as a pointer: parent="1" on the second device
    // must lead to the very record of the first, not to a copy.
    EXPECT_EQ(t->virtualDevs[1]->parent, t->virtualDevs[0]);
    freeTessel(t);
}

TEST_F(qlnxml_Refuse, LimitsOfFilesAndLists) {
    // Above 64 MiB the file is refused before it is parsed.
    std::string big = dir_ + "/big.conf";
    // The comma expression first creates the empty file and then yields its path. Extending it
    // with truncate gives a size one byte over the limit without building that much text in
    // memory.
    ASSERT_EQ(truncate((bvtest_write_file(big, ""), big).c_str(), off_t(kMaxFileBytes) + 1), 0);
    EXPECT_EQ(readTessel(big.c_str()), nullptr);
    EXPECT_NE(lastRefusal().find("larger than 64 MiB"), std::string::npos);
    // A list of 1,000,001 entries.
    std::string entries;
    // Each entry is 21 characters with its newline, so 22 per entry is enough to build the text
    // without reallocating.
    entries.reserve(22 * (kMaxListEntries + 1));
    // The comparison includes the limit itself, so the loop runs once more than the limit and
    // gives the smallest list that must be refused.
    for (size_t i = 0; i <= kMaxListEntries; ++i) entries += "<VDevClient id=\"1\"/>\n";
    std::string doc = tessel("<VirtualDevs>\n<VirtualDev id=\"1\" type=\"1\">\n" + entries +
                             "</VirtualDev>\n</VirtualDevs>\n");
    // The entries come to about 21 MB, well under 64 MiB, so it is the list limit that is tested
    // and not the size limit.
    EXPECT_EQ(readBufTessel(doc.data(), long(doc.size())), nullptr);
    EXPECT_NE(lastRefusal().find("more than 1,000,000 entries"), std::string::npos) << lastRefusal();
    // A null buffer and a negative length are answered with null like a bad document.
    EXPECT_EQ(readBufTessel(nullptr, 0), nullptr);
    EXPECT_EQ(readBufTessel(doc.data(), -1), nullptr);
}

TEST_F(qlnxml_Refuse, DynamicFileWithoutVersionIsVersionOneAndKeepsDefaults) {
    std::string path = dir_ + "/brevan.dat";
    // The document leaves out the version and every status attribute, so the values checked below
    // can only be defaults.
    bvtest_write_file(
        path, "<DynamicInfo name=\"srv\"><SANResources><VirtualDev id=\"7\"/></SANResources></DynamicInfo>");
    DynamicInfo *info = readDynamicInfo(path.c_str());
    ASSERT_NE(info, nullptr);
    DIVirtualDev *d = getDIVirtualDev(info, 7);
    ASSERT_NE(d, nullptr);
    // Three of these four defaults are not zero, so a record that was merely cleared would fail.
    EXPECT_EQ(d->mirrorStatus.state, 1);
    EXPECT_EQ(d->mirrorStatus.swapState, 0);
    EXPECT_EQ(d->mirrorStatus.shutdownState, 1);
    EXPECT_EQ(d->replicationStatus.state, 255);
    // The first document is released before the same path is reused for the second one.
    freeDynamicInfo(info);
    // Client names are one key whatever their case.
    bvtest_write_file(path,
                      "<DynamicInfo><SANClientList><SANClient name=\"Host\"/><SANClient name=\"hOST\"/>"
                      "</SANClientList></DynamicInfo>");
    EXPECT_EQ(readDynamicInfo(path.c_str()), nullptr);
    EXPECT_NE(lastRefusal().find("SANClient: duplicate identity key"), std::string::npos);
}

// Each of these would not read back; the writer refuses it with -EINVAL, names the member and keeps
// the old file.
TEST_F(qlnxml_Refuse, WriterRefusesWhatWouldNotReadBack) {
    std::string path = dir_ + "/brevan.conf";
    // Holds just what the cases index: two virtual devices, one tape device and one client.
    std::string good =
        tessel("<VirtualDevs>" + vdev(1) + vdev(2) + "</VirtualDevs>\n<TapeDevs>" +
               "<VirtualDev id=\"3\" type=\"16\"/></TapeDevs>\n<SANClient name=\"c\" id=\"1\"/>\n");
    // The members are plain function pointers, and only lambdas without captures convert to those.
    // This is why the data they share below is static.
    struct Spoil {
        const char *what;
        void (*spoil)(Tessel *);
        // Must undo spoil exactly. Each case then tests one fault alone, and the document again
        // owns only its own pointers when it is freed.
        void (*mend)(Tessel *);
        const char *named;
    };
    static char longGuid[] = "0123456789-0123456789-0123456789-0123";
    // Holds whichever text pointer a case displaces, the server and client names as well as the
    // GUID. One slot is enough because every spoil is mended before the next one.
    static char *keptGuid;
    // A record that stands in no list of the document, so a parent pointing to it has no listed
    // device to name.
    static VirtualDev stranger;
    const Spoil cases[] = {
        {"GUID of 37 characters",
         [](Tessel *t) { keptGuid = t->virtualDevs[0]->guid, t->virtualDevs[0]->guid = longGuid; },
         [](Tessel *t) { t->virtualDevs[0]->guid = keptGuid; },
         "virtualDevs[0]@guid: 37 bytes, more than its room of 36"},
        {"VID used in two lists", [](Tessel *t) { t->tapeDevs[0]->id = 2; },
         [](Tessel *t) { t->tapeDevs[0]->id = 3; }, "tapeDevs[0]: duplicate identity key"},
        {"server name missing", [](Tessel *t) { keptGuid = t->name, t->name = nullptr; },
         [](Tessel *t) { t->name = keptGuid; }, "Tessel@name: required member is missing"},
        {"parent outside the configuration", [](Tessel *t) { t->virtualDevs[1]->parent = &stranger; },
         [](Tessel *t) { t->virtualDevs[1]->parent = nullptr; }, "virtualDevs[1]@parent: refers to a record"},
        {"client name missing",
         [](Tessel *t) { keptGuid = t->sanClients[0]->name, t->sanClients[0]->name = nullptr; },
         [](Tessel *t) { t->sanClients[0]->name = keptGuid; },
         "sanClients[0]@name: required member is missing"},
    };
    Tessel *t = readBufTessel(good.data(), long(good.size()));
    ASSERT_NE(t, nullptr) << lastRefusal();
    // Exactly 36 characters, which fill the room. The write below succeeds with it, so 36 is
    // accepted where the first case shows 37 refused. It is a heap copy because it stays in the
    // document until freeTessel.
    t->virtualDevs[0]->guid = strdup("6c2ba2e8-2a4f-4b9b-8d55-4f1a7c7b2e10");
    ASSERT_EQ(writeTessel(path.c_str(), t), 0);
    // The reference contents that every refused write must leave byte for byte.
    std::string before = bvtest_read_file(path);
    for (const Spoil &c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil(t);
        EXPECT_EQ(writeTessel(path.c_str(), t), -EINVAL);
        c.mend(t);
        std::string trace = bvtest_read_file(tlog_path());
        EXPECT_NE(trace.find(c.named), std::string::npos) << trace.substr(trace.rfind("writeTessel"));
        EXPECT_EQ(bvtest_read_file(path), before);
        // A refused write must not leave a temporary file beside the old one either.
        EXPECT_EQ(temporaries(dir_), "");
    }
    // A text whose written form passes 64 KiB: 40,000 bytes that are not UTF-8 take 80,000 digits.
    std::string binary(40000, '\xff');
    char *kept = t->inquiryString;
    // The document only borrows the string's buffer, so the former pointer has to be back before
    // freeTessel runs.
    t->inquiryString = binary.data();
    EXPECT_EQ(writeTessel(path.c_str(), t), -EINVAL);
    t->inquiryString = kept;
    // More than 1,000,000 entries in one list.
    std::vector<char *> many(kMaxListEntries + 1, const_cast<char *>("0011223344556677"));
    SANClient *c = t->sanClients[0];
    c->initiatorWwpns = reinterpret_cast<char **>(allocPtrArray(int(many.size())));
    memcpy(c->initiatorWwpns, many.data(), many.size() * sizeof(char *));
    c->initiatorWwpnCount = int(many.size());
    EXPECT_EQ(writeTessel(path.c_str(), t), -EINVAL);
    // The array is released here by hand, and the pointer and count are cleared after it.
    // Otherwise freeTessel would meet an array already freed, with literals as its entries.
    freePtrArray(reinterpret_cast<void **>(c->initiatorWwpns));
    c->initiatorWwpns = nullptr;
    c->initiatorWwpnCount = 0;
    EXPECT_EQ(bvtest_read_file(path), before);
    // The document can be written again, which shows that all changes were undone and that the
    // refusals came from the faults alone.
    ASSERT_EQ(writeTessel(path.c_str(), t), 0);
    freeTessel(t);
}

}  // namespace
