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

// The change-map layer (umap/) sits above this one: its codes (the change-map, mirror and replication
// codes and growing a device) and device teardown reach it through these hooks, which it sets once at
// start-up (umap_install_hooks, from tapecore's start-up and from tests that run change maps) before
// the codes are registered. Unset, no device has a change-map area: its codes answer "not supported"
// (-22) and the other three do nothing (answering 0).
struct brevan_vDevice;
struct mgt_umap_hooks {
    // The handler of code 6, 7, 8, 12, 13, 19 to 29, 33, 34, 38 to 40, 60, 61, 65 or 72, else null.
    mgt_handler_fn (*code_handler)(int function_code);
    int (*get_umaps)(brevan_vDevice *svdp);                       // code 4 on a device with an area
    int (*save_vdev_umap)(brevan_vDevice *svdp);                  // graceful removal
    void (*cleanup_umap)(brevan_vDevice *svdp, int device_type);  // a device is freed
};
// Null puts the defaults back.
void mgt_set_umap_hooks(const mgt_umap_hooks *hooks);
// The hooks in force.
const mgt_umap_hooks &mgt_umap();

// The answer of a code whose handler is not here: "not supported", -22.
int ioctl_not_supported(int function_code);
