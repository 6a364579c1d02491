// The label pass of the discovery scan: the header section and segment-table text of a scanned disk
// read into its SCSI_DEV record, and, when one disk is seen through several paths, the election of
// the one record that holds the disk's segment list (its `master`; the others point at it).
//
// Reading goes by address through the label operations (bvpart_table.h: the size query and the read,
// label kind 1) and the configuration library's header parser (readBVPhysicalSection). A header that
// does not parse leaves the record without label data. No lock: the caller serialises scans.
#pragma once

#include <cstdint>

#include "qlnxml_segtable.h"
#include "scsi_records.h"

// A header section and its segment-table text, owned until a record takes the text over.
struct PtSectionAndList {
    BVPhysicalSection *section;
    uint32_t size;  // bytes of list
    char *list;     // not NUL-terminated; null for size 0
};
void freePtSectionAndList(PtSectionAndList *p);

// A new section-and-list of the disk at the address, or null when the size, the header or the table
// cannot be read or the header does not parse. *code (may be null) gets the label operation's code.
PtSectionAndList *_get_pt_section_and_list(int adapter, int channel, int id, int lun, int *code);
PtSectionAndList *get_pt_section_and_list(int adapter, int channel, int id, int lun);
// Only the parsed header section, or null.
BVPhysicalSection *get_pt_section(int adapter, int channel, int id, int lun);

// Reads one device's label into its record when it is a direct-access device (peripheralType 0) on
// an active path: category 6 or 1, guid, dataStart, owner, checksum, logicalVolume, the segment list
// (ddsList, ddsSize). Every device with sectors gets lastSector = sectors - 1. The record's earlier
// label data (segment list and texts) is released first. Answers 0.
int set_scsi_dev_partition_info_ex(SCSI_DEV *dev, int peripheralType);

// The master of the first of records 0 to limit - 1 of category 1 or 6 with the guid of record index
// whose master record still has that guid; -1 when none, or when record index is not of category 1
// or 6 (or has no guid).
int locate_master_list(SCSI_DEV *const *devs, int limit, int index);

// A record index that holds a segment list becomes its own master, unless an earlier record already
// holds the disk's list (locate_master_list): then its master is that one and its own list is released.
void elect_master_list(SCSI_DEV **devs, int index);

// The label pass of a scan over n records: every supported record on an active path is read; a record
// that holds a segment list becomes its own master unless an earlier record holds the disk's list;
// unassigned records get the system-disk test; partitionRead is set. Answers 0.
int getPartitionInfo(SCSI_DEV **devs, int n);

// Re-reads the labels of n held records (reset first with init_scsi_entry); dataStart and lastSector
// are left alone. Answers n, or -1 for a null array.
int read_some_partitions(SCSI_DEV **devs, int n);
