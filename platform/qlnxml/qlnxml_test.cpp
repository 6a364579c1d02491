/*
 * Checks where the configuration directory lies and how device status is read from and cached to
 * an XML file. The fixture prepares the directory and a file name in it. Tests then put raw text
 * there or have cacheDynamicInfo write it, read it back with readDynamicInfo and compare fields of
 * the structure it returns. A refused file shows as a null result; a structure that was returned
 * is released with freeDynamicInfo.
 */
#include "qlnxml.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

#include "bv_sysroot.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"

namespace {

class qlnxml_Dynamic : public ::testing::Test {
  protected:
    // The member root is constructed before SetUp runs, so it is in place when the path is asked
    // for. XMLGetConfPathByIP reports success as nonzero, bv_mkdirs as 0.
    void SetUp() override {
        char dir[512];
        ASSERT_TRUE(XMLGetConfPathByIP(nullptr, dir, sizeof dir));
        dir_ = dir;
        ASSERT_EQ(bv_mkdirs(dir_), 0);
        file_ = dir_ + "/brevan.dat";
    }
    void put(const std::string &text) {
        FILE *f = fopen(file_.c_str(), "w");
        fputs(text.c_str(), f);
        fclose(f);
    }
    // Gives the status of the shell command, so 0 needs xmllint to be installed and to accept the
    // file; its messages are dropped.
    int xmllint(const std::string &args) {
        return system(("xmllint --noout " + args + " " + file_ + " 2>/dev/null").c_str());
    }
    BvTestSysroot root;
    std::string dir_, file_;
};

TEST_F(qlnxml_Dynamic, ConfigurationDirectoryIsUnderTheProductHome) {
    char node[256];
    ASSERT_EQ(getNodeName(node, sizeof node), 0);
    EXPECT_EQ(dir_, bv_home() + "/etc/" + node);
    EXPECT_EQ(std::string(node).find('.'), std::string::npos);
    char tiny[4];
    EXPECT_EQ(XMLGetConfPathByIP(nullptr, tiny, sizeof tiny), 0);
}

TEST_F(qlnxml_Dynamic, ReadChangeWriteKeepsEveryDevice) {
    const std::string head =
        "<?xml version=\"1.0\"?>\n<DynamicInfo name=\"srv\"><SANResources>"
        "<VirtualDev id=\"3\"><MirrorStatus state=\"1\" swapState=\"2\" shutdownState=\"0\" "
        "sectorsSynced=\"10\"/>"
        "<ReplicationStatus state=\"4\"/></VirtualDev>"
        "<VirtualDev id=\"9\"/>";
    // An element the format does not know is refused, not skipped.
    put(head + "<Unknown/></SANResources></DynamicInfo>\n");
    EXPECT_EQ(readDynamicInfo(file_.c_str()), nullptr);
    put(head + "</SANResources></DynamicInfo>\n");
    DynamicInfo *info = readDynamicInfo(file_.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->name, "srv");
    ASSERT_EQ(info->sanResource.virtualDevCount, 2);
    DIVirtualDev *d3 = getDIVirtualDev(info, 3), *d9 = getDIVirtualDev(info, 9);
    ASSERT_TRUE(d3 && d9);
    EXPECT_EQ(getDIVirtualDev(info, 4), nullptr);
    EXPECT_EQ(d3->mirrorStatus.swapState, 2);
    EXPECT_EQ(d3->replicationStatus.state, 4);
    EXPECT_EQ(d9->mirrorStatus.state, 1);  // defaults of a new device
    EXPECT_EQ(d9->replicationStatus.state, 255);
    d3->mirrorStatus.state = 0;
    // Above 2147483647, so a signed 32-bit step on the way out or back would change it.
    d3->mirrorStatus.sectorsSynced = 4000000000u;
    ASSERT_EQ(cacheDynamicInfo(file_.c_str(), info), 0);
    freeDynamicInfo(info);

    std::string xsd = bvtest_source_dir() + "/platform/qlnxml/dynamic_info.xsd";
    EXPECT_EQ(xmllint("--schema " + xsd), 0);
    info = readDynamicInfo(file_.c_str());
    ASSERT_NE(info, nullptr);
    // Differs from 1, the state of a device without a MirrorStatus, so a value replaced by the
    // default would show.
    EXPECT_EQ(getDIVirtualDev(info, 3)->mirrorStatus.state, 0);
    EXPECT_EQ(getDIVirtualDev(info, 3)->mirrorStatus.sectorsSynced, 4000000000u);
    EXPECT_EQ(getDIVirtualDev(info, 3)->mirrorStatus.shutdownState, 0);
    EXPECT_NE(getDIVirtualDev(info, 9), nullptr);
    freeDynamicInfo(info);
    // The -A is needed to see names with a leading dot; grep -c prints 0 when nothing matches.
    EXPECT_EQ(bvtest_output("ls -A " + dir_ + " | grep -c tmp"), "0\n");  // no temporary file stays
}

TEST_F(qlnxml_Dynamic, RefusesWhatIsNotADynamicConfiguration) {
    const char *bad[] = {
        "<DynamicInfo><SANResources><VirtualDev/></SANResources></DynamicInfo>",  // no id
        "<DynamicInfo><SANResources><VirtualDev id=\"x\"/></SANResources></DynamicInfo>",
        "<DynamicInfo><SANResources><VirtualDev id=\"1\"><MirrorStatus state=\"256\"/></VirtualDev>"
        "</SANResources></DynamicInfo>",
        "<Tessel/>",
        "<DynamicInfo",
        "<!DOCTYPE d [<!ENTITY e \"x\">]><DynamicInfo name=\"&e;\"/>",
    };
    for (const char *text : bad) {
        SCOPED_TRACE(text);
        put(text);
        DynamicInfo *info = readDynamicInfo(file_.c_str());
        EXPECT_EQ(info, nullptr);
        // Gets null whenever the check above holds, so freeDynamicInfo must accept null.
        freeDynamicInfo(info);
    }
    EXPECT_EQ(readDynamicInfo((dir_ + "/missing.dat").c_str()), nullptr);
}

}  // namespace
