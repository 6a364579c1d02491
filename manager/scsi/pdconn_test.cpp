// The connection table's line rules and name patterns, as one table file and one table of look-ups.
#include "pdconn.h"

#include <gtest/gtest.h>

#include "host_testroot.h"

namespace {

// Writes connection tables into a test root and checks what the look-ups answer. The main test
// packs the line and pattern rules into one file and asks each name twice: of the table it has
// loaded, and through the functions that load the default file themselves. Further steps cover a
// table at a path the caller names, the keyword texts, and the difference between a missing and an
// empty file. The order of the lines in the big table matters, as some entries are checked by
// index and the first match wins.
class bvnmgr_pdconn : public HostTest {
  protected:
    std::string file() const { return root.sub("/usr/local/brevan/etc/pdconn.tbl"); }
};

TEST_F(bvnmgr_pdconn, LinesAndPatternsAsTheSiteWritesThem) {
    std::string text =
        "# connection of each driver\n"
        "\n"
        "qla* = fc check\n"
        "*scsih\t=  SCSI  \n"
        "*abc = iscsi check\n"
        "mptscsih = block\n"    // matches after *scsih: the first one wins
        "* = ram check\n"       // a lone star is never used
        "tabbed = fc\tcheck\n"  // no blank after the keyword: no keyword
        "caps = FC CHECK\n"
        "checkx = fc checkx\n"
        "solo = fc\n"
        "  #blanked = ram\n"     // '#' after blanks is a name
        "no equals sign here\n"  // an entry no name matches
        "pad = ram " +
        std::string(246, 'p') +
        "tail = fc\n"  // 256 characters, then the rest
        "nul" +
        std::string(1, '\0') + "= ipsan\n" + std::string(80, 'k') + " = scsi\n" + std::string(81, 'm') +
        " = scsi\n" + "*" + std::string(81, 'e') + "* = scsi\n";
    write("/usr/local/brevan/etc/pdconn.tbl", text);
    PDConnectionTable *t = PDCONNGetTable(nullptr);
    ASSERT_NE(nullptr, t);
    // The comment and the empty line are not counted, and the pad line counts twice: "pad = ram "
    // and 246 times 'p' fill 256 characters, so "tail = fc" is read as a line of its own.
    EXPECT_EQ(17, t->count);
    EXPECT_STREQ("qla*", t->entries[0]->name);
    // Index 10 is the line without '=', which is stored with an empty name.
    EXPECT_STREQ("", t->entries[10]->name);

    // tabbed has no type yet flag 1, because only a blank ends the keyword while a tab may precede
    // the check word. checkx has flag 0, because the last word must be exactly check. The names of
    // 80 and 81 characters stand on both sides of the longest pattern text allowed.
    struct Case {
        std::string name;
        int type, check;
        const char *text;
    } cases[] = {
        {"qla2300", PDCONN_FC, 1, "fc"},
        {"qla2200", PDCONN_FC, 1, "fc"},
        {"aic79xx", PDCONN_NONE, 0, ""},
        {"mptscsih", PDCONN_SCSI, 0, "scsi"},
        {"yabc", PDCONN_ISCSI, 1, "iscsi"},
        {"xabcyabc", PDCONN_NONE, 0, ""},  // abc occurs first inside the name
        {"tabbed", PDCONN_NONE, 1, ""},
        {"caps", PDCONN_FC, 1, "fc"},
        {"checkx", PDCONN_FC, 0, "fc"},
        {"solo", PDCONN_FC, 0, "fc"},
        {"#blanked", PDCONN_RAM, 0, "ram"},
        {"no equals sign here", PDCONN_NONE, 0, ""},
        {"pad", PDCONN_RAM, 0, "ram"},
        {"tail", PDCONN_FC, 0, "fc"},
        {"nul", PDCONN_IPSAN, 0, "ipsan"},
        {std::string(80, 'k'), PDCONN_SCSI, 0, "scsi"},
        {std::string(81, 'm'), PDCONN_NONE, 0, ""},
        {"x" + std::string(81, 'e') + "x", PDCONN_NONE, 0, ""},
        {"", PDCONN_NONE, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.type, PDCONNGetConnectionInt(t, c.name.c_str()));
        EXPECT_EQ(c.check, PDCONNCheckAlias(t, c.name.c_str()));
        EXPECT_STREQ(c.text, PDCONNGetConnectionStr(t, c.name.c_str()));
        EXPECT_EQ(c.type, PDCONNGetConnectionInt2(c.name.c_str()));
        EXPECT_EQ(c.check, PDCONNCheckAlias2(c.name.c_str()));
        // Compared after the function has freed its table, which works because the answer is a
        // static string.
        EXPECT_STREQ(c.text, PDCONNGetConnectionStr2(c.name.c_str()));
    }
    // mptscsih also has its own line at index 3, as block, but *scsih at index 1 comes first.
    EXPECT_EQ(t->entries[1], PDCONNGetPDConnection(t, "mptscsih"));
    EXPECT_EQ(nullptr, PDCONNGetPDConnection(t, nullptr));
    EXPECT_EQ(nullptr, PDCONNGetPDConnection(nullptr, "qla2300"));
    PDCONNFreeTable(t);
    PDCONNFreeTable(nullptr);

    // A table named by the caller, and the keyword texts.
    write("/tmp/other.tbl", "stripe0 = STRIPE\n");
    t = PDCONNGetTable(root.sub("/tmp/other.tbl").c_str());
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(PDCONN_STRIPE, PDCONNGetConnectionInt(t, "stripe0"));
    PDCONNFreeTable(t);
    const char *words[] = {"", "fc", "scsi", "iscsi", "ipsan", "block", "ram", "stripe", ""};
    // 0 and 8 lie just outside the valid types 1 to 7.
    for (int k = 0; k <= 8; ++k) EXPECT_STREQ(words[k], getConnectionStr(k));
    EXPECT_STREQ("", getConnectionStr(-1));
}

TEST_F(bvnmgr_pdconn, WithoutTheFileEveryAnswerIsNone) {
    EXPECT_EQ(nullptr, PDCONNGetTable(nullptr));
    EXPECT_EQ(nullptr, createPDConnectionTable(root.sub("/tmp/missing").c_str()));
    EXPECT_EQ(0, PDCONNGetConnectionInt2("qla2300"));
    EXPECT_EQ(0, PDCONNCheckAlias2("qla2300"));
    EXPECT_EQ(nullptr, PDCONNGetConnectionStr2("qla2300"));
    EXPECT_EQ(0, PDCONNGetConnectionInt(nullptr, "qla2300"));
    EXPECT_STREQ("", PDCONNGetConnectionStr(nullptr, "qla2300"));
    // An empty file still loads, as a table without entries, so the text answer changes from null
    // to "".
    write("/usr/local/brevan/etc/pdconn.tbl", "");
    PDConnectionTable *t = PDCONNGetTable(nullptr);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(0, t->count);
    EXPECT_STREQ("", PDCONNGetConnectionStr2("qla2300"));
    PDCONNFreeTable(t);
}

}  // namespace
