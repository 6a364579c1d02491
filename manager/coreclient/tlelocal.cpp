// Local-use reservation: virtual libraries and drives presented to the server's own SCSI layer.
#include <cstdlib>

#include "conf_fd.h"
#include "mgr_trace.h"
#include "qlnxml_lookup.h"
#include "qlnxml_masks.h"
#include "tleioctl.h"

namespace {

bool is_drive(const VirtualDev *v) {
    return XMLIsVirtualTapeDrive(v->type);
}
bool is_library(const VirtualDev *v) {
    return XMLIsVirtualTapeLibrary(v->type);
}

// Both result arrays, freed unless handed over.
struct AddressLists {
    int *ids = nullptr, *luns = nullptr;
    int n = 0;
    // When just one calloc succeeds, the destructor frees that array, so the caller can simply
    // return.
    bool alloc(int room) {
        ids = static_cast<int *>(calloc(size_t(room), sizeof(int)));
        luns = static_cast<int *>(calloc(size_t(room), sizeof(int)));
        return ids && luns;
    }
    // One index serves both arrays, so ids[i] and luns[i] describe the same device. There is no
    // bounds check: the caller must allocate room for as many entries as it may add.
    void add(int id, int lun) {
        ids[n] = id;
        luns[n++] = lun;
    }
    void hand_over(int **out_ids, int **out_luns, int *count) {
        *out_ids = ids;
        *out_luns = luns;
        *count = n;
        // From here the caller owns the arrays and must free them, even when count is 0; without
        // this reset the destructor would free them too.
        ids = luns = nullptr;
    }
    ~AddressLists() {
        free(ids);
        free(luns);
    }
};

// Frees the iterator on every return path; free accepts a null one.
struct IteratorFree {
    XMLVDevIterator *it;
    ~IteratorFree() { free(it); }
};

}  // namespace

// A device of another type, or one without its properties, counts as not reserved.
int isReservedForLocalUse(const VirtualDev *vdev) {
    if (!vdev) return 0;
    if (is_drive(vdev)) return vdev->driveProperties ? vdev->driveProperties->reservedForLocalUse : 0;
    if (is_library(vdev)) return vdev->libraryProperties ? vdev->libraryProperties->reservedForLocalUse : 0;
    return 0;
}

// A null argument leaves both outputs untouched, while a device without matching properties sets
// both to -1.
void getSCSIAndLunForReserveRelease(const VirtualDev *vdev, int *scsi_id, int *lun) {
    if (!vdev || !scsi_id || !lun) return;
    if (is_drive(vdev) && vdev->driveProperties) {
        *scsi_id = vdev->driveProperties->localScsiId;
        *lun = vdev->driveProperties->localLun;
    } else if (is_library(vdev) && vdev->libraryProperties) {
        *scsi_id = vdev->libraryProperties->localScsiId;
        *lun = vdev->libraryProperties->localLun;
    } else {
        *scsi_id = -1;
        *lun = -1;
    }
}

// The record carries the configured address in, and its contents after a successful call go out,
// so callers should use the outputs rather than the configuration. On failure the outputs are not
// written. A null vdev sends the request without a record.
int tleReserveForLocalUse(const VirtualDev *vdev, int *scsi_id, int *lun, int fd) {
    if (!vdev) return tleioctl(TLE_ASSIGN_VDEV_TO_LOCAL_SYSTEM, nullptr, fd);
    S_ASSIGN_VDEV_TO_LOCAL_SYSTEM rec{};
    rec.VID = uint32_t(vdev->id);
    rec.iSCSIID = -1;
    rec.iLUN = -1;
    getSCSIAndLunForReserveRelease(vdev, &rec.iSCSIID, &rec.iLUN);
    int ret = tleioctl(TLE_ASSIGN_VDEV_TO_LOCAL_SYSTEM, &rec, fd);
    if (ret != 0) {
        RESGATE_TRACE(0, "Assign virtual library/drive vid=%d to local system failed, scsi=%d, lun=%d",
                      vdev->id, rec.iSCSIID, rec.iLUN);
        return ret;
    }
    if (scsi_id) *scsi_id = rec.iSCSIID;
    if (lun) *lun = rec.iLUN;
    return 0;
}

int tleReleaseFromLocalUse(int vid, int fd) {
    S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM rec{};
    rec.VID = uint32_t(vid);
    int ret = tleioctl(TLE_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM, &rec, fd);
    if (ret != 0)
        RESGATE_TRACE(0, "Unassign virtual tape library / drive vid=%d from local system failed", vid);
    return ret;
}

// Reserves each flagged library and drive and returns the addresses in parallel arrays. When the
// argument check or the vtlLocalUse switch ends the call early, the outputs are not even cleared,
// so callers should preset them.
int tleGetVTLListReservedForLocalUse(Tessel *tessel, int fd, int **scsi_ids, int **luns, int *count) {
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    if (!tessel || !scsi_ids || !luns || !count || !tessel->vtlLocalUse) return 0;
    *scsi_ids = nullptr;
    *luns = nullptr;
    *count = 0;
    IteratorFree it{XMLGetVDevIterator(tessel, XML_MASK_LIBRARIES_AND_DRIVES)};
    if (!it.it || it.it->count <= 0) return 0;
    AddressLists lists;
    if (!lists.alloc(it.it->count)) return int(TLE_RESULT_NO_MEMORY);
    // The last attempt decides: an earlier failure is only left out of the lists.
    int result = 0;
    for (int i = 0; i < it.it->count; ++i) {
        VirtualDev *v = it.it->entries[i];
        if (!isReservedForLocalUse(v)) continue;
        int id = -1, lun = -1;
        // Devices without the flag never reach this line and so do not affect result. Outcomes 0,
        // error, 0 give two entries and return 0; outcomes 0, 0, error return the error, and the
        // destructor frees the lists.
        result = tleReserveForLocalUse(v, &id, &lun, dev.get());
        if (result == 0) lists.add(id, lun);
    }
    if (result == 0) lists.hand_over(scsi_ids, luns, count);
    return result;
}

// Counterpart of tleGetVTLListReservedForLocalUse, but with -1 where that one answers 0 for local
// use switched off or no devices. The addresses come from the configuration, because a release
// request carries only the VID.
int tleGetVTLListUNReservedForLocalUse(Tessel *tessel, int fd, int **scsi_ids, int **luns, int *count) {
    ConfFd dev(fd);
    if (!dev.ok()) return -1;
    if (!tessel || !scsi_ids || !luns || !count || !tessel->vtlLocalUse) return -1;
    *scsi_ids = nullptr;
    *luns = nullptr;
    *count = 0;
    IteratorFree it{XMLGetVDevIterator(tessel, XML_MASK_LIBRARIES_AND_DRIVES)};
    if (!it.it || it.it->count <= 0) return -1;
    AddressLists lists;
    if (!lists.alloc(it.it->count)) return -1;
    for (int i = 0; i < it.it->count; ++i) {
        VirtualDev *v = it.it->entries[i];
        if (!isReservedForLocalUse(v)) continue;
        // The properties are present for whatever gets here, since isReservedForLocalUse answers 0
        // without them.
        if (is_library(v) && v->libraryProperties)
            lists.add(v->libraryProperties->localScsiId, v->libraryProperties->localLun);
        else if (is_drive(v) && v->driveProperties)
            lists.add(v->driveProperties->localScsiId, v->driveProperties->localLun);
        else
            continue;
        tleReleaseFromLocalUse(v->id, dev.get());  // a release never fails the list
    }
    lists.hand_over(scsi_ids, luns, count);
    return 0;
}
