// The physical-device subsystem's pass-through of one SCSI command on an I/O-core attachment,
// waited for: the primitive every physical-device command is built on, what the tape layer uses
// to take a new attachment's unit attention, and what a drive in pass-through mode hands a host's
// command to. Also the look-ups and thread bodies that pass-through uses for a stub tape whose
// cartridge has left its physical drive.
//
// Threads: any thread but the I/O core's event thread (which delivers the completion).
#pragma once

#include <cstdint>

#include "tle_phys_records.h"
#include "tle_request.h"

struct VIRTUAL_TAPE;

inline constexpr uint32_t TLE_PASS_SENSE_MAX = 64;

// Runs pReq's CDB on the attachment and waits for it. Data: DataPtr/uiDataLen flat, or with uiUseSG
// = n an array of n scatterlist entries at DataPtr; direction from isDataOut. Sense already in the
// request's buffer is cleared first. After completion, when sense came back, at most 64 bytes are
// copied into pSenseData, uiSenseDataLen is cut to 64 and uiDataLen set to the bytes moved. With pLib
// the library's command lock (Access) is held around the command.
// Answers 103 without CDB or sense buffer, 12 when the scatter-gather list cannot be built, the
// submit's status when the command was not taken, else the command's status (0 good).
uint32_t P_SCSIPassthrough(int hAttach, TLE_REQUEST *pReq, LHANDLE pLib);

// Runs a host's request on a physical drive through its attachment, on the calling (drive) thread,
// and waits for it. The request is a drive's in pass-through mode: its isDataOut holds the physical
// path's sense (1: data flows to the initiator), its buffer goes flat or as its uiUseSG entries, as
// the caller's memory (source 6, never taken over by the device), and its 16-byte key travels with
// the command (never traced).
// Sense in the buffer is cleared first. After completion uiDataLen is the bytes moved; with sense at
// most 64 bytes are copied and uiSenseDataLen cut to 64; without sense (also when the command was
// not issued) uiSenseDataLen is 0.
// Answers 103 without request, CDB or sense buffer, 12 when a list cannot be built, the submit's
// status when the command was not taken, else the command's status (0 good).
uint32_t P_StubIO_SCSIPassthrough(int hAttach, TLE_REQUEST *pReq);

// TEST UNIT READY on the physical drive's attachment, 30 bytes of sense into its SenseInfo: 0 when
// ready, else ASC * 256 + ASCQ of the sense, or the command's status when both are 0; 103 without
// drive.
uint32_t P_TestUnitReady(_DCB *hDrive);
// LOAD (1Bh, byte 4 = 1) on the physical drive: its status (0 loaded); a failure other than the
// medium-changed attention records event 40018. 103 without drive.
uint32_t P_SCSILoad(_DCB *hDrive);

// The physical drive loaded with the tape's cartridge (status 2, the tape's barcode), in list order;
// null when none.
_DCB *P_LocateDriveFromBarCode(VIRTUAL_TAPE *pTape);

// Thread bodies ("mvstub", "dstub") for a stub tape whose cartridge is no longer in a physical drive:
// moving it back to its slot (param: the tape record) and deleting it (param: the tape's VID). Until
// the tape-caching subsystem lands they record the tape (tle_phys_placeholder_noted), move and
// delete nothing, and end.
void *TC_UnloadStubTape(void *pTape);
void *TC_DeleteStubTape(void *TapeVID);
