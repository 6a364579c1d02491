// The generic information and mode handlers of an emulated drive.
#include "tle_drive_info.h"

#include <algorithm>
#include <cstring>

#include "bv_clock.h"
#include "tle_complete.h"
#include "tle_drive_info_pages.h"
#include "tle_identity.h"
#include "tle_init.h"
#include "tle_log.h"
#include "tle_upcalls.h"

namespace {

constexpr uint64_t kMiB = 1048576;

PVIRTUAL_TAPE_DRIVE drv(void *p) {
    return static_cast<PVIRTUAL_TAPE_DRIVE>(p);
}

bool one_of(int v, std::initializer_list<int> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

uint32_t illegal(PTLE_REQUEST req, const char *trace) {
    if (trace) TLEDebugText(__FILE__, __LINE__, trace);
    TLECompleteCheckCondition(req, kTLEKeyIllegalRequest, kTLEAscInvalidFieldInCdb, 0);
    return 0;
}

// A command this drive type does not implement.
uint32_t unsupported(PTLE_REQUEST req, const char *trace) {
    TLEDebugText(__FILE__, __LINE__, trace);
    TLECompleteCheckCondition(req, kTLEKeyIllegalRequest, kTLEAscInvalidOpcode, 0);
    return 0;
}

// ---- INQUIRY ---------------------------------------------------------------------------------

// The pages the generic drive answers, no more.
constexpr uint8_t kVpdList[] = {0x01, 0x00, 0x00, 0x03, 0x00, 0x80, 0x83};

bool quantum(const VIRTUAL_TAPE_DRIVE *d, const char *product) {
    return TLEVendorIs(d, "QUANTUM") && TLEProductIs(d, product);
}

// ---- MODE SENSE ------------------------------------------------------------------------------

bool group456(int type) {
    return one_of(type, {4, 5, 6, 19});
}

// The 6-byte and 10-byte MODE SENSE answers differ: media type 5 gives 0 in the short form and 85h
// in the long one. Types 3 and 15 give 86h in both, and an empty drive gives 0.
uint8_t medium_type(const VIRTUAL_TAPE *t, bool ten) {
    if (t == nullptr) return 0;
    int m = t->ucMediaType;
    if (ten ? one_of(m, {2, 7}) : one_of(m, {2, 4, 5, 6, 7})) return 0;
    return one_of(m, {3, 15}) ? 0x86 : 0x85;
}

uint8_t density_code(const VIRTUAL_TAPE *t) {
    if (t == nullptr) return 0;
    switch (t->ucMediaType) {
        case 2:
            return 0x40;
        case 3:
            return 0x48;
        case 4:
        case 5:
        case 7:
            return 0x42;
        case 6:
            return 0x43;
        case 15:
            return 0x49;
        default:
            return 0x84;
    }
}

// ---- LOG SENSE -------------------------------------------------------------------------------

constexpr uint8_t kLogList01[] = {0x00, 0x02, 0x03, 0x07, 0x31, 0x32, 0x3E};
// Types 6 and 15 list only the pages they answer: a host reads every page the list names.
constexpr uint8_t kLogList6[] = {0x00, 0x02, 0x03, 0x0C};
constexpr uint8_t kLogList15[] = {0x00, 0x02, 0x03, 0x07, 0x2E, 0x32, 0x3E};
constexpr uint8_t kLogListOthers[] = {0x00, 0x02, 0x03, 0x07, 0x0C, 0x31, 0x32, 0x3E};
// The tape-alert flags of drive type 15.
constexpr uint8_t kAlert15[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x09, 0x0A, 0x0B,
                                0x11, 0x13, 0x14, 0x16, 0x1F, 0x20, 0x22, 0x24, 0x26};

template <size_t N>
TLEBytes list_page(const uint8_t (&codes)[N]) {
    return TLELogPage(0x00, TLEBytes(codes, codes + N));
}

// A page goes whole with its full length field; the dispatcher cuts it to the allocation, so a host
// that reads the 4-byte header first learns the length to ask for.
uint32_t send_page(PTLE_REQUEST req, const TLEBytes &page) {
    return TLESendGood(req, page, "LOG SENSE DATA: ");
}

// ---- REPORT DENSITY SUPPORT --------------------------------------------------------------------

struct DensityRow {
    // Unused places are filled with -1. DReportDensitySupport keeps the last row that matches, so
    // a type listed twice would take the later one.
    int types[3];
    uint8_t primary, secondary;
    uint32_t bpmm;
    uint16_t tracks;
    uint32_t capacity_mb;
    const char *org, *name;
};
constexpr DensityRow kDensity[] = {
    {{4, 5, 19}, 0x42, 0x00, 0x0013E2, 0x0120, 0x00004E20, "STK", "R-20"},
    {{6, -1, -1}, 0x43, 0x00, 0x0013E2, 0x0120, 0x0000EA60, "STK", "P-60"},
    {{3, 16, -1}, 0x40, 0x40, 0x001310, 0x0120, 0x000186A0, "LTO-CVE", "U-18"},
    {{7, -1, -1}, 0x42, 0x42, 0x001C16, 0x0200, 0x000186A0, "LTO-CVE", "U-28"},
    {{17, -1, -1}, 0x42, 0x42, 0x001CE4, 0x0200, 0x0002E90E, "LTO-CVE", "U-28"},
    {{20, -1, -1}, 0x44, 0x44, 0x0025A6, 0x02C0, 0x0005D21D, "LTO-CVE", "U-316"},
    {{18, -1, -1}, 0x44, 0x44, 0x001310, 0x02C0, 0x00061A80, "LTO-CVE", "U-316"},
    {{23, -1, -1}, 0x46, 0x46, 0x0031B6, 0x0380, 0x000C3500, "LTO-CVE", "U-416"},
};

void put_zero_padded(TLEBytes &b, const char *s, int width) {
    int n = int(std::min<size_t>(strlen(s), size_t(width)));
    b.insert(b.end(), s, s + n);
    b.insert(b.end(), size_t(width - n), 0);
}

// ---- PERSISTENT RESERVE ------------------------------------------------------------------------

bool pr_served(int type) {
    return one_of(type, {8, 13, 14, 17, 20, 21, 22});
}

bool all_zero(const uint8_t *k) {
    for (int i = 0; i < 8; ++i)
        if (k[i]) return false;
    return true;
}

// 18h is the SCSI status RESERVATION CONFLICT, which carries no sense data. The format is given
// one int, the VID.
uint32_t conflict(PTLE_REQUEST req, const char *fmt, int vid) {
    TLEDebugMsg(__FILE__, __LINE__, fmt, vid);
    CallZAVivuCallBack(req, 0x18, 0, 0);
    return 0;
}

}  // namespace

// Each branch only builds the bytes in b, and they are sent once at the end; the two refusals
// return earlier and have completed the request themselves.
uint32_t DInquiry(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    const uint8_t *cdb = req->CDB;
    bool evpd = cdb[1] & 1;
    uint8_t page = cdb[2];
    TLEDebugMsg(__FILE__, __LINE__, "VID: %d, INQUIRY, PageCode %xh", int(d->VID), unsigned(page));
    if (!evpd && page != 0) return illegal(req, nullptr);
    TLEBytes b;
    if (!evpd) {
        // Clears the whole flat buffer first, so bytes past the end of the answer read as zero and
        // not as whatever the buffer held.
        if (req->DataPtr && !req->uiUseSG) memset(req->DataPtr, 0, req->uiDataLen);
        b = TLEStdInquiry(d);
        bool sdlt1 = quantum(d, "SuperDLT1"), sdlt320 = quantum(d, "SDLT320");
        if (sdlt1 || sdlt320) {
            TLEDebugText(__FILE__, __LINE__, sdlt1 ? "SuperDLT Inquiry.. " : "SDLT 320 Inquiry.. ");
            // Brings the answer to 96 bytes first, so the fixed offsets up to 51 exist whatever
            // length TLEStdInquiry returned.
            b.resize(96, 0);
            b[2] = 0x02;
            b[3] = 0x12;
            b[4] = 0x3D;
            b[36] = sdlt1 ? 0xA1 : 0xB1;
            b[37] = sdlt1 ? 0x2E : 0x37;
            b[38] = sdlt1 ? 0x2E : 0x00;
            b[51] = 0x01;
        }
    } else if (page == 0x00) {
        // The list is the complete page with its header: the fourth byte, 3, counts the codes 00h,
        // 80h and 83h. A page added to this chain needs its code there and a higher count.
        b.assign(kVpdList, kVpdList + sizeof kVpdList);
    } else if (page == 0x80) {
        b = TLEVpdSerial(d, 10);
    } else if (page == 0x83) {
        TLEBytes serial;
        TLEPutText(serial, d->sSerialNumber, 10);
        // The page length 28h, 40 bytes, is written out and not computed, so a change in the size
        // of the descriptor must be carried over to it.
        b = {0x01, 0x83, 0x00, 0x28};
        TLEBytes desc = TLEVendorDescriptor(d, serial, 2);
        b.insert(b.end(), desc.begin(), desc.end());
    } else {
        TLEDebugMsg(__FILE__, __LINE__, "Illegal Inquiry PageCode %xh", unsigned(page));
        return illegal(req, nullptr);
    }
    TLESendGood(req, b, "INQUIRY DATA");
    TLEDebugText(__FILE__, __LINE__, "Success..");
    return 0;
}

// The length byte 19h is 25, the sum of the fields after it: 9 + 4 + 1 + 10 + 1. A change to a
// width must change it as well.
uint32_t DInquiryPageEF(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    TLEBytes b{0x01, 0xEF, 0x00, 0x19};
    TLEPutText(b, TLE_IDENTITY_TEXT, 9);
    TLEPutText(b, "1.00", 4);
    b.push_back(0);
    TLEPutText(b, d->sSerialNumber, 10);
    b.push_back(0);
    return TLESendGood(req, b, "INQUIRY DATA");
}

// Whole hours by the wall clock, rounded down: 9000000000 microseconds are 2. An unset start or a
// clock set back behind it gives 0 instead of a huge unsigned number.
uint32_t TLEPowerOnHours() {
    int64_t start = TLEStartTimeUs();
    if (start <= 0) return 0;
    int64_t up = bv_wall_us() - start;
    return up > 0 ? uint32_t(up / 3600000000LL) : 0;
}

uint32_t DRequestSense(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    // False means TLEWaitWrites has already completed the request, so the handler must leave
    // without another answer.
    if (!TLEWaitWrites(d, req, "TLE_ERROR: RequestSense: Timed out waiting for pending commands. vdrive %d"))
        return 0;
    TLEBytes b;
    if (TLEVendorIs(d, "STK") &&
        (TLEProductIs(d, "9840") || TLEProductIs(d, "T9840") || TLEProductIs(d, "T9940"))) {
        // Byte 7 counts the bytes after the first eight: 12h is 18, and 8 + 18 = 26. Byte 2 stays
        // 0, so the sense key is NO SENSE.
        b.assign(26, 0);
        b[0] = 0xF0;
        b[7] = 0x12;
        b[24] = 0x10;
        if (d->sLibrarySerialNo[0]) b[25] = 0x02;
        return TLESendGood(req, b, "9940/9840 - REQUEST SENSE DATA: ");
    }
    // Starts with 21 bytes, and the two four-byte numbers and a zero byte bring it to 30, which
    // matches 16h in byte 7: 8 + 22.
    b.assign(21, 0);
    b[0] = 0xF0;
    b[7] = 0x16;
    b[20] = 0x02;
    TLEPutBE(b, TLEPowerOnHours(), 4);
    TLEPutBE(b, TLERemaining4K(d), 4);
    b.push_back(0);
    return TLESendGood(req, b, "REQUEST SENSE DATA: ");
}

uint32_t DTestUnitReady(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    if (d->iDriveStatus == 1) {
        TLECompleteCheckCondition(req, 2, 0x3A, 0);
    } else if (d->iDriveStatus == 3) {
        TLECompleteCheckCondition(req, 2, 0x04, one_of(d->iDriveType, {14, 22}) ? 0x03 : 0x02);
    } else {
        CallZAVivuCallBack(req, 0, 0, 0);
    }
    return 0;
}

uint32_t DReadBlockLimits(void *drive, PTLE_REQUEST req) {
    int type = drv(drive)->iDriveType;
    // The answer's field has three bytes, so FFFFFFh is the largest limit it can carry. The group
    // types get 262144 bytes and types 8, 13, 14, 21 and 22 get 2097152.
    uint32_t max = group456(type) ? 0x040000 : one_of(type, {8, 13, 14, 21, 22}) ? 0x200000 : 0xFFFFFF;
    TLEBytes b{0};
    TLEPutBE(b, max, 3);
    TLEPutBE(b, 1, 2);
    return TLESendGood(req, b, "ReadBlockLimit Data: ");
}

uint32_t DPreventAllowMedRemoval(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    d->bPreventMedRemoval = req->CDB[4] & 1;
    TLEDebugMsg(__FILE__, __LINE__,
                d->bPreventMedRemoval ? "VID: %d, Prevent Medium Removal" : "VID: %d, Allow Medium Removal",
                int(d->VID));
    CallZAVivuCallBack(req, 0, 0, 0);
    return 0;
}

// Builds one page from the drive and, where present, its tape. An unknown code gives an empty
// result rather than an error, so a caller has to check the code with TLEGenericModePageCode
// first.
TLEBytes TLEGenericModePage(const VIRTUAL_TAPE_DRIVE *d, uint8_t code) {
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    bool g = group456(d->iDriveType);
    TLEBytes b;
    switch (code) {
        case 0x01:
            // The second byte counts what follows the first two, so the resize must agree with it:
            // 0Ah gives 2 + 10 = 12 bytes.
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
            b = {0x0F, 0x0E, uint8_t(t && !t->bCompressionEnabled ? 0x40 : 0xC0), 0x80};
            TLEPutBE(b, g ? 1 : 0x10, 4);
            TLEPutBE(b, g ? 1 : 0x10, 4);
            b.resize(16, 0);
            break;
        case 0x10: {
            // The loaded tape's setting decides; the drive's own flag also counts for the group
            // types. With no tape the other types report 0.
            bool sel = (t && t->bCompressionEnabled) || (g && d->bCompressionEnabled);
            b = {0x10, 0x0E, 0, 0, 0, 0};
            TLEPutBE(b, d->iDriveType == 6 ? 0x28 : 0xC8, 2);
            // Six bytes, the two of the number and these eight make 16, which is 0Eh plus 2. The
            // select flag lands in byte 14, where DModeSelect reads it.
            TLEPutBytes(b, {uint8_t(g ? 0xCA : 0x40), 0, 0x18, 0, 0, 0, uint8_t(sel ? 1 : 0), 0});
            break;
        }
        case 0x11:
            b = {0x11, 0x06, 0, 0, 0, 0x01, 0, 0};
            break;
        default:
            break;
    }
    return b;
}

bool TLEGenericModePageCode(uint8_t page) {
    // 00h and 3Fh are no pages of their own: DModeSense turns them into no page and all pages. The
    // other codes must match the cases of TLEGenericModePage.
    return one_of(page, {0x00, 0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11, 0x3F});
}

uint32_t DModeSense(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    if (!TLEWaitWrites(d, req, "TLE_ERROR: ModeSense: Timed out waiting for pending commands. vDrive %d"))
        return 0;
    TLEModeArgs a = TLEModeArgsOf(req->CDB);
    // Checked before the allocation length, so a wrong page is refused even in a request that
    // wants no data.
    if (!TLEGenericModePageCode(a.page)) return TLERefuseCDB(req, "!!!! INVALID MODE SENSE CDB");
    if (a.alloc == 0) {
        CallZAVivuCallBack(req, 0, 0, 0);
        return 0;
    }
    TLEBytes pages;
    if (a.page == 0x3F) {
        // This list is separate from the switch in TLEGenericModePage, so a new page must be added
        // in both places to show up under 3Fh.
        for (uint8_t c : {0x01, 0x02, 0x0A, 0x0F, 0x10, 0x11}) {
            TLEBytes p = TLEGenericModePage(d, c);
            pages.insert(pages.end(), p.begin(), p.end());
        }
    } else if (a.page != 0) {
        pages = TLEGenericModePage(d, a.page);
    }
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    return TLEModeSenseSend(req, a, medium_type(t, a.ten), TLEModeDeviceByte(d), density_code(t),
                            d->ulBlockSizeB, pages);
}

// Takes two things from the parameter list: the block size from the block descriptor, and the
// compression switch from page 0Fh or 10h. Other pages are stepped over, and the request still
// ends GOOD.
uint32_t DModeSelect(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    if (!TLEWaitWrites(d, req, "TLE_ERROR: ModeSelect: Timed out waiting for pending commands. vDrive %d"))
        return 0;
    const uint8_t *cdb = req->CDB;
    bool ten = cdb[0] == 0x55;
    uint32_t len = ten ? uint32_t(cdb[7]) << 8 | cdb[8] : cdb[4];
    if (len == 0) {
        CallZAVivuCallBack(req, 0, 0, 0);
        return 0;
    }
    // In the 6-byte form, 12 bytes are the 4-byte header and one 8-byte descriptor. A longer list
    // must have the page format bit 10h set: 12 passes without it, 24 does not.
    if (len > 12 && !(cdb[1] & 0x10)) return TLERefuseCDB(req, "!!!! INVALID MODE SELECT CDB");
    BUFF_HANDLE h = TLEBuffHandleOf(req);
    uint8_t *p = nullptr;
    uint32_t have = 0;
    if (GetData(&h, &p, &have) == 0xFFFFFFFFu || p == nullptr) {
        TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: Mode Select - Not enough buffers");
        return TLERefuseCDB(req, "!!!! INVALID MODE SELECT CDB");
    }
    // The CDB may announce more than arrived; the smaller number bounds every read of p below.
    len = std::min(len, have);
    TLEHexDump("ModeSelectData", p, int(len));
    uint32_t hl = ten ? 8 : 4;
    VIRTUAL_TAPE *t = d->pVirtualTape;
    uint32_t off = hl;
    // The last header byte holds the descriptor length. The test len >= hl comes first because
    // that byte may not have arrived.
    if (len >= hl && p[hl - 1] == 8 && len >= hl + 8) {
        uint32_t bs = uint32_t(p[hl + 5]) << 16 | uint32_t(p[hl + 6]) << 8 | p[hl + 7];
        if (bs == 0) {
            d->bFixedSizeBlock = 0;
            // A block size of 0 is what selects variable blocks elsewhere: DSpace, DLocate and
            // DReadPosition test ulBlockSizeB and not bFixedSizeBlock.
            d->ulBlockSizeB = 0;
            if (t) {
                t->bFixedSizeBlock = 0;
                t->bTapeHasVarBlocks = 1;
            }
            TLEDebugText(__FILE__, __LINE__, "Variable Length Blocks Used !!!");
        } else {
            TLEDebugMsg(__FILE__, __LINE__, "Mode Select: Setting Block Size to %d", int(bs));
            if (d->ulBlockSizeB != bs)
                TLEDebugMsg(__FILE__, __LINE__, "Mode Selec - Changing Block size from %d to %d",
                            int(d->ulBlockSizeB), int(bs));
            d->bFixedSizeBlock = 1;
            d->ulBlockSizeB = bs;
        }
        off += 8;
    } else {
        TLEDebugText(__FILE__, __LINE__, "ModeSelect with no Block Descriptor");
        // A descriptor of another length is skipped by its stated size. If not even the header
        // arrived, off stays at hl, beyond len, and the loop does not run.
        if (len >= hl) off += p[hl - 1];
    }
    while (off + 2 <= len) {
        uint8_t code = p[off] & 0x3F, plen = p[off + 1];
        if (code != 0x0F && code != 0x10) {
            TLEDebugMsg(__FILE__, __LINE__, "Mode Select: Page %d", int(code));
            // Two header bytes plus the page length: page 0Ah with length 6 moves on by 8. A
            // length of 0 still advances by 2, so the loop ends.
            off += 2u + plen;
            continue;
        }
        // The first compression page ends the walk through the break, even one with another
        // length, which changes nothing.
        if (plen == 0x0E && off + 16 <= len) {
            // Page 0Fh has the switch in bit 7 of byte 2 and page 10h in bit 0 of byte 14, the
            // same places TLEGenericModePage fills.
            bool on = code == 0x0F ? (p[off + 2] & 0x80) != 0 : (p[off + 14] & 0x01) != 0;
            TLEDebugMsg(__FILE__, __LINE__,
                        on ? "Client/Backup App enabled compression for drive %d"
                           : "Client/Backup App disabled compression for drive %d",
                        int(d->VID));
            // Compared before the flag is overwritten, so that the upcall goes out only on a real
            // change.
            bool changed = (d->bCompressionEnabled != 0) != on;
            d->bCompressionEnabled = on;
            if (t) t->bCompressionEnabled = on;
            // With bDisableCompression set, the host's wish is stored on the drive and the tape
            // but not passed on.
            if (changed && !d->bDisableCompression) TapeDriveCompressionUpCall(d->VID, on);
        }
        break;
    }
    CallZAVivuCallBack(req, 0, 0, 0);
    return 0;
}

uint32_t DLogSelect(void *drive, PTLE_REQUEST req) {
    if (req->CDB[1] & 0x02)
        TLEDebugMsg(__FILE__, __LINE__, "VID: %d, LogSelect: Reset Log parameters..", int(drv(drive)->VID));
    CallZAVivuCallBack(req, 0, 0, 0);
    return 0;
}

// One body for two families: lto selects the page set, the list page and the forms of pages 0Ch
// and 2Eh. Every path ends in send_page or TLELogRefuse.
uint32_t TLELogSense(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, bool lto) {
    TLELogArgs a = TLELogArgsOf(req->CDB);
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    int type = d->iDriveType;
    // Filters the page codes first: 30h passes only with lto and 3Eh only without, which is why
    // their cases below do not test lto.
    bool served = lto ? one_of(a.page, {0x00, 0x02, 0x03, 0x07, 0x0C, 0x2E, 0x30, 0x31, 0x32})
                      : one_of(a.page, {0x00, 0x02, 0x03, 0x07, 0x0C, 0x2E, 0x31, 0x32, 0x3E});
    if (a.sp_ppc || !served) return TLELogRefuse(d, req, a.page);
    TLEBytes page;
    switch (a.page) {
        case 0x00:
            if (lto) {
                static constexpr uint8_t kLto[] = {0x00, 0x02, 0x03, 0x07, 0x0C, 0x2E, 0x30, 0x31, 0x32};
                page = list_page(kLto);
            } else if (type == 0 || type == 1) {
                page = list_page(kLogList01);
            } else if (type == 6) {
                page = list_page(kLogList6);
            } else if (type == 15) {
                page = list_page(kLogList15);
            } else {
                page = list_page(kLogListOthers);
            }
            return send_page(req, page);
        case 0x02:
        case 0x03: {
            // Media type 6 outside lto uses a separate form of the counters and takes parameter
            // pointers only up to 6; otherwise 8000h is the limit.
            bool ff = !lto && t && t->ucMediaType == 6;
            if (a.ptr > 0x8000 || (ff && a.ptr > 6)) return TLELogRefuse(d, req, a.page);
            return send_page(req, TLELogPage(a.page, TLELogErrorCounters(a.ptr, ff)));
        }
        case 0x07:
            return send_page(req, TLELogPacketPage(a.ptr));
        case 0x0C: {
            if (lto) {
                if (a.ptr) {
                    TLEDebugMsg(__FILE__, __LINE__, "LOGSENSE PAGE 0x0C. Parameter %d is not supported.\n",
                                int(a.ptr));
                    return TLELogRefuse(d, req, a.page);
                }
                TLEBytes body;
                for (uint16_t c : {0, 1, 2, 3, 0x100}) TLEPutLogParam(body, c, 0, 8);
                for (uint16_t c = 0x8000; c <= 0x8003; ++c) TLEPutLogParam(body, c, 0, 4);
                return send_page(req, TLELogPage(0x0C, body));
            }
            // Types 0 and 1 do not list the page: refused whether or not a tape is loaded.
            if (type == 0 || type == 1) {
                TLEDebugMsg(__FILE__, __LINE__,
                            "TLE_INFO: The tape drive %d dose not support logsense page 0C", int(d->VID));
                return TLELogRefuse(d, req, a.page);
            }
            // Without counters to report the page is its header alone: no data would leave a host
            // without the length it reads first.
            if (t == nullptr) return send_page(req, TLELogPage(0x0C, {}));
            if (a.ptr > 0x8003) {
                TLEDebugMsg(__FILE__, __LINE__,
                            "TLE_INFO: LOGSENSE PAGE 0x0C. Parameter pointer %d is invalid.\n", int(a.ptr));
                return TLELogRefuse(d, req, a.page);
            }
            TLEBytes body;
            int m = t->ucMediaType;
            if (one_of(m, {2, 7, 15})) {
                // Codes below the pointer are left out: pointer 3 gives 0003h, 0100h and 8000h to
                // 8003h, and pointer 8003h just the last.
                for (uint16_t c : {0, 1, 2, 3, 0x100})
                    if (c >= a.ptr) TLEPutLogParam(body, c, 0, 8);
                for (uint16_t c = 0x8000; c <= 0x8003; ++c)
                    if (c >= a.ptr) TLEPutLogParam(body, c, 0, 4);
            } else if (one_of(m, {4, 5, 6})) {
                for (uint16_t c : {0, 1, 2, 3})
                    if (c >= a.ptr) TLEPutLogParam(body, c, 0x60, 8);
                if (a.ptr <= 0x100) TLEPutLogParam(body, 0x100, 0x60, 2);
                // In units of 4096 bytes: 1073741824 bytes left are 262144. The value is capped at
                // FFFFFFFFh below because the parameter has four bytes.
                uint64_t left = TLESpaceLeftB(t, false) / 4096;
                TLEDebugMsg(__FILE__, __LINE__, "STK 9840 LOGSENSE: Space left %ld x4K", long(left));
                if (a.ptr <= 0x5000)
                    TLEPutLogParam(body, 0x5000, 0x60, 4, std::min<uint64_t>(left, 0xFFFFFFFFu));
            } else {
                return send_page(req, TLELogPage(0x0C, {}));
            }
            return send_page(req, TLELogPage(0x0C, body));
        }
        case 0x2E:
            if (lto) {
                return send_page(req, TLELogPage(0x2E, TLELogTapeAlert(0x60, 1, 0x40)));
            }
            // Page 2Eh passed the filter for every type without lto, so the types that do not list
            // it are refused here.
            if (type != 15) {
                TLEDebugText(__FILE__, __LINE__, "Log Sense 2e page is not supported");
                return TLELogRefuse(d, req, a.page);
            } else {
                TLEBytes body;
                for (uint8_t c : kAlert15) TLEPutLogParam(body, c, 0, 1);
                return send_page(req, TLELogPage(0x2E, body));
            }
        case 0x30:
            if (a.ptr) return TLELogRefuse(d, req, a.page);
            return send_page(req, TLELogVendor30());
        case 0x31: {
            if (a.ptr > 4) return TLELogRefuse(d, req, a.page);
            if (t == nullptr) {
                TLEDebugMsg(__FILE__, __LINE__, "LogSense Page 31h, to Drive %d, No Tape Loaded",
                            int(d->VID));
                return TLELogRefuse(d, req, a.page);
            }
            // The index is the parameter code: 1 is the space left and 3 the capacity, both in
            // MiB, while 2 and 4 report 0. Entry 0 only keeps the index equal to the code.
            uint64_t v[5] = {0, TLESpaceLeftB(t, true) / kMiB, 0, t->ullMaxCapacityB / kMiB, 0};
            TLEBytes body;
            for (int c = std::max<int>(1, a.ptr); c <= 4; ++c) {
                TLEPutLogParam(body, uint16_t(c), 0x40, 4, std::min<uint64_t>(v[c], 0xFFFFFFFFu));
                // The last 8 bytes are the parameter just added, 4 of header and 4 of value. The
                // pointer must be taken anew in each round, since body may move when it grows.
                const uint8_t *q = body.data() + body.size() - 8;
                TLEDebugMsg(__FILE__, __LINE__, "LogSense page31: %x %x %x %x %x %x %x %x \n ", q[0], q[1],
                            q[2], q[3], q[4], q[5], q[6], q[7]);
            }
            return send_page(req, TLELogPage(0x31, body));
        }
        case 0x32:
            if (a.ptr > 9) return TLELogRefuse(d, req, a.page);
            return send_page(req, TLELogPage(0x32, TLELogRatioParams(a.ptr)));
        case 0x3E: {
            if (a.ptr > 5) {
                TLEDebugMsg(__FILE__, __LINE__, "LOGSENSE PAGE 0x3E. Parameter %d is not supported.\n",
                            int(a.ptr));
                return TLELogRefuse(d, req, a.page);
            }
            TLEBytes body;
            for (int c = a.ptr; c <= 5; ++c)
                TLEPutLogParam(body, uint16_t(c), 0x40, 4, c == 0 ? 0x10000 : c == 5 ? 0x25 : 0);
            return send_page(req, TLELogPage(0x3E, body));
        }
        // Not reached while each page the filter admits has a case; a code added to the filter
        // alone is refused here.
        default:
            return TLELogRefuse(d, req, a.page);
    }
}

uint32_t DLogSense(void *drive, PTLE_REQUEST req) {
    return TLELogSense(drv(drive), req, false);
}

TLEBytes TLEDensityDescriptor(uint8_t primary, uint8_t secondary, uint32_t bpmm, uint16_t width,
                              uint16_t tracks, uint32_t capacity_mb, const char *org, const char *name,
                              int blanks) {
    // Bytes 0 and 1 hold 0036h, 54, which is the full 56 bytes less these two. The nine bytes
    // here, then 3 + 2 + 2 + 4 and 8 + 8, bring the length to 36.
    TLEBytes b{0x00, 0x36, 0x00, 0x00, primary, secondary, 0xA0, 0, 0};
    TLEPutBE(b, bpmm, 3);
    TLEPutBE(b, width, 2);
    TLEPutBE(b, tracks, 2);
    TLEPutBE(b, capacity_mb, 4);
    put_zero_padded(b, org, 8);
    put_zero_padded(b, name, 8);
    // Bytes 36 to 55 are left for blanks and then zeros: with 8 blanks, 12 zeros follow. More than
    // 20 blanks would be cut by the resize.
    b.insert(b.end(), size_t(blanks), ' ');
    b.resize(56, 0);
    return b;
}

uint32_t DReportDensitySupport(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    const DensityRow *row = nullptr;
    for (const DensityRow &r : kDensity)
        if (one_of(d->iDriveType, {r.types[0], r.types[1], r.types[2]})) row = &r;
    if (row == nullptr) return unsupported(req, "REPORT DENSITY SUPPORT - Not supported");
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    bool media = req->CDB[1] & 1;
    if (media && t == nullptr) return illegal(req, "ReportDensity with Media Bit, NO TAPE LOADED");
    // With the media bit the loaded tape's capacity replaces the row's figure: 100000000000 bytes
    // are 100000. The clamp stops the 64-bit quotient from losing its high bits.
    uint32_t cap =
        media ? uint32_t(std::min<uint64_t>(t->ullMaxCapacityB / 1000000, 0xFFFFFFFFu)) : row->capacity_mb;
    TLEBytes b = TLEDensityDescriptor(row->primary, row->secondary, row->bpmm, 0x007F, row->tracks, cap,
                                      row->org, row->name, 8);
    return TLESendGood(req, b, "Report Density ");
}

bool IsValidType(uint32_t type) {
    // Accepts 0, 1, 3, 5, 6, 7 and 8. DReserveOutPer tests it whatever the action, so 0 must stay
    // valid for actions that need no type, such as register and release.
    return type <= 8 && type != 2 && type != 4;
}

uint32_t DReserveInPer(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    if (!pr_served(d->iDriveType)) return unsupported(req, "PERS RESERVE IN - Not supported");
    const uint8_t *cdb = req->CDB;
    uint32_t alloc = uint32_t(cdb[7]) << 8 | cdb[8];
    uint32_t sa = cdb[1] & 0x1F;
    TLEDebugMsg(__FILE__, __LINE__,
                "PERS RESERVE IN - supported len=%d, service action=%d, uiServiceAction=%d", int(alloc),
                int(sa), int(sa));
    // An unknown service action is refused whether or not a key is registered.
    if (sa > 1) {
        TLEDebugMsg(__FILE__, __LINE__, "RESERVE_IN: Invalid CDB reques to drive VID=%d", int(d->VID));
        return TLERefuseCDB(req, "!!!! INVALID PERSISTEN IN CDB");
    }
    TLEBytes b(8, 0);
    if (d->bReservedKeyValid) {
        b.clear();
        TLEPutBE(b, d->ulGenerationCount, 4);
        // Service action 0 returns the 8-byte key alone; action 1 adds 5 zeros, the type and 2
        // zeros, so 8 + 5 + 1 + 2 = 16.
        TLEPutBE(b, sa == 0 ? 8 : 16, 4);
        b.insert(b.end(), d->ucReservationKey, d->ucReservationKey + 8);
        if (sa == 1) {
            b.insert(b.end(), 5, 0);
            b.push_back(uint8_t(d->uiReservationType));
            b.insert(b.end(), 2, 0);
        }
    }
    // Cut after the length field was written, so a host with a small allocation still learns the
    // full size.
    if (b.size() > alloc) b.resize(alloc);
    return TLESendGood(req, b, "PERSISTEN IN");
}

// The drive holds one key and one reservation type, with bReservedKeyValid telling whether the key
// counts. A conflict or a refusal returns before anything is changed; the other paths leave the
// switch and share the GOOD answer at the end.
uint32_t DReserveOutPer(void *drive, PTLE_REQUEST req) {
    PVIRTUAL_TAPE_DRIVE d = drv(drive);
    if (!pr_served(d->iDriveType)) return unsupported(req, "PERS RESERVE OUT - Not supported");
    const uint8_t *cdb = req->CDB;
    // The whole byte is taken as the type, scope bits included, so a nonzero scope in its upper
    // half is refused by IsValidType: 13h is 19.
    uint32_t sa = cdb[1] & 0x1F, type = cdb[2];
    uint32_t len = uint32_t(cdb[5]) << 24 | uint32_t(cdb[6]) << 16 | uint32_t(cdb[7]) << 8 | cdb[8];
    int vid = int(d->VID);
    TLEDebugMsg(__FILE__, __LINE__, "PERS RESERVE OUT - DriveVID=%d, KeyValid=%d action=%d, type=%d, len=%d",
                vid, int(d->bReservedKeyValid), int(sa), int(type), int(len));
    BUFF_HANDLE h = TLEBuffHandleOf(req);
    uint8_t *p = nullptr;
    uint32_t have = 0;
    // Both 8-byte keys are expected in the data whatever the action, so fewer than 16 bytes refuse
    // the command.
    bool data = GetData(&h, &p, &have) != 0xFFFFFFFFu && p != nullptr && have >= 16;
    if (!data) TLEDebugText(__FILE__, __LINE__, "TLE_ERROR: PERS RESERVE OUT - Not enough buffers");
    if (!IsValidType(type) || !data) return TLERefuseCDB(req, "!!!! INVALID PERSISTEN RESERVE OUT CDB");
    TLEHexDump("PersistenReserveOutData", p, 16);
    const uint8_t *key = p, *sakey = p + 8;
    bool valid = d->bReservedKeyValid;
    // Without a valid key there is no match, so actions 1 to 4 end in a conflict until a key is
    // registered.
    bool match = valid && memcmp(key, d->ucReservationKey, 8) == 0;
    // Key and valid flag change together in store and remove; the other code here never sets one
    // alone.
    auto store = [&](const uint8_t *k) {
        memcpy(d->ucReservationKey, k, 8);
        d->bReservedKeyValid = 1;
    };
    auto remove = [&] {
        memset(d->ucReservationKey, 0, 8);
        d->bReservedKeyValid = 0;
    };
    switch (sa) {
        case 0:
            if (!valid) {
                // A zero key registers nothing: storing it would make a zero key valid.
                if (!all_zero(sakey)) {
                    store(sakey);
                    ++d->ulGenerationCount;
                    TLEDebugMsg(__FILE__, __LINE__,
                                "TLE_INFO: Drive VID %d: Register New Service Action Successful", vid);
                }
                break;
            }
            if (!match)
                return conflict(req, "TLE_INFO: Register: Reservation Conflict request with drive VID=%d",
                                vid);
            ++d->ulGenerationCount;
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Drive VID %d: Register Service Action", vid);
            if (all_zero(sakey)) {
                remove();
                TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Drive VID %d: Clear Service Action Successful",
                            vid);
            } else {
                store(sakey);
                TLEDebugMsg(__FILE__, __LINE__,
                            "TLE_INFO: Drive VID %d: Replace a new register service key successful", vid);
            }
            break;
        case 1:
            // Reserving and releasing set the type but leave the generation count alone, because
            // no registration changes.
            if (!match) return conflict(req, "TLE_INFO: Drive VID %d: Reservation Service Conflict", vid);
            d->uiReservationType = type;
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Drive VID %d: Reservation Service Successful", vid);
            break;
        case 2:
            if (!match) return conflict(req, "TLE_INFO: Drive VID %d: Release Reservation Conflict.", vid);
            d->uiReservationType = 0;
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Drive VID %d: Reservation released", vid);
            break;
        case 3:
            if (!match) return conflict(req, "TLE_INFO: Drive VID %d: Clear Reservation Conflict", vid);
            d->uiReservationType = 0;
            remove();
            ++d->ulGenerationCount;
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Drive VID %d: Clear Reservation Successful", vid);
            break;
        case 4:
            if (!match) return conflict(req, "TLE_INFO: Drive VID %d: Preempt Reservation Conflict", vid);
            d->uiReservationType = type;
            ++d->ulGenerationCount;
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Drive VID %d: Preempt Reservation Successful", vid);
            break;
        case 5:
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Drive VID %d: Preempt and abort Successful", vid);
            break;
        case 6:
            // This action does not compare the present key, so it stores or removes one even where
            // action 0 would answer conflict.
            if (all_zero(sakey)) {
                if (!valid) break;  // nothing registered, nothing to clear
                remove();
                TLEDebugMsg(__FILE__, __LINE__,
                            "TLE_INFO: Drive VID %d: Clear existing register key Successful", vid);
            } else {
                store(sakey);
                TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Drive VID %d: Register Key Successful", vid);
            }
            // Skipped by the break above when a zero key finds nothing registered, as nothing
            // changed then.
            ++d->ulGenerationCount;
            break;
        default:
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Invalid Service action %d", int(sa));
            TLECompleteCheckCondition(req, 5, 0x24, 0);
            // Must return here: the sense answer has completed the request, and the GOOD answer
            // below would complete it a second time.
            return 0;
    }
    CallZAVivuCallBack(req, 0, 0, 0);
    return 0;
}
