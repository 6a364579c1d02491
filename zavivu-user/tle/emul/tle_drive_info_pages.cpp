// The byte builders and common answers of the drive's information handlers.
#include "tle_drive_info_pages.h"

#include <algorithm>
#include <cstring>

#include "tle_complete.h"
#include "tle_drive_client.h"
#include "tle_log.h"

// Works from the highest byte down, so v=0x1234 with n=3 appends 00 12 34. Bytes of v above the
// n-th are dropped silently, and n must not exceed 8 because the shift would reach the width of v.
void TLEPutBE(TLEBytes &b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}

void TLEPutBytes(TLEBytes &b, std::initializer_list<uint8_t> v) {
    b.insert(b.end(), v.begin(), v.end());
}

// Always appends exactly width characters: longer text is cut, shorter text is padded with blanks,
// and a null s gives only blanks. Text that fills the width needs no terminating zero.
void TLEPutText(TLEBytes &b, const char *s, int width) {
    int i = 0;
    for (; i < width && s && s[i]; ++i) b.push_back(uint8_t(s[i]));
    for (; i < width; ++i) b.push_back(' ');
}

void TLEPutLogParam(TLEBytes &b, uint16_t code, uint8_t ctl, uint8_t len, uint64_t value) {
    TLEPutBE(b, code, 2);
    b.push_back(ctl);
    b.push_back(len);
    TLEPutBE(b, value, len);
}

void TLEPutLogParamFill(TLEBytes &b, uint16_t code, uint8_t ctl, uint8_t len, uint8_t fill) {
    TLEPutBE(b, code, 2);
    b.push_back(ctl);
    b.push_back(len);
    b.insert(b.end(), len, fill);
}

// A negative length takes the size of body. Any other value goes into the header as given, while
// body is still appended whole.
TLEBytes TLELogPage(uint8_t code, const TLEBytes &body, int length) {
    TLEBytes b{code, 0};
    TLEPutBE(b, length < 0 ? body.size() : uint32_t(length), 2);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Completes the request on both paths and returns 0, so a caller returns the result directly and
// must not complete req again.
uint32_t TLESendGood(PTLE_REQUEST req, const TLEBytes &b, const char *dump) {
    BUFF_HANDLE h = TLEBuffHandleOf(req);
    uint32_t n = SendData(&h, b.data(), uint32_t(b.size()));
    // A scatter-gather buffer takes no answer here: saying GOOD would report data never sent.
    if (n == 0xFFFFFFFFu) {
        TLECompleteCheckCondition(req, 5, 0x24, 0);
        return 0;
    }
    if (dump) TLEHexDump(dump, b.data(), int(std::min<size_t>(n, b.size())));
    CallZAVivuCallBack(req, 0, n, 0);
    return 0;
}

uint32_t TLERefuseCDB(PTLE_REQUEST req, const char *title) {
    TLEHexDump(title, req->CDB, int(req->CDBLen));
    TLECompleteCheckCondition(req, 5, 0x24, 0);
    return 0;
}

// False means the request has already been completed with 3/0Ch/00h, so the caller must return
// without touching it again. fmt must hold a single integer conversion, which receives the VID.
bool TLEWaitWrites(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, const char *fmt) {
    if (WaitForOutStandingWriteCmds(d) != 205) return true;
    char line[160];
    snprintf(line, sizeof line, fmt, int(d->VID));
    TLEDebugText(__FILE__, __LINE__, line);
    TLECompleteCheckCondition(req, 3, 0x0C, 0);
    return false;
}

VIRTUAL_TAPE *TLETapeOf(const VIRTUAL_TAPE_DRIVE *d) {
    return d->pVirtualTape;
}

bool TLEVendorIs(const VIRTUAL_TAPE_DRIVE *d, const char *prefix) {
    return strncmp(d->sVendorID, prefix, strlen(prefix)) == 0;
}

bool TLEProductIs(const VIRTUAL_TAPE_DRIVE *d, const char *prefix) {
    return strncmp(d->sProductID, prefix, strlen(prefix)) == 0;
}

bool TLEProductHas(const VIRTUAL_TAPE_DRIVE *d, const char *part) {
    // The extra zero byte terminates a product ID that fills its whole field, which strstr depends
    // on.
    char p[TLE_PRODUCT_LEN + 1] = {};
    memcpy(p, d->sProductID, TLE_PRODUCT_LEN);
    return strstr(p, part) != nullptr;
}

bool TLEIsULTK210(const VIRTUAL_TAPE_DRIVE *d) {
    return TLEVendorIs(d, "HARLAN") && TLEProductIs(d, "ULTK210");
}

TLEModeArgs TLEModeArgsOf(const uint8_t *cdb) {
    TLEModeArgs a{};
    a.ten = cdb[0] == 0x5A;
    a.page = cdb[2] & 0x3F;
    a.dbd = (cdb[1] & 0x08) != 0;
    // The 10-byte form has a two-byte allocation, so 01 00 means 256; the 6-byte form cannot ask
    // for more than 255.
    a.alloc = a.ten ? uint32_t(cdb[7]) << 8 | cdb[8] : cdb[4];
    return a;
}

uint8_t TLEModeDeviceByte(const VIRTUAL_TAPE_DRIVE *d) {
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    // The write-protect bit is also set while the tape is being replicated. With no tape loaded
    // the byte is plain 10h.
    return uint8_t(0x10 | (t && (t->bWriteProtected || t->bReplicationActive) ? 0x80 : 0));
}

uint32_t TLEModeSenseSend(PTLE_REQUEST req, const TLEModeArgs &a, uint8_t medium, uint8_t dsp,
                          uint8_t density, uint32_t block, const TLEBytes &pages, TLEModeLength rule,
                          int mdl) {
    uint32_t hl = a.ten ? 8 : 4, bdl = a.dbd ? 0 : 8;
    uint32_t total = hl + bdl + uint32_t(pages.size());
    // A negative mdl asks for the length to be computed, not counting the length field itself. For
    // the 6-byte form with a block descriptor and 12 bytes of pages, total is 4+8+12=24 and mdl is
    // 23; with kModeLenCut and an allocation of 16 it is 15. An allocation too small to pass the
    // length field gives 0 rather than wrapping.
    if (mdl < 0) {
        uint32_t counted = rule == kModeLenCut ? std::min(total, a.alloc) : total;
        uint32_t after = a.ten ? 2 : 1;
        mdl = counted > after ? int(counted - after) : 0;
    }
    TLEBytes b;
    if (a.ten) {
        TLEPutBE(b, uint32_t(mdl), 2);
        TLEPutBytes(b, {medium, dsp, 0, 0});
        TLEPutBE(b, bdl, 2);
    } else {
        TLEPutBytes(b, {uint8_t(mdl), medium, dsp, uint8_t(bdl)});
    }
    if (bdl) {
        TLEPutBytes(b, {density, 0, 0, 0, 0});
        TLEPutBE(b, block, 3);
    }
    b.insert(b.end(), pages.begin(), pages.end());
    // The cut comes last, so the header and block descriptor keep the lengths worked out above
    // even when the host receives only part of them.
    if (b.size() > a.alloc) b.resize(a.alloc);
    return TLESendGood(req, b, "MODE SENSE DATA: ");
}

TLELogArgs TLELogArgsOf(const uint8_t *cdb) {
    TLELogArgs a{};
    a.page = cdb[2] & 0x3F;
    a.ptr = uint16_t(cdb[5] << 8 | cdb[6]);
    a.alloc = uint32_t(cdb[7]) << 8 | cdb[8];
    a.sp_ppc = (cdb[1] & 0x03) != 0;
    return a;
}

uint32_t TLELogRefuse(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, uint8_t page) {
    TLEDebugMsg(__FILE__, __LINE__, "Log Sense: Invalid Page Code %xh, Drive %d", unsigned(page),
                int(d->VID));
    return TLERefuseCDB(req, "!!!! INVALID LOG SENSE CDB");
}

TLEBytes TLEStdInquiry(const VIRTUAL_TAPE_DRIVE *d) {
    // The fifth byte, 33h, is the additional length: 51 bytes follow it, which matches the resize
    // to 56 below. Changing one means changing the other.
    TLEBytes b{0x01, 0x80, 0x03, 0x12, 0x33, 0x00, 0x00, 0x38};
    TLEPutText(b, d->sVendorID, 8);
    TLEPutText(b, d->sProductID, 16);
    TLEPutText(b, d->sProductRevision, 8);
    b.resize(56, 0);
    return b;
}

TLEBytes TLEVpdSerial(const VIRTUAL_TAPE_DRIVE *d, int chars) {
    TLEBytes b{0x01, 0x80, 0x00, uint8_t(chars)};
    TLEPutText(b, d->sSerialNumber, chars);
    return b;
}

TLEBytes TLEVendorDescriptor(const VIRTUAL_TAPE_DRIVE *d, const TLEBytes &serial, int blanks) {
    // 24 is the vendor and product text, 8+16. The length is a single byte, so serial and blanks
    // together must stay within 231.
    TLEBytes b{0x02, 0x01, 0x00, uint8_t(24 + serial.size() + size_t(blanks))};
    TLEPutText(b, d->sVendorID, 8);
    TLEPutText(b, d->sProductID, 16);
    b.insert(b.end(), serial.begin(), serial.end());
    b.insert(b.end(), size_t(blanks), ' ');
    return b;
}

TLEBytes TLELogPacketPage(uint16_t ptr) {
    TLEBytes body;
    TLEPutBE(body, ptr, 2);
    TLEPutBytes(body, {0x60, 6, 'P', 'A', 'C', 'K', 'E', 'T'});
    return TLELogPage(0x07, body);
}

// Parameters below ptr are skipped, but 8000h is added whatever ptr is, unless ff6 is set. With
// ptr=5 and ff6 false the body holds codes 5, 6 and 8000h: 12+8+8=28 bytes.
TLEBytes TLELogErrorCounters(uint16_t ptr, bool ff6) {
    TLEBytes body;
    for (uint16_t c = 0; c <= 6; ++c)
        if (c >= ptr) TLEPutLogParamFill(body, c, 0x60, c == 5 ? 8 : 4, ff6 ? 0xFF : 0);
    if (!ff6) TLEPutLogParam(body, 0x8000, 0x60, 4);
    return body;
}

// Codes 0 and 1 carry a two-byte 100, the others a four-byte zero. A ptr above 9 gives an empty
// body.
TLEBytes TLELogRatioParams(uint16_t ptr) {
    TLEBytes body;
    for (uint16_t c = ptr; c <= 9; ++c) TLEPutLogParam(body, c, 0x60, c < 2 ? 2 : 4, c < 2 ? 0x64 : 0);
    return body;
}

TLEBytes TLELogTapeAlert(uint8_t ctl, int first, int last) {
    TLEBytes body;
    for (int c = first; c <= last; ++c) TLEPutLogParam(body, uint16_t(c), ctl, 1);
    return body;
}

TLEBytes TLELogVendor30() {
    static const uint8_t kLens[] = {4, 8, 4, 2, 2, 2, 8, 4, 2, 2, 2};
    TLEBytes body;
    for (int i = 0; i < 11; ++i) TLEPutLogParam(body, uint16_t(i + 1), 0xC0, kLens[i]);
    return TLELogPage(0x30, body);
}

// Returns false and leaves b untouched when the drive has no WWNN. The name is copied in memory
// order, not through TLEPutBE, so the stored byte order is what the host sees.
bool TLEPutNAADescriptor(TLEBytes &b, const VIRTUAL_TAPE_DRIVE *d, uint8_t byte1) {
    if (d->uiWWNN == 0) return false;
    TLEPutBytes(b, {0x01, byte1, 0x00, 0x08});
    const uint8_t *w = reinterpret_cast<const uint8_t *>(&d->uiWWNN);
    b.insert(b.end(), w, w + sizeof d->uiWWNN);
    return true;
}

// Call this once the page is complete, since it counts what b holds at that moment. b must already
// have its 4-byte header; a 300-byte page gets 296, stored as 01 28.
void TLESetVpdLength(TLEBytes &b) {
    uint32_t n = b.size() > 4 ? uint32_t(b.size() - 4) : 0;
    b[2] = uint8_t(n >> 8);
    b[3] = uint8_t(n);
}

uint32_t TLERemaining4K(const VIRTUAL_TAPE_DRIVE *d) {
    const VIRTUAL_TAPE *t = TLETapeOf(d);
    if (t == nullptr || t->ullEndOfData == 0) return 0;
    uint64_t v;
    if (d->ullTapeHeadLoc == 0) {
        uint64_t hdr = uint64_t(t->ulTapeHdrSize512B) * 512;
        v = t->ullMaxCapacityB > hdr ? t->ullMaxCapacityB - hdr : 0;
    } else {
        // Away from the start of the tape, space is counted up to 16 MB beyond early warning. With
        // early warning at 100 MB and data ending at 40 MB, 76 MB remain, returned as 19456 blocks
        // of 4096 bytes.
        uint64_t end = t->ullEarlyWarningLocB + 16 * 1048576ull;
        v = end > t->ullEndOfData ? end - t->ullEndOfData : 0;
    }
    return uint32_t(std::min<uint64_t>(v / 4096, 0xFFFFFFFFu));
}

// at_ew only matters when the data ends exactly at early warning: true still reports the capacity
// left, false reports 2 MB. Beyond that point the answer shrinks from 2 MB to 0, so 1.5 MB past
// leaves 0.5 MB. t must not be null.
uint64_t TLESpaceLeftB(const VIRTUAL_TAPE *t, bool at_ew) {
    bool before =
        at_ew ? t->ullEndOfData <= t->ullEarlyWarningLocB : t->ullEndOfData < t->ullEarlyWarningLocB;
    if (before) return t->ullMaxCapacityB > t->ullEndOfData ? t->ullMaxCapacityB - t->ullEndOfData : 0;
    uint64_t past = t->ullEndOfData - t->ullEarlyWarningLocB;
    return past < 2 * 1048576ull ? 2 * 1048576ull - past : 0;
}
