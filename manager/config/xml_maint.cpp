// Small maintenance of a stored configuration: the header's address and time stamp, the obsolete
// repository segments of the virtualized devices, and the virtual HBA's adapter.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "hostfacts.h"
#include "qlnxml.h"
#include "qxutil.h"
#include "record_util.h"
#include "xml_rescan.h"
#include "xml_util.h"
#include "xml_util_internal.h"

namespace {

// gen_timestamp gets no size, so this has to hold the whole stamp: 22 characters in the pattern
// the header test checks, plus the terminator.
constexpr int TIMESTAMP_ROOM = 64;
constexpr uint8_t SEGMENT_REPOSITORY = 15;
constexpr uint8_t SEGMENT_CHANGE_MAP = 4;
constexpr int VIRTUALIZED_MASK = 1;
constexpr const char *VIRTUAL_HBA_MODULE = "rozadi";

// Two nulls do not match: a segment without an owner belongs to no repository.
bool same_guid(const char *a, const char *b) { return a && b && strcasecmp(a, b) == 0; }

// Takes segment k out of the device's list, the later ones moving down.
DynamicDiskSegment *take_segment(PhysicalDev *p, int k) {
    // k has to be below segmentCount. Taking 1 out of A B C leaves A C and a null last slot; the
    // caller then owns B.
    DynamicDiskSegment *seg = p->segments[k];
    for (int m = k; m + 1 < p->segmentCount; ++m) p->segments[m] = p->segments[m + 1];
    p->segments[--p->segmentCount] = nullptr;
    return seg;
}

void trace_filtered(const PhysicalDev *p, const DynamicDiskSegment *seg) {
    XMLU_TRACE_AS("remove_obsolete_repository_segments", 0, "Filter out obsolete TLE segments %s %ld for repository %s",
                  p->guid ? p->guid : "null", long(seg->firstSector), seg->guid ? seg->guid : "null");
}

// Two passes, because a change map may stand before the repository segment of its owner: the first
// takes out foreign type 15 segments and collects their owners, the second takes out the type 4
// segments of those owners.
void filter_device(PhysicalDev *p, const char *repository) {
    // calloc of zero elements may return null, which would look like a lack of memory; hence at
    // least one slot.
    const int room = p->segmentCount > 0 ? p->segmentCount : 1;
    auto **removed = static_cast<char **>(calloc(size_t(room), sizeof(char *)));
    if (removed == nullptr) return;
    int removedCount = 0;
    // k stays put after a removal, since the next segment has moved into its place.
    for (int k = 0; k < p->segmentCount;) {
        DynamicDiskSegment *seg = p->segments[k];
        if (seg == nullptr || seg->type != SEGMENT_REPOSITORY || (repository && same_guid(seg->guid, repository))) {
            ++k;
            continue;
        }
        take_segment(p, k);
        trace_filtered(p, seg);
        removed[removedCount++] = seg->guid;  // the owner text is kept for the second pass
        // removed holds the text now; detached here, it is not released along with the segment.
        seg->guid = nullptr;
        emptyDynamicDiskSegment(seg);
        free(seg);
    }
    for (int k = 0; k < p->segmentCount;) {
        DynamicDiskSegment *seg = p->segments[k];
        bool owned = false;
        // A null segment or one of another type skips this loop, so owned stays false and the
        // segment is kept.
        for (int m = 0; seg && seg->type == SEGMENT_CHANGE_MAP && m < removedCount && !owned; ++m)
            owned = same_guid(seg->guid, removed[m]);
        if (!owned) {
            ++k;
            continue;
        }
        take_segment(p, k);
        trace_filtered(p, seg);
        emptyDynamicDiskSegment(seg);
        free(seg);
    }
    for (int m = 0; m < removedCount; ++m) free(removed[m]);
    free(removed);
}


}  // namespace

int (*xmlu_gethostname)(char *name, size_t length) = gethostname;
int (*xmlu_get_interface_info)(InterfaceInfo *info) = get_interface_info;

// The first match wins, and index is left alone when there is none. The adapter still belongs to
// t.
PhysicalAdapter *xmlu_virtual_hba(const Tessel *t, int *index) {
    const PhysicalResource &res = t->physicalResource;
    for (int k = 0; k < res.adapterCount; ++k) {
        PhysicalAdapter *a = res.adapters[k];
        if (a && a->module && strcasecmp(a->module, VIRTUAL_HBA_MODULE) == 0) {
            if (index) *index = k;
            return a;
        }
    }
    return nullptr;
}

// The result speaks only of the address; a new time stamp alone still gives 0.
int tsl_update_header(Tessel *tessel) {
    if (tessel == nullptr) return 0;
    InterfaceInfo info[MAX_INTERFACE_INFO];
    const int n = xmlu_get_interface_info(info);
    int changed = 0;
    if (n <= 0) {
        if (tessel->ipAddress) {
            free(tessel->ipAddress);
            tessel->ipAddress = nullptr;
            changed = 1;
        }
    } else if (tessel->ipAddress == nullptr || strcmp(tessel->ipAddress, info[0].ipAddress) != 0) {
        // Copy first: if strdup fails, the old address stays and no change is reported.
        if (char *copy = strdup(info[0].ipAddress)) {
            free(tessel->ipAddress);
            tessel->ipAddress = copy;
            changed = 1;
        }
    }
    char stamp[TIMESTAMP_ROOM];
    gen_timestamp(stamp);
    xmlu_dup_or_clear(&tessel->timestamp, stamp);
    return changed;
}

int remove_obsolete_repository_segments(Tessel *tessel) {
    if (tessel == nullptr) return -1;
    // The iterator answers null also when no device is virtualized: nothing to filter then.
    XMLPDevIterator *it = XMLGetPhysicalDevIterator(tessel, VIRTUALIZED_MASK);
    if (it == nullptr) return 0;
    const char *repository = tessel->tleRepository ? tessel->tleRepository->guid : nullptr;
    for (int k = 0; k < it->count; ++k)
        if (PhysicalDev *p = it->entries[k]) filter_device(p, repository);
    free(it);
    return 0;
}

// One adapter per call: 1 when only the stored one went, 2 when the dynamic one of the same number
// went too.
int remove_rozadi_adapter(Tessel *tessel, DynamicInfo *dyn) {
    if (tessel == nullptr) return 0;
    int index = -1;
    PhysicalAdapter *hba = xmlu_virtual_hba(tessel, &index);
    if (hba == nullptr) return 0;
    // Read before the adapter is freed, as the dynamic side is searched by it.
    const int number = hba->number;
    PhysicalResource &res = tessel->physicalResource;
    emptyPhysicalAdapter(hba);
    free(hba);
    // The null marks the gap that compactPtrArray closes before left becomes the new count.
    res.adapters[index] = nullptr;
    int left = 0;
    compactPtrArray(reinterpret_cast<void **>(res.adapters), res.adapterCount, &left);
    res.adapterCount = left;
    if (number < 0) return 0;
    return dyn && ddel_padapter(&dyn->physicalResource, number) == 0 ? 2 : 1;
}
