// Management handlers for devices, clients and server settings, and a device's stored INQUIRY pages.
//
// Threads: the handlers run under the global command lock on the command-IPC threads. Page lists are
// changed only here; the execution layer reads them (locate_inqdata_*) while no code 2 or 3 runs on
// the same device.
#pragma once

#include <cstdint>

#include "brevan_mgt_records.h"
#include "vdev.h"

// One stored page: -1 the standard INQUIRY data; data holds len bytes as a host gets them.
struct inqdata_page {
    int page;
    int len;
    brevan_list_head link;  // on the device's inqpages
    uint8_t *data;
};

inqdata_page *locate_inqdata_record(brevan_vDevice *vdev, int page);
uint8_t *locate_inqdata_page(brevan_vDevice *vdev, int page);
void free_all_inqdata(brevan_vDevice *vdev);
// The stored page (-1 standard data) in the form the disk emulation's INQUIRY asks for.
const uint8_t *brevan_stored_inqdata(brevan_vDevice *vdev, int page);
// The four default pages from the add-device record; 0, -22 or -12. The record's text is read with
// its bound.
int initialize_inqdata(brevan_vDevice *vdev, const ioctl_add_vdev *rec);
// "<vdev> [<page> [<hex data>]]": replaces or removes one page, or every page for a device alone.
int brevan_set_inqdata(const char *text);
// Text helpers of brevan_set_inqdata.
bool is_separator(char c);
bool is_terminator(char c);
bool parse_available(const char **p);
int parse_integer(const char **p);
int hexval(char c);

// Entry i of a record's segment list.
ioctl_rdev rdev_entry_at(const void *entries, int i);
// Segments address 32-bit blocks: a reversed entry, or one ending beyond them, cannot be a segment.
bool rdev_entry_fits(const ioctl_rdev &e);
// A segment on the entry's blocks registered with the kernel; null when the entry does not fit or the
// kernel refuses.
brevan_rDevice *new_srdp_of_entry(const ioctl_rdev &e, uint32_t blksize, int is_virtual);

// Code 2 on a record whose length rule has passed (len holds every announced entry).
int brevan_add_vdev(void *buffer, int len);
// Codes 4 and 5.
int brevan_add_clients(void *buffer, int len);
int brevan_remove_clients(void *buffer, int len);
int brevan_set_debug_level(int level);
int brevan_set_snmp_level(int level);
int brevan_process_buffer_size(int size);
int brevan_failover_id_range(const ioctl_failover_id_range *r);
int brevan_is_failover(int state);
// Code 44; the count has been checked against the length.
int brevan_remove_n_resource(void *buffer, int len);
// Devices created so far, less those removed.
extern std::atomic<int> num_active_vdev;
