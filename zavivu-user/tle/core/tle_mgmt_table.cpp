// The command table: one line per emulation command code. A line whose handler is null names a
// command whose handler is not built; it answers 138 with the unsupported trace.
#include "tle_coalesce_switch.h"
#include "tle_create.h"
#include "tle_dev_cmds.h"
#include "tle_mgmt.h"
#include "tle_mgmt_cmds.h"
#include "tle_mgmt_moves.h"
#include "tle_mgmt_tapes.h"
#include "tle_mgmt_settings.h"
#include "tle_objstore.h"
#include "tle_rebuild.h"
#include "tle_repattach.h"
#include "tle_vault.h"

namespace {

// Gives a handler that takes its own record type the void pointer signature the table stores. The
// handler is a template argument, so each pair becomes a plain function whose address can stand in
// a constant table. The compiler checks the pair: a line that names a record other than the one
// its handler takes does not build. One record type may serve several handlers, as
// S_PHYS_INVENTORY does for codes 49 and 69.
template <class Rec, uint32_t (*F)(Rec *)>
uint32_t typed(void *p) {
    // The cast checks nothing at run time, since a void pointer carries neither type nor size.
    // Whoever calls through the table must therefore pass the record that belongs to that code; a
    // wrong one would be read with the wrong layout. Null goes through as null, so dealing with it
    // is left to the handler, whose result comes back unchanged.
    return F(static_cast<Rec *>(p));
}

// The counterpart for a handler without a parameter, used by code 84. The pointer it is given is
// dropped unread, so the caller may pass anything, null included. Handlers that already take a
// void pointer, such as M_AcceptAndIgnore or those of codes 112 to 118, stand in the table without
// either wrapper.
template <uint32_t (*F)()>
uint32_t no_record(void *) {
    return F();
}

// clang-format off
const TLE_MGMT_CMD kTable[] = {
    {1, "TLE_SET_CLIENT_ID", M_AcceptAndIgnore, false},
    {2, "TLE_DEVSUPPORT_FILE", typed<S_DEVSUPPORT_FILE, M_SendDevSupportFile>, true},
    {3, "TLE_ATTACH_REPOSITORY", typed<S_ATTACH_REPOSITORY, M_AttachRepository>, true},
    {4, "TLE_DETACH_REPOSITORY", typed<S_DETACH_REPOSITORY, M_DetachRepository>, true},
    {5, "TLE_ASSIGN_PHYSICAL_LIB", typed<S_ASSIGN_PHYSICAL_LIB, M_AssignPhysicalLibrary>, true},
    {6, "TLE_ASSIGN_PHYSICAL_DRIVE", typed<S_ASSIGN_PHYSICAL_DRIVE, M_AssignPhysicalDrive>, true},
    {7, "TLE_UNASSIGN_PHYSICAL_LIB", typed<S_UNASSIGN_PHYSICAL_LIB, M_UnAssignPhysicalLibrary>, true},
    {8, "TLE_UNASSIGN_PHYSICAL_DRIVE", typed<S_UNASSIGN_PHYSICAL_DRIVE, M_UnAssignPhysicalDrive>, true},
    {9, "TLE_GET_NOPRECONFIGURED_LIBS", typed<S_GET_NOPRECONFIGURED_LIBS, M_GetNoPreconfiguredLibs>, true},
    {10, "TLE_GETNOPRECONFIGURED_DRIVES", typed<S_GET_NOPRECONFIGURED_DRIVES, M_GetNoPreConfiguredDrives>, true},
    {11, "TLE_GETPRECONFIG_LIB_INFO", typed<S_GETPRECONFIG_LIB_INFO, M_GetPreconfigLibInfo>, true},
    {12, "TLE_GETPRECONFIG_DRIVE_INFO", typed<S_GETPRECONFIG_DRIVE_INFO, M_GetPreconfigDriveInfo>, true},
    {13, "TLE_GET_DRIVES_SUPPORTED_BY_LIB", typed<S_GET_DRIVES_SUPPORTED_BY_LIB, M_GetDrivesSupportedByLib>, true},
    {14, "TLE_GET_NOVIRTUAL_LIBS", typed<S_GET_NOVIRTUAL_LIBS, M_GetNoVirtualLibraries>, true},
    {15, "TLE_GET_VIRTUALLIB_INFO", typed<S_GET_VIRTUALLIB_INFO, M_GetVirtualLibraryInfo>, true},
    {16, "TLE_GET_TAPEINFO_IN_VLIB", typed<S_GET_TAPEINFO_IN_VLIB, M_GetTapeInfoInVLib>, true},
    {17, "TLE_ADD_VIRTUAL_LIB", typed<S_ADD_VIRTUAL_LIB, M_AddVirtualLibrary>, true},
    {18, "TLE_DEL_VIRTUAL_LIB", typed<S_DEL_VIRTUAL_LIB, M_DeleteVirtualLibrary>, true},
    {19, "TLE_ADD_VIRTUAL_DRIVE", typed<S_ADD_VIRTUAL_DRIVE, M_AddVirtualDrive>, true},
    {20, "TLE_DEL_VIRTUAL_DRIVE", typed<S_DEL_VIRTUAL_DRIVE, M_DeleteVirtualDrive>, true},
    {21, "TLE_ADD_VIRTUAL_TAPE", typed<S_ADD_VIRTUAL_TAPE, M_AddVirtualTape>, true},
    {22, "TLE_DEL_VIRTUAL_TAPE", typed<S_DEL_VIRTUAL_TAPE, M_DeleteVirtualTape>, true},
    {23, "TLE_ADD_STANDALONE_VIRTUALDRIVE", typed<S_ADD_STANDALONE_VIRTUALDRIVE, M_AddStandAloneVirtualDrive>, true},
    {24, "TLE_DELSTANDALONE_VIRTUALDRIVE", typed<S_DELSTANDALONE_VIRTUALDRIVE, M_DeleteStandAloneVirtualDrive>, true},
    {25, "TLE_GET_VDRIVE_INFO", typed<S_GET_VDRIVE_INFO, M_GetVDriveInfo>, true},
    {26, "TLE_GET_VTAPE_INFO", typed<S_GET_VTAPE_INFO, M_GetVTapeInfo>, true},
    {27, "TLE_MOVE_TAPEFROMSLOTTODRIVE", typed<S_MOVE_TAPEFROMSLOTTODRIVE, M_MoveTapeFromSlotToDrive>, true},
    {28, "TLE_MOVE_TAPEFROMDRIVETOSLOT", typed<S_MOVE_TAPEFROMDRIVETOSLOT, M_MoveTapeFromDrivetoSlot>, true},
    {29, "TLE_MOVE_TAPEFROMIESLOTTODRIVE", M_AcceptAndIgnore, true},
    {30, "TLE_MOVE_TAPEFROMIESLOTTOSLOT", M_AcceptAndIgnore, true},
    {31, "TLE_MOVE_TAPEFROMSLOTTOSLOT", typed<S_MOVE_TAPEFROMSLOTTOSLOT, M_MoveTapeFromSlotToSlot>, true},
    {32, "TLE_MOVE_TAPETOVIRTUALVAULT", typed<S_MOVE_TAPETOVIRTUALVAULT, M_MoveTapeToVirtualVault>, true},
    {33, "TLE_RESET_LIB", typed<S_RESET_LIB, M_ResetLibrary>, true},
    {34, "TLE_SET_VTAPE_PROPERTIES", typed<S_SET_VTAPE_PROPERTIES, M_SetVTapeProperties>, true},
    {35, "TLE_GET_VAULT_INFO", M_GetVaultInfo, true},
    {36, "TLE_GET_TAPELIST_IN_VAULT", typed<S_GET_TAPELIST_IN_VAULT, M_GetTapeListInVault>, true},
    {37, "TLE_ADD_TAPETO_VAULT", typed<S_ADD_TAPETO_VAULT, M_AddTapeToVault>, true},
    {38, "TLE_DEL_TAPEFROM_VIRTUAL_VAULT", typed<S_DEL_TAPEFROM_VIRTUAL_VAULT, M_DeleteTapeFromVirtualVault>, true},
    {39, "TLE_VIMPORT_TAPETO_LIB", typed<S_VIMPORT_TAPETO_LIB, M_VImportTapeToLib>, true},
    {40, "TLE_VIMPORT_TAPETO_DRIVE", typed<S_VIMPORT_TAPETO_DRIVE, M_VImportTapeToDrive>, true},
    {41, "TLE_PHYSEXPORT_TO_DRIVE", typed<S_PHYSEXPORT_TO_DRIVE, M_PhysExportToDrive>, true},
    {42, "TLE_PHYSEXPORT_TO_LIB", typed<S_PHYSEXPORT_TO_LIB, M_PhysExportToLib>, true},
    {43, "TLE_GET_PHYS_LIB_INFO", typed<S_GET_PHYS_LIB_INFO, M_GetPhysLibraryInfo>, true},
    {44, "TLE_GET_PHYS_DRIVE_INFO", typed<S_GET_PHYS_DRIVE_INFO, M_GetPhysDriveInfo>, true},
    {45, "TLE_GET_PTAPE_LIST", typed<S_GET_PTAPE_LIST, M_GetPTapeList>, true},
    {46, "TLE_PHYS_ERASE_TAPES", M_AcceptAndIgnore, false},
    {47, "TLE_PIMPORT_TAPE_FROM_LIB", typed<S_PIMPORT_TAPE_FROM_LIB, M_PImportTapeFromLib>, true},
    {48, "TLE_PIMPORT_TAPE_FROM_DRIVE", typed<S_PIMPORT_TAPE_FROM_DRIVE, M_PImportTapeFromDrive>, true},
    {49, "TLE_PHYS_INVENTORY", typed<S_PHYS_INVENTORY, M_PhysInventory>, true},
    {50, "TLE_PHYS_RESETLIB", typed<S_PHYS_RESETLIB, M_PhysResetLibrary>, true},
    {51, "TLE_GET_NO_JOBSINQ", typed<S_GET_NO_JOBSINQ, M_GetNoJobsInQ>, true},
    {52, "TLE_GET_JOB_INFO", typed<S_GET_JOB_INFO, M_GetJobInfo>, true},
    {53, "TLE_CANCEL_JOB", typed<S_CANCEL_JOB, M_CancelJob>, true},
    {54, "TLE_REPORT_REQUIRED_TAPES", M_AcceptAndIgnore, false},
    {55, "TLE_DIAGNOSIS", M_AcceptAndIgnore, false},
    {56, "TLE_CREAT_VTAPE_IN_SA_DRIVE", typed<S_CREAT_VTAPE_IN_SA_DRIVE, M_CreateVTapeInSADrive>, true},
    {57, "TLE_MAX_MEDIA_TYPES", typed<S_MAX_MEDIA_TYPES, M_GetMaxMediaTypes>, true},
    {58, "TLE_GET_MEDIA_TYPE_STRINGS", typed<S_GET_MEDIA_TYPE_STRINGS, M_GetMediaTypeStrings>, true},
    {59, "TLE_SET_LIB_ARCH_POLICY", typed<S_SET_LIB_ARCH_POLICY, M_SetLibArchPolicy>, true},
    {60, "TLE_SET_VTAPE_ARCH_POLICY", typed<S_SET_VTAPE_ARCH_POLICY, M_SetVTapeArchPolicy>, true},
    {61, "TLE_GET_COMPRESSION_MODE", typed<S_GET_COMPRESSION_MODE, M_GetCompressionMode>, true},
    {62, "TLE_SET_COMPRESSION_MODE", typed<S_SET_COMPRESSION_MODE, M_SetCompressionMode>, true},
    {63, "TLE_MODIFY_SERIAL_NUMBER", typed<S_MODIFY_SERIAL_NUMBER, M_ModifySerialNumber>, true},
    {64, "TLE_SET_VLIBRARY_PROPERTY", typed<S_SET_VLIBRARY_PROPERTY, M_SetVLibProperty>, true},
    {65, "TLE_SET_VSADRIVE_PROPERTY", M_AcceptAndIgnore, false},
    {66, "TLE_ENABLE_HARLANK400", typed<S_ENABLE_HARLANK400, M_EnableK400Library>, true},
    {69, "TLE_PHYS_INVENTORY2", typed<S_PHYS_INVENTORY, M_PhysInventory2>, true},
    {70, "TLE_GET_ENABLED_LIB_STATUS", typed<S_GET_ENABLED_LIB_STATUS, M_GetEnabledLibStatus>, true},
    {71, "TLE_SAVE_FILE", typed<S_SAVE_FILE, M_SaveFile>, true},
    {72, "TLE_RESTORE_FILE", typed<S_RESTORE_FILE, M_RestoreFile>, true},
    {73, "TLE_EXECUTE_SCSI_CMD", typed<S_EXECUTE_SCSI_CMD, M_ExecuteSCSICmd>, true},
    {74, "TLE_GET_USED_BLOCKS_LIST", typed<S_GET_USED_BLOCKS_LIST, M_GetUsedBlocksListOnVTape>, true},
    {75, "TLE_ASSIGN_VDEV_TO_LOCAL_SYSTEM", typed<S_ASSIGN_VDEV_TO_LOCAL_SYSTEM, M_AssignVDevToLocalSystem>, true},
    {76, "TLE_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM", typed<S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM, M_UnAssignVDevFromLocalSystem>, true},
    {77, "TLE_UPDATE_REPLICATION_STATUS", typed<S_UPDATE_REPLICATION_STATUS, M_UpdateReplicationStatus>, true},
    {78, "TLE_LOAD_EJECTED_TAPE", typed<S_LOAD_EJECTED_TAPE, M_LoadEjectedTape>, true},
    {79, "TLE_CHECK_IF_TAPE_EXISTS", typed<S_CHECK_IF_TAPE_EXISTS, M_CheckIfTapeExists>, true},
    {80, "TLE_GET_LIST_OF_TAPES_BEING_EXPORTED", typed<S_GET_LIST_OF_TAPES_BEING_EXPORTED, M_GetListOfTapesBeingExported>, true},
    {81, "TLE_ADD_ACSLS", typed<S_ADD_ACSLS, M_AddACSLSLibrary>, true},
    {84, "TLE_REINIT_PHYSICAL_DEVICES", no_record<M_ReinitPhysicalDevices>, false},
    {85, "TLE_SET_TAPE_CACHING_POLICY", typed<S_SET_LIB_TAPE_CACHING_POLICY, M_SetTapeCachingPolicy>, true},
    {86, "TLE_DELETE_LEAST_USED_MIGRATED_TAPES", typed<S_DELETE_LEAST_USED_MIGRATED_TAPES, M_DeleteLeastUsedMigratedTapes>, true},
    {87, "TLE_GET_COALESCE_CONFIGURATION", typed<S_GET_COALESCE_CONFIGURATION, M_GetCoalesceConfiguration>, true},
    {88, "TLE_SET_COALESCE_CONFIGURATION", typed<S_SET_COALESCE_CONFIGURATION, M_SetCoalesceConfiguration>, true},
    {89, "TLE_GET_SERIAL_NUMBER", typed<S_MODIFY_SERIAL_NUMBER, M_GetSerialNumber>, true},
    {90, "TLE_SET_TIMEZONE", typed<S_SET_TIMEZONE, M_SET_TIMEZONE>, true},
    {91, "TLE_RECLAIM_VIRTUAL_TAPE", typed<S_RECLAIM_VIRTUAL_TAPE, M_ReclaimVirtualTape>, true},
    {93, "TLE_SET_DISK_CAPACITY_THRESHOLD", typed<S_SET_DISK_CAPACITY_THRESHOLD, M_SetDiskCapacityThreshold>, true},
    {94, "TLE_GET_RECLAMATION_TAPE_LIST", typed<S_GETRECLAIM_TAPE_LIST, M_GetReclamationTapeList>, true},
    {95, "TLE_SET_ATTACH_REP_MODE", typed<S_SET_ATTACH_REP_MODE, M_SetAttachRepMode>, true},
    {96, "TLE_ERASE_ALL_VOLUMES", typed<S_ERASE_ALL_VOLUMES, M_EraseAllVolumes>, true},
    {97, "TLE_MANUAL_MIGRATE_TO_TAPE", typed<S_MIGRATE_TAPE, M_ManualMigrateToTape>, true},
    {98, "TLE_DISABLE_TAPE_CACHING_POLICY", typed<S_DISABLE_LIB_TAPE_CACHING_POLICY, M_DisableTapeCachingPolicy>, true},
    {101, "TLE_CHECK_IF_STUBTAPE_HAS_PTAPE", typed<S_STUB_HAS_PTAPE, M_CheckStubHasPTape>, true},
    {103, "TLE_CHANGE_JOB_STATUS", typed<S_CHANGE_JOB_STATUS, M_ChangeJobStatus>, true},
    {104, "TLE_TAPE_SHRED", typed<S_TAPE_SHRED, M_TapeShredding>, true},
    {105, "TLE_CANCEL_TAPE_SHRED", typed<S_CANCEL_TAPE_SHRED, M_CancelTapeShredding>, true},
    {106, "TLE_TAPE_SHRED_STATUS", typed<S_TAPE_SHRED_STATUS, M_GetTapeShreddingStatus>, true},
    {108, "TLE_REPORT_VTL_SERVER_CAPACITY_USAGE", typed<S_VTL_CAPACITY_USAGE, M_ReportVTLServerCapacityUsage>, true},
    {109, "TLE_GET_PTAPE_LIST_IN_SCRATCH_CATEGORY", typed<S_GET_PTAPE_LIST, M_GetPTapeListInScratchCategory>, true},
    {110, "TLE_ASSIGN_TAPE_TO_VTL_CATEGORY", typed<S_CHANGE_CATEGORY_OF_TAPE, M_AssignTapeToVTLCategory>, true},
    {111, "TLE_UNASSIGN_TAPE_FROM_VTL_CATEGORY", typed<S_CHANGE_CATEGORY_OF_TAPE, M_UnassignTapeFromVTLCategory>, true},
    {112, "TLE_INIT_OBJ_MGMT", M_InitializeObjMgmt, true},
    {113, "TLE_CLEANUP_OBJ_MGMT", M_CleanUpObjMgmt, true},
    {114, "TLE_CREATE_OBJ", M_CreateNewObj, true},
    {115, "TLE_DELETE_OBJ", M_DeleteObj, true},
    {116, "TLE_CLOSE_OBJ", M_CloseObj, true},
    {117, "TLE_READ_OBJ", M_ReadObj, true},
    {118, "TLE_WRITE_OBJ", M_WriteObj, true},
    {119, "TLE_GET_NUMBER_OF_AVAILABLE_SLOTS", typed<S_GET_NUMBER_OF_AVAILABLE_SLOTS, M_GetNumberOfAvailableSlots>, true},
    {120, "TLE_CHECK_REPOSITORY", typed<S_CHECK_REPOSITORY, M_CheckRepository>, true},
    {121, "TLE_CONTINUE_REPOSITORY_INIT", typed<S_CONTINUE_REPOSITORY_INIT, M_ContinueRepositoryInit>, true},
    {122, "TLE_SET_VIRTUALDRIVE_WWNN", typed<S_SET_VIRTUALDRIVE_WWNN, M_SetVirtualDriveWWNN>, true},
    {123, "TLE_REMOVE_VIRTUALDRIVE_WWNN", typed<S_REMOVE_VIRTUALDRIVE_WWNN, M_RemoveVirtualDriveWWNN>, true},
    {224, "TLE_CHANGE_TAPE_VID", typed<S_CHANGE_TAPE_VID, M_ChangeTapeVID>, true},
};
// clang-format on

constexpr int kCount = int(sizeof kTable / sizeof kTable[0]);

// Indexed by code, built once from the table.
struct Index {
    // One slot for each code from 0 to 224, the highest in the table. Codes without a line, such
    // as 0, 67, 92 or 124 to 223, keep the null set here. A command with a higher code needs a
    // larger array and a matching change to the limit in TLEFindMgmtCmd.
    const TLE_MGMT_CMD *by_code[225] = {};
    Index() {
        // The code is used as a subscript without a check, so each iCmd in the table must lie
        // within 0 to 224. If two lines had the same code, the later would silently replace the
        // earlier. A slot holds the address of the table line, not a copy: code 84 leads to
        // kTable[79], because the gaps at 67, 68, 82 and 83 take up no lines.
        for (const auto &e : kTable) by_code[e.iCmd] = &e;
    }
};

}  // namespace

// Finds a command's line by its code, without searching the table. Null means that the code has no
// line, as for 92; a line that exists but has a null handler is still returned, so a caller has to
// test the two cases separately. The line belongs to the table and lives as long as the program:
// it is not to be freed.
const TLE_MGMT_CMD *TLEFindMgmtCmd(int iCmd) {
    // Built on the first call and only read afterwards. C++ makes the initialisation of a local
    // static safe when several threads arrive at once, so the lookup needs no lock.
    static const Index index;
    // The code is signed, so both ends are tested before it becomes a subscript: -1 and 225 get
    // null, 0 and 224 go on. The upper limit has to stay one below the size of by_code.
    if (iCmd < 0 || iCmd > 224) return nullptr;
    return index.by_code[iCmd];
}

// Gives access to the whole table in its written order, for callers that walk it. The count is the
// number of lines, taken from the array's size, so a new line is included by itself; count must
// not be null. Positions are not codes: entry 0 is code 1 and entry 66 is code 69, so a lookup by
// code belongs in TLEFindMgmtCmd.
const TLE_MGMT_CMD *TLEMgmtCmdTable(int *count) {
    *count = kCount;
    return kTable;
}
