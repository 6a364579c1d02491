// Management commands on virtual tapes, libraries and drives that need the library emulation: each
// takes its command record and answers a status (0 success), as the command table calls it.
//
// Threads: the management command path, one command at a time under the management lock. A
// command's slot and tape-list changes run under the library's CmdActive; nothing done under it
// waits for a library or drive thread.
#pragma once

#include <cstdint>

#include "tle_mgt_records.h"

// Command 21 (also function code 107): a new tape in the library's first empty slot. 103 for a
// capacity below 185,489,408 bytes or an unknown library, 147 at 250,000 tapes, 148 for a barcode
// in use, 119 for a full library (the record released), else the tape's preparation or the
// persistence status.
uint32_t M_AddVirtualTape(S_ADD_VIRTUAL_TAPE *p);

// Drive information (25); 103 for an unknown drive.
uint32_t M_GetVDriveInfo(S_GET_VDRIVE_INFO *p);
// Resets a virtual library (its tapes back to their slots) or a physical one (33); 103 for neither.
uint32_t M_ResetLibrary(S_RESET_LIB *p);
// Export and import jobs handed to the job subsystem (41, 42, 47, 48): its status; 42 with no tapes
// and 42 or 47 without their lists answer 103, 100 when the private copies cannot be made.
uint32_t M_PhysExportToDrive(S_PHYSEXPORT_TO_DRIVE *p);
uint32_t M_PhysExportToLib(S_PHYSEXPORT_TO_LIB *p);
uint32_t M_PImportTapeFromLib(S_PIMPORT_TAPE_FROM_LIB *p);
uint32_t M_PImportTapeFromDrive(S_PIMPORT_TAPE_FROM_DRIVE *p);
// Physical library and drive information (43, 44) after a TEST UNIT READY; the list of a physical
// library's tapes (45): full slots, then loaded drives, at most iAllocated entries (malloc, handed
// over in the record). 103 for an unknown device, 100 when the list cannot be allocated.
uint32_t M_GetPhysLibraryInfo(S_GET_PHYS_LIB_INFO *p);
uint32_t M_GetPhysDriveInfo(S_GET_PHYS_DRIVE_INFO *p);
uint32_t M_GetPTapeList(S_GET_PTAPE_LIST *p);
// Physical library inventory, reset and second inventory (49, 50, 69).
uint32_t M_PhysInventory(S_PHYS_INVENTORY *p);
uint32_t M_PhysResetLibrary(S_PHYS_RESETLIB *p);
uint32_t M_PhysInventory2(S_PHYS_INVENTORY *p);
// The job queue (51, 52, 53); 103 for an unknown repository, 52 also for a job number past the queue
// (the record unchanged).
uint32_t M_GetNoJobsInQ(S_GET_NO_JOBSINQ *p);
uint32_t M_GetJobInfo(S_GET_JOB_INFO *p);
uint32_t M_CancelJob(S_CANCEL_JOB *p);
// A library's archive policy and export key (59), persisted.
uint32_t M_SetLibArchPolicy(S_SET_LIB_ARCH_POLICY *p);
// Compression on or off for a repository and its drives (62): 0, 103 for bad values, 183 when
// hardware mode finds 2 compression cards or fewer; coalescing follows (off when compression is on).
// A repository write failure answers its status and changes nothing; a drive's answers the first.
uint32_t M_SetCompressionMode(S_SET_COMPRESSION_MODE *p);
// Serial numbers (63, 89) of a library (its drives take the form they carry) or a drive; 103 for
// neither.
uint32_t _M_ModifySerialNumber(PS_MODIFY_SERIAL_NUMBER pSN);
uint32_t _M_GetSerialNumber(PS_MODIFY_SERIAL_NUMBER pSN);
uint32_t M_ModifySerialNumber(S_MODIFY_SERIAL_NUMBER *p);
uint32_t M_GetSerialNumber(S_MODIFY_SERIAL_NUMBER *p);
// A library's barcode range, slot count and properties for new tapes (64), persisted. Fewer slots:
// 103; more: the records move to a new run of the repository's device area (118 without room, 100
// without memory), the library unchanged on any failure.
uint32_t M_SetVLibProperty(S_SET_VLIBRARY_PROPERTY *p);
// Library-manager library enable and status (66, 70).
uint32_t M_EnableK400Library(S_ENABLE_HARLANK400 *p);
uint32_t M_GetEnabledLibStatus(S_GET_ENABLED_LIB_STATUS *p);
// Hosted backup (75, 76): the control device's answer, negative errno on failure.
uint32_t M_AssignVDevToLocalSystem(S_ASSIGN_VDEV_TO_LOCAL_SYSTEM *p);
uint32_t M_UnAssignVDevFromLocalSystem(S_UNASSIGN_VDEV_FROM_LOCAL_SYSTEM *p);

// Seam: the number of tapes in the system command 21 checks (null: GetTapeCount).
typedef uint32_t (*TLE_TAPE_COUNT_FN)();
void TLESetTapeCountFn(TLE_TAPE_COUNT_FN fn);
