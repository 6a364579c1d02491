// The K310 (drive types 8, 13, 21) and K320 (types 14, 22) personalities: INQUIRY, MODE SENSE,
// REQUEST SENSE, LOG SENSE, and for the K320 REPORT DENSITY SUPPORT. The two models share their
// handlers; a Model row holds what differs.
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

// A page of the all-pages data: its length and the bytes that are not zero.
struct PatchPage {
    // Whole length of the page, its two header bytes included. In each table below byte 1 is this
    // value less 2.
    uint8_t len;
    // Number of entries of set in use, at most 8. It must match the initializer: a lower count
    // drops bytes silently, a higher one writes zero to byte 0.
    uint8_t n;
    struct {
        // The offset must be below len, because build does not check it.
        uint8_t off, val;
    } set[8];
};

constexpr PatchPage kPage01 = {12, 5, {{0, 0x01}, {1, 0x0A}, {2, 0x28}, {3, 0xFF}, {8, 0xFF}}};
constexpr PatchPage kPage02 = {16, 2, {{0, 0x02}, {1, 0x0E}}};
constexpr PatchPage kPage0A = {12, 5, {{0, 0x0A}, {1, 0x0A}, {3, 0x01}, {8, 0xFF}, {9, 0xFF}}};
constexpr PatchPage kPage0F = {16, 6, {{0, 0x0F}, {1, 0x0E}, {2, 0xC0}, {3, 0x80}, {7, 0xFF}, {11, 0xFF}}};
constexpr PatchPage kPage10 = {16, 6, {{0, 0x10}, {1, 0x0E}, {7, 0x14}, {8, 0xC0}, {10, 0x18}, {14, 0x01}}};
// Uses all eight entries, so one more non-zero byte here needs a larger set array.
constexpr PatchPage kPage11 = {
    10, 8, {{0, 0x11}, {1, 0x08}, {2, 0x3F}, {4, 0x54}, {5, 0x03}, {6, 0x06}, {8, 0x43}, {9, 0x4B}}};
constexpr PatchPage kPage18 = {8, 3, {{0, 0x18}, {1, 0x06}, {3, 0x01}}};
constexpr PatchPage kPage19 = {16, 5, {{0, 0x19}, {1, 0x0E}, {6, 0x03}, {7, 0x5A}, {8, 0x01}}};
constexpr PatchPage kPage20 = {12, 4, {{0, 0x20}, {1, 0x0A}, {2, 0x02}, {4, 0x40}}};
constexpr PatchPage kPage1C = {12, 4, {{0, 0x1C}, {1, 0x0A}, {2, 0x04}, {3, 0x03}}};
constexpr PatchPage kPage21 = {12, 2, {{0, 0x21}, {1, 0x0A}}};
constexpr PatchPage kPage22 = {4, 2, {{0, 0x22}, {1, 0x02}}};
// Bytes 4 to 6 are zero here; page3f fills them when the drive has a tape.
constexpr PatchPage kPage23 = {36, 2, {{0, 0x23}, {1, 0x22}}};
constexpr PatchPage kPage24 = {24, 4, {{0, 0x24}, {1, 0x16}, {13, 0xFF}, {14, 0xFF}}};
constexpr PatchPage kPage25 = {32, 3, {{0, 0x25}, {1, 0x1E}, {3, 0x07}}};

struct Model {
    bool k320;
    uint8_t medium;           // medium type with a tape
    uint8_t inq50[6];         // standard data bytes 50-55
    uint8_t page23_id[2];     // page 23h bytes 5-6 with a tape, in the all-pages data
    const PatchPage *page20;  // the page after 19h in the all-pages data
};
// The two rows share the order of pages; only the ninth differs, 20h for the K310 and 1Ch for the
// K320. Both are 12 bytes long, so the all-pages data has the same size in both models.
constexpr Model kK310 = {false, 0x81, {0x20, 0x30, 0x0B, 0x00, 0x02, 0x81}, {0x30, 0x24}, &kPage20};
constexpr Model kK320 = {true, 0x91, {0x20, 0x30, 0x01, 0x00, 0x02, 0x81}, {0x41, 0x31}, &kPage1C};

// Any type other than 14 and 22 gets the K310 row, so a new K320 type must be added to this test.
const Model &model_of(const VIRTUAL_TAPE_DRIVE *d) {
    return d->iDriveType == 14 || d->iDriveType == 22 ? kK320 : kK310;
}

TLEBytes build(const PatchPage &p) {
    TLEBytes b(p.len, 0);
    for (int i = 0; i < p.n; ++i) b[p.set[i].off] = p.set[i].val;
    return b;
}

// The serial number field: 12 characters, blank-filled (K310) or right-aligned in zeros (K320).
TLEBytes serial12(const VIRTUAL_TAPE_DRIVE *d, const Model &m) {
    TLEBytes b;
    if (!m.k320) {
        TLEPutText(b, d->sSerialNumber, 12);
        return b;
    }
    // The bounded length copes with a serial that fills all 12 characters without a terminator. A
    // serial of "1234567" has n = 7 and becomes "000001234567"; a longer one keeps its first 12
    // characters.
    size_t n = strnlen(d->sSerialNumber, 12);
    b.assign(12 - n, '0');
    b.insert(b.end(), d->sSerialNumber, d->sSerialNumber + n);
    return b;
}

// Serves standard data and VPD pages for both models. Refusals are completed here as 5/24h/00h,
// and the return value is then 0.
uint32_t k3_inquiry(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req) {
    const Model &m = model_of(d);
    const uint8_t *cdb = req->CDB;
    bool evpd = cdb[1] & 1;
    uint8_t page = cdb[2];
    TLEDebugMsg(__FILE__, __LINE__, "VID: %d, INQUIRY, PageCode %xh", int(d->VID), unsigned(page));
    TLEBytes ser = serial12(d, m), b;
    if (!evpd) {
        if (page != 0) {
            TLECompleteCheckCondition(req, 5, 0x24, 0);
            return 0;
        }
        // Byte 4 (33h = 51) is the 56 bytes of the answer less 5. The fields run 8 + 8 + 16 + 4 +
        // 2 + 12 = 50, which puts the model's six bytes at offset 50; changing a width moves them
        // and makes byte 4 wrong.
        b = {0x01, 0x80, 0x03, 0x12, 0x33, 0x00, 0x10, 0x00};
        TLEPutText(b, d->sVendorID, 8);
        TLEPutText(b, d->sProductID, 16);
        TLEPutText(b, d->sProductRevision, 4);
        TLEPutBytes(b, {'7', '8'});
        b.insert(b.end(), ser.begin(), ser.end());
        b.insert(b.end(), m.inq50, m.inq50 + 6);
        return TLESendGood(req, b, "INQUIRY DATA");
    }
    // The fixed vendor pages carry their headers; their contents are not modelled.
    auto fixed = [&](uint8_t code, uint32_t size) {
        // Only the low length byte is set, which is enough for the sizes used here: the largest,
        // 223, gives 219 = DBh.
        TLEBytes f(size, 0);
        f[0] = 0x01;
        f[1] = code;
        f[3] = uint8_t(size - 4);
        return f;
    };
    switch (page) {
        case 0x00:
            // Byte 3 counts the six page codes listed, so it changes with the list.
            b = {0x01, 0x00, 0x00, 0x06, 0x00, 0x03, 0x80, 0x83, 0xD0, 0xD1};
            break;
        case 0x03:
            b = fixed(0x03, 37);
            break;
        case 0x80:
            // Length 0Ch matches the 12 characters serial12 returns for either model.
            b = {0x01, 0x80, 0x00, 0x0C};
            b.insert(b.end(), ser.begin(), ser.end());
            break;
        case 0x83: {
            TLEBytes v = TLEVendorDescriptor(d, ser, 0);
            b = {0x01, 0x83, 0x00, 0x00};
            b.insert(b.end(), v.begin(), v.end());
            // The result is ignored because no later designator depends on this one here.
            TLEPutNAADescriptor(b, d, kNAALU);
            if (m.k320) {
                // No target port name is kept: its NAA designator of eight zero bytes is left out.
                TLEPutBytes(b, {0x01, 0x14, 0x00, 0x04, 0, 0, 0, 1});
                TLEPutBytes(b, {0x01, 0x23, 0x00, 0x08, '0', '0', '0', '0', '0', '0', '0', '0'});
                TLEPutBytes(b, {0x01, 0x24, 0x00, 0x04, 0, 0, 0, 2});
            }
            // Runs after the last designator, since the length in the header covers all of them.
            TLESetVpdLength(b);
            break;
        }
        case 0xD0:
            b = fixed(0xD0, 223);
            break;
        case 0xD1:
            b = fixed(0xD1, 125);
            break;
        case 0xC7:
        case 0xE0:
            TLECompleteCheckCondition(req, 5, 0x24, 0);
            return 0;
        default:
            TLEDebugMsg(__FILE__, __LINE__, "Illegal Inquiry PageCode %xh", unsigned(page));
            TLECompleteCheckCondition(req, 5, 0x24, 0);
            return 0;
    }
    return TLESendGood(req, b, "INQUIRY DATA");
}

// Lays out the 14 pages in a fixed order and stops at the first that does not fit, so a page is
// never cut and no smaller later page takes its place. With 100 bytes wanted it ends after page
// 18h at 90, because page 19h would bring it to 106. All pages together take 226 bytes.
uint32_t page3f(uint8_t *buf, uint32_t size, uint32_t wanted, PVIRTUAL_TAPE_DRIVE d, const Model &m) {
    // Clears all size bytes, not just the wanted ones, so buf must really be that large.
    memset(buf, 0, size);
    wanted = std::min(wanted, size);
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    const PatchPage *order[] = {&kPage01, &kPage02, &kPage0A, &kPage0F, &kPage10, &kPage11, &kPage18,
                                &kPage19, m.page20, &kPage21, &kPage22, &kPage23, &kPage24, &kPage25};
    uint32_t n = 0;
    for (const PatchPage *p : order) {
        TLEBytes b = build(*p);
        // The page is recognized by its address in the table, not by its code. An attached tape is
        // enough here; the drive status is not looked at.
        if (p == &kPage23 && t) {
            b[4] = 0x01;
            b[5] = m.page23_id[0];
            b[6] = m.page23_id[1];
        }
        if (n + b.size() > wanted) break;
        TLEDebugMsg(__FILE__, __LINE__, "mode page 0x%02x - len=%d", unsigned(b[0]), int(b.size()));
        memcpy(buf + n, b.data(), b.size());
        n += uint32_t(b.size());
    }
    return n;
}

// The K320's single pages 20h to 25h.
TLEBytes k320_page(const VIRTUAL_TAPE_DRIVE *d, uint8_t code) {
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    // An attached tape is not enough: status 2 is required too, so a tape that is present but not
    // loaded leaves the tape fields of these pages zero.
    bool loaded = t && d->iDriveStatus == 2;
    TLEBytes b;
    // Writes four bytes, most significant first. Larger values are held at FFFFFFFFh instead of
    // losing their upper bits.
    auto put32 = [&](size_t off, uint64_t v) {
        for (int i = 0; i < 4; ++i)
            b[off + size_t(i)] = uint8_t(std::min<uint64_t>(v, 0xFFFFFFFFu) >> (24 - 8 * i));
    };
    switch (code) {
        case 0x20:
            b = {0x20, 0x0A, 0x02, 0x40};
            b.resize(12, 0);
            break;
        case 0x21:
            b = {0x21, 0x0A};
            b.resize(12, 0);
            break;
        case 0x24:
            b = {0x24, 0x16};
            b.resize(24, 0);
            break;
        case 0x23:
            b = {0x23, 0x22};
            b.resize(36, 0);
            if (loaded) {
                b[4] = 0x01;
                b[5] = 0x41;
                b[6] = 0x31;
                // Capacities and head position are in units of 1024 bytes: 300 GiB gives 314572800
                // = 12C00000h. The field at 32 takes the last four bytes of the 36-byte page.
                put32(13, t->ullMaxCapacityB / 1024);
                put32(28, t->ullMaxCapacityB / 1024);
                put32(32, d->ullTapeHeadLoc / 1024);
            }
            break;
        case 0x25:
            b = {0x25, 0x1E, 0x07, 0x07};
            b.resize(32, 0);
            b[8] = 0xF0;
            // Space left before early warning, in MiB, held at FFFFh because the field has two
            // bytes. 10 GiB gives 10240 = 2800h, so bytes 6 and 7 are 28h and 00h. At or past the
            // warning point the field stays zero, and the test also keeps the unsigned subtraction
            // from wrapping.
            if (loaded && t->ullEndOfData < t->ullEarlyWarningLocB) {
                uint64_t mib =
                    std::min<uint64_t>((t->ullEarlyWarningLocB - t->ullEndOfData) / 1048576, 0xFFFF);
                b[6] = uint8_t(mib >> 8);
                b[7] = uint8_t(mib);
            }
            break;
        default:
            break;
    }
    return b;
}

uint32_t k3_mode_sense(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req) {
    const Model &m = model_of(d);
    // Waits for writes first, because the pages below report the head position and end of data.
    // When the wait fails, no mode data is sent from here.
    if (!TLEWaitWrites(d, req, "TLE_ERROR: ModeSense: Timed out waiting for pending commands. vDrive %d"))
        return 0;
    TLEModeArgs a = TLEModeArgsOf(req->CDB);
    // 22h is left out: k320_page has no case for it, and the model table carries it only in the
    // all-pages data.
    bool k320_page_code = m.k320 && (a.page == 0x20 || a.page == 0x21 || (a.page >= 0x23 && a.page <= 0x25));
    // Comes before the test for a zero allocation length, so a bad page code is refused whatever
    // the length.
    if (!TLEGenericModePageCode(a.page) && !k320_page_code)
        return TLERefuseCDB(req, "!!!! INVALID MODE SENSE CDB");
    if (a.alloc == 0) {
        CallZAVivuCallBack(req, 0, 0, 0);
        return 0;
    }
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    uint8_t medium = t ? m.medium : 0, density = 0;
    // The K310 has a single code, while the K320 picks between two by product name. REPORT DENSITY
    // SUPPORT makes the same choice by drive type.
    if (t) density = !m.k320 ? 0x2A : TLEProductIs(d, "0K320E05") ? 0x52 : 0x51;
    TLEBytes pages;
    if (a.page == 0x3F) {
        uint8_t buf[516];
        uint32_t fixed = (a.ten ? 8 : 4) + (a.dbd ? 0 : 8);
        // What the allocation leaves for pages after the header and block descriptor, or zero when
        // it does not even cover those. An allocation of 100 in the six-byte form with a
        // descriptor leaves 88, which holds the pages up to 11h (82 bytes).
        uint32_t wanted = a.alloc > fixed ? std::min<uint32_t>(a.alloc - fixed, sizeof buf) : 0;
        uint32_t n = m.k320 ? HARLANK320DrivePage3FSendData(buf, sizeof buf, wanted, d)
                            : HARLANK310EDrivePage3FSendData(buf, sizeof buf, wanted, d);
        pages.assign(buf, buf + n);
        // The mode data length states the full size however much was built: 4 + 8 + 226 bytes less
        // the one-byte length field is 237 = EDh, and 8 + 8 + 226 less the two-byte field is 240 =
        // F0h. Without a descriptor both drop by 8. A change to the page tables has to be carried
        // over here.
        int mdl = (a.ten ? 0xF0 : 0xED) - (a.dbd ? 8 : 0);
        return TLEModeSenseSend(req, a, medium, TLEModeDeviceByte(d), density, d->ulBlockSizeB, pages,
                                kModeLenCut, mdl);
    }
    if (k320_page_code) {
        pages = k320_page(d, a.page);
    } else if (a.page != 0) {
        pages = TLEGenericModePage(d, a.page);
        // Gives bytes 6 to 8 the values they have in kPage10, so the single page and the all-pages
        // data agree there.
        if (a.page == 0x10) {
            pages[6] = 0x00;
            pages[7] = 0x14;
            pages[8] = 0xC0;
        }
    }
    return TLEModeSenseSend(req, a, medium, TLEModeDeviceByte(d), density, d->ulBlockSizeB, pages);
}

// Builds the answer from the drive's present state, with sense key 0; no sense of an earlier
// command is looked up.
uint32_t k3_request_sense(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req) {
    const Model &m = model_of(d);
    if (!TLEWaitWrites(d, req, "TLE_ERROR: RequestSense: Timed out waiting for pending commands. vdrive %d"))
        return 0;
    TLEBytes b(96, 0);
    b[0] = 0xF0;
    // Additional length: 96 bytes less the first 8 is 88 = 58h. It keeps that value when the
    // answer is cut below.
    b[7] = 0x58;
    b[14] = 0xFF;
    b[15] = 0x08;
    b[20] = 0x02;
    b[23] = TLETapeOf(d) ? 0x5B : 0x29;
    // The block size as three bytes, most significant first: 262144 gives 04h, 00h, 00h.
    b[50] = uint8_t(d->ulBlockSizeB >> 16);
    b[51] = uint8_t(d->ulBlockSizeB >> 8);
    b[52] = uint8_t(d->ulBlockSizeB);
    if (m.k320) {
        b[81] = 0x41;
        b[82] = 0x4A;
    }
    // Cuts the answer to the allocation length in CDB byte 4; zero leaves no data.
    b.resize(std::min<size_t>(b.size(), req->CDB[4]));
    return TLESendGood(req, b, "REQUEST SENSE DATA: ");
}

// Pages 02h/03h: a 26-byte block for pointer 0, else the parameters from the pointer.
TLEBytes error_page(uint8_t code, uint16_t ptr) {
    TLEBytes body;
    // The four parameters take 6 + 6 + 8 + 6 = 26 bytes, each with a 4-byte header.
    if (ptr == 0) {
        TLEPutLogParam(body, 2, 0x60, 2);
        TLEPutLogParam(body, 3, 0x60, 2);
        TLEPutLogParam(body, 5, 0x60, 4);
        TLEPutLogParam(body, 6, 0x60, 2);
    } else {
        body = TLELogErrorCounters(ptr, false);
    }
    return TLELogPage(code, body);
}

TLEBytes page38(uint16_t ptr) {
    TLEBytes body;
    // The pointer trims only the codes up to 0Ch; the four parameters after the loop go out for
    // every pointer. Pointer 0Ah sends 0Ah, 0Bh, 0Ch and then 0Dh to 10h.
    for (uint16_t c = ptr; c <= 0x0C; ++c) TLEPutLogParam(body, c, 0x60, 4);
    TLEPutLogParam(body, 0x0D, 0x60, 1);
    TLEPutLogParam(body, 0x0E, 0x60, 4);
    TLEPutLogParam(body, 0x0F, 0x60, 1);
    TLEPutLogParam(body, 0x10, 0x60, 4, 0xFFFFFFFFu);
    return TLELogPage(0x38, body);
}

uint32_t k3_log_sense(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req) {
    const Model &m = model_of(d);
    TLELogArgs a = TLELogArgsOf(req->CDB);
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    // Page 0Ch is served by the K320 alone. A code added here needs a case in the switch below, or
    // it ends in the default refusal.
    bool served = a.page == 0x00 || a.page == 0x02 || a.page == 0x03 || a.page == 0x07 || a.page == 0x31 ||
                  a.page == 0x32 || a.page == 0x38 || (m.k320 && a.page == 0x0C);
    if (a.sp_ppc || !served) return TLELogRefuse(d, req, a.page);
    // Every page goes whole with its full length field; the dispatcher cuts it to the allocation, so
    // a host that reads the header first learns the length to ask for.
    auto send = [&](const TLEBytes &page) { return TLESendGood(req, page, "LOG SENSE DATA: "); };
    switch (a.page) {
        case 0x00: {
            TLEBytes list = m.k320 ? TLEBytes{0x00, 0x02, 0x03, 0x07, 0x0C, 0x31, 0x32}
                                   : TLEBytes{0x00, 0x02, 0x03, 0x07, 0x31, 0x32};
            return send(TLELogPage(0x00, list));
        }
        case 0x02:
        case 0x03: {
            if (a.ptr > 0x8000) return TLELogRefuse(d, req, a.page);
            return send(error_page(a.page, a.ptr));
        }
        case 0x07:
            return send(TLELogPacketPage(a.ptr));
        case 0x0C: {
            TLEBytes body;
            for (uint16_t c : {0, 1, 2, 3}) TLEPutLogParam(body, c, 0, 6);
            TLEPutLogParam(body, 0x100, 0, 1);
            uint64_t left = 0;
            // The remaining bytes are rounded down to a multiple of 65536, so 1000000 left is
            // reported as 983040. Without a loaded tape, or with the end of data at or past the
            // capacity, the value is zero.
            if (t && d->iDriveStatus == 2 && t->ullMaxCapacityB > t->ullEndOfData)
                left = (t->ullMaxCapacityB - t->ullEndOfData) & ~uint64_t(0xFFFF);
            TLEPutLogParam(body, 0x8003, 0, 6, left);
            return send(TLELogPage(0x0C, body));
        }
        case 0x31: {
            if (a.ptr > 4) return TLELogRefuse(d, req, a.page);
            // This page needs a tape, but an attached one is enough; page 0Ch answers zero instead
            // of refusing when there is none.
            if (t == nullptr) {
                TLEDebugMsg(__FILE__, __LINE__, "LogSense Page 31h, to Drive %d, No Tape Loaded",
                            int(d->VID));
                return TLELogRefuse(d, req, a.page);
            }
            uint64_t cap = t->ullMaxCapacityB, eod = t->ullEndOfData;
            // The index is the parameter code. Code 1 is the space left and code 3 the capacity,
            // both in MiB; codes 2 and 4 report zero, and entry 0 is never sent because the loop
            // starts at 1. A 300 GiB tape holding 100 GiB gives 204800 and 307200.
            uint64_t v[5] = {0, (cap > eod ? cap - eod : 0) / 1048576, 0, cap / 1048576, 0};
            TLEBytes body;
            for (int c = std::max<int>(1, a.ptr); c <= 4; ++c)
                TLEPutLogParam(body, uint16_t(c), 0x40, 4, std::min<uint64_t>(v[c], 0xFFFFFFFFu));
            return send(TLELogPage(0x31, body));
        }
        case 0x32:
            if (a.ptr > 9) return TLELogRefuse(d, req, a.page);
            return send(TLELogPage(0x32, TLELogRatioParams(a.ptr)));
        case 0x38:
            return send(page38(a.ptr));
        default:
            return TLELogRefuse(d, req, a.page);
    }
}

}  // namespace

uint32_t HARLANK310EDrivePage3FSendData(uint8_t *buf, uint32_t size, uint32_t wanted,
                                        PVIRTUAL_TAPE_DRIVE drive) {
    // The row is fixed by the function called, not by the drive type; k3_mode_sense picks the
    // matching one.
    return page3f(buf, size, wanted, drive, kK310);
}
uint32_t HARLANK320DrivePage3FSendData(uint8_t *buf, uint32_t size, uint32_t wanted,
                                       PVIRTUAL_TAPE_DRIVE drive) {
    return page3f(buf, size, wanted, drive, kK320);
}

// The K310 and K320 entry points lead to the same functions, and model_of then chooses by the
// drive's type. Which of the two names sits in a slot therefore does not change the answer.
uint32_t HARLANK310EDrive_Inquiry(void *drive, PTLE_REQUEST req) {
    return k3_inquiry(drv(drive), req);
}
uint32_t HARLANK310EDrive_LogSense(void *drive, PTLE_REQUEST req) {
    return k3_log_sense(drv(drive), req);
}
uint32_t HARLANK310EDrive_ModeSense(void *drive, PTLE_REQUEST req) {
    return k3_mode_sense(drv(drive), req);
}
uint32_t HARLANK310EDrive_RequestSense(void *drive, PTLE_REQUEST req) {
    return k3_request_sense(drv(drive), req);
}
uint32_t HARLANK320Drive_Inquiry(void *drive, PTLE_REQUEST req) {
    return k3_inquiry(drv(drive), req);
}
uint32_t HARLANK320Drive_LogSense(void *drive, PTLE_REQUEST req) {
    return k3_log_sense(drv(drive), req);
}
uint32_t HARLANK320Drive_ModeSense(void *drive, PTLE_REQUEST req) {
    return k3_mode_sense(drv(drive), req);
}
uint32_t HARLANK320Drive_RequestSense(void *drive, PTLE_REQUEST req) {
    return k3_request_sense(drv(drive), req);
}

uint32_t HARLANK320Drive_DReportDensitySupport(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    // The model is checked again here, so the handler answers invalid opcode if it is called for a
    // drive that is no K320.
    if (d->iDriveType != 14 && d->iDriveType != 22) {
        TLEDebugText(__FILE__, __LINE__, "REPORT DENSITY SUPPORT - Not supported");
        TLECompleteCheckCondition(req, kTLEKeyIllegalRequest, kTLEAscInvalidOpcode, 0);
        return 0;
    }
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    // The MEDIA bit asks about the mounted cartridge instead of the drive, so it cannot be
    // answered without a tape.
    bool media = req->CDB[1] & 1;
    if (media && t == nullptr) {
        TLEDebugText(__FILE__, __LINE__, "ReportDensity with Media Bit, NO TAPE LOADED");
        TLECompleteCheckCondition(req, 2, 0x04, 0);
        return 0;
    }
    bool a2 = d->iDriveType == 22;
    // Capacity is in units of 1000000 bytes, not MiB: a tape of 300000000000 bytes gives 300000.
    // Without the MEDIA bit the model's nominal figure is used.
    uint32_t cap = media ? uint32_t(std::min<uint64_t>(t->ullMaxCapacityB / 1000000, 0xFFFFFFFFu))
                   : a2  ? 500000
                         : 300000;
    uint8_t dens = a2 ? 0x52 : 0x51;
    TLEBytes b = TLEDensityDescriptor(dens, dens, 0x002E18, 0x000D, 0x0200, cap, "HARLAN",
                                      a2 ? "K320A2" : "K320A1", 20);
    return TLESendGood(req, b, "Report Density ");
}

namespace {
// REPORT DENSITY SUPPORT is not replaced for the K310, so that slot keeps what the generic filler
// put there.
constexpr TLEDriveSlotFill kHARLANK310EDriveOverrides[] = {
    {&DRIVE_SCSI_CMD_HANDLER::Inquiry, HARLANK310EDrive_Inquiry},            // SPC-2 INQUIRY
    {&DRIVE_SCSI_CMD_HANDLER::LogSense, HARLANK310EDrive_LogSense},          // SPC-2 LOG SENSE
    {&DRIVE_SCSI_CMD_HANDLER::ModeSense, HARLANK310EDrive_ModeSense},        // SPC-2 MODE SENSE(6) and (10)
    {&DRIVE_SCSI_CMD_HANDLER::RequestSense, HARLANK310EDrive_RequestSense},  // SPC-2 REQUEST SENSE
};
}  // namespace

std::span<const TLEDriveSlotFill> TLEHARLANK310EDriveOverrides() {
    return kHARLANK310EDriveOverrides;
}

uint32_t TLERegisterHARLANK310EDrive(void *table) {
    // Fills the table before the overrides go in, since the four K310 slots must be written last.
    TLERegisterGenericDrive(table);
    TLEFillSlots(*static_cast<DRIVE_SCSI_CMD_HANDLER *>(table), TLEHARLANK310EDriveOverrides());
    return 0;
}

namespace {
constexpr TLEDriveSlotFill kHARLANK320DriveOverrides[] = {
    {&DRIVE_SCSI_CMD_HANDLER::Inquiry, HARLANK320Drive_Inquiry},            // SPC-2 INQUIRY
    {&DRIVE_SCSI_CMD_HANDLER::LogSense, HARLANK320Drive_LogSense},          // SPC-2 LOG SENSE
    {&DRIVE_SCSI_CMD_HANDLER::ModeSense, HARLANK320Drive_ModeSense},        // SPC-2 MODE SENSE(6) and (10)
    {&DRIVE_SCSI_CMD_HANDLER::RequestSense, HARLANK320Drive_RequestSense},  // SPC-2 REQUEST SENSE
    {&DRIVE_SCSI_CMD_HANDLER::ReportDensitySupport,
     HARLANK320Drive_DReportDensitySupport},  // SSC-2 REPORT DENSITY SUPPORT
};
}  // namespace

std::span<const TLEDriveSlotFill> TLEHARLANK320DriveOverrides() {
    return kHARLANK320DriveOverrides;
}

uint32_t TLERegisterHARLANK320Drive(void *table) {
    // Same order as for the K310: generic handlers first, then the five K320 slots over them.
    TLERegisterGenericDrive(table);
    TLEFillSlots(*static_cast<DRIVE_SCSI_CMD_HANDLER *>(table), TLEHARLANK320DriveOverrides());
    return 0;
}
