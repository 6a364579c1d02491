// The K210 personality (drive types 16, 17, 20, 23; four LTO generations): INQUIRY, MODE SENSE and
// LOG SENSE, and the refusal with sense-key-specific bytes its INQUIRY uses.
#include <algorithm>
#include <cstring>

#include "tle_complete.h"
#include "tle_drive_info.h"
#include "tle_drive_models.h"
#include "tle_log.h"

namespace {

PVIRTUAL_TAPE_DRIVE drv(void *p) {
    return static_cast<PVIRTUAL_TAPE_DRIVE>(p);
}

// Type 16 is the one K210 type left out. The answer selects the standard INQUIRY layout and the
// kind and number of designators in VPD page 83h.
bool later_generation(const VIRTUAL_TAPE_DRIVE *d) {
    return d->iDriveType == 17 || d->iDriveType == 20 || d->iDriveType == 23;
}

// VPD page 00h, ready to send: byte 3 (06h) counts the six page codes that follow the four header
// bytes. A page added to the INQUIRY switch needs its code here and a higher count.
constexpr uint8_t kVpdList[] = {0x01, 0x00, 0x00, 0x06, 0x00, 0x03, 0x80, 0x83, 0xC0, 0xD0};
// The whole page 01h of an ULTK drive, header included: the length byte 0Ah is the 12 bytes less
// the two of the header.
constexpr uint8_t kUltkPage01[] = {0x01, 0x0A, 0x08, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00};
constexpr int kPage23Max = 164;

// Looks for TD2, TD3 and TD4 in the product name, in that order. Anything else, TD1 included,
// counts as generation 1.
int generation(const VIRTUAL_TAPE_DRIVE *d) {
    for (int g : {2, 3, 4}) {
        char td[4] = {'T', 'D', char('0' + g), 0};
        if (TLEProductHas(d, td)) return g;
    }
    return 1;
}

TLEBytes firmware_page() {
    TLEBytes b(37, 0);
    // Byte 3 holds the length after the four-byte header: 37 - 4 = 33 = 21h. The id fills bytes 8
    // to 15 and the text bytes 24 to 31, without a terminating zero.
    b[0] = 0x01;
    b[1] = 0x03;
    b[3] = 0x21;
    static constexpr uint8_t kId[] = {0xA1, 0x70, 0x02, 0x90, 0x32, 0x32, 0x55, 0x44};
    memcpy(&b[8], kId, sizeof kId);
    memcpy(&b[24], "AJEFGP90", 8);
    return b;
}

// Builds one mode page with its two header bytes, where byte 1 is the page size less 2. A code
// without a case gives an empty page, which adds nothing to the answer. Page 23h is not built here
// because its size depends on the allocation length.
TLEBytes page(const VIRTUAL_TAPE_DRIVE *d, uint8_t code) {
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    bool ultk = TLEIsULTK210(d);
    TLEBytes b;
    switch (code) {
        case 0x01:
            if (ultk) return TLEBytes(kUltkPage01, kUltkPage01 + sizeof kUltkPage01);
            b = {0x01, 0x0A, 0x80};
            b.resize(12, 0);
            break;
        case 0x02:
            b = {0x02, 0x0E};
            b.resize(16, 0);
            break;
        case 0x0A:
            b = {0x0A, 0x06};
            b.resize(8, 0);
            break;
        case 0x0F:
            // Byte 2 is C0h (compression enabled and capable) when the tape's flag is set, and 40h
            // (capable only) when it is clear or no tape is there.
            b = {0x0F, 0x0E, uint8_t(t && t->bCompressionEnabled ? 0xC0 : 0x40), 0x80};
            // The same algorithm number goes in twice, first for compression and then for
            // decompression.
            TLEPutBE(b, ultk ? 1 : 0x10, 4);
            TLEPutBE(b, ultk ? 1 : 0x10, 4);
            b.resize(16, 0);
            break;
        case 0x10:
            // Byte 14, the compression selection, follows the drive's own flag, so this page needs
            // no tape.
            b = {0x10, 0x0E, 0,    0,    0,
                 0,    0x00, 0x14, 0x40, 0,
                 0x10, 0,    0,    0,    uint8_t(d->bCompressionEnabled ? 1 : 0),
                 0};
            break;
        case 0x11:
            b = {0x11, 0x06, 0, 0, 0, 0x01, 0, 0};
            break;
        // Reached only through the ULTK list of page 3Fh, since the single-page check in
        // HARLANK210ModeSense does not admit 1Ch.
        case 0x1C:
            b = {0x1C, 0x0A, 0x00, 0x03};
            b.resize(12, 0);
            break;
        default:
            break;
    }
    return b;
}

// The medium type depends on both the cartridge and the drive type. Media type 10h gives 85h in a
// type 16 drive but 38h in a type 17 drive, and 13h gets its own value 48h only in type 23.
// Without a tape it is 0.
uint8_t medium_type(const VIRTUAL_TAPE_DRIVE *d, const VIRTUAL_TAPE *t) {
    if (t == nullptr) return 0;
    int m = t->ucMediaType;
    if (d->iDriveType == 16) return m == 2 ? 0x00 : 0x85;
    switch (m) {
        case 2:
            return 0x18;
        case 7:
            return 0x28;
        case 0x10:
            return 0x38;
        case 0x13:
            return d->iDriveType == 23 ? 0x48 : 0x85;
        default:
            return 0x85;
    }
}

// A tape decides the density code by its media type alone, with 84h for types not listed. Without
// a tape only ULTK drives report one, taken from the product name: TD1 gives 40h, TD2 42h,
// anything else 44h.
uint8_t density(const VIRTUAL_TAPE_DRIVE *d, const VIRTUAL_TAPE *t) {
    if (t) {
        switch (t->ucMediaType) {
            case 2:
                return 0x40;
            case 7:
                return 0x42;
            case 0x10:
                return 0x44;
            default:
                return 0x84;
        }
    }
    if (!TLEIsULTK210(d)) return 0;
    return TLEProductHas(d, "TD1") ? 0x40 : TLEProductHas(d, "TD2") ? 0x42 : 0x44;
}

}  // namespace

uint32_t IllegalCommandWithSKSV(void *, PTLE_REQUEST req) {
    TLEDebugText(__FILE__, __LINE__, "Illegal command with SKSV..");
    uint8_t s[TLE_SENSE_LEN];
    TLEBuildSense(s, sizeof s, 5, 0x24, 0);
    s[15] = 0xC7;  // valid, in the CDB, bit pointer 7
    s[16] = 0x00;
    s[17] = 0x02;  // CDB byte 2
    // The sense data is cut to the host's buffer. With no buffer the length reported is 0, so the
    // completion does not claim bytes that were not written.
    uint32_t n = std::min<uint32_t>(req->uiSenseDataLen, TLE_SENSE_LEN);
    if (req->pSenseData && n) memcpy(req->pSenseData, s, n);
    CallZAVivuCallBack(req, 2, 0, req->pSenseData ? n : 0);
    return 0;
}

uint32_t HARLANK210Inquiry(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    const uint8_t *cdb = req->CDB;
    bool evpd = cdb[1] & 1;
    uint8_t code = cdb[2];
    TLEDebugMsg(__FILE__, __LINE__, "VID: %d, INQUIRY, PageCode %xh", int(d->VID), unsigned(code));
    TLEBytes b;
    // With EVPD clear the page code must be zero; any other value is refused before data is built.
    if (!evpd) {
        if (code != 0) {
            TLECompleteCheckCondition(req, 5, 0x24, 0);
            return 0;
        }
        b = TLEStdInquiry(d);
        bool ultk = TLEIsULTK210(d);
        // The branches resize the generic data and set byte 4 to the new size less 5: 58 - 5 = 53
        // = 35h, 38 - 5 = 33 = 21h. Size and byte 4 must change together. The type test comes
        // first, so the name tests see only the remaining type; a drive that matches no branch
        // keeps the generic data.
        if (later_generation(d)) {
            b.resize(58, 0);
            b[3] = 0x02;
            b[4] = 0x35;
            b[7] = 0x02;
        } else if (TLEVendorIs(d, "HARLAN") && TLEProductIs(d, "ULTRIUM")) {
            b.resize(58, 0);
            b[4] = 0x35;
        } else if (ultk && TLEProductHas(d, "TD1")) {
            b.resize(38);
            b[4] = 0x21;
            b[6] = 0x01;
            b[7] = 0x30;
        } else if (ultk) {
            b.resize(58, 0);
            b[4] = 0x35;
            b[6] = 0x01;
            b[7] = 0x30;
        }
        return TLESendGood(req, b, "INQUIRY DATA");
    }
    TLEBytes serial;
    TLEPutText(serial, d->sSerialNumber, 10);
    switch (code) {
        case 0x00:
            b.assign(kVpdList, kVpdList + sizeof kVpdList);
            break;
        case 0x03:
            b = firmware_page();
            break;
        case 0x80:
            b = TLEVpdSerial(d, 10);
            break;
        case 0x83: {
            bool later = later_generation(d);
            // The length stays zero until TLESetVpdLength fills it in at the end, because the
            // number of designators varies.
            b = {0x01, 0x83, 0x00, 0x00};
            TLEBytes v = TLEVendorDescriptor(d, serial, 0);
            b.insert(b.end(), v.begin(), v.end());
            bool named = TLEPutNAADescriptor(b, d, later ? kNAAPivLU : kNAALU);
            if (later) {
                // Relative target port 1: a binary designator of type 4, associated with the port
                // (94h), four bytes long.
                TLEPutBytes(b, {0x01, 0x94, 0x00, 0x04, 0, 0, 0, 1});
                // The port name is tried only when the node name went in. Its eight bytes then end
                // the buffer, so size - 3 is byte 5 of the name.
                if (named && TLEPutNAADescriptor(b, d, kNAAPivPort))
                    b[b.size() - 3] |= 0x40;  // the port name: the node name with byte 5 | 40h
            }
            TLESetVpdLength(b);
            break;
        }
        case 0xC0:
            // Length 27h is 39: 12 blanks, 15 characters of text and 12 blanks. The text must keep
            // its width or the length byte changes.
            b = {0x01, 0xC0, 0x00, 0x27};
            b.insert(b.end(), 12, ' ');
            TLEPutText(b, "000.00020010601", 15);
            b.insert(b.end(), 12, ' ');
            break;
        case 0xD0: {
            int g = generation(d);
            // 202 bytes less the four of the header is 198 = C6h. The generation appears twice, as
            // a digit right after the seven letters at byte 28 and as a number in byte 103.
            b.assign(202, 0);
            b[0] = 0x01;
            b[1] = 0xD0;
            b[3] = 0xC6;
            memcpy(&b[28], "ULTRIUM", 7);
            b[35] = uint8_t('0' + g);
            b[103] = uint8_t(g);
            break;
        }
        default:
            // Unlike the refusal of a page code without EVPD, this one also tells the host which
            // CDB byte was at fault.
            return IllegalCommandWithSKSV(drive, req);
    }
    return TLESendGood(req, b, "INQUIRY DATA");
}

uint32_t HARLANK210ModeSense(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    TLEModeArgs a = TLEModeArgsOf(req->CDB);
    // The page code is checked before the allocation length, so an unsupported page is refused
    // even when the host asks for zero bytes.
    static constexpr uint8_t kPages[] = {0x00, 0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11, 0x23, 0x3F};
    if (std::find(std::begin(kPages), std::end(kPages), a.page) == std::end(kPages))
        return TLERefuseCDB(req, "!!!! INVALID MODE SENSE CDB");
    // An allocation length of zero is no error: the command ends GOOD without data.
    if (a.alloc == 0) {
        CallZAVivuCallBack(req, 0, 0, 0);
        return 0;
    }
    bool ultk = TLEIsULTK210(d);
    TLEBytes pages;
    if (a.page == 0x3F) {
        static constexpr uint8_t kAll[] = {0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11};
        // ULTK drives leave out pages 0Ah and 11h and add 1Ch.
        static constexpr uint8_t kUltk[] = {0x01, 0x02, 0x0F, 0x10, 0x1C};
        for (uint8_t c : ultk ? TLEBytes(kUltk, kUltk + sizeof kUltk) : TLEBytes(kAll, kAll + sizeof kAll)) {
            TLEBytes p = page(d, c);
            pages.insert(pages.end(), p.begin(), p.end());
        }
    } else if (a.page != 0x00 && a.page != 0x23) {
        pages = page(d, a.page);
    }
    // Page 23h takes what the allocation still holds; its length byte counts its whole 164 bytes, and
    // the mode data length counts the bytes built.
    if (a.page == 0x23 || a.page == 0x3F) {
        // The bytes already taken are the header, the block descriptor and the pages so far. MODE
        // SENSE(6) for page 23h with an allocation of 100 and a descriptor uses 4 + 8 = 12,
        // leaving 88 of the 164 bytes. The comparison before the subtraction keeps the unsigned
        // difference from wrapping when nothing is left.
        uint32_t used = (a.ten ? 8 : 4) + (a.dbd ? 0 : 8) + uint32_t(pages.size());
        uint32_t room = a.alloc > used ? std::min<uint32_t>(a.alloc - used, kPage23Max) : 0;
        TLEBytes p23(kPage23Max, 0);
        p23[0] = 0x23;
        p23[1] = kPage23Max - 2;
        pages.insert(pages.end(), p23.begin(), p23.begin() + room);
    }
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    return TLEModeSenseSend(req, a, medium_type(d, t), TLEModeDeviceByte(d), density(d, t), d->ulBlockSizeB,
                            pages, kModeLenBuilt);
}

uint32_t HARLANK210LogSense(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    TLELogArgs a = TLELogArgsOf(req->CDB);
    bool served = a.page == 0x00 || a.page == 0x02 || a.page == 0x03 || a.page == 0x07 || a.page == 0x0C ||
                  a.page == 0x2E || a.page == 0x30 || a.page == 0x31 || a.page == 0x32;
    // Requests to save parameters or for a parameter-pointer list are refused together with the
    // pages not served.
    if (a.sp_ppc || !served) return TLELogRefuse(d, req, a.page);
    // Pages go whole; the dispatcher cuts them to the allocation.
    auto send = [&](const TLEBytes &pg) { return TLESendGood(req, pg, "LOG SENSE DATA: "); };
    switch (a.page) {
        case 0x00:
            return send(TLELogPage(0x00, {0x00, 0x02, 0x03, 0x0C, 0x2E, 0x30, 0x31, 0x32}));
        case 0x02:
        case 0x03: {
            if (a.ptr > 0x8000) return TLELogRefuse(d, req, a.page);
            TLEBytes body;
            if (a.ptr == 0) {
                // With pointer 0 the whole set goes out: seven counters of 4 bytes and one of 8,
                // each behind a 4-byte parameter header, make 56 + 12 = 68 bytes. Page 02h adds
                // 8001h and comes to 76.
                for (uint16_t c = 0; c <= 6; ++c) TLEPutLogParam(body, c, 0x40, 4);
                TLEPutLogParam(body, 0x8000, 0x40, 8);
                if (a.page == 0x02) TLEPutLogParam(body, 0x8001, 0x40, 4);
            } else {
                body = TLELogErrorCounters(a.ptr, false);
            }
            return send(TLELogPage(a.page, body));
        }
        case 0x07:
            return send(TLELogPacketPage(a.ptr));
        case 0x0C: {
            // This page cannot start at a chosen parameter, so a non-zero pointer is refused.
            if (a.ptr) {
                TLEDebugMsg(__FILE__, __LINE__, "LOGSENSE PAGE 0x0C. Parameter %d is not supported.\n",
                            int(a.ptr));
                return TLELogRefuse(d, req, a.page);
            }
            TLEBytes body;
            for (uint16_t c : {0, 1, 2, 3, 0x100}) TLEPutLogParam(body, c, 0x40, 8);
            TLEPutLogParam(body, 0x8000, 0x40, 4, 0x00A60000);
            TLEPutLogParam(body, 0x8001, 0x40, 4, 0x00000F00);
            TLEPutLogParam(body, 0x8002, 0x40, 4, 0x00000001);
            TLEPutLogParam(body, 0x8003, 0x40, 4, 0x030F01EE);
            return send(TLELogPage(0x0C, body));
        }
        case 0x2E:
            return send(TLELogPage(0x2E, TLELogTapeAlert(0x60, 1, 0x40)));
        case 0x30:
            if (a.ptr) return TLELogRefuse(d, req, a.page);
            return send(TLELogVendor30());
        default:
            // Of the served pages only 31h and 32h have no case of their own; they go to the
            // generic handler.
            return TLELogSense(d, req, false);
    }
}

namespace {
constexpr TLEDriveSlotFill kHARLANK210DriveOverrides[] = {
    {&DRIVE_SCSI_CMD_HANDLER::Inquiry, HARLANK210Inquiry},      // SPC-2 INQUIRY
    {&DRIVE_SCSI_CMD_HANDLER::LogSense, HARLANK210LogSense},    // SPC-2 LOG SENSE
    {&DRIVE_SCSI_CMD_HANDLER::ModeSense, HARLANK210ModeSense},  // SPC-2 MODE SENSE(6) and (10)
};
}  // namespace

// The table has static storage, so the span stays valid for the life of the program.
std::span<const TLEDriveSlotFill> TLEHARLANK210DriveOverrides() {
    return kHARLANK210DriveOverrides;
}

uint32_t TLERegisterHARLANK210Drive(void *table) {
    // The generic filler has to run first; run afterwards, it would overwrite the three K210
    // slots.
    TLERegisterGenericDrive(table);
    TLEFillSlots(*static_cast<DRIVE_SCSI_CMD_HANDLER *>(table), TLEHARLANK210DriveOverrides());
    return 0;
}
