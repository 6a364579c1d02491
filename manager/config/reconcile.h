// The reconciliation of the stored and the dynamic configuration with a scan, as the rescans call it.
// Each answers the number of changes it made, or a negative value.
//
// xml_update and xml_update_ex answer 0 and change no file (reconcile_none.cpp); dxml_update and
// dxml_update_ex refresh the dynamic configuration; remove_scsi_rozadi_list (xml_maint.cpp) drops
// the hosted-backup devices from both files. Tests link a
// double of their own in their place (each set of definitions sits alone in its object for that).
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
