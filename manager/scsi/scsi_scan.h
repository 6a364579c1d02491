// The discovery scan: every SCSI device the Linux SCSI layer shows is asked of the I/O core
// (management code 15, scsi_devattr.h), classified, accepted or rejected with its reason, its disk
// label read (scsi_partinfo.h) and its queue depth filled, one SCSI_DEV record per device. Three scans
// share the classification: the full scan read_scsi, the ranged scan read_scsi_ex and read_some_scsi,
// which re-examines records the caller holds. After each, inactive paths take the label data of their
// active twin and aliases of a system disk become system disks.
//
// One descriptor of /dev/bvdev/kbvconf is opened per scan and handed to every attribute request, the
// queue-depth request and the Fibre Channel port query; it is closed on every path. The UNQSID list
// is loaded once per scan. Scans take no lock of their own: the caller serialises them. Events go to
// the event log under its lock with source "DIVOZA_ZAZE": 11653 unsupported type, 11655 bad capacity.
#pragma once

#include <cstddef>

#include "qsid_list.h"
#include "scsi_devattr.h"
#include "scsi_records.h"

inline constexpr char SCAN_EVENT_SOURCE[] = "DIVOZA_ZAZE";
inline constexpr unsigned long EVENT_UNSUPPORTED_TYPE = 11653;
inline constexpr unsigned long EVENT_BAD_CAPACITY = 11655;

// The attributes of the address in reply's first four bytes (getDevAttribute). With fd -1 the node is
// opened for the call. -1 for a null reply or size pointer ("MGT_ERROR: bad input"); else
// getDevAttribute's answer. The size words are not read or changed.
int SCSI_UTIL_get_device_attribute(int fd, DEVICE_ATTR *reply, int *size1, int *size2);
// Code 15 for attr's address and no_force as the caller set them (sig is set here): the command's
// answer, or the core's negative result word; -1 for a null attr. The descriptor is not used.
int get_storage_attribute(int fd, STORAGE_ATTR *attr);

// Classifies one device from its attributes: 0 accepted, 1 rejected (the reason in error), -1 for a
// null record or attr. May add the device's inquiry text to the UNQSID table and list.
int set_scsi_dev_info(SCSI_DEV *dev, const STORAGE_ATTR *attr, UNQSIDTable *unqsid);

// The full scan into devs (room for SCSI_MAX_DEVICES): the number of records placed (accepted and
// rejected); -1 when the configuration node cannot be opened or the sysfs address list cannot be read
// (a readable empty list answers 0); -2 when a record cannot be allocated (the records placed are
// freed, their slots null).
int read_scsi(SCSI_DEV **devs);
// The ranged scan: over list->procDeviceList when the caller set it, else over the sysfs devices
// within list->range (the list then owns the device list read). Records are appended to list->devs,
// also those whose attributes could not be had; force asks the core for fresh attributes (no_force 0);
// skip_partition reads no label. Answers list->count; -1 for a null list, no sysfs list or no node;
// -2 when a record cannot be allocated.
int read_scsi_ex(SCSIDeviceList *list);
// Re-examines n held records: how many it went through; 0 when the node cannot be opened; -2 at a null
// slot.
int read_some_scsi(SCSI_DEV **devs, int n);

// queueDepth of the records from the core's physical-device statistics (request 70), for up to
// expected entries: the statistics call's answer, -1 when memory is short.
int get_queue_depth(SCSI_DEV **devs, int n, int expected, int fd);

// The address of a device node (SCSI_IOCTL_GET_IDLUN and SCSI_IOCTL_GET_BUS_NUMBER): 0; -1 when the
// node does not open, -2 or -3 when the first or second request fails.
int scsi_get_acsl(int *adapter, int *channel, int *id, int *lun, const char *path);
// category 3 when a file system of /etc/mtab is mounted from the device: 1 set, 0 not, -1 when the
// mount table does not open.
int scsi_set_system(SCSI_DEV *dev);

// Alias passes over n records (both answer 0). An inactive path takes the label data of the first
// active record of its LUN type with the same non-empty qsid; an unassigned record with the
// non-empty qsid of a system record becomes a system record. A record without qsid matches none.
int set_inactive_scsi_dev_info(SCSI_DEV **devs, int n);
int set_system_drive_aliases(SCSI_DEV **devs, int n);

// printf into the caller's buffer of size bytes (cut there); answers buffer.
char *msgprintf(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
