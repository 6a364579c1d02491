// The host adapter table: one SCSIAdapter per SCSI host of the Linux SCSI layer, built afresh from
// /proc/scsi (below the system root) on every call; the look-ups by number, driver name and connection
// type; the mapping of device nodes onto scanned devices; an Adaptec host's own SCSI id.
//
// The walk over /proc/scsi: its sub-folders are driver folders ("sg" is none); in each, a regular file
// whose name is all digits is an adapter, that number being the kernel's host number. Entries come in
// directory order; the tables come back sorted by number.
//
// Tables and lists are heap memory owned by the caller: free() for the table of read_adapter,
// freeSCSIAdapterList for a list. Re-entrant; nothing is kept between calls.
#pragma once

#include <dirent.h>

#include "scsi_records.h"

struct SCSIAdapter {
    int number;                     // the kernel's SCSI host number
    char info[256];                 // vendor text by driver name, else the first line of its file
    char moduleName[256];           // the driver folder's name
    char wwpn[17];                  // QLogic port name, 16 hex characters; empty when none
    unsigned char localRedirector;  // a redirector of this host (127.0.0.1)
    int connectionType;             // PDCONN_* from the connection table
    unsigned char checkAlias;       // the connection table entry's check flag
};

struct SCSIAdapterList {
    int count;
    SCSIAdapter *adapters;
};

// The status get_adapter_list_by_name sets when two drivers hold the adapter's number.
inline constexpr int ADAPTER_DUPLICATE = 0x8000;

// The table of every adapter but local redirectors: *count entries (0 and null with no adapters; -1
// and null when memory is short). The table may be longer than *count.
SCSIAdapter *read_adapter(int *count);
// Fills up to capacity entries of table, sorted by number: how many; -3 for a null table; -1 when
// /proc/scsi does not open. With dropLocalRedirectors a local redirector takes no entry.
int get_adapters_info(SCSIAdapter *table, int capacity, int dropLocalRedirectors);
// The number of adapter files: -1 when /proc/scsi or a driver folder does not open, -2 when a stat fails.
int get_adapter_num();
// Up to capacity host numbers in directory order: how many; -3 for a null array or when /proc/scsi does
// not open; -1 when a driver folder does not open; -2 when a stat fails.
int get_adapters(int *numbers, int capacity);
// Describes one adapter into info (256 bytes, "None" when there is no such adapter): 0; 1 for a local
// redirector; -1 /proc/scsi does not open, -2 a driver entry's stat fails, -3 a driver folder does not
// open, -4 an adapter file's stat fails, -5 its file does not open.
int get_adapter_info(int number, char *info);
// 1 when get_adapter_info answers 1 for the adapter, else 0.
int is_local_redir(int number);
// The driver folder holding the adapter into name (256 bytes): 0; -5 none holds it; -1, -2, -3, -4 as
// for get_adapter_info.
int get_adapter_module_name(int number, char *name);

// A new list of the adapters of that driver (null: any) and connection type (negative: any); null only
// when memory is short.
SCSIAdapterList *get_adapter_list(const char *moduleName, int connectionType);
// A new list of the adapters of that driver; *status 0, -1 (null name, no adapters, no memory: null
// answered), or N | ADAPTER_DUPLICATE when another driver also holds the first entry's number N.
SCSIAdapterList *get_adapter_list_by_name(const char *moduleName, int *status);
// The number of the first adapter of connection type block, or -1.
int get_block_scsi_adapter_number();
void freeSCSIAdapterList(SCSIAdapterList *list);

// The vendor text of a driver folder's name into info: 1 when the name is in the vendor table, 0 when
// not, -1 for a missing entry or name.
int set_adapter_info_base_on_name(const struct dirent *entry, char *info);
// 1 when every character of name is a decimal digit (and there is one), else 0.
int is_real_adapter_name(const char *name);
// qsort comparator over SCSIAdapter records: by number.
int compare_adapter_number(const void *a, const void *b);

// The number after the first "SCSI Id=" in the file at path (taken as given), read in lines of at most
// 255 characters; 7 when the file does not open or holds no such text.
int find_aix79xx_scsiid(const char *path);

// For indexes 0 to count - 1 of prefix's names (make_dev_name; numeric picks decimal suffixes), the
// node that opens and tells its address gives its name to the scanned device of that address in devs.
// Failures go to standard error and the system log ("mgtcore:error").
void map_dev_name(const char *prefix, int count, int numeric, SCSI_DEV **devs, int n);
// /dev/sd with 128 letter names, /dev/sr and /dev/scd with 4 numbers, /dev/st with 32, in that order.
void map_raw_dev_name(SCSI_DEV **devs, int n);
