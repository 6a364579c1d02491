// The K240 (type 3) and K230 (type 9) library personalities: their INQUIRY data and fixed vital
// product data pages, their mode pages with the header-alone answer to a short allocation, and the
// K240 LOG SENSE.
#include <algorithm>
#include <cstring>

#include "tle_complete.h"
#include "tle_lib_info.h"
#include "tle_lib_models.h"
#include "tle_log.h"

namespace {

void put(TLELibBytes &b, std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v.begin(), v.end());
}
// Takes a constant page as a whole array and deduces its size, so no length is passed by hand.
// Braced lists still go to the overload above.
template <size_t N>
void put(TLELibBytes &b, const uint8_t (&v)[N]) {
    b.insert(b.end(), v, v + N);
}

// Sent exactly as it stands: nothing from the library's record is patched in, so each K240 library
// gives the same answer.
constexpr uint8_t kK240PageD0[] = {
    0x08, 0xD0, 0x00, 0x8D, 0x04, 0x53, 0x43, 0x44, 0x44, 0x00, 0x04, 0x04, 0xC0, 0x00, 0x00, 0x00, 0x00,
    0x06, 0x04, 0x12, 0x10, 0x00, 0x00, 0x00, 0x08, 0x10, 0x80, 0x00, 0x20, 0x07, 0x00, 0x00, 0x05, 0x07,
    0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x0B, 0x08, 0x80, 0x00, 0x00, 0x00, 0x35, 0x84,
    0x00, 0x32, 0x00, 0x0E, 0x02, 0x08, 0x00, 0x00, 0x0F, 0x01, 0xFF, 0x00, 0x10, 0x02, 0x08, 0x00, 0x00,
    0x11, 0x10, 0x28, 0x01, 0x82, 0x71, 0x04, 0x85, 0x82, 0x75, 0x3B, 0x80, 0x82, 0x73, 0x2C, 0x00, 0x3B,
    0x0E, 0x00, 0x14, 0x08, 0x00, 0x06, 0x00, 0x01, 0x03, 0x01, 0x12, 0x01, 0x00, 0x16, 0x03, 0x80, 0x24,
    0x02, 0x00, 0x1B, 0x01, 0x20, 0x00, 0x1C, 0x05, 0x00, 0x00, 0x06, 0x06, 0x02, 0x00, 0x1F, 0x08, 0x00,
    0x10, 0x20, 0x00, 0x00, 0x02, 0x04, 0x04, 0x00, 0x24, 0x10, 0x11, 0x00, 0x83, 0x01, 0x81, 0x00, 0x83,
    0x03, 0x82, 0x00, 0x83, 0x04, 0x83, 0x00, 0x83, 0x01, 0x00};
static_assert(sizeof kK240PageD0 == 146);

// Complete with its 4-byte header: the length 6Fh = 111 plus 4 gives the 115 bytes asserted below.
constexpr uint8_t kK230PageD0[] = {
    0x08, 0xD0, 0x00, 0x6F, 0x04, 0x53, 0x43, 0x44, 0x44, 0x00, 0x04, 0x04, 0xC0, 0x00, 0x00, 0x00, 0x00,
    0x06, 0x04, 0x26, 0x10, 0x00, 0x00, 0x00, 0x08, 0x0B, 0x80, 0x00, 0x00, 0x05, 0x00, 0x00, 0xFF, 0x05,
    0x00, 0x00, 0xFF, 0x00, 0x0B, 0x08, 0x80, 0x00, 0x00, 0x00, 0x35, 0x83, 0x00, 0x01, 0x00, 0x11, 0x20,
    0x29, 0x81, 0x82, 0x50, 0x2A, 0x01, 0x82, 0x70, 0x28, 0x00, 0x82, 0x71, 0x40, 0x01, 0x82, 0x73, 0x04,
    0x83, 0x82, 0x75, 0x83, 0x02, 0x3B, 0x12, 0x29, 0x00, 0x29, 0x02, 0x84, 0x00, 0x82, 0x10, 0x00, 0x14,
    0x02, 0x00, 0x1E, 0x00, 0x1B, 0x01, 0x60, 0x00, 0x1C, 0x05, 0x00, 0x00, 0x06, 0x06, 0x02, 0x00, 0x24,
    0x08, 0x83, 0x00, 0x83, 0x01, 0x83, 0x0A, 0x83, 0x03, 0x00, 0x26, 0x01, 0x0A};
static_assert(sizeof kK230PageD0 == 115);

// Two nested lengths: 10h = 16 bytes of identifier, and 14h = 20 with the descriptor's 4-byte
// header; the page header brings the total to 24. Unlike the K240's page 83h, it takes nothing
// from the library's record.
constexpr uint8_t kK230Page83[] = {0x08, 0x83, 0x00, 0x14, 0x01, 0x07, 0x00, 0x10, 0xD5, 0x7D, 0xB2, 0xAA,
                                   0x63, 0xC1, 0xBC, 0xA2, 0xE2, 0x27, 0xC9, 0x51, 0x2F, 0x47, 0x5A, 0x57};
static_assert(sizeof kK230Page83 == 24);

// 0Fh = 15 bytes follow the 4-byte header. Both families send this page through shared_vpd.
constexpr uint8_t kPageE0[] = {0x08, 0xE0, 0x00, 0x0F, 0x00, 0x03, 0x07, 0x12, 0x1A, 0x16,
                               0x17, 0x1D, 0x1E, 0x2B, 0x3B, 0x3C, 0x4D, 0xA5, 0xB8};
static_assert(sizeof kPageE0 == 19);
constexpr uint8_t kPageE1[] = {0x08, 0xE1, 0x00, 0x01, 0xE7};

// The second byte, 36h = 54, counts what follows it, 56 in all. The K230 length table relies on
// that size with its entry 59 = 56 + 3.
constexpr uint8_t kK230Mode23[] = {0x23, 0x36, 0x01, 0x00, 0x01, 0x00, 0x00, 0xF0, 0x00, 0x80, 0x00, 0x01,
                                   0x00, 0x00, 0x00, 0x04, 0x81, 0x00, 0x00, 0x02, 0x00, 0x3C, 0x00, 0x66,
                                   0x00, 0x7D, 0x82, 0x00, 0x00, 0x3E, 0x00, 0x76, 0x00, 0x66, 0x00, 0x7D,
                                   0x83, 0x00, 0x00, 0x7A, 0x00, 0xB3, 0x00, 0x66, 0x00, 0x7D, 0x84, 0x00,
                                   0x00, 0xB6, 0x00, 0xEE, 0x00, 0x66, 0x00, 0x7D};
static_assert(sizeof kK230Mode23 == 56);

// The pages both families share beyond the standard data: E0h, E1h, and E2h answered with the
// drive's 30 bytes of sense. False when the page is none of them.
bool shared_vpd(TLE_REQUEST *req, uint32_t *rc) {
    // True means that the request has been completed and *rc is the handler's result. On false
    // nothing has been sent and *rc is untouched, so the caller still has to answer.
    TLELibBytes b;
    switch (req->CDB[2]) {
        case 0xE0:
            put(b, kPageE0);
            break;
        case 0xE1:
            put(b, kPageE1);
            break;
        case 0xE2:
            // The refusal counts as handled: returning false would send the caller on to
            // illegal_page and answer the same request a second time.
            TLECompleteCheckCondition(req, 5, 0x24, 0);
            *rc = 0;
            return true;
        default:
            return false;
    }
    *rc = TLELibSendInquiry(req, b, false);
    return true;
}

uint32_t illegal_page(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    TLEDebugMsg(__FILE__, __LINE__, "VID:%d, Illegal Inquiry PageCode %xh", int(lib->VID), unsigned(req->CDB[2]));
    return RAEIllegalCommand(lib, req);
}

// The header and pages with the K240/K230 rule: a header alone when the allocation is below the
// mode data length (+3 for MODE SENSE(10)).
uint32_t mode_send(TLE_REQUEST *req, const TLELibModeArgs &a, const TLELibBytes &pages, uint32_t len) {
    if (a.alloc == 0) return TLELibSend(req, {}, 0, nullptr);
    TLELibBytes b;
    // One byte less than the full answer in the short form and two less in the long one, as a
    // length field does not count itself. For page 1Dh need is 23 of 24 bytes, or 26 of 28.
    uint32_t need = a.ten ? len + 3 : len;
    if (a.ten)
        put(b, {uint8_t(need >> 8), uint8_t(need), 0, 0, 0, 0, 0, 0});
    else
        put(b, {uint8_t(len), 0, 0, 0});
    // Unlike TLELibModeSend, the length in the header is not capped, so a host with too small an
    // allocation learns the full size. Page 1Dh with allocation 22 gives the 4-byte header alone,
    // with 23 in its first byte; with allocation 23 the page follows and TLELibSend cuts its last
    // byte.
    if (a.alloc < need)
        TLEDebugMsg(__FILE__, __LINE__, "uiAllocLen %d is less than uiSendSize %d", int(a.alloc), int(need));
    else
        b.insert(b.end(), pages.begin(), pages.end());
    return TLELibSend(req, b, a.alloc, "MODE SENSE DATA: ");
}

// Completes the request itself, so a caller returns its result directly and sends nothing more.
uint32_t bad_mode_page(TLE_REQUEST *req, const TLELibModeArgs &a) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!!! Invalid ucPageCode %d, CDB[2] %d ", int(a.page),
                int(req->CDB[2]));
    TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: !!!! Invalid CDB");
    TLECompleteLibCheckCondition(req, 5, 0x24, 0);
    return 0;
}

// ---- K240 --------------------------------------------------------------------------------------

TLELibBytes k240_page(PVIRTUAL_LIBRARY lib, uint8_t code) {
    // Called only with the codes of kLen in HARLANK240LibModeSense. The second byte of each page
    // counts the bytes after it, and the length given in kLen is the page's size plus 3.
    switch (code) {
        case 0x18:
            return {0x18, 0x06, 0, 0, 0, 0, 0, 0};
        case 0x1C:
            return {0x1C, 0x0A, 0x80, 0x03, 0, 0, 0, 0, 0, 0, 0, 0};
        case 0x1D: {
            TLELibBytes p = TLELibPage1D(lib);
            // Clears bit 7, which TLELibPage1D sets in its 9Dh. Both changes are made after the
            // element addresses have been filled in and leave those addresses alone.
            p[0] = 0x1D;
            p[5] = 0x02;  // two transports
            return p;
        }
        case 0x1E:
            return {0x1E, 0x04, 0x00, 0x00, 0x00, 0x01};
        case 0x1F:
            return {0x1F, 0x0E, 0x0E, 0x00, 0x0E, 0x0E, 0x0E, 0x0E, 0, 0, 0, 0, 0x00, 0x0E, 0x0E, 0x0E};
        default:
            // Stands for page 20h, the one remaining code in kLen. A code added there without a
            // case here would be answered with this page.
            return {0x20, 0x08, 0x04, 0, 0, 0, 0, 0, 0, 0};
    }
}

}  // namespace

uint32_t HARLANK240LibInquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    if (TLELibInquiryBadEvpd(lib, req)) return 0;
    TLELibBytes b;
    if (!(req->CDB[1] & 0x01)) {
        // Byte 4, 33h = 51, announces 56 bytes, and the fields add up to that with no resize: 8 +
        // 8 + 16 + 4 + 2 + 12 + 6. A changed width has to be made good in another field.
        put(b, {0x08, 0x80, 0x03, 0x12, 0x33, 0x00, 0x21, 0x30});
        TLELibPutField(b, lib->sVendorID, 8);
        TLELibPutProduct(b, lib);
        TLELibPutField(b, lib->sProductRevision, 4);
        put(b, {'1', '3'});
        // Bytes 38-49. The same twelve characters appear in pages 80h and 83h, so a host can match
        // the three answers.
        TLELibPutSerial12(b, lib);
        put(b, {'0', '0', 0x02, 0, 0, 0});
        return TLELibSendInquiry(req, b, true);
    }
    uint32_t rc = 0;
    switch (req->CDB[2]) {
        case 0x00:
            // Every page answered, the shared E0h and E1h too.
            put(b, {0x08, 0x00, 0x00, 0x06, 0x00, 0x80, 0x83, 0xD0, 0xE0, 0xE1});
            break;
        case 0x80:
            // 10h = 16: the 12 characters of serial number and the 4 hex digits of the first
            // slot's address.
            put(b, {0x08, 0x80, 0x00, 0x10});
            TLELibPutSerial12(b, lib);
            TLELibPutFirstSlotHex(b, lib);
            break;
        case 0x83:
            // 28h = 40 is the identifier, 8 + 16 + 12 + 4, and 2Ch = 44 includes its 4-byte
            // descriptor header. The product is the substituted model name, as in the standard
            // data.
            put(b, {0x08, 0x83, 0x00, 0x2C, 0x02, 0x01, 0x00, 0x28});
            TLELibPutField(b, lib->sVendorID, 8);
            TLELibPutProduct(b, lib);
            TLELibPutSerial12(b, lib);
            TLELibPutFirstSlotHex(b, lib);
            break;
        case 0xD0:
            put(b, kK240PageD0);
            break;
        default:
            // Tried before the refusal because it may already have answered; only a false result
            // leaves the request open for illegal_page.
            if (shared_vpd(req, &rc)) return rc;
            return illegal_page(lib, req);
    }
    return TLELibSendInquiry(req, b, false);
}

uint32_t HARLANK240LibModeSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    TLELibModeArgs a = TLELibModeArgsOf(req);
    // Each len is the page's size plus the three header bytes of MODE SENSE(6): 8 + 3 = 11 for
    // page 18h, 6 + 3 = 9 for page 1Eh. The order here is also the order of the pages in the
    // answer to 3Fh.
    static constexpr struct {
        uint8_t code, len;
    } kLen[] = {{0x18, 11}, {0x1C, 15}, {0x1D, 23}, {0x1E, 9}, {0x1F, 19}, {0x20, 13}};
    TLELibBytes pages;
    uint32_t len = 0;
    for (const auto &p : kLen) {
        if (a.page != 0x3F && a.page != p.code) continue;
        TLELibBytes one = k240_page(lib, p.code);
        pages.insert(pages.end(), one.begin(), one.end());
        // Overwritten on each pass, so it is right for a single page; after 3Fh it holds only the
        // last entry's 13.
        len = p.len;
    }
    // No page is empty, so nothing collected means that the code matched no entry.
    if (pages.empty()) return bad_mode_page(req, a);
    // All six pages: 8 + 12 + 20 + 6 + 16 + 10 = 72 bytes, plus 3. A page added to kLen has to be
    // added to this sum.
    if (a.page == 0x3F) len = 75;
    return mode_send(req, a, pages, len);
}

uint32_t HARLANK240LibLogSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    uint8_t page = req->CDB[2] & 0x3F;
    uint32_t alloc = uint32_t(req->CDB[7]) << 8 | req->CDB[8];
    // Bits 0-1 of byte 1 ask to save parameters or to get only changed ones, and neither is
    // supported. The page control bits were masked off above and do not affect the answer.
    if ((req->CDB[1] & 0x03) || (page != 0x00 && page != 0x2E)) {
        TLEDebugMsg(__FILE__, __LINE__, "HARLANK240 Lib Log Sense: Invalid Page Code %xh, Lib %d", unsigned(page),
                    int(lib->VID));
        TLEHexDump("!!!! INVALID LOG SENSE CDB", req->CDB, int(req->CDBLen));
        TLECompleteLibCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    TLEDebugMsg(__FILE__, __LINE__, "HARLANK240 Lib LogSense page code = %x", unsigned(page));
    // The page goes whole with its full length; the allocation cuts it, so a host that reads the
    // header first learns the length to ask for.
    TLELibBytes b;
    if (page == 0x00) {
        // Page 00h lists the supported pages: length 2, then 00h itself and 2Eh, the same two
        // codes the test above lets through.
        put(b, {0x00, 0x00, 0x00, 0x02, 0x00, 0x2E});
    } else {
        // 0140h = 320 bytes: 64 parameters of 5 bytes each, built by the loop below. The whole
        // page is 324 bytes with its header.
        put(b, {0x2E, 0x00, 0x01, 0x40});
        // Page 2Eh is TapeAlert, whose flags are numbered from 1 to 64. Each parameter is a
        // two-byte code, the control byte 40h, the length 1 and the flag, here 0, so no alert is
        // reported.
        for (int i = 1; i <= 64; ++i) put(b, {0x00, uint8_t(i), 0x40, 0x01, 0x00});
    }
    return TLELibSend(req, b, alloc, "HARLANK240 LibLogSense data: ");
}

// ---- K230 --------------------------------------------------------------------------------------

uint32_t HARLANK230LibInquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    if (TLELibInquiryBadEvpd(lib, req)) return 0;
    TLELibBytes b;
    if (!(req->CDB[1] & 0x01)) {
        // Again 56 bytes by the sum of the fields, 8 + 8 + 16 + 4 + 2 + 12 + 6, to match the 33h
        // in byte 4. The product comes straight from the record, without the model substitution
        // the K240 applies.
        put(b, {0x08, 0x80, 0x02, 0x02, 0x33, 0x00, 0x20, 0x00});
        TLELibPutField(b, lib->sVendorID, 8);
        TLELibPutField(b, lib->sProductID, 16);
        TLELibPutField(b, lib->sProductRevision, 4);
        put(b, {'2', '.'});
        TLELibPutSerial12(b, lib);
        // Five blanks fill bytes 50-54, which puts the 01h in byte 55, the last one announced.
        put(b, {' ', ' ', ' ', ' ', ' ', 0x01});
        return TLELibSendInquiry(req, b, true);
    }
    uint32_t rc = 0;
    switch (req->CDB[2]) {
        case 0x00:
            // Every page answered, in order: 83h is, C0h is not.
            put(b, {0x08, 0x00, 0x00, 0x06, 0x00, 0x80, 0x83, 0xD0, 0xE0, 0xE1});
            break;
        case 0x80:
            // 12h = 18: serial number 12, slot address 4 and two blanks, so two longer than the
            // K240 page.
            put(b, {0x08, 0x80, 0x00, 0x12});
            TLELibPutSerial12(b, lib);
            TLELibPutFirstSlotHex(b, lib);
            put(b, {' ', ' '});
            break;
        case 0x83:
            put(b, kK230Page83);
            break;
        case 0xD0:
            put(b, kK230PageD0);
            break;
        default:
            if (shared_vpd(req, &rc)) return rc;
            return illegal_page(lib, req);
    }
    return TLELibSendInquiry(req, b, false);
}

uint32_t HARLANK230LibModeSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    TLELibModeArgs a = TLELibModeArgsOf(req);
    // Builds one page by its code from kLen below. Some pages go out with bit 7 set in the first
    // byte (80h for 00h, A2h for 22h), so the host sees a first byte that differs from the code it
    // asked for.
    auto page = [&](uint8_t code) -> TLELibBytes {
        switch (code) {
            case 0x00:
                return {0x80, 0x02, 0x20, 0x01};
            case 0x1C:
                return {0x1C, 0x0A, 0x08, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
            case 0x1D: {
                TLELibBytes p = TLELibPage1D(lib);
                // Patched after TLELibPage1D has filled in the map; set earlier, the value could
                // be overwritten there.
                p[2] = 0x00;  // transport address 1 whatever the library's
                p[3] = 0x01;
                return p;
            }
            case 0x1E:
                return {0x1E, 0x02, 0x00, 0x00};
            case 0x1F:
                return {0x1F, 0x0E, 0x0E, 0x00, 0x00, 0x0E, 0x0E, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0};
            case 0x22:
                return {0xA2, 0x02, 0x00, 0x00};
            case 0x23:
                return TLELibBytes(kK230Mode23, kK230Mode23 + sizeof kK230Mode23);
            case 0x2A:
                return {0xAA, 0x02, 0x00, 0x00};
            case 0x2C:
                return {0xAC, 0x04, 0x00, 0x00, 0x00, 0x00};
            // Stands for page 2Dh, the only code in kLen without a case of its own.
            default:
                return {0xAD, 0x03, 0x03, 0x00, 0x00};
        }
    };
    // The table sets the order of the answer to 3Fh, with page 00h after 1Fh. As for the K240,
    // each len is the page's size plus 3: 56 + 3 = 59 for page 23h, 5 + 3 = 8 for 2Dh.
    static constexpr struct {
        uint8_t code, len;
    } kLen[] = {{0x1C, 15}, {0x1D, 23}, {0x1E, 7}, {0x1F, 19}, {0x00, 7},
                {0x22, 7},  {0x23, 59}, {0x2A, 7}, {0x2C, 9}, {0x2D, 8}};
    TLELibBytes pages;
    uint32_t len = 0;
    for (const auto &p : kLen) {
        // Page code 00h is an ordinary entry here and selects its page; the K240 has no such entry
        // and refuses it.
        if (a.page != 0x3F && a.page != p.code) continue;
        TLELibBytes one = page(p.code);
        pages.insert(pages.end(), one.begin(), one.end());
        len = p.len;
    }
    if (pages.empty()) return bad_mode_page(req, a);
    // The ten pages: 12 + 20 + 4 + 16 + 4 + 4 + 56 + 4 + 6 + 5 = 131 bytes, plus 3. The loop has
    // left only the last entry's 8 in len.
    if (a.page == 0x3F) len = 134;
    return mode_send(req, a, pages, len);
}

namespace {
// The only table here that replaces LogSense; the K230 keeps the slot the generic filler left.
constexpr TLELibSlotFill kHARLANK240LibOverrides[] = {
    {&LIB_SCSI_CMD_HANDLER::Inquiry, HARLANK240LibInquiry},              // SPC-2 INQUIRY
    {&LIB_SCSI_CMD_HANDLER::ModeSense, HARLANK240LibModeSense},          // SPC-2 MODE SENSE(6) and (10)
    {&LIB_SCSI_CMD_HANDLER::LogSense, HARLANK240LibLogSense},            // SPC-2 LOG SENSE
    {&LIB_SCSI_CMD_HANDLER::ReadEleStatus, HARLANK240LibReadEleStatus},  // SMC-2 READ ELEMENT STATUS
};
}  // namespace

std::span<const TLELibSlotFill> TLEHARLANK240LibOverrides() {
    return kHARLANK240LibOverrides;
}

uint32_t TLERegisterHARLANK240Lib(PLIB_SCSI_CMD_HANDLER t) {
    // The generic filler comes first so that the four overrides below are the last to write their
    // slots.
    TLERegisterGenericLib(t);
    if (t == nullptr) return 0;
    TLEFillSlots(*t, TLEHARLANK240LibOverrides());
    return 0;
}

namespace {
constexpr TLELibSlotFill kHARLANK230LibOverrides[] = {
    {&LIB_SCSI_CMD_HANDLER::Inquiry, HARLANK230LibInquiry},              // SPC-2 INQUIRY
    {&LIB_SCSI_CMD_HANDLER::ModeSense, HARLANK230LibModeSense},          // SPC-2 MODE SENSE(6) and (10)
    {&LIB_SCSI_CMD_HANDLER::ReadEleStatus, HARLANK230LibReadEleStatus},  // SMC-2 READ ELEMENT STATUS
};
}  // namespace

std::span<const TLELibSlotFill> TLEHARLANK230LibOverrides() {
    // A view of static storage: the caller may keep the span but does not own the entries.
    return kHARLANK230LibOverrides;
}

uint32_t TLERegisterHARLANK230Lib(PLIB_SCSI_CMD_HANDLER t) {
    // Generic handlers first, then the K230's three slots; the other way round the generic ones
    // could replace them.
    TLERegisterGenericLib(t);
    if (t == nullptr) return 0;
    TLEFillSlots(*t, TLEHARLANK230LibOverrides());
    return 0;
}
