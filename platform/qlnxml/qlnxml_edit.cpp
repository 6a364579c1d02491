// Edits of the stored configuration in memory: clients and their assignments, device removal, new
// VIDs and names; the iSCSI user list and the section order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "bvntrace.h"
#include "qlnxml.h"
#include "qlnxml_internal.h"
#include "qxutil.h"

using namespace qlnxml;

namespace {

// Appends an entry to a pointer-array list, growing it by the list's step. False when out of memory.
template <class T>
bool append(T ***arr, int *count, T *entry, int step) {
    // On failure neither *arr nor *count is changed, and the entry still belongs to the caller,
    // who must free it.
    void **grown = reallocPtrArray(reinterpret_cast<void **>(*arr), *count, step);
    if (grown == nullptr) return false;
    *arr = reinterpret_cast<T **>(grown);
    (*arr)[(*count)++] = entry;
    return true;
}

// Frees the entries the predicate picks and closes the gaps; answers how many went.
template <class T, class Pred>
int removeWhere(T **arr, int *count, Pred pick, void (*empty)(T *)) {
    // Picked entries are first set to null and the gaps closed in one go afterwards, so indexes
    // and *count hold still during the loop. The callback empties the record before the record
    // itself is freed.
    int removed = 0;
    for (int i = 0; arr && i < *count; ++i) {
        if (arr[i] && pick(arr[i])) {
            empty(arr[i]);
            free(arr[i]);
            arr[i] = nullptr;
            ++removed;
        }
    }
    if (removed) compactPtrArray(reinterpret_cast<void **>(arr), *count, count);
    return removed;
}

// sameText ignores case, so names that differ only in case mean the same client.
SANClient *clientNamed(Tessel *t, const char *name) {
    for (int i = 0; t->sanClients && i < t->sanClientCount; ++i)
        if (t->sanClients[i] && sameText(t->sanClients[i]->name, name)) return t->sanClients[i];
    return nullptr;
}

bool clientIdUsed(const Tessel *t, int id) {
    for (int i = 0; t->sanClients && i < t->sanClientCount; ++i)
        if (t->sanClients[i] && t->sanClients[i]->id == id) return true;
    return false;
}

std::set<int> vidsInUse(const Tessel *t) {
    std::set<int> vids;
    // The comma drops the result of insert and answers true, which keeps the walk going.
    forEachVDev(t, [&](VirtualDev *v, int *, VirtualDev **, int) { return vids.insert(v->id), true; });
    return vids;
}

// Gives the first part of a generated device name. Several types share a word, for example 5, 6,
// 24 and 25 are all "Replica", and a type not listed counts as "Disk".
const char *kindOf(int type) {
    switch (type) {
        case 2:
            return "NAS";
        case 5:
        case 6:
        case 24:
        case 25:
            return "Replica";
        case 7:
            return "System";
        case 9:
            return "Snapshot";
        case 10:
        case 11:
        case 23:
            return "View";
        case 12:
            return "Cache";
        case 13:
            return "Emberfield";
        case 15:
            return "Repository";
        case 16:
        case 17:
            return "Tape";
        case 20:
            return "Library";
        case 21:
            return "Drive";
        case 22:
            return "BMR";
        default:
            return "Disk";
    }
}

// Answers 1 when the client or its assignment is new, 0 when both were there already, -1 on
// failure.
int connect(const char *fn, Tessel *t, int vid, const char *clientName, int typeA, int typeB) {
    VirtualDev *v = getVirtualDev(t, vid);
    if (v == nullptr || clientName == nullptr || clientName[0] == '\0') {
        tlog_msg(1, "%s: no virtual device %d or no client name", fn, vid);
        return -1;
    }
    // Checked before the client is looked up or added, so a device of the wrong type leaves no new
    // client behind.
    if (v->type != typeA && v->type != typeB) {
        tlog_msg(1, "%s: virtual device %d is of type %d", fn, vid, v->type);
        return -1;
    }
    // Must be asked before XMLAddSANClient, which creates a missing client; afterwards the name
    // would be found either way.
    bool existed = clientNamed(t, clientName) != nullptr;
    SANClient *c = XMLAddSANClient(t, clientName);
    if (c == nullptr) return -1;
    int added = XMLAddVirtualDevToClient(t, c, v, 4);
    if (added < 0) return -1;
    return added == 1 || !existed ? 1 : 0;
}

}  // namespace

// Answers the existing client when the name is known, so repeated calls do not add duplicates. The
// record stays in the tessel's list and is not the caller's to free.
SANClient *XMLAddSANClient(Tessel *tessel, const char *name) {
    if (tessel == nullptr || name == nullptr || name[0] == '\0') return nullptr;
    if (SANClient *c = clientNamed(tessel, name)) return c;
    // nextClientId is only a starting point, as its id may be taken. If it is 5 while 5 and 6 are
    // in use, the new client gets 7 and nextClientId becomes 8.
    int id = tessel->nextClientId > 0 ? tessel->nextClientId : 1;
    while (clientIdUsed(tessel, id)) ++id;
    auto *c = static_cast<SANClient *>(calloc(1, sizeof(SANClient)));
    if (c == nullptr || (c->name = strdup(name)) == nullptr) {
        free(c);
        tlog_msg(0, "XMLAddSANClient: cannot allocate memory");
        return nullptr;
    }
    c->id = id;
    if (!append(&tessel->sanClients, &tessel->sanClientCount, c, 64)) {
        // The client owns its copied name by now, so it has to be emptied before it is freed.
        emptySANClient(c);
        free(c);
        tlog_msg(0, "XMLAddSANClient: cannot allocate memory");
        return nullptr;
    }
    // Moved on only after the append worked, so a failed call uses up no id.
    tessel->nextClientId = id + 1;
    return c;
}

// Answers 1 when an assignment was added, 0 when the client already had one for this device, -1 on
// failure.
int XMLAddVirtualDevToClient(Tessel *tessel, SANClient *client, const VirtualDev *vdev, int access) {
    if (tessel == nullptr || client == nullptr || vdev == nullptr) return -1;
    // All groups are searched, not just the one that would take the new entry, so a device is not
    // assigned twice. An assignment found here keeps its old access value.
    for (int g = 0; client->resourceGroups && g < client->resourceGroupCount; ++g) {
        const ResourceGroup *rg = client->resourceGroups[g];
        for (int i = 0; rg && rg->assignments && i < rg->assignmentCount; ++i)
            if (rg->assignments[i] && rg->assignments[i]->vid == vdev->id) return 0;
    }
    ResourceGroup *group = nullptr;
    // New assignments go to the first group that is not null; a group is created only if there is
    // none.
    for (int g = 0; group == nullptr && client->resourceGroups && g < client->resourceGroupCount; ++g)
        group = client->resourceGroups[g];
    bool madeGroup = false;
    if (group == nullptr) {
        group = static_cast<ResourceGroup *>(calloc(1, sizeof(ResourceGroup)));
        if (group == nullptr || !append(&client->resourceGroups, &client->resourceGroupCount, group, 64)) {
            free(group);
            return -1;
        }
        madeGroup = true;
    }
    auto *a = static_cast<ResourceAssignment *>(calloc(1, sizeof(ResourceAssignment)));
    if (a && append(&group->assignments, &group->assignmentCount, a, 64)) {
        a->vid = vdev->id;
        a->access = uint8_t(access);
        return 1;
    }
    free(a);
    // A group made by this call was appended last, so lowering the count takes it off again. A
    // group that was there before is left in place.
    if (madeGroup) {
        client->resourceGroups[--client->resourceGroupCount] = nullptr;
        emptyResourceGroup(group);
        free(group);
    }
    tlog_msg(0, "XMLAddVirtualDevToClient: cannot allocate memory");
    return -1;
}

// Answers the number of entries removed from both the resource groups and the FC device lists: one
// assignment and two FC entries give 3. Finding none gives 0, not an error. Groups left without
// entries stay.
int XMLRemoveVirtualDevFromClientEx(Tessel *tessel, SANClient *client, int vid) {
    if (tessel == nullptr || client == nullptr) return -1;
    int removed = 0;
    for (int g = 0; client->resourceGroups && g < client->resourceGroupCount; ++g) {
        ResourceGroup *rg = client->resourceGroups[g];
        if (rg)
            removed += removeWhere(
                rg->assignments, &rg->assignmentCount,
                [&](const ResourceAssignment *a) { return a->vid == vid; }, emptyResourceAssignment);
    }
    for (int i = 0; client->fcDeviceInfo && i < client->fcDeviceInfoCount; ++i) {
        FCDeviceInfo *info = client->fcDeviceInfo[i];
        if (info)
            removed += removeWhere(
                info->devs, &info->devCount, [&](const FCDev *d) { return d->vid == vid; }, emptyFCDev);
    }
    return removed;
}

// Works in three steps: unlink the device, clear what still points to it, then free it. With
// freeIt 0 the unlinked record is left to the caller, who needs a pointer to it from before the
// call, since only 0 or -1 comes back.
int XMLDeleteVirtualDev(Tessel *tessel, int vid, int freeIt) {
    VirtualDev *gone = nullptr;
    forEachVDev(tessel, [&](VirtualDev *v, int *count, VirtualDev **devs, int i) {
        if (v->id != vid) return true;
        gone = v;
        if (devs) {
            devs[i] = nullptr;
            compactPtrArray(reinterpret_cast<void **>(devs), *count, count);
        }
        // Stops the walk, because closing the gap has just moved the entries it was stepping
        // through.
        return false;
    });
    if (gone == nullptr) return -1;
    for (int i = 0; tessel->sanClients && i < tessel->sanClientCount; ++i)
        if (tessel->sanClients[i]) XMLRemoveVirtualDevFromClientEx(tessel, tessel->sanClients[i], vid);
    // These pointers and the parent links below are compared with the device's address, so they
    // are cleared before the memory goes; otherwise they would point to a freed record.
    if (tessel->tleRepository == gone) tessel->tleRepository = nullptr;
    if (tessel->lastVDevLookup == gone) tessel->lastVDevLookup = nullptr;
    forEachVDev(tessel, [&](VirtualDev *v, int *, VirtualDev **, int) {
        if (v->parent == gone) v->parent = nullptr;
        return true;
    });
    if (freeIt) {
        emptyVirtualDev(gone);
        free(gone);
    }
    return 0;
}

// Accepts types 2 and 11 only, which kindOf names "NAS" and "View".
int XMLAddVDevConnection(Tessel *tessel, int vid, const char *clientName) {
    return connect("XMLAddVDevConnection", tessel, vid, clientName, 2, 11);
}

// Accepts types 22 and 23 only, which kindOf names "BMR" and "View".
int XMLAddBMRConnection(Tessel *tessel, int vid, const char *clientName) {
    return connect("XMLAddBMRConnection", tessel, vid, clientName, 22, 23);
}

int XMLGetNextVdevId(Tessel *tessel) {
    if (tessel == nullptr) return -1;
    std::set<int> used = vidsInUse(tessel);
    // The search runs upwards from nextVirtualDevId and does not look at lower ids.
    // kResourceVidBase itself is already out of range.
    int vid = tessel->nextVirtualDevId > 0 ? tessel->nextVirtualDevId : 1;
    while (vid < kResourceVidBase && used.count(vid)) ++vid;
    if (vid >= kResourceVidBase) {
        tlog_msg(0, "XMLGetNextVdevId: no virtual device id below %d is free", kResourceVidBase);
        return -1;
    }
    // Moving the counter reserves the id, so a second call answers another one even before a
    // device with the first has been added.
    tessel->nextVirtualDevId = vid + 1;
    return vid;
}

// The name is a fresh copy that the caller frees; null also means that memory ran out.
char *XMLVDevNameGen(const Tessel *tessel, const VirtualDev *vdev) {
    if (tessel == nullptr || vdev == nullptr) return nullptr;
    std::vector<const char *> names;
    forEachVDev(tessel, [&](VirtualDev *v, int *, VirtualDev **, int) {
        // The device itself is left out, so its own present name does not count as taken.
        if (v != vdev && v->name) names.push_back(v->name);
        return true;
    });
    auto taken = [&](const std::string &n) {
        for (const char *s : names)
            if (sameText(s, n.c_str())) return true;
        return false;
    };
    std::string base = std::string(kindOf(vdev->type)) + "-" + std::to_string(vdev->id), name = base;
    // For type 2 and id 7 this tries "NAS-7", then "NAS-7.1", "NAS-7.2" and so on. It ends because
    // the list of taken names is finite.
    for (int n = 1; taken(name); ++n) name = base + "." + std::to_string(n);
    return strdup(name.c_str());
}

// Splits the users string at its commas. When null comes back, a count of -1 tells missing
// properties or a missing string from one that holds no names.
char **XMLGetISCSIUserList(const ISCSIProperties *props, int *count) {
    int dummy;
    if (count == nullptr) count = &dummy;
    *count = -1;
    if (props == nullptr || props->users == nullptr) return nullptr;
    *count = 0;
    std::vector<std::string> pieces;
    const char *s = props->users;
    for (;;) {
        const char *comma = strchr(s, ',');
        size_t len = comma ? size_t(comma - s) : strlen(s);
        // Empty pieces are dropped, so ",a,,b" gives "a" and "b". Blanks around a name are kept.
        if (len) pieces.emplace_back(s, len);
        if (comma == nullptr) break;
        s = comma + 1;
    }
    if (pieces.empty()) return nullptr;
    // The extra zeroed slot ends the list with a null pointer. The caller frees each string and
    // then the list.
    auto **list = static_cast<char **>(calloc(pieces.size() + 1, sizeof(char *)));
    for (size_t i = 0; list && i < pieces.size(); ++i) {
        list[i] = strdup(pieces[i].c_str());
        if (list[i] == nullptr) {
            for (size_t k = 0; k < i; ++k) free(list[k]);
            free(list);
            // A null list ends the loop through its condition and leads to the error return below.
            list = nullptr;
        }
    }
    if (list == nullptr) {
        tlog_msg(0, "XMLGetISCSIUserList: cannot allocate memory");
        return nullptr;
    }
    *count = int(pieces.size());
    return list;
}

// A comparison function for qsort over an array of section pointers, so each argument is the
// address of a pointer.
int XMLComparePDevSectionSeq(const void *a, const void *b) {
    const PDevSection *x = *static_cast<PDevSection *const *>(a);
    const PDevSection *y = *static_cast<PDevSection *const *>(b);
    // Null entries sort to the end: a null x against a real y gives 1, and two nulls are equal.
    if (x == nullptr || y == nullptr) return (x == nullptr) - (y == nullptr);
    // Comparing instead of subtracting cannot overflow: 3 against 5 gives 0 - 1, which is -1.
    return (x->seqNo > y->seqNo) - (x->seqNo < y->seqNo);
}
