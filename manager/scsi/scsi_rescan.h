// Rescans: the kernel asked to look for new devices, what it then shows scanned, and the stored and
// the dynamic configuration brought in line with the result through the reconciliation
// (manager/config/reconcile.h), whose answers are counts of changes.
//
// Events go to the event log under its lock with source "libbvnmgr", type 'E': 10004 the scan failed,
// 10101 a configuration was not updated (its file the parameter), 10102 the kernel's probe was refused.
//
// The site script <root>/usr/local/marlow/bin/resetlun.sh, when it is a regular file with execute
// permission, is started after every successful scan, without a shell, with its path as its only
// argument, detached: nothing waits for it and it leaves no zombie.
//
// No lock is held across a rescan: callers serialise rescans against each other.
#pragma once

#include "reconcile.h"
#include "scsi_adapter.h"
#include "scsi_records.h"

inline constexpr char RESCAN_EVENT_SOURCE[] = "libbvnmgr";
inline constexpr unsigned long EVENT_SCAN_FAILED = 10004;
inline constexpr unsigned long EVENT_UPDATE_FAILED = 10101;
inline constexpr unsigned long EVENT_ADD_FAILED = 10102;
inline constexpr char RESCAN_SITE_SCRIPT[] = "/usr/local/marlow/bin/resetlun.sh";

// add_all_scsi (its seven range arguments in its order), then check_scsi: -1 when the probe fails.
int rescan(const char *confFile, const char *dynFile, int adapters, int maxChannel, int idStart, int idEnd,
           int lunStart, int lunEnd, int stopAtMissing, int mode, RebuildCallback callback);
// The same with add_all_scsiEx's nine.
int rescanEx(const char *confFile, const char *dynFile, int firstAdapter, int lastAdapter, int maxChannel,
             int idStart, int idEnd, int lunStart, int lunEnd, int stopAtMissing, int useLunReport, int mode,
             RebuildCallback callback);
// A full scan, then both updates: the sum of their answers; -1 the scan failed, -2 the stored
// configuration was not updated (the dynamic one is then not asked), -3 the dynamic one was not.
int check_scsi(const char *confFile, const char *dynFile, int mode, RebuildCallback callback);
// The same after a ranged scan over devices (whose records stay the caller's); partial goes to both
// updates. -1 also for a null or empty adapter list or a null device list.
int check_scsi_ex(const char *confFile, const char *dynFile, int mode, RebuildCallback callback,
                  SCSIAdapterList *adapters, SCSIDeviceList *devices, int partial);
// Adds (add set) or removes the devices ids[i]:luns[i] on channel 0 of the "rozadi" host, then runs
// check_scsi_ex over that host (mode -1, no callback, partial 1), or remove_scsi_rozadi_list. -1 when
// the adapter is missing or memory is short; the duplicate status of get_adapter_list_by_name.
int rescan_rozadi(const char *confFile, const char *dynFile, const int *ids, const int *luns, int count, int add);
