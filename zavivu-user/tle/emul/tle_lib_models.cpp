// The Sony (type 7) and Qualstar (type 8) library personalities: each filler installs the generic
// handlers, then replaces the slots of its model family.
#include <cstring>

#include "tle_lib_info.h"
#include "tle_lib_models.h"
#include "tle_log.h"

namespace {

void put(TLELibBytes &b, std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v.begin(), v.end());
}

// ---- Sony (type 7) -----------------------------------------------------------------------------

uint32_t sony_inquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    if (TLELibInquiryBadEvpd(lib, req)) return 0;
    TLELibBytes b;
    if (!(req->CDB[1] & 0x01)) {
        // Byte 4 keeps the 56-byte length though 44 bytes are built.
        put(b, {0x08, 0x80, 0x02, 0x02, 0x33, 0x00, 0x00, 0x30});
        TLELibPutField(b, lib->sVendorID, 8);
        TLELibPutField(b, lib->sProductID, 16);
        // Four characters here, so the fixed text that follows starts at byte 36, the
        // vendor-specific area, and ends at byte 43.
        TLELibPutField(b, lib->sProductRevision, 4);
        b.insert(b.end(), {'V', '1', '.', '1', '0', ' ', ' ', ' '});
        // Passing true has the data area zeroed first, so a host that reads on to the announced 56
        // bytes finds zeros after the 44 built, unless the vendor-unique hook adds its own.
        return TLELibSendInquiry(req, b, true);
    }
    TLEDebugMsg(__FILE__, __LINE__, "INQUIRY, PageCode %xh", unsigned(req->CDB[2]));
    switch (req->CDB[2]) {
        case 0x00:
            put(b, {0x08, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83});
            break;
        case 0x80:
            // Length 0Ah matches the 10 characters of serial number; the generic page sends 11.
            put(b, {0x08, 0x80, 0x00, 0x0A});
            TLELibPutField(b, lib->sSerialNumber, 10);
            break;
        case 0x83:
            // 22h = 34 is the identifier, 8 + 16 + 10, and 26h = 38 adds its 4-byte descriptor
            // header. The generic page is two longer in both because of its trailing blanks.
            put(b, {0x08, 0x83, 0x00, 0x26, 0x02, 0x01, 0x00, 0x22});
            TLELibPutField(b, lib->sVendorID, 8);
            TLELibPutField(b, lib->sProductID, 16);
            TLELibPutField(b, lib->sSerialNumber, 10);
            break;
        default:
            TLEDebugMsg(__FILE__, __LINE__, "VID:%d, !!!!!!!!!!!!!! SONY Illegal Inquiry PageCode %xh",
                        int(lib->VID), unsigned(req->CDB[2]));
            return RAEIllegalCommand(lib, req);
    }
    return TLELibSendInquiry(req, b, false);
}

// ---- Qualstar (type 8) -------------------------------------------------------------------------

uint32_t qualstar_inquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    if (TLELibInquiryBadEvpd(lib, req)) return 0;
    // The vital product data pages are the generic ones; only the standard data below is this
    // family's own.
    if (req->CDB[1] & 0x01) return TLELibGenericVpd(lib, req);
    TLELibBytes b;
    put(b, {0x08, 0x80, 0x02, 0x02, 0x33, 0x00, 0x00, 0x00});
    TLELibPutField(b, lib->sVendorID, 8);
    TLELibPutField(b, lib->sProductID, 16);
    TLELibPutField(b, lib->sProductRevision, 8);
    // The fields end at byte 39; the padding brings the data to the 56 bytes that byte 4 (33h =
    // 51, plus 5) announces.
    b.resize(56, 0);
    // Set for every library of this type, where LibInquiry sets the bit only for iLibType 2. It
    // must follow the resize that creates byte 55.
    b[55] = 0x01;
    return TLELibSendInquiry(req, b, true);
}

constexpr uint8_t kQualstar1E[] = {0x1E, 0x02, 0x00, 0x00};
// The second byte, 0Eh = 14, counts what follows it. The assertion below holds the total at 16,
// which the lengths 19 and 43 in qualstar_mode_sense are built on.
constexpr uint8_t kQualstar1F[] = {0x1F, 0x0E, 0x0F, 0x00, 0x0E, 0x0F, 0x0B, 0x0F,
                                   0x00, 0x00, 0x00, 0x00, 0x0E, 0x0F, 0x0B, 0x0F};
static_assert(sizeof kQualstar1F == 16);

uint32_t qualstar_mode_sense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    TLELibModeArgs a = TLELibModeArgsOf(req);
    TLELibBytes pages;
    uint32_t len;
    auto add = [&](const uint8_t *p, size_t n) { pages.insert(pages.end(), p, p + n); };
    // Each len is the size of the page plus the three header bytes of MODE SENSE(6), as 20 + 3 =
    // 23 for page 1Dh. Page 1Ch, which the generic handler answers, is refused here.
    switch (a.page) {
        case 0x1D:
            pages = TLELibPage1D(lib), len = 23;
            break;
        case 0x1E:
            add(kQualstar1E, sizeof kQualstar1E), len = 7;
            break;
        case 0x1F:
            add(kQualstar1F, sizeof kQualstar1F), len = 19;
            break;
        case 0x3F:
            pages = TLELibPage1D(lib);
            add(kQualstar1E, sizeof kQualstar1E);
            add(kQualstar1F, sizeof kQualstar1F);
            // 20 + 4 + 16 = 40 bytes of pages, plus 3.
            len = 43;
            break;
        default:
            TLEDebugText(__FILE__, __LINE__, "LIBMODE_SENSE: Invalid CDB");
            TLECompleteLibCheckCondition(req, 5, 0x24, 0);
            return 0;
    }
    // MODE SENSE(10) takes its own allocation length and header.
    return TLELibModeSend(req, a, pages, len);
}

}  // namespace

// Gives the file-local handler a name with external linkage, as tle_lib_models.h declares it.
uint32_t SonyLib_Inquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return sony_inquiry(lib, req);
}
uint32_t QualstarLib_Inquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return qualstar_inquiry(lib, req);
}
uint32_t QualstarLib_ModeSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return qualstar_mode_sense(lib, req);
}

namespace {
// Each entry pairs a member of the handler table with the function to store there. A slot not
// listed, such as ModeSense for this family, keeps what the generic filler left in it.
constexpr TLELibSlotFill kSONYLibOverrides[] = {
    {&LIB_SCSI_CMD_HANDLER::Inquiry, SonyLib_Inquiry},              // SPC-2 INQUIRY
    {&LIB_SCSI_CMD_HANDLER::ReadEleStatus, SonyLib_ReadEleStatus},  // SMC-2 READ ELEMENT STATUS
};
}  // namespace

std::span<const TLELibSlotFill> TLESONYLibOverrides() {
    // The span points into a constexpr array with static storage, so it stays valid for the life
    // of the program.
    return kSONYLibOverrides;
}

uint32_t TLERegisterSONYLib(PLIB_SCSI_CMD_HANDLER t) {
    // The generic filler has to run first: run after the overrides, it could put its own handlers
    // back over them.
    TLERegisterGenericLib(t);
    // Guards the dereference below. A null table also answers 0, so the result does not tell a
    // caller whether anything was installed.
    if (t == nullptr) return 0;
    TLEFillSlots(*t, TLESONYLibOverrides());
    return 0;
}

namespace {
// Compared with the Sony table this one replaces ModeSense too, because the family has its own
// pages 1Eh and 1Fh and no 1Ch.
constexpr TLELibSlotFill kQUALSTARLibOverrides[] = {
    {&LIB_SCSI_CMD_HANDLER::Inquiry, QualstarLib_Inquiry},              // SPC-2 INQUIRY
    {&LIB_SCSI_CMD_HANDLER::ModeSense, QualstarLib_ModeSense},          // SPC-2 MODE SENSE(6) and (10)
    {&LIB_SCSI_CMD_HANDLER::ReadEleStatus, QualstarLib_ReadEleStatus},  // SMC-2 READ ELEMENT STATUS
};
}  // namespace

std::span<const TLELibSlotFill> TLEQUALSTARLibOverrides() {
    return kQUALSTARLibOverrides;
}

uint32_t TLERegisterQUALSTARLib(PLIB_SCSI_CMD_HANDLER t) {
    // Same order as in TLERegisterSONYLib: generic handlers first, then the family's slots over
    // them.
    TLERegisterGenericLib(t);
    if (t == nullptr) return 0;
    TLEFillSlots(*t, TLEQUALSTARLibOverrides());
    return 0;
}
