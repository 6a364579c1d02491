// The operator's line at the end of every import or export job, and the attention texts that explain
// a device failure from its sense data.
#include <cstdio>
#include <cstring>

#include "tle_phys_jobs.h"
#include "tle_phys_sense.h"
#include "tle_repository.h"

namespace {

constexpr size_t kTypeLen = 32;
// The text is built in a local buffer of this size but cut at kAttentionMax characters. Room for
// 481 bytes, terminator included, is therefore what a caller of
// GetImportExportAttentionRequiredMsg must provide.
constexpr size_t kAttentionBuf = 512;
constexpr size_t kAttentionMax = 480;
// Holds the longest attention text (480 characters) plus the "Job <id> - " prefix, so the default
// case below does not lose the end of the text.
constexpr size_t kNoticeLen = 600;
// In fixed-format SCSI sense data the sense key is the low four bits of byte 2.
constexpr int kSenseKeyByte = 2;
constexpr uint32_t kWriteProtectSense = 3;  // the write-error texts are those of a medium error
constexpr uint32_t kHardwareSense = 4;

// Job results that have a sentence of their own. A status outside this list is read by
// SendIEJobStatusUpCall as a sense code, so a value added here is no longer looked up as one.
enum : uint32_t {
    kOk = 0,
    kNoMemory = 100,
    kBlank = 114,
    kCancelled = 120,
    kNoTape = 125,
    kTooBig = 139,
    kExists = 148,
    kFailed = 0xFFFFFFFFu,
};

bool in(uint32_t code, std::initializer_list<uint32_t> set) {
    for (uint32_t c : set)
        if (c == code) return true;
    return false;
}

// Keeps a null pointer away from %s. An empty string is passed through unchanged.
const char *name_or_blank(const char *s) {
    return s ? s : " ";
}

// The virtual library's product identification, or " " when it cannot be found.
void vlib_product(uint32_t VLibVID, char *out, size_t n) {
    // The blank is stored first, so a search that ends without a match needs no further step.
    snprintf(out, n, " ");
    for (REP_CONTROL_BLOCK *p = gpRepository; p; p = reinterpret_cast<REP_CONTROL_BLOCK *>(p->List.next))
        for (VIRTUAL_LIBRARY *l = p->pVLibs; l; l = reinterpret_cast<VIRTUAL_LIBRARY *>(l->List.next))
            if (l->VID == VLibVID) {
                // The precision limits the read to the size of the field, which therefore needs no
                // terminating zero.
                snprintf(out, n, "%.*s", int(sizeof l->sProductID), l->sProductID);
                return;
            }
}

}  // namespace

// Types 1 to 4 give "Export" and 1, types 5 to 9 give "Import" and 0. Any other type gives
// "Import/Export" and also 0, so a zero flag alone does not prove an import. Either output pointer
// may be null.
void GetJobTypeString(uint32_t ulJobType, char *pJobString, int *jobType) {
    const char *s = "Import/Export";
    int t = 0;
    if (ulJobType >= 1 && ulJobType <= 4) {
        s = "Export";
        t = 1;
    } else if (ulJobType >= 5 && ulJobType <= 9) {
        s = "Import";
    }
    // Copies the letters without a terminating zero. The caller must pass a zeroed buffer of at
    // least 14 bytes, as "Import/Export" has 13 characters.
    if (pJobString) memcpy(pJobString, s, strlen(s));
    if (jobType) *jobType = t;
}

// Chooses a sentence by the sense code, then by whether the drive belongs to a library and by the
// direction of the job. The result is 0 in every case, also when a null job, drive or buffer makes
// it return with Buff untouched, so a caller that prints Buff has to initialise it first.
uint32_t GetImportExportAttentionRequiredMsg(uint32_t uiSenseKey, uint32_t uiASCASCQ, PJOB pJob, _LCB *hLib,
                                             int isLib, int isExportJob, char *Buff) {
    if (!pJob || !pJob->hDrive || !Buff) return 0;
    const _DCB *d = pJob->hDrive;
    char bc[TLE_BARCODE_LEN + 16];
    snprintf(bc, sizeof bc, "%.12s", pJob->sPBarCode[0] ? pJob->sPBarCode : "NO Barcode");
    char vbc[TLE_BARCODE_LEN];
    snprintf(vbc, sizeof vbc, "%.12s", pJob->sVBarCode);
    char drive[sizeof d->sProductID + 1], lib[sizeof d->sProductID + 1];
    snprintf(drive, sizeof drive, "%.*s", int(sizeof d->sProductID), d->sProductID);
    // Without a library the precision is 0 and the source an empty string, so lib becomes empty
    // and hLib is not dereferenced.
    snprintf(lib, sizeof lib, "%.*s", hLib ? int(sizeof hLib->sProductID) : 0, hLib ? hLib->sProductID : "");
    const int vid = int(d->VID);
    // The code carries the ASC in its high byte and the ASCQ in its low byte: 0x3B0E is ASC 3B,
    // ASCQ 0E. Higher bits are dropped before the comparisons.
    const uint32_t key = uiSenseKey & 0xFF, code = uiASCASCQ & 0xFFFF;
    char text3[TLE_SENSE_TEXT_LEN], text4[TLE_SENSE_TEXT_LEN];
    // Both lookups use a fixed sense key rather than the reported one: text3 serves the read and
    // write error branch, text4 the hardware error branch.
    GetASCASCQText(kWriteProtectSense, code, text3, sizeof text3);
    GetASCASCQText(kHardwareSense, code, text4, sizeof text4);
    char b[kAttentionBuf];
    const size_t n = kAttentionMax + 1;
    const bool exp = isExportJob != 0;
    // Codes are matched exactly, not by ASC: 0x3004 is handled here, while 0x3005 is in no list
    // and ends in the communication failure texts at the bottom.
    if (in(code, {0x0C00, 0x1100, 0x1400, 0x1403, 0x3000, 0x3001, 0x3002, 0x3003, 0x3004, 0x3007, 0x300C, 0x3100})) {
        if (hLib && exp)
            snprintf(b, n, "An error occurred while writing to the tape [%s]. %s [%s] with VID %d in physical library [%s]. - EC %s.",
                     bc, "Please use another tape. If you still get the error, you may need to clean, repair, or replace the drive",
                     drive, vid, lib, text3);
        else if (hLib)
            snprintf(b, n, "A error occurred while reading from tape [%s]. Clean the drive [%s] with VID %d in physical library [%s] and try the job again. - EC %s.",
                     bc, drive, vid, lib, text3);
        else if (exp)
            snprintf(b, n, "An error occurred while writing to tape in drive [%s] with VID %d. %s %s EC %s.", drive, vid,
                     "Please use another tape. If you still get a write error,",
                     "you may need to clean, repair, or replace the physical drive.", text3);
        else
            snprintf(b, n, "A error occurred while reading from tape [%s]. Clean the drive [%s] with VID %d and try the operation again - %s.",
                     bc, drive, vid, text3);
    } else if (in(code, {0x3B00, 0x3B08, 0x4000, 0x4001, 0x4002, 0x4003, 0x4400, 0x5200, 0x5300})) {
        // The only branch that looks at isLib. It decides whether the drive in the library or the
        // library itself is named as the failing device; without a library it has no effect.
        if (hLib && !isLib)
            snprintf(b, n, "Tape drive %d in library [%s] has reported a hardware error. Please check the device. - Error: %s",
                     vid, lib, text4);
        else if (hLib)
            snprintf(b, n, "Library [%s] has reported a hardware error. Please check the device. - Error: %s", lib, text4);
        else
            snprintf(b, n, "Tape drive %s has reported a hardware error. Please check the device. Error: %s", drive, text4);
    } else if (in(code, {0x2700, 0x2780, 0x2782})) {
        // The direction of the job is not tested here: both texts speak of an export, the job that
        // writes to the physical tape.
        if (hLib)
            snprintf(b, n, "Tape [%s] in physical library [%s] is Write Protected. %s %s", bc, lib,
                     "Disable write protection on this tape or", "use another tape and run the export job again.");
        else
            snprintf(b, n, "Tape in physical tape drive [%s] with VID %d is Write Protected. %s %s", drive, vid,
                     "Disable write protection on this tape or", "use another tape and run the export again");
    } else if (code == 0x3A00) {
        snprintf(b, n, "Physical tape drive [%s] is currently empty. Please load a tape in drive to continue the job", drive);
    } else if (code == 0x3B0E) {
        // The same code is explained in two ways: with a library as a failed move of the tape into
        // the drive, without one as a drive that holds no tape.
        if (hLib && exp)
            snprintf(b, n, "Export job to tape [%s] in physical library [%s] failed because the library failed to move the physical tape to drive [%s]. Please check the tape in the library  - EC:%02x:%04x",
                     bc, lib, drive, key, code);
        else if (exp)
            snprintf(b, n, "Export job in physical drive [%s] with VID %d failed because no tape in the device. Please insert a tape into the drive - EC:%02x:%04x",
                     drive, vid, key, code);
        else if (hLib)
            snprintf(b, n, "Import job from tape [%s] in the physical library [%s] failed because the library failed to move the physical tape into the drive [%s]. Please check the tape in the library - EC:%02x:%04x",
                     bc, lib, drive, key, code);
        else
            snprintf(b, n, "Import job in physical drive [%s] with VID %d failed because no tape in the drive. Please insert a tape into the drive. - EC:%02x:%04x",
                     drive, vid, key, code);
    } else if (code == 0x0000 || code == 0x0100) {
        // SendIEJobStatusUpCall treats a status of 0 as success, so from there code 0x0000 arrives
        // only when the low 16 bits are zero and higher ones are not. The library export text
        // names the virtual tape's barcode, the library import text the physical one.
        if (hLib && exp)
            snprintf(b, n, "Export job in physical library [%s] failed. Please check device (SCSI or Fibre) connection, and try the export job again on tape [%s]. EC:%02x:%04x",
                     lib, vbc, key, code);
        else if (exp)
            snprintf(b, n, "Export job in physical drive [%s] with VID %d failed. Please check device (SCSI or Fibre) connection, and try the export job again on tape VID %d. EC:%02x:%04x",
                     drive, vid, int(pJob->TapeVID), key, code);
        else if (hLib)
            snprintf(b, n, "Import job in the physical library [%s] failed. Please check device (SCSI or Fibre) connection, and try the import job again on tape [%s]. EC:%02x:%04x",
                     lib, bc, key, code);
        else
            snprintf(b, n, "Import job in physical drive [%s] with VID %d failed. Check the device (SCSI or Fibre) connection and try the import job again. EC:%02x:%04x",
                     drive, vid, key, code);
    } else if (code == 0x0002) {
        // A job status of 2 arrives here, since it is none of the listed job results. As with
        // write protection, the wording is that of an export whatever the job type.
        if (hLib)
            snprintf(b, n, "Export on tape [%s] in physical library [%s] failed because it reached the end of tape. %s %s.", bc, lib,
                     "Please create another virtual library with smaller",
                     "virtual tapes to ensure that the exports complete successfully.");
        else
            snprintf(b, n, "Export on drive [%s] with VID %d failed because it reached the end of tape. %s %s.", drive, vid,
                     "Please create another virtual drive with smaller",
                     "virtual tapes to ensure that exports complete successfully.");
    } else if (code == 0x4700) {
        if (hLib)
            snprintf(b, n, "Operation on drive [%s] with VID %d in physical library [%s] failed due to a SCSI parity error. Check SCSI cabling.",
                     drive, vid, lib);
        else
            snprintf(b, n, "Operation on physical drive [%s] with VID %d failed due to a SCSI parity error.  Check SCSI cabling.",
                     drive, vid);
    } else if (code == 0x8009) {
        // ASC values from 0x80 up are vendor specific in SCSI, so this meaning does not come from
        // the standard tables.
        if (hLib)
            snprintf(b, n, "Physical library [%s] is offline. %s", lib,
                     "Please place it online so that export or import jobs may continue.");
        else
            snprintf(b, n, "Tape Drive [%s] with VID %d is offline. %s", drive, vid,
                     "Please place it online so that export and import jobs may continue.");
    } else if (exp && hLib) {
        // From here on the code matched nothing above. Key and code are printed as the only
        // detail: key 4 with code 0x1501 appears as "EC:04:1501".
        snprintf(b, n, "Export to tape [%s] in physical library [%s] failed due to a communication failure on the device. Please check the device connection or rescan the devices from the management console. EC:%02x:%04x.",
                 bc, lib, key, code);
    } else if (exp) {
        snprintf(b, n, "Export in physical drive [%s] with VID %d failed due to a communication failure on the device. Please check the device connection or rescan the devices from the management console. EC:%02x:%04x.",
                 drive, vid, key, code);
    } else if (hLib) {
        snprintf(b, n, "Import from tape [%s] in the physical library [%s] failed due to a communication failure on the device. Please check the device connection or rescan the devices from the management console. EC:%02x:%04x.",
                 bc, lib, key, code);
    } else {
        snprintf(b, n, "Import in physical drive [%s] with VID %d failed due to a communication failure on the device. Please check the device connection or rescan the devices from the management console. EC:%02x:%04x.",
                 drive, vid, key, code);
    }
    // Copies the terminating zero too, at most 481 bytes in all.
    memcpy(Buff, b, strlen(b) + 1);
    return 0;
}

// Builds one line for the job's outcome, success included, and hands it to TLEJobIEFailureNotice,
// whose result it returns: that of the installed hook, or 0 when none is set and the line is only
// traced. A null job gives 0 and no notice. The job may lack a drive, and the drive a library.
uint32_t SendIEJobStatusUpCall(uint32_t uiJobStatus, PJOB pJob) {
    if (!pJob) return 0;
    const _DCB *d = pJob->hDrive;
    _LCB *hLib = d ? d->hLib : nullptr;
    // Zeroed because GetJobTypeString does not terminate what it copies.
    char type[kTypeLen] = {};
    int is_export = 0;
    GetJobTypeString(pJob->ulJobType, type, &is_export);
    type[kTypeLen - 1] = '\0';
    const long id = long(pJob->ulJobID);
    char pbc[TLE_BARCODE_LEN + 16], vbc[TLE_BARCODE_LEN + 16];
    snprintf(pbc, sizeof pbc, "%.12s", pJob->sPBarCode[0] ? pJob->sPBarCode : "NO Barcode");
    snprintf(vbc, sizeof vbc, "%.12s", pJob->sVBarCode[0] ? pJob->sVBarCode : "NO Barcode");
    // The blanks stay when there is no drive or library, so the texts show "[ ]". Longer names are
    // cut at 17 characters.
    char drive[18] = " ", lib[18] = " ";
    if (d) snprintf(drive, sizeof drive, "%.*s", int(sizeof d->sProductID), d->sProductID);
    if (hLib) snprintf(lib, sizeof lib, "%.*s", int(sizeof hLib->sProductID), hLib->sProductID);
    char msg[kNoticeLen];
    switch (uiJobStatus) {
    case kOk:
        // After an export the physical tape is the one to collect, so its barcode is shown. After
        // an import it is the virtual tape, shown with the virtual library found through VLibVID.
        if (is_export && hLib)
            snprintf(msg, sizeof msg, "Job %ld - %s Operation succeeded. Tape [%s] may now be removed from library [%s].",
                     id, type, pbc, lib);
        else if (is_export)
            snprintf(msg, sizeof msg, "Job %ld - %s Operation succeeded. The tape may now be removed from drive [%s].", id,
                     type, drive);
        else if (hLib) {
            char vlib[40];
            vlib_product(pJob->VLibVID, vlib, sizeof vlib);
            snprintf(msg, sizeof msg,
                     "Job %ld - %s Operation succeeded. Tape [%s] in virtual library [%s] with VID[%d] may now be used", id,
                     type, vbc, name_or_blank(vlib), int(pJob->VLibVID));
        } else
            snprintf(msg, sizeof msg, "Job %ld - %s Operation succeeded. Virtual tape may now be used", id, type);
        break;
    case kCancelled:
        snprintf(msg, sizeof msg, "Job %ld - %s Operation cancelled.", id, type);
        break;
    // The job type is left out since the sentence itself speaks of an export.
    case kBlank:
        snprintf(msg, sizeof msg, "Job %ld - Tape [%s] is blank. Cannot export blank tapes", id, vbc);
        break;
    case kNoMemory:
        snprintf(msg, sizeof msg, "Job %ld - Failed to allocate memory. Please check the system status.", id);
        break;
    case kTooBig:
        snprintf(msg, sizeof msg,
                 "Job %ld - Export Operation failed. Too big blocks encountered. Please have  tech support assistance.", id);
        break;
    case kExists:
        snprintf(msg, sizeof msg,
                 "Job %ld - %s Operation failed. A tape with barcode [%s] already exists in Libraries/Drives", id, type, vbc);
        break;
    case kNoTape:
        snprintf(msg, sizeof msg, "Job %ld - %s Operation failed. No tape available in tape drive [%s]", id, type, drive);
        break;
    // Needs its own case: masked to 16 bits in the default branch it would become code 0xFFFF and
    // be reported as a communication failure.
    case kFailed:
        snprintf(msg, sizeof msg, "Job %ld - %s Operation failed. Please have tech support assistance", id, type);
        break;
    // Any other status is taken as a sense code. For job 12 a status of 0x3A00 gives "Job 12 -
    // Physical tape drive [...] is currently empty...".
    default: {
        // The drive's sense key when it reported the error, else the library's.
        uint32_t lib_key = hLib ? (hLib->SenseInfo[kSenseKeyByte] & 0x0F) : 0;
        // The mask removes the flag bits that share the byte with the key: 0x44 gives key 4.
        uint32_t drive_key = d ? (d->SenseInfo[kSenseKeyByte] & 0x0F) : 0;
        uint32_t key = drive_key ? drive_key : lib_key;
        // The library is blamed only when it has a sense key and the drive has none. With drive
        // key 0 and library key 4, key is 4 and is_lib is 1; with both set, the drive wins.
        const int is_lib = hLib && lib_key && !drive_key;
        // Starts empty so that a job without a drive, for which the call below writes nothing,
        // still gives a valid line: just the job number and the dash.
        char att[kAttentionBuf] = {};
        GetImportExportAttentionRequiredMsg(key, uiJobStatus, pJob, hLib, is_lib, is_export, att);
        snprintf(msg, sizeof msg, "Job %ld - %s", id, att);
        break;
    }
    }
    // Each case above, the default included, has filled msg by now.
    return TLEJobIEFailureNotice(msg);
}
