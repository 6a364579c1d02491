// The archive's record files (checked against a libtirpc reader and writer of their own) and the
// reader of received configurations.
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "bv_sysroot.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qln_xdrrec.h"
#include "qxdiffarc.h"

namespace {

// The command prefix for the checker program, a text fixed by the build. Tests append " dump FILE"
// or " make FILE" to it and run the result through bvtest_run.
const char *kTirpc = QXDIFFARC_TIRPC;

// Type and sectors are the same for every device, so two configurations built here differ only in
// the ids, names and address a test passes.
std::string dev(int id, const char *name) {
    return "<VirtualDev id=\"" + std::to_string(id) + "\" name=\"" + name +
           "\" type=\"1\" firstSector=\"0\" lastSector=\"9\"/>";
}
std::string confText(const std::string &devs, const std::string &ip = "10.0.0.1") {
    return "<?xml version=\"1.0\"?>\n<Tessel version=\"1\" name=\"srv\" ipAddress=\"" + ip +
           "\"><VirtualDevs>" + devs + "</VirtualDevs></Tessel>\n";
}
// The caller frees the result with freeTessel. EXPECT rather than ASSERT, because gtest's ASSERT
// macros only work in functions returning void.
Tessel *parse(const std::string &text) {
    Tessel *t = readBufTessel(text.data(), long(text.size()));
    EXPECT_NE(nullptr, t) << text;
    return t;
}
// Trees are compared through the text writeTessel gives them, so layout differences in the input
// do not count. Each call overwrites the same file, which is why the text is returned and not the
// path.
std::string canon(const Tessel *t) {
    std::string path = bv_path("/var/canon.conf");
    EXPECT_EQ(0, writeTessel(path.c_str(), t));
    return bvtest_read_file(path);
}

// The tirpc reader's text for our record, made from our structure.
void dumpNode(const XMLNode_diff &n, int depth, std::string *out) {
    *out += "node " + std::to_string(depth) + " " + std::to_string(n.op) + " " + n.nodeName + "\n";
    // The order has to match dump_node in the checker: first list, second list, then children
    // depth first. The two texts are compared as whole strings.
    for (uint32_t i = 0; i < n.attrs_len; i++)
        *out += std::string("a ") + n.attrs_val[i].attrName + "=" + n.attrs_val[i].attrValue + "\n";
    for (uint32_t i = 0; i < n.attrs2_len; i++)
        *out += std::string("b ") + n.attrs2_val[i].attrName + "=" + n.attrs2_val[i].attrValue + "\n";
    for (uint32_t i = 0; i < n.children_len; i++) dumpNode(n.children_val[i], depth + 1, out);
}

// Records one after another in record marking, as a producer would send them after byte 2.
struct Stream {
    // Parentheses inside the initializer matter: braces around 1 << 20 would ask for a list of one
    // element. raw copies without checking the room, so the records of one test have to fit in
    // this 1 MiB.
    std::vector<char> bytes = std::vector<char>(1 << 20);
    // Declared after bytes because it takes bytes.data(), and members are initialized in
    // declaration order. The stream keeps a pointer to this member, so a Stream should not be
    // copied or moved.
    QxdiffarcBuf buf{bytes.data(), bytes.size(), 0};
    mgmtrpc::XDR x{};
    Stream() {
        EXPECT_TRUE(qlnrpc::qln_xdrrec_create(&x, QXDIFFARC_SEND_SIZE, 0, &buf, nullptr, writebuf));
        x.x_op = qlnrpc::XDR_ENCODE;
    }
    ~Stream() { qlnrpc::xdr_destroy(&x); }
    void add(XMLNode_diff *n) {
        EXPECT_TRUE(xdr_XMLNode_diff(&x, n));
        // The 1 asks for the record to be sent at once. raw appends at buf.at without going
        // through the stream, so bytes still held back here would end up after it.
        EXPECT_TRUE(qlnrpc::qln_xdrrec_endofrecord(&x, 1));
    }
    void raw(const std::string &payload) {  // one record of these bytes
        // Record marking: the top bit says last fragment, the other 31 bits give the length. A
        // payload of 16 bytes gets the header 80 00 00 10.
        uint32_t h = 0x80000000u | uint32_t(payload.size());
        char head[4] = {char(h >> 24), char(h >> 16), char(h >> 8), char(h)};
        memcpy(bytes.data() + buf.at, head, 4);
        memcpy(bytes.data() + buf.at + 4, payload.data(), payload.size());
        buf.at += 4 + payload.size();
    }
    // The mark byte stands in front of the first record header and is not part of the record
    // marking, so it is added here and never written into bytes.
    std::string received() const { return std::string(1, char(QXDIFFARC_DIFF_MARK)) + std::string(bytes.data(), buf.at); }
};

// Goes through std::string's list of characters, so zero bytes are kept: be32(1) is the four bytes
// 00 00 00 01.
std::string be32(uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
// XDR pads text to a multiple of four bytes. The explicit length 4 keeps the three zeros, which a
// plain literal would lose at the first one.
const std::string kT("T\0\0\0", 4);  // a one-byte name, padded

// gtest builds a new fixture for each test, so each starts with its own root and a local file
// holding devices 7 "a" and 8 "b".
class bvnmgr_xdr : public ::testing::Test {
  protected:
    BvTestSysroot root;
    std::string local;
    void SetUp() override {
        local = root.sub("/var/local.conf");
        bvtest_write_file(local, confText(dev(7, "a") + dev(8, "b")));
    }
};

TEST_F(bvnmgr_xdr, ARecordWithFourEmptyListsIs56Bytes) {
    GetXMLRes_arc rec{};
    rec.tesselInstance = 1;
    rec.nasInstance = 3;
    rec.dynamicInstance = 2;
    rec.clientListInstance = 4;
    std::string path = root.sub("/var/a.diff");
    ASSERT_EQ(0, qxdiffarcAllXMLWrite(path.c_str(), &rec));
    // The header carries 0x34 = 52 bytes of payload: five zero words (20), four instances (16) and
    // four list counts of 0 (16). With the 4-byte header that makes 56. The instances are 1, 3, 2,
    // 4 because the dynamic one is written after the nas one.
    std::string want = be32(0x80000034u) + std::string(20, '\0') + be32(1) + be32(3) + be32(2) + be32(4) +
                       std::string(16, '\0');
    EXPECT_EQ(bvtest_hex(want), bvtest_hex(bvtest_read_file(path)));
    int rc = -1;
    EXPECT_EQ("inst 0 0 0 0 0 1 3 2 4\nlist 0 0\nlist 1 0\nlist 2 0\nlist 3 0\n",
              bvtest_run(std::string(kTirpc) + " dump " + path, &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ(-1, qxdiffarcAllXMLWrite(nullptr, &rec));
    EXPECT_EQ(-1, qxdiffarcAllXMLWrite(path.c_str(), nullptr));
}

TEST_F(bvnmgr_xdr, NestedDifferencesRoundTripAndReadTheSameOnLibtirpc) {
    // b is the old state and a the wanted one. Between them device 7 goes, 8 is renamed, 9 arrives
    // and the address changes, so the difference has nested nodes of several kinds.
    Tessel *b = parse(confText(dev(7, "a") + dev(8, "b"))), *a = parse(confText(dev(8, "c") + dev(9, "d"), "10.0.0.2"));
    GetXMLRes_arc rec{};
    XMLDiffList l;
    ASSERT_EQ(1, xdDiffTessel(a, b, &l));
    // The record only borrows the nodes of l, so it is not freed itself; xdFreeDiffList releases
    // them at the end. The record read back owns its own tree and goes through
    // qxdiffarcFreeRecord.
    rec.tesselDiffs_len = l.count;
    rec.tesselDiffs_val = l.nodes;
    rec.tesselInstance = 5;
    std::string path = root.sub("/var/b.diff");
    ASSERT_EQ(0, qxdiffarcAllXMLWrite(path.c_str(), &rec));
    std::string want = "inst 0 0 0 0 0 5 0 0 0\nlist 0 1\n";
    dumpNode(l.nodes[0], 0, &want);
    want += "list 1 0\nlist 2 0\nlist 3 0\n";
    int rc = -1;
    EXPECT_EQ(want, bvtest_run(std::string(kTirpc) + " dump " + path, &rc));
    EXPECT_EQ(0, rc);
    // Read back: the same tree, which still turns b into a.
    GetXMLRes_arc back{};
    ASSERT_EQ(0, qxdiffarcAllXMLRead(path.c_str(), &back));
    ASSERT_EQ(1u, back.tesselDiffs_len);
    std::string again;
    dumpNode(back.tesselDiffs_val[0], 0, &again);
    // want also holds the "inst" and "list" lines. The comparison starts at its first "node" and
    // takes as many characters as the tree read back produced.
    EXPECT_EQ(want.substr(want.find("node"), again.size()), again);
    ASSERT_EQ(0, xdPatchDiffTessel(b, &back.tesselDiffs_val[0]));
    EXPECT_EQ(canon(a), canon(b));
    qxdiffarcFreeRecord(&back);
    xdFreeDiffList(&l);

    // A record libtirpc wrote reads back here.
    std::string theirs = root.sub("/var/tirpc.diff");
    bvtest_run(std::string(kTirpc) + " make " + theirs, &rc);
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, qxdiffarcAllXMLRead(theirs.c_str(), &back));
    EXPECT_EQ(1, back.tesselInstance);
    EXPECT_EQ(4, back.clientListInstance);
    ASSERT_EQ(1u, back.tesselDiffs_len);
    std::string got;
    dumpNode(back.tesselDiffs_val[0], 0, &got);
    // This is the tree the checker's make mode builds: op 4 holding op 3 with one attribute in
    // each list, holding the insert of id 7.
    EXPECT_EQ("node 0 4 Tessel\nnode 1 3 VirtualDevs\na a=1\nb b=2\nnode 2 1 VirtualDev\na id=7\n", got);
    ASSERT_EQ(1u, back.clientListDiffs_len);
    EXPECT_STREQ("X", back.clientListDiffs_val[0].nodeName);
    qxdiffarcFreeRecord(&back);
    freeTessel(a);
    freeTessel(b);
}

TEST_F(bvnmgr_xdr, AWriteFailureLeavesTheOldFileAndNoOther) {
    std::string path = root.sub("/var/arc/x.adiff");
    bvtest_write_file(path, "old record");
    GetXMLRes_arc rec{};
    for (int nth : {1}) {
        qxdiffarcInjectWriteFault(nth);
        EXPECT_EQ(-1, qxdiffarcAllXMLWrite(path.c_str(), &rec));
        qxdiffarcInjectWriteFault(0);
        EXPECT_EQ("old record", bvtest_read_file(path));
        // ls -A also lists names starting with a dot, so a leftover temporary file in the folder
        // would show up whatever it was called.
        EXPECT_EQ("x.adiff\n", bvtest_output("ls -A " + root.sub("/var/arc")));
    }
    // A folder that does not exist: -1, nothing made.
    EXPECT_EQ(-1, qxdiffarcAllXMLWrite(root.sub("/var/none/x").c_str(), &rec));
}

TEST_F(bvnmgr_xdr, TheReceivedConfigurationReader) {
    std::string base = bvtest_read_file(local);
    Tessel *lt = readTessel(local.c_str());
    std::string localCanon = canon(lt);
    // Not differences: the whole-configuration parser.
    Tessel *t = getRemoteTessel(local.c_str(), "", 0);
    // Empty input gives null, not the local configuration. Only the mark byte selects the local
    // file as the starting point.
    EXPECT_EQ(nullptr, t);
    std::string whole = confText(dev(3, "w"));
    t = getRemoteTessel(local.c_str(), whole.data(), long(whole.size()));
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(3, t->virtualDevs[0]->id);
    freeTessel(t);
    // Byte 2 alone: the local configuration.
    char two = char(QXDIFFARC_DIFF_MARK);
    t = getRemoteTessel(local.c_str(), &two, 1);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(localCanon, canon(t));
    freeTessel(t);
    // With the mark byte there must be a local configuration to start from; a missing file gives
    // null.
    EXPECT_EQ(nullptr, getRemoteTessel(root.sub("/var/missing.conf").c_str(), &two, 1));

    // Three records, each against the result of the one before, all applied; a record that does not
    // decode and one that does not apply, skipped.
    std::vector<std::string> versions = {confText(dev(7, "a") + dev(8, "b")), confText(dev(7, "x") + dev(8, "b")),
                                         confText(dev(8, "b")), confText(dev(8, "b") + dev(9, "n"), "10.9.9.9")};
    Stream s;
    std::vector<XMLDiffList> lists(3);
    for (size_t i = 0; i < 3; i++) {
        Tessel *from = parse(versions[i]), *to = parse(versions[i + 1]);
        // The wanted version comes first and the one to be patched second, as in the round-trip
        // test.
        ASSERT_EQ(1, xdDiffTessel(to, from, &lists[i]));
        s.add(&lists[i].nodes[0]);
        if (i == 0) s.raw(be32(1) + be32(1) + kT + be32(0x80000000u));  // 2^31 attributes: refused
        if (i == 1) s.add(&lists[0].nodes[0]);           // dev 7 is gone by now: does not apply
        freeTessel(from);
        freeTessel(to);
    }
    std::string in = s.received();
    t = getRemoteTessel(local.c_str(), in.data(), long(in.size()));
    ASSERT_NE(nullptr, t);
    Tessel *want = parse(versions[3]);
    validateTessel(want);  // as the reader re-checks each patched version
    // Equality with the last version shows that both bad records were passed over without stopping
    // the reader or damaging the tree: the third difference still found the second version to work
    // on.
    EXPECT_EQ(canon(want), canon(t));
    freeTessel(want);
    freeTessel(t);
    for (XMLDiffList &l : lists) xdFreeDiffList(&l);

    // A nesting of 100 is refused by the codec; the local configuration comes back.
    std::string deep;
    // One level is six words: op 4, name length 1, the padded name, two empty attribute lists and
    // a child count. That is 24 bytes, so 2400 for the 100 levels. The innermost has child count
    // 0, which makes the record complete and leaves only its depth to refuse.
    for (int i = 0; i < 100; i++) deep += be32(4) + be32(1) + kT + be32(0) + be32(0) + be32(i < 99 ? 1 : 0);
    Stream d;
    d.raw(std::string(deep.data(), deep.size()));
    in = d.received();
    t = getRemoteTessel(local.c_str(), in.data(), long(in.size()));
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(localCanon, canon(t));
    freeTessel(t);
    EXPECT_EQ(base, bvtest_read_file(local));  // the local file is only read
    freeTessel(lt);
}

}  // namespace
