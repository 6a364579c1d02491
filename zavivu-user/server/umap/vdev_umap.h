// Change maps of replicated devices: the on-disk image, the control area, building the maps when a
// device comes up, converting between resolutions, saving at shutdown (umap.cpp), and their use at run
// time: marking writes, flushing, failure and recovery, new primary maps and the management requests
// that set and query them (umap_run.cpp). Growing a device with its maps: umap_expand.cpp. The
// management codes of change maps, mirrors and replication: mgt_umap.cpp. The records: umap_area.h.
//
// Threads: building, saving and the management entries run on management or shutdown threads and use
// the synchronous control-area helpers (never on the event thread); everything of the run-time part
// runs on the event thread, and the other threads read or change the running maps only through
// run_on_event_thread. The same holds for the device's hook of its area (rep_umap, control_dev), its
// replica record (replicaDev) and its watermark: management codes set and clear them there. The one
// word polled from other threads, the area's replication_in_progress, is atomic. Ownership: the area
// and its maps belong to the device (rep_umap).
#pragma once

#include <cstdint>
#include <functional>

#include "umap_area.h"
#include "umap_queue.h"
#include "vdev.h"
#include "zv_thread.h"

// ---- the image ----------------------------------------------------------------------------------
rep_umap *brevan_allocate_umap(uint32_t umap_size);
void brevan_free_umap(rep_umap *umap);
uint32_t brevan_header_get_lsb(const uint8_t *p);
uint32_t brevan_header_get_msb(const uint8_t *p);
void brevan_header_set_lsb(uint8_t *p, uint32_t v);
void brevan_header_set_msb(uint8_t *p, uint32_t v);
// Detects the byte order from the first page and loads the 14 words into hdr.
void brevan_decode_umap_header(rep_umap *umap);
// Writes the header words in the map's order and the CRC over the whole image (word 9 taken as 0).
void set_umap_checksum(rep_umap *umap);
// 1 when the image's CRC equals the checksum last decoded.
int check_umap_checksum(rep_umap *umap);
// Bit helpers over the bitmap.
int umap_test_bit(const rep_umap *umap, uint32_t bit);
// Sets a bit; 1 when it was clear.
int umap_set_bit(rep_umap *umap, uint32_t bit);
void umap_clear_bit(rep_umap *umap, uint32_t bit);
void umap_clear_bits(rep_umap *umap);
uint32_t umap_count_bits(const rep_umap *umap);
// Sets the bits of sectors [start, start + count); newly set ones raise bits_set.
void umap_mark_range(rep_umap *umap, uint32_t start, uint32_t count);
// The bits a device of that many sectors needs at the map's resolution.
uint32_t umap_bits_for(uint32_t num_sectors, int resolution);
// Every bit of the used bitmap bytes set; bits_set the bits the size needs.
void umap_set_all(rep_umap *umap);
// Copies the header words (not the bitmap) of src into dst.
void umap_copy_header(rep_umap *dst, const rep_umap *src);
// The smallest resolution from 8 whose last bitmap byte of a 65536-byte image fits.
int umap_hires_resolution(uint32_t num_sectors);

// ---- the control area ---------------------------------------------------------------------------
// Synchronous control-area read (through the device's own compound) and write (through entry_dev).
int brevan_read_umap(brevan_vDevice *svdp, uint32_t start_sector, uint32_t num_sectors, rep_umap *umap);
int brevan_write_umap(brevan_vDevice *svdp, uint32_t start_sector, uint32_t num_sectors, rep_umap *umap);
void brevan_reduce_umap(rep_umap *hires, rep_umap *lores);
void brevan_enlarge_umap(rep_umap *lores, rep_umap *hires);
void clear_entire_umap(rep_umap *umap);
// Builds the maps of a device whose area is not yet initialised; 0, -22 or -5.
int brevan_get_umaps(brevan_vDevice *svdp);
// Saves one device's primary map at high resolution (shutdown thread); 0 or the write error.
int brevan_save_vdev_umap(brevan_vDevice *svdp);
// Every device in id order: shutting down, replication stopped, map saved.
void brevan_save_umap();
// Type 0: the area, its control segment and maps; type 1: the mirror's control segment only.
void brevan_cleanup_umap(brevan_vDevice *svdp, int device_type = 0);
// Fills a new area for a device and its control segment and allocates its three maps (code 19); 0,
// -12. The caller hooks the area to the device afterwards, on the event thread.
int brevan_setup_umap_area(brevan_vDevice *svdp, brevan_umap_area *area, brevan_rDevice *control);
// A type 1 device with a change-map area whose maps are built (built now if need be); 0, -22 or -5.
int check_vdev_complete(brevan_vDevice *v);

// ---- run time ---
// The range-lock grant of a write on a device: marks the map, queues for a flush or refuses.
void umap_filter_request(umap_queue *q);
// 1 when the request may start now (err -5 when the map failed), 0 when it must wait for a flush.
int umap_eligible(umap_queue *q);
void fail_umap(brevan_umap_area *a);
void umap_state_change(brevan_umap_area *a);
void restart_umap_queue(brevan_umap_area *a);
void begin_new_primary_umap(brevan_umap_area *a);
// A management request's completion: stores err and signals the waiter.
struct sync_wait {
    CONT_VAR_SEM sem;
    int err;
};
void sync_umap_post(int err, void *wait);
// Runs fn there every 5 ms until it answers true, for at most 1 s: its last answer.
bool umap_poll_on_event(const std::function<bool()> &fn);
void brevan_start_umap_flush(brevan_vDevice *svdp);
int brevan_query_umap_info(void *qui);
int ioctl_new_primary_umap(void *npu);
int ioctl_set_umap_data(void *sud, int len);
int brevan_get_writecache_bit(brevan_vDevice *svdp);
void brevan_set_writecache_bit(brevan_vDevice *svdp, int enabled);
const char *brevan_rep_progress_state(brevan_umap_area *umap);
// Test hook: control-area map writes started (asynchronous and synchronous).
extern int umap_test_write_count;

// ---- management codes (mgt_umap.cpp, umap_expand.cpp) ----
// Handlers of the change-map, mirror and replication codes and of growing a device; the code table
// of the management layer reaches them through the hooks umap_install_hooks sets.
int ioctl_add_mirror_cmd(void *buffer, int len);           // 6
int ioctl_remove_mirror_cmd(void *buffer, int len);        // 7
int ioctl_swap_mirror_cmd(void *buffer, int len);          // 8
int ioctl_resync_mirror_cmd(void *buffer, int len);        // 12
int ioctl_stop_mirror_cmd(void *buffer, int len);          // 13
int ioctl_add_umap_cmd(void *buffer, int len);             // 19
int ioctl_resource_to_replica_cmd(void *buffer, int len);  // 20
int ioctl_replica_to_resource_cmd(void *buffer, int len);  // 21
int ioctl_add_replica_cmd(void *buffer, int len);          // 22
int ioctl_remove_replica_cmd(void *buffer, int len);       // 23
int ioctl_compress_deltas_cmd(void *buffer, int len);      // 24
int ioctl_set_watermark_cmd(void *buffer, int len);        // 25
int ioctl_start_replication_cmd(void *buffer, int len);    // 26
int ioctl_stop_replication_cmd(void *buffer, int len);     // 27
int ioctl_expand_resource_cmd(void *buffer, int len);      // 28
int ioctl_add_mirror_umap_cmd(void *buffer, int len);      // 29
int ioctl_get_dirty_bit_cmd(void *buffer, int len);        // 33
int ioctl_sync_replication_cmd(void *buffer, int len);     // 34
int ioctl_rescan_replica_cmd(void *buffer, int len);       // 38
int ioctl_sync_rep_umap_cmd(void *buffer, int len);        // 39
int ioctl_get_umap_bitcount_cmd(void *buffer, int len);    // 40
int ioctl_query_umap_info_cmd(void *buffer, int len);      // 60
int ioctl_new_primary_umap_cmd(void *buffer, int len);     // 61
int ioctl_mirumap_parameters_cmd(void *buffer, int len);   // 65
int ioctl_set_umap_data_cmd(void *buffer, int len);        // 72
// The replication client (replication/) sits above this layer; the replication codes reach it through
// these hooks, which its start-up sets (rep_client_install_hooks). Unset, or a member null, there is no
// client in this program: no run starts (post, when given, is called at once with -38) and the count
// answers -38.
struct umap_repclient_hooks {
    void (*start_replication)(int vdev, int mode, void (*post)(int err, void *param), void *param);
    int (*get_bitcount)(int vdev, int tv_sec, int tv_usec, int *count);
};
// Null puts the defaults back.
void umap_set_repclient_hooks(const umap_repclient_hooks *hooks);
void brevan_start_replication(int vdev, int mode, void (*post)(int err, void *param), void *param);
int brevan_get_bitcount(int vdev, int tv_sec, int tv_usec, int *count);

// Sets the hooks of SCSI execution's write path and of the management codes and device teardown to
// the change maps. Called once at start-up, before the codes are registered and any device runs.
void umap_install_hooks();
