/*
 * Turns SCSI sense codes into text for operators and reports library failures. A table gives a
 * short text per code, and GetASCASCQText puts key and code in front of it.
 * GetTapeLibraryAttentionRequiredMsg sorts the code into groups and words a longer message,
 * quoting the short text for medium and hardware errors. SendTapeLibraryFailureUpCall takes key
 * and code from the library's stored sense bytes, builds both texts and passes the result to the
 * installed notice function, or to the trace when there is none. That function pointer is the one
 * piece of changeable shared state.
 */
#include "tle_phys_sense.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tle_log.h"
#include "tle_phys_records.h"

namespace {

// Pairs a code with its text, both for the main table and for the few replacement wordings.
struct CodeText {
    uint16_t code;
    const char *text;
};

// The short texts, by ASC * 256 + ASCQ.
const CodeText kShort[] = {
    {0x0000, "No Additional Sense Info"},
    {0x0001, "FileMark Detected"},
    {0x0002, "End Of Tape Detected"},
    {0x0004, "Beginning of Tape Detected"},
    {0x0005, "End of Data Detected"},
    {0x0400, "LUN not Ready, Cause Not reportable"},
    {0x0401, "LUN n Process of becoming ready"},
    {0x0402, "LUN not ready, Initializing command required"},
    {0x0403, "LUN not ready, Manual intevention required"},
    {0x0407, "Immediate mode command in progress"},
    {0x0410, "Logical unit not accessible, auxiliary memory not accessible"},
    {0x048D, "Offline"},
    {0x0C00, "Write Error, Media/HW"},
    {0x1100, "Unrecovered read error, Media/HW"},
    {0x1400, "Recorded entity not found"},
    {0x1403, "End of data not found"},
    {0x1A00, "Parameter list length error"},
    {0x2000, "Invalid command operation code"},
    {0x2400, "Invalid field in cdb"},
    {0x2500, "LUN not supported"},
    {0x2600, "Invalid field in parameter list"},
    {0x2601, "Parameter not supported"},
    {0x2700, "Write Protected Tape"},
    {0x2780, "Write Protected Tape"},
    {0x2782, "Write Protected Tape"},
    {0x2800, "Not ready to ready transition, medium may have changed"},
    {0x2801, "Import/Export element access door was open"},
    {0x2900, "Power on reset"},
    {0x2A01, "Mode parameters changed"},
    {0x3000, "Incompatible medium installed"},
    {0x3001, "Unknown format"},
    {0x3002, "Cannot read media, Incompatible format"},
    {0x3003, "Cleaning cartridge installed"},
    {0x3004, "Cannot write medium, Unknown format"},
    {0x3007, "Cleaning failure"},
    {0x300C, "WORM media overwrite attempt"},
    {0x3100, "Medium format corrupted"},
    {0x3501, "Unsupported enclosure function"},
    {0x3502, "Enclosure serive unavailable"},
    {0x3700, "Rounded parameter"},
    {0x3A00, "Medium not present"},
    {0x3B00, "Sequential positioning error"},
    {0x3B0D, "Destination element full"},
    {0x3B0E, "Source element empty"},
    {0x3D00, "Invalid bits in identify message"},
    {0x3E00, "Logical unit has not self-configured yet"},
    {0x3F01, "Microcode downloaded"},
    {0x4000, "Diagnostic failure on component"},
    {0x4001, "Hardware error"},
    {0x4002, "Hardware error"},
    {0x4003, "Hardware error"},
    {0x4300, "Message error"},
    {0x4400, "Internal target failure"},
    {0x4500, "Select or reselect failure"},
    {0x4700, "SCSI parity error"},
    {0x4800, "Initiator deteted error message received"},
    {0x4900, "Invalid message error"},
    {0x4A00, "Command phase error"},
    {0x4B00, "Data phase error"},
    {0x4E00, "Overlapped commands attempted"},
    {0x5000, "Write append error"},
    {0x5100, "Erase failure"},
    {0x5200, "Cartridge fault"},
    {0x5300, "Media load or eject failed"},
    {0x5302, "Medium removal prevented"},
    {0x5381, "I/O Station is Open"},
    {0x5D00, "Failure prediction threshold exceeded"},
    {0x8009, "Library/Drive is offline"},
    {0x8282, "Drive requires cleaning"},
    {0x8283, "Bad microcode detected"},
    {0x8303, "The library was powered on or a front door was open"},
};

// The one code written with upper-case digits.
constexpr uint16_t kWormOverwrite = 0x300C;
// Sense keys whose short text the medium and hardware messages quote.
constexpr uint32_t kKeyMediumError = 3, kKeyHardwareError = 4;

// Searches from the start and answers null for a code not in the table. Callers must handle that,
// since a null must not reach a %s.
const char *short_text(uint32_t code) {
    for (const CodeText &c : kShort)
        if (c.code == code) return c.text;
    return nullptr;
}

// Codes whose operator message is the short text, with three wordings of their own.
const uint16_t kPlainCodes[] = {0x0004, 0x0005, 0x0400, 0x0401, 0x0402, 0x0403, 0x0407, 0x0410, 0x1A00, 0x2000,
                                0x2400, 0x2500, 0x2600, 0x2601, 0x2800, 0x2801, 0x2900, 0x2A01, 0x3501, 0x3502,
                                0x3700, 0x3A00, 0x3B0D, 0x3D00, 0x3E00, 0x3F01, 0x4300, 0x4500, 0x4800, 0x4900,
                                0x4A00, 0x4B00, 0x4E00, 0x5000, 0x5100, 0x5302, 0x5381, 0x5D00, 0x8282, 0x8283,
                                0x8303};
// Looked up after the short text and replaces it, in the operator message only; GetASCASCQText
// keeps the table's wording.
const CodeText kPlainWording[] = {
    {0x0401, "LUN in the process of becoming ready"},
    {0x2400, "Invalid field in CDB"},
    {0x2800, "Not ready to transition, medium may have changed"},
};
const uint16_t kMediumCodes[] = {0x0C00, 0x1100, 0x1400, 0x1403, 0x3000, 0x3001,
                                 0x3002, 0x3003, 0x3004, 0x3007, 0x300C, 0x3100};
// 0x3B08 has no entry in the short table, so its message quotes "04:3b08 Unknown".
const uint16_t kHardwareCodes[] = {0x3B00, 0x3B08, 0x4000, 0x4001, 0x4002, 0x4003, 0x4400, 0x5200, 0x5300};

// The array length is deduced from the argument, so a set can grow without a count to keep in
// step.
template <size_t N>
bool in(const uint16_t (&set)[N], uint32_t code) {
    for (uint16_t c : set)
        if (c == code) return true;
    return false;
}

// A library's text field, bounded by the field.
template <size_t N>
const char *field(const char (&f)[N], char (&out)[N]) {
    // The last byte is overwritten, so a 17-byte field yields at most 16 characters even when it
    // arrives without a terminator. The answer points into the caller's buffer and lives as long
    // as that does.
    memcpy(out, f, N);
    out[N - 1] = 0;
    return out;
}

// Atomic, so that the function can be installed while another thread is sending a notice.
std::atomic<tle_lib_failure_fn> g_notice{nullptr};

}  // namespace

// Cuts the key to 8 bits and the code to 16, then formats, truncating to outlen. Key 3 with code
// 0x1100 gives "03:0x1100 Unrecovered read error, Media/HW"; key 5 with the unlisted 0x1234 gives
// "05:1234 Unknown", without the 0x. The return value is 0 in all cases, also when there is no
// buffer.
uint32_t GetASCASCQText(uint32_t uiSenseKey, uint32_t uiASCASCQ, char *out, size_t outlen) {
    if (!out || outlen == 0) return 0;
    const unsigned key = uiSenseKey & 0xFF, code = uiASCASCQ & 0xFFFF;
    const char *t = short_text(code);
    if (!t) snprintf(out, outlen, "%02x:%04x Unknown", key, code);
    else if (code == kWormOverwrite) snprintf(out, outlen, "%02x:0x%04X %s", key, code, t);
    else snprintf(out, outlen, "%02x:0x%04x %s", key, code, t);
    return 0;
}

// The first matching branch decides the message. With a null library only the filemark and plain
// codes produce text; for other codes out is left untouched while the answer is still 0, so a
// caller that may pass null has to initialise the buffer.
uint32_t GetTapeLibraryAttentionRequiredMsg(uint32_t uiSenseKey, uint32_t uiASCASCQ, const _LCB *hLib, char *out,
                                            size_t outlen) {
    if (!out || outlen == 0) return 0;
    const unsigned key = uiSenseKey & 0xFF, code = uiASCASCQ & 0xFFFF;
    // sizeof does not evaluate its operand, so this is valid for a null hLib as well.
    char prod[sizeof hLib->sProductID] = {};
    const char *p = hLib ? field(hLib->sProductID, prod) : nullptr;
    const int vid = hLib ? int(hLib->VID) : 0;
    char text[TLE_SENSE_TEXT_LEN];
    if (code == 0x0000 || code == 0x0001 || code == 0x0100) {
        // All three codes are reported as 0x0001, so 0x0000 reads as a filemark here although its
        // short text differs.
        snprintf(out, outlen, "%02x:0x0001 FileMark Detected", key);
    } else if (in(kPlainCodes, code)) {
        // Each code in kPlainCodes also has a short text, which keeps w from being null. A code
        // added to that set needs an entry in kShort as well.
        const char *w = short_text(code);
        for (const CodeText &c : kPlainWording)
            if (c.code == code) w = c.text;
        snprintf(out, outlen, "%02x:0x%04x %s", key, code, w);
    } else if (!hLib) {
        // The remaining messages name the library.
    } else if (code == 0x0002) {
        snprintf(out, outlen,
                 "The writing or reading from tape in the physical library [%d] [%s] failed due to it reaching the "
                 "end of tape. Please create another virtual library with smaller virtual tapes to ensure that "
                 "exports fit on a tape. EC: %02x:0x0002",
                 vid, p, key);
    } else if (code == 0x048D || code == 0x8009) {
        snprintf(out, outlen,
                 "Physical library [%s] is offline. Please turn it online so that export/import job or other library "
                 "operations may continue. EC: %02x:0x%04x",
                 p, key, code);
    } else if (in(kMediumCodes, code)) {
        // The quoted error carries the fixed medium key, not the reported one: key 4 with code
        // 0x1100 is still shown as "03:0x1100".
        GetASCASCQText(kKeyMediumError, code, text, sizeof text);
        snprintf(out, outlen,
                 "The medium in physical library [%d] [%s] seems to be corrupted. Please use another tape. If you get "
                 "the same error with another tape, the library may need to be serviced or replaced. Error - %s",
                 vid, p, text);
    } else if (code == 0x2700 || code == 0x2780 || code == 0x2782) {
        // The message names 0x2782 for all three write-protect codes.
        snprintf(out, outlen,
                 "The tape in the physical library [%s] is Write Protected.You must disable write protection on this "
                 "tape or use another tape and run the export job again. EC: %02x:0x2782",
                 p, key);
    } else if (in(kHardwareCodes, code)) {
        GetASCASCQText(kKeyHardwareError, code, text, sizeof text);
        snprintf(out, outlen, "The library [%s] has reported a hardware error. Please check the device. - Error: %s",
                 p, text);
    } else if (code == 0x3B0E) {
        snprintf(out, outlen,
                 "Failed to load or unload tape to a drive in physical library [%s]. Please check the tape in the "
                 "library. EC: %02x:%04x",
                 p, key, code);
    } else if (code == 0x4700) {
        snprintf(out, outlen,
                 "Operation failed. Physical library [%s] failed due to SCSI parity error. Check SCSI cabling.", p);
    } else {
        // Codes in none of the groups end here, so an unlisted one such as 0x1234 is described as
        // a communication failure, with the real key and code at the end.
        snprintf(out, outlen,
                 "The export/import job to physical library [%s] failed due to communication failure. Please check "
                 "library connection or rescan the library from management console. EC: %02x:%04x",
                 p, key, code);
    }
    return 0;
}

// Replaces the earlier function; null brings back tracing.
void TLESetLibFailureNotice(tle_lib_failure_fn fn) { g_notice = fn; }

// The first parameter is ignored, and a null library sends nothing.
void SendTapeLibraryFailureUpCall(const char *, const _LCB *hLib) {
    if (!hLib) return;
    // Offsets of fixed-format sense data. The low four bits of byte 2 are the key, the upper ones
    // being flags: bytes 0x83, 0x11 and 0x00 at these offsets give key 3 and code 0x1100.
    constexpr int kKeyByte = 2, kAscByte = 12, kAscqByte = 13;
    const uint32_t key = hLib->SenseInfo[kKeyByte] & 0x0F;
    const uint32_t code = uint32_t(hLib->SenseInfo[kAscByte]) << 8 | hLib->SenseInfo[kAscqByte];
    char shorttext[TLE_SENSE_TEXT_LEN];
    GetASCASCQText(key, code, shorttext, sizeof shorttext);
    auto *msg = static_cast<char *>(calloc(1, TLE_ATTENTION_MSG_LEN));
    // When the allocation fails, the short text built above takes the place of the long message.
    if (msg) GetTapeLibraryAttentionRequiredMsg(key, code, hLib, msg, TLE_ATTENTION_MSG_LEN);
    // Two buffers, because both names are arguments of the same snprintf call.
    char vendor[sizeof hLib->sVendorID], prod[sizeof hLib->sProductID];
    char notice[TLE_LIB_NOTICE_LEN];
    snprintf(notice, sizeof notice, "Library [%s][%s][VID-%d]: %s", field(hLib->sVendorID, vendor),
             field(hLib->sProductID, prod), int(hLib->VID), msg ? msg : shorttext);
    free(msg);
    // Loaded once, so the pointer tested is the pointer called even if another thread changes it
    // in between. The notice is on this stack, so the function must copy whatever it wants to
    // keep.
    if (tle_lib_failure_fn fn = g_notice.load()) fn(notice);
    else TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: library failure notice not sent: %s", notice);
}
