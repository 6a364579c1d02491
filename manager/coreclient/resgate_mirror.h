// Mirrors and change maps of virtual devices in the running core, the resynchronisation worker,
// replication policy and the replication requests the management daemon asks for.
//
// Descriptor convention of coreclient.h. The replication secret (48 bytes, not a terminated text) goes
// only into its field of the record, never into a trace. Thread safety: any thread; the
// resynchronisation runs in a detached process of its own.
#pragma once

#include <cstdint>

#include "qlnxml.h"

// Management codes sent here (12, 34, 38 and 61 are resgate_settings.h's).
enum : int {
    BREVAN_ADD_MIRROR = 6,
    BREVAN_REMOVE_MIRROR = 7,
    BREVAN_GET_VDEV_INFO = 11,
    BREVAN_ADD_UMAP = 19,
    BREVAN_COMPRESS_DELTAS = 24,
    BREVAN_SET_WATERMARK = 25,
    BREVAN_ADD_MIRROR_UMAP = 29,
    BREVAN_SYNC_REP_UMAP = 39,  // a configuration-node request
    BREVAN_GET_UMAP_BITCOUNT = 40,
};

// Results.
inline constexpr int MIRROR_ADD_FAILED = -6;
inline constexpr int MIRROR_UMAP_FAILED = -29;
inline constexpr int UMAP_ADD_FAILED = -19;
inline constexpr int UMAP_BITCOUNT_FAILED = -40;
inline constexpr int SYNCREP_OPEN_FAILED = int(0x801d0804u);
inline constexpr int SYNCREP_HOST_FAILED = int(0x801d0805u);
inline constexpr int SYNCREP_FAILED = int(0x801d0806u);
inline constexpr int RESCAN_OPEN_FAILED = int(0x802a0107u);
inline constexpr int RESCAN_HOST_FAILED = int(0x802a0108u);
inline constexpr int RESCAN_FAILED = int(0x802a0109u);       // + 1 for a new primary map refused in progress
inline constexpr int SYNCUMAP_OPEN_FAILED = int(0x802b0107u);
inline constexpr int SYNCUMAP_HOST_FAILED = int(0x802b0108u);
inline constexpr int SYNCUMAP_FAILED = int(0x802b0109u);     // + 1 for the core's 2049
inline constexpr int POLICY_COMPRESS_FAILED = int(0x801d0204u);
inline constexpr int POLICY_WATERMARK_FAILED = int(0x801d0205u);

// Lengths and the secret's room of the replication record (codes 34, 38, 39).
inline constexpr int REPLICATION_SECRET_LEN = 48;
inline constexpr int REPLICATION_INFO_LEN = 144;
inline constexpr int REPLICATION_TRIGGER = 4;
// The change-map area spans this many sectors from its first.
inline constexpr int UMAP_SECTORS = 4096;

// 0 when the mirror was added, the device has none, or the core already has it (only code 11 sent);
// -1 for an incomplete data set or a missing change-map device; -6 for null arguments, a segment on a
// missing device or a failed code 6; -29 when the mirror's change map failed (code 7 takes the mirror
// out again).
int addVDevMirror(Tessel *tessel, VirtualDev *vdev, int fd);
// 1 when code 11 shows at least one mirror device, else 0 (also when the node does not open or the
// command fails).
int isMirrorLoaded(int vid, int fd);
// Code 19 / 29 {vid, GUID of pdev, first sector, first + 4095}: 0, or -19 / -29.
int addVDevUmap(PhysicalDev *pdev, UmapSegment *segment, int vid);
int addVDevMirrorUmap(PhysicalDev *pdev, UmapSegment *segment, int vid);
// {adapter, channel, id, lun} of a path of the device whose SCSI generic node opens: its own, else the
// first alias that opens, else its own. (resgate_fc: it opens the SCSI layer's nodes.)
void getOnlineACSL(PhysicalDev *pdev, int acsl[4]);
// Replication requests towards host:port; secret is REPLICATION_SECRET_LEN bytes (null: zeros). 0 or
// the request's status (above).
int syncReplication(int vid, const char *host, int port, const uint8_t *secret);
int rescanReplica(int vid, const char *host, int port, const uint8_t *secret);
int syncReplicationUmap(int vid, const char *host, int port, const uint8_t *secret);
// Code 40: the bits set in the change map since the time; -1 when the node does not open, -40.
int getUmapBitCount(int vid, int sec, int usec);
// Code 24 {vid, compression, cipher} then code 25 {vid, watermark, retry delay} (0, 0 for a virtual
// tape). 0; -1 without device or replica; the two statuses above. The first form opens the node.
int setReplicationPolicy(VirtualDev *vdev);
int _setReplicationPolicy(VirtualDev *vdev, int fd);

// Starts a detached process that resynchronises the mirrors of the devices of the mask 0x7da1f (the
// NAS form: 0x5e0) and waits for each, its standard streams on /dev/null; 0 as soon as it runs, -1
// when the first fork fails.
int resyncMirrorResource();
int resyncNASMirrorResource();
// The worker's body, in the caller's process: every complete, own device of the mask with a mirror not
// yet synchronising is started with code 12 and waited for, on the clock seam, re-reading the
// configuration and the dynamic configuration every 5 s until its mirror is synchronised or gone or
// the core no longer has the device. The first non-zero start status, or -1 when the configuration
// does not read or the node does not open.
int _resyncMirrorResource(int mask);
inline constexpr int RESYNC_MASK = 0x7da1f;
inline constexpr int RESYNC_MASK_NAS = 0x5e0;
inline constexpr uint64_t RESYNC_POLL_US = 5000000;
