// Device nodes through the platform's mknod (read back from var/san/mknod), node look-ups on the SCSI
// layer stand-in's nodes, and the programs the library starts (recording insmod and control script).
#include "scsi_nodes.h"

#include <gtest/gtest.h>
#include <map>

#include "mgr_testcore.h"
#include "host_testroot.h"
#include "scsi_adapter.h"

namespace {

// Exercises node naming, node making, address searches and program starts against files under a
// test root. A test lays out the root, calls the library and reads back what it left: mknod
// records, traces, or the argument lines that recorder scripts append to their logs. SCRIPT_EXIT
// sets the scripts' exit code, so a status can be followed from child to result. The environment
// belongs to the whole process, so teardown restores PATH and clears the other variables before
// the base class's teardown runs.
class bvnmgr_nodes : public HostTest {
  protected:
    std::string old_path_ = getenv("PATH") ? getenv("PATH") : "";
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        for (const char *v : {"BVPRODDIR", "BVHOME", "SCRIPT_EXIT"}) unsetenv(v);
        HostTest::TearDown();
    }
    // var/san/mknod as path -> "b 8:0 600".
    std::map<std::string, std::string> made() const {
        std::map<std::string, std::string> m;
        for (const std::string &l : lines_of(bvtest_read_file(root.sub("/var/san/mknod")))) {
            // Only the first space splits the line, so kind, numbers and mode stay together. A
            // path recorded twice fills one entry, so the map's size counts distinct nodes, not
            // calls.
            size_t sp = l.find(' ');
            m[l.substr(0, sp)] = l.substr(sp + 1);
        }
        return m;
    }
    // A program that logs its arguments to var/<log> and exits with $SCRIPT_EXIT (0 by default).
    void recorder(const std::string &at, const std::string &log) const {
        // "$*" joins the arguments into one log line such as "start alias". The noise on both
        // streams lets a test notice output that was not discarded.
        write(at, "#!/bin/sh\necho \"$*\" >> \"$BVROOT/var/" + log +
                      "\"\necho noise\necho noise >&2\nexit ${SCRIPT_EXIT:-0}\n");
        chmod(root.sub(at).c_str(), 0755);
    }
    std::vector<std::string> logged(const std::string &log) const {
        return lines_of(bvtest_read_file(root.sub("/var/" + log)));
    }
};

TEST_F(bvnmgr_nodes, NamesOfTheNodeFamilies) {
    // Index 26 is the first with two letters: 26 / 26 - 1 = 0 and 26 % 26 = 0 give "aa". Letters
    // end at 255, while numeric suffixes go on, as scd256 shows.
    struct Case {
        const char *prefix;
        int index, numeric;
        const char *want;  // null: no name
    } cases[] = {
        {"/dev/sd", 0, 0, "/dev/sda"},    {"/dev/sd", 25, 0, "/dev/sdz"},
        {"/dev/sd", 26, 0, "/dev/sdaa"},  {"/dev/sd", 27, 0, "/dev/sdab"},
        {"/dev/sd", 255, 0, "/dev/sdiv"}, {"/dev/sd", 256, 0, nullptr},
        {"/dev/sd", -1, 0, nullptr},      {"/dev/st", 31, 1, "/dev/st31"},
        {nullptr, 3, 1, "/dev/sg3"},      {"/dev/scd", 256, 1, "/dev/scd256"},
    };
    for (const Case &c : cases) {
        char buf[64] = "x";
        int r = make_dev_name(buf, c.prefix, c.index, c.numeric);
        if (c.want) {
            EXPECT_EQ(0, r) << c.index;
            EXPECT_STREQ(c.want, buf);
        } else {
            EXPECT_EQ(-1, r) << c.index;
        }
    }
    // The SAN's tree writer names disks on its own: both agree on every index.
    for (int i = 0; i < 256; ++i) {
        char buf[16];
        ASSERT_EQ(0, make_dev_name(buf, "/dev/sd", i, 0));
        ASSERT_EQ(san_disk_name(i), buf) << i;
    }
}

// A root whose SAN has no units, so that no node exists yet.
class bvnmgr_mknod : public bvnmgr_nodes {
  protected:
    const char *san_xml() const override { return "<san/>"; }
};

TEST_F(bvnmgr_mknod, EveryFamilyIsMadeThroughMknod) {
    EXPECT_EQ(0, make_dev_node(SCSI_NODE_SD, 128));
    auto m = made();
    EXPECT_EQ(128u, m.size());
    EXPECT_EQ("b 8:0 600", m["/dev/sda"]);
    // Index 15 is the last disk on major 8, with minor 15 * 16 = 240; sdq, index 16, starts again
    // at minor 0 on major 65.
    EXPECT_EQ("b 8:240 600", m["/dev/sdp"]);
    EXPECT_EQ("b 65:0 600", m["/dev/sdq"]);
    // "dx" is index (3 + 1) * 26 + 23 = 127, the last disk make_dev_node allows: major 65 + (7 -
    // 1) = 71, minor 15 * 16 = 240.
    EXPECT_EQ("b 71:240 600", m["/dev/sddx"]);
    struct stat st;
    ASSERT_EQ(0, stat(root.sub("/dev/sda").c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);

    EXPECT_EQ(-3, make_dev_node(SCSI_NODE_SD, 129));  // the 128 made count as made, then index 128
    EXPECT_EQ(128u, made().size());
    EXPECT_EQ(-1, make_dev_node(SCSI_NODE_FAMILIES, 1));

    EXPECT_EQ(0, make_node_max());
    m = made();
    EXPECT_EQ(128u + 256 + 256 + 32 + 256, m.size());
    EXPECT_EQ("b 11:0 600", m["/dev/sr0"]);
    EXPECT_EQ("b 11:255 600", m["/dev/scd255"]);
    EXPECT_EQ("c 9:31 600", m["/dev/st31"]);
    EXPECT_EQ(0u, m.count("/dev/st32"));
    EXPECT_EQ("c 21:255 600", m["/dev/sg255"]);

    // Without the directory mknod fails with an error other than EEXIST, which gives -4, and
    // make_node_max then answers 1.
    bvtest_run("rm -rf " + root.sub("/dev"));
    EXPECT_EQ(-4, make_dev_node(SCSI_NODE_ST, 1));
    EXPECT_EQ(1, make_node_max());
}

TEST_F(bvnmgr_nodes, NodesFoundByAddressInTheirOrder) {
    char buf[64];
    EXPECT_EQ(0, get_gdev_by_acsl(buf, 1, 0, 2, 0));
    EXPECT_EQ(node_of("/dev/sg", "1:0:2:0"), buf);
    EXPECT_EQ(0, get_gdev_by_acsl(buf, 2, 0, 0, 0));
    EXPECT_EQ(node_of("/dev/sg", "2:0:0:0"), buf);
    EXPECT_EQ(GDEV_NOT_FOUND, get_gdev_by_acsl(buf, 9, 0, 0, 0));

    // A CD-ROM name for the tape's path: the tape node of the same index is asked first.
    std::string nodes = bvtest_read_file(root.sub("/var/san/nodes"));
    write("/var/san/nodes", nodes + "/dev/sr0 1:0:2:0\n/dev/sr1 2:0:0:0\n");
    write("/dev/sr0", "");
    write("/dev/sr1", "");
    EXPECT_EQ(0, get_dev_by_acsl(buf, 1, 0, 2, 0));
    EXPECT_STREQ("/dev/st0", buf);
    // Index before family: sr1 comes before the disk's own sdc at index 2.
    EXPECT_EQ("/dev/sdc", node_of("/dev/sd", "2:0:0:0"));
    EXPECT_EQ(0, get_dev_by_acsl(buf, 2, 0, 0, 0));
    EXPECT_STREQ("/dev/sr1", buf);
    EXPECT_EQ(0, get_dev_by_acsl(buf, 1, 0, 0, 0));
    EXPECT_EQ(node_of("/dev/sd", "1:0:0:0"), buf);
    // No node has this address, so the search runs on until index 256 has no disk name. The trace
    // checked below shows that it ended there, and the buffer comes back empty.
    EXPECT_EQ(-1, get_dev_by_acsl(buf, 1, 0, 9, 0));
    EXPECT_STREQ("", buf);
    EXPECT_NE(std::string::npos, trace().find("cannot make scsi device name: 256")) << trace();
}

TEST_F(bvnmgr_nodes, MappedNamesFillOnlyTheScannedRecordsWithNodes) {
    const int addr[][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 0, 2, 0}, {2, 0, 0, 0}, {7, 0, 0, 0}};
    SCSI_DEV *devs[5];
    for (int k = 0; k < 5; ++k) devs[k] = createSCSI_DEV(addr[k][0], addr[k][1], addr[k][2], addr[k][3]);
    strcpy(devs[4]->devName, "keep");
    map_raw_dev_name(devs, 5);
    EXPECT_STREQ(node_of("/dev/sd", "0:0:0:0").c_str(), devs[0]->devName);
    EXPECT_STREQ(node_of("/dev/sd", "1:0:0:0").c_str(), devs[1]->devName);
    EXPECT_STREQ("/dev/st0", devs[2]->devName);
    EXPECT_STREQ(node_of("/dev/sd", "2:0:0:0").c_str(), devs[3]->devName);
    EXPECT_STREQ("keep", devs[4]->devName);

    // Failures go to standard error and to the system log at daemon.notice as "mgtcore:error".
    int log = bind_log(root.sub("/dev/log"));
    testing::internal::CaptureStderr();
    map_dev_name("/dev/sg", 1, 1, devs, 5);  // a generic node knows no IDLUN
    // 300 names are asked for, but letters end at 255, so index 256 fails. The two datagrams
    // expected below mean one report for each call, not one for each index left over.
    map_dev_name("/dev/sd", 300, 0, devs, 5);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, err.find("/dev/sg0 - ioctl(SCSI_IOCTL_GET_IDLUN): ")) << err;
    EXPECT_NE(std::string::npos, err.find("cannot make device name: /dev/sd - 256\n")) << err;
    auto grams = datagrams(log);
    ASSERT_EQ(2u, grams.size());
    for (const std::string &g : grams) {
        // 29 is the syslog priority: facility daemon, 3 * 8 = 24, plus severity notice, 5.
        EXPECT_EQ(0u, g.rfind("<29>", 0)) << g;
        EXPECT_NE(std::string::npos, g.find(" mgtcore:error: ")) << g;
    }
    EXPECT_NE(std::string::npos, grams[1].find("cannot make device name: /dev/sd - 256")) << grams[1];
    close(log);
    EXPECT_STREQ("keep", devs[4]->devName);
    emptySCSI_DEV(devs, 5);
}

// Holds only if nothing earlier in the process has called getOEMVendor, since the first call fixes
// the identity. The second call still answers 1 although the variable no longer carries the mark.
TEST_F(bvnmgr_nodes, OemMarkIsReadOncePerProcess) {
    setenv("BVINQUIRY", "KWZ     OEM DISK        v2.0", 1);
    EXPECT_EQ(1, getOEMVendor());
    setenv("BVINQUIRY", "QUELAN  BREVAN DISK     v1.0", 1);
    EXPECT_EQ(1, getOEMVendor());
    unsetenv("BVINQUIRY");
}

TEST_F(bvnmgr_nodes, DefaultIdentityIsNoOem) {
    // This too needs a process in which the identity has not yet been read with another value.
    unsetenv("BVINQUIRY");
    EXPECT_EQ(0, getOEMVendor());
}

TEST_F(bvnmgr_nodes, ScsiModulesLoadedByInsmodFromThePath) {
    recorder("/bin/insmod", "insmod.log");
    setenv("PATH", (root.sub("/bin") + ":" + old_path_).c_str(), 1);
    // Exit code 3 appears as the wait status 3 << 8 = 768, which tells insmod's answer for sg from
    // the module list's 1 or -1.
    setenv("SCRIPT_EXIT", "3", 1);
    // The second issue begins with an empty line and still counts as Caldera. In the third case sg
    // is loaded, so the answer is 1 although both insmod runs exit with 3. A missing module list
    // runs nothing and gives -1.
    struct Case {
        const char *issue;    // null: no /etc/issue
        const char *modules;  // null: no /proc/modules
        int want;
        std::vector<std::string> ran;
    } cases[] = {
        {"Debian GNU/Linux 12\n", "sd_mod 16384 0 - Live 0x0\n", 3 << 8, {"sg"}},
        {"\nCaldera OpenLinux 3.1\n", "sd_mod 16384 0 - Live 0x0\n", 3 << 8, {"sr_mod", "st", "sg"}},
        {"Caldera OpenLinux 3.1\n", "sg 16384 0 - Live 0x0\nst 1 0 - Live 0x0\n", 1, {"sd_mod", "sr_mod"}},
        {nullptr, "sg 16384 0 - Live 0x0\n", 1, {}},
        {"Caldera OpenLinux 3.1\n", nullptr, -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.issue ? c.issue : "no issue");
        // Removed for each case, so that a null entry means no file and the log holds only this
        // case's runs.
        unlink(root.sub("/etc/issue").c_str());
        unlink(root.sub("/proc/modules").c_str());
        unlink(root.sub("/var/insmod.log").c_str());
        if (c.issue) write("/etc/issue", c.issue);
        if (c.modules) write("/proc/modules", c.modules);
        EXPECT_EQ(c.want, load_sg());
        EXPECT_EQ(c.ran, logged("insmod.log"));
    }
    // With no insmod on PATH the spawn fails and load_sg answers 127 << 8 = 32512; the empty
    // module list makes sg count as missing.
    setenv("PATH", root.sub("/nowhere").c_str(), 1);
    write("/proc/modules", "");
    EXPECT_EQ(127 << 8, load_sg());
}

TEST_F(bvnmgr_nodes, ControlScriptStartsAndStopsTheModules) {
    recorder("/usr/local/brevan/bin/brevan", "script.log");
    write("/proc/modules", "sg 16384 0 - Live 0x0\n");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(1, loadQLNAlias());
    EXPECT_EQ(0, unloadQLNAlias());  // the I/O core does not run
    EXPECT_EQ(1, loadQLNBase());
    EXPECT_EQ(0, unloadQLNBase());
    std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ("", out) << "the script's output goes nowhere";
    EXPECT_EQ((std::vector<std::string>{"start alias", "start qlnbase"}), logged("script.log"));

    // From here the I/O core counts as running and, with the new list, kqlnbase as loaded, so the
    // loads answer 0 and the unloads run the script. Its exit code 5 comes back as 5 << 8 = 1280.
    int core = mgr_listen_core(root.path());
    ASSERT_GE(core, 0);
    write("/proc/modules", "kqlnbase 16384 0 - Live 0x0\n");
    setenv("SCRIPT_EXIT", "5", 1);
    EXPECT_EQ(0, loadQLNAlias());
    EXPECT_EQ(5 << 8, unloadQLNAlias());
    EXPECT_EQ(0, loadQLNBase());
    EXPECT_EQ(5 << 8, unloadQLNBase());
    EXPECT_EQ((std::vector<std::string>{"start alias", "start qlnbase", "stop alias", "stop qlnbase"}),
              logged("script.log"));
    close(core);
}

TEST_F(bvnmgr_nodes, UnusableHomeOrProductNameStartsNothing) {
    recorder("/usr/local/brevan/bin/brevan", "script.log");
    // "../x" joined to <home>/bin/ would lead to this second program; its empty log shows that the
    // name was refused before anything ran.
    recorder("/usr/local/brevan/x", "escaped.log");
    for (const char *prod : {"../x", "a/b", ".", ".."}) {
        setenv("BVPRODDIR", prod, 1);
        EXPECT_EQ(-1, loadQLNAlias()) << prod;
        EXPECT_EQ(-1, loadQLNBase()) << prod;
    }
    unsetenv("BVPRODDIR");
    // The usual home without its leading slash. The product name is back to its default, so only
    // the home can cause the refusal.
    setenv("BVHOME", "usr/local/brevan", 1);
    EXPECT_EQ(-1, loadQLNAlias());
    EXPECT_TRUE(logged("script.log").empty());
    EXPECT_TRUE(logged("escaped.log").empty());
    EXPECT_NE(std::string::npos, trace().find("is not one path component")) << trace();
}

}  // namespace
