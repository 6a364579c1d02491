// Drive personalities: fillers that install the generic handlers and then replace the slots of one
// family of drive models, and the model handlers they install. Each filler takes the table and
// answers 0; each handler completes the request and answers 0, as the generic handlers do.
#pragma once

#include <cstdint>
#include <span>

#include "tle_drive.h"

uint32_t TLERegisterSeagateLTODrive(void *table);
uint32_t TLERegisterHARLANK310EDrive(void *table);
uint32_t TLERegisterHARLANK320Drive(void *table);
uint32_t TLERegisterSONYAIT1(void *table);
uint32_t TLERegisterHARLANK210Drive(void *table);
// The slots each filler above sets after the generic filler, with their handlers.
std::span<const TLEDriveSlotFill> TLEHARLANK210DriveOverrides();
std::span<const TLEDriveSlotFill> TLEHARLANK310EDriveOverrides();
std::span<const TLEDriveSlotFill> TLEHARLANK320DriveOverrides();
std::span<const TLEDriveSlotFill> TLESeagateLTODriveOverrides();
std::span<const TLEDriveSlotFill> TLESONYAIT1Overrides();

// LTO models (types 3, 7).
uint32_t SeagageLTOInquiry(void *drive, PTLE_REQUEST req);
uint32_t SeagLTOLogSense(void *drive, PTLE_REQUEST req);
uint32_t SeagLTOModeSense(void *drive, PTLE_REQUEST req);

// K310 (types 8, 13, 21) and K320 (types 14, 22).
uint32_t HARLANK310EDrive_Inquiry(void *drive, PTLE_REQUEST req);
uint32_t HARLANK310EDrive_LogSense(void *drive, PTLE_REQUEST req);
uint32_t HARLANK310EDrive_ModeSense(void *drive, PTLE_REQUEST req);
uint32_t HARLANK310EDrive_RequestSense(void *drive, PTLE_REQUEST req);
uint32_t HARLANK320Drive_Inquiry(void *drive, PTLE_REQUEST req);
uint32_t HARLANK320Drive_LogSense(void *drive, PTLE_REQUEST req);
uint32_t HARLANK320Drive_ModeSense(void *drive, PTLE_REQUEST req);
uint32_t HARLANK320Drive_RequestSense(void *drive, PTLE_REQUEST req);
uint32_t HARLANK320Drive_DReportDensitySupport(void *drive, PTLE_REQUEST req);
// The all-pages mode data of the model into buf (zeroed first, size bytes): each page while the
// wanted length (at most size) still holds it. Answers the bytes built.
uint32_t HARLANK310EDrivePage3FSendData(uint8_t *buf, uint32_t size, uint32_t wanted,
                                        PVIRTUAL_TAPE_DRIVE drive);
uint32_t HARLANK320DrivePage3FSendData(uint8_t *buf, uint32_t size, uint32_t wanted,
                                       PVIRTUAL_TAPE_DRIVE drive);

// AIT models (types 9 to 12).
uint32_t SonyDrive_ModeSense(void *drive, PTLE_REQUEST req);
uint32_t SonyDrive_Inquiry(void *drive, PTLE_REQUEST req);
uint32_t SonyDrive_ReadBlockLimits(void *drive, PTLE_REQUEST req);
uint32_t SonyDrive_RequestSense(void *drive, PTLE_REQUEST req);
uint32_t SonyDrive_LogSense(void *drive, PTLE_REQUEST req);

// K210 (types 16, 17, 20, 23).
uint32_t HARLANK210Inquiry(void *drive, PTLE_REQUEST req);
uint32_t HARLANK210LogSense(void *drive, PTLE_REQUEST req);
uint32_t HARLANK210ModeSense(void *drive, PTLE_REQUEST req);

// ILLEGAL REQUEST with the sense-key-specific bytes naming CDB byte 2 (byte 15 C7h, field 0002h); 0.
uint32_t IllegalCommandWithSKSV(void *drive, PTLE_REQUEST req);
