// The stored physical section brought up to date after a scan: a new section is built from the scan
// in a scratch configuration, each new device takes the stored attributes of its match, unmatched
// stored records go unless the scan still reports their address, and the sections are exchanged.
// Needs the discovery library (adapter table) and the core client (loop addresses).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "fc_adapter.h"
#include "qlnxml.h"
#include "qxutil.h"
#include "scsi_adapter.h"
#include "scsi_records.h"
#include "tally.h"
#include "xml_rescan.h"
#include "xml_util.h"
#include "xml_util_internal.h"

namespace {

constexpr size_t WWID_PREFIX = 24;
constexpr size_t WWID_EXTRA = 4;

bool same_address(const PhysicalDev *a, const PhysicalDev *b) {
    return a->adapter == b->adapter && a->channel == b->channel && a->id == b->id && a->lun == b->lun;
}

// A null string equals nothing, not even another null. Two records that both lack a qsid therefore
// do not match on it.
bool both_equal(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

// The strictest match: address, sector range and size, identifier, type and inquiry text must all
// agree. A missing string on either side fails the match, so incomplete records are never taken as
// identical.
bool exact_identity(const PhysicalDev *p, const PhysicalDev *s) {
    if (!same_address(p, s) || p->firstSector != s->firstSector || p->lastSector != s->lastSector ||
        p->sectorSize != s->sectorSize)
        return false;
    if (!p->WorldWideID || !s->WorldWideID || !p->deviceType || !s->deviceType || !p->inquiry || !s->inquiry)
        return false;
    return cmpwwid(p->WorldWideID, s->WorldWideID) == 0 && strcmp(p->deviceType, s->deviceType) == 0 &&
           strcmp(p->inquiry, s->inquiry) == 0;
}

bool matches(const PhysicalDev *p, const PhysicalDev *s, int mode) {
    switch (mode) {
    case LOCATE_EXACT:
        return exact_identity(p, s);
    case LOCATE_DEVICE:
        return smart_compare_pdev(p, s) == 0;
    case LOCATE_ADDRESS:
        return same_address(p, s);
    case LOCATE_ADDRESS_DEVICE:
        return same_address(p, s) && smart_compare_pdev(p, s) == 0;
    // The only mode that looks at the stored record's category. It ignores the address, so it
    // finds a virtualized device that has moved.
    case LOCATE_VIRTUALIZED:
        return s->category == SCSI_CATEGORY_VIRTUALIZED && smart_compare_pdev(p, s) == 0;
    }
    return false;
}

const char *text(const char *s) { return s ? s : "null"; }

// The differences between the full rescan and the range rescan.
struct Run {
    const char *fn = nullptr;
    const char *logFn = nullptr;
    // The caller's configuration, changed in place. It holds the old lists until exchange and the
    // scanned ones afterwards, so the meaning of section() changes at that point too.
    Tessel *stored = nullptr;
    // A copy taken before any change. It is still needed after the exchange, when alias_pass and
    // update_unified_list ask what a device used to be.
    Tessel *snapshot = nullptr;
    // Receives the lists built from the scan, then the old lists at the exchange. update frees it
    // together with the snapshot.
    Tessel *scratch = nullptr;
    int devCount = 0;
    SCSI_DEV **devs = nullptr;
    int adapterCount = 0;
    SCSIAdapter *adapters = nullptr;
    SCSIDeviceList *list = nullptr;  // the range rescan's record, null for a full one

    PhysicalDevSection &section() const { return stored->physicalResource.devSection; }
    bool in_range(const PhysicalDev *s) const {
        return list == nullptr || is_device_in_scan_range(s->adapter, s->channel, s->id, s->lun, list->range);
    }
    bool adapter_in_range(int number) const { return list == nullptr || is_adapter_in_scan_range(number, list->range); }
    // locate_pdev over the stored section, passing over records outside the range.
    int locate(const PhysicalDev *p, int mode, int start) const {
        // Each round restarts after a match that was out of range. With matches at 2 and 5 and
        // only 5 in range, the first round finds 2, the second returns 5. A negative answer means
        // no match is left.
        for (int k = start;; ++k) {
            k = locate_pdev(p, &section(), mode, k);
            if (k < 0 || in_range(section().devices[k])) return k;
        }
    }
    // Only a positive answer counts as success. Callers remove the stored record after success
    // alone, so attributes that could not be carried over are not dropped at this step.
    bool transfer(PhysicalDev *p, int k, int kind) const {
        return assign_attribute_pdev(snapshot, p, section().devices[k], kind) > 0;
    }
    // Empty slots are squeezed out only after both passes, in update. Loops over the stored
    // section must therefore allow for null entries.
    void remove(int k) const { remove_pdev_safe(stored, k, 0); }
};

// Every other path of a device that is not virtualized: repeated address-and-device matches, then one
// device match anywhere.
void match_not_virtualized(const Run &r, PhysicalDev *p, int from) {
    // k is not moved on by hand: the record found was just removed, so the search can resume from
    // its slot. The break on a failed transfer is essential, as the same record would otherwise be
    // found again without end.
    for (int k = from; (k = r.locate(p, LOCATE_ADDRESS_DEVICE, k)) >= 0;) {
        if (!r.transfer(p, k, ASSIGN_FULL)) break;
        r.remove(k);
    }
    // Catches a device that now answers at another address. At most one such record is consumed.
    if (int k = r.locate(p, LOCATE_DEVICE, 0); k >= 0 && r.transfer(p, k, ASSIGN_FULL)) r.remove(k);
}

// Pairs scanned device i with a stored record, first by address and then by identity. The cases
// run from most to least specific and nearly all return, so their order decides which one wins.
void match_labelled(const Run &r, PhysicalDevSection &scan, int i) {
    PhysicalDev *p = scan.devices[i];
    const int j = r.locate(p, LOCATE_ADDRESS, 0);
    // Nothing is stored at this address, so the device is either new or has moved. A match by
    // identity anywhere in range supplies its attributes; without one it stays as scanned.
    if (j < 0) {
        if (int k = r.locate(p, LOCATE_DEVICE, 0); k >= 0 && r.transfer(p, k, ASSIGN_FULL)) r.remove(k);
        return;
    }
    PhysicalDev *s = r.section().devices[j];
    // Here the stored record wins over the scanned one. All four conditions must hold, and a qsid
    // missing on either side sends the device on to the ordinary comparison below.
    if (s->category == SCSI_CATEGORY_SERVICE_ENABLED && p->category == SCSI_CATEGORY_VIRTUALIZED &&
        s->qsidRelianceEnabled && both_equal(s->qsid, p->qsid)) {
        if (!swap_pdev(&scan, &r.section(), i, j)) {
            XMLU_TRACE_AS(r.fn, 3, "Fail to overwrite virtualized device with xml SED settings %d:%d:%d:%d.", s->adapter,
                          s->channel, s->id, s->lun);
            return;
        }
        XMLU_TRACE_AS(r.fn, 3, "Successfully overwrote virtualized device with xml SED settings %d:%d:%d:%d.", s->adapter,
                      s->channel, s->id, s->lun);
        r.remove(j);
        return;
    }
    // Same address and same device: the plain case. A stored system device passes on its name
    // only, any other the full set.
    if (smart_compare_pdev(p, s) == 0) {
        int kind = ASSIGN_FULL;
        if (s->category == SCSI_CATEGORY_SYSTEM) {
            XMLU_TRACE_AS(r.fn, 5, "pdev %s is a system device.\n", text(s->guid));
            kind = ASSIGN_NAME;
        }
        if (r.transfer(p, j, kind)) r.remove(j);
        return;
    }
    if (p->category != SCSI_CATEGORY_VIRTUALIZED && s->category == SCSI_CATEGORY_DIRECT && !isQSID(s)) {
        XMLU_TRACE_AS(r.fn, 3, "pdev %s is direct with old style guid\n", text(s->guid));
        // The guid is transferred first, and a failure there prevents the full transfer. The
        // category and the removal follow only when both succeed, so a failure leaves the stored
        // record in place.
        if (r.transfer(p, j, ASSIGN_GUID) && r.transfer(p, j, ASSIGN_FULL)) {
            p->category = s->category;
            r.remove(j);
        }
        return;
    }
    XMLU_TRACE_AS(r.fn, 3, "pdev %s is not direct, %d not %d, or not style guid\n", text(s->guid), s->category,
                  SCSI_CATEGORY_DIRECT);
    if (p->category == SCSI_CATEGORY_VIRTUALIZED) {
        // The virtualized device was found elsewhere, so the record at this address belongs to
        // something else and is left alone. The return applies even when the transfer fails.
        if (int k = r.locate(p, LOCATE_VIRTUALIZED, 0); k >= 0) {
            if (r.transfer(p, k, ASSIGN_FULL)) r.remove(k);
            return;
        }
        // The unassigned record is dropped without passing anything on, since it describes the
        // same address under a different identity.
        if (s->category == SCSI_CATEGORY_UNASSIGNED && !isQSID(p)) {
            XMLU_TRACE_AS(r.fn, 3, "scsi_pdev %s is virtual with old style guid, pdev %s is unassigned, remove it.\n",
                          text(p->guid), text(s->guid));
            r.remove(j);
            return;
        }
    }
    // j was the first address match when searching from 0, so starting there misses no earlier
    // one.
    match_not_virtualized(r, p, j);
}

// A device without a qsid-style identity is trusted to be the same only on an exact match. Any
// other outcome leaves the stored record for removal_pass to deal with.
void match_old_style(const Run &r, PhysicalDev *p) {
    const int k = r.locate(p, LOCATE_EXACT, 0);
    if (k < 0) return;
    const PhysicalDev *s = r.section().devices[k];
    bool done;
    // Between two system devices only the name is carried over. In every other pairing the guid
    // must go across before the full set.
    if (p->category == SCSI_CATEGORY_SYSTEM && s->category == SCSI_CATEGORY_SYSTEM)
        done = r.transfer(p, k, ASSIGN_NAME);
    else
        done = r.transfer(p, k, ASSIGN_GUID) && r.transfer(p, k, ASSIGN_FULL);
    if (done) r.remove(k);
}

void matching_pass(const Run &r) {
    PhysicalDevSection &scan = r.scratch->physicalResource.devSection;
    // The scan's list is taken to be dense: the loop ends at the first null slot. Devices are
    // handled in list order, and a stored record used by one is no longer there for the next.
    for (int i = 0; i < scan.devCount && scan.devices[i]; ++i) {
        PhysicalDev *p = scan.devices[i];
        if (p->category == SCSI_CATEGORY_VIRTUALIZED || p->category == SCSI_CATEGORY_STRIPE_MEMBER || isQSID(p))
            match_labelled(r, scan, i);
        else
            match_old_style(r, p);
    }
}

void removal_pass(const Run &r) {
    PhysicalDevSection &s = r.section();
    for (int k = 0; k < s.devCount; ++k) {
        const PhysicalDev *p = s.devices[k];
        // Virtualized and qsid records are spared here even when nothing matched them; they are
        // still in the stored section when the offline step runs. Records outside the scan's range
        // are untouched, as the scan did not look there.
        if (p == nullptr || p->category == SCSI_CATEGORY_VIRTUALIZED || isQSID(p) || !r.in_range(p)) continue;
        char guid[64];
        // The guid and address are copied before the removal because the message is written
        // afterwards, when p may no longer be valid. The text is cut at 63 characters.
        snprintf(guid, sizeof guid, "%s", text(p->guid));
        const int a = p->adapter, c = p->channel, i = p->id, l = p->lun;
        // The message is written only if the removal went through, so a refused one leaves no
        // false trace.
        if (remove_pdev_safe(r.stored, k, 1))
            XMLU_TRACE_AS(r.fn, 0,
                          "Physical device %d:%d:%d:%d, guid %s, is no longer detected and will be removed from the "
                          "configuration file.",
                          a, c, i, l, guid);
    }
}

// Only writes traces. It must run before exchange, while the stored side still holds the old lists
// and the scratch side the new ones; afterwards the comparison would be reversed.
void log_deleted(const Run &r) {
    XMLU_TRACE_AS(r.logFn, 99, "Enter %s.", r.logFn);
    const PhysicalResource &old = r.stored->physicalResource;
    for (int k = 0; k < old.adapterCount; ++k) {
        const PhysicalAdapter *a = old.adapters[k];
        if (a == nullptr || !r.adapter_in_range(a->number)) continue;
        XMLU_TRACE_AS(r.logFn, 5, "Examining adapter %d...", a->number);
        const PhysicalAdapter *n = XMLGetPhysicalAdapter(r.scratch, a->number);
        if (n == nullptr) {
            XMLU_TRACE_AS(r.logFn, 0,
                          "Adapter %d, info %s, is no longer detected and will be removed from the configuration file.",
                          a->number, text(a->info));
            continue;
        }
        XMLU_TRACE_AS(r.logFn, 5, "  Adapter %d is online.", a->number);
        // both_equal treats two missing texts as different, so an adapter with no info on either
        // side is reported as changed from null to null.
        if (!both_equal(a->info, n->info))
            XMLU_TRACE_AS(r.logFn, 0, "Adapter %d's info use to be %s, now %s.", a->number, text(a->info), text(n->info));
        if (!both_equal(a->module, n->module))
            XMLU_TRACE_AS(r.logFn, 3, "Adapter %d's module use to be %s, now %s.", a->number, text(a->module),
                          text(n->module));
    }
    for (int k = 0; k < old.devSection.devCount; ++k)
        if (const PhysicalDev *p = old.devSection.devices[k])
            XMLU_TRACE_AS(r.logFn, 0,
                          "Physical device %d:%d:%d:%d, guid %s, is no longer detected and will be removed from the "
                          "configuration file.",
                          p->adapter, p->channel, p->id, p->lun, text(p->guid));
}

// The stored configuration takes the scanned lists; the scratch one the old lists, to be freed with
// it. The stored side keeps its built word and its two kept words.
void exchange(Tessel *stored, Tessel *scratch) {
    PhysicalResource &s = stored->physicalResource, &n = scratch->physicalResource;
    // Each count moves together with its array. Swapping pointers, not records, means that nothing
    // is allocated and the exchange cannot fail halfway.
    std::swap(s.adapterCount, n.adapterCount);
    std::swap(s.adapters, n.adapters);
    std::swap(s.devSection.devCount, n.devSection.devCount);
    std::swap(s.devSection.devices, n.devSection.devices);
    n.devSection.keptWord1 = n.devSection.keptWord2 = 0;
}

// -4 when an alias check fails.
int alias_pass(const Run &r, int count, SCSI_DEV *const *devs) {
    for (int k = 0; devs && k < count; ++k) {
        const SCSI_DEV *d = devs[k];
        if (d == nullptr) continue;
        // A device that reports no guid can only be recognised by address. The old record comes
        // from the snapshot because the stored side already holds the scanned lists. Without an
        // old record the alias check goes ahead.
        if (d->guid[0] == '\0') {
            const PhysicalDev *old = XMLGetPhysicalDevByACSL(r.snapshot, d->adapter, d->channel, d->id, d->lun);
            if (old && old->qsidRelianceEnabled == 0) {
                XMLU_TRACE_AS(r.fn, 3, "Skip alias checking for %d:%d:%d:%d, it Pdev's qsidRelianceEnabled is false.\n",
                              d->adapter, d->channel, d->id, d->lun);
                continue;
            }
        }
        if (is_pd_connection_check_alias(d->adapter, r.adapterCount, r.adapters) == 0) {
            XMLU_TRACE_AS(r.fn, 1, "Did not check alias for device acsl:%d,%d,%d,%d because pdconn.tbl said not to.",
                          d->adapter, d->channel, d->id, d->lun);
            continue;
        }
        // One negative answer stops the pass. The exchange has already taken place, so the caller
        // gets -4 with the scanned lists in its configuration.
        if (check_scsi_alias(d, &r.stored->physicalResource, count, devs) < 0) {
            XMLU_TRACE_AS(r.fn, 0, "cannot set scsi alias\n");
            return -4;
        }
    }
    return 0;
}

void restore_direct_devices(Tessel *stored) {
    XMLU_TRACE_AS("restore_direct_device", 99, "Enter restore_direct_device");
    PhysicalDevSection &s = stored->physicalResource.devSection;
    for (int k = 0; k < s.devCount && s.devices[k]; ++k) {
        PhysicalDev *p = s.devices[k];
        // Only unassigned devices that rely on their qsid are considered, and only those that a
        // virtual device names are changed. Such a device was in use before, so it also stops
        // counting as new.
        if (p->category != SCSI_CATEGORY_UNASSIGNED || !p->qsidRelianceEnabled) continue;
        if (const VirtualDev *v = XMLGetVDevOfDirectPDev(stored, p)) {
            XMLU_TRACE_AS("restore_direct_device", 0, "Rediscovered direct device, %d:%d:%d:%d, %s, used by vdev %s",
                          p->adapter, p->channel, p->id, p->lun, text(p->guid), text(v->name));
            p->category = SCSI_CATEGORY_DIRECT;
            p->isNew = 0;
        }
    }
}

// The unified list told of virtualized devices gone and of those the scan saw: false when a
// submission failed.
bool update_unified_list(const Run &r) {
    bool failed = false;
    if (XMLPDevIterator *gone = XMLGetPhysicalDevIterator(r.snapshot, 1)) {
        for (int k = 0; k < gone->count && !failed; ++k) {
            const PhysicalDev *p = gone->entries[k];
            if (p == nullptr) continue;
            const PhysicalDev *now = getPhysicalDevByGuid(r.stored, p->guid);
            // Gone means no longer virtualized, not merely absent: a device that is still present
            // under another category is submitted for removal too.
            if (now && now->category == SCSI_CATEGORY_VIRTUALIZED) continue;
            if (ul_submit_rm_pdev_ex(r.stored, p->guid) < 0) {
                XMLU_TRACE_AS(r.fn, 0, "Failed to update ul");
                failed = true;
            }
        }
        free(gone);
    }
    // Additions are tried only if all removals went through. A missing list in either half is
    // taken as nothing to do.
    if (XMLPDevIterator *now = failed ? nullptr : XMLGetPhysicalDevIterator(r.stored, 1)) {
        for (int k = 0; k < now->count; ++k) {
            PhysicalDev *p = now->entries[k];
            // A virtualized device kept in the configuration but not seen at its address by this
            // scan is not announced.
            if (p == nullptr || locate_SCSI_DEV_by_ACSL(r.devCount, r.devs, p->adapter, p->channel, p->id, p->lun) < 0)
                continue;
            p->inUnifiedList = 1;
            const int answer = ul_submit_add_pdev_ex(r.stored, p);
            // Zero goes on to the next device. A negative answer ends the loop as a failure, a
            // positive one ends it without failing.
            if (answer == 0) continue;
            if (answer < 0) {
                XMLU_TRACE_AS(r.fn, 0, "Failed to update ul");
                failed = true;
            }
            break;
        }
        free(now);
    }
    return !failed;
}

// Runs the whole rescan, full or ranged depending on r.list. The result is 1 on success, -4 for a
// failed alias check and -1 otherwise. Up to the exchange the old lists are the ones being
// consumed, after it the scanned ones are being refined, so steps cannot be moved across that
// point.
int update(Run &r) {
    const bool full = r.list == nullptr;
    // Each exit goes through here so that both working copies are released. The stored
    // configuration belongs to the caller and is left alone.
    auto cleanup = [&](int result) {
        freeTessel(r.scratch);
        freeTessel(r.snapshot);
        return result;
    };
    // The snapshot must come first, since matching starts to remove records from the stored
    // section soon afterwards.
    if ((r.snapshot = cloneTessel(r.stored)) == nullptr ||
        (r.scratch = static_cast<Tessel *>(calloc(1, sizeof(Tessel)))) == nullptr) {
        xmlu_event('E', EV_NO_MEMORY, "cannot malloc");
        return cleanup(-1);
    }
    SCSIAdapterList adapterList{r.adapterCount, r.adapters};
    const int built = full ? _tsl_set_phy_res(r.scratch, r.devCount, r.devs, r.adapterCount, r.adapters)
                           : tsl_set_phy_res_ex(r.scratch, &adapterList, r.list);
    // The stored lists have not been sorted or matched yet, so a failed build costs the caller
    // nothing.
    if (built != 0) {
        XMLU_TRACE_AS(r.fn, 0, "cannot set xml physical resource\n");
        return cleanup(-1);
    }
    XMLU_TRACE_AS(r.fn, 1, "[Enter] Adapter count  new %d, old %d.\n", r.scratch->physicalResource.adapterCount,
                  r.stored->physicalResource.adapterCount);
    physical_adapter_sort(&r.stored->physicalResource);
    resolve_alias_order_all(&r.section(), &r.scratch->physicalResource.devSection);
    matching_pass(r);
    removal_pass(r);

    PhysicalDevSection &s = r.section();
    int left = 0;
    // Closes the gaps left by the two passes: five slots with two emptied become three entries,
    // and devCount drops to 3. Both passes work by index, so this has to wait until they are done.
    compactPtrArray(reinterpret_cast<void **>(s.devices), s.devCount, &left);
    s.devCount = left;
    // Old adapter attributes are carried to the scanned adapters while the stored side still has
    // them; after the exchange they would be on the wrong side.
    update_adapters_attribute(r.scratch, r.stored);
    if (full)
        process_offline_phy_res(r.scratch, r.stored, r.devCount, r.devs);
    else
        process_offline_phy_res_ex(r.scratch, r.stored, r.list);
    physical_adapter_sort(&r.scratch->physicalResource);
    physical_dev_sort(&r.scratch->physicalResource);
    log_deleted(r);
    exchange(r.stored, r.scratch);

    // From here on the stored configuration holds the scanned lists. A later failure does not
    // bring the old ones back, as cleanup frees them with the scratch copy.
    if (alias_pass(r, r.devCount, r.devs) < 0) return cleanup(-4);
    if (full) {
        remove_bad_pdev(r.stored, r.devCount, r.devs);
        restore_direct_devices(r.stored);
        reconcile_scsi_alias(&r.stored->physicalResource, r.devCount, r.devs);
        check_for_duplicate_adapters(r.stored);
        pdevs_isNew_consistency_check(r.stored);
    } else {
        pdevs_consistency_check(r.stored, r.list);
        reconcile_scsi_alias_ex(&r.stored->physicalResource, r.list);
        check_for_duplicate_adapters(r.stored);
    }
    fill_fc_alpa(r.stored, -1);
    XMLU_TRACE_AS(r.fn, 99, "Exiting _tsl_update_phy_res\n");
    // Only a full scan can tell which virtualized devices are gone, so a ranged run leaves the
    // unified list alone. A failure here returns -1 although the lists in memory are already
    // updated.
    if (full && !update_unified_list(r)) {
        XMLU_TRACE_AS(r.fn, 0, "Failed to update ul");
        return cleanup(-1);
    }
    return cleanup(1);
}

}  // namespace

// Answers 0 for equal, 1 for different or null. Besides identical strings it accepts one that has
// four extra characters after position 24. For lengths 36 and 32 the first 24 must agree, then the
// last 8 of each; the four characters between are not compared.
int cmpwwid(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return 1;
    if (strcmp(a, b) == 0) return 0;
    const size_t la = strlen(a), lb = strlen(b);
    const char *longer = la > lb ? a : b, *shorter = la > lb ? b : a;
    const size_t ls = la > lb ? lb : la, ll = la > lb ? la : lb;
    // A shorter string of 24 characters or fewer has nothing after the prefix to compare, so
    // lengths 28 and 24 count as different.
    if (ll - ls != WWID_EXTRA || ls <= WWID_PREFIX) return 1;
    if (strncmp(longer, shorter, WWID_PREFIX) != 0) return 1;
    return strcmp(longer + WWID_PREFIX + WWID_EXTRA, shorter + WWID_PREFIX) == 0 ? 0 : 1;
}

// Returns the first match at or after start, -1 for none or a null argument, and -2 for an unknown
// mode, which is checked first. A negative start means 0, and one past the end gives -1. To find
// further matches, call again with the last answer plus one.
int locate_pdev(const PhysicalDev *pdev, const PhysicalDevSection *section, int mode, int start) {
    if (mode != LOCATE_EXACT && mode != LOCATE_DEVICE && mode != LOCATE_ADDRESS && mode != LOCATE_ADDRESS_DEVICE &&
        mode != LOCATE_VIRTUALIZED)
        return -2;
    if (pdev == nullptr || section == nullptr) return -1;
    for (int k = start < 0 ? 0 : start; k < section->devCount; ++k) {
        const PhysicalDev *s = section->devices[k];
        if (s && matches(pdev, s, mode)) return k;
    }
    return -1;
}

int _tsl_update_phy_res(Tessel *tessel, int devCount, SCSI_DEV **devs, int adapterCount, SCSIAdapter *adapters) {
    // A scan with no devices is valid, and devs may then be null. A null list with a positive
    // count is refused before anything is changed.
    if (tessel == nullptr || devCount < 0 || (devCount > 0 && devs == nullptr) || adapterCount < 0) return -1;
    Run r;
    r.fn = "_tsl_update_phy_res", r.logFn = "log_deleted_phy_res", r.stored = tessel;
    r.devCount = devCount, r.devs = devs, r.adapterCount = adapterCount, r.adapters = adapters;
    return update(r);
}

int tsl_update_phy_res(Tessel *tessel, int devCount, SCSI_DEV **devs) {
    int count = 0;
    SCSIAdapter *table = read_adapter(&count);
    // A negative count means the adapter table could not be read; zero goes on as a scan without
    // adapters.
    if (count < 0) return -1;
    const int result = _tsl_update_phy_res(tessel, devCount, devs, count, table);
    // The table is owned here and was only lent to the run.
    free(table);
    return result;
}

int tsl_update_phy_res_ex(Tessel *tessel, SCSIAdapterList *adapterList, SCSIDeviceList *scanList) {
    if (tessel == nullptr || adapterList == nullptr || scanList == nullptr || adapterList->count < 0) return -1;
    Run r;
    r.fn = "tsl_update_phy_res_ex", r.logFn = "log_deleted_phy_res_ex", r.stored = tessel;
    // Setting list is what makes this a ranged run: it limits matching and removal to the range
    // and selects the ranged variants of the later steps.
    r.devCount = scanList->count, r.devs = scanList->devs, r.list = scanList;
    r.adapterCount = adapterList->count, r.adapters = adapterList->adapters;
    return update(r);
}
