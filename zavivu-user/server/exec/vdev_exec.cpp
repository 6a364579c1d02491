/*
 * Carries commands for virtual devices from an initiator to the code that serves them, and their
 * results back. An accepted command gets a pooled record, which the calling thread fills and
 * queues; the event thread then checks it and routes it to the virtual disk code, a registered
 * dispatcher or a physical device. Completions come together in finish_with. A kernel command is
 * then answered through an ioctl and released at once, while an internal one goes to its caller,
 * who releases it through the destructor. Pause waits on the device's count of outstanding
 * commands, and resume queues again what was parked meanwhile.
 */
#include "vdev_exec.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <semaphore>
#include <sys/ioctl.h>
#include <unistd.h>

#include "blockdev.h"
#include "brevan_ioctl.h"
#include "brevan_resv.h"
#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bv_sysroot.h"
#include "bvntrace.h"
#include "memmgr.h"
#include "siodatalist.h"
#include "vdev.h"
#include "vdev_exec_status.h"
#include "vdev_exec_tle.h"
#include "vdev_teardown.h"
#include "vdisk_data.h"
#include "vtl_upcall.h"
#include "zv_util.h"

// Compared with the number of polls brevan_vdev_pause has made; 0 lets it wait without limit.
std::atomic<int> IO_CMD_PAUSE_TIMEOUT_IN_MS{6000};
// Set to 1, it makes brevan_vdev_pause count one command that does not exist, so the wait cannot
// succeed and the timeout path runs.
std::atomic<int> simulate_pause_timeout{0};

namespace {

objectlist *exec_pool, *tle_pool;

// The error record of refused kernel commands: taken on the upcall thread, given back on the event
// thread once the completion has been sent, so a semaphore rather than a mutex.
brevan_direct_result IdresForPostIt;
std::binary_semaphore idres_sem{1};

// Subtracts the member's offset from its address to get back to the enclosing record, so the post
// may sit anywhere in the record.
template <class T, class M>
T *container_of(M *m, M T::*member) {
    return reinterpret_cast<T *>(reinterpret_cast<char *>(m) - reinterpret_cast<size_t>(&(((T *)nullptr)->*member)));
}
brevan_direct_result *of_post(saniiio_user_post *p) { return container_of(p, &brevan_direct_result::post); }

// A record has one post that is reused for each hop, so it can be queued for just one next step at
// a time.
void queue(brevan_direct_result *idres, void (*fn)(saniiio_user_post *)) {
    idres->post.post = fn;
    SANiiiOScheduleUserPost(&idres->post);
}

void vdev_exec_dispatch(saniiio_user_post *p);
void release_post(saniiio_user_post *p);

// ---- release ------------------------------------------------------------------------------------

void release_record(brevan_direct_result *idres) {
    free(idres->alloc_buf);
    idres->alloc_buf = nullptr;
    if (brevan_tle_req *t = idres->tlereq) {
        for (int i = 0; i < t->free_sg_buffers; ++i) free(t->sg_buf[i]);
        free(t->sg_buf);
        free(t->writesg_bufcopy);
        qln_objectlist_free(tle_pool, t);
        std::lock_guard<std::mutex> g(tle_lock);
        --tle_cmdsout;
    }
    if (brevan_command_result *c = idres->cmdres) {
        // A direct device's result is plain heap memory, freed here in two pieces; a block
        // device's result goes back through brevan_release_result. The flag is set in ddev_done.
        if (idres->is_ddev) {
            free(c->sense_data);
            free(c);
        } else {
            brevan_release_result(c);
        }
    }
    if (idres->res.bufdescr.iFreeBufPtr) free(idres->res.bufdescr.bufptr);
    // Read before the record returns to its pool, which may hand it out again at once.
    uint32_t vid = idres->res.vdev_id;
    qln_objectlist_free(exec_pool, idres);
    brevan_vdev_exec_done(vid);   // also finds, and frees, a device removed while this record was out
}

void release_post(saniiio_user_post *p) { release_record(of_post(p)); }

// An internal initiator's release: runs on the event thread whoever calls it.
void vdev_exec_destructor(vdev_result *res) {
    auto *idres = reinterpret_cast<brevan_direct_result *>(res);
    if (is_event_thread())
        release_record(idres);
    else
        queue(idres, release_post);
}

// ---- completion ---------------------------------------------------------------------------------

void complete(brevan_direct_result *idres) {
    if (!idres->iIdresSrc) {
        idres->user_post(&idres->res);
        return;
    }
    brevan_post_it_req r{};
    r.user_post = idres->kern_user_post;
    r.kern_idres = idres->idres_kern;
    r.user_vdevres = idres->res;
    r.user_idres = idres;
    r.param = idres->res.user_param;
    if (ioctl_post_it(&r) < 0) tlog_msg(0, "POST_IT_IOCTL failed");
    release_record(idres);
}

// The sense pointer leads into the record itself and is therefore valid only until the release. A
// length of 0 leaves it null.
void finish_with(brevan_direct_result *idres, uint32_t status, uint32_t sense_len) {
    idres->res.status = status;
    idres->res.sense_data = sense_len ? idres->my_sense : nullptr;
    idres->res.sense_data_length = sense_len;
    complete(idres);
}

void medium_error(brevan_direct_result *idres) {
    if (idres->is_fsio)
        post_fsio(idres, FSIO_MEDIUM);
    else
        post_sense(idres, SK_MEDIUM_ERROR, 0, 0);
}

// The error record's completion, on the event thread.
void error_post(saniiio_user_post *) {
    brevan_post_it_req r{};
    r.user_post = IdresForPostIt.kern_user_post;
    r.kern_idres = IdresForPostIt.idres_kern;
    r.user_vdevres = IdresForPostIt.res;
    r.user_idres = &IdresForPostIt;
    r.param = IdresForPostIt.res.user_param;
    if (ioctl_post_it(&r) < 0) tlog_msg(0, "POST_IT_IOCTL failed to send ENOMEM status");
    idres_sem.release();
}

// Answers a kernel command that got no record of its own. There is one static error record, so a
// second refusal blocks here until error_post has sent the first. Clearing the record must come
// after the acquire, or it would wipe an answer still waiting to be sent.
void refuse_kernel_command(int err, int attach_handle, void *kern_idres, void *user_post, void *user_param) {
    idres_sem.acquire();
    memset(static_cast<void *>(&IdresForPostIt), 0, sizeof IdresForPostIt);
    IdresForPostIt.res.status = uint32_t(err);
    IdresForPostIt.res.attach_handle = attach_handle;
    IdresForPostIt.res.user_param = user_param;
    IdresForPostIt.idres_kern = kern_idres;
    IdresForPostIt.kern_user_post = user_post;
    IdresForPostIt.iIdresSrc = 1;
    IdresForPostIt.post.post = error_post;
    SANiiiOScheduleUserPost(&IdresForPostIt.post);
}

// ---- queueing -----------------------------------------------------------------------------------

// The checks every entry makes; the record taken and counted, or a negative error.
int take_record(int attach_handle, uint32_t cmdlen, brevan_direct_result **out) {
    if (cmdlen > 16) return -22;
    brevan_t *a = get_attachment_from_handle(attach_handle);
    if (!a || a->attach.zombie.load()) return -6;
    brevan_vDevice *v = a->vdev;
    if (!v || v->shutting_down.load()) return -6;
    auto *idres = static_cast<brevan_direct_result *>(qln_objectlist_alloc(exec_pool));
    if (!idres) return -12;
    ++v->exec_cmdsout;
    idres->res.vdev_id = uint32_t(v->vdev);
    idres->res.attach_handle = attach_handle;
    idres->attachp = a;
    idres->user_idres = idres;
    *out = idres;
    return 0;
}

// A negative return means that nothing was queued and user_post will not run; after 0 the outcome
// arrives through user_post. The command, the key and the descriptor are copied, but not the data
// the descriptor points to, which has to stay valid until completion.
int vdev_exec(int is_fsio, int attach_handle, uint32_t cmdlen, const uint8_t *command,
              const brevan_bufferdesc *descr, vdev_user_post_fn user_post, void *user_param, const uint8_t *key,
              uint32_t keylen) {
    brevan_direct_result *idres = nullptr;
    if (int rc = take_record(attach_handle, cmdlen, &idres)) return rc;
    memcpy(idres->res.command, command, cmdlen);
    idres->res.cmdlen = cmdlen;
    if (descr) idres->res.bufdescr = *descr;
    idres->user_post = user_post;
    idres->res.user_param = user_param;
    idres->is_fsio = is_fsio;
    idres->res.destructor = vdev_exec_destructor;
    idres->res.dtor_user = 1;
    if (key && keylen) {
        // A longer key is cut: of 32 bytes the first 16 are kept.
        idres->key_len = keylen > 16 ? 16 : keylen;
        memcpy(idres->key_buf, key, idres->key_len);
    }
    queue(idres, vdev_exec_dispatch);
    return 0;
}

void fail_post(saniiio_user_post *p) { post_it(of_post(p), -12); }

// ---- emulation requests -------------------------------------------------------------------------

void *tle_getsegment(void *param, uint32_t *nbytes) {
    auto *t = static_cast<brevan_tle_req *>(param);
    uint32_t left = t->tle_req.uiDataLen > t->bufofs ? t->tle_req.uiDataLen - t->bufofs : 0;
    if (!t->tle_req.DataPtr || t->tle_req.uiUseSG || !left) {
        *nbytes = 0;
        return nullptr;
    }
    if (*nbytes > left || *nbytes == 0) *nbytes = left;
    void *p = static_cast<uint8_t *>(t->tle_req.DataPtr) + t->bufofs;
    t->bufofs += *nbytes;
    return p;
}
int tle_getpos(void *param) { return int(static_cast<brevan_tle_req *>(param)->bufofs); }
int tle_setpos(void *param, uint32_t pos) {
    auto *t = static_cast<brevan_tle_req *>(param);
    t->bufofs = pos > t->tle_req.uiDataLen ? t->tle_req.uiDataLen : pos;
    return 0;
}
const brevan_buffer_ops tle_bufops = {tle_getsegment, tle_getpos, tle_setpos};

void tle_post(saniiio_user_post *p) {
    brevan_direct_result *idres = of_post(p);
    TLE_REQUEST &rq = idres->tlereq->tle_req;
    // Read after the dispatcher has finished, so a length it changed in the request is the one
    // reported.
    idres->res.actual_length = rq.uiDataLen;
    switch (rq.uiStatus) {
        case 0: return finish_with(idres, 0, 0);
        case VDEV_ST_KEPT: return finish_with(idres, VDEV_ST_KEPT, 0);
        case 2: {
            // The stated length is cut to the size of my_sense. The sense key is in the low four
            // bits of byte 2, so that byte is used only when at least three are present: 0x63
            // there gives key 3 and the status VDEV_ST_CHECK + 3.
            uint32_t n = rq.uiSenseDataLen > sizeof idres->my_sense ? sizeof idres->my_sense : rq.uiSenseDataLen;
            return finish_with(idres, VDEV_ST_CHECK + (n > 2 ? (idres->my_sense[2] & 0x0F) : 0), n);
        }
        // BUSY and RESERVATION CONFLICT reach the host as such (it retries the first), without sense.
        case 8: return finish_with(idres, VDEV_ST_BUSY, 0);
        case 0x18: return finish_with(idres, VDEV_ST_RESV_CONFLICT, 0);
    }
    tlog_msg(0, "tle_post, returning unrecognized status %u, return -EINVAL", rq.uiStatus);
    post_it(idres, -22);
}

// The cast needs tle_req to be the first member of brevan_tle_req. Queueing moves the completion
// to the event thread, whichever thread calls back.
void tle_callback(TLE_REQUEST *ptle) {
    auto *t = reinterpret_cast<brevan_tle_req *>(ptle);
    queue(t->idres, tle_post);
}

void vdev_exec_tle(brevan_direct_result *idres, brevan_vDevice *v) {
    idres->res.bufops = &tle_bufops;
    if (!tle_current_dispatcher()) return post_it(idres, -6);
    if (idres->is_fsio) return post_it(idres, -22);
    auto *t = static_cast<brevan_tle_req *>(qln_objectlist_alloc(tle_pool));
    if (!t) return post_it(idres, -12);
    TLEDispatcher disp;
    {
        // The dispatcher may have been withdrawn since the first check. It is read again and the
        // command counted within one hold of the lock, so that a dispatcher is called only for a
        // command already counted.
        std::lock_guard<std::mutex> g(tle_lock);
        disp = tle_dispatcher;
        if (disp) {
            ++tle_cmdsout;
            idres->tlereq = t;
            t->idres = idres;
        }
    }
    // The request is neither linked to the record nor counted at this point, so it goes straight
    // back to its pool. Once linked, release_record takes care of both.
    if (!disp) {
        qln_objectlist_free(tle_pool, t);
        return post_it(idres, -6);
    }
    idres->res.bufops_param = t;
    const brevan_bufferdesc &bd = idres->res.bufdescr;
    TLE_REQUEST &rq = t->tle_req;
    rq.VID = uint32_t(v->vdev);
    rq.CDB = idres->res.command;
    rq.CDBLen = idres->res.cmdlen;
    rq.isDataOut = bd.is_datain ? 0 : 1;
    rq.CallBackFn = tle_callback;
    rq.uiSenseDataLen = sizeof idres->my_sense;
    rq.pSenseData = idres->my_sense;
    rq.uiBufSrc = bd.bufsrc;
    if (bd.buftype == BV_BUF_FLAT || bd.buftype == BV_BUF_SIOLIST) {
        rq.uiDataLen = bd.buflen;
        rq.uiUseSG = uint32_t(bd.iKernUseSG);
        uint8_t op = idres->res.command[0];
        if (!bd.buflen) {
            rq.isDataOut = 0;
        } else if (op == 0x08 || op == 0x0A) {
            rq.DataPtr = bd.bufptr;
        } else if (bd.buftype == BV_BUF_FLAT) {
            rq.DataPtr = static_cast<uint8_t *>(bd.bufptr) + bd.bufofs;
        } else {
            tlog_msg(0, "prepare_tle_databuf, unknown buffer type %u, return -EINVAL", bd.buftype);
            return post_it(idres, -22);
        }
    } else {
        rq.isDataOut = 0;
    }
    int rc = disp(&rq);
    // A non-zero result means the request was not taken, so the command is completed here. A
    // dispatcher that returns an error must not call CallBackFn as well, or the record would be
    // completed twice.
    if (rc != 0) {
        tlog_msg(0, "vdev_exec_dispatch(%d), TLE dispatcher returns err %d", v->vdev, rc);
        post_it(idres, rc);
    }
}

// ---- routing ------------------------------------------------------------------------------------

bool client_may_write(const brevan_t *a) {
    return a->client && brevan_mode_writes(a->client->attribute) && brevan_mode_writes(a->client->connattrib);
}

// Also runs again from the top for a command that waited out a pause. The attachment and the
// device are therefore looked up anew, since either may have gone after the command was accepted,
// and the two must still belong together.
void vdev_exec_dispatch(saniiio_user_post *p) {
    brevan_direct_result *idres = of_post(p);
    brevan_t *a = get_attachment_from_handle(idres->res.attach_handle);
    if (!a) return post_it(idres, -6);
    brevan_vDevice *v = get_vdev(idres->res.vdev_id);
    if (!v) return post_it(idres, -6);
    if (a->vdev != v) return post_it(idres, -22);
    idres->attachp = a;
    // A parked command stays in exec_cmdsout and is counted in exec_cmdsqueued as well;
    // brevan_vdev_pause waits for the two to become equal. Adding at the tail keeps the order of
    // arrival, and the wake-up lets waiters look at the counts again.
    if (v->exec_paused.load() > 0) {
        idres->exec_next = nullptr;
        if (v->exec_tail)
            static_cast<brevan_direct_result *>(v->exec_tail)->exec_next = idres;
        else
            v->exec_head = idres;
        v->exec_tail = idres;
        ++v->exec_cmdsqueued;
        wq_wake(&v->exec_wait);
        return;
    }
    const uint8_t *cdb = idres->res.command;
    uint8_t op = cdb[0];
    // Tested before the device type is looked at, so it also covers commands that are merely
    // passed through. Sense code 0x27 stands for write protected.
    if (vdev_exec_is_write_cmd(op) && !client_may_write(a)) return post_sense(idres, SK_DATA_PROTECT, 0x27, 0x82);
    if (v->devType == VDEV_TYPE_TLE || v->devType == VDEV_TYPE_DIRECT) {
        if (brevan_reservation_conflict(v, a, cdb)) return post_it(idres, int(VDEV_ST_RESV_CONFLICT));
        // Commands outside the core set leave here, ahead of the unit attention and not-ready
        // tests further down. Core commands fall through and are served by vdisk_exec as for any
        // other type.
        if (!vdisk_is_core_opcode(op)) {
            if (v->devType == VDEV_TYPE_TLE) return vdev_exec_tle(idres, v);
            return vdev_exec_direct(idres, v);
        }
    }
    // A pending unit attention is reported once, in place of running the command, and then
    // cleared. The low byte is the sense code and the next byte its qualifier, so the 0x29 set by
    // reset_vdev becomes 0x29 with 0. INQUIRY (0x12) and PERSISTENT RESERVE OUT (0x5F) run without
    // reporting or clearing it.
    if (a->unit_attention && op != 0x12 && op != 0x5F && op != 0xFF) {
        int ua = a->unit_attention;
        a->unit_attention = 0;
        return post_sense(idres, SK_UNIT_ATTENTION, ua & 0xFF, (ua >> 8) & 0xFF);
    }
    // A virtual disk that has no blocks still answers INQUIRY, so a host can identify it; other
    // commands end as not ready.
    if ((v->devType == VDEV_TYPE_VDISK || v->devType == VDEV_TYPE_OTHER_VDISK) && v->dev.dev.nblk == 0 &&
        op != 0x12)
        return post_sense(idres, SK_NOT_READY, 0x04, 0);
    if (brevan_reservation_conflict(v, a, cdb)) return post_it(idres, int(VDEV_ST_RESV_CONFLICT));
    vdisk_exec(idres, v, a);
}

// ---- block operations ---------------------------------------------------------------------------

void unlock_range(brevan_direct_result *idres) {
    // The flag is set only when a range was granted, which makes this a no-op for direct commands
    // and for a second call.
    if (!idres->umapq_locked) return;
    idres->umapq_locked = 0;
    brevan_umap_unlock(&idres->umapq);
}

void count_command(brevan_direct_result *idres, brevan_t *a, bool failed) {
    const brevan_bufferdesc &bd = idres->res.bufdescr;
    uint32_t n = idres->res.actual_length;
    // Generic because the client and the device are different types with the same counter names. A
    // command without a buffer counts as other, whatever its opcode; update_dev may be null.
    auto add = [&](auto *c) {
        if (!c) return;
        if (bd.buflen && bd.is_datain) {
            c->kbRead += n;
            failed ? ++c->readError : ++c->readCmd;
        } else if (bd.buflen) {
            c->kbWritten += n;
            failed ? ++c->writeError : ++c->writeCmd;
        } else {
            failed ? ++c->otherError : ++c->otherCmd;
        }
    };
    add(a->client);
    add(idres->update_dev);
}

void finish_vdev_exec(brevan_command_result *cres) {
    auto *idres = static_cast<brevan_direct_result *>(cres->user_param);
    unlock_range(idres);
    uint32_t slen = 0;
    uint32_t st = err_from_cmdres(cres, idres->is_fsio, idres->my_sense, &slen);
    // The result is kept, not released: the initiator reads the data through its buffer operations
    // until release_record gives it back.
    idres->cmdres = cres;
    idres->res.bufops = cres->bufops;
    idres->res.bufops_param = cres;
    brevan_t *a = get_attachment_from_handle(idres->res.attach_handle);
    if (!a) {
        // The host still waits for an answer and removal for exec_cmdsout: complete, uncounted.
        tlog_msg(0, "finish_vdev_exec, attach handle %d is gone. Return", idres->res.attach_handle);
        return post_it(idres, -6);
    }
    count_command(idres, a, st != 0);
    finish_with(idres, st, slen);
}

void ddev_post(saniiio_user_post *p) {
    brevan_direct_result *idres = of_post(p);
    // A data-in command reports what the back-end transferred (its residual is the host's to see);
    // for data-out the kernel gives no length, so the whole buffer counts as sent.
    const brevan_bufferdesc &bd = idres->res.bufdescr;
    if (bd.buflen && bd.is_datain) idres->res.actual_length = std::min(idres->cmdres->buf.buflen, bd.buflen);
    finish_vdev_exec(idres->cmdres);
}

// Direct-device completions arrive on the upcall thread.
void ddev_done(brevan_command_result *cres) {
    auto *idres = static_cast<brevan_direct_result *>(cres->user_param);
    idres->cmdres = cres;
    idres->is_ddev = 1;
    queue(idres, ddev_post);
}

// Ends the read that continue_vdev_io starts for op 60: the blocks go through MD5 and the
// initiator receives the 16-byte digest in place of the data. The result is released here on each
// path and not stored in the record, since release_record would otherwise release it a second
// time.
void finish_brevan_digest(brevan_command_result *cres) {
    auto *idres = static_cast<brevan_direct_result *>(cres->user_param);
    unlock_range(idres);
    idres->res.actual_length = 0;
    uint32_t need = idres->nblk * (get_vdev(idres->res.vdev_id) ? get_vdev(idres->res.vdev_id)->dev.dev.blksize : 0);
    if (cres->status != 0) {
        uint32_t slen = 0;
        uint32_t st = err_from_cmdres(cres, idres->is_fsio, idres->my_sense, &slen);
        brevan_release_result(cres);
        // The sense bytes were written to my_sense before the result was released, so they can
        // still be sent. Without any, the failure is reported as a plain medium error.
        if (slen) return finish_with(idres, st, slen);
        return medium_error(idres);
    }
    md5_state md;
    brevan_md5(&md, nullptr, 0);
    uint32_t seen = 0;
    if (cres->bufops) {
        if (cres->bufops->setpos) cres->bufops->setpos(cres, 0);
        while (seen < need) {
            uint32_t n = need - seen;
            void *p = cres->bufops->getsegment(cres, &n);
            if (!p || !n) break;
            // A segment may be longer than what is still needed: with 8192 bytes needed and 6144
            // seen, a 4096-byte segment adds just 2048 to the digest.
            if (n > need - seen) n = need - seen;
            brevan_md5(&md, p, n);
            seen += n;
        }
    }
    brevan_release_result(cres);
    // A digest over part of the range would look valid to the initiator, so a short read ends in a
    // medium error.
    if (seen < need) {
        tlog_msg(0, "finish_brevan_digest, vdev %u: %u of %u bytes seen", idres->res.vdev_id, seen, need);
        return medium_error(idres);
    }
    uint8_t digest[16];
    brevan_md5(&md, digest, 0);
    if (idres->res.bufdescr.buflen) brevan_idres_copy(idres, digest, 16, 0);
    idres->res.actual_length = 16;
    finish_with(idres, 0, 0);
}

// Runs when the range lock is granted, which may be well after the request was made, so the
// attachment and the block device are tested here and not by the caller. The locked flag is set
// first, because the failure path at the end relies on it to give the range back.
void continue_vdev_io(umap_queue *q) {
    auto *idres = static_cast<brevan_direct_result *>(q->param);
    idres->umapq_locked = 1;
    brevan_vDevice *v = q->svdp;
    bool ok = get_attachment_from_handle(idres->res.attach_handle) && v->entry_dev;
    if (ok && idres->op == BV_OP_WRITE_THROUGH) {
        // -22 without any map area lets the write go on unmarked; an area not yet built, or a failed
        // map, refuses it.
        if (q->err == -22)
            ok = v->rep_umap == nullptr;
        else
            ok = q->err == 0;
    }
    // Stays -1 when one of the tests refused, so a refusal and an operation that could not start
    // share the path below: unlock, then medium error.
    int rc = -1;
    if (ok && idres->op == 60) {
        brevan_bufferdesc none{};
        // The descriptor carries a length but no memory, 4096 for 8 blocks of 512; the data stays
        // with the result, where finish_brevan_digest walks it.
        none.buflen = idres->nblk * v->dev.dev.blksize;
        rc = READ_BLOCKDEV(v->entry_dev, idres->startblk, idres->nblk, &none, finish_brevan_digest, idres);
    } else if (ok) {
        // Verify and sync move no data to or from the initiator, so they go down without a
        // descriptor.
        bool nobuf = idres->op == BV_OP_VERIFY || idres->op == BV_OP_SYNC;
        rc = v->entry_dev->user_io_func(v->entry_dev, idres->op, idres->startblk, idres->nblk,
                                        nobuf ? nullptr : &idres->res.bufdescr, finish_vdev_exec, idres);
    }
    if (rc != 0) {
        tlog_msg(1, "continue_vdev_io, vdev %d op %d could not start (%d)", v->vdev, idres->op, rc);
        unlock_range(idres);
        medium_error(idres);
    }
}

// The private buffer walker (a type-0 command given data here).
void *vdevexec_getsegment(void *param, uint32_t *nbytes) {
    auto *idres = static_cast<brevan_direct_result *>(param);
    uint32_t left = idres->alloc_len - idres->alloc_offset;
    if (!left) {
        *nbytes = 0;
        return nullptr;
    }
    // A request for 0 bytes gets all that is left, the same convention as in tle_getsegment.
    if (*nbytes == 0 || *nbytes > left) *nbytes = left;
    void *p = idres->alloc_buf + idres->alloc_offset;
    idres->alloc_offset += *nbytes;
    return p;
}
int vdevexec_getpos(void *param) { return int(static_cast<brevan_direct_result *>(param)->alloc_offset); }
int vdevexec_setpos(void *param, uint32_t pos) {
    auto *idres = static_cast<brevan_direct_result *>(param);
    idres->alloc_offset = pos > idres->alloc_len ? idres->alloc_len : pos;
    return 0;
}
const brevan_buffer_ops vdevexec_bufops = {vdevexec_getsegment, vdevexec_getpos, vdevexec_setpos};

// ---- pause, resume, reset -----------------------------------------------------------------------

struct resume_step {
    saniiio_user_post post;
    brevan_vDevice *v;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
};

void vdev_resume_dispatch(saniiio_user_post *p) {
    auto *s = reinterpret_cast<resume_step *>(p);
    brevan_vDevice *v = s->v;
    // Pauses taken through brevan_vdev_pause nest: with two in force, the first resume only lowers
    // the count to 1, and the parked commands move at the second.
    if (--v->exec_paused == 0) {
        int n = 0;
        while (auto *idres = static_cast<brevan_direct_result *>(v->exec_head)) {
            v->exec_head = idres->exec_next;
            if (!v->exec_head) v->exec_tail = nullptr;
            idres->exec_next = nullptr;
            --v->exec_cmdsqueued;
            // Taken from the head, so the order of arrival is kept. Each command goes through the
            // whole dispatch again and is parked once more if a new pause has begun by then.
            queue(idres, vdev_exec_dispatch);
            ++n;
        }
        tlog_msg(1, "vdev_resume_dispatch, resumed %d commands", n);
    }
    std::lock_guard<std::mutex> g(s->mu);
    s->done = true;
    // Notifying with the mutex held keeps the waiter from returning, and thereby destroying the
    // step, while its condition variable is still in use.
    s->cv.notify_all();
}

// Allocated with room for the item list behind it; items[1] marks where the list begins. The post
// comes first for the cast in vdev_reset_dispatch, and the kernel's two pointers are carried along
// just to be returned.
struct reset_step {
    saniiio_user_post post;
    int is_client;
    void *user_post, *user_param;
    uint32_t num_items;
    uint32_t items[1];
};

// An empty list selects each device. Otherwise the items are device numbers or, with is_client
// set, client numbers that are looked up in the device at hand, so one client can select several
// devices. A client marked dead selects none.
bool reset_selects(const reset_step *s, brevan_vDevice *v) {
    if (!s->num_items) return true;
    for (uint32_t i = 0; i < s->num_items; ++i) {
        if (!s->is_client) {
            if (uint32_t(v->vdev) == s->items[i]) return true;
            continue;
        }
        brevan_client *c = get_client(v, int(s->items[i]));
        if (c && !c->dead_client.load()) return true;
    }
    return false;
}

void vdev_reset_dispatch(saniiio_user_post *p) {
    auto *s = reinterpret_cast<reset_step *>(p);
    for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(uint32_t(v->vdev)))
        if (reset_selects(s, v)) reset_vdev(v);
    // The kernel gets a single answer after the last device, also when the list matched nothing.
    brevan_vdev_reset_done_req r{};
    r.user_post = s->user_post;
    r.res.command[0] = 0xFF;
    r.res.attach_handle = -1;
    r.res.user_param = s->user_param;
    if (int rc = ioctl_vdev_reset_done(&r); rc < 0) tlog_msg(0, "VDEV RESET failed. err=%s", strerror(-rc));
    free(s);
}

// Entries of the upcall receiver that run on its thread.
int exec_from_kern_entry(int is_fsio, int h, uint32_t cmdlen, uint8_t *cmd, void *orig, brevan_bufferdesc *kd,
                         void *up, void *uparam, void *kidres, void *body, uint32_t reqnum) {
    return brevan_vdev_exec_from_kern(is_fsio, h, cmdlen, cmd, orig, kd, up, uparam, kidres, body, reqnum);
}
void ddev_error_post(saniiio_user_post *p) {
    brevan_direct_result *idres = of_post(p);
    post_it(idres, int(idres->res.status));
}
void ddev_error_entry(void *param, int status) {
    auto *idres = static_cast<brevan_direct_result *>(param);
    if (!idres) return;
    // The status is kept in the record while the post is queued, because the handler receives
    // nothing but the post.
    idres->res.status = uint32_t(status);
    queue(idres, ddev_error_post);
}

}  // namespace

// ---- entry points -------------------------------------------------------------------------------

int brevan_vdevexec_startup() {
    // Drops the pools of an earlier start, so a repeated call begins afresh.
    brevan_vdevexec_shutdown();
    exec_pool = qln_create_objectlist("vdevexec_req", int(sizeof(brevan_direct_result)), VDEVEXEC_POOL_MIN,
                                      QLN_NO_LIMIT);
    tle_pool = qln_create_objectlist("tle_req", int(sizeof(brevan_tle_req)), VDEVEXEC_POOL_MIN, QLN_NO_LIMIT);
    if (!exec_pool || !tle_pool) {
        brevan_vdevexec_shutdown();
        return -12;
    }
    vtl_upcall_entries e{};
    e.vdev_exec_from_kern = exec_from_kern_entry;
    e.vdev_reset = brevan_vdev_reset;
    e.post_it = ddev_error_entry;
    // Installed last, since a kernel command may arrive once the entries are known and take_record
    // needs its pool by then.
    vtl_upcall_install(&e);
    return 0;
}

void brevan_vdevexec_shutdown() {
    if (exec_pool) qln_destroy_objectlist(exec_pool);
    if (tle_pool) qln_destroy_objectlist(tle_pool);
    exec_pool = tle_pool = nullptr;
}

int brevan_vdev_scsiexec(int h, uint32_t cmdlen, const uint8_t *cmd, const brevan_bufferdesc *descr,
                         vdev_user_post_fn user_post, void *user_param) {
    return vdev_exec(0, h, cmdlen, cmd, descr, user_post, user_param, nullptr, 0);
}
int brevan_vdev_fsioexec(int h, uint32_t cmdlen, const uint8_t *cmd, const brevan_bufferdesc *descr,
                         vdev_user_post_fn user_post, void *user_param) {
    return vdev_exec(1, h, cmdlen, cmd, descr, user_post, user_param, nullptr, 0);
}
int brevan_vdev_scsiexec_key(int h, uint32_t cmdlen, const uint8_t *cmd, const brevan_bufferdesc *descr,
                             vdev_user_post_fn user_post, void *user_param, const uint8_t *key, uint32_t keylen) {
    return vdev_exec(0, h, cmdlen, cmd, descr, user_post, user_param, key, keylen);
}

// Reads and writes of the medium keep their data in the kernel's transfer buffer, without a copy.
static bool medium_data(uint8_t op) {
    switch (op) {
        case 0x08: case 0x0A:   // READ(6), WRITE(6)
        case 0x28: case 0x2A:   // READ(10), WRITE(10)
        case 0x2E:              // WRITE AND VERIFY(10)
        case 0xA8: case 0xAA:   // READ(12), WRITE(12)
        case 0x88: case 0x8A:   // READ(16), WRITE(16)
            return true;
        default:
            return false;
    }
}

// Returns 0 for a refused command too, because the kernel then gets its answer through
// refuse_kernel_command. Unlike an internal command, the record gets no user_post or destructor
// here; complete answers the kernel and releases it.
int brevan_vdev_exec_from_kern(int is_fsio, int attach_handle, uint32_t cmdlen, uint8_t *command, void *,
                               brevan_bufferdesc *kd, void *user_post, void *user_param, void *kern_idres,
                               void *body, uint32_t uiUpcallReqNum) {
    brevan_direct_result *idres = nullptr;
    if (int rc = take_record(attach_handle, cmdlen, &idres)) {
        refuse_kernel_command(rc, attach_handle, kern_idres, user_post, user_param);
        return 0;
    }
    memcpy(idres->res.command, command, cmdlen);
    idres->res.cmdlen = cmdlen;
    idres->is_fsio = is_fsio;
    idres->iIdresSrc = 1;
    idres->idres_kern = kern_idres;
    idres->res.dtor_result = kern_idres;
    idres->kern_user_post = user_post;
    idres->res.user_param = user_param;
    idres->uiUpcallReqNum = uiUpcallReqNum;
    uint8_t op = command[0];
    if (kd && kd->buflen) {
        if (medium_data(op)) {
            idres->res.bufdescr = *kd;
        } else {
            brevan_bufferdesc &bd = idres->res.bufdescr;
            bd.buftype = BV_BUF_FLAT;
            bd.is_user_buf = 1;
            bd.iFreeBufPtr = 1;
            bd.buflen = kd->buflen;
            bd.is_datain = kd->is_datain;
            bd.bufsrc = kd->bufsrc;
            // Zeroed, so that a reply shorter than the buffer does not carry old heap contents to
            // the host. The release frees it because iFreeBufPtr is set.
            bd.bufptr = calloc(1, kd->buflen);
            if (!bd.bufptr) {
                // Both fields are cleared so that the completion neither frees nor counts a buffer
                // that does not exist. The record is already counted, so the failure goes out
                // through it and not through the error record.
                bd.iFreeBufPtr = 0;
                bd.buflen = 0;
                queue(idres, fail_post);
                return 0;
            }
            // Parameter lists travel behind the record body; other data-out stays in the kernel's buffer.
            bool param_list = op == 0x15 || op == 0x55 || op == 0x5F;
            if (!kd->is_datain && param_list && body)
                memcpy(bd.bufptr, kbv_up_exec_tail(static_cast<vtl_upcall_args *>(body) - 1), kd->buflen);
            else if (!kd->is_datain && kd->buftype == BV_BUF_FLAT && kd->bufptr)
                memcpy(bd.bufptr, static_cast<uint8_t *>(kd->bufptr) + kd->bufofs, kd->buflen);
        }
    }
    queue(idres, vdev_exec_dispatch);
    return 0;
}

// Copies between buf and the command's buffer: 0 writes into the command's buffer, 1 reads from
// it. The shorter of the two lengths is moved and the cut is not reported, so a 96-byte reply to a
// host that asked for 36 copies 36 bytes and returns 0.
int brevan_idres_copy(brevan_direct_result *idres, void *buf, uint32_t len, int to_from) {
    if (to_from != 0 && to_from != 1) return -22;
    brevan_bufferdesc &bd = idres->res.bufdescr;
    uint32_t n = len < bd.buflen ? len : bd.buflen;
    auto *mem = static_cast<uint8_t *>(buf);
    switch (bd.buftype) {
        // With no buffer from the initiator, the data is kept in a private copy that it reads
        // through res.bufops. A second call replaces the first copy, and there is nothing to read
        // from, so direction 1 is refused.
        case BV_BUF_NONE: {
            if (to_from != 0) return -22;
            free(idres->alloc_buf);
            // At least one byte is requested, so a null result can only mean that memory ran out.
            idres->alloc_buf = static_cast<uint8_t *>(malloc(len ? len : 1));
            if (!idres->alloc_buf) return -12;
            memcpy(idres->alloc_buf, buf, len);
            idres->alloc_len = len;
            idres->alloc_offset = 0;
            idres->res.bufops = &vdevexec_bufops;
            idres->res.bufops_param = idres;
            return 0;
        }
        case BV_BUF_FLAT: {
            uint8_t *p = static_cast<uint8_t *>(bd.bufptr) + bd.bufofs;
            if (to_from == 0)
                memcpy(p, mem, n);
            else
                memcpy(mem, p, n);
            return 0;
        }
        case BV_BUF_SIOLIST: {
            SIODATAPTR cur;
            SIODATALIST_InitPointer(static_cast<SIODATALIST *>(bd.bufptr), &cur);
            // The cursor is moved past bufofs first; the loop then copies segment by segment,
            // cutting the last one to what is left. A list that ends too early gives -22 with part
            // of the data already copied.
            SIODATALIST_AdvancePointer(&cur, bd.bufofs);
            for (uint32_t done = 0; done < n;) {
                uint32_t seg = 0;
                auto *p = static_cast<uint8_t *>(SIODATALIST_GetPointer(&cur, &seg));
                if (!p || !seg) return -22;
                if (seg > n - done) seg = n - done;
                if (to_from == 0)
                    memcpy(p, mem + done, seg);
                else
                    memcpy(mem + done, p, seg);
                SIODATALIST_AdvancePointer(&cur, seg);
                done += seg;
            }
            return 0;
        }
        case BV_BUF_OPS: {
            auto *ops = static_cast<const brevan_buffer_ops *>(bd.bufptr);
            if (ops->setpos) ops->setpos(bd.param, bd.bufofs);
            for (uint32_t done = 0; done < n;) {
                // Set to the remaining length before each call; getsegment lowers it to what it
                // can supply in one piece.
                uint32_t seg = n - done;
                auto *p = static_cast<uint8_t *>(ops->getsegment(bd.param, &seg));
                if (!p || !seg) return -22;
                if (to_from == 0)
                    memcpy(p, mem + done, seg);
                else
                    memcpy(mem + done, p, seg);
                done += seg;
            }
            return 0;
        }
    }
    return -22;
}

// An error of -5 becomes sense data for a medium error. Other values are sent unchanged as the
// status without sense, so -22 arrives as 0xFFFFFFEA; the dispatch code also passes its positive
// VDEV_ST values this way.
void post_it(brevan_direct_result *idres, int err) {
    if (err == -5) {
        if (idres->is_fsio) return post_fsio(idres, FSIO_MEDIUM);
        return post_sense(idres, SK_MEDIUM_ERROR, 0x3A, 0);
    }
    finish_with(idres, uint32_t(err), 0);
}

// The status repeats the sense key, so an initiator that does not look at the sense data still
// learns the kind of error.
void post_sense(brevan_direct_result *idres, int key, int asc, int ascq) {
    vdisk_build_sense(idres->my_sense, key, asc, ascq);
    finish_with(idres, VDEV_ST_CHECK + uint32_t(key), VDISK_SENSE_LEN);
}

void post_fsio(brevan_direct_result *idres, int code) {
    fsio_build_sense(idres->my_sense, code);
    finish_with(idres, VDEV_ST_FSIO, FSIO_SENSE_LEN);
}

// Has the shape of a callback: param is the command's record, and err is a signed result carried
// in an unsigned argument.
void post_reserve_result(void *param, uint32_t err) {
    auto *idres = static_cast<brevan_direct_result *>(param);
    uint32_t slen = 0;
    uint32_t st = reserve_result_status(int32_t(err), idres->my_sense, &slen);
    finish_with(idres, st, slen);
}

void start_blockdev_operation(brevan_direct_result *idres, brevan_vDevice *v, int op, uint32_t startblk,
                              uint32_t nblk) {
    // Plain writes become write-through here, so the test in continue_vdev_io has to name just one
    // write operation.
    if (op == BV_OP_WRITE) op = BV_OP_WRITE_THROUGH;
    idres->op = op;
    idres->startblk = startblk;
    idres->nblk = nblk;
    umap_queue *q = &idres->umapq;
    q->start_sector = startblk;
    q->num_sectors = nblk;
    q->svdp = v;
    q->post = continue_vdev_io;
    q->param = idres;
    // Only writes to devices with change-map handling are marked. The lock-only path leaves err at
    // 0, which continue_vdev_io accepts for a write.
    if (op == BV_OP_WRITE_THROUGH && v->devType != VDEV_TYPE_OTHER_VDISK)
        brevan_set_umap_and_stillpoint(q);
    else
        brevan_umap_lock_only(q);
}

// After 0 the outcome arrives through completion, with idres as its user_param. After -1 nothing
// was sent and no completion follows, so the caller has to finish the command itself.
int brevan_scsi(brevan_rDevice *srdp, const uint8_t *cmd, uint32_t cmdlen, int timeout, brevan_bufferdesc *bufdescr,
                brevan_post_fn completion, brevan_direct_result *idres) {
    if (cmdlen > 16) return -1;
    brevan_ddev_io_req r{};
    r.srdp = srdp->kern_srdp_ptr;
    memcpy(r.cmd, cmd, cmdlen);
    r.cmdlen = cmdlen;
    r.timeout = timeout;
    void *flat = nullptr;
    if (bufdescr && bufdescr->buflen) {
        r.bufdescr = *bufdescr;
        if (bufdescr->buftype == BV_BUF_SIOLIST) {
            // The kernel takes flat memory; a read's data goes back into the list at completion.
            flat = calloc(1, bufdescr->buflen);
            if (!flat) return -1;
            if (!bufdescr->is_datain) convert_tofrom_buftype_memory(bufdescr, flat, 1);
            r.bufdescr.orig_bufptr = bufdescr->bufptr;
            r.bufdescr.orig_buftype = BV_BUF_SIOLIST;
            r.bufdescr.buftype = BV_BUF_FLAT;
            r.bufdescr.bufptr = flat;
            r.bufdescr.bufofs = 0;
        }
    }
    // Copied after the flat memory was put in place of a list, so both descriptors name the same
    // buffer.
    r.kern_bufdescr = r.bufdescr;
    r.user_post = completion;
    r.user_param = idres;
    if (idres->key_len) {
        memcpy(r.ucKeyBuf, idres->key_buf, idres->key_len);
        r.ucBufLen = idres->key_len;
    }
    if (ioctl_ddev_io(&r) < 0) {
        // The request was not taken, so the flat copy is freed here; without a list the pointer is
        // null and nothing happens.
        free(flat);
        return -1;
    }
    return 0;
}

void vdev_exec_direct(brevan_direct_result *idres, brevan_vDevice *v) {
    brevan_rDevice *seg = v->dev.first;
    if (!seg) return post_it(idres, -6);
    // Makes count_command credit the physical device as well as the client.
    idres->update_dev = &seg->dev;
    idres->res.actual_length = idres->res.bufdescr.buflen;  // data-in: the back-end's count at completion
    // Only the device's first segment is addressed. A failed start has no completion to wait for,
    // so it is answered here as a medium error.
    if (brevan_scsi(seg, idres->res.command, idres->res.cmdlen, 600000,
                    idres->res.bufdescr.buflen ? &idres->res.bufdescr : nullptr, ddev_done, idres) != 0)
        post_it(idres, -5);
}

// Stops new commands and waits until those outstanding are all parked ones. With 5 outstanding and
// 2 parked, 3 must still finish. Commands finish on the event thread, so a caller sleeping here on
// that thread would hold up what it waits for.
int brevan_vdev_pause(brevan_vDevice *v) {
    ++v->exec_paused;
    int phantom = simulate_pause_timeout == 1 ? 1 : 0;
    v->exec_cmdsout += phantom;
    int limit = IO_CMD_PAUSE_TIMEOUT_IN_MS;
    int rc = 0;
    for (int polls = 0; v->exec_cmdsout.load() != v->exec_cmdsqueued.load(); ++polls) {
        if (limit && polls >= limit) {
            run_in_event_context([v] {  // the block devices' counts are the event thread's
                tlog_msg(0, "!!!!!!!!!!!!pause vdev %d TIMEOUT cmdsout %d cmdsq %d dsv_cmds %d", v->vdev,
                         v->exec_cmdsout.load(), v->exec_cmdsqueued.load(), v->dev.dev.cmdsout);
                for (brevan_rDevice *s = v->dev.first; s; s = s->next_rdev)
                    tlog_msg(0, "pause vdev %d segment %s cmdsout %d", v->vdev, s->my_name, s->dev.cmdsout);
            });
            // The pause stays in force after a timeout, so the caller owes a resume in this case
            // too.
            rc = -110;
            break;
        }
        bv_sleep_ms(IO_CMD_PAUSE_POLL_MS);
    }
    v->exec_cmdsout -= phantom;
    return rc;
}

// Returns once the event thread has handled the step, which means that the parked commands are
// queued again, not that they have run. A device that is not paused is left alone.
int brevan_vdev_resume(brevan_vDevice *v) {
    if (v->exec_paused.load() <= 0) return 0;
    resume_step s;
    s.post.post = vdev_resume_dispatch;
    s.v = v;
    SANiiiOScheduleUserPost(&s.post);
    std::unique_lock<std::mutex> lk(s.mu);
    s.cv.wait(lk, [&] { return s.done; });
    return 0;
}

void pause_tle_vdrive(uint32_t vdev) {
    if (brevan_vDevice *v = get_vdev(vdev))
        v->exec_paused = 1;
    else
        tlog_msg(0, "pause_tle_vdrive, vdev %u not found", vdev);
}

void resume_tle_vdrive(uint32_t vdev) {
    if (brevan_vDevice *v = get_vdev(vdev))
        brevan_vdev_resume(v);
    else
        tlog_msg(0, "resume_tle_vdrive, vdev %u not found", vdev);
}

void reset_vdev(brevan_vDevice *v) {
    brevan_reset_reservation(v);
    // Each attachment of the device is marked, including that of whoever asked for the reset, so
    // its next command may end in a unit attention.
    for (brevan_t *a = enumerate_attachment(nullptr); a; a = enumerate_attachment(a))
        if (a->vdev == v) a->unit_attention = 0x29;
}

int brevan_vdev_reset(int is_client, uint32_t *list, uint32_t num_items, void *user_post, void *user_param) {
    if (num_items > 1024) return -22;
    // The list is copied because the reset runs later on the event thread; the caller's own may go
    // after the return. At most 1024 items add 4096 bytes. A negative return means that no answer
    // will be sent to the kernel.
    auto *s = static_cast<reset_step *>(calloc(1, sizeof(reset_step) + num_items * sizeof(uint32_t)));
    if (!s) return -12;
    s->post.post = vdev_reset_dispatch;
    s->is_client = is_client;
    s->user_post = user_post;
    s->user_param = user_param;
    s->num_items = num_items;
    if (num_items) memcpy(s->items, list, num_items * sizeof(uint32_t));
    SANiiiOScheduleUserPost(&s->post);
    return 0;
}

// Returns the bare record and lowers the device's count. Buffers, results and dispatcher requests
// are not released here, so the record must hold none.
void free_idres(brevan_vDevice *v, brevan_direct_result *idres) {
    qln_objectlist_free(exec_pool, idres);
    if (v) brevan_vdev_exec_done(uint32_t(v->vdev));
}

int brevan_free_buffer(void *kern_siolist) {
    int fd = open(bv_path(KBV_CTL_DEVICE).c_str(), O_RDWR);
    if (fd < 0) return -1;
    void *rec = kern_siolist;
    // The ioctl takes the address of a variable that holds the kernel's pointer, hence the local
    // copy.
    int rc = ioctl(fd, FREE_SIOLIST_CMD, &rec);
    close(fd);
    return rc < 0 ? -1 : 0;
}

// Fills a buffer with a test pattern or, with check set, tests one; it needs at least 8 bytes.
// Byte 3 is the seed, the bytes from 4 on count up from it, and the last four hold a big-endian
// sum. With len 12 and seed 5, bytes 4 to 7 are 5, 6, 7 and 8, and the sum runs 5, 161, 4998,
// 154946.
int brevan_idres_verify(uint8_t *buf, uint32_t len, int check) {
    if (len < 8) return -1;
    // Filling takes the low byte of the clock so that patterns differ between buffers; checking
    // reads back the seed that was stored.
    uint8_t seed = check ? buf[3] : uint8_t(bv_mono_us());
    if (check && (buf[0] != 0xFA || buf[1] || buf[2])) return -1;
    uint32_t run = 0;
    for (uint32_t i = 4; i < len - 4; ++i) {
        uint8_t want = uint8_t(seed + (i - 4));
        if (check && buf[i] != want) return -1;
        if (!check) buf[i] = want;
        run = run * 31 + want;
    }
    if (!check) {
        buf[0] = 0xFA, buf[1] = buf[2] = 0, buf[3] = seed;
        store_be32(buf + len - 4, run);
        return 0;
    }
    return load_be32(buf + len - 4) == run ? 0 : -1;
}
