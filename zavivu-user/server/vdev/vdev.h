// Virtual devices, their segments, clients and attachments: the device layer of the I/O core.
//
// A virtual device is a chain of segments (ranges of blocks on back-end disks that the kernel module
// registered) behind one block-device head; hosts and internal users reach it only through an
// attachment, a numbered handle binding one client of the device to it.
//
// Threads: devices, segments and clients are changed on the event thread and on the management
// threads (serialised by the management codes' global lock). Attach and release also run on the
// upcall thread: their bookkeeping is done under the memory manager's lock, which also guards both
// collections, so look-ups by id or handle are safe from any thread; a release itself is carried out
// on the event thread (the caller waits), where the reservations it drops live. Flags read across
// threads (shutting_down, cdevLock, zombie, dead_client, connattrib, a segment's disabled) are atomic.
// Ownership: devices, segments, clients and attachments live in the pools created by
// brevan_rdev_startup and init_attachments; callers get pointers, never copies.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>

#include "evtmgr.h"
#include "kbv_abi.h"
#include "memmgr.h"
#include "qlncoll.h"
#include "vdevlock.h"

// Records of other layers that a device points at.
struct brevan_mirror;     // mirror engine
struct brevan_umap_area;  // change-map area
struct umap_queue;        // writes waiting for the change map

enum {
    VDEV_TYPE_DIRECT = 0,       // commands pass to the back-end disk of the first segment
    VDEV_TYPE_VDISK = 1,        // virtual disk
    VDEV_TYPE_COPY = 3,         // copy or view: no segments, no unit attention at attach
    VDEV_TYPE_OTHER_VDISK = 7,  // virtual disk whose writes do not mark the change map
    VDEV_TYPE_TLE = 9,          // tape library emulation device
};

// Rights (client attribute) and attach modes share one encoding.
inline constexpr int BREVAN_MODE_WRITE = 0x3;
inline constexpr int BREVAN_MODE_EXCLUSIVE = 0x400;
inline bool brevan_mode_writes(int mode) {
    return (mode & BREVAN_MODE_WRITE) != 0;
}

// Raw-node state: while the character node writes, attachments are refused.
inline constexpr int CDEV_LOCK_WRITING = 2;

// Pool item sizes of records owned by later layers; each owner asserts that its record fits.
inline constexpr int MDEV_ITEM_SIZE = 2048;
inline constexpr int UMAP_AREA_ITEM_SIZE = 2048;
inline constexpr int REP_UMAP_ITEM_SIZE = 1024;
inline constexpr int RDEV_IOP_ITEM_SIZE = 152;

inline constexpr uint32_t VDEV_MAX_DEVICES = 8192;
inline constexpr uint32_t VDEV_MAX_ATTACHMENTS = 16384;

// Circular doubly linked lists through brevan_list_head links.
inline void brevan_list_init(brevan_list_head *h) {
    h->next = h->prev = h;
}
inline bool brevan_list_empty(const brevan_list_head *h) {
    return h->next == h;
}
inline void brevan_list_add_tail(brevan_list_head *h, brevan_list_head *e) {
    e->prev = h->prev;
    e->next = h;
    h->prev->next = e;
    h->prev = e;
}
inline void brevan_list_del(brevan_list_head *e) {
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = e->prev = e;
}

// A segment's disabled flag is set by the management side and read by the I/O path.
inline bool srdp_is_disabled(brevan_rDevice *srdp) {
    return std::atomic_ref<int>(srdp->disabled).load(std::memory_order_acquire) != 0;
}
inline void srdp_set_disabled(brevan_rDevice *srdp, int on) {
    std::atomic_ref<int>(srdp->disabled).store(on, std::memory_order_release);
}

// A chain of segments behind one block-device head; dev.user_io_func is vdev_io.
struct brevan_compound_dev {
    brevan_blockdev dev;  // nblk: the device size in blocks
    int childCount;       // segments in the chain
    int next_ofs;         // where a child keeps its next pointer (next_rdev)
    brevan_rDevice *first, *last;
    brevan_rDevice *control_dev;  // control segment, or null
};

struct brevan_replica {
    int vdev;
    int replicaID;
    char szHostname[128];
    char szIPAddress[16];
    int port;
    int no_stillpoint;
    unsigned char secret[48];
    char my_name[65];
};

struct device_id {
    uint8_t id[8];
};

struct brevan_client {
    int32_t id;
    int32_t attached;                 // open attachments of this client
    int32_t attribute;                // rights on the device
    std::atomic<int32_t> connattrib;  // mode of the current attachments, -1 without any: set at
                                      // attach and release, read by every write-class command
    uint64_t kbRead, kbWritten;       // bytes
    uint32_t readCmd, writeCmd, otherCmd;
    uint32_t readError, writeError, otherError;
    std::atomic<int> dead_client;  // set while the device is shut down or removed
    brevan_list_head link;         // on the device's client_list
};

inline brevan_client *client_of_link(brevan_list_head *l) {
    return reinterpret_cast<brevan_client *>(reinterpret_cast<char *>(l) - offsetof(brevan_client, link));
}

struct brevan_t;

struct brevan_vDevice {
    int32_t vdev;  // the collection key: the item starts here
    brevan_compound_dev dev;
    int32_t devType;
    int32_t attached;  // open attachments
    int minor;
    brevan_rDevice *control_dev;
    brevan_blockdev *entry_dev;  // where block operations enter: a linked mirror, else &dev.dev
    brevan_mirror *mirrorDev;
    uint32_t client_count;
    brevan_list_head client_list;
    std::atomic<int> shutting_down;
    brevan_proc_dir proc_dir;
    std::atomic<int> cdevLock;
    int cdev_open_count;
    brevan_umap_area *rep_umap;
    umap_queue *umap_head, *umap_tail;
    int umap_write_activity;
    vdevlockmgr this_access_lock;
    vdevlockmgr *access_lock;  // normally &this_access_lock
    brevan_replica replicaDev;
    int isReplica;
    int compressDeltas, encryptDeltas;
    int watermark;  // 0 and -1: none
    int retry_delay;
    int watermark_last_notify, watermark_last_error;  // get_sec_jiffy seconds
    int need_rescan;
    int rep_last_upcall;
    int read_only;
    int snapshot_status;
    void *repconn;
    uint32_t rep_upcalls, cached_valid, cached_state, cached_tv_sec, cached_tv_usec, cached_delta,
        cached_deltaSent, cached_mode, cached_startTime;
    uint32_t rep_delta_sent, rep_start_time, rep_recent_update, rep_total_blocks_copied,
        rep_recent_blocks_copied, rep_total_throughput, rep_recent_throughput;
    brevan_t *reserved_by;
    int is_third_party;
    device_id reserved_for;
    uint32_t generation;
    uint32_t num_persistent_registrations;
    uint8_t guid[16];
    brevan_list_head inqpages;
    int dummy_read_on;
    uint32_t dummy_read_min;
    int dummy_write_on;
    uint32_t dummy_write_min;
    uint32_t persistent_resv_by_dev;
    std::atomic<int> exec_paused;
    std::atomic<int> exec_cmdsout;
    std::atomic<int> exec_cmdsqueued;
    void *exec_head, *exec_tail;
    wait_queue_head exec_wait;
    void *stillpoint;
    brevan_vDevice *stillpoint_svdp;
    void *cache;
    int has_cache;
    int cache_refcount;
    void *emberfield;
    brevan_vDevice *emberfield_svdp;
    int emberfield_refcount;
    int preservation_enabled;
    int PTPL_A;
    void *pr_page;  // one zeroed 4096-byte page for persistent-reservation data
    std::mutex lock;
};

// A process detach callback, called with the handle. A kernel token (kbv_is_kernel_address) is
// handed back to the kernel module instead and never called.
typedef void (*brevan_detach_fn)(int attach_handle);

struct vdev_attach_info {
    int attach_handle;  // the collection key: the item starts here
    int client_id;      // -1: belongs to no client; every scan skips it
    uint32_t cmdsout;
    std::atomic<int> zombie;  // being torn down: accepts no commands
    vdev_attach_info *prev, *next;
    void *owner;
    void *detach_callback;  // brevan_detach_fn or a kernel token
};

struct brevan_t {
    vdev_attach_info attach;
    brevan_vDevice *vdev;
    brevan_client *client;
    device_id initiator;
    device_id target;
    int unit_attention;  // ASC in the low byte, ASCQ in the second; 0 none
    int reservation_type;
    int reservation_key_valid;
    uint8_t reservation_key[8];
    int version;
    int32_t host, channel, id, lun;
    int timeout;
    sockaddr_in callerIP;
    brevan_t *next;
};

// ---- module set-up ------------------------------------------------------------------------------

extern coll_base vdevs;        // "vdev": every virtual device, by id
extern coll_base attachments;  // "attachment": every attachment, by handle
extern objectlist *rdev_pool, *rdev_iop_pool, *vdev_iop_pool, *mdev_pool, *umap_pool, *rep_umap_pool,
    *client_pool;

// Creates the pools of the device layer (each destroyed first if it exists) and the device
// collection. 0, or -12 when one cannot be made (the others are then destroyed again).
int brevan_rdev_startup();
void brevan_rdev_cleanup();
// The attachment collection; installs the attach and detach upcall entries. 0 or -12.
int init_attachments();
void shutdown_attachments();
// The attachment collection and all four failover id ranges unset. 0 or -12.
int brevan_init_table();

// ---- failover id ranges (set by the management codes) -------------------------------------------

struct failover_id_range {
    int min, max;  // -1, -1: unset
};
// The ranges are set by management code 36 and read by the upcall thread at attach: both sides
// take failover_range_lock.
extern failover_id_range vdevRange[2], clntRange[2];
extern int vdevRangeIndex, clntRangeIndex;  // slot that receives the next new range
extern std::mutex failover_range_lock;
failover_id_range get_failover_id_range(int type, int slot);
extern std::atomic<int> isFailover;

// type 0 a device id, other a client id. 0 when failover is on, a range of that kind is set and id
// lies outside every set range of that kind (a partner's id); else -1.
int check_failover_id_range(int id, int type);

// ---- devices ------------------------------------------------------------------------------------

brevan_vDevice *get_vdev(uint32_t id);
// The device with the smallest id above id (a walk starts at 0), or null.
brevan_vDevice *enumerate_vdev(uint32_t id);
// A zeroed device with that id; null when it exists, the collection is full or no page is left.
brevan_vDevice *new_vdev(uint32_t id);
// Releases, quietly, every attachment still naming the device, gives pr_page back and removes it.
void free_vdev(uint32_t id);
// 0 with the 16-byte GUID; -6 for an unknown device.
int brevan_vdev_get_guid(uint32_t id, uint8_t *guid);
// Id of the first device (in id order) with that GUID; -1 when none.
int brevan_guid_to_vdev(const uint8_t *guid);

// ---- segments -----------------------------------------------------------------------------------

// Registers a segment with the kernel; the record, or null.
brevan_rDevice *brevan_new_srdp(const uint8_t *pdev_guid, uint32_t startblk, uint32_t endblk,
                                uint32_t blksize, int is_virtual);
// The kernel's result, the record freed; a failed request's negative result, the record kept.
int brevan_remove_srdp(brevan_rDevice *srdp);
// Merges srdp2 into srdp1 (same disk, srdp1 ends just before srdp2): the kernel's result with srdp2
// freed, or 0 with srdp2 kept when the kernel refused; -22 when they do not join.
int brevan_combine_srdp(brevan_rDevice *srdp1, brevan_rDevice *srdp2);
// Appends a segment to a chain, merging it into the last one when they join. 0, or the merge's
// error (the chain then unchanged).
int link_brevan_compound_dev(brevan_compound_dev *icd, brevan_rDevice *srdp);
// Adapter, channel, SCSI id and LUN of a segment's disk; 0, or -1 with the outputs unchanged.
int srdp_get_acsl(brevan_rDevice *srdp, int *a, int *c, int *s, int *l);
void build_brevan_proc_dir_device(brevan_vDevice *svdp, int vdev);
void remove_brevan_proc_dir_device(brevan_vDevice *svdp);
// Tells the kernel the failover state; 0, or -1 when the request fails.
int brevan_kernel_is_failover(int state);
// Hands a block-operation result to the kernel so that its own destructor runs; 0 or -1.
int call_kernel_destructor(brevan_command_result *res);
// Asks the kernel for its mirror buffer operations (after 10 ms); 0 or -1.
int brevan_get_mirror_ops();

// ---- clients ------------------------------------------------------------------------------------

brevan_client *get_client(brevan_vDevice *vdev, int client_id);
// Logs the device's clients; null.
brevan_client *print_clients(brevan_vDevice *vdev, int client_id);
// Appends a new client record (attached 0, connattrib -1); null when the id exists or the pool is
// exhausted.
brevan_client *brevan_new_client(brevan_vDevice *vdev, int client_id, int attribute);

// ---- attachments --------------------------------------------------------------------------------

// A positive handle or a negative error: -6 no such device (-16 a failover partner's), -13 a replica
// or an unknown client (-16 a partner's), -16 exclusive use or raw node writing, -24 no handle left.
int _brevan_open(uint32_t vdev, void *hConn, int callerID, const sockaddr_in *remote_addr, int flags,
                 int host, int channel, int id, int lun, void *detach_callback);
int brevan_vdev_attach(uint32_t vdev_id, int client_id, int attach_mode, brevan_detach_fn detach_callback,
                       int host, int channel, int id, int lun);
// Release with the detach callback called (or handed to the kernel); 0, or -6 for an unknown handle.
// The release runs on the event thread and the caller waits for it: never call one with a lock held
// that the event thread takes.
int brevan_vdev_detach(int handle);
int _brevan_release(int handle);
// Release without the callback; 0 or -6.
int brevan_vdev_detach_quiet(int handle);
int _brevan_release_quiet(int handle);
// Quietly releases every attachment with that callback; the count.
int brevan_vdev_detach_all(void *detach_callback);
// Look-ups, from any thread.
brevan_t *get_attachment_from_handle(int handle);
vdev_attach_info *get_vdev_attach_info(int handle);
brevan_t *enumerate_attachment(brevan_t *attachp);
brevan_t *enumerate_attachment_by_handle(int handle);
// Forces one client off one device: zombies and callbacks, up to 1 s for the holders to let go, then
// the rest is released. Not on the event thread (it polls).
void brevan_do_detach(brevan_client *client, uint32_t vdev_id);
int get_vdev_from_attach(int attach_handle);
int brevan_vdev_set_version(int attach_handle, int version);
int brevan_vdev_set_device_id(int attach_handle, int initiator_id_len, const uint8_t *initiator_id,
                              int target_id_len, const uint8_t *target_id, int target_lun);
// The next handle new_attachment tries (tests).
void brevan_set_next_attach_handle(int handle);

// ---- identity helpers ---------------------------------------------------------------------------

// 32 upper-case hexadecimal digits (33 bytes with the 0).
void brevan_guid_to_ascii(const uint8_t *guid, char *text);
// 8-4-4-4-12 groups (37 bytes with the 0).
void brevan_expand_guid(const uint8_t *guid, char *text);
// The last 12 base-36 digits of the GUID read as a big-endian number (13 bytes with the 0).
extern "C" void brevan_guid_to_serial(const uint8_t *guid, char *serial);
void brevan_expand_inqdata(const uint8_t *inqdata, int inqdata_len, char *buf, int maxlen);
// Decimal text of low | high << 32.
void itoa64(uint32_t low, uint32_t high, char *text);
// 16 hexadecimal characters to 8 bytes; 0, or -1 at a character that is not a digit.
int hexDecode(const char *src, uint8_t *dst);
