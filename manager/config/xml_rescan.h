// The stored configuration brought up to date after a scan, and made for the first time: attributes
// and offline devices carried from the old records into the rebuilt physical section, the update of
// that section itself, the header refresh, the removal of obsolete repository segments and of the
// hosted-backup devices, and the builders of a new stored and dynamic configuration.
//
// Ownership: whatever moves from one configuration to another (a device, an adapter's bindings and
// WWPN lists, alias lists, information items, a whole section) is a pointer move that leaves the source
// null, so freeing the configuration it came from frees nothing the receiver holds.
//
// Only remove_scsi_rozadi_list, xml_update_virtual_pdev, xml_init and dxml_init read or write files;
// everything else works on records in memory, takes no lock and is for one thread at a time per
// configuration.
// Events go to the event log under the source "libbvnmgr", category 2.
#pragma once

#include <cstddef>

#include "qlnxml.h"

struct InterfaceInfo;
struct SCSI_DEV;
struct SCSIAdapter;
struct SCSIDeviceList;
struct SCSIAdapterList;

// The scan never reports this device's address, yet it is present: an inquiry text holding it.
inline constexpr const char *RAMDISK_MARKER = "RAMDISK-MFFN00";

// --- Carrying attributes ---------------------------------------------------------------------------
// mode, the three WWPN texts and the flag byte copied; bindings and both alias WWPN lists moved (the
// source's slot left null); with full also module, number, status and info. 1, or 0 for a null adapter.
int copy_adapter(PhysicalAdapter *to, PhysicalAdapter *from, int full);
// Each new adapter takes the attributes of the old one with its 16-character WWPN, else of the old
// one with its number and the same non-empty info. 1; -1 when the new adapters cannot be listed or
// the list holds a null entry.
int update_adapters_attribute(Tessel *newTessel, Tessel *oldTessel);
inline constexpr int ASSIGN_NAME = 0;
inline constexpr int ASSIGN_GUID = 1;
inline constexpr int ASSIGN_FULL = 2;
// Carries the old device's attributes into the new one (mode ASSIGN_*); the key and the reliance flag
// always. 1 done; 0 nothing done or a text copy failed; -1 the owner could not be copied.
int assign_attribute_pdev(Tessel *snapshot, PhysicalDev *newDev, PhysicalDev *oldDev, int mode);

// --- Carrying offline devices ------------------------------------------------------------------------
// Moves into the new configuration the old devices whose address the scan lists (or that are RAM
// disks) and that no new device holds as its address or alias, with a copy of their adapter when the
// new one lacks it. The number moved; -2 an adapter record could not be made (event 10203).
int process_offline_phy_res(Tessel *newTessel, Tessel *oldTessel, int devCount, SCSI_DEV **devs);
// The same after a range scan: old adapters and devices outside the range are carried too; the old
// device list is compacted when anything moved.
int process_offline_phy_res_ex(Tessel *newTessel, Tessel *oldTessel, SCSIDeviceList *list);

// --- Physical resource update ------------------------------------------------------------------------
// locate_pdev modes: exact identity, same device, same address, both, virtualized same device.
inline constexpr int LOCATE_EXACT = 0;
inline constexpr int LOCATE_DEVICE = 1;
inline constexpr int LOCATE_ADDRESS = 2;
inline constexpr int LOCATE_ADDRESS_DEVICE = 3;
inline constexpr int LOCATE_VIRTUALIZED = 5;
// The index of the first device at or after start that matches pdev under mode; -1 none; -2 an unknown
// mode.
int locate_pdev(const PhysicalDev *pdev, const PhysicalDevSection *section, int mode, int start);
// 0 when the two world-wide identifier texts name one identifier (equal, or the longer carries 4 extra
// characters after the 24th of the shorter, which is longer than 24); 1 otherwise.
int cmpwwid(const char *a, const char *b);
// Rebuilds the stored physical section from the scan and carries the stored attributes into it; the
// caller writes the configuration. 1 updated; -1 out of memory, the section not built from the scan or
// a unified-list submission failed (the new section stays in place); -4 an alias check failed.
// A failure before the stored section is touched leaves it as it was. The exchange of the sections
// is made member by member without an allocation, so its -2 ("cannot allocate memory") cannot happen.
int _tsl_update_phy_res(Tessel *tessel, int devCount, SCSI_DEV **devs, int adapterCount, SCSIAdapter *adapters);
// The same with the host adapter table read here.
int tsl_update_phy_res(Tessel *tessel, int devCount, SCSI_DEV **devs);
// The same inside the scan's range only: everything outside it is carried over unchanged; no
// unified-list update.
int tsl_update_phy_res_ex(Tessel *tessel, SCSIAdapterList *adapterList, SCSIDeviceList *scanList);

// --- Host facts ----------------------------------------------------------------------------------------
// The header builders read the host name and the interfaces through these (gethostname and
// get_interface_info unless a test points them elsewhere).
extern int (*xmlu_gethostname)(char *name, size_t length);
extern int (*xmlu_get_interface_info)(InterfaceInfo *info);

// --- Header and obsolete repository segments ---------------------------------------------------------
// The server address from the first non-loopback interface (cleared without one) and a new time stamp:
// 1 when the address changed, else 0.
int tsl_update_header(Tessel *tessel);
// Drops from the virtualized devices the repository segments (type 15) of owners other than the
// configured repository, and the change-map segments (type 4) of the same owners. 0 (also without a
// virtualized device); -1 for a null configuration.
int remove_obsolete_repository_segments(Tessel *tessel);

// --- Hosted-backup devices -----------------------------------------------------------------------------
// The first adapter whose module is "rozadi" (any case) loses the devices of the (id, lun) pairs in
// both configurations; the stored file is written first, the dynamic one under its lock. 0 (also
// without such an adapter or with nothing to remove); -1 a read or a write failed.
int remove_scsi_rozadi_list(const char *confFile, const char *dynFile, const int *ids, const int *luns, int count);
// Removes that adapter from both configurations in memory: 2 from both, 1 from the stored one only,
// 0 none.
int remove_rozadi_adapter(Tessel *tessel, DynamicInfo *dyn);

// --- Newly labelled devices ---------------------------------------------------------------------------
inline constexpr int XML_LABELLED_MAX_RECORDS = 4095;
// Re-reads the disk labels of the stored file's direct and unassigned devices: a disk labelled since
// becomes a virtualized device with its label's GUID, owner, volume and segment list, or, when another
// device has that GUID, an alias path of it (its own entry goes unless a virtual device uses it). The
// file is written once, with updateCount raised, only when the whole run made a change; it takes no
// lock (its callers serialise configuration changes). The number of changes; -1 the file does not read
// (event 10204), cannot be written or memory is short; -2 more than XML_LABELLED_MAX_RECORDS devices
// qualify or a scan record cannot be made.
int xml_update_virtual_pdev(const char *confFile);

// --- Creating the configuration ----------------------------------------------------------------------
inline constexpr int XML_INIT_OVERWRITE = 1;
inline constexpr int XML_INIT_KEEP = 2;  // any other mode asks on the terminal
// Makes the stored configuration from the host and the scan: 0 written; 1 a file existed and was kept;
// -1 failure (the previous file untouched).
int xml_init(int devCount, SCSI_DEV **devs, const char *confPath, int overwriteMode);
// Makes the dynamic configuration from the stored one and the scan: 0 or -1.
int dxml_init(int devCount, SCSI_DEV **devs, const char *confPath, const char *dynPath);
int tsl_set_header(Tessel *tessel);
int tsl_set_properties(Tessel *tessel);
int tsl_set_sys_res(Tessel *tessel);
// 0; -1 a list cannot be made; -2 the client record; -3 no host name.
int tsl_set_client_list(Tessel *tessel);
int dtsl_set_client_list(DISANClientList *list);
