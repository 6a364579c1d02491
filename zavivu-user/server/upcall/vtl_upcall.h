// The upcall receiver: the thread "upcalld" that fetches the kernel modules' upcall records in batches
// from the upcall device, handles each by type and answers those the kernel waits for.
//
// Threads: the upcall thread never waits for the event thread (segment completions are posted to it),
// except inside the path-error hook and while a detach is carried out there. While the thread runs on
// the module's device, segment completions (types 3 and 18) skip it: the kernel's thread that ended
// the command hands the record over (kbv_install_completion_sink), which is handled as in a batch. Attach, execute, detach
// and reset entries, direct-device and compression completions and kernel timer functions run on the
// upcall thread itself, so the event thread must never wait for the upcall thread. Every other call
// here may be made from any thread.
//
// The entries that other modules own (attachments, SCSI execution, path management) are reached
// through the table below, filled when those modules start. A record whose entry is not installed is
// logged and dropped; a record the kernel waits for is then answered -6.
#pragma once

#include <atomic>
#include <cstdint>

#include "kbv_abi.h"

// The standing batch buffer: 512 KiB of records plus one record header.
inline constexpr uint32_t VTL_UPCALL_BUFFER_SIZE = 512 * 1024 + sizeof(vtl_upcall_args);

// Records handled since start.
extern std::atomic<unsigned int> last_upcall_req;

// Starts the upcall thread through the launcher below. 0, or the creation status ("Failed to spawn
// thread for upcall").
int init_vtl_upcallcall();
// The thread starter of init_vtl_upcallcall. tapecore's start-up (set_layer_hooks in zv_main.cpp) sets
// the emulation's launch_thread before the upcall thread starts, so the thread gets the emulation's
// stack size ("tlestacksize="); unset, CREATE_THRD starts it with the system's default stack.
typedef int (*vtl_upcall_launcher)(void *(*thread_main)(void *), void *arg);
void vtl_upcall_set_launcher(vtl_upcall_launcher launch);
// Sets the shutting-down flag: the thread ends with 0 at its next failed fetch.
void vtl_upcall_shutdown(void *arg);
// Closes the upcall device ("vtl_upcall_shutdown: shutting down").
void upcall_shutdown(void *arg);
// Answers a record that the kernel waits for; a failed answer is logged, never repeated. 0 or -errno.
int putresult(const vtl_upcall_args *record, int result);

// Releases a hosted-backup request's copies made for its upcall (type 12): the data buffer unless the
// command is READ(6) or WRITE(6), whose data stays in kernel memory, then the CDB copy, the sense
// buffer and the record. The one release of that record: the upcall receiver uses it for a request
// it cannot dispatch, the emulation once it has completed one.
struct HOST_BACKUP_UPCALL_STRUCT;
void free_hosted(HOST_BACKUP_UPCALL_STRUCT *rec);

// Completions carried by upcalls get a heap copy of their brevan_command_result, which belongs to the
// completion function from then on: for segment I/O (run on the event thread) the sense bytes sit behind
// the copy in the same allocation; for direct-device I/O (run on the upcall thread) sense_data is an
// allocation of its own, and the copy's buf.buflen of a data-in command is the count of bytes the
// back-end delivered into the buffer (0 when the record carries no data).

// Entries of the modules that own the work. Pointers handed to them point into the batch buffer,
// which the next fetch overwrites: an entry copies what it keeps before it returns.
struct vtl_upcall_entries {
    // 4: the attachment handle or a negative error.
    int (*brevan_open)(uint32_t vdev, void *hConn, int callerID, void *remote_addr, int flags, int host,
                       int channel, int id, int lun, void *detach_callback);
    int (*brevan_release)(int handle);              // 7
    int (*brevan_release_quiet)(int handle);        // 8
    int (*vdev_detach_all)(void *detach_callback);  // 9: attachments released
    // 5: completed later through the control device; body is the record body (its data-out tail, when
    // any, lies behind it: kbv_up_exec_tail).
    int (*vdev_exec_from_kern)(int is_fsio, int attach_handle, uint32_t cmdlen, uint8_t *command,
                               void *psOrigKernBufDescr, brevan_bufferdesc *psKernBufDescr, void *user_post,
                               void *user_param, void *kern_idres, void *body, uint32_t reqnum);
    // 11: items are num_items device or client numbers.
    int (*vdev_reset)(int is_client, uint32_t *items, uint32_t num_items, void *user_post, void *user_param);
    // 19: completes the server's direct result (the user_param of the failed request).
    void (*post_it)(void *idres, int status);
};
// Installs every non-null entry of e (the others stay as they are).
void vtl_upcall_install(const vtl_upcall_entries *e);
// Clears the whole table (tests).
void vtl_upcall_clear_entries();

// Path management hooks, stored under callback_lock. The path-error hook answers 1 (fail the command)
// or 2 (retry); it runs on the upcall thread and may wait for work of the event thread. Without it a
// path error is answered 1 and a notification dropped.
typedef int (*alias_check_fn)(const user_scsi_device *device, const uint8_t *guid, uint8_t host_status,
                              uint8_t target_status, uint8_t driver_status, const uint8_t *sense_data,
                              const uint8_t *cmd, uint32_t cmdlen);
typedef void (*scsi_notify_fn)(uint32_t event, uint32_t acsl, uint32_t new_acsl);
void vtl_upcall_set_alias_check(alias_check_fn hook);
void vtl_upcall_set_scsi_notify(scsi_notify_fn hook);

// S_EXP_JOB_DECOMPRESS_VTAPE, the param of an export job's compressed read: kbv_abi.h.

// The device calls of the upcall thread (bv_open/bv_ioctl/bv_close unless replaced). Tests replace them
// to play a kernel that the stand-in cannot be made to play; null restores the defaults. Set before
// the thread starts.
struct vtl_upcall_dev_ops {
    int (*open)(const char *path, int flags);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    int (*close)(int fd);
};
void vtl_upcall_set_dev_ops(const vtl_upcall_dev_ops *ops);

// Waits (bounded, real time) for the thread to end; true with its exit status once it has.
bool vtl_upcall_wait_end(int real_timeout_ms, int *status);
