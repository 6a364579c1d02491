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

constexpr uint32_t kRefused = 0xFFFFFFFFu;

uint32_t not_supported(PTLE_REQUEST req, const char *what) {
    TLEDebugMsg(__FILE__, __LINE__, "%s", what);
    TLECompleteCheckCondition(req, 5, 0x24, 0);
    return 0;
}

uint32_t good(PTLE_REQUEST req) {
    CallZAVivuCallBack(req, 0, 0, 0);
    return 0;
}

}  // namespace

BUFF_HANDLE TLEBuffHandleOf(const TLE_REQUEST *req) {
    BUFF_HANDLE h{};
    h.DataPtr = req->DataPtr;
    h.uiDataLen = req->uiDataLen;
    h.uiUseSG = req->uiUseSG;
    return h;
}

uint32_t SendData(PBUFF_HANDLE h, const uint8_t *src, uint32_t size) {
    if (h->uiUseSG) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Invalid Buffer");
        return kRefused;
    }
    if (h->uiDataLen == 0 || h->DataPtr == nullptr) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: Invalid Buffer uiTotalBytes %d ", int(h->uiTotalBytes));
        return h->uiTotalBytes;
    }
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
    for (uint32_t i = 0; i < std::min<uint32_t>(req->CDBLen, 16) && n > 0 && size_t(n) < sizeof line; ++i)
        n += snprintf(line + n, sizeof line - size_t(n), "%02x ", req->CDB[i]);
    if (n > 0 && size_t(n) < sizeof line)
        snprintf(line + n, sizeof line - size_t(n), " [SG-%d, DLen-%d, SLen-%d] %d", int(req->uiUseSG),
                 int(req->uiDataLen), int(req->uiSenseDataLen), int(req->isDataOut));
    TLEDebugMsg(__FILE__, __LINE__, "%s", line);
}

uint32_t IllegalCommand(void *, PTLE_REQUEST req) {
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

uint32_t DReleaseUnit6(void *, PTLE_REQUEST req) {
    return good(req);
}
uint32_t DReleaseUnit10(void *, PTLE_REQUEST req) {
    return good(req);
}
uint32_t DReserve(void *, PTLE_REQUEST req) {
    return good(req);
}
uint32_t DReserveUnit(void *, PTLE_REQUEST req) {
    return good(req);
}
uint32_t DVerify(void *, PTLE_REQUEST req) {
    return good(req);
}

uint32_t DDisplayMessage(void *drive, PTLE_REQUEST req) {
    TLEDebugMsg(__FILE__, __LINE__, "VID: %d, DisplayMessage Command",
                int(static_cast<VIRTUAL_TAPE_DRIVE *>(drive)->VID));
    uint8_t msg[24] = {};
    msg[7] = 0x10;
    memset(msg + 8, ' ', 16);
    BUFF_HANDLE h = TLEBuffHandleOf(req);
    uint32_t n = SendData(&h, msg, sizeof msg);
    CallZAVivuCallBack(req, 0, n == kRefused ? 0 : n, 0);
    return 0;
}

uint32_t TLERegisterGenericDrive(void *table) {
    auto *t = static_cast<DRIVE_SCSI_CMD_HANDLER *>(table);
    t->Erase = DErase;
    t->Inquiry = DInquiry;
    t->LoadUnload = DLoadUnload;
    t->Locate = DLocate;
    t->LogSelect = DLogSelect;
    t->LogSense = DLogSense;
    t->ModeSelect = DModeSelect;
    t->ModeSense = DModeSense;
    t->ReserveInPer = DReserveInPer;
    t->ReserveOutPer = DReserveOutPer;
    t->PreventAllowMedRemoval = DPreventAllowMedRemoval;
    t->Read = DRead;
    t->ReadBlockLimits = DReadBlockLimits;
    t->ReadBuffer = DReadBuffer;
    t->ReadPosition = DReadPosition;
    t->ReceiveDiagResults = DReceiveDiagResults;
    t->ReleaseUnit6 = DReleaseUnit6;
    t->ReleaseUnit10 = DReleaseUnit10;
    t->ReportDensitySupport = DReportDensitySupport;
    t->ReportLUNS = DReportLUNS;
    t->ReportDeviceIdentifier = DReportDeviceIdentifier;
    t->RequestSense = DRequestSense;
    t->Reserve = DReserve;
    t->ReserveUnit = DReserveUnit;
    t->Rewind = DRewind;
    t->SendDiagnostic = DSendDiagnostic;
    t->SetDeviceIdentifier = DSetDeviceIdentifier;
    t->Space = DSpace;
    t->TestUnitReady = DTestUnitReady;
    t->Verify = DVerify;
    t->Write = DWrite;
    t->WriteBuffer = DWriteBuffer;
    t->WriteFileMarks = DWriteFileMarks;
    t->DisplayMessage = DDisplayMessage;
    return 0;
}
