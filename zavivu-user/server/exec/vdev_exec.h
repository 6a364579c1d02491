// SCSI execution on virtual devices: the one road every SCSI command to a virtual device takes. A
// command is wrapped in an execution record, handed to the event thread, checked against its
// attachment and the client's write right, then routed by device type: to the back-end disk of the
// first segment (direct devices, type 0), to the tape library emulation's dispatcher (type 9), or to
// the virtual-disk emulation (all others). Whatever the route it ends in exactly one completion: a
// completion request to the kernel, or the internal initiator's user_post.
//
// Threads: entry points run on any thread; routing, completion and release run on the event thread.
// Emulation callbacks and direct-device completions arrive on other threads and only queue a post.
// Ownership: an internal initiator owns the result handed to its user_post and releases it once with
// result->destructor(result); kernel commands are released here right after their completion.
#pragma once

#include <atomic>
#include <cstdint>

#include "evtmgr.h"
#include "kbv_abi.h"
#include "tle_request.h"
#include "umap_queue.h"

struct brevan_t;
struct brevan_vDevice;
struct brevan_tle_req;

typedef void (*vdev_user_post_fn)(vdev_result *res);

// The execution record (pool "vdevexec_req").
struct brevan_direct_result {
    vdev_result res;  // first: what user_post receives
    saniiio_user_post post;
    vdev_user_post_fn user_post;
    brevan_command_result *cmdres;  // the block-operation result that completed it, kept until release
    uint32_t startblk, nblk;
    uint8_t *alloc_buf;  // private data buffer (vdevexec_bufops walks it)
    uint32_t alloc_len, alloc_offset;
    int is_fsio;
    int op;
    brevan_t *attachp;
    brevan_blockdev *update_dev;
    brevan_direct_result *exec_next;  // held list of a paused device
    brevan_tle_req *tlereq;
    umap_queue umapq;
    int umapq_locked;
    uint8_t my_sense[64];
    void *idres_kern;  // the kernel's record of the command
    int iIdresSrc;     // 1: from the kernel
    brevan_direct_result *user_idres;
    uint32_t uiUpcallReqNum;
    void *kern_user_post;  // the kernel's completion token
    uint8_t key_buf[16];   // key block for the back-end disk, only from initiators that pass one
    uint32_t key_len;
    int is_ddev;  // cmdres came from the back-end disk (request 13)
};

// The emulation request wrapper (pool "tle_req").
struct brevan_tle_req {
    TLE_REQUEST tle_req;  // first: the emulation's pointer is the wrapper's
    brevan_direct_result *idres;
    void **sg_buf;  // data pages to give back
    int free_sg_buffers;
    uint32_t bufofs;  // position of tle_bufops
    void *writesg_bufcopy;
};

inline constexpr int VDEVEXEC_POOL_MIN = 512;
inline constexpr int IO_CMD_PAUSE_POLL_MS = 10;

// Pause time-out in 10 ms polls (0: no limit) and the test switch that counts a phantom record
// during the wait. Plain settings; the control FIFO changes them.
extern std::atomic<int> IO_CMD_PAUSE_TIMEOUT_IN_MS;  // set by the control FIFO thread
extern std::atomic<int> simulate_pause_timeout;

// Creates the two pools and installs the execute, reset and direct-device error entries of the
// upcall receiver. 0 or -12.
int brevan_vdevexec_startup();
void brevan_vdevexec_shutdown();

// 0 when queued (user_post then runs exactly once, on the event thread); -22 CDB over 16 bytes, -6
// unknown or zombie handle, device without id or shutting down, -12 no execution record.
int brevan_vdev_scsiexec(int attach_handle, uint32_t cmdlen, const uint8_t *command, const brevan_bufferdesc *descr,
                         vdev_user_post_fn user_post, void *user_param);
int brevan_vdev_fsioexec(int attach_handle, uint32_t cmdlen, const uint8_t *command, const brevan_bufferdesc *descr,
                         vdev_user_post_fn user_post, void *user_param);
// The same, carrying a key block for the back-end disk of a direct device (pass-through of the
// emulation and the physical-device code). Other commands send no key.
int brevan_vdev_scsiexec_key(int attach_handle, uint32_t cmdlen, const uint8_t *command,
                             const brevan_bufferdesc *descr, vdev_user_post_fn user_post, void *user_param,
                             const uint8_t *key, uint32_t keylen);

// A host command of upcall 5. body is the upcall record's body (its data-out tail behind it). Always 0:
// a refusal is completed to the kernel through the error record.
int brevan_vdev_exec_from_kern(int is_fsio, int attach_handle, uint32_t cmdlen, uint8_t *command,
                               void *psOrigKernBufDescrPtr, brevan_bufferdesc *psKernBufDescr, void *user_post,
                               void *user_param, void *kern_idres, void *body, uint32_t uiUpcallReqNum);

// Pause raises exec_paused and waits (clock seam) until every outstanding record is a held one: 0, or
// -110 after the pause time-out with the pause kept. Not on the event thread.
int brevan_vdev_pause(brevan_vDevice *svdp);
// Lowers exec_paused; at 0 the held records run again in arrival order. Not on the event thread.
int brevan_vdev_resume(brevan_vDevice *svdp);
void pause_tle_vdrive(uint32_t vdev);
void resume_tle_vdrive(uint32_t vdev);

// Upcall 11: -22 over 1024 items, -12 without memory, else 0 with the reset queued.
int brevan_vdev_reset(int is_client, uint32_t *list, uint32_t num_items, void *user_post, void *user_param);
// Resets one device: reservations cleared, unit attention 29h on every attachment. Event thread.
void reset_vdev(brevan_vDevice *svdp);

// Copies between buf and the command's data buffer (at most bufdescr.buflen bytes); to_from 0 into
// the command's buffer, 1 out of it. 0, -12 or -22.
int brevan_idres_copy(brevan_direct_result *idres, void *buf, uint32_t len, int to_from);

// Completions (event thread).
void post_it(brevan_direct_result *idres, int err);
void post_sense(brevan_direct_result *idres, int key, int asc, int ascq);
void post_fsio(brevan_direct_result *idres, int code);
void post_reserve_result(void *idres, uint32_t err);

// Block operation of the disk emulation under the range lock; completes the command itself.
void start_blockdev_operation(brevan_direct_result *idres, brevan_vDevice *svdp, int op, uint32_t startblk,
                              uint32_t nblk);
// Sends the command to the back-end disk of the device's first segment; completes it on failure.
void vdev_exec_direct(brevan_direct_result *idres, brevan_vDevice *svdp);
// Direct-device request (request 13): 0, or -1 (CDB over 16 bytes, no memory, refused).
int brevan_scsi(brevan_rDevice *srdp, const uint8_t *cmd, uint32_t cmdlen, int timeout, brevan_bufferdesc *bufdescr,
                brevan_post_fn completion, brevan_direct_result *idres);

// Carried for callers outside the road: a record back to its pool; a kernel scatter list freed.
void free_idres(brevan_vDevice *svdp, brevan_direct_result *idres);
int brevan_free_buffer(void *kern_siolist);
// Test pattern of the dummy read and write switches: generate (check 0) or check (check 1) len
// bytes; 0, or -1 when the pattern does not hold.
int brevan_idres_verify(uint8_t *buf, uint32_t len, int check);

// The disk emulation (vdisk_emul.cpp): the opcode switch at the end of routing.
void vdisk_exec(brevan_direct_result *idres, brevan_vDevice *svdp, brevan_t *attachp);
// The handlers of RESERVE/RELEASE(6)/(10), PERSISTENT RESERVE IN/OUT and 0xFF, shared by every type.
bool vdisk_is_core_opcode(uint8_t op);
// Where stored INQUIRY data comes from (standard data with code -1, else a vital-product page); the
// management side installs it, tests their own.
typedef const uint8_t *(*vdisk_inq_source_fn)(brevan_vDevice *svdp, int code);
void vdisk_set_inquiry_source(vdisk_inq_source_fn fn);

// Vendor responders the opcode switch does not call. The parameter setter (CDB 06 00 00 0C; data:
// 0x06000000 plus the record size, parameter number, size less 12, payload): parameter 1 (cache, 16
// bytes) starts a change-map flush, parameter 3 (configuration, 28 bytes, read-only flag at byte 20)
// sets read_only; 0, or 3 on any mismatch.
int process_setparam(const uint8_t *cmd, const uint8_t *databuf, int len, brevan_vDevice *svdp);
// Identify (CDB 02 00 00 0C, subfunction in byte 4): 0x02000000 plus subfunction x 65536 plus the
// length, then 0: vendor, product and revision of the stored INQUIRY data and 4 zero bytes (36); 1: the
// 12-character serial (16); 2: the GUID as 32 hexadecimal digits (36); 3: all three (80). The length,
// or -1 (wrong CDB, buffer too short, no stored standard data).
int brevan_fill_identify_data(uint8_t *buf, int len, const uint8_t *cmd, brevan_vDevice *svdp);
