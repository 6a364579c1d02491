// The virtual HBA's devices and the reservation of library devices for the server's own use.
#include "resgate_vhba.h"

#include <cstdlib>

#include "mgr_trace.h"
#include "scsi_addrm.h"
#include "scsi_rescan.h"
#include "tleioctl.h"

namespace {

// Two separate routes run through this code. The add and remove calls walk the configuration's
// devices and send one SCSI request per marked device, while the reserve and unreserve calls let
// the emulation layer pick the devices and return id and LUN arrays. Only reserving goes on to a
// rescan, fed with those arrays.
constexpr int kTypeLibrary = 20, kTypeDrive = 21;
constexpr int kAllDevices = 0x7ffff;

// Calls fn(id, lun) for every device marked for the virtual HBA.
template <class Fn>
void each_local(Tessel *tessel, Fn fn) {
    XMLVDevIterator *it = XMLGetVDevIterator(tessel, kAllDevices);
    // A null iterator skips the loop, and free accepts null, so fn is then never called.
    for (int i = 0; it && i < it->count; ++i) {
        VirtualDev *v = it->entries[i];
        if (!v) continue;
        if (v->type == kTypeDrive && v->driveProperties && v->driveProperties->reservedForLocalUse)
            fn(v->driveProperties->localScsiId, v->driveProperties->localLun);
        else if (v->type == kTypeLibrary && v->libraryProperties && v->libraryProperties->reservedForLocalUse)
            fn(v->libraryProperties->localScsiId, v->libraryProperties->localLun);
    }
    // Frees the iterator block alone; the loop leaves the devices it points to untouched.
    free(it);
}

}  // namespace

int proc_add_qlnhba_devices(Tessel *tessel) {
    each_local(tessel, [](int id, int lun) {
        RESGATE_TRACE(1, "Adding ROZADI device %d:%d:%d:%d", VHBA_HOST, VHBA_CHANNEL, id, lun);
        // A failure is only traced, so the walk goes on to the remaining devices.
        if (add_scsi(VHBA_HOST, VHBA_CHANNEL, id, lun) != 0)
            RESGATE_TRACE(0, "Failed to add %d:%d:%d:%d", VHBA_HOST, VHBA_CHANNEL, id, lun);
    });
    return -1;
}

int proc_remove_qlnhba_devices(Tessel *tessel) {
    each_local(tessel, [](int id, int lun) {
        RESGATE_TRACE(1, "Removing ROZADI device %d:%d:%d:%d", VHBA_HOST, VHBA_CHANNEL, id, lun);
        if (remove_scsi(VHBA_HOST, VHBA_CHANNEL, id, lun) != 0)
            RESGATE_TRACE(0, "Failed to remove %d:%d:%d:%d", VHBA_HOST, VHBA_CHANNEL, id, lun);
    });
    return -1;
}

int reserveResForVTLLocalSystem(Tessel *tessel, const char *confFile, const char *dynFile) {
    int *ids = nullptr, *luns = nullptr, count = 0;
    int rc = tleGetVTLListReservedForLocalUse(tessel, -1, &ids, &luns, &count);
    // The rescan reads ids and luns, so they are freed only after it.
    if (count > 0) rc = rescan_rozadi(confFile, dynFile, ids, luns, count, 1);
    free(ids);
    free(luns);
    return rc;
}

int unreserveResForVTLLocalSystem(Tessel *tessel) {
    int *ids = nullptr, *luns = nullptr, count = 0;
    // The arrays are not read here, but the caller still has to free them.
    int rc = tleGetVTLListUNReservedForLocalUse(tessel, -1, &ids, &luns, &count);
    free(ids);
    free(luns);
    return rc;
}
