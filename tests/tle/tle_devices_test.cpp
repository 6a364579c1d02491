// The library, drive and physical-device commands on an attached repository: information and serial
// numbers as a client and command 20 compare them, a library's growth with its records moved on the
// device (read back by the independent reader and a re-attach, and with a write failure at each
// step), compression and coalescing, the job queue, hosted backup through the control device, and the
// hand-over of physical-device commands to the subsystem's placeholders.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <functional>

#include "tle_attach_fixture.h"
#include "tle_blockio.h"
#include "tle_coalesce_switch.h"
#include "tle_dev_cmds.h"
#include "tle_devrec.h"
#include "tle_locate.h"
#include "tle_phys_cmds.h"
#include "tle_phys_records.h"
#include "tle_repository.h"
#include "tle_testkit.h"

using namespace tleattach;

namespace {

// Capacity in bytes that the tapes here are created with; the library properties use two and three
// times this value, so one stored setting can be told from the next.
constexpr uint64_t kSmallest = 185489408;

// Fails the n-th WRITE the repository store submits (counting from when it is armed), once; or every
// WRITE while g_fail_all is set.
std::atomic<int> g_fail_at{0}, g_writes{0};
// While this is set, the test in failing_exec stops before its counter, so g_writes does not
// advance.
std::atomic<bool> g_fail_all{false};
// Stands in for the repository's SCSI submit function once given to TLESetScsiExec. A refused
// write returns -5 at once, and post is never called for it, so the caller sees a failed
// submission and not a failed completion.
int failing_exec(int h, uint32_t len, const uint8_t *cdb, const brevan_bufferdesc *d, vdev_user_post_fn post,
                 void *param, const uint8_t *key, uint32_t keylen) {
    // 0x2A is WRITE(10) and 0x8A is WRITE(16). The counter is advanced before it is compared, so
    // its first value is 1 and g_fail_at = 0 matches no write after a reset. With g_fail_at = 3,
    // writes 1 and 2 pass, the third fails and the fourth passes again.
    if ((cdb[0] == 0x2A || cdb[0] == 0x8A) && (g_fail_all.load() || ++g_writes == g_fail_at.load()))
        return -5;
    return brevan_vdev_scsiexec_key(h, len, cdb, d, post, param, key, keylen);
}

// A physical library's TEST UNIT READY answered with g_tur (0 good, 256 a failure without sense, else
// check condition with that ASC/ASCQ); other commands go on. Counts the TURs.
std::atomic<uint32_t> g_tur{0};
// Lets a test tell a library that was asked for its status from one whose status was reported
// without asking.
std::atomic<int> g_turs{0};
// Answers opcode 0x00 itself and hands other opcodes to the real function with their arguments
// unchanged. The answer comes through post, as from a real device, and the return value 0 says
// only that the command was accepted.
int tur_exec(int h, uint32_t len, const uint8_t *cdb, const brevan_bufferdesc *d, vdev_user_post_fn post,
             void *param, const uint8_t *key, uint32_t keylen) {
    if (cdb[0] != 0x00) return brevan_vdev_scsiexec_key(h, len, cdb, d, post, param, key, keylen);
    ++g_turs;
    auto *res = new vdev_result{};
    res->user_param = param;
    // Read once, so that the choice of branch and the two sense bytes come from the same value
    // even if the test changes g_tur meanwhile.
    uint32_t tur = g_tur;
    if (tur == 256) {
        res->status = 256;
    } else if (tur) {
        res->status = 0x602;
        // Static because the completion reads it on another thread after this function has
        // returned. The one buffer is shared by all calls and rewritten by each, so only one
        // failing TEST UNIT READY may be outstanding at a time.
        static uint8_t sense[18];
        memset(sense, 0, sizeof sense);
        // Fixed-format sense data: 0x70 marks a current error, byte 2 holds the sense key (2, not
        // ready), and bytes 12 and 13 hold ASC and ASCQ. A g_tur of 0x8009 becomes 0x80 in byte 12
        // and 0x09 in byte 13.
        sense[0] = 0x70;
        sense[2] = 2;
        sense[12] = uint8_t(tur >> 8);
        sense[13] = uint8_t(tur);
        res->sense_data = sense;
        res->sense_data_length = sizeof sense;
    }
    // The result was allocated with new here, so it carries its own matching delete. The sense
    // buffer is static and must not be freed with it.
    res->destructor = [](vdev_result *r) { delete r; };
    // The thread captures post and res by value, since the locals of this function are gone when
    // it runs. It is detached, so nothing here waits for it.
    std::thread([post, res] { post(res); }).detach();  // completions come on another thread
    return 0;
}

// Fixture of the tests below: each starts with an attached repository and adds its own libraries,
// drives and tapes through the helpers. reattach, slots and checked then compare three views of
// the result: the memory, the records read back from the device, and the independent checker.
class tle_devices : public AttachDisk {
  protected:
    void SetUp() override {
        AttachDisk::SetUp();
        tle_phys_cmd_calls_reset();
        attach_fully();
    }
    // The SCSI hook and the compression and coalescing switches are globals that outlive a test.
    // They are put back before the base class tears down, so that neither its work nor the next
    // test meets a failing hook or a switch left on.
    void TearDown() override {
        TLESetScsiExec(nullptr);
        guiCoalesceMode = 0;
        gbCoalesceActive = 0;
        gbCoalesceWrites = 0;
        gbHWCompressionFailed = 0;
        AttachDisk::TearDown();
    }
    // Each drive is given as a pair of VID and drive type. The function returns void because
    // ASSERT needs that; a failed ASSERT leaves this helper only, and the calling test goes on.
    void add_lib(uint32_t vid, int type, int slots, std::initializer_list<std::pair<uint32_t, int>> drives = {}) {
        S_ADD_VIRTUAL_LIB l = lib_rec(vid, type, slots);
        ASSERT_EQ(0, cmd(17, &l));
        for (auto [dv, dt] : drives) {
            S_ADD_VIRTUAL_DRIVE d = drive_rec(vid, dv, dt);
            ASSERT_EQ(0, cmd(19, &d)) << "drive " << dv;
        }
    }
    // Calls the command's function directly instead of going through cmd. No slot is named in the
    // record; the tests expect the tapes in the order they were added, from slot 0 upwards.
    void add_tape(uint32_t lib, uint32_t vid, const char *bc) {
        S_ADD_VIRTUAL_TAPE t{};
        t.VLibVID = lib;
        t.TapeVID = vid;
        strcpy(t.Tape.sBarCode, bc);
        t.Tape.bTapeOnDemand = 1;
        t.Tape.ullMaxCapacityB = kSmallest;
        ASSERT_EQ(0u, M_AddVirtualTape(&t));
    }
    // After this the state comes from the records on the device, so a value that was changed only
    // in memory shows up as lost. Tests look their libraries and drives up again afterwards
    // instead of using pointers from before.
    void reattach() {
        ASSERT_EQ(0, detach_cmd());
        attach_fully();
    }
    // "barcode@slot" of each full slot, and the slot count.
    static std::string slots(uint32_t lib) {
        PVIRTUAL_LIBRARY l = V_LocateLib(lib);
        if (!l) return "<no library>";
        std::string out;
        for (int i = 0; i < l->iNoSlots; ++i) {
            const SLOT &s = l->pSlots[i];
            // A slot whose own number differs from its index adds text to the result, so every
            // comparison with an expected string also checks the numbering.
            if (s.iSlotNumber != i) out += "<slot " + std::to_string(i) + " numbered " + std::to_string(s.iSlotNumber) + "> ";
            if (s.iSlotStatus == 1) out += std::string(s.pVirtualTape->sBarCode) + "@" + std::to_string(i) + " ";
        }
        // Two tapes in a library of 20 slots give "T00@0 T01@1 20 slots".
        return out + std::to_string(l->iNoSlots) + " slots";
    }
    // Gives an empty string for a clean result and the checker's output otherwise, so that
    // EXPECT_EQ("", checked()) prints what was found. The code starts at -1, so a check that sets
    // none counts as a failure.
    std::string checked() const {
        int rc = -1;
        std::string out = check(&rc);
        return rc == 0 ? "" : out;
    }
};

// Both drives get the same serial number, so the difference in the answers can come only from the
// drive type: type 14 reports it filled with zeros to 12 characters, type 7 as it stands.
TEST_F(tle_devices, DriveInformationAsAClientSeesIt) {
    add_lib(100, 0, 10, {{101, 14}, {102, 7}});
    PVIRTUAL_TAPE_DRIVE d14 = V_LocateDrive(101), d7 = V_LocateDrive(102);
    ASSERT_TRUE(d14 && d7);
    strcpy(d14->sSerialNumber, "123456");
    strcpy(d7->sSerialNumber, "123456");
    // One bit above and one below the 32-bit border: a count cut to 32 bits would come back as 1.
    d7->ullBytesWritten = 0x100000001ull;
    d7->bCompressionEnabled = 1;
    d14->bCompressionEnabled = 0;
    struct Row {
        uint32_t vid;
        uint32_t want;
        const char *serial;
        int ele;
        uint8_t compression;
    };
    // The columns are VID, expected status, serial number, element address and compression. The
    // addresses 500 and 501 follow the order in which the drives were added.
    const Row rows[] = {{101, 0, "000000123456", 500, 0}, {102, 0, "123456", 501, 1}, {999, 103, "", 0, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.vid);
        S_GET_VDRIVE_INFO g;
        // Filled with a pattern instead of zeros, so that the zero checks on the name and the tape
        // VID below prove the command wrote those fields.
        memset(&g, 0x5A, sizeof g);
        g.VID = r.vid;
        ASSERT_EQ(r.want, M_GetVDriveInfo(&g));
        if (r.want) continue;
        EXPECT_STREQ(r.serial, g.DriveInfo.sSerialNumber);
        EXPECT_EQ(r.ele, g.DriveInfo.iEleAddress);
        EXPECT_EQ(r.vid, g.DriveInfo.VID);
        EXPECT_EQ(r.compression, g.DriveInfo.bCompressionEnabled);
        EXPECT_STREQ("ACME", g.DriveInfo.sVendorID);
        EXPECT_EQ(0, g.DriveInfo.sName[0]);
        EXPECT_EQ(0u, g.DriveInfo.TapeVID) << "no tape";
    }
    S_GET_VDRIVE_INFO g{};
    g.VID = 102;
    // bCompressionEnabled is still 1 from above; the disable flag has to win over it in the
    // answer.
    d7->bDisableCompression = 1;
    ASSERT_EQ(0u, M_GetVDriveInfo(&g));
    EXPECT_EQ(0u, g.DriveInfo.bCompressionEnabled) << "disabled on the drive";
    uint64_t w;
    // Read by byte position, not by field name, so a shift in the record's layout is noticed as a
    // client would notice it. Offset 116 is not a multiple of 8, hence the copy instead of a
    // 64-bit load through a cast pointer.
    memcpy(&w, reinterpret_cast<uint8_t *>(&g) + 4 + 112, 8);
    EXPECT_EQ(0x100000001ull, w);
}

// A library's new serial number has to reach its drives as well. Library 100 passes it on as
// given, while the drives of 110 and 120 hold it right-justified in 12 characters, filled with
// zeros: AB1234 becomes 000000AB1234.
TEST_F(tle_devices, SerialNumbersReachTheDrivesInTheFormTheyCarry) {
    add_lib(100, 0, 4, {{101, 7}});
    add_lib(110, 3, 4, {{111, 16}, {112, 16}});
    add_lib(120, 9, 4, {{121, 16}});
    struct Row {
        uint32_t vid;
        const char *serial;  // 13 characters given: the 13th is dropped
        uint32_t want;
        std::vector<std::pair<uint32_t, std::string>> drives;  // drive, sLibrarySerialNo afterwards
    };
    // The order matters for library 120: its second serial number is shorter than its first, so
    // characters left over from XYZ12345678Q would show, and the second is the one expected after
    // the re-attach. VID 101 is a drive, which the same command accepts.
    const Row rows[] = {
        {100, "LIB0SERIAL", 0, {{101, "LIB0SERIAL"}}},
        {110, "AB1234", 0, {{111, "000000AB1234"}, {112, "000000AB1234"}}},
        {120, "XYZ12345678Q", 0, {{121, "XYZ12345678Q"}}},
        {120, "987", 0, {{121, "000000000987"}}},
        {101, "DRIVESERIAL12", 0, {}},
        {999, "NONE", 103, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.serial);
        S_MODIFY_SERIAL_NUMBER m{};
        m.VID = r.vid;
        // The terminator is not copied. A short serial number ends at the zeros of the record, and
        // a long one is cut at the size of the field.
        memcpy(m.sSerialNumber, r.serial, std::min(strlen(r.serial), sizeof m.sSerialNumber));
        EXPECT_EQ(r.want, M_ModifySerialNumber(&m));
        S_MODIFY_SERIAL_NUMBER g{};
        g.VID = r.vid;
        EXPECT_EQ(r.want, M_GetSerialNumber(&g));
        if (r.want == 0) {
            // Reading back gives at most 12 characters: DRIVESERIAL12 was sent and DRIVESERIAL1 is
            // returned.
            EXPECT_EQ(std::string(r.serial).substr(0, 12), g.sSerialNumber);
        }
        for (auto &[dv, want] : r.drives) EXPECT_EQ(want, V_LocateDrive(dv)->sLibrarySerialNo) << dv;
    }
    // Both forms must be on the device: the drives of library 110 come back with the filled serial
    // number, the library itself with AB1234 as it was given.
    reattach();
    EXPECT_STREQ("000000AB1234", V_LocateDrive(112)->sLibrarySerialNo);
    EXPECT_STREQ("000000000987", V_LocateDrive(121)->sLibrarySerialNo);
    EXPECT_STREQ("LIB0SERIAL", V_LocateDrive(101)->sLibrarySerialNo);
    EXPECT_STREQ("DRIVESERIAL1", V_LocateDrive(101)->sSerialNumber);
    EXPECT_STREQ("AB1234", V_LocateLib(110)->sSerialNumber);
}

// Builds a property request that is valid apart from what the caller chooses. Its barcode range,
// on-demand flag and increment differ from what a test's library starts with, so a refused request
// can be seen to have stored nothing.
S_SET_VLIBRARY_PROPERTY prop(uint32_t lib, int slots, uint64_t cap = kSmallest * 2) {
    S_SET_VLIBRARY_PROPERTY p{};
    p.VLibVID = lib;
    strcpy(p.BarcodeRange.sStartBarCode, "AA0000");
    strcpy(p.BarcodeRange.sEndBarCode, "AA9999");
    p.iNoSlots = slots;
    p.bTapeOnDemand = 1;
    p.ullMaxCapacityB = cap;
    p.ullInitAllocB = 0;
    p.ulIncrementsMB = 64;
    return p;
}

// Follows one library through refused requests, a growth that moves its records, a change of
// properties without growth, a re-attach, and finally a full library. The neighbour's slots are
// compared along the way, because a wrong move would damage them first.
TEST_F(tle_devices, ALibraryGrowsIntoANewRunOfRecords) {
    add_lib(100, 0, 10, {{101, 7}});
    add_lib(110, 0, 4);  // right behind the first: growing in place would overwrite it
    add_tape(100, 200, "T00");
    add_tape(100, 201, "T01");
    add_tape(110, 210, "U00");
    const std::string before100 = slots(100), before110 = slots(110);

    struct Row {
        const char *what;
        int slots;
        uint32_t want;
    };
    // A slot count of 0 marks the row for an unknown library: the loop then addresses VID 999
    // instead of 100.
    const Row refused[] = {{"fewer slots", 9, 103}, {"more than the bitmap holds", 262143, 118}, {"unknown", 0, 103}};
    for (const Row &r : refused) {
        SCOPED_TRACE(r.what);
        S_SET_VLIBRARY_PROPERTY p = prop(r.slots ? 100 : 999, r.slots);
        EXPECT_EQ(r.want, M_SetVLibProperty(&p));
        // Checked after each refusal: the slots and the barcode range must be untouched, so a
        // request has to be judged before any part of it is stored.
        EXPECT_EQ(before100, slots(100));
        EXPECT_STREQ("", V_LocateLib(100)->BarcodeRange.sStartBarCode) << "nothing changed";
    }
    EXPECT_EQ(1, traced("TLE_ERROR: SetVLibProperty: Cannot decrease no of slots from 10 to 9"));
    EXPECT_EQ(1, traced("TLE_ERROR: !!!!! Critical Error!!!! Not enough space in repository"));

    S_SET_VLIBRARY_PROPERTY p = prop(100, 20);
    ASSERT_EQ(0u, M_SetVLibProperty(&p));
    EXPECT_EQ("T00@0 T01@1 20 slots", slots(100));
    EXPECT_EQ(before110, slots(110));
    add_tape(100, 202, "T02");  // a new slot's record is the library's own
    // T00, T01 and T02 hold slots 0 to 2, so these 17 tapes fill slots 3 to 19 and use each of the
    // 20 slot records, old and new.
    for (int i = 0; i < 17; ++i) add_tape(100, 220 + i, ("N" + std::to_string(i)).c_str());
    EXPECT_EQ("", checked());

    // The same count keeps the records where they are and stores the properties.
    S_SET_VLIBRARY_PROPERTY same = prop(100, 20, kSmallest * 3);
    // The start barcode and the capacity differ from the first request, so the values found after
    // the re-attach can only come from this one.
    strcpy(same.BarcodeRange.sStartBarCode, "BB0000");
    ASSERT_EQ(0u, M_SetVLibProperty(&same));
    reattach();
    std::string want = "T00@0 T01@1 T02@2 ";
    // Tape N0 is expected in slot 3 and N16 in slot 19.
    for (int i = 0; i < 17; ++i) want += "N" + std::to_string(i) + "@" + std::to_string(3 + i) + " ";
    EXPECT_EQ(want + "20 slots", slots(100));
    EXPECT_EQ(before110, slots(110));
    PVIRTUAL_LIBRARY l = V_LocateLib(100);
    EXPECT_STREQ("BB0000", l->BarcodeRange.sStartBarCode);
    EXPECT_STREQ("AA9999", l->BarcodeRange.sEndBarCode);
    EXPECT_EQ(kSmallest * 3, l->ullMaxCapacityB);
    EXPECT_EQ(64u, l->ulIncrementsMB);
    EXPECT_EQ("", checked());
    // All 20 slots are taken by now, so an otherwise ordinary tape is refused with 119.
    S_ADD_VIRTUAL_TAPE full{};
    full.VLibVID = 100;
    full.TapeVID = 299;
    full.Tape.ullMaxCapacityB = kSmallest;
    full.Tape.bTapeOnDemand = 1;
    EXPECT_EQ(119u, M_AddVirtualTape(&full));
}

TEST_F(tle_devices, GrowthStaysWithinTheElementAddresses) {
    // Slots from element 65530: six fit below 65536, a seventh would make the next attach refuse the
    // library, and with it the repository.
    S_ADD_VIRTUAL_LIB l = lib_rec(100, 0, 4);
    // The four slots take elements 65530 to 65533. Six slots end at 65535, the last address
    // allowed; a seventh would need 65536.
    l.LibInfo.iFirstSlotEleAddr = 65530;
    ASSERT_EQ(0, cmd(17, &l));
    add_tape(100, 200, "T00");
    S_SET_VLIBRARY_PROPERTY over = prop(100, 7);
    EXPECT_EQ(103u, M_SetVLibProperty(&over));
    EXPECT_EQ(1, traced("TLE_ERROR: SetVLibProperty 100: 7 slots from element 65530 pass the last element "
                        "address"));
    EXPECT_EQ("T00@0 4 slots", slots(100));
    EXPECT_STREQ("", V_LocateLib(100)->BarcodeRange.sStartBarCode) << "nothing changed";

    S_SET_VLIBRARY_PROPERTY fits = prop(100, 6);
    ASSERT_EQ(0u, M_SetVLibProperty(&fits));
    // The limit is tested from both sides: the largest count accepted must also be one that the
    // next attach accepts.
    reattach();
    EXPECT_EQ("T00@0 6 slots", slots(100));
    EXPECT_EQ("", checked());
}

// Slots grown into the drive or IE element range would give two elements one address: refused as a
// range past the last address is, with nothing changed.
TEST_F(tle_devices, GrowthStopsShortOfTheDriveAndIEElements) {
    S_ADD_VIRTUAL_LIB l = lib_rec(100, 0, 4, 2);
    l.LibInfo.iFirstDriveEleAddr = kFirstSlot + 10;  // drives 1010 and 1011
    l.LibInfo.iFirstIEEleAddr = kFirstSlot + 20;     // IE slots 1020 and 1021
    ASSERT_EQ(0, cmd(17, &l));
    for (uint32_t d : {101u, 102u}) {
        S_ADD_VIRTUAL_DRIVE r = drive_rec(100, d, 0);
        ASSERT_EQ(0, cmd(19, &r));
    }
    add_tape(100, 200, "T00");
    // With the first slot at 1000, 11 slots would end at 1010, the first drive, and 30 slots at
    // 1029, beyond both ranges. Ten slots end at 1009, just short of the drives, and are accepted.
    // The refused rows come first, so the library still has its 4 slots when they are checked.
    struct Row {
        int slots;
        uint32_t want;
    } rows[] = {{11, 103}, {30, 103}, {10, 0}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.slots);
        S_SET_VLIBRARY_PROPERTY p = prop(100, r.slots);
        EXPECT_EQ(r.want, M_SetVLibProperty(&p));
        EXPECT_EQ("T00@0 " + std::to_string(r.want ? 4 : r.slots) + " slots", slots(100));
    }
    // The shorter text matches both refusals, and the accepted growth must add no third line.
    EXPECT_EQ(2, traced("TLE_ERROR: SetVLibProperty 100: "));
    EXPECT_EQ(1, traced("TLE_ERROR: SetVLibProperty 100: 11 slots from element 1000 reach the drive or IE elements"));
    EXPECT_EQ("", checked());
}

// Each round lets one write of the growth fail, then re-attaches and compares the device with what
// memory held. A failure may refuse the growth, but it must not leave records that the next attach
// cannot read, nor touch library 110.
TEST_F(tle_devices, AWriteFailureAtEachStepOfTheGrowthLeavesALayoutThatReads) {
    add_lib(100, 0, 10, {{101, 7}});
    add_lib(110, 0, 4);
    add_tape(100, 200, "T00");
    add_tape(110, 210, "U00");
    TLESetScsiExec(failing_exec);
    // The growth writes: library record, old slots, new slots, bitmap, control block, bitmap.
    for (int n = 1; n <= 6; ++n) {
        SCOPED_TRACE("write " + std::to_string(n) + " fails");
        // The fifth write, the control block, puts the new layout in use. A failure of the sixth
        // comes too late to refuse the growth, so that round expects success.
        const bool after_switch = n == 6;
        // The count is cleared before the failure is armed, so that write n means the n-th write
        // of this request and not of the set-up before it.
        g_writes = 0;
        g_fail_at = n;
        // The count asked for must exceed the present one in every round. If a failed round keeps
        // its count, round 1 asks for 11 and stays at 10, the retry below makes it 11, round 2
        // asks for 12, and so on up to 16 in round 6.
        S_SET_VLIBRARY_PROPERTY p = prop(100, 10 + n);
        uint32_t st = M_SetVLibProperty(&p);
        // Disarmed before the re-attach and the second growth, whose own writes have to pass.
        g_fail_at = 0;
        if (after_switch) {
            EXPECT_EQ(0u, st) << "the new layout is in use";
        } else {
            EXPECT_NE(0u, st);
        }
        // Taken from memory before the detach, as the value the device has to confirm.
        const int now = V_LocateLib(100)->iNoSlots;
        reattach();
        EXPECT_EQ(now, V_LocateLib(100)->iNoSlots) << "memory and device agree";
        EXPECT_EQ("T00@0 " + std::to_string(now) + " slots", slots(100));
        EXPECT_EQ("U00@0 4 slots", slots(110));
        // In the last round the final bitmap write never reached the device, so the checker is
        // consulted only for the rounds before it.
        if (!after_switch) {
            EXPECT_EQ("", checked());
        }
        S_SET_VLIBRARY_PROPERTY again = prop(100, now + 1);
        ASSERT_EQ(0u, M_SetVLibProperty(&again)) << "and it grows again";
    }
}

TEST_F(tle_devices, CompressionModeAndTheCoalescingItDrives) {
    add_lib(100, 0, 4, {{101, 7}, {102, 7}});
    // In this mode compression drives the coalescing switches: in every row below they are on
    // exactly when compression is disabled.
    guiCoalesceMode = 1;
    struct Row {
        const char *what;
        uint32_t rep;
        int state, mode;
        int cards;  // -1: the request fails
        uint32_t want;
        int mode_after;           // in the record
        uint8_t disabled_after;   // repository and drives
        uint8_t coalescing_after;
    };
    // The rows run in order, each on the state the last one left. Turning compression off sets the
    // disabled flag; the two refused hardware requests must leave it set, and only the request
    // with three cards clears it. The mode in the caller's record can change too: the off row
    // sends 1 and gets 0 back.
    const Row rows[] = {
        {"unknown repository", 77, 0, 0, 0, 103, 0, 0, 0},
        {"state 2", kRepVID, 2, 1, 0, 103, 1, 0, 0},
        {"mode 3", kRepVID, 1, 3, 0, 103, 3, 0, 0},
        {"off", kRepVID, 0, 1, 0, 0, 0, 1, 1},
        {"hardware with 2 cards", kRepVID, 1, 2, 2, 183, 2, 1, 1},
        {"hardware, the count cannot be read", kRepVID, 1, 2, -1, 183, 2, 1, 1},
        {"hardware with 3 cards", kRepVID, 1, 2, 3, 0, 2, 0, 0},
        {"software", kRepVID, 1, 1, 0, 0, 1, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.cards >= 0) {
            ASSERT_TRUE(kbv_test_set("compression_cards", std::to_string(r.cards)));
        } else {
            // Makes the next request 31 fail once with EIO, so the number of cards stays unknown;
            // the command must refuse then just as it does with too few cards.
            kbv_test_fail_next(31, EIO, 1);
        }
        S_SET_COMPRESSION_MODE m{r.rep, r.state, r.mode};
        EXPECT_EQ(r.want, M_SetCompressionMode(&m));
        EXPECT_EQ(r.mode_after, m.iMode);
        EXPECT_EQ(r.disabled_after, gpRepository->bDisableCompression);
        for (uint32_t dv : {101u, 102u}) EXPECT_EQ(r.disabled_after, V_LocateDrive(dv)->bDisableCompression);
        EXPECT_EQ(r.coalescing_after, gbCoalesceActive.load());
        EXPECT_EQ(r.coalescing_after, gbCoalesceWrites.load());
        // Drops an injected failure that the command may not have used, so that it cannot hit the
        // next row.
        kbv_test_fail_next(31, 0, 0);
    }
    EXPECT_EQ(2u, tle_test_events_of(40116).size());
    // One event for each of the three accepted requests; the refused rows add none. The off row's
    // event still names Software, the mode that was sent, although the record comes back with mode
    // 0.
    std::vector<TleEvent> ev = tle_test_events_of(40119);
    ASSERT_EQ(3u, ev.size());
    EXPECT_EQ((std::vector<std::string>{"Software", "Disabled", std::to_string(kRepVID)}), ev[0].params);
    EXPECT_EQ((std::vector<std::string>{"Hardware", "Enabled", std::to_string(kRepVID)}), ev[1].params);
    EXPECT_EQ(1, traced("TLE_ERROR: Cannot enable HW compression. Number of HW cards : 2"));
    // The last row, software compression, is what the device must hold.
    reattach();
    EXPECT_EQ(0u, gpRepository->bDisableCompression);
    EXPECT_EQ(1u, gpRepository->ucCompressionMode);
    EXPECT_EQ(1u, V_LocateDrive(101)->ucCompressionMode);
}

// When the repository's record cannot be written, the flags in memory, the drives' copies, the
// coalescing switches and the event log must all stay as they were. Both directions are tried,
// since each would leave a different wrong state.
TEST_F(tle_devices, AFailedRepositoryWriteLeavesCompressionAsItWas) {
    add_lib(100, 0, 4, {{101, 7}});
    struct Row {
        const char *what;
        S_SET_COMPRESSION_MODE from, to;
    };
    const Row rows[] = {
        {"turning it off", {kRepVID, 1, 1}, {kRepVID, 0, 1}},
        {"turning it on", {kRepVID, 0, 1}, {kRepVID, 1, 1}},
    };
    TLESetScsiExec(failing_exec);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        guiCoalesceMode = 1;  // compression drives the switch
        // Copies, because the command may write the mode back into the record it is given and the
        // rows are constant.
        S_SET_COMPRESSION_MODE from = r.from, to = r.to;
        ASSERT_EQ(0u, M_SetCompressionMode(&from));
        // The expected values are taken after the first request has succeeded, so they describe
        // the state to be kept and not the fixture's defaults.
        const uint8_t disabled = gpRepository->bDisableCompression, mode = gpRepository->ucCompressionMode;
        const uint8_t coalescing = gbCoalesceActive.load();
        const size_t events = tle_test_events_of(40119).size();
        // Every write is made to fail, so the test does not depend on which write carries the
        // compression setting.
        g_fail_all = true;
        EXPECT_NE(0u, M_SetCompressionMode(&to));
        g_fail_all = false;
        EXPECT_EQ(r.to.iMode, to.iMode) << "the record as sent";
        EXPECT_EQ(disabled, gpRepository->bDisableCompression);
        EXPECT_EQ(mode, gpRepository->ucCompressionMode);
        EXPECT_EQ(disabled, V_LocateDrive(101)->bDisableCompression);
        EXPECT_EQ(mode, V_LocateDrive(101)->ucCompressionMode);
        EXPECT_EQ(coalescing, gbCoalesceActive.load());
        EXPECT_EQ(coalescing, gbCoalesceWrites.load());
        EXPECT_EQ(events, tle_test_events_of(40119).size()) << "no change announced";
        // The re-attach shows that the device, too, kept the earlier setting.
        reattach();
        EXPECT_EQ(disabled, gpRepository->bDisableCompression);
        EXPECT_EQ(disabled, V_LocateDrive(101)->bDisableCompression);
    }
}

TEST_F(tle_devices, TheJobQueueIsReadUnderItsLock) {
    REP_CONTROL_BLOCK *rep = LocRepositoryFromRepID(kRepVID);
    std::vector<JOB *> jobs;
    for (int i = 0; i < 2; ++i) {
        // The jobs belong to the test: they are linked into the repository's list by hand and have
        // to be taken out again before they are freed.
        auto *j = static_cast<JOB *>(calloc(1, sizeof(JOB)));
        memset(j->sJobDesc, 'D', sizeof j->sJobDesc);  // not terminated
        j->ulJobID = 40 + i;
        j->ulJobType = 3;
        strcpy(j->sVBarCode, "VBAR01");
        // Copies 13 characters and no terminator; the answer must stop after 12, at PBAR01234567.
        memcpy(j->sPBarCode, "PBAR0123456789", 13);
        j->TapeVID = 300 + i;
        // Started 30 seconds before the present wall time, which the command has to turn into an
        // elapsed time of 30.
        j->StartTime.tv_sec = uint32_t(bv_wall_sec() - 30);
        j->ulMBXfered = 77;
        ListAddToTail(reinterpret_cast<LIST **>(&rep->JobList.pJobList), &j->List);
        jobs.push_back(j);
    }
    S_GET_NO_JOBSINQ n{kRepVID, -1};
    EXPECT_EQ(0u, M_GetNoJobsInQ(&n));
    EXPECT_EQ(2, n.iJobsInQueue);
    S_GET_NO_JOBSINQ bad{77, -1};
    EXPECT_EQ(103u, M_GetNoJobsInQ(&bad));

    S_GET_JOB_INFO g;
    memset(&g, 0x5A, sizeof g);
    g.RepID = kRepVID;
    // Job numbers count from 0, so 1 is the second job queued: ID 41, tape 301.
    g.iJobNo = 1;
    ASSERT_EQ(0u, M_GetJobInfo(&g));
    EXPECT_EQ(41u, g.Job.ulJobID);
    EXPECT_EQ(301u, g.Job.TapeVID);
    // The description was filled to its last byte, so the command has to end the copy itself,
    // after 79 characters.
    EXPECT_EQ(std::string(79, 'D'), g.Job.sJobDesc);
    EXPECT_STREQ("PBAR01234567", g.Job.sPBarCode);
    EXPECT_EQ(30u, g.Job.ulElapsedTimeSec);
    // With two jobs queued, 2 is the first number past the end and -1 lies before the start.
    for (int no : {2, -1}) {
        S_GET_JOB_INFO past;
        memset(&past, 0x5A, sizeof past);
        past.RepID = kRepVID;
        past.iJobNo = no;
        S_GET_JOB_INFO copy = past;
        EXPECT_EQ(103u, M_GetJobInfo(&past)) << no;
        EXPECT_EQ(0, memcmp(&copy, &past, sizeof past)) << "the record is unchanged";
    }
    S_CANCEL_JOB c{kRepVID, 41};
    // The scripted status has to come back unchanged. The request for repository 77 is refused
    // before the subsystem is called, which is why the log holds a single call.
    tle_phys_placeholder_set("CancelJob", 111);
    EXPECT_EQ(111u, M_CancelJob(&c));
    S_CANCEL_JOB c2{77, 41};
    EXPECT_EQ(103u, M_CancelJob(&c2));
    EXPECT_EQ((std::vector<std::string>{"CancelJob 5 41"}), tle_phys_cmd_calls());
    // The list is emptied before the jobs are freed; otherwise the detach at the end of the test
    // could walk through freed memory.
    rep->JobList.pJobList = nullptr;
    for (JOB *j : jobs) free(j);
}

TEST_F(tle_devices, HostedBackupAnswersTheControlDevice) {
    add_lib(100, 0, 4, {{101, 7}, {102, 7}});
    struct Row {
        bool assign;
        uint32_t vid;
        int id, lun;
        int want;
        const char *trace;
    };
    // The rows build on each other. Drive 101 takes address 3/0, so a second address for 101 and a
    // second drive at 3/0 are both refused, while 3/1 is free for 102. Once 101 has been released,
    // releasing it again finds nothing.
    const Row rows[] = {
        {true, 101, 3, 0, 0, nullptr},
        {true, 101, 4, 0, -EEXIST, "TLE_ERROR: Failed to Assign Vid to Hosted backup Ret=-17 File exists"},
        {true, 102, 3, 0, -EEXIST, nullptr},
        {true, 102, 3, 1, 0, nullptr},
        {false, 101, 0, 0, 0, nullptr},
        {false, 101, 0, 0, -ENOENT,
         "TLE_ERROR: Failed to UnAssign Vid From Hosted backup Ret=-2 No such file or directory"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.vid) + (r.assign ? " assign" : " unassign"));
        uint32_t st;
        if (r.assign) {
            S_ASSIGN_VDEV_TO_LOCAL_SYSTEM a{r.vid, r.id, r.lun};
            st = M_AssignVDevToLocalSystem(&a);
        } else {
            S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM u{r.vid};
            st = M_UnAssignVDevFromLocalSystem(&u);
        }
        // The status is unsigned but carries a negative errno, so it is cast back before the
        // comparison.
        EXPECT_EQ(r.want, int(st));
        if (r.trace) {
            EXPECT_EQ(1, traced(r.trace));
        }
    }
}

TEST_F(tle_devices, PhysicalDeviceCommandsReachTheSubsystem) {
    add_lib(100, 0, 4, {{101, 7}});
    // One library of each type the commands tell apart: 400 has type 0, 410 type 4 and 420 type 5.
    for (auto [vid, type] : {std::pair<uint32_t, int>{400, 0}, {410, 4}, {420, 5}}) {
        _LCB *l = P_AllocLCB();
        l->iLibType = type;
        l->RepVID = kRepVID;
        tle_phys_placeholder_set("P_InitLib", 0);  // listed as if the subsystem had set it up
        ASSERT_EQ(0u, P_InitLib(vid, kClient, l));
    }
    uint32_t vt[2] = {200, 201};
    PHYS_TAPE_INFO pt[2] = {{3, "P00003"}, {4, "P00004"}};
    PHYS_TAPE_INFO bc[2] = {{0, "V00003"}, {0, "V00004"}};
    uint32_t ids[2] = {500, 501};
    struct Row {
        const char *what;
        std::function<uint32_t()> run;
        const char *op;  // scripted status 42 for it; null: no call expected
        uint32_t want;
        std::string call;
    };
    // The bytes 1 to 16 that with_key writes, in the hexadecimal form in which the placeholder
    // logs a key.
    const std::string key = "0102030405060708090a0b0c0d0e0f10";
    auto with_key = [](uint8_t *k) {
        for (int i = 0; i < 16; ++i) k[i] = uint8_t(i + 1);
    };
    // A row with an operation scripts status 42 for it and expects that status back, so the
    // command is seen to pass on the subsystem's answer. A row without one expects the command to
    // decide by itself, with an empty call log.
    const Row rows[] = {
        {"41", [&] {
             S_PHYSEXPORT_TO_DRIVE r{};
             r.PDriveVID = 7; r.TapeVID = 200; r.iExportMode = 2; r.uiDeleteDelayInDays = 9;
             memset(r.sJobDesc, 'J', sizeof r.sJobDesc);
             with_key(r.ucExportKey);
             return M_PhysExportToDrive(&r);
         }, nullptr, 103, ""},  // the real submission: tape 200 is in no vault
        {"42", [&] {
             S_PHYSEXPORT_TO_LIB r{};
             r.PLibVID = 400; r.iNoTapes = 2; r.pVTapeList = vt; r.pPTapeList = pt; r.iExportMode = 1;
             strcpy(r.sJobDesc, "exp"); r.uiDeleteDelayInDays = 3;
             return M_PhysExportToLib(&r);
         }, nullptr, 113, ""},  // the real submission: library 400 has no drives
        {"42 with no tapes", [&] {
             // The tape count stays 0, so the request is refused although both lists are given.
             S_PHYSEXPORT_TO_LIB r{};
             r.PLibVID = 400; r.pVTapeList = vt; r.pPTapeList = pt;
             return M_PhysExportToLib(&r);
         }, nullptr, 103, ""},
        {"47", [&] {
             S_PIMPORT_TAPE_FROM_LIB r{};
             r.PLibVID = 400; r.uiNoTapes = 2; r.pPTapeList = pt; r.pNewTapeVIDList = ids; r.VLibVID = 100;
             r.pVTapeList = bc; r.uiImportMode = 4; strcpy(r.sJobDesc, "imp");
             return M_PImportTapeFromLib(&r);
         }, "ImportTapeFromLib",  42,
         "400 {3:[P00003],4:[P00004]} {500,501} 2 100 {0:[V00003],0:[V00004]} 4 [imp] " + std::string(32, '0')},
        {"47 without new VIDs", [&] {
             // The list of new VIDs stays null, which is allowed: the call goes through and the
             // log shows null in its place.
             S_PIMPORT_TAPE_FROM_LIB r{};
             r.PLibVID = 400; r.uiNoTapes = 1; r.pPTapeList = pt; r.VLibVID = 100; r.pVTapeList = bc;
             return M_PImportTapeFromLib(&r);
         }, "ImportTapeFromLib", 42, "400 {3:[P00003]} null 1 100 {0:[V00003]} 0 [] " + std::string(32, '0')},
        {"48", [&] {
             S_PIMPORT_TAPE_FROM_DRIVE r{};
             r.DriveVID = 8; r.VLibVID = 100; r.NewTapeVID = 600; r.uiSlot = 2; r.uiImportMode = 1;
             // Thirteen characters without a terminator; the subsystem must receive the first 12,
             // ABCDEFGHIJKL.
             memcpy(r.sBarCode, "ABCDEFGHIJKLM", 13);
             strcpy(r.sJobDesc, "d");
             with_key(r.ucImportKey);
             return M_PImportTapeFromDrive(&r);
         }, "ImportTapeFromDrive", 42, "8 100 2 600 1 [ABCDEFGHIJKL] [d] " + key},
        {"50", [&] { S_PHYS_RESETLIB r{400}; return M_PhysResetLibrary(&r); }, "P_ResetDevice", 42, "400"},
        {"33 on a physical library", [&] { S_RESET_LIB r{410}; return M_ResetLibrary(&r); }, "P_ResetDevice", 42,
         "410"},
        {"33 on a virtual library", [&] { S_RESET_LIB r{100}; return M_ResetLibrary(&r); }, nullptr, 0, ""},
        {"33 on neither", [&] { S_RESET_LIB r{999}; return M_ResetLibrary(&r); }, nullptr, 103, ""},
        {"66", [&] {
             S_ENABLE_HARLANK400 r{};
             r.RepID = kRepVID; r.PLibVID = 410; r.iLibType = 4;
             strcpy(r.LibConfig.libName, "manager"); r.LibConfig.category = 12;
             return M_EnableK400Library(&r);
         }, "P_HARLANK400Enable", 42, "5 410 4 [manager] 12"},
        {"69 type 4", [&] { S_PHYS_INVENTORY r{410}; return M_PhysInventory2(&r); }, "P_HARLANK400Inventory", 42,
         ""},
        {"69 type 5", [&] { S_PHYS_INVENTORY r{420}; return M_PhysInventory2(&r); }, nullptr, 0, ""},
        {"69 type 0", [&] { S_PHYS_INVENTORY r{400}; return M_PhysInventory2(&r); }, nullptr, 103, ""},
        {"69 unknown", [&] { S_PHYS_INVENTORY r{999}; return M_PhysInventory2(&r); }, nullptr, 103, ""},
        {"70", [&] { S_GET_ENABLED_LIB_STATUS r{410, 4, 0}; return M_GetEnabledLibStatus(&r); },
         "P_HARLANK400GetLibStatus", 42, "410 4"},
        {"70 unknown", [&] { S_GET_ENABLED_LIB_STATUS r{999, 4, 0}; return M_GetEnabledLibStatus(&r); }, nullptr,
         103, ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // The log and the scripted statuses are shared by all rows, so both are cleared before
        // each one; a leftover 42 could otherwise answer for the wrong operation.
        tle_phys_cmd_calls_reset();
        tle_phys_placeholder_reset();
        if (r.op) tle_phys_placeholder_set(r.op, 42);
        EXPECT_EQ(r.want, r.run());
        std::vector<std::string> calls = tle_phys_cmd_calls();
        if (r.op && !r.call.empty()) {
            EXPECT_EQ(std::vector<std::string>{std::string(r.op) + " " + r.call}, calls);
        } else if (r.op) {
            // Where a row gives no argument text, only the number of calls is compared.
            EXPECT_EQ(1, tle_phys_placeholder_calls(r.op));
        } else {
            EXPECT_TRUE(calls.empty());
        }
    }
}

// Sets a policy with a key, then switches the policy off, and checks after a re-attach which
// values were replaced and which were kept.
TEST_F(tle_devices, ArchivePolicyAndKeyAreStored) {
    add_lib(100, 0, 4, {{101, 7}});
    S_SET_LIB_ARCH_POLICY a{};
    a.VLibVID = 100;
    a.PLibVID = 400;
    a.uiAutoArchPolicy = 2;
    a.uiDeleteDelayInDays = 5;
    for (int i = 0; i < 16; ++i) a.ucExportKey[i] = uint8_t(0xA0 + i);
    a.bSetExportKey = 1;
    ASSERT_EQ(0u, M_SetLibArchPolicy(&a));
    EXPECT_EQ(1, traced("TLE_INFO: SetLibArchPolicy:  new encryption key"));
    // Starts as a copy, so only the three fields changed below differ. The policy becomes 0, while
    // the delay of 5 days and the key stay stored.
    S_SET_LIB_ARCH_POLICY off = a;
    off.uiAutoArchPolicy = 0;
    off.uiDeleteDelayInDays = 99;  // kept: the policy is off
    off.bSetExportKey = 0;
    ASSERT_EQ(0u, M_SetLibArchPolicy(&off));
    S_SET_LIB_ARCH_POLICY unknown = a;
    unknown.VLibVID = 999;
    EXPECT_EQ(103u, M_SetLibArchPolicy(&unknown));
    reattach();
    PVIRTUAL_LIBRARY l = V_LocateLib(100);
    EXPECT_EQ(0u, l->uiAutoArchPolicy);
    EXPECT_EQ(400u, l->AutoArchPLibVID);
    EXPECT_EQ(5u, l->uiDeleteDelayInDays);
    EXPECT_EQ(0, memcmp(l->ucKeyBuf, a.ucExportKey, 16));
}

// A physical library of the placeholder lists (freed at detach with its repository's devices).
_LCB *phys_lib(uint32_t vid, int type, int slots) {
    _LCB *l = P_AllocLCB();
    l->iLibType = type;
    l->RepVID = kRepVID;
    strcpy(l->sVendorID, "ACMEPHYSX");  // 9 characters: 8 are reported
    // Fourteen characters, of which the information command reports the first 12, PLIBSERIAL00.
    strcpy(l->sSerialNumber, "PLIBSERIAL0001");
    l->iNoSlots = slots;
    l->iFirstSlotEleAddr = 1000;
    // The slot and drive arrays are allocated here and not released by the detach, so the test
    // that uses this library has to free them.
    l->pSlots = static_cast<_PHYSSLOT *>(calloc(size_t(slots), sizeof(_PHYSSLOT)));
    l->pDrives = static_cast<_DCB **>(calloc(TLE_PLIB_MAX_DRIVES, sizeof(_DCB *)));
    tle_phys_placeholder_set("P_InitLib", 0);  // listed as if the subsystem had set it up
    EXPECT_EQ(0u, P_InitLib(vid, kClient, l));
    return l;
}

// Lists a drive with the subsystem and appends it to the library's array, which has room for
// TLE_PLIB_MAX_DRIVES entries and is not checked here. The results are tested with EXPECT because
// ASSERT cannot be used in a function that returns a value.
_DCB *phys_drive(_LCB *l, uint32_t vid, int status, int home, const char *bc) {
    _DCB *d = P_AllocDrive();
    d->RepVID = kRepVID;
    d->iDriveStatus = status;
    d->iHomeSlotEleAddr = home;
    strcpy(d->sBarCode, bc);
    tle_phys_placeholder_set("P_InitDrive", 0);
    EXPECT_EQ(0u, P_InitDrive(vid, kClient, 0, l, d));
    l->pDrives[l->iDrivesInLib++] = d;
    return d;
}

// Covers the tape list, the library's information and status, and the drive information on one
// library whose fields are changed between the parts. The order of the parts and of the rows
// matters, since each starts from the state left before it.
TEST_F(tle_devices, PhysicalLibraryStatusAndTapes) {
    _LCB *l = phys_lib(400, 0, 5);
    for (int s : {0, 2, 3}) {
        l->pSlots[s].iSlotStatus = 1;
        snprintf(l->pSlots[s].sBarCode, 13, "SLOT%d", s);
    }
    // Slot 1 is not marked full, so it gives no entry of its own; its barcode is used only for the
    // cartridge in drive 401, whose home element 1001 is slot 1 counted from 1000.
    strcpy(l->pSlots[1].sBarCode, "HOME1");  // the home slot of the loaded drive's cartridge
    phys_drive(l, 401, 2, 1001, "DRV1");
    phys_drive(l, 402, 1, 1004, "EMPTY");
    phys_drive(l, 403, 2, 999, "STRAY");  // a home element outside the slots
    l->iNoTapes = 5;

    struct ListRow {
        const char *what;
        int allocated;
        int type;
        std::string want;
    };
    // Each entry reads location/slot/drive/barcode, with location 1 for a slot and 2 for a drive.
    // Slots come first, then drives, up to the number allocated. Drive 402, with status 1, gives
    // no entry. For drive 403 the home element 999 leads to no slot, so slot 0 and the drive's own
    // barcode are reported.
    const ListRow lists[] = {
        {"all", 10, 0, "1/0/0/SLOT0 1/2/0/SLOT2 1/3/0/SLOT3 2/1/401/HOME1 2/0/403/STRAY"},
        {"stops at the allocation", 4, 0, "1/0/0/SLOT0 1/2/0/SLOT2 1/3/0/SLOT3 2/1/401/HOME1"},
        {"two", 2, 0, "1/0/0/SLOT0 1/2/0/SLOT2"},
        {"none", 0, 0, ""},
        {"negative", -3, 0, ""},
        {"behind a library manager the drive names the cartridge", 10, 4,
         "1/0/0/SLOT0 1/2/0/SLOT2 1/3/0/SLOT3 2/1/401/DRV1 2/0/403/STRAY"},
    };
    for (const ListRow &r : lists) {
        SCOPED_TRACE(r.what);
        l->iLibType = r.type;
        // The count and the pointer start with values no correct answer has, so an empty list
        // proves that the command cleared both.
        S_GET_PTAPE_LIST g{400, r.allocated, -1, reinterpret_cast<PTAPE_INFO *>(uintptr_t(1))};
        ASSERT_EQ(0u, M_GetPTapeList(&g));
        std::string got;
        for (int i = 0; i < g.iReturned; ++i) {
            const PTAPE_INFO &t = g.pTapeList[i];
            got += (i ? " " : "") + std::to_string(t.uiTapeLocation) + "/" + std::to_string(t.uiSlotNo) + "/" +
                   std::to_string(t.TapeDriveVID) + "/" + t.sBarCode;
        }
        EXPECT_EQ(r.want, got);
        if (g.iReturned == 0) {
            EXPECT_EQ(nullptr, g.pTapeList);
        }
        // The command allocates the list and the caller frees it; for an empty list this is free
        // of a null pointer, which does nothing.
        free(g.pTapeList);
    }
    // Several rows reach drive 403, so the message is expected at least once and not exactly once.
    EXPECT_LE(1, traced("TLE_ERROR: GetPTapeInfo: HomeSlotAddr of Tape in Drive 403 is incorrect"));
    S_GET_PTAPE_LIST unknown{999, 10, -1, nullptr};
    EXPECT_EQ(103u, M_GetPTapeList(&unknown));

    // The library's status follows its TEST UNIT READY.
    l->iLibType = 0;
    struct StatusRow {
        const char *what;
        uint32_t tur;
        int type;
        const char *vendor;
        int status;
        bool asked;
    };
    // The status carries over from row to row: 0x8009 and 0x048D turn 5 into 4, and a good answer
    // turns it back. Other failures keep the 4, and so do the last two rows, where the library is
    // not asked at all and a good answer would have made it 5.
    const StatusRow statuses[] = {
        {"ready", 0, 0, "ACME", 5, true},          {"80h/09h", 0x8009, 0, "ACME", 4, true},
        {"back", 0, 0, "ACME", 5, true},           {"04h/8Dh", 0x048D, 0, "ACME", 4, true},
        {"other failures keep it", 0x0401, 0, "ACME", 4, true}, {"256", 256, 0, "ACME", 4, true},
        {"behind a manager", 0, 4, "ACME", 4, false}, {"its vendor", 0, 0, "STK", 4, false},
    };
    for (const StatusRow &r : statuses) {
        SCOPED_TRACE(r.what);
        // The hook is in place only around this one command and is taken out again below, so the
        // rest of the test uses the normal path.
        TLESetScsiExec(tur_exec);
        g_tur = r.tur;
        g_turs = 0;
        l->iLibType = r.type;
        strcpy(l->sVendorID, r.vendor);
        S_GET_PHYS_LIB_INFO g;
        memset(&g, 0x5A, sizeof g);
        g.PLibVID = 400;
        ASSERT_EQ(0u, M_GetPhysLibraryInfo(&g));
        EXPECT_EQ(r.status, g.LibInfo.iLibraryStatus);
        // The new status has to be kept in the library too, not only reported, because the next
        // row starts from it.
        EXPECT_EQ(r.status, l->iLibraryStatus);
        EXPECT_EQ(r.asked, g_turs.load() == 1);
        TLESetScsiExec(nullptr);
        EXPECT_EQ(3, g.LibInfo.iDrivesInLib);
        // The fourth entry must be 0 although the record was filled with 0x5A, which shows that
        // the command clears the unused part of the list.
        EXPECT_EQ((std::vector<uint32_t>{401, 402, 403, 0}),
                  std::vector<uint32_t>(g.LibInfo.DriveList, g.LibInfo.DriveList + 4));
        EXPECT_STREQ("PLIBSERIAL00", g.LibInfo.sSerialNumber);
        EXPECT_EQ(0, g.LibInfo.iACSID) << "not an ACSLS library";
    }
    l->iLibType = 5;
    l->iAcsid = 1;
    l->iLsmid = 2;
    l->iCategory = 3;
    strcpy(l->sIPAddr, "192.0.2.7");
    strcpy(l->sVendorID, "ACMEPHYSX");
    S_GET_PHYS_LIB_INFO g{};
    g.PLibVID = 400;
    ASSERT_EQ(0u, M_GetPhysLibraryInfo(&g));
    // The library's category is what the client receives as the pool ID.
    EXPECT_EQ((std::vector<int>{1, 2, 3}), (std::vector<int>{g.LibInfo.iACSID, g.LibInfo.iLSMID, g.LibInfo.iPoolID}));
    EXPECT_STREQ("192.0.2.7", g.LibInfo.sIPAddress);
    EXPECT_STREQ("ACMEPHYS", g.LibInfo.sVendorID);
    S_GET_PHYS_LIB_INFO none{};
    none.PLibVID = 999;
    EXPECT_EQ(103u, M_GetPhysLibraryInfo(&none));

    // A drive that cannot be reached keeps its status; the drive's own status is not changed.
    S_GET_PHYS_DRIVE_INFO di;
    memset(&di, 0x5A, sizeof di);
    di.PDriveVID = 401;
    ASSERT_EQ(0u, M_GetPhysDriveInfo(&di));
    // Drive 401 was set up with status 2 and must still report it.
    EXPECT_EQ(2, di.DriveInfo.iDriveStatus);
    EXPECT_EQ(401u, di.DriveInfo.VID);
    EXPECT_EQ(0, di.DriveInfo.sName[0]);
    S_GET_PHYS_DRIVE_INFO dn{};
    dn.PDriveVID = 999;
    EXPECT_EQ(103u, M_GetPhysDriveInfo(&dn));
    free(l->pSlots);  // the detach frees the blocks only
    free(l->pDrives);
    // The pointers and the count are cleared together, so that the detach finds no drives to
    // follow through the freed arrays.
    l->pSlots = nullptr;
    l->pDrives = nullptr;
    l->iDrivesInLib = 0;
}

}  // namespace
