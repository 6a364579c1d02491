// The stored configuration's adapters and physical devices made from a scan: one device's
// conversion, the whole section, devices added to a configuration (and marked online in the dynamic
// one), the capacity fallback, the connection type and the identity-derived GUID. Needs the
// discovery library (adapter table, connection table, identity).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pdconn.h"
#include "qlnxml.h"
#include "qlnxml_segtable.h"
#include "qxutil.h"
#include "record_util.h"
#include "scsi_adapter.h"
#include "scsi_ident.h"
#include "scsi_records.h"
#include "xml_util.h"
#include "xml_util_internal.h"

namespace {

constexpr unsigned long EV_ADD_ADAPTER = 10207;
constexpr unsigned long EV_ADAPTER_NOT_LOCATED = 10241;
constexpr unsigned long EV_NO_CAPACITY = 11650;

// Serves both as the least room for a newly built adapter array and as the step by which it grows.
constexpr int ADAPTER_ROOM = 16;
constexpr int ADAPTER_STEP = 8;
constexpr int DEVICE_STEP = 64;
// Length of a hyphenated GUID without its terminator: 32 hex digits and 4 hyphens. Buffers that
// hold one need a byte more.
constexpr int GUID_LEN = 36;
constexpr int OWNER_LEN = 256;
constexpr int LOGICAL_VOLUME_LEN = 32;
constexpr int STORAGE_ID_LEN = 32;
constexpr int CONTROLLER_WITH_SERIAL = 2;
// A table entry with this connection type leaves the choice to the device's product, see
// set_pd_connection_type.
constexpr int CONNECTION_BY_PRODUCT = 5;
constexpr int QSID_BYTES = 16;
constexpr int QSID_MARK_AT = 4;  // an identity whose fifth and sixth bytes are both 0x0F is not one
constexpr char QSID_MARK = 0x0F;

// Copies at most bound bytes and adds a terminator. The old value of *to is overwritten without
// being freed, so the field must be empty beforehand.
bool copy_text(char **to, const char *from, size_t bound) {
    *to = strndup(from, bound);
    return *to != nullptr;
}

void no_memory(const char *fn, const char *trace) {
    XMLU_TRACE_AS(fn, 0, "%s", trace);
    xmlu_event('E', EV_NO_MEMORY, "cannot malloc");
}

// Both flags are required, and a null scan entry counts as not selected, so callers can pass
// entries unchecked.
bool selected(const SCSI_DEV *d) { return d && d->gotStorAttr && d->supported; }

// The adapter record of a scan table entry; position names it in the event when it was not located.
PhysicalAdapter *make_adapter(const char *fn, const SCSIAdapter &a, int position) {
    // Zeroed memory lets emptyPhysicalAdapter clean up a record whose texts were only partly
    // copied. The caller owns the finished record.
    auto *pa = static_cast<PhysicalAdapter *>(calloc(1, sizeof(PhysicalAdapter)));
    if (pa == nullptr) return nullptr;
    pa->number = a.number;
    pa->status = 1;
    pa->module = strdup(a.moduleName);
    pa->wwpn = strdup(a.wwpn);
    pa->info = strdup(a.info);
    if (pa->module == nullptr || pa->wwpn == nullptr || pa->info == nullptr) {
        emptyPhysicalAdapter(pa);
        free(pa);
        return nullptr;
    }
    // An adapter that was not located is still returned and stored; only a trace and an event tell
    // of it.
    if (strcmp(a.info, "None") == 0) {
        XMLU_TRACE_AS(fn, 0, "Physical Adapter %d could not be located in /proc/scsi/.\n", a.number);
        char at[16];
        snprintf(at, sizeof at, "%d", position);
        xmlu_event('E', EV_ADAPTER_NOT_LOCATED, "Physical Adapter %1 could not be located in /proc/scsi/.", at);
    }
    return pa;
}

// A device the scan lists but that is left out: false. Records event 11650 for a path whose capacity
// neither reads nor comes from a main path.
bool usable(int count, SCSI_DEV **devs, int k) {
    const SCSI_DEV *d = devs[k];
    if (!selected(d)) return false;
    // The fallback writes the main path's values into devs[k] itself, so the conversion that
    // follows reads the filled entry. It leaves gotCapacity at 0, so a path filled this way cannot
    // serve as the source for another one.
    if (d->gotCapacity || process_failed_get_capacity_device(count, devs, k)) return true;
    char addr[XMLU_ACSL_ROOM];
    snprintf(addr, sizeof addr, "%d-%d-%d-%d", d->adapter, d->channel, d->id, d->lun);
    xmlu_event('E', EV_NO_CAPACITY, "cannot get capacity of scsi device", addr);
    return false;
}

// A new stored device converted from devs[k], appended: 0, -2 conversion, -5 no memory.
int append_device(const char *fn, PhysicalDevSection &s, int count, SCSI_DEV **devs, int k, int adapterCount,
                  SCSIAdapter *adapters) {
    void **grown = reallocPtrArray(reinterpret_cast<void **>(s.devices), s.devCount, DEVICE_STEP);
    auto *p = grown ? static_cast<PhysicalDev *>(calloc(1, sizeof(PhysicalDev))) : nullptr;
    // Stored even when the device allocation failed, because growing may have moved the array and
    // the old pointer would then be stale. devCount rises only once the device is complete.
    if (grown) s.devices = reinterpret_cast<PhysicalDev **>(grown);
    if (p == nullptr) {
        no_memory(fn, "cannnot malloc\n");
        return -5;
    }
    // Both failure codes of the conversion become -2 here. The half-filled device is emptied and
    // freed, and the section keeps its former count.
    if (cnvt_phy_dev(devs, count, p, devs[k]) < 0) {
        XMLU_TRACE_AS(fn, 0, "cannot convert physical device structure\n");
        emptyPhysicalDev(p);
        free(p);
        return -2;
    }
    // The result is not checked: with no matching adapter in the table, connectionType keeps the
    // zero it got from calloc.
    set_pd_connection_type(p, adapterCount, adapters, devs[k]);
    s.devices[s.devCount++] = p;
    return 0;
}

bool alias_attached(const SCSI_DEV *d, PhysicalResource *res, int count, SCSI_DEV **devs, int adapterCount,
                    const SCSIAdapter *adapters, int *answer) {
    // A path whose isUNQSID flag is set may join another device only when it is virtualized.
    // Otherwise it becomes a device of its own, whatever the adapter's alias setting.
    if (d->isUNQSID && d->category != SCSI_CATEGORY_VIRTUALIZED) return false;
    if (!is_pd_connection_check_alias(d->adapter, adapterCount, adapters)) return false;
    *answer = check_scsi_alias(d, res, count, devs);
    // A positive answer means the path has joined a stored device and is the one-based index of
    // that device; tsl_set_block_device subtracts 1 to find it.
    return *answer > 0;
}

// Replaces the stored adapters but appends to the devices already in the section, so a caller that
// wants a fresh section must pass an empty one. An error return leaves whatever was built up to
// then, and built is set only at the end.
int set_phy_res(const char *fn, Tessel *tessel, int count, SCSI_DEV **devs, int adapterCount, SCSIAdapter *adapters,
                int room) {
    if (adapterCount < 0) {
        XMLU_TRACE_AS(fn, 0, "cannot get adapter number\n");
        return -1;
    }
    // An empty adapter table counts as success and changes nothing: the stored adapters stay and
    // no scan entry is looked at.
    if (adapterCount == 0) return 0;
    PhysicalResource &res = tessel->physicalResource;
    for (int k = 0; k < res.adapterCount; ++k) {
        emptyPhysicalAdapter(res.adapters[k]);
        free(res.adapters[k]);
    }
    freePtrArray(reinterpret_cast<void **>(res.adapters));
    // Reset before the allocation, so that a failure leaves an empty list and not a count over
    // freed records.
    res.adapterCount = 0;
    res.adapters = reinterpret_cast<PhysicalAdapter **>(allocPtrArray(room));
    if (res.adapters == nullptr) {
        no_memory(fn, "cannot allocate memory\n");
        return -2;
    }
    for (int k = 0; k < adapterCount; ++k) {
        PhysicalAdapter *pa = make_adapter(fn, adapters[k], k);
        if (pa == nullptr) {
            no_memory(fn, "cannot malloc\n");
            return -3;
        }
        void **grown = reallocPtrArray(reinterpret_cast<void **>(res.adapters), res.adapterCount, ADAPTER_ROOM);
        if (grown == nullptr) {
            emptyPhysicalAdapter(pa);
            free(pa);
            no_memory(fn, "cannot malloc\n");
            return -3;
        }
        res.adapters = reinterpret_cast<PhysicalAdapter **>(grown);
        res.adapters[res.adapterCount++] = pa;
    }
    for (int k = 0; devs && k < count; ++k) {
        if (!usable(count, devs, k)) continue;
        int answer = 0;
        // Compares against the devices appended so far, which makes scan order matter: the first
        // path of a disk becomes the device and later ones can join it as aliases.
        if (alias_attached(devs[k], &res, count, devs, adapterCount, adapters, &answer)) continue;
        if (int r = append_device(fn, res.devSection, count, devs, k, adapterCount, adapters); r != 0) return r;
    }
    // Runs once all paths have been placed, since the grouping below works on complete alias
    // lists.
    scsi_alias_sort(&res.devSection);
    physical_dev_sort(&res);
    // One of the two ways numbers the aliases: the balanced groups, or a main path followed by the
    // default numbering of aliases outside any group.
    if (isLoadBalanceEnabled()) {
        set_multipathing(tessel, count, devs);
    } else {
        set_main_path_scsi_alias(tessel, count, devs);
        set_nongrouped_aliases_all(tessel);
    }
    update_all_scsiAddress(tessel);
    check_for_duplicate_adapters(tessel);
    res.devSection.built = 1;
    return 0;
}

bool same_address(const PhysicalDev *p, const SCSI_DEV *d) {
    return p && p->adapter == d->adapter && p->channel == d->channel && p->id == d->id && p->lun == d->lun;
}

// The new devices' adapter and paths marked online in the dynamic configuration, under its lock.
void mark_online(const char *dynPath, int number, const PhysicalDev *last) {
    // Taken before the file is read and held until after it is written, so that no other holder of
    // the lock can change the file in between.
    QXLOCK *lock = qxLockDXML(dynPath, DXML_LOCK_MODE);
    if (lock == nullptr) {
        XMLU_TRACE_AS("tsl_set_block_device", 0, "cannot lock dynamic configuration %s\n", dynPath ? dynPath : "");
        return;
    }
    DynamicInfo *dyn = readDynamicInfo(dynPath);
    if (dyn == nullptr) {
        XMLU_TRACE_AS("tsl_set_block_device", 0, "cannot parse dynamic xml file %s\n", dynPath ? dynPath : "");
        xmlu_event('E', EV_PARSE, "cannot parse dynamic configuration", dynPath ? dynPath : "");
    } else if (!dexist_padapter(&dyn->physicalResource, number) && dadd_padapter(&dyn->physicalResource, number) != 0) {
        char n[16];
        snprintf(n, sizeof n, "%d", number);
        xmlu_event('E', EV_ADD_ADAPTER, "Add Adapter %1 failed, not enough memory", n);
    } else if (DIPhysicalAdapter *da = DIXMLGetPhysicalAdapter(dyn, number); da == nullptr) {
        XMLU_TRACE_AS("tsl_set_block_device", 2, "cannot find adapter number %d in dxml\n", number);
    } else {
        da->status = PATH_ONLINE;  // every path update below counts as a change: always written
        // A device without aliases still has one path, its own address, which is passed as a null
        // alias. Only the paths of last are marked, and the first update that does not return 1
        // ends the loop.
        const int paths = last && last->aliasCount > 0 ? last->aliasCount : 1;
        for (int k = 0; last && k < paths; ++k)
            if (update_di_phy_res(dyn, last, last->aliasCount > 0 ? last->aliases[k] : nullptr, PATH_ONLINE) != 1) break;
        if (writeDynamicInfo(dynPath, dyn) != 0) XMLU_TRACE_AS("tsl_set_block_device", 0, "cannot write dynamic configuration %s\n", dynPath);
    }
    // Reached from each branch above, so the configuration is freed and the lock released after
    // failures as well.
    freeDynamicInfo(dyn);
    qxUnlockSem(lock, 0);
}

}  // namespace

// Expects a zeroed pdev, as fields without a source are left alone. On failure the texts copied so
// far stay in it, and the caller has to release them with emptyPhysicalDev.
int cnvt_phy_dev(SCSI_DEV **devs, int devCount, PhysicalDev *pdev, SCSI_DEV *dev) {
    if (pdev == nullptr || dev == nullptr) return -1;
    char name[sizeof dev->vendor + sizeof dev->product + 2];
    snprintf(name, sizeof name, "%s:%s", dev->vendor, dev->product);
    if ((pdev->name = strdup(name)) == nullptr || (pdev->deviceType = strdup(dev->type)) == nullptr) return -1;
    pdev->queueDepth = dev->queueDepth;
    // Picks the best name at hand: the label's GUID, then the identity text, then a fresh GUID.
    // The first two are cut to 36 characters.
    if (dev->guid[0] != '\0')
        pdev->guid = strndup(dev->guid, GUID_LEN);
    else if (dev->qsid[0] != '\0')
        pdev->guid = strndup(dev->qsid, GUID_LEN);
    else
        pdev->guid = gen_guid();
    if (pdev->guid == nullptr) {
        XMLU_TRACE(0, "cannot allocate memory for guid\n");
        return -1;
    }
    if (!copy_text(&pdev->qsid, dev->qsid, GUID_LEN)) {
        XMLU_TRACE(0, "cannot allocate memory\n");
        return -1;
    }
    pdev->deviceKey = gen_guid();
    pdev->category = uint8_t(dev->category);
    // The scan mark counts only for the other categories: a virtualized or service-enabled device
    // is never new, even with a scanMark of 1.
    pdev->isNew = dev->category == SCSI_CATEGORY_VIRTUALIZED || dev->category == SCSI_CATEGORY_SERVICE_ENABLED
                      ? 0
                      : uint8_t(dev->scanMark);
    pdev->qsidRelianceEnabled = 1;
    pdev->qsidUsable = dev->isUNQSID ? 0 : 1;
    if (!copy_text(&pdev->owner, dev->owner, OWNER_LEN)) return -1;
    pdev->controllerType = uint8_t(getControllerTypeInt(dev->lunType));
    if (dev->lunId1 && !copy_text(&pdev->storageId, dev->lunId1, STORAGE_ID_LEN)) return -1;
    if (dev->lunId2) {
        // The second identifier has two homes: lunType 2 makes it the serial number, and other
        // types store it as controller data.
        char **to = dev->lunType == CONTROLLER_WITH_SERIAL ? &pdev->serialNumber : &pdev->controllerData;
        if ((*to = strdup(dev->lunId2)) == nullptr) return -1;
    }
    if (dev->category == SCSI_CATEGORY_VIRTUALIZED) {
        if (!copy_text(&pdev->logicalVolume, dev->logicalVolume, LOGICAL_VOLUME_LEN)) return -1;
        if (DynamicDiskSegmentList *list = clone_master_DDS_list(devs, devCount, dev->master)) {
            pdev->segmentCount = list->count;
            pdev->segments = list->segments;
            // Only the list header is freed. The segment array now belongs to pdev and is released
            // along with it.
            free(list);  // the segments are the device's now
        }
        // Follows the segment assignment because it receives nothing but pdev and has to find the
        // segments there.
        if (!xmlu_take_config_volume(pdev)) {
            no_memory(__func__, "cannot allocate memory\n");
            return -2;
        }
    } else if (dev->category == SCSI_CATEGORY_STRIPE_MEMBER) {
        if (!copy_text(&pdev->logicalVolume, dev->logicalVolume, LOGICAL_VOLUME_LEN)) return -1;
        // master is an index into the scan and may lie outside it. Without a valid master that has
        // a segment table, the device simply gets no stripe set.
        if (devs && dev->master >= 0 && dev->master < devCount && devs[dev->master] &&
            devs[dev->master]->ddsList)
            pdev->stripeSet = XMLReadStripeSet(devs[dev->master]->ddsList, devs[dev->master]->ddsSize);
    }
    pdev->adapter = dev->adapter, pdev->channel = dev->channel, pdev->id = dev->id, pdev->lun = dev->lun;
    // Changes the stored category only. The tests above read dev->category, so such a device keeps
    // its label parts and still ends up unassigned.
    if (dev->category == SCSI_CATEGORY_VIRTUALIZED && strcmp(dev->owner, "*") == 0)
        pdev->category = SCSI_CATEGORY_UNASSIGNED;
    pdev->firstSector = int(dev->dataStart);
    // Sectors count from 0, so a disk of 20000 sectors ends at 19999.
    pdev->lastSector = int(dev->sectors) - 1;
    pdev->sectorSize = int(dev->sectorSize);
    if ((pdev->inquiry = strdup(dev->inquiry)) == nullptr || (pdev->deviceName = strdup(dev->devName)) == nullptr) {
        fprintf(stderr, "null: in file: %s at line: %d\n", __FILE_NAME__, __LINE__);
        return -1;
    }
    return 0;
}

int _tsl_set_phy_res(Tessel *tessel, int devCount, SCSI_DEV **devs, int adapterCount, SCSIAdapter *adapters) {
    if (tessel == nullptr) return -1;
    return set_phy_res(__func__, tessel, devCount, devs, adapterCount, adapters,
                       adapterCount > ADAPTER_ROOM ? adapterCount : ADAPTER_ROOM);
}

// Reads the host's adapter table for the caller and frees it afterwards, which is possible because
// the stored adapters hold copies of its texts.
int tsl_set_phy_res(Tessel *tessel, int devCount, SCSI_DEV **devs) {
    int adapterCount = 0;
    SCSIAdapter *adapters = read_adapter(&adapterCount);
    int r = _tsl_set_phy_res(tessel, devCount, devs, adapterCount, adapters);
    free(adapters);
    return r;
}

int tsl_set_phy_res_ex(Tessel *tessel, SCSIAdapterList *adapterList, SCSIDeviceList *scanList) {
    if (tessel == nullptr || adapterList == nullptr || scanList == nullptr) {
        XMLU_TRACE(0, "Bad input\n");
        return -1;
    }
    return set_phy_res(__func__, tessel, scanList->count, scanList->devs, adapterList->count, adapterList->adapters,
                       adapterList->count + 1);
}

// Returns how many adapters and devices were added, 0 for none, or a negative code. The entry at
// adapterIndex must describe the adapter of devs[0], because the lookup uses the device's number
// while the record is made from the entry.
int tsl_set_block_device(Tessel *tessel, int devCount, SCSI_DEV **devs, int adapterIndex, int adapterCount,
                         SCSIAdapter *adapters, const char *dynPath) {
    // The table's count bounds the index: an entry outside it is never read.
    if (tessel == nullptr || devs == nullptr || adapters == nullptr || devCount < 1 || devs[0] == nullptr ||
        adapterIndex < 0 || adapterIndex >= adapterCount)
        return -1;
    PhysicalResource &res = tessel->physicalResource;
    const SCSIAdapter &entry = adapters[adapterIndex];
    const int number = devs[0]->adapter;
    int added = 0;
    const int at = get_phy_adapter_index(&res, number);
    if (at < 0) {
        PhysicalAdapter *pa = make_adapter(__func__, entry, adapterIndex);
        void **grown = pa ? reallocPtrArray(reinterpret_cast<void **>(res.adapters), res.adapterCount,
                                            res.adapterCount == 0 ? ADAPTER_ROOM : ADAPTER_STEP)
                          : nullptr;
        if (grown == nullptr) {
            if (pa) emptyPhysicalAdapter(pa);
            free(pa);
            no_memory(__func__, "cannot malloc\n");
            return -3;
        }
        res.adapters = reinterpret_cast<PhysicalAdapter **>(grown);
        res.adapters[res.adapterCount++] = pa;
        ++added;
    } else {
        PhysicalAdapter *pa = res.adapters[at];
        // All three copies are made before any old text is freed, so the record never ends up with
        // a mix. A refresh does not count as an addition.
        char *module = strdup(entry.moduleName), *wwpn = strdup(entry.wwpn), *info = strdup(entry.info);
        if (module && wwpn && info) {
            free(pa->module), free(pa->wwpn), free(pa->info);
            pa->module = module, pa->wwpn = wwpn, pa->info = info;
        } else {
            free(module), free(wwpn), free(info);  // the old texts stay
        }
    }
    const PhysicalDev *last = nullptr;
    for (int k = 0; k < devCount; ++k) {
        if (!usable(devCount, devs, k)) continue;
        const SCSI_DEV *d = devs[k];
        bool present = false;
        // Compares with the devices' own addresses, not with their alias lists; a path known only
        // as an alias goes on to the alias check.
        for (int j = 0; j < res.devSection.devCount && !present; ++j) present = same_address(res.devSection.devices[j], d);
        if (present) {
            XMLU_TRACE(3, "This device is already in xml %d:%d:%d:%d\n", d->adapter, d->channel, d->id, d->lun);
            continue;
        }
        int answer = 0;
        // The entry's alias setting applies only to devices on that adapter; a device on another
        // one is checked regardless.
        const bool checkAlias = d->adapter != entry.number || static_cast<signed char>(entry.checkAlias) != 0;
        if ((!d->isUNQSID || d->category == SCSI_CATEGORY_VIRTUALIZED) && checkAlias &&
            (answer = check_scsi_alias(d, &res, devCount, devs)) > 0) {
            // A joined path sets last but does not raise added, so a call that only joins paths
            // returns 0 before the dynamic configuration is touched.
            if (answer - 1 < res.devSection.devCount) last = res.devSection.devices[answer - 1];
            continue;
        }
        if (int r = append_device(__func__, res.devSection, devCount, devs, k, 1, const_cast<SCSIAdapter *>(&entry)); r != 0)
            return r;
        // Points at the device and not at its array slot, so it stays valid when a later append
        // moves the array.
        last = res.devSection.devices[res.devSection.devCount - 1];
        ++added;
    }
    if (added == 0) return 0;
    mark_online(dynPath, number, last);
    set_nongrouped_aliases_all(tessel);
    physical_dev_sort(&res);
    return added;
}

// Returns 1 if the entry can be used and 0 if not. The capacity comes from the first other path
// with the same identity that was read properly.
int process_failed_get_capacity_device(int devCount, SCSI_DEV **devs, int index) {
    if (devs == nullptr || index < 0 || index >= devCount || devs[index] == nullptr) {
        XMLU_TRACE(0, "device index %d is out of range or scsi buffer is null, scsi count %d\n", index, devCount);
        return 0;
    }
    SCSI_DEV *d = devs[index];
    // Nothing has to be copied for a device that this check turns down, so it is accepted as it
    // is.
    if (!isReadableCapacityDevice(d)) return 1;
    XMLU_TRACE(1, "Enter copy_from_main_path, target %d:%d:%d:%d, qsid %s, inquiry %s\n", d->adapter, d->channel,
              d->id, d->lun, d->qsid, d->inquiry);
    if (d->qsid[0] == '\0' || (d->qsid[QSID_MARK_AT] == QSID_MARK && d->qsid[QSID_MARK_AT + 1] == QSID_MARK)) {
        XMLU_TRACE(1, "Exit, target %d:%d:%d:%d, invalid qsid %s\n", d->adapter, d->channel, d->id, d->lun, d->qsid);
        return 0;
    }
    for (int k = 0; k < devCount; ++k) {
        const SCSI_DEV *m = devs[k];
        if (k == index || m == nullptr) continue;
        XMLU_TRACE(5, "  Checking %d:%d:%d:%d, qsid %s, inquiry %s, supported %d, got capacity %d.\n", m->adapter,
                  m->channel, m->id, m->lun, m->qsid, m->inquiry, m->supported, m->gotCapacity);
        // Requires gotCapacity of the source, so two paths that both failed cannot fill each
        // other.
        if (!m->supported || !m->gotCapacity || strcmp(m->qsid, d->qsid) != 0) continue;
        XMLU_TRACE(1, "  Found main path %d:%d:%d:%d for %d:%d:%d:%d, copying missing info.\n", m->adapter, m->channel,
                  m->id, m->lun, d->adapter, d->channel, d->id, d->lun);
        d->sectors = m->sectors, d->sectorSize = m->sectorSize, d->dataStart = m->dataStart;
        // The category and master index come along, so the conversion treats this path like its
        // main path and reads the same segment table.
        d->lastSector = m->lastSector, d->master = m->master, d->category = m->category;
        d->scanMark = m->scanMark, d->status = m->status;
        // Empty texts of the main path are not copied, which leaves the path's own values in
        // place.
        if (m->guid[0]) snprintf(d->guid, sizeof d->guid, "%.*s", GUID_LEN, m->guid);
        if (m->owner[0]) snprintf(d->owner, sizeof d->owner, "%s", m->owner);
        if (m->logicalVolume[0]) snprintf(d->logicalVolume, sizeof d->logicalVolume, "%.*s", LOGICAL_VOLUME_LEN, m->logicalVolume);
        return 1;
    }
    XMLU_TRACE(1, "Could not find main path for target %d:%d:%d:%d, qsid %s\n", d->adapter, d->channel, d->id, d->lun,
              d->qsid);
    return 0;
}

int set_pd_connection_type(PhysicalDev *pdev, int adapterCount, SCSIAdapter *adapters, SCSI_DEV *dev) {
    if (pdev == nullptr || adapters == nullptr || dev == nullptr) return -1;
    for (int k = 0; k < adapterCount; ++k) {
        if (adapters[k].number != pdev->adapter) continue;
        int type = adapters[k].connectionType;
        if (type == CONNECTION_BY_PRODUCT)
            if (int byProduct = PDCONNGetConnectionInt2(dev->product); byProduct != 0) type = byProduct;
        pdev->connectionType = uint8_t(type);
        return 0;
    }
    return -1;
}

// The caller frees the result. Null means that memory ran out or that the identity did not come
// back as exactly 16 bytes.
char *gen_qsid_guid(int adapter, int channel, int id, int lun) {
    char *text = static_cast<char *>(calloc(1, GUID_LEN + 1));
    if (text == nullptr) {
        xmlu_event('E', EV_NO_MEMORY, "cannot malloc");
        return nullptr;
    }
    uint8_t q[QSID_BYTES];
    if (getqsid(adapter, channel, id, lun, q) != QSID_BYTES) {
        free(text);
        return nullptr;
    }
    // The bytes are written in the order received, split 4-2-2-2-6: 00 to 0f become
    // 00010203-0405-0607-0809-0a0b0c0d0e0f.
    snprintf(text, GUID_LEN + 1, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", q[0], q[1],
             q[2], q[3], q[4], q[5], q[6], q[7], q[8], q[9], q[10], q[11], q[12], q[13], q[14], q[15]);
    return text;
}
