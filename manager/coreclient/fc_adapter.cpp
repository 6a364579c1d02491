// The adapters' Fibre Channel facts from the target driver, their loop addresses, and the active
// path query.
#include "fc_adapter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bv_byteorder.h"
#include "conf_fd.h"
#include "coreclient.h"
#include "corelink.h"
#include "fc_target.h"
#include "kbvconf_fc.h"
#include "mgr_trace.h"
#include "qxutil.h"
#include "resgate_util.h"

namespace {

// Null and "" both count as no text, since a record fresh from calloc has null pointers while a
// cleared one holds "".
bool empty(const char *t) {
    return !t || !*t;
}
// Null equals "", so replacing one by the other is not counted as a change in updateAdapterFCInfo.
bool same(const char *a, const char *b) {
    return strcmp(a ? a : "", b ? b : "") == 0;
}
// Replaces *slot by a copy of text; false without memory (the old text kept).
bool set_text(char **slot, const char *text) {
    // The copy is made before the old text is freed, so a failed strdup leaves *slot usable and
    // text may even point into the old value.
    char *c = strdup(text ? text : "");
    if (!c) {
        RESGATE_TRACE(0, "cannot allocate memory");
        return false;
    }
    free(*slot);
    *slot = c;
    return true;
}

// The mode is read as four little-endian bytes at its offset in the entry. A value that is neither
// target nor monitor becomes initiator.
uint8_t entry_mode(const FCTargetPortInfo &e) {
    uint32_t m = load_le32(reinterpret_cast<const uint8_t *>(&e) + KBVCONF_FC_PORT_MODE_AT);
    return m == FC_MODE_TARGET ? FC_MODE_TARGET : m == FC_MODE_MONITOR ? FC_MODE_MONITOR : FC_MODE_INITIATOR;
}

// A new adapter record with only its number, appended to the configuration: it, or null.
PhysicalAdapter *add_adapter(Tessel *t, int number) {
    PhysicalResource &pr = t->physicalResource;
    auto *a = static_cast<PhysicalAdapter *>(calloc(1, sizeof(PhysicalAdapter)));
    // Without a record no array is requested, so arr is null when either allocation fails and one
    // test covers both. The configuration is untouched until both have succeeded.
    void **arr = !a ? nullptr
                 : pr.adapters ? reallocPtrArray(reinterpret_cast<void **>(pr.adapters), pr.adapterCount, FC_ADAPTER_STEP)
                               : allocPtrArray(FC_ADAPTER_STEP);
    if (!arr) {
        free(a);
        RESGATE_TRACE(0, "cannot allocate memory");
        return nullptr;
    }
    // Growing may move the array, so the pointer is stored again before the new slot is written.
    pr.adapters = reinterpret_cast<PhysicalAdapter **>(arr);
    a->number = number;
    pr.adapters[pr.adapterCount++] = a;
    return a;
}

}  // namespace

// Works in two passes over one copy of the port list. The first goes from adapters to ports,
// filling blank WWPNs and clearing those whose port is gone. The second goes from ports to
// adapters, adding missing records and settling mode and identities from AdapterWWPNList. That
// list must therefore hold the remembered identities before the call; rebuildAdapterWWPNList makes
// it.
int updateAdapterFCInfo(Tessel *tessel) {
    if (!tessel || !tessel->fcEnabled) return 0;
    FCTargetPortList list{0, nullptr};
    if (io_fc_get_target_info(&list) != 0) return 0;
    // Copying into a vector lets the malloc'ed list be freed at once, so the later returns have
    // nothing to release.
    std::vector<FCTargetPortInfo> ports(list.ports_val, list.ports_val + list.count);
    free(list.ports_val);
    int changes = 0;
    // Eight WWPN bytes give 16 hex digits, plus the terminator.
    char text[17];
    PhysicalResource &pr = tessel->physicalResource;
    for (int i = 0; i < pr.adapterCount; ++i) {
        PhysicalAdapter *a = pr.adapters ? pr.adapters[i] : nullptr;
        if (!a) continue;
        const FCTargetPortInfo *e = nullptr;
        for (const auto &p : ports)
            if (p.host == a->number) {
                e = &p;
                break;
            }
        if (e) {
            // Only a blank WWPN is filled here. One that differs from the driver's may be due to a
            // standby or takeover role, which the second pass sorts out.
            if (empty(a->wwpn) && set_text(&a->wwpn, strcpyHexEncode(text, e->wwpn, 8))) {
                ++changes;
                RESGATE_TRACE(3, "Fill in adapter num %d blank wwpn with [%s]", a->number, text);
            }
        } else {
            // The port is gone from the driver: its identities are no longer the adapter's.
            for (char **s : {&a->wwpn, &a->standbyWwpn, &a->passWwpn})
                if (!empty(*s)) set_text(s, "");
        }
    }
    for (const auto &e : ports) {
        PhysicalAdapter *a = XMLGetPhysicalAdapter(tessel, e.host);
        if (!a) {
            if (!(a = add_adapter(tessel, e.host))) return 0;
            ++changes;
        }
        strcpyHexEncode(text, e.wwpn, 8);
        // Null, unlike "", marks a record that never had identities, such as one just made by
        // add_adapter; all three texts are then given a value.
        if (!a->wwpn) {
            set_text(&a->wwpn, text);
            set_text(&a->standbyWwpn, "");
            set_text(&a->passWwpn, "");
        }
        const AdapterWWPN *known = nullptr;
        const AdapterWWPNList &l = tessel->AdapterWWPNList;
        // A port may currently show any of its three identities, so each is compared. The first
        // matching entry wins.
        for (int k = 0; k < l.count && !known; ++k) {
            const AdapterWWPN *w = l.entries ? l.entries[k] : nullptr;
            if (w && (same(w->wwpn, text) || same(w->standbyWwpn, text) || same(w->passWwpn, text))) known = w;
        }
        // The remembered entry decides over the driver, and its number follows the port to its
        // present host. Example: an entry has number 3, wwpn A and standby B, and host 5 reports
        // B. Adapter 5 then gets wwpn A and standby B, and the entry's number becomes 5. Only the
        // texts that differ are counted, not the mode or the number.
        if (known) {
            a->mode = known->mode;
            const_cast<AdapterWWPN *>(known)->number = a->number;
            if (!same(a->wwpn, known->wwpn) && set_text(&a->wwpn, known->wwpn)) ++changes;
            if (!same(a->standbyWwpn, known->standbyWwpn) && set_text(&a->standbyWwpn, known->standbyWwpn))
                ++changes;
            if (!same(a->passWwpn, known->passWwpn) && set_text(&a->passWwpn, known->passWwpn)) ++changes;
        } else {
            // A port nobody remembers takes its mode and WWPN from the driver, and standby and
            // pass identities left from another port are dropped.
            a->mode = entry_mode(e);
            set_text(&a->wwpn, text);
            set_text(&a->standbyWwpn, "");
            set_text(&a->passWwpn, "");
        }
    }
    return changes;
}

// The old list is emptied first, so an adapter that has lost its WWPN is forgotten. Call it only
// when the adapters' texts are the ones to remember, as updateAdapterFCInfo later trusts these
// entries over the driver.
int rebuildAdapterWWPNList(Tessel *tessel) {
    if (!tessel || !tessel->fcEnabled) return -1;
    emptyAdapterWWPNList(&tessel->AdapterWWPNList);
    AdapterWWPNList &l = tessel->AdapterWWPNList;
    XMLAdapterIterator *it = XMLGetPhysicalAdapterIterator(tessel, -1);
    for (int i = 0; it && i < it->count; ++i) {
        const PhysicalAdapter *a = it->entries[i];
        if (!a || empty(a->wwpn)) continue;
        auto *w = static_cast<AdapterWWPN *>(calloc(1, sizeof(AdapterWWPN)));
        void **arr = !w ? nullptr
                     : l.entries ? reallocPtrArray(reinterpret_cast<void **>(l.entries), l.count, FC_ADAPTER_WWPN_STEP)
                                 : allocPtrArray(FC_ADAPTER_WWPN_STEP);
        if (w) {
            // Each entry owns its copies, because set_text frees an adapter's text when it
            // replaces it.
            w->wwpn = strdup(a->wwpn);
            w->standbyWwpn = strdup(a->standbyWwpn ? a->standbyWwpn : "");
            w->passWwpn = strdup(a->passWwpn ? a->passWwpn : "");
        }
        // arr is null whenever w is, so the tests through w are reached only with a record.
        if (!arr || !w->wwpn || !w->standbyWwpn || !w->passWwpn) {
            RESGATE_TRACE(0, "cannot allocate memory");
            if (w) {
                emptyAdapterWWPN(w);
                free(w);
            }
            continue;
        }
        w->number = a->number;
        w->mode = a->mode;
        l.entries = reinterpret_cast<AdapterWWPN **>(arr);
        l.entries[l.count++] = w;
    }
    free(it);
    return 0;
}

int fill_adapter_alpa(PhysicalAdapter *adapter, int fd) {
    if (!adapter) return -1;
    RESGATE_TRACE(4, "enter fill_adapter_alpa, name = %s", adapter->module ? adapter->module : "");
    int rc = 0;
    uint8_t wwpn[8];
    // An adapter without a WWPN is no error: the node is not opened and the result stays 0.
    if (!empty(adapter->wwpn)) {
        ConfFd f(fd);
        uint8_t rec[KBVCONF_FC_LOOP_LEN] = {};
        if (!fc_wwpn_from_text(adapter->wwpn, wwpn)) {
            rc = -1;
        } else if (!f.ok()) {
            RESGATE_TRACE(0, "open errno = %d", errno);
            rc = -1;
        } else {
            // One record serves both ways: the WWPN in its first 8 bytes names the port, and the
            // answer is read from the same buffer.
            memcpy(rec, wwpn, 8);
            if (bv_ioctl(f.get(), kbv_req(KBV_DIR_RW, KBVCONF_NR_FC_PORT_LOOP, sizeof rec), rec) < 0) {
                RESGATE_TRACE(0, "ioctl errno = %d", errno);
                rc = -1;
            } else {
                char alpa[8];
                // A loop byte of 0x0e gives " 0e"; the leading blank is part of the stored text.
                snprintf(alpa, sizeof alpa, " %02x", rec[KBVCONF_FC_LOOP_AT]);
                set_text(&adapter->alpa, alpa);
                adapter->maxAliasCount = int(load_le32(rec + KBVCONF_FC_MAXALIAS_AT));
                RESGATE_TRACE(3, "maxAliasCount = %d, alpa=%s", adapter->maxAliasCount, alpa);
            }
        }
    }
    RESGATE_TRACE(4, "leave fill_adapter_alpa");
    return rc;
}

int fill_fc_alpa(Tessel *tessel, int fd) {
    if (!tessel) return -1;
    RESGATE_TRACE(4, "enter fill_fc_alpa");
    ConfFd f(fd);
    if (!f.ok()) {
        RESGATE_TRACE(0, "open errno = %d", errno);
        return -1;
    }
    PhysicalResource &pr = tessel->physicalResource;
    // Each adapter's result is ignored, so one port that fails does not keep the others from being
    // filled, and the call still returns 0.
    for (int i = 0; i < pr.adapterCount; ++i)
        if (pr.adapters && pr.adapters[i]) fill_adapter_alpa(pr.adapters[i], f.get());
    RESGATE_TRACE(4, "leave fill_fc_alpa");
    return 0;
}

// Builds the request in a zeroed record, lets the management command answer into it and hands that
// same buffer to the caller. Failures after the allocation free it here.
uint8_t *getActiveAliasPath(const char *guid, int fd) {
    if (!guid) return nullptr;
    ConfFd f(fd);  // the convention's open; the query itself is a management command
    auto *rec = static_cast<uint8_t *>(calloc(1, FC_ALIAS_RECORD_LEN));
    if (!rec) {
        RESGATE_TRACE(3, "getActiveAliasPath for guid %s failed to allocate parameters\n", guid);
        return nullptr;
    }
    rec[0] = FC_ALIAS_ACTIVE_PATH;
    memcpyHex(rec + FC_ALIAS_GUID_AT, guid, 16);
    // On the way in this field holds the room for paths, on the way back the number of paths. The
    // check after the command refuses a count above 512, so a caller may use it as a loop limit.
    store_le32(rec + FC_ALIAS_COUNT_AT, FC_ALIAS_MAX_PATHS);
    RESGATE_TRACE(3, "getActiveAliasPath guid %s", guid);
    int rc = exec_mgtcmd(FC_ALIAS_CODE, rec, int(FC_ALIAS_RECORD_LEN));
    if (rc < 0 || load_le32(rec + FC_ALIAS_COUNT_AT) > FC_ALIAS_MAX_PATHS) {
        RESGATE_TRACE(0, "getAliaseAttribute failed ret=%x\n", unsigned(rc));
        free(rec);
        return nullptr;
    }
    return rec;
}
