// Block-device operations: wrappers, the compound I/O of a virtual device, segment I/O to the kernel,
// statistics, buffer walkers and scatter-list helpers.
#include "blockdev.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bv_byteorder.h"
#include "bvntrace.h"
#include "sio_xdr.h"
#include "vdev.h"
#include "vdev_kreq.h"
#include "zv_buftype.h"

// Callers get the address of iores, and params_of casts it back to the whole request, which holds
// only while iores sits at offset 0.
static_assert(offsetof(vdev_io_params, iores) == 0, "the compound result leads its request");

// ---- wrappers -----------------------------------------------------------------------------------

namespace {

// The wrappers below all end here, so a null device or one without an I/O function gives -6
// (-ENXIO) and post is not called.
int call_io(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
            brevan_post_fn post, void *param) {
    if (!dev || !dev->user_io_func) return -6;
    return dev->user_io_func(dev, code, start, count, buf, post, param);
}

}  // namespace

int READ_BLOCKDEV(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                  brevan_post_fn post, void *param) {
    return call_io(dev, BV_OP_READ, start, count, buf, post, param);
}
int WRITE_BLOCKDEV(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                   brevan_post_fn post, void *param) {
    return call_io(dev, BV_OP_WRITE, start, count, buf, post, param);
}
int WRITE_THROUGH_BLOCKDEV(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                           brevan_post_fn post, void *param) {
    return call_io(dev, BV_OP_WRITE_THROUGH, start, count, buf, post, param);
}
int VERIFY_BLOCKDEV(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_post_fn post, void *param) {
    return call_io(dev, BV_OP_VERIFY, start, count, nullptr, post, param);
}
int SYNC_BLOCKDEV(brevan_blockdev *dev, brevan_post_fn post, void *param) {
    return call_io(dev, BV_OP_SYNC, 0, 0, nullptr, post, param);
}
int READ_BLOCKDEV_CONTROL(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                          brevan_post_fn post, void *param) {
    return call_io(dev, BV_OP_CONTROL_READ, start, count, buf, post, param);
}
int WRITE_BLOCKDEV_CONTROL(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                           brevan_post_fn post, void *param) {
    return call_io(dev, BV_OP_CONTROL_WRITE, start, count, buf, post, param);
}
int READ_MD5_LOCAL(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                   brevan_post_fn post, void *param) {
    return call_io(dev, BV_OP_MD5_LOCAL, start, count, buf, post, param);
}
int READ_MD5_REMOTE(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                    brevan_post_fn post, void *param) {
    return call_io(dev, BV_OP_MD5_REMOTE, start, count, buf, post, param);
}

// Uses the result's own destructor only when dtor_user is exactly 1 and a destructor is set; any
// other result has to be a plain malloc block. Compound results take the first path, because their
// memory belongs to a pool.
void brevan_release_result(brevan_command_result *res) {
    if (!res) return;
    if (res->dtor_user == 1 && res->destructor)
        res->destructor(res);
    else
        free(res);
}

// Counts one ended command on the device it was issued to. A failed command adds to the command
// total as well as the error total; codes without a case, such as sync and the digests, change
// nothing.
void io_stats_update(brevan_command_result *res) {
    brevan_blockdev *d = res->device;
    if (!d) return;
    bool failed = res->status != 0;
    switch (res->operation) {
        case BV_OP_READ:
            d->kbRead += res->buf.buflen;
            d->readCmd++;
            d->readError += failed;
            break;
        case BV_OP_WRITE:
        case BV_OP_WRITE_THROUGH:
            d->kbWritten += res->buf.buflen;
            d->writeCmd++;
            d->writeError += failed;
            break;
        case BV_OP_VERIFY:
            d->otherCmd++;
            d->otherError += failed;
            break;
        default:
            break;
    }
}

// One piece of a compound request: its own descriptor, where it lies, and its result once done.
struct vdev_piece {
    // Borrowed: the request outlives its pieces, because finish frees them before the caller gets
    // the result to release.
    vdev_io_params *p;
    uint32_t index;      // order within the request
    int dev;             // its segment
    uint32_t blkoffset;  // first block of that segment within the device
    // A private copy, kept in the piece because the started device is given a pointer to it.
    brevan_bufferdesc buf;
    brevan_command_result *res;
    vdev_piece *next;  // done pieces, in index order
};

// ---- compound I/O -------------------------------------------------------------------------------

namespace {

bool is_digest(int code) {
    return code == BV_OP_MD5_LOCAL || code == BV_OP_MD5_REMOTE;
}

// The cast needs dev to be the first member of a brevan_compound_dev, so vdev_io must be given
// such a device.
brevan_compound_dev *compound_of(brevan_blockdev *dev) {
    return reinterpret_cast<brevan_compound_dev *>(dev);
}
vdev_io_params *params_of(brevan_command_result *res) {
    return reinterpret_cast<vdev_io_params *>(res);
}

// Null when index lies past the last segment; start_piece relies on that to see that a sync has
// reached the end.
brevan_rDevice *segment_at(brevan_compound_dev *cd, int index) {
    brevan_rDevice *s = cd->first;
    for (int i = 0; s && i < index; ++i) s = s->next_rdev;
    return s;
}

// Pieces of one request in flight at once: enough to keep the kernel's workers busy, few enough
// that one large request leaves room for others.
constexpr int kPiecesInFlight = 8;

void piece_post(brevan_command_result *res);

// Runs when the caller releases the compound result, so the device's command count covers a
// request until its release and not just its completion. The piece results go first because the
// list that holds them lies inside the request.
void vdev_destructor(brevan_command_result *res) {
    vdev_io_params *p = params_of(res);
    if (p->iores.device) blockdev_cmdsout(p->iores.device).fetch_sub(1, std::memory_order_relaxed);
    result_list_release(&p->res);
    qln_objectlist_free(vdev_iop_pool, p);
}

// Starts the next piece at (cur_dev, startblk) and moves the cursor past it; 0 or a start error.
int start_piece(vdev_io_params *p) {
    brevan_compound_dev *cd = compound_of(p->iores.device);
    int code = p->iores.operation;
    brevan_rDevice *seg = segment_at(cd, p->cur_dev);
    if (!seg) return -6;
    uint32_t n = 0;
    if (code != BV_OP_SYNC) {
        while (p->startblk >= seg->dev.nblk) {
            if (!seg->next_rdev) return -22;
            p->startblk -= seg->dev.nblk;
            p->cur_blkoffset += seg->dev.nblk;
            p->cur_dev++;
            seg = seg->next_rdev;
        }
        n = std::min(seg->dev.nblk - p->startblk, p->nblk);
        // A max_sectors of 0 means no limit.
        if (seg->max_sectors) n = std::min(n, seg->max_sectors);
        // Digests of parts cannot be joined into the digest of the whole, so a range that crosses
        // a segment end or exceeds max_sectors is refused.
        if (is_digest(code) && n < p->nblk) return -22;
    }
    auto *pc = static_cast<vdev_piece *>(calloc(1, sizeof(vdev_piece)));
    if (!pc) return -12;
    pc->p = p;
    pc->index = p->pieces_started;
    pc->dev = p->cur_dev;
    pc->blkoffset = p->cur_blkoffset;
    brevan_bufferdesc *bd = nullptr;
    if (p->has_buf) {
        // iores.buf is the moving cursor over the caller's buffer, so this copy already points at
        // the piece's first byte. Its buflen is cut to the piece, except for a digest, whose
        // buffer holds the digest and not the blocks.
        pc->buf = p->iores.buf;
        if (!is_digest(code) && pc->buf.buftype != BV_BUF_NONE) pc->buf.buflen = n * cd->dev.blksize;
        bd = &pc->buf;
    }
    uint32_t start = p->startblk;
    // The cursor moves before the call: the piece may complete inside it.
    if (code == BV_OP_SYNC) {
        // A sync sends one piece to each segment; sync_left drops to 0 once the index has passed
        // the last one.
        p->cur_dev++;
        p->sync_left = segment_at(cd, p->cur_dev) != nullptr;
    } else {
        uint32_t bytes = n * cd->dev.blksize;
        p->startblk += n;
        p->nblk -= n;
        // A flat buffer's next piece gets its own address, so each piece's descriptor starts at 0.
        if (p->iores.buf.buftype == BV_BUF_FLAT)
            p->iores.buf.bufptr = static_cast<uint8_t *>(p->iores.buf.bufptr) + bytes;
        else
            p->iores.buf.bufofs += bytes;
        p->totalbytes += bytes;
    }
    // Counted before the call too, since piece_post takes the piece off pieces_out again.
    p->pieces_started++;
    p->pieces_out++;
    int r = code == BV_OP_SYNC ? SYNC_BLOCKDEV(&seg->dev, piece_post, pc)
                               : call_io(&seg->dev, code, start, n, bd, piece_post, pc);
    // A device function that returns an error must not also call post, because the piece is freed
    // here. The cursor stays advanced; that is harmless, as vdev_io drops the request when the
    // first start fails and pump starts nothing after a later failure.
    if (r < 0) {
        p->pieces_out--;
        p->pieces_started--;
        free(pc);
    }
    return r;
}

// After a failed start or a failed piece the rest of the range is given up, while pieces already
// out still run to their end.
bool more_to_start(const vdev_io_params *p) {
    if (p->start_error || p->failed) return false;
    return p->iores.operation == BV_OP_SYNC ? p->sync_left != 0 : p->nblk != 0;
}

// Names a block of the virtual device in a piece's sense and folds the key into the three that
// callers act on.
void relocate_sense(vdev_io_params *p, const vdev_piece *pc, uint8_t *sense, uint32_t len) {
    // In fixed-format SCSI sense data the top bit of byte 0 marks the information field, bytes 3
    // to 6, as valid; reading it takes at least seven bytes.
    if (len >= 7 && sense[0] >= 0xF0) {
        uint32_t info = load_be32(sense + 3);
        brevan_rDevice *seg = segment_at(compound_of(p->iores.device), pc->dev);
        // The segment reports its own block number: block 20 of a segment with blkoffset 1000
        // becomes 1020. A number outside the segment is left as it is.
        if (seg && info < seg->dev.nblk) store_be32(sense + 3, info + pc->blkoffset);
    }
    // Keys 2 (not ready) and 5 (illegal request) pass through; other values become 3 (medium
    // error).
    if (len >= 3 && sense[2] != 2 && sense[2] != 5) sense[2] = 3;
}

// Every piece has ended: the results go to the list in order, the first failed piece's status
// becomes the request's, and the caller's post runs.
void finish(vdev_io_params *p) {
    // Index order matters twice: a walk over the results must meet the data in block order, and
    // the failure reported is that of the lowest piece, whichever failed first in time.
    for (vdev_piece *pc = p->done; pc;) {
        brevan_command_result *res = pc->res;
        if (res->status != 0 && !p->iores.status) {
            p->iores.status = res->status;
            p->iores.host_status = res->host_status;
            p->iores.target_status = res->target_status;
            p->iores.driver_status = res->driver_status;
            if (res->sense_data && res->sense_data_len) {
                relocate_sense(p, pc, res->sense_data, res->sense_data_len);
                // Points into the piece's result, which the request's list owns, so the sense
                // bytes last until the caller releases the request.
                p->iores.sense_data = res->sense_data;
                p->iores.sense_data_len = res->sense_data_len;
            }
        }
        result_list_append(&p->res, res);
        vdev_piece *next = pc->next;
        free(pc);
        pc = next;
    }
    p->done = nullptr;
    // A failed piece's status wins over a start error. The negative code is converted to unsigned,
    // so -12 becomes 4294967284.
    if (p->start_error && !p->iores.status) p->iores.status = uint32_t(p->start_error);
    // start_piece has moved bufptr or bufofs along; the caller gets back the descriptor it passed
    // in.
    p->iores.buf = p->save_buf;
    io_stats_update(&p->iores);
    // The caller may release the result inside its post, so p must not be touched after this call,
    // neither here nor in pump, piece_post or vdev_io.
    p->caller_post(&p->iores);
}

// Starts pieces until kPiecesInFlight are out or none is left, then finishes the request once
// nothing is out. Only the outermost call acts: a piece completing inside a start comes back here.
void pump(vdev_io_params *p) {
    // A nested call returns here, and the outer loop sees the lower pieces_out at its next test.
    // Otherwise pieces that complete at once would nest ever deeper, and an inner call could
    // finish the request while the outer one still uses it.
    if (p->pumping) return;
    p->pumping = 1;
    while (p->pieces_out < kPiecesInFlight && more_to_start(p)) {
        int r = start_piece(p);
        if (r < 0) p->start_error = r;
    }
    p->pumping = 0;
    // Nothing is out and nothing will start, so no further piece_post can arrive and finish runs
    // once.
    if (p->pieces_out == 0 && !more_to_start(p)) finish(p);
}

void piece_post(brevan_command_result *res) {
    auto *pc = static_cast<vdev_piece *>(res->user_param);
    vdev_io_params *p = pc->p;
    pc->res = res;
    if (res->status != 0) p->failed = 1;  // no further piece starts
    // Into the done list by index; pieces mostly end in order, so the walk is short from the tail.
    vdev_piece **at = &p->done;
    // With pieces 0 and 2 done, piece 1 fails the tail test, walks past 0 and lands before 2,
    // which stays the tail. Piece 3 then goes straight behind 2.
    if (p->done_tail && p->done_tail->index < pc->index)
        at = &p->done_tail->next;
    else
        while (*at && (*at)->index < pc->index) at = &(*at)->next;
    pc->next = *at;
    *at = pc;
    if (!pc->next) p->done_tail = pc;
    // Comes after the insertion, because pump may now find pieces_out at 0 and call finish, which
    // walks the list.
    p->pieces_out--;
    pump(p);
}

// Codes 209 and 210 are a read and a write-through of the control segment.
int control_io(brevan_compound_dev *cd, int code, uint32_t start, uint32_t count, brevan_bufferdesc *bufdescr,
               brevan_post_fn post, void *param) {
    // The call goes straight to the control segment without a compound request: post receives that
    // segment's own result, and the virtual device's command count is not touched. start and count
    // are in the control segment's blocks.
    brevan_rDevice *c = cd->control_dev;
    if (!c || !c->dev.user_io_func) return -22;
    if (start >= c->dev.nblk || uint64_t(start) + count > c->dev.nblk) return -22;
    if (bufdescr && bufdescr->buftype != BV_BUF_NONE && bufdescr->buflen < uint64_t(count) * c->dev.blksize)
        return -14;
    return c->dev.user_io_func(&c->dev, code == BV_OP_CONTROL_READ ? BV_OP_READ : BV_OP_WRITE_THROUGH, start,
                               count, bufdescr, post, param);
}

}  // namespace

int vdev_io(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, brevan_bufferdesc *bufdescr,
            brevan_post_fn post, void *param) {
    // Except for the control codes, a negative return means the request was dropped and its result
    // never reaches post. On 0, post gets the result once all pieces have ended, possibly before
    // vdev_io returns, and the caller must then release it with brevan_release_result. post must
    // not be null.
    if (!dev) return -6;
    brevan_compound_dev *cd = compound_of(dev);
    switch (code) {
        case BV_OP_READ:
        case BV_OP_WRITE:
        case BV_OP_VERIFY:
        case BV_OP_WRITE_THROUGH:
        case BV_OP_MD5_LOCAL:
        case BV_OP_MD5_REMOTE:
            // In 64 bits: start + count must not wrap past the check.
            if (start >= dev->nblk || uint64_t(start) + count > dev->nblk) return -22;
            break;
        case BV_OP_SYNC:
            // A sync covers the whole device, so the caller's range is ignored.
            start = count = 0;
            break;
        case BV_OP_CONTROL_READ:
        case BV_OP_CONTROL_WRITE:
            return control_io(cd, code, start, count, bufdescr, post, param);
        default:
            tlog_msg(0, "vdev_io, operation %d not supported, return -EINVAL", code);
            return -22;
    }
    if (bufdescr && bufdescr->buftype != BV_BUF_NONE) {
        // A digest needs 16 bytes, the size of an MD5 value, whatever the block count. The 64-bit
        // product cannot wrap and let a short buffer through.
        uint64_t need = is_digest(code) ? 16 : uint64_t(count) * dev->blksize;
        if (bufdescr->buflen < need) return -14;
    }
    auto *p = static_cast<vdev_io_params *>(qln_objectlist_alloc(vdev_iop_pool));
    if (!p) return -12;
    p->iores.user_param = param;
    p->iores.operation = code;
    p->iores.destructor = vdev_destructor;
    p->iores.dtor_user = 1;
    p->iores.dtor_result = p;
    p->iores.device = dev;
    p->iores.bufops = &vdev_bufops;
    if (bufdescr) {
        p->has_buf = 1;
        // Two copies: iores.buf moves along as pieces start, save_buf keeps what finish hands
        // back.
        p->iores.buf = *bufdescr;
        p->save_buf = *bufdescr;
    }
    p->caller_post = post;
    p->startblk = start;
    p->nblk = count;

    // Counted before the first piece starts: a piece may complete before start_piece returns.
    blockdev_cmdsout(dev).fetch_add(1, std::memory_order_relaxed);
    bool nothing = code == BV_OP_SYNC ? cd->first == nullptr : count == 0;
    // No piece would ever post for an empty request, so it is finished here and the caller's post
    // runs before the return.
    if (nothing) {
        finish(p);
        return 0;
    }
    if (code == BV_OP_SYNC) p->sync_left = 1;
    // A first piece that cannot start is the request's answer; a later one becomes its status.
    p->pumping = 1;
    // With pumping held, a first piece that completes inside its start cannot finish the request
    // before r has been examined.
    int r = start_piece(p);
    p->pumping = 0;
    if (r < 0) {
        // The caller has no result to release in this case, so the destructor's work, the count
        // and the return to the pool, is done here.
        blockdev_cmdsout(dev).fetch_sub(1, std::memory_order_relaxed);
        qln_objectlist_free(vdev_iop_pool, p);
        return r;
    }
    pump(p);
    return 0;
}

// ---- walkers ------------------------------------------------------------------------------------

void result_list_append(brevan_result_list *l, brevan_command_result *res) {
    // The link lies in the result itself, so a result can be on one list at a time; from here on
    // the list owns it.
    res->user_next = nullptr;
    if (l->res_tail)
        l->res_tail->user_next = res;
    else
        l->res_head = res;
    l->res_tail = res;
}

// Hands out the next contiguous stretch, moving on when a result is used up or has no getsegment.
// On entry nbytes is the length wanted, passed unchanged to each result asked; on return it is the
// length found, or 0 with a null pointer at the end.
void *result_list_getsegment(brevan_result_list *l, uint32_t *nbytes) {
    if (!l->res_cur) l->res_cur = l->res_head;
    while (brevan_command_result *r = l->res_cur) {
        if (r->bufops && r->bufops->getsegment) {
            uint32_t n = *nbytes;
            void *seg = r->bufops->getsegment(r, &n);
            if (seg && n) {
                *nbytes = n;
                l->res_total_offset += n;
                return seg;
            }
        }
        // res_cur must not become null here: the next call would take that for a fresh walk and
        // start again at the head.
        if (!r->user_next) break;  // the walk stays at its end
        l->res_cur = r->user_next;
    }
    *nbytes = 0;
    return nullptr;
}

// Rewinds each result and then reads forward. For position 5000 over two results of 4096
// contiguous bytes, the first call asks for 5000 and gets 4096, the second asks for the remaining
// 904. A list shorter than position gives -1.
int result_list_setpos(brevan_result_list *l, uint32_t position) {
    for (brevan_command_result *r = l->res_head; r; r = r->user_next)
        if (r->bufops && r->bufops->setpos) r->bufops->setpos(r, 0);
    l->res_cur = l->res_head;
    l->res_total_offset = 0;
    while (l->res_total_offset < position) {
        uint32_t n = position - l->res_total_offset;
        if (!result_list_getsegment(l, &n)) return -1;
    }
    return 0;
}

void result_list_release(brevan_result_list *l) {
    for (brevan_command_result *r = l->res_head; r;) {
        // Read before the release, which frees the result that holds the link.
        brevan_command_result *next = r->user_next;
        brevan_release_result(r);
        r = next;
    }
    *l = brevan_result_list{};
}

namespace {

// Leads to the request's own piece list, so a compound result can itself be an entry in an outer
// list and be walked through it.
void *vdev_getsegment(void *param, uint32_t *nbytes) {
    return result_list_getsegment(&params_of(static_cast<brevan_command_result *>(param))->res, nbytes);
}

int vdev_getpos(void *param) {
    return int(params_of(static_cast<brevan_command_result *>(param))->res.res_total_offset);
}

int vdev_setpos(void *param, uint32_t position) {
    return result_list_setpos(&params_of(static_cast<brevan_command_result *>(param))->res, position);
}

// A length of 0 asks for whatever lies contiguous at the position.
void *xdr_getsegment(void *param, uint32_t *nbytes) {
    void *ptr = nullptr;
    if (*nbytes == 0) *nbytes = UINT32_MAX;
    if (!XDR_getsegment(static_cast<XDRSIO *>(param), nbytes, &ptr)) {
        *nbytes = 0;
        return nullptr;
    }
    return ptr;
}

int xdr_getpos(void *param) {
    uint32_t pos = 0;
    return XDR_getpos(static_cast<XDRSIO *>(param), &pos) ? int(pos) : -1;
}

int xdr_setpos(void *param, uint32_t position) {
    return XDR_setpos(static_cast<XDRSIO *>(param), position) ? 0 : -1;
}

}  // namespace

// The two tables expect different params: vdev_bufops a compound result, brevan_xdr_bufops an
// XDRSIO.
const brevan_buffer_ops vdev_bufops = {vdev_getsegment, vdev_getpos, vdev_setpos};
const brevan_buffer_ops brevan_xdr_bufops = {xdr_getsegment, xdr_getpos, xdr_setpos};

// ---- segment I/O --------------------------------------------------------------------------------

int rdev_io(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, brevan_bufferdesc *bufdescr,
            brevan_post_fn post, void *param) {
    if (!dev) return -6;
    // dev has to be the leading member of a brevan_rDevice, as it is when start_piece passes
    // &seg->dev.
    auto *srdp = reinterpret_cast<brevan_rDevice *>(dev);
    if (srdp_is_disabled(srdp)) return -6;
    // Freed as soon as the kernel has taken its copy.
    auto *rq = static_cast<brevan_rdev_io_req *>(calloc(1, sizeof(brevan_rdev_io_req)));
    if (!rq) return -12;
    // post and param travel inside the request. rdev_io does not call post itself, so a return of
    // 0 means the request was sent, not that the I/O is done.
    rq->usermode_post = post;
    rq->usermode_param = param;
    rq->sSrdpDev = *srdp;
    rq->operation = code;
    rq->start_sector = start;
    rq->num_sectors = int(count);
    if (bufdescr) {
        rq->bufdescr = *bufdescr;
        rq->bufdescr.orig_buftype = bufdescr->buftype;
        rq->bufdescr.orig_bufptr = bufdescr->bufptr;
        rq->uiNewBufType = bufdescr->buftype;
        rq->pNewBufptr = bufdescr->bufptr;
        rq->pNewParam1 = bufdescr->param1;
    }
    rq->pSrdpPtr = srdp;
    rq->buffer_num = -1;
    int r = vdev_kernel_request(RDEV_IO, rq);
    if (r < 0) tlog_msg(0, "sending RDEV_IO failed.....iRet=%d. Err=%s", r, strerror(errno));
    free(rq);
    // Any failure of the request becomes -1; the exact code is only in the log line. For a
    // compound request this is a start error.
    return r < 0 ? -1 : 0;
}

// ---- scatter lists ------------------------------------------------------------------------------

void SIODATALIST_segment_add(SIODATALIST *list, SIODATALISTELEMENT *element) {
    // nSegments alone decides whether the list is empty, so leftover pointers and a stale total
    // are cleared before the first element goes in.
    if (list->nSegments == 0) {
        list->Head = list->Tail = nullptr;
        list->nTotSize = 0;
    }
    // The element is linked, not copied: it must outlive the list and cannot be on two lists at
    // once.
    element->Next = nullptr;
    if (list->Tail)
        list->Tail->Next = element;
    else
        list->Head = element;
    list->Tail = element;
    list->nSegments++;
    list->nTotSize += element->nSize;
}

// ---- diagnostics and SCSI helpers ---------------------------------------------------------------

void DisplayBufDescr(const char *msg, const brevan_bufferdesc *b) {
    // Returns early at level 2 or below, before the long argument list is read.
    if (tlog_level.load() <= 2) return;
    tlog_msg(3,
             "%s buftype=%u is_user_buf=%d bufptr=%p buflen=%u bufofs=%u param=%p is_datain=%d bufsrc=%u "
             "orig_bufptr=%p orig_buftype=%u iFreeBufPtr=%d iKernUseSG=%d origbuflen=%u SIOListPtr=%p "
             "param1=%p param2=%p",
             msg, b->buftype, b->is_user_buf, b->bufptr, b->buflen, b->bufofs, b->param, b->is_datain,
             b->bufsrc, b->orig_bufptr, b->orig_buftype, b->iFreeBufPtr, b->iKernUseSG, b->origbuflen,
             b->SIOListPtr, b->param1, b->param2);
}

// Fills a 10-byte SCSI command: opcode in byte 0, block address big-endian in bytes 2 to 5, block
// count in bytes 7 and 8. startblk 0x12345678 is stored as 12 34 56 78. nblks has to fit in 16
// bits, and xcdb needs room for 10 bytes.
void build_tenbyte_command(int cmd_id, uint8_t *xcdb, uint32_t startblk, uint32_t nblks) {
    memset(xcdb, 0, 10);
    xcdb[0] = uint8_t(cmd_id);
    store_be32(xcdb + 2, startblk);
    store_be16(xcdb + 7, uint16_t(nblks));
}
