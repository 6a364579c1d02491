// Every record and member is written, read back equal and written again byte for byte, in all four
// file kinds; the written files pass the committed schemas, which are the tables' own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "bv_sysroot.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml_fixture.h"
#include "qlnxml_internal.h"
#include "qxutil.h"

using namespace qlnxml;
using namespace qlnxml_test;

namespace {

// The helpers pass documents as void pointers so that one test body serves all four kinds. The
// kind must always travel with the pointer, because it alone tells which root record lies behind
// it.
class qlnxml_RoundTrip : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = root_.sub("/cfg");
        ASSERT_EQ(bv_mkdirs(dir_), 0);
    }
    // The last kind leaves the switch and is read after it, so every path returns a value and no
    // default hides a kind that is not handled.
    void *readKind(FileKind kind, const std::string &path) {
        switch (kind) {
            case FileKind::Tessel:
                return readTessel(path.c_str());
            case FileKind::Dynamic:
                return readDynamicInfo(path.c_str());
            case FileKind::NASConfig:
                return ReadNASConfig(path.c_str());
            case FileKind::WindowsClientList:
                break;
        }
        return ReadWindowsClientList(path.c_str());
    }
    // The document must be the root record of the given kind, since the casts are not checked.
    int writeKind(FileKind kind, const void *doc, const std::string &path) {
        switch (kind) {
            case FileKind::Tessel:
                return writeTessel(path.c_str(), static_cast<const Tessel *>(doc));
            case FileKind::Dynamic:
                return writeDynamicInfo(path.c_str(), static_cast<const DynamicInfo *>(doc));
            default:
                return writeDocumentFile(kind, doc, "test", path.c_str());  // the system never writes these
        }
    }
    // Writes, reads, compares, writes again; answers the first file's text.
    std::string roundTrip(FileKind kind, void *doc, const std::string &name) {
        // The first file remains on disk after the call, and the repository test reads it again
        // under its .1 name.
        std::string a = dir_ + "/" + name + ".1", b = dir_ + "/" + name + ".2";
        EXPECT_EQ(writeKind(kind, doc, a), 0);
        void *back = readKind(kind, a);
        EXPECT_NE(back, nullptr) << lastRefusal();
        // The later steps need the document that was read, so a failed read ends here with an
        // empty text. The caller still owns doc in either case.
        if (back == nullptr) return "";
        // An empty answer means the two records are equal. This is checked apart from the byte
        // comparison below, because a member lost by the writer would be missing from both files
        // alike.
        EXPECT_EQ(compareRec(rootType(kind), doc, back), "");
        EXPECT_EQ(writeKind(kind, back, b), 0);
        std::string first = bvtest_read_file(a);
        EXPECT_EQ(first, bvtest_read_file(b));
        EXPECT_EQ(shell("xmllint --noout --schema " + schemaPath(kind) + " " + a + " 2>/dev/null"), 0)
            << name;
        freeDoc(kind, back);
        return first;
    }
    BvTestSysroot root_;
    std::string dir_;
};

// Each kind starts from a filled document, so a member that does not survive the trip appears as a
// difference in roundTrip.
TEST_F(qlnxml_RoundTrip, EveryRecordAndMemberOfEachFileKind) {
    for (FileKind kind :
         {FileKind::Tessel, FileKind::Dynamic, FileKind::NASConfig, FileKind::WindowsClientList}) {
        SCOPED_TRACE(fileKindName(kind));
        void *doc = fullDocument(kind);
        std::string text = roundTrip(kind, doc, fileKindName(kind));
        freeDoc(kind, doc);
        if (kind == FileKind::Tessel) {
            // Texts that XML can carry stay plain, escaped; the others take the hexadecimal form.
            EXPECT_NE(text.find("&quot; apostrophe ' less &lt; greater &gt; amp &amp; done"),
                      std::string::npos);
            // XML turns a raw newline or tab inside an attribute value into a space, so they have
            // to be written as character references to come back unchanged.
            EXPECT_NE(text.find("line&#10;feed&#9;tab&#13;return"), std::string::npos);
            // XML 1.0 cannot carry the byte 0x01 even as a reference, which is why this text is in
            // hexadecimal.
            EXPECT_NE(text.find(".hex=\"636f6e74726f6c20"), std::string::npos);  // "control \x01 ..."
            EXPECT_NE(text.find("=\"\""), std::string::npos);                    // an empty text
            // The lookup member is run-time state and must not reach the file.
            EXPECT_EQ(text.find("lastVDevLookup"), std::string::npos);
        }
    }
}

TEST_F(qlnxml_RoundTrip, DynamicCacheHoldsTheSameBytes) {
    void *doc = fullDocument(FileKind::Dynamic);
    std::string path = dir_ + "/brevan.dat";
    // One call has to produce both the file and its .cache neighbour.
    ASSERT_EQ(cacheDynamicInfo(path.c_str(), static_cast<DynamicInfo *>(doc)), 0);
    EXPECT_EQ(bvtest_read_file(path), bvtest_read_file(path + ".cache"));
    // A file replaced by other means is copied over its cache.
    std::string other = "<DynamicInfo name=\"x\"/>\n";
    // Writes the main file alone, so the cache is out of date until the sync.
    bvtest_write_file(path, other);
    ASSERT_EQ(DIXMLSyncCache(path.c_str()), 0);
    EXPECT_EQ(bvtest_read_file(path + ".cache"), other);
    freeDoc(FileKind::Dynamic, doc);
}

TEST_F(qlnxml_RoundTrip, RepositoryIsARecordOrAReferenceToAListedDevice) {
    // The flag makes the repository either a device that is also in virtualDevs or a record of its
    // own. The first must be written as a bare vid reference and the second in full.
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed" : "own record");
        auto *doc = static_cast<Tessel *>(fullDocument(FileKind::Tessel, listed));
        std::string text = roundTrip(FileKind::Tessel, doc, listed ? "listed" : "owned");
        bool ref = text.find("<TLERepository vid=\"" + std::to_string(doc->virtualDevs[0]->id) + "\"/>") !=
                   std::string::npos;
        EXPECT_EQ(ref, listed);
        Tessel *back = readTessel((dir_ + (listed ? "/listed.1" : "/owned.1")).c_str());
        ASSERT_NE(back, nullptr);
        // For the listed case the pointers must be identical after reading. A second record with
        // equal values would not do.
        EXPECT_EQ(back->tleRepository == back->virtualDevs[0], listed);
        // References point into the document that was read.
        std::unordered_set<const VirtualDev *> devices{back->tleRepository};
        for (VirtualDev **list :
             {back->systemResources, back->virtualDevs, back->nasDevs, back->replicaDevs, back->snapshotDevs,
              back->cacheDevs, back->emberfieldDevs, back->tapeDevs, back->bmrDevs})
            for (int i = 0; list && i < ptrArrayCapacity(reinterpret_cast<void **>(list)); ++i)
                if (list[i]) devices.insert(list[i]);
        int parents = 0, groups = 0;
        for (const VirtualDev *v : devices) {
            // The address of phantomParent is a marker and not a device of this document, so it is
            // left out of the membership check.
            if (v->parent && v->parent != &phantomParent) {
                ++parents;
                EXPECT_TRUE(devices.count(v->parent)) << "device " << v->id;
            }
            if (v->snapshotGroup) {
                ++groups;
                EXPECT_EQ(v->snapshotGroup, back->snapshotGroups[0]);
            }
        }
        // Without these two counts the loop would also pass on a document that has no references
        // at all.
        EXPECT_GT(parents, 0);
        EXPECT_GT(groups, 0);
        EXPECT_EQ(back->lastVDevLookup, nullptr);
        freeTessel(back);
        freeTessel(doc);
    }
}

// A member left out of its table would be silently dropped by every reader and writer: the table's
// members must cover the record but for padding.
TEST(qlnxml_Tables, EveryMemberOfEveryRecordIsInItsTable) {
    // Run-time state that is deliberately never stored.
    const std::vector<std::pair<std::string, size_t>> unstored = {
        {"VirtualDev", offsetof(VirtualDev, changeState)}};
    // Each field becomes a span of bytes. The spans are sorted and walked, and any hole too large
    // to be padding is reported as a missing member.
    for (const RecType *t : allRecTypes()) {
        struct Span {
            size_t off, size, align;
        };
        std::vector<Span> spans;
        for (const Field &f : t->fields) {
            switch (f.kind) {
                case Kind::I8:
                case Kind::U8:
                    spans.push_back({f.off, 1, 1});
                    break;
                case Kind::I32:
                case Kind::U32:
                    spans.push_back({f.off, 4, 4});
                    break;
                case Kind::I64:
                case Kind::U64:
                    spans.push_back({f.off, 8, 8});
                    break;
                case Kind::IntArray:
                    // The room of an integer array counts elements, so ten of them cover 40 bytes.
                    spans.push_back({f.off, size_t(f.room) * 4, 4});
                    break;
                case Kind::Bytes:
                    spans.push_back({f.off, size_t(f.room), 1});
                    break;
                case Kind::Embed:
                    // The alignment is derived from the size. A record of 12 bytes cannot be
                    // aligned to 8 and takes 4, while one of 16 is given 8.
                    spans.push_back({f.off, f.type->size, size_t(f.type->size % 8 ? 4 : 8)});
                    break;
                case Kind::List:
                case Kind::TextList:
                    // A list takes two members, the pointer and a separate count, and they need
                    // not be neighbours.
                    spans.push_back({f.off, 8, 8});
                    spans.push_back({f.countOff, 4, 4});
                    break;
                default:
                    // The remaining kinds are taken as pointers of 8 bytes, so the test assumes a
                    // 64-bit platform.
                    spans.push_back({f.off, 8, 8});
                    break;
            }
        }
        for (auto &[name, off] : unstored)
            if (name == t->name) spans.push_back({off, 4, 4});
        // The table may list members in another order than memory, and the walk needs ascending
        // offsets.
        std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.off < b.off; });
        size_t end = 0;
        for (const Span &s : spans) {
            EXPECT_GE(s.off, end) << t->name << ": members overlap at " << s.off;
            // Padding is always smaller than the alignment of what follows it. After a span ending
            // at 4, an 8-byte member at 8 leaves 4, which passes, but a 4-byte member at 12 after
            // one ending at 8 also leaves 4 and fails. The min keeps the unsigned subtraction from
            // wrapping when spans overlap.
            EXPECT_LT(s.off - std::min(s.off, end), s.align)
                << t->name << ": a member at " << end << " is not in the table";
            end = std::max(end, s.off + s.size);
        }
        // Up to 7 bytes at the end are accepted as tail padding.
        EXPECT_LT(t->size - end, size_t(8))
            << t->name << ": a member after " << end << " is not in the table";
    }
}

// The comparison is byte for byte, so a change to the tables requires the schema files to be
// written anew.
TEST(qlnxml_Tables, CommittedSchemasAreTheTablesOwn) {
    for (FileKind kind :
         {FileKind::Tessel, FileKind::Dynamic, FileKind::NASConfig, FileKind::WindowsClientList})
        EXPECT_EQ(bvtest_read_file(schemaPath(kind)), schemaText(kind))
            << schemaPath(kind) << " differs: rewrite it with `confxml schema " << fileKindName(kind) << "`";
}

}  // namespace
