// The incoming record stream: records assembled from received lists and read in place.
#include <algorithm>
#include <cstring>

#include "bv_byteorder.h"
#include "sio_xdr.h"

// A received list's user area: the next list of the stream at byte 0, the reference count at byte 8.
static_assert(sizeof(SIODATALIST::userdefined) >= sizeof(SIODATALIST *) + sizeof(uint32_t));

namespace {

constexpr size_t kLinkAt = 0;
constexpr size_t kRefsAt = sizeof(SIODATALIST *);

uint8_t *user_area(SIODATALIST *l) {
    return reinterpret_cast<uint8_t *>(l->userdefined);
}
const uint8_t *user_area(const SIODATALIST *l) {
    return reinterpret_cast<const uint8_t *>(l->userdefined);
}

// The link and the count are read and written with memcpy because the user area is declared as
// another type.
SIODATALIST *next_of(const SIODATALIST *l) {
    SIODATALIST *n;
    memcpy(&n, user_area(l) + kLinkAt, sizeof n);
    return n;
}
void set_next(SIODATALIST *l, SIODATALIST *n) {
    memcpy(user_area(l) + kLinkAt, &n, sizeof n);
}

void set_refs(SIODATALIST *l, uint32_t n) {
    memcpy(user_area(l) + kRefsAt, &n, sizeof n);
}
void add_ref(SIODATALIST *l) {
    set_refs(l, XDRSIO_ListRefs(l) + 1);
}

// Drops one reference and gives the list back at 0. A list already at 0 was given back before and
// is left alone.
void drop_ref(SIODATALIST *l, XDRSIO_RELEASE release) {
    const uint32_t refs = XDRSIO_ListRefs(l);
    if (refs == 0) return;
    // The count is stored before the release call, because release may destroy the list.
    set_refs(l, refs - 1);
    if (refs == 1 && release) release(l);
}

// Takes the position by value, so the caller's own position is not moved by the look-up.
bool has_bytes(SIODATAPTR ptr) {
    uint32_t n;
    return SIODATALIST_GetPointer(&ptr, &n) != nullptr;
}

// nFragLen includes the 4 bytes of the mark, as does nFragSeen.
bool complete(const XDRSIO *xs) {
    return xs->bLastFrag && xs->nFragSeen >= 4 && xs->nFragSeen == xs->nFragLen;
}

uint32_t left(const XDRSIO *xs) {
    return xs->nRecordBytes - std::min(xs->nRecordBytes, xs->Reader.nRead);
}

// A record may begin in the middle of a list, so the reader returns to the saved StartPtr and not
// to the head of the list.
void restart(XDRSIO *xs) {
    xs->Reader.pList = xs->pFirst;
    xs->Reader.Ptr = xs->StartPtr;
    xs->Reader.nRead = 0;
}

// The reader's contiguous bytes, stepping on to the record's next list when one is used up.
uint8_t *peek(XDRSIO *xs, uint32_t *n) {
    *n = 0;
    while (xs->Reader.pList) {
        if (auto *p = static_cast<uint8_t *>(SIODATALIST_GetPointer(&xs->Reader.Ptr, n))) return p;
        // The link of the last list must not be followed. That list may also hold the start of the
        // next record, which then uses the same link for its own chain.
        if (xs->Reader.pList == xs->pLast) break;
        xs->Reader.pList = next_of(xs->Reader.pList);
        if (xs->Reader.pList) SIODATALIST_InitPointer(xs->Reader.pList, &xs->Reader.Ptr);
    }
    return nullptr;
}

void advance(XDRSIO *xs, uint32_t n) {
    SIODATALIST_AdvancePointer(&xs->Reader.Ptr, n);
    xs->Reader.nRead += n;
}

// Copies (or, with a null destination, skips) n bytes of the record; nothing when fewer are left.
bool read(XDRSIO *xs, uint32_t n, uint8_t *dst) {
    // Checked up front, so a request for more than is left moves nothing.
    if (left(xs) < n) return false;
    while (n) {
        uint32_t avail;
        const uint8_t *p = peek(xs, &avail);
        if (p == nullptr) return false;
        const uint32_t take = std::min(avail, n);
        if (dst) {
            memcpy(dst, p, take);
            dst += take;
        }
        advance(xs, take);
        n -= take;
    }
    return true;
}

int bad(XDRSIO *xs) {
    xs->bBad = 1;
    return 2;
}

}  // namespace

uint32_t XDRSIO_ListRefs(const SIODATALIST *list) {
    uint32_t n;
    memcpy(&n, user_area(list) + kRefsAt, sizeof n);
    return n;
}

void XDRSIO_Initialize(XDRSIO *xs, XDRSIO_RELEASE release) {
    memset(xs, 0, sizeof *xs);
    xs->pfnRelease = release;
}

// Answers 1 when a record is complete, with *pPtr just after its last byte; 0 when the list is
// used up and more is needed; 2 for a refused mark; 3 when the stream was already bad.
int XDRSIO_OnDataArrived(XDRSIO *xs, SIODATALIST **ppList, SIODATAPTR *pPtr) {
    if (xs->bBad) return 3;
    SIODATALIST *list = *ppList;
    if (!xs->bStarted) {
        xs->bStarted = 1;
        xs->pFirst = list;
        xs->StartPtr = *pPtr;
        restart(xs);
    } else if (xs->pLast != list) {
        set_next(xs->pLast, list);
    }
    set_next(list, nullptr);
    xs->pLast = list;
    // Each record holds its own reference on each of its lists, so a list shared by two records
    // survives until both are freed.
    add_ref(list);

    for (;;) {
        uint32_t avail;
        if (SIODATALIST_GetPointer(pPtr, &avail) == nullptr) break;
        // Takes up to the end of the mark first, then up to the end of the record, so bytes of the
        // next record are left for the next stream.
        const uint32_t want = xs->nFragSeen < 4 ? 4 - xs->nFragSeen : xs->nFragLen - xs->nFragSeen;
        const uint32_t take = std::min(avail, want);
        SIODATALIST_AdvancePointer(pPtr, take);
        xs->nFragSeen += take;
        xs->nRecordBytes += take;
        // nFragLen is 0 until the mark is decoded. The mark is fetched through the reader because
        // its 4 bytes may lie in several segments or lists.
        if (xs->nFragLen == 0 && xs->nFragSeen == 4) {
            uint8_t mark[4];
            if (!read(xs, 4, mark)) return bad(xs);
            const uint32_t m = load_be32(mark);
            // A record of several fragments would be read with its inner marks as data: refused.
            if (!rpc_recmark_last(m) || rpc_recmark_len(m) > XDR_MAX_RECORD) return bad(xs);
            xs->bLastFrag = 1;
            xs->nFragLen = rpc_recmark_len(m) + 4;
        }
        // Tested right after decoding, so a record of length 0 completes with its mark alone.
        if (complete(xs)) {
            // Rewinds to the mark, which is therefore the first word a caller reads.
            restart(xs);
            return 1;
        }
    }
    // The list stays in the record's chain, held by its arrival reference (XDRSIO_FeedList).
    *ppList = nullptr;
    // In XDRSIO_FeedList a fresh list goes from 1 to 2 at add_ref and back to 1 here, without a
    // release.
    if (const uint32_t refs = XDRSIO_ListRefs(list)) set_refs(list, refs - 1);
    return 0;
}

int XDR_getlong(XDRSIO *xs, uint32_t *value) {
    uint8_t b[4];
    if (!complete(xs) || !read(xs, 4, b)) return 0;
    *value = load_be32(b);
    return 1;
}

int XDR_getbytes(XDRSIO *xs, uint32_t length, void *destination) {
    const uint64_t padded = uint64_t(length) + xdr_pad(length);
    // Data and pad are checked together, so a refused call leaves the position alone.
    if (!complete(xs) || left(xs) < padded) return 0;
    return read(xs, length, static_cast<uint8_t *>(destination)) &&
           read(xs, uint32_t(padded - length), nullptr);
}

// Takes the longest wanted size in *length and gives back the actual one, with a pointer into the
// list itself. The pointer holds only while the record keeps its lists, that is until FreeReqData.
int XDR_getsegment(XDRSIO *xs, uint32_t *length, void **pointer) {
    if (!complete(xs) || left(xs) == 0) return 0;
    uint32_t avail;
    uint8_t *p = peek(xs, &avail);
    if (p == nullptr) return 0;
    *length = std::min({*length, avail, left(xs)});
    *pointer = p;
    advance(xs, *length);
    return 1;
}

int XDR_getpos(XDRSIO *xs, uint32_t *position) {
    *position = xs->Reader.nRead;
    return 1;
}

int XDR_setpos(XDRSIO *xs, uint32_t position) {
    if (!complete(xs)) return 0;
    // The reader only moves forward, so going back means starting over and skipping up to the
    // position.
    if (position < xs->Reader.nRead) restart(xs);
    // A position past the end leaves the reader at the end and answers 0.
    if (position - xs->Reader.nRead > left(xs)) {
        read(xs, left(xs), nullptr);
        return 0;
    }
    return read(xs, position - xs->Reader.nRead, nullptr);
}

void FreeReqData(XDRSIO *xs) {
    for (SIODATALIST *l = xs->pFirst; l;) {
        // The link is read before the reference is dropped, since the list may be gone afterwards.
        SIODATALIST *next = l == xs->pLast ? nullptr : next_of(l);
        drop_ref(l, xs->pfnRelease);
        l = next;
    }
    XDRSIO_Initialize(xs, xs->pfnRelease);
}

int XDRSIO_FeedList(const XDRSIO_FEEDER *f, XDRSIO **ppCurrent, SIODATALIST *list) {
    memset(list->userdefined, 0, sizeof list->userdefined);
    // Keeps the list alive through the loop even if RecordComplete frees each record at once.
    set_refs(list, 1);  // the arrival reference
    SIODATAPTR ptr;
    SIODATALIST_InitPointer(list, &ptr);
    SIODATALIST *l = list;
    int rc = 0;
    while (has_bytes(ptr)) {
        if (*ppCurrent == nullptr && (*ppCurrent = f->NewStream(f->ctx)) == nullptr) {
            rc = 12;
            break;
        }
        const int r = XDRSIO_OnDataArrived(*ppCurrent, &l, &ptr);
        if (r == 0) return 0;  // the arrival reference now belongs to the incomplete record
        // On a refused mark the stream still holds its own reference, so the list goes back only
        // when that stream is freed.
        if (r != 1) {
            rc = r;
            break;
        }
        // The current stream is cleared before the callback, which takes over the finished record
        // and may free it.
        XDRSIO *done = *ppCurrent;
        *ppCurrent = nullptr;
        f->RecordComplete(f->ctx, done);
    }
    // An empty list skips the loop and is given back here straight away.
    drop_ref(list, f->Release);
    return rc;
}
