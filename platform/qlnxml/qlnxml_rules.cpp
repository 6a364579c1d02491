// What the configuration says of its devices: completeness, ownership, direct use, replicas, clients,
// tape policies and target ports; and the core's type of a device.
#include <cstring>
#include <vector>

#include "bvntrace.h"
#include "qlnxml.h"
#include "qlnxml_internal.h"

using namespace qlnxml;

namespace {

// The lookup functions are called with a Tessel that is not const, while the queries here take a
// const one.
Tessel *mut(const Tessel *t) {
    return const_cast<Tessel *>(t);
}

// Types that are loaded without segments of their own.
bool needsNoSegments(int type) {
    switch (type) {
        case 7:
        case 10:
        case 11:
        case 17:
        case 20:
        case 21:
        case 23:
            return true;
        default:
            return false;
    }
}

// The types for which XMLIsLocalReplica looks at the source server at all.
bool isReplicaType(int type) {
    return type == 5 || type == 6 || type == 24 || type == 25;
}

// Visits the entries that are present. A null array counts as empty whatever n says, and null
// slots are skipped. There is no early stop, so callers collect their answer in a captured flag.
template <class T, class Fn>
void eachOf(T **arr, int n, Fn fn) {
    for (int i = 0; arr && i < n; ++i)
        if (arr[i]) fn(arr[i]);
}

// A missing data set counts as stamped, and so does one without sections. A zero timestamp on the
// umap segment or on any section makes it fail.
bool allStamped(const LocalDataSet *d) {
    if (d == nullptr) return true;
    if (d->umapSegment && d->umapSegment->timestamp == 0) return false;
    bool ok = true;
    eachOf(d->sections, d->sectionCount, [&](const PDevSection *s) { ok = ok && s->timestamp != 0; });
    return ok;
}

}  // namespace

// The n sections present must carry the numbers 1 to n once each, and only number n may be marked
// last. Numbers 1, 2, 3 with the mark on 3 are complete; 1 and 3 alone are not, because 3 exceeds
// the count of 2. A null or empty data set is incomplete.
int XMLIsLocalDataSetComplete(const LocalDataSet *dataSet) {
    if (dataSet == nullptr) return 0;
    std::vector<const PDevSection *> sections;
    eachOf(dataSet->sections, dataSet->sectionCount, [&](const PDevSection *s) { sections.push_back(s); });
    int n = int(sections.size());
    if (n == 0) return 0;
    // One slot more than there are sections lets seqNo be the index directly; slot 0 stays unused.
    std::vector<bool> seen(size_t(n) + 1, false);
    for (const PDevSection *s : sections) {
        // The range test has to come first, as it protects the index into seen. With n distinct
        // numbers in 1 to n, none can be missing.
        if (s->seqNo < 1 || s->seqNo > n || seen[size_t(s->seqNo)]) return 0;
        seen[size_t(s->seqNo)] = true;
        if ((s->isLast != 0) != (s->seqNo == n)) return 0;
    }
    return 1;
}

// Answers 1 for a data set without sections, so the callers here test XMLIsLocalDataSetComplete
// first.
int XMLIsAllSegmentExisted(const Tessel *tessel, int vid, const LocalDataSet *dataSet) {
    if (tessel == nullptr || dataSet == nullptr) return 0;
    bool all = true;
    eachOf(dataSet->sections, dataSet->sectionCount, [&](const PDevSection *s) {
        // After the first missing device the remaining sections are passed over, so one call
        // writes at most one trace line.
        if (!all) return;
        if (getPhysicalDevByGuid(mut(tessel), s->guid) == nullptr) {
            tlog_msg(3, "XMLIsAllSegmentExisted: virtual device %d: no physical device %s", vid,
                     s->guid ? s->guid : "(no guid)");
            all = false;
        }
    });
    return all;
}

int XMLIsVDevComplete(const Tessel *tessel, const VirtualDev *vdev) {
    if (tessel == nullptr || vdev == nullptr) return 0;
    // Decided before the data set is fetched, so these types are complete even when they have
    // none.
    if (needsNoSegments(vdev->type)) return 1;
    const LocalDataSet *p = getPrimaryDataSet(vdev);
    // The first test answers 0 for a null data set, and the segments are then not looked up.
    return XMLIsLocalDataSetComplete(p) && XMLIsAllSegmentExisted(tessel, vdev->id, p);
}

// Unlike XMLIsVDevComplete there is no exemption by type: a device without a mirror answers 0.
int XMLIsMirrorComplete(const Tessel *tessel, int vid) {
    const LocalDataSet *m = getMirrorDataSetByVID(mut(tessel), vid);
    return XMLIsLocalDataSetComplete(m) && XMLIsAllSegmentExisted(tessel, vid, m);
}

// A device with no owner, or an empty one, counts as this server's own.
int XMLIsVDevForeign(const Tessel *tessel, const VirtualDev *vdev) {
    if (tessel == nullptr || vdev == nullptr || vdev->owner == nullptr || vdev->owner[0] == '\0') return 0;
    return !sameText(vdev->owner, tessel->name);
}

// Direct means exactly one section, lying on a physical device of category 2 or 5. Two sections
// answer 0 even if both are on such devices.
int XMLIsVDevDirect(const Tessel *tessel, const VirtualDev *vdev) {
    const LocalDataSet *p = getPrimaryDataSet(vdev);
    if (tessel == nullptr || p == nullptr) return 0;
    std::vector<const PDevSection *> sections;
    eachOf(p->sections, p->sectionCount, [&](const PDevSection *s) { sections.push_back(s); });
    if (sections.size() != 1) return 0;
    const PhysicalDev *pdev = getPhysicalDevByGuid(mut(tessel), sections[0]->guid);
    return pdev && (pdev->category == 2 || pdev->category == 5);
}

// Answers 1 only when the source host name is set and differs from this server's name. A replica
// whose source is this very server therefore answers 0.
int XMLIsLocalReplica(const Tessel *tessel, const VirtualDev *vdev) {
    if (tessel == nullptr || vdev == nullptr || !isReplicaType(vdev->type) ||
        vdev->replicaSourceServer == nullptr)
        return 0;
    const char *source = vdev->replicaSourceServer->hostName;
    return source && source[0] && !sameText(source, tessel->name);
}

// Null slots do not count, so a positive sectionCount alone is not enough.
int XMLHasPDevSegments(const VirtualDev *vdev) {
    const LocalDataSet *p = getPrimaryDataSet(vdev);
    bool any = false;
    if (p) eachOf(p->sections, p->sectionCount, [&](const PDevSection *) { any = true; });
    return any;
}

// A client can hold a device in two ways, through an assignment in a resource group or through a
// Fibre Channel device entry, and either one suffices.
int XMLVDevHasClient(const Tessel *tessel, int vid) {
    if (tessel == nullptr) return 0;
    bool has = false;
    eachOf(tessel->sanClients, tessel->sanClientCount, [&](const SANClient *c) {
        eachOf(c->resourceGroups, c->resourceGroupCount, [&](const ResourceGroup *g) {
            eachOf(g->assignments, g->assignmentCount,
                   [&](const ResourceAssignment *a) { has = has || a->vid == vid; });
        });
        eachOf(c->fcDeviceInfo, c->fcDeviceInfoCount, [&](const FCDeviceInfo *info) {
            eachOf(info->devs, info->devCount, [&](const FCDev *d) { has = has || d->vid == vid; });
        });
    });
    return has;
}

int XMLValidateLocalDataSetTimestamp(const VirtualDev *vdev) {
    if (vdev == nullptr) return 0;
    // A device without a mirror is judged by its primary data set alone, because allStamped
    // accepts null.
    return allStamped(getPrimaryDataSet(vdev)) && allStamped(getMirrorDataSet(vdev));
}

int XMLIsServiceEnabledPhysicalDevice(const PhysicalDev *pdev) {
    return pdev && pdev->category == 5;
}

int XMLIsVirtualTapeDrive(int type) {
    return XMLMaskSelectsType(XML_MASK_DRIVES, type);
}

int XMLIsVirtualTapeLibrary(int type) {
    return XMLMaskSelectsType(XML_MASK_LIBRARIES, type);
}

// The code is considered only while the valid flag is set, and only codes 1 and 2 count.
int XMLIsLocalAutoArchiveTape(const VirtualDev *vdev) {
    const TapeProperties *p = vdev ? vdev->tapeProperties : nullptr;
    return p && p->autoArchiveValid && (p->autoArchiveCode == 1 || p->autoArchiveCode == 2);
}

// Zero stands both for a device without library properties and for a stored policy of zero, so
// callers cannot tell them apart.
uint32_t XMLGetTapeLibraryLocalAutoArchivePolicy(const VirtualDev *vdev) {
    return vdev && vdev->libraryProperties ? vdev->libraryProperties->autoArchivePolicy : 0;
}

// A port name is in use if an adapter in mode 2 has it, as its own or as an alias, or if a
// client's device entry targets it. An empty name is turned away at the start.
int XMLIsTargetWWPNUsed(const Tessel *tessel, const char *wwpn) {
    if (tessel == nullptr || wwpn == nullptr || wwpn[0] == '\0') return 0;
    bool used = false;
    const PhysicalResource &r = tessel->physicalResource;
    eachOf(r.adapters, r.adapterCount, [&](const PhysicalAdapter *a) {
        // Adapters in other modes are skipped together with their alias lists.
        if (a->mode != 2) return;
        used = used || sameText(a->wwpn, wwpn);
        if (a->AliasWWPNList)
            eachOf(a->AliasWWPNList->entries, a->AliasWWPNList->count,
                   [&](const AliasWWPN *e) { used = used || sameText(e->wwpn, wwpn); });
    });
    eachOf(tessel->sanClients, tessel->sanClientCount, [&](const SANClient *c) {
        eachOf(c->fcDeviceInfo, c->fcDeviceInfoCount, [&](const FCDeviceInfo *info) {
            eachOf(info->devs, info->devCount,
                   [&](const FCDev *d) { used = used || sameText(d->targetWwpn, wwpn); });
        });
    });
    return used;
}

int getZAVivuVirtualDevType(const Tessel *tessel, const VirtualDev *vdev) {
    if (tessel == nullptr || vdev == nullptr) return -1;
    // Comes before the type, so a device of type 1 with its single section on a category 2 device
    // answers 0 and not 1. Types not listed below answer -1, as null arguments do.
    if (XMLIsVDevDirect(tessel, vdev)) return 0;
    switch (vdev->type) {
        case 1:
        case 2:
        case 5:
        case 6:
        case 15:
        case 16:
        case 17:
        case 22:
        case 24:
        case 25:
            return 1;
        case 7:
        case 10:
        case 11:
        case 23:
            return 3;
        case 9:
        case 12:
        case 13:
            return 7;
        case 20:
        case 21:
            return 9;
        default:
            return -1;
    }
}
