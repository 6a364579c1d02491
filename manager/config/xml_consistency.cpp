// Consistency of the stored physical devices after a scan: two entries for one address, or one GUID
// with two device types, would make the server use the wrong disk. Entries go only through
// remove_pdev_safe, which keeps every disk a virtual device uses.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "qlnxml_lookup.h"
#include "qxutil.h"
#include "scsi_records.h"
#include "xml_util.h"
#include "xml_util_internal.h"

namespace {

// Event number reported once for each duplicate that check_for_duplicate_adapters counts.
constexpr unsigned long EV_DUPLICATE_ADAPTER = 10242;
constexpr int ALL_ADAPTERS = -1;

// Holds what a pass needs to judge a stored device against the scan. The pointers are borrowed, so
// the scan's list must outlive the Judge.
struct Judge {
    int count;
    SCSI_DEV *const *devs;
    const int *range;  // null: every device
    // A null entry is never in range. The passes rely on this to step over the slots that earlier
    // removals left empty, so ask this before online or any field access.
    bool in(const PhysicalDev *p) const {
        return p && (range == nullptr || is_device_in_scan_range(p->adapter, p->channel, p->id, p->lun, range));
    }
    // Any status other than PATH_ONLINE counts as offline, including a device whose address is
    // still scanned but whose record no longer fits.
    bool online(const PhysicalDev *p) const { return get_scsi_status(p, count, devs, 0) == PATH_ONLINE; }
};

bool same_address(const PhysicalDev *a, const PhysicalDev *b) {
    return a->adapter == b->adapter && a->channel == b->channel && a->id == b->id && a->lun == b->lun;
}

// The question is asked by GUID and not by address, so entries that share a GUID are all in use or
// all free.
bool in_use(Tessel *tessel, const PhysicalDev *p) { return checkAnyVirtualDevUsingThisPDevEx(tessel, p->guid) == 1; }

// Closes the gaps left by remove_pdev_safe. It changes indexes and may replace the array, so it
// must run after the loops over the section, and pointer and count have to be updated together.
void compact(PhysicalDevSection &s) {
    int n = 0;
    s.devices = reinterpret_cast<PhysicalDev **>(compactPtrArray(reinterpret_cast<void **>(s.devices), s.devCount, &n));
    s.devCount = n;
}

PhysicalDevSection &devices(Tessel *tessel) { return tessel->physicalResource.devSection; }

}  // namespace

// Releases one entry and leaves a null in its slot, so the indexes of a caller's running loop stay
// valid; the caller compacts later. The result is 1 for a removal and 0 for a bad argument, an
// empty slot or a disk in use.
int remove_pdev_safe(Tessel *tessel, int index, int checkInUse) {
    if (tessel == nullptr) {
        XMLU_TRACE(0, "remove_pdev_safe: ERROR - Tessel is NULL\n");
        return 0;
    }
    PhysicalDevSection &s = devices(tessel);
    if (index < 0 || index >= s.devCount) {
        XMLU_TRACE(0, "remove_pdev_safe: ERROR - out of range, devCount %d, remove at %d\n", s.devCount, index);
        return 0;
    }
    PhysicalDev *p = s.devices[index];
    if (p == nullptr) {
        XMLU_TRACE(0, "remove_pdev_safe: ERROR - pdev located %d is NULL\n", index);
        return 0;
    }
    // With checkInUse 0 the entry goes even if a virtual device uses it.
    if (checkInUse && in_use(tessel, p)) return 0;
    // Traced before the release, since the text is read from the record.
    XMLU_TRACE(5, "Remove PDev: %s from old xml file - acsl:%d,%d,%d,%d \n", p->guid ? p->guid : "", p->adapter,
              p->channel, p->id, p->lun);
    emptyPhysicalDev(p);
    free(p);
    s.devices[index] = nullptr;
    return 1;
}

// Looks at ordered pairs in the whole section, with j as the candidate for removal, so each twin
// gets its turn whichever comes first. Of two unused offline twins the first survives: the pair 0
// and 1 empties slot 1, and when i reaches 1 there is nothing left to compare.
int remove_bad_pdev(Tessel *tessel, int count, SCSI_DEV **devs) {
    XMLU_TRACE(99, "enter remove_bad_pdev \n");
    int removed = 0;
    const Judge judge{count, devs, nullptr};
    PhysicalDevSection *s = tessel ? &devices(tessel) : nullptr;
    for (int i = 0; s && i < s->devCount; ++i) {
        for (int j = 0; j < s->devCount; ++j) {
            PhysicalDev *p = s->devices[i], *q = s->devices[j];
            // Slots emptied earlier in this run are still in the array, so both sides need the
            // null test.
            if (j == i || p == nullptr || q == nullptr || !same_address(p, q)) continue;
            XMLU_TRACE(2, "remove_bad_pdev, found matching device %d for device %d\n", j, i);
            const bool qOffline = !judge.online(q);
            if (qOffline) XMLU_TRACE(2, "remove_bad_pdev, device %d is offline\n", j);
            // An offline candidate always goes. An online one goes only when it is direct and its
            // twin is virtualized and online too; two online virtualized twins both stay.
            if (!qOffline && !(p->category == SCSI_CATEGORY_VIRTUALIZED && q->category == SCSI_CATEGORY_DIRECT &&
                               judge.online(p)))
                continue;
            XMLU_TRACE(2, "remove_bad_pdev, unused device %d, will be removed\n", j);
            remove_pdev_safe(tessel, j, 1);
            ++removed;  // a refusal for use counts too
        }
    }
    // Since refusals are counted, this may also run when no slot was emptied.
    if (removed > 0) {
        XMLU_TRACE(2, "remove_bad_pdev, %d device(s) need to be removed\n", removed);
        compact(*s);
    }
    XMLU_TRACE(99, "exit remove_bad_pdev \n");
    return removed;
}

// Compares online devices within the range that share a GUID. Once one pair disagrees on the type,
// none of the online entries with that GUID can be relied on, so the first inner loop removes
// those of another type, the second the remaining ones, and the device itself goes last. Devices
// in use are refused by remove_pdev_safe but still counted.
int pdevs_type_conflict_check(Tessel *tessel, const SCSIDeviceList *list) {
    if (tessel == nullptr || list == nullptr) return 0;
    const Judge judge{list->count, list->devs, list->range};
    PhysicalDevSection &s = devices(tessel);
    int removed = 0;
    for (int i = 0; i < s.devCount; ++i) {
        PhysicalDev *p = s.devices[i];
        if (!judge.in(p)) continue;
        // Without a type or GUID there is nothing to compare, and the string calls below would
        // read a null pointer, so the entry is traced and skipped.
        if (p->deviceType == nullptr) {
            XMLU_TRACE(0, "ERROR - [%d:%d:%d:%d] TYPE is NULL", p->adapter, p->channel, p->id, p->lun);
            continue;
        }
        if (p->guid == nullptr) {
            XMLU_TRACE(0, "ERROR - [%d:%d:%d:%d] GUID is NULL", p->adapter, p->channel, p->id, p->lun);
            continue;
        }
        if (!judge.online(p)) continue;
        bool conflict = false;
        for (int j = 0; j < s.devCount; ++j) {
            PhysicalDev *q = s.devices[j];
            // Types are compared without regard to case, GUIDs exactly.
            if (j == i || !judge.in(q) || q->deviceType == nullptr || q->guid == nullptr ||
                strcmp(q->guid, p->guid) != 0 || strcasecmp(q->deviceType, p->deviceType) == 0 || !judge.online(q))
                continue;
            XMLU_TRACE(0,
                      "MGT_ERROR {11747} ERROR - [%d:%d:%d:%d vs. %d:%d:%d:%d] matching guid=\"%s\" but different "
                      "type, \"%s\" vs. \"%s\". Removing both physical devices from xml!",
                      q->adapter, q->channel, q->id, q->lun, p->adapter, p->channel, p->id, p->lun, p->guid,
                      q->deviceType, p->deviceType);
            remove_pdev_safe(tessel, j, 1);
            ++removed;
            conflict = true;
        }
        if (!conflict) continue;
        // Takes the entries the first loop passed over because their type equals that of p, and
        // also those with no type at all. Offline entries remain.
        for (int j = 0; j < s.devCount; ++j) {
            PhysicalDev *q = s.devices[j];
            if (j == i || !judge.in(q) || q->guid == nullptr || strcmp(q->guid, p->guid) != 0 || !judge.online(q))
                continue;
            XMLU_TRACE(0,
                      "MGT_ERROR {11747} ERROR - Removing [%d:%d:%d:%d] from xml because its alias [%d:%d:%d:%d] is "
                      "being removed for type conflict with another device with the same GUID!",
                      q->adapter, q->channel, q->id, q->lun, p->adapter, p->channel, p->id, p->lun);
            remove_pdev_safe(tessel, j, 1);
            ++removed;
        }
        // p has to go last, because both loops compare against its GUID.
        remove_pdev_safe(tessel, i, 1);
        ++removed;
    }
    if (removed > 0) compact(s);
    return removed;
}

// Resembles remove_bad_pdev, but keeps to the scanned range, accepts a stripe member as well as a
// virtualized device as the twin that wins, and asks about use beforehand, so a disk in use is not
// counted.
int pdevs_acsl_conflict_check_delete(Tessel *tessel, const SCSIDeviceList *list) {
    if (tessel == nullptr || list == nullptr) return 0;
    const Judge judge{list->count, list->devs, list->range};
    PhysicalDevSection &s = devices(tessel);
    int removed = 0;
    for (int i = 0; i < s.devCount; ++i) {
        PhysicalDev *p = s.devices[i];
        if (!judge.in(p)) continue;
        // Asked once per outer step: the inner loop skips j == i, so p cannot be released while it
        // runs.
        const bool pOnline = judge.online(p);
        for (int j = 0; j < s.devCount; ++j) {
            PhysicalDev *q = s.devices[j];
            if (j == i || !judge.in(q) || !same_address(p, q) || in_use(tessel, q)) continue;
            // An offline entry goes whatever the state of its twin. If both are offline and
            // unused, the first is kept, since the second is gone before its own turn comes.
            if (!judge.online(q)) {
                XMLU_TRACE(0,
                          "MGT_ERROR {11747} ERROR - XML has 2 PhysicalDevs with the same ACSL %d:%d:%d:%d, "
                          "guid=\"%s\" is offline and not in use by any logical resource, removing it from the xml!",
                          p->adapter, p->channel, p->id, p->lun, q->guid ? q->guid : "");
            } else if (pOnline &&
                       (p->category == SCSI_CATEGORY_VIRTUALIZED || p->category == SCSI_CATEGORY_STRIPE_MEMBER) &&
                       q->category == SCSI_CATEGORY_DIRECT) {
                XMLU_TRACE(0,
                          "MGT_ERROR {11747} ERROR - XML has 2 PhysicalDevs with the same ACSL %d:%d:%d:%d and BOTH "
                          "are online. GUID=\"%s\" is virtualized. GUID=\"%s\" is direct and not in use by any "
                          "logical resources, removing it from the xml!",
                          p->adapter, p->channel, p->id, p->lun, p->guid ? p->guid : "", q->guid ? q->guid : "");
            } else {
                continue;
            }
            remove_pdev_safe(tessel, j, 1);
            ++removed;
        }
    }
    if (removed > 0) compact(s);
    return removed;
}

// Deals with offline twins by moving them aside rather than removing them. Nothing is released, so
// no compacting is needed, and the result counts moves only.
int pdevs_acsl_conflict_check_channel100(Tessel *tessel, const SCSIDeviceList *list) {
    if (tessel == nullptr || list == nullptr) return 0;
    const Judge judge{list->count, list->devs, list->range};
    PhysicalDevSection &s = devices(tessel);
    int moved = 0;
    for (int i = 0; i < s.devCount; ++i) {
        PhysicalDev *p = s.devices[i];
        if (!judge.in(p) || !judge.online(p)) continue;
        for (int j = 0; j < s.devCount; ++j) {
            PhysicalDev *q = s.devices[j];
            // An entry already on the moved channel is left alone, so a later run does not count
            // it again.
            if (j == i || !judge.in(q) || q->channel == MOVED_CHANNEL || !same_address(p, q)) continue;
            if (!judge.online(q)) {
                XMLU_TRACE(0,
                          "MGT_ERROR {11747} ERROR - XML has 2 PhysicalDevs with the same ACSL %d:%d:%d:%d, "
                          "guid=\"%s\" is online, guid=\"%s\" is offline, setting offline pdev's channel to 100!",
                          p->adapter, p->channel, p->id, p->lun, p->guid ? p->guid : "", q->guid ? q->guid : "");
                // For example 1:0:0:0 becomes 1:100:0:0, and the online twin is then alone at its
                // address.
                q->channel = MOVED_CHANNEL;
                ++moved;
            } else {
                // Neither entry is changed or counted. Each of the two takes a turn as p, so a
                // pair is traced twice.
                XMLU_TRACE(0,
                          "MGT_ERROR {11747} ERROR - XML has 2 PhysicalDevs with the same ACSL %d:%d:%d:%d, "
                          "guid=\"%s\" and guid=\"%s\" are BOTH online! Data integrity may be compromised!",
                          p->adapter, p->channel, p->id, p->lun, p->guid ? p->guid : "", q->guid ? q->guid : "");
            }
        }
    }
    return moved;
}

// The order matters. The deleting pass must come before the move to channel 100, so that unused
// offline twins are removed and the move is left with those in use. The result adds up what the
// four passes report.
int pdevs_consistency_check(Tessel *tessel, SCSIDeviceList *list) {
    if (tessel == nullptr || list == nullptr) return 0;
    int n = pdevs_isNew_consistency_check(tessel);
    n += pdevs_type_conflict_check(tessel, list);
    n += pdevs_acsl_conflict_check_delete(tessel, list);
    n += pdevs_acsl_conflict_check_channel100(tessel, list);
    return n;
}

// Counts repeats of an adapter number; -1 means that the check could not be made.
int check_for_duplicate_adapters(Tessel *tessel) {
    if (tessel == nullptr) return -1;
    XMLAdapterIterator *it = XMLGetPhysicalAdapterIterator(tessel, ALL_ADAPTERS);
    // If adapters exist, a missing iterator is a failure and must not be taken for a clean result
    // of 0.
    if (it == nullptr) return tessel->physicalResource.adapterCount == 0 ? 0 : -1;  // "no block" is also "none"
    int found = 0;
    for (int i = 0; i < it->count; ++i) {
        const PhysicalAdapter *a = it->entries[i];
        if (a == nullptr) continue;
        for (int j = i + 1; j < it->count; ++j) {
            if (it->entries[j] == nullptr || it->entries[j]->number != a->number) continue;
            ++found;
            XMLU_TRACE(0, "!!!!!! Duplicate Adapter %d found at index %d !!!!!\n", a->number, j);
            // Enough for a 32-bit int: -2147483648 takes 11 characters and the terminator.
            char number[16];
            snprintf(number, sizeof number, "%d", a->number);
            xmlu_event('E', EV_DUPLICATE_ADAPTER, "Duplicate Adapter number found", number);
            // Stopping at the next match counts each repeat once. With one number at indexes 0, 2
            // and 3 the pairs are 0 with 2 and 2 with 3, so two are found and not three.
            break;
        }
    }
    // This releases the iterator; the adapters it lists are left alone.
    free(it);
    return found;
}
