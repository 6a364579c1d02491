// Disk import, first half: what the disks' segment tables and change-map headers say about each
// virtual device (the change-map information and the primary copy), the devices rebuilt from the
// segment list, and their relations restored from the change-map segments. The main pass that runs
// these in order lives above them; here every call works on the caller's configuration in place.
//
// Ownership of segments: a segment whose owner text is null or empty counts as this server's, as one
// whose owner equals the configuration's name without regard to case does; every walk here agrees.
//
// Everything read from a disk is outside input: a segment whose texts exceed their rooms (device GUID
// 36, physical GUID 39, names and host texts 255, group names 63 characters) or whose sector range is
// reversed or beyond its disk is skipped with a trace; a disk's walk stops after
// IMPORT_MAX_DISK_SEGMENTS segments and a data set takes at most IMPORT_MAX_SECTIONS sections.
//
// Trace lines go under resgateIdent with the source "resgate". No lock is taken: a configuration is
// used by one thread at a time.
#pragma once

#include <cstdint>

#include "qlnxml.h"
#include "tally.h"

inline constexpr int IMPORT_MAX_DISK_SEGMENTS = 65536;
inline constexpr int IMPORT_MAX_SECTIONS = 65536;
inline constexpr int IMPORT_GUID_ROOM = 36;
inline constexpr int IMPORT_TEXT_ROOM = 255;
inline constexpr int IMPORT_GROUP_ROOM = 63;

// Resource VIDs found on disk.
inline constexpr int SNAPSHOT_VID_OFFSET = 1000000;
inline constexpr int CACHE_VID_OFFSET = 2000000;
inline constexpr int EMBERFIELD_VID_OFFSET = 3000000;
inline constexpr int GROUP_CACHE_VID_BASE = 5000000;
inline constexpr int FIRST_SNAPSHOT_ID = 1000000001;

// Change-map header forms.
inline constexpr uint32_t UMAP_HEADER_SIGNATURE = 0x85F01060u;     // current, big-endian words
inline constexpr uint32_t UMAP_OLD_SIGNATURE = 0x75F0105Du;        // older, host (little-endian) order
inline constexpr uint32_t UMAP_OLD_SIGNATURE_SWAPPED = 0x5D10F075u;  // older, the other byte order
inline constexpr uint32_t UMAP_HEADER_BYTES = 512;
inline constexpr uint32_t UMAP_OLD_HEADER_BYTES = 464;
inline constexpr uint32_t UMAP_OLD_SIGNATURE_AT = 32;
inline constexpr uint32_t UMAP_OLD_SECONDS_AT = 36;

// Words of the data set's change-map segment record made on import.
inline constexpr int UMAP_MAP_WORD1 = 131072;
inline constexpr int UMAP_MAP_WORD2 = 128;

// --- Change-map information and the primary copy -----------------------------------------------------
// Header values: seconds, microseconds, primary flag.
struct UmapHeaderResult {
    int sec;
    int usec;
    int primary;
};
// Reads the change-map header at the sector of the physical device with that GUID. result may be null:
// a result is then allocated (malloc; the caller frees it). Null when the GUID is null or unknown, the
// read fails or neither form's signature holds. An all-zero sector counts as a primary copy of time 0.
UmapHeaderResult *readUmapHeader(Tessel *tessel, const char *pdevGuid, uint32_t sector, UmapHeaderResult *result);
// Fills the list from the segment tables of the configuration's physical devices (each table loaded
// into its device): the data segments' data sets and time stamps, then the change-map segments with
// their headers. A device whose table does not read is left without segments and with its
// partition-read flag clear, so that no walk takes anything from it and no table is written over it.
// 0; -1 for a null argument.
int gatherUmapInfo(Tessel *tessel, TallyLwUmapInfoList *list);
// The data-set number of the primary (mirror) copy, or -1; *index the entry (0 or 1), -1 when none.
int guessPrimaryDataset(const UmapInfo *info, int *index);
int guessMirrorDataset(const UmapInfo *info, int *index);
// a.sec - b.sec when they differ, else a.usec - b.usec.
int cmpUmapHeaderTimestamp(const UmapInfoEntry *a, const UmapInfoEntry *b);
// 1 when both headers were read and the disks name a primary or mirror data set other than the
// configuration's.
int umapInfoConflict(Tessel *tessel, const UmapInfo *info, const VirtualDev *vdev);
// Drops every data set of the device and its extent, so that the disks rebuild them.
void resolveUmapInfoConflict(Tessel *tessel, const UmapInfo *info, VirtualDev *vdev);
// The newest time stamp of a data set (its change-map segment and sections); -1 when it has neither.
int getPartitionTimestamp(const LocalDataSet *dataSet);
// 1 when the device's VID is in the list.
int WasVDevLoaded(const int *vids, int count, const VirtualDev *vdev);

// --- Rebuilding devices from the segment list --------------------------------------------------------
// The devices whose mirror data set was set while they are loaded: a pointer array the caller frees
// with free (the devices stay the configuration's).
struct ImportMirrorList {
    int count = 0;
    VirtualDev **vdevs = nullptr;
};
// Walks the list: finds or makes each of this server's devices, files it under its type and attaches
// its segments; submits the removal of the segments of repositories other than the configured one.
// 1 changed, 0 nothing, -1 when the first change attempt failed.
int importPDevSegmentList(Tessel *tessel, TallyLwPDevSegmentList *segments, const int *loadedVids,
                          int loadedCount, ImportMirrorList *mirrors, TallyLwUmapInfoList *umapInfo);
// Attaches one segment to the device's primary or mirror data set. 1 changed, 0 unchanged, -1 failure.
int addPDevSection(Tessel *tessel, VirtualDev *vdev, int notLoaded, const char *pdevGuid,
                   const DynamicDiskSegment *segment, ImportMirrorList *mirrors, TallyLwUmapInfoList *umapInfo);
// A new device (changeState 1) that becomes lastVDevLookup; it is not put in a list. Null when out of
// memory.
VirtualDev *creatEmptyVDev(Tessel *tessel, int vid, const char *guid, const char *owner, int type);
// lastVDevLookup when its GUID is that text exactly, else getVirtualDevByGuid (remembered).
VirtualDev *getImportVirtualDevByGuid(Tessel *tessel, const char *guid);
// The lite tape table's next VID for the server's name.
int getNextTapeID(Tessel *tessel);
// 1 when the disk still holds that segment of the device, or the disk is not one whose table says so
// (unknown, direct, service-enabled, or its table cannot be read); 0 when it is another server's
// disk or the segment is gone.
int XMLIsSegmentLoadable(Tessel *tessel, const char *pdevGuid, const char *vdevGuid, int firstSector,
                         int lastSector);
// Removes the change-map segment and sections of the data set that the disks no longer hold. 1
// removed, 0 none, -1 for a null argument.
int __remove_obsolete_pdev_sections_lds(Tessel *tessel, LocalDataSet *dataSet, const char *vdevGuid);

// --- Relations from change-map segments --------------------------------------------------------------
// Walks the list's change-map and NAS file-system segments. 1 when anything was assigned, else 0. The
// descriptor is not used.
int assignResourcesFromSegmentList(Tessel *tessel, TallyLwPDevSegmentList *segments, const int *loadedVids,
                                   int loadedCount, ImportMirrorList *mirrors, TallyLwUmapInfoList *umapInfo,
                                   int fd);

// --- Entry points and the main pass ----------------------------------------------------------------
// The import method: VTLNEWIMPORT (decimal) non-zero runs the merge import, else the main pass over the
// virtualized disks (importDisks with load, importDisksToXML without). *nasList (freed by the caller
// with free) and *nasCount receive the NAS devices loaded; null and 0 otherwise. 1 changed, 0 not,
// 0 without a virtualized disk; the merge import's result.
int rebuildVdevFromPartition(Tessel *tessel, int load, VirtualDev ***nasList, int *nasCount);
// The main pass with loading; the disk array is not read.
int importDisks(Tessel *tessel, PhysicalDev **pdevs, int pdevCount, VirtualDev ***nasList, int *nasCount);
// The main pass without loading; nothing is sent to the core and no NAS list is left.
int importDisksToXML(Tessel *tessel, PhysicalDev **pdevs, int pdevCount);
// The main pass: -1 for a null configuration, else the first non-zero of the disk check (1), the
// segment walk (1 or -1) and the relations (1); 0 when nothing changed. updateCount is raised on a
// change. Without a configuration device the configuration is rebuilt but nothing reaches the core.
int _importDisks(Tessel *tessel, int load, VirtualDev ***nasList, int *nasCount);
// The import on a stored file: read, import with loading, write to outPath. -1 when unreadable, the
// write's result when it fails, else the import's.
int rebuildVdevToFile(const char *inPath, const char *outPath);
// The same in place; rebuildVdev loads.
int _rebuildVdev(const char *path, int load);
int rebuildVdev(const char *path);
// An imported tape's properties (mediaTypeCode -1) taken from the emulation. Always -1.
int update_tape_property(VirtualDev *vdev, int fd);
// Submits the new (changeState 1) and changed (2) tapes to the list service. 0; -1 for null.
int submitImportChange(Tessel *tessel);
// The merge import of tapes and the repository.
int rebuildVirtualDevices(Tessel *tessel, int load);
