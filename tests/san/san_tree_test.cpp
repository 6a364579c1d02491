// The tree writer on the sample description, read back by the independent tools (lsscsi, xmllint,
// stat) and by the kernel stand-in itself.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "kbv_abi.h"
#include "kbv_node.h"
#include "kbv_test.h"

namespace {

// Runs the tree writer as a separate program on a description placed under a private root, then
// judges its exit status and the files it leaves. The fixture copies the sample description into
// that root; tests overwrite the copy with edited text and run the tool again, so they also cover
// how a run replaces the tree of an earlier one. Refusals are checked through a nonzero status and
// the text of the message. The last test uses a small description of its own, in a directory below
// the fixture's root.
std::string tool() {
    return SAN_TREE_TOOL;
}
std::string sample() {
    return bvtest_source_dir() + "/platform/san/sample/san.xml";
}
std::string schema() {
    return bvtest_source_dir() + "/platform/san/san.xsd";
}

class sanTree : public ::testing::Test {
  protected:
    BvTestSysroot root;
    void SetUp() override {
        kbv_test_reset();
        std::ifstream in(sample());
        // A copy, so that tests can rewrite /etc/san.xml without changing the sample in the source
        // tree.
        std::ofstream(root.sub("/etc/san.xml")) << in.rdbuf();
    }
    void TearDown() override { kbv_test_reset(); }
};

TEST_F(sanTree, LsscsiListsEveryPathAsDescribed) {
    int rc = 0;
    std::string out = bvtest_run(tool() + " --root " + root.path(), &rc);
    ASSERT_EQ(0, rc) << out;
    std::string ls = bvtest_run("lsscsi --sysfsroot=" + root.sub("/sys") + " -k -g -s");
    // Matched as substrings, so a row may end early, as the tape's does before its device columns.
    // lsscsi prints decimal units: 64 MiB is 67,108,864 bytes and shows as 67.1MB, 256 MiB as
    // 268MB, 128 MiB as 134MB.
    const char *want[] = {
        "[0:0:0:0]    disk    ATA      SYSDISK          1.0   /dev/sda   /dev/sg0   67.1MB",
        "[1:0:0:0]    disk    ARRAYCO  RAID5 LUN        0100  /dev/sdb   /dev/sg1    268MB",
        "[1:0:1:0]    disk    ARRAYCO  RAID5 LUN        0100  /dev/sdc   /dev/sg2    268MB",
        "[1:0:0:1]    disk    ARRAYCO  RAID5 LUN        0100  /dev/sdd   /dev/sg3    134MB",
        "[1:0:2:0]    tape    TAPECO   LTO-4 DRIVE      B63Z",
        "[1:0:2:1]    mediumx TAPECO   AUTOLOADER       0050  -          /dev/sg5",
    };
    for (const char *w : want) EXPECT_NE(std::string::npos, ls.find(w)) << w << "\n" << ls;

    // Nodes: placeholders and module nodes are plain files; backing files are sparse and of full size.
    struct stat st;
    for (const char *n : {"/dev/sda", "/dev/sg4", "/dev/st0", "/dev/nst0", "/dev/kbvioctl", "/dev/kbvupcall",
                          "/dev/bvdev/kbvconf", "/dev/bvdev/kqscsi"}) {
        ASSERT_EQ(0, stat(root.sub(n).c_str(), &st)) << n;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << n;
    }
    ASSERT_EQ(0, stat(root.sub("/var/san/arr0.img").c_str(), &st));
    EXPECT_EQ(256 << 20, st.st_size);
    // st_blocks counts 512-byte units whatever the file system's block size. The file claims 256
    // MiB but must occupy less than 1 MiB.
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    ASSERT_EQ(0, stat(root.sub("/sys/class/scsi_device/1:0:0:1/device/delete").c_str(), &st));
    EXPECT_TRUE(st.st_mode & S_IWUSR);
    EXPECT_EQ(0, stat(root.sub("/sys/class/scsi_host/host1/scan").c_str(), &st));
    // The vendor field is eight characters wide, so the seven letters are followed by one blank
    // before the newline.
    EXPECT_EQ("ARRAYCO \n", bvtest_read_file(root.sub("/sys/class/scsi_device/1:0:0:1/device/vendor")));
    // The size is in 512-byte sectors: 262144 * 512 is 134,217,728 bytes, the 134MB that lsscsi
    // lists for sdd.
    EXPECT_EQ("262144\n", bvtest_read_file(root.sub("/sys/bus/scsi/devices/1:0:0:1/block/sdd/size")));
    std::string q = bvtest_read_file(root.sub("/proc/scsi/qla2300/1"));
    EXPECT_NE(std::string::npos, q.find("scsi-qla0-adapter-port=210000e08b123456;")) << q;
    std::string ps = bvtest_read_file(root.sub("/proc/scsi/scsi"));
    EXPECT_NE(std::string::npos, ps.find("Host: scsi1 Channel: 00 Id: 02 Lun: 01\n  Vendor: TAPECO   Model: "
                                         "AUTOLOADER       Rev: 0050\n  Type:   Medium Changer"))
        << ps;
    EXPECT_EQ("/dev/sda1 / ext3 rw 0 0\n", bvtest_read_file(root.sub("/etc/mtab")));
    std::string nodes = bvtest_read_file(root.sub("/var/san/nodes"));
    EXPECT_NE(std::string::npos, nodes.find("/dev/sdc 1:0:1:0\n")) << nodes;

    // The module loads on the written tree.
    int fd = bv_open("/dev/kbvioctl", O_RDWR);
    ASSERT_GE(fd, 0);
    brevan_max_vdev_req mv{};
    EXPECT_EQ(0, bv_ioctl(fd, MAX_VDEV, &mv));
    bv_close(fd);

    // A second run gives the same tree; unloaded modules lose their nodes.
    std::string xml = bvtest_read_file(root.sub("/etc/san.xml"));
    // Replaces the eight characters of the opening "<kernel " with the same text plus one
    // attribute, leaving the element's other attributes in place.
    xml.replace(xml.find("<kernel "), 8, "<kernel unloaded=\"kbvupcall kqscsi\" ");
    std::ofstream(root.sub("/etc/san.xml")) << xml;
    // The comma expression runs the tool first and then yields rc, so the comparison sees the
    // status of this run.
    ASSERT_EQ(0, (bvtest_run(tool() + " --root " + root.path(), &rc), rc));
    // The first run created these two nodes, so their absence shows that the second run removes
    // old ones; kbvioctl, not named as unloaded, must remain.
    EXPECT_NE(0, stat(root.sub("/dev/kbvupcall").c_str(), &st));
    EXPECT_NE(0, stat(root.sub("/dev/bvdev/kqscsi").c_str(), &st));
    EXPECT_EQ(0, stat(root.sub("/dev/kbvioctl").c_str(), &st));
    EXPECT_EQ("/dev/sda1 / ext3 rw 0 0\n", bvtest_read_file(root.sub("/etc/mtab")));
    // ls dates from the first run: unloading the two modules must not renumber or drop a device.
    EXPECT_EQ(ls, bvtest_run("lsscsi --sysfsroot=" + root.sub("/sys") + " -k -g -s"));
}

TEST_F(sanTree, SchemaAcceptsTheSampleAndRejectsABrokenOne) {
    int rc = 0;
    std::string out = bvtest_run("xmllint --noout --schema " + schema() + " " + sample(), &rc);
    EXPECT_EQ(0, rc) << out;
    std::string xml = bvtest_read_file(sample());
    // Each case breaks one thing: a capacity that is no size, a path without its lun, an unknown
    // designator type, and an attribute the schema does not have.
    struct Broken {
        const char *from, *to;
    } cases[] = {
        {"capacity=\"256M\"", "capacity=\"lots\""},
        {"<path adapter=\"1\" channel=\"0\" id=\"2\" lun=\"1\"/>",
         "<path adapter=\"1\" channel=\"0\" id=\"2\"/>"},
        {"<designator type=\"naa\"", "<designator type=\"wwn\""},
        {"workers=\"4\"", "workers=\"4\" colour=\"red\""},
    };
    for (auto &c : cases) {
        std::string b = xml;
        size_t at = b.find(c.from);
        // If the sample no longer held this text, nothing would be broken and the checks below
        // would test a valid file, so the test stops here.
        ASSERT_NE(std::string::npos, at) << c.from;
        b.replace(at, strlen(c.from), c.to);
        std::string p = root.sub("/tmp/broken.xml");
        std::ofstream(p) << b;
        bvtest_run("xmllint --noout --schema " + schema() + " " + p, &rc);
        EXPECT_NE(0, rc) << c.to;
        // The loader refuses it too, and so does the tree writer.
        std::ofstream(root.sub("/etc/san.xml")) << b;
        out = bvtest_run(tool() + " --root " + root.path(), &rc);
        EXPECT_NE(0, rc) << c.to;
        // The message must name the description file, which tells a refusal apart from a tool that
        // failed for another reason.
        EXPECT_NE(std::string::npos, out.find("san.xml:")) << out;
    }
}

TEST_F(sanTree, ProcDevicesNamesTheCoreCharacterDriverAtItsMajor) {
    // As the management library finds it: the leading number of the first line naming "dudizid".
    auto major = [&]() {
        std::ifstream f(root.sub("/proc/devices"));
        std::string line;
        // atoi stops at the blank, so "254 dudizid" gives 254; without a matching line the result
        // is -1.
        while (std::getline(f, line))
            if (line.find("dudizid") != std::string::npos) return atoi(line.c_str());
        return -1;
    };
    int rc = 0;
    std::string out = bvtest_run(tool() + " --root " + root.path(), &rc);
    ASSERT_EQ(0, rc) << out;
    std::string devices = bvtest_read_file(root.sub("/proc/devices"));
    EXPECT_EQ(0u, devices.find("Character devices:\n")) << devices;
    // The newlines on both sides tie the match to a whole line, so an entry such as "1254 dudizid"
    // would not pass.
    EXPECT_NE(std::string::npos, devices.find("\n254 dudizid\n")) << devices;
    EXPECT_EQ(254, major());

    std::string xml = bvtest_read_file(sample());
    struct Case {
        const char *major;
        // Accepted values run from 1 to 4095, and 0 and 4096 sit just outside. A null major
        // removes the attribute altogether, and the tool must then fall back to 254.
        int want;   // -1: refused by the schema, the loader and the tree writer
    } cases[] = {{"231", 231}, {"7", 7}, {"4095", 4095}, {"0", -1}, {"4096", -1}, {"x1", -1}, {nullptr, 254}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.major ? c.major : "none");
        std::string b = xml;
        const std::string from = "char_major=\"254\"";
        b.replace(b.find(from), from.size(), c.major ? std::string("char_major=\"") + c.major + "\"" : "");
        std::ofstream(root.sub("/etc/san.xml")) << b;
        bvtest_run("xmllint --noout --schema " + schema() + " " + root.sub("/etc/san.xml"), &rc);
        // The schema has to agree with the expected outcome in both directions: status 0 for an
        // accepted number, nonzero for a refused one.
        EXPECT_EQ(c.want > 0, rc == 0);
        out = bvtest_run(tool() + " --root " + root.path(), &rc);
        if (c.want < 0) {
            EXPECT_NE(0, rc);
            EXPECT_NE(std::string::npos, out.find("char_major")) << out;
            // A refused description gives no new major to compare, and /proc/devices may still
            // hold the one from an earlier case.
            continue;
        }
        ASSERT_EQ(0, rc) << out;
        EXPECT_EQ(c.want, major());
    }
}

TEST_F(sanTree, RefusesTheRealRoot) {
    int rc = 0;
    // BVROOT is removed from the environment so that the tool is given no root at all; the second
    // call names the real one outright.
    std::string out = bvtest_run("env -u BVROOT " + tool(), &rc);
    // The exact status matters: a tool that could not be found would give 127 from the shell,
    // which is also nonzero.
    EXPECT_EQ(2, rc);
    out = bvtest_run(tool() + " --root /", &rc);
    EXPECT_EQ(2, rc);
}

}  // namespace

namespace {

// Covers a system disk, a disk with one detached and one attached path, and a tape that is wholly
// detached. Revision, release and other optional attributes are left out, so defaults show in the
// results.
const char *kTreeSan = R"(<?xml version="1.0"?>
<san>
  <kernel modules="sg qla2300"/>
  <disk name="sys0" backing="/var/san/sys0.img" vendor="ATA" product="SYSDISK" capacity="1M" system="true">
    <path adapter="0" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="late" backing="/var/san/late.img" vendor="ARRAYCO" product="LATE LUN" capacity="1M">
    <path adapter="1" channel="0" id="5" lun="0" attached="false"/>
    <path adapter="1" channel="0" id="6" lun="0"/>
  </disk>
  <tape name="drv0" vendor="TAPECO" product="LTO-4 DRIVE">
    <path adapter="1" channel="0" id="2" lun="300" attached="false"/>
  </tape>
</san>
)";

}  // namespace

TEST_F(sanTree, NamesEveryPathAndWritesOnlyAttachedOnes) {
    // A root whose name holds a quote and a blank: the tree writer never hands it to a shell.
    std::string odd = root.sub("/it's here"), quoted = "'" + root.sub("/it'\\''s here") + "'";
    ASSERT_EQ(0, mkdir(odd.c_str(), 0755));
    bvtest_write_file(odd + "/etc/san.xml", kTreeSan);
    int valid = 0;
    std::string v = bvtest_run("xmllint --noout --schema " + schema() + " " + quoted + "/etc/san.xml", &valid);
    EXPECT_EQ(0, valid) << v;
    for (int run = 0; run < 2; ++run) {   // the second run clears what the first wrote
        int rc = 0;
        std::string out = bvtest_run(tool() + " --root " + quoted, &rc);
        ASSERT_EQ(0, rc) << out;
    }
    // Detached paths take names too: 1:0:5:0 holds sg1 and sdb, so the attached path after it is
    // sg2 and sdc, not sg1 and sdb. LUN 300 is written out in decimal.
    EXPECT_EQ("/dev/sg0 0:0:0:0\n/dev/sda 0:0:0:0\n/dev/sda1 0:0:0:0\n/dev/sg1 1:0:5:0\n/dev/sdb 1:0:5:0\n"
              "/dev/sg2 1:0:6:0\n/dev/sdc 1:0:6:0\n/dev/sg3 1:0:2:300\n/dev/st0 1:0:2:300\n/dev/nst0 1:0:2:300\n",
              bvtest_read_file(odd + "/var/san/nodes"));
    struct stat st;
    for (const char *n : {"/dev/sda", "/dev/sda1", "/dev/sg2", "/dev/sdc", "/sys/class/scsi_device/1:0:6:0/device/vendor"})
        EXPECT_EQ(0, stat((odd + n).c_str(), &st)) << n;
    for (const char *n : {"/dev/sg1", "/dev/sdb", "/dev/st0", "/dev/nst0", "/sys/class/scsi_device/1:0:5:0",
                          "/sys/class/scsi_device/1:0:2:300"})
        EXPECT_NE(0, stat((odd + n).c_str(), &st)) << n;
    EXPECT_EQ("sg 16384 0 - Live 0x0000000000000000\nqla2300 16384 0 - Live 0x0000000000000000\n",
              bvtest_read_file(odd + "/proc/modules"));
    // The description names no release, so the tree must carry that of the running kernel.
    EXPECT_EQ(bvtest_output("uname -r"), bvtest_read_file(odd + "/proc/sys/kernel/osrelease"));
    std::string ls = bvtest_run("lsscsi --sysfsroot=" + quoted + "/sys -k -g");
    // Compared in full, so an extra row for a detached path would fail. The revision column is
    // blank because the description gives none.
    EXPECT_EQ("[0:0:0:0]    disk    ATA      SYSDISK                /dev/sda   /dev/sg0 \n"
              "[1:0:6:0]    disk    ARRAYCO  LATE LUN               /dev/sdc   /dev/sg2 \n",
              ls);
    std::string proc = bvtest_read_file(odd + "/proc/scsi/scsi");
    EXPECT_EQ(std::string::npos, proc.find("Id: 05")) << proc;
    // Finding the attached path shows that the missing Id 05 is not simply the result of an empty
    // file.
    EXPECT_NE(std::string::npos, proc.find("Id: 06")) << proc;
}
