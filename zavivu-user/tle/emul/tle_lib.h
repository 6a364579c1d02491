// The emulated medium changer's handler table and its generic filler.
//
// A handler completes the request exactly once and returns 0; a non-zero result means it did not,
// and the library's dispatcher answers ILLEGAL REQUEST. Personalities replace single slots after the
// generic filler.
#pragma once

#include <cstdint>

#include "tle_opcodes.h"
#include "tle_records.h"
#include "tle_request.h"

typedef LIB_SCSI_CMD_HANDLER *PLIB_SCSI_CMD_HANDLER;
static_assert(sizeof(LIB_SCSI_CMD_HANDLER) == 21 * sizeof(TLE_LIB_HANDLER));

// The generic filler: every slot its generic handler; 0.
uint32_t TLERegisterGenericLib(PLIB_SCSI_CMD_HANDLER table);
// The generic handler of every slot, as that filler sets them.
std::span<const TLELibSlotFill> TLEGenericLibSlots();

// ---- Thread and dispatch -------------------------------------------------------------------------

// The library thread: names itself "rae_<VID>", signals RaeThrdStartCond and serves the ring until a
// terminate command (null) or a failed take (its result).
void *RAEThread(void *lib);
// Runs one SCSI request: unit attention, stub-tape check, then the handler; 0.
uint32_t RAEProcessSCSICommand(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
// The library illegal-request answer (5/24h/00h), a wrong field; 0.
uint32_t RAEIllegalCommand(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
// The library's answer to a command it does not implement (5/20h/00h); 0.
uint32_t RAEUnsupportedCommand(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
// The library's check condition: 20 bytes of fixed-format sense (F0h, key, 0Ch, ASC, ASCQ), status 2.
void TLECompleteLibCheckCondition(TLE_REQUEST *req, uint8_t key, uint8_t asc, uint8_t ascq);

// ---- Generic handlers ----------------------------------------------------------------------------

uint32_t LibInitEleStatus(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);  // SMC-2 INITIALIZE ELEMENT STATUS
uint32_t LibInitEleStatusWithRange(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);  // vendor-specific E7h
uint32_t LibInquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);                 // SPC-2 INQUIRY
uint32_t LibInquiryPageEF(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
uint32_t LibLogSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);       // SPC-2 LOG SENSE
uint32_t LibModeSelect(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);     // SPC-2 MODE SELECT(6) and (10)
uint32_t LibModeSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);      // SPC-2 MODE SENSE(6) and (10)
uint32_t LibMoveMedium(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);     // SMC-2 MOVE MEDIUM
uint32_t LibReserveInPer(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);   // SPC-2 PERSISTENT RESERVE IN
uint32_t LibReserveOutPer(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);  // SPC-2 PERSISTENT RESERVE OUT
uint32_t LibPositionToEle(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);  // SMC-2 POSITION TO ELEMENT
// SPC-2 PREVENT ALLOW MEDIUM REMOVAL
uint32_t LibPreventAllowMedRemoval(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
uint32_t LibReadEleStatus(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);  // SMC-2 READ ELEMENT STATUS
uint32_t LibRelease(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);        // SPC-2 RELEASE(6)
uint32_t LibRequestSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);   // SPC-2 REQUEST SENSE
// SMC-2 REQUEST VOLUME ELEMENT ADDRESS
uint32_t LibRequestVolEleAddress(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
uint32_t LibReserve(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);         // SPC-2 RESERVE(6)
uint32_t LibRezeroUnit(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);      // REZERO UNIT of the SCSI-2 changer set
uint32_t LibSendDiagnostic(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);  // SPC-2 SEND DIAGNOSTIC
uint32_t LibSendVolumeTag(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);   // SMC-2 SEND VOLUME TAG
uint32_t LibTestUnitReady(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);   // SPC-2 TEST UNIT READY
uint32_t LibWriteBuffer(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);     // SPC-2 WRITE BUFFER

// READ ELEMENT STATUS of the personalities (each the ReadEleStatus slot of its filler).
uint32_t HARLANK240LibReadEleStatus(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);  // type 3
uint32_t HARLANK310LibReadEleStatus(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);  // type 6
uint32_t SonyLib_ReadEleStatus(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);       // type 7
uint32_t QualstarLib_ReadEleStatus(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);   // type 8
uint32_t HARLANK230LibReadEleStatus(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);  // type 9

// For tests: the next n report buffers of READ ELEMENT STATUS are not allocated (0: none fails).
void TLEFailNextReportBuffers(int n);

// ---- Element addressing and code tables ----------------------------------------------------------

// cur itself when it is the first address of a range; else the lowest range start above it (the
// transport only when cur lies below it); FFFFFFFFh when none.
uint32_t GetNextHighestEleAddr(PVIRTUAL_LIBRARY lib, uint32_t cur);
uint8_t GetMediaType(uint8_t ucMediaType);
uint8_t GetMediaDomain(uint8_t ucMediaType);
uint8_t _GetGenTransportDomain(PVIRTUAL_LIBRARY lib);
uint8_t _GetGenTransportType(PVIRTUAL_LIBRARY lib);
// Fills the element address assignment page (1Dh) laid out by the caller: byte 0 only for library
// types 6 and 7, bytes 2-3 and 6-17 the ranges; bytes 4-5 and 18-19 stay the caller's.
void FillEleAddrAssigPage(uint8_t *page, PVIRTUAL_LIBRARY lib);

// ---- Moves ---------------------------------------------------------------------------------------

// A MOVE MEDIUM through the library's own thread; blocks until it has run. 0 done, 133 destination
// full, 3B0Eh source empty, 403h manual intervention, 134 any other check condition (also after
// three unit attentions), the dispatcher's refusal unchanged, 103 when the caller holds the
// library's CmdActive, any other completion status unchanged.
uint32_t V_MoveMedium(PVIRTUAL_LIBRARY lib, uint32_t src, uint32_t dest);
inline constexpr uint32_t TLE_MOVE_SOURCE_EMPTY = 0x3B0E;
// Completion of V_MoveMedium's request (the start of its MOVE_REQ): signals the waiter.
void MoveCallBack(TLE_REQUEST *req);
// Every tape in a drive (status 2 or 3) back to the element it came from; pass-through drives are
// left alone; 0.
uint32_t V_ResetLib(PVIRTUAL_LIBRARY lib);
// Removes a direct-access tape from its library (through its drive when loaded, then the vault); 0,
// 106 or the failing step's status.
uint32_t V_DeleteDATapeInLib(VIRTUAL_ID tape);
// Slot helpers; no lock (the caller holds CmdActive or runs on the library thread).
// 0 when the slot is empty and no full drive's tape came from it; else FFFFFFFFh.
uint32_t V_CheckIfSlotEmpty(PVIRTUAL_LIBRARY lib, uint32_t slot);
// The lowest empty slot index; FFFFFFFFh when none.
uint32_t V_GetEmptySlotInLib(PVIRTUAL_LIBRARY lib);
// True when a tape of this library or of a library after it in the list has the same first 12
// barcode characters. Takes each library's CmdActive in turn (not one the caller holds).
bool V_CheckIfDuplicateBarcodeInLib(PVIRTUAL_LIBRARY lib, const char *barcode);
