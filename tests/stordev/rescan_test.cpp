// The rescans against the code-15 responder, with the recording double in the reconciliation's place:
// what each update is handed and when it is called, the answers and events, the site script, and the
// kernel's requests (read back from the SCSI layer stand-in's journal).
#include <cerrno>
#include <chrono>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "bv_sysroot.h"
#include "reconcile_double.h"
#include "scan_fixture.h"
#include "scsi_rescan.h"

namespace {

// The scan's SAN with the virtual host adapter "rozadi" as host 6: rz0 (6:0:1:0) attached, rz1
// (6:0:2:0) presented but not yet attached.
std::string rescan_san() {
    std::string s = kScanSan;
    s.insert(s.rfind("</san>"), R"(  <adapter host="6" driver="rozadi"><line>virtual adapter</line></adapter>
  <tape name="rz0" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="R0">
    <path adapter="6" channel="0" id="1" lun="0"/>
  </tape>
  <tape name="rz1" vendor="TAPECO" product="LTO-4 DRIVE" revision="B63Z" serial="R1">
    <path adapter="6" channel="0" id="2" lun="0" attached="false"/>
  </tape>
)");
    return s;
}

const char kConfFile[] = "/etc/brevan.conf";
const char kDynFile[] = "/etc/brevan.dat";

void rebuilt(Tessel *, VirtualDev **, int) {}

class stordev_rescan : public stordev_scan {
  protected:
    std::string san = rescan_san();
    const char *san_xml() const override { return san.c_str(); }
    void SetUp() override {
        stordev_scan::SetUp();
        reconcile_double().reset();
        bvtest_write_file(root.sub("/var/san/requests"), "");
    }
    std::vector<std::string> requests() const {
        std::vector<std::string> v;
        std::istringstream in(bvtest_read_file(root.sub("/var/san/requests")));
        for (std::string l; std::getline(in, l);)
            if (!l.empty()) v.push_back(l);
        return v;
    }
    std::vector<ReconcileCall> &calls() { return reconcile_double().calls; }
    void answer(const char *fn, int a) { reconcile_double().answers[fn].push_back(a); }
    void unload_node() {
        std::string xml = san;
        xml.replace(xml.find("<kernel queue_depth=\"16\"/>"), 26, "<kernel queue_depth=\"16\" unloaded=\"kbvconf\"/>");
        relay(xml);
    }
    // A site script that appends $RESCAN_MARK to a log of the root.
    std::string script_log() const { return root.sub("/tmp/resetlun.log"); }
    void plant_script() {
        std::string p = bv_path(RESCAN_SITE_SCRIPT);
        ASSERT_EQ(0, bv_mkparents(p));
        bvtest_write_file(p, "#!/bin/sh\necho \"$RESCAN_MARK $0 $#\" >> " + script_log() + "\n");
        ASSERT_EQ(0, chmod(p.c_str(), 0755));
    }
    // The script's lines once n are there (a real-time bound, so a missing run fails, not hangs).
    std::vector<std::string> script_runs(size_t n) {
        auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<std::string> v;
        for (;;) {
            v.clear();
            std::istringstream in(bvtest_read_file(script_log()));
            for (std::string l; std::getline(in, l);) v.push_back(l);
            if (v.size() >= n || std::chrono::steady_clock::now() > limit) return v;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    size_t started() const {
        size_t n = 0;
        std::string tr = trace(), what = "started " + bv_path(RESCAN_SITE_SCRIPT);
        for (size_t at = tr.find(what); at != std::string::npos; at = tr.find(what, at + 1)) ++n;
        return n;
    }
};

}  // namespace

TEST_F(stordev_rescan, FullUpdateAnswersEventsAndOrder) {
    bvnmgrDebugLevel = 2;
    struct Row {
        const char *what;
        int stored, dynamic;  // the double's answers
        int result;
        std::vector<std::string> called;
        const char *event;  // 10101's "text|param", null: none
    } rows[] = {
        {"sum", 2, 3, 5, {"xml_update", "dxml_update"}, nullptr},
        {"stored fails", -1, 0, -2, {"xml_update"}, "cannot update configuration|/etc/brevan.conf"},
        {"dynamic fails", 1, -1, -3, {"xml_update", "dxml_update"},
         "cannot update dynamic configuration|/etc/brevan.dat"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        reconcile_double().reset();
        unlink(QLNEventLogPath().c_str());
        QLNReopenEventLog();
        answer("xml_update", r.stored);
        answer("dxml_update", r.dynamic);
        EXPECT_EQ(r.result, check_scsi(kConfFile, kDynFile, 1, rebuilt));
        EXPECT_EQ(r.called, reconcile_double().names());
        std::vector<std::string> ev = events(EVENT_UPDATE_FAILED);
        if (r.event) {
            EXPECT_EQ(std::vector<std::string>{std::string("libbvnmgr|E|") + r.event}, ev);
        } else {
            EXPECT_TRUE(ev.empty());
        }
        // Both updates see the whole scan, the files and the adapter table.
        const ReconcileCall &x = calls()[0];
        EXPECT_EQ(14, x.count);
        EXPECT_EQ(kConfFile, x.conf);
        EXPECT_EQ(1, x.mode);
        EXPECT_TRUE(x.callback);
        EXPECT_LT(0, x.adapterCount);
        EXPECT_NE(x.addresses.end(), std::find(x.addresses.begin(), x.addresses.end(), "6:0:1:0"));
        if (calls().size() > 1) {
            EXPECT_EQ(14, calls()[1].count);
            EXPECT_EQ(kDynFile, calls()[1].dyn);
            EXPECT_EQ(x.adapterCount, calls()[1].adapterCount);
        }
    }

    // Without the configuration node: no update, event 10004.
    unload_node();
    reconcile_double().reset();
    EXPECT_EQ(-1, check_scsi(kConfFile, kDynFile, 1, nullptr));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(std::vector<std::string>{"libbvnmgr|E|cannot get scsi devices informatation"},
              events(EVENT_SCAN_FAILED));

    // A scan that finds nothing still updates both configurations.
    relay("<?xml version=\"1.0\"?><san/>");
    bv_mkdirs(root.sub("/sys/class/scsi_device"));
    answer("xml_update", 1);
    EXPECT_EQ(1, check_scsi(kConfFile, kDynFile, -1, nullptr));
    EXPECT_EQ((std::vector<std::string>{"xml_update", "dxml_update"}), reconcile_double().names());
    EXPECT_EQ(0, calls()[0].count);
}

TEST_F(stordev_rescan, SiteScriptRunsOncePerSuccessfulScanDetached) {
    bvnmgrDebugLevel = 2;
    plant_script();
    setenv("RESCAN_MARK", "failed-scan", 1);
    std::string xml = san;
    unload_node();
    EXPECT_EQ(-1, check_scsi(kConfFile, kDynFile, -1, nullptr));
    relay(xml);

    setenv("RESCAN_MARK", "update-fails", 1);
    answer("xml_update", -1);
    EXPECT_EQ(-2, check_scsi(kConfFile, kDynFile, -1, nullptr));
    // Nothing of ours is left to reap: the script's parent has been waited for, the script is init's.
    int status = 0;
    EXPECT_EQ(-1, waitpid(-1, &status, WNOHANG));
    EXPECT_EQ(ECHILD, errno);
    EXPECT_EQ(std::vector<std::string>{"update-fails " + bv_path(RESCAN_SITE_SCRIPT) + " 0"}, script_runs(1));

    setenv("RESCAN_MARK", "ranged", 1);
    SCSIDeviceList *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
    const int range[8] = {6, -1, -1, -1, 6, -1, -1, -1};
    memcpy(list->range, range, sizeof range);
    SCSIAdapterList *adapters = get_adapter_list(nullptr, -1);
    EXPECT_EQ(0, check_scsi_ex(kConfFile, kDynFile, -1, nullptr, adapters, list, 0));
    EXPECT_EQ(2u, script_runs(2).size());
    EXPECT_EQ(2u, started());
    unsetenv("RESCAN_MARK");
    emptySCSIDeviceList(list);
    free(list);
    freeSCSIAdapterList(adapters);

    // A script without execute permission is not started.
    ASSERT_EQ(0, chmod(bv_path(RESCAN_SITE_SCRIPT).c_str(), 0644));
    EXPECT_EQ(0, check_scsi(kConfFile, kDynFile, -1, nullptr));
    EXPECT_EQ(2u, started());
}

TEST_F(stordev_rescan, RangedUpdateArgumentsAndFailures) {
    SCSIDeviceList *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
    const int range[8] = {6, -1, -1, -1, 6, -1, -1, -1};
    memcpy(list->range, range, sizeof range);
    SCSIAdapterList none{0, nullptr};
    EXPECT_EQ(-1, check_scsi_ex(kConfFile, kDynFile, -1, nullptr, &none, list, 1));
    EXPECT_EQ(-1, check_scsi_ex(kConfFile, kDynFile, -1, nullptr, nullptr, list, 1));
    SCSIAdapterList *adapters = get_adapter_list(nullptr, -1);
    ASSERT_NE(nullptr, adapters);
    EXPECT_EQ(-1, check_scsi_ex(kConfFile, kDynFile, -1, nullptr, adapters, nullptr, 1));
    EXPECT_TRUE(attr_core_requests().empty());
    EXPECT_TRUE(calls().empty());

    answer("xml_update_ex", 4);
    answer("dxml_update_ex", 1);
    EXPECT_EQ(5, check_scsi_ex(kConfFile, kDynFile, 0, rebuilt, adapters, list, 1));
    ASSERT_EQ((std::vector<std::string>{"xml_update_ex", "dxml_update_ex"}), reconcile_double().names());
    for (const ReconcileCall &c : calls()) {
        EXPECT_EQ(std::vector<std::string>{"6:0:1:0"}, c.addresses) << c.fn;
        EXPECT_EQ(1, c.partial);
        EXPECT_EQ(adapters->count, c.adapterCount);
    }
    EXPECT_TRUE(calls()[0].callback);
    EXPECT_EQ(1, list->count);  // the records stay with the caller
    emptySCSIDeviceList(list);

    // A failed ranged scan is a failure, not "no changes".
    unload_node();
    reconcile_double().reset();
    EXPECT_EQ(-1, check_scsi_ex(kConfFile, kDynFile, 0, nullptr, adapters, list, 1));
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(1u, events(EVENT_SCAN_FAILED).size());
    emptySCSIDeviceList(list);
    free(list);
    freeSCSIAdapterList(adapters);
}

TEST_F(stordev_rescan, RozadiAddsScansAndRemoves) {
    const int ids[] = {2, 3}, luns[] = {0, 1};
    answer("xml_update_ex", 1);
    EXPECT_EQ(1, rescan_rozadi(kConfFile, kDynFile, ids, luns, 2, 1));
    EXPECT_EQ((std::vector<std::string>{"add 6:0:2:0", "add 6:0:3:1"}), requests());
    ASSERT_EQ((std::vector<std::string>{"xml_update_ex", "dxml_update_ex"}), reconcile_double().names());
    for (const ReconcileCall &c : calls()) {
        EXPECT_EQ(1, c.partial);
        EXPECT_EQ((std::vector<int>{6, -1, -1, -1, 6, -1, -1, -1}), std::vector<int>(c.range, c.range + 8));
        EXPECT_EQ((std::vector<std::string>{"6:0:1:0", "6:0:2:0"}), c.addresses);  // rz1 now attached
        EXPECT_EQ(1, c.adapterCount);
    }
    EXPECT_EQ(-1, calls()[0].mode);
    EXPECT_FALSE(calls()[0].callback);

    // Removing asks the kernel and drops them from the configurations, without a scan.
    reconcile_double().reset();
    bvtest_write_file(root.sub("/var/san/requests"), "");
    size_t asked = attr_core_requests().size();
    const int rid[] = {1, 2}, rlun[] = {0, 0};
    EXPECT_EQ(0, rescan_rozadi(kConfFile, kDynFile, rid, rlun, 2, 0));
    EXPECT_EQ((std::vector<std::string>{"delete 6:0:1:0", "delete 6:0:2:0"}), requests());
    ASSERT_EQ(std::vector<std::string>{"remove_scsi_rozadi_list"}, reconcile_double().names());
    EXPECT_EQ((std::vector<int>{1, 2}), calls()[0].ids);
    EXPECT_EQ((std::vector<int>{0, 0}), calls()[0].luns);
    EXPECT_EQ(kDynFile, calls()[0].dyn);
    EXPECT_EQ(asked, attr_core_requests().size());

    // Two drivers holding host 6: the duplicate status, nothing asked.
    reconcile_double().reset();
    bvtest_write_file(root.sub("/var/san/requests"), "");
    bvtest_write_file(root.sub("/proc/scsi/fakescsi/6"), "second driver\n");
    EXPECT_EQ(0x8006, rescan_rozadi(kConfFile, kDynFile, ids, luns, 2, 1));
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(calls().empty());

    // Without the adapter: -1, nothing asked.
    relay(kScanSan);
    bvtest_write_file(root.sub("/var/san/requests"), "");
    EXPECT_EQ(-1, rescan_rozadi(kConfFile, kDynFile, ids, luns, 2, 1));
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(calls().empty());
}

TEST_F(stordev_rescan, ProbeThenScanAndARefusedProbe) {
    // A detached path of the range appears through the probe and is in the scan handed over.
    bvtest_write_file(root.sub("/var/san/requests"), "");
    EXPECT_EQ(0, rescanEx(kConfFile, kDynFile, 6, 6, -1, 2, 2, -1, -1, 0, 0, -1, nullptr));
    EXPECT_EQ(std::vector<std::string>{"scan 6 0 2 0"}, requests());
    ASSERT_EQ((std::vector<std::string>{"xml_update", "dxml_update"}), reconcile_double().names());
    const std::vector<std::string> &seen = calls()[0].addresses;
    EXPECT_NE(seen.end(), std::find(seen.begin(), seen.end(), "6:0:2:0"));

    // Not the superuser: the probe is refused, event 10102, no scan or update.
    reconcile_double().reset();
    // The event log stays writable for the child's event.
    std::string evlog = QLNEventLogPath();
    ASSERT_EQ(0, bv_mkparents(evlog));
    bvtest_write_file(evlog, bvtest_read_file(evlog));
    ASSERT_EQ(0, chmod(evlog.c_str(), 0666));
    for (std::string d = evlog.substr(0, evlog.rfind('/')); d.size() >= root.path().size();
         d = d.substr(0, d.rfind('/')))
        ASSERT_EQ(0, chmod(d.c_str(), 0755)) << d;
    pid_t pid = fork();
    if (pid == 0) {
        if (seteuid(65534) != 0) _exit(99);
        int r = rescan(kConfFile, kDynFile, 6, -1, 2, 2, -1, -1, 0, -1, nullptr);
        _exit(r == -1 && reconcile_double().calls.empty() ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(std::vector<std::string>{"libbvnmgr|E|cannot add new scsi device"}, events(EVENT_ADD_FAILED));
}
