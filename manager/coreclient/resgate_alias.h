// The core's path alias groups (code 14 assigns or removes one group, code 15 enumerates them) kept in
// step with the stored configuration's physical devices and their alias paths, and a device path's
// status in the dynamic configuration.
//
// Descriptor convention of coreclient.h. Groups read back are the caller's: free them with
// freeSCSIAliasing. The configuration's path lists are never reordered. Thread safety: any thread; a
// configuration is used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "qlnxml.h"

enum : int {
    BREVAN_ASSIGN_SCSI_ALIAS = 14,
    BREVAN_GET_SCSI_ATTRIBUTES = 15,
};

inline constexpr uint8_t ALIAS_SIG_ASSIGN = 0xFA;
inline constexpr uint8_t ALIAS_SIG_ENUMERATE = 0xFD;
// Code 14: 28 bytes of head, then per group nPath and 20 bytes a path; never shorter than one group
// of one path.
inline constexpr size_t ALIAS_ASSIGN_HEAD = 28;
inline constexpr size_t ALIAS_ASSIGN_MIN = 52;
inline constexpr size_t ALIAS_PATH_LEN = 20;
// Code 15: the 10,856-byte STORAGE_ATTR with room for 512 paths.
inline constexpr size_t ALIAS_ENUM_LEN = 10856;
inline constexpr int ALIAS_ENUM_MAX_PATHS = 512;
inline constexpr int ALIAS_ENUM_END = -19;
inline constexpr char ALIAS_FIRST_CURSOR[] = "ffffffff-ffff-ffff-ffff-ffffffffffff";
inline constexpr size_t ALIAS_GUID_TEXT = 37;
inline constexpr int ALIAS_FAILED = -14;

// The code-14 record of a device's path list into rec: sig, the device's GUID, policy (0 for
// "Direct-Access", else 1), and the paths grouped by group_num (ascending), every group_num sent as 0.
// An empty list gives one group of the device's own address, or with removeWhenEmpty policy 1 and no
// group. The list itself is not reordered. false (traced) when memory runs out.
bool fill_ioctl_assign_alias_parm(std::vector<uint8_t> *rec, const PhysicalDev *pdev, DeviceAlias *const *paths,
                                  int count, bool removeWhenEmpty);
// The group after the cursor (GUID text; ALIAS_FIRST_CURSOR first) read with code 15 into buffer
// (ALIAS_ENUM_LEN bytes, cleared here); its GUID as lower-case text in guidOut (ALIAS_GUID_TEXT
// bytes). Null at the end, on failure, or when the core answers more paths than the buffer holds.
SCSIAliasing *getNextSCSIAliasing(const char *cursor, uint8_t *buffer, char *guidOut, int fd);
// Frees a group read back (its paths and the record).
void freeSCSIAliasing(SCSIAliasing *group);
// Drops the paths whose group_num is negative, closing the gaps.
void remove_invalid_scsi_alias(SCSIAliasing *group);

// Code 14 with the device's alias paths (or its own address): 0, -1 (node), -14.
int _addSCSIAliasing(const PhysicalDev *pdev, int fd);
// Takes the device's paths out of every other group first (a group left without path, or whose GUID
// the configuration no longer has, is removed), then _addSCSIAliasing. 0 once the node opened; -1
// otherwise, or for a null argument (nothing sent).
int addSCSIAliasing(Tessel *tessel, const PhysicalDev *pdev, int fd);
// Code 14 {policy 1, no group} for the GUID: 0, -1, -14.
int _removeSCSIAliasing(const char *guid, int fd);
int removeSCSIAliasing(const PhysicalDev *pdev, int fd);
// Code 14 giving the group's paths to the owning device; an empty group is removed. 0 or -1.
int mc_reassign_scsi_alias(const PhysicalDev *owner, SCSIAliasing *group, int fd);
// Brings the core's groups in line with the configuration: groups of unknown GUIDs removed, paths the
// owner does not have dropped, groups missing or of another path count assigned. 0, or -1.
int addAllSCSIAliasing(Tessel *tessel, int fd);
// When the two devices' alias lists differ, the old group is removed and the new device assigned
// (addSCSIAliasing's result); 0 when equal; -1 for a null device or a failed open.
int updateSCSIAliasing(Tessel *tessel, const PhysicalDev *oldDev, const PhysicalDev *newDev);
// Removes the device's own group when it does not match the device, and every other group holding one
// of its paths (reassigning that group's device). *conflict becomes 0. 0, or -1 (node).
int resolveAliasConflict(Tessel *tessel, const PhysicalDev *pdev, int *conflict, int fd);
// Sets the status of the dynamic records of every physical device at the address, under the dynamic
// configuration's lock; with status 1 their groups are then assigned. Null file names are those of
// the configuration folder holding the address. cacheDynamicInfo's result; -2 / -3 when the
// configuration / dynamic configuration does not read; 0 when no device has the address.
int XMLSetDeviceStatus(const char *confFile, const char *dynFile, int adapter, int channel, int id, int lun,
                       int status);
// Opens the node and sends code 37 (_setIOFailoverConfig): its result, -1 when the node does not open.
int setIOFailoverConfig(int flag);
