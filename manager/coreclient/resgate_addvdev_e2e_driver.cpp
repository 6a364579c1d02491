// Test driver of the add of one virtual device against a running tapecore (the server of the current
// system root): each verb runs one operation and prints what the server then reports.
//
//   resgate-addvdev-e2e add CONF VID ISNEW     __addVDevEx with updateDXML 1, then code 11's segments
//   resgate-addvdev-e2e remove CONF VID        removeVirtualDev
//   resgate-addvdev-e2e media CONF              the emulation's first drive model's media type by name
//   resgate-addvdev-e2e tle CONF REP LIB DRIVE TAPE   what the emulation's getters see of them
//   resgate-addvdev-e2e stillpoint CONF VID TS  a Stillpoint of the device at that time stamp
//   resgate-addvdev-e2e glass CONF VID TS       whether that Stillpoint carries a Stillglass
//   resgate-addvdev-e2e wcache CONF VID ON       set_vtape_write_cache
// Lines of add and remove: "rc N", "nblk N" (its size in blocks), "rdev N", "mdev N" (mirror segments),
// "seg H:C:I:L START END" per primary segment in the core's order. Lines of tle: "lib SLOTS DRIVES
// TAPES", "drive VID", "tape LOCATION SLOT BARCODE", each "lib none", "drive none", "tape none" when the
// emulation does not know it. Lines of stillpoint and wcache: "rc N"; of glass: "glass 0|1".
// Exit 0, 1 when the configuration does not read, 2 for bad usage.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
#include "corelink.h"
#include "iostillpoint.h"
#include "qlnxml.h"
#include "resgate_addvdev.h"
#include "resgate_mirror.h"
#include "resgate_remove.h"
#include "tleioctl.h"
#include "tleobj.h"

namespace {

void segments(int vid) {
    std::vector<uint8_t> rec(sizeof(vdev_info), 0);
    store_le32(rec.data(), uint32_t(vid));
    if (exec_mgtcmd(BREVAN_GET_VDEV_INFO, rec.data(), int(rec.size())) < 0) {
        printf("rdev -1\n");
        return;
    }
    const uint32_t n = load_le32(&rec[offsetof(vdev_info, rdevCount)]);
    printf("nblk %u\n", load_le32(&rec[offsetof(vdev_info, nblk)]));
    printf("rdev %u\n", n);
    printf("mdev %u\n", load_le32(&rec[offsetof(vdev_info, mdevCount)]));
    for (uint32_t i = 0; i < n && i < uint32_t(VDEV_INFO_MAX_ENTRIES); ++i) {
        const uint8_t *e = &rec[offsetof(vdev_info, primary_dev) + i * sizeof(rdev_info)];
        printf("seg %u:%u:%u:%u %u %u\n", load_le32(e), load_le32(e + 4), load_le32(e + 8), load_le32(e + 12),
               load_le32(e + offsetof(rdev_info, startblk)), load_le32(e + offsetof(rdev_info, endblk)));
    }
}

void emulation_view(int rep, int lib, int drive, int tape) {
    int st = 0;
    if (VIRTUAL_LIB_INFO *li = tleNewVirtualLibInfo(rep, lib, &st, -1)) {
        printf("lib %d %d %d\n", int(li->iNoSlots), int(li->iDrivesInLib), int(li->iNoTapes));
        free(li);
    } else {
        printf("lib none\n");
    }
    if (VIRTUAL_DRIVE_INFO *di = tleNewVirtualDriveInfo(drive, &st, -1)) {
        printf("drive %d\n", drive);
        free(di);
    } else {
        printf("drive none\n");
    }
    if (VTAPE_INFO *v = tleNewVTapeInfo(tape, &st, -1)) {
        printf("tape %u %u %s\n", unsigned(v->uiTapeLocation), unsigned(v->uiSlotNo), v->sBarCode);
        free(v);
    } else {
        printf("tape none\n");
    }
}

void media() {
    int n = 0, st = 0;
    PRECONFIG_DRIVE_INFO *models = tleNewPreconfiguredDriveInfo(&n, &st, -1);
    const char *name = models && n > 0 ? tleGetMediaTypeString(models[0].ucMediaType, -1) : nullptr;
    printf("media %s\n", name ? name : "none");
    free(models);
}

int usage() {
    fprintf(stderr, "usage: resgate-addvdev-e2e add CONF VID ISNEW | remove CONF VID | media CONF |"
                    " tle CONF REP LIB DRIVE TAPE | stillpoint CONF VID TS | glass CONF VID TS |"
                    " wcache CONF VID ON\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    const std::string cmd = argv[1];
    Tessel *t = readTessel(argv[2]);
    if (!t) {
        fprintf(stderr, "%s does not read\n", argv[2]);
        return 1;
    }
    const int vid = argc > 3 ? atoi(argv[3]) : 0;
    int rc = 2;
    if (cmd == "media" && argc == 3) {
        media();
        rc = 0;
    } else if (cmd == "tle" && argc == 7) {
        emulation_view(vid, atoi(argv[4]), atoi(argv[5]), atoi(argv[6]));
        rc = 0;
    } else if (cmd == "add" && argc == 5) {
        printf("rc %d\n", __addVDevEx(t, getVirtualDev(t, vid), atoi(argv[4]), 0, -1, nullptr, 1));
        segments(vid);
        rc = 0;
    } else if (cmd == "stillpoint" && argc == 5) {
        printf("rc %d\n", spioNewStillpoint(vid, atol(argv[4]), "e2e", -1));
        rc = 0;
    } else if (cmd == "glass" && argc == 5) {
        printf("glass %d\n", spioStillglassExisted(vid, atol(argv[4]), -1));
        rc = 0;
    } else if (cmd == "wcache" && argc == 5) {
        printf("rc %d\n", set_vtape_write_cache(t, vid, atoi(argv[4]), -1));
        rc = 0;
    } else if (cmd == "remove" && argc == 4) {
        printf("rc %d\n", removeVirtualDev(t, getVirtualDev(t, vid), -1));
        rc = 0;
    }
    freeTessel(t);
    return rc == 2 ? usage() : rc;
}
