// The replication server's requests, on the event thread: the checks every procedure shares, the
// handlers of procedures 10 to 18, rights, progress and the completion test. Every entry point here
// (the request, block-device completions, range-lock grants, status completions) holds the transport's
// critical section while it uses a connection record.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "blockdev.h"
#include "bvntrace.h"
#include "rep_delta.h"
#include "rep_server_int.h"
#include "rep_status.h"
#include "rep_workers.h"
#include "sio_critsec.h"
#include "vdev_umap.h"
#include "zv_util.h"

namespace {

constexpr uint32_t kMaxBlock = 65536;       // the client's largest data block
// A full client block in 512-byte pieces gives 65536 / 512 = 128 digests. microscan_read_done
// sizes its stack array with this and refuses a request that would need more.
constexpr uint32_t kMaxDigests = 128;       // digests of one procedure 16
constexpr int kProgressSeconds = 9;         // a progress report after more than this
// The shortest interval a rate is computed over. It also keeps the divisors in report_status from
// being zero.
constexpr int kThroughputSeconds = 2;

// A device without a block size counts as 512 bytes per sector, so sizes computed from the result
// are not zero for a nonzero sector count.
uint32_t blksize_of(const brevan_vDevice *v) {
    return v->dev.dev.blksize ? v->dev.dev.blksize : 512;
}

// A block-device status as a reply's status word: negative errno values pass, anything else
// (a SCSI status or sense code) is an I/O error.
int io_status(uint32_t s) {
    // The cast brings the sign back: 0xFFFFFFEA becomes -22 and is passed on, while a status of 2
    // stays positive and becomes -5.
    const int v = int(s);
    return v == 0 ? 0 : v < 0 ? v : -5;
}

// The range test relies on the procedure numbers 12 to 17 being contiguous. Procedure 12 belongs
// to it so that a run announced with a delta of 0 can complete on the reply to its own start.
bool is_data_proc(uint32_t proc) {
    return proc >= SANREP_START_REPLICATION && proc <= SANREP_WRITE_MICROSCAN;
}

// start + count within the device and count x block size within one client block (64 bits).
bool range_ok(const brevan_vDevice *v, uint32_t start, uint32_t count) {
    // In 32 bits, start 0xFFFFFFFF plus count 1 would wrap to 0 and pass. The second half limits a
    // request to 128 sectors of 512 bytes or 16 of 4096, so handlers may compute count x block
    // size in 32 bits afterwards. A count of 0 passes.
    return uint64_t(start) + count <= v->dev.dev.nblk && uint64_t(count) * blksize_of(v) <= kMaxBlock;
}

// Gives -6 for a missing device and -13 for the other refusals. A caller has rights when the
// device has a client entry under its id that is not marked dead; a negative id is refused without
// a lookup. A result of 0 also tells the caller that get_vdev finds the device while the critical
// section is held.
int replica_check_rights(uint32_t vdev_id, int caller_id) {
    brevan_vDevice *v = get_vdev(vdev_id);
    if (!v) {
        tlog_msg(0, "replica_check_rights, replica %d does not exist", int(vdev_id));
        return -6;
    }
    if (!v->isReplica) {
        tlog_msg(0, "replica_check_rights, device %d is not a replica", int(vdev_id));
        return -13;
    }
    if (v->shutting_down) {
        tlog_msg(0, "replica_check_rights, device %d is shutting down", int(vdev_id));
        return -13;
    }
    brevan_client *cl = caller_id < 0 ? nullptr : get_client(v, caller_id);
    if (!cl || cl->dead_client) {
        tlog_msg(0, "replica_check_rights, client id %d has no rights to replica %d", caller_id, int(vdev_id));
        return -13;
    }
    return 0;
}

// Publishes the progress figures in the device record. The total rate runs from rep_start_time,
// the recent one from the last update; start_replication resets both bases.
void report_status(uint32_t vdev_id, uint32_t progress) {
    brevan_vDevice *v = get_vdev(vdev_id);
    if (!v) {
        tlog_msg(0, "report_status: svdp for vdev_id=%d is NULL", int(vdev_id));
        return;
    }
    const uint32_t now = uint32_t(get_sec_jiffy());
    v->rep_delta_sent = progress;
    // Progress is in sectors, so half of it is KiB when sectors are 512 bytes: 40960 sectors after
    // 10 seconds give 40960 / 2 / 10 = 2048 per second.
    if (now - v->rep_start_time >= uint32_t(kThroughputSeconds))
        v->rep_total_throughput = progress / 2 / (now - v->rep_start_time);
    if (now - v->rep_recent_update >= uint32_t(kThroughputSeconds)) {
        v->rep_recent_throughput = (progress - v->rep_recent_blocks_copied) / 2 / (now - v->rep_recent_update);
        v->rep_recent_update = now;
        v->rep_recent_blocks_copied = progress;
    }
}

// Called as requests arrive, so an idle run reports nothing. The writes pass the sectors counted
// before the current request, procedure 14 passes its start sector. start_post sets
// rep_last_upcall, which puts the first report more than nine seconds after the start.
void maybe_report(repconn *c, uint32_t progress) {
    const int now = get_sec_jiffy();
    if (now - c->rep_last_upcall > kProgressSeconds) {
        report_status(c->vdev_id, progress);
        c->rep_last_upcall = now;
    }
}

// A reply and the request it answers, waiting for a status call.
struct pending_reply {
    // Allocated by the handler that makes the status call and handed over as the param of the
    // replica_status. The post function copies both pointers out and deletes it before doing
    // anything else.
    repconn *c;
    PSANRPC_REQ req;
};

void finished_post(replica_status *rs);

// After the reply of procedures 12 to 17: once nothing is outstanding and the announced delta has
// arrived, the status is set first and the upcall sent; only then the reply goes. True when it took
// the reply.
bool check_replication_finished(repconn *c, PSANRPC_REQ req) {
    // Sectors are counted when a request arrives, not when it is written, so both tests are
    // needed. With a delta of 256 and two writes of 128 in progress, deltaSent is already 256; the
    // first to finish still sees one outstanding request and returns false, the second completes
    // the run.
    if (c->outstanding_requests || c->deltaSent < c->delta) return false;
    // Set before the status call goes out, so a request that arrives meanwhile is refused for its
    // state and the completion test cannot fire twice.
    c->connection_state = REPCONN_COMPLETE;
    tlog_msg(1, "%s complete for replica %d", rep_mode_name(c->replication_mode), int(c->vdev_id));
    auto *p = new (std::nothrow) pending_reply{c, req};
    replica_status *rs = p ? replica_status_new(c->vdev_id, finished_post, p) : nullptr;
    if (!rs) {
        delete p;
        tlog_msg(0, "check_replication_finished, no memory for the status of replica %d", int(c->vdev_id));
        // Returning false lets end_request send the reply itself. The run is still reported as
        // ended, with its first error or -12, because the state has already moved on.
        replica_notify_complete(c, c->run_error ? c->run_error : -12);
        return false;
    }
    // A run with a failed write never becomes valid: state and time stamp stay as procedure 12 left them.
    rs->setbits = REP_SET_DELTA | REP_SET_START | REP_SET_MODE;
    // Without an error the replica gets the time stamp, and outside a rescan also the valid state
    // that procedure 12 took away.
    if (!c->run_error) {
        rs->setbits |= REP_SET_TIME;
        if (c->replication_mode != REP_MODE_RESCAN) rs->setbits |= REP_SET_STATE;
    }
    rs->state = REP_STATE_VALID;
    // The time stamp is the one the client sent with procedure 12, not the time of completion.
    rs->tv_sec = c->tv_start.tv_sec;
    rs->tv_usec = c->tv_start.tv_usec;
    ++c->outstanding_requests;  // the record stays while the status is being set
    setstat_upcall(rs);
    return true;
}

void finished_post(replica_status *rs) {
    auto *p = static_cast<pending_reply *>(rs->param);
    repconn *c = p->c;
    PSANRPC_REQ req = p->req;
    delete p;
    SioCritsec cs;
    // Takes back the count added for the status call, so the notification finds this request no
    // longer counted.
    --c->outstanding_requests;
    if (rs->retcode) tlog_msg(0, "check_replication_finished, status of replica %d not set, error %d",
                              int(c->vdev_id), rs->retcode);
    // An error of the run itself outranks a failure to set the status. The client's reply is a
    // plain success in either case, since the request's own status is already in the reply body.
    replica_notify_complete(c, c->run_error ? c->run_error : rs->retcode);
    SANRPCReply(req, SANRPC_SUCCESS, nullptr);
    // Has to come last, as the connection record may be gone afterwards.
    repconn_settle(c);
}

// Ends a request whose reply body (if any) is built: the count drops, then the reply goes, for the
// data procedures through the completion test. The record may be gone afterwards.
void end_request(repconn *c, PSANRPC_REQ req, int accept = SANRPC_SUCCESS) {
    // The count drops first because check_replication_finished needs to see 0 when this is the
    // last request. When that call returns true, finished_post sends the reply and settles the
    // connection, so nothing here may touch either one any more.
    --c->outstanding_requests;
    if (accept == SANRPC_SUCCESS && !c->disconnected && c->connection_state == REPCONN_REPLICATING &&
        is_data_proc(req->Procedure) && check_replication_finished(c, req))
        return;
    SANRPCReply(req, accept, nullptr);
    repconn_settle(c);
}

void short_reply(repconn *c, PSANRPC_REQ req, int status) {
    if (req->Procedure == SANREP_STOP_REPLICATION)
        XDR_putlong(req->XDR_Reply, uint32_t(status));  // a refused stop carries its status word
    else
        rep_put_short_reply(req->XDR_Reply, req->Procedure, status);
    end_request(c, req);
}

// Gives the request's received data back once every argument the handler needs has been read: the
// transport's buffers do not wait for the device, and a loopback peer can go away meanwhile.
void args_done(PSANRPC_REQ req) {
    // Nothing can be read from XDR_Args after this. A handler therefore copies its data or tail
    // arguments out first, and calls this on the failure path of that copy too.
    FreeReqData(req->XDR_Args);
}

// ---- request records ----

repserver_req *new_req(repconn *c, PSANRPC_REQ req, brevan_vDevice *v) {
    // The fields not set here are used as the pool hands them out. data, expanded and tail_missing
    // have to be null and microscan_sector 0, since free_req frees both buffers and later steps
    // test the others before some paths have set them.
    auto *r = static_cast<repserver_req *>(qln_objectlist_alloc(repserver_req_pool));
    if (!r) return nullptr;
    r->req = req;
    r->conn = c;
    r->svdp = v;
    r->proc = req->Procedure;
    return r;
}

// Releases the buffers with the record. Callers copy conn and req out beforehand, because the
// reply is sent after the record has gone back to the pool. Freeing a null buffer does nothing, so
// this can be called at an early failure as well.
void free_req(repserver_req *r) {
    free(r->data);
    free(r->expanded);
    qln_objectlist_free(repserver_req_pool, r);
}

// The descriptor only points at the buffer, which must stay allocated until the device completes.
// datain is 1 for a read into the buffer and 0 for a write from it.
void flat_desc(brevan_bufferdesc *d, void *p, uint32_t len, int datain) {
    *d = brevan_bufferdesc{};
    d->buftype = BV_BUF_FLAT;
    d->is_user_buf = 1;
    d->bufptr = p;
    d->buflen = len;
    d->is_datain = datain;
    d->bufsrc = 6;
}

// ---- 13 and 17: locked, marked and written ----

void write_finished(repserver_req *r, int status) {
    // The single end of a write once lock_and_write or microscan_next_run has taken the request.
    // Both pointers are saved before the record is freed, and the first error of the run is kept:
    // a later one does not replace it.
    repconn *c = r->conn;
    PSANRPC_REQ req = r->req;
    if (status && !c->run_error) c->run_error = status;
    free_req(r);
    rep_reply rep{};
    rep.status = status;
    rep_put_reply(req->XDR_Reply, req->Procedure, &rep, nullptr, 0);
    end_request(c, req);
}

void microscan_next_run(repserver_req *r);

void write_done(brevan_command_result *res) {
    auto *r = static_cast<repserver_req *>(res->user_param);
    const int status = io_status(res->status);
    brevan_release_result(res);
    SioCritsec cs;
    // The range is given back before the next run is locked, because the runs of one request share
    // the same umapq.
    brevan_umap_unlock(&r->umapq);
    // A microscan request goes on with its next marked run, and microscan_next_run sends the reply
    // after the last. A failed run ends the request at once and leaves the remaining runs
    // unwritten.
    if (r->proc == SANREP_WRITE_MICROSCAN && status == 0) {
        r->microscan_sector += r->microscan_nblk;
        r->microscan_curpos += r->microscan_nblk * blksize_of(r->svdp);
        microscan_next_run(r);
        return;
    }
    write_finished(r, status);
}

// The range lock is granted (its map marked, or no map area: -22 lets the write go on).
void write_granted(umap_queue *q) {
    auto *r = static_cast<repserver_req *>(q->param);
    SioCritsec cs;
    // Of the errors a grant can carry, -5 alone stops the write. The range still has to be
    // unlocked before the request ends.
    if (q->err == -5) {
        brevan_umap_unlock(q);
        write_finished(r, -5);
        return;
    }
    const uint32_t bs = blksize_of(r->svdp);
    uint8_t *src = nullptr;
    if (r->proc == SANREP_WRITE_MICROSCAN) {
        // The received block holds the unmarked sectors too, so a run is found by its sector
        // offset: a run at sector 5 with 512-byte sectors begins at byte 2560.
        src = r->data + size_t(r->microscan_sector) * bs;
    } else if (r->expanded) {
        src = r->expanded;
    } else {
        // Uncompressed data of procedure 13 stays in the transport's buffers until the range is
        // granted and is copied out here. The other two cases copied theirs before asking for the
        // lock.
        r->data_len = r->num_sectors * bs;
        r->data = static_cast<uint8_t *>(malloc(r->data_len));
        const bool got = r->data && XDR_getbytes(r->req->XDR_Args, r->data_len, r->data);
        args_done(r->req);
        if (!got) {
            tlog_msg(0, "write_replica, the data of %u sectors is missing, return -EINVAL", r->num_sectors);
            brevan_umap_unlock(q);
            // A null buffer means the allocation failed (-12); otherwise the request carried too
            // little data (-22).
            write_finished(r, r->data ? -22 : -12);
            return;
        }
        src = r->data;
    }
    // The length comes from the lock, not from the request, as a microscan run may cover just a
    // part of the request's sectors.
    const uint32_t n = q->num_sectors;
    flat_desc(&r->desc, src, n * bs, 0);
    int rc = WRITE_BLOCKDEV(r->svdp->entry_dev, q->start_sector, n, &r->desc, write_done, r);
    // A negative return is taken to mean that write_done will not be called, so the lock and the
    // request are ended here. Otherwise both belong to write_done, and r must not be touched after
    // the call.
    if (rc < 0) {
        brevan_umap_unlock(q);
        write_finished(r, rc);
    }
}

// Asks for the range lock and the marking of the change map; write_granted goes on from there. The
// queue entry lies inside the request record, so the record has to live until the unlock and can
// hold one range at a time.
void lock_and_write(repserver_req *r, uint32_t start, uint32_t count) {
    umap_queue *q = &r->umapq;
    *q = umap_queue{};
    q->svdp = r->svdp;
    q->start_sector = start;
    q->num_sectors = count;
    q->post = write_granted;
    q->param = r;
    brevan_set_umap_and_stillpoint(q);
}

// The lowest bit of a byte is the first sector: sector 10 is bit 2 of byte 1.
bool map_bit(const uint8_t *map, uint32_t i) {
    return (map[i / 8] >> (i % 8)) & 1;
}

// The next run of marked sectors from microscan_sector on; the request ends after the last.
void microscan_next_run(repserver_req *r) {
    // With sectors 0, 1 and 5 of 8 marked, the first call writes 0 to 1 and write_done moves
    // microscan_sector to 2. The second call writes sector 5, and the third reaches 8 and replies
    // with status 0. A map without marks gets that reply at once, with no write.
    uint32_t i = r->microscan_sector;
    while (i < r->num_sectors && !map_bit(r->microscan_map, i)) ++i;
    if (i >= r->num_sectors) {
        write_finished(r, 0);
        return;
    }
    uint32_t j = i;
    while (j < r->num_sectors && map_bit(r->microscan_map, j)) ++j;
    r->microscan_sector = i;
    r->microscan_nblk = j - i;
    lock_and_write(r, r->start_sector + i, j - i);
}

// The replica with its block device and lock, for the connection; 0 or the refusal.
int replica_for_data(repconn *c, PSANRPC_REQ req, brevan_vDevice **out) {
    // The state is REPLICATING from start_post until the run completes or is stopped, so data
    // outside a run is refused here.
    if (c->connection_state != REPCONN_REPLICATING) {
        tlog_msg(0, "OnSANREPRequest, status not present, return -EIO");
        return -5;
    }
    brevan_vDevice *v = get_vdev(c->vdev_id);
    if (!v || !v->entry_dev || !v->access_lock) return -6;
    // Rights are checked again for each write, so a client that has died or a replica that is
    // shutting down in the middle of a run is refused.
    if (int rc = replica_check_rights(c->vdev_id, req->CallerID)) return rc == -6 ? -6 : -13;
    *out = v;
    return 0;
}

// The delta check: the sectors are counted, or -22 leaves the count as it was.
int count_delta(repconn *c, uint32_t count, const char *who) {
    // Compares with what is left of the announced delta: with a delta of 1000 and 900 counted, 100
    // sectors pass and 101 are refused.
    if (c->delta - c->deltaSent < count) {
        tlog_msg(0, "%s, too much data written, return -EINVAL", who);
        return -22;
    }
    // Counted before the data is written. A request that fails after this point has to leave an
    // error in run_error, or the run could reach its delta and be marked valid with sectors
    // missing.
    c->deltaSent += count;
    return 0;
}

// Back on the event thread with the block expanded (status 0) or refused.
void expanded_post(saniiio_user_post *p) {
    // The cast from the post to its request, here and in expand_job, needs post to be the first
    // member of repserver_req.
    auto *r = reinterpret_cast<repserver_req *>(p);
    SioCritsec cs;
    repconn *c = r->conn;
    PSANRPC_REQ req = r->req;
    if (r->status != 0) {
        tlog_msg(0, "write_replica, error expanding deltas, return -EINVAL");
        free_req(r);
        if (!c->run_error) c->run_error = -22;
        return short_reply(c, req, -22);
    }
    // The expanded block takes the same path as a plain one; write_granted picks it up because
    // expanded is set.
    lock_and_write(r, r->start_sector, r->num_sectors);
}

// On a delta worker: the request stays outstanding, so its connection record outlives the job.
void expand_job(saniiio_user_post *p) {
    // Runs without the critical section, so it touches the request's own buffers and fields and
    // leaves the connection to expanded_post.
    auto *r = reinterpret_cast<repserver_req *>(p);
    uint32_t out = r->expanded_size;
    const int rc = brevan_expand_buffer(nullptr, r->data, r->data_len, r->expanded, 0, &out);
    // The block must expand to exactly count x block size. A shorter result would leave the end of
    // the buffer undefined, and that would be written to the replica.
    r->status = rc != 0 || out != r->expanded_size ? -22 : 0;
    r->post.post = expanded_post;
    SANiiiOScheduleUserPost(&r->post);
}

// Checks the request, counts its sectors and starts the write. Plain data goes straight to the
// range lock; compressed data first passes through a delta worker and returns by expanded_post.
// Refusals before count_delta leave the run intact, while those after it go through fail, which
// spoils the run.
void write_replica(repconn *c, PSANRPC_REQ req, const rep_args &a) {
    brevan_vDevice *v = nullptr;
    if (int rc = replica_for_data(c, req, &v)) return short_reply(c, req, rc);
    const uint32_t bs = blksize_of(v);
    if (!range_ok(v, a.start, a.count)) {
        tlog_msg(0, "write_replica, %u sectors at %u do not fit replica %d, return -EINVAL", a.count, a.start,
                 int(c->vdev_id));
        return short_reply(c, req, -22);
    }
    const uint32_t len = a.count * bs;
    // A length of 0 means uncompressed data. Anything else must hold at least a digest, fit the
    // input limit and be shorter than the block: for 16 sectors of 512 bytes, 8192 is refused and
    // 8191 passes if the input limit allows it.
    if (a.compressed_len && (a.compressed_len < REP_DELTA_DIGEST || a.compressed_len > REP_DELTA_INBUF ||
                             a.compressed_len >= len)) {
        tlog_msg(0, "write_replica, compressed length %u for %u bytes, return -EINVAL", a.compressed_len, len);
        return short_reply(c, req, -22);
    }
    maybe_report(c, c->deltaSent);
    if (int rc = count_delta(c, a.count, "write_replica")) return short_reply(c, req, rc);
    auto fail = [&](int rc) {
        if (!c->run_error) c->run_error = rc;
        short_reply(c, req, rc);
    };
    // An empty write is answered with status 0, and storing 0 in run_error changes nothing. The
    // reply still goes through the completion test.
    if (a.count == 0) return fail(0);
    repserver_req *r = new_req(c, req, v);
    if (!r) return fail(-12);
    r->start_sector = a.start;
    r->num_sectors = a.count;
    if (a.compressed_len) {
        r->data = static_cast<uint8_t *>(malloc(a.compressed_len));
        r->expanded = static_cast<uint8_t *>(malloc(len));
        if (!r->data || !r->expanded) {
            free_req(r);
            return fail(-12);
        }
        // The worker cannot use the transport's buffers, so the compressed bytes are copied here
        // on the event thread before args_done gives them back.
        const bool got = XDR_getbytes(req->XDR_Args, a.compressed_len, r->data);
        args_done(req);
        if (!got) {
            tlog_msg(0, "write_replica, error expanding deltas, return -EINVAL");
            free_req(r);
            return fail(-22);
        }
        r->data_len = a.compressed_len;
        r->expanded_size = len;
        r->post.post = expand_job;
        return rep_workers_post(&r->post);
    }
    lock_and_write(r, a.start, a.count);
}

// Writes just the sectors marked in the request's map. The delta is charged with the full count,
// marked or not, and the whole block is read up front because it may be written in several runs.
void write_microscan(repconn *c, PSANRPC_REQ req, const rep_args &a) {
    brevan_vDevice *v = nullptr;
    if (int rc = replica_for_data(c, req, &v)) return short_reply(c, req, rc);
    if (!range_ok(v, a.start, a.count)) {
        tlog_msg(0, "write_microscan, %u sectors at %u do not fit replica %d, return -EINVAL", a.count, a.start,
                 int(c->vdev_id));
        return short_reply(c, req, -22);
    }
    maybe_report(c, c->deltaSent);
    if (int rc = count_delta(c, a.count, "write_microscan")) return short_reply(c, req, rc);
    auto fail = [&](int rc) {
        if (!c->run_error) c->run_error = rc;
        short_reply(c, req, rc);
    };
    if (a.compressed_len) {
        tlog_msg(0, "write_microscan, compression not supported, return -EINVAL");
        return fail(-22);
    }
    repserver_req *r = new_req(c, req, v);
    if (!r) return fail(-12);
    r->start_sector = a.start;
    r->num_sectors = a.count;
    // The map is 16 bytes, one bit for each of up to 128 sectors, which is what range_ok lets
    // through at 512 bytes per sector.
    memcpy(r->microscan_map, a.opaque, 16);
    r->data_len = a.count * blksize_of(v);
    r->data = static_cast<uint8_t *>(malloc(r->data_len));
    const bool got = r->data && XDR_getbytes(req->XDR_Args, r->data_len, r->data);
    args_done(req);
    if (!got) {
        tlog_msg(0, "write_microscan, the data of %u sectors is missing, return -EINVAL", a.count);
        const int rc = r->data ? -22 : -12;
        free_req(r);
        return fail(rc);
    }
    microscan_next_run(r);
}

// ---- 14 and 16: read and digested ----

void validate_read_done(brevan_command_result *res) {
    // Replies in the full form whatever the outcome, with the status of the read. Without a
    // challenge or session keys the status does not change and the digest field stays zeroed. A
    // failed read does not touch run_error.
    auto *r = static_cast<repserver_req *>(res->user_param);
    r->status = io_status(res->status);
    brevan_release_result(res);
    SioCritsec cs;
    repconn *c = r->conn;
    PSANRPC_REQ req = r->req;
    rep_reply rep{};
    rep.status = r->status;
    rep.response_size = REP_DIGEST_BYTES;
    if (r->tail_missing) {
        tlog_msg(0, "finish_validate_sectors, cannot get challenge");
    } else if (r->status == 0) {
        uint8_t keys[REP_KEY_BYTES];
        if (rep_server_keys(c->hConn, keys) == 0)
            rep_digest(keys, r->challenge, r->data, r->data_len, rep.response);
        else
            tlog_msg(0, "finish_validate_sectors, connection %u has no session keys", c->hConn);
    }
    // The digest has been taken from r->data by now; the reply needs nothing more from the record.
    free_req(r);
    rep_put_reply(req->XDR_Reply, SANREP_VALIDATE_SECTORS, &rep, nullptr, 0);
    end_request(c, req);
}

void microscan_read_done(brevan_command_result *res) {
    auto *r = static_cast<repserver_req *>(res->user_param);
    r->status = io_status(res->status);
    brevan_release_result(res);
    SioCritsec cs;
    repconn *c = r->conn;
    PSANRPC_REQ req = r->req;
    auto fail = [&](int rc) {
        free_req(r);
        short_reply(c, req, rc);
    };
    // Unlike in procedure 14, missing arguments and keys are turned into a refusal here, since the
    // number of digests depends on the block size.
    if (r->status) return fail(r->status);
    if (r->tail_missing) {
        tlog_msg(0, strcmp(r->tail_missing, "challenge") == 0 ? "finish_read_microscan, cannot get challenge"
                                                              : "finish_read_microscan, cannot get block size");
        return fail(-22);
    }
    const uint32_t bs = r->block_size;
    // Zero is tested first because it is the divisor. The division rounds up, in 64 bits because
    // the client chooses the block size: 65536 bytes in pieces of 512 need 128 digests and pass,
    // pieces of 256 would need 256 and are refused.
    if (bs == 0 || (uint64_t(r->data_len) + bs - 1) / bs > kMaxDigests) {
        tlog_msg(0, "finish_read_microscan, block size %u for %u bytes, return -EINVAL", bs, r->data_len);
        return fail(-22);
    }
    uint8_t keys[REP_KEY_BYTES];
    if (rep_server_keys(c->hConn, keys) != 0) {
        tlog_msg(0, "finish_read_microscan, connection %u has no session keys", c->hConn);
        return fail(-22);
    }
    uint8_t digests[kMaxDigests * REP_DIGEST_BYTES];
    uint32_t n = 0;
    // The last piece may be shorter: 10000 bytes at a block size of 4096 are digested as 4096,
    // 4096 and 1808.
    for (uint32_t off = 0; off < r->data_len; off += bs, ++n)
        rep_digest(keys, r->challenge, r->data + off, std::min(bs, r->data_len - off),
                   digests + n * REP_DIGEST_BYTES);
    free_req(r);
    rep_reply rep{};
    rep_put_reply(req->XDR_Reply, SANREP_READ_MICROSCAN, &rep, digests, n * REP_DIGEST_BYTES);
    end_request(c, req);
}

// Procedures 14 and 16 share their checks: state 4, the connection's own device, method 1, bounds.
void read_and_digest(repconn *c, PSANRPC_REQ req, const rep_args &a) {
    const bool validate = req->Procedure == SANREP_VALIDATE_SECTORS;
    if (c->connection_state != REPCONN_REPLICATING) return short_reply(c, req, -5);
    brevan_vDevice *v = get_vdev(a.vdev);
    if (!v || !v->entry_dev) return short_reply(c, req, -6);
    // The device named in the request must be the one this connection was bound to by procedure 10
    // or 11, and the device must still point back to this connection.
    if (a.vdev != c->vdev_id || brevan_repconn_of(v) != c) return short_reply(c, req, -13);
    if (a.method != REP_METHOD_MD5) {
        tlog_msg(0, "validate_sectors: method %d not supported", int(a.method));
        return short_reply(c, req, -22);
    }
    if (!range_ok(v, a.start, a.count)) {
        const uint64_t bytes = uint64_t(a.count) * blksize_of(v);
        if (!validate && bytes > kMaxBlock)
            tlog_msg(0, "finish_read_microscan, buffer size %u is too large", uint32_t(bytes));
        else
            tlog_msg(0, "%s, %u sectors at %u do not fit replica %d, return -EINVAL",
                     validate ? "validate_sectors" : "read_microscan", a.count, a.start, int(a.vdev));
        return short_reply(c, req, -22);
    }
    if (validate) {
        // A validated range counts towards the delta like written data, so a run made of procedure
        // 14 requests can complete. Procedure 16 reads without counting.
        maybe_report(c, a.start);
        c->deltaSent += a.count;
    }
    repserver_req *r = new_req(c, req, v);
    if (!r) return short_reply(c, req, -12);
    r->start_sector = a.start;
    r->num_sectors = a.count;
    r->data_len = a.count * blksize_of(v);
    // At least one byte is asked for because malloc(0) may return null, which would look like a
    // lack of memory for an empty range.
    r->data = static_cast<uint8_t *>(malloc(std::max<uint32_t>(r->data_len, 1)));
    if (!r->data) {
        free_req(r);
        return short_reply(c, req, -12);
    }
    rep_args tail{};
    const char *missing = nullptr;
    // The challenge, and for procedure 16 the block size, follow the head arguments. When they are
    // missing this is just noted: the read is still issued, and its completion decides on the
    // reply.
    if (rep_get_args(req->XDR_Args, req->Procedure, &tail, REP_ARGS_TAIL, &missing) != 0)
        r->tail_missing = missing ? missing : "challenge";
    // tail starts zeroed, so copying from it is defined even when the arguments were cut short.
    memcpy(r->challenge, tail.opaque, 16);
    r->block_size = tail.block_size;
    args_done(req);
    flat_desc(&r->desc, r->data, r->data_len, 1);
    int rc = READ_BLOCKDEV(v->entry_dev, a.start, a.count, &r->desc,
                           validate ? validate_read_done : microscan_read_done, r);
    // A negative return is taken as no completion to come, so the request is ended here.
    if (rc < 0) {
        free_req(r);
        short_reply(c, req, rc);
    }
}

// ---- 15 ----

void sync_done(brevan_command_result *res) {
    auto *r = static_cast<repserver_req *>(res->user_param);
    const int status = io_status(res->status);
    brevan_release_result(res);
    SioCritsec cs;
    repconn *c = r->conn;
    PSANRPC_REQ req = r->req;
    free_req(r);
    // The run keeps the real error while the client sees -5. A failed sync keeps the replica from
    // becoming valid, because data already acknowledged may not be on the device.
    if (status && !c->run_error) c->run_error = status;
    rep_reply rep{};
    rep.status = status ? -5 : 0;
    rep_put_short_reply(req->XDR_Reply, SANREP_SYNC_REPLICA, rep.status);
    end_request(c, req);
}

// Flushes the replica's device. The reply takes the completion test like that of a write, so a
// sync that finishes last can end the run.
void sync_replica(repconn *c, PSANRPC_REQ req) {
    brevan_vDevice *v = nullptr;
    if (c->connection_state != REPCONN_REPLICATING) return short_reply(c, req, -5);
    v = get_vdev(c->vdev_id);
    if (!v || !v->access_lock) return short_reply(c, req, -6);
    if (int rc = replica_check_rights(c->vdev_id, req->CallerID)) return short_reply(c, req, rc == -6 ? -6 : -13);
    // A replica without its block device gives -19 here, where the data procedures give -6.
    if (!v->entry_dev) return short_reply(c, req, -19);
    repserver_req *r = new_req(c, req, v);
    if (!r) return short_reply(c, req, -12);
    if (SYNC_BLOCKDEV(v->entry_dev, sync_done, r) < 0) {
        // sync_done is not expected after a negative return, so this path sets run_error itself.
        free_req(r);
        if (!c->run_error) c->run_error = -5;
        short_reply(c, req, -5);
    }
}

// ---- 11 and 12 ----

void getstat_post(replica_status *rs) {
    auto *p = static_cast<pending_reply *>(rs->param);
    repconn *c = p->c;
    PSANRPC_REQ req = p->req;
    delete p;
    SioCritsec cs;
    int rc = rs->retcode;
    // The state may have changed while the status call was in progress. The answer is then dropped
    // and the client gets -32.
    if (rc == 0 && c->connection_state != REPCONN_STATUS_ASKED) rc = -32;
    if (rc) {
        // Procedure 12 needs STATUS_GIVEN and procedure 11 needs CONNECTED, so after this both are
        // refused on the connection.
        c->connection_state = REPCONN_STATUS_FAILED;
        return short_reply(c, req, rc);
    }
    c->replica_status = rs->state;
    c->tv_lastvalid.tv_sec = rs->tv_sec;
    c->tv_lastvalid.tv_usec = rs->tv_usec;
    c->connection_state = REPCONN_STATUS_GIVEN;
    rep_reply rep{};
    rep.state = uint32_t(rs->state);
    rep.tv_sec = rs->tv_sec;
    rep.tv_usec = rs->tv_usec;
    rep_put_reply(req->XDR_Reply, SANREP_GET_REPLICA_STATUS, &rep, nullptr, 0);
    end_request(c, req);
}

// Binds the connection to a replica and asks for its stored state. The state moves to ASKED first,
// so a second procedure 11 is refused while this one waits.
void get_replica_status(repconn *c, PSANRPC_REQ req, const rep_args &a) {
    c->connection_state = REPCONN_STATUS_ASKED;
    auto fail = [&](int rc) {
        c->connection_state = REPCONN_STATUS_FAILED;
        short_reply(c, req, rc);
    };
    if (int rc = replica_check_rights(a.vdev, req->CallerID)) return fail(rc);
    brevan_vDevice *v = get_vdev(a.vdev);
    void *holder = brevan_repconn_of(v);
    // A replica is held by one connection at a time. Finding this connection as the holder is
    // fine, as after a role reversal on the same connection.
    if (holder && holder != c) {
        tlog_msg(0, "get_replica_status, cannot assign connection to replica %d, return -EBUSY", int(a.vdev));
        return fail(-16);
    }
    c->vdev_id = a.vdev;
    repconn_set_parent(c, v);
    auto *p = new (std::nothrow) pending_reply{c, req};
    replica_status *rs = p ? replica_status_new(a.vdev, getstat_post, p) : nullptr;
    if (!rs) {
        delete p;
        return fail(-12);
    }
    getstat_upcall(rs);
}

void start_post(replica_status *rs) {
    auto *p = static_cast<pending_reply *>(rs->param);
    repconn *c = p->c;
    PSANRPC_REQ req = p->req;
    delete p;
    SioCritsec cs;
    rep_reply rep{};
    rep.status = rs->retcode;
    if (rs->retcode == 0) {
        // Data requests are accepted from here on. The state has to be set before end_request,
        // whose completion test looks at it.
        c->connection_state = REPCONN_REPLICATING;
        rep.atomic_mode = c->atomic_mode;
    } else {
        c->connection_state = REPCONN_START_FAILED;
    }
    c->rep_last_upcall = get_sec_jiffy();
    rep_put_reply(req->XDR_Reply, SANREP_START_REPLICATION, &rep, nullptr, 0);
    end_request(c, req);
}

// Opens a run: resets the counters, keeps the announced delta, mode and time stamp, and stores the
// start in the replica's status. start_post admits data once that has been stored. Later failures
// move the state to START_FAILED.
void start_replication(repconn *c, PSANRPC_REQ req, const rep_args &a) {
    // Reset before the arguments are checked, so a refused start clears the earlier run's figures
    // too.
    c->deltaSent = 0;
    c->run_error = 0;
    if (brevan_vDevice *v = get_vdev(c->vdev_id)) {
        const uint32_t now = uint32_t(get_sec_jiffy());
        v->rep_delta_sent = 0;
        v->rep_total_blocks_copied = v->rep_recent_blocks_copied = 0;
        v->rep_total_throughput = v->rep_recent_throughput = 0;
        v->rep_start_time = v->rep_recent_update = now;
    }
    if (a.atomic_mode != REP_ATOMIC_DELTA && a.atomic_mode != REP_ATOMIC_RESCAN) {
        tlog_msg(0, "start_replication, invalid atomic mode %d", int(a.atomic_mode));
        c->connection_state = REPCONN_START_FAILED;
        return end_request(c, req, SANRPC_GARBAGE_ARGS);
    }
    c->connection_state = REPCONN_STARTING;
    c->delta = a.delta;
    c->atomic_mode = a.atomic_mode;
    c->tv_start.tv_sec = a.tv_sec;
    c->tv_start.tv_usec = a.tv_usec;
    c->replication_mode = a.mode;
    auto fail = [&](int rc) {
        c->connection_state = REPCONN_START_FAILED;
        short_reply(c, req, rc);
    };
    if (int rc = replica_check_rights(c->vdev_id, req->CallerID)) return fail(rc == -6 ? -6 : -13);
    auto *p = new (std::nothrow) pending_reply{c, req};
    replica_status *rs = p ? replica_status_new(c->vdev_id, start_post, p) : nullptr;
    if (!rs) {
        delete p;
        return fail(-12);
    }
    rs->setbits = REP_SET_DELTA | REP_SET_START | REP_SET_MODE;
    // A delta run makes the replica not valid before the first sector is changed, so an
    // interrupted run is not taken for a good copy. A rescan leaves the stored state alone.
    if (a.atomic_mode == REP_ATOMIC_DELTA) {
        rs->setbits |= REP_SET_STATE;
        rs->state = REP_STATE_NOT_VALID;
    }
    rs->delta = a.delta;
    rs->deltaSent = 0;
    rs->startTime = a.tv_sec;
    rs->mode = a.atomic_mode == REP_ATOMIC_RESCAN ? 1 : 0;
    setstat_upcall(rs);
}

// ---- 18 ----

void stop_post(replica_status *rs) {
    auto *p = static_cast<pending_reply *>(rs->param);
    repconn *c = p->c;
    PSANRPC_REQ req = p->req;
    delete p;
    SioCritsec cs;
    if (rs->retcode) tlog_msg(0, "SANREP_STOP_REPLICATION, status of replica %d not set, error %d",
                              int(c->vdev_id), rs->retcode);
    // The state is COMPLETE by now, so end_request skips the completion test and replies directly,
    // even when setting the status failed.
    end_request(c, req);  // the empty body
}

// Ends the run at the client's request and stores the stopped state. Writes still in progress
// finish and are answered, but the state change keeps them from completing the run.
void stop_replication_req(repconn *c, PSANRPC_REQ req) {
    if (c->connection_state != REPCONN_REPLICATING) {
        tlog_msg(0, "SANREP_STOP_REPLICATION, connection state %d is wrong, return -EINVAL", c->connection_state);
        return short_reply(c, req, -22);
    }
    if (replica_check_rights(c->vdev_id, req->CallerID)) return short_reply(c, req, -13);
    // Nothing more of this run is taken.
    c->connection_state = REPCONN_COMPLETE;
    // This request is taken out of the count during the notification and put back afterwards, so
    // that the record stays for the status call.
    --c->outstanding_requests;
    // The 1 tells a stop from a completed run (0) and from a failed one (negative).
    replica_notify_complete(c, 1);
    ++c->outstanding_requests;
    auto *p = new (std::nothrow) pending_reply{c, req};
    replica_status *rs = p ? replica_status_new(c->vdev_id, stop_post, p) : nullptr;
    // Without memory the stop still counts as done and is answered, but the stopped state is not
    // stored.
    if (!rs) {
        delete p;
        return end_request(c, req);
    }
    rs->setbits = REP_SET_STATE;
    rs->state = REP_STATE_STOPPED;
    setstat_upcall(rs);
}

// ---- 10 ----

// Rebuilds the high-resolution map from the low one at the smallest resolution that fits.
void recover_primary_hires(brevan_umap_area *a) {
    // Needed wherever a reversal ends after the client's map has been read over the
    // high-resolution one. The result is what the low map holds at that moment, at its coarser
    // precision.
    rep_umap *hi = a->primary_umap_hires, *lo = a->primary_umap_lores;
    hi->hdr = lo->hdr;
    hi->use_msb = lo->use_msb;
    hi->hdr.resolution = uint32_t(umap_hires_resolution(lo->hdr.num_sectors));
    brevan_enlarge_umap(lo, hi);
}

void role_reversal_reply(repconn *c, PSANRPC_REQ req, brevan_vDevice *v, int status) {
    rep_reply rep{};
    rep.status = status;
    // The cached state and time stamp go along with refusals too, provided they are known and the
    // refusal takes this path; otherwise the fields are 0.
    if (v && v->cached_valid) {
        rep.state = v->cached_state;
        rep.tv_sec = v->cached_tv_sec;
        rep.tv_usec = v->cached_tv_usec;
    }
    rep_put_reply(req->XDR_Reply, SANREP_ROLE_REVERSAL, &rep, nullptr, 0);
    end_request(c, req);
}

void role_reversal_written(brevan_command_result *res) {
    auto *r = static_cast<repserver_req *>(res->user_param);
    // Any nonzero status becomes -5, without the errno distinction that io_status makes.
    const int status = res->status ? -5 : 0;
    brevan_release_result(res);
    SioCritsec cs;
    repconn *c = r->conn;
    PSANRPC_REQ req = r->req;
    brevan_vDevice *v = r->svdp;
    free_req(r);
    if (status) {
        tlog_msg(0, "role_reversal, error writing the change map of replica %d, return -EIO", v->vdev);
        recover_primary_hires(v->rep_umap);
    }
    --c->outstanding_requests;
    replica_notify_complete(c, status);
    ++c->outstanding_requests;
    role_reversal_reply(c, req, v, status);
}

// Takes over the client's change map if the replica is valid, carries the same time stamp and the
// map has no bit set. Refusals before the map is read use short_reply. From the first segment on
// they must go through refuse, because the high-resolution map has been overwritten by then.
void role_reversal(repconn *c, PSANRPC_REQ req, const rep_args &a) {
    c->replication_mode = REP_MODE_UMAP_EXCHANGE;
    if (int rc = replica_check_rights(a.vdev, req->CallerID)) return short_reply(c, req, rc);
    brevan_vDevice *v = get_vdev(a.vdev);
    void *holder = brevan_repconn_of(v);
    if (holder && holder != c) {
        tlog_msg(0, "role_reversal, cannot assign connection to replica %d, return -EBUSY", int(a.vdev));
        return short_reply(c, req, -16);
    }
    // The size is fixed, which together with the check of the high map's size below keeps the copy
    // loop within the map's segments.
    if (a.map_size != REP_ROLE_MAP_SIZE) {
        tlog_msg(0, "role_reversal, bad umap size %d", int(a.map_size));
        return short_reply(c, req, -22);
    }
    brevan_umap_area *area = v->rep_umap;
    if (!area || !area->initialized || !area->primary_umap_hires || !area->primary_umap_lores ||
        area->primary_umap_hires->size < REP_ROLE_MAP_SIZE || !v->entry_dev) {
        tlog_msg(0, "role_reversal, replica %d has no change map area, return -EINVAL", int(a.vdev));
        return short_reply(c, req, -22);
    }
    if (area->umap_failed) {
        tlog_msg(0, "role_reversal, replica %d has failed", int(a.vdev));
        return short_reply(c, req, -5);
    }
    c->vdev_id = a.vdev;
    repconn_set_parent(c, v);
    rep_umap *hi = area->primary_umap_hires;
    auto refuse = [&](int rc) {
        recover_primary_hires(area);
        short_reply(c, req, rc);
    };
    // The map is held in separate 4096-byte segments, so it is read one segment at a time: offset
    // 8192 goes to segment 2.
    for (uint32_t off = 0; off < REP_ROLE_MAP_SIZE; off += 4096) {
        if (!XDR_getbytes(req->XDR_Args, 4096, hi->elems[off / 4096].pSegment)) {
            tlog_msg(0, "role_reversal, unable to copy data to the umap");
            return refuse(-22);
        }
    }
    args_done(req);
    // The header arrives as part of the map data and has to be decoded before hdr is used below.
    brevan_decode_umap_header(hi);
    if (hi->hdr.num_sectors != v->dev.dev.nblk) {
        tlog_msg(0, "role_reversal, size mismatch for replica %d: existing %u given %u, return -E2BIG",
                 int(a.vdev), uint32_t(v->dev.dev.nblk), hi->hdr.num_sectors);
        return refuse(-7);
    }
    if (!v->cached_valid || v->cached_state != uint32_t(REP_STATE_VALID)) {
        tlog_msg(0, "role_reversal, replica %d is not valid and synchronized, return -EREPNOTSYNC", int(a.vdev));
        return refuse(REP_EREPNOTSYNC);
    }
    // The start of the period the map covers must match the replica's time stamp to the
    // microsecond; otherwise the two describe different copies.
    if (v->cached_tv_sec != hi->hdr.from_tv_sec || v->cached_tv_usec != hi->hdr.from_tv_usec) {
        tlog_msg(0, "role_reversal, replica %d has a timestamp mismatch (%u.%u, %u.%u), return -ENOTSYNC",
                 int(a.vdev), v->cached_tv_sec, v->cached_tv_usec, hi->hdr.from_tv_sec, hi->hdr.from_tv_usec);
        return refuse(REP_EREPNOTSYNC);
    }
    if (umap_count_bits(hi) != 0) {
        tlog_msg(0, "role_reversal, umap for replica %d is not clean, return -EREPNOTSYNC", int(a.vdev));
        return refuse(REP_EREPNOTSYNC);
    }
    rep_umap *lo = area->primary_umap_lores;
    // The low map keeps its own resolution while it takes over the rest of the header. It must be
    // restored before brevan_reduce_umap, which works from the high map to the low one.
    const uint32_t lores_resolution = lo->hdr.resolution;
    lo->hdr = hi->hdr;
    lo->use_msb = hi->use_msb;
    lo->hdr.resolution = lores_resolution;
    brevan_reduce_umap(hi, lo);
    // The checksum comes after the header and bits are final and before the map is written.
    set_umap_checksum(lo);
    repserver_req *r = new_req(c, req, v);
    if (!r) return refuse(-12);
    r->desc = brevan_bufferdesc{};
    r->desc.buftype = BV_BUF_SIOLIST;
    r->desc.is_user_buf = 1;
    // The low map itself is the source of the write, so it must not change until
    // role_reversal_written runs.
    r->desc.bufptr = &lo->bitmap_sdl;
    r->desc.buflen = area->umap_sectors_lores * 512;
    r->desc.bufsrc = 6;
    ++umap_test_write_count;
    if (WRITE_BLOCKDEV_CONTROL(v->entry_dev, area->primary_offset, area->umap_sectors_lores, &r->desc,
                               role_reversal_written, r) < 0) {
        tlog_msg(0, "role_reversal, cannot write the change map of replica %d, return -EIO", int(a.vdev));
        free_req(r);
        recover_primary_hires(area);
        // The same exchange of the count as in role_reversal_written, which is not expected to run
        // after a negative return.
        --c->outstanding_requests;
        replica_notify_complete(c, -5);
        ++c->outstanding_requests;
        role_reversal_reply(c, req, v, -5);
    }
}

}  // namespace

// Finds the connection, counts the request, checks it and hands it to its handler. From the count
// on, each path ends in one end_request, directly or through short_reply or a completion, or in
// finished_post; a path that misses it would keep the connection record from settling.
void OnSANREPRequest(PSANRPC_REQ req) {
    SioCritsec cs;
    repconn *c = find_repconn(int(uint32_t(reinterpret_cast<uintptr_t>(req->pConnTag))), req->hConn);
    // There is no record to count on or settle, so the reply goes out directly.
    if (!c) {
        tlog_msg(0, "OnSANREPRequest, connection has disappeared");
        SANRPCReply(req, SANRPC_SYSTEM_ERR, nullptr);
        return;
    }
    ++c->outstanding_requests;
    // Refusals at the RPC level carry no body and skip the completion test, unlike short_reply,
    // which is a successful call with an error status inside.
    if (req->Program != SANREP_PROGRAM) return end_request(c, req, SANRPC_PROG_UNAVAIL);
    if (req->Version != SANREP_VERSION) return end_request(c, req, SANRPC_PROG_MISMATCH);
    const uint32_t proc = req->Procedure;
    if (!rep_proc(proc)) {
        tlog_msg(1, "OnSANREPRequest, procedure %u is not served", proc);
        return end_request(c, req, SANRPC_PROC_UNAVAIL);
    }
    // Only calls whose machine credential checked are served.
    if (req->AuthType != int(SANRPC_AUTH_MACHINE) || req->CallerID < 0) {
        tlog_msg(0, "OnSANREPRequest, procedure %u of an unauthenticated caller, return -EACCES", proc);
        return short_reply(c, req, -13);
    }
    // Procedures 11 and 12 are tied to one state each, which gives the order connect, status,
    // start. The other handlers check the state themselves where they need one.
    if (proc == SANREP_GET_REPLICA_STATUS && c->connection_state != REPCONN_CONNECTED) {
        tlog_msg(0, "get_replica_status, connection state is wrong, return -EINVAL");
        return short_reply(c, req, -22);
    }
    if (proc == SANREP_START_REPLICATION && c->connection_state != REPCONN_STATUS_GIVEN) {
        tlog_msg(0, "start_replication, status not present, return -EINVAL");
        return short_reply(c, req, -22);
    }
    rep_args a{};
    const char *missing = nullptr;
    if (rep_get_args(req->XDR_Args, proc, &a, REP_ARGS_HEAD, &missing) != 0) {
        tlog_msg(0, "OnSANREPRequest, procedure %u without its %s", proc, missing ? missing : "arguments");
        // Missing arguments use up the step: the connection moves to the failed state and the call
        // cannot simply be repeated.
        if (proc == SANREP_GET_REPLICA_STATUS) c->connection_state = REPCONN_STATUS_FAILED;
        if (proc == SANREP_START_REPLICATION) c->connection_state = REPCONN_START_FAILED;
        return end_request(c, req, SANRPC_GARBAGE_ARGS);
    }
    // These four have read everything they need with the head. The others still have a map, data
    // or tail arguments to take and call args_done themselves.
    if (proc == SANREP_GET_REPLICA_STATUS || proc == SANREP_START_REPLICATION || proc == SANREP_SYNC_REPLICA ||
        proc == SANREP_STOP_REPLICATION)
        args_done(req);
    switch (proc) {
        case SANREP_ROLE_REVERSAL:
            return role_reversal(c, req, a);
        case SANREP_GET_REPLICA_STATUS:
            return get_replica_status(c, req, a);
        case SANREP_START_REPLICATION:
            return start_replication(c, req, a);
        case SANREP_WRITE_REPLICA:
            return write_replica(c, req, a);
        case SANREP_VALIDATE_SECTORS:
        case SANREP_READ_MICROSCAN:
            return read_and_digest(c, req, a);
        case SANREP_SYNC_REPLICA:
            return sync_replica(c, req);
        case SANREP_WRITE_MICROSCAN:
            return write_microscan(c, req, a);
        case SANREP_STOP_REPLICATION:
            return stop_replication_req(c, req);
        default:
            return end_request(c, req, SANRPC_PROC_UNAVAIL);
    }
}
