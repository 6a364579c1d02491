// Loading a stored configuration into the running core.
#include "resgate_load.h"
#include "resgate_load_guards.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "conf_fd.h"
#include "fc_ports.h"
#include "ioiscsi.h"
#include "mgr_trace.h"
#include "mgr_util.h"
#include "qlnlog.h"
#include "qlnxml_lookup.h"
#include "resgate.h"
#include "resgate_addvdev.h"
#include "resgate_remove.h"
#include "resgate_sanclient.h"
#include "resgate_settings.h"
#include "resgate_util.h"
#include "resgate_vhba.h"
#include "tally.h"
#include "tleioctl.h"
#include "tleobj.h"

namespace {

// Reads a stored configuration and feeds it to the core through one open device node: settings and
// parameters first, then virtual devices in two passes, then clients, with Fibre Channel set up
// around the clients. The passes record in Added what they met, and add_clients uses that to
// decide on the client named like the server, so they must run before it. A takeover load uses its
// own device mask and skips the steps meant for the server's own configuration. iSCSI and the VTL
// reservation follow once the node is closed.
constexpr int kTypeNas = 2;
constexpr int kTypeRepository = 15;
constexpr int kTypeTape17 = 17;
constexpr int kTypeBmr22 = 22, kTypeBmr23 = 23;
constexpr int kEventCategoryInit = 2;
constexpr int kEventCategory = 0;
constexpr int kLoadedSnapshotTimeout = 480;
constexpr int kPathChars = 512;
constexpr int kLiteIteratorMode = 2;

// The log is opened, written and released under one lock, so these calls must keep their order.
void record_repository_event() {
    QLNLogLock();
    QLNInitEventLog(LOAD_EVENT_SOURCE, kEventCategoryInit);
    QLNRecordEventText(nullptr, 'E', kEventCategory, LOAD_EVENT_REPOSITORY, "Failed to attach tle repository", 0);
    QLNReleaseEventLog();
    QLNLogUnlock();
}

// What the passes added that lifts the server-named client rule of a restricted load.
struct Added {
    bool localReplica = false;
    bool bmr = false;
};

// Only the NAS type has a condition: without its file system record it is left out.
bool loadable(const VirtualDev *v) {
    return v->type != kTypeNas || v->nasFileSystem != nullptr;
}

void add_one(Tessel *t, VirtualDev *v, int fd, Added *added) {
    __addVDev(t, v, 0, 0, fd, nullptr);  // a failed add is undone by the add; the load goes on
    // The flags are set even if the add failed, since its result is not looked at. A local replica
    // of a BMR type sets only the first flag, which is enough because add_clients treats both
    // alike.
    if (XMLIsLocalReplica(t, v))
        added->localReplica = true;
    else if (v->type == kTypeBmr22 || v->type == kTypeBmr23)
        added->bmr = true;
}

void first_pass(Tessel *t, int mask, int fd, Added *added) {
    VDevBlock devs{XMLGetVDevIterator(t, mask)};
    for (int i = 0; i < devs.count(); ++i) {
        VirtualDev *v = devs.at(i);
        if (!v) continue;
        // Incomplete or foreign devices are skipped, but a repository in that state is also
        // removed from the core if loaded there, and an event is recorded either way.
        if (!XMLIsVDevComplete(t, v) || XMLIsVDevForeign(t, v)) {
            if (v->type != kTypeRepository) continue;
            if (isVDevLoaded(v->id, fd)) {
                RESGATE_TRACE(0, "TLE repository not loadable - remove invalid repository vid %d", v->id);
                remove_repository_list(t->name);
                removeVirtualDev(t, v, fd);
            }
            record_repository_event();
            continue;
        }
        if (!loadable(v)) continue;
        // A usable repository is taken out without asking whether it is loaded, then added afresh
        // below, where v is still needed.
        if (v->type == kTypeRepository) {
            RESGATE_TRACE(0, "Remove TLE repository vid %d (in recovery mode) leftover from import.", v->id);
            removeVirtualDev(t, v, fd);
        }
        add_one(t, v, fd, added);
    }
}

// Covers the devices of a second mask, the same for own and takeover loads. Unusable ones are
// passed over here without the repository handling of first_pass.
void second_pass(Tessel *t, int fd, Added *added) {
    TallyLwVDevIterator *it = Tally_newLwVDevIterator(t, LOAD_MASK_SECOND, kLiteIteratorMode);
    if (!it) return;
    int n = Tally_LwVDevIteratorCount(it);
    for (int i = 0; i < n; ++i) {
        VirtualDev *v = Tally_LwVDevIteratorGet(it, i);
        if (!v || !XMLIsVDevComplete(t, v) || XMLIsVDevForeign(t, v) || !loadable(v)) continue;
        add_one(t, v, fd, added);
    }
    // The iterator is released by hand, so the loop must not return early.
    Tally_deleteLwVDevIterator(it);
}

// Tapes of type 17 do not survive a load of the server's own configuration: out of the emulation's
// client and of the file, which is rewritten once when any went.
void drop_tapes17(Tessel *t, const char *confFile) {
    VDevBlock devs{XMLGetVDevIterator(t, LOAD_MASK_TAPES17)};
    int deleted = 0;
    for (int i = 0; i < devs.count(); ++i) {
        VirtualDev *v = devs.at(i);
        if (!v || v->type != kTypeTape17) continue;
        // Copied out first so that nothing reads v once the device has been deleted.
        int vid = v->id;
        if (SANClient *c = XMLGetTLERepositoryClient(t)) XMLRemoveVirtualDevFromClientEx(t, c, vid);
        if (XMLDeleteVirtualDev(t, vid, 1) == 0) ++deleted;
    }
    if (deleted == 0) return;
    // Raised before the write so that the saved configuration is the updated one. A failed write
    // is only traced and the load goes on.
    t->updateCount++;
    if (writeTessel(confFile, t) != 0) RESGATE_TRACE(0, "addIOResource() cannot rewrite %s", confFile);
}

void send_device_support_file(int fd) {
    int status = 0;
    S_DEVSUPPORT_FILE *rec = tleNewDevSupportFile(&status);
    if (!rec) {
        RESGATE_TRACE(0, "cannot get new device support file, err = %d", status);
        return;
    }
    if (tleioctl(TLE_DEVSUPPORT_FILE, rec, fd) < 0) RESGATE_TRACE(0, "tleioctl (TLE_DEVSUPPORT_FILE) failed");
    // Buff goes first because its pointer lives in the record freed next.
    free(rec->Buff);
    free(rec);
}

void send_parameters(Tessel *t, int fd) {
    char line[64];
    snprintf(line, sizeof line, "mirror-sync-cmdsout %u", t->mirrorSyncCmdsOut);
    ioSetParameter(line, fd);
    snprintf(line, sizeof line, "mirror-sync-blksize %u", t->mirrorSyncBlockSize);
    ioSetParameter(line, fd);
    // A configuration without a tuning record counts as microscan off.
    const bool microscan = t->replicationTuning && t->replicationTuning->microscan != 0;
    snprintf(line, sizeof line, "replication-microscan %d", microscan ? 1 : 0);
    ioSetParameter(line, fd);
    set_window_size(t->replicationTuning, fd);
    set_rep_cmdsout(t->replicationTuning, fd);
}

void add_clients(Tessel *t, bool restricted, const Added &added, int fd) {
    // A restricted load leaves out the client bearing the server's own name, compared without
    // regard to case, unless a pass met a local replica or a BMR device. A single such device is
    // enough to let it in.
    const bool skipOwn = restricted && !added.localReplica && !added.bmr;
    for (int i = 0; i < t->sanClientCount; ++i) {
        SANClient *c = t->sanClients[i];
        if (!c) continue;
        if (skipOwn && c->name && t->name && strcasecmp(c->name, t->name) == 0) continue;
        if (addSANClient(t, c, fd) != 0) RESGATE_TRACE(0, "addIOResource() addSANClient(%s) fail", c->name);
    }
}

}  // namespace

int loadDynamicPath(const char *confFile, const Tessel *tessel, char *buffer, size_t size) {
    const char *slash = confFile ? strrchr(confFile, '/') : nullptr;
    if (!slash) return XMLGetDynamicFilenameByTessel(tessel, buffer, size);
    int n = snprintf(buffer, size, "%.*sbrevan.dat", int(slash - confFile + 1), confFile);
    // snprintf returns the length it needed, so a result equal to size means the path was cut and
    // gives 0. "/a/b/c.conf" becomes "/a/b/brevan.dat", the slash being kept by the + 1.
    return n > 0 && size_t(n) < size ? 1 : 0;
}

int addIOResource(const char *confFile, int takeover) {
    TesselGuard conf{confFile ? readTessel(confFile) : nullptr};
    Tessel *t = conf.t;
    if (!t) return -1;
    int fcLocal = FC_PASS_OWN;
    if (takeover) {
        char dyn[kPathChars] = "";
        // Runs before the node is opened, and is skipped when no path could be built.
        if (loadDynamicPath(confFile, t, dyn, sizeof dyn)) DIXMLCleanupStatus(dyn);
        fcLocal = isLocalTessel(t) ? FC_PASS_LOCAL : FC_PASS_NOT_LOCAL;
    }
    setResBusy(1);
    int fd = openRetry(KBVCONF_DEVICE, O_RDWR);
    if (fd < 0) {
        RESGATE_TRACE(0, "addIOResource() cannot open %s: %s\n", KBVCONF_DEVICE, strerror(errno));
        setResBusy(0);  // a load that never started leaves nobody busy
        return -1;
    }
    // From here to setResLoading(0) there is no return; one added in between would have to clear
    // this flag and close fd itself.
    setResLoading(1);

    if (!takeover) {
        _setIOFailoverConfig(t->failoverPrimary || t->failoverSecondary ? 1 : 0);
        MGR_UTIL_setDebugLevel(t->coreDebugLevel, t->fcDebugLevel, t->tleDebugLevel);
    } else {
        // A takeover always switches failover on and leaves the debug levels as they are.
        _setIOFailoverConfig(1);
        addResourceIDRange(t, fd);
    }
    setSNMPTrapLevel(t);
    if (!takeover && t->vtlEnabled) {
        // Has to come before the passes, so that the deleted tapes are no longer in the
        // configuration they walk.
        drop_tapes17(t, confFile);
        send_device_support_file(fd);
    }
    send_parameters(t, fd);

    // The first match wins: a failover primary with NAS enabled gets the failover mask, not the
    // NAS one. The two masks tested below are the restricted ones.
    int mask = takeover ? LOAD_MASK_TAKEOVER_FIRST
               : t->failoverPrimary ? LOAD_MASK_FAILOVER_PRIMARY
               : t->nasEnabled      ? LOAD_MASK_OWN_NAS
                                    : LOAD_MASK_OWN;
    const bool restricted = mask == LOAD_MASK_TAKEOVER_FIRST || mask == LOAD_MASK_FAILOVER_PRIMARY;
    Added added;
    first_pass(t, mask, fd, &added);
    second_pass(t, fd, &added);

    if (t->fcEnabled) {
        // Port properties and aliases go in before the clients; activation waits until the clients
        // have been added.
        fc_load_port_properties(t, fcLocal, fd);
        fc_load_aliases(t, fcLocal, fd);
    }
    add_clients(t, restricted, added, fd);
    if (!takeover) {
        if (t->fcEnabled) fc_load_activate(t, fcLocal, fd);
        setSnapshotOptions(kLoadedSnapshotTimeout, 1);
        notifyXMLLoaded();
    } else if (t->fcEnabled) {
        fc_takeover_activate(t, fcLocal, fd);
    }
    setResLoading(0);
    bv_close(fd);

    if (t->iscsiEnabled) {
        RESGATE_TRACE(2, "Loading ISCSI Module for %s\n", t->name);
        iscsiInitModule(t);
        RESGATE_TRACE(2, "Done loading ISCSI Module for %s\n", t->name);
    } else {
        RESGATE_TRACE(1, "ISCSI not enabled for %s\n", t->name);
    }
    // The reservation is skipped when the dynamic file's name cannot be found, and the load still
    // counts as done.
    if (t->vtlEnabled && (t->hostedBackupEnabled || t->vtlLocalUse)) {
        char dyn[kPathChars] = "";
        if (XMLGetDynamicFilenameByTessel(t, dyn, sizeof dyn)) reserveResForVTLLocalSystem(t, confFile, dyn);
    }
    // Means the load ran to its end, not that each device and client went in: those failures do
    // not change the result.
    return 0;
}
