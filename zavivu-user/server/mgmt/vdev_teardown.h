// A virtual device as a whole after it was made: stopping its replication, shutting it down at server
// stop, removing it with its segments, clients, change map and mirror, mirror unlink and swap, its
// statistics for management, and the change-map watermark notice.
//
// Threads: removal, shutdown, clean-up, unlink and statistics run on management or shutdown threads
// (they poll with brevan_sleep on the clock seam) and never on the event thread; statistics read the
// counters on the event thread and wait for it. vdev_watermark_check runs on the event thread.
// brevan_vdev_exec_idle may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "brevan_mgt_records.h"
#include "sub5_services.h"
#include "umap_area.h"
#include "vdev.h"

// 1 when the replication and the replica-server connection are both gone, else 0.
int stop_replication(brevan_vDevice *svdp);
// Polls of 5 ms a stopping run gets to end by itself before its connection is cut (21). A test on a
// loaded machine widens it to see the graceful end it means to check.
extern std::atomic<int> stop_replication_grace_polls;
// Shutdown of one device at server stop: nothing is freed. Always 0.
int brevan_process_shutdown_vdev(int dev_id);
// Removal (management code 3). Always 0. A device whose execution records are still out after the
// wait leaves the device table at once (look-ups fail) with its segments disabled; its memory is
// freed when brevan_vdev_exec_idle reports its last record released.
int brevan_process_remove_resource_by_id(int dev_id, int graceful);
// Frees everything of a device that is in the device table, once no execution record of it is out:
// it waits for them as removal does, and a device whose records are still out then leaves the table
// and is freed by the last one.
void brevan_cleanup_vdev(brevan_vDevice *svdp);
// Marks every segment of the device, its control segment and its mirror's disabled.
void brevan_disable_vdev_segments(brevan_vDevice *svdp);

// The execution layer's release of one execution record of device vid: exec_cmdsout drops and its
// waiters wake, for a device in the table or one removed while the record was out; a removed device
// whose last record this was is then freed (on a thread of its own). Nothing for an unknown id.
void brevan_vdev_exec_done(uint32_t vid);
// Frees a removed device whose exec_cmdsout has reached 0; nothing for any other device.
void brevan_vdev_exec_idle(brevan_vDevice *svdp);
// True while a removed device with that id waits for its last execution record.
bool brevan_vdev_removal_pending(uint32_t id);

// Mirror links.
void brevan_cleanup_mdev(brevan_vDevice *svdp);
// 0; -19 when the mirror belongs to another device. Waits without limit for an idle mirror.
int brevan_unlink_mirror(brevan_vDevice *svdp);
// 0, or -22 when a side lacks its device or control area.
int brevan_mirror_device_swap(brevan_mirror *mirror);
brevan_mirror *brevan_alloc_mirror();
void brevan_free_mirror(brevan_mirror *mirror);
brevan_umap_area *brevan_alloc_umap_area();
void brevan_free_umap_area(brevan_umap_area *area);

// The limit in bits of a watermark given in MiB-units for a block size and map resolution.
uint32_t watermark_limit_bits(int watermark, uint32_t blksize, int resolution);
void vdev_watermark_check(brevan_vDevice *svdp);

// Code 11: 0, or -22 for an unknown device.
int brevan_get_vdev_info(vdev_info *info);
