// Shared pieces of the disk import's walks: whose a segment is, whether it fits its rooms and its
// disk, the per-disk segment cap, change marks and pointer-array growth.
#pragma once

#include <string>

#include "resgate_import.h"

// Hands the configuration library the disk-label code's table reader.
void importInstallTableReader();
// This server's: owner null, empty or the configuration's name (without regard to case).
bool importOwnsSegment(const Tessel *tessel, const DynamicDiskSegment *seg);
// The segment's texts fit their rooms and its sectors lie forward on its disk (when that disk is
// configured); otherwise traced and false.
bool importSegmentFits(Tessel *tessel, const char *pdevGuid, const DynamicDiskSegment *seg);
// changeState 2 unless the device is new (1).
void importMarkChanged(VirtualDev *vdev);
// Appends to a configuration list (pointer array), growing by step. False when out of memory (traced).
bool importAppend(void ***array, int *count, void *item, int step);
template <class T>
bool importAppendTo(T ***array, int *count, T *item, int step) {
    return importAppend(reinterpret_cast<void ***>(array), count, item, step);
}
// A copy of a text (null stays null); false when out of memory.
bool importDup(char **dst, const char *src);
// Whether a text is present and not empty.
inline bool importHasText(const char *s) {
    return s != nullptr && s[0] != '\0';
}
// The segment list's walk cut at IMPORT_MAX_DISK_SEGMENTS records per disk.
class ImportDiskCap {
  public:
    // False (traced once per disk) past the cap of the record's disk.
    bool admit(const char *pdevGuid);

  private:
    std::string disk_;
    int seen_ = 0;
};
// Data sets 0 and 1, the pair whose copies the time stamps decide between.
inline bool importIsZeroOrOne(int dataSet) {
    return dataSet == 0 || dataSet == 1;
}
// The configuration's list of a device type (the repository outside recovery, every other type
// without a list, in virtualDevs); null for a repository in recovery mode, which is tleRepository.
void ***importListOf(Tessel *tessel, int type, int **count);
// Files the device under its type's list (a repository in recovery mode becomes tleRepository and
// turns the emulation on). False when out of memory.
bool importFile(Tessel *tessel, VirtualDev *vdev);
// Takes the device out of whichever list holds it (the gap closed); the device is kept.
void importUnfile(Tessel *tessel, VirtualDev *vdev);
// A new data set of the kind and number appended to the device; null when out of memory.
LocalDataSet *importNewDataSet(VirtualDev *vdev, int kind, int dataSet);
// Adds the device to the mirror list once.
void importNoteMirror(ImportMirrorList *mirrors, VirtualDev *vdev);
// Tape properties made by the import: capacity from the device's extent.
TapeProperties *importNewTapeProperties(const VirtualDev *vdev);
// A new snapshot group named name; null when out of memory.
SnapshotGroup *importNewSnapshotGroup(Tessel *tessel, const char *name, int type);
// The VID may be given to a new device of that GUID: no configured device of another GUID has it.
bool importVidFree(Tessel *tessel, int vid, const char *guid);
// The next of the configuration's resource ids (nextSnapshotId from FIRST_SNAPSHOT_ID).
int importNextSnapshotId(Tessel *tessel);
