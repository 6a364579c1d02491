// Devices rebuilt at attach from the records of the device area.
#include <sstream>

#include "tle_mgmt.h"
#include "ipc_testkit.h"
#include "tle_attach_fixture.h"
#include "tle_init.h"
#include "tle_locate.h"
#include "tle_testkit.h"
#include "tle_vtape.h"
#include "corelink.h"
#include "vdev.h"
#include "zavivuipc.h"

using namespace tleattach;

namespace {

// Sends command code 19 straight to the command handler in this process; 0 means the drive was
// added. The library must already exist, so callers add it first with code 17.
int add_drive(uint32_t lib, uint32_t vid) {
    S_ADD_VIRTUAL_DRIVE r = drive_rec(lib, vid);
    return TLEMgmtCmdHandler(&r, 19);
}

// A tape record placed in a slot with a trusted copy in its slot record.
uint32_t put_tape(VIRTUAL_LIBRARY *l, int k, uint32_t vid) {
    VIRTUAL_TAPE *t = nullptr;
    // A failed allocation returns 100, and callers compare the result with 0, so it shows up as a
    // failed add.
    if (AllocVirtualTapeStruct(&t)) return 100;
    memcpy(t->ucSig, kTLETapeSig, TLE_TAPE_SIG_LEN);
    t->VID = vid;
    snprintf(t->sBarCode, sizeof t->sBarCode, "BC%04u", vid);
    t->ulTapeHdrSize512B = 128;
    t->ullMaxCapacityB = 1ull << 30;
    t->ParentLibVID = l->VID;
    // The cast treats the list head as a plain LIST pointer, which works only while List is the
    // first member of the tape record. The tape count is kept by hand in step with the list.
    ListAddToTail(reinterpret_cast<LIST **>(&l->pTapes), &t->List);
    l->iNoTapes++;
    // Status 1 marks a full slot. Status and tape pointer are both set before Rep_UpdateSlotInfo
    // is called, because that call gets nothing but the library and the slot to work from.
    l->pSlots[k].iSlotStatus = 1;
    l->pSlots[k].pVirtualTape = t;
    return Rep_UpdateSlotInfo(l, &l->pSlots[k]);
}

// Everything a restart must bring back, in a canonical text.
std::string dump(const REP_CONTROL_BLOCK *r) {
    std::ostringstream o;
    // Locations are printed in table order, so a rebuild that finds the same devices in another
    // order also counts as a difference.
    for (uint32_t i = 0; i < r->ulTotalDevices; ++i)
        o << "loc " << r->DevLoc[i].uiDevType << " " << r->DevLoc[i].VID << " " << r->DevLoc[i].ulFirstBlock << "+"
          << r->DevLoc[i].ulNoBlocks << "\n";
    // The next pointer is cast directly to a library, which relies on List being its first member;
    // the drive loop below does the same.
    for (VIRTUAL_LIBRARY *l = r->pVLibs; l; l = reinterpret_cast<VIRTUAL_LIBRARY *>(l->List.next)) {
        char ser[13];
        TLELibSerialForClients(l, ser);
        o << "lib " << l->VID << " type " << l->iLibType << " serial " << l->sSerialNumber << " client " << ser
          << " slots " << l->iNoSlots << " media " << int(l->ucMediaType) << " cap " << l->ullMaxCapacityB
          << " tapes " << l->iNoTapes << "\n";
        // Only full slots are printed, each with its index, so a tape that comes back in another
        // slot changes the text.
        for (int k = 0; k < l->iNoSlots; ++k)
            if (l->pSlots[k].iSlotStatus == 1)
                o << " slot " << k << " " << l->pSlots[k].VID << " " << l->pSlots[k].pVirtualTape->sBarCode << "\n";
        for (int j = 0; j < l->iDrivesInLib; ++j) o << " drive " << l->pDrives[j]->VID << "\n";
    }
    for (VIRTUAL_TAPE_DRIVE *d = r->pVDrives; d; d = reinterpret_cast<VIRTUAL_TAPE_DRIVE *>(d->List.next))
        o << "drive " << d->VID << " type " << d->iDriveType << " serial " << d->sSerialNumber << " lib ["
          << d->sLibrarySerialNo << "] wwnn " << std::hex << d->uiWWNN << std::dec << " status " << d->iDriveStatus
          << "\n";
    return o.str();
}

// Fixture for tests that write records, detach, perhaps damage the disk image, and attach again.
// Its helpers cover rebuilds that are expected to fail: one plants a disk error, the other waits
// for the rebuild to stop without asking for success.
class tle_rebuild : public AttachDisk {
  protected:
    // Commands of one opcode on repository blocks first..last fail with a medium error.
    static int medium_error(uint64_t first, uint64_t last, int opcode) {
        san_fault f{};
        f.kind = SAN_F_MEDIUM_ERROR;
        f.unit = 0;
        f.path = -1;
        f.lba_first = first;
        f.lba_last = last;
        f.opcode = opcode;
        // Callers require a result of 0 or more before they go on; otherwise the attach would run
        // without the fault and the test would prove nothing.
        return kbv_test_fault(f);
    }
    // An attach whose rebuild runs to its end, whatever that is.
    void attach_to_the_end() {
        // An ASSERT in a void helper leaves only the helper, so the calling test still runs its
        // own checks after a failure here.
        ASSERT_EQ(0, attach_cmd());
        ASSERT_TRUE(wait_status(5));
        ASSERT_EQ(0, continue_cmd());
        // Waits at most about 10 seconds (2000 times 5 ms). Running out raises no failure here;
        // the caller's checks on the repository and attachments have to catch it.
        for (int i = 0; i < 2000 && TLEAttachInProgress(kRepVID); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
};

// Adapter between the message from the client process and the handler that add_drive calls
// directly, so both roads end in the same code.
int tle_commands(ioctllib_msg *m) {
    return TLEMgmtCmdHandler(m->buffer, m->function_code);
}
// Refuses every message. It is passed as the other handler to init_mgtcmd, so a command that went
// to the wrong one would return -25 and not 0.
int no_codes(ioctllib_msg *) {
    return -25;
}

std::string hex(const void *p, size_t n) {
    std::string s;
    // Room for two digits and the terminator.
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        // The cast to uint8_t matters: a negative plain char would be widened with its sign, so
        // 0xc1 would print as ffffffc1 and be cut to "ff".
        snprintf(b, sizeof b, "%02x", static_cast<const uint8_t *>(p)[i]);
        s += b;
    }
    return s;
}

// tools/mgtcmd -t, a client process of its own: the command's result; *out its "record" line.
int mgtcmd(int code, const void *rec, size_t n, std::string *out = nullptr) {
    int rc = -1;
    std::string o = bvtest_output(std::string(TLE_MGTCMD) + " -t " + std::to_string(code) + " " + hex(rec, n), &rc);
    // Both "result " and "record " are 7 characters long, hence the + 7 below. The record is n
    // bytes printed as two digits each, so n * 2 characters are taken.
    size_t p = o.find("result ");
    if (out) {
        size_t r = o.find("record ");
        *out = r == std::string::npos ? "" : o.substr(r + 7, n * 2);
    }
    // Without a result line the answer is -999, which no test here expects, so a client that
    // failed to run is not mistaken for a command that returned 0.
    return p == std::string::npos ? -999 : atoi(o.c_str() + p + 7);
}

// Builds two libraries, six library drives, a standalone drive and ten tapes, then compares the
// text dump from before the detach with the one after the attach.
TEST_F(tle_rebuild, DevicesComeBackAfterDetachAndAttach) {
    attach_fully();
    S_ADD_VIRTUAL_LIB a = lib_rec(100, 0, 20, 1), b = lib_rec(200, 3, 6, 1);
    ASSERT_EQ(0, cmd(17, &a));
    for (uint32_t d = 101; d <= 104; ++d) ASSERT_EQ(0, add_drive(100, d));
    ASSERT_EQ(0, cmd(17, &b));
    for (uint32_t d = 201; d <= 202; ++d) ASSERT_EQ(0, add_drive(200, d));
    // A standalone drive has no library to lead to its repository, so the record names the
    // repository itself.
    S_ADD_STANDALONE_VIRTUALDRIVE sa{};
    sa.RepID = kRepVID;
    sa.VID = 300;
    strcpy(sa.DriveInfo.sVendorID, "ACME");
    ASSERT_EQ(0, cmd(23, &sa));
    VIRTUAL_LIBRARY *l = V_LocateLib(100);
    // Tapes 1000 to 1009 go into the even slots 0 to 18. The gaps show whether slot positions are
    // kept or the tapes are merely packed together.
    for (int k = 0; k < 10; ++k) ASSERT_EQ(0u, put_tape(l, k * 2, 1000 + uint32_t(k)));
    // The node name is changed after the drive was created, so the comparison also covers a later
    // update and not just the record written by the add.
    S_SET_VIRTUALDRIVE_WWNN w{};
    w.VID = 102;
    w.uiWWNN = 0x500a0b0c0d0e0f01ull;
    ASSERT_EQ(0, cmd(122, &w));
    // Taken before the detach, which removes the repository record that dump walks.
    std::string before = dump(LocRepositoryFromRepID(kRepVID));
    ASSERT_EQ(0, detach_cmd());
    EXPECT_EQ(0, attachments());
    EXPECT_EQ(nullptr, LocateCommandQ(101));

    // Attached again by a separate client process through the command road: 3, 121, then 120 until 0.
    ASSERT_EQ(0, init_mgtcmd(no_codes, tle_commands));
    S_ATTACH_REPOSITORY at{};
    at.RepID = kRepVID;
    at.iClientID = kClient;
    memcpy(at.ucMACAddress, kMac, 6);
    ASSERT_EQ(0, mgtcmd(3, &at, sizeof at));
    // Status 5 has to be reached before code 121 is sent; the same order is used wherever these
    // tests attach step by step.
    ASSERT_TRUE(wait_status(5));
    S_CONTINUE_REPOSITORY_INIT ci{kRepVID};
    ASSERT_EQ(0, mgtcmd(121, &ci, sizeof ci));
    // The status goes out as -1, so a reply that never filled it in would end in ffffffff and not
    // pass for 0.
    S_CHECK_REPOSITORY chk{kRepVID, -1};
    std::string rec;
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(0, mgtcmd(120, &chk, sizeof chk, &rec));
        // Eight bytes in little-endian order: repository 5 as 05000000, then status 0 as 00000000.
        if (rec == "0500000000000000") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Checked again after the loop, since the loop also ends when its 200 tries are used up.
    EXPECT_EQ("0500000000000000", rec);
    shutdown_mgtcmd();
    REP_CONTROL_BLOCK *r = LocRepositoryFromRepID(kRepVID);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(before, dump(r));
    // One trace line for each of the ten tapes: they came from the copies in the slot records, as
    // they have no devices of their own.
    EXPECT_EQ(10, traced("retrieved from SLOT INFO block"));
    // Every device runs its thread; each drive's first command sees the power-on reset.
    for (uint32_t vid : {100u, 200u}) EXPECT_NE(nullptr, LocateCommandQ(int(vid))) << vid;
    for (uint32_t vid : {101u, 102u, 103u, 104u, 201u, 202u, 300u}) {
        // Six zero bytes are the SCSI command TEST UNIT READY, which moves no data but does report
        // a pending unit attention.
        TestRequest tur(vid, {0, 0, 0, 0, 0, 0});
        ASSERT_EQ(0, TLECommandDispatcher(&tur.rq)) << vid;
        ASSERT_TRUE(tur.wait()) << vid;
        EXPECT_EQ("6/29/00", tur.kcq()) << vid;
        EXPECT_LT(0, traced("[tde_" + std::to_string(vid) + "]")) << vid;
    }
    int rc = -1;
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
    EXPECT_NE(std::string::npos, out.find("\"full\": 10")) << out;
    ASSERT_EQ(0, detach_cmd());
    for (uint32_t vid : {100u, 200u}) EXPECT_LT(0, traced("[rae_" + std::to_string(vid) + "]")) << vid;
}

// Tape 1001 exists only in its slot record. A normal attach accepts that copy, as the test above
// shows; with the setting on, the attach goes to the tape's device instead and finds none.
TEST_F(tle_rebuild, ForceReadSettingReadsSlotTapesFromTheirDevices) {
    attach_fully();
    S_ADD_VIRTUAL_LIB a = lib_rec(100, 0, 4, 1);
    ASSERT_EQ(0, cmd(17, &a));
    ASSERT_EQ(0u, put_tape(V_LocateLib(100), 1, 1001));
    ASSERT_EQ(0, detach_cmd());
    // The management side activates tapes; tape 1001 has no device to attach.
    ASSERT_EQ(0, init_zavivuipc());
    // The management side is scripted to report success, so the tape is dropped because its device
    // is absent and not because the request was refused.
    auto mgtd = std::make_unique<FakeMgtd>(root_.sub("/tmp/mgtd.log"), std::vector<std::string>{"tle_vdevop result 0"});
    ASSERT_TRUE(mgtd->started());
    // Set while the repository is detached, so that the next attach is the one that sees it.
    S_SET_ATTACH_REP_MODE m{1};
    ASSERT_EQ(0, cmd(95, &m));
    attach_fully();
    // The tape has no device here: it is dropped from its slot, and the setting is cleared.
    EXPECT_EQ(1, traced("TLE_INFO: The tape 1001 may not exist any more"));
    EXPECT_EQ(0, V_LocateLib(100)->iNoTapes);
    EXPECT_EQ(0, gbForceReadAllTapesDuringInit.load());
    ASSERT_EQ(0, detach_cmd());
    mgtd.reset();
    deinit_zavivuipc();
}

TEST_F(tle_rebuild, DamagedDriveCountEndsTheRebuildAndDetaches) {
    attach_fully();
    S_ADD_VIRTUAL_LIB a = lib_rec(100, 0, 4, 1);
    ASSERT_EQ(0, cmd(17, &a));
    ASSERT_EQ(0, add_drive(100, 101));
    // Saved now because the location table goes away with the detach.
    uint32_t block = LocRepositoryFromRepID(kRepVID)->DevLoc[0].ulFirstBlock;
    ASSERT_EQ(0, detach_cmd());
    // 2c 01 00 00 is 0x12c, or 300, in little-endian order. The length 4 is given because the
    // string would otherwise end at its first zero byte.
    patch(uint64_t(block) * 512 + 124, std::string("\x2c\x01\x00\x00", 4));  // iDrivesInLib 300
    // Taken after the damage was written, so the comparison at the end shows that the failed
    // rebuild changed neither the first 64 KiB nor the two blocks of the library record.
    std::string image = file_bytes(0, 65536) + file_bytes(uint64_t(block) * 512, 1024);
    ASSERT_EQ(0, attach_cmd());
    ASSERT_TRUE(wait_status(5));
    ASSERT_EQ(0, continue_cmd());
    for (int i = 0; i < 2000 && TLEAttachInProgress(kRepVID); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Tells a rebuild that ended by itself from a wait that merely ran out.
    EXPECT_FALSE(TLEAttachInProgress(kRepVID));
    EXPECT_EQ(3, status());  // the detach removed the record
    EXPECT_EQ(1, traced("TLE_ERROR: !!!! Corrupted Repository...!!!! iDrivesInLib"));
    EXPECT_EQ(nullptr, gpRepository);
    EXPECT_EQ(0, attachments());
    EXPECT_EQ(image, file_bytes(0, 65536) + file_bytes(uint64_t(block) * 512, 1024));
}

TEST_F(tle_rebuild, OlderImageIsConvertedInPlace) {
    // The tape of slot 0 on a disk of its own, with a header of the old format (header size 0).
    const uint8_t tapeGuid[16] = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8,
                                  0xc9, 0xca, 0xcb, 0xcc, 0xcd, 0xce, 0xcf, 0xd0};
    const uint32_t tapeStart = 2060000;
    ASSERT_EQ(0, add_disk(1001, 20000, tapeStart, tapeGuid));
    VIRTUAL_TAPE *t = nullptr;
    ASSERT_EQ(0u, AllocVirtualTapeStruct(&t));
    memcpy(t->ucSig, kTLETapeSig, TLE_TAPE_SIG_LEN);
    t->VID = 1001;
    strcpy(t->sBarCode, "OLD001");
    t->ullMaxCapacityB = 1ull << 30;
    // Size 0 marks the old format; after the attach the same field is expected to be 10240.
    t->ulTapeHdrSize512B = 0;
    std::string hdr(512, '\0');
    ASSERT_EQ(0, TLEEncodeVirtualTape(t, reinterpret_cast<uint8_t *>(&hdr[0])));
    // The record served only to encode the header and was never put in a list, so the test frees
    // it itself.
    free(t);
    patch(uint64_t(tapeStart) * 512, hdr);
    int rc = -1;
    std::string gen = bvtest_output("python3 " + bvtest_source_dir() + "/tests/tle/fixtures/tle_old_repo_gen.py " +
                                        backing() + " 5 1001",
                                    &rc);
    ASSERT_EQ(0, rc) << gen;
    ASSERT_EQ(0, init_zavivuipc());
    auto mgtd = std::make_unique<FakeMgtd>(root_.sub("/tmp/mgtd.log"), std::vector<std::string>{"tle_vdevop result 0"});
    ASSERT_TRUE(mgtd->started());

    attach_fully();
    EXPECT_EQ(1, traced("TLE_INFO: Copying CVT1 DevLoc structs from offset 136 to offset 208"));
    std::string cb = file_bytes(0, 512);
    EXPECT_EQ(4, uint8_t(cb[26]));
    EXPECT_EQ(819200u, le32(cb, 48));
    // The sum is block 4352, where the library record starts. Slot records are read from 4354, the
    // drive from 4356 and the physical library from 4357.
    const uint32_t dev = 128 + 4032 + 128 + 64;
    std::string lib = file_bytes(uint64_t(dev) * 512, 1024);
    EXPECT_EQ(1, lib[244]);  // bDoorOpened in its place
    EXPECT_EQ(7u, le32(lib, 248));
    EXPECT_EQ(3u, le32(lib, 260));
    EXPECT_EQ(40u, le32(lib, 268));
    EXPECT_EQ(0x12345678u, le32(lib, 272));  // ulPolicyRunTime
    // The seven values from byte 276 to 300 must alternate 1, 0, 1, 0, 1, 0, 1, so a field moved
    // by one place would show.
    for (int d = 0; d < 7; ++d) EXPECT_EQ(uint32_t(d % 2 == 0), le32(lib, 276 + 4 * size_t(d))) << d;
    EXPECT_EQ(4u, le32(lib, 440));
    std::string drv = file_bytes(uint64_t(dev + 4) * 512, 512);
    EXPECT_EQ(77u, le32(drv, 256));  // uiNextBC
    EXPECT_EQ(2, drv[332]);          // ucMediaType
    EXPECT_EQ(1000u, le32(drv, 316));
    EXPECT_EQ(4u, le32(drv, 452));
    std::string plib = file_bytes(uint64_t(dev + 5) * 512, 1024);
    EXPECT_EQ(5u, le32(plib, 284));  // RepVID
    EXPECT_EQ(4u, le32(plib, 292));
    std::string slot = file_bytes(uint64_t(dev + 2) * 512, 512);
    // The 15 bytes are the 14 visible characters of the signature and its zero byte.
    EXPECT_EQ(std::string("~~~TLE-TAPE~~~\0", 15), slot.substr(40, 15));
    EXPECT_EQ("OLD001", std::string(slot.c_str() + 36 + 28));

    VIRTUAL_LIBRARY *l = V_LocateLib(100);
    ASSERT_NE(nullptr, l);
    ASSERT_EQ(1, l->iNoTapes);
    EXPECT_EQ(10240u, l->pSlots[0].pVirtualTape->ulTapeHdrSize512B);
    EXPECT_EQ(1, l->iDrivesInLib);
    EXPECT_EQ(1, V_LocateDrive(101)->ucCompressionMode);
    EXPECT_EQ(1, LocRepositoryFromRepID(kRepVID)->ucCompressionMode);
    // The physical library of the records is left out while no device 400 can be attached, and code
    // 84 says so; once its initialisation succeeds, code 84 lists it.
    EXPECT_EQ(nullptr, P_LocateLib(400));
    EXPECT_EQ(1, traced("TLE_ERROR: Init Physical Library 400 failed 105"));
    EXPECT_EQ(105, cmd(84, nullptr));
    EXPECT_EQ(nullptr, P_LocateLib(400));
    // Makes the next physical library initialisation return 0, so the repeated code 84 can finish
    // what the attach left out.
    tle_phys_placeholder_set("P_InitLib", 0);
    EXPECT_EQ(0, cmd(84, nullptr));
    EXPECT_NE(nullptr, P_LocateLib(400));
    EXPECT_EQ(0, cmd(84, nullptr)) << "nothing left to set up";
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
    ASSERT_EQ(0, detach_cmd());
    // The physical library that was added late must also go with the detach.
    EXPECT_EQ(nullptr, P_LocateLib(400));
    mgtd.reset();
    deinit_zavivuipc();
}

// Slot records are read many at a time: a library larger than one read-ahead comes back whole, and an
// unreadable record ends the rebuild at that slot, after the slots before it.
TEST_F(tle_rebuild, SlotRecordsAcrossReadAheadsAndAnUnreadableOne) {
    attach_fully();
    const int kSlots = 1500;
    S_ADD_VIRTUAL_LIB a = lib_rec(100, 0, kSlots, 1);
    ASSERT_EQ(0, cmd(17, &a));
    // Both ends of the library and the slots on either side of 1024, with long empty stretches
    // between them.
    const int full[] = {0, 1, 1022, 1023, 1024, 1025, 1400, kSlots - 1};
    for (int k : full) ASSERT_EQ(0u, put_tape(V_LocateLib(100), k, 2000 + uint32_t(k)));
    // Copied by value, as the table it comes from does not survive the detach.
    const REP_DEV_LOC e = LocRepositoryFromRepID(kRepVID)->DevLoc[0];
    std::string before = dump(LocRepositoryFromRepID(kRepVID));
    ASSERT_EQ(0, detach_cmd());
    attach_fully();
    EXPECT_EQ(before, dump(LocRepositoryFromRepID(kRepVID)));
    EXPECT_EQ(8, traced("retrieved from SLOT INFO block"));
    ASSERT_EQ(0, detach_cmd());

    // Slot records follow the library's own blocks, one block each, so this is the record of slot
    // 1030. That slot is empty and lies between the full slots 1025 and 1400.
    const uint64_t bad = uint64_t(e.ulFirstBlock) + e.ulNoBlocks + 1030;
    // 0x28 is READ(10), so only reads of that one block fail.
    ASSERT_GE(medium_error(bad, bad, 0x28), 0);
    attach_to_the_end();
    EXPECT_EQ(1, traced("TLE_ERROR: Read SLOT Info failed"));
    // Trace lines add up over the test: 8 from the good attach, then 6 for slots 0, 1 and 1022 to
    // 1025. Slots 1400 and 1499 are never reached.
    EXPECT_EQ(8 + 6, traced("retrieved from SLOT INFO block"));  // slots 0 to 1025 again
    EXPECT_EQ(nullptr, gpRepository);
    EXPECT_EQ(0, attachments());
}

TEST_F(tle_rebuild, FailedConversionRewriteEndsTheRebuild) {
    int rc = -1;
    std::string gen = bvtest_output("python3 " + bvtest_source_dir() + "/tests/tle/fixtures/tle_old_repo_gen.py " +
                                        backing() + " 5 1001",
                                    &rc);
    ASSERT_EQ(0, rc) << gen;
    const uint32_t lib = 128 + 4032 + 128 + 64;
    std::string before = file_bytes(uint64_t(lib) * 512, 1024);
    // 0x2A is WRITE(10). Reads of the two library blocks still work, so the old record is found
    // and only its rewrite fails.
    ASSERT_GE(medium_error(lib, lib + 1, 0x2A), 0);  // writes only
    attach_to_the_end();
    EXPECT_EQ(1, traced("TLE_ERROR: Upgrade CVT1: UpdateLibInfo Failed"));
    EXPECT_EQ(1u, tle_test_events_of(40087).size());
    EXPECT_EQ(nullptr, gpRepository);
    EXPECT_EQ(0, attachments());
    // The library record must still hold its old bytes, not a half-converted mix.
    EXPECT_EQ(before, file_bytes(uint64_t(lib) * 512, 1024));
}

}  // namespace
