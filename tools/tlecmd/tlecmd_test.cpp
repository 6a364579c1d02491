// tlecmd's record tables against the shared header (offsetof and sizeof of every field), its command
// list against the emulation's command table and the command channel's marshalling table, and the
// program itself against a command-channel server in this process: values in, the returned record
// out, pointer fields carried, and bad input refused before anything is sent.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bvtest_sysroot.h"
#include "bvtest_util.h"
#include "corelink.h"
#include "corelink_table.h"
#include "tle_ioctl_req.h"
#include "tle_mgmt.h"
#include "tle_mgt_records.h"
#include "tlecmd_records.h"

namespace {

// The header's records and members, as the compiler lays them out.
struct Member {
    // The struct's name as the macros stringize it. It must equal the name given in the tlecmd
    // table, because the test pairs the two by this text.
    const char *rec;
    const char *name;  // null: the record itself
    // For a record entry the offset is 0 and the size is that of the whole struct. For a member
    // the size covers the full array or nested struct, so it compares with a table field's total
    // bytes, not with one element.
    size_t offset, size;
};
// Makes the entry for the record itself. The null name tells the test to file it under records,
// where its size is looked up, rather than under members.
#define R(T)                      \
    Member {                      \
#T, nullptr, 0, sizeof(T) \
    }
// Makes the entry for one member. The null pointer is never dereferenced, because sizeof does not
// evaluate its operand. A member renamed or removed in the header stops this file from compiling,
// so such a change shows up before any test runs.
#define M(T, m)                                                       \
    Member {                                                          \
#T, #m, offsetof(T, m), sizeof(static_cast <T *>(nullptr)->m) \
    }
// clang-format off
const Member kHeader[] = {
R(BARCODE_RANGE),
    M(BARCODE_RANGE, sStartBarCode), M(BARCODE_RANGE, sEndBarCode),
R(PRECONFIG_LIB_INFO),
    M(PRECONFIG_LIB_INFO, iLibType), M(PRECONFIG_LIB_INFO, sVendorID), M(PRECONFIG_LIB_INFO, sProductID),
    M(PRECONFIG_LIB_INFO, sProductRevision), M(PRECONFIG_LIB_INFO, iNoSlots),
    M(PRECONFIG_LIB_INFO, iNoIESlots), M(PRECONFIG_LIB_INFO, iDrivesInLib), M(PRECONFIG_LIB_INFO, iNoTapes),
    M(PRECONFIG_LIB_INFO, iFirstSlotEleAddr), M(PRECONFIG_LIB_INFO, iFirstDriveEleAddr),
    M(PRECONFIG_LIB_INFO, iFirstIEEleAddr), M(PRECONFIG_LIB_INFO, iNoDrivesSupported),
    M(PRECONFIG_LIB_INFO, DriveCompList),
R(PRECONFIG_DRIVE_INFO),
    M(PRECONFIG_DRIVE_INFO, iDriveType), M(PRECONFIG_DRIVE_INFO, sVendorID),
    M(PRECONFIG_DRIVE_INFO, sProductID), M(PRECONFIG_DRIVE_INFO, sProductRevision),
    M(PRECONFIG_DRIVE_INFO, ucMediaType), M(PRECONFIG_DRIVE_INFO, ulCompressedTapeSizeMB),
    M(PRECONFIG_DRIVE_INFO, ulUncompressedTapeSizeMB), M(PRECONFIG_DRIVE_INFO, ulDefaultTapeSizeGB),
R(VAULT_INFO),
    M(VAULT_INFO, sVaultName), M(VAULT_INFO, iNoTapesInVault),
R(S_OBJ_HANDLER),
    M(S_OBJ_HANDLER, RepID), M(S_OBJ_HANDLER, sobjID),
R(TAPE_PROPERTY),
    M(TAPE_PROPERTY, sBarCode), M(TAPE_PROPERTY, ucMediaType), M(TAPE_PROPERTY, bTapeOnDemand),
    M(TAPE_PROPERTY, ullMaxCapacityB), M(TAPE_PROPERTY, ullInitAllocB), M(TAPE_PROPERTY, ulIncrementsMB),
    M(TAPE_PROPERTY, ullAllocatedSizeB), M(TAPE_PROPERTY, bWriteProtected),
    M(TAPE_PROPERTY, bCompressionEnabled), M(TAPE_PROPERTY, bTapeCachingPolicy), M(TAPE_PROPERTY, bWormMedia),
    M(TAPE_PROPERTY, bMatchPhysicalTapeBarCode), M(TAPE_PROPERTY, ucKeyBuf), M(TAPE_PROPERTY, ucKeyName),
    M(TAPE_PROPERTY, bKeySet),
R(VIRTUAL_LIB_INFO),
    M(VIRTUAL_LIB_INFO, sVendorID), M(VIRTUAL_LIB_INFO, sProductID), M(VIRTUAL_LIB_INFO, sProductRevision),
    M(VIRTUAL_LIB_INFO, sName), M(VIRTUAL_LIB_INFO, VID), M(VIRTUAL_LIB_INFO, sSerialNumber),
    M(VIRTUAL_LIB_INFO, iLibraryStatus), M(VIRTUAL_LIB_INFO, iNoSlots), M(VIRTUAL_LIB_INFO, iDrivesInLib),
    M(VIRTUAL_LIB_INFO, DriveList), M(VIRTUAL_LIB_INFO, iNoTapes), M(VIRTUAL_LIB_INFO, iNoIESlots),
    M(VIRTUAL_LIB_INFO, uiAutoArchPolicy), M(VIRTUAL_LIB_INFO, AutoArchPLibVID),
    M(VIRTUAL_LIB_INFO, uiDeleteDelayInDays),
R(VTAPE_INFO),
    M(VTAPE_INFO, VID), M(VTAPE_INFO, sBarCode), M(VTAPE_INFO, ullMaxCapacityB),
    M(VTAPE_INFO, ullAllocatedSizeB), M(VTAPE_INFO, ulIncrementsMB), M(VTAPE_INFO, ucMediaType),
    M(VTAPE_INFO, bTapeOnDemand), M(VTAPE_INFO, bFixedSizeBlock), M(VTAPE_INFO, ulBlockSizeB),
    M(VTAPE_INFO, bCompressionEnabled), M(VTAPE_INFO, bWriteProtected), M(VTAPE_INFO, ullEndOfData),
    M(VTAPE_INFO, ullActualDataOnTapeB), M(VTAPE_INFO, uiTapeStatus), M(VTAPE_INFO, uiTapeLocation),
    M(VTAPE_INFO, uiSlotNo), M(VTAPE_INFO, TapeDriveVID), M(VTAPE_INFO, uiAutoArchPolicy),
    M(VTAPE_INFO, AutoArchPLibVID), M(VTAPE_INFO, ulCreateTime), M(VTAPE_INFO, ParentLibVID),
    M(VTAPE_INFO, uiDeleteDelayInDays), M(VTAPE_INFO, ulJobEndTime), M(VTAPE_INFO, bTapeCachingPolicy),
    M(VTAPE_INFO, bTapeStub), M(VTAPE_INFO, bWormMedia), M(VTAPE_INFO, ulTapeMigrationTime),
    M(VTAPE_INFO, ulTapeDataModifiedTime), M(VTAPE_INFO, iTapeShredStatus),
    M(VTAPE_INFO, ulTapeShreddingPntgCompleted), M(VTAPE_INFO, bTapeShredding),
R(S_EXTENTS),
    M(S_EXTENTS, uiStartBlock), M(S_EXTENTS, uiNoBlocks),
R(VIRTUAL_DRIVE_INFO),
    M(VIRTUAL_DRIVE_INFO, sVendorID), M(VIRTUAL_DRIVE_INFO, sProductID),
    M(VIRTUAL_DRIVE_INFO, sProductRevision), M(VIRTUAL_DRIVE_INFO, sName), M(VIRTUAL_DRIVE_INFO, VID),
    M(VIRTUAL_DRIVE_INFO, sSerialNumber), M(VIRTUAL_DRIVE_INFO, sLibrarySerialNo),
    M(VIRTUAL_DRIVE_INFO, iDriveStatus), M(VIRTUAL_DRIVE_INFO, iEleAddress),
    M(VIRTUAL_DRIVE_INFO, bCompressionEnabled), M(VIRTUAL_DRIVE_INFO, ullBytesWritten),
    M(VIRTUAL_DRIVE_INFO, ullBytesRead), M(VIRTUAL_DRIVE_INFO, ucMediaType), M(VIRTUAL_DRIVE_INFO, TapeVID),
R(PHYS_LIB_INFO),
    M(PHYS_LIB_INFO, sVendorID), M(PHYS_LIB_INFO, sProductID), M(PHYS_LIB_INFO, sProductRevision),
    M(PHYS_LIB_INFO, sName), M(PHYS_LIB_INFO, VID), M(PHYS_LIB_INFO, sSerialNumber),
    M(PHYS_LIB_INFO, iLibraryStatus), M(PHYS_LIB_INFO, iNoSlots), M(PHYS_LIB_INFO, iDrivesInLib),
    M(PHYS_LIB_INFO, DriveList), M(PHYS_LIB_INFO, iNoTapes), M(PHYS_LIB_INFO, iNoIESlots),
    M(PHYS_LIB_INFO, iACSID), M(PHYS_LIB_INFO, iLSMID), M(PHYS_LIB_INFO, iPoolID), M(PHYS_LIB_INFO, sIPAddress),
R(PHYS_DRIVE_INFO),
    M(PHYS_DRIVE_INFO, sVendorID), M(PHYS_DRIVE_INFO, sProductID), M(PHYS_DRIVE_INFO, sProductRevision),
    M(PHYS_DRIVE_INFO, sName), M(PHYS_DRIVE_INFO, VID), M(PHYS_DRIVE_INFO, sSerialNumber),
    M(PHYS_DRIVE_INFO, iDriveStatus), M(PHYS_DRIVE_INFO, ucMediaType), M(PHYS_DRIVE_INFO, iACSID),
    M(PHYS_DRIVE_INFO, iLSMID), M(PHYS_DRIVE_INFO, iPanelID), M(PHYS_DRIVE_INFO, iDeviceID),
R(JOB_INFO),
    M(JOB_INFO, sJobDesc), M(JOB_INFO, ulClientID), M(JOB_INFO, ulJobID), M(JOB_INFO, ulJobStatus),
    M(JOB_INFO, ulJobType), M(JOB_INFO, sVBarCode), M(JOB_INFO, sPBarCode), M(JOB_INFO, TapeVID),
    M(JOB_INFO, PLibVID), M(JOB_INFO, PDriveVID), M(JOB_INFO, VLibVID), M(JOB_INFO, uiVSlot),
    M(JOB_INFO, uiPSlot), M(JOB_INFO, ulPntgCompleted), M(JOB_INFO, ulMBXfered), M(JOB_INFO, ulElapsedTimeSec),
    M(JOB_INFO, ulStartTime),
R(ENABLE_LIB_PRECONFIG),
    M(ENABLE_LIB_PRECONFIG, libName), M(ENABLE_LIB_PRECONFIG, category), M(ENABLE_LIB_PRECONFIG, status),
R(TLE_REQUEST),
    M(TLE_REQUEST, VID), M(TLE_REQUEST, CDB), M(TLE_REQUEST, CDBLen), M(TLE_REQUEST, uiUseSG),
    M(TLE_REQUEST, uiDataLen), M(TLE_REQUEST, DataPtr), M(TLE_REQUEST, isDataOut), M(TLE_REQUEST, CallBackFn),
    M(TLE_REQUEST, uiStatus), M(TLE_REQUEST, uiSenseDataLen), M(TLE_REQUEST, pSenseData),
    M(TLE_REQUEST, uiBufSrc), M(TLE_REQUEST, ucKeyBuf), M(TLE_REQUEST, ucBufLen), M(TLE_REQUEST, param),
    M(TLE_REQUEST, ucEarlyCB), M(TLE_REQUEST, uiMultipleReadOffset),
R(S_DEVSUPPORT_FILE),
    M(S_DEVSUPPORT_FILE, iFileSize), M(S_DEVSUPPORT_FILE, Buff),
R(S_ATTACH_REPOSITORY),
    M(S_ATTACH_REPOSITORY, bCreateNew), M(S_ATTACH_REPOSITORY, bRecoveryMode), M(S_ATTACH_REPOSITORY, RepID),
    M(S_ATTACH_REPOSITORY, iClientID), M(S_ATTACH_REPOSITORY, ucMACAddress),
R(S_DETACH_REPOSITORY),
    M(S_DETACH_REPOSITORY, RepID),
R(S_ASSIGN_PHYSICAL_LIB),
    M(S_ASSIGN_PHYSICAL_LIB, RepID), M(S_ASSIGN_PHYSICAL_LIB, PLibVID), M(S_ASSIGN_PHYSICAL_LIB, sName),
R(S_ASSIGN_PHYSICAL_DRIVE),
    M(S_ASSIGN_PHYSICAL_DRIVE, RepID), M(S_ASSIGN_PHYSICAL_DRIVE, PLibVID),
    M(S_ASSIGN_PHYSICAL_DRIVE, PDriveVID), M(S_ASSIGN_PHYSICAL_DRIVE, sName),
R(S_UNASSIGN_PHYSICAL_LIB),
    M(S_UNASSIGN_PHYSICAL_LIB, PLibVID),
R(S_UNASSIGN_PHYSICAL_DRIVE),
    M(S_UNASSIGN_PHYSICAL_DRIVE, PDriveVID),
R(S_GET_NOPRECONFIGURED_LIBS),
    M(S_GET_NOPRECONFIGURED_LIBS, iNoLibs),
R(S_GET_NOPRECONFIGURED_DRIVES),
    M(S_GET_NOPRECONFIGURED_DRIVES, iNoDrives),
R(S_GETPRECONFIG_LIB_INFO),
    M(S_GETPRECONFIG_LIB_INFO, iStartLibNo), M(S_GETPRECONFIG_LIB_INFO, iEndLibNo),
    M(S_GETPRECONFIG_LIB_INFO, pLibInfo),
R(S_GETPRECONFIG_DRIVE_INFO),
    M(S_GETPRECONFIG_DRIVE_INFO, iRequested), M(S_GETPRECONFIG_DRIVE_INFO, iReturned),
    M(S_GETPRECONFIG_DRIVE_INFO, iDriveList), M(S_GETPRECONFIG_DRIVE_INFO, pDriveInfo),
R(S_GET_DRIVES_SUPPORTED_BY_LIB),
    M(S_GET_DRIVES_SUPPORTED_BY_LIB, iLibNo), M(S_GET_DRIVES_SUPPORTED_BY_LIB, iNoDrivesSupported),
    M(S_GET_DRIVES_SUPPORTED_BY_LIB, iDrivesSupported),
R(S_GET_NOVIRTUAL_LIBS),
    M(S_GET_NOVIRTUAL_LIBS, RepID), M(S_GET_NOVIRTUAL_LIBS, iNoLibs),
R(S_GET_VIRTUALLIB_INFO),
    M(S_GET_VIRTUALLIB_INFO, RepID), M(S_GET_VIRTUALLIB_INFO, iLibNo), M(S_GET_VIRTUALLIB_INFO, LibInfo),
R(S_GET_TAPEINFO_IN_VLIB),
    M(S_GET_TAPEINFO_IN_VLIB, VLibVID), M(S_GET_TAPEINFO_IN_VLIB, iAllocated),
    M(S_GET_TAPEINFO_IN_VLIB, iReturned), M(S_GET_TAPEINFO_IN_VLIB, pTape),
R(S_ADD_VIRTUAL_LIB),
    M(S_ADD_VIRTUAL_LIB, RepID), M(S_ADD_VIRTUAL_LIB, VLibVID), M(S_ADD_VIRTUAL_LIB, sName),
    M(S_ADD_VIRTUAL_LIB, LibInfo), M(S_ADD_VIRTUAL_LIB, BarcodeRange), M(S_ADD_VIRTUAL_LIB, bExportToPhysReqd),
    M(S_ADD_VIRTUAL_LIB, ucMediaType), M(S_ADD_VIRTUAL_LIB, bTapeOnDemand),
    M(S_ADD_VIRTUAL_LIB, ullMaxCapacityB), M(S_ADD_VIRTUAL_LIB, ullInitAllocB),
    M(S_ADD_VIRTUAL_LIB, ulIncrementsMB),
R(S_DEL_VIRTUAL_LIB),
    M(S_DEL_VIRTUAL_LIB, VLibVID),
R(S_ADD_VIRTUAL_DRIVE),
    M(S_ADD_VIRTUAL_DRIVE, VLibVID), M(S_ADD_VIRTUAL_DRIVE, VDriveVID), M(S_ADD_VIRTUAL_DRIVE, sName),
    M(S_ADD_VIRTUAL_DRIVE, DriveInfo),
R(S_DEL_VIRTUAL_DRIVE),
    M(S_DEL_VIRTUAL_DRIVE, VLibVID), M(S_DEL_VIRTUAL_DRIVE, VDriveVID),
R(S_ADD_VIRTUAL_TAPE),
    M(S_ADD_VIRTUAL_TAPE, VLibVID), M(S_ADD_VIRTUAL_TAPE, TapeVID), M(S_ADD_VIRTUAL_TAPE, Tape),
R(S_DEL_VIRTUAL_TAPE),
    M(S_DEL_VIRTUAL_TAPE, TapeVID),
R(S_ADD_STANDALONE_VIRTUALDRIVE),
    M(S_ADD_STANDALONE_VIRTUALDRIVE, RepID), M(S_ADD_STANDALONE_VIRTUALDRIVE, VID),
    M(S_ADD_STANDALONE_VIRTUALDRIVE, sName), M(S_ADD_STANDALONE_VIRTUALDRIVE, DriveInfo),
R(S_DELSTANDALONE_VIRTUALDRIVE),
    M(S_DELSTANDALONE_VIRTUALDRIVE, VID),
R(S_GET_VDRIVE_INFO),
    M(S_GET_VDRIVE_INFO, VID), M(S_GET_VDRIVE_INFO, DriveInfo),
R(S_GET_VTAPE_INFO),
    M(S_GET_VTAPE_INFO, TapeVID), M(S_GET_VTAPE_INFO, TapeInfo), M(S_GET_VTAPE_INFO, uiStatus),
R(S_MOVE_TAPEFROMSLOTTODRIVE),
    M(S_MOVE_TAPEFROMSLOTTODRIVE, LibVID), M(S_MOVE_TAPEFROMSLOTTODRIVE, DriveVID),
    M(S_MOVE_TAPEFROMSLOTTODRIVE, iSlotNo),
R(S_MOVE_TAPEFROMSLOTTOSLOT),
    M(S_MOVE_TAPEFROMSLOTTOSLOT, LibVID), M(S_MOVE_TAPEFROMSLOTTOSLOT, iSrcSlot),
    M(S_MOVE_TAPEFROMSLOTTOSLOT, iDestSlot),
R(S_MOVE_TAPETOVIRTUALVAULT),
    M(S_MOVE_TAPETOVIRTUALVAULT, VID), M(S_MOVE_TAPETOVIRTUALVAULT, VTapeVID),
R(S_RESET_LIB),
    M(S_RESET_LIB, VID),
R(S_SET_VTAPE_PROPERTIES),
    M(S_SET_VTAPE_PROPERTIES, TapeVID), M(S_SET_VTAPE_PROPERTIES, TapeProp),
R(S_GET_VAULT_INFO),
    M(S_GET_VAULT_INFO, RepID), M(S_GET_VAULT_INFO, VaultInfo),
R(S_GET_TAPELIST_IN_VAULT),
    M(S_GET_TAPELIST_IN_VAULT, RepID), M(S_GET_TAPELIST_IN_VAULT, iAllocated),
    M(S_GET_TAPELIST_IN_VAULT, iReturned), M(S_GET_TAPELIST_IN_VAULT, pTapeList),
R(S_ADD_TAPETO_VAULT),
    M(S_ADD_TAPETO_VAULT, RepID), M(S_ADD_TAPETO_VAULT, TapeVID), M(S_ADD_TAPETO_VAULT, TapeProp),
R(S_DEL_TAPEFROM_VIRTUAL_VAULT),
    M(S_DEL_TAPEFROM_VIRTUAL_VAULT, RepID), M(S_DEL_TAPEFROM_VIRTUAL_VAULT, TapeVID),
R(S_VIMPORT_TAPETO_LIB),
    M(S_VIMPORT_TAPETO_LIB, VLibVID), M(S_VIMPORT_TAPETO_LIB, TapeVID), M(S_VIMPORT_TAPETO_LIB, iSlotNo),
R(S_VIMPORT_TAPETO_DRIVE),
    M(S_VIMPORT_TAPETO_DRIVE, VDriveVID), M(S_VIMPORT_TAPETO_DRIVE, TapeVID),
R(S_PHYSEXPORT_TO_DRIVE),
    M(S_PHYSEXPORT_TO_DRIVE, PDriveVID), M(S_PHYSEXPORT_TO_DRIVE, TapeVID),
    M(S_PHYSEXPORT_TO_DRIVE, iExportMode), M(S_PHYSEXPORT_TO_DRIVE, sJobDesc),
    M(S_PHYSEXPORT_TO_DRIVE, uiDeleteDelayInDays), M(S_PHYSEXPORT_TO_DRIVE, ucExportKey),
R(S_PHYSEXPORT_TO_LIB),
    M(S_PHYSEXPORT_TO_LIB, PLibVID), M(S_PHYSEXPORT_TO_LIB, iNoTapes), M(S_PHYSEXPORT_TO_LIB, pVTapeList),
    M(S_PHYSEXPORT_TO_LIB, pPTapeList), M(S_PHYSEXPORT_TO_LIB, iExportMode), M(S_PHYSEXPORT_TO_LIB, sJobDesc),
    M(S_PHYSEXPORT_TO_LIB, uiDeleteDelayInDays), M(S_PHYSEXPORT_TO_LIB, ucExportKey),
R(S_GET_PHYS_LIB_INFO),
    M(S_GET_PHYS_LIB_INFO, PLibVID), M(S_GET_PHYS_LIB_INFO, LibInfo),
R(S_GET_PHYS_DRIVE_INFO),
    M(S_GET_PHYS_DRIVE_INFO, PDriveVID), M(S_GET_PHYS_DRIVE_INFO, DriveInfo),
R(S_GET_PTAPE_LIST),
    M(S_GET_PTAPE_LIST, PLibVID), M(S_GET_PTAPE_LIST, iAllocated), M(S_GET_PTAPE_LIST, iReturned),
    M(S_GET_PTAPE_LIST, pTapeList),
R(S_PIMPORT_TAPE_FROM_LIB),
    M(S_PIMPORT_TAPE_FROM_LIB, PLibVID), M(S_PIMPORT_TAPE_FROM_LIB, uiNoTapes),
    M(S_PIMPORT_TAPE_FROM_LIB, pPTapeList), M(S_PIMPORT_TAPE_FROM_LIB, pNewTapeVIDList),
    M(S_PIMPORT_TAPE_FROM_LIB, VLibVID), M(S_PIMPORT_TAPE_FROM_LIB, pVTapeList),
    M(S_PIMPORT_TAPE_FROM_LIB, uiImportMode), M(S_PIMPORT_TAPE_FROM_LIB, sJobDesc),
    M(S_PIMPORT_TAPE_FROM_LIB, ucImportKey),
R(S_PIMPORT_TAPE_FROM_DRIVE),
    M(S_PIMPORT_TAPE_FROM_DRIVE, DriveVID), M(S_PIMPORT_TAPE_FROM_DRIVE, VLibVID),
    M(S_PIMPORT_TAPE_FROM_DRIVE, NewTapeVID), M(S_PIMPORT_TAPE_FROM_DRIVE, uiSlot),
    M(S_PIMPORT_TAPE_FROM_DRIVE, uiImportMode), M(S_PIMPORT_TAPE_FROM_DRIVE, sBarCode),
    M(S_PIMPORT_TAPE_FROM_DRIVE, sJobDesc), M(S_PIMPORT_TAPE_FROM_DRIVE, ucImportKey),
R(S_PHYS_INVENTORY),
    M(S_PHYS_INVENTORY, PLibVID),
R(S_GET_NO_JOBSINQ),
    M(S_GET_NO_JOBSINQ, RepID), M(S_GET_NO_JOBSINQ, iJobsInQueue),
R(S_GET_JOB_INFO),
    M(S_GET_JOB_INFO, RepID), M(S_GET_JOB_INFO, iJobNo), M(S_GET_JOB_INFO, Job),
R(S_CANCEL_JOB),
    M(S_CANCEL_JOB, RepID), M(S_CANCEL_JOB, iJobID),
R(S_CREAT_VTAPE_IN_SA_DRIVE),
    M(S_CREAT_VTAPE_IN_SA_DRIVE, VID), M(S_CREAT_VTAPE_IN_SA_DRIVE, TapeVID),
    M(S_CREAT_VTAPE_IN_SA_DRIVE, Tape),
R(S_MAX_MEDIA_TYPES),
    M(S_MAX_MEDIA_TYPES, iMaxMediaTypes),
R(S_GET_MEDIA_TYPE_STRINGS),
    M(S_GET_MEDIA_TYPE_STRINGS, iAllocated), M(S_GET_MEDIA_TYPE_STRINGS, iReturned),
    M(S_GET_MEDIA_TYPE_STRINGS, pMedTypeStrs),
R(S_SET_LIB_ARCH_POLICY),
    M(S_SET_LIB_ARCH_POLICY, VLibVID), M(S_SET_LIB_ARCH_POLICY, PLibVID),
    M(S_SET_LIB_ARCH_POLICY, uiAutoArchPolicy), M(S_SET_LIB_ARCH_POLICY, uiDeleteDelayInDays),
    M(S_SET_LIB_ARCH_POLICY, ucExportKey), M(S_SET_LIB_ARCH_POLICY, bSetExportKey),
R(S_SET_VTAPE_ARCH_POLICY),
    M(S_SET_VTAPE_ARCH_POLICY, TapeVID), M(S_SET_VTAPE_ARCH_POLICY, PLibVID),
    M(S_SET_VTAPE_ARCH_POLICY, uiAutoArchPolicy), M(S_SET_VTAPE_ARCH_POLICY, uiDeleteDelayInDays),
    M(S_SET_VTAPE_ARCH_POLICY, ucExportKey), M(S_SET_VTAPE_ARCH_POLICY, bSetExportKey),
R(S_SET_COMPRESSION_MODE),
    M(S_SET_COMPRESSION_MODE, RepID), M(S_SET_COMPRESSION_MODE, iCompressionState),
    M(S_SET_COMPRESSION_MODE, iMode),
R(S_MODIFY_SERIAL_NUMBER),
    M(S_MODIFY_SERIAL_NUMBER, VID), M(S_MODIFY_SERIAL_NUMBER, sSerialNumber),
R(S_SET_VLIBRARY_PROPERTY),
    M(S_SET_VLIBRARY_PROPERTY, VLibVID), M(S_SET_VLIBRARY_PROPERTY, BarcodeRange),
    M(S_SET_VLIBRARY_PROPERTY, iNoSlots), M(S_SET_VLIBRARY_PROPERTY, bExportToPhysReqd),
    M(S_SET_VLIBRARY_PROPERTY, bTapeOnDemand), M(S_SET_VLIBRARY_PROPERTY, ullMaxCapacityB),
    M(S_SET_VLIBRARY_PROPERTY, ullInitAllocB), M(S_SET_VLIBRARY_PROPERTY, ulIncrementsMB),
R(S_ENABLE_HARLANK400),
    M(S_ENABLE_HARLANK400, RepID), M(S_ENABLE_HARLANK400, PLibVID), M(S_ENABLE_HARLANK400, iLibType),
    M(S_ENABLE_HARLANK400, LibConfig),
R(S_GET_ENABLED_LIB_STATUS),
    M(S_GET_ENABLED_LIB_STATUS, PLibVID), M(S_GET_ENABLED_LIB_STATUS, iLibType),
    M(S_GET_ENABLED_LIB_STATUS, status),
R(S_SAVE_FILE),
    M(S_SAVE_FILE, RepID), M(S_SAVE_FILE, sFileName), M(S_SAVE_FILE, iInstance), M(S_SAVE_FILE, uiFileSizeB),
    M(S_SAVE_FILE, ucFileData),
R(S_EXECUTE_SCSI_CMD),
    M(S_EXECUTE_SCSI_CMD, VID), M(S_EXECUTE_SCSI_CMD, CDB), M(S_EXECUTE_SCSI_CMD, uiCDBLen),
    M(S_EXECUTE_SCSI_CMD, uiDataLen), M(S_EXECUTE_SCSI_CMD, isDataOut), M(S_EXECUTE_SCSI_CMD, DataPtr),
    M(S_EXECUTE_SCSI_CMD, SenseData),
R(S_GET_USED_BLOCKS_LIST),
    M(S_GET_USED_BLOCKS_LIST, TapeVID), M(S_GET_USED_BLOCKS_LIST, uiNoExtents),
    M(S_GET_USED_BLOCKS_LIST, Extents),
R(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM),
    M(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM, VID), M(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM, iSCSIID),
    M(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM, iLUN),
R(S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM),
    M(S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM, VID),
R(S_UPDATE_REPLICATION_STATUS),
    M(S_UPDATE_REPLICATION_STATUS, TapeVID), M(S_UPDATE_REPLICATION_STATUS, iStatus),
R(S_LOAD_EJECTED_TAPE),
    M(S_LOAD_EJECTED_TAPE, VDriveVID),
R(S_CHECK_IF_TAPE_EXISTS),
    M(S_CHECK_IF_TAPE_EXISTS, sBarCode), M(S_CHECK_IF_TAPE_EXISTS, bResult),
R(S_GET_LIST_OF_TAPES_BEING_EXPORTED),
    M(S_GET_LIST_OF_TAPES_BEING_EXPORTED, iTapesReturned), M(S_GET_LIST_OF_TAPES_BEING_EXPORTED, TapeVIDList),
R(S_ADD_ACSLS),
    M(S_ADD_ACSLS, RepID), M(S_ADD_ACSLS, PLibVID), M(S_ADD_ACSLS, iLibType), M(S_ADD_ACSLS, acsid),
    M(S_ADD_ACSLS, lsmid), M(S_ADD_ACSLS, poolid), M(S_ADD_ACSLS, ip), M(S_ADD_ACSLS, libName),
    M(S_ADD_ACSLS, status),
R(S_SET_LIB_TAPE_CACHING_POLICY),
    M(S_SET_LIB_TAPE_CACHING_POLICY, VLibVID), M(S_SET_LIB_TAPE_CACHING_POLICY, PLibVID),
    M(S_SET_LIB_TAPE_CACHING_POLICY, uiTriggerOrAnd), M(S_SET_LIB_TAPE_CACHING_POLICY, uiTriggerOption),
    M(S_SET_LIB_TAPE_CACHING_POLICY, uiReclamationOption), M(S_SET_LIB_TAPE_CACHING_POLICY, uiAgeBasedInDays),
    M(S_SET_LIB_TAPE_CACHING_POLICY, uiMinDiskSpaceReqInPercent),
    M(S_SET_LIB_TAPE_CACHING_POLICY, uiRetentionPeriod), M(S_SET_LIB_TAPE_CACHING_POLICY, ulPolicyRunTime),
    M(S_SET_LIB_TAPE_CACHING_POLICY, uiDayOfWeek),
R(S_DELETE_LEAST_USED_MIGRATED_TAPES),
    M(S_DELETE_LEAST_USED_MIGRATED_TAPES, ulCapacityNeeded),
R(S_GET_COALESCE_CONFIGURATION),
    M(S_GET_COALESCE_CONFIGURATION, bCurState), M(S_GET_COALESCE_CONFIGURATION, uiCoalesceMode),
    M(S_GET_COALESCE_CONFIGURATION, uiCurThrouputMBPerSec), M(S_GET_COALESCE_CONFIGURATION, uiCurNoStreams),
    M(S_GET_COALESCE_CONFIGURATION, ulMaxCoalesceBuffB),
    M(S_GET_COALESCE_CONFIGURATION, uiHighThresholdNoStreams),
    M(S_GET_COALESCE_CONFIGURATION, uiHighThresholdMBPerSec),
    M(S_GET_COALESCE_CONFIGURATION, uiLowThresholdNoStreams),
    M(S_GET_COALESCE_CONFIGURATION, uiLowThresholdMBPerSec),
R(S_SET_COALESCE_CONFIGURATION),
    M(S_SET_COALESCE_CONFIGURATION, uiCoalesceMode), M(S_SET_COALESCE_CONFIGURATION, uiHighThresholdNoStreams),
    M(S_SET_COALESCE_CONFIGURATION, uiHighThresholdMBPerSec),
    M(S_SET_COALESCE_CONFIGURATION, uiLowThresholdNoStreams),
    M(S_SET_COALESCE_CONFIGURATION, uiLowThresholdMBPerSec),
    M(S_SET_COALESCE_CONFIGURATION, ulMaxCoalesceBuffB),
R(S_SET_TIMEZONE),
    M(S_SET_TIMEZONE, uiTimeZone),
R(S_RECLAIM_VIRTUAL_TAPE),
    M(S_RECLAIM_VIRTUAL_TAPE, TapeVID),
R(S_SET_DISK_CAPACITY_THRESHOLD),
    M(S_SET_DISK_CAPACITY_THRESHOLD, uiDiskCapacityThreshold),
R(S_GETRECLAIM_TAPE_LIST),
    M(S_GETRECLAIM_TAPE_LIST, iStartTapeNo), M(S_GETRECLAIM_TAPE_LIST, iEndTapeNo),
    M(S_GETRECLAIM_TAPE_LIST, pTapeInfo),
R(S_SET_ATTACH_REP_MODE),
    M(S_SET_ATTACH_REP_MODE, ulFlag),
R(S_ERASE_ALL_VOLUMES),
    M(S_ERASE_ALL_VOLUMES, sSignature),
R(S_DISABLE_LIB_TAPE_CACHING_POLICY),
    M(S_DISABLE_LIB_TAPE_CACHING_POLICY, VLibVID),
R(S_STUB_HAS_PTAPE),
    M(S_STUB_HAS_PTAPE, TapeVID), M(S_STUB_HAS_PTAPE, PLibVID),
R(S_CHANGE_JOB_STATUS),
    M(S_CHANGE_JOB_STATUS, RepID), M(S_CHANGE_JOB_STATUS, iJobID), M(S_CHANGE_JOB_STATUS, iStatus),
R(S_TAPE_SHRED),
    M(S_TAPE_SHRED, TapeVID), M(S_TAPE_SHRED, bDeleteAfterShred), M(S_TAPE_SHRED, iNumberOfTimeToShred),
R(S_CANCEL_TAPE_SHRED),
    M(S_CANCEL_TAPE_SHRED, TapeVID),
R(S_TAPE_SHRED_STATUS),
    M(S_TAPE_SHRED_STATUS, TapeVID), M(S_TAPE_SHRED_STATUS, iTapeShredStatus),
    M(S_TAPE_SHRED_STATUS, ulPntgCompleted),
R(S_VTL_CAPACITY_USAGE),
    M(S_VTL_CAPACITY_USAGE, TapeVID), M(S_VTL_CAPACITY_USAGE, ulTotalCapacityInMB),
    M(S_VTL_CAPACITY_USAGE, ulAvalableCapacityInMB),
R(S_CHANGE_CATEGORY_OF_TAPE),
    M(S_CHANGE_CATEGORY_OF_TAPE, PLibVID), M(S_CHANGE_CATEGORY_OF_TAPE, sBarCode),
    M(S_CHANGE_CATEGORY_OF_TAPE, target_cat), M(S_CHANGE_CATEGORY_OF_TAPE, source_cat),
R(S_INIT_OBJ_MGMT),
    M(S_INIT_OBJ_MGMT, RepID), M(S_INIT_OBJ_MGMT, ucCreateNew), M(S_INIT_OBJ_MGMT, uiStatus),
R(S_CLEANUP_OBJ_MGMT),
    M(S_CLEANUP_OBJ_MGMT, RepID), M(S_CLEANUP_OBJ_MGMT, uiStatus),
R(S_CREATE_OBJ),
    M(S_CREATE_OBJ, name), M(S_CREATE_OBJ, sizeBLock), M(S_CREATE_OBJ, RepID), M(S_CREATE_OBJ, attribute),
    M(S_CREATE_OBJ, uiStatus), M(S_CREATE_OBJ, Handle),
R(S_CLOSE_OBJ),
    M(S_CLOSE_OBJ, uiStatus), M(S_CLOSE_OBJ, Handle),
R(S_READ_OBJ),
    M(S_READ_OBJ, uiBlockOffset), M(S_READ_OBJ, uiSizeInBlocks), M(S_READ_OBJ, buf), M(S_READ_OBJ, uiStatus),
    M(S_READ_OBJ, Handle),
R(S_GET_NUMBER_OF_AVAILABLE_SLOTS),
    M(S_GET_NUMBER_OF_AVAILABLE_SLOTS, RepID), M(S_GET_NUMBER_OF_AVAILABLE_SLOTS, ulNoSlots),
R(S_CHECK_REPOSITORY),
    M(S_CHECK_REPOSITORY, repvid), M(S_CHECK_REPOSITORY, status),
R(S_CONTINUE_REPOSITORY_INIT),
    M(S_CONTINUE_REPOSITORY_INIT, RepID),
R(S_SET_VIRTUALDRIVE_WWNN),
    M(S_SET_VIRTUALDRIVE_WWNN, VID), M(S_SET_VIRTUALDRIVE_WWNN, uiWWNN),
R(S_REMOVE_VIRTUALDRIVE_WWNN),
    M(S_REMOVE_VIRTUALDRIVE_WWNN, VID),
R(S_CHANGE_TAPE_VID),
    M(S_CHANGE_TAPE_VID, OldVID), M(S_CHANGE_TAPE_VID, NewVID),
R(IOCTL_SCSI_REQ),
    M(IOCTL_SCSI_REQ, Req), M(IOCTL_SCSI_REQ, CDB), M(IOCTL_SCSI_REQ, SenseData), M(IOCTL_SCSI_REQ, Sem),
R(IOCTL_ADD_LIB),
    M(IOCTL_ADD_LIB, iRepID), M(IOCTL_ADD_LIB, iLibVID), M(IOCTL_ADD_LIB, iLibType), M(IOCTL_ADD_LIB, iNoTapes),
R(IOCTL_ADD_DRIVE),
    M(IOCTL_ADD_DRIVE, iLibVID), M(IOCTL_ADD_DRIVE, iDriveVID), M(IOCTL_ADD_DRIVE, iDriveType),
R(IOCTL_ATTACH_REP),
    M(IOCTL_ATTACH_REP, iRepID), M(IOCTL_ATTACH_REP, iClientID), M(IOCTL_ATTACH_REP, iCreateNew),
R(IOCTL_DETACH_REP),
    M(IOCTL_DETACH_REP, iRepID),
R(IOCTL_PERF),
    M(IOCTL_PERF, VID), M(IOCTL_PERF, iReadWrite), M(IOCTL_PERF, iDisp_Direct), M(IOCTL_PERF, iMBToTest),
    M(IOCTL_PERF, iKBToTest), M(IOCTL_PERF, iGBToTest), M(IOCTL_PERF, iCount), M(IOCTL_PERF, ullTotalBytes),
    M(IOCTL_PERF, ulTimeSec),
};
// clang-format on
#undef R
#undef M

// Every record table the commands reach, nested ones included.
void collect(const tlecmd::rec *r, std::set<const tlecmd::rec *> *out) {
    // The set doubles as the visited mark. A null record (a command without one) and a record
    // already collected both end here, so a record shared by several commands or nested in several
    // others is walked once.
    if (!r || !out->insert(r).second) return;
    // A field that is not a nested record has a null sub, which the check above turns into a
    // no-op, so the field's kind need not be tested.
    for (size_t i = 0; i < r->nfields; ++i) collect(r->fields[i].sub, out);
}

// Checks in both directions. Each table reached from a command is compared with the header list by
// name, offset and size, and afterwards each record in the header list must have been reached.
// Layout rules that need no header (order, gaps, tail) are also applied to the records the header
// does not define.
TEST(tlecmd_tables, FieldsMatchTheSharedHeader) {
    // The maps hold pointers into kHeader, which has static storage, so they stay valid for the
    // whole test.
    std::map<std::string, const Member *> recs;
    std::map<std::pair<std::string, std::string>, const Member *> members;
    // Members listed per record, counted separately from the members map. A member listed twice
    // would overwrite its own map entry but still count twice here, and the field count comparison
    // below would then fail.
    std::map<std::string, size_t> per_rec;
    for (const Member &m : kHeader) {
        if (m.name) {
            members[{m.rec, m.name}] = &m;
            per_rec[m.rec]++;
        } else {
            // Entries without a name describe the record as a whole. They are kept out of per_rec,
            // which has to equal the number of fields alone.
            recs[m.rec] = &m;
        }
    }
    // Gathered from the commands rather than from a list of tables, so a table that no command
    // uses does not enter the test, and its header record is then reported by the last loop.
    std::set<const tlecmd::rec *> tables;
    for (const tlecmd::cmd &c : tlecmd::commands()) collect(c.record, &tables);
    std::set<std::string> seen;
    for (const tlecmd::rec *r : tables) {
        // The field checks print only the field's name, and names such as VID or RepID occur in
        // many records, so the trace adds the record to each failure.
        SCOPED_TRACE(r->name);
        // First byte after the previous field. It starts at 0, so the first field is also held to
        // the gap rule and cannot begin at 8 or later.
        uint32_t end = 0;
        for (size_t i = 0; i < r->nfields; ++i) {
            const tlecmd::field &f = r->fields[i];
            // Total size of the field: for an array the element size times count, for nested
            // records the size of sub times count. The kind, count and sub of the table entry all
            // feed into it, so a wrong one usually shows as a wrong size.
            uint32_t bytes = tlecmd::field_bytes(f.kind, f.count, f.sub);
            // In order, without overlap, inside the record, leaving no field out (gaps only align).
            EXPECT_GE(f.offset, end) << f.name;
            // A larger gap means that a field was left out. For example, text ending at 13
            // followed by a 32-bit word at 16 leaves 3 bytes, which passes, while a word at 20
            // would leave 7 and fail. Eight-byte kinds may need up to 7 bytes of padding. The
            // subtraction is unsigned, so an overlapping field wraps to a huge value and fails
            // here as well.
            EXPECT_LT(f.offset - end, f.kind == tlecmd::U64 || f.kind == tlecmd::PTR ? 8u : 4u) << f.name;
            EXPECT_LE(f.offset + bytes, r->size) << f.name;
            // Moved on before the header checks, because their continue statements would otherwise
            // skip it and the next field would be measured from the wrong place.
            end = f.offset + bytes;
            // There is no struct to compare with for such a record. Its fields have still passed
            // the order, gap and bounds checks above.
            if (!r->from_header) continue;
            auto m = members.find({r->name, f.name});
            if (m == members.end()) {
                // Reported without ending the test, so that further wrong fields show in the same
                // run. The continue is needed because m is the end iterator here and the
                // comparisons below would dereference it.
                ADD_FAILURE() << f.name << " is no member of the header's record";
                continue;
            }
            EXPECT_EQ(f.offset, m->second->offset) << f.name;
            EXPECT_EQ(bytes, m->second->size) << f.name;
        }
        // The bytes after the last field may only be tail padding. Fields ending at 13 in a
        // 16-byte record leave 3. If the fields ran past the record, the unsigned difference would
        // wrap and fail too.
        EXPECT_LT(r->size - end, 8u) << "fields end at " << end;
        if (!r->from_header) continue;
        seen.insert(r->name);
        // This one has to be fatal: the next line indexes the map with the same name, and for a
        // missing name operator[] would insert a null pointer that is then dereferenced.
        ASSERT_TRUE(recs.count(r->name)) << "a record the header list lacks";
        EXPECT_EQ(r->size, recs[r->name]->size);
        // The loop has already looked up each table field in the header list by name and found
        // that fields do not overlap. With those checks passed, equal counts mean that no header
        // member is missing from the table.
        EXPECT_EQ(r->nfields, per_rec[r->name]) << "the table and the header name different fields";
    }
    // The other direction. A record added to the header list but not used by a command's table,
    // directly or nested, fails here by name.
    for (const auto &[name, m] : recs) EXPECT_TRUE(seen.count(name)) << name << " is reached by no command";
}

// Takes the emulation's table as the reference for numbers and names and the channel's entries as
// the reference for sizes and pointer positions, then checks that lookup by number and by name
// leads back to the same entry. Function codes are not in the emulation's table, so they are
// checked against a list written out below.
TEST(tlecmd_tables, CommandsMatchTheEmulationAndTheChannel) {
    int count = 0;
    const TLE_MGMT_CMD *table = TLEMgmtCmdTable(&count);
    // Keyed by number for emulation commands only. Function codes are numbered separately, and
    // without the filter an equal number would replace a command.
    std::map<int, const tlecmd::cmd *> ours;
    for (const tlecmd::cmd &c : tlecmd::commands())
        if (!c.function_code) ours[c.code] = &c;
    // Together with the lookup of each table entry below, the equal size rules out extra commands
    // on our side. Two of our entries with the same number would collapse into one key and leave
    // the size short.
    EXPECT_EQ(ours.size(), size_t(count));
    // Compares the offsets of pointer fields as sets. Leaves are used because a pointer may sit
    // inside a nested record, and their offsets count from the outermost record. A null record or
    // a null channel entry gives an empty set, so a record without pointers matches a channel that
    // has no entry for it.
    auto pointers_match = [](const tlecmd::rec *r, const corelink_rec *e) {
        std::set<size_t> leaves, fields;
        if (r)
            for (const tlecmd::leaf &l : tlecmd::leaves(*r))
                if (l.kind == tlecmd::PTR) leaves.insert(l.offset);
        if (e)
            for (const corelink_field &f : e->fields) fields.insert(f.offset);
        EXPECT_EQ(leaves, fields) << "pointer fields and the channel's entry differ";
    };
    for (int i = 0; i < count; ++i) {
        const TLE_MGMT_CMD &e = table[i];
        // Puts the command number on each failure below, including those reported from inside the
        // lambda.
        SCOPED_TRACE(e.iCmd);
        // Fatal, because the next statement dereferences the mapped pointer and operator[] would
        // supply a null one for a missing number.
        ASSERT_TRUE(ours.count(e.iCmd));
        const tlecmd::cmd &c = *ours[e.iCmd];
        EXPECT_STREQ(c.name, e.sName);
        const corelink_rec *entry = corelink_find_cmd(e.iCmd);
        ASSERT_NE(entry, nullptr) << "the channel cannot carry it";
        // A command that reads no record has a null record here and must have size 0 in the
        // channel's entry, so that neither side expects bytes the other does not send.
        EXPECT_EQ(c.record ? c.record->size : 0u, entry->size);
        pointers_match(c.record, entry);
        // The comparison is by address: find must return the element of commands() itself, not an
        // equal copy. The flag is false because the number is meant as an emulation command.
        EXPECT_EQ(tlecmd::find(std::to_string(e.iCmd), false), &c);
        EXPECT_EQ(tlecmd::find(e.sName, false), &c);
        // Skips the four characters of "TLE_". This relies on the name having that prefix in the
        // emulation's table.
        EXPECT_EQ(tlecmd::find(e.sName + 4, false), &c) << "without its TLE_ prefix";
    }
    // The expected function codes, written out with the header's constants and structs because
    // there is no table to walk. The name is spelled as a string since the macros or enumerators
    // cannot be turned back into text at run time. TLE_IOCTL_NOP has size 0, meaning no record,
    // and TLE_IOCTL_ADD_TAPE takes the same struct as emulation command 21.
    struct Fc {
        int code;
        const char *name;
        size_t size;
    } fcs[] = {{TLE_IOCTL_SCSI_CMD, "TLE_IOCTL_SCSI_CMD", sizeof(IOCTL_SCSI_REQ)},
               {TLE_IOCTL_ADD_LIB, "TLE_IOCTL_ADD_LIB", sizeof(IOCTL_ADD_LIB)},
               {TLE_IOCTL_ADD_DRIVE, "TLE_IOCTL_ADD_DRIVE", sizeof(IOCTL_ADD_DRIVE)},
               {TLE_IOCTL_ATTACH_REP, "TLE_IOCTL_ATTACH_REP", sizeof(IOCTL_ATTACH_REP)},
               {TLE_IOCTL_DETACH_REP, "TLE_IOCTL_DETACH_REP", sizeof(IOCTL_DETACH_REP)},
               {TLE_IOCTL_NOP, "TLE_IOCTL_NOP", 0},
               {TLE_IOCTL_ADD_TAPE, "TLE_IOCTL_ADD_TAPE", sizeof(S_ADD_VIRTUAL_TAPE)},
               {TLE_IOCTL_PERF, "TLE_IOCTL_PERF", sizeof(IOCTL_PERF)}};
    for (const Fc &f : fcs) {
        SCOPED_TRACE(f.name);
        // The flag is false although a function code is wanted: it only decides how a number is
        // read, and a name must be found either way. The lookup by number further down has to pass
        // true.
        const tlecmd::cmd *c = tlecmd::find(f.name, false);
        ASSERT_NE(c, nullptr);
        EXPECT_TRUE(c->function_code);
        EXPECT_EQ(c->code, f.code);
        EXPECT_EQ(tlecmd::find(std::to_string(f.code), true), c);
        EXPECT_EQ(c->record ? c->record->size : 0u, f.size);
        // Unlike for the emulation commands, a missing channel entry is accepted here, provided
        // the record has no pointer fields.
        pointers_match(c->record, corelink_find_code(f.code));
    }
    // The code just past the last one, 108, must not be found, so a lookup that ran over the end
    // of the range would show here.
    EXPECT_EQ(tlecmd::find("109", true), nullptr);
    EXPECT_EQ(tlecmd::find("100", false), nullptr) << "command 100 is not in the table";
    EXPECT_EQ(tlecmd::find("NO_SUCH_COMMAND", false), nullptr);
}

// ---- The program against a command-channel server of this process ----------------------------

// What the server's handler saw of the last call, and what it answers.
struct Seen {
    // Guards all the members below. It also makes the struct impossible to copy, which is why the
    // tests fetch single members instead of a snapshot of the whole.
    std::mutex mu;
    // Counts calls since SetUp, so a test can prove that nothing reached the server.
    int calls = 0;
    int code = 0;  // the function code
    int cmd = -1;  // behind code 100: the emulation command
    // Set on management calls only. After a function code it still holds the value from the
    // management call before.
    bool pcmd_null = false;
    std::vector<uint8_t> rec;    // the record (code 100: the command's record)
    std::vector<uint8_t> extra;  // a carried buffer the handler read
    bool rebased = false;        // function code 101: CDB and sense pointers named the record's own
    // What the handler returns for the next calls. The program prints it as "result N", and a
    // value other than 0 makes it exit with status 1.
    int answer = 0;
};
// Global because the handler is passed as a plain function and has no argument through which a
// test could hand it an object. It outlives each test, so SetUp resets what the tests depend on.
Seen g_seen;

// Copies the incoming record into g_seen first and only then fills in an answer, so rec shows what
// the client sent and not what the server changed. The answer is written into the message's own
// record, which is how it travels back. The lock is held throughout, so a test cannot read a
// half-stored call.
int handler(ioctllib_msg *m) {
    std::lock_guard<std::mutex> g(g_seen.mu);
    Seen &s = g_seen;
    s.calls++;
    s.code = m->function_code;
    // Stays -1 for a function code, and the switch below uses that value to tell the two kinds of
    // call apart.
    s.cmd = -1;
    // Emptied on each call, so a test cannot mistake a buffer from an earlier run for its own.
    s.extra.clear();
    auto *b = static_cast<uint8_t *>(m->buffer);
    if (m->function_code == TLE_IOCTL_MGMT_CMD) {
        // For this code the buffer is an envelope with the command number and a pointer to the
        // record, not the record itself. From here on b is moved to the inner record, so the
        // switch can cast it the same way in both cases.
        auto *env = static_cast<TLE_IOCTL_REQ *>(m->buffer);
        s.cmd = env->iCmd;
        s.pcmd_null = env->pCmd == nullptr;
        b = static_cast<uint8_t *>(env->pCmd);
        // The envelope is read only for number and pointer, so the record's length comes from the
        // channel's entry. An unknown command keeps 0 and stores an empty record.
        size_t n = 0;
        if (const corelink_rec *e = corelink_find_cmd(env->iCmd)) n = e->size;
        // With a null record the length is forced to 0, so the range is empty and nothing is read
        // through the null pointer.
        s.rec.assign(b, b + (b ? n : 0));
    } else {
        s.rec.assign(b, b + m->buffer_length);
    }
    // A command without a case here goes back unchanged, so the client prints the values it sent.
    // The word array test with command 13 relies on that.
    switch (s.cmd) {
        // Reads as many bytes as the record's own iFileSize states. The test then compares them
        // with the file, which shows that both the pointer and the length arrived.
        case 2: {
            auto *r = reinterpret_cast<S_DEVSUPPORT_FILE *>(b);
            s.extra.assign(r->Buff, r->Buff + r->iFileSize);
            break;
        }
        // Answers with a list the client did not provide. The handler allocates two zeroed entries
        // and does not free them, so ownership passes on with the pointer. Only the second entry
        // is marked, with 77, so a client that saved just the first one would be noticed.
        case 12: {
            auto *r = reinterpret_cast<S_GETPRECONFIG_DRIVE_INFO *>(b);
            r->pDriveInfo = static_cast<PRECONFIG_DRIVE_INFO *>(calloc(2, sizeof(PRECONFIG_DRIVE_INFO)));
            r->pDriveInfo[1].iDriveType = 77;
            r->iReturned = 2;
            break;
        }
        // Fills fields of several kinds so that the printed record can be checked. The vendor text
        // holds a backslash and the byte 1 to exercise escaping, the element address is -1 to
        // exercise signed output, and 1 shifted left by 40 (1099511627776) does not fit in 32
        // bits.
        case 25: {
            auto *r = reinterpret_cast<S_GET_VDRIVE_INFO *>(b);
            strcpy(r->DriveInfo.sSerialNumber, "000000123456");
            strcpy(r->DriveInfo.sVendorID, "A\\B\x01");
            const uint64_t written = 1ull << 40;
            // Copied as bytes because the flat records follow the i386 layout, where a 64-bit
            // field may lie on a 4-byte boundary. memcpy asks for no alignment.
            memcpy(&r->DriveInfo.ullBytesWritten, &written, 8);
            r->DriveInfo.iEleAddress = -1;
            break;
        }
        case -1:
            if (m->function_code == TLE_IOCTL_SCSI_CMD) {
                auto *q = reinterpret_cast<IOCTL_SCSI_REQ *>(b);
                // The client named these two pointers as @CDB and @SenseData. The record now lies
                // at an address of the server's choosing, so the pointers must lead to the arrays
                // inside this copy and not to where the client had them.
                s.rebased = q->Req.CDB == q->CDB && q->Req.pSenseData == q->SenseData;
                // The test asks for 96 bytes and gets 40. The length is changed before the fill,
                // so exactly 40 bytes are written and the client can be checked for saving no more
                // than that.
                q->Req.uiDataLen = 40;  // completed short
                memset(q->Req.DataPtr, 0x5A, q->Req.uiDataLen);
                // A single non-zero byte in the third place, which must appear in the printed hex
                // as 0000050000.
                q->SenseData[2] = 5;
            } else if (m->function_code == TLE_IOCTL_PERF) {
                auto *p = reinterpret_cast<IOCTL_PERF *>(b);
                const uint64_t total = 65536;
                memcpy(&p->ullTotalBytes, &total, 8);
            }
            break;
    }
    return s.answer;
}

// Each test gets a fresh server in this process and runs the real program as a separate command
// against it. A test sets the answer, calls run, then checks the output and exit status on the
// client's side and g_seen on the server's side.
class tlecmd_program : public ::testing::Test {
  protected:
    // As a member it is constructed before SetUp and destroyed after TearDown, so it exists for
    // the whole time the channel is up. Each test has its own.
    BvTestSysroot root;
    void SetUp() override {
        // The same handler serves both callbacks. The assertion is fatal, and gtest then skips the
        // test body, so no program is started without a server.
        ASSERT_EQ(init_mgtcmd(handler, handler), 0);
        std::lock_guard<std::mutex> g(g_seen.mu);
        // Left over from the previous test in this process otherwise. BadInputSendsNothing expects
        // 0 calls, and a remaining non-zero answer would change the exit status of the next test's
        // runs.
        g_seen.calls = 0;
        g_seen.answer = 0;
    }
    void TearDown() override { shutdown_mgtcmd(); }
    // tlecmd with the arguments; its output (stderr joined) and exit status.
    std::string run(const std::string &args, int *status) {
        // The arguments are appended as one string, so a space separates them and a value must not
        // contain one.
        return bvtest_run(bvtest_binary_dir() + "/tools/tlecmd/tlecmd " + args, status);
    }
    int calls() {
        std::lock_guard<std::mutex> g(g_seen.mu);
        return g_seen.calls;
    }
    // The handler runs on the channel's threads: the test reads and sets what it shares under its lock.
    template <class T>
    T seen(T Seen::*field) {
        // Returns a copy made under the lock, so the caller can use a vector such as extra after
        // the lock is gone. A reference would let the next call change it underneath.
        std::lock_guard<std::mutex> g(g_seen.mu);
        return g_seen.*field;
    }
    // Takes effect for the calls that follow and stays until set again, so it has to come before
    // run.
    void answer(int a) {
        std::lock_guard<std::mutex> g(g_seen.mu);
        g_seen.answer = a;
    }
    // The last record received, as struct T. T must be a plain struct, since its bytes are
    // overwritten directly.
    template <class T>
    T rec() {
        std::lock_guard<std::mutex> g(g_seen.mu);
        T t{};
        // A wrong size is reported but does not stop the test, so the copy below is limited to the
        // smaller of the two sizes. If the record is too short, the rest of t keeps its zeros.
        EXPECT_EQ(g_seen.rec.size(), sizeof t);
        memcpy(&t, g_seen.rec.data(), std::min(sizeof t, g_seen.rec.size()));
        return t;
    }
};

TEST_F(tlecmd_program, CommandsByNumberAndNameCarryTheirFields) {
    // Any non-zero value would do to bring out exit status 1. This one must also come back
    // unchanged in the result line.
    answer(148);
    // The number, the full name, and the name in lower case without its prefix must all lead to
    // command 21 with an identical record.
    for (const char *name : {"21", "TLE_ADD_VIRTUAL_TAPE", "add_virtual_tape"}) {
        SCOPED_TRACE(name);
        int st = 0;
        std::string out = run(std::string(name) +
                                  " VLibVID=100 TapeVID=0x20 Tape.sBarCode=ABC123 Tape.ucMediaType=255"
                                  " Tape.ullMaxCapacityB=185489408 Tape.ucKeyBuf=00ff10",
                              &st);
        EXPECT_EQ(st, 1) << out;  // a non-zero answer
        // The record is printed even though the answer is not zero, and it comes before the result
        // line.
        EXPECT_NE(out.find("Tape.sBarCode=ABC123\n"), std::string::npos) << out;
        EXPECT_NE(out.find("\nresult 148\n"), std::string::npos) << out;
        EXPECT_EQ(seen(&Seen::code), TLE_IOCTL_MGMT_CMD);
        EXPECT_EQ(seen(&Seen::cmd), 21);
        S_ADD_VIRTUAL_TAPE r = rec<S_ADD_VIRTUAL_TAPE>();
        EXPECT_EQ(r.VLibVID, 100u);
        // Given as 0x20 on the command line, so 32 here shows that hexadecimal is accepted next to
        // decimal.
        EXPECT_EQ(r.TapeVID, 32u);
        EXPECT_STREQ(r.Tape.sBarCode, "ABC123");
        EXPECT_EQ(r.Tape.ucMediaType, 255);
        uint64_t cap;
        // Read as bytes for the same reason as in the handler: the 64-bit field may not be aligned
        // for direct access.
        memcpy(&cap, &r.Tape.ullMaxCapacityB, 8);
        EXPECT_EQ(cap, 185489408u);
        // The value 00ff10 becomes the bytes 00, FF and 10 in that order. Checking the second and
        // third shows that the leading zero byte was kept.
        EXPECT_EQ(r.Tape.ucKeyBuf[1], 0xFF);
        EXPECT_EQ(r.Tape.ucKeyBuf[2], 0x10);
    }
    // A command that reads no record sends a null one.
    answer(0);
    int st = 0;
    std::string out = run("TLE_DIAGNOSIS", &st);
    EXPECT_EQ(st, 0) << out;
    // Compared as a whole, since without a record there must be no field lines before the result.
    EXPECT_EQ(out, "result 0\n");
    EXPECT_EQ(seen(&Seen::cmd), 55);
    EXPECT_TRUE(seen(&Seen::pcmd_null));
}

TEST_F(tlecmd_program, ReturnedRecordIsPrintedFieldByField) {
    int st = 0;
    // Only VID is given. All the other fields printed below come from the handler or are zero, as
    // TapeVID shows: zero values are printed as well.
    std::string out = run("25 VID=7", &st);
    EXPECT_EQ(st, 0) << out;
    for (const char *line :
         {"VID=7\n", "DriveInfo.sSerialNumber=000000123456\n", "DriveInfo.sVendorID=A\\\\B\\x01\n",
          "DriveInfo.ullBytesWritten=1099511627776\n", "DriveInfo.iEleAddress=-1\n", "DriveInfo.TapeVID=0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // Word arrays go both ways, without their trailing zero words.
    out = run("13 iLibNo=4 iDrivesSupported=3,-1,0", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("\niDrivesSupported=3,-1\n"), std::string::npos) << out;
    S_GET_DRIVES_SUPPORTED_BY_LIB r = rec<S_GET_DRIVES_SUPPORTED_BY_LIB>();
    EXPECT_EQ(r.iDrivesSupported[1], -1);
    // A function code travels flat.
    out = run("-f 108 VID=5 iKBToTest=64", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_EQ(seen(&Seen::code), TLE_IOCTL_PERF);
    EXPECT_EQ(rec<IOCTL_PERF>().iKBToTest, 64);
    EXPECT_NE(out.find("\nullTotalBytes=65536\n"), std::string::npos) << out;
}

TEST_F(tlecmd_program, PointerFieldsCarryFiles) {
    const std::string file = root.sub("/tmp/dev.txt"), list = root.sub("/tmp/models"),
                      data = root.sub("/tmp/data");
    // The content is 41 bytes long, 8 for the first line with its newline and 33 for the second.
    // The iFileSize values below have to change with it.
    bvtest_write_file(file, "heading\n0[A] [B] [C] 1 10 1 0 1000 500 10");
    int st = 0;
    std::string out = run("2 iFileSize=41 Buff=in=" + file, &st);
    EXPECT_EQ(st, 0) << out;
    const std::vector<uint8_t> extra = seen(&Seen::extra);
    EXPECT_EQ(std::string(extra.begin(), extra.end()), bvtest_read_file(file));
    // The same with the record's only carried pointer named by its direction alone.
    out = run("2 iFileSize=41 in=" + file, &st);
    EXPECT_EQ(st, 0) << out;
    // A list the server allocates lands in the file, as many entries as it returned.
    out = run("12 iRequested=2 iDriveList=1,2 pDriveInfo=out=" + list, &st);
    EXPECT_EQ(st, 0) << out;
    // The two returned entries of 52 bytes each make 104. The byte count is printed among the
    // fields, directly before the result.
    EXPECT_NE(out.find("\npDriveInfo.bytes=104\nresult 0\n"), std::string::npos) << out;
    std::string models = bvtest_read_file(list);
    ASSERT_EQ(models.size(), 104u);
    int32_t type;
    // Offset 52 is the start of the second entry, and iDriveType is its first field. Reading 77
    // there proves that the whole list was saved and that entries follow each other without a gap.
    memcpy(&type, models.data() + 52, 4);
    EXPECT_EQ(type, 77);
    // Function code 101 as the console sends it: CDB and sense inside the record, data out.
    out =
        run("-f 101 Req.VID=3 Req.CDB=@CDB Req.CDBLen=6 CDB=120000006000 Req.uiDataLen=96 Req.DataPtr=out=" +
                data + " Req.pSenseData=@SenseData Req.uiSenseDataLen=32",
            &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_TRUE(seen(&Seen::rebased));
    // Holds the value the client sent, because the handler stores the record before it changes
    // anything.
    EXPECT_EQ(rec<IOCTL_SCSI_REQ>().CDB[4], 0x60);
    // Only what the device completed comes back.
    EXPECT_EQ(bvtest_read_file(data), std::string(40, 0x5A));
    EXPECT_NE(out.find("\nReq.uiDataLen=40\n"), std::string::npos) << out;
    // Two hex digits per byte: two zero bytes, the 05 set by the handler, then zeros again.
    // Starting at the newline keeps the match from landing on another field whose name ends the
    // same way.
    EXPECT_NE(out.find("\nSenseData=0000050000"), std::string::npos) << out;
    EXPECT_NE(out.find("\nReq.DataPtr.bytes=40\n"), std::string::npos) << out;
}

// Runs the program once per bad command line and expects a refusal with a matching message each
// time. The number of calls is checked once at the end, which covers all the cases together.
TEST_F(tlecmd_program, BadInputSendsNothing) {
    const std::string file = root.sub("/tmp/dev.txt");
    // Exactly 10 bytes, so that iFileSize=11 asks for one more than the file has, while 10 matches
    // and leaves the direction or the file name as the only mistake.
    bvtest_write_file(file, "0123456789");
    std::string thirty_three = "1";
    // Adds 32 more words to the first one, 33 in total, which is one more than iDrivesSupported
    // holds.
    for (int i = 1; i < 33; ++i) thirty_three += ",1";
    // A command line and a part of the message it must produce. Most limits are tried just past
    // the edge: 256 for a byte, 4294967296 for an unsigned and 2147483648 for a signed 32-bit
    // word, 13 characters for a 12-character bar code, and 16777217 bytes, which is 16 MiB plus
    // one. A case for a changed limit should stay next to the new edge.
    struct Case {
        std::string args, why;
    } cases[] = {
        {"", "usage"},
        {"999", "no command 999"},
        {"NO_SUCH_COMMAND", "no command NO_SUCH_COMMAND"},
        {"-f 100", "no function code 100"},
        {"21 Nothing=1", "S_ADD_VIRTUAL_TAPE has no field Nothing"},
        {"21 VLibVID", "not FIELD=VALUE"},
        {"21 VLibVID=1 VLibVID=2", "VLibVID given twice"},
        {"21 VLibVID=-1", "not a number of its range"},
        {"21 VLibVID=4294967296", "not a number of its range"},
        {"21 Tape.ucMediaType=256", "not a number of its range"},
        {"-f 108 iMBToTest=2147483648", "not a number of its range"},
        {"-f 108 iMBToTest=12abc", "not a number of its range"},
        {"21 Tape.sBarCode=ABCDEFGHIJKLM", "longer than the field's 12 characters"},
        {"21 Tape.ucKeyBuf=0g", "not hex digits"},
        {"21 Tape.ucKeyBuf=001", "not hex digits of at most"},
        {"13 iDrivesSupported=" + thirty_three, "more than the field's 32 words"},
        {"2 iFileSize=11 Buff=in=" + file, "holds 10 bytes; the record's fields give Buff 11"},
        {"2 iFileSize=10 Buff=out=" + file, "carries data to the server: give in=FILE"},
        {"2 iFileSize=10 Buff=in=/no/such/file", "cannot read /no/such/file"},
        {"73 uiDataLen=64 isDataOut=0 DataPtr=out=" + file + ",32", "32 bytes cannot hold the 64"},
        {"42 in=" + file, "has no single pointer field for in"},
        {"-f 101 Req.CallBackFn=@CDB", "is not carried by the command channel"},
        {"-f 101 Req.CDB=@Nothing", "no field Nothing to point at"},
        {"73 uiDataLen=16777217 isDataOut=1 DataPtr=in=" + file, "asks for more than may be sent"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        int st = 0;
        std::string out = run(c.args, &st);
        // Status 2 stands for input refused by the program itself. It differs from 1, which means
        // that the server was reached and gave a non-zero answer.
        EXPECT_EQ(st, 2) << out;
        // The reason is checked as well as the status, because a line refused for some other
        // mistake would also exit with 2.
        EXPECT_NE(out.find(c.why), std::string::npos) << out;
    }
    // Zero since SetUp, so none of the refused lines reached the handler, not even those whose
    // mistake lies in a file and not in the arguments.
    EXPECT_EQ(calls(), 0);
}

}  // namespace
