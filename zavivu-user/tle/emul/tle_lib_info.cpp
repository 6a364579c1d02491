// The generic information handlers of an emulated library (INQUIRY, its page EFh, REQUEST SENSE,
// MODE SENSE) and WRITE BUFFER, the host-side tool's direct-access import.
#include "tle_lib_info.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "tle_complete.h"
#include "tle_drive.h"
#include "tle_identity.h"
#include "tle_log.h"
#include "tle_phys.h"

namespace {

// Guards g_oem, which TLEReadOEMName may replace while a WRITE BUFFER command is asking TLEOEMName
// for the tag.
std::mutex g_oem_mu;
// Emptiness can serve as the "not read" mark because read_oem_locked stores at least one
// character: a non-empty BVOEMNAME or the default.
std::string g_oem;  // empty until read

void put(TLELibBytes &b, std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v.begin(), v.end());
}

// The record's fields are fixed arrays that may be filled to the last byte without a NUL, so
// strnlen bounds the text by n. The match is a substring at any position, not a whole-field
// comparison.
bool has(const char *field, size_t n, const char *part) {
    std::string s(field, strnlen(field, n));
    return s.find(part) != std::string::npos;
}

// The host's text for a trace: up to its NUL, at most 64 bytes, non-printable bytes as '.'.
std::string shown(const uint8_t *p, uint32_t n) {
    std::string s;
    for (uint32_t i = 0; i < n && i < 64 && p[i]; ++i) s += (p[i] >= 0x20 && p[i] < 0x7F) ? char(p[i]) : '.';
    return s;
}

}  // namespace

// ---- Shared pieces ---------------------------------------------------------------------------

void TLELibPutField(TLELibBytes &b, const char *field, int n) {
    // A NUL does not end the copy: the bytes behind it still go out. With n = 4 the field "AB",
    // NUL, "C" is sent as "AB C". Exactly n bytes are appended, which the fixed page lengths of
    // the callers count on.
    for (int i = 0; i < n; ++i) b.push_back(field[i] ? uint8_t(field[i]) : uint8_t(' '));
}

void TLELibPutSerial12(TLELibBytes &b, PVIRTUAL_LIBRARY lib) {
    // Cuts a longer serial number to its first 12 characters and keeps 12 - n below from wrapping.
    // "ABC123" goes out as "000000ABC123", and an empty one as twelve zeros.
    size_t n = std::min<size_t>(strnlen(lib->sSerialNumber, sizeof lib->sSerialNumber), 12);
    b.insert(b.end(), 12 - n, uint8_t('0'));
    b.insert(b.end(), lib->sSerialNumber, lib->sSerialNumber + n);
}

void TLELibPutProduct(TLELibBytes &b, PVIRTUAL_LIBRARY lib) {
    const char *model = nullptr;
    if (has(lib->sVendorID, sizeof lib->sVendorID, "HARLAN")) {
        if (has(lib->sProductID, sizeof lib->sProductID, "KT0640"))
            model = "K170-TL";
        else if (has(lib->sProductID, sizeof lib->sProductID, "KT0610") ||
                 has(lib->sProductID, sizeof lib->sProductID, "KT0620"))
            model = "K150-TL";
    }
    // A product without a substitute goes out from its own record field, at the same width of 16
    // bytes.
    if (model == nullptr) return TLELibPutField(b, lib->sProductID, 16);
    size_t n = strlen(model);
    b.insert(b.end(), model, model + n);
    // The substitutes have 7 characters, so 9 blanks follow. A substitute longer than 16
    // characters would wrap this unsigned count.
    b.insert(b.end(), 16 - n, uint8_t(' '));
}

void TLELibPutFirstSlotHex(TLELibBytes &b, PVIRTUAL_LIBRARY lib) {
    char hex[16];
    // Address 1000 gives "03E8". The zero padding guarantees the four characters copied next, and
    // the buffer has room for all eight digits of a 32-bit value.
    snprintf(hex, sizeof hex, "%04X", unsigned(lib->iFirstSlotEleAddr));
    b.insert(b.end(), hex, hex + 4);
}

uint32_t TLELibInquiryAlloc(const TLE_REQUEST *req) {
    return uint32_t(req->CDB[3]) << 8 | req->CDB[4];
}

TLELibModeArgs TLELibModeArgsOf(const TLE_REQUEST *req) {
    TLELibModeArgs a{};
    // Every operation code other than 5Ah is read in the six-byte layout, where the allocation
    // length is the single byte 4.
    a.ten = req->CDB[0] == 0x5A;
    // Drops the page control bits 6-7, so a request for changeable, default or saved values gets
    // the same bytes as one for current values: 5Dh in byte 2 still selects page 1Dh.
    a.page = req->CDB[2] & 0x3F;
    a.alloc = a.ten ? (uint32_t(req->CDB[7]) << 8 | req->CDB[8]) : req->CDB[4];
    return a;
}

uint32_t TLELibSend(TLE_REQUEST *req, const TLELibBytes &b, uint32_t alloc, const char *dump) {
    BUFF_HANDLE h = TLEBuffHandleOf(req);
    // The shorter of the data area and the allocation length limits the copy, and SendData gets
    // the page's own size as well. With a 255-byte area, an allocation of 36 and 56 bytes built,
    // 36 go out. Cutting a page this way is normal and still completes GOOD.
    h.uiDataLen = std::min(h.uiDataLen, alloc);
    uint32_t n = SendData(&h, b.data(), uint32_t(b.size()));
    // A scatter-gather area takes no answer here: GOOD would report data never sent.
    if (n == 0xFFFFFFFFu) {
        TLECompleteLibCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    if (dump && h.DataPtr && n) TLEHexDump(dump, b.data(), int(n));
    CallZAVivuCallBack(req, 0, n, 0);
    return 0;
}

uint32_t TLELibSendInquiry(TLE_REQUEST *req, const TLELibBytes &b, bool standard) {
    uint32_t alloc = TLELibInquiryAlloc(req);
    if (!standard) return TLELibSend(req, b, alloc, "INQUIRY DATA");
    BUFF_HANDLE h = TLEBuffHandleOf(req);
    // Tested before the memset below, which treats DataPtr as one flat area of uiDataLen bytes.
    if (h.uiUseSG) {
        TLECompleteLibCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    // Must run before uiDataLen is cut to the allocation length: the whole data area is zeroed,
    // including the part past the inquiry data.
    if (h.DataPtr) memset(h.DataPtr, 0, h.uiDataLen);
    h.uiDataLen = std::min(h.uiDataLen, alloc);
    uint32_t n = SendData(&h, b.data(), uint32_t(b.size()));
    // The hook receives n by address, so the count may differ afterwards. The dump therefore reads
    // the host's area instead of b, and the completion reports n as the hook left it.
    SendVendorUniqueInquiry(req, &h, &n);
    if (h.DataPtr && n) TLEHexDump("INQUIRY DATA", static_cast<const uint8_t *>(h.DataPtr), int(n));
    CallZAVivuCallBack(req, 0, n, 0);
    return 0;
}

uint32_t TLELibRefuse(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req, const char *fmt) {
    if (fmt) TLEDebugMsg(__FILE__, __LINE__, fmt, int(lib->VID));
    TLECompleteLibCheckCondition(req, 5, 0x24, 0);
    return 0;
}

bool TLELibInquiryBadEvpd(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    // Page code 0 passes whatever the EVPD bit, and so does any page with the bit set. With byte 1
    // = 0 and byte 2 = 80h the request is refused and already completed, so a caller that gets
    // true must return without answering again.
    if ((req->CDB[1] & 0x01) || req->CDB[2] == 0) return false;
    TLELibRefuse(lib, req, "VID:%d, Inquiry, EVPD Page requested without EVPD bit set");
    return true;
}

namespace {
// The caller holds g_oem_mu. Locking it here as well would deadlock, since std::mutex is not
// recursive.
void read_oem_locked() {
    const char *env = getenv("BVOEMNAME");
    // A longer value is cut to four characters, "ABCDEF" to "ABCD"; a shorter one stays short and
    // is not padded.
    g_oem = (env && *env) ? std::string(env).substr(0, 4) : "QUEL";
}
}  // namespace

void TLEReadOEMName() {
    std::lock_guard<std::mutex> g(g_oem_mu);
    read_oem_locked();
}

std::string TLEOEMName() {
    std::lock_guard<std::mutex> g(g_oem_mu);
    // Covers a caller that arrives before TLEReadOEMName has run. The result is a copy taken under
    // the lock, so a later reread does not change it in the caller's hands.
    if (g_oem.empty()) read_oem_locked();
    return g_oem;
}

// ---- INQUIRY ---------------------------------------------------------------------------------

uint32_t LibInquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    if (TLELibInquiryBadEvpd(lib, req)) return 0;
    if (req->CDB[1] & 0x01) return TLELibGenericVpd(lib, req);
    TLELibBytes b;
    // Byte 4 is the additional length: 33h = 51 bytes after the first five, which makes the 56
    // that b is resized to below. Changing one means changing the other.
    put(b, {0x08, 0x80, 0x03, 0x12, 0x33, 0x00, 0x00, 0x00});
    TLELibPutField(b, lib->sVendorID, 8);
    TLELibPutProduct(b, lib);
    // Eight characters, although the standard revision field has four (bytes 32-35); the rest land
    // in the vendor-specific bytes 36-39.
    TLELibPutField(b, lib->sProductRevision, 8);
    b.resize(56, 0);
    // Byte 55 is the last of the 56 and exists only after the resize; the fields above end at byte
    // 39.
    if (lib->iLibType == 2) b[55] |= 0x01;
    return TLELibSendInquiry(req, b, true);
}

uint32_t TLELibGenericVpd(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    TLELibBytes b;
    switch (req->CDB[2]) {
        case 0x00:
            // The list has to name the pages this switch answers, itself included; its length byte
            // 03h counts the three codes.
            put(b, {0x08, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83});
            break;
        case 0x80:
            put(b, {0x08, 0x80, 0x00, 0x0B});
            TLELibPutField(b, lib->sSerialNumber, 11);
            break;
        case 0x83:
            // The two lengths are nested: 24h = 36 is the identifier (8 + 16 + 10 characters and
            // two blanks), and 28h = 40 adds the 4-byte descriptor header in front of it.
            put(b, {0x08, 0x83, 0x00, 0x28, 0x02, 0x01, 0x00, 0x24});
            TLELibPutField(b, lib->sVendorID, 8);
            TLELibPutField(b, lib->sProductID, 16);
            TLELibPutField(b, lib->sSerialNumber, 10);
            put(b, {' ', ' '});
            break;
        default:
            TLEDebugMsg(__FILE__, __LINE__, "VID:%d, Illegal Inquiry PageCode %xh", int(lib->VID),
                        unsigned(req->CDB[2]));
            return RAEIllegalCommand(lib, req);
    }
    return TLELibSendInquiry(req, b, false);
}

uint32_t LibInquiryPageEF(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    TLEDebugMsg(__FILE__, __LINE__, "VID: %d, INQUIRY, PageCode %xh", int(lib->VID), unsigned(req->CDB[2]));
    // With EVPD clear, page code 0 goes on and gets the same 29 bytes as page EFh; with EVPD set,
    // only EFh does. The two refusals take different routes: 5/24h/00h here, RAEIllegalCommand for
    // a wrong page.
    if (!(req->CDB[1] & 0x01)) {
        if (req->CDB[2] != 0) {
            TLECompleteCheckCondition(req, 5, 0x24, 0);
            return 0;
        }
    } else if (req->CDB[2] != 0xEF) {
        return RAEIllegalCommand(lib, req);
    }
    TLELibBytes b;
    // 19h = 25 bytes follow this header: 9 of identity text, "1.00" with its NUL, 10 of serial
    // number and a closing NUL.
    put(b, {0x08, 0xEF, 0x00, 0x19});
    b.insert(b.end(), TLE_IDENTITY_TEXT, TLE_IDENTITY_TEXT + 9);
    b.insert(b.end(), {'1', '.', '0', '0', 0});
    TLELibPutField(b, lib->sSerialNumber, 10);
    b.push_back(0);
    // Adds up literals and does not look at b, so a change to a field's width has to be made here
    // and in the length byte 19h too.
    static_assert(4 + 9 + 5 + 10 + 1 == 29, "page EFh");
    BUFF_HANDLE h = TLEBuffHandleOf(req);
    h.uiDataLen = std::min(h.uiDataLen, TLELibInquiryAlloc(req));
    uint32_t n = SendData(&h, b.data(), uint32_t(b.size()));
    if (n == 0xFFFFFFFFu) {
        TLECompleteLibCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    if (n) TLEHexDump("INQUIRY DATA", b.data(), int(n));
    TLEDebugText(__FILE__, __LINE__, "Success..");
    CallZAVivuCallBack(req, 0, n, 0);
    return 0;
}

// ---- REQUEST SENSE ---------------------------------------------------------------------------

constexpr uint8_t kLibRequestSenseLen = 20;

uint32_t LibRequestSense(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    // 20 bytes, so the additional length counts the 12 after byte 7, as the check-condition sense does.
    TLELibBytes b(kLibRequestSenseLen, 0);
    // F0h is the valid bit with response code 70h, a current error. The sense key and codes stay
    // 0, so the host reads NO SENSE; no state of the library is consulted.
    b[0] = 0xF0;
    b[7] = kLibRequestSenseLen - 8;
    return TLELibSend(req, b, req->CDB[4], nullptr);
}

// ---- MODE SENSE ------------------------------------------------------------------------------

TLELibBytes TLELibPage1D(PVIRTUAL_LIBRARY lib) {
    // FFh is only the background. Bytes 0-1 are the page code with bit 7 set and the length 12h =
    // 18, bytes 4-5 the count of one transport, and bytes 18-19 the reserved end.
    // FillEleAddrAssigPage runs last and writes into these 20 bytes, so a personality that wants
    // other values patches the returned page.
    TLELibBytes p(20, 0xFF);
    p[0] = 0x9D;
    p[1] = 0x12;
    p[4] = 0x00;
    p[5] = 0x01;
    p[18] = p[19] = 0;
    FillEleAddrAssigPage(p.data(), lib);
    return p;
}

namespace {

TLELibBytes page_1c() {
    return {0x1C, 0x0A, 0x80, 0x03, 0, 0, 0, 0, 0, 0, 0, 0};
}
TLELibBytes page_1e() {
    return {0x1E, 0x02, 0x00, 0x00};
}
TLELibBytes page_1f() {
    TLELibBytes p{0x1F, 0x12, 0x0E, 0x00, 0x00, 0x0E, 0x0E, 0x0E};
    // The length byte 12h counts the 18 bytes after the first two, hence 20 in all.
    p.resize(20, 0);
    return p;
}

}  // namespace

uint32_t LibModeSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    TLELibModeArgs a = TLELibModeArgsOf(req);
    TLELibBytes pages;
    uint32_t len;
    switch (a.page) {
        case 0x1C:
            // len is the mode data length of MODE SENSE(6): the page plus the three header bytes
            // behind the length byte, here 12 + 3 = 15. TLELibModeSend converts it for the
            // ten-byte command.
            pages = page_1c(), len = 15;
            break;
        case 0x1D:
            pages = TLELibPage1D(lib), len = 23;
            break;
        case 0x1E:
            pages = page_1e(), len = 7;
            break;
        case 0x1F:
            pages = page_1f(), len = 23;
            break;
        case 0x3F:
            for (const TLELibBytes &p : {page_1c(), TLELibPage1D(lib), page_1e(), page_1f()})
                pages.insert(pages.end(), p.begin(), p.end());
            // The four pages make 12 + 20 + 4 + 20 = 56 bytes, plus 3. A page added to the list or
            // resized changes this sum.
            len = 59;
            break;
        default:
            TLEDebugText(__FILE__, __LINE__, "LIBMODE_SENSE: Invalid CDB");
            TLECompleteLibCheckCondition(req, 5, 0x24, 0);
            return 0;
    }
    return TLELibModeSend(req, a, pages, len);
}

uint32_t TLELibModeSend(TLE_REQUEST *req, const TLELibModeArgs &a, const TLELibBytes &pages, uint32_t len) {
    // Allocation 0 is a valid request that completes GOOD without data; leaving here also keeps
    // a.alloc - 1 below from wrapping to a huge value.
    if (a.alloc == 0) return TLELibSend(req, {}, 0, nullptr);
    len = std::min(len, a.alloc - 1);
    TLELibBytes b;
    // The ten-byte header has six bytes behind its two-byte length instead of three behind one,
    // hence + 3. Page 1Dh with an allocation of 255 reports 23 in the short form and 26 in the
    // long one.
    if (a.ten)
        put(b, {uint8_t((len + 3) >> 8), uint8_t(len + 3), 0, 0, 0, 0, 0, 0});
    else
        put(b, {uint8_t(len), 0, 0, 0});
    b.insert(b.end(), pages.begin(), pages.end());
    return TLELibSend(req, b, a.alloc, "MODE SENSE DATA: ");
}

// ---- WRITE BUFFER ----------------------------------------------------------------------------

namespace {

// fmt must hold exactly one %s. The sense is 5/00h/00h, which sets a rejected text apart from the
// 5/24h/00h of a data area that could not be read.
uint32_t refuse_text(TLE_REQUEST *req, const char *fmt, const std::string &what) {
    TLEDebugMsg(__FILE__, __LINE__, fmt, what.c_str());
    TLECompleteLibCheckCondition(req, 5, 0, 0);
    return 0;
}

bool blank(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The first four words within n bytes, a NUL ending the text; false when fewer than four or one is
// longer than its field.
bool words_of(const uint8_t *p, uint32_t n, std::string (&w)[4]) {
    static constexpr size_t kWidth[4] = {9, 63, 63, 63};
    // The data need not hold a NUL: n ends the text when none comes first, so no read passes the
    // buffer.
    uint32_t end = 0;
    while (end < n && p[end] != 0) ++end;
    uint32_t i = 0;
    for (int k = 0; k < 4; ++k) {
        while (i < end && blank(p[i])) ++i;
        // Reached when only blanks or nothing remain, that is, with fewer than four words. Text
        // after the fourth word is ignored.
        if (i == end) return false;
        uint32_t s = i;
        while (i < end && !blank(p[i])) ++i;
        // On this return w holds the words accepted so far, so the caller traces the raw buffer
        // instead of w.
        if (i - s > kWidth[k]) return false;
        w[k].assign(reinterpret_cast<const char *>(p + s), i - s);
    }
    return true;
}

// The decimal VID of a word; false for anything but digits within 32 bits.
bool decimal_vid(const std::string &s, uint32_t *vid) {
    // Ten digits are enough for 4294967295 and keep v far from overflowing 64 bits. Leading zeros
    // count towards the ten: "0000000007" is 7.
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
    }
    // Catches ten-digit values above 32 bits, such as 4294967296. *vid is written only on success.
    if (v > 0xFFFFFFFFull) return false;
    *vid = uint32_t(v);
    return true;
}

}  // namespace

uint32_t LibWriteBuffer(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    BUFF_HANDLE h = TLEBuffHandleOf(req);
    uint8_t *p = nullptr;
    uint32_t n = 0;
    if (GetData(&h, &p, &n) == 0xFFFFFFFFu) {
        TLECompleteLibCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    if (p == nullptr || n == 0) {
        TLEDebugMsg(__FILE__, __LINE__, "%s strcmp failed", "LibWriteBuffer");
        TLECompleteLibCheckCondition(req, 5, 0, 0);
        return 0;
    }
    TLEHexDump("LibWriteBuffer", p, int(std::min<uint32_t>(n, 64)));
    std::string w[4];
    if (!words_of(p, n, w)) return refuse_text(req, "Direct Access Tape: Invalid command buffer [%s]", shown(p, n));
    std::string oem = TLEOEMName();
    // Only the first four characters of the word count, so "QUEL12345" matches the tag "QUEL". A
    // tag shorter than four needs the exact word: "AB" does not match "ABCD".
    if (w[0].substr(0, 4) != oem)
        return refuse_text(req, "Direct Access Tape: Invalid Signature [%s]", w[0]);
    if (w[1] != "daimport") return refuse_text(req, "Direct Access Tape: Invalid command [%s]", w[1]);
    uint32_t vid = 0;
    // The text names its target library, and the import goes on only when that is the library the
    // command was sent to.
    if (!decimal_vid(w[3], &vid) || vid != lib->VID)
        return refuse_text(req, "Direct Access Tape: Invalid library [%s]", w[3]);
    // Called after every check has passed, because from here on the request acts. The name is a
    // NUL-terminated, writable string of 1 to 63 characters.
    uint32_t r = DirectTapeAccess(w[2].data(), vid);
    if (r == 0) {
        CallZAVivuCallBack(req, 0, 0, 0);
        return 0;
    }
    // A non-zero result carries the additional sense code in bits 8-15 and its qualifier in bits
    // 0-7: 4400h would be reported as 4/44h/00h. Higher bits are dropped.
    TLECompleteLibCheckCondition(req, 4, uint8_t(r >> 8), uint8_t(r));
    return 0;
}
