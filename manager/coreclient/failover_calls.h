// The core client's calls of a takeover and a failback: the management daemon told to drop a
// configuration's schedules, and the iSCSI targets' status word on the configuration node.
#pragma once

inline constexpr int REMOVE_PRIMARY_SCHEDULES = 0x7FFFF;  // every replication and Stillpoint schedule

// Traces "Remove old replication/stillpoint schedule for xml file <file>" at level 0 and sends
// "removePrimary <file> 524287" on the management FIFO: notifyRemovePrimary's answer (0).
int removePrimarySchedules(const char *file);

// ISCSI_TARGET_SET_STATUS with the 32-bit status on /dev/bvdev/kbvconf (opened with openRetry): 0, or -1
// traced "iscsi_set_status open error errno = <n>" or "ISCSI_TARGET_SET_STATUS ioctl error errno = <n>".
int io_iscsi_set_status(int status);
