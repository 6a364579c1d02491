// Tape locations and tape lists (tleloc.h).
#include "tleloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "conf_fd.h"
#include "mgr_trace.h"
#include "qlnxml_lookup.h"
#include "resgate_util.h"
#include "tally.h"
#include "tleioctl.h"
#include "tleobj.h"

namespace {

// Values of uiTapeLocation that tleUpdateTapeLocation tells apart; other values take its fallback,
// which records no location.
constexpr uint32_t kInSlot = 1, kInDrive = 2, kInVault = 3;

// The VID itself, widened to pointer size, is the key, so it must not be dereferenced. Insertion
// and look-up both build their keys here.
const void *vid_key(int vid) {
    return reinterpret_cast<const void *>(intptr_t(vid));
}
// Compares instead of subtracting, since a pointer-sized difference cut down to int could lose its
// sign; -1, 0 and 5 sort in that order.
int key_compare(const void *a, const void *b) {
    intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

int repository_vid(const Tessel *t) {
    return t && t->tleRepository ? t->tleRepository->id : 0;
}

// The barcode must come from malloc and is freed first, because the assignment overwrites its
// pointer. The tape status is reset along with the location.
void clear_location(DITLEStatus &s) {
    free(s.barcode);
    s = DITLEStatus{};
}

// The first 12 characters of the emulation's barcode, when they differ from the stored one.
void take_barcode(DITLEStatus &s, const char *barcode) {
    char b[TLE_BARCODE_LEN] = {};
    // strnlen ends the read at TLE_BARCODE_LEN - 1 even if the source has no terminator; the
    // zeroed buffer supplies one.
    memcpy(b, barcode, strnlen(barcode, TLE_BARCODE_LEN - 1));
    if (s.barcode && strncmp(s.barcode, b, TLE_BARCODE_LEN - 1) == 0) return;
    // Allocating before freeing leaves the old barcode in place when malloc fails.
    char *copy = static_cast<char *>(malloc(TLE_BARCODE_LEN));
    if (!copy) return;
    memcpy(copy, b, TLE_BARCODE_LEN);
    free(s.barcode);
    s.barcode = copy;
}

// rbsearch adds a missing key and returns the existing one otherwise, so a VID already in the tree
// counts as success.
bool insert_vid(rbtree *tree, int vid) {
    return rbsearch(vid_key(vid), tree) != nullptr;
}

}  // namespace

rbtree *tleNewTapeVIDTree() {
    return rbinit(key_compare);
}

int tleIsTapeVIDInList(rbtree *tree, int vid) {
    return tree && rbfind(vid_key(vid), tree) ? 1 : 0;
}

// The device is opened before the arguments are checked, so -1 can come back even for a null
// tessel. A tape reported by both the vault and a library is in the tree once.
int tleGatherTapeVIDList(Tessel *tessel, rbtree *tree, int fd) {
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    if (!tessel || !tree || !tessel->tleRepository) return 0;
    const int rep = repository_vid(tessel);
    int errors = 0, count = 0, status = 0;
    VTAPE_INFO *vault = tleNewVirtualTapeInfoByVault(rep, &count, &status, dev.get());
    for (int i = 0; vault && i < count; ++i) {
        RESGATE_TRACE(3, "insert tape vid %d from vault repository vid %d into tree", int(vault[i].VID), rep);
        if (!insert_vid(tree, int(vault[i].VID))) {
            RESGATE_TRACE(3, "Failed to insert tape vid %d into tree", int(vault[i].VID));
            ++errors;
        }
    }
    free(vault);
    if (XMLVDevIterator *libs = XMLGetVDevIterator(tessel, XML_MASK_LIBRARIES)) {
        for (int l = 0; l < libs->count; ++l) {
            const int lib = libs->entries[l]->id;
            VTAPE_INFO *tapes = tleNewVirtualTapeInfoByLib(rep, lib, &count, &status, dev.get());
            for (int i = 0; tapes && i < count; ++i) {
                RESGATE_TRACE(3, "insert tape vid %d from library vid %d into tree", int(tapes[i].VID), lib);
                // The key for VID 0 is a null pointer, which insert_vid could not tell from a
                // failed insertion.
                if (tapes[i].VID == 0) continue;
                if (!insert_vid(tree, int(tapes[i].VID))) {
                    RESGATE_TRACE(3, "Failed to insert tape vid %d into tree", int(tapes[i].VID));
                    ++errors;
                }
            }
            free(tapes);
        }
        free(libs);
    }
    return errors;
}

// Starts from the repository VID and scans until a library reports the tape. With repository 10
// and libraries 20 and 21, a tape listed by 20 sets answer to 20 and the outer loop stops before
// 21. The repository VID is also the answer when the device cannot be opened.
int tleGetVTapeLocationVID(Tessel *tessel, VirtualDev *tape, int fd) {
    const int rep = repository_vid(tessel);
    if (!tessel || !tape || !tessel->tleRepository) return rep;
    ConfFd dev(fd);
    if (!dev.ok()) return rep;
    int answer = rep;
    if (XMLVDevIterator *libs = XMLGetVDevIterator(tessel, XML_MASK_LIBRARIES)) {
        for (int l = 0; l < libs->count && answer == rep; ++l) {
            const int lib = libs->entries[l]->id;
            if (isVDevLoaded(lib, dev.get()) != 1) continue;
            int count = 0, status = 0;
            VTAPE_INFO *tapes = tleNewVirtualTapeInfoByLib(rep, lib, &count, &status, dev.get());
            for (int i = 0; tapes && i < count; ++i)
                if (tapes[i].VID == uint32_t(tape->id)) answer = lib;
            free(tapes);
        }
        free(libs);
    }
    return answer;
}

int tleGetDXMLVTapeLocationVID(Tessel *tessel, VirtualDev *tape) {
    if (!tessel || !tape) return 0;
    char path[512] = {};
    if (!XMLGetDynamicFilenameByTessel(tessel, path, sizeof path)) return -1;
    DynamicInfo *info = readDynamicInfo(path);
    if (!info) return -1;
    DIVirtualDev *d = DIXMLGetVirtualDevByVID(info, tape->id);
    // The VID is copied out before info is freed, because d points into it.
    int vid = d ? d->tleStatus.locationVID : -1;
    freeDynamicInfo(info);
    return vid;
}

// Wipes all entries, then applies the library lists, then the vault list. The vault comes last, so
// for a tape reported twice its location wins unless it is 0. If the device cannot be opened, info
// stays as it was.
int tleUpdateTapeLocation(Tessel *tessel, DynamicInfo *info, int fd) {
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    if (!tessel || !info || !tessel->tleRepository) return 0;
    const int rep = repository_vid(tessel);
    // Without this wipe, a tape that the emulation no longer reports would keep its old location,
    // since take touches reported tapes only.
    for (int i = 0; i < info->sanResource.virtualDevCount; ++i)
        if (DIVirtualDev *d = info->sanResource.virtualDev[i]) clear_location(d->tleStatus);

    // Copies one report into the tape's entry; a tape that has no entry in info is ignored, not
    // added.
    auto take = [&](const VTAPE_INFO &t, int location_vid, int slot) {
        DIVirtualDev *d = getDIVirtualDev(info, int(t.VID));
        if (!d) return;
        RESGATE_TRACE(3, "vtape vid=%d has location %d %d slot %d", int(t.VID), int(t.uiTapeLocation),
                      location_vid, slot);
        d->tleStatus.parentLibVID = int(t.ParentLibVID);
        // Location 0 keeps what an earlier pass stored: a tape placed at library 20, slot 4 stays
        // there when the vault pass calls take(t, 0, 0).
        if (location_vid != 0) {
            d->tleStatus.locationVID = location_vid;
            d->tleStatus.slot = slot;
        }
        take_barcode(d->tleStatus, t.sBarCode);
    };
    if (TallyLwVDevIterator *libs = Tally_newLwVDevIterator(tessel, XML_MASK_LIBRARIES, 1)) {
        for (int l = 0; l < Tally_LwVDevIteratorCount(libs); ++l) {
            const int lib = Tally_LwVDevIteratorGet(libs, l)->id;
            int count = 0, status = 0;
            VTAPE_INFO *tapes = tleNewVirtualTapeInfoByLib(rep, lib, &count, &status, dev.get());
            for (int i = 0; tapes && i < count; ++i) {
                const VTAPE_INFO t = tapes[i];
                // A tape in a drive is located by the drive's VID, not the library's: slot 4 of
                // library 20 gives 20 and 4, while drive 25 gives 25 with the slot number from the
                // report.
                if (t.uiTapeLocation == kInSlot)
                    take(t, lib, int(t.uiSlotNo));
                else if (t.uiTapeLocation == kInDrive)
                    take(t, int(t.TapeDriveVID), int(t.uiSlotNo));
                else
                    take(t, 0, 0);
            }
            free(tapes);
        }
        Tally_deleteLwVDevIterator(libs);
    }
    int count = 0, status = 0;
    VTAPE_INFO *vault = tleNewVirtualTapeInfoByVault(rep, &count, &status, dev.get());
    for (int i = 0; vault && i < count; ++i) {
        const VTAPE_INFO t = vault[i];
        // A vault tape gets the repository VID as its location and -1 as its slot. tleMoveTape
        // compares against that VID to see that a tape is already in the vault.
        if (t.uiTapeLocation == kInDrive)
            take(t, int(t.TapeDriveVID), int(t.uiSlotNo));
        else if (t.uiTapeLocation == kInVault)
            take(t, rep, -1);
        else
            take(t, 0, 0);
        if (DIVirtualDev *d = getDIVirtualDev(info, int(t.VID))) d->tleStatus.status = int(t.uiTapeStatus);
    }
    free(vault);
    return 0;
}

// Sets the drives to 0 first and then copies the reported flags, so a drive that cannot be queried
// ends at 0 rather than at a stale value. Failures of single drives are traced and leave the
// result at 0.
int tle_update_vdrive_compression(Tessel *tessel, DynamicInfo *info, int fd) {
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    if (!tessel || !info) return 0;
    for (int i = 0; i < info->sanResource.virtualDevCount; ++i) {
        DIVirtualDev *d = info->sanResource.virtualDev[i];
        if (!d) continue;
        VirtualDev *v = getVirtualDev(tessel, d->id);
        if (v && XMLIsVirtualTapeDrive(v->type)) d->compression = 0;
    }
    XMLVDevIterator *drives = XMLGetVDevIterator(tessel, XML_MASK_DRIVES);
    if (!drives) {
        RESGATE_TRACE(0, "MGT_ERROR: cannot get vdrive iterator");
        return 0;
    }
    for (int i = 0; i < drives->count; ++i) {
        const int vid = drives->entries[i]->id;
        int status = 0;
        VIRTUAL_DRIVE_INFO *di = tleNewVirtualDriveInfo(vid, &status, dev.get());
        if (!di) {
            RESGATE_TRACE(0, "MGT_ERROR: cannot get vdrive info %d", vid);
            continue;
        }
        DIVirtualDev *d = getDIVirtualDev(info, vid);
        if (!d)
            RESGATE_TRACE(0, "MGT_ERROR: cannot find virtual device %d in dxml", vid);
        else
            d->compression = di->bCompressionEnabled;
        free(di);
    }
    free(drives);
    return 0;
}

// The type of the destination picks the request. With a 32-bit int the error codes turn negative,
// 0x80001300 into -2147478784, so compare them as uint32_t.
int tleMoveTape(Tessel *tessel, VirtualDev *tape, int slot, int fd) {
    if (!tessel || !tape) return 0;
    VirtualDev *dest = tape->parent ? tape->parent : tessel->tleRepository;
    if (!dest) {
        RESGATE_TRACE(3, "No TLE repository found.");
        return int(TLE_ERR_MOVE_NO_REPOSITORY);
    }
    RESGATE_TRACE(3, "Move tape vid=%d locationVID=%d", tape->id, dest->id);
    switch (dest->type) {
    case TLE_VDEV_REPOSITORY: {
        // The current place is read from the dynamic configuration file, not asked of the device,
        // so it is as recent as the last refresh written there.
        int current = tleGetDXMLVTapeLocationVID(tessel, tape);
        RESGATE_TRACE(3, "Virtual tape vid=%d current location vid=%ld", tape->id, long(current));
        if (current == dest->id) {
            RESGATE_TRACE(3, "Virtual tape vid=%d not in virtual library", tape->id);
            return 0;
        }
        S_MOVE_TAPETOVIRTUALVAULT rec{};
        // VID names the place the tape leaves, not the destination.
        rec.VID = uint32_t(current);
        rec.VTapeVID = uint32_t(tape->id);
        return tleioctl(TLE_MOVE_TAPETOVIRTUALVAULT, &rec, fd);
    }
    case TLE_VDEV_LIBRARY: {
        S_VIMPORT_TAPETO_LIB rec{};
        rec.VLibVID = uint32_t(dest->id);
        rec.TapeVID = uint32_t(tape->id);
        // Only the library request uses slot; the other destinations ignore it.
        rec.iSlotNo = slot;
        return tleioctl(TLE_VIMPORT_TAPETO_LIB, &rec, fd);
    }
    case TLE_VDEV_DRIVE: {
        S_VIMPORT_TAPETO_DRIVE rec{};
        rec.VDriveVID = uint32_t(dest->id);
        rec.TapeVID = uint32_t(tape->id);
        return tleioctl(TLE_VIMPORT_TAPETO_DRIVE, &rec, fd);
    }
    default:
        RESGATE_TRACE(3, "Unsupported parent location type %d", dest->type);
        return int(TLE_ERR_MOVE_BAD_PARENT);
    }
}
