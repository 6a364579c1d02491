// The emulated medium changer's handler table and its generic filler.
//
// A handler completes the request exactly once and returns 0; a non-zero result means it did not,
// and the library's dispatcher answers ILLEGAL REQUEST. Personalities replace single slots after the
// generic filler.
//
// Until the library emulation lands, TLERegisterGenericLib is a placeholder that zeroes the table.
#pragma once

#include <cstdint>

#include "tle_records.h"
#include "tle_request.h"

typedef uint32_t (*TLE_LIB_HANDLER)(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);

// The 21 slots in their documented order.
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
typedef LIB_SCSI_CMD_HANDLER *PLIB_SCSI_CMD_HANDLER;
static_assert(sizeof(LIB_SCSI_CMD_HANDLER) == 21 * sizeof(TLE_LIB_HANDLER));

// The generic filler; 0.
uint32_t TLERegisterGenericLib(PLIB_SCSI_CMD_HANDLER table);
