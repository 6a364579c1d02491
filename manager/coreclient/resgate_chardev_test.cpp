// Character nodes of virtual devices and the Stillglass clean-up on a private root: nodes read back
// through the node wrappers and var/san/mknod, requests from the configuration node's journal, the raw
// map from the snapshot model's store.
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "bv_byteorder.h"
#include "iostillpoint.h"
#include "kbv_conf.h"
#include "kbv_node.h"
#include "kbv_stillpoint.h"
#include "mgr_testroot.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"
#include "resgate_chardev.h"
#include "resgate_util.h"

namespace {

struct TesselFree {
    void operator()(Tessel *t) const { freeTessel(t); }
};
using TesselPtr = std::unique_ptr<Tessel, TesselFree>;

class resgate_chardev : public MgrTest {
  protected:
    int major_nr = -1;
    std::vector<TesselPtr> tessels;
    void SetUp() override {
        MgrTest::SetUp();
        major_nr = getBrevanCharDevMajor();
        ASSERT_GT(major_nr, 0);
        ASSERT_EQ(0, kbvconf_journal_clear());
    }
    // A device of a small configuration: <VirtualDev id=vid type=type attrs/>.
    VirtualDev *device(int vid, int type, const std::string &attrs = "") {
        Tessel *t = qlnxml_test::parseTessel("<VirtualDevs><VirtualDev id=\"" + std::to_string(vid) + "\" type=\"" +
                                             std::to_string(type) + "\" " + attrs + "/></VirtualDevs>");
        EXPECT_NE(nullptr, t);
        tessels.emplace_back(t);
        return t ? getVirtualDev(t, vid) : nullptr;
    }
    void mknode(const std::string &name, int minor, int major = -1) {
        ASSERT_EQ(0, bv_mknod(("/dev/bvdev/" + name).c_str(), S_IFCHR | 0660,
                              makedev(unsigned(major < 0 ? major_nr : major), unsigned(minor))));
    }
    // The node's minor, or -1 when there is no character node.
    int minor_of(const std::string &name) {
        struct stat st;
        if (bv_node_stat(("/dev/bvdev/" + name).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return -1;
        return int(minor(st.st_rdev));
    }
    std::vector<std::vector<uint32_t>> sent(unsigned nr) {
        std::vector<kbvconf_jrec> j;
        EXPECT_EQ(0, kbvconf_journal_read(&j));
        std::vector<std::vector<uint32_t>> out;
        for (auto &r : j) {
            if (r.kind != "ioctl" || r.nr != nr) continue;
            std::vector<uint32_t> w;
            for (size_t i = 0; i + 4 <= r.sent_bytes.size(); i += 4) w.push_back(load_le32(&r.sent_bytes[i]));
            out.push_back(w);
        }
        return out;
    }
    void load(int vid) { bvtest_write_file(root.sub("/proc/brevan/" + std::to_string(vid)), ""); }
};

TEST_F(resgate_chardev, TheLowestFreeMinorOfTheCoresMajor) {
    struct {
        std::vector<int> ours, foreign;
        int want;
    } cases[] = {{{}, {}, 0}, {{0, 1, 3}, {}, 2}, {{1}, {0}, 0}, {{0, 1, 2}, {3}, 3}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.want);
        lay_out(san_xml());
        for (int m : c.ours) mknode("n" + std::to_string(m), m);
        for (int m : c.foreign) mknode("f" + std::to_string(m), m, 21);
        EXPECT_EQ(c.want, getAvailableMinor());
        for (int m : c.ours) bv_node_unlink(("/dev/bvdev/n" + std::to_string(m)).c_str());
        for (int m : c.foreign) bv_node_unlink(("/dev/bvdev/f" + std::to_string(m)).c_str());
    }
    // All 256 used: -1, and a device gets no node and no request.
    for (int m = 0; m < CHARDEV_MAX_MINORS; ++m) mknode("n" + std::to_string(m), m);
    EXPECT_EQ(-1, getAvailableMinor());
    VirtualDev *v = device(7, 1, "charDevName=\"disk7\"");
    EXPECT_EQ(-1, addCharDev(v, -1));
    EXPECT_EQ(-1, minor_of("disk7"));
    EXPECT_TRUE(sent(CODE_RAW_VDEV_MAP).empty());
}

TEST_F(resgate_chardev, ANodeIsMappedMadeAndRemoved) {
    mknode("other", 0);
    VirtualDev *v = device(7, 1, "charDevName=\"disk7\"");
    ASSERT_EQ(0, addCharDev(v, -1));
    struct stat st;
    ASSERT_EQ(0, bv_node_stat("/dev/bvdev/disk7", &st));
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(unsigned(major_nr), major(st.st_rdev));
    EXPECT_EQ(1u, minor(st.st_rdev));
    EXPECT_EQ(0660u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_gid);
    EXPECT_EQ(1, isCharDevExisted(v));
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{1, 7, 1}}), sent(CODE_RAW_VDEV_MAP));
    EXPECT_NE(std::string::npos, bvtest_read_file(kbv_stillpoint_file()).find("rawmap 1 7\n"));
    // Made already: nothing more.
    EXPECT_EQ(0, addCharDev(v, -1));
    EXPECT_EQ(1u, sent(CODE_RAW_VDEV_MAP).size());

    EXPECT_EQ(0, removeCharDev(v, -1));
    EXPECT_EQ(-1, minor_of("disk7"));
    EXPECT_EQ(0, isCharDevExisted(v));
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{{1, 7, 1}, {0, 7, 1}}), sent(CODE_RAW_VDEV_MAP));
    EXPECT_EQ(std::string::npos, bvtest_read_file(kbv_stillpoint_file()).find("rawmap 1 7"));
    // Gone already: 0, nothing sent.
    EXPECT_EQ(0, removeCharDev(v, -1));
    EXPECT_EQ(2u, sent(CODE_RAW_VDEV_MAP).size());
    // The journal keeps only the node that is left.
    EXPECT_EQ("/dev/bvdev/other c " + std::to_string(major_nr) + ":0 660\n", bvtest_read_file(root.sub("/var/san/mknod")));
}

TEST_F(resgate_chardev, RenamesAndTheTemporaryNameSendNothing) {
    // The temporary node is the final one of a device without a name.
    mknode("kbvdev7.tmp", 4);
    EXPECT_EQ(0, addCharDev(device(7, 1), -1));
    EXPECT_EQ(4, minor_of("kbvdev7.tmp"));
    // Given a name, the temporary node becomes it.
    EXPECT_EQ(0, addCharDev(device(7, 1, "charDevName=\"disk7\""), -1));
    EXPECT_EQ(-1, minor_of("kbvdev7.tmp"));
    EXPECT_EQ(4, minor_of("disk7"));
    // A device replacing another takes over its node under its own name.
    VirtualDev *next = device(8, 1, "charDevName=\"disk8\"");
    EXPECT_EQ(0, _addCharDev(next, device(7, 1, "charDevName=\"disk7\""), -1));
    EXPECT_EQ(-1, minor_of("disk7"));
    EXPECT_EQ(4, minor_of("disk8"));
    EXPECT_TRUE(sent(CODE_RAW_VDEV_MAP).empty());
    // removeTempCharDev goes for the temporary name only.
    EXPECT_EQ(0, removeTempCharDev(next, -1));
    EXPECT_EQ(4, minor_of("disk8"));
}

TEST_F(resgate_chardev, RefusalsAndFailures) {
    // Types without a node: nothing touched.
    mknode("kbvdev15.tmp", 2);
    EXPECT_EQ(0, removeCharDev(device(15, 15), -1));
    EXPECT_EQ(2, minor_of("kbvdev15.tmp"));
    // A name that is the configuration node's: removal leaves that file alone.
    EXPECT_EQ(0, removeCharDev(device(10, 1, "charDevName=\"kbvconf\""), -1));
    EXPECT_EQ(0, access(root.sub("/dev/bvdev/kbvconf").c_str(), F_OK));
    EXPECT_EQ(-1, addCharDev(nullptr, -1));
    EXPECT_EQ(-1, removeCharDev(nullptr, -1));
    EXPECT_EQ(0, isCharDevExisted(nullptr));
    // A name that would leave the folder.
    EXPECT_EQ(-1, addCharDev(device(9, 1, "charDevName=\"../x\""), -1));
    EXPECT_TRUE(sent(CODE_RAW_VDEV_MAP).empty());
    // 59 refused: -59 and no node; the node cannot be opened: -1.
    VirtualDev *v = device(7, 1, "charDevName=\"disk7\"");
    ASSERT_EQ(0, kbvconf_rule_add("request 59 errno EEXIST count 1"));
    EXPECT_EQ(-CODE_RAW_VDEV_MAP, addCharDev(v, -1));
    EXPECT_EQ(-1, minor_of("disk7"));
    ASSERT_EQ(0, kbvconf_rule_add("open errno ENOENT count 1"));
    EXPECT_EQ(-1, addCharDev(v, -1));
    // The model refuses a second map of one minor.
    ASSERT_EQ(0, addCharDev(v, -1));
    bv_node_unlink("/dev/bvdev/disk7");  // the node goes, the map stays
    EXPECT_EQ(-CODE_RAW_VDEV_MAP, addCharDev(v, -1));
}

TEST_F(resgate_chardev, RemoveStillglassSendsTheGuidBytes) {
    EXPECT_EQ(-55, removeStillglass(7, 100, nullptr, -1));
    EXPECT_TRUE(sent(55).empty());
    bvtest_write_file(kbv_stillpoint_file(),
                      "sp 7 100 0 0 1 00112233445566778899aabbccddeeff 0 0 " + std::string(64, '0') + " 0 0\n");
    chmod(kbv_stillpoint_file().c_str(), 0600);
    EXPECT_EQ(0, removeStillglass(7, 100, "00112233-4455-6677-8899-aabbccddeeff", -1));
    std::vector<kbvconf_jrec> j;
    ASSERT_EQ(0, kbvconf_journal_read(&j));
    ASSERT_EQ(55u, j.back().nr);
    EXPECT_EQ(0x40180037UL, j.back().word);
    EXPECT_EQ("070000006400000000112233445566778899aabbccddeeff", j.back().sent);
    EXPECT_EQ(0, spioStillglassExisted(7, 100, -1));
    EXPECT_EQ(-55, removeStillglass(7, 555, "00", -1));  // no such Stillpoint
}

TEST_F(resgate_chardev, CleanUpRemovesOnlyUnknownStillglassesAndStopsAt256) {
    // 300 Stillpoints with a Stillglass (more than the core would hold, written into its store); the
    // configuration knows the view of the second one.
    std::string store;
    for (int t = 1; t <= 300; ++t) {
        char guid[40];
        snprintf(guid, sizeof guid, "%032x", t);
        store += "sp 7 " + std::to_string(t * 10) + " 0 0 1 " + guid + " 0 0 " + std::string(64, '0') + " 0 0\n";
    }
    std::string config =
        R"(<VirtualDevs><VirtualDev id="7" type="1" snapshotEnabled="1"><SnapshotResource vid="1000007"/></VirtualDev>)"
        R"(<VirtualDev id="8" type="1" snapshotEnabled="1"/>)"
        R"(<VirtualDev id="20" type="10"><Stillglass vdev="7" stillpoint="20"/></VirtualDev></VirtualDevs>)";
    for (bool iterator : {true, false}) {
        SCOPED_TRACE(iterator ? "iterator" : "one by one");
        bvtest_write_file(kbv_stillpoint_file(), store);
        chmod(kbv_stillpoint_file().c_str(), 0600);
        ASSERT_EQ(0, kbvconf_journal_clear());
        load(7);  // 8 is not loaded
        TesselPtr t(qlnxml_test::parseTessel(config));
        ASSERT_TRUE(t);
        if (!iterator) {
            ASSERT_EQ(0, kbvconf_rule_add("request 50 errno EIO count 1"));
        }
        EXPECT_EQ(255, cleanUpZAVivuStillglasses(t.get()));
        auto removed = sent(55);
        ASSERT_EQ(255u, removed.size());
        EXPECT_EQ(10u, removed[0][1]);
        EXPECT_EQ(30u, removed[1][1]);  // 20 is in the configuration
        EXPECT_EQ(2560u, removed.back()[1]);
    }
    EXPECT_EQ(-1, cleanUpZAVivuStillglasses(nullptr));
}

}  // namespace
