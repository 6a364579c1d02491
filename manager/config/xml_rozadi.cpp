// The hosted-backup devices of the virtual HBA removed from both configuration files. Alone in its
// object so that tests may link a double of it.
#include <cstdlib>
#include <cstring>

#include "qlnxml.h"
#include "qxutil.h"
#include "xml_rescan.h"
#include "xml_util.h"
#include "xml_util_internal.h"

namespace {


// Matches ids[k] with luns[k] as pairs: ids {0, 1} with luns {0, 2} selects 0:0 and 1:2 but not
// 0:2. The channel is not compared, so one pair can remove a device on several channels. devCount
// stays unchanged here, so the loop tolerates null slots and the caller compacts the array
// afterwards.
int remove_stored(Tessel *t, int number, const int *ids, const int *luns, int count) {
    PhysicalDevSection &s = t->physicalResource.devSection;
    int removed = 0;
    for (int k = 0; k < count; ++k)
        for (int d = 0; d < s.devCount; ++d) {
            const PhysicalDev *p = s.devices[d];
            if (p == nullptr || p->adapter != number || p->id != ids[k] || p->lun != luns[k]) continue;
            XMLU_TRACE_AS("remove_scsi_rozadi_list", 3, "Remove Hosted Backup device %d:%d:%d:%d", p->adapter, p->channel,
                          p->id, p->lun);
            removed += remove_pdev_safe(t, d, 0);
        }
    return removed;
}

// Deletes the same pairs from each dynamic adapter record that carries this number. The index
// advances only when the entry did not match or ddel_padp_pdev refused it, so a refused deletion
// cannot loop forever.
int remove_dynamic(DynamicInfo *dyn, int number, const int *ids, const int *luns, int count) {
    int removed = 0;
    DIPhysicalResource &res = dyn->physicalResource;
    for (int a = 0; a < res.adptrCount; ++a) {
        DIPhysicalAdapter *da = res.physicalAdapter[a];
        if (da == nullptr || da->number != number) continue;
        for (int k = 0; k < count; ++k)
            for (int d = 0; d < da->devCount;) {
                const DIPhysicalDev *e = da->physicalDev[d];
                // The entry that moves into a removed one's place is looked at next.
                if (e && e->id == ids[k] && e->lun == luns[k] && ddel_padp_pdev(da, e) == 0)
                    ++removed;
                else
                    ++d;
            }
    }
    return removed;
}

}  // namespace

int remove_scsi_rozadi_list(const char *confFile, const char *dynFile, const int *ids, const int *luns, int count) {
    Tessel *t = readTessel(confFile);
    if (t == nullptr) {
        XMLU_TRACE(0, "cannot parse xml file %s\n", confFile ? confFile : "null");
        xmlu_event('E', EV_PARSE, "cannot parse configuration", confFile ? confFile : "");
        return -1;
    }
    const PhysicalAdapter *hba = xmlu_virtual_hba(t, nullptr);
    if (hba == nullptr || hba->number < 0) {
        freeTessel(t);
        return 0;
    }
    // The number is copied out because it is still needed for the dynamic configuration after
    // devices have left the stored one.
    const int number = hba->number;
    // Without both arrays, or with a negative count, the run removes nothing but still reads both
    // files, so an unreadable one is reported.
    if (ids == nullptr || luns == nullptr || count < 0) count = 0;
    if (remove_stored(t, number, ids, luns, count) > 0) {
        t->updateCount++;
        PhysicalDevSection &s = t->physicalResource.devSection;
        int left = 0;
        // The gaps are closed and devCount lowered before the write, so the written section has no
        // empty slots.
        compactPtrArray(reinterpret_cast<void **>(s.devices), s.devCount, &left);
        s.devCount = left;
        if (writeTessel(confFile, t) != 0) {
            XMLU_TRACE(0, "cannot write configuration %s\n", confFile);
            freeTessel(t);
            return -1;
        }
    }
    // This part runs even when the stored file had nothing to remove, so a device left only in the
    // dynamic file still goes. The lock spans read and write, so no other holder's change falls in
    // between.
    QXLOCK *lock = qxLockDXML(dynFile, DXML_LOCK_MODE);
    DynamicInfo *dyn = lock ? readDynamicInfo(dynFile) : nullptr;
    // A refused lock and a failed read both end here, hence the test before unlocking. The stored
    // file may already have been rewritten by now and is not rolled back.
    if (dyn == nullptr) {
        XMLU_TRACE(0, "cannot parse dynamic xml file %s\n", dynFile ? dynFile : "null");
        xmlu_event('E', EV_PARSE, "cannot parse configuration", dynFile ? dynFile : "");
        freeTessel(t);
        if (lock) qxUnlockSem(lock, 0);
        return -1;
    }
    int result = 0;
    if (remove_dynamic(dyn, number, ids, luns, count) > 0 && writeDynamicInfo(dynFile, dyn) != 0) {
        XMLU_TRACE(0, "cannot write dynamic configuration %s\n", dynFile);
        result = -1;
    }
    freeDynamicInfo(dyn);
    qxUnlockSem(lock, 0);
    freeTessel(t);
    return result;
}

