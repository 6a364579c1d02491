// XML configuration library: the stored configuration (Tessel, "brevan.conf"), the dynamic
// configuration (DynamicInfo, "brevan.dat"), the NAS configuration ("nas.conf") and the Windows client
// list ("nasuser.conf"), their records, files and paths, on libxml2.
//
// Files. Each kind has its schema beside this header (tessel.xsd, dynamic_info.xsd, nas_config.xsd,
// windows_client_list.xsd); every file the library writes passes `xmllint --noout --schema`. A record
// is one element named after it (the dynamic file drops the DI prefix), its scalar members are
// attributes named after the member, its sub-records and list entries are child elements in memory
// order; where one element holds several lists of one kind of entry, each list sits in an element of
// its own (VirtualDevs, NASDevs...). A null text is an absent attribute, "" an empty one; a text that
// is not UTF-8 or holds a character XML cannot carry is written as "<member>.hex". References are
// written by the target's key: VirtualDev@parent (a VID, or "phantom"), VirtualDev@snapshotGroup (a
// group index), TLERepository@vid. The root carries version="1"; a root without it is version 1.
//
// Reading never touches the network, a DTD or an entity. It refuses, with one trace line at level 0
// naming the file ("buffer" for readBufTessel), the line and the reason, and answers null: a document
// type declaration (before any entity in it is looked at), a file above 64 MiB, an attribute value
// above 64 KiB, nesting deeper than 32, a list of more than 1,000,000 entries, an unknown element or
// attribute, a missing required member, a number outside its member's range, a text longer than its
// room, a duplicate identity key, a reference to nothing, a newer version. Reading never writes a file.
//
// Writing is canonical (fixed element and attribute order, decimal numbers, one element per line) and
// atomic: a temporary file in the same folder, fsync, close, rename over the old file, fsync of the
// folder. The new file keeps the old one's mode (0644 for a new file). An interrupted write leaves
// the old file whole; a failure before the rename leaves the old file and no temporary file; a
// failure of the folder's fsync is reported while the new file stands. Before writing, every rule the
// reader checks is checked on the records: what would not read back is refused with -EINVAL and a
// trace naming the member. Results are 0 or a negative errno value.
//
// Threads: readers and writers of different records may run on any threads at once. Writers of one
// dynamic file serialise with qxLockDXML(path, 15), which their callers take; of these calls only
// DIXMLSetVDevAccessible and DIXMLCleanupStatus take it themselves. Unlocked readers and writers are
// safe: a reader sees the old or the new file, never a mix, and the last writer wins. The folder
// look-ups across configurations may run on any threads at once.
//
// Look-ups, iterators, tests and edits of a stored configuration in memory: qlnxml_lookup.h; the
// device-class masks: qlnxml_masks.h; a disk label's segment-table text and header section:
// qlnxml_segtable.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlnxml_dynamic.h"
#include "qlnxml_lookup.h"
#include "qlnxml_masks.h"
#include "qlnxml_nas.h"
#include "qlnxml_records.h"
#include "qlnxml_segtable.h"

// --- Settings and paths --------------------------------------------------------------------------------
// Every call that fills a buffer takes its size (512 for paths, 256 for settings, 64 for file names by
// default) and fails, leaving the buffer empty, when the answer does not fit. Paths end without '/'.

// This host's node name: the host name up to its first '.'. Returns 0, or -1 when it cannot be had.
int getNodeName(char *buffer, size_t size);

// The environment variable `name` when it is set and not empty, else `dflt`; a default that is a fixed
// system path lies below the system root (that of "BVHOME" is the product home). Returns the buffer,
// or null (buffer empty) when the text does not fit.
char *XMLGetEnv(const char *name, char *buffer, const char *dflt, size_t size = 256);

// The product home (BVHOME, else /usr/local/brevan below the system root). The form without a buffer
// answers a text that stays valid until the calling thread's next call.
const char *XML_BREVAN_HOME_DIR();
char *XML_BREVAN_HOME_DIR(char *buffer, size_t size = 512);
// <home>/<name>.
char *XML_BREVAN_SUBDIR(const char *name, char *buffer, size_t size = 512);
// <home>/<subdir>/<file>.
char *XML_BREVAN_SUBDIR_FILE(const char *subdir, const char *file, char *buffer, size_t size = 512);
// The product's file name with an extension: ".conf" -> "brevan.conf", ".dat" -> "brevan.dat".
char *XML_BREVAN_FNAME_EXT(const char *ext, char *buffer, size_t size = 64);

// Configuration folders. This server's is <home>/etc/<node>; a partner's configuration is copied under
// <home>/etc/<partner name>/. The look-ups by address, device and VID read "brevan.conf" of this server's
// folder first, then of every other folder of <home>/etc that holds one, in name order, on each call
// (a file is parsed again only when its bytes changed), and answer the first that matches. They return
// non-zero on success, 0 on failure.
//
// With a null address this server's folder (whether or not it holds a file); otherwise the folder whose
// configuration has that ipAddress.
int XMLGetConfPathByIP(const char *ip, char *buffer, size_t size = 512);
int XMLGetConfPathByHost(char *buffer, size_t size = 512);  // this server's folder
// The folder whose configuration holds the virtual device.
int XMLGetConfPathByVID(int vid, char *buffer, size_t size = 512);
// The folder whose configuration holds a physical device with its own path or an alias path there.
int XMLGetConfPathBySCSI(int adapter, int channel, int id, int lun, char *buffer, size_t size = 512);
// The name of the server whose configuration holds the virtual device.
int XMLGetServerNameByVID(int vid, char *buffer, size_t size = 256);
// The address texts of the clients of the configuration at path (null: this server's file), in client
// order; clients without an address are left out. Null when the file does not read or out of memory.
struct XMLRemoteClientIPList {
    int count;
    char **addresses;
};
XMLRemoteClientIPList *XMLGetRemoteClientIPList(const char *path);
void XMLFreeRemoteClientIPList(XMLRemoteClientIPList *list);
// This server's "brevan.conf".
int XMLGetConfFilename(char *buffer, size_t size = 512);
// <home>/etc/<tessel name>/brevan.conf and .../brevan.dat, so that a partner's configuration copied
// under its own name has its own files. A name that is empty or holds "/" or ".." fails.
int XMLGetConfFilenameByTessel(const Tessel *tessel, char *buffer, size_t size = 512);
int XMLGetDynamicFilenameByTessel(const Tessel *tessel, char *buffer, size_t size = 512);

// --- Stored configuration ------------------------------------------------------------------------------
// Reads a stored configuration (null: this server's own file). The record is the caller's (freeTessel).
Tessel *readTessel(const char *path);
// The same from bytes received from elsewhere, with the same limits and checks.
Tessel *readBufTessel(const char *bytes, long length);
// Replaces the file (null: this server's own file).
int writeTessel(const char *path, const Tessel *tessel);
void freeTessel(Tessel *tessel);
// An independent deep copy; references point into the copy, lastVDevLookup is null. Null when out of
// memory.
Tessel *cloneTessel(const Tessel *tessel);
// Re-checks a patched configuration: compacts every list, clears lastVDevLookup when its device is no
// longer listed, raises nextVirtualDevId and nextClientId above the ids in use (virtual devices below
// the resource VIDs from 1,000,000 on). Answers the number of problems found, each traced at level 1:
// duplicate VIDs or client ids, a device in a list its type does not belong to, a next id not above
// the ids in use. Frees nothing.
int validateTessel(Tessel *tessel);

// A device's data set of kind 1 (primary) or 2 (mirror), or null.
LocalDataSet *getPrimaryDataSet(const VirtualDev *vdev);
LocalDataSet *getMirrorDataSet(const VirtualDev *vdev);

// --- Dynamic configuration -----------------------------------------------------------------------------
// Reads a dynamic configuration (null: this server's own "brevan.dat"). A file that is still the one
// last parsed (device, inode, size and modification time) is answered with a copy of that parse.
DynamicInfo *readDynamicInfo(const char *path);
// writeDynamicInfo and cacheDynamicInfo are the same call: both replace the file and then
// "<path>.cache" with the same bytes, each atomically, so the configuration archive sees the change.
int writeDynamicInfo(const char *path, const DynamicInfo *info);
int cacheDynamicInfo(const char *path, const DynamicInfo *info);
// Copies a dynamic file replaced by other means over its ".cache", atomically.
int DIXMLSyncCache(const char *path);
void freeDynamicInfo(DynamicInfo *info);
// The entry of a virtual device, or null; the two names are one call.
DIVirtualDev *getDIVirtualDev(DynamicInfo *info, int vid);
DIVirtualDev *DIXMLGetVirtualDevByVID(DynamicInfo *info, int vid);
DIPhysicalAdapter *DIXMLGetPhysicalAdapter(DynamicInfo *info, int number);
// A device path with the GUID: an online one (status 1) when the device has one, else the first. So a
// multipath disk counts as offline only when no path of it is online.
DIPhysicalDev *DIXMLGetPhysicalDevByGuidEx(DynamicInfo *info, const char *guid);
// Sets (value non-zero) or clears (value 0) the bits of mask in a device's accessibleMask: 1 not
// accessible, 2 Stillpoint resource, 4 cache binding, 8 Emberfield failed. The locking form takes
// qxLockDXML(path, 15) (null path: this server's "brevan.dat"), reads the file, sets the bits, writes it
// with cacheDynamicInfo when they changed, and unlocks; calling it while this process already holds
// that path's lock waits for ever, so holders of the lock use the form on their record, which changes
// memory only. 0; -ENOENT (nothing written) when the file has no entry of the VID; -EINVAL for a null
// record; the locking form also -ENOLCK, -EIO when the file does not read, or the write's failure.
int DIXMLSetVDevAccessible(const char *path, int vid, uint32_t mask, int value);
int _DIXMLSetVDevAccessible(DynamicInfo *info, int vid, uint32_t mask, int value);
// Clears the run-time status of a dynamic configuration (a partner's, after a takeover or failback),
// under its lock as above: every accessibleMask becomes 0 and every nasStatus of a file-system check
// in progress (7 to 12) becomes 0. Mirror, replication and tape states are facts about the data and
// stay, as do the failover states. 0 or the failure as above.
int DIXMLCleanupStatus(const char *path);
// The failover states of the primary side (SM) and the monitor side (FM), in memory. 0, -1 for null.
int DXMLSMSetFailoverState(DynamicInfo *info, int state);
int DXMLFMSetFailoverState(DynamicInfo *info, int state);
// The primary-side state recorded in <home>/etc/<host>/brevan.dat; -1 when it does not read or the host
// is not a single folder name (it comes from a partner).
int DXMLSMGetFailoverStateByHost(const char *host);

// --- NAS files -----------------------------------------------------------------------------------------
NASConfig *ReadNASConfig(const char *path);
void freeNASConfig(NASConfig *config);
WindowsClientList *ReadWindowsClientList(const char *path);
void freeWindowsClientList(WindowsClientList *list);

// --- Records -------------------------------------------------------------------------------------------
// A deep copy of one record; null for a null source or when out of memory. A copied
// VirtualDev's references still point to the source configuration's records; cloneTessel remaps them.
template <class T>
T *cloneRecord(const T *src);

void emptyInfoItem(InfoItem *r);
void emptyTesselInfo(TesselInfo *r);
void emptyDeviceAlias(DeviceAlias *r);
void emptySCSIAliasing(SCSIAliasing *r);
void emptySCSIAliasing(PhysicalDev *pdev);  // a device's own alias list; aliasCount becomes 0
void emptyConfigVolume(ConfigVolume *r);
void emptyDynamicDiskSegment(DynamicDiskSegment *r);
void emptyStripeMember(StripeMember *r);
void emptyStripeSet(StripeSet *r);
void emptyBrevanPartition(PhysicalDev *pdev);  // the disk-label part: segments and stripe set
void emptyPhysicalDev(PhysicalDev *r);
void emptyPhysicalDevSection(PhysicalDevSection *r);
void emptyBindingEntry(BindingEntry *r);
void emptyPersistentBinding(PersistentBinding *r);
void emptyAliasWWPN(AliasWWPN *r);
void emptyAliasWWPNList(AliasWWPNList *r);
void emptyStandbyAliasWWPNList(AliasWWPNList *r);
void emptyPhysicalAdapter(PhysicalAdapter *r);
void emptyPhysicalResource(PhysicalResource *r);
void emptyAdapterWWPN(AdapterWWPN *r);
void emptyAdapterWWPNList(AdapterWWPNList *r);
void emptySANResources(SANResources *r);
void emptyReplicationTuning(ReplicationTuning *r);
void emptyFailoverAddress(FailoverAddress *r);
void emptyFailoverServer(FailoverServer *r);
void emptyCacheResource(CacheResource *r);
void emptyEmberfieldResource(EmberfieldResource *r);
void emptySnapshotResource(SnapshotResource *r);
void emptyStillglass(Stillglass *r);
void emptyReplica(Replica *r);
void emptyReplicaInfo(ReplicaInfo *r);
void emptyNASFileSystem(NASFileSystem *r);
void emptyTapeProperties(TapeProperties *r);
void emptyTapeLocation(TapeLocation *r);
void emptyTapeCachingPolicy(TapeCachingPolicy *r);
void emptyLibraryProperties(LibraryProperties *r);
void emptyDriveProperties(DriveProperties *r);
void emptyVDevClient(VDevClient *r);
void emptyPDevSection(PDevSection *r);
void emptyUmapSegment(UmapSegment *r);
void emptyLocalDataSet(LocalDataSet *r);
void emptySnapshotGroupMember(SnapshotGroupMember *r);
void emptySnapshotGroup(SnapshotGroup *r);
void emptyVirtualDev(VirtualDev *r);
void emptyResourceAssignment(ResourceAssignment *r);
void emptyResourceGroup(ResourceGroup *r);
void emptyFCDev(FCDev *r);
void emptyFCDeviceInfo(FCDeviceInfo *r);
void emptyISCSIInitiator(ISCSIInitiator *r);
void emptyISCSIProperties(ISCSIProperties *r);
void emptyISCSITargetID(ISCSITargetID *r);
void emptyISCSITargetIDList(ISCSITargetIDList *r);
void emptySANClientConnection(SANClientConnection *r);
void emptySANClient(SANClient *r);
void emptyISCSIVirtualDevice(ISCSIVirtualDevice *r);
void emptyISCSITarget(ISCSITarget *r);
void emptyISCSITargetList(ISCSITargetList *r);
void emptyTessel(Tessel *r);
void emptyDIMirrorStatus(DIMirrorStatus *r);
void emptyDIReplicationStatus(DIReplicationStatus *r);
void emptyDINASStatus(DINASStatus *r);
void emptyDITLEStatus(DITLEStatus *r);
void emptyDIVirtualDev(DIVirtualDev *r);
void emptyDISANResources(DISANResources *r);
void emptyDIPhysicalDev(DIPhysicalDev *r);
void emptyDIPhysicalAdapter(DIPhysicalAdapter *r);
void emptyDIPhysicalResource(DIPhysicalResource *r);
void emptyDISANClient(DISANClient *r);
void emptyDISANClientList(DISANClientList *r);
void emptyDITessel(DITessel *r);
void emptyNASConfig(NASConfig *r);
void emptyWindowsClient(WindowsClient *r);
void emptyWindowsClientList(WindowsClientList *r);
// The text of a device category (1 virtualized, 2 direct, 3 system, 4 unassigned, 5 service-enabled,
// 6 stripe-set member); "unknown" for any other number. Static text.
const char *categoryString(int category);
