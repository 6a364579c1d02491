// A SAN client's access in the core, and the core's small service requests.
#include "resgate_sanclient.h"

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "bv_byteorder.h"
#include "brevan_mgt_records.h"
#include "conf_fd.h"
#include "corelink.h"
#include "fc_target.h"
#include "fc_wwpn.h"
#include "iostillpoint.h"
#include "kbvconf_abi.h"
#include "mgr_trace.h"
#include "resgate_client_util.h"
#include "resgate_util.h"

namespace {

constexpr int MGT_GET_VDEV_INFO = 11;
// The write cache code also serves, negated, as that operation's error result, so changing it
// changes what callers see.
constexpr int kWriteCacheCode = 58, kResetDiskCode = 123, kHealthCheckCode = 30, kHealthCheckLen = 12;
constexpr uint8_t kFsckFirst = 7, kFsckLast = 12;  // nasStatus states of a file-system check
constexpr size_t kHostMax = 255;

}  // namespace

// --- Helpers shared with the Fibre Channel client operations (resgate_client_util.h) ----------------

int sanclient_list_cmd(int code, int vid, int clientId, int attribute) {
    // Four 32-bit words in little-endian order whatever the host, so vid 300 starts the record as
    // 2c 01 00 00.
    uint8_t rec[16];
    store_le32(rec, uint32_t(vid));
    store_le32(rec + 4, 1);
    store_le32(rec + 8, uint32_t(clientId));
    store_le32(rec + 12, uint32_t(attribute));
    return exec_mgtcmd(code, rec, sizeof rec);
}

// True when the device is a replica of type 5, 6, 24 or 25 whose source server is not this client.
// A missing name on either side also counts as elsewhere, so the client gets no access. A null
// device answers false and is treated as ordinary.
bool sanclient_replica_elsewhere(const VirtualDev *v, const SANClient *client) {
    if (!v || !v->replicaSourceServer) return false;
    switch (v->type) {
        case 5: case 6: case 24: case 25: break;
        default: return false;
    }
    const char *source = v->replicaSourceServer->hostName;
    return !source || !client->name || strcasecmp(source, client->name) != 0;
}

bool sanclient_in_rollback(const VirtualDev *v, int fd) {
    // The core is asked about rollback only for a device with an enabled snapshot resource; the
    // conditions before it also guard the null pointers.
    if (!v || !v->snapshotEnabled || !v->snapshotResource || !spioInRollback(v->id, fd)) return false;
    RESGATE_TRACE(0, "Can't add client while vdev (id=%d) is in stillpoint rollback", v->id);
    return true;
}

// Stops at the first WWPN the core refuses, and those assigned before it stay assigned. Null
// entries are skipped.
int sanclient_assign_wwpns(Tessel *tessel, SANClient *client, int fd) {
    for (int i = 0; i < client->initiatorWwpnCount; ++i) {
        const char *w = client->initiatorWwpns ? client->initiatorWwpns[i] : nullptr;
        if (!w) continue;
        uint8_t wwpn[8];
        memcpyHex(wwpn, w, sizeof wwpn);
        if (_io_fc_assign_client_wwpn(client, wwpn, client->fcOptions, tessel->name, fd) != 0) {
            RESGATE_TRACE(0, "ioctl fc-assign-client-wwpn errno = %d", errno);
            return SANCLIENT_WWPN_ASSIGN_FAILED;
        }
    }
    return 0;
}

SANClient *sanclient_local(Tessel *tessel) {
    if (!tessel || !tessel->name) return nullptr;
    // Answers the first client whose name matches the server's, or null when there is none; the
    // pointer still belongs to the configuration.
    for (int i = 0; i < tessel->sanClientCount; ++i) {
        SANClient *c = tessel->sanClients[i];
        if (c && c->name && strcasecmp(c->name, tessel->name) == 0) return c;
    }
    return nullptr;
}

// --- One client ----------------------------------------------------------------------------------------

int addSANClient(Tessel *tessel, SANClient *client, int fd) {
    if (!tessel || !client) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    int result = 0;
    // Keeps the first error while the steps go on: a refused assignment (-4) followed by a refused
    // WWPN (-109) returns -4.
    auto fail = [&](int rc) {
        if (!result) result = rc;
    };
    for (int g = 0; g < client->resourceGroupCount; ++g) {
        ResourceGroup *rg = client->resourceGroups[g];
        // Testing rg in the loop condition skips a null group without a separate branch.
        for (int a = 0; rg && a < rg->assignmentCount; ++a) {
            ResourceAssignment *as = rg->assignments[a];
            if (!as) continue;
            VirtualDev *v = getVirtualDev(tessel, as->vid);  // none: an ordinary device
            // The three tests skip a device silently, without recording an error, so a client
            // whose devices are all unloaded still gets 0 from this part.
            if (sanclient_replica_elsewhere(v, client)) continue;
            if (!isVDevLoaded(as->vid, conf.get())) continue;
            if (sanclient_in_rollback(v, conf.get())) continue;
            if (sanclient_list_cmd(SANCLIENT_CODE_ADD, as->vid, client->id, access2attrib(as->access)) < 0) {
                RESGATE_TRACE(0, "ioctl add-clients errno = %d", errno);
                fail(SANCLIENT_ADD_FAILED);
            }
        }
    }
    // Everything below is Fibre Channel work. Without fcEnabled the result of the assignments
    // above is final.
    if (!tessel->fcEnabled) return result;
    if (int rc = sanclient_assign_wwpns(tessel, client, conf.get())) fail(rc);
    if (client->fcClient &&
        _io_fc_set_client_option(client->id, client->authMode, client->vsaEnabled, 0, client->fcOption3,
                                 conf.get()) != 0) {
        RESGATE_TRACE(0, "ioctl fc-set-client-auth-mode errno = %d", errno);
        fail(SANCLIENT_OPTION_FAILED);
    }
    // Each entry is tried even after an earlier one failed, and entries whose device is not loaded
    // are passed over.
    for (int i = 0; i < client->fcDeviceInfoCount; ++i) {
        FCDeviceInfo *info = client->fcDeviceInfo[i];
        for (int d = 0; info && d < info->devCount; ++d) {
            FCDev *dev = info->devs[d];
            if (!dev || !isVDevLoaded(dev->vid, conf.get())) continue;
            if (_fcAssignDeviceInfo(nullptr, tessel, client, dev, conf.get()) != 0) fail(SANCLIENT_DEVICE_ASSIGN_FAILED);
        }
    }
    return result;
}

int addLocalClient(Tessel *tessel, int fd) {
    SANClient *c = sanclient_local(tessel);
    return c ? addSANClient(tessel, c, fd) : -1;
}

// --- Service requests ----------------------------------------------------------------------------------

int io_dudizid_health_check(void *record) {
    if (!record) return -1;
    int fd = openRetry(KQSCSI_DEVICE, O_RDWR);
    if (fd < 0) {
        RESGATE_TRACE(0, "dudizid_health_check open error errno = %d", errno);
        return -1;
    }
    // The length is part of the request word, so the caller's record must hold at least 12 bytes;
    // the core may write into it.
    int rc = bv_ioctl(fd, kbv_req(KBV_DIR_RW, kHealthCheckCode, kHealthCheckLen), record);
    // errno is saved before the close, which could overwrite it and make the trace name the wrong
    // error.
    int err = errno;
    bv_close(fd);
    if (rc < 0) {
        RESGATE_TRACE(0, "dudizid_health_check ioctl error errno = %d", err);
        return -1;
    }
    return 0;
}

int setWriteCacheEnabled(int vid, int enable, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    uint8_t rec[8];
    store_le32(rec, uint32_t(vid));
    // Any nonzero enable is sent as 1.
    store_le32(rec + 4, enable ? 1 : 0);
    if (bv_ioctl(conf.get(), kbvconf_word(KBV_DIR_WRITE, kWriteCacheCode, sizeof rec), rec) < 0) {
        RESGATE_TRACE(0, "ioctl write-cache errno = %d", errno);
        return -kWriteCacheCode;
    }
    return 0;
}

int io_fc_reset_disk(const char *targetWwpn) {
    if (!targetWwpn) {
        RESGATE_TRACE(0, "io_fc_reset_disk target wwpn is NULL");
        return -1;
    }
    uint8_t rec[8];
    // The text is converted before the node is opened, so a malformed WWPN returns with no
    // descriptor to close.
    if (!fc_wwpn_from_text(targetWwpn, rec)) return -1;
    int fd = openRetry(KBVCONF_DEVICE, O_RDWR);
    if (fd < 0) {
        RESGATE_TRACE(0, "io_fc_reset_disk open error errno = %d", errno);
        return -1;
    }
    int rc = bv_ioctl(fd, kbvconf_word(KBV_DIR_WRITE, kResetDiskCode, sizeof rec), rec);
    int err = errno;
    bv_close(fd);
    if (rc < 0) {
        RESGATE_TRACE(0, "io_fc_reset_disk ioctl error errno = %d", err);
        return -1;
    }
    return 0;
}

int isClientConnected(int vid, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    auto *info = static_cast<uint8_t *>(calloc(1, sizeof(vdev_info)));
    // Zeroed memory means the request carries nothing but the vid, and the count reads 0 if the
    // core leaves it unset.
    if (!info) {
        RESGATE_TRACE(0, "Failed to allocate vdev info errno = %d", errno);
        return 0;
    }
    store_le32(info, uint32_t(vid));
    int connected = 0;
    if (exec_mgtcmd(MGT_GET_VDEV_INFO, info, int(sizeof(vdev_info))) < 0) {
        RESGATE_TRACE(0, "ioctl errno = %d", errno);
    } else {
        uint32_t n = load_le32(info + offsetof(vdev_info, clntCount));
        // The count comes from the core's answer and is capped at the array's capacity, so the
        // loop cannot read past the allocated record.
        if (n > uint32_t(VDEV_INFO_MAX_ENTRIES)) n = VDEV_INFO_MAX_ENTRIES;
        for (uint32_t i = 0; i < n && !connected; ++i) {
            // Entries are read by byte offset and little-endian load, in keeping with how the
            // request was written; the loop ends at the first attached client.
            const uint8_t *c = info + offsetof(vdev_info, clientList) + i * sizeof(client_info);
            if (load_le32(c + offsetof(client_info, attached)) != 0) connected = 1;
        }
    }
    free(info);
    return connected;
}

namespace {

// A host name that names one folder of <home>/etc.
bool single_name(const char *host) {
    // The name becomes part of a path under etc, so it must not be able to leave that folder: no
    // slash passes the character test, and null or empty is refused.
    size_t n = host ? strlen(host) : 0;
    if (n == 0 || n > kHostMax || strcmp(host, ".") == 0 || strcmp(host, "..") == 0) return false;
    for (size_t i = 0; i < n; ++i) {
        // isalnum is undefined for negative values other than EOF, which a plain char above 127
        // could give.
        unsigned char c = static_cast<unsigned char>(host[i]);
        if (!isalnum(c) && c != '-' && c != '_' && c != '.') return false;
    }
    // Dots are allowed singly, as in a.b, but two in a row are refused anywhere in the name.
    return strstr(host, "..") == nullptr;
}

// Holds rep_list_mut for a scope, so the early returns below release it too.
struct RepListLock {
    RepListLock() { pthread_mutex_lock(&rep_list_mut); }
    ~RepListLock() { pthread_mutex_unlock(&rep_list_mut); }
};

}  // namespace

int init_obj_repository(const char *host, MgtCmdFn *cmd) {
    // Set before the host is checked, so the caller receives the function even when the call
    // returns -1.
    if (cmd) *cmd = exec_mgtcmd;
    if (!single_name(host)) {
        RESGATE_TRACE(0, "Object repository host name refused: not a single folder name");
        return -1;
    }
    int vid = -1;
    {
        // The lock covers the lookup, the file read and the insert, so two threads asking for the
        // same host do not both read its configuration. The scope ends before the core is queried
        // and the mutex is taken again.
        RepListLock lock;
        if (!repositoryList) {
            // The table is created on first use, under the lock, and kept for later calls.
            repositoryList = new (std::nothrow) RepositoryListTree;
            if (!repositoryList) {
                RESGATE_TRACE(0, "Cannot initialize table for host/repository pair.");
                return -1;
            }
        }
        auto it = repositoryList->find(host);
        if (it != repositoryList->end()) {
            vid = it->second.vid;
            RESGATE_TRACE(3, "Find host/repository pair (%s, %d)", host, vid);
        } else {
            char fname[64], subdir[300], path[512];
            // The longest accepted host, 255 characters, gives 260 bytes with the prefix and
            // terminator, which fits.
            snprintf(subdir, sizeof subdir, "etc/%s", host);
            Tessel *t = nullptr;
            if (XML_BREVAN_FNAME_EXT(".conf", fname, sizeof fname) &&
                XML_BREVAN_SUBDIR_FILE(subdir, fname, path, sizeof path))
                t = readTessel(path);
            if (!t) {
                RESGATE_TRACE(0, "Cannot open xml for repository.");
                return -1;
            }
            // A configuration without a repository is not cached: vid stays -1, the call fails
            // below, and the next call reads the file again.
            if (t->tleRepository) {
                RepositoryHost e{};
                snprintf(e.host, sizeof e.host, "%s", host);
                e.vid = t->tleRepository->id;
                e.loaded = isVDevLoaded(e.vid, -1);
                vid = e.vid;
                (*repositoryList)[host] = e;
                RESGATE_TRACE(3, "Cache (%s, %d) host/repository pair", host, vid);
            }
            freeTessel(t);
        }
    }
    // The cached flag would hand out a repository the core no longer holds: ask the core now.
    int loaded = vid >= 0 ? isVDevLoaded(vid, -1) : 0;
    if (vid >= 0) {
        RepListLock lock;
        // The entry is looked up again because the lock was released in between, and an iterator
        // from the first block is out of scope.
        auto it = repositoryList->find(host);
        if (it != repositoryList->end()) it->second.loaded = loaded;
    }
    // Also reached with vid -1, when the host has no repository.
    if (!loaded) {
        RESGATE_TRACE(0, "*** Object repository vid %d is not loaded", vid);
        return -1;
    }
    return vid;
}

int checkMaxFscking(VirtualDev *, DynamicInfo *dynamic, const char *nasConfFile) {
    if (!dynamic) return -1;
    int checking = 0;
    for (int i = 0; i < dynamic->sanResource.virtualDevCount; ++i) {
        DIVirtualDev *d = dynamic->sanResource.virtualDev[i];
        // Both ends count: of devices in states 6, 7, 12 and 13, two are being checked.
        if (d && d->nasStatus.state >= kFsckFirst && d->nasStatus.state <= kFsckLast) ++checking;
    }
    // With no check running no limit can be exceeded, so the NAS configuration is not read.
    if (checking == 0) return 0;
    NASConfig *nas = ReadNASConfig(nasConfFile);
    // An unreadable configuration gives limit 0, which means no limit.
    int limit = nas ? nas->maxConcurrentFsck : 0;
    if (nas) freeNASConfig(nas);
    // Reaching the limit is still allowed: with a limit of 2, two running checks give 0 and three
    // give -1.
    return limit > 0 && limit < checking ? -1 : 0;
}
