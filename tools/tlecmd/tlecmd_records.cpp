// The record tables and the command list. Offsets are the header's (tlecmd_test checks them);
// nested records come before the records that hold them.
#include "tlecmd_records.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>

namespace tlecmd {

namespace {

// clang-format off
const field BARCODE_RANGE_f[] = {
    {"sStartBarCode", TEXT, 0, 13}, {"sEndBarCode", TEXT, 13, 13}
};
// The field count comes from std::size, so a new row is picked up by itself, while the record size
// is a literal that must be changed by hand. The 26 here is two 13-byte texts with no padding.
// Put_value keeps the last byte of a TEXT field for the terminator, so a bar code takes at most 12
// characters.
const rec BARCODE_RANGE = {"BARCODE_RANGE", 26, BARCODE_RANGE_f, std::size(BARCODE_RANGE_f)};
// The three texts end at 30 + 9 = 39 and iNoSlots starts at 40, so byte 39 is a gap that no row
// names. Such gaps cannot be set from the command line and are not printed; they go out as zero
// because main allocates the record with calloc. DriveCompList closes the record: 72 + 32 * 4 =
// 200.
const field PRECONFIG_LIB_INFO_f[] = {
    {"iLibType", I32, 0}, {"sVendorID", TEXT, 4, 9}, {"sProductID", TEXT, 13, 17},
    {"sProductRevision", TEXT, 30, 9}, {"iNoSlots", I32, 40}, {"iNoIESlots", I32, 44},
    {"iDrivesInLib", I32, 48}, {"iNoTapes", I32, 52}, {"iFirstSlotEleAddr", I32, 56},
    {"iFirstDriveEleAddr", I32, 60}, {"iFirstIEEleAddr", I32, 64}, {"iNoDrivesSupported", I32, 68},
    {"DriveCompList", I32S, 72, 32}
};
const rec PRECONFIG_LIB_INFO = {"PRECONFIG_LIB_INFO", 200, PRECONFIG_LIB_INFO_f, std::size(PRECONFIG_LIB_INFO_f)};
// Here ucMediaType takes byte 39, right behind sProductRevision, so the U32 at 40 follows without
// a gap. The last word ends at 48 + 4 = 52, which is the amount this record adds wherever it is
// nested.
const field PRECONFIG_DRIVE_INFO_f[] = {
    {"iDriveType", I32, 0}, {"sVendorID", TEXT, 4, 9}, {"sProductID", TEXT, 13, 17},
    {"sProductRevision", TEXT, 30, 9}, {"ucMediaType", U8, 39}, {"ulCompressedTapeSizeMB", U32, 40},
    {"ulUncompressedTapeSizeMB", U32, 44}, {"ulDefaultTapeSizeGB", U32, 48}
};
const rec PRECONFIG_DRIVE_INFO = {"PRECONFIG_DRIVE_INFO", 52, PRECONFIG_DRIVE_INFO_f, std::size(PRECONFIG_DRIVE_INFO_f)};
// The 16-byte name leaves iNoTapesInVault aligned at 16, and 16 + 4 gives the size of 20. A vault
// name can be at most 15 characters, as TEXT reserves the terminator.
const field VAULT_INFO_f[] = {
    {"sVaultName", TEXT, 0, 16}, {"iNoTapesInVault", I32, 16}
};
const rec VAULT_INFO = {"VAULT_INFO", 20, VAULT_INFO_f, std::size(VAULT_INFO_f)};
// The sobjID field is NAME and not TEXT: put_value lets it fill all 16 bytes without a terminator,
// and text_of stops at the field's length when it finds no zero byte. Changing it to TEXT would
// refuse identifiers of exactly 16 characters.
const field S_OBJ_HANDLER_f[] = {
    {"RepID", U32, 0}, {"sobjID", NAME, 4, 16}
};
const rec S_OBJ_HANDLER = {"S_OBJ_HANDLER", 20, S_OBJ_HANDLER_f, std::size(S_OBJ_HANDLER_f)};
// The 64-bit ullAllocatedSizeB sits at 36, which is not a multiple of 8: these records align
// 64-bit numbers to 4 bytes only. Do not round such offsets up to 40. The tool copies values with
// memcpy, so the odd position does no harm. The two HEX fields run 49 to 65 and 65 to 97, and
// bKeySet is a full word at 100, unlike the one-byte flags before it.
const field TAPE_PROPERTY_f[] = {
    {"sBarCode", TEXT, 0, 13}, {"ucMediaType", U8, 13}, {"bTapeOnDemand", U8, 14},
    {"ullMaxCapacityB", U64, 16}, {"ullInitAllocB", U64, 24}, {"ulIncrementsMB", U32, 32},
    {"ullAllocatedSizeB", U64, 36}, {"bWriteProtected", U8, 44}, {"bCompressionEnabled", U8, 45},
    {"bTapeCachingPolicy", U8, 46}, {"bWormMedia", U8, 47}, {"bMatchPhysicalTapeBarCode", U8, 48},
    {"ucKeyBuf", HEX, 49, 16}, {"ucKeyName", HEX, 65, 32}, {"bKeySet", U32, 100}
};
const rec TAPE_PROPERTY = {"TAPE_PROPERTY", 104, TAPE_PROPERTY_f, std::size(TAPE_PROPERTY_f)};
// DriveList is one field of 256 words, so it ends at 100 + 256 * 4 = 1124, exactly where iNoTapes
// begins. It stays one leaf and is given as comma-separated numbers; a shorter list leaves the
// remaining words zero. The serial number ends at 72 + 13 = 85, with a gap up to 88.
const field VIRTUAL_LIB_INFO_f[] = {
    {"sVendorID", TEXT, 0, 9}, {"sProductID", TEXT, 9, 17}, {"sProductRevision", TEXT, 26, 9},
    {"sName", TEXT, 35, 33}, {"VID", U32, 68}, {"sSerialNumber", TEXT, 72, 13}, {"iLibraryStatus", I32, 88},
    {"iNoSlots", I32, 92}, {"iDrivesInLib", I32, 96}, {"DriveList", U32S, 100, 256}, {"iNoTapes", I32, 1124},
    {"iNoIESlots", I32, 1128}, {"uiAutoArchPolicy", U32, 1132}, {"AutoArchPLibVID", U32, 1136},
    {"uiDeleteDelayInDays", U32, 1140}
};
const rec VIRTUAL_LIB_INFO = {"VIRTUAL_LIB_INFO", 1144, VIRTUAL_LIB_INFO_f, std::size(VIRTUAL_LIB_INFO_f)};
// The bar code ends at 4 + 13 = 17 and the next 64-bit number starts at 20, again on a 4-byte
// boundary; ullEndOfData at 52 follows the same rule. The last field is a single byte at 128, and
// three bytes of tail padding bring the size to 132. S_GET_VTAPE_INFO relies on that 132 to place
// the word behind the nested record.
const field VTAPE_INFO_f[] = {
    {"VID", U32, 0}, {"sBarCode", TEXT, 4, 13}, {"ullMaxCapacityB", U64, 20}, {"ullAllocatedSizeB", U64, 28},
    {"ulIncrementsMB", U32, 36}, {"ucMediaType", U8, 40}, {"bTapeOnDemand", U8, 41},
    {"bFixedSizeBlock", U8, 42}, {"ulBlockSizeB", U32, 44}, {"bCompressionEnabled", U8, 48},
    {"bWriteProtected", U8, 49}, {"ullEndOfData", U64, 52}, {"ullActualDataOnTapeB", U64, 60},
    {"uiTapeStatus", U32, 68}, {"uiTapeLocation", U32, 72}, {"uiSlotNo", U32, 76}, {"TapeDriveVID", U32, 80},
    {"uiAutoArchPolicy", U32, 84}, {"AutoArchPLibVID", U32, 88}, {"ulCreateTime", U32, 92},
    {"ParentLibVID", U32, 96}, {"uiDeleteDelayInDays", U32, 100}, {"ulJobEndTime", U32, 104},
    {"bTapeCachingPolicy", U8, 108}, {"bTapeStub", U8, 109}, {"bWormMedia", U8, 110},
    {"ulTapeMigrationTime", U32, 112}, {"ulTapeDataModifiedTime", U32, 116}, {"iTapeShredStatus", I32, 120},
    {"ulTapeShreddingPntgCompleted", U32, 124}, {"bTapeShredding", U8, 128}
};
const rec VTAPE_INFO = {"VTAPE_INFO", 132, VTAPE_INFO_f, std::size(VTAPE_INFO_f)};
// The size of 8 doubles as the array stride: flatten steps by it when a record holds several of
// these, as S_GET_USED_BLOCKS_LIST does.
const field S_EXTENTS_f[] = {
    {"uiStartBlock", U32, 0}, {"uiNoBlocks", U32, 4}
};
const rec S_EXTENTS = {"S_EXTENTS", 8, S_EXTENTS_f, std::size(S_EXTENTS_f)};
// A second 13-byte serial number at 85 pushes iDriveStatus to 100, since 85 + 13 = 98 is rounded
// up to the next word. PHYS_DRIVE_INFO has no such field and keeps its status at 88, so the two
// drive layouts agree only up to sSerialNumber.
const field VIRTUAL_DRIVE_INFO_f[] = {
    {"sVendorID", TEXT, 0, 9}, {"sProductID", TEXT, 9, 17}, {"sProductRevision", TEXT, 26, 9},
    {"sName", TEXT, 35, 33}, {"VID", U32, 68}, {"sSerialNumber", TEXT, 72, 13},
    {"sLibrarySerialNo", TEXT, 85, 13}, {"iDriveStatus", I32, 100}, {"iEleAddress", I32, 104},
    {"bCompressionEnabled", U8, 108}, {"ullBytesWritten", U64, 112}, {"ullBytesRead", U64, 120},
    {"ucMediaType", U8, 128}, {"TapeVID", U32, 132}
};
const rec VIRTUAL_DRIVE_INFO = {"VIRTUAL_DRIVE_INFO", 136, VIRTUAL_DRIVE_INFO_f, std::size(VIRTUAL_DRIVE_INFO_f)};
// The layout equals VIRTUAL_LIB_INFO up to iNoIESlots at 1128 and differs from 1132 on. The
// address text ends at 1144 + 33 = 1177, and three bytes of padding make 1180.
const field PHYS_LIB_INFO_f[] = {
    {"sVendorID", TEXT, 0, 9}, {"sProductID", TEXT, 9, 17}, {"sProductRevision", TEXT, 26, 9},
    {"sName", TEXT, 35, 33}, {"VID", U32, 68}, {"sSerialNumber", TEXT, 72, 13}, {"iLibraryStatus", I32, 88},
    {"iNoSlots", I32, 92}, {"iDrivesInLib", I32, 96}, {"DriveList", U32S, 100, 256}, {"iNoTapes", I32, 1124},
    {"iNoIESlots", I32, 1128}, {"iACSID", I32, 1132}, {"iLSMID", I32, 1136}, {"iPoolID", I32, 1140},
    {"sIPAddress", TEXT, 1144, 33}
};
const rec PHYS_LIB_INFO = {"PHYS_LIB_INFO", 1180, PHYS_LIB_INFO_f, std::size(PHYS_LIB_INFO_f)};
// One byte of ucMediaType at 92 is followed by a gap of three before iACSID at 96. The signed
// words then run without gaps to 108 + 4 = 112.
const field PHYS_DRIVE_INFO_f[] = {
    {"sVendorID", TEXT, 0, 9}, {"sProductID", TEXT, 9, 17}, {"sProductRevision", TEXT, 26, 9},
    {"sName", TEXT, 35, 33}, {"VID", U32, 68}, {"sSerialNumber", TEXT, 72, 13}, {"iDriveStatus", I32, 88},
    {"ucMediaType", U8, 92}, {"iACSID", I32, 96}, {"iLSMID", I32, 100}, {"iPanelID", I32, 104},
    {"iDeviceID", I32, 108}
};
const rec PHYS_DRIVE_INFO = {"PHYS_DRIVE_INFO", 112, PHYS_DRIVE_INFO_f, std::size(PHYS_DRIVE_INFO_f)};
// The two bar codes lie back to back, 96 to 109 and 109 to 122, and two gap bytes bring TapeVID to
// 124. The 80-byte description takes 79 characters at most.
const field JOB_INFO_f[] = {
    {"sJobDesc", TEXT, 0, 80}, {"ulClientID", U32, 80}, {"ulJobID", U32, 84}, {"ulJobStatus", U32, 88},
    {"ulJobType", U32, 92}, {"sVBarCode", TEXT, 96, 13}, {"sPBarCode", TEXT, 109, 13}, {"TapeVID", U32, 124},
    {"PLibVID", U32, 128}, {"PDriveVID", U32, 132}, {"VLibVID", U32, 136}, {"uiVSlot", U32, 140},
    {"uiPSlot", U32, 144}, {"ulPntgCompleted", U32, 148}, {"ulMBXfered", U32, 152},
    {"ulElapsedTimeSec", U32, 156}, {"ulStartTime", U32, 160}
};
const rec JOB_INFO = {"JOB_INFO", 164, JOB_INFO_f, std::size(JOB_INFO_f)};
// The 33-byte name is followed by one gap byte, because the 16-bit category needs an even offset:
// 34. It ends at 36, where status starts directly.
const field ENABLE_LIB_PRECONFIG_f[] = {
    {"libName", TEXT, 0, 33}, {"category", U16, 34}, {"status", I32, 36}
};
const rec ENABLE_LIB_PRECONFIG = {"ENABLE_LIB_PRECONFIG", 40, ENABLE_LIB_PRECONFIG_f, std::size(ENABLE_LIB_PRECONFIG_f)};
// Pointers are 8 bytes wide and aligned to 8, which explains the gaps at 4, 28, 44 and 104 + 1. A
// PTR row only says where the pointer lies. Whether it may be given, and in which direction its
// data travels, is decided in main from the channel's own entry for the code. The record is used
// only nested as Req in IOCTL_SCSI_REQ, so its fields appear as Req.VID, Req.DataPtr and so on.
const field TLE_REQUEST_f[] = {
    {"VID", U32, 0}, {"CDB", PTR, 8}, {"CDBLen", U32, 16}, {"uiUseSG", U32, 20}, {"uiDataLen", U32, 24},
    {"DataPtr", PTR, 32}, {"isDataOut", I32, 40}, {"CallBackFn", PTR, 48}, {"uiStatus", U32, 56},
    {"uiSenseDataLen", U32, 60}, {"pSenseData", PTR, 64}, {"uiBufSrc", U32, 72}, {"ucKeyBuf", HEX, 76, 16},
    {"ucBufLen", U32, 92}, {"param", PTR, 96}, {"ucEarlyCB", U8, 104}, {"uiMultipleReadOffset", U32, 108}
};
const rec TLE_REQUEST = {"TLE_REQUEST", 112, TLE_REQUEST_f, std::size(TLE_REQUEST_f)};
// The pointer starts at 8 and not at 4 because of its alignment, so bytes 4 to 7 are a gap. The
// same shape of a count and a pointer gives 16 bytes in S_GET_MEDIA_TYPE_STRINGS, which uses the
// gap for a second number.
const field S_DEVSUPPORT_FILE_f[] = {
    {"iFileSize", I32, 0}, {"Buff", PTR, 8}
};
const rec S_DEVSUPPORT_FILE = {"S_DEVSUPPORT_FILE", 16, S_DEVSUPPORT_FILE_f, std::size(S_DEVSUPPORT_FILE_f)};
// The six bytes of ucMACAddress are typed as up to 12 hex digits without separators; fewer digits
// fill from the front and leave the rest zero. They end at 18, so two bytes of padding make 20.
const field S_ATTACH_REPOSITORY_f[] = {
    {"bCreateNew", U8, 0}, {"bRecoveryMode", U8, 1}, {"RepID", U32, 4}, {"iClientID", I32, 8},
    {"ucMACAddress", HEX, 12, 6}
};
const rec S_ATTACH_REPOSITORY = {"S_ATTACH_REPOSITORY", 20, S_ATTACH_REPOSITORY_f, std::size(S_ATTACH_REPOSITORY_f)};
const field S_DETACH_REPOSITORY_f[] = {
    {"RepID", U32, 0}
};
const rec S_DETACH_REPOSITORY = {"S_DETACH_REPOSITORY", 4, S_DETACH_REPOSITORY_f, std::size(S_DETACH_REPOSITORY_f)};
// The name ends at 8 + 33 = 41 and the size is rounded up to 44, the word alignment of the two
// identifiers. The drive variant below has one more word in front, so its name ends at 45 and the
// record at 48.
const field S_ASSIGN_PHYSICAL_LIB_f[] = {
    {"RepID", U32, 0}, {"PLibVID", U32, 4}, {"sName", TEXT, 8, 33}
};
const rec S_ASSIGN_PHYSICAL_LIB = {"S_ASSIGN_PHYSICAL_LIB", 44, S_ASSIGN_PHYSICAL_LIB_f, std::size(S_ASSIGN_PHYSICAL_LIB_f)};
const field S_ASSIGN_PHYSICAL_DRIVE_f[] = {
    {"RepID", U32, 0}, {"PLibVID", U32, 4}, {"PDriveVID", U32, 8}, {"sName", TEXT, 12, 33}
};
const rec S_ASSIGN_PHYSICAL_DRIVE = {"S_ASSIGN_PHYSICAL_DRIVE", 48, S_ASSIGN_PHYSICAL_DRIVE_f, std::size(S_ASSIGN_PHYSICAL_DRIVE_f)};
const field S_UNASSIGN_PHYSICAL_LIB_f[] = {
    {"PLibVID", U32, 0}
};
const rec S_UNASSIGN_PHYSICAL_LIB = {"S_UNASSIGN_PHYSICAL_LIB", 4, S_UNASSIGN_PHYSICAL_LIB_f, std::size(S_UNASSIGN_PHYSICAL_LIB_f)};
const field S_UNASSIGN_PHYSICAL_DRIVE_f[] = {
    {"PDriveVID", U32, 0}
};
const rec S_UNASSIGN_PHYSICAL_DRIVE = {"S_UNASSIGN_PHYSICAL_DRIVE", 4, S_UNASSIGN_PHYSICAL_DRIVE_f, std::size(S_UNASSIGN_PHYSICAL_DRIVE_f)};
const field S_GET_NOPRECONFIGURED_LIBS_f[] = {
    {"iNoLibs", I32, 0}
};
const rec S_GET_NOPRECONFIGURED_LIBS = {"S_GET_NOPRECONFIGURED_LIBS", 4, S_GET_NOPRECONFIGURED_LIBS_f, std::size(S_GET_NOPRECONFIGURED_LIBS_f)};
const field S_GET_NOPRECONFIGURED_DRIVES_f[] = {
    {"iNoDrives", I32, 0}
};
const rec S_GET_NOPRECONFIGURED_DRIVES = {"S_GET_NOPRECONFIGURED_DRIVES", 4, S_GET_NOPRECONFIGURED_DRIVES_f, std::size(S_GET_NOPRECONFIGURED_DRIVES_f)};
// The first two numbers fill the 8 bytes before the pointer, so there is no gap. The pointed-to
// entries are not part of this table: main handles them through the pointer argument and a file,
// not as named fields.
const field S_GETPRECONFIG_LIB_INFO_f[] = {
    {"iStartLibNo", I32, 0}, {"iEndLibNo", I32, 4}, {"pLibInfo", PTR, 8}
};
const rec S_GETPRECONFIG_LIB_INFO = {"S_GETPRECONFIG_LIB_INFO", 16, S_GETPRECONFIG_LIB_INFO_f, std::size(S_GETPRECONFIG_LIB_INFO_f)};
// The 32-word list starts at 8 and ends at 8 + 32 * 4 = 136, already a multiple of 8, so the
// pointer follows directly and the record ends at 144. Changing the count of the list moves the
// pointer and the size.
const field S_GETPRECONFIG_DRIVE_INFO_f[] = {
    {"iRequested", I32, 0}, {"iReturned", I32, 4}, {"iDriveList", I32S, 8, 32}, {"pDriveInfo", PTR, 136}
};
const rec S_GETPRECONFIG_DRIVE_INFO = {"S_GETPRECONFIG_DRIVE_INFO", 144, S_GETPRECONFIG_DRIVE_INFO_f, std::size(S_GETPRECONFIG_DRIVE_INFO_f)};
// The list has the same place and length as in S_GETPRECONFIG_DRIVE_INFO, but no pointer follows,
// so the record ends with the list at 136.
const field S_GET_DRIVES_SUPPORTED_BY_LIB_f[] = {
    {"iLibNo", I32, 0}, {"iNoDrivesSupported", I32, 4}, {"iDrivesSupported", I32S, 8, 32}
};
const rec S_GET_DRIVES_SUPPORTED_BY_LIB = {"S_GET_DRIVES_SUPPORTED_BY_LIB", 136, S_GET_DRIVES_SUPPORTED_BY_LIB_f, std::size(S_GET_DRIVES_SUPPORTED_BY_LIB_f)};
const field S_GET_NOVIRTUAL_LIBS_f[] = {
    {"RepID", U32, 0}, {"iNoLibs", I32, 4}
};
const rec S_GET_NOVIRTUAL_LIBS = {"S_GET_NOVIRTUAL_LIBS", 8, S_GET_NOVIRTUAL_LIBS_f, std::size(S_GET_NOVIRTUAL_LIBS_f)};
// The SUB row holds a whole record in place, not a pointer to one. Flatten adds its offset to each
// inner one, so LibInfo.VID lies at 8 + 68 = 76, and the size is 8 + 1144 = 1152. A change of
// VIRTUAL_LIB_INFO's size must be carried into this number by hand.
const field S_GET_VIRTUALLIB_INFO_f[] = {
    {"RepID", U32, 0}, {"iLibNo", U32, 4}, {"LibInfo", SUB, 8, 1, &VIRTUAL_LIB_INFO}
};
const rec S_GET_VIRTUALLIB_INFO = {"S_GET_VIRTUALLIB_INFO", 1152, S_GET_VIRTUALLIB_INFO_f, std::size(S_GET_VIRTUALLIB_INFO_f)};
// Three words end at 12 and the pointer waits for 16, which leaves a gap of four bytes.
// S_GET_TAPELIST_IN_VAULT and S_GET_PTAPE_LIST have the same offsets and differ only in the names
// of the first word and of the pointer.
const field S_GET_TAPEINFO_IN_VLIB_f[] = {
    {"VLibVID", U32, 0}, {"iAllocated", I32, 4}, {"iReturned", I32, 8}, {"pTape", PTR, 16}
};
const rec S_GET_TAPEINFO_IN_VLIB = {"S_GET_TAPEINFO_IN_VLIB", 24, S_GET_TAPEINFO_IN_VLIB_f, std::size(S_GET_TAPEINFO_IN_VLIB_f)};
// The nested sizes chain up: LibInfo runs from 44 to 244, and BarcodeRange adds 26 to reach 270,
// where the three one-byte flags start at once. They end at 273, and the first 64-bit number takes
// the next 4-byte boundary, 276, which is not a multiple of 8. Both nested records and this size
// have to be changed together.
const field S_ADD_VIRTUAL_LIB_f[] = {
    {"RepID", U32, 0}, {"VLibVID", U32, 4}, {"sName", TEXT, 8, 33},
    {"LibInfo", SUB, 44, 1, &PRECONFIG_LIB_INFO}, {"BarcodeRange", SUB, 244, 1, &BARCODE_RANGE},
    {"bExportToPhysReqd", U8, 270}, {"ucMediaType", U8, 271}, {"bTapeOnDemand", U8, 272},
    {"ullMaxCapacityB", U64, 276}, {"ullInitAllocB", U64, 284}, {"ulIncrementsMB", U32, 292}
};
const rec S_ADD_VIRTUAL_LIB = {"S_ADD_VIRTUAL_LIB", 296, S_ADD_VIRTUAL_LIB_f, std::size(S_ADD_VIRTUAL_LIB_f)};
const field S_DEL_VIRTUAL_LIB_f[] = {
    {"VLibVID", U32, 0}
};
const rec S_DEL_VIRTUAL_LIB = {"S_DEL_VIRTUAL_LIB", 4, S_DEL_VIRTUAL_LIB_f, std::size(S_DEL_VIRTUAL_LIB_f)};
// The nested drive description starts at 44, behind the padded name, and ends the record at 44 +
// 52 = 96.
const field S_ADD_VIRTUAL_DRIVE_f[] = {
    {"VLibVID", U32, 0}, {"VDriveVID", U32, 4}, {"sName", TEXT, 8, 33},
    {"DriveInfo", SUB, 44, 1, &PRECONFIG_DRIVE_INFO}
};
const rec S_ADD_VIRTUAL_DRIVE = {"S_ADD_VIRTUAL_DRIVE", 96, S_ADD_VIRTUAL_DRIVE_f, std::size(S_ADD_VIRTUAL_DRIVE_f)};
const field S_DEL_VIRTUAL_DRIVE_f[] = {
    {"VLibVID", U32, 0}, {"VDriveVID", U32, 4}
};
const rec S_DEL_VIRTUAL_DRIVE = {"S_DEL_VIRTUAL_DRIVE", 8, S_DEL_VIRTUAL_DRIVE_f, std::size(S_DEL_VIRTUAL_DRIVE_f)};
// Emulation command 21 and function code 107 share this table. With Tape at 8,
// Tape.ullMaxCapacityB lies at 8 + 16 = 24, and the size is 8 + 104 = 112.
const field S_ADD_VIRTUAL_TAPE_f[] = {
    {"VLibVID", U32, 0}, {"TapeVID", U32, 4}, {"Tape", SUB, 8, 1, &TAPE_PROPERTY}
};
const rec S_ADD_VIRTUAL_TAPE = {"S_ADD_VIRTUAL_TAPE", 112, S_ADD_VIRTUAL_TAPE_f, std::size(S_ADD_VIRTUAL_TAPE_f)};
const field S_DEL_VIRTUAL_TAPE_f[] = {
    {"TapeVID", U32, 0}
};
const rec S_DEL_VIRTUAL_TAPE = {"S_DEL_VIRTUAL_TAPE", 4, S_DEL_VIRTUAL_TAPE_f, std::size(S_DEL_VIRTUAL_TAPE_f)};
// The offsets are those of S_ADD_VIRTUAL_DRIVE, but the first word is a RepID and the second is
// called VID, so FIELD names are not interchangeable between the two commands.
const field S_ADD_STANDALONE_VIRTUALDRIVE_f[] = {
    {"RepID", U32, 0}, {"VID", U32, 4}, {"sName", TEXT, 8, 33},
    {"DriveInfo", SUB, 44, 1, &PRECONFIG_DRIVE_INFO}
};
const rec S_ADD_STANDALONE_VIRTUALDRIVE = {"S_ADD_STANDALONE_VIRTUALDRIVE", 96, S_ADD_STANDALONE_VIRTUALDRIVE_f, std::size(S_ADD_STANDALONE_VIRTUALDRIVE_f)};
const field S_DELSTANDALONE_VIRTUALDRIVE_f[] = {
    {"VID", U32, 0}
};
const rec S_DELSTANDALONE_VIRTUALDRIVE = {"S_DELSTANDALONE_VIRTUALDRIVE", 4, S_DELSTANDALONE_VIRTUALDRIVE_f, std::size(S_DELSTANDALONE_VIRTUALDRIVE_f)};
// Nesting at 4 keeps the inner offsets only word aligned: DriveInfo.ullBytesWritten ends up at 4 +
// 112 = 116. The record's own alignment is therefore 4, and its size stays 4 + 136 = 140 without
// rounding to 8.
const field S_GET_VDRIVE_INFO_f[] = {
    {"VID", U32, 0}, {"DriveInfo", SUB, 4, 1, &VIRTUAL_DRIVE_INFO}
};
const rec S_GET_VDRIVE_INFO = {"S_GET_VDRIVE_INFO", 140, S_GET_VDRIVE_INFO_f, std::size(S_GET_VDRIVE_INFO_f)};
// The uiStatus word follows the nested record at 4 + 132 = 136. It is a field of the returned
// record and is printed as such, apart from the handler's result on the last line of the output.
const field S_GET_VTAPE_INFO_f[] = {
    {"TapeVID", U32, 0}, {"TapeInfo", SUB, 4, 1, &VTAPE_INFO}, {"uiStatus", U32, 136}
};
const rec S_GET_VTAPE_INFO = {"S_GET_VTAPE_INFO", 140, S_GET_VTAPE_INFO_f, std::size(S_GET_VTAPE_INFO_f)};
// Commands 27 and 28 both use this table, one for each direction of the move, so the record itself
// does not tell which way the tape goes; only the command code does.
const field S_MOVE_TAPEFROMSLOTTODRIVE_f[] = {
    {"LibVID", U32, 0}, {"DriveVID", U32, 4}, {"iSlotNo", I32, 8}
};
const rec S_MOVE_TAPEFROMSLOTTODRIVE = {"S_MOVE_TAPEFROMSLOTTODRIVE", 12, S_MOVE_TAPEFROMSLOTTODRIVE_f, std::size(S_MOVE_TAPEFROMSLOTTODRIVE_f)};
const field S_MOVE_TAPEFROMSLOTTOSLOT_f[] = {
    {"LibVID", U32, 0}, {"iSrcSlot", I32, 4}, {"iDestSlot", I32, 8}
};
const rec S_MOVE_TAPEFROMSLOTTOSLOT = {"S_MOVE_TAPEFROMSLOTTOSLOT", 12, S_MOVE_TAPEFROMSLOTTOSLOT_f, std::size(S_MOVE_TAPEFROMSLOTTOSLOT_f)};
const field S_MOVE_TAPETOVIRTUALVAULT_f[] = {
    {"VID", U32, 0}, {"VTapeVID", U32, 4}
};
const rec S_MOVE_TAPETOVIRTUALVAULT = {"S_MOVE_TAPETOVIRTUALVAULT", 8, S_MOVE_TAPETOVIRTUALVAULT_f, std::size(S_MOVE_TAPETOVIRTUALVAULT_f)};
const field S_RESET_LIB_f[] = {
    {"VID", U32, 0}
};
const rec S_RESET_LIB = {"S_RESET_LIB", 4, S_RESET_LIB_f, std::size(S_RESET_LIB_f)};
// The same TAPE_PROPERTY that starts at 8 in S_ADD_VIRTUAL_TAPE starts at 4 here, so each inner
// field lies four bytes lower: TapeProp.ullMaxCapacityB is at 20 and not at 24. The prefix differs
// as well, TapeProp instead of Tape.
const field S_SET_VTAPE_PROPERTIES_f[] = {
    {"TapeVID", U32, 0}, {"TapeProp", SUB, 4, 1, &TAPE_PROPERTY}
};
const rec S_SET_VTAPE_PROPERTIES = {"S_SET_VTAPE_PROPERTIES", 108, S_SET_VTAPE_PROPERTIES_f, std::size(S_SET_VTAPE_PROPERTIES_f)};
const field S_GET_VAULT_INFO_f[] = {
    {"RepID", U32, 0}, {"VaultInfo", SUB, 4, 1, &VAULT_INFO}
};
const rec S_GET_VAULT_INFO = {"S_GET_VAULT_INFO", 24, S_GET_VAULT_INFO_f, std::size(S_GET_VAULT_INFO_f)};
const field S_GET_TAPELIST_IN_VAULT_f[] = {
    {"RepID", U32, 0}, {"iAllocated", I32, 4}, {"iReturned", I32, 8}, {"pTapeList", PTR, 16}
};
const rec S_GET_TAPELIST_IN_VAULT = {"S_GET_TAPELIST_IN_VAULT", 24, S_GET_TAPELIST_IN_VAULT_f, std::size(S_GET_TAPELIST_IN_VAULT_f)};
// Here the nested record has the prefix TapeProp as in S_SET_VTAPE_PROPERTIES, but it starts at 8,
// which gives 8 + 104 = 112 bytes.
const field S_ADD_TAPETO_VAULT_f[] = {
    {"RepID", U32, 0}, {"TapeVID", U32, 4}, {"TapeProp", SUB, 8, 1, &TAPE_PROPERTY}
};
const rec S_ADD_TAPETO_VAULT = {"S_ADD_TAPETO_VAULT", 112, S_ADD_TAPETO_VAULT_f, std::size(S_ADD_TAPETO_VAULT_f)};
const field S_DEL_TAPEFROM_VIRTUAL_VAULT_f[] = {
    {"RepID", U32, 0}, {"TapeVID", U32, 4}
};
const rec S_DEL_TAPEFROM_VIRTUAL_VAULT = {"S_DEL_TAPEFROM_VIRTUAL_VAULT", 8, S_DEL_TAPEFROM_VIRTUAL_VAULT_f, std::size(S_DEL_TAPEFROM_VIRTUAL_VAULT_f)};
const field S_VIMPORT_TAPETO_LIB_f[] = {
    {"VLibVID", U32, 0}, {"TapeVID", U32, 4}, {"iSlotNo", I32, 8}
};
const rec S_VIMPORT_TAPETO_LIB = {"S_VIMPORT_TAPETO_LIB", 12, S_VIMPORT_TAPETO_LIB_f, std::size(S_VIMPORT_TAPETO_LIB_f)};
const field S_VIMPORT_TAPETO_DRIVE_f[] = {
    {"VDriveVID", U32, 0}, {"TapeVID", U32, 4}
};
const rec S_VIMPORT_TAPETO_DRIVE = {"S_VIMPORT_TAPETO_DRIVE", 8, S_VIMPORT_TAPETO_DRIVE_f, std::size(S_VIMPORT_TAPETO_DRIVE_f)};
// The description ends at 12 + 80 = 92, already a word boundary. The 16 key bytes are HEX, so they
// are entered as up to 32 hex digits and printed in full, zero bytes included.
const field S_PHYSEXPORT_TO_DRIVE_f[] = {
    {"PDriveVID", U32, 0}, {"TapeVID", U32, 4}, {"iExportMode", I32, 8}, {"sJobDesc", TEXT, 12, 80},
    {"uiDeleteDelayInDays", U32, 92}, {"ucExportKey", HEX, 96, 16}
};
const rec S_PHYSEXPORT_TO_DRIVE = {"S_PHYSEXPORT_TO_DRIVE", 112, S_PHYSEXPORT_TO_DRIVE_f, std::size(S_PHYSEXPORT_TO_DRIVE_f)};
// There are two pointers here, at 8 and 16. If the channel carries both, the short form in=FILE or
// out=FILE is refused and each pointer has to be named, since main accepts the short form only for
// a single carried pointer. The key ends the record at 112 + 16 = 128.
const field S_PHYSEXPORT_TO_LIB_f[] = {
    {"PLibVID", U32, 0}, {"iNoTapes", I32, 4}, {"pVTapeList", PTR, 8}, {"pPTapeList", PTR, 16},
    {"iExportMode", I32, 24}, {"sJobDesc", TEXT, 28, 80}, {"uiDeleteDelayInDays", U32, 108},
    {"ucExportKey", HEX, 112, 16}
};
const rec S_PHYSEXPORT_TO_LIB = {"S_PHYSEXPORT_TO_LIB", 128, S_PHYSEXPORT_TO_LIB_f, std::size(S_PHYSEXPORT_TO_LIB_f)};
// The library record starts right behind the identifier: 4 + 1180 = 1184. Its DriveList then
// begins at 104.
const field S_GET_PHYS_LIB_INFO_f[] = {
    {"PLibVID", U32, 0}, {"LibInfo", SUB, 4, 1, &PHYS_LIB_INFO}
};
const rec S_GET_PHYS_LIB_INFO = {"S_GET_PHYS_LIB_INFO", 1184, S_GET_PHYS_LIB_INFO_f, std::size(S_GET_PHYS_LIB_INFO_f)};
const field S_GET_PHYS_DRIVE_INFO_f[] = {
    {"PDriveVID", U32, 0}, {"DriveInfo", SUB, 4, 1, &PHYS_DRIVE_INFO}
};
const rec S_GET_PHYS_DRIVE_INFO = {"S_GET_PHYS_DRIVE_INFO", 116, S_GET_PHYS_DRIVE_INFO_f, std::size(S_GET_PHYS_DRIVE_INFO_f)};
const field S_GET_PTAPE_LIST_f[] = {
    {"PLibVID", U32, 0}, {"iAllocated", I32, 4}, {"iReturned", I32, 8}, {"pTapeList", PTR, 16}
};
const rec S_GET_PTAPE_LIST = {"S_GET_PTAPE_LIST", 24, S_GET_PTAPE_LIST_f, std::size(S_GET_PTAPE_LIST_f)};
// Three pointers at 8, 16 and 32 are interleaved with numbers, and the single word VLibVID at 24
// is followed by a gap of four bytes. The key ends at 124 + 16 = 140, and the size is rounded up
// to 144 because the pointers give the whole record an alignment of 8.
const field S_PIMPORT_TAPE_FROM_LIB_f[] = {
    {"PLibVID", U32, 0}, {"uiNoTapes", U32, 4}, {"pPTapeList", PTR, 8}, {"pNewTapeVIDList", PTR, 16},
    {"VLibVID", U32, 24}, {"pVTapeList", PTR, 32}, {"uiImportMode", U32, 40}, {"sJobDesc", TEXT, 44, 80},
    {"ucImportKey", HEX, 124, 16}
};
const rec S_PIMPORT_TAPE_FROM_LIB = {"S_PIMPORT_TAPE_FROM_LIB", 144, S_PIMPORT_TAPE_FROM_LIB_f, std::size(S_PIMPORT_TAPE_FROM_LIB_f)};
// Text and HEX fields need no alignment, so three of them follow each other without a gap: 20 to
// 33, 33 to 113 and 113 to 129. Only the end of the record is padded, from 129 to 132.
const field S_PIMPORT_TAPE_FROM_DRIVE_f[] = {
    {"DriveVID", U32, 0}, {"VLibVID", U32, 4}, {"NewTapeVID", U32, 8}, {"uiSlot", U32, 12},
    {"uiImportMode", U32, 16}, {"sBarCode", TEXT, 20, 13}, {"sJobDesc", TEXT, 33, 80},
    {"ucImportKey", HEX, 113, 16}
};
const rec S_PIMPORT_TAPE_FROM_DRIVE = {"S_PIMPORT_TAPE_FROM_DRIVE", 132, S_PIMPORT_TAPE_FROM_DRIVE_f, std::size(S_PIMPORT_TAPE_FROM_DRIVE_f)};
// Commands 49, 50 and 69 all take this one identifier, so a field added here would change what
// three commands send.
const field S_PHYS_INVENTORY_f[] = {
    {"PLibVID", U32, 0}
};
const rec S_PHYS_INVENTORY = {"S_PHYS_INVENTORY", 4, S_PHYS_INVENTORY_f, std::size(S_PHYS_INVENTORY_f)};
const field S_GET_NO_JOBSINQ_f[] = {
    {"RepID", U32, 0}, {"iJobsInQueue", I32, 4}
};
const rec S_GET_NO_JOBSINQ = {"S_GET_NO_JOBSINQ", 8, S_GET_NO_JOBSINQ_f, std::size(S_GET_NO_JOBSINQ_f)};
// The nested job starts at 8, so Job.ulJobID is at 8 + 84 = 92 and the record ends at 8 + 164 =
// 172.
const field S_GET_JOB_INFO_f[] = {
    {"RepID", U32, 0}, {"iJobNo", I32, 4}, {"Job", SUB, 8, 1, &JOB_INFO}
};
const rec S_GET_JOB_INFO = {"S_GET_JOB_INFO", 172, S_GET_JOB_INFO_f, std::size(S_GET_JOB_INFO_f)};
const field S_CANCEL_JOB_f[] = {
    {"RepID", U32, 0}, {"iJobID", I32, 4}
};
const rec S_CANCEL_JOB = {"S_CANCEL_JOB", 8, S_CANCEL_JOB_f, std::size(S_CANCEL_JOB_f)};
// Its layout is that of S_ADD_VIRTUAL_TAPE; only the first word has a different name, VID instead
// of VLibVID.
const field S_CREAT_VTAPE_IN_SA_DRIVE_f[] = {
    {"VID", U32, 0}, {"TapeVID", U32, 4}, {"Tape", SUB, 8, 1, &TAPE_PROPERTY}
};
const rec S_CREAT_VTAPE_IN_SA_DRIVE = {"S_CREAT_VTAPE_IN_SA_DRIVE", 112, S_CREAT_VTAPE_IN_SA_DRIVE_f, std::size(S_CREAT_VTAPE_IN_SA_DRIVE_f)};
const field S_MAX_MEDIA_TYPES_f[] = {
    {"iMaxMediaTypes", I32, 0}
};
const rec S_MAX_MEDIA_TYPES = {"S_MAX_MEDIA_TYPES", 4, S_MAX_MEDIA_TYPES_f, std::size(S_MAX_MEDIA_TYPES_f)};
const field S_GET_MEDIA_TYPE_STRINGS_f[] = {
    {"iAllocated", I32, 0}, {"iReturned", I32, 4}, {"pMedTypeStrs", PTR, 8}
};
const rec S_GET_MEDIA_TYPE_STRINGS = {"S_GET_MEDIA_TYPE_STRINGS", 16, S_GET_MEDIA_TYPE_STRINGS_f, std::size(S_GET_MEDIA_TYPE_STRINGS_f)};
// The bSetExportKey word is a field of its own, separate from the key bytes at 16 to 32. Giving
// ucExportKey does not fill it in: any field not named on the command line stays zero. The tape
// variant below has the same offsets and differs only in its first field.
const field S_SET_LIB_ARCH_POLICY_f[] = {
    {"VLibVID", U32, 0}, {"PLibVID", U32, 4}, {"uiAutoArchPolicy", U32, 8}, {"uiDeleteDelayInDays", U32, 12},
    {"ucExportKey", HEX, 16, 16}, {"bSetExportKey", U32, 32}
};
const rec S_SET_LIB_ARCH_POLICY = {"S_SET_LIB_ARCH_POLICY", 36, S_SET_LIB_ARCH_POLICY_f, std::size(S_SET_LIB_ARCH_POLICY_f)};
const field S_SET_VTAPE_ARCH_POLICY_f[] = {
    {"TapeVID", U32, 0}, {"PLibVID", U32, 4}, {"uiAutoArchPolicy", U32, 8}, {"uiDeleteDelayInDays", U32, 12},
    {"ucExportKey", HEX, 16, 16}, {"bSetExportKey", U32, 32}
};
const rec S_SET_VTAPE_ARCH_POLICY = {"S_SET_VTAPE_ARCH_POLICY", 36, S_SET_VTAPE_ARCH_POLICY_f, std::size(S_SET_VTAPE_ARCH_POLICY_f)};
// The get command 61 and the set command 62 share this record. The table does not mark fields as
// input or output, so the tool accepts all three for both and prints all three afterwards.
const field S_SET_COMPRESSION_MODE_f[] = {
    {"RepID", U32, 0}, {"iCompressionState", I32, 4}, {"iMode", I32, 8}
};
const rec S_SET_COMPRESSION_MODE = {"S_SET_COMPRESSION_MODE", 12, S_SET_COMPRESSION_MODE_f, std::size(S_SET_COMPRESSION_MODE_f)};
// The serial number ends at 4 + 13 = 17, padded to 20. Command 63 and command 89 use the same
// table, the second to read the number back in sSerialNumber.
const field S_MODIFY_SERIAL_NUMBER_f[] = {
    {"VID", U32, 0}, {"sSerialNumber", TEXT, 4, 13}
};
const rec S_MODIFY_SERIAL_NUMBER = {"S_MODIFY_SERIAL_NUMBER", 20, S_MODIFY_SERIAL_NUMBER_f, std::size(S_MODIFY_SERIAL_NUMBER_f)};
// BarcodeRange occupies 4 to 30, so iNoSlots starts at 32. The size of 60 is no multiple of 8
// although the record holds 64-bit numbers, which shows once more that they are aligned to 4 bytes
// here.
const field S_SET_VLIBRARY_PROPERTY_f[] = {
    {"VLibVID", U32, 0}, {"BarcodeRange", SUB, 4, 1, &BARCODE_RANGE}, {"iNoSlots", I32, 32},
    {"bExportToPhysReqd", U8, 36}, {"bTapeOnDemand", U8, 37}, {"ullMaxCapacityB", U64, 40},
    {"ullInitAllocB", U64, 48}, {"ulIncrementsMB", U32, 56}
};
const rec S_SET_VLIBRARY_PROPERTY = {"S_SET_VLIBRARY_PROPERTY", 60, S_SET_VLIBRARY_PROPERTY_f, std::size(S_SET_VLIBRARY_PROPERTY_f)};
// The nested configuration brings its own status field, printed as LibConfig.status at 12 + 36 =
// 48. The record ends with it at 52.
const field S_ENABLE_HARLANK400_f[] = {
    {"RepID", U32, 0}, {"PLibVID", U32, 4}, {"iLibType", I32, 8},
    {"LibConfig", SUB, 12, 1, &ENABLE_LIB_PRECONFIG}
};
const rec S_ENABLE_HARLANK400 = {"S_ENABLE_HARLANK400", 52, S_ENABLE_HARLANK400_f, std::size(S_ENABLE_HARLANK400_f)};
const field S_GET_ENABLED_LIB_STATUS_f[] = {
    {"PLibVID", U32, 0}, {"iLibType", I32, 4}, {"status", I32, 8}
};
const rec S_GET_ENABLED_LIB_STATUS = {"S_GET_ENABLED_LIB_STATUS", 12, S_GET_ENABLED_LIB_STATUS_f, std::size(S_GET_ENABLED_LIB_STATUS_f)};
// The file name is NAME, so all 32 bytes may be characters, and a name of full length has no
// terminator. Commands 71 and 72 share the table: the direction of ucFileData is not visible here
// but comes from the channel's entry for each command, which decides between in=FILE and out=FILE.
// The pointer is at 48, behind four gap bytes.
const field S_SAVE_FILE_f[] = {
    {"RepID", U32, 0}, {"sFileName", NAME, 4, 32}, {"iInstance", I32, 36}, {"uiFileSizeB", U32, 40},
    {"ucFileData", PTR, 48}
};
const rec S_SAVE_FILE = {"S_SAVE_FILE", 56, S_SAVE_FILE_f, std::size(S_SAVE_FILE_f)};
// CDB and SenseData are bytes inside the record, unlike the pointers of the same purpose in
// TLE_REQUEST, so they are given and printed as hex digits. Only DataPtr points outside. Giving
// CDB does not set uiCDBLen, which needs its own argument.
const field S_EXECUTE_SCSI_CMD_f[] = {
    {"VID", U32, 0}, {"CDB", HEX, 4, 16}, {"uiCDBLen", U32, 20}, {"uiDataLen", U32, 24},
    {"isDataOut", I32, 28}, {"DataPtr", PTR, 32}, {"SenseData", HEX, 40, 32}
};
const rec S_EXECUTE_SCSI_CMD = {"S_EXECUTE_SCSI_CMD", 72, S_EXECUTE_SCSI_CMD_f, std::size(S_EXECUTE_SCSI_CMD_f)};
const field S_GET_USED_BLOCKS_LIST_f[] = {
    {"TapeVID", U32, 0}, {"uiNoExtents", U32, 4}, {"Extents", SUB, 8, 2, &S_EXTENTS}
};
const rec S_GET_USED_BLOCKS_LIST = {"S_GET_USED_BLOCKS_LIST", 24, S_GET_USED_BLOCKS_LIST_f, std::size(S_GET_USED_BLOCKS_LIST_f)};
const field S_ASSIGN_VDEV_TO_LOCAL_SYSTEM_f[] = {
    {"VID", U32, 0}, {"iSCSIID", I32, 4}, {"iLUN", I32, 8}
};
const rec S_ASSIGN_VDEV_TO_LOCAL_SYSTEM = {"S_ASSIGN_VDEV_TO_LOCAL_SYSTEM", 12, S_ASSIGN_VDEV_TO_LOCAL_SYSTEM_f, std::size(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM_f)};
const field S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM_f[] = {
    {"VID", U32, 0}
};
const rec S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM = {"S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM", 4, S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM_f, std::size(S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM_f)};
const field S_UPDATE_REPLICATION_STATUS_f[] = {
    {"TapeVID", U32, 0}, {"iStatus", I32, 4}
};
const rec S_UPDATE_REPLICATION_STATUS = {"S_UPDATE_REPLICATION_STATUS", 8, S_UPDATE_REPLICATION_STATUS_f, std::size(S_UPDATE_REPLICATION_STATUS_f)};
const field S_LOAD_EJECTED_TAPE_f[] = {
    {"VDriveVID", U32, 0}
};
const rec S_LOAD_EJECTED_TAPE = {"S_LOAD_EJECTED_TAPE", 4, S_LOAD_EJECTED_TAPE_f, std::size(S_LOAD_EJECTED_TAPE_f)};
// With byte-aligned fields only, the record has no padding at all: 13 + 1 = 14. Rounding it to 16
// would send a size that no longer matches the layout.
const field S_CHECK_IF_TAPE_EXISTS_f[] = {
    {"sBarCode", TEXT, 0, 13}, {"bResult", U8, 13}
};
const rec S_CHECK_IF_TAPE_EXISTS = {"S_CHECK_IF_TAPE_EXISTS", 14, S_CHECK_IF_TAPE_EXISTS_f, std::size(S_CHECK_IF_TAPE_EXISTS_f)};
// The list of 64 words ends the record at 4 + 64 * 4 = 260. Value_of drops trailing zero words
// when printing but leaves at least one, so an empty list is shown as a single 0.
const field S_GET_LIST_OF_TAPES_BEING_EXPORTED_f[] = {
    {"iTapesReturned", I32, 0}, {"TapeVIDList", U32S, 4, 64}
};
const rec S_GET_LIST_OF_TAPES_BEING_EXPORTED = {"S_GET_LIST_OF_TAPES_BEING_EXPORTED", 260, S_GET_LIST_OF_TAPES_BEING_EXPORTED_f, std::size(S_GET_LIST_OF_TAPES_BEING_EXPORTED_f)};
// The two texts touch at 24 + 33 = 57 and the second ends at 57 + 32 = 89, which leaves a gap of
// three bytes before status at 92.
const field S_ADD_ACSLS_f[] = {
    {"RepID", U32, 0}, {"PLibVID", U32, 4}, {"iLibType", I32, 8}, {"acsid", I32, 12}, {"lsmid", I32, 16},
    {"poolid", I32, 20}, {"ip", TEXT, 24, 33}, {"libName", TEXT, 57, 32}, {"status", I32, 92}
};
const rec S_ADD_ACSLS = {"S_ADD_ACSLS", 96, S_ADD_ACSLS_f, std::size(S_ADD_ACSLS_f)};
// The seven words of uiDayOfWeek end the record at 36 + 7 * 4 = 64. When printed, zero words at
// the end are left out, so 0,1,0,0,0,0,0 comes back as 0,1; a shorter line does not mean a shorter
// field.
const field S_SET_LIB_TAPE_CACHING_POLICY_f[] = {
    {"VLibVID", U32, 0}, {"PLibVID", U32, 4}, {"uiTriggerOrAnd", U32, 8}, {"uiTriggerOption", U32, 12},
    {"uiReclamationOption", U32, 16}, {"uiAgeBasedInDays", U32, 20}, {"uiMinDiskSpaceReqInPercent", U32, 24},
    {"uiRetentionPeriod", U32, 28}, {"ulPolicyRunTime", U32, 32}, {"uiDayOfWeek", U32S, 36, 7}
};
const rec S_SET_LIB_TAPE_CACHING_POLICY = {"S_SET_LIB_TAPE_CACHING_POLICY", 64, S_SET_LIB_TAPE_CACHING_POLICY_f, std::size(S_SET_LIB_TAPE_CACHING_POLICY_f)};
const field S_DELETE_LEAST_USED_MIGRATED_TAPES_f[] = {
    {"ulCapacityNeeded", U32, 0}
};
const rec S_DELETE_LEAST_USED_MIGRATED_TAPES = {"S_DELETE_LEAST_USED_MIGRATED_TAPES", 4, S_DELETE_LEAST_USED_MIGRATED_TAPES_f, std::size(S_DELETE_LEAST_USED_MIGRATED_TAPES_f)};
// The one-byte bCurState is followed by three gap bytes. The buffer size stands in the middle of
// this record, at 16, before the thresholds.
const field S_GET_COALESCE_CONFIGURATION_f[] = {
    {"bCurState", U8, 0}, {"uiCoalesceMode", U32, 4}, {"uiCurThrouputMBPerSec", U32, 8},
    {"uiCurNoStreams", U32, 12}, {"ulMaxCoalesceBuffB", U32, 16}, {"uiHighThresholdNoStreams", U32, 20},
    {"uiHighThresholdMBPerSec", U32, 24}, {"uiLowThresholdNoStreams", U32, 28},
    {"uiLowThresholdMBPerSec", U32, 32}
};
const rec S_GET_COALESCE_CONFIGURATION = {"S_GET_COALESCE_CONFIGURATION", 36, S_GET_COALESCE_CONFIGURATION_f, std::size(S_GET_COALESCE_CONFIGURATION_f)};
// This is not the get record without its current values: ulMaxCoalesceBuffB comes last, at 20,
// behind the four thresholds, and uiCoalesceMode starts at 0. Settings read with the get command
// must be carried over by name, not as a block of bytes.
const field S_SET_COALESCE_CONFIGURATION_f[] = {
    {"uiCoalesceMode", U32, 0}, {"uiHighThresholdNoStreams", U32, 4}, {"uiHighThresholdMBPerSec", U32, 8},
    {"uiLowThresholdNoStreams", U32, 12}, {"uiLowThresholdMBPerSec", U32, 16}, {"ulMaxCoalesceBuffB", U32, 20}
};
const rec S_SET_COALESCE_CONFIGURATION = {"S_SET_COALESCE_CONFIGURATION", 24, S_SET_COALESCE_CONFIGURATION_f, std::size(S_SET_COALESCE_CONFIGURATION_f)};
// Despite the ui in its name the field is I32, so negative values are accepted and printed with
// their sign. As U32, put_value would refuse a leading minus.
const field S_SET_TIMEZONE_f[] = {
    {"uiTimeZone", I32, 0}
};
const rec S_SET_TIMEZONE = {"S_SET_TIMEZONE", 4, S_SET_TIMEZONE_f, std::size(S_SET_TIMEZONE_f)};
// Command 91 and command 97 share this single-word record, so only the command code tells the two
// operations apart.
const field S_RECLAIM_VIRTUAL_TAPE_f[] = {
    {"TapeVID", U32, 0}
};
const rec S_RECLAIM_VIRTUAL_TAPE = {"S_RECLAIM_VIRTUAL_TAPE", 4, S_RECLAIM_VIRTUAL_TAPE_f, std::size(S_RECLAIM_VIRTUAL_TAPE_f)};
const field S_SET_DISK_CAPACITY_THRESHOLD_f[] = {
    {"uiDiskCapacityThreshold", U32, 0}
};
const rec S_SET_DISK_CAPACITY_THRESHOLD = {"S_SET_DISK_CAPACITY_THRESHOLD", 4, S_SET_DISK_CAPACITY_THRESHOLD_f, std::size(S_SET_DISK_CAPACITY_THRESHOLD_f)};
const field S_GETRECLAIM_TAPE_LIST_f[] = {
    {"iStartTapeNo", I32, 0}, {"iEndTapeNo", I32, 4}, {"pTapeInfo", PTR, 8}
};
const rec S_GETRECLAIM_TAPE_LIST = {"S_GETRECLAIM_TAPE_LIST", 16, S_GETRECLAIM_TAPE_LIST_f, std::size(S_GETRECLAIM_TAPE_LIST_f)};
const field S_SET_ATTACH_REP_MODE_f[] = {
    {"ulFlag", U32, 0}
};
const rec S_SET_ATTACH_REP_MODE = {"S_SET_ATTACH_REP_MODE", 4, S_SET_ATTACH_REP_MODE_f, std::size(S_SET_ATTACH_REP_MODE_f)};
// The signature is TEXT of 32 bytes, so at most 31 characters are accepted. If it is not given,
// the field goes out as zero bytes like any other.
const field S_ERASE_ALL_VOLUMES_f[] = {
    {"sSignature", TEXT, 0, 32}
};
const rec S_ERASE_ALL_VOLUMES = {"S_ERASE_ALL_VOLUMES", 32, S_ERASE_ALL_VOLUMES_f, std::size(S_ERASE_ALL_VOLUMES_f)};
const field S_DISABLE_LIB_TAPE_CACHING_POLICY_f[] = {
    {"VLibVID", U32, 0}
};
const rec S_DISABLE_LIB_TAPE_CACHING_POLICY = {"S_DISABLE_LIB_TAPE_CACHING_POLICY", 4, S_DISABLE_LIB_TAPE_CACHING_POLICY_f, std::size(S_DISABLE_LIB_TAPE_CACHING_POLICY_f)};
const field S_STUB_HAS_PTAPE_f[] = {
    {"TapeVID", U32, 0}, {"PLibVID", U32, 4}
};
const rec S_STUB_HAS_PTAPE = {"S_STUB_HAS_PTAPE", 8, S_STUB_HAS_PTAPE_f, std::size(S_STUB_HAS_PTAPE_f)};
const field S_CHANGE_JOB_STATUS_f[] = {
    {"RepID", U32, 0}, {"iJobID", I32, 4}, {"iStatus", I32, 8}
};
const rec S_CHANGE_JOB_STATUS = {"S_CHANGE_JOB_STATUS", 12, S_CHANGE_JOB_STATUS_f, std::size(S_CHANGE_JOB_STATUS_f)};
// The flag is a single byte at 4, followed by three gap bytes before the count at 8.
const field S_TAPE_SHRED_f[] = {
    {"TapeVID", U32, 0}, {"bDeleteAfterShred", U8, 4}, {"iNumberOfTimeToShred", I32, 8}
};
const rec S_TAPE_SHRED = {"S_TAPE_SHRED", 12, S_TAPE_SHRED_f, std::size(S_TAPE_SHRED_f)};
const field S_CANCEL_TAPE_SHRED_f[] = {
    {"TapeVID", U32, 0}
};
const rec S_CANCEL_TAPE_SHRED = {"S_CANCEL_TAPE_SHRED", 4, S_CANCEL_TAPE_SHRED_f, std::size(S_CANCEL_TAPE_SHRED_f)};
const field S_TAPE_SHRED_STATUS_f[] = {
    {"TapeVID", U32, 0}, {"iTapeShredStatus", I32, 4}, {"ulPntgCompleted", U32, 8}
};
const rec S_TAPE_SHRED_STATUS = {"S_TAPE_SHRED_STATUS", 12, S_TAPE_SHRED_STATUS_f, std::size(S_TAPE_SHRED_STATUS_f)};
const field S_VTL_CAPACITY_USAGE_f[] = {
    {"TapeVID", U32, 0}, {"ulTotalCapacityInMB", U32, 4}, {"ulAvalableCapacityInMB", U32, 8}
};
const rec S_VTL_CAPACITY_USAGE = {"S_VTL_CAPACITY_USAGE", 12, S_VTL_CAPACITY_USAGE_f, std::size(S_VTL_CAPACITY_USAGE_f)};
// The bar code ends at 4 + 13 = 17, so one gap byte brings the 16-bit target_cat to 18. The target
// stands before the source. The last field ends at 22 and the size is padded to 24. Commands 110
// and 111 use the same table.
const field S_CHANGE_CATEGORY_OF_TAPE_f[] = {
    {"PLibVID", U32, 0}, {"sBarCode", TEXT, 4, 13}, {"target_cat", U16, 18}, {"source_cat", U16, 20}
};
const rec S_CHANGE_CATEGORY_OF_TAPE = {"S_CHANGE_CATEGORY_OF_TAPE", 24, S_CHANGE_CATEGORY_OF_TAPE_f, std::size(S_CHANGE_CATEGORY_OF_TAPE_f)};
const field S_INIT_OBJ_MGMT_f[] = {
    {"RepID", U32, 0}, {"ucCreateNew", U8, 4}, {"uiStatus", U32, 8}
};
const rec S_INIT_OBJ_MGMT = {"S_INIT_OBJ_MGMT", 12, S_INIT_OBJ_MGMT_f, std::size(S_INIT_OBJ_MGMT_f)};
const field S_CLEANUP_OBJ_MGMT_f[] = {
    {"RepID", U32, 0}, {"uiStatus", U32, 4}
};
const rec S_CLEANUP_OBJ_MGMT = {"S_CLEANUP_OBJ_MGMT", 8, S_CLEANUP_OBJ_MGMT_f, std::size(S_CLEANUP_OBJ_MGMT_f)};
// The name is NAME and may use all 16 bytes. The handle at 32 is printed as Handle.RepID and
// Handle.sobjID, under the same names that S_CLOSE_OBJ and S_READ_OBJ accept, so the printed lines
// can be given back as arguments.
const field S_CREATE_OBJ_f[] = {
    {"name", NAME, 0, 16}, {"sizeBLock", U32, 16}, {"RepID", U32, 20}, {"attribute", U32, 24},
    {"uiStatus", U32, 28}, {"Handle", SUB, 32, 1, &S_OBJ_HANDLER}
};
const rec S_CREATE_OBJ = {"S_CREATE_OBJ", 52, S_CREATE_OBJ_f, std::size(S_CREATE_OBJ_f)};
// Commands 115 and 116, delete and close, share this record. The status word comes first and the
// handle starts at 4, so the size is 4 + 20 = 24.
const field S_CLOSE_OBJ_f[] = {
    {"uiStatus", U32, 0}, {"Handle", SUB, 4, 1, &S_OBJ_HANDLER}
};
const rec S_CLOSE_OBJ = {"S_CLOSE_OBJ", 24, S_CLOSE_OBJ_f, std::size(S_CLOSE_OBJ_f)};
// Read and write, commands 117 and 118, share this record, and as with S_SAVE_FILE the direction
// of buf comes from the channel's entry. The pointer ends at 16, the status at 20, and the handle
// fills the rest up to 40, which also satisfies the pointer's alignment of 8.
const field S_READ_OBJ_f[] = {
    {"uiBlockOffset", U32, 0}, {"uiSizeInBlocks", U32, 4}, {"buf", PTR, 8}, {"uiStatus", U32, 16},
    {"Handle", SUB, 20, 1, &S_OBJ_HANDLER}
};
const rec S_READ_OBJ = {"S_READ_OBJ", 40, S_READ_OBJ_f, std::size(S_READ_OBJ_f)};
const field S_GET_NUMBER_OF_AVAILABLE_SLOTS_f[] = {
    {"RepID", U32, 0}, {"ulNoSlots", U32, 4}
};
const rec S_GET_NUMBER_OF_AVAILABLE_SLOTS = {"S_GET_NUMBER_OF_AVAILABLE_SLOTS", 8, S_GET_NUMBER_OF_AVAILABLE_SLOTS_f, std::size(S_GET_NUMBER_OF_AVAILABLE_SLOTS_f)};
const field S_CHECK_REPOSITORY_f[] = {
    {"repvid", U32, 0}, {"status", I32, 4}
};
const rec S_CHECK_REPOSITORY = {"S_CHECK_REPOSITORY", 8, S_CHECK_REPOSITORY_f, std::size(S_CHECK_REPOSITORY_f)};
const field S_CONTINUE_REPOSITORY_INIT_f[] = {
    {"RepID", U32, 0}
};
const rec S_CONTINUE_REPOSITORY_INIT = {"S_CONTINUE_REPOSITORY_INIT", 4, S_CONTINUE_REPOSITORY_INIT_f, std::size(S_CONTINUE_REPOSITORY_INIT_f)};
// The 64-bit uiWWNN starts at 4, straight after the identifier, and the record is 12 bytes long.
// Natural alignment would give 8 and 16, so the offset must not be corrected to that.
const field S_SET_VIRTUALDRIVE_WWNN_f[] = {
    {"VID", U32, 0}, {"uiWWNN", U64, 4}
};
const rec S_SET_VIRTUALDRIVE_WWNN = {"S_SET_VIRTUALDRIVE_WWNN", 12, S_SET_VIRTUALDRIVE_WWNN_f, std::size(S_SET_VIRTUALDRIVE_WWNN_f)};
const field S_REMOVE_VIRTUALDRIVE_WWNN_f[] = {
    {"VID", U32, 0}
};
const rec S_REMOVE_VIRTUALDRIVE_WWNN = {"S_REMOVE_VIRTUALDRIVE_WWNN", 4, S_REMOVE_VIRTUALDRIVE_WWNN_f, std::size(S_REMOVE_VIRTUALDRIVE_WWNN_f)};
const field S_CHANGE_TAPE_VID_f[] = {
    {"OldVID", U32, 0}, {"NewVID", U32, 4}
};
const rec S_CHANGE_TAPE_VID = {"S_CHANGE_TAPE_VID", 8, S_CHANGE_TAPE_VID_f, std::size(S_CHANGE_TAPE_VID_f)};
// There are two fields ending in CDB: Req.CDB is the pointer at 8 and CDB is the 16 bytes at 112.
// Writing Req.CDB=@CDB makes main store the address of the record plus 112 in the pointer, so the
// command bytes travel inside the record. SenseData at 128 can be the target of Req.pSenseData in
// the same way. Sem covers 64 bytes as plain hex, which completes 160 + 64 = 224.
const field IOCTL_SCSI_REQ_f[] = {
    {"Req", SUB, 0, 1, &TLE_REQUEST}, {"CDB", HEX, 112, 16}, {"SenseData", HEX, 128, 32}, {"Sem", HEX, 160, 64}
};
const rec IOCTL_SCSI_REQ = {"IOCTL_SCSI_REQ", 224, IOCTL_SCSI_REQ_f, std::size(IOCTL_SCSI_REQ_f)};
// The identifiers here are signed I32 fields, while the emulation records have U32 ones. A VID
// above 2147483647 is therefore refused in this record although the other tables accept it.
const field IOCTL_ADD_LIB_f[] = {
    {"iRepID", I32, 0}, {"iLibVID", I32, 4}, {"iLibType", I32, 8}, {"iNoTapes", I32, 12}
};
const rec IOCTL_ADD_LIB = {"IOCTL_ADD_LIB", 16, IOCTL_ADD_LIB_f, std::size(IOCTL_ADD_LIB_f)};
const field IOCTL_ADD_DRIVE_f[] = {
    {"iLibVID", I32, 0}, {"iDriveVID", I32, 4}, {"iDriveType", I32, 8}
};
const rec IOCTL_ADD_DRIVE = {"IOCTL_ADD_DRIVE", 12, IOCTL_ADD_DRIVE_f, std::size(IOCTL_ADD_DRIVE_f)};
const field IOCTL_ATTACH_REP_f[] = {
    {"iRepID", I32, 0}, {"iClientID", I32, 4}, {"iCreateNew", I32, 8}
};
const rec IOCTL_ATTACH_REP = {"IOCTL_ATTACH_REP", 12, IOCTL_ATTACH_REP_f, std::size(IOCTL_ATTACH_REP_f)};
const field IOCTL_DETACH_REP_f[] = {
    {"iRepID", I32, 0}
};
const rec IOCTL_DETACH_REP = {"IOCTL_DETACH_REP", 4, IOCTL_DETACH_REP_f, std::size(IOCTL_DETACH_REP_f)};
// The 64-bit total sits at 28, directly behind seven words, on a 4-byte boundary. The seconds
// follow at 36 and end the record at 40.
const field IOCTL_PERF_f[] = {
    {"VID", U32, 0}, {"iReadWrite", I32, 4}, {"iDisp_Direct", I32, 8}, {"iMBToTest", I32, 12},
    {"iKBToTest", I32, 16}, {"iGBToTest", I32, 20}, {"iCount", I32, 24}, {"ullTotalBytes", U64, 28},
    {"ulTimeSec", U32, 36}
};
const rec IOCTL_PERF = {"IOCTL_PERF", 40, IOCTL_PERF_f, std::size(IOCTL_PERF_f)};

// Commands 29 and 30 carry three words the handler never reads.
const field THREE_WORDS_f[] = {{"iWord0", I32, 0}, {"iWord1", I32, 4}, {"iWord2", I32, 8}};
// The name with its space is only a label for listings and messages. This is the one record that
// passes a fifth initialiser; all others leave that member at its default.
const rec THREE_WORDS = {"three words", 12, THREE_WORDS_f, std::size(THREE_WORDS_f), false};

// The order here is the order of `tlecmd -l`: emulation commands by ascending number, then the
// function codes. Some numbers have no row, such as 67, 68 and 107, and find reports these as
// unknown. Several numbers occur twice, once per kind: 101 is TLE_CHECK_IF_STUBTAPE_HAS_PTAPE as a
// command and TLE_IOCTL_SCSI_CMD as a function code. A code therefore identifies a row only
// together with the flag, whereas names are unique over both kinds. A null record means that no
// field is accepted and the size is 0.
const std::vector<cmd> kCommands = {
    {1, false, "TLE_SET_CLIENT_ID", nullptr},
    {2, false, "TLE_DEVSUPPORT_FILE", &S_DEVSUPPORT_FILE},
    {3, false, "TLE_ATTACH_REPOSITORY", &S_ATTACH_REPOSITORY},
    {4, false, "TLE_DETACH_REPOSITORY", &S_DETACH_REPOSITORY},
    {5, false, "TLE_ASSIGN_PHYSICAL_LIB", &S_ASSIGN_PHYSICAL_LIB},
    {6, false, "TLE_ASSIGN_PHYSICAL_DRIVE", &S_ASSIGN_PHYSICAL_DRIVE},
    {7, false, "TLE_UNASSIGN_PHYSICAL_LIB", &S_UNASSIGN_PHYSICAL_LIB},
    {8, false, "TLE_UNASSIGN_PHYSICAL_DRIVE", &S_UNASSIGN_PHYSICAL_DRIVE},
    {9, false, "TLE_GET_NOPRECONFIGURED_LIBS", &S_GET_NOPRECONFIGURED_LIBS},
    {10, false, "TLE_GETNOPRECONFIGURED_DRIVES", &S_GET_NOPRECONFIGURED_DRIVES},
    {11, false, "TLE_GETPRECONFIG_LIB_INFO", &S_GETPRECONFIG_LIB_INFO},
    {12, false, "TLE_GETPRECONFIG_DRIVE_INFO", &S_GETPRECONFIG_DRIVE_INFO},
    {13, false, "TLE_GET_DRIVES_SUPPORTED_BY_LIB", &S_GET_DRIVES_SUPPORTED_BY_LIB},
    {14, false, "TLE_GET_NOVIRTUAL_LIBS", &S_GET_NOVIRTUAL_LIBS},
    {15, false, "TLE_GET_VIRTUALLIB_INFO", &S_GET_VIRTUALLIB_INFO},
    {16, false, "TLE_GET_TAPEINFO_IN_VLIB", &S_GET_TAPEINFO_IN_VLIB},
    {17, false, "TLE_ADD_VIRTUAL_LIB", &S_ADD_VIRTUAL_LIB},
    {18, false, "TLE_DEL_VIRTUAL_LIB", &S_DEL_VIRTUAL_LIB},
    {19, false, "TLE_ADD_VIRTUAL_DRIVE", &S_ADD_VIRTUAL_DRIVE},
    {20, false, "TLE_DEL_VIRTUAL_DRIVE", &S_DEL_VIRTUAL_DRIVE},
    {21, false, "TLE_ADD_VIRTUAL_TAPE", &S_ADD_VIRTUAL_TAPE},
    {22, false, "TLE_DEL_VIRTUAL_TAPE", &S_DEL_VIRTUAL_TAPE},
    {23, false, "TLE_ADD_STANDALONE_VIRTUALDRIVE", &S_ADD_STANDALONE_VIRTUALDRIVE},
    {24, false, "TLE_DELSTANDALONE_VIRTUALDRIVE", &S_DELSTANDALONE_VIRTUALDRIVE},
    {25, false, "TLE_GET_VDRIVE_INFO", &S_GET_VDRIVE_INFO},
    {26, false, "TLE_GET_VTAPE_INFO", &S_GET_VTAPE_INFO},
    {27, false, "TLE_MOVE_TAPEFROMSLOTTODRIVE", &S_MOVE_TAPEFROMSLOTTODRIVE},
    {28, false, "TLE_MOVE_TAPEFROMDRIVETOSLOT", &S_MOVE_TAPEFROMSLOTTODRIVE},
    {29, false, "TLE_MOVE_TAPEFROMIESLOTTODRIVE", &THREE_WORDS},
    {30, false, "TLE_MOVE_TAPEFROMIESLOTTOSLOT", &THREE_WORDS},
    {31, false, "TLE_MOVE_TAPEFROMSLOTTOSLOT", &S_MOVE_TAPEFROMSLOTTOSLOT},
    {32, false, "TLE_MOVE_TAPETOVIRTUALVAULT", &S_MOVE_TAPETOVIRTUALVAULT},
    {33, false, "TLE_RESET_LIB", &S_RESET_LIB},
    {34, false, "TLE_SET_VTAPE_PROPERTIES", &S_SET_VTAPE_PROPERTIES},
    {35, false, "TLE_GET_VAULT_INFO", &S_GET_VAULT_INFO},
    {36, false, "TLE_GET_TAPELIST_IN_VAULT", &S_GET_TAPELIST_IN_VAULT},
    {37, false, "TLE_ADD_TAPETO_VAULT", &S_ADD_TAPETO_VAULT},
    {38, false, "TLE_DEL_TAPEFROM_VIRTUAL_VAULT", &S_DEL_TAPEFROM_VIRTUAL_VAULT},
    {39, false, "TLE_VIMPORT_TAPETO_LIB", &S_VIMPORT_TAPETO_LIB},
    {40, false, "TLE_VIMPORT_TAPETO_DRIVE", &S_VIMPORT_TAPETO_DRIVE},
    {41, false, "TLE_PHYSEXPORT_TO_DRIVE", &S_PHYSEXPORT_TO_DRIVE},
    {42, false, "TLE_PHYSEXPORT_TO_LIB", &S_PHYSEXPORT_TO_LIB},
    {43, false, "TLE_GET_PHYS_LIB_INFO", &S_GET_PHYS_LIB_INFO},
    {44, false, "TLE_GET_PHYS_DRIVE_INFO", &S_GET_PHYS_DRIVE_INFO},
    {45, false, "TLE_GET_PTAPE_LIST", &S_GET_PTAPE_LIST},
    {46, false, "TLE_PHYS_ERASE_TAPES", nullptr},
    {47, false, "TLE_PIMPORT_TAPE_FROM_LIB", &S_PIMPORT_TAPE_FROM_LIB},
    {48, false, "TLE_PIMPORT_TAPE_FROM_DRIVE", &S_PIMPORT_TAPE_FROM_DRIVE},
    {49, false, "TLE_PHYS_INVENTORY", &S_PHYS_INVENTORY},
    {50, false, "TLE_PHYS_RESETLIB", &S_PHYS_INVENTORY},
    {51, false, "TLE_GET_NO_JOBSINQ", &S_GET_NO_JOBSINQ},
    {52, false, "TLE_GET_JOB_INFO", &S_GET_JOB_INFO},
    {53, false, "TLE_CANCEL_JOB", &S_CANCEL_JOB},
    {54, false, "TLE_REPORT_REQUIRED_TAPES", nullptr},
    {55, false, "TLE_DIAGNOSIS", nullptr},
    {56, false, "TLE_CREAT_VTAPE_IN_SA_DRIVE", &S_CREAT_VTAPE_IN_SA_DRIVE},
    {57, false, "TLE_MAX_MEDIA_TYPES", &S_MAX_MEDIA_TYPES},
    {58, false, "TLE_GET_MEDIA_TYPE_STRINGS", &S_GET_MEDIA_TYPE_STRINGS},
    {59, false, "TLE_SET_LIB_ARCH_POLICY", &S_SET_LIB_ARCH_POLICY},
    {60, false, "TLE_SET_VTAPE_ARCH_POLICY", &S_SET_VTAPE_ARCH_POLICY},
    {61, false, "TLE_GET_COMPRESSION_MODE", &S_SET_COMPRESSION_MODE},
    {62, false, "TLE_SET_COMPRESSION_MODE", &S_SET_COMPRESSION_MODE},
    {63, false, "TLE_MODIFY_SERIAL_NUMBER", &S_MODIFY_SERIAL_NUMBER},
    {64, false, "TLE_SET_VLIBRARY_PROPERTY", &S_SET_VLIBRARY_PROPERTY},
    {65, false, "TLE_SET_VSADRIVE_PROPERTY", nullptr},
    {66, false, "TLE_ENABLE_HARLANK400", &S_ENABLE_HARLANK400},
    {69, false, "TLE_PHYS_INVENTORY2", &S_PHYS_INVENTORY},
    {70, false, "TLE_GET_ENABLED_LIB_STATUS", &S_GET_ENABLED_LIB_STATUS},
    {71, false, "TLE_SAVE_FILE", &S_SAVE_FILE},
    {72, false, "TLE_RESTORE_FILE", &S_SAVE_FILE},
    {73, false, "TLE_EXECUTE_SCSI_CMD", &S_EXECUTE_SCSI_CMD},
    {74, false, "TLE_GET_USED_BLOCKS_LIST", &S_GET_USED_BLOCKS_LIST},
    {75, false, "TLE_ASSIGN_VDEV_TO_LOCAL_SYSTEM", &S_ASSIGN_VDEV_TO_LOCAL_SYSTEM},
    {76, false, "TLE_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM", &S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM},
    {77, false, "TLE_UPDATE_REPLICATION_STATUS", &S_UPDATE_REPLICATION_STATUS},
    {78, false, "TLE_LOAD_EJECTED_TAPE", &S_LOAD_EJECTED_TAPE},
    {79, false, "TLE_CHECK_IF_TAPE_EXISTS", &S_CHECK_IF_TAPE_EXISTS},
    {80, false, "TLE_GET_LIST_OF_TAPES_BEING_EXPORTED", &S_GET_LIST_OF_TAPES_BEING_EXPORTED},
    {81, false, "TLE_ADD_ACSLS", &S_ADD_ACSLS},
    {84, false, "TLE_REINIT_PHYSICAL_DEVICES", nullptr},
    {85, false, "TLE_SET_TAPE_CACHING_POLICY", &S_SET_LIB_TAPE_CACHING_POLICY},
    {86, false, "TLE_DELETE_LEAST_USED_MIGRATED_TAPES", &S_DELETE_LEAST_USED_MIGRATED_TAPES},
    {87, false, "TLE_GET_COALESCE_CONFIGURATION", &S_GET_COALESCE_CONFIGURATION},
    {88, false, "TLE_SET_COALESCE_CONFIGURATION", &S_SET_COALESCE_CONFIGURATION},
    {89, false, "TLE_GET_SERIAL_NUMBER", &S_MODIFY_SERIAL_NUMBER},
    {90, false, "TLE_SET_TIMEZONE", &S_SET_TIMEZONE},
    {91, false, "TLE_RECLAIM_VIRTUAL_TAPE", &S_RECLAIM_VIRTUAL_TAPE},
    {93, false, "TLE_SET_DISK_CAPACITY_THRESHOLD", &S_SET_DISK_CAPACITY_THRESHOLD},
    {94, false, "TLE_GET_RECLAMATION_TAPE_LIST", &S_GETRECLAIM_TAPE_LIST},
    {95, false, "TLE_SET_ATTACH_REP_MODE", &S_SET_ATTACH_REP_MODE},
    {96, false, "TLE_ERASE_ALL_VOLUMES", &S_ERASE_ALL_VOLUMES},
    {97, false, "TLE_MANUAL_MIGRATE_TO_TAPE", &S_RECLAIM_VIRTUAL_TAPE},
    {98, false, "TLE_DISABLE_TAPE_CACHING_POLICY", &S_DISABLE_LIB_TAPE_CACHING_POLICY},
    {101, false, "TLE_CHECK_IF_STUBTAPE_HAS_PTAPE", &S_STUB_HAS_PTAPE},
    {103, false, "TLE_CHANGE_JOB_STATUS", &S_CHANGE_JOB_STATUS},
    {104, false, "TLE_TAPE_SHRED", &S_TAPE_SHRED},
    {105, false, "TLE_CANCEL_TAPE_SHRED", &S_CANCEL_TAPE_SHRED},
    {106, false, "TLE_TAPE_SHRED_STATUS", &S_TAPE_SHRED_STATUS},
    {108, false, "TLE_REPORT_VTL_SERVER_CAPACITY_USAGE", &S_VTL_CAPACITY_USAGE},
    {109, false, "TLE_GET_PTAPE_LIST_IN_SCRATCH_CATEGORY", &S_GET_PTAPE_LIST},
    {110, false, "TLE_ASSIGN_TAPE_TO_VTL_CATEGORY", &S_CHANGE_CATEGORY_OF_TAPE},
    {111, false, "TLE_UNASSIGN_TAPE_FROM_VTL_CATEGORY", &S_CHANGE_CATEGORY_OF_TAPE},
    {112, false, "TLE_INIT_OBJ_MGMT", &S_INIT_OBJ_MGMT},
    {113, false, "TLE_CLEANUP_OBJ_MGMT", &S_CLEANUP_OBJ_MGMT},
    {114, false, "TLE_CREATE_OBJ", &S_CREATE_OBJ},
    {115, false, "TLE_DELETE_OBJ", &S_CLOSE_OBJ},
    {116, false, "TLE_CLOSE_OBJ", &S_CLOSE_OBJ},
    {117, false, "TLE_READ_OBJ", &S_READ_OBJ},
    {118, false, "TLE_WRITE_OBJ", &S_READ_OBJ},
    {119, false, "TLE_GET_NUMBER_OF_AVAILABLE_SLOTS", &S_GET_NUMBER_OF_AVAILABLE_SLOTS},
    {120, false, "TLE_CHECK_REPOSITORY", &S_CHECK_REPOSITORY},
    {121, false, "TLE_CONTINUE_REPOSITORY_INIT", &S_CONTINUE_REPOSITORY_INIT},
    {122, false, "TLE_SET_VIRTUALDRIVE_WWNN", &S_SET_VIRTUALDRIVE_WWNN},
    {123, false, "TLE_REMOVE_VIRTUALDRIVE_WWNN", &S_REMOVE_VIRTUALDRIVE_WWNN},
    {224, false, "TLE_CHANGE_TAPE_VID", &S_CHANGE_TAPE_VID},
    {101, true, "TLE_IOCTL_SCSI_CMD", &IOCTL_SCSI_REQ},
    {102, true, "TLE_IOCTL_ADD_LIB", &IOCTL_ADD_LIB},
    {103, true, "TLE_IOCTL_ADD_DRIVE", &IOCTL_ADD_DRIVE},
    {104, true, "TLE_IOCTL_ATTACH_REP", &IOCTL_ATTACH_REP},
    {105, true, "TLE_IOCTL_DETACH_REP", &IOCTL_DETACH_REP},
    {106, true, "TLE_IOCTL_NOP", nullptr},
    {107, true, "TLE_IOCTL_ADD_TAPE", &S_ADD_VIRTUAL_TAPE},
    {108, true, "TLE_IOCTL_PERF", &IOCTL_PERF},
};
// clang-format on

std::string upper(std::string s) {
    // The cast matters for bytes above 0x7F: where char is signed they would be negative, and
    // toupper is undefined for negative values other than EOF. The string is a copy, so the
    // caller's word is left as it was.
    for (char &c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

// Appends the fields of a record to the list in table order, descending into nested records, so
// that the caller sees a flat list with full names and offsets from the start of the outermost
// record. The prefix and the base carry the path and position so far; the outermost call passes an
// empty prefix and 0. The recursion ends because a record can only refer to records defined before
// it.
void flatten(const rec &r, const std::string &prefix, uint32_t base, std::vector<leaf> *out) {
    for (size_t i = 0; i < r.nfields; ++i) {
        const field &f = r.fields[i];
        // A plain field becomes exactly one leaf, whatever its count. DriveList with its 256 words
        // stays a single entry, and put_value and value_of handle the elements.
        if (f.kind != SUB) {
            out->push_back({prefix + f.name, f.kind, base + f.offset, f.count});
            continue;
        }
        // Each element of a nested array is expanded completely before the next one, so the leaves
        // come out in the order of their memory.
        for (uint32_t k = 0; k < f.count; ++k) {
            // The index appears only for real arrays: a single nested record gives
            // LibInfo.sVendorID, two extents give Extents[0].uiStartBlock and
            // Extents[1].uiStartBlock. These strings are what users type, so changing the form
            // breaks existing command lines.
            std::string at = prefix + f.name + (f.count > 1 ? "[" + std::to_string(k) + "]" : "") + ".";
            // The stride is the nested record's full size, tail padding included. For the second
            // extent this passes 0 + 8 + 1 * 8 = 16 as the new base, and its uiNoBlocks at 4 ends
            // up at 20.
            flatten(*f.sub, at, base + f.offset + k * f.sub->size, out);
        }
    }
}

}  // namespace

// Hands out the table itself and not a copy. It is constant, so references to its rows and the
// pointers that find returns stay valid while the program runs.
const std::vector<cmd> &commands() {
    return kCommands;
}

// Looks up a row by number or by name in one pass and returns a pointer into the table, or null
// when nothing matches. The kind flag counts for numbers only. A name is matched over both kinds,
// so TLE_IOCTL_PERF is found without -f too; main then decides by the row's own function_code how
// to send it.
const cmd *find(const std::string &word, bool function_code) {
    char *end = nullptr;
    // The base is fixed at 10, so 010 means ten and 0x15 stops at the x and is treated as a name.
    // That differs from field values, where the parsers use base 0 and accept hexadecimal and
    // octal. A number too large for long is clamped to its limit, which equals no code in the
    // table.
    long n = strtol(word.c_str(), &end, 10);
    // The whole word must have been consumed. The test for an empty word is needed because strtol
    // leaves the end at the terminator there as well, and the word would pass for the number 0.
    bool number = !word.empty() && *end == '\0';
    std::string want = upper(word);
    for (const cmd &c : kCommands) {
        // Once a word is a number, names are no longer considered. Nothing is lost by that, as
        // every name starts with TLE_.
        if (number) {
            // The kind has to match as well: 101 gives the emulation command or, with -f, the
            // function code. Comparing the code alone would always return the emulation row, which
            // comes first.
            if (c.code == n && c.function_code == function_code) return &c;
        } else if (want == c.name || "TLE_" + want == c.name) {
            return &c;
        }
    }
    // Null is the only sign of failure, and the caller has to test it before using the row; main
    // turns it into a usage error and sends nothing.
    return nullptr;
}

// Each call builds a new list. Main keeps pointers to the elements as map keys, so it must hold on
// to one list and leave it unchanged; pointers from a second call would not compare equal.
std::vector<leaf> leaves(const rec &r) {
    std::vector<leaf> out;
    flatten(r, "", 0, &out);
    return out;
}

// Gives the size of one element, not of the whole field: a 13-byte text counts as 13 elements of 1
// and a word list as elements of 4. Put_value derives the range of a number from it, for example 2
// bytes, 16 bits and a maximum of 65535 for U16.
uint32_t elem_size(type t) {
    switch (t) {
        case U8:
        case TEXT:
        case NAME:
        case HEX:
            return 1;
        case U16:
            return 2;
        case I32:
        case U32:
        case I32S:
        case U32S:
            return 4;
        case U64:
        case PTR:
            // Pointers are 8 bytes here whatever the build, which fits the offsets in the tables;
            // they describe the layout of a 64-bit host.
            return 8;
        case SUB:
            // A nested record has no fixed element size. The 0 marks this, and field_bytes takes
            // the size from the record instead.
            return 0;
    }
    // Reached only with a value outside the enumeration. The switch has no default on purpose of
    // its shape: each kind is listed, so a compiler that checks enumerations can point out a newly
    // added one.
    return 0;
}

// Total bytes of a field: DriveList gives 256 * 4 = 1024 and the two extents give 2 * 8 = 16. The
// record pointer is read only for SUB, so it may be null for the other kinds, while a SUB needs a
// valid one. A field's offset plus this value is the lowest offset at which the next field can
// start.
uint32_t field_bytes(type t, uint32_t count, const rec *sub) {
    return t == SUB ? count * sub->size : count * elem_size(t);
}

}  // namespace tlecmd
