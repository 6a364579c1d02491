// Library personalities: fillers that install the generic library handlers and then replace the slots
// of one family of library models. Each takes the table and answers 0.
#pragma once

#include <span>

#include "tle_lib.h"

uint32_t TLERegisterHARLANK240Lib(PLIB_SCSI_CMD_HANDLER table);
uint32_t TLERegisterHARLANK310Lib(PLIB_SCSI_CMD_HANDLER table);
uint32_t TLERegisterSONYLib(PLIB_SCSI_CMD_HANDLER table);
uint32_t TLERegisterQUALSTARLib(PLIB_SCSI_CMD_HANDLER table);
uint32_t TLERegisterHARLANK230Lib(PLIB_SCSI_CMD_HANDLER table);
// The slots each filler above sets after the generic filler, with their handlers.
std::span<const TLELibSlotFill> TLESONYLibOverrides();
std::span<const TLELibSlotFill> TLEQUALSTARLibOverrides();
std::span<const TLELibSlotFill> TLEHARLANK240LibOverrides();
std::span<const TLELibSlotFill> TLEHARLANK230LibOverrides();
std::span<const TLELibSlotFill> TLEHARLANK310LibOverrides();

// The handlers the fillers install.
uint32_t SonyLib_Inquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
uint32_t QualstarLib_Inquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
uint32_t QualstarLib_ModeSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
uint32_t HARLANK240LibInquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
uint32_t HARLANK240LibModeSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
uint32_t HARLANK240LibLogSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
uint32_t HARLANK230LibInquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
uint32_t HARLANK230LibModeSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
uint32_t HARLANK310Inquiry(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
uint32_t HARLANK310LibModeSense(PVIRTUAL_LIBRARY lib, TLE_REQUEST *req);
