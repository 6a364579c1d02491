// Block-device operations: the wrappers every layer calls, the compound I/O of a virtual device over
// its segments, segment I/O to the kernel module, buffer walkers and the synchronous helpers.
//
// The block-device head, operation codes, result and buffer descriptor are the kernel's shared records
// (kbv_abi.h). An I/O function answers 0 when the operation was started (its post then runs exactly
// once, later or at once when nothing had to be done) or a negative error (the post never runs).
// The completion post owns the result: with dtor_user 1 and a destructor it calls destructor(res),
// otherwise it frees the result with free().
//
// Threads: the wrappers, vdev_io, rdev_io and every post run on the event thread. The synchronous
// helpers are for other threads only; on the event thread they refuse with -22.
#pragma once

#include <atomic>
#include <cstdint>

#include "evtmgr.h"
#include "kbv_abi.h"
#include "siodatalist.h"
#include "zv_buftype.h"
#include "zv_thread.h"

struct brevan_vDevice;

// Wrappers: a null device answers -6 without calling anything.
int READ_BLOCKDEV(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                  brevan_post_fn post, void *param);
int WRITE_BLOCKDEV(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                   brevan_post_fn post, void *param);
int WRITE_THROUGH_BLOCKDEV(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                           brevan_post_fn post, void *param);
int VERIFY_BLOCKDEV(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_post_fn post, void *param);
int SYNC_BLOCKDEV(brevan_blockdev *dev, brevan_post_fn post, void *param);
int READ_BLOCKDEV_CONTROL(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                          brevan_post_fn post, void *param);
int WRITE_BLOCKDEV_CONTROL(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                           brevan_post_fn post, void *param);
int READ_MD5_LOCAL(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                   brevan_post_fn post, void *param);
int READ_MD5_REMOTE(brevan_blockdev *dev, uint32_t start, uint32_t count, brevan_bufferdesc *buf,
                    brevan_post_fn post, void *param);

// Results collected from the pieces of a split operation, walked in order as one buffer.
struct brevan_result_list {
    brevan_command_result *res_head, *res_tail;  // linked through user_next
    brevan_command_result *res_cur;              // walker state
    uint32_t res_total_offset;
};
void result_list_append(brevan_result_list *l, brevan_command_result *res);
// Each result's own walker is called with the result as its parameter.
void *result_list_getsegment(brevan_result_list *l, uint32_t *nbytes);
// Rewinds every result and walks forward to position; 0, or -1 when the data ends first.
int result_list_setpos(brevan_result_list *l, uint32_t position);
// Releases every result and empties the list.
void result_list_release(brevan_result_list *l);

// A compound request of a virtual device (pool "vdev_iop"). Its pieces (one per segment and largest
// transfer) run side by side, a few at a time; the caller's post runs once every started piece has
// ended, with the status of the first failed one in block order.
struct vdev_piece;
struct vdev_io_params {
    brevan_command_result iores;  // first: the compound's result, handed to the caller's post
    brevan_post_fn caller_post;
    brevan_bufferdesc save_buf;  // the caller's descriptor as given
    int cur_dev;                 // index of the segment of the next piece
    uint32_t cur_blkoffset;      // first block of that segment within the device
    uint32_t startblk;           // next block, relative to the current segment
    uint32_t nblk;               // blocks not yet started
    uint32_t totalbytes;         // bytes started
    uint32_t pieces_started;
    int pieces_out;   // started and not yet ended
    int has_buf;      // the caller gave a descriptor
    int start_error;  // a later piece that could not start
    int failed;       // a piece ended with an error: no further one starts
    int sync_left;    // a sync: segments not yet asked
    int pumping;      // starting pieces (a piece that ends meanwhile does not finish the request)
    vdev_piece *done, *done_tail;  // ended pieces, in order
    brevan_result_list res;        // results of the pieces, in order
};

// The I/O function of every virtual device's compound head, and of every segment.
int vdev_io(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, brevan_bufferdesc *bufdescr,
            brevan_post_fn post, void *param);
int rdev_io(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, brevan_bufferdesc *bufdescr,
            brevan_post_fn post, void *param);

// Releases a result as its owner must (destructor or free).
void brevan_release_result(brevan_command_result *res);

// Adds the result to its device's counters.
void io_stats_update(brevan_command_result *res);

// The head's count of operations in flight: the kernel's record holds a plain int, which the event
// thread changes while diagnostics read it.
inline std::atomic_ref<int> blockdev_cmdsout(brevan_blockdev *d) {
    return std::atomic_ref<int>(d->cmdsout);
}

// Walks a compound result's pieces (parameter: the compound result).
extern const brevan_buffer_ops vdev_bufops;
// Walks a SAN RPC request's argument stream in place (parameter: its XDRSIO; positions count from
// the record mark).
extern const brevan_buffer_ops brevan_xdr_bufops;

// convert_tofrom_buftype_memory (zv_buftype.h) copies between scatter-list buffers and flat memory.
// Appends a caller-owned element to a list (an empty list is reset first).
void SIODATALIST_segment_add(SIODATALIST *list, SIODATALISTELEMENT *element);

// Synchronous helpers (not on the event thread): the operation's status or its start error; on a
// failed status with sense data the first 16 sense bytes go to sense16 when it is not null.
int brevan_read_control(brevan_blockdev *dev, uint32_t start, uint32_t count, void *buffer, uint8_t *sense16);
int brevan_write_control(brevan_blockdev *dev, uint32_t start, uint32_t count, void *buffer,
                         uint8_t *sense16);
int brevan_read_blockdev(brevan_blockdev *dev, uint32_t start, uint32_t count, void *buffer,
                         uint8_t *sense16);
int brevan_write_blockdev(brevan_blockdev *dev, uint32_t start, uint32_t count, void *buffer,
                          uint8_t *sense16);
int brevan_write_through_blockdev(brevan_blockdev *dev, uint32_t start, uint32_t count, void *buffer,
                                  uint8_t *sense16);
int brevan_verify_blockdev(brevan_blockdev *dev, uint32_t start, uint32_t count, uint8_t *sense16);
int brevan_sync_blockdev(brevan_blockdev *dev, uint8_t *sense16);
// Any operation code on a flat buffer of count x blksize bytes (buffer null: none).
int brevan_sync_blockdev_op(brevan_blockdev *dev, int code, uint32_t start, uint32_t count, void *buffer,
                            uint8_t *sense16);

// READ(10) 28h, WRITE(10) 2Ah, WRITE AND VERIFY(10) 2Eh, VERIFY(10) 2Fh on the device's mirror (or its
// own chain), synchronously; datalen must be xfer_blks blocks. -22 otherwise.
int brevan_generic_scsi_vdev(brevan_vDevice *svdp, int cmd_type, uint32_t startblk, uint32_t xfer_blks,
                             void *data, uint32_t datalen, uint8_t *sense16);
// opcode, 0, big-endian block address, 0, big-endian count, 0.
void build_tenbyte_command(int cmd_id, uint8_t *xcdb, uint32_t startblk, uint32_t nblks);

// Every field of a descriptor after msg, at trace level above 2.
void DisplayBufDescr(const char *msg, const brevan_bufferdesc *bufdescr);
