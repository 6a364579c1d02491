// What the management commands for physical devices, import and export jobs and the job queue hand
// over to the job and physical-device subsystem.
//
// The job queue's operations (cancel, change, the job and export queries) are real; the others are
// placeholders until their part of the subsystem lands: each records its call with its arguments (one
// line, "Name arg ..."; texts bounded, keys and lists as hex) and answers the status a test scripts
// for its name (tle_phys_placeholder). Nothing is queued, moved or asked: until a status is set
// each answers TLE_PHYS_NOT_AVAILABLE, but for the queries and locks named below.
//
// Ownership: every list, text and key handed over is borrowed for the call only (the caller's private
// copies, freed when the call returns). A job that outlives the call copies what it keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tle_mgt_records.h"

// The export submissions (codes 41 and 42): real, with the export copy (tle_phys_export_cmds.cpp).
// 41: 0; 103 a mode whose low 31 bits are neither 1 nor 2, or a tape not in the vault; 109 drive not
// free; 110 tape locked; 111 no job. 42: 0; 203 a tape refused for tape caching; 103; 111; 113 a
// library without drives. A blank tape gets no job (event 40121).
uint32_t ExportTapeToDrive(uint32_t TapeVID, uint32_t PDriveVID, int iExportMode, const char *sJobDesc,
                           uint32_t uiDeleteDelayInDays, const uint8_t *ucExportKey);
uint32_t ExportTapeToLib(const uint32_t *pVTapeList, const PHYS_TAPE_INFO *pPTapeList, uint32_t uiNoTapes,
                         uint32_t LibVID, uint32_t uiExportMode, const char *Desc, uint32_t uiDeleteDelayInDays,
                         const uint8_t *ExportKey);
uint32_t ImportTapeFromLib(uint32_t PLibVID, const PHYS_TAPE_INFO *pPTapeList, const uint32_t *pNewTapeVIDList,
                           uint32_t uiNoTapes, uint32_t VLibVID, const PHYS_TAPE_INFO *pVTapeList,
                           uint32_t uiImportMode, const char *Desc, const uint8_t *ImportKey);
uint32_t ImportTapeFromDrive(uint32_t DriveVID, uint32_t VLibVID, uint32_t uiSlot, uint32_t NewTapeVID,
                             uint32_t uiImportMode, const char *sBarCode, const char *sJobDesc,
                             const uint8_t *ucImportKey);
// The inventory of a physical library (tle_phys_init.h): 0 (also for a drive's VID), 103 unknown, 100
// no memory, 143 the storage elements could not be read.
uint32_t P_Inventory(uint32_t PLibVID);

// ---- Assignment, removal and reset of physical devices (tle_phys_assign.cpp) -------------------
// Each records its call line ("P_AssignLib rep lib [name]" and so on); while a test scripts a status
// for one, that status is answered and nothing else is done.
// Codes 5 and 6: 0; 108 no such repository; 117 the VID is assigned already; 100 no memory; 151 the
// library has its maximum of drives (6); a MODE SENSE or initialisation status. A drive whose
// PLibVID is not a listed library is stand-alone.
uint32_t P_AssignLib(uint32_t RepID, uint32_t PLibVID, const char *sName);
uint32_t P_AssignDrive(uint32_t RepID, uint32_t PLibVID, uint32_t PDriveVID, const char *sName);
// Codes 7 and 8 (bDelFromRep: the stored record goes too): 0; 171 no repository lists the VID; 116
// the library or one of its drives is in use (its locks held, a drive reserved: refused, not waited
// for); 103 a drive not in its library's array; 109 the drive is reserved; 100 no memory. A VID
// stored but not listed still has its record deleted (0).
uint32_t P_UnAssignLib(uint32_t PLibVID, int bDelFromRep);
uint32_t P_UnAssignDrive(uint32_t PDriveVID, int bDelFromRep);
// Codes 33 and 50: 0 (also for a VID that is not a listed library); 141 offline (status 4); 116 when
// the library's locks are still held a minute after its jobs were cancelled (nothing reset).
uint32_t P_ResetDevice(uint32_t VID);
uint32_t P_HARLANK400Enable(S_ENABLE_HARLANK400 *p);
uint32_t P_HARLANK400GetLibStatus(S_GET_ENABLED_LIB_STATUS *p);
// Code 53 (tle_phys_jobcmds.cpp): an active job is asked to stop, a queued one (1, 7, 9) deleted
// (a queued import of type 5 or 7 also has its new tape deleted); 0, 103 unknown repository or job,
// 122 a job in an unknown state. A status a test scripts for it is answered at once.
uint32_t CancelJob(uint32_t RepID, int iJobID);
struct _LCB;
// P_LibTestUnitReady and P_SCSIUnload: tle_phys_scsi.h.

// ---- Moves and reservations of physical elements, and the job check -------------------------
// The reservations (tle_phys_reserve.cpp) ask a SCSI library first whether another host uses the
// cartridge or the drive (its data transfer elements' status, under the update lock), then set the
// flag. Each records its call line ("P_LockSlot lib slot", "P_LockDrive drive"); while a test scripts
// a status for one, a non-zero status is answered (P_LockDrive: null) and 0 sets the flag without
// asking the library (a record without a device).
struct _DCB;
// The drive reserved (a library drive lowers iFreeDrives, a stand-alone one gets iDriveStatus 1), or
// null: unknown, reserved already, or in use by another host.
_DCB *P_LockDrive(uint32_t DriveVID);
// 0 reserved; -1 the slot is empty, locked, or its cartridge is in another host's drive; 103 unknown
// library or index.
uint32_t P_LockSlot(uint32_t LibVID, int iSlotNo);
// A move's destination: 0 reserved; -1 the slot holds a cartridge, is locked, or is the slot another
// host's loaded cartridge came from; 103 unknown library or index. Recorded as "P_LockEmptySlot lib
// slot" and scripted like P_LockSlot.
uint32_t P_LockEmptySlot(uint32_t LibVID, int iSlotNo);
// The first slot holding the barcode (status 1 or 3), reserved as by P_LockSlot: 0; -1 not possible
// or no slot holds it; 103 unknown library.
uint32_t P_LockTape(uint32_t LibVID, const char *sBarCode);
// The moves themselves (tle_phys_init.h) record their call line here too ("P_MoveMedium lib src dst
// lock", "P_LoadTape lib drive [barcode] slot"); while a test scripts a status for one, that status
// is answered and nothing is sent.
// sBarCode: 16 bytes, empty to load the slot's cartridge.
uint32_t P_LoadTape(uint32_t LibVID, uint32_t DriveVID, const char *sBarCode, int iSlotNo);
uint32_t P_MoveMedium(_LCB *hLib, uint32_t uiSrcEle, uint32_t uiDestEle, int bLockLib);
// Adds a line to the recorded calls.
void tle_phys_cmd_note(const std::string &line);
// 1 when a job of any repository uses the tape, else 0: completed, deleted and mail-slot jobs hold
// none. A status a test scripts for it is answered at once.
uint32_t CheckIfAnyJobsRunningOnVTape(uint32_t TapeVID);

// For tests: the calls recorded since the last reset, in order.
std::vector<std::string> tle_phys_cmd_calls();
void tle_phys_cmd_calls_reset();

// ---- Settings, queries, tape caching, shredding and library-manager categories -------------------
// Code 80 (tle_phys_jobcmds.cpp): the tapes of the active export jobs of types 2 to 4, in queue order,
// at most 64.
void GetListOfTapesBeingExported(S_GET_LIST_OF_TAPES_BEING_EXPORTED *pExpList);
// The others are placeholders of the same kind, for the emulation's settings and query commands. A
// list or record the subsystem would fill is left as it came, but for the counts it returns (0: no
// cache or category holds a tape here). Queries whose answer here is "none" answer 0 by default: the
// reclamation list (no tape) and DeleteLeastUsedMigratedTapes, which only accepts the request.
uint32_t SetTapeCachingPolicy(S_SET_LIB_TAPE_CACHING_POLICY *p);
uint32_t DisableTapeCachingPolicy(S_DISABLE_LIB_TAPE_CACHING_POLICY *p);
uint32_t DeleteLeastUsedMigratedTapes(S_DELETE_LEAST_USED_MIGRATED_TAPES *p);
uint32_t TCRelaim_VirtualTapeManualy(uint32_t TapeVID);
uint32_t TC_SetDiskCapacityThreshold(uint32_t uiDiskCapacityThreshold);
uint32_t TC_ManualMigrateToTape(uint32_t TapeVID);
uint32_t TC_CheckSystemSpaceUsage(S_VTL_CAPACITY_USAGE *p);
// pList holds iEndTapeNo - iStartTapeNo entries; none is filled.
uint32_t TC_GetTapeListForRelamation(S_GETRECLAIM_TAPE_LIST *p, RECLAIM_TAPE_INFO *pList);
// Code 103: 9 holds, 10 resumes a job that is not active; 0, 103 (another status, unknown repository
// or job), 184 an active job. A status a test scripts for it is answered at once.
uint32_t ChangeJob(uint32_t RepID, int iJobID, int iStatus);
uint32_t TS_TapeShreddingJob(S_TAPE_SHRED *p);
uint32_t TS_CancelTapeShredding(uint32_t TapeVID);
uint32_t TS_GetTapeShreddingStatus(S_TAPE_SHRED_STATUS *p);
// At most iTapeRequest entries of pTapeList; *piTapeReturn 0.
uint32_t P_HARLANK400GetScratchTapeList(_LCB *hLib, PTAPE_INFO *pTapeList, int iTapeRequest,
                                        int *piTapeReturn);
uint32_t P_ChangeCategory(_LCB *hLib, S_CHANGE_CATEGORY_OF_TAPE *p);
