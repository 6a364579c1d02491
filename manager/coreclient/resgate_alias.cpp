// Alias groups of the core's path alias manager, and a device path's status in the dynamic
// configuration.
#include "resgate_alias.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "brevan_mgt_records.h"
#include "bv_byteorder.h"
#include "conf_fd.h"
#include "corelink.h"
#include "mgr_trace.h"
#include "qxutil.h"
#include "resgate_settings.h"
#include "resgate_util.h"

namespace {

// Byte offsets into two different management records. kGuidAt, kPolicyAt and kGroupsAt belong to
// the assign record built by put_head and fill_ioctl_assign_alias_parm; kCursorAt, kResultAt,
// kMaxPathAt and kPathsAt belong to the enumerate record in getNextSCSIAliasing. The GUID is 16
// raw bytes in both, but starts at 1 in one and at 5 in the other.
constexpr size_t kGuidAt = 1, kGuidBytes = 16, kPolicyAt = 20, kGroupsAt = 24;
constexpr size_t kCursorAt = 5, kResultAt = 304, kMaxPathAt = 612, kPathsAt = 616;
constexpr int kPolicyDirect = 0, kPolicyOther = 1;
constexpr char kDirectAccess[] = "Direct-Access";
// Must stay negative: remove_invalid_scsi_alias frees whatever has a group_num below zero.
constexpr int kMarked = -1;
// A null path matches nothing, and group_num is not compared, so two paths in different groups can
// still be the same address.
bool same(const DeviceAlias *a, int h, int c, int i, int l) {
    return a && a->host == h && a->channel == c && a->id == i && a->lun == l;
}
// The device's own address or one of its alias paths.
bool device_has(const PhysicalDev *d, const DeviceAlias *p) {
    if (same(p, d->adapter, d->channel, d->id, d->lun)) return true;
    for (int i = 0; i < d->aliasCount; ++i)
        if (d->aliases && d->aliases[i] && same(p, d->aliases[i]->host, d->aliases[i]->channel, d->aliases[i]->id,
                                               d->aliases[i]->lun))
            return true;
    return false;
}

// Lower-case text with dashes after bytes 4, 6, 8 and 10.
void guid_text(const uint8_t *g, char *out) {
    char *p = out;
    for (size_t i = 0; i < kGuidBytes; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
        // Size 3 leaves room for two digits and the terminator, which the next byte or dash
        // overwrites. Bytes 00 to 0f give 00010203-0405-0607-0809-0a0b0c0d0e0f, so out needs 37
        // characters with the final terminator.
        p += snprintf(p, 3, "%02x", g[i]);
    }
    *p = '\0';
}

// Leaves a zeroed record of the minimum length with no groups in it. Sent as it is with
// kPolicyOther, this is the form used to remove a GUID's group.
void put_head(std::vector<uint8_t> &rec, const char *guid, int policy) {
    rec.assign(ALIAS_ASSIGN_MIN, 0);
    rec[0] = ALIAS_SIG_ASSIGN;
    memcpyHex(&rec[kGuidAt], guid, int(kGuidBytes));
    store_le32(&rec[kPolicyAt], uint32_t(policy));
}

int send_assign(std::vector<uint8_t> &rec) {
    return exec_mgtcmd(BREVAN_ASSIGN_SCSI_ALIAS, rec.data(), int(rec.size()));
}

// Every group of the core, in the core's order, with its GUID text and whether it was removed.
struct Groups {
    // The three vectors run in parallel: index i means the same group in each. The groups are
    // owned here, so every return from addAllSCSIAliasing frees them.
    std::vector<SCSIAliasing *> groups;
    std::vector<std::string> guids;
    std::vector<bool> removed;
    ~Groups() {
        for (SCSIAliasing *g : groups) freeSCSIAliasing(g);
    }
};

// Walks every group of the core; fn(group, its GUID text) owns the group.
template <class Fn>
void walk(int fd, Fn fn) {
    std::vector<uint8_t> buf(ALIAS_ENUM_LEN);
    char cursor[ALIAS_GUID_TEXT], next[ALIAS_GUID_TEXT];
    snprintf(cursor, sizeof cursor, "%s", ALIAS_FIRST_CURSOR);
    while (SCSIAliasing *g = getNextSCSIAliasing(cursor, buf.data(), next, fd)) {
        // The group's own GUID becomes the cursor for the next step before fn runs, so the walk
        // does not need the group afterwards and fn is free to release it. The text passed to fn
        // lives in this buffer and is overwritten by the next step; fn must copy it to keep it.
        memcpy(cursor, next, sizeof cursor);
        fn(g, cursor);
    }
}

// Marks the paths pred selects and drops them; the number dropped.
template <class Pred>
int drop_paths(SCSIAliasing *g, Pred pred) {
    int n = 0;
    for (int i = 0; i < g->aliasCount; ++i)
        if (g->aliases[i] && pred(g->aliases[i])) {
            g->aliases[i]->group_num = kMarked;
            ++n;
        }
    // The array is compacted only when something was marked. A result of 0 tells the caller that
    // the group is unchanged and need not be sent again.
    if (n) remove_invalid_scsi_alias(g);
    return n;
}

}  // namespace

// Builds the assign record for pdev's GUID: the header, a group count at byte 24, then for each
// group a path count followed by its paths. With no paths the flag decides: true gives an empty
// record that removes the group, false gives one group holding the device's own address. Returns
// false only when memory runs out.
bool fill_ioctl_assign_alias_parm(std::vector<uint8_t> *rec, const PhysicalDev *pdev, DeviceAlias *const *paths,
                                  int count, bool removeWhenEmpty) {
    try {
        bool direct = pdev->deviceType && strcmp(pdev->deviceType, kDirectAccess) == 0;
        if (count <= 0 && removeWhenEmpty) {
            put_head(*rec, pdev->guid, kPolicyOther);
            return true;
        }
        put_head(*rec, pdev->guid, direct ? kPolicyDirect : kPolicyOther);
        RESGATE_TRACE(3, "ioctl assign-scsi-alias guid %s sig %x policy %d", pdev->guid ? pdev->guid : "",
                      ALIAS_SIG_ASSIGN, direct ? kPolicyDirect : kPolicyOther);
        // Sets the length to exactly 28, just past the group count, so that the first group is
        // appended at byte 28 and not after the padding put_head made. The minimum length is
        // restored at the end.
        rec->resize(kGroupsAt + 4);
        std::vector<DeviceAlias> own;
        std::vector<const DeviceAlias *> sorted;
        if (count <= 0) {
            DeviceAlias a{};
            a.host = pdev->adapter, a.channel = pdev->channel, a.id = pdev->id, a.lun = pdev->lun;
            // own receives this single element only, so the pointer taken to it in sorted stays
            // valid.
            own.push_back(a);
            sorted.push_back(&own[0]);
        } else {
            for (int i = 0; i < count; ++i)
                if (paths[i]) sorted.push_back(paths[i]);
            // A copy of the pointers is sorted: the caller's list keeps its order.
            std::stable_sort(sorted.begin(), sorted.end(), [](const DeviceAlias *a, const DeviceAlias *b) {
                return compareAliasGroup(&a, &b) < 0;
            });
        }
        uint32_t nGroup = 0;
        size_t groupAt = 0;
        for (size_t i = 0; i < sorted.size(); ++i) {
            const DeviceAlias *a = sorted[i];
            // A new group starts wherever group_num differs from the path before, which is why the
            // list has to be sorted first. Numbers 0, 0, 1 give two groups: the first at byte 28
            // with path count 2, the second at 32 + 2 * ALIAS_PATH_LEN with path count 1. The
            // number itself is not written; the position in the record carries the grouping.
            if (i == 0 || a->group_num != sorted[i - 1]->group_num) {
                groupAt = rec->size();
                rec->resize(groupAt + 4, 0);
                ++nGroup;
            }
            size_t at = rec->size();
            rec->resize(at + ALIAS_PATH_LEN, 0);
            store_le32(&(*rec)[at], uint32_t(a->host));
            store_le32(&(*rec)[at + 4], uint32_t(a->channel));
            store_le32(&(*rec)[at + 8], uint32_t(a->id));
            store_le32(&(*rec)[at + 12], uint32_t(a->lun));
            // The group's count is reached through its offset, not a saved pointer, because the
            // resize above may have moved the record.
            uint32_t nPath = load_le32(&(*rec)[groupAt]) + 1;
            store_le32(&(*rec)[groupAt], nPath);
            RESGATE_TRACE(3, "ioctl assign-scsi-alias nGroup %d nPath %d (%d %d %d %d)", int(nGroup), int(nPath),
                          a->host, a->channel, a->id, a->lun);
        }
        store_le32(&(*rec)[kGroupsAt], nGroup);
        if (rec->size() < ALIAS_ASSIGN_MIN) rec->resize(ALIAS_ASSIGN_MIN, 0);
        return true;
    } catch (const std::bad_alloc &) {
        RESGATE_TRACE(0, "Failed to allocate memory for scsi alias entry");
        return false;
    }
}

// Asks the core for the group that follows cursor and returns it as a new SCSIAliasing that the
// caller frees with freeSCSIAliasing. guidOut receives that group's GUID text, ready to be the
// next cursor. Null stands for the end of the list as well as for bad arguments and failures; only
// the trace tells them apart. buffer must hold ALIAS_ENUM_LEN bytes and is cleared on each call.
SCSIAliasing *getNextSCSIAliasing(const char *cursor, uint8_t *buffer, char *guidOut, int fd) {
    if (!cursor || !buffer || !guidOut) return nullptr;
    ConfFd conf(fd);
    if (!conf.ok()) return nullptr;
    memset(buffer, 0, ALIAS_ENUM_LEN);
    buffer[0] = ALIAS_SIG_ENUMERATE;
    memcpyHex(buffer + kCursorAt, cursor, int(kGuidBytes));
    // This field works both ways: it carries the largest number of paths accepted on the way in
    // and the number of paths returned on the way out.
    store_le32(buffer + kMaxPathAt, uint32_t(ALIAS_ENUM_MAX_PATHS));
    int rc = exec_mgtcmd(BREVAN_GET_SCSI_ATTRIBUTES, buffer, int(ALIAS_ENUM_LEN));
    int result = int(load_le32(buffer + kResultAt));
    // The end of the list is tested before the failure check so that a normal finish is traced at
    // level 3 and not as an error.
    if (rc >= 0 && result == ALIAS_ENUM_END) {
        RESGATE_TRACE(3, "No more SCSIAliasing to get.");
        return nullptr;
    }
    uint32_t n = load_le32(buffer + kMaxPathAt);
    // The path count comes from the reply, so it is bounded here before it sizes the array and
    // drives the reads from buffer. It is unsigned, so a negative value would show up as a huge
    // one and be refused too.
    if (rc < 0 || result < 0 || n > uint32_t(ALIAS_ENUM_MAX_PATHS)) {
        RESGATE_TRACE(0, "get scsi scsiAliasing failed ret=%d, STORAGE_ATTR.result=%d\n", rc, result);
        return nullptr;
    }
    auto *g = static_cast<SCSIAliasing *>(calloc(1, sizeof(SCSIAliasing)));
    // At least one slot is requested even for a group without paths, so a null array here stands
    // for a failed allocation.
    void **arr = g ? allocPtrArray(n ? int(n) : 1) : nullptr;
    if (!arr) {
        free(g);
        RESGATE_TRACE(0, "cannot allocate memory");
        return nullptr;
    }
    g->aliases = reinterpret_cast<DeviceAlias **>(arr);
    for (uint32_t i = 0; i < n; ++i) {
        auto *a = static_cast<DeviceAlias *>(calloc(1, sizeof(DeviceAlias)));
        if (!a) {
            freeSCSIAliasing(g);
            RESGATE_TRACE(0, "cannot allocate memory");
            return nullptr;
        }
        const uint8_t *p = buffer + kPathsAt + ALIAS_PATH_LEN * i;
        a->host = int(load_le32(p));
        a->channel = int(load_le32(p + 4));
        a->id = int(load_le32(p + 8));
        a->lun = int(load_le32(p + 12));
        a->group_num = int(load_le32(p + 16));
        g->aliases[i] = a;
        // The count grows only after the slot is filled, so if a later allocation fails,
        // freeSCSIAliasing is given a group whose count covers filled slots only.
        g->aliasCount = int(i + 1);
    }
    // The reply holds the found group's GUID in the same bytes that carried the cursor in the
    // request.
    guid_text(buffer + kCursorAt, guidOut);
    return g;
}

void freeSCSIAliasing(SCSIAliasing *group) {
    if (!group) return;
    emptySCSIAliasing(group);
    free(group);
}

// Frees the paths with a negative group_num and closes the gaps in place, keeping the order of the
// rest. Group numbers 0, -1, 1 become 0, 1 with the third slot set to null and aliasCount 2. Null
// entries are kept and counted, and the array itself is not reallocated.
void remove_invalid_scsi_alias(SCSIAliasing *group) {
    if (!group || !group->aliases) return;
    int kept = 0;
    for (int i = 0; i < group->aliasCount; ++i) {
        DeviceAlias *a = group->aliases[i];
        if (a && a->group_num < 0) {
            free(a);
            continue;
        }
        group->aliases[kept++] = a;
    }
    for (int i = kept; i < group->aliasCount; ++i) group->aliases[i] = nullptr;
    group->aliasCount = kept;
}

// Sends pdev's configured paths as its group, or its own address when it has none. It does not
// look at other groups that may hold the same paths; addSCSIAliasing clears those first.
int _addSCSIAliasing(const PhysicalDev *pdev, int fd) {
    if (!pdev) return ALIAS_FAILED;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    std::vector<uint8_t> rec;
    if (!fill_ioctl_assign_alias_parm(&rec, pdev, pdev->aliases, pdev->aliases ? pdev->aliasCount : 0, false))
        return ALIAS_FAILED;
    int rc = send_assign(rec);
    RESGATE_TRACE(3, "ioctl assign-scsi-alias returns %d", rc);
    if (rc < 0) {
        RESGATE_TRACE(0, "ioctl assign-scsi-alias errno = %d", errno);
        return ALIAS_FAILED;
    }
    return 0;
}

int _removeSCSIAliasing(const char *guid, int fd) {
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    std::vector<uint8_t> rec;
    try {
        put_head(rec, guid, kPolicyOther);
    } catch (const std::bad_alloc &) {
        RESGATE_TRACE(0, "ioctl remove-scsi-alias failed to allocate memory.");
        return ALIAS_FAILED;
    }
    if (send_assign(rec) < 0) {
        RESGATE_TRACE(0, "ioctl remove-scsi-alias errno = %d", errno);
        return ALIAS_FAILED;
    }
    return 0;
}

int removeSCSIAliasing(const PhysicalDev *pdev, int fd) {
    return pdev ? _removeSCSIAliasing(pdev->guid, fd) : -1;
}

// Sends what is left of group under owner's GUID. If no path is left, the record is the same empty
// one _removeSCSIAliasing sends, so an emptied group is removed and not replaced by the owner's
// own address.
int mc_reassign_scsi_alias(const PhysicalDev *owner, SCSIAliasing *group, int /*fd: a management code*/) {
    if (!owner || !group) return -1;
    std::vector<uint8_t> rec;
    if (!fill_ioctl_assign_alias_parm(&rec, owner, group->aliases, group->aliasCount, true)) {
        RESGATE_TRACE(0, "cannot allocate memory for ioctl_assign_alias");
        return -1;
    }
    if (send_assign(rec) < 0) {
        RESGATE_TRACE(0, "ioctl assign-scsi-alias errno = %d", errno);
        return -1;
    }
    return 0;
}

// Takes pdev's addresses out of the groups of other GUIDs, then sends pdev's own group. The order
// matters: the paths are given up by their former groups before pdev claims them.
int addSCSIAliasing(Tessel *tessel, const PhysicalDev *pdev, int fd) {
    if (!tessel || !pdev) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    const char *guid = pdev->guid ? pdev->guid : "";
    walk(conf.get(), [&](SCSIAliasing *g, const char *text) {
        if (strcmp(text, guid) != 0 && drop_paths(g, [&](const DeviceAlias *a) { return device_has(pdev, a); })) {
            // A shortened group is sent again under the device that the configuration lists for
            // its GUID; without such a device the whole group is removed.
            PhysicalDev *other = XMLGetDefaultPhysicalDevByGuid(tessel, text);
            if (!other)
                _removeSCSIAliasing(text, conf.get());
            else
                mc_reassign_scsi_alias(other, g, conf.get());
        }
        freeSCSIAliasing(g);
    });
    int rc = _addSCSIAliasing(pdev, conf.get());
    if (rc != 0) RESGATE_TRACE(1, "assign scsi alias of guid %s: %d", guid, rc);
    return 0;
}

// Brings the core in line with the configuration in three steps: collect the groups, remove or
// trim those that disagree with tessel, then send the devices whose group is absent or has the
// wrong size. Collecting first means that no group is changed while the walk is still running.
int addAllSCSIAliasing(Tessel *tessel, int fd) {
    if (!tessel) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    Groups all;
    try {
        walk(conf.get(), [&](SCSIAliasing *g, const char *text) {
            try {
                // Until this push succeeds the group has no other owner, so a failure frees it
                // here before the exception goes on. Afterwards the destructor of Groups takes
                // care of it.
                all.groups.push_back(g);
            } catch (...) {
                freeSCSIAliasing(g);
                throw;
            }
            all.guids.emplace_back(text);
            all.removed.push_back(false);
        });
    } catch (const std::bad_alloc &) {
        RESGATE_TRACE(0, "cannot get scsi alias info from zavivu");
        return -1;
    }
    for (size_t i = 0; i < all.groups.size(); ++i) {
        SCSIAliasing *g = all.groups[i];
        const char *text = all.guids[i].c_str();
        PhysicalDev *owner = XMLGetDefaultPhysicalDevByGuid(tessel, text);
        if (!owner) {
            _removeSCSIAliasing(text, conf.get());
            all.removed[i] = true;
            continue;
        }
        // Trimming also lowers g->aliasCount, which the device loop below compares with the
        // configured number.
        if (drop_paths(g, [&](const DeviceAlias *a) { return !device_has(owner, a); }))
            mc_reassign_scsi_alias(owner, g, conf.get());
    }
    XMLPDevIterator *it = XMLGetPhysicalDevIterator(tessel, XML_PDEV_MASK_ALL);
    for (int i = 0; it && i < it->count; ++i) {
        PhysicalDev *p = it->entries[i];
        if (!p || !p->guid) continue;
        SCSIAliasing *found = nullptr;
        // Groups removed above are still in the list and are skipped by their flag; otherwise a
        // stale entry could pass for a live group.
        for (size_t k = 0; k < all.groups.size() && !found; ++k)
            if (!all.removed[k] && strcasecmp(all.guids[k].c_str(), p->guid) == 0) found = all.groups[k];
        // A device without aliases still has one path, its own address. For a device with 2
        // aliases, a group trimmed from 3 paths to 2 is left alone, while one trimmed from 2 to 1
        // is sent again.
        int expected = p->aliasCount > 0 ? p->aliasCount : 1;
        if (!found || found->aliasCount != expected) _addSCSIAliasing(p, conf.get());
    }
    free(it);
    RESGATE_TRACE(3, "succeed to add all scsi aliasing");
    return 0;
}

// Does nothing when the two devices' alias lists compare equal. Otherwise the group under the old
// GUID is removed before the new device's group is added, as the two GUIDs may differ.
int updateSCSIAliasing(Tessel *tessel, const PhysicalDev *oldDev, const PhysicalDev *newDev) {
    if (!oldDev || !newDev) return -1;
    ConfFd conf(-1);
    if (!conf.ok()) {
        char err[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "updateSCSIAliasing() cannot open %s: %s\n", KBVCONF_DEVICE, strerror_mt(errno, err));
        return -1;
    }
    // These wrappers borrow the devices' arrays for the comparison and must not be passed to
    // freeSCSIAliasing.
    SCSIAliasing a{oldDev->aliasCount, oldDev->aliases}, b{newDev->aliasCount, newDev->aliases};
    if (cmpSCSIAliasing(&a, &b) == 0) return 0;
    _removeSCSIAliasing(oldDev->guid, conf.get());
    return addSCSIAliasing(tessel, newDev, conf.get());
}

int resolveAliasConflict(Tessel *tessel, const PhysicalDev *pdev, int *conflict, int fd) {
    if (conflict) *conflict = 0;
    if (!pdev) return -1;
    ConfFd conf(fd);
    if (!conf.ok()) return -1;
    const char *guid = pdev->guid ? pdev->guid : "";
    walk(conf.get(), [&](SCSIAliasing *g, const char *text) {
        if (strcasecmp(text, guid) == 0) {
            // The group under pdev's own GUID is right only if it matches the configuration path
            // by path at the same index, group number included. A device without aliases expects
            // the single own address that fill_ioctl_assign_alias_parm would send. A group that
            // differs is removed and not sent again here.
            bool right;
            if (pdev->aliasCount <= 0) {
                right = g->aliasCount == 1 && same(g->aliases[0], pdev->adapter, pdev->channel, pdev->id, pdev->lun);
            } else {
                right = g->aliasCount == pdev->aliasCount;
                for (int i = 0; right && i < g->aliasCount; ++i) {
                    const DeviceAlias *x = g->aliases[i], *y = pdev->aliases[i];
                    right = x && y && same(x, y->host, y->channel, y->id, y->lun) && x->group_num == y->group_num;
                }
            }
            if (!right) _removeSCSIAliasing(text, conf.get());
        } else {
            for (int i = 0; i < g->aliasCount; ++i) {
                const DeviceAlias *a = g->aliases[i];
                bool own = same(a, pdev->adapter, pdev->channel, pdev->id, pdev->lun);
                if (!own && !device_has(pdev, a)) continue;
                _removeSCSIAliasing(text, conf.get());
                // The other device's group is rebuilt from its configured paths. Without a tessel,
                // or when it has no device for that GUID, the group stays removed.
                if (PhysicalDev *other = tessel ? XMLGetDefaultPhysicalDevByGuid(tessel, text) : nullptr)
                    addSCSIAliasing(tessel, other, conf.get());
                if (own) break;
            }
        }
        freeSCSIAliasing(g);
    });
    return 0;
}

// Writes status into the dynamic entries of the devices at this address and, for status 1, sends
// their alias groups again. Returns -2 if the configuration cannot be located or read, -3 if the
// dynamic file cannot be read, and otherwise the result of cacheDynamicInfo, or 0 when no device
// list was obtained.
int XMLSetDeviceStatus(const char *confFile, const char *dynFile, int adapter, int channel, int id, int lun,
                       int status) {
    char conf[640], dyn[640];
    // If either name is missing, both are derived from the device address, so a single name given
    // by the caller is not used. The snprintf results are compared with the buffer sizes because a
    // truncated path would name another file.
    if (!confFile || !dynFile) {
        char dir[512], cname[64], dname[64];
        if (!XMLGetConfPathBySCSI(adapter, channel, id, lun, dir, sizeof dir) ||
            !XML_BREVAN_FNAME_EXT(".conf", cname, sizeof cname) || !XML_BREVAN_FNAME_EXT(".dat", dname, sizeof dname) ||
            snprintf(conf, sizeof conf, "%s%c%s", dir, '/', cname) >= int(sizeof conf) ||
            snprintf(dyn, sizeof dyn, "%s%c%s", dir, '/', dname) >= int(sizeof dyn)) {
            RESGATE_TRACE(0, "Can't read Tessel from file: %s\n", confFile ? confFile : "(none)");
            return -2;
        }
        confFile = conf;
        dynFile = dyn;
    }
    Tessel *t = readTessel(confFile);
    if (!t) {
        RESGATE_TRACE(0, "Can't read Tessel from file: %s\n", confFile);
        return -2;
    }
    int count = 0;
    PhysicalDev **list = nullptr;
    int rc = 0;
    {
        // The lock spans the read, the change and the write back, so the entries changed are the
        // ones just read under it.
        QXLOCK *lock = qxLockDXML(dynFile, 15);
        DynamicInfo *d = readDynamicInfo(dynFile);
        if (!d) {
            RESGATE_TRACE(0, "Can't read dynamic XML: %s\n", dynFile);
            qxUnlockSem(lock, 0);
            freeTessel(t);
            return -3;
        }
        list = XMLGetPhysicalDevListBySCSI(t, adapter, channel, id, lun, &count);
        if (!list) {
            RESGATE_TRACE(0, "Can't allocate Physical Device List for <adapter:%d channel:%d scsi:%d lun:%d> in %s\n",
                          adapter, channel, id, lun, confFile);
        } else {
            DIPhysicalAdapter *ad = DIXMLGetPhysicalAdapter(d, adapter);
            for (int i = 0; i < count; ++i) {
                DIPhysicalDev *found = nullptr;
                // The GUID must match without regard to case, and channel, id and lun must match
                // as well. When the adapter has no dynamic entry the loop does not run, and each
                // device is reported as not found.
                for (int k = 0; ad && k < ad->devCount && !found; ++k) {
                    DIPhysicalDev *x = ad->physicalDev[k];
                    if (x && x->guid && list[i]->guid && strcasecmp(x->guid, list[i]->guid) == 0 &&
                        x->channel == channel && x->id == id && x->lun == lun)
                        found = x;
                }
                if (!found) {
                    RESGATE_TRACE(0, "Can't find Dynamic Info for physical device with guid: %s in %s\n",
                                  list[i]->guid ? list[i]->guid : "", dynFile);
                    continue;
                }
                found->status = uint8_t(status);
            }
            rc = cacheDynamicInfo(dynFile, d);
        }
        freeDynamicInfo(d);
        qxUnlockSem(lock, 0);
    }
    // The groups are sent after the lock is given back: no management code under it.
    if (list && status == 1)
        for (int i = 0; i < count; ++i) addSCSIAliasing(t, list[i], -1);
    // Only the array is freed here. The devices in it were looked up in t, so t is released last,
    // after the alias calls that use both.
    free(list);
    freeTessel(t);
    return rc;
}

// The device is opened here only to check that it can be reached; _setIOFailoverConfig is not
// given this descriptor.
int setIOFailoverConfig(int flag) {
    ConfFd conf(-1);
    if (!conf.ok()) {
        char err[STRERROR_MT_LEN];
        RESGATE_TRACE(0, "setIOFailoverConfig() cannot open %s: %s\n", KBVCONF_DEVICE, strerror_mt(errno, err));
        return -1;
    }
    return _setIOFailoverConfig(flag);
}
