// The reconciliation's helpers on the stored configuration (Tessel), the dynamic configuration
// (DITessel) and the scan records (SCSI_DEV, SCSIAdapter, SCSIDeviceList): dynamic-list additions,
// look-ups, removals and updates; identity tests; alias discovery and reconciliation of multipath
// devices; path status; the failover state; the section updaters of the dynamic configuration.
//
// Only the section updaters (dxml_update_*) and the failover-state setters read or write files; they
// take the dynamic-configuration lock (qxLockDXML(path, 15)) from before reading until after writing
// and release it on every path. Everything else works on records in memory and takes no lock: its
// callers hold the lock while they change a dynamic configuration. Dynamic lists stay dense.
//
// Events go to the event log under the source "libbvnmgr", category 2.
#pragma once

#include "qlnxml.h"

struct SCSI_DEV;
struct SCSIAdapter;
struct SCSIDeviceList;
struct SCSIAdapterList;

// Result codes of the section updaters, returned as negative ints.
inline constexpr unsigned XMLU_ERR_CONF = 0x80020401;     // the stored configuration does not read
inline constexpr unsigned XMLU_ERR_DYNAMIC = 0x80020402;  // the dynamic configuration does not read
inline constexpr unsigned XMLU_ERR_PHYSICAL = 0x80020403;
inline constexpr unsigned XMLU_ERR_WRITE = 0x80020404;
inline constexpr unsigned XMLU_ERR_CLIENTS = 0x80020406;
inline constexpr unsigned XMLU_ERR_HEADER = 0x80020407;
inline int xmlu_code(unsigned code) { return static_cast<int>(code); }

// Growth steps of the pointer arrays.
inline constexpr int XMLU_ADAPTER_STEP = 16;
inline constexpr int XMLU_LIST_STEP = 64;

// Path status of a dynamic device entry.
inline constexpr int PATH_ONLINE = 1;
inline constexpr int PATH_OFFLINE = 2;

// --- Dynamic configuration -------------------------------------------------------------------------
// Additions answer 0, -1 (null list or record, or the array cannot grow), -2 (the entry cannot be made).
int dadd_padapter(DIPhysicalResource *res, int number);
// The entry takes a copy of the device's guid and the alias's address (else the device's own).
int dadd_padp_pdev(DIPhysicalAdapter *adapter, const PhysicalDev *pdev, const DeviceAlias *alias, int status);
int dadd_client(DISANClientList *list, const SANClient *client);
// A new entry: mirror state 1, swapState 0, shutdownState 1, replication state 255; through *out when
// out is not null.
int dadd_vdev_ex(DISANResources *res, const VirtualDev *vdev, DIVirtualDev **out);
void dadd_vdev(DISANResources *res, const VirtualDev *vdev);
int dexist_padapter(const DIPhysicalResource *res, int number);
int dexist_padp_pdev(const DIPhysicalAdapter *adapter, const char *guid, int a, int c, int i, int l);
int dexist_client(const DISANClientList *list, const char *name);
int dexist_vdev(const DISANResources *res, int id);
// -1 no client of that name (or its new address could not be copied: the old one stays); 0 same
// address; 1 address replaced.
int dupdate_client(DISANClientList *list, const SANClient *client);
// -1 no entry or no device; 0 same status; 1 status changed.
int dupdate_padp_pdev(DIPhysicalAdapter *adapter, const PhysicalDev *pdev, const DeviceAlias *alias, int status);
// 0 when both names are set and equal without regard to case; otherwise *dynamicName becomes a copy of
// storedName (or is cleared when that is null) and the answer is 1; -1 (old name kept) when the copy
// fails.
int dtsl_update_header(char **dynamicName, const char *storedName);
int dtsl_set_header(DITessel *dyn, const Tessel *tessel);
int dtsl_set_san_res(DISANResources *res);
// The SAN resources are not refreshed from the stored configuration: always 0.
int dtsl_update_san_res(DISANResources *res, const Tessel *tessel);
// Brings the dynamic client list in step with the stored clients: the number of changes; -1 an
// addition failed, -2 an update failed, -3 a removal failed.
int dtsl_update_client_list(DISANClientList *list, const Tessel *tessel);

// Removals: 0 removed, -1 not found (nothing changed).
int ddel_client(DISANClientList *list, const DISANClient *client);
// record's first word is the virtual device id (a VirtualDev or a DIVirtualDev).
int ddel_vdev(DISANResources *res, const void *record);
// Removes the entries whose id is that of any of the n records, until n were removed: the number.
int ddel_vdevs(DISANResources *res, const void *const *records, int n);
int ddel_padp_pdev(DIPhysicalAdapter *adapter, const DIPhysicalDev *entry);
int ddel_padapter(DIPhysicalResource *res, int number);
// Removes the dynamic adapters and device entries the stored physical resource no longer has: the
// number removed; -4 an adapter removal failed, -5 a device removal failed.
int dtsl_update_phy_res_deleted(DIPhysicalResource *dres, const PhysicalResource *res);
// The header step's count plus the SAN-resource step's.
int _dxml_update_san_res(const Tessel *tessel, DITessel *dyn);

// Section updaters: the number of changes (the file is written only when it is not 0) or a code above.
int dxml_update_client_list(const char *confPath, const char *dynPath);
int dxml_update_san_res(const char *confPath, const char *dynPath);
int dxml_update_phy_res(const char *confPath, const char *dynPath);

// --- Physical refresh of the dynamic configuration ----------------------------------------------
// Brings the dynamic adapters and device paths in step with the stored configuration and a scan:
// adapters the scan's table lacks go offline (event 10208 on every refresh), every stored path is
// judged and counted, entries the stored side lost are pruned. The number of changes; -1 when the
// stored lists cannot be had or the adapter count is negative; a failed path update's answer. An
// early end after a failed adapter addition or removal answers the count so far.
int _dtsl_update_phy_res(DynamicInfo *dyn, int count, SCSI_DEV **devs, Tessel *tessel, int adapterCount,
                         SCSIAdapter *adapters);
// The same with the host adapter table read here (needs the discovery library).
int dtsl_update_phy_res(DynamicInfo *dyn, int count, SCSI_DEV **devs, Tessel *tessel);
// The same inside the list's scan range only, judged against the list's devices.
int dtsl_update_phy_res_ex(DynamicInfo *dyn, SCSIDeviceList *list, Tessel *tessel, SCSIAdapterList *adapters);
// The first build: every stored adapter online, one entry per path with its judged status. 0; -1 the
// stored lists, a null entry or a missing dynamic adapter; -2 an entry cannot be made.
int dtsl_set_phy_res(DynamicInfo *dyn, int count, SCSI_DEV **devs, Tessel *tessel);
// One path (the alias's address, else the device's own) judged against the scan, its offline events
// recorded: 1 online, 2 offline.
int getPhysicalDevStatus(const PhysicalDev *pdev, const DeviceAlias *alias, int count, SCSI_DEV *const *devs);
// Adds or updates the path's entry: 1 done, 2 no device, -1 no dynamic adapter, -2 addition failed,
// -3 update failed.
int update_di_phy_res(DynamicInfo *dyn, const PhysicalDev *pdev, const DeviceAlias *alias, uint8_t status);

// --- Consistency of the stored physical devices after a scan ---------------------------------------
// The channel of an entry moved out of the way of an online device at its address; no adapter uses it.
inline constexpr int MOVED_CHANNEL = 100;
// Frees device index and leaves its slot empty (the caller compacts): 1 removed; 0 a bad index or
// slot, or (checkInUse set) a virtual device uses its GUID.
int remove_pdev_safe(Tessel *tessel, int index, int checkInUse);
// Two entries at one address: an offline one goes, and a direct one goes beside an online virtualized
// one. The number of removals made or refused for use.
int remove_bad_pdev(Tessel *tessel, int count, SCSI_DEV **devs);
// The checks of a ranged scan, each only on devices whose own address is in the list's range, status
// judged quietly against its devices; each answers what it removed (refusals count) or moved.
// One GUID online with two device types: all its online paths go.
int pdevs_type_conflict_check(Tessel *tessel, const SCSIDeviceList *list);
// A twin at the same address that no virtual device uses goes when offline, or when direct beside an
// online virtualized or stripe-set member entry.
int pdevs_acsl_conflict_check_delete(Tessel *tessel, const SCSIDeviceList *list);
// An offline twin of an online entry moves to MOVED_CHANNEL; two online ones are only traced.
int pdevs_acsl_conflict_check_channel100(Tessel *tessel, const SCSIDeviceList *list);
// The new-flag check and the three above, in order: the sum.
int pdevs_consistency_check(Tessel *tessel, SCSIDeviceList *list);
// Adapters with a later duplicate number (event 10242 each); -1 when the adapters cannot be listed.
int check_for_duplicate_adapters(Tessel *tessel);

// --- Physical devices from a scan (these need the discovery library) -----------------------------
// Converts one scanned path into the zero-filled pdev; devs reaches its master path. 0; -1 a text
// cannot be copied; -2 the configuration-volume record cannot be made.
int cnvt_phy_dev(SCSI_DEV **devs, int devCount, PhysicalDev *pdev, SCSI_DEV *dev);
// Builds the adapters and devices of a (scratch) configuration from a scan: each path a device of its
// own or an alias of one converted before it. 0; -1 negative adapter count; -2 the adapter list or a
// conversion; -3 an adapter record; -5 a device record. No adapters: 0 and nothing built.
int _tsl_set_phy_res(Tessel *tessel, int devCount, SCSI_DEV **devs, int adapterCount, SCSIAdapter *adapters);
int tsl_set_phy_res(Tessel *tessel, int devCount, SCSI_DEV **devs);
int tsl_set_phy_res_ex(Tessel *tessel, SCSIAdapterList *adapterList, SCSIDeviceList *scanList);
// Adds the paths of one adapter (adapters[adapterIndex], the adapter of devs[0]) that the configuration
// lacks and marks them online in the dynamic file at dynPath under its lock; the stored configuration
// is the caller's to write. The number of additions; -1 bad input; -2, -3, -5 as above.
int tsl_set_block_device(Tessel *tessel, int devCount, SCSI_DEV **devs, int adapterIndex, int adapterCount,
                         SCSIAdapter *adapters, const char *dynPath);
// Whether a path whose capacity did not read may be used: its values copied from the main path with
// the same identity. 1 use it, 0 skip it.
int process_failed_get_capacity_device(int devCount, SCSI_DEV **devs, int index);
// The device's connection type from its adapter's entry: 0, -1 missing argument or adapter.
int set_pd_connection_type(PhysicalDev *pdev, int adapterCount, SCSIAdapter *adapters, SCSI_DEV *dev);
// A GUID text from the device's 16-byte identity (the caller frees it), or null.
char *gen_qsid_guid(int adapter, int channel, int id, int lun);

// --- Load-balance groups -------------------------------------------------------------------------
// The setting "LOADBALANCE" (default "0") as a number: non-zero enables the groups.
int isLoadBalanceEnabled();
// Groups every multipath device's paths (group_num); paths left out get the next numbers. 0; -1 bad
// input or a null device entry (the devices before it keep their groups).
int set_multipathing(Tessel *tessel, int devCount, SCSI_DEV **devs);

// --- Server information block ------------------------------------------------------------------
// Rebuilds the block from the host's facts, keeping the two "VTL" items of the block it replaces
// (callers detach the block first; one left in place is freed). 0, -1 out of memory.
int tsl_set_tsl_info(Tessel *tessel);
// The rescan's rebuild: the number of changed items; "VTL" and user items carried over, uncounted.
int tsl_update_tsl_info(Tessel *tessel);
// Rebuilds keeping only the two "VTL" items, then refreshes block-adapter info: 0 or -1.
int updateBridgeInfo(Tessel *tessel);

// --- Stored configuration --------------------------------------------------------------------------
int tsl_set_san_res(Tessel *tessel);
int tsl_set_conf_vol(Tessel *tessel);
// Adapters of module "blkscsi" take the first line of /proc/scsi/blkscsi/<number> as their info: the
// number of adapters updated.
int blkscsi_check(Tessel *tessel);
int exist_padapter(const PhysicalResource *res, int number);
int exist_client(const Tessel *tessel, const char *name);
int checkAnyVirtualDevUsingThisPDevEx(Tessel *tessel, const char *guid);
int is_mdev(const VirtualDev *vdev);
// The segment list of a scanned device's segment table (the caller frees it), or null.
DynamicDiskSegmentList *clone_master_DDS_list(SCSI_DEV *const *devs, int count, int index);
int swap_pdev(PhysicalDevSection *a, PhysicalDevSection *b, int i, int j);
void display_pdev_alias(const PhysicalDevSection *section);
int isDeviceAliasValid();
int isNewID(int id, const int *ids, int count);

// --- Identity and order ------------------------------------------------------------------------------
int isQSID(const PhysicalDev *pdev);
int isSameGUID(const char *guid, const PhysicalDev *pdev);
// 0 same device, 1 different, -1 a null record.
int smart_compare_pdev(const PhysicalDev *newDev, const PhysicalDev *oldDev);
int getControllerTypeInt(int raw);
int isReadableCapacityDevice(const SCSI_DEV *dev);
// qsort comparators over arrays of record pointers.
int cmp_physical_dev(const void *a, const void *b);
int cmp_physical_adapter(const void *a, const void *b);
void physical_dev_sort(PhysicalResource *res);
void physical_adapter_sort(PhysicalResource *res);
void scsi_alias_sort(PhysicalDevSection *section);
// "%d:%d:%d:%d" into buf (32 bytes suffice): buf, or null when either is null.
char *format_acsl_str_scsidev(const SCSI_DEV *dev, char *buf);
char *format_acsl_str_pdev(const PhysicalDev *pdev, char *buf);

// --- Look-ups and ranges -----------------------------------------------------------------------------
int locate_SCSI_DEV_by_ACSL(int count, SCSI_DEV *const *devs, int a, int c, int i, int l);
// -1 none; -2 when the next entry carries the same number.
int get_scsi_adapter_index(const SCSIAdapter *table, int count, int number);
int get_phy_adapter_index(const PhysicalResource *res, int number);
// range: first adapter, channel, id, lun, then last ones; a negative bound does not limit.
int is_device_in_scan_range(int a, int c, int i, int l, const int *range);
int is_adapter_in_scan_range(int a, const int *range);
// 1 when a device with exactly that GUID has that address as its own or as an alias.
int exist_padp_pdev(const PhysicalDevSection *section, const char *guid, int a, int c, int i, int l);
// The first device with that GUID and own address, or with an alias at that address whatever its GUID.
PhysicalDev *get_padp_pdev(const PhysicalDevSection *section, const char *guid, int a, int c, int i, int l);
DeviceAlias *getDeviceAlias(const PhysicalDev *pdev, int adapter, int id, int passive);
// The category of the device holding the first segment of the mirror data set: -1 no such data set
// (also for a virtual device that does not exist), -2 no segment or no device of its GUID.
int get_mdev_category(int vid, Tessel *tessel);
// The same for the primary data set, the parent's when the device has a parent; -2 for a virtual
// device that does not exist.
int get_vdev_category(int vid, Tessel *tessel);

// --- Alias discovery and reconciliation --------------------------------------------------------------
int check_scsi_alias(const SCSI_DEV *dev, PhysicalResource *res, int count, SCSI_DEV *const *devs);
int add_scsi_alias(PhysicalDev *pdev, const SCSI_DEV *dev);
int pdev_in_scsi_alias(PhysicalDev *pdev, int count, SCSI_DEV *const *devs);
// A device's alias list is its own aliasCount and aliases.
int exist_scsi_alias(const SCSI_DEV *dev, const PhysicalDev *pdev);
int isCompatibleCategory(const SCSI_DEV *dev, const PhysicalDev *pdev);
int isSameVirtualDevice(const SCSI_DEV *dev, const PhysicalDev *pdev);
int set_main_path_scsi_alias(Tessel *tessel, int count, SCSI_DEV *const *devs);
int set_nongrouped_aliases(PhysicalDev *pdev);
int set_nongrouped_aliases_all(Tessel *tessel);
void set_scsiAddress_to_main_alias(PhysicalDev *pdev);
void update_all_scsiAddress(Tessel *tessel);
int resolve_alias_order_all(const PhysicalDevSection *reference, PhysicalDevSection *section);
int transfer_scsi_alias_list(Tessel *tessel, PhysicalDev *newDev, PhysicalDev *oldDev);
void reconcile_scsi_alias(PhysicalResource *res, int count, SCSI_DEV *const *devs);
void reconcile_scsi_alias_ex(PhysicalResource *res, const SCSIDeviceList *list);
void remove_device_alias_safe(int index, PhysicalDev *pdev);
void locate_and_remove_device_alias(const PhysicalDev *pdev, const DeviceAlias *alias, PhysicalResource *res);
int is_pd_connection_check_alias(int adapter, int count, const SCSIAdapter *table);
int cmp_aliases(const void *a, const void *b);
int cmp_aliases_for_sort(const void *a, const void *b);
int pdevs_isNew_consistency_check(Tessel *tessel);

// --- Path status and the failover state --------------------------------------------------------------
// 1 online, 2 offline; report non-zero traces and records why a path is offline.
int get_scsi_status(const PhysicalDev *pdev, int count, SCSI_DEV *const *devs, int report);
// 1 changed and written, 0 already that state, -1 failure.
int dupdate_fo_state(int state);
// dir lies under <home>/etc and holds no "..".
int dupdate_fo_stateEx(int state, const char *dir);
int dxml_get_fo_state(const char *dynPath);
// out has room for FO_PEER_NAME_ROOM bytes: 1 copied, 0 no peer, -1 unreadable or a name that does not
// fit (never cut).
inline constexpr int FO_PEER_NAME_ROOM = 256;
int xml_get_fo_peer_name(const char *confPath, char *out);
