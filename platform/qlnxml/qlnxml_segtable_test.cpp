// A disk's segment-table text (print, end line, parse) and the header section, on records whose every
// member holds a value; the end line is checked against Python's zlib.crc32 and every line against
// xml.etree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"
#include "qlnxml_internal.h"
#include "qxutil.h"

using namespace qlnxml;

namespace {

// The devices of a full stored configuration, each with segments and a stripe set of every kind of
// member value.
struct FullDevices {
    // Owned by this struct and freed by the destructor with the same file kind, so pointers from
    // all() are good only while the FullDevices lives.
    Tessel *t = static_cast<Tessel *>(qlnxml_test::fullDocument(FileKind::Tessel));
    ~FullDevices() { qlnxml_test::freeDoc(FileKind::Tessel, t); }
    std::vector<PhysicalDev *> all() const {
        std::vector<PhysicalDev *> v;
        const PhysicalDevSection &s = t->physicalResource.devSection;
        for (int i = 0; i < s.devCount; ++i)
            if (s.devices[i]) v.push_back(s.devices[i]);
        return v;
    }
};

std::string take(Xout *x) {
    int n = -1;
    char *p = readXoutBufData(x, &n);
    EXPECT_NE(nullptr, p);
    std::string s(p ? p : "", p ? size_t(n) : 0);
    // Checks that the reported length leaves out the NUL and that the text has none inside. The
    // buffer stays the caller's to delete.
    EXPECT_EQ(strlen(p ? p : ""), s.size());
    free(p);
    return s;
}

// The table text of a device's segments.
std::string segmentText(const PhysicalDev *d) {
    Xout *x = newXout(0);
    // No nextLine() between the calls, so this also shows that the printer separates the lines
    // itself. A device without segments would give an empty text with no end line.
    for (int i = 0; i < d->segmentCount; ++i) EXPECT_EQ(0, printDynamicDiskSegmentEx(x, d->segments[i], d));
    std::string s = take(x);
    deleteXout(x, 1);
    return s;
}

std::string stripeText(const PhysicalDev *d) {
    Xout *x = newXout(0);
    EXPECT_EQ(0, printStripeSetEx(x, d->stripeSet, d));
    // Ends the line by hand, unlike segmentText(), so both ways of reaching the end line get used.
    EXPECT_EQ(0, nextLine(x));
    std::string s = take(x);
    deleteXout(x, 1);
    return s;
}

// The input goes through a file in a temporary tree. The script is put in single quotes for the
// shell, so it must not contain one itself.
std::string python(const std::string &script, const std::string &input) {
    BvTestSysroot root;
    std::string in = root.sub("/tmp/table");
    bvtest_write_file(in, input);
    int rc = -1;
    std::string out = bvtest_run("python3 -c '" + script + "' " + in, &rc);
    EXPECT_EQ(0, rc) << out;
    return out;
}

}  // namespace

TEST(qlnxml_segtable, EveryMemberOfSegmentsAndStripeSetsRoundTrips) {
    FullDevices full;
    int segments = 0, stripes = 0;
    for (PhysicalDev *d : full.all()) {
        SCOPED_TRACE(d->guid);
        std::string text = segmentText(d);
        // One line a segment and the end line, whatever the texts hold.
        EXPECT_EQ(size_t(d->segmentCount + 1), size_t(std::count(text.begin(), text.end(), '\n')));
        DynamicDiskSegmentList *list = readDynamicDiskSegmentList(text.data(), int(text.size()));
        ASSERT_NE(nullptr, list);
        ASSERT_EQ(d->segmentCount, list->count);
        // compareRec() answers an empty string for equal records, so a failure prints the
        // difference.
        for (int i = 0; i < list->count; ++i)
            EXPECT_EQ("", compareRec(recType<DynamicDiskSegment>(), d->segments[i], list->segments[i]));
        segments += list->count;
        freeDynamicDiskSegmentList(list);

        if (d->stripeSet == nullptr) continue;
        std::string st = stripeText(d);
        StripeSet *s = XMLReadStripeSet(st.data(), int(st.size()));
        ASSERT_NE(nullptr, s);
        EXPECT_EQ("", compareRec(recType<StripeSet>(), d->stripeSet, s));
        // Makes sure the nested members came through the parser, as a stripe set with none would
        // say little about them.
        EXPECT_LT(0, s->memberCount);
        ++stripes;
        freeStripeSet(s);
    }
    // Guards against an empty run: with no segments or stripe sets in the fixture, the loops would
    // pass without having compared a thing.
    EXPECT_LT(1, segments);
    EXPECT_LT(0, stripes);
}

TEST(qlnxml_segtable, EndLineAndLinesReadByIndependentReaders) {
    FullDevices full;
    PhysicalDev *d = full.all()[0];
    std::string text = segmentText(d);
    // zlib's CRC-32 and length of the text before the end line, and each line as an XML element.
    std::string out = python(
        "import re, sys, zlib, xml.etree.ElementTree as ET\n"
        "t = open(sys.argv[1], \"rb\").read()\n"
        "body, end = t[:t.rindex(b\"\\n\", 0, len(t) - 1) + 1], t[t.rindex(b\"\\n\", 0, len(t) - 1) + 1:]\n"
        "m = re.fullmatch(rb\"<SegmentTableEnd length=\\\"(\\d+)\\\" crc32=\\\"([0-9a-f]{8})\\\"/>\\n\", "
        "end)\n"
        "print(int(m.group(1)) == len(body), int(m.group(2), 16) == zlib.crc32(body))\n"
        "print(\" \".join(ET.fromstring(l).tag for l in body.decode(\"utf-8\").splitlines()))\n",
        text);
    std::string tags;
    // Builds the tags as the script prints them, one for each segment with a space between.
    for (int i = 0; i < d->segmentCount; ++i) tags += std::string(i ? " " : "") + "DynamicDiskSegment";
    EXPECT_EQ("True True\n" + tags + "\n", out);
}

TEST(qlnxml_segtable, TextsThatAreNotAWholeTableParseToNull) {
    FullDevices full;
    std::vector<PhysicalDev *> devs = full.all();
    std::string good = segmentText(devs[0]);
    // Searching from size - 2 skips the line end that closes the text and finds the one before the
    // end line.
    size_t end = good.rfind('\n', good.size() - 2) + 1;  // start of the end line
    std::string other = segmentText(devs[1]);
    // Shows that the unchanged table parses, so the nulls below come from the changes and not from
    // the fixture.
    DynamicDiskSegmentList *whole = readDynamicDiskSegmentList(good.data(), int(good.size()));
    ASSERT_NE(nullptr, whole);
    freeDynamicDiskSegmentList(whole);
    struct Row {
        const char *what;
        std::function<std::string()> text;
        int length;  // -1: the text's own
    } rows[] = {
        {"a byte of the text changed",
         [&] {
             std::string s = good;
             // Byte 10 lies in the tag name <DynamicDiskSegment and turns its s into r. The length
             // still fits, so it is the CRC that no longer matches.
             s[10] ^= 1;
             return s;
         },
         -1},
        {"the end line's length off by one",
         [&] {
             // Keeps the table and its CRC and changes only the number: the end line claims end +
             // 1 bytes for a text of end bytes.
             std::string s = good.substr(0, end);
             s += "<SegmentTableEnd length=\"" + std::to_string(end + 1) +
                  good.substr(good.find("\" crc32", end));
             return s;
         },
         -1},
        {"the end line's CRC changed",
         [&] {
             std::string s = good;
             // The 7 is the length of crc32=" and leads to the first digit. It is swapped for
             // another valid digit, so the line stays well formed and only the CRC comparison can
             // refuse it.
             size_t c = s.find("crc32=\"", end) + 7;
             s[c] = s[c] == '0' ? '1' : '0';
             return s;
         },
         -1},
        {"bytes after the end line", [&] { return good + "x"; }, -1},
        {"a line after the end line", [&] { return good + good.substr(0, end); }, -1},
        {"the end line alone of another table",
         [&] { return good.substr(0, end) + other.substr(other.rfind('\n', other.size() - 2) + 1); }, -1},
        {"cut short by the length given", [&] { return good; }, int(good.size()) - 1},
        {"cut inside the end line", [&] { return good.substr(0, good.size() - 5) + "\n"; }, -1},
        {"no end line", [&] { return good.substr(0, end); }, -1},
        {"the end line without its line end", [&] { return good.substr(0, good.size() - 1); }, -1},
        {"the end line's length with a leading zero",
         [&] {
             std::string s = good;
             // The 8 is the length of length=" and puts the zero ahead of the number. Its value is
             // unchanged; only the comparison with the rebuilt line sees the difference.
             s.insert(s.find("length=\"", end) + 8, "0");
             return s;
         },
         -1},
        {"empty", [] { return std::string(); }, -1},
        {"a first half of one table and a second half of another",
         [&] { return good.substr(0, good.size() / 2) + other.substr(good.size() / 2); }, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string t = r.text();
        // A row with its own length passes the full text but a shorter count. One byte less makes
        // the last byte the > of the end line, no longer a line end.
        int len = r.length < 0 ? int(t.size()) : r.length;
        EXPECT_EQ(nullptr, readDynamicDiskSegmentList(t.data(), len));
        EXPECT_EQ(nullptr, XMLReadStripeSet(t.data(), len));
    }
    EXPECT_EQ(nullptr, readDynamicDiskSegmentList(nullptr, 10));

    // Whole tables of the other kind, or of two stripe sets, are no answer either.
    std::string st = stripeText(devs[0]);
    // Here the end line is valid, so the refusal has to come from the record reader, which meets
    // the wrong element.
    EXPECT_EQ(nullptr, readDynamicDiskSegmentList(st.data(), int(st.size())));
    EXPECT_EQ(nullptr, XMLReadStripeSet(good.data(), int(good.size())));
    Xout *x = newXout(0);
    ASSERT_EQ(0, printStripeSetEx(x, devs[0]->stripeSet, devs[0]));
    ASSERT_EQ(0, printStripeSetEx(x, devs[0]->stripeSet, devs[0]));
    std::string two = take(x);
    deleteXout(x, 0);
    // The end line is taken off the count, leaving the two stripe sets. Both prints succeed; it is
    // the reader that insists on exactly one.
    EXPECT_EQ(2, std::count(two.begin(), two.end(), '\n') - 1);
    EXPECT_EQ(nullptr, XMLReadStripeSet(two.data(), int(two.size())));
}

TEST(qlnxml_segtable, BufferEdgesAndRefusedSegments) {
    // Without segment lines the buffer holds its bytes as they are; an empty table parses to none.
    Xout *x = newXout(0);
    // nextLine() alone does not count as a record line, so the copy below gets no end line.
    EXPECT_EQ(0, nextLine(x));
    EXPECT_EQ("\n", take(x));
    deleteXout(x, 0);
    // The CRC-32 of no bytes is 0, so this is a complete table with nothing in it: a list with
    // count 0, not null.
    std::string empty = "<SegmentTableEnd length=\"0\" crc32=\"00000000\"/>\n";
    DynamicDiskSegmentList *l = readDynamicDiskSegmentList(empty.data(), int(empty.size()));
    ASSERT_NE(nullptr, l);
    EXPECT_EQ(0, l->count);
    freeDynamicDiskSegmentList(l);

    // A segment that would not read back (a GUID over its 36 characters) leaves the buffer as it was.
    DynamicDiskSegment seg{};
    // Four groups of ten digits and three hyphens make 43 characters. It is a heap copy because it
    // is cut in place further down.
    seg.guid = strdup("0123456789-0123456789-0123456789-0123456789");
    seg.firstSector = 5;
    x = newXout(0);
    EXPECT_EQ(-EINVAL, printDynamicDiskSegmentEx(x, &seg, nullptr));
    EXPECT_EQ("", take(x));
    // Cuts the GUID to 36 characters, three groups with their hyphens and 012, and the same
    // segment is now accepted.
    seg.guid[36] = '\0';
    EXPECT_EQ(0, printDynamicDiskSegmentEx(x, &seg, nullptr));
    // Both null cases return before the buffer is touched, so the text read below still holds just
    // the one segment.
    EXPECT_EQ(-EINVAL, printDynamicDiskSegmentEx(x, nullptr, nullptr));
    EXPECT_EQ(-EINVAL, printDynamicDiskSegmentEx(nullptr, &seg, nullptr));
    std::string one = take(x);
    // Position 0 shows that the refused attempts left nothing in front. The zero members are
    // written out too, not dropped.
    EXPECT_EQ(0u, one.find("<DynamicDiskSegment guid=\"0123456789-0123456789-0123456789-012\" type=\"0\" "
                           "firstSector=\"5\" lastSector=\"0\""))
        << one;
    deleteXout(x, 0);
    emptyDynamicDiskSegment(&seg);
}

TEST(qlnxml_segtable, SortSegmentsByFirstSector) {
    PhysicalDev d{};
    int firsts[] = {300, 0, 100, 0, 200};
    d.segmentCount = 6;
    d.segments = reinterpret_cast<DynamicDiskSegment **>(allocPtrArray(64));
    for (int i = 0; i < 5; ++i) {
        // The added (i >= 2) moves the last three up by one: 0, 1, 2, 3, 4 go to entries 0, 1, 3,
        // 4, 5.
        d.segments[i + (i >= 2)] = static_cast<DynamicDiskSegment *>(calloc(1, sizeof(DynamicDiskSegment)));
        d.segments[i + (i >= 2)]->firstSector = firsts[i];
        // Remembers the order of creation, so the two segments starting at 0 can be told apart
        // after sorting.
        d.segments[i + (i >= 2)]->seqNo = i;
    }
    // Entry 2 is a hole.
    EXPECT_EQ(0, sort_segments(&d));
    std::string order;
    for (int i = 0; i < 6; ++i)
        order += d.segments[i] ? std::to_string(d.segments[i]->firstSector) + "/" +
                                     std::to_string(d.segments[i]->seqNo) + " "
                               : "null ";
    // The equal ones keep their order, 1 before 3, and the hole moves from entry 2 to the end.
    EXPECT_EQ("0/1 0/3 100/2 200/4 300/0 null ", order);
    EXPECT_EQ(-1, sort_segments(nullptr));
    emptyPhysicalDev(&d);
}

TEST(qlnxml_segtable, HeaderSections) {
    // Puts the given attributes behind a fixed version and size, so a row below can change one
    // detail of an otherwise complete header.
    auto header = [](const std::string &part, const std::string &dev) {
        std::string t =
            "<BrevanPartition version=\"3.0\" size=\"0\" " + part + "/>\n<PhysicalDev " + dev + "/>\n";
        // The padding supplies the NUL that ends the text. Even the row with an owner of 256
        // characters stays below 511 bytes, so it is refused for the owner and not for a missing
        // NUL.
        t.resize(512, '\0');
        return t;
    };
    // The owner must stay first and at this length: rows below drop it with substr(14), which is
    // owner="hostA" and the space after it.
    const std::string kPart =
        "owner=\"hostA\" signature=\"BrEvAnDyNaMiCdIsK\" dataStartAtSectorNo=\"14336\" "
        "logvol=\"0\" category=\"virtualized\"";
    // Mixed case on purpose: the GUID is expected back exactly as written.
    const std::string kDev = "guid=\"6A0B1C2D-3e4f-5061-7283-940a1b2c3d4e\" Comment=\"\" WorldWideID=\"\"";
    // The temporary string lives until the call returns. That is long enough, because the section
    // holds its own copies.
    BVPhysicalSection *s = readBVPhysicalSection(header(kPart, kDev).data(), 512);
    ASSERT_NE(nullptr, s);
    EXPECT_STREQ("hostA", s->owner);
    EXPECT_EQ(14336u, s->dataStartAtSectorNo);
    EXPECT_EQ(nullptr, s->checksum);
    // The category here is another text than category 6's, and every other text reads as 1.
    EXPECT_EQ(1, s->category);
    EXPECT_STREQ("6A0B1C2D-3e4f-5061-7283-940a1b2c3d4e", s->guid);
    EXPECT_STREQ("0", s->logvol);
    freeBVPhysicalSection(s);

    // The largest values allowed: 32 characters in checksum and logvol, and a data start of 2^32 -
    // 1. The rows below go one past each.
    s = readBVPhysicalSection(
        header("qguid=\"00000000-0000-4000-8000-000000000001\" owner=\"b\" checksum=\"" +
                   std::string(32, 'c') + "\" signature=\"x\" dataStartAtSectorNo=\"4294967295\" logvol=\"" +
                   std::string(32, '9') + "\" category=\"" + categoryString(6) + "\"",
               kDev)
            .data(),
        512);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(std::string(32, 'c'), s->checksum);
    EXPECT_EQ(4294967295u, s->dataStartAtSectorNo);
    EXPECT_EQ(6, s->category);
    freeBVPhysicalSection(s);

    // Nothing but the data start and the GUID is required.
    s = readBVPhysicalSection(
        header("dataStartAtSectorNo=\"1\"", "guid=\"6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e\"").data(), 512);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(nullptr, s->owner);
    EXPECT_EQ(nullptr, s->logvol);
    EXPECT_EQ(1, s->category);
    freeBVPhysicalSection(s);

    struct Row {
        const char *what;
        std::string text;
    } rows[] = {
        {"not XML", "BrevanPartition version=3.0 owner=hostA\n"},
        {"no GUID", header(kPart, "Comment=\"\"")},
        {"a GUID not in UUID form", header(kPart, "guid=\"6a0b1c2d3e4f50617283940a1b2c3d4e\"")},
        {"no data start", header("owner=\"a\"", kDev)},
        {"a data start that is not decimal", header("dataStartAtSectorNo=\"0x10\"", kDev)},
        {"a data start above 2^32 - 1", header("dataStartAtSectorNo=\"4294967296\"", kDev)},
        {"an owner of 256 characters",
         header("owner=\"" + std::string(256, 'o') + "\" dataStartAtSectorNo=\"1\"", kDev)},
        {"a checksum of 33",
         header("checksum=\"" + std::string(33, 'c') + "\" dataStartAtSectorNo=\"1\"", kDev)},
        {"a logvol of 33", header("logvol=\"" + std::string(33, '1') + "\" dataStartAtSectorNo=\"1\"", kDev)},
        {"an escaped quote in a value", header("owner=\"a&quot;b\" " + kPart.substr(14), kDev)},
        {"a searched name inside a value", header("owner=\"a guid=b\" " + kPart.substr(14), kDev)},
        {"the GUID in the first element",
         header(kPart + " guid=\"6a0b1c2d-3e4f-5061-7283-940a1b2c3d4e\"", kDev)},
        {"the owner in the second element", header(kPart, kDev + " owner=\"x\"")},
        {"the elements the other way round",
         [&] {
             // Built without header(), which fixes the order; both elements are valid in
             // themselves and only their places are swapped.
             std::string t = "<PhysicalDev " + kDev + "/>\n<BrevanPartition " + kPart + "/>\n";
             t.resize(512, '\0');
             return t;
         }()},
        {"a third element",
         [&] {
             std::string t = header(kPart, kDev);
             // Goes in at the first NUL, directly behind the second element, so it is part of the
             // text that gets parsed.
             t.insert(t.find('\0'), "<x/>");
             return t;
         }()},
        {"text beside the elements",
         [&] {
             std::string t = header(kPart, kDev);
             t.insert(t.find('\0'), "x");
             return t;
         }()},
        {"a duplicate attribute", header(kPart + " owner=\"b\"", kDev)},
        {"a document type declaration",
         [&] {
             std::string t = "<!DOCTYPE x>" + header(kPart, kDev);
             // Cuts back the 12 bytes the declaration added; they come off the padding at the end,
             // so the header text stays whole.
             t.resize(512, '\0');
             return t;
         }()},
        {"no NUL in 511 bytes", std::string(512, ' ')},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string t = r.text;
        // The reader is told 512 bytes whatever the row holds, so a shorter text such as the first
        // row must be padded to that size.
        t.resize(std::max<size_t>(t.size(), 512), '\0');
        EXPECT_EQ(nullptr, readBVPhysicalSection(t.data(), 512));
    }
    EXPECT_EQ(nullptr, readBVPhysicalSection(nullptr, 512));
}
