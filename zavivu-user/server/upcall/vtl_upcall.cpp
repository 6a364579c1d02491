// The upcall thread: fetch, walk the batch, handle each record by type, answer.
#include "vtl_upcall.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "evtmgr.h"
#include "kbv_node.h"
#include "qlnlog.h"
#include "timer_wheel.h"
#include "tle_request.h"
#include "zv_buftype.h"
#include "zv_thread.h"

// Counts the records passed to a handler, raised just before the handler runs. It is atomic
// because the batch loop and rdev_sink both raise it, possibly on different threads.
std::atomic<unsigned int> last_upcall_req{0};
std::mutex tle_lock;
TLEDispatcher tle_dispatcher = nullptr;

TLEDispatcher tle_current_dispatcher() {
    // The pointer is copied under the lock and called after it is released, so a dispatcher may
    // run long without blocking its replacement. A caller may therefore still be inside the old
    // dispatcher just after it was replaced.
    std::lock_guard<std::mutex> g(tle_lock);
    return tle_dispatcher;
}

namespace {

// Set to -1 by vtl_upcall_shutdown and back to 0 by each start. The fetch loop looks at it when a
// fetch fails, not while one is waiting.
std::atomic<int> g_shutting_down{0};
// Descriptor of the open upcall device, or -1. The fetch loop, putresult and upcall_shutdown share
// it, so it is read afresh for each ioctl.
std::atomic<int> g_upfd{-1};

// The entry table; each slot is read once per record.
struct upcall_entries {
    // The slot types are taken from vtl_upcall_entries, so a changed signature there carries over
    // to this table. Each slot is atomic by itself; the table as a whole is not replaced in one
    // step.
    std::atomic<decltype(vtl_upcall_entries::brevan_open)> brevan_open{nullptr};
    std::atomic<decltype(vtl_upcall_entries::brevan_release)> brevan_release{nullptr};
    std::atomic<decltype(vtl_upcall_entries::brevan_release_quiet)> brevan_release_quiet{nullptr};
    std::atomic<decltype(vtl_upcall_entries::vdev_detach_all)> vdev_detach_all{nullptr};
    std::atomic<decltype(vtl_upcall_entries::vdev_exec_from_kern)> vdev_exec_from_kern{nullptr};
    std::atomic<decltype(vtl_upcall_entries::vdev_reset)> vdev_reset{nullptr};
    std::atomic<decltype(vtl_upcall_entries::post_it)> post_it{nullptr};
};
upcall_entries g_entries;

std::mutex callback_lock;
alias_check_fn g_alias_check = nullptr;
scsi_notify_fn g_scsi_notify = nullptr;

int default_open(const char *path, int flags) {
    return bv_open(path, flags);
}
const vtl_upcall_dev_ops kDefaultOps = {default_open, bv_ioctl, bv_close};
// Points at the device calls in use. process_requests also compares it with the address of
// kDefaultOps to decide whether to install the completion sink.
std::atomic<const vtl_upcall_dev_ops *> g_ops{&kDefaultOps};
std::atomic<vtl_upcall_launcher> g_launch{CREATE_THRD};

std::mutex g_end_mu;
std::condition_variable g_end_cv;
bool g_ended = false;
int g_status = 0;

// Bytes of [off, off + len) that lie inside an area of area_len bytes.
uint32_t inside(uint32_t off, uint32_t len, size_t area_len) {
    // Testing the offset first keeps area_len - off from wrapping, and off + len is never formed,
    // so large values cannot overflow. In an area of 16 bytes, offset 10 with length 20 gives 6,
    // and offset 16 gives 0.
    if (off >= area_len) return 0;
    return uint32_t(std::min<size_t>(len, area_len - off));
}

// The data area behind a record's fixed part, and how many of the record's bytes it holds.
uint8_t *data_area(vtl_upcall_args *h, size_t fixed, uint32_t size, size_t *area_len) {
    // The data starts at the aligned end of the fixed part. A record that ends at or before that
    // point has an area of 0 bytes, and callers then pass lengths through inside(), which yields
    // 0.
    size_t start = kbv_up_align(fixed);
    *area_len = size > start ? size - start : 0;
    return reinterpret_cast<uint8_t *>(h) + start;
}

bool answered(uint32_t type) {
    // These are the types whose handlers call putresult. A new type that the kernel waits on has
    // to be added here as well, or a record that is too short or has no handler would go
    // unanswered.
    return type == UP_ATTACH || type == UP_DETACH || type == UP_DETACH_QUIET || type == UP_DETACH_ALL ||
           type == UP_PATH_ERROR;
}

// The body of a record of type T, or null (logged, and answered when the kernel waits) when the record
// is too short to hold it.
template <class T>
T *body_of(vtl_upcall_args *h, uint32_t size) {
    // T follows the common header, so both sizes count. On null the caller has nothing left to do
    // but return, since the logging and any answer are done here.
    if (size >= sizeof(vtl_upcall_args) + sizeof(T)) return static_cast<T *>(kbv_up_body(h));
    tlog_msg(0, "upcall type %u of size %u is too short; request ignored", h->type, size);
    if (answered(h->type)) putresult(h, -EINVAL);
    return nullptr;
}

void no_handler(vtl_upcall_args *h) {
    tlog_msg(0, "no handler for upcall type %d", int(h->type));
    if (answered(h->type)) putresult(h, -6);
}

// Data of a completed read into the server's buffer (flat or scatter list); walker buffers are the
// kernel's to fill.
void copy_user_data(brevan_bufferdesc *bd, const uint8_t *src, uint32_t len, uint32_t announced) {
    uint32_t n = 0;
    // With 4096 bytes announced, 3000 inside the record and a buflen of 2048, 2048 bytes are
    // copied and the mismatch is logged.
    if (bd->buftype == BV_BUF_FLAT && bd->bufptr) {
        n = std::min(len, bd->buflen);  // buflen counts the bytes from bufofs on
        memcpy(static_cast<uint8_t *>(bd->bufptr) + bd->bufofs, src, n);
    } else if (bd->buftype == BV_BUF_SIOLIST && bd->bufptr) {
        // Works on a copy of the descriptor, so the shortened length does not change the caller's
        // buflen. The const_cast is needed for the shared signature; direction 0 reads the flat
        // side and writes the list.
        brevan_bufferdesc part = *bd;
        part.buflen = n = std::min(len, bd->buflen);
        convert_tofrom_buftype_memory(&part, const_cast<uint8_t *>(src), 0);
    } else {
        return;
    }
    if (n != announced)
        tlog_msg(0, "upcall data of %u bytes for a buffer of %u bytes (type %u); %u copied", announced,
                 bd->buflen, bd->buftype, n);
}

// --- types 3 and 18: segment I/O, completed on the event thread -------------------------------------

struct upcall_rdev_post {
    // Must stay the first member: the scheduler hands back a pointer to it, and rdev_post_run
    // casts that to the whole structure.
    saniiio_user_post post;
    brevan_post_fn completion;
    brevan_command_result *res;
};

void rdev_post_run(saniiio_user_post *p) {
    auto *rp = reinterpret_cast<upcall_rdev_post *>(p);
    brevan_post_fn fn = rp->completion;
    brevan_command_result *res = rp->res;
    // The function and result are read out first, so the post can be freed before the completion
    // runs. The result block is passed on to the completion and not freed here.
    free(rp);
    fn(res);
}

void handle_rdev(vtl_upcall_args *h, uint32_t size, bool error) {
    if (size < sizeof(kbv_up_rdev_io)) {
        // The structure includes the header, so a size below it also fails the check in body_of,
        // which logs and returns null. Both segment types go unanswered.
        body_of<kbv_up_rdev_io>(h, size);  // logs
        return;
    }
    auto *r = reinterpret_cast<kbv_up_rdev_io *>(h);
    const S_RDEV_IO_CB_DATAHDR &dh = r->dh;
    size_t area_len;
    uint8_t *area = data_area(h, sizeof(kbv_up_rdev_io), size, &area_len);
    if (!r->completion) {
        tlog_msg(0, "upcall %d for req %u carries no completion function; dropped", int(h->type), h->reqnum);
        return;
    }
    // Allocated before the result copy. Without it the completion is still called at the end,
    // directly on the current thread, so a failure here does not lose it.
    auto *post = static_cast<upcall_rdev_post *>(malloc(sizeof(upcall_rdev_post)));
    if (!post)
        tlog_msg(0, error ? "malloc handle_rdev_user_error failed call post directly"
                          : "malloc upcall_rdev_post failed");

    uint32_t sense_len = 0;
    if (!error && dh.bSenseData) {
        // The length is cut to what the record really holds: 96 bytes announced at offset 64 of an
        // 80-byte area leave 16.
        sense_len = inside(dh.uiSenseDataOff, dh.uiSenseDataLen, area_len);
        if (sense_len != dh.uiSenseDataLen)
            tlog_msg(0, "upcall sense of %u bytes at %u lies outside the record; %u kept", dh.uiSenseDataLen,
                     dh.uiSenseDataOff, sense_len);
    }
    // The result and its sense bytes share one block, so a single free of the result releases
    // both. With no usable sense data the block is just the result.
    size_t copy_size = sizeof(brevan_command_result) + sense_len;
    auto *copy = static_cast<brevan_command_result *>(malloc(copy_size));
    if (!copy) {
        if (error)
            tlog_msg(0, "handle_rdev_user_error : malloc failed %d ", int(copy_size));
        else
            tlog_msg(0, "handle_rdev_user_post: malloc failed %d return", int(copy_size));
        free(post);
        return;
    }
    // The completion runs later on the event thread, while the record sits in a buffer that the
    // next fetch overwrites, so the result has to be copied. Its sense pointer and length are
    // cleared and set again only when sense bytes were copied behind it.
    memcpy(copy, &r->cres, sizeof(brevan_command_result));
    copy->sense_data = nullptr;
    copy->sense_data_len = 0;
    // For an error record the data, sense and decompression sections are ignored; the completion
    // gets the copied result alone.
    if (!error) {
        if (dh.bUserBuf && copy->buf.bufsrc != 11)
            copy_user_data(&copy->buf, area + std::min<size_t>(dh.uiUserBufOff, area_len),
                           inside(dh.uiUserBufOff, dh.uiUserBufLen, area_len), dh.uiUserBufLen);
        if (sense_len) {
            copy->sense_data = reinterpret_cast<uint8_t *>(copy + 1);
            memcpy(copy->sense_data, area + dh.uiSenseDataOff, sense_len);
            copy->sense_data_len = sense_len;
        }
        if (dh.bDecompRes) {
            auto *dst = static_cast<S_EXP_JOB_DECOMPRESS_VTAPE *>(copy->buf.param);
            S_EXP_JOB_DECOMPRESS_VTAPE src;
            // The result must be announced at full length and lie wholly inside the area, as a
            // partly filled structure would be of no use. It goes through a local copy because the
            // offset need not be aligned for the type.
            if (!dst || dh.uiDecompResLen < sizeof src ||
                inside(dh.uiDecompResOff, sizeof src, area_len) != sizeof src) {
                tlog_msg(0, "upcall decompression result of %u bytes at %u not usable (param %p); ignored",
                         dh.uiDecompResLen, dh.uiDecompResOff, static_cast<void *>(dst));
            } else {
                memcpy(&src, area + dh.uiDecompResOff, sizeof src);
                tlog_msg(1, "export job. updating decompress params sttruct. param=%p, origparam=%p",
                         static_cast<void *>(dst), r->cres.buf.param);
                tlog_msg(1,
                         "UPCALL startoff=%d uiUnCompSizeB=%d uiBytesToRead=%d tapemode=%d pucLZOptr=%p "
                         "ucUnCompBuff=%p",
                         int(dh.uiDecompResOff), int(src.uiUnCompSizeB), int(src.uiBytesToRead),
                         int(src.ucTapeCompressionMode), src.pucLZOptr, src.ucUnCompBuff);
                *dst = src;
            }
        }
    }
    if (!post) {
        r->completion(copy);
        return;
    }
    // The post and the result copy now belong to the scheduled call, and rdev_post_run frees the
    // post.
    post->post.next = nullptr;
    post->post.post = rdev_post_run;
    post->completion = r->completion;
    post->res = copy;
    SANiiiOScheduleUserPost(&post->post);
}

// --- type 10: direct-device I/O, completed here ----------------------------------------------------

void handle_ddev(vtl_upcall_args *h, uint32_t size) {
    if (size < sizeof(kbv_up_ddev_io)) {
        body_of<kbv_up_ddev_io>(h, size);
        return;
    }
    auto *r = reinterpret_cast<kbv_up_ddev_io *>(h);
    const S_DDIO_CB_DATAHDR &dh = r->dh;
    size_t area_len;
    uint8_t *area = data_area(h, sizeof(kbv_up_ddev_io), size, &area_len);
    if (!r->completion) {
        tlog_msg(0, "upcall %d for req %u carries no completion function; dropped", int(h->type), h->reqnum);
        return;
    }
    auto *copy = static_cast<brevan_command_result *>(malloc(sizeof(brevan_command_result)));
    if (!copy) {
        tlog_msg(0, "handle_ddev : Malloc cres failed size %d", int(sizeof(brevan_command_result)));
        return;
    }
    // Unlike handle_rdev, this path runs the completion before returning. The result is still a
    // block of its own, so it can outlive the fetched record.
    memcpy(copy, &r->cres, sizeof *copy);
    copy->sense_data = nullptr;
    copy->sense_data_len = 0;
    brevan_bufferdesc *bd = &copy->buf;
    uint32_t delivered = 0;
    if (dh.bUserBuf) {
        // Limiting the offset to area_len keeps the pointer within the area even for an offset
        // beyond it, where inside() gives a length of 0.
        const uint8_t *src = area + std::min<size_t>(dh.uiUserBufOff, area_len);
        uint32_t n = inside(dh.uiUserBufOff, dh.uiUserBufLen, area_len);
        // Taken before the descriptor is changed below. With 4096 bytes in the record and a buflen
        // of 1024 this is 1024, and that becomes the reported length of a data-in command.
        delivered = std::min(n, bd->buflen);
        if (bd->orig_buftype == BV_BUF_SIOLIST && bd->buftype != BV_BUF_SIOLIST) {
            // The command ran on a temporary flat buffer: the data goes back into the original list.
            void *flat = bd->bufptr;
            // The flat pointer is saved first because bufptr is overwritten here. The copy goes
            // through the restored list, and its source is the record, so the flat buffer can be
            // freed afterwards without being read.
            bd->bufptr = bd->orig_bufptr;
            bd->buftype = BV_BUF_SIOLIST;
            copy_user_data(bd, src, n, dh.uiUserBufLen);
            free(flat);
        } else {
            copy_user_data(bd, src, n, dh.uiUserBufLen);
        }
    }
    // When the block above has restored the list, buftype is already BV_BUF_SIOLIST and this is
    // skipped, so the flat buffer is freed once.
    if (bd->orig_buftype == BV_BUF_SIOLIST && bd->buftype != BV_BUF_SIOLIST) {
        // No data came back (a failed read, or data going out): the temporary flat buffer goes too.
        free(bd->bufptr);
        bd->bufptr = bd->orig_bufptr;
        bd->buftype = BV_BUF_SIOLIST;
    }
    // A data-in command's descriptor now counts what the back-end delivered (none without a data
    // section); a data-out one stays as sent, the kernel reporting no length for it.
    if (bd->is_datain && bd->buflen) bd->buflen = delivered;
    if (dh.bSenseData) {
        uint32_t n = inside(dh.uiSenseDataOff, dh.uiSenseDataLen, area_len);
        // The sense bytes get their own allocation here, not room behind the result as in
        // handle_rdev. If it fails, the completion still runs, with a null sense pointer and
        // length 0.
        auto *sense = n ? static_cast<uint8_t *>(malloc(n)) : nullptr;
        if (n && !sense) {
            tlog_msg(0, "handle_ddev malloc sense data %d failed, no copy", int(n));
        } else if (sense) {
            memcpy(sense, area + dh.uiSenseDataOff, n);
            copy->sense_data = sense;
            copy->sense_data_len = n;
        }
    }
    if (dh.bCompRes && bd->param1) {
        uint32_t n = inside(dh.uiCompResOff, dh.uiCompResLen, area_len);
        memcpy(bd->param1, area + dh.uiCompResOff, n);
    }
    r->completion(copy);
}

// --- type 12: hosted backup ------------------------------------------------------------------------

bool keeps_kernel_data(uint8_t opcode) {
    // For these two opcodes DataPtr stays as the kernel sent it. handle_hosted must not replace it
    // and free_hosted must not free it, so both ask this one function.
    return opcode == 0x08 || opcode == 0x0A;
}

}  // namespace

void free_hosted(HOST_BACKUP_UPCALL_STRUCT *rec) {
    // Releases the record with the buffers handle_hosted attached to it; null is accepted. The
    // request is a member of the record, so it must not be used afterwards.
    if (!rec) return;
    TLE_REQUEST &q = rec->user_tlereq;
    if (!keeps_kernel_data(rec->command[0])) free(q.DataPtr);
    free(q.CDB);
    free(q.pSenseData);
    free(rec);
}

namespace {

void handle_hosted(vtl_upcall_args *h, uint32_t size) {
    auto *body = body_of<HOST_BACKUP_UPCALL_STRUCT>(h, size);
    if (!body) return;
    size_t tail_len;
    const uint8_t *tail =
        data_area(h, sizeof(vtl_upcall_args) + sizeof(HOST_BACKUP_UPCALL_STRUCT), size, &tail_len);
    auto *rec = static_cast<HOST_BACKUP_UPCALL_STRUCT *>(malloc(sizeof(HOST_BACKUP_UPCALL_STRUCT)));
    uint8_t *cdb = static_cast<uint8_t *>(calloc(1, 16));
    // Either allocation may have failed; free accepts null, so both can be released without
    // telling them apart.
    if (!rec || !cdb) {
        tlog_msg(0, "tle_upcall hosted backup malloc %d failed", int(sizeof(HOST_BACKUP_UPCALL_STRUCT)));
        free(rec);
        free(cdb);
        return;
    }
    // The copy still carries the pointer values of the incoming record. The lines below replace
    // CDB, pSenseData and, where it is not kept, DataPtr before the first path that can reach
    // free_hosted, which would otherwise free pointers this process did not allocate.
    memcpy(rec, body, sizeof *rec);
    TLE_REQUEST &q = rec->user_tlereq;
    // The command is limited to 16 bytes and the rest stays zero from calloc: a 6-byte command
    // leaves 10 zero bytes.
    memcpy(cdb, body->command, std::min<uint32_t>(body->cmdlen, 16));
    q.CDB = cdb;
    q.uiMultipleReadOffset = 0;
    q.pSenseData = nullptr;
    q.uiSenseDataLen = 0;
    uint8_t op = cdb[0];
    if (!keeps_kernel_data(op)) {
        q.DataPtr = nullptr;
        if (q.uiDataLen) {
            // Zeroed memory, so a data-in command starts from a clean buffer and a short data-out
            // tail is padded: 24 bytes wanted with 16 in the record leave 8 zero bytes, and the
            // difference is logged.
            q.DataPtr = calloc(1, q.uiDataLen);
            if (!q.DataPtr) {
                tlog_msg(0, "tle_upcall hosted backup malloc %d failed", int(q.uiDataLen));
                free_hosted(rec);
                return;
            }
            q.uiUseSG = 0;  // our own buffer is flat
            // The listed opcodes take their bytes from the record even when isDataOut is not 1.
            if (q.isDataOut == 1 || op == 0x15 || op == 0x55 || op == 0x5E || op == 0x5F) {
                uint32_t n = inside(0, q.uiDataLen, tail_len);
                memcpy(q.DataPtr, tail, n);
                if (n != q.uiDataLen)
                    tlog_msg(0, "tle_upcall hosted backup: %u of %u data-out bytes in the record", n,
                             q.uiDataLen);
            }
        }
    }
    TLEDispatcher dispatch = tle_current_dispatcher();
    if (!dispatch) {
        tlog_msg(1, "tle_upcall hosted backup: no dispatcher, cmd 0x%02x dropped", op);
        free_hosted(rec);
        return;
    }
    // A missing sense buffer is not fatal. The length stays 0 and the command is still dispatched.
    q.pSenseData = static_cast<uint8_t *>(calloc(1, 256));
    if (q.pSenseData)
        q.uiSenseDataLen = 256;
    else
        tlog_msg(0, "tle_upcall hosted backup malloc sense data failed");
    // A result of 0 means the dispatcher took the request, and the record is left for it to be
    // released later through free_hosted. Any other result leaves the ownership here, so it is
    // freed at once.
    int rc = dispatch(&q);
    if (rc != 0) {
        tlog_msg(0, "tle_upcall hosted backup: dispatcher refused cmd 0x%02x (%d)", op, rc);
        free_hosted(rec);
    }
}

// --- type 13: event record -------------------------------------------------------------------------

void handle_event(vtl_upcall_args *h, uint32_t size) {
    auto *ev = body_of<S_QLN_RECORD_EVENT_TEXT>(h, size);
    if (!ev) return;
    // The text may fill its array without a terminating zero, so its length is bounded by the
    // array size. The eight strings below are bounded the same way.
    std::string text(ev->sSysLogMsg, strnlen(ev->sSysLogMsg, sizeof ev->sSysLogMsg));
    std::string strings[8];
    for (int i = 0; i < 8; ++i) strings[i].assign(ev->pAllStrings[i], strnlen(ev->pAllStrings[i], 1024));
    int n = ev->nStrings;
    // A count of up to 8 is logged at level 1 and recorded. From 9 on it would run past strings
    // and params, so the event is logged at level 0 and dropped.
    int lvl = n >= 9 ? 0 : 1;
    tlog_msg(lvl, "Received Event: evtsourc=%x, type=%d, category=%d, msgid=%d, text='%s', strings=%d",
             ev->lcsEventSource, ev->wcType, int(ev->dwCategory), int(ev->dwEventID), text.c_str(), n);
    if (n >= 9) {
        tlog_msg(0, "Ignorning event %d >= 9", n);
        return;
    }
    const char *params[8];
    for (int i = 0; i < n; ++i) {
        tlog_msg(1, "string %d: '%s'", i, strings[i].c_str());
        // Points into the local strings, which live until the function ends and so outlast the
        // logging call.
        params[i] = strings[i].c_str();
    }
    // Opening, recording and releasing the event log form one sequence, and the lock keeps other
    // holders of it from coming in between.
    QLNLogLock();
    QLNInitEventLog("DIVOZA_ZAZE", int(ev->dwCategory));
    int rc = QLNRecordEventTextArr(nullptr, char(ev->wcType), int(ev->dwCategory), ev->dwEventID,
                                   text.c_str(), n, params);
    QLNReleaseEventLog();
    QLNLogUnlock();
    if (rc < 0) tlog_msg(0, "kernel event %u not recorded (%d)", ev->dwEventID, rc);
}

// --- the rest, by type ------------------------------------------------------------------------------

void handle_record(vtl_upcall_args *h, uint32_t size) {
    switch (h->type) {
        case UP_RDEV_IO_DONE:
            handle_rdev(h, size, false);
            break;
        case UP_RDEV_IO_ERROR:
            handle_rdev(h, size, true);
            break;
        case UP_DDEV_IO_DONE:
            handle_ddev(h, size);
            break;
        case UP_HOSTED_BACKUP:
            handle_hosted(h, size);
            break;
        case UP_EVENT:
            handle_event(h, size);
            break;
        case UP_ATTACH: {
            auto *a = body_of<BREVAN_VDEV_ATTACH_UPCALL_STRUCT>(h, size);
            if (!a) break;
            auto fn = g_entries.brevan_open.load();
            // The slot is loaded once into a local, so clearing the table between the test and the
            // call cannot turn it into a null call. The detach, exec, reset and post_it cases do
            // the same.
            if (!fn) return no_handler(h);
            // The entry's return value is the answer the kernel receives for this request number.
            putresult(h, fn(a->vdev_id, nullptr, a->client_id, nullptr, a->attach_mode, a->host, a->channel,
                            a->id, a->lun, a->detach_callback));
            break;
        }
        case UP_DETACH:
        case UP_DETACH_QUIET: {
            auto *d = body_of<BREVAN_VDEV_DETACH_UPCALL_STRUCT>(h, size);
            if (!d) break;
            auto fn = h->type == UP_DETACH ? g_entries.brevan_release.load()
                                           : g_entries.brevan_release_quiet.load();
            if (!fn) return no_handler(h);
            putresult(h, fn(d->attach_handle));
            break;
        }
        case UP_DETACH_ALL: {
            auto *d = body_of<BREVAN_VDEV_DETACH_ALL_UPCALL_STRUCT>(h, size);
            if (!d) break;
            auto fn = g_entries.vdev_detach_all.load();
            if (!fn) return no_handler(h);
            putresult(h, fn(d->detach_callback));
            break;
        }
        case UP_EXEC: {
            auto *x = body_of<BREVAN_VDEV_EXEC_UPCALL_STRUCT>(h, size);
            if (!x) break;
            auto fn = g_entries.vdev_exec_from_kern.load();
            if (!fn) return no_handler(h);
            // The command and x point into the fetched batch, which a later fetch overwrites, so
            // whatever is needed after the call has to be copied. A failure is only logged, as
            // this type has no answer.
            if (fn(0, x->attach_handle, x->cmdlen, x->command, x->psOrigKernBufDescr, &x->s_KernBufDescr,
                   x->user_post, x->user_param, x->kern_idres, x, h->reqnum) != 0)
                tlog_msg(0, "scsi_exec from FC/ISCSI failed for cmd %d", x->command[0]);
            break;
        }
        case UP_RESET: {
            auto *x = body_of<S_BREVAN_VDEV_RESET>(h, size);
            if (!x) break;
            // Cannot wrap, because body_of has checked that both parts fit. The item array takes
            // up the remainder: 16 bytes hold 4 items, so a count of 5 is refused. Dividing the
            // room avoids the overflow that multiplying the count could cause.
            size_t room = size - sizeof(vtl_upcall_args) - sizeof(S_BREVAN_VDEV_RESET);
            if (x->num_items > room / sizeof(uint32_t)) {
                tlog_msg(0, "upcall reset with %u items in %zu bytes; request ignored", x->num_items, room);
                break;
            }
            auto fn = g_entries.vdev_reset.load();
            if (!fn) return no_handler(h);
            tlog_msg(0, "USER: brevan_vdev_reset: args: is_client=%d num_items=%d userpost=%p userparam=%p",
                     x->is_client, int(x->num_items), x->user_post, x->user_param);
            fn(x->is_client, reinterpret_cast<uint32_t *>(x + 1), x->num_items, x->user_post, x->user_param);
            break;
        }
        case UP_PATH_ERROR: {
            auto *e = body_of<S_ALIAS_CHECK_ERROR>(h, size);
            if (!e) break;
            alias_check_fn hook;
            {
                std::lock_guard<std::mutex> g(callback_lock);
                hook = g_alias_check;
            }
            int rc = KBV_PATH_ERROR_FAIL;  // what the kernel does without path management
            if (hook) {
                rc = hook(&e->device, e->guid, e->host_status, e->target_status, e->driver_status,
                          e->sense_data, e->cmd, e->cmdlen);
                tlog_msg(3, "User alias check returned %d", rc);
            }
            // Sent with or without a hook, since this type is one the kernel waits on.
            putresult(h, rc);
            break;
        }
        case UP_PATH_NOTIFY: {
            auto *n = body_of<S_SCSI_NOTIFY>(h, size);
            if (!n) break;
            scsi_notify_fn hook;
            {
                std::lock_guard<std::mutex> g(callback_lock);
                hook = g_scsi_notify;
            }
            if (hook) hook(n->event, n->acsl, n->new_acsl);
            break;
        }
        case UP_COMPRESS_DONE: {
            auto *c = body_of<S_COMPRESS_TAPE>(h, size);
            if (!c) break;
            // The results must be in the requester's structure before the semaphore is signalled,
            // as the waiter may read them at once. The semaphore pointer is taken from the record,
            // not from the requester's structure. The decompression case follows the same order.
            if (c->CompressDataPtr) memcpy(c->CompressDataPtr, c, sizeof *c);
            if (c->CompressSem) cvsem_signal(static_cast<CONT_VAR_SEM *>(c->CompressSem));
            break;
        }
        case UP_DECOMPRESS_DONE: {
            auto *d = body_of<S_DECOMPRESS_TAPE>(h, size);
            if (!d) break;
            if (d->DecompressDataPtr) memcpy(d->DecompressDataPtr, d, sizeof *d);
            if (d->DecompressSem) cvsem_signal(static_cast<CONT_VAR_SEM *>(d->DecompressSem));
            break;
        }
        case UP_DDEV_IO_ERROR: {
            auto *e = body_of<brevan_ddev_io_req>(h, size);
            if (!e) break;
            auto fn = g_entries.post_it.load();
            if (!fn) return no_handler(h);
            tlog_msg(1, "handle_ddev_user_error, call post_it");
            fn(e->user_param, -1);
            break;
        }
        case UP_TIMER: {
            auto *t = body_of<S_EXPIRED_TIMEOUT>(h, size);
            if (!t) break;
            auto *timer = static_cast<timer_list *>(t->usr_timer);
            // The timer function runs on this thread, so a slow one delays the remaining records
            // of the batch and the next fetch.
            if (timer && timer->function)
                timer->function(timer->data);
            else
                tlog_msg(0, "expired kernel timer %p has no function", t->usr_timer);
            break;
        }
        default:
            tlog_msg(0, "Invalid Upcall type=%d", int(h->type));
            break;
    }
}

// Walks one fetched batch of room bytes.
void handle_batch(uint8_t *buf, uint32_t room) {
    auto *first = reinterpret_cast<vtl_upcall_args *>(buf);
    // The count is taken from the first record and covers the whole batch; the counts in later
    // records are not looked at.
    uint32_t n = first->num_reqs;
    size_t off = 0;
    for (uint32_t i = 0; i < n; ++i) {
        auto *h = reinterpret_cast<vtl_upcall_args *>(buf + off);
        // If no full header fits, size becomes 0 and the next test stops the walk before room -
        // off is computed, so that subtraction cannot wrap.
        uint32_t size = off + sizeof(vtl_upcall_args) <= room ? h->size : 0;
        // A record must hold its header, stay inside what was fetched and keep the next one aligned.
        if (size < sizeof(vtl_upcall_args) || size > room - off || size % 8) {
            tlog_msg(0, "Invalid vtl_upcallargs_t header of size %d received; request ignored", int(size));
            // The next record is found by adding this one's size, so after a bad size the
            // remaining records cannot be located and the batch ends here.
            return;
        }
        last_upcall_req++;
        handle_record(h, size);
        // Records lie back to back: sizes 256 and 512 put the third record at offset 768.
        off += size;
    }
}

// Segment completions straight from the kernel's thread that ended them: handled as their records
// in a batch would be, without the hop through the upcall device and this thread.
void rdev_sink(vtl_upcall_args *h, uint32_t size) {
    last_upcall_req++;
    handle_rdev(h, size, h->type == UP_RDEV_IO_ERROR);
}

int process_requests() {
    auto *standing = static_cast<uint8_t *>(malloc(VTL_UPCALL_BUFFER_SIZE));
    if (!standing) {
        tlog_msg(0, "!!!Failed to alloc memory in vtl_upcall_service");
        return -1;
    }
    char name[64];
    snprintf(name, sizeof name, "/dev/%s", "kbvupcall");
    std::string path = bv_path(name);
    const vtl_upcall_dev_ops *ops = g_ops.load();
    tlog_msg(1, "Enter process_requests, opening %s", path.c_str());
    int fd = ops->open(path.c_str(), O_RDWR);
    if (fd < 0) {
        tlog_msg(0, "Failed to open %s upcall device (%d); abort", path.c_str(), errno);
        free(standing);
        return -1;
    }
    // Stored before the sink is installed and the first fetch is made, because putresult and
    // upcall_shutdown work through this descriptor.
    g_upfd.store(fd);
    // Only over the module's own device: a test playing the kernel gets every record it queues.
    bool sink = ops == &kDefaultOps;
    if (sink) kbv_install_completion_sink(rdev_sink);

    uint8_t *big = nullptr;
    uint32_t big_size = 0;
    bool use_big = false;
    int status = 0;
    for (;;) {
        // A large buffer serves one fetch. Its records are handled by the time the loop comes
        // round with use_big false, so it can be freed here.
        if (!use_big && big) {
            free(big);
            big = nullptr;
        }
        uint8_t *buf = use_big ? big : standing;
        uint32_t room = use_big ? big_size : VTL_UPCALL_BUFFER_SIZE;
        // The first four bytes tell the kernel how much room there is. On EOVERFLOW the same bytes
        // carry back the size it needs, so they must be written again before each fetch.
        memcpy(buf, &room, sizeof room);
        int ret = ops->ioctl(g_upfd.load(), KBV_UPCALL_FETCH, buf);
        if (ret < 0) {
            // Saved at once, since the logging calls below may change errno.
            int err = errno;
            if (err == EOVERFLOW) {
                if (use_big) {
                    tlog_msg(0, "Retry of IOCTL with allocated buffer yielded overflow error!");
                    use_big = false;
                    continue;
                }
                uint32_t need;
                memcpy(&need, buf, sizeof need);
                // If the kernel asks for 200000 bytes, a buffer of that size is allocated and the
                // next round fetches into it. A size too small for a header is treated like a
                // failed allocation, and the loop goes on with the standing buffer.
                big = need >= sizeof(vtl_upcall_args) ? static_cast<uint8_t *>(malloc(need)) : nullptr;
                if (!big) {
                    tlog_msg(0, "Failed to allocate a buffer for IOCTL request");
                    continue;
                }
                big_size = need;
                use_big = true;
                tlog_msg(3, "Retry of IOCTL with allocated buffer %p (size %d)", static_cast<void *>(big),
                         int(need));
                continue;
            }
            use_big = false;
            // Tested before EAGAIN and the device errors, so a requested stop ends the loop with
            // status 0 even when the fetch failed because the descriptor was closed.
            if (g_shutting_down.load()) {
                tlog_msg(1, "vtl_upcalld shutting down gracefully. ret=%d Err=%s", ret, strerror(err));
                break;
            }
            if (err == EAGAIN) continue;
            tlog_msg(0, "IOCTL returned with an error ret=%d. Err=%s", ret, strerror(err));
            if (err == EBADF || err == ESHUTDOWN) {
                // The device was closed or the module is gone: no fetch can succeed again.
                status = -1;
                break;
            }
            continue;
        }
        use_big = false;
        auto *first = reinterpret_cast<vtl_upcall_args *>(buf);
        tlog_msg(3, "Received: req %u, cmdtype %d size %d", first->reqnum, int(first->type),
                 int(first->size));
        // A shutdown record at the head of the batch ends the loop before any record is handled.
        // The device is closed here and the status stays 0.
        if (first->type == UP_SHUTDOWN) {
            tlog_msg(0, "vtl_upcalld shutting down");
            upcall_shutdown(nullptr);
            break;
        }
        if (first->size < sizeof(vtl_upcall_args)) {
            tlog_msg(0, "Invalid vtl_upcallargs_t header of size %d received; request ignored",
                     int(first->size));
            continue;
        }
        handle_batch(buf, room);
    }
    // Removed before the thread ends, so completions are no longer routed to rdev_sink once the
    // loop has stopped.
    if (sink) kbv_install_completion_sink(nullptr);
    free(big);
    free(standing);
    return status;
}

void *upcall_main(void *) {
    init_tlog("upcalld");
    int status = process_requests();
    // The end flag and status are set together under the mutex, so a waiter that sees g_ended also
    // sees the matching status.
    std::lock_guard<std::mutex> g(g_end_mu);
    g_ended = true;
    g_status = status;
    g_end_cv.notify_all();
    return nullptr;
}

}  // namespace

int init_vtl_upcallcall() {
    {
        // Reset before the launch, because the new thread may end before the launcher returns and
        // its result must not be overwritten. If the launch fails, g_ended stays false and
        // vtl_upcall_wait_end runs into its timeout.
        std::lock_guard<std::mutex> g(g_end_mu);
        g_ended = false;
        g_status = 0;
    }
    g_shutting_down.store(0);
    int rc = g_launch.load()(upcall_main, nullptr);
    if (rc != 0) tlog_msg(0, "Failed to spawn thread for upcall");
    return rc;
}

void vtl_upcall_set_launcher(vtl_upcall_launcher launch) {
    g_launch.store(launch ? launch : CREATE_THRD);
}

void vtl_upcall_shutdown(void *) {
    // Sets the flag only and does not close the device. Called before upcall_shutdown, it makes
    // the failing fetch count as an orderly end; without it EBADF would end the loop with status
    // -1.
    g_shutting_down.store(-1);
}

void upcall_shutdown(void *) {
    tlog_msg(0, "vtl_upcall_shutdown: shutting down");
    // The exchange hands the descriptor to one caller, so repeated or concurrent calls close it
    // once. Later fetches and answers use -1 and fail.
    int fd = g_upfd.exchange(-1);
    if (fd >= 0) g_ops.load()->close(fd);
}

int putresult(const vtl_upcall_args *record, int result) {
    // The kernel matches the answer to its request by reqnum, copied from the record. Returns 0,
    // or -errno when the answer could not be sent, for example after upcall_shutdown.
    vtl_upcall_res res{sizeof(vtl_upcall_res), record->reqnum, result};
    int ret = g_ops.load()->ioctl(g_upfd.load(), KBV_UPCALL_ANSWER, &res);
    if (ret >= 0) return 0;
    int err = errno;
    tlog_msg(0, "Error Sending putresult %d ioctl for req %d failed.  iret %d errno %d ", result,
             int(record->reqnum), ret, err);
    return -err;
}

void vtl_upcall_install(const vtl_upcall_entries *e) {
    // Null members leave their slots as they are, so several callers can each install their own
    // part. Slots are emptied through vtl_upcall_clear_entries.
    if (e->brevan_open) g_entries.brevan_open.store(e->brevan_open);
    if (e->brevan_release) g_entries.brevan_release.store(e->brevan_release);
    if (e->brevan_release_quiet) g_entries.brevan_release_quiet.store(e->brevan_release_quiet);
    if (e->vdev_detach_all) g_entries.vdev_detach_all.store(e->vdev_detach_all);
    if (e->vdev_exec_from_kern) g_entries.vdev_exec_from_kern.store(e->vdev_exec_from_kern);
    if (e->vdev_reset) g_entries.vdev_reset.store(e->vdev_reset);
    if (e->post_it) g_entries.post_it.store(e->post_it);
}

void vtl_upcall_clear_entries() {
    g_entries.brevan_open.store(nullptr);
    g_entries.brevan_release.store(nullptr);
    g_entries.brevan_release_quiet.store(nullptr);
    g_entries.vdev_detach_all.store(nullptr);
    g_entries.vdev_exec_from_kern.store(nullptr);
    g_entries.vdev_reset.store(nullptr);
    g_entries.post_it.store(nullptr);
}

void vtl_upcall_set_alias_check(alias_check_fn hook) {
    std::lock_guard<std::mutex> g(callback_lock);
    g_alias_check = hook;
}

void vtl_upcall_set_scsi_notify(scsi_notify_fn hook) {
    std::lock_guard<std::mutex> g(callback_lock);
    g_scsi_notify = hook;
}

void vtl_upcall_set_dev_ops(const vtl_upcall_dev_ops *ops) {
    // The fetch loop keeps the table it read at its start, while putresult and upcall_shutdown
    // read it on each call. It should therefore be set before the thread starts and left alone
    // while it runs.
    g_ops.store(ops ? ops : &kDefaultOps);
}

bool vtl_upcall_wait_end(int real_timeout_ms, int *status) {
    std::unique_lock<std::mutex> lk(g_end_mu);
    // The predicate also covers a thread that ended before this call, so no wake-up is missed. On
    // a timeout status is left unchanged.
    if (!g_end_cv.wait_for(lk, std::chrono::milliseconds(real_timeout_ms), [] { return g_ended; }))
        return false;
    if (status) *status = g_status;
    return true;
}
