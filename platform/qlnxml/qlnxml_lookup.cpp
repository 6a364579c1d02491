// Look-ups and iterators of the stored configuration.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qlnxml.h"
#include "qlnxml_internal.h"

using namespace qlnxml;

namespace {

// One block: the count, then the pointers.
template <class T>
XMLIterator<T> *makeBlock(const std::vector<T *> &found) {
    if (found.empty()) return nullptr;
    // sizeof covers the count and the padding before the pointers. With 8-byte pointers, three
    // entries take 8 + 24 = 32 bytes.
    size_t bytes = sizeof(XMLIterator<T>) + found.size() * sizeof(T *);
    auto *block = static_cast<XMLIterator<T> *>(malloc(bytes));
    if (block == nullptr) return nullptr;
    block->count = int32_t(found.size());
    for (size_t i = 0; i < found.size(); ++i) block->entries[i] = found[i];
    return block;
}

// Turns the predicate round for forEachVDev, whose callback answers true to go on and false to
// stop. The first match in record order wins when a key occurs twice. A null configuration ends
// the walk at once and leaves hit null, so callers need no test of their own.
template <class Pred>
VirtualDev *findVDev(const Tessel *t, Pred pred) {
    VirtualDev *hit = nullptr;
    forEachVDev(t, [&](VirtualDev *v, int *, VirtualDev **, int) {
        if (!pred(v)) return true;
        hit = v;
        return false;
    });
    return hit;
}

template <class Pred>
PhysicalDev *findPDev(Tessel *t, Pred pred) {
    if (t == nullptr) return nullptr;
    PhysicalDevSection &s = t->physicalResource.devSection;
    for (int i = 0; s.devices && i < s.devCount; ++i)
        if (s.devices[i] && pred(s.devices[i])) return s.devices[i];
    return nullptr;
}

bool ownPathAt(const PhysicalDev *p, int a, int c, int i, int l) {
    return p->adapter == a && p->channel == c && p->id == i && p->lun == l;
}

// An alias keeps the adapter number in host; the other three parts have the same names as in the
// device's own path.
bool aliasAt(const PhysicalDev *p, int a, int c, int i, int l) {
    for (int k = 0; p->aliases && k < p->aliasCount; ++k) {
        const DeviceAlias *d = p->aliases[k];
        if (d && d->host == a && d->channel == c && d->id == i && d->lun == l) return true;
    }
    return false;
}

// The non-null entries of a list that the predicate takes.
template <class T, class Pred>
std::vector<T *> entriesWhere(T **arr, int n, Pred take) {
    std::vector<T *> out;
    // A null array counts as empty whatever n says, and null slots are dropped, so the result can
    // be shorter than the list's count.
    for (int i = 0; arr && i < n; ++i)
        if (arr[i] && take(arr[i])) out.push_back(arr[i]);
    return out;
}

// The predicate is never handed a null entry, which is why the lambdas passed here read members
// without a test.
template <class T, class Pred>
T *findIn(T **arr, int n, Pred pred) {
    for (int i = 0; arr && i < n; ++i)
        if (arr[i] && pred(arr[i])) return arr[i];
    return nullptr;
}

// Looks through every resource group, not just the first, but only at assignments; Fibre Channel
// entries of the VID do not count here.
bool assigns(const SANClient *c, int vid) {
    for (int g = 0; c->resourceGroups && g < c->resourceGroupCount; ++g) {
        const ResourceGroup *rg = c->resourceGroups[g];
        if (rg && findIn(rg->assignments, rg->assignmentCount,
                         [&](ResourceAssignment *a) { return a->vid == vid; }))
            return true;
    }
    return false;
}

bool namesTarget(const SANClient *c, int targetId) {
    const ISCSITargetIDList *l = c->targetIDList;
    return l && findIn(l->ids, l->count, [&](ISCSITargetID *e) { return e->id == targetId; });
}

bool isTapeType(int type) {
    return type == 16 || type == 17;
}

}  // namespace

// --- Iterators -----------------------------------------------------------------------------------------

XMLVDevIterator *XMLGetVDevIterator(Tessel *tessel, int mask) {
    std::vector<VirtualDev *> found;
    forEachVDev(tessel, [&](VirtualDev *v, int *, VirtualDev **, int) {
        // As an unsigned value, a mask of -1 has all 32 bits set.
        if (XMLMaskSelectsType(uint32_t(mask), v->type)) found.push_back(v);
        return true;
    });
    return makeBlock(found);
}

XMLPDevIterator *XMLGetPhysicalDevIterator(Tessel *tessel, int mask) {
    if (tessel == nullptr) return nullptr;
    // The null test above must stay ahead of this line, which already reaches into the
    // configuration.
    PhysicalDevSection &sec = tessel->physicalResource.devSection;
    return makeBlock(entriesWhere(sec.devices, sec.devCount,
                                  [&](PhysicalDev *p) { return XMLPDevMaskSelects(mask, p->category); }));
}

XMLAdapterIterator *XMLGetPhysicalAdapterIterator(Tessel *tessel, int selector) {
    if (tessel == nullptr || selector != -1) return nullptr;
    PhysicalResource &r = tessel->physicalResource;
    return makeBlock(entriesWhere(r.adapters, r.adapterCount, [](PhysicalAdapter *) { return true; }));
}

XMLAliasIterator *XMLGetDeviceAliasIterator(PhysicalDev *pdev, int selector) {
    if (pdev == nullptr || selector != -1) return nullptr;
    return makeBlock(entriesWhere(pdev->aliases, pdev->aliasCount, [](DeviceAlias *) { return true; }));
}

XMLSANClientIterator *XMLGetSANClientIterator(Tessel *tessel, int selector) {
    if (tessel == nullptr) return nullptr;
    return makeBlock(entriesWhere(tessel->sanClients, tessel->sanClientCount, [&](SANClient *c) {
        // -1 needs its own test: by bits alone it would still drop a client that is neither Fibre
        // Channel nor iSCSI. With 5, a client that is both comes once; with 2 nothing matches and
        // the answer is null.
        return selector == -1 || ((selector & 1) && c->fcClient) || ((selector & 4) && c->ISCSIProperties);
    }));
}

XMLISCSITargetIterator *XMLGetTargetIteratorByClientID(Tessel *tessel, int clientId) {
    SANClient *c = getSANClient(tessel, clientId);
    if (c == nullptr || c->targetIDList == nullptr) return nullptr;
    std::vector<ISCSITarget *> found;
    const ISCSITargetIDList *l = c->targetIDList;
    // Unlike the other iterators, this one keeps nulls so that entry i belongs to id i of the
    // list. With ids 7 and 9 and only target 9 present, the block has count 2 and holds null, then
    // target 9. Callers must test each entry, and a block can consist of nulls alone.
    for (int i = 0; l->ids && i < l->count; ++i)
        found.push_back(l->ids[i] ? XMLGetISCSITargetByID(tessel, l->ids[i]->id) : nullptr);
    return makeBlock(found);
}

XMLSANClientIterator *XMLGetSANClientIteratorByISCSITargetID(Tessel *tessel, int targetId) {
    if (tessel == nullptr) return nullptr;
    // The target itself is not looked up, so clients that still name an id without a target are
    // found as well.
    return makeBlock(entriesWhere(tessel->sanClients, tessel->sanClientCount,
                                  [&](SANClient *c) { return namesTarget(c, targetId); }));
}

// --- Look-ups ------------------------------------------------------------------------------------------

VirtualDev *getVirtualDev(Tessel *tessel, int vid) {
    return findVDev(tessel, [&](const VirtualDev *v) { return v->id == vid; });
}

VirtualDev *XMLGetVDevByID(Tessel *tessel, int vid) {
    return getVirtualDev(tessel, vid);
}

VirtualDev *getVirtualDevByGuid(Tessel *tessel, const char *guid) {
    // sameText would answer false for a null key on every device; leaving here saves the walk. A
    // device without a GUID never matches either.
    if (guid == nullptr) return nullptr;
    return findVDev(tessel, [&](const VirtualDev *v) { return sameText(v->guid, guid); });
}

PhysicalDev *getPhysicalDevByGuid(Tessel *tessel, const char *guid) {
    if (guid == nullptr) return nullptr;
    return findPDev(tessel, [&](const PhysicalDev *p) { return sameText(p->guid, guid); });
}

PhysicalDev *XMLGetDefaultPhysicalDevByGuid(Tessel *tessel, const char *guid) {
    return getPhysicalDevByGuid(tessel, guid);
}

PhysicalDev *XMLGetPhysicalDevByACSL(Tessel *tessel, int adapter, int channel, int id, int lun) {
    // Two passes, so that an own path beats an alias even when the alias's device stands earlier
    // in the list. If device 0 has an alias at the address and device 3 its own path there, device
    // 3 is the answer; a single pass testing both would give device 0.
    PhysicalDev *p =
        findPDev(tessel, [&](const PhysicalDev *d) { return ownPathAt(d, adapter, channel, id, lun); });
    if (p) return p;
    return findPDev(tessel, [&](const PhysicalDev *d) { return aliasAt(d, adapter, channel, id, lun); });
}

PhysicalDev **XMLGetPhysicalDevListBySCSI(Tessel *tessel, int adapter, int channel, int id, int lun,
                                          int *count) {
    // Cleared first, so every early return below leaves a count of 0. Without a count the caller
    // could not know the array's length, so a null one is refused.
    if (count) *count = 0;
    if (tessel == nullptr || count == nullptr) return nullptr;
    PhysicalDevSection &sec = tessel->physicalResource.devSection;
    // Both tests sit in one predicate, so a device that matches by its own path and by an alias is
    // listed once.
    std::vector<PhysicalDev *> found = entriesWhere(sec.devices, sec.devCount, [&](PhysicalDev *d) {
        return ownPathAt(d, adapter, channel, id, lun) || aliasAt(d, adapter, channel, id, lun);
    });
    if (found.empty()) return nullptr;
    auto **list = static_cast<PhysicalDev **>(malloc(found.size() * sizeof(PhysicalDev *)));
    if (list == nullptr) return nullptr;
    // Only the pointers are copied; the devices still belong to the configuration. The count is
    // set after the allocation has succeeded, so a null answer never comes with a non-zero count.
    memcpy(list, found.data(), found.size() * sizeof(PhysicalDev *));
    *count = int(found.size());
    return list;
}

PhysicalAdapter *XMLGetPhysicalAdapter(Tessel *tessel, int number) {
    if (tessel == nullptr) return nullptr;
    PhysicalResource &r = tessel->physicalResource;
    // Compares the adapter's own number, not its place in the array, as the two need not agree.
    return findIn(r.adapters, r.adapterCount, [&](PhysicalAdapter *a) { return a->number == number; });
}

SANClient *getSANClient(Tessel *tessel, int id) {
    if (tessel == nullptr) return nullptr;
    return findIn(tessel->sanClients, tessel->sanClientCount, [&](SANClient *c) { return c->id == id; });
}

SANClient *XMLGetGenericFCClient(Tessel *tessel) {
    if (tessel == nullptr) return nullptr;
    return findIn(tessel->sanClients, tessel->sanClientCount, [&](SANClient *c) {
        if (!c->fcClient) return false;
        // The whole text must be "*"; a longer text that merely contains a star does not count.
        for (int i = 0; c->initiatorWwpns && i < c->initiatorWwpnCount; ++i)
            if (c->initiatorWwpns[i] && strcmp(c->initiatorWwpns[i], "*") == 0) return true;
        return false;
    });
}

SANClient *XMLGetTLERepositoryClient(Tessel *tessel) {
    if (tessel == nullptr || tessel->tleRepository == nullptr) return nullptr;
    // Assignments hold VIDs, not device pointers, so the repository is matched by its id.
    int vid = tessel->tleRepository->id;
    return findIn(tessel->sanClients, tessel->sanClientCount, [&](SANClient *c) { return assigns(c, vid); });
}

FCDev *XMLGetFCDev(Tessel *tessel, int clientId, int vid) {
    SANClient *c = getSANClient(tessel, clientId);
    // The test of c also covers an unknown client or a null configuration. A client can have
    // several info records, and the first one with an entry for the VID decides.
    for (int i = 0; c && c->fcDeviceInfo && i < c->fcDeviceInfoCount; ++i) {
        FCDeviceInfo *info = c->fcDeviceInfo[i];
        FCDev *d =
            info ? findIn(info->devs, info->devCount, [&](FCDev *e) { return e->vid == vid; }) : nullptr;
        if (d) return d;
    }
    return nullptr;
}

ISCSITarget *XMLGetISCSITargetByID(Tessel *tessel, int id) {
    if (tessel == nullptr) return nullptr;
    ISCSITargetList &l = tessel->ISCSITargetList;
    return findIn(l.targets, l.count, [&](ISCSITarget *t) { return t->id == id; });
}

ISCSIVirtualDevice *XMLGetISCSIVirtualDeviceByID(Tessel *tessel, int targetId, int vid) {
    ISCSITarget *t = XMLGetISCSITargetByID(tessel, targetId);
    if (t == nullptr) return nullptr;
    return findIn(t->devices, t->deviceCount, [&](ISCSIVirtualDevice *d) { return d->vid == vid; });
}

SANClient *XMLGetISCSIClientByInitiatorName(Tessel *tessel, const char *name) {
    if (tessel == nullptr || name == nullptr) return nullptr;
    return findIn(tessel->sanClients, tessel->sanClientCount, [&](SANClient *c) {
        const ISCSIProperties *p = c->ISCSIProperties;
        // Clients without iSCSI properties are passed over before their initiators are read.
        return p && findIn(p->initiators, p->initiatorCount,
                           [&](ISCSIInitiator *i) { return sameText(i->name, name); });
    });
}

SnapshotGroup *XMLGetSnapshotGroupByID(Tessel *tessel, int index) {
    if (tessel == nullptr) return nullptr;
    return findIn(tessel->snapshotGroups, tessel->snapshotGroupCount,
                  [&](SnapshotGroup *g) { return g->index == index; });
}

VirtualDev *XMLGetVDevOfDirectPDev(Tessel *tessel, const PhysicalDev *pdev) {
    if (pdev == nullptr || pdev->guid == nullptr || pdev->category == 1 || pdev->category == 6)
        return nullptr;
    return findVDev(tessel, [&](const VirtualDev *v) {
        // Counts the sections that are really there rather than trusting sectionCount: a list of
        // three slots with two nulls still counts as one section. A device without a primary data
        // set ends with n at 0 and does not match.
        const LocalDataSet *p = getPrimaryDataSet(v);
        int n = 0;
        const PDevSection *only = nullptr;
        for (int i = 0; p && p->sections && i < p->sectionCount; ++i)
            if (p->sections[i]) ++n, only = p->sections[i];
        // only is read just when n is 1, so it is never null here. The GUID alone is compared, not
        // the sector range.
        return n == 1 && sameText(only->guid, pdev->guid);
    });
}

int XMLGetVTapeLoc(Tessel *tessel, int vid, int *holderVid, int *libraryVid) {
    // Both outputs are cleared before anything can fail, so they are defined on every return, -1
    // included.
    if (holderVid) *holderVid = 0;
    if (libraryVid) *libraryVid = 0;
    VirtualDev *tape = getVirtualDev(tessel, vid);
    if (tape == nullptr || !isTapeType(tape->type)) return -1;
    // phantomParent is a marker recognised by its address. It counts as no parent, so the tape's
    // stored location is asked instead.
    const VirtualDev *holder = tape->parent == &phantomParent ? nullptr : tape->parent;
    if (holder == nullptr && tape->tapeLocation) holder = getVirtualDev(tessel, tape->tapeLocation->vid);
    if (holder && holderVid) *holderVid = holder->id;
    if (holder && holder->type == 20) {
        if (libraryVid) *libraryVid = holder->id;
        return 1;
    }
    if (holder && holder->type == 21) {
        // The library is found only through the drive's parent pointer. A tape with VID 50 in
        // drive 30 of library 20 gives 2 with holder 30 and library 20; if the drive has no real
        // parent, the answer is still 2 and the library stays 0.
        const VirtualDev *lib = holder->parent;
        if (libraryVid && lib && lib != &phantomParent && lib->type == 20) *libraryVid = lib->id;
        return 2;
    }
    // Reached without a holder, or with one that is neither library nor drive; in the second case
    // holderVid already has its VID.
    return 3;
}

VirtualDev *XMLFindCacheSourceVirtualDev(Tessel *tessel, const VirtualDev *cache) {
    if (cache == nullptr) return nullptr;
    // The link is stored on the source device, so finding the source from its resource means
    // searching all devices. VIDs are compared, not pointers.
    return findVDev(
        tessel, [&](const VirtualDev *v) { return v->cacheResource && v->cacheResource->vid == cache->id; });
}

VirtualDev *XMLFindEmberfieldSourceVirtualDev(Tessel *tessel, const VirtualDev *emberfield) {
    if (emberfield == nullptr) return nullptr;
    return findVDev(tessel, [&](const VirtualDev *v) {
        return v->emberfieldResource && v->emberfieldResource->vid == emberfield->id;
    });
}

VirtualDev *XMLFindStillpointSourceVirtualDev(Tessel *tessel, const VirtualDev *stillpoint) {
    if (stillpoint == nullptr) return nullptr;
    return findVDev(tessel, [&](const VirtualDev *v) {
        return v->snapshotResource && v->snapshotResource->vid == stillpoint->id;
    });
}

VirtualDev *XMLFindStillglassVirtualDev(Tessel *tessel, int sourceVid, int stillpoint) {
    return findVDev(tessel, [&](const VirtualDev *v) {
        // stillpoint is a time stamp here, not a device as in the function above. Source and stamp
        // must both match, which tells apart several views of one source.
        bool view = v->type == 10 || v->type == 11 || v->type == 23;
        return view && v->stillglass && v->stillglass->vdev == sourceVid &&
               v->stillglass->stillpoint == stillpoint;
    });
}

LocalDataSet *getPrimaryDataSetByVID(Tessel *tessel, int vid) {
    // An unknown VID passes a null device on, so getPrimaryDataSet has to accept null.
    return getPrimaryDataSet(getVirtualDev(tessel, vid));
}

LocalDataSet *getMirrorDataSetByVID(Tessel *tessel, int vid) {
    return getMirrorDataSet(getVirtualDev(tessel, vid));
}

int XMLGetSegmentDataset(const Tessel * /*tessel*/, const LocalDataSet *dataSet) {
    // 0 is a real data-set number, the one the generator gives a primary, so a missing data set
    // needs -1.
    return dataSet ? dataSet->dataSet : -1;
}

DynamicDiskSegment *findASegment(const PhysicalDev *pdev) {
    if (pdev == nullptr) return nullptr;
    // Takes the first non-null entry, which need not be slot 0.
    return findIn(pdev->segments, pdev->segmentCount, [](DynamicDiskSegment *) { return true; });
}

VirtualDev *XMLGetPrimaryVirtualDevOfSubdrive(Tessel *tessel, const VirtualDev *subdrive) {
    if (tessel == nullptr || subdrive == nullptr || !subdrive->isSubdrive) return nullptr;
    VirtualDev *parent = subdrive->parent;
    // The walk compares addresses only and never reads through parent, so a pointer to a device
    // that is no longer in the configuration is not followed; the link below is tried instead.
    if (parent && parent != &phantomParent &&
        findVDev(tessel, [&](const VirtualDev *v) { return v == parent; }))
        return parent;
    // A linkVid of 0 means there is no link, so no device is searched for.
    return subdrive->linkVid != 0 ? getVirtualDev(tessel, subdrive->linkVid) : nullptr;
}
