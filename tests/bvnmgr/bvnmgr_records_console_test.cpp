// The console on the label records: a session from label creation to the failover package, the stored
// configuration fixture (xmllint, readTessel, conf show), a gzip package taken off the disk with dd, and
// segment-table writes killed at random moments. Images are read by tests/checkers/label_decode.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

#include "bvlabel.h"
#include "bvnmgr_killed.h"
#include "bvpart_table.h"
#include "bvpart_testsan.h"

namespace {

// The tests take label records through the console and check them by a second route: the library
// called in this process, standard tools such as dd and gunzip, or the decoder run on the disk's
// backing file. The session test works on one disk, addressed by this GUID form and as 1:0:2:0 in
// turn, and each of its steps builds on the label, table, token and state left before it. The kill
// test starts every run from the same old table, copies the disk after the kill and decodes all
// copies at the end.
const char kBlankAddr[] = "guid:b1a4b1a4-0000-4000-8000-000000000003";

// A segment-table text of at most `bytes` bytes and not much less, as the configuration library
// prints it.
std::string big_table(size_t bytes, int seed) {
    Xout *x = newXout(0);
    // The returned buffer belongs to the caller, so each call copies and frees it. Segments can
    // still be added to x afterwards, which lets the text be measured while it grows.
    auto text = [&] {
        int len = 0;
        char *p = readXoutBufData(x, &len);
        std::string t(p, size_t(len));
        free(p);
        return t;
    };
    // Segment i covers 100 sectors right after those of i - 1: segment 2 is 200 to 299. The seed
    // goes into the GUID and the name, so tables of different seeds differ in every segment.
    auto add = [&](int i) {
        DynamicDiskSegment s{};
        char guid[40];
        snprintf(guid, sizeof guid, "%08x-0000-4000-8000-%012x", unsigned(seed), unsigned(i));
        s.guid = guid;
        s.firstSector = i * 100;
        s.lastSector = i * 100 + 99;
        s.seqNo = i;
        // s.name points into this string, which therefore has to live until the print call
        // returns. Adding 1000000 keeps the number at seven digits, so names of one table stay
        // equally long.
        std::string name = "Disk-" + std::to_string(seed) + "-" + std::to_string(1000000 + i);
        s.name = name.data();
        EXPECT_EQ(0, printDynamicDiskSegmentEx(x, &s, nullptr));
    };
    add(0);
    size_t one = text().size();
    add(1);
    size_t line = text().size() - one + 8;  // a line, and room for a few more digits in the end line
    int n = 2;
    // The bulk is added without measuring, because text() copies the whole buffer each time. Only
    // the last stretch is measured line by line.
    for (; n < int(bytes / line); ++n) add(n);
    std::string last = text();
    for (;; ++n) {
        add(n);
        // The text before the line that crosses the limit is the one returned, so it is kept in
        // last until the next one has been measured.
        std::string t = text();
        if (t.size() > bytes) break;
        last = t;
    }
    deleteXout(x, 0);
    return last;
}

class bvnmgr_records_console : public bvnmgr_records {
  protected:
    std::string stordev(const std::string &args, int *rc = nullptr) {
        return bvtest_run(std::string(STORDEV) + " " + args, rc);
    }
    std::string fixture_path() { return bvtest_source_dir() + "/tests/bvnmgr/brevan.conf"; }
    // The decoder's answer is one line per field, image by image, in the order of fields, and
    // callers read it with getline in that order. A field goes onto the command line unquoted, so
    // it can carry an option of its own, as "segment_table.crc32 --no-lines" does.
    std::string decode_all(const std::vector<std::string> &images, const std::vector<std::string> &fields) {
        std::string cmd = "python3 " + bvtest_source_dir() + "/tests/checkers/label_decode.py";
        for (auto &i : images) cmd += " " + i;
        for (auto &f : fields) cmd += " --field " + f;
        return bvtest_run(cmd);
    }
};

}  // namespace

TEST_F(bvnmgr_records_console, TheStoredConfigurationFixture) {
    int rc = -1;
    std::string out = bvtest_run(
        "xmllint --noout --schema " + bvtest_source_dir() + "/platform/qlnxml/tessel.xsd " + fixture_path(),
        &rc);
    EXPECT_EQ(0, rc) << out;
    Tessel *t = readTessel(fixture_path().c_str());
    ASSERT_NE(nullptr, t);
    EXPECT_STREQ(kQ, t->primaryQuorumGuid);
    EXPECT_STREQ(kBlank, t->secondaryQuorumGuid);
    PhysicalDev *q = getPhysicalDevByGuid(t, kQ);
    ASSERT_NE(nullptr, q);
    // The same four paths are expected from the console below, where aliases[2] with host 3 shows
    // as path 3:0:0:0.
    EXPECT_EQ(4, q->aliasCount);
    EXPECT_EQ(3, q->aliases[2]->host);
    // Sectors count from 0, so a last sector of 19999 means 20000 sectors.
    EXPECT_EQ(19999, q->lastSector);
    freeTessel(t);

    // The console shows it; this server's own file is the default.
    write_conf(bvtest_read_file(fixture_path()));
    // Without a path the console reads the configuration just written to the root. Its output must
    // equal that for the fixture named outright.
    std::string shown = stordev("conf show", &rc);
    EXPECT_EQ(0, rc);
    EXPECT_EQ(stordev("conf show " + fixture_path()), shown);
    // Each block is searched for by itself, so the order of the devices is not checked, but the
    // lines inside a block must follow each other exactly.
    for (std::string want :
         {std::string("name srv1\nquorum primary ") + kQ + "\nquorum secondary " + kBlank + "\n",
          std::string("device ") + kT +
              " category 1 owner srv1 path 1:0:1:0 lastSector 19999 segments 2 stripeset no\n",
          std::string("device ") + kQ +
              " category 1 owner srv1 path 1:0:0:0 lastSector 19999 segments 0 stripeset no\n"
              "  path 1:0:0:0\n  path 2:0:0:0\n  path 3:0:0:0\n  path 4:0:0:0\n",
          std::string("category 6 owner srv1 path 5:0:0:0 lastSector 2047 segments 0 stripeset yes\n")})
        EXPECT_NE(std::string::npos, shown.find(want)) << want << "\n" << shown;

    // A file that is missing or malformed reads as none, with a trace line naming it.
    bvtest_write_file(root.sub("/tmp/bad.conf"), "<Tessel name=\"x\"><Bogus/></Tessel>");
    for (std::string f : {root.sub("/tmp/missing.conf"), root.sub("/tmp/bad.conf")}) {
        EXPECT_EQ(nullptr, readTessel(f.c_str()));
        EXPECT_NE(std::string::npos, trace().find("readTessel: " + f)) << f;
        EXPECT_EQ("# the configuration does not read\n", stordev("conf show " + f, &rc));
        EXPECT_EQ(1, rc);
    }
}

TEST_F(bvnmgr_records_console, ASessionFromLabelToPackage) {
    int rc = -1;
    // The label gets the GUID that the fixture names as its secondary quorum, which is how the
    // quorum commands further down find this disk.
    EXPECT_EQ("# result 0x00000000\n",
              stordev(std::string("label create ") + kBlankAddr + " --guid " + kBlank, &rc));
    // The fixture's segments of disk t, in sector order, as the segment-table text.
    std::string seg = root.sub("/tmp/seg.txt");
    stordev("segments print " + fixture_path() + " --guid " + kT + " --out " + seg, &rc);
    EXPECT_EQ(0, rc);
    std::string text = bvtest_read_file(seg);
    // Two segment lines and the end line.
    EXPECT_EQ(3, std::count(text.begin(), text.end(), '\n'));
    EXPECT_EQ(0u, text.find("<DynamicDiskSegment guid=\"0000000a-0000-4000-8000-00000000000a\" type=\"4\" "
                            "firstSector=\"14336\" lastSector=\"16383\""))
        << text;
    // The parser is expected to print the segments without the end line. The search starts at size
    // - 2 to pass over the final newline: for "a\nb\nend\n", of 8 characters, it starts at 6,
    // finds the newline at 3 and keeps "a\nb\n".
    EXPECT_EQ("# segments 2\n" + text.substr(0, text.rfind('\n', text.size() - 2) + 1),
              stordev("segments parse " + seg, &rc));
    EXPECT_EQ(0, rc);

    // --token takes the token expected on the disk and then the one to store. tokX is what the
    // next write is measured against and what the decoder later reports as the checksum attribute.
    EXPECT_EQ("# result 0x00000000\n",
              stordev(std::string("label table write ") + kBlankAddr + " " + seg + " --expect-guid " +
                          kBlank + " --expect-sectors 20000 --token '' tokX",
                      &rc));
    std::string back = root.sub("/tmp/back.txt");
    EXPECT_EQ("# result 0x00000000\nlength " + std::to_string(text.size()) + "\n",
              stordev(std::string("label table read ") + kBlankAddr + " --out " + back, &rc));
    EXPECT_EQ(text, bvtest_read_file(back));
    EXPECT_EQ("# result 0x00000000\nlength " + std::to_string(text.size()) + "\n",
              stordev(std::string("label table size 1:0:2:0")));
    // A stale token is refused.
    EXPECT_EQ("# result 0x80000006\n",
              stordev(std::string("label table write 1:0:2:0 ") + seg + " --expect-guid " + kBlank +
                          " --expect-sectors 20000 --token tokY tokZ",
                      &rc));
    EXPECT_EQ(1, rc);

    // Set through one form of the address and read back through the other.
    EXPECT_EQ("# result 0x00000000\n", stordev(std::string("label state ") + kBlankAddr + " --set 4", &rc));
    EXPECT_EQ("# result 0x00000000\nstate 4\n", stordev("label state 1:0:2:0"));
    // The quorum disk: the fixture's secondary entry.
    write_conf(bvtest_read_file(fixture_path()));
    // Side 1 is the secondary entry, taken from the configuration written to the root just above.
    EXPECT_EQ(std::string("found 1\nguid ") + kBlank + "\n", stordev("quorum choose --side 1"));
    EXPECT_EQ("state 4\n", stordev(std::string("quorum state ") + kBlank));
    // This replaces the 4 set earlier, which is why the decoder is later expected to find 1 in the
    // state byte.
    EXPECT_EQ("# result 0x00000000\n", stordev(std::string("quorum state ") + kBlank + " --set 1"));
    // 255 is the answer for a GUID that no disk here carries.
    EXPECT_EQ("state 255\n", stordev("quorum state deadbeef-0000-4000-8000-000000000000"));

    // A gzip package: stored, read back, and taken off the disk with dd.
    std::string gz = root.sub("/tmp/conf.gz");
    bvtest_run("gzip -c " + fixture_path() + " > " + gz);
    std::string zipped = bvtest_read_file(gz);
    EXPECT_EQ("# result 0x00000000\n",
              stordev(std::string("label package store ") + kBlankAddr + " " + gz, &rc));
    std::string got = root.sub("/tmp/got.gz");
    // The reported length is 4 more than the gzip file, because four bytes stand before the
    // package on the disk. The file written by the read holds the package alone.
    EXPECT_EQ("# result 0x00000000\nlength " + std::to_string(zipped.size() + 4) + "\n",
              stordev(std::string("label package read 1:0:2:0 ") + got, &rc));
    EXPECT_EQ(zipped, bvtest_read_file(got));
    std::string taken = root.sub("/tmp/taken.gz");
    // With bs=1, skip and count are in bytes. The record starts at sector 10242, byte 5243904, and
    // the package four bytes later at 5243908.
    bvtest_run("dd if=" + backing("blank") + " of=" + taken + " bs=1 skip=" +
               std::to_string(10242 * 512 + 4) + " count=" + std::to_string(zipped.size()) + " status=none");
    EXPECT_EQ("", bvtest_run("gunzip -t " + taken + " 2>&1", &rc));
    EXPECT_EQ(0, rc);
    EXPECT_EQ("# result 0x00000000\nlength " + std::to_string(zipped.size() + 4) + "\n",
              stordev(std::string("label package size ") + kBlankAddr));

    // The decoder reads the table and the package the console wrote.
    std::istringstream d(
        decode_all({backing("blank")},
                   {"segment_table.valid", "segment_table.records", "segment_table.lines.1.attrs.name",
                    "header.attributes.checksum", "package.length", "package.reset", "header.state_byte"}));
    std::vector<std::string> v;
    for (std::string l; std::getline(d, l);) v.push_back(l);
    // The values follow the order of the requested fields. The package length again includes the
    // four leading bytes.
    EXPECT_EQ((std::vector<std::string>{"true", "2", "Disk-10", "tokX", std::to_string(zipped.size() + 4),
                                        "false", "1"}),
              v);

    // The decoder said "false" for package.reset just before, so the "true" below comes from this
    // command.
    EXPECT_EQ("# result 0x00000000\n", stordev(std::string("label package reset ") + kBlankAddr));
    EXPECT_EQ("true\n", decode_all({backing("blank")}, {"package.reset"}));
    EXPECT_EQ("# result 0x00000000\n", stordev(std::string("label qguid 1:0:2:0 --set ") + kQ));
    EXPECT_EQ(std::string("# result 0x00000000\nqguid ") + kQ + "\n",
              stordev(std::string("label qguid ") + kBlankAddr));
    // An erased table is not an error to read the size of: the result stays 0 and the length is 0.
    EXPECT_EQ("# result 0x00000000\n", stordev(std::string("label table erase ") + kBlankAddr));
    EXPECT_EQ("# result 0x00000000\nlength 0\n", stordev(std::string("label table size ") + kBlankAddr));
    EXPECT_EQ("healthy 1\n", stordev("health", &rc));
    EXPECT_EQ("healthy 1\nfirst unhealthy -\n", stordev("health --ex", &rc));
    EXPECT_EQ("# result 0x00000000\n", stordev("take-ownership 6:0:0:0 1", &rc));
    EXPECT_EQ("# result 0x80000002\n", stordev("take-ownership 1:0:9:3 3", &rc));
    // These fail on their arguments and exit with 2, apart from the 1 of a command that ran and
    // was refused. The state 256 is one more than a byte holds.
    for (const char *bad :
         {"label table write 1:0:2:0", "label table frob 1:0:2:0", "label state 1:0:2:0 --set 256",
          "label table write 1:0:2:0 f --expect-guid x", "quorum choose --side 2", "health --all",
          "segments print", "take-ownership 1:0:0:0", "conf list"}) {
        std::string o = stordev(bad, &rc);
        EXPECT_EQ(2, rc) << bad << "\n" << o;
    }
}

// Runs the console with args, killed after delay_us (0: lets it end); true when it was killed.
bool run_killed(const std::vector<std::string> &args, uint64_t delay_us, uint64_t *took_us = nullptr) {
    // This function shares its name with the helper in bvnmgr_killed.h. The program as first
    // argument selects the helper.
    return ::run_killed(STORDEV, args, delay_us, took_us);
}

TEST_F(bvnmgr_records_console, KilledTableWritesLeaveTheOldTableTheNewOneOrNone) {
    // The tables are this large so that a write lasts long enough to be hit in the middle. Their
    // sizes differ, so the size in the header also tells which table it belongs to.
    std::string old = big_table(4000000, 1), fresh = big_table(5200000, 2);
    ASSERT_LE(fresh.size(), size_t(BVLABEL_TABLE_MAX));
    ASSERT_LT(5000000u, fresh.size());
    std::string file = root.sub("/tmp/fresh.txt");
    bvtest_write_file(file, fresh);
    const std::vector<std::string> args = {"label", "table", "write",
                                           "guid:7a7a7a7a-0000-4000-8000-000000000001", file};
    // The old table is written by the library in this process, not by the console under test, and
    // in full before each run.
    auto restore = [&] {
        ASSERT_EQ(0, WriteBrevanSegmentTable_guid(1, gT, old.data(), uint32_t(old.size())));
    };
    // Kill moments spread over a whole run, measured here first (the median of three).
    std::vector<uint64_t> took(3);
    for (auto &t : took) {
        restore();
        ASSERT_FALSE(run_killed(args, 0, &t));
    }
    std::sort(took.begin(), took.end());
    std::mt19937 rnd(20240602);
    // Delays start at 1, as 0 would mean no kill, and reach half as far again as the median run:
    // with a median of 40000 microseconds they go up to 60000. Some writes may therefore finish
    // before the kill.
    std::uniform_int_distribution<uint64_t> when(1, took[1] * 3 / 2);
    const int runs = 20;
    std::vector<std::string> images;
    int killed = 0;
    for (int k = 0; k < runs; ++k) {
        restore();
        killed += run_killed(args, when(rnd));
        images.push_back(root.sub("/tmp/table" + std::to_string(k) + ".img"));
        // The copy is taken because the next restore overwrites the disk. run_killed has waited
        // for the console to end by then, so it writes nothing more during the copy.
        bvtest_run("cp --sparse=always " + backing("t") + " " + images.back());
    }
    // The CRC-32 tells which text it is; the lines of 5 MB tables are not decoded again.
    std::istringstream out(decode_all(
        images, {"header.attributes.size", "segment_table.valid", "segment_table.crc32 --no-lines"}));
    int olds = 0, news = 0, none = 0;
    for (int k = 0; k < runs; ++k) {
        std::string size, valid, crc;
        // Three lines for each image, in the order of the requested fields. Reading fewer would
        // shift all later images.
        std::getline(out, size), std::getline(out, valid), std::getline(out, crc);
        SCOPED_TRACE(k);
        if (valid == "true" && crc == table_body_crc(old)) {
            ++olds;
            EXPECT_EQ(std::to_string(old.size()), size);
        } else if (valid == "true") {
            // Any valid table that is not the old one must be exactly the new one, in text and in
            // header size, so a valid mixture of both fails here.
            ++news;
            EXPECT_EQ(table_body_crc(fresh), crc);
            EXPECT_EQ(std::to_string(fresh.size()), size);
        } else {
            ++none;
            EXPECT_EQ("false", valid);
            EXPECT_EQ(std::to_string(old.size()), size);  // the old header over a torn text
        }
    }
    // At least one kill has to hit a running write, or the test would show nothing. How often each
    // outcome occurs depends on timing, so the counts are only recorded.
    EXPECT_LT(0, killed);
    EXPECT_EQ(runs, olds + news + none);
    RecordProperty("old", olds), RecordProperty("new", news), RecordProperty("none", none);
}
