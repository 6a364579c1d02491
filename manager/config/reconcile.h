// The reconciliation of the stored and the dynamic configuration with a scan, as the rescans call it.
// Each answers the number of changes it made, or a negative value.
//
// Until the reconciliation is built these entry points answer 0 and change no file: a rescan then
// adds devices to the kernel's view and scans them, and reports no change. Tests link a double of
// their own in their place (this file's definitions sit alone in their object for that).
#pragma once

struct SCSI_DEV;
struct SCSIAdapter;
struct SCSIAdapterList;
struct SCSIDeviceList;
struct Tessel;
struct VirtualDev;

// Called for the virtual devices the update rebuilt: the configuration, the list and its count.
using RebuildCallback = void (*)(Tessel *tessel, VirtualDev **list, int count);

int xml_update(int count, SCSI_DEV **devices, const char *confFile, int mode, RebuildCallback callback,
               int adapterCount, SCSIAdapter *adapters);
int dxml_update(int count, SCSI_DEV **devices, const char *confFile, const char *dynFile, int adapterCount,
                SCSIAdapter *adapters);
int xml_update_ex(SCSIDeviceList *list, const char *confFile, int mode, RebuildCallback callback,
                  SCSIAdapterList *adapters, int partial);
int dxml_update_ex(SCSIDeviceList *list, const char *confFile, const char *dynFile, SCSIAdapterList *adapters,
                   int partial);
int remove_scsi_rozadi_list(const char *confFile, const char *dynFile, const int *ids, const int *luns,
                            int count);
