// Removing virtual devices and client assignments from the core, and the core's limit queries.
#include "resgate_remove.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
#include "conf_fd.h"
#include "corelink.h"
#include "fc_wwpn.h"
#include "kbv_abi.h"
#include "mgr_trace.h"
#include "resgate_chardev.h"
#include "resgate_client_util.h"
#include "resgate_util.h"
#include "tleobj.h"

namespace {

// Takes virtual devices and client assignments out of the running core by sending it little-endian
// records, and reads a few core limits the same way. The single removal walks a device through
// several commands, while the quick removals share one batch command for one or more VIDs. Both
// look first whether a device is loaded, and touch its character node only after the core has let
// the device go. EINVAL from the removing command is reported as success.
constexpr int kWriteExclusive = 0x402;
constexpr uint32_t kNotAccessible = 1;
constexpr size_t kNResourceHead = 8;
// Snapshot, cache and Emberfield resources: with the device itself a batch holds at most four
// VIDs.
constexpr int kMaxStacked = 3;
// Code 23: the VID, then the host name in a 68-byte field.
constexpr size_t kRemoveReplicaLen = sizeof(ioctl_remove_replica), kReplicaHostAt = 4;

// The replica device types, which turn back into ordinary devices before they go.
constexpr int kReplicaTypes[] = {5, 6, 24, 25};

bool is_replica_type(int type) {
    return std::find(std::begin(kReplicaTypes), std::end(kReplicaTypes), type) != std::end(kReplicaTypes);
}

int send_vid(int code, int vid) {
    ioctl_one_word rec{vid};
    return exec_mgtcmd(code, &rec, int(sizeof rec));
}

// {cmd, n, vids} as code 44 takes it.
std::vector<uint8_t> n_resource(int cmd, const std::vector<int> &vids) {
    // Two header words, then one word per VID. Command 5 with VIDs 3, 7 and 9 makes 8 + 12 = 20
    // bytes holding 5, 3, 3, 7, 9.
    std::vector<uint8_t> rec(kNResourceHead + 4 * vids.size());
    store_le32(&rec[0], uint32_t(cmd));
    store_le32(&rec[4], uint32_t(vids.size()));
    for (size_t i = 0; i < vids.size(); ++i) store_le32(&rec[kNResourceHead + 4 * i], uint32_t(vids[i]));
    return rec;
}

int send_n_resource(std::vector<uint8_t> &rec) {
    return exec_mgtcmd(BREVAN_REMOVE_N_RESOURCE, rec.data(), int(rec.size()));
}

void drop_char_dev(Tessel *tessel, VirtualDev *vdev, int fd) {
    // A direct device keeps its node; for the others the node goes.
    if (!XMLIsVDevDirect(tessel, vdev)) removeCharDev(vdev, fd);
}

// Code 44 for one device and its stacked resources; the shared body of the two quick removals.
int quick_remove(Tessel *tessel, VirtualDev *vdev, int cmd, const std::vector<int> &vids, int fd) {
    // The emulation has to let go of a repository before the core is asked to remove it.
    if (vdev->type == TLE_VDEV_REPOSITORY) tleUnloadVDev(tessel, vdev, fd);
    std::vector<uint8_t> rec = n_resource(cmd, vids);
    if (send_n_resource(rec) < 0) {
        // errno is saved first because tracing may change it, and the result below depends on it.
        int err = errno;
        RESGATE_TRACE(0, "ioctl remove-n-resource errno = %d", err);
        return err == EINVAL ? 0 : REMOVE_N_RESOURCE_FAILED;
    }
    // Reached only when the core accepted the batch; after EINVAL or another error the character
    // node is left alone.
    drop_char_dev(tessel, vdev, fd);
    return 0;
}

// Code 43's three words, or false.
bool max_vdev(int fd, ioctl_max_vdev *out) {
    ConfFd conf(fd);
    if (!conf.ok()) return false;
    // The answer is collected locally and copied out only on success, so a failed query leaves the
    // caller's record untouched.
    ioctl_max_vdev rec{};
    if (exec_mgtcmd(BREVAN_GET_MAX_VDEV, &rec, int(sizeof rec)) < 0) {
        RESGATE_TRACE(0, "ioctl get-max-vdev errno = %d", errno);
        return false;
    }
    *out = rec;
    return true;
}

}  // namespace

int removeVirtualDev(Tessel *tessel, VirtualDev *vdev, int fd) {
    if (!tessel || !vdev) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    const int vid = vdev->id;
    // A device that is not loaded needs no commands, so removing it a second time returns 0
    // without sending anything.
    if (!isVDevLoadedForDel(vid, conf.get())) return 0;
    if (vdev->type == TLE_VDEV_REPOSITORY) tleUnloadVDev(tessel, vdev, conf.get());
    if (vdev->replica) {
        // The record starts zeroed, which pads a short host name and leaves the field empty when
        // the replica has none. The copy stops at MGT_HOSTNAME_LEN, so a long name cannot run past
        // the 68-byte field.
        uint8_t rec[kRemoveReplicaLen] = {};
        store_le32(rec, uint32_t(vid));
        if (vdev->replica->hostName)
            memcpy(rec + kReplicaHostAt, vdev->replica->hostName, strnlen(vdev->replica->hostName, MGT_HOSTNAME_LEN));
        if (exec_mgtcmd(BREVAN_REMOVE_REPLICA, rec, int(sizeof rec)) < 0)
            RESGATE_TRACE(0, "ioctl remove-replica errno = %d", errno);
    }
    // The mirror is stopped while the device still exists in the core. A failure here is only
    // traced and the removal goes on.
    if (XMLIsMirrorComplete(tessel, vid)) {
        if (send_vid(BREVAN_STOP_MIRROR, vid) < 0)
            mgr_trace(resgateIdent, "resgate", "stopMirror", __LINE__, "ioctl stop-mirror errno = %d", errno);
    }
    // Types 5, 6, 24 and 25 are converted before code 3; other types skip this command. A failed
    // conversion does not stop the removal.
    if (is_replica_type(vdev->type) && send_vid(BREVAN_REPLICA_TO_RESOURCE, vid) < 0)
        RESGATE_TRACE(0, "ioctl replica-to-resource errno = %d", errno);
    if (send_vid(BREVAN_REMOVE_RESOURCE, vid) < 0) {
        int err = errno;
        RESGATE_TRACE(0, "ioctl remove-resource errno = %d", err);
        // Either way the function ends here: the character node and the mark in the dynamic file
        // change only after code 3 has succeeded.
        return err == EINVAL ? 0 : REMOVE_RESOURCE_FAILED;
    }
    drop_char_dev(tessel, vdev, conf.get());
    char dyn[512];
    // If no dynamic file name can be formed, the mark is skipped and the removal still counts as
    // done.
    if (XMLGetDynamicFilenameByTessel(tessel, dyn, sizeof dyn))
        DIXMLSetVDevAccessible(dyn, vid, kNotAccessible, 1);
    return 0;
}

int quickRemoveVirtualDev(Tessel *tessel, VirtualDev *vdev, int cmd, int fd) {
    if (!tessel || !vdev) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    if (!isVDevLoadedForDel(vdev->id, conf.get())) return 0;
    return quick_remove(tessel, vdev, cmd, {vdev->id}, conf.get());
}

int quickRemoveVirtualDevSetup(Tessel *tessel, VirtualDev *vdev, int cmd, int fd) {
    if (!tessel || !vdev) return -1;
    RESGATE_TRACE(2, "ioctl remove-n-resourcevid = %d", vdev->id);
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    if (!isVDevLoadedForDel(vdev->id, conf.get())) return 0;
    std::vector<int> vids = {vdev->id};
    // Adds a stacked resource only when its flag is on, the device has a record for it and the
    // configuration knows that VID. Device 7 with cache 2000007 and Emberfield 3000007 gives the
    // batch 7, 2000007, 3000007. The device's own VID comes first, and this order is sent as it
    // stands.
    auto stacked = [&](bool enabled, const auto *resource) {
        if (enabled && resource && XMLGetVDevByID(tessel, resource->vid) && int(vids.size()) <= kMaxStacked)
            vids.push_back(resource->vid);
    };
    stacked(vdev->snapshotEnabled, vdev->snapshotResource);
    stacked(vdev->cacheEnabled, vdev->cacheResource);
    stacked(vdev->emberfieldEnabled, vdev->emberfieldResource);
    int rc = quick_remove(tessel, vdev, cmd, vids, conf.get());
    RESGATE_TRACE(2, "ioctl remove-n-resourcevid = %d ret %d ", vdev->id, rc);
    return rc;
}

int quickRemoveVIDList(Tessel *tessel, const int *vids, int count, int cmd, int fd) {
    if (!tessel || !vids || count < 0) {
        RESGATE_TRACE(0, "MGT_ERROR: invalid arguments (tsl=%p vidList=%p count=%d)", static_cast<void *>(tessel),
                      static_cast<const void *>(vids), count);
        return -1;
    }
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    std::vector<int> loaded;
    try {
        // The count was checked for a negative value above; otherwise this cast would turn -1 into
        // a huge size.
        loaded.reserve(size_t(count));
    } catch (const std::bad_alloc &) {
        RESGATE_TRACE(0, "MGT_ERROR: memory allocation for ioctl remove-n-resource failed");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (!isVDevLoadedForDel(vids[i], conf.get())) {
            RESGATE_TRACE(1, "MGT_WARNING: tape vid %d not loaded, skipping...", vids[i]);
            continue;
        }
        RESGATE_TRACE(2, "MGT_INFO: tape vid %d will be removed from zavivu...", vids[i]);
        // The loaded VIDs go into a separate list, so sorting them later does not disturb the
        // caller's array.
        loaded.push_back(vids[i]);
        VirtualDev *v = XMLGetVDevByID(tessel, vids[i]);
        // Repositories leave the emulation one by one during this pass, before the single batch is
        // sent. A VID the configuration does not know still joins the batch but skips this step.
        if (v && v->type == TLE_VDEV_REPOSITORY) tleUnloadVDev(tessel, v, conf.get());
    }
    if (loaded.empty()) {
        RESGATE_TRACE(1, "MGT_WARNING: no devices qualified for removal (ncount was %d)", count);
        return 0;
    }
    // compareVID orders the first words of two records; a VID is such a record.
    std::sort(loaded.begin(), loaded.end(), [](const int &a, const int &b) { return compareVID(&a, &b) < 0; });
    std::vector<uint8_t> rec = n_resource(cmd, loaded);
    RESGATE_TRACE(2, "MGT_INFO: about to remove %d vids from zavivu (size=%d)", int(loaded.size()), int(rec.size()));
    if (send_n_resource(rec) < 0) {
        int err = errno;
        RESGATE_TRACE(0, "MGT_ERROR: ioctl remove-n-resource errno = %d", err);
        return err == EINVAL ? 0 : REMOVE_N_RESOURCE_FAILED;
    }
    // This walks the caller's list rather than the loaded one, so devices skipped above also lose
    // their nodes if they are not direct.
    for (int i = 0; i < count; ++i)
        if (VirtualDev *v = XMLGetVDevByID(tessel, vids[i])) drop_char_dev(tessel, v, conf.get());
    return 0;
}

// Visits every client even after a failure, so one refused removal does not keep the others
// assigned.
int removeSANClientByVID(Tessel *tessel, int vid) {
    if (!tessel) return -1;
    ConfFd conf(-1);
    if (!conf.ok()) return -1;
    int result = 0;
    for (int c = 0; c < tessel->sanClientCount; ++c) {
        SANClient *client = tessel->sanClients[c];
        if (!client) continue;
        for (int g = 0; g < client->resourceGroupCount; ++g) {
            ResourceGroup *rg = client->resourceGroups[g];
            for (int a = 0; rg && a < rg->assignmentCount; ++a) {
                ResourceAssignment *as = rg->assignments[a];
                if (!as || as->vid != vid) continue;
                if (sanclient_list_cmd(SANCLIENT_CODE_REMOVE, vid, client->id, kWriteExclusive) < 0) {
                    RESGATE_TRACE(0, "ioctl remove-clients errno = %d", errno);
                    // This failure overwrites the result while the Fibre Channel one below is kept
                    // only if nothing failed before. If one client gives -103 and a later one -5,
                    // the answer is -5.
                    result = REMOVE_CLIENTS_FAILED;
                }
            }
        }
        // Without Fibre Channel in the configuration, the client's device entries are not looked
        // at.
        if (!tessel->fcEnabled) continue;
        for (int i = 0; i < client->fcDeviceInfoCount; ++i) {
            FCDeviceInfo *info = client->fcDeviceInfo[i];
            for (int d = 0; info && d < info->devCount; ++d) {
                FCDev *dev = info->devs[d];
                if (!dev || dev->vid != vid) continue;
                if (_fcUnassignDeviceInfo(tessel, client, dev, conf.get()) != 0) {
                    RESGATE_TRACE(0, "ioctl fc-unassign-client-wwpn errno = %d", errno);
                    if (!result) result = REMOVE_FC_UNASSIGN_FAILED;
                }
            }
        }
    }
    return result;
}

int fcDetachClient(Tessel *tessel, SANClient *client) {
    if (!tessel || !client) return -1;
    ConfFd conf(-1);
    if (!conf.ok()) {
        char err[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "FC Detach Client - cannot open %s: %s\n", KBVCONF_DEVICE, strerror_mt(errno, err));
        return -1;
    }
    return _fcDetachClient(tessel, client, conf.get());
}

int stopReplicatingDev(int vid, int fd) {
    ConfFd conf(fd);
    // When the node does not open, the command is not sent, and errno below belongs to whichever
    // of the two steps failed.
    if (!conf.ok() || send_vid(BREVAN_STOP_REPLICATION, vid) < 0) {
        char err[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "stopReplicatingDev(vid=%d): %s\n", vid, strerror_mt(errno, err));
        return -1;
    }
    return 0;
}

int stopCharDev(int vid, int fd) {
    ConfFd conf(fd);
    uint8_t rec[4];
    store_le32(rec, uint32_t(vid));
    // This request goes straight to the configuration node, not through exec_mgtcmd as the
    // replication stop above does.
    if (!conf.ok() || bv_ioctl(conf.get(), kbv_req(KBV_DIR_WRITE, CODE_STOP_RAWDEV, sizeof rec), rec) < 0) {
        char err[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "stopCharDev(vid=%d): %s\n", vid, strerror_mt(errno, err));
        return -1;
    }
    return 0;
}

int getZAVivuMaxVDev(int fd) {
    ioctl_max_vdev rec{};
    // The three limit queries each send the same command and pick one word of its answer; -1 marks
    // failure, so 0 remains a real value.
    return max_vdev(fd, &rec) ? rec.max_vdev : -1;
}

int getNumSCSIDisk(int fd) {
    ioctl_max_vdev rec{};
    return max_vdev(fd, &rec) ? rec.sd_nr_dev : -1;
}

int getMaxSCSIDisk(int fd) {
    ioctl_max_vdev rec{};
    return max_vdev(fd, &rec) ? rec.sd_dev_max : -1;
}

int getVDevIdlePeriod(int vid, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    uint8_t rec[8];
    store_le32(rec, uint32_t(vid));
    // The answer word is zeroed before sending, so a core that leaves it unwritten yields 0.
    store_le32(rec + 4, 0);
    if (exec_mgtcmd(BREVAN_GET_VDEV_ACTIVITY, rec, int(sizeof rec)) < 0) {
        RESGATE_TRACE(0, "ioctl get-vdev-activity errno = %d", errno);
        return 0;
    }
    return int(load_le32(rec + 4));
}
