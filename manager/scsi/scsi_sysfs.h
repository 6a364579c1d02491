// What the Linux SCSI layer shows of its devices under /sys/class/scsi_device (below the system root):
// the addresses found there, one attribute of a device, and the sysfs description of each device as a
// ProcDevice, all of them or those of an address range. Also the peripheral-type table by which every
// scan names and judges a device type.
//
// Lists and records are new heap objects owned by the caller (records of scsi_records.h). Re-entrant:
// every call reads sysfs afresh.
#pragma once

#include <dirent.h>

#include "scsi_records.h"

// The peripheral-type table, indexed by the low five bits of INQUIRY byte 0: the type's name and
// whether the system takes devices of that type. Codes 10 to 12 and 14 to 31 are "Unknown".
struct ScsiTypeEntry {
    const char *name;
    bool supported;
};
inline constexpr int SCSI_TYPE_CODES = 32;
extern const ScsiTypeEntry scsiTypeValue[SCSI_TYPE_CODES];
// The table's name of a code (its low five bits).
const char *scsi_type_name(int code);

// The addresses of every entry of /sys/class/scsi_device, in directory order; the enumeration ends at
// the first name that does not read as four numbers. Null when the folder cannot be opened ("scsi
// module not loaded\n") or memory is short. The _by_adapter form keeps one adapter's entries.
SCSIDevices *get_acsl_list();
SCSIDevices *get_acsl_list_by_adapter(int adapter);
// Frees the addresses, the item array and the list (emptySCSIDevices leaves them); null is ignored.
void freeSCSIDevices(SCSIDevices *list);

// Reads entries of dir, skipping names that begin with '.', and parses the next one as "%d:%d:%d:%d":
// 1 with the four numbers set, 0 at the end or at a name that does not give four numbers.
int GetNextACSL(DIR *dir, int *adapter, int *channel, int *id, int *lun);

// Items of getScsiInfoItem.
enum { SCSI_ITEM_VENDOR = 1, SCSI_ITEM_MODEL, SCSI_ITEM_REV, SCSI_ITEM_TYPE, SCSI_ITEM_LEVEL };
// A new copy of the first line (newline cut) of /sys/class/scsi_device/<name>/device/<attribute> for
// item 1 vendor, 2 model, 3 rev, 4 type, 5 scsi_level; null for another item or an unreadable file.
char *getScsiInfoItem(const char *name, int item);

// A new ProcDevice of the entry "H:C:I:L": vendor, model and rev as sysfs has them, type the table's
// name of its code, scsi_level the kernel's value minus one as "%02d" (a text it cannot read stays
// null). Null when the name does not give four numbers or memory is short.
ProcDevice *getSysClassScsiDevice(const char *name);

// Every entry of /sys/class/scsi_device that is a folder, sorted with compare_ProcDevice. Null when the
// folder cannot be opened ("MGT_ERROR: scsi module not loaded\n") or memory is short.
ProcDeviceList *getProcDeviceList();
// The same for the eight bounds of list->range (first adapter, channel, id, lun, then the last four),
// sorted with compare_ProcDevice_by_ID. Each number is held against its own two bounds, a negative
// bound being none; a device outside them is left out. Null also for a null list.
ProcDeviceList *getProcDeviceListEx(const SCSIDeviceList *list);
