// The server information block from a private root's system files, checked against the system's own
// tools where the facts are the real ones (uname, ip): built-in items, the hidden system items, the
// carried and user items over a rescan and a bridge update.
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "bvtest_util.h"
#include "xml_test_fixture.h"
#include "xml_util.h"

namespace {

using namespace xmlu_test;

class bvnmgr_tslinfo : public Rooted {
  protected:
    void SetUp() override {
        Rooted::SetUp();
        for (const char *v : {"BVCOMP", "BVCOMPSHORT", "BVPRODSHORT"}) unsetenv(v);
        put("/etc/issue", "\nExample Linux 9\nsecond line\n");
        put("/proc/cpuinfo", "model name\t: Test CPU\ncpu MHz\t\t: 2400.000\nmodel name\t: Test CPU\ncpu MHz\t\t: 1200.500\n");
        put("/proc/meminfo", "MemTotal:  2097152 kB\nSwapTotal:  1024 kB\n");
    }
    void TearDown() override {
        unsetenv("BVCOMP");
        Rooted::TearDown();
    }
    void put(const std::string &rel, const std::string &text) { bvtest_write_file(root.sub(rel), text); }
    static std::string items(const TesselInfo &b, const char *only = nullptr) {
        std::string s;
        for (int k = 0; k < b.itemCount; ++k) {
            if (only && std::string(b.items[k]->name) != only) continue;
            if (!s.empty()) s += "\n";
            s += std::string(b.items[k]->name) + "=" + (b.items[k]->value ? b.items[k]->value : "(none)");
        }
        return s;
    }
    static int interfaces() {
        return atoi(bvtest_output("ip -o -4 addr show | awk '$2 != \"lo\"' | wc -l").c_str());
    }
};

TEST_F(bvnmgr_tslinfo, BuiltInItemsFromTheHost) {
    TesselPtr t("");
    ASSERT_EQ(0, tsl_set_tsl_info(t.t));
    const TesselInfo &b = t->tesselInfo;
    EXPECT_EQ("Server Version=Quelanix Brevan Server " BV_PROJECT_VERSION " (Build 1382)", items(b, "Server Version"));
    EXPECT_EQ("O.S. Version=Example Linux 9", items(b, "O.S. Version"));
    std::string uname = bvtest_output("uname -srvm");
    uname.erase(uname.find_last_not_of('\n') + 1);
    EXPECT_EQ("Kernel Version=" + uname, items(b, "Kernel Version"));
    EXPECT_EQ("Processor=Test CPU 2400 MHz\nProcessor=Test CPU 1200 MHz", items(b, "Processor"));
    EXPECT_EQ("Memory=2048 MB", items(b, "Memory"));
    EXPECT_EQ("Swap=1 MB", items(b, "Swap"));
    std::string nets = items(b, "Network Interface");
    int n = 0;
    for (size_t at = 0; (at = nets.find("Network Interface=", at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(interfaces(), n);
    if (n > 0) {
        EXPECT_NE(std::string::npos, nets.find(" - mtu "));
        EXPECT_NE(std::string::npos, nets.find("  inet "));
        EXPECT_NE(std::string::npos, nets.find("  mac "));
    }
}

TEST_F(bvnmgr_tslinfo, HiddenSystemItems) {
    struct Case {
        const char *what, *company;
        bool issue;
        const char *os;
        bool kernel;
    } cases[] = {
        {"no issue file", nullptr, false, "", true},
        {"Ostrin company", "The Ostrin Company", true, "", false},
        {"other company", "Other", true, "O.S. Version=Example Linux 9", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.company)
            setenv("BVCOMP", c.company, 1);
        else
            unsetenv("BVCOMP");
        if (!c.issue) unlink(root.sub("/etc/issue").c_str());
        else put("/etc/issue", "Example Linux 9\n");
        TesselPtr t("");
        ASSERT_EQ(0, tsl_set_tsl_info(t.t));
        EXPECT_EQ(c.os, items(t->tesselInfo, "O.S. Version"));
        EXPECT_EQ(c.kernel, !items(t->tesselInfo, "Kernel Version").empty());
    }
}

const char kBlock[] = R"(<TesselInfo><InfoItem name="Rack" value="7"/><InfoItem name="VTL Assign VLib"/>
    <InfoItem name="Memory" value="1 MB"/><InfoItem name="VTL Auto Steps" value="3"/></TesselInfo>)";

TEST_F(bvnmgr_tslinfo, RescanKeepsUserAndCarriedItemsUncounted) {
    TesselPtr t(kBlock);
    ASSERT_NE(nullptr, t.t);
    put("/proc/cpuinfo", "model name\t: Test CPU\ncpu MHz\t\t: 2400.000\nmodel name\t: Test CPU\ncpu MHz\t\t: 2400.000\n");
    const int nets = interfaces();
    // Every built-in item is new but Memory, whose value changed, so all six kinds count (two
    // processors); the carried and user items do not.
    EXPECT_EQ(7 + nets, tsl_update_tsl_info(t.t));
    const TesselInfo &b = t->tesselInfo;
    ASSERT_GE(b.itemCount, 3);
    EXPECT_EQ("Rack=7", items(b, "Rack"));
    EXPECT_EQ("VTL Assign VLib=(none)", items(b, "VTL Assign VLib"));
    EXPECT_EQ("VTL Auto Steps=3", items(b, "VTL Auto Steps"));
    EXPECT_STREQ("VTL Auto Steps", b.items[b.itemCount - 1]->name);  // carried to the end, in order
    // An item is compared with the first old one of its name: interfaces after the first always count.
    const int unchanged = nets > 1 ? nets - 1 : 0;
    EXPECT_EQ(unchanged, tsl_update_tsl_info(t.t));
    EXPECT_EQ("Rack=7", items(t->tesselInfo, "Rack"));
    put("/proc/meminfo", "MemTotal:  1048576 kB\nSwapTotal:  1024 kB\n");
    EXPECT_EQ(unchanged + 1, tsl_update_tsl_info(t.t));
    EXPECT_EQ(-1, tsl_update_tsl_info(nullptr));
}

TEST_F(bvnmgr_tslinfo, BridgeUpdateKeepsOnlyTheCarriedItems) {
    TesselPtr t(kBlock);
    ASSERT_NE(nullptr, t.t);
    ASSERT_EQ(0, updateBridgeInfo(t.t));
    const TesselInfo &b = t->tesselInfo;
    EXPECT_EQ("", items(b, "Rack"));
    EXPECT_EQ("VTL Assign VLib=", items(b, "VTL Assign VLib"));  // rebuilt with an empty value
    EXPECT_EQ("VTL Auto Steps=3", items(b, "VTL Auto Steps"));
    EXPECT_EQ("Memory=2048 MB", items(b, "Memory"));
    EXPECT_EQ(-1, updateBridgeInfo(nullptr));
    // A direct call on a block left in place frees it, keeping the same two items.
    ASSERT_EQ(0, tsl_set_tsl_info(t.t));
    EXPECT_EQ("VTL Auto Steps=3", items(t->tesselInfo, "VTL Auto Steps"));
}

}  // namespace
