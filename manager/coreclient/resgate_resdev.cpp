// Resource devices stacked on a virtual device during its add.
#include "resgate_resdev.h"

#include <cstring>

#include "iostillpoint.h"
#include "mgr_trace.h"
#include "resgate_addvdev.h"
#include "resgate_cache.h"
#include "resgate_chardev.h"
#include "resgate_remove.h"
#include "resgate_util.h"

namespace {

// Device types that resdevLinkSources acts on. link_source takes whatever is neither 9 nor 12 for
// an Emberfield, so a further type needs its own branch in both functions.
constexpr int kTypeStillpoint = 9, kTypeCache = 12, kTypeEmberfield = 13;
// Units without a constant fall to a default in the conversions below: KiB for a size and minutes
// for an interval.
constexpr int kSizeMiB = 1, kSizeGiB = 2, kIntervalHours = 1, kIntervalSeconds = 3;
constexpr int kEmberfieldEnable = 0, kEmberfieldDisable = 1;
constexpr char kResetEnv[] = "BVRESETSP";

enum class Kind { Cache, GroupCache, Emberfield, Stillpoint };

// Trace formats of one kind. procure passes two ids to lost, the device and then the resource, and
// one id to each of the others, so a changed text must keep its conversions.
struct KindText {
    const char *lost, *loaded, *notLoaded, *notLoadable;
};

const KindText &text_of(Kind k) {
    static const KindText cache{"VirtualDev id %d has a lost cache id %d\n", "cache vd %d loaded\n",
                                "cache vd %d not loaded yet. Let me load it.\n", "cache vd %d is not loadable.\n"};
    // Borrows three texts from cache, which therefore has to be initialized first.
    static const KindText group{"VirtualDev id %d has a lost group cache id %d\n", cache.loaded, cache.notLoaded,
                                cache.notLoadable};
    static const KindText ember{"VirtualDev id %d has a lost emberfield id %d\n", "emberfield vd %d loaded\n",
                                "emberfield vd %d not loaded yet. Let me load it.\n",
                                "emberfield vd %d is not loadable.\n"};
    static const KindText still{"VirtualDev id %d has a lost snapshot id %d\n", "stillpoint vd %d loaded\n",
                                "stillpoint vd %d not loaded yet. Let me load it.\n",
                                "stillpoint vd %d is not loadable.\n"};
    switch (k) {
    case Kind::Cache: return cache;
    case Kind::GroupCache: return group;
    case Kind::Emberfield: return ember;
    default: return still;
    }
}

// Link asks the caller to bind now, while NoLink leaves the binding to the resource's own add.
// After Lost or LoadFailed there is nothing to bind, and the caller decides whether the add fails.
enum class Proc { Link, NoLink, Lost, LoadFailed };

// Finds resource r, loads it when the core lacks it; whether to link now.
Proc procure(const ResdevCall &c, Kind kind, int r) {
    const KindText &t = text_of(kind);
    VirtualDev *res = XMLGetVDevByID(c.tessel, r);
    if (!res) {
        RESGATE_TRACE(0, t.lost, c.vdev->id, r);
        return Proc::Lost;
    }
    // A resource that is already loaded gets Link even when c.isNew is set, because no nested add
    // runs here that could bind it.
    if (isVDevLoaded(r, c.fd)) {
        RESGATE_TRACE(2, t.loaded, r);
        return Proc::Link;
    }
    RESGATE_TRACE(2, t.notLoaded, r);
    int result;
    // The resource goes through the same add as the device it serves, with the same isNew,
    // descriptor and dynamic information. An incomplete or foreign one is never handed to the
    // core.
    if (XMLIsVDevComplete(c.tessel, res) && !XMLIsVDevForeign(c.tessel, res)) {
        result = __addVDev(c.tessel, res, c.isNew, c.forceTape, c.fd, c.dinfo);
    } else {
        RESGATE_TRACE(2, t.notLoadable, r);
        result = ADDVDEV_BAD_INPUT;
    }
    RESGATE_TRACE(2, "finish creating vd %d returns %d\n", r, result);
    // Only a negative result is a failure; a positive one counts as loaded.
    if (result < 0) return Proc::LoadFailed;
    // A new resource device binds itself from its own add.
    return c.isNew ? Proc::NoLink : Proc::Link;
}

void remove_by_vid(const ResdevCall &c, int vid) {
    // An id the configuration does not know is passed over, and the outcome of the removal does
    // not reach the caller.
    if (VirtualDev *d = XMLGetVDevByID(c.tessel, vid)) removeVirtualDev(c.tessel, d, c.fd);
}

// Answers 0 both for a disabled cache and for a missing record, so callers can test the id and
// then use the record without a null check.
int cache_vid(const VirtualDev *v) { return v->cacheEnabled && v->cacheResource ? v->cacheResource->vid : 0; }
int ember_vid(const VirtualDev *v) {
    return v->emberfieldEnabled && v->emberfieldResource ? v->emberfieldResource->vid : 0;
}

// The Emberfield policy of device vid from its settings; a value that does not fit the record skips it.
void ember_policy(const ResdevCall &c, int vid, const EmberfieldResource &e) {
    // Both products are computed in 64 bits so that the range checks see the true value: 4 GiB
    // gives 4294967296, one more than UINT32_MAX, and is refused instead of wrapping to 0.
    const uint64_t bytes = resdevEmberfieldBytes(e.size, e.sizeUnit);
    const uint64_t secs = resdevEmberfieldSeconds(e.interval, e.intervalUnit);
    if (bytes > UINT32_MAX) {
        RESGATE_TRACE(0, "Emberfield vid %d size %llu does not fit the policy record", e.vid,
                      static_cast<unsigned long long>(bytes));
        return;
    }
    if (secs > UINT32_MAX) {
        RESGATE_TRACE(0, "Emberfield vid %d interval %llu does not fit the policy record", e.vid,
                      static_cast<unsigned long long>(secs));
        return;
    }
    int action = e.suspended ? kEmberfieldDisable : kEmberfieldEnable;
    // Size goes first and interval last, with the two policy parameters between them. The casts
    // keep the 32-bit pattern, so 3 GiB (3221225472) travels as a negative int with the same bits.
    int params[4] = {int(uint32_t(bytes)), e.policyParam3, e.policyParam4, int(uint32_t(secs))};
    int answers[5] = {};
    efioEmberfieldPolicy(vid, &action, params, answers, c.fd);
}

void still_policy(const ResdevCall &c, int vid, const SnapshotResource &s) {
    spioSetPolicy(vid, s.policyFlag, 0, s.policyOption, s.policyValue, c.fd);
}

// True only when the setting reads exactly "0", which is also the default passed to the lookup; a
// null answer gives false. The forward pass consults it for Stillpoint trouble: true fails the
// add, false lets it go on.
bool reset_fails() {
    char buf[64];
    const char *v = XMLGetEnv(kResetEnv, buf, "0", sizeof buf);
    return v && strcmp(v, "0") == 0;
}

SnapshotGroup *group_of_cache(const ResdevCall &c, int vid) {
    // Ids below the base belong to ordinary devices. Above it the remainder is the group id, so
    // 5000007 looks up group 7; the result can still be null when no such group is configured.
    if (vid < RESDEV_GROUP_CACHE_BASE) return nullptr;
    return XMLGetSnapshotGroupByID(c.tessel, vid - RESDEV_GROUP_CACHE_BASE);
}

// The reverse link of a type 9, 12 or 13 device to the device it serves.
int link_source(const ResdevCall &c, VirtualDev *src, const char *none, int *status) {
    VirtualDev *v = c.vdev;
    // A new resource device must have a source, because procure left the binding to this step. For
    // an existing one a missing source is no error.
    if (c.isNew && !src) {
        RESGATE_TRACE(2, none, v->id);
        *status = ADDVDEV_LINK_FAILED;
        return 1;
    }
    // When an existing device's source is not loaded yet, the link is left to the source's own
    // add, whose forward pass finds this resource loaded and binds it.
    if (!src || (!c.isNew && !isVDevLoaded(src->id, c.fd))) return 0;
    const int flag = c.isNew ? 1 : 0;
    int r;
    // The three requests take the same order, source first and resource second; only the service
    // differs by type.
    if (v->type == kTypeStillpoint)
        r = spioSetupResourceDelayDXML(src->id, v->id, flag, c.fd, c.dinfo);
    else if (v->type == kTypeCache)
        r = cioSetupResourceDelayDXML(src->id, v->id, flag, c.fd, c.dinfo);
    else
        r = efioSetupResourceDelayDXML(src->id, v->id, flag, c.fd, c.dinfo);
    if (r < 0) {
        *status = ADDVDEV_LINK_FAILED;
        return 1;
    }
    // The policy follows a successful link and is addressed to the source device, as in the
    // forward pass, not to the resource device being added.
    if (v->type == kTypeStillpoint && src->snapshotResource) still_policy(c, src->id, *src->snapshotResource);
    if (v->type == kTypeEmberfield && src->emberfieldResource) ember_policy(c, src->id, *src->emberfieldResource);
    return 0;
}

}  // namespace

uint64_t resdevEmberfieldBytes(int size, int sizeUnit) {
    // Going through uint32_t keeps the shift in 64 bits: 64 MiB becomes 64 << 20 = 67108864, and
    // even the largest 32-bit size shifted by 30 does not overflow.
    const unsigned shift = sizeUnit == kSizeMiB ? 20 : sizeUnit == kSizeGiB ? 30 : 10;
    return uint64_t(uint32_t(size)) << shift;
}

uint64_t resdevEmberfieldSeconds(int interval, int intervalUnit) {
    // Two hours give 7200 and five minutes 300. The product is 64-bit, so the caller can detect an
    // interval too long for the record.
    const uint64_t per = intervalUnit == kIntervalHours ? 3600 : intervalUnit == kIntervalSeconds ? 1 : 60;
    return uint64_t(uint32_t(interval)) * per;
}

int resdevStackForward(const ResdevCall &c, int *status) {
    (void)status;  // every forward failure keeps the status held before it
    VirtualDev *v = c.vdev;
    const int vid = v->id;
    // A group cache is first set up with source 0, that is, without any member device. A failure
    // is only traced and the add continues.
    if (v->type == kTypeCache && group_of_cache(c, vid)) {
        if (cioSetupResourceDelayDXML(0, vid, c.isNew, c.fd, c.dinfo) != 0)
            RESGATE_TRACE(0, "Failed to established standalone group cache %d", vid);
    }
    // Resources are handled in a fixed order: cache, group cache, Emberfield, Stillpoint. A
    // failure that returns 1 skips the later ones, and the clean-up in a later step reaches back
    // to the earlier resources.
    if (int cv = cache_vid(v)) {
        Proc p = procure(c, Kind::Cache, cv);
        if (p == Proc::Lost || p == Proc::LoadFailed) return 1;
        if (p == Proc::Link && cioSetupResourceDelayDXML(vid, cv, 0, c.fd, c.dinfo) != 0) {
            RESGATE_TRACE(0, "Virtual device id %d failed to establish vid %d as cache. Remove both virtual devices.\n",
                          vid, cv);
            remove_by_vid(c, cv);
            return 1;
        }
    }
    // The group cache serves other members too, so a failed link fails this add but does not
    // remove the cache device, unlike the private cache above.
    if (SnapshotGroup *g = v->snapshotGroup; g && g->groupCacheEnabled && g->groupCache) {
        const int gv = g->groupCache->vid;
        Proc p = procure(c, Kind::GroupCache, gv);
        if (p == Proc::Lost || p == Proc::LoadFailed) return 1;
        if (p == Proc::Link && cioSetupResourceDelayDXML(vid, gv, 0, c.fd, c.dinfo) != 0) {
            RESGATE_TRACE(0,
                          "Virtual device id %d failed to establish vid %d as cache. Remove virtual devices and "
                          "leave group cache device loaded\n",
                          vid, gv);
            return 1;
        }
    }
    if (int ev = ember_vid(v)) {
        Proc p = procure(c, Kind::Emberfield, ev);
        if (p == Proc::Lost || p == Proc::LoadFailed) return 1;
        if (p == Proc::Link) {
            if (efioSetupResourceDelayDXML(vid, ev, 0, c.fd, c.dinfo) != 0) {
                RESGATE_TRACE(0,
                              "Virtual device id %d failed to establish vid %d as emberfield. Remove both virtual "
                              "devices.\n",
                              vid, ev);
                remove_by_vid(c, ev);
                // The device's own cache was handled earlier in this call, so it goes too; a group
                // cache stays loaded.
                if (int cv = cache_vid(v)) remove_by_vid(c, cv);
                return 1;
            }
            // ember_vid returned nonzero only with a record present, so the dereference holds.
            ember_policy(c, vid, *v->emberfieldResource);
        }
    }
    if (v->snapshotEnabled && v->snapshotResource) {
        const int sv = v->snapshotResource->vid;
        Proc p = procure(c, Kind::Stillpoint, sv);
        if (p == Proc::Lost) return 1;
        if (p == Proc::LoadFailed) {
            // A Stillpoint resource that cannot be loaded is fatal only while reset_fails is true.
            // Otherwise the add goes on without a link or policy.
            if (!reset_fails()) return 0;
            removeCharDev(v, c.fd);
            return 1;
        }
        if (p == Proc::Link) {
            if (spioSetupResourceDelayDXML(vid, sv, 0, c.fd, c.dinfo) != 0) {
                RESGATE_TRACE(0,
                              "Virtual device id %d failed to establish vid %d as snapshot resource. Remove both "
                              "virtual devices.\n",
                              vid, sv);
                remove_by_vid(c, sv);
                if (int cv = cache_vid(v)) remove_by_vid(c, cv);
                if (int ev = ember_vid(v)) remove_by_vid(c, ev);
                // The resources are removed in either case; the setting decides only whether the
                // add itself fails.
                return reset_fails() ? 1 : 0;
            }
            still_policy(c, vid, *v->snapshotResource);
        }
    }
    return 0;
}

int resdevLinkSources(const ResdevCall &c, int *status) {
    VirtualDev *v = c.vdev;
    // Reverse direction: the device being added is itself a resource and looks for the device it
    // serves. Other types have nothing to do here.
    switch (v->type) {
    case kTypeStillpoint:
        return link_source(c, XMLFindStillpointSourceVirtualDev(c.tessel, v),
                           "Stillpoint Virtual Device %d does not have source device.\n", status);
    case kTypeEmberfield:
        return link_source(c, XMLFindEmberfieldSourceVirtualDev(c.tessel, v),
                           "Emberfield Virtual Device %d does not have source device.\n", status);
    case kTypeCache:
        // The id must also match the group's configured cache record; otherwise the device is
        // treated as an ordinary cache with a single source.
        if (SnapshotGroup *g = group_of_cache(c, v->id);
            g && g->groupCacheEnabled && g->groupCache && g->groupCache->vid == v->id) {
            for (int i = 0; i < g->memberCount; ++i) {
                SnapshotGroupMember *m = g->members ? g->members[i] : nullptr;
                // Members not loaded yet are skipped, since each binds itself in its own forward
                // pass. A failed member link does not stop the loop or fail the add.
                if (m && isVDevLoaded(m->vid, c.fd)) cioSetupResourceDelayDXML(m->vid, v->id, c.isNew, c.fd, c.dinfo);
            }
            return 0;
        }
        return link_source(c, XMLFindCacheSourceVirtualDev(c.tessel, v),
                           "Cache Virtual Device %d does not have source device.\n", status);
    default:
        return 0;
    }
}
