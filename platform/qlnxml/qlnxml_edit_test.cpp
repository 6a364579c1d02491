// Edits of a stored configuration: clients and assignments, device removal, new VIDs and names; what
// they leave is written back and checked against the schema by xmllint.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "qlnxml.h"
#include "qlnxml_fixture.h"

using qlnxml_test::parseTessel;

namespace {

// Each fixture test parses this small configuration anew, edits it through the XML calls and
// checks return values, counts and the order of what is left. Two of the three then write the
// result out, validate it and read it back. The data carries the edge cases: low VIDs spread over
// several sections, VID 7 assigned in two groups and two clients, and a device at VID 999999. The
// last test needs no configuration and builds its records on the stack.
const char kConf[] = R"(
<VirtualDevs>
  <VirtualDev id="1" name="Disk-1" type="1"/>
  <VirtualDev id="2" name="x" type="1"/>
  <VirtualDev id="3" name="disk-2" type="1"/>
  <VirtualDev id="5" type="20"/>
  <VirtualDev id="6" type="21" parent="5"/>
  <VirtualDev id="999999" name="Disk-2.1" type="1"/>
</VirtualDevs>
<NASDevs><VirtualDev id="4" type="2"/><VirtualDev id="8" type="11"/></NASDevs>
<TapeDevs><VirtualDev id="7" type="17" parent="6"/><VirtualDev id="9" type="16" parent="5"/></TapeDevs>
<BMRDevs><VirtualDev id="10" type="22"/></BMRDevs>
<TLERepository><VirtualDev id="12" type="15"/></TLERepository>
<SANClient name="Host-A" id="1">
  <ResourceGroup><ResourceAssignment vid="1" access="2"/><ResourceAssignment vid="7" access="2"/></ResourceGroup>
  <ResourceGroup><ResourceAssignment vid="7" access="1"/></ResourceGroup>
  <FCDeviceInfo><FCDev vid="7" lun="1"/><FCDev vid="1" lun="2"/><FCDev vid="7" lun="3"/></FCDeviceInfo>
</SANClient>
<SANClient name="host-b" id="4"><ResourceGroup><ResourceAssignment vid="7" access="4"/></ResourceGroup></SANClient>
)";

// gtest builds a new fixture object for each test, so edits do not carry over. The fixture owns
// the tree behind t, and TearDown frees whichever tree t points to by then.
class qlnxml_edit : public ::testing::Test {
  protected:
    void SetUp() override {
        // nextVirtualDevId starts at a VID that is in use, nextClientId at a free id with the
        // taken id 4 two steps further on, so both counters have something to step over.
        t = parseTessel(kConf, "nextVirtualDevId=\"2\" nextClientId=\"2\"");
        ASSERT_NE(t, nullptr) << qlnxml::lastRefusal();
    }
    void TearDown() override { freeTessel(t); }
    // Writes the configuration, checks it against the schema and reads it back.
    void writeBack() {
        std::string path = root.sub("/brevan.conf");
        // A failed ASSERT returns from this helper only; the calling test goes on with the old
        // tree still in t.
        ASSERT_EQ(writeTessel(path.c_str(), t), 0);
        int rc = -1;
        std::string out = bvtest_run(
            "xmllint --noout --schema " + qlnxml_test::schemaPath(qlnxml::FileKind::Tessel) + " " + path,
            &rc);
        EXPECT_EQ(rc, 0) << out;
        Tessel *back = readTessel(path.c_str());
        ASSERT_NE(back, nullptr);
        // The old tree goes only after the new one was read, so a failed read leaves t usable for
        // TearDown. Pointers a test took from the old tree dangle from here on.
        freeTessel(t);
        t = back;
    }
    // Flattens the groups in order and keeps duplicates, so a VID assigned in two groups shows
    // twice: the untouched Host-A gives {1, 7, 7}.
    std::vector<int> assigned(const SANClient *c) {
        std::vector<int> out;
        for (int g = 0; g < c->resourceGroupCount; ++g)
            for (int i = 0; i < c->resourceGroups[g]->assignmentCount; ++i)
                out.push_back(c->resourceGroups[g]->assignments[i]->vid);
        return out;
    }
    std::vector<int> fcVids(const SANClient *c) {
        std::vector<int> out;
        for (int g = 0; g < c->fcDeviceInfoCount; ++g)
            for (int i = 0; i < c->fcDeviceInfo[g]->devCount; ++i)
                out.push_back(c->fcDeviceInfo[g]->devs[i]->vid);
        return out;
    }
    BvTestSysroot root;
    Tessel *t = nullptr;
};

TEST_F(qlnxml_edit, DeletedDeviceLeavesNoAssignmentAndADenseList) {
    VirtualDev *lib = getVirtualDev(t, 5);
    // Plants the device as the cached lookup result, so that the deletion has a stale pointer to
    // clear.
    t->lastVDevLookup = lib;
    ASSERT_EQ(XMLDeleteVirtualDev(t, 5, 1), 0);
    EXPECT_EQ(getVirtualDev(t, 5), nullptr);
    ASSERT_EQ(t->virtualDevCount, 5);
    for (int i = 0; i < t->virtualDevCount; ++i) EXPECT_NE(t->virtualDevs[i], nullptr) << i;
    // The list was 1, 2, 3, 5, 6, 999999; with 5 gone, device 6 moves from index 4 to index 3.
    EXPECT_EQ(t->virtualDevs[3]->id, 6);
    EXPECT_EQ(t->lastVDevLookup, nullptr);
    EXPECT_EQ(getVirtualDev(t, 6)->parent, nullptr);  // no reference to the freed library stays
    EXPECT_EQ(getVirtualDev(t, 9)->parent, nullptr);

    ASSERT_EQ(XMLDeleteVirtualDev(t, 7, 1), 0);  // a tape assigned twice in one client, in two clients
    ASSERT_EQ(t->tapeDevCount, 1);
    EXPECT_EQ(t->tapeDevs[0]->id, 9);
    EXPECT_EQ(assigned(t->sanClients[0]), std::vector<int>{1});
    EXPECT_EQ(fcVids(t->sanClients[0]), std::vector<int>{1});
    EXPECT_EQ(assigned(t->sanClients[1]), std::vector<int>{});
    EXPECT_EQ(XMLVDevHasClient(t, 7), 0);

    // The repository, kept in a record of its own.
    ASSERT_EQ(XMLDeleteVirtualDev(t, 12, 1), 0);
    EXPECT_EQ(t->tleRepository, nullptr);
    EXPECT_EQ(XMLDeleteVirtualDev(t, 12, 1), -1);
    EXPECT_EQ(XMLDeleteVirtualDev(nullptr, 1, 1), -1);

    // Unlinked only: the caller keeps the record.
    VirtualDev *nas = getVirtualDev(t, 4);
    ASSERT_EQ(XMLDeleteVirtualDev(t, 4, 0), 0);
    EXPECT_EQ(getVirtualDev(t, 4), nullptr);
    // Reading the id relies on the record still being allocated, which the last argument 0 asks
    // for.
    EXPECT_EQ(nas->id, 4);
    // Emptying releases what the record holds, not the record itself, hence the separate free.
    emptyVirtualDev(nas);
    free(nas);
    writeBack();
    EXPECT_EQ(t->virtualDevCount, 5);
    EXPECT_EQ(t->nasDevCount, 1);
}

TEST_F(qlnxml_edit, ClientsAssignmentsAndConnections) {
    SANClient *a = XMLAddSANClient(t, "HOST-a");
    EXPECT_EQ(a, t->sanClients[0]) << "the existing client, whatever the case";
    EXPECT_EQ(t->sanClientCount, 2);
    SANClient *c = XMLAddSANClient(t, "srv-TLE");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->id, 2);
    SANClient *d = XMLAddSANClient(t, "next");  // nextClientId 3 is free
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->id, 3);
    SANClient *e = XMLAddSANClient(t, "after");  // 4 is taken: passed over
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->id, 5);
    EXPECT_EQ(t->nextClientId, 6);
    EXPECT_EQ(XMLAddSANClient(t, ""), nullptr);
    EXPECT_EQ(XMLAddSANClient(t, nullptr), nullptr);

    VirtualDev *repo = t->tleRepository;
    EXPECT_EQ(XMLGetTLERepositoryClient(t), nullptr);
    // The result tells the cases apart: 1 for an assignment added, 0 for one that was there
    // already, -1 for bad arguments.
    EXPECT_EQ(XMLAddVirtualDevToClient(t, c, repo, 4), 1);
    EXPECT_EQ(XMLAddVirtualDevToClient(t, c, repo, 2), 0);  // once
    EXPECT_EQ(XMLGetTLERepositoryClient(t), c);
    EXPECT_EQ(XMLAddVirtualDevToClient(t, a, getVirtualDev(t, 7), 4), 0);  // in its second group already
    EXPECT_EQ(XMLAddVirtualDevToClient(t, a, getVirtualDev(t, 2), 3), 1);
    // Device 2 joined the end of the first group, so it comes before the 7 of the second group.
    EXPECT_EQ(assigned(a), (std::vector<int>{1, 7, 2, 7}));
    EXPECT_EQ(XMLAddVirtualDevToClient(t, nullptr, repo, 4), -1);

    // The rows run in order on one configuration and build on each other: the third returns 0 only
    // because the first made the connection.
    const struct {
        int (*connect)(Tessel *, int, const char *);
        int vid;
        const char *client;
        int want;
    } connections[] = {
        {XMLAddVDevConnection, 4, "srv", 1},   // the client is made
        {XMLAddVDevConnection, 8, "SRV", 1},   // a second device for it
        {XMLAddVDevConnection, 4, "srv", 0},   // already so
        {XMLAddVDevConnection, 1, "srv", -1},  // not a NAS device
        {XMLAddVDevConnection, 77, "srv", -1}, {XMLAddBMRConnection, 10, "srv", 1},
        {XMLAddBMRConnection, 4, "srv", -1},   {XMLAddBMRConnection, 10, nullptr, -1},
    };
    for (const auto &k : connections)
        EXPECT_EQ(k.connect(t, k.vid, k.client), k.want) << k.vid << " " << k.client;
    // The name exists by now, so this fetches the client the connections made instead of adding
    // another; the count of 6 below depends on that.
    SANClient *srv = XMLAddSANClient(t, "srv");
    EXPECT_EQ(assigned(srv), (std::vector<int>{4, 8, 10}));
    EXPECT_EQ(srv->resourceGroups[0]->assignments[0]->access, 4);

    EXPECT_EQ(XMLRemoveVirtualDevFromClientEx(t, a, 7), 4);  // two assignments, two FC entries
    EXPECT_EQ(assigned(a), (std::vector<int>{1, 2}));
    EXPECT_EQ(fcVids(a), std::vector<int>{1});
    EXPECT_EQ(XMLRemoveVirtualDevFromClientEx(t, a, 7), 0);
    EXPECT_EQ(XMLRemoveVirtualDevFromClientEx(t, nullptr, 7), -1);
    writeBack();
    // Two clients from the configuration, then srv-TLE, next, after and srv.
    EXPECT_EQ(t->sanClientCount, 6);
    // Looked up again through t, because a and c pointed into the tree that writeBack freed.
    EXPECT_EQ(assigned(getSANClient(t, 1)), (std::vector<int>{1, 2}));
    EXPECT_EQ(XMLGetTLERepositoryClient(t)->id, 2);
}

TEST_F(qlnxml_edit, NextVidSkipsTheVidsInUseAndNamesStayUnique) {
    EXPECT_EQ(XMLGetNextVdevId(t), 11);  // 2 to 10 are taken
    EXPECT_EQ(t->nextVirtualDevId, 12);
    EXPECT_EQ(XMLGetNextVdevId(t), 13);  // the repository's VID 12 is in use too
    EXPECT_EQ(XMLGetNextVdevId(t), 14);
    t->nextVirtualDevId = 0;
    // 11 comes out a second time because the earlier calls only handed out numbers; no device was
    // added under them.
    EXPECT_EQ(XMLGetNextVdevId(t), 11);  // a fresh configuration starts at 1
    t->nextVirtualDevId = 999999;        // the last VID below the resource VIDs is taken
    EXPECT_EQ(XMLGetNextVdevId(t), -1);
    // A failed search leaves the counter where it was.
    EXPECT_EQ(t->nextVirtualDevId, 999999);
    EXPECT_EQ(XMLGetNextVdevId(nullptr), -1);

    // The generated name belongs to the caller and is freed here; a null result becomes visible
    // text, since std::string cannot be built from null.
    auto name = [&](int vid) {
        char *n = XMLVDevNameGen(t, getVirtualDev(t, vid));
        std::string s = n ? n : "(null)";
        free(n);
        return s;
    };
    EXPECT_EQ(name(1), "Disk-1");    // its own name is no clash
    // The stored name "x" plays no part: the name is built from type and VID, clashes are found
    // without regard to case, and the suffix counts up until one is free.
    EXPECT_EQ(name(2), "Disk-2.2");  // "disk-2" and "Disk-2.1" are taken
    EXPECT_EQ(name(4), "NAS-4");
    // The type picks the prefix, not the section: both 4 and 8 are NASDevs, but type 2 gives NAS
    // and type 11 gives View.
    EXPECT_EQ(name(8), "View-8");
    EXPECT_EQ(name(5), "Library-5");
    EXPECT_EQ(name(6), "Drive-6");
    EXPECT_EQ(name(7), "Tape-7");
    EXPECT_EQ(name(10), "BMR-10");
    EXPECT_EQ(name(12), "Repository-12");
    EXPECT_EQ(XMLVDevNameGen(t, nullptr), nullptr);
}

TEST(qlnxml_edit_Lists, IscsiUserListsAndSectionOrder) {
    // Commas separate, empty pieces are dropped and blanks are kept, so ",a, b,,c" gives three
    // users, the second with its leading space.
    const struct {
        const char *users;
        int count;
        std::vector<std::string> want;
    } cases[] = {
        {",a, b,,c", 3, {"a", " b", "c"}},
        {",", 0, {}},
        {"", 0, {}},
        {"only", 1, {"only"}},
        {" , ", 2, {" ", " "}},
        {nullptr, -1, {}},
    };
    for (const auto &c : cases) {
        ISCSIProperties p{};
        p.users = const_cast<char *>(c.users);
        // Starts at a value no case expects, so a count that was never written shows up.
        int count = 99;
        char **list = XMLGetISCSIUserList(&p, &count);
        EXPECT_EQ(count, c.count) << (c.users ? c.users : "(absent)");
        std::vector<std::string> got;
        for (int i = 0; list && list[i]; ++i) got.push_back(list[i]);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(list == nullptr, c.count <= 0);
        // The list ends with a null entry, and the caller frees each string and then the array.
        for (int i = 0; list && list[i]; ++i) free(list[i]);
        free(list);
    }
    int count = 99;
    EXPECT_EQ(XMLGetISCSIUserList(nullptr, &count), nullptr);
    EXPECT_EQ(count, -1);

    PDevSection s1{}, s2{}, s3{};
    s1.seqNo = 3, s2.seqNo = 1, s3.seqNo = 2;
    PDevSection *order[] = {&s1, nullptr, &s2, &s3};
    // qsort hands the comparison the addresses of the array slots, so it must look through two
    // pointers and cope with a null slot, which sorts last.
    qsort(order, 4, sizeof order[0], XMLComparePDevSectionSeq);
    EXPECT_EQ(order[0], &s2);
    EXPECT_EQ(order[1], &s3);
    EXPECT_EQ(order[2], &s1);
    EXPECT_EQ(order[3], nullptr);
}

}  // namespace
