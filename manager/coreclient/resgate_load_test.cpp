// Loading a stored configuration, a partner's at a takeover and out again at failback, and the NAS
// devices and a cache reset, against the recording core, the configuration node's journal, the fake
// management daemon and the list library's stand-in, on a private root.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <sstream>

#include "bv_sysroot.h"
#include "ipc_testkit.h"
#include "primary_loader.h"
#include "qlnlog.h"
#include "resgate.h"
#include "resgate_load.h"
#include "resgate_testkit.h"

namespace {

// The core's device pages follow codes 2, 3 and 44, as the server's do.
std::string proc_page(int vid) { return bv_path("/proc/brevan/" + std::to_string(vid)); }
// inAddPrimary as each device add saw it.
std::vector<int> g_flagAtAdd;
int add_model(ioctllib_msg *m) {
    g_flagAtAdd.push_back(inAddPrimary);
    int fd = open(proc_page(int(load_le32(static_cast<uint8_t *>(m->buffer) + 64))).c_str(), O_CREAT | O_WRONLY, 0644);
    if (fd >= 0) close(fd);
    return 0;
}
int remove_model(ioctllib_msg *m) {
    unlink(proc_page(int(load_le32(static_cast<uint8_t *>(m->buffer)))).c_str());
    return 0;
}
int remove_n_model(ioctllib_msg *m) {
    const uint8_t *b = static_cast<uint8_t *>(m->buffer);
    for (uint32_t i = 0, n = load_le32(b + 4); i < n; ++i) unlink(proc_page(int(load_le32(b + 8 + 4 * i))).c_str());
    return 0;
}

const char kGuidA[] = "aaaa0001-0000-4000-8000-00000000000a";
const char kGuidGone[] = "cccc0003-0000-4000-8000-00000000000c";

std::string pdevs() {
    return std::string("<PhysicalResource><PhysicalDevSection><PhysicalDev guid=\"") + kGuidA +
           "\" category=\"1\" adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/></PhysicalDevSection></PhysicalResource>";
}
std::string dev(int vid, int type, const std::string &attrs = "", const std::string &inner = "",
                const char *guid = kGuidA) {
    char g[40];
    snprintf(g, sizeof g, "dddd%04d-0000-4000-8000-00000000000d", vid % 10000);
    return "<VirtualDev id=\"" + std::to_string(vid) + "\" type=\"" + std::to_string(type) + "\" guid=\"" + g +
           "\" firstSector=\"0\" lastSector=\"99\" blockSize=\"512\" " + attrs + "><LocalDataSet kind=\"1\">" +
           "<PDevSection guid=\"" + guid + "\" firstSector=\"" + std::to_string(vid * 100) + "\" lastSector=\"" +
           std::to_string(vid * 100 + 99) + "\" seqNo=\"1\" isLast=\"1\"/></LocalDataSet>" + inner + "</VirtualDev>";
}
std::string client(const char *name, int id, const std::vector<int> &vids) {
    std::string a;
    for (int v : vids) a += "<ResourceAssignment vid=\"" + std::to_string(v) + "\" access=\"2\"/>";
    return std::string("<SANClient name=\"") + name + "\" id=\"" + std::to_string(id) + "\"><ResourceGroup>" + a +
           "</ResourceGroup></SANClient>";
}

class resgate_load : public ResgateCoreTest {
  protected:
    std::string dir, conf;
    void SetUp() override {
        ResgateCoreTest::SetUp();
        fake_core_register(2, add_model);
        fake_core_register(3, remove_model);
        fake_core_register(44, remove_n_model);
        mkdir(root.sub("/proc/brevan").c_str(), 0755);
        resgateDebugLevel = 3;
        QLNReopenEventLog();
        dir = std::string(XML_BREVAN_HOME_DIR()) + "/etc/srv";
        conf = dir + "/brevan.conf";
    }
    void TearDown() override {
        resgateDebugLevel = 0;
        ResgateCoreTest::TearDown();
    }
    // The configuration file and an empty dynamic file beside it.
    void write_conf(const std::string &body, const std::string &attrs = "", const std::string &path = "") {
        bvtest_write_file(path.empty() ? conf : path, "<?xml version=\"1.0\"?>\n<Tessel name=\"srv\" " + attrs +
                                                          ">" + pdevs() + body + "</Tessel>\n");
        bvtest_write_file(dir + "/brevan.dat", "<DynamicInfo name=\"srv\"><SANResources/></DynamicInfo>");
    }
    // VIDs of the code-2 records and {vid, client} of the code-4 records in the journal j.
    static W added(const std::vector<fake_core_jrec> &j) {
        W v;
        for (auto &r : j)
            if (r.code == 2) v.push_back(le_words(r.sent_bytes)[16]);
        return v;
    }
    static std::vector<W> assigned(const std::vector<fake_core_jrec> &j) {
        std::vector<W> v;
        for (auto &r : j)
            if (r.code == 4) v.push_back({le_words(r.sent_bytes)[0], le_words(r.sent_bytes)[2]});
        return v;
    }
    // The lines the fake management daemon logged while fn ran.
    std::vector<std::string> mgtd_lines(const std::function<void()> &fn) {
        bool ok = false;
        std::vector<std::string> lines = fake_mgtd_lines(root.sub("/tmp/mgtd.log"), fn, &ok);
        EXPECT_TRUE(ok) << "the fake management daemon did not start or did not log the end";
        return lines;
    }
    std::vector<QLNEventRecord> events() {
        std::vector<QLNEventRecord> recs;
        QLNReadEventLog(QLNEventLogPath(), &recs);
        return recs;
    }
};

// The codes of an own load in their order: settings, the parameter lines on the node, one code 2 per
// device, one code 4 per assignment, then the snapshot options and the loaded notice.
TEST_F(resgate_load, OwnLoadSendsTheCodesInOrder) {
    write_conf("<ReplicationTuning microscan=\"1\" cmdsOut=\"9\" windowSize=\"700\"/><VirtualDevs>" + dev(8, 1) +
                   dev(9, 1) + "</VirtualDevs>" + client("h1", 3, {8, 9}) + client("h2", 4, {9}),
               R"(mirrorSyncCmdsOut="7" mirrorSyncBlockSize="128" coreDebugLevel="2")");
    bvnmgrDebugLevel = 3;
    ASSERT_EQ(0, addIOResource(conf.c_str(), 0));
    bvnmgrDebugLevel = 0;
    auto j = journal();
    const W order = {37, 18, 2, 2, 4, 4, 4, 41, 35};
    W c;
    for (auto &r : j) c.push_back(uint32_t(r.code));
    EXPECT_EQ(order, c);
    EXPECT_EQ((std::vector<W>{{8, 3}, {9, 3}, {9, 4}}), assigned(j));
    EXPECT_EQ((W{0}), le_words(j[0].sent_bytes));  // not in a failover pair
    EXPECT_EQ((W{480, 1}), le_words(j[7].sent_bytes, 2));
    std::vector<std::string> lines;
    for (auto &r : node())
        if (r.nr == 31) lines.emplace_back(r.sent_bytes.begin(), r.sent_bytes.end());
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ((std::vector<std::string>{"mirror-sync-cmdsout 7", "mirror-sync-blksize 128", "replication-microscan 1"}),
              std::vector<std::string>(lines.begin(), lines.begin() + 3));
    EXPECT_EQ(0u, lines[3].rfind("window-size ", 0)) << lines[3];
    EXPECT_EQ(0u, lines[4].rfind("replication-cmdsout ", 0)) << lines[4];
    EXPECT_NE(std::string::npos, trace().find("echo \"debug=2\" > /tmp/.zavivucntl"));
    EXPECT_EQ(0, resBusy.load());
    EXPECT_EQ(0, loadingRes.load());
}

// The push as the independent journal reader shows it, both journals merged by time: settings,
// the parameter lines on the node, the devices, the assignments, the Fibre Channel requests, then the
// snapshot options and the loaded notice.
TEST_F(resgate_load, JournalsOfAPushReadInTheDocumentedOrder) {
    bvtest_write_file(conf, std::string("<?xml version=\"1.0\"?>\n<Tessel name=\"srv\" fcEnabled=\"1\">") +
                                "<PhysicalResource><PhysicalAdapter number=\"1\" wwpn=\"210000e08b000001\" mode=\"2\" "
                                "module=\"qla2300\"/><PhysicalDevSection><PhysicalDev guid=\"" + kGuidA +
                                "\" category=\"1\" adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/></PhysicalDevSection>"
                                "</PhysicalResource><VirtualDevs>" + dev(8, 1) + dev(9, 1) + "</VirtualDevs>" +
                                client("h1", 3, {8, 9}) + "</Tessel>\n");
    bvtest_write_file(dir + "/brevan.dat", "<DynamicInfo name=\"srv\"><SANResources/></DynamicInfo>");
    ASSERT_EQ(0, addIOResource(conf.c_str(), 0));
    // (time, "code N" or "node N") from the reader's lines.
    std::vector<std::pair<long long, std::string>> seq;
    for (const std::string &j : {fake_core_dir() + "/journal", root.sub("/var/lib/kbv/conf/journal")}) {
        int rc = -1;
        std::istringstream in(bvtest_run("python3 " + bvtest_source_dir() + "/tests/checkers/kbv_journal.py " + j, &rc));
        ASSERT_EQ(0, rc) << j;
        for (std::string l; std::getline(in, l);) {
            long long t = 0;
            int n = 0;
            if (sscanf(l.c_str(), "cmd t=%lld pid=%*d code=%d", &t, &n) == 2) seq.emplace_back(t, "code " + std::to_string(n));
            if (sscanf(l.c_str(), "ioctl t=%lld pid=%*d word=%*s nr=%d", &t, &n) == 2)
                seq.emplace_back(t, "node " + std::to_string(n));
        }
    }
    std::stable_sort(seq.begin(), seq.end(), [](auto &a, auto &b) { return a.first < b.first; });
    std::vector<std::string> steps;  // runs of one kind folded
    for (auto &e : seq)
        if (steps.empty() || steps.back() != e.second) steps.push_back(e.second);
    const std::vector<std::string> order = {"code 37", "code 18", "node 31", "code 2", "code 4", "code 41", "code 35"};
    size_t at = 0;
    for (const std::string &want : order) {
        auto it = std::find(steps.begin() + long(at), steps.end(), want);
        ASSERT_NE(steps.end(), it) << want << " after step " << at;
        at = size_t(it - steps.begin());
    }
    // The Fibre Channel requests come between the assignments and the snapshot options.
    auto first4 = std::find(steps.begin(), steps.end(), "code 4");
    auto fc = std::find_if(first4, steps.end(), [](auto &s) { return s.rfind("node 1", 0) == 0 && s != "node 1"; });
    auto opts = std::find(steps.begin(), steps.end(), "code 41");
    EXPECT_LT(fc - steps.begin(), opts - steps.begin());
    std::string all;
    for (auto &s : steps) all += s + "; ";
    SCOPED_TRACE(all);
    EXPECT_EQ("code 35", steps.back());
}

// A takeover: the partner's id range instead of the debug levels, a failover pair, and neither the
// snapshot options nor the loaded notice; the partner's dynamic status is cleared first.
TEST_F(resgate_load, TakeoverSendsTheIdRangeAndNoLoadedNotice) {
    write_conf("<VirtualDevs>" + dev(8, 1) + "</VirtualDevs>" + client("h1", 3, {8}), R"(coreDebugLevel="2")");
    bvnmgrDebugLevel = 3;
    ASSERT_EQ(0, addIOResource(conf.c_str(), 1));
    bvnmgrDebugLevel = 0;
    auto j = journal();
    W c;
    for (auto &r : j) c.push_back(uint32_t(r.code));
    EXPECT_EQ((W{37, 36, 36, 18, 2, 4}), c);
    EXPECT_EQ((W{1}), le_words(j[0].sent_bytes));
    EXPECT_EQ(std::string::npos, trace().find("echo \"debug="));
}

// A failed open of the node: -1, nothing sent, the flags low; an unreadable file the same.
TEST_F(resgate_load, FailedOpenTouchesNothingAndLeavesTheFlagsLow) {
    write_conf("<VirtualDevs>" + dev(8, 1) + "</VirtualDevs>");
    ASSERT_EQ(0, unlink(root.sub("/dev/bvdev/kbvconf").c_str()));
    EXPECT_EQ(-1, addIOResource(conf.c_str(), 0));
    EXPECT_EQ(-1, addIOResource(conf.c_str(), 1));
    EXPECT_EQ(0, resBusy.load());
    EXPECT_EQ(0, loadingRes.load());
    EXPECT_NE(std::string::npos, trace().find("addIOResource() cannot open /dev/bvdev/kbvconf: "));
    EXPECT_EQ(-1, addIOResource((dir + "/none").c_str(), 0));
    EXPECT_EQ(-1, addIOResource(nullptr, 0));
    EXPECT_TRUE(journal().empty());
}

// With failoverPrimary the first pass takes only the replicas (0x2000), and the client named like the
// server is left out unless a replica held for this server or a type 22/23 device was added. Device 8
// is loaded already, so each client added is seen by its code 4 for it.
TEST_F(resgate_load, FailoverPrimaryLoadAndTheServerNamedClient) {
    struct Case {
        const char *what;
        std::string devs;
        W added;
        std::vector<W> assigned;
    } cases[] = {
        {"only own devices", "<VirtualDevs>" + dev(8, 1) + "</VirtualDevs>", {}, {{8, 3}}},
        {"a replica of this server's", "<VirtualDevs>" + dev(8, 1) + "</VirtualDevs><ReplicaDevs>" +
             dev(9, 5, "", "<ReplicaInfo hostName=\"srv\"/>") + "</ReplicaDevs>",
         {9}, {{8, 3}}},
        {"a replica held for this server", "<VirtualDevs>" + dev(8, 1) + "</VirtualDevs><ReplicaDevs>" +
             dev(9, 5, "", "<ReplicaInfo hostName=\"other\"/>") + "</ReplicaDevs>",
         {9}, {{8, 5}, {8, 3}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        unload(9);
        load(8);  // loaded before: what each client is given shows whether it was added
        write_conf(k.devs + client("SRV", 5, {8, 9}) + client("h1", 3, {8}) + "<FailoverPrimary name=\"peer\"/>");
        ASSERT_EQ(0, addIOResource(conf.c_str(), 0));
        auto j = journal();
        EXPECT_EQ(k.added, added(j));
        EXPECT_EQ(k.assigned, assigned(j));
        EXPECT_EQ(1u, le_words(j[0].sent_bytes)[0]);  // code 37: in a pair
    }
}

// A complete repository is taken out and added again; an incomplete one still loaded is removed with
// the event; one not loaded only records the event.
TEST_F(resgate_load, RepositoryRemovedAndAddedOrRecordedAsNotAttachable) {
    struct Case {
        const char *what;
        const char *guid;
        bool loaded;
        W codes;
        size_t events;
    } cases[] = {
        // The add that follows fails in the recording core's emulation (its own event, not counted).
        {"complete, loaded", kGuidA, true, {3, 2}, SIZE_MAX},
        {"incomplete, loaded", kGuidGone, true, {3}, 1},
        {"incomplete, not loaded", kGuidGone, false, {}, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        QLNReopenEventLog();
        unlink(QLNEventLogPath().c_str());
        write_conf("<VirtualDevs>" + dev(5, 15, "", "", k.guid) + "</VirtualDevs>");
        unload(5);
        if (k.loaded) load(5);
        ASSERT_EQ(0, addIOResource(conf.c_str(), 0));
        W c;
        for (auto &r : journal())
            if (r.code == 2 || r.code == 3) c.push_back(uint32_t(r.code));
        EXPECT_EQ(k.codes, W(c.begin(), c.begin() + std::min(c.size(), k.codes.size())));
        if (k.codes.size() < 2) {
            EXPECT_EQ(k.codes, c);
        }
        auto ev = events();
        if (k.events == SIZE_MAX) continue;
        ASSERT_EQ(k.events, ev.size());
        if (ev.empty()) continue;
        EXPECT_EQ("DIVOZA_ZAZE", ev[0].source);
        EXPECT_EQ('E', ev[0].type);
        EXPECT_EQ(0, ev[0].category);
        EXPECT_EQ(10496u, ev[0].id);
        EXPECT_EQ("Failed to attach tle repository", ev[0].text);
    }
    EXPECT_NE(std::string::npos, trace().find("TLE repository not loadable - remove invalid repository vid 5"));
    EXPECT_NE(std::string::npos, trace().find("Remove TLE repository vid 5 (in recovery mode) leftover from import."));
}

// Two type-17 tapes leave the file (and the emulation's client) with one more updateCount; the file
// still passes the schema.
TEST_F(resgate_load, TapesOfType17LeaveTheFileOnce) {
    write_conf("<VirtualDevs>" + dev(8, 1) + "</VirtualDevs><TapeDevs>" + dev(40, 17) + dev(41, 17) + dev(42, 16) +
                   "</TapeDevs>" + client("srv-TLE", 9, {40, 41, 42}),
               R"(vtlEnabled="1" updateCount="4")");
    ASSERT_EQ(0, addIOResource(conf.c_str(), 0));
    TesselPtr t(readTessel(conf.c_str()));
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(5, t->updateCount);
    EXPECT_EQ(nullptr, getVirtualDev(t.get(), 40));
    EXPECT_EQ(nullptr, getVirtualDev(t.get(), 41));
    EXPECT_NE(nullptr, getVirtualDev(t.get(), 42));
    SANClient *c = getSANClient(t.get(), 9);
    ASSERT_NE(nullptr, c);
    ASSERT_EQ(1, c->resourceGroupCount);
    ASSERT_EQ(1, c->resourceGroups[0]->assignmentCount);
    EXPECT_EQ(42, c->resourceGroups[0]->assignments[0]->vid);
    int rc = -1;
    std::string out = bvtest_run("xmllint --noout --schema " + qlnxml_test::schemaPath(qlnxml::FileKind::Tessel) +
                                     " " + conf + " 2>&1",
                                 &rc);
    EXPECT_EQ(0, rc) << out;
    // Loaded again: nothing left to delete, the file is not rewritten.
    ASSERT_EQ(0, addIOResource(conf.c_str(), 0));
    TesselPtr again(readTessel(conf.c_str()));
    EXPECT_EQ(5, again->updateCount);
    EXPECT_NE(std::string::npos, trace().find("cannot get new device support file, err = "));
}

// --- Takeover and failback ------------------------------------------------------------------------

TEST_F(resgate_load, RecoveryRepositoryAddedOnceWithTheRecoverFlag) {
    write_conf("<TLERepository>" + dev(5, 15) + "</TLERepository>");
    TesselPtr t(readTessel(conf.c_str()));
    ASSERT_NE(nullptr, t);
    ASSERT_NE(nullptr, t->tleRepository);
    load(5);
    EXPECT_EQ(0, addRepositoryInRecoveryMode(t.get()));
    EXPECT_TRUE(journal().empty());
    unload(5);
    addRepositoryInRecoveryMode(t.get());
    EXPECT_EQ((W{5}), added(journal()));
    EXPECT_EQ(0, recoverTLE.load());
    write_conf("");
    TesselPtr none(readTessel(conf.c_str()));
    EXPECT_EQ(-1, addRepositoryInRecoveryMode(none.get()));
}

// addPrimary: the flag raised around the load, the notice after it; null answers for an unreadable
// file, nothing sent.
TEST_F(resgate_load, AddPrimaryLoadsThePartnerAndNotifies) {
    const std::string fc = dir + "/brevan.conf.FCconf";
    write_conf("<VirtualDevs>" + dev(8, 1) + dev(9, 1) + "</VirtualDevs>", "", fc);
    g_flagAtAdd.clear();
    int rc = -2;
    auto lines = mgtd_lines([&] { rc = addPrimary(fc.c_str()); });
    EXPECT_EQ(0, rc);
    EXPECT_EQ((std::vector<int>{1, 1}), g_flagAtAdd);
    EXPECT_EQ(0, inAddPrimary);
    EXPECT_EQ((std::vector<std::string>{"addPrimary " + fc + " 507935"}), lines);
    EXPECT_EQ((W{8, 9}), added(journal()));
    EXPECT_NE(std::string::npos, trace().find("Add new replication/stillpoint schedule for xml file " + fc));
    lines = mgtd_lines([&] { rc = addPrimary((dir + "/none").c_str()); });
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(journal().empty());
}

// The failback: the loaded devices ascending in one code 44 after the repository left the emulation,
// with both notices; a failed batch answers -1 and still sends both.
TEST_F(resgate_load, QuickRemoveSendsOneSortedBatchAfterTheRepository) {
    const std::string fc = dir + "/brevan.conf.FCconf";
    write_conf("<VirtualDevs>" + dev(12, 1) + dev(8, 1) + dev(10, 1) + dev(9, 1) + "</VirtualDevs>" +
                   "<TLERepository>" + dev(5, 15) + "</TLERepository>",
               "", fc);
    for (int v : {12, 8, 10, 5}) load(v);
    int rc = -2;
    auto lines = mgtd_lines([&] { rc = quickRemovePrimary(fc.c_str(), 3); });
    EXPECT_EQ(0, rc);
    EXPECT_EQ((std::vector<std::string>{"removePrimary " + fc + " 507935", "removePrimary " + fc + " 0"}), lines);
    auto j = journal();
    auto batch = std::find_if(j.begin(), j.end(), [](auto &r) { return r.code == 44; });
    ASSERT_NE(j.end(), batch);
    EXPECT_EQ((W{3, 4, 5, 8, 10, 12}), le_words(batch->sent_bytes));
    EXPECT_EQ(1, std::count_if(j.begin(), j.end(), [](auto &r) { return r.code == 44; }));
    auto unload_rec = std::find_if(j.begin(), j.end(), [](auto &r) { return r.code == 100; });
    ASSERT_NE(j.end(), unload_rec);
    EXPECT_LT(unload_rec - j.begin(), batch - j.begin());
    EXPECT_EQ(0, resBusy.load());

    for (int v : {12, 8}) load(v);
    ASSERT_EQ(0, fake_core_rule("code 44: -5"));
    lines = mgtd_lines([&] { rc = quickRemovePrimary(fc.c_str(), 0); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, trace().find("ioctl errno = 5"));

    // The node gone: both notices, -1, nothing removed and nobody left busy.
    restart_core();
    journal();
    ASSERT_EQ(0, unlink(root.sub("/dev/bvdev/kbvconf").c_str()));
    lines = mgtd_lines([&] { rc = quickRemovePrimary(fc.c_str(), 0); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(2u, lines.size());
    for (auto &r : journal()) EXPECT_NE(44, r.code);
    EXPECT_EQ(0, resBusy.load());
    EXPECT_NE(std::string::npos, trace().find("quickRemoveIOResource() cannot open /dev/bvdev/kbvconf: "));
}

// --- NAS devices and the cache reset --------------------------------------------------------------

const std::string kNasFs = R"(<NASFileSystem fsType="100"/>)";

TEST_F(resgate_load, NasOffSendsNothing) {
    write_conf("<NASDevs>" + dev(20, 2, "", kNasFs) + "</NASDevs>");
    int rc = 0;
    auto lines = mgtd_lines([&] { rc = addNASResource(conf.c_str()); });
    EXPECT_EQ(-1, rc);
    EXPECT_TRUE(lines.empty());
    EXPECT_TRUE(journal().empty());
    EXPECT_TRUE(node().empty());
    EXPECT_NE(std::string::npos, trace().find("Add NAS failed: NAS option is off"));
}

// The NAS load: a type-2 device only with its file system; the server's own client all of its
// access, another client its NAS devices, a type-6 device only when its source is that client.
TEST_F(resgate_load, NasLoadAndTheClientsItServes) {
    write_conf("<VirtualDevs>" + dev(8, 1) + "</VirtualDevs><NASDevs>" + dev(20, 2, "", kNasFs) + dev(21, 2) +
                   "</NASDevs><ReplicaDevs>" + dev(22, 6, "", "<ReplicaInfo hostName=\"h2\"/>") +
                   dev(23, 6, "", "<ReplicaInfo hostName=\"H1\"/>") + "</ReplicaDevs>" +
                   client("srv", 5, {8, 20}) + client("h1", 3, {8, 20, 22, 23}),
               R"(nasEnabled="1")");
    load(8);
    int rc = -2;
    auto lines = mgtd_lines([&] { rc = addNASResource(conf.c_str()); });
    EXPECT_EQ(0, rc);
    EXPECT_EQ((std::vector<std::string>{"addPrimary " + conf + " 480"}), lines);
    auto j = journal();
    EXPECT_EQ((W{20, 22, 23}), added(j));
    EXPECT_EQ((std::vector<W>{{8, 5}, {20, 5}, {20, 3}, {23, 3}}), assigned(j));
    EXPECT_EQ(0, resBusy.load());
}

// The NAS unload: the notice before the file is even read, the own client out, and one batch also
// when no NAS device is loaded.
TEST_F(resgate_load, NasUnloadNotifiesFirstAndSendsTheBatch) {
    write_conf("<NASDevs>" + dev(21, 2, "", kNasFs) + dev(20, 2, "", kNasFs) + "</NASDevs>" + client("srv", 5, {20}),
               R"(nasEnabled="1")");
    struct Case {
        const char *what;
        std::vector<int> loaded;
        W batch;
    } cases[] = {{"none loaded", {}, {7, 0}}, {"two loaded", {21, 20}, {7, 2, 20, 21}}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        for (int v : k.loaded) load(v);
        int rc = -2;
        auto lines = mgtd_lines([&] { rc = removeNASResource(conf.c_str(), 7); });
        EXPECT_EQ(0, rc);
        EXPECT_EQ((std::vector<std::string>{"removePrimary " + conf + " 480"}), lines);
        auto j = journal();
        auto batch = std::find_if(j.begin(), j.end(), [](auto &r) { return r.code == 44; });
        ASSERT_NE(j.end(), batch);
        EXPECT_EQ(k.batch, le_words(batch->sent_bytes));
        EXPECT_EQ(k.batch.size() * 4, batch->sent_bytes.size());
    }
    int rc = 0;
    auto lines = mgtd_lines([&] { rc = removeNASResource((dir + "/none").c_str(), 7); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ((std::vector<std::string>{"removePrimary " + dir + "/none 480"}), lines);
    EXPECT_TRUE(journal().empty());
}

// The cache resource device out (code 3, EINVAL as removed) and in again, the cache switched with
// command 0 when its flag is 0.
TEST_F(resgate_load, CacheResetRemovesAndAddsTheCacheDevice) {
    write_conf("<VirtualDevs>" + dev(8, 1, R"(cacheEnabled="1")", R"(<CacheResource vid="2000008" flag="0"/>)") +
               dev(9, 1, R"(cacheEnabled="1")", R"(<CacheResource vid="2000009" flag="1"/>)") + dev(10, 1) +
               "</VirtualDevs><CacheDevs>" + dev(2000008, 12) + dev(2000009, 12) + "</CacheDevs>");
    TesselPtr t(readTessel(conf.c_str()));
    ASSERT_NE(nullptr, t);
    struct Case {
        const char *what;
        int vid;
        bool loaded;
        const char *rule;
        int result;
        W codes;
        bool control;
    } cases[] = {
        {"no cache", 10, true, nullptr, RESET_CACHE_NO_CACHE, {}, false},
        {"not loaded", 8, false, nullptr, 0, {}, false},
        {"flag 0", 8, true, nullptr, 0, {3, 2}, true},
        {"flag 1", 9, true, nullptr, 0, {3, 2}, false},
        {"already removed", 8, true, "code 3: -22", 0, {3, 2}, true},
        {"removal fails", 8, true, "code 3: -5", RESET_CACHE_REMOVE_FAILED, {3}, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        restart_core();
        if (k.rule) {
            ASSERT_EQ(0, fake_core_rule(k.rule));
        }
        VirtualDev *v = getVirtualDev(t.get(), k.vid);
        int cache = v->cacheResource ? v->cacheResource->vid : 0;
        unload(cache);
        if (k.loaded) load(cache);
        EXPECT_EQ(k.result, resetCacheForVirtualDev(t.get(), v));
        W c;
        for (auto &r : journal())
            if (r.code == 2 || r.code == 3) c.push_back(uint32_t(r.code));
        EXPECT_EQ(k.codes, c);
        bool control = false;
        for (auto &r : node()) {
            if (r.nr == 17) control = control || le_words(r.sent_bytes, 2) == W{uint32_t(cache), 0};
        }
        EXPECT_EQ(k.control, control);
    }
    ASSERT_EQ(0, unlink(root.sub("/dev/bvdev/kbvconf").c_str()));
    EXPECT_EQ(RESET_CACHE_OPEN_FAILED, resetCacheForVirtualDev(t.get(), getVirtualDev(t.get(), 8)));
}

}  // namespace
