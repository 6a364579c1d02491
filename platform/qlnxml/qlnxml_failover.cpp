/*
 * Makes one configuration out of two by trading pointers between the two trees read from disk, so
 * no device or adapter is copied. The second tree is the one written; devices are exchanged first,
 * then the whole adapter list when the variant asks for it. Each tree still owns a complete set
 * afterwards, so both are freed in the ordinary way.
 */
#include "qlnxml_failover.h"

#include <strings.h>
#include <utility>
#include <vector>

#include "bvntrace.h"
#include "qlnxml.h"

namespace {

enum MergeVariant { MERGE_FIRST_ADAPTERS = 0, MERGE_SECOND_ADAPTERS = 1 };

// Swaps into `into` the devices of `from` with the same GUID; what was swapped out is freed with
// `from`.
void take_devices(Tessel *into, Tessel *from) {
    PhysicalDevSection &dst = into->physicalResource.devSection;
    PhysicalDevSection &src = from->physicalResource.devSection;
    // Marks source slots already swapped. Such a slot now holds the target's old device with the
    // same GUID, so without the mark a second target device with that GUID would match it and take
    // the replaced paths back. A negative count gives an empty vector.
    std::vector<bool> used(size_t(src.devCount > 0 ? src.devCount : 0), false);
    for (int i = 0; i < dst.devCount && dst.devices; i++) {
        PhysicalDev *&d = dst.devices[i];
        if (d == nullptr || d->guid == nullptr) continue;
        for (int j = 0; j < src.devCount && src.devices; j++) {
            PhysicalDev *&s = src.devices[j];
            if (used[size_t(j)] || s == nullptr || s->guid == nullptr || strcasecmp(s->guid, d->guid) != 0)
                continue;
            std::swap(d, s);
            used[size_t(j)] = true;
            break;
        }
    }
}

void take_adapters(Tessel *into, Tessel *from) {
    std::swap(into->physicalResource.adapterCount, from->physicalResource.adapterCount);
    std::swap(into->physicalResource.adapters, from->physicalResource.adapters);
}

}  // namespace

int mergeFailoverTemplateEx(const char *newPath, const char *first, const char *second, int variant) {
    if (newPath == nullptr || first == nullptr || second == nullptr ||
        (variant != MERGE_FIRST_ADAPTERS && variant != MERGE_SECOND_ADAPTERS)) {
        tlog_msg(0, "mergeFailoverTemplateEx: bad arguments (variant %d)", variant);
        return -1;
    }
    Tessel *a = readTessel(first);
    // Skipped when the first read fails, so a null a means the message below names the first file.
    Tessel *b = a ? readTessel(second) : nullptr;
    if (a == nullptr || b == nullptr) {
        tlog_msg(0, "mergeFailoverTemplateEx: %s does not read; %s not written", a ? second : first, newPath);
        freeTessel(a);
        freeTessel(b);
        return -1;
    }
    // b becomes the result; a gives up what it lends and is freed with what b gave back.
    take_devices(b, a);
    if (variant == MERGE_FIRST_ADAPTERS) take_adapters(b, a);
    int rc = writeTessel(newPath, b);
    freeTessel(a);
    freeTessel(b);
    if (rc != 0) {
        tlog_msg(0, "mergeFailoverTemplateEx: writing %s failed (%d)", newPath, rc);
        return -1;
    }
    return 0;
}

int mergeFailbackTemplate(const char *newPath, const char *secondary, const char *primary) {
    return mergeFailoverTemplateEx(newPath, secondary, primary, MERGE_FIRST_ADAPTERS);
}
