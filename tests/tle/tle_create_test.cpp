// Creating libraries and drives through the management commands in an attached repository.
#include <cerrno>
#include <set>

#include "tle_attach_fixture.h"
#include "tle_locate.h"
#include "tle_testkit.h"

using namespace tleattach;

namespace {

// The default-form serials of counters 0 to n - 1 as the description computes them, in Python.
std::vector<std::string> py_serials(const uint8_t *mac, uint32_t rep, int n) {
    char prog[512];
    snprintf(prog, sizeof prog,
             "python3 -c \"d='0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'\n"
             "def b(n,w):\n s=''\n while n: s=d[n%%36]+s; n//=36\n return s.rjust(w,'0')\n"
             "for c in range(%d): print(b(%u*65536+%u*256+%u,5)+b(%u,3)+b(c,2))\"",
             n, mac[3], mac[4], mac[5], rep);
    std::vector<std::string> out;
    std::string all = bvtest_run(prog);
    for (size_t p = 0, q; (q = all.find('\n', p)) != std::string::npos; p = q + 1) out.push_back(all.substr(p, q - p));
    return out;
}

std::set<std::string> g_taken;
bool taken(const char *s) {
    return g_taken.count(std::string(s, strnlen(s, 12))) != 0;
}

class tle_create : public AttachDisk {
  protected:
    void SetUp() override {
        AttachDisk::SetUp();
        attach_fully();
        rep = LocRepositoryFromRepID(kRepVID);
    }
    REP_CONTROL_BLOCK *rep = nullptr;
};

TEST_F(tle_create, CreationTable) {
    BvTestClock &clock = test_clock();
    const int64_t now = bv_wall_sec();

    // Default-form library serials, counter 00 then 01.
    S_ADD_VIRTUAL_LIB l1 = lib_rec(100, 0, 20), l2 = lib_rec(110, 0, 4);
    ASSERT_EQ(0, cmd(17, &l1));
    ASSERT_EQ(0, cmd(17, &l2));
    std::vector<std::string> serials = py_serials(kMac, kRepVID, 1296);
    ASSERT_EQ(1296u, serials.size());
    EXPECT_EQ("0007600500", serials[0]);
    EXPECT_EQ(serials[0], std::string(V_LocateLib(100)->sSerialNumber));
    EXPECT_EQ(serials[1], std::string(V_LocateLib(110)->sSerialNumber));

    // A type-9 library: the vendor's letters and the last seven digits of the time.
    S_ADD_VIRTUAL_LIB l9 = lib_rec(120, 9, 4);
    ASSERT_EQ(0, cmd(17, &l9));
    char want[16];
    snprintf(want, sizeof want, "%10ld", long(now));
    EXPECT_EQ("HAR" + std::string(want + 3), std::string(V_LocateLib(120)->sSerialNumber));

    // Two K210-type drives in one test-clock second.
    S_ADD_VIRTUAL_DRIVE k1 = drive_rec(100, 101, 16, 2), k2 = drive_rec(100, 102, 16, 2);
    ASSERT_EQ(0, cmd(19, &k1));
    ASSERT_EQ(0, cmd(19, &k2));
    EXPECT_EQ(std::string(want), std::string(V_LocateDrive(101)->sSerialNumber));
    EXPECT_NE(std::string(V_LocateDrive(101)->sSerialNumber), std::string(V_LocateDrive(102)->sSerialNumber));
    (void)clock;

    // Media type 2 onto a new library: 200 GiB, 100 GiB when exported; media 3 onto it: 123.
    EXPECT_EQ(200ull << 30, V_LocateLib(100)->ullMaxCapacityB);
    S_ADD_VIRTUAL_LIB lx = lib_rec(130, 0, 2);
    lx.bExportToPhysReqd = 1;
    ASSERT_EQ(0, cmd(17, &lx));
    S_ADD_VIRTUAL_DRIVE dx = drive_rec(130, 131, 0, 2);
    ASSERT_EQ(0, cmd(19, &dx));
    EXPECT_EQ(100ull << 30, V_LocateLib(130)->ullMaxCapacityB);
    S_ADD_VIRTUAL_DRIVE d3 = drive_rec(100, 103, 0, 3);
    EXPECT_EQ(123, cmd(19, &d3));
    EXPECT_EQ(nullptr, V_LocateDrive(103));

    // The 257th drive of a library.
    VIRTUAL_LIBRARY *big = V_LocateLib(110);
    int keep = big->iDrivesInLib;
    big->iDrivesInLib = 256;
    S_ADD_VIRTUAL_DRIVE d257 = drive_rec(110, 111, 0, 2);
    EXPECT_EQ(151, cmd(19, &d257));
    big->iDrivesInLib = keep;

    // A drive type without personality: 101, event 40004, the library's media type as it was.
    size_t ev4004 = tle_test_events_of(40004).size();
    S_ADD_VIRTUAL_DRIVE d18 = drive_rec(110, 112, 18, 6);
    EXPECT_EQ(101, cmd(19, &d18));
    EXPECT_EQ(ev4004 + 1, tle_test_events_of(40004).size());
    EXPECT_EQ(0, V_LocateLib(110)->ucMediaType);
    EXPECT_EQ(0, V_LocateLib(110)->iDrivesInLib);
    EXPECT_EQ(nullptr, LocateCommandQ(112));

    // K240-type library with serial ABC: reported and stored in its drives right-justified.
    S_ADD_VIRTUAL_LIB l3 = lib_rec(140, 3, 4);
    ASSERT_EQ(0, cmd(17, &l3));
    strcpy(V_LocateLib(140)->sSerialNumber, "ABC");
    S_ADD_VIRTUAL_DRIVE d4 = drive_rec(140, 141, 0, 2);
    ASSERT_EQ(0, cmd(19, &d4));
    EXPECT_EQ("000000000ABC", std::string(V_LocateDrive(141)->sLibrarySerialNo, 12));
    auto *info = new S_GET_VIRTUALLIB_INFO{};
    info->RepID = kRepVID;
    info->iLibNo = 140;
    ASSERT_EQ(0, cmd(15, info));
    EXPECT_EQ("000000000ABC", std::string(info->LibInfo.sSerialNumber, 12));
    EXPECT_EQ(1, info->LibInfo.iDrivesInLib);
    EXPECT_EQ(141u, info->LibInfo.DriveList[0]);
    info->iLibNo = 999;
    EXPECT_EQ(103, cmd(15, info));
    delete info;

    // Every default-form serial of this MAC address and repository taken: the time form.
    g_taken.insert(serials.begin(), serials.end());
    TLESetSerialTakenTest(taken);
    S_ADD_VIRTUAL_LIB lt = lib_rec(150, 0, 2);
    ASSERT_EQ(0, cmd(17, &lt));
    // The two drives above hold the current second and the next.
    snprintf(want, sizeof want, "%10ld", long(now + 2));
    EXPECT_EQ(std::string(want), std::string(V_LocateLib(150)->sSerialNumber));
    TLESetSerialTakenTest(nullptr);

    // Bad input changes nothing.
    S_ADD_VIRTUAL_LIB unknown = lib_rec(160, 0, 2);
    unknown.RepID = 77;
    EXPECT_EQ(108, cmd(17, &unknown));
    S_ADD_VIRTUAL_DRIVE nolib = drive_rec(999, 161, 0, 2);
    EXPECT_EQ(103, cmd(19, &nolib));

    EXPECT_EQ(6u, tle_test_events_of(40057).size());
    EXPECT_EQ(4u, tle_test_events_of(40056).size());
    EXPECT_EQ(6u, tle_test_events_of(40053).size());
    int rc = -1;
    std::string out = check(&rc);
    EXPECT_EQ(0, rc) << out;
}

TEST_F(tle_create, RefusedCompressionWorkAreaLeavesNothingBehind) {
    uint64_t before = kbv_test_requests(0xC00C0016);
    kbv_test_fail_next(22, ENOMEM, 1);
    S_ADD_STANDALONE_VIRTUALDRIVE sa{};
    sa.RepID = kRepVID;
    sa.VID = 400;
    strcpy(sa.DriveInfo.sVendorID, "ACME");
    strcpy(sa.DriveInfo.sProductID, "LTO");
    EXPECT_EQ(100, cmd(23, &sa));
    EXPECT_EQ(before + 1, kbv_test_requests(0xC00C0016));
    EXPECT_EQ(nullptr, LocateCommandQ(400));
    EXPECT_EQ(nullptr, V_LocateDrive(400));
    EXPECT_EQ(0, traced("tde_400"));
    EXPECT_EQ(0u, rep->ulTotalDevices);
    // The next one is served.
    EXPECT_EQ(0, cmd(23, &sa));
    EXPECT_NE(nullptr, LocateCommandQ(400));
    EXPECT_EQ(1u, rep->ulTotalDevices);
    const VIRTUAL_TAPE_DRIVE *d = V_LocateDrive(400);
    EXPECT_EQ(rep->ucCompressionMode, d->ucCompressionMode);
    EXPECT_EQ(1u, tle_test_events_of(40060).size());
}

TEST_F(tle_create, WorldWideNodeNameIsStored) {
    S_ADD_STANDALONE_VIRTUALDRIVE sa{};
    sa.RepID = kRepVID;
    sa.VID = 500;
    strcpy(sa.DriveInfo.sVendorID, "ACME");
    ASSERT_EQ(0, cmd(23, &sa));
    S_SET_VIRTUALDRIVE_WWNN w{};
    w.VID = 500;
    w.uiWWNN = 0x1122334455667788ull;
    ASSERT_EQ(0, cmd(122, &w));
    const REP_DEV_LOC &e = rep->DevLoc[0];
    ASSERT_EQ(500u, e.VID);
    std::string rec = file_bytes(uint64_t(e.ulFirstBlock) * 512, 512);
    EXPECT_EQ(0x55667788u, le32(rec, 440));
    EXPECT_EQ(0x11223344u, le32(rec, 444));
    w.VID = 501;
    EXPECT_EQ(103, cmd(122, &w));
    S_REMOVE_VIRTUALDRIVE_WWNN r{500};
    ASSERT_EQ(0, cmd(123, &r));
    EXPECT_EQ(0u, le32(file_bytes(uint64_t(e.ulFirstBlock) * 512, 512), 440));
}

}  // namespace
