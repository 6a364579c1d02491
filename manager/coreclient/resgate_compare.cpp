// Comparison functions for sorting and for the ordered trees.
#include <climits>
#include <cstring>
#include <strings.h>

#include "resgate_util.h"

namespace {

// Ignores case. A null text sorts before any other and equals another null, so strcasecmp never
// gets a null pointer.
int texts(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    return strcasecmp(a, b);
}

// Narrows a 64-bit difference to int and keeps its sign. The values 2000000000 and -2000000000
// differ by 4000000000, which is above INT_MAX and comes back as 1, where a plain cast would give
// a negative number.
int difference(int64_t d) {
    if (d > INT_MAX) return 1;
    if (d < INT_MIN) return -1;
    return int(d);
}

}  // namespace

int compareVID(const void *a, const void *b) {
    int32_t x, y;
    memcpy(&x, a, sizeof x);
    memcpy(&y, b, sizeof y);
    return difference(int64_t(x) - y);
}

// The arguments are the texts themselves, not pointers to array elements as in compareAliasGroup.
int compareGUID(const void *a, const void *b) {
    return texts(static_cast<const char *>(a), static_cast<const char *>(b));
}

int compareHost(const void *a, const void *b) {
    return texts(static_cast<const char *>(a), static_cast<const char *>(b));
}

int compareAliasGroup(const void *a, const void *b) {
    const DeviceAlias *x = *static_cast<DeviceAlias *const *>(a);
    const DeviceAlias *y = *static_cast<DeviceAlias *const *>(b);
    if (x == nullptr || y == nullptr) return (x != nullptr) - (y != nullptr);
    return difference(int64_t(x->group_num) - y->group_num);
}

// Tells equal from different rather than giving an order: a null on either side, even on both, is
// -1.
int cmpSCSIAliasing(const SCSIAliasing *a, const SCSIAliasing *b) {
    if (a == nullptr || b == nullptr) return -1;
    // Two counts of 0 also end here, with 0, so empty groups compare equal without their alias
    // arrays being read.
    if (a->aliasCount != b->aliasCount || a->aliasCount == 0)
        return difference(int64_t(a->aliasCount) - b->aliasCount);
    if (a->aliases == nullptr || b->aliases == nullptr) return a->aliases == b->aliases ? 0 : -1;
    for (int i = 0; i < a->aliasCount; ++i) {
        const DeviceAlias *x = a->aliases[i];
        const DeviceAlias *y = b->aliases[i];
        if (x == nullptr || y == nullptr) {
            if (x != y) return -1;
            continue;
        }
        // The first field that differs decides: 1:0:2:0 against 1:0:5:0 gives -3.
        for (auto m : {&DeviceAlias::host, &DeviceAlias::channel, &DeviceAlias::id, &DeviceAlias::lun})
            if (x->*m != y->*m) return difference(int64_t(x->*m) - y->*m);
    }
    return 0;
}

// Sorts by GUID, then dataSet, then seqNo; an item without a segment comes first.
int compareDynamicDiskSegmentsPhysical(const void *a, const void *b) {
    const DynamicDiskSegment *x = static_cast<const PDevSegmentItem *>(a)->segment;
    const DynamicDiskSegment *y = static_cast<const PDevSegmentItem *>(b)->segment;
    if (x == nullptr || y == nullptr) return (x != nullptr) - (y != nullptr);
    if (int c = texts(x->guid, y->guid)) return c;
    if (x->dataSet != y->dataSet) return difference(int64_t(x->dataSet) - y->dataSet);
    return difference(int64_t(x->seqNo) - y->seqNo);
}

int compareDynamicDiskSegmentsVirtual(const void *a, const void *b) {
    const auto *x = static_cast<const VDevSegmentItem *>(a);
    const auto *y = static_cast<const VDevSegmentItem *>(b);
    if (x->vdev == nullptr || y->vdev == nullptr) return (x->vdev != nullptr) - (y->vdev != nullptr);
    if (int c = texts(x->vdev->guid, y->vdev->guid)) return c;
    if (x->section && y->section) return difference(int64_t(x->section->seqNo) - y->section->seqNo);
    // Within one device an unmapped segment precedes its sections. The 1 added keeps it apart from
    // seqNo 0: the result is -1 there, not 0.
    if (x->umapSegment && y->section) return difference(-(int64_t(y->section->seqNo) + 1));
    if (x->section && y->umapSegment) return difference(int64_t(x->section->seqNo) + 1);
    return 0;
}
