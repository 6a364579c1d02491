// Initialisation, inventory and moves of physical libraries and drives on the simulated changer and
// drives through the real road: type-0 devices over the units (management code 2), SCSI execution,
// the kernel stand-in and the simulator. Where the cartridges are is read back from the simulator's
// shared state, the events through the event file's reader.
#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bv_clock.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "ipc_testkit.h"
#include "kbv_test.h"
#include "kbv_testroot.h"
#include "mgt_ioctl.h"
#include "mgt_recbuild.h"
#include "mgt_vdev.h"
#include "san_tape.h"
#include "tle_blockio.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_phys_cmds.h"
#include "tle_phys_fixture.h"
#include "tle_phys_init.h"
#include "tle_phys_records.h"
#include "tle_phys_scsi.h"
#include "tle_runtime.h"
#include "tle_testkit.h"
#include "vdev.h"
#include "vdev_exec.h"
#include "vdev_teardown.h"
#include "zv_kernel_testutil.h"

namespace {

using namespace tlephys;

// A changer of 10 slots, 2 import/export elements and 3 drives, a stand-alone drive beside it, and a
// type-0 device over each unit.
class PhysInit : public ::testing::Test {
  protected:
    BvTestSysroot root;
    std::unique_ptr<BvTestClock> clock_;
    std::vector<_LCB *> libs;
    std::vector<_DCB *> drives;

    void start(const Layout &l = Layout()) {
        kbv_test_reset();
        tle_phys_placeholder_reset();
        gbEnableDebug = 1;
        ASSERT_TRUE(kbv_test_lay_out(root, san_xml(l).c_str()));
        ASSERT_TRUE(zv_test_start_on_kernel());
        ASSERT_EQ(0, brevan_vdevexec_startup());
        TLESetScsiExec(nullptr);
        add_type0_devices();
        started = true;
    }
    bool started = false;
    void TearDown() override {
        if (!started) return;
        sim_clear_faults();
        for (_DCB *d : drives) {
            P_UnlinkDrive(d);
            if (d->hAttach >= 0) P_DetachDevice(d->hAttach);
            free(d);
        }
        for (_LCB *l : libs) {
            P_UnlinkLib(l);
            if (l->hAttach >= 0) P_DetachDevice(l->hAttach);
            free(l->pSlots);
            free(l->pDrives);
            free(l);
        }
        for (brevan_vDevice *v = enumerate_vdev(0); v; v = enumerate_vdev(0)) {
            num_active_vdev--;
            brevan_cleanup_vdev(v);
        }
        zv_test_stop_closing_upcall();
        brevan_vdevexec_shutdown();
        gbEnableDebug = 0;
        clock_.reset();
    }
    const san_desc &desc() { return sim(); }
    BvTestClock &test_clock() {
        clock_ = std::make_unique<BvTestClock>();
        return *clock_;
    }
    _LCB *init_lib(uint32_t *st = nullptr) {
        _LCB *l = P_AllocLCB();
        uint32_t rc = P_InitLib(kLibVID, kClient, l);
        if (st) *st = rc;
        if (rc) {
            free(l);
            return nullptr;
        }
        libs.push_back(l);
        return l;
    }
    // Drive n of the changer (kDrives: the stand-alone one), as a drive of lib (null: stand-alone).
    _DCB *init_drive(int n, _LCB *lib, uint32_t *st = nullptr) {
        _DCB *d = P_AllocDrive();
        uint32_t rc = P_InitDrive(kDriveVID0 + uint32_t(n), kClient, lib ? 0 : 1, lib, d);
        if (st) *st = rc;
        if (rc) {
            EXPECT_EQ(-1, d->hAttach) << "a refused drive is detached";
            free(d);
            return nullptr;
        }
        drives.push_back(d);
        return d;
    }
    void fault(int unit, int key, int asc, int ascq, int opcode, int count = 1, int skip = 0) {
        sim_fault(unit, key, asc, ascq, opcode, count, skip);
    }
    san_tape_element element(int addr) { return sim_element(addr); }
    void move(int src, int dst) { sim_move(src, dst); }
};

// ---- Initialisation ---------------------------------------------------------------------------------

class tle_phys_init : public PhysInit {};

TEST_F(tle_phys_init, LibraryIdentityElementMapAndSlots) {
    Layout l;
    l.lib_serial = "LIBSERIAL0123456789X";  // a page 80h of 20 bytes
    start(l);
    _LCB *lib = init_lib();
    ASSERT_NE(nullptr, lib);
    EXPECT_STREQ("ACME    ", lib->sVendorID);  // INQUIRY's fields as they come, blank-padded
    EXPECT_STREQ("SIMLIB          ", lib->sProductID);
    EXPECT_STREQ("0100", lib->sProductRevision);
    EXPECT_STREQ("LIBSERIAL012", lib->sSerialNumber);
    EXPECT_EQ(kFirstSlot, lib->iFirstSlotEleAddr);
    EXPECT_EQ(kSlots, lib->iNoSlots);
    EXPECT_EQ(kFirstIE, lib->iFirstIEEleAddr);
    EXPECT_EQ(kIE, lib->iNoIESlots);
    EXPECT_EQ(kFirstDrive, lib->iFirstDriveEleAddr);
    EXPECT_EQ(kDrives, lib->iTotalDrivesInLib);
    EXPECT_EQ(0, lib->iDrivesInLib);
    EXPECT_EQ(lib, P_LocateLib(kLibVID));
    // The first inventory ran on this thread.
    EXPECT_EQ(2, lib->iLibraryStatus);
    EXPECT_EQ(2, lib->iNoTapes);
    EXPECT_EQ(TLE_PSLOT_FULL, lib->pSlots[3].iSlotStatus);
    EXPECT_STREQ("L00003", lib->pSlots[3].sBarCode);
    EXPECT_EQ(TLE_PSLOT_EMPTY, lib->pSlots[4].iSlotStatus);
    EXPECT_EQ(7, lib->pSlots[7].iSlotNumber);
    EXPECT_EQ(1u, tle_test_events_of(40052).size());
}

// Each vendor's descriptor layout: drives initialised in reverse order still get their own element.
struct VendorRow {
    const char *vendor, *product, *layout;
    bool serialized;
};
class tle_phys_init_vendor : public PhysInit, public ::testing::WithParamInterface<VendorRow> {};

TEST_P(tle_phys_init_vendor, DriveElementAddressBySerial) {
    const VendorRow &r = GetParam();
    Layout l;
    l.vendor = r.vendor;
    l.product = r.product;
    l.layout = r.layout;
    start(l);
    _LCB *lib = init_lib();
    ASSERT_NE(nullptr, lib);
    for (int n = kDrives - 1; n >= 0; --n) {
        _DCB *d = init_drive(n, lib);
        ASSERT_NE(nullptr, d);
        int seq = kFirstDrive + (kDrives - 1 - n);
        EXPECT_EQ(r.serialized ? kFirstDrive + n : seq, d->iDriveEleAddr) << n;
        EXPECT_EQ(lib, d->hLib);
        EXPECT_STREQ("LIB0000001", d->sLibrarySerialNo);
    }
    EXPECT_EQ(r.serialized, lib->bIsSerializedLib != 0);
    EXPECT_EQ(kDrives, lib->iDrivesInLib);
    EXPECT_EQ(kDrives, lib->iFreeDrives);
}

INSTANTIATE_TEST_SUITE_P(tle_phys_init, tle_phys_init_vendor,
                         ::testing::Values(VendorRow{"ADIC", "SCALAR", "", true}, VendorRow{"SPECTRA", "T50", "", true},
                                           VendorRow{"HARLAN", "0K310", "", true}, VendorRow{"ATL", "P1000", "", true},
                                           VendorRow{"ACME", "SIMLIB", "", true},
                                           VendorRow{"ACME", "SIMLIB", "none", false}));

TEST_F(tle_phys_init, DriveOfAnotherLibraryIsRefusedOnceSerialized) {
    start();
    _LCB *lib = init_lib();
    ASSERT_NE(nullptr, lib);
    ASSERT_NE(nullptr, init_drive(0, lib));
    ASSERT_EQ(1, lib->bIsSerializedLib);
    uint32_t before = P_GetNoAllDrives(), st = 0;
    EXPECT_EQ(nullptr, init_drive(kDrives, lib, &st));  // the stand-alone unit is not in the changer
    EXPECT_EQ(TLE_PHYS_NOT_IN_LIB, st);
    EXPECT_EQ(before, P_GetNoAllDrives());
    EXPECT_EQ(1, lib->iDrivesInLib);
    EXPECT_EQ(nullptr, P_LocateDrive(kDriveVID0 + kDrives));
}

struct SerialRow {
    const char *vendor, *product, *serial;
};
class tle_phys_init_serial : public PhysInit, public ::testing::WithParamInterface<SerialRow> {};

TEST_P(tle_phys_init_serial, LengthByModelAndStandAloneCount) {
    const SerialRow &r = GetParam();
    Layout l;
    l.drive_vendor = r.vendor;
    l.drive_product = r.product;
    start(l);
    uint32_t alone = P_GetNoStandAloneDrive();
    _DCB *d = init_drive(kDrives, nullptr);
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ(r.serial, d->sSerialNumber);
    EXPECT_EQ(nullptr, d->hLib);
    EXPECT_EQ(alone + 1, P_GetNoStandAloneDrive());
    EXPECT_EQ(d, P_LocateDrive(kDriveVID0 + kDrives));
    EXPECT_EQ(1u, d->uiAdapter);
    EXPECT_EQ(6u, d->uiSCSIID);
}

INSTANTIATE_TEST_SUITE_P(tle_phys_init, tle_phys_init_serial,
                         ::testing::Values(SerialRow{"STK", "T9940B", "DRVSER0003XY"},
                                           SerialRow{"HARLAN", "0K320", "DRVSER0003XY"},
                                           SerialRow{"TAPECO", "LTO-4 DRIVE", "DRVSER0003"}));

TEST_F(tle_phys_init, BecomingReadyTwiceWaitsTwentySeconds) {
    start();
    BvTestClock &clock = test_clock();
    uint64_t t0 = clock.now_us();
    fault(kUnitLib, 2, 0x04, 0x01, 0x00, 2, 1);  // the first TEST UNIT READY's answer is not looked at
    uint32_t st = 1;
    _LCB *lib = P_AllocLCB();
    run_on_clock(clock, [&] { st = P_InitLib(kLibVID, kClient, lib); });
    libs.push_back(lib);
    EXPECT_EQ(0u, st);
    EXPECT_GE(clock.now_us() - t0, 20000000u);
    EXPECT_EQ(2, tle_test_traced("Waiting for Lib 40 to become ready"));
}

class tle_phys_init_modesense : public PhysInit, public ::testing::WithParamInterface<int> {};

// The element map's MODE SENSE is sent again once; a second failure gives its status and no record.
TEST_P(tle_phys_init_modesense, TriedTwice) {
    const int failures = GetParam();
    start();
    fault(kUnitLib, 5, 0x24, 0x00, 0x1A, failures);
    uint32_t st = 0;
    _LCB *lib = init_lib(&st);
    if (failures == 1) {
        ASSERT_NE(nullptr, lib);
        EXPECT_EQ(kSlots, lib->iNoSlots);
    } else {
        EXPECT_EQ(nullptr, lib);
        EXPECT_EQ(0x2400u, st);
        EXPECT_EQ(nullptr, P_LocateLib(kLibVID));
    }
}

INSTANTIATE_TEST_SUITE_P(tle_phys_init, tle_phys_init_modesense, ::testing::Values(1, 2));

TEST_F(tle_phys_init, AttachFailureIsRefused) {
    start();
    _DCB *d = P_AllocDrive();
    EXPECT_EQ(TLE_PHYS_ATTACH_FAILED, P_InitDrive(999, kClient, 1, nullptr, d));
    free(d);
    _LCB *l = P_AllocLCB();
    EXPECT_EQ(TLE_PHYS_ATTACH_FAILED, P_InitLib(998, kClient, l));
    free(l);
    std::vector<TleEvent> ev = tle_test_events_of(40040);
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ((std::vector<std::string>{"999", "105"}), ev[0].params);
    EXPECT_EQ(0, tle_phys_lib_count());
}

// ---- Inventory --------------------------------------------------------------------------------------

class tle_phys_inventory : public PhysInit {
  protected:
    _LCB *lib = nullptr;
    _DCB *d[kDrives] = {};
    void assemble() {
        lib = init_lib();
        ASSERT_NE(nullptr, lib);
        for (int n = 0; n < kDrives; ++n) ASSERT_NE(nullptr, d[n] = init_drive(n, lib));
    }
};

TEST_F(tle_phys_inventory, CartridgeInDriveGoesHomeOnlyAfterTheFirstInventory) {
    start();
    move(kFirstSlot + 3, kFirstDrive + 1);
    assemble();
    lib->iLibraryStatus = 1;  // as an assignment leaves it
    ASSERT_EQ(0u, P_Inventory(kLibVID));
    EXPECT_TRUE(element(kFirstDrive + 1).full);
    EXPECT_EQ(TLE_PDRIVE_LOADED, d[1]->iDriveStatus);
    EXPECT_EQ(TLE_PSLOT_HOME_AWAY, lib->pSlots[3].iSlotStatus);
    EXPECT_STREQ("L00003", lib->pSlots[3].sBarCode);
    EXPECT_EQ(kFirstSlot + 3, d[1]->iHomeSlotEleAddr);
    EXPECT_EQ(2, lib->iNoTapes);
    EXPECT_EQ(2, lib->iLibraryStatus);
    // The next inventory brings the drive's own cartridge home to the slot it came from.
    ASSERT_EQ(0u, P_Inventory(kLibVID));
    EXPECT_FALSE(element(kFirstDrive + 1).full);
    EXPECT_TRUE(element(kFirstSlot + 3).full);
    EXPECT_EQ("L00003", element(kFirstSlot + 3).barcode);
    EXPECT_EQ(TLE_PDRIVE_EMPTY, d[1]->iDriveStatus);
    EXPECT_EQ(TLE_PSLOT_FULL, lib->pSlots[3].iSlotStatus);
    EXPECT_EQ(0, lib->pSlots[3].bLocked);
    EXPECT_EQ(2, lib->iNoTapes);
}

// A library rebuilt at attach (status 0): its own inventory leaves the cartridge a crash left in a
// drive; the "tle_invt" inventory started when the attach completes brings it home.
TEST_F(tle_phys_inventory, AttachInventoryThreadBringsTheCartridgeHome) {
    start();
    move(kFirstSlot + 3, kFirstDrive + 2);
    lib = P_AllocLCB();
    libs.push_back(lib);
    ASSERT_EQ(0u, P_InitLib(kLibVID, kClient, lib));
    for (int n = 0; n < kDrives; ++n) ASSERT_NE(nullptr, d[n] = init_drive(n, lib));
    lib->iLibraryStatus = 0;
    ASSERT_EQ(0u, P_Inventory(kLibVID));
    EXPECT_TRUE(element(kFirstDrive + 2).full) << "left where it is";
    EXPECT_EQ(TLE_PSLOT_HOME_AWAY, lib->pSlots[3].iSlotStatus);
    InitThreadMaster();
    ASSERT_EQ(0u, StartInventoryOfAllPLibs());
    ASSERT_TRUE(P_WaitLibUnused(lib, 20ull * 1000 * 1000));
    EXPECT_FALSE(element(kFirstDrive + 2).full);
    EXPECT_EQ("L00003", element(kFirstSlot + 3).barcode);
}

// A slot that holds another cartridge keeps the drive's where it is.
TEST_F(tle_phys_inventory, FullHomeSlotKeepsTheCartridgeInTheDrive) {
    start();
    move(kFirstSlot + 3, kFirstDrive + 1);
    move(kFirstSlot + 0, kFirstSlot + 3);
    assemble();
    ASSERT_EQ(0u, P_Inventory(kLibVID));
    EXPECT_TRUE(element(kFirstDrive + 1).full);
    EXPECT_EQ("L00001", element(kFirstSlot + 3).barcode);
    EXPECT_EQ(1, tle_test_traced("Home Slot is Locked by other party, Skip to the next drive!!!"));
}

TEST_F(tle_phys_inventory, CartridgeWithoutSourceGoesToFirstFreeSlot) {
    Layout l;
    l.cartridges = R"(<cartridge barcode="L00001" slot="0"/><cartridge barcode="L00009" drive="2"/>)";
    start(l);
    ASSERT_FALSE(element(kFirstDrive + 2).svalid);
    assemble();  // the library's own inventory found no drive assigned yet
    ASSERT_TRUE(element(kFirstDrive + 2).full);
    ASSERT_EQ(0u, P_Inventory(kLibVID));
    EXPECT_FALSE(element(kFirstDrive + 2).full);
    EXPECT_EQ("L00009", element(kFirstSlot + 1).barcode);
    EXPECT_STREQ("L00009", lib->pSlots[1].sBarCode);
    EXPECT_EQ(2, lib->iNoTapes);
}

TEST_F(tle_phys_inventory, SlotsThatCannotBeReadFailWithoutSuccess) {
    start();
    assemble();
    lib->iLibraryStatus = 1;
    size_t events = tle_test_events_of(40052).size();
    fault(kUnitLib, 4, 0x44, 0x00, 0xB8, 1, 1);  // the drive read passes, the slot read fails
    EXPECT_EQ(TLE_PHYS_INVENTORY_FAILED, P_Inventory(kLibVID));
    EXPECT_EQ(1, lib->iLibraryStatus);
    EXPECT_EQ(events, tle_test_events_of(40052).size());
    EXPECT_EQ(TLE_PSLOT_FULL, lib->pSlots[3].iSlotStatus) << "slot records stay as they were";
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: P_Inventory failed for Lib 40, EC 143"));
}

TEST_F(tle_phys_inventory, UnknownAndDriveVIDs) {
    start();
    assemble();
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_Inventory(12345));
    EXPECT_EQ(0u, P_Inventory(kDriveVID0));
}

// Replies shaped by hand: what a device claims is walked only as far as it sent.
TEST(tle_phys_inventory_reply, WalkStopsAtTheBytesSent) {
    uint8_t b[16 + 3 * 52] = {};
    b[0] = 0x10, b[1] = 0x00;  // first element 1000h
    b[3] = 200;                // claims 200 descriptors
    b[11] = 52;
    struct Row {
        size_t len;
        int count;
    } rows[] = {{sizeof b, 3}, {16 + 2 * 52 + 51, 2}, {15, 0}, {16, 0}};
    for (const Row &r : rows) {
        TlePhysEleReply rep{b, r.len};
        EXPECT_EQ(r.count, rep.count()) << r.len;
        EXPECT_EQ(nullptr, rep.desc(r.count));
    }
    for (uint8_t dl : {0, 8}) {  // no descriptor, or one too short for its fields
        b[11] = dl;
        EXPECT_EQ(0, (TlePhysEleReply{b, sizeof b}).count()) << int(dl);
    }
}

TEST(tle_phys_inventory_reply, BarcodeStopsAtTheFirstNonPrintableByte) {
    struct Row {
        const char *tag;
        const char *barcode;
    } rows[] = {{"ABC123      ", "ABC123"}, {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKL"}, {"AB\nCD", "AB"}, {" LEAD", ""}, {"", ""}};
    for (const Row &r : rows) {
        uint8_t tag[16] = {};
        memcpy(tag, r.tag, strlen(r.tag));
        char out[13];
        memset(out, 'x', sizeof out);
        tle_phys_barcode_of(tag, sizeof tag, out);
        EXPECT_STREQ(r.barcode, out) << r.tag;
    }
}

// ---- Moves ------------------------------------------------------------------------------------------

class tle_phys_move : public tle_phys_inventory {};

TEST_F(tle_phys_move, SlotToDriveAndBackKeepTheBooks) {
    start();
    assemble();
    ASSERT_EQ(0u, P_MoveMedium(lib, kFirstSlot + 3, kFirstDrive + 0, 1));
    EXPECT_TRUE(element(kFirstDrive).full);
    EXPECT_EQ(TLE_PSLOT_EMPTY, lib->pSlots[3].iSlotStatus);
    EXPECT_EQ(1, lib->pSlots[3].bLocked);
    EXPECT_EQ(TLE_PDRIVE_LOADED, d[0]->iDriveStatus);
    EXPECT_STREQ("L00003", d[0]->sBarCode);
    EXPECT_EQ(kFirstSlot + 3, d[0]->iHomeSlotEleAddr);
    for (int i = 0; i < 4 && P_TestUnitReady(d[0]) != 0; ++i) {
    }  // the load's "becoming ready"
    ASSERT_EQ(0u, P_SCSIUnload(d[0]));
    ASSERT_EQ(0u, P_MoveMedium(lib, kFirstDrive + 0, kFirstSlot + 3, 1));
    EXPECT_EQ(TLE_PSLOT_FULL, lib->pSlots[3].iSlotStatus);
    EXPECT_EQ(0, lib->pSlots[3].bLocked);
    EXPECT_EQ(TLE_PDRIVE_EMPTY, d[0]->iDriveStatus);
    // To an import/export element: one tape fewer, the source slot free.
    ASSERT_EQ(0u, P_MoveMedium(lib, kFirstSlot + 3, kFirstIE + 1, 1));
    EXPECT_EQ(1, lib->iNoTapes);
    EXPECT_EQ(0, lib->pSlots[3].bLocked);
    EXPECT_EQ("L00003", element(kFirstIE + 1).barcode);
}

TEST_F(tle_phys_move, UnitAttentionIsWaitedOut) {
    start();
    assemble();
    BvTestClock &clock = test_clock();
    uint64_t t0 = clock.now_us();
    fault(kUnitLib, 6, 0x29, 0x00, 0xA5, 1);
    uint32_t st = 1;
    run_on_clock(clock, [&] { st = P_MoveMedium(lib, kFirstSlot + 3, kFirstSlot + 5, 0); });
    EXPECT_EQ(0u, st);
    EXPECT_GE(clock.now_us() - t0, 10000000u);
    EXPECT_EQ(1, tle_test_traced("Waiting for Library 40 to be ready.."));
    EXPECT_TRUE(element(kFirstSlot + 5).full);
}

TEST_F(tle_phys_move, FailureAnswersItsCodeWithEventUnlessIgnored) {
    start();
    assemble();
    for (bool ignore : {false, true}) {
        size_t before = tle_test_events_of(40043).size();
        lib->bIgnoreError = ignore;
        // Slot 5 is empty: the changer refuses with 5/3Bh/0Eh.
        uint32_t st = P_MoveMedium(lib, kFirstSlot + 5, kFirstSlot + 6, 0);
        EXPECT_EQ(0x3B0Eu, st);
        // The sense kept with the library, as an independent decoder reads it.
        std::string hex;
        char b[4];
        for (uint8_t x : lib->SenseInfo) {
            snprintf(b, sizeof b, "%02x ", x);
            hex += b;
        }
        std::string decoded = bvtest_output("sg_decode_sense " + hex);
        EXPECT_NE(std::string::npos, decoded.find("Sense key: Illegal Request")) << decoded;
        EXPECT_NE(std::string::npos, decoded.find("Medium source element empty")) << decoded;
        std::vector<TleEvent> ev = tle_test_events_of(40043);
        ASSERT_EQ(before + (ignore ? 0 : 1), ev.size());
        if (!ignore) {
            ASSERT_EQ(4u, ev.back().params.size());
            EXPECT_EQ("40", ev.back().params[0]);
            EXPECT_EQ(std::to_string(kFirstSlot + 5), ev.back().params[1]);
        }
    }
    lib->iLibType = 5;  // driven by another server: nothing is sent
    EXPECT_EQ(0u, P_MoveMedium(lib, kFirstSlot + 3, kFirstSlot + 6, 0));
    EXPECT_TRUE(element(kFirstSlot + 3).full);
}

class tle_phys_move_load : public tle_phys_inventory {
  protected:
    uint32_t load(const char *bc, int slot) {
        uint32_t st = 1;
        char b[16] = {};
        strncpy(b, bc, sizeof b - 1);
        run_on_clock(*clock_, [&] { st = P_LoadTape(kLibVID, kDriveVID0, b, slot); });
        return st;
    }
};

TEST_F(tle_phys_move_load, LoadBySlotAndUnloadHome) {
    start();
    assemble();
    test_clock();
    ASSERT_EQ(0u, load("", 3));
    EXPECT_TRUE(element(kFirstDrive).full);
    EXPECT_EQ(TLE_PSLOT_EMPTY, lib->pSlots[3].iSlotStatus);
    EXPECT_EQ(1, lib->pSlots[3].bLocked);
    EXPECT_EQ(TLE_PDRIVE_LOADED, d[0]->iDriveStatus);
    EXPECT_STREQ("L00003", d[0]->sBarCode);
    EXPECT_EQ(kFirstSlot + 3, d[0]->iHomeSlotEleAddr);
    ASSERT_EQ(0u, P_UnloadTape(kLibVID, kDriveVID0, 0xFFFFFFFF));
    EXPECT_TRUE(element(kFirstSlot + 3).full);
    EXPECT_EQ(TLE_PSLOT_FULL, lib->pSlots[3].iSlotStatus);
    EXPECT_EQ(0, lib->pSlots[3].bLocked);
    EXPECT_EQ(TLE_PDRIVE_EMPTY, d[0]->iDriveStatus);
    // Unknown names and places change nothing.
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_LoadTape(kLibVID, kDriveVID0, "NOSUCH", 0));
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_LoadTape(kLibVID, 999, "", 3));
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_LoadTape(kLibVID, kDriveVID0, "", kSlots));
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_UnloadTape(999, kDriveVID0, 0));
    EXPECT_TRUE(element(kFirstSlot + 3).full);
}

TEST_F(tle_phys_move_load, CleaningCartridgeGoesBackWith204) {
    Layout l;
    l.cartridges = R"(<cartridge barcode="L00003" slot="3"/><cartridge barcode="CLN001" slot="5" cleaning="true"/>)";
    start(l);
    assemble();
    test_clock();
    EXPECT_EQ(204u, load("CLN001", 0));
    EXPECT_TRUE(element(kFirstSlot + 5).full);
    EXPECT_FALSE(element(kFirstDrive).full);
    std::vector<TleEvent> ev = tle_test_events_of(40090);
    ASSERT_EQ(1u, ev.size());
    EXPECT_EQ((std::vector<std::string>{"40", "41", "CLN001"}), ev[0].params);
}

TEST_F(tle_phys_move_load, DriveThatNeverBecomesReadyFailsAfterThePolls) {
    start();
    assemble();
    BvTestClock &clock = test_clock();
    uint64_t t0 = clock.now_us();
    fault(1, 2, 0x04, 0x03, 0x00, 1000);  // drive d0: not ready, manual intervention
    EXPECT_EQ(0x0403u, load("", 3));
    EXPECT_GE(clock.now_us() - t0, 300000000u);
    EXPECT_TRUE(element(kFirstSlot + 3).full);
    EXPECT_FALSE(element(kFirstDrive).full);
    std::vector<TleEvent> ev = tle_test_events_of(40018);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ((std::vector<std::string>{"40", "41", "L00003"}), ev.back().params);
}

TEST_F(tle_phys_move_load, ImportExportElements) {
    start();
    assemble();
    std::string err;
    ASSERT_EQ(0, san_tape_insert(desc(), kUnitLib, kFirstIE, "IEIN01", 64ull << 20, &err)) << err;
    int full = 0;
    char bc[13];
    ASSERT_EQ(0u, P_GetIESlotStatus(lib, kFirstIE, &full, bc));
    EXPECT_EQ(1, full);
    EXPECT_STREQ("IEIN01", bc);
    EXPECT_EQ(-1, P_CheckIfIESlotFree(lib, kFirstIE));
    EXPECT_EQ(0, P_CheckIfIESlotFree(lib, kFirstIE + 1));
    EXPECT_EQ(104u, P_GetIESlotStatus(lib, kFirstIE, nullptr, bc));
    ASSERT_EQ(0u, P_MoveTapeToIESlot(kLibVID, kFirstIE + 1, "L00003", -1));
    EXPECT_EQ("L00003", element(kFirstIE + 1).barcode);
    EXPECT_EQ(1, lib->iNoTapes);
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_MoveTapeToIESlot(kLibVID, kFirstIE + 1, "NOSUCH", -1));
}

// ---- Allocation -------------------------------------------------------------------------------------

class tle_phys_move_alloc : public tle_phys_inventory {};

TEST_F(tle_phys_move_alloc, RoundRobinSkipsLoadedAndReservedDrives) {
    start();
    assemble();
    BvTestClock &clock = test_clock();
    std::vector<uint32_t> got;
    auto next = [&] {
        _DCB *x = nullptr;
        run_on_clock(clock, [&] { x = P_GetFreeDrive(kLibVID); });
        return x;
    };
    for (int i = 0; i < 4; ++i) {
        _DCB *x = next();
        ASSERT_NE(nullptr, x) << i;
        got.push_back(x->VID - kDriveVID0);
        EXPECT_EQ(kDrives - 1, lib->iFreeDrives);
        ASSERT_EQ(0u, P_FreeDrive(x));
    }
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 0}), got);
    // Drive 2 loaded, drive 0 reserved: drive 1 is the one left, and then none.
    move(kFirstSlot + 3, kFirstDrive + 2);
    ASSERT_EQ(0u, P_Inventory(kLibVID));
    ASSERT_EQ(TLE_PDRIVE_LOADED, d[2]->iDriveStatus);
    ASSERT_NE(nullptr, P_LockDrive(kDriveVID0));
    _DCB *x = next();
    ASSERT_EQ(d[1], x);
    EXPECT_EQ(nullptr, next());
    EXPECT_EQ(nullptr, P_GetFreeDrive(999));
}

TEST_F(tle_phys_move_alloc, MediumCheck) {
    start();
    assemble();
    BvTestClock &clock = test_clock();
    int rc = 1;
    run_on_clock(clock, [&] { rc = P_MakeSureDriveWithoutTapeLoaded(kDriveVID0); });
    EXPECT_EQ(0, rc);
    move(kFirstSlot + 3, kFirstDrive);
    run_on_clock(clock, [&] { rc = P_MakeSureDriveWithoutTapeLoaded(kDriveVID0); });
    EXPECT_EQ(-1, rc);
    EXPECT_EQ(-1, P_MakeSureDriveWithoutTapeLoaded(999));
}

// ---- Reservations ---------------------------------------------------------------------------------

class tle_phys_move_reserve : public tle_phys_inventory {};

// Slots and tapes: the server's own records, and what the changer shows another host doing with them.
TEST_F(tle_phys_move_reserve, SlotsAndTapes) {
    start();
    assemble();
    EXPECT_EQ(uint32_t(-1), P_LockSlot(kLibVID, 4));  // empty
    EXPECT_EQ(1, tle_test_traced("Attempting to lock empty slot 4 in Lib 40 !!!"));
    EXPECT_EQ(0u, P_LockSlot(kLibVID, 0));
    EXPECT_EQ(uint32_t(-1), P_LockSlot(kLibVID, 0)) << "locked already";
    EXPECT_EQ(1, lib->pSlots[0].bLocked);
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_LockSlot(kLibVID, kSlots));
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_LockSlot(999, 0));
    // Another host loads slot 3's cartridge; this server's records still show it in its slot.
    move(kFirstSlot + 3, kFirstDrive + 2);
    ASSERT_EQ(TLE_PSLOT_FULL, lib->pSlots[3].iSlotStatus);
    EXPECT_EQ(uint32_t(-1), P_LockSlot(kLibVID, 3));
    EXPECT_EQ(uint32_t(-1), P_LockTape(kLibVID, "L00003"));
    EXPECT_EQ(0, lib->pSlots[3].bLocked);
    EXPECT_EQ(2, tle_test_traced("TLE_INFO: Tape in Slot 3 is locked by other party"));
    move(kFirstDrive + 2, kFirstSlot + 3);
    EXPECT_EQ(0u, P_LockTape(kLibVID, "L00003"));
    EXPECT_EQ(uint32_t(-1), P_LockTape(kLibVID, "L00003"));
    EXPECT_EQ(uint32_t(-1), P_LockTape(kLibVID, "NOSUCH"));
    EXPECT_EQ(TLE_PHYS_BAD_ARG, P_LockTape(999, "L00003"));
    EXPECT_EQ(0u, P_FreeTape(kLibVID, "L00003"));
    // A changer that cannot report its drives refuses every reservation.
    fault(kUnitLib, 4, 0x44, 0x00, 0xB8, 1);
    EXPECT_EQ(uint32_t(-1), P_LockTape(kLibVID, "L00003"));
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: PhysLIB 40, Read Element status for drive ele failed"));
    EXPECT_EQ(0, lib->pSlots[3].bLocked);
}

TEST_F(tle_phys_move_reserve, DriveOfAnotherHostIsNotReserved) {
    start();
    assemble();
    // This server's own load: the slot it left is empty in its records, so the drive is its to take.
    ASSERT_EQ(0u, P_MoveMedium(lib, kFirstSlot + 3, kFirstDrive + 0, 1));
    _DCB *x = P_LockDrive(kDriveVID0);
    ASSERT_EQ(d[0], x);
    EXPECT_EQ(kDrives - 1, lib->iFreeDrives);
    EXPECT_EQ(nullptr, P_LockDrive(kDriveVID0)) << "reserved already";
    ASSERT_EQ(0u, P_FreeDrive(x));
    // Another host's load, seen by an inventory: the slot is status 3, the drive is in use.
    move(kFirstSlot + 0, kFirstDrive + 2);
    ASSERT_EQ(0u, P_Inventory(kLibVID));
    ASSERT_EQ(TLE_PSLOT_HOME_AWAY, lib->pSlots[0].iSlotStatus);
    EXPECT_EQ(nullptr, P_LockDrive(kDriveVID0 + 2));
    EXPECT_EQ(1, tle_test_traced("TLE_INFO: Drive 43 is in use or locked by other party"));
    EXPECT_EQ(kDrives, lib->iFreeDrives);
    EXPECT_FALSE(P_DriveReserved(d[2]));
    EXPECT_EQ(nullptr, P_LockDrive(999));
}

// A drive loaded from an import/export element reports a source outside the slots: no slot is taken
// for its home, no other party is assumed, and the inventory brings the cartridge to a free slot.
TEST_F(tle_phys_move_reserve, SourceOutsideTheSlotsIsIgnored) {
    start();
    assemble();
    std::string err;
    ASSERT_EQ(0, san_tape_insert(desc(), kUnitLib, kFirstIE, "IEIN01", 64ull << 20, &err)) << err;
    move(kFirstIE, kFirstDrive + 1);
    ASSERT_TRUE(element(kFirstDrive + 1).svalid);
    ASSERT_EQ(kFirstIE, element(kFirstDrive + 1).source);
    EXPECT_EQ(0u, P_LockSlot(kLibVID, 0));
    _DCB *x = P_LockDrive(kDriveVID0 + 1);
    EXPECT_EQ(d[1], x);
    EXPECT_EQ(0u, P_FreeDrive(x));
    EXPECT_EQ(0u, P_FreeSlot(kLibVID, 0));
    EXPECT_GE(tle_test_traced("reports source 16 outside the slots of Lib 40; ignored"), 1);
    ASSERT_EQ(0u, P_Inventory(kLibVID));
    EXPECT_FALSE(element(kFirstDrive + 1).full);
    EXPECT_EQ("IEIN01", element(kFirstSlot + 1).barcode);
    EXPECT_EQ(3, lib->iNoTapes);
}

// Reservations, allocation and inventories of one library on three threads: each ends what it took,
// so the counts come back whole.
TEST_F(tle_phys_move_reserve, ReservationsAllocationAndInventoryOnThreeThreads) {
    start();
    assemble();
    constexpr int kRounds = 40;
    std::atomic<int> drives_got{0}, slots_got{0};
    std::thread alloc([&] {
        for (int i = 0; i < kRounds; ++i)
            if (_DCB *x = P_GetFreeDrive(kLibVID)) {
                ++drives_got;
                EXPECT_EQ(0u, P_FreeDrive(x));
            }
    });
    std::thread reserve([&] {
        for (int i = 0; i < kRounds; ++i) {
            if (P_LockSlot(kLibVID, 0) == 0) {
                ++slots_got;
                EXPECT_EQ(0u, P_FreeSlot(kLibVID, 0));
            }
            if (P_LockTape(kLibVID, "L00003") == 0) {
                EXPECT_EQ(0, P_FreeTape(kLibVID, "L00003"));
            }
        }
    });
    std::thread inventory([&] {
        for (int i = 0; i < kRounds / 4; ++i) EXPECT_EQ(0u, P_Inventory(kLibVID));
    });
    alloc.join();
    reserve.join();
    inventory.join();
    EXPECT_EQ(kRounds, drives_got.load());
    EXPECT_EQ(kRounds, slots_got.load());
    EXPECT_EQ(lib->iDrivesInLib, lib->iFreeDrives);
    for (int i = 0; i < kSlots; ++i) EXPECT_EQ(0, lib->pSlots[i].bLocked) << i;
    EXPECT_EQ(2, lib->iNoTapes);
    for (_DCB *x : d) EXPECT_FALSE(P_DriveReserved(x));
}

// ---- Lifetime ---------------------------------------------------------------------------------------

class tle_phys_inventory_life : public tle_phys_inventory {};

// A repository detached while its inventory thread waits inside a command: the clean-up detaches the
// devices at once, the thread's further commands fail, and the records go only once it has ended.
TEST_F(tle_phys_inventory_life, DetachDuringTheInventoryThread) {
    start();
    assemble();
    constexpr uint32_t kRep = 7;
    lib->RepVID = kRep;
    for (_DCB *x : d) x->RepVID = kRep;
    InitThreadMaster();
    san_fault f{};
    f.kind = SAN_F_HOLD;
    f.unit = kUnitLib;
    f.path = -1;
    f.opcode = 0xB8;
    f.count = -1;  // every READ ELEMENT STATUS waits until the fault is cleared
    std::string err;
    ASSERT_GE(san_tape_fault_add(desc(), kUnitLib, f, &err), 0) << err;
    ASSERT_EQ(0u, StartInventoryOfAllPLibs());
    // The thread holds its library from its start.
    EXPECT_FALSE(P_WaitLibUnused(lib, 0));
    std::thread cleanup([&] { P_CleanUpPDHOfRep(kRep); });
    // Real-time polls, bounded well beyond a loaded machine's delays; each ends as soon as it holds.
    for (int i = 0; i < 4000 && P_LocateLib(kLibVID); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(nullptr, P_LocateLib(kLibVID));
    EXPECT_EQ(nullptr, P_LocateDrive(kDriveVID0));
    cleanup.join();
    // The held command ended with the detach; the clean-up returned only after the thread had ended.
    for (int i = 0; i < 4000 && tle_test_traced("TLE_ERROR: P_Inventory failed for Lib 40") == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the trace is written behind
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: P_Inventory failed for Lib 40"));
    ASSERT_EQ(0, san_tape_fault_clear(desc(), kUnitLib, &err)) << err;
    EXPECT_EQ(0, tle_phys_lib_count());
    EXPECT_EQ(0, tle_phys_drive_count());
    libs.clear();  // freed by the clean-up
    drives.clear();
}

}  // namespace
