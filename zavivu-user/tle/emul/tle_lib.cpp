// The library thread, the dispatch of one SCSI request to a slot of the library's handler table, the
// library's 20-byte sense and the generic handlers that need no library state.
#include "tle_lib.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bvntrace.h"
#include "tle_cmdq.h"
#include "tle_complete.h"
#include "tle_dev_threads.h"
#include "tle_drive.h"
#include "tle_locate.h"
#include "tle_log.h"
#include "tle_phys.h"

namespace {

// Serves SCSI commands for an emulated tape library. RAEThread takes commands from the library's
// queue, and dispatch_lib_command passes the SCSI ones, with CmdActive held, to
// RAEProcessSCSICommand. That reports a pending unit attention instead of running the command, or
// else cuts the request to its allocation length and calls the slot the opcode maps to. A handler
// completes the request itself and returns 0; after any other result the dispatcher completes it
// as an illegal request. TLERegisterGenericLib must have filled the handler table before commands
// can reach a slot.
constexpr uint8_t kInquiry = 0x12, kReadEleStatus = 0xB8;
// An upper limit: a host with less sense room gets fewer bytes.
constexpr uint32_t kLibSenseLen = 20;

// The slot each operation code reaches.
constexpr TLESlotMap kSlots(kTLELibOpcodes);
// Built at compile time from the same opcode table as kSlots, so one row there serves both
// lookups.
constexpr TLEAllocMap kAllocs(kTLELibOpcodes);

// Null has three causes: no table, an opcode without a slot, or a slot left empty. The map holds
// pointers to members, so it fits any library's table.
TLE_LIB_HANDLER handler_for(const LIB_SCSI_CMD_HANDLER *table, uint8_t op) {
    auto slot = kSlots[op];
    if (table == nullptr || slot == nullptr) return nullptr;
    return table->*slot;
}

// Can pass a null library because RAEUnsupportedCommand does not use it.
uint32_t not_supported(TLE_REQUEST *req, const char *what) {
    TLEDebugMsg(__FILE__, __LINE__, "%s", what);
    return RAEUnsupportedCommand(nullptr, req);
}

}  // namespace

// A null sense pointer counts as no room, and the request is still completed with status 2.
void TLECompleteLibCheckCondition(TLE_REQUEST *req, uint8_t key, uint8_t asc, uint8_t ascq) {
    uint32_t room = req->pSenseData ? std::min(req->uiSenseDataLen, kLibSenseLen) : 0;
    uint32_t n = TLEBuildSense(req->pSenseData, room, key, asc, ascq);
    // Byte 7 is the additional sense length: 8 + 12 = 20 bytes. It is written only if the sense
    // built reaches that far, which keeps short buffers from being overrun.
    if (n > 7) req->pSenseData[7] = 0x0C;
    CallZAVivuCallBack(req, 2, 0, n);
}

uint32_t RAEIllegalCommand(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    TLECompleteLibCheckCondition(req, kTLEKeyIllegalRequest, kTLEAscInvalidFieldInCdb, 0);
    return 0;
}

uint32_t RAEUnsupportedCommand(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    TLECompleteLibCheckCondition(req, kTLEKeyIllegalRequest, kTLEAscInvalidOpcode, 0);
    return 0;
}

// Returns 0 in every case; failures reach the host as sense, not the caller as a result. With a
// null argument nothing is completed.
uint32_t RAEProcessSCSICommand(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    if (lib == nullptr || req == nullptr) return 0;
    DumpCDB(req);
    uint8_t op = req->CDB[0];

    // One attention per request, IE access first; reporting either clears both.
    if (op != kInquiry) {
        // The command that meets an attention is not executed; the host has to send it again. With
        // both flags set the first command gets 6/28/01 and the next one runs.
        if (lib->bIEAccessed) {
            lib->bIEAccessed = 0;
            lib->bDoorOpened = 0;
            TLECompleteLibCheckCondition(req, 6, 0x28, 0x01);
            TLEDebugMsg(__FILE__, __LINE__, "The Library unit VID=%d IE slot was accessed", int(lib->VID));
            return 0;
        }
        if (lib->bDoorOpened) {
            lib->bIEAccessed = 0;
            lib->bDoorOpened = 0;
            TLECompleteLibCheckCondition(req, 6, 0x28, 0x00);
            TLEDebugMsg(__FILE__, __LINE__, "The Library unit VID=%d door was opened", int(lib->VID));
            return 0;
        }
    }

    // Comes before the handler builds its report, and is skipped when an attention was answered
    // instead.
    if (op == kReadEleStatus) TC_CheckStubTapeinVLibHasPTape(lib);

    // Must precede both branches below, so that page EFh and the slots work with the length
    // already cut.
    TLECutToAllocation(kAllocs, req);
    uint32_t rc;
    // Bit 0 of byte 1 asks for a vital product data page and byte 2 names it. 12 01 EF bypasses
    // the table, so a replaced Inquiry slot does not see it; 12 01 80 goes to the slot.
    if (op == kInquiry && (req->CDB[1] & 0x01) && req->CDB[2] == 0xEF) {
        rc = LibInquiryPageEF(lib, req);
    } else {
        TLE_LIB_HANDLER slot = handler_for(lib->pSCSICmdHandler, op);
        if (slot == nullptr) {
            TLEDebugMsg(__FILE__, __LINE__, "VTL: Lib VID %d, Unsupported scsi command %xh", int(lib->VID),
                        unsigned(op));
            // The request is completed here, so the error path below must not be reached.
            return RAEUnsupportedCommand(lib, req);
        }
        rc = slot(lib, req);
    }
    // Non-zero means the handler left the request open. A handler that completed it and still
    // returned non-zero would cause a second completion.
    if (rc != 0) {
        TLEDebugMsg(__FILE__, __LINE__, "TLE_INFO: RAEProcessSCSICommand Lib VID %d ERROR %d", int(lib->VID),
                    int(rc));
        RAEIllegalCommand(lib, req);
    }
    return 0;
}

namespace {

void dispatch_lib_command(void *device, COMMAND *c) {
    auto *lib = static_cast<VIRTUAL_LIBRARY *>(device);
    // Comes before the cast, since pReq points to a TLE_REQUEST only for SCSI commands.
    if (c->ulCmdType != CMD_TYPE_SCSI) return;  // not a library command: dropped
    // Held from the attention check through the handler, so handlers run with CmdActive already
    // taken.
    TLELockCmdActive(lib);
    RAEProcessSCSICommand(lib, static_cast<TLE_REQUEST *>(c->pReq));
    TLEUnlockCmdActive(lib);
}

}  // namespace

void *RAEThread(void *device) {
    auto *lib = static_cast<VIRTUAL_LIBRARY *>(device);
    // The shared thread loop gets the library's queue, start condition and name pattern; VID 5
    // gives "rae_5".
    return TLERunDeviceThread({lib, lib->VID, lib->pCmdQ, &lib->RaeThrdStartCond, "rae_%d",
                               "Terminating RAE thread for Library - %d", dispatch_lib_command});
}

namespace {

// The generic handler of every slot, in the record's order.
constexpr TLELibSlotFill kGenericLib[] = {
    {&LIB_SCSI_CMD_HANDLER::InitEleStatus, LibInitEleStatus},
    {&LIB_SCSI_CMD_HANDLER::InitEleStatusWithRange, LibInitEleStatusWithRange},
    {&LIB_SCSI_CMD_HANDLER::Inquiry, LibInquiry},
    {&LIB_SCSI_CMD_HANDLER::LogSense, LibLogSense},
    {&LIB_SCSI_CMD_HANDLER::ModeSelect, LibModeSelect},
    {&LIB_SCSI_CMD_HANDLER::ModeSense, LibModeSense},
    {&LIB_SCSI_CMD_HANDLER::MoveMedium, LibMoveMedium},
    {&LIB_SCSI_CMD_HANDLER::ReserveInPer, LibReserveInPer},
    {&LIB_SCSI_CMD_HANDLER::ReserveOutPer, LibReserveOutPer},
    {&LIB_SCSI_CMD_HANDLER::PositionToEle, LibPositionToEle},
    {&LIB_SCSI_CMD_HANDLER::PreventAllowMedRemoval, LibPreventAllowMedRemoval},
    {&LIB_SCSI_CMD_HANDLER::ReadEleStatus, LibReadEleStatus},
    {&LIB_SCSI_CMD_HANDLER::Release, LibRelease},
    {&LIB_SCSI_CMD_HANDLER::RequestSense, LibRequestSense},
    {&LIB_SCSI_CMD_HANDLER::RequestVolEleAddress, LibRequestVolEleAddress},
    {&LIB_SCSI_CMD_HANDLER::Reserve, LibReserve},
    {&LIB_SCSI_CMD_HANDLER::RezeroUnit, LibRezeroUnit},
    {&LIB_SCSI_CMD_HANDLER::SendDiagnostic, LibSendDiagnostic},
    {&LIB_SCSI_CMD_HANDLER::SendVolumeTag, LibSendVolumeTag},
    {&LIB_SCSI_CMD_HANDLER::TestUnitReady, LibTestUnitReady},
    {&LIB_SCSI_CMD_HANDLER::WriteBuffer, LibWriteBuffer},
};
// A null member pointer exempts no slot from the check.
constexpr TLE_LIB_HANDLER LIB_SCSI_CMD_HANDLER::*kEverySlotReached = nullptr;
// A slot added without a generic handler, or without an opcode leading to it, stops the build.
static_assert(TLEFillsCoverRows(kTLELibOpcodes, kGenericLib, kEverySlotReached),
              "a generic handler for every slot, and every slot reached by a code");

}  // namespace

std::span<const TLELibSlotFill> TLEGenericLibSlots() {
    return kGenericLib;
}

// Overwrites the slots it fills, including replaced ones. A null table is ignored and also gives
// 0.
uint32_t TLERegisterGenericLib(PLIB_SCSI_CMD_HANDLER t) {
    if (t == nullptr) return 0;
    TLEFillSlots(*t, TLEGenericLibSlots());
    return 0;
}

uint32_t LibInitEleStatus(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return TLECompleteGood(req);
}
uint32_t LibInitEleStatusWithRange(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return TLECompleteGood(req);
}
// Refuses with 5/20/00 like not_supported, but without a trace line.
uint32_t LibLogSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req) {
    return RAEUnsupportedCommand(lib, req);
}
// Parameter data, if any, is ignored.
uint32_t LibModeSelect(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return TLECompleteGood(req);
}
uint32_t LibReserveInPer(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return not_supported(req, "PER RESERVE IN - Not supported");
}
uint32_t LibReserveOutPer(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return not_supported(req, "PER RESERVE OUT - Not supported");
}
// Accepted without moving anything.
uint32_t LibPositionToEle(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return TLECompleteGood(req);
}
// No lock state is recorded; allow and prevent get the same GOOD.
uint32_t LibPreventAllowMedRemoval(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return TLECompleteGood(req);
}
uint32_t LibRelease(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return TLECompleteGood(req);
}
uint32_t LibRequestVolEleAddress(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return not_supported(req, "TLE_ERROR: REQ VOL ELE ADDRESS - Not supported");
}
// Keeps no record of the reserving host, so LibRelease has nothing to undo.
uint32_t LibReserve(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return TLECompleteGood(req);
}
uint32_t LibRezeroUnit(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return TLECompleteGood(req);
}
uint32_t LibSendDiagnostic(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return not_supported(req, "SEND DIAGNOSTIC - Not supported");
}
uint32_t LibSendVolumeTag(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return not_supported(req, "SEND VOLUME TAG - Not supported");
}
// Can answer GOOD unconditionally because RAEProcessSCSICommand has already reported any pending
// attention.
uint32_t LibTestUnitReady(PVIRTUAL_LIBRARY, TLE_REQUEST *req) {
    return TLECompleteGood(req);
}
