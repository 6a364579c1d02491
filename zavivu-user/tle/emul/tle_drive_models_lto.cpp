// The LTO personality (drive types 3 and 7): INQUIRY, MODE SENSE and LOG SENSE.
#include <algorithm>

#include "tle_complete.h"
#include "tle_drive_info.h"
#include "tle_drive_models.h"
#include "tle_log.h"

namespace {

// Builds INQUIRY and MODE SENSE answers that vary with the drive's vendor and product text and
// with the loaded tape, and passes LOG SENSE to a shared routine. Registration fills the handler
// table generically, then lays the three handlers over it. Each handler receives the drive as an
// untyped pointer and casts it back. The two local builders check the CDB first, assemble a byte
// vector, patch it for the identity and send it.
PVIRTUAL_TAPE_DRIVE drv(void *p) {
    return static_cast<PVIRTUAL_TAPE_DRIVE>(p);
}

// The pages this personality answers, no more.
constexpr uint8_t kVpdList[] = {0x01, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};
constexpr uint8_t kUltkPage01[] = {0x01, 0x0A, 0x08, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00};
// The pages that follow page 10h in the all-pages data of the ULTK210 identity.
constexpr uint8_t kUltkTail[] = {
    0x18, 0x06, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,                                                  // 18h
    0x19, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x03, 0x5A, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 19h
    0x1C, 0x0A, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,                          // 1Ch
};

// Patches the generic page in place, so that page must already reach the highest index written: 11
// for 0Fh, 14 for 10h. In 10h, bytes 6 and 7 form the write delay, 0014h = 20 units of 100 ms, or
// 2 s.
TLEBytes lto_page(const VIRTUAL_TAPE_DRIVE *d, uint8_t code) {
    bool ultk = TLEIsULTK210(d);
    if (code == 0x01 && ultk) return TLEBytes(kUltkPage01, kUltkPage01 + sizeof kUltkPage01);
    TLEBytes p = TLEGenericModePage(d, code);
    if (code == 0x0F && ultk) {
        p[7] = 0x01;
        p[11] = 0x01;
    } else if (code == 0x10) {
        p[6] = 0x00;
        p[7] = 0x14;
        p[8] = 0x40;
        p[10] = 0x10;
        p[14] = 0x01;
    }
    return p;
}

void append(TLEBytes &to, const TLEBytes &p) {
    to.insert(to.end(), p.begin(), p.end());
}

}  // namespace

uint32_t SeagageLTOInquiry(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    const uint8_t *cdb = req->CDB;
    bool evpd = cdb[1] & 1;
    uint8_t page = cdb[2];
    TLEDebugMsg(__FILE__, __LINE__, "VID: %d, INQUIRY, PageCode %xh", int(d->VID), unsigned(page));
    if (evpd) {
        if (page == 0x80 || page == 0x83) return DInquiry(drive, req);
        if (page != 0x00) {
            TLEDebugMsg(__FILE__, __LINE__, "SEAGLTO VID %d, Illegal Inquiry PageCode %xh", int(d->VID),
                        unsigned(page));
            TLECompleteCheckCondition(req, 5, 0x24, 0);
            return 0;
        }
        // The fourth byte of kVpdList, 3, counts the codes 00h, 80h and 83h after it. A new page
        // needs that byte, the list and the tests above changed together.
        return TLESendGood(req, TLEBytes(kVpdList, kVpdList + sizeof kVpdList), "INQUIRY DATA");
    }
    if (page != 0) {
        TLECompleteCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    TLEBytes b = TLEStdInquiry(d);
    if (TLEVendorIs(d, "HARLAN") && TLEProductIs(d, "ULTRIUM")) {
        // Byte 4 counts the bytes after it: 35h = 53 = 58 - 5. It is not derived from the vector,
        // so size and byte change together.
        b.resize(58, 0);
        b[2] = 0x03;
        b[4] = 0x35;
    } else if (TLEIsULTK210(d)) {
        TLEDebugText(__FILE__, __LINE__, "HARLAN UTLK210-TD1 Inquiry.. ");
        b.resize(58, 0);
        b[3] = 0x02;
        b[4] = TLEProductHas(d, "TD1") ? 0x21 : 0x35;
        b[7] = 0x00;
    }
    BUFF_HANDLE h = TLEBuffHandleOf(req);
    uint32_t n = SendData(&h, b.data(), uint32_t(b.size()));
    if (n == 0xFFFFFFFFu) {
        TLECompleteCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    // n goes by address, so the length reported below is whatever this call leaves in it.
    SendVendorUniqueInquiry(req, &h, &n);
    // The dump reads b alone, hence the cap to its size should n be larger.
    TLEHexDump("INQUIRY DATA", b.data(), int(std::min<size_t>(n, b.size())));
    CallZAVivuCallBack(req, 0, n, 0);
    return 0;
}

uint32_t SeagLTOModeSense(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    TLEModeArgs a = TLEModeArgsOf(req->CDB);
    if (!TLEGenericModePageCode(a.page)) return TLERefuseCDB(req, "!!!! INVALID MODE SENSE CDB");
    // A zero allocation length is no error: good status with no data. The page check comes first,
    // so an invalid page is refused even then.
    if (a.alloc == 0) {
        CallZAVivuCallBack(req, 0, 0, 0);
        return 0;
    }
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    bool ultk = TLEIsULTK210(d);
    uint8_t medium = 0, density = 0;
    if (t) {
        // Media type 7, for example, gives medium 00h and density 42h; a type other than 2 and 7
        // gives 85h and 84h.
        medium = t->ucMediaType == 2 || t->ucMediaType == 7 ? 0x00 : 0x85;
        density = t->ucMediaType == 2 ? 0x40 : t->ucMediaType == 7 ? 0x42 : 0x84;
    } else if (ultk) {
        density = TLEProductHas(d, "TD1") ? 0x40 : 0x42;
    }
    // Stays empty for page 0, which then sends no mode page.
    TLEBytes pages;
    if (a.page == 0x3F) {
        if (ultk) {
            for (uint8_t c : {0x01, 0x02, 0x0F, 0x10}) append(pages, lto_page(d, c));
            pages.insert(pages.end(), kUltkTail, kUltkTail + sizeof kUltkTail);
        } else {
            for (uint8_t c : {0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11}) append(pages, lto_page(d, c));
        }
    } else if (a.page != 0) {
        pages = lto_page(d, a.page);
    }
    return TLEModeSenseSend(req, a, medium, TLEModeDeviceByte(d), density, d->ulBlockSizeB, pages);
}

uint32_t SeagLTOLogSense(void *drive, PTLE_REQUEST req) {
    return TLELogSense(drv(drive), req, true);
}

namespace {
constexpr TLEDriveSlotFill kSeagateLTODriveOverrides[] = {
    {&DRIVE_SCSI_CMD_HANDLER::Inquiry, SeagageLTOInquiry},   // SPC-2 INQUIRY
    {&DRIVE_SCSI_CMD_HANDLER::LogSense, SeagLTOLogSense},    // SPC-2 LOG SENSE
    {&DRIVE_SCSI_CMD_HANDLER::ModeSense, SeagLTOModeSense},  // SPC-2 MODE SENSE(6) and (10)
};
}  // namespace

// The span points into an array of static storage, so it stays valid after the return.
std::span<const TLEDriveSlotFill> TLESeagateLTODriveOverrides() {
    return kSeagateLTODriveOverrides;
}

uint32_t TLERegisterSeagateLTODrive(void *table) {
    // Generic first: the overrides must be written last to hold their slots.
    TLERegisterGenericDrive(table);
    TLEFillSlots(*static_cast<DRIVE_SCSI_CMD_HANDLER *>(table), TLESeagateLTODriveOverrides());
    return 0;
}
