// Copies, the configuration check, the record helpers, and the settings and paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml_fixture.h"
#include "qlnxml_internal.h"
#include "qxutil.h"

using namespace qlnxml;
using namespace qlnxml_test;

namespace {

// Gathers the device records a configuration reaches through its nine device lists and the
// repository pointer. It walks each list to its capacity instead of its count, so a device behind
// a hole is found as well.
std::unordered_set<const void *> devicesOf(const Tessel *t) {
    std::unordered_set<const void *> all;
    for (VirtualDev **list : {t->systemResources, t->virtualDevs, t->nasDevs, t->replicaDevs, t->snapshotDevs,
                              t->cacheDevs, t->emberfieldDevs, t->tapeDevs, t->bmrDevs})
        for (int i = 0; list && i < ptrArrayCapacity(reinterpret_cast<void **>(list)); ++i)
            if (list[i]) all.insert(list[i]);
    // The repository can be a record of its own or one that a list already holds; the set keeps a
    // listed one once.
    if (t->tleRepository) all.insert(t->tleRepository);
    return all;
}

// Serialises the original before and after the copy is changed: equal bytes show that no change to
// the copy reached it. The two rounds cover a repository that only tleRepository holds and one
// that is also virtualDevs[0].
TEST(qlnxml_Clone, MutatedCopyLeavesItsOriginalAndPointsIntoItself) {
    BvTestSysroot root;
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed ? "listed repository" : "own repository");
        auto *t = static_cast<Tessel *>(fullDocument(FileKind::Tessel, listed));
        // Without a lookup set in the source, the check below that the copy's lookup is null would
        // prove nothing.
        ASSERT_NE(t->lastVDevLookup, nullptr);
        std::string before, why;
        ASSERT_TRUE(writeDocument(FileKind::Tessel, t, &before, &why)) << why;
        Tessel *c = cloneTessel(t);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(compareRec(recType<Tessel>(), t, c), "");
        // compareRec skips Runtime members, so the equality above says nothing about this pointer
        // and it needs its own check.
        EXPECT_EQ(c->lastVDevLookup, nullptr);
        EXPECT_EQ(c->tleRepository == c->virtualDevs[0], listed);
        std::unordered_set<const void *> mine = devicesOf(c), theirs = devicesOf(t);
        int refs = 0;
        for (const void *p : mine) {
            const auto *v = static_cast<const VirtualDev *>(p);
            EXPECT_EQ(theirs.count(p), 0u);
            // phantomParent is a shared marker that no list holds, so a copy keeps pointing to it
            // and it can't be looked up among the copy's devices.
            if (v->parent && v->parent != &phantomParent) {
                EXPECT_TRUE(mine.count(v->parent));
                ++refs;
            }
            if (v->snapshotGroup) {
                EXPECT_EQ(v->snapshotGroup, c->snapshotGroups[0]);
                ++refs;
            }
        }
        // Makes sure the loop met at least one parent or group reference; otherwise its checks
        // could pass without having run.
        EXPECT_GT(refs, 0);
        // Change the copy at every depth: texts, numbers, lists, sub-records, references.
        free(c->name);
        // The record owns its texts: the old one is freed here, and the new one must come from the
        // heap because freeTessel releases it later.
        c->name = strdup("changed");
        c->port = 1;
        VirtualDev *v = c->virtualDevs[0];
        free(v->dataSets[0]->sections[0]->guid);
        v->dataSets[0]->sections[0]->guid = strdup("other");
        v->dataSets[0]->sections[0]->lastSector = 7;
        // Emptying frees what the record owns but not the record itself, hence the separate free.
        // The pointer is then cleared so that freeTessel doesn't free it a second time.
        emptyTapeProperties(v->tapeProperties);
        free(v->tapeProperties);
        v->tapeProperties = nullptr;
        // A parent is a reference and not owned, so it is replaced without freeing the old target.
        v->parent = &phantomParent;
        emptyInfoItem(c->tesselInfo.items[0]);
        c->sanClients[0]->fcOptions[2] = 99;
        free(c->sanClients[0]->initiatorWwpns[0]);
        c->sanClients[0]->initiatorWwpns[0] = strdup("*");
        std::string after;
        ASSERT_TRUE(writeDocument(FileKind::Tessel, t, &after, &why)) << why;
        EXPECT_EQ(after, before);
        EXPECT_NE(compareRec(recType<Tessel>(), t, c), "");
        freeTessel(c);
        freeTessel(t);  // under the address sanitizer: nothing leaks, nothing is freed twice
    }
    EXPECT_EQ(cloneTessel(nullptr), nullptr);
}

// When a device is copied alone, its parent lies outside the copy, so the reference keeps its
// target, while owned parts such as dataSets are duplicated.
TEST(qlnxml_Clone, OneRecordCopiedAloneKeepsItsReferences) {
    auto *t = static_cast<Tessel *>(fullDocument(FileKind::Tessel));
    VirtualDev *src = t->virtualDevs[1];
    VirtualDev *copy = cloneRecord(src);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(compareRec(recType<VirtualDev>(), src, copy), "");
    EXPECT_EQ(copy->parent, src->parent);
    EXPECT_NE(copy->dataSets, src->dataSets);
    // Must release only what the copy owns: the parent it shares still belongs to t and is freed
    // with it at the end. Every byte must then be zero, references and counts included.
    emptyVirtualDev(copy);
    for (size_t i = 0; i < sizeof *copy; ++i)
        ASSERT_EQ(reinterpret_cast<const char *>(copy)[i], 0) << "emptied";
    free(copy);
    freeTessel(t);
}

TEST(qlnxml_Check, ValidateTesselCompactsCountsAndRaisesTheNextIds) {
    BvTestSysroot root;
    set_tlog_level(1);
    std::string doc =
        "<Tessel name=\"srv\" nextVirtualDevId=\"3\" nextClientId=\"2\">"
        "<VirtualDevs><VirtualDev id=\"1\" type=\"1\"/><VirtualDev id=\"7\" type=\"16\"/>"
        "<VirtualDev id=\"1000005\" type=\"9\"/></VirtualDevs>"
        "<TapeDevs><VirtualDev id=\"8\" type=\"16\"/></TapeDevs>"
        "<SANClient name=\"a\" id=\"4\"/></Tessel>";
    Tessel *t = readBufTessel(doc.data(), long(doc.size()));
    ASSERT_NE(t, nullptr) << lastRefusal();
    // A patch made holes, a duplicate VID and a stale lookup.
    VirtualDev *tape = t->tapeDevs[0];
    // Makes room for a second slot, then moves the only tape there and leaves slot 0 empty, with a
    // count of 2 that covers the hole.
    t->tapeDevs =
        reinterpret_cast<VirtualDev **>(reallocPtrArray(reinterpret_cast<void **>(t->tapeDevs), 1, 64));
    t->tapeDevs[1] = tape;
    t->tapeDevs[0] = nullptr;
    t->tapeDevCount = 2;
    // Zero-filled, so it owns nothing yet, and on the heap, because t takes it over and frees it.
    // Type 2 is a NAS type and fits nasDevs, so the twin adds only the duplicate id to the
    // problems.
    VirtualDev *twin = static_cast<VirtualDev *>(calloc(1, sizeof(VirtualDev)));
    twin->id = 1;
    twin->type = 2;
    t->nasDevs = reinterpret_cast<VirtualDev **>(allocPtrArray(64));
    t->nasDevs[0] = twin;
    t->nasDevCount = 1;
    // A device that is in none of the lists, standing in for a lookup left behind by a removed
    // record.
    VirtualDev gone{};
    t->lastVDevLookup = &gone;
    // Problems: VID 1 twice, types 16 and 9 in virtualDevs, nextVirtualDevId 3 and nextClientId 2 low.
    EXPECT_EQ(validateTessel(t), 5);
    EXPECT_EQ(t->tapeDevCount, 1);
    EXPECT_EQ(t->tapeDevs[0], tape);
    EXPECT_EQ(t->lastVDevLookup, nullptr);
    // The highest id counted is 8, the tape's, so the next is 9; for clients the highest is 4,
    // which gives 5.
    EXPECT_EQ(t->nextVirtualDevId, 9);  // the resource VID 1000005 is not counted
    EXPECT_EQ(t->nextClientId, 5);
    std::string trace = bvtest_read_file(tlog_path());
    EXPECT_NE(trace.find("virtual device id 1 is used twice"), std::string::npos);
    EXPECT_NE(trace.find("virtual device 7 of type 16 does not belong in virtualDevs"), std::string::npos);
    // A lookup that points to a device still in the configuration must survive the check. The two
    // next ids were corrected by the first call, so 5 problems become 3.
    t->lastVDevLookup = tape;
    EXPECT_EQ(validateTessel(t), 3);  // the duplicate and the two misplaced devices stay
    EXPECT_EQ(t->lastVDevLookup, tape);
    set_tlog_level(0);
    freeTessel(t);
}

TEST(qlnxml_Records, DataSetsAliasesAndDiskLabelPart) {
    auto *t = static_cast<Tessel *>(fullDocument(FileKind::Tessel));
    VirtualDev *v = t->virtualDevs[0];
    ASSERT_NE(v->dataSets[0], nullptr);
    // The kinds are set against the order of the array, 2 before 1, so the getters pass only if
    // they choose by kind and not by position.
    v->dataSets[0]->kind = 2;
    v->dataSets[1]->kind = 1;
    EXPECT_EQ(getPrimaryDataSet(v), v->dataSets[1]);
    EXPECT_EQ(getMirrorDataSet(v), v->dataSets[0]);
    v->dataSets[0]->kind = 3;
    EXPECT_EQ(getMirrorDataSet(v), nullptr);
    EXPECT_EQ(getPrimaryDataSet(nullptr), nullptr);
    PhysicalDev *p = t->physicalResource.devSection.devices[0];
    // Kept to compare the pointer itself at the end: the text must be left alone, not freed and
    // made again.
    char *guid = p->guid;
    ASSERT_GT(p->aliasCount, 0);
    emptySCSIAliasing(p);
    EXPECT_EQ(p->aliasCount, 0);
    EXPECT_EQ(p->aliases, nullptr);
    ASSERT_NE(p->stripeSet, nullptr);
    emptyBrevanPartition(p);
    EXPECT_EQ(p->segmentCount, 0);
    EXPECT_EQ(p->segments, nullptr);
    EXPECT_EQ(p->stripeSet, nullptr);
    EXPECT_EQ(p->guid, guid);  // the rest of the device stays
    freeTessel(t);
}

// Four threads read the same file 25 times each and compare their own result with t, which nobody
// changes while they run.
TEST(qlnxml_Threads, ReadersOnSeveralThreadsSeeTheSameConfiguration) {
    BvTestSysroot root;
    std::string path = root.sub("/brevan.conf");
    auto *t = static_cast<Tessel *>(fullDocument(FileKind::Tessel));
    ASSERT_EQ(writeTessel(path.c_str(), t), 0);
    std::vector<std::thread> readers;
    std::vector<int> equal(4, 0);
    for (int r = 0; r < 4; ++r)
        readers.emplace_back([&, r] {
            for (int i = 0; i < 25; ++i) {
                Tessel *back = readTessel(path.c_str());
                // Each thread adds only to its own element, so the counters need no lock. A failed
                // read counts as unequal and shows up in the totals checked after the join.
                equal[size_t(r)] += back && compareRec(recType<Tessel>(), t, back).empty();
                freeTessel(back);
            }
        });
    for (std::thread &th : readers) th.join();
    for (int n : equal) EXPECT_EQ(n, 25);
    freeTessel(t);
}

class qlnxml_Paths : public ::testing::Test {
  protected:
    void SetUp() override {
        // A BVHOME inherited from the environment would replace the default home below the test's
        // system root, which the expected paths are built on.
        unsetenv("BVHOME");
        char n[256];
        ASSERT_EQ(getNodeName(n, sizeof n), 0);
        node_ = n;
        home_ = root_.sub("/usr/local/brevan");
    }
    void TearDown() override { unsetenv("BVHOME"); }
    BvTestSysroot root_;
    std::string node_, home_;
};

TEST_F(qlnxml_Paths, SettingsAndPathsBelowTheProductHome) {
    char b[512];
    EXPECT_EQ(std::string(XML_BREVAN_HOME_DIR()), home_);
    EXPECT_EQ(std::string(XML_BREVAN_HOME_DIR(b)), home_);
    EXPECT_EQ(std::string(XML_BREVAN_SUBDIR("etc", b)), home_ + "/etc");
    EXPECT_EQ(std::string(XML_BREVAN_SUBDIR_FILE("util", "lsiutil", b)), home_ + "/util/lsiutil");
    // The slash that ends the subdirectory is not doubled in the result.
    EXPECT_EQ(std::string(XML_BREVAN_SUBDIR_FILE("etc/x/", "f", b)), home_ + "/etc/x/f");
    EXPECT_EQ(std::string(XML_BREVAN_FNAME_EXT(".conf", b)), "brevan.conf");
    EXPECT_EQ(std::string(XML_BREVAN_FNAME_EXT(".dat", b, 64)), "brevan.dat");
    EXPECT_EQ(XML_BREVAN_FNAME_EXT("/../x", b), nullptr);
    // A null address means this node, so the answer equals the one by host name below.
    ASSERT_NE(XMLGetConfPathByIP(0, b), 0);
    EXPECT_EQ(std::string(b), home_ + "/etc/" + node_);
    ASSERT_NE(XMLGetConfPathByHost(b), 0);
    EXPECT_EQ(std::string(b), home_ + "/etc/" + node_);
    ASSERT_NE(XMLGetConfFilename(b), 0);
    EXPECT_EQ(std::string(b), home_ + "/etc/" + node_ + "/brevan.conf");
    // A failed lookup also empties the buffer, which held the previous path until here.
    EXPECT_EQ(XMLGetConfPathByIP("192.0.2.1", b), 0);
    EXPECT_EQ(b[0], '\0');

    // A null env leaves the variable unset; a null want expects the default placed below the
    // system root, as for the two path settings.
    const struct {
        const char *name, *dflt, *env, *want;
    } settings[] = {
        {"BVINQUIRY", "QUELAN  BREVAN DISK     v1.0", nullptr, "QUELAN  BREVAN DISK     v1.0"},
        {"BVINQUIRY", "QUELAN  BREVAN DISK     v1.0", "OTHER", "OTHER"},
        {"BVRESETSP", "0", "", "0"},                     // set but empty: the default
        {"BVPRODDIR", "/opt/brevan", nullptr, nullptr},  // a fixed path: below the system root
        {"BVHOME", "/usr/local/brevan", nullptr, nullptr},
    };
    for (const auto &s : settings) {
        SCOPED_TRACE(s.name);
        if (s.env)
            setenv(s.name, s.env, 1);
        else
            unsetenv(s.name);
        char v[256];
        ASSERT_NE(XMLGetEnv(s.name, v, s.dflt), nullptr);
        EXPECT_EQ(std::string(v), s.want ? s.want : root_.sub(s.dflt));
        unsetenv(s.name);
    }
    // The home directory drops the trailing slashes, while XMLGetEnv returns the variable as it
    // was set. Neither puts a value from the environment below the system root.
    setenv("BVHOME", "/srv/product//", 1);
    EXPECT_EQ(std::string(XML_BREVAN_HOME_DIR()), "/srv/product");
    char v[256];
    EXPECT_EQ(std::string(XMLGetEnv("BVHOME", v, "/usr/local/brevan")), "/srv/product//");
}

TEST_F(qlnxml_Paths, FilesOfAConfigurationByItsNameAndAnswersThatDoNotFit) {
    char b[512];
    Tessel t{};
    // The literal is never freed: t lives on the stack and is not passed to freeTessel.
    t.name = const_cast<char *>("partner");
    ASSERT_NE(XMLGetConfFilenameByTessel(&t, b), 0);
    EXPECT_EQ(std::string(b), home_ + "/etc/partner/brevan.conf");
    ASSERT_NE(XMLGetDynamicFilenameByTessel(&t, b), 0);
    EXPECT_EQ(std::string(b), home_ + "/etc/partner/brevan.dat");
    // The name becomes a directory below etc, so an empty name, a slash, a lone dot or two dots in
    // a row are refused.
    for (const char *bad : {"", "a/b", "..", "x..y", "."}) {
        SCOPED_TRACE(bad);
        t.name = const_cast<char *>(bad);
        strcpy(b, "stale");
        EXPECT_EQ(XMLGetDynamicFilenameByTessel(&t, b), 0);
        EXPECT_EQ(b[0], '\0');
    }
    t.name = nullptr;
    EXPECT_EQ(XMLGetConfFilenameByTessel(&t, b), 0);
    EXPECT_EQ(XMLGetConfFilenameByTessel(nullptr, b), 0);
    // Nothing is cut: an answer one byte too long leaves the buffer empty.
    std::string dir = home_ + "/etc/" + node_;
    char small[512];
    // The size must include the terminating zero: a buffer of exactly the path's length fails, and
    // one byte more is enough.
    EXPECT_EQ(XMLGetConfPathByIP(0, small, dir.size()), 0);
    EXPECT_EQ(small[0], '\0');
    EXPECT_NE(XMLGetConfPathByIP(0, small, dir.size() + 1), 0);
    EXPECT_EQ(XML_BREVAN_HOME_DIR(small, home_.size()), nullptr);
    EXPECT_EQ(small[0], '\0');
    // "brevan.conf" has 11 characters and so needs 12 bytes.
    EXPECT_EQ(XML_BREVAN_FNAME_EXT(".conf", small, 11), nullptr);
    EXPECT_EQ(XMLGetEnv("BVINQUIRY", small, "QUELAN  BREVAN DISK     v1.0", 10), nullptr);
    EXPECT_EQ(small[0], '\0');
}

}  // namespace
