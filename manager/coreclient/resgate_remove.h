// Taking resources out of the running core: one virtual device with the services stacked on it,
// lists of devices in one batch (code 44), a device's client assignments, and the small queries of the
// core's limits asked before devices are made. The whole-configuration removal, which also takes the
// virtual HBA's SCSI devices away, is resgate_remove_conf.h's (resgate_fc).
//
// Descriptor convention of coreclient.h. Nothing here keeps state between calls; the caller's lists
// and configuration are only read. Thread safety: any thread; a configuration is used by one thread
// at a time.
#pragma once

#include "qlnxml.h"

// Management codes sent here.
enum : int {
    BREVAN_REMOVE_RESOURCE = 3,
    BREVAN_STOP_MIRROR = 13,
    BREVAN_REPLICA_TO_RESOURCE = 21,
    BREVAN_REMOVE_REPLICA = 23,
    BREVAN_STOP_REPLICATION = 27,
    BREVAN_GET_MAX_VDEV = 43,
    BREVAN_REMOVE_N_RESOURCE = 44,
    BREVAN_GET_VDEV_ACTIVITY = 62,
};

// Results.
inline constexpr int REMOVE_RESOURCE_FAILED = -3;
inline constexpr int REMOVE_N_RESOURCE_FAILED = -44;
inline constexpr int REMOVE_CLIENTS_FAILED = -5;
inline constexpr int REMOVE_FC_UNASSIGN_FAILED = -103;

// In this order: not loaded -> 0; a repository leaves the emulation; code 23 for a replica; code 13
// when the mirror is complete; code 21 for the replica types; code 3 (EINVAL counts as removed: 0;
// another failure -3 and the rest skipped); a device that is not direct loses its character node; the
// device is marked not accessible (bit 1) in the configuration's dynamic file. The auxiliary steps'
// failures are only traced. -1 for a null configuration or device or a failed open.
int removeVirtualDev(Tessel *tessel, VirtualDev *vdev, int fd);
// Code 44 {cmd, 1, vid}, cmd passed through: 0 (also not loaded, or EINVAL); -44; -1 for null
// arguments or a failed open. A non-direct device loses its character node on success.
int quickRemoveVirtualDev(Tessel *tessel, VirtualDev *vdev, int cmd, int fd);
// The same with the stacked resources the configuration holds: {cmd, 1 + k, vid, Stillpoint, cache,
// Emberfield resource VIDs}.
int quickRemoveVirtualDevSetup(Tessel *tessel, VirtualDev *vdev, int cmd, int fd);
// One code 44 {cmd, n, the loaded VIDs sorted ascending} of 8 + 4n bytes; the caller's list is left as
// it is. 0 when done or none is loaded (nothing sent); -1 for null arguments, a negative count, no
// memory or a failed open; -44 as above. After success every listed device of the configuration that
// is not direct loses its character node.
int quickRemoveVIDList(Tessel *tessel, const int *vids, int count, int cmd, int fd);
// Code 5 {vid, 1, client id, 0x402} for every assignment of the VID by every client; with fcEnabled
// every Fibre Channel entry of the VID is unassigned. 0, -5, -103 (only an FC unassignment failed);
// -1 for a null configuration or a failed open.
int removeSANClientByVID(Tessel *tessel, int vid);
// Opens the node and runs _fcDetachClient (fc_wwpn.h): its result; -1 for null arguments or a failed
// open.
int fcDetachClient(Tessel *tessel, SANClient *client);
// Code 27 {vid}: 0 or -1 (traced).
int stopReplicatingDev(int vid, int fd);
// Request 45 {vid} of the configuration node (the core does not serve the management code): 0 or -1.
int stopCharDev(int vid, int fd);
// The three words of code 43: maximum virtual devices, current and maximum SCSI disks; -1 on failure.
int getZAVivuMaxVDev(int fd);
int getNumSCSIDisk(int fd);
int getMaxSCSIDisk(int fd);
// The second word of code 62 {vid, 0}, as the core answers it; 0 when the command fails, -1 when the
// node cannot be opened.
int getVDevIdlePeriod(int vid, int fd);
