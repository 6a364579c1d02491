// The console on a test root (its output read by sg3-utils, its reads and writes checked with dd and
// cmp), and libbvnmgr.so: what it exports and what it leaves to the program.
#include <gtest/gtest.h>

#include "mgr_testroot.h"

namespace {

class bvnmgr_tools : public MgrTest {
  protected:
    std::string stordev(const std::string &args, int *rc = nullptr) {
        return bvtest_run(std::string(STORDEV) + " " + args, rc);
    }
    // Runs the console and keeps its standard output in a file of the root.
    std::string to_file(const std::string &args, const char *name, int *rc) {
        std::string f = root.sub(std::string("/tmp/") + name);
        bvtest_output(std::string(STORDEV) + " " + args + " > " + f, rc);
        return f;
    }
};

TEST_F(bvnmgr_tools, ConsoleInquiryReadsAsTheSanDescribes) {
    int rc = -1;
    std::string f = to_file("inquiry 1:0:0:0", "inq.txt", &rc);
    EXPECT_EQ(0, rc) << bvtest_read_file(f);
    std::string t = bvtest_run("sg_inq --inhex=" + f);
    EXPECT_NE(std::string::npos, t.find("Vendor identification: ARRAYCO")) << t;
    EXPECT_NE(std::string::npos, t.find("Product identification: RAID LUN")) << t;
    EXPECT_NE(std::string::npos, bvtest_read_file(f).find("# vendor \"ARRAYCO\"\n"));

    f = to_file(std::string("inquiry guid:") + kMgrGuid0Text + " --evpd 0x83", "vpd.txt", &rc);
    EXPECT_EQ(0, rc);
    t = bvtest_run("sg_vpd --inhex=" + f);
    EXPECT_NE(std::string::npos, t.find("0x600a0b8000112233445566778899aabb")) << t;

    f = to_file("sg /dev/sg5 inquiry", "tape.txt", &rc);
    EXPECT_EQ(0, rc);
    t = bvtest_run("sg_inq --inhex=" + f);
    EXPECT_NE(std::string::npos, t.find("Peripheral device type: tape")) << t;

    EXPECT_EQ("# inquiry result 0\n", stordev("inquiry 1:0:9:0", &rc));
    EXPECT_EQ(1, rc);
}

TEST_F(bvnmgr_tools, ConsoleReadsAndWritesSectors) {
    put("small", 0, mgr_pattern(8 * 512, 1));
    std::string out = root.sub("/tmp/f");
    int rc = -1;
    EXPECT_EQ("# result 0x00000000\n", stordev("read 1:0:1:0 0 8 --out " + out, &rc));
    EXPECT_EQ(0, rc);
    std::string o =
        bvtest_run("dd if=" + backing("small") + " bs=512 count=8 status=none of=" + root.sub("/tmp/dd") +
                       " && cmp " + out + " " + root.sub("/tmp/dd"),
                   &rc);
    EXPECT_EQ(0, rc) << o;

    std::string data = mgr_pattern(600, 2);
    bvtest_write_file(root.sub("/tmp/w"), data);
    EXPECT_EQ("# result 0x00000000\n",
              stordev(std::string("write guid:") + kMgrGuid0Text + " 9 " + root.sub("/tmp/w"), &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(data + std::string(424, '\0'), dd("d0", 9, 2));

    // The hex form on standard output, read back by the tests' own eyes: sector 9's first bytes.
    std::string hex = stordev("read 2:0:0:0 9 1", &rc);
    EXPECT_EQ(0, rc);
    EXPECT_NE(std::string::npos, hex.find("\n" +
                                          [&] {
                                              std::string s;
                                              for (int i = 0; i < 16; ++i) {
                                                  char b[4];
                                                  snprintf(b, sizeof b, "%02x%c", uint8_t(data[size_t(i)]),
                                                           i == 15 ? '\n' : ' ');
                                                  s += b;
                                              }
                                              return s;
                                          }()))
        << hex;
    EXPECT_NE(std::string::npos, stordev("read 1:0:9:0 0 1", &rc).find("# result 0x80000004"));
    EXPECT_EQ(1, rc);
}

TEST_F(bvnmgr_tools, ConsoleCommandsStatusAndSense) {
    int rc = -1;
    EXPECT_EQ("# result 0\n# host status 0\n# target status 0\n", stordev("cmd 1:0:0:0 000000000000", &rc));
    EXPECT_EQ(0, rc);
    std::string t = stordev("cmd 1:0:0:0 2500000000000000000000 --in 8", &rc);
    EXPECT_NE(std::string::npos, t.find("# data 8\n00 00 1f ff 00 00 02 00\n")) << t;

    // A unit answering 5/24/00 to TEST UNIT READY (a fault of the description: faults are per process).
    std::string xml = kMgrSan;
    xml.insert(xml.find("    <path adapter=\"1\" channel=\"0\" id=\"1\""),
               "    <fault kind=\"sense\" key=\"5\" asc=\"36\" opcode=\"00\"/>\n");
    lay_out(xml);
    std::string f = to_file("tur 1:0:1:0", "tur.txt", &rc);
    EXPECT_EQ(1, rc);
    std::string out = bvtest_read_file(f);
    EXPECT_EQ(0u, out.find("# result -5\n# host status 0\n# target status 1\n# sense\n70 00 05")) << out;
    t = bvtest_run("sg_decode_sense --file=" + f);
    EXPECT_NE(std::string::npos, t.find("Illegal Request")) << t;
    EXPECT_NE(std::string::npos, t.find("Invalid field in cdb")) << t;

    // Generic helpers, the transfer limit, and refusals of bad input.
    EXPECT_EQ("# result 0\nblocks 1000\nblock size 512\n", stordev("sg /dev/sg3 readcap", &rc));
    EXPECT_EQ("# result 0\nhost 1 channel 0 id 1 lun 0 type 0\n", stordev("sg /dev/sg3 id", &rc));
    EXPECT_EQ("# result -2\n", stordev("sg /dev/sg3 tur", &rc));  // the fault answers there too
    EXPECT_EQ("max sectors 1024\n", stordev("maxsectors", &rc));
    EXPECT_EQ("blocks 2097152\nblock size 512\n", stordev("readcap 1:0:3:0", &rc));
    for (const char *bad :
         {"inquiry 256:0:0:0", "inquiry 1:0:0", "inquiry guid:6a0b",
          "cmd 1:0:0:0 0011223344556677889900112233445566", "read 1:0:0:0 x 1", "frobnicate 1:0:0:0", ""}) {
        std::string o = stordev(bad, &rc);
        EXPECT_EQ(2, rc) << bad;
        EXPECT_NE(std::string::npos, o.find("usage: stordev")) << bad << "\n" << o;
    }
}

TEST_F(bvnmgr_tools, SharedLibraryHoldsOnlyTheManagementLibrary) {
    int rc = -1;
    std::string out = bvtest_run(BVNMGR_SMOKE, &rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(
        std::string::npos,
        out.find("name 1-0-0-0\nhandle 01000000\nresult 96\nvendor ARRAYCO \nproduct RAID LUN        \n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("max sectors 1024\nopens 3\n"))
        << out;  // counted by the program's node
    std::string trace = bvtest_read_file(root.sub("/var/log/brevan/bvnmgr_smoke.trace"));
    EXPECT_NE(std::string::npos, trace.find("libbvnmgr label_util.cpp:get_max_sector_count:")) << trace;
    EXPECT_NE(std::string::npos, trace.find("get_max_sector_count() returns 1024")) << trace;

    std::string syms = bvtest_output(std::string("nm -D --defined-only -C ") + LIBBVNMGR);
    for (const char *want : {"zavivu_scsi_cmd_ex(", "Read_Disk_guid(", "format_acsl_str("})
        EXPECT_NE(std::string::npos, syms.find(want)) << want;
    // The platform layer and the core client's calls are the program's.
    for (const char *theirs :
         {" bv_open(", " bv_sleep_us(", " tlog_msg(", " _bvn_dbghdr(", " bvnmgrDebugLevel", " openRetry(",
          " strerror_mt(", " mgr_trace(", " san_exec("})
        EXPECT_EQ(std::string::npos, syms.find(theirs)) << theirs;
    std::string undefined = bvtest_output(std::string("nm -D -u -C ") + LIBBVNMGR);
    for (const char *used : {"bv_open(", "mgr_trace(", "bvnmgrDebugLevel", "strerror_mt("})
        EXPECT_NE(std::string::npos, undefined.find(used)) << used;
}

}  // namespace
