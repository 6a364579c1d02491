// Records of the I/O core's management codes 1 to 99, shared by the server and its management
// clients. Little-endian fixed layouts; 64-bit fields sit on 4-byte boundaries, so every record is
// packed to 4 and its size and offsets are pinned below. Entries that follow a header (segment
// entries, client entries, device ids, extents) are read and written at computed offsets with
// memcpy; copy a record to a local before reading its 64-bit fields through a pointer.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 4)

// Codes whose record is one word: the device id, or the level, size or state the code names.
struct ioctl_one_word {
    int32_t value;
};

struct ioctl_rdev {
    uint8_t pdev_guid[16];   // back-end disk
    uint64_t startblk;
    uint64_t endblk;         // inclusive
};

// Code 2; rdevCount ioctl_rdev entries follow from byte 92.
struct ioctl_add_vdev {
    char szInqStr[45];   // 16 hex digits (first 8 bytes of the standard data), then vendor/product/rev
    uint8_t guid[16];
    int32_t vdev_id;
    int32_t iType;
    uint64_t size;   // blocks
    int32_t blkSize;
    int32_t inqOffset;
    int32_t rdevCount;
};

// Codes 4 and 5; clientCount ioctl_client entries follow from byte 8.
struct ioctl_client_info {
    int32_t vdev_id;
    int32_t clientCount;
};

struct ioctl_client {
    int32_t id;
    int32_t attribute;
};

// Code 6; rdevCount segment entries follow from byte 8.
struct ioctl_add_mirror {
    int32_t vdev_id;
    int32_t rdevCount;
};

// Code 28; primaryCount then mirrorCount segment entries follow from byte 20.
struct ioctl_expand_vdev {
    int32_t vdev_id;
    uint64_t size;
    int32_t primaryCount;
    int32_t mirrorCount;
};

struct ioctl_umap_info {
    int32_t vdev_id;
    ioctl_rdev rdevUmap;
};

struct ioctl_resource_to_replica {
    int32_t vdev_id;
    int32_t initialize;
};

// Host names hold 65 characters; the field is padded to 68.
inline constexpr int MGT_HOSTNAME_LEN = 65;

struct ioctl_add_replica {
    int32_t vdev_id;
    int32_t replica_id;
    char szHostName[68];
};

struct ioctl_remove_replica {
    int32_t vdev_id;
    char szHostName[68];
};

struct ioctl_compress_deltas {
    int32_t vdev_id;
    int32_t state;
    int32_t cipher;
};

struct ioctl_set_watermark {
    int32_t vdev_id;
    int32_t watermark_level;
    int32_t retry_delay;   // minutes
};

// Codes 26, 34, 38, 39. The secret must never reach a log.
struct ioctl_replication_info {
    int32_t vdev_id;
    char szIPAddress[16];
    int32_t port_number;
    char szClientName[65];
    uint8_t szShareSecret[48];
    int32_t trigger_type;
};

struct ioctl_activity_counter {
    int32_t counter_id;
    uint32_t counter_value;
    int32_t task_died;
};

struct ioctl_failover_id_range {
    int32_t min;
    int32_t max;
    int32_t id_type;   // 0 devices, other clients
    int32_t action;    // 0 set, other remove
};

struct ioctl_umap_bitcount {
    int32_t vdev_id;
    int32_t timestamp_sec;
    int32_t timestamp_usec;
    int32_t bitcount;
};

struct ioctl_server_options {
    int32_t snapshot_timeout_val;
    int32_t snapshot_notify_client;
};

struct ioctl_max_vdev {
    int32_t max_vdev;
    int32_t sd_nr_dev;
    int32_t sd_dev_max;
};

// Code 44; vdevCount device ids (4 bytes each) follow from byte 8.
struct ioctl_n_resource {
    int32_t cmd;
    int32_t vdevCount;
};

struct mgt_timeval {
    int32_t tv_sec;
    int32_t tv_usec;
};

struct query_umap_info {
    int32_t vdev_id;
    mgt_timeval rep_time;
    int32_t stillpoint_tm;
    int32_t dirty_sectors;
    mgt_timeval prim_time;
    mgt_timeval sec_time;
    int32_t replication_state;
    int32_t need_rescan;
};

struct new_primary_umap {
    int32_t action;
    int32_t vdev_id;
    mgt_timeval rep_time;
    mgt_timeval last_rep;
};

struct ioctl_mirumap_parameters {
    int32_t vdev_id;
    int32_t setflags;
    int32_t resolution;
    int32_t tolerance;
    int32_t idle_timeout_ms;
    int32_t dirty_timeout_ms;
};

// Code 72; num_extents extents of 8 bytes follow from byte 12.
struct set_umap_data {
    int32_t vdev_id;
    int32_t mode;
    int32_t num_extents;
};

// Code 11: statistics of one device.
struct blkdev_info {
    uint64_t kbRead;      // KiB
    uint64_t kbWritten;   // KiB
    uint32_t readCmd, writeCmd, otherCmd;
    uint32_t readError, writeError, otherError;
};

struct rdev_info {
    uint32_t host, channel, id, lun;
    uint32_t startblk, endblk;
    blkdev_info blkdev;
};

struct client_info {
    uint32_t id, attribute, connattrib, attached;
    blkdev_info blkdev;
};

inline constexpr int VDEV_INFO_MAX_ENTRIES = 128;

struct vdev_info {
    uint32_t vdev;
    char szInqString[45];
    uint32_t cmdsout;
    uint32_t nblk;
    uint32_t blksize;
    blkdev_info blkdev;
    uint32_t rdevCount;
    rdev_info primary_dev[VDEV_INFO_MAX_ENTRIES];
    uint32_t write_cache_enabled;
    int32_t mirrorState;   // -1 none, 0 out of sync, 1 in sync, 2 resynchronising, -2 other
    uint32_t resync_sector;
    uint32_t mirror_recent_throughput;
    uint32_t mirror_total_throughput;
    uint32_t rep_delta_sent;
    uint32_t rep_recent_throughput;
    uint32_t rep_total_throughput;
    uint32_t mdevCount;
    rdev_info mirror_dev[VDEV_INFO_MAX_ENTRIES];
    uint32_t clntCount;
    client_info clientList[VDEV_INFO_MAX_ENTRIES];
};

#pragma pack(pop)

#define MGT_PIN(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field)
static_assert(sizeof(ioctl_one_word) == 4);
static_assert(sizeof(ioctl_add_vdev) == 92);
MGT_PIN(ioctl_add_vdev, szInqStr, 0);
MGT_PIN(ioctl_add_vdev, guid, 45);
MGT_PIN(ioctl_add_vdev, vdev_id, 64);
MGT_PIN(ioctl_add_vdev, iType, 68);
MGT_PIN(ioctl_add_vdev, size, 72);
MGT_PIN(ioctl_add_vdev, blkSize, 80);
MGT_PIN(ioctl_add_vdev, inqOffset, 84);
MGT_PIN(ioctl_add_vdev, rdevCount, 88);
static_assert(sizeof(ioctl_rdev) == 32);
MGT_PIN(ioctl_rdev, startblk, 16);
MGT_PIN(ioctl_rdev, endblk, 24);
static_assert(sizeof(ioctl_client_info) == 8 && sizeof(ioctl_client) == 8);
static_assert(sizeof(ioctl_add_mirror) == 8);
static_assert(sizeof(ioctl_expand_vdev) == 20);
MGT_PIN(ioctl_expand_vdev, size, 4);
MGT_PIN(ioctl_expand_vdev, primaryCount, 12);
MGT_PIN(ioctl_expand_vdev, mirrorCount, 16);
static_assert(sizeof(ioctl_umap_info) == 36);
MGT_PIN(ioctl_umap_info, rdevUmap, 4);
static_assert(sizeof(ioctl_resource_to_replica) == 8);
static_assert(sizeof(ioctl_add_replica) == 76);
MGT_PIN(ioctl_add_replica, szHostName, 8);
static_assert(sizeof(ioctl_remove_replica) == 72);
MGT_PIN(ioctl_remove_replica, szHostName, 4);
static_assert(sizeof(ioctl_compress_deltas) == 12);
static_assert(sizeof(ioctl_set_watermark) == 12);
static_assert(sizeof(ioctl_replication_info) == 144);
MGT_PIN(ioctl_replication_info, szIPAddress, 4);
MGT_PIN(ioctl_replication_info, port_number, 20);
MGT_PIN(ioctl_replication_info, szClientName, 24);
MGT_PIN(ioctl_replication_info, szShareSecret, 89);
MGT_PIN(ioctl_replication_info, trigger_type, 140);
static_assert(sizeof(ioctl_activity_counter) == 12);
static_assert(sizeof(ioctl_failover_id_range) == 16);
static_assert(sizeof(ioctl_umap_bitcount) == 16);
static_assert(sizeof(ioctl_server_options) == 8);
static_assert(sizeof(struct ioctl_max_vdev) == 12);
static_assert(sizeof(ioctl_n_resource) == 8);
static_assert(sizeof(query_umap_info) == 44);
MGT_PIN(query_umap_info, rep_time, 4);
MGT_PIN(query_umap_info, stillpoint_tm, 12);
MGT_PIN(query_umap_info, dirty_sectors, 16);
MGT_PIN(query_umap_info, prim_time, 20);
MGT_PIN(query_umap_info, sec_time, 28);
MGT_PIN(query_umap_info, replication_state, 36);
MGT_PIN(query_umap_info, need_rescan, 40);
static_assert(sizeof(new_primary_umap) == 24);
MGT_PIN(new_primary_umap, rep_time, 8);
MGT_PIN(new_primary_umap, last_rep, 16);
static_assert(sizeof(ioctl_mirumap_parameters) == 24);
static_assert(sizeof(set_umap_data) == 12);
static_assert(sizeof(blkdev_info) == 40);
MGT_PIN(blkdev_info, kbWritten, 8);
MGT_PIN(blkdev_info, readCmd, 16);
MGT_PIN(blkdev_info, otherError, 36);
static_assert(sizeof(rdev_info) == 64);
MGT_PIN(rdev_info, startblk, 16);
MGT_PIN(rdev_info, blkdev, 24);
static_assert(sizeof(client_info) == 56);
MGT_PIN(client_info, blkdev, 16);
static_assert(sizeof(vdev_info) == 23700);
MGT_PIN(vdev_info, szInqString, 4);
MGT_PIN(vdev_info, cmdsout, 52);
MGT_PIN(vdev_info, nblk, 56);
MGT_PIN(vdev_info, blksize, 60);
MGT_PIN(vdev_info, blkdev, 64);
MGT_PIN(vdev_info, rdevCount, 104);
MGT_PIN(vdev_info, primary_dev, 108);
MGT_PIN(vdev_info, write_cache_enabled, 8300);
MGT_PIN(vdev_info, mirrorState, 8304);
MGT_PIN(vdev_info, resync_sector, 8308);
MGT_PIN(vdev_info, mirror_recent_throughput, 8312);
MGT_PIN(vdev_info, mirror_total_throughput, 8316);
MGT_PIN(vdev_info, rep_delta_sent, 8320);
MGT_PIN(vdev_info, rep_recent_throughput, 8324);
MGT_PIN(vdev_info, rep_total_throughput, 8328);
MGT_PIN(vdev_info, mdevCount, 8332);
MGT_PIN(vdev_info, mirror_dev, 8336);
MGT_PIN(vdev_info, clntCount, 16528);
MGT_PIN(vdev_info, clientList, 16532);
#undef MGT_PIN

// Fixed sizes of the records that entries follow.
inline constexpr size_t MGT_RDEV_ENTRY = sizeof(ioctl_rdev);
inline constexpr size_t MGT_CLIENT_ENTRY = sizeof(ioctl_client);

// Code 15, the path attribute record (STORAGE_ATTR): laid out and filled by the path alias manager's
// identification, read by the management library's discovery scan. Packed to 1: the fields sit at
// the documented byte offsets, which are not all aligned.
#pragma pack(push, 1)
struct ioctl_acsl {
    int32_t host, channel, id, lun, group_num;
};
struct lsi_attr {
    uint8_t ctrl_serial[16];
    uint8_t alt_ctrl_serial[16];
    uint8_t qtimeout;
    uint8_t rdac_option;
    uint8_t lun_table[256];
};
struct ieee_attr {
    uint8_t ieee_ext_id[16];
};
struct t300_attr {
    uint8_t ieee_ext_id[16];
    uint32_t relative_port_id;
    uint8_t port_failover_mode;
    uint8_t port_state;
};
union lun_attr_u {
    lsi_attr lsi;
    ieee_attr vantrix, msa1000, hsg80;
    t300_attr T300;
    uint8_t raw[292];
};
struct storage_attr {
    uint8_t sig;
    uint8_t host, channel, id, lun;
    uint8_t qsid[16];
    uint8_t guid[16];
    uint8_t inq[240];
    uint8_t pad0[3];
    int32_t no_force;
    uint8_t host_status, target_status, driver_status;
    uint8_t sense_data[14];
    uint8_t pad1[3];
    int32_t result;
    int32_t lun_type;
    lun_attr_u lun_attr;
    uint32_t totalsectors;
    uint32_t sector_size;
    uint32_t maxPath;
    ioctl_acsl activePath[1];  // longer records carry further entries
};
#pragma pack(pop)
typedef storage_attr STORAGE_ATTR;
static_assert(sizeof(lun_attr_u) == 292);
static_assert(sizeof(storage_attr) == 636);
static_assert(offsetof(storage_attr, host) == 1 && offsetof(storage_attr, lun) == 4);
static_assert(offsetof(storage_attr, qsid) == 5 && offsetof(storage_attr, guid) == 21);
static_assert(offsetof(storage_attr, inq) == 37 && offsetof(storage_attr, no_force) == 280);
static_assert(offsetof(storage_attr, host_status) == 284 && offsetof(storage_attr, target_status) == 285);
static_assert(offsetof(storage_attr, driver_status) == 286 && offsetof(storage_attr, sense_data) == 287);
static_assert(offsetof(storage_attr, result) == 304 && offsetof(storage_attr, lun_type) == 308);
static_assert(offsetof(storage_attr, lun_attr) == 312 && offsetof(storage_attr, totalsectors) == 604);
static_assert(offsetof(storage_attr, sector_size) == 608 && offsetof(storage_attr, maxPath) == 612);
static_assert(offsetof(storage_attr, activePath) == 616 && sizeof(ioctl_acsl) == 20);
static_assert(offsetof(storage_attr, lun_attr.lsi.alt_ctrl_serial) == 328 &&
              offsetof(storage_attr, lun_attr.lsi.qtimeout) == 344 &&
              offsetof(storage_attr, lun_attr.lsi.rdac_option) == 345 &&
              offsetof(storage_attr, lun_attr.lsi.lun_table) == 346);
static_assert(offsetof(storage_attr, lun_attr.T300.relative_port_id) == 328 &&
              offsetof(storage_attr, lun_attr.T300.port_failover_mode) == 332 &&
              offsetof(storage_attr, lun_attr.T300.port_state) == 333);
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "storage_attr's words are read in place");
inline constexpr int STORAGE_ATTR_SIZE = 636;
inline constexpr int STORAGE_ATTR_HEAD = 616;  // bytes before activePath

enum {
    LUN_NONE = 0,
    LUN_LSI = 1,
    LUN_VANTRIX = 2,
    LUN_T300 = 3,
    LUN_HSG80 = 4,
    LUN_MSA1000 = 5,
    LUN_MYLEX = 6
};
