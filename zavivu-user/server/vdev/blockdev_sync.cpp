// Synchronous block operations for threads other than the event thread: the caller's record is
// posted to the event thread, which starts the operation; the completion wakes the caller.
#include <cstring>

#include "blockdev.h"
#include "bvntrace.h"
#include "vdev.h"

namespace {

// One synchronous call, kept on the waiting caller's stack. It stays valid until sem is signalled,
// because the caller does not return before that; nothing may touch it after the signal.
struct gen_scsi_res {
    saniiio_user_post post;  // first: posted as itself
    CONT_VAR_SEM sem;
    int status;
    uint8_t sense_data[16];
    int has_sense;
    brevan_bufferdesc buf;
    brevan_blockdev *dev;
    int blockdev_op;
    uint32_t start_sector;
    uint32_t num_sectors;
};

// Runs on the event thread when the operation has ended. The sense bytes are copied, at most 16,
// before the result that owns them is released, and the signal comes last because it lets the
// caller's stack frame go.
void generic_post(brevan_command_result *res) {
    auto *g = static_cast<gen_scsi_res *>(res->user_param);
    g->status = int(res->status);
    if (res->status && res->sense_data && res->sense_data_len) {
        memcpy(g->sense_data, res->sense_data, res->sense_data_len < 16 ? res->sense_data_len : 16);
        g->has_sense = 1;
    }
    brevan_release_result(res);
    cvsem_signal(&g->sem);
}

void blockdev_post(saniiio_user_post *post) {
    auto *g = reinterpret_cast<gen_scsi_res *>(post);
    brevan_blockdev *d = g->dev;
    int r = d->user_io_func(d, g->blockdev_op, g->start_sector, g->num_sectors,
                            g->buf.buftype != BV_BUF_NONE ? &g->buf : nullptr, generic_post, g);
    // After a start error generic_post never runs, so the waiter has to be woken here. After 0 the
    // record is left alone: the completion may already have run and the caller returned.
    if (r < 0) {
        g->status = r;
        cvsem_signal(&g->sem);
    }
}

}  // namespace

// Queues the record to blockdev_post and sleeps until a completion or a start error signals it.
// The answer therefore holds two kinds of value: a negative error such as -22 when nothing was
// started, or the operation's own status, for instance 0x603 for a failed read.
int brevan_sync_blockdev_op(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, void *buffer,
                            uint8_t *sense16) {
    if (!dev || !dev->user_io_func) return -6;
    if (is_event_thread()) {
        // The event thread would wait for itself.
        tlog_msg(0, "brevan_sync_blockdev_op, operation %d called on the event thread, return -EINVAL", code);
        return -22;
    }
    gen_scsi_res g;
    memset(&g, 0, sizeof g);
    cvsem_init(&g.sem);
    g.post.post = blockdev_post;
    g.dev = dev;
    g.blockdev_op = code;
    g.start_sector = start;
    g.num_sectors = count;
    if (buffer) {
        g.buf.buftype = BV_BUF_FLAT;
        g.buf.is_user_buf = 1;
        g.buf.bufptr = buffer;
        g.buf.buflen = count * dev->blksize;
        g.buf.is_datain = code == BV_OP_READ || code == BV_OP_CONTROL_READ;
    }
    // Locked before the record is queued, since the event thread may finish the operation before
    // this thread reaches cvsem_wait.
    cvsem_lock(&g.sem);
    SANiiiOScheduleUserPost(&g.post);
    cvsem_wait(&g.sem);
    cvsem_destroy(&g.sem);
    // sense16 stays untouched on success and after a start error. Sense shorter than 16 bytes
    // arrives padded with zeros, because g was cleared.
    if (g.status && g.has_sense && sense16) memcpy(sense16, g.sense_data, 16);
    return g.status;
}

int brevan_read_control(brevan_blockdev *dev, uint32_t start, uint32_t count, void *buffer,
                        uint8_t *sense16) {
    return brevan_sync_blockdev_op(dev, BV_OP_CONTROL_READ, start, count, buffer, sense16);
}
int brevan_write_control(brevan_blockdev *dev, uint32_t start, uint32_t count, void *buffer,
                         uint8_t *sense16) {
    return brevan_sync_blockdev_op(dev, BV_OP_CONTROL_WRITE, start, count, buffer, sense16);
}
int brevan_read_blockdev(brevan_blockdev *dev, uint32_t start, uint32_t count, void *buffer,
                         uint8_t *sense16) {
    return brevan_sync_blockdev_op(dev, BV_OP_READ, start, count, buffer, sense16);
}
int brevan_write_blockdev(brevan_blockdev *dev, uint32_t start, uint32_t count, void *buffer,
                          uint8_t *sense16) {
    return brevan_sync_blockdev_op(dev, BV_OP_WRITE, start, count, buffer, sense16);
}
int brevan_write_through_blockdev(brevan_blockdev *dev, uint32_t start, uint32_t count, void *buffer,
                                  uint8_t *sense16) {
    return brevan_sync_blockdev_op(dev, BV_OP_WRITE_THROUGH, start, count, buffer, sense16);
}
int brevan_verify_blockdev(brevan_blockdev *dev, uint32_t start, uint32_t count, uint8_t *sense16) {
    return brevan_sync_blockdev_op(dev, BV_OP_VERIFY, start, count, nullptr, sense16);
}
int brevan_sync_blockdev(brevan_blockdev *dev, uint8_t *sense16) {
    return brevan_sync_blockdev_op(dev, BV_OP_SYNC, 0, 0, nullptr, sense16);
}

int brevan_generic_scsi_vdev(brevan_vDevice *svdp, int cmd_type, uint32_t startblk, uint32_t xfer_blks,
                             void *data, uint32_t datalen, uint8_t *sense16) {
    if (!svdp) return -6;
    // The mirror engine while one is linked, else the device's own chain.
    brevan_blockdev *dev = svdp->entry_dev ? svdp->entry_dev : &svdp->dev.dev;
    // Multiplied in 64 bits so that a large count cannot wrap into a match: 0x800000 blocks of 512
    // bytes are 2^32, which 32 bits would turn into 0. The check applies to VERIFY too, although
    // that transfers no data.
    if (uint64_t(datalen) != uint64_t(xfer_blks) * dev->blksize) return -22;
    switch (cmd_type) {
        case 0x28:
            return brevan_read_blockdev(dev, startblk, xfer_blks, data, sense16);
        case 0x2A:
        case 0x2E:
            return brevan_write_blockdev(dev, startblk, xfer_blks, data, sense16);
        case 0x2F:
            return brevan_verify_blockdev(dev, startblk, xfer_blks, sense16);
        default:
            return -22;
    }
}
