// Device models: the support file's parser against a table of files, the loaded lists' look-ups,
// and the built-in personality tables that fill a device's handler table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bvtest_sysroot.h"
#include "tle_devlist.h"
#include "tle_drive_models.h"
#include "tle_lib_models.h"
#include "tle_log.h"
#include "tle_testkit.h"

namespace {

// Loads a file the way the management command hands it over: its bytes and one spare byte.
uint32_t load(const std::string &text) {
    // The buffer is a private copy because the parser cuts the text into lines in place; parsing
    // the case's own string would change it.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('#');  // the spare byte takes the terminator
    // The size leaves the spare byte out: for "heading" the parser is told 7 bytes while the
    // buffer holds 8, the eighth being the "#".
    return DevSendDevSupportFile(int(text.size()), buf.data());
}

// The lists each case starts from: one library and one drive, so counts of 1 and 1 after a load
// mean that nothing was replaced. The leading 7 and 3 are not the model numbers; both models are
// read back as number 0, their position. No line feed follows "0 23", since an empty last
// compatibility line makes the file malformed.
const char *kPrevious =
    "heading\n"
    "7[PREV] [PREVLIB] [0001] 2 20 1 9 1000 500 10\n"
    "[DRIVES]\n"
    "3[PREVDRV] [PREVPROD] [0002] 23 800\n"
    "[COMPATIBILITY]\n"
    "0 23";

// Library types 0, 5 and 3, the type being the fourth number after the brackets. Type 5 is not
// built in, so its line is dropped and LIB-THREE, third in the text, becomes model 1.
const std::string kLibs =
    "0[ACME] [LIB-ZERO] [0100] 2 20 4 0 1000 500 10\n"
    "1[ACME] [LIB-FIVE] [0100] 2 20 4 5 1000 500 10\n"
    "2[ACME] [LIB-THREE] [0200] 4 40 8 3 1000 500 10\n";
// Drive types 3, 99 and 7. The line with 99 is dropped, which leaves ULTRA-1 as model 0 and WIDE-7
// as model 1. The last number is the default tape size in GB.
const std::string kDrives =
    "0[ACMEDRV] [ULTRA-1] [A001] 3 100\n"
    "1[ACMEDRV] [ULTRA-9] [A009] 99 100\n"
    "2[ACMEDRV2] [WIDE-7] [B007] 7 200\n";

// Builds n library lines of type 1, which is built in, so each line counts against the limit of
// 32. The text ends at the drives heading without a line feed, a shape that loads with no drives.
std::string many_libs(int n) {
    std::string s = "heading\n";
    for (int i = 0; i < n; ++i) s += std::to_string(i) + "[V] [P] [R] 1 10 1 0 1000 500 10\n";
    return s + "[DRIVES]";
}

// Runs each file against freshly loaded previous lists, so one case cannot lean on what the case
// before it left. A row states the result, both counts and a trace that tells this outcome from
// other files with the same result, as most refusals share 129.
TEST(tle_registry, SupportFilesOfEveryShape) {
    BvTestSysroot root;
    gbEnableDebug = 1;
    // The trace may be a fragment: the case with 32 models gives just "Libs 32, Drives 0". A file
    // can load with 0 and still expect an error trace, as a dropped device or a missing
    // compatibility entry does not refuse it.
    struct Case {
        const char *what;
        std::string text;
        uint32_t rc;
        uint32_t libs, drives;  // loaded counts after the load (the previous 1 and 1 on refusal)
        std::string trace;
    } cases[] = {
        {"types 0, 5 and 3: 5 is not built in",
         "heading\n" + kLibs + "[DRIVES]\n" + kDrives + "[COMPATIBILITY]\n0 3\n1 3 7", 0, 2, 2,
         "TLE_ERROR: Incompatible device 5 in dev list, ignoring.."},
        {"drive lines without a compatibility section",
         "heading\n" + kLibs + "[DRIVES]\n" + kDrives.substr(0, kDrives.size() - 1), 129, 1, 1,
         "TLE_ERROR: Incomplete device support file"},
        {"ends with its drives heading", "heading\n" + kLibs + "[DRIVES]", 0, 2, 0,
         "TLE_ERROR: !!! Compatibility entries missing for some libraries.."},
        {"a single line", "heading", 0, 0, 0,
         "TLE_INFO: Device support file loaded successfully, CompEntries=0 Libs 0, Drives 0"},
        {"a single line and its line feed", "heading\n", 129, 1, 1,
         "TLE_ERROR: Incomplete library line in dev support file []"},
        {"a line feed after the last compatibility line",
         "heading\n" + kLibs + "[DRIVES]\n" + kDrives + "[COMPATIBILITY]\n0 3\n1 3 7\n", 129, 1, 1,
         "TLE_ERROR: Incomplete compatibility line []"},
        {"compatibility section ended by a letter",
         "heading\n" + kLibs + "[DRIVES]\n" + kDrives + "[COMPATIBILITY]\nnone\n0 3", 0, 2, 2,
         "TLE_ERROR: !!! Compatibility entries missing for some libraries.."},
        {"33 library models", many_libs(33), 129, 1, 1,
         "TLE_ERROR: More than 32 library models in dev support file"},
        {"32 library models", many_libs(32), 0, 32, 0, "Libs 32, Drives 0"},
        {"a 9-character vendor", "heading\n0[VENDOR789] [P] [R] 1 10 1 0 1000 500 10\n[DRIVES]", 129, 1, 1,
         "TLE_ERROR: Incomplete library line in dev support file [0[VENDOR789]"},
        {"a 17-character product", "heading\n0[V] [PRODUCT7890123456] [R] 1 10 1 0 1000 500 10\n[DRIVES]",
         129, 1, 1, "TLE_ERROR: Incomplete library line"},
        {"compatibility naming model 5 of two",
         "heading\n" + kLibs + "[DRIVES]\n" + kDrives + "[COMPATIBILITY]\n5 3", 129, 1, 1,
         "TLE_ERROR: Compatibility line names a library model not loaded [5 3]"},
        {"no number before the first bracket", "heading\n[V] [P] [R] 1 10 1 0 1000 500 10\n[DRIVES]", 129, 1,
         1, "TLE_ERROR: Incomplete library line in dev support file [[V]"},
        {"brackets without a blank between them", "heading\n0[V][P] [R] 1 10 1 0 1000 500 10\n[DRIVES]", 129,
         1, 1, "TLE_ERROR: Incomplete library line in dev support file [0[V][P]"},
        {"a library line one number short", "heading\n0[V] [P] [R] 1 10 1 0 1000 500\n[DRIVES]", 129, 1, 1,
         "TLE_ERROR: Incomplete library line"},
        {"a drive line without its capacity",
         "heading\n" + kLibs + "[DRIVES]\n0[D] [P] [R] 3\n[COMPATIBILITY]", 129, 1, 1,
         "TLE_ERROR: Incomplete drive line in dev support file [0[D] [P] [R] 3]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(load(kPrevious), 0u);
        // Counted after the previous lists are loaded, so their own traces are left out. Several
        // rows expect the same text, and the comparison with this count keeps a trace from an
        // earlier row from satisfying a later one.
        int before = tle_test_traced(c.trace);
        EXPECT_EQ(load(c.text), c.rc);
        EXPECT_EQ(GetNoOfSupportedLibs(), c.libs);
        EXPECT_EQ(GetNoOfSupportedDrives(), c.drives);
        EXPECT_GT(tle_test_traced(c.trace), before) << c.trace;
        // Counts alone would not show a half-replaced list, so the contents are read too. The
        // compatibility line "0 23" must still give model 0 one supported drive type, 23.
        if (c.rc != 0) {  // the previous lists stay whole
            PRECONFIG_LIB_INFO l{};
            ASSERT_EQ(GetPreConfigLibInfo(0, &l), 0u);
            EXPECT_STREQ(l.sVendorID, "PREV");
            EXPECT_EQ(l.iNoDrivesSupported, 1);
            EXPECT_EQ(l.DriveCompList[0], 23);
            PRECONFIG_DRIVE_INFO d{};
            ASSERT_EQ(GetPreConfigDriveInfo(0, &d), 0u);
            EXPECT_STREQ(d.sProductID, "PREVPROD");
        }
    }
    // A size of 0 is malformed whether or not there is a buffer; the call with a null pointer also
    // shows that it is not read through.
    EXPECT_EQ(DevSendDevSupportFile(0, nullptr), 129u);
    char one[2] = {'x', 0};
    EXPECT_EQ(DevSendDevSupportFile(0, one), 129u);
    gbEnableDebug = 0;
}

// Loads a file in which one library and one drive are dropped, then checks that each lookup sees
// the closed-up lists. In the compatibility lines the library number counts the loaded models, so
// "1 7" belongs to the type-3 library and not to the dropped type-5 line above it.
TEST(tle_registry, LoadedModelsAndTheirLookups) {
    BvTestSysroot root;
    gbEnableDebug = 1;
    std::string file = "heading\n" + kLibs + "[DRIVES]\n" + kDrives + "[COMPATIBILITY]\n0 3 7 16\n1 7";
    ASSERT_EQ(load(file), 0u);
    ASSERT_EQ(GetNoOfSupportedLibs(), 2u);
    PRECONFIG_LIB_INFO l{};
    ASSERT_EQ(GetPreConfigLibInfo(1, &l), 0u);
    EXPECT_EQ(l.iLibType, 3);  // model 1 is the type-3 library (the type-5 line was dropped)
    EXPECT_STREQ(l.sProductID, "LIB-THREE");
    EXPECT_STREQ(l.sProductRevision, "0200");
    EXPECT_EQ(l.iDrivesInLib, 4);
    EXPECT_EQ(l.iNoSlots, 40);
    EXPECT_EQ(l.iNoIESlots, 8);
    EXPECT_EQ(l.iFirstSlotEleAddr, 1000);
    EXPECT_EQ(l.iFirstDriveEleAddr, 500);
    EXPECT_EQ(l.iFirstIEEleAddr, 10);
    // From "1 7": one drive type. Had the number counted lines of the file, this entry would have
    // gone to the dropped model.
    EXPECT_EQ(l.iNoDrivesSupported, 1);
    EXPECT_EQ(GetPreConfigLibInfo(2, &l), 103u);  // n equal to the loaded count
    EXPECT_EQ(GetPreConfigLibInfo(0, nullptr), 103u);
    // The trace of the refused call carries both the number asked for and the loaded count, here 2
    // and 2.
    EXPECT_EQ(1, tle_test_traced("uiLibType = 2, NO_LIBS_SUPPORTED =2"));

    // The count starts at -1 so that the 3 expected below must have been written by the call.
    int count = -1, types[32];
    ASSERT_EQ(GetDrivesSupportedByLib(0, &count, types), 0u);
    EXPECT_EQ(count, 3);
    // Four entries are compared although three were given: the 0 shows that the entries after the
    // last drive type are cleared.
    EXPECT_EQ(std::vector<int>(types, types + 4), (std::vector<int>{3, 7, 16, 0}));
    // Type 5 stood in the file, yet a lookup by type must not find it, since its line never
    // reached the loaded list.
    EXPECT_EQ(GetDrivesSupportedByLib(5, &count, types), 103u);
    PRECONFIG_LIB_INFO *p = LocateLibFromLibType(3);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->sProductID, "LIB-THREE");
    EXPECT_EQ(LocateLibFromLibType(5), nullptr);

    // Drive type 99 is not built in: two models, their media and capacities from the built-in table.
    ASSERT_EQ(GetNoOfSupportedDrives(), 2u);
    PRECONFIG_DRIVE_INFO d{};
    ASSERT_EQ(GetPreConfigDriveInfo(1, &d), 0u);
    EXPECT_EQ(d.iDriveType, 7);
    EXPECT_EQ(d.ucMediaType, 7);
    // The file holds no compressed or native size for the model. Type 7 has 400 and 200 GB in the
    // built-in table, kept in MB as 409600 and 204800, while the default of 200 GB below comes
    // from the file's line.
    EXPECT_EQ(d.ulCompressedTapeSizeMB, 400u * 1024);
    EXPECT_EQ(d.ulUncompressedTapeSizeMB, 200u * 1024);
    EXPECT_EQ(d.ulDefaultTapeSizeGB, 200u);
    EXPECT_EQ(GetPreConfigDriveInfo(2, &d), 103u);

    uint8_t media = 0;
    // The media type is not the drive type: ULTRA-1 is drive type 3 and takes media type 2, found
    // through its built-in row.
    EXPECT_EQ(GetMediaTypeOfPhysDrive("ACMEDRV", "ULTRA-1", &media), 0u);
    EXPECT_EQ(media, 2);
    EXPECT_EQ(GetMediaTypeOfPhysDrive("ACMEDRV2+", "WIDE-7", &media), 0u);  // vendors compare 8 characters
    EXPECT_EQ(media, 7);
    EXPECT_EQ(GetMediaTypeOfPhysDrive("ACMEDRV", "ULTRA-9", &media), 103u);
    EXPECT_EQ(CheckIfMediaCompatibleWithDrive("ACMEDRV", "ULTRA-1", 2), 0u);
    // The same drive with another media type gives 124, so a match of vendor and product alone is
    // not enough.
    EXPECT_EQ(CheckIfMediaCompatibleWithDrive("ACMEDRV", "ULTRA-1", 7), 124u);
    gbEnableDebug = 0;
}

// Repeats the built-in tables by hand and in table order, so a row that is changed, missing or
// moved fails here. It then runs the lookup for each type and for types that neither table has.
TEST(tle_registry, BuiltInTablesSelectEachTypesFiller) {
    BvTestSysroot root;
    // The sizes are in GB and are multiplied by 1024 for the comparison: type 3 has 200 and 100,
    // which the table holds as 204800 and 102400 MB.
    struct DriveRow {
        int type, media, comp, native;
        TLE_DRIVE_FILLER filler;
    } drives[] = {
        {0, 1, 70, 35, TLERegisterGenericDrive},         {1, 1, 70, 35, TLERegisterGenericDrive},
        {2, 3, 220, 110, TLERegisterGenericDrive},       {15, 15, 320, 160, TLERegisterGenericDrive},
        {3, 2, 200, 100, TLERegisterSeagateLTODrive},    {7, 7, 400, 200, TLERegisterSeagateLTODrive},
        {4, 4, 40, 20, TLERegisterGenericDrive},         {5, 5, 40, 20, TLERegisterGenericDrive},
        {19, 5, 80, 40, TLERegisterGenericDrive},        {6, 6, 400, 200, TLERegisterGenericDrive},
        {8, 12, 40, 20, TLERegisterHARLANK310EDrive},    {13, 13, 20, 10, TLERegisterHARLANK310EDrive},
        {21, 17, 60, 30, TLERegisterHARLANK310EDrive},   {14, 14, 600, 300, TLERegisterHARLANK320Drive},
        {22, 18, 1000, 500, TLERegisterHARLANK320Drive}, {9, 8, 70, 35, TLERegisterSONYAIT1},
        {10, 9, 100, 50, TLERegisterSONYAIT1},           {11, 10, 200, 100, TLERegisterSONYAIT1},
        {12, 11, 1000, 500, TLERegisterSONYAIT1},        {16, 2, 200, 100, TLERegisterHARLANK210Drive},
        {17, 7, 400, 200, TLERegisterHARLANK210Drive},   {20, 16, 800, 400, TLERegisterHARLANK210Drive},
        {23, 19, 1600, 800, TLERegisterHARLANK210Drive},
    };
    // Both arrays are walked with one index, so their lengths must agree; a row added to one side
    // alone stops the build.
    static_assert(sizeof drives / sizeof drives[0] == TLE_BASE_DRIVES);
    for (int i = 0; i < TLE_BASE_DRIVES; ++i) {
        const DriveRow &w = drives[i];
        const BASE_DRIVE_SUPPORT &b = gBaseDriveSupportList[i];
        SCOPED_TRACE("drive type " + std::to_string(w.type));
        EXPECT_EQ(b.iDriveType, w.type);
        EXPECT_EQ(b.ucMediaType, w.media);
        EXPECT_EQ(b.ulCompressedTapeSizeMB, uint32_t(w.comp * 1024));
        EXPECT_EQ(b.ulUncompressedTapeSizeMB, uint32_t(w.native * 1024));
        EXPECT_EQ(b.RegisterModule, w.filler);
        VIRTUAL_TAPE_DRIVE drive{};
        drive.iDriveType = w.type;
        // The table starts out all null, so the two pointers checked below must have been set by
        // the filler. They are the generic handlers for each drive type, which shows that the
        // personalities keep these slots.
        DRIVE_SCSI_CMD_HANDLER table{};
        EXPECT_EQ(RegisterDriveSCSICmdHandlers(&drive, &table), 0u);
        EXPECT_EQ(table.DisplayMessage, DDisplayMessage);
        EXPECT_EQ(table.ReportLUNS, DReportLUNS);
    }
    struct LibRow {
        int type;
        TLE_LIB_FILLER filler;
    } libs[] = {
        {0, TLERegisterGenericLib},    {1, TLERegisterGenericLib},    {2, TLERegisterGenericLib},
        {3, TLERegisterHARLANK240Lib}, {6, TLERegisterHARLANK310Lib}, {7, TLERegisterSONYLib},
        {8, TLERegisterQUALSTARLib},   {9, TLERegisterHARLANK230Lib},
    };
    static_assert(sizeof libs / sizeof libs[0] == TLE_BASE_LIBS);
    for (int i = 0; i < TLE_BASE_LIBS; ++i) {
        EXPECT_EQ(gBaseLibSupportList[i].iBaseLibType, libs[i].type);
        EXPECT_EQ(gBaseLibSupportList[i].RegisterModule, libs[i].filler);
        VIRTUAL_LIBRARY lib{};
        lib.iLibType = libs[i].type;
        LIB_SCSI_CMD_HANDLER table{};
        EXPECT_EQ(RegisterLibSCSICmdHandlers(&lib, &table), 0u);
    }

    // Types the tables lack: the device is not set up.
    VIRTUAL_TAPE_DRIVE d18{};
    // Type 18 is absent from the rows above, as library types 4 and 5 are. The three names are
    // filled in because the trace and the event quote them.
    d18.iDriveType = 18;
    strcpy(d18.sVendorID, "DRVVEND");
    strcpy(d18.sProductID, "MODEL-18");
    strcpy(d18.sProductRevision, "R18");
    DRIVE_SCSI_CMD_HANDLER table{};
    EXPECT_EQ(RegisterDriveSCSICmdHandlers(&d18, &table), 101u);
    EXPECT_EQ(1, tle_test_traced("TLE_ERROR: DRVVEND][MODEL-18][R18] not supported"));
    for (int type : {4, 5}) {
        VIRTUAL_LIBRARY lib{};
        lib.iLibType = type;
        snprintf(lib.sVendorID, sizeof lib.sVendorID, "LIBVEND");
        snprintf(lib.sProductID, sizeof lib.sProductID, "LIB-%d", type);
        snprintf(lib.sProductRevision, sizeof lib.sProductRevision, "L%d", type);
        LIB_SCSI_CMD_HANDLER lt{};
        EXPECT_EQ(RegisterLibSCSICmdHandlers(&lib, &lt), 101u);
    }
    // One event per refused device, in the order of the calls: the drive first, then library types
    // 4 and 5. Each carries vendor, product and revision as its parameters.
    std::vector<TleEvent> ev = tle_test_events_of(40004);
    ASSERT_EQ(ev.size(), 3u);
    for (const TleEvent &e : ev) {
        EXPECT_EQ(e.type, "E");
        EXPECT_EQ(e.text, "Unsupported Device");
    }
    EXPECT_EQ(ev[0].params, (std::vector<std::string>{"DRVVEND", "MODEL-18", "R18"}));
    EXPECT_EQ(ev[1].params, (std::vector<std::string>{"LIBVEND", "LIB-4", "L4"}));
    EXPECT_EQ(ev[2].params, (std::vector<std::string>{"LIBVEND", "LIB-5", "L5"}));
}

}  // namespace
