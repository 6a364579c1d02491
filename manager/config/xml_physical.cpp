// The dynamic configuration's adapters and device paths brought in step with the stored configuration
// and a scan: the full and the ranged refresh, the first build, and the judgement and update of one
// path. Memory only; the callers hold the dynamic-configuration lock and write the result.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qlnxml_lookup.h"
#include "qxutil.h"
#include "scsi_adapter.h"
#include "scsi_records.h"
#include "xml_util.h"
#include "xml_util_internal.h"

namespace {

constexpr unsigned long EV_ADD_ADAPTER = 10207;
constexpr unsigned long EV_ADAPTER_OFFLINE = 10208;
constexpr unsigned long EV_ADD_PDEV = 10209;

// ALL_ADAPTERS and ALL_CATEGORIES are the selections StoredLists asks for. 0x3f has its six low
// bits set, as many as the categories 1 to 6 that StoredLists accepts when it looks for a device.
constexpr int ALL_ADAPTERS = -1;
constexpr int ALL_CATEGORIES = 0x3f;
// The adapter room is a floor, not a limit: 3 stored adapters get 16 slots, 20 get 20. The device
// room is what each adapter's array starts with, whatever number of devices is stored.
constexpr int FIRST_BUILD_ADAPTER_ROOM = 16;
constexpr int FIRST_BUILD_DEVICE_ROOM = 64;

// The stored lists as the configuration library hands them out. The library answers "no block" both
// for an empty selection and when memory is short: only the second is a failure.
struct StoredLists {
    // Both blocks belong to this object and are freed by its destructor. The entries inside them
    // are not freed here, so nothing may use the iterators once the object leaves scope.
    XMLAdapterIterator *adapters = nullptr;
    XMLPDevIterator *devices = nullptr;
    bool ok = false;
    // A null configuration leaves ok false and both pointers null. dtsl_set_phy_res depends on
    // this, because it builds the object before it has checked the configuration.
    explicit StoredLists(Tessel *tessel) {
        if (tessel == nullptr) return;
        adapters = XMLGetPhysicalAdapterIterator(tessel, ALL_ADAPTERS);
        devices = XMLGetPhysicalDevIterator(tessel, ALL_CATEGORIES);
        const PhysicalResource &res = tessel->physicalResource;
        bool anyDevice = false;
        // Only categories 1 to 6 count as selectable. A section holding nothing but null slots or
        // other categories may rightly give no device block, and ok then stays true.
        for (int k = 0; k < res.devSection.devCount; ++k) {
            const PhysicalDev *p = res.devSection.devices[k];
            anyDevice |= p && p->category >= 1 && p->category <= 6;
        }
        // A missing block is accepted only when there was nothing to list. With adapterCount 0 a
        // null adapter block is fine; with adapterCount 2 it means the call failed.
        ok = (adapters || res.adapterCount == 0) && (devices || !anyDevice);
    }
    ~StoredLists() {
        free(adapters);
        free(devices);
    }
    int adapterCount() const { return adapters ? adapters->count : 0; }
    int deviceCount() const { return devices ? devices->count : 0; }
    // A copy would hold the same two blocks and free them a second time.
    StoredLists(const StoredLists &) = delete;
    StoredLists &operator=(const StoredLists &) = delete;
};

// The scan a refresh judges against; range is null for a full scan.
struct ScanView {
    int count;
    SCSI_DEV *const *devs;
    int adapterCount;
    const SCSIAdapter *adapters;
    const int *range;
    const char *fn;  // the entry point the traces name
};

// An alias replaces the whole address, its host standing in for the adapter number. Callers
// therefore use out[0] to find the dynamic adapter that owns the path, which need not be the
// device's own adapter.
void path_of(const PhysicalDev *p, const DeviceAlias *alias, int out[4]) {
    if (alias) {
        out[0] = alias->host, out[1] = alias->channel, out[2] = alias->id, out[3] = alias->lun;
    } else {
        out[0] = p->adapter, out[1] = p->channel, out[2] = p->id, out[3] = p->lun;
    }
}

bool adapter_in(const ScanView &scan, int number) {
    return scan.range == nullptr || is_adapter_in_scan_range(number, scan.range);
}

bool address_in(const ScanView &scan, int a, int c, int i, int l) {
    return scan.range == nullptr || is_device_in_scan_range(a, c, i, l, scan.range);
}

// Adapter pass: false when the run ends early (the count so far stands).
bool adapter_pass(DynamicInfo *dyn, const StoredLists &stored, const ScanView &scan, int *changes) {
    for (int k = 0; k < stored.adapterCount(); ++k) {
        const PhysicalAdapter *sa = stored.adapters->entries[k];
        // A null adapter entry ends the whole run: update_phy_res returns the count so far and
        // skips the device and prune passes. A null device entry in device_pass is merely skipped.
        if (sa == nullptr) {
            XMLU_TRACE_AS(scan.fn, 0, "PhysicalAdapterIterator contain a NULL entry.");
            return false;
        }
        if (!adapter_in(scan, sa->number)) continue;
        if (!dexist_padapter(&dyn->physicalResource, sa->number)) {
            if (dadd_padapter(&dyn->physicalResource, sa->number) != 0) {
                char number[16];
                snprintf(number, sizeof number, "%d", sa->number);
                xmlu_event('E', EV_ADD_ADAPTER, "Add Adapter %1 failed, not enough memory", number);
                return false;
            }
            // The status check further down can count the same adapter again, so a newly added one
            // may add 2 to the total. The total shows that something changed, not how many
            // adapters did.
            ++*changes;
        }
        DIPhysicalAdapter *da = DIXMLGetPhysicalAdapter(dyn, sa->number);
        if (da == nullptr) {
            XMLU_TRACE_AS(scan.fn, 2, "cannot find adapter number %d in dxml\n", sa->number);
            continue;
        }
        // An adapter is online when its number appears in the scan's adapter table; its devices
        // play no part. The count rises only if the stored status differs.
        if (get_scsi_adapter_index(scan.adapters, scan.adapterCount, sa->number) >= 0) {
            if (da->status != PATH_ONLINE) ++*changes;
            da->status = PATH_ONLINE;
            continue;
        }
        if (da->status != PATH_OFFLINE) ++*changes;
        da->status = PATH_OFFLINE;
        XMLU_TRACE_AS(scan.fn, 2, "dtsl_update_phy_res, Adapter %d is offline\n", sa->number);
        char number[16], count[16];
        snprintf(number, sizeof number, "%d", sa->number);
        snprintf(count, sizeof count, "%d", scan.adapterCount);
        // The event is sent on each run that finds the adapter absent, while the change is counted
        // only when the status was not offline already.
        xmlu_event('E', EV_ADAPTER_OFFLINE, "Set Adapter %1 offline, adapter count %2", number, count);
    }
    return true;
}

// Device pass: 1 to go on, else the failing path update's answer.
int device_pass(DynamicInfo *dyn, const StoredLists &stored, const ScanView &scan, int *changes) {
    for (int k = 0; k < stored.deviceCount(); ++k) {
        const PhysicalDev *p = stored.devices->entries[k];
        // The range test uses the device's own address, even for a device with aliases. All paths
        // of a device are thus taken or skipped together.
        if (p == nullptr || !address_in(scan, p->adapter, p->channel, p->id, p->lun)) continue;
        // A device without aliases gets one round with a null alias, meaning its own address. With
        // two aliases there are two rounds, one for each, and no extra round for the device's own
        // address.
        const int paths = p->aliasCount > 0 ? p->aliasCount : 1;
        for (int n = 0; n < paths; ++n) {
            const DeviceAlias *alias = p->aliasCount > 0 ? p->aliases[n] : nullptr;
            if (p->aliasCount > 0 && alias == nullptr) continue;
            int status = getPhysicalDevStatus(p, alias, scan.count, scan.devs);
            int r = update_di_phy_res(dyn, p, alias, uint8_t(status));
            // The failure answer replaces the change count in update_phy_res, and pruning does not
            // run. Paths updated before the failure keep their new status.
            if (r != 1) return r;
            // Each path that is added or updated counts, even if its status stayed the same, so a
            // refresh with devices in range reports a positive number.
            ++*changes;
        }
    }
    return 1;
}

// Drops dynamic adapters and paths that the stored configuration no longer has, within the scan's
// range. The scan itself is not consulted: a device that is offline but still stored stays. A
// failed deletion ends the pass quietly, and the count made so far is still returned.
void prune_pass(DynamicInfo *dyn, Tessel *tessel, const ScanView &scan, int *changes) {
    DIPhysicalResource &dres = dyn->physicalResource;
    const PhysicalResource &res = tessel->physicalResource;
    for (int i = 0; i < dres.adptrCount;) {
        DIPhysicalAdapter *da = dres.physicalAdapter[i];
        if (da == nullptr || !adapter_in(scan, da->number)) {
            ++i;
            continue;
        }
        // The adapter test comes before the device loop, so the devices of an adapter that is
        // going are not examined one by one.
        if (!exist_padapter(&res, da->number)) {
            if (ddel_padapter(&dres, da->number) != 0) return;
            ++*changes;
            continue;  // the next adapter moved into place i
        }
        for (int k = 0; k < da->devCount;) {
            DIPhysicalDev *d = da->physicalDev[k];
            // An entry outside the range is kept without asking the stored section, since a ranged
            // scan says nothing about it. After a deletion k is not advanced, because the next
            // device takes that position.
            if (d == nullptr || !address_in(scan, d->adapter, d->channel, d->id, d->lun) ||
                exist_padp_pdev(&res.devSection, d->guid, d->adapter, d->channel, d->id, d->lun)) {
                ++k;
                continue;
            }
            if (ddel_padp_pdev(da, d) != 0) return;
            ++*changes;
        }
        ++i;
    }
}

// Adapters go first because update_di_phy_res answers -1 when a path's adapter is not in the
// dynamic configuration. Pruning goes last. The result is the number of changes, or a negative
// value on failure.
int update_phy_res(DynamicInfo *dyn, Tessel *tessel, const ScanView &scan) {
    if (dyn == nullptr || tessel == nullptr) {
        XMLU_TRACE_AS(scan.fn, 0, "cannot get padptrIterator or pdevIterator\n");
        return -1;
    }
    StoredLists stored(tessel);
    if (!stored.ok) {
        XMLU_TRACE_AS(scan.fn, 0, "cannot get padptrIterator or pdevIterator\n");
        return -1;
    }
    if (scan.adapterCount < 0) {
        XMLU_TRACE_AS(scan.fn, 0, "cannot get adapter number\n");
        return -1;
    }
    int changes = 0;
    if (!adapter_pass(dyn, stored, scan, &changes)) return changes;
    int r = device_pass(dyn, stored, scan, &changes);
    if (r != 1) return r;
    prune_pass(dyn, tessel, scan, &changes);
    return changes;
}

// A first-build entry for one path; 0, -1 no dynamic adapter, -2 the entry cannot be made.
int first_build_path(DynamicInfo *dyn, const PhysicalDev *p, const DeviceAlias *alias, int count,
                     SCSI_DEV *const *devs) {
    int at[4];
    path_of(p, alias, at);
    // The adapter looked up is that of the path, so an alias on host 2 is filed under adapter 2
    // even if the device's own adapter is 1.
    DIPhysicalAdapter *da = DIXMLGetPhysicalAdapter(dyn, at[0]);
    if (da == nullptr) {
        XMLU_TRACE_AS("dtsl_set_phy_res", 0, "Could not add DIPhysicalDev %d:%d:%d:%d. missing DIPhysicalAdapter.", at[0], at[1], at[2],
                  at[3]);
        return -1;
    }
    if (dadd_padp_pdev(da, p, alias, getPhysicalDevStatus(p, alias, count, devs)) != 0) {
        xmlu_event('E', EV_ADD_PDEV, "Add PDev %1 failed, not enough memory", p->guid ? p->guid : "");
        return -2;
    }
    return 0;
}

}  // namespace

// Gives the status of one path by comparing it with the scanned devices. A null device counts as
// offline rather than as an error, so callers cannot tell the two apart.
int getPhysicalDevStatus(const PhysicalDev *pdev, const DeviceAlias *alias, int count, SCSI_DEV *const *devs) {
    if (pdev == nullptr) {
        XMLU_TRACE(0, "pdev cannot be NULL");
        return PATH_OFFLINE;
    }
    XMLU_TRACE(99, "Enter - pdev = %d:%d:%d:%d.", pdev->adapter, pdev->channel, pdev->id, pdev->lun);
    int status;
    if (alias) {
        // The judgement reads the device's own address: a copy carries the alias's.
        PhysicalDev copy = *pdev;
        copy.adapter = alias->host, copy.channel = alias->channel, copy.id = alias->id, copy.lun = alias->lun;
        status = get_scsi_status(&copy, count, devs, 1);
    } else {
        status = get_scsi_status(pdev, count, devs, 1);
    }
    XMLU_TRACE(99, "Exit - pdev = %d:%d:%d:%d.", pdev->adapter, pdev->channel, pdev->id, pdev->lun);
    return status;
}

// Adds the path if the adapter lacks it, otherwise updates it; both answer 1. A null device gives
// 2, a missing adapter -1, a failed addition -2 and a failed update -3, so callers must test for 1
// and not just for a negative value.
int update_di_phy_res(DynamicInfo *dyn, const PhysicalDev *pdev, const DeviceAlias *alias, uint8_t status) {
    if (pdev == nullptr) {
        XMLU_TRACE(2, "pdev cannot be NULL");
        return 2;
    }
    int at[4];
    path_of(pdev, alias, at);
    const char *guid = pdev->guid ? pdev->guid : "";
    XMLU_TRACE(99, "update status of PDev guid: %s, acsl:%d,%d,%d,%d\n", guid, at[0], at[1], at[2], at[3]);
    DIPhysicalAdapter *da = DIXMLGetPhysicalAdapter(dyn, at[0]);
    if (da == nullptr) {
        XMLU_TRACE(1, "Cannot locate adapter %d in dxml", at[0]);
        return -1;
    }
    if (!dexist_padp_pdev(da, guid, at[0], at[1], at[2], at[3])) {
        if (dadd_padp_pdev(da, pdev, alias, status) != 0) {
            xmlu_event('E', EV_ADD_PDEV, "Add PDev %1 failed, not enough memory", guid);
            XMLU_TRACE(0, "Add PDev guid=\"%s\" [%d,%d,%d,%d] failed, not enough memory", guid, at[0], at[1], at[2],
                      at[3]);
            return -2;
        }
    } else if (dupdate_padp_pdev(da, pdev, alias, status) < 0) {
        return -3;
    }
    return 1;
}

int _dtsl_update_phy_res(DynamicInfo *dyn, int count, SCSI_DEV **devs, Tessel *tessel, int adapterCount,
                         SCSIAdapter *adapters) {
    // The null range makes every address count as in range. __func__ names this entry point in the
    // traces of the shared code, and its storage lasts for the whole program.
    return update_phy_res(dyn, tessel, ScanView{count, devs, adapterCount, adapters, nullptr, __func__});
}

int dtsl_update_phy_res_ex(DynamicInfo *dyn, SCSIDeviceList *list, Tessel *tessel, SCSIAdapterList *adapters) {
    if (list == nullptr || adapters == nullptr) {
        XMLU_TRACE(0, "cannot get adapter number\n");
        return -1;
    }
    return update_phy_res(dyn, tessel, ScanView{list->count, list->devs, adapters->count, adapters->adapters, list->range, __func__});
}

// Rebuilds the dynamic lists from nothing and answers 0 on success, unlike the refreshes, which
// return a count. A failure after the emptying leaves a partly filled resource behind.
int dtsl_set_phy_res(DynamicInfo *dyn, int count, SCSI_DEV **devs, Tessel *tessel) {
    StoredLists stored(tessel);
    if (dyn == nullptr || !stored.ok) {
        XMLU_TRACE(0, "cannot get padptrIterator or pdevIterator\n");
        return -1;
    }
    DIPhysicalResource &dres = dyn->physicalResource;
    // Emptying waits until the stored lists are known to be good, so a failure above leaves the
    // previous contents in place.
    emptyDIPhysicalResource(&dres);
    const int n = stored.adapterCount();
    dres.physicalAdapter =
        reinterpret_cast<DIPhysicalAdapter **>(allocPtrArray(n > FIRST_BUILD_ADAPTER_ROOM ? n : FIRST_BUILD_ADAPTER_ROOM));
    if (dres.physicalAdapter == nullptr) {
        XMLU_TRACE(0, "cannot malloc\n");
        xmlu_event('E', EV_NO_MEMORY, "cannot malloc");
        return -1;
    }
    for (int k = 0; k < n; ++k) {
        const PhysicalAdapter *sa = stored.adapters->entries[k];
        if (sa == nullptr) {
            XMLU_TRACE(0, "PhysicalAdapterIterator contain a NULL entry.");
            return -1;
        }
        auto *da = static_cast<DIPhysicalAdapter *>(calloc(1, sizeof(DIPhysicalAdapter)));
        if (da) da->physicalDev = reinterpret_cast<DIPhysicalDev **>(allocPtrArray(FIRST_BUILD_DEVICE_ROOM));
        if (da == nullptr || da->physicalDev == nullptr) {
            // Either calloc failed and da is null, or only the array failed and da alone needs
            // releasing.
            free(da);
            XMLU_TRACE(0, "cannot malloc\n");
            xmlu_event('E', EV_NO_MEMORY, "cannot malloc");
            return -1;
        }
        da->number = sa->number;
        da->status = PATH_ONLINE;  // whatever the scan says: the refreshes judge adapters
        // The adapter is linked and counted only once it is complete, so adptrCount never covers a
        // half-made entry if a later step fails.
        dres.physicalAdapter[dres.adptrCount++] = da;
    }
    for (int k = 0; k < stored.deviceCount(); ++k) {
        const PhysicalDev *p = stored.devices->entries[k];
        // The first build is stricter than device_pass: a null device or alias ends it with -1
        // instead of being skipped.
        if (p == nullptr) {
            XMLU_TRACE(0, "PhysicalDevIterator contain a NULL entry.");
            return -1;
        }
        if (p->aliasCount <= 0) {
            if (int r = first_build_path(dyn, p, nullptr, count, devs); r != 0) return r;
            continue;
        }
        for (int a = 0; a < p->aliasCount; ++a) {
            if (p->aliases[a] == nullptr) {
                XMLU_TRACE(0, "DeviceAliasIterator contain a NULL entry.");
                return -1;
            }
            if (int r = first_build_path(dyn, p, p->aliases[a], count, devs); r != 0) return r;
        }
    }
    return 0;
}
