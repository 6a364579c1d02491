/*
 * Compares the failure texts character by character with the wording an operator is shown, and the
 * library notice with what its hook receives. Small helpers wrap the two text calls in local
 * buffers and return strings, so the table-driven tests hold nothing but codes and expected
 * wording. The notice test goes one step further: it plants raw sense bytes in a library record,
 * installs a hook that stores what it is given, and checks the finished line. That hook is
 * process-wide state, so the test takes it out again at its end.
 */
#include "tle_phys_sense.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tle_phys_records.h"

namespace {

// Uses a buffer of exactly the size meant to have room for a short text, so a description that
// outgrows it would come back cut and fail the comparison.
std::string short_text(uint32_t key, uint32_t code) {
    char b[TLE_SENSE_TEXT_LEN];
    GetASCASCQText(key, code, b, sizeof b);
    return b;
}

// Every code of the table as the operator reads it, with two sense keys each.
TEST(tle_phys_sense, ShortTextOfEveryCode) {
    // The code is held a second time as text because the case of the digits is part of the output:
    // 0x300C is printed with a capital C, while 0x048D comes out as 048d.
    struct Row {
        uint32_t code;
        const char *hex;
        const char *text;
    };
    // The comparison covers spelling and capitals too, so rewording an entry of the table means
    // changing the same row here.
    const Row rows[] = {
        {0x0000, "0000", "No Additional Sense Info"},
        {0x0001, "0001", "FileMark Detected"},
        {0x0002, "0002", "End Of Tape Detected"},
        {0x0004, "0004", "Beginning of Tape Detected"},
        {0x0005, "0005", "End of Data Detected"},
        {0x0400, "0400", "LUN not Ready, Cause Not reportable"},
        {0x0401, "0401", "LUN n Process of becoming ready"},
        {0x0402, "0402", "LUN not ready, Initializing command required"},
        {0x0403, "0403", "LUN not ready, Manual intevention required"},
        {0x0407, "0407", "Immediate mode command in progress"},
        {0x0410, "0410", "Logical unit not accessible, auxiliary memory not accessible"},
        {0x048D, "048d", "Offline"},
        {0x0C00, "0c00", "Write Error, Media/HW"},
        {0x1100, "1100", "Unrecovered read error, Media/HW"},
        {0x1400, "1400", "Recorded entity not found"},
        {0x1403, "1403", "End of data not found"},
        {0x1A00, "1a00", "Parameter list length error"},
        {0x2000, "2000", "Invalid command operation code"},
        {0x2400, "2400", "Invalid field in cdb"},
        {0x2500, "2500", "LUN not supported"},
        {0x2600, "2600", "Invalid field in parameter list"},
        {0x2601, "2601", "Parameter not supported"},
        {0x2700, "2700", "Write Protected Tape"},
        {0x2780, "2780", "Write Protected Tape"},
        {0x2782, "2782", "Write Protected Tape"},
        {0x2800, "2800", "Not ready to ready transition, medium may have changed"},
        {0x2801, "2801", "Import/Export element access door was open"},
        {0x2900, "2900", "Power on reset"},
        {0x2A01, "2a01", "Mode parameters changed"},
        {0x3000, "3000", "Incompatible medium installed"},
        {0x3001, "3001", "Unknown format"},
        {0x3002, "3002", "Cannot read media, Incompatible format"},
        {0x3003, "3003", "Cleaning cartridge installed"},
        {0x3004, "3004", "Cannot write medium, Unknown format"},
        {0x3007, "3007", "Cleaning failure"},
        {0x300C, "300C", "WORM media overwrite attempt"},
        {0x3100, "3100", "Medium format corrupted"},
        {0x3501, "3501", "Unsupported enclosure function"},
        {0x3502, "3502", "Enclosure serive unavailable"},
        {0x3700, "3700", "Rounded parameter"},
        {0x3A00, "3a00", "Medium not present"},
        {0x3B00, "3b00", "Sequential positioning error"},
        {0x3B0D, "3b0d", "Destination element full"},
        {0x3B0E, "3b0e", "Source element empty"},
        {0x3D00, "3d00", "Invalid bits in identify message"},
        {0x3E00, "3e00", "Logical unit has not self-configured yet"},
        {0x3F01, "3f01", "Microcode downloaded"},
        {0x4000, "4000", "Diagnostic failure on component"},
        {0x4001, "4001", "Hardware error"},
        {0x4002, "4002", "Hardware error"},
        {0x4003, "4003", "Hardware error"},
        {0x4300, "4300", "Message error"},
        {0x4400, "4400", "Internal target failure"},
        {0x4500, "4500", "Select or reselect failure"},
        {0x4700, "4700", "SCSI parity error"},
        {0x4800, "4800", "Initiator deteted error message received"},
        {0x4900, "4900", "Invalid message error"},
        {0x4A00, "4a00", "Command phase error"},
        {0x4B00, "4b00", "Data phase error"},
        {0x4E00, "4e00", "Overlapped commands attempted"},
        {0x5000, "5000", "Write append error"},
        {0x5100, "5100", "Erase failure"},
        {0x5200, "5200", "Cartridge fault"},
        {0x5300, "5300", "Media load or eject failed"},
        {0x5302, "5302", "Medium removal prevented"},
        {0x5381, "5381", "I/O Station is Open"},
        {0x5D00, "5d00", "Failure prediction threshold exceeded"},
        {0x8009, "8009", "Library/Drive is offline"},
        {0x8282, "8282", "Drive requires cleaning"},
        {0x8283, "8283", "Bad microcode detected"},
        {0x8303, "8303", "The library was powered on or a front door was open"},
    };
    // Running two keys against each code shows that the description depends on the code alone and
    // that the key is printed as two lower-case hex digits: key 0x0B with 0x2700 must give
    // "0b:0x2700 Write Protected Tape".
    for (const Row &r : rows)
        for (uint32_t key : {0x02u, 0x0Bu}) {
            char k[4];
            snprintf(k, sizeof k, "%02x", key);
            EXPECT_EQ(std::string(k) + ":0x" + r.hex + " " + r.text, short_text(key, r.code));
        }
    // A code without a table entry loses the "0x" as well as its description, and key 0 still
    // prints as two digits.
    EXPECT_EQ("04:3b08 Unknown", short_text(4, 0x3B08));
    EXPECT_EQ("00:0100 Unknown", short_text(0, 0x0100));
    // Cut to the room given, terminated.
    char small[8];
    // Filling the buffer first makes a missing terminator visible, since the string would
    // otherwise run on into the x characters. Of the 8 bytes, 7 hold text and the last the
    // terminator, which leaves "03:0x3a" of "03:0x3a00 Medium not present".
    memset(small, 'x', sizeof small);
    GetASCASCQText(3, 0x3A00, small, sizeof small);
    EXPECT_EQ("03:0x3a", std::string(small));
}

// The braces zero the whole record, so the names are terminated, the sense bytes start as 0, and a
// test sets just the fields it cares about.
_LCB lib() {
    _LCB l{};
    strcpy(l.sVendorID, "ACME");
    strcpy(l.sProductID, "CHANGER9");
    l.VID = 712;
    return l;
}

// The buffer starts with a known word so that a call that writes nothing can be told from one that
// writes an empty text. The null-library checks rely on this.
std::string message(uint32_t key, uint32_t code, const _LCB *l) {
    char b[TLE_ATTENTION_MSG_LEN];
    strcpy(b, "untouched");
    GetTapeLibraryAttentionRequiredMsg(key, code, l, b, sizeof b);
    return b;
}

TEST(tle_phys_sense, OperatorMessages) {
    // The expected text cannot be worked out from the code passed in: 0x0000 and 0x0100 both
    // answer with the file mark text of 0x0001, and 0x2780 is reported as 0x2782. Some messages
    // also put the library's number 712 before its product name, others the name alone.
    _LCB l = lib();
    struct Row {
        uint32_t key, code;
        std::string want;
    } rows[] = {
        {0, 0x0100, "00:0x0001 FileMark Detected"},
        {0, 0x0000, "00:0x0001 FileMark Detected"},
        {0, 0x0002,
         "The writing or reading from tape in the physical library [712] [CHANGER9] failed due to it reaching the end "
         "of tape. Please create another virtual library with smaller virtual tapes to ensure that exports fit on a "
         "tape. EC: 00:0x0002"},
        {2, 0x048D,
         "Physical library [CHANGER9] is offline. Please turn it online so that export/import job or other library "
         "operations may continue. EC: 02:0x048d"},
        {2, 0x8009,
         "Physical library [CHANGER9] is offline. Please turn it online so that export/import job or other library "
         "operations may continue. EC: 02:0x8009"},
        {3, 0x300C,
         "The medium in physical library [712] [CHANGER9] seems to be corrupted. Please use another tape. If you get "
         "the same error with another tape, the library may need to be serviced or replaced. Error - 03:0x300C WORM "
         "media overwrite attempt"},
        {7, 0x2780,
         "The tape in the physical library [CHANGER9] is Write Protected.You must disable write protection on this "
         "tape or use another tape and run the export job again. EC: 07:0x2782"},
        {4, 0x3B08,
         "The library [CHANGER9] has reported a hardware error. Please check the device. - Error: 04:3b08 Unknown"},
        {4, 0x4400,
         "The library [CHANGER9] has reported a hardware error. Please check the device. - Error: 04:0x4400 Internal "
         "target failure"},
        {5, 0x3B0E,
         "Failed to load or unload tape to a drive in physical library [CHANGER9]. Please check the tape in the "
         "library. EC: 05:3b0e"},
        {0x0B, 0x4700,
         "Operation failed. Physical library [CHANGER9] failed due to SCSI parity error. Check SCSI cabling."},
        {2, 0x0401, "02:0x0401 LUN in the process of becoming ready"},
        {5, 0x2400, "05:0x2400 Invalid field in CDB"},
        {6, 0x2800, "06:0x2800 Not ready to transition, medium may have changed"},
        {6, 0x3A00, "06:0x3a00 Medium not present"},
        {2, 0x1234,
         "The export/import job to physical library [CHANGER9] failed due to communication failure. Please check "
         "library connection or rescan the library from management console. EC: 02:1234"},
    };
    for (const Row &r : rows) {
        // The code is streamed in hex so that a failing row can be found in the table by its own
        // notation.
        EXPECT_EQ(r.want, message(r.key, r.code, &l)) << std::hex << r.code;
        // Without a library only the messages that do not name it are written.
        bool names = r.want.find("[CHANGER9]") != std::string::npos;
        // Whether a message names the library is taken from the expected text itself, so a new row
        // needs no extra flag. With a null library a naming message must leave the buffer at
        // "untouched"; the others must come out the same as before.
        EXPECT_EQ(names ? "untouched" : r.want, message(r.key, r.code, nullptr)) << std::hex << r.code;
    }
}

// A name that fills its field without a terminator is bounded by the field.
TEST(tle_phys_sense, LibraryFieldsAreBounded) {
    _LCB l = lib();
    // Overwrites the terminator too, so the field holds nothing but P. The closing bracket
    // straight after 16 of them proves that the reader stopped at the field's end and took no
    // bytes of the next member.
    memset(l.sProductID, 'P', sizeof l.sProductID);
    std::string m = message(2, 0x1234, &l);
    EXPECT_NE(std::string::npos, m.find("[" + std::string(16, 'P') + "]"));
}

// The hook is a plain function pointer without a context argument, so what it receives has to be
// kept in a global.
std::vector<std::string> g_notices;
uint32_t keep_notice(const char *msg) {
    g_notices.push_back(msg);
    return 0;
}

TEST(tle_phys_sense, FailureNoticeFromTheLibrarysSense) {
    _LCB l = lib();
    // Fixed-format sense: byte 2 carries the key, here 4, and bytes 12 and 13 the ASC and ASCQ,
    // here 0x44 and 0x00. Together they select the hardware error message for 04:0x4400.
    const uint8_t sense[18] = {0x70, 0, 0x04, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x44, 0x00};
    memcpy(l.SenseInfo, sense, sizeof sense);
    // Emptied first because the counts below are absolute: one notice after the first call, two
    // after the second.
    g_notices.clear();
    TLESetLibFailureNotice(keep_notice);
    SendTapeLibraryFailureUpCall("READ ELEMENT STATUS", &l);
    ASSERT_EQ(1u, g_notices.size());
    // The product name appears twice, once in the notice's prefix and once inside the operator
    // message. The command name passed in must not appear at all.
    EXPECT_EQ("Library [ACME][CHANGER9][VID-712]: The library [CHANGER9] has reported a hardware error. Please check "
              "the device. - Error: 04:0x4400 Internal target failure",
              g_notices[0]);
    // A long message is cut to the notice's room.
    memset(l.sVendorID, 'V', sizeof l.sVendorID - 1);
    // Changes the code to 0x1200, which selects the long communication failure message. With the
    // vendor field filled as well, the line grows towards the notice's limit.
    l.SenseInfo[12] = 0x12;
    SendTapeLibraryFailureUpCall("MOVE MEDIUM", &l);
    ASSERT_EQ(2u, g_notices.size());
    // One byte of the room belongs to the terminator, so at most 479 of the 480 can be text. The
    // prefix is checked separately, because the cut may cost the end of the line but not the
    // library's identity.
    EXPECT_LE(g_notices[1].size(), TLE_LIB_NOTICE_LEN - 1);
    EXPECT_EQ(0u, g_notices[1].find("Library [VVVVVVVV][CHANGER9][VID-712]: The export/import job"));
    // Without a hook a notice is only traced, so later tests in this process no longer add to the
    // stored list.
    TLESetLibFailureNotice(nullptr);
}

}  // namespace
