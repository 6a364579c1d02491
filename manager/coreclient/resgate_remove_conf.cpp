// The whole-configuration removal.
#include "resgate_remove_conf.h"

#include <cerrno>
#include <cstdlib>
#include <strings.h>

#include "conf_fd.h"
#include "fc_target.h"
#include "ioiscsi.h"
#include "mgr_trace.h"
#include "mgtnotice.h"
#include "qlnxml.h"
#include "resgate.h"
#include "resgate_remove.h"
#include "resgate_sanclient.h"
#include "resgate_settings.h"
#include "resgate_util.h"
#include "scsi_addrm.h"
#include "tally.h"

namespace {

// Removes a whole stored configuration from the core: iSCSI entries first, then clients, then
// Fibre Channel port modes, then devices. Clients go before devices so that assignments are gone
// when the devices are removed. The partner argument decides which clients stay, which device
// types are taken, and whether port modes or the id range are handled. Individual failures do not
// stop the run.
constexpr int kIteratorMode = 1;
constexpr size_t kWwpnBytes = 8;

// A client named like the server stays unless this is the server's own configuration with NAS on.
bool client_goes(const Tessel *t, const SANClient *c, int partner) {
    // The server's own configuration with NAS on removes every client, including the one named
    // like the server.
    if (partner == 0 && t->nasEnabled) return true;
    // The comparison ignores case, so client "SRV" stays under server "srv". A client or
    // configuration without a name cannot match, and the client goes.
    return !c->name || !t->name || strcasecmp(c->name, t->name) != 0;
}

void ports_to_initiator(Tessel *t, int fd) {
    XMLAdapterIterator *it = XMLGetPhysicalAdapterIterator(t, -1);
    for (int i = 0; it && i < it->count; ++i) {
        PhysicalAdapter *a = it->entries[i];
        // Ports in any other mode are left as they are.
        if (!a || a->mode != FC_MODE_TARGET) continue;
        uint8_t wwpn[kWwpnBytes];
        memcpyHex(wwpn, a->wwpn, int(sizeof wwpn));
        _io_fc_set_target_mode(wwpn, FC_MODE_INITIATOR, fd);
    }
    // Only the iterator is released; the adapters belong to the configuration and go with
    // freeTessel. A null iterator is fine here.
    free(it);
}

int device_mask(const Tessel *t, int partner) {
    if (partner == 1) return REMOVE_MASK_PARTNER;
    return t->nasEnabled ? REMOVE_MASK_OWN_NAS : REMOVE_MASK_OWN;
}

}  // namespace

int removeIOResource(const char *confFile, int partner) {
    Tessel *t = readTessel(confFile);
    if (!t) return -1;
    if (t->iscsiEnabled) {
        RESGATE_TRACE(2, "Remove from ISCSI Module for %s\n", t->name);
        iscsiRemoveFromModule(t);
        RESGATE_TRACE(2, "Done removing from ISCSI Module for %s\n", t->name);
    } else {
        RESGATE_TRACE(1, "ISCSI not enabled for %s\n", t->name);
    }
    setResBusy(1);
    int result = 0;
    {
        ConfFd conf(-1);
        if (!conf.ok()) {
            char err[STRERROR_MT_LEN];
            RESGATE_TRACE(0, "removeIOResource() cannot open %s: %s\n", KBVCONF_DEVICE, strerror_mt(errno, err));
            freeTessel(t);
            setResBusy(0);  // nothing is under way: a raised flag would hold off every later load
            return -1;
        }
        setResLoading(1);
        // Keeps the first non-zero status: results 0, -3, -5 end as -3.
        auto keep = [&](int rc) {
            if (!result) result = rc;
        };
        for (int i = 0; i < t->sanClientCount; ++i) {
            SANClient *c = t->sanClients[i];
            if (c && client_goes(t, c, partner)) keep(removeSANClient(t, c, conf.get()));
        }
        if (partner == 0 && t->fcEnabled) ports_to_initiator(t, conf.get());
        TallyLwVDevIterator *it = Tally_newLwVDevIterator(t, device_mask(t, partner), kIteratorMode);
        for (int i = 0; it && i < Tally_LwVDevIteratorCount(it); ++i) {
            VirtualDev *v = Tally_LwVDevIteratorGet(it, i);
            // Incomplete devices and those the configuration marks as foreign are passed over.
            if (v && XMLIsVDevComplete(t, v) && !XMLIsVDevForeign(t, v)) keep(removeVirtualDev(t, v, conf.get()));
        }
        Tally_deleteLwVDevIterator(it);
        if (partner == 1) removeResourceIDRange(t, 0);
        setResLoading(0);
    }
    char dyn[512] = "";
    // The path must be taken now, because it is derived from the configuration that is freed
    // before the cleanup uses it.
    if (partner == 1) XMLGetDynamicFilenameByTessel(t, dyn, sizeof dyn);
    if (t->vtlEnabled && t->hostedBackupEnabled) remove_scsi_rozadi();
    freeTessel(t);
    if (partner == 1 && dyn[0]) DIXMLCleanupStatus(dyn);
    return result;
}

void removePrimary(const char *confFile) {
    // The notice goes out before anything is removed, and it is sent whatever the removal then
    // returns.
    notifyRemovePrimary(confFile, REMOVE_PRIMARY_NOTICE);
    removeIOResource(confFile, 1);
}
