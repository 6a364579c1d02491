// The emulation objects of a stored configuration against a real tapecore (tests/tle/tle_server.py
// starts it on a private root and runs this program): the I/O-core devices made as tools/vtl-setup
// makes them, the repository attached and the library, its two drives and three tapes created from
// the configuration through the client, their locations, moves through the vault, the lite tape
// table's statuses, the time zone, and everything deleted again. The repository image is read by the
// independent checker (tests/checkers/tle_repo_check.py), the stand-in's store by Python's sqlite3.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>

#include "bv_sysroot.h"
#include "bvntrace.h"
#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "hostfacts.h"
#include "qlnxml.h"
#include "qlnxml_lookup.h"
#include "resgate.h"
#include "tally.h"
#include "tlectl.h"
#include "tleioctl.h"
#include "tleloc.h"
#include "tleobj.h"

namespace {

// The configuration's devices (tests/resgate/fixtures/tleobj_e2e.xml).
constexpr int kRep = 5, kClient = 1, kHost = 3;
constexpr int kLib = 100, kDrive1 = 101, kDrive2 = 102;
constexpr int kTape1 = 200, kTape2 = 201, kTape3 = 202;  // 202 sits in drive 101
constexpr int kTapeMB = 177;
constexpr int kSlots = 12;  // the configured count, above the model's 10
constexpr int kDriveType = 7;
constexpr int kBackSlot = 5;  // where tape 200 comes back from the vault
const char kServer[] = "srv";
const char *const kBarcodes[] = {"E2E001", "E2E002", "E2E003"};

std::string tool(const std::string &rel) {
    return bvtest_binary_dir() + "/tools/" + rel;
}

std::string run(const std::string &cmd, int *rc) {
    return bvtest_run(cmd, rc);
}

// The value of a tool's "key=value" output line, "" when absent.
std::string field(const std::string &out, const std::string &key) {
    std::string text = "\n" + out;
    size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos) return "";
    size_t from = at + key.size() + 2, end = text.find('\n', from);
    return text.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

class resgate_tleobj_e2e : public ::testing::Test {
  protected:
    static Tessel *tessel;
    static std::string setup_error;
    static std::string media_name;  // the drives' media type by the emulation's name
    static int media_code;
    static bool attached, loaded;

    static void fail_setup(const std::string &why) {
        if (setup_error.empty()) setup_error = why;
    }
    static void vdisk(const std::string &args) {
        int rc = -1;
        std::string out = run(tool("vdiskctl/vdiskctl ") + args, &rc);
        if (rc != 0) fail_setup("vdiskctl " + args + ": " + out);
    }
    static std::string tlecmd(const std::string &args, int *rc) {
        return run(tool("tlecmd/tlecmd ") + args, rc);
    }
    static std::string disk() {
        const char *d = getenv("TLE_DISK");
        return d ? d : "";
    }

    static void SetUpTestSuite() {
        if (disk().empty() || !getenv("TLE_BACKING")) return fail_setup("run by tests/tle/tle_server.py");
        // The media types are named once the emulation's drive models are known: the attach needs none.
        tessel = configuration("-", "-");
        if (!tessel) return fail_setup("the configuration does not parse");
        // The I/O-core devices of tools/vtl-setup's first step, where the configuration puts them: the
        // repository and the tapes on their segments of the disk, the library and drives without one;
        // each tape also gets the emulation's own client -1. The configuration's clients come through
        // the attach and the loads.
        auto segment = [](const VirtualDev *v) {
            vdisk("add-vdisk " + std::to_string(v->id) + " " + disk() + " " + std::to_string(v->firstSector) + " " +
                  std::to_string(v->lastSector) + " 1");
        };
        segment(tessel->tleRepository);
        for (int v : {kTape1, kTape2, kTape3}) {
            segment(vdev(v));
            vdisk("add-client " + std::to_string(v) + " -1 3");
        }
        for (int v : {kLib, kDrive1, kDrive2}) vdisk("add-vdev " + std::to_string(v) + " 9");
    }
    static void TearDownTestSuite() {
        if (tessel) freeTessel(tessel);
        tessel = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(setup_error.empty()) << setup_error; }

    // The stored configuration with the media type names filled in.
    static Tessel *configuration(const std::string &tape_media, const std::string &lib_media) {
        std::string doc = bvtest_output("cat " + bvtest_source_dir() + "/tests/resgate/fixtures/tleobj_e2e.xml");
        for (auto [mark, value] : {std::pair<std::string, std::string>{"@MEDIA@", tape_media}, {"@LIBMEDIA@", lib_media}})
            for (size_t at; (at = doc.find(mark)) != std::string::npos;) doc.replace(at, mark.size(), value);
        Tessel *t = readBufTessel(doc.data(), long(doc.size()));
        EXPECT_NE(nullptr, t) << doc;
        return t;
    }
    static VirtualDev *vdev(int vid) { return getVirtualDev(tessel, vid); }
    static std::string trace() {
        std::string path = tlog_path();
        return bvtest_output("cat '" + path + "' 2>/dev/null");
    }
    // The repository checker on the repository's image (the disk's first blocks): the faults it found.
    static std::string check_image() {
        int rc = -1;
        std::string out = bvtest_output("python3 " + bvtest_source_dir() + "/tests/checkers/tle_repo_check.py '" +
                                            getenv("TLE_BACKING") + "' > " + checked_path(),
                                        &rc);
        return rc == 0 ? "" : bvtest_output("grep ERROR " + checked_path());
    }
    static std::string checked_path() { return bv_path("/tmp/tleobj_e2e_check.json"); }
    // A Python expression over the checker's summary s.
    static std::string checked(const std::string &expr) {
        return bvtest_output("python3 -c 'import json; s = json.loads(open(\"" + checked_path() +
                             "\").read().splitlines()[-1]); print(" + expr + ", end=\"\")'");
    }
    // A Python expression over the rows of the stand-in's lite tape table (rows: vid -> dict).
    static std::string lite_rows(const std::string &expr) {
        return bvtest_output(
            "python3 -c 'import sqlite3; db = sqlite3.connect(\"file:" + std::string(tally_store_path()) +
            "?mode=ro\", uri=True); db.row_factory = sqlite3.Row; rows = {r[\"vid\"]: dict(r) for r in "
            "db.execute(\"SELECT vid, location_vid, slot, barcode FROM lite_tape WHERE server = ?\", (\"" +
            kServer + "\",))}; print(" + expr + ", end=\"\")'");
    }
};
Tessel *resgate_tleobj_e2e::tessel = nullptr;
std::string resgate_tleobj_e2e::setup_error;
std::string resgate_tleobj_e2e::media_name;
int resgate_tleobj_e2e::media_code = 0;
bool resgate_tleobj_e2e::attached = false;
bool resgate_tleobj_e2e::loaded = false;

TEST_F(resgate_tleobj_e2e, AttachAndObjects) {
    ASSERT_EQ(0, tape_lite_startup(0, 0));

    // The attach: code 4 for the "<server>-TLE" client (found without regard to case), 3 with the
    // host's address, 121, 120 polled until 0 and the time zone.
    ASSERT_EQ(0, tleLoadVDev(tessel, tessel->tleRepository, 1, -1));
    attached = true;
    int rc = -1;
    std::string out = tlecmd("120 repvid=" + std::to_string(kRep), &rc);
    EXPECT_EQ("0", field(out, "status")) << out;
    for (int v : {kRep, kTape1, kTape2, kTape3}) {
        out = run(tool("vdiskctl/vdiskctl stats ") + std::to_string(v), &rc);
        EXPECT_NE(std::string::npos, out.find("client " + std::to_string(kClient) + ":")) << v << ": " << out;
    }
    std::string t = trace();
    EXPECT_NE(std::string::npos, t.find("Continue repository vid 5 startup return 0")) << t;
    EXPECT_NE(std::string::npos, t.find("repository vid 5 status checked 0 ret 0")) << t;
    int minutes = 0;
    ASSERT_EQ(0, get_time_zone(&minutes));
    EXPECT_NE(std::string::npos, t.find("TLE_INFO: time zone = " + std::to_string(minutes))) << t;

    // The device support file, as the management side loads it before it adds libraries.
    std::string support = bv_path("/tmp/tleobj_e2e_tledev.txt");
    bvtest_write_file(support, "e2e device support\n0[VTLSETUP] [LIB-TYPE-0] [0100] 2 10 2 0 1000 500 10\n"
                               "[DRIVES]\n0[VTLSETUP] [DRIVE-TYPE-7] [0100] 7 100\n[COMPATIBILITY]\n0 7");
    out = tlecmd("TLE_DEVSUPPORT_FILE iFileSize=" + std::to_string(bvtest_output("cat " + support).size()) +
                     " Buff=in=" + support,
                 &rc);
    ASSERT_EQ(0, rc) << out;

    // The drives' media type by the emulation's name: the configuration gives it to the tapes and,
    // in another case, to the library.
    int n = 0, st = 0;
    PRECONFIG_DRIVE_INFO *models = tleNewPreconfiguredDriveInfo(&n, &st, -1);
    ASSERT_NE(nullptr, models) << std::hex << st;
    ASSERT_EQ(1, n);
    EXPECT_EQ(kDriveType, models[0].iDriveType);
    media_code = models[0].ucMediaType;
    free(models);
    const char *name = tleGetMediaTypeString(media_code, -1);
    ASSERT_NE(nullptr, name) << media_code;
    media_name = name;
    std::string lower = media_name;
    for (char &c : lower) c = char(tolower(static_cast<unsigned char>(c)));
    freeTessel(tessel);
    tessel = configuration(media_name, lower);
    ASSERT_NE(nullptr, tessel);
    EXPECT_EQ(media_code, tleMapMediaTypeCode(lower.c_str(), -1));

    // The library, its drives and its tapes; the management side hands each tape to the lite table.
    for (int v : {kLib, kDrive1, kDrive2, kTape1, kTape2, kTape3}) {
        SCOPED_TRACE(v);
        ASSERT_EQ(0, tleLoadVDev(tessel, vdev(v), 0, -1));
    }
    for (int v : {kTape1, kTape2, kTape3}) ASSERT_EQ(0, ul_submit_add_tape_ex(tessel, vdev(v)));
    loaded = true;
    out = run(tool("vdiskctl/vdiskctl stats ") + std::to_string(kDrive2), &rc);
    EXPECT_NE(std::string::npos, out.find("client " + std::to_string(kHost) + ":")) << out;

    // M6's getters: the library with its slots and three barcodes, the tape of a drive in it.
    VIRTUAL_LIB_INFO *li = tleNewVirtualLibInfo(kRep, kLib, &st, -1);
    ASSERT_NE(nullptr, li) << std::hex << st;
    EXPECT_EQ(kSlots, li->iNoSlots);
    EXPECT_EQ(2, li->iDrivesInLib);
    EXPECT_EQ(3, li->iNoTapes);
    free(li);
    VTAPE_INFO *tapes = tleNewVirtualTapeInfoByLib(kRep, kLib, &n, &st, -1);
    ASSERT_NE(nullptr, tapes) << std::hex << st;
    std::set<std::string> barcodes;
    for (int i = 0; i < n; ++i) barcodes.insert(tapes[i].sBarCode);
    free(tapes);
    EXPECT_EQ((std::set<std::string>{kBarcodes[0], kBarcodes[1], kBarcodes[2]}), barcodes);
    VTAPE_INFO *v = tleNewVTapeInfo(kTape3, &st, -1);
    ASSERT_NE(nullptr, v) << std::hex << st;
    EXPECT_EQ(2u, v->uiTapeLocation);
    EXPECT_EQ(uint32_t(kDrive1), v->TapeDriveVID);
    EXPECT_EQ(uint32_t(media_code), v->ucMediaType);
    const uint64_t capacity = v->ullMaxCapacityB;  // a packed field: read by value
    EXPECT_EQ(uint64_t(kTapeMB) << 20, capacity);
    free(v);
    EXPECT_EQ(kLib, tleGetVTapeLocationVID(tessel, vdev(kTape1), -1));
}

TEST_F(resgate_tleobj_e2e, LocationsMovesAndStatuses) {
    ASSERT_TRUE(loaded);
    // Locations into a dynamic configuration in memory, then written as the caller does.
    DIVirtualDev d[3]{};
    DIVirtualDev *ptrs[3];
    for (int i = 0; i < 3; ++i) {
        d[i].id = kTape1 + i;
        ptrs[i] = &d[i];
    }
    DynamicInfo info{};
    char name[] = "srv";
    info.name = name;
    info.sanResource.virtualDev = ptrs;
    info.sanResource.virtualDevCount = 3;
    ASSERT_EQ(0, tleUpdateTapeLocation(tessel, &info, -1));
    std::set<int> slots;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(kTape1 + i);
        EXPECT_EQ(kLib, d[i].tleStatus.locationVID);
        slots.insert(d[i].tleStatus.slot);
    }
    EXPECT_EQ((std::set<int>{0, 1}), slots);
    EXPECT_EQ(kDrive1, d[2].tleStatus.locationVID);
    EXPECT_EQ(2, d[2].tleStatus.slot);  // the slot it was made in, the third of the library's
    for (int i = 0; i < 3; ++i) EXPECT_STREQ(kBarcodes[i], d[i].tleStatus.barcode);
    char dyn[512];
    ASSERT_NE(0, XMLGetDynamicFilenameByTessel(tessel, dyn, sizeof dyn));
    ASSERT_EQ(0, bv_mkparents(dyn));
    ASSERT_EQ(0, writeDynamicInfo(dyn, &info));
    for (DIVirtualDev &x : d) free(x.tleStatus.barcode);

    // Tape 200 to the vault (its parent now the repository) and back into the library at a slot.
    VirtualDev *tape = vdev(kTape1);
    VirtualDev *lib = tape->parent;
    tape->parent = tessel->tleRepository;
    ASSERT_EQ(0, tleMoveTape(tessel, tape, 0, -1));
    int st = 0;
    VTAPE_INFO *v = tleNewVTapeInfo(kTape1, &st, -1);
    ASSERT_NE(nullptr, v) << std::hex << st;
    EXPECT_EQ(3u, v->uiTapeLocation);
    free(v);

    // The repository image while it holds a tape in each place: the library record's slot count and
    // barcode range, every tape's media type and the host's address, as the independent reader sees them.
    EXPECT_EQ("", check_image());
    const std::string m = std::to_string(media_code);
    EXPECT_EQ("12 E2E000 E2E999 " + m, checked("\" \".join(str(x) for x in (s[\"libraries\"][0][\"slots\"], "
                                               "*s[\"libraries\"][0][\"barcodes\"], s[\"libraries\"][0][\"media\"]))"));
    EXPECT_EQ("200 vault " + m + " E2E001|201 slot " + m + " E2E002",
              checked("\"|\".join(\"%s %s %d %s\" % (v, t[\"where\"].split()[0], t[\"media\"], t[\"barcode\"]) "
                      "for v, t in sorted(s[\"tape_records\"].items()))"));
    EXPECT_EQ("[[101, 2, 202]]",
              checked("[[d[\"vid\"], d[\"status\"], d[\"tape\"]] for d in s[\"drive_records\"] if d[\"tape\"]]"));
    char mac[256] = "";
    unsigned b[6] = {0, 0, 0, 0, 0, 0};
    if (get_first_interface_mac(mac, sizeof mac) != 0 ||
        sscanf(mac, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        memset(b, 0, sizeof b);
    char want[32];
    snprintf(want, sizeof want, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    EXPECT_EQ(want, checked("s[\"mac\"]")) << mac;

    tape->parent = lib;
    ASSERT_EQ(0, tleMoveTape(tessel, tape, kBackSlot, -1));
    v = tleNewVTapeInfo(kTape1, &st, -1);
    ASSERT_NE(nullptr, v) << std::hex << st;
    EXPECT_EQ(1u, v->uiTapeLocation);
    EXPECT_EQ(uint32_t(kBackSlot), v->uiSlotNo);
    free(v);

    // The emulation's statuses into the lite tape table, read back on their own.
    ASSERT_EQ(0, refresh_tle_status(tessel, -1));
    EXPECT_EQ("100 5 E2E001|101 2 E2E003",
              lite_rows("\"|\".join(\"%d %d %s\" % (rows[v][\"location_vid\"], rows[v][\"slot\"], rows[v][\"barcode\"]) "
                        "for v in (200, 202))"));
    EXPECT_EQ("100", lite_rows("rows[201][\"location_vid\"]"));
    // The journal of the stand-in's calls and the tapes it holds, by the store's own reader.
    std::string expected = bv_path("/tmp/tleobj_e2e_tally.txt");
    bvtest_write_file(expected, "v_open_vdev_info\tsrv\t\nv_reopen_vdev_info\tsrv\t0\nv_close\tsrv\t0\n"
                                "v_copy_vdev_info_from_file\tsrv\t\ntape_lite_init\tsrv\t\n"
                                "ul_submit_add_tape_ex\tsrv\t200\nul_submit_add_tape_ex\tsrv\t201\n"
                                "ul_submit_add_tape_ex\tsrv\t202\ntape\tsrv\t200\t16\tE2E001\n"
                                "tape\tsrv\t201\t16\tE2E002\ntape\tsrv\t202\t16\tE2E003\n");
    int rc = -1;
    std::string out = run("python3 " + bvtest_source_dir() + "/tests/checkers/tally_store_check.py " +
                              tally_store_path() + " " + expected,
                          &rc);
    EXPECT_EQ(0, rc) << out;

    ASSERT_EQ(0, tle_set_time_zone(-330, -1));
    EXPECT_NE(std::string::npos, trace().find("TLE_INFO: time zone = -330"));
}

TEST_F(resgate_tleobj_e2e, UnloadAndRemove) {
    ASSERT_TRUE(attached);
    for (int v : {kTape3, kTape2, kTape1, kDrive1, kDrive2, kLib}) {
        SCOPED_TRACE(v);
        EXPECT_EQ(0, tleUnloadVDev(tessel, vdev(v), -1));
    }
    EXPECT_EQ(0, tleUnloadVDev(tessel, tessel->tleRepository, -1));
    int st = 0, n = 0;
    EXPECT_EQ(nullptr, tleNewVirtualLibInfo(kRep, kLib, &st, -1));
    for (int v : {kTape1, kTape2, kTape3}) EXPECT_EQ(nullptr, tleNewVTapeInfo(v, &st, -1)) << v;
    for (int v : {kDrive1, kDrive2}) EXPECT_EQ(nullptr, tleNewVirtualDriveInfo(v, &st, -1)) << v;
    EXPECT_EQ(nullptr, tleNewVirtualTapeInfoByVault(kRep, &n, &st, -1));

    // The I/O core's devices (code 3) and their pages.
    const int vids[] = {kRep, kTape1, kTape2, kTape3, kLib, kDrive1, kDrive2};
    for (int v : vids) {
        char hex[9];
        snprintf(hex, sizeof hex, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, (v >> 24) & 0xFF);
        int rc = -1;
        std::string out = run(bvtest_binary_dir() + "/tools/mgtcmd/mgtcmd 3 " + hex, &rc);
        EXPECT_EQ(0, rc) << v << ": " << out;
    }
    for (int v : vids) EXPECT_NE(0, access(bv_path("/proc/brevan/" + std::to_string(v)).c_str(), F_OK)) << v;
}

}  // namespace
