// Test driver of the physical section end to end: runs the discovery scan of the current system root
// and builds a stored configuration from it.
//
//   physbuild-e2e build CONF NAME   a configuration named NAME holding the scan's adapters and devices
//                                   (tsl_set_phy_res), written to CONF
// Prints one line per device: "device GUID CATEGORY A:C:I:L[ ALIAS...]"; exit 0, 1 on failure, 2 usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "qlnxml.h"
#include "scsi_records.h"
#include "scsi_scan.h"
#include "xml_util.h"

namespace {

std::string acsl(int a, int c, int i, int l) {
    return std::to_string(a) + ":" + std::to_string(c) + ":" + std::to_string(i) + ":" + std::to_string(l);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 || std::string(argv[1]) != "build") {
        fprintf(stderr, "usage: physbuild-e2e build CONF NAME\n");
        return 2;
    }
    SCSI_DEV **devs = static_cast<SCSI_DEV **>(calloc(SCSI_MAX_DEVICES, sizeof(SCSI_DEV *)));
    const int n = devs ? read_scsi(devs) : -1;
    const std::string empty = std::string("<?xml version=\"1.0\"?>\n<Tessel name=\"") + argv[3] + "\"/>\n";
    Tessel *t = n >= 0 ? readBufTessel(empty.data(), long(empty.size())) : nullptr;
    int rc = 1;
    if (t == nullptr) {
        fprintf(stderr, "the scan or the configuration failed\n");
    } else if (int r = tsl_set_phy_res(t, n, devs); r != 0) {
        fprintf(stderr, "tsl_set_phy_res: %d\n", r);
    } else if (writeTessel(argv[2], t) != 0) {
        fprintf(stderr, "cannot write %s\n", argv[2]);
    } else {
        const PhysicalDevSection &s = t->physicalResource.devSection;
        for (int k = 0; k < s.devCount; ++k) {
            const PhysicalDev *p = s.devices[k];
            std::string line = "device " + std::string(p->guid ? p->guid : "-") + " " + std::to_string(p->category) +
                               " " + acsl(p->adapter, p->channel, p->id, p->lun);
            for (int a = 0; a < p->aliasCount; ++a)
                line += " " + acsl(p->aliases[a]->host, p->aliases[a]->channel, p->aliases[a]->id, p->aliases[a]->lun);
            printf("%s\n", line.c_str());
        }
        rc = 0;
    }
    freeTessel(t);
    if (n > 0) emptySCSI_DEV(devs, n);
    free(devs);
    return rc;
}
