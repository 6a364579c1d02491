// The built-in personality tables, the device support file's parser and the loaded lists.
#include "tle_devlist.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "tle_drive_models.h"
#include "tle_lib.h"
#include "tle_locate.h"
#include "tle_lib_models.h"
#include "tle_log.h"
#include "tle_phys.h"
#include "tle_setup.h"
#include "tle_status.h"

// Turns a device support text into lists of library and drive models, answers questions about
// them, and picks the SCSI handler filler for a device by its base type. A load parses the
// heading, library, drive and compatibility lines into fresh lists and then replaces the shared
// ones under g_lists_mu, so a refused file leaves the previous lists in force. The queries take
// the same mutex. The constant base tables need neither lock nor loaded file: the parser uses them
// to drop unknown types, and handler registration reads them directly.
const BASE_LIB_SUPPORT gBaseLibSupportList[TLE_BASE_LIBS] = {
    {0, TLERegisterGenericLib},    {1, TLERegisterGenericLib},    {2, TLERegisterGenericLib},
    {3, TLERegisterHARLANK240Lib}, {6, TLERegisterHARLANK310Lib}, {7, TLERegisterSONYLib},
    {8, TLERegisterQUALSTARLib},   {9, TLERegisterHARLANK230Lib},
};

// Capacities in MB: the tables give them in units of 1024 MB.
#define TLE_GB(n) uint32_t((n)*1024)
// Rows are found by drive type, the first value, so their order carries no meaning. Types may
// share a medium: 3 and 16 both have media type 2. TLE_GB(70) stores 71680.
const BASE_DRIVE_SUPPORT gBaseDriveSupportList[TLE_BASE_DRIVES] = {
    {0, 1, TLE_GB(70), TLE_GB(35), TLERegisterGenericDrive},
    {1, 1, TLE_GB(70), TLE_GB(35), TLERegisterGenericDrive},
    {2, 3, TLE_GB(220), TLE_GB(110), TLERegisterGenericDrive},
    {15, 15, TLE_GB(320), TLE_GB(160), TLERegisterGenericDrive},
    {3, 2, TLE_GB(200), TLE_GB(100), TLERegisterSeagateLTODrive},
    {7, 7, TLE_GB(400), TLE_GB(200), TLERegisterSeagateLTODrive},
    {4, 4, TLE_GB(40), TLE_GB(20), TLERegisterGenericDrive},
    {5, 5, TLE_GB(40), TLE_GB(20), TLERegisterGenericDrive},
    {19, 5, TLE_GB(80), TLE_GB(40), TLERegisterGenericDrive},
    {6, 6, TLE_GB(400), TLE_GB(200), TLERegisterGenericDrive},
    {8, 12, TLE_GB(40), TLE_GB(20), TLERegisterHARLANK310EDrive},
    {13, 13, TLE_GB(20), TLE_GB(10), TLERegisterHARLANK310EDrive},
    {21, 17, TLE_GB(60), TLE_GB(30), TLERegisterHARLANK310EDrive},
    {14, 14, TLE_GB(600), TLE_GB(300), TLERegisterHARLANK320Drive},
    {22, 18, TLE_GB(1000), TLE_GB(500), TLERegisterHARLANK320Drive},
    {9, 8, TLE_GB(70), TLE_GB(35), TLERegisterSONYAIT1},
    {10, 9, TLE_GB(100), TLE_GB(50), TLERegisterSONYAIT1},
    {11, 10, TLE_GB(200), TLE_GB(100), TLERegisterSONYAIT1},
    {12, 11, TLE_GB(1000), TLE_GB(500), TLERegisterSONYAIT1},
    {16, 2, TLE_GB(200), TLE_GB(100), TLERegisterHARLANK210Drive},
    {17, 7, TLE_GB(400), TLE_GB(200), TLERegisterHARLANK210Drive},
    {20, 16, TLE_GB(800), TLE_GB(400), TLERegisterHARLANK210Drive},
    {23, 19, TLE_GB(1600), TLE_GB(800), TLERegisterHARLANK210Drive},
};
#undef TLE_GB

namespace {

constexpr int kMaxCompTypes = 16;  // drive types a compatibility line may name

// Only the first nlibs and ndrives entries are filled, in file order and without gaps, because
// lines of unknown type take no entry.
struct Lists {
    SUPP_LIB_LIST libs[TLE_MAX_SUPP_MODELS];
    SUPP_DRIVE_LIST drives[TLE_MAX_SUPP_MODELS];
    uint32_t nlibs = 0;
    uint32_t ndrives = 0;
};

std::mutex g_lists_mu;
Lists g_lists;  // under g_lists_mu; fixed storage that LocateLibFromLibType points into

// The carriage return counts as a blank so that files with CRLF line ends parse: GetLine cuts at
// the line feed and leaves the '\r' on the line.
bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

void skip_blanks(const char *&p) {
    while (is_blank(*p)) ++p;
}

// A decimal number after optional blanks.
bool number(const char *&p, int *out) {
    skip_blanks(p);
    // A digit, or a minus directly before a digit, must come next; a plus sign is refused. After a
    // failure p has still moved past the blanks, but *out is untouched.
    if (!(*p >= '0' && *p <= '9') && !(*p == '-' && p[1] >= '0' && p[1] <= '9')) return false;
    char *end;
    // strtol sets errno on overflow and does not clear it on success, so an old ERANGE would
    // refuse a good number. The explicit int limits are needed where long is wider than int.
    errno = 0;
    long v = strtol(p, &end, 10);
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    p = end;
    *out = int(v);
    return true;
}

// "[text]" of at most width characters into out (terminated); the caller has skipped what precedes.
bool bracketed(const char *&p, char *out, size_t width) {
    if (*p != '[') return false;
    const char *close = strchr(p + 1, ']');
    // Longer text is refused, not truncated. out needs width + 1 bytes, since a text of exactly
    // width characters is followed by the terminator.
    if (close == nullptr || size_t(close - p - 1) > width) return false;
    memcpy(out, p + 1, size_t(close - p - 1));
    out[close - p - 1] = '\0';
    p = close + 1;
    return true;
}

// "n[vendor] [product] [revision]": the number touches or precedes the first bracket, and at least
// one blank separates a "]" from the next "[".
bool identity(const char *&p, int *piNum, char *vendor, char *product, char *revision) {
    if (!number(p, piNum)) return false;
    skip_blanks(p);
    if (!bracketed(p, vendor, 8)) return false;
    // The blank is tested before skipping because skip_blanks also accepts none: "[A][B]" is
    // refused, "[A] [B]" passes.
    if (!is_blank(*p)) return false;
    skip_blanks(p);
    if (!bracketed(p, product, 16)) return false;
    if (!is_blank(*p)) return false;
    skip_blanks(p);
    return bracketed(p, revision, 8);
}

const BASE_LIB_SUPPORT *base_lib(int type) {
    for (const BASE_LIB_SUPPORT &b : gBaseLibSupportList)
        if (b.iBaseLibType == type) return &b;
    return nullptr;
}

const BASE_DRIVE_SUPPORT *base_drive(int type) {
    for (const BASE_DRIVE_SUPPORT &b : gBaseDriveSupportList)
        if (b.iDriveType == type) return &b;
    return nullptr;
}

bool starts_with(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

uint32_t refuse(const char *why, const char *line) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: %s [%s]", why, line ? line : "");
    return TLE_ST_BAD_DEVLIST;
}

uint32_t incomplete() {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Incomplete device support file");
    return TLE_ST_BAD_DEVLIST;
}

// The parse proper, into fresh lists; *comp counts the compatibility lines.
uint32_t parse(char *buf, Lists *out, int *comp) {
    char *next;
    // The heading's text is not checked. A file of one line without a line feed is accepted and
    // gives empty lists.
    GetLine(buf, &next);  // the heading
    if (next == nullptr) return TLE_ST_OK;

    // Library lines: the line after the heading always is one.
    for (char *line = next;; line = next) {
        GetLine(line, &next);
        PRECONFIG_LIB_INFO info{};
        int num = 0;
        // num, the number that opens the line, is only logged. Compatibility lines refer to a
        // model by its place in out->libs instead.
        if (ParseLibLine(line, &num, &info) != 0)
            return refuse("Incomplete library line in dev support file", line);
        TLEDebugMsg(__FILE__, __LINE__, "%d [%s] [%s] [%s] %d %d %d %d %d %d %d", num, info.sVendorID,
                    info.sProductID, info.sProductRevision, info.iDrivesInLib, info.iNoSlots, info.iNoIESlots,
                    info.iLibType, info.iFirstSlotEleAddr, info.iFirstDriveEleAddr, info.iFirstIEEleAddr);
        TLEDebugMsg(__FILE__, __LINE__, "No_Base_Libs=%d", TLE_BASE_LIBS);
        if (const BASE_LIB_SUPPORT *b = base_lib(info.iLibType)) {
            // The limit counts accepted models only, so lines of unknown type do not use it up.
            if (out->nlibs == TLE_MAX_SUPP_MODELS)
                return refuse("More than 32 library models in dev support file", line);
            // Positions close up over ignored lines: with library types 0, 4 and 6 in the file, 4
            // has no base row and type 6 becomes library 1 for the compatibility lines.
            out->libs[out->nlibs++] = SUPP_LIB_LIST{info, b->RegisterModule};
        } else {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Incompatible device %d in dev list, ignoring..",
                        info.iLibType);
        }
        // A library section must be followed by "[DRIVES]", so running out of lines here refuses
        // the file.
        if (next == nullptr) return incomplete();
        // next has not been cut yet and still holds the rest of the file, hence the prefix test
        // instead of a comparison of the whole line.
        if (starts_with(next, "[DRIVES]")) {
            GetLine(next, &next);
            // A section heading that ends the file, with no line feed after it, is accepted. With
            // a line feed, at least one drive line must follow.
            if (next == nullptr) return TLE_ST_OK;
            break;
        }
    }

    // Drive lines: the line after "[DRIVES]" always is one.
    for (char *line = next;; line = next) {
        GetLine(line, &next);
        PRECONFIG_DRIVE_INFO info{};
        int num = 0;
        if (ParseDriveLine(line, &num, &info) != 0)
            return refuse("Incomplete drive line in dev support file", line);
        TLEDebugMsg(__FILE__, __LINE__, "Default Tape Capacity [%s] - %d", info.sProductID,
                    int(info.ulDefaultTapeSizeGB));
        TLEDebugMsg(__FILE__, __LINE__, "%d [%s] [%s] [%s] %d", num, info.sVendorID, info.sProductID,
                    info.sProductRevision, info.iDriveType);
        if (const BASE_DRIVE_SUPPORT *b = base_drive(info.iDriveType)) {
            if (out->ndrives == TLE_MAX_SUPP_MODELS)
                return refuse("More than 32 drive models in dev support file", line);
            // Media type and both capacities come from the base row, not from the file; the line
            // itself supplies only the default tape size.
            info.ucMediaType = b->ucMediaType;
            info.ulCompressedTapeSizeMB = b->ulCompressedTapeSizeMB;
            info.ulUncompressedTapeSizeMB = b->ulUncompressedTapeSizeMB;
            out->drives[out->ndrives++] = SUPP_DRIVE_LIST{info, b->RegisterModule};
        } else {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Incompatible device %d in dev list, ignoring..",
                        info.iDriveType);
        }
        if (next == nullptr) return incomplete();
        if (starts_with(next, "[COMPATIBILITY]")) {
            GetLine(next, &next);
            if (next == nullptr) return TLE_ST_OK;
            break;
        }
    }

    // Compatibility lines, while lines remain; a line that does not start with a number ends them.
    while (next != nullptr) {
        char *line = GetLine(next, &next);
        const char *p = line;
        skip_blanks(p);
        // A blank line refuses the whole file, whereas a line of other text just ends the section
        // at the number test below.
        if (*p == '\0') {
            TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Incomplete compatibility line [%s]", line);
            return TLE_ST_BAD_DEVLIST;
        }
        int lib;
        if (!number(p, &lib)) break;
        // lib indexes the accepted libraries, so the bound is nlibs and not the number of library
        // lines in the file.
        if (lib < 0 || uint32_t(lib) >= out->nlibs)
            return refuse("Compatibility line names a library model not loaded", line);
        PRECONFIG_LIB_INFO &info = out->libs[lib].LibInfo;
        // count runs one ahead of the types read: "1 3 7" gives library 1, reads 3 and 7, stops
        // with count 3 and stores 2 types. After 16 types count is 17 and the loop ends before
        // writing past types; further numbers are ignored.
        int count = 1;
        int types[kMaxCompTypes];
        while (count <= kMaxCompTypes && number(p, &types[count - 1])) ++count;
        info.iNoDrivesSupported = count - 1;
        // A second line for the same library replaces its list. Clearing first keeps unused
        // entries at 0 and removes leftovers of a longer earlier list.
        memset(info.DriveCompList, 0, sizeof info.DriveCompList);
        memcpy(info.DriveCompList, types, sizeof(int) * size_t(count - 1));
        TLEDebugMsg(__FILE__, __LINE__, "Lib %d supports %d drives", lib, count - 1);
        ++*comp;
    }
    return TLE_ST_OK;
}

}  // namespace

// Cuts the line in place by overwriting its line feed, so the buffer must be writable. *next is
// null only when no line feed was found; text that ends in one yields an empty last line.
char *GetLine(char *buf, char **next) {
    char *lf = strchr(buf, '\n');
    if (lf == nullptr) {
        *next = nullptr;
        return buf;
    }
    *lf = '\0';
    *next = lf + 1;
    return buf;
}

// Returns 0 or 1; on 1 some fields may already be filled. "0[ABC] [LIB1] [1.0] 2 20 1 3 1000 500
// 10" gives 2 drives, 20 slots, 1 IE slot, library type 3 and first element addresses 1000, 500
// and 10. Text after the seventh number is ignored.
int ParseLibLine(char *line, int *piNum, PRECONFIG_LIB_INFO *pInfo) {
    const char *p = line;
    if (!identity(p, piNum, pInfo->sVendorID, pInfo->sProductID, pInfo->sProductRevision)) return 1;
    int *fields[] = {&pInfo->iDrivesInLib,   &pInfo->iNoSlots,          &pInfo->iNoIESlots,
                     &pInfo->iLibType,       &pInfo->iFirstSlotEleAddr, &pInfo->iFirstDriveEleAddr,
                     &pInfo->iFirstIEEleAddr};
    for (int *f : fields)
        if (!number(p, f)) return 1;
    return 0;
}

// Expects the drive type and then the default tape size after the revision. These two fields are
// stored only once both have parsed, though the strings may already be written when it returns 1.
int ParseDriveLine(char *line, int *piNum, PRECONFIG_DRIVE_INFO *pInfo) {
    const char *p = line;
    if (!identity(p, piNum, pInfo->sVendorID, pInfo->sProductID, pInfo->sProductRevision)) return 1;
    int type, gb;
    if (!number(p, &type) || !number(p, &gb)) return 1;
    pInfo->iDriveType = type;
    pInfo->ulDefaultTapeSizeGB = uint32_t(gb);
    return 0;
}

uint32_t DevSendDevSupportFile(int iFileSize, char *Buff) {
    TLEDebugMsg(__FILE__, __LINE__, "In DevSendDevSupportFile");
    if (Buff == nullptr || iFileSize < 1) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: No device support file given (size %d)", iFileSize);
        return TLE_ST_BAD_DEVLIST;
    }
    // The terminator goes after the last byte, so the caller's buffer must have room for iFileSize
    // + 1 bytes. The parser then cuts the text up in place.
    Buff[iFileSize] = '\0';
    auto fresh = std::make_unique<Lists>();
    int comp = 0;
    uint32_t rc = parse(Buff, fresh.get(), &comp);
    if (rc != TLE_ST_OK) return rc;
    // A mismatch is only logged and the load goes on; a library without a compatibility line keeps
    // a drive count of 0. comp counts lines, so two lines for one library count twice.
    if (fresh->nlibs != uint32_t(comp))
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: !!! Compatibility entries missing for some libraries..");
    {
        std::lock_guard<std::mutex> g(g_lists_mu);
        // Copying under the lock means a query sees either the old lists or the new ones, never a
        // half-filled mixture.
        g_lists = *fresh;
    }
    TLEDebugMsg(__FILE__, __LINE__,
                "TLE_INFO: Device support file loaded successfully, CompEntries=%d Libs %d, Drives %d", comp,
                int(fresh->nlibs), int(fresh->ndrives));
    return TLE_ST_OK;
}

uint32_t GetNoOfSupportedLibs() {
    std::lock_guard<std::mutex> g(g_lists_mu);
    return g_lists.nlibs;
}

uint32_t GetNoOfSupportedDrives() {
    std::lock_guard<std::mutex> g(g_lists_mu);
    return g_lists.ndrives;
}

// n is a position in the loaded list, starting at 0, not a library type. The entry is copied out,
// so the caller's copy does not change with a later load.
uint32_t GetPreConfigLibInfo(uint32_t n, PRECONFIG_LIB_INFO *out) {
    std::lock_guard<std::mutex> g(g_lists_mu);
    TLEDebugMsg(__FILE__, __LINE__, "uiLibType = %d, NO_LIBS_SUPPORTED =%d", int(n), int(g_lists.nlibs));
    if (out == nullptr || n >= g_lists.nlibs) return TLE_ST_INVALID;
    *out = g_lists.libs[n].LibInfo;
    return TLE_ST_OK;
}

uint32_t GetPreConfigDriveInfo(uint32_t n, PRECONFIG_DRIVE_INFO *out) {
    std::lock_guard<std::mutex> g(g_lists_mu);
    if (out == nullptr || n >= g_lists.ndrives) return TLE_ST_INVALID;
    *out = g_lists.drives[n].DriveInfo;
    return TLE_ST_OK;
}

// Returns the first match, or null. The pointer leaves the lock but stays valid because g_lists is
// static storage; a later load or reset changes the contents behind it.
PRECONFIG_LIB_INFO *LocateLibFromLibType(int iLibType) {
    std::lock_guard<std::mutex> g(g_lists_mu);
    for (uint32_t i = 0; i < g_lists.nlibs; ++i)
        if (g_lists.libs[i].LibInfo.iLibType == iLibType) return &g_lists.libs[i].LibInfo;
    return nullptr;
}

uint32_t GetDrivesSupportedByLib(int iLibType, int *count, int *types) {
    std::lock_guard<std::mutex> g(g_lists_mu);
    for (uint32_t i = 0; i < g_lists.nlibs; ++i) {
        const PRECONFIG_LIB_INFO &l = g_lists.libs[i].LibInfo;
        if (l.iLibType != iLibType) continue;
        if (count == nullptr || types == nullptr) return TLE_ST_INVALID;
        *count = l.iNoDrivesSupported;
        // The whole array is copied, so types must have room for all of DriveCompList and not just
        // *count entries; the unused ones are 0.
        memcpy(types, l.DriveCompList, sizeof l.DriveCompList);
        return TLE_ST_OK;
    }
    return TLE_ST_INVALID;
}

uint32_t GetMediaTypeOfPhysDrive(const char *vendor, const char *product, uint8_t *media) {
    if (vendor == nullptr || product == nullptr || media == nullptr) return TLE_ST_INVALID;
    std::lock_guard<std::mutex> g(g_lists_mu);
    for (uint32_t i = 0; i < g_lists.ndrives; ++i) {
        const PRECONFIG_DRIVE_INFO &d = g_lists.drives[i].DriveInfo;
        // Names match on at most 8 and 16 characters, and a shorter name must end at the same
        // place in both strings. Trailing blanks count: "ABC" does not match "ABC  ". The first
        // match decides the media type.
        if (strncmp(d.sVendorID, vendor, 8) == 0 && strncmp(d.sProductID, product, 16) == 0) {
            *media = d.ucMediaType;
            return TLE_ST_OK;
        }
    }
    return TLE_ST_INVALID;
}

// The search goes on past a model with the right names but another medium, so a drive listed
// several times is compatible with the media type of each entry. Null names and unlisted drives
// count as incompatible.
uint32_t CheckIfMediaCompatibleWithDrive(const char *vendor, const char *product, uint32_t media) {
    if (vendor == nullptr || product == nullptr) return TLE_ST_MEDIA_INCOMPATIBLE;
    std::lock_guard<std::mutex> g(g_lists_mu);
    for (uint32_t i = 0; i < g_lists.ndrives; ++i) {
        const PRECONFIG_DRIVE_INFO &d = g_lists.drives[i].DriveInfo;
        if (strncmp(d.sVendorID, vendor, 8) == 0 && strncmp(d.sProductID, product, 16) == 0 &&
            d.ucMediaType == media)
            return TLE_ST_OK;
    }
    return TLE_ST_MEDIA_INCOMPATIBLE;
}

namespace {

uint32_t unsupported(const char *vendor, const char *product, const char *revision) {
    TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: %s][%s][%s] not supported", vendor, product, revision);
    Log('E', 40004, "Unsupported Device", "$%s$%s$%s", vendor, product, revision);
    return TLE_ST_UNSUPPORTED_DEVICE;
}

}  // namespace

// Looks the type up in the built-in table, so it works before any support file is loaded. The
// filler writes into the caller's table and its status is passed on.
uint32_t RegisterLibSCSICmdHandlers(PVIRTUAL_LIBRARY lib, PLIB_SCSI_CMD_HANDLER table) {
    if (const BASE_LIB_SUPPORT *b = base_lib(lib->iLibType)) {
        TLEDebugMsg(__FILE__, __LINE__, "RegisterLibSCSIHandler for Lib [%s][%s], LibType %d", lib->sVendorID,
                    lib->sProductID, lib->iLibType);
        return b->RegisterModule(table);
    }
    return unsupported(lib->sVendorID, lib->sProductID, lib->sProductRevision);
}

uint32_t RegisterDriveSCSICmdHandlers(PVIRTUAL_TAPE_DRIVE drive, PDRIVE_SCSI_CMD_HANDLER table) {
    if (const BASE_DRIVE_SUPPORT *b = base_drive(drive->iDriveType)) {
        TLEDebugMsg(__FILE__, __LINE__, "RegisterDriveSCSIHandler for Drive [%s][%s], DriveType %d",
                    drive->sVendorID, drive->sProductID, drive->iDriveType);
        return b->RegisterModule(table);
    }
    return unsupported(drive->sVendorID, drive->sProductID, drive->sProductRevision);
}

void tle_devlist_reset() {
    std::lock_guard<std::mutex> g(g_lists_mu);
    g_lists = Lists{};
}

// The handler registry of set-up: a new device's table, filled by its model's filler.
namespace {

// On 0 the caller receives the new table through out. On failure the table is freed here and *out
// is left as it was.
uint32_t drive_table(VIRTUAL_TAPE_DRIVE *d, DRIVE_SCSI_CMD_HANDLER **out) {
    auto *t = static_cast<DRIVE_SCSI_CMD_HANDLER *>(tle_kmalloc(sizeof(DRIVE_SCSI_CMD_HANDLER), 0));
    if (!t) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_ERROR: Mem Alloc Failed");
        return TLE_ST_NO_MEMORY;
    }
    if (uint32_t st = RegisterDriveSCSICmdHandlers(d, t)) {
        free(t);
        return st;
    }
    *out = t;
    return 0;
}

uint32_t lib_table(VIRTUAL_LIBRARY *l, LIB_SCSI_CMD_HANDLER **out) {
    auto *t = static_cast<LIB_SCSI_CMD_HANDLER *>(tle_kmalloc(sizeof(LIB_SCSI_CMD_HANDLER), 0));
    if (!t) {
        TLEDebugMsg(__FILE__, __LINE__, "AddVirtualLib: No memory");
        return TLE_ST_NO_MEMORY;
    }
    if (uint32_t st = RegisterLibSCSICmdHandlers(l, t)) {
        free(t);
        return st;
    }
    *out = t;
    return 0;
}

}  // namespace

namespace {

// Whether a physical drive's DATapeVID names a direct-access tape of a virtual library.
bool is_direct_access_tape(uint32_t vid) {
    PVIRTUAL_TAPE tape = nullptr;
    PVIRTUAL_LIBRARY lib = TLELockLibOfTape(vid, &tape);
    if (!lib) return false;
    // TLELockLibOfTape returned with the library locked; adopt_lock takes over that lock without
    // locking again and releases it on return, after bDirectAccess has been read. A null library
    // leaves nothing to release.
    TLECmdActiveLock held(lib, std::adopt_lock);
    return tape->bDirectAccess != 0;
}

}  // namespace

// Set-up and the physical device code reach this file's functions through these registered
// pointers.
void TLEInstallHandlerRegistry() {
    TLESetHandlerRegistry(drive_table, lib_table);
    TLESetPhysMediaType(GetMediaTypeOfPhysDrive);
    TLESetPhysDATape(is_direct_access_tape, V_DeleteDATapeInLib);
}
