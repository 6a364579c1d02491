// The emulated tape drive: its worker thread, the dispatch of one SCSI request to a slot of the
// drive's handler table, the table and its generic filler, the data-transfer cursor, and the generic
// handlers that need no drive state.
//
// A handler answers the host by completing the request exactly once (CallZAVivuCallBack) and then
// returns 0; a non-zero result means it did not complete it, and the dispatcher answers ILLEGAL
// REQUEST (key 5, ASC 24h, ASCQ 0). Personalities replace single slots after the generic filler.
//
// Threads: one thread per drive runs every SCSI request and control command of that drive, so
// handlers take no drive lock. The table is filled once when the drive is set up and not changed
// while its thread runs.
#pragma once

#include <cstdint>

#include "tle_opcodes.h"
#include "tle_records.h"
#include "tle_request.h"

typedef DRIVE_SCSI_CMD_HANDLER *PDRIVE_SCSI_CMD_HANDLER;
static_assert(sizeof(DRIVE_SCSI_CMD_HANDLER) == 34 * sizeof(TLE_DRIVE_HANDLER));

// The cursor through which handlers move a request's flat data.
struct BUFF_HANDLE {
    void *DataPtr;
    uint32_t uiDataLen;  // the host's allocation or transfer length
    uint32_t uiUseSG;    // non-zero: a scatter-gather list, refused by the calls below
    uint32_t uiCurOffset;
    uint32_t uiCurSGList;
    uint32_t uiTotalBytes;  // bytes moved so far
};
typedef BUFF_HANDLE *PBUFF_HANDLE;

// A zeroed cursor over the request's data pointer, length and scatter-gather flag.
BUFF_HANDLE TLEBuffHandleOf(const TLE_REQUEST *req);
// Copies min(size, uiDataLen - uiCurOffset) bytes to the cursor and advances it; uiTotalBytes.
// A handle without data copies nothing; a scatter-gather handle is refused with FFFFFFFFh.
uint32_t SendData(PBUFF_HANDLE h, const uint8_t *src, uint32_t size);
// The host's data in place: *buf at the cursor and *size the rest (either may be null), the cursor
// moved to the end; 0 and a null *buf at the end; FFFFFFFFh for a scatter-gather handle.
uint32_t GetData(PBUFF_HANDLE h, uint8_t **buf, uint32_t *size);
uint32_t GetDataSize(PBUFF_HANDLE h);

// The drive thread: names itself "tde_<VID>", signals TDEThrdStartCond and serves the ring until a
// terminate command (0) or a failed take (its result).
void *TDEThread(void *drive);
// Runs one SCSI request (TLE_REQUEST): pass-through, unit attention, then the slot. 0, or the
// pass-through handler's result.
uint32_t TDEProcessSCSICommand(PVIRTUAL_TAPE_DRIVE drive, void *req);
// Makes TDEThread and RAEThread the bodies of every drive and library ring created from now on (the
// server's start-up).
void TLEInstallDriveEmulation();

// The generic filler: every slot its generic handler; 0.
uint32_t TLERegisterGenericDrive(void *table);
// The generic handler of every slot, as that filler sets them.
std::span<const TLEDriveSlotFill> TLEGenericDriveSlots();

// Traces, when emulation debugging is on, the request's VID, opcode name, CDB bytes and lengths.
void DumpCDB(const TLE_REQUEST *req);
// Traces "Illegal command.." and answers INVALID COMMAND OPERATION CODE; 0.
uint32_t IllegalCommand(void *drive, PTLE_REQUEST req);
// Vendor-unique inquiry data after the standard data: none is added; 0.
uint32_t SendVendorUniqueInquiry(PTLE_REQUEST req, PBUFF_HANDLE h, uint32_t *copied);
// Completion of the single-block sub-requests of a fixed-block READ: nothing to do.
void DummyMultiFixedLenBlockReadCallBackFn(PTLE_REQUEST req);

// Generic handlers of commands the drive does not support: INVALID COMMAND OPERATION CODE with a trace.
uint32_t DReadBuffer(void *drive, PTLE_REQUEST req);              // SPC-2 READ BUFFER
uint32_t DReceiveDiagResults(void *drive, PTLE_REQUEST req);      // SPC-2 RECEIVE DIAGNOSTIC RESULTS
uint32_t DReportLUNS(void *drive, PTLE_REQUEST req);              // SPC-2 REPORT LUNS
uint32_t DReportDeviceIdentifier(void *drive, PTLE_REQUEST req);  // SPC-2 REPORT DEVICE IDENTIFIER
uint32_t DSendDiagnostic(void *drive, PTLE_REQUEST req);          // SPC-2 SEND DIAGNOSTIC
uint32_t DSetDeviceIdentifier(void *drive, PTLE_REQUEST req);     // SPC-2 SET DEVICE IDENTIFIER
uint32_t DWriteBuffer(void *drive, PTLE_REQUEST req);             // SPC-2 WRITE BUFFER
// GOOD with no action and no data.
uint32_t DReleaseUnit6(void *drive, PTLE_REQUEST req);   // SPC-2 RELEASE(6)
uint32_t DReleaseUnit10(void *drive, PTLE_REQUEST req);  // SPC-2 RELEASE(10)
uint32_t DReserve(void *drive, PTLE_REQUEST req);        // no operation code
uint32_t DReserveUnit(void *drive, PTLE_REQUEST req);    // SPC-2 RESERVE(6) and (10)
uint32_t DVerify(void *drive, PTLE_REQUEST req);         // SSC-2 VERIFY(6)
// 24 bytes: 7 zeros, 10h, sixteen blanks, cut to the host's length.
uint32_t DDisplayMessage(void *drive, PTLE_REQUEST req);  // vendor-specific C0h
