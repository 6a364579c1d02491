// Device-class masks and the iterators: which devices each mask the callers pass selects, in which
// order, and the selectors of the other iterators.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"

using qlnxml_test::parseTessel;

namespace {

// The device types that have a class. The numbers left out, such as 3, 4 and 8, are used below as
// types without one.
const int kAllTypes[] = {1, 2, 5, 6, 7, 9, 10, 11, 12, 13, 15, 16, 17, 20, 21, 22, 23, 24, 25};

// Using the type as the VID lets a list of VIDs from an iterator be read directly as a list of
// types.
std::string vdev(int type) {
    return "<VirtualDev id=\"" + std::to_string(type) + "\" type=\"" + std::to_string(type) + "\"/>";
}

// One device of each type, its VID its type number, each in the list of its type; the repository (15)
// in a record of its own, or listed in virtualDevs and referred to.
std::string everyType(bool listedRepository) {
    // In the listed form 15 stands between 10 and 20, so its place in the result shows which of
    // the two records it was taken from.
    std::string v = vdev(1) + vdev(10) + (listedRepository ? vdev(15) : "") + vdev(20) + vdev(21);
    return "<SystemResources>" + vdev(7) + "</SystemResources><VirtualDevs>" + v + "</VirtualDevs><NASDevs>" +
           vdev(2) + vdev(11) + "</NASDevs><ReplicaDevs>" + vdev(5) + vdev(6) + vdev(24) + vdev(25) +
           "</ReplicaDevs><SnapshotDevs>" + vdev(9) + "</SnapshotDevs><CacheDevs>" + vdev(12) +
           "</CacheDevs><EmberfieldDevs>" + vdev(13) + "</EmberfieldDevs><TapeDevs>" + vdev(16) + vdev(17) +
           "</TapeDevs><BMRDevs>" + vdev(22) + vdev(23) + "</BMRDevs>" +
           (listedRepository ? "<TLERepository vid=\"15\"/>"
                             : "<TLERepository>" + vdev(15) + "</TLERepository>");
}

// Takes over the iterator and frees it in one call, while the devices it points to stay with the
// configuration. A null iterator gives an empty vector, so tests built on this do not distinguish
// null from a count of 0.
std::vector<int> vids(XMLVDevIterator *it) {
    std::vector<int> out;
    for (int i = 0; it && i < it->count; ++i) out.push_back(it->entries[i]->id);
    free(it);
    return out;
}

std::set<int> types(std::initializer_list<int> l) {
    return std::set<int>(l);
}

// States a mask by what it leaves out, which is how the wide masks are easiest to check: 0x7ffff
// less 0x5e0 is 0x7fa1f, so the expected set is all types but those of 0x5e0.
std::set<int> allBut(std::initializer_list<int> l) {
    std::set<int> s(std::begin(kAllTypes), std::end(kAllTypes));
    for (int t : l) s.erase(t);
    return s;
}

// Many rows are related by their bits. 0x7da1f is 0x7fa1f without 0x2000, so it also loses types 5
// and 24. Taking away 0x20000 gives 0x5da1f and drops 17, and taking away 0x1000 as well gives
// 0x5ca1f and drops 16.
TEST(qlnxml_mask, EveryMaskOfTheCallersSelectsItsDevices) {
    Tessel *t = parseTessel(everyType(false));
    ASSERT_NE(t, nullptr);
    const struct {
        int mask;
        std::set<int> want;
    } cases[] = {
        {0x7ffff, allBut({})},
        {0x5e0, types({2, 6, 11})},
        {0x7fa1f, allBut({2, 6, 11})},
        {0x44, types({9, 11, 12, 13})},
        {0x7ffbb, allBut({9, 11, 12, 13})},
        {0x1000, types({16})},
        {0x20000, types({17})},
        {0x7da1f, allBut({2, 6, 11, 5, 24})},
        {0x5ca1f, allBut({2, 6, 11, 5, 24, 16, 17})},
        {0x5da1f, allBut({2, 6, 11, 5, 24, 17})},
        {0x2000, types({5, 24})},
        {0x8000, types({21})},
        {0x10000, types({20})},
        {0x18000, types({20, 21})},
        {0x100 | 0x400 | 0x40000, types({})},  // bits of no type
        {0, types({})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mask);
        std::vector<int> got = vids(XMLGetVDevIterator(t, c.mask));
        EXPECT_EQ(std::set<int>(got.begin(), got.end()), c.want);
        // The set above hides repeats, so the sizes are compared too.
        EXPECT_EQ(got.size(), c.want.size()) << "a device twice";
    }
    // The relations themselves, so a table change that keeps the cases above but breaks one shows.
    auto sel = [&](int m) {
        std::vector<int> v = vids(XMLGetVDevIterator(t, m));
        return std::set<int>(v.begin(), v.end());
    };
    std::set<int> firstAndRest = sel(0x44);
    // insert reports false for a type already present, so this fails if the two masks overlap. The
    // comparison after the loop then shows that together they leave nothing out.
    for (int v : sel(0x7ffbb)) EXPECT_TRUE(firstAndRest.insert(v).second) << v;
    EXPECT_EQ(firstAndRest, sel(0x7ffff));
    // Each of these masks must have no type in common with 0x2000, or the two selections would
    // both include the same device.
    for (int partner : {0x7da1f, 0x5ca1f, 0x5da1f})
        for (int v : sel(0x2000)) EXPECT_EQ(sel(partner).count(v), 0u) << partner;
    freeTessel(t);
}

// The order is that of the lists in the configuration, not of the type numbers or the mask bits. A
// repository with a record of its own comes last. One that is listed in virtualDevs keeps its
// place there and must not appear again through the reference.
TEST(qlnxml_mask, DevicesComeInRecordOrderWithTheRepositoryOnce) {
    for (bool listed : {false, true}) {
        SCOPED_TRACE(listed);
        Tessel *t = parseTessel(everyType(listed));
        ASSERT_NE(t, nullptr);
        std::vector<int> want = {7, 1, 10, 20, 21, 2, 11, 5, 6, 24, 25, 9, 12, 13, 16, 17, 22, 23, 15};
        if (listed) want = {7, 1, 10, 15, 20, 21, 2, 11, 5, 6, 24, 25, 9, 12, 13, 16, 17, 22, 23};
        EXPECT_EQ(vids(XMLGetVDevIterator(t, 0x7ffff)), want);
        // The repository's own bit finds it in both forms, exactly once.
        EXPECT_EQ(vids(XMLGetVDevIterator(t, 0x10)), std::vector<int>{15});
        freeTessel(t);
    }
    EXPECT_EQ(XMLGetVDevIterator(nullptr, 0x7ffff), nullptr);
}

// Each type must belong to exactly one class, because a type with two bits would be selected by
// both of two masks meant to be disjoint.
TEST(qlnxml_mask, ClassOfATypeAndTheTapeLibraryTests) {
    for (int type : kAllTypes) {
        uint32_t bit = XMLDeviceClassOf(type);
        EXPECT_NE(bit, 0u) << type;
        // A number with a single bit set has nothing in common with the number below it, as in
        // 0x2000 & 0x1fff = 0. Zero would pass as well, hence the check before this one.
        EXPECT_EQ(bit & (bit - 1), 0u) << type;
        EXPECT_EQ(XMLIsVirtualTapeDrive(type) != 0, type == 21) << type;
        EXPECT_EQ(XMLIsVirtualTapeLibrary(type) != 0, type == 20) << type;
    }
    for (int type : {0, 3, 4, 8, 14, 18, 19, 26, 255}) EXPECT_EQ(XMLDeviceClassOf(type), 0u) << type;
}

// Runs a separate Python checker on the header that holds the mask table, first as it stands and
// then on a deliberately altered copy, to show that the checker can fail at all.
TEST(qlnxml_mask, AnIndependentReadingOfTheTableAgrees) {
    BvTestSysroot root;
    std::string check = "python3 " + bvtest_source_dir() + "/tests/checkers/qlnxml_mask_check.py ";
    std::string header = bvtest_source_dir() + "/platform/qlnxml/qlnxml_masks.h";
    int rc = -1;
    std::string out = bvtest_run(check + header, &rc);
    EXPECT_EQ(rc, 0) << out;
    // The checker sees a broken table: type 24 moved out of the replicas a failover primary loads first.
    std::string text = bvtest_read_file(header), from = "{0x02000, {5, 24}},";
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    // Type 24 still has exactly one bit, so the damage lies only in the relation between the
    // masks: 0x2000 no longer selects it.
    text.replace(at, from.size(), "{0x02000, {5}}, {0x40000, {24}},");
    bvtest_write_file(root.sub("/masks.h"), text);
    out = bvtest_run(check + root.sub("/masks.h"), &rc);
    EXPECT_EQ(rc, 1) << out;
}

// The number serves as GUID and as SCSI id, which gives each disk an identity and a path of its
// own.
std::string pdev(int n, int category) {
    return "<PhysicalDev guid=\"p" + std::to_string(n) + "\" category=\"" + std::to_string(category) +
           "\" adapter=\"0\" channel=\"0\" id=\"" + std::to_string(n) + "\" lun=\"0\"/>";
}

// Category c is selected by bit c - 1: 0x22 is 0x02 plus 0x20, which gives categories 2 and 6.
// Category 0 has no bit, so 0x3f leaves it out and only -1, meaning no selection, returns it.
TEST(qlnxml_mask, PhysicalDevicesByCategory) {
    std::string devs;
    for (int c = 0; c <= 6; ++c) devs += pdev(c, c);
    Tessel *t = parseTessel("<PhysicalResource><PhysicalDevSection>" + devs +
                            "</PhysicalDevSection></PhysicalResource>");
    ASSERT_NE(t, nullptr);
    auto categories = [&](int mask) {
        std::vector<int> out;
        XMLPDevIterator *it = XMLGetPhysicalDevIterator(t, mask);
        for (int i = 0; it && i < it->count; ++i) out.push_back(it->entries[i]->category);
        free(it);
        return out;
    };
    EXPECT_EQ(categories(1), std::vector<int>{1});
    EXPECT_EQ(categories(0x3f), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(categories(0x22), (std::vector<int>{2, 6}));
    EXPECT_EQ(categories(-1), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(categories(0), std::vector<int>{});
    EXPECT_EQ(XMLGetPhysicalDevIterator(nullptr, 0x3f), nullptr);
    freeTessel(t);
}

// These iterators return records in the order of the file, and several give null rather than an
// empty iterator when there is nothing to list.
TEST(qlnxml_mask, AdaptersAliasesClientsAndTargets) {
    Tessel *t = parseTessel(
        "<PhysicalResource><PhysicalAdapter number=\"3\"/><PhysicalAdapter number=\"1\"/>"
        "<PhysicalDevSection><PhysicalDev guid=\"g\" adapter=\"3\" channel=\"0\" id=\"0\" lun=\"0\">"
        "<DeviceAlias host=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/><DeviceAlias host=\"3\" channel=\"0\" "
        "id=\"0\" "
        "lun=\"0\"/></PhysicalDev><PhysicalDev guid=\"h\"/></PhysicalDevSection></PhysicalResource>"
        "<SANClient name=\"fc\" id=\"1\" fcClient=\"1\"><ISCSITargetIDList><ISCSITargetID id=\"7\"/>"
        "</ISCSITargetIDList></SANClient>"
        "<SANClient name=\"plain\" id=\"2\"/>"
        "<SANClient name=\"iscsi\" id=\"3\"><ISCSIProperties users=\"u\"/><ISCSITargetIDList>"
        "<ISCSITargetID id=\"8\"/><ISCSITargetID id=\"99\"/><ISCSITargetID id=\"7\"/></ISCSITargetIDList>"
        "</SANClient>"
        "<ISCSITargetList><ISCSITarget id=\"7\" name=\"t7\"/><ISCSITarget id=\"8\" "
        "name=\"t8\"/></ISCSITargetList>");
    ASSERT_NE(t, nullptr) << qlnxml::lastRefusal();

    XMLAdapterIterator *a = XMLGetPhysicalAdapterIterator(t, -1);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->count, 2);
    // Adapter 3 is written before adapter 1, so this order shows that nothing is sorted by number.
    EXPECT_EQ(a->entries[0]->number, 3);
    EXPECT_EQ(a->entries[1]->number, 1);
    free(a);
    EXPECT_EQ(XMLGetPhysicalAdapterIterator(t, 1), nullptr);

    PhysicalDev *g = t->physicalResource.devSection.devices[0];
    XMLAliasIterator *al = XMLGetDeviceAliasIterator(g, -1);
    ASSERT_NE(al, nullptr);
    ASSERT_EQ(al->count, 2);
    EXPECT_EQ(al->entries[0]->host, 1);
    free(al);
    EXPECT_EQ(XMLGetDeviceAliasIterator(t->physicalResource.devSection.devices[1], -1), nullptr);

    auto clients = [&](XMLSANClientIterator *it) {
        std::vector<int> out;
        for (int i = 0; it && i < it->count; ++i) out.push_back(it->entries[i]->id);
        free(it);
        return out;
    };
    // Bit 4 selects the client with iSCSI properties and bit 1 the FC client, so 5 selects both.
    // Client 2 is neither and appears only with -1.
    EXPECT_EQ(clients(XMLGetSANClientIterator(t, 4)), std::vector<int>{3});
    EXPECT_EQ(clients(XMLGetSANClientIterator(t, 1)), std::vector<int>{1});
    EXPECT_EQ(clients(XMLGetSANClientIterator(t, 5)), (std::vector<int>{1, 3}));
    EXPECT_EQ(clients(XMLGetSANClientIterator(t, -1)), (std::vector<int>{1, 2, 3}));
    // Client 1 is an FC client without iSCSI properties, yet it is returned, because the list of
    // target ids decides and not the kind of client.
    EXPECT_EQ(clients(XMLGetSANClientIteratorByISCSITargetID(t, 7)), (std::vector<int>{1, 3}));
    EXPECT_EQ(clients(XMLGetSANClientIteratorByISCSITargetID(t, 5)), std::vector<int>{});

    // A target the client names but the configuration lacks is a null entry in its place.
    XMLISCSITargetIterator *tg = XMLGetTargetIteratorByClientID(t, 3);
    ASSERT_NE(tg, nullptr);
    // The missing target 99 is counted, so the entries line up with the ids the client names: 8,
    // 99, 7. A caller has to test each entry for null before using it.
    ASSERT_EQ(tg->count, 3);
    EXPECT_EQ(tg->entries[0]->id, 8);
    EXPECT_EQ(tg->entries[1], nullptr);
    EXPECT_EQ(tg->entries[2]->id, 7);
    free(tg);
    EXPECT_EQ(XMLGetTargetIteratorByClientID(t, 2), nullptr);   // no list
    EXPECT_EQ(XMLGetTargetIteratorByClientID(t, 42), nullptr);  // no client
    freeTessel(t);
}

}  // namespace
