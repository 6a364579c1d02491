// The drive's data cursor, its generic filler and the generic handlers that need no drive state.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tle_complete.h"
#include "tle_drive.h"
#include "tle_drive_data.h"
#include "tle_drive_info.h"
#include "tle_drive_load.h"
#include "tle_log.h"

namespace {

// SendData and GetData return this for a scatter/gather request. Callers in other files compare
// with the literal FFFFFFFFh, so the value must not change here alone.
constexpr uint32_t kRefused = 0xFFFFFFFFu;

// Returning 0 tells the dispatcher that the request has been completed, so it does not answer a
// second time.
uint32_t not_supported(PTLE_REQUEST req, const char *what) {
    TLEDebugMsg(__FILE__, __LINE__, "%s", what);
    TLECompleteCheckCondition(req, kTLEKeyIllegalRequest, kTLEAscInvalidOpcode, 0);
    return 0;
}

}  // namespace

// Each call gives a fresh cursor at offset 0 with a total of 0, so an answer sent in several
// pieces must keep using one handle.
BUFF_HANDLE TLEBuffHandleOf(const TLE_REQUEST *req) {
    BUFF_HANDLE h{};
    h.DataPtr = req->DataPtr;
    h.uiDataLen = req->uiDataLen;
    h.uiUseSG = req->uiUseSG;
    return h;
}

// Appends at the cursor and returns the running total, not the size of this piece. With a 20-byte
// buffer, 8 bytes and then 16 bytes return 8 and then 20: the second call copies just 12 and moves
// the cursor to the end.
uint32_t SendData(PBUFF_HANDLE h, const uint8_t *src, uint32_t size) {
    if (h->uiUseSG) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Invalid Buffer");
        return kRefused;
    }
    // A host that gave no buffer is not an error: the total so far comes back, 0 on a fresh
    // handle, and callers can complete the request with it.
    if (h->uiDataLen == 0 || h->DataPtr == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Invalid Buffer uiTotalBytes %d ", int(h->uiTotalBytes));
        return h->uiTotalBytes;
    }
    // A cursor at or past the end leaves room 0 rather than wrapping the unsigned difference.
    uint32_t room = h->uiDataLen > h->uiCurOffset ? h->uiDataLen - h->uiCurOffset : 0;
    uint32_t n = std::min(size, room);
    if (n < size)
        TLEDebugMsg(__FILE__, __LINE__, "Not all data copied to direct buff, Requested %d, Copied %d",
                    int(size), int(n));
    if (n) memcpy(static_cast<uint8_t *>(h->DataPtr) + h->uiCurOffset, src, n);
    h->uiCurOffset += n;
    h->uiTotalBytes += n;
    return h->uiTotalBytes;
}

// Lends a pointer into the request's own buffer, with no copy, and takes the whole rest in one
// call. A second call on the same handle therefore gets null and size 0. The pointer is good only
// as long as the request's buffer.
uint32_t GetData(PBUFF_HANDLE h, uint8_t **buf, uint32_t *size) {
    TLEDebugMsg(__FILE__, __LINE__, "GetData: DataPtr=%p DataLen=%d SG=%d", h->DataPtr, int(h->uiDataLen),
                int(h->uiUseSG));
    if (h->uiUseSG) {
        TLEDebugMsg(__FILE__, __LINE__, "Invalid Buffer");
        return kRefused;
    }
    uint32_t left = h->uiDataLen > h->uiCurOffset && h->DataPtr ? h->uiDataLen - h->uiCurOffset : 0;
    if (left == 0) {
        if (buf) *buf = nullptr;
        if (size) *size = 0;
        return 0;
    }
    if (buf) *buf = static_cast<uint8_t *>(h->DataPtr) + h->uiCurOffset;
    if (size) *size = left;
    h->uiCurOffset += left;
    h->uiTotalBytes += left;
    return left;
}

uint32_t GetDataSize(PBUFF_HANDLE h) {
    return h->uiTotalBytes;
}

void DumpCDB(const TLE_REQUEST *req) {
    if (!gbEnableDebug || req == nullptr || req->CDB == nullptr) return;
    char line[256];
    int n = snprintf(line, sizeof line, "VID:%04d [%-17s] ", int(req->VID), GetSCSICmdText(req->CDB[0]));
    // snprintf returns the length it wanted, which can exceed the space left, so n is checked
    // against the line before it is used as an offset or subtracted from the size. No more than 16
    // CDB bytes are printed.
    for (uint32_t i = 0; i < std::min<uint32_t>(req->CDBLen, 16) && n > 0 && size_t(n) < sizeof line; ++i)
        n += snprintf(line + n, sizeof line - size_t(n), "%02x ", req->CDB[i]);
    if (n > 0 && size_t(n) < sizeof line)
        snprintf(line + n, sizeof line - size_t(n), " [SG-%d, DLen-%d, SLen-%d] %d", int(req->uiUseSG),
                 int(req->uiDataLen), int(req->uiSenseDataLen), int(req->isDataOut));
    TLEDebugMsg(__FILE__, __LINE__, "%s", line);
}

uint32_t IllegalCommand(void *, PTLE_REQUEST req) {  // no handler for the code
    return not_supported(req, "Illegal command..");
}

uint32_t SendVendorUniqueInquiry(PTLE_REQUEST, PBUFF_HANDLE, uint32_t *) {
    return 0;
}

void DummyMultiFixedLenBlockReadCallBackFn(PTLE_REQUEST) {}

uint32_t DReadBuffer(void *, PTLE_REQUEST req) {
    return not_supported(req, "READ Buffer: Not supported");
}
uint32_t DReceiveDiagResults(void *, PTLE_REQUEST req) {
    return not_supported(req, "RECEIVE DIAGNOSTIC - Not supported");
}
uint32_t DReportLUNS(void *, PTLE_REQUEST req) {
    return not_supported(req, "REPORT LUNS - Not supported");
}
uint32_t DReportDeviceIdentifier(void *, PTLE_REQUEST req) {
    return not_supported(req, "REPORT DEV ID - Not supported");
}
uint32_t DSendDiagnostic(void *, PTLE_REQUEST req) {
    return not_supported(req, "SEND DIAGNOSTIC - Not supported");
}
uint32_t DSetDeviceIdentifier(void *, PTLE_REQUEST req) {
    return not_supported(req, "SET DEV ID - Not supported");
}
uint32_t DWriteBuffer(void *, PTLE_REQUEST req) {
    return not_supported(req, "WRITE Buffer: Not supported");
}

// Answered GOOD without touching the drive; the reservation that is kept is the persistent one of
// DReserveOutPer.
uint32_t DReleaseUnit6(void *, PTLE_REQUEST req) {
    return TLECompleteGood(req);
}
uint32_t DReleaseUnit10(void *, PTLE_REQUEST req) {
    return TLECompleteGood(req);
}
uint32_t DReserve(void *, PTLE_REQUEST req) {
    return TLECompleteGood(req);
}
uint32_t DReserveUnit(void *, PTLE_REQUEST req) {
    return TLECompleteGood(req);
}
uint32_t DVerify(void *, PTLE_REQUEST req) {
    return TLECompleteGood(req);
}

uint32_t DDisplayMessage(void *drive, PTLE_REQUEST req) {
    TLEDebugMsg(__FILE__, __LINE__, "VID: %d, DisplayMessage Command",
                int(static_cast<VIRTUAL_TAPE_DRIVE *>(drive)->VID));
    // Eight header bytes and 16 blanks make 24.
    uint8_t msg[24] = {};
    msg[7] = 0x10;
    memset(msg + 8, ' ', 16);
    BUFF_HANDLE h = TLEBuffHandleOf(req);
    uint32_t n = SendData(&h, msg, sizeof msg);
    // A refused buffer is reported as 0 bytes, since kRefused would otherwise go out as a length
    // of 4294967295.
    CallZAVivuCallBack(req, 0, n == kRefused ? 0 : n, 0);
    return 0;
}

namespace {

// The generic handler of every slot, in the record's order.
constexpr TLEDriveSlotFill kGenericDrive[] = {
    {&DRIVE_SCSI_CMD_HANDLER::Erase, DErase},
    {&DRIVE_SCSI_CMD_HANDLER::Inquiry, DInquiry},
    {&DRIVE_SCSI_CMD_HANDLER::LoadUnload, DLoadUnload},
    {&DRIVE_SCSI_CMD_HANDLER::Locate, DLocate},
    {&DRIVE_SCSI_CMD_HANDLER::LogSelect, DLogSelect},
    {&DRIVE_SCSI_CMD_HANDLER::LogSense, DLogSense},
    {&DRIVE_SCSI_CMD_HANDLER::ModeSelect, DModeSelect},
    {&DRIVE_SCSI_CMD_HANDLER::ModeSense, DModeSense},
    {&DRIVE_SCSI_CMD_HANDLER::ReserveInPer, DReserveInPer},
    {&DRIVE_SCSI_CMD_HANDLER::ReserveOutPer, DReserveOutPer},
    {&DRIVE_SCSI_CMD_HANDLER::PreventAllowMedRemoval, DPreventAllowMedRemoval},
    {&DRIVE_SCSI_CMD_HANDLER::Read, DRead},
    {&DRIVE_SCSI_CMD_HANDLER::ReadBlockLimits, DReadBlockLimits},
    {&DRIVE_SCSI_CMD_HANDLER::ReadBuffer, DReadBuffer},
    {&DRIVE_SCSI_CMD_HANDLER::ReadPosition, DReadPosition},
    {&DRIVE_SCSI_CMD_HANDLER::ReceiveDiagResults, DReceiveDiagResults},
    {&DRIVE_SCSI_CMD_HANDLER::ReleaseUnit6, DReleaseUnit6},
    {&DRIVE_SCSI_CMD_HANDLER::ReleaseUnit10, DReleaseUnit10},
    {&DRIVE_SCSI_CMD_HANDLER::ReportDensitySupport, DReportDensitySupport},
    {&DRIVE_SCSI_CMD_HANDLER::ReportLUNS, DReportLUNS},
    {&DRIVE_SCSI_CMD_HANDLER::ReportDeviceIdentifier, DReportDeviceIdentifier},
    {&DRIVE_SCSI_CMD_HANDLER::RequestSense, DRequestSense},
    {&DRIVE_SCSI_CMD_HANDLER::Reserve, DReserve},
    {&DRIVE_SCSI_CMD_HANDLER::ReserveUnit, DReserveUnit},
    {&DRIVE_SCSI_CMD_HANDLER::Rewind, DRewind},
    {&DRIVE_SCSI_CMD_HANDLER::SendDiagnostic, DSendDiagnostic},
    {&DRIVE_SCSI_CMD_HANDLER::SetDeviceIdentifier, DSetDeviceIdentifier},
    {&DRIVE_SCSI_CMD_HANDLER::Space, DSpace},
    {&DRIVE_SCSI_CMD_HANDLER::TestUnitReady, DTestUnitReady},
    {&DRIVE_SCSI_CMD_HANDLER::Verify, DVerify},
    {&DRIVE_SCSI_CMD_HANDLER::Write, DWrite},
    {&DRIVE_SCSI_CMD_HANDLER::WriteBuffer, DWriteBuffer},
    {&DRIVE_SCSI_CMD_HANDLER::WriteFileMarks, DWriteFileMarks},
    {&DRIVE_SCSI_CMD_HANDLER::DisplayMessage, DDisplayMessage},
};
// A slot added to the record without a row above, or one that no opcode row reaches, stops the
// build here instead of showing up at run time.
static_assert(TLEFillsCoverRows(kTLEDriveOpcodes, kGenericDrive, &DRIVE_SCSI_CMD_HANDLER::Reserve),
              "a generic handler for every slot, and every slot but Reserve reached by a code");

}  // namespace

// The span refers to the constexpr table, which lives as long as the program, so callers may keep
// it.
std::span<const TLEDriveSlotFill> TLEGenericDriveSlots() {
    return kGenericDrive;
}

// Every slot is written, so handlers of a particular drive type have to be filled in after this
// call. The pointer is cast unchecked and must point to a DRIVE_SCSI_CMD_HANDLER.
uint32_t TLERegisterGenericDrive(void *table) {
    TLEFillSlots(*static_cast<DRIVE_SCSI_CMD_HANDLER *>(table), TLEGenericDriveSlots());
    return 0;
}
