// The dynamic configuration's physical refresh in memory, and the refresh of its file after a rescan:
// counting, offline adapters and paths, pruning, ranges, the first build, unreadable files, write
// failures and the lock.
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "qlnlog.h"
#include "qlnxml_model.h"
#include "qxutil.h"
#include "reconcile.h"
#include "scsi_adapter.h"
#include "scsi_records.h"
#include "xml_test_fixture.h"
#include "xml_util.h"

namespace {

using namespace xmlu_test;

// Adapters 1 and 2; a disk seen on both (two aliases) and a disk on adapter 1 alone.
const char kTwoPaths[] = R"(<PhysicalResource><PhysicalAdapter number="1"/><PhysicalAdapter number="2"/>
  <PhysicalDevSection>
    <PhysicalDev guid="gA" category="2" deviceType="Direct-Access" adapter="1" channel="0" id="0" lun="0" lastSector="19999">
      <DeviceAlias host="1" channel="0" id="0" lun="0"/><DeviceAlias host="2" channel="0" id="0" lun="0"/></PhysicalDev>
    <PhysicalDev guid="gB" category="2" deviceType="Direct-Access" adapter="1" channel="0" id="3" lun="0" lastSector="19999"/>
  </PhysicalDevSection></PhysicalResource>)";

std::vector<SCSIAdapter> table(std::initializer_list<int> numbers) {
    std::vector<SCSIAdapter> t;
    for (int n : numbers) {
        // Only the number is set; the other fields are zero.
        SCSIAdapter a{};
        a.number = n;
        t.push_back(a);
    }
    return t;
}

// "number:status[ guid@a:c:i:l=status ...]" per adapter, "|" between adapters.
std::string dump(const DynamicInfo &dyn) {
    std::string s;
    for (int i = 0; i < dyn.physicalResource.adptrCount; ++i) {
        const DIPhysicalAdapter *a = dyn.physicalResource.physicalAdapter[i];
        // Testing the text built so far keeps the separator away from the first adapter. An
        // adapter without devices is printed as number and status alone, such as 7:0. In both
        // places status 1 is online and 2 offline, while an adapter at 0 has not been judged yet.
        if (!s.empty()) s += " | ";
        s += std::to_string(a->number) + ":" + std::to_string(a->status);
        for (int k = 0; k < a->devCount; ++k) {
            const DIPhysicalDev *d = a->physicalDev[k];
            s += " " + std::string(d->guid) + "@" + std::to_string(d->adapter) + ":" + std::to_string(d->channel) +
                 ":" + std::to_string(d->id) + ":" + std::to_string(d->lun) + "=" + std::to_string(d->status);
        }
    }
    return s;
}

struct Dyn {
    DynamicInfo info{};
    // Only the contents are released, as the structure itself is a member. Doing it in the
    // destructor also covers a test that leaves early on a failed ASSERT.
    ~Dyn() { emptyDITessel(&info); }
};

std::vector<unsigned long> ids(const std::vector<QLNEventRecord> &ev) {
    std::vector<unsigned long> out;
    for (const QLNEventRecord &e : ev) out.push_back(e.id);
    return out;
}

using bvnmgr_dynrefresh = Rooted;

TEST_F(bvnmgr_dynrefresh, AdapterMissingFromTheTableIsOfflineOnEveryRefreshAndOnlineWhenBack) {
    TesselPtr t(kTwoPaths);
    ASSERT_NE(nullptr, t.t);
    Scan scan;
    // The scan sees both disks through adapter 1 only, so the path of gA on adapter 2 is missing.
    scan.add(1, 0, 0, 0);
    scan.add(1, 0, 3, 0);
    Dyn dyn;
    std::vector<SCSIAdapter> one = table({1}), both = table({1, 2});
    // Two adapters added, each judged, three paths.
    EXPECT_EQ(7, _dtsl_update_phy_res(&dyn.info, scan.count(), scan.devs.data(), t.t, 1, one.data()));
    EXPECT_EQ("1:1 gA@1:0:0:0=1 gB@1:0:3:0=1 | 2:2 gA@2:0:0:0=2", dump(dyn.info));
    // Nothing new, but every path counts.
    EXPECT_EQ(3, _dtsl_update_phy_res(&dyn.info, scan.count(), scan.devs.data(), t.t, 1, one.data()));
    std::vector<QLNEventRecord> ev = events();
    // Each refresh: the adapter offline, then the path on it missing from the scan.
    EXPECT_EQ((std::vector<unsigned long>{10208, 10213, 10208, 10213}), ids(ev));
    // The parameters are the adapter's number and the size of the table it was missing from.
    EXPECT_EQ((std::vector<std::string>{"2", "1"}), ev[2].params);
    EXPECT_EQ("Set Adapter 2 offline, adapter count 1", QLNExpandEventText(ev[2]));

    scan.add(2, 0, 0, 0);
    // The three paths count as before, and the fourth is adapter 2 changing from offline to
    // online.
    EXPECT_EQ(4, _dtsl_update_phy_res(&dyn.info, scan.count(), scan.devs.data(), t.t, 2, both.data()));
    EXPECT_EQ("1:1 gA@1:0:0:0=1 gB@1:0:3:0=1 | 2:1 gA@2:0:0:0=1", dump(dyn.info));
    EXPECT_EQ(4u, events().size());  // nothing new recorded

    // A number the table holds twice in a row is not found.
    std::vector<SCSIAdapter> twice = table({1, 2, 2});
    // Adapter 2 going offline again makes the fourth change. Its path stays online, because paths
    // are judged by the scan and adapters by the table.
    EXPECT_EQ(4, _dtsl_update_phy_res(&dyn.info, scan.count(), scan.devs.data(), t.t, 3, twice.data()));
    EXPECT_EQ("1:1 gA@1:0:0:0=1 gB@1:0:3:0=1 | 2:2 gA@2:0:0:0=1", dump(dyn.info));
    EXPECT_EQ(-1, _dtsl_update_phy_res(&dyn.info, scan.count(), scan.devs.data(), t.t, -1, nullptr));
}

TEST_F(bvnmgr_dynrefresh, StaleEntriesAndVanishedAdaptersArePruned) {
    TesselPtr t(kTwoPaths);
    ASSERT_NE(nullptr, t.t);
    Dyn dyn;
    // Adapter 5 is neither in the stored configuration nor in the table passed below, so it has to
    // go.
    for (int n : {1, 2, 5}) ASSERT_EQ(0, dadd_padapter(&dyn.info.physicalResource, n));
    TesselPtr stale(R"(<PhysicalResource><PhysicalDevSection>
        <PhysicalDev guid="gOld" adapter="1" channel="0" id="9" lun="0"/><PhysicalDev guid="gB" adapter="5" channel="0" id="3" lun="0"/>
        <PhysicalDev guid="gX" adapter="1" channel="0" id="0" lun="0"/></PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, stale.t);
    ASSERT_EQ(0, dadd_padp_pdev(dyn.info.physicalResource.physicalAdapter[0], stale.dev(0), nullptr, 1));
    // This entry has a valid address but the wrong GUID: 1:0:0:0 belongs to gA in the stored
    // configuration. It checks that an address alone does not keep an entry.
    ASSERT_EQ(0, dadd_padp_pdev(dyn.info.physicalResource.physicalAdapter[0], stale.dev(2), nullptr, 1));
    ASSERT_EQ(0, dadd_padp_pdev(dyn.info.physicalResource.physicalAdapter[2], stale.dev(1), nullptr, 1));
    std::vector<SCSIAdapter> both = table({1, 2});
    // The scan stays empty, so the three paths come out offline while both adapters, being in the
    // table, come out online.
    Scan scan;
    // 2 adapter statuses, 3 paths; pruned: the old GUID, a stored address under another disk's GUID,
    // adapter 5 with its entry.
    EXPECT_EQ(8, _dtsl_update_phy_res(&dyn.info, scan.count(), scan.devs.data(), t.t, 2, both.data()));
    EXPECT_EQ("1:1 gA@1:0:0:0=2 gB@1:0:3:0=2 | 2:1 gA@2:0:0:0=2", dump(dyn.info));
}

TEST_F(bvnmgr_dynrefresh, RangeRefreshLeavesWhatLiesOutside) {
    TesselPtr t(kTwoPaths);
    ASSERT_NE(nullptr, t.t);
    Dyn dyn;
    for (int n : {1, 2, 7}) ASSERT_EQ(0, dadd_padapter(&dyn.info.physicalResource, n));
    TesselPtr stale(R"(<PhysicalResource><PhysicalDevSection><PhysicalDev guid="gOld" adapter="1" channel="0" id="9" lun="0"/>
        <PhysicalDev guid="gOld" adapter="1" channel="0" id="1" lun="0"/></PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, stale.t);
    // Both stale entries sit on adapter 1, one at id 9 outside the range and one at id 1 inside
    // it. Only the second may be removed.
    for (int k = 0; k < 2; ++k)
        ASSERT_EQ(0, dadd_padp_pdev(dyn.info.physicalResource.physicalAdapter[0], stale.dev(k), nullptr, 1));
    auto list = std::make_unique<SCSIDeviceList>();
    *list = SCSIDeviceList{};
    // The lower ends come first and the upper ends second, each as adapter, channel, id and lun;
    // -1 as the upper lun leaves it open.
    const int range[8] = {1, 0, 0, 0, 1, 0, 2, -1};  // adapter 1, ids 0 to 2
    memcpy(list->range, range, sizeof range);
    Scan scan;
    list->devs[list->count++] = scan.add(1, 0, 0, 0);
    // With an empty table adapter 1 is judged offline. Adapters 2 and 7 are outside the range and
    // keep status 0 although they are missing as well.
    std::vector<SCSIAdapter> none = table({});
    SCSIAdapterList adapters{0, none.data()};
    // Adapter 1 offline; gA's two paths (its own address is in range); the stale entry at id 1.
    EXPECT_EQ(4, dtsl_update_phy_res_ex(&dyn.info, list.get(), t.t, &adapters));
    // The disk gB at id 3 is out of range and is not added. The path of gA on adapter 2 is handled
    // even so, since the device counts as in range by its own address, and it is offline because
    // the list does not hold it.
    EXPECT_EQ("1:2 gOld@1:0:9:0=1 gA@1:0:0:0=1 | 2:0 gA@2:0:0:0=2 | 7:0", dump(dyn.info));
    const std::string lines = trace();  // named by the entry point, not its helpers
    EXPECT_NE(std::string::npos, lines.find("dtsl_update_phy_res_ex"));
    EXPECT_EQ(std::string::npos, lines.find("adapter_pass"));
    EXPECT_EQ(-1, dtsl_update_phy_res_ex(&dyn.info, list.get(), t.t, nullptr));
    adapters.count = -1;
    EXPECT_EQ(-1, dtsl_update_phy_res_ex(&dyn.info, list.get(), t.t, &adapters));
}

TEST_F(bvnmgr_dynrefresh, FirstBuildMarksEveryAdapterOnline) {
    TesselPtr t(kTwoPaths);
    ASSERT_NE(nullptr, t.t);
    Scan scan;
    scan.add(2, 0, 0, 0);
    Dyn dyn;
    ASSERT_EQ(0, dadd_padapter(&dyn.info.physicalResource, 9));  // replaced
    // The first build answers 0 for success and not a count of changes. It takes no adapter table,
    // so the adapters come from the stored configuration.
    EXPECT_EQ(0, dtsl_set_phy_res(&dyn.info, scan.count(), scan.devs.data(), t.t));
    EXPECT_EQ("1:1 gA@1:0:0:0=2 gB@1:0:3:0=2 | 2:1 gA@2:0:0:0=1", dump(dyn.info));
    // Only the two paths missing from the scan are recorded; no adapter goes offline here.
    EXPECT_EQ((std::vector<unsigned long>{10213, 10213}), ids(events()));

    // A path on an adapter the stored side does not list.
    TesselPtr orphan(R"(<PhysicalResource><PhysicalAdapter number="1"/><PhysicalDevSection>
        <PhysicalDev guid="g" category="2" adapter="4" channel="0" id="0" lun="0"/></PhysicalDevSection></PhysicalResource>)");
    ASSERT_NE(nullptr, orphan.t);
    EXPECT_EQ(-1, dtsl_set_phy_res(&dyn.info, 0, nullptr, orphan.t));
    EXPECT_NE(std::string::npos, trace().find("Could not add DIPhysicalDev 4:0:0:0. missing DIPhysicalAdapter."));
    Dyn empty;
    TesselPtr none("");
    // An empty configuration is valid and gives 0 for both the build and the refresh, whereas a
    // missing one is a failure.
    EXPECT_EQ(0, dtsl_set_phy_res(&empty.info, 0, nullptr, none.t));
    EXPECT_EQ(0, _dtsl_update_phy_res(&empty.info, 0, nullptr, none.t, 0, nullptr));
    EXPECT_EQ(-1, dtsl_set_phy_res(&empty.info, 0, nullptr, nullptr));
}

TEST_F(bvnmgr_dynrefresh, OnePathJudgedAndRecorded) {
    TesselPtr t(kTwoPaths);
    ASSERT_NE(nullptr, t.t);
    Scan scan;
    scan.add(2, 0, 0, 0);
    const PhysicalDev *a = t.dev(0);
    // Without an alias the device's own address is looked up. The scan has only 2:0:0:0, so the
    // same device is offline by its own path and online by its second alias.
    EXPECT_EQ(2, getPhysicalDevStatus(a, nullptr, scan.count(), scan.data()));      // own path 1:0:0:0
    EXPECT_EQ(1, getPhysicalDevStatus(a, a->aliases[1], scan.count(), scan.data()));  // alias 2:0:0:0
    // Without a device the answer is offline, not an error.
    EXPECT_EQ(2, getPhysicalDevStatus(nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(1, a->adapter);  // the device itself is left as it was

    Dyn dyn;
    // Only adapter 2 exists, so recording the device's own path on adapter 1 fails with -1 and
    // must leave nothing behind.
    ASSERT_EQ(0, dadd_padapter(&dyn.info.physicalResource, 2));
    // The cases run in this order on one dynamic configuration, each starting from what the last
    // one left. The path is added as offline, then set online, then set online again, which still
    // answers 1.
    struct Case {
        const char *what;
        const PhysicalDev *pdev;
        const DeviceAlias *alias;
        uint8_t status;
        int result;
        const char *after;
    } cases[] = {
        {"no device", nullptr, nullptr, 1, 2, "2:0"},
        {"no dynamic adapter", a, nullptr, 1, -1, "2:0"},
        {"added", a, a->aliases[1], 2, 1, "2:0 gA@2:0:0:0=2"},
        {"updated", a, a->aliases[1], 1, 1, "2:0 gA@2:0:0:0=1"},
        {"same status", a, a->aliases[1], 1, 1, "2:0 gA@2:0:0:0=1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, update_di_phy_res(&dyn.info, c.pdev, c.alias, c.status)) << c.what;
        EXPECT_EQ(c.after, dump(dyn.info)) << c.what;
    }
}

// --- The refresh of the dynamic file ------------------------------------------------------------------

class bvnmgr_dynrefresh_file : public DxmlFiles {
  protected:
    Scan scan;
    std::vector<SCSIAdapter> adapters = table({1, 2});
    void SetUp() override {
        // This override hides the base class's SetUp, so the base has to be called by hand.
        DxmlFiles::SetUp();
        // These three records cover every path in the two-path configuration, so a refresh finds
        // all of them online.
        scan.add(1, 0, 0, 0);
        scan.add(2, 0, 0, 0);
        scan.add(1, 0, 3, 0);
    }
    int update() {
        return dxml_update(scan.count(), scan.devs.data(), conf.c_str(), dyn.c_str(), int(adapters.size()),
                           adapters.data());
    }
    // Writes a whole stored configuration; the name is what the refresh copies into the header of
    // the dynamic file.
    void putStored(const std::string &name, const std::string &body) {
        bvtest_write_file(conf, "<?xml version=\"1.0\"?>\n<Tessel name=\"" + name + "\">" + body + "</Tessel>\n");
    }
    // Reads the file from disk each time, so the result shows what was really written. A file that
    // cannot be read gives a word that matches no expected text.
    std::string readDyn(std::string (*what)(const DynamicInfo &)) {
        DynamicInfo *info = readDynamicInfo(dyn.c_str());
        if (info == nullptr) return "unreadable";
        std::string s = what(*info);
        freeDynamicInfo(info);
        return s;
    }
    static std::string headerAndClients(const DynamicInfo &d) {
        std::string s = d.name ? d.name : "(none)";
        for (int k = 0; k < d.sanClientList.clientCount; ++k)
            s += std::string(" ") + d.sanClientList.sanClient[k]->name + "=" + d.sanClientList.sanClient[k]->serverIP;
        return s;
    }
    // A refresh that writes goes through a temporary file and a rename, which gives the path a new
    // inode. Comparing inodes therefore shows whether the file was written, even with equal
    // contents.
    ino_t inode() {
        struct stat st {};
        return stat(dyn.c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

const char kClient[] = R"(<SANClient name="Host1" id="1" ipAddress="10.0.0.5"/>)";

TEST_F(bvnmgr_dynrefresh_file, FullRefreshWritesHeaderPathsAndClients) {
    putStored("srv2", std::string(kTwoPaths) + kClient);
    // HOST1 differs from the stored Host1 in case only. The two are taken as one client: the
    // address is updated and the spelling of the dynamic file stays. The other client is not
    // stored and is removed.
    putDynamic(R"(<SANClientList><SANClient name="HOST1" serverIP="10.0.0.1"/><SANClient name="gone" serverIP="x"/></SANClientList>)");
    // Header 1; adapters 2 added + 2 judged; 3 paths; one client updated, one removed.
    EXPECT_EQ(10, update());
    EXPECT_TRUE(schemaValid());
    EXPECT_EQ("srv2 HOST1=10.0.0.5", readDyn(headerAndClients));
    EXPECT_EQ("1:1 gA@1:0:0:0=1 gB@1:0:3:0=1 | 2:1 gA@2:0:0:0=1", readDyn(dump));
    EXPECT_TRUE(lockFree());
    const ino_t before = inode();
    EXPECT_EQ(3, update());  // every path counts: rewritten
    EXPECT_NE(before, inode());
}

TEST_F(bvnmgr_dynrefresh_file, NothingToCountWritesNothing) {
    // The stored name equals the one already in the dynamic file, and no adapters or devices are
    // stored. The adapters and disks in the scan add nothing to the count by themselves.
    putStored("srv", "");
    putDynamic("");
    const ino_t before = inode();
    EXPECT_EQ(0, update());
    EXPECT_EQ(before, inode());
}

TEST_F(bvnmgr_dynrefresh_file, PhysicalOnlyRangeRefreshKeepsHeaderAndClients) {
    putStored("srv2", std::string(kTwoPaths) + kClient);
    putDynamic(R"(<SANClientList><SANClient name="old" serverIP="x"/></SANClientList>)");
    auto list = std::make_unique<SCSIDeviceList>();
    *list = SCSIDeviceList{};
    // All ends are open, so the range covers everything.
    for (int k = 0; k < 8; ++k) list->range[k] = -1;
    for (SCSI_DEV *d : scan.devs) list->devs[list->count++] = d;
    SCSIAdapterList al{int(adapters.size()), adapters.data()};
    // The final 1 limits the refresh to the physical part: two adapters added, two judged and
    // three paths. The header and the client stay as they were until the next call passes 0.
    EXPECT_EQ(7, dxml_update_ex(list.get(), conf.c_str(), dyn.c_str(), &al, 1));
    EXPECT_EQ("srv old=x", readDyn(headerAndClients));
    EXPECT_EQ("1:1 gA@1:0:0:0=1 gB@1:0:3:0=1 | 2:1 gA@2:0:0:0=1", readDyn(dump));
    // The adapters are settled by now, which leaves one for the header, three paths, and two for
    // the clients, one added and one removed.
    EXPECT_EQ(1 + 3 + 2, dxml_update_ex(list.get(), conf.c_str(), dyn.c_str(), &al, 0));  // header, paths, clients
    EXPECT_EQ("srv2 Host1=10.0.0.5", readDyn(headerAndClients));
    EXPECT_TRUE(schemaValid());
}

TEST_F(bvnmgr_dynrefresh_file, UnreadableFilesAnswerFailureAndChangeNothing) {
    putDynamic("");
    const std::string old = bvtest_read_file(dyn);
    bvtest_write_file(conf, "<Tessel");
    EXPECT_EQ(-1, update());
    putStored("srv", kTwoPaths);
    bvtest_write_file(dyn, "<DynamicInfo");
    EXPECT_EQ(-1, update());
    // The broken file is left as it is and not replaced by a new one.
    EXPECT_EQ("<DynamicInfo", bvtest_read_file(dyn));
    EXPECT_TRUE(lockFree());
    std::vector<QLNEventRecord> ev = events();
    ASSERT_EQ(2u, ev.size());
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(10204u, ev[k].id);
        EXPECT_EQ('E', ev[k].type);
        EXPECT_EQ("cannot parse configuration", ev[k].text);
    }
    // Each failed refresh records one event, naming the file that could not be parsed: first the
    // stored configuration, then the dynamic one.
    EXPECT_EQ((std::vector<std::string>{conf}), ev[0].params);
    EXPECT_EQ((std::vector<std::string>{dyn}), ev[1].params);
    EXPECT_NE(std::string::npos, trace().find("cannot parse dynamic xml file " + dyn));

    // A failing physical step (a path on an adapter the stored side lacks) writes nothing.
    putDynamic("");
    putStored("srv9", R"(<PhysicalResource><PhysicalDevSection><PhysicalDev guid="g" category="2" adapter="4" channel="0" id="0" lun="0"/>
        </PhysicalDevSection></PhysicalResource>)");
    const std::string before = bvtest_read_file(dyn);
    EXPECT_EQ(-1, update());
    EXPECT_EQ(before, bvtest_read_file(dyn));
    EXPECT_NE(std::string::npos, trace().find("cannot update dynamic xml physical resource"));
    EXPECT_TRUE(lockFree());
}

TEST_F(bvnmgr_dynrefresh_file, WriteFailureAtEachStepKeepsTheOldFile) {
    using qlnxml::WriteStep;
    putStored("srv2", kTwoPaths);
    for (WriteStep step : {WriteStep::Create, WriteStep::Write, WriteStep::Fsync, WriteStep::Close, WriteStep::Rename}) {
        SCOPED_TRACE(int(step));
        // Each round starts from a fresh file, so one step's outcome cannot hide that of the next.
        putDynamic("");
        const std::string old = bvtest_read_file(dyn);
        qlnxml::injectWriteFault(step, qlnxml::Fault::Fail);
        EXPECT_EQ(-1, update());
        // The fault is cleared before the files are examined, so it cannot reach a later write.
        qlnxml::clearWriteFault();
        EXPECT_EQ(old, bvtest_read_file(dyn));
        EXPECT_EQ("srv", readDyn(headerAndClients));
        EXPECT_TRUE(lockFree());
        // The failed write must also remove its temporary file.
        EXPECT_EQ("", qlnxml_test::temporaries(dir));
    }
}

// A second process holds the lock across its own read and write: the refresh waits, and neither change
// is lost.
TEST_F(bvnmgr_dynrefresh_file, WaitsForTheLockAndLosesNoUpdate) {
    putStored("srv2", kTwoPaths);
    putDynamic("");
    int locked[2];
    ASSERT_EQ(0, pipe(locked));
    pid_t holder = fork();
    if (holder == 0) {
        // Ends the child if it gets stuck, so that the parent does not wait for it forever.
        alarm(10);
        QXLOCK *l = qxLockDXML(dyn.c_str(), 15);
        DynamicInfo *info = l ? readDynamicInfo(dyn.c_str()) : nullptr;
        char one = 1;
        // The byte is sent after the lock is taken and the file read. From here the parent may
        // start its refresh, which then meets a held lock.
        if (write(locked[1], &one, 1) != 1) _exit(2);
        usleep(300 * 1000);  // the refresh is blocked meanwhile: without the lock it would write first
        int bad = info == nullptr;
        if (info) {
            // The refresh does not set this field, so finding 7 afterwards shows that the child's
            // write survived.
            info->failoverState = 7;
            bad |= writeDynamicInfo(dyn.c_str(), info) != 0;
            freeDynamicInfo(info);
        }
        qxUnlockSem(l, 0);
        // Leaves without returning into the test runner, which would otherwise go on in the child
        // as well.
        _exit(bad);
    }
    char one = 0;
    ASSERT_EQ(1, ::read(locked[0], &one, 1));
    // Header 1, two adapters added and two judged, and three paths.
    EXPECT_EQ(8, update());
    EXPECT_EQ(0, qlnxml_test::exitStatus(holder));
    close(locked[0]);
    close(locked[1]);
    // Both changes can be present only if the refresh read the file after the child had written
    // it: a copy read earlier would have put the old state back.
    EXPECT_EQ(7, dxml_get_fo_state(dyn.c_str()));
    EXPECT_EQ("srv2", readDyn(headerAndClients));
}

}  // namespace
