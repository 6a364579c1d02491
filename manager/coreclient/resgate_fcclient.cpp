// Whole SAN clients into and out of the core over Fibre Channel, and every client of one device.
#include <cerrno>
#include <cstring>

#include "conf_fd.h"
#include "fc_target.h"
#include "fc_wwpn.h"
#include "mgr_trace.h"
#include "resgate_client_util.h"
#include "resgate_sanclient.h"
#include "resgate_util.h"

namespace {

bool empty(const char *t) {
    return !t || !*t;
}

// Calls fn for every FCDev of the client; stops when fn answers non-zero and hands that on.
template <class Fn>
int each_fcdev(SANClient *client, Fn fn) {
    for (int i = 0; i < client->fcDeviceInfoCount; ++i) {
        FCDeviceInfo *info = client->fcDeviceInfo[i];
        // A null info ends this loop at once, and null devs entries are skipped, so fn gets only
        // non-null devices.
        for (int d = 0; info && d < info->devCount; ++d)
            if (info->devs[d])
                if (int rc = fn(info->devs[d])) return rc;
    }
    return 0;
}

// 110 for every non-empty initiator WWPN, then the unassignment of every entry; every step tried.
int remove_fc_side(Tessel *tessel, SANClient *client, int fd, const char *deviceText) {
    // Holds the first failure only: if a WWPN and later a device both fail, the caller sees
    // SANCLIENT_WWPN_UNASSIGN_FAILED.
    int result = 0;
    for (int i = 0; i < client->initiatorWwpnCount; ++i) {
        const char *w = client->initiatorWwpns ? client->initiatorWwpns[i] : nullptr;
        if (empty(w)) continue;
        uint8_t wwpn[8];
        memcpyHex(wwpn, w, sizeof wwpn);
        if (_io_fc_unassign_client_wwpn(wwpn, fd) != 0) {
            RESGATE_TRACE(0, "ioctl fc-unassign-client-wwpn errno = %d", errno);
            if (!result) result = SANCLIENT_WWPN_UNASSIGN_FAILED;
        }
    }
    // The lambda answers 0 even after a failure, because a non-zero answer would make each_fcdev
    // stop before the remaining devices.
    each_fcdev(client, [&](FCDev *dev) {
        if (_fcUnassignDeviceInfo(tessel, client, dev, fd) != 0) {
            // deviceText is used as the format, so a caller's text must hold exactly one %d, for
            // errno.
            RESGATE_TRACE(0, deviceText, errno);
            if (!result) result = SANCLIENT_DEVICE_UNASSIGN_FAILED;
        }
        return 0;
    });
    return result;
}

}  // namespace

// Assigns the client's initiator WWPNs first and its devices after them, stopping at the first
// failure; what was assigned before that stays assigned. A client without fcClient gets -1.
int addFibreChannelSANClient(Tessel *tessel, SANClient *client, int fd) {
    if (!tessel || !client || !client->fcClient) return -1;
    // Tested before ConfFd, so a configuration without Fibre Channel gives 0 whatever the state of
    // the node.
    if (!tessel->fcEnabled) return 0;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    if (int rc = sanclient_assign_wwpns(tessel, client, conf.get())) return rc;
    return each_fcdev(client, [&](FCDev *dev) {
        if (_fcAssignDeviceInfo(nullptr, tessel, client, dev, conf.get()) == 0) return 0;
        RESGATE_TRACE(0, "ioctl fc-assign-client-wwpn errno = %d", errno);
        return SANCLIENT_DEVICE_ASSIGN_FAILED;
    });
}

// Does not test fcClient as the add does, so WWPNs and device entries are unassigned for a client
// without that flag too.
int removeFibreChannelSANClient(Tessel *tessel, SANClient *client, int fd) {
    if (!tessel || !client) return -1;
    if (!tessel->fcEnabled) return 0;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    return remove_fc_side(tessel, client, conf.get(), "ioctl fc-unassign-client-wwpn errno = %d");
}

// Takes the client off the list of each device assigned to it, then undoes the Fibre Channel side.
// Failures do not stop the work; the first one is returned, so a list failure hides a later Fibre
// Channel one. Null arguments give SANCLIENT_REMOVE_FAILED, a failed open -1.
int removeSANClient(Tessel *tessel, SANClient *client, int fd) {
    if (!tessel || !client) return SANCLIENT_REMOVE_FAILED;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    int result = 0;
    for (int g = 0; g < client->resourceGroupCount; ++g) {
        ResourceGroup *rg = client->resourceGroups[g];
        for (int a = 0; rg && a < rg->assignmentCount; ++a) {
            ResourceAssignment *as = rg->assignments[a];
            if (!as) continue;
            // This command takes no descriptor; conf serves only the Fibre Channel part below.
            if (sanclient_list_cmd(SANCLIENT_CODE_REMOVE, as->vid, client->id, FC_ATTR_REMOVE) < 0) {
                RESGATE_TRACE(0, "ioctl remove-clients errno = %d", errno);
                if (!result) result = SANCLIENT_REMOVE_FAILED;
            }
        }
    }
    if (tessel->fcEnabled) {
        int rc = remove_fc_side(tessel, client, conf.get(), "ioctl fc-unassign-device-info errno = %d");
        if (rc && !result) result = rc;
    }
    return result;
}

int removeLocalClient(Tessel *tessel, int fd) {
    SANClient *c = sanclient_local(tessel);
    return c ? removeSANClient(tessel, c, fd) : -1;
}

// Sets adapter modes before adding clients, unless skipModes is non-zero. Returns 0 once the walk
// is done, even if single adapters or clients failed.
int _addFibreChannelResource(Tessel *tessel, int skipModes, int fd) {
    if (!tessel) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    if (!skipModes && tessel->fcEnabled) {
        for (int i = 0; i < tessel->physicalResource.adapterCount; ++i) {
            PhysicalAdapter *a = tessel->physicalResource.adapters[i];
            // Only the initiator and target modes are sent; an adapter with another mode is left
            // as it is.
            if (!a || (a->mode != FC_MODE_INITIATOR && a->mode != FC_MODE_TARGET)) continue;
            uint8_t wwpn[8];
            // An adapter whose WWPN text does not parse is skipped, since wwpn would hold no
            // usable value.
            if (fc_wwpn_from_text(a->wwpn, wwpn)) _io_fc_set_target_mode(wwpn, a->mode, conf.get());
        }
    }
    // Results are dropped on purpose of the walk: clients that are not Fibre Channel answer -1
    // here, and one failing client must not keep the next from being added.
    for (int i = 0; i < tessel->sanClientCount; ++i)
        if (tessel->sanClients[i]) addFibreChannelSANClient(tessel, tessel->sanClients[i], conf.get());
    return 0;
}

namespace {

// Owns the Tessel read from a file and frees it on every return path. t is null for a null file
// name or a failed read, so test it before use. Do not copy the object: both copies would free the
// same Tessel.
struct TesselFile {
    Tessel *t;
    explicit TesselFile(const char *file) : t(file ? readTessel(file) : nullptr) {}
    ~TesselFile() {
        if (t) freeTessel(t);
    }
};

// Opens the configuration node for the operation named in what, which appears only in the trace.
// The caller closes a non-negative result with bv_close.
int open_for(const char *what) {
    int fd = openRetry(KBVCONF_DEVICE, O_RDWR);
    if (fd < 0) {
        char text[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "%s() cannot open %s: %s", what, KBVCONF_DEVICE, strerror_mt(errno, text));
    }
    return fd;
}

}  // namespace

int addFibreChannelResource(const char *confFile, int skipModes) {
    TesselFile conf(confFile);
    if (!conf.t) return -1;
    int fd = open_for("addFibreChannelResource");
    if (fd < 0) return -1;
    int rc = _addFibreChannelResource(conf.t, skipModes, fd);
    bv_close(fd);
    return rc;
}

// Undoes only the Fibre Channel side; the clients stay on the device lists, which removeSANClient
// clears. Single failures do not change the 0.
int removeFibreChannelResource(const char *confFile) {
    TesselFile conf(confFile);
    if (!conf.t) return -1;
    int fd = open_for("removeFibreChannelResource");
    if (fd < 0) return -1;
    SANClient *local = sanclient_local(conf.t);
    for (int i = 0; i < conf.t->sanClientCount; ++i) {
        SANClient *c = conf.t->sanClients[i];
        // The client named like the server keeps its assignments.
        if (c && c != local) removeFibreChannelSANClient(conf.t, c, fd);
    }
    bv_close(fd);
    return 0;
}

// Puts the client on the device lists before its Fibre Channel side. Both results are dropped, so
// 0 says only that the client was found and the node opened.
int addGenericFCClient(Tessel *tessel, int fd) {
    SANClient *g = XMLGetGenericFCClient(tessel);
    if (!g) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    addSANClient(tessel, g, conf.get());
    addFibreChannelSANClient(tessel, g, conf.get());
    return 0;
}

int removeGenericFCClient(Tessel *tessel, int fd) {
    SANClient *g = XMLGetGenericFCClient(tessel);
    if (!g) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    // The reverse order of addGenericFCClient: Fibre Channel side first, device lists second.
    removeFibreChannelSANClient(tessel, g, conf.get());
    removeSANClient(tessel, g, conf.get());
    return 0;
}

// Attaches one loaded device to each client that has it assigned. A device in rollback is refused
// before any client is touched. List failures are remembered while the walk goes on, but a Fibre
// Channel failure ends it.
int _addSANClientByVID(Tessel *tessel, int vid, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    VirtualDev *v = tessel ? getVirtualDev(tessel, vid) : nullptr;
    if (!v || !isVDevLoaded(vid, conf.get())) return -1;
    if (sanclient_in_rollback(v, conf.get())) return -1;
    int result = 0;
    for (int c = 0; c < tessel->sanClientCount; ++c) {
        SANClient *client = tessel->sanClients[c];
        if (!client) continue;
        // For a replica that belongs to another client, the list command and the device assignment
        // are left out; the WWPN and option requests below are still sent.
        bool elsewhere = sanclient_replica_elsewhere(v, client);
        for (int g = 0; g < client->resourceGroupCount; ++g) {
            ResourceGroup *rg = client->resourceGroups[g];
            for (int a = 0; rg && a < rg->assignmentCount; ++a) {
                ResourceAssignment *as = rg->assignments[a];
                if (!as || as->vid != vid || elsewhere) continue;
                if (sanclient_list_cmd(SANCLIENT_CODE_ADD, vid, client->id, access2attrib(as->access)) < 0) {
                    RESGATE_TRACE(0, "ioctl add-clients errno = %d", errno);
                    result = SANCLIENT_ADD_FAILED;  // the walk goes on
                }
            }
        }
        if (!tessel->fcEnabled) continue;
        int rc = each_fcdev(client, [&](FCDev *dev) {
            // Answering 0 moves on to the next entry, so a client without a Fibre Channel entry
            // for vid gets no WWPN or option request.
            if (dev->vid != vid) return 0;
            if (int w = sanclient_assign_wwpns(tessel, client, conf.get())) return w;
            if (_io_fc_set_client_option(client->id, client->authMode, client->vsaEnabled, 0, client->fcOption3,
                                         conf.get()) != 0) {
                RESGATE_TRACE(0, "ioctl fc-set-client-auth-mode errno = %d", errno);
                return SANCLIENT_OPTION_FAILED;
            }
            // Reached only after the WWPNs and the client options were accepted.
            if (elsewhere || _fcAssignDeviceInfo(nullptr, tessel, client, dev, conf.get()) == 0) return 0;
            RESGATE_TRACE(0, "ioctl fc-assign-client-wwpn errno = %d", errno);
            return SANCLIENT_DEVICE_ASSIGN_FAILED;
        });
        // Returns at once, so this code replaces an earlier SANCLIENT_ADD_FAILED and the remaining
        // clients are not handled.
        if (rc) return rc;
    }
    return result;
}

// Has no descriptor to share and passes -1, leaving it to ConfFd to provide one.
int addSANClientByVID(Tessel *tessel, int vid) {
    return _addSANClientByVID(tessel, vid, -1);
}
