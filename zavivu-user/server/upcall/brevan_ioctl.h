// Requests to the I/O core kernel modules on the control device "/dev/kbvioctl". Every request goes
// through iIoctlfd; the numbers and records are those of kbv_abi.h. A failed request is logged with its
// name ("sending %s failed.....Ret=%d. Err=%s") and answered as -errno (errno kept).
//
// Threads: every call may be made from any thread; the kernel serialises what needs it.
#pragma once

#include <atomic>
#include <cstddef>

#include "kbv_abi.h"

// Descriptor of the control device, -1 while closed.
extern std::atomic<int> iIoctlfd;

// Opens the control device read-write into iIoctlfd and installs the scatter-list cursor calls the
// kernel walks type-2 buffers with. 0, or -1 ("Failed to open %s. Err=%s").
int brevan_ctl_open();
void brevan_ctl_close();

// One known request: its full number, the name it is logged under and its native record size.
// A refusal of an optional request is expected by its caller, which goes on without it (a block the
// module does not compress is written as it is): it is traced at information level.
struct brevan_ctl_request_def {
    unsigned long number;
    const char *name;
    size_t size;
    bool optional = false;
};
// By full number (request 15 exists with two sizes); null for an unknown number.
const brevan_ctl_request_def *brevan_ctl_request_find(unsigned long number);
// Every known request, ended by a zero number.
const brevan_ctl_request_def *brevan_ctl_requests();

// Issues a known request with its record; an unknown number is refused with -EINVAL (logged). The
// request's result (>= 0) or -errno.
int brevan_ctl_request(unsigned long number, void *record);
// A path request whose number carries the record size (KBV_ALIAS_REQ). The result or -errno.
int brevan_ctl_alias_request(unsigned nr, void *record, unsigned long size, const char *name);
// Test surface: sees every path request (its number and record) just before it is issued; null
// removes it. The observer runs on the issuing thread.
typedef void (*brevan_alias_request_observer)(unsigned nr, const void *record, unsigned long size);
void brevan_ctl_observe_alias_requests(brevan_alias_request_observer fn);

// One helper per request.
inline int ioctl_new_srdp(brevan_new_srdp_req *r) {
    return brevan_ctl_request(BREVAN_NEW_SRDP, r);
}
inline int ioctl_combine_srdp(brevan_combine_srdp_req *r) {
    return brevan_ctl_request(BREVAN_COMBINE_SRDP, r);
}
inline int ioctl_remove_srdp(brevan_remove_srdp_req *r) {
    return brevan_ctl_request(BREVAN_REMOVE_SRDP, r);
}
inline int ioctl_build_proc(brevan_proc_req *r) {
    return brevan_ctl_request(BREVAN_BUILD_PROC, r);
}
inline int ioctl_rdev_io(brevan_rdev_io_req *r) {
    return brevan_ctl_request(RDEV_IO, r);
}
inline int ioctl_max_vdev(brevan_max_vdev_req *r) {
    return brevan_ctl_request(MAX_VDEV, r);
}
inline int ioctl_post_it(brevan_post_it_req *r) {
    return brevan_ctl_request(POST_IT_IOCTL, r);
}
inline int ioctl_remove_proc(brevan_proc_req *r) {
    return brevan_ctl_request(BREVAN_REMOVE_PROC, r);
}
inline int ioctl_call_destructor(brevan_command_result *r) {
    return brevan_ctl_request(CALL_DESTRUCTOR, r);
}
inline int ioctl_set_failover(int *state) {
    return brevan_ctl_request(SET_FAILOVER_CMD, state);
}
inline int ioctl_ddev_io(brevan_ddev_io_req *r) {
    return brevan_ctl_request(DIR_DEV_IO_CMD, r);
}
inline int ioctl_get_srdp_acsl(brevan_srdp_acsl_req *r) {
    return brevan_ctl_request(KBV_GET_SRDP_ACSL, r);
}
inline int ioctl_free_siolist(void **list) {
    return brevan_ctl_request(FREE_SIOLIST_CMD, list);
}
inline int ioctl_free_kern_buff(S_CREATE_KERN_BUFF *r) {
    return brevan_ctl_request(KBV_FREE_KERN_BUFF, r);
}
inline int ioctl_compress_tape(S_COMPRESS_TAPE *r) {
    return brevan_ctl_request(KBV_COMPRESS_TAPE, r);
}
inline int ioctl_decompress_tape(S_DECOMPRESS_TAPE *r) {
    return brevan_ctl_request(KBV_DECOMPRESS_TAPE, r);
}
inline int ioctl_get_mirror_ops(int *ops) {
    return brevan_ctl_request(KBV_GET_MIRROR_OPS, ops);
}
inline int ioctl_create_export_job_mem(S_EXPORT_JOB_MEM_CMD *r) {
    return brevan_ctl_request(KBV_CREATE_EXPORT_JOB_MEM, r);
}
inline int ioctl_free_export_job_mem(S_EXPORT_JOB_MEM_CMD *r) {
    return brevan_ctl_request(KBV_FREE_EXPORT_JOB_MEM, r);
}
inline int ioctl_alloc_lzo_work_mem(S_ALLOCATE_LZO_WORK_MEM_CMD *r) {
    return brevan_ctl_request(KBV_ALLOCATE_LZO_WORK_MEM, r);
}
inline int ioctl_free_lzo_work_mem(S_FREE_LZO_WORK_MEM_CMD *r) {
    return brevan_ctl_request(KBV_FREE_LZO_WORK_MEM, r);
}
inline int ioctl_create_import_job_mem(S_IMPORT_JOB_MEM_CMD *r) {
    return brevan_ctl_request(KBV_CREATE_IMPORT_JOB_MEM, r);
}
inline int ioctl_free_import_job_mem(S_IMPORT_JOB_MEM_CMD *r) {
    return brevan_ctl_request(KBV_FREE_IMPORT_JOB_MEM, r);
}
inline int ioctl_vdev_reset_done(brevan_vdev_reset_done_req *r) {
    return brevan_ctl_request(KBV_VDEV_RESET_DONE, r);
}
inline int ioctl_hosted_assign(S_HOSTED_ASSIGN *r) {
    return brevan_ctl_request(KBV_HOSTED_ASSIGN, r);
}
inline int ioctl_hosted_unassign(S_HOSTED_UNASSIGN *r) {
    return brevan_ctl_request(KBV_HOSTED_UNASSIGN, r);
}
struct HOST_BACKUP_UPCALL_STRUCT;
int ioctl_hosted_complete(HOST_BACKUP_UPCALL_STRUCT *r);
inline int ioctl_num_cards(S_WEN_KERN_NUM_CARDS *r) {
    return brevan_ctl_request(KBV_WEN_KERN_NUM_CARDS, r);
}
inline int ioctl_shutdown(int *arg) {
    return brevan_ctl_request(KBV_SHUTDOWN, arg);
}
inline int ioctl_add_timer(brevan_add_timer_req *r) {
    return brevan_ctl_request(BREVAN_INIT_ADD_TIMER, r);
}
inline int ioctl_mod_timer(brevan_mod_timer_req *r) {
    return brevan_ctl_request(BREVAN_MOD_TIMER, r);
}
inline int ioctl_del_timer(brevan_del_timer_req *r) {
    return brevan_ctl_request(BREVAN_DEL_TIMER, r);
}
inline int ioctl_create_extra_read_buffer(S_CREATE_EXTRA_COMPR_READ_BUFFER *r) {
    return brevan_ctl_request(KBV_CREATE_EXTRA_COMPR_READ_BUFFER, r);
}
inline int ioctl_delete_extra_read_buffer(S_DELETE_EXTRA_COMPR_READ_BUFFER *r) {
    return brevan_ctl_request(KBV_DELETE_EXTRA_COMPR_READ_BUFFER, r);
}
inline int ioctl_detach_callback(brevan_detach_callback_req *r) {
    return brevan_ctl_request(KBV_DETACH_CALLBACK, r);
}
inline int ioctl_vdev_info(brevan_vdev_info_req *r) {
    return brevan_ctl_request(VTL_GET_VDEV_INFO, r);
}
inline int ioctl_scsi_info_dump(S_KERN_SCSI_INFO *r) {
    return brevan_ctl_request(KBV_SCSI_INFO_DUMP, r);
}
inline int ioctl_display_kern_srdp(S_DISPLAY_KERN_SRDP_STATE *r) {
    return brevan_ctl_request(KBV_DISPLAY_KERN_SRDP, r);
}
