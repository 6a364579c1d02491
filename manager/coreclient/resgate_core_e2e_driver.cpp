// Test driver of the resource-control operations against a running tapecore (the server of the
// current system root): each verb runs one operation and prints what the server then reports.
//
//   resgate-core-e2e aliases CONF            addAllSCSIAliasing, then the walk
//   resgate-core-e2e unalias CONF            removeSCSIAliasing of the first physical device, the walk
//   resgate-core-e2e mirror CONF VID         addVDevMirror, isMirrorLoaded and code 11's mdevCount
//   resgate-core-e2e bitcount VID SEC        getUmapBitCount since SEC (the server counts from the time
//                                            of a change map it holds, which code 61 gave it)
//   resgate-core-e2e quick CONF VID...       quickRemoveVIDList with command 0
//   resgate-core-e2e remove CONF             removeIOResource of the server's own configuration
//   resgate-core-e2e clients VID             code 11's client count
//   resgate-core-e2e disks                   code 43's count of the server's SCSI disks
// Lines: "rc N", "group GUID A:C:I:L...", "loaded N", "mdev N", "bits N", "clients N", "disks N".
// Exit 0, 1 when the configuration does not read, 2 for bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
#include "corelink.h"
#include "qlnxml.h"
#include "resgate_alias.h"
#include "resgate_mirror.h"
#include "resgate_remove.h"
#include "resgate_remove_conf.h"

namespace {

void walk() {
    std::vector<uint8_t> buf(ALIAS_ENUM_LEN);
    char cursor[ALIAS_GUID_TEXT], out[ALIAS_GUID_TEXT];
    snprintf(cursor, sizeof cursor, "%s", ALIAS_FIRST_CURSOR);
    while (SCSIAliasing *g = getNextSCSIAliasing(cursor, buf.data(), out, -1)) {
        std::string line = std::string("group ") + out;
        for (int i = 0; i < g->aliasCount; ++i) {
            const DeviceAlias *a = g->aliases[i];
            line += " " + std::to_string(a->host) + ":" + std::to_string(a->channel) + ":" + std::to_string(a->id) +
                    ":" + std::to_string(a->lun);
        }
        printf("%s\n", line.c_str());
        memcpy(cursor, out, sizeof cursor);
        freeSCSIAliasing(g);
    }
}

// Code 11 of a device: {mdevCount, clntCount}, or {-1, -1}.
std::pair<int, int> info(int vid) {
    std::vector<uint8_t> rec(sizeof(vdev_info), 0);
    store_le32(rec.data(), uint32_t(vid));
    if (exec_mgtcmd(BREVAN_GET_VDEV_INFO, rec.data(), int(rec.size())) < 0) return {-1, -1};
    return {int(load_le32(&rec[offsetof(vdev_info, mdevCount)])), int(load_le32(&rec[offsetof(vdev_info, clntCount)]))};
}

int usage() {
    fprintf(stderr, "usage: resgate-core-e2e aliases CONF | unalias CONF | mirror CONF VID | bitcount VID SEC |"
                    " quick CONF VID... | remove CONF | clients VID | disks\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    if (cmd == "disks" && argc == 2) {
        printf("disks %d\n", getNumSCSIDisk(-1));
        return 0;
    }
    if (argc < 3) return usage();
    if (cmd == "bitcount" && argc == 4) {
        printf("bits %d\n", getUmapBitCount(atoi(argv[2]), atoi(argv[3]), 0));
        return 0;
    }
    if (cmd == "clients" && argc == 3) {
        printf("clients %d\n", info(atoi(argv[2])).second);
        return 0;
    }
    if (cmd == "remove" && argc == 3) {
        printf("rc %d\n", removeIOResource(argv[2], 0));
        return 0;
    }
    Tessel *t = readTessel(argv[2]);
    if (!t) {
        fprintf(stderr, "%s does not read\n", argv[2]);
        return 1;
    }
    int rc = 2;
    PhysicalDevSection &sec = t->physicalResource.devSection;
    if (cmd == "aliases" && argc == 3) {
        printf("rc %d\n", addAllSCSIAliasing(t, -1));
        walk();
        rc = 0;
    } else if (cmd == "unalias" && argc == 3 && sec.devCount > 0) {
        printf("rc %d\n", removeSCSIAliasing(sec.devices[0], -1));
        walk();
        rc = 0;
    } else if (cmd == "mirror" && argc == 4) {
        int vid = atoi(argv[3]);
        printf("rc %d\n", addVDevMirror(t, getVirtualDev(t, vid), -1));
        printf("loaded %d\n", isMirrorLoaded(vid, -1));
        printf("mdev %d\n", info(vid).first);
        rc = 0;
    } else if (cmd == "quick" && argc >= 4) {
        std::vector<int> vids;
        for (int i = 3; i < argc; ++i) vids.push_back(atoi(argv[i]));
        printf("rc %d\n", quickRemoveVIDList(t, vids.data(), int(vids.size()), 0, -1));
        rc = 0;
    }
    freeTessel(t);
    return rc == 2 ? usage() : rc;
}
