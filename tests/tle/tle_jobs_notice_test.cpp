// The operator's line at the end of a job, for each outcome and setting, and the attention texts of
// device failures.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tle_phys_jobs.h"

namespace {

// Every text the code under test sends through the note_ie hook lands here in call order. The list
// is shared by all tests in the file, so it is emptied in SetUp and again before a call whose
// output is compared; otherwise an earlier line would be read as the new result.
std::vector<std::string> g_lines;
uint32_t note_ie(const char *msg) {
    g_lines.push_back(msg);
    return 0;
}

// Builds a job wired to its own drive, and the drive to its own library. The links are addresses
// of members, so a copy would still point into the source object; build one in place for each
// case.
struct JobSetting {
    _LCB lib{};
    _DCB drive{};
    JOB job{};
    JobSetting(bool in_lib, uint32_t type) {
        strcpy(lib.sProductID, "CHANGER9");
        lib.VID = 40;
        strcpy(drive.sProductID, "ULTRIUM7");
        drive.VID = 41;
        // A null hLib stands for a drive outside any library, and the expected texts then name the
        // drive [ULTRIUM7] instead of the library [CHANGER9].
        drive.hLib = in_lib ? &lib : nullptr;
        job.hDrive = &drive;
        job.ulJobID = 17;
        job.ulJobType = type;
        job.TapeVID = 901;
        job.VLibVID = 150;
        strcpy(job.sVBarCode, "VIRT01");
        strcpy(job.sPBarCode, "PHYS01");
    }
};

class tle_jobs_notice : public ::testing::Test {
  protected:
    void SetUp() override {
        g_lines.clear();
        // Static because the registered address has to outlive SetUp. Only the third hook is
        // filled, so the cases here must not depend on the other two.
        static const tle_job_hooks hooks{nullptr, nullptr, note_ie};
        TLESetJobHooks(&hooks);
    }
    // Unregisters note_ie so that later tests in the same process do not write into g_lines.
    void TearDown() override { TLESetJobHooks(nullptr); }
};

TEST_F(tle_jobs_notice, OneLinePerOutcome) {
    struct Row {
        uint32_t result;
        bool lib, exp;
        std::string want;
    } rows[] = {
        {0, true, true, "Job 17 - Export Operation succeeded. Tape [PHYS01] may now be removed from library [CHANGER9]."},
        {0, false, true, "Job 17 - Export Operation succeeded. The tape may now be removed from drive [ULTRIUM7]."},
        {0, true, false, "Job 17 - Import Operation succeeded. Tape [VIRT01] in virtual library [ ] with VID[150] may now be used"},
        {0, false, false, "Job 17 - Import Operation succeeded. Virtual tape may now be used"},
        {120, true, true, "Job 17 - Export Operation cancelled."},
        {114, false, true, "Job 17 - Tape [VIRT01] is blank. Cannot export blank tapes"},
        {100, true, false, "Job 17 - Failed to allocate memory. Please check the system status."},
        {139, true, true, "Job 17 - Export Operation failed. Too big blocks encountered. Please have  tech support assistance."},
        {148, true, false, "Job 17 - Import Operation failed. A tape with barcode [VIRT01] already exists in Libraries/Drives"},
        {125, false, true, "Job 17 - Export Operation failed. No tape available in tape drive [ULTRIUM7]"},
        {0xFFFFFFFFu, true, true, "Job 17 - Export Operation failed. Please have tech support assistance"},
        {0x3A00, false, true, "Job 17 - Physical tape drive [ULTRIUM7] is currently empty. Please load a tape in drive to continue the job"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.want);
        // Type 4 gives the "Export" wording and type 7 the "Import" wording, so exp picks both the
        // job type and the expected text.
        JobSetting s(r.lib, r.exp ? 4 : 7);
        g_lines.clear();
        EXPECT_EQ(0u, SendIEJobStatusUpCall(r.result, &s.job));
        // Comparing the whole vector also fails when no line or more than one line was sent.
        EXPECT_EQ(std::vector<std::string>{r.want}, g_lines);
    }
    // A move job's type name; an empty barcode.
    JobSetting s(true, 10);
    // The type 10 success text names the virtual tape, so the emptied physical barcode does not
    // show until the type 3 case below.
    s.job.sPBarCode[0] = '\0';
    g_lines.clear();
    SendIEJobStatusUpCall(0, &s.job);
    EXPECT_EQ("Job 17 - Import/Export Operation succeeded. Tape [VIRT01] in virtual library [ ] with VID[150] may now "
              "be used",
              g_lines.at(0));
    // Type 3 takes the export wording, which prints the physical barcode; as that is still empty,
    // "NO Barcode" appears in its place.
    s.job.ulJobType = 3;
    g_lines.clear();
    SendIEJobStatusUpCall(0, &s.job);
    EXPECT_EQ("Job 17 - Export Operation succeeded. Tape [NO Barcode] may now be removed from library [CHANGER9].",
              g_lines.at(0));
}

// Sense key and code choose the text, while is_lib tells whether the library or the drive reported
// the failure: the two 4/0x4400 rows differ only in that flag, and the text moves from the library
// to tape drive 41.
TEST_F(tle_jobs_notice, AttentionTextsBySenseCode) {
    struct Row {
        uint32_t key, code;
        bool lib, is_lib, exp;
        std::string want;
    } rows[] = {
        {2, 0x3B0E, false, false, true, "Export job in physical drive [ULTRIUM7] with VID 41 failed because no tape in the device. Please insert a tape into the drive - EC:02:3b0e"},
        {2, 0x3B0E, true, false, true, "Export job to tape [PHYS01] in physical library [CHANGER9] failed because the library failed to move the physical tape to drive [ULTRIUM7]. Please check the tape in the library  - EC:02:3b0e"},
        {0, 0x0000, true, false, true, "Export job in physical library [CHANGER9] failed. Please check device (SCSI or Fibre) connection, and try the export job again on tape [VIRT01]. EC:00:0000"},
        {0, 0x0000, false, false, true, "Export job in physical drive [ULTRIUM7] with VID 41 failed. Please check device (SCSI or Fibre) connection, and try the export job again on tape VID 901. EC:00:0000"},
        {8, 0x0002, true, false, true, "Export on tape [PHYS01] in physical library [CHANGER9] failed because it reached the end of tape. Please create another virtual library with smaller virtual tapes to ensure that the exports complete successfully."},
        {11, 0x4700, false, false, false, "Operation on physical drive [ULTRIUM7] with VID 41 failed due to a SCSI parity error.  Check SCSI cabling."},
        {2, 0x8009, true, true, true, "Physical library [CHANGER9] is offline. Please place it online so that export or import jobs may continue."},
        {4, 0x1234, true, false, false, "Import from tape [PHYS01] in the physical library [CHANGER9] failed due to a communication failure on the device. Please check the device connection or rescan the devices from the management console. EC:04:1234."},
        {4, 0x4400, true, true, true, "Library [CHANGER9] has reported a hardware error. Please check the device. - Error: 04:0x4400 "},
        {4, 0x4400, true, false, true, "Tape drive 41 in library [CHANGER9] has reported a hardware error. Please check the device. - Error: 04:0x4400 "},
        {7, 0x2700, false, false, true, "Tape in physical tape drive [ULTRIUM7] with VID 41 is Write Protected. Disable write protection on this tape or use another tape and run the export again"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.want);
        JobSetting s(r.lib, r.exp ? 4 : 7);
        char buf[512];
        // The fill leaves no zero byte behind, so the terminator must come from the call itself.
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(0u, GetImportExportAttentionRequiredMsg(r.key, r.code, &s.job, r.lib ? &s.lib : nullptr, r.is_lib,
                                                          r.exp, buf));
        // Only the start is compared: text after the expected part is accepted, but a shorter
        // message fails.
        EXPECT_EQ(r.want, std::string(buf).substr(0, r.want.size()));
        EXPECT_LE(strlen(buf), 480u);
    }
    // A job without its drive gets nothing written.
    JobSetting s(true, 4);
    // The call still returns 0 without a drive. The buffer holds just 8 bytes, so the case relies
    // on nothing being written.
    s.job.hDrive = nullptr;
    char buf[8] = "keep";
    EXPECT_EQ(0u, GetImportExportAttentionRequiredMsg(2, 0x3A00, &s.job, &s.lib, 0, 1, buf));
    EXPECT_STREQ("keep", buf);
    // The end notice takes the drive's sense key over the library's.
    JobSetting f(true, 4);
    // Byte 2 of SCSI fixed-format sense data carries the sense key. The library gets 5 and the
    // drive 2, so "EC:02" in the notice proves that the drive's key was used; 3b0e comes from the
    // result value.
    f.lib.SenseInfo[2] = 0x05;
    f.drive.SenseInfo[2] = 0x02;
    SendIEJobStatusUpCall(0x3B0E, &f.job);
    EXPECT_NE(std::string::npos, g_lines.at(0).find("EC:02:3b0e")) << g_lines.at(0);
    // Position 0 means the notice begins with the job prefix, followed directly by the attention
    // text.
    EXPECT_EQ(0u, g_lines.at(0).find("Job 17 - Export job to tape [PHYS01]"));
}

}  // namespace
