// Diagnostic pages of the virtual devices, the kernel's own dump, pausing and resuming SCSI execution,
// and the replication and transport tuning values. Pages go to the trace log.
//
// Threads: run on the control FIFO thread (or an emulation thread). A page is built under the
// memory-manager lock, which removing a device also takes, so no record is freed mid-page; the
// counters it prints may still change while it prints them.
#pragma once
#include <cstddef>

struct brevan_vDevice;

inline constexpr int VDEV_PAGE_SIZE = 65536;

// Writes the device's page into page (room bytes, NUL-terminated); its length.
int format_vdev_proc_page(brevan_vDevice *svdp, char *page, size_t room);
void display_vdev_and_all_rdevs(brevan_vDevice *svdp);
void Display_Vdevs();
void Display_vdev_and_all_rdevs_fromvdev(int vdev);
void display_kern_scsi_info();
void pause_vdev(int vdevid);
void resume_vdev(int vdevid);
// 0, or -22 for a refused value (nothing changed).
int set_rep_cmdsout(int cmdsout);
int set_window_size(int window_size);
int set_rudp_transport_timeout(int timeout);
