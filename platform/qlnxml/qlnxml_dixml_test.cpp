// The dynamic configuration's look-ups and setters: accessibility bits under the file's lock from
// several processes, the run-time status clean-up, paths of a device and the failover states.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "bv_sysroot.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"

using qlnxml_test::exitStatus;

namespace {

void putDynamic(const std::string &path, const std::string &rootAttrs, const std::string &body) {
    bvtest_write_file(path, "<?xml version=\"1.0\"?>\n<DynamicInfo name=\"srv\" " + rootAttrs + ">" + body +
                                "</DynamicInfo>\n");
}

std::string devices(int n, const char *extra = "") {
    std::string s = "<SANResources>";
    for (int i = 1; i <= n; ++i) s += "<VirtualDev id=\"" + std::to_string(i) + "\"/>";
    return s + extra + "</SANResources>";
}

uint32_t maskOf(const std::string &path, int vid) {
    DynamicInfo *info = readDynamicInfo(path.c_str());
    DIVirtualDev *d = getDIVirtualDev(info, vid);
    uint32_t m = d ? d->accessibleMask : 0xdeadbeef;
    freeDynamicInfo(info);
    return m;
}

ino_t inodeOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The mask of a device after update i of a setter that sets bit i % 32 in even rounds of 32 updates
// and clears it in odd ones, so every update leaves a state of its own.
uint32_t expectedAfter(int i) {
    uint32_t m = 0;
    for (int k = 0; k <= i; ++k) {
        uint32_t bit = 1u << (k % 32);
        m = (k / 32) % 2 == 0 ? m | bit : m & ~bit;
    }
    return m;
}

TEST(qlnxml_dixml, SettersInFourProcessesLoseNoUpdate) {
    qlnxml_test::MemoryRoot root;
    std::string path = root.sub("/brevan.dat");
    putDynamic(path, "", devices(4, "<VirtualDev id=\"5\" accessibleMask=\"256\"/>"));
    std::vector<pid_t> children;
    for (int vid = 1; vid <= 4; ++vid) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < 100; ++i) {
                uint32_t want;
                if (vid < 4) {
                    bad += DIXMLSetVDevAccessible(path.c_str(), vid, 1u << (i % 32), (i / 32) % 2 == 0) != 0;
                    want = expectedAfter(i);
                } else {  // the fourth toggles bit 1 of its device
                    bad += DIXMLSetVDevAccessible(path.c_str(), vid, 1, i % 2 == 0) != 0;
                    want = i % 2 == 0 ? 1 : 0;
                }
                // Only this process changes this device: anything else is an update lost to another.
                bad += maskOf(path, vid) != want;
            }
            _exit(bad > 200 ? 200 : bad);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) EXPECT_EQ(exitStatus(pid), 0) << "failed or lost updates";
    for (int vid = 1; vid <= 3; ++vid) EXPECT_EQ(maskOf(path, vid), expectedAfter(99)) << vid;
    EXPECT_EQ(maskOf(path, 4), 0u);
    EXPECT_EQ(maskOf(path, 5), 256u);
    EXPECT_EQ(bvtest_read_file(path), bvtest_read_file(path + ".cache"));
}

class qlnxml_dixml_File : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[512];
        ASSERT_TRUE(XMLGetConfPathByIP(nullptr, dir, sizeof dir));
        path = std::string(dir) + "/brevan.dat";
    }
    BvTestSysroot root;
    std::string path;
};

TEST_F(qlnxml_dixml_File, SetAndClearBitsAndWriteOnlyWhatChanged) {
    putDynamic(path, "", devices(1, "<VirtualDev id=\"2\" accessibleMask=\"5\"/>"));
    const struct {
        const char *path;
        int vid;
        uint32_t mask;
        int value, rc;
        uint32_t after;
    } steps[] = {
        {path.c_str(), 1, 1, 1, 0, 1},  // inaccessible
        {path.c_str(), 1, 2, 2, 0, 3},  // any non-zero value sets
        {path.c_str(), 1, 1, 0, 0, 2},  // accessible again
        {nullptr, 2, 4, 0, 0, 1},       // this server's own file; the cache bit cleared
        {nullptr, 2, 8 | 4, 1, 0, 13},  // both bits of the mask
        {path.c_str(), 2, 8, 0, 0, 5},
    };
    for (const auto &s : steps) {
        EXPECT_EQ(DIXMLSetVDevAccessible(s.path, s.vid, s.mask, s.value), s.rc) << s.vid << " " << s.mask;
        EXPECT_EQ(maskOf(path, s.vid), s.after) << s.vid << " " << s.mask;
    }
    EXPECT_EQ(bvtest_read_file(path), bvtest_read_file(path + ".cache"));
    // A missing entry and an unchanged mask write nothing.
    ino_t before = inodeOf(path);
    std::string bytes = bvtest_read_file(path);
    EXPECT_EQ(DIXMLSetVDevAccessible(path.c_str(), 9, 1, 1), -ENOENT);
    EXPECT_EQ(DIXMLSetVDevAccessible(path.c_str(), 2, 1, 1), 0);
    EXPECT_EQ(inodeOf(path), before);
    EXPECT_EQ(bvtest_read_file(path), bytes);
    EXPECT_EQ(DIXMLSetVDevAccessible((path + ".missing").c_str(), 1, 1, 1), -EIO);
    // The held form changes the record only.
    DynamicInfo *info = readDynamicInfo(path.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(_DIXMLSetVDevAccessible(info, 1, 1, 1), 0);
    EXPECT_EQ(DIXMLGetVirtualDevByVID(info, 1)->accessibleMask, 3u);
    EXPECT_EQ(_DIXMLSetVDevAccessible(info, 9, 1, 1), -ENOENT);
    EXPECT_EQ(_DIXMLSetVDevAccessible(nullptr, 1, 1, 1), -EINVAL);
    EXPECT_EQ(inodeOf(path), before);
    freeDynamicInfo(info);
}

TEST_F(qlnxml_dixml_File, CleanupClearsRunTimeStatusAndKeepsTheFactsAboutTheData) {
    putDynamic(path, "failoverState=\"3\" failoverStateSM=\"2\" failoverStateFM=\"1\"",
               "<SANResources>"
               "<VirtualDev id=\"1\" accessibleMask=\"15\"><MirrorStatus state=\"0\" sectorsSynced=\"40\"/>"
               "<ReplicationStatus state=\"4\"/><NASStatus state=\"7\"/>"
               "<TLEStatus locationVID=\"20\" slot=\"3\" barcode=\"BC1\"/></VirtualDev>"
               "<VirtualDev id=\"2\"><NASStatus state=\"12\"/></VirtualDev>"
               "<VirtualDev id=\"3\" accessibleMask=\"1\"><NASStatus state=\"13\"/></VirtualDev>"
               "<VirtualDev id=\"4\"><MirrorStatus state=\"1\" swapState=\"1\"/><NASStatus "
               "state=\"6\"/></VirtualDev>"
               "</SANResources>");
    ASSERT_EQ(DIXMLCleanupStatus(path.c_str()), 0);
    int rc = -1;
    std::string out = bvtest_run(
        "xmllint --noout --schema " + qlnxml_test::schemaPath(qlnxml::FileKind::Dynamic) + " " + path, &rc);
    EXPECT_EQ(rc, 0) << out;
    DynamicInfo *info = readDynamicInfo(path.c_str());
    ASSERT_NE(info, nullptr);
    const struct {
        int vid;
        uint32_t mask;
        int nas, mirror;
    } want[] = {{1, 0, 0, 0}, {2, 0, 0, 1}, {3, 0, 13, 1}, {4, 0, 6, 1}};
    for (const auto &w : want) {
        DIVirtualDev *d = getDIVirtualDev(info, w.vid);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->accessibleMask, w.mask) << w.vid;
        EXPECT_EQ(d->nasStatus.state, w.nas) << w.vid;
        EXPECT_EQ(d->mirrorStatus.state, w.mirror) << w.vid;
    }
    DIVirtualDev *d1 = getDIVirtualDev(info, 1);
    EXPECT_EQ(d1->mirrorStatus.sectorsSynced, 40u);
    EXPECT_EQ(d1->replicationStatus.state, 4);
    EXPECT_EQ(d1->tleStatus.locationVID, 20);
    EXPECT_STREQ(d1->tleStatus.barcode, "BC1");
    EXPECT_EQ(getDIVirtualDev(info, 4)->mirrorStatus.swapState, 1);
    EXPECT_EQ(info->failoverState, 3);
    EXPECT_EQ(info->failoverStateSM, 2);
    EXPECT_EQ(info->failoverStateFM, 1);
    freeDynamicInfo(info);
    EXPECT_EQ(bvtest_read_file(path), bvtest_read_file(path + ".cache"));
    ino_t before = inodeOf(path);
    EXPECT_EQ(DIXMLCleanupStatus(nullptr), 0);  // this server's file, already clean: not rewritten
    EXPECT_EQ(inodeOf(path), before);
    EXPECT_EQ(DIXMLCleanupStatus((path + ".missing").c_str()), -EIO);
}

TEST_F(qlnxml_dixml_File, PathsAdaptersAndFailoverStates) {
    putDynamic(path, "",
               "<PhysicalResource>"
               "<PhysicalAdapter number=\"0\" status=\"1\">"
               "<PhysicalDev guid=\"Disk-G\" adapter=\"0\" channel=\"0\" id=\"1\" lun=\"0\" status=\"2\"/>"
               "<PhysicalDev guid=\"disk-h\" adapter=\"0\" channel=\"0\" id=\"2\" lun=\"0\" status=\"2\"/>"
               "</PhysicalAdapter>"
               "<PhysicalAdapter number=\"3\" status=\"2\">"
               "<PhysicalDev guid=\"disk-g\" adapter=\"3\" channel=\"0\" id=\"1\" lun=\"0\" status=\"1\"/>"
               "</PhysicalAdapter></PhysicalResource>" +
                   devices(2));
    DynamicInfo *info = readDynamicInfo(path.c_str());
    ASSERT_NE(info, nullptr);
    DIPhysicalAdapter *a3 = DIXMLGetPhysicalAdapter(info, 3);
    ASSERT_NE(a3, nullptr);
    EXPECT_EQ(a3->status, 2);
    EXPECT_EQ(DIXMLGetPhysicalAdapter(info, 1), nullptr);
    // A disk with an online path is online, whichever path comes first.
    EXPECT_EQ(DIXMLGetPhysicalDevByGuidEx(info, "DISK-G"), a3->physicalDev[0]);
    DIPhysicalDev *h = DIXMLGetPhysicalDevByGuidEx(info, "Disk-H");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->status, 2);
    EXPECT_EQ(DIXMLGetPhysicalDevByGuidEx(info, "disk-x"), nullptr);
    EXPECT_EQ(DIXMLGetPhysicalDevByGuidEx(info, nullptr), nullptr);
    EXPECT_EQ(DIXMLGetVirtualDevByVID(info, 2), getDIVirtualDev(info, 2));
    EXPECT_EQ(DIXMLGetVirtualDevByVID(nullptr, 2), nullptr);

    // The primary's state recorded in its folder, as the monitor writes it, read back by host name.
    EXPECT_EQ(DXMLSMSetFailoverState(info, 2), 0);
    EXPECT_EQ(DXMLFMSetFailoverState(info, 1), 0);
    EXPECT_EQ(DXMLSMSetFailoverState(nullptr, 2), -1);
    std::string partner = bv_home() + "/etc/primary/brevan.dat";
    ASSERT_EQ(bv_mkdirs(bv_home() + "/etc/primary"), 0);
    ASSERT_EQ(cacheDynamicInfo(partner.c_str(), info), 0);
    freeDynamicInfo(info);
    EXPECT_EQ(DXMLSMGetFailoverStateByHost("primary"), 2);
    info = readDynamicInfo(partner.c_str());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->failoverStateFM, 1);
    EXPECT_EQ(info->failoverState, 0);
    freeDynamicInfo(info);
}

}  // namespace

namespace {

// A kept parse answers an unchanged file with a copy of its own, and any replacement of the file
// (a writer's, or another program's in place with the same size) is parsed afresh.
TEST(qlnxml_dixml, ReadsOfAnUnchangedFileAreCopiesAndChangesAreSeen) {
    BvTestSysroot root;
    std::string path = root.sub("/brevan.dat");
    putDynamic(path, "", devices(3));
    DynamicInfo *a = readDynamicInfo(path.c_str());
    ASSERT_NE(nullptr, a);
    getDIVirtualDev(a, 2)->accessibleMask = 7;  // the caller's copy only
    EXPECT_EQ(0u, maskOf(path, 2));
    ASSERT_EQ(0, writeDynamicInfo(path.c_str(), a));
    freeDynamicInfo(a);
    EXPECT_EQ(7u, maskOf(path, 2));
    // Rewritten in place with the same length and a later time: the new bytes are read.
    std::string text = bvtest_read_file(path);
    size_t at = text.find("accessibleMask=\"7\"");
    ASSERT_NE(std::string::npos, at);
    text[at + 16] = '5';
    FILE *f = fopen(path.c_str(), "r+");
    ASSERT_NE(nullptr, f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    struct timespec later[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), later, 0));
    EXPECT_EQ(5u, maskOf(path, 2));
}

}  // namespace
