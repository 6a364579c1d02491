// Back-end commands: segment I/O (RDEV_IO, upcalls 3 and 18), direct-device commands (upcalls 10 and
// 19), one command on a path (request 36), and path errors reported to user space (upcall 14).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>
#include <openssl/evp.h>

#include "bv_byteorder.h"
#include "bv_clock.h"
#include "bvntrace.h"
#include "kbv_internal.h"
#include "tle_phys_crypt.h"

namespace {

constexpr size_t kRdevBody = sizeof(kbv_up_rdev_io) - sizeof(vtl_upcall_args);
constexpr size_t kDdevBody = sizeof(kbv_up_ddev_io) - sizeof(vtl_upcall_args);
constexpr size_t kSenseRoom = 32;

bool is_rdev_op(int op) {
    return op == BV_OP_READ || op == BV_OP_WRITE || op == BV_OP_WRITE_THROUGH || op == BV_OP_VERIFY ||
           op == BV_OP_SYNC || op == BV_OP_MD5_LOCAL || op == BV_OP_MD5_REMOTE;
}
bool is_digest(int op) { return op == BV_OP_MD5_LOCAL || op == BV_OP_MD5_REMOTE; }
bool is_write(int op) { return op == BV_OP_WRITE || op == BV_OP_WRITE_THROUGH; }

size_t copy_to_iov(const std::vector<iovec> &v, const uint8_t *src, size_t n) {
    san_io io;
    io.iov = v.data();
    io.iovcnt = int(v.size());
    return san_iov_copy_out(io, src, n);
}

// Walker and destructor of a type-0 read: the data sits in a heap buffer named by the result.
void *flat_getsegment(void *param, uint32_t *n) {
    auto *r = static_cast<brevan_command_result *>(param);
    uint32_t left = r->buf.buflen - std::min(r->buf.bufofs, r->buf.buflen);
    if (!left || !*n) {
        *n = 0;
        return nullptr;
    }
    *n = std::min(*n, left);
    void *p = static_cast<uint8_t *>(r->buf.bufptr) + r->buf.bufofs;
    r->buf.bufofs += *n;
    return p;
}
int flat_getpos(void *param) { return int(static_cast<brevan_command_result *>(param)->buf.bufofs); }
int flat_setpos(void *param, uint32_t pos) {
    auto *r = static_cast<brevan_command_result *>(param);
    if (pos > r->buf.buflen) return -1;
    r->buf.bufofs = pos;
    return 0;
}
const brevan_buffer_ops kFlatOps = {flat_getsegment, flat_getpos, flat_setpos};

// Type-0 read buffers the server holds; their destructor may run after the module is gone.
std::atomic<int> g_type0_live{0};

void type0_destructor(brevan_command_result *r) {
    free(r->buf.bufptr);
    free(r);
    g_type0_live--;
}

void status_of(const san_status &st, brevan_command_result *c) {
    c->host_status = st.host_status;
    c->target_status = uint8_t(st.scsi_status >> 1);
    c->driver_status = st.sense_len ? 8 : 0;
    if (st.host_status) c->status = 0x100;
    else if (st.scsi_status == 0) c->status = 0;
    else if (st.scsi_status == 2 && st.sense_len >= 3) c->status = 0x600 + (st.sense[2] & 0x0F);
    else c->status = 0x400 + st.scsi_status;
}

void cdb_rw(uint8_t *cdb, uint32_t *len, uint8_t op10, uint8_t op16, uint64_t lba, uint32_t n) {
    memset(cdb, 0, 16);
    if (lba + n > 0xFFFFFFFFULL) {
        cdb[0] = op16;
        store_be64(cdb + 2, lba);
        store_be32(cdb + 10, n);
        *len = 16;
    } else {
        cdb[0] = op10;
        store_be32(cdb + 2, uint32_t(lba));
        store_be16(cdb + 7, uint16_t(n));
        *len = 10;
    }
}

void finish_counts(kbv_mod *m, const kbv_job_ptr &j, bool failed, uint64_t bytes) {
    kbv_guard g(m->mu);
    kbv_seg &s = *j->seg;
    if (j->direct) {
        m->direct_out--;
        s.cmdsout--;
        return;
    }
    int op = j->rq.operation;
    if (op == BV_OP_READ || is_digest(op)) {
        s.readCmd++;
        s.readError += failed;
        if (!failed) s.kbRead += bytes;
    } else if (is_write(op)) {
        s.writeCmd++;
        s.writeError += failed;
        if (!failed) s.kbWritten += bytes;
    } else {
        s.otherCmd++;
        s.otherError += failed;
    }
    s.cmdsout--;
    m->segment_out--;
}

// Completion of a segment command; data (when any) already sits in rec's data area.
void rdev_complete(kbv_mod *m, const kbv_job_ptr &j, const san_status &st, kbv_bytes rec,
                   uint32_t data_len, void *heap, uint64_t bytes) {
    const brevan_rdev_io_req &rq = j->rq;
    bool failed = st.host_status || st.scsi_status;
    bool no_result = st.host_status != 0;
    kbv_up_rdev_io up{};
    memset(&up, 0, sizeof up);
    up.dh.buffer_num = rq.buffer_num;
    up.cres.user_param = rq.usermode_param;
    up.cres.device = reinterpret_cast<brevan_blockdev *>(rq.pSrdpPtr);
    up.cres.buf = rq.bufdescr;
    up.cres.operation = rq.operation;
    up.completion = rq.usermode_post;
    status_of(st, &up.cres);
    uint8_t *area = rec.data() + kbv_up_align(sizeof(kbv_up_rdev_io));
    uint32_t extra = 0;
    if (!failed && data_len) {
        up.dh.bUserBuf = 1;
        up.dh.uiUserBufLen = data_len;
        extra = data_len;
    } else if (failed && !no_result && st.sense_len) {
        memcpy(area, st.sense, st.sense_len);
        up.dh.bSenseData = 1;
        up.dh.uiSenseDataLen = st.sense_len;
        up.cres.sense_data_len = st.sense_len;
        extra = st.sense_len;
    }
    if (heap) {
        if (failed) {
            free(heap);
        } else {
            up.cres.buf.bufptr = heap;
            up.cres.buf.bufofs = 0;
            up.cres.bufops = &kFlatOps;
            up.cres.destructor = type0_destructor;
            up.cres.dtor_user = 1;
            g_type0_live++;
        }
    }
    if (!failed) extra += kbv_export_expand(m, rq, bytes, area + extra, &up.dh, extra);
    rec.resize(kbv_q_size(kRdevBody, extra));
    kbv_rec_clear_pads(rec, kRdevBody, extra);
    memcpy(rec.data() + sizeof(vtl_upcall_args), reinterpret_cast<uint8_t *>(&up) + sizeof(vtl_upcall_args),
           kRdevBody);
    finish_counts(m, j, failed, bytes);
    uint32_t type = no_result ? UP_RDEV_IO_ERROR : UP_RDEV_IO_DONE;
    if (kbv_q_hand_over(m, type, rec, j->reserved)) return;
    if (!kbv_q_push_built(m, type, std::move(rec), j->reserved) && heap && !failed) {
        // The queue is gone (shutdown): the server will never see the buffer.
        free(heap);
        g_type0_live--;
    }
}

void ddev_complete(kbv_mod *m, const kbv_job_ptr &j, const san_status &st, kbv_bytes rec,
                   uint32_t data_len) {
    const brevan_ddev_io_req &dq = j->dq;
    kbv_up_ddev_io up{};
    memset(&up, 0, sizeof up);
    up.cres.user_param = dq.user_param;
    up.cres.buf = dq.bufdescr;
    up.cres.operation = dq.cmd[0];
    up.completion = dq.user_post;
    status_of(st, &up.cres);
    uint8_t *area = rec.data() + kbv_up_align(sizeof(kbv_up_ddev_io));
    if (data_len) {
        up.dh.bUserBuf = 1;
        up.dh.uiUserBufLen = data_len;
    }
    if (st.sense_len) {
        memmove(area + data_len, st.sense, st.sense_len);
        up.dh.bSenseData = 1;
        up.dh.uiSenseDataOff = data_len;
        up.dh.uiSenseDataLen = st.sense_len;
        up.cres.sense_data_len = st.sense_len;
    }
    rec.resize(kbv_q_size(kDdevBody, data_len + st.sense_len));
    kbv_rec_clear_pads(rec, kDdevBody, data_len + st.sense_len);
    memcpy(rec.data() + sizeof(vtl_upcall_args), reinterpret_cast<uint8_t *>(&up) + sizeof(vtl_upcall_args),
           kDdevBody);
    finish_counts(m, j, st.host_status || st.scsi_status, 0);
    kbv_q_push_built(m, UP_DDEV_IO_DONE, std::move(rec), j->reserved);
}

// A command that found no path serving its GUID.
void complete_no_path(kbv_mod *m, const kbv_job_ptr &j) {
    san_status st;
    st.host_status = 1;
    if (j->direct) {
        finish_counts(m, j, true, 0);
        kbv_q_push(m, UP_DDEV_IO_ERROR, &j->dq, sizeof j->dq, nullptr, 0, j->reserved);
        return;
    }
    rdev_complete(m, j, st, kbv_bytes(kbv_q_size(kRdevBody, 0)), 0, nullptr, 0);
}

void complete_failed(kbv_mod *m, const kbv_job_ptr &j) {
    if (j->direct) ddev_complete(m, j, j->fail, kbv_bytes(kbv_q_size(kDdevBody, kSenseRoom)), 0);
    else rdev_complete(m, j, j->fail, kbv_bytes(kbv_q_size(kRdevBody, kSenseRoom)), 0, nullptr, 0);
}

// With the alias check on, a failed command asks user space and waits, holding no worker.
void raise_path_error(kbv_mod *m, const kbv_job_ptr &j, int unit, int path, const uint8_t *cdb, uint32_t cdblen) {
    const san_path &sp = san_description(m->san).units[unit].paths[path];
    S_ALIAS_CHECK_ERROR e;
    memset(&e, 0, sizeof e);
    e.device.host = uint16_t(sp.host);
    e.device.id = uint8_t(sp.id);
    e.device.lun = uint8_t(sp.lun);
    e.device.channel = uint8_t(sp.channel);
    memcpy(e.guid, j->seg->guid, 16);
    e.host_status = j->fail.host_status;
    e.target_status = uint8_t(j->fail.scsi_status >> 1);
    e.driver_status = j->fail.sense_len ? 8 : 0;
    memcpy(e.sense_data, j->fail.sense, std::min<size_t>(32, j->fail.sense_len));
    memcpy(e.cmd, cdb, std::min<uint32_t>(16, cdblen));
    e.cmdlen = cdblen;
    j->settled = false;
    m->parked++;
    // The time-out is armed before the record can be seen, so it counts from the failure.
    auto reqnum = std::make_shared<std::atomic<uint32_t>>(0);
    {
        std::lock_guard<std::mutex> g(m->mu);
        kbv_deadline_add(m, bv_mono_us() + uint64_t(m->set.path_error_timeout_ms) * 1000, [m, j, reqnum] {
            if (j->settled.exchange(true)) return;
            m->parked--;
            kbv_q_drop_answer(m, *reqnum);
            tlog_msg(1, "kbv: path error not answered in time, failing the command");
            complete_failed(m, j);
        });
    }
    auto answer = [m, j](int32_t result) {
        if (j->settled.exchange(true)) return;
        m->parked--;
        if (result == KBV_PATH_ERROR_RETRY) kbv_work_post(m, [m, j] { kbv_job_run(m, j); });
        else kbv_work_post(m, [m, j] { complete_failed(m, j); });
    };
    uint32_t n = 0;
    kbv_q_push(m, UP_PATH_ERROR, &e, sizeof e, nullptr, 0, 0, answer, &n, true);
    *reqnum = n;
}

// A direct-device command with a key block carries cartridge data: written data goes encrypted (a
// private copy; the caller's buffer is left as it is), delivered data comes back decrypted. No key
// (length 0 or all zero bytes) leaves the data alone.
bool ddev_keyed(const brevan_ddev_io_req &dq) {
    if (dq.ucBufLen == 0) return false;
    for (uint8_t b : dq.ucKeyBuf)
        if (b) return true;
    return false;
}

// Transforms len bytes in place with the command's key; false when the cipher cannot be set up.
bool ddev_transform(const brevan_ddev_io_req &dq, uint8_t *p, uint32_t len, bool encrypt) {
    TLE_CRYPT_CTX c;
    if (TLECryptInit(&c, dq.ucKeyBuf) != 0) return false;
    int rc = encrypt ? EncryptBuffer(&c, dq.ucKeyBuf, p, len, 0) : DecryptBuffer(&c, dq.ucKeyBuf, p, len, 0);
    TLECryptFree(&c);
    return rc == 0;
}

void run_direct(kbv_mod *m, const kbv_job_ptr &j, int unit, int path) {
    const brevan_ddev_io_req &dq = j->dq;
    uint32_t len = dq.bufdescr.buftype == BV_BUF_FLAT ? dq.bufdescr.buflen : 0;
    bool in = len && dq.bufdescr.is_datain;
    const bool keyed = len && ddev_keyed(dq);
    kbv_bytes rec = kbv_q_buffer(m, kbv_q_size(kDdevBody, (in ? len : 0) + kSenseRoom));
    iovec v{};
    san_io io;
    std::vector<uint8_t> sealed;  // the encrypted copy of written data
    if (len) {
        v = in ? iovec{rec.data() + kbv_up_align(sizeof(kbv_up_ddev_io)), len}
               : iovec{static_cast<uint8_t *>(dq.bufdescr.bufptr) + dq.bufdescr.bufofs, len};
        if (keyed && !in) {
            const auto *src = static_cast<const uint8_t *>(v.iov_base);
            sealed.assign(src, src + len);
            if (!ddev_transform(dq, sealed.data(), len, true)) {
                tlog_msg(0, "kbv: direct-device data could not be encrypted, command not sent");
                san_status bad;
                bad.host_status = 1;
                return ddev_complete(m, j, bad, std::move(rec), 0);
            }
            v.iov_base = sealed.data();
        }
        io.dir = in ? SAN_DIR_IN : SAN_DIR_OUT;
        io.iov = &v;
        io.iovcnt = 1;
    }
    san_status st;
    san_exec(m->san, unit, path, dq.cmd, dq.cmdlen, io, &st);
    bool failed = st.host_status || st.scsi_status;
    bool alias;
    {
        std::lock_guard<std::mutex> g(m->mu);
        alias = m->alias_check;
    }
    if (failed && alias) {
        j->fail = st;
        return raise_path_error(m, j, unit, path, dq.cmd, dq.cmdlen);
    }
    // Data a unit delivered before ending with a check condition (a short tape block) is delivered
    // too; nothing beyond what it transferred.
    uint32_t delivered = in && !st.host_status ? std::min<uint32_t>(st.xfer, len) : 0;
    if (keyed && delivered && !ddev_transform(dq, static_cast<uint8_t *>(v.iov_base), delivered, false)) {
        tlog_msg(0, "kbv: direct-device data could not be decrypted, none delivered");
        delivered = 0;
        st.host_status = 1;
    }
    ddev_complete(m, j, st, std::move(rec), delivered);
}

bool alias_on(kbv_mod *m) {
    std::lock_guard<std::mutex> g(m->mu);
    return m->alias_check;
}

void flush_done(kbv_mod *m, kbv_flush_wait &w, int unit, int path, const san_status &st) {
    if ((st.host_status || st.scsi_status) && alias_on(m)) {
        w.j->fail = st;
        return raise_path_error(m, w.j, unit, path, w.cdb, w.cdblen);
    }
    rdev_complete(m, w.j, st, std::move(w.rec), 0, nullptr, w.bytes);
}

// Flushes of one path under way at once: a second may begin while the first runs, so the device
// writes one batch back while the next one's flush starts, as concurrent callers of the flush would
// have it; more would only split batches.
constexpr int kFlushesAtOnce = 2;

kbv_flushq &flushq_of(kbv_mod *m, int unit, int path) {
    return *m->flushq[size_t(unit)][size_t(path)];
}

// The epoch a write-through's write begins in.
uint64_t write_begin(kbv_flushq &f) {
    std::lock_guard<std::mutex> g(f.mu);
    f.writing[f.epoch]++;
    return f.epoch;
}

// Under f.mu: the waiting batch may be flushed (once no flush runs).
bool batch_ready(const kbv_flushq &f) {
    return !f.waiting.empty() && (f.writing.empty() || f.writing.begin()->first >= f.batch_close);
}

// Under f.mu (held by lk): runs flushes while a batch is ready and a flush may begin.
void flush_batches(kbv_mod *m, int unit, int path, kbv_flushq &f, std::unique_lock<std::mutex> &lk) {
    std::vector<kbv_flush_wait> batch;
    while (f.running < kFlushesAtOnce && batch_ready(f)) {
        batch.swap(f.waiting);
        ++f.flushes;
        ++f.running;
        lk.unlock();
        static const uint8_t kSync[10] = {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        san_status st;
        san_exec(m->san, unit, path, kSync, 10, san_io{}, &st);
        for (auto &b : batch) flush_done(m, b, unit, path, st);
        batch.clear();
        lk.lock();
        --f.running;
    }
}

// Group commit: a write-through whose data is on the unit, or a sync, completes after a flush that
// began after it arrived. Up to kFlushesAtOnce flushes run per path; what arrives while they all run
// waits, and the thread that makes a batch ready (the last of its writes, or a flush that ended)
// runs its flush.
// epoch: the write-through's from write_begin, which ends here; a sync passes none.
void group_flush(kbv_mod *m, int unit, int path, const uint64_t *epoch, kbv_flush_wait *w) {
    kbv_flushq &f = flushq_of(m, unit, path);
    std::unique_lock<std::mutex> lk(f.mu);
    if (epoch) {
        auto it = f.writing.find(*epoch);
        if (it != f.writing.end() && --it->second == 0) f.writing.erase(it);
    }
    if (w) {
        if (f.waiting.empty()) f.batch_close = ++f.epoch;
        f.waiting.push_back(std::move(*w));
    }
    flush_batches(m, unit, path, f, lk);
}

// Bytes of a segment command that come back in the completion's data area. Type 1 reads, and type 2
// ones while the list's cursor calls are installed, are written into the server's buffer itself, so
// their completion carries no data (the server has nothing to copy); digests and type 2 reads without
// the cursor calls come back in the area.
uint32_t area_bytes(int op, const brevan_bufferdesc &bd, uint64_t bytes) {
    bool in_server_buffer = bd.buftype == BV_BUF_FLAT || bd.buftype == BV_BUF_SIOLIST;
    if (is_digest(op)) return in_server_buffer ? 16 : 0;
    if (op != BV_OP_READ || !in_server_buffer) return 0;
    if (bd.buftype == BV_BUF_FLAT || kbv_sio_ops()) return 0;
    return uint32_t(bytes);
}

// Runs a segment command on its path and completes it. nowait: only when it waits on nothing but the
// page cache (san_io::nowait); false, with nothing done, otherwise.
bool run_segment(kbv_mod *m, const kbv_job_ptr &j, int unit, int path, bool nowait = false) {
    const brevan_rdev_io_req &rq = j->rq;
    const kbv_seg &s = *j->seg;
    int op = rq.operation;
    uint32_t n = uint32_t(rq.num_sectors);
    uint64_t bytes = uint64_t(n) * s.blksize;
    uint64_t lba = uint64_t(s.startblk) + rq.start_sector;
    const brevan_bufferdesc &bd = rq.bufdescr;
    uint32_t data_len = j->area_len;   // fixed at the request, with the queue room it reserved
    kbv_bytes rec = kbv_q_buffer(m, kbv_q_size(kRdevBody, data_len + kSenseRoom + kbv_export_room(rq)));
    uint8_t *area = rec.data() + kbv_up_align(sizeof(kbv_up_rdev_io));

    uint8_t cdb[16];
    uint32_t cdblen = 10;
    san_status st;
    bool local = false;   // failed here, not on the path
    void *heap = nullptr;
    std::vector<uint8_t> digest_data;
    std::vector<iovec> v;
    san_io io;
    io.info_base = s.startblk;
    io.nowait = nowait;
    if (op == BV_OP_SYNC) {
        memset(cdb, 0, 16);
        cdb[0] = 0x35;
    } else if (op == BV_OP_VERIFY) {
        cdb_rw(cdb, &cdblen, 0x2F, 0x8F, lba, n);
    } else if (is_write(op)) {
        cdb_rw(cdb, &cdblen, 0x2A, 0x8A, lba, n);
        v = j->iov;
        local = j->iov_bad;   // the buffer ran out while walking it
        io.dir = SAN_DIR_OUT;
    } else {
        cdb_rw(cdb, &cdblen, 0x28, 0x88, lba, n);
        io.dir = SAN_DIR_IN;
        if (is_digest(op)) {
            digest_data.resize(bytes);
            v.push_back({digest_data.data(), bytes});
        } else if (data_len) {
            v.push_back({area, bytes});
        } else if (bd.buftype == BV_BUF_NONE) {
            heap = malloc(bytes ? bytes : 1);
            v.push_back({heap, bytes});
        } else {
            v = j->iov;
            local = j->iov_bad;
        }
    }
    if (local) {
        st.scsi_status = 2;
        st.sense_len = san_build_sense(st.sense, 5, 0x24, 0);
    }
    io.iov = v.data();
    io.iovcnt = int(v.size());
    if (st.scsi_status == 0 && (n || op == BV_OP_SYNC)) {
        bool through = op == BV_OP_WRITE_THROUGH;
        uint64_t epoch = through ? write_begin(flushq_of(m, unit, path)) : 0;
        if (op != BV_OP_SYNC) san_exec(m->san, unit, path, cdb, cdblen, io, &st);
        if (st.would_block) {
            free(heap);
            return false;
        }
        if ((through || op == BV_OP_SYNC) && !st.scsi_status && !st.host_status) {
            kbv_flush_wait w{j, std::move(rec), {}, cdblen, bytes};
            memcpy(w.cdb, cdb, 16);
            group_flush(m, unit, path, through ? &epoch : nullptr, &w);
            return true;
        }
        if (through) group_flush(m, unit, path, &epoch, nullptr);   // a failed write waits for no flush
    }
    bool failed = st.host_status || st.scsi_status;
    if (failed && !local) {
        if (alias_on(m)) {
            free(heap);
            j->fail = st;
            raise_path_error(m, j, unit, path, cdb, cdblen);
            return true;
        }
    } else if (is_digest(op)) {
        uint8_t md[16];
        unsigned int mdlen = 0;
        EVP_Digest(digest_data.data(), digest_data.size(), md, &mdlen, EVP_md5(), nullptr);
        if (data_len) {
            memcpy(area, md, 16);
        } else if (bd.buftype == BV_BUF_NONE) {
            heap = malloc(16);
            memcpy(heap, md, 16);
        } else if (!kbv_buffer_iov(bd, 16, &v) || copy_to_iov(v, md, 16) < 16) {
            st.scsi_status = 2;
            st.sense_len = san_build_sense(st.sense, 5, 0x24, 0);
        }
    }
    if (heap) {
        // A type-0 read hands its heap buffer over in the result's descriptor.
        j->rq.bufdescr.buflen = is_digest(op) ? 16 : uint32_t(bytes);
    }
    rdev_complete(m, j, st, std::move(rec), data_len, heap, bytes);
    return true;
}

}  // namespace

// The pieces of a server buffer (types 1, 2, 3) from its offset, len bytes; false when it runs out.
bool kbv_buffer_iov(const brevan_bufferdesc &bd, uint32_t len, std::vector<iovec> *out) {
    out->clear();
    if (len == 0) return true;
    switch (bd.buftype) {
        case BV_BUF_FLAT:
            if (!bd.bufptr) return false;
            out->push_back({static_cast<uint8_t *>(bd.bufptr) + bd.bufofs, len});
            return true;
        case BV_BUF_SIOLIST: {
            const kbv_siodatalist_ops *ops = kbv_sio_ops();
            if (!ops || !bd.bufptr) return false;
            alignas(16) uint8_t cur[KBV_SIO_CURSOR_BYTES] = {};
            ops->init_pointer(bd.bufptr, cur);
            if (bd.bufofs) ops->advance_pointer(cur, bd.bufofs);
            while (len) {
                uint32_t n = 0;
                void *p = ops->get_pointer(cur, &n);
                if (!p || n == 0) return false;
                uint32_t k = std::min(n, len);
                out->push_back({p, k});
                ops->advance_pointer(cur, k);
                len -= k;
            }
            return true;
        }
        case BV_BUF_OPS: {
            auto *ops = static_cast<const brevan_buffer_ops *>(bd.bufptr);
            if (!ops || !ops->getsegment || !ops->setpos || ops->setpos(bd.param, bd.bufofs) < 0) return false;
            while (len) {
                uint32_t n = len;
                void *p = ops->getsegment(bd.param, &n);
                if (!p || n == 0) return false;
                n = std::min(n, len);
                out->push_back({p, n});
                len -= n;
            }
            return true;
        }
        default:
            return false;
    }
}

const kbv_pathst *kbv_path_for(kbv_mod *m, const uint8_t *guid) {
    for (auto &p : m->paths)
        if (p.serves && memcmp(p.guid, guid, 16) == 0) return &p;
    return nullptr;
}

// The commands held for a GUID, or null when it has none (under m->mu).
static std::deque<kbv_job_ptr> *held_jobs(kbv_mod *m, const uint8_t *guid) {
    if (m->held.empty()) return nullptr;
    auto h = m->held.find(std::string(reinterpret_cast<const char *>(guid), 16));
    return h == m->held.end() ? nullptr : &h->second;
}

// Runs a job, or with nowait runs it only when it cannot wait; false when it was left for a worker.
static bool job_run(kbv_mod *m, const kbv_job_ptr &j, bool nowait) {
    int unit = -1, path = -1;
    bool shut;
    {
        kbv_guard g(m->mu);
        shut = m->shut;
        if (!shut) {
            if (std::deque<kbv_job_ptr> *h = held_jobs(m, j->seg->guid)) {
                if (nowait) return false;
                h->push_back(j);   // held again on a retry
                return true;
            }
            if (const kbv_pathst *p = kbv_path_for(m, j->seg->guid)) {
                unit = p->unit;
                path = p->path;
            }
        }
    }
    if (shut || unit < 0) {
        if (nowait) return false;
        if (unit < 0 && !shut) {
            complete_no_path(m, j);
            return true;
        }
        // After shutdown nothing more reaches the server.
        kbv_q_unreserve(m, j->reserved);
        finish_counts(m, j, true, 0);
        return true;
    }
    if (j->direct) {
        if (nowait) return false;
        run_direct(m, j, unit, path);
        return true;
    }
    return run_segment(m, j, unit, path, nowait);
}

void kbv_job_run(kbv_mod *m, kbv_job_ptr j) {
    job_run(m, j, false);
}

// Takes the job's queue room and counts it out, then answers whether it may run now; false when it
// was held behind its unit's held commands, so they are released in order (under m->mu).
static int take_or_hold(kbv_mod *m, const kbv_job_ptr &j, std::atomic<int> &out, bool *run) {
    *run = false;
    if (!kbv_q_reserve(m, j->reserved)) return -EAGAIN;
    j->seg->cmdsout++;
    out++;
    if (std::deque<kbv_job_ptr> *h = held_jobs(m, j->seg->guid)) h->push_back(j);
    else *run = true;
    return 0;
}

static void run_later(kbv_mod *m, const kbv_job_ptr &j) {
    kbv_work_post(m, [m, j] { kbv_job_run(m, j); });
}

// A read at least this long is worth a worker's wake-up when others are under way: a sleeping
// worker can take 50-100 us to run on a loaded machine, longer than copying a smaller read. At most
// the default command size (256 sectors): the server cuts larger reads into commands of that size,
// and drives reading at once would otherwise all be copied on the one thread that submits them.
constexpr uint64_t kSideBySideRead = 128 * 1024;

// Whether the caller has more than this command under way: others counted out and not completed, or
// completions not yet fetched.
static bool others_outstanding(kbv_mod *m) {
    if (m->segment_out.load() > 1) return true;
    kbv_guard g(m->q.mu);
    return !m->q.q.empty();
}

static int start_or_hold(kbv_mod *m, const kbv_job_ptr &j, std::atomic<int> &out) {
    bool run;
    int r;
    {
        std::lock_guard<std::mutex> g(m->mu);
        r = take_or_hold(m, j, out, &run);
    }
    if (run) run_later(m, j);
    return r;
}

int kbv_rdev_io(kbv_mod *m, brevan_rdev_io_req *r) {
    kbv_job_ptr j = std::make_shared<kbv_job>();
    j->rq = *r;   // the server frees its record at once
    const brevan_rdev_io_req &rq = j->rq;
    int op = rq.operation;
    bool run = false;
    int rc = 0;
    uint64_t walk_len = 0;
    uint64_t len = 0;   // bytes the command moves
    {
        kbv_guard g(m->mu);
        auto it = m->segs.find(rq.sSrdpDev.kern_srdp_ptr);
        if (it == m->segs.end()) return -EINVAL;
        j->seg = it->second;
        const kbv_seg &s = *j->seg;
        if (!is_rdev_op(op)) return -EINVAL;
        if (rq.num_sectors < 0 || uint32_t(rq.num_sectors) > m->set.max_sectors) return -EINVAL;
        uint64_t nblk = uint64_t(s.endblk) - s.startblk + 1;
        if (op != BV_OP_SYNC && uint64_t(rq.start_sector) + uint64_t(rq.num_sectors) > nblk) return -EINVAL;
        uint64_t bytes = uint64_t(rq.num_sectors) * s.blksize;
        len = bytes;
        const brevan_bufferdesc &bd = rq.bufdescr;
        bool needs_buf = op == BV_OP_READ || is_write(op) || is_digest(op);
        uint64_t need = is_digest(op) ? 16 : bytes;
        if (needs_buf) {
            switch (bd.buftype) {
                case BV_BUF_NONE:
                    if (is_write(op)) return -EINVAL;   // type 0 only for reads
                    break;
                case BV_BUF_FLAT:
                    if (!bd.bufptr || bd.buflen < need) return -EINVAL;
                    break;
                case BV_BUF_SIOLIST:
                    if (!bd.bufptr || bd.buflen < need || (is_write(op) && !kbv_sio_ops())) return -EINVAL;
                    break;
                case BV_BUF_OPS: {
                    auto *ops = static_cast<const brevan_buffer_ops *>(bd.bufptr);
                    if (!ops || !ops->getsegment || !ops->setpos || bd.buflen < need) return -EINVAL;
                    break;
                }
                default:
                    return -EINVAL;
            }
        }
        j->area_len = area_bytes(op, bd, bytes);
        j->reserved = kbv_q_size(kRdevBody, j->area_len + kSenseRoom + kbv_export_room(rq));
        bool walk = bytes && (is_write(op) || (op == BV_OP_READ && !j->area_len && bd.buftype != BV_BUF_NONE));
        if (!walk || bd.buftype == BV_BUF_FLAT) {
            if (walk) j->iov_bad = !kbv_buffer_iov(bd, uint32_t(bytes), &j->iov);
            rc = take_or_hold(m, j, m->segment_out, &run);   // in the same hold of the lock: one per command
        } else {
            walk_len = bytes;
        }
    }
    if (walk_len) {
        // The buffer's pieces are found here, on the caller's thread and with no lock held, before the
        // command can run: commands on one buffer run side by side on the workers, and a walker's
        // position belongs to its caller.
        j->iov_bad = !kbv_buffer_iov(rq.bufdescr, uint32_t(walk_len), &j->iov);
        kbv_guard g(m->mu);
        rc = take_or_hold(m, j, m->segment_out, &run);
    }
    // A read the page cache holds, or a plain write into it, runs here on the caller's thread: waking
    // a worker and the completion's thread costs more than the copy. Its completion is delivered as a
    // worker's would be. A large read beside other outstanding commands goes to a free worker instead,
    // so a caller with several in flight has them copied side by side; writes gain nothing from that
    // (buffered writes of one file take its inode lock in turn).
    if (run && (op == BV_OP_READ || op == BV_OP_WRITE) && !j->iov_bad) {
        if (op == BV_OP_READ && len >= kSideBySideRead && others_outstanding(m) &&
            kbv_work_post_if_free(m, [m, j] { kbv_job_run(m, j); }))
            return rc;
        if (job_run(m, j, true)) return rc;
    }
    if (run) run_later(m, j);
    return rc;
}

int kbv_ddev_io(kbv_mod *m, brevan_ddev_io_req *r) {
    kbv_job_ptr j = std::make_shared<kbv_job>();
    j->direct = true;
    j->dq = *r;
    const brevan_ddev_io_req &dq = j->dq;
    if (dq.cmdlen == 0 || dq.cmdlen > 16 || dq.ucBufLen > 16) return -EINVAL;
    const brevan_bufferdesc &bd = dq.bufdescr;
    if (bd.buftype != BV_BUF_NONE && (bd.buftype != BV_BUF_FLAT || (bd.buflen && !bd.bufptr))) return -EINVAL;
    uint32_t in = bd.buftype == BV_BUF_FLAT && bd.is_datain ? bd.buflen : 0;
    {
        std::lock_guard<std::mutex> g(m->mu);
        auto it = m->segs.find(dq.srdp);
        if (it == m->segs.end()) return -EINVAL;
        j->seg = it->second;
        memcpy(m->last_key, dq.ucKeyBuf, 16);
        m->last_key_len = dq.ucBufLen;
    }
    j->reserved = std::max(kbv_q_size(kDdevBody, in + kSenseRoom), kbv_q_size(sizeof(brevan_ddev_io_req), 0));
    return start_or_hold(m, j, m->direct_out);
}

int kbv_exec_scsi(kbv_mod *m, ioctl_exec_scsi *x, unsigned long size) {
    ioctl_exec_scsi h;
    memcpy(&h, x, sizeof h);
    if (h.signature != KBV_EXEC_SCSI_SIGNATURE || h.struct_size != sizeof h || h.buflen_alloc != size ||
        h.buflen_alloc < sizeof h || h.buflen_send > h.buflen_alloc - sizeof h ||
        h.buflen_recv > h.buflen_alloc - sizeof h || (h.buflen_send && h.buflen_recv) || h.cmdlen == 0 ||
        h.cmdlen > 16)
        return -EINVAL;
    int path = 0;
    int unit = san_find_path(m->san, h.adapter, h.channel, h.scsi, h.lun, &path);
    if (unit < 0) {
        x->retcode = -6;
        return 0;
    }
    uint8_t *area = reinterpret_cast<uint8_t *>(x) + sizeof h;
    iovec v{area, h.buflen_send ? h.buflen_send : h.buflen_recv};
    san_io io;
    if (v.iov_len) {
        io.dir = h.buflen_send ? SAN_DIR_OUT : SAN_DIR_IN;
        io.iov = &v;
        io.iovcnt = 1;
    }
    san_status st;
    san_exec(m->san, unit, path, h.command, h.cmdlen, io, &st);
    san_linux_status ls = san_linux_status_of(st);
    x->retcode = 0;
    x->sense_length = san_sense_copy(st, x->sense_data, sizeof x->sense_data);
    x->host_status = ls.host;
    x->target_status = ls.target;
    x->driver_status = ls.driver;
    return 0;
}

int kbv_type0_live() { return g_type0_live.load(); }
