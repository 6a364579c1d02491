// Record helpers of the reconciliation: dynamic-list additions, look-ups, updates and removals, the
// stored configuration's small edits, identity tests, orders and ranges.
#include "xml_util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "bv_sysroot.h"
#include "record_util.h"
#include "qxutil.h"
#include "scsi_adapter.h"
#include "scsi_records.h"
#include "xml_util_internal.h"

namespace {

// Keeps the dynamic record lists in step with the stored configuration and answers questions about
// devices, adapters and clients. Additions grow a pointer array, fill a zeroed record and raise
// the count last, so a failed addition leaves the list as it was. Removals go through
// remove_dense, which closes the gap, so a loop that removes must stay on the same index. The
// update functions combine look-up, addition and removal and return a number of changes, with
// negative values for errors. Comparison, sorting and range checks at the end work on the adapter,
// channel, id and lun address.
constexpr int BLKSCSI_INFO_ROOM = 256;
constexpr uint8_t MIRROR_OUT_OF_SYNC = 1;
constexpr uint8_t MIRROR_SHUTDOWN = 1;
constexpr uint8_t REPLICATION_NEW = 255;
constexpr int DATASET_MIRROR = 2;

// Null matches nothing, not even another null, so records without a name are never taken for each
// other.
bool same_text_nocase(const char *a, const char *b) { return a && b && strcasecmp(a, b) == 0; }

// Makes room for one more pointer without touching the count. When it fails, the array pointer is
// left as it was, and when a later step of the caller fails, the list merely has spare room.
template <class T>
bool grow(T ***array, int count, int step) {
    void **grown = reallocPtrArray(reinterpret_cast<void **>(*array), count, step);
    if (grown == nullptr) return false;
    *array = reinterpret_cast<T **>(grown);
    return true;
}

// Frees entry i of a dense list and moves the later ones down.
template <class T>
void remove_dense(T **array, int *count, int i, void (*empty)(T *)) {
    // First what the entry owns is released, then the record itself. The index must be below the
    // count, as no check is made here.
    empty(array[i]);
    free(array[i]);
    for (int k = i; k + 1 < *count; ++k) array[k] = array[k + 1];
    // Clears the vacated last slot, which would otherwise repeat the pointer before it: removing
    // index 0 of A, B, C leaves B, C, null.
    array[--*count] = nullptr;
}

// Reads the leading int of a record of whatever type, so the caller must pass records that begin
// with their id. Copying the bytes avoids any demand on type or alignment.
int first_word(const void *record) {
    int id;
    memcpy(&id, record, sizeof id);
    return id;
}

bool alias_at(const DeviceAlias *a, int adapter, int channel, int id, int lun) {
    return a && a->host == adapter && a->channel == channel && a->id == id && a->lun == lun;
}

// Unlike alias_at, this needs a non-null record; callers test the slot first.
bool pdev_at(const PhysicalDev *p, int adapter, int channel, int id, int lun) {
    return p->adapter == adapter && p->channel == channel && p->id == id && p->lun == lun;
}

}  // namespace

// Looks at the aliases alone, not at the device's own address. A null device has none, and empty
// slots are skipped.
bool xmlu_has_alias_at(const PhysicalDev *pdev, int adapter, int channel, int id, int lun) {
    for (int k = 0; pdev && k < pdev->aliasCount; ++k)
        if (alias_at(pdev->aliases[k], adapter, channel, id, lun)) return true;
    return false;
}

// Returns false when memory runs out; finding no such segment still counts as success. The first
// matching segment wins. The pointer is overwritten, so the device must not hold a volume record
// yet.
bool xmlu_take_config_volume(PhysicalDev *pdev) {
    constexpr uint8_t CONFIG_VOLUME_SEGMENT = 8;
    for (int k = 0; k < pdev->segmentCount; ++k) {
        const DynamicDiskSegment *seg = pdev->segments[k];
        if (seg == nullptr || seg->type != CONFIG_VOLUME_SEGMENT) continue;
        // The volume record keeps the segment's third, fourth and eleventh words.
        pdev->configVolume = static_cast<ConfigVolume *>(calloc(1, sizeof(ConfigVolume)));
        if (pdev->configVolume == nullptr) return false;
        pdev->configVolume->volumeWord1 = seg->firstSector;
        pdev->configVolume->volumeWord2 = seg->lastSector;
        pdev->configVolume->volumeWord3 = seg->isDeleted;
        break;
    }
    return true;
}

// --- Dynamic configuration -------------------------------------------------------------------------

int dadd_padapter(DIPhysicalResource *res, int number) {
    // Returns -1 for a null list or failed growth and -2 when the entry cannot be allocated.
    // Duplicates are not looked for, so ask dexist_padapter first.
    if (res == nullptr) return -1;
    if (!grow(&res->physicalAdapter, res->adptrCount, XMLU_ADAPTER_STEP)) {
        XMLU_TRACE(0, "cannot allocate memory\n");
        return -1;
    }
    auto *entry = static_cast<DIPhysicalAdapter *>(calloc(1, sizeof(DIPhysicalAdapter)));
    if (entry == nullptr) {
        XMLU_TRACE(0, "cannot allocate memory\n");
        return -2;
    }
    entry->number = number;
    res->physicalAdapter[res->adptrCount++] = entry;
    return 0;
}

// Adds one path of a device: the GUID comes from the device, the address from the alias if one is
// given. A device seen under its own address and two aliases therefore needs three calls.
int dadd_padp_pdev(DIPhysicalAdapter *adapter, const PhysicalDev *pdev, const DeviceAlias *alias, int status) {
    if (pdev == nullptr) {
        XMLU_TRACE(2, "pdev cannot be NULL");
        return -1;
    }
    if (adapter == nullptr) return -1;
    if (!grow(&adapter->physicalDev, adapter->devCount, XMLU_LIST_STEP)) {
        XMLU_TRACE(0, "cannot allocate memory\n");
        return -1;
    }
    auto *entry = static_cast<DIPhysicalDev *>(calloc(1, sizeof(DIPhysicalDev)));
    // A missing GUID is stored as an empty string. The GUID is the last thing allocated, so on
    // failure nothing but the record itself needs freeing.
    if (entry == nullptr || (entry->guid = strdup(pdev->guid ? pdev->guid : "")) == nullptr) {
        free(entry);
        XMLU_TRACE(0, "cannot allocate memory\n");
        return -2;
    }
    if (alias) {
        entry->adapter = alias->host, entry->channel = alias->channel, entry->id = alias->id, entry->lun = alias->lun;
    } else {
        entry->adapter = pdev->adapter, entry->channel = pdev->channel, entry->id = pdev->id, entry->lun = pdev->lun;
    }
    // The status is cut to eight bits; dupdate_padp_pdev applies the same cut before comparing.
    entry->status = uint8_t(status);
    XMLU_TRACE(3, "dxml add PDev guid: %s, acsl:%d,%d,%d,%d\n", entry->guid, entry->adapter, entry->channel,
              entry->id, entry->lun);
    adapter->physicalDev[adapter->devCount++] = entry;
    return 0;
}

int dadd_client(DISANClientList *list, const SANClient *client) {
    if (list == nullptr || client == nullptr) return -1;
    if (!grow(&list->sanClient, list->clientCount, XMLU_LIST_STEP)) {
        XMLU_TRACE(0, "cannot allocate memory\n");
        return -1;
    }
    // A zeroed record lets the clean-up below run with either string still null, whichever copy
    // failed.
    auto *entry = static_cast<DISANClient *>(calloc(1, sizeof(DISANClient)));
    if (entry) {
        entry->name = strdup(client->name ? client->name : "");
        entry->serverIP = strdup(client->ipAddress ? client->ipAddress : "");
    }
    if (entry == nullptr || entry->name == nullptr || entry->serverIP == nullptr) {
        if (entry) emptyDISANClient(entry);
        free(entry);
        XMLU_TRACE(0, "cannot allocate memory\n");
        return -2;
    }
    // Storing the entry and raising the count come last, so a half-filled client never shows up in
    // the list.
    list->sanClient[list->clientCount++] = entry;
    return 0;
}

// Takes just the id from the virtual device; the mirror and replication states start from fixed
// values, not from the stored record. The entry handed back through out remains owned by the list,
// and out is not written on failure.
int dadd_vdev_ex(DISANResources *res, const VirtualDev *vdev, DIVirtualDev **out) {
    if (res == nullptr || vdev == nullptr) return -1;
    if (!grow(&res->virtualDev, res->virtualDevCount, XMLU_LIST_STEP)) {
        XMLU_TRACE(0, "cannot allocate memory\n");
        return -1;
    }
    auto *entry = static_cast<DIVirtualDev *>(calloc(1, sizeof(DIVirtualDev)));
    if (entry == nullptr) {
        XMLU_TRACE(0, "cannot allocate memory\n");
        return -2;
    }
    entry->id = vdev->id;
    entry->mirrorStatus.state = MIRROR_OUT_OF_SYNC;
    entry->mirrorStatus.swapState = 0;
    entry->mirrorStatus.shutdownState = MIRROR_SHUTDOWN;
    entry->replicationStatus.state = REPLICATION_NEW;
    res->virtualDev[res->virtualDevCount++] = entry;
    if (out) *out = entry;
    return 0;
}

// Reports neither the entry nor a failure; use dadd_vdev_ex where either matters.
void dadd_vdev(DISANResources *res, const VirtualDev *vdev) { dadd_vdev_ex(res, vdev, nullptr); }

int dexist_padapter(const DIPhysicalResource *res, int number) {
    for (int i = 0; res && i < res->adptrCount; ++i)
        if (res->physicalAdapter[i] && res->physicalAdapter[i]->number == number) return 1;
    return 0;
}

// GUID and all four address parts must match, since one device can be listed once per path under
// the same GUID. The GUID comparison is case-sensitive.
int dexist_padp_pdev(const DIPhysicalAdapter *adapter, const char *guid, int a, int c, int i, int l) {
    if (adapter == nullptr || guid == nullptr) return 0;
    for (int k = 0; k < adapter->devCount; ++k) {
        const DIPhysicalDev *d = adapter->physicalDev[k];
        if (d && d->guid && strcmp(d->guid, guid) == 0 && d->adapter == a && d->channel == c && d->id == i &&
            d->lun == l)
            return 1;
    }
    return 0;
}

namespace {
// Client names are compared without regard to case, as exist_client does on the stored side; both
// passes of dtsl_update_client_list depend on the two agreeing.
DISANClient *find_dclient(const DISANClientList *list, const char *name) {
    for (int i = 0; list && i < list->clientCount; ++i)
        if (list->sanClient[i] && same_text_nocase(list->sanClient[i]->name, name)) return list->sanClient[i];
    return nullptr;
}

// Chooses the address as dadd_padp_pdev does, so an entry added for an alias is found again with
// the same alias. A device without a GUID finds nothing.
DIPhysicalDev *find_dpdev(const DIPhysicalAdapter *adapter, const PhysicalDev *pdev, const DeviceAlias *alias) {
    if (adapter == nullptr || pdev == nullptr || pdev->guid == nullptr) return nullptr;
    const int a = alias ? alias->host : pdev->adapter, c = alias ? alias->channel : pdev->channel;
    const int i = alias ? alias->id : pdev->id, l = alias ? alias->lun : pdev->lun;
    for (int k = 0; k < adapter->devCount; ++k) {
        DIPhysicalDev *d = adapter->physicalDev[k];
        if (d && d->guid && strcmp(d->guid, pdev->guid) == 0 && d->adapter == a && d->channel == c && d->id == i &&
            d->lun == l)
            return d;
    }
    return nullptr;
}
}  // namespace

int dexist_client(const DISANClientList *list, const char *name) { return find_dclient(list, name) ? 1 : 0; }

int dexist_vdev(const DISANResources *res, int id) {
    for (int i = 0; res && i < res->virtualDevCount; ++i)
        if (res->virtualDev[i] && res->virtualDev[i]->id == id) return 1;
    return 0;
}

// Returns 1 when the address was replaced, 0 when it already matched and -1 on failure, so a
// caller can add the result to its change count.
int dupdate_client(DISANClientList *list, const SANClient *client) {
    if (client == nullptr) return -1;
    DISANClient *d = find_dclient(list, client->name);
    if (d == nullptr) return -1;
    const char *ip = client->ipAddress ? client->ipAddress : "";
    if (d->serverIP && strcmp(d->serverIP, ip) == 0) return 0;
    // The copy is made before the old address is freed, so running out of memory leaves the client
    // unchanged.
    char *copy = strdup(ip);
    if (copy == nullptr) {
        XMLU_TRACE(0, "cannot allocate memory\n");
        return -1;
    }
    free(d->serverIP);
    d->serverIP = copy;
    return 1;
}

int dupdate_padp_pdev(DIPhysicalAdapter *adapter, const PhysicalDev *pdev, const DeviceAlias *alias, int status) {
    DIPhysicalDev *d = find_dpdev(adapter, pdev, alias);
    if (d == nullptr) return -1;
    XMLU_TRACE(99, "dxml update PDev guid: %s, acsl:%d,%d,%d,%d\n", d->guid, d->adapter, d->channel, d->id, d->lun);
    // Both sides are compared as eight-bit values. Comparing with the full int would report a
    // change on each call for a status above 255.
    if (d->status == uint8_t(status)) return 0;
    d->status = uint8_t(status);
    return 1;
}

// Names that differ in case alone count as equal and keep the dynamic spelling. A null stored name
// clears the dynamic one, and the result is 1.
int dtsl_update_header(char **dynamicName, const char *storedName) {
    if (dynamicName == nullptr) return -1;
    if (*dynamicName && storedName && strcasecmp(*dynamicName, storedName) == 0) return 0;
    char *copy = nullptr;
    if (storedName && (copy = strdup(storedName)) == nullptr) {
        XMLU_TRACE(0, "cannot allocate memory\n");
        return -1;
    }
    // Reached only once the copy exists or none was asked for, so the old name is not lost when
    // memory runs out.
    free(*dynamicName);
    *dynamicName = copy;
    return 1;
}

// A stored configuration without a name leaves the dynamic name alone and still succeeds. The
// failover state is reset before the name is copied, so it is zero even when the copy fails.
int dtsl_set_header(DITessel *dyn, const Tessel *tessel) {
    if (dyn == nullptr || tessel == nullptr) return -1;
    dyn->failoverState = 0;
    if (tessel->name == nullptr) return 0;
    char *copy = strdup(tessel->name);
    if (copy == nullptr) return -1;
    free(dyn->name);
    dyn->name = copy;
    return 0;
}

int dtsl_set_san_res(DISANResources *res) {
    if (res) res->virtualDevCount = 0;
    return 0;
}

int dtsl_update_san_res(DISANResources *, const Tessel *) { return 0; }

// The first pass adds and updates, the second removes what is no longer stored. With A and B in
// the dynamic list, and B under a new address and C stored, B is updated, C added and A removed,
// giving 3. Errors return at once and keep the changes made so far.
int dtsl_update_client_list(DISANClientList *list, const Tessel *tessel) {
    if (list == nullptr || tessel == nullptr) return -1;
    int changes = 0;
    for (int i = 0; i < tessel->sanClientCount; ++i) {
        const SANClient *c = tessel->sanClients[i];
        if (c == nullptr) continue;
        if (dexist_client(list, c->name)) {
            int r = dupdate_client(list, c);
            if (r < 0) return -2;
            changes += r;
        } else {
            if (dadd_client(list, c) < 0) return -1;
            ++changes;
        }
    }
    for (int i = 0; i < list->clientCount;) {
        DISANClient *d = list->sanClient[i];
        // The index advances only for a client that stays.
        if (d && exist_client(tessel, d->name)) {
            ++i;
            continue;
        }
        if (d == nullptr || ddel_client(list, d) != 0) return -3;
        ++changes;  // the next client moved into slot i
    }
    return changes;
}

// --- Removals ------------------------------------------------------------------------------------------

int ddel_client(DISANClientList *list, const DISANClient *client) {
    if (list == nullptr || client == nullptr || client->name == nullptr) return -1;
    // The record given may be the entry itself: its name goes with it.
    for (int i = 0; i < list->clientCount; ++i)
        if (list->sanClient[i] && same_text_nocase(list->sanClient[i]->name, client->name)) {
            remove_dense(list->sanClient, &list->clientCount, i, emptyDISANClient);
            return 0;
        }
    return -1;
}

int ddel_vdev(DISANResources *res, const void *record) {
    if (res == nullptr || record == nullptr) return -1;
    // The id is copied out before anything is freed, so the record is not needed during the
    // removal.
    const int id = first_word(record);
    for (int i = 0; i < res->virtualDevCount; ++i)
        if (res->virtualDev[i] && res->virtualDev[i]->id == id) {
            remove_dense(res->virtualDev, &res->virtualDevCount, i, emptyDIVirtualDev);
            return 0;
        }
    return -1;
}

// Returns the number removed, with 0 for unusable arguments, where ddel_vdev returns -1. The
// records are read again for each list entry, so they must stay valid throughout and must not be
// entries of this list.
int ddel_vdevs(DISANResources *res, const void *const *records, int n) {
    if (res == nullptr || records == nullptr || n < 1) return 0;
    int removed = 0;
    // Stops once as many entries as records have gone, which spares the rest of the list.
    for (int i = 0; i < res->virtualDevCount && removed < n;) {
        const DIVirtualDev *d = res->virtualDev[i];
        bool hit = false;
        for (int k = 0; d && k < n && !hit; ++k) hit = records[k] && first_word(records[k]) == d->id;
        if (!hit) {
            ++i;
            continue;
        }
        remove_dense(res->virtualDev, &res->virtualDevCount, i, emptyDIVirtualDev);
        ++removed;
    }
    return removed;
}

// Matches on GUID and full address, so other paths of the same device stay. The entry passed may
// be the listed one, since nothing in it is read after the removal.
int ddel_padp_pdev(DIPhysicalAdapter *adapter, const DIPhysicalDev *entry) {
    if (adapter == nullptr || entry == nullptr || entry->guid == nullptr) return -1;
    for (int i = 0; i < adapter->devCount; ++i) {
        const DIPhysicalDev *d = adapter->physicalDev[i];
        if (d && d->guid && strcmp(d->guid, entry->guid) == 0 && d->adapter == entry->adapter &&
            d->channel == entry->channel && d->id == entry->id && d->lun == entry->lun) {
            remove_dense(adapter->physicalDev, &adapter->devCount, i, emptyDIPhysicalDev);
            return 0;
        }
    }
    return -1;
}

// The number arrives by value, so a caller may pass it from the very adapter that is freed here.
int ddel_padapter(DIPhysicalResource *res, int number) {
    if (res == nullptr) return -1;
    for (int i = 0; i < res->adptrCount; ++i)
        if (res->physicalAdapter[i] && res->physicalAdapter[i]->number == number) {
            remove_dense(res->physicalAdapter, &res->adptrCount, i, emptyDIPhysicalAdapter);
            return 0;
        }
    return -1;
}

// Drops adapters and device paths that the stored configuration no longer has; it adds nothing.
// The result counts removals, while a refreshed GUID is not counted. An empty slot ends the run
// with -4 or -5, keeping the removals already made.
int dtsl_update_phy_res_deleted(DIPhysicalResource *dres, const PhysicalResource *res) {
    if (dres == nullptr || res == nullptr) return -1;
    int changes = 0;
    for (int i = 0; i < dres->adptrCount;) {
        DIPhysicalAdapter *da = dres->physicalAdapter[i];
        // An adapter gone from the stored side is removed whole, without walking its devices. The
        // index stays, as the next adapter has moved into the slot.
        if (da == nullptr || !exist_padapter(res, da->number)) {
            if (da == nullptr || ddel_padapter(dres, da->number) != 0) return -4;
            ++changes;
            continue;
        }
        for (int k = 0; k < da->devCount;) {
            DIPhysicalDev *d = da->physicalDev[k];
            // The look-up accepts the device's own address together with the GUID, or an alias
            // address whatever the GUID. A path can therefore be found although its GUID is
            // outdated, and that is the case refreshed below.
            PhysicalDev *p = d ? get_padp_pdev(&res->devSection, d->guid, d->adapter, d->channel, d->id, d->lun)
                               : nullptr;
            if (p == nullptr) {
                if (d == nullptr || ddel_padp_pdev(da, d) != 0) return -5;
                ++changes;
                continue;
            }
            if (p->guid && (d->guid == nullptr || strcmp(p->guid, d->guid) != 0)) {
                XMLU_TRACE(3, "Updating dxml PhysicalDev %d:%d:%d:%d guid from \"%s\" to \"%s\"", d->adapter,
                          d->channel, d->id, d->lun, d->guid ? d->guid : "", p->guid);
                char *copy = strdup(p->guid);  // a failed copy keeps the old GUID
                if (copy) {
                    free(d->guid);
                    d->guid = copy;
                }
            }
            ++k;
        }
        ++i;
    }
    return changes;
}

// Returns the sum of the changes, so 0 means that nothing differed. A header failure is turned
// into the same code as a null argument, while a failure of the resource step is passed on as it
// is.
int _dxml_update_san_res(const Tessel *tessel, DITessel *dyn) {
    if (tessel == nullptr || dyn == nullptr) return xmlu_code(XMLU_ERR_HEADER);
    int header = dtsl_update_header(&dyn->name, tessel->name);
    if (header < 0) {
        XMLU_TRACE(0, "cannot update dynamic xml header\n");
        return xmlu_code(XMLU_ERR_HEADER);
    }
    int san = dtsl_update_san_res(&dyn->sanResource, tessel);
    if (san < 0) {
        XMLU_TRACE(0, "cannot update dynamic xml san resource\n");
        return san;
    }
    return header + san;
}

// --- Stored configuration --------------------------------------------------------------------------

int tsl_set_san_res(Tessel *tessel) {
    if (tessel == nullptr) return 0;
    tessel->sanResources.sectionWord1 = tessel->sanResources.sectionWord2 = 1;
    tessel->sanResources.sectionWord3 = tessel->sanResources.sectionWord4 = 1;
    tessel->virtualDevCount = 0;
    tessel->snapshotGroupCount = 0;
    return 0;
}

// Having no configuration volume named is a success; -1 means that the named device is not in the
// configuration, or that the look-up did not return it.
int tsl_set_conf_vol(Tessel *tessel) {
    if (tessel == nullptr || tessel->configVolumeGuid == nullptr || tessel->configVolumeGuid[0] == '\0') return 0;
    PhysicalDev *p = getPhysicalDevByGuid(tessel, tessel->configVolumeGuid);
    if (p == nullptr) {
        XMLU_TRACE(0, "cannot find configuration volume physical device with guid: %s\n", tessel->configVolumeGuid);
        return -1;
    }
    // Only a device still marked as system is switched; any other category is left as it is.
    if (p->category == SCSI_CATEGORY_SYSTEM) p->category = SCSI_CATEGORY_VIRTUALIZED;
    return 0;
}

// Counts the adapters whose text was read and stored, even if it equals the old one. A file that
// is missing or empty skips that adapter and does not fail the call.
int blkscsi_check(Tessel *tessel) {
    if (tessel == nullptr) return 0;
    int updated = 0;
    PhysicalResource &res = tessel->physicalResource;
    for (int i = 0; i < res.adapterCount; ++i) {
        PhysicalAdapter *a = res.adapters[i];
        if (a == nullptr || a->module == nullptr || strcasecmp(a->module, "blkscsi") != 0) continue;
        char name[64];
        // Adapter number 3 leads to /proc/scsi/blkscsi/3, which then passes through bv_path so
        // that a different system root can apply.
        snprintf(name, sizeof name, "/proc/scsi/blkscsi/%d", a->number);
        std::string path = bv_path(name);
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr) {
            XMLU_TRACE(0, "cannot open %s", path.c_str());
            continue;
        }
        XMLU_TRACE(3, "blkscsi %s is found", path.c_str());
        // Starts as an empty string so that trimming the newline below is valid even when nothing
        // could be read. Up to 256 characters of the first line are kept.
        char line[BLKSCSI_INFO_ROOM + 1] = "";
        bool got = fgets(line, sizeof line, f) != nullptr;
        fclose(f);
        line[strcspn(line, "\n")] = '\0';
        if (!got || line[0] == '\0') {
            XMLU_TRACE(0, "empty blkscsi info");
            continue;
        }
        if (safe_strdup(&a->info, line) != 0) continue;
        XMLU_TRACE(3, "blkscsi info: %s", a->info);
        ++updated;
    }
    return updated;
}

int exist_padapter(const PhysicalResource *res, int number) {
    for (int i = 0; res && i < res->adapterCount; ++i)
        if (res->adapters[i] && res->adapters[i]->number == number) return 1;
    return 0;
}

// Ignores case like find_dclient; a stricter test here would make the client update remove entries
// it had just matched.
int exist_client(const Tessel *tessel, const char *name) {
    for (int i = 0; tessel && i < tessel->sanClientCount; ++i)
        if (tessel->sanClients[i] && same_text_nocase(tessel->sanClients[i]->name, name)) return 1;
    return 0;
}

// Returns 1 or 0, and -1 for null arguments, so a caller must not treat the result as a plain
// truth value. The device counts as used if a data set's umap segment or one of its sections names
// the GUID, in any case.
int checkAnyVirtualDevUsingThisPDevEx(Tessel *tessel, const char *guid) {
    if (tessel == nullptr || guid == nullptr) return -1;
    XMLVDevIterator *it = XMLGetVDevIterator(tessel, -1);
    int found = 0;
    // The found flag is part of all three loop conditions, so the first hit ends the whole search.
    for (int v = 0; it && v < it->count && !found; ++v) {
        const VirtualDev *vd = it->entries[v];
        for (int d = 0; vd && d < vd->dataSetCount && !found; ++d) {
            const LocalDataSet *ds = vd->dataSets[d];
            if (ds == nullptr) continue;
            if (ds->umapSegment && same_text_nocase(ds->umapSegment->guid, guid)) found = 1;
            for (int s = 0; s < ds->sectionCount && !found; ++s)
                if (ds->sections[s] && same_text_nocase(ds->sections[s]->guid, guid)) found = 1;
        }
    }
    // Frees the iterator block alone; the virtual devices it lists are not touched.
    free(it);
    return found;
}

// One mirror data set at any position is enough; a null device gives 0.
int is_mdev(const VirtualDev *vdev) {
    for (int d = 0; vdev && d < vdev->dataSetCount; ++d)
        if (vdev->dataSets[d] && vdev->dataSets[d]->kind == DATASET_MIRROR) return 1;
    return 0;
}

DynamicDiskSegmentList *clone_master_DDS_list(SCSI_DEV *const *devs, int count, int index) {
    // The index must lie between 0 and count less one and point to a path that carries raw segment
    // data; otherwise the result is null.
    if (devs == nullptr || index < 0 || index >= count || devs[index] == nullptr) return nullptr;
    const SCSI_DEV *d = devs[index];
    if (d->ddsList == nullptr || d->ddsSize <= 0) return nullptr;
    return readDynamicDiskSegmentList(d->ddsList, d->ddsSize);
}

// Exchanges pointers, so with two sections each device changes its owner while both counts stay
// the same. Both sections may be the same one. Returns 0 and changes nothing for a bad index.
int swap_pdev(PhysicalDevSection *a, PhysicalDevSection *b, int i, int j) {
    if (a == nullptr || b == nullptr || i < 0 || j < 0 || i >= a->devCount || j >= b->devCount) return 0;
    PhysicalDev *t = a->devices[i];
    a->devices[i] = b->devices[j];
    b->devices[j] = t;
    return 1;
}

void display_pdev_alias(const PhysicalDevSection *section) {
    for (int i = 0; section && i < section->devCount; ++i) {
        const PhysicalDev *p = section->devices[i];
        if (p == nullptr) continue;
        XMLU_TRACE(0, "guid %s \n", p->guid ? p->guid : "");
        XMLU_TRACE(0, "alias: \n");
        for (int k = 0; k < p->aliasCount; ++k)
            if (const DeviceAlias *a = p->aliases[k])
                XMLU_TRACE(0, "alias(%d);%d-0-%d-%d \n", k, a->host, a->channel, a->id);
    }
}

int isDeviceAliasValid() { return 1; }

// With no list to compare against, every id counts as new.
int isNewID(int id, const int *ids, int count) {
    for (int i = 0; ids && i < count; ++i)
        if (ids[i] == id) return 0;
    return 1;
}

// --- Identity and order ------------------------------------------------------------------------------

int isQSID(const PhysicalDev *pdev) {
    // Six characters are the minimum because the test below reads the fifth and sixth.
    if (pdev == nullptr || pdev->guid == nullptr || strlen(pdev->guid) < 6) return 0;
    const char *g = pdev->guid;
    if (strncmp(g, "d3b7", 4) != 0) return 0;
    // The prefix followed by "ff" is excluded: a GUID starting "d3b7a0" gives 1 and one starting
    // "d3b7ff" gives 0. The letters are compared in lower case only.
    return (g[4] == 'f' && g[5] == 'f') ? 0 : 1;
}

// Case matters here, unlike in the search for virtual devices that use a GUID. A null on either
// side gives 0.
int isSameGUID(const char *guid, const PhysicalDev *pdev) {
    return guid && pdev && pdev->guid && strcmp(guid, pdev->guid) == 0 ? 1 : 0;
}

// Returns 0 for the same device, 1 for different or undecidable, and -1 for a null argument. The
// tests run from strongest to weakest: controller type, then GUID for labelled devices, then QSID.
int smart_compare_pdev(const PhysicalDev *newDev, const PhysicalDev *oldDev) {
    if (newDev == nullptr) {
        XMLU_TRACE(0, "Error: PhysicalDev new cannot be NULL");
        return -1;
    }
    if (oldDev == nullptr) {
        XMLU_TRACE(0, "Error: PhysicalDev old cannot be NULL");
        return -1;
    }
    // The new device must declare its QSID usable; two equal texts alone do not make a match.
    const bool sameQsid = newDev->qsidUsable && newDev->qsid && oldDev->qsid && strcmp(newDev->qsid, oldDev->qsid) == 0;
    char na[32], oa[32];
    format_acsl_str_pdev(newDev, na);
    format_acsl_str_pdev(oldDev, oa);
    // A different controller type settles it, whatever the identifiers say; an equal QSID is then
    // just traced.
    if (newDev->controllerType != oldDev->controllerType) {
        if (sameQsid)
            XMLU_TRACE(0, "Both %s and %s have the same QSID: %s, but different controller type: %d and %d", na, oa,
                      newDev->qsid, newDev->controllerType, oldDev->controllerType);
        return 1;
    }
    const bool labelled = [](int c) { return c == SCSI_CATEGORY_VIRTUALIZED || c == SCSI_CATEGORY_STRIPE_MEMBER; }(
        newDev->category);
    // For two devices of the same labelled category the GUID alone decides, so an equal QSID
    // cannot rescue a mismatch and a missing GUID means different. If the categories differ, the
    // QSID test below applies.
    if (labelled && newDev->category == oldDev->category)
        return newDev->guid && oldDev->guid && strcmp(newDev->guid, oldDev->guid) == 0 ? 0 : 1;
    // The flag on the old device and the usable mark on the new one must both be set. Without them
    // the devices are reported as different, not as an error.
    if (!oldDev->qsidRelianceEnabled || !newDev->qsidUsable) {
        XMLU_TRACE(3, "There is no reliable method of comparing these two physical devices %s and %s", na, oa);
        return 1;
    }
    return sameQsid ? 0 : 1;
}

// Shifts 0 to 3 up by one and maps 255 to 5, which leaves 0 for any raw value not listed.
int getControllerTypeInt(int raw) {
    switch (raw) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    case 3: return 4;
    case 255: return 5;
    default: return 0;
    }
}

// The type text must match one of the names exactly, including case and any trailing blanks.
int isReadableCapacityDevice(const SCSI_DEV *dev) {
    if (dev == nullptr) return 0;
    static const char *const types[] = {"Direct-Access", "WORM", "CD-ROM", "Optical Device"};
    for (const char *t : types)
        if (strcmp(dev->type, t) == 0) return 1;
    return 0;
}

namespace {
// Comparing instead of subtracting keeps the sign right for values far apart, where an int
// difference could overflow.
template <class T>
int cmp3(T a, T b) {
    return a < b ? -1 : a > b ? 1 : 0;
}
}  // namespace

// qsort passes the addresses of array elements, which are pointers themselves, hence the double
// indirection. Empty slots are not allowed. Earlier parts weigh more, so 0:0:5:1 sorts before
// 0:1:0:0.
int cmp_physical_dev(const void *a, const void *b) {
    const PhysicalDev *x = *static_cast<PhysicalDev *const *>(a), *y = *static_cast<PhysicalDev *const *>(b);
    if (int r = cmp3(x->adapter, y->adapter)) return r;
    if (int r = cmp3(x->channel, y->channel)) return r;
    if (int r = cmp3(x->id, y->id)) return r;
    return cmp3(x->lun, y->lun);
}

int cmp_physical_adapter(const void *a, const void *b) {
    const PhysicalAdapter *x = *static_cast<PhysicalAdapter *const *>(a);
    const PhysicalAdapter *y = *static_cast<PhysicalAdapter *const *>(b);
    return cmp3(x->number, y->number);
}

void physical_dev_sort(PhysicalResource *res) {
    // Fewer than two entries need no sorting, and leaving early also keeps an unallocated array
    // away from qsort.
    if (res == nullptr || res->devSection.devCount < 2) return;
    qsort(res->devSection.devices, size_t(res->devSection.devCount), sizeof(PhysicalDev *), cmp_physical_dev);
}

// Sorting puts equal adapter numbers side by side, which is where get_phy_adapter_index looks for
// duplicates.
void physical_adapter_sort(PhysicalResource *res) {
    if (res == nullptr || res->adapterCount < 2) return;
    qsort(res->adapters, size_t(res->adapterCount), sizeof(PhysicalAdapter *), cmp_physical_adapter);
}

void scsi_alias_sort(PhysicalDevSection *) {}

// Writes into the caller's buffer, which must hold XMLU_ACSL_ROOM bytes, and returns it for use in
// a call. On a null argument the buffer is not written.
char *format_acsl_str_scsidev(const SCSI_DEV *dev, char *buf) {
    if (dev == nullptr || buf == nullptr) return nullptr;
    snprintf(buf, XMLU_ACSL_ROOM, "%d:%d:%d:%d", dev->adapter, dev->channel, dev->id, dev->lun);
    return buf;
}

char *format_acsl_str_pdev(const PhysicalDev *pdev, char *buf) {
    if (pdev == nullptr || buf == nullptr) return nullptr;
    snprintf(buf, XMLU_ACSL_ROOM, "%d:%d:%d:%d", pdev->adapter, pdev->channel, pdev->id, pdev->lun);
    return buf;
}

// --- Look-ups and ranges -----------------------------------------------------------------------------

int locate_SCSI_DEV_by_ACSL(int count, SCSI_DEV *const *devs, int a, int c, int i, int l) {
    for (int k = 0; devs && k < count; ++k) {
        const SCSI_DEV *d = devs[k];
        if (d && d->adapter == a && d->channel == c && d->id == i && d->lun == l) return k;
    }
    return -1;
}

int get_scsi_adapter_index(const SCSIAdapter *table, int count, int number) {
    for (int i = 0; table && i < count; ++i) {
        if (table[i].number != number) continue;
        // Only the next entry is checked, so the table must keep equal numbers together. Asking
        // for 2 in a table numbered 1, 2, 2 gives -2, while asking for 1 gives 0.
        if (i + 1 < count && table[i + 1].number == number) {
            XMLU_TRACE(2, "Duplicate Adapter %d found!\n", number);
            return -2;
        }
        return i;
    }
    return -1;
}

int get_phy_adapter_index(const PhysicalResource *res, int number) {
    for (int i = 0; res && i < res->adapterCount; ++i) {
        if (res->adapters[i] == nullptr || res->adapters[i]->number != number) continue;
        // Here a duplicate is only traced and the first index is still returned, in contrast to
        // get_scsi_adapter_index.
        if (i + 1 < res->adapterCount && res->adapters[i + 1] && res->adapters[i + 1]->number == number)
            XMLU_TRACE(2, "Duplicate Adapter %d found!\n", number);
        return i;
    }
    return -1;
}

// The range holds four lower limits followed by four upper limits, both inclusive, and a negative
// limit is open. With 1, -1, 0, -1 and 1, -1, 15, -1 the address 1:3:15:7 is inside and 1:0:16:0
// is outside. A null range contains nothing.
int is_device_in_scan_range(int a, int c, int i, int l, const int *range) {
    if (range == nullptr) return 0;
    const int value[4] = {a, c, i, l};
    for (int k = 0; k < 4; ++k) {
        const int first = range[k], last = range[4 + k];
        if ((first >= 0 && first > value[k]) || (last >= 0 && last < value[k])) return 0;
    }
    return 1;
}

int is_adapter_in_scan_range(int a, const int *range) {
    if (range == nullptr) return 0;
    // Uses the first lower and the first upper limit, so whole adapters can be judged before their
    // devices; the array layout is that of is_device_in_scan_range.
    return (range[0] >= 0 && range[0] > a) || (range[4] >= 0 && range[4] < a) ? 0 : 1;
}

// The GUID must match in either case, and then the address may be the device's own or that of an
// alias. get_padp_pdev is looser on this point.
int exist_padp_pdev(const PhysicalDevSection *section, const char *guid, int a, int c, int i, int l) {
    if (section == nullptr || guid == nullptr) return 0;
    for (int k = 0; k < section->devCount; ++k) {
        const PhysicalDev *p = section->devices[k];
        if (p == nullptr || p->guid == nullptr || strcmp(p->guid, guid) != 0) continue;
        if (pdev_at(p, a, c, i, l) || xmlu_has_alias_at(p, a, c, i, l)) return 1;
    }
    return 0;
}

// A device's own address needs the GUID as well, but an alias address is enough by itself, even
// with a null GUID.
PhysicalDev *get_padp_pdev(const PhysicalDevSection *section, const char *guid, int a, int c, int i, int l) {
    if (section == nullptr) return nullptr;
    for (int k = 0; k < section->devCount; ++k) {
        PhysicalDev *p = section->devices[k];
        if (p == nullptr) continue;
        if (guid && p->guid && strcmp(p->guid, guid) == 0 && pdev_at(p, a, c, i, l)) return p;
        // Both tests run per device, so an alias hit on an earlier device wins over a GUID match
        // on a later one.
        if (xmlu_has_alias_at(p, a, c, i, l)) return p;
    }
    return nullptr;
}

// Channel and lun are not compared, so the first alias with this host, id and passive value is
// returned even if several differ only there.
DeviceAlias *getDeviceAlias(const PhysicalDev *pdev, int adapter, int id, int passive) {
    for (int k = 0; pdev && k < pdev->aliasCount; ++k) {
        DeviceAlias *a = pdev->aliases[k];
        if (a && a->host == adapter && a->id == id && a->passive == passive) return a;
    }
    return nullptr;
}

namespace {
// Judges a data set by the device under its first section; further sections are not looked at. -1
// means no data set, -2 that it has no section or that the device is not found.
int dataset_category(Tessel *tessel, const LocalDataSet *ds) {
    if (ds == nullptr) return -1;
    if (ds->sectionCount < 1 || ds->sections[0] == nullptr) return -2;
    const PhysicalDev *p = getPhysicalDevByGuid(tessel, ds->sections[0]->guid);
    return p ? p->category : -2;
}
}  // namespace

int get_mdev_category(int vid, Tessel *tessel) {
    if (tessel == nullptr) return -1;
    return dataset_category(tessel, getMirrorDataSetByVID(tessel, vid));
}

int get_vdev_category(int vid, Tessel *tessel) {
    VirtualDev *vd = tessel ? getVirtualDev(tessel, vid) : nullptr;
    if (vd == nullptr) return -2;
    // A device with a real parent is judged by the parent's primary data set. phantomParent is a
    // marker and not a device to follow, so such a device keeps its own id.
    if (vd->parent && vd->parent != &phantomParent) vid = vd->parent->id;
    return dataset_category(tessel, getPrimaryDataSetByVID(tessel, vid));
}
