// The I/O core's management codes 1 to 99: the code table, the one dispatcher behind every code of
// it (null buffer, unsupported code, the code's length rule, record logging, the handler), the
// record logger and the server-wide values the codes set. Records: brevan_mgt_records.h.
//
// Threads: ioctl_callback runs on the command-IPC threads through the registry, which holds the
// global command lock for every code but 30; handlers therefore run one at a time, except code 30,
// which may run beside them and touches only atomics.
#pragma once

#include <atomic>

struct qln_ioctl_entry {
    int code;  // -1 ends the table
    const char *name;
};
// The 65 codes in registration order, ended by code -1.
extern const qln_ioctl_entry *const qln_ioctl_table;

// Registers (removes) every code of the table with ioctl_callback; the last call's result.
int register_all_ioctl_callback();
int deregister_all_ioctl_callback();

// The registry callback: 0, the handler's status, or -22 from the checks.
int ioctl_callback(int function_code, void *buffer, int buffer_length);
// Writes a record's fields to the trace at level 1 and above; never the shared secret. The record must
// have passed its code's length rule (entries are read as its count announces).
void log_ioctl(int function_code, void *buffer);

// A handler gets the record and its length (already checked).
typedef int (*mgt_handler_fn)(void *buffer, int buffer_length);

// Server-wide values set by the codes.
extern std::atomic<int> qlnbase_debug_level;   // code 1; also the trace level
extern std::atomic<int> buffer_size;           // code 9, stored only
extern std::atomic<int> snmp_level;            // code 18
extern std::atomic<int> xml_loaded;            // code 35
extern std::atomic<int> snapshot_timeout_val;  // code 41, stored only

// Handlers of the change-map, mirror and replication codes and of growing a device, owned by the
// change-map module.
int ioctl_add_mirror_cmd(void *buffer, int len);           // 6
int ioctl_remove_mirror_cmd(void *buffer, int len);        // 7
int ioctl_swap_mirror_cmd(void *buffer, int len);          // 8
int ioctl_resync_mirror_cmd(void *buffer, int len);        // 12
int ioctl_stop_mirror_cmd(void *buffer, int len);          // 13
int ioctl_add_umap_cmd(void *buffer, int len);             // 19
int ioctl_resource_to_replica_cmd(void *buffer, int len);  // 20
int ioctl_replica_to_resource_cmd(void *buffer, int len);  // 21
int ioctl_add_replica_cmd(void *buffer, int len);          // 22
int ioctl_remove_replica_cmd(void *buffer, int len);       // 23
int ioctl_compress_deltas_cmd(void *buffer, int len);      // 24
int ioctl_set_watermark_cmd(void *buffer, int len);        // 25
int ioctl_start_replication_cmd(void *buffer, int len);    // 26
int ioctl_stop_replication_cmd(void *buffer, int len);     // 27
int ioctl_expand_resource_cmd(void *buffer, int len);      // 28
int ioctl_add_mirror_umap_cmd(void *buffer, int len);      // 29
int ioctl_get_dirty_bit_cmd(void *buffer, int len);        // 33
int ioctl_sync_replication_cmd(void *buffer, int len);     // 34
int ioctl_rescan_replica_cmd(void *buffer, int len);       // 38
int ioctl_sync_rep_umap_cmd(void *buffer, int len);        // 39
int ioctl_get_umap_bitcount_cmd(void *buffer, int len);    // 40
int ioctl_query_umap_info_cmd(void *buffer, int len);      // 60
int ioctl_new_primary_umap_cmd(void *buffer, int len);     // 61
int ioctl_mirumap_parameters_cmd(void *buffer, int len);   // 65
int ioctl_set_umap_data_cmd(void *buffer, int len);        // 72
// The answer of a code whose handler is not here: "not supported", -22.
int ioctl_not_supported(int function_code);
