// The operation codes the emulated drive and library answer: one table per device type, in code
// order, each row naming the code, its name in traces (GetSCSICmdText), the slot of the device's
// handler table it reaches and the command standard that defines it. The handler tables themselves
// are here too, so that the runtime's names and the emulation's dispatch read one list: the
// emulation (tle_drive.h, tle_lib.h) adds the handlers, this header names none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "tle_request.h"

struct VIRTUAL_LIBRARY;

typedef TLE_REQUEST *PTLE_REQUEST;
typedef uint32_t (*TLE_DRIVE_HANDLER)(void *drive, PTLE_REQUEST req);

// The 34 slots in their documented order; the operation codes that reach each are kTLEDriveOpcodes.
struct DRIVE_SCSI_CMD_HANDLER {
    TLE_DRIVE_HANDLER Erase;
    TLE_DRIVE_HANDLER Inquiry;
    TLE_DRIVE_HANDLER LoadUnload;
    TLE_DRIVE_HANDLER Locate;
    TLE_DRIVE_HANDLER LogSelect;
    TLE_DRIVE_HANDLER LogSense;
    TLE_DRIVE_HANDLER ModeSelect;
    TLE_DRIVE_HANDLER ModeSense;
    TLE_DRIVE_HANDLER ReserveInPer;
    TLE_DRIVE_HANDLER ReserveOutPer;
    TLE_DRIVE_HANDLER PreventAllowMedRemoval;
    TLE_DRIVE_HANDLER Read;
    TLE_DRIVE_HANDLER ReadBlockLimits;
    TLE_DRIVE_HANDLER ReadBuffer;
    TLE_DRIVE_HANDLER ReadPosition;
    TLE_DRIVE_HANDLER ReceiveDiagResults;
    TLE_DRIVE_HANDLER ReleaseUnit6;
    TLE_DRIVE_HANDLER ReleaseUnit10;
    TLE_DRIVE_HANDLER ReportDensitySupport;
    TLE_DRIVE_HANDLER ReportLUNS;
    TLE_DRIVE_HANDLER ReportDeviceIdentifier;
    TLE_DRIVE_HANDLER RequestSense;
    TLE_DRIVE_HANDLER Reserve;  // no operation code reaches it
    TLE_DRIVE_HANDLER ReserveUnit;
    TLE_DRIVE_HANDLER Rewind;
    TLE_DRIVE_HANDLER SendDiagnostic;
    TLE_DRIVE_HANDLER SetDeviceIdentifier;
    TLE_DRIVE_HANDLER Space;
    TLE_DRIVE_HANDLER TestUnitReady;
    TLE_DRIVE_HANDLER Verify;
    TLE_DRIVE_HANDLER Write;
    TLE_DRIVE_HANDLER WriteBuffer;
    TLE_DRIVE_HANDLER WriteFileMarks;
    TLE_DRIVE_HANDLER DisplayMessage;
};
typedef uint32_t (*TLE_LIB_HANDLER)(VIRTUAL_LIBRARY *lib, TLE_REQUEST *req);

// The 21 slots in their documented order; the operation codes that reach each are kTLELibOpcodes.
struct LIB_SCSI_CMD_HANDLER {
    TLE_LIB_HANDLER InitEleStatus;
    TLE_LIB_HANDLER InitEleStatusWithRange;
    TLE_LIB_HANDLER Inquiry;
    TLE_LIB_HANDLER LogSense;
    TLE_LIB_HANDLER ModeSelect;
    TLE_LIB_HANDLER ModeSense;
    TLE_LIB_HANDLER MoveMedium;
    TLE_LIB_HANDLER ReserveInPer;
    TLE_LIB_HANDLER ReserveOutPer;
    TLE_LIB_HANDLER PositionToEle;
    TLE_LIB_HANDLER PreventAllowMedRemoval;
    TLE_LIB_HANDLER ReadEleStatus;
    TLE_LIB_HANDLER Release;
    TLE_LIB_HANDLER RequestSense;
    TLE_LIB_HANDLER RequestVolEleAddress;
    TLE_LIB_HANDLER Reserve;
    TLE_LIB_HANDLER RezeroUnit;
    TLE_LIB_HANDLER SendDiagnostic;
    TLE_LIB_HANDLER SendVolumeTag;
    TLE_LIB_HANDLER TestUnitReady;
    TLE_LIB_HANDLER WriteBuffer;
};

// The command standard that defines a command: the primary commands (SPC-2, which still holds the
// reservations and device identifiers of codes 16h, 17h, 56h, 57h, A3h and A4h), the streaming
// commands (SSC-2), the media changer commands (SMC-2; the library's REZERO UNIT, 01h, is the
// SCSI-2 changer command), or a vendor-specific code.
enum class TLEStd : uint8_t { SPC, SSC, SMC, Vendor };

// The ILLEGAL REQUEST answers: an operation code the device does not implement (20h/00h), which
// hosts probe for, and a wrong field of a command it does implement (24h/00h).
inline constexpr uint8_t kTLEKeyIllegalRequest = 0x05;
inline constexpr uint8_t kTLEAscInvalidOpcode = 0x20, kTLEAscInvalidFieldInCdb = 0x24;

// Where a data-in command's CDB carries its allocation length: the first byte and the width (big
// endian). A width of 0: the command has no allocation length (no data in, or a length in blocks).
struct TLEAllocField {
    uint8_t at, width;
};
inline constexpr TLEAllocField kNoAlloc{0, 0};

template <class Table, class Handler>
struct TLEOpcodeRow {
    uint8_t code;
    const char *name;  // as GetSCSICmdText answers it
    Handler Table::*slot;
    TLEStd standard;
    TLEAllocField alloc;
};
using TLEDriveOpcodeRow = TLEOpcodeRow<DRIVE_SCSI_CMD_HANDLER, TLE_DRIVE_HANDLER>;
using TLELibOpcodeRow = TLEOpcodeRow<LIB_SCSI_CMD_HANDLER, TLE_LIB_HANDLER>;

// The drive's codes. No code reaches the Reserve slot.
inline constexpr TLEDriveOpcodeRow kTLEDriveOpcodes[] = {
    /* 0x00 */
    {0x00, "TESTUNITREADY", &DRIVE_SCSI_CMD_HANDLER::TestUnitReady, TLEStd::SPC, kNoAlloc},
    {0x01, "REWIND/REZEROUNIT", &DRIVE_SCSI_CMD_HANDLER::Rewind, TLEStd::SSC, kNoAlloc},
    {0x03, "REQUESTSENSE", &DRIVE_SCSI_CMD_HANDLER::RequestSense, TLEStd::SPC, {4, 1}},
    {0x05, "READBLOCKLIMITS", &DRIVE_SCSI_CMD_HANDLER::ReadBlockLimits, TLEStd::SSC, kNoAlloc},
    {0x08, "READ", &DRIVE_SCSI_CMD_HANDLER::Read, TLEStd::SSC, kNoAlloc},
    {0x0A, "WRITE", &DRIVE_SCSI_CMD_HANDLER::Write, TLEStd::SSC, kNoAlloc},
    /* 0x10 */
    {0x10, "WRITEFILEMARKS", &DRIVE_SCSI_CMD_HANDLER::WriteFileMarks, TLEStd::SSC, kNoAlloc},
    {0x11, "SPACE", &DRIVE_SCSI_CMD_HANDLER::Space, TLEStd::SSC, kNoAlloc},
    {0x12, "INQUIRY", &DRIVE_SCSI_CMD_HANDLER::Inquiry, TLEStd::SPC, {3, 2}},
    {0x13, "VERIFY", &DRIVE_SCSI_CMD_HANDLER::Verify, TLEStd::SSC, kNoAlloc},
    {0x15, "MODESELECT6", &DRIVE_SCSI_CMD_HANDLER::ModeSelect, TLEStd::SPC, kNoAlloc},
    {0x16, "RESERVEUNIT6", &DRIVE_SCSI_CMD_HANDLER::ReserveUnit, TLEStd::SPC, kNoAlloc},
    {0x17, "RELEASEUNIT6", &DRIVE_SCSI_CMD_HANDLER::ReleaseUnit6, TLEStd::SPC, kNoAlloc},
    {0x19, "ERASE", &DRIVE_SCSI_CMD_HANDLER::Erase, TLEStd::SSC, kNoAlloc},
    {0x1A, "MODESENSE6", &DRIVE_SCSI_CMD_HANDLER::ModeSense, TLEStd::SPC, {4, 1}},
    {0x1B, "LOADUNLOAD", &DRIVE_SCSI_CMD_HANDLER::LoadUnload, TLEStd::SSC, kNoAlloc},
    {0x1C, "RECEIVEDIAGRESULTS", &DRIVE_SCSI_CMD_HANDLER::ReceiveDiagResults, TLEStd::SPC, {3, 2}},
    {0x1D, "SENDDIAGNOSTIC", &DRIVE_SCSI_CMD_HANDLER::SendDiagnostic, TLEStd::SPC, kNoAlloc},
    {0x1E, "PREVENTALLOWMEDREMOVAL", &DRIVE_SCSI_CMD_HANDLER::PreventAllowMedRemoval, TLEStd::SPC, kNoAlloc},
    /* 0x20 */
    {0x2B, "LOCATE/POSITIONTOELE", &DRIVE_SCSI_CMD_HANDLER::Locate, TLEStd::SSC, kNoAlloc},
    /* 0x30 */
    {0x34, "READPOSITION", &DRIVE_SCSI_CMD_HANDLER::ReadPosition, TLEStd::SSC, {7, 2}},
    {0x3B, "WRITEBUFFER", &DRIVE_SCSI_CMD_HANDLER::WriteBuffer, TLEStd::SPC, kNoAlloc},
    {0x3C, "READBUFFER", &DRIVE_SCSI_CMD_HANDLER::ReadBuffer, TLEStd::SPC, {6, 3}},
    /* 0x40 */
    {0x44, "REPORTDENSITYSUPPORT", &DRIVE_SCSI_CMD_HANDLER::ReportDensitySupport, TLEStd::SSC, {7, 2}},
    {0x4C, "LOGSELECT", &DRIVE_SCSI_CMD_HANDLER::LogSelect, TLEStd::SPC, kNoAlloc},
    {0x4D, "LOGSENSE", &DRIVE_SCSI_CMD_HANDLER::LogSense, TLEStd::SPC, {7, 2}},
    /* 0x50 */
    {0x55, "MODESELECT10", &DRIVE_SCSI_CMD_HANDLER::ModeSelect, TLEStd::SPC, kNoAlloc},
    {0x56, "RESERVEUNIT10", &DRIVE_SCSI_CMD_HANDLER::ReserveUnit, TLEStd::SPC, kNoAlloc},
    {0x57, "RELEASEUNIT10", &DRIVE_SCSI_CMD_HANDLER::ReleaseUnit10, TLEStd::SPC, kNoAlloc},
    {0x5A, "MODESENSE10", &DRIVE_SCSI_CMD_HANDLER::ModeSense, TLEStd::SPC, {7, 2}},
    {0x5E, "RESERVE_IN_PER", &DRIVE_SCSI_CMD_HANDLER::ReserveInPer, TLEStd::SPC, {7, 2}},
    {0x5F, "RESERVE_OUT_PER", &DRIVE_SCSI_CMD_HANDLER::ReserveOutPer, TLEStd::SPC, kNoAlloc},
    /* 0xA0 */
    {0xA0, "REPORTLUNS", &DRIVE_SCSI_CMD_HANDLER::ReportLUNS, TLEStd::SPC, {6, 4}},
    {0xA3, "REPORT_DEVICE_IDENTIFIER", &DRIVE_SCSI_CMD_HANDLER::ReportDeviceIdentifier, TLEStd::SPC, {6, 4}},
    {0xA4, "SET_DEVICE_IDENTIFIER", &DRIVE_SCSI_CMD_HANDLER::SetDeviceIdentifier, TLEStd::SPC, kNoAlloc},
    /* 0xC0 */
    {0xC0, "DISPLAYMESSAGE", &DRIVE_SCSI_CMD_HANDLER::DisplayMessage, TLEStd::Vendor, kNoAlloc},
};

// The library's codes.
inline constexpr TLELibOpcodeRow kTLELibOpcodes[] = {
    /* 0x00 */
    {0x00, "TESTUNITREADY", &LIB_SCSI_CMD_HANDLER::TestUnitReady, TLEStd::SPC, kNoAlloc},
    {0x01, "REWIND/REZEROUNIT", &LIB_SCSI_CMD_HANDLER::RezeroUnit, TLEStd::SMC, kNoAlloc},
    {0x03, "REQUESTSENSE", &LIB_SCSI_CMD_HANDLER::RequestSense, TLEStd::SPC, {4, 1}},
    {0x07, "INITELESTATUS", &LIB_SCSI_CMD_HANDLER::InitEleStatus, TLEStd::SMC, kNoAlloc},
    /* 0x10 */
    {0x12, "INQUIRY", &LIB_SCSI_CMD_HANDLER::Inquiry, TLEStd::SPC, {3, 2}},
    {0x15, "MODESELECT6", &LIB_SCSI_CMD_HANDLER::ModeSelect, TLEStd::SPC, kNoAlloc},
    {0x16, "RESERVEUNIT6", &LIB_SCSI_CMD_HANDLER::Reserve, TLEStd::SPC, kNoAlloc},
    {0x17, "RELEASEUNIT6", &LIB_SCSI_CMD_HANDLER::Release, TLEStd::SPC, kNoAlloc},
    {0x1A, "MODESENSE6", &LIB_SCSI_CMD_HANDLER::ModeSense, TLEStd::SPC, {4, 1}},
    {0x1D, "SENDDIAGNOSTIC", &LIB_SCSI_CMD_HANDLER::SendDiagnostic, TLEStd::SPC, kNoAlloc},
    {0x1E, "PREVENTALLOWMEDREMOVAL", &LIB_SCSI_CMD_HANDLER::PreventAllowMedRemoval, TLEStd::SPC, kNoAlloc},
    /* 0x20 */
    {0x2B, "LOCATE/POSITIONTOELE", &LIB_SCSI_CMD_HANDLER::PositionToEle, TLEStd::SMC, kNoAlloc},
    /* 0x30 */
    {0x3B, "WRITEBUFFER", &LIB_SCSI_CMD_HANDLER::WriteBuffer, TLEStd::SPC, kNoAlloc},
    /* 0x40 */
    {0x4D, "LOGSENSE", &LIB_SCSI_CMD_HANDLER::LogSense, TLEStd::SPC, {7, 2}},
    /* 0x50 */
    {0x55, "MODESELECT10", &LIB_SCSI_CMD_HANDLER::ModeSelect, TLEStd::SPC, kNoAlloc},
    {0x5A, "MODESENSE10", &LIB_SCSI_CMD_HANDLER::ModeSense, TLEStd::SPC, {7, 2}},
    {0x5E, "RESERVE_IN_PER", &LIB_SCSI_CMD_HANDLER::ReserveInPer, TLEStd::SPC, {7, 2}},
    {0x5F, "RESERVE_OUT_PER", &LIB_SCSI_CMD_HANDLER::ReserveOutPer, TLEStd::SPC, kNoAlloc},
    /* 0xA0 */
    {0xA5, "MOVEMEDIUM", &LIB_SCSI_CMD_HANDLER::MoveMedium, TLEStd::SMC, kNoAlloc},
    /* 0xB0 */
    {0xB5, "REQUESTVOLELEADDRESS", &LIB_SCSI_CMD_HANDLER::RequestVolEleAddress, TLEStd::SMC, {7, 3}},
    {0xB6, "SENDVOLUMETAG", &LIB_SCSI_CMD_HANDLER::SendVolumeTag, TLEStd::SMC, kNoAlloc},
    {0xB8, "READELESTATUS", &LIB_SCSI_CMD_HANDLER::ReadEleStatus, TLEStd::SMC, {7, 3}},
    /* 0xE0 */
    {0xE7, "INITELESTATUSWITHRANGE", &LIB_SCSI_CMD_HANDLER::InitEleStatusWithRange, TLEStd::Vendor, kNoAlloc},
};

// A slot and the handler that fills it: a generic filler's list, or a personality's overrides.
template <class Table, class Handler>
struct TLESlotFill {
    Handler Table::*slot;
    Handler handler;
};
using TLEDriveSlotFill = TLESlotFill<DRIVE_SCSI_CMD_HANDLER, TLE_DRIVE_HANDLER>;
using TLELibSlotFill = TLESlotFill<LIB_SCSI_CMD_HANDLER, TLE_LIB_HANDLER>;

template <class Table, class Handler>
constexpr void TLEFillSlots(Table &table, std::span<const TLESlotFill<Table, Handler>> fills) {
    for (const auto &f : fills) table.*(f.slot) = f.handler;
}

namespace tle_opcodes_detail {

template <class Row, size_t N>
constexpr bool in_code_order(const Row (&rows)[N]) {
    for (size_t i = 1; i < N; ++i)
        if (rows[i - 1].code >= rows[i].code) return false;
    return true;
}

// A code both tables hold has one name.
constexpr bool same_text(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}
constexpr bool shared_codes_share_names() {
    for (const auto &d : kTLEDriveOpcodes)
        for (const auto &l : kTLELibOpcodes)
            if (d.code == l.code && !same_text(d.name, l.name)) return false;
    return true;
}

}  // namespace tle_opcodes_detail

static_assert(tle_opcodes_detail::in_code_order(kTLEDriveOpcodes), "drive codes unique, in code order");
static_assert(tle_opcodes_detail::in_code_order(kTLELibOpcodes), "library codes unique, in code order");
static_assert(tle_opcodes_detail::shared_codes_share_names(), "one name per code");

// True when the fills name every slot once, every slot a row reaches has its fill, and the only slot
// filled that no row reaches is `unreached` (null: none).
template <class Table, class Handler, size_t N, size_t M>
constexpr bool TLEFillsCoverRows(const TLEOpcodeRow<Table, Handler> (&rows)[N],
                                 const TLESlotFill<Table, Handler> (&fills)[M], Handler Table::*unreached) {
    if (M * sizeof(Handler) != sizeof(Table)) return false;
    for (size_t i = 0; i < M; ++i)
        for (size_t j = i + 1; j < M; ++j)
            if (fills[i].slot == fills[j].slot) return false;
    for (const auto &r : rows) {
        bool filled = false;
        for (const auto &f : fills) filled = filled || f.slot == r.slot;
        if (!filled) return false;
    }
    for (const auto &f : fills) {
        bool reached = f.slot == unreached;
        for (const auto &r : rows) reached = reached || r.slot == f.slot;
        if (!reached) return false;
    }
    return true;
}

// The slot a code reaches in a table, or null: built at compile time from the rows.
template <class Table, class Handler, size_t N>
struct TLESlotMap {
    Handler Table::*slots[256] = {};
    constexpr explicit TLESlotMap(const TLEOpcodeRow<Table, Handler> (&rows)[N]) {
        for (const auto &r : rows) slots[r.code] = r.slot;
    }
    constexpr Handler Table::*operator[](uint8_t code) const { return slots[code]; }
};

// The allocation field each operation code carries, built at compile time from the rows.
template <class Table, class Handler, size_t N>
struct TLEAllocMap {
    TLEAllocField fields[256] = {};
    constexpr explicit TLEAllocMap(const TLEOpcodeRow<Table, Handler> (&rows)[N]) {
        for (const auto &r : rows) fields[r.code] = r.alloc;
    }
    constexpr TLEAllocField operator[](uint8_t code) const { return fields[code]; }
};

inline constexpr uint8_t kTLEReadPosition = 0x34, kTLEReadPositionExtended = 0x08;
inline constexpr uint8_t kTLEServiceActionMask = 0x1F;

// The allocation length of a command, false when it has none. READ POSITION's field counts for its
// extended form only: the short and long forms have fixed lengths and leave it zero.
template <class Table, class Handler, size_t N>
constexpr bool TLEAllocationLength(const TLEAllocMap<Table, Handler, N> &map, const uint8_t *cdb,
                                   uint32_t cdblen, uint32_t *alloc) {
    if (cdb == nullptr || cdblen == 0) return false;
    TLEAllocField f = map[cdb[0]];
    if (f.width == 0 || uint32_t(f.at) + f.width > cdblen) return false;
    if (cdb[0] == kTLEReadPosition && (cdb[1] & kTLEServiceActionMask) != kTLEReadPositionExtended)
        return false;
    uint32_t v = 0;
    for (int i = 0; i < f.width; ++i) v = v << 8 | cdb[f.at + i];
    *alloc = v;
    return true;
}

// A data-in command never answers more than its allocation length: the buffer a handler sees ends
// there, so every answer that goes through SendData is cut, and its completion counts what was sent.
template <class Table, class Handler, size_t N>
void TLECutToAllocation(const TLEAllocMap<Table, Handler, N> &map, TLE_REQUEST *req) {
    uint32_t alloc = 0;
    if (req->isDataOut || !TLEAllocationLength(map, req->CDB, req->CDBLen, &alloc)) return;
    if (alloc < req->uiDataLen) req->uiDataLen = alloc;
}
