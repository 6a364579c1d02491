// Look-ups and setters of the dynamic configuration; the two that change a file take its lock.
#include <cerrno>
#include <cstring>
#include <string>

#include "bvntrace.h"
#include "qlnxml.h"
#include "qlnxml_internal.h"
#include "qxutil.h"

using namespace qlnxml;

namespace {

// Runs change(info) on the file under its lock and writes the file back when change answers above 0
// (something changed). Answers 0, change's negative result, or the failure to lock, read or write.
template <class Change>
int underLock(const char *fn, const char *path, Change change) {
    // A null path stands for this server's own brevan.dat. Nothing is locked yet when the name
    // turns out empty, so a plain return is enough.
    std::string file = path ? path : ownFile("brevan.dat");
    if (file.empty()) {
        tlog_msg(0, "%s: this server's configuration folder is not known", fn);
        return -ENOENT;
    }
    QXLOCK *lock = qxLockDXML(file.c_str(), 15);
    if (lock == nullptr) {
        tlog_msg(0, "%s: cannot lock %s", fn, file.c_str());
        return -ENOLCK;
    }
    int rc;
    // Read only once the lock is held: a copy read earlier could be written back over another
    // process's update.
    DynamicInfo *info = readDynamicInfo(file.c_str());
    if (info == nullptr) {
        tlog_msg(0, "%s: cannot parse dynamic configuration %s", fn, file.c_str());
        rc = -EIO;
    } else {
        rc = change(info);
        // Only a result above 0 reaches the write, whose own result then replaces it. An answer of
        // 0 leaves the file alone, and a negative one goes back to the caller.
        if (rc > 0) rc = cacheDynamicInfo(file.c_str(), info);
    }
    // A failed parse falls through to here too, so the lock is given back in one place.
    freeDynamicInfo(info);
    qxUnlockSem(lock, 0);
    return rc;
}

// Sets or clears the bits; answers 1 when the mask changed, 0 when it was already so, -ENOENT.
int setAccessible(DynamicInfo *info, int vid, uint32_t mask, int value) {
    DIVirtualDev *d = getDIVirtualDev(info, vid);
    if (d == nullptr) return -ENOENT;
    // Any non-zero value sets. With a mask of 5, clearing 4 gives 1; setting 12 on that gives 13.
    uint32_t now = value ? d->accessibleMask | mask : d->accessibleMask & ~mask;
    if (now == d->accessibleMask) return 0;
    d->accessibleMask = now;
    return 1;
}

// Both ends count: 7 and 12 are a running check, 6 and 13 are not.
bool fsckRunning(uint8_t state) {
    return state >= 7 && state <= 12;
}

}  // namespace

DIVirtualDev *DIXMLGetVirtualDevByVID(DynamicInfo *info, int vid) {
    return getDIVirtualDev(info, vid);
}

DIPhysicalAdapter *DIXMLGetPhysicalAdapter(DynamicInfo *info, int number) {
    DIPhysicalResource *r = info ? &info->physicalResource : nullptr;
    for (int i = 0; r && r->physicalAdapter && i < r->adptrCount; ++i)
        if (r->physicalAdapter[i] && r->physicalAdapter[i]->number == number) return r->physicalAdapter[i];
    return nullptr;
}

// One disk can appear under several adapters, so the scan goes on past an offline match. The first
// path with status 1 wins; without one, the first match of any status is returned.
DIPhysicalDev *DIXMLGetPhysicalDevByGuidEx(DynamicInfo *info, const char *guid) {
    if (info == nullptr || guid == nullptr) return nullptr;
    DIPhysicalDev *first = nullptr;
    const DIPhysicalResource &r = info->physicalResource;
    for (int i = 0; r.physicalAdapter && i < r.adptrCount; ++i) {
        const DIPhysicalAdapter *a = r.physicalAdapter[i];
        for (int k = 0; a && a->physicalDev && k < a->devCount; ++k) {
            DIPhysicalDev *d = a->physicalDev[k];
            if (d == nullptr || !sameText(d->guid, guid)) continue;
            if (d->status == 1) return d;
            if (first == nullptr) first = d;
        }
    }
    return first;
}

// Works on a record the caller already holds: no lock is taken and nothing is written. The
// helper's 1 for "changed" becomes 0 here.
int _DIXMLSetVDevAccessible(DynamicInfo *info, int vid, uint32_t mask, int value) {
    if (info == nullptr) return -EINVAL;
    int rc = setAccessible(info, vid, mask, value);
    return rc < 0 ? rc : 0;
}

int DIXMLSetVDevAccessible(const char *path, int vid, uint32_t mask, int value) {
    int rc = underLock("DIXMLSetVDevAccessible", path,
                       [&](DynamicInfo *info) { return setAccessible(info, vid, mask, value); });
    if (rc == -ENOENT)
        tlog_msg(1, "DIXMLSetVDevAccessible: no virtual device %d in %s", vid, path ? path : "brevan.dat");
    return rc;
}

int DIXMLCleanupStatus(const char *path) {
    return underLock("DIXMLCleanupStatus", path, [](DynamicInfo *info) {
        int changed = 0;
        DISANResources &r = info->sanResource;
        for (int i = 0; r.virtualDev && i < r.virtualDevCount; ++i) {
            DIVirtualDev *d = r.virtualDev[i];
            if (d == nullptr) continue;
            // The flag is raised only where a value really differs, so a second clean-up in a row
            // does not rewrite the file.
            if (d->accessibleMask != 0) d->accessibleMask = 0, changed = 1;
            if (fsckRunning(d->nasStatus.state)) d->nasStatus.state = 0, changed = 1;
        }
        return changed;
    });
}

// Changes the record in memory only; the caller has to write it out. The state is stored
// unchecked.
int DXMLSMSetFailoverState(DynamicInfo *info, int state) {
    if (info == nullptr) return -1;
    info->failoverStateSM = state;
    return 0;
}

int DXMLFMSetFailoverState(DynamicInfo *info, int state) {
    if (info == nullptr) return -1;
    info->failoverStateFM = state;
    return 0;
}
