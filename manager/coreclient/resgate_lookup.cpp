// Look-ups of the disk import that read no disk.
#include "resgate_lookup.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

// The codes are copied behind the fixed leading 00h. The length is one byte, so 255 codes plus
// that entry still fit in UMAP_INQ_MAX_PAGES. A length byte of 3 fills pages[1] to pages[3] and
// gives a count of 4.
int ioGetUmapSupportedPages(const uint8_t *list, uint8_t *pages, int *count) {
    if (list == nullptr || pages == nullptr || count == nullptr) {
        if (count) *count = 0;
        return -1;
    }
    int listed = list[UMAP_INQ_PAGE0_LEN_AT];
    pages[0] = 0;
    memcpy(pages + 1, list + UMAP_INQ_PAGE0_CODES_AT, size_t(listed));
    *count = listed + 1;
    return 0;
}

int ioGetUmapInquiryPage(const uint8_t *list, int page, uint8_t *buffer, int *length) {
    // Clearing the length before any check makes every failing return leave it at 0.
    if (length) *length = 0;
    if (list == nullptr || buffer == nullptr || length == nullptr) return -1;
    const uint8_t *slot = nullptr;
    if (page == -1) {
        slot = list + UMAP_INQ_STANDARD_AT;
    } else {
        uint8_t pages[UMAP_INQ_MAX_PAGES];
        int count = 0;
        ioGetUmapSupportedPages(list, pages, &count);
        // The position in the list picks the slot: a page found at i = 2 starts at 259 + 255 x 2 =
        // 769. The search stops at the first match, so a code listed twice yields its earlier
        // slot.
        for (int i = 0; i < count && slot == nullptr; ++i)
            if (pages[i] == page) slot = list + UMAP_INQ_PAGES_AT + UMAP_INQ_SLOT * size_t(i);
        if (slot == nullptr) return -1;
    }
    memcpy(buffer, slot, UMAP_INQ_SLOT);
    // A slot holds 255 bytes whatever its length byte claims.
    int valid = page == -1 ? slot[4] + 5 : slot[3] + 4;
    *length = std::min(valid, int(UMAP_INQ_SLOT));
    return 0;
}

void recalculateGeometry(VirtualDev *vdev) {
    if (vdev == nullptr) return;
    const LocalDataSet *primary = getPrimaryDataSet(vdev);
    int64_t total = 0;
    // Only section lengths count, not their positions: sections 0-99 and 200-299 total 200, so
    // lastSector becomes 199. The sum is 64-bit so that it can pass the int range before the
    // clamp.
    for (int i = 0; primary && primary->sections && i < primary->sectionCount; ++i) {
        const PDevSection *s = primary->sections[i];
        if (s) total += int64_t(s->lastSector) - s->firstSector + 1;
    }
    // The configuration keeps sectors in int: a larger device cannot be named, so it stops there.
    vdev->lastSector = int(std::min<int64_t>(total != 0 ? total - 1 : 0, INT32_MAX));
}

int _is_valid_res_type(int type) {
    return (type == 0 || type == 4) ? 0 : 1;
}

int _xml_get_vdev_type_by_guid(const PhysicalDev *pdev, const char *guid) {
    if (pdev == nullptr || guid == nullptr) return 0;
    for (int i = 0; pdev->segments && i < pdev->segmentCount; ++i) {
        const DynamicDiskSegment *s = pdev->segments[i];
        // A GUID match with type 0 or 4 does not end the search, so a later segment with the same
        // GUID can still supply the type.
        if (s && s->guid && strcasecmp(s->guid, guid) == 0 && _is_valid_res_type(s->type)) return s->type;
    }
    return 0;
}

int hasStripeElement(const Tessel *tessel, const char *guid) {
    if (tessel == nullptr || guid == nullptr) return 0;
    for (int i = 0; tessel->stripeSets && i < tessel->stripeSetCount; ++i) {
        const StripeSet *set = tessel->stripeSets[i];
        for (int j = 0; set && set->members && j < set->memberCount; ++j) {
            const StripeMember *m = set->members[j];
            // This comparison is case-sensitive, unlike the segment GUID search above.
            if (m && m->name && strcmp(m->name, guid) == 0) return 1;
        }
    }
    return 0;
}

void getNextBlockDevAddress(const Tessel *tessel, int *first, int *second) {
    int v = tessel == nullptr ? -1 : 0;
    if (first) *first = v;
    if (second) *second = v;
}
