// Assignment, removal and reset of physical libraries and drives through the management handler, on
// a repository made by the attach commands and the simulated changer through the real road. What is
// stored is read back by the repository checker, where the cartridges are from the simulator.
#include <functional>
#include <thread>

#include "tle_attach_fixture.h"
#include "tle_phys_cmds.h"
#include "tle_phys_fixture.h"
#include "tle_phys_init.h"
#include "tle_phys_lists.h"
#include "tle_phys_records.h"
#include "tle_phys_scsi.h"
#include "tle_repository.h"
#include "tle_testkit.h"

namespace {

using tleattach::kRepVID;
using namespace tlephys;


// The changer and its drives beside a repository disk, the repository attached (formatted).
class PhysAssign : public tleattach::AttachDisk {
  protected:
    void SetUp() override {
        kbv_test_reset();
        tlog_reopen();
        tle_phys_placeholder_reset();
        gbEnableDebug = 1;
        Layout l;
        l.extra = kRepDisk;
        ASSERT_TRUE(kbv_test_lay_out(root_, san_xml(l).c_str()));
        ASSERT_TRUE(zv_test_start_on_kernel());
        ASSERT_EQ(0, brevan_vdevexec_startup());
        InitThreadMaster();
        TLEInstallDriveEmulation();
        ASSERT_EQ(0, add_disk(kRepVID, tleattach::kRepBlocks, 0, tleattach::kRepGuid));
        add_type0_devices();
        attach_fully(1);
    }
    void TearDown() override {
        sim_clear_faults();
        AttachDisk::TearDown();
    }
    int assign_lib(uint32_t rep = kRepVID, uint32_t vid = kLibVID) {
        S_ASSIGN_PHYSICAL_LIB r{rep, vid, "PLIB"};
        return cmd(5, &r);
    }
    int assign_drive(uint32_t lib, uint32_t vid, uint32_t rep = kRepVID) {
        S_ASSIGN_PHYSICAL_DRIVE r{rep, lib, vid, "PDRIVE"};
        return cmd(6, &r);
    }
    int unassign_lib(uint32_t vid = kLibVID) {
        S_UNASSIGN_PHYSICAL_LIB r{vid};
        return cmd(7, &r);
    }
    int unassign_drive(uint32_t vid) {
        S_UNASSIGN_PHYSICAL_DRIVE r{vid};
        return cmd(8, &r);
    }
    int reset(uint32_t vid = kLibVID) {
        S_PHYS_RESETLIB r{vid};
        return cmd(50, &r);
    }
    // The library with its three drives.
    _LCB *assemble() {
        EXPECT_EQ(0, assign_lib());
        for (int n = 0; n < kDrives; ++n) EXPECT_EQ(0, assign_drive(kLibVID, kDriveVID0 + uint32_t(n))) << n;
        return P_LocateLib(kLibVID);
    }
    // The checker's table entries ([type, VID], ...) as printed by Python, or its faults.
    std::string stored() const {
        return over_summary("tle_repo_check.py " + backing(), "print(s['entries'])");
    }
    std::string device_text(const _LCB *l) const {
        return l ? std::string(l->sVendorID) + "|" + l->sProductID : "none";
    }
};

using tle_phys_assign = PhysAssign;

TEST_F(tle_phys_assign, LibraryAndDrivesAreSetUpStoredAndAnnounced) {
    _LCB *lib = assemble();
    ASSERT_NE(nullptr, lib);
    EXPECT_STREQ("PLIB", lib->sName);
    EXPECT_EQ(kRepVID, lib->RepVID);
    EXPECT_EQ(kDrives, lib->iDrivesInLib);
    EXPECT_EQ(kDrives, lib->iFreeDrives);
    EXPECT_EQ(2, lib->iNoTapes);
    for (int n = 0; n < kDrives; ++n) {
        _DCB *d = P_LocateDrive(kDriveVID0 + uint32_t(n));
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(lib, d->hLib);
        EXPECT_EQ(kFirstDrive + n, d->iDriveEleAddr);
        EXPECT_STREQ("PDRIVE", d->sName);
    }
    // A drive whose library VID is no library is stand-alone.
    uint32_t alone = P_GetNoStandAloneDrive();
    ASSERT_EQ(0, assign_drive(0, kDriveVID0 + kDrives));
    EXPECT_EQ(alone + 1, P_GetNoStandAloneDrive());
    EXPECT_EQ(nullptr, P_LocateDrive(kDriveVID0 + kDrives)->hLib);
    EXPECT_EQ("[[4, 40], [5, 41], [5, 42], [5, 43], [6, 44]]", stored());

    std::vector<TleEvent> ev = tle_test_events_of(40037);
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ((std::vector<std::string>{"40", "ACME    ", "SIMLIB          "}), ev[0].params);
    ev = tle_test_events_of(40041);
    ASSERT_EQ(4u, ev.size());
    EXPECT_EQ((std::vector<std::string>{"44", "TAPECO  ", "LTO-4 DRIVE     "}), ev[3].params);
    EXPECT_TRUE(tle_test_events_of(40067).empty());
    S_PHYS_INVENTORY inv{kLibVID};
    EXPECT_EQ(0, cmd(49, &inv));
}

// A changer with one data transfer element more than a library's drive table holds: the 65th drive
// is refused.
class PhysAssignMany : public PhysAssign {
  protected:
    static constexpr int kMany = TLE_PLIB_MAX_DRIVES + 1;
    void SetUp() override {
        kbv_test_reset();
        tlog_reopen();
        tle_phys_placeholder_reset();
        std::string x = R"(<?xml version="1.0"?>
<san>
  <kernel fetch_wake_ms="50" honour_write_through="false"/>
)" + std::string(kRepDisk) +
                        R"(  <changer name="lib" vendor="ACME" product="SIMLIB" revision="0100" serial="LIBMANY001"
           first-slot="4096" slots="4" first-ie="16" ie="1" first-drive="256" guid="00112233445566778899aabbccee0000">
    <path adapter="1" channel="0" id="2" lun="0"/>
)";
        for (int i = 0; i < kMany; ++i) x += "    <drive unit=\"t" + std::to_string(i) + "\"/>\n";
        x += "  </changer>\n";
        char guid[40];
        for (int i = 0; i < kMany; ++i) {
            snprintf(guid, sizeof guid, "00112233445566778899aabbccee%04x", i + 1);
            x += "  <tape name=\"t" + std::to_string(i) + "\" vendor=\"TAPECO\" product=\"LTO-4 DRIVE\" revision=\"B63Z\" "
                 "serial=\"MANY" + std::to_string(1000 + i) + "\" guid=\"" + guid + "\"><path adapter=\"2\" channel=\"0\" id=\"" +
                 std::to_string(i) + "\" lun=\"0\"/></tape>\n";
        }
        x += "</san>\n";
        ASSERT_TRUE(kbv_test_lay_out(root_, x.c_str()));
        ASSERT_TRUE(zv_test_start_on_kernel());
        ASSERT_EQ(0, brevan_vdevexec_startup());
        InitThreadMaster();
        TLEInstallDriveEmulation();
        ASSERT_EQ(0, add_disk(kRepVID, tleattach::kRepBlocks, 0, tleattach::kRepGuid));
        for (int i = 0; i <= kMany; ++i) {
            uint8_t g[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xee, 0, 0};
            g[14] = uint8_t(i >> 8);
            g[15] = uint8_t(i);
            uint8_t vg[16];
            memcpy(vg, g, 16);
            vg[0] = 0xA0;
            vg[1] = uint8_t(i);
            uint32_t vid = kLibVID + uint32_t(i);
            std::vector<uint8_t> r = mgt_add_vdev_rec(int32_t(vid), 0, 1, vg, kInq, {{g, 0, 0}});
            ASSERT_EQ(0, ioctl_callback(2, r.data(), int(r.size()))) << vid;
            std::vector<uint8_t> cl = mgt_clients_rec(int32_t(vid), {{tleattach::kClient, 3}});
            ASSERT_EQ(0, ioctl_callback(4, cl.data(), int(cl.size())));
        }
        attach_fully(1);
    }
};

using tle_phys_assign_many = PhysAssignMany;

TEST_F(tle_phys_assign_many, TheSixtyFifthDriveIsRefused) {
    ASSERT_EQ(0, assign_lib());
    _LCB *lib = P_LocateLib(kLibVID);
    ASSERT_NE(nullptr, lib);
    ASSERT_EQ(kMany, lib->iTotalDrivesInLib);
    for (int i = 0; i < TLE_PLIB_MAX_DRIVES; ++i) ASSERT_EQ(0, assign_drive(kLibVID, kLibVID + 1 + uint32_t(i))) << i;
    EXPECT_EQ(TLE_PLIB_MAX_DRIVES, lib->iDrivesInLib);
    EXPECT_EQ(kFirstDrive + TLE_PLIB_MAX_DRIVES - 1, lib->pDrives[TLE_PLIB_MAX_DRIVES - 1]->iDriveEleAddr);
    EXPECT_EQ(151, assign_drive(kLibVID, kLibVID + kMany));
    EXPECT_EQ(nullptr, P_LocateDrive(kLibVID + kMany));
    EXPECT_EQ(TLE_PLIB_MAX_DRIVES, lib->iDrivesInLib);
}

// What the commands refuse, each leaving the lists and the stored table as they were.
TEST_F(tle_phys_assign, RefusalsChangeNothing) {
    assemble();
    const std::string before = stored();
    const int libs = tle_phys_lib_count(), drives = tle_phys_drive_count();
    struct Row {
        const char *what;
        std::function<int()> run;
        int want;
    } rows[] = {
        {"library of no repository", [&] { return assign_lib(99, 45); }, 108},
        {"drive of no repository", [&] { return assign_drive(kLibVID, 44, 99); }, 108},
        {"library twice", [&] { return assign_lib(); }, 117},
        {"drive twice", [&] { return assign_drive(kLibVID, kDriveVID0); }, 117},
        // The changer has three data transfer elements, all assigned.
        {"one drive more than the changer has", [&] { return assign_drive(kLibVID, kDriveVID0 + kDrives); }, 151},
        {"a library of no repository", [&] { return unassign_lib(999); }, 171},
        {"a drive of no repository", [&] { return unassign_drive(999); }, 171},
        {"code 33 on neither kind of library", [&] {
             S_RESET_LIB r{999};
             return cmd(33, &r);
         }, 103},
        {"code 50 on an unknown VID", [&] { return reset(999); }, 0},
        {"code 50 on a drive", [&] { return reset(kDriveVID0); }, 0},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(r.want, r.run());
        EXPECT_EQ(libs, tle_phys_lib_count());
        EXPECT_EQ(drives, tle_phys_drive_count());
        EXPECT_EQ(before, stored());
    }
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: Physical Lib 40 already has max tape drives assigned.."));
}

TEST_F(tle_phys_assign, LibraryInUseIsNotUnassigned) {
    _LCB *lib = assemble();
    const std::string before = stored();
    _DCB *held = P_LockDrive(kDriveVID0 + 1);
    ASSERT_NE(nullptr, held);
    EXPECT_EQ(116, unassign_lib());
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: LibUnAssign failed, some of the drives in lib 40 in use"));
    EXPECT_EQ(lib, P_LocateLib(kLibVID));
    EXPECT_EQ(kDrives, lib->iDrivesInLib);
    EXPECT_EQ(before, stored());
    // The drive alone is refused too while reserved.
    EXPECT_EQ(109, unassign_drive(kDriveVID0 + 1));
    ASSERT_EQ(0u, P_FreeDrive(held));
    // A command in flight (the command lock held elsewhere) or an inventory (the update lock) is in use
    // as well, and not waited for.
    for (pthread_mutex_t *held : {&lib->Access, &lib->Update}) {
        pthread_mutex_lock(held);
        std::thread other([this] { EXPECT_EQ(116, unassign_lib()); });
        other.join();
        pthread_mutex_unlock(held);
    }
    EXPECT_EQ(2, tle_test_traced("TLE_ERROR: LibUnAssign failed, lib 40 in use"));
    EXPECT_EQ(0, unassign_lib());
    EXPECT_EQ(nullptr, P_LocateLib(kLibVID));
    EXPECT_EQ(0, tle_phys_drive_count());
    EXPECT_EQ("[]", stored());
    std::vector<TleEvent> ev = tle_test_events_of(40038);
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ((std::vector<std::string>{"40", "ACME    ", "SIMLIB          "}), ev[0].params);
    EXPECT_EQ(3u, tle_test_events_of(40042).size());
    EXPECT_EQ((std::vector<uint32_t>{kLibVID}), tle_phys_placeholder_noted("TC_DeleteAllStubTapesDueToUnassignPLib"));
}

// A drive taken out of its library leaves the others in place and the stored count right; a record
// stored but not set up (no device at attach) is deleted all the same.
TEST_F(tle_phys_assign, DrivesLeaveOneByOne) {
    _LCB *lib = assemble();
    _DCB *last = P_LocateDrive(kDriveVID0 + 2);
    ASSERT_EQ(0, unassign_drive(kDriveVID0));
    EXPECT_EQ(nullptr, P_LocateDrive(kDriveVID0));
    EXPECT_EQ(2, lib->iDrivesInLib);
    EXPECT_EQ(2, lib->iFreeDrives);
    EXPECT_EQ(last, lib->pDrives[1]);
    EXPECT_EQ(nullptr, lib->pDrives[2]);
    EXPECT_EQ("[[4, 40], [5, 42], [5, 43]]", stored());

    ASSERT_EQ(0, assign_drive(0, kDriveVID0 + kDrives));
    _DCB *alone = P_LocateDrive(kDriveVID0 + kDrives);
    P_UnlinkDrive(alone);
    P_DetachDevice(alone->hAttach);
    free(alone);
    uint32_t standalone = P_GetNoStandAloneDrive();
    ASSERT_EQ(0, unassign_drive(kDriveVID0 + kDrives));
    EXPECT_EQ(1, tle_test_traced("Unable to locate physical drive 44"));
    EXPECT_EQ(standalone, P_GetNoStandAloneDrive());
    EXPECT_EQ("[[4, 40], [5, 42], [5, 43]]", stored());
    std::vector<TleEvent> ev = tle_test_events_of(40042);
    ASSERT_EQ(2u, ev.size());
    ASSERT_FALSE(ev[1].params.empty());
    EXPECT_EQ("44", ev[1].params[0]);
    for (size_t i = 1; i < ev[1].params.size(); ++i) EXPECT_EQ("", ev[1].params[i]) << "no identity known";
    // The same for a library: "N/A" in the event.
    _LCB *l = P_LocateLib(kLibVID);
    P_UnlinkLib(l);
    ASSERT_EQ(0, unassign_lib());
    EXPECT_EQ("[]", stored());
    ev = tle_test_events_of(40038);
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ((std::vector<std::string>{"40", "N/A", "N/A"}), ev[0].params);
    P_LinkLib(l);  // for the repository's detach to free
}

// A drive whose record the repository cannot take is still assigned, with event 40067.
TEST_F(tle_phys_assign, DriveOfALibraryNotStoredRaisesTheEvent) {
    _LCB *lib = P_AllocLCB();
    lib->RepVID = kRepVID;
    ASSERT_EQ(0u, P_InitLib(kLibVID, tleattach::kClient, lib));  // listed, not stored
    ASSERT_EQ(0, assign_drive(kLibVID, kDriveVID0));
    std::vector<TleEvent> ev = tle_test_events_of(40067);
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ((std::vector<std::string>{"41", "5", "103"}), ev[0].params);
    EXPECT_EQ(1, lib->iDrivesInLib);
}

// The tapes of a drive's cartridge go with the library: its direct-access tape is deleted and the
// stub tape unloaded, each announced with the stub-tape delete notice; a reset deletes and unloads them
// the same way and moves no cartridge of a drive whose stub tape was unloaded.
std::vector<uint32_t> g_deleted_da;
bool da_99(uint32_t vid) { return vid == 99; }
uint32_t delete_da(uint32_t vid) {
    g_deleted_da.push_back(vid);
    return 0;
}

TEST_F(tle_phys_assign, TapesOfTheDrivesGoWithTheLibrary) {
    _LCB *lib = assemble();
    g_deleted_da.clear();
    TLESetPhysDATape(da_99, delete_da);
    P_LocateDrive(kDriveVID0 + 1)->DATapeVID = 99;
    P_LocateDrive(kDriveVID0 + 2)->DATapeVID = 98;  // not a direct-access tape
    tle_phys_placeholder_set("TC_UnloadStubTapeFromPhysicalLib", 0);
    tle_phys_stub_of_barcode(77);
    tle_phys_placeholder_set("P_UnloadTape", 0);
    EXPECT_EQ(0, reset());
    EXPECT_EQ((std::vector<uint32_t>{99, 98}), g_deleted_da) << "a reset deletes whatever the drives name";
    EXPECT_EQ(3, tle_test_traced("Direct link tape VID 77 unloaded from physcial library 40"));
    EXPECT_EQ(0, tle_phys_placeholder_calls("P_UnloadTape"));
    EXPECT_EQ(lib->iDrivesInLib, lib->iFreeDrives);
    g_deleted_da.clear();
    EXPECT_EQ(0, unassign_lib());
    EXPECT_EQ((std::vector<uint32_t>{99}), g_deleted_da);
    EXPECT_EQ(1, tle_test_traced("Deleting DATape due to unassign 99"));
    EXPECT_EQ((std::vector<uint32_t>{77, 99, 77, 77}), tle_phys_placeholder_noted("TC_SendDeleteStubTapeMsg"))
        << "drive by drive: its direct-access tape, then its stub tape";
    TLESetPhysDATape(nullptr, nullptr);
}

// Code 31 on a physical library: the destination is an empty slot, and the records follow the changer
// so the cartridge can be moved on from where it went.
TEST_F(tle_phys_assign, SlotToSlotMovesIntoAnEmptySlot) {
    _LCB *lib = assemble();
    ASSERT_NE(nullptr, lib);
    auto move = [&](int src, int dest) {
        S_MOVE_TAPEFROMSLOTTOSLOT r{kLibVID, src, dest};
        return cmd(31, &r);
    };
    ASSERT_EQ(0, move(0, 5));
    EXPECT_EQ("L00001", sim_element(kFirstSlot + 5).barcode);
    EXPECT_FALSE(sim_element(kFirstSlot + 0).full);
    EXPECT_EQ(TLE_PSLOT_FULL, lib->pSlots[5].iSlotStatus);
    EXPECT_STREQ("L00001", lib->pSlots[5].sBarCode);
    EXPECT_EQ(TLE_PSLOT_EMPTY, lib->pSlots[0].iSlotStatus);
    EXPECT_EQ(0, lib->pSlots[0].bLocked + lib->pSlots[5].bLocked);
    EXPECT_EQ(110, move(5, 3)) << "a full destination";
    EXPECT_EQ(110, move(0, 6)) << "an empty source";
    EXPECT_EQ(0, lib->pSlots[5].bLocked + lib->pSlots[6].bLocked);
    ASSERT_EQ(0, move(5, 0));
    EXPECT_EQ("L00001", sim_element(kFirstSlot + 0).barcode);
    EXPECT_EQ(TLE_PSLOT_FULL, lib->pSlots[0].iSlotStatus);
}

TEST_F(tle_phys_assign, ResetOfAnOfflineLibraryOnlySetsItsStatus) {
    _LCB *lib = assemble();
    std::string err;
    ASSERT_EQ(0, san_tape_offline(sim(), kUnitLib, true, &err)) << err;
    EXPECT_EQ(141, reset());
    EXPECT_EQ(4, lib->iLibraryStatus);
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: The library 40 is offline"));
    EXPECT_EQ(0, tle_test_traced("TLE_INFO: CancelAllJobs:"));
    ASSERT_EQ(0, san_tape_offline(sim(), kUnitLib, false, &err)) << err;
}

// A reset brings a loaded cartridge home and ends a reservation a job thread held: that thread's late
// release changes nothing.
TEST_F(tle_phys_assign, ResetClearsReservationsAndBringsCartridgesHome) {
    _LCB *lib = assemble();
    _DCB *held = nullptr;
    std::thread job([&] { held = P_LockDrive(kDriveVID0); });
    job.join();
    ASSERT_NE(nullptr, held);
    ASSERT_EQ(0u, P_MoveMedium(lib, kFirstSlot + 3, kFirstDrive + 0, 1));
    ASSERT_EQ(0u, P_LockSlot(kLibVID, 0));
    EXPECT_EQ(0, reset());
    EXPECT_FALSE(sim_element(kFirstDrive).full);
    EXPECT_EQ("L00003", sim_element(kFirstSlot + 3).barcode);
    EXPECT_FALSE(P_DriveReserved(held));
    EXPECT_EQ(lib->iDrivesInLib, lib->iFreeDrives);
    EXPECT_EQ(0, lib->pSlots[0].bLocked);
    EXPECT_EQ(0, lib->bIgnoreError);
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: CancelAllJobs: Rep " + std::to_string(kRepVID) + ", PLib " +
                                 std::to_string(kLibVID)));
    std::thread late([&] { EXPECT_EQ(0u, P_FreeDrive(held)); });
    late.join();
    EXPECT_EQ(1, tle_test_traced("P_FreeDrive: drive 41 holds no reservation; nothing changed"));
    EXPECT_EQ(lib->iDrivesInLib, lib->iFreeDrives);
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: Resetting Physical Library VID 40, [ACME    ][SIMLIB          ]"));
}

// A lock its holder never gives back is waited for a minute of clock, then the reset gives up.
TEST_F(tle_phys_assign, ResetGivesUpOnALockStillHeld) {
    _LCB *lib = assemble();
    BvTestClock &clock = test_clock();
    uint64_t t0 = clock.now_us();
    std::atomic<bool> release{false}, holding{false};
    std::thread holder([&] {
        P_LockLibUpdate(lib);
        holding = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        P_UnlockLibUpdate(lib);
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int rc = -1;
    run_on_clock(clock, [&] { rc = reset(); });
    release = true;
    holder.join();
    EXPECT_EQ(116, rc);
    EXPECT_GE(clock.now_us() - t0, 59ull * 1000000);
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: Reset of library 40: lock still held"));
    EXPECT_EQ(0, lib->bIgnoreError);
}

}  // namespace
