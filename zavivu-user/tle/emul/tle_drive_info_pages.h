// The byte builders the drive's information handlers share: answer bytes, log parameters, the mode
// header with its block descriptor, and the answers every handler gives (data, refusal, the wait
// for asynchronous writes). The generic handlers and every personality build their pages with
// these, so each handler is a template plus the bytes that depend on the drive's state.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tle_drive.h"

using TLEBytes = std::vector<uint8_t>;

// Big-endian n-byte value.
void TLEPutBE(TLEBytes &b, uint64_t v, int n);
void TLEPutBytes(TLEBytes &b, std::initializer_list<uint8_t> v);
// The record's text (up to its NUL) in a field of width bytes, filled with blanks.
void TLEPutText(TLEBytes &b, const char *s, int width);
// A log parameter: code, control, length and a big-endian value of len bytes.
void TLEPutLogParam(TLEBytes &b, uint16_t code, uint8_t ctl, uint8_t len, uint64_t value = 0);
// The same with len bytes of fill.
void TLEPutLogParamFill(TLEBytes &b, uint16_t code, uint8_t ctl, uint8_t len, uint8_t fill);
// A log page: the 4-byte header (code, 0, length) and the body; length defaults to the body's.
TLEBytes TLELogPage(uint8_t code, const TLEBytes &body, int length = -1);

// Sends the bytes (cut to the host's buffer), hex-dumps what went when dump is set and completes
// GOOD with the bytes copied (ILLEGAL REQUEST for a scatter-gather buffer); 0.
uint32_t TLESendGood(PTLE_REQUEST req, const TLEBytes &b, const char *dump);
// Hex dump of the CDB under title, then ILLEGAL REQUEST (5/24h/00h); 0.
uint32_t TLERefuseCDB(PTLE_REQUEST req, const char *title);
// Waits for the drive's asynchronous writes; false after answering 3/0Ch/00h with the trace fmt
// (one %d: the drive's VID) when the wait timed out.
bool TLEWaitWrites(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, const char *fmt);

// The loaded tape, or null.
VIRTUAL_TAPE *TLETapeOf(const VIRTUAL_TAPE_DRIVE *d);
bool TLEVendorIs(const VIRTUAL_TAPE_DRIVE *d, const char *prefix);
bool TLEProductIs(const VIRTUAL_TAPE_DRIVE *d, const char *prefix);
bool TLEProductHas(const VIRTUAL_TAPE_DRIVE *d, const char *part);
// Vendor beginning "HARLAN" and product beginning "ULTK210".
bool TLEIsULTK210(const VIRTUAL_TAPE_DRIVE *d);

// The fields of a MODE SENSE CDB.
struct TLEModeArgs {
    bool ten;  // MODE SENSE(10)
    uint8_t page;
    bool dbd;
    uint32_t alloc;
};
TLEModeArgs TLEModeArgsOf(const uint8_t *cdb);
// Device-specific byte: buffered mode, write protect when the tape is protected or replicating.
uint8_t TLEModeDeviceByte(const VIRTUAL_TAPE_DRIVE *d);
// How the mode data length is set.
enum TLEModeLength {
    kModeLenCut,    // counts the bytes sent (the built bytes cut to the allocation)
    kModeLenBuilt,  // counts every byte built
};
// Header, block descriptor (unless DBD) and pages, cut to the allocation; mdl >= 0 gives the mode
// data length literally, otherwise rule decides. GOOD with the bytes copied.
uint32_t TLEModeSenseSend(PTLE_REQUEST req, const TLEModeArgs &a, uint8_t medium, uint8_t dsp,
                          uint8_t density, uint32_t block, const TLEBytes &pages,
                          TLEModeLength rule = kModeLenCut, int mdl = -1);

// The fields of a LOG SENSE CDB.
struct TLELogArgs {
    uint8_t page;
    uint16_t ptr;
    uint32_t alloc;
    bool sp_ppc;
};
TLELogArgs TLELogArgsOf(const uint8_t *cdb);
// The answer to a refused LOG SENSE (trace, dump, 5/24h/00h); 0.
uint32_t TLELogRefuse(PVIRTUAL_TAPE_DRIVE d, PTLE_REQUEST req, uint8_t page);

// Generic pieces the personalities reuse.
TLEBytes TLEStdInquiry(const VIRTUAL_TAPE_DRIVE *d);  // the 56-byte standard data
TLEBytes TLEVpdSerial(const VIRTUAL_TAPE_DRIVE *d, int chars);
TLEBytes TLEVendorDescriptor(const VIRTUAL_TAPE_DRIVE *d, const TLEBytes &serial, int blanks);
TLEBytes TLELogPacketPage(uint16_t ptr);               // page 07h
TLEBytes TLELogErrorCounters(uint16_t ptr, bool ff6);  // pages 02h/03h from the pointer
TLEBytes TLELogRatioParams(uint16_t ptr);              // page 32h parameters
TLEBytes TLELogTapeAlert(uint8_t ctl, int first, int last);
TLEBytes TLELogVendor30();  // the vendor page 30h
// VPD 83h's NAA designator of the drive's WWNN (byte 1: association and type), left out while the
// drive has none: eight zero bytes are no valid NAA name. True when it was put.
inline constexpr uint8_t kNAALU = 0x03, kNAAPivLU = 0x83, kNAAPivPort = 0x93;
bool TLEPutNAADescriptor(TLEBytes &b, const VIRTUAL_TAPE_DRIVE *d, uint8_t byte1);
// A VPD page's length field (bytes 2-3) set from what was built.
void TLESetVpdLength(TLEBytes &b);
// Remaining space in 4096-byte units as REQUEST SENSE reports it.
uint32_t TLERemaining4K(const VIRTUAL_TAPE_DRIVE *d);
// Space left past end of data: (capacity - EOD) while EOD is before (or at, at_ew) the early
// warning, else what is left of the 2 MiB beyond it.
uint64_t TLESpaceLeftB(const VIRTUAL_TAPE *t, bool at_ew);
