// The segment table on the simulated SAN: the guarded write and the plain one, the read with and without
// checks, size and erase, their GUID and console forms, what a failed write leaves; and the header
// section the configuration library parses from every header the label code writes. Images are read by
// tests/checkers/label_decode.py (the end line against zlib.crc32, the lines by xml.etree) and md5sum.
#include <cstdlib>
#include <functional>

#include "bvlabel.h"
#include "bvpart_attr.h"
#include "bvpart_failover.h"
#include "bvpart_label.h"
#include "bvpart_table.h"
#include "bvpart_testsan.h"
#include "scsi_sector.h"

namespace {

// A segment-table text of n segments, as the configuration library prints it; seed varies the values.
std::string table_text(int n, int seed) {
    // The segments go one by one into a single Xout, and the accumulated buffer is the table text.
    // The result depends on n and seed alone, so a test can build the same text again and compare.
    Xout *x = newXout(0);
    for (int i = 0; i < n; ++i) {
        DynamicDiskSegment s{};
        // The format gives 36 characters (8, 4, 4, 4 and 12 digits with four dashes), so 40 bytes
        // leave room for the terminator.
        char guid[40];
        snprintf(guid, sizeof guid, "%08x-0000-4000-8000-%012x", unsigned(seed), unsigned(i));
        s.guid = guid;
        s.type = uint8_t(i % 16);
        // Segments lie end to end, 1000 sectors each, from 14336 on: segment 1 covers 15336 to
        // 16335.
        s.firstSector = 14336 + i * 1000;
        s.lastSector = 14336 + i * 1000 + 999;
        s.seqNo = i + 1;
        // Only the final segment carries the flag; with n of 1 the first segment is also the last.
        s.isLast = i + 1 == n;
        s.timestamp = seed;
        // The name's tail runs from 0 to 66 letters (i % 7 times 11), so lines differ in length;
        // segment 2 gets 22. The string must outlive the print call below, because s.name points
        // into it.
        std::string name = "Disk-" + std::to_string(seed) + "-" + std::string(size_t(i % 7) * 11, 'n');
        s.name = name.data();
        EXPECT_EQ(0, printDynamicDiskSegmentEx(x, &s, nullptr));
    }
    int len = 0;
    // The returned buffer belongs to the caller. It is copied by length into t, then released with
    // free, and the Xout is deleted separately.
    char *p = readXoutBufData(x, &len);
    std::string t(p, size_t(len));
    free(p);
    deleteXout(x, 0);
    return t;
}

// Adds two helpers to the records fixture: one plants a state byte in a header, the other builds a
// write fault for a single sector. Both address a unit by its name in the simulated SAN.
class bvnmgr_table : public bvnmgr_records {
  protected:
    // The state byte of a unit's header sector, set behind the library's back.
    void state(const char *unit, char v) {
        // Reads LBA 1, changes its last byte and puts the sector back, so the header text stays as
        // it was. This fits only the plain layout, where the header sector is LBA 1.
        std::string s = dd(unit, 1, 1);
        s[511] = v;
        put(unit, 1, s);
    }
    // Describes a medium error limited to one sector. Opcode 0x2A is WRITE(10), so reads of the
    // same sector still succeed and a call gets as far as its write before it fails. With torn
    // set, the blocks of the transfer ahead of the bad one reach the disk.
    san_fault write_error(const char *unit, uint64_t lba, bool torn = false) {
        san_fault f{SAN_F_MEDIUM_ERROR, this->unit(unit), -1};
        f.lba_first = f.lba_last = lba;
        f.opcode = 0x2A;
        f.torn = torn;
        return f;
    }
};

}  // namespace

// Writes a first table with a token, reads it back through the different forms, then tries to
// replace it with wrong tokens and at last with the right one. The steps build on each other: the
// later guards only bite because the first write stored tok1.
TEST_F(bvnmgr_table, GuardedWriteThenRead) {
    std::string a = table_text(3, 1);
    // A non-zero state byte is planted first; otherwise the 0 expected after the write would prove
    // nothing.
    state("t", 4);
    // No checksum yet: the new token goes in whatever is expected, and the state byte becomes 0.
    EXPECT_EQ(0, WriteBrevanSegmentTableEx(1, &kAT, kT, 20000, a.data(), uint32_t(a.size()), "zzz", "tok1"));
    auto v = decode("t", {"header.attributes.size", "header.attributes.checksum", "header.state_byte",
                          "segment_table.valid", "segment_table.records", "segment_table.crc32",
                          "segment_table.lines.2.attrs.name", "segment_table.lines.0.attrs.firstSector"});
    // The name comes from segment 2 of table_text: 2 % 7 * 11 = 22 letters. The checksum attribute
    // holds the change token, while the table's CRC stands in the text itself.
    EXPECT_EQ((std::vector<std::string>{std::to_string(a.size()), "tok1", "0", "true", "3", table_body_crc(a),
                                        "Disk-1-" + std::string(22, 'n'), "14336"}),
              v);

    // Read with checks (the GUID in another case), without, by GUID and through the console.
    std::vector<char> hdr(512), out(BVLABEL_TABLE_MAX);
    uint32_t len = 0;
    // The expected GUID is compared without regard to case, so the upper-case form must pass the
    // check like the stored one.
    std::string upper = kT;
    for (char &c : upper) c = char(toupper(c));
    EXPECT_EQ(0, ReadBrevanPartitionTableEx(1, &kAT, upper.c_str(), 20000, hdr.data(), out.data(),
                                            uint32_t(out.size()), &len));
    EXPECT_EQ(a, std::string(out.data(), len));
    // The header output is the raw 512-byte sector, state byte included, not just its text.
    EXPECT_EQ(dd("t", 1, 1), std::string(hdr.data(), 512));
    // Clearing the output keeps the text of the previous read from passing for the result of the
    // next one.
    out.assign(out.size(), 0);
    EXPECT_EQ(0, ReadBrevanPartitionTable(2, &kAT, hdr.data(), out.data(), uint32_t(out.size()), &len));
    EXPECT_EQ(a, std::string(out.data(), len));
    EXPECT_EQ(0, ConsoleReadBrevanPartitionTableGUID(1, kT, 20000, hdr.data(), out.data(),
                                                     uint32_t(out.size()), &len));
    EXPECT_EQ(0, ReadBrevanPartitionTable_guid(1, kT, hdr.data(), out.data(), uint32_t(out.size()), &len));
    EXPECT_EQ(a.size(), len);
    // The parser is given the length explicitly; the buffer is far larger than the table, and only
    // len bytes of it are text.
    DynamicDiskSegmentList *l = readDynamicDiskSegmentList(out.data(), int(len));
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(3, l->count);
    freeDynamicDiskSegmentList(l);
    EXPECT_EQ(0, GetBrevanSegmentTableSize(1, &kAT, &len));
    EXPECT_EQ(a.size(), len);
    // The console form answers normally with 7 as its type, whereas the address form of the
    // guarded write refuses type 3 in the next test.
    EXPECT_EQ(0, ConsoleGetBrevanSegmentTableSizeGUID(7, kT, &len));
    EXPECT_EQ(a.size(), len);
    // An output too small: the length is told, nothing is read.
    log_on();
    // One byte short of the table is enough for a refusal, and len still reports the full size, so
    // a caller can allocate and call again.
    EXPECT_EQ(BVPART_TOO_SMALL,
              ReadBrevanPartitionTable(1, &kAT, hdr.data(), out.data(), uint32_t(a.size() - 1), &len));
    EXPECT_EQ(a.size(), len);
    for (const san_log_entry &e : log()) {
        // 0x28 is READ(10), whose bytes 2 to 5 hold the LBA with the high byte first. Reads of LBA
        // 0 and 1 are allowed, since the size comes from the header; anything higher counts as
        // table text. LBA 2 shows in byte 5, LBA 256 in byte 4.
        bool table_read = e.cdb[0] == 0x28 && (e.cdb[2] | e.cdb[3] | e.cdb[4] || e.cdb[5] > 1);
        EXPECT_FALSE(table_read);
    }

    // The token guards: a stale one changes nothing and answers 6, not the editor's 9.
    std::string b = table_text(5, 2), before = md5("t");
    EXPECT_EQ(BVPART_MALFORMED,
              WriteBrevanSegmentTableEx(1, &kAT, kT, 20000, b.data(), uint32_t(b.size()), "tok0", "tok2"));
    EXPECT_EQ(before, md5("t"));
    // Tokens, unlike GUIDs, are compared with regard to case: TOK1 does not match the stored tok1.
    EXPECT_EQ(BVPART_MALFORMED, ConsoleWriteBrevanSegmentTableExGUID(1, kT, 20000, b.data(),
                                                                     uint32_t(b.size()), "TOK1", "tok2"));
    EXPECT_EQ(before, md5("t"));
    EXPECT_EQ(
        0, ConsoleWriteBrevanSegmentTableExGUID(1, kT, 20000, b.data(), uint32_t(b.size()), "tok1", "tok2"));
    EXPECT_EQ((std::vector<std::string>{"tok2", "true", "5", table_body_crc(b)}),
              decode("t", {"header.attributes.checksum", "segment_table.valid", "segment_table.records",
                           "segment_table.crc32"}));
}

// Runs each refusal against a disk holding a good table and checks the answer, whether the device
// was contacted, that no write was sent and that the image is unchanged. The second half covers
// reads whose expected GUID or sector count is wrong.
TEST_F(bvnmgr_table, RefusalsLeaveTheDiskAsItWas) {
    std::string a = table_text(2, 1);
    // The stored token is tok1, and the guarded rows below pass tok1 as the expected one, so a
    // refusal there comes from the row's own cause and not from a stale token.
    ASSERT_EQ(0, WriteBrevanSegmentTableEx(1, &kAT, kT, 20000, a.data(), uint32_t(a.size()), "", "tok1"));
    std::string before = md5("t");
    std::vector<char> big(BVLABEL_TABLE_MAX + 1, 'x');
    // sends separates refusals made from the arguments alone from those that need the label read
    // first. The lambdas capture the locals above by reference and run while these are still in
    // scope.
    struct Row {
        const char *what;
        int answer;
        bool sends;  // the device is asked at all
        std::function<int()> run;
    } rows[] = {
        {"type 3", BVPART_NOT_FOUND, false,
         [&] {
             return WriteBrevanSegmentTableEx(3, &kAT, kT, 20000, a.data(), uint32_t(a.size()), "tok1", "t");
         }},
        {"one byte over 0x500000", BVPART_TOO_SMALL, false,
         [&] { return WriteBrevanSegmentTable(1, &kAT, big.data(), uint32_t(big.size())); }},
        {"one byte over, guarded", BVPART_TOO_SMALL, false,
         [&] {
             return WriteBrevanSegmentTableEx(1, &kAT, kT, 20000, big.data(), uint32_t(big.size()), "tok1",
                                              "t");
         }},
        {"no expected GUID", BVPART_MALFORMED, false,
         [&] {
             return WriteBrevanSegmentTableEx(1, &kAT, nullptr, 20000, a.data(), uint32_t(a.size()), "tok1",
                                              "t");
         }},
        {"no expected sector count", BVPART_MALFORMED, false,
         [&] {
             return WriteBrevanSegmentTableEx(1, &kAT, kT, 0, a.data(), uint32_t(a.size()), "tok1", "t");
         }},
        {"another disk's GUID", BVPART_MISMATCH, true,
         [&] {
             return WriteBrevanSegmentTableEx(1, &kAT, kQ, 20000, a.data(), uint32_t(a.size()), "tok1", "t");
         }},
        {"another sector count", BVPART_MISMATCH, true,
         [&] {
             // The disk has 20000 sectors, so a count off by one is already a mismatch although
             // the GUID is right.
             return WriteBrevanSegmentTableEx_guid(1, gT, kT, 19999, a.data(), uint32_t(a.size()), "tok1",
                                                   "t");
         }},
        {"a new token that may not stand in the header", BVPART_MALFORMED, true,
         [&] {
             // A double quote would end the attribute value early in the header text. This row has
             // sends set: the token is judged only after the device has been asked.
             return WriteBrevanSegmentTableEx(1, &kAT, kT, 20000, a.data(), uint32_t(a.size()), "tok1",
                                              "a\"b");
         }},
        {"no label", BVPART_NO_LABEL, true,
         [&] { return WriteBrevanSegmentTable(1, &kABlank, a.data(), uint32_t(a.size())); }},
        {"no device", BVPART_NOT_FOUND, false,
         [&] {
             SCSIAddress none{1, 0, 7, 0};
             return WriteBrevanSegmentTable(1, &none, a.data(), uint32_t(a.size()));
         }},
        {"a console GUID text that is no GUID", BVPART_NOT_FOUND, false,
         [&] { return ConsoleWriteBrevanSegmentTableGUID(1, "7a7a", a.data(), uint32_t(a.size())); }},
        {"the size of a disk without a label, by console", BVPART_NO_LABEL, true,
         [&] {
             // The 9 shows whether the call sets the size on failure. If n does not come back as
             // 0, the lambda answers -1 and the row fails.
             uint32_t n = 9;
             int r = ConsoleGetBrevanSegmentTableSizeGUID(0, kBlank, &n);
             return n == 0 ? r : -1;
         }},
        {"the size by console, a text that is no GUID", BVPART_NO_LABEL, false,
         [&] {
             uint32_t n = 9;
             // The console size form answers an unusable GUID text with BVPART_NO_LABEL, where the
             // console write above answers BVPART_NOT_FOUND. Callers that tell the codes apart
             // depend on this difference.
             return ConsoleGetBrevanSegmentTableSizeGUID(0, "xyz", &n);
         }},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        log_on();
        EXPECT_EQ(uint32_t(r.answer), uint32_t(r.run()));
        bool any = false;
        for (const san_log_entry &e : log()) {
            any = true;
            EXPECT_NE(0x2A, e.cdb[0]);  // never a write
        }
        // For a row without sends the log must be empty: not even an inquiry or a capacity read
        // may go out.
        EXPECT_EQ(r.sends, any);
        EXPECT_EQ(before, md5("t"));
    }
    // Reads that do not match the configuration's view of the disk.
    std::vector<char> hdr(512), out(64 * 1024);
    uint32_t len = 7;
    // A sector count of 0, which the guarded write refuses as malformed, does not stop the read
    // from getting as far as the GUID mismatch.
    EXPECT_EQ(BVPART_MISMATCH,
              ReadBrevanPartitionTableEx(1, &kAT, kQ, 0, hdr.data(), out.data(), 65536, &len));
    EXPECT_EQ(BVPART_MISMATCH,
              ConsoleReadBrevanPartitionTableGUID(1, kT, 19999, hdr.data(), out.data(), 65536, &len));
    // The disk grew since the configuration counted its sectors.
    bvtest_run("truncate -s 20480000 " + backing("t"));
    std::string xml = kRecordsSan;
    // The replaced text is 19 characters long: ten up to and including the opening quote, eight
    // digits and the closing quote. The edit hits the first disk of that capacity in the
    // description.
    xml.replace(xml.find("capacity=\"10240000\""), 19, "capacity=\"20480000\"");
    lay_out(xml);
    EXPECT_EQ(BVPART_MISMATCH,
              ReadBrevanPartitionTableEx(1, &kAT, kT, 20000, hdr.data(), out.data(), 65536, &len));
    EXPECT_EQ(0, ReadBrevanPartitionTableEx(1, &kAT, kT, 40000, hdr.data(), out.data(), 65536, &len));
    // The token still matches here, so the stale sector count alone stops the write.
    EXPECT_EQ(BVPART_MISMATCH,
              WriteBrevanSegmentTableEx(1, &kAT, kT, 20000, a.data(), uint32_t(a.size()), "tok1", "t"));
}

// Walks the size limits on one disk: the largest table, then a length of 0, then an erase. In the
// last two cases only the header sector changes, and the size stored there decides what a read
// returns.
TEST_F(bvnmgr_table, LimitsEmptyTablesAndErase) {
    // Exactly 0x500000 bytes: written from LBA 2 to 10241 and read back.
    std::string full = mgr_pattern(BVLABEL_TABLE_MAX, 3);
    EXPECT_EQ(0, WriteBrevanSegmentTable_guid(1, gT, full.data(), uint32_t(full.size())));
    // 5242880 / 512 = 10240 sectors, so the text fills LBA 2 to 2 + 10240 - 1 = 10241 with no
    // padding, and the comparison needs no trimming.
    EXPECT_EQ(full, dd("t", 2, 10240));
    std::vector<char> hdr(512), out(BVLABEL_TABLE_MAX);
    uint32_t len = 0;
    EXPECT_EQ(0, ReadBrevanPartitionTableEx_guid(1, gT, kT, 20000, hdr.data(), out.data(),
                                                 uint32_t(out.size()), &len));
    EXPECT_EQ(BVLABEL_TABLE_MAX, len);
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing two strings of 5 MB.
    EXPECT_TRUE(full == std::string(out.data(), len));
    EXPECT_EQ("5242880", decode("t", {"header.attributes.size"})[0]);

    // A length of 0 writes the header alone; a read then answers 0 and leaves the output untouched.
    state("t", 3);
    log_on();
    // A null text pointer is accepted together with a length of 0.
    EXPECT_EQ(0, WriteBrevanSegmentTable(1, &kAT, nullptr, 0));
    int writes = 0;
    for (const san_log_entry &e : log())
        if (e.cdb[0] == 0x2A) {
            ++writes;
            EXPECT_EQ(1, e.cdb[5]);  // LBA 1
        }
    EXPECT_EQ(1, writes);
    EXPECT_EQ((std::vector<std::string>{"0", "0"}),
              decode("t", {"header.attributes.size", "header.state_byte"}));
    // The filler bytes and the 99 show that the read sets len to 0 itself and writes nothing to
    // the output.
    out.assign(16, char(0xAB));
    len = 99;
    EXPECT_EQ(0, ReadBrevanPartitionTable(1, &kAT, hdr.data(), out.data(), 16, &len));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(std::string(16, char(0xAB)), std::string(out.data(), 16));
    EXPECT_EQ(full, dd("t", 2, 10240));  // the old bytes stay behind a size of 0

    // Erase: one header write, size 0, state byte 0, the text left on the disk.
    std::string a = table_text(4, 4);
    // A non-empty table goes in first, so that the size of 0 found after the erase is the work of
    // the erase.
    ASSERT_EQ(0, ConsoleWriteBrevanSegmentTableGUID(1, kT, a.data(), uint32_t(a.size())));
    state("t", 5);
    log_on();
    log();
    EXPECT_EQ(0, EraseBrevanSegmentTable(2, &kAT));
    size_t w = 0;
    // The comparison yields 0 or 1, so w counts the WRITE(10) commands.
    for (const san_log_entry &e : log()) w += e.cdb[0] == 0x2A;
    EXPECT_EQ(1u, w);
    EXPECT_EQ((std::vector<std::string>{"0", "0"}),
              decode("t", {"header.attributes.size", "header.state_byte"}));
    EXPECT_EQ(a, dd("t", 2, 10240).substr(0, a.size()));
    // The table is already empty here, yet a second erase must still rewrite the header: the
    // planted 5 has to become 0.
    state("t", 5);
    EXPECT_EQ(0, ConsoleEraseBrevanSegmentTableGUID(0, kT));
    EXPECT_EQ("0", decode("t", {"header.state_byte"})[0]);
    EXPECT_EQ(0, EraseBrevanSegmentTable_guid(1, gT));
    EXPECT_EQ(BVPART_NO_LABEL, EraseBrevanSegmentTable(1, &kABlank));
}

// The text is written before the header, and the header holds the size and the token. A failure on
// the way therefore leaves the old size and token over text that may be partly new; such a mixture
// must fail to parse instead of passing for a table.
TEST_F(bvnmgr_table, AFailedWriteLeavesTheOldHeaderAndNoMixedTable) {
    // The old table, then a new one four times as long over several transfers (1024 sectors each).
    std::string old = table_text(40, 1), fresh = table_text(6000, 2);
    // 3 * 1024 * 512 = 1572864 bytes, so the new text needs more than three transfers and the
    // faulty sector of the second row lies inside the third.
    ASSERT_LT(3u * 1024 * 512, fresh.size());
    ASSERT_EQ(0, WriteBrevanSegmentTableEx(1, &kAT, kT, 20000, old.data(), uint32_t(old.size()), "", "tokA"));
    // In the second row, two transfers of 1024 sectors from LBA 2 end at 2049; the third starts at
    // 2050 and fails 300 sectors in, at LBA 2350. The last row fails at LBA 1, when the whole text
    // is already on the disk.
    struct Row {
        const char *what;
        uint64_t lba;
        bool torn;
    } rows[] = {
        {"the first text sector", 2, false},
        {"the middle of the third transfer, the blocks before it written", 2 + 2048 + 300, true},
        {"the header, after the whole text", 1, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        int id = fault(write_error("t", r.lba, r.torn));
        EXPECT_EQ(BVPART_IO_ERROR, WriteBrevanSegmentTableEx(1, &kAT, kT, 20000, fresh.data(),
                                                             uint32_t(fresh.size()), "tokA", "tokB"));
        // The fault must go before the image is inspected and the old table put back, because the
        // restoring write passes over the same sectors.
        san_fault_clear(san(), id);
        auto v = decode("t", {"header.attributes.size", "header.attributes.checksum", "segment_table.valid",
                              "segment_table.crc32"});
        EXPECT_EQ(std::to_string(old.size()), v[0]);
        EXPECT_EQ("tokA", v[1]);
        // The old table, or none at all.
        EXPECT_TRUE(v[2] == "false" || v[3] == table_body_crc(old)) << v[2] << " " << v[3];
        // Not even the row that wrote all of the new text may show the new table, since the old
        // header limits what is read.
        EXPECT_NE(table_body_crc(fresh), v[3]);
        std::vector<char> hdr(512), out(BVLABEL_TABLE_MAX);
        uint32_t len = 0;
        // The read answers 0 in every row, even if the bytes are the start of the new text cut at
        // the old size. It does not judge the text; that is left to the parser below.
        ASSERT_EQ(0, ReadBrevanPartitionTable(1, &kAT, hdr.data(), out.data(), uint32_t(out.size()), &len));
        DynamicDiskSegmentList *l = readDynamicDiskSegmentList(out.data(), int(len));
        if (l) {
            EXPECT_EQ(40, l->count);
        }
        // The configuration library and the independent decoder must agree on whether the bytes
        // form a table.
        EXPECT_EQ(v[2] == "true", l != nullptr);
        freeDynamicDiskSegmentList(l);
        if (r.lba == 2) {
            EXPECT_EQ("true", v[2]);  // nothing was written
        }
        // Put the old table back for the next row.
        ASSERT_EQ(0, WriteBrevanSegmentTableEx(1, &kAT, kT, 20000, old.data(), uint32_t(old.size()), "tokA",
                                               "tokA"));
    }
    // The same write succeeds once nothing fails, with tokA still expected: the failed attempts
    // did not advance the token.
    EXPECT_EQ(0, WriteBrevanSegmentTableEx(1, &kAT, kT, 20000, fresh.data(), uint32_t(fresh.size()), "tokA",
                                           "tokB"));
    EXPECT_EQ((std::vector<std::string>{"true", "6000", table_body_crc(fresh)}),
              decode("t", {"segment_table.valid", "segment_table.records", "segment_table.crc32"}));
}

// Creates a label in each layout and runs the same chain of edits over it, parsing the header
// after every step. The configuration library's parser must find the same values as the label
// code's text search, including which attributes are missing.
TEST_F(bvnmgr_table, HeaderSectionsOfEveryHeaderTheLabelCodeWrites) {
    // Headers of both layouts and types, with and without a WWID, after every editor.
    const std::vector<std::function<int()>> steps = {
        [&] { return 0; },
        [&] { return UpdateBrevanPartitionsOwnership2_guid(1, gT, std::string(120, 'o').c_str()); },
        [&] { return UpdateQuorumGUID_guid(1, gT, kQ); },
        [&] {
            // This step expects the label GUID kT, so it has to run before the step that replaces
            // the GUID with a new one. The token of 32 characters has the greatest length the
            // header editor takes; one of 33 is refused.
            std::string a = table_text(2, 9);
            return WriteBrevanSegmentTableEx_guid(1, gT, kT, 20000, a.data(), uint32_t(a.size()), "",
                                                  std::string(32, 'k').c_str());
        },
        [&] { return UpdateBrevanPartitionGUID_guid(1, gT, nullptr); },
        [&] { return UpdateBrevanPartitionsOwnership_guid(1, gT); },
        [&] { return SetFailOverStateFromBrevanPartitionHdr_guid(1, kT, 5); },
        [&] { return EraseBrevanSegmentTable_guid(1, gT); },
    };
    struct Layout {
        const char *what;
        std::function<int()> create;
        int category;
    } layouts[] = {
        {"plain, type 1, GUID family", [&] { return CreateBrevanPartitions_guid(1, gT, 0, kT); }, 1},
        {"plain, type 2, address family (a WWID)",
         [&] {
             // Creation by address waits for a partition-table re-read, so it runs on the test
             // clock; the GUID forms need no clock.
             BvTestClock clock;
             return run_on_test_clock(
                 clock, 2000000, [&] { return CreateBrevanPartitions(2, &kAT, 0, kT); },
                 [&] { return bvtest_read_file(root.sub("/var/san/requests")).size(); });
         },
         6},
        {"logical volume, type 1", [&] { return CreateBrevanPartitionsEx_guid(1, gT, 4000, 0x8e, 0, kT); },
         1},
    };
    for (const Layout &lay : layouts) {
        SCOPED_TRACE(lay.what);
        // Zeroing sector 0 removes the partition entries of the previous layout; otherwise the
        // creation would find a label and refuse.
        put("t", 0, std::string(512, '\0'));
        // Any answer from 0 up is success: for a logical volume, creation returns its size in
        // sectors.
        ASSERT_LE(0, lay.create());
        // The recognition call answers the LBA of the header, which is 1 in the plain layout and
        // lies behind the volume in the other.
        uint32_t hdr_lba = uint32_t(IsBrevanPartition_guid(gT));
        for (size_t k = 0; k < steps.size(); ++k) {
            SCOPED_TRACE(k);
            // The edits accumulate on one header. The first step does nothing, so the header is
            // also checked as creation left it.
            ASSERT_EQ(0, steps[k]());
            std::string h = dd("t", hdr_lba, 1);
            BVPhysicalSection *s = readBVPhysicalSection(h.data(), 512);
            ASSERT_NE(nullptr, s) << h;
            char g[BVPART_GUID_TEXT_LEN];
            ASSERT_EQ(0, retrieveBrevanGUID(h.data(), g));
            EXPECT_STREQ(g, s->guid);
            // What the label code's own text search reads.
            auto value = [&](const char *name) {
                size_t b = 0, e = 0;
                const auto *p = reinterpret_cast<const uint8_t *>(h.data());
                // bvlabel_value gives the start and end of the value inside the sector. A missing
                // attribute becomes the word null, as does a null pointer from the parser, so
                // absence on both sides compares equal. The leading blank in most names ties the
                // match to the start of an attribute name.
                return bvlabel_value(p, name, &b, &e) == 0 ? h.substr(b, e - b) : "null";
            };
            EXPECT_EQ(value(" owner="), s->owner ? s->owner : "null");
            EXPECT_EQ(value("dataStartAtSectorNo="), std::to_string(s->dataStartAtSectorNo));
            EXPECT_EQ(value(" checksum="), s->checksum ? s->checksum : "null");
            EXPECT_EQ(value(" logvol="), s->logvol ? s->logvol : "null");
            EXPECT_EQ(lay.category, s->category);
            freeBVPhysicalSection(s);
        }
    }
    std::string h = dd("t", 1, 1);
    // One changed character at the start is enough: the parser has to return null and no partly
    // filled section.
    h.replace(0, 1, "X");  // no longer XML
    EXPECT_EQ(nullptr, readBVPhysicalSection(h.data(), 512));
}
