// Every record that crosses the boundary between the programs and the I/O core kernel modules: the
// control-device requests on /dev/kbvioctl, the upcall records fetched from /dev/kbvupcall and the
// shared block-I/O records they carry, the pass-through records of /dev/bvdev/kqscsi and the request
// words of /dev/bvdev/kbvconf. One definition for everybody: the server, the management programs and
// the stand-in modules use these and never redefine them.
//
// Layouts of the control and upcall devices are native (pointers 8 bytes); fields keep the documented
// order. Their request numbers are the documented fixed ones, except the path requests 33 to 40, whose
// number is built from the native record size (KBV_ALIAS_REQ). The pass-through records have the
// documented little-endian layout, every offset pinned. Values that stand for kernel memory or kernel
// functions are opaque tokens in the upper half of the address space (kbv_is_kernel_address): they are
// passed back, never called.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------------
// Shared block-I/O records

struct brevan_command_result;
struct brevan_blockdev;

// Walker over data reached piecewise (buffer type 3). getsegment lowers *nbytes to the contiguous
// length at the current position and advances past it; null or 0 bytes at the end. getpos answers -1
// when the position cannot be had.
struct brevan_buffer_ops {
    void *(*getsegment)(void *param, uint32_t *nbytes);
    int (*getpos)(void *param);
    int (*setpos)(void *param, uint32_t position);
};

// One entry of a kernel scatter list (uiUseSG arrays, extra read buffers).
struct scatterlist {
    void *address;
    uint32_t length;
};

// Buffer types.
enum { BV_BUF_NONE = 0, BV_BUF_FLAT = 1, BV_BUF_SIOLIST = 2, BV_BUF_OPS = 3 };

struct brevan_bufferdesc {
    uint32_t buftype;   // BV_BUF_*
    int is_user_buf;    // 0: memory the kernel handed over
    void *bufptr;       // flat memory, SIODATALIST, or brevan_buffer_ops table
    uint32_t buflen;    // bytes
    uint32_t bufofs;    // start inside the buffer
    void *param;        // walker parameter (type 3)
    int is_datain;      // 1: data flows to the initiator
    uint32_t bufsrc;    // 2 Fibre Channel transport buffer, 3 iSCSI, 6 process memory...
    void *orig_bufptr;
    uint32_t orig_buftype;
    int iFreeBufPtr;
    int iKernUseSG;
    uint32_t origbuflen;
    void *SIOListPtr;
    void *param1;
    void *param2;
};

typedef void (*brevan_post_fn)(struct brevan_command_result *res);
typedef int (*brevan_io_fn)(struct brevan_blockdev *dev, int operation, uint32_t start, uint32_t count,
                            struct brevan_bufferdesc *bufdescr, brevan_post_fn post, void *param);

// Block operation codes.
enum {
    BV_OP_READ = 40,
    BV_OP_WRITE = 42,
    BV_OP_VERIFY = 47,
    BV_OP_SYNC = 53,
    BV_OP_CONTROL_READ = 209,
    BV_OP_CONTROL_WRITE = 210,
    BV_OP_WRITE_THROUGH = 211,
    BV_OP_MD5_LOCAL = 212,
    BV_OP_MD5_REMOTE = 213,
};

// Head of every block-device object.
struct brevan_blockdev {
    void *io_func;               // kernel token; carried, never called here
    brevan_io_fn user_io_func;   // what every operation calls
    uint32_t nblk;
    uint32_t blksize;
    uint64_t kbRead;             // bytes, despite the name
    uint64_t kbWritten;
    uint32_t readCmd, writeCmd, otherCmd;
    uint32_t readError, writeError, otherError;
    int cmdsout;
};

struct brevan_list_head {
    struct brevan_list_head *next;
    struct brevan_list_head *prev;
};

// The kernel's SCSI handle state inside a segment record; filled by the kernel.
struct brevan_rdev_handle {
    int executing;
    int cmdsout;
    int closing;
    uint32_t acsl;   // host << 24 | channel << 16 | id << 8 | lun of the path in use
    void *guid_master;
    uint32_t completed_commands;
    struct brevan_list_head guidlink;
};

// Segment record: a range of blocks on a back-end disk, the kernel's image of it in kern_srdp_ptr.
struct brevan_rDevice {
    struct brevan_blockdev dev;
    int disabled;
    uint32_t startblk;   // first block on the back-end disk
    uint32_t endblk;     // last block, inclusive
    char my_name[80];
    struct brevan_rdev_handle handle;
    uint8_t pdev_guid[16];
    int is_virtual;
    int sync_unnecessary;
    uint32_t write_count;
    struct brevan_list_head reglink;
    struct brevan_rDevice *next_rdev;
    void *kern_srdp_ptr;   // kernel token of the segment
    uint32_t max_sectors;
};

// Result of one block operation, handed to the completion post.
struct brevan_command_result {
    uint32_t status;
    uint8_t host_status, target_status, driver_status;
    uint8_t *sense_data;
    void *user_param;
    void (*destructor)(struct brevan_command_result *res);
    const struct brevan_buffer_ops *bufops;
    struct brevan_command_result *user_next;
    struct brevan_blockdev *device;
    struct brevan_bufferdesc buf;
    int operation;
    uint32_t sense_data_len;
    void *dtor_result;
    int dtor_user;   // 1: call destructor(res) to release, else free(res)
};

// Result of one SCSI execution (also what POST_IT and the reset completion carry).
struct vdev_result {
    uint32_t status;   // 0; 0x400 + SCSI status; 0x600 + sense key; 0x100; 0x800; 0x80000000; negative
    uint32_t sense_data_length;
    uint8_t *sense_data;
    void *user_param;
    void (*destructor)(struct vdev_result *res);
    void *dtor_result;
    int dtor_user;
    int attach_handle;
    uint32_t vdev_id;
    uint8_t command[16];
    uint32_t cmdlen;
    struct brevan_bufferdesc bufdescr;
    uint32_t actual_length;
    const struct brevan_buffer_ops *bufops;
    void *bufops_param;
    uint8_t user_defined[16];
};

// The kernel's per-device /proc entry.
struct brevan_proc_dir {
    void *entry;   // kernel token
    char name[16];
    int proc_first;
    int proc_last;
    void *formatter;
    void *param;
    int proc_page_size;
};

// Room for the server's own post record (link and function) at the head of a request.
struct kbv_post_space {
    void *link;
    void *func;
};

// ---------------------------------------------------------------------------------------------------
// Control device /dev/kbvioctl: requests (table of the documented numbers)

#define KBV_CTL_DEVICE "/dev/kbvioctl"
#define KBV_UPCALL_DEVICE "/dev/kbvupcall"

enum : unsigned long {
    BREVAN_NEW_SRDP = 0xC1100001UL,
    BREVAN_COMBINE_SRDP = 0xC1DC0002UL,
    BREVAN_REMOVE_SRDP = 0xC0F40003UL,
    BREVAN_BUILD_PROC = 0xC0340004UL,
    RDEV_IO = 0xC1680005UL,
    MAX_VDEV = 0xC00C0006UL,
    POST_IT_IOCTL = 0xC0A40007UL,
    BREVAN_REMOVE_PROC = 0xC0340008UL,
    CALL_DESTRUCTOR = 0xC0700009UL,
    SET_FAILOVER_CMD = 0xC004000CUL,
    DIR_DEV_IO_CMD = 0xC0C4000DUL,
    KBV_GET_SRDP_ACSL = 0xC014000EUL,
    FREE_SIOLIST_CMD = 0xC004000FUL,
    KBV_FREE_KERN_BUFF = 0xC00C000FUL,   // S_CREATE_KERN_BUFF: same number 15, other size
    KBV_COMPRESS_TAPE = 0xC0400010UL,
    KBV_DECOMPRESS_TAPE = 0xC0300011UL,
    KBV_GET_MIRROR_OPS = 0xC0040012UL,
    KBV_CREATE_EXPORT_JOB_MEM = 0xC0140014UL,
    KBV_FREE_EXPORT_JOB_MEM = 0xC0140015UL,
    KBV_ALLOCATE_LZO_WORK_MEM = 0xC00C0016UL,
    KBV_FREE_LZO_WORK_MEM = 0xC0080017UL,
    KBV_CREATE_IMPORT_JOB_MEM = 0xC00C0019UL,
    KBV_FREE_IMPORT_JOB_MEM = 0xC00C001AUL,
    KBV_VDEV_RESET_DONE = 0xC098001BUL,
    KBV_HOSTED_ASSIGN = 0xC00C001CUL,
    KBV_HOSTED_UNASSIGN = 0xC004001DUL,
    KBV_HOSTED_COMPLETE = 0xC068001EUL,
    KBV_WEN_KERN_NUM_CARDS = 0xC004001FUL,
    KBV_SHUTDOWN = 0xC004002AUL,
    BREVAN_INIT_ADD_TIMER = 0xC00C002BUL,
    BREVAN_MOD_TIMER = 0xC008002DUL,
    BREVAN_DEL_TIMER = 0xC008002EUL,
    KBV_CREATE_EXTRA_COMPR_READ_BUFFER = 0xC020002FUL,
    KBV_DELETE_EXTRA_COMPR_READ_BUFFER = 0xC0100030UL,
    KBV_DETACH_CALLBACK = 0xC0080032UL,
    VTL_GET_VDEV_INFO = 0xC0FC0034UL,
    KBV_SCSI_INFO_DUMP = 0xC0040035UL,
    KBV_DISPLAY_KERN_SRDP = 0xC00C0036UL,
};

// The request word of the nodes whose numbers carry their record length (the path requests of the
// control device, the pass-through node, the configuration node): direction (1 the record is only
// passed in, 2 only filled, 3 both) in bits 30-31, the low 14 bits of the length in bits 16-29, the next
// 8 bits in bits 8-15 (the type byte), the command number in bits 0-7. A record of 2^22 bytes or more
// cannot be named.
enum { KBV_DIR_WRITE = 1, KBV_DIR_READ = 2, KBV_DIR_RW = 3 };
constexpr unsigned long kbv_req(unsigned dir, unsigned nr, unsigned long len) {
    return (unsigned long)(dir & 3) << 30 | ((len & 0x3FFFUL) << 16) | (((len >> 14) & 0xFFUL) << 8) |
           (nr & 0xFFUL);
}
constexpr unsigned kbv_req_dir(unsigned long req) { return unsigned(req >> 30) & 3; }
constexpr unsigned kbv_req_nr(unsigned long req) { return unsigned(req & 0xFF); }
constexpr unsigned long kbv_req_len(unsigned long req) {
    return ((req >> 16) & 0x3FFFUL) | (((req >> 8) & 0xFFUL) << 14);
}

// Path requests: the number carries the record size (the alias manager builds it from its record).
constexpr unsigned long KBV_ALIAS_REQ(unsigned nr, unsigned long size) { return kbv_req(KBV_DIR_RW, nr, size); }
constexpr unsigned long kbv_alias_req_size(unsigned long number) { return kbv_req_len(number); }
static_assert(kbv_req(KBV_DIR_RW, 68, 24592) == 0xE0100144UL && kbv_req_len(0xE0100144UL) == 24592);
enum {
    KBV_NR_MODIFY_PDEV_GUID = 33,
    KBV_NR_RESUME_PDEV_GUID = 34,
    KBV_NR_PAUSE_PDEV_GUID = 35,
    KBV_NR_EXEC_SCSI = 36,
    KBV_NR_SET_ALIAS_CHECK = 38,
    KBV_NR_ENUMERATE_DEV = 40,
};

// 1
struct brevan_new_srdp_req {
    uint8_t pdev_guid[16];
    uint32_t startblk, endblk, blksize;
    int is_virtual;
    struct brevan_rDevice result;   // out
    void *kern_srdp_ptr;            // out
};
// 2
struct brevan_combine_srdp_req {
    struct brevan_rDevice srdp1;
    struct brevan_rDevice srdp2;
    int result;
};
// 3
struct brevan_remove_srdp_req {
    struct brevan_rDevice srdp;
    int result;
    void *kern_srdp_ptr;
};
// 4 and 8
struct brevan_proc_req {
    int vdev;
    int result;
    int vdev2;   // a copy of vdev
    struct brevan_proc_dir proc_dir;
};
// 5: segment I/O, completed by upcall 3 (a SCSI result) or 18 (none: no path serves the GUID, the
// path is down or timed out; status 0x100 with host_status 1, 2 or 3). The record is copied during the
// request, which answers 0 or -1/EINVAL (unknown segment, operation, range past the segment, more than
// max_sectors, buffer too short) or EAGAIN (no queue room). start_sector counts from the segment's
// start; sense information fields count the same way. Operations 40, 42, 211, 47, 53, 212, 213.
// Buffers: type 1 at bufptr + bufofs; type 2 a SIODATALIST walked from bufofs; type 3 a walker
// (setpos(param, bufofs), getsegment); type 0 only for reads. Write data is read from the server's
// buffer while the command runs (keep it until the completion). Type 1 reads, and type 2 reads while
// the cursor calls are installed, are written into the server's buffer while the command runs (its
// contents are undefined after a failure) and complete with no data (bUserBuf 0); digests and type 2
// reads without the cursor calls come back in the upcall's data area (bUserBuf 1, offset 0); type 3
// reads are written through the walker;
// a type-0 read gets a heap buffer in cres.buf.bufptr/buflen, a flat walker in cres.bufops (parameter:
// the result, position in buf.bufofs) and a destructor freeing buffer and result (dtor_user 1).
// Status: 0; 0x600 + key with 18 bytes of fixed sense (byte 0 F0h); 0x400 + SCSI status.
struct brevan_rdev_io_req {
    struct kbv_post_space post;
    brevan_post_fn usermode_post;
    void *usermode_param;
    void *kbufptr;
    uint32_t order;
    struct brevan_rDevice sSrdpDev;   // kern_srdp_ptr names the segment
    int operation;                    // BV_OP_*
    uint32_t start_sector;            // relative to the segment
    int num_sectors;
    struct brevan_bufferdesc bufdescr;
    struct brevan_rDevice *pSrdpPtr;  // the server's record, echoed as result.device
    void *pNewBufptr;
    uint32_t uiNewBufType;
    void *pNewParam1;
    int buffer_num;
    void *pDrvCmdQ;
};
// 6
struct brevan_max_vdev_req {
    int max_vdev;
    int sd_nr_dev;
    int sd_dev_max;
};
// 7: completion of a host command. user_post and kern_idres name an outstanding command of upcall 5
// (else, or a second time, -1/ENOENT). Data-in is copied during the request from user_vdevres.bufdescr
// (types 1, 2, 3) or, without one, through its bufops, at most actual_length bytes; sense up to 252
// bytes. Status 0x80000000 hands the transfer buffer to the server, which frees it with free().
struct brevan_post_it_req {
    void *user_post;   // the kernel's completion token, as received in upcall 5
    void *kern_idres;  // the kernel's command token
    struct vdev_result user_vdevres;
    void *user_idres;
    void *param;
};
// 13: direct-device SCSI I/O: the CDB runs unchanged (whole-unit LBAs) on the path serving the
// segment's GUID; completed by upcall 10 (data-in then sense in the data area) or 19 (no path). The
// buffer is flat (type 1) or none. With ucBufLen not 0 and a key that is not all zero, data going out
// is sent encrypted (a private copy, the caller's buffer unchanged) and data coming in is decrypted,
// in the cartridge form (tle_phys_crypt.h); otherwise data goes as it is. The key is never traced.
struct brevan_ddev_io_req {
    struct kbv_post_space post;
    void *srdp;   // kernel token of the segment
    uint8_t cmd[16];
    uint32_t cmdlen;
    int timeout;   // ms
    struct brevan_bufferdesc bufdescr;
    struct brevan_bufferdesc kern_bufdescr;
    void (*user_post)(struct brevan_command_result *res);
    void *user_param;
    int result;
    uint8_t ucKeyBuf[16];
    uint32_t ucBufLen;
};
// 14
struct brevan_srdp_acsl_req {
    void *kern_srdp;
    int a, c, s, l;
};
// 15 (12-byte form)
struct S_CREATE_KERN_BUFF {
    void *Buff;
    uint32_t uiUseSG;
    uint32_t len;
};
// 16: compress a tape block (LZO1X-1, modes 1 and 2) with work memory of request 22; the input is flat
// or uiUseSG scatterlist entries. The result buffer (4096 << uiOrder bytes) is heap memory the
// emulation frees. Source 2 is answered by upcall 16 (the record itself is left alone), others in the
// record.
struct S_COMPRESS_TAPE {
    uint32_t uiBytesToWrite;
    uint32_t uiUseSG;   // 0 flat, else entries of a scatterlist array in Buff
    void *Buff;
    uint8_t ucDrvCompressionMode;
    uint8_t ucTapeCompressionMode;   // in/out
    uint64_t ullTapeHeadLoc;
    uint8_t bEarlyCB;
    uint32_t uiBufSrc;
    uint32_t uiCompressedSize;   // out
    uint32_t uiOrder;            // out: result buffer is 4096 << uiOrder bytes
    void *ucCompressDest;        // out: heap buffer, the emulation's from then on
    uint8_t bCompressed;         // out
    void *CompressSem;           // waiter's CONT_VAR_SEM (source 2)
    void *CompressDataPtr;       // where the upcall's copy goes
    int iRet;                    // out
    void *pucLZOptr;             // work memory of request 22
};
// 17: decompress a tape block: uiCompressedSizeB bytes of Buff (flat or list) are decompressed safely
// into uiCurBlockSizeB bytes, at most uiBytesToRead copied back into Buff during the request; the
// results come only in upcall 17 (iRet 0 or -8, input not consumed: both success).
struct S_DECOMPRESS_TAPE {
    uint32_t uiCurBlockSizeB;     // uncompressed block size
    uint32_t uiCompressedSizeB;
    uint32_t uiUseSG;
    void *Buff;
    uint8_t ucTapeCompressionMode;
    uint8_t bCompReqSmallerThanCurBlock;
    uint32_t uiBytesToRead;
    uint32_t uiDataLen;
    void *DecompressSem;
    void *DecompressDataPtr;
    int iRet;                     // out: 0, -8 (input not consumed) or the LZO code
    uint32_t uiUnCompSizeB;       // out
    void *pucLZOptr;
};
// 20/21: the export job's work memory, filled by 20 (kernel memory keyed by the job), released by 21
// (all four pointers as 20 handed them out, else -EINVAL). Buff and ucUnCompBuff hold
// KBV_EXPORT_BUF_BYTES each: a stored block of at most 1 MiB rounded up to 512, and its expansion.
inline constexpr uint32_t KBV_EXPORT_BUF_BYTES = (1u << 20) + (64u << 10);
struct S_EXPORT_JOB_MEM_CMD {
    uint32_t uiJobID;
    void *Buff;
    void *ucUnCompBuff;
    void *pucLZOptr;
    void *psKernDecompressParams;
};
// The param of an export job's segment read (request 5, bufsrc 7) of a stored compressed block:
// uiBytesToRead stored bytes are expanded into ucUnCompBuff, at most uiUnCompSizeB. The module sets
// uiRet (0, or -8 when the read's padding was left over) and uiUnCompSizeB (bytes produced) and
// returns the record in upcall 3 (bDecompRes), which the server copies back into the param.
struct S_EXP_JOB_DECOMPRESS_VTAPE {
    uint32_t uiUnCompSizeB;
    uint32_t uiBytesToRead;
    uint32_t uiRet;
    uint8_t ucTapeCompressionMode;
    void *pucLZOptr;
    void *ucUnCompBuff;
    void *psKernDecompressParams;
};
// 22 / 23
struct S_ALLOCATE_LZO_WORK_MEM_CMD {
    uint32_t VID;
    void *pucLZOptr;   // out
    void *pTDEThread;
};
struct S_FREE_LZO_WORK_MEM_CMD {
    uint32_t VID;
    void *pucLZOptr;
};
// 25/26
struct S_IMPORT_JOB_MEM_CMD {
    uint32_t uiJobID;
    void *pucLZOptr;
    void *psImportCompress;
};
// 27: completion of a host reset.
struct brevan_vdev_reset_done_req {
    void *user_post;   // token from upcall 11
    struct vdev_result res;   // command[0] 0xFF, attach_handle -1, user_param from upcall 11
};
// 28 / 29
struct S_HOSTED_ASSIGN {
    uint32_t VID;
    int iSCSIID;
    int iLUN;
};
struct S_HOSTED_UNASSIGN {
    uint32_t VID;
};
// 31
struct S_WEN_KERN_NUM_CARDS {
    int iWenNumCards;
};
// 33
struct modify_pdev_guid {
    uint32_t adapter, channel, scsi_id, lun;
    uint8_t pdev_guid[16];   // all 0xFF: path serves no GUID
};
// 34 / 35
struct pdev_guid_req {
    uint8_t pdev_guid[16];
};
// 36: one SCSI command on a path, at once, bypassing holds and the path-error upcall; a 100-byte
// header followed by the data area, the request number built with KBV_ALIAS_REQ(36, buflen_alloc).
// retcode -6: no such path; target_status is the SCSI status >> 1, driver_status 8 with sense.
#define KBV_EXEC_SCSI_SIGNATURE 0xA38E292Cu
struct ioctl_exec_scsi {
    uint32_t signature;
    uint32_t struct_size;   // 100
    uint32_t identifier;
    uint8_t adapter, channel, scsi, lun;
    uint32_t buflen_send;
    uint32_t buflen_recv;
    uint32_t flags;
    uint32_t cmdlen;
    uint32_t timeout;   // seconds
    int32_t retcode;    // -6: no such path
    uint32_t sense_length;
    uint8_t driver_status, host_status, target_status, reserved;
    uint8_t command[16];
    uint8_t sense_data[32];
    uint32_t buflen_alloc;   // header included
    // data area follows
};
// 38
struct set_alias_check {
    uint8_t enable_alias_check;
};
// 40
struct ioctl_enumerate_dev {
    void *ker_device;   // cookie of the previous path, null to start; null back ends the walk
    uint32_t acsl;      // host << 24 | channel << 16 | id << 8 | lun
};
// 43 / 45 / 46: kernel timers of timer_tick_ms ticks counted from the request; one expiry (upcall 20
// with usr_timer) per arming; 45 re-arms a fired timer too; 46 frees the handle and reports 1 when
// the timer was pending or its expiry was still unfetched (then withdrawn: it never runs).
struct brevan_add_timer_req {
    void *handle;      // 0 in, kernel token out
    void *usr_timer;   // the server's timer_list, returned in upcall 20
    uint32_t ticks;
};
struct brevan_mod_timer_req {
    void *handle;
    uint32_t ticks;
};
struct brevan_del_timer_req {
    void *handle;
    int status;   // out: 1 when the timer was pending (withdrawn)
};
// 47 / 48
struct S_CREATE_EXTRA_COMPR_READ_BUFFER {
    struct scatterlist *slTmpList;   // out
    void *ucTempBuff;                // out
    void *ReqDataPtr;                // flat buffer, or scatterlist array of ReqUseSG entries
    uint32_t uiUseSG;                // entries of the new list
    uint32_t ReqUseSG;
    uint32_t uiRoundUpLen;
    uint32_t uiBytesToRead;
    uint32_t uiOrder;
};
struct S_DELETE_EXTRA_COMPR_READ_BUFFER {
    struct scatterlist *slTmpList;
    void *address;
    uint32_t uiOrder;
    uint32_t uiUseSG;
};
// 50
struct brevan_detach_callback_req {
    int attach_handle;
    void *detach_callback;   // kernel token of an initiator
};
// 52
struct brevan_vdev_info_req {
    struct brevan_rDevice srdp;   // in: kern_srdp_ptr; out: the kernel's counters
    int a, c, s, l;
};
// 53 / 54
struct S_KERN_SCSI_INFO {
    int currentvdev;
};
struct S_DISPLAY_KERN_SRDP_STATE {
    int vdev;
    int iSrdpNum;
    void *pKernSrdp;
};

// ---------------------------------------------------------------------------------------------------
// Upcall device /dev/kbvupcall

enum : unsigned long {
    KBV_UPCALL_FETCH = 0xC0142002UL,
    KBV_UPCALL_ANSWER = 0x400C0003UL,
};
// Fetch buffer of the standing upcall thread: 512 KiB plus 20.
#define KBV_UPCALL_STANDING_BUFFER 524308u

enum {
    UP_RDEV_IO_DONE = 3,
    UP_ATTACH = 4,
    UP_EXEC = 5,
    UP_DETACH = 7,
    UP_DETACH_QUIET = 8,
    UP_DETACH_ALL = 9,
    UP_DDEV_IO_DONE = 10,
    UP_RESET = 11,
    UP_HOSTED_BACKUP = 12,
    UP_EVENT = 13,
    UP_PATH_ERROR = 14,
    UP_PATH_NOTIFY = 15,
    UP_COMPRESS_DONE = 16,
    UP_DECOMPRESS_DONE = 17,
    UP_RDEV_IO_ERROR = 18,
    UP_DDEV_IO_ERROR = 19,
    UP_TIMER = 20,
    UP_SHUTDOWN = 21,
};

// The upcall protocol. KBV_UPCALL_FETCH takes a buffer whose first word holds its size; it blocks
// until a record is queued and returns the whole records that fit, first in first out, num_reqs in
// the first. When the first alone does not fit: -1/EOVERFLOW with its size in the first word. Idle for
// fetch_wake_ms: -1/EAGAIN. After the shutdown record (type 21, alone in its batch): -1/ESHUTDOWN.
// Types 4, 7, 8, 9 and 14 wait for an answer (KBV_UPCALL_ANSWER with a vtl_upcall_res of size 12);
// an answer for anything else is -1/ENOENT. Only one descriptor of the device may be open (EBUSY).
//
// Head of every upcall record. size covers the whole record, padded to 8; num_reqs is set in the
// first record of a batch.
struct vtl_upcall_args {
    uint32_t size;
    uint32_t type;
    uint32_t reqnum;
    uint32_t num_reqs;
    void *bufptr;
};
struct vtl_upcall_res {
    uint32_t size;   // 12
    uint32_t reqnum;
    int32_t result;
};

// 3 and 18: data header; offsets count from the data area behind the record body.
struct S_RDEV_IO_CB_DATAHDR {
    uint8_t bUserBuf;
    uint32_t uiUserBufOff;
    uint32_t uiUserBufLen;
    uint8_t bSenseData;
    uint32_t uiSenseDataOff;
    uint32_t uiSenseDataLen;
    uint8_t bDecompRes;
    uint32_t uiDecompResOff;
    uint32_t uiDecompResLen;
    int buffer_num;
};
struct kbv_up_rdev_io {
    struct vtl_upcall_args hdr;
    struct S_RDEV_IO_CB_DATAHDR dh;
    struct brevan_command_result cres;   // buf is the descriptor as sent, device = pSrdpPtr
    brevan_post_fn completion;           // usermode_post
    // data area follows (kbv_up_data)
};
// 10
struct S_DDIO_CB_DATAHDR {
    uint8_t bUserBuf;
    uint32_t uiUserBufOff;
    uint32_t uiUserBufLen;
    uint8_t bSenseData;
    uint32_t uiSenseDataOff;
    uint32_t uiSenseDataLen;
    uint8_t bCompRes;
    uint32_t uiCompResOff;
    uint32_t uiCompResLen;
};
struct kbv_up_ddev_io {
    struct vtl_upcall_args hdr;
    struct S_DDIO_CB_DATAHDR dh;
    struct brevan_command_result cres;
    void (*completion)(struct brevan_command_result *res);   // user_post
    // data area follows
};
// 19
struct kbv_up_ddev_error {
    struct vtl_upcall_args hdr;
    struct brevan_ddev_io_req req;   // as the server sent it
};
// 4
struct BREVAN_VDEV_ATTACH_UPCALL_STRUCT {
    uint32_t vdev_id;
    int client_id;
    int attach_mode;
    void *detach_callback;   // kernel token of the initiator
    int host, channel, id, lun;
};
// 5; for MODE SELECT(6) and (10), PERSISTENT RESERVE IN and OUT (and, with the setting
// dataout_tail="all", every data-out command) a tail of s_KernBufDescr.buflen bytes follows the body
// (kbv_up_exec_tail); the data is in the transfer buffer s_KernBufDescr names in any case.
struct BREVAN_VDEV_EXEC_UPCALL_STRUCT {
    int attach_handle;
    uint32_t cmdlen;   // the real CDB length, may exceed 16
    uint8_t command[16];
    void *psOrigKernBufDescr;   // kernel token
    struct brevan_bufferdesc s_KernBufDescr;   // the transfer buffer
    void *user_post;   // kernel token, given back in request 7
    void *user_param;
    void *kern_idres;  // kernel token of the command
    int iKernSG;
};
// 7, 8
struct BREVAN_VDEV_DETACH_UPCALL_STRUCT {
    int attach_handle;
};
// 9
struct BREVAN_VDEV_DETACH_ALL_UPCALL_STRUCT {
    void *detach_callback;
};
// 11; num_items uint32 items follow.
struct S_BREVAN_VDEV_RESET {
    int is_client;
    uint32_t num_items;
    void *user_post;   // kernel token, given back in request 27
    void *user_param;
};
// 13
struct S_QLN_RECORD_EVENT_TEXT {
    uint32_t lcsEventSource;
    uint8_t wcType;
    uint32_t dwCategory;
    uint32_t dwEventID;
    char sSysLogMsg[256];
    uint16_t nStrings;
    char pAllStrings[8][1024];
};
// 14: the path is given as the kernel's SCSI device (host 16 bits, id, lun, channel).
struct user_scsi_device {
    uint16_t host;
    uint8_t id;
    uint8_t lun;
    uint8_t channel;
};
struct S_ALIAS_CHECK_ERROR {
    struct user_scsi_device device;
    uint8_t guid[16];
    uint8_t host_status;
    uint8_t target_status;
    uint8_t driver_status;
    uint8_t sense_data[32];
    uint8_t cmd[16];
    uint32_t cmdlen;
};
enum { KBV_PATH_ERROR_FAIL = 1, KBV_PATH_ERROR_RETRY = 2 };
// 15
struct S_SCSI_NOTIFY {
    uint32_t event;
    uint32_t acsl;
    uint32_t new_acsl;
};
// 20
struct S_EXPIRED_TIMEOUT {
    void *usr_timer;
};

// The data area of a record begins at the next 8-byte boundary behind its fixed part.
constexpr size_t kbv_up_align(size_t n) { return (n + 7) & ~size_t(7); }
inline uint8_t *kbv_up_data(struct kbv_up_rdev_io *r) {
    return reinterpret_cast<uint8_t *>(r) + kbv_up_align(sizeof(*r));
}
inline uint8_t *kbv_up_data(struct kbv_up_ddev_io *r) {
    return reinterpret_cast<uint8_t *>(r) + kbv_up_align(sizeof(*r));
}
inline uint8_t *kbv_up_exec_tail(struct vtl_upcall_args *h) {
    return reinterpret_cast<uint8_t *>(h) +
           kbv_up_align(sizeof(vtl_upcall_args) + sizeof(BREVAN_VDEV_EXEC_UPCALL_STRUCT));
}
inline void *kbv_up_body(struct vtl_upcall_args *h) { return h + 1; }

// ---------------------------------------------------------------------------------------------------
// Kernel addresses

// True for a kernel token, and inside a transfer buffer while its host command is outstanding.
bool kbv_is_kernel_address(const void *p);

// Type-2 buffers (SIODATALIST) are walked only through the server's cursor calls, installed at start
// (tests install their own). The cursor is opaque storage of KBV_SIO_CURSOR_BYTES. Without them a
// type-2 buffer is refused with EINVAL.
#define KBV_SIO_CURSOR_BYTES 64
struct kbv_siodatalist_ops {
    void (*init_pointer)(void *list, void *cursor);
    void *(*get_pointer)(void *cursor, uint32_t *len);
    void (*advance_pointer)(void *cursor, uint32_t nbytes);
};
void kbv_install_siodatalist_ops(const struct kbv_siodatalist_ops *ops);   // null removes them

// Segment completions (upcalls 3 and 18) handed to the server on the module's thread that ends the
// command, instead of through the upcall device, while a sink is installed and the upcall device is
// open: the record is laid out as a fetch delivers it (reqnum 0, num_reqs 1) and lives only for the
// call, so the sink copies what it keeps. Every other record still goes through the device. The
// upcall receiver installs its sink while it runs; installing null waits for calls in progress.
typedef void (*kbv_completion_sink)(struct vtl_upcall_args *record, uint32_t size);
void kbv_install_completion_sink(kbv_completion_sink sink);

// ---------------------------------------------------------------------------------------------------
// Pass-through node /dev/bvdev/kqscsi
//
// One SCSI command per ioctl, addressed by adapter, channel, id and LUN or by the unit's GUID. The record
// is a fixed header followed by a data area of max(data-out, data-in) bytes; its total size S is named
// by the request number kbv_req(KBV_DIR_RW, 42, S). Little-endian, offsets fixed: these records are
// the documented layouts, not native ones. The signature picks the form.

#define KQSCSI_DEVICE "/dev/bvdev/kqscsi"
enum { KQSCSI_NR = 42 };
#define KQSCSI_ADDR_SIGNATURE 0xA38E292Cu
#define KQSCSI_GUID_SIGNATURE 0xA38E292Du
#define KQSCSI_MAXXFER_SIGNATURE 0xA38E292Eu
constexpr unsigned long kqscsi_request(unsigned long total_size) { return kbv_req(KBV_DIR_RW, KQSCSI_NR, total_size); }
static_assert(kqscsi_request(12) == 0xC00C002AUL);

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the pass-through records are read in place");
#pragma pack(push, 1)
struct kqscsi_addr_hdr {
    uint32_t signature;     // KQSCSI_ADDR_SIGNATURE
    uint32_t header_size;   // 100
    uint32_t zero0;
    uint8_t adapter, channel, id, lun;
    uint32_t dataout_len;
    uint32_t datain_len;
    uint32_t zero1;
    uint32_t cdb_len;       // 1 to 16
    uint32_t reserved;
    int32_t error;          // out: 0 when the command completed with GOOD status, else the Linux result
    uint32_t sense_count;   // out
    uint8_t driver_status, host_status, target_status, zero2;   // out
    uint8_t cdb[16];
    uint8_t sense[36];      // out
    // data area follows
};
struct kqscsi_guid_hdr {
    uint32_t signature;     // KQSCSI_GUID_SIGNATURE
    uint32_t header_size;   // 104
    uint32_t zero0;
    uint8_t guid[16];
    uint32_t dataout_len;
    uint32_t datain_len;
    uint32_t cdb_len;
    uint32_t reserved;
    int32_t error;
    uint32_t sense_count;
    uint8_t driver_status, host_status, target_status, zero1;
    uint8_t cdb[16];
    uint8_t sense[32];
    // data area follows
};
// Maximum-transfer query, request kqscsi_request(12): answer = the largest record accepted, in bytes
// (104 of them header).
struct kqscsi_maxxfer {
    uint32_t signature;   // KQSCSI_MAXXFER_SIGNATURE
    uint32_t length;      // 12
    uint32_t answer;      // out
};
#pragma pack(pop)
static_assert(sizeof(kqscsi_addr_hdr) == 100 && sizeof(kqscsi_guid_hdr) == 104 && sizeof(kqscsi_maxxfer) == 12);
static_assert(offsetof(kqscsi_addr_hdr, header_size) == 4 && offsetof(kqscsi_addr_hdr, zero0) == 8 &&
              offsetof(kqscsi_addr_hdr, adapter) == 12 && offsetof(kqscsi_addr_hdr, channel) == 13 &&
              offsetof(kqscsi_addr_hdr, id) == 14 && offsetof(kqscsi_addr_hdr, lun) == 15 &&
              offsetof(kqscsi_addr_hdr, dataout_len) == 16 && offsetof(kqscsi_addr_hdr, datain_len) == 20 &&
              offsetof(kqscsi_addr_hdr, zero1) == 24 && offsetof(kqscsi_addr_hdr, cdb_len) == 28 &&
              offsetof(kqscsi_addr_hdr, reserved) == 32 && offsetof(kqscsi_addr_hdr, error) == 36 &&
              offsetof(kqscsi_addr_hdr, sense_count) == 40 && offsetof(kqscsi_addr_hdr, driver_status) == 44 &&
              offsetof(kqscsi_addr_hdr, host_status) == 45 && offsetof(kqscsi_addr_hdr, target_status) == 46 &&
              offsetof(kqscsi_addr_hdr, zero2) == 47 && offsetof(kqscsi_addr_hdr, cdb) == 48 &&
              offsetof(kqscsi_addr_hdr, sense) == 64);
static_assert(offsetof(kqscsi_guid_hdr, header_size) == 4 && offsetof(kqscsi_guid_hdr, zero0) == 8 &&
              offsetof(kqscsi_guid_hdr, guid) == 12 && offsetof(kqscsi_guid_hdr, dataout_len) == 28 &&
              offsetof(kqscsi_guid_hdr, datain_len) == 32 && offsetof(kqscsi_guid_hdr, cdb_len) == 36 &&
              offsetof(kqscsi_guid_hdr, reserved) == 40 && offsetof(kqscsi_guid_hdr, error) == 44 &&
              offsetof(kqscsi_guid_hdr, sense_count) == 48 && offsetof(kqscsi_guid_hdr, driver_status) == 52 &&
              offsetof(kqscsi_guid_hdr, host_status) == 53 && offsetof(kqscsi_guid_hdr, target_status) == 54 &&
              offsetof(kqscsi_guid_hdr, zero1) == 55 && offsetof(kqscsi_guid_hdr, cdb) == 56 &&
              offsetof(kqscsi_guid_hdr, sense) == 72);
static_assert(offsetof(kqscsi_maxxfer, length) == 4 && offsetof(kqscsi_maxxfer, answer) == 8);

// ---------------------------------------------------------------------------------------------------
// Configuration node /dev/bvdev/kbvconf
//
// One generic handler decodes the request word (kbv_req) and hands the record to the command
// registered for its number. Commands of the storage discovery:

#define KBVCONF_DEVICE "/dev/bvdev/kbvconf"
enum {
    KBVCONF_NR_PHYSDEV_STATS = 70,   // RW, 8 + 8n: {n in / filled out, 0, n x {h, c, t, l, depth u32}}
    KBVCONF_NR_FC_PORT_COUNT = 104,  // R, 4: number of Fibre Channel target ports
    KBVCONF_NR_FC_PORT_LIST = 105,   // RW, 4 + 84n: {n in / filled out, n x 84-byte port entries}
};
enum { KBVCONF_PHYSDEV_ENTRY = 8, KBVCONF_FCPORT_ENTRY = 84 };
constexpr unsigned long KBVCONF_FC_PORT_COUNT_REQ = kbv_req(KBV_DIR_READ, KBVCONF_NR_FC_PORT_COUNT, 4);
static_assert(KBVCONF_FC_PORT_COUNT_REQ == 0x80040068UL);
