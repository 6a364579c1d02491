// Mirrors, change maps, replication policy and requests, and the mirror resynchronisation worker.
#include "resgate_mirror.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
#include "bv_clock.h"
#include "conf_fd.h"
#include "corelink.h"
#include "kbv_abi.h"
#include "mgr_trace.h"
#include "resgate_settings.h"
#include "resgate_util.h"
#include "tleobj.h"

namespace {

constexpr size_t kGuidBytes = 16;
// The mirror record starts with two 32-bit words, the VID and the section count. One segment entry
// per section follows.
constexpr size_t kMirrorHead = 8, kRdevEntry = MGT_RDEV_ENTRY;
constexpr size_t kUmapLen = sizeof(ioctl_umap_info);
// The count at this offset of the returned device record is what isMirrorLoaded tests.
constexpr size_t kVdevInfoLen = sizeof(vdev_info), kMdevCountAt = 8332;
constexpr size_t kBitcountLen = sizeof(ioctl_umap_bitcount);
// For these device types _setReplicationPolicy sends a watermark and retry delay of 0.
constexpr int kTapeTypes[] = {TLE_VDEV_TAPE, TLE_VDEV_TAPE_SAN};
constexpr int kErrnoInProgress = 115;  // EINPROGRESS of the core's new primary map
constexpr int kErrnoUmapBusy = 2049;   // the core's own number for a change map in use
constexpr char kLoopback[] = "127.0.0.1";
// Offsets of the replication record (brevan_mgt_records.h pins them).
constexpr size_t kRepIpAt = 4, kRepIpLen = 16, kRepPortAt = 20, kRepNameAt = 24, kRepNameLen = 65,
                 kRepSecretAt = 89, kRepTriggerAt = 140;
// The secret is followed by three bytes of padding, which puts the trigger on a 4-byte boundary:
// 89 + 48 + 3 = 140. Another secret length stops the build here.
static_assert(kRepSecretAt + REPLICATION_SECRET_LEN + 3 == kRepTriggerAt);
static_assert(sizeof(ioctl_replication_info) == REPLICATION_INFO_LEN);

// One segment entry {GUID, first, last} at p: 64-bit sectors with high word 0.
void put_rdev(uint8_t *p, const char *guid, int first, int last) {
    // Clearing the entry first is what leaves the high words of both sectors 0, since only the low
    // 32 bits are stored below.
    memset(p, 0, kRdevEntry);
    memcpyHex(p + offsetof(ioctl_rdev, pdev_guid), guid, int(kGuidBytes));
    store_le32(p + offsetof(ioctl_rdev, startblk), uint32_t(first));
    store_le32(p + offsetof(ioctl_rdev, endblk), uint32_t(last));
}

int send_vid(int code, int vid) {
    ioctl_one_word rec{vid};
    return exec_mgtcmd(code, &rec, int(sizeof rec));
}

// Shared by the two change-map calls, which differ in command code, failure value and trace text.
// The record is the VID followed by one segment entry.
int add_umap(int code, PhysicalDev *pdev, UmapSegment *seg, int vid, int fail, const char *text) {
    if (!pdev || !seg) return fail;
    uint8_t rec[kUmapLen];
    store_le32(rec, uint32_t(vid));
    // The last sector is inclusive, hence the - 1: a map starting at sector 100 ends at 99 +
    // UMAP_SECTORS. The length is fixed and is not read from the segment.
    put_rdev(rec + 4, pdev->guid, seg->firstSector, seg->firstSector + UMAP_SECTORS - 1);
    if (exec_mgtcmd(code, rec, int(sizeof rec)) < 0) {
        RESGATE_TRACE(0, text, errno);
        return fail;
    }
    return 0;
}

// Only writes the trace. Each caller chooses its own return value, and the GUID may be null.
void missing_pdev(const char *guid, int vid) {
    RESGATE_TRACE(0, "MGT_ERROR: Physical device guid %s is missing. VID %d will not be loaded",
                  guid ? guid : "no guid", vid);
}

// --- Replication requests ------------------------------------------------------------------------------

enum RepKind { REP_SYNC, REP_RESCAN, REP_UMAP };
struct RepForm {
    const char *openText, *hostText;
    int openFail, hostFail;
};
const RepForm kRepForms[] = {
    {"sync replication for vid %d: cannot open %s: %s\n",
     "sync replication for vid %d failed: cannot get IP address for %s\n", SYNCREP_OPEN_FAILED, SYNCREP_HOST_FAILED},
    {"rescan replica for vid %d: cannot open %s: %s\n",
     "rescan replica for vid %d failed: cannot get IP address for %s\n", RESCAN_OPEN_FAILED, RESCAN_HOST_FAILED},
    {"sync replication umap for vid %d: cannot open %s: %s\n",
     "sync replication umap for vid %d failed: cannot get IP address for %s\n", SYNCUMAP_OPEN_FAILED,
     SYNCUMAP_HOST_FAILED},
};

// The name the request carries: the owner of the VID, or this node's name for a loopback replica or
// when the owner is not known.
void server_name(int vid, const char *host, char *name, size_t size) {
    name[0] = '\0';
    // For a loopback host the test short-circuits and the configuration is not asked for an owner.
    if (strcmp(host, kLoopback) == 0 || !XMLGetServerNameByVID(vid, name, size)) getNodeName(name, size);
}

// Common path of the three replication requests: find the server name, open the device, resolve
// the host, have the core start a new primary map (not for REP_UMAP), then send the record. Each
// stage has its own failure value, and a later stage is not reached once an earlier one fails.
int replication(RepKind kind, int vid, const char *host, int port, const uint8_t *secret) {
    const RepForm &f = kRepForms[kind];
    // The name lookup compares this string and the traces print it, so a null host is turned into
    // an empty one first.
    if (!host) host = "";
    char name[256];
    server_name(vid, host, name, sizeof name);
    switch (kind) {
        case REP_SYNC: {
            char when[64] = "";
            time_t now = time(nullptr);
            struct tm tm {};
            // If the local time cannot be obtained, the stamp stays empty and the request goes on.
            if (localtime_r(&now, &tm)) strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y ", &tm);
            RESGATE_TRACE(2, "resgate: %sSync replication vid %d: %s %d %s ***\n", when, vid, host, port, name);
            break;
        }
        case REP_RESCAN: RESGATE_TRACE(2, "resgate: rescan replica vid %d: %s %d %s ***\n", vid, host, port, name); break;
        case REP_UMAP:
            RESGATE_TRACE(2, "resgate: Sync replication umap vid %d: %s %d %s ***\n", vid, host, port, name);
            break;
    }
    // Opened before the host is resolved, so the open failure is the one reported when both would
    // fail. The descriptor stays open until the function returns, and both the new primary map and
    // the REP_UMAP request use it.
    ConfFd conf(-1);
    if (!conf.ok()) {
        char err[STRERROR_MT_LEN];
        RESGATE_TRACE(0, f.openText, vid, KBVCONF_DEVICE, strerror_mt(errno, err));
        return f.openFail;
    }
    char ip[HOST_DOT_LEN];
    if (!getHostDotNotation(host, ip)) {
        RESGATE_TRACE(0, f.hostText, vid, host);
        return f.hostFail;
    }
    // The new primary map has to be in place before the sync or rescan command is sent. A
    // change-map request skips this step.
    if (kind != REP_UMAP) {
        int code = kind == REP_SYNC ? BREVAN_SYNC_REPLICATION : BREVAN_RESCAN_REPLICA;
        if (write_primary_umap(conf.get(), vid, code) < 0) {
            // Saved at once because the trace call may change errno, and the rescan branch still
            // has to compare it.
            int err = errno;
            if (kind == REP_SYNC) {
                RESGATE_TRACE(0, "ioctl new primary umap for sync-replication errno = %d", err);
                return SYNCREP_FAILED;
            }
            RESGATE_TRACE(0, "ioctl new primary umap for rescan-replica errno = %d", err);
            // The value one above RESCAN_FAILED lets a caller tell a new map already in progress
            // from other failures.
            return err == kErrnoInProgress ? RESCAN_FAILED + 1 : RESCAN_FAILED;
        }
    }
    uint8_t rec[REPLICATION_INFO_LEN] = {};
    store_le32(rec, uint32_t(vid));
    memcpy(rec + kRepIpAt, ip, strnlen(ip, kRepIpLen - 1));
    store_le32(rec + kRepPortAt, uint32_t(port));
    memcpy(rec + kRepNameAt, name, strnlen(name, kRepNameLen - 1));
    // The secret is copied as a fixed number of raw bytes, not as a string, so the caller must
    // supply all REPLICATION_SECRET_LEN of them. A null secret leaves the field zero.
    if (secret) memcpy(rec + kRepSecretAt, secret, REPLICATION_SECRET_LEN);
    store_le32(rec + kRepTriggerAt, uint32_t(REPLICATION_TRIGGER));
    int rc;
    switch (kind) {
        case REP_SYNC:
            rc = exec_mgtcmd(BREVAN_SYNC_REPLICATION, rec, int(sizeof rec));
            if (rc < 0) {
                RESGATE_TRACE(0, "ioctl sync-replication errno = %d", errno);
                rc = SYNCREP_FAILED;
            }
            break;
        case REP_RESCAN:
            rc = exec_mgtcmd(BREVAN_RESCAN_REPLICA, rec, int(sizeof rec));
            if (rc < 0) {
                RESGATE_TRACE(0, "ioctl rescan-replica errno = %d", errno);
                rc = RESCAN_FAILED;
            }
            break;
        default:
            // Unlike the other two requests, this one is issued directly on the open descriptor
            // instead of through exec_mgtcmd.
            rc = bv_ioctl(conf.get(), kbv_req(KBV_DIR_WRITE, BREVAN_SYNC_REP_UMAP, sizeof rec), rec);
            if (rc < 0) {
                int err = errno;
                RESGATE_TRACE(0, "ioctl sync-replication-umap errno = %d", err);
                // A change map in use is reported one above SYNCUMAP_FAILED, so that callers can
                // tell it from other errors.
                rc = err == kErrnoUmapBusy ? SYNCUMAP_FAILED + 1 : SYNCUMAP_FAILED;
            }
            break;
    }
    memset(rec + kRepSecretAt, 0, REPLICATION_SECRET_LEN);
    return rc < 0 ? rc : 0;
}

// --- Resynchronisation ---------------------------------------------------------------------------------

struct TesselHolder {
    Tessel *t = nullptr;
    ~TesselHolder() { freeTessel(t); }
    void reset(Tessel *n) {
        freeTessel(t);
        t = n;
    }
};
struct DynamicHolder {
    DynamicInfo *d = nullptr;
    ~DynamicHolder() { freeDynamicInfo(d); }
    void reset(DynamicInfo *n) {
        freeDynamicInfo(d);
        d = n;
    }
};

// A missing dynamic record, or a device not in it, counts as 0 sectors, so _resyncMirrorResource
// treats such a device as not yet started.
uint32_t synced(DynamicInfo *d, int vid) {
    DIVirtualDev *dv = d ? getDIVirtualDev(d, vid) : nullptr;
    return dv ? dv->mirrorStatus.sectorsSynced : 0;
}

// Polls until the device's mirror is synchronised, or the device, its mirror or its dynamic record is
// gone (from the configuration, or from the core).
void wait_synced(int vid) {
    for (;;) {
        // The sleep comes first in the loop, so the retry after an unreadable dynamic record also
        // waits a full interval instead of spinning.
        bv_sleep_us(RESYNC_POLL_US);
        TesselHolder t;
        // Both records are read afresh in each round, because a device or mirror removed meanwhile
        // must end the wait. The holders free them before the next round.
        t.reset(readTessel(nullptr));
        VirtualDev *v = t.t ? getVirtualDev(t.t, vid) : nullptr;
        if (!v || !getMirrorDataSet(v) || !isVDevLoaded(vid, -1)) return;
        DynamicHolder d;
        d.reset(readDynamicInfo(nullptr));
        if (!d.d) continue;
        DIVirtualDev *dv = getDIVirtualDev(d.d, vid);
        if (!dv) return;
        // Sector bounds are inclusive, so 0 to 999 makes 1000 sectors. The 64-bit arithmetic keeps
        // the + 1 from overflowing at the largest int.
        int64_t size = int64_t(v->lastSector) - v->firstSector + 1;
        if (int64_t(dv->mirrorStatus.sectorsSynced) >= size) return;
    }
}

// The worker's standard streams become /dev/null: a caller's pipe is not held open for hours.
void detach_stdio() {
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    // When a standard stream was closed beforehand, open may itself return 0, 1 or 2. That
    // descriptor is then one of the three streams and must stay open.
    if (null > 2) close(null);
}

// Forks twice and waits only for the short-lived first child, so the caller returns quickly while
// the resynchronisation runs on. What the worker later returns is not passed back.
int resync_detached(int mask) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // The child leaves at once, so the worker is nobody's child to wait for.
        if (fork() == 0) {
            detach_stdio();
            _resyncMirrorResource(mask);
            // _exit skips the exit handlers and the flushing of stdio buffers inherited from the
            // caller, which would otherwise run or be written a second time.
            _exit(0);
        }
        _exit(0);
    }
    int status = 0;
    // A signal can interrupt the wait. Repeating it on EINTR keeps the first child from being left
    // as a zombie.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

}  // namespace

// --- Mirrors and change maps ---------------------------------------------------------------------------

int isMirrorLoaded(int vid, int fd) {
    // Returns 0 both when no mirror is loaded and when the core could not be asked, so 0 alone
    // does not prove the mirror is absent.
    ConfFd conf(fd);
    if (!conf.ok()) return 0;
    // The record is more than 8 KB long, since the count alone sits at offset 8332, and it is kept
    // on the heap. The command reads the VID from its start and writes the answer over the same
    // buffer.
    std::vector<uint8_t> rec(kVdevInfoLen, 0);
    store_le32(rec.data(), uint32_t(vid));
    if (exec_mgtcmd(BREVAN_GET_VDEV_INFO, rec.data(), int(rec.size())) < 0) {
        RESGATE_TRACE(0, "BREVAN_GET_VDEV_INFO, ioctl errno = %d", errno);
        return 0;
    }
    return load_le32(&rec[kMdevCountAt]) > 0 ? 1 : 0;
}

int addVDevUmap(PhysicalDev *pdev, UmapSegment *segment, int vid) {
    return add_umap(BREVAN_ADD_UMAP, pdev, segment, vid, UMAP_ADD_FAILED, "ioctl add-umap errno = %d");
}

int addVDevMirrorUmap(PhysicalDev *pdev, UmapSegment *segment, int vid) {
    return add_umap(BREVAN_ADD_MIRROR_UMAP, pdev, segment, vid, MIRROR_UMAP_FAILED, "ioctl add-mirror-umap errno = %d");
}

// Loads the mirror's segments into the core, then its change map if it has one. A device without a
// mirror, or with one already loaded, returns 0 with nothing sent, so repeated calls are harmless.
int addVDevMirror(Tessel *tessel, VirtualDev *vdev, int fd) {
    if (!tessel || !vdev) return MIRROR_ADD_FAILED;
    const int vid = vdev->id;
    LocalDataSet *ds = getMirrorDataSet(vdev);
    if (!ds) {
        RESGATE_TRACE(5, "Virtual device id %d, does not need to load any mirror", vid);
        return 0;
    }
    ConfFd conf(fd);
    if (isMirrorLoaded(vid, conf.ok() ? conf.get() : -1)) {
        RESGATE_TRACE(1, "mirror for vid %d has ALREADY been loaded\n", vid);
        return 0;
    }
    // Completeness is checked after the loaded test, so a mirror that is already running is
    // accepted even if the configuration now lacks a segment.
    if (!XMLIsLocalDataSetComplete(ds) || !XMLIsAllSegmentExisted(tessel, vid, ds)) {
        RESGATE_TRACE(0, "Could not load mirror for virtual device id %d, missing mirror segment in physical device",
                      vid);
        return -1;
    }
    std::vector<uint8_t> rec;
    try {
        rec.assign(kMirrorHead + kRdevEntry * size_t(ds->sectionCount), 0);
    } catch (const std::bad_alloc &) {
        return MIRROR_ADD_FAILED;
    }
    store_le32(&rec[0], uint32_t(vid));
    store_le32(&rec[4], uint32_t(ds->sectionCount));
    // The whole record is built before anything is sent, so a section whose physical device is
    // missing ends the call with the core unchanged.
    for (int i = 0; i < ds->sectionCount; ++i) {
        PDevSection *s = ds->sections[i];
        PhysicalDev *p = s && s->guid ? XMLGetDefaultPhysicalDevByGuid(tessel, s->guid) : nullptr;
        if (!p || !p->guid) {
            missing_pdev(s ? s->guid : nullptr, vid);
            return MIRROR_ADD_FAILED;
        }
        put_rdev(&rec[kMirrorHead + kRdevEntry * size_t(i)], p->guid, s->firstSector, s->lastSector);
    }
    if (exec_mgtcmd(BREVAN_ADD_MIRROR, rec.data(), int(rec.size())) < 0) {
        RESGATE_TRACE(0, "ioctl add-mirror errno = %d", errno);
        return MIRROR_ADD_FAILED;
    }
    // The map is added to a mirror the core already knows, so this must follow BREVAN_ADD_MIRROR.
    if (UmapSegment *u = ds->umapSegment) {
        PhysicalDev *p = u->guid ? XMLGetDefaultPhysicalDevByGuid(tessel, u->guid) : nullptr;
        if (!p) {
            missing_pdev(u->guid, vid);
            return -1;
        }
        if (addVDevMirrorUmap(p, u, vid) != 0) {
            // Undoes the mirror added above, so it does not stay loaded without its change map. A
            // failed removal is only traced, and the caller still gets MIRROR_UMAP_FAILED.
            if (send_vid(BREVAN_REMOVE_MIRROR, vid) < 0) RESGATE_TRACE(0, "ioctl remove-mirror errno = %d", errno);
            return MIRROR_UMAP_FAILED;
        }
    }
    return 0;
}

// --- Replication ---------------------------------------------------------------------------------------

int syncReplication(int vid, const char *host, int port, const uint8_t *secret) {
    return replication(REP_SYNC, vid, host, port, secret);
}

int rescanReplica(int vid, const char *host, int port, const uint8_t *secret) {
    return replication(REP_RESCAN, vid, host, port, secret);
}

int syncReplicationUmap(int vid, const char *host, int port, const uint8_t *secret) {
    return replication(REP_UMAP, vid, host, port, secret);
}

int getUmapBitCount(int vid, int sec, int usec) {
    // The descriptor is not handed to the command below. If the device cannot be opened, the call
    // ends with -1 before anything is sent.
    ConfFd conf(-1);
    if (!conf.ok()) {
        char err[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "get umap bit count: cannot open %s: %s\n", KBVCONF_DEVICE, strerror_mt(errno, err));
        return -1;
    }
    uint8_t rec[kBitcountLen] = {};
    store_le32(rec, uint32_t(vid));
    store_le32(rec + 4, uint32_t(sec));
    store_le32(rec + 8, uint32_t(usec));
    if (exec_mgtcmd(BREVAN_GET_UMAP_BITCOUNT, rec, int(sizeof rec)) < 0) {
        RESGATE_TRACE(0, "ioctl get-umap-bit-count errno = %d", errno);
        return UMAP_BITCOUNT_FAILED;
    }
    // The core puts the count in the fourth word of the same record, behind the VID, seconds and
    // microseconds that were sent.
    return int(load_le32(rec + 12));
}

int _setReplicationPolicy(VirtualDev *vdev, int /*fd: the codes go through the command IPC*/) {
    if (!vdev || !vdev->replica) return -1;
    const Replica *r = vdev->replica;
    // One 12-byte buffer serves both commands. The VID in the first word is kept, and the other
    // two words change from the compression and encryption flags to the watermark and retry delay.
    // Compression goes first, so it has already been accepted when POLICY_WATERMARK_FAILED is
    // returned.
    uint8_t rec[12];
    store_le32(rec, uint32_t(vdev->id));
    store_le32(rec + 4, r->compression ? 1 : 0);
    store_le32(rec + 8, r->encryption ? 1 : 0);
    if (exec_mgtcmd(BREVAN_COMPRESS_DELTAS, rec, int(sizeof rec)) < 0) {
        RESGATE_TRACE(0, "ioctl compress-deltas errno = %d", errno);
        return POLICY_COMPRESS_FAILED;
    }
    bool tape = false;
    for (int t : kTapeTypes) tape |= vdev->type == t;
    store_le32(rec + 4, tape ? 0 : uint32_t(r->watermarkLevel));
    store_le32(rec + 8, tape ? 0 : uint32_t(r->retryDelay));
    if (exec_mgtcmd(BREVAN_SET_WATERMARK, rec, int(sizeof rec)) < 0) {
        RESGATE_TRACE(0, "ioctl set-watermark errno = %d", errno);
        return POLICY_WATERMARK_FAILED;
    }
    return 0;
}

int setReplicationPolicy(VirtualDev *vdev) {
    if (!vdev) return -1;
    ConfFd conf(-1);
    if (!conf.ok()) {
        char err[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "set Replication Policy - cannot open %s: %s\n", KBVCONF_DEVICE, strerror_mt(errno, err));
        return -1;
    }
    return _setReplicationPolicy(vdev, conf.get());
}

// --- Resynchronisation ---------------------------------------------------------------------------------

int _resyncMirrorResource(int mask) {
    TesselHolder t;
    t.reset(readTessel(nullptr));
    if (!t.t) return -1;
    DynamicHolder d;
    d.reset(readDynamicInfo(nullptr));
    XMLVDevIterator *it = XMLGetVDevIterator(t.t, mask);
    std::vector<int> vids;
    for (int i = 0; it && i < it->count; ++i) {
        VirtualDev *v = it->entries[i];
        if (!v || !XMLIsVDevComplete(t.t, v) || XMLIsVDevForeign(t.t, v) || !getMirrorDataSet(v)) continue;
        if (synced(d.d, v->id) != 0) continue;  // already under way
        vids.push_back(v->id);
    }
    // The iterator may be null here, which free accepts. The loop below needs only the collected
    // VIDs.
    free(it);
    int result = 0;
    for (int vid : vids) {
        int rc;
        {
            // The inner scope closes the descriptor before wait_synced, which can last for hours.
            ConfFd conf(-1);
            if (!conf.ok()) {
                char err[STRERROR_MT_LEN];
                RESGATE_TRACE(0, "resyncMirrorResource() cannot open %s: %s\n", KBVCONF_DEVICE,
                              strerror_mt(errno, err));
                // A device that cannot be opened abandons all remaining VIDs, whereas a failed
                // _sync_mirror below only skips its own.
                return -1;
            }
            rc = _sync_mirror(vid);
        }
        if (rc != 0) {
            // Only the first failure is kept as the result, and later ones do not replace it.
            if (!result) result = rc;
            continue;
        }
        wait_synced(vid);
    }
    return result;
}

// A result of 0 says nothing about whether any mirror was synchronised, because the work goes on
// in another process.
int resyncMirrorResource() {
    return resync_detached(RESYNC_MASK);
}

int resyncNASMirrorResource() {
    return resync_detached(RESYNC_MASK_NAS);
}
