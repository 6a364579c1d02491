// Making tapes in stand-alone drives and deleting tapes, library drives, libraries and stand-alone
// drives through the command table: memory, the records on the repository device (read back by the
// independent reader and a fresh attach), the events and the daemon's notices.

#include "tle_mgmt_tapes_fixture.h"
#include "tle_phys.h"
#include "tle_phys_records.h"

using namespace tletapes;

namespace {

// Drives the management commands through the command table on top of TapesDisk and checks every
// result from several sides: the structures in memory, the stored records, the events and the
// notices to the daemon. The tests use where() to turn a library's whole tape layout into one
// string, so a tape that is lost, doubled or misplaced shows up in a single comparison. Most tests
// end by attaching afresh and looking objects up again, which proves that the change reached the
// records and not just memory.
class tle_mgmt_tapes_delete : public TapesDisk {
  protected:
    // "VID@slot" of every full slot of the library, then "VID@drive" of every drive holding a tape.
    static std::string where(uint32_t libvid) {
        PVIRTUAL_LIBRARY l = V_LocateLib(libvid);
        if (!l) return "<no library>";
        std::string out;
        for (int i = 0; i < l->iNoSlots; ++i)
            if (l->pSlots[i].iSlotStatus == 1)
                out += std::to_string(l->pSlots[i].VID) + "@" + std::to_string(i) + " ";
        for (int i = 0; i < l->iDrivesInLib; ++i)
            if (l->pDrives[i]->pVirtualTape)
                out += std::to_string(l->pDrives[i]->pVirtualTape->VID) + "@d" +
                       std::to_string(l->pDrives[i]->VID) + " ";
        // Counts the linked list separately from iNoTapes and prints both, as in "2/2 tapes", so a
        // delete that updates one and not the other is caught. The walk expects a null-terminated
        // list whose links can be taken as the tapes' own addresses.
        int listed = 0;
        for (VIRTUAL_TAPE *t = l->pTapes; t; t = reinterpret_cast<VIRTUAL_TAPE *>(t->List.next)) ++listed;
        return out + std::to_string(l->iNoTapes) + "/" + std::to_string(listed) + " tapes";
    }
};

TEST_F(tle_mgmt_tapes_delete, ATapeMadeInAStandAloneDrive) {
    make_lib(0, 6, 2, 1);
    tape(0, 2001, "08C00002");  // the third barcode the drive would make
    sa_drive(kSADrive);
    sa_drive(kSADrive + 1);
    // The rows run in order against the same drives, so the loaded state and the barcode counter
    // carry over from one row to the next.
    struct Row {
        const char *what;
        uint32_t drive, tape;
        uint8_t media;
        int want;
        const char *bc;  // written back into the record
    };
    // The first three requests are refused before a barcode is made, so "GIVEN" comes back
    // untouched. A loaded drive is refused later: 3002 fails with 2 but still uses up 08C00001.
    // The next number, 08C00002, belongs to tape 2001, so 3004 gets 08C00003.
    const Row rows[] = {
        {"unknown drive", 999, 3001, 2, 103, "GIVEN"},
        {"a library's drive", kLib + 1, 3001, 2, 103, "GIVEN"},
        {"media the drive does not take", kSADrive, 3001, 7, 124, "GIVEN"},
        {"made and loaded", kSADrive, 3001, 2, 0, "08C00000"},
        {"the drive is loaded", kSADrive, 3002, 2, 2, "08C00001"},
        {"another drive, its own counter", kSADrive + 1, 3003, 2, 0, "08D00000"},
        {"a barcode in use is skipped", kSADrive, 3004, 2, 2, "08C00003"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        std::string bc;
        EXPECT_EQ(r.want, create_in_sa(r.drive, r.tape, r.media, &bc));
        EXPECT_EQ(r.bc, bc);
    }
    EXPECT_EQ(1, traced("TLE_ERROR: Incompatible Media 7"));
    EXPECT_EQ(1, traced("TLE_ERROR: CreateSAVTape:Drive is not a standalone drive 101"));
    // The prefix would also match 3002 and 3004, so this shows that refused tapes send no notice.
    // The last field is the drive holding the tape.
    EXPECT_EQ((std::vector<std::string>{"tapelocation 3001 [08C00000] 2 -1 -1 300",
                                        "tapelocation 3003 [08D00000] 2 -1 -1 301"}),
              notices("tapelocation 30", 2));
    std::vector<TleEvent> ev = tle_test_events_of(40073);
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ((std::vector<std::string>{"3001", "300"}), ev[0].params);
    EXPECT_EQ("\"08C00000\"", tape_check(3001, "s['barcode']"));
    reattach();
    PVIRTUAL_TAPE_DRIVE d = V_LocateDrive(kSADrive);
    ASSERT_NE(nullptr, d);
    EXPECT_EQ(2, d->iDriveStatus);
    ASSERT_NE(nullptr, d->pVirtualTape);
    EXPECT_EQ(3001u, d->pVirtualTape->VID);
}

TEST_F(tle_mgmt_tapes_delete, DeletingTapesWhereverTheyAre) {
    make_lib(0, 6, 2, 2);
    tape(0, 2001, "D01");
    tape(1, 2002, "D02");
    tape(2, 2003, "D03");
    host_move(kFirstSlot + 1, kFirstDrive + 1);
    // A tape moved to the import/export element leaves the library for the vault, which is why
    // 2003 is missing from the layout asserted below.
    host_move(kFirstSlot + 2, kFirstIE);
    sa_drive(kSADrive);
    ASSERT_EQ(0, create_in_sa(kSADrive, 3001));
    // The first command may be answered with a pending unit attention, and the second must then
    // succeed. With those used up, the attention checked after the deletes can only come from
    // them.
    host({0, 0, 0, 0, 0, 0});
    ASSERT_EQ(0u, host({0, 0, 0, 0, 0, 0}).status) << "attentions taken";
    ASSERT_EQ("2001@0 2002@d102 2/2 tapes", where(kLib));

    struct Row {
        uint32_t vid;
        int want;
        std::string lib;  // the library afterwards
    };
    // Deleting a tape in the vault or in the stand-alone drive must leave the library's string as
    // it was. The repeated 3001 shows that a tape already deleted is reported as 106.
    const Row rows[] = {
        {2001, 0, "2002@d102 1/1 tapes"}, {2002, 0, "0/0 tapes"},  // moved home from its drive first
        {2003, 0, "0/0 tapes"},                                    // the vault's
        {3001, 0, "0/0 tapes"},                                    // the stand-alone drive's
        {3001, 106, "0/0 tapes"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.vid);
        S_DEL_VIRTUAL_TAPE d{r.vid};
        EXPECT_EQ(r.want, cmd(22, &d));
        EXPECT_EQ(r.lib, where(kLib));
    }
    EXPECT_EQ(1, traced("TLE_ERROR: Cannot Locate Tape 3001 in virtual libs,SA drives or vault"));
    EXPECT_EQ("6/28/00", host({0, 0, 0, 0, 0, 0}).kcq) << "the door was opened";
    EXPECT_FALSE(in_vault(2003));
    EXPECT_EQ(1, V_LocateDrive(kSADrive)->iDriveStatus);
    EXPECT_EQ("[[null, null, null, null, null, null], [], [1, 1, 1]]",
              repo("[s['libraries'][0]['contents'], s['vault']['vids'], [d['status'] for d in "
                   "s['drive_records']]]"));
    // The tapes' devices stay for the management side to delete.
    EXPECT_TRUE(notices("deletetape").empty());
    // A fresh attach finds the stand-alone drive empty: its deleted tape is not loaded again.
    reattach();
    PVIRTUAL_TAPE_DRIVE sa = V_LocateDrive(kSADrive);
    ASSERT_NE(nullptr, sa);
    EXPECT_EQ(1, sa->iDriveStatus);
    EXPECT_EQ(nullptr, sa->pVirtualTape);
    EXPECT_EQ("0/0 tapes", where(kLib));
}

// Walks one delete through a forced unload failure, a real refusal and a success. The cartridge
// has to be unloaded before anything is released, so after each failure the tape must still be in
// slot 3.
TEST_F(tle_mgmt_tapes_delete, ADirectAccessTapeGivesItsCartridgeBack) {
    make_lib(0, 6, 2, 1);
    _LCB *pl = P_AllocLCB();
    pl->RepVID = kRepVID;
    pl->iFirstSlotEleAddr = 4000;
    // Listed as if the subsystem had set them up.
    tle_phys_placeholder_set("P_InitLib", 0);
    tle_phys_placeholder_set("P_InitDrive", 0);
    ASSERT_EQ(0u, P_InitLib(400, kClient, pl));
    _DCB *pd = P_AllocDrive();
    pd->RepVID = kRepVID;
    pd->iHomeSlotEleAddr = 4007;
    ASSERT_EQ(0u, P_InitDrive(401, kClient, 0, pl, pd));
    VIRTUAL_TAPE *t = add_record(3, 2100, "DA0001");
    t->bDirectAccess = 1;
    t->hPhysDrive = pd;
    // The home slot and the drive are this server's reservations until the cartridge is back.
    std::vector<_PHYSSLOT> slots(8);
    slots[7].iSlotStatus = 3;
    slots[7].bLocked = 1;
    pl->pSlots = slots.data();
    pl->iNoSlots = 8;
    ASSERT_TRUE(P_TryReserveDrive(pd, nullptr));

    tle_phys_placeholder_set("P_UnloadTape", 77);
    S_DEL_VIRTUAL_TAPE d{2100};
    EXPECT_EQ(77, cmd(22, &d)) << "the unload's failure";
    EXPECT_EQ("2100@3 1/1 tapes", where(kLib));
    EXPECT_TRUE(P_DriveReserved(pd));
    // Adding 0 hands the macro a plain integer value instead of a reference to the field itself.
    EXPECT_EQ(1, slots[7].bLocked + 0);
    tle_phys_placeholder_reset();
    // The drive's UNLOAD goes out for real; without an attachment SCSI execution refuses it.
    EXPECT_EQ(-6, cmd(22, &d)) << "no cartridge is unloaded here";
    EXPECT_EQ("2100@3 1/1 tapes", where(kLib));
    // Clears the call count as well, so the single call expected below belongs to the successful
    // delete.
    tle_phys_placeholder_reset();
    tle_phys_placeholder_set("P_UnloadTape", 0);
    EXPECT_EQ(0, cmd(22, &d));
    EXPECT_EQ("0/0 tapes", where(kLib));
    EXPECT_EQ(1, tle_phys_placeholder_calls("P_UnloadTape"));
    EXPECT_EQ(0, slots[7].bLocked + 0);
    EXPECT_FALSE(P_DriveReserved(pd));
    EXPECT_EQ(1, pl->iFreeDrives);
    // The array belongs to the local vector, so the library must let go of it before the vector is
    // destroyed.
    pl->pSlots = nullptr;
    // Unlike the ordinary tapes of the previous test, this one does produce a deletetape notice,
    // and the two failed attempts add none.
    EXPECT_EQ((std::vector<std::string>{"deletetape 2100"}), notices("deletetape", 1));
}

TEST_F(tle_mgmt_tapes_delete, DeletingDrivesAndLibraries) {
    // Library 200 with its drive 201 is there to survive: its drive must be refused when named
    // under kLib, and its records must outlast kLib's.
    make_lib(0, 4, 1, 1, "ACME", "CHANGER", 0, 200);
    make_lib(0, 6, 2, 3);
    tape(0, 2001, "L01");
    tape(1, 2002, "L02");
    tape(2, 2003, "L03");
    host_move(kFirstSlot + 0, kFirstDrive + 0);
    host_move(kFirstSlot + 1, kFirstDrive + 1);
    ASSERT_EQ("2003@2 2001@d101 2002@d102 3/3 tapes", where(kLib));

    struct Row {
        const char *what;
        uint32_t lib, drive;
        uint32_t job;  // the job check's answer
        int want;
        std::string after;
    };
    // The refusals come first and must leave the layout unchanged. An unknown library gives 103
    // here, as an unknown drive does, whereas the library delete further down answers 108. In the
    // last row tape 2001 returns from drive 101 to slot 0, where it started.
    const Row rows[] = {
        {"a drive of another library", kLib, 201, 0, 103, "2003@2 2001@d101 2002@d102 3/3 tapes"},
        {"unknown drive", kLib, 999, 0, 103, "2003@2 2001@d101 2002@d102 3/3 tapes"},
        {"unknown library", 999, 101, 0, 103, "2003@2 2001@d101 2002@d102 3/3 tapes"},
        {"a job on the library", kLib, 101, 1, 137, "2003@2 2001@d101 2002@d102 3/3 tapes"},
        {"its tape goes home first", kLib, 101, 0, 0, "2001@0 2003@2 2002@d102 3/3 tapes"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        tle_phys_placeholder_set("CheckIfAnyJobsRunningOnVLib", r.job);
        S_DEL_VIRTUAL_DRIVE d{r.lib, r.drive};
        EXPECT_EQ(r.want, cmd(20, &d));
        EXPECT_EQ(r.after, where(kLib));
    }
    // The later drives moved down: the one that was at 501 answers at 500 now.
    EXPECT_EQ(2, lib->iDrivesInLib);
    EXPECT_EQ((std::vector<uint32_t>{kLib + 2, kLib + 3}),
              (std::vector<uint32_t>{lib->pDrives[0]->VID, lib->pDrives[1]->VID}));
    EXPECT_EQ(nullptr, V_LocateDrive(kLib + 1));
    ASSERT_EQ(0u, host({0, 0, 0, 0, 0, 0}).status);
    // Asks for element status as a host would, so the shift is checked in the reported addresses
    // too: drive 102, still holding L02, is now the first drive element, and the empty 103 follows
    // it.
    Decoded st = status_all();
    EXPECT_TRUE(st.e[kFirstDrive].full);
    EXPECT_EQ("L02", st.e[kFirstDrive].pvol);
    EXPECT_FALSE(st.e[kFirstDrive + 1].full);
    EXPECT_EQ("[[100, 2], [200, 1]]", repo("sorted([l['vid'], l['drives']] for l in s['libraries'])"));

    // The library with its two drives, the loaded one emptied first.
    tle_phys_placeholder_set("CheckIfAnyJobsRunningOnVLib", 1);
    S_DEL_VIRTUAL_LIB busy{kLib};
    EXPECT_EQ(137, cmd(18, &busy));
    tle_phys_placeholder_set("CheckIfAnyJobsRunningOnVLib", 0);
    S_DEL_VIRTUAL_LIB none{999};
    EXPECT_EQ(108, cmd(18, &none));
    S_DEL_VIRTUAL_LIB del{kLib};
    ASSERT_EQ(0, cmd(18, &del));
    EXPECT_EQ(nullptr, V_LocateLib(kLib));
    for (uint32_t dv : {kLib + 2, kLib + 3}) EXPECT_EQ(nullptr, V_LocateDrive(dv));
    // The first event comes from the single drive delete, the other two from deleting the library,
    // which reports each remaining drive as well as itself.
    std::vector<TleEvent> drives = tle_test_events_of(40055);
    ASSERT_EQ(3u, drives.size());
    EXPECT_EQ((std::vector<std::string>{"101", "100"}), drives[0].params);
    EXPECT_EQ((std::vector<std::string>{"102", "100"}), drives[1].params);
    EXPECT_EQ((std::vector<std::string>{"103", "100"}), drives[2].params);
    std::vector<TleEvent> libs = tle_test_events_of(40058);
    ASSERT_EQ(1u, libs.size());
    EXPECT_EQ((std::vector<std::string>{"100", "ACME", "CHANGER"}), libs[0].params);
    EXPECT_EQ("[[[1, 200], [2, 201]], 7]", repo("[s['entries'], s['bits']]"));
    reattach();
    EXPECT_EQ(nullptr, V_LocateLib(kLib));
    ASSERT_NE(nullptr, V_LocateLib(200));
    EXPECT_EQ(1, V_LocateLib(200)->iDrivesInLib);
}

TEST_F(tle_mgmt_tapes_delete, DeletingAStandAloneDriveSendsItsTapeToTheVault) {
    make_lib(0, 6, 2, 1);
    sa_drive(kSADrive);
    sa_drive(kSADrive + 1);
    std::string bc;
    ASSERT_EQ(0, create_in_sa(kSADrive, 3001, 2, &bc));
    S_DELSTANDALONE_VIRTUALDRIVE lib_drive{kLib + 1};
    EXPECT_EQ(103, cmd(24, &lib_drive)) << "a library's drive is command 20's";
    EXPECT_NE(nullptr, V_LocateDrive(kLib + 1));
    // Making the tape sends a tapelocation notice of its own, so the log is restarted to leave
    // just the one for the move to the vault.
    fresh_daemon_log();
    // Covers a loaded drive and an empty one; both deletes succeed, but only the first has a tape
    // to send away.
    for (uint32_t vid : {kSADrive, kSADrive + 1}) {
        S_DELSTANDALONE_VIRTUALDRIVE d{vid};
        EXPECT_EQ(0, cmd(24, &d)) << vid;
        EXPECT_EQ(nullptr, V_LocateDrive(vid));
    }
    EXPECT_TRUE(in_vault(3001));
    // The tape keeps its barcode, and the final -1 stands where the drive's number was while it
    // was loaded.
    EXPECT_EQ((std::vector<std::string>{"tapelocation 3001 [" + bc + "] 3 -1 -1 -1"}),
              notices("tapelocation", 1));
    std::vector<TleEvent> ev = tle_test_events_of(40061);
    ASSERT_EQ(2u, ev.size());
    EXPECT_EQ((std::vector<std::string>{"300", "ACME", "TAPE"}), ev[0].params);
    // The default of 0 makes a missing key count the same as a stored zero.
    EXPECT_EQ("[[3001], 0]", repo("[s['vault']['vids'], s['types'].get('3', 0)]"));
    S_DELSTANDALONE_VIRTUALDRIVE gone{kSADrive};
    EXPECT_EQ(103, cmd(24, &gone));
    reattach();
    EXPECT_TRUE(in_vault(3001));
    EXPECT_EQ(nullptr, V_LocateDrive(kSADrive));
}

}  // namespace
