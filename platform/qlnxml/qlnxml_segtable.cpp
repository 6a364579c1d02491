// A disk's segment-table text and the header sector's section.
#include "qlnxml_segtable.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <libxml/tree.h>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "bv_crc32.h"
#include "bvlabel.h"
#include "bvntrace.h"
#include "qlnxml.h"
#include "qlnxml_internal.h"
#include "qxutil.h"

// Turns segment and stripe-set records into label text and back, and reads the section in a header
// sector. The print calls collect record lines in an Xout, and readXoutBufData() copies them out,
// closed by an end line with their length and CRC-32. On the way back tableBody() checks that end
// line before a record line is parsed, so a damaged table gives no records. The header path wraps
// the sector's text in one root element, has libxml2 parse it and checks elements, names and
// values before it fills the section.
struct Xout {
    std::string text;
    bool hasLines = false;  // a segment or stripe-set line was printed
};

namespace {

using qlnxml::recType;

// Used by the writer and by tableBody(), which steps over these pieces by their length; sizeof
// counts the NUL, hence the - 1 there.
constexpr char kEndOpen[] = "<SegmentTableEnd length=\"";
constexpr char kEndMid[] = "\" crc32=\"";
constexpr char kEndClose[] = "\"/>\n";

// The start value and the final inversion are both applied here, around the update call. For no
// bytes they cancel out and give 0, the value in an empty table's end line.
uint32_t zlibCrc(const char *p, size_t n) {
    return bv_crc32_update(0xFFFFFFFFu, p, n) ^ 0xFFFFFFFFu;
}

std::string endLine(size_t length, uint32_t crc) {
    // The longest line takes 25 + 20 + 9 + 8 + 4 = 66 characters with a 20-digit length, plus the
    // NUL, so 80 is enough.
    char b[80];
    snprintf(b, sizeof b, "%s%zu%s%08x%s", kEndOpen, length, kEndMid, crc, kEndClose);
    return b;
}

// For trace texts only: gives %s a string when the device or its guid is null.
const char *deviceName(const PhysicalDev *d) {
    return d && d->guid ? d->guid : "(no device)";
}

// Shared body of the two print calls, with T choosing the record table. The line is made in a
// local string first, so a record the writer refuses leaves the buffer as it was.
template <class T>
int printLine(const char *fn, Xout *out, const T *rec, const PhysicalDev *device) {
    if (out == nullptr || rec == nullptr) return -EINVAL;
    try {
        std::string line, why;
        if (!qlnxml::writeRecordLine(recType<T>(), rec, &line, &why)) {
            tlog_msg(0, "%s: device %s: %s", fn, deviceName(device), why.c_str());
            return -EINVAL;
        }
        // Lets callers print records one after another without nextLine() between them; each still
        // starts on a line of its own.
        if (!out->text.empty() && out->text.back() != '\n') out->text += '\n';
        out->text += line;
        // Set only once a record's line is in the buffer, since it is what makes readXoutBufData()
        // add the end line.
        out->hasLines = true;
        return 0;
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
}

// The length of the text before a valid end line that closes text[0, length); false with the reason.
bool tableBody(const char *text, int length, size_t *body, std::string *why) {
    if (text == nullptr || length <= 0) return *why = "no text", false;
    size_t n = size_t(length);
    if (text[n - 1] != '\n') return *why = "the text does not end with a line end", false;
    // Steps back from the final line end to the one before it, so start is both the offset of the
    // last line and the length of the text ahead of it. A text of one line gives 0.
    size_t start = n - 1;
    while (start > 0 && text[start - 1] != '\n') --start;
    std::string_view line(text + start, n - start);
    // The line must be exactly what the writer makes of its two values.
    if (line.substr(0, sizeof kEndOpen - 1) != kEndOpen) return *why = "the last line is no end line", false;
    size_t at = sizeof kEndOpen - 1, digits = at;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
    // At most ten digits keeps stoull from overflowing, and an int length needs no more.
    if (digits == at || digits - at > 10) return *why = "the end line's length is malformed", false;
    uint64_t len = std::stoull(std::string(line.substr(at, digits - at)));
    // Steps over the middle piece without looking at it; the comparison with the rebuilt line
    // below covers it.
    size_t crcAt = digits + sizeof kEndMid - 1;
    if (line.size() < crcAt + 8) return *why = "the end line is cut short", false;
    // strtoul is lenient about signs, blanks and upper case, so its result is not relied on alone.
    uint32_t crc = uint32_t(strtoul(std::string(line.substr(crcAt, 8)).c_str(), nullptr, 16));
    // Rebuilding the line from the two values catches every other spelling. A length written 05
    // reads as 5, is rebuilt as 5 and no longer matches.
    if (line != endLine(size_t(len), crc)) return *why = "the end line is malformed", false;
    if (len != start)
        return *why = "the end line gives " + std::to_string(len) + " bytes for a text of " +
                      std::to_string(start),
               false;
    // Covers only the bytes ahead of the end line, the same range the writer summed.
    if (zlibCrc(text, start) != crc) return *why = "the text does not match the end line's CRC-32", false;
    *body = start;
    return true;
}

// Runs the end-line check first and parses records only when it passes; whichever step fails
// leaves its reason in why for the one trace line.
template <class T>
bool readTable(const char *fn, const char *text, int length, std::vector<void *> *recs) {
    std::string why;
    size_t body = 0;
    if (!tableBody(text, length, &body, &why) ||
        !qlnxml::readRecordLines(recType<T>(), text, body, recs, &why)) {
        tlog_msg(1, "%s: %s", fn, why.c_str());
        return false;
    }
    return true;
}

// --- Header section --------------------------------------------------------------------------------------

// The names the label code finds attributes by (the first occurrence in the whole text), and the
// element each belongs to: a header that carries one elsewhere, or inside a value, would read
// differently there, so it is refused here.
struct Searched {
    const char *name;
    bool inPartition;  // BrevanPartition, else PhysicalDev
};
// category and logvol are not listed, so they are tolerated in either element, but parseSection()
// reads them from BrevanPartition only.
constexpr Searched kSearched[] = {{"size", true},     {"qguid", true},     {"owner", true},
                                  {"checksum", true}, {"signature", true}, {"dataStartAtSectorNo", true},
                                  {"guid", false}};

// Uses malloc because freeBVPhysicalSection() releases the copy with free(). An empty value gives
// an empty string, so null means out of memory.
char *dup(std::string_view v) {
    char *p = static_cast<char *>(malloc(v.size() + 1));
    if (p) {
        memcpy(p, v.data(), v.size());
        p[v.size()] = '\0';
    }
    return p;
}

// Holds copies, so the values outlive the libxml2 tree they came from.
struct Attr {
    std::string name, value;
};

// The attributes of one element; false when one breaks the value rules or a searched name is misplaced.
bool attributesOf(const xmlNode *e, bool partition, std::vector<Attr> *out, std::string *why) {
    for (const xmlAttr *a = e->properties; a; a = a->next) {
        std::string name = reinterpret_cast<const char *>(a->name);
        // Returns an allocated string with entities expanded, freed below once copied; null is
        // taken as an empty value.
        xmlChar *v = xmlNodeListGetString(e->doc, a->children, 1);
        std::string value = v ? reinterpret_cast<const char *>(v) : "";
        xmlFree(v);
        if (a->ns) return *why = "attribute " + name + " in a namespace", false;
        // Looks at the expanded value, so an owner written a&quot;b is refused although it is
        // well-formed XML.
        if (!bvlabel_is_safe_value(value.data(), value.size())) return *why = "attribute " + name + " holds what a header may not", false;
        // With partition true, a guid attribute is refused because its entry has inPartition
        // false; owner is refused the same way in PhysicalDev.
        for (const Searched &s : kSearched)
            if (name == s.name && s.inPartition != partition)
                return *why = "attribute " + name + " in the wrong element", false;
        out->push_back({name, value});
    }
    return true;
}

// The pointer goes into attrs and is good only while that vector is unchanged. Null means absent,
// which is different from an empty value.
const std::string *find(const std::vector<Attr> &attrs, const char *name) {
    for (const Attr &a : attrs)
        if (a.name == name) return &a.value;
    return nullptr;
}

// Fills sec only after the checks have passed, but running out of memory can still leave it half
// filled; the caller then frees it.
bool parseSection(const uint8_t *s, int length, BVPhysicalSection *sec, std::string *why) {
    // The NUL must come within the first 511 bytes, or within length if that is shorter.
    size_t room = std::min<size_t>(size_t(length), 511);
    const void *nul = memchr(s, 0, room);
    if (nul == nullptr) return *why = "no NUL in the first 511 bytes", false;
    size_t n = size_t(static_cast<const uint8_t *>(nul) - s);
    // XML allows one root element and the header has two, hence the wrapper. It also makes a
    // document type declaration in the header ill-formed, as that may not stand inside an element.
    std::string doc = "<header>";
    doc.append(reinterpret_cast<const char *>(s), n).append("</header>");
    xmlDocPtr tree = qlnxml::parseXmlText(doc.data(), doc.size(), why);
    if (tree == nullptr) return false;
    std::vector<const xmlNode *> elements;
    bool ok = true;
    for (const xmlNode *c = xmlDocGetRootElement(tree)->children; c && ok; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) {
            elements.push_back(c);
            continue;
        }
        // Only text nodes of blanks may stand beside the elements. A comment or another kind of
        // node leaves t null and is refused below.
        const xmlChar *t = c->type == XML_TEXT_NODE ? c->content : nullptr;
        for (; t && *t; ++t)
            if (*t != ' ' && *t != '\n' && *t != '\t' && *t != '\r') break;
        if (t == nullptr || *t) ok = (*why = "text or other content beside the two elements", false);
    }
    std::vector<Attr> part, dev;
    // The count is tested first, so the two index accesses are reached only when both elements
    // exist.
    if (ok && (elements.size() != 2 || elements[0]->ns || elements[1]->ns ||
               xmlStrcmp(elements[0]->name, reinterpret_cast<const xmlChar *>("BrevanPartition")) != 0 ||
               xmlStrcmp(elements[1]->name, reinterpret_cast<const xmlChar *>("PhysicalDev")) != 0))
        ok = (*why = "not <BrevanPartition/> followed by <PhysicalDev/>", false);
    if (ok) {
        for (const xmlNode *e : elements)
            if (e->children)
                ok = (*why = std::string("content inside <") + reinterpret_cast<const char *>(e->name) + ">",
                      false);
    }
    // The && keeps elements[0] and elements[1] from being touched when the checks above failed. It
    // must run before the tree is freed, as the elements belong to it.
    ok = ok && attributesOf(elements[0], true, &part, why) && attributesOf(elements[1], false, &dev, why);
    xmlFreeDoc(tree);
    if (!ok) return false;

    const std::string *owner = find(part, "owner"), *data = find(part, "dataStartAtSectorNo"),
                      *checksum = find(part, "checksum"), *category = find(part, "category"),
                      *logvol = find(part, "logvol"), *guid = find(dev, "guid");
    if (owner && owner->size() > 255) return *why = "owner over 255 characters", false;
    if (checksum && checksum->size() > 32) return *why = "checksum over 32 characters", false;
    if (logvol && logvol->size() > 32) return *why = "logvol over 32 characters", false;
    if (guid == nullptr || !bvlabel_is_uuid_text(guid->data(), guid->size())) return *why = "no GUID in UUID form", false;
    // Digits and length are tested before stoull, which could otherwise throw. Ten digits fit in
    // 64 bits, so the limit can be compared afterwards: 4294967295 passes and 4294967296 does not.
    if (data == nullptr || data->empty() || data->size() > 10 ||
        data->find_first_not_of("0123456789") != std::string::npos || std::stoull(*data) > 0xFFFFFFFFull)
        return *why = "dataStartAtSectorNo missing or not a sector number", false;
    sec->dataStartAtSectorNo = uint32_t(std::stoull(*data));
    sec->category = category && *category == categoryString(6) ? 6 : 1;
    // The UUID check above has passed, so there are exactly 8 + 4 + 4 + 4 + 12 digits and 4
    // hyphens, 36 characters, to copy.
    memcpy(sec->guid, guid->data(), 36);
    sec->guid[36] = '\0';
    // Absent values stay null from the caller's calloc. A copy made before a later one fails is
    // already in sec and is freed with it.
    if ((owner && (sec->owner = dup(*owner)) == nullptr) ||
        (checksum && (sec->checksum = dup(*checksum)) == nullptr) ||
        (logvol && (sec->logvol = dup(*logvol)) == nullptr))
        return *why = "out of memory", false;
    return true;
}

}  // namespace

Xout *newXout(int) {
    return new (std::nothrow) Xout;
}

int printDynamicDiskSegmentEx(Xout *out, const DynamicDiskSegment *segment, const PhysicalDev *device) {
    return printLine("printDynamicDiskSegmentEx", out, segment, device);
}

int printStripeSetEx(Xout *out, const StripeSet *stripeSet, const PhysicalDev *device) {
    return printLine("printStripeSetEx", out, stripeSet, device);
}

// Adds a line end even when the text is empty or already ends with one, so two calls in a row
// leave a blank line.
int nextLine(Xout *out) {
    if (out == nullptr) return -EINVAL;
    try {
        out->text += '\n';
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    return 0;
}

char *readXoutBufData(Xout *out, int *length) {
    if (length) *length = 0;
    if (out == nullptr) return nullptr;
    try {
        // Works on a copy, so the end line never enters the buffer: it can be read again or
        // printed to further, and the next copy gets a fresh end line.
        std::string t = out->text;
        if (out->hasLines) {
            // Comes before the length and CRC are taken, since both cover this line end too.
            if (!t.empty() && t.back() != '\n') t += '\n';
            t += endLine(t.size(), zlibCrc(t.data(), t.size()));
        }
        char *copy = static_cast<char *>(malloc(t.size() + 1));
        if (copy == nullptr) return nullptr;
        memcpy(copy, t.c_str(), t.size() + 1);
        if (length) *length = int(t.size());
        return copy;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

void deleteXout(Xout *out, int) {
    delete out;
}

DynamicDiskSegmentList *readDynamicDiskSegmentList(const char *text, int length) {
    std::vector<void *> recs;
    if (!readTable<DynamicDiskSegment>("readDynamicDiskSegmentList", text, length, &recs)) return nullptr;
    auto *list = static_cast<DynamicDiskSegmentList *>(calloc(1, sizeof(DynamicDiskSegmentList)));
    int n = int(recs.size());
    // Rounds the capacity up to a multiple of 64: 1 gives 64, 64 stays 64, 65 gives 128. With no
    // records there is no array and segments stays null.
    void **arr = n ? allocPtrArray((n + 63) / 64 * 64) : nullptr;
    if (list == nullptr || (n && arr == nullptr)) {
        // The records have not passed to a list yet, so they are released one by one here.
        for (void *r : recs) {
            emptyDynamicDiskSegment(static_cast<DynamicDiskSegment *>(r));
            free(r);
        }
        free(list);
        freePtrArray(arr);
        return nullptr;
    }
    for (int i = 0; i < n; ++i) arr[i] = recs[size_t(i)];
    list->count = n;
    list->segments = reinterpret_cast<DynamicDiskSegment **>(arr);
    return list;
}

// Works from the inside out, because each part is reached only through the next: record contents,
// records, array, list.
void freeDynamicDiskSegmentList(DynamicDiskSegmentList *list) {
    if (list == nullptr) return;
    for (int i = 0; list->segments && i < list->count; ++i) {
        emptyDynamicDiskSegment(list->segments[i]);
        free(list->segments[i]);
    }
    freePtrArray(reinterpret_cast<void **>(list->segments));
    free(list);
}

StripeSet *XMLReadStripeSet(const char *text, int length) {
    std::vector<void *> recs;
    if (!readTable<StripeSet>("XMLReadStripeSet", text, length, &recs)) return nullptr;
    // The only record passes to the caller. An empty table also gets through readTable(), with no
    // records, and is refused below like one with two.
    if (recs.size() == 1) return static_cast<StripeSet *>(recs[0]);
    tlog_msg(1, "XMLReadStripeSet: %zu stripe sets where one belongs", recs.size());
    for (void *r : recs) freeStripeSet(static_cast<StripeSet *>(r));
    return nullptr;
}

void freeStripeSet(StripeSet *stripeSet) {
    if (stripeSet == nullptr) return;
    emptyStripeSet(stripeSet);
    free(stripeSet);
}

int sort_segments(PhysicalDev *device) {
    if (device == nullptr) return -1;
    if (device->segments == nullptr || device->segmentCount < 2) return 0;
    std::stable_sort(device->segments, device->segments + device->segmentCount,
                     [](const DynamicDiskSegment *a, const DynamicDiskSegment *b) {
                         // True only for a record against a null entry, so nulls sink to the end.
                         // Two nulls compare as equal, which the strict ordering std::stable_sort
                         // needs requires.
                         if (a == nullptr || b == nullptr) return a != nullptr && b == nullptr;
                         return a->firstSector < b->firstSector;
                     });
    return 0;
}

BVPhysicalSection *readBVPhysicalSection(const void *sector, int length) {
    if (sector == nullptr || length <= 0) return nullptr;
    // Zeroed, so the three text pointers are null and freeBVPhysicalSection() can be called
    // however far parseSection() got.
    auto *sec = static_cast<BVPhysicalSection *>(calloc(1, sizeof(BVPhysicalSection)));
    if (sec == nullptr) return nullptr;
    std::string why;
    bool ok;
    // Keeps an allocation failure in the parser's strings from leaving as an exception, so it ends
    // in the same trace and clean-up as a bad header.
    try {
        ok = parseSection(static_cast<const uint8_t *>(sector), length, sec, &why);
    } catch (const std::bad_alloc &) {
        ok = false, why = "out of memory";
    }
    if (!ok) {
        tlog_msg(1, "readBVPhysicalSection: %s", why.c_str());
        freeBVPhysicalSection(sec);
        return nullptr;
    }
    return sec;
}

void freeBVPhysicalSection(BVPhysicalSection *section) {
    if (section == nullptr) return;
    free(section->owner);
    free(section->checksum);
    free(section->logvol);
    free(section);
}
