// What the tape library emulation and the device emulation use of the physical-device, job and
// tape-caching subsystem: its process-wide values, its start-up and its operations.
//
// Until that subsystem lands, each operation here is a placeholder that records its call and
// answers the status a test has set for it. Until a test sets one, an operation that would act on
// a physical device, the library manager, a job or tape caching (or report a device's state) does
// nothing and answers TLE_PHYS_NOT_AVAILABLE; a query whose true answer without the subsystem is
// "none" (no job, not a stub tape, an empty list, nothing to free or cancel) answers that (0).
// The subsystem replaces the bodies; modules that call an operation add its declaration here. The
// physical-device lists, lookups and reservations are real already (tle_phys_lists.h), as are the
// SCSI primitives (tle_phys_scsi.h) and the cartridge encryption (tle_phys_crypt.h).
//
// Threads: every call and value may be used from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tle_phys_crypt.h"
#include "tle_phys_ddlist.h"
#include "tle_phys_lists.h"
#include "tle_status.h"

struct _DCB;
struct VIRTUAL_TAPE;

// Tape caching on (1) or off (0); while off the library emulation skips every stub-tape step.
extern std::atomic<uint8_t> gbEnableTapeCaching;
// Incremental export to physical tape (initially 1).
extern std::atomic<uint32_t> gbIncrementalExport;
// Export to a physical drive writes file marks asynchronously after this many (initially 20).
extern std::atomic<uint32_t> guiSyncFMThres;
// Set by init_main: library-manager operations are served from then on (before, each answers 142).
extern std::atomic<bool> gbLMClientRegistered;

// Start-up: marks the library-manager client registered; 0.
int init_main();

// get_md5_hash and the cartridge encryption: tle_phys_crypt.h.

struct VIRTUAL_TAPE_DRIVE;
struct TLE_REQUEST;

// Tape caching: renews the disk copy of the stub tape in a drive for a host command (other than
// INQUIRY); 0 renewed, 104 when drive, request or tape is missing, 105 when the renewal failed.
// Placeholder: not available (the drive stays in pass-through).
uint32_t TC_AutoRenewCacheTape(VIRTUAL_TAPE_DRIVE *pDrive, TLE_REQUEST *pReq);

// ---- Placeholders ------------------------------------------------------------------------------
// The answer of an operation this build cannot carry out: the emulation's "unsupported" status, so a
// management client is told the function is not available rather than that it was done.
inline constexpr uint32_t TLE_PHYS_NOT_AVAILABLE = TLE_ST_NO_HANDLER;
// A placeholder body: records a call of op and answers the status set for it (dflt until one is:
// TLE_PHYS_NOT_AVAILABLE for an operation that would act, 0 for a query whose answer is "none").
uint32_t tle_phys_placeholder(const char *op, uint32_t dflt = 0);
// For tests: the status op answers from now on, the number of calls it has had, and a clean slate.
void tle_phys_placeholder_set(const char *op, uint32_t status);
int tle_phys_placeholder_calls(const char *op);
// True (the call counted, *status its answer) when a test has set a status for op: an operation that
// is real keeps that seam so a test can list a record without a device behind it.
bool tle_phys_placeholder_scripted(const char *op, uint32_t *status);
void tle_phys_placeholder_reset();
// A placeholder that takes a tape also records its VID; for tests: the VIDs op was given, in order.
void tle_phys_placeholder_note(const char *op, uint32_t vid);
std::vector<uint32_t> tle_phys_placeholder_noted(const char *op);

// ---- Operations the repository store calls (placeholders) ---------------------------------------
// The delayed-delete list (tle_phys_ddlist.h): AddTapeToDelayedDeleteList, RemoveTapeFromDelayedDeleteList.
// Unloads the drive and moves its cartridge to the slot (all ones: its home element); 0, 103 or the
// failing SCSI status (tle_phys_init.h; a status a test scripts for it is answered without a command).
uint32_t P_UnloadTape(uint32_t LibVID, uint32_t DriveVID, uint32_t uiSlotNo);
// The body, which lives with the SCSI commands; the device initialisation installs it (before any
// device is known P_UnloadTape answers 103).
typedef uint32_t (*tle_phys_unload_fn)(uint32_t LibVID, uint32_t DriveVID, uint32_t uiSlotNo);
void TLESetPhysUnload(tle_phys_unload_fn fn);
// P_FreeSlot, P_FreeDrive: tle_phys_lists.h.
// Moves a stub tape's physical cartridge to an import/export slot of its library (or queues a job
// that will); 0 or the failing status. Placeholder: not available.
uint32_t TC_MovePhysicalTapeToIESlot(VIRTUAL_TAPE *pTape);

// ---- Operations the export calls (placeholders) -------------------------------------------------
// 1 when tape caching uses the physical library's cartridge with that barcode (an export to it is
// refused); scripted, by default 0 (allowed).
uint32_t CheckIfPhysicalTapeUsedForTapeCaching(uint32_t PLibVID, const char *sBarCode);
// The migration bookkeeping of a tape exported into a tape-caching library (its VID recorded);
// scripted, by default 0.
uint32_t TCReclaim_ExportedTape(uint32_t TapeVID, uint32_t ulEndTime);

// ---- Operations the drive's load calls (placeholders) -------------------------------------------
// 1 when the tape is a stub tape (its data on physical tape): 0 while tape caching is off, else the
// scripted answer (default 0).
uint32_t IsStubTape(uint32_t TapeVID);
// TEST UNIT READY and LOAD on a physical drive: tle_phys_scsi.h.
// Frees repository space by reclaiming cached tapes (flag 1: for a load); records the call, frees
// nothing and answers the scripted status at once (default 0: without tape caching no cached tape
// is there to free, and the real answer is 0 whatever was freed).
uint32_t TC_ReclamTapes(VIRTUAL_TAPE *pTape, int flag);

// ---- Physical devices of an attached repository -------------------------------------------------
// The lists, lookups and reservations: tle_phys_lists.h.
struct _LCB;
// Attach, identify, read the element map (libraries), place the drive (library drives), list the
// record; a library's first inventory runs on the caller's thread (tle_phys_init.h). 0 or the failing
// status (105 attach, an INQUIRY or MODE SENSE status, 100 no memory, 169 a drive of another library,
// 151 the library's drive table full). While a test has scripted a status for "P_InitLib" or
// "P_InitDrive" that status is answered instead, and on 0 the record is only listed (no device).
uint32_t P_InitLib(uint32_t PLibVID, int iClientID, _LCB *hLib);
uint32_t P_InitDrive(uint32_t PDriveVID, int iClientID, int bStandAloneDrv, _LCB *hLib, _DCB *hDrive);
// Library-manager operations: scripted status, by default not available.
uint32_t P_HARLANK400InitLib(_LCB *hLib);
uint32_t P_HARLANK400Inventory(uint32_t VID);
uint32_t P_HARLANK400MoveMedium(_LCB *hLib, uint32_t uiSrcEle, uint32_t uiDestEle, int bLockLib);
// The K400 library's export of a cartridge (slot -1: the barcode's) to its output station.
// Placeholder: not available (a job waiting for the mail slot stays waiting).
uint32_t P_HARLANK400MoveTapeToIESlot(_LCB *hLib, const char *sBarCode, int iSlotNo);
struct REP_CONTROL_BLOCK;
// The job daemon's tape-caching step for the repository (only while tape caching is on).
// Placeholder: records the call and does nothing.
void CheckTapeCachingPolicy(REP_CONTROL_BLOCK *pRep);
// Starts one "tle_invt<VID>" thread per listed library, each holding its library while it runs the
// inventory; 0.
uint32_t StartInventoryOfAllPLibs();
// The media type of a physical drive model (the emulation's device lists set the lookup at start-up):
// 0 with *media set, 103 when the model is not known or no lookup is set.
typedef uint32_t (*tle_phys_media_type_fn)(const char *vendor, const char *product, uint8_t *media);
void TLESetPhysMediaType(tle_phys_media_type_fn fn);
uint32_t tle_phys_media_type(const char *vendor, const char *product, uint8_t *media);

// ---- Operations the assignment, removal and reset of physical devices call (placeholders) ------
// Cancels every job of the repository that uses the physical library (waiting for a mail slot or
// active) and waits, 4 s at a time and at most 60 times, until they are gone; 0, 103 for an unknown
// repository (tle_phys_jobcmds.cpp).
uint32_t CancelAllJobs(uint32_t RepID, uint32_t PLibVID);
// The stub-tape delete notice of a direct-access or stub tape to the management side: records the
// VID, scripted status (by default not available: nothing is sent).
uint32_t TC_SendDeleteStubTapeMsg(uint32_t VTapeVID);
// Unloads the stub tape of the cartridge with that barcode from its virtual drive: 0 with *pStubVID
// set. Placeholder: no stub tape names the cartridge (106), unless a test scripts 0 (then *pStubVID
// is the VID a test set with tle_phys_stub_of_barcode, else 0).
uint32_t TC_UnloadStubTapeFromPhysicalLib(uint32_t PhyLibVID, const char *sBarCode, uint32_t *pStubVID);
void tle_phys_stub_of_barcode(uint32_t StubVID);
// Deletes every stub tape that refers to the library's cartridges; 0 (no stub tape). Records its VID.
uint32_t TC_DeleteAllStubTapesDueToUnassignPLib(_LCB *hLib);
// The direct-access virtual tapes the emulation keeps (it sets the hooks at start-up): whether a VID
// names one, and its removal from its library (0 or the removal's status). Unset: none is known.
typedef bool (*tle_phys_is_da_tape_fn)(uint32_t TapeVID);
typedef uint32_t (*tle_phys_delete_da_tape_fn)(uint32_t TapeVID);
void TLESetPhysDATape(tle_phys_is_da_tape_fn is_da, tle_phys_delete_da_tape_fn del);
bool tle_phys_is_da_tape(uint32_t TapeVID);
uint32_t tle_phys_delete_da_tape(uint32_t TapeVID);

// ---- Operations the library emulation calls (placeholders) --------------------------------------
struct VIRTUAL_LIBRARY;
// Direct-access import: makes the physical cartridge with the barcode a direct-access tape in the
// first empty slot of the virtual library lib (in memory only). 0; 106 when no physical library
// holds the barcode, 102 when the virtual library does not exist, 119 when it has no empty slot,
// otherwise the import's status. Placeholder: records the barcode and lib, scripted status (by
// default not available).
// It runs on the library thread of lib with that library's CmdActive held (WRITE BUFFER): it must
// not call V_MoveMedium on lib nor take lib's CmdActive (either deadlocks that thread); it places
// the tape in the slot directly.
uint32_t DirectTapeAccess(char *barcode, uint32_t lib);
// For tests: the barcodes DirectTapeAccess was given, in order (its libraries:
// tle_phys_placeholder_noted("DirectTapeAccess")); cleared by tle_phys_placeholder_reset.
std::vector<std::string> tle_phys_direct_access_barcodes();
// Deletes the library's stub tapes whose cartridge no physical library holds; 0, 104 for a null
// library. Placeholder: deletes nothing, not available (scripted).
uint32_t TC_CheckStubTapeinVLibHasPTape(VIRTUAL_LIBRARY *pLib);
// Cancels the queued jobs that refer to the tape; 0 (the placeholder's queue holds none).
uint32_t TC_CancelJobIfTapeInJobQueue(VIRTUAL_TAPE *pTape);
// Load and unload of a stub tape's physical cartridge; scripted status (default not available).
uint32_t LoadPhysicalTapeFromStubTape(VIRTUAL_TAPE *pStub);
uint32_t UnloadPhysicalTapeFromStubTape(VIRTUAL_TAPE *pStub);
// Queues the archive job of a tape that left the library for the vault (tle_phys_jobs.h): 0 (also
// when no policy asks for one), 103, 104 or 131; a status a test scripts for it is answered at once.
uint32_t CreateAutoArchiveJob(VIRTUAL_LIBRARY *pLib, VIRTUAL_TAPE *pTape);

// ---- Job checks of the tape management commands ------------------------------------------------
// 1 when an active job of any repository imports into the virtual library, else 0; a status a test
// scripts for it is answered at once.
uint32_t CheckIfAnyJobsRunningOnVLib(uint32_t LibVID);

// ---- Settings held by the emulation that this subsystem reads ------------------------------------
// The time zone of the tape-caching schedule, minutes added to UTC (initially -300; command 90).
extern std::atomic<int32_t> giTimeZone;
// The disk capacity threshold in percent (initially 100; command 93).
extern std::atomic<uint32_t> guiDiskCapacityThreshold;

// ---- Operations the emulation's diagnostic dumps call (placeholders) ----------------------------
// The tape-caching state, to the trace log ("tapecach=" with a value other than 0 and 1): records
// its call, writes nothing, answers the scripted status (default not available).
uint32_t DisplayTapeCachingPolicy();
// DumpTapesMarkedForDeletion: tle_phys_ddlist.h.
