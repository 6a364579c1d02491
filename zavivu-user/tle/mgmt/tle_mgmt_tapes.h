// Management commands on virtual tapes and the deletion of libraries and drives: each takes its
// command record (tle_mgt_records.h) and answers a status (0 success), as the command table calls it.
//
// Statuses besides each command's own: 100 no memory, 103 invalid or unknown device, 105 the tape's
// device could not be attached, 106 the tape is nowhere, 108 no repository; else the status of the
// failing step, with the steps before it left done.
//
// Threads: the management command path, one command at a time under the management lock. Whatever
// reads or changes a library's slots, tape list or drive array holds that library's CmdActive, and
// lets it go around every call that waits for the library's or a drive's thread (moves, loads,
// unloads), looking its tape up again afterwards.
#pragma once

#include <cstdint>

#include "tle_locate.h"
#include "tle_mgt_records.h"
#include "tle_records.h"

// With the library's CmdActive held through held: the tape back in its slot (*piSlot), moved there
// from its drive when it is loaded, *ppTape its record looked up again after each move. The lock is
// let go around the moves, which run on the library's thread; a host's own move meanwhile may take
// the tape home first (the move then fails) or load it again, even into the same drive (it is moved
// once more). NotFound when
// the library holds the tape in no slot or drive (a host may have sent it to the vault), else 0 or
// the status of the move that left it in its drive.
uint32_t TLEMoveTapeHome(TLECmdActiveLock &held, PVIRTUAL_LIBRARY pLib, VIRTUAL_ID TapeVID, uint32_t NotFound,
                         PVIRTUAL_TAPE *ppTape, int *piSlot);

// ---- Describing tapes ----------------------------------------------------------------------------

// A vault entry's fields of a VTAPE_INFO (location 3) up to ulJobEndTime, those code 36 lists; with
// bAll also the delete delay, caching, stub, time and shredding fields that code 26 reports.
void TLEFillVTapeInfoFromVaultEntry(VTAPE_INFO *pInfo, const VAULT_ENTRY *pEntry, bool bAll);

// 16: the library's tapes, full slots in slot order then loaded drives, at most iAllocated entries
// in a heap array handed over in pTape (null with iReturned 0 when there are none to give).
uint32_t M_GetTapeInfoInVLib(S_GET_TAPEINFO_IN_VLIB *p);
// 26: always 0; uiStatus 0 with TapeInfo filled (location 1 slot, 2 drive, 3 vault), 106 for a tape
// found nowhere, or the library look-up's status.
uint32_t M_GetVTapeInfo(S_GET_VTAPE_INFO *p);
// 58: the first min(iAllocated, 5) media type strings in a heap array handed over in pMedTypeStrs.
uint32_t M_GetMediaTypeStrings(S_GET_MEDIA_TYPE_STRINGS *p);
// 74: the tape's used sectors: header and data, and the block lists at the top of the tape once
// they have been moved there.
uint32_t M_GetUsedBlocksListOnVTape(S_GET_USED_BLOCKS_LIST *p);

// ---- Creating and changing tapes -------------------------------------------------------------------

// 34: barcode, capacity, flags, caching and key of a library tape in a slot; 130 in a drive, 148
// for a barcode in use, 153 while replicating, 103 for a stub tape.
uint32_t M_SetVTapeProperties(S_SET_VTAPE_PROPERTIES *p);
// 56: a new tape with a generated barcode (written back into the record's property), loaded into a
// stand-alone drive; 124 for media the drive does not take, 157 without a unique barcode.
uint32_t M_CreateVTapeInSADrive(S_CREAT_VTAPE_IN_SA_DRIVE *p);
// 60: a library tape's auto-archive policy and export key; 103 for stub, tape-caching and
// direct-access tapes, 153 while replicating.
uint32_t M_SetVTapeArchPolicy(S_SET_VTAPE_ARCH_POLICY *p);
// 77: replication started (1) or completed (other values); 152 for a start on a tape in a drive.
uint32_t M_UpdateReplicationStatus(S_UPDATE_REPLICATION_STATUS *p);

// 71, 72: the repository's saved file (tle_repository.h).
uint32_t M_SaveFile(S_SAVE_FILE *p);
uint32_t M_RestoreFile(S_RESTORE_FILE *p);

// ---- Deleting ------------------------------------------------------------------------------------

// 22: a tape of a library (moved home from its drive first), of a stand-alone drive or of the vault.
// The tape's device stays (but for a direct-access tape's).
uint32_t M_DeleteVirtualTape(S_DEL_VIRTUAL_TAPE *p);
// 18: the library's drives (their tapes moved home), then the library and its tape records; 137
// while an import or export job uses it.
uint32_t M_DeleteVirtualLibrary(S_DEL_VIRTUAL_LIB *p);
// 20: one drive of a library.
uint32_t M_DeleteVirtualDrive(S_DEL_VIRTUAL_DRIVE *p);
// A library drive's deletion: its tape back to the element it came from, its record, its place in
// the library's drive array (later drives move down) and its thread; 103 for a drive that is not the
// library's, 104 when a loaded drive has no element address, 137 while a job uses the library.
uint32_t _M_DeleteVirtualDrive(PREP_CONTROL_BLOCK pRep, PVIRTUAL_LIBRARY pLib, PVIRTUAL_TAPE_DRIVE pDrive);
// 24: a stand-alone drive, its tape sent to the vault.
uint32_t M_DeleteStandAloneVirtualDrive(S_DELSTANDALONE_VIRTUALDRIVE *p);
