// The console's host commands on a test root: what they print, what the kernel's journal and lsscsi
// see of their requests, and that a caller who is not the superuser changes nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include "host_testroot.h"

namespace {

// Each test runs the console as a separate program against the SAN described here, which HostTest
// gets through san_xml(), and compares the printed text and the exit code. The effects are then
// looked up outside the console, with requests(), attached() and lsscsi on the same root. Steps
// within a test share that root and run in order, so a later expectation often rests on what an
// earlier command left. The disk "late" starts detached, which gives the add and probe commands
// something to bring in.
const char *kConsoleSan = R"(<?xml version="1.0"?>
<san>
  <adapter host="0" driver="megaraid"><line>MegaRAID internal controller</line></adapter>
  <adapter host="1" driver="qla2300">
    <line>QLogic PCI to Fibre Channel Host Adapter for QLA2340:</line>
    <line>scsi-qla0-adapter-port=210000e08b123456;</line>
    <line>scsi-qla0-target-0=500601604400ab01;</line>
  </adapter>
  <adapter host="3" driver="rozadi"><line>virtual adapter</line></adapter>
  <adapter host="4" driver="bvredir"><line>Quelanix Brevan Redirector v1</line><line>server 127.0.0.1</line></adapter>
  <disk name="sys0" backing="/var/san/sys0.img" vendor="ATA" product="SYSDISK" revision="1.0" serial="S0"
        capacity="1M" system="true" mount="/">
    <path adapter="0" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="d1" backing="/var/san/d1.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S1" capacity="1M">
    <path adapter="1" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="late" backing="/var/san/late.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S2"
        capacity="1M">
    <path adapter="1" channel="0" id="5" lun="0" attached="false"/>
  </disk>
  <tape name="t0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="T0">
    <path adapter="1" channel="0" id="2" lun="0"/>
  </tape>
  <tape name="rz0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="R0">
    <path adapter="3" channel="0" id="0" lun="0"/>
  </tape>
</san>
)";

class bvnmgr_host_tools : public HostTest {
  protected:
    const char *san_xml() const override { return kConsoleSan; }
    // The arguments go into a shell command line as they are, so a value with spaces needs its own
    // quotes inside args. rc gets the exit code and may be left out.
    std::string stordev(const std::string &args, int *rc = nullptr) const {
        return bvtest_run(std::string(STORDEV) + " " + args, rc);
    }
    std::string lsscsi() const { return bvtest_run("lsscsi --sysfsroot=" + root.sub("/sys")); }
    static bool has(const std::string &text, const std::string &part) {
        return text.find(part) != std::string::npos;
    }
};

TEST_F(bvnmgr_host_tools, AddAndRemoveAsLsscsiSeesThem) {
    if (geteuid() != 0) GTEST_SKIP() << "the kernel requests are the superuser's";
    EXPECT_FALSE(has(lsscsi(), "[1:0:5:0]"));
    int rc = -1;
    // The detached disk at 1:0:5:0 is the target, so the lsscsi check before this line has to fail
    // to find it and the one after has to succeed.
    EXPECT_EQ("# result 0\n", stordev("add 1:0:5:0", &rc));
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(has(lsscsi(), "[1:0:5:0]")) << lsscsi();
    std::string list = stordev("procdevs", &rc);
    // The vendor is expected with its padding: INQUIRY gives it eight characters, so "ARRAYCO"
    // ends in one space.
    EXPECT_TRUE(has(list, "1:0:5:0 type=\"Direct-Access\" level=\"05\" vendor=\"ARRAYCO \"")) << list;
    EXPECT_EQ("# result 0\n", stordev("remove 1:0:5:0", &rc));
    EXPECT_FALSE(has(lsscsi(), "[1:0:5:0]"));
    // The exact list also shows that the listing commands in between made no request. It is
    // compared before the second remove below.
    EXPECT_EQ((std::vector<std::string>{"add 1:0:5:0", "delete 1:0:5:0"}), requests());
    // The device is already gone, so the same command now answers -1 and the exit code turns to 1.
    EXPECT_EQ("# result -1\n", stordev("remove 1:0:5:0", &rc));
    EXPECT_EQ(1, rc);
}

TEST_F(bvnmgr_host_tools, CallerWhoIsNotTheSuperuserChangesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "setpriv needs the superuser to take another user's identity";
    // Both IDs are changed and the supplementary groups dropped, so no group of the superuser
    // stays with the console.
    std::string as_nobody =
        "setpriv --reuid=65534 --regid=65534 --clear-groups " + std::string(STORDEV) + " ";
    int rc = -1;
    EXPECT_EQ("# result 1\n", bvtest_run(as_nobody + "add 1:0:5:0", &rc));
    EXPECT_EQ(1, rc);
    EXPECT_EQ("# result 1\n", bvtest_run(as_nobody + "remove 1:0:0:0", &rc));
    EXPECT_EQ("# result 1\n", bvtest_run(as_nobody + "probe --adapters 1", &rc));
    // The empty journal shows that no request was recorded. The two attachment checks show the
    // state itself: the disk to be added is still absent and the one to be removed still present.
    EXPECT_TRUE(requests().empty());
    EXPECT_FALSE(attached("1:0:5:0"));
    EXPECT_TRUE(attached("1:0:0:0"));
}

TEST_F(bvnmgr_host_tools, ConsolePrintsWhatTheLibraryAnswers) {
    // The rows run top to bottom on one root. The unqsid rows form a chain: two adds that differ
    // only in case leave one entry, which is found in a third spelling, listed, removed and then
    // no longer found.
    struct Case {
        std::string args;
        // 0 goes with an answer, 1 with a negative one and 2 with arguments the console rejects.
        // It does not mirror the printed result: "adapter 4" prints result 1 and exits with 0.
        int rc;
        // Each part is searched for by itself, so their order in the output is not checked. The
        // procdevs count of 2 on host 1 is the disk d1 and the tape t0, as "late" is detached.
        std::vector<std::string> parts;
    } cases[] = {
        {"adapters",
         0,
         {"# count 3\n", "adapter 1 module qla2300 info \"QLogic\" wwpn \"210000e08b123456\" local 0"}},
        {"adapter 4", 0, {"# result 1\n", "local redirector 1\n", "module \"bvredir\""}},
        {"wwpn 1", 0, {"# result 0\nwwpn \"210000e08b123456\"\n"}},
        {"wwpn 0", 1, {"# result -1\n"}},
        {"bindings 1", 0, {"# result 1\nbinding driver 0 target 0 wwpn \"500601604400ab01\"\n"}},
        {"find-sg 1:0:2:0", 0, {"node \"" + node_of("/dev/sg", "1:0:2:0") + "\""}},
        {"find-dev 1:0:2:0", 0, {"node \"/dev/st0\""}},
        {"find-dev 1:0:9:0", 1, {"# result 0xffffffff\n"}},
        {"map-names", 0, {"1:0:2:0 \"/dev/st0\"\n", "1:0:0:0 \"" + node_of("/dev/sd", "1:0:0:0") + "\"\n"}},
        {"procdevs --range 1:-1:-1:-1-1:-1:-1:-1", 0, {"# count 2\n", "1:0:2:0 type=\"Sequential-Access\""}},
        {"pdconn qla2300", 1, {"# no connection table\n"}},
        {"unqsid add 'ARRAYCO RAID LUN 0100'", 0, {"# result 0\n"}},
        {"unqsid add 'arrayco raid lun 0100' --unique", 0, {"# result 0\n"}},
        {"unqsid find 'ArrayCo RAID LUN 0100'", 0, {"found 1\n"}},
        {"unqsid list", 0, {"# count 1\nARRAYCO RAID LUN 0100\n"}},
        {"unqsid remove 'ARRAYCO RAID LUN 0100'", 0, {"# result 0\n"}},
        {"unqsid find 'ARRAYCO RAID LUN 0100'", 1, {"found 0\n"}},
        {"qsidlist list", 1, {"# no list\n"}},
        {"modules", 0, {"io core 0\n", "qshba 0\n", "os 1 \"\"\n", "oem 0\n"}},
        {"mknodes 3 3", 0, {"# result 0\n"}},
        {"add 1:0", 2, {"bad address"}},
        {"probe --luns x", 2, {"bad LUNs"}},
    };
    write("/usr/local/brevan/etc/unqsid.dat", "");
    for (const Case &c : cases) {
        // No row expects -9, so an exit code that was never filled in cannot pass.
        int rc = -9;
        std::string out = stordev(c.args, &rc);
        EXPECT_EQ(c.rc, rc) << c.args << "\n" << out;
        for (const std::string &p : c.parts)
            EXPECT_TRUE(has(out, p)) << c.args << " lacks " << p << "\n" << out;
    }
    // mknodes ran in the loop above. st2 is the third tape node: character major 9, minor 2, mode
    // 600.
    EXPECT_TRUE(has(bvtest_read_file(root.sub("/var/san/mknod")), "/dev/st2 c 9:2 600\n"));
    // The table is written only now because the pdconn row in the loop expects none. The pattern
    // qla* covers qla2300, while megaraid matches no line and gets type 0 with an empty name.
    write("/usr/local/brevan/etc/pdconn.tbl", "qla* = fc check\n");
    EXPECT_EQ("type 1 \"fc\"\ncheck 1\n", stordev("pdconn qla2300"));
    EXPECT_EQ("type 0 \"\"\ncheck 0\n", stordev("pdconn megaraid"));
}

TEST_F(bvnmgr_host_tools, ProbeAndHostedBackupRemovalFromTheConsole) {
    if (geteuid() != 0) GTEST_SKIP() << "the kernel requests are the superuser's";
    int rc = -1;
    // LUN 0 of ID 5 answers and LUN 1 does not, so the scan stops there: LUNs 2 and 3 of the range
    // never reach the journal.
    EXPECT_EQ("# result 0\n", stordev("probe --adapters 1 --ids 5-5 --luns 0-3 --stop-at-missing", &rc));
    EXPECT_EQ((std::vector<std::string>{"scan 1 0 5 0", "scan 1 0 5 1"}), requests());
    EXPECT_TRUE(attached("1:0:5:0"));
    // The journal accumulates, so it is emptied before each command whose requests are compared as
    // a whole list.
    clear_requests();
    // With --lun-report and no LUN range, a single scan of LUN 0 is expected.
    EXPECT_EQ("# result 0\n", stordev("probe --adapters 1-1 --ids 0-0 --lun-report", &rc));
    EXPECT_EQ((std::vector<std::string>{"scan 1 0 0 0"}), requests());
    clear_requests();
    // Only the device on host 3, whose driver is rozadi, may go. The tape on host 1 has the same
    // vendor and product, and the exact list shows it was left alone.
    EXPECT_EQ("# done\n", stordev("remove-rozadi", &rc));
    EXPECT_EQ((std::vector<std::string>{"delete 3:0:0:0"}), requests());
    EXPECT_FALSE(attached("3:0:0:0"));
}

}  // namespace
