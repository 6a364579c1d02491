// Putting one virtual device of the stored configuration into the running core: its segments (code 2),
// its dynamic entry, its inquiry pages, change map, mirror and replica, the services stacked on it, its
// character device, the tape's client and the emulation's objects; and the write cache of a virtual
// tape, which loads the tape for the setting when it is not in the core.
//
// Descriptor convention of coreclient.h. The dynamic-configuration lock is taken and released around
// each read-modify-write of the dynamic file, never across a management code. Thread safety: any
// thread; a configuration and a caller's dynamic configuration are used by one thread at a time.
#pragma once

#include "qlnxml.h"

// Management codes sent here (3 is resgate_remove.h's, 4 resgate_client_util.h's).
enum : int {
    BREVAN_ADD_RESOURCE = 2,
    BREVAN_RESOURCE_TO_REPLICA = 20,
    BREVAN_ADD_REPLICA = 22,
};
// Configuration-node requests.
inline constexpr int ADDVDEV_REQ_CREATE_STILLGLASS = 54;
inline constexpr int ADDVDEV_REQ_WRITE_CACHE = 58;

// Results of __addVDevEx.
inline constexpr int ADDVDEV_LINK_FAILED = int(0x800D0200u);
inline constexpr int ADDVDEV_BAD_INPUT = int(0x800D0202u);
inline constexpr int ADDVDEV_NO_MEMORY = int(0x800D0203u);
inline constexpr int ADDVDEV_NO_DATASET = int(0x800D0204u);
inline constexpr int ADDVDEV_CORE_FAILED = int(0x800D0205u);
inline constexpr int ADDVDEV_UMAP_FAILED = int(0x800D0206u);
inline constexpr int ADDVDEV_TO_REPLICA_FAILED = int(0x800D0207u);
inline constexpr int ADDVDEV_REPLICA_FAILED = int(0x800D0208u);
inline constexpr int ADDVDEV_FSCK_LIMIT = int(0x800D020Au);
inline constexpr int ADDVDEV_INQUIRY_FAILED = int(0x800D020Bu);
inline constexpr int ADDVDEV_STILLGLASS_FAILED = -54;
inline constexpr int WRITE_CACHE_FAILED = -58;

// Record lengths of code 2: the header, one segment entry, the Stillglass words after the header, and
// the fixed length of the devices sent with one empty entry (7, 20, 21).
inline constexpr int ADDVDEV_HEAD_LEN = 92;
inline constexpr int ADDVDEV_ENTRY_LEN = 32;
inline constexpr int ADDVDEV_STILLGLASS_LEN = 8;
inline constexpr int ADDVDEV_ONE_ENTRY_LEN = 124;
inline constexpr int ADDVDEV_INQ_LEN = 45;

// isNew: the management side has just made the device (dynamic entry, Stillglass creation, page list,
// emulation step); forceTape: add a virtual tape (16) also when isNew is 0; dinfo: a dynamic
// configuration the caller holds and writes itself (null: the dynamic file); updateDXML: 0 leaves the
// dynamic configuration alone. 0 (also for devices skipped by rule) or a result above; a device that
// cannot be built is taken out of the core again and loses a dynamic entry made by this call.
int __addVDevEx(Tessel *tessel, VirtualDev *vdev, int isNew, int forceTape, int fd, DynamicInfo *dinfo,
                int updateDXML);
int __addVDev(Tessel *tessel, VirtualDev *vdev, int isNew, int forceTape, int fd, DynamicInfo *dinfo);
int _addVirtualDev(Tessel *tessel, VirtualDev *vdev, int isNew, int fd);
// Request 58 {vid, enable 0 or 1}; a tape not in the core is loaded for it, and a tape outside a drive
// (or whose request failed) is taken out again. 0, -58, or -1 when the node does not open.
int set_vtape_write_cache(Tessel *tessel, int vid, int enable, int fd);
