// Management commands that move virtual tapes: between the slots and drives of a library (or the
// elements of a physical library), into the vault, out of the vault into a library or a stand-alone
// drive, and the vault's list, additions and deletions. Each takes its command record and answers a
// status (0 success), as the command table calls it.
//
// Threads: the management command path, one command at a time under the management lock. Reads and
// changes of a library's slots, tape list and drives are made under that library's CmdActive, which
// is let go around every wait for the library's thread (V_MoveMedium) or a drive thread (load,
// unload); the slot or tape is looked up again once it is taken back.
#pragma once

#include <cstdint>

#include "tle_mgt_records.h"

// Codes 27, 28, 31. In a virtual library: 103 for a slot outside 0 to iNoSlots - 1 or a drive not in
// the library, 170 (31) for a destination slot that is full or the home slot of a loaded tape, else
// V_MoveMedium's answer. Otherwise the physical library's move: 103 when there is none or for a bad
// slot; 27: 103 when the drive cannot be locked, 204 for a cleaning cartridge, 144 for another load
// failure; 28: 103 for a drive outside the library, 170 for the home slot of another loaded drive,
// 109 for a busy drive, the unload's status, 144 for a failed move; 31: 170 as above, 110 for a slot
// that cannot be locked, else the move's status.
uint32_t M_MoveTapeFromSlotToDrive(S_MOVE_TAPEFROMSLOTTODRIVE *p);
uint32_t M_MoveTapeFromDrivetoSlot(S_MOVE_TAPEFROMDRIVETOSLOT *p);
uint32_t M_MoveTapeFromSlotToSlot(S_MOVE_TAPEFROMSLOTTOSLOT *p);

// Code 32: the tape of a library (VID the library, or one of its drives) or of a stand-alone drive
// into the vault (event 40062). A library tape in a drive goes back to its slot first, and the library
// reports the IE-accessed attention to its next host command. 103 for an unknown VID or a tape not
// there, 125 for an empty stand-alone drive, 108 without its repository, else the failing step's
// status. A stand-alone drive's tape that the vault refuses is loaded back into the drive.
uint32_t M_MoveTapeToVirtualVault(S_MOVE_TAPETOVIRTUALVAULT *p);

// Code 36: at most iAllocated vault entries (location 3) in a heap array handed over in the record;
// none (null, 0) when the vault is empty or iAllocated is 0 or less. 108 for an unknown repository,
// 100 without memory.
uint32_t M_GetTapeListInVault(S_GET_TAPELIST_IN_VAULT *p);
// Code 37: a vault entry for an existing tape (a property with an allocation: its header is read, and
// rewritten when its VID or write protection differs) or a new record without space. 0 with nothing
// done for a tape an import or export job uses; 103 for an unknown repository, 105 when the tape
// cannot be attached, else the failing step's status.
uint32_t M_AddTapeToVault(S_ADD_TAPETO_VAULT *p);
// Code 38: DelTapeFromVault; RepID is not used.
uint32_t M_DeleteTapeFromVirtualVault(S_DEL_TAPEFROM_VIRTUAL_VAULT *p);
// Code 39: a vault tape into a library slot (event 40063, location notice, the door-opened attention);
// a full slot gives the first empty one, written back into iSlotNo. 103 for a tape not in the vault,
// an unknown library or a slot outside 0 to iNoSlots - 1, 124 for other media, 148 for a barcode in
// the library (or a later one), 119 without an empty slot, 110 for a tape a job uses, else the
// failing step's status.
uint32_t M_VImportTapeToLib(S_VIMPORT_TAPETO_LIB *p);
// Code 40: a vault tape loaded into a stand-alone drive (event 40064, location notice). 106 for a
// tape not in the vault, 103 for a drive that is unknown or in a library, 124 for media the drive
// does not take, 110 for a tape a job uses, else the failing step's status (a failed load leaves the
// tape in the vault).
uint32_t M_VImportTapeToDrive(S_VIMPORT_TAPETO_DRIVE *p);
