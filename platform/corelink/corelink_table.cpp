// The product's marshalling table. Codes 1 to 99 and 102 to 108 hold no pointers and travel flat;
// every record that holds pointers (code 101's request among them) gets one line here, next to the
// header that defines it.
#include "corelink_table.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "tle_ioctl_req.h"
#include "tle_mgt_records.h"
#include "corelink_wire.h"

namespace {

// Chooses the layout of the record behind pCmd from the envelope's own command number. With iCmd
// 71 it yields the S_SAVE_FILE entry, whose file data then belongs to the same request. An
// unlisted command yields null.
const corelink_rec *envelope_cmd(const void *rec) {
    return corelink_find_cmd(static_cast<const TLE_IOCTL_REQ *>(rec)->iCmd);
}

// Function code 101: the request's CDB, data and sense travel with it; the callback is the server's.
int scsi_req_check(const void *rec) {
    // The table describes DataPtr as one run of uiDataLen bytes, which does not fit a
    // scatter/gather list, so a request with any nonzero uiUseSG is refused with -EINVAL.
    return static_cast<const IOCTL_SCSI_REQ *>(rec)->Req.uiUseSG != 0 ? -EINVAL : 0;
}
// Directions are named from the server's side: data written to the device goes in with the
// request, data read from it comes out with the reply. Only the exact value 1 means a write; every
// other value, not just 0, is treated as a read.
corelink_kind scsi_req_dir(const void *rec) {
    return static_cast<const IOCTL_SCSI_REQ *>(rec)->Req.isDataOut == 1 ? CL_IN : CL_OUT;
}
int64_t scsi_req_cdb(const void *rec) {
    // This is the caller's number as it stands. The limit of 16 bytes is kept in the table entry,
    // beside this getter.
    return static_cast<const IOCTL_SCSI_REQ *>(rec)->Req.CDBLen;
}
// As sent the data's room; as returned the completed length, all that comes back.
int64_t scsi_req_data(const void *rec) {
    return static_cast<const IOCTL_SCSI_REQ *>(rec)->Req.uiDataLen;
}
// Sense comes back into at most the caller's stated buffer, else the record's 32 bytes.
int64_t scsi_req_sense(const void *rec) {
    // A length of 0 means that none was stated and gives the full 32; 20 stays 20, and 64 is cut
    // to 32. The result therefore never exceeds the 32 given as the field's cap in the table, and
    // the two numbers must change together.
    uint32_t n = static_cast<const IOCTL_SCSI_REQ *>(rec)->Req.uiSenseDataLen;
    return n == 0 ? 32 : std::min<uint32_t>(n, 32);
}
// Caps the data of both SCSI paths, function code 101 and emulation command 73. It also enters the
// frame bound, so raising it can raise the bound for every call.
constexpr int64_t kScsiDataMax = TLE_MGT_MAX_SCSI_DATA;
// One object read or write moves at most what the saved file, the largest other record, carries: the
// object area (TLE_OBJ_DATA_BLOCKS) would otherwise set the frame bound of every call; a larger move
// takes several calls.
constexpr int64_t kObjMoveBlocks = TLE_SAVE_FILE_MAX / 512;

// The same rule as scsi_req_dir, but read from command 73's own record, where isDataOut lies at
// the top level and not inside Req.
corelink_kind exec_scsi_dir(const void *rec) {
    return static_cast<const S_EXECUTE_SCSI_CMD *>(rec)->isDataOut == 1 ? CL_IN : CL_OUT;
}

// One line per record.
// clang-format off
const corelink_table &code_table() {
    // Built on the first call and kept until the program ends, so the entry addresses that find
    // returns stay usable. An entry gives the record's name, its size, an optional check of the
    // whole record, and its pointer fields. For code 101 these are the CDB going in, the data
    // whose direction is read from the record, the sense coming out, and two opaque values. A
    // field's offset and its count getters must refer to the same structure that the size is taken
    // from, or the wrong bytes would be read as a pointer or a length.
    static const corelink_table table = {
        {100, {"TLE_IOCTL_REQ", sizeof(TLE_IOCTL_REQ), nullptr, {cl_record(offsetof(TLE_IOCTL_REQ, pCmd), envelope_cmd)}}},
        {101, {"IOCTL_SCSI_REQ", sizeof(IOCTL_SCSI_REQ), scsi_req_check, {cl_in(offsetof(IOCTL_SCSI_REQ, Req.CDB), 1, scsi_req_cdb, 16), cl_data(offsetof(IOCTL_SCSI_REQ, Req.DataPtr), scsi_req_dir, 1, scsi_req_data, scsi_req_data, kScsiDataMax), cl_out(offsetof(IOCTL_SCSI_REQ, Req.pSenseData), 1, scsi_req_sense, nullptr, 32), cl_opaque(offsetof(IOCTL_SCSI_REQ, Req.CallBackFn)), cl_opaque(offsetof(IOCTL_SCSI_REQ, Req.param))}}},
    };
    return table;
}

// Emulation commands, reached through code 100's envelope or exec_tlecmd. A command must be listed
// even when its record is flat: the envelope carries only its address. One line per command, in the
// sections of tle_mgt_records.h.
const corelink_table &cmd_table() {
    // Command numbers are a separate space from function codes: 100 here is S_GET_PTAPE_LIST,
    // while function code 100 is the envelope. Several commands may share a record, as 45, 100 and
    // 109 do, but each number needs its own line. Counts are in elements, not bytes: for command
    // 42, iNoTapes of 10 means 40 bytes behind pVTapeList and 10 PHYS_TAPE_INFO structures behind
    // pPTapeList. A buffer that is not a list needs a positive cap, and no command may itself hold
    // a nested record; breaking either rule makes largest_frame abort.
    static const corelink_table table = {
        // Repository store: vault, saved file, object store.
        {35, {"S_GET_VAULT_INFO", sizeof(S_GET_VAULT_INFO), nullptr, {}}},
        {71, {"S_SAVE_FILE", sizeof(S_SAVE_FILE), nullptr, {cl_in(offsetof(S_SAVE_FILE, ucFileData), 1, cl_get<&S_SAVE_FILE::uiFileSizeB>, TLE_SAVE_FILE_MAX)}}},
        {72, {"S_RESTORE_FILE", sizeof(S_RESTORE_FILE), nullptr, {cl_out(offsetof(S_RESTORE_FILE, ucFileData), 1, cl_get<&S_RESTORE_FILE::uiFileSizeB>, cl_get<&S_RESTORE_FILE::uiFileSizeB>, TLE_SAVE_FILE_MAX)}}},
        {112, {"S_INIT_OBJ_MGMT", sizeof(S_INIT_OBJ_MGMT), nullptr, {}}},
        {113, {"S_CLEANUP_OBJ_MGMT", sizeof(S_CLEANUP_OBJ_MGMT), nullptr, {}}},
        {114, {"S_CREATE_OBJ", sizeof(S_CREATE_OBJ), nullptr, {}}},
        {115, {"S_DELETE_OBJ", sizeof(S_DELETE_OBJ), nullptr, {}}},
        {116, {"S_CLOSE_OBJ", sizeof(S_CLOSE_OBJ), nullptr, {}}},
        {117, {"S_READ_OBJ", sizeof(S_READ_OBJ), nullptr, {cl_out(offsetof(S_READ_OBJ, buf), 512, cl_get<&S_READ_OBJ::uiSizeInBlocks>, nullptr, kObjMoveBlocks)}}},
        {118, {"S_WRITE_OBJ", sizeof(S_WRITE_OBJ), nullptr, {cl_in(offsetof(S_WRITE_OBJ, buf), 512, cl_get<&S_WRITE_OBJ::uiSizeInBlocks>, kObjMoveBlocks)}}},
        // Repository attach and detach; creating libraries and drives.
        {2, {"S_DEVSUPPORT_FILE", sizeof(S_DEVSUPPORT_FILE), nullptr, {cl_in(offsetof(S_DEVSUPPORT_FILE, Buff), 1, cl_get<&S_DEVSUPPORT_FILE::iFileSize>, TLE_MGT_MAX_SUPPORT_FILE, 1)}}},
        {3, {"S_ATTACH_REPOSITORY", sizeof(S_ATTACH_REPOSITORY), nullptr, {}}},
        {4, {"S_DETACH_REPOSITORY", sizeof(S_DETACH_REPOSITORY), nullptr, {}}},
        {9, {"S_GET_NOPRECONFIGURED_LIBS", sizeof(S_GET_NOPRECONFIGURED_LIBS), nullptr, {}}},
        {10, {"S_GET_NOPRECONFIGURED_DRIVES", sizeof(S_GET_NOPRECONFIGURED_DRIVES), nullptr, {}}},
        {11, {"S_GETPRECONFIG_LIB_INFO", sizeof(S_GETPRECONFIG_LIB_INFO), nullptr, {cl_list(offsetof(S_GETPRECONFIG_LIB_INFO, pLibInfo), sizeof(PRECONFIG_LIB_INFO), cl_span<&S_GETPRECONFIG_LIB_INFO::iStartLibNo, &S_GETPRECONFIG_LIB_INFO::iEndLibNo, 1>, nullptr, 32)}}},
        {12, {"S_GETPRECONFIG_DRIVE_INFO", sizeof(S_GETPRECONFIG_DRIVE_INFO), nullptr, {cl_list(offsetof(S_GETPRECONFIG_DRIVE_INFO, pDriveInfo), sizeof(PRECONFIG_DRIVE_INFO), cl_get<&S_GETPRECONFIG_DRIVE_INFO::iRequested>, cl_get<&S_GETPRECONFIG_DRIVE_INFO::iReturned>, 32)}}},
        {13, {"S_GET_DRIVES_SUPPORTED_BY_LIB", sizeof(S_GET_DRIVES_SUPPORTED_BY_LIB), nullptr, {}}},
        {15, {"S_GET_VIRTUALLIB_INFO", sizeof(S_GET_VIRTUALLIB_INFO), nullptr, {}}},
        {17, {"S_ADD_VIRTUAL_LIB", sizeof(S_ADD_VIRTUAL_LIB), nullptr, {}}},
        {19, {"S_ADD_VIRTUAL_DRIVE", sizeof(S_ADD_VIRTUAL_DRIVE), nullptr, {}}},
        {23, {"S_ADD_STANDALONE_VIRTUALDRIVE", sizeof(S_ADD_STANDALONE_VIRTUALDRIVE), nullptr, {}}},
        {84, {"TLE_REINIT_PHYSICAL_DEVICES", 0, nullptr, {}}},
        {95, {"S_SET_ATTACH_REP_MODE", sizeof(S_SET_ATTACH_REP_MODE), nullptr, {}}},
        {120, {"S_CHECK_REPOSITORY", sizeof(S_CHECK_REPOSITORY), nullptr, {}}},
        {121, {"S_CONTINUE_REPOSITORY_INIT", sizeof(S_CONTINUE_REPOSITORY_INIT), nullptr, {}}},
        {122, {"S_SET_VIRTUALDRIVE_WWNN", sizeof(S_SET_VIRTUALDRIVE_WWNN), nullptr, {}}},
        {123, {"S_REMOVE_VIRTUALDRIVE_WWNN", sizeof(S_REMOVE_VIRTUALDRIVE_WWNN), nullptr, {}}},
        // Commands whose handler reads no record: the envelope's address arrives as null.
        {1, {"TLE_SET_CLIENT_ID", 0, nullptr, {}}},
        {46, {"TLE_PHYS_ERASE_TAPES", 0, nullptr, {}}},
        {54, {"TLE_REPORT_REQUIRED_TAPES", 0, nullptr, {}}},
        {55, {"TLE_DIAGNOSIS", 0, nullptr, {}}},
        {65, {"TLE_SET_VSADRIVE_PROPERTY", 0, nullptr, {}}},
        {29, {"TLE_MOVE_TAPEFROMIESLOTTODRIVE", 12, nullptr, {}}},
        {30, {"TLE_MOVE_TAPEFROMIESLOTTOSLOT", 12, nullptr, {}}},
        // Tape management: tapes, libraries and drives described, moved, changed and deleted.
        {16, {"S_GET_TAPEINFO_IN_VLIB", sizeof(S_GET_TAPEINFO_IN_VLIB), nullptr, {cl_list(offsetof(S_GET_TAPEINFO_IN_VLIB, pTape), sizeof(VTAPE_INFO), cl_get<&S_GET_TAPEINFO_IN_VLIB::iAllocated>, cl_get<&S_GET_TAPEINFO_IN_VLIB::iReturned>, TLE_MGT_MAX_LIST)}}},
        {18, {"S_DEL_VIRTUAL_LIB", sizeof(S_DEL_VIRTUAL_LIB), nullptr, {}}},
        {20, {"S_DEL_VIRTUAL_DRIVE", sizeof(S_DEL_VIRTUAL_DRIVE), nullptr, {}}},
        {21, {"S_ADD_VIRTUAL_TAPE", sizeof(S_ADD_VIRTUAL_TAPE), nullptr, {}}},
        {22, {"S_DEL_VIRTUAL_TAPE", sizeof(S_DEL_VIRTUAL_TAPE), nullptr, {}}},
        {24, {"S_DELSTANDALONE_VIRTUALDRIVE", sizeof(S_DELSTANDALONE_VIRTUALDRIVE), nullptr, {}}},
        {26, {"S_GET_VTAPE_INFO", sizeof(S_GET_VTAPE_INFO), nullptr, {}}},
        {27, {"S_MOVE_TAPEFROMSLOTTODRIVE", sizeof(S_MOVE_TAPEFROMSLOTTODRIVE), nullptr, {}}},
        {28, {"S_MOVE_TAPEFROMDRIVETOSLOT", sizeof(S_MOVE_TAPEFROMDRIVETOSLOT), nullptr, {}}},
        {31, {"S_MOVE_TAPEFROMSLOTTOSLOT", sizeof(S_MOVE_TAPEFROMSLOTTOSLOT), nullptr, {}}},
        {32, {"S_MOVE_TAPETOVIRTUALVAULT", sizeof(S_MOVE_TAPETOVIRTUALVAULT), nullptr, {}}},
        {34, {"S_SET_VTAPE_PROPERTIES", sizeof(S_SET_VTAPE_PROPERTIES), nullptr, {}}},
        {36, {"S_GET_TAPELIST_IN_VAULT", sizeof(S_GET_TAPELIST_IN_VAULT), nullptr, {cl_list(offsetof(S_GET_TAPELIST_IN_VAULT, pTapeList), sizeof(VTAPE_INFO), cl_get<&S_GET_TAPELIST_IN_VAULT::iAllocated>, cl_get<&S_GET_TAPELIST_IN_VAULT::iReturned>, TLE_MGT_MAX_LIST)}}},
        {37, {"S_ADD_TAPETO_VAULT", sizeof(S_ADD_TAPETO_VAULT), nullptr, {}}},
        {38, {"S_DEL_TAPEFROM_VIRTUAL_VAULT", sizeof(S_DEL_TAPEFROM_VIRTUAL_VAULT), nullptr, {}}},
        {39, {"S_VIMPORT_TAPETO_LIB", sizeof(S_VIMPORT_TAPETO_LIB), nullptr, {}}},
        {40, {"S_VIMPORT_TAPETO_DRIVE", sizeof(S_VIMPORT_TAPETO_DRIVE), nullptr, {}}},
        {56, {"S_CREAT_VTAPE_IN_SA_DRIVE", sizeof(S_CREAT_VTAPE_IN_SA_DRIVE), nullptr, {}}},
        {58, {"S_GET_MEDIA_TYPE_STRINGS", sizeof(S_GET_MEDIA_TYPE_STRINGS), nullptr, {cl_list(offsetof(S_GET_MEDIA_TYPE_STRINGS, pMedTypeStrs), sizeof(MED_TYPE_STRINGS), cl_get<&S_GET_MEDIA_TYPE_STRINGS::iAllocated>, cl_get<&S_GET_MEDIA_TYPE_STRINGS::iReturned>, TLE_MGT_MAX_LIST)}}},
        {60, {"S_SET_VTAPE_ARCH_POLICY", sizeof(S_SET_VTAPE_ARCH_POLICY), nullptr, {}}},
        {74, {"S_GET_USED_BLOCKS_LIST", sizeof(S_GET_USED_BLOCKS_LIST), nullptr, {}}},
        {77, {"S_UPDATE_REPLICATION_STATUS", sizeof(S_UPDATE_REPLICATION_STATUS), nullptr, {}}},
        // Library, drive and physical-device management.
        {25, {"S_GET_VDRIVE_INFO", sizeof(S_GET_VDRIVE_INFO), nullptr, {}}},
        {33, {"S_RESET_LIB", sizeof(S_RESET_LIB), nullptr, {}}},
        {41, {"S_PHYSEXPORT_TO_DRIVE", sizeof(S_PHYSEXPORT_TO_DRIVE), nullptr, {}}},
        {42, {"S_PHYSEXPORT_TO_LIB", sizeof(S_PHYSEXPORT_TO_LIB), nullptr, {cl_in(offsetof(S_PHYSEXPORT_TO_LIB, pVTapeList), 4, cl_get<&S_PHYSEXPORT_TO_LIB::iNoTapes>, TLE_MGT_MAX_LIST), cl_in(offsetof(S_PHYSEXPORT_TO_LIB, pPTapeList), sizeof(PHYS_TAPE_INFO), cl_get<&S_PHYSEXPORT_TO_LIB::iNoTapes>, TLE_MGT_MAX_LIST)}}},
        {43, {"S_GET_PHYS_LIB_INFO", sizeof(S_GET_PHYS_LIB_INFO), nullptr, {}}},
        {44, {"S_GET_PHYS_DRIVE_INFO", sizeof(S_GET_PHYS_DRIVE_INFO), nullptr, {}}},
        {45, {"S_GET_PTAPE_LIST", sizeof(S_GET_PTAPE_LIST), nullptr, {cl_list(offsetof(S_GET_PTAPE_LIST, pTapeList), sizeof(PTAPE_INFO), cl_get<&S_GET_PTAPE_LIST::iAllocated>, cl_get<&S_GET_PTAPE_LIST::iReturned>, TLE_MGT_MAX_LIST)}}},
        {47, {"S_PIMPORT_TAPE_FROM_LIB", sizeof(S_PIMPORT_TAPE_FROM_LIB), nullptr, {cl_in(offsetof(S_PIMPORT_TAPE_FROM_LIB, pPTapeList), sizeof(PHYS_TAPE_INFO), cl_get<&S_PIMPORT_TAPE_FROM_LIB::uiNoTapes>, TLE_MGT_MAX_LIST), cl_in(offsetof(S_PIMPORT_TAPE_FROM_LIB, pNewTapeVIDList), 4, cl_get<&S_PIMPORT_TAPE_FROM_LIB::uiNoTapes>, TLE_MGT_MAX_LIST), cl_in(offsetof(S_PIMPORT_TAPE_FROM_LIB, pVTapeList), sizeof(PHYS_TAPE_INFO), cl_get<&S_PIMPORT_TAPE_FROM_LIB::uiNoTapes>, TLE_MGT_MAX_LIST)}}},
        {48, {"S_PIMPORT_TAPE_FROM_DRIVE", sizeof(S_PIMPORT_TAPE_FROM_DRIVE), nullptr, {}}},
        {49, {"S_PHYS_INVENTORY", sizeof(S_PHYS_INVENTORY), nullptr, {}}},
        {50, {"S_PHYS_RESETLIB", sizeof(S_PHYS_RESETLIB), nullptr, {}}},
        {51, {"S_GET_NO_JOBSINQ", sizeof(S_GET_NO_JOBSINQ), nullptr, {}}},
        {52, {"S_GET_JOB_INFO", sizeof(S_GET_JOB_INFO), nullptr, {}}},
        {53, {"S_CANCEL_JOB", sizeof(S_CANCEL_JOB), nullptr, {}}},
        {59, {"S_SET_LIB_ARCH_POLICY", sizeof(S_SET_LIB_ARCH_POLICY), nullptr, {}}},
        {62, {"S_SET_COMPRESSION_MODE", sizeof(S_SET_COMPRESSION_MODE), nullptr, {}}},
        {63, {"S_MODIFY_SERIAL_NUMBER", sizeof(S_MODIFY_SERIAL_NUMBER), nullptr, {}}},
        {64, {"S_SET_VLIBRARY_PROPERTY", sizeof(S_SET_VLIBRARY_PROPERTY), nullptr, {}}},
        {66, {"S_ENABLE_HARLANK400", sizeof(S_ENABLE_HARLANK400), nullptr, {}}},
        {69, {"S_PHYS_INVENTORY", sizeof(S_PHYS_INVENTORY), nullptr, {}}},
        {70, {"S_GET_ENABLED_LIB_STATUS", sizeof(S_GET_ENABLED_LIB_STATUS), nullptr, {}}},
        {73, {"S_EXECUTE_SCSI_CMD", sizeof(S_EXECUTE_SCSI_CMD), nullptr, {cl_data(offsetof(S_EXECUTE_SCSI_CMD, DataPtr), exec_scsi_dir, 1, cl_get<&S_EXECUTE_SCSI_CMD::uiDataLen>, cl_get<&S_EXECUTE_SCSI_CMD::uiDataLen>, kScsiDataMax)}}},
        {75, {"S_ASSIGN_VDEV_TO_LOCAL_SYSTEM", sizeof(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM), nullptr, {}}},
        {76, {"S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM", sizeof(S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM), nullptr, {}}},
        {87, {"S_GET_COALESCE_CONFIGURATION", sizeof(S_GET_COALESCE_CONFIGURATION), nullptr, {}}},
        {88, {"S_SET_COALESCE_CONFIGURATION", sizeof(S_SET_COALESCE_CONFIGURATION), nullptr, {}}},
        {89, {"S_GET_SERIAL_NUMBER", sizeof(S_GET_SERIAL_NUMBER), nullptr, {}}},
        // Settings, queries and hand-overs to the physical side.
        {5, {"S_ASSIGN_PHYSICAL_LIB", sizeof(S_ASSIGN_PHYSICAL_LIB), nullptr, {}}},
        {6, {"S_ASSIGN_PHYSICAL_DRIVE", sizeof(S_ASSIGN_PHYSICAL_DRIVE), nullptr, {}}},
        {7, {"S_UNASSIGN_PHYSICAL_LIB", sizeof(S_UNASSIGN_PHYSICAL_LIB), nullptr, {}}},
        {8, {"S_UNASSIGN_PHYSICAL_DRIVE", sizeof(S_UNASSIGN_PHYSICAL_DRIVE), nullptr, {}}},
        {14, {"S_GET_NOVIRTUAL_LIBS", sizeof(S_GET_NOVIRTUAL_LIBS), nullptr, {}}},
        {57, {"S_MAX_MEDIA_TYPES", sizeof(S_MAX_MEDIA_TYPES), nullptr, {}}},
        {61, {"S_GET_COMPRESSION_MODE", sizeof(S_GET_COMPRESSION_MODE), nullptr, {}}},
        {78, {"S_LOAD_EJECTED_TAPE", sizeof(S_LOAD_EJECTED_TAPE), nullptr, {}}},
        {79, {"S_CHECK_IF_TAPE_EXISTS", sizeof(S_CHECK_IF_TAPE_EXISTS), nullptr, {}}},
        {80, {"S_GET_LIST_OF_TAPES_BEING_EXPORTED", sizeof(S_GET_LIST_OF_TAPES_BEING_EXPORTED), nullptr, {}}},
        {81, {"S_ADD_ACSLS", sizeof(S_ADD_ACSLS), nullptr, {}}},
        {85, {"S_SET_LIB_TAPE_CACHING_POLICY", sizeof(S_SET_LIB_TAPE_CACHING_POLICY), nullptr, {}}},
        {86, {"S_DELETE_LEAST_USED_MIGRATED_TAPES", sizeof(S_DELETE_LEAST_USED_MIGRATED_TAPES), nullptr, {}}},
        {90, {"S_SET_TIMEZONE", sizeof(S_SET_TIMEZONE), nullptr, {}}},
        {91, {"S_RECLAIM_VIRTUAL_TAPE", sizeof(S_RECLAIM_VIRTUAL_TAPE), nullptr, {}}},
        {93, {"S_SET_DISK_CAPACITY_THRESHOLD", sizeof(S_SET_DISK_CAPACITY_THRESHOLD), nullptr, {}}},
        {94, {"S_GETRECLAIM_TAPE_LIST", sizeof(S_GETRECLAIM_TAPE_LIST), nullptr, {cl_list_pair(offsetof(S_GETRECLAIM_TAPE_LIST, pTapeInfo), sizeof(RECLAIM_TAPE_INFO), cl_span<&S_GETRECLAIM_TAPE_LIST::iStartTapeNo, &S_GETRECLAIM_TAPE_LIST::iEndTapeNo, 0>, nullptr, TLE_MGT_MAX_LIST)}}},
        {96, {"S_ERASE_ALL_VOLUMES", sizeof(S_ERASE_ALL_VOLUMES), nullptr, {}}},
        {97, {"S_MIGRATE_TAPE", sizeof(S_MIGRATE_TAPE), nullptr, {}}},
        {98, {"S_DISABLE_LIB_TAPE_CACHING_POLICY", sizeof(S_DISABLE_LIB_TAPE_CACHING_POLICY), nullptr, {}}},
        {100, {"S_GET_PTAPE_LIST", sizeof(S_GET_PTAPE_LIST), nullptr, {cl_list(offsetof(S_GET_PTAPE_LIST, pTapeList), sizeof(PTAPE_INFO), cl_get<&S_GET_PTAPE_LIST::iAllocated>, cl_get<&S_GET_PTAPE_LIST::iReturned>, TLE_MGT_MAX_LIST)}}},
        {101, {"S_STUB_HAS_PTAPE", sizeof(S_STUB_HAS_PTAPE), nullptr, {}}},
        {103, {"S_CHANGE_JOB_STATUS", sizeof(S_CHANGE_JOB_STATUS), nullptr, {}}},
        {104, {"S_TAPE_SHRED", sizeof(S_TAPE_SHRED), nullptr, {}}},
        {105, {"S_CANCEL_TAPE_SHRED", sizeof(S_CANCEL_TAPE_SHRED), nullptr, {}}},
        {106, {"S_TAPE_SHRED_STATUS", sizeof(S_TAPE_SHRED_STATUS), nullptr, {}}},
        {108, {"S_VTL_CAPACITY_USAGE", sizeof(S_VTL_CAPACITY_USAGE), nullptr, {}}},
        {109, {"S_GET_PTAPE_LIST", sizeof(S_GET_PTAPE_LIST), nullptr, {cl_list(offsetof(S_GET_PTAPE_LIST, pTapeList), sizeof(PTAPE_INFO), cl_get<&S_GET_PTAPE_LIST::iAllocated>, cl_get<&S_GET_PTAPE_LIST::iReturned>, TLE_MGT_MAX_LIST)}}},
        {110, {"S_CHANGE_CATEGORY_OF_TAPE", sizeof(S_CHANGE_CATEGORY_OF_TAPE), nullptr, {}}},
        {111, {"S_CHANGE_CATEGORY_OF_TAPE", sizeof(S_CHANGE_CATEGORY_OF_TAPE), nullptr, {}}},
        {119, {"S_GET_NUMBER_OF_AVAILABLE_SLOTS", sizeof(S_GET_NUMBER_OF_AVAILABLE_SLOTS), nullptr, {}}},
        {224, {"S_CHANGE_TAPE_VID", sizeof(S_CHANGE_TAPE_VID), nullptr, {}}},
    };
    return table;
}
// clang-format on

// The longest frame one entry can need, either way: its record and every buffer it carries at its cap
// (lists, which only come back and are clamped on their own, aside). A nested record is any emulation
// command's. 0 for a buffer without a cap.
uint64_t entry_frame(const corelink_rec &r, bool nested) {
    // The sum takes incoming and outgoing buffers together, so it is an upper bound for a frame in
    // either direction. For code 101 it comes to four segment heads, the record, 16 bytes of CDB,
    // kScsiDataMax of data and 32 bytes of sense; the two opaque fields add nothing.
    uint64_t n = CL_SEG_HEAD + r.size;
    for (const corelink_field &f : r.fields) {
        // An opaque value has no buffer to count. Lists are left out even though they have a cap
        // in the table, so this result says nothing about the room a list needs.
        if (f.kind == CL_OPAQUE || f.kind == CL_LIST || f.kind == CL_LIST_PAIR) continue;
        if (f.kind == CL_RECORD) {
            // Nesting stops at one level. Without this, a command holding a record field would
            // send the loop below through the command table again, and the recursion would not
            // end. It is reported like a missing cap.
            if (nested) return 0;
            // An envelope names one command, so the largest command counts and not the sum of them
            // all. Which one a caller will send is unknown here, hence the walk over the whole
            // table.
            uint64_t most = 0;
            for (const auto &[cmd, sub] : cmd_table()) {
                const uint64_t need = entry_frame(sub, true);
                // One unbounded command leaves the envelope unbounded as well, so the 0 is passed
                // up and not lost in the maximum.
                if (need == 0) return 0;
                most = std::max(most, need);
            }
            n += most;  // the nested record's own segment and those of its buffers
            continue;
        }
        // A cap of zero or less means that no limit was given. It must be caught before the
        // conversion to unsigned below, which would turn a negative cap into a huge size.
        if (f.max <= 0) return 0;
        // The cap counts elements, so it is multiplied by the element size; a size of 0 is taken
        // as single bytes. For S_READ_OBJ this is 512 times kObjMoveBlocks, which is at most
        // TLE_SAVE_FILE_MAX. Converting first makes the product 64 bits wide.
        n += CL_SEG_HEAD + uint64_t(f.max) * (f.elem_size ? f.elem_size : 1);
    }
    return n;
}

uint64_t largest_frame() {
    uint64_t most = 0;
    // Commands are measured on their own as well as inside code 100's envelope, because they can
    // also be sent without it. Test tables are not part of the walk, so their entries do not raise
    // the bound.
    for (const corelink_table *t : {&code_table(), &cmd_table()})
        for (const auto &[key, rec] : *t) {
            const uint64_t need = entry_frame(rec, false);
            // A product entry must bound what it carries; the compile-time table makes this a fault of
            // the build, not of a caller.
            if (need == 0) abort();
            most = std::max(most, need);
        }
    return most;
}

// Null means that no extra table is installed. These are plain pointers without ownership; they
// are atomic so that lookups can read them without a lock.
std::atomic<const corelink_table *> test_codes{nullptr};
std::atomic<const corelink_table *> test_cmds{nullptr};

// The product table is searched first, so an extra table can add keys but not replace one: a test
// entry for command 71 would never be returned. The result points into the table that held the key
// and is valid only as long as that table is. A key found in neither gives null.
const corelink_rec *find(const corelink_table &table, const corelink_table *extra, int key) {
    auto it = table.find(key);
    if (it != table.end()) return &it->second;
    if (extra) {
        it = extra->find(key);
        if (it != extra->end()) return &it->second;
    }
    return nullptr;
}

}  // namespace

// Only pointer-carrying codes are listed, so null does not by itself mean an invalid code: without
// test tables, the flat code 50 and a nonexistent 500 both give null. The caller has to tell them
// apart.
const corelink_rec *corelink_find_code(int code) {
    return find(code_table(), test_codes.load(), code);
}

// Here null does mean an unlisted command, since flat ones have entries too. Command 35 gives a
// record with no fields, 84 gives one of size 0, and 67 gives null unless a test table adds it.
const corelink_rec *corelink_find_cmd(int cmd) {
    return find(cmd_table(), test_cmds.load(), cmd);
}

uint64_t cl_max_message() {
    // The tables are walked once, on the first call, and the language makes callers that arrive
    // meanwhile wait for the result. The abort for an entry without a bound therefore happens at
    // this first call, not at program start.
    static const uint64_t bound = largest_frame();
    return bound;
}

void corelink_set_test_tables(const corelink_table *codes, const corelink_table *cmds) {
    // Passing null removes a table. The caller keeps ownership and must keep a table alive while
    // it is installed or while a record found in it is in use. The two stores are separate steps,
    // so a lookup running between them can meet the new codes with the old commands; install both
    // before calls begin.
    test_codes.store(codes);
    test_cmds.store(cmds);
}
