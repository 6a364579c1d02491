// Records of the stored configuration "brevan.conf" (root `Tessel`).
//
// Plain records: an owned text is a `char *` from malloc (null means absent, "" is an empty text); a
// list is a count and an array made with the utility library's pointer-array calls (allocPtrArray,
// reallocPtrArray), whose entries may be null while an operation runs (compactPtrArray closes the
// gaps); a sub-record whose presence callers test is a pointer, null when absent. Every record type
// has its empty<Type> (frees what the record owns and leaves it zeroed; the record itself is the
// caller's) and a deep copy (cloneRecord, qlnxml.h). A record is created zero-filled (calloc).
//
// Members marked "reference" point to another record of the same configuration and are not owned:
// freeing or emptying the holder leaves the target alone, and cloneTessel points them into the clone.
//
// Where the creators of a record give a member a fixed value, the comment says "at creation"; those
// values are set by the callers, not by this library. Texts with a fixed room (GUIDs 36 characters,
// storage ids 32, barcodes 12, iSCSI names 223, checksums and logical-volume texts 32) are refused on
// reading and on writing when longer.
#pragma once

#include <cstdint>

// One named item of the server information block.
struct InfoItem {
    char *name;  // required; unique within its block
    char *value;
};

// The server information block: "Server Version", "O.S. Version", ..., carried and user items.
// Lists here grow by 32.
struct TesselInfo {
    int itemCount;
    InfoItem **items;
};

// One path of a multipath physical device.
struct DeviceAlias {
    int host;  // the adapter number
    int channel;
    int id;
    int lun;
    int group_num;                           // load-balance group; -1 no group (also when absent from a file)
    int passive;                             // 1 when the scan saw the path as not active
    int aliasWord1, aliasWord2, aliasWord3;  // left zero by the reconciliation
};

// An alias list as the core's alias manager hands one back; a physical device holds the same pair as
// its own members aliasCount and aliases.
struct SCSIAliasing {
    int aliasCount;
    DeviceAlias **aliases;
};

// The configuration volume words taken from a device's first segment of type 8.
struct ConfigVolume {
    int volumeWord1, volumeWord2, volumeWord3;
};

// One entry of a disk's segment table. Its on-disk text is printed and parsed by the segment-table
// code; here it is stored member by member.
struct DynamicDiskSegment {
    char *guid;    // GUID of the virtual device that owns the segment
    uint8_t type;  // device type of that virtual device; 4 change-map segment, 15 repository
    int firstSector, lastSector;
    char *owner;  // server that owns the segment; null means this server
    int dataSet;
    int seqNo;  // 0 marks a segment without data
    int isLast;
    int timestamp;
    int timestamp2;  // the segment word that follows the time stamp
    uint8_t isDeleted;
    char *peerGuid;
    char *groupName;
    char *bmrName, *bmrHost;
    // Change-map segments only:
    char *name;  // the device's name; "null" means none
    char *cacheGuid, *snapshotGuid, *emberfieldGuid;
    char *replicaHost, *replicaTarget;
    char *nasText;
    int fsType;  // NAS file-system type 100 to 106
    int nasValue;
    int emberfieldSize;
    int umapValue;
    int sectorWord;
};

struct StripeMember {
    char *name;  // the member disk's GUID text
    int value;
    uint8_t flag;
};

struct StripeSet {
    int id1, id2;      // the stripe set's identity words
    int major, minor;  // its block-device address pair
    int memberCount;
    StripeMember **members;
};

// A physical device (back-end disk or other SCSI device). Identity within its section: guid together
// with the address; multipath twins share a GUID.
struct PhysicalDev {
    char *name;        // vendor and product joined by ':'
    char *deviceType;  // SCSI peripheral type text, "Direct-Access"
    char *serialNumber;
    char *guid;  // required
    char *qsid;
    char *deviceKey;
    char *WorldWideID;
    uint8_t category;  // 1 virtualized, 2 direct, 3 system, 4 unassigned, 5 service-enabled, 6 stripe member
    uint8_t isNew;
    char *owner;
    char *deviceName;  // operating-system device name
    uint8_t qsidRelianceEnabled;
    ConfigVolume *configVolume;
    int pdevWord1;
    char *logicalVolume;
    int segmentCount;  // the disk-label part (emptyBrevanPartition): segments and stripe set
    DynamicDiskSegment **segments;
    StripeSet *stripeSet;
    int adapter, channel, id, lun;  // its own (main) path
    int aliasCount;                 // the other paths; never exactly one entry
    DeviceAlias **aliases;
    int firstSector, lastSector, sectorSize;
    char *inquiry;      // vendor, product, revision
    char *carriedText;  // carried unchanged over a rescan
    int carriedWord1;
    int inUnifiedList;
    int pdevWord2, pdevWord3, pdevWord4;
    int infoItemCount;  // grows by 32
    InfoItem **infoItems;
    int carriedWord2;  // carried unchanged over a rescan
    int queueDepth;
    uint8_t connectionType;
    uint8_t controllerType;
    uint8_t qsidUsable;
    char *storageId;  // 32 hexadecimal digits
    char *controllerData;
    char *checksum;         // the segment table's change token, at most 32 characters
    uint8_t partitionRead;  // the label was examined in this configuration
};

// The device section of the physical resource.
struct PhysicalDevSection {
    int built;  // 1 once the section was built from a scan
    int devCount;
    PhysicalDev **devices;
    int keptWord1, keptWord2;  // stay with the stored configuration when a rescan exchanges sections
};

struct BindingEntry {
    int targetId;
    char *wwpn;
};

// Persistent bindings of an adapter port.
struct PersistentBinding {
    int count;
    BindingEntry **entries;
};

struct AliasWWPN {
    char *wwpn;
    char *loopAddress;  // hexadecimal text, one byte
};

// The alias WWPNs of an adapter port (and, as its standby list, those it carries as standby).
struct AliasWWPNList {
    int count;
    AliasWWPN **entries;
};

// A host adapter. Identity: number.
struct PhysicalAdapter {
    int number;  // required; the host number
    int status;  // 1 when made from a scan
    char *info;  // the adapter's information text, "None" when it could not be located
    char *wwpn;
    int adapterWord1, adapterWord2, adapterWord3;
    char *module;       // driver name
    uint8_t mode;       // 1 initiator, 2 target, 55 the core's third port mode
    char *standbyWwpn;  // carried while the port waits as standby
    char *passWwpn;     // used while the port serves a partner's configuration
    PersistentBinding *persistentBinding;
    uint8_t bindingFlag;  // the flag byte that follows the bindings
    struct AliasWWPNList *AliasWWPNList;
    struct AliasWWPNList *StandbyAliasWWPNList;
    int maxAliasCount;
    char *alpa;  // " %02x" of the loop address
};

struct PhysicalResource {
    int adapterCount;  // grows by 16
    PhysicalAdapter **adapters;
    PhysicalDevSection devSection;  // devices grow by 64
};

// One remembered port identity (member of AdapterWWPNList).
struct AdapterWWPN {
    int number;
    char *wwpn;
    uint8_t mode;
    char *standbyWwpn;
    char *passWwpn;
};

// The remembered WWPNs of each physical port, so a port is recognised after a standby or takeover
// role changed its WWPN. Grows by 8.
struct AdapterWWPNList {
    int count;
    AdapterWWPN **entries;
};

// The SAN-resource section words; a new configuration sets all four to 1 (and the counts of
// virtualDevs and snapshotGroups to 0).
struct SANResources {
    int sectionWord1, sectionWord2, sectionWord3, sectionWord4;
};

struct ReplicationTuning {
    uint8_t microscan;  // at creation 0
    int cmdsOut;        // at creation 4
    int windowSize;     // at creation 600
    int linkLatency;    // milliseconds; at creation 0
    char *linkSpeed;    // decimal megabits per second; at creation "1000"
    int linkUsage;      // percent of the link; at creation 100
    int windowUnit;     // bytes per window unit; at creation 1500
};

// The failover pair's record of one server.
struct FailoverAddress {
    char *address;         // the virtual (service) address
    char *monitorAddress;  // the address heartbeats connect to
    int type;              // 0: its monitor address is watched
};

struct FailoverServer {
    char *name;
    int enabled;            // the enable word
    int heartbeatInterval;  // seconds
    int autoRecoveryDelay;  // seconds; negative turns automatic failback off
    int failAnyFlag;        // 0: a failed connection to any one monitor address counts as failure
    int addressCount;
    FailoverAddress **addresses;
};

// Settings of the resource devices stacked on a virtual device; each begins with the resource's VID.
struct CacheResource {
    int vid;   // at import: owner VID + 2,000,000 (group cache: 5,000,000 + group index)
    int flag;  // 0: after a reset the cache is switched with command word 0
    char *peerGuid;
    char *groupName;
};

struct EmberfieldResource {
    int vid;       // at import: owner VID + 3,000,000
    int size;      // at import 1
    int sizeUnit;  // 1 MiB, 2 GiB, other KiB; at import 1
    uint8_t suspended;
    int policyParam3;  // at import 50
    int policyParam4;  // at import 100
    int interval;      // at import 30
    int intervalUnit;  // 1 hours, 3 seconds, other minutes; at import 0
    char *peerGuid;
};

struct SnapshotResource {
    int vid;            // at import: owner VID + 1,000,000
    int8_t policyFlag;  // at import 1
    int policyValue;    // at import 80
    int policyWord;     // at import 20
    int policyOption;   // at import 1
    char *peerGuid;
};

// A mounted view of a Stillpoint (device types 10, 11, 23), reached as stillglass or viewRecord.
struct Stillglass {
    int vdev;        // the source device's VID
    int stillpoint;  // the Stillpoint time stamp (the newest segment time stamp at import)
    char *peerGuid;
};

// Replication settings of a device that replicates to another server.
struct Replica {
    int replicaWord0;   // at import 3
    int replicaWord1;   // at import -1
    char *hostName;     // the replica server's name
    char *replicaText;  // at import ""
    char *replicaTarget;
    int replicaWord6;  // at import -1
    int replicaId;
    int watermarkLevel;
    int retryDelay;
    uint8_t compression;
    uint8_t encryption;
};

// The source of a replica device (types 5, 6, 24, 25), reached as replicaInfo or replicaSourceServer.
struct ReplicaInfo {
    char *hostName;  // the server that replicates into this device
    char *infoText;  // at import ""
    int infoWord;    // at import -1
    char *replicaTarget;
};

struct NASFileSystem {
    int fsType;  // 100 to 106
    char *nasText;
    int nasValue;
};

struct TapeProperties {
    int mediaTypeCode;  // at import -1: properties made by the import
    char *mediaType;    // media type name; at import "DLTIV"
    char *barcode;      // at most 12 characters
    uint8_t tapeOnDemand;
    uint64_t maxCapacityMB;
    int incrementMB;  // at import 1
    int initialAllocMB;
    uint8_t compression;
    uint8_t writeProtected;
    uint8_t autoArchiveValid;
    uint8_t autoArchiveHighBit;
    int autoArchiveCode;
    int deletionDelay;  // minutes
};

struct TapeLocation {
    int vid;  // the library or vault holding the tape
};

struct TapeCachingPolicy {
    int triggerOrAnd;
    uint8_t policyFlag1, policyFlag2, policyFlag3;
    int ageDays;
    int runTime;
    int dayOfWeek;  // 0 to 6
    int retentionPeriod;
    uint8_t reclaimFlag1, reclaimFlag2;
};

struct LibraryProperties {
    int slotCount;
    char *firstBarcode, *lastBarcode;  // at most 12 characters each
    uint8_t exportRequired;
    int deletionDelay;  // minutes
    char *exportKeyName;
    uint8_t exportKey[16];
    int localScsiId, localLun;
    uint8_t reservedForLocalUse;  // presented to the server itself through the virtual HBA
    uint32_t autoArchivePolicy;
    TapeCachingPolicy *tapeCachingPolicy;
};

struct DriveProperties {
    int localScsiId, localLun;
    uint8_t reservedForLocalUse;
};

// A client of a virtual device.
struct VDevClient {
    int id;
};

// One section of a data set: a stretch of a physical device.
struct PDevSection {
    char *guid;  // the physical device's GUID
    int firstSector, lastSector;
    int seqNo;
    int isLast;
    int timestamp;
};

// The change-map segment of a data set; the change-map area spans 4096 sectors from firstSector.
struct UmapSegment {
    char *guid;  // the physical device's GUID
    int firstSector, lastSector;
    int mapWord1;  // at import 131072
    int mapWord2;  // at import 128
    int timestamp;
    int sectorWord;
};

// One copy of a virtual device's data: the primary (kind 1) or the mirror (kind 2). Sections grow by
// 64. The data sets are the device's segment entries of the segment-table rewrite: an entry's kind is
// its data set's kind, its physical device that of its first section, its further devices those of
// its other sections and of its change-map segment.
struct LocalDataSet {
    int kind;
    int dataSet;  // the data-set number on disk
    UmapSegment *umapSegment;
    int sectionCount;
    PDevSection **sections;
};

struct SnapshotGroupMember {
    int vid;
};

// Identity: index.
struct SnapshotGroup {
    char *name;
    int index;                  // at import from nextSnapshotGroupIndex
    uint8_t type;               // at import 1 (from a change-map segment: the naming device's type)
    uint8_t groupCacheEnabled;  // at import 1
    uint8_t groupFlag;          // at import 1
    CacheResource *groupCache;  // the group cache; its vid is 5,000,000 + index
    int memberCount;
    SnapshotGroupMember **members;
};

// A virtual device. Identity: id, unique across every device list of a configuration. Device types:
// 2 NAS; 5, 6, 24, 25 replica; 7 system resource; 9 Stillpoint resource; 10, 11, 23 Stillglass; 12
// cache resource; 13 Emberfield resource; 15 repository; 16, 17 virtual tapes; 20 virtual library;
// 21 virtual drive; 22, 23 bare-metal recovery.
//
// Other names used for the same members: stillpointEnabled and the Stillpoint settings are
// snapshotEnabled and snapshotResource. A device of the segment-table rewrite refers to another
// through linkVid (its link field); a subdrive (isSubdrive) has its primary virtual device as parent.
struct VirtualDev {
    int id;  // required; the VID
    char *name;
    char *owner;
    char *guid;
    uint8_t type;                          // required
    uint8_t reservedFlag1, reservedFlag2;  // 0 at creation
    int firstSector, lastSector;           // size in sectors is lastSector - firstSector + 1
    int blockSize;
    char *inquiryString;
    int changeState;   // the import's run-time mark, 0 unchanged, 1 new, 2 modified; never stored
    int dataSetCount;  // at most the primary and the mirror; room 2
    LocalDataSet **dataSets;
    int clientCount;  // room 32
    VDevClient **clients;
    uint8_t snapshotEnabled;
    SnapshotResource *snapshotResource;
    uint8_t cacheEnabled;
    CacheResource *cacheResource;
    uint8_t emberfieldEnabled;
    EmberfieldResource *emberfieldResource;
    SnapshotGroup *snapshotGroup;  // reference into the configuration's snapshotGroups
    uint8_t charDevEnabled;
    char *charDevName;
    uint8_t replicationEnabled;
    Replica *replica;
    union {
        ReplicaInfo *replicaInfo;
        ReplicaInfo *replicaSourceServer;
    };
    union {
        Stillglass *stillglass;
        Stillglass *viewRecord;
    };
    char *sedSource;  // the service-enabled physical device whose inquiry pages this device presents
    uint8_t skipLoad;
    TapeProperties *tapeProperties;
    TapeLocation *tapeLocation;
    VirtualDev *parent;  // reference: library or drive holding a tape, the repository, or phantomParent
    LibraryProperties *libraryProperties;
    DriveProperties *driveProperties;
    uint8_t tapeCaching;
    uint8_t *tapeKey;  // 16 bytes, owned; handed over once to the emulation
    char *tapeKeyName;
    NASFileSystem *nasFileSystem;
    char *bmrName, *bmrHost;
    int umapValue;
    int linkVid;  // 0: none
    uint8_t isSubdrive;
};

// The shared placeholder parent of tapes that need none of their own; never freed.
extern VirtualDev phantomParent;

// Assignment of a virtual device to a client: vid and access (1 read-only, 2 write, 3 write or read,
// 4 write non-exclusive).
struct ResourceAssignment {
    int vid;
    uint8_t access;
};

struct ResourceGroup {
    int assignmentCount;
    ResourceAssignment **assignments;
};

// One Fibre Channel device entry of a client.
struct FCDev {
    int vid;
    uint8_t access;  // as ResourceAssignment
    int lun;
    char *initiatorWwpn;  // 16 hex digits or "*"
    char *targetWwpn;     // 16 hex digits or "*"
};

struct FCDeviceInfo {
    int devCount;
    FCDev **devs;
};

struct ISCSIInitiator {
    char *name;  // at most 223 characters
};

struct ISCSIProperties {
    char *users;             // user names separated by commas; at most 223 characters
    int8_t initiatorType;    // 1 mobile, 2 stationary, 3 public
    int8_t initiatorOption;  // sent with every initiator
    int initiatorCount;
    ISCSIInitiator **initiators;
};

struct ISCSITargetID {
    int id;
};

struct ISCSITargetIDList {
    int count;
    ISCSITargetID **ids;
};

// One connection entry of a client; at creation the server's own client holds one: 0, 1, 7, 2 and
// the host name.
struct SANClientConnection {
    int connWord1, connWord2, connWord3;
    uint8_t connByte;
    char *hostName;
};

// A SAN client. Identity: id. The tape library emulation's repository client is the one the repository
// is assigned to (XMLGetTLERepositoryClient); the import makes it as "<server name>-TLE".
struct SANClient {
    char *name;  // required
    int id;      // required
    char *ipAddress;
    int connectionCount;
    SANClientConnection **connections;
    uint8_t fcClient;
    uint8_t authMode;
    int fcOptions[5];
    int initiatorWwpnCount;
    char **initiatorWwpns;
    uint8_t vsaEnabled;
    uint8_t fcOption3;
    int resourceGroupCount;
    ResourceGroup **resourceGroups;
    int fcDeviceInfoCount;
    FCDeviceInfo **fcDeviceInfo;
    struct ISCSIProperties *ISCSIProperties;  // absent for a client without iSCSI access
    ISCSITargetIDList *targetIDList;          // the iSCSI targets assigned to the client
};

struct ISCSIVirtualDevice {
    int vid;
    int lun;
};

// Identity: id.
struct ISCSITarget {
    int id;
    char *name;      // at most 223 characters
    char *fullName;  // at most 223 characters; the module knows the target by it when not empty
    char *ipAddress;
    int access;  // 1 to 4
    int deviceCount;
    ISCSIVirtualDevice **devices;
};

struct ISCSITargetList {
    int count;
    ISCSITarget **targets;
};

// The stored configuration of one server. Lists grow by 64 unless said otherwise.
//
// The server-property words without names of their own, with their values at creation:
// propMember1 0, propMember2 0, propWord1 0, propWord2 0, propWord3 50, propWord4 30, propWord5 0,
// propWord6 1800, propByte1 0, propByte2 1, propWord7 0, propWord8 90.
struct Tessel {
    char *name;  // required; the server's name (host name up to its first '.')
    char *ipAddress;
    char *timestamp;
    int port;  // at creation 11577
    int updateCount;
    int instanceNumber;  // a greater number marks a newer configuration
    char *inquiryString;
    int propMember1, propMember2;
    int propWord1, propWord2, propWord3, propWord4;
    int propWord5, propWord6;
    uint8_t propByte1, propByte2;
    int propWord7;
    uint8_t iscsiEnabled;
    int iscsiPort;  // at creation 3260
    int propWord8;
    ReplicationTuning *replicationTuning;
    uint32_t mirrorSyncCmdsOut;    // at creation 2
    uint32_t mirrorSyncBlockSize;  // at creation 64
    uint8_t oemVendor;
    uint8_t nasEnabled, fcEnabled, vtlEnabled, hostedBackupEnabled;
    uint8_t vtlLocalUse;
    int coreDebugLevel, fcDebugLevel, tleDebugLevel;
    int snmpTrapLevel;
    int nextVirtualDevId;
    int nextClientId;
    int nextSnapshotId;  // starts at 1,000,000,001
    int nextSnapshotGroupIndex;
    char *configVolumeGuid;
    char *primaryQuorumGuid, *secondaryQuorumGuid;
    TesselInfo tesselInfo;
    PhysicalResource physicalResource;
    struct AdapterWWPNList AdapterWWPNList;
    SANResources sanResources;
    // Virtual devices, one list per kind of device type: virtualDevs 1, 10, 15 (outside recovery) and
    // every type without a list of its own; nasDevs 2, 11; replicaDevs 5, 6, 24, 25; snapshotDevs 9;
    // cacheDevs 12; emberfieldDevs 13; tapeDevs 16, 17; bmrDevs 22, 23. systemResources has room 2.
    int systemResourceCount;
    VirtualDev **systemResources;
    int virtualDevCount;
    VirtualDev **virtualDevs;
    int nasDevCount;
    VirtualDev **nasDevs;
    int replicaDevCount;
    VirtualDev **replicaDevs;
    int snapshotDevCount;
    VirtualDev **snapshotDevs;
    int cacheDevCount;
    VirtualDev **cacheDevs;
    int emberfieldDevCount;
    VirtualDev **emberfieldDevs;
    int tapeDevCount;
    VirtualDev **tapeDevs;
    int bmrDevCount;
    VirtualDev **bmrDevs;
    // The repository (type 15): owned, unless the same record is also in one of the lists above,
    // when it is a reference to it.
    VirtualDev *tleRepository;
    VirtualDev *lastVDevLookup;  // reference: the last device a lookup answered; never stored
    int snapshotGroupCount;      // grows by 8
    SnapshotGroup **snapshotGroups;
    int stripeSetCount;  // grows by 10
    StripeSet **stripeSets;
    int sanClientCount;
    SANClient **sanClients;
    struct ISCSITargetList ISCSITargetList;
    FailoverServer *failoverPrimary, *failoverSecondary;
};
