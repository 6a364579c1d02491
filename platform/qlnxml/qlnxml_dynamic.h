// Records of the dynamic configuration "brevan.dat" (root `DynamicInfo`, record `DITessel`): the
// run-time state of a server's adapters, device paths, virtual devices and clients. Same conventions
// as the stored records (qlnxml_records.h). Dynamic lists are kept dense: a removal frees the entry
// and moves the later ones down.
#pragma once

#include <cstdint>

// Mirror status of a virtual device: state 0 in sync, 1 out of sync. A new device has state 1,
// swapState 0 and shutdownState 1, also when a file leaves them out.
struct DIMirrorStatus {
    uint8_t state;
    uint8_t swapState;
    uint8_t shutdownState;
    uint32_t sectorsSynced;
};

// Replication status: 255 for a new device.
struct DIReplicationStatus {
    uint8_t state;
};

// NAS status: 2 for a new NAS device; 7 to 12 while a file-system check runs.
struct DINASStatus {
    uint8_t state;
};

// Where the emulation keeps a tape: the seven location words, cleared together.
struct DITLEStatus {
    int locationVID;
    int slot;
    int status;
    char *barcode;  // at most 12 characters
    int parentLibVID;
    int modifiedTime;
    int migratedTime;
};

// Identity: id.
struct DIVirtualDev {
    int id;  // required
    DIMirrorStatus mirrorStatus;
    DIReplicationStatus replicationStatus;
    uint32_t accessibleMask;  // set bits: 1 not accessible, 2 Stillpoint resource, 4 cache binding, 8
                              // Emberfield failed
    DINASStatus nasStatus;
    DITLEStatus tleStatus;
    uint8_t compression;  // a virtual drive's compression
};

// Pointer array grown with the utility library's pointer-array helpers (by 64).
struct DISANResources {
    DIVirtualDev **virtualDev;
    int virtualDevCount;
};

// One device path. Identity within its adapter: guid together with the address.
struct DIPhysicalDev {
    char *guid;  // required
    int adapter, channel, id, lun;
    uint8_t status;  // 1 online, 2 offline
};

// Identity: number.
struct DIPhysicalAdapter {
    int number;
    uint8_t status;  // 1 online, 2 offline, 0 just added
    int devCount;    // grows by 64
    DIPhysicalDev **physicalDev;
};

struct DIPhysicalResource {
    int adptrCount;  // grows by 16
    DIPhysicalAdapter **physicalAdapter;
};

// Identity: name, compared without regard to case.
struct DISANClient {
    char *name;
    char *serverIP;
    int bmrStatus;
};

struct DISANClientList {
    int clientCount;  // grows by 64
    DISANClient **sanClient;
};

struct DITessel {
    char *name;  // the server's name, owned
    DISANResources sanResource;
    int failoverState;    // this server's failover state; values are the failover monitor's
    int failoverStateSM;  // the monitored (primary) side's state
    int failoverStateFM;  // the monitor's (secondary) side's state
    DIPhysicalResource physicalResource;
    DISANClientList sanClientList;
};
typedef DITessel DynamicInfo;
