// The K310 library personality (type 6): its INQUIRY data with a per-library NAA designator, its
// fixed page D0h, and its mode pages (page 3Fh with pages 0Ah, 18h and 20h, without 1Ch).
#include <algorithm>

#include "tle_complete.h"
#include "tle_lib_info.h"
#include "tle_lib_models.h"
#include "tle_log.h"

namespace {

// Appends at the end, so the order of the put and TLELibPutField calls below fixes each byte's
// offset in the reply.
void put(TLELibBytes &b, std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v.begin(), v.end());
}

// Sent as it stands, four-byte header included. Bytes 2 and 3 hold the page length, 006Dh = 109,
// which is the 113 bytes less that header; a change in size has to be made there and in the
// assertion as well.
constexpr uint8_t kPageD0[] = {
    0x08, 0xD0, 0x00, 0x6D, 0x04, 0x53, 0x43, 0x44, 0x44, 0x00, 0x04, 0x04, 0x80, 0x00, 0x00, 0x00, 0x00,
    0x06, 0x04, 0x10, 0x80, 0x00, 0x00, 0x00, 0x0B, 0x08, 0x80, 0x00, 0x00, 0x00, 0x35, 0x90, 0x0E, 0x11,
    0x00, 0x11, 0x10, 0x04, 0x8E, 0x82, 0x72, 0x04, 0x8D, 0x82, 0x76, 0x04, 0x85, 0x82, 0x75, 0x3B, 0x80,
    0x82, 0x73, 0x00, 0x14, 0x08, 0x00, 0x13, 0x00, 0x01, 0x03, 0x01, 0x12, 0x01, 0x00, 0x16, 0x03, 0x80,
    0x24, 0x02, 0x00, 0x17, 0x11, 0x00, 0x00, 0x10, 0x20, 0x02, 0xFF, 0x02, 0x10, 0x20, 0x02, 0xFF, 0x05,
    0x10, 0x20, 0x02, 0xFF, 0x03, 0x00, 0x1B, 0x01, 0x60, 0x00, 0x24, 0x10, 0x11, 0x00, 0x83, 0x01, 0x81,
    0x00, 0x83, 0x03, 0x82, 0x00, 0x83, 0x04, 0x3B, 0x11, 0x83, 0x02};
static_assert(sizeof kPageD0 == 113);

// Builds one mode page without the mode parameter header. Byte 1 counts the bytes after itself, so
// 0Ah there means 12 bytes in total. An unlisted code yields page 20h instead of an error, so
// callers must filter codes first.
TLELibBytes page(PVIRTUAL_LIBRARY lib, uint8_t code) {
    switch (code) {
        case 0x0A:
            return {0x0A, 0x0A, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00};
        case 0x18:
            return {0x18, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
        case 0x1C:
            return {0x1C, 0x0A, 0x80, 0x03, 0, 0, 0, 0, 0, 0, 0, 0};
        case 0x1D:
            return TLELibPage1D(lib);  // byte 0 1Dh for this type
        case 0x1E:
            return {0x1E, 0x02, 0x00, 0x00};
        case 0x1F:
            return {0x1F, 0x0E, 0x0E, 0x00, 0x00, 0x0E, 0x0E, 0x0E, 0, 0, 0, 0, 0, 0, 0, 0};
        default:
            return {0x20, 0x0A, 0x02, 0x00, 0x40, 0, 0, 0, 0, 0, 0, 0};
    }
}

}  // namespace

// With the EVPD bit clear it answers the standard data, otherwise the vital product data page
// named in CDB byte 2. The length bytes are literals, so a changed field width needs its length
// changed too.
uint32_t HARLANK310Inquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    if (TLELibInquiryBadEvpd(lib, req)) return 0;
    TLELibBytes b;
    if (!(req->CDB[1] & 0x01)) {
        // Additional length 33h = 51: the 56 bytes built here less the first five (8 + 8 + 16 + 4
        // + 2 + 12 + 6 = 56).
        put(b, {0x08, 0x80, 0x03, 0x02, 0x33, 0x00, 0x10, 0x00});
        TLELibPutField(b, lib->sVendorID, 8);
        TLELibPutField(b, lib->sProductID, 16);
        TLELibPutField(b, lib->sProductRevision, 4);
        put(b, {'7', '8'});
        TLELibPutField(b, lib->sSerialNumber, 12);
        put(b, {' ', '0', 0x0B, 0x00, 0x02, 0x81});
        return TLELibSendInquiry(req, b, true);
    }
    switch (req->CDB[2]) {
        case 0x00:
            // The pages answered; 03h is not.
            put(b, {0x08, 0x00, 0x00, 0x04, 0x00, 0x80, 0x83, 0xD0});
            break;
        case 0x80:
            put(b, {0x08, 0x80, 0x00, 0x0C});
            TLELibPutField(b, lib->sSerialNumber, 12);
            break;
        case 0x83: {
            // Page length 38h = 56 covers two designators: an ASCII one of 4 + 40 bytes and a
            // binary NAA one of 4 + 8. The 28h is the first one's 40 bytes: vendor 8, product 16,
            // serial 12 and the four characters "0020".
            put(b, {0x08, 0x83, 0x00, 0x38, 0x02, 0x01, 0x00, 0x28});
            TLELibPutField(b, lib->sVendorID, 8);
            TLELibPutField(b, lib->sProductID, 16);
            TLELibPutField(b, lib->sSerialNumber, 12);
            put(b, {'0', '0', '2', '0', 0x01, 0x03, 0x00, 0x08});
            // NAA 5 with the library's VID: unique per library on this server.
            uint32_t v = lib->VID;
            // The VID goes in big-endian, so VID 18 ends the designator in 00 00 00 12.
            put(b, {0x50, 0x00, 0x00, 0x00, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
            break;
        }
        case 0xD0:
            b.assign(kPageD0, kPageD0 + sizeof kPageD0);
            break;
        // Refused with ILLEGAL REQUEST, 24h/00h, without the trace and RAEIllegalCommand of other
        // unknown pages.
        case 0xE0:
            TLECompleteCheckCondition(req, 5, 0x24, 0);
            return 0;
        default:
            TLEDebugMsg(__FILE__, __LINE__, "VID:%d, Illegal Inquiry PageCode %xh", int(lib->VID),
                        unsigned(req->CDB[2]));
            return RAEIllegalCommand(lib, req);
    }
    return TLELibSendInquiry(req, b, false);
}

// Here len is the MODE SENSE(6) data length: page bytes plus the 4-byte header, less the length
// byte itself. Page 1Ch gives 12 + 4 - 1 = 15. Pages 0Ah, 18h and 20h come only within 3Fh; asked
// for singly, they are refused.
uint32_t HARLANK310LibModeSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    TLELibModeArgs a = TLELibModeArgsOf(req);
    TLELibBytes pages;
    uint32_t len;
    switch (a.page) {
        case 0x1C:
        case 0x1E:
            pages = page(lib, a.page), len = a.page == 0x1C ? 15 : 7;
            break;
        case 0x1D:
            pages = page(lib, a.page), len = 23;
            break;
        case 0x1F:
            pages = page(lib, a.page), len = 19;
            break;
        case 0x3F:
            for (uint8_t code : {0x0A, 0x18, 0x1D, 0x1E, 0x1F, 0x20}) {
                TLELibBytes one = page(lib, code);
                pages.insert(pages.end(), one.begin(), one.end());
            }
            // 72 bytes of pages (12 + 8 + 20 + 4 + 16 + 12) plus 3.
            len = 75;
            break;
        default:
            TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: !!!! Invalid CDB");
            TLECompleteLibCheckCondition(req, 5, 0x24, 0);
            return 0;
    }
    // Must precede the header: alloc - 1 is unsigned and would wrap at zero, lifting the cap on
    // the length byte.
    if (a.alloc == 0) return TLELibSend(req, {}, 0, nullptr);
    TLELibBytes b;
    // The 10-byte form has an 8-byte header and a 2-byte length field, hence len + 3: page 1Ch
    // gives 18. Both forms cap the value at alloc - 1.
    if (a.ten)
        put(b, {0, uint8_t(std::min(len + 3, a.alloc - 1)), 0, 0, 0, 0, 0, 0});
    else
        put(b, {uint8_t(std::min(len, a.alloc - 1)), 0, 0, 0});
    b.insert(b.end(), pages.begin(), pages.end());
    return TLELibSend(req, b, a.alloc, "MODE SENSE DATA: ");
}

namespace {
constexpr TLELibSlotFill kHARLANK310LibOverrides[] = {
    {&LIB_SCSI_CMD_HANDLER::Inquiry, HARLANK310Inquiry},                 // SPC-2 INQUIRY
    {&LIB_SCSI_CMD_HANDLER::ModeSense, HARLANK310LibModeSense},          // SPC-2 MODE SENSE(6) and (10)
    {&LIB_SCSI_CMD_HANDLER::ReadEleStatus, HARLANK310LibReadEleStatus},  // SMC-2 READ ELEMENT STATUS
};
}  // namespace

// The span views a constant static table, so it stays valid after the return.
std::span<const TLELibSlotFill> TLEHARLANK310LibOverrides() {
    return kHARLANK310LibOverrides;
}

// The overrides go in after the generic registration so that theirs are the final entries. The
// null check guards the dereference below it; the result is 0 either way.
uint32_t TLERegisterHARLANK310Lib(PLIB_SCSI_CMD_HANDLER t) {
    TLERegisterGenericLib(t);
    if (t == nullptr) return 0;
    TLEFillSlots(*t, TLEHARLANK310LibOverrides());
    return 0;
}
