// The discovery scan on a generated SAN: N disks (256 unless --disks says otherwise) on two paths
// each, every other one labelled with a segment table, and the code-15 responder on the recording
// core in this process. Measured in one run:
//   T_lun   the full scan (read_scsi) divided by the number of disks;
//   T_attr  one code-15 exchange with the responder (exec_mgtcmd);
//   T_pair  one INQUIRY + READ CAPACITY(10) pair through zavivu_scsi_cmd_ex;
// and it prints whether T_lun <= 2 T_attr + 10 T_pair holds. A labelled disk on two paths costs two
// exchanges and about sixteen pass-through commands, so the bound leaves room for per-record work
// only. T_refresh is the dynamic configuration's refresh after that scan (dxml_update_ex on a stored
// configuration built from it): one read and one write of the dynamic file, which should add at most
// half the scan's time. --smoke runs each case once and asserts nothing about speed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "attr_core.h"
#include "bv_sysroot.h"
#include "bvpart_create.h"
#include "bvpart_table.h"
#include "corelink.h"
#include "san.h"
#include "san_tree.h"
#include "scsi_exec.h"
#include "qlnxml.h"
#include "reconcile.h"
#include "scsi_adapter.h"
#include "scsi_scan.h"
#include "xml_util.h"

namespace {

int g_disks = 256;

void disk_guid(int k, uint8_t g[16]) {
    memset(g, 0, 16);
    g[0] = 0x5c, g[1] = 0x5c, g[6] = 0x40, g[8] = 0x80;
    g[14] = uint8_t(k >> 8), g[15] = uint8_t(k);
}

std::string hex16(const uint8_t g[16]) {
    char b[40];
    for (int i = 0; i < 16; ++i) snprintf(b + 2 * i, 3, "%02x", g[i]);
    return b;
}

struct Rig {
    std::string root;
    bool ok = false;
    Rig() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/scanbench.XXXXXX";
        root = mkdtemp(tmpl.data());
        setenv("BVROOT", root.c_str(), 1);
        bv_mkdirs(root + "/etc");
        std::string xml = "<san><disk name=\"pair\" backing=\"/var/san/pair.img\" vendor=\"ARRAYCO\" product=\"PAIR LUN\" "
                          "serial=\"PAIR\" capacity=\"1M\"><path adapter=\"1\" channel=\"0\" id=\"0\" lun=\"0\"/></disk>";
        for (int k = 0; k < g_disks; ++k) {
            uint8_t g[16];
            disk_guid(k, g);
            std::string id = std::to_string(k % 256), lun = std::to_string(k / 256);
            xml += "<disk name=\"d" + std::to_string(k) + "\" backing=\"/var/san/d" + std::to_string(k) +
                   ".img\" vendor=\"ARRAYCO\" product=\"RAID LUN\" serial=\"SB" + std::to_string(k) +
                   "\" capacity=\"10240000\" guid=\"" + hex16(g) + "\"><path adapter=\"2\" channel=\"0\" id=\"" + id +
                   "\" lun=\"" + lun + "\"/><path adapter=\"3\" channel=\"0\" id=\"" + id + "\" lun=\"" + lun +
                   "\"/></disk>";
        }
        xml += "</san>";
        std::ofstream(root + "/etc/san.xml") << xml;
        san_desc d;
        std::string err;
        if (san_desc_load(root + "/etc/san.xml", &d, &err, true) != 0 || san_tree_write(d, root, &err) != 0) {
            fprintf(stderr, "stordev_scan_bench: %s\n", err.c_str());
            return;
        }
        static const char kTable[] = "<segment list of a benchmark disk>\n";
        for (int k = 0; k < g_disks; k += 2) {
            uint8_t g[16];
            disk_guid(k, g);
            char text[40];
            snprintf(text, sizeof text, "5c5c5c5c-0000-4000-8000-%012x", k);
            if (CreateBrevanPartitions_guid(1, g, 0, text) != 0 ||
                WriteBrevanSegmentTable_guid(1, g, kTable, sizeof kTable - 1) != 0) {
                fprintf(stderr, "stordev_scan_bench: labelling disk %d failed\n", k);
                return;
            }
        }
        if (attr_core_start() != 0) {
            fprintf(stderr, "stordev_scan_bench: the recording core did not start\n");
            return;
        }
        ok = true;
    }
    ~Rig() {
        attr_core_stop();
        std::filesystem::remove_all(root);
    }
};

Rig *g_rig;

void BM_FullScanPerLun(benchmark::State &state) {
    std::vector<SCSI_DEV *> devs(SCSI_MAX_DEVICES, nullptr);
    for (auto _ : state) {
        int n = read_scsi(devs.data());
        if (n != 2 * g_disks + 1) state.SkipWithError("the scan missed devices");
        int lists = 0;
        for (int k = 0; k < n; ++k) lists += devs[size_t(k)]->ddsSize > 0;
        if (lists != (g_disks + 1) / 2) state.SkipWithError("wrong number of segment-list holders");
        emptySCSI_DEV(devs.data(), n > 0 ? n : 0);
    }
    state.counters["luns"] = g_disks;
}

// The same scan without the label pass (ranged, skip_partition): where the scan's time goes.
void BM_ScanWithoutLabels(benchmark::State &state) {
    auto *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
    for (auto _ : state) {
        for (int k = 0; k < 8; ++k) list->range[k] = -1;
        list->skip_partition = 1;
        if (read_scsi_ex(list) != 2 * g_disks + 1) state.SkipWithError("the scan missed devices");
        emptySCSIDeviceList(list);
    }
    free(list);
}

void BM_Code15Exchange(benchmark::State &state) {
    for (auto _ : state) {
        STORAGE_ATTR a;
        memset(&a, 0, sizeof a);
        a.sig = 0xFA, a.host = 2, a.no_force = 1;
        if (exec_mgtcmd(15, &a, STORAGE_ATTR_SIZE) != 0 || a.result != 0) state.SkipWithError("code 15 failed");
        benchmark::DoNotOptimize(a);
    }
}

void BM_InquiryReadCapacityPair(benchmark::State &state) {
    const uint8_t inq[6] = {0x12, 0, 0, 0, 96, 0}, cap[10] = {0x25};
    uint8_t data[96], capacity[8];
    for (auto _ : state) {
        int a = zavivu_scsi_cmd_ex(0x01000000, 6, inq, 0, nullptr, 96, data, 0, nullptr, 0, 0, nullptr, nullptr);
        int b = zavivu_scsi_cmd_ex(0x01000000, 10, cap, 0, nullptr, 8, capacity, 0, nullptr, 0, 0, nullptr, nullptr);
        if (a != 96 || b != 8) state.SkipWithError("a command failed");
        benchmark::DoNotOptimize(data);
    }
}

// A stored configuration built from one scan and an empty dynamic one, refreshed from that scan.
void BM_RefreshAfterScan(benchmark::State &state) {
    auto *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
    for (int k = 0; k < 8; ++k) list->range[k] = -1;
    SCSIAdapterList *adapters = get_adapter_list(nullptr, -1);
    const std::string conf = g_rig->root + "/tmp/brevan.conf", dyn = g_rig->root + "/tmp/brevan.dat";
    static const char kEmpty[] = "<?xml version=\"1.0\"?>\n<Tessel name=\"srv\"/>\n";
    bv_mkdirs(g_rig->root + "/tmp");
    Tessel *t = readBufTessel(kEmpty, long(sizeof kEmpty - 1));
    bool ready = adapters && t && read_scsi_ex(list) == 2 * g_disks + 1 &&
                 tsl_set_phy_res_ex(t, adapters, list) == 0 && writeTessel(conf.c_str(), t) == 0;
    freeTessel(t);
    std::ofstream(dyn) << "<?xml version=\"1.0\"?>\n<DynamicInfo name=\"srv\"/>\n";
    if (!ready) state.SkipWithError("the stored configuration was not built");
    for (auto _ : state)
        if (ready && dxml_update_ex(list, conf.c_str(), dyn.c_str(), adapters, 0) < 2 * g_disks)
            state.SkipWithError("the refresh failed");
    emptySCSIDeviceList(list);
    free(list);
    freeSCSIAdapterList(adapters);
}

// Keeps each case's real time per iteration, in microseconds.
class Keeper : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> us;
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                us[r.run_name.function_name] = r.GetAdjustedRealTime() * 1e6 /
                                               benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
};

}  // namespace

int main(int argc, char **argv) {
    bool smoke = false;
    std::vector<char *> args{argv[0]};
    for (int k = 1; k < argc; ++k) {
        if (!strcmp(argv[k], "--smoke"))
            smoke = true;
        else if (!strcmp(argv[k], "--disks") && k + 1 < argc)
            g_disks = atoi(argv[++k]);
        else
            args.push_back(argv[k]);
    }
    if (g_disks < 1 || g_disks > 2047) {
        fprintf(stderr, "stordev_scan_bench: --disks takes 1 to 2047\n");
        return 2;
    }
    int bargc = int(args.size());
    benchmark::Initialize(&bargc, args.data());
    Rig rig;
    if (!rig.ok) return 1;
    g_rig = &rig;
    auto *scan = benchmark::RegisterBenchmark("T_lun", BM_FullScanPerLun)->Unit(benchmark::kMillisecond);
    auto *bare = benchmark::RegisterBenchmark("T_lun_no_labels", BM_ScanWithoutLabels)->Unit(benchmark::kMillisecond);
    auto *attr = benchmark::RegisterBenchmark("T_attr", BM_Code15Exchange)->Unit(benchmark::kMicrosecond);
    auto *pair = benchmark::RegisterBenchmark("T_pair", BM_InquiryReadCapacityPair)->Unit(benchmark::kMicrosecond);
    auto *refreshCase = benchmark::RegisterBenchmark("T_refresh", BM_RefreshAfterScan)->Unit(benchmark::kMillisecond);
    if (smoke)
        for (auto *b : {scan, bare, attr, pair, refreshCase}) b->Iterations(1);
    Keeper keeper;
    benchmark::RunSpecifiedBenchmarks(&keeper);
    if (keeper.us.size() != 5) {
        fprintf(stderr, "stordev_scan_bench: a case failed\n");
        return 1;
    }
    double lun = keeper.us["T_lun"] / g_disks, a = keeper.us["T_attr"], p = keeper.us["T_pair"];
    double bound = 2 * a + 10 * p;
    printf("T_lun %.1f us (%d disks, 2 paths, half labelled), T_attr %.1f us, T_pair %.1f us\n", lun, g_disks, a, p);
    printf("without the label pass %.1f us per LUN\n", keeper.us["T_lun_no_labels"] / g_disks);
    printf("target T_lun <= 2 T_attr + 10 T_pair = %.1f us: %s%s\n", bound, lun <= bound ? "met" : "missed",
           smoke ? " (smoke run, one iteration: not a measurement)" : "");
    const double refresh = keeper.us["T_refresh"], whole = keeper.us["T_lun"];
    printf("T_refresh %.1f us after a scan of %.1f us: %.2fx, target <= 0.5x: %s%s\n", refresh, whole,
           refresh / whole, refresh <= 0.5 * whole ? "met" : "missed",
           smoke ? " (smoke run, one iteration: not a measurement)" : "");
    return 0;
}
