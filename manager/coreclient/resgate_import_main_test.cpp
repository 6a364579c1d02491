// The disk import's main pass and its entry points: a labelled disk whose table names the devices,
// the recording core in place of the server, the list library's stand-in.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "bv_byteorder.h"
#include "bvpart_conf.h"
#include "bvpart_testsan.h"
#include "fake_core.h"
#include "kbv_conf.h"
#include "qlnxml_fixture.h"
#include "qxutil.h"
#include "resgate.h"
#include "resgate_import.h"
#include "resgate_import_testkit.h"

namespace {

const char kDev[] = "0000000a-0000-4000-8000-00000000000a";
const char kDev2[] = "0000000d-0000-4000-8000-00000000000d";
const char kRepo[] = "0000000f-0000-4000-8000-00000000000f";

std::string proc_page(int vid) {
    return bv_path("/proc/brevan/" + std::to_string(vid));
}
// What the configuration file looked like when each device reached the core: VID and whether it existed.
std::vector<std::pair<int, bool>> g_adds;
std::string g_conf;
int add_model(ioctllib_msg *m) {
    int vid = int(load_le32(static_cast<uint8_t *>(m->buffer) + 64));
    struct stat st{};
    g_adds.push_back({vid, stat(g_conf.c_str(), &st) == 0});
    bvtest_write_file(proc_page(vid), "");
    return 0;
}
std::vector<int> g_removed;
int remove_model(ioctllib_msg *m) {
    int vid = int(load_le32(static_cast<uint8_t *>(m->buffer)));
    g_removed.push_back(vid);
    unlink(proc_page(vid).c_str());
    return 0;
}

std::string data(const char *guid, int type, int first, int last, int dataSet, int ts) {
    return import_test::seg(guid, type, first, last,
                            "owner=\"srv\" dataSet=\"" + std::to_string(dataSet) +
                                "\" seqNo=\"1\" isLast=\"1\" timestamp=\"" + std::to_string(ts) + "\"");
}
std::string cmap(const char *guid, int first, int dataSet, int ts) {
    return import_test::seg(guid, 4, first, first + 99,
                            "owner=\"srv\" dataSet=\"" + std::to_string(dataSet) + "\" seqNo=\"1\" timestamp=\"" +
                                std::to_string(ts) + "\"");
}
// A configured data set of one section on disk t.
std::string dataSet(int kind, int number, int first, int last, int ts) {
    return "<LocalDataSet kind=\"" + std::to_string(kind) + "\" dataSet=\"" + std::to_string(number) +
           "\"><PDevSection guid=\"" + std::string(kT) + "\" firstSector=\"" + std::to_string(first) +
           "\" lastSector=\"" + std::to_string(last) + "\" seqNo=\"1\" isLast=\"1\" timestamp=\"" +
           std::to_string(ts) + "\"/></LocalDataSet>";
}
std::string vdev(int vid, const char *guid, int lastSector, const std::string &inner) {
    return "<VirtualDev id=\"" + std::to_string(vid) + "\" type=\"1\" guid=\"" + guid +
           "\" owner=\"srv\" firstSector=\"0\" lastSector=\"" + std::to_string(lastSector) +
           "\" blockSize=\"512\">" + inner + "</VirtualDev>";
}
std::string client(int vid) {
    return "<SANClient name=\"h1\" id=\"3\"><ResourceGroup><ResourceAssignment vid=\"" + std::to_string(vid) +
           "\" access=\"2\"/></ResourceGroup></SANClient>";
}

class resgate_import_main : public bvnmgr_records {
  protected:
    Tessel *conf = nullptr;

    void SetUp() override {
        bvnmgr_records::SetUp();
        ASSERT_EQ(0, fake_core_start());
        ASSERT_EQ(0, kbvconf_journal_clear());
        ASSERT_EQ(0, fake_core_journal_clear());
        fake_core_register(2, add_model);
        fake_core_register(3, remove_model);
        // The core holds no alias groups.
        ASSERT_EQ(0, fake_core_rule("code 15: 0 bytes edffffff at 304"));
        mkdir(root.sub("/proc/brevan").c_str(), 0755);
        g_adds.clear();
        g_removed.clear();
        unsetenv("VTLNEWIMPORT");
    }
    void TearDown() override {
        unsetenv("VTLNEWIMPORT");
        freeTessel(conf);
        fake_core_stop();
        kbvconf_rules_clear();
        bvnmgr_records::TearDown();
    }
    // Disk t carries the segments in its table; the configuration holds the disk (its table emptied,
    // so that what is imported comes from the disk) and the body.
    void setup(const std::string &segments, const std::string &body = "", int category = 1) {
        conf = qlnxml_test::parseTessel(import_test::resource(import_test::disk(kT, segments, category)) + body);
        ASSERT_NE(nullptr, conf);
        char path[512];
        ASSERT_NE(0, XMLGetConfFilenameByTessel(conf, path, sizeof path));
        g_conf = path;
        ASSERT_EQ(0, bv_mkparents(g_conf.c_str()));
        bvtest_write_file(g_conf.substr(0, g_conf.rfind('/')) + "/brevan.dat",
                          "<DynamicInfo name=\"srv\"><SANResources/></DynamicInfo>");
        if (category != 1) return;  // only a virtualized disk's table is written
        PhysicalDev *pdev = getPhysicalDevByGuid(conf, kT);
        BVPhysicalSection *s = get_pt_sectionEx(pdev, 1, 0, 1, 0);
        ASSERT_NE(nullptr, s);
        std::string token = s->checksum ? s->checksum : "";
        freeBVPhysicalSection(s);
        ASSERT_EQ(0, write_phy_pt(pdev, 0, token.c_str()));
        emptyBrevanPartition(pdev);
    }
    void header(uint32_t sector, uint32_t sec, int primary) {
        ASSERT_EQ("", bvtest_output("python3 " + bvtest_source_dir() + "/tests/checkers/umap_header.py write " +
                                    backing("t") + " " + std::to_string(sector) + " current --sec " +
                                    std::to_string(sec) + " --usec 0 --primary " + std::to_string(primary)));
    }
    void loaded(int vid) { bvtest_write_file(proc_page(vid), ""); }
    std::vector<int> addedVids() {
        std::vector<int> v;
        for (auto &a : g_adds) v.push_back(a.first);
        return v;
    }
    std::vector<fake_core_jrec> journal() {
        std::vector<fake_core_jrec> j;
        EXPECT_EQ(0, fake_core_journal_read(&j));
        return j;
    }
};

// The method by VTLNEWIMPORT: unset, "0" and text that is no number run the main pass; "1" the merge
// import. A configuration without a virtualized disk runs no pass at all.
TEST_F(resgate_import_main, MethodChoice) {
    setup(data(kDev, 1, 13000, 13099, 0, 10));
    struct Row {
        const char *value;  // null: unset
        const char *line;
        bool pass;
    } rows[] = {{nullptr, "using old import method", true},
                {"0", "using old import method", true},
                {"x", "using old import method", true},
                {"1", "using new import method", false}};
    resgateDebugLevel = 3;
    for (const Row &r : rows) {
        truncate(tlog_path().c_str(), 0);
        if (r.value)
            setenv("VTLNEWIMPORT", r.value, 1);
        else
            unsetenv("VTLNEWIMPORT");
        VirtualDev **nas = reinterpret_cast<VirtualDev **>(1);
        int count = 7;
        int got = rebuildVdevFromPartition(conf, 0, &nas, &count);
        std::string t = trace();
        EXPECT_NE(std::string::npos, t.find(r.line)) << (r.value ? r.value : "unset");
        EXPECT_EQ(r.pass, t.find("begin import") != std::string::npos) << (r.value ? r.value : "unset");
        EXPECT_EQ(nullptr, nas);
        EXPECT_EQ(0, count);
        // The merge import is not built here: it must not answer success.
        if (!r.pass) {
            EXPECT_EQ(-1, got);
        }
    }
    resgateDebugLevel = 0;

    unsetenv("VTLNEWIMPORT");
    freeTessel(conf);
    conf = nullptr;
    setup(data(kDev, 1, 13000, 13099, 0, 10), "", 6);  // a stripe-set member, not virtualized
    truncate(tlog_path().c_str(), 0);
    ASSERT_EQ(0, fake_core_journal_clear());
    resgateDebugLevel = 3;
    EXPECT_EQ(0, rebuildVdevFromPartition(conf, 1, nullptr, nullptr));
    resgateDebugLevel = 0;
    EXPECT_EQ(std::string::npos, trace().find("begin import"));
    EXPECT_EQ(0, conf->updateCount);
    EXPECT_TRUE(journal().empty());
    EXPECT_EQ(-1, _importDisks(nullptr, 1, nullptr, nullptr));
}

// A device only on disk is rebuilt and loaded with loading; without loading it is rebuilt, the core
// is only asked for its alias groups and no NAS list is left. Either way updateCount rises once.
TEST_F(resgate_import_main, RebuildsAndLoadsOnlyWhenAsked) {
    for (int load : {0, 1}) {
        freeTessel(conf);
        conf = nullptr;
        g_adds.clear();
        ASSERT_EQ(0, fake_core_journal_clear());
        setup(data(kDev, 1, 13000, 13099, 0, 10));
        PhysicalDev *disk = getPhysicalDevByGuid(conf, kT);
        VirtualDev **nas = nullptr;
        int count = 0;
        int r = load ? importDisks(conf, &disk, 1, &nas, &count) : importDisksToXML(conf, &disk, 1);
        EXPECT_EQ(1, r) << load;
        EXPECT_EQ(1, conf->updateCount) << load;
        VirtualDev *v = getVirtualDevByGuid(conf, kDev);
        ASSERT_NE(nullptr, v) << load;
        EXPECT_EQ(99, v->lastSector);
        EXPECT_EQ(nullptr, nas);
        EXPECT_EQ(load ? std::vector<int>{v->id} : std::vector<int>{}, addedVids()) << load;
        if (!load) {  // only the alias groups
            for (auto &j : journal()) EXPECT_TRUE(j.code == 14 || j.code == 15) << j.code;
        }
        EXPECT_EQ(0, isResBusy());
        EXPECT_EQ(0, isResLoading());
    }
}

// A loaded mirrored device whose disk holds a newer primary copy than its configuration: without a
// client it leaves the core and comes back; with one it stays untouched.
TEST_F(resgate_import_main, NewerDiskCopyReloadsOnlyWithoutClient) {
    for (bool withClient : {false, true}) {
        freeTessel(conf);
        conf = nullptr;
        g_adds.clear();
        g_removed.clear();
        setup(cmap(kDev, 12000, 0, 200) + cmap(kDev, 12100, 1, 200) + data(kDev, 1, 13000, 13099, 0, 200) +
                  data(kDev, 1, 13100, 13199, 1, 200),
              "<VirtualDevs>" +
                  vdev(5, kDev, 99, dataSet(1, 0, 13000, 13099, 100) + dataSet(2, 1, 13100, 13199, 100)) +
                  "</VirtualDevs>" + (withClient ? client(5) : ""));
        header(12000, 50, 1);
        header(12100, 40, 0);
        loaded(5);
        EXPECT_LE(0, importDisks(conf, nullptr, 0, nullptr, nullptr));
        if (withClient) {
            EXPECT_TRUE(g_removed.empty());
            EXPECT_TRUE(addedVids().empty());
        } else {
            EXPECT_EQ(std::vector<int>{5}, g_removed);
            EXPECT_EQ(std::vector<int>{5}, addedVids());
        }
    }
}

// A configured device the disks no longer hold ends without sections and with lastSector 0.
TEST_F(resgate_import_main, DeviceWithoutPrimaryEndsWithSizeZero) {
    setup(data(kDev2, 1, 14000, 14049, 0, 10),
          "<VirtualDevs>" + vdev(5, kDev, 99, dataSet(1, 0, 13000, 13099, 10)) + "</VirtualDevs>");
    EXPECT_EQ(1, importDisksToXML(conf, nullptr, 0));
    VirtualDev *gone = getVirtualDev(conf, 5);
    ASSERT_NE(nullptr, gone);
    const LocalDataSet *p = getPrimaryDataSet(gone);
    EXPECT_TRUE(p == nullptr || p->sectionCount == 0);
    EXPECT_EQ(0, gone->lastSector);
    VirtualDev *other = getVirtualDevByGuid(conf, kDev2);
    ASSERT_NE(nullptr, other);
    EXPECT_EQ(49, other->lastSector);
}

// Without the configuration device the configuration is rebuilt, nothing reaches the core, the
// failure is traced and both flags end clear.
TEST_F(resgate_import_main, NoConfigurationDeviceSendsNothing) {
    setup(data(kDev, 1, 13000, 13099, 0, 10));
    ASSERT_EQ(0, unlink(root.sub("/dev/bvdev/kbvconf").c_str()));
    resgateDebugLevel = 3;
    EXPECT_EQ(1, importDisks(conf, nullptr, 0, nullptr, nullptr));
    resgateDebugLevel = 0;
    EXPECT_NE(nullptr, getVirtualDevByGuid(conf, kDev));
    EXPECT_TRUE(journal().empty());
    EXPECT_NE(std::string::npos, trace().find("_importDisks() cannot open"));
    EXPECT_EQ(0, isResBusy());
    EXPECT_EQ(0, isResLoading());
}

// The configured repository is loaded only after the configuration was written, once.
TEST_F(resgate_import_main, RepositoryLoadedAfterOneWrite) {
    setup(data(kRepo, 15, 12000, 12099, 0, 5) + data(kDev, 1, 13000, 13099, 0, 10),
          "<TLERepository><VirtualDev id=\"7\" type=\"15\" guid=\"" + std::string(kRepo) +
              "\" owner=\"srv\"/></TLERepository>");
    ASSERT_NE(nullptr, conf->tleRepository);
    // The emulation refuses the attach, so the start-up is not waited for.
    ASSERT_EQ(0, fake_core_rule("tle 3: 1"));
    resgateDebugLevel = 3;
    EXPECT_LE(0, importDisks(conf, nullptr, 0, nullptr, nullptr));
    auto at = std::find_if(g_adds.begin(), g_adds.end(), [](const std::pair<int, bool> &a) { return a.first == 7; });
    resgateDebugLevel = 0;
    ASSERT_NE(g_adds.end(), at) << "the repository was not loaded";
    EXPECT_TRUE(at->second) << "loaded before the configuration was written ";
    // The repository lives in tleRepository only, with its client.
    for (int i = 0; i < conf->virtualDevCount; ++i) EXPECT_NE(15, conf->virtualDevs[i]->type);
    EXPECT_NE(nullptr, XMLGetTLERepositoryClient(conf));
    Tessel *stored = readTessel(g_conf.c_str());
    ASSERT_NE(nullptr, stored);
    EXPECT_NE(nullptr, stored->tleRepository);
    freeTessel(stored);
}

// The file forms: an unreadable file answers -1; one read and written in place holds the rebuilt
// device afterwards.
TEST_F(resgate_import_main, FileForms) {
    setup(data(kDev, 1, 13000, 13099, 0, 10));
    std::string in = root.sub("/tmp/in.conf"), out = root.sub("/tmp/out.conf");
    EXPECT_EQ(-1, rebuildVdevToFile(root.sub("/tmp/none.conf").c_str(), out.c_str()));
    EXPECT_EQ(-1, rebuildVdev(root.sub("/tmp/none.conf").c_str()));
    ASSERT_EQ(0, writeTessel(in.c_str(), conf));
    EXPECT_EQ(1, rebuildVdevToFile(in.c_str(), out.c_str()));
    Tessel *t = readTessel(out.c_str());
    ASSERT_NE(nullptr, t);
    EXPECT_NE(nullptr, getVirtualDevByGuid(t, kDev));
    freeTessel(t);
    EXPECT_EQ(1, _rebuildVdev(in.c_str(), 0));
    t = readTessel(in.c_str());
    ASSERT_NE(nullptr, t);
    EXPECT_NE(nullptr, getVirtualDevByGuid(t, kDev));
    freeTessel(t);
}

}  // namespace

namespace {

// A stripe-set member disk that no stripe set names yet gets one, its members copied, with the
// address pair (0, 0); a second pass finds it named and adds none. Its label holds no segments, and
// the disk keeps its set.
TEST_F(resgate_import_main, StripeSetMadeOnce) {
    // A stripe-set member disk q (path 1:0:0:0) whose label carries the set.
    std::string member = import_test::disk(kQ, "", 6);
    member.replace(member.find("id=\"1\""), 6, "id=\"0\"");
    conf = qlnxml_test::parseTessel(import_test::resource(import_test::disk(kT, "") + member));
    ASSERT_NE(nullptr, conf);
    PhysicalDev *q = getPhysicalDevByGuid(conf, kQ);
    ASSERT_NE(nullptr, q);
    const std::pair<const char *, int> members[] = {{kQ, 1}, {"other-member", 2}};
    auto makeSet = [&] {
        auto *set = static_cast<StripeSet *>(calloc(1, sizeof(StripeSet)));
        set->id1 = 41;
        set->id2 = 42;
        set->major = set->minor = 9;
        for (auto &m : members) {
            auto *sm = static_cast<StripeMember *>(calloc(1, sizeof(StripeMember)));
            sm->name = strdup(m.first);
            sm->value = m.second;
            sm->flag = uint8_t(m.second);
            set->members = reinterpret_cast<StripeMember **>(
                reallocPtrArray(reinterpret_cast<void **>(set->members), set->memberCount, 4));
            set->members[set->memberCount++] = sm;
        }
        return set;
    };
    // The label is written with the set; the configuration's record keeps its own copy, as the
    // physical section built from the scan holds it.
    q->stripeSet = makeSet();
    BVPhysicalSection *s = get_pt_sectionEx(q, 1, 0, 0, 0);
    ASSERT_NE(nullptr, s);
    std::string token = s->checksum ? s->checksum : "";
    freeBVPhysicalSection(s);
    ASSERT_EQ(0, write_phy_pt(q, 0, token.c_str()));
    emptyBrevanPartition(q);
    q->stripeSet = makeSet();

    for (int pass = 0; pass < 2; ++pass) {
        importDisksToXML(conf, nullptr, 0);
        ASSERT_EQ(1, conf->stripeSetCount) << pass;
        const StripeSet *made = conf->stripeSets[0];
        EXPECT_EQ(41, made->id1);
        EXPECT_EQ(42, made->id2);
        EXPECT_EQ(0, made->major);
        EXPECT_EQ(0, made->minor);
        ASSERT_EQ(2, made->memberCount);
        for (int i = 0; i < 2; ++i) {
            EXPECT_STREQ(members[i].first, made->members[i]->name);
            EXPECT_NE(members[i].first, made->members[i]->name);  // a copy
            EXPECT_EQ(members[i].second, made->members[i]->value);
            EXPECT_EQ(members[i].second, made->members[i]->flag);
        }
        ASSERT_NE(nullptr, q->stripeSet);
        EXPECT_EQ(41, q->stripeSet->id1);
    }
}

// A tape found only on disk is new: the pass submits it to the list service once, as an add.
TEST_F(resgate_import_main, NewTapeSubmittedOnce) {
    setup(data(kDev, 16, 13000, 13099, 0, 10));
    EXPECT_EQ(1, importDisksToXML(conf, nullptr, 0));
    VirtualDev *tape = getVirtualDevByGuid(conf, kDev);
    ASSERT_NE(nullptr, tape);
    EXPECT_EQ(16, tape->type);
    auto calls = import_test::rows("SELECT call FROM journal WHERE call LIKE 'ul_submit%'");
    EXPECT_EQ(std::vector<std::string>{"ul_submit_add_tape_ex"}, calls);
}

}  // namespace

namespace {

// A NAS device found on disk is loaded and handed to the caller's list, not given SAN clients; with
// NAS off it is neither loaded nor listed.
TEST_F(resgate_import_main, NasDevicesGoToTheCallersList) {
    for (int nas : {1, 0}) {
        freeTessel(conf);
        conf = nullptr;
        g_adds.clear();
        setup(data(kDev, 2, 13000, 13099, 0, 10));
        conf->nasEnabled = uint8_t(nas);
        VirtualDev **list = nullptr;
        int count = -1;
        EXPECT_EQ(1, importDisks(conf, nullptr, 0, &list, &count)) << nas;
        VirtualDev *v = getVirtualDevByGuid(conf, kDev);
        ASSERT_NE(nullptr, v) << nas;
        if (nas) {
            ASSERT_EQ(1, count);
            EXPECT_EQ(v, list[0]);
            EXPECT_EQ(std::vector<int>{v->id}, addedVids());
        } else {
            EXPECT_EQ(0, count);
            EXPECT_EQ(nullptr, list);
            EXPECT_TRUE(addedVids().empty());
        }
        free(list);
    }
}

}  // namespace
