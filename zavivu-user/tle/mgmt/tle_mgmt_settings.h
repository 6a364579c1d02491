// The emulation's settings and query commands, the commands it hands to the physical-device, job,
// tape-caching and shredding subsystem, the tape VID change and erasing every volume: each takes
// its command record and answers a status (0 success), as the command table calls it.
//
// Threads: the management command path, one command at a time under the management lock. A handler
// that reads or changes a library's slots, tape list or drives holds that library's CmdActive
// meanwhile, and releases it around every move it asks the library's own thread for.
#pragma once

#include <cstdint>

#include "tle_mgt_records.h"

// Commands that are accepted and do nothing (1, 29, 30, 46, 54, 55, 65): 0.
uint32_t M_AcceptAndIgnore(void *pCmd);

// Physical libraries and drives (5 to 8): the subsystem's status.
uint32_t M_AssignPhysicalLibrary(S_ASSIGN_PHYSICAL_LIB *p);
uint32_t M_AssignPhysicalDrive(S_ASSIGN_PHYSICAL_DRIVE *p);
uint32_t M_UnAssignPhysicalLibrary(S_UNASSIGN_PHYSICAL_LIB *p);
uint32_t M_UnAssignPhysicalDrive(S_UNASSIGN_PHYSICAL_DRIVE *p);

// Counts and modes: 14 (103 for a repository not attached), 57, 61 (103 likewise), 119 (103 likewise,
// 201 when the repository's libraries hold 131072 slots or more).
uint32_t M_GetNoVirtualLibraries(S_GET_NOVIRTUAL_LIBS *p);
uint32_t M_GetMaxMediaTypes(S_MAX_MEDIA_TYPES *p);
uint32_t M_GetCompressionMode(S_GET_COMPRESSION_MODE *p);
uint32_t M_GetNumberOfAvailableSlots(S_GET_NUMBER_OF_AVAILABLE_SLOTS *p);

// A drive's ejected tape loaded again (78): 0, 103 for an unknown drive, 155 without an ejected tape.
uint32_t M_LoadEjectedTape(S_LOAD_EJECTED_TAPE *p);
// Whether a library, drive or vault holds a tape with the barcode (79); 103 for an empty barcode.
uint32_t M_CheckIfTapeExists(S_CHECK_IF_TAPE_EXISTS *p);
// 81: only traced; 0.
uint32_t M_AddACSLSLibrary(S_ADD_ACSLS *p);

// Settings: the time zone (90) and the disk capacity threshold (93); 0.
uint32_t M_SET_TIMEZONE(S_SET_TIMEZONE *p);
uint32_t M_SetDiskCapacityThreshold(S_SET_DISK_CAPACITY_THRESHOLD *p);

// Tape caching, jobs and shredding handed over (80, 85, 86, 91, 97, 98, 103 to 106, 108): the
// subsystem's status (80: 0).
uint32_t M_GetListOfTapesBeingExported(S_GET_LIST_OF_TAPES_BEING_EXPORTED *p);
uint32_t M_SetTapeCachingPolicy(S_SET_LIB_TAPE_CACHING_POLICY *p);
uint32_t M_DeleteLeastUsedMigratedTapes(S_DELETE_LEAST_USED_MIGRATED_TAPES *p);
uint32_t M_ReclaimVirtualTape(S_RECLAIM_VIRTUAL_TAPE *p);
uint32_t M_ManualMigrateToTape(S_MIGRATE_TAPE *p);
uint32_t M_DisableTapeCachingPolicy(S_DISABLE_LIB_TAPE_CACHING_POLICY *p);
uint32_t M_ChangeJobStatus(S_CHANGE_JOB_STATUS *p);
uint32_t M_TapeShredding(S_TAPE_SHRED *p);
uint32_t M_CancelTapeShredding(S_CANCEL_TAPE_SHRED *p);
uint32_t M_GetTapeShreddingStatus(S_TAPE_SHRED_STATUS *p);
uint32_t M_ReportVTLServerCapacityUsage(S_VTL_CAPACITY_USAGE *p);
// The reclamation list (94): with start below end, pTapeInfo receives a {previous pTapeInfo, list}
// pair (malloc, both handed over) whose list holds end - start entries; otherwise the record is left
// as it is. 0, 100 without memory, or the subsystem's failure (nothing handed over).
uint32_t M_GetReclamationTapeList(S_GETRECLAIM_TAPE_LIST *p);

// Library-manager libraries (109 to 111): 103 for a physical library that is unknown or not of
// type 4. 109 hands over a list of min(iAllocated, 262144) entries (malloc) and its count; none for
// a count of 0 or less.
uint32_t M_GetPTapeListInScratchCategory(S_GET_PTAPE_LIST *p);
uint32_t M_AssignTapeToVTLCategory(S_CHANGE_CATEGORY_OF_TAPE *p);
uint32_t M_UnassignTapeFromVTLCategory(S_CHANGE_CATEGORY_OF_TAPE *p);
// Whether a stub tape's cartridge is in a physical library (101): 0 and PLibVID; 103 for a tape in no
// library or not a stub tape, 178 when no physical library holds its barcode.
uint32_t M_CheckStubHasPTape(S_STUB_HAS_PTAPE *p);

// Every library tape held by a drive (status 2 or 3) back to the element it came from: 0, or the
// first failed move's status.
uint32_t _M_EjectAllTapesInAllLibs();
// Command 96: 103 unless the record begins with TLE_ERASE_ALL_PHRASE; then every library's slot
// tapes and every vault tape are emptied (end of data 0, no file marks, metadata re-initialised on
// tapes with space). The first failure is answered; what was erased before it stays erased.
uint32_t M_EraseAllVolumes(S_ERASE_ALL_VOLUMES *p);
// Command 224: a slot tape or a vault tape takes NewVID (the vault tape's header too). 130 for a
// tape in a drive; 0 when no library, drive or vault has the VID; else the failing step's status.
uint32_t M_ChangeTapeVID(S_CHANGE_TAPE_VID *p);
