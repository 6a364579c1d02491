// Pushing a whole stored configuration into the running core, and the NAS devices and a device's cache
// on their own. The loader adds every device with __addVDev (resgate_addvdev.h), so these calls live in
// resgate_fc (manager/), beside the device add.
//
// Descriptor: every operation opens /dev/bvdev/kbvconf itself for the call. The library's busy and
// loading flags (resgate.h) are raised while a load or NAS operation runs and lowered on every path.
// Thread safety: the caller's thread; nothing keeps a second load out (the flags are only read by
// others).
#pragma once

#include "qlnxml.h"

// Device-type masks (qlnxml_masks.h) the loader hands the iterators, unchanged.
inline constexpr int LOAD_MASK_TAKEOVER_FIRST = 0x5da1f;
inline constexpr int LOAD_MASK_FAILOVER_PRIMARY = 0x2000;
inline constexpr int LOAD_MASK_OWN_NAS = 0x7ffff;
inline constexpr int LOAD_MASK_OWN = 0x7fa1f;
inline constexpr int LOAD_MASK_SECOND = 0x1000;
inline constexpr int LOAD_MASK_TAPES17 = 0x20000;
inline constexpr int LOAD_MASK_NAS = 0x5e0;

// The event of a repository that cannot be attached.
inline constexpr int LOAD_EVENT_REPOSITORY = 10496;
inline constexpr const char LOAD_EVENT_SOURCE[] = "DIVOZA_ZAZE";

// Results of the cache reset.
inline constexpr int RESET_CACHE_OPEN_FAILED = int(0x801d0804u);
inline constexpr int RESET_CACHE_NO_CACHE = int(0x800d0100u);
inline constexpr int RESET_CACHE_REMOVE_FAILED = -3;
inline constexpr int RESET_CACHE_CONTROL_FAILED = -17;

// The dynamic file of a configuration: "brevan.dat" beside a file path that names a folder, else the
// configuration's own (XMLGetDynamicFilenameByTessel). 0 when there is none.
int loadDynamicPath(const char *confFile, const Tessel *tessel, char *buffer, size_t size);

// takeover 0: the server's own configuration; 1: a partner's, at a takeover. Settings, the devices in
// two passes, the Fibre Channel ports, the SAN clients, the loaded notice (own only), the iSCSI module
// and the emulation's local-use devices, each failure traced and the load going on. 0 after the load;
// -1 when the file does not read as a configuration or the node does not open (nothing sent).
int addIOResource(const char *confFile, int takeover);

// The NAS devices that are complete and not foreign, then every client's NAS access (the server's own
// client all of its access), then the notice "addPrimary <file> 480". 0 once the node opened; -1 for
// an unreadable file, the NAS option off (nothing sent) or a failed open.
int addNASResource(const char *confFile);
// The notice "removePrimary <file> 480" first, the server's own client out, then one code 44 {cmd, n,
// the loaded NAS devices ascending} (also with n 0). removeLocalClient's result, -44 for a failed
// batch, -1 for an unreadable file or a failed open.
int removeNASResource(const char *confFile, int cmd);
// The cache resource device out of the core (code 3) and added again; command 0 of the cache control
// for it when its flag word is 0. 0 (also when it is not loaded), the add's result, or a result above.
int resetCacheForVirtualDev(Tessel *tessel, VirtualDev *vdev);
