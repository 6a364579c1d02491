// One replication run of a primary device: connect, status, announce, the data blocks (read, optionally
// compressed or thinned by microscan, or validated in a rescan), the stop, role reversal and the finish.
//
// Threads: every change of the run state is made holding the transport's recursive critical section.
// The SAN RPC callback (transport threads) asks for the cipher and the authentication; it and the reply
// parsers otherwise only record what arrived and post the continuation to the event thread; everything that touches the change maps, range locks, block reads,
// events and upcalls runs there. Compression (LZO and the MD5) runs on the delta workers, outside the
// critical section, several blocks of the window at once; a worker then sends its block's write itself.
// Ownership: the run's heap part (rep_run) lives until the run has finished and its connection is gone;
// the connection's tag and every request's tag point into it or into a block, never into the area.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include "blockdev.h"
#include "bvntrace.h"
#include "memmgr.h"
#include "mgt_ioctl.h"
#include "qlnlog.h"
#include "rep_client.h"
#include "rep_delta.h"
#include "rep_server.h"
#include "rep_status.h"
#include "rep_workers.h"
#include "sio_critsec.h"
#include "vdev_teardown.h"
#include "vdev_umap.h"
#include "zv_util.h"

// Drives a run as a chain of posted steps: start_on_event connects, first_request asks for the
// replica's status or sends the map, announce names the amount of data, and refill keeps a window
// of blocks in flight until next_read reaches the end. cmdsout counts what can still call back:
// the connect, a control step, guard timers and blocks. maybe_finish ends the run when that count
// is zero and the work is complete or failed. A failure that ends the run goes through
// rep_choose_message, after which no new block starts. replication_finished reports the result and
// makes the device ready for the next run.
static_assert(sizeof(rep_copy_io) <= REPCOPY_IOP_ITEM_SIZE, "a data block fits its pool item");

// Separate from rep_copy because the area's rep_copy is overwritten by the next run, while the old
// connection's disconnect may still be on its way. Such a late event reaches this record and finds
// copy null.
struct rep_run {
    rep_copy *copy;  // null once the run has finished
    brevan_umap_area *area;
    saniiio_user_post finish_post;
    rep_challenge chal;
    int conn_open;  // a connection exists whose disconnect event is still to come
    int finished;   // the finish is posted or done
    int ending;     // a control step ended the run without a failure
    int stop_sent;  // procedure 18 went out
    int marked_last;  // the last block of a rescan marked its range
    // The control step in flight.
    uint32_t ctl_proc;
    // Says that the guard's share of cmdsout is still open; whoever disarms the guard in time
    // drops that share.
    int ctl_timer_armed;
    int ctl_err;
    int ctl_rpc;
    // Holds on to an unreadable reply as the cause: when the layer ends the same call again with
    // the connection's error, ctl_err is left alone.
    int ctl_parse_failed;
    rep_reply ctl_reply;
};

namespace {

constexpr uint16_t kReplicaPort = 11577;
// With 512-byte sectors a block has up to 65536 / 512 = 128 sectors. Cut into pieces of
// kMicroscanPiece it needs 128 bits, which is exactly the 16 bytes of microscan_map.
constexpr uint32_t kMaxBlockBytes = 65536;
constexpr uint32_t kMicroscanPiece = 512;

// Values of the area's replication_in_progress, where 0 means that no run exists. refill starts
// blocks at kStepData alone, and maybe_finish looks at next_read just in that step.
enum : int {
    kStepConnect = 2,
    kStepGetstat = 3,
    kStepWriteUmap = 4,
    kStepStartrep = 7,
    kStepData = 8,
};

uint32_t blksize_of(const brevan_vDevice *v) {
    return v->dev.dev.blksize ? v->dev.dev.blksize : 512;
}
uint32_t nblk_of(const brevan_vDevice *v) {
    return uint32_t(v->dev.dev.nblk);
}

// The message number doubles as the failure flag, so a run counts as failed from the moment a
// message is chosen, while its blocks may still be out.
bool failed(const rep_copy *c) {
    return c->msg_id != 0;
}

void record_event(int id, char type, const char *text, int vdev, const std::string *p2, const std::string *p3 = nullptr,
                  const std::string *p4 = nullptr) {
    const std::string dev = std::to_string(vdev);
    const char *params[4] = {dev.c_str(), p2 ? p2->c_str() : "", p3 ? p3->c_str() : "", p4 ? p4->c_str() : ""};
    // The count follows the last text given, so a missing one before it goes out as an empty
    // string.
    const int n = p4 ? 4 : p3 ? 3 : p2 ? 2 : 1;
    QLNLogLock();
    QLNInitEventLog("DIVOZA_ZAZE", 0);
    QLNRecordEventTextArr(nullptr, type, 0, uint32_t(id), text, n, params);
    QLNReleaseEventLog();
    QLNLogUnlock();
}

void failure_event(int msg_id, int mode, int vdev, int status) {
    rep_event ev = rep_failure_event(msg_id, mode);
    // An id of 0 means that this message has no event in this mode.
    if (!ev.id) return;
    const std::string st = rep_status_text(status);
    record_event(ev.id, ev.type, ev.text, vdev, &st);
}

// Called at the finish and at the disconnect, which can come in either order; the later of the two
// finds all three conditions met and deletes the run.
void free_run_if_done(rep_run *r) {
    if (!r->finished || r->copy || r->conn_open) return;
    OPENSSL_cleanse(&r->chal, sizeof r->chal);
    delete r;
}

void maybe_finish(rep_copy *c);
void refill(rep_copy *c);

// Drops one reference of a block; the last returns it to the pool and ends its step.
void release_block(rep_copy_io *b) {
    // Read before the block goes back to the pool, since b may not be touched after that.
    rep_run *r = b->run;
    if (--b->refcount > 0) return;
    free(b->data);
    free(b->zdata);
    free(b->digests);
    qln_objectlist_free(repcopy_iop_pool, b);
    // A block counts once in cmdsout however many references it has, so the count drops with the
    // last one.
    if (r->copy) --r->copy->cmdsout;
}

// ---- timers ----

void hangup_connection(unsigned long data);

void timeout_replication(saniiio_user_post *p) {
    // The cast needs post to be the first member of rep_timeout. The casts from a post to
    // rep_copy_io further down need the same of that type.
    auto *to = reinterpret_cast<rep_timeout *>(p);
    SioCritsec cs;
    tlog_msg(0, "timeout_replication, connection %d has timed out, disconnecting", to->hConn);
    // Hanging up does not end the step by itself: the layer ends the connection's calls with an
    // error, and their parsers post the replies that drop the remaining counts. Here just the
    // timer's own share is dropped.
    SANRPCDisconnect(SANRPC_HANDLE(to->hConn), 1);
    if (rep_copy_io *b = to->ioblk) {
        rep_run *r = b->run;
        release_block(b);  // the timer's reference
        if (r->copy) maybe_finish(r->copy);
        return;
    }
    // Without a block the guard is the control step's, which is a member of rep_copy, so its
    // offset leads back to the run's copy.
    rep_copy *c = reinterpret_cast<rep_copy *>(reinterpret_cast<char *>(to) - offsetof(rep_copy, timeout));
    --c->cmdsout;
    maybe_finish(c);
}

void hangup_connection(unsigned long data) {
    tlog_msg(0, "hangup_connection called");
    auto *to = reinterpret_cast<rep_timeout *>(data);
    to->post.post = timeout_replication;
    SANiiiOScheduleUserPost(&to->post);
}

// Arms a guard: true when armed (the caller then counts its reference).
bool arm(rep_timeout *to, int hConn, rep_copy_io *blk) {
    to->hConn = hConn;
    to->ioblk = blk;
    // When the timer cannot be added the request goes out without a guard, and the caller must not
    // count a reference for it.
    return rep_timer_add(&to->timer, hangup_connection, reinterpret_cast<unsigned long>(to)) == 0;
}

// Stops an armed guard: true when its reference is the caller's to drop (cancelled in time); false when
// it fired, and timeout_replication drops it.
bool disarm(rep_timeout *to) {
    return rep_timer_del(&to->timer) != 0;
}

// ---- blocks ----

// A block leaves the run: its slot is free, the next one starts and completion is checked.
void drop_block(rep_copy_io *b) {
    rep_run *r = b->run;
    rep_copy *c = r->copy;
    // The slot is given up before refill looks at the window. refill runs before maybe_finish
    // because it may find nothing more to read and move next_read to the end, which is what
    // maybe_finish has to see; the other way round the last block would leave the run open.
    --c->ioblksout;
    release_block(b);
    refill(c);
    maybe_finish(c);
}

XDRPARSE_RESULT block_parser(PSANRPC_PARSE ps);
void block_reply(saniiio_user_post *p);

// Sends the block's request: 0, or the error (the block then still holds its references).
int issue_request(rep_copy_io *b, const rep_args &a, const void *data, uint32_t len) {
    rep_copy *c = b->run->copy;
    b->reply = rep_reply{};
    b->reply_err = b->rpc_status = 0;
    XDRPUT *x = SANRPCClientBeginXDR(SANRPC_HANDLE(c->hConn));
    // Stays -1003 when the connection gives no stream to write into.
    int rc = -1003;
    if (x) {
        rc = rep_put_args(x, b->proc, &a, data, len);
        if (rc == 0) {
            // block_parser drops the guard's reference when it disarms the timer, so the
            // references have to be counted before the request can be answered.
            if (arm(&b->timeout, c->hConn, b)) ++b->refcount;
            ++b->refcount;  // the request's own, dropped by its reply
            rc = SANRPCClientRequest(SANRPC_HANDLE(c->hConn), b->proc, b, block_parser, nullptr);
            if (rc != 0) {
                // Takes back both counts. A guard that has fired in the meantime keeps its
                // reference, and timeout_replication drops it.
                --b->refcount;
                if (b->timeout.timer.handle && disarm(&b->timeout)) --b->refcount;
            }
        } else {
            SANRPCClientRequest(SANRPC_HANDLE(c->hConn), b->proc, b, nullptr, nullptr);  // gives the stream back
        }
    }
    return rc;
}

// A request that could not be sent: the block is dropped with message 1034 (event thread).
void request_failed(rep_copy_io *b, int rc) {
    tlog_msg(0, "send_ioblk, request %u for sectors %u+%u failed, error %d", b->proc, b->start_sector,
             b->num_sectors, rc);
    // The message is chosen before the block is dropped, because drop_block calls refill, which
    // would start another block for a run not yet marked as failed.
    rep_choose_message(b->run->copy, 1034, rc, 0);
    drop_block(b);
}

// Sends the block's request; on failure the block is dropped with message 1034.
void send_request(rep_copy_io *b, const rep_args &a, const void *data, uint32_t len) {
    if (const int rc = issue_request(b, a, data, len)) request_failed(b, rc);
}

// The block's write, compressed when it was: 0 sent, or the error.
int issue_write(rep_copy_io *b) {
    rep_args a{};
    a.start = b->start_sector;
    a.count = b->num_sectors;
    b->proc = SANREP_WRITE_REPLICA;
    // compressed_len is zero unless compress_block got a smaller result, so it also decides which
    // buffer goes out.
    if (b->compressed_len) {
        a.compressed_len = b->compressed_len;
        return issue_request(b, a, b->zdata, b->compressed_len);
    }
    return issue_request(b, a, b->data, b->data_len);
}

// Handles a failed send itself by dropping the block, so callers must not use b afterwards.
void send_ioblk(rep_copy_io *b, bool microscan) {
    rep_copy *c = b->run->copy;
    rep_args a{};
    a.start = b->start_sector;
    a.count = b->num_sectors;
    if (microscan) {
        b->proc = SANREP_WRITE_MICROSCAN;
        memcpy(a.opaque, b->microscan_map, 16);
        c->microscan_savings += b->num_sectors - b->microscan_bits_set;
        return send_request(b, a, b->data, b->data_len);
    }
    if (const int rc = issue_write(b)) request_failed(b, rc);
}

// Compression happens outside the critical section, on a delta worker.
void compress_block(rep_copy_io *b) {
    b->compressed_len = 0;
    b->zdata = static_cast<uint8_t *>(malloc(b->data_len));
    uint32_t out = b->data_len;
    int rc = b->zdata ? brevan_compress_buffer(b->data, 0, b->data_len, b->zdata, 0, &out) : -12;
    if (rc == 0 && out >= b->data_len) rc = -75;  // not smaller: the block goes as it is
    tlog_msg(2, "compress_deltas: original_len=%u, compressed_len=%u", b->data_len, rc == 0 ? out : 0);
    // Of 65536 bytes, a result of 40000 is kept in zdata. A result of 65536 saves nothing: the
    // buffer is freed and compressed_len stays 0.
    if (rc == 0) {
        b->compressed_len = out;
    } else {
        free(b->zdata);
        b->zdata = nullptr;
    }
}

void microscan_block(rep_copy_io *b) {
    rep_copy *c = b->run->copy;
    // The challenge is parked in expected_response until the reply, when block_reply needs it
    // again to compute the local digest of every piece.
    rep_challenge_next(&b->run->chal, b->expected_response);
    b->microscan_bits_set = 0;
    memset(b->microscan_map, 0, 16);
    b->proc = SANREP_READ_MICROSCAN;
    rep_args a{};
    a.vdev = c->target_vdev;
    a.start = b->start_sector;
    a.count = b->num_sectors;
    a.method = REP_METHOD_MD5;
    memcpy(a.opaque, b->expected_response, 16);
    a.block_size = kMicroscanPiece;
    send_request(b, a, nullptr, 0);
}

void rescan_block(rep_copy_io *b) {
    rep_copy *c = b->run->copy;
    rep_args a{};
    // Each block gets a new challenge. The digest of the local data is computed before sending,
    // and block_reply compares it with the one the replica returns; the data itself is not sent.
    rep_challenge_next(&b->run->chal, a.opaque);
    rep_digest(c->write_keys, a.opaque, b->data, b->data_len, b->expected_response);
    b->proc = SANREP_VALIDATE_SECTORS;
    a.vdev = c->target_vdev;
    a.start = b->start_sector;
    a.count = b->num_sectors;
    a.method = REP_METHOD_MD5;
    send_request(b, a, nullptr, 0);
}

// The global switch is read at every call and can change while a run is going, so callers ask
// again after each wait. microscan_disabled holds for the rest of the run.
bool microscan_on(const rep_copy *c) {
    return replication_microscan.load() == 1 && !c->microscan_disabled;
}

// A block read (and compressed, when it was) goes on as the run's mode asks (critical section held).
void send_read_block(rep_copy_io *b) {
    rep_copy *c = b->run->copy;
    // A failed run sends nothing more, so this test comes first. A block that was compressed
    // before microscan was switched on keeps its zdata, which serves if it falls back to a plain
    // write.
    if (failed(c)) return drop_block(b);
    if (c->replication_mode == REP_MODE_RESCAN) return rescan_block(b);
    if (microscan_on(c)) return microscan_block(b);
    send_ioblk(b, false);
}

void compressed_post(saniiio_user_post *p) {
    auto *b = reinterpret_cast<rep_copy_io *>(p);
    SioCritsec cs;
    send_read_block(b);
}

void unsent_post(saniiio_user_post *p) {
    auto *b = reinterpret_cast<rep_copy_io *>(p);
    SioCritsec cs;
    // reply_err carries the send error from the worker to this post; no reply exists that could
    // have set it.
    request_failed(b, b->reply_err);
}

// On a delta worker: the block is the job's alone until it is sent or posted to the event thread. A
// plain write goes out from here (the transport takes any thread), saving the event thread's turn; what
// else is due (a failed run, a failed send) goes back to the event thread.
void compress_job(saniiio_user_post *p) {
    auto *b = reinterpret_cast<rep_copy_io *>(p);
    compress_block(b);
    {
        SioCritsec cs;
        // The copy cannot be gone here: the block is counted in cmdsout, and maybe_finish does not
        // end a run while that is above zero.
        rep_copy *c = b->run->copy;
        // Set before the send, because block_parser uses the same post for block_reply once the
        // request is out.
        b->post.post = compressed_post;
        if (!failed(c) && c->replication_mode != REP_MODE_RESCAN && !microscan_on(c)) {
            const int rc = issue_write(b);
            // The block now belongs to its reply, so nothing of b may be touched from here on.
            if (rc == 0) return;
            b->reply_err = rc;
            b->post.post = unsent_post;
        }
    }
    SANiiiOScheduleUserPost(&b->post);
}

void read_done(brevan_command_result *res) {
    auto *b = static_cast<rep_copy_io *>(res->user_param);
    const int v = int(res->status);
    // Negative codes pass through and a positive one becomes -5, so a status of 3 is reported as
    // -5 under message 1035.
    const int status = v == 0 ? 0 : v < 0 ? v : -5;
    brevan_release_result(res);
    rep_copy *c;
    bool compress = false;
    {
        SioCritsec cs;
        c = b->run->copy;
        // The range stays locked for the time of the read alone. The unlock has to come before
        // drop_block, since umapq lies inside the block that may be freed there.
        if (b->locked) {
            brevan_umap_unlock(&b->umapq);
            b->locked = 0;
        }
        if (status) {
            rep_choose_message(c, (status == -28 || status == -4) ? 1036 : 1035, status, 0);
            return drop_block(b);
        }
        if (failed(c)) return drop_block(b);
        // Rescan and microscan blocks begin with a challenge and not with data, so compressing
        // them here would be wasted work.
        compress = c->replication_mode != REP_MODE_RESCAN && !microscan_on(c) && c->svdp->compressDeltas;
    }
    if (compress) {
        b->post.post = compress_job;
        // Posted after the section has been left: the worker compresses without it and takes it
        // again in compress_job.
        return rep_workers_post(&b->post);
    }
    SioCritsec cs;
    send_read_block(b);
}

void flat_desc(brevan_bufferdesc *d, void *p, uint32_t len) {
    *d = brevan_bufferdesc{};
    d->buftype = BV_BUF_FLAT;
    d->is_user_buf = 1;
    d->bufptr = p;
    d->buflen = len;
    d->is_datain = 1;
    d->bufsrc = 6;
}

void start_read(rep_copy_io *b) {
    rep_copy *c = b->run->copy;
    flat_desc(&b->desc, b->data, b->data_len);
    int rc = READ_BLOCKDEV(c->svdp->entry_dev, b->start_sector, b->num_sectors, &b->desc, read_done, b);
    // The block is ended here, which counts on read_done not being called for a read that returned
    // a negative value. The range lock is given back for the same reason.
    if (rc < 0) {
        if (b->locked) {
            brevan_umap_unlock(&b->umapq);
            b->locked = 0;
        }
        rep_choose_message(c, (rc == -28 || rc == -4) ? 1036 : 1035, rc, 0);
        drop_block(b);
    }
}

void post_lock_read(umap_queue *q) {
    auto *b = static_cast<rep_copy_io *>(q->param);
    SioCritsec cs;
    rep_copy *c = b->run->copy;
    // From here on the range is held and must be unlocked once on every way out; start_read and
    // read_done go by this flag.
    b->locked = 1;
    // An error of -22 does not stop the read; other errors fail the run with message 1035.
    if (q->err && q->err != -22) {
        tlog_msg(0, "post_lock_read, umap for vdev %d has failed with error %d, aborting replication",
                 c->svdp->vdev, q->err);
        brevan_umap_unlock(q);
        b->locked = 0;
        rep_choose_message(c, 1035, q->err, 0);
        return drop_block(b);
    }
    if (!c->svdp->replicaDev.no_stillpoint) {
        // Without a point-in-time image the blocks could only be read live, which needs the record's consent.
        brevan_umap_unlock(q);
        b->locked = 0;
        rep_choose_message(c, 1036, -28, 0);
        return drop_block(b);
    }
    start_read(b);
}

// The next set chunk of the secondary map from the chunk of `from` on; false when none is left.
bool find_next_read(const rep_umap *m, uint32_t from, uint32_t nblk, uint32_t *start, uint32_t *end) {
    if (!m) return false;
    const int res = int(m->hdr.resolution);
    const uint32_t nbits = umap_bits_for(nblk, res);
    // With 8-sector chunks (res 3), 20 sectors and from at 10, the search begins at bit 1. If that
    // is set the range is 10 to 16, as the part below from is already taken; bit 2 gives 16 to 20,
    // cut at the device's end.
    for (uint32_t bit = from >> res; bit < nbits; ++bit) {
        if (!umap_test_bit(m, bit)) continue;
        *start = std::max(from, bit << res);
        *end = uint32_t(std::min<uint64_t>((uint64_t(bit) + 1) << res, nblk));
        return true;
    }
    return false;
}

// Starts one block; false when nothing more is to be started.
bool replica_next_read(rep_copy *c) {
    // The window: at most replication_cmdsout blocks are out at once, and the setting is read anew
    // for each block.
    if (failed(c) || c->ioblksout >= replication_cmdsout.load()) return false;
    brevan_vDevice *v = c->svdp;
    const uint32_t nblk = nblk_of(v);
    const bool rescan = c->replication_mode == REP_MODE_RESCAN;
    const uint32_t end_of_run = rescan ? c->total_sectors : nblk;
    if (c->next_read >= end_of_run) return false;
    auto *b = repcopy_iop_pool ? static_cast<rep_copy_io *>(qln_objectlist_alloc(repcopy_iop_pool)) : nullptr;
    if (!b) {
        tlog_msg(0, "replica_next_read(%d), failed to allocate ioblk, return -ENOMEM", v->vdev);
        rep_choose_message(c, 1035, -12, 0);
        return false;
    }
    // release_block frees data, zdata and digests whatever became of the block, so these pointers
    // have to start as null.
    memset(static_cast<void *>(b), 0, sizeof *b);
    b->run = c->run;
    uint32_t start = c->next_read, end = end_of_run;
    if (!rescan && !find_next_read(c->svdp->rep_umap->secondary_umap_hires, c->next_read, nblk, &start, &end)) {
        tlog_msg(2, "find_next_read, nothing more to read");
        // Moving next_read to the end is how maybe_finish learns that no data is left.
        c->next_read = nblk;
        qln_objectlist_free(repcopy_iop_pool, b);
        return false;
    }
    const uint32_t bs = blksize_of(v);
    b->start_sector = start;
    // A block takes up to 65536 bytes, which is 128 sectors of 512 or 16 of 4096, and at least one
    // sector when that is larger still. A longer chunk is spread over several blocks, because
    // next_read then stops inside it.
    b->num_sectors = std::min(end - start, std::max<uint32_t>(kMaxBlockBytes / bs, 1));
    b->data_len = b->num_sectors * bs;
    b->data = static_cast<uint8_t *>(malloc(b->data_len));
    if (!b->data) {
        qln_objectlist_free(repcopy_iop_pool, b);
        tlog_msg(0, "replica_next_read(%d), failed to allocate ioblk, return -ENOMEM", v->vdev);
        rep_choose_message(c, 1035, -12, 0);
        return false;
    }
    // Moves on before the read has even started, so the next call takes the following sectors
    // while this block is in flight.
    c->next_read = start + b->num_sectors;
    // The sectors taken before this block: with blocks of 128, the third one gets 256.
    b->cumulative_delta_sent = c->sectors_read;
    c->sectors_read += b->num_sectors;
    // The block's own reference, which drop_block gives up. ioblksout goes down there too, while
    // cmdsout waits for the last reference.
    b->refcount = 1;
    ++c->ioblksout;
    ++c->cmdsout;
    // A rescan reads without a range lock. start_read may already have dropped the block when it
    // returns, so b is not used after it.
    if (rescan) {
        start_read(b);
        return true;
    }
    umap_queue *q = &b->umapq;
    *q = umap_queue{};
    q->svdp = v;
    q->start_sector = b->start_sector;
    q->num_sectors = b->num_sectors;
    q->post = post_lock_read;
    q->param = b;
    // The read goes on in post_lock_read once the range is locked.
    brevan_umap_lock_only(q);
    return true;
}

void refill(rep_copy *c) {
    // drop_block comes here for each block, also when the run is ending or has failed, so the
    // tests have to stop new reads in those cases. The step test holds blocks back until the
    // replica has accepted the announcement.
    if (c->run->finished || c->run->ending) return;
    if (c->run->copy != c || failed(c)) return;
    if (c->replication_mode == REP_MODE_UMAP_EXCHANGE) return;
    if (c->svdp->rep_umap->replication_in_progress != kStepData) return;
    while (replica_next_read(c)) {
    }
}

void rescan_marked(umap_queue *q) {
    auto *b = static_cast<rep_copy_io *>(q->param);
    SioCritsec cs;
    rep_copy *c = b->run->copy;
    // The queue entry lies inside the block, so the unlock has to come before drop_block.
    brevan_umap_unlock(q);
    if (q->err == -5) {
        rep_choose_message(c, 1032, -5, 0);
    } else {
        tlog_msg(1, "replica_rescan_parser, sectors %u+%u of vdev %d differ, marked", b->start_sector,
                 b->num_sectors, c->svdp->vdev);
        // Lets replication_finished see that the last answered block was a mismatch, which matters
        // when the rescan fails afterwards.
        b->run->marked_last = 1;
    }
    drop_block(b);
}

void block_reply(saniiio_user_post *p) {
    auto *b = reinterpret_cast<rep_copy_io *>(p);
    SioCritsec cs;
    rep_copy *c = b->run->copy;
    const rep_reply &r = b->reply;
    const int err = b->reply_err;
    release_block(b);  // the request's reference; the block's own stays until drop_block
    switch (b->proc) {
        case SANREP_WRITE_REPLICA:
        case SANREP_WRITE_MICROSCAN:
            // The connection's error goes first, then a refusal by the RPC layer as -32, and last
            // the status the replica itself returned, which has its own message, 1039.
            if (err) {
                rep_choose_message(c, 1034, err, 0);
            } else if (b->rpc_status) {
                rep_choose_message(c, 1034, -32, 0);
            } else if (r.status) {
                tlog_msg(0, "replica_write_parser, error %d writing sectors %u+%u", r.status, b->start_sector,
                         b->num_sectors);
                rep_choose_message(c, 1039, r.status, 1);
            }
            if (c->replication_mode == REP_MODE_RESCAN) b->run->marked_last = 0;
            return drop_block(b);
        case SANREP_READ_MICROSCAN: {
            if (err) {
                rep_choose_message(c, 1034, err, 0);
                return drop_block(b);
            }
            if (failed(c)) return drop_block(b);
            // A refused call turns microscan off for the rest of the run, while a status in a
            // proper reply, tested below, sends just this block without it.
            if (b->rpc_status) {
                tlog_msg(0, "replica_microscan_parser, will retry without microscan logic");
                c->microscan_disabled = 1;
                return send_ioblk(b, false);
            }
            if (r.status) return send_ioblk(b, false);
            // A full block of 65536 bytes gives 128 pieces, as many as the map has bits.
            const uint32_t pieces = b->data_len / kMicroscanPiece;
            for (uint32_t i = 0; i < pieces; ++i) {
                uint8_t d[REP_DIGEST_BYTES];
                rep_digest(c->write_keys, b->expected_response, b->data + size_t(i) * kMicroscanPiece,
                           kMicroscanPiece, d);
                // A piece whose digest did not arrive counts as different and is sent. With two
                // digests received, piece 2 and those after it are marked.
                const bool have = (i + 1) * REP_DIGEST_BYTES <= b->digest_len;
                if (!have || memcmp(d, b->digests + size_t(i) * REP_DIGEST_BYTES, REP_DIGEST_BYTES) != 0) {
                    // Piece 10 sets bit 2 of byte 1, the value 4.
                    b->microscan_map[i / 8] |= uint8_t(1u << (i % 8));
                    ++b->microscan_bits_set;
                }
            }
            free(b->digests);
            // Set to null as well as freed, because release_block frees the pointer again.
            b->digests = nullptr;
            return send_ioblk(b, true);
        }
        case SANREP_VALIDATE_SECTORS:
            memcpy(b->actual_response, r.response, 16);
            if (err) {
                rep_choose_message(c, 1034, err, 0);
            } else if (b->rpc_status) {
                rep_choose_message(c, 1034, -32, 0);
            } else if (r.status) {
                rep_choose_message(c, 1039, r.status, 1);
            } else if (r.response_size != REP_DIGEST_BYTES) {
                tlog_msg(0, "replica_rescan_parser, invalid response_size %u", r.response_size);
                rep_choose_message(c, 1039, -22, 0);
            } else if (memcmp(b->actual_response, b->expected_response, 16) != 0) {
                // The entry is free for this use, since a rescan block took no range lock for its
                // read. rescan_marked drops the block when the marking is done, so this path
                // returns without doing it.
                umap_queue *q = &b->umapq;
                *q = umap_queue{};
                q->svdp = c->svdp;
                q->start_sector = b->start_sector;
                q->num_sectors = b->num_sectors;
                q->post = rescan_marked;
                q->param = b;
                brevan_umap_set_range(q);
                return;
            } else {
                // A matching block clears the mark, so the flag describes the latest answer and
                // not the run as a whole.
                b->run->marked_last = 0;
            }
            return drop_block(b);
        default:
            return drop_block(b);
    }
}

XDRPARSE_RESULT block_parser(PSANRPC_PARSE ps) {
    auto *b = static_cast<rep_copy_io *>(ps->pTag);
    if (ps->errNo == 0 && ps->RPC_Status == 0) {
        // The buffer is made when the reply begins, as UserState is still 0 then. If the
        // allocation fails, the parser is given a size of 0.
        if (b->proc == SANREP_READ_MICROSCAN && !b->digests && ps->xdr->UserState == 0) {
            b->digests = static_cast<uint8_t *>(malloc(REP_MICROSCAN_MAX * REP_DIGEST_BYTES));
        }
        XDRPARSE_RESULT res = rep_parse_reply(ps->xdr, b->proc, &b->reply, b->digests,
                                              b->digests ? REP_MICROSCAN_MAX * REP_DIGEST_BYTES : 0);
        // More of the reply is still to come. The guard stays armed and nothing is posted until a
        // later call completes it.
        if (res == XDRPARSE_INCOMPLETE) return res;
        if (res == XDRPARSE_ERROR) {
            // Hung up: the layer ends the call once more with the connection's error, and every other
            // call of the connection with it too, in the order they were sent; their replies may reach
            // the event thread before this one. The unreadable reply is the cause, so it is chosen
            // here, where it is met (the section is held across the layer's callbacks).
            b->reply_err = -32;
            rep_choose_message(b->run->copy, 1034, -32, 0);
            return XDRPARSE_ERROR;
        }
        b->digest_len = b->reply.digest_len;
    } else if (!b->reply_err) {
        // An error already recorded is kept: after an unreadable reply -32 stays, although the
        // layer ends the call again with the connection's error.
        b->reply_err = ps->errNo;
        b->rpc_status = ps->RPC_Status;
    }
    // The count can be lowered directly, without release_block, because the request's own
    // reference is still held and it cannot reach zero here.
    if (b->timeout.timer.handle && disarm(&b->timeout)) --b->refcount;
    b->post.post = block_reply;
    SANiiiOScheduleUserPost(&b->post);
    return XDRPARSE_COMPLETE;
}

// ---- control steps ----

void control_reply(saniiio_user_post *p);
XDRPARSE_RESULT control_parser(PSANRPC_PARSE ps);

// Sends one control step with its guard; 0 or the failure (nothing is counted then).
int send_control(rep_copy *c, uint32_t proc, const rep_args &a, const SIODATALIST *list) {
    // One control step is out at a time: the ctl fields, the guard and repsched_post exist once
    // per run, so a step may be sent only after the one before it has been answered.
    rep_run *r = c->run;
    XDRPUT *x = SANRPCClientBeginXDR(SANRPC_HANDLE(c->hConn));
    if (!x) return -1003;
    int rc = list ? rep_put_args_list(x, proc, &a, list) : rep_put_args(x, proc, &a, nullptr, 0);
    if (rc != 0) {
        SANRPCClientRequest(SANRPC_HANDLE(c->hConn), proc, r, nullptr, nullptr);
        return rc;
    }
    // The step's state is cleared before sending, since control_parser fills it and tells by
    // ctl_proc how to read the reply.
    r->ctl_proc = proc;
    r->ctl_err = r->ctl_rpc = r->ctl_parse_failed = 0;
    r->ctl_reply = rep_reply{};
    // One count for the reply and, when the guard is armed, a second one for the timer. Both are
    // taken back if the request cannot be sent.
    ++c->cmdsout;
    r->ctl_timer_armed = arm(&c->timeout, c->hConn, nullptr);
    if (r->ctl_timer_armed) ++c->cmdsout;
    rc = SANRPCClientRequest(SANRPC_HANDLE(c->hConn), proc, r, control_parser, nullptr);
    if (rc != 0) {
        --c->cmdsout;
        if (r->ctl_timer_armed && disarm(&c->timeout)) --c->cmdsout;
        r->ctl_timer_armed = 0;
    }
    return rc;
}

XDRPARSE_RESULT control_parser(PSANRPC_PARSE ps) {
    auto *r = static_cast<rep_run *>(ps->pTag);
    if (ps->errNo == 0 && ps->RPC_Status == 0) {
        XDRPARSE_RESULT res = XDRPARSE_COMPLETE;
        if (r->ctl_proc == SANREP_STOP_REPLICATION) {
            // An empty body, or the replica's refusal as one status word.
            if (ps->xdr->UserState == 0 && ps->xdr->cbFragRemain >= 4) {
                uint32_t w = 0;
                if ((res = XDRPARSE_getlong(ps->xdr, &w)) == XDRPARSE_COMPLETE) r->ctl_reply.status = int32_t(w);
            }
        } else {
            res = rep_parse_reply(ps->xdr, r->ctl_proc, &r->ctl_reply, nullptr, 0);
        }
        if (res == XDRPARSE_INCOMPLETE) return res;
        if (res == XDRPARSE_ERROR) {
            if (r->ctl_proc == SANREP_GET_REPLICA_STATUS)
                tlog_msg(0, "replica_getstatus_parser, error parsing in state %u, return -EPIPE", ps->xdr->UserState);
            r->ctl_parse_failed = 1;
            return XDRPARSE_ERROR;
        }
    } else if (!r->ctl_parse_failed) {
        r->ctl_err = ps->errNo;
        r->ctl_rpc = ps->RPC_Status;
    }
    // After the finish there is no copy left to post to, so a late answer ends here.
    if (rep_copy *c = r->copy) {
        if (r->ctl_timer_armed && disarm(&c->timeout)) --c->cmdsout;
        r->ctl_timer_armed = 0;
        c->repsched_post.post = control_reply;
        SANiiiOScheduleUserPost(&c->repsched_post);
    }
    return XDRPARSE_COMPLETE;
}

void announce(rep_copy *c) {
    brevan_vDevice *v = c->svdp;
    brevan_umap_area *a = v->rep_umap;
    if (a->umap_failed) {
        rep_choose_message(c, 1032, -5, 0);
        return maybe_finish(c);
    }
    if (c->replication_mode == REP_MODE_RESCAN) {
        c->next_read = 0;
        // A rescan goes over the whole device, starting from sector 0, whatever the maps say.
        c->total_sectors = nblk_of(v);
    } else {
        // Counted from the same secondary map that find_next_read walks, so the announced amount
        // and the blocks sent have one source.
        c->total_sectors = rep_delta_sectors(a->secondary_umap_hires, nblk_of(v));
    }
    if (rep_client_keys(SANRPC_HANDLE(c->hConn), c->write_keys) != 0) memset(c->write_keys, 0, sizeof c->write_keys);
    // Has to be ready before the first block, because microscan_block and rescan_block draw their
    // challenges from it.
    rep_challenge_init(&c->run->chal, c->write_keys);
    c->microscan_savings = 0;
    rep_args args{};
    args.delta = c->total_sectors;
    args.atomic_mode = c->replication_mode == REP_MODE_RESCAN ? REP_ATOMIC_RESCAN : REP_ATOMIC_DELTA;
    args.tv_sec = a->primary_umap_hires->hdr.from_tv_sec;
    args.tv_usec = a->primary_umap_hires->hdr.from_tv_usec;
    args.mode = uint32_t(c->replication_mode);
    tlog_msg(1, "replica_announce, vdev %d sends %u sectors to replica %u", v->vdev, c->total_sectors,
             c->target_vdev);
    a->replication_in_progress = kStepStartrep;
    int rc = send_control(c, SANREP_START_REPLICATION, args, nullptr);
    if (rc == -1003) tlog_msg(0, "new_primary_complete, connection has been closed");
    if (rc) rep_choose_message(c, 1034, rc, 0);
    // After a successful send cmdsout is above zero and this returns at once; it ends the run when
    // the send has failed.
    maybe_finish(c);
}

void initial_status_done(replica_status *rs) {
    auto *r = static_cast<rep_run *>(rs->param);
    SioCritsec cs;
    rep_copy *c = r->copy;
    // Drops the count that control_reply took for this status write.
    --c->cmdsout;
    if (rs->retcode) {
        tlog_msg(0, "replica_write_umap_parser, status of vdev %d not written, error %d", c->svdp->vdev, rs->retcode);
        rep_choose_message(c, 1056, -5, 1);
    } else {
        record_event(1057, 'I', "Replication control area exchange has completed for virtual device %1",
                     c->svdp->vdev, nullptr);
    }
    // Ends the run in both cases; whether it counts as failed depends on the message chosen above.
    r->ending = 1;
    maybe_finish(c);
}

void control_reply(saniiio_user_post *p) {
    rep_copy *c = reinterpret_cast<rep_copy *>(reinterpret_cast<char *>(p) - offsetof(rep_copy, repsched_post));
    SioCritsec cs;
    rep_run *r = c->run;
    const rep_reply &rep = r->ctl_reply;
    --c->cmdsout;
    brevan_vDevice *v = c->svdp;
    // An unreadable reply and a refusal by the RPC layer both become -32, while a connection error
    // keeps its own number.
    const int err = r->ctl_parse_failed ? -32 : r->ctl_err ? r->ctl_err : r->ctl_rpc ? -32 : 0;
    switch (r->ctl_proc) {
        case SANREP_GET_REPLICA_STATUS: {
            if (!err && rep.status) tlog_msg(0, "replica_getstatus_parser, error %d getting status", rep.status);
            c->replica_status = int(rep.state);
            c->last_tv_sec = rep.tv_sec;
            c->last_tv_usec = rep.tv_usec;
            if (failed(c)) return maybe_finish(c);
            if (err || rep.status) {
                rep_choose_message(c, 1055, err ? err : rep.status, err ? 0 : 1);
                return maybe_finish(c);
            }
            const rep_umap *sec = v->rep_umap->secondary_umap_hires;
            const rep_umap *prim = v->rep_umap->primary_umap_hires;
            // The secondary map holds the changes since its from time, so that time has to equal
            // the one the replica reports. From 1000.5 against 1000.5 goes on, against 990.0 the
            // run fails. A from time of zero skips the comparison.
            if (c->replication_mode == REP_MODE_NORMAL && sec &&
                (sec->hdr.from_tv_sec || sec->hdr.from_tv_usec) &&
                (sec->hdr.from_tv_sec != rep.tv_sec || sec->hdr.from_tv_usec != rep.tv_usec)) {
                tlog_msg(0,
                         "replica_getstatus_parser, timestamps do not match from(%ld.%ld), to (%ld.%ld), "
                         "server(%ld.%ld), failing replication",
                         long(sec->hdr.from_tv_sec), long(sec->hdr.from_tv_usec), long(prim->hdr.from_tv_sec),
                         long(prim->hdr.from_tv_usec), long(rep.tv_sec), long(rep.tv_usec));
                rep_choose_message(c, 1055, REP_EREPNOTSYNC, 1);
                return maybe_finish(c);
            }
            return announce(c);
        }
        case SANREP_START_REPLICATION: {
            if (err) {
                rep_choose_message(c, 1034, err, 0);
            } else if (rep.status) {
                rep_choose_message(c, 1059, rep.status, 1);
            } else {
                const uint32_t want = c->replication_mode == REP_MODE_RESCAN ? REP_ATOMIC_RESCAN : REP_ATOMIC_DELTA;
                // The replica has to echo the mode that announce asked for; an accepted call with
                // another mode fails the run with -22.
                if (rep.atomic_mode != want) {
                    tlog_msg(0, "replica_start_parser, invalid mode %d", int(rep.atomic_mode));
                    rep_choose_message(c, 1059, -22, 0);
                }
            }
            if (failed(c)) return maybe_finish(c);
            // The step is changed first, because refill starts nothing in an earlier one.
            v->rep_umap->replication_in_progress = kStepData;
            refill(c);
            // When the map has no set chunk, refill starts no block and leaves next_read at the
            // end, so the run finishes right here.
            return maybe_finish(c);
        }
        case SANREP_ROLE_REVERSAL: {
            if (err || rep.status) {
                rep_choose_message(c, 1056, err ? err : rep.status, err ? 0 : 1);
                return maybe_finish(c);
            }
            v->cached_valid = 1;
            v->cached_state = rep.state;
            v->cached_tv_sec = rep.tv_sec;
            v->cached_tv_usec = rep.tv_usec;
            // Counted before the call, since initial_status_done drops it. If the call returns an
            // error that callback is not expected, and the count is taken back below.
            ++c->cmdsout;
            int rc = brevan_initial_repstatus(v, REP_INITIAL_WRITE_BLOCK | REP_INITIAL_START_TIME,
                                              initial_status_done, r);
            if (rc) {
                --c->cmdsout;
                tlog_msg(0, "replica_write_umap_parser, error %d writing control device for replica %d, return -EIO",
                         rc, int(c->target_vdev));
                rep_choose_message(c, 1056, -5, 0);
                return maybe_finish(c);
            }
            // Leaves without maybe_finish: initial_status_done closes the run.
            return;
        }
        case SANREP_STOP_REPLICATION:
            if (err) tlog_msg(0, "replica_stop_parser, error %d", err);
            else if (rep.status) tlog_msg(0, "replica_stop_parser, the replica refused the stop with %d", rep.status);
            // The run ends whether or not the replica accepted the stop; a refusal is just logged.
            r->ending = 1;
            return maybe_finish(c);
        default:
            return maybe_finish(c);
    }
}

// The first step once connected (event thread).
void first_request(saniiio_user_post *p) {
    rep_copy *c = reinterpret_cast<rep_copy *>(reinterpret_cast<char *>(p) - offsetof(rep_copy, repsched_post));
    SioCritsec cs;
    // Drops the count of the connect, which was held until this post ran so that the run could not
    // end in between.
    --c->cmdsout;
    if (failed(c)) return maybe_finish(c);
    brevan_umap_area *a = c->svdp->rep_umap;
    rep_args args{};
    args.vdev = c->target_vdev;
    int rc;
    // The map exchange needs neither a status nor an announcement: the map is the whole payload,
    // and the reply to it ends the data part of the run.
    if (c->replication_mode == REP_MODE_UMAP_EXCHANGE) {
        rep_umap *hi = a->primary_umap_hires;
        // The checksum is set before the map is handed over for sending, so that it covers the
        // state that goes out.
        set_umap_checksum(hi);
        args.map_size = hi->bitmap_sdl.nTotSize;
        a->replication_in_progress = kStepWriteUmap;
        rc = send_control(c, SANREP_ROLE_REVERSAL, args, &hi->bitmap_sdl);
    } else {
        a->replication_in_progress = kStepGetstat;
        rc = send_control(c, SANREP_GET_REPLICA_STATUS, args, nullptr);
    }
    if (rc) {
        tlog_msg(0, "replica_callback, error requesting timestamp %d, aborting", rc);
        rep_choose_message(c, 1034, rc, 0);
    }
    maybe_finish(c);
}

void replica_callback(int type, void *params) {
    if (type == SANRPC_CONNECTED) {
        auto *ci = static_cast<SANRPC_CONN *>(params);
        auto *r = static_cast<rep_run *>(ci->pConnTag);
        rep_copy *c = r->copy;
        if (ci->errNo) {
            r->conn_open = 0;  // no disconnect event follows a failed connect
            if (!c) return free_run_if_done(r);
            --c->cmdsout;
            tlog_msg(0, "replica_callback, error connecting=%d, aborting", ci->errNo);
            rep_choose_message(c, 1034, ci->errNo, 0);
            return maybe_finish(c);
        }
        // The run is over already. The disconnect event still to come frees the record.
        if (!c) return;
        c->hConn = int(ci->hConn);
        c->connected = 1;
        const brevan_vDevice *v = c->svdp;
        if (c->replication_mode != REP_MODE_UMAP_EXCHANGE && v->encryptDeltas == 1) {
            int rc = SANRPCClientSetCipher(ci->hConn, SANRPC_CIPHER_ON);
            if (rc) tlog_msg(0, "replica_callback, cipher not set, error %d", rc);
        }
        int rc = SANRPCClientAuthMachine(ci->hConn, v->replicaDev.my_name, v->replicaDev.secret, 48);
        if (rc) tlog_msg(0, "replica_callback, machine authentication not asked, error %d", rc);
        // The connect's count passes to the first step.
        c->repsched_post.post = first_request;
        SANiiiOScheduleUserPost(&c->repsched_post);
        return;
    }
    if (type == SANRPC_DISCONNECTED) {
        auto *d = static_cast<SANRPC_DISCONN *>(params);
        auto *r = static_cast<rep_run *>(d->pConnTag);
        tlog_msg(1, "replica_callback, connection %u disconnected, error %d", d->hConn, d->errNo);
        r->conn_open = 0;
        // Keeps maybe_finish from sending a stop or a second disconnect on a connection that is
        // gone.
        if (r->copy) r->copy->connected = 0;
        free_run_if_done(r);
    }
}

// ---- finish ----

void replication_finished(saniiio_user_post *p) {
    rep_run *r = reinterpret_cast<rep_run *>(reinterpret_cast<char *>(p) - offsetof(rep_run, finish_post));
    SioCritsec cs;
    rep_copy *c = r->copy;
    brevan_vDevice *v = c->svdp;
    brevan_umap_area *a = r->area;
    const int mode = c->replication_mode;
    const int now = get_sec_jiffy();
    if (failed(c)) {
        // Comes before the event because it works on the copy whose message and status the event
        // is made from.
        if (mode == REP_MODE_RESCAN && r->marked_last && c->msg_id != 1092) rep_rescan_failed_after_marking(c);
        failure_event(c->msg_id, mode, v->vdev, c->status);
        if (mode == REP_MODE_NORMAL) v->watermark_last_error = now;
    } else {
        if (mode == REP_MODE_NORMAL) {
            const uint32_t bs = blksize_of(v);
            const bool pow2 = (bs & (bs - 1)) == 0;
            // Widened to 64 bits before multiplying: 20 million sectors of 512 bytes are over 10
            // billion bytes. 2048 such sectors make 1024 KB, in 4 seconds 256 KB/sec; a run of
            // less than a second reports a rate of 0.
            const int64_t kb = pow2 ? int64_t(c->total_sectors) * bs / 1024 : 0;
            const int secs = std::max(0, now - int(c->start_jiffies));
            const int64_t rate = secs >= 1 ? kb / secs : 0;
            const std::string k = std::to_string(kb), s = std::to_string(secs), t = std::to_string(rate);
            record_event(1058, 'I', "Replication has finished for virtual device %1. %2 KB in %3 seconds (%4 KB/sec)",
                         v->vdev, &k, &s, &t);
            rep_send_log(uint32_t(v->vdev), int32_t(kb), secs, now);
            tlog_msg(1, "replication_finished, vdev %d, microscan kept %u sectors from the wire", v->vdev,
                     c->microscan_savings);
            a->primary_umap_hires->hdr.watermark_hit = 0;
            a->primary_umap_lores->hdr.watermark_hit = 0;
            brevan_start_umap_flush(v);
        } else if (mode == REP_MODE_RESCAN) {
            record_event(1045, 'I', "Rescan replica has finished for virtual device %1", v->vdev, nullptr);
            // Cleared after success alone. While it is set, start_on_event turns the next normal
            // run into a rescan.
            v->need_rescan = 0;
            a->primary_umap_hires->hdr.rescan_umap = 0;
            a->primary_umap_lores->hdr.rescan_umap = 0;
            brevan_start_umap_flush(v);
        }
        v->watermark_last_error = 0;
    }
    // Taken out of the copy first: the callback may start a new run, and that overwrites the
    // area's rep_copy.
    const int status = c->status;
    void (*post)(int, void *) = c->post;
    void *param = c->param;
    OPENSSL_cleanse(c->write_keys, sizeof c->write_keys);  // the session's keys outlive it nowhere
    // Cuts both links, so a late event finds no copy and maybe_finish finds no run.
    r->copy = nullptr;
    c->run = nullptr;
    c->replication_mode = 0;
    if (a->replication_in_progress) {
        tlog_msg(1, "set_replication_finished: replication_in_progress vid = %d,  SET=%d", v->vdev,
                 a->replication_in_progress.load());
        // Set to 0 before the report and the callback, because start_on_event refuses a run while
        // it is not zero. The callback runs with the critical section held.
        a->replication_in_progress = 0;
        rep_send_done(status, uint32_t(mode), uint32_t(v->vdev));
        if (post) post(status, param);
    } else {
        tlog_msg(1, "set_replication_finished, replication is not in progress, skipping");
    }
    if (mode == REP_MODE_RESCAN && status == 0) vdev_watermark_check(v);
    free_run_if_done(r);
}

void maybe_finish(rep_copy *c) {
    rep_run *r = c->run;
    // finished lets the finish be posted once. A count above zero means that something will still
    // call back, and that event comes here again.
    if (!r || r->finished || c->cmdsout > 0) return;
    const bool data = r->area->replication_in_progress == kStepData;
    bool complete = failed(c) || r->ending;
    if (!complete && data && c->replication_mode != REP_MODE_UMAP_EXCHANGE) {
        const uint32_t end = c->replication_mode == REP_MODE_RESCAN ? c->total_sectors : nblk_of(c->svdp);
        // With no block out and next_read at the end, each block has been answered.
        if (c->next_read >= end) {
            tlog_msg(1, "check_replication_complete, all data has been copied");
            complete = true;
        }
    }
    if (!complete) return;
    if (c->status == 1 && c->msg_id == 1092 && data && c->connected && !r->stop_sent) {
        // Set before sending, so that a failed send falls through to the finish and the reply to
        // the stop does not ask for another one.
        r->stop_sent = 1;
        rep_args a{};
        if (send_control(c, SANREP_STOP_REPLICATION, a, nullptr) == 0) return;
    }
    r->finished = 1;
    if (c->connected) SANRPCDisconnect(SANRPC_HANDLE(c->hConn), 1);
    r->finish_post.post = replication_finished;
    // Posted and not called, because functions further up the stack may still use the copy that
    // replication_finished detaches.
    SANiiiOScheduleUserPost(&r->finish_post);
}

// Ends a run that never got going: no run record, event, upcall and post at once.
void refuse(int vdev, int mode, int msg_id, int err, void (*post)(int, void *), void *param, bool event) {
    if (event) failure_event(msg_id, mode, vdev, err);
    rep_send_done(err, uint32_t(mode), uint32_t(vdev));
    if (post) post(err, param);
}

void start_on_event(int vdev, int mode, void (*post)(int, void *), void *param) {
    SioCritsec cs;
    brevan_vDevice *v = vdev < 0 ? nullptr : get_vdev(uint32_t(vdev));
    brevan_umap_area *a = v ? v->rep_umap : nullptr;
    if (!a || !a->initialized || !a->primary_umap_hires) {
        tlog_msg(0, "brevan_start_replication, vdev %d has no replication u-map", vdev);
        return refuse(vdev, mode, 1031, -6, post, param, true);
    }
    // Tested before the area's rep_copy is touched, as it belongs to the run in progress. refuse
    // leaves the step as it is for the same reason.
    if (a->replication_in_progress != 0) {
        tlog_msg(0, "brevan_start_replication, replication already in progress for vdev %d", vdev);
        return refuse(vdev, mode, 1030, -115, post, param, qlnbase_debug_level.load() >= 1);
    }
    auto *r = new (std::nothrow) rep_run{};
    if (!r) return refuse(vdev, mode, 1035, -12, post, param, true);
    // Set before the first check that can fail: replication_finished reports and calls back only
    // when the step is not zero.
    a->replication_in_progress = kStepConnect;
    rep_copy *c = &a->rep_copy;
    *c = rep_copy{};
    c->post = post;
    c->param = param;
    c->run = r;
    c->svdp = v;
    c->replication_mode = mode;
    r->copy = c;
    r->area = a;
    uint32_t addr = 0;
    if (rep_parse_address(v->replicaDev.szIPAddress, &addr) != 0) {
        tlog_msg(0, "brevan_start_replication, IP address is bad: %s, unable to replicate", v->replicaDev.szIPAddress);
        rep_choose_message(c, 1034, -22, 0);
        // Nothing is counted yet, so this posts the finish at once, and the failure is reported in
        // the same way as that of a longer run.
        return maybe_finish(c);
    }
    if (mode == REP_MODE_NORMAL && v->need_rescan) {
        tlog_msg(0, "brevan_start_replication, previous rescan for vdev %d did not complete. Resuming scan", vdev);
        // The local mode is changed along with the copy's, so the check for the rescan flag below
        // applies to a resumed rescan too.
        c->replication_mode = mode = REP_MODE_RESCAN;
    }
    if (mode == REP_MODE_RESCAN && !(a->primary_umap_lores && a->primary_umap_lores->hdr.rescan_umap)) {
        tlog_msg(0, "brevan_start_replication, vdev %d has no rescan flag in its u-map", vdev);
        rep_choose_message(c, 1032, -22, 0);
        return maybe_finish(c);
    }
    c->connected = 0;
    c->start_jiffies = uint32_t(get_sec_jiffy());
    c->target_vdev = uint32_t(v->replicaDev.replicaID);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(kReplicaPort);
    // rep_parse_address gives the address in host order, so it is turned round here.
    sa.sin_addr.s_addr = htonl(addr);
    SANRPC_HANDLE h = 0;
    // Set before the call, like the count below, because the callback clears or passes them on. A
    // failed create brings no event, so both are then undone here.
    r->conn_open = 1;
    ++c->cmdsout;  // the connect
    int rc = SANRPCClientCreateEx(0, &sa, &h, SANREP_PROGRAM, SANREP_VERSION, replica_callback, r, nullptr);
    if (rc != 0) {
        r->conn_open = 0;
        --c->cmdsout;
        tlog_msg(0, "brevan_start_replication, SANRPCClientCreateEx failed, error %d", rc);
        rep_choose_message(c, 1034, rc, 0);
        return maybe_finish(c);
    }
    // replica_callback may have stored the handle before the create call returned, and that value
    // is kept.
    if (!c->hConn) c->hConn = int(h);
}

}  // namespace

uint32_t rep_delta_sectors(const rep_umap *m, uint32_t nblk) {
    if (!m || nblk == 0) return 0;
    const int res = int(m->hdr.resolution);
    const uint64_t chunk = uint64_t(1) << res;
    uint64_t total = uint64_t(m->hdr.bits_set) * chunk;
    const uint32_t rem = uint32_t(nblk % chunk);
    // The last chunk may reach past the device's end. With 8-sector chunks, 20 sectors and two set
    // bits, one of them the last chunk, 16 becomes 16 - (8 - 4) = 12; with the last chunk clear it
    // stays 16.
    if (rem && umap_test_bit(m, uint32_t((nblk - 1) >> res))) total -= chunk - rem;
    return uint32_t(std::min<uint64_t>(total, nblk));
}

void rep_start_replication(int vdev, int mode, void (*post)(int, void *), void *param) {
    // The lambda captures by reference, so it has to have run before this function returns. It
    // must not be stored for later.
    run_in_event_context([&] { start_on_event(vdev, mode, post, param); });
}
