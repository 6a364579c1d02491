// The NAS devices loaded and unloaded on their own, and a device's cache reset.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
#include "conf_fd.h"
#include "corelink.h"
#include "fc_target.h"
#include "fc_wwpn.h"
#include "mgr_trace.h"
#include "mgtnotice.h"
#include "qlnxml_lookup.h"
#include "resgate.h"
#include "resgate_addvdev.h"
#include "resgate_cache.h"
#include "resgate_chardev.h"
#include "resgate_client_util.h"
#include "resgate_load.h"
#include "resgate_load_guards.h"
#include "resgate_remove.h"
#include "resgate_sanclient.h"
#include "resgate_util.h"

namespace {

// Loads and unloads the NAS devices of a stored configuration apart from the full load, and resets
// one device's cache by taking its cache device out of the core and adding it back. The load adds
// devices before it serves clients, because another client's list assignments cover only devices
// the core already has. The unload goes the other way: the server's own client first, then the
// loaded devices in one batch, then their character nodes. Both work on a node opened by
// open_node, while the cache reset uses a scoped descriptor of its own.
constexpr int kNasNotice = 480;
constexpr int kTypeNas = 2, kTypeReplicaNas = 6, kTypeNasView = 11;
// The batch starts with two 32-bit words, command and count, so the vids begin at byte 8: command
// 7 for vids 20 and 21 is {7, 2, 20, 21}, 16 bytes.
constexpr size_t kNResourceHead = 8;

// The NAS devices a client that is not the server's own is given.
bool nas_for_client(const VirtualDev *v, const SANClient *c) {
    // A vid the configuration does not know arrives here as null and is simply not given.
    if (!v) return false;
    if (v->type == kTypeNas || v->type == kTypeNasView) return true;
    if (v->type != kTypeReplicaNas) return false;
    const ReplicaInfo *src = v->replicaSourceServer;
    // A replica without a named source goes to any client; otherwise the names must match, case
    // ignored: source "H1" serves client "h1", source "h2" does not.
    return !src || !src->hostName || (c->name && strcasecmp(src->hostName, c->name) == 0);
}

// addSANClient's steps for the NAS devices only.
void add_nas_client(Tessel *t, SANClient *c, int fd) {
    for (int g = 0; g < c->resourceGroupCount; ++g) {
        ResourceGroup *rg = c->resourceGroups[g];
        for (int a = 0; rg && a < rg->assignmentCount; ++a) {
            ResourceAssignment *as = rg->assignments[a];
            if (!as) continue;
            VirtualDev *v = getVirtualDev(t, as->vid);
            // The loaded test skips a device whose add failed earlier, so no assignment is sent
            // for a device the core lacks.
            if (!nas_for_client(v, c) || !isVDevLoaded(as->vid, fd)) continue;
            if (sanclient_in_rollback(v, fd)) continue;
            if (sanclient_list_cmd(SANCLIENT_CODE_ADD, as->vid, c->id, access2attrib(as->access)) < 0)
                RESGATE_TRACE(0, "addNASClient ioctl add-clients errno = %d", errno);
        }
    }
    // Without Fibre Channel the list assignments above are all the client gets.
    if (!t->fcEnabled) return;
    if (sanclient_assign_wwpns(t, c, fd) != 0) RESGATE_TRACE(0, "addNASClient assign wwpns of %s failed", c->name);
    if (c->fcClient && _io_fc_set_client_option(c->id, c->authMode, c->vsaEnabled, 0, c->fcOption3, fd) != 0)
        RESGATE_TRACE(0, "addNASClient ioctl fc-set-client-auth-mode errno = %d", errno);
    for (int i = 0; i < c->fcDeviceInfoCount; ++i) {
        FCDeviceInfo *info = c->fcDeviceInfo[i];
        for (int d = 0; info && d < info->devCount; ++d) {
            FCDev *dev = info->devs[d];
            // The same filter as for the groups, so Fibre Channel entries of other device types
            // are left alone.
            if (!dev || !nas_for_client(getVirtualDev(t, dev->vid), c)) continue;
            if (_fcAssignDeviceInfo(nullptr, t, c, dev, fd) != 0)
                RESGATE_TRACE(0, "addNASClient fc device vid %d failed", dev->vid);
        }
    }
}

int open_node(const char *what) {
    setResBusy(1);
    int fd = openRetry(KBVCONF_DEVICE, O_RDWR);
    if (fd < 0) {
        RESGATE_TRACE(0, "%s() cannot open %s: %s\n", what, KBVCONF_DEVICE, strerror(errno));
        // Busy went up before the open, so a failed open has to lower it here; the caller returns
        // without close_node.
        setResBusy(0);
        return -1;
    }
    // Raised only once the node is open, which leaves the failure path above with the busy flag
    // alone to undo.
    setResLoading(1);
    return fd;
}

void close_node(int fd) {
    setResLoading(0);
    bv_close(fd);
}

}  // namespace

int addNASResource(const char *confFile) {
    // A null name ends like an unreadable file: no configuration, -1.
    TesselGuard conf{confFile ? readTessel(confFile) : nullptr};
    Tessel *t = conf.t;
    if (!t) return -1;
    // Tested before the node is opened, so a refused load raises no flag and sends nothing.
    if (!t->nasEnabled) {
        RESGATE_TRACE(0, "Add NAS failed: NAS option is off\n");
        return -1;
    }
    RESGATE_TRACE(1, "======== Add NAS resources ======\n");
    int fd = open_node("addNASResource");
    if (fd < 0) return -1;
    VDevBlock devs{XMLGetVDevIterator(t, LOAD_MASK_NAS)};
    for (int i = 0; i < devs.count(); ++i) {
        VirtualDev *v = devs.at(i);
        if (!v || !XMLIsVDevComplete(t, v) || XMLIsVDevForeign(t, v)) continue;
        // Only type 2 must have a file system; the other types in the mask are added without one.
        if (v->type == kTypeNas && !v->nasFileSystem) continue;
        // A device that fails is traced and the next one follows, so the result is 0 even then.
        if (int rc = _addVirtualDev(t, v, 0, fd)) RESGATE_TRACE(0, "addNASResource() vid %d: %d", v->id, rc);
    }
    for (int i = 0; i < t->sanClientCount; ++i) {
        SANClient *c = t->sanClients[i];
        if (!c) continue;
        // The own client is known by name, case ignored, and takes the full path: with vids 8
        // (type 1) and 20 (NAS) assigned, it gets both, another client only 20.
        if (c->name && t->name && strcasecmp(c->name, t->name) == 0)
            addSANClient(t, c, fd);
        else
            add_nas_client(t, c, fd);
    }
    close_node(fd);
    notifyAddPrimary(confFile, kNasNotice);
    return 0;
}

int removeNASResource(const char *confFile, int cmd) {
    // Sent before anything can fail, so the notice goes out for an unreadable file or a failed
    // open too.
    notifyRemovePrimary(confFile, kNasNotice);
    TesselGuard conf{confFile ? readTessel(confFile) : nullptr};
    Tessel *t = conf.t;
    if (!t) return -1;
    int fd = open_node("removeNASResource");
    if (fd < 0) return -1;
    int result = removeLocalClient(t, fd);
    VDevBlock devs{XMLGetVDevIterator(t, LOAD_MASK_NAS)};
    // Two lists, because the vids are sorted for the record while the pointers are needed for the
    // character nodes once the devices are gone.
    std::vector<VirtualDev *> listed;
    std::vector<int> vids;
    for (int i = 0; i < devs.count(); ++i) {
        VirtualDev *v = devs.at(i);
        if (!v || !isVDevLoaded(v->id, fd)) continue;
        listed.push_back(v);
        vids.push_back(v->id);
    }
    std::sort(vids.begin(), vids.end());
    // With no device loaded this is still the 8-byte head, {cmd, 0}, and it is sent.
    std::vector<uint8_t> rec(kNResourceHead + 4 * vids.size());
    store_le32(&rec[0], uint32_t(cmd));
    store_le32(&rec[4], uint32_t(vids.size()));
    for (size_t i = 0; i < vids.size(); ++i) store_le32(&rec[kNResourceHead + 4 * i], uint32_t(vids[i]));
    // EINVAL is not taken as a failure; any other error replaces the result of removeLocalClient.
    if (exec_mgtcmd(BREVAN_REMOVE_N_RESOURCE, rec.data(), int(rec.size())) < 0 && errno != EINVAL) {
        RESGATE_TRACE(0, "ioctl remove-n-resource errno = %d", errno);
        result = REMOVE_N_RESOURCE_FAILED;
    }
    close_node(fd);
    // Works from the list taken before the batch, since asking the core now would no longer find
    // the removed devices.
    for (VirtualDev *v : listed)
        if (!XMLIsVDevDirect(t, v)) removeCharDev(v, -1);
    return result;
}

int resetCacheForVirtualDev(Tessel *tessel, VirtualDev *vdev) {
    ConfFd conf(-1);
    if (!conf.ok()) {
        RESGATE_TRACE(0, "reset Cache. Cannot open %s: %s\n", KBVCONF_DEVICE, strerror(errno));
        return RESET_CACHE_OPEN_FAILED;
    }
    // A null argument, a device without a cache resource and a cache vid the configuration lacks
    // all end in the same result.
    VirtualDev *cache = tessel && vdev && vdev->cacheResource ? getVirtualDev(tessel, vdev->cacheResource->vid) : nullptr;
    if (!cache) {
        RESGATE_TRACE(0, "No cache for virtual device to be reset.");
        return RESET_CACHE_NO_CACHE;
    }
    if (!isVDevLoaded(cache->id, conf.get())) {
        RESGATE_TRACE(1, "Reset cache. Virtual Device is not loaded.");
        return 0;
    }
    ioctl_one_word rec{cache->id};
    // EINVAL counts as already removed, so the add still follows.
    if (exec_mgtcmd(BREVAN_REMOVE_RESOURCE, &rec, int(sizeof rec)) < 0 && errno != EINVAL) {
        RESGATE_TRACE(0, "Reset Cache, ioctl remove-resource errno = %d", errno);
        return RESET_CACHE_REMOVE_FAILED;
    }
    if (int rc = _addVirtualDev(tessel, cache, 0, conf.get())) {
        RESGATE_TRACE(0, "Reset Cache, add cache device");
        return rc;
    }
    // The flag is the one on the device's cache resource, not on the cache device: flag 0 on cache
    // 2000008 sends command 0 for that vid, flag 1 ends here with 0.
    if (vdev->cacheResource->flag == 0) {
        int action = 0;
        if (_cioCacheControl(cache->id, &action, nullptr, conf.get()) != 0) {
            RESGATE_TRACE(0, "Reset cache, ioctl cache-control vid %d errno = %d", cache->id, errno);
            return RESET_CACHE_CONTROL_FAILED;
        }
    }
    return 0;
}
