// The SCSI primitives of the physical-device layer: one command each on a physical library or drive.
#include <cstdio>
#include <cstring>
#include <new>

#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_pass.h"
#include "tle_phys_scsi.h"
#include "tle_phys_sense.h"
#include "vdev_teardown.h"

namespace {

// Sense bytes of fixed format.
constexpr int kRespByte = 0, kKeyByte = 2, kInfoByte = 3, kAscByte = 12, kAscqByte = 13;
// The ILI bit shares byte 2 with the sense key, which is why key_of masks with 0x0F. Response code
// 0x71 marks a deferred error, one that belongs to an earlier command.
constexpr uint8_t kIliBit = 0x20, kDeferredResp = 0x71;
// Sense keys and codes the rules name.
constexpr uint32_t kKeyNoSense = 0, kKeyRecovered = 1, kKeyUnitAttention = 6, kKeyBlankCheck = 8;
// These codes are in the form ascq_of builds, ASC in the high byte: ASC 28h with ASCQ 00h is
// 0x2800.
constexpr uint32_t kEarlyWarning = 0x0002, kFileMark = 0x0001, kEndOfData = 0x0005, kMediumChanged = 0x2800,
                   kInitRequired = 0x0402, kNeedsCleaning = 0x0017, kDeferred8383 = 0x8383;
// Counts every send, the first included, so an unload is repeated at most five times.
constexpr int kUnloadAttempts = 6;

// Operation codes.
enum : uint8_t {
    kTestUnitReady = 0x00, kRewind = 0x01, kInitElementStatus = 0x07, kRead6 = 0x08, kWrite6 = 0x0A,
    kWriteFilemarks = 0x10, kSpace = 0x11, kInquiry = 0x12, kModeSelect6 = 0x15, kModeSense6 = 0x1A,
    kLoadUnload = 0x1B, kPreventAllow = 0x1E, kLocate10 = 0x2B, kReadElementStatus = 0xB8,
};

uint32_t key_of(const uint8_t *s) { return s[kKeyByte] & 0x0F; }
uint32_t ascq_of(const uint8_t *s) { return uint32_t(s[kAscByte]) << 8 | s[kAscqByte]; }
// A command can fail with ASC and ASCQ both zero; returning that 0 would read as success, so
// TLE_PHYS_NO_ASCQ takes its place.
uint32_t ascq_or_none(const uint8_t *s) { return ascq_of(s) ? ascq_of(s) : TLE_PHYS_NO_ASCQ; }
// The four bytes are big-endian and the result is signed, because a block longer than asked for
// gives a negative residue: FF FF FE 00 is -512.
int32_t info_of(const uint8_t *s) {
    return int32_t(uint32_t(s[kInfoByte]) << 24 | uint32_t(s[kInfoByte + 1]) << 16 | uint32_t(s[kInfoByte + 2]) << 8 |
                   s[kInfoByte + 3]);
}
// Stores the low 24 bits, high byte first; the top byte is dropped without a check. A count of -1
// becomes FF FF FF, its 24-bit two's complement.
void put24(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 16);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v);
}

// One command: its block, data and where its sense goes.
struct Cmd {
    uint8_t cdb[12] = {};
    uint32_t cdblen = 6;
    void *data = nullptr;
    uint32_t len = 0;
    bool datain = false;  // handed on as the request's isDataOut
    // Borrowed, not owned: for a drive or library it is the record's SenseInfo, so callers can
    // still read the sense after the primitive returns, until the next command on that device.
    uint8_t *sense;
    uint32_t VID;
    int hAttach;
    // The device constructors read through the pointer at once, so each primitive has to test for
    // null before it builds a Cmd.
    explicit Cmd(_DCB *d) : sense(d->SenseInfo), VID(d->VID), hAttach(d->hAttach) {}
    explicit Cmd(_LCB *l) : sense(l->SenseInfo), VID(l->VID), hAttach(l->hAttach) {}
    // For a command without a device record; the caller's sense buffer must hold
    // TLE_PHYS_SENSE_LEN bytes.
    Cmd(int h, uint32_t vid, uint8_t *s) : sense(s), VID(vid), hAttach(h) {}

    // Fills r with pointers into this object, so the Cmd must outlive the request. P_ReadData and
    // P_WriteData call it directly because they add key fields that send() does not set.
    void request(TLE_REQUEST &r) {
        r.VID = VID;
        r.CDB = cdb;
        r.CDBLen = cdblen;
        r.DataPtr = data;
        r.uiDataLen = data ? len : 0;
        r.isDataOut = datain ? 1 : 0;
        // Cleared before every command, so a failure that brings no sense cannot be judged by the
        // codes of an earlier one.
        memset(sense, 0, TLE_PHYS_SENSE_LEN);
        r.pSenseData = sense;
        r.uiSenseDataLen = TLE_PHYS_SENSE_LEN;
    }
    // Pass the library as lock to have its command lock held for the command; o, if given,
    // receives the bytes moved even when the command fails.
    uint32_t send(_LCB *lock = nullptr, TlePassOutcome *o = nullptr) {
        TLE_REQUEST r{};
        request(r);
        return tle_phys_pass("P_SCSIPassthrough", hAttach, &r, lock, TlePassForm::Plain, nullptr, o);
    }
};

// The sense text of a failure and its trace under the command's name.
void trace_failure(const char *name, uint32_t st, const uint8_t *s, char (&text)[TLE_SENSE_TEXT_LEN]) {
    GetASCASCQText(key_of(s), ascq_of(s), text, sizeof text);
    TLEDebugMsg(__FILE__, __LINE__, "%s failed %d: %s", name, int(st), text);
    TLEHexDump(name, s, TLE_PHYS_SENSE_LEN);
}

// The usual failure: its event and ASC/ASCQ or 0xCECD.
uint32_t failed(const char *name, uint32_t st, const Cmd &c, int event, const char *etext) {
    char text[TLE_SENSE_TEXT_LEN];
    trace_failure(name, st, c.sense, text);
    // Event 0 silences only the operator's event; the trace is still written and the code still
    // returned.
    if (event) Log('E', event, etext, "$%d$%s", int(c.VID), text);
    return ascq_or_none(c.sense);
}

// A 6-byte command's length byte: longer buffers are only used up to 255 bytes.
uint32_t six_byte_len(uint32_t n) { return n > 0xFF ? 0xFF : n; }

// Tape drives report the approaching end of the medium this way. The write calls then skip their
// event but still return 0x0002, so callers can stop in time.
bool early_warning(const uint8_t *s) { return key_of(s) == kKeyNoSense && ascq_of(s) == kEarlyWarning; }

uint32_t write_fm(_DCB *hDrive, bool immediate, const char *etext) {
    if (!hDrive) return TLE_PHYS_BAD_ARG;
    Cmd c(hDrive);
    c.cdb[0] = kWriteFilemarks;
    // With the immediate bit set, the drive may answer before the filemark is on the tape, so a 0
    // then does not prove it was written.
    c.cdb[1] = immediate ? 1 : 0;
    c.cdb[4] = 1;
    uint32_t st = c.send();
    if (st == 0) return 0;
    return failed("WRITE FILEMARKS", st, c, early_warning(c.sense) ? 0 : 40047, etext);
}

// Negative counts space backwards. Only the low 24 bits are sent, so the usable range is -8388608
// to 8388607.
uint32_t space(_DCB *hDrive, bool filemarks, int32_t count) {
    if (!hDrive) return TLE_PHYS_BAD_ARG;
    Cmd c(hDrive);
    c.cdb[0] = kSpace;
    c.cdb[1] = filemarks ? 1 : 0;
    put24(c.cdb + 2, uint32_t(count));
    uint32_t st = c.send();
    if (st == 0) return 0;
    // Running into the end of the recorded data counts as success, so a 0 does not prove that the
    // full count was spaced.
    if (key_of(c.sense) == kKeyBlankCheck && ascq_of(c.sense) == kEndOfData) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: End of Data");
        return 0;
    }
    // A filemark met while spacing over blocks is an expected stop: no event, and the raw
    // pass-through status instead of the ASC/ASCQ. The sense stays in the drive record for the
    // caller to tell it apart.
    if (!filemarks && key_of(c.sense) == kKeyNoSense && ascq_of(c.sense) == kFileMark) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: INCEXP: File Mark Detect");
        return st;
    }
    return failed("SPACE", st, c, 40120, "Phys Space failed");
}

// The inquiry fields have a fixed width and may lack a terminator, so the comparison never runs
// past n bytes.
bool begins(const char *field, size_t n, const char *prefix) { return strncmp(field, prefix, strnlen(prefix, n)) == 0; }

// Builds the command from the library's vendor and product strings, because models differ in
// whether volume tags and device identifiers can be asked for. On failure it returns the ASC/ASCQ
// or TLE_PHYS_NO_ASCQ.
uint32_t read_element_status(_LCB *hLib, uint8_t type, uint16_t first, uint16_t count, void *buf, uint32_t len,
                             bool dvcid_allowed, uint32_t *got) {
    if (got) *got = 0;
    if (!hLib || (len && !buf)) return TLE_PHYS_BAD_ARG;
    // It also overwrites the library's SenseInfo, so any earlier sense must be read before this
    // call.
    P_LibTestUnitReady(hLib);  // takes a pending attention; its answer does not matter
    const size_t vn = sizeof hLib->sVendorID, pn = sizeof hLib->sProductID;
    const bool harlan = begins(hLib->sVendorID, vn, "HARLAN");
    bool voltag = !(harlan && begins(hLib->sProductID, pn, "0K310"));
    bool dvcid = false;
    if (begins(hLib->sVendorID, vn, "ADIC")) dvcid = true;
    if (harlan && type == TLE_ELE_DRIVE) {
        dvcid = true;
        voltag = false;
    }
    if (begins(hLib->sVendorID, vn, "SPECTRA") && type == TLE_ELE_DRIVE) dvcid = true;
    // Comes after the vendor rules so that it overrides them all; the volume tag choice stays as
    // they made it.
    if (!dvcid_allowed) dvcid = false;
    constexpr uint8_t kVolTag = 0x10;
    Cmd c(hLib);
    c.cdblen = 12;
    c.cdb[0] = kReadElementStatus;
    // The element type sits in the low four bits and the volume tag request in bit 4 of the same
    // byte.
    c.cdb[1] = uint8_t(type | (voltag ? kVolTag : 0));
    c.cdb[2] = uint8_t(first >> 8);
    c.cdb[3] = uint8_t(first);
    c.cdb[4] = uint8_t(count >> 8);
    c.cdb[5] = uint8_t(count);
    c.cdb[6] = dvcid ? 1 : 0;
    put24(c.cdb + 7, len);
    c.data = buf;
    c.len = len;
    c.datain = true;
    TlePassOutcome o;
    uint32_t st = c.send(hLib, &o);
    // Set after a failure as well, and capped at the buffer's length, so a caller can use it as a
    // bound on buf.
    if (got) *got = o.actual < len ? o.actual : len;
    if (st == 0) return 0;
    uint32_t rc = failed("READ ELEMENT STATUS", st, c, 40039, "Phys ReadEle failed");
    // The management notice goes out only when the library gave a real code, and not for the
    // variant without identifiers, whose failures end with the event alone.
    if (dvcid_allowed && rc != TLE_PHYS_NO_ASCQ) SendTapeLibraryFailureUpCall("READ ELEMENT STATUS", hLib);
    return rc;
}

}  // namespace

// Logs no event, since pollers such as P_LoadTape expect it to fail for a while. Returns the
// ASC/ASCQ if there is one, else the pass-through status; the sense key must be read from
// SenseInfo.
uint32_t P_TestUnitReady(_DCB *hDrive) {
    if (hDrive == nullptr) return TLE_PHYS_BAD_ARG;
    Cmd c(hDrive);
    c.cdb[0] = kTestUnitReady;
    uint32_t st = c.send();
    if (st == 0) return 0;
    TLEDebugMsg(__FILE__, __LINE__, "Test Unit failed %d", int(st));
    TLEHexDump("TUR", c.sense, TLE_PHYS_SENSE_LEN);
    return ascq_of(c.sense) ? ascq_of(c.sense) : st;
}

uint32_t P_LibTestUnitReady(_LCB *hLib) {
    if (hLib == nullptr) return TLE_PHYS_BAD_ARG;
    Cmd c(hLib);
    c.cdb[0] = kTestUnitReady;
    uint32_t st = c.send();
    if (st == 0) return 0;
    TLEDebugMsg(__FILE__, __LINE__, "Lib Test Unit failed %d", int(st));
    TLEHexDump("LIB TUR", c.sense, TLE_PHYS_SENSE_LEN);
    return ascq_of(c.sense) ? ascq_of(c.sense) : st;
}

uint32_t P_RewindTape(_DCB *hDrive) {
    if (!hDrive) return TLE_PHYS_BAD_ARG;
    Cmd c(hDrive);
    c.cdb[0] = kRewind;
    uint32_t st = c.send();
    return st == 0 ? 0 : failed("REWIND", st, c, 40050, "Phys Rewind failed");
}

uint32_t P_InitEleStatus(_LCB *hLib) {
    if (!hLib) return TLE_PHYS_BAD_ARG;
    Cmd c(hLib);
    c.cdb[0] = kInitElementStatus;
    uint32_t st = c.send(hLib);
    if (st == 0) return 0;
    // Called for its trace and event only; the caller gets the raw status, not the ASC/ASCQ that
    // failed() returns.
    failed("INIT ELEMENT STATUS", st, c, 40086, "Physical init element status failed!");
    return st;
}

// Reads n blocks of uiBlockSize bytes, or one block of up to n bytes when uiBlockSize is 1. A
// non-zero answer can still come with data: *puiBlocksRead tells how much was kept, in blocks or,
// for a variable read, in bytes.
uint32_t P_ReadData(_DCB *hDrive, void *pBufParam, void *Buff, uint32_t n, uint32_t uiBlockSize,
                    uint32_t *puiBlocksRead, const uint8_t *ucKeyBuf, uint32_t ucBufLen, uint32_t *pCompParams) {
    if (!hDrive || !puiBlocksRead) return TLE_PHYS_BAD_ARG;
    *puiBlocksRead = 0;
    constexpr uint32_t kVariable = 1;
    Cmd c(hDrive);
    c.cdb[0] = kRead6;
    // The fixed bit makes the drive take n as a number of blocks: 64 blocks of 65536 bytes ask for
    // 4194304. Without it n is a byte count, and the size of 1 keeps the product below equal to n.
    c.cdb[1] = uiBlockSize == kVariable ? 0 : 1;
    put24(c.cdb + 2, n);
    TLE_REQUEST r{};
    c.data = Buff;
    c.len = uint32_t(uint64_t(n) * uiBlockSize);
    c.datain = true;
    c.request(r);
    // Copies the full size of the request's key field whatever ucBufLen says, so the caller's key
    // buffer must be at least that long.
    if (ucKeyBuf) memcpy(r.ucKeyBuf, ucKeyBuf, sizeof r.ucKeyBuf);
    r.ucBufLen = ucKeyBuf ? ucBufLen : 0;
    if (pCompParams) {
        *pCompParams = n;
        r.param = pCompParams;
    }
    TlePassOutcome o;
    uint32_t st = tle_phys_pass("P_KERN_SCSIPassthrough", hDrive->hAttach, &r, nullptr, TlePassForm::Kernel,
                                pBufParam, &o);
    if (st == 0) {
        *puiBlocksRead = n;
        return 0;
    }
    // Without sense there is no residue to work from, so the status is returned and the count
    // stays 0.
    if (o.sense_len == 0) return st;
    const uint8_t *s = c.sense;
    int64_t residue = info_of(s);
    // The residue is what was not read: 10 blocks asked for and a residue of 3 leave 7. A residue
    // larger than n gives 0 instead of wrapping round.
    int64_t left = int64_t(n) - (residue < 0 ? -residue : residue);
    uint32_t blocks = left < 0 ? 0 : uint32_t(left);
    uint32_t rc;
    // An additional code outranks the length bit, so a read stopped by a filemark returns 0x0001
    // together with the count of blocks before it.
    if (ascq_of(s)) rc = ascq_of(s);
    else if (s[kKeyByte] & kIliBit) rc = TLE_PHYS_READ_SHORT;
    else if (key_of(s) == kKeyNoSense) rc = 0;
    else {
        // A medium or hardware error without an additional code is no short read: nothing is kept.
        char text[TLE_SENSE_TEXT_LEN];
        trace_failure("READ", st, s, text);
        return TLE_PHYS_NO_ASCQ;
    }
    // Must come last: a negative residue means a block longer than asked for, and that replaces
    // whichever code was chosen above.
    if (residue < 0) rc = TLE_PHYS_READ_LONG;
    *puiBlocksRead = blocks;
    if (rc) {
        char text[TLE_SENSE_TEXT_LEN];
        trace_failure("READ", st, s, text);
    }
    return rc;
}

uint32_t P_WriteData(_DCB *hDrive, uint32_t uiUseSG, void *Buff, uint32_t n, uint32_t uiBlockSize,
                     const uint8_t *ucKeyBuf, uint32_t ucBufLen) {
    if (!hDrive) return TLE_PHYS_BAD_ARG;
    Cmd c(hDrive);
    c.cdb[0] = kWrite6;
    // Here n of 0 selects variable mode, one block of uiBlockSize bytes, whereas P_ReadData
    // selects it by a block size of 1. With n set, n blocks of uiBlockSize bytes are written.
    c.cdb[1] = n ? 1 : 0;
    put24(c.cdb + 2, n ? n : uiBlockSize);
    c.data = Buff;
    c.len = n ? uint32_t(uint64_t(n) * uiBlockSize) : uiBlockSize;
    TLE_REQUEST r{};
    c.request(r);
    r.uiUseSG = uiUseSG;
    if (ucKeyBuf) memcpy(r.ucKeyBuf, ucKeyBuf, sizeof r.ucKeyBuf);
    r.ucBufLen = ucKeyBuf ? ucBufLen : 0;
    uint32_t st = tle_phys_pass("P_KERN_SCSIPassthrough", hDrive->hAttach, &r, nullptr, TlePassForm::Kernel,
                                nullptr, nullptr);
    if (st == 0) return 0;
    return failed("WRITE", st, c, early_warning(c.sense) ? 0 : 40046, "Phys write failed");
}

uint32_t P_WriteFM(_DCB *hDrive) { return write_fm(hDrive, false, "Phys write FM failed"); }
uint32_t P_AsyncWriteFM(_DCB *hDrive) { return write_fm(hDrive, true, "Phys async write FM failed"); }
uint32_t P_SpaceFileMark(_DCB *hDrive, int32_t iCount) { return space(hDrive, true, iCount); }
uint32_t P_SpaceBlock(_DCB *hDrive, int32_t iCount) { return space(hDrive, false, iCount); }

// Steps back one block. Unlike P_SpaceBlock with -1, it makes no exception for filemarks or the
// end of data: every failure logs an event and returns the raw status.
uint32_t P_SCSIReverseBlock(_DCB *hDrive) {
    if (!hDrive) return TLE_PHYS_BAD_ARG;
    Cmd c(hDrive);
    c.cdb[0] = kSpace;
    put24(c.cdb + 2, 0xFFFFFF);
    uint32_t st = c.send();
    if (st == 0) return 0;
    failed("SPACE REVERSE", st, c, 40085, "Physical reverse block failed!");
    return st;
}

// Needs no device record, so it also works before one exists. The sense lives in a local buffer
// and is gone on return; only the answer and the event keep its code.
uint32_t P_Inquiry(int hAttach, uint32_t VID, uint8_t ucPage, void *Buff, uint32_t uiLen, uint32_t *puiGot) {
    if (puiGot) *puiGot = 0;
    if (!Buff) return TLE_PHYS_BAD_ARG;
    uint8_t sense[TLE_PHYS_SENSE_LEN];
    Cmd c(hAttach, VID, sense);
    c.cdb[0] = kInquiry;
    // Any page but the standard one needs the vital product data bit in byte 1, or the drive would
    // not accept a page code.
    if (ucPage != TLE_INQ_STANDARD) {
        c.cdb[1] = 1;
        c.cdb[2] = ucPage;
    }
    c.len = six_byte_len(uiLen);
    c.cdb[4] = uint8_t(c.len);
    c.data = Buff;
    c.datain = true;
    TlePassOutcome o;
    uint32_t st = c.send(nullptr, &o);
    if (puiGot) *puiGot = o.actual < c.len ? o.actual : c.len;
    return st == 0 ? 0 : failed("INQUIRY", st, c, 40051, "Phys Inquiry failed");
}

// At most 255 bytes of Buff are sent. With bLog 0 a failure is traced and returned but raises no
// event.
uint32_t P_ModeSelect(_DCB *hDrive, void *Buff, uint32_t uiLen, int bLog) {
    if (!hDrive || !Buff) return TLE_PHYS_BAD_ARG;
    Cmd c(hDrive);
    c.cdb[0] = kModeSelect6;
    c.cdb[1] = 0x10;  // page format
    c.len = six_byte_len(uiLen);
    c.cdb[4] = uint8_t(c.len);
    c.data = Buff;
    uint32_t st = c.send();
    return st == 0 ? 0 : failed("MODE SELECT", st, c, bLog ? 40049 : 0, "Phys Modeselect failed");
}

// Byte 1 stays 0, so the block descriptor comes back between header and page; P_GetBlockSize and
// P_SetBlockSize depend on those offsets.
uint32_t P_ModeSense(_DCB *hDrive, uint8_t ucPage, void *Buff, uint32_t uiLen, int bLog) {
    if (!hDrive || !Buff) return TLE_PHYS_BAD_ARG;
    Cmd c(hDrive);
    c.cdb[0] = kModeSense6;
    c.cdb[2] = ucPage;
    c.len = six_byte_len(uiLen);
    c.cdb[4] = uint8_t(c.len);
    c.data = Buff;
    c.datain = true;
    uint32_t st = c.send();
    if (st == 0) return 0;
    char text[TLE_SENSE_TEXT_LEN];
    trace_failure("MODE SENSE", st, c.sense, text);
    // Logged here and not through failed(), because this event also carries the page number.
    if (bLog) Log('E', 40048, "Phys Modesense failed", "$%d$%d$%s", int(hDrive->VID), int(ucPage), text);
    return ascq_or_none(c.sense);
}

uint32_t P_LibModeSense(_LCB *hLib, uint8_t ucPage, void *Buff, uint32_t uiLen, uint32_t *puiGot) {
    if (puiGot) *puiGot = 0;
    if (!hLib || !Buff) return TLE_PHYS_BAD_ARG;
    Cmd c(hLib);
    c.cdb[0] = kModeSense6;
    c.cdb[1] = 0x08;  // no block descriptors
    c.cdb[2] = ucPage;
    c.len = six_byte_len(uiLen);
    c.cdb[4] = uint8_t(c.len);
    c.data = Buff;
    c.datain = true;
    TlePassOutcome o;
    uint32_t st = c.send(hLib, &o);
    if (puiGot) *puiGot = o.actual < c.len ? o.actual : c.len;
    if (st == 0) return 0;
    char text[TLE_SENSE_TEXT_LEN];
    trace_failure("LIB MODE SENSE", st, c.sense, text);
    Log('E', 40048, "Phys Modesense failed", "$%d$%d$%s", int(hLib->VID), int(ucPage), text);
    return ascq_or_none(c.sense);
}

uint32_t P_SCSILoad(_DCB *hDrive) {
    if (hDrive == nullptr) return TLE_PHYS_BAD_ARG;
    Cmd c(hDrive);
    c.cdb[0] = kLoadUnload;
    c.cdb[4] = 1;
    uint32_t st = c.send();
    const uint8_t *s = c.sense;
    // A unit attention for a changed medium is normal after a load, so it raises no event, yet its
    // non-zero status is still returned.
    if (st == 0 || (key_of(s) == kKeyUnitAttention && ascq_of(s) == kMediumChanged)) return st;
    TLEDebugMsg(__FILE__, __LINE__, "SCSI Load failed %d", int(st));
    char text[16];
    snprintf(text, sizeof text, "%02Xh/%02Xh", unsigned(s[kAscByte]), unsigned(s[kAscqByte]));
    Log('E', 40018, "Physical load tape failed!", "$%d$%s", int(hDrive->VID), text);
    TLEHexDump("LOAD", s, TLE_PHYS_SENSE_LEN);
    return st;
}

// Some failures count as done, one is retried at once without a wait, and the rest end the loop
// with the raw status.
uint32_t P_SCSIUnload(_DCB *hDrive) {
    if (hDrive == nullptr) return TLE_PHYS_BAD_ARG;
    uint32_t st = 0;
    for (int attempt = 0; attempt < kUnloadAttempts; ++attempt) {
        Cmd c(hDrive);
        c.cdb[0] = kLoadUnload;
        st = c.send();
        if (st == 0) return 0;
        const uint8_t *s = c.sense;
        // These two conditions concern the state of the drive and not the unload, so the caller
        // may go on and move the cartridge.
        if (ascq_of(s) == kInitRequired) {
            TLEDebugMsg(__FILE__, __LINE__, "UNLOAD: Init reqrd. Ignoring...");
            return 0;
        }
        if (ascq_of(s) == kNeedsCleaning) {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Drive needs cleaning");
            return 0;
        }
        // The mask drops the valid bit, so both 0x71 and 0xF1 match. All three conditions must
        // hold before the command is repeated.
        bool deferred = key_of(s) == kKeyRecovered && (s[kRespByte] & 0x7F) == kDeferredResp &&
                        ascq_of(s) == kDeferred8383;
        // On the sixth attempt the same condition falls through and is treated as a failure.
        if (deferred && attempt + 1 < kUnloadAttempts) continue;
        char text[TLE_SENSE_TEXT_LEN];
        trace_failure("UNLOAD", st, s, text);
        // The event needs a library that is not set to ignore errors; a drive without a library
        // gets only the trace.
        if (hDrive->hLib && !hDrive->hLib->bIgnoreError)
            Log('E', 40044, "Unload failed", "$%d$%s", int(hDrive->VID), text);
        return st;
    }
    return st;
}

uint32_t P_AllowMediumRemoval(_DCB *hDrive) {
    if (!hDrive) return TLE_PHYS_BAD_ARG;
    Cmd c(hDrive);
    c.cdb[0] = kPreventAllow;
    // Byte 4 is left 0, which is the allow form of the command.
    uint32_t st = c.send();
    return st == 0 ? 0 : failed("ALLOW MEDIUM REMOVAL", st, c, 40123, "Phys allow medium removal failed");
}

// The block address goes big-endian into bytes 3 to 6. A failure is traced without an event and
// returned as the raw status.
uint32_t P_Locate(_DCB *hDrive, uint32_t uiBlockAddr) {
    if (!hDrive) return TLE_PHYS_BAD_ARG;
    Cmd c(hDrive);
    c.cdblen = 12;
    c.cdb[0] = kLocate10;
    c.cdb[3] = uint8_t(uiBlockAddr >> 24);
    c.cdb[4] = uint8_t(uiBlockAddr >> 16);
    c.cdb[5] = uint8_t(uiBlockAddr >> 8);
    c.cdb[6] = uint8_t(uiBlockAddr);
    uint32_t st = c.send();
    if (st != 0) {
        char text[TLE_SENSE_TEXT_LEN];
        trace_failure("LOCATE", st, c.sense, text);
    }
    return st;
}

uint32_t P_ReadEleStatus(_LCB *hLib, uint8_t ucEleType, uint16_t usFirst, uint16_t usCount, void *Buff,
                         uint32_t uiLen, uint32_t *puiGot) {
    return read_element_status(hLib, ucEleType, usFirst, usCount, Buff, uiLen, true, puiGot);
}

uint32_t P_ReadEleStatusWithoutDVCID(_LCB *hLib, uint8_t ucEleType, uint16_t usFirst, uint16_t usCount,
                                     void *Buff, uint32_t uiLen, uint32_t *puiGot) {
    return read_element_status(hLib, ucEleType, usFirst, usCount, Buff, uiLen, false, puiGot);
}

namespace {
// A 4-byte header and an 8-byte descriptor; a mode page therefore starts at byte 12.
constexpr uint32_t kModeList = 12;       // header and block descriptor
constexpr uint32_t kCompressionReply = 24;
constexpr uint8_t kPageBlock = 0x00, kPageCompression = 0x0F, kPageConfig = 0x10;
constexpr uint8_t kBufferedMode = 0x10;
// The block length is bytes 5 to 7 of the descriptor, which begins at 4, hence 9. The other two
// are bytes 2 and 10 of their pages, hence 14 and 22.
constexpr int kBlockLenByte = 9, kDceByte = 14, kConfigCompByte = 22;
}  // namespace

// A size of 0 is the drive's way of saying variable blocks. Bytes 01 00 00 give 65536. On failure
// the output is left as it was.
uint32_t P_GetBlockSize(_DCB *hDrive, uint32_t *puiBlockSize) {
    if (!hDrive || !puiBlockSize) return TLE_PHYS_BAD_ARG;
    uint8_t b[kModeList] = {};
    if (uint32_t st = P_ModeSense(hDrive, kPageBlock, b, sizeof b, 1)) return st;
    *puiBlockSize = uint32_t(b[kBlockLenByte]) << 16 | uint32_t(b[kBlockLenByte + 1]) << 8 | b[kBlockLenByte + 2];
    return 0;
}

uint32_t P_SetBlockSize(_DCB *hDrive, uint32_t uiBlockSize) {
    if (!hDrive) return TLE_PHYS_BAD_ARG;
    uint8_t b[kModeList] = {};
    // Read first so that the density code and descriptor length go back unchanged; only the fields
    // set below differ.
    if (uint32_t st = P_ModeSense(hDrive, kPageBlock, b, sizeof b, 1)) return st;
    // The mode data length is reserved when selecting and must be 0. A block count of 0 applies
    // the new size to the rest of the tape.
    b[0] = 0;
    b[1] = 0;
    b[2] = kBufferedMode;
    b[5] = b[6] = b[7] = 0;
    put24(b + kBlockLenByte, uiBlockSize);
    return P_ModeSelect(hDrive, b, sizeof b, 1);
}

uint32_t P_ToggleCompression(_DCB *hDrive, int bOn) {
    if (!hDrive) return TLE_PHYS_BAD_ARG;
    auto ignored = [hDrive](const char *what, uint32_t st) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: P_ToggleCompression: %s failed. Ignoring... %d", what, int(st));
        TLEHexDump("P_ToggleCompression sense", hDrive->SenseInfo, TLE_PHYS_SENSE_LEN);
        // These failures are not passed on as errors of the drive, so their sense is wiped, lest a
        // later reader of SenseInfo take it for a real fault.
        memset(hDrive->SenseInfo, 0, sizeof hDrive->SenseInfo);
        return st;
    };
    uint8_t b[kCompressionReply] = {};
    if (uint32_t st = P_ModeSense(hDrive, kPageCompression, b, sizeof b, 0)) return ignored("Modesense", st);
    constexpr uint8_t kDce = 0x80;
    b[kDceByte] = uint8_t(bOn ? (b[kDceByte] | kDce) : (b[kDceByte] & ~kDce));
    b[0] = 0;
    b[2] = kBufferedMode;
    if (uint32_t st = P_ModeSelect(hDrive, b, kModeList, 0)) return ignored("Modeselect", st);
    // Cleared so that a short reply for the second page cannot leave bytes of the first one in the
    // buffer.
    memset(b, 0, sizeof b);
    if (uint32_t st = P_ModeSense(hDrive, kPageConfig, b, sizeof b, 0)) return ignored("Modesense", st);
    b[kConfigCompByte] = bOn ? 1 : 0;
    b[0] = 0;
    b[2] = kBufferedMode;
    if (uint32_t st = P_ModeSelect(hDrive, b, kModeList, 0)) return ignored("Modeselect", st);
    return 0;
}

uint32_t P_EraseTapeInDrive(_DCB *) { return 0; }
uint32_t P_EraseTapeLib(_LCB *) { return 0; }

// Returns 0 on every path, also when nothing was found and the outputs were left alone, so callers
// should preset them to recognise that case.
uint32_t P_GetDeviceACSL(uint32_t VID, uint32_t *puiAdapter, uint32_t *puiChannel, uint32_t *puiSCSIID,
                         uint32_t *puiLUN) {
    if (!puiAdapter || !puiChannel || !puiSCSIID || !puiLUN) return 0;
    auto *info = new (std::nothrow) vdev_info{};
    if (!info) return 0;
    info->vdev = VID;
    // Only the first primary device is reported, even if the virtual device has several; the count
    // is tested because entry 0 has no meaning without one.
    if (brevan_get_vdev_info(info) == 0 && info->rdevCount > 0) {
        *puiAdapter = info->primary_dev[0].host;
        *puiChannel = info->primary_dev[0].channel;
        *puiSCSIID = info->primary_dev[0].id;
        *puiLUN = info->primary_dev[0].lun;
    } else {
        TLEDebugMsg(__FILE__, __LINE__, "P_GetDeviceACSL: no device information for %d", int(VID));
    }
    delete info;
    return 0;
}
