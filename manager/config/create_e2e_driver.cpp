// Test driver of the first configuration and the rescanned physical section end to end: runs the
// discovery scan of the current system root and the builders over the configuration files.
//
//   create-e2e init CONF DYN          xml_init (overwrite) and dxml_init from the scan
//   create-e2e rescan CONF            _tsl_update_phy_res of CONF against the scan and the host adapter
//                                     table, then writeTessel: "rc N"
//   create-e2e alias CONF             the paths of every virtualized device given to the core's alias
//                                     manager (code 14), so that the core serves the label GUID: "rc N"
//   create-e2e read VID CLIENT LBA N OUT   host: READ(10) of N blocks at LBA into OUT
// init and rescan print one line per device: "device GUID KEY CATEGORY A:C:I:L[ ALIAS...] NAME".
// Exit 0, 1 on failure, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "kbv_hostclient.h"
#include "kbv_hostsock.h"
#include "qlnxml.h"
#include "scsi_adapter.h"
#include "scsi_records.h"
#include "scsi_scan.h"
#include "xml_rescan.h"

// resgate_alias.h's, declared here: its code names clash with the discovery scan's header.
int addSCSIAliasing(Tessel *tessel, const PhysicalDev *pdev, int fd);

namespace {

constexpr uint32_t kBlock = 512;
constexpr uint8_t kRead10 = 0x28;
constexpr int kReadOnly = 1;

struct ScanResult {
    SCSI_DEV **devs = static_cast<SCSI_DEV **>(calloc(SCSI_MAX_DEVICES, sizeof(SCSI_DEV *)));
    int count = devs ? read_scsi(devs) : -1;
    ~ScanResult() {
        if (count > 0) emptySCSI_DEV(devs, count);
        free(devs);
    }
};

std::string acsl(int a, int c, int i, int l) {
    return std::to_string(a) + ":" + std::to_string(c) + ":" + std::to_string(i) + ":" + std::to_string(l);
}

int print(const char *conf) {
    Tessel *t = readTessel(conf);
    if (t == nullptr) return 1;
    const PhysicalDevSection &s = t->physicalResource.devSection;
    for (int k = 0; k < s.devCount; ++k) {
        const PhysicalDev *p = s.devices[k];
        std::string line = std::string("device ") + (p->guid ? p->guid : "-") + " " + (p->deviceKey ? p->deviceKey : "-") +
                           " " + std::to_string(p->category) + " " + acsl(p->adapter, p->channel, p->id, p->lun);
        for (int a = 0; a < p->aliasCount; ++a)
            line += " " + acsl(p->aliases[a]->host, p->aliases[a]->channel, p->aliases[a]->id, p->aliases[a]->lun);
        printf("%s %s\n", line.c_str(), p->name ? p->name : "-");
    }
    freeTessel(t);
    return 0;
}

int init(const char *conf, const char *dyn) {
    ScanResult scan;
    if (scan.count < 0) return 1;
    int r = xml_init(scan.count, scan.devs, conf, XML_INIT_OVERWRITE);
    if (r == 0) r = dxml_init(scan.count, scan.devs, conf, dyn);
    printf("rc %d\n", r);
    return r == 0 ? print(conf) : 1;
}

int rescan(const char *conf) {
    ScanResult scan;
    Tessel *t = scan.count >= 0 ? readTessel(conf) : nullptr;
    if (t == nullptr) return 1;
    int adapterCount = 0;
    SCSIAdapter *adapters = read_adapter(&adapterCount);
    int r = _tsl_update_phy_res(t, scan.count, scan.devs, adapterCount, adapters);
    free(adapters);
    if (r == 1 && writeTessel(conf, t) != 0) r = -1;
    freeTessel(t);
    printf("rc %d\n", r);
    return r == 1 ? print(conf) : 1;
}

int alias(const char *conf) {
    Tessel *t = readTessel(conf);
    if (t == nullptr) return 1;
    int r = 0;
    const PhysicalDevSection &s = t->physicalResource.devSection;
    for (int k = 0; k < s.devCount && r == 0; ++k)
        if (s.devices[k]->category == 1) r = addSCSIAliasing(t, s.devices[k], -1);
    freeTessel(t);
    printf("rc %d\n", r);
    return r == 0 ? 0 : 1;
}

int read_blocks(int vid, int client, uint32_t lba, uint16_t n, const char *out) {
    kbvh_conn c;
    int handle = 0;
    if (kbvh_connect(&c, kbv_hostsock_path()) != 0) return 1;
    int ok = kbvh_attach(&c, uint32_t(vid), client, kReadOnly, &handle) == 0 && handle > 0;
    std::vector<uint8_t> data;
    for (int tries = 0; ok && tries < 3; ++tries) {
        uint8_t cdb[10] = {kRead10, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba),
                           0, uint8_t(n >> 8), uint8_t(n), 0};
        kbvh_answer a;
        const int rc = kbvh_exec(&c, cdb, sizeof cdb, nullptr, 0, n * kBlock, &a);
        // A unit attention after the attach is retried as an initiator does.
        if (rc == 0 && a.scsi_status == 2 && a.sense.size() >= 3 && (a.sense[2] & 0xF) == 6) continue;
        ok = rc == 0 && a.call_result == 0 && a.scsi_status == 0 && a.data_in.size() == n * kBlock;
        data = a.data_in;
        break;
    }
    int r;
    if (handle > 0) kbvh_detach(&c, false, &r);
    kbvh_close(&c);
    if (!ok || data.empty()) return 1;
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char *>(data.data()), std::streamsize(data.size()));
    return f ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "init" && argc == 4) return init(argv[2], argv[3]);
    if (verb == "rescan" && argc == 3) return rescan(argv[2]);
    if (verb == "alias" && argc == 3) return alias(argv[2]);
    if (verb == "read" && argc == 7)
        return read_blocks(atoi(argv[2]), atoi(argv[3]), uint32_t(strtoul(argv[4], nullptr, 10)),
                           uint16_t(atoi(argv[5])), argv[6]);
    fprintf(stderr, "usage: create-e2e init CONF DYN | rescan CONF | alias CONF | read VID CLIENT LBA N OUT\n");
    return 2;
}
