// Attributes and offline devices carried from the old stored records into the section a scan rebuilt.
#include <cstdlib>
#include <cstring>
#include <utility>

#include "qlnxml.h"
#include "qxutil.h"
#include "scsi_records.h"
#include "xml_rescan.h"
#include "xml_util.h"
#include "xml_util_internal.h"

namespace {

// A world wide port name has 64 bits, which is 16 hexadecimal digits. valid_wwpn checks this
// length and not the digits.
constexpr size_t WWPN_LEN = 16;
constexpr int INFO_ITEM_ROOM = 32;

bool valid_wwpn(const char *w) { return w && strlen(w) == WWPN_LEN; }

// Null equals nothing here, not even another null. A caller that wants two absent texts to count
// as equal must test for that itself, as the owner comparison further down does.
bool same_text(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// Hands over ownership instead of copying. A null source leaves the target as it is; otherwise the
// target's old object is emptied and freed first, and the source is nulled so that the object has
// a single owner.
template <class T>
void move_ptr(T **to, T **from, void (*empty)(T *)) {
    if (*from == nullptr) return;
    if (*to) {
        empty(*to);
        free(*to);
    }
    *to = *from;
    *from = nullptr;
}

bool at(const PhysicalDev *p, int a, int c, int i, int l) {
    return p->adapter == a && p->channel == c && p->id == i && p->lun == l;
}

// The new device holding the old one's address: through an alias when it has aliases, else its own.
const PhysicalDev *holder(const XMLPDevIterator *it, const PhysicalDev *old, bool *byAlias) {
    // byAlias is written on a hit alone, so the caller sets it to false beforehand.
    for (int k = 0; it && k < it->count; ++k) {
        const PhysicalDev *n = it->entries[k];
        if (n == nullptr) continue;
        if (n->aliasCount > 0 ? xmlu_has_alias_at(n, old->adapter, old->channel, old->id, old->lun)
                              : at(n, old->adapter, old->channel, old->id, old->lun)) {
            *byAlias = n->aliasCount > 0;
            return n;
        }
    }
    return nullptr;
}

// On success the list owns pa. On false it still belongs to the caller, and the adapter count is
// unchanged.
bool append_adapter(PhysicalResource &res, PhysicalAdapter *pa) {
    void **grown = reallocPtrArray(reinterpret_cast<void **>(res.adapters), res.adapterCount, XMLU_ADAPTER_STEP);
    if (grown == nullptr) return false;
    res.adapters = reinterpret_cast<PhysicalAdapter **>(grown);
    res.adapters[res.adapterCount++] = pa;
    return true;
}

// A full copy of the old adapter appended to the new list: false when it cannot be made (event 10203).
bool carry_adapter(Tessel *n, PhysicalAdapter *old) {
    auto *pa = static_cast<PhysicalAdapter *>(calloc(1, sizeof(PhysicalAdapter)));
    // The steps stop at the first failure. copy_adapter duplicates the texts but takes the
    // persistent binding and the two WWPN lists away from old, which stays in its own list without
    // them.
    if (pa && copy_adapter(pa, old, 1) && append_adapter(n->physicalResource, pa)) return true;
    // pa is null here when the first allocation failed. Otherwise it may be partly filled, so its
    // contents are emptied before the block is freed.
    if (pa) {
        emptyPhysicalAdapter(pa);
        free(pa);
    }
    XMLU_TRACE_AS("process_offline_phy_res", 0, "cannot allocate memory\n");
    xmlu_event('E', EV_NO_MEMORY, "cannot malloc");
    return false;
}

// Moves old device k into the new list, with its adapter when the new side lacks it: 1, 0 the device
// list could not grow (it stays old), -2 the adapter could not be made.
int move_device(Tessel *n, Tessel *o, int k) {
    PhysicalDev *p = o->physicalResource.devSection.devices[k];
    // The adapter goes first, so that the device does not arrive ahead of it. If the old side has
    // no such adapter either, the device moves without one.
    if (XMLGetPhysicalAdapter(n, p->adapter) == nullptr) {
        if (PhysicalAdapter *old = XMLGetPhysicalAdapter(o, p->adapter); old && !carry_adapter(n, old)) return -2;
    }
    PhysicalDevSection &s = n->physicalResource.devSection;
    void **grown = reallocPtrArray(reinterpret_cast<void **>(s.devices), s.devCount, XMLU_LIST_STEP);
    if (grown == nullptr) return 0;
    s.devices = reinterpret_cast<PhysicalDev **>(grown);
    s.devices[s.devCount++] = p;
    // The new list owns the device now. Clearing the slot instead of closing the gap keeps the
    // index of the caller's loop valid.
    o->physicalResource.devSection.devices[k] = nullptr;
    return 1;
}

bool is_ramdisk(const PhysicalDev *p) { return p->inquiry && strstr(p->inquiry, RAMDISK_MARKER); }

}  // namespace

// Shared with the other reconciliation units: replaces *to by a copy of from (null clears it); false
// (old text kept) when the copy cannot be made.
bool xmlu_dup_or_clear(char **to, const char *from) {
    char *copy = nullptr;
    if (from && (copy = strdup(from)) == nullptr) return false;
    // The old text is freed after the copy has been made, so from may even be the text that *to
    // holds.
    free(*to);
    *to = copy;
    return true;
}

// Without full, module, number, status and info remain those of the target, so a scanned adapter
// keeps its own identity and gains the stored settings. full is for an adapter built from nothing.
int copy_adapter(PhysicalAdapter *to, PhysicalAdapter *from, int full) {
    if (to == nullptr || from == nullptr) return 0;
    to->mode = from->mode;
    xmlu_dup_or_clear(&to->wwpn, from->wwpn);
    xmlu_dup_or_clear(&to->standbyWwpn, from->standbyWwpn);
    xmlu_dup_or_clear(&to->passWwpn, from->passWwpn);
    to->bindingFlag = from->bindingFlag;
    // These three are moved, so the source adapter no longer has them afterwards. If the source
    // has none, the target keeps its own.
    move_ptr(&to->persistentBinding, &from->persistentBinding, emptyPersistentBinding);
    move_ptr(&to->AliasWWPNList, &from->AliasWWPNList, emptyAliasWWPNList);
    move_ptr(&to->StandbyAliasWWPNList, &from->StandbyAliasWWPNList, emptyStandbyAliasWWPNList);
    if (full) {
        xmlu_dup_or_clear(&to->module, from->module);
        to->number = from->number;
        to->status = from->status;
        xmlu_dup_or_clear(&to->info, from->info);
    }
    return 1;
}

// Gives scanned adapters the stored settings of their old counterpart. The port name is tried
// first, because it still matches when the adapter number has changed; number and info are the
// second choice. Returns 1, or -1 when there is no iterator or it holds a null adapter.
int update_adapters_attribute(Tessel *newTessel, Tessel *oldTessel) {
    XMLAdapterIterator *it = XMLGetPhysicalAdapterIterator(newTessel, -1);
    if (it == nullptr) return -1;
    XMLAdapterIterator *old = oldTessel ? XMLGetPhysicalAdapterIterator(oldTessel, -1) : nullptr;
    for (int k = 0; k < it->count; ++k) {
        PhysicalAdapter *n = it->entries[k];
        if (n == nullptr) {
            free(it);
            free(old);
            return -1;
        }
        if (old == nullptr) continue;
        PhysicalAdapter *match = nullptr;
        bool ended = false;
        for (int m = 0; m < old->count && !match; ++m) {
            PhysicalAdapter *o = old->entries[m];
            if (o == nullptr) {
                ended = true;
                break;
            }
            if (valid_wwpn(o->wwpn) && valid_wwpn(n->wwpn) && strcmp(o->wwpn, n->wwpn) == 0) match = o;
        }
        // A null entry among the old adapters ends the search for this adapter, and the match by
        // number is not tried either.
        if (ended) continue;
        if (match == nullptr) {
            PhysicalAdapter *o = XMLGetPhysicalAdapter(oldTessel, n->number);
            // An equal number is not enough, since numbers can pass to another adapter. The info
            // texts must also be equal and not empty.
            if (o && o->info && n->info && o->info[0] && same_text(o->info, n->info)) match = o;
        }
        if (match) copy_adapter(n, match, 0);
    }
    free(it);
    free(old);
    return 1;
}

// Returns 1 on success, 0 for a null device, an unknown mode or most failed copies, and -1 when
// the owner cannot be copied. QSID reliance and the device key are carried before the mode is
// looked at, so an unknown mode still changes them.
int assign_attribute_pdev(Tessel *snapshot, PhysicalDev *newDev, PhysicalDev *oldDev, int mode) {
    if (newDev == nullptr || oldDev == nullptr) return 0;
    XMLU_TRACE(99, "Update PDev attributes from xml. guid: %s, acsl:%d,%d,%d,%d\n", oldDev->guid ? oldDev->guid : "null",
               oldDev->adapter, oldDev->channel, oldDev->id, oldDev->lun);
    newDev->qsidRelianceEnabled = oldDev->qsidRelianceEnabled;
    XMLU_TRACE(99, "Update key");
    xmlu_dup_or_clear(&newDev->deviceKey, oldDev->deviceKey);
    switch (mode) {
    case ASSIGN_GUID:
        XMLU_TRACE(99, "Update GUID only");
        return xmlu_dup_or_clear(&newDev->guid, oldDev->guid) ? 1 : 0;
    case ASSIGN_NAME:
        XMLU_TRACE(99, "Update name only");
        return xmlu_dup_or_clear(&newDev->name, oldDev->name) ? 1 : 0;
    case ASSIGN_FULL:
        break;
    default:
        return 0;
    }
    XMLU_TRACE(99, "Full update, attributes updated depend on PDev's category.\n");
    if (!xmlu_dup_or_clear(&newDev->name, oldDev->name)) return 0;
    // A device that the scan left unassigned takes back its stored category, unless that was
    // virtualized or unassigned. A category that the scan did find is not overwritten.
    if (oldDev->category != SCSI_CATEGORY_VIRTUALIZED && oldDev->category != SCSI_CATEGORY_UNASSIGNED &&
        newDev->category == SCSI_CATEGORY_UNASSIGNED) {
        newDev->category = oldDev->category;
        // Two absent owners count as the same and need no copy.
        const bool same = (oldDev->owner == nullptr && newDev->owner == nullptr) || same_text(oldDev->owner, newDev->owner);
        if (!same && !xmlu_dup_or_clear(&newDev->owner, oldDev->owner)) return -1;
    }
    newDev->isNew = oldDev->isNew;
    // Unlike name and guid, an absent old text does not clear the new one.
    if (oldDev->carriedText && !xmlu_dup_or_clear(&newDev->carriedText, oldDev->carriedText)) return 0;
    newDev->carriedWord2 = oldDev->carriedWord2;
    // An old device that is not virtualized and has QSID reliance off gets its stored list back
    // without a merge. In the other cases the lists are merged first, and if that fails both
    // devices keep the list they have.
    bool exchange = oldDev->category != SCSI_CATEGORY_VIRTUALIZED && oldDev->qsidRelianceEnabled == 0;
    if (!exchange) exchange = transfer_scsi_alias_list(snapshot, newDev, oldDev) > 0;
    if (exchange) {
        // Count and array must change hands together. The new device then owns the stored or
        // merged list, and the old one whatever the new device had left.
        std::swap(newDev->aliasCount, oldDev->aliasCount);
        std::swap(newDev->aliases, oldDev->aliases);
    }
    // Stored items replace the new ones completely. If the old device has none, those of the new
    // device stay.
    if (oldDev->infoItemCount > 0) {
        for (int k = 0; k < newDev->infoItemCount; ++k) {
            if (newDev->infoItems[k]) emptyInfoItem(newDev->infoItems[k]);
            free(newDev->infoItems[k]);
        }
        freePtrArray(reinterpret_cast<void **>(newDev->infoItems));
        // Set to zero before the allocation, so that a failure leaves an empty list instead of a
        // count without items.
        newDev->infoItemCount = 0;
        // The room is the larger of the two numbers: 5 items get 32 slots, 40 items get 40.
        const int room = oldDev->infoItemCount > INFO_ITEM_ROOM ? oldDev->infoItemCount : INFO_ITEM_ROOM;
        newDev->infoItems = reinterpret_cast<InfoItem **>(allocPtrArray(room));
        if (newDev->infoItems == nullptr) return 0;
        for (int k = 0; k < oldDev->infoItemCount; ++k) {
            InfoItem *from = oldDev->infoItems[k];
            auto *item = static_cast<InfoItem *>(calloc(1, sizeof(InfoItem)));
            if (item == nullptr) {
                // What moved stays moved; the rest stays with the old device.
                int left = 0;
                // Closes the gaps left by the items already moved, so the old device has a valid
                // list of those that remain.
                compactPtrArray(reinterpret_cast<void **>(oldDev->infoItems), oldDev->infoItemCount, &left);
                oldDev->infoItemCount = left;
                return 0;
            }
            if (from) {
                // Name and value change owner without being copied, so only the block that held
                // them is freed. A null source slot produces an empty item.
                item->name = from->name, item->value = from->value;
                free(from);
            }
            oldDev->infoItems[k] = nullptr;
            newDev->infoItems[newDev->infoItemCount++] = item;
        }
        oldDev->infoItemCount = 0;
    }
    return 1;
}

// Carries old devices that the scan still reports, and RAM disks, into the new list when no new
// device holds their address. Returns the number moved, or -2 when an adapter could not be made.
// Moved devices leave null slots in the old list, which is not compacted here.
int process_offline_phy_res(Tessel *newTessel, Tessel *oldTessel, int devCount, SCSI_DEV **devs) {
    XMLU_TRACE(99, "Enter process_offline_phy_res");
    if (newTessel == nullptr || oldTessel == nullptr || devCount <= 0 || devs == nullptr) return 0;
    // No iterator is an empty rebuilt list: everything the scan still reports is carried.
    XMLPDevIterator *it = XMLGetPhysicalDevIterator(newTessel, -1);
    PhysicalDevSection &old = oldTessel->physicalResource.devSection;
    int moved = 0;
    for (int k = 0; k < old.devCount; ++k) {
        const PhysicalDev *p = old.devices[k];
        if (p == nullptr) continue;
        // A device that the scan does not report is really gone and stays behind in the old
        // records. RAM disks are exempt from this test.
        if (locate_SCSI_DEV_by_ACSL(devCount, devs, p->adapter, p->channel, p->id, p->lun) < 0 && !is_ramdisk(p))
            continue;
        XMLU_TRACE(3, "Found a device that may be offline, %d:%d:%d:%d", p->adapter, p->channel, p->id, p->lun);
        bool byAlias = false;
        if (holder(it, p, &byAlias)) {
            XMLU_TRACE(3, "The device,  %d:%d:%d:%d, is online,", p->adapter, p->channel, p->id, p->lun);
            continue;
        }
        const int r = move_device(newTessel, oldTessel, k);
        if (r < 0) {
            free(it);
            return r;
        }
        // Adds 1 for a move and 0 when the list could not grow; in the latter case the device
        // stays old and the loop goes on.
        moved += r;
    }
    free(it);
    return moved;
}

// The variant for a scan limited to a range. Besides reported devices and RAM disks it keeps
// whatever lies outside the range, since the scan did not look there. What lies inside the range
// and was not reported is left behind.
int process_offline_phy_res_ex(Tessel *newTessel, Tessel *oldTessel, SCSIDeviceList *list) {
    XMLU_TRACE(99, "Enter process_offline_phy_res");
    if (newTessel == nullptr || oldTessel == nullptr || list == nullptr) return 0;
    PhysicalResource &oldRes = oldTessel->physicalResource;
    // Adapters outside the range are carried even if no device follows them. This happens before
    // any device moves, so a -2 from here leaves the old device list whole.
    for (int k = 0; k < oldRes.adapterCount; ++k) {
        PhysicalAdapter *a = oldRes.adapters[k];
        if (a == nullptr || is_adapter_in_scan_range(a->number, list->range)) continue;
        if (XMLGetPhysicalAdapter(newTessel, a->number) == nullptr && !carry_adapter(newTessel, a)) return -2;
    }
    XMLPDevIterator *it = XMLGetPhysicalDevIterator(newTessel, -1);  // null: an empty rebuilt list
    PhysicalDevSection &old = oldRes.devSection;
    int moved = 0;
    for (int k = 0; k < old.devCount; ++k) {
        const PhysicalDev *p = old.devices[k];
        if (p == nullptr) continue;
        if (locate_SCSI_DEV_by_ACSL(list->count, list->devs, p->adapter, p->channel, p->id, p->lun) >= 0 ||
            is_ramdisk(p)) {
            XMLU_TRACE(3, "%d:%d:%d:%d is in proc/scsi/scsi, keep in xml", p->adapter, p->channel, p->id, p->lun);
        } else if (!is_device_in_scan_range(p->adapter, p->channel, p->id, p->lun, list->range)) {
            XMLU_TRACE(3, "%d:%d:%d:%d is not in the scan range, keep in xml", p->adapter, p->channel, p->id, p->lun);
        } else {
            continue;
        }
        bool byAlias = false;
        // Being listed as another device's alias counts as present. Moving the device as well
        // would store the same path twice.
        if (const PhysicalDev *n = holder(it, p, &byAlias)) {
            if (byAlias)
                XMLU_TRACE(3, "%d:%d:%d:%d is in %d:%d:%d:%d's alias list", p->adapter, p->channel, p->id, p->lun,
                           n->adapter, n->channel, n->id, n->lun);
            else
                XMLU_TRACE(3, "The device,  %d:%d:%d:%d, is online,", p->adapter, p->channel, p->id, p->lun);
            continue;
        }
        const int r = move_device(newTessel, oldTessel, k);
        if (r < 0) {
            free(it);
            return r;
        }
        moved += r;
    }
    // Closes the null slots left by move_device once the loop no longer needs the indexes. Without
    // a move there are no new gaps, and the list is left alone.
    if (moved > 0) {
        int left = 0;
        compactPtrArray(reinterpret_cast<void **>(old.devices), old.devCount, &left);
        old.devCount = left;
    }
    free(it);
    return moved;
}
