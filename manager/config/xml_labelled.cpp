// Direct and unassigned devices of the stored configuration whose disks were labelled since: each
// becomes a virtualized device, or a further path of the configured device with its label's GUID.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qlnxml.h"
#include "qlnxml_segtable.h"
#include "qxutil.h"
#include "scsi_partinfo.h"
#include "scsi_records.h"
#include "xml_rescan.h"
#include "xml_util.h"
#include "xml_util_internal.h"

namespace {

constexpr unsigned long EV_ADD_ALIAS = 10206;
constexpr unsigned long EV_REMOVE_ALIASES = 10248;
constexpr int ALL_CATEGORIES = -1;

bool qualifies(const PhysicalDev *p) {
    return p->category == SCSI_CATEGORY_DIRECT || p->category == SCSI_CATEGORY_UNASSIGNED;
}

// The scan records and the position of each one's stored device in the iterator.
struct Records {
    std::vector<SCSI_DEV *> devs;
    std::vector<int> at;
    ~Records() { emptySCSI_DEV(devs.data(), int(devs.size())); }
};

int section_index(const PhysicalDevSection &s, const PhysicalDev *p) {
    for (int k = 0; k < s.devCount; ++k)
        if (s.devices[k] == p) return k;
    return -1;
}

// P takes the label of R: 1, or -1 when memory is short (P may be left half changed; the caller
// drops the whole configuration then).
int make_virtualized(PhysicalDev *p, SCSI_DEV *const *devs, int count, const SCSI_DEV *r) {
    if (p->aliasCount > 0) {
        char text[XMLU_ACSL_ROOM];
        xmlu_event('I', EV_REMOVE_ALIASES, "Remove all scsi alias from %1.", format_acsl_str_pdev(p, text));
        emptySCSIAliasing(p);
        p->aliasCount = 0;
    }
    free(p->configVolume);
    p->configVolume = nullptr;
    emptyBrevanPartition(p);
    free(p->logicalVolume);
    p->logicalVolume = nullptr;
    p->segmentCount = 0;
    p->category = uint8_t(r->category);
    if (!xmlu_dup_or_clear(&p->guid, r->guid) || !xmlu_dup_or_clear(&p->owner, r->owner) ||
        !xmlu_dup_or_clear(&p->logicalVolume, r->logicalVolume)) {
        XMLU_TRACE(0, "cannot allocate memory\n");
        return -1;
    }
    if (r->master >= 0) {
        if (DynamicDiskSegmentList *list = clone_master_DDS_list(devs, count, r->master)) {
            p->segmentCount = list->count;
            p->segments = list->segments;
            free(list);  // the segments are the device's now
        }
        if (!xmlu_take_config_volume(p)) {
            XMLU_TRACE(0, "cannot allocate memory\n");
            return -1;
        }
    }
    return 1;
}

// R is a further path of Q: 1 or 2 counted changes, -1 when the alias cannot be added.
int make_alias(PhysicalDev *q, const PhysicalDev *p, SCSI_DEV *r, SCSI_DEV *const *devs, int count) {
    if (p != nullptr && p->inquiry != nullptr) snprintf(r->inquiry, sizeof r->inquiry, "%s", p->inquiry);
    if (p != nullptr && p->name != nullptr) snprintf(r->vendorProduct, sizeof r->vendorProduct, "%s", p->name);
    if (add_scsi_alias(q, r) < 0) {
        XMLU_TRACE(0, "add scsi failed\n");
        return -1;
    }
    int changes = 1;
    if (pdev_in_scsi_alias(q, count, devs) > 0) ++changes;
    r->scanMark = 0;  // merged
    char from[XMLU_ACSL_ROOM], to[XMLU_ACSL_ROOM], text[2 * XMLU_ACSL_ROOM + 16];
    snprintf(text, sizeof text, "%s to main=%s", format_acsl_str_scsidev(r, from), format_acsl_str_pdev(q, to));
    xmlu_event('I', EV_ADD_ALIAS, "Add scsi alias=%1", text);
    return changes;
}

// Steps 3 to 6 on the read configuration: the number of changes, or -1 / -2.
int reconcile_labels(Tessel *t, XMLPDevIterator *it) {
    Records rec;
    for (int i = 0; i < it->count; ++i) {
        const PhysicalDev *p = it->entries[i];
        if (p == nullptr) continue;
        XMLU_TRACE(3, "examining %d:%d:%d:%d, category %d\n", p->adapter, p->channel, p->id, p->lun, p->category);
        if (!qualifies(p)) continue;
        XMLU_TRACE(3, "adding %d:%d:%d:%d, category %d\n", p->adapter, p->channel, p->id, p->lun, p->category);
        if (int(rec.devs.size()) >= XML_LABELLED_MAX_RECORDS) {
            XMLU_TRACE(0, "too many devices %d\n", int(rec.devs.size()) + 1);
            return -2;
        }
        SCSI_DEV *d = createSCSI_DEV(p->adapter, p->channel, p->id, p->lun);
        if (d == nullptr) {
            XMLU_TRACE(0, "cannot allocate memory for scsi_dev_p\n");
            return -2;
        }
        rec.devs.push_back(d);
        rec.at.push_back(i);
    }
    const int n = int(rec.devs.size());
    if (n == 0 || read_some_partitions(rec.devs.data(), n) <= 0) return 0;

    int changes = 0;
    bool aliasAdded = false;
    for (int k = 0; k < n; ++k) {
        SCSI_DEV *r = rec.devs[k];
        if (r->category != SCSI_CATEGORY_VIRTUALIZED) continue;
        PhysicalDev *p = it->entries[rec.at[k]];
        PhysicalDev *q = nullptr;
        for (int j = 0; j < it->count && q == nullptr; ++j)
            if (j != rec.at[k] && it->entries[j] && it->entries[j]->guid && strcmp(it->entries[j]->guid, r->guid) == 0)
                q = it->entries[j];
        if (q == nullptr) {
            if (p == nullptr) {
                XMLU_TRACE(0, "NULL in entry in PhysicalDevIterator\n");
                return -1;
            }
            if (make_virtualized(p, rec.devs.data(), n, r) < 0) return -1;
            ++changes;
        } else if (exist_scsi_alias(r, q) < 0) {
            int c = make_alias(q, p, r, rec.devs.data(), n);
            if (c < 0) return -1;
            changes += c;
            aliasAdded = true;
        }
    }
    if (aliasAdded) {
        PhysicalDevSection &s = t->physicalResource.devSection;
        for (int k = 0; k < n; ++k) {
            if (rec.devs[k]->category != SCSI_CATEGORY_VIRTUALIZED || rec.devs[k]->scanMark != 0) continue;
            // The merged path's own entry, by identity: a twin at the same address stays.
            const PhysicalDev *p = it->entries[rec.at[k]];
            int index = p ? section_index(s, p) : -1;
            if (index < 0) continue;
            remove_pdev_safe(t, index, 1);
            ++changes;
        }
        int left = 0;
        compactPtrArray(reinterpret_cast<void **>(s.devices), s.devCount, &left);
        s.devCount = left;
    }
    return changes;
}

}  // namespace

int xml_update_virtual_pdev(const char *confFile) {
    Tessel *t = readTessel(confFile);
    if (t == nullptr) {
        XMLU_TRACE(0, "cannot parse xml file %s\n", confFile ? confFile : "null");
        xmlu_event('E', EV_PARSE, "cannot parse configuration", confFile ? confFile : "");
        return -1;
    }
    // The iterator answers no block for an empty list too: that is nothing to do, not a failure.
    if (t->physicalResource.devSection.devCount == 0) {
        freeTessel(t);
        return 0;
    }
    XMLPDevIterator *it = XMLGetPhysicalDevIterator(t, ALL_CATEGORIES);
    if (it == nullptr) {
        XMLU_TRACE(0, "cannot get PhysicalDev iterator");
        freeTessel(t);
        return -1;
    }
    int changes = reconcile_labels(t, it);
    if (changes > 0) {
        set_nongrouped_aliases_all(t);
        t->updateCount++;
        if (writeTessel(confFile, t) != 0) {
            XMLU_TRACE(0, "cannot write configuration %s\n", confFile ? confFile : "null");
            changes = -1;
        }
    }
    free(it);
    freeTessel(t);
    return changes;
}
