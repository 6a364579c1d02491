// The working surface of the stored configuration: look-ups, iterators, tests, edits and generators on
// a `Tessel` in memory (qlnxml_records.h). None of these calls reads or writes a file or takes a lock.
//
// Common rules. A look-up answers the record, which stays the configuration's, or null; a null
// configuration, record or key answers null (or 0 for the tests and counts). GUIDs, client names,
// initiator names and owners compare without regard to case; the library never changes a text's case.
// "Every device" means every virtual device of the configuration once, in record order: systemResources,
// virtualDevs, nasDevs, replicaDevs, snapshotDevs, cacheDevs, emberfieldDevs, tapeDevs, bmrDevs, then
// tleRepository when no list holds it. Nothing here is locked: a configuration is used by one thread at
// a time, or only read by several.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qlnxml_masks.h"
#include "qlnxml_records.h"

// --- Iterator blocks -----------------------------------------------------------------------------------
// One malloc'ed block: the count, then that many pointers into the configuration at their natural
// alignment. The caller frees the block with free (never the records). An iterator that selects
// nothing, or finds no memory, answers null: callers treat "no block" as "none".
template <class T>
struct XMLIterator {
    int32_t count;
    T *entries[];
};
using XMLVDevIterator = XMLIterator<VirtualDev>;
using XMLPDevIterator = XMLIterator<PhysicalDev>;
using XMLAdapterIterator = XMLIterator<PhysicalAdapter>;
using XMLAliasIterator = XMLIterator<DeviceAlias>;
using XMLSANClientIterator = XMLIterator<SANClient>;
using XMLISCSITargetIterator = XMLIterator<ISCSITarget>;

// The devices whose type's class bit is in the mask (qlnxml_masks.h), from every device.
XMLVDevIterator *XMLGetVDevIterator(Tessel *tessel, int mask);
// The physical devices whose category's bit (category - 1) is in the mask; -1 selects all of them.
XMLPDevIterator *XMLGetPhysicalDevIterator(Tessel *tessel, int mask);
// The adapters; the only selector is -1 (all), any other selects none.
XMLAdapterIterator *XMLGetPhysicalAdapterIterator(Tessel *tessel, int selector);
// The other paths of a physical device; the only selector is -1 (all), any other selects none.
XMLAliasIterator *XMLGetDeviceAliasIterator(PhysicalDev *pdev, int selector);
// Clients by selector bits: 4 those with ISCSIProperties, 1 those that are Fibre Channel clients
// (fcClient); -1 every client.
XMLSANClientIterator *XMLGetSANClientIterator(Tessel *tessel, int selector);
// The iSCSI targets of a client's targetIDList, in its order; an id the configuration has no target
// for (or a null entry of the list) gives a null entry. Null when the client or its list is absent.
XMLISCSITargetIterator *XMLGetTargetIteratorByClientID(Tessel *tessel, int clientId);
// The clients whose targetIDList names the target.
XMLSANClientIterator *XMLGetSANClientIteratorByISCSITargetID(Tessel *tessel, int targetId);

// --- Look-ups ------------------------------------------------------------------------------------------
// A virtual device by VID; the two names are one call.
VirtualDev *getVirtualDev(Tessel *tessel, int vid);
VirtualDev *XMLGetVDevByID(Tessel *tessel, int vid);
VirtualDev *getVirtualDevByGuid(Tessel *tessel, const char *guid);
// The first physical device with the GUID. Multipath twins share a GUID; the two names are one call
// (no caller needs a different choice).
PhysicalDev *getPhysicalDevByGuid(Tessel *tessel, const char *guid);
PhysicalDev *XMLGetDefaultPhysicalDevByGuid(Tessel *tessel, const char *guid);
// The physical device at an address: the first whose own path is there, else the first with an alias
// path there.
PhysicalDev *XMLGetPhysicalDevByACSL(Tessel *tessel, int adapter, int channel, int id, int lun);
// Every physical device with its own path or an alias path at the address, in list order: a malloc'ed
// array the caller frees with free, and its length in *count. Null (count 0) when none.
PhysicalDev **XMLGetPhysicalDevListBySCSI(Tessel *tessel, int adapter, int channel, int id, int lun,
                                          int *count);
PhysicalAdapter *XMLGetPhysicalAdapter(Tessel *tessel, int number);
// A client by id.
SANClient *getSANClient(Tessel *tessel, int id);
// The client that stands for any initiator: the first Fibre Channel client (fcClient) whose initiator
// WWPNs hold "*".
SANClient *XMLGetGenericFCClient(Tessel *tessel);
// The client the repository (tleRepository) is assigned to: the first client with an assignment of its
// VID. Null without a repository. (The import makes that client as "<server name>-TLE".)
SANClient *XMLGetTLERepositoryClient(Tessel *tessel);
// The Fibre Channel device entry of a client (by id) for a VID.
FCDev *XMLGetFCDev(Tessel *tessel, int clientId, int vid);
ISCSITarget *XMLGetISCSITargetByID(Tessel *tessel, int id);
// The entry of a VID in the target with that id.
ISCSIVirtualDevice *XMLGetISCSIVirtualDeviceByID(Tessel *tessel, int targetId, int vid);
// The client one of whose iSCSI initiators has the name.
SANClient *XMLGetISCSIClientByInitiatorName(Tessel *tessel, const char *name);
// A snapshot group by its index.
SnapshotGroup *XMLGetSnapshotGroupByID(Tessel *tessel, int index);
// The device that uses a physical device directly: one whose primary data set has exactly one section,
// on that device's GUID. A virtualized device (category 1 or 6) has no such user. The device's own
// category is not asked, so a direct device found unassigned after a rescan is recognised.
VirtualDev *XMLGetVDevOfDirectPDev(Tessel *tessel, const PhysicalDev *pdev);
// Where the configuration keeps a virtual tape (type 16 or 17): 1 in a library, 2 in a drive, 3 in
// the vault. The holder is the tape's parent, or without one (or with phantomParent) the device its
// tapeLocation names; a holder that is neither a library nor a drive is the vault. *holderVid gets the
// holder's VID (0 for the vault without a holder) and *libraryVid the library's (a drive's parent
// library, 0 when none); either may be null. -1 when the VID is not a tape.
int XMLGetVTapeLoc(Tessel *tessel, int vid, int *holderVid, int *libraryVid);
// The device a resource device serves: the first whose cacheResource, emberfieldResource or
// snapshotResource names the resource's VID.
VirtualDev *XMLFindCacheSourceVirtualDev(Tessel *tessel, const VirtualDev *cache);
VirtualDev *XMLFindEmberfieldSourceVirtualDev(Tessel *tessel, const VirtualDev *emberfield);
VirtualDev *XMLFindStillpointSourceVirtualDev(Tessel *tessel, const VirtualDev *stillpoint);
// The Stillglass device (type 10, 11 or 23) of a source VID and Stillpoint time stamp.
VirtualDev *XMLFindStillglassVirtualDev(Tessel *tessel, int sourceVid, int stillpoint);
LocalDataSet *getPrimaryDataSetByVID(Tessel *tessel, int vid);
LocalDataSet *getMirrorDataSetByVID(Tessel *tessel, int vid);
// The data-set number on disk of a data set; -1 for none.
int XMLGetSegmentDataset(const Tessel *tessel, const LocalDataSet *dataSet);
// The first segment of a physical device's segment table, or null.
DynamicDiskSegment *findASegment(const PhysicalDev *pdev);
// A subdrive's primary virtual device: its parent when that is a device of the configuration, else the
// device its link field (linkVid) names. Null for a device that is not a subdrive.
VirtualDev *XMLGetPrimaryVirtualDevOfSubdrive(Tessel *tessel, const VirtualDev *subdrive);

// --- Tests (non-zero for yes) --------------------------------------------------------------------------
// A data set is complete when its sections carry the sequence numbers 1 to n (n at least 1, in any
// order) without a gap or a repeat and only the n-th has isLast. Used before a mirror is loaded and
// before an import keeps or replaces a data set's sections.
int XMLIsLocalDataSetComplete(const LocalDataSet *dataSet);
// Every section of the data set lies on a physical device of the configuration (the change-map
// segment is not asked). The VID only names the device in the trace of a missing GUID.
int XMLIsAllSegmentExisted(const Tessel *tessel, int vid, const LocalDataSet *dataSet);
// A device is complete when it needs no segments (types 7, 10, 11, 17, 20, 21, 23), or its primary
// data set is complete and all its sections exist. Loads and removals act only on complete devices.
int XMLIsVDevComplete(const Tessel *tessel, const VirtualDev *vdev);
// The device's mirror data set is complete and all its sections exist.
int XMLIsMirrorComplete(const Tessel *tessel, int vid);
// Foreign: the owner is set, not empty and differs from the configuration's name. Foreign devices are
// left to their server by loads, removals and imports.
int XMLIsVDevForeign(const Tessel *tessel, const VirtualDev *vdev);
// Direct: the primary data set has exactly one section, on a physical device of category 2 (direct) or
// 5 (service-enabled). A direct device keeps its disk's identity and has no character device.
int XMLIsVDevDirect(const Tessel *tessel, const VirtualDev *vdev);
// A replica held for this server: a replica type (5, 6, 24, 25) whose replicaSourceServer names a
// server other than the configuration's.
int XMLIsLocalReplica(const Tessel *tessel, const VirtualDev *vdev);
// The primary data set has a section.
int XMLHasPDevSegments(const VirtualDev *vdev);
// Some client has an assignment or a Fibre Channel entry of the VID.
int XMLVDevHasClient(const Tessel *tessel, int vid);
// Every section and change-map segment of both data sets carries a non-zero time stamp (also when the
// device has none). Changes nothing.
int XMLValidateLocalDataSetTimestamp(const VirtualDev *vdev);
// Category 5.
int XMLIsServiceEnabledPhysicalDevice(const PhysicalDev *pdev);
int XMLIsVirtualTapeDrive(int type);    // type 21
int XMLIsVirtualTapeLibrary(int type);  // type 20
// A tape whose own auto-archive policy copies or moves it to a physical library of this server: its
// properties mark the policy valid with code 1 (copy) or 2 (move).
int XMLIsLocalAutoArchiveTape(const VirtualDev *vdev);
// A library's auto-archive policy word (1 copy, 2 move, the top bit: to the import/export slot after
// the export); 0 for a device without library properties.
uint32_t XMLGetTapeLibraryLocalAutoArchivePolicy(const VirtualDev *vdev);
// Whether a WWPN text (16 hexadecimal digits, either case) serves as a target port of the
// configuration: an adapter in target mode (2) with that wwpn or alias WWPN, or a client's Fibre
// Channel entry naming it as its target. 1 or 0.
int XMLIsTargetWWPNUsed(const Tessel *tessel, const char *wwpn);

// --- Edits and generators ------------------------------------------------------------------------------
// The client of that name; when there is none a new one, with id nextClientId (raised first past the
// ids in use), which is then incremented. Null for a null or empty name or out of memory.
SANClient *XMLAddSANClient(Tessel *tessel, const char *name);
// Assigns the device to the client with the access (1 read-only, 2 write, 3 write or read, 4 write
// non-exclusive) in its first resource group, made when it has none, unless some group of the client
// already assigns it. 1 added, 0 already there, -1 for a null argument or out of memory.
int XMLAddVirtualDevToClient(Tessel *tessel, SANClient *client, const VirtualDev *vdev, int access);
// Removes every assignment and Fibre Channel entry of the VID from the client, closing the gaps.
// The number removed, -1 for a null argument.
int XMLRemoveVirtualDevFromClientEx(Tessel *tessel, SANClient *client, int vid);
// Takes the device out of its list (compacted) and out of every client; references to it are cleared
// (lastVDevLookup, tleRepository, other devices' parent). With freeIt 1 the device is freed; with 0
// the caller, who looked it up before, owns it. 0, or -1 when the VID is not a device.
int XMLDeleteVirtualDev(Tessel *tessel, int vid, int freeIt);
// Gives a NAS device (type 2 or 11) / a bare-metal-recovery device (22 or 23) to the client of that
// name with access 4, making the client when it is missing. 1 when the configuration changed, 0 when
// it was already so, -1 for another type, an unknown VID, a null argument or out of memory.
int XMLAddVDevConnection(Tessel *tessel, int vid, const char *clientName);
int XMLAddBMRConnection(Tessel *tessel, int vid, const char *clientName);
// A free VID for a new device: nextVirtualDevId (at least 1) raised past every VID in use; the next
// call's search starts after it. -1 when no VID below the resource VIDs (1,000,000) is free.
int XMLGetNextVdevId(Tessel *tessel);
// A new name "<kind>-<VID>" for the device, with ".<n>" (n from 1) when another device of the
// configuration has that name: a malloc'ed text the caller frees, or null. Kinds by type: 1 Disk, 2
// NAS, 5, 6, 24, 25 Replica, 7 System, 9 Snapshot, 10, 11, 23 View, 12 Cache, 13 Emberfield, 15
// Repository, 16, 17 Tape, 20 Library, 21 Drive, 22 BMR; any other type Disk.
char *XMLVDevNameGen(const Tessel *tessel, const VirtualDev *vdev);
// The core's type of a device, the one it is added with: 0 direct (XMLIsVDevDirect); 1 the devices
// made of segments whose total is their size (types 1, 2, 5, 6, 15, 16, 17, 22, 24, 25); 3 the system
// resource (7) and the Stillglass views (10, 11, 23), which have no segments; 7 the resource devices
// (9, 12, 13), sized by their settings; 9 the emulation's libraries and drives (20, 21). -1 for a null
// argument or another type.
int getZAVivuVirtualDevType(const Tessel *tessel, const VirtualDev *vdev);
// The user names of iSCSI properties: users split at every comma, empty pieces dropped, spaces kept.
// A malloc'ed array of malloc'ed texts ending with a null entry, and *count its length; the caller
// frees each text and the array. *count -1 (null answer) when the properties or users are absent, 0
// (null answer) when no piece is left or memory runs out.
char **XMLGetISCSIUserList(const ISCSIProperties *props, int *count);
// qsort comparator of an array of PDevSection pointers: by seqNo, null entries last.
int XMLComparePDevSectionSeq(const void *a, const void *b);
