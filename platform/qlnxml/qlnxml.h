// XML configuration library, the part the server needs so far: where a virtual device's configuration
// lives and the dynamic configuration "brevan.dat" with one entry per virtual device. Files are parsed
// with libxml2 (no entity expansion, no network) and written atomically (temporary file, fsync,
// rename). The dynamic file's schema is dynamic_info.xsd beside this header.
//
// Records are plain C records owned by the caller of readDynamicInfo and freed with freeDynamicInfo.
// Thread safety: calls on different records may run concurrently; a file's writers are serialised
// by the dynamic-configuration lock (qxLockDXML), which callers take.
#pragma once

#include <cstddef>
#include <cstdint>

// Mirror status of a virtual device: state 0 in sync, 1 out of sync.
struct DIMirrorStatus {
    uint8_t state;
    uint8_t swapState;
    uint8_t shutdownState;
    uint32_t sectorsSynced;
};

struct DIReplicationStatus {
    uint8_t state;
};

struct DIVirtualDev {
    int id;
    DIMirrorStatus mirrorStatus;
    DIReplicationStatus replicationStatus;
};

// Pointer array grown with the utility library's pointer-array helpers.
struct DISANResources {
    DIVirtualDev **virtualDev;
    int virtualDevCount;
};

struct DITessel {
    char *name;  // the server's name, owned
    DISANResources sanResource;
};
typedef DITessel DynamicInfo;

// This host's node name: the host name up to its first '.'. Returns 0, or -1 when it cannot be had.
int getNodeName(char *buffer, size_t size);

// The configuration directory of a virtual device: <home>/etc/<node>, without a trailing slash (every
// device belongs to this server here). Returns non-zero on success, 0 when the path cannot be formed.
int XMLGetConfPathByVID(int vid, char *buffer, size_t size);

// Parses a dynamic configuration (null: this server's own "brevan.dat"). Null when the file is
// missing or malformed; the reason is traced.
DynamicInfo *readDynamicInfo(const char *path);
// Writes it (atomically). Returns 0 or a negative errno value.
int writeDynamicInfo(const char *path, const DynamicInfo *info);
// Makes a changed configuration the one later readers see: here the file itself is the cache.
int cacheDynamicInfo(const char *path, const DynamicInfo *info);
void freeDynamicInfo(DynamicInfo *info);

// The entry of a virtual device, or null.
DIVirtualDev *getDIVirtualDev(DynamicInfo *info, int vid);

// The text of a device category (1 virtualized, 2 direct, 3 system, 4 unassigned, 5 service-enabled,
// 6 stripe-set member); "unknown" for any other number. Static text.
const char *categoryString(int category);
