// Device models: the built-in personality tables (which library and drive types exist and the filler
// that makes a device answer like that model) and the device support lists loaded from the
// management side's support file (the models the console may offer, their geometry, and which drive
// types fit which library).
//
// Support file: line 1 a heading; library lines "n[vendor] [product] [revision] drives slots ieslots
// libtype firstslot firstdrive firstie"; a line starting "[DRIVES]"; drive lines "n[vendor] [product]
// [revision] drivetype defaultGB"; a line starting "[COMPATIBILITY]"; compatibility lines "libno type
// ..." (up to 16 drive types). A model's number is its position in its list.
//
// Threads: a load builds its lists aside and replaces the loaded lists and counts together under one
// mutex, only when the whole file was good; every lookup reads under the same mutex. The built-in
// tables are constant.
#pragma once

#include <cstdint>

#include "tle_drive.h"
#include "tle_lib.h"
#include "tle_mgt_records.h"

inline constexpr int TLE_MAX_SUPP_MODELS = 32;
inline constexpr uint32_t TLE_ST_BAD_DEVLIST = 129;
inline constexpr uint32_t TLE_ST_UNSUPPORTED_DEVICE = 101;
inline constexpr uint32_t TLE_ST_MEDIA_INCOMPATIBLE = 124;

typedef uint32_t (*TLE_LIB_FILLER)(PLIB_SCSI_CMD_HANDLER table);
typedef uint32_t (*TLE_DRIVE_FILLER)(void *table);

struct BASE_LIB_SUPPORT {
    int32_t iBaseLibType;
    TLE_LIB_FILLER RegisterModule;
};
struct BASE_DRIVE_SUPPORT {
    int32_t iDriveType;
    uint8_t ucMediaType;
    uint32_t ulCompressedTapeSizeMB;
    uint32_t ulUncompressedTapeSizeMB;
    TLE_DRIVE_FILLER RegisterModule;
};
inline constexpr int TLE_BASE_LIBS = 8;
inline constexpr int TLE_BASE_DRIVES = 23;
extern const BASE_LIB_SUPPORT gBaseLibSupportList[TLE_BASE_LIBS];
extern const BASE_DRIVE_SUPPORT gBaseDriveSupportList[TLE_BASE_DRIVES];

// One loaded model with the filler of its type.
struct SUPP_LIB_LIST {
    PRECONFIG_LIB_INFO LibInfo;
    TLE_LIB_FILLER RegisterModule;
};
struct SUPP_DRIVE_LIST {
    PRECONFIG_DRIVE_INFO DriveInfo;
    TLE_DRIVE_FILLER RegisterModule;
};

// Parses the support file (iFileSize bytes in Buff, which must hold one byte more for the terminator;
// the text is cut into lines in place) and replaces the loaded lists: 0, or 129 for a malformed file
// (the lists loaded before stay whole).
uint32_t DevSendDevSupportFile(int iFileSize, char *Buff);

// buf with its first line feed replaced by a terminator; *next the text after it, null when the text
// ends without a line feed.
char *GetLine(char *buf, char **next);
// One line split into its fields: 0, or 1 when a field is missing or malformed (no number before the
// first "[", brackets without a blank between them, a bracketed field longer than its width).
int ParseLibLine(char *line, int *piNum, PRECONFIG_LIB_INFO *pInfo);
int ParseDriveLine(char *line, int *piNum, PRECONFIG_DRIVE_INFO *pInfo);

uint32_t GetNoOfSupportedLibs();
uint32_t GetNoOfSupportedDrives();
// Copies model n; 103 when n is not below the loaded count or out is null.
uint32_t GetPreConfigLibInfo(uint32_t n, PRECONFIG_LIB_INFO *out);
uint32_t GetPreConfigDriveInfo(uint32_t n, PRECONFIG_DRIVE_INFO *out);
// The first loaded library model of the type, or null. The pointer is into fixed storage, whose
// contents a later successful load replaces.
PRECONFIG_LIB_INFO *LocateLibFromLibType(int iLibType);
// The first loaded library model of the type: *count its iNoDrivesSupported and its 32 drive-type
// entries copied to types; 103 when none has that type.
uint32_t GetDrivesSupportedByLib(int iLibType, int *count, int *types);
// The media type of the first loaded drive model with the vendor (8 characters) and product (16); 103
// when none.
uint32_t GetMediaTypeOfPhysDrive(const char *vendor, const char *product, uint8_t *media);
// 0 when a loaded drive model has the vendor, product and media type; 124 otherwise.
uint32_t CheckIfMediaCompatibleWithDrive(const char *vendor, const char *product, uint32_t media);

// Fill a device's handler table with the filler of its type from the built-in table: the filler's
// result, or 101 with event 40004 "Unsupported Device" when the type is not built in.
uint32_t RegisterLibSCSICmdHandlers(PVIRTUAL_LIBRARY lib, PLIB_SCSI_CMD_HANDLER table);
uint32_t RegisterDriveSCSICmdHandlers(PVIRTUAL_TAPE_DRIVE drive, PDRIVE_SCSI_CMD_HANDLER table);
// Installs these fillers as the set-up's handler registry (tle_setup.h).
void TLEInstallHandlerRegistry();

// For tests: the loaded lists emptied.
void tle_devlist_reset();
