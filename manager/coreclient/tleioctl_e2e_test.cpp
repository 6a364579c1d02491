// The emulation command client against a real tapecore (started by tests/tle/tle_server.py on a
// private root, which runs this program): a library of 10 slots, 2 drives and 3 tapes made by
// tools/vtl-setup, every call from this process through code 100, the lists the emulation allocated
// coming back through the command IPC; the drive's INQUIRY decoded by sg_inq; the devices deleted with
// tools/tlecmd at the end.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "bv_sysroot.h"
#include "tleioctl.h"

namespace {

// Drives the command client against a running emulation and checks what comes back. The setup tool
// runs once for the suite, and each line it prints becomes a Device in a shared list; the tests
// pick their VIDs and expected values from that list by kind. The tests share the live devices, so
// a change made by one is seen by those after it, and the test that deletes the devices has to
// stay last. Most client calls pass -1 as descriptor, so the client opens the configuration device
// itself.
struct Device {
    std::string kind;
    int vid;
    std::map<std::string, std::string> attrs;
};

// The members are static because gtest makes a new fixture object for each test, while the devices
// are made once.
class resgate_tle_e2e : public ::testing::Test {
  protected:
    static std::vector<Device> devs;
    static std::string setup_error;

    static void SetUpTestSuite() {
        int rc = -1;
        // Standard error is folded into the output, so a failed setup can show the tool's own
        // message.
        std::string out =
            bvtest_output(bvtest_source_dir() + "/tools/vtl-setup/vtl-setup --build " + bvtest_binary_dir() +
                              " --slots 10 --ie 2 --drive 7 --drive 17"
                              " --tape E2E001 --tape E2E002 --tape E2E003 2>&1",
                          &rc);
        if (rc != 0) {
            setup_error = out;
            return;
        }
        std::istringstream in(out);
        // The first word gives kind and VID, the others attributes: "tape=12 slot=1
        // barcode=E2E001" becomes kind tape, vid 12 and two attributes.
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            std::string first;
            w >> first;
            Device d;
            d.kind = first.substr(0, first.find('='));
            d.vid = atoi(first.c_str() + first.find('=') + 1);
            for (std::string a; w >> a;) d.attrs[a.substr(0, a.find('='))] = a.substr(a.find('=') + 1);
            devs.push_back(d);
        }
    }
    // After a failed setup each test stops here with the tool's output instead of working on an
    // empty list.
    void SetUp() override { ASSERT_TRUE(setup_error.empty()) << setup_error; }
    // Matches keep the order of the tool's output, so at(0) and at(1) mean the same devices in
    // every test.
    static std::vector<Device> of(const std::string &kind) {
        std::vector<Device> v;
        for (const Device &d : devs)
            if (d.kind == kind) v.push_back(d);
        return v;
    }
    // at(0) throws when no such device was listed, which gtest reports as a failure of the test.
    static int rep() { return of("repository").at(0).vid; }
    static int lib() { return of("library").at(0).vid; }
    static std::string tlecmd(const std::string &args, int *rc) {
        return bvtest_output(bvtest_binary_dir() + "/tools/tlecmd/tlecmd " + args, rc);
    }
};
std::vector<Device> resgate_tle_e2e::devs;
std::string resgate_tle_e2e::setup_error;

TEST_F(resgate_tle_e2e, LibraryTapesAndVault) {
    // -1 is neither success nor a valid count, so a getter that left them unwritten would show.
    int st = -1, n = -1;
    VIRTUAL_LIB_INFO *li = tleNewVirtualLibInfo(rep(), lib(), &st, -1);
    ASSERT_NE(nullptr, li) << std::hex << st;
    EXPECT_EQ(3, li->iNoTapes);
    EXPECT_EQ(10, li->iNoSlots);
    free(li);
    VTAPE_INFO *tapes = tleNewVirtualTapeInfoByLib(rep(), lib(), &n, &st, -1);
    ASSERT_NE(nullptr, tapes) << std::hex << st;
    ASSERT_EQ(3, n);
    // Compared as a set, so the order in which the emulation lists the tapes does not matter.
    std::set<std::string> barcodes;
    for (int i = 0; i < n; ++i) barcodes.insert(tapes[i].sBarCode);
    EXPECT_EQ((std::set<std::string>{"E2E001", "E2E002", "E2E003"}), barcodes);
    free(tapes);

    // Each tape is also queried alone and compared with the slot and barcode the setup tool
    // printed.
    for (const Device &t : of("tape")) {
        VTAPE_INFO *v = tleNewVTapeInfo(t.vid, &st, -1);
        ASSERT_NE(nullptr, v) << t.vid;
        EXPECT_EQ(1u, v->uiTapeLocation);
        EXPECT_EQ(uint32_t(atoi(t.attrs.at("slot").c_str())), v->uiSlotNo);
        EXPECT_EQ(t.attrs.at("barcode"), v->sBarCode);
        free(v);
    }
    EXPECT_EQ(nullptr, tleNewVTapeInfo(999, &st, -1));
    // 0x1A is command 26, the tape query, and 0x6A the status. That status comes from the record's
    // uiStatus, since the command itself answers 0 even for an unknown tape.
    EXPECT_EQ(0x80001A6Au, uint32_t(st));

    VAULT_INFO *vault = tleNewVaultInfo(rep(), &st, -1);
    ASSERT_NE(nullptr, vault);
    EXPECT_EQ(0, vault->iNoTapesInVault);
    free(vault);
    // An empty vault gives null like a failure does; only the status of 0 tells them apart.
    EXPECT_EQ(nullptr, tleNewVirtualTapeInfoByVault(rep(), &n, &st, -1));
    EXPECT_EQ(0, st);
    EXPECT_EQ(131062, tle_get_available_slots(rep(), -1));
}

TEST_F(resgate_tle_e2e, ModelsInquiryAndSerial) {
    int st = -1, n = -1;
    PRECONFIG_LIB_INFO *libs = tleNewPreconfiguredLibInfo(&n, &st, -1);
    ASSERT_NE(nullptr, libs) << std::hex << st;
    ASSERT_EQ(1, n);
    EXPECT_EQ(10, libs[0].iNoSlots);
    free(libs);
    PRECONFIG_DRIVE_INFO *models = tleNewPreconfiguredDriveInfo(&n, &st, -1);
    ASSERT_NE(nullptr, models) << std::hex << st;
    ASSERT_EQ(2, n);

    for (const Device &d : of("drive")) {
        // The drive's index attribute selects its model, as the getter asks for models by index
        // from 0. m points into models, so the array is freed only after the loop.
        const PRECONFIG_DRIVE_INFO &m = models[atoi(d.attrs.at("index").c_str())];
        uint8_t inq[TLE_INQUIRY_LEN];
        ASSERT_EQ(0, tleGetInquiry(d.vid, inq, -1));
        // The VID in the name keeps the drives' files apart.
        std::string file = bv_path("/tmp/inquiry." + std::to_string(d.vid));
        std::string hex;  // the reader takes bytes as blank-separated pairs
        for (uint8_t b : inq) hex += bvtest_hex(&b, 1) + " ";
        bvtest_write_file(file, hex + "\n");
        int rc = -1;
        std::string out = bvtest_run("sg_inq --inhex=" + file, &rc);
        EXPECT_EQ(0, rc) << out;
        // The vendor and product that sg_inq decodes must be those of the drive's model, which
        // ties the INQUIRY answer to the model list.
        EXPECT_NE(std::string::npos, out.find("Vendor identification: " + std::string(m.sVendorID))) << out;
        EXPECT_NE(std::string::npos, out.find("Product identification: " + std::string(m.sProductID))) << out;
    }
    free(models);

    int drive = of("drive").at(0).vid;
    // 15 characters are given and the first 12 sent, so NEWSERIAL123 is read back. The new serial
    // number stays for the tests that follow.
    EXPECT_EQ(0, tle_set_serial_number(drive, "NEWSERIAL123XYZ", -1));
    VIRTUAL_DRIVE_INFO *di = tleNewVirtualDriveInfo(drive, &st, -1);
    ASSERT_NE(nullptr, di) << std::hex << st;
    EXPECT_STREQ("NEWSERIAL123", di->sSerialNumber);
    free(di);
}

TEST_F(resgate_tle_e2e, LocalUseReachesTheControlDevice) {
    // The control device keeps one device per VID and per SCSI id and LUN: its refusals show what
    // reached it.
    struct Drive {
        // v will point at dp of the same object, so a and b must stay in place while they are
        // used.
        VirtualDev v{};
        DriveProperties dp{};
    } a, b;
    a.v.id = of("drive").at(0).vid;
    b.v.id = of("drive").at(1).vid;
    a.v.type = b.v.type = 21;
    // Both drives start with the same SCSI id 3 and LUN 1, so the second can be refused for its
    // address alone.
    a.dp = {3, 1, 1};
    b.dp = {3, 1, 1};
    a.v.driveProperties = &a.dp;
    b.v.driveProperties = &b.dp;
    int id = -1, lun = -1;
    ASSERT_EQ(0, tleReserveForLocalUse(&a.v, &id, &lun, -1));
    EXPECT_EQ(3, id);
    EXPECT_EQ(1, lun);
    // 0x4B is command 75, the reservation, and 0x11 is 17, EEXIST.
    EXPECT_EQ(0x80004B11u, uint32_t(tleReserveForLocalUse(&a.v, &id, &lun, -1)));  // EEXIST: its VID
    EXPECT_EQ(0x80004B11u, uint32_t(tleReserveForLocalUse(&b.v, &id, &lun, -1)));  // EEXIST: 3 and 1
    // With LUN 2 the address no longer clashes, and b's own VID was not yet reserved.
    b.dp.localLun = 2;
    EXPECT_EQ(0, tleReserveForLocalUse(&b.v, &id, &lun, -1));
    EXPECT_EQ(2, lun);
    EXPECT_EQ(0, tleReleaseFromLocalUse(a.v.id, -1));
    // 0x4C is command 76, the release, and 0x02 is ENOENT.
    EXPECT_EQ(0x80004C02u, uint32_t(tleReleaseFromLocalUse(a.v.id, -1)));  // ENOENT: released
    // The VID of a is free again, so the refusal below can only come from the address b holds.
    a.dp.localLun = 2;
    EXPECT_EQ(0x80004B11u, uint32_t(tleReserveForLocalUse(&a.v, &id, &lun, -1)));  // b holds 3 and 2
    // Leaves neither drive reserved when the test ends.
    EXPECT_EQ(0, tleReleaseFromLocalUse(b.v.id, -1));
}

// Last (gtest runs the tests of a suite in order): the devices deleted.
TEST_F(resgate_tle_e2e, ZDevicesDeletedWithTheTool) {
    // Tapes, drives and the library; the repository is left out and not deleted.
    std::vector<int> vids;
    for (const Device &d : devs)
        if (d.kind != "repository") vids.push_back(d.vid);
    int rc = -1;
    // Shows that both checks succeed while the devices exist, so their failure at the end means
    // something.
    for (int v : vids) {
        EXPECT_EQ(0, access(bv_path("/proc/brevan/" + std::to_string(v)).c_str(), F_OK)) << v;
        std::string out =
            bvtest_output(bvtest_binary_dir() + "/tools/vdiskctl/vdiskctl stats " + std::to_string(v), &rc);
        EXPECT_EQ(0, rc) << v << ": " << out;
    }
    // The emulation's objects go from the inside out: tapes, then drives, then the library that
    // held them.
    for (const Device &t : of("tape")) {
        std::string out = tlecmd("TLE_DEL_VIRTUAL_TAPE TapeVID=" + std::to_string(t.vid), &rc);
        EXPECT_EQ(0, rc) << out;
    }
    for (const Device &d : of("drive")) {
        std::string out = tlecmd(
            "TLE_DEL_VIRTUAL_DRIVE VLibVID=" + std::to_string(lib()) + " VDriveVID=" + std::to_string(d.vid),
            &rc);
        EXPECT_EQ(0, rc) << out;
    }
    std::string out = tlecmd("TLE_DEL_VIRTUAL_LIB VLibVID=" + std::to_string(lib()), &rc);
    EXPECT_EQ(0, rc) << out;
    int st = -1, n = -1;
    EXPECT_EQ(nullptr, tleNewVirtualLibInfo(rep(), lib(), &st, -1));
    EXPECT_LT(st, 0);
    // Fails at its first request, the library look-up, so no tape list is asked for.
    EXPECT_EQ(nullptr, tleNewVirtualTapeInfoByLib(rep(), lib(), &n, &st, -1));
    for (const Device &t : of("tape")) {
        EXPECT_EQ(nullptr, tleNewVTapeInfo(t.vid, &st, -1));
        // A deleted tape gives the same word as VID 999, which never existed.
        EXPECT_EQ(0x80001A6Au, uint32_t(st));
    }
    // Then the I/O core's devices under them (code 3 through the raw tool: tlecmd speaks only to the
    // emulation).
    for (int v : vids) {
        // The VID goes out as four bytes, lowest first: 258 becomes 02010000. Eight digits and the
        // terminator fill the 9 characters.
        char hex[9];
        snprintf(hex, sizeof hex, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                 (v >> 24) & 0xFF);
        std::string out = bvtest_output(bvtest_binary_dir() + "/tools/mgtcmd/mgtcmd 3 " + hex, &rc);
        EXPECT_EQ(0, rc) << v << ": " << out;
    }
    // A separate pass after the last deletion: both checks that succeeded at the start must now
    // fail for each VID.
    for (int v : vids) {
        EXPECT_NE(0, access(bv_path("/proc/brevan/" + std::to_string(v)).c_str(), F_OK)) << v;
        std::string out =
            bvtest_output(bvtest_binary_dir() + "/tools/vdiskctl/vdiskctl stats " + std::to_string(v), &rc);
        EXPECT_NE(0, rc) << v << ": " << out;
    }
}

}  // namespace
