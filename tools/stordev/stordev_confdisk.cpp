// The console's commands on the configuration's disks and the rescans, on the root's stored
// configuration or the one named with --conf FILE (its dynamic file beside it):
//
//   stordev conf write-table GUID [--ignore-offline]   the disk's table from the configuration, guarded by
//                                                       the token of its current header
//   stordev conf claim GUID OWNER                      the label's owner
//   stordev conf has-section GUID                      "has-section N" (1, 0, -1, -2, -3, -4)
//   stordev conf update-vdev VID                       the tables of every disk holding its segments
//   stordev conf erase-umap VID [--mirror]             the primary's (or mirror's) change map cleared
//   stordev conf erase-vdev VID                        the partition-table sector and the change map
//   stordev conf is-vdev-pt VID                        "is-vdev-pt N"
//   stordev rescan [probe options]                     the probe, the scan and both updates
//   stordev check                                      the scan and both updates
//   stordev check-range A:C:I:L-A:C:I:L [--partial]    the ranged scan and both updates
//   stordev rescan-rozadi add|remove ID:LUN ...        the virtual host adapter's devices
//
// The rescans print "# changes N" (their answer when it is not negative) or "# result N".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bvpart_conf.h"
#include "qlnxml.h"
#include "scsi_adapter.h"
#include "scsi_rescan.h"
#include "stordev.h"

namespace {

struct ConfFiles {
    std::string conf, dyn;
};

// Takes --conf FILE out of the arguments.
ConfFiles conf_files(std::vector<std::string> *args) {
    ConfFiles f;
    for (size_t k = 0; k < args->size(); ++k)
        if ((*args)[k] == "--conf") {
            if (k + 1 >= args->size()) usage("--conf needs FILE");
            f.conf = (*args)[k + 1];
            args->erase(args->begin() + long(k), args->begin() + long(k) + 2);
            break;
        }
    if (f.conf.empty()) {
        char p[512];
        if (!XMLGetConfFilename(p, sizeof p)) usage("no stored configuration path");
        f.conf = p;
    }
    char dat[64];
    XML_BREVAN_FNAME_EXT(".dat", dat, sizeof dat);
    size_t slash = f.conf.rfind('/');
    f.dyn = (slash == std::string::npos ? std::string() : f.conf.substr(0, slash + 1)) + dat;
    return f;
}

int changes(int r) {
    if (r >= 0)
        printf("# changes %d\n", r);
    else
        printf("# result %d\n", r);
    return r >= 0 ? 0 : 1;
}

int vid_of(const std::string &s) {
    return int(number(s, 0x7FFFFFFF, "VID"));
}

}  // namespace

int cmd_conf_disks(int argc, char **argv) {
    std::vector<std::string> a(argv, argv + argc);
    ConfFiles f = conf_files(&a);
    if (a.size() < 2) usage("conf write-table|claim|has-section GUID ..., conf update-vdev|erase-umap|erase-vdev|is-vdev-pt VID");
    std::string op = a[0];
    bool ignore = false, mirror = false;
    std::string owner;
    for (size_t k = 2; k < a.size(); ++k) {
        if (a[k] == "--ignore-offline" && op == "write-table")
            ignore = true;
        else if (a[k] == "--mirror" && op == "erase-umap")
            mirror = true;
        else if (op == "claim" && owner.empty())
            owner = a[k];
        else
            usage("bad conf option");
    }
    if (op == "claim" && owner.empty()) usage("claim needs OWNER");
    Tessel *t = readTessel(f.conf.c_str());
    if (t == nullptr) {
        printf("# the configuration does not read\n");
        return 1;
    }
    int rc = 1;
    if (op == "write-table" || op == "claim" || op == "has-section") {
        PhysicalDev *p = getPhysicalDevByGuid(t, a[1].c_str());
        if (p == nullptr) {
            printf("# no such device\n");
        } else if (op == "write-table") {
            BVPhysicalSection *s = get_pt_sectionEx(p, p->adapter, p->channel, p->id, p->lun);
            rc = print_code(write_phy_pt(p, ignore, s && s->checksum ? s->checksum : ""));
            freeBVPhysicalSection(s);
        } else if (op == "claim") {
            rc = print_code(claim_ownership(p, 0, owner.c_str()));
        } else {
            int r = has_pt_sectionEx(p, p->adapter, p->channel, p->id, p->lun);
            printf("has-section %d\n", r);
            rc = r == 1 ? 0 : 1;
        }
    } else if (op == "update-vdev" || op == "erase-umap" || op == "erase-vdev" || op == "is-vdev-pt") {
        VirtualDev *v = getVirtualDev(t, vid_of(a[1]));
        if (v == nullptr) {
            printf("# no such virtual device\n");
        } else if (op == "update-vdev") {
            // The stored configuration is both the new and the old one: its disks follow it.
            Tessel *old = readTessel(f.conf.c_str());
            rc = print_code(old ? update_phy_pt_in_vdev(t, v, 0, old) : -1);
            freeTessel(old);
        } else if (op == "erase-umap") {
            rc = print_code(mirror ? erase_mirror_umap_pt(t, v) : erase_primary_umap_pt(t, v));
        } else if (op == "erase-vdev") {
            rc = print_code(erase_vdev_pt(t, v));
        } else {
            int r = is_vdev_pt(t, v);
            if (r == 0 || r == 1) {
                printf("is-vdev-pt %d\n", r);
                rc = 0;
            } else {
                rc = print_code(r);
            }
        }
    } else {
        usage("unknown conf operation");
    }
    freeTessel(t);
    return rc;
}

int stordev_rescan(int argc, char **argv) {
    std::string cmd = argv[0];
    if (cmd != "rescan" && cmd != "check" && cmd != "check-range" && cmd != "rescan-rozadi") return -1;
    std::vector<std::string> a(argv + 1, argv + argc);
    ConfFiles f = conf_files(&a);
    const char *conf = f.conf.c_str(), *dyn = f.dyn.c_str();
    if (cmd == "check") {
        if (!a.empty()) usage("check takes no option");
        return changes(check_scsi(conf, dyn, -1, nullptr));
    }
    if (cmd == "rescan") {
        int first = -1, last = -1, channels = -1, id_lo = -1, id_hi = -1, lun_lo = -1, lun_hi = -1;
        int stop = 0, report = 0;
        auto span = [](const std::string &s, int *lo, int *hi, const char *what) {
            int n = -1;
            if (sscanf(s.c_str(), "%d-%d%n", lo, hi, &n) == 2 && n == int(s.size())) return;
            *lo = *hi = int(number(s, 65535, what));
        };
        for (size_t k = 0; k < a.size(); ++k) {
            bool v = k + 1 < a.size();
            if (a[k] == "--adapters" && v)
                span(a[++k], &first, &last, "adapters");
            else if (a[k] == "--channels" && v)
                channels = int(number(a[++k], 255, "channel count"));
            else if (a[k] == "--ids" && v)
                span(a[++k], &id_lo, &id_hi, "ids");
            else if (a[k] == "--luns" && v)
                span(a[++k], &lun_lo, &lun_hi, "LUNs");
            else if (a[k] == "--stop-at-missing")
                stop = 1;
            else if (a[k] == "--lun-report")
                report = 1;
            else
                usage("bad rescan option");
        }
        return changes(
            rescanEx(conf, dyn, first, last, channels, id_lo, id_hi, lun_lo, lun_hi, stop, report, -1, nullptr));
    }
    if (cmd == "check-range") {
        if (a.empty() || a.size() > 2 || (a.size() == 2 && a[1] != "--partial"))
            usage("check-range A:C:I:L-A:C:I:L [--partial]");
        SCSIDeviceList *list = static_cast<SCSIDeviceList *>(calloc(1, sizeof(SCSIDeviceList)));
        if (list == nullptr) return changes(-1);
        parse_range(a[0], list->range);
        SCSIAdapterList *adapters = get_adapter_list(nullptr, -1);
        int r = check_scsi_ex(conf, dyn, -1, nullptr, adapters, list, a.size() == 2 ? 1 : 0);
        printf("# devices %d\n", list->count);
        emptySCSIDeviceList(list);
        free(list);
        freeSCSIAdapterList(adapters);
        return changes(r);
    }
    // rescan-rozadi
    if (a.size() < 2 || (a[0] != "add" && a[0] != "remove")) usage("rescan-rozadi add|remove ID:LUN ...");
    std::vector<int> ids, luns;
    for (size_t k = 1; k < a.size(); ++k) {
        int id = -1, lun = -1, n = -1;
        if (sscanf(a[k].c_str(), "%d:%d%n", &id, &lun, &n) != 2 || n != int(a[k].size()) || id < 0 || lun < 0 ||
            id > 255 || lun > 255)
            usage("bad ID:LUN");
        ids.push_back(id);
        luns.push_back(lun);
    }
    return changes(rescan_rozadi(conf, dyn, ids.data(), luns.data(), int(ids.size()), a[0] == "add"));
}
