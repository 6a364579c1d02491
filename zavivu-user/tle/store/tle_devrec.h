// The device records of a repository: one per virtual library (with one slot record per slot),
// virtual drive, physical library and physical drive, in the device area, listed in the control
// block's device-location table. Writers allocate, rewrite and free records and keep the table in
// step: a library's drive entries follow its entry directly, in the order they were added;
// stand-alone devices are appended; removing an entry moves the later ones down.
//
// Statuses: 0, 100 no memory, 103 not found or refused, 117 the VID already has an entry, 118 no room
// (bitmap or a full table of 2041 entries); else the failed read's, write's or key wrap's status.
// 103, 117 and 118 are answered before anything is written; a failed addition leaves its bits clear
// and the table as it was.
//
// Virtual-device writers leave ulTotalDevices, ulNoLibs and the control-block write to their caller;
// physical-device writers count and write the control block themselves.
//
// Threads: additions and removals run on the management command path only (the bitmap is read and
// written whole, without a lock). Rewrites run on the device threads and workers too.
#pragma once

#include <cstdint>

#include "tle_phys_records.h"
#include "tle_records.h"

// A library takes iNoSlots + 2 record blocks: its 1 KB record and one empty slot record per slot.
uint32_t Rep_AddVLib(REP_CONTROL_BLOCK *pRep, VIRTUAL_LIBRARY *pLib);
// A library drive (pLib given; the caller has counted it in iDrivesInLib) or a stand-alone one. The
// library's record is rewritten with the new count.
uint32_t Rep_AddVDrive(REP_CONTROL_BLOCK *pRep, VIRTUAL_LIBRARY *pLib, VIRTUAL_TAPE_DRIVE *pDrive);
// Sets uiRepVersion 4 in the record.
uint32_t Rep_AddPhysLib(REP_CONTROL_BLOCK *pRep, _LCB *hLib);
// A library drive (hLib given; its record is rewritten) or a stand-alone one. Sets uiRepVersion 4.
uint32_t Rep_AddPhysDrive(REP_CONTROL_BLOCK *pRep, _LCB *hLib, _DCB *hDrive);

// Rewrites, each locating the device's repository by its VID. A failed write records event 40087.
uint32_t Rep_UpdateLibInfo(PVIRTUAL_LIBRARY pLib);
// Sets the slot's VID first: its tape's when full (status 1), all ones otherwise.
uint32_t Rep_UpdateSlotInfo(PVIRTUAL_LIBRARY pLib, PSLOT pSlot);
// A loaded drive (status 2) stores its tape's VID and the tape device's GUID. A drive whose record
// is held (below) and that is empty in memory keeps the held tape's fields in what it writes.
uint32_t Rep_UpdateDriveInfo(PVIRTUAL_TAPE_DRIVE pDrive);
// The record of a drive names a tape that the attach could not load: until released, the drive's
// record writes keep naming it (status, tape VID, source element, barcode, stub flag and the tape
// device's GUID from the decoded record), so that a settings write does not drop the tape; a load
// into the drive releases it. Any thread.
void TLEHoldDriveTape(const VIRTUAL_TAPE_DRIVE *stored, const uint8_t *tapeGuid);
void TLEReleaseDriveTape(VIRTUAL_ID DriveVID);
// The VID of the held tape, 0 when none.
VIRTUAL_ID TLEHeldDriveTape(VIRTUAL_ID DriveVID);
uint32_t Rep_UpdatePLibInfo(_LCB *hLib);

// Moves a library's records to a new run of iNewSlots + 2 blocks (first fit): the library record with
// the new count and pLib's other fields, the old slot records copied, empty ones for the new slots;
// then the bits, the table entry (control block written) and the old run's bits. pLib->iNoSlots is
// not changed: the caller installs the new slots. 103 for fewer slots or a library without an entry,
// 118 without room; a failure before the control block is written leaves the old run in use (bits of
// the new run cleared again), a failure to free the old run afterwards only leaves it allocated.
uint32_t Rep_GrowVLib(REP_CONTROL_BLOCK *pRep, VIRTUAL_LIBRARY *pLib, int32_t iNewSlots);

// Removals: the record blocks stay as they are; their bits and entries go.
uint32_t Rep_DelVDrive(REP_CONTROL_BLOCK *pRep, VIRTUAL_TAPE_DRIVE *pDrive);
// Each drive of the library's table, then the library.
uint32_t Rep_DelVLib(REP_CONTROL_BLOCK *pRep, VIRTUAL_LIBRARY *pLib);
uint32_t Rep_DelPDrive(REP_CONTROL_BLOCK *pRep, _DCB *hDrive);
// Each drive of the library's table, the library, then any drive entries still behind it.
uint32_t Rep_DelPLib(REP_CONTROL_BLOCK *pRep, _LCB *hLib);
