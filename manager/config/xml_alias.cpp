// Alias discovery and reconciliation: which scanned paths belong to which stored multipath device,
// the main path first, group numbers of ungrouped paths, and the removal of paths a scan lost.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "qxutil.h"
#include "scsi_adapter.h"
#include "scsi_records.h"
#include "xml_util.h"
#include "xml_util_internal.h"

namespace {

// Event numbers that this unit hands to xmlu_event. 10240 goes with a path that is reported but
// kept, the other three with a path that reconcile takes away.
constexpr unsigned long EV_MISSING_ALIAS = 10240;
constexpr unsigned long EV_REMOVE_MISSING = 10249;
constexpr unsigned long EV_REMOVE_CATEGORY = 10250;
constexpr unsigned long EV_REMOVE_GUID = 10251;
// Group numbers count up from 0, so -1 serves two ends: it marks an alias without a group, and it
// is the start value for a search for the highest group, where the next number is then 0.
constexpr int NO_GROUP = -1;
constexpr int ALL_CATEGORIES = 0x3f;
// The compared part of an inquiry text runs from character 16 through character 39, that is 24
// characters.
constexpr int MODEL_AT = 16;
constexpr int MODEL_LEN = 24;

// Devices in these two categories are matched by their guid, the others by QSID. The choice of
// identity in check_scsi_alias and reconcile hangs on this test.
bool virtualized(int category) {
    return category == SCSI_CATEGORY_VIRTUALIZED || category == SCSI_CATEGORY_STRIPE_MEMBER;
}

// A null text counts as an empty one, so null against "" is no difference, while null against "A1"
// is.
bool texts_differ(const char *a, const char *b) { return strcmp(a ? a : "", b ? b : "") != 0; }

// A null alias matches no address. Lists may hold null slots between a removal and the next
// compaction, and the loops that search them rely on this.
bool alias_at(const DeviceAlias *a, int adapter, int channel, int id, int lun) {
    return a && a->host == adapter && a->channel == channel && a->id == id && a->lun == lun;
}

bool same_place(const DeviceAlias *a, const DeviceAlias *b) { return b && alias_at(a, b->host, b->channel, b->id, b->lun); }

void no_memory(const char *trace) {
    XMLU_TRACE(0, "%s", trace);
    xmlu_event('E', EV_NO_MEMORY, "cannot malloc");
}

// Called with the current count before an alias is stored. It may replace the array, so a pointer
// into p->aliases taken earlier must not be used afterwards. The count stays as it is; the caller
// raises it when the slot is filled.
bool grow_aliases(PhysicalDev *p) {
    void **grown = reallocPtrArray(reinterpret_cast<void **>(p->aliases), p->aliasCount, XMLU_LIST_STEP);
    if (grown == nullptr) {
        no_memory("cannot allocate memory\n");
        return false;
    }
    p->aliases = reinterpret_cast<DeviceAlias **>(grown);
    return true;
}

// The caller owns the result until it is put into a list. calloc leaves the fields not set here at
// zero, and the group starts at NO_GROUP so that set_nongrouped_aliases can tell that a number is
// still due.
DeviceAlias *new_alias(int a, int c, int i, int l, int passive) {
    auto *alias = static_cast<DeviceAlias *>(calloc(1, sizeof(DeviceAlias)));
    if (alias == nullptr) {
        no_memory("cannot malloc\n");
        return nullptr;
    }
    alias->host = a, alias->channel = c, alias->id = i, alias->lun = l;
    alias->group_num = NO_GROUP;
    alias->passive = passive;
    return alias;
}

// Closes the null slots left by remove_device_alias_safe and by the transfer of aliases. Indexes
// into the list change here, so it belongs after a loop over the aliases, not inside it.
void compact_aliases(PhysicalDev *p) {
    compactPtrArray(reinterpret_cast<void **>(p->aliases), p->aliasCount, &p->aliasCount);
}

// buf must have room for XMLU_ACSL_ROOM characters. The same buffer is returned, so the text lasts
// until the caller's next use of it.
char *acsl_text(const DeviceAlias *a, char *buf) {
    snprintf(buf, XMLU_ACSL_ROOM, "%d:%d:%d:%d", a->host, a->channel, a->id, a->lun);
    return buf;
}

// Both texts need at least 40 characters (16 + 24). A null or shorter text gives false, even when
// the two are identical, because the compared part would not be complete.
bool same_model(const char *a, const char *b) {
    if (a == nullptr || b == nullptr || strlen(a) < size_t(MODEL_AT + MODEL_LEN) ||
        strlen(b) < size_t(MODEL_AT + MODEL_LEN))
        return false;
    return strncmp(a + MODEL_AT, b + MODEL_AT, MODEL_LEN) == 0;
}

}  // namespace

// Returns the index of the alias at the scanned device's address, or -1. Index 0 is a hit, so
// callers must test for a negative value and not for zero.
int exist_scsi_alias(const SCSI_DEV *dev, const PhysicalDev *pdev) {
    for (int k = 0; dev && pdev && k < pdev->aliasCount; ++k)
        if (alias_at(pdev->aliases[k], dev->adapter, dev->channel, dev->id, dev->lun)) return k;
    return -1;
}

// The relation is not symmetric. A scanned device that is still unassigned fits a stored direct or
// service-enabled one, but a stored unassigned device does not accept a scanned direct one.
int isCompatibleCategory(const SCSI_DEV *dev, const PhysicalDev *pdev) {
    if (dev == nullptr || pdev == nullptr) return 0;
    if (dev->category == pdev->category) return 1;
    return dev->category == SCSI_CATEGORY_UNASSIGNED &&
                   (pdev->category == SCSI_CATEGORY_DIRECT || pdev->category == SCSI_CATEGORY_SERVICE_ENABLED)
               ? 1
               : 0;
}

// Gives 1 for the same device, 0 for a proven difference and -1 when the two cannot be compared,
// because one is not virtualized or the stored guid is absent. Callers that reject on 0 must not
// treat -1 the same way.
int isSameVirtualDevice(const SCSI_DEV *d, const PhysicalDev *p) {
    if (d == nullptr || p == nullptr) return -1;
    const int a = d->adapter, c = d->channel, i = d->id, l = d->lun;
    const int pa = p->adapter, pc = p->channel, pi = p->id, pl = p->lun;
    if (!virtualized(d->category) || !virtualized(p->category)) {
        XMLU_TRACE(3, "[%d:%d:%d:%d - %d:%d:%d:%d] category not virtual, scsi_dev=\"%d\" pdev=\"%d\"", a, c, i, l, pa,
                  pc, pi, pl, d->category, p->category);
        return -1;
    }
    // Without a stored guid there is nothing to judge, so the answer is "cannot compare" and not
    // "different". The strcmp that follows also needs a text on both sides.
    if (p->guid == nullptr) return -1;
    if (strcmp(d->guid, p->guid) != 0) {
        XMLU_TRACE(3, "[%d:%d:%d:%d - %d:%d:%d:%d] guid do not match, scsi_dev=\"%s\" pdev=\"%s\"", a, c, i, l, pa, pc,
                  pi, pl, d->guid, p->guid);
        return 0;
    }
    // The guid alone does not settle it: the end and the start of the data area must agree as
    // well. The scan calls the start dataStart, the stored record firstSector.
    if (long(d->lastSector) != long(p->lastSector)) {
        XMLU_TRACE(3, "[%d:%d:%d:%d - %d:%d:%d:%d] ending sector do not match, scsi_dev=\"%ld\" pdev=\"%ld\"", a, c, i,
                  l, pa, pc, pi, pl, long(d->lastSector), long(p->lastSector));
        return 0;
    }
    if (long(d->dataStart) != long(p->firstSector)) {
        XMLU_TRACE(3, "[%d:%d:%d:%d - %d:%d:%d:%d] starting sector do not match, scsi_dev=\"%ld\" pdev=\"%ld\"", a, c,
                  i, l, pa, pc, pi, pl, long(d->dataStart), long(p->firstSector));
        return 0;
    }
    if (!same_model(d->inquiry, p->inquiry)) {
        XMLU_TRACE(3, "[%d:%d:%d:%d - %d:%d:%d:%d] vendor/model do not match, scsi_dev=\"%s\" pdev=\"%s\"", a, c, i, l,
                  pa, pc, pi, pl, d->inquiry, p->inquiry ? p->inquiry : "");
        return 0;
    }
    return 1;
}

// Appends without looking for a duplicate; check_scsi_alias asks exist_scsi_alias first. Returns
// 1, or -1 when memory runs out, in which case the alias count is unchanged. A scanned device that
// is not active is stored as passive.
int add_scsi_alias(PhysicalDev *p, const SCSI_DEV *d) {
    if (p == nullptr || d == nullptr || !grow_aliases(p)) return -1;
    DeviceAlias *alias = new_alias(d->adapter, d->channel, d->id, d->lun, d->active ? 0 : 1);
    if (alias == nullptr) return -1;
    p->aliases[p->aliasCount++] = alias;
    XMLU_TRACE(5, "Device %d:%d:%d:%d has a new scsi_dev alias %d:%d:%d:%d\n", p->adapter, p->channel, p->id, p->lun,
              d->adapter, d->channel, d->id, d->lun);
    return 1;
}

// Makes sure that the list also names the device's own address. Returns 1 when it was added, 0
// when it was already present at some position, and -1 on failure. An address already present is
// not moved to the front.
int pdev_in_scsi_alias(PhysicalDev *p, int count, SCSI_DEV *const *devs) {
    if (p == nullptr) return -1;
    if (xmlu_has_alias_at(p, p->adapter, p->channel, p->id, p->lun)) return 0;
    if (!grow_aliases(p)) return -1;
    int k = locate_SCSI_DEV_by_ACSL(count, devs, p->adapter, p->channel, p->id, p->lun);
    // A device that the scan does not report gives k = -1 and is stored as not passive; devs is
    // read only after a hit.
    DeviceAlias *alias = new_alias(p->adapter, p->channel, p->id, p->lun, k >= 0 && !devs[k]->active ? 1 : 0);
    if (alias == nullptr) return -1;
    // The regions overlap, hence memmove. grow_aliases has made room for one more pointer: with
    // one alias B in the list, B goes to slot 1 and the own address A takes slot 0, giving A, B.
    memmove(p->aliases + 1, p->aliases, sizeof(DeviceAlias *) * size_t(p->aliasCount));
    p->aliases[0] = alias;
    ++p->aliasCount;
    return 1;
}

// Looks for the first stored device that the scanned one is another path of, and records the path
// there. Returns that device's index plus one, 0 for no match and -1 when memory runs out. A
// matched path that is already listed gives the same positive result without a change.
int check_scsi_alias(const SCSI_DEV *d, PhysicalResource *res, int count, SCSI_DEV *const *devs) {
    if (d == nullptr || res == nullptr) return 0;
    const int a = d->adapter, c = d->channel, i = d->id, l = d->lun;
    XMLU_TRACE(99, "[Enter] Check device acsl:%d,%d,%d,%d for scsi alias.\n", a, c, i, l);
    if (!d->supported) {
        XMLU_TRACE(1, "[Exit] Device acsl:%d,%d,%d,%d is not supported\n", a, c, i, l);
        return 0;
    }
    char dText[XMLU_ACSL_ROOM], pText[XMLU_ACSL_ROOM];
    format_acsl_str_scsidev(d, dText);
    PhysicalDevSection &section = res->devSection;
    for (int k = 0; k < section.devCount; ++k) {
        PhysicalDev *p = section.devices[k];
        if (p == nullptr) {
            XMLU_TRACE(0, "Skip scsi alias check on PhysicalDev because it is NULL.");
            continue;
        }
        // Both flags must be set before a stored device is compared. This holds for virtualized
        // devices too, although their match rests on the guid.
        if (!p->qsidRelianceEnabled || !p->qsidUsable) {
            XMLU_TRACE(3, "Skip scsi alias check on PhysicalDev %d:%d:%d:%d because it QSID is unreliable.", p->adapter,
                      p->channel, p->id, p->lun);
            continue;
        }
        // A device is not an alias of its own record. The search goes on, since another record may
        // still describe the same storage.
        if (p->adapter == a && p->channel == c && p->id == i && p->lun == l) continue;
        format_acsl_str_pdev(p, pText);
        // An empty scanned QSID or one flagged isUNQSID proves nothing, so it cannot make two
        // devices equal. The result also decides whether a mismatch further down is worth a
        // message.
        const bool sameQsid = !d->isUNQSID && d->qsid[0] != '\0' && p->qsid && strcmp(d->qsid, p->qsid) == 0;
        if (!isCompatibleCategory(d, p)) {
            if (sameQsid)
                XMLU_TRACE(0, "Both %s and %s have the same QSID: %s, but different category: %d and %d", dText, pText,
                          d->qsid, d->category, p->category);
            continue;
        }
        const int type = getControllerTypeInt(d->lunType);
        if (type != p->controllerType) {
            if (sameQsid)
                XMLU_TRACE(0, "Both %s and %s have the same QSID: %s, but different controller type: %d and %d", dText,
                          pText, d->qsid, type, p->controllerType);
            continue;
        }
        bool identity = sameQsid;
        // For virtualized devices the guid replaces the QSID as proof. Equal QSIDs with different
        // guids are reported and rejected; equal guids with different QSIDs are accepted.
        if (virtualized(d->category)) {
            identity = p->guid && strcmp(d->guid, p->guid) == 0;
            if (sameQsid && !identity)
                XMLU_TRACE(0, "Both virtualized devices %s and %s have the same QSID: %s, but different GUID: %s and %s",
                          dText, pText, d->qsid, d->guid, p->guid ? p->guid : "");
        }
        if (!identity) continue;
        // Sectors and model are checked for SCSI_CATEGORY_VIRTUALIZED alone. A stripe member
        // passes with its guid, category and controller type.
        if (d->category == SCSI_CATEGORY_VIRTUALIZED && isSameVirtualDevice(d, p) == 0) continue;
        if (exist_scsi_alias(d, p) < 0) {
            if (add_scsi_alias(p, d) < 0) {
                XMLU_TRACE(0, "add scsi failed\n");
                return -1;
            }
            // The own address goes in after the new path and in front of it. A device without
            // aliases at address A that gains path B therefore ends with the list A, B.
            if (pdev_in_scsi_alias(p, count, devs) < 0) return -1;
        }
        XMLU_TRACE(99, "[Exit] Alias check for device acsl:%d,%d,%d,%d.\n", a, c, i, l);
        // One is added so that a match at index 0 returns 1 and stays distinct from 0, which means
        // no match.
        return k + 1;
    }
    XMLU_TRACE(99, "[Exit] Alias check for device acsl:%d,%d,%d,%d.\n", a, c, i, l);
    return 0;
}

// For stored devices with the given vendor text, brings the first path whose scanned device has
// reported a capacity to slot 0. The address fields of the device do not follow here;
// set_scsiAddress_to_main_alias copies them from slot 0.
int set_main_path_scsi_alias(Tessel *tessel, int count, SCSI_DEV *const *devs) {
    XMLU_TRACE(1, "Enter set_main_path_scsi_alias");
    // A null device table is accepted as long as count says that it is empty.
    if (tessel == nullptr || (count > 0 && devs == nullptr)) return -1;
    PhysicalDevSection &section = tessel->physicalResource.devSection;
    for (int k = 0; k < section.devCount; ++k) {
        PhysicalDev *p = section.devices[k];
        // A null device ends the pass with -1. Devices before it keep the order they have just
        // been given.
        if (p == nullptr) return -1;
        if (!xmlu_vendor_is(p->inquiry, "VTX     ")) continue;
        XMLU_TRACE(3, "Device %d:%d:%d:%d with nondetectable alias found", p->adapter, p->channel, p->id, p->lun);
        for (int m = 0; m < p->aliasCount; ++m) {
            DeviceAlias *a = p->aliases[m];
            if (a == nullptr) return -1;
            XMLU_TRACE(1, "Enter isMainPath, checking %d:%d:%d:%d, scsi dev count %d\n", a->host, a->channel, a->id,
                      a->lun, count);
            int s = locate_SCSI_DEV_by_ACSL(count, devs, a->host, a->channel, a->id, a->lun);
            if (s < 0) continue;
            const SCSI_DEV *d = devs[s];
            XMLU_TRACE(3, "  Found scsi dev %d:%d:%d:%d, qsid %s, inquiry %s, supported %d, got capacity %d.\n",
                      d->adapter, d->channel, d->id, d->lun, d->qsid, d->inquiry, d->supported, d->gotCapacity);
            if (!d->gotCapacity) continue;
            XMLU_TRACE(3, "Mainpath alias found at index %d", m);
            // Shifts the paths before the chosen one down by a slot, so their relative order is
            // kept: A, B, C with C chosen becomes C, A, B. With m = 0 nothing moves.
            for (int j = m; j > 0; --j) {
                XMLU_TRACE(10, "Shiftdown %d", j);
                p->aliases[j] = p->aliases[j - 1];
            }
            p->aliases[0] = a;
            // The list has just been reordered and the first path with a capacity wins, so the
            // walk must stop here.
            break;
        }
    }
    return 0;
}

// Needs two passes, because the highest number in use must be known before any is given out.
// Groups 0, -1, 2, -1 have the highest number 2, and the ungrouped paths become 3 and 4. Returns
// how many numbers were given.
int set_nongrouped_aliases(PhysicalDev *p) {
    if (p == nullptr) return 0;
    int highest = NO_GROUP;
    for (int k = 0; k < p->aliasCount; ++k)
        if (p->aliases[k] && p->aliases[k]->group_num > highest) highest = p->aliases[k]->group_num;
    int given = 0;
    for (int k = 0; k < p->aliasCount; ++k)
        if (p->aliases[k] && p->aliases[k]->group_num < 0) {
            p->aliases[k]->group_num = ++highest;
            ++given;
        }
    return given;
}

int set_nongrouped_aliases_all(Tessel *tessel) {
    if (tessel == nullptr) return -1;
    PhysicalDevSection &section = tessel->physicalResource.devSection;
    // A null device is harmless here: the callee returns 0 for it.
    for (int k = 0; k < section.devCount; ++k) set_nongrouped_aliases(section.devices[k]);
    return 0;
}

// Slot 0 is the main path, and the device's own address is a copy of it. Call this after slot 0
// has changed. With an empty list or a null first slot the address stays as it was.
void set_scsiAddress_to_main_alias(PhysicalDev *p) {
    if (p == nullptr || p->aliasCount < 1 || p->aliases[0] == nullptr) return;
    const DeviceAlias *a = p->aliases[0];
    p->adapter = a->host, p->channel = a->channel, p->id = a->id, p->lun = a->lun;
}

void update_all_scsiAddress(Tessel *tessel) {
    XMLPDevIterator *it = XMLGetPhysicalDevIterator(tessel, ALL_CATEGORIES);
    for (int k = 0; it && k < it->count; ++k) set_scsiAddress_to_main_alias(it->entries[k]);
    // Releases the iterator and not the devices it points to, which still belong to the tessel. A
    // null iterator is fine for free.
    free(it);
}

namespace {
// Stricter than same_place: a path at the same address with another group or passive state counts
// as different.
bool same_alias(const DeviceAlias *a, const DeviceAlias *b) {
    return same_place(a, b) && a->group_num == b->group_num && a->passive == b->passive;
}

// The first device with the guid wins, and letter case is ignored. guid itself must not be null; a
// null section finds nothing.
PhysicalDev *by_guid(const PhysicalDevSection *section, const char *guid) {
    for (int k = 0; section && k < section->devCount; ++k) {
        PhysicalDev *p = section->devices[k];
        if (p && p->guid && strcasecmp(p->guid, guid) == 0) return p;
    }
    return nullptr;
}
}  // namespace

// Gives the aliases of a device the order they have in the reference section, where the two are
// paired by guid. Returns the number of devices changed, or -1 when a list has too few filled
// slots; devices handled before that stay changed.
int resolve_alias_order_all(const PhysicalDevSection *reference, PhysicalDevSection *section) {
    if (reference == nullptr || section == nullptr) return 0;
    int changedDevices = 0;
    for (int k = 0; k < section->devCount; ++k) {
        PhysicalDev *p = section->devices[k];
        if (p == nullptr || p->guid == nullptr) continue;
        const PhysicalDev *r = by_guid(reference, p->guid);
        // The lists must have equal length, and below two paths there is no order to restore.
        if (r == nullptr || r->aliasCount != p->aliasCount || p->aliasCount < 2) continue;
        bool known = true;
        // All paths must be found in the reference, with group and passive state, before anything
        // is written. One unknown path leaves the whole device untouched, so a real change found
        // by the scan is not overwritten.
        for (int m = 0; m < p->aliasCount && known; ++m) {
            if (p->aliases[m] == nullptr) continue;
            bool found = false;
            for (int n = 0; n < r->aliasCount && !found; ++n) found = same_alias(p->aliases[m], r->aliases[n]);
            known = found;
        }
        if (!known) continue;
        bool changed = false;
        int slot = 0;
        // Walks the reference and the filled slots side by side. For B, A against the reference A,
        // B, slot 0 becomes A and slot 1 becomes B, and the device counts once.
        for (int n = 0; n < r->aliasCount; ++n) {
            const DeviceAlias *src = r->aliases[n];
            if (src == nullptr) continue;
            while (slot < p->aliasCount && p->aliases[slot] == nullptr) ++slot;
            if (slot >= p->aliasCount) return -1;
            if (!same_alias(p->aliases[slot], src)) {
                *p->aliases[slot] = *src;
                changed = true;
            }
            ++slot;
        }
        // Runs even when the order was already right, so that the device's address agrees with
        // slot 0 in both cases.
        set_scsiAddress_to_main_alias(p);
        if (changed) ++changedDevices;
    }
    return changedDevices;
}

// Merges into the old device's list the paths that only the new one has. assign_attribute_pdev
// then swaps the two lists, so the merged one ends up on the new device. Returns 1, or -1 for a
// null argument or lack of memory.
int transfer_scsi_alias_list(Tessel *tessel, PhysicalDev *newDev, PhysicalDev *oldDev) {
    if (tessel == nullptr || newDev == nullptr || oldDev == nullptr) return -1;
    // Marks where the stored paths end and the added ones begin. The search, the report of absent
    // paths and the shift of group numbers all depend on this border.
    const int initial = oldDev->aliasCount;
    int highest = NO_GROUP;
    for (int k = 0; k < initial; ++k)
        if (oldDev->aliases[k] && oldDev->aliases[k]->group_num > highest) highest = oldDev->aliases[k]->group_num;
    for (int k = 0; k < newDev->aliasCount; ++k) {
        DeviceAlias *a = newDev->aliases[k];
        if (a == nullptr) continue;
        if (newDev->category != SCSI_CATEGORY_VIRTUALIZED) {
            // Outside the virtualized category, a path whose address belongs to a device with an
            // unreliable QSID is not taken over and remains in the new device's list.
            const PhysicalDev *q = XMLGetPhysicalDevByACSL(tessel, a->host, a->channel, a->id, a->lun);
            if (q && !q->qsidRelianceEnabled) {
                XMLU_TRACE(3, "Skip alias %d:%d:%d:%d, it Pdev's qsidRelianceEnabled is false.\n", a->host, a->channel,
                          a->id, a->lun);
                continue;
            }
        }
        bool known = false;
        for (int m = 0; m < initial && !known; ++m) known = same_place(a, oldDev->aliases[m]);
        if (known) continue;
        if (!grow_aliases(oldDev)) return -1;
        oldDev->aliases[oldDev->aliasCount++] = a;
        // Ownership has moved to the old device, so the slot is cleared; otherwise two lists would
        // hold the same alias. Paths known to both sides keep their slot, which the next loop
        // needs.
        newDev->aliases[k] = nullptr;
    }
    // Stored paths that the new list does not name are reported but kept. Taking them away is left
    // to reconcile.
    for (int m = 0; m < initial; ++m) {
        const DeviceAlias *o = oldDev->aliases[m];
        if (o == nullptr) continue;
        bool held = false;
        for (int k = 0; k < newDev->aliasCount && !held; ++k) held = same_place(o, newDev->aliases[k]);
        if (held) continue;
        // Eight numbers of at most 11 characters and 50 characters of fixed text make 138, which
        // fits in 160 with the terminator.
        char text[160];
        snprintf(text, sizeof text, "%d,%d,%d,%d of Physical Device %d,%d,%d,%d may no longer be valid.", o->host,
                 o->channel, o->id, o->lun, oldDev->adapter, oldDev->channel, oldDev->id, oldDev->lun);
        XMLU_TRACE(0, "SCSI alias %s\n", text);
        xmlu_event('I', EV_MISSING_ALIAS, "Missing SCSI Alias", text);
    }
    // Added paths keep apart from the initial groups; a path in no group stays in none.
    const int raise = highest + 1 > 0 ? highest + 1 : 0;
    // With stored groups 0 and 1 the raise is 2, so an added path of group 0 becomes group 2. If
    // the list was empty at the start there is nothing to keep apart, and the numbers stay.
    if (initial > 0)
        for (int k = initial; k < oldDev->aliasCount; ++k)
            if (oldDev->aliases[k] && oldDev->aliases[k]->group_num >= 0) oldDev->aliases[k]->group_num += raise;
    // Comes last because the loops above use the new list by index, null slots included.
    compact_aliases(newDev);
    return 1;
}

// Frees the alias but leaves a null in its slot and the count unchanged. Callers can thus remove
// while they walk the list, and must call compact_aliases afterwards. A bad index or an already
// empty slot is traced and ignored.
void remove_device_alias_safe(int index, PhysicalDev *p) {
    if (p == nullptr) {
        XMLU_TRACE(0, "remove_device_alias: ERROR - scsi_alias is NULL\n");
        return;
    }
    if (index < 0 || index >= p->aliasCount) {
        XMLU_TRACE(0, "remove_device_alias: ERROR - out of range, devCount %d, remove at %d\n", p->aliasCount, index);
        return;
    }
    DeviceAlias *a = p->aliases[index];
    if (a == nullptr) {
        XMLU_TRACE(2, "remove_device_alias: - DeviceAlias located %d is NULL\n", index);
        return;
    }
    XMLU_TRACE(1, "remove scsi alias: a:%d, c:%d, s:%d, l:%d located %d \n", a->host, a->channel, a->id, a->lun, index);
    // First the contents, then the block itself; the other order would read freed memory.
    emptyDeviceAlias(a);
    free(a);
    p->aliases[index] = nullptr;
}

// Removes the link in the opposite direction. When a device gives up an alias, the stored device
// that has this alias as its own address may still list the first device as a path, and that entry
// has to go too.
void locate_and_remove_device_alias(const PhysicalDev *pdev, const DeviceAlias *alias, PhysicalResource *res) {
    if (pdev == nullptr || alias == nullptr || res == nullptr) return;
    XMLU_TRACE(2, "locate_and_remove_device_alias, A: %d, C: %d, S: %d, L: %d\n", alias->host, alias->channel,
              alias->id, alias->lun);
    PhysicalDevSection &section = res->devSection;
    for (int k = 0; k < section.devCount; ++k) {
        PhysicalDev *q = section.devices[k];
        if (q == nullptr) break;
        // The device itself is emptied by its caller; its list is being walked there.
        if (q == pdev || q->aliasCount == 0) continue;
        if (q->adapter != alias->host || q->channel != alias->channel || q->id != alias->id || q->lun != alias->lun)
            continue;
        for (int m = 0; m < q->aliasCount; ++m) {
            const DeviceAlias *a = q->aliases[m];
            if (a && a->channel == pdev->channel && a->id == pdev->id && a->lun == pdev->lun) {
                remove_device_alias_safe(m, q);
                break;
            }
        }
        compact_aliases(q);
        // A single remaining path is no alternative to anything, so the list is dropped
        // altogether.
        if (q->aliasCount == 1) emptySCSIAliasing(q);
    }
}

namespace {

// Judges the aliases of the stored devices (those in range when one is given) against the scan.
void reconcile(PhysicalResource *res, int count, SCSI_DEV *const *devs, const int *range) {
    // Without a range all stored devices with aliases are judged. With one, a device or path
    // outside it is left alone, because a partial scan says nothing about it.
    XMLU_TRACE(99, "[Enter] reconcile device scsi alias\n");
    PhysicalDevSection &section = res->devSection;
    for (int k = 0; k < section.devCount; ++k) {
        PhysicalDev *p = section.devices[k];
        if (p == nullptr) break;
        if (p->aliasCount == 0) continue;
        if (range && !is_device_in_scan_range(p->adapter, p->channel, p->id, p->lun, range)) continue;
        // Two cases lose the whole list at once: a lone path, and a device outside the virtualized
        // categories whose guid does not pass isQSID, where the paths cannot be proven by their
        // QSID.
        if (p->aliasCount == 1 || (p->guid && !virtualized(p->category) && !isQSID(p))) {
            XMLU_TRACE(3, "Removed all aliases for device %d:%d:%d:%d, guid %s, category %d, alias count %d\n",
                      p->adapter, p->channel, p->id, p->lun, p->guid ? p->guid : "", p->category, p->aliasCount);
            // Must run before the list is emptied, since the aliases in it lead to the other
            // devices that point back here.
            for (int m = 0; m < p->aliasCount; ++m) locate_and_remove_device_alias(p, p->aliases[m], res);
            emptySCSIAliasing(p);
            continue;
        }
        char pText[XMLU_ACSL_ROOM], aText[XMLU_ACSL_ROOM];
        format_acsl_str_pdev(p, pText);
        for (int m = 0; m < p->aliasCount; ++m) {
            const DeviceAlias *a = p->aliases[m];
            if (a == nullptr) continue;
            if (range && !is_device_in_scan_range(a->host, a->channel, a->id, a->lun, range)) continue;
            acsl_text(a, aText);
            int s = locate_SCSI_DEV_by_ACSL(count, devs, a->host, a->channel, a->id, a->lun);
            // Within the scanned range, absence from the scan means that the path is gone. The
            // category and identity tests below need a scanned device and are skipped.
            if (s < 0) {
                xmlu_event('I', EV_REMOVE_MISSING, "Remove missing scsi alias", aText, pText);
                remove_device_alias_safe(m, p);
                continue;
            }
            const SCSI_DEV *d = devs[s];
            bool remove = false;
            // The tests form a chain, so a path is removed for one reason and reported once. The
            // category comes first because it decides which identity applies.
            if (!isCompatibleCategory(d, p)) {
                xmlu_event('I', EV_REMOVE_CATEGORY,
                           "Remove scsi alias %1 from %2 because their categories are different.", aText, pText);
                remove = true;
            } else if (virtualized(p->category)) {
                if (texts_differ(p->guid, d->guid)) {
                    XMLU_TRACE(0, "Remove scsi alias %s from %s because their GUIDs are different. %s vs. %s", aText,
                              pText, d->guid, p->guid ? p->guid : "");
                    xmlu_event('I', EV_REMOVE_GUID, "Remove scsi alias %1 from %2 because their GUIDs are different.",
                               aText, pText);
                    // Reached after the guid test has passed, so this removes for differing
                    // sectors or model. Only 0 removes; -1, which means not comparable, keeps the
                    // path.
                    remove = true;
                } else if (isSameVirtualDevice(d, p) == 0) {
                    XMLU_TRACE(0, "Remove scsi alias %s from %s because vendor/model or sectors not equal", aText, pText);
                    remove = true;
                }
            } else if (p->qsidRelianceEnabled && texts_differ(p->guid, d->qsid)) {
                // For a device that is not virtualized, the stored guid is compared with the
                // scanned QSID. Where QSID reliance is switched off the comparison is skipped and
                // the path stays.
                XMLU_TRACE(0, "Remove scsi alias %s from %s because their GUIDs are different. %s vs. %s", aText, pText,
                          d->qsid, p->guid ? p->guid : "");
                xmlu_event('I', EV_REMOVE_GUID, "Remove scsi alias %1 from %2 because their GUIDs are different.", aText,
                           pText);
                remove = true;
            }
            if (remove) remove_device_alias_safe(m, p);
        }
        // Waits until the walk is over, because the loop index must keep naming the same slot
        // during removals.
        compact_aliases(p);
        // One path left means no alias list. With two or more, slot 0 may now hold another path,
        // so the device's address is copied from it again; with none, that call changes nothing.
        if (p->aliasCount == 1)
            emptySCSIAliasing(p);
        else
            set_scsiAddress_to_main_alias(p);
    }
    XMLU_TRACE(99, "Exit reconcile_scsi_alias\n");
}

}  // namespace

// The null range makes the scan count as complete, so a path absent from devs is removed wherever
// it is.
void reconcile_scsi_alias(PhysicalResource *res, int count, SCSI_DEV *const *devs) {
    if (res) reconcile(res, count, devs, nullptr);
}

void reconcile_scsi_alias_ex(PhysicalResource *res, const SCSIDeviceList *list) {
    if (res && list) reconcile(res, list->count, list->devs, list->range);
}

// The answer is 1 whenever the table cannot tell: no table, an adapter number at or above count,
// or no entry found. Otherwise the entry's own setting decides.
int is_pd_connection_check_alias(int adapter, int count, const SCSIAdapter *table) {
    if (count < 1 || table == nullptr || adapter >= count) return 1;
    int k = get_scsi_adapter_index(table, count, adapter);
    if (k < 0) return 1;
    // The setting is returned as a signed byte, so a stored 255 comes back as -1.
    return static_cast<signed char>(table[k].checkAlias);
}

// A comparator for arrays of alias pointers, hence the double indirection. Null slots are not
// allowed, so compact the list first. The order is numeric by host, channel, id and lun: 1:0:2:0
// comes before 1:0:10:0. Comparing instead of subtracting avoids overflow.
int cmp_aliases(const void *x, const void *y) {
    const DeviceAlias *a = *static_cast<DeviceAlias *const *>(x), *b = *static_cast<DeviceAlias *const *>(y);
    const int av[4] = {a->host, a->channel, a->id, a->lun}, bv[4] = {b->host, b->channel, b->id, b->lun};
    for (int k = 0; k < 4; ++k)
        if (av[k] != bv[k]) return av[k] < bv[k] ? -1 : 1;
    return 0;
}

// The group number ranks above the address, so paths of one group stand together. Paths with
// NO_GROUP come first, since -1 is below the numbers given out.
int cmp_aliases_for_sort(const void *x, const void *y) {
    const DeviceAlias *a = *static_cast<DeviceAlias *const *>(x), *b = *static_cast<DeviceAlias *const *>(y);
    if (a->group_num != b->group_num) return a->group_num < b->group_num ? -1 : 1;
    return cmp_aliases(x, y);
}

// Clears the isNew mark of devices that already have a category; an unassigned device keeps it.
// Returns how many marks were cleared.
int pdevs_isNew_consistency_check(Tessel *tessel) {
    if (tessel == nullptr) return 0;
    int cleared = 0;
    PhysicalDevSection &section = tessel->physicalResource.devSection;
    for (int k = 0; k < section.devCount; ++k) {
        PhysicalDev *p = section.devices[k];
        if (p == nullptr || !p->isNew || p->category == SCSI_CATEGORY_UNASSIGNED) continue;
        p->isNew = 0;
        XMLU_TRACE(3, "Changed pdev %d:%d:%d:%d, category=\"%s\", isNew to false", p->adapter, p->channel, p->id, p->lun,
                  categoryString(p->category));
        ++cleared;
    }
    return cleared;
}
