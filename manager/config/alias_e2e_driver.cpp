// Test driver of the alias reconciliation end to end: runs the discovery scan of the current system
// root and the alias and status helpers over a stored configuration file.
//
//   alias-e2e init CONF A:C:I:L          a configuration holding the scanned disk at that path as one
//                                        device, with one adapter per scanned adapter
//   alias-e2e check CONF                 check_scsi_alias of every scanned path, then each path's status
//   alias-e2e reconcile CONF DYN A:C:I:L reconcile_scsi_alias, the status of that path, then the
//                                        physical pruning of DYN
// Prints one line per fact ("owner", "aliases", "status", "pruned"); exit 0, 1 on failure, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qlnxml.h"
#include "qxutil.h"
#include "scsi_records.h"
#include "scsi_scan.h"
#include "xml_util.h"

namespace {

struct ScanResult {
    SCSI_DEV **devs = static_cast<SCSI_DEV **>(calloc(SCSI_MAX_DEVICES, sizeof(SCSI_DEV *)));
    int count = 0;
    ~ScanResult() {
        if (count > 0) emptySCSI_DEV(devs, count);
        free(devs);
    }
};

bool parse_acsl(const char *text, int v[4]) {
    return text && sscanf(text, "%d:%d:%d:%d", &v[0], &v[1], &v[2], &v[3]) == 4;
}

std::string acsl(int a, int c, int i, int l) {
    return std::to_string(a) + ":" + std::to_string(c) + ":" + std::to_string(i) + ":" + std::to_string(l);
}

void print_aliases(const PhysicalDev *p) {
    std::string s;
    for (int k = 0; k < p->aliasCount; ++k)
        if (const DeviceAlias *a = p->aliases[k]) s += " " + acsl(a->host, a->channel, a->id, a->lun);
    printf("aliases %s%s\n", p->guid ? p->guid : "-", s.c_str());
}

// The status of one path: the device as a copy carrying the path's address.
void print_status(const PhysicalDev *p, int a, int c, int i, int l, const ScanResult &scan) {
    PhysicalDev path = *p;
    path.adapter = a, path.channel = c, path.id = i, path.lun = l;
    printf("status %s %d\n", acsl(a, c, i, l).c_str(), get_scsi_status(&path, scan.count, scan.devs, 1));
}

char *dup(const char *text) { return text && text[0] ? strdup(text) : nullptr; }

int init(const char *conf, const int at[4], const ScanResult &scan) {
    int k = locate_SCSI_DEV_by_ACSL(scan.count, scan.devs, at[0], at[1], at[2], at[3]);
    if (k < 0) {
        fprintf(stderr, "no scanned path %d:%d:%d:%d\n", at[0], at[1], at[2], at[3]);
        return 1;
    }
    const SCSI_DEV *d = scan.devs[k];
    auto *t = static_cast<Tessel *>(calloc(1, sizeof(Tessel)));
    char node[256];
    t->name = strdup(getNodeName(node, sizeof node) == 0 ? node : "srv");
    PhysicalResource &res = t->physicalResource;
    for (int s = 0; s < scan.count; ++s) {
        if (exist_padapter(&res, scan.devs[s]->adapter)) continue;
        res.adapters = reinterpret_cast<PhysicalAdapter **>(
            reallocPtrArray(reinterpret_cast<void **>(res.adapters), res.adapterCount, XMLU_ADAPTER_STEP));
        auto *a = static_cast<PhysicalAdapter *>(calloc(1, sizeof(PhysicalAdapter)));
        a->number = scan.devs[s]->adapter;
        a->status = 1;
        res.adapters[res.adapterCount++] = a;
    }
    auto *p = static_cast<PhysicalDev *>(calloc(1, sizeof(PhysicalDev)));
    p->guid = dup(d->guid[0] ? d->guid : d->qsid);
    p->qsid = dup(d->qsid);
    p->deviceType = dup(d->type);
    p->inquiry = dup(d->inquiry);
    p->category = uint8_t(d->category);
    p->controllerType = uint8_t(getControllerTypeInt(d->lunType));
    p->qsidRelianceEnabled = p->qsidUsable = 1;
    p->adapter = d->adapter, p->channel = d->channel, p->id = d->id, p->lun = d->lun;
    p->firstSector = int(d->dataStart);
    p->lastSector = int(d->lastSector);
    res.devSection.built = 1;
    res.devSection.devices = reinterpret_cast<PhysicalDev **>(allocPtrArray(XMLU_LIST_STEP));
    res.devSection.devices[res.devSection.devCount++] = p;
    int rc = writeTessel(conf, t);
    freeTessel(t);
    return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: alias-e2e init CONF A:C:I:L | check CONF | reconcile CONF DYN A:C:I:L\n");
        return 2;
    }
    std::string cmd = argv[1];
    int at[4];
    ScanResult scan;
    scan.count = read_scsi(scan.devs);
    if (scan.count < 0) {
        fprintf(stderr, "scan failed: %d\n", scan.count);
        return 1;
    }
    if (cmd == "init" && argc == 4 && parse_acsl(argv[3], at)) return init(argv[2], at, scan);
    bool check = cmd == "check" && argc == 3;
    bool reconcile = cmd == "reconcile" && argc == 5 && parse_acsl(argv[4], at);
    if (!check && !reconcile) {
        fprintf(stderr, "usage: alias-e2e init CONF A:C:I:L | check CONF | reconcile CONF DYN A:C:I:L\n");
        return 2;
    }
    Tessel *t = readTessel(argv[2]);
    if (t == nullptr || t->physicalResource.devSection.devCount < 1) {
        fprintf(stderr, "no configuration with a device in %s\n", argv[2]);
        freeTessel(t);
        return 1;
    }
    PhysicalDev *p = t->physicalResource.devSection.devices[0];
    int rc = 0;
    if (check) {
        for (int s = 0; s < scan.count; ++s) {
            const SCSI_DEV *d = scan.devs[s];
            int owner = check_scsi_alias(d, &t->physicalResource, scan.count, scan.devs);
            printf("owner %s %d\n", acsl(d->adapter, d->channel, d->id, d->lun).c_str(), owner);
            if (owner < 0) rc = 1;
        }
        print_aliases(p);
        for (int k = 0; k < p->aliasCount; ++k)
            if (const DeviceAlias *a = p->aliases[k]) print_status(p, a->host, a->channel, a->id, a->lun, scan);
    } else {
        reconcile_scsi_alias(&t->physicalResource, scan.count, scan.devs);
        print_aliases(p);
        print_status(p, at[0], at[1], at[2], at[3], scan);
    }
    if (writeTessel(argv[2], t) != 0) rc = 1;
    freeTessel(t);
    if (reconcile) printf("pruned %d\n", dxml_update_phy_res(argv[2], argv[3]));
    return rc;
}
