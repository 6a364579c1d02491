// The takeover load and the failback unload (resgate_fc); the flag is in primary_loader.cpp, which
// libresgate holds, since the emulation's repository attach reads it.
#include "primary_loader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bv_byteorder.h"
#include "conf_fd.h"
#include "corelink.h"
#include "fc_ports.h"
#include "ioiscsi.h"
#include "mgr_trace.h"
#include "mgtnotice.h"
#include "qlnxml_lookup.h"
#include "resgate.h"
#include "resgate_addvdev.h"
#include "resgate_chardev.h"
#include "resgate_load.h"
#include "resgate_load_guards.h"
#include "resgate_remove.h"
#include "resgate_sanclient.h"
#include "resgate_settings.h"
#include "resgate_util.h"
#include "resgate_vhba.h"
#include "tally.h"
#include "tleobj.h"

namespace {

// Brings a partner's configuration into the running core at a takeover and takes it out again at
// failback. addPrimary readies the emulation's tables and the repository, runs addIOResource with
// inAddPrimary raised, then sends the notice. quickRemovePrimary detaches iSCSI and the ports
// before the devices leave in one batch, and clears the dynamic status last. Once it has a file
// name, its closing notice goes out even when the file does not read or the node does not open.
constexpr int REMOVE_PRIMARY_END = 0;
constexpr int kPathChars = 512;
// The masks differ by 0x21000, which is LOAD_MASK_TAPES17 (0x20000) plus LOAD_MASK_SECOND
// (0x1000).
constexpr int kMaskPartner = 0x7da1f, kMaskPartnerNoTapes = 0x5ca1f;
constexpr int kLiteIteratorMode = 1;
constexpr size_t kNResourceHead = 8;

// The outside tables the emulation needs for a partner's devices; failures only traced.
void prepare_tables(Tessel *t) {
    if (pv_init_physical_devices(t) < 0) RESGATE_TRACE(0, "Failed to init physical device space for %s", t->name);
}
void prepare_lite_table(Tessel *t) {
    tape_lite_startup(0, 0);
    if (tape_lite_init(t->name) < 0) RESGATE_TRACE(0, "Failed to init the lite tape table for %s", t->name);
}

// The partner's devices out of the core: the loaded ones in one batch, then their character nodes.
int remove_devices(Tessel *t, int cmd, int fd) {
    VirtualDev *rep = t->tleRepository;
    // Decided while the repository is still loaded; asked after the unload below, the answer could
    // differ. The same mask serves both iterators.
    const int mask = rep && isVDevLoaded(rep->id, fd) ? kMaskPartner : kMaskPartnerNoTapes;
    TallyLwVDevIterator *it = Tally_newLwVDevIterator(t, mask, kLiteIteratorMode);
    if (!it) return 0;
    std::vector<int> vids;
    for (int i = 0, n = Tally_LwVDevIteratorCount(it); i < n; ++i) {
        VirtualDev *v = Tally_LwVDevIteratorGet(it, i);
        if (v && isVDevLoadedForDel(v->id, fd)) vids.push_back(v->id);
    }
    // The vids are copies, so the iterator can go before the batch is built.
    Tally_deleteLwVDevIterator(it);
    std::sort(vids.begin(), vids.end());
    // The repository leaves the emulation before the core drops any device. Its vid was collected
    // above and still goes into the batch.
    if (rep) tleUnloadVDev(t, rep, fd);
    // With 12, 8, 10 and repository 5 loaded, command 3 gives {3, 4, 5, 8, 10, 12}.
    std::vector<uint8_t> rec(kNResourceHead + 4 * vids.size());
    store_le32(&rec[0], uint32_t(cmd));
    store_le32(&rec[4], uint32_t(vids.size()));
    for (size_t i = 0; i < vids.size(); ++i) store_le32(&rec[kNResourceHead + 4 * i], uint32_t(vids[i]));
    int result = 0;
    if (exec_mgtcmd(BREVAN_REMOVE_N_RESOURCE, rec.data(), int(rec.size())) < 0) {
        RESGATE_TRACE(0, "ioctl errno = %d", errno);
        result = -1;
    }
    // This second walk takes every device in the mask, loaded or not, so character nodes of
    // devices outside the batch are removed as well.
    XMLVDevIterator *all = XMLGetVDevIterator(t, mask);
    for (int i = 0; all && i < all->count; ++i)
        if (all->entries[i] && !XMLIsVDevDirect(t, all->entries[i])) removeCharDev(all->entries[i], fd);
    free(all);
    return result;
}

}  // namespace

int addRepositoryInRecoveryMode(Tessel *tessel) {
    VirtualDev *rep = tessel ? tessel->tleRepository : nullptr;
    if (!rep) return -1;
    // A repository already in the core is left as it is and counts as success.
    if (isVDevLoaded(rep->id, -1)) return 0;
    // The recover flag is up for this one add and is lowered whether or not it succeeds.
    setRecoverTLE(1);
    int rc = _addVirtualDev(tessel, rep, 0, -1);
    if (rc != 0) RESGATE_TRACE(0, "Failed to load repository vid %d in recovery mode", rep->id);
    setRecoverTLE(0);
    return rc;
}

int addPrimary(const char *file) {
    // The buffer stands outside the if because file may point into it until the function returns.
    char own[kPathChars] = "";
    if (file == nullptr) {
        if (!XMLGetConfFilename(own, sizeof own)) return -1;
        file = own;
    }
    {
        // This reading lives only for the preparation and is freed before addIOResource works from
        // the file name.
        TesselGuard conf{readTessel(file)};
        if (!conf.t) return -1;
        prepare_tables(conf.t);
        // The result is not used: without a repository, or after a failed add, the takeover still
        // goes on.
        addRepositoryInRecoveryMode(conf.t);
        // Raised after the repository add, so that add runs with the flag down while the device
        // adds of addIOResource see 1.
        inAddPrimary = 1;
        set_callback_init_obj_repository(init_obj_repository);
        prepare_lite_table(conf.t);
    }
    int result = addIOResource(file, 1);
    RESGATE_TRACE(0, "Add new replication/stillpoint schedule for xml file %s\n", file);
    inAddPrimary = 0;
    notifyAddPrimary(file, PRIMARY_NOTICE);
    // Read anew because the first configuration is already freed; when this fails only the last
    // step is left out, and the load's result stands.
    TesselGuard again{readTessel(file)};
    if (again.t) {
        RESGATE_TRACE(0, "Add QLNHBA devices if necessary");
        proc_add_qlnhba_devices(again.t);
    }
    return result;
}

int quickRemovePrimary(const char *file, int cmd) {
    if (file == nullptr) return -1;
    // Held to the end of the function, since the adapter removal in the last step needs a
    // configuration after t has been freed.
    TesselGuard first{readTessel(file)};
    if (first.t) unreserveResForVTLLocalSystem(first.t);
    notifyRemovePrimary(file, PRIMARY_NOTICE);
    int result = 0;
    // Freed by hand on both branches below, so it is gone before the dynamic file is cleaned.
    Tessel *t = readTessel(file);
    if (!t) {
        result = -1;
    } else {
        set_callback_init_obj_repository(init_obj_repository);
        prepare_tables(t);
        prepare_lite_table(t);
        if (t->iscsiEnabled) {
            RESGATE_TRACE(2, "Remove from ISCSI Module for %s\n", t->name);
            iscsiRemoveFromModule(t);
            RESGATE_TRACE(2, "Done removing from ISCSI Module for %s\n", t->name);
        } else {
            RESGATE_TRACE(1, "ISCSI not enabled for %s\n", t->name);
        }
        // One answer steers two steps: which pass the ports take, and whether the id range is
        // removed.
        const bool local = isLocalTessel(t) != 0;
        setResBusy(1);
        int fd = openRetry(KBVCONF_DEVICE, O_RDWR);
        if (fd < 0) {
            RESGATE_TRACE(0, "quickRemoveIOResource() cannot open %s: %s\n", KBVCONF_DEVICE, strerror(errno));
            setResBusy(0);  // nothing was removed: nobody stays busy
            result = -1;
            freeTessel(t);
        } else {
            setResLoading(1);
            if (t->fcEnabled) fc_failback_ports(t, local ? FC_PASS_LOCAL : FC_PASS_NOT_LOCAL, fd);
            // A failed batch only sets the result; the id range, the dynamic file and the closing
            // notice still follow.
            if (remove_devices(t, cmd, fd) != 0) result = -1;
            if (local) removeResourceIDRange(t, fd);
            setResLoading(0);
            bv_close(fd);
            char dyn[kPathChars] = "";
            // The path needs t, so it is worked out before t is freed and used afterwards.
            bool haveDyn = loadDynamicPath(file, t, dyn, sizeof dyn) != 0;
            freeTessel(t);
            if (haveDyn) DIXMLCleanupStatus(dyn);
        }
    }
    std::string path(file);
    size_t slash = path.rfind('/');
    // "/etc/srv/brevan.conf.FCconf" gives "/etc/srv/brevan.dat"; a bare file name has no folder
    // part and skips the sync. This runs after a failure too.
    if (slash != std::string::npos) DIXMLSyncCache((path.substr(0, slash + 1) + "brevan.dat").c_str());
    notifyRemovePrimary(file, REMOVE_PRIMARY_END);
    if (first.t) proc_remove_qlnhba_devices(first.t);
    return result;
}
