// The per-node archive on a private system root: difference sets, staging into tarballs, pruning,
// packs, a version change, a write failure and two processes filing at once.
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "bv_sysroot.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qln_xdrrec.h"
#include "qlnxml_model.h"
#include "qxdiffarc.h"

namespace {

// A small configuration with the two things the tests vary: the device name, which yields a
// difference, and the "Server Version" item, whose change makes qxdiffarcCreate flush the stage
// instead.
std::string confText(const std::string &devName, const std::string &version = "1.0") {
    return "<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"srv\"><TesselInfo><InfoItem name=\"Server "
           "Version\" value=\"" +
           version + "\"/></TesselInfo><VirtualDevs><VirtualDev id=\"7\" name=\"" + devName +
           "\" type=\"1\" firstSector=\"0\" lastSector=\"9\"/></VirtualDevs></Tessel>\n";
}

// Each test starts with a stored configuration and empty archive folders. As nothing is staged
// yet, the first qxdiffarcCreate sets the base copy and files no set.
class bvnmgr_archive : public ::testing::Test {
  protected:
    BvTestSysroot root;
    std::string conf, node, A, S;
    void SetUp() override {
        char b[512];
        ASSERT_NE(0, XMLGetConfFilename(b, sizeof b));
        conf = b;
        bvtest_write_file(conf, confText("d0"));
        ASSERT_EQ(0, mkFileDiffArcDir(conf.c_str(), &A, &node));
        S = A + "/stage";
    }
    std::string ls(const std::string &dir) { return bvtest_output("ls -A " + dir + " 2>/dev/null"); }
    // Matches any name with "diff", so a leftover initdiff would show up as well.
    std::string diffsInStage() { return bvtest_output("ls -A " + S + " | grep diff"); }
    std::string counter(const std::string &p) { return bvtest_read_file(A + p); }
    // A new device name for each number gives the next qxdiffarcCreate something to file.
    void change(int i) { bvtest_write_file(conf, confText("d" + std::to_string(i))); }
};

TEST_F(bvnmgr_archive, FirstRunNoChangeAndOneSet) {
    EXPECT_EQ(1, qxdiffarcCreate(conf.c_str()));
    // There was no staged copy to compare with, so the run copied the configuration and filed
    // nothing.
    EXPECT_EQ("", diffsInStage());
    EXPECT_EQ(bvtest_read_file(conf), bvtest_read_file(S + "/brevan.conf"));
    EXPECT_NE("", counter("/.instances"));
    // Current and staged files are now equal, so changed stays 0 and the counter does not move.
    EXPECT_EQ(1, qxdiffarcCreate(conf.c_str()));
    EXPECT_EQ("", diffsInStage());
    // Neither ahead.diff nor back.diff may remain in the archive folder between runs.
    EXPECT_EQ("", bvtest_output("ls -A " + A + " | grep diff"));

    std::string old = bvtest_read_file(conf);
    change(1);
    EXPECT_EQ(1, qxdiffarcCreate(conf.c_str()));
    EXPECT_EQ("adiff00\nbdiff00\n", diffsInStage());
    // The counter is written without a newline, so the text compares exactly.
    EXPECT_EQ("1", counter("/.counter"));
    // The ahead record turns the old version into the new one, the back record the other way.
    GetXMLRes_arc ahead{}, back{};
    ASSERT_EQ(0, qxdiffarcAllXMLRead((S + "/adiff00").c_str(), &ahead));
    ASSERT_EQ(0, qxdiffarcAllXMLRead((S + "/bdiff00").c_str(), &back));
    ASSERT_EQ(1u, ahead.tesselDiffs_len);
    ASSERT_EQ(1u, back.tesselDiffs_len);
    Tessel *t = readBufTessel(old.data(), long(old.size()));
    // Both records are applied in turn to the same object: ahead takes d0 to d1, and back returns
    // it to d0, which shows that they are inverses.
    ASSERT_EQ(0, xdPatchDiffTessel(t, &ahead.tesselDiffs_val[0]));
    EXPECT_STREQ("d1", t->virtualDevs[0]->name);
    ASSERT_EQ(0, xdPatchDiffTessel(t, &back.tesselDiffs_val[0]));
    EXPECT_STREQ("d0", t->virtualDevs[0]->name);
    freeTessel(t);
    qxdiffarcFreeRecord(&ahead);
    qxdiffarcFreeRecord(&back);
}

TEST_F(bvnmgr_archive, TheHundredthSetBecomesATarball) {
    ASSERT_EQ(1, qxdiffarcCreate(conf.c_str()));
    // The base copy exists, so change i is filed under i - 1: adiff00 for the first and adiff99
    // for the last, which brings the counter to 100 and starts the staging.
    for (int i = 1; i <= 100; i++) {
        change(i);
        ASSERT_EQ(1, qxdiffarcCreate(conf.c_str()));
    }
    std::string tarballs = bvtest_output("ls " + A + "/completed | grep 'tar.gz$'");
    EXPECT_EQ(1, std::count(tarballs.begin(), tarballs.end(), '\n')) << tarballs;
    ASSERT_EQ(0u, tarballs.find(node + "-archive-")) << tarballs;
    std::string tgz = A + "/completed/" + tarballs.substr(0, tarballs.find('\n'));
    int rc = -1;
    bvtest_run("gzip -t " + tgz, &rc);
    EXPECT_EQ(0, rc);
    std::string listing = bvtest_output("tar -tzf " + tgz);
    // The pattern wants two digits at the end, so initdiff is not counted.
    EXPECT_EQ("100\n", bvtest_output("tar -tzf " + tgz + " | grep -c '/adiff[0-9][0-9]$'"));
    EXPECT_EQ("100\n", bvtest_output("tar -tzf " + tgz + " | grep -c '/bdiff[0-9][0-9]$'"));
    EXPECT_NE(std::string::npos, listing.find("/initdiff\n")) << listing;
    EXPECT_EQ("", diffsInStage());
    // The staged configuration has no "diff" in its name and survives the cleanup, ready for the
    // next comparison.
    EXPECT_EQ(bvtest_read_file(conf), bvtest_read_file(S + "/brevan.conf"));
    EXPECT_EQ("0", counter("/.counter"));
    EXPECT_EQ("1", counter("/completed/.counter"));
    EXPECT_EQ("", bvtest_output("ls -A " + A + " | grep archive"));  // the copy is gone
}

TEST_F(bvnmgr_archive, PruningRemovesTheOldestTarballOnly) {
    std::string completed = A + "/completed";
    // Makes 999 tarballs with the times 1000 to 1998, the full number that is kept.
    for (int t = 1000; t < 1999; t++) bvtest_write_file(completed + "/" + node + "-archive-" + std::to_string(t) + ".tar.gz", "x");
    bvtest_write_file(completed + "/.counter", "999");
    // Starting at 99 makes a single change the hundredth set. Staging raises the tarball count
    // from 999 to 1000, and one pruning step brings it back to 999.
    bvtest_write_file(A + "/.counter", "99");
    ASSERT_EQ(1, qxdiffarcCreate(conf.c_str()));
    change(1);
    ASSERT_EQ(1, qxdiffarcCreate(conf.c_str()));
    EXPECT_EQ("999", counter("/completed/.counter"));
    EXPECT_EQ("999\n", bvtest_output("ls " + completed + " | grep -c 'tar.gz$'"));
    // 1000 is the smallest time, while the new tarball carries the present time and stays.
    EXPECT_EQ("", bvtest_output("ls " + completed + " | grep -- '-archive-1000.tar.gz'"));
    // The inner count is printed and then filtered out when it is 2, so an empty result means that
    // two files matched.
    EXPECT_EQ("", bvtest_output("ls -A " + completed + " | grep -c counter | grep -v 2"));  // both counter files kept
}

TEST_F(bvnmgr_archive, PackTakesTheGreatestNames) {
    std::string completed = A + "/completed", dest = root.sub("/var/export");
    ASSERT_EQ(0, bv_mkdirs(dest));
    // The completed folder exists but is empty, which gives 0 and makes no pack.
    EXPECT_EQ(0, qxdiffarcPack(node.c_str(), 3, dest.c_str(), "p", nullptr, 0));  // nothing yet
    for (const char *n : {"a", "b", "c", "d", "e"}) bvtest_write_file(completed + "/" + node + "-archive-" + n + ".tar.gz", n);
    // The counter file must not appear in the pack, nor use up one of the three places.
    bvtest_write_file(completed + "/.counter", "5");
    char result[512];
    ASSERT_EQ(0, qxdiffarcPack(node.c_str(), 3, dest.c_str(), "p", result, sizeof result));
    EXPECT_EQ(dest + "/p.tar.gz", result);
    // Names are sorted, so a count of 3 leaves out a and b. The grep drops the line of the folder
    // itself.
    EXPECT_EQ("p/" + node + "-archive-c.tar.gz\np/" + node + "-archive-d.tar.gz\np/" + node + "-archive-e.tar.gz\n",
              bvtest_output("tar -tzf " + std::string(result) + " | grep -v '/$' | sort"));
    // The working folder and the uncompressed tar are gone from the destination.
    EXPECT_EQ("p.tar.gz\n", ls(dest));
    // The first call has no destination folder and the second no archive for its node; both stop
    // before anything is created.
    EXPECT_EQ(-1, qxdiffarcPack(node.c_str(), 3, root.sub("/var/none").c_str(), nullptr, nullptr, 0));
    EXPECT_EQ(-1, qxdiffarcPack("othernode", 3, dest.c_str(), nullptr, nullptr, 0));
}

TEST_F(bvnmgr_archive, AVersionChangeFlushesTheStage) {
    ASSERT_EQ(1, qxdiffarcCreate(conf.c_str()));
    change(1);
    ASSERT_EQ(1, qxdiffarcCreate(conf.c_str()));
    ASSERT_EQ("adiff00\nbdiff00\n", diffsInStage());
    // The device name changes too, but the different version takes the flush branch, so the
    // earlier set goes into a tarball and no new set is filed.
    bvtest_write_file(conf, confText("d2", "2.0"));
    ASSERT_EQ(1, qxdiffarcCreate(conf.c_str()));
    EXPECT_EQ("", diffsInStage());
    EXPECT_EQ("1", counter("/completed/.counter"));
    // The new version is staged after the flush and becomes the base for later comparisons.
    EXPECT_EQ(bvtest_read_file(conf), bvtest_read_file(S + "/brevan.conf"));
}

TEST_F(bvnmgr_archive, AWriteFailureFilesNothing) {
    ASSERT_EQ(1, qxdiffarcCreate(conf.c_str()));
    std::string staged = bvtest_read_file(S + "/brevan.conf");
    change(1);
    // With the fault set a record cannot be written, so the run skips the copying and the filing
    // and removes its two record files.
    qxdiffarcInjectWriteFault(1);
    EXPECT_EQ(1, qxdiffarcCreate(conf.c_str()));
    qxdiffarcInjectWriteFault(0);
    EXPECT_EQ("", diffsInStage());
    EXPECT_EQ("", bvtest_output("ls -A " + A + " | grep diff"));
    EXPECT_EQ(staged, bvtest_read_file(S + "/brevan.conf"));  // compared again next time
    // allXMLSave was not reached, so the counter file was not even created.
    EXPECT_EQ("", counter("/.counter"));
    // The staged copy is still the old one, so the same edit is found again and gets number 00.
    EXPECT_EQ(1, qxdiffarcCreate(conf.c_str()));
    EXPECT_EQ("adiff00\nbdiff00\n", diffsInStage());
}

TEST_F(bvnmgr_archive, TwoProcessesFilingAtOnceLoseNothing) {
    // Two times 150 is 300 differences, so the limit of 100 is reached three times while both
    // processes are filing. The count also has to fit the exit status used below, which holds
    // values up to 255.
    constexpr int kEach = 150;
    std::string src = root.sub("/var/src.conf");
    bvtest_write_file(src, confText("s"));
    pid_t kids[2];
    for (int k = 0; k < 2; k++) {
        kids[k] = fork();
        if (kids[k] == 0) {
            int bad = 0;
            for (int i = 0; i < kEach; i++) {
                // Child and index are both in the name, so no two calls move the same file.
                std::string d = root.sub("/var/d" + std::to_string(k) + "-" + std::to_string(i));
                bvtest_write_file(d, "difference");
                bad += qxdiffarcSave(d.c_str(), conf.c_str(), src.c_str()) != 0;
            }
            // _exit leaves without running destructors or the test framework, so the teardown of
            // the fixture happens in the parent alone.
            _exit(bad);
        }
    }
    for (pid_t p : kids) {
        int st = -1;
        waitpid(p, &st, 0);
        // The exit status is the child's number of failed saves.
        EXPECT_EQ(0, WEXITSTATUS(st));
    }
    // Every difference is in a tarball or still in the stage.
    std::string list = bvtest_output("for f in " + A + "/completed/*.tar.gz; do tar -tzf $f; done | grep -c '/diff[0-9][0-9]$'");
    // The same numbers recur in different tarballs, so the members are counted over the whole set
    // and not by distinct name.
    int inTarballs = atoi(list.c_str());
    int inStage = atoi(bvtest_output("ls " + S + " | grep -c '^diff'").c_str());
    EXPECT_EQ(2 * kEach, inTarballs + inStage);
    // The stored counter must agree with the files present: after 300 saves and three full stages
    // both are 0.
    EXPECT_EQ(std::to_string(inStage), counter("/.counter"));
}

// From an edit of the stored configuration to a received difference that rebuilds it elsewhere.
class bvnmgr_archive_e2e : public bvnmgr_archive {};

TEST_F(bvnmgr_archive_e2e, TheAheadRecordRebuildsTheEditedConfiguration) {
    // The text is kept before the edit, since the receiving side needs the old version to apply
    // the differences to.
    std::string oldText = bvtest_read_file(conf), old = root.sub("/var/old.conf");
    bvtest_write_file(old, oldText);
    ASSERT_EQ(1, qxdiffarcCreate(conf.c_str()));
    Tessel *t = readTessel(conf.c_str());
    ASSERT_NE(nullptr, t);
    SANClient *c = XMLAddSANClient(t, "host1");
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(1, XMLAddVirtualDevToClient(t, c, t->virtualDevs[0], 3));
    ASSERT_EQ(0, writeTessel(conf.c_str(), t));
    ASSERT_EQ(1, qxdiffarcCreate(conf.c_str()));
    GetXMLRes_arc ahead{};
    ASSERT_EQ(0, qxdiffarcAllXMLRead((S + "/adiff00").c_str(), &ahead));
    // How many differences the added client and its device produce is left open; at least one is
    // required.
    ASSERT_GE(ahead.tesselDiffs_len, 1u);

    // Byte 2, then the ahead record's element differences, one record each.
    std::vector<char> bytes(1 << 20);
    // The third value is the fill position. It starts at 0, and out.at later gives the number of
    // bytes to send.
    QxdiffarcBuf out{bytes.data(), bytes.size(), 0};
    mgmtrpc::XDR x{};
    // The stream is used for encoding only, so no read function is passed; writebuf collects the
    // output in out.
    ASSERT_TRUE(qlnrpc::qln_xdrrec_create(&x, QXDIFFARC_SEND_SIZE, 0, &out, nullptr, writebuf));
    x.x_op = qlnrpc::XDR_ENCODE;
    for (uint32_t i = 0; i < ahead.tesselDiffs_len; i++) {
        ASSERT_TRUE(xdr_XMLNode_diff(&x, &ahead.tesselDiffs_val[i]));
        // Ending a record after each difference keeps them separate in the stream.
        ASSERT_TRUE(qlnrpc::qln_xdrrec_endofrecord(&x, 1));
    }
    qlnrpc::xdr_destroy(&x);
    // The mark byte comes before the records, outside the encoded stream. The explicit length
    // matters because the data may contain zero bytes.
    std::string received = std::string(1, char(QXDIFFARC_DIFF_MARK)) + std::string(bytes.data(), out.at);
    Tessel *got = getRemoteTessel(old.c_str(), received.data(), long(received.size()));
    ASSERT_NE(nullptr, got);
    validateTessel(t);
    // An empty string from the comparison means that the rebuilt configuration matches the edited
    // one.
    EXPECT_EQ("", qlnxml::compareRec(qlnxml::rootType(qlnxml::FileKind::Tessel), t, got));
    std::string written = root.sub("/var/got.conf");
    ASSERT_EQ(0, writeTessel(written.c_str(), got));
    // Starts at -1, so the check cannot pass unless the tool's own status was stored.
    int rc = -1;
    std::string lint = bvtest_run("xmllint --noout --schema " + bvtest_source_dir() + "/platform/qlnxml/tessel.xsd " +
                                      written,
                                  &rc);
    EXPECT_EQ(0, rc) << lint;
    qxdiffarcFreeRecord(&ahead);
    freeTessel(got);
    freeTessel(t);
}

}  // namespace
