// What the stored configuration writes onto its disks: a configured device's label read by its GUID
// text, its segment table and owner written from the configuration's records, the rewrite of every
// disk that holds segments of a virtual device, and the clearing of change-map segments and of the
// partition-table sector at the start of a virtual device's storage.
//
// The label is reached through the console operations by GUID text (bvpart_table.h) with the record's
// lastSector + 1 as the expected sector count; the retrying owner update, sector clear and partition
// test go over the record's paths (bvpart_retry.h). The address arguments of the readers only name the
// device in trace lines. Results are 32-bit patterns: compare them as uint32_t. No lock is taken; the
// caller serialises writers of one disk.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "qlnxml_records.h"
#include "qlnxml_segtable.h"

inline constexpr int PT_WRITE_OFFLINE = int(0x800E0502u);
inline constexpr int PT_WRITE_FAILED = int(0x800E0503u);
inline constexpr int PT_UPDATE_NO_DEVICE = int(0x800E0301u);
inline constexpr int PT_UPDATE_WRITE_FAILED = int(0x800E0302u);
inline constexpr int UMAP_NO_DATASET = int(0x80080501u);
inline constexpr int UMAP_NO_DEVICE = int(0x80080502u);
inline constexpr int UMAP_CLEAR_FAILED = int(0x80080503u);
inline constexpr int VDEV_PT_NO_DATASET = int(0x800E0201u);
inline constexpr int VDEV_PT_NO_DEVICE = int(0x800E0202u);
inline constexpr int VDEV_PT_CLEAR_FAILED = int(0x800E0203u);
inline constexpr int IS_VDEV_PT_NO_DATASET = int(0x800E0101u);
inline constexpr int IS_VDEV_PT_NO_DEVICE = int(0x800E0102u);

// The disks one update has written: GUID texts compared without regard to case, shared by every run
// of the update so that each disk is written once. No bound.
class PtDoneList {
  public:
    bool has(const char *guid) const;
    void add(const char *guid);
    size_t size() const { return done_.size(); }

  private:
    std::set<std::string> done_;  // lower case
};

// --- Reading a configured device's label --------------------------------------------------------------
// The parsed header section (freeBVPhysicalSection), or null.
BVPhysicalSection *get_pt_sectionEx(const PhysicalDev *pdev, int adapter, int channel, int id, int lun);
// The segment list (freeDynamicDiskSegmentList) or stripe set (freeStripeSet) of its table, or null.
DynamicDiskSegmentList *get_pt_listEx(const PhysicalDev *pdev, int adapter, int channel, int id, int lun);
StripeSet *get_pt_stripesetEx(const PhysicalDev *pdev, int adapter, int channel, int id, int lun);
// The same by address.
DynamicDiskSegmentList *get_pt_list(int adapter, int channel, int id, int lun);
StripeSet *get_pt_stripeset(int adapter, int channel, int id, int lun);
// 1 a readable label; 0 not one of the product's disks; -1 the table size cannot be read otherwise;
// -3 the table cannot be read or does not parse; -2 the header does not parse; -4 the label's owner
// differs from the record's.
int has_pt_sectionEx(const PhysicalDev *pdev, int adapter, int channel, int id, int lun);

// --- Writing ------------------------------------------------------------------------------------------
// The device's segment table (category 1) or stripe set (category 6) from the record, guarded by the
// token the caller read from the disk's header (checksum) and carrying the record's checksum as the
// new one. 0; -1 (partition-read flag clear, overlapping segments); 0x800E0502 device-level failure
// (0 with ignoreOffline); 0x800E0503 any other failure. Other categories are left alone (0). Sorts the
// record's segments.
int write_phy_pt(PhysicalDev *pdev, int ignoreOffline, const char *checksum);
// The label's owner (categories 1 and 6; others 0): 0, or -1 (0 for an offline device with
// ignoreOffline).
int claim_ownership(const PhysicalDev *pdev, int ignoreOffline, const char *owner);
// Rewrites, from the new configuration, the tables of every disk of category 1 that holds segments of
// the virtual device (its data sets' sections and change-map segments; a subdrive also the first
// devices of its primary virtual device's data sets). 0, 0x800E0301 (a device missing from either
// configuration on an intolerant entry), 0x800E0302 (no header on an intolerant entry, or a failed
// write).
int __update_phy_pt_in_vdev(Tessel *newConf, const VirtualDev *vdev, int tolerate, PtDoneList *done,
                            Tessel *oldConf);
// The run for the device's VID in the new configuration, then in the old one: the first nonzero result,
// else the second.
int _update_phy_pt_in_vdev(Tessel *newConf, const VirtualDev *vdev, int tolerate, PtDoneList *done,
                           Tessel *oldConf);
int update_phy_pt_in_vdev(Tessel *newConf, const VirtualDev *vdev, int tolerate, Tessel *oldConf);
// The runs for every listed VID the old configuration knows, with one done list: 0, or -1 when any run
// failed or an argument is null.
int upd_phy_pt_in_del_vid_list(Tessel *newConf, const int *vids, int count, int tolerate, Tessel *oldConf);

// --- Erasing ------------------------------------------------------------------------------------------
// Zeros over the segment's sectors, at most 128 a write, by the device's GUID: 0, or the failing
// write's result with its first sector in *failedSector (may be null).
int clearUmapSectors(const PhysicalDev *pdev, const UmapSegment *segment, uint64_t *failedSector);
int erase_primary_umap_pt(Tessel *conf, const VirtualDev *vdev);
int erase_mirror_umap_pt(Tessel *conf, const VirtualDev *vdev);
int erase_vdev_pt(Tessel *conf, const VirtualDev *vdev);
// Whether the first sector of the primary data set's first data segment carries a partition table
// (512-byte sectors, 55h AAh at bytes 510 and 511), asked over the device's paths: 1 or 0; 0x800E0101
// without primary data set or segment, 0x800E0102 without its physical device.
int is_vdev_pt(Tessel *conf, const VirtualDev *vdev);
