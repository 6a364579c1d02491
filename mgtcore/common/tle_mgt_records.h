// Records of the tape library emulation's commands, shared by the emulation, its management clients
// and the command-IPC table that carries them: the one definition of each.
//
// Rules, as for the I/O core's records (brevan_mgt_records.h):
// - A record without pointers is the i386 image: little-endian, 32-bit fields, 64-bit fields on
//   4-byte boundaries, text fields of their documented sizes (NUL-terminated within them). It is
//   packed to 4 and its size and documented offsets are pinned below. Copy such a record to a local
//   before reading its 64-bit fields through a pointer.
// - A record that holds pointers is native (pointers 8 bytes) and keeps its documented field order;
//   the command-IPC table (platform/corelink/corelink_table.cpp) names what each pointer carries, and
//   every emulation command has a line there, flat ones too (code 100's envelope carries only the
//   record's address). Its x86-64 size and the offsets that length checks, that table and the
//   clients' field tables use are pinned too (TLE_MGT_NATIVE_PINS).
// Each group of commands adds its records in a section of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tle_request.h"

// A layout check that costs nothing at run time: a field that moves stops the build, and the
// message names the record and the field. The field argument may be a path into a nested record,
// as in VaultInfo.iNoTapesInVault. The macro leaves out the final semicolon, so each use supplies
// it.
#define TLE_MGT_PIN(rec, field, off) static_assert(offsetof(rec, field) == (off), #rec "." #field)
#if defined(__x86_64__)
// Pointers take 8 bytes here, and the native pins below count on that; with 4-byte pointers the
// fields after each pointer would move and the asserts would fail. The blocks below test it with
// #ifdef, so what matters is that it is defined, not its value.
#define TLE_MGT_NATIVE_PINS 1
#endif

#pragma pack(push, 4)

// ---- Shared parts ------------------------------------------------------------------------------

inline constexpr int TLE_BARCODE_LEN = 13;  // 12 characters and the terminator

// The barcode range of a virtual library; an empty start barcode means no range.
struct BARCODE_RANGE {
    // Both fields are byte arrays, so the record has alignment 1 and no padding: 13 + 13 = 26.
    // Inside S_ADD_VIRTUAL_LIB it therefore runs from 244 to 270, and a one-byte flag follows
    // directly at 270.
    char sStartBarCode[TLE_BARCODE_LEN];
    char sEndBarCode[TLE_BARCODE_LEN];
};
typedef BARCODE_RANGE *PBARCODE_RANGE;

// ---- Device support lists ---------------------------------------------------------------------

inline constexpr int TLE_DEVLIST_MAX_COMP = 32;  // entries of a library model's drive-type list

// One library model of the device support file. iNoTapes is not set by the parser.
struct PRECONFIG_LIB_INFO {
    int32_t iLibType;
    // The three texts hold 8, 16 and 8 characters plus a NUL each. Together they take 35 bytes
    // from offset 4, ending at 39, so one byte of padding comes before iNoSlots at 40.
    char sVendorID[9];
    char sProductID[17];
    char sProductRevision[9];
    int32_t iNoSlots;
    int32_t iNoIESlots;
    int32_t iDrivesInLib;
    int32_t iNoTapes;
    int32_t iFirstSlotEleAddr;
    int32_t iFirstDriveEleAddr;
    int32_t iFirstIEEleAddr;
    int32_t iNoDrivesSupported;
    // The array has a fixed size, so the record is 72 + 32 x 4 = 200 bytes however many types are
    // filled in. Raising TLE_DEVLIST_MAX_COMP changes that size, and with it every record that
    // embeds this one.
    int32_t DriveCompList[TLE_DEVLIST_MAX_COMP];  // the drive types it accepts (the parser fills 16)
};
typedef PRECONFIG_LIB_INFO *PPRECONFIG_LIB_INFO;

// One drive model of the device support file.
struct PRECONFIG_DRIVE_INFO {
    int32_t iDriveType;
    char sVendorID[9];
    char sProductID[17];
    char sProductRevision[9];
    // This byte sits at 39, straight after the revision text, where PRECONFIG_LIB_INFO has
    // padding. The 32-bit sizes can then start at 40 with no gap.
    uint8_t ucMediaType;
    uint32_t ulCompressedTapeSizeMB;
    uint32_t ulUncompressedTapeSizeMB;
    // The unit changes here: the two sizes before it are in MB, this one is in GB. Convert before
    // comparing or copying between them.
    uint32_t ulDefaultTapeSizeGB;
};
typedef PRECONFIG_DRIVE_INFO *PPRECONFIG_DRIVE_INFO;

#pragma pack(pop)

static_assert(sizeof(BARCODE_RANGE) == 26);
TLE_MGT_PIN(BARCODE_RANGE, sStartBarCode, 0);
TLE_MGT_PIN(BARCODE_RANGE, sEndBarCode, 13);

// The 200 bytes are also the stride of the array that command 11 hands back and the space LibInfo
// takes in S_ADD_VIRTUAL_LIB, so a change here moves more than this record.
static_assert(sizeof(PRECONFIG_LIB_INFO) == 200);
TLE_MGT_PIN(PRECONFIG_LIB_INFO, sVendorID, 4);
TLE_MGT_PIN(PRECONFIG_LIB_INFO, sProductID, 13);
TLE_MGT_PIN(PRECONFIG_LIB_INFO, sProductRevision, 30);
TLE_MGT_PIN(PRECONFIG_LIB_INFO, iNoSlots, 40);
TLE_MGT_PIN(PRECONFIG_LIB_INFO, iNoDrivesSupported, 68);
TLE_MGT_PIN(PRECONFIG_LIB_INFO, DriveCompList, 72);
static_assert(sizeof(PRECONFIG_DRIVE_INFO) == 52);
TLE_MGT_PIN(PRECONFIG_DRIVE_INFO, sProductRevision, 30);
TLE_MGT_PIN(PRECONFIG_DRIVE_INFO, ucMediaType, 39);
TLE_MGT_PIN(PRECONFIG_DRIVE_INFO, ulCompressedTapeSizeMB, 40);
TLE_MGT_PIN(PRECONFIG_DRIVE_INFO, ulDefaultTapeSizeGB, 48);

// ---- Repository store: vault, object store, saved file (commands 35, 71, 72, 112 to 118) ---------

inline constexpr int TLE_OBJ_NAME_LEN = 16;   // object names: 16 bytes, not necessarily terminated
inline constexpr int TLE_SAVE_NAME_LEN = 32;  // saved-file names, NUL-padded
// 0x1400000 is 20,971,520 bytes, or 20 MiB. The limit counts bytes, while the object area's limit
// on the next line counts blocks.
inline constexpr uint32_t TLE_SAVE_FILE_MAX = 0x1400000;  // bytes of the saved-file area
// With the 512-byte blocks of commands 117 and 118 this is 1,023,613 x 512 = 524,089,856 bytes.
inline constexpr uint32_t TLE_OBJ_DATA_BLOCKS = 1023613;  // blocks of the object area's data

#pragma pack(push, 4)

// It takes 20 bytes. Behind the 4-byte RepID of S_GET_VAULT_INFO the tape count thus lands at 4 +
// 16 = 20 and the whole record at 24, as pinned below.
struct VAULT_INFO {
    char sVaultName[16];  // not filled
    int32_t iNoTapesInVault;
};

// Command 35.
struct S_GET_VAULT_INFO {
    uint32_t RepID;
    VAULT_INFO VaultInfo;
};

// An object's name within its repository; it holds no state.
struct S_OBJ_HANDLER {
    uint32_t RepID;
    // A name may use all 16 bytes and then has no NUL, so compare and copy it by length. String
    // functions such as strlen could run on into whatever follows the record.
    char sobjID[TLE_OBJ_NAME_LEN];
};

// Command 112.
struct S_INIT_OBJ_MGMT {
    uint32_t RepID;
    // One byte at offset 4, then three bytes of padding, because the 32-bit uiStatus has to start
    // at 8.
    uint8_t ucCreateNew;
    uint32_t uiStatus;
};

// Command 113.
struct S_CLEANUP_OBJ_MGMT {
    uint32_t RepID;
    uint32_t uiStatus;
};

// Command 114.
struct S_CREATE_OBJ {
    char name[TLE_OBJ_NAME_LEN];
    uint32_t sizeBLock;
    uint32_t RepID;
    uint32_t attribute;  // not used
    uint32_t uiStatus;
    // The handle sent on with commands 115 to 118. It repeats the repository and the name, so it
    // stays a plain value that can be copied, with nothing in it to release.
    S_OBJ_HANDLER Handle;  // out
};

// Commands 115 (delete) and 116 (close).
struct S_CLOSE_OBJ {
    uint32_t uiStatus;
    S_OBJ_HANDLER Handle;
};
// Delete and close share one layout, so the record cannot show which one is meant: the command
// code alone decides. The same filled-in record deletes the object under code 115 and closes it
// under 116.
typedef S_CLOSE_OBJ S_DELETE_OBJ;

#pragma pack(pop)

// Commands 117 (read: buf out) and 118 (write: buf in), uiSizeInBlocks x 512 bytes. Native.
struct S_READ_OBJ {
    uint32_t uiBlockOffset;
    // Counts blocks, so buf must span 512 times this number: 8 blocks need 4096 bytes. The product
    // passes 32 bits from 8,388,608 blocks on, and uiBlockOffset plus this count can wrap as well,
    // so bounds are best worked out in 64 bits.
    uint32_t uiSizeInBlocks;
    uint8_t *buf;
    uint32_t uiStatus;
    S_OBJ_HANDLER Handle;
};
// Both directions use this layout. The command code says whether buf is filled (117) or read
// (118), so the table that carries the record needs a separate entry for each.
typedef S_READ_OBJ S_WRITE_OBJ;

// Commands 71 (save: ucFileData in) and 72 (restore: out), uiFileSizeB bytes. Native; the stored
// header is its 48-byte image (tle_repimage.h).
struct S_SAVE_FILE {
    uint32_t RepID;
    char sFileName[TLE_SAVE_NAME_LEN];
    int32_t iInstance;  // stored, not interpreted
    uint32_t uiFileSizeB;
    // The size field ends at 44 and the pointer is aligned to 8, so four bytes of padding put it
    // at 48 and the record takes 56. With a 4-byte pointer the same fields would be 4 + 32 + 4 + 4
    // + 4 = 48, the size of the stored header. This struct must therefore be converted field by
    // field, not written out as that header.
    uint8_t *ucFileData;
};
typedef S_SAVE_FILE S_RESTORE_FILE;

static_assert(sizeof(S_GET_VAULT_INFO) == 24);
TLE_MGT_PIN(S_GET_VAULT_INFO, VaultInfo.iNoTapesInVault, 20);
static_assert(sizeof(S_OBJ_HANDLER) == 20);
TLE_MGT_PIN(S_OBJ_HANDLER, sobjID, 4);
static_assert(sizeof(S_INIT_OBJ_MGMT) == 12);
TLE_MGT_PIN(S_INIT_OBJ_MGMT, ucCreateNew, 4);
TLE_MGT_PIN(S_INIT_OBJ_MGMT, uiStatus, 8);
static_assert(sizeof(S_CLEANUP_OBJ_MGMT) == 8);
static_assert(sizeof(S_CREATE_OBJ) == 52);
TLE_MGT_PIN(S_CREATE_OBJ, sizeBLock, 16);
TLE_MGT_PIN(S_CREATE_OBJ, RepID, 20);
TLE_MGT_PIN(S_CREATE_OBJ, uiStatus, 28);
TLE_MGT_PIN(S_CREATE_OBJ, Handle, 32);
static_assert(sizeof(S_CLOSE_OBJ) == 24);
TLE_MGT_PIN(S_CLOSE_OBJ, Handle, 4);
#ifdef TLE_MGT_NATIVE_PINS
static_assert(sizeof(S_READ_OBJ) == 40);
TLE_MGT_PIN(S_READ_OBJ, buf, 8);
TLE_MGT_PIN(S_READ_OBJ, uiStatus, 16);
TLE_MGT_PIN(S_READ_OBJ, Handle, 20);
// The record is declared after the pop, with natural alignment. Under pack(4) the pointer would
// slide to 44 and the size would shrink to 52, so these pins also catch a record moved into a
// packed section.
static_assert(sizeof(S_SAVE_FILE) == 56);
TLE_MGT_PIN(S_SAVE_FILE, uiFileSizeB, 40);
TLE_MGT_PIN(S_SAVE_FILE, ucFileData, 48);
#endif

// ---- Virtual tapes -----------------------------------------------------------------------------

#pragma pack(push, 4)

// The properties of a tape to be made (part of the tape management commands' records).
struct TAPE_PROPERTY {
    char sBarCode[TLE_BARCODE_LEN];
    uint8_t ucMediaType;
    uint8_t bTapeOnDemand;
    // The amounts of this record use two units: the three 64-bit ones are bytes, ulIncrementsMB is
    // megabytes. Bring them to one unit before adding an increment to a size.
    uint64_t ullMaxCapacityB;
    uint64_t ullInitAllocB;
    uint32_t ulIncrementsMB;
    // It lies at 36, which is not a multiple of 8: the 4-byte packing keeps it directly behind
    // ulIncrementsMB. Natural alignment would put it at 40 and shift all the fields after it.
    uint64_t ullAllocatedSizeB;
    uint8_t bWriteProtected;
    uint8_t bCompressionEnabled;
    uint8_t bTapeCachingPolicy;
    uint8_t bWormMedia;
    uint8_t bMatchPhysicalTapeBarCode;
    uint8_t ucKeyBuf[16];
    uint8_t ucKeyName[32];
    // Unlike the one-byte flags above, this flag is 32 bits wide. The key name ends at 65 + 32 =
    // 97, so three bytes of padding come first and the flag sits at 100.
    uint32_t bKeySet;
};
typedef TAPE_PROPERTY *PTAPE_PROPERTY;

#pragma pack(pop)

static_assert(sizeof(TAPE_PROPERTY) == 104);
TLE_MGT_PIN(TAPE_PROPERTY, ucMediaType, 13);
TLE_MGT_PIN(TAPE_PROPERTY, bTapeOnDemand, 14);
TLE_MGT_PIN(TAPE_PROPERTY, ullMaxCapacityB, 16);
TLE_MGT_PIN(TAPE_PROPERTY, ullInitAllocB, 24);
TLE_MGT_PIN(TAPE_PROPERTY, ulIncrementsMB, 32);
TLE_MGT_PIN(TAPE_PROPERTY, ullAllocatedSizeB, 36);
TLE_MGT_PIN(TAPE_PROPERTY, bWriteProtected, 44);
TLE_MGT_PIN(TAPE_PROPERTY, bCompressionEnabled, 45);
TLE_MGT_PIN(TAPE_PROPERTY, bTapeCachingPolicy, 46);
TLE_MGT_PIN(TAPE_PROPERTY, bWormMedia, 47);
TLE_MGT_PIN(TAPE_PROPERTY, bMatchPhysicalTapeBarCode, 48);
TLE_MGT_PIN(TAPE_PROPERTY, ucKeyBuf, 49);
TLE_MGT_PIN(TAPE_PROPERTY, ucKeyName, 65);
TLE_MGT_PIN(TAPE_PROPERTY, bKeySet, 100);

// ---- Repository attach and detach; creating libraries and drives (commands 2-4, 9-13, 15, 17, 19, 23,
// 84, 95, 120-123) ------------------------------------------------------------------------------------

#pragma pack(push, 4)

struct S_ATTACH_REPOSITORY {
    // The two flags fill bytes 0 and 1, and RepID starts at 4 after two bytes of padding. Function
    // code 104 asks for an attach with the shorter IOCTL_ATTACH_REP, which has no place for the
    // recovery flag or the hardware address.
    uint8_t bCreateNew;
    uint8_t bRecoveryMode;
    uint32_t RepID;
    int32_t iClientID;
    // Six bytes from 12 to 18. Two bytes of padding at the end bring the record to 20, a multiple
    // of its 4-byte alignment.
    uint8_t ucMACAddress[6];
};
struct S_DETACH_REPOSITORY {
    uint32_t RepID;
};
// The record names no repository, so the request itself does not tie the mode to one of them.
struct S_SET_ATTACH_REP_MODE {
    uint32_t ulFlag;  // bit 0: read every slot tape from its device at the next rebuild
};
struct S_CHECK_REPOSITORY {
    uint32_t repvid;
    int32_t status;  // out
};
struct S_CONTINUE_REPOSITORY_INIT {
    uint32_t RepID;
};

// A new library and the defaults of its tapes in one request. The name ends at 41, the model
// record runs from 44 to 244 and the barcode range from there to 270. Because of the 4-byte
// packing the 64-bit capacities start at 276 and 284; natural alignment would push the first to
// 280 and break the 296-byte image.
struct S_ADD_VIRTUAL_LIB {
    uint32_t RepID;
    uint32_t VLibVID;
    char sName[33];
    // The same type that command 11 returns, so a client can copy an entry from that list into
    // this field whole.
    PRECONFIG_LIB_INFO LibInfo;
    BARCODE_RANGE BarcodeRange;
    uint8_t bExportToPhysReqd;
    uint8_t ucMediaType;
    uint8_t bTapeOnDemand;
    uint64_t ullMaxCapacityB;
    uint64_t ullInitAllocB;
    uint32_t ulIncrementsMB;
};
struct S_ADD_VIRTUAL_DRIVE {
    uint32_t VLibVID;
    uint32_t VDriveVID;
    char sName[33];
    PRECONFIG_DRIVE_INFO DriveInfo;
};
// Size and offsets equal those of S_ADD_VIRTUAL_DRIVE: 8 bytes of ids, a 33-byte name, 3 of
// padding and the 52-byte model make 96. Only the meaning of the first id differs, repository here
// and library there, so a length check cannot tell a mix-up of the two.
struct S_ADD_STANDALONE_VIRTUALDRIVE {
    uint32_t RepID;
    uint32_t VID;
    char sName[33];
    PRECONFIG_DRIVE_INFO DriveInfo;
};

// The texts fill the first 68 bytes, which puts VID on a 4-byte boundary without padding. The
// serial number ends at 85 and the status starts at 88. PHYS_LIB_INFO repeats these offsets up to
// and including iNoIESlots; after that the two records part.
struct VIRTUAL_LIB_INFO {
    char sVendorID[9];
    char sProductID[17];
    char sProductRevision[9];
    char sName[33];
    uint32_t VID;
    char sSerialNumber[13];
    int32_t iLibraryStatus;
    int32_t iNoSlots;
    int32_t iDrivesInLib;
    // The list is held in the record at its full 256 entries, 1024 bytes from 100 to 1124, however
    // many drives the library has. iDrivesInLib gives the number of drives, so a loop over the
    // list needs 256 as its upper bound too.
    uint32_t DriveList[256];
    int32_t iNoTapes;
    int32_t iNoIESlots;
    uint32_t uiAutoArchPolicy;
    uint32_t AutoArchPLibVID;
    uint32_t uiDeleteDelayInDays;
};
struct S_GET_VIRTUALLIB_INFO {
    uint32_t RepID;
    // The library is chosen by number, not by VID; the VID comes back in LibInfo and is what the
    // commands on a single library take.
    uint32_t iLibNo;
    VIRTUAL_LIB_INFO LibInfo;
};

struct S_GET_NOPRECONFIGURED_LIBS {
    int32_t iNoLibs;
};
struct S_GET_NOPRECONFIGURED_DRIVES {
    int32_t iNoDrives;
};
struct S_GET_DRIVES_SUPPORTED_BY_LIB {
    int32_t iLibNo;
    int32_t iNoDrivesSupported;  // out
    // The 32 equals TLE_DEVLIST_MAX_COMP, the length of a model's drive-type list, but is written
    // out as a number here. If that constant grows, this array and its pinned size of 136 have to
    // follow by hand.
    int32_t iDrivesSupported[32];  // out
};

struct S_SET_VIRTUALDRIVE_WWNN {
    uint32_t VID;
    // A 64-bit field at offset 4. Under natural alignment it would move to 8 and the record would
    // grow from 12 to 16 bytes.
    uint64_t uiWWNN;
};
struct S_REMOVE_VIRTUALDRIVE_WWNN {
    uint32_t VID;
};

#pragma pack(pop)

static_assert(sizeof(S_ATTACH_REPOSITORY) == 20);
TLE_MGT_PIN(S_ATTACH_REPOSITORY, bRecoveryMode, 1);
TLE_MGT_PIN(S_ATTACH_REPOSITORY, RepID, 4);
TLE_MGT_PIN(S_ATTACH_REPOSITORY, iClientID, 8);
TLE_MGT_PIN(S_ATTACH_REPOSITORY, ucMACAddress, 12);
static_assert(sizeof(S_DETACH_REPOSITORY) == 4);
static_assert(sizeof(S_SET_ATTACH_REP_MODE) == 4);
static_assert(sizeof(S_CHECK_REPOSITORY) == 8);
static_assert(sizeof(S_CONTINUE_REPOSITORY_INIT) == 4);
static_assert(sizeof(S_ADD_VIRTUAL_LIB) == 296);
TLE_MGT_PIN(S_ADD_VIRTUAL_LIB, sName, 8);
TLE_MGT_PIN(S_ADD_VIRTUAL_LIB, LibInfo, 44);
TLE_MGT_PIN(S_ADD_VIRTUAL_LIB, BarcodeRange, 244);
TLE_MGT_PIN(S_ADD_VIRTUAL_LIB, bExportToPhysReqd, 270);
TLE_MGT_PIN(S_ADD_VIRTUAL_LIB, ucMediaType, 271);
TLE_MGT_PIN(S_ADD_VIRTUAL_LIB, bTapeOnDemand, 272);
TLE_MGT_PIN(S_ADD_VIRTUAL_LIB, ullMaxCapacityB, 276);
TLE_MGT_PIN(S_ADD_VIRTUAL_LIB, ullInitAllocB, 284);
TLE_MGT_PIN(S_ADD_VIRTUAL_LIB, ulIncrementsMB, 292);
static_assert(sizeof(S_ADD_VIRTUAL_DRIVE) == 96);
TLE_MGT_PIN(S_ADD_VIRTUAL_DRIVE, DriveInfo, 44);
static_assert(sizeof(S_ADD_STANDALONE_VIRTUALDRIVE) == 96);
TLE_MGT_PIN(S_ADD_STANDALONE_VIRTUALDRIVE, DriveInfo, 44);
static_assert(sizeof(VIRTUAL_LIB_INFO) == 1144);
TLE_MGT_PIN(VIRTUAL_LIB_INFO, sName, 35);
TLE_MGT_PIN(VIRTUAL_LIB_INFO, VID, 68);
TLE_MGT_PIN(VIRTUAL_LIB_INFO, sSerialNumber, 72);
TLE_MGT_PIN(VIRTUAL_LIB_INFO, iLibraryStatus, 88);
TLE_MGT_PIN(VIRTUAL_LIB_INFO, DriveList, 100);
TLE_MGT_PIN(VIRTUAL_LIB_INFO, iNoTapes, 1124);
TLE_MGT_PIN(VIRTUAL_LIB_INFO, uiDeleteDelayInDays, 1140);
static_assert(sizeof(S_GET_VIRTUALLIB_INFO) == 1152);
TLE_MGT_PIN(S_GET_VIRTUALLIB_INFO, LibInfo, 8);
static_assert(sizeof(S_GET_DRIVES_SUPPORTED_BY_LIB) == 136);
static_assert(sizeof(S_SET_VIRTUALDRIVE_WWNN) == 12);
TLE_MGT_PIN(S_SET_VIRTUALDRIVE_WWNN, uiWWNN, 4);

// Native: they carry pointers.
struct S_GETPRECONFIG_LIB_INFO {
    int32_t iStartLibNo;
    int32_t iEndLibNo;
    // Both ends of the range count: libraries 3 to 5 give 5 - 3 + 1 = 3 entries, 600 bytes at 200
    // each, and equal ends give one. Command 94 has a range too, but there the end is left out, so
    // the two count formulas must not be swapped.
    PRECONFIG_LIB_INFO *pLibInfo;  // out: iEndLibNo - iStartLibNo + 1 entries
};
struct S_GETPRECONFIG_DRIVE_INFO {
    int32_t iRequested;
    int32_t iReturned;  // out
    // The requested types are held in the record, so one call can name at most 32 of them. The
    // array runs from 8 to 136, already a multiple of 8, and the pointer follows without padding.
    int32_t iDriveList[32];
    PRECONFIG_DRIVE_INFO *pDriveInfo;  // out: iReturned entries
};
struct S_DEVSUPPORT_FILE {
    int32_t iFileSize;
    // The buffer has to be one byte longer than iFileSize says: a file of 100 bytes needs 101, so
    // that it can be closed with a NUL and read as text.
    char *Buff;  // iFileSize bytes and room for a terminator
};
// 1 << 20 is 1,048,576 bytes. It is 64 bits wide so that a product or sum compared with it does
// not wrap first.
inline constexpr int64_t TLE_MGT_MAX_SUPPORT_FILE = 1 << 20;  // bytes of a device support file
#ifdef TLE_MGT_NATIVE_PINS
static_assert(sizeof(S_GETPRECONFIG_LIB_INFO) == 16);
TLE_MGT_PIN(S_GETPRECONFIG_LIB_INFO, pLibInfo, 8);
static_assert(sizeof(S_GETPRECONFIG_DRIVE_INFO) == 144);
TLE_MGT_PIN(S_GETPRECONFIG_DRIVE_INFO, pDriveInfo, 136);
static_assert(sizeof(S_DEVSUPPORT_FILE) == 16);
TLE_MGT_PIN(S_DEVSUPPORT_FILE, Buff, 8);
#endif

// ---- Emulation command codes (behind function code 100) ---------------------------------------
// The commands' own numbering; function codes 1 to 108 are other spaces (see above and below).
enum TLE_MGMT_COMMAND : int {
    // These numbers pass between client and server, so each one is written out: a new entry cannot
    // renumber the rest, and a number in use must keep its meaning. The fixed underlying type int
    // lets an unknown code be held in the enum and turned down in a default branch. The numbering
    // has gaps, for example 67, 68, 82, 83 and 92.
    TLE_SET_CLIENT_ID = 1,
    TLE_DEVSUPPORT_FILE = 2,
    TLE_ATTACH_REPOSITORY = 3,
    TLE_DETACH_REPOSITORY = 4,
    TLE_ASSIGN_PHYSICAL_LIB = 5,
    TLE_ASSIGN_PHYSICAL_DRIVE = 6,
    TLE_UNASSIGN_PHYSICAL_LIB = 7,
    TLE_UNASSIGN_PHYSICAL_DRIVE = 8,
    TLE_GET_NOPRECONFIGURED_LIBS = 9,
    TLE_GETNOPRECONFIGURED_DRIVES = 10,
    TLE_GETPRECONFIG_LIB_INFO = 11,
    TLE_GETPRECONFIG_DRIVE_INFO = 12,
    TLE_GET_DRIVES_SUPPORTED_BY_LIB = 13,
    TLE_GET_NOVIRTUAL_LIBS = 14,
    TLE_GET_VIRTUALLIB_INFO = 15,
    TLE_GET_TAPEINFO_IN_VLIB = 16,
    TLE_ADD_VIRTUAL_LIB = 17,
    TLE_DEL_VIRTUAL_LIB = 18,
    TLE_ADD_VIRTUAL_DRIVE = 19,
    TLE_DEL_VIRTUAL_DRIVE = 20,
    TLE_ADD_VIRTUAL_TAPE = 21,
    TLE_DEL_VIRTUAL_TAPE = 22,
    TLE_ADD_STANDALONE_VIRTUALDRIVE = 23,
    TLE_DELSTANDALONE_VIRTUALDRIVE = 24,
    TLE_GET_VDRIVE_INFO = 25,
    TLE_GET_VTAPE_INFO = 26,
    TLE_MOVE_TAPEFROMSLOTTODRIVE = 27,
    TLE_MOVE_TAPEFROMDRIVETOSLOT = 28,
    TLE_MOVE_TAPEFROMIESLOTTODRIVE = 29,
    TLE_MOVE_TAPEFROMIESLOTTOSLOT = 30,
    TLE_MOVE_TAPEFROMSLOTTOSLOT = 31,
    TLE_MOVE_TAPETOVIRTUALVAULT = 32,
    TLE_RESET_LIB = 33,
    TLE_SET_VTAPE_PROPERTIES = 34,
    TLE_GET_VAULT_INFO = 35,
    TLE_GET_TAPELIST_IN_VAULT = 36,
    TLE_ADD_TAPETO_VAULT = 37,
    TLE_DEL_TAPEFROM_VIRTUAL_VAULT = 38,
    TLE_VIMPORT_TAPETO_LIB = 39,
    TLE_VIMPORT_TAPETO_DRIVE = 40,
    TLE_PHYSEXPORT_TO_DRIVE = 41,
    TLE_PHYSEXPORT_TO_LIB = 42,
    TLE_GET_PHYS_LIB_INFO = 43,
    TLE_GET_PHYS_DRIVE_INFO = 44,
    TLE_GET_PTAPE_LIST = 45,
    TLE_PHYS_ERASE_TAPES = 46,
    TLE_PIMPORT_TAPE_FROM_LIB = 47,
    TLE_PIMPORT_TAPE_FROM_DRIVE = 48,
    TLE_PHYS_INVENTORY = 49,
    TLE_PHYS_RESETLIB = 50,
    TLE_GET_NO_JOBSINQ = 51,
    TLE_GET_JOB_INFO = 52,
    TLE_CANCEL_JOB = 53,
    TLE_REPORT_REQUIRED_TAPES = 54,
    TLE_DIAGNOSIS = 55,
    TLE_CREAT_VTAPE_IN_SA_DRIVE = 56,
    // Reads like a limit but is a command code: the number of media types is handed back in
    // S_MAX_MEDIA_TYPES, not given by this 57.
    TLE_MAX_MEDIA_TYPES = 57,
    TLE_GET_MEDIA_TYPE_STRINGS = 58,
    TLE_SET_LIB_ARCH_POLICY = 59,
    TLE_SET_VTAPE_ARCH_POLICY = 60,
    TLE_GET_COMPRESSION_MODE = 61,
    TLE_SET_COMPRESSION_MODE = 62,
    TLE_MODIFY_SERIAL_NUMBER = 63,
    TLE_SET_VLIBRARY_PROPERTY = 64,
    TLE_SET_VSADRIVE_PROPERTY = 65,
    TLE_ENABLE_HARLANK400 = 66,
    TLE_PHYS_INVENTORY2 = 69,
    TLE_GET_ENABLED_LIB_STATUS = 70,
    TLE_SAVE_FILE = 71,
    TLE_RESTORE_FILE = 72,
    TLE_EXECUTE_SCSI_CMD = 73,
    TLE_GET_USED_BLOCKS_LIST = 74,
    TLE_ASSIGN_VDEV_TO_LOCAL_SYSTEM = 75,
    TLE_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM = 76,
    TLE_UPDATE_REPLICATION_STATUS = 77,
    TLE_LOAD_EJECTED_TAPE = 78,
    TLE_CHECK_IF_TAPE_EXISTS = 79,
    TLE_GET_LIST_OF_TAPES_BEING_EXPORTED = 80,
    TLE_ADD_ACSLS = 81,
    TLE_REINIT_PHYSICAL_DEVICES = 84,
    TLE_SET_TAPE_CACHING_POLICY = 85,
    TLE_DELETE_LEAST_USED_MIGRATED_TAPES = 86,
    TLE_GET_COALESCE_CONFIGURATION = 87,
    TLE_SET_COALESCE_CONFIGURATION = 88,
    TLE_GET_SERIAL_NUMBER = 89,
    TLE_SET_TIMEZONE = 90,
    TLE_RECLAIM_VIRTUAL_TAPE = 91,
    TLE_SET_DISK_CAPACITY_THRESHOLD = 93,
    TLE_GET_RECLAMATION_TAPE_LIST = 94,
    TLE_SET_ATTACH_REP_MODE = 95,
    TLE_ERASE_ALL_VOLUMES = 96,
    TLE_MANUAL_MIGRATE_TO_TAPE = 97,
    TLE_DISABLE_TAPE_CACHING_POLICY = 98,
    // Also the number of TLE_IOCTL_SCSI_CMD. The two do not clash as long as a code is looked up
    // in its own space: this one arrives inside function code 100, the other is a function code
    // itself.
    TLE_CHECK_IF_STUBTAPE_HAS_PTAPE = 101,
    TLE_CHANGE_JOB_STATUS = 103,
    TLE_TAPE_SHRED = 104,
    TLE_CANCEL_TAPE_SHRED = 105,
    TLE_TAPE_SHRED_STATUS = 106,
    TLE_REPORT_VTL_SERVER_CAPACITY_USAGE = 108,
    TLE_GET_PTAPE_LIST_IN_SCRATCH_CATEGORY = 109,
    TLE_ASSIGN_TAPE_TO_VTL_CATEGORY = 110,
    TLE_UNASSIGN_TAPE_FROM_VTL_CATEGORY = 111,
    TLE_INIT_OBJ_MGMT = 112,
    TLE_CLEANUP_OBJ_MGMT = 113,
    TLE_CREATE_OBJ = 114,
    TLE_DELETE_OBJ = 115,
    TLE_CLOSE_OBJ = 116,
    TLE_READ_OBJ = 117,
    TLE_WRITE_OBJ = 118,
    TLE_GET_NUMBER_OF_AVAILABLE_SLOTS = 119,
    TLE_CHECK_REPOSITORY = 120,
    TLE_CONTINUE_REPOSITORY_INIT = 121,
    TLE_SET_VIRTUALDRIVE_WWNN = 122,
    TLE_REMOVE_VIRTUALDRIVE_WWNN = 123,
    // The numbering jumps from 123 to 224. A table indexed directly by command code would need 225
    // places, with about a hundred of them empty at this gap.
    TLE_CHANGE_TAPE_VID = 224,
};

// ---- Function codes 100 to 108 of the management entry (TLEioctl) ------------------------------
// These codes are the management entry's own; emulation commands with the same numbers behind code
// 100 are another space (TLE_TAPE_SHRED is command 104, TLE_IOCTL_ATTACH_REP function code 104).
inline constexpr int TLE_IOCTL_MGMT_CMD = 100;
inline constexpr int TLE_IOCTL_SCSI_CMD = 101;
inline constexpr int TLE_IOCTL_ADD_LIB = 102;
inline constexpr int TLE_IOCTL_ADD_DRIVE = 103;
inline constexpr int TLE_IOCTL_ATTACH_REP = 104;
inline constexpr int TLE_IOCTL_DETACH_REP = 105;
inline constexpr int TLE_IOCTL_NOP = 106;
// Takes the same S_ADD_VIRTUAL_TAPE record as emulation command 21, so a change to that record
// affects both ways of adding a tape.
inline constexpr int TLE_IOCTL_ADD_TAPE = 107;
inline constexpr int TLE_IOCTL_PERF = 108;

#pragma pack(push, 4)
// Short form of command 17: it names a library type where S_ADD_VIRTUAL_LIB carries the whole
// model record. The ids are signed here and unsigned there, with the same 32 bits, so convert
// before comparing them.
struct IOCTL_ADD_LIB {
    int32_t iRepID;
    int32_t iLibVID;
    int32_t iLibType;
    int32_t iNoTapes;  // not used
};
struct IOCTL_ADD_DRIVE {
    int32_t iLibVID;
    int32_t iDriveVID;
    int32_t iDriveType;  // not used
};
struct IOCTL_ATTACH_REP {
    int32_t iRepID;
    int32_t iClientID;
    // Only the low byte counts: 1 asks for a new repository, while 0x100 has a low byte of zero
    // and does not. Testing the whole integer against zero would give another answer for such
    // values.
    int32_t iCreateNew;  // low byte: create a new repository
};
struct IOCTL_DETACH_REP {
    int32_t iRepID;
};
struct IOCTL_PERF {
    uint32_t VID;          // the drive under test
    int32_t iReadWrite;    // not used
    int32_t iDisp_Direct;  // 1: through the dispatcher; else the drive's handlers on the caller's thread
    int32_t iMBToTest;
    int32_t iKBToTest;
    int32_t iGBToTest;  // not used
    int32_t iCount;     // not used
    // Seven 32-bit fields come first, so this one starts at 28, off the 8-byte boundary, and the
    // record ends at 40.
    uint64_t ullTotalBytes;  // out: bytes written
    // Holds microseconds in spite of its name. Bytes divided by it give millions of bytes per
    // second: 500,000,000 bytes in 2,000,000 microseconds are 250. The field stops at
    // 4,294,967,295, about 71.6 minutes, so a longer run shows too high a rate; check for zero
    // before dividing.
    uint32_t ulTimeSec;      // out: microseconds of the write phase, saturated
};
#pragma pack(pop)

static_assert(sizeof(IOCTL_ADD_LIB) == 16);
static_assert(sizeof(IOCTL_ADD_DRIVE) == 12);
static_assert(sizeof(IOCTL_ATTACH_REP) == 12);
static_assert(sizeof(IOCTL_DETACH_REP) == 4);
static_assert(sizeof(IOCTL_PERF) == 40);
TLE_MGT_PIN(IOCTL_PERF, iKBToTest, 16);
TLE_MGT_PIN(IOCTL_PERF, ullTotalBytes, 28);
TLE_MGT_PIN(IOCTL_PERF, ulTimeSec, 36);

// Native: the request carries pointers. The server runs a copy whose CDB, data and sense point at its
// own buffers; the caller's DataPtr and pSenseData name where the results go.
struct IOCTL_SCSI_REQ {
    // The pins below reach into this nested request, so a change to TLE_REQUEST that moves a
    // pinned field stops the build here. It fills the first 112 bytes; the 16-, 32- and 64-byte
    // arrays after it bring the record to 224.
    TLE_REQUEST Req;
    // The command bytes travel in the record itself. The address in Req.CDB belongs to the
    // sender's memory, which is why the server's copy has to point at its own buffer.
    uint8_t CDB[16];
    uint8_t SenseData[32];
    uint8_t Sem[64];  // the server's own; ignored on arrival
};
#ifdef TLE_MGT_NATIVE_PINS
static_assert(sizeof(IOCTL_SCSI_REQ) == 224);
TLE_MGT_PIN(IOCTL_SCSI_REQ, Req.CDB, 8);
TLE_MGT_PIN(IOCTL_SCSI_REQ, Req.CDBLen, 16);
TLE_MGT_PIN(IOCTL_SCSI_REQ, Req.uiUseSG, 20);
TLE_MGT_PIN(IOCTL_SCSI_REQ, Req.uiDataLen, 24);
TLE_MGT_PIN(IOCTL_SCSI_REQ, Req.DataPtr, 32);
TLE_MGT_PIN(IOCTL_SCSI_REQ, Req.isDataOut, 40);
TLE_MGT_PIN(IOCTL_SCSI_REQ, Req.CallBackFn, 48);
TLE_MGT_PIN(IOCTL_SCSI_REQ, Req.uiSenseDataLen, 60);
TLE_MGT_PIN(IOCTL_SCSI_REQ, Req.pSenseData, 64);
TLE_MGT_PIN(IOCTL_SCSI_REQ, Req.param, 96);
TLE_MGT_PIN(IOCTL_SCSI_REQ, CDB, 112);
TLE_MGT_PIN(IOCTL_SCSI_REQ, SenseData, 128);
TLE_MGT_PIN(IOCTL_SCSI_REQ, Sem, 160);
#endif

// The records below write their job descriptions and keys as plain 80 and 16. Changing this
// constant or the next one alone does not resize them; the arrays and their pins must change along
// with it.
inline constexpr int TLE_JOB_DESC_LEN = 80;  // a job description
inline constexpr int TLE_MGT_KEY_LEN = 16;   // an export or import key

// ---- Write coalescing (commands 87, 88) ---------------------------------------------------------
#pragma pack(push, 4)
struct S_GET_COALESCE_CONFIGURATION {
    // One byte followed by three of padding, so the eight 32-bit fields start at 4 and the record
    // takes 36 bytes.
    uint8_t bCurState;
    uint32_t uiCoalesceMode;
    uint32_t uiCurThrouputMBPerSec;
    uint32_t uiCurNoStreams;
    uint32_t ulMaxCoalesceBuffB;
    uint32_t uiHighThresholdNoStreams;
    uint32_t uiHighThresholdMBPerSec;
    uint32_t uiLowThresholdNoStreams;
    uint32_t uiLowThresholdMBPerSec;
};
struct S_SET_COALESCE_CONFIGURATION {
    uint32_t uiCoalesceMode;
    uint32_t uiHighThresholdNoStreams;
    uint32_t uiHighThresholdMBPerSec;
    uint32_t uiLowThresholdNoStreams;
    uint32_t uiLowThresholdMBPerSec;
    // Last here, at 20, but ahead of the thresholds in S_GET_COALESCE_CONFIGURATION, at 16.
    // Settings that were read must be carried over field by field; one block copy would put the
    // buffer size into a threshold and shift the others.
    uint32_t ulMaxCoalesceBuffB;
};
#pragma pack(pop)
static_assert(sizeof(S_GET_COALESCE_CONFIGURATION) == 36);
TLE_MGT_PIN(S_GET_COALESCE_CONFIGURATION, uiCoalesceMode, 4);
TLE_MGT_PIN(S_GET_COALESCE_CONFIGURATION, ulMaxCoalesceBuffB, 16);
TLE_MGT_PIN(S_GET_COALESCE_CONFIGURATION, uiLowThresholdMBPerSec, 32);
static_assert(sizeof(S_SET_COALESCE_CONFIGURATION) == 24);
TLE_MGT_PIN(S_SET_COALESCE_CONFIGURATION, uiLowThresholdMBPerSec, 16);
TLE_MGT_PIN(S_SET_COALESCE_CONFIGURATION, ulMaxCoalesceBuffB, 20);

// ---- Virtual tapes: adding a tape (command 21, function code 107) --------------------------------
#pragma pack(push, 4)
struct S_ADD_VIRTUAL_TAPE {
    uint32_t VLibVID;
    uint32_t TapeVID;
    // The ids take 8 bytes, so every offset within TAPE_PROPERTY moves up by 8: the maximum
    // capacity, at 16 there, is at 24 here.
    TAPE_PROPERTY Tape;
};
#pragma pack(pop)
static_assert(sizeof(S_ADD_VIRTUAL_TAPE) == 112);
TLE_MGT_PIN(S_ADD_VIRTUAL_TAPE, Tape, 8);

// ---- Tape management: describing, moving, changing and deleting tapes, libraries and drives ------
#pragma pack(push, 4)
struct VTAPE_INFO {
    // This 132-byte record is also the element of the tape lists of commands 16 and 36. Bytes are
    // mixed in between the wider fields, so there are several gaps, as at 17 to 20, 43 to 44 and
    // 50 to 52. Clear the record before filling it, or old memory goes out in those bytes.
    uint32_t VID;
    char sBarCode[13];
    uint64_t ullMaxCapacityB;
    uint64_t ullAllocatedSizeB;
    uint32_t ulIncrementsMB;
    uint8_t ucMediaType;
    uint8_t bTapeOnDemand;
    uint8_t bFixedSizeBlock;
    uint32_t ulBlockSizeB;
    uint8_t bCompressionEnabled;
    uint8_t bWriteProtected;
    uint64_t ullEndOfData;
    uint64_t ullActualDataOnTapeB;
    uint32_t uiTapeStatus;
    uint32_t uiTapeLocation;  // 1 library slot, 2 drive, 3 vault
    uint32_t uiSlotNo;
    uint32_t TapeDriveVID;
    uint32_t uiAutoArchPolicy;
    uint32_t AutoArchPLibVID;
    uint32_t ulCreateTime;
    uint32_t ParentLibVID;
    uint32_t uiDeleteDelayInDays;
    uint32_t ulJobEndTime;
    uint8_t bTapeCachingPolicy;
    uint8_t bTapeStub;
    uint8_t bWormMedia;
    uint32_t ulTapeMigrationTime;
    uint32_t ulTapeDataModifiedTime;
    int32_t iTapeShredStatus;
    uint32_t ulTapeShreddingPntgCompleted;
    uint8_t bTapeShredding;
};
// A byte and a 16-byte text, so alignment 1 and a size of 17. Entries of a list lie 17 bytes
// apart: the third begins at 34, with no rounding to 4.
struct MED_TYPE_STRINGS {
    uint8_t ucMediaType;
    char sMediaTypeStr[16];
};
struct S_DEL_VIRTUAL_LIB {
    uint32_t VLibVID;
};
struct S_DEL_VIRTUAL_DRIVE {
    uint32_t VLibVID;
    uint32_t VDriveVID;
};
struct S_DEL_VIRTUAL_TAPE {
    uint32_t TapeVID;
};
struct S_DELSTANDALONE_VIRTUALDRIVE {
    uint32_t VID;
};
struct S_GET_VTAPE_INFO {
    uint32_t TapeVID;
    VTAPE_INFO TapeInfo;
    uint32_t uiStatus;
};
struct S_MOVE_TAPEFROMSLOTTODRIVE {
    uint32_t LibVID;
    uint32_t DriveVID;
    int32_t iSlotNo;
};
// One layout for both directions. iSlotNo is the slot the tape leaves under command 27 and the
// slot it goes to under 28, so the command code has to be right for the move to be the one wanted.
typedef S_MOVE_TAPEFROMSLOTTODRIVE S_MOVE_TAPEFROMDRIVETOSLOT;
struct S_MOVE_TAPEFROMSLOTTOSLOT {
    uint32_t LibVID;
    int32_t iSrcSlot;
    int32_t iDestSlot;
};
struct S_MOVE_TAPETOVIRTUALVAULT {
    uint32_t VID;  // library or stand-alone drive
    uint32_t VTapeVID;
};
struct S_SET_VTAPE_PROPERTIES {
    uint32_t TapeVID;
    // The record has no mask of changed fields: it carries a value for each property, including
    // those the caller did not mean to touch. Filling it from the tape's present values keeps
    // those from being sent as zeros or leftovers.
    TAPE_PROPERTY TapeProp;
};
struct S_ADD_TAPETO_VAULT {
    uint32_t RepID;
    uint32_t TapeVID;
    TAPE_PROPERTY TapeProp;
};
struct S_DEL_TAPEFROM_VIRTUAL_VAULT {
    uint32_t RepID;
    uint32_t TapeVID;
};
struct S_VIMPORT_TAPETO_LIB {
    uint32_t VLibVID;
    uint32_t TapeVID;
    int32_t iSlotNo;
};
struct S_VIMPORT_TAPETO_DRIVE {
    uint32_t VDriveVID;
    uint32_t TapeVID;
};
// Has the same 112-byte layout as S_ADD_VIRTUAL_TAPE and S_ADD_TAPETO_VAULT. The first id is a
// drive here, a library or a repository there, so the size does not reveal a record sent with the
// wrong command.
struct S_CREAT_VTAPE_IN_SA_DRIVE {
    uint32_t VID;  // the drive
    uint32_t TapeVID;
    TAPE_PROPERTY Tape;
};
struct S_SET_VTAPE_ARCH_POLICY {
    uint32_t TapeVID;
    uint32_t PLibVID;
    uint32_t uiAutoArchPolicy;
    uint32_t uiDeleteDelayInDays;
    uint8_t ucExportKey[16];
    // A flag of its own says whether the key is meant, so the key bytes need not be inspected for
    // that. It follows the 16-byte key at 32 and ends the record at 36.
    uint32_t bSetExportKey;
};
// A run of blocks given as start and length, not start and end: 100 with 50 covers blocks 100 to
// 149.
struct S_EXTENTS {
    uint32_t uiStartBlock;
    uint32_t uiNoBlocks;
};
struct S_GET_USED_BLOCKS_LIST {
    uint32_t TapeVID;
    uint32_t uiNoExtents;
    // There is room for two runs, held in the record itself, so it needs no pointer and stays at 8
    // + 2 x 8 = 24 bytes. A loop up to uiNoExtents must not go past these two.
    S_EXTENTS Extents[2];
};
struct S_UPDATE_REPLICATION_STATUS {
    uint32_t TapeVID;
    int32_t iStatus;  // 1 replication started, other values completed
};
#pragma pack(pop)

static_assert(sizeof(VTAPE_INFO) == 132);
TLE_MGT_PIN(VTAPE_INFO, ullMaxCapacityB, 20);
TLE_MGT_PIN(VTAPE_INFO, ulBlockSizeB, 44);
TLE_MGT_PIN(VTAPE_INFO, ullEndOfData, 52);
TLE_MGT_PIN(VTAPE_INFO, uiTapeStatus, 68);
TLE_MGT_PIN(VTAPE_INFO, ulJobEndTime, 104);
TLE_MGT_PIN(VTAPE_INFO, bTapeCachingPolicy, 108);
TLE_MGT_PIN(VTAPE_INFO, ulTapeMigrationTime, 112);
TLE_MGT_PIN(VTAPE_INFO, bTapeShredding, 128);
static_assert(sizeof(MED_TYPE_STRINGS) == 17);
static_assert(sizeof(S_DEL_VIRTUAL_LIB) == 4);
static_assert(sizeof(S_DEL_VIRTUAL_DRIVE) == 8);
static_assert(sizeof(S_DEL_VIRTUAL_TAPE) == 4);
static_assert(sizeof(S_DELSTANDALONE_VIRTUALDRIVE) == 4);
static_assert(sizeof(S_GET_VTAPE_INFO) == 140);
TLE_MGT_PIN(S_GET_VTAPE_INFO, uiStatus, 136);
static_assert(sizeof(S_MOVE_TAPEFROMSLOTTODRIVE) == 12);
static_assert(sizeof(S_MOVE_TAPEFROMSLOTTOSLOT) == 12);
static_assert(sizeof(S_MOVE_TAPETOVIRTUALVAULT) == 8);
static_assert(sizeof(S_SET_VTAPE_PROPERTIES) == 108);
static_assert(sizeof(S_ADD_TAPETO_VAULT) == 112);
static_assert(sizeof(S_DEL_TAPEFROM_VIRTUAL_VAULT) == 8);
static_assert(sizeof(S_VIMPORT_TAPETO_LIB) == 12);
static_assert(sizeof(S_VIMPORT_TAPETO_DRIVE) == 8);
static_assert(sizeof(S_CREAT_VTAPE_IN_SA_DRIVE) == 112);
static_assert(sizeof(S_SET_VTAPE_ARCH_POLICY) == 36);
TLE_MGT_PIN(S_SET_VTAPE_ARCH_POLICY, bSetExportKey, 32);
static_assert(sizeof(S_GET_USED_BLOCKS_LIST) == 24);
static_assert(sizeof(S_UPDATE_REPLICATION_STATUS) == 8);

// Native: they carry the handler's lists.
struct S_GET_TAPEINFO_IN_VLIB {
    uint32_t VLibVID;
    // Counts entries, not bytes: room for 10 tapes means an array of 10 x 132 = 1320 bytes. Three
    // 32-bit fields come before the pointer, so four bytes of padding bring it to 16.
    int32_t iAllocated;
    int32_t iReturned;  // out
    VTAPE_INFO *pTape;  // out: iReturned entries
};
struct S_GET_TAPELIST_IN_VAULT {
    uint32_t RepID;
    int32_t iAllocated;
    int32_t iReturned;
    VTAPE_INFO *pTapeList;
};
struct S_GET_MEDIA_TYPE_STRINGS {
    int32_t iAllocated;
    int32_t iReturned;
    // With no id in front, the two counts fill the first 8 bytes and the pointer follows at once,
    // unlike in the two tape-list records above, where it lies at 16.
    MED_TYPE_STRINGS *pMedTypeStrs;
};
#ifdef TLE_MGT_NATIVE_PINS
static_assert(sizeof(S_GET_TAPEINFO_IN_VLIB) == 24);
TLE_MGT_PIN(S_GET_TAPEINFO_IN_VLIB, pTape, 16);
static_assert(sizeof(S_GET_TAPELIST_IN_VAULT) == 24);
TLE_MGT_PIN(S_GET_TAPELIST_IN_VAULT, pTapeList, 16);
static_assert(sizeof(S_GET_MEDIA_TYPE_STRINGS) == 16);
TLE_MGT_PIN(S_GET_MEDIA_TYPE_STRINGS, pMedTypeStrs, 8);
#endif
// Caps of counted lists (entries).
inline constexpr int64_t TLE_MGT_MAX_LIST = 262144;

// ---- Library, drive and physical-device management ---------------------------------------------
#pragma pack(push, 4)
// The identity prefix of drive and physical-device descriptions.
#define TLE_MGT_IDENTITY      \
    char sVendorID[9];        \
    char sProductID[17];      \
    char sProductRevision[9]; \
    char sName[33];           \
    uint32_t VID;             \
    char sSerialNumber[13]
struct VIRTUAL_DRIVE_INFO {
    // The shared fields come in through a macro, not as a nested struct, for the sake of the
    // layout. They end at 85, and sLibrarySerialNo starts right there; a nested struct would be
    // rounded up to 88 and move it. The macro leaves its last semicolon to the user.
    TLE_MGT_IDENTITY;
    char sLibrarySerialNo[13];
    int32_t iDriveStatus;
    int32_t iEleAddress;
    uint8_t bCompressionEnabled;
    uint64_t ullBytesWritten;
    uint64_t ullBytesRead;
    uint8_t ucMediaType;
    uint32_t TapeVID;
};
struct S_GET_VDRIVE_INFO {
    uint32_t VID;
    VIRTUAL_DRIVE_INFO DriveInfo;
};
struct S_RESET_LIB {
    uint32_t VID;
};
struct S_PHYSEXPORT_TO_DRIVE {
    uint32_t PDriveVID;
    uint32_t TapeVID;
    int32_t iExportMode;
    char sJobDesc[80];
    uint32_t uiDeleteDelayInDays;
    uint8_t ucExportKey[16];
};
// The slot and the 13-byte barcode make 17 bytes, rounded up to 20 because of the 32-bit field.
// Lists of these records step by 20.
struct PHYS_TAPE_INFO {
    int32_t iSlotNo;
    char sBarCode[13];
};
// Shares its offsets with VIRTUAL_LIB_INFO as far as iNoIESlots at 1128. From 1132 on the fields
// differ, so a record of one kind must not be read as the other even though the first part would
// look right.
struct PHYS_LIB_INFO {
    TLE_MGT_IDENTITY;
    int32_t iLibraryStatus;
    int32_t iNoSlots;
    int32_t iDrivesInLib;
    uint32_t DriveList[256];
    int32_t iNoTapes;
    int32_t iNoIESlots;
    int32_t iACSID;
    int32_t iLSMID;
    int32_t iPoolID;
    // Room for 32 characters and the NUL; a dotted IPv4 address needs 15 at most. It runs from
    // 1144 to 1177, and padding ends the record at 1180.
    char sIPAddress[33];
};
struct S_GET_PHYS_LIB_INFO {
    uint32_t PLibVID;
    PHYS_LIB_INFO LibInfo;
};
struct PHYS_DRIVE_INFO {
    TLE_MGT_IDENTITY;
    int32_t iDriveStatus;
    uint8_t ucMediaType;
    int32_t iACSID;
    int32_t iLSMID;
    int32_t iPanelID;
    int32_t iDeviceID;
};
struct S_GET_PHYS_DRIVE_INFO {
    uint32_t PDriveVID;
    PHYS_DRIVE_INFO DriveInfo;
};
struct PTAPE_INFO {
    uint32_t uiTapeLocation;
    uint32_t uiSlotNo;
    uint32_t TapeDriveVID;
    char sBarCode[13];
};
// The barcode, job text and key are byte arrays and follow one another without gaps at 20, 33 and
// 113. The key ends at 129, and three bytes of padding make the size 132.
struct S_PIMPORT_TAPE_FROM_DRIVE {
    uint32_t DriveVID;
    uint32_t VLibVID;
    uint32_t NewTapeVID;
    uint32_t uiSlot;
    uint32_t uiImportMode;
    char sBarCode[13];
    char sJobDesc[80];
    uint8_t ucImportKey[16];
};
struct S_PHYS_INVENTORY {
    uint32_t PLibVID;
};
typedef S_PHYS_INVENTORY S_PHYS_RESETLIB;
struct S_GET_NO_JOBSINQ {
    uint32_t RepID;
    int32_t iJobsInQueue;
};
struct JOB_INFO {
    char sJobDesc[80];
    uint32_t ulClientID;
    uint32_t ulJobID;
    uint32_t ulJobStatus;
    uint32_t ulJobType;
    // Two 13-byte barcodes lie side by side at 96 and 109 and end at 122, so two bytes of padding
    // come before TapeVID at 124.
    char sVBarCode[13];
    char sPBarCode[13];
    uint32_t TapeVID;
    uint32_t PLibVID;
    uint32_t PDriveVID;
    uint32_t VLibVID;
    uint32_t uiVSlot;
    uint32_t uiPSlot;
    uint32_t ulPntgCompleted;
    uint32_t ulMBXfered;
    uint32_t ulElapsedTimeSec;
    uint32_t ulStartTime;
};
struct S_GET_JOB_INFO {
    uint32_t RepID;
    int32_t iJobNo;
    JOB_INFO Job;
};
struct S_CANCEL_JOB {
    uint32_t RepID;
    // Commands that act on a job take its id, whereas S_GET_JOB_INFO asks by iJobNo. The id to put
    // here is the one that comes back in Job.ulJobID, not the number used to ask for it.
    int32_t iJobID;
};
// Matches S_SET_VTAPE_ARCH_POLICY field for field and in size; the first id is a library here and
// a tape there.
struct S_SET_LIB_ARCH_POLICY {
    uint32_t VLibVID;
    uint32_t PLibVID;
    uint32_t uiAutoArchPolicy;
    uint32_t uiDeleteDelayInDays;
    uint8_t ucExportKey[16];
    uint32_t bSetExportKey;
};
struct S_SET_COMPRESSION_MODE {
    uint32_t RepID;
    int32_t iCompressionState;  // 0 off, 1 on
    int32_t iMode;              // 1 software, 2 hardware
};
struct S_MODIFY_SERIAL_NUMBER {
    uint32_t VID;
    char sSerialNumber[13];
};
// Reading and changing a serial number use one 20-byte record: the VID, 12 characters with their
// NUL and three bytes of padding.
typedef S_MODIFY_SERIAL_NUMBER S_GET_SERIAL_NUMBER;
typedef S_MODIFY_SERIAL_NUMBER *PS_MODIFY_SERIAL_NUMBER;
// Carries the properties from S_ADD_VIRTUAL_LIB that can be set later, but has no media type, so
// this request cannot state a new one. The offsets differ too, with the capacities at 40 and 48,
// so copy field by field.
struct S_SET_VLIBRARY_PROPERTY {
    uint32_t VLibVID;
    BARCODE_RANGE BarcodeRange;
    int32_t iNoSlots;
    uint8_t bExportToPhysReqd;
    uint8_t bTapeOnDemand;
    uint64_t ullMaxCapacityB;
    uint64_t ullInitAllocB;
    uint32_t ulIncrementsMB;
};
struct ENABLE_LIB_PRECONFIG {
    char libName[33];
    // A 16-bit field needs an even offset only: after the 33-byte name one byte of padding puts it
    // at 34, and status follows at 36.
    uint16_t category;
    int32_t status;
};
struct S_ENABLE_HARLANK400 {
    uint32_t RepID;
    uint32_t PLibVID;
    int32_t iLibType;
    ENABLE_LIB_PRECONFIG LibConfig;
};
struct S_GET_ENABLED_LIB_STATUS {
    uint32_t PLibVID;
    int32_t iLibType;
    int32_t status;
};
struct S_ASSIGN_VDEV_TO_LOCAL_SYSTEM {
    uint32_t VID;
    int32_t iSCSIID;
    int32_t iLUN;
};
struct S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM {
    uint32_t VID;
};
#undef TLE_MGT_IDENTITY
#pragma pack(pop)

static_assert(sizeof(VIRTUAL_DRIVE_INFO) == 136);
TLE_MGT_PIN(VIRTUAL_DRIVE_INFO, VID, 68);
TLE_MGT_PIN(VIRTUAL_DRIVE_INFO, sSerialNumber, 72);
TLE_MGT_PIN(VIRTUAL_DRIVE_INFO, sLibrarySerialNo, 85);
TLE_MGT_PIN(VIRTUAL_DRIVE_INFO, iDriveStatus, 100);
TLE_MGT_PIN(VIRTUAL_DRIVE_INFO, bCompressionEnabled, 108);
TLE_MGT_PIN(VIRTUAL_DRIVE_INFO, ullBytesWritten, 112);
TLE_MGT_PIN(VIRTUAL_DRIVE_INFO, ucMediaType, 128);
TLE_MGT_PIN(VIRTUAL_DRIVE_INFO, TapeVID, 132);
static_assert(sizeof(S_GET_VDRIVE_INFO) == 140);
static_assert(sizeof(S_RESET_LIB) == 4);
static_assert(sizeof(S_PHYSEXPORT_TO_DRIVE) == 112);
TLE_MGT_PIN(S_PHYSEXPORT_TO_DRIVE, uiDeleteDelayInDays, 92);
static_assert(sizeof(PHYS_TAPE_INFO) == 20);
static_assert(sizeof(PHYS_LIB_INFO) == 1180);
TLE_MGT_PIN(PHYS_LIB_INFO, iLibraryStatus, 88);
TLE_MGT_PIN(PHYS_LIB_INFO, DriveList, 100);
TLE_MGT_PIN(PHYS_LIB_INFO, iNoTapes, 1124);
TLE_MGT_PIN(PHYS_LIB_INFO, sIPAddress, 1144);
static_assert(sizeof(S_GET_PHYS_LIB_INFO) == 1184);
static_assert(sizeof(PHYS_DRIVE_INFO) == 112);
TLE_MGT_PIN(PHYS_DRIVE_INFO, ucMediaType, 92);
TLE_MGT_PIN(PHYS_DRIVE_INFO, iDeviceID, 108);
static_assert(sizeof(S_GET_PHYS_DRIVE_INFO) == 116);
static_assert(sizeof(PTAPE_INFO) == 28);
static_assert(sizeof(S_PIMPORT_TAPE_FROM_DRIVE) == 132);
TLE_MGT_PIN(S_PIMPORT_TAPE_FROM_DRIVE, sJobDesc, 33);
TLE_MGT_PIN(S_PIMPORT_TAPE_FROM_DRIVE, ucImportKey, 113);
static_assert(sizeof(S_PHYS_INVENTORY) == 4);
static_assert(sizeof(S_GET_NO_JOBSINQ) == 8);
static_assert(sizeof(JOB_INFO) == 164);
TLE_MGT_PIN(JOB_INFO, sPBarCode, 109);
TLE_MGT_PIN(JOB_INFO, TapeVID, 124);
TLE_MGT_PIN(JOB_INFO, ulStartTime, 160);
static_assert(sizeof(S_GET_JOB_INFO) == 172);
static_assert(sizeof(S_CANCEL_JOB) == 8);
static_assert(sizeof(S_SET_LIB_ARCH_POLICY) == 36);
static_assert(sizeof(S_SET_COMPRESSION_MODE) == 12);
static_assert(sizeof(S_MODIFY_SERIAL_NUMBER) == 20);
static_assert(sizeof(S_SET_VLIBRARY_PROPERTY) == 60);
TLE_MGT_PIN(S_SET_VLIBRARY_PROPERTY, iNoSlots, 32);
TLE_MGT_PIN(S_SET_VLIBRARY_PROPERTY, bTapeOnDemand, 37);
TLE_MGT_PIN(S_SET_VLIBRARY_PROPERTY, ullMaxCapacityB, 40);
TLE_MGT_PIN(S_SET_VLIBRARY_PROPERTY, ulIncrementsMB, 56);
static_assert(sizeof(ENABLE_LIB_PRECONFIG) == 40);
TLE_MGT_PIN(ENABLE_LIB_PRECONFIG, category, 34);
static_assert(sizeof(S_ENABLE_HARLANK400) == 52);
static_assert(sizeof(S_GET_ENABLED_LIB_STATUS) == 12);
static_assert(sizeof(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM) == 12);
static_assert(sizeof(S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM) == 4);

// Native: they carry pointers.
struct S_PHYSEXPORT_TO_LIB {
    uint32_t PLibVID;
    int32_t iNoTapes;
    // This list and the next both run to iNoTapes. Three tapes mean 3 x 4 = 12 bytes of VIDs here
    // and 3 x 20 = 60 bytes of tape entries there, so the two lengths must be worked out
    // separately from the one count.
    uint32_t *pVTapeList;         // in: iNoTapes VIDs
    PHYS_TAPE_INFO *pPTapeList;   // in: iNoTapes entries
    int32_t iExportMode;
    char sJobDesc[80];
    uint32_t uiDeleteDelayInDays;
    uint8_t ucExportKey[16];
};
struct S_GET_PTAPE_LIST {
    uint32_t PLibVID;
    int32_t iAllocated;
    int32_t iReturned;
    PTAPE_INFO *pTapeList;  // out: iReturned entries
};
struct S_PIMPORT_TAPE_FROM_LIB {
    uint32_t PLibVID;
    // Unsigned here, while the export record counts in int32_t. A check of the export count has to
    // deal with negative values as well as large ones; here a negative number would show up as a
    // very large one.
    uint32_t uiNoTapes;
    PHYS_TAPE_INFO *pPTapeList;  // in: uiNoTapes entries
    // When this is null there are no bytes to carry for it, though uiNoTapes is not zero, so the
    // count alone does not tell whether the list exists.
    uint32_t *pNewTapeVIDList;   // in: uiNoTapes VIDs, may be null
    uint32_t VLibVID;
    PHYS_TAPE_INFO *pVTapeList;  // in: uiNoTapes barcodes
    uint32_t uiImportMode;
    char sJobDesc[80];
    uint8_t ucImportKey[16];
};
#ifdef TLE_MGT_NATIVE_PINS
static_assert(sizeof(S_PHYSEXPORT_TO_LIB) == 128);
TLE_MGT_PIN(S_PHYSEXPORT_TO_LIB, pVTapeList, 8);
TLE_MGT_PIN(S_PHYSEXPORT_TO_LIB, pPTapeList, 16);
TLE_MGT_PIN(S_PHYSEXPORT_TO_LIB, iExportMode, 24);
TLE_MGT_PIN(S_PHYSEXPORT_TO_LIB, ucExportKey, 112);
static_assert(sizeof(S_GET_PTAPE_LIST) == 24);
TLE_MGT_PIN(S_GET_PTAPE_LIST, pTapeList, 16);
static_assert(sizeof(S_PIMPORT_TAPE_FROM_LIB) == 144);
TLE_MGT_PIN(S_PIMPORT_TAPE_FROM_LIB, pPTapeList, 8);
TLE_MGT_PIN(S_PIMPORT_TAPE_FROM_LIB, pNewTapeVIDList, 16);
TLE_MGT_PIN(S_PIMPORT_TAPE_FROM_LIB, VLibVID, 24);
TLE_MGT_PIN(S_PIMPORT_TAPE_FROM_LIB, pVTapeList, 32);
TLE_MGT_PIN(S_PIMPORT_TAPE_FROM_LIB, ucImportKey, 124);
#endif
struct S_EXECUTE_SCSI_CMD {
    uint32_t VID;
    uint8_t CDB[16];
    // Says how many of the 16 CDB bytes are used. A value above 16 would reach past the array into
    // the fields behind it, so it has to be checked before the bytes are copied.
    uint32_t uiCDBLen;
    uint32_t uiDataLen;
    int32_t isDataOut;
    void *DataPtr;  // in or out by isDataOut: uiDataLen bytes
    // The sense bytes lie in the record, from 40 to 72, so they come back with it; the data goes
    // through DataPtr and needs a transfer of its own.
    uint8_t SenseData[32];
};
#ifdef TLE_MGT_NATIVE_PINS
static_assert(sizeof(S_EXECUTE_SCSI_CMD) == 72);
TLE_MGT_PIN(S_EXECUTE_SCSI_CMD, uiDataLen, 24);
TLE_MGT_PIN(S_EXECUTE_SCSI_CMD, DataPtr, 32);
TLE_MGT_PIN(S_EXECUTE_SCSI_CMD, SenseData, 40);
#endif
// Data of one command 73 or function code 101 (bytes).
inline constexpr int64_t TLE_MGT_MAX_SCSI_DATA = 16 << 20;

// ---- Settings, queries and hand-overs to the physical side (commands 5 to 8, 14, 57, 61, 78 to 81,
// 85, 86, 90, 91, 93, 94, 96 to 98, 101, 103 to 106, 108 to 111, 119, 224) -------------------------

// The confirmation that command 96 must begin with: these 22 characters and their NUL, compared
// over all 23 bytes. The server and its clients take it from here.
inline constexpr char TLE_ERASE_ALL_PHRASE[] = "ERASE-ALL-TAPE-VOLUMES";
// sizeof counts the terminator because the phrase is declared as an array; for a pointer it would
// give the pointer's size. Comparing the NUL too means that a longer text which merely starts with
// the phrase does not match.
inline constexpr int TLE_ERASE_ALL_PHRASE_LEN = int(sizeof TLE_ERASE_ALL_PHRASE);
static_assert(TLE_ERASE_ALL_PHRASE_LEN == 23);

#pragma pack(push, 4)
struct S_ASSIGN_PHYSICAL_LIB {
    uint32_t RepID;
    uint32_t PLibVID;
    char sName[33];
};
struct S_ASSIGN_PHYSICAL_DRIVE {
    uint32_t RepID;
    uint32_t PLibVID;
    uint32_t PDriveVID;
    char sName[33];
};
struct S_UNASSIGN_PHYSICAL_LIB {
    uint32_t PLibVID;
};
struct S_UNASSIGN_PHYSICAL_DRIVE {
    uint32_t PDriveVID;
};
struct S_GET_NOVIRTUAL_LIBS {
    uint32_t RepID;
    int32_t iNoLibs;  // out
};
struct S_MAX_MEDIA_TYPES {
    int32_t iMaxMediaTypes;  // out
};
typedef S_SET_COMPRESSION_MODE S_GET_COMPRESSION_MODE;
struct S_LOAD_EJECTED_TAPE {
    uint32_t VDriveVID;
};
// Byte fields only, so there is no padding at the end and the size is 13 + 1 = 14, not a multiple
// of 4 like that of its neighbours.
struct S_CHECK_IF_TAPE_EXISTS {
    char sBarCode[TLE_BARCODE_LEN];
    uint8_t bResult;  // out
};
struct S_GET_LIST_OF_TAPES_BEING_EXPORTED {
    int32_t iTapesReturned;  // out
    // The record holds 64 VIDs at most and is always sent at its full 4 + 64 x 4 = 260 bytes. Read
    // the first iTapesReturned entries; the rest carry no result.
    uint32_t TapeVIDList[64];
};
struct S_ADD_ACSLS {
    uint32_t RepID;
    uint32_t PLibVID;
    int32_t iLibType;
    int32_t acsid;
    int32_t lsmid;
    int32_t poolid;
    char ip[33];
    // Holds 31 characters and a NUL, one fewer than the 33-byte libName of ENABLE_LIB_PRECONFIG,
    // so a name copied from there may need shortening. It starts at the odd offset 57, right
    // behind ip.
    char libName[32];
    int32_t status;
};
struct S_SET_LIB_TAPE_CACHING_POLICY {
    uint32_t VLibVID;
    uint32_t PLibVID;
    uint32_t uiTriggerOrAnd;
    uint32_t uiTriggerOption;
    uint32_t uiReclamationOption;
    uint32_t uiAgeBasedInDays;
    uint32_t uiMinDiskSpaceReqInPercent;
    uint32_t uiRetentionPeriod;
    uint32_t ulPolicyRunTime;
    // Seven 32-bit words from 36 to 64, one array element for each day, not a single word of day
    // bits.
    uint32_t uiDayOfWeek[7];
};
struct S_DELETE_LEAST_USED_MIGRATED_TAPES {
    uint32_t ulCapacityNeeded;
};
struct S_SET_TIMEZONE {
    // Signed in spite of its prefix, so zones west of UTC work: two hours ahead is 120, five hours
    // behind is -300.
    int32_t uiTimeZone;  // minutes added to UTC
};
struct S_RECLAIM_VIRTUAL_TAPE {
    uint32_t TapeVID;
};
typedef S_RECLAIM_VIRTUAL_TAPE S_MIGRATE_TAPE;
struct S_SET_DISK_CAPACITY_THRESHOLD {
    uint32_t uiDiskCapacityThreshold;  // percent
};
struct RECLAIM_TAPE_INFO {
    uint32_t TapeVID;
};
struct S_ERASE_ALL_VOLUMES {
    // Larger than the phrase: the comparison covers the first 23 of the 32 bytes, so the 9 after
    // them do not affect it.
    char sSignature[32];
};
struct S_DISABLE_LIB_TAPE_CACHING_POLICY {
    uint32_t VLibVID;
};
struct S_STUB_HAS_PTAPE {
    uint32_t TapeVID;
    uint32_t PLibVID;  // out
};
struct S_CHANGE_JOB_STATUS {
    uint32_t RepID;
    int32_t iJobID;
    int32_t iStatus;
};
struct S_TAPE_SHRED {
    uint32_t TapeVID;
    // One byte at 4, then three bytes of padding, which puts the number of passes at 8 and the
    // size at 12.
    uint8_t bDeleteAfterShred;
    int32_t iNumberOfTimeToShred;
};
struct S_CANCEL_TAPE_SHRED {
    uint32_t TapeVID;
};
struct S_TAPE_SHRED_STATUS {
    uint32_t TapeVID;
    int32_t iTapeShredStatus;  // out
    uint32_t ulPntgCompleted;  // out
};
struct S_VTL_CAPACITY_USAGE {
    uint32_t TapeVID;
    uint32_t ulTotalCapacityInMB;
    uint32_t ulAvalableCapacityInMB;
};
struct S_CHANGE_CATEGORY_OF_TAPE {
    uint32_t PLibVID;
    char sBarCode[TLE_BARCODE_LEN];
    // The target comes before the source, against the usual reading order. Both are 16-bit values,
    // so the compiler would not notice them being swapped. The barcode ends at 17, and one byte of
    // padding puts this field at 18.
    uint16_t target_cat;
    uint16_t source_cat;
};
struct S_GET_NUMBER_OF_AVAILABLE_SLOTS {
    uint32_t RepID;
    uint32_t ulNoSlots;  // out
};
struct S_CHANGE_TAPE_VID {
    uint32_t OldVID;
    uint32_t NewVID;
};
#pragma pack(pop)

static_assert(sizeof(S_ASSIGN_PHYSICAL_LIB) == 44);
TLE_MGT_PIN(S_ASSIGN_PHYSICAL_LIB, sName, 8);
static_assert(sizeof(S_ASSIGN_PHYSICAL_DRIVE) == 48);
TLE_MGT_PIN(S_ASSIGN_PHYSICAL_DRIVE, sName, 12);
static_assert(sizeof(S_UNASSIGN_PHYSICAL_LIB) == 4);
static_assert(sizeof(S_UNASSIGN_PHYSICAL_DRIVE) == 4);
static_assert(sizeof(S_GET_NOVIRTUAL_LIBS) == 8);
static_assert(sizeof(S_MAX_MEDIA_TYPES) == 4);
static_assert(sizeof(S_LOAD_EJECTED_TAPE) == 4);
static_assert(sizeof(S_CHECK_IF_TAPE_EXISTS) == 14);
TLE_MGT_PIN(S_CHECK_IF_TAPE_EXISTS, bResult, 13);
static_assert(sizeof(S_GET_LIST_OF_TAPES_BEING_EXPORTED) == 260);
static_assert(sizeof(S_ADD_ACSLS) == 96);
TLE_MGT_PIN(S_ADD_ACSLS, ip, 24);
TLE_MGT_PIN(S_ADD_ACSLS, libName, 57);
TLE_MGT_PIN(S_ADD_ACSLS, status, 92);
static_assert(sizeof(S_SET_LIB_TAPE_CACHING_POLICY) == 64);
TLE_MGT_PIN(S_SET_LIB_TAPE_CACHING_POLICY, ulPolicyRunTime, 32);
TLE_MGT_PIN(S_SET_LIB_TAPE_CACHING_POLICY, uiDayOfWeek, 36);
static_assert(sizeof(S_DELETE_LEAST_USED_MIGRATED_TAPES) == 4);
static_assert(sizeof(S_SET_TIMEZONE) == 4);
static_assert(sizeof(S_RECLAIM_VIRTUAL_TAPE) == 4);
static_assert(sizeof(S_SET_DISK_CAPACITY_THRESHOLD) == 4);
static_assert(sizeof(RECLAIM_TAPE_INFO) == 4);
static_assert(sizeof(S_ERASE_ALL_VOLUMES) == 32);
static_assert(sizeof(S_DISABLE_LIB_TAPE_CACHING_POLICY) == 4);
static_assert(sizeof(S_STUB_HAS_PTAPE) == 8);
static_assert(sizeof(S_CHANGE_JOB_STATUS) == 12);
static_assert(sizeof(S_TAPE_SHRED) == 12);
TLE_MGT_PIN(S_TAPE_SHRED, iNumberOfTimeToShred, 8);
static_assert(sizeof(S_CANCEL_TAPE_SHRED) == 4);
static_assert(sizeof(S_TAPE_SHRED_STATUS) == 12);
static_assert(sizeof(S_VTL_CAPACITY_USAGE) == 12);
static_assert(sizeof(S_CHANGE_CATEGORY_OF_TAPE) == 24);
TLE_MGT_PIN(S_CHANGE_CATEGORY_OF_TAPE, target_cat, 18);
TLE_MGT_PIN(S_CHANGE_CATEGORY_OF_TAPE, source_cat, 20);
static_assert(sizeof(S_GET_NUMBER_OF_AVAILABLE_SLOTS) == 8);
static_assert(sizeof(S_CHANGE_TAPE_VID) == 8);

// Native: the handler hands back a {previous pTapeInfo, list} pair, which the command channel
// unwraps (code 94).
struct S_GETRECLAIM_TAPE_LIST {
    int32_t iStartTapeNo;
    int32_t iEndTapeNo;
    // The end is left out: 0 to 10 gives the 10 entries 0 to 9, 40 bytes at 4 each, and equal ends
    // give none. The range of command 11 includes its end and would give 11 for the same numbers.
    RECLAIM_TAPE_INFO *pTapeInfo;  // out: iEndTapeNo - iStartTapeNo entries
};
