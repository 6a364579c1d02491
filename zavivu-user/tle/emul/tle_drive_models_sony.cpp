// The AIT personality (drive types 9, 10, 11 and 12, the last the SAIT generation): INQUIRY, READ
// BLOCK LIMITS, REQUEST SENSE, MODE SENSE and LOG SENSE.
#include <algorithm>
#include <cstring>

#include "tle_complete.h"
#include "tle_drive_info.h"
#include "tle_drive_models.h"
#include "tle_log.h"

namespace {

// Emulates four related drive types with one set of handlers, which read iDriveType on each call
// to choose bytes, page sets and limits. INQUIRY, READ BLOCK LIMITS and REQUEST SENSE build their
// data in place; MODE SENSE joins pages from a builder, and LOG SENSE draws mostly on constant
// tables. REQUEST SENSE and MODE SENSE first wait for pending writes and stop if that wait fails.
// Registration installs the generic handlers, then these five over them.
PVIRTUAL_TAPE_DRIVE drv(void *p) {
    return static_cast<PVIRTUAL_TAPE_DRIVE>(p);
}

// The one test behind each SAIT difference. Types 9 to 11 share the other branch, apart from mode
// page 11h and the density code.
bool sait(const VIRTUAL_TAPE_DRIVE *d) {
    return d->iDriveType == 12;
}

// An identification descriptor: four header bytes, the last giving length 8, then the eight-byte
// identifier. Its 12 bytes count towards the page length set for VPD page 83h.
constexpr uint8_t kEui64[] = {0x01, 0x02, 0x00, 0x08, 0x08, 0x00, 0x46, 0x06, 0xE0, 0x0F, 0x42, 0x61};
constexpr uint8_t kPage11Ait1[] = {0x11, 0x0A, 0x01, 0x00, 0x10, 0x03, 0x00, 0x00, 0x8C, 0x00, 0x00, 0x00};
constexpr uint8_t kPage11Ait23[] = {0x11, 0x0A, 0x01, 0x00, 0x10, 0x03, 0x00, 0x00, 0xC6, 0x70, 0x00, 0x00};
// Two bytes shorter than the other 11h pages, so its length byte is 08h and not 0Ah. Bytes 8 and 9
// hold the partition size, here C350h = 50000.
constexpr uint8_t kPage11Sait[] = {0x11, 0x08, 0x00, 0x00, 0x18, 0x03, 0x07, 0x00, 0xC3, 0x50};

// One mode page; in_all: the form it takes in the all-pages data.
TLEBytes page(const VIRTUAL_TAPE_DRIVE *d, uint8_t code, bool in_all) {
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    TLEBytes b;
    switch (code) {
        case 0x02:
            b.assign(16, 0);
            b[0] = 0x02;
            b[1] = 0x0E;
            b[10] = 0x7F;
            b[11] = 0x64;
            break;
        case 0x0A:
            b = {0x0A, 0x0A};
            b.resize(12, 0);
            break;
        case 0x0F:
            // Compression reads as off only when a loaded tape has it disabled; an empty drive
            // reports it on.
            b = {0x0F, 0x0E, uint8_t(t && !t->bCompressionEnabled ? 0x40 : 0xC0), 0x80};
            TLEPutBE(b, 3, 4);
            // The four bytes above and two four-byte numbers fill 12 bytes, zero filled to 16.
            // This second number is 3 when the page is asked for alone and 10h among all pages.
            TLEPutBE(b, in_all ? 0x10 : 3, 4);
            b.resize(16, 0);
            break;
        case 0x10: {
            // Bytes 6 and 7 are the write delay in units of 100 ms: 012Ch = 300, or 30 s, against
            // 0064h = 100, or 10 s. Types 9 to 11 give the short one only when page 10h is asked
            // for by itself.
            bool long_delay = sait(d) || in_all;
            b.assign(16, 0);
            b[0] = 0x10;
            b[1] = 0x0E;
            b[2] = long_delay ? 0x00 : 0x08;
            b[6] = long_delay ? 0x01 : 0x00;
            b[7] = long_delay ? 0x2C : 0x64;
            b[8] = 0x60;
            b[10] = 0x18;
            break;
        }
        case 0x11:
            if (sait(d))
                b.assign(kPage11Sait, kPage11Sait + sizeof kPage11Sait);
            else if (d->iDriveType == 9)
                b.assign(kPage11Ait1, kPage11Ait1 + sizeof kPage11Ait1);
            else
                b.assign(kPage11Ait23, kPage11Ait23 + sizeof kPage11Ait23);
            // With no tape there is no partition size to report. This changes the copy, not the
            // constant table.
            if (t == nullptr) b[8] = b[9] = 0;
            break;
        case 0x1C:
            b = {0x1C, 0x0A, 0x08, 0x03};
            b.resize(12, 0);
            break;
        case 0x31:
            b = {0x31, 0x08, 0x10, uint8_t(in_all ? 0x00 : 0x0A)};
            b.resize(10, 0);
            break;
        // An unknown code yields an empty page; the MODE SENSE handler refuses such codes before
        // calling.
        default:
            break;
    }
    return b;
}

// A log page's parameters: code, length and a value (or a byte repeated).
struct LogParam {
    uint16_t code;
    uint8_t len;
    // 64 bits wide because parameter 8 of page 33h carries a six-byte value.
    uint64_t value;
};
struct LogTable {
    uint8_t page;
    // Null for page 07h, which is harmless as its n of 0 keeps the loop from reading it: the page
    // goes out without parameters.
    const LogParam *params;
    // Written by hand in kLogs, so it must change with the array it counts.
    int n;
    uint8_t max_ptr;  // pointers above are refused
};

// Constant values, each with all bits set for its width; nothing in the drive's state feeds them.
// Pages 02h and 03h share this table.
constexpr LogParam kErr[] = {{3, 2, 0xFFFF}, {4, 4, 0xFFFFFFFF}, {5, 4, 0xFFFFFFFF}, {6, 2, 0xFFFF}};
constexpr LogParam kVendor30[] = {{1, 3, 0},  {2, 2, 0},  {3, 3, 0}, {4, 2, 0}, {5, 3, 0},
                                  {6, 2, 0},  {7, 3, 0},  {8, 2, 0}, {9, 4, 0}, {10, 3, 0},
                                  {11, 4, 0}, {12, 3, 0}, {13, 2, 0}};
constexpr LogParam kPage33[] = {
    {1, 3, 0x0019D8}, {2, 2, 0x0329},     {3, 2, 0x0381},         {4, 3, 0x000DB9},   {5, 3, 0x0004EE},
    {6, 3, 0x004B28}, {7, 4, 0x000DEC72}, {8, 6, 0x0B000A010B00}, {9, 4, 0x000DEC29}, {0x11, 5, 0},
    {0x12, 5, 0},     {0x13, 5, 0},       {0x14, 5, 0},           {0x15, 5, 0},       {0x16, 5, 0},
    {0x17, 5, 0},     {0x18, 5, 0}};
constexpr LogParam kPage34[] = {{1, 4, 0xFFFFFFFF}, {2, 4, 0xFFFFFFFF}, {3, 4, 0xFFFFFFFF},
                                {4, 4, 0xFFFFFFFF}, {5, 4, 0xFFFFFFFF}, {6, 4, 0xFFFFFFFF},
                                {7, 4, 0xFFFFFFFF}};
constexpr LogParam kPage35[] = {{1, 4, 0xFFFFFFFF}, {2, 4, 0xFFFFFFFF}, {3, 4, 0xFFFFFFFF},
                                {4, 4, 0xFFFFFFFF}, {5, 4, 0xFFFFFFFF}, {6, 4, 0xFFFFFFFF},
                                {7, 4, 0xFFFFFFFF}, {8, 4, 0xFFFFFFFF}, {9, 4, 0xFFFFFFFF}};
constexpr LogParam kPage39[] = {{1, 4, 0}, {2, 4, 0}, {3, 4, 0}, {4, 4, 0},  {5, 4, 0}, {6, 4, 0},
                                {7, 4, 0}, {8, 4, 0}, {9, 4, 0}, {10, 4, 0}, {11, 4, 0}};
// Pages 00h, 2Eh and 31h are built in the LOG SENSE handler instead. A page added here must also
// join the list that handler returns for page 00h.
constexpr LogTable kLogs[] = {
    {0x02, kErr, 4, 6},    {0x03, kErr, 4, 6},    {0x07, nullptr, 0, 0},     {0x30, kVendor30, 13, 0x0D},
    {0x34, kPage34, 7, 7}, {0x35, kPage35, 9, 9}, {0x39, kPage39, 11, 0x0B}, {0x33, kPage33, 17, 0x12},
};

}  // namespace

uint32_t SonyDrive_Inquiry(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    const uint8_t *cdb = req->CDB;
    bool evpd = cdb[1] & 1;
    uint8_t code = cdb[2];
    TLEDebugMsg(__FILE__, __LINE__, "VID: %d, INQUIRY, PageCode %xh", int(d->VID), unsigned(code));
    TLEBytes b;
    if (!evpd) {
        if (code != 0) {
            TLECompleteCheckCondition(req, 5, 0x24, 0);
            return 0;
        }
        b = {0x01, 0x80, uint8_t(sait(d) ? 0x04 : 0x02), 0x02, 0x34, 0x00, 0x01, 0x30};
        TLEPutText(b, d->sVendorID, 8);
        TLEPutText(b, d->sProductID, 16);
        TLEPutText(b, d->sProductRevision, 4);
        b.resize(56, 0);
        // Zero fill to 56 bytes plus this one makes 57, which is why byte 4 above is 34h: 52 = 57
        // - 5.
        b.push_back(0x0C);
        return TLESendGood(req, b, "INQUIRY DATA");
    }
    TLEBytes serial;
    switch (code) {
        case 0x00:
            b = {0x01, 0x00, 0x00, 0x04, 0x00, 0x80, 0x83, 0xC0};
            break;
        case 0x80:
            b = TLEVpdSerial(d, 10);
            break;
        case 0x83: {
            TLEPutText(serial, d->sSerialNumber, 10);
            // 32h = 50 is the length of what follows: 12 bytes of kEui64 leave 38 for the vendor
            // descriptor. It is fixed, so a change to either descriptor must be carried here.
            b = {0x01, 0x83, 0x00, 0x32};
            TLEBytes v = TLEVendorDescriptor(d, serial, 0);
            b.insert(b.end(), v.begin(), v.end());
            b.insert(b.end(), kEui64, kEui64 + sizeof kEui64);
            break;
        }
        case 0xC0:
            b = {0x01, 0xC0, 0x00, 0x08};
            TLEPutText(b, d->sProductRevision, 4);
            // Four header bytes and eight of data, matching the length byte 08h; the revision
            // takes the first four.
            b.resize(12, 0);
            break;
        default:
            TLEDebugMsg(__FILE__, __LINE__, "Illegal Inquiry PageCode %xh", unsigned(code));
            TLECompleteCheckCondition(req, 5, 0x24, 0);
            return 0;
    }
    return TLESendGood(req, b, "INQUIRY DATA");
}

uint32_t SonyDrive_ReadBlockLimits(void *drive, PTLE_REQUEST req) {
    bool s = sait(drv(drive));
    // The first byte is the granularity as a power of two. For SAIT 2 means blocks in multiples of
    // 4, which the maximum FFFFFCh and the minimum 4 both respect.
    TLEBytes b{uint8_t(s ? 0x02 : 0x00)};
    TLEPutBE(b, s ? 0xFFFFFC : 0xFFFFFF, 3);
    TLEPutBE(b, s ? 4 : 2, 2);
    return TLESendGood(req, b, "ReadBlockLimit Data: ");
}

uint32_t SonyDrive_RequestSense(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    // The remaining space is read after pending writes have finished. If the wait fails, no sense
    // data is sent from here.
    if (!TLEWaitWrites(d, req, "TLE_ERROR: RequestSense: Timed out waiting for pending commands. vdrive %d"))
        return 0;
    TLEBytes b(22, 0);
    b[0] = 0xF0;
    // 14h = 20 counts the bytes after byte 7 in the 28 sent. The remaining space sits in bytes 22
    // to 25.
    b[7] = 0x14;
    TLEPutBE(b, TLERemaining4K(d), 4);
    b.resize(28, 0);
    return TLESendGood(req, b, "REQUEST SENSE DATA: ");
}

uint32_t SonyDrive_ModeSense(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    if (!TLEWaitWrites(d, req, "TLE_ERROR: ModeSense: Timed out waiting for pending commands. vDrive %d"))
        return 0;
    TLEModeArgs a = TLEModeArgsOf(req->CDB);
    // Page 0Ah belongs to SAIT alone and 31h to the other types. Keep this in step with the two
    // lists used for page 3Fh.
    bool ok = a.page == 0x00 || a.page == 0x02 || a.page == 0x0F || a.page == 0x10 || a.page == 0x11 ||
              a.page == 0x1C || a.page == 0x3F || (a.page == 0x0A && sait(d)) || (a.page == 0x31 && !sait(d));
    if (!ok) return TLERefuseCDB(req, "!!!! INVALID MODE SENSE CDB");
    if (a.alloc == 0) {
        CallZAVivuCallBack(req, 0, 0, 0);
        return 0;
    }
    TLEBytes pages;
    if (a.page == 0x3F) {
        static constexpr uint8_t kSait[] = {0x02, 0x0A, 0x0F, 0x10, 0x11, 0x1C};
        static constexpr uint8_t kAit[] = {0x02, 0x0F, 0x10, 0x11, 0x1C, 0x31};
        // The conditional yields an array only while both lists have the same length; with
        // different lengths they decay to pointers and this loop no longer compiles.
        for (uint8_t c : sait(d) ? kSait : kAit) {
            TLEBytes p = page(d, c, true);
            pages.insert(pages.end(), p.begin(), p.end());
        }
    } else if (a.page != 0) {
        pages = page(d, a.page, false);
    }
    static constexpr uint8_t kDensity[] = {0x30, 0x31, 0x32, 0x40};
    // Types 9 to 12 map to indexes 0 to 3, so type 10 gives 31h. The clamp keeps another type
    // inside the table by taking the nearest end.
    uint8_t density = kDensity[std::clamp(d->iDriveType, 9, 12) - 9];
    uint32_t block = TLETapeOf(d) ? d->ulBlockSizeB : 0x200;
    return TLEModeSenseSend(req, a, 0, TLEModeDeviceByte(d), density, block, pages);
}

uint32_t SonyDrive_LogSense(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    const uint8_t *cdb = req->CDB;
    // The mask drops the page control bits, so current, threshold and default requests get the
    // same values. The pointer is taken from its low byte; a nonzero high byte, cdb[5], is refused
    // below.
    uint8_t code = cdb[2] & 0x3F, ptr = cdb[6];
    if ((cdb[1] & 0x03) || cdb[3] || cdb[4] || cdb[5]) return TLELogRefuse(d, req, code);
    TLEBytes body;
    if (code == 0x00) {
        if (ptr) return TLELogRefuse(d, req, code);
        body = {0x00, 0x02, 0x03, 0x07, 0x2E, 0x30, 0x31, 0x33, 0x34, 0x35, 0x39};
    } else if (code == 0x2E) {
        if (ptr > 0x41) return TLELogRefuse(d, req, code);
        // Pointer 0 is raised to 1, as parameters start there.
        body = TLELogTapeAlert(0x40, std::max<int>(1, ptr), 0x40);
    } else if (code == 0x31) {
        // SAIT has parameters 1 and 3 only, so a pointer at 2 or 4 is refused.
        if (ptr > 4 || (sait(d) && (ptr == 2 || ptr == 4))) return TLELogRefuse(d, req, code);
        const VIRTUAL_TAPE *t = TLETapeOf(d);
        // Indexed by parameter code, with v[0] unused. All stay zero without a tape, and 2 and 4
        // do even with one.
        uint64_t v[5] = {};
        if (t) {
            v[1] = TLESpaceLeftB(t, true) / 1024;
            v[3] = t->ullMaxCapacityB / 1024;
        }
        // Sizes are in KiB and capped to four bytes: 5 TiB would be 5368709120, so FFFFFFFFh is
        // sent.
        for (int c = 1; c <= 4; ++c)
            if (c >= ptr && (!sait(d) || c == 1 || c == 3))
                TLEPutLogParam(body, uint16_t(c), 0x4C, 4, std::min<uint64_t>(v[c], 0xFFFFFFFFu));
    } else {
        const LogTable *tab = nullptr;
        for (const LogTable &l : kLogs)
            if (l.page == code) tab = &l;
        // The null test must come first, since an unknown page has no max_ptr to read.
        if (tab == nullptr || ptr > tab->max_ptr) return TLELogRefuse(d, req, code);
        // Page 33h has no parameters 0Ah to 10h, nor any pointer between them.
        if (code == 0x33 && ptr >= 0x0A && ptr <= 0x10) return TLELogRefuse(d, req, code);
        // Sends the parameters from the pointer upwards: page 34h with pointer 5 returns 5, 6 and
        // 7.
        for (int i = 0; i < tab->n; ++i) {
            const LogParam &p = tab->params[i];
            if (p.code >= ptr) TLEPutLogParam(body, p.code, 0x40, p.len, p.value);
        }
    }
    // The page goes whole; the dispatcher cuts it to the allocation.
    return TLESendGood(req, TLELogPage(code, body), "LOG SENSE DATA: ");
}

namespace {
constexpr TLEDriveSlotFill kSONYAIT1Overrides[] = {
    {&DRIVE_SCSI_CMD_HANDLER::ModeSense, SonyDrive_ModeSense},              // SPC-2 MODE SENSE(6) and (10)
    {&DRIVE_SCSI_CMD_HANDLER::Inquiry, SonyDrive_Inquiry},                  // SPC-2 INQUIRY
    {&DRIVE_SCSI_CMD_HANDLER::ReadBlockLimits, SonyDrive_ReadBlockLimits},  // SSC-2 READ BLOCK LIMITS
    {&DRIVE_SCSI_CMD_HANDLER::RequestSense, SonyDrive_RequestSense},        // SPC-2 REQUEST SENSE
    {&DRIVE_SCSI_CMD_HANDLER::LogSense, SonyDrive_LogSense},                // SPC-2 LOG SENSE
};
}  // namespace

std::span<const TLEDriveSlotFill> TLESONYAIT1Overrides() {
    return kSONYAIT1Overrides;
}

// One registration can serve types 9 to 12, because the type is tested when a command runs, not
// here.
uint32_t TLERegisterSONYAIT1(void *table) {
    TLERegisterGenericDrive(table);
    TLEFillSlots(*static_cast<DRIVE_SCSI_CMD_HANDLER *>(table), TLESONYAIT1Overrides());
    return 0;
}
