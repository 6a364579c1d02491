// The console on a test root (its output read by sg3-utils, its reads and writes checked with dd and
// cmp, its labels by file and the independent decoder, also when it is killed in the middle of a
// write), and libbvnmgr.so: what it exports and what it leaves to the program.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "bvnmgr_killed.h"
#include "bvpart_attr.h"
#include "label_util.h"
#include "mgr_testroot.h"

namespace {

// The tests run the console with stordev() or to_file() and check its answers by other means:
// sg3-utils on the saved output, dd and cmp on the backing files, and the decoder on the labels.
// Another test examines the shared library through a small linked program and its symbol tables.
// bvnmgr_console derives from this fixture and swaps in its own SAN for the identity and label
// tests. There the label steps depend on their order, and the last test kills the console in the
// middle of writes and inspects copies of the disk.
class bvnmgr_tools : public MgrTest {
  protected:
    std::string stordev(const std::string &args, int *rc = nullptr) {
        return bvtest_run(std::string(STORDEV) + " " + args, rc);
    }
    // Runs the console and keeps its standard output in a file of the root.
    std::string to_file(const std::string &args, const char *name, int *rc) {
        // Only standard output goes into the file, and a second run with the same name replaces
        // it, so it has to be read before then. The redirection leaves the console's exit code in
        // rc.
        std::string f = root.sub(std::string("/tmp/") + name);
        bvtest_output(std::string(STORDEV) + " " + args + " > " + f, rc);
        return f;
    }
};

TEST_F(bvnmgr_tools, ConsoleInquiryReadsAsTheSanDescribes) {
    int rc = -1;
    std::string f = to_file("inquiry 1:0:0:0", "inq.txt", &rc);
    EXPECT_EQ(0, rc) << bvtest_read_file(f);
    // sg_inq skips lines that start with #, so the console's own remarks can stay in the file with
    // the hex bytes. The vendor remark is checked in the same file below.
    std::string t = bvtest_run("sg_inq --inhex=" + f);
    EXPECT_NE(std::string::npos, t.find("Vendor identification: ARRAYCO")) << t;
    EXPECT_NE(std::string::npos, t.find("Product identification: RAID LUN")) << t;
    EXPECT_NE(std::string::npos, bvtest_read_file(f).find("# vendor \"ARRAYCO\"\n"));

    // Page 0x83 is the device identification page, and its designator has to come out as the NAA
    // identifier of the disk addressed by GUID.
    f = to_file(std::string("inquiry guid:") + kMgrGuid0Text + " --evpd 0x83", "vpd.txt", &rc);
    EXPECT_EQ(0, rc);
    t = bvtest_run("sg_vpd --inhex=" + f);
    EXPECT_NE(std::string::npos, t.find("0x600a0b8000112233445566778899aabb")) << t;

    f = to_file("sg /dev/sg5 inquiry", "tape.txt", &rc);
    EXPECT_EQ(0, rc);
    t = bvtest_run("sg_inq --inhex=" + f);
    EXPECT_NE(std::string::npos, t.find("Peripheral device type: tape")) << t;

    // Nothing is at 1:0:9:0, so the result is 0 and the exit code 1.
    EXPECT_EQ("# inquiry result 0\n", stordev("inquiry 1:0:9:0", &rc));
    EXPECT_EQ(1, rc);
}

TEST_F(bvnmgr_tools, ConsoleReadsAndWritesSectors) {
    put("small", 0, mgr_pattern(8 * 512, 1));
    std::string out = root.sub("/tmp/f");
    int rc = -1;
    EXPECT_EQ("# result 0x00000000\n", stordev("read 1:0:1:0 0 8 --out " + out, &rc));
    EXPECT_EQ(0, rc);
    // dd reads the backing file directly, so the comparison does not rest on the console's own
    // reading. The && makes rc cover both commands.
    std::string o =
        bvtest_run("dd if=" + backing("small") + " bs=512 count=8 status=none of=" + root.sub("/tmp/dd") +
                       " && cmp " + out + " " + root.sub("/tmp/dd"),
                   &rc);
    EXPECT_EQ(0, rc) << o;

    // 600 bytes is not a whole number of sectors. The write takes up sectors 9 and 10, 1024 bytes,
    // and the 424 after the data are expected to be zero.
    std::string data = mgr_pattern(600, 2);
    bvtest_write_file(root.sub("/tmp/w"), data);
    EXPECT_EQ("# result 0x00000000\n",
              stordev(std::string("write guid:") + kMgrGuid0Text + " 9 " + root.sub("/tmp/w"), &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(data + std::string(424, '\0'), dd("d0", 9, 2));

    // The hex form on standard output, read back by the tests' own eyes: sector 9's first bytes.
    std::string hex = stordev("read 2:0:0:0 9 1", &rc);
    EXPECT_EQ(0, rc);
    // The leading newline ties the match to the start of a dump line, so the 16 bytes cannot be
    // found in the middle of one.
    EXPECT_NE(std::string::npos, hex.find("\n" +
                                          [&] {
                                              std::string s;
                                              for (int i = 0; i < 16; ++i) {
                                                  // Two digits, a separator and the terminating null.
                                                  char b[4];
                                                  // Without the cast to uint8_t a byte of 0x80 or more
                                                  // could be sign-extended and print as eight digits.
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
    // Six zero bytes are TEST UNIT READY, which returns no data, so only the status lines are
    // printed.
    EXPECT_EQ("# result 0\n# host status 0\n# target status 0\n", stordev("cmd 1:0:0:0 000000000000", &rc));
    EXPECT_EQ(0, rc);
    std::string t = stordev("cmd 1:0:0:0 2500000000000000000000 --in 8", &rc);
    // Operation code 25 is READ CAPACITY. Its answer is the last block, 0x1fff = 8191, and the
    // block size, 0x200 = 512: 8192 blocks, or 4 MiB.
    EXPECT_NE(std::string::npos, t.find("# data 8\n00 00 1f ff 00 00 02 00\n")) << t;

    // A unit answering 5/24/00 to TEST UNIT READY (a fault of the description: faults are per process).
    std::string xml = kMgrSan;
    // The fault goes in just before the path with ID 1, and so into that disk's element. The asc
    // is written in decimal: 36 is 0x24, the code the decoder names below.
    xml.insert(xml.find("    <path adapter=\"1\" channel=\"0\" id=\"1\""),
               "    <fault kind=\"sense\" key=\"5\" asc=\"36\" opcode=\"00\"/>\n");
    // The SAN is laid out anew from the edited text, so every command from here on in this test
    // meets the fault.
    lay_out(xml);
    std::string f = to_file("tur 1:0:1:0", "tur.txt", &rc);
    EXPECT_EQ(1, rc);
    std::string out = bvtest_read_file(f);
    // Matching at position 0 fixes the order of the lines: the result, both statuses, then the
    // sense bytes, whose third byte is the key 5.
    EXPECT_EQ(0u, out.find("# result -5\n# host status 0\n# target status 1\n# sense\n70 00 05")) << out;
    t = bvtest_run("sg_decode_sense --file=" + f);
    EXPECT_NE(std::string::npos, t.find("Illegal Request")) << t;
    EXPECT_NE(std::string::npos, t.find("Invalid field in cdb")) << t;

    // Generic helpers, the transfer limit, and refusals of bad input.
    EXPECT_EQ("# result 0\nblocks 1000\nblock size 512\n", stordev("sg /dev/sg3 readcap", &rc));
    EXPECT_EQ("# result 0\nhost 1 channel 0 id 1 lun 0 type 0\n", stordev("sg /dev/sg3 id", &rc));
    EXPECT_EQ("# result -2\n", stordev("sg /dev/sg3 tur", &rc));  // the fault answers there too
    EXPECT_EQ("max sectors 1024\n", stordev("maxsectors", &rc));
    // Blocks are counted here, not the number of the last one: 2097152 blocks of 512 bytes are 1
    // GiB.
    EXPECT_EQ("blocks 2097152\nblock size 512\n", stordev("readcap 1:0:3:0", &rc));
    // The mistakes in turn: a host number over 255, an address of three parts, a GUID cut short, a
    // command of 17 bytes, a sector that is not a number, an unknown verb and no verb.
    for (const char *bad :
         {"inquiry 256:0:0:0", "inquiry 1:0:0", "inquiry guid:6a0b",
          "cmd 1:0:0:0 0011223344556677889900112233445566", "read 1:0:0:0 x 1", "frobnicate 1:0:0:0", ""}) {
        std::string o = stordev(bad, &rc);
        EXPECT_EQ(2, rc) << bad;
        // An unknown verb is named; the other mistakes show the usage.
        const char *want = std::string(bad).rfind("frobnicate", 0) == 0 ? "stordev: unknown verb 'frobnicate'"
                                                                          : "usage: stordev";
        EXPECT_NE(std::string::npos, o.find(want)) << bad << "\n" << o;
    }
}

TEST_F(bvnmgr_tools, SharedLibraryHoldsOnlyTheManagementLibrary) {
    int rc = -1;
    std::string out = bvtest_run(BVNMGR_SMOKE, &rc);
    EXPECT_EQ(0, rc) << out;
    // The result 96 is the length asked for in the INQUIRY. Vendor and product print at their
    // fixed widths of 8 and 16, so the trailing spaces belong to the expected text.
    EXPECT_NE(
        std::string::npos,
        out.find("name 1-0-0-0\nhandle 01000000\nresult 96\nvendor ARRAYCO \nproduct RAID LUN        \n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("max sectors 1024\nopens 3\n"))
        << out;  // counted by the program's node
    // The trace file carries the name the program gave itself, which shows that the library's
    // lines go to the file of its host program.
    std::string trace = bvtest_read_file(root.sub("/var/log/brevan/bvnmgr_smoke.trace"));
    EXPECT_NE(std::string::npos, trace.find("libbvnmgr label_util.cpp:get_max_sector_count:")) << trace;
    EXPECT_NE(std::string::npos, trace.find("get_max_sector_count() returns 1024")) << trace;

    // -C prints C++ names with their parameters, so the bracket after each name below ends it and
    // a longer name cannot match.
    std::string syms = bvtest_output(std::string("nm -D --defined-only -C ") + LIBBVNMGR);
    for (const char *want :
         {"zavivu_scsi_cmd_ex(", "Read_Disk_guid(", "format_acsl_str(", "getqsid(", "IsSameDisk(",
          "CreateBrevanPartitionsEx(", "updateBrevanChecksum(", "bvlabel_recognise(",
          "WriteBrevanSegmentTableEx(", "GetFailOverStatefromStorage(", "SetFailOverConfigToStorageEx(",
          "IsAllBrevanPhyDevOkay(", "CWrite_Disk("})
        EXPECT_NE(std::string::npos, syms.find(want)) << want;
    // Its outside libraries it brings itself.
    std::string needed = bvtest_output(std::string("readelf -d ") + LIBBVNMGR);
    for (const char *lib : {"libcrypto.so", "libuuid.so"})
        EXPECT_NE(std::string::npos, needed.find(lib)) << lib;
    // The platform layer and the core client's calls are the program's.
    for (const char *theirs :
         {" bv_open(", " bv_sleep_us(", " tlog_msg(", " _bvn_dbghdr(", " bvnmgrDebugLevel", " openRetry(",
          " strerror_mt(", " mgr_trace(", " san_exec("})
        EXPECT_EQ(std::string::npos, syms.find(theirs)) << theirs;
    // The counterpart of the check above: these names must be listed as undefined, to be supplied
    // by the program that loads the library.
    std::string undefined = bvtest_output(std::string("nm -D -u -C ") + LIBBVNMGR);
    for (const char *used : {"bv_open(", "mgr_trace(", "bvnmgrDebugLevel", "strerror_mt("})
        EXPECT_NE(std::string::npos, undefined.find(used)) << used;
}

// Disks for the console's identity and label commands: "id0" on two paths with a serial and an NAA
// designator, "lab" of 20000 sectors.
const char *kConsoleSan = R"(<?xml version="1.0"?>
<san>
  <disk name="id0" backing="/var/san/id0.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" serial="S0"
        capacity="4M">
    <designator type="naa" hex="600a0b8000112233445566778899aabb"/>
    <path adapter="1" channel="0" id="0" lun="0"/>
    <path adapter="2" channel="0" id="0" lun="0"/>
  </disk>
  <disk name="lab" backing="/var/san/lab.img" vendor="ARRAYCO" product="RAID LUN" revision="0100" capacity="10240000"
        guid="1ab1ab1ab1ab1ab1ab1ab1ab1ab1ab00">
    <path adapter="1" channel="0" id="1" lun="0"/>
  </disk>
</san>
)";
// The guid attribute of "lab" written as a console address. It names the same disk as 1:0:1:0, and
// the tests use both.
const char kLab[] = "guid:1ab1ab1ab1ab1ab1ab1ab1ab1ab1ab00";

class bvnmgr_console : public bvnmgr_tools {
  protected:
    const char *san_xml() const override { return kConsoleSan; }
    // The decoder is expected to print one line per field, image by image in the order given.
    // Callers rely on this when they read several images from one stream.
    std::string decode(const std::vector<std::string> &images, const std::vector<std::string> &fields) {
        std::string cmd = "python3 " + bvtest_source_dir() + "/tests/checkers/label_decode.py";
        for (auto &i : images) cmd += " " + i;
        for (auto &f : fields) cmd += " --field " + f;
        return bvtest_run(cmd);
    }
    // A label created without an owner option is expected to carry this name.
    static std::string host() {
        char n[256];
        getNodeNameEx(n);
        return n;
    }
};

TEST_F(bvnmgr_console, IdentitySameDiskAndALabelsLife) {
    int rc = -1;
    // The expected value comes from a separate script that reads the SAN description. Its line has
    // four characters before the 32 of the identifier, hence substr(4, 32) below.
    std::string qsid = bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/qsid.py " +
                                  root.sub("/etc/san.xml") + " id0:choose:-:0");
    EXPECT_EQ("# result 0\nperipheral type 0\nqsid " + qsid.substr(4, 32) +
                  "\nwwid ARRAYCO RAID LUN        -S0-600a0b8000112233-00\npages serial 1 identification "
                  "1\nluns 0\n",
              stordev("identity 1:0:0:0", &rc));
    EXPECT_EQ(0, rc);
    // Both addresses are paths of "id0", through adapters 1 and 2. A "no", as in the next
    // comparison, also sets the exit code to 1.
    EXPECT_EQ("same 1\n", stordev("same 1:0:0:0 2:0:0:0", &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ("same 0\n", stordev("same 1:0:0:0 1:0:1:0 --method 1", &rc));
    EXPECT_EQ(1, rc);

    // The address family re-reads the partition table for real here: 2 s each for creation and deletion.
    EXPECT_EQ("# result 0x00000000\n", stordev("label create 1:0:1:0 --type 1", &rc));
    EXPECT_EQ(0, rc);
    std::string f = bvtest_run("file -b " + backing("lab"));
    // Partition 1 takes sectors 1 to 14335 and partition 2 starts at 14336. The CHS values fit 64
    // heads of 32 sectors: 7 cylinders are 7 * 2048 = 14336 sectors, so partition 1 ends in
    // cylinder 6 at head 63, sector 32.
    EXPECT_NE(std::string::npos, f.find("partition 1 : ID=0x77, start-CHS (0x0,0,2), end-CHS (0x6,63,32), "
                                        "startsector 1, 14335 sectors; partition 2 : ID=0x88"))
        << f;
    std::string show = stordev("label show 1:0:1:0", &rc);
    EXPECT_EQ(0, rc) << show;
    // No GUID was given at creation, so it is taken from the disk. The decoder's line ends in a
    // newline, which substr(0, 36) cuts off wherever the GUID is used.
    std::string guid = decode({backing("lab")}, {"header.attributes.guid"});
    // The second entry runs to the end of the disk: 14336 + 5664 = 20000 sectors.
    for (std::string want :
         {std::string("# result 0x00000000\nentry 1 type 77 start 1 size 14335 chs 0/0/2 6/63/32\n"),
          std::string("entry 2 type 88 start 14336 size 5664 chs 7/0/1 9/48/32\n"),
          std::string("signature 55aa\nlayout plain\nheader lba 1\nattr version \"3.0\"\nattr size \"0\"\n"
                      "attr qguid absent\nattr owner \"") +
              host() + "\"\nattr checksum absent\n",
          std::string("attr dataStartAtSectorNo \"14336\"\nattr logvol \"0\"\n"),
          "attr guid \"" + guid.substr(0, 36) + "\"\n", std::string("state byte 0\n")})
        EXPECT_NE(std::string::npos, show.find(want)) << want << "\n" << show;

    EXPECT_EQ("# result 0x00000000\n", stordev("label owner 1:0:1:0 --set host2", &rc));
    EXPECT_NE(std::string::npos, stordev("label show 1:0:1:0").find("attr owner \"host2\"\n"));
    EXPECT_EQ("host2\n", decode({backing("lab")}, {"header.attributes.owner"}));
    // The stored owner is "host2", so a match here shows that the comparison ignores case. A
    // different name gets its own code, 0x8000000a, on the next line.
    EXPECT_EQ("# result 0x00000000\n", stordev("label check-owner 1:0:1:0 HOST2", &rc));
    EXPECT_EQ("# result 0x8000000a\n", stordev(std::string("label check-owner ") + kLab + " host3", &rc));
    EXPECT_EQ(1, rc);
    EXPECT_EQ("# result 0x00000000\nguid " + guid.substr(0, 36) + "\n", stordev("label guid 1:0:1:0", &rc));
    // An owner with a double quote in it is refused. The single quotes are for the shell, so that
    // the console receives a"b.
    EXPECT_EQ("# result 0x80000002\n", stordev("label owner 1:0:1:0 --set 'a\"b'", &rc));
    EXPECT_EQ(1, rc);
    // The disk already has a label, so a second creation is refused. The kill test below has to
    // wipe the first sector before each creation for this reason.
    EXPECT_EQ("# result 0x80000001\n", stordev(std::string("label create ") + kLab, &rc));

    EXPECT_EQ("# result 0x00000000\n", stordev("label delete 1:0:1:0", &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(std::string::npos, bvtest_run("file -b " + backing("lab")).find("ID=0x77"));
    // Two re-reads of the partition table are expected, one for the creation and one for the
    // deletion. The owner change and the refused creation in between must not add any.
    EXPECT_EQ(2u, [&] {
        std::string j = bvtest_read_file(root.sub("/var/san/requests"));
        size_t n = 0;
        for (size_t at = 0; (at = j.find("rrpart", at)) != std::string::npos; ++at) ++n;
        return n;
    }());
    // Only the start of the output is fixed: the code for a disk without a label comes first,
    // whatever follows.
    EXPECT_EQ(0u, stordev("label show 1:0:1:0", &rc).find("# result 0x80000005\n"));
    EXPECT_EQ(1, rc);

    // Mistakes in the arguments exit with 2, such as --set together with --new, a GUID that is too
    // short, a method of 3 or a missing owner.
    for (const char *bad :
         {"label create 1:0:1:0 --logvol 10", "label create 1:0:1:0 --lvtype 8e", "label frob 1:0:1:0",
          "label guid 1:0:1:0 --set x --new", "same 1:0:0:0 guid:0101", "same 1:0:0:0 2:0:0:0 --method 3",
          "label check-owner 1:0:1:0"}) {
        std::string o = stordev(bad, &rc);
        EXPECT_EQ(2, rc) << bad << "\n" << o;
    }
}

// Runs the console with args, killed after delay_us (0: lets it end); true when it was killed.
bool run_killed(const std::vector<std::string> &args, uint64_t delay_us, uint64_t *took_us = nullptr) {
    // The leading :: is needed. Inside this namespace the plain name means this function, which
    // hides the helper of the same name.
    return ::run_killed(STORDEV, args, delay_us, took_us);
}

TEST_F(bvnmgr_console, KilledLabelWritesLeaveTheOldOrTheNewLabel) {
    // Kill moments spread over a whole run, measured here first (the median of three).
    std::vector<uint64_t> took(3);
    for (auto &t : took) {
        // Clearing the first sector takes the label away, so each timed run does the full work of
        // a creation and is not refused.
        put("lab", 0, std::string(512, '\0'));
        run_killed({"label", "create", kLab}, 0, &t);
    }
    std::sort(took.begin(), took.end());
    std::mt19937 rnd(20240601);
    // Delays begin at 1, because 0 means no kill, and end at one and a half times the median, so
    // that late draws can let a creation finish.
    std::uniform_int_distribution<uint64_t> when(1, took[1] * 3 / 2);
    const int runs = 20;
    char guid[BVPART_GUID_TEXT_LEN];
    std::vector<std::string> images, guids;
    int killed = 0;
    for (int k = 0; k < runs; ++k) {
        put("lab", 0, std::string(512, '\0'));  // no label: the old state of every creation
        // Each run gets a GUID made from its number, 00000003-0000-4000-8000-000000000003 for run
        // 3, so a label found in an image can be tied to the run that wrote it.
        snprintf(guid, sizeof guid, "%08x-0000-4000-8000-%012x", unsigned(k), unsigned(k));
        killed += run_killed({"label", "create", kLab, "--guid", guid}, when(rnd));
        images.push_back(root.sub("/tmp/create" + std::to_string(k) + ".img"));
        // The next run wipes the disk, so its state is kept as an image. Sparse copies save space,
        // and decoding them together at the end starts the decoder once.
        bvtest_run("cp --sparse=always " + backing("lab") + " " + images.back());
        guids.push_back(guid);
    }
    std::istringstream out(decode(images, {"label", "header.attributes.guid", "header.attributes.owner",
                                           "header.attributes.dataStartAtSectorNo", "header.state_byte"}));
    int fresh = 0;
    for (int k = 0; k < runs; ++k) {
        std::string label, g, owner, data, state;
        std::getline(out, label), std::getline(out, g), std::getline(out, owner), std::getline(out, data),
            std::getline(out, state);
        SCOPED_TRACE(k);
        // All five lines of the image have been read by now, so skipping the checks keeps the
        // stream in step with k.
        if (label == "false") continue;  // the old state: still no label
        ++fresh;
        EXPECT_EQ("true", label);
        EXPECT_EQ(guids[size_t(k)], g);  // the whole new label, header included
        EXPECT_EQ(host(), owner);
        EXPECT_EQ("14336", data);
        EXPECT_EQ("0", state);
    }
    // The test needs at least one kill that hit and at least one label that was completed.
    // Otherwise one of the two outcomes was never examined.
    EXPECT_LT(0, killed);
    EXPECT_LT(0, fresh);

    // Owner edits on a label: each leaves the owner before it or the one it writes, and the label whole.
    put("lab", 0, std::string(512, '\0'));
    // One creation that runs to its end gives the owner edits a whole label to start from.
    ASSERT_EQ(false,
              run_killed({"label", "create", kLab, "--guid", "0000abcd-0000-4000-8000-00000000abcd"}, 0));
    images.clear();
    for (int k = 0; k < runs; ++k) {
        // The disk is not reset between these runs: each edit starts from the owner the last one
        // left. The delays are still drawn from the timing of label creation.
        run_killed({"label", "owner", kLab, "--set", "host-" + std::to_string(k)}, when(rnd));
        images.push_back(root.sub("/tmp/owner" + std::to_string(k) + ".img"));
        bvtest_run("cp --sparse=always " + backing("lab") + " " + images.back());
    }
    out = std::istringstream(decode(images, {"label", "header.attributes.guid", "header.attributes.owner"}));
    // The first edit meets the owner that the creation stored, this host's name.
    std::string before = host();
    int changed = 0;
    for (int k = 0; k < runs; ++k) {
        std::string label, g, owner;
        std::getline(out, label), std::getline(out, g), std::getline(out, owner);
        SCOPED_TRACE(k);
        EXPECT_EQ("true", label);
        EXPECT_EQ("0000abcd-0000-4000-8000-00000000abcd", g);
        std::string mine = "host-" + std::to_string(k);
        // If run 2 is killed before its write, the owner stays "host-1", and run 3 may then leave
        // "host-1" or "host-3" but nothing else.
        EXPECT_TRUE(owner == before || owner == mine) << owner << " after " << before;
        changed += owner == mine;
        before = owner;
    }
    // At least one edit has to reach the disk, or the loop would only have shown that an untouched
    // label stays whole.
    EXPECT_LT(0, changed);
}

}  // namespace
