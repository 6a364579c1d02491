// The control device and the table of its requests.
#include "brevan_ioctl.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "bvntrace.h"
#include "kbv_node.h"
#include "siodatalist.h"
#include "tle_request.h"

// -1 while the device is closed. It is replaced by exchange, so a descriptor taken out is closed
// by the one caller that got it.
std::atomic<int> iIoctlfd{-1};

namespace {

#define REQ(number, name, record) \
    { number, name, sizeof(record) }
// A failure of an optional request is logged at TLOG_INFO instead of TLOG_NOTICE; the caller gets
// the same error either way.
#define REQ_OPTIONAL(number, name, record) \
    { number, name, sizeof(record), true }

// The entry with number 0 ends the table, and brevan_ctl_request_find stops there, so new requests
// go above it. The names serve the log, and the sizes follow the record types.
const brevan_ctl_request_def kRequests[] = {
    REQ(BREVAN_NEW_SRDP, "BREVAN_NEW_SRDP", brevan_new_srdp_req),
    REQ(BREVAN_COMBINE_SRDP, "BREVAN_COMBINE_SRDP", brevan_combine_srdp_req),
    REQ(BREVAN_REMOVE_SRDP, "BREVAN_REMOVE_SRDP", brevan_remove_srdp_req),
    REQ(BREVAN_BUILD_PROC, "BREVAN_BUILD_PROC", brevan_proc_req),
    REQ(RDEV_IO, "RDEV_IO", brevan_rdev_io_req),
    REQ(MAX_VDEV, "MAX_VDEV", brevan_max_vdev_req),
    REQ(POST_IT_IOCTL, "POST_IT_IOCTL", brevan_post_it_req),
    REQ(BREVAN_REMOVE_PROC, "BREVAN_REMOVE_PROC", brevan_proc_req),
    REQ(CALL_DESTRUCTOR, "CALL_DESTRUCTOR", brevan_command_result),
    REQ(SET_FAILOVER_CMD, "SET_FAILOVER_CMD", int),
    REQ(DIR_DEV_IO_CMD, "DIR_DEV_IO_CMD", brevan_ddev_io_req),
    REQ(KBV_GET_SRDP_ACSL, "GET_SRDP_ACSL", brevan_srdp_acsl_req),
    REQ(FREE_SIOLIST_CMD, "FREE_SIOLIST_CMD", void *),
    REQ(KBV_FREE_KERN_BUFF, "FREE_KERN_BUFF", S_CREATE_KERN_BUFF),
    REQ_OPTIONAL(KBV_COMPRESS_TAPE, "COMPRESS_TAPE", S_COMPRESS_TAPE),
    REQ(KBV_DECOMPRESS_TAPE, "DECOMPRESS_TAPE", S_DECOMPRESS_TAPE),
    REQ(KBV_GET_MIRROR_OPS, "GET_MIRROR_OPS", int),
    REQ(KBV_CREATE_EXPORT_JOB_MEM, "CREATE_EXPORT_JOB_MEM", S_EXPORT_JOB_MEM_CMD),
    REQ(KBV_FREE_EXPORT_JOB_MEM, "FREE_EXPORT_JOB_MEM", S_EXPORT_JOB_MEM_CMD),
    REQ(KBV_ALLOCATE_LZO_WORK_MEM, "ALLOCATE_LZO_WORK_MEM", S_ALLOCATE_LZO_WORK_MEM_CMD),
    REQ(KBV_FREE_LZO_WORK_MEM, "FREE_LZO_WORK_MEM", S_FREE_LZO_WORK_MEM_CMD),
    REQ(KBV_CREATE_IMPORT_JOB_MEM, "CREATE_IMPORT_JOB_MEM", S_IMPORT_JOB_MEM_CMD),
    REQ(KBV_FREE_IMPORT_JOB_MEM, "FREE_IMPORT_JOB_MEM", S_IMPORT_JOB_MEM_CMD),
    REQ(KBV_VDEV_RESET_DONE, "VDEV_RESET_DONE", brevan_vdev_reset_done_req),
    REQ(KBV_HOSTED_ASSIGN, "HOSTED_ASSIGN", S_HOSTED_ASSIGN),
    REQ(KBV_HOSTED_UNASSIGN, "HOSTED_UNASSIGN", S_HOSTED_UNASSIGN),
    REQ(KBV_HOSTED_COMPLETE, "HOSTED_COMPLETE", HOST_BACKUP_UPCALL_STRUCT),
    REQ(KBV_WEN_KERN_NUM_CARDS, "WEN_KERN_NUM_CARDS", S_WEN_KERN_NUM_CARDS),
    REQ(KBV_SHUTDOWN, "SHUTDOWN", int),
    REQ(BREVAN_INIT_ADD_TIMER, "BREVAN_INIT_ADD_TIMER", brevan_add_timer_req),
    REQ(BREVAN_MOD_TIMER, "BREVAN_MOD_TIMER", brevan_mod_timer_req),
    REQ(BREVAN_DEL_TIMER, "BREVAN_DEL_TIMER", brevan_del_timer_req),
    REQ(KBV_CREATE_EXTRA_COMPR_READ_BUFFER, "CREATE_EXTRA_COMPR_READ_BUFFER",
        S_CREATE_EXTRA_COMPR_READ_BUFFER),
    REQ(KBV_DELETE_EXTRA_COMPR_READ_BUFFER, "DELETE_EXTRA_COMPR_READ_BUFFER",
        S_DELETE_EXTRA_COMPR_READ_BUFFER),
    REQ(KBV_DETACH_CALLBACK, "DETACH_CALLBACK", brevan_detach_callback_req),
    REQ(VTL_GET_VDEV_INFO, "VTL_GET_VDEV_INFO", brevan_vdev_info_req),
    REQ(KBV_SCSI_INFO_DUMP, "SCSI_INFO_DUMP", S_KERN_SCSI_INFO),
    REQ(KBV_DISPLAY_KERN_SRDP, "DISPLAY_KERN_SRDP", S_DISPLAY_KERN_SRDP_STATE),
    {0, nullptr, 0},
};

#undef REQ
#undef REQ_OPTIONAL

// The kernel walks type-2 buffers with the server's own cursor.
static_assert(sizeof(SIODATAPTR) <= KBV_SIO_CURSOR_BYTES, "cursor room");
// The cursor is plain memory provided by the caller, at least KBV_SIO_CURSOR_BYTES long by the
// assertion above. It must be set up here before sio_get and sio_advance use it.
void sio_init(void *list, void *cursor) {
    SIODATALIST_InitPointer(static_cast<SIODATALIST *>(list), static_cast<SIODATAPTR *>(cursor));
}
void *sio_get(void *cursor, uint32_t *len) {
    return SIODATALIST_GetPointer(static_cast<SIODATAPTR *>(cursor), len);
}
void sio_advance(void *cursor, uint32_t n) {
    SIODATALIST_AdvancePointer(static_cast<SIODATAPTR *>(cursor), n);
}
const kbv_siodatalist_ops kSioOps = {sio_init, sio_get, sio_advance};

// Gives back the ioctl's own result when it is 0 or more, otherwise the negated errno. errno is
// saved before logging, which may change it, and set again for callers that read it.
int issue(unsigned long number, void *record, const char *name, bool optional = false) {
    int r = bv_ioctl(iIoctlfd.load(), number, record);
    if (r >= 0) return r;
    int err = errno;
    tlog_msg(optional ? TLOG_INFO : TLOG_NOTICE, "sending %s failed.....Ret=%d. Err=%s", name, -1, strerror(err));
    errno = err;
    return -err;
}

}  // namespace

// The new descriptor is opened before the old one is given up, so a failed reopen leaves the
// running one in use. On success the old one is closed and the list walkers are installed.
int brevan_ctl_open() {
    int fd = bv_open(KBV_CTL_DEVICE, O_RDWR);
    if (fd < 0) {
        int err = errno;
        tlog_msg(TLOG_ERROR, "Failed to open %s. Err=%s", KBV_CTL_DEVICE, strerror(err));
        errno = err;  // the caller names it to the operator
        return -1;
    }
    int old = iIoctlfd.exchange(fd);
    if (old >= 0) bv_close(old);
    kbv_install_siodatalist_ops(&kSioOps);
    return 0;
}

// The exchange makes a second call do nothing.
void brevan_ctl_close() {
    int fd = iIoctlfd.exchange(-1);
    if (fd >= 0) bv_close(fd);
}

const brevan_ctl_request_def *brevan_ctl_requests() {
    return kRequests;
}

// Number 0 is never found, as it marks the end of the table.
const brevan_ctl_request_def *brevan_ctl_request_find(unsigned long number) {
    for (const brevan_ctl_request_def *d = kRequests; d->number; ++d)
        if (d->number == number) return d;
    return nullptr;
}

// Only numbers in the table reach the device; others fail with -EINVAL before any ioctl. The size
// of record is not checked, so it must be of the type the table names for that number.
int brevan_ctl_request(unsigned long number, void *record) {
    const brevan_ctl_request_def *d = brevan_ctl_request_find(number);
    if (!d) {
        tlog_msg(0, "sending request %#lx failed.....unknown request", number);
        errno = EINVAL;
        return -EINVAL;
    }
    return issue(number, record, d->name, d->optional);
}

namespace {
// Atomic, so the observer can be set or removed while other threads send requests.
std::atomic<brevan_alias_request_observer> g_alias_observer{nullptr};
}

void brevan_ctl_observe_alias_requests(brevan_alias_request_observer fn) {
    g_alias_observer = fn;
}

// These requests bypass the table, since their number is built from nr and the record size. The
// observer sees the record before it is sent, and so also sees requests that then fail.
int brevan_ctl_alias_request(unsigned nr, void *record, unsigned long size, const char *name) {
    // Loaded once, so that an observer removed between the test and the call cannot turn into a
    // call through null.
    if (brevan_alias_request_observer fn = g_alias_observer.load()) fn(nr, record, size);
    return issue(KBV_ALIAS_REQ(nr, size), record, name);
}

int ioctl_hosted_complete(HOST_BACKUP_UPCALL_STRUCT *r) {
    return brevan_ctl_request(KBV_HOSTED_COMPLETE, r);
}
